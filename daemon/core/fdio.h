// Datagram I/O between a socket and packet chains without copying. A reading
// socket keeps a set of empty packets posted as a scatter list; one recvmsg
// fills as many of them as the datagram needs, and the filled buffers leave
// the set as the fragments of one packet. Sending is one sendmsg with one
// I/O vector entry per fragment.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "basetypes.h"
#include "list.h"

struct mempool;
struct packet;

// Buffers posted per reading socket, and the most fragments one send takes.
constexpr u32 PVND_FDIO_SLOTS = 32;

struct pvnd_fdio {
  struct list queue;                   // posted empty packets (queue links), in iov order
  u32 count;                           // posted packets, 0 to 32
  u32 bytes;                           // sum of their lengths (0 while they are empty)
  struct iovec iov[PVND_FDIO_SLOTS];   // slot i: data and tail room of posted packet i
  struct mempool *pool;                // packet pool of the replacements
  u32 truncated;                       // datagrams dropped because the posted room was short
};

// Empty the set, keep the pool and post up to 32 packets.
void pvnd_fdio_init(struct pvnd_fdio *fdio, struct mempool *pool);
// Release every posted packet; count, bytes and pool become 0.
void pvnd_fdio_fini(struct pvnd_fdio *fdio);

// Read one datagram without waiting: the packet that holds it (reference
// count 1), or NULL with errno: recvmsg's (EAGAIN when drained), ENODATA for
// an empty datagram, EMSGSIZE for a datagram longer than the posted room
// (dropped and counted in truncated). name and namelen receive the sender's
// address (NULL for none). msg, when not NULL, is the caller's header with
// its control buffer, control length and flags; name and I/O vector are
// written into it.
struct packet *pvnd_fdio_recv(int fd, struct pvnd_fdio *fdio, void *name, socklen_t *namelen, struct msghdr *msg);

// Send the packet as one datagram to name (NULL for a connected or bound
// socket). What sendmsg returned; -1 with ENOBUFS for more than 32
// fragments. The packet stays the caller's and is not changed.
ssize_t pvnd_fdio_send(int fd, const struct packet *packet, const void *name, socklen_t namelen);

// Post packets up to 32; the set stays short when the pool runs dry.
void pvnd_fdio_refill(struct pvnd_fdio *fdio);

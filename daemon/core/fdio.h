// Datagram I/O between a socket and packet chains without copying. A reading
// socket keeps a set of empty packets posted as a scatter list; one recvmsg
// fills as many of them as the datagram needs, and the filled buffers leave
// the set as the fragments of one packet. Sending is one sendmsg with one
// I/O vector entry per fragment.
//
// Batched forms move several datagrams per system call. A batched reader
// chains further sets behind its first one, one per datagram of a read, so
// that each datagram of one recvmmsg has the room that a single read would
// have. A send queue collects the datagrams for one socket that a pass of
// the scheduler produces and sends them with one sendmmsg at the end of the
// pass, or as soon as a batch is full.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "basetypes.h"
#include "list.h"
#include "scheduler.h"

struct mempool;
struct packet;

// Buffers posted per reading socket, and the most fragments one send takes.
constexpr u32 PVND_FDIO_SLOTS = 32;
// Most datagrams one batched read or send moves.
constexpr u32 PVND_FDIO_BATCH = 16;
// Room for a destination address of a queued datagram (IPv6 is the largest).
constexpr u32 PVND_FDIO_NAME_SIZE = 28;

struct pvnd_fdio {
  struct list queue;                   // posted empty packets (queue links), in iov order
  u32 count;                           // posted packets, 0 to 32
  u32 bytes;                           // sum of their lengths (0 while they are empty)
  struct iovec iov[PVND_FDIO_SLOTS];   // slot i: data and tail room of posted packet i
  struct mempool *pool;                // packet pool of the replacements
  u32 truncated;                       // datagrams dropped because the posted room was short (of
                                       // all the chained sets, on the first)
  u32 nmore;                           // sets chained behind this one for batched reads
  struct pvnd_fdio *more;              // those sets (datagrams 2, 3, ... of a read), or NULL
};

// Empty the set, keep the pool and post up to 32 packets.
void pvnd_fdio_init(struct pvnd_fdio *fdio, struct mempool *pool);
// The same, with sets - 1 (at most PVND_FDIO_BATCH - 1) further sets
// chained behind it for batched reads: 0, or -1 with ENOMEM (logged), the
// first set then being ready for single reads.
int pvnd_fdio_init_batch(struct pvnd_fdio *fdio, struct mempool *pool, u32 sets);
// Release every posted packet of the set and of its chained sets; count,
// bytes and pool become 0.
void pvnd_fdio_fini(struct pvnd_fdio *fdio);

// Read one datagram without waiting: the packet that holds it (reference
// count 1), or NULL with errno: recvmsg's (EAGAIN when drained), ENODATA for
// an empty datagram, EMSGSIZE for a datagram longer than the posted room
// (dropped and counted in truncated). name and namelen receive the sender's
// address (NULL for none). msg, when not NULL, is the caller's header with
// its control buffer, control length and flags; name and I/O vector are
// written into it.
struct packet *pvnd_fdio_recv(int fd, struct pvnd_fdio *fdio, void *name, socklen_t *namelen, struct msghdr *msg);

// Read up to n datagrams (at most 1 + the chained sets) without waiting,
// with one recvmmsg: the k-th datagram lands in the k-th set that has room
// posted (the first set when none has). msgs[i].msg_hdr is the caller's:
// name, name length, control buffer and control length as for
// pvnd_fdio_recv; the I/O vector is written here, lengths and flags by the
// kernel. Returns the number of datagrams read, each in packets[i]
// (reference count 1) or NULL when it yields no packet (empty, or longer
// than its posted room: dropped and counted in truncated); or -1 with
// recvmmsg's errno (EAGAIN when drained).
int pvnd_fdio_recv_batch(int fd, struct pvnd_fdio *fdio, struct mmsghdr *msgs, struct packet **packets, u32 n);

// Send the packet as one datagram to name (NULL for a connected or bound
// socket). What sendmsg returned; -1 with ENOBUFS for more than 32
// fragments. The packet stays the caller's and is not changed.
ssize_t pvnd_fdio_send(int fd, const struct packet *packet, const void *name, socklen_t namelen);

struct pvnd_fdio_txq;
// Told of each datagram given to a send queue once the kernel took it
// (error 0) or refused it (error: why; the datagram is dropped), the packet
// still held: every datagram of pvnd_fdio_queue gets exactly one call. It
// must not queue on the same queue.
typedef void (*pvnd_fdio_sent_fn)(struct pvnd_fdio_txq *txq, const struct packet *packet, int error);

// Datagrams waiting to leave one socket, in the order they were queued.
struct pvnd_fdio_txq {
  struct timer flush;                     // once-per-pass flush, a yield of sched
  struct sched *sched;                    // whose passes collect the datagrams
  int fd;                                 // the socket, -1 while there is none
  u32 count;                              // datagrams waiting, 0 to PVND_FDIO_BATCH
  struct packet *packets[PVND_FDIO_BATCH];  // each held by a reference of the queue
  socklen_t namelens[PVND_FDIO_BATCH];    // length of each destination address, 0 for none
  alignas(8) u8 names[PVND_FDIO_BATCH][PVND_FDIO_NAME_SIZE];  // the destination addresses
  u64 sent;                               // datagrams the kernel took
  u64 refused;                            // datagrams the kernel refused, dropped
  u64 calls;                              // sendmmsg calls made
  pvnd_fdio_sent_fn sent_cb;              // the outcome of each datagram, or NULL
  void *user;                             // for sent_cb
};

// An empty queue for the socket fd, batching over the passes of sched,
// without an outcome callback.
void pvnd_fdio_txq_init(struct pvnd_fdio_txq *txq, struct sched *sched, int fd);
// Send what waits and forget the socket (before it is closed).
void pvnd_fdio_txq_fini(struct pvnd_fdio_txq *txq);
// Send the packet as one datagram to name (NULL for a connected or bound
// socket), namelen at most PVND_FDIO_NAME_SIZE. Inside a pass of the
// scheduler the queue takes a reference and the datagram leaves with the
// others at the end of the pass, or when PVND_FDIO_BATCH wait: 0, and a
// datagram that the kernel refuses then is counted in refused and
// dropped. Outside a pass it is sent at once, after any that wait: what
// pvnd_fdio_send returned. -1 with ENOBUFS for more than 32 fragments,
// with EINVAL for a name too long, and nothing queued.
ssize_t pvnd_fdio_queue(struct pvnd_fdio_txq *txq, struct packet *packet, const void *name, socklen_t namelen);
// Send every waiting datagram, in order, with as few sendmmsg calls as the
// kernel allows, and release the queue's references: the datagrams the
// kernel refused.
u32 pvnd_fdio_flush(struct pvnd_fdio_txq *txq);

// Post packets up to 32; the set stays short when the pool runs dry.
void pvnd_fdio_refill(struct pvnd_fdio *fdio);

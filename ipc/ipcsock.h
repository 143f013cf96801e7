// Framing of the control socket: every datagram is a 4-byte header in host
// byte order followed by at most 4092 payload bytes. A longer message is cut
// into datagrams of 4092 payload bytes with the same header and the MORE flag
// on all but the last. These functions are shared by the server and the
// client.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "basetypes.h"

struct umsghdr {
  u8 type;   // operation, UMSG_TYPE_*
  u8 flags;  // UMSG_REQ, UMSG_ACK, UMSG_NAK, UMSG_MORE
  u16 seq;   // chosen by the client; replies repeat it
};
static_assert(sizeof(struct umsghdr) == 4);
static_assert(offsetof(struct umsghdr, type) == 0);
static_assert(offsetof(struct umsghdr, flags) == 1);
static_assert(offsetof(struct umsghdr, seq) == 2);

// Operations.
enum umsg_type : u8 {
  UMSG_TYPE_REQUEST = 0,  // with UMSG_REQ a control request, without it an event
  UMSG_TYPE_JOIN = 1,     // subscribe; a descriptor travels with the datagram
  UMSG_TYPE_LEAVE = 2,
  UMSG_TYPE_LOCK = 3,
  UMSG_TYPE_UNLOCK = 4,
  UMSG_TYPE_SYNC = 5,
  UMSG_TYPE_GET_LOG = 6,
  UMSG_TYPE_SET_LOG = 7,
};

constexpr u8 UMSG_REQ = 0x01;   // a request that expects a reply
constexpr u8 UMSG_ACK = 0x02;
constexpr u8 UMSG_NAK = 0x04;
constexpr u8 UMSG_MORE = 0x08;  // further datagrams of this message follow

// The one payload byte of a lock that stays bound to the client that took
// it: the server releases it once that client's socket is gone. An unlock
// with the same byte releases every lock that the client holds so, and no
// other. A lock or unlock without payload is the plain count.
constexpr u8 UMSG_LOCK_HELD = 1;

constexpr u32 UMSG_DATAGRAM_SIZE = 4096;
constexpr u32 UMSG_PAYLOAD_MAX = UMSG_DATAGRAM_SIZE - sizeof(struct umsghdr);  // 4092

// Wait without limit, as the locked server does.
constexpr u32 IPCSOCK_WAIT_FOREVER = 0x7fffffff;

// Receive one datagram into header and buffer (size bytes of payload room).
// With a timeout (seconds) wait first with pselect under mask (NULL: the
// current mask); a wait that times out gives EAGAIN, one broken by a signal
// EINTR. The datagram itself is taken without blocking. Fewer than 4 bytes or
// a datagram that does not fit give EMSGSIZE. peer and peer_len (both
// optional) receive the sender's address; cred, when given, receives the
// sender's credentials and is left untouched when the datagram carries none.
// The first descriptor passed with the datagram goes to *fd when fd is not
// NULL; every other descriptor is closed here, so that no passed descriptor
// is leaked. Returns the bytes received including the header, or -1.
ssize_t ipcsock_recv(int sock, struct umsghdr *header, void *buffer, u32 size, u32 timeout, const sigset_t *mask,
                     struct sockaddr_un *peer, socklen_t *peer_len, struct ucred *cred, int *fd);

// Send length bytes of data as one message of the given type, flags and
// sequence number: datagrams of the header and up to 4092 payload bytes, MORE
// added to all but the last (an empty message is the header alone). To peer
// when given (peer_len bytes of it; 0 means the whole structure), else on the
// connected socket; with the credentials and the descriptor to pass when
// given (fd -1: none), on every datagram. msg_flags are added to each
// sendmsg (MSG_DONTWAIT for sends that must not wait). EINTR is retried.
// Returns the number of datagrams sent, or -1 on the first failure (earlier
// datagrams of the message have then gone out).
ssize_t ipcsock_send(int sock, u8 type, u8 flags, u16 seq, const void *data, u32 length,
                     const struct sockaddr_un *peer, socklen_t peer_len, const struct ucred *cred, int fd,
                     int msg_flags = 0);

// Remove the stale sockets of a server: in the directory of path, every
// socket named after path's base name, a dot and a decimal process ID, whose
// process is gone or runs another program than this one.
void ipcsock_sweep(const char *path);

// 1 when a socket is bound to this name (abstract names with their leading
// NUL; name_len is the address length), 0 when none is, -1 with errno when
// it cannot be told (then nothing is known about the name). probe is an
// unconnected UNIX datagram socket without a name, kept by the caller: the
// kernel looks the name up as it would for a send, so the cost does not grow
// with the sockets of the system, and nothing reaches the named socket. The
// probe is left unconnected.
int ipcsock_name_probe(int probe, const struct sockaddr_un *name, socklen_t name_len);

// ipcsock_name_probe on a socket of its own.
int ipcsock_name_bound(const struct sockaddr_un *name, socklen_t name_len);

// The printable form of a socket name in log lines: the first byte, shown as
// an at sign when it is the NUL of an abstract name, and the rest.
static inline char ipcsock_name_lead(const struct sockaddr_un *name) {
  return name->sun_path[0] ? name->sun_path[0] : '@';
}

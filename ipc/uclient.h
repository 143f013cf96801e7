// The IPC client of the control socket: one datagram socket bound to an
// abstract name and connected to the daemon's socket, for requests and their
// replies, and one socket pair whose far end is handed to the daemon with a
// join, for notifications.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "array.h"
#include "basetypes.h"
#include "ipc/ipcsock.h"
#include "list.h"
#include "log.h"

// The largest message that a receive reassembles, its header included: more
// than any reply a daemon fills (a list of over 160,000 flows) and a
// thousand times the largest notification (a 64 KiB packet). The fragments
// of a longer message are read to its last one and thrown away, and the
// message is dropped and counted.
constexpr u32 UCLIENT_MESSAGE_MAX = 64u << 20;

struct uclient {
  struct array buffer;  // bytes of the last message received, header first
  struct ucred cred;    // process ID, effective user and group ID; sent with every datagram
  struct list link;     // for a server that keeps clients in a list; self-linked otherwise
  sigset_t sigmask;     // signal mask at creation, in force while a receive waits
  u16 seq;              // sequence number of the last request
  int fd;               // datagram socket connected to the daemon
  int notify_fd;        // read end of the notification pair (non-blocking)
  int notify_peer_fd;   // end of the pair passed to the daemon with a join
  int _more_fd;         // descriptor whose message in buffer awaits fragments, or -1
  u32 dropped;          // messages dropped for exceeding UCLIENT_MESSAGE_MAX
  bool _discarding;     // the message from _more_fd exceeds it: its fragments are thrown away
};

// Create a client connected to the daemon's socket at path; NULL on failure
// (logged).
struct uclient *uclient_create(const char *path);
// Close and free; NULL-safe.
void uclient_delete(struct uclient *client);
// The descriptor on which notifications arrive.
static inline int uclient_getfd(const struct uclient *client) { return client->notify_fd; }

// One request of the given type with the payload (at most 4092 bytes) and the
// descriptor to pass (-1: none). 0 with the reply, header first, in the
// client's buffer; -1 with errno: EMSGSIZE (nothing sent), EPERM (refused),
// EBADMSG (sequence gap), EAGAIN (no reply in time) or the socket's error.
int uclient_transact(struct uclient *client, const void *data, u32 length, u8 type, int fd);
// Receive one datagram from fd into the buffer; a datagram that continues a
// fragmented message from the same descriptor is appended to it. On the
// connected socket the wait is bounded by its receive time-out (EAGAIN).
// A message that grows beyond UCLIENT_MESSAGE_MAX keeps only its header
// while its further fragments are read; its last one gives EMSGSIZE. A
// signal that the mask at creation lets in and whose handler runs ends the
// receive with EINTR: caught during the wait, or pending before a fragment
// that continues a message (then it is taken first, and the message so far
// is kept). Signals without a handler (ignored ones such as SIGWINCH or
// SIGCHLD) never end it. Bytes received, or -1.
ssize_t uclient_recv(struct uclient *client, int fd);

int uclient_join(struct uclient *client, const void *filter, u32 length);
int uclient_leave(struct uclient *client, const void *filter, u32 length);
// Lock the server. When no acknowledgement comes in time, an unlock is sent
// so that a lock taken late is released, and -1 with EAGAIN is returned.
int uclient_lock(struct uclient *client);
int uclient_unlock(struct uclient *client);
// A lock bound to this client's socket (UMSG_LOCK_HELD): the server
// releases it by itself once the socket is gone. As uclient_lock otherwise.
int uclient_lock_held(struct uclient *client);
// Release every lock this client holds (none: nothing changes). 0 or -1.
int uclient_unlock_held(struct uclient *client);
// The datagram of uclient_unlock_held, sent without waiting for room or for
// the reply; only sendmsg is called, so that a signal handler may use it.
void uclient_unlock_held_now(const struct uclient *client);
bool uclient_sync(struct uclient *client);
int uclient_get_log(struct uclient *client, struct log_config *out);
int uclient_set_log(struct uclient *client, const struct log_config *config);

// A control request: the reply payload length with *reply pointing at it in
// the buffer (NULL for an empty reply), or -1.
ssize_t uclient_request(struct uclient *client, const void *data, u32 length, const void **reply);
// An unacknowledged message (an injected packet): datagrams sent, or -1.
ssize_t uclient_send_event(struct uclient *client, const void *data, u32 length);
// One notification: its payload length with *payload pointing at it in the
// buffer, or -1 (EAGAIN when none is waiting or a stray message was
// discarded, EINTR when a signal was caught between its fragments).
ssize_t uclient_recv_event(struct uclient *client, const void **payload);

// Connect a socket to path, retrying a refused connection every 10 ms until
// the time-out (milliseconds). 0 or -1.
int usock_connect(int fd, const char *path, u32 timeout_ms);

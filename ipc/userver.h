// The IPC server of the control socket: a UNIX datagram socket that any
// local user may reach. It serves control requests, injected events,
// subscriptions (join and leave), the lock that makes the daemon serve only
// this socket, sync, and reading and writing the log configuration. Peers
// with the daemon's real user or group ID are privileged. No send waits on
// the socket: an unprivileged peer's reply goes out only when there is room
// at once (else it is dropped and counted); what of a privileged peer's
// reply does not fit waits in the server and goes out from the event loop
// as the client reads. What one unprivileged user may hold in memberships
// and descriptors is capped.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "array.h"
#include "basetypes.h"
#include "ipc/ipcsock.h"
#include "clock.h"
#include "list.h"
#include "log.h"
#include "scheduler.h"

// The application's callbacks; user is the user data given at creation.
struct userver_ops {
  // A control request of length bytes in buffer (NULL when empty), whose
  // capacity is given. Returns the reply length (reply written over the
  // request), or, when above capacity, the room it needs without having
  // acted. NULL: every request is refused.
  u32 (*request)(void *user, void *buffer, u32 length, u32 capacity, int privileged);
  // An event (injected packet) from a privileged peer. NULL: dropped.
  void (*event)(void *user, const void *buffer, u32 length);
  // A subscription: the callback links member into its own subscriber list,
  // or returns a negative value (errno set) to refuse. NULL: refused.
  int (*join)(void *user, struct list *member, const void *filter, u32 length, int privileged);
  // Sync: negative to fail. NULL: always succeeds.
  int (*sync)(void *user);
};

// One subscription.
struct userver_member {
  struct sockaddr_un peer;  // the client's address; abstract names begin with NUL
  socklen_t peer_len;       // bytes of peer that make up the name
  struct list handle;       // linked by the join callback into the application's list
  struct list link;         // in the server's member list
  int fd;                   // descriptor passed with the join; notifications go here
  uid_t uid;                // the client's user ID
  gid_t _gid;               // the client's group ID; notifications carry it and uid
  u8 unprivileged;          // joined by an unprivileged peer: capped, and fd checked before each notification
  u8 _broken;               // a fragmented notification was cut short on fd
  u8 _stale;                // fd no longer leads to its client (USERVER_MEMBER_*); dropped at the next pruning
  u32 filter_len;           // bytes of filter
  u8 filter[];              // the subscription filter as joined
};

// Why a member is dropped at the next pruning: its descriptor was connected
// elsewhere, or the other end of its pair is closed.
constexpr u8 USERVER_MEMBER_ELSEWHERE = 1;
constexpr u8 USERVER_MEMBER_GONE = 2;

// A client address that let its replies time out in the server; replies to
// it go out only when there is room at once for a while, so that a client
// that stops reading holds the server's memory once, not once per request.
struct userver_stall {
  struct sockaddr_un addr;  // the client's address
  socklen_t addr_len;       // bytes of addr that make up the name
  u32 since;                // clock_ms of the last reply dropped for it; 0 = free slot
};
constexpr u32 USERVER_STALLS = 8;

// Memberships, each holding one passed descriptor in the daemon, that one
// unprivileged user may have, and that all unprivileged users may have
// together. An unprivileged join is also refused while the passed
// descriptor's number is in the upper half of the descriptor limit.
constexpr u32 USERVER_MEMBERS_PER_UID = 32;
constexpr u32 USERVER_UNPRIVILEGED_MEMBERS = 256;

// A log line that an unprivileged peer can cause with each request: the
// limit of log.h (a burst, then one a second with the count left out), so
// that no local user can grow the log or cost the daemon a write per
// request. A NULL limit (a privileged peer's line) always passes.
constexpr u32 USERVER_LOG_BURST = LOG_LIMIT_BURST;
struct userver_log_limit : log_limit {};

inline bool userver_log_limit_pass(struct userver_log_limit *limit, u32 now, char *suffix, size_t size) {
  return log_limit_pass(limit, now, suffix, size);
}

#define userver_log_limited(limit, module, format, ...) log_limited(limit, module, format, __VA_ARGS__)

// A client that holds locks bound to its socket (UMSG_LOCK_HELD): they are
// released when its name is gone. Bound locks are part of the lock count.
struct userver_holder {
  struct sockaddr_un addr;  // the client's address
  socklen_t addr_len;       // bytes of addr that make up the name
  u32 count;                // locks it holds; 0 = free slot
};
constexpr u32 USERVER_HOLDERS = 16;

// What of the send buffer one client's datagrams may hold unread, as far as
// the server can tell: the bytes they cost when sent, less what the buffer
// got back since. What comes back is credited to the privileged clients
// sent to most recently first, then to the unprivileged ones (one slot for
// all): a client that stopped reading is not sent to once it holds its
// share, so it is credited after every client still being served. The
// unprivileged clients' replies go out only while the buffer itself holds
// less than their half, so what they read can lend a stalled client at
// most that half once.
struct userver_share {
  struct sockaddr_un addr;  // the client's address
  socklen_t addr_len;       // bytes of addr that make up the name
  u64 held;                 // bytes of the send buffer its datagrams may hold; 0 = free slot
  u64 last;                 // the server's send count at its last datagram
};
constexpr u32 USERVER_SHARE_SLOTS = 32;
// A privileged client's datagrams may hold this part of the send buffer
// unread, and its replies that wait in the server this part of what may
// wait for all; so that one client that stops reading leaves the others
// their room.
constexpr u32 USERVER_SHARES = 4;

struct userver {
  struct userver_ops ops;  // callbacks, copied at creation
  struct list members;     // struct userver_member by link
  struct array buffer;     // receive buffer, request in and reply out; at least 4092 bytes
  sigset_t sigmask;        // signal mask at creation, in force during the locked wait
  u32 last_prune;          // clock_ms of the last pruning of vanished members
  u32 lock;                // lock count; while not 0 only this socket is served
  u32 dropped;             // replies to unprivileged peers dropped because they could not go out at once
  u32 _dropped_logged;     // dropped as of the last log line about it
  u32 _unprivileged_room;  // bytes of the send buffer that replies to unprivileged peers may fill
  struct list _outboxes;   // privileged clients' replies waiting for room, oldest client first
  u64 _outbox_bytes;       // bytes of reply held in them
  struct sched *_sched;    // when set, a timer sends what waits; else each userver_process does
  struct timer _retry;     // that timer
  struct timer _prune;     // the scheduler's pruning timer, for when no datagram arrives
  bool _send_as_member;    // notifications carry their member's user and group (the process may set them)
  int _probe_fd;           // an unnamed socket that pruning looks members' names up with; -1 when none could be made
  int fd;                  // the bound socket
  char path[108];          // the bound name; empty once unlinked
  void *user;              // user data for the callbacks
  struct userver_stall _stalls[USERVER_STALLS];  // addresses whose replies are sent without waiting
  struct userver_holder _holders[USERVER_HOLDERS];  // clients holding bound locks, oldest first
  struct userver_share _shares[USERVER_SHARE_SLOTS];  // privileged clients' part of the send buffer
  struct userver_share _unprivileged_share;           // all unprivileged clients' part
  u64 _sends;                                         // datagrams sent on the socket, for the shares' order
  u32 _sndbuf;                                        // the send buffer's size
  u32 _holders_checked;                            // clock_ms when their names were last looked up
  // Lines that unprivileged peers cause: datagrams that cannot be read,
  // refused joins, unknown types, path names that are not looked up.
  struct userver_log_limit _log_unreadable, _log_join, _log_type, _log_path;
};

// Create and bind the server at "%s.%u" of path and instance ("%s" for
// instance 0), with the initial lock count. NULL on failure (logged).
struct userver *userver_create(const char *path, u32 instance, u32 lock, const struct userver_ops *ops, void *user);
// Close, free every member, remove the socket file and free. NULL-safe.
void userver_delete(struct userver *server);
// Remove the socket file now and forget the name.
void userver_unlink(struct userver *server);
static inline int userver_getfd(const struct userver *server) { return server->fd; }
// Read callback for the scheduler; the argument is the server.
void userver_input_cb(void *server, int fd);
// The scheduler whose timers send what of privileged replies did not fit
// the send buffer at once and prune vanished members while no datagram
// arrives; without one, only userver_process does both.
void userver_set_sched(struct userver *server, struct sched *sched);
// True while replies wait for room.
static inline bool userver_has_outbox(const struct userver *server) { return !list_isempty(&server->_outboxes); }
// Serve one datagram, or, while locked, datagrams until unlocked. Returns
// the result of the last receive.
ssize_t userver_process(struct userver *server);
// Release the lock entirely (signal handlers call this to end a locked wait);
// the bound locks go with it.
static inline void userver_unlock(struct userver *server) { server->lock = 0; }
// True when a peer of this user may have its socket's path looked up: root
// and the server's own user. Every other user's path names are never
// resolved by the server (not for a reply, a pruning or a lock), so that no
// file system a stranger reaches can hold the server in the kernel; such
// peers are served only under abstract names (as the client library binds).
bool userver_may_resolve(uid_t uid);
// Send a notification to the member whose handle is given, without waiting:
// a member whose socket cannot take it loses it. Non-negative, or -1.
ssize_t userver_notify(struct userver *server, struct list *member, const void *data, u32 length);
// 1 while the member's socket name is still bound, 0 once it is gone, -1
// with errno when that cannot be told.
int ipcsock_is_bound(const struct userver_member *member);

#include "ipc/userver.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"

// How long a privileged client's replies wait in the server without any of
// their datagrams going out; then they are dropped, so that a client that
// does not read holds neither the send buffer's room nor the server's
// memory for long.
constexpr u32 USERVER_SEND_TIMEOUT_MS = 1000;
// The send buffer asked for (the kernel doubles it). Replies wait in it
// until their clients read them; unprivileged clients' replies may fill at
// most half of it, so that the other half is always there for root's.
constexpr int USERVER_SNDBUF = 1 << 20;
// While replies wait for room, the timer tries them again this often.
constexpr u32 USERVER_RETRY_MS = 1;
// Bytes of reply that may wait in the server for all privileged clients
// together, and for one of them (a share); a reply is always taken while
// nothing else waits for its client, whatever its size.
constexpr u64 USERVER_OUTBOX_MAX = 64ull << 20;
// What one reply datagram of a payload holds of the send buffer, at most:
// the kernel charges the buffer it allocates, a power of two above the
// payload, and its own bookkeeping.
static inline u64 userver_datagram_cost(u32 payload) { return 2ull * (payload + sizeof(struct umsghdr)) + 768; }
// After a dropped reply, the user's replies are sent without waiting for
// this long (renewed by every further drop, ended by a reply that goes out).
constexpr u32 USERVER_STALL_MS = 10000;
// Vanished members are looked for at most this often, and each time for at
// most this long (microseconds) beyond the first member's name.
constexpr u32 USERVER_PRUNE_MS = 1000;
constexpr u64 USERVER_PRUNE_BUDGET_US = 2000;
// While locked, the names of the clients holding bound locks are looked up
// this often, so that the lock of a client that died goes within a fraction
// of a second.
constexpr u32 USERVER_HOLDER_CHECK_MS = 200;

bool userver_may_resolve(uid_t uid) { return uid == 0 || uid == getuid(); }

// True when the name is a path (not abstract, not empty).
static bool userver_is_path(const struct sockaddr_un *addr, socklen_t addr_len) {
  return addr_len > offsetof(struct sockaddr_un, sun_path) && addr->sun_path[0] != '\0';
}

static inline struct userver_member *member_of_link(struct list *link) {
  return container_of(link, struct userver_member, link);
}

namespace {
// One reply, or what of it has not gone out yet.
struct userver_queued {
  struct list link;  // in its outbox, oldest first
  u32 length;        // bytes of data
  u32 offset;        // bytes of them sent
  u8 type, flags;
  u16 seq;
  u8 data[];
};
// A privileged client's replies that wait for room.
struct userver_outbox {
  struct list link;     // in the server's outboxes
  struct list replies;  // struct userver_queued by link
  struct sockaddr_un addr;
  socklen_t addr_len;
  u32 since;  // clock_ms of the last datagram that went out, or of the first reply that waited
  u64 bytes;  // bytes of reply held in it
};
}  // namespace

// True when this process may give its datagrams the credentials of another
// user and group (as root may).
static bool userver_may_send_as_others() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
    return false;
  uid_t uid = getuid() == 65534 ? 65533 : 65534;
  gid_t gid = getgid() == 65534 ? 65533 : 65534;
  struct ucred other = {getpid(), uid, gid};
  bool ok = ipcsock_send(pair[0], 0, 0, 0, nullptr, 0, nullptr, 0, &other, -1, MSG_DONTWAIT) == 1;
  close(pair[0]);
  close(pair[1]);
  return ok;
}

struct userver *userver_create(const char *path, u32 instance, u32 lock, const struct userver_ops *ops, void *user) {
  if (strlen(path) >= sizeof(sockaddr_un::sun_path)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "UNIX socket path %s too long", path);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  auto *server = static_cast<struct userver *>(calloc(1, sizeof(struct userver)));
  if (!server) {
    log_nomem(MOD_LIBIPCSOCK);
    errno = ENOMEM;
    return nullptr;
  }
  if (ops)
    server->ops = *ops;
  server->user = user;
  server->lock = lock;
  server->fd = -1;
  server->_probe_fd = -1;
  server->last_prune = clock_ms();
  list_init(&server->members);
  list_init(&server->_outboxes);
  array_init(&server->buffer, 1);
  if (array_reserve(&server->buffer, UMSG_PAYLOAD_MAX) < 0) {
    log_nomem(MOD_LIBIPCSOCK);
    userver_delete(server);
    errno = ENOMEM;
    return nullptr;
  }
  if (sigprocmask(SIG_BLOCK, nullptr, &server->sigmask) < 0) {
    int error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to get signal mask: %s", strerror(error));
    userver_delete(server);
    errno = error;
    return nullptr;
  }

  // Any local user may reach the socket; privilege comes from credentials.
  mode_t mask = umask(0);
  int error = 0;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  int one = 1;
  int sndbuf = USERVER_SNDBUF;
  socklen_t sndbuf_len = sizeof sndbuf;
  struct timeval send_timeout = {USERVER_SEND_TIMEOUT_MS / 1000, USERVER_SEND_TIMEOUT_MS % 1000 * 1000};
  int n;
  server->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (server->fd < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to create UNIX socket: %s", strerror(error));
    goto fail;
  }
  if (setsockopt(server->fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to set SO_PASSCRED: %s", strerror(error));
    goto fail;
  }
  // Every send is made without waiting; the time-out bounds one that is not.
  if (setsockopt(server->fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to set SO_SNDTIMEO: %s", strerror(error));
    goto fail;
  }
  // Privileged, the daemon may go beyond the system's limit; else it takes
  // what the limit allows.
  if (setsockopt(server->fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) < 0)
    (void)setsockopt(server->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (getsockopt(server->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sndbuf_len) < 0 || sndbuf <= 0)
    sndbuf = 0;
  server->_unprivileged_room = static_cast<u32>(sndbuf) / 2;
  server->_sndbuf = static_cast<u32>(sndbuf);
  // Kept open, so that pruning works also when the daemon has run out of
  // descriptors; without it pruning makes one each time.
  server->_probe_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (server->_probe_fd < 0)
    log_msg(1, MOD_LIBIPCSOCK, "Failed to create UNIX socket: %s", strerror(errno));
  server->_send_as_member = userver_may_send_as_others();
  n = instance ? snprintf(addr.sun_path, sizeof addr.sun_path, "%s.%u", path, instance)
               : snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
    error = ENAMETOOLONG;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "UNIX socket path %s too long", path);
    goto fail;
  }
  unlink(addr.sun_path);
  ipcsock_sweep(path);
  if (bind(server->fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to bind UNIX socket: %s", strerror(error));
    goto fail;
  }
  umask(mask);
  memcpy(server->path, addr.sun_path, sizeof server->path);
  log_msg(1, MOD_LIBIPCSOCK, "IPC server listening on %s", server->path);
  return server;

fail:
  umask(mask);
  userver_delete(server);
  errno = error;
  return nullptr;
}

// Stop the server's send retry and pruning timers.
static void userver_cancel_timers(struct userver *server) {
  if (!server->_sched)
    return;
  if (timer_ispending(&server->_retry))
    sched_cancel(server->_sched, &server->_retry);
  if (timer_ispending(&server->_prune))
    sched_cancel(server->_sched, &server->_prune);
}

// Drop a member: out of the application's list and the server's, its
// descriptor closed.
static void userver_member_free(struct userver_member *member) {
  list_remove(&member->handle);
  list_remove(&member->link);
  if (member->fd >= 0)
    close(member->fd);
  free(member);
}

void userver_delete(struct userver *server) {
  if (!server)
    return;
  userver_cancel_timers(server);
  list_foreach_safe(pos, tmp, &server->_outboxes) {
    auto *box = container_of(pos, struct userver_outbox, link);
    list_foreach_safe(rpos, rtmp, &box->replies) free(container_of(rpos, struct userver_queued, link));
    free(box);
  }
  if (server->fd >= 0)
    close(server->fd);
  if (server->_probe_fd >= 0)
    close(server->_probe_fd);
  list_foreach_safe(pos, tmp, &server->members) userver_member_free(member_of_link(pos));
  array_purge(&server->buffer);
  if (server->path[0])
    unlink(server->path);
  free(server);
}

void userver_unlink(struct userver *server) {
  if (server->path[0])
    unlink(server->path);
  server->path[0] = '\0';
}

void userver_input_cb(void *server, int) { userver_process(static_cast<struct userver *>(server)); }

// The sender of the datagram being served.
struct userver_peer {
  struct sockaddr_un addr;
  socklen_t addr_len;
  uid_t uid;
  gid_t gid;
  int privileged;
};

static bool userver_same_name(const struct sockaddr_un *a, socklen_t a_len, const struct sockaddr_un *b,
                              socklen_t b_len) {
  return a_len == b_len && a_len <= sizeof *a && memcmp(a, b, a_len) == 0;
}

static struct userver_stall *userver_stall_find(struct userver *server, const struct userver_peer *peer, u32 now) {
  for (struct userver_stall &s : server->_stalls)
    if (s.since && now - s.since < USERVER_STALL_MS &&
        userver_same_name(&s.addr, s.addr_len, &peer->addr, peer->addr_len))
      return &s;
  return nullptr;
}

static void userver_stall_mark(struct userver *server, const struct userver_peer *peer, u32 now) {
  struct userver_stall *slot = userver_stall_find(server, peer, now);
  // Else a free or expired slot, else the oldest one.
  for (struct userver_stall &s : server->_stalls) {
    if (slot)
      break;
    if (!s.since || now - s.since >= USERVER_STALL_MS)
      slot = &s;
  }
  if (!slot) {
    slot = &server->_stalls[0];
    for (struct userver_stall &s : server->_stalls)
      if (now - s.since > now - slot->since)
        slot = &s;
  }
  slot->addr = peer->addr;
  slot->addr_len = peer->addr_len;
  slot->since = now ? now : 1;
}

// Credit what the send buffer got back (its queue is shorter than the
// clients' shares add up to) to the clients sent to most recently first.
static void userver_shares_settle(struct userver *server) {
  int queued = 0;
  if (ioctl(server->fd, SIOCOUTQ, &queued) < 0 || queued < 0)
    queued = 0;
  u64 total = server->_unprivileged_share.held;
  for (const struct userver_share &sh : server->_shares)
    total += sh.held;
  u64 back = total > static_cast<u64>(queued) ? total - static_cast<u64>(queued) : 0;
  while (back) {
    struct userver_share *latest = nullptr;
    for (struct userver_share &sh : server->_shares)
      if (sh.held && (!latest || sh.last > latest->last))
        latest = &sh;
    if (!latest && server->_unprivileged_share.held)
      latest = &server->_unprivileged_share;
    if (!latest)
      break;
    u64 take = back < latest->held ? back : latest->held;
    latest->held -= take;
    back -= take;
  }
}

// The share of a privileged client: its slot, else a free one, else the one
// holding least (its bytes are then no longer counted for anyone, which
// only makes the credits smaller).
static struct userver_share *userver_share_of(struct userver *server, const struct sockaddr_un *addr,
                                             socklen_t addr_len) {
  struct userver_share *slot = nullptr;
  for (struct userver_share &sh : server->_shares) {
    if (sh.held && userver_same_name(&sh.addr, sh.addr_len, addr, addr_len))
      return &sh;
    if (!slot || (slot->held && sh.held < slot->held))
      slot = &sh;
  }
  slot->addr = *addr;
  slot->addr_len = addr_len;
  slot->held = 0;
  return slot;
}

// A client's share of the send buffer: never less than one whole datagram;
// without limit when the buffer's size is not known.
static inline u64 userver_share_room(const struct userver *server) {
  if (!server->_sndbuf)
    return UINT64_MAX;
  u64 room = server->_sndbuf / USERVER_SHARES;
  return room > userver_datagram_cost(UMSG_PAYLOAD_MAX) ? room : userver_datagram_cost(UMSG_PAYLOAD_MAX);
}

static inline void userver_share_sent(struct userver *server, struct userver_share *share, u32 payload) {
  share->held += userver_datagram_cost(payload);
  share->last = ++server->_sends;
}

// Send a message to a privileged client on the server's socket from
// *offset on, one datagram at a time, without waiting, as far as its share
// of the send buffer allows, advancing *offset. With whole set, nothing
// goes unless all of it fits its share. The datagrams sent, once it went
// out whole; -1 with errno when a datagram did not go (EAGAIN: no room now).
static ssize_t userver_send_shared(struct userver *server, const struct sockaddr_un *addr, socklen_t addr_len,
                                   u8 type, u8 flags, u16 seq, const void *data, u32 length, u32 *offset,
                                   bool whole) {
  userver_shares_settle(server);
  struct userver_share *share = userver_share_of(server, addr, addr_len);
  const u64 room = userver_share_room(server);
  if (whole) {
    u32 datagrams = length ? (length + UMSG_PAYLOAD_MAX - 1) / UMSG_PAYLOAD_MAX : 1;
    u64 cost = userver_datagram_cost(length < UMSG_PAYLOAD_MAX ? length : UMSG_PAYLOAD_MAX) * datagrams;
    if (share->held + cost > room) {
      errno = EAGAIN;
      return -1;
    }
  }
  const char *bytes = static_cast<const char *>(data);
  ssize_t sent = 0;
  do {
    u32 piece = length - *offset < UMSG_PAYLOAD_MAX ? length - *offset : UMSG_PAYLOAD_MAX;
    u8 more = *offset + piece < length ? UMSG_MORE : 0;
    if (share->held + userver_datagram_cost(piece) > room) {
      errno = EAGAIN;
      return -1;
    }
    if (ipcsock_send(server->fd, type, flags | more, seq, bytes + *offset, piece, addr, addr_len, nullptr, -1,
                     MSG_DONTWAIT) < 0) {
      // A client that is gone holds nothing any more.
      if (errno == ECONNREFUSED || errno == ENOENT)
        share->held = 0;
      return -1;
    }
    userver_share_sent(server, share, piece);
    *offset += piece;
    sent++;
  } while (*offset < length);
  return sent;
}

// Send a reply to an unprivileged client without waiting, and only when the
// whole of it fits the unprivileged clients' part of the send buffer beside
// what is queued already; -1 (ENOBUFS or EAGAIN) when it does not go out.
static ssize_t userver_send_at_once(struct userver *server, const struct userver_peer *peer, u8 type, u8 flags,
                                    u16 seq, const void *data, u32 length) {
  u32 datagrams = length ? (length + UMSG_PAYLOAD_MAX - 1) / UMSG_PAYLOAD_MAX : 1;
  u64 cost = userver_datagram_cost(length < UMSG_PAYLOAD_MAX ? length : UMSG_PAYLOAD_MAX) * datagrams;
  int queued = 0;
  if (ioctl(server->fd, SIOCOUTQ, &queued) < 0 || queued < 0)
    queued = 0;
  if (static_cast<u64>(queued) + cost > server->_unprivileged_room) {
    errno = ENOBUFS;
    return -1;
  }
  ssize_t sent = ipcsock_send(server->fd, type, flags, seq, data, length, &peer->addr, peer->addr_len, nullptr, -1,
                              MSG_DONTWAIT);
  if (sent > 0) {
    server->_unprivileged_share.held += cost;
    server->_unprivileged_share.last = ++server->_sends;
  }
  return sent;
}


static struct userver_outbox *userver_outbox_find(struct userver *server, const struct sockaddr_un *addr,
                                                  socklen_t addr_len) {
  list_foreach(pos, &server->_outboxes) {
    auto *box = container_of(pos, struct userver_outbox, link);
    if (userver_same_name(&box->addr, box->addr_len, addr, addr_len))
      return box;
  }
  return nullptr;
}

// Drop an outbox and every reply in it; a reply cut short is ended with a
// NAK when there is room for one, so that the client fails the request now
// instead of waiting for the rest.
static void userver_outbox_drop(struct userver *server, struct userver_outbox *box, int error) {
  u32 replies = 0;
  list_foreach_safe(pos, tmp, &box->replies) {
    auto *r = container_of(pos, struct userver_queued, link);
    if (replies++ == 0 && r->offset)
      (void)ipcsock_send(server->fd, r->type, UMSG_NAK, r->seq, nullptr, 0, &box->addr, box->addr_len, nullptr, -1,
                         MSG_DONTWAIT);
    server->_outbox_bytes -= r->length;
    list_remove(&r->link);
    free(r);
  }
  log_always(MOD_LIBIPCSOCK, "Dropping IPC reply to %c%.107s: %s (%u replies)", ipcsock_name_lead(&box->addr),
             box->addr.sun_path + 1, strerror(error), replies);
  list_remove(&box->link);
  free(box);
}

// Send a message on sock (to addr, when given) from *offset on, one
// datagram at a time, without waiting, advancing *offset, so that what went
// out of a message cut short is known. The datagrams sent, once it went out
// whole; -1 with errno when a datagram did not go (EAGAIN: no room now).
static ssize_t userver_send_from(int sock, const struct sockaddr_un *addr, socklen_t addr_len,
                                 const struct ucred *cred, u8 type, u8 flags, u16 seq, const void *data, u32 length,
                                 u32 *offset) {
  const char *bytes = static_cast<const char *>(data);
  ssize_t sent = 0;
  do {
    u32 piece = length - *offset < UMSG_PAYLOAD_MAX ? length - *offset : UMSG_PAYLOAD_MAX;
    u8 more = *offset + piece < length ? UMSG_MORE : 0;
    if (ipcsock_send(sock, type, flags | more, seq, bytes + *offset, piece, addr, addr_len, cred, -1, MSG_DONTWAIT) <
        0)
      return -1;
    *offset += piece;
    sent++;
  } while (*offset < length);
  return sent;
}

static void userver_retry_cb(struct timer *timer);

// Send what waits, oldest client first, as far as there is room. A client
// none of whose datagrams went out for USERVER_SEND_TIMEOUT_MS, or whose
// socket is gone, loses its replies; its next ones go out only when there is
// room at once, for a while.
static void userver_outbox_flush(struct userver *server) {
  if (list_isempty(&server->_outboxes))
    return;
  clock_update();
  u32 now = clock_ms();
  list_foreach_safe(pos, tmp, &server->_outboxes) {
    auto *box = container_of(pos, struct userver_outbox, link);
    bool progress = false;
    int error = 0;
    while (!list_isempty(&box->replies)) {
      auto *r = container_of(list_head(&box->replies), struct userver_queued, link);
      u32 before = r->offset;
      ssize_t result = userver_send_shared(server, &box->addr, box->addr_len, r->type, r->flags, r->seq, r->data,
                                           r->length, &r->offset, false);
      progress |= r->offset != before;
      if (result < 0) {
        error = errno;
        break;
      }
      server->_outbox_bytes -= r->length;
      box->bytes -= r->length;
      list_remove(&r->link);
      free(r);
    }
    if (progress)
      box->since = now;
    if (list_isempty(&box->replies)) {
      list_remove(&box->link);
      free(box);
    } else if (error != EAGAIN) {
      userver_outbox_drop(server, box, error);
    } else if (now - box->since >= USERVER_SEND_TIMEOUT_MS) {
      struct userver_peer peer = {};
      peer.addr = box->addr;
      peer.addr_len = box->addr_len;
      userver_stall_mark(server, &peer, now);
      userver_outbox_drop(server, box, error);
    }
  }
  if (server->_sched && !list_isempty(&server->_outboxes) && !timer_ispending(&server->_retry))
    sched_add_timer(server->_sched, &server->_retry, USERVER_RETRY_MS, userver_retry_cb);
}

static void userver_retry_cb(struct timer *timer) {
  userver_outbox_flush(container_of(timer, struct userver, _retry));
}

static void userver_prune_cb(struct timer *timer);

void userver_set_sched(struct userver *server, struct sched *sched) {
  userver_cancel_timers(server);
  server->_sched = sched;
  if (sched)
    sched_add_timer(sched, &server->_prune, USERVER_PRUNE_MS + 1, userver_prune_cb);
  userver_outbox_flush(server);
}

// Keep what of a privileged client's reply did not go out, behind what
// already waits for it; false when the server holds too much already.
static bool userver_outbox_add(struct userver *server, struct userver_outbox *box, const struct userver_peer *peer,
                               u8 type, u8 flags, u16 seq, const void *data, u32 length, u32 offset) {
  if (box && box->bytes &&
      (box->bytes + length > USERVER_OUTBOX_MAX / USERVER_SHARES || server->_outbox_bytes + length > USERVER_OUTBOX_MAX)) {
    errno = ENOBUFS;
    return false;
  }
  auto *r = static_cast<struct userver_queued *>(malloc(sizeof(struct userver_queued) + length));
  if (!r) {
    errno = ENOMEM;
    return false;
  }
  if (!box) {
    box = static_cast<struct userver_outbox *>(calloc(1, sizeof(struct userver_outbox)));
    if (!box) {
      free(r);
      errno = ENOMEM;
      return false;
    }
    list_init(&box->replies);
    box->addr = peer->addr;
    box->addr_len = peer->addr_len;
    box->since = clock_ms();
    list_insert_tail(&server->_outboxes, &box->link);
  }
  r->length = length;
  r->offset = offset;
  r->type = type;
  r->flags = flags;
  r->seq = seq;
  if (length)
    memcpy(r->data, data, length);
  list_insert_tail(&box->replies, &r->link);
  server->_outbox_bytes += length;
  box->bytes += length;
  if (server->_sched && !timer_ispending(&server->_retry))
    sched_add_timer(server->_sched, &server->_retry, USERVER_RETRY_MS, userver_retry_cb);
  return true;
}

// A reply to peer that does not go out, for errno. Only the drop of a
// privileged client's reply that would wait in the server is always logged,
// so that a client that keeps asking cannot flood the log.
static void userver_reply_dropped(const struct userver_peer *peer, bool always) {
  const char *why = strerror(errno);
  if (always)
    log_always(MOD_LIBIPCSOCK, "Dropping IPC reply to %c%.107s: %s", ipcsock_name_lead(&peer->addr),
               peer->addr.sun_path + 1, why);
  else
    log_msg(2, MOD_LIBIPCSOCK, "Dropping IPC reply to %c%.107s: %s", ipcsock_name_lead(&peer->addr),
            peer->addr.sun_path + 1, why);
}

// Reply to the sender. An unprivileged client's reply that cannot go out at
// once is dropped and counted. A privileged client's reply goes out as far
// as there is room now, and the rest from the event loop (behind what
// already waits for that client); once a client let its replies time out,
// its next ones go out only when there is room at once, until one does.
static void userver_reply(struct userver *server, const struct userver_peer *peer, u8 type, u8 flags, u16 seq,
                          const void *data, u32 length) {
  if (!peer->privileged) {
    if (userver_send_at_once(server, peer, type, flags, seq, data, length) < 0) {
      server->dropped++;
      userver_reply_dropped(peer, false);
    }
    return;
  }
  struct userver_outbox *box = userver_outbox_find(server, &peer->addr, peer->addr_len);
  if (box) {
    if (!userver_outbox_add(server, box, peer, type, flags, seq, data, length, 0))
      userver_reply_dropped(peer, true);
    return;
  }
  struct userver_stall *stall = userver_stall_find(server, peer, clock_ms());
  if (stall) {
    u32 offset = 0;
    if (userver_send_shared(server, &peer->addr, peer->addr_len, type, flags, seq, data, length, &offset, true) >= 0)
      stall->since = 0;
    else
      userver_reply_dropped(peer, false);
    return;
  }
  u32 offset = 0;
  if (userver_send_shared(server, &peer->addr, peer->addr_len, type, flags, seq, data, length, &offset, false) < 0 &&
      (errno != EAGAIN || !userver_outbox_add(server, nullptr, peer, type, flags, seq, data, length, offset)))
    userver_reply_dropped(peer, true);
}

static bool userver_member_matches(const struct userver_member *member, const struct userver_peer *peer,
                                   const void *filter, u32 length) {
  return member->peer_len == peer->addr_len && memcmp(&member->peer, &peer->addr, sizeof member->peer) == 0 &&
         member->filter_len == length && (length == 0 || memcmp(member->filter, filter, length) == 0);
}

// Remove every membership of the peer with this filter.
static void userver_leave(struct userver *server, const struct userver_peer *peer, const void *filter, u32 length) {
  list_foreach_safe(pos, tmp, &server->members) {
    struct userver_member *member = member_of_link(pos);
    if (!userver_member_matches(member, peer, filter, length))
      continue;
    log_msg(1, MOD_LIBIPCSOCK, "IPC client %c%.107s left multicast group", ipcsock_name_lead(&member->peer),
            member->peer.sun_path + 1);
    userver_member_free(member);
  }
}

// True when a socket is connected to a socket without a name.
static bool userver_fd_peer_unnamed(int fd) {
  struct sockaddr_un peer;
  socklen_t peer_len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) < 0)
    return false;
  return peer_len <= offsetof(struct sockaddr_un, sun_path);
}

// True when a descriptor is a UNIX datagram socket connected to a socket
// without a name: one end of a socket pair, which is what the client library
// passes. A socket connected to a named one (this server's own, another
// daemon's control socket) or to none is refused: notifications sent on it
// would reach someone else than the client, with the daemon's credentials.
static bool userver_fd_is_pair_end(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) < 0 || value != AF_UNIX)
    return false;
  len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) < 0 || value != SOCK_DGRAM)
    return false;
  return userver_fd_peer_unnamed(fd);
}

// True when an unprivileged user may not file one more member with the
// descriptor fd: it holds its share of memberships already, all unprivileged
// users together hold theirs, or fd lies in the upper half of the descriptor
// limit, which is kept for root's requests and the data plane.
static bool userver_unprivileged_full(const struct userver *server, uid_t uid, int fd) {
  u32 mine = 0, all = 0;
  list_foreach(pos, &server->members) {
    const struct userver_member *member = container_of(pos, struct userver_member, link);
    if (!member->unprivileged)
      continue;
    all++;
    mine += member->uid == uid;
  }
  if (mine >= USERVER_MEMBERS_PER_UID || all >= USERVER_UNPRIVILEGED_MEMBERS)
    return true;
  struct rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         static_cast<rlim_t>(fd) >= limit.rlim_cur / 2;
}

// A join: 0 when the member was filed; -1 with errno when refused, the
// passed descriptor then closed.
static int userver_join(struct userver *server, const struct userver_peer *peer, const void *filter, u32 length,
                        int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (!userver_fd_is_pair_end(fd)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  userver_leave(server, peer, filter, length);
  if (!peer->privileged && userver_unprivileged_full(server, peer->uid, fd)) {
    close(fd);
    errno = EMFILE;
    return -1;
  }
  auto *member = static_cast<struct userver_member *>(calloc(1, sizeof(struct userver_member) + length));
  if (!member) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  member->peer = peer->addr;
  member->peer_len = peer->addr_len;
  member->fd = fd;
  member->uid = peer->uid;
  member->_gid = peer->gid;
  member->unprivileged = !peer->privileged;
  member->filter_len = length;
  if (length)
    memcpy(member->filter, filter, length);
  list_init(&member->handle);
  list_init(&member->link);
  int result;
  if (server->ops.join) {
    errno = 0;
    result = server->ops.join(server->user, &member->handle, member->filter, length, peer->privileged);
    if (result < 0 && errno == 0)
      errno = EPERM;
  } else {
    errno = EOPNOTSUPP;
    result = -1;
  }
  if (result < 0) {
    int error = errno;
    userver_member_free(member);
    errno = error;
    return -1;
  }
  list_insert_tail(&server->members, &member->link);
  return 0;
}

// The bound locks fit within the lock count: an unlock without payload, or
// userver_unlock, may have taken one of them; the oldest holder's go first.
static void userver_holders_fit(struct userver *server) {
  u64 held = 0;
  for (const struct userver_holder &h : server->_holders)
    held += h.count;
  for (struct userver_holder &h : server->_holders) {
    if (held <= server->lock)
      break;
    u64 over = held - server->lock;
    u32 take = over < h.count ? static_cast<u32>(over) : h.count;
    h.count -= take;
    held -= take;
  }
}

static bool userver_holding(const struct userver *server) {
  for (const struct userver_holder &h : server->_holders)
    if (h.count)
      return true;
  return false;
}

// A lock bound to the peer; false (nothing changed) when the peer's name
// cannot be looked up without resolving a path it chose, or every holder
// slot is taken.
static bool userver_hold(struct userver *server, const struct userver_peer *peer) {
  userver_holders_fit(server);
  if (peer->addr_len <= offsetof(struct sockaddr_un, sun_path) ||
      (userver_is_path(&peer->addr, peer->addr_len) && !userver_may_resolve(peer->uid)))
    return false;
  struct userver_holder *slot = nullptr;
  for (struct userver_holder &h : server->_holders) {
    if (h.count && userver_same_name(&h.addr, h.addr_len, &peer->addr, peer->addr_len)) {
      slot = &h;
      break;
    }
    if (!h.count && !slot)
      slot = &h;
  }
  if (!slot)
    return false;
  if (!slot->count) {
    slot->addr = peer->addr;
    slot->addr_len = peer->addr_len;
    if (!userver_holding(server))
      server->_holders_checked = clock_ms();
  }
  slot->count++;
  server->lock++;
  return true;
}

// Release every lock bound to this name; the count drops by as many.
static u32 userver_unhold(struct userver *server, const struct sockaddr_un *addr, socklen_t addr_len) {
  userver_holders_fit(server);
  u32 released = 0;
  for (struct userver_holder &h : server->_holders)
    if (h.count && userver_same_name(&h.addr, h.addr_len, addr, addr_len)) {
      released += h.count;
      server->lock -= h.count < server->lock ? h.count : server->lock;
      h.count = 0;
    }
  return released;
}

// Look up the names of the lock holders, once USERVER_HOLDER_CHECK_MS has
// passed since the last time, and release the locks of those whose socket
// is gone. Only abstract names and paths that userver_hold accepted are
// looked up; a name that cannot be looked up keeps its locks.
static void userver_holders_check(struct userver *server) {
  if (!userver_holding(server))
    return;
  clock_update();
  if (clock_ms() - server->_holders_checked < USERVER_HOLDER_CHECK_MS)
    return;
  server->_holders_checked = clock_ms();
  userver_holders_fit(server);
  for (struct userver_holder &h : server->_holders) {
    if (!h.count)
      continue;
    int bound = server->_probe_fd >= 0 ? ipcsock_name_probe(server->_probe_fd, &h.addr, h.addr_len)
                                       : ipcsock_name_bound(&h.addr, h.addr_len);
    if (bound != 0)
      continue;
    struct sockaddr_un addr = h.addr;
    u32 released = userver_unhold(server, &addr, h.addr_len);
    log_always(MOD_LIBIPCSOCK, "Released %u lock%s of IPC client %c%.107s, whose socket is gone (lock count now %u)",
               released, released == 1 ? "" : "s", ipcsock_name_lead(&addr), addr.sun_path + 1, server->lock);
  }
}

// Serve one received datagram of length payload bytes in the buffer.
static void userver_dispatch(struct userver *server, const struct umsghdr *header, u32 length,
                             const struct userver_peer *peer, int fd) {
  void *buffer = array_get(&server->buffer, 0);
  if (header->type != UMSG_TYPE_JOIN && fd >= 0)
    close(fd);

  switch (header->type) {
  case UMSG_TYPE_REQUEST: {
    if (!(header->flags & UMSG_REQ)) {
      if (peer->privileged && server->ops.event)
        server->ops.event(server->user, buffer, length);
      return;
    }
    if (!server->ops.request) {
      userver_reply(server, peer, header->type, UMSG_NAK, header->seq, nullptr, 0);
      return;
    }
    // The handler asks for more room, without acting, as long as the reply
    // does not fit.
    for (;;) {
      u32 capacity = array_length(&server->buffer);
      u32 reply = server->ops.request(server->user, array_get(&server->buffer, 0), length, capacity, peer->privileged);
      if (reply <= capacity) {
        userver_reply(server, peer, header->type, UMSG_ACK, header->seq, array_get(&server->buffer, 0), reply);
        return;
      }
      if (array_reserve(&server->buffer, reply) < 0) {
        userver_reply(server, peer, header->type, UMSG_NAK, header->seq, nullptr, 0);
        return;
      }
    }
  }
  case UMSG_TYPE_JOIN:
    if (userver_join(server, peer, buffer, length, fd) < 0) {
      int error = errno;
      userver_log_limited(peer->privileged ? nullptr : &server->_log_join, MOD_LIBIPCSOCK,
                          "IPC client %c%.107s failed to join multicast group: %s", ipcsock_name_lead(&peer->addr),
                          peer->addr.sun_path + 1, strerror(error));
      userver_reply(server, peer, header->type, UMSG_NAK, header->seq, nullptr, 0);
    } else {
      log_msg(1, MOD_LIBIPCSOCK, "IPC client %c%.107s joined multicast group", ipcsock_name_lead(&peer->addr),
              peer->addr.sun_path + 1);
      userver_reply(server, peer, header->type, UMSG_ACK, header->seq, nullptr, 0);
    }
    return;
  case UMSG_TYPE_LEAVE:
    userver_leave(server, peer, buffer, length);
    userver_reply(server, peer, header->type, UMSG_ACK, header->seq, nullptr, 0);
    return;
  case UMSG_TYPE_LOCK: {
    bool ok = peer->privileged;
    if (ok && length == 1 && *static_cast<const u8 *>(buffer) == UMSG_LOCK_HELD)
      ok = userver_hold(server, peer);
    else if (ok)
      server->lock++;
    userver_reply(server, peer, header->type, ok ? UMSG_ACK : UMSG_NAK, header->seq, nullptr, 0);
    return;
  }
  case UMSG_TYPE_UNLOCK:
    if (peer->privileged && length == 1 && *static_cast<const u8 *>(buffer) == UMSG_LOCK_HELD) {
      userver_unhold(server, &peer->addr, peer->addr_len);
    } else if (peer->privileged && server->lock) {
      server->lock--;
      userver_holders_fit(server);
    }
    userver_reply(server, peer, header->type, peer->privileged ? UMSG_ACK : UMSG_NAK, header->seq, nullptr, 0);
    return;
  case UMSG_TYPE_SYNC: {
    bool ok = server->lock == 0 && (!server->ops.sync || server->ops.sync(server->user) >= 0);
    userver_reply(server, peer, header->type, ok ? UMSG_ACK : UMSG_NAK, header->seq, nullptr, 0);
    return;
  }
  case UMSG_TYPE_GET_LOG:
    userver_reply(server, peer, header->type, UMSG_ACK, header->seq, &log_config, sizeof log_config);
    return;
  case UMSG_TYPE_SET_LOG: {
    bool ok = peer->privileged && length == sizeof log_config;
    if (ok)
      memcpy(&log_config, buffer, sizeof log_config);
    userver_reply(server, peer, header->type, ok ? UMSG_ACK : UMSG_NAK, header->seq, nullptr, 0);
    return;
  }
  default:
    userver_log_limited(peer->privileged ? nullptr : &server->_log_type, MOD_LIBIPCSOCK,
                        "Bad UNIX socket IPC message type %u", header->type);
    return;
  }
}

static void userver_prune_member(struct userver_member *member, const char *why) {
  log_msg(1, MOD_LIBIPCSOCK, "IPC client %c%.107s %s", ipcsock_name_lead(&member->peer), member->peer.sun_path + 1,
          why);
  userver_member_free(member);
}

// The process clock, refreshed, in microseconds.
static u64 userver_now_us() {
  clock_update();
  return static_cast<u64>(clock_us());
}

// Drop the members whose descriptor no longer leads to their client, then
// look up members' names, dropping those whose client socket is gone. Each
// name costs the kernel one lookup of that name, whatever other sockets
// there are; a pass looks names up for at most USERVER_PRUNE_BUDGET_US (at
// least one), from the front of the member list, moving each member it
// looked at to the back, so that the next pass goes on where this one
// stopped. A name that cannot be looked up keeps its member.
static void userver_prune(struct userver *server) {
  size_t count = 0;
  list_foreach_safe(pos, tmp, &server->members) {
    struct userver_member *member = member_of_link(pos);
    if (member->_stale == USERVER_MEMBER_GONE)
      userver_prune_member(member, "pruned from multicast group: its descriptor's peer is gone");
    else if (member->_stale)
      userver_prune_member(member, "dropped from multicast group: its descriptor leads elsewhere");
    else
      count++;
  }
  u64 start = userver_now_us();
  for (size_t i = 0; i < count; i++) {
    struct userver_member *member = member_of_link(list_head(&server->members));
    list_remove(&member->link);
    list_insert_tail(&server->members, &member->link);
    // Another user's path is never looked up: such a member (none is
    // admitted) is judged by its descriptor alone.
    if (userver_is_path(&member->peer, member->peer_len) && !userver_may_resolve(member->uid))
      continue;
    int bound = server->_probe_fd >= 0 ? ipcsock_name_probe(server->_probe_fd, &member->peer, member->peer_len)
                                       : ipcsock_name_bound(&member->peer, member->peer_len);
    if (bound == 0)
      userver_prune_member(member, "pruned from multicast group");
    else if (bound < 0)
      log_msg(2, MOD_LIBIPCSOCK, "Failed to look up IPC client %c%.107s: %s", ipcsock_name_lead(&member->peer),
              member->peer.sun_path + 1, strerror(errno));
    if (userver_now_us() - start >= USERVER_PRUNE_BUDGET_US)
      break;
  }
}

// A pruning pass, and the line about dropped replies, once an interval has
// passed since the last pass ended.
static void userver_prune_due(struct userver *server) {
  if (clock_ms() - server->last_prune <= USERVER_PRUNE_MS)
    return;
  userver_prune(server);
  // The next pass is a whole interval after this one ends.
  clock_update();
  server->last_prune = clock_ms();
  if (server->dropped != server->_dropped_logged) {
    log_always(MOD_LIBIPCSOCK, "%u IPC replies dropped for unprivileged clients that did not read (%u in all)",
               server->dropped - server->_dropped_logged, server->dropped);
    server->_dropped_logged = server->dropped;
  }
}

// With a scheduler, pruning also runs while no datagram arrives, so that a
// vanished member's descriptor and subscriptions go all the same.
static void userver_prune_cb(struct timer *timer) {
  struct userver *server = container_of(timer, struct userver, _prune);
  clock_update();
  userver_prune_due(server);
  u32 since = clock_ms() - server->last_prune;
  sched_add_timer(server->_sched, &server->_prune, since > USERVER_PRUNE_MS ? 1 : USERVER_PRUNE_MS + 1 - since,
                  userver_prune_cb);
}

ssize_t userver_process(struct userver *server) {
  ssize_t n;
  // What waits for room goes before any new reply.
  userver_outbox_flush(server);
  do {
    if (array_length(&server->buffer) < UMSG_PAYLOAD_MAX && array_reserve(&server->buffer, UMSG_PAYLOAD_MAX) < 0) {
      log_nomem(MOD_LIBIPCSOCK);
      return -1;
    }
    struct umsghdr header;
    struct userver_peer peer;
    memset(&peer, 0, sizeof peer);
    // Without credentials a peer is never privileged.
    struct ucred cred = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    int fd = -1;
    for (;;) {
      // Locked: wait without limit, letting the recorded signals in. A
      // signal may unlock; the receive is then repeated without waiting.
      // While replies wait for room, the wait is cut into short steps
      // between which they are sent; while clients hold bound locks, into
      // steps between which their names are looked up.
      if (server->lock)
        userver_holders_check(server);
      u32 timeout = server->lock ? IPCSOCK_WAIT_FOREVER : 0;
      bool outbox = userver_has_outbox(server);
      if (timeout && (outbox || userver_holding(server))) {
        struct pollfd pfd = {server->fd, POLLIN, 0};
        long step_ms = outbox ? USERVER_RETRY_MS : USERVER_HOLDER_CHECK_MS;
        struct timespec step = {step_ms / 1000, step_ms % 1000 * 1000000};
        int ready = ppoll(&pfd, 1, &step, &server->sigmask);
        bool interrupted = ready < 0 && errno == EINTR;
        userver_outbox_flush(server);
        if (ready == 0 || interrupted)
          continue;
        timeout = 0;
      }
      n = ipcsock_recv(server->fd, &header, array_get(&server->buffer, 0), UMSG_PAYLOAD_MAX, timeout,
                       &server->sigmask, &peer.addr, &peer.addr_len, &cred, &fd);
      if (timeout)
        clock_update();
      if (n >= 0 || errno != EINTR)
        break;
    }
    if (n >= 0 && cred.pid == getpid()) {
      // The server's own notifications, sent on a member's descriptor that
      // its client connected to this socket: never a client's request.
      if (fd >= 0)
        close(fd);
      log_msg(2, MOD_LIBIPCSOCK, "Dropping IPC datagram sent by this process");
    } else if (n >= 0 && userver_is_path(&peer.addr, peer.addr_len) && !userver_may_resolve(cred.uid)) {
      // Replying would make the kernel resolve a path that another user
      // chose, on whatever file system it lies, from this loop.
      if (fd >= 0)
        close(fd);
      userver_log_limited(&server->_log_path, MOD_LIBIPCSOCK,
                          "IPC client %.107s of user %u refused: only root and user %u may use a path name, "
                          "others must bind an abstract name",
                          peer.addr.sun_path, static_cast<unsigned>(cred.uid), static_cast<unsigned>(getuid()));
    } else if (n >= 0) {
      peer.uid = cred.uid;
      peer.gid = cred.gid;
      peer.privileged = cred.uid == getuid() || cred.gid == getgid();
      userver_dispatch(server, &header, static_cast<u32>(n) - sizeof header, &peer, fd);
    } else if (errno != EAGAIN) {
      // Who sent a datagram that cannot be read is not known: these lines
      // are bounded for everyone.
      int error = errno;
      userver_log_limited(&server->_log_unreadable, MOD_LIBIPCSOCK, "Failed to read from UNIX socket: %s",
                          strerror(error));
      errno = error;
    }
  } while (server->lock != 0);

  userver_holders_fit(server);
  userver_prune_due(server);
  return n;
}

// A notification datagram to a member that failed: a closed peer makes the
// member go at the next pruning.
static void userver_notify_failed(struct userver_member *member) {
  if (errno == ECONNREFUSED || errno == ENOTCONN)
    member->_stale = USERVER_MEMBER_GONE;
}

ssize_t userver_notify(struct userver *server, struct list *handle, const void *data, u32 length) {
  struct userver_member *member = container_of(handle, struct userver_member, handle);
  // An unprivileged client may connect its end elsewhere after the join;
  // such a member gets nothing more and goes at the next pruning.
  if (member->_stale || (member->unprivileged && !userver_fd_peer_unnamed(member->fd))) {
    if (!member->_stale)
      member->_stale = USERVER_MEMBER_ELSEWHERE;
    errno = EPIPE;
    return -1;
  }
  // The client keeps its end and may connect it elsewhere between the check
  // above and a send: the datagrams carry the client's own user and group,
  // so that wherever they go they are worth no more than the client's own.
  struct ucred as_member = {getpid(), member->uid, member->_gid};
  const struct ucred *cred = server->_send_as_member ? &as_member : nullptr;
  // The previous message lost its tail: end it with a NAK, which the client
  // discards together with the pieces it holds, so that they are not joined
  // with this message.
  if (member->_broken) {
    if (ipcsock_send(member->fd, UMSG_TYPE_REQUEST, UMSG_NAK, 0, nullptr, 0, nullptr, 0, cred, -1, MSG_DONTWAIT) < 0) {
      userver_notify_failed(member);
      return -1;
    }
    member->_broken = 0;
  }
  u32 offset = 0;
  ssize_t sent = userver_send_from(member->fd, nullptr, 0, cred, UMSG_TYPE_REQUEST, 0, 0, data, length, &offset);
  if (sent < 0) {
    if (offset)
      member->_broken = 1;
    userver_notify_failed(member);
  }
  return sent;
}

int ipcsock_is_bound(const struct userver_member *member) {
  return ipcsock_name_bound(&member->peer, member->peer_len);
}

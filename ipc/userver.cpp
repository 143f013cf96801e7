#include "ipc/userver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"

// How long a reply, all its datagrams together, may wait for room at a
// client that does not read; the reply is dropped after that, so that no
// client can hold up the daemon.
constexpr u32 USERVER_SEND_TIMEOUT_MS = 1000;
// After a dropped reply, the user's replies are sent without waiting for
// this long (renewed by every further drop, ended by a reply that goes out).
constexpr u32 USERVER_STALL_MS = 10000;
// Vanished members are looked for at most this often.
constexpr u32 USERVER_PRUNE_MS = 1000;

static inline struct userver_member *member_of_link(struct list *link) {
  return container_of(link, struct userver_member, link);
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
  server->last_prune = clock_ms();
  list_init(&server->members);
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
  if (setsockopt(server->fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to set SO_SNDTIMEO: %s", strerror(error));
    goto fail;
  }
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
  if (server->fd >= 0)
    close(server->fd);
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

// Send a reply of several datagrams within one time budget; each datagram
// waits only for what is left of it. -1 with EAGAIN when it ran out.
static ssize_t userver_send_bounded(struct userver *server, const struct userver_peer *peer, u8 type, u8 flags,
                                    u16 seq, const void *data, u32 length) {
  if (length <= UMSG_PAYLOAD_MAX)
    return ipcsock_send(server->fd, type, flags, seq, data, length, &peer->addr, peer->addr_len, nullptr, -1);
  clock_update();
  u32 start = clock_ms();
  const char *bytes = static_cast<const char *>(data);
  ssize_t result = 0;
  for (u32 offset = 0; offset < length && result >= 0; offset += UMSG_PAYLOAD_MAX) {
    u32 piece = length - offset < UMSG_PAYLOAD_MAX ? length - offset : UMSG_PAYLOAD_MAX;
    if (offset) {
      clock_update();
      u32 spent = clock_ms() - start;
      if (spent >= USERVER_SEND_TIMEOUT_MS) {
        errno = EAGAIN;
        result = -1;
        break;
      }
      u32 left = USERVER_SEND_TIMEOUT_MS - spent;
      struct timeval tv = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
      setsockopt(server->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    u8 more = offset + piece < length ? UMSG_MORE : 0;
    if (ipcsock_send(server->fd, type, flags | more, seq, bytes + offset, piece, &peer->addr, peer->addr_len, nullptr,
                     -1) < 0)
      result = -1;
    else
      result++;
  }
  int error = errno;
  struct timeval tv = {USERVER_SEND_TIMEOUT_MS / 1000, USERVER_SEND_TIMEOUT_MS % 1000 * 1000};
  setsockopt(server->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  errno = error;
  return result;
}

// Reply to the sender. A reply that cannot go out within the time budget is
// dropped; the next replies to the same address then go out only when there
// is room at once.
static void userver_reply(struct userver *server, const struct userver_peer *peer, u8 type, u8 flags, u16 seq,
                          const void *data, u32 length) {
  u32 now = clock_ms();
  struct userver_stall *stall = userver_stall_find(server, peer, now);
  ssize_t sent = stall ? ipcsock_send(server->fd, type, flags, seq, data, length, &peer->addr, peer->addr_len, nullptr,
                                      -1, MSG_DONTWAIT)
                       : userver_send_bounded(server, peer, type, flags, seq, data, length);
  if (sent >= 0) {
    if (stall)
      stall->since = 0;
    return;
  }
  int error = errno;
  if (error == EAGAIN) {
    clock_update();
    userver_stall_mark(server, peer, clock_ms());
  }
  // Only the drop that waited is always logged, so that a client that keeps
  // asking cannot flood the log either.
  if (stall)
    log_msg(2, MOD_LIBIPCSOCK, "Dropping IPC reply to %c%.107s: %s", ipcsock_name_lead(&peer->addr),
            peer->addr.sun_path + 1, strerror(error));
  else
    log_always(MOD_LIBIPCSOCK, "Dropping IPC reply to %c%.107s: %s", ipcsock_name_lead(&peer->addr),
               peer->addr.sun_path + 1, strerror(error));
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

// True when a descriptor is a socket connected to the server's own socket:
// notifications sent on it would come back to the server as datagrams.
static bool userver_fd_reaches_self(const struct userver *server, int fd) {
  struct sockaddr_un peer, self;
  socklen_t peer_len = sizeof peer, self_len = sizeof self;
  memset(&peer, 0, sizeof peer);
  memset(&self, 0, sizeof self);
  if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) < 0 || peer.sun_family != AF_UNIX)
    return false;
  if (getsockname(server->fd, reinterpret_cast<struct sockaddr *>(&self), &self_len) < 0)
    return false;
  return userver_same_name(&peer, peer_len, &self, self_len);
}

// A join: 0 when the member was filed; -1 with errno when refused, the
// passed descriptor then closed.
static int userver_join(struct userver *server, const struct userver_peer *peer, const void *filter, u32 length,
                        int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (userver_fd_reaches_self(server, fd)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  userver_leave(server, peer, filter, length);
  auto *member = static_cast<struct userver_member *>(calloc(1, sizeof(struct userver_member) + length));
  if (!member) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  member->peer = peer->addr;
  member->peer_len = peer->addr_len;
  member->fd = fd;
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
      log_always(MOD_LIBIPCSOCK, "IPC client %c%.107s failed to join multicast group: %s",
                 ipcsock_name_lead(&peer->addr), peer->addr.sun_path + 1, strerror(errno));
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
  case UMSG_TYPE_LOCK:
    if (peer->privileged)
      server->lock++;
    userver_reply(server, peer, header->type, peer->privileged ? UMSG_ACK : UMSG_NAK, header->seq, nullptr, 0);
    return;
  case UMSG_TYPE_UNLOCK:
    if (peer->privileged && server->lock)
      server->lock--;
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
    log_always(MOD_LIBIPCSOCK, "Bad UNIX socket IPC message type %u", header->type);
    return;
  }
}

// Drop the members whose client socket is gone. When the socket table
// cannot be read (out of descriptors, say) nothing is known of any member,
// and all of them stay.
static void userver_prune(struct userver *server) {
  list_foreach_safe(pos, tmp, &server->members) {
    struct userver_member *member = member_of_link(pos);
    int bound = ipcsock_is_bound(member);
    if (bound < 0) {
      log_msg(1, MOD_LIBIPCSOCK, "Failed to read /proc/net/unix: %s", strerror(errno));
      return;
    }
    if (bound)
      continue;
    log_msg(1, MOD_LIBIPCSOCK, "IPC client %c%.107s pruned from multicast group", ipcsock_name_lead(&member->peer),
            member->peer.sun_path + 1);
    userver_member_free(member);
  }
}

ssize_t userver_process(struct userver *server) {
  ssize_t n;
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
      u32 timeout = server->lock ? IPCSOCK_WAIT_FOREVER : 0;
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
    } else if (n >= 0) {
      peer.privileged = cred.uid == getuid() || cred.gid == getgid();
      userver_dispatch(server, &header, static_cast<u32>(n) - sizeof header, &peer, fd);
    } else if (errno != EAGAIN) {
      log_always(MOD_LIBIPCSOCK, "Failed to read from UNIX socket: %s", strerror(errno));
    }
  } while (server->lock != 0);

  u32 now = clock_ms();
  if (now - server->last_prune > USERVER_PRUNE_MS) {
    userver_prune(server);
    server->last_prune = now;
  }
  return n;
}

ssize_t userver_notify(struct userver *, struct list *handle, const void *data, u32 length) {
  struct userver_member *member = container_of(handle, struct userver_member, handle);
  // The previous message lost its tail: end it with a NAK, which the client
  // discards together with the pieces it holds, so that they are not joined
  // with this message.
  if (member->_broken) {
    if (ipcsock_send(member->fd, UMSG_TYPE_REQUEST, UMSG_NAK, 0, nullptr, 0, nullptr, 0, nullptr, -1, MSG_DONTWAIT) < 0)
      return -1;
    member->_broken = 0;
  }
  // One datagram at a time, so that a message cut short is known.
  const char *bytes = static_cast<const char *>(data);
  u32 offset = 0;
  ssize_t sent = 0;
  do {
    u32 piece = length - offset < UMSG_PAYLOAD_MAX ? length - offset : UMSG_PAYLOAD_MAX;
    u8 flags = offset + piece < length ? UMSG_MORE : 0;
    if (ipcsock_send(member->fd, UMSG_TYPE_REQUEST, flags, 0, bytes + offset, piece, nullptr, 0, nullptr, -1,
                     MSG_DONTWAIT) < 0) {
      if (offset)
        member->_broken = 1;
      return -1;
    }
    offset += piece;
    sent++;
  } while (offset < length);
  return sent;
}

int ipcsock_is_bound(const struct userver_member *member) {
  return ipcsock_name_bound(&member->peer, member->peer_len);
}

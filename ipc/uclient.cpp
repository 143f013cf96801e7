#include "ipc/uclient.h"

#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"

// How long a request waits for its reply.
constexpr time_t UCLIENT_RECV_TIMEOUT_SEC = 10;
// The server writes the fragments of a notification back to back; a reader
// that finds the rest not yet queued waits this long for it.
constexpr int UCLIENT_FRAGMENT_WAIT_MS = 100;

static inline struct umsghdr uclient_header(const struct uclient *client) {
  struct umsghdr header;
  memcpy(&header, array_get(&client->buffer, 0), sizeof header);
  return header;
}

struct uclient *uclient_create(const char *path) {
  if (strlen(path) >= sizeof(sockaddr_un::sun_path)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "UNIX socket path %s too long", path);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  auto *client = static_cast<struct uclient *>(calloc(1, sizeof(struct uclient)));
  if (!client) {
    log_nomem(MOD_LIBIPCSOCK);
    errno = ENOMEM;
    return nullptr;
  }
  client->fd = client->notify_fd = client->notify_peer_fd = client->_more_fd = -1;
  client->cred.pid = getpid();
  client->cred.uid = geteuid();
  client->cred.gid = getegid();
  list_init(&client->link);
  array_init(&client->buffer, 1);

  int error;
  int pair[2];
  struct timeval timeout = {UCLIENT_RECV_TIMEOUT_SEC, 0};
  struct sockaddr_un addr;
  int n;
  if (sigprocmask(SIG_BLOCK, nullptr, &client->sigmask) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to get signal mask: %s", strerror(error));
    goto fail;
  }
  client->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (client->fd < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to create UNIX socket: %s", strerror(error));
    goto fail;
  }
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to create unnamed socket pair: %s", strerror(error));
    goto fail;
  }
  client->notify_fd = pair[0];
  client->notify_peer_fd = pair[1];
  if (setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to set SO_RCVTIMEO: %s", strerror(error));
    goto fail;
  }

  // An abstract name of the daemon's path, this object and the process ID,
  // bound with the whole address structure.
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  n = snprintf(addr.sun_path, sizeof addr.sun_path, "%c%s-%p.%u", '\0', path, static_cast<void *>(client),
               static_cast<unsigned>(client->cred.pid));
  if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
    error = ENAMETOOLONG;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to bind UNIX socket: %s", strerror(error));
    goto fail;
  }
  if (bind(client->fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to bind UNIX socket: %s", strerror(error));
    goto fail;
  }
  if (usock_connect(client->fd, path, 1000) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBIPCSOCK, "Failed to connect UNIX socket: %s", strerror(error));
    goto fail;
  }
  return client;

fail:
  uclient_delete(client);
  errno = error;
  return nullptr;
}

void uclient_delete(struct uclient *client) {
  if (!client)
    return;
  const int fds[] = {client->fd, client->notify_fd, client->notify_peer_fd};
  for (int fd : fds)
    if (fd >= 0)
      close(fd);
  array_purge(&client->buffer);
  free(client);
}

int usock_connect(int fd, const char *path, u32 timeout_ms) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, strnlen(path, sizeof addr.sun_path));
  u32 start = clock_ms();
  for (;;) {
    int result = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    clock_update();
    if (result == 0)
      return 0;
    if (errno != ECONNREFUSED && errno != EAGAIN)
      return -1;
    int error = errno;
    if (clock_ms() - start + 10 >= timeout_ms) {
      errno = error;
      return -1;
    }
    struct timespec pause = {0, 10 * 1000000};
    if (nanosleep(&pause, nullptr) < 0)
      return -1;
  }
}

// Seconds that a receive on the connected socket may wait: its receive
// time-out rounded up, or without limit when it has none.
static u32 uclient_wait(const struct uclient *client) {
  struct timeval tv;
  socklen_t len = sizeof tv;
  if (getsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) < 0 || (tv.tv_sec == 0 && tv.tv_usec == 0))
    return IPCSOCK_WAIT_FOREVER;
  return static_cast<u32>(tv.tv_sec) + (tv.tv_usec ? 1 : 0);
}

// A handler of the program runs for the signal: it is caught, not left to
// its default action or ignored.
static bool uclient_caught(int signo) {
  struct sigaction action;
  if (sigaction(signo, nullptr, &action) < 0)
    return false;
  if (action.sa_flags & SA_SIGINFO)
    return true;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Take the pending signals that the mask at creation lets in: true when a
// handler ran for one of them. The fragments of a long message are always
// ready, so no wait between them blocks and takes such a signal itself. A
// signal that is ignored (a terminal resize, a child's end) is taken and
// thrown away without ending anything.
static bool uclient_take_signal(const struct uclient *client) {
  sigset_t pending;
  if (sigpending(&pending) < 0)
    return false;
  bool admitted = false, caught = false;
  for (int signo = 1; signo < NSIG; signo++) {
    if (sigismember(&pending, signo) != 1 || sigismember(&client->sigmask, signo) != 0)
      continue;
    admitted = true;
    caught = caught || uclient_caught(signo);
  }
  if (!admitted)
    return false;
  sigset_t current;
  sigprocmask(SIG_SETMASK, &client->sigmask, &current);
  sigprocmask(SIG_SETMASK, &current, nullptr);
  return caught;
}

// Give up the message that has grown beyond the bound: its memory goes, its
// header stays for the fragments still to come.
static int uclient_start_discard(struct uclient *client) {
  struct umsghdr header = uclient_header(client);
  log_always(MOD_LIBIPCSOCK, "Dropping IPC message of more than %u bytes on UNIX socket", UCLIENT_MESSAGE_MAX);
  array_purge(&client->buffer);
  if (array_reserve(&client->buffer, sizeof header + UMSG_PAYLOAD_MAX) < 0)
    return -1;
  memcpy(array_get(&client->buffer, 0), &header, sizeof header);
  client->buffer.length = sizeof header;
  client->_discarding = true;
  return 0;
}

ssize_t uclient_recv(struct uclient *client, int fd) {
  u32 old = array_length(&client->buffer);
  // Only a fragmented message from the same descriptor is continued; a reply
  // never joins the pieces of a notification, nor the reverse.
  bool more = client->_more_fd == fd && old >= sizeof(struct umsghdr) && (uclient_header(client).flags & UMSG_MORE);
  if (more && uclient_take_signal(client)) {
    errno = EINTR;
    return -1;
  }
  // The fragments of a message being thrown away all land after its header.
  const bool discarding = more && client->_discarding;
  u32 base = more && !discarding ? old : sizeof(struct umsghdr);
  if (array_reserve(&client->buffer, base + UMSG_PAYLOAD_MAX) < 0) {
    errno = ENOMEM;
    return -1;
  }
  u32 timeout = fd == client->fd ? uclient_wait(client) : 0;
  struct umsghdr header;
  // A signal whose handler runs during the wait ends it with EINTR: the
  // handler's program decides what the signal means (a stop, above all),
  // and a wait begun afresh would hold it up for the whole time-out again.
  // Signals without a handler do not end the wait.
  ssize_t n = ipcsock_recv(fd, &header, static_cast<char *>(array_get(&client->buffer, 0)) + base,
                           UMSG_PAYLOAD_MAX, timeout, &client->sigmask, nullptr, nullptr, nullptr, nullptr);
  if (n < 0) {
    client->buffer.length = more ? old : (old < sizeof header ? old : sizeof header);
    return -1;
  }
  memcpy(array_get(&client->buffer, 0), &header, sizeof header);
  client->buffer.length = base + static_cast<u32>(n) - sizeof header;
  client->_more_fd = (header.flags & UMSG_MORE) ? fd : -1;
  client->_discarding = discarding;
  if (!discarding && array_length(&client->buffer) <= UCLIENT_MESSAGE_MAX)
    return n;
  if (!discarding && uclient_start_discard(client) < 0) {
    client->_more_fd = -1;
    client->_discarding = false;
    client->buffer.length = 0;
    client->dropped++;
    errno = ENOMEM;
    return -1;
  }
  client->buffer.length = sizeof header;
  if (header.flags & UMSG_MORE)
    return n;
  client->_discarding = false;
  client->dropped++;
  errno = EMSGSIZE;
  return -1;
}

int uclient_transact(struct uclient *client, const void *data, u32 length, u8 type, int fd) {
  if (length > UMSG_PAYLOAD_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  // A reply given up part way (a signal ended its wait) is not continued
  // by this one's; fragments of it that come late are skipped by their
  // sequence number.
  if (client->_more_fd == client->fd) {
    client->_more_fd = -1;
    client->_discarding = false;
    client->buffer.length = 0;
  }
  u16 seq = ++client->seq;
  if (ipcsock_send(client->fd, type, UMSG_REQ, seq, data, length, nullptr, 0, &client->cred, fd) < 0)
    return -1;
  for (;;) {
    do {
      if (uclient_recv(client, client->fd) < 0) {
        // A signal taken between fragments is the caller's to act on.
        int error = errno;
        if (error != EINTR)
          log_always(MOD_LIBIPCSOCK, "Failed to read on UNIX socket: %s", strerror(error));
        errno = error;
        return -1;
      }
    } while (uclient_header(client).flags & UMSG_MORE);
    struct umsghdr header = uclient_header(client);
    if (!(header.flags & (UMSG_ACK | UMSG_NAK))) {
      if (header.type == UMSG_TYPE_REQUEST)
        log_always(MOD_LIBIPCSOCK, "Discarding unexpected IPC event on UNIX socket");
      else
        log_always(MOD_LIBIPCSOCK, "Discarding unknown IPC message on UNIX socket");
      continue;
    }
    if (header.seq == seq) {
      if (header.flags & UMSG_NAK) {
        errno = EPERM;
        return -1;
      }
      assert(array_length(&client->buffer) >= sizeof(struct umsghdr));
      return 0;
    }
    // A reply that lies far ahead of this request cannot be one of ours; a
    // reply behind it answers an earlier request that timed out.
    if (static_cast<int>(header.seq) - static_cast<int>(seq) > 32766) {
      errno = EBADMSG;
      return -1;
    }
  }
}

int uclient_join(struct uclient *client, const void *filter, u32 length) {
  return uclient_transact(client, filter, length, UMSG_TYPE_JOIN, client->notify_peer_fd);
}

int uclient_leave(struct uclient *client, const void *filter, u32 length) {
  return uclient_transact(client, filter, length, UMSG_TYPE_LEAVE, -1);
}

static int uclient_lock_with(struct uclient *client, const void *data, u32 length) {
  if (uclient_transact(client, data, length, UMSG_TYPE_LOCK, -1) == 0)
    return 0;
  if (errno != EAGAIN)
    return -1;
  // The server may still take the lock; release it in advance.
  u16 seq = ++client->seq;
  ipcsock_send(client->fd, UMSG_TYPE_UNLOCK, UMSG_REQ, seq, data, length, nullptr, 0, &client->cred, -1);
  errno = EAGAIN;
  return -1;
}

int uclient_lock(struct uclient *client) { return uclient_lock_with(client, nullptr, 0); }

int uclient_unlock(struct uclient *client) { return uclient_transact(client, nullptr, 0, UMSG_TYPE_UNLOCK, -1); }

int uclient_lock_held(struct uclient *client) { return uclient_lock_with(client, &UMSG_LOCK_HELD, 1); }

int uclient_unlock_held(struct uclient *client) {
  return uclient_transact(client, &UMSG_LOCK_HELD, 1, UMSG_TYPE_UNLOCK, -1);
}

void uclient_unlock_held_now(const struct uclient *client) {
  // A sequence number no transaction waits for; the reply is never read.
  u16 seq = static_cast<u16>(client->seq + 0x4000);
  int error = errno;
  (void)ipcsock_send(client->fd, UMSG_TYPE_UNLOCK, UMSG_REQ, seq, &UMSG_LOCK_HELD, 1, nullptr, 0, &client->cred, -1,
                     MSG_DONTWAIT);
  errno = error;
}

bool uclient_sync(struct uclient *client) { return uclient_transact(client, nullptr, 0, UMSG_TYPE_SYNC, -1) == 0; }

int uclient_get_log(struct uclient *client, struct log_config *out) {
  if (uclient_transact(client, nullptr, 0, UMSG_TYPE_GET_LOG, -1) < 0)
    return -1;
  if (array_length(&client->buffer) < sizeof(struct umsghdr) + sizeof *out) {
    errno = EBADMSG;
    return -1;
  }
  memcpy(out, static_cast<char *>(array_get(&client->buffer, 0)) + sizeof(struct umsghdr), sizeof *out);
  return 0;
}

int uclient_set_log(struct uclient *client, const struct log_config *config) {
  return uclient_transact(client, config, sizeof *config, UMSG_TYPE_SET_LOG, -1);
}

ssize_t uclient_request(struct uclient *client, const void *data, u32 length, const void **reply) {
  if (length > UMSG_PAYLOAD_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  if (uclient_transact(client, data, length, UMSG_TYPE_REQUEST, -1) < 0)
    return -1;
  u32 size = array_length(&client->buffer);
  *reply = size > sizeof(struct umsghdr) ? static_cast<char *>(array_get(&client->buffer, 0)) + sizeof(struct umsghdr)
                                         : nullptr;
  return size - sizeof(struct umsghdr);
}

ssize_t uclient_send_event(struct uclient *client, const void *data, u32 length) {
  if (length > UMSG_PAYLOAD_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  return ipcsock_send(client->fd, UMSG_TYPE_REQUEST, 0, 0, data, length, nullptr, 0, &client->cred, -1);
}

ssize_t uclient_recv_event(struct uclient *client, const void **payload) {
  do {
    if (uclient_recv(client, client->notify_fd) < 0) {
      // The rest of a fragmented notification is on its way; a signal
      // caught meanwhile ends the wait with EINTR.
      struct pollfd pfd = {client->notify_fd, POLLIN, 0};
      const struct timespec wait = {0, UCLIENT_FRAGMENT_WAIT_MS * 1000000L};
      if (errno == EAGAIN && client->_more_fd == client->notify_fd && ppoll(&pfd, 1, &wait, &client->sigmask) > 0)
        continue;
      return -1;
    }
  } while (uclient_header(client).flags & UMSG_MORE);
  struct umsghdr header = uclient_header(client);
  if (header.flags & (UMSG_ACK | UMSG_NAK)) {
    log_msg(1, MOD_LIBIPCSOCK, "Discarding unsolicited IPC ACK/NAK on UNIX socket");
    errno = EAGAIN;
    return -1;
  }
  if (header.type != UMSG_TYPE_REQUEST) {
    log_msg(1, MOD_LIBIPCSOCK, "Discarding unknown IPC message on UNIX socket");
    errno = EAGAIN;
    return -1;
  }
  *payload = static_cast<char *>(array_get(&client->buffer, 0)) + sizeof(struct umsghdr);
  return array_length(&client->buffer) - sizeof(struct umsghdr);
}

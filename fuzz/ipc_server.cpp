// IPC framing, server side: datagrams from a real client socket to the
// daemon's own control socket, served by userver_process as the event loop
// serves it, with the daemon's callbacks behind it (requests, events and
// subscriptions). Replies are read back and checked: every datagram framed,
// every acknowledged request answered by a control message that meets its
// size rule.
//
// Input: records of a type byte, a flags byte and a 16-bit big-endian
// length with the payload (at most 5000 bytes, so that oversized datagrams
// occur). Type bits 0-2 are the operation; bit 3 sends a join without a
// descriptor (every other join passes one end of a socket pair); bit 7
// sends the credentials of an unprivileged user (root only; otherwise the
// process's own). The flags byte is the datagram's flags byte. A lock or
// unlock whose payload is the one byte UMSG_LOCK_HELD is bound to the
// client's socket; the model follows the count and the bound part of it.
// Locks are released at the end of the input, so that the server never waits for a
// datagram that does not come.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "daemon/catalogue/ctlmsg.h"
#include "daemon/control/control.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "ipc/ipcsock.h"
#include "ipc/userver.h"
#include "log.h"

namespace {

constexpr int MAX_RECORDS = 24;
// Datagrams sent while the server is locked; with as many unlocks they stay
// below the kernel's default datagram queue length of 10.
constexpr u32 MAX_QUEUED = 4;
constexpr uid_t NOBODY = 65534;

int client_fd = -1;
u16 seq;
std::vector<int> pair_ends;  // the harness's ends of the pairs passed with joins

void open_client() {
  client_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (client_fd < 0)
    pvfuzz::fail("socket: %s", strerror(errno));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "pvfuzz-ipc-%d", getpid());
  if (bind(client_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0)
    pvfuzz::fail("bind: %s", strerror(errno));
  int size = 4 << 20;
  setsockopt(client_fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  setsockopt(client_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

// One datagram to the daemon; false when it could not be sent.
bool send_datagram(u8 type, u8 flags, std::span<const u8> payload, bool privileged, int fd) {
  struct pvnd_control *c = pvfuzz::daemon();
  struct sockaddr_un to = {};
  to.sun_family = AF_UNIX;
  memcpy(to.sun_path, c->server->path, sizeof to.sun_path);
  struct ucred cred = {getpid(), geteuid(), getegid()};
  if (!privileged) {
    cred.uid = NOBODY;
    cred.gid = NOBODY;
  }
  struct umsghdr header = {type, flags, ++seq};
  struct iovec iov[2] = {{&header, sizeof header}, {const_cast<u8 *>(payload.data()), payload.size()}};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof cred) + CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = iov;
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  msg.msg_control = control;
  auto *cm = reinterpret_cast<struct cmsghdr *>(control);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_CREDENTIALS;
  cm->cmsg_len = CMSG_LEN(sizeof cred);
  memcpy(CMSG_DATA(cm), &cred, sizeof cred);
  msg.msg_controllen = CMSG_SPACE(sizeof cred);
  if (fd >= 0) {
    cm = reinterpret_cast<struct cmsghdr *>(control + CMSG_SPACE(sizeof cred));
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    msg.msg_controllen += CMSG_SPACE(sizeof fd);
  }
  return sendmsg(client_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

// Serve everything queued on the daemon's socket; the server is unlocked.
void serve() {
  struct pvnd_control *c = pvfuzz::daemon();
  for (int i = 0; i < 1000; i++)
    if (userver_process(c->server) < 0)
      break;
}

// The reply being gathered; its datagrams may come in several drains.
std::vector<u8> message;

// Read and check the replies.
void drain_replies() {
  static u8 datagram[64 * 1024];
  for (int i = 0; i < 100000; i++) {
    ssize_t n = recv(client_fd, datagram, sizeof datagram, MSG_DONTWAIT);
    if (n < 0)
      break;
    if (n < static_cast<ssize_t>(sizeof(struct umsghdr)) || n > static_cast<ssize_t>(UMSG_DATAGRAM_SIZE))
      pvfuzz::fail("reply datagram of %zd bytes", n);
    struct umsghdr header;
    memcpy(&header, datagram, sizeof header);
    if (!(header.flags & (UMSG_ACK | UMSG_NAK)))
      pvfuzz::fail("reply datagram without ACK or NAK (flags 0x%x)", header.flags);
    message.insert(message.end(), datagram + sizeof header, datagram + n);
    if (header.flags & UMSG_MORE)
      continue;
    if (header.type == UMSG_TYPE_REQUEST && (header.flags & UMSG_ACK)) {
      if (message.size() < PVND_MSG_HEADER_SIZE)
        pvfuzz::fail("control reply of %zu bytes", message.size());
      const auto *msg = reinterpret_cast<const struct portvaned_msg *>(message.data());
      if (portvaned_msg_size(msg, message.size()) > message.size())
        pvfuzz::fail("control reply %s of %zu bytes is shorter than its size rule",
                     pvnd_command_name(msg->code.get()), message.size());
    }
    message.clear();
  }
}

// Serve and read until no reply waits in the server for room: the client's
// socket holds only a few datagrams, so a long reply goes out as it reads.
void serve_and_drain() {
  struct pvnd_control *c = pvfuzz::daemon();
  for (int round = 0; round < 10000; round++) {
    serve();
    drain_replies();
    if (!userver_has_outbox(c->server))
      return;
  }
  pvfuzz::fail("replies still wait in the server after the client read all it was sent");
}

// Notifications that reached the pairs passed with joins are read and dropped.
void drain_pairs() {
  static u8 datagram[64 * 1024];
  for (int fd : pair_ends)
    for (int i = 0; i < 100000 && recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) >= 0; i++) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::daemon();
  open_client();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct pvnd_control *c = pvfuzz::daemon();
  if (client_fd < 0)
    open_client();
  const struct log_config saved_log = log_config;
  const bool may_pretend = geteuid() == 0;
  pvfuzz::Input in(data, size);
  u32 lock = 0;    // the server's lock count as the datagrams sent so far leave it
  u32 held = 0;    // of it, the locks bound to the client's socket
  u32 queued = 0;  // datagrams waiting while it is locked
  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    // While locked nothing is served: leave room in the socket's queue for
    // the unlocks at the end.
    if (lock > 0 && queued >= MAX_QUEUED)
      break;
    u8 type = in.u8v();
    u8 flags = in.u8v();
    std::span<const u8> payload = in.record(5000);
    u8 op = type & 0x07;
    bool privileged = !(type & 0x80) || !may_pretend;
    int fd = -1;
    int pair[2] = {-1, -1};
    if (op == UMSG_TYPE_JOIN && !(type & 0x08) &&
        socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0) {
      fd = pair[1];
      pair_ends.push_back(pair[0]);
    }
    bool sent = send_datagram(op, flags, payload, privileged, fd);
    if (pair[1] >= 0)
      close(pair[1]);
    // Only a datagram that the server takes whole moves the lock.
    // A one-byte UMSG_LOCK_HELD payload binds a lock to the client's socket,
    // and an unlock with it gives back all of those; a plain unlock may take
    // a bound one.
    bool bound = payload.size() == 1 && payload[0] == UMSG_LOCK_HELD;
    if (sent && payload.size() <= UMSG_PAYLOAD_MAX && privileged) {
      if (op == UMSG_TYPE_LOCK) {
        lock++;
        held += bound;
      } else if (op == UMSG_TYPE_UNLOCK && bound) {
        lock -= held;
        held = 0;
      } else if (op == UMSG_TYPE_UNLOCK && lock > 0) {
        lock--;
        held = held > lock ? lock : held;
      }
    }
    if (lock == 0) {
      serve_and_drain();
      queued = 0;
    } else {
      queued++;
    }
  }
  for (; lock > 0; lock--)
    if (!send_datagram(UMSG_TYPE_UNLOCK, UMSG_REQ, {}, true, -1))
      pvfuzz::fail("cannot release the lock: %s", strerror(errno));
  serve_and_drain();
  // An unprivileged reply that the socket's queue cut short stays unended.
  message.clear();
  drain_pairs();
  if (c->server->lock != 0)
    pvfuzz::fail("the server is still locked (%u)", c->server->lock);
  for (const struct userver_holder &h : c->server->_holders)
    if (h.count)
      pvfuzz::fail("%u locks still bound to a client of an unlocked server", h.count);
  for (int fd : pair_ends)
    close(fd);
  pair_ends.clear();
  log_config = saved_log;
  pvfuzz::daemon_reset();
  return 0;
}

// The datagram functions on their own, on socket pairs and named sockets:
// what a receive keeps and closes, its waits, and how a socket name is found
// in the kernel's socket table.

#include "ipc_harness.h"

using namespace ipctest;

namespace {

struct Pair {
  int fd[2];
  Pair() {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd) < 0)
      abort();
  }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
};

ssize_t send_with_fds(int sock, const void *data, size_t length, const std::vector<int> &fds) {
  struct iovec iov = {const_cast<void *>(data), length};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(sock, &msg, 0);
}

// The first passed descriptor is handed out when asked for; every other one,
// and all of a datagram that is refused, are closed.
TEST(IpcSockRecv, PassedDescriptors) {
  Pair pair, passed;
  struct Case {
    const char *what;
    size_t length;
    size_t fds;
    bool want_fd;
    ssize_t result;
    int kept;
  };
  const Case cases[] = {
      {"one kept", 8, 1, true, 8, 1},
      {"first of five kept", 8, 5, true, 8, 1},
      {"none wanted", 8, 3, false, 8, 0},
      {"too short", 3, 2, true, -1, 0},
      {"too long", 4097, 2, true, -1, 0},
      {"empty", 0, 2, true, -1, 0},
  };
  std::vector<u8> data(5000, 0x11);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int before = fd_count(getpid());
    ASSERT_GE(send_with_fds(pair.fd[0], data.data(), c.length, std::vector<int>(c.fds, passed.fd[1])), 0);
    struct umsghdr h;
    std::vector<u8> buf(UMSG_PAYLOAD_MAX);
    int fd = -2;
    ssize_t n = ipcsock_recv(pair.fd[1], &h, buf.data(), UMSG_PAYLOAD_MAX, 0, nullptr, nullptr, nullptr, nullptr,
                             c.want_fd ? &fd : nullptr);
    EXPECT_EQ(n, c.result);
    if (n < 0) {
      EXPECT_EQ(errno, EMSGSIZE);
    }
    EXPECT_EQ(fd_count(getpid()), before + c.kept);
    if (c.kept) {
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      close(fd);
    } else if (c.want_fd && n >= 0) {
      EXPECT_EQ(fd, -1);
    }
  }
}

// Credentials are taken when the datagram has them and left alone otherwise.
TEST(IpcSockRecv, Credentials) {
  Pair pair;
  struct ucred cred = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  struct ucred mine = {getpid(), geteuid(), getegid()};
  struct umsghdr h;
  ASSERT_EQ(ipcsock_send(pair.fd[0], 5, UMSG_REQ, 1, nullptr, 0, nullptr, 0, &mine, -1), 1);
  ASSERT_EQ(ipcsock_recv(pair.fd[1], &h, nullptr, 0, 0, nullptr, nullptr, nullptr, &cred, nullptr), 4);
  EXPECT_EQ(cred.uid, static_cast<uid_t>(-1)) << "credentials without SO_PASSCRED";

  int one = 1;
  ASSERT_EQ(setsockopt(pair.fd[1], SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
  ASSERT_EQ(ipcsock_send(pair.fd[0], 5, UMSG_REQ, 2, nullptr, 0, nullptr, 0, &mine, -1), 1);
  ASSERT_EQ(ipcsock_recv(pair.fd[1], &h, nullptr, 0, 0, nullptr, nullptr, nullptr, &cred, nullptr), 4);
  EXPECT_EQ(cred.pid, getpid());
  EXPECT_EQ(cred.uid, geteuid());
  EXPECT_EQ(cred.gid, getegid());
  EXPECT_EQ(h.type, 5);
  EXPECT_EQ(h.flags, UMSG_REQ);
  EXPECT_EQ(h.seq, 2);
}

void on_alarm(int) {}

// A wait ends with EAGAIN after its time-out, with EINTR on a signal that the
// given mask lets in, and at once when a datagram is there.
TEST(IpcSockRecv, Waits) {
  Pair pair;
  struct umsghdr h;
  u8 buf[16];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ipcsock_recv(pair.fd[1], &h, buf, sizeof buf, 0, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(elapsed_ms(t0), 100);

  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ipcsock_recv(pair.fd[1], &h, buf, sizeof buf, 1, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(elapsed_ms(t0), 900);

  // SIGALRM blocked in the caller, let in by the wait's mask.
  struct sigaction sa = {}, old;
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, &old);
  sigset_t block, saved, open;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigprocmask(SIG_BLOCK, &block, &saved);
  open = saved;
  sigdelset(&open, SIGALRM);
  alarm(1);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ipcsock_recv(pair.fd[1], &h, buf, sizeof buf, IPCSOCK_WAIT_FOREVER, &open, nullptr, nullptr, nullptr,
                         nullptr),
            -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_LT(elapsed_ms(t0), 3000);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  sigaction(SIGALRM, &old, nullptr);

  ASSERT_EQ(ipcsock_send(pair.fd[0], 1, 0, 3, "ab", 2, nullptr, 0, nullptr, -1), 1);
  EXPECT_EQ(ipcsock_recv(pair.fd[1], &h, buf, sizeof buf, 5, nullptr, nullptr, nullptr, nullptr, nullptr), 6);
  EXPECT_EQ(memcmp(buf, "ab", 2), 0);
}

// A send that must not wait fails at once on a full socket and reports it.
TEST(IpcSockSend, WithoutWaiting) {
  Pair pair;
  std::vector<u8> data(UMSG_PAYLOAD_MAX, 1);
  int sent = 0;
  while (ipcsock_send(pair.fd[0], 0, 0, 0, data.data(), UMSG_PAYLOAD_MAX, nullptr, 0, nullptr, -1, MSG_DONTWAIT) == 1)
    ASSERT_LT(++sent, 100000);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(sent, 0);
}

struct Named {
  int fd;
  struct sockaddr_un addr = {};
  socklen_t len;
  Named(const char *name, size_t name_len) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name, name_len);
    len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_len);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) < 0)
      abort();
  }
  void close_it() {
    close(fd);
    fd = -1;
  }
  ~Named() {
    if (fd >= 0)
      close(fd);
  }
};

// Names are found while their socket is open, and no longer once it is
// closed, whatever a name holds (at signs, NUL bytes, the full length).
TEST(IpcSockNameBound, AbstractAndPathNames) {
  TempDir dir;
  std::string base = "pv-ipc-bound-" + std::to_string(getpid());
  std::string plain = std::string(1, '\0') + base + "-plain";
  std::string at = std::string(1, '\0') + base + "@x";
  std::string nul = std::string(1, '\0') + base + std::string(1, '\0') + "y";
  std::string full = std::string(1, '\0') + base;
  full.resize(sizeof(sockaddr_un::sun_path), '\0');
  std::string file = dir.path + "/sock";

  std::vector<std::string> names = {plain, at, nul, full, file + '\0'};
  for (const std::string &name : names) {
    SCOPED_TRACE(name.substr(1));
    Named s(name.data(), name.size());
    EXPECT_EQ(ipcsock_name_bound(&s.addr, s.len), 1);
    // A name that merely begins like a bound one is another name.
    struct sockaddr_un shorter = s.addr;
    socklen_t shorter_len = s.len - 1;
    if (name[0] == '\0') {
      EXPECT_EQ(ipcsock_name_bound(&shorter, shorter_len), 0);
    }
    s.close_it();
    EXPECT_EQ(ipcsock_name_bound(&s.addr, s.len), 0);
  }
  unlink(file.c_str());
}

// Out of descriptors the socket table cannot be read: the answer is "cannot
// tell" (-1), not "gone".
TEST(IpcSockNameBound, UnreadableTableIsNotAnAbsence) {
  Named s("\0pv-ipc-unreadable", 19);
  ASSERT_EQ(ipcsock_name_bound(&s.addr, s.len), 1);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free descriptor
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  int result = ipcsock_name_bound(&s.addr, s.len);
  int error = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EMFILE);
  EXPECT_EQ(ipcsock_name_bound(&s.addr, s.len), 1);
}

}  // namespace

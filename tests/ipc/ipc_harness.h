// Shared pieces of the IPC tests: temporary directories, a server under test
// (a forked child that runs the scheduler with the IPC server and a small
// request handler, or the real daemon binary when PV_IPC_SERVER=daemon), a
// raw datagram peer that speaks the framing by hand, and /proc helpers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipcsock.h"
#include "ipc/uclient.h"
#include "ipc/userver.h"
#include "log.h"
#include "scheduler.h"

namespace ipctest {

// A directory of its own for each test, reachable by other users (the
// unprivileged client must reach the socket), removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/pv-ipc-XXXXXX";
    const char *p = mkdtemp(tmpl);
    if (!p)
      abort();
    path = p;
    chmod(p, 0755);
  }
  ~TempDir() {
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
          unlink((path + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(path.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Open descriptors of a process.
inline int fd_count(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      n++;
  closedir(d);
  return n;
}

// The lowest descriptor number that a process has free.
inline int lowest_free_fd(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0;; fd++) {
    struct stat st;
    if (lstat((dir + std::to_string(fd)).c_str(), &st) < 0)
      return fd;
  }
}

// Poll a condition every 10 ms for at most timeout_ms.
inline bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The bytes of a test reply or notification: a pattern that shows any shift,
// loss or duplication of a fragment.
inline u8 pattern_byte(u8 seed, u32 i) { return static_cast<u8>(seed + i * 7 + (i >> 12)); }
inline std::vector<u8> pattern(u8 seed, u32 n) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; i++)
    v[i] = pattern_byte(seed, i);
  return v;
}

// Requests understood by the test server, by their first byte.
enum : u8 {
  OP_ECHO = 'E',       // reply: the request itself
  OP_SIZED = 'S',      // u32 size, u8 seed: reply of size pattern bytes
  OP_NOTIFY = 'N',     // u32 size, u8 seed: notify every member; reply u32 sent, u32 lost
  OP_PRIVILEGED = 'P', // reply: one byte, the privileged flag
  OP_EVENTS = 'V',     // reply: u32 events received, u32 length of the last
  OP_SYNC_FAIL = 'Y',  // u8: make the sync callback fail (1) or succeed (0)
  OP_MEMBERS = 'C',    // reply: u32 members on the server's subscriber list
  OP_OUTQ = 'Q',       // reply: u32 bytes queued in the server's send buffer, u32 its size
};

inline std::vector<u8> make_op(u8 op, u32 size = 0, u8 seed = 0) {
  std::vector<u8> v(6);
  v[0] = op;
  memcpy(&v[1], &size, 4);
  v[5] = seed;
  return v;
}

// ---------------------------------------------------------------------------
// The test server: what the daemon does with its control socket, with a
// request handler of its own.

struct TestServerState {
  struct list members;  // subscriber handles linked by the join callback
  u32 events;
  u32 last_event;
  int sync_fail;
  struct userver *server;
};

inline TestServerState *g_state;
inline struct sched *g_sched;
inline volatile sig_atomic_t g_stop;

inline u32 ts_request(void *user, void *buffer, u32 length, u32 capacity, int privileged) {
  auto *st = static_cast<TestServerState *>(user);
  auto *b = static_cast<u8 *>(buffer);
  if (length == 0)
    return 0;
  u32 size = 0;
  u8 seed = 0;
  if (length >= 6) {
    memcpy(&size, b + 1, 4);
    seed = b[5];
  }
  switch (b[0]) {
  case OP_ECHO:
    return length;
  case OP_SIZED:
    if (size > capacity)
      return size;
    for (u32 i = 0; i < size; i++)
      b[i] = pattern_byte(seed, i);
    return size;
  case OP_NOTIFY: {
    std::vector<u8> msg = pattern(seed, size);
    u32 counts[2] = {0, 0};
    list_foreach(pos, &st->members) {
      if (userver_notify(st->server, pos, msg.data(), size) >= 0)
        counts[0]++;
      else
        counts[1]++;
    }
    memcpy(b, counts, sizeof counts);
    return sizeof counts;
  }
  case OP_PRIVILEGED:
    b[0] = static_cast<u8>(privileged);
    return 1;
  case OP_EVENTS:
    memcpy(b, &st->events, 4);
    memcpy(b + 4, &st->last_event, 4);
    return 8;
  case OP_SYNC_FAIL:
    st->sync_fail = length > 1 ? b[1] : 0;
    return 0;
  case OP_MEMBERS: {
    u32 n = 0;
    list_foreach(pos, &st->members) n++;
    memcpy(b, &n, 4);
    return 4;
  }
  case OP_OUTQ: {
    int values[2] = {0, 0};
    socklen_t len = sizeof values[1];
    ioctl(st->server->fd, SIOCOUTQ, &values[0]);
    getsockopt(st->server->fd, SOL_SOCKET, SO_SNDBUF, &values[1], &len);
    memcpy(b, values, sizeof values);
    return sizeof values;
  }
  default:
    return 0;
  }
}

inline void ts_event(void *user, const void *, u32 length) {
  auto *st = static_cast<TestServerState *>(user);
  st->events++;
  st->last_event = length;
}

// Accepts 7-byte filters, as the daemon's subscriptions are; refuses others.
inline int ts_join(void *user, struct list *member, const void *, u32 length, int) {
  auto *st = static_cast<TestServerState *>(user);
  if (length != 7) {
    errno = EINVAL;
    return -1;
  }
  list_insert_tail(&st->members, member);
  return 0;
}

inline int ts_sync(void *user) { return static_cast<TestServerState *>(user)->sync_fail ? -1 : 0; }

inline void ts_signal(int) {
  g_stop = 1;
  if (g_state && g_state->server)
    userver_unlock(g_state->server);
  if (g_sched)
    sched_stop(g_sched);
}

struct ServerOptions {
  u32 lock = 0;           // initial lock count
  bool limit_memory = false;  // cap the heap so that a huge reply cannot be given its buffer
  int forward_fd = -1;    // a bound UDP socket whose datagrams the server's loop sends back to their sender
};

// The server's stand-in for the data plane: each datagram goes back where it
// came from, from the same event loop as the control socket, so that any
// time the loop spends elsewhere shows as datagrams lost in the socket's
// receive buffer.
inline void ts_forward(void *, int fd) {
  char buf[2048];
  struct sockaddr_storage from;
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &from_len);
  if (n >= 0)
    (void)sendto(fd, buf, static_cast<size_t>(n), MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), from_len);
}

// Body of the forked server child; never returns.
[[noreturn]] inline void test_server_main(const std::string &base, const std::string &log, ServerOptions opt) {
  // Under the address sanitizer the allocator's own limit does this (see
  // the test's sanitizer options); a data limit would break its shadow map.
#if !defined(__SANITIZE_ADDRESS__)
  if (opt.limit_memory) {
    struct rlimit rl = {512u << 20, 512u << 20};
    setrlimit(RLIMIT_DATA, &rl);
  }
#endif
  log_open(log.c_str(), 1, LOG_MODULES_ALL, 0, log_file);
  struct sigaction sa = {};
  sa.sa_handler = ts_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  static TestServerState st;
  list_init(&st.members);
  g_state = &st;
  g_sched = sched_new();
  static const struct userver_ops ops = {ts_request, ts_event, ts_join, ts_sync};
  st.server = userver_create(base.c_str(), static_cast<u32>(getpid()), opt.lock, &ops, &st);
  if (!g_sched || !st.server)
    _exit(2);
  sched_add_reader(g_sched, userver_getfd(st.server), userver_input_cb, st.server);
  userver_set_sched(st.server, g_sched);
  if (opt.forward_fd >= 0)
    sched_add_reader(g_sched, opt.forward_fd, ts_forward, nullptr);
  userver_process(st.server);
  while (!g_stop)
    if (sched_run(g_sched) < 0 && errno != EINTR)
      break;
  userver_unlink(st.server);
  userver_delete(st.server);
  sched_delete(g_sched);
  log_close();
  _exit(0);
}

inline bool server_is_daemon() {
  const char *kind = getenv("PV_IPC_SERVER");
  return kind && strcmp(kind, "daemon") == 0;
}

// The server under test, in its own directory.
struct ServerProc {
  std::string base;  // base path given to the server
  std::string path;  // the socket: base, a dot and the process ID
  std::string log;   // the server's log output
  pid_t pid = -1;

  // Start and wait until the socket is bound; false on failure.
  bool start(const std::string &dir, ServerOptions opt = {}, const std::string &name = "portvanesock") {
    base = dir + "/" + name;
    log = dir + "/server-" + std::to_string(getpid()) + "-" + std::to_string(counter()++) + ".log";
    fflush(nullptr);
    pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0) {
      // A test that dies takes its server with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (server_is_daemon()) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 2);
        std::string bin = std::string(PV_BINARY_DIR) + "/daemon/portvaned";
        if (opt.lock)
          execl(bin.c_str(), "portvaned", "-S", base.c_str(), "-d", "-C", static_cast<char *>(nullptr));
        else
          execl(bin.c_str(), "portvaned", "-S", base.c_str(), "-d", static_cast<char *>(nullptr));
        _exit(127);
      }
      test_server_main(base, log, opt);
    }
    path = base + "." + std::to_string(pid);
    return wait_until([&] { return file_exists(path); }, 5000);
  }

  // Stop with SIGTERM; the exit status, or -1 when it would not stop.
  int stop() {
    if (pid <= 0)
      return -1;
    kill(pid, SIGTERM);
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string log_text() const { return read_file(log); }
  bool log_has(const std::string &text) const { return log_text().find(text) != std::string::npos; }
  bool wait_log(const std::string &text, int timeout_ms = 2000) const {
    return wait_until([&] { return log_has(text); }, timeout_ms);
  }

  ~ServerProc() { stop(); }

 private:
  static int &counter() {
    static int n;
    return n;
  }
};

// ---------------------------------------------------------------------------
// A peer that builds datagrams by hand, bound to an abstract name of the
// exact length given (not the whole structure), not connected.

struct Datagram {
  struct umsghdr header;
  std::vector<u8> payload;
};

struct RawPeer {
  int fd = -1;
  struct sockaddr_un server = {};

  explicit RawPeer(const std::string &server_path, bool connect_to_server = false) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un me = {};
    me.sun_family = AF_UNIX;
    static int n;
    int len = snprintf(me.sun_path + 1, sizeof me.sun_path - 1, "pv-ipc-raw-%d-%d", getpid(), n++);
    bind(fd, reinterpret_cast<struct sockaddr *>(&me), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len));
    server.sun_family = AF_UNIX;
    snprintf(server.sun_path, sizeof server.sun_path, "%s", server_path.c_str());
    if (connect_to_server)
      connect(fd, reinterpret_cast<struct sockaddr *>(&server), sizeof server);
  }
  ~RawPeer() {
    if (fd >= 0)
      close(fd);
  }
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;

  // One datagram with the given descriptors; the sendmsg result.
  ssize_t send(u8 type, u8 flags, u16 seq, const void *data, size_t length, const std::vector<int> &fds = {}) {
    struct umsghdr h = {type, flags, seq};
    struct iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(data), length}};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    struct msghdr msg = {};
    msg.msg_name = &server;
    msg.msg_namelen = sizeof server;
    msg.msg_iov = iov;
    msg.msg_iovlen = length ? 2 : 1;
    if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &msg, 0);
  }

  // Send raw bytes (possibly shorter than a header).
  ssize_t send_bytes(const void *data, size_t length, const std::vector<int> &fds = {}) {
    struct iovec iov = {const_cast<void *>(data), length};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    struct msghdr msg = {};
    msg.msg_name = &server;
    msg.msg_namelen = sizeof server;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
      msg.msg_control = control.data();
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &msg, 0);
  }

  // One datagram within timeout_ms; false when none came.
  bool recv(Datagram &d, int timeout_ms = 3000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return false;
    std::vector<u8> buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(struct umsghdr)))
      return false;
    memcpy(&d.header, buf.data(), sizeof d.header);
    d.payload.assign(buf.begin() + sizeof d.header, buf.begin() + n);
    return true;
  }

  // Send a header-only request and take its reply.
  bool transact(u8 type, u16 seq, Datagram &reply, const void *data = nullptr, size_t length = 0) {
    if (send(type, UMSG_REQ, seq, data, length) < 0)
      return false;
    return recv(reply);
  }
};

// A client whose request time-out is shortened, so that tests of missing
// replies do not wait the full ten seconds.
inline void set_recv_timeout(struct uclient *client, int seconds) {
  struct timeval tv = {seconds, 0};
  setsockopt(client->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Run body in a child process with the given user and group IDs; its exit
// status (0 when every check in it passed).
inline int run_as(uid_t uid, gid_t gid, const std::function<int()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0)
      _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace ipctest

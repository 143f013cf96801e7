// Shared pieces of the control-socket tests: a run directory per test, the
// portvaned binary started on it with its log in a file, control messages
// built byte by byte, requests through the IPC client, and a child process
// with other credentials.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/uclient.h"

namespace ctltest {

const std::string kDaemon = PV_BINARY_DIR "/daemon/portvaned";

// The unprivileged user and group of the tests.
constexpr uid_t kNobody = 65534;

inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    n++;
  return n;
}

// Poll a condition every 10 ms for at most timeout_ms.
inline bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline bool is_socket(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A run directory of its own that other users can reach (the unprivileged
// client must), removed at the end.
struct RunDir {
  std::string path;
  RunDir() {
    char tmpl[] = "/tmp/pvtest-ctl.XXXXXX";
    if (!mkdtemp(tmpl))
      abort();
    char *r = realpath(tmpl, nullptr);
    path = r;
    free(r);
    chmod(path.c_str(), 0755);
  }
  ~RunDir() {
    std::string cmd = "rm -rf '" + path + "'";
    (void)system(cmd.c_str());
  }
  RunDir(const RunDir &) = delete;
  RunDir &operator=(const RunDir &) = delete;
};

inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A portvaned process on a run directory, standard error in a log file.
struct Daemon {
  std::string dir;
  std::string log;
  std::string socket;  // portvanesock.<pid> in the run directory
  pid_t pid = -1;
  int status = -1;

  // Start with RUNDIR set to dir and wait (bounded) for the socket.
  bool start(const std::string &run_dir, const std::vector<std::string> &args,
             const std::vector<std::string> &extra_env = {}) {
    static int serial;
    dir = run_dir;
    log = dir + "/daemon-" + std::to_string(serial++) + ".log";
    std::vector<std::string> env;
    for (char **e = ::environ; *e; e++) {
      std::string s = *e;
      if (s.rfind("RUNDIR=", 0) != 0 && s.rfind("MEMPOOL_TRACK=", 0) != 0)
        env.push_back(s);
    }
    env.push_back("RUNDIR=" + dir);
    for (const auto &e : extra_env)
      env.push_back(e);
    std::vector<std::string> all = {kDaemon};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    fflush(nullptr);
    pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0) {
      // A test that dies must not leave its daemon running (it would hold
      // the test runner's output open until the time-out).
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent)
        _exit(126);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 2);
      execve(kDaemon.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    socket = dir + "/portvanesock." + std::to_string(pid);
    return wait_until([&] { return is_socket(socket); }, 10000);
  }

  // SIGTERM and the exit status (-1 when it had to be killed).
  int stop(int signo = SIGTERM) {
    if (pid <= 0)
      return status;
    kill(pid, signo);
    int st = 0;
    bool done = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 10000);
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    pid = -1;
    status = done ? exit_code(st) : -1;
    return status;
  }

  std::string log_text() const { return read_file(log); }
  size_t log_count(const std::string &text) const { return count_of(log_text(), text); }
  bool log_has(const std::string &text) const { return log_count(text) > 0; }
  bool wait_log(const std::string &text, int timeout_ms = 3000) const {
    return wait_until([&] { return log_has(text); }, timeout_ms);
  }
  // Wait until the log holds the text at least n times.
  bool wait_count(const std::string &text, size_t n, int timeout_ms = 3000) const {
    return wait_until([&] { return log_count(text) >= n; }, timeout_ms);
  }

  ~Daemon() { stop(); }
};

// ---- Control messages, big-endian ----

struct Msg {
  std::vector<u8> bytes;

  Msg() = default;
  explicit Msg(u32 code, u32 status = 0) { b32(code).b32(status); }
  Msg &b8(u8 v) {
    bytes.push_back(v);
    return *this;
  }
  Msg &b16(u16 v) {
    bytes.push_back(static_cast<u8>(v >> 8));
    bytes.push_back(static_cast<u8>(v));
    return *this;
  }
  Msg &b32(u32 v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<u8>(v >> shift));
    return *this;
  }
  Msg &raw(const void *data, size_t n) {
    const auto *p = static_cast<const u8 *>(data);
    bytes.insert(bytes.end(), p, p + n);
    return *this;
  }
  Msg &text(const std::string &s) { return raw(s.data(), s.size()); }
  Msg &zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
};

inline u32 be32_at(const std::vector<u8> &v, size_t at) {
  return static_cast<u32>(v[at]) << 24 | static_cast<u32>(v[at + 1]) << 16 | static_cast<u32>(v[at + 2]) << 8 |
         v[at + 3];
}
inline u16 be16_at(const std::vector<u8> &v, size_t at) { return static_cast<u16>(v[at] << 8 | v[at + 1]); }

// A subscription filter.
inline std::vector<u8> sub_filter(u16 event, u32 object, u8 port) {
  return Msg().b16(event).b32(object).b8(port).bytes;
}

// A connected IPC client.
struct Client {
  struct uclient *client = nullptr;

  explicit Client(const std::string &socket) { client = uclient_create(socket.c_str()); }
  ~Client() { uclient_delete(client); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  bool ok() const { return client != nullptr; }

  // A control request: true with the reply payload, false on an IPC failure.
  bool request(const std::vector<u8> &payload, std::vector<u8> &reply) {
    const void *data = nullptr;
    ssize_t n = uclient_request(client, payload.data(), static_cast<u32>(payload.size()), &data);
    if (n < 0)
      return false;
    const auto *p = static_cast<const u8 *>(data);
    reply.assign(p, p + n);
    return true;
  }
  // The status of a Status reply; -1 when the reply is not an 8-byte Status.
  long status_of(const std::vector<u8> &payload) {
    std::vector<u8> reply;
    if (!request(payload, reply) || reply.size() != 8 || be32_at(reply, 0) != 0)
      return -1;
    return be32_at(reply, 4);
  }
  bool join(const std::vector<u8> &filter) {
    return uclient_join(client, filter.data(), static_cast<u32>(filter.size())) == 0;
  }
  bool inject(const std::vector<u8> &event) {
    return uclient_send_event(client, event.data(), static_cast<u32>(event.size())) >= 0;
  }
  // One notification within timeout_ms; false when none came.
  bool notification(std::vector<u8> &out, int timeout_ms = 2000) {
    bool got = wait_until(
        [&] {
          const void *payload;
          ssize_t n = uclient_recv_event(client, &payload);
          if (n < 0)
            return false;
          const auto *p = static_cast<const u8 *>(payload);
          out.assign(p, p + n);
          return true;
        },
        timeout_ms);
    return got;
  }
};

// Run body in a child process with the given user and group IDs; its exit
// status (0 when every check in it passed, else the number of the first
// failed check).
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

}  // namespace ctltest

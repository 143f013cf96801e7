// Running the programs under test from the outside: a temporary directory,
// an environment with its own run directory, a child with its standard
// descriptors set, collecting its output to its end, and ending a child
// that is still running. All bounded in time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

// Poll a condition every 10 ms for at most timeout_ms.
inline bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A directory of its own (by its real path), removed with everything in it.
struct TempDir {
  std::string path;
  explicit TempDir(const char *pattern = "/tmp/pvn-XXXXXX") {
    std::string t = pattern;
    if (mkdtemp(t.data())) {
      char *r = realpath(t.c_str(), nullptr);
      path = r ? r : t;
      free(r);
    }
  }
  ~TempDir() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      (void)system(cmd.c_str());
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

// True when /proc/net/unix lists a socket bound at path.
inline bool unix_bound(const std::string &path) {
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line))
    if (line.size() > path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0 &&
        line[line.size() - path.size() - 1] == ' ')
      return true;
  return false;
}

// This process's environment without RUNDIR and VARDIR, then RUNDIR=rundir
// (unless rundir is empty) and the extra entries.
inline std::vector<std::string> environment(const std::string &rundir, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string s = *e;
    if (s.rfind("RUNDIR=", 0) != 0 && s.rfind("VARDIR=", 0) != 0)
      env.push_back(s);
  }
  if (!rundir.empty())
    env.push_back("RUNDIR=" + rundir);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Start program with the given descriptors as its standard input, output
// and error (/dev/null for -1); its process id, or -1. before_exec, when
// given, runs in the child once those are in place.
inline pid_t spawn_with(const std::string &program, const std::vector<std::string> &args,
                        const std::vector<std::string> &env, int in, int out, int err,
                        const std::function<void()> &before_exec = {}) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::string> envs = env;
  std::vector<char *> argv, envp;
  for (auto &a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &e : envs)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The program ends with the test that started it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent)
      _exit(126);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(err >= 0 ? err : null, 2);
    if (before_exec)
      before_exec();
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Wait at most timeout_ms for a child to end, then kill it; its wait
// status.
inline int reap(pid_t pid, int timeout_ms) {
  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return status;
}

// Ask a child to end with SIGTERM and reap it (killed after timeout_ms).
inline int end_process(pid_t pid, int timeout_ms) {
  kill(pid, SIGTERM);
  return reap(pid, timeout_ms);
}

struct Outcome {
  int status = -1;  // exit status, -1 when killed
  std::string out, err;
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &r) {
  return os << "status " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// Read a child's standard output and error from the two pipe ends until
// both close (at most 30 seconds), close them, then reap the child (killed
// when it has not ended a second later).
inline Outcome collect(pid_t pid, int out, int err) {
  Outcome r;
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0)
      continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
        continue;
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(chunk, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0)
      close(f.fd);
  if (pid < 0)
    return r;
  int status = reap(pid, 1000);
  if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  return r;
}

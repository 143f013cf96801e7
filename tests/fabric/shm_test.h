// Helpers of the shared-memory table tests: object names unique to the test
// process (so that tests never meet each other or a daemon), the object's
// bytes as a file, MAC addresses from numbers, and forked helper processes.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "fabric/shmdb.h"

namespace shm_test {

// Object names that a test makes; every object of these names (and their
// ":index" forms) is removed when the test ends, whatever its outcome.
struct names {
  std::vector<std::string> made;
  ~names() {
    for (const auto &n : made) {
      shm_unlink(n.c_str());
      for (int i = 0; i < 8; ++i)
        shm_unlink((n + ":" + std::to_string(i)).c_str());
    }
  }
  std::string make(const char *tag) {
    static int counter;
    std::string n = "pvtest." + std::to_string(getpid()) + "." + tag + "." + std::to_string(counter++);
    made.push_back(n);
    return n;
  }
};

inline std::string path_of(const std::string &name) { return "/dev/shm/" + name; }

inline bool exists(const std::string &name) {
  struct stat st;
  return stat(path_of(name).c_str(), &st) == 0;
}

// The whole object as it is now.
inline std::string bytes_of(const std::string &name) {
  std::ifstream in(path_of(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct mac {
  u8 b[6];
  explicit mac(u64 v) {
    for (int i = 5; i >= 0; --i, v >>= 8)
      b[i] = static_cast<u8>(v);
  }
  operator const u8 *() const { return b; }
};

inline u64 control_of(const struct shmdb &sdb) {
  return std::atomic_ref<u64>(sdb.header->control).load(std::memory_order_acquire);
}

// Run fn in n forked processes (argument: 0 .. n-1), each stopped by an
// alarm after limit seconds; the exit statuses in order (0 = success).
inline std::vector<int> run_children(int n, const std::function<int(int)> &fn, unsigned limit = 120) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(limit);
      _exit(fn(i));
    }
    pids.push_back(pid);
  }
  std::vector<int> results;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    results.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return results;
}

// Anonymous shared memory for one T that forked children write and the
// parent reads.
template <typename T>
struct shared {
  T *p;
  shared() {
    void *m = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    p = new (m) T();
  }
  ~shared() {
    p->~T();
    munmap(p, sizeof(T));
  }
  shared(const shared &) = delete;
  T *operator->() { return p; }
};

}  // namespace shm_test

// Processes of another user that flood abstract UNIX datagram names and
// never read, for the tests of what a full queue must not do.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fabric/fabric.h"

namespace fabric_test {

// One process of uid and gid 65534 per abstract name, each sending 16-byte
// fabric datagrams to its name as fast as it can, never reading: each send
// waits for room, so every slot that frees in the name's queue is taken
// again at once. A name that no socket holds is tried again after 1 ms.
// They stop when stopped, or after two minutes.
struct Flooder {
  std::vector<pid_t> pids;

  bool start(const std::vector<std::string> &names, u32 command = FABRIC_OPEN) {
    for (const auto &name : names) {
      int ready[2];
      if (pipe(ready) < 0)
        return false;
      fflush(nullptr);
      pid_t pid = fork();
      if (pid == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
          _exit(2);
        alarm(120);
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        const sa_family_t family = AF_UNIX;
        if (s < 0 || bind(s, reinterpret_cast<const struct sockaddr *>(&family), sizeof family) < 0)
          _exit(3);
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        memcpy(to.sun_path + 1, name.data(), name.size());
        const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
        struct fabric_msg msg = {command, 1, 2048, 512};
        char b = 1;
        if (write(ready[1], &b, 1) != 1)
          _exit(4);
        close(ready[1]);
        for (;;)
          if (sendto(s, &msg, sizeof msg, 0, reinterpret_cast<struct sockaddr *>(&to), len) < 0)
            usleep(1000);
      }
      close(ready[1]);
      char b;
      bool up = pid > 0 && read(ready[0], &b, 1) == 1;
      close(ready[0]);
      if (pid > 0)
        pids.push_back(pid);
      if (!up)
        return false;
    }
    return true;
  }

  void stop() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pids.clear();
  }
  ~Flooder() { stop(); }
};

// The control and request names of the fabric's first ports.
inline std::vector<std::string> every_name(const std::string &fabric, unsigned ports) {
  std::vector<std::string> v;
  for (const char *kind : {"control", "request"})
    for (unsigned i = 0; i < ports; i++)
      v.push_back(fabric + std::to_string(i) + "." + kind);
  return v;
}

}  // namespace fabric_test

// portvaned processes joining one fabric, each test in a network namespace
// of its own (abstract socket names belong to a namespace): port numbers in
// start order, the port limit, the scale default, Get-Fabric, control
// datagrams from other users and forged identities, and a member killed
// and restarted.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fabric/fabric.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"
#include "tests/common/log_capture.h"
#include "tests/fabric/flooder.h"
#include "tests/common/netns.h"
#include "tests/common/run_program.h"
#include "tests/daemon/ctl_harness.h"

namespace {

using ctltest::RunDir;

// One daemon with a run directory of its own (its PID file and socket).
struct Member {
  RunDir run;
  ctltest::Daemon d;
  int status = -1;

  // Start and wait until it serves its control socket or exits.
  bool start(const std::vector<std::string> &env, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"-d", "--memory-size=1M", "--ring-size=64", "--disable-xsk", "--xdp-flows=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    static int serial;
    d.dir = run.path;
    d.log = run.path + "/daemon-" + std::to_string(serial++) + ".log";
    std::vector<std::string> envs;
    for (char **e = ::environ; *e; e++)
      if (strncmp(*e, "RUNDIR=", 7) != 0 && strncmp(*e, "FABRIC_SIZE=", 12) != 0)
        envs.push_back(*e);
    envs.push_back("RUNDIR=" + run.path);
    envs.insert(envs.end(), env.begin(), env.end());
    int log = open(d.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    d.pid = spawn_with(ctltest::kDaemon, args, envs, -1, -1, log);
    if (log >= 0)
      close(log);
    d.socket = run.path + "/portvanesock." + std::to_string(d.pid);
    int st = 0;
    bool up = ctltest::wait_until(
        [&] {
          if (waitpid(d.pid, &st, WNOHANG) == d.pid) {
            status = ctltest::exit_code(st);
            d.pid = -1;
            return true;
          }
          return ctltest::is_socket(d.socket);
        },
        15000);
    return up && d.pid > 0;
  }

  void kill9() {
    kill(d.pid, SIGKILL);
    waitpid(d.pid, nullptr, 0);
    d.pid = -1;
  }

  // The Fabric reply's records, or none on failure (status in *error).
  std::vector<struct fabric_port_stats> fabric(long *error = nullptr) {
    ctltest::Client c(d.socket);
    std::vector<u8> reply;
    std::vector<struct fabric_port_stats> out;
    if (!c.ok() || !c.request(ctltest::Msg(5).bytes, reply) || reply.size() < 8) {
      if (error)
        *error = -1;
      return out;
    }
    if (error)
      *error = ctltest::be32_at(reply, 0) == 0 ? static_cast<long>(ctltest::be32_at(reply, 4)) : 0;
    if (ctltest::be32_at(reply, 0) != 6 || reply.size() < 12)
      return out;
    u32 n = ctltest::be32_at(reply, 8);
    if (reply.size() != 12 + 48 * static_cast<size_t>(n))
      return out;
    out.resize(n);
    if (n)
      memcpy(out.data(), reply.data() + 12, 48 * static_cast<size_t>(n));
    return out;
  }

  std::vector<u32> peers() {
    std::vector<u32> v;
    for (auto &r : fabric())
      v.push_back(r.peer);
    return v;
  }

  int open_fds() const {
    int n = 0;
    DIR *dir = opendir(("/proc/" + std::to_string(d.pid) + "/fd").c_str());
    if (!dir)
      return -1;
    while (struct dirent *e = readdir(dir))
      n += e->d_name[0] != '.';
    closedir(dir);
    return n;
  }

  ~Member() {
    if (d.pid > 0)
      d.stop();
  }
};

class FabricProcs : public NetnsTest {
 protected:
  FabricProcs() : NetnsTest("pvfab") {}
};

TEST_F(FabricProcs, PortsInStartOrderAndThePortLimit) {
  in_ns([] {
    const std::vector<std::string> two = {"FABRIC_SIZE=2"};
    Member a, b, c;
    ASSERT_TRUE(a.start(two)) << a.d.log_text();
    ASSERT_TRUE(b.start(two)) << b.d.log_text();
    EXPECT_TRUE(a.d.log_has("Attached port #0 to switch fabric"));
    EXPECT_TRUE(b.d.log_has("Attached port #1 to switch fabric"));
    EXPECT_FALSE(c.start(two));
    EXPECT_EQ(c.status, 1);
    EXPECT_TRUE(c.d.log_has("Failed to bind UNIX control socket: Address already in use")) << c.d.log_text();
    EXPECT_EQ(a.peers(), std::vector<u32>{1});
    EXPECT_EQ(b.peers(), std::vector<u32>{0});
    auto r = a.fabric();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].port, 0u);
    EXPECT_EQ(r[0].ring_slots, 64u);
    EXPECT_EQ(r[0].buffer_size, 2048u);
    EXPECT_GT(r[0].buffer_count, 400u);
  });
}

TEST_F(FabricProcs, ThreeMembersMeetEachOther) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=3"};
    Member m[3];
    for (auto &x : m)
      ASSERT_TRUE(x.start(env)) << x.d.log_text();
    EXPECT_EQ(m[0].peers(), (std::vector<u32>{1, 2}));
    EXPECT_EQ(m[1].peers(), (std::vector<u32>{0, 2}));
    EXPECT_EQ(m[2].peers(), (std::vector<u32>{0, 1}));
    for (auto &x : m) {
      for (auto &r : x.fabric()) {
        EXPECT_EQ(r.tx_refused, 0u);
        EXPECT_EQ(r.rx_dropped, 0u);
      }
    }
  });
}

TEST_F(FabricProcs, UnusableScaleMeans64) {
  in_ns([] {
    for (const char *v : {"FABRIC_SIZE=0", "FABRIC_SIZE=lots"}) {
      Member a;
      ASSERT_TRUE(a.start({v})) << a.d.log_text();
      EXPECT_TRUE(a.d.log_has("Failed to determine switch fabric scale, using default 64")) << v;
      EXPECT_TRUE(a.d.log_has("Attached port #0 to switch fabric"));
      EXPECT_TRUE(a.fabric().empty());
    }
  });
}

TEST_F(FabricProcs, WithoutFabricGetFabricIsRefused) {
  in_ns([] {
    Member a;
    RunDir run;
    // --disable-fabric on the same set-up.
    a.d.dir = a.run.path;
    ASSERT_TRUE(a.d.start(a.run.path, {"--memory-size=1M", "--ring-size=64", "--disable-fabric", "--xdp-flows=0"}));
    long status = 0;
    EXPECT_TRUE(a.fabric(&status).empty());
    EXPECT_EQ(status, ENOENT);
  });
}

// Control datagrams that must change nothing: other users, wrong or
// forged port numbers, a sender without a name.
TEST_F(FabricProcs, ForeignAndForgedControlDatagramsAreRefused) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=8"};
    Member a, b;
    ASSERT_TRUE(a.start(env));
    ASSERT_TRUE(b.start(env));
    ASSERT_EQ(a.peers(), std::vector<u32>{1});
    int fds_before = a.open_fds();
    auto before = a.fabric();

    struct Case {
      const char *name;
      uid_t uid;
      const char *bind_as;  // own socket name after the NUL, or NULL: unnamed
      u32 command;
      u32 port;
      int nfds;
    };
    const Case cases[] = {
        {"open by nobody, free port", 65534, "fabric5.request", FABRIC_OPEN, 5, 3},
        {"open by nobody, out of range", 65534, "fabric5.request", FABRIC_OPEN, 200, 3},
        {"close by nobody of a live port", 65534, "fabric6.request", FABRIC_CLOSE, 1, 0},
        {"socket request by nobody", 65534, "fabric6.request", FABRIC_SOCKET_REQUEST, 6, 0},
        {"open claiming another port's number", 0, "fabric5.request", FABRIC_OPEN, 1, 3},
        {"close claiming the receiver's own number", 0, "fabric7.request", FABRIC_CLOSE, 0, 0},
        {"open from an unnamed socket", 0, nullptr, FABRIC_OPEN, 3, 3},
        {"close naming a port out of range", 0, "fabric9.request", FABRIC_CLOSE, 9, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      int rc = ctltest::run_as(c.uid, c.uid, [&]() -> int {
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (c.bind_as) {
          struct sockaddr_un me = {};
          me.sun_family = AF_UNIX;
          size_t n = strlen(c.bind_as);
          memcpy(me.sun_path + 1, c.bind_as, n);
          if (bind(s, reinterpret_cast<struct sockaddr *>(&me),
                   static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n)) < 0)
            return 10;
        }
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        const char *name = "fabric0.control";
        memcpy(to.sun_path + 1, name, strlen(name));
        int fds[3] = {memfd_create("x", 0), memfd_create("y", 0), eventfd(0, 0)};
        if (ftruncate(fds[0], 1 << 20) < 0 || ftruncate(fds[1], static_cast<off_t>(fabric_ring_size(64))) < 0)
          return 11;
        struct fabric_msg msg = {c.command, c.port, 2048, 512};
        struct iovec iov = {&msg, sizeof msg};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        struct msghdr mh = {};
        mh.msg_name = &to;
        mh.msg_namelen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (c.nfds) {
          mh.msg_control = control;
          mh.msg_controllen = CMSG_SPACE(sizeof(int) * c.nfds);
          struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
          cm->cmsg_level = SOL_SOCKET;
          cm->cmsg_type = SCM_RIGHTS;
          cm->cmsg_len = CMSG_LEN(sizeof(int) * c.nfds);
          memcpy(CMSG_DATA(cm), fds, sizeof(int) * c.nfds);
        }
        if (sendmsg(s, &mh, 0) < 0)
          return 12;
        if (!c.bind_as)
          return 0;
        // A named sender of ours gets Refused back; one of another user
        // nothing.
        struct timeval tv = {c.uid == 0 ? 3 : 0, c.uid == 0 ? 0 : 300 * 1000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        struct fabric_msg answer = {};
        ssize_t n = recv(s, &answer, sizeof answer, 0);
        if (c.uid != 0)
          return n < 0 ? 0 : 15;
        if (n != sizeof answer)
          return 13;
        return answer.command == FABRIC_REFUSED && answer.port == 0 ? 0 : 14;
      });
      EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(a.d.log_count("Refused fabric command"), std::size(cases)) << a.d.log_text();
    EXPECT_EQ(a.open_fds(), fds_before) << "every descriptor that came was closed";
    auto after = a.fabric();
    ASSERT_EQ(after.size(), 1u) << "no ring opened or closed";
    EXPECT_EQ(after[0].peer, 1u);
    EXPECT_EQ(memcmp(&after[0], &before[0], sizeof after[0]), 0);
    EXPECT_EQ(b.peers(), std::vector<u32>{0});
  });
}

TEST_F(FabricProcs, KilledMemberIsClosedAndARestartAttaches) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=3"};
    Member m[3];
    for (auto &x : m)
      ASSERT_TRUE(x.start(env)) << x.d.log_text();
    ASSERT_EQ(m[0].peers(), (std::vector<u32>{1, 2}));
    m[1].kill9();
    EXPECT_TRUE(m[0].d.wait_log("Fabric port #0 lost port #1", 5000)) << m[0].d.log_text();
    EXPECT_TRUE(m[2].d.wait_log("Fabric port #2 lost port #1", 5000)) << m[2].d.log_text();
    EXPECT_EQ(m[0].peers(), std::vector<u32>{2});
    EXPECT_EQ(m[2].peers(), std::vector<u32>{0});
    Member again;
    ASSERT_TRUE(again.start(env)) << again.d.log_text();
    EXPECT_TRUE(again.d.log_has("Attached port #1 to switch fabric")) << again.d.log_text();
    EXPECT_TRUE(m[2].d.wait_log("Fabric port #2 attached port #1 again", 5000)) << m[2].d.log_text();
    EXPECT_EQ(m[0].peers(), (std::vector<u32>{1, 2}));
    EXPECT_TRUE(ctltest::wait_until([&] { return again.peers() == std::vector<u32>{0, 2}; }, 3000));
    EXPECT_EQ(m[2].peers(), (std::vector<u32>{0, 1}));
  });
}

// A process of another user that holds a port's control name: it answers
// every datagram with an Open without descriptors (as a port of ours would
// answer the first step of an attach) and counts the descriptors it got.
struct Squatter {
  pid_t pid = -1;
  int result = -1;  // read end: the count, written when it stops

  bool start(const char *name) {
    int ready[2], out[2];
    if (pipe(ready) < 0 || pipe(out) < 0)
      return false;
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(out[0]);
      if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
        _exit(2);
      int s = socket(AF_UNIX, SOCK_DGRAM, 0);
      struct sockaddr_un me = {};
      me.sun_family = AF_UNIX;
      memcpy(me.sun_path + 1, name, strlen(name));
      if (bind(s, reinterpret_cast<struct sockaddr *>(&me),
               static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name))) < 0)
        _exit(3);
      char b = 1;
      if (write(ready[1], &b, 1) != 1)
        _exit(4);
      u32 fds = 0;
      // Until SIGTERM (or at most a minute).
      signal(SIGTERM, [](int) {});
      struct timeval tv = {60, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (int i = 0; i < 10000; i++) {
        struct fabric_msg msg;
        struct sockaddr_un from = {};
        struct iovec iov = {&msg, sizeof msg};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
        struct msghdr mh = {};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        if (recvmsg(s, &mh, 0) < 0)
          break;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            fds += static_cast<u32>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        struct fabric_msg answer = {FABRIC_OPEN, 0, 2048, 512};
        sendto(s, &answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), mh.msg_namelen);
      }
      _exit(write(out[1], &fds, sizeof fds) == sizeof fds ? 0 : 5);
    }
    close(ready[1]);
    close(out[1]);
    result = out[0];
    char b;
    bool up = read(ready[0], &b, 1) == 1;
    close(ready[0]);
    return up;
  }

  // Stop it: the number of descriptors it received, or -1.
  long stop() {
    if (pid < 0)
      return -1;
    kill(pid, SIGTERM);
    u32 fds = 0;
    long n = read(result, &fds, sizeof fds) == sizeof fds ? static_cast<long>(fds) : -1;
    waitpid(pid, nullptr, 0);
    pid = -1;
    close(result);
    return n;
  }
  ~Squatter() { stop(); }
};

// A prompt answer while strangers act: below the 500 ms a fabric socket
// request may hold the event loop, so a wait on a stranger still shows,
// with room for a loaded machine running the sanitizer build.
constexpr long PROMPT_MS = 300;

// Whether the member's control socket answers every request within
// limit_ms over about three seconds (twelve requests).
bool answers_promptly(Member &m, long limit_ms = 1000) {
  for (int i = 0; i < 12; i++) {
    auto t0 = std::chrono::steady_clock::now();
    long error = 0;
    m.fabric(&error);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (error < 0 || ms >= limit_ms) {
      ADD_FAILURE() << "request " << i << " took " << ms << " ms, status " << error;
      return false;
    }
    usleep(250 * 1000);  // spread the requests over the liveness period
  }
  return true;
}

// A stranger holding the control name of port 0, before a member starts and
// after the member on port 0 was killed: it gets no descriptor, the members
// keep answering, and members of our user still meet each other.
TEST_F(FabricProcs, AStrangerHoldingAPortNameGetsNoDescriptor) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=3"};
    {
      SCOPED_TRACE("at start-up");
      Squatter squatter;
      ASSERT_TRUE(squatter.start("fabric0.control"));
      Member b, c;
      ASSERT_TRUE(b.start(env)) << b.d.log_text();
      EXPECT_TRUE(b.d.log_has("Attached port #1 to switch fabric")) << b.d.log_text();
      EXPECT_TRUE(b.d.log_has("Fabric port #1 not attached to port #0: its holder is of another user"))
          << b.d.log_text();
      ASSERT_TRUE(c.start(env)) << c.d.log_text();
      EXPECT_EQ(c.peers(), std::vector<u32>{1});
      EXPECT_TRUE(answers_promptly(b));
      EXPECT_EQ(b.peers(), std::vector<u32>{2});
      EXPECT_EQ(squatter.stop(), 0) << "descriptors reached the stranger";
    }
    {
      SCOPED_TRACE("at re-attach");
      Member a, b;
      ASSERT_TRUE(a.start(env)) << a.d.log_text();
      ASSERT_TRUE(b.start(env)) << b.d.log_text();
      ASSERT_EQ(b.peers(), std::vector<u32>{0});
      a.kill9();
      ASSERT_TRUE(b.d.wait_log("Fabric port #1 lost port #0", 5000)) << b.d.log_text();
      Squatter squatter;
      ASSERT_TRUE(squatter.start("fabric0.control"));
      EXPECT_TRUE(b.d.wait_log("Fabric port #1 not attached to port #0: its holder is of another user", 5000))
          << b.d.log_text();
      EXPECT_TRUE(answers_promptly(b));
      EXPECT_TRUE(b.peers().empty());
      EXPECT_EQ(squatter.stop(), 0) << "descriptors reached the stranger";
      // Once the stranger is gone, a member of ours takes port 0 and meets b.
      Member again;
      ASSERT_TRUE(again.start(env)) << again.d.log_text();
      EXPECT_TRUE(again.d.log_has("Attached port #0 to switch fabric")) << again.d.log_text();
      EXPECT_TRUE(ctltest::wait_until([&] { return b.peers() == std::vector<u32>{0}; }, 5000)) << b.d.log_text();
    }
  });
}

// A process of another user that runs body (true: set up) and then stays,
// never reading any socket it has, until it is stopped (at most a minute).
struct Stranger {
  pid_t pid = -1;

  bool start(const std::function<bool()> &body) {
    int ready[2];
    if (pipe(ready) < 0)
      return false;
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0 || !body())
        _exit(2);
      char b = 1;
      if (write(ready[1], &b, 1) != 1)
        _exit(3);
      alarm(60);
      for (;;)
        pause();
    }
    close(ready[1]);
    char b;
    bool up = read(ready[0], &b, 1) == 1;
    close(ready[0]);
    return up;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Stranger() { stop(); }
};

socklen_t abstract_addr(const std::string &name, struct sockaddr_un *a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  memcpy(a->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
}

// Bind each abstract name to a datagram socket that is never read.
bool hold_names(const std::vector<std::string> &names) {
  for (const auto &n : names) {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    socklen_t len = abstract_addr(n, &a);
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&a), len) < 0)
      return false;
  }
  return true;
}

std::vector<std::string> names_of(const char *kind, u32 from, u32 to) {
  std::vector<std::string> v;
  for (u32 i = from; i < to; i++)
    v.push_back("fabric" + std::to_string(i) + "." + kind);
  return v;
}

long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

using fabric_test::Flooder;

// Whether one Get-Fabric request is answered within limit_ms.
bool answers_once(Member &m, long limit_ms) {
  auto t0 = std::chrono::steady_clock::now();
  long error = 0;
  m.fabric(&error);
  long ms = ms_since(t0);
  if (error < 0 || ms >= limit_ms) {
    ADD_FAILURE() << "the request took " << ms << " ms, status " << error;
    return false;
  }
  return true;
}

// A flood of another user on port 0's control name, then on every fabric
// name, that never reads: a send that finds a queue full is sent again,
// never taken for a refusal. Twenty members started one after the other
// during the flood all run, answer promptly and join port 0 within a
// bounded time; one started during the flood is joined once it ends.
TEST_F(FabricProcs, AFloodEndsNoStartUp) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=3"};
    const std::vector<std::string> every = fabric_test::every_name("fabric", 3);
    struct Case {
      const char *what;
      std::vector<std::string> names;
    };
    const Case cases[] = {{"port 0's control name", {"fabric0.control"}}, {"every fabric name", every}};
    Member a;
    ASSERT_TRUE(a.start(env)) << a.d.log_text();
    for (const auto &k : cases) {
      SCOPED_TRACE(k.what);
      Flooder flood;
      ASSERT_TRUE(flood.start(k.names));
      int ran = 0, joined = 0;
      for (int i = 0; i < 20; i++) {
        Member b;
        if (!b.start(env)) {
          ADD_FAILURE() << "start " << i << " ended with status " << b.status << "\n" << b.d.log_text();
          continue;
        }
        ran++;
        EXPECT_TRUE(b.d.log_has("Attached port #1 to switch fabric")) << b.d.log_text();
        EXPECT_TRUE(answers_once(b, PROMPT_MS));
        EXPECT_TRUE(answers_once(a, PROMPT_MS));
        if (ctltest::wait_until([&] { return b.peers() == std::vector<u32>{0}; }, 6000))
          joined++;
        else
          ADD_FAILURE() << "start " << i << " did not join port 0 during the flood\n" << b.d.log_text();
      }
      EXPECT_EQ(ran, 20);
      EXPECT_EQ(joined, 20);
      Member late;
      ASSERT_TRUE(late.start(env)) << late.d.log_text();
      flood.stop();
      EXPECT_TRUE(ctltest::wait_until([&] { return late.peers() == std::vector<u32>{0}; }, 5000))
          << late.d.log_text();
      EXPECT_EQ(late.d.log_count("Fabric port #1 attach denied"), 0u) << late.d.log_text();
    }
  });
}

// A process of another user that writes to the members' fabric sockets and
// never reads, holds the names of the free ports after the members
// started, and floods refused datagrams waiting for an answer that never
// comes: the members keep answering their control sockets promptly, log a
// bounded number of lines, and stay joined.
TEST_F(FabricProcs, AStrangerWritingToTheFabricStallsNothing) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=6"};
    Member a, b;
    ASSERT_TRUE(a.start(env)) << a.d.log_text();
    ASSERT_TRUE(b.start(env)) << b.d.log_text();
    ASSERT_EQ(a.peers(), std::vector<u32>{1});
    size_t lines_before = a.d.log_count("\n");
    auto first = std::chrono::steady_clock::now();
    Stranger writer;
    ASSERT_TRUE(writer.start([] {
      int s = socket(AF_UNIX, SOCK_DGRAM, 0);
      const sa_family_t family = AF_UNIX;
      if (s < 0 || bind(s, reinterpret_cast<const struct sockaddr *>(&family), sizeof family) < 0)
        return false;
      struct fabric_msg msg = {FABRIC_SOCKET_REQUEST, 1, 0, 0};
      for (const char *name : {"fabric0.control", "fabric1.control", "fabric0.request", "fabric1.request"}) {
        struct sockaddr_un to;
        socklen_t len = abstract_addr(name, &to);
        for (int i = 0; i < 40; i++)
          sendto(s, &msg, sizeof msg, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to), len);
      }
      return true;
    }));
    Stranger holder;
    ASSERT_TRUE(holder.start([] { return hold_names(names_of("control", 2, 6)) && hold_names(names_of("request", 2, 6)); }));
    EXPECT_TRUE(answers_promptly(a, PROMPT_MS)) << a.d.log_text();
    EXPECT_TRUE(answers_promptly(b, PROMPT_MS)) << b.d.log_text();
    // The flood: every datagram goes (a full queue makes the send wait) and
    // none is answered.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ctltest::run_as(65534, 65534, [] {
                int s = socket(AF_UNIX, SOCK_DGRAM, 0);
                const sa_family_t family = AF_UNIX;
                if (s < 0 || bind(s, reinterpret_cast<const struct sockaddr *>(&family), sizeof family) < 0)
                  return 1;
                struct timeval tv = {0, 200 * 1000};
                setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                struct sockaddr_un to;
                socklen_t len = abstract_addr("fabric0.control", &to);
                struct fabric_msg msg = {FABRIC_CLOSE, 1, 0, 0};
                for (int i = 0; i < 20000; i++)
                  if (sendto(s, &msg, sizeof msg, 0, reinterpret_cast<struct sockaddr *>(&to), len) != sizeof msg)
                    return 2;
                struct fabric_msg answer;
                return recv(s, &answer, sizeof answer, 0) < 0 ? 0 : 3;
              }),
              0);
    EXPECT_LT(ms_since(t0), 20000) << "the datagrams were taken slowly";
    EXPECT_TRUE(answers_promptly(a, PROMPT_MS)) << a.d.log_text();
    // The first few lines, then one a second.
    const size_t seconds = static_cast<size_t>(ms_since(first) / 1000);
    EXPECT_LE(a.d.log_count("Refused fabric command"), USERVER_LOG_BURST + 1 + seconds) << a.d.log_text();
    EXPECT_LE(a.d.log_count("\n") - lines_before, 2 * (USERVER_LOG_BURST + 1 + seconds)) << a.d.log_text();
    EXPECT_EQ(a.peers(), std::vector<u32>{1});
    EXPECT_EQ(b.peers(), std::vector<u32>{0});
  });
}

// Every port number held by members of ours while a process of another
// user floods their control names: a new member still learns that they
// are members (its probes go when there is room), so it fails as with no
// free port, and does not take them for strangers' names and run without
// the fabric.
TEST_F(FabricProcs, AFloodMakesNoMemberLookLikeAStranger) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=2"};
    Member a, b;
    ASSERT_TRUE(a.start(env)) << a.d.log_text();
    ASSERT_TRUE(b.start(env)) << b.d.log_text();
    Flooder flood;
    ASSERT_TRUE(flood.start(names_of("control", 0, 2)));
    Member c;
    EXPECT_FALSE(c.start(env)) << c.d.log_text();
    EXPECT_EQ(c.status, 1) << c.d.log_text();
    EXPECT_TRUE(c.d.log_has("Failed to bind UNIX control socket: " + std::string(strerror(EADDRINUSE))))
        << c.d.log_text();
    EXPECT_FALSE(c.d.log_has("No switch fabric port is free")) << c.d.log_text();
    EXPECT_TRUE(answers_once(a, PROMPT_MS));
    EXPECT_TRUE(answers_once(b, PROMPT_MS));
  });
}

// Forged fabric datagrams from path-named sockets of another user: nothing
// is sent back, neither to the stranger's socket nor, when the stranger has
// renamed its directory and planted a link at the old path before the
// member reads them, to where the link leads: a socket of root in a
// directory only root may enter, or the member's own control socket. The
// member answers throughout.
TEST_F(FabricProcs, NothingIsSentToAPathAStrangerChose) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=4"};
    Member a, b;
    ASSERT_TRUE(a.start(env, {"-d"})) << a.d.log_text();  // level 2: the control socket's drops are logged
    ASSERT_TRUE(b.start(env)) << b.d.log_text();
    ASSERT_EQ(a.peers(), std::vector<u32>{1});
    const std::string base = a.run.path + "/paths";
    const std::string mine = base + "/stranger", root = base + "/root";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    const std::string sink_path = root + "/sink";
    int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sink_path.c_str());
    ASSERT_EQ(bind(sink, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);

    struct Case {
      const char *what;
      std::string link_to;  // empty: no link, the stranger's socket stays where it was
    };
    const Case cases[] = {
        {"a path-named sender", ""},
        {"a renamed directory and a link to a socket of root", sink_path},
        {"a renamed directory and a link to the member's control socket", a.d.socket},
    };
    int serial = 0;
    for (const auto &k : cases) {
      SCOPED_TRACE(k.what);
      const std::string dir = mine + "/d" + std::to_string(serial), moved = dir + "-moved";
      serial++;
      int planted[2];
      ASSERT_EQ(pipe(planted), 0);
      // The member reads the datagrams only once the link is in place.
      ASSERT_EQ(kill(a.d.pid, SIGSTOP), 0);
      std::thread resume([&] {
        char c;
        (void)!read(planted[0], &c, 1);
        kill(a.d.pid, SIGCONT);
      });
      int rc = ctltest::run_as(65534, 65534, [&]() -> int {
        close(planted[0]);
        if (mkdir(dir.c_str(), 0755) < 0)
          return 10;
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un me = {};
        me.sun_family = AF_UNIX;
        snprintf(me.sun_path, sizeof me.sun_path, "%s/sock", dir.c_str());
        if (bind(s, reinterpret_cast<struct sockaddr *>(&me), sizeof me) < 0)
          return 11;
        struct sockaddr_un to;
        socklen_t len = abstract_addr("fabric0.control", &to);
        const struct fabric_msg forged[] = {{FABRIC_OPEN, 1, 2048, 512},
                                            {FABRIC_CLOSE, 1, 0, 0},
                                            {FABRIC_SOCKET_REQUEST, 1, 0, 7},
                                            {FABRIC_OPEN, 3, 2048, 512}};
        for (const auto &m : forged)
          if (sendto(s, &m, sizeof m, 0, reinterpret_cast<struct sockaddr *>(&to), len) != sizeof m)
            return 12;
        if (!k.link_to.empty()) {
          if (rename(dir.c_str(), moved.c_str()) < 0 || mkdir(dir.c_str(), 0755) < 0 ||
              symlink(k.link_to.c_str(), (dir + "/sock").c_str()) < 0)
            return 13;
        }
        char c = 1;
        if (write(planted[1], &c, 1) != 1)
          return 14;
        struct timeval tv = {0, 700 * 1000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        struct fabric_msg answer;
        return recv(s, &answer, sizeof answer, 0) < 0 ? 0 : 15;
      });
      close(planted[1]);
      resume.join();
      close(planted[0]);
      kill(a.d.pid, SIGCONT);
      EXPECT_EQ(rc, 0) << "the stranger's socket received a datagram";
      EXPECT_TRUE(a.d.wait_log("Refused fabric command", 3000)) << a.d.log_text();
      EXPECT_TRUE(answers_once(a, PROMPT_MS));
      struct fabric_msg got;
      EXPECT_LT(recv(sink, &got, sizeof got, MSG_DONTWAIT), 0) << "a datagram arrived at root's socket";
      EXPECT_EQ(a.d.log_count("Dropping IPC datagram sent by this process"), 0u) << a.d.log_text();
    }
    close(sink);
    EXPECT_EQ(a.peers(), std::vector<u32>{1});
    EXPECT_EQ(b.peers(), std::vector<u32>{0});
  });
}

// Names that a process of another user holds silently before a member
// starts: the start-up takes at most a second longer than with no name
// held, a held number is skipped where another serves (also when only its
// request name is held), two members still meet, and where every number is
// held the member says so and serves its control socket without the fabric.
TEST_F(FabricProcs, NamesHeldByAStrangerStopNoStartUp) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=8"};
    long alone = 0;
    {
      Member m;
      auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(m.start(env)) << m.d.log_text();
      alone = ms_since(t0);
    }
    struct Case {
      const char *what;
      std::vector<std::string> held;
      int port;  // of the first member; -1: none free
      const char *log;
    };
    std::vector<std::string> most = names_of("control", 0, 7), all = names_of("control", 0, 8);
    std::vector<std::string> attach = names_of("attach", 0, 8);
    const Case cases[] = {
        {"seven of eight control names", most, 7, nullptr},
        {"the request name of port 0", {"fabric0.request"}, 1, "Fabric port #0 skipped: another process holds @fabric0.request"},
        {"every attach name", attach, 0, nullptr},
        {"every control name", all, -1, "No switch fabric port is free: 8 of 8 port numbers are held"},
    };
    for (const auto &k : cases) {
      SCOPED_TRACE(k.what);
      Stranger holder;
      ASSERT_TRUE(holder.start([&] { return hold_names(k.held); }));
      Member m;
      auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(m.start(env)) << m.d.log_text();
      EXPECT_LE(ms_since(t0), alone + 1000) << m.d.log_text();
      if (k.log) {
        EXPECT_EQ(m.d.log_count(k.log), 1u) << m.d.log_text();
      }
      EXPECT_TRUE(answers_promptly(m, PROMPT_MS));
      if (k.port < 0) {
        long error = 0;
        m.fabric(&error);
        EXPECT_GT(error, 0) << "Get-Fabric answered without a fabric";
        EXPECT_TRUE(m.d.log_has("Running without the packet forwarding fabric")) << m.d.log_text();
        continue;
      }
      EXPECT_TRUE(m.d.log_has("Attached port #" + std::to_string(k.port) + " to switch fabric")) << m.d.log_text();
      if (k.port == 7)
        continue;
      Member second;
      ASSERT_TRUE(second.start(env)) << second.d.log_text();
      EXPECT_TRUE(ctltest::wait_until([&] { return second.peers() == std::vector<u32>{static_cast<u32>(k.port)}; },
                                      3000))
          << second.d.log_text();
      EXPECT_EQ(m.peers().size(), 1u);
      EXPECT_EQ(second.d.log_count("not attached"), 0u) << second.d.log_text();
    }
  });
}

// A member that dies and starts again before the others' once-a-second
// check: the others close the dead one's rings and meet the new one, the
// lower member as the higher one; and a restarted member above a lower
// number that a stranger holds silently is met within a few seconds.
TEST_F(FabricProcs, RestartedMembersAreMetAgain) {
  in_ns([] {
    const std::vector<std::string> env = {"FABRIC_SIZE=3"};
    for (int restarted : {0, 1}) {
      SCOPED_TRACE("restart of port " + std::to_string(restarted));
      Member m[2];
      for (auto &x : m)
        ASSERT_TRUE(x.start(env)) << x.d.log_text();
      ASSERT_EQ(m[0].peers(), std::vector<u32>{1});
      Member &other = m[1 - restarted];
      m[restarted].kill9();
      Member again;
      ASSERT_TRUE(again.start(env)) << again.d.log_text();
      EXPECT_TRUE(again.d.log_has("Attached port #" + std::to_string(restarted) + " to switch fabric"));
      EXPECT_TRUE(ctltest::wait_until(
          [&] {
            return other.peers() == std::vector<u32>{static_cast<u32>(restarted)} &&
                   again.peers() == std::vector<u32>{static_cast<u32>(1 - restarted)};
          },
          3000))
          << other.d.log_text() << again.d.log_text();
      // The rings are the new member's: a packet count of the new rings.
      auto r = other.fabric();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].rx_packets, 0u);
    }
    {
      SCOPED_TRACE("above a squatted port");
      Member m[3];
      for (auto &x : m)
        ASSERT_TRUE(x.start(env)) << x.d.log_text();
      m[0].kill9();
      ASSERT_TRUE(m[2].d.wait_log("Fabric port #2 lost port #0", 5000)) << m[2].d.log_text();
      Stranger squatter;
      ASSERT_TRUE(squatter.start([] { return hold_names({"fabric0.control"}); }));
      m[1].kill9();
      Member again;
      ASSERT_TRUE(again.start(env)) << again.d.log_text();
      EXPECT_TRUE(again.d.log_has("Attached port #1 to switch fabric")) << again.d.log_text();
      EXPECT_TRUE(ctltest::wait_until(
          [&] { return m[2].peers() == std::vector<u32>{1} && again.peers() == std::vector<u32>{2}; }, 3000))
          << m[2].d.log_text() << again.d.log_text();
      EXPECT_TRUE(answers_promptly(m[2], PROMPT_MS));
      EXPECT_LE(m[2].d.log_count("not attached to port #0"), 1u) << m[2].d.log_text();
    }
  });
}

// The control protocol of one handle of this process, met by a peer that
// speaks the datagrams itself. The fabric name carries the process id, so
// its socket names meet no other test's.
struct RawPeer {
  std::string fabric;
  int fd = -1;

  RawPeer(const std::string &name, u32 port, const char *kind) : fabric(name) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un me;
    socklen_t len = addr(port, kind, &me);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&me), len), 0) << strerror(errno);
  }
  ~RawPeer() { close(fd); }

  socklen_t addr(u32 port, const char *kind, struct sockaddr_un *a) const {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    std::string path = fabric + std::to_string(port) + "." + kind;
    memcpy(a->sun_path + 1, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + path.size());
  }

  bool send(u32 port, const char *kind, const struct fabric_msg &msg, const std::vector<int> &fds = {}) const {
    struct sockaddr_un to;
    socklen_t len = addr(port, kind, &to);
    return send_to(to, len, msg, fds);
  }

  // To the abstract name after the NUL (an answer's sender).
  bool send_to(const std::string &name, const struct fabric_msg &msg, const std::vector<int> &fds = {}) const {
    struct sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path + 1, name.data(), name.size());
    return send_to(to, static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size()), msg, fds);
  }

  // Without waiting for room in a full queue.
  bool post_to(const std::string &name, const struct fabric_msg &msg) const {
    struct sockaddr_un to = {};
    to.sun_family = AF_UNIX;
    memcpy(to.sun_path + 1, name.data(), name.size());
    return sendto(fd, &msg, sizeof msg, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to),
                  static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size())) == sizeof msg;
  }

  bool send_to(const struct sockaddr_un &to, socklen_t len, const struct fabric_msg &msg,
               const std::vector<int> &fds) const {
    struct iovec iov = {const_cast<struct fabric_msg *>(&msg), sizeof msg};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    struct msghdr mh = {};
    mh.msg_name = const_cast<struct sockaddr_un *>(&to);
    mh.msg_namelen = len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!fds.empty()) {
      mh.msg_control = control;
      mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(fd, &mh, 0) == sizeof msg;
  }

  struct Answer {
    bool got = false;
    struct fabric_msg msg = {};
    std::vector<int> fds;
    std::string from;  // the sender's name after the NUL
  };
  // One datagram within the time-out; its descriptors are the caller's.
  Answer recv(int timeout_ms = 3000) const {
    Answer a;
    struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_un from = {};
    struct iovec iov = {&a.msg, sizeof a.msg};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    struct msghdr mh = {};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    if (recvmsg(fd, &mh, MSG_CMSG_CLOEXEC) != sizeof a.msg)
      return a;
    a.got = true;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++) {
          int f;
          memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
          a.fds.push_back(f);
        }
    if (mh.msg_namelen > offsetof(struct sockaddr_un, sun_path) + 1)
      a.from.assign(from.sun_path + 1, mh.msg_namelen - offsetof(struct sockaddr_un, sun_path) - 1);
    return a;
  }
};

int open_fd_count() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d))
      n++;
    closedir(d);
  }
  return n;
}

struct FabricControl : ::testing::Test {
  std::string name = "ctl" + std::to_string(getpid()) + "x";
  struct sched *sched = nullptr;
  struct mempool *pool = nullptr;

  void SetUp() override {
    struct packet_pool_config pc = {1024, 32, 0, 64, 128, PACKET_POOL_SHARED};
    sched = sched_new();
    pool = packet_pool_new(&pc);
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override {
    mempool_delete(pool);
    sched_delete(sched);
  }

  struct fabric_config config(u32 ports = 4) const {
    struct fabric_config c = {};
    snprintf(c.name, sizeof c.name, "%s", name.c_str());
    c.slots = 64;
    c.batch = 32;
    c.ports = ports;
    return c;
  }

  // Run the control socket's read callback once, as the scheduler would.
  void serve(struct fabric *fab) const {
    auto *readers = static_cast<struct sched_reader *>(sched->readers._buffer);
    readers[fab->controlfd].callback(readers[fab->controlfd].argument, fab->controlfd);
  }
};

// Commands to a port from a peer that took port number 1: the answer, its
// sender and its descriptors.
TEST_F(FabricControl, CommandsAreAnsweredAsTheProtocolSays) {
  LogCapture capture(3);
  struct fabric_config c = config();
  struct fabric *fab = fabric_create(sched, pool, &c);
  ASSERT_NE(fab, nullptr);
  ASSERT_EQ(fabric_getport(fab), 0);
  int channel_fds[2] = {eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
  ASSERT_EQ(fabric_socket_open(fab, 5, 4, nullptr, nullptr, channel_fds, 2), 0);

  RawPeer peer(name, 1, "request");
  const int baseline = open_fd_count();
  auto memfd = [](off_t size) {
    int f = memfd_create("peer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(ftruncate(f, size), 0);
    EXPECT_EQ(fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    return f;
  };
  struct Case {
    const char *what;
    struct fabric_msg msg;
    int nfds;            // descriptors sent along (pool, ring, event descriptor)
    bool answered;
    struct fabric_msg answer;
    size_t answer_fds;
    const char *from;    // kind of the answering socket
    u32 peers_after;
  };
  const Case cases[] = {
      {"socket request, unknown channel", {FABRIC_SOCKET_REQUEST, 1, 5 | 3u << 24, 0}, 0, true,
       {FABRIC_REFUSED, 0, ENOENT, 0}, 0, "control", 0},
      {"socket request, open channel", {FABRIC_SOCKET_REQUEST, 1, 5 | 4u << 24, 0}, 0, true,
       {FABRIC_SOCKET_REPLY, 0, 0, 0}, 2, "control", 0},
      {"open without descriptors: the holder answers with its credentials", {FABRIC_OPEN, 1, 1024, 128}, 0, true,
       {FABRIC_OPEN, 0, 1024, 128}, 0, "control", 0},
      {"open with two descriptors", {FABRIC_OPEN, 1, 1024, 128}, 2, true, {FABRIC_REFUSED, 0, EBADMSG, 0}, 0,
       "control", 0},
      {"open with a bad geometry", {FABRIC_OPEN, 1, 1000, 128}, 3, true, {FABRIC_REFUSED, 0, EINVAL, 0}, 0,
       "control", 0},
      {"unknown command", {9, 1, 0, 0}, 0, false, {}, 0, "", 0},
      {"open", {FABRIC_OPEN, 1, 1024, 128}, 3, true, {FABRIC_OPEN, 0, 1024, 128}, 3, "request", 1},
      {"close", {FABRIC_CLOSE, 1, 0, 0}, 0, true, {FABRIC_CLOSED, 0, 0, 0}, 0, "control", 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    logged.clear();
    std::vector<int> fds;
    if (k.nfds >= 1)
      fds.push_back(memfd(1024 * 128));
    if (k.nfds >= 2)
      fds.push_back(memfd(static_cast<off_t>(fabric_ring_size(64))));
    if (k.nfds >= 3)
      fds.push_back(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(peer.send(0, "control", k.msg, fds));
    for (int f : fds)
      close(f);
    serve(fab);
    auto a = peer.recv(k.answered ? 3000 : 200);
    ASSERT_EQ(a.got, k.answered);
    if (k.answered) {
      EXPECT_EQ(a.msg.command, k.answer.command);
      EXPECT_EQ(a.msg.port, k.answer.port);
      EXPECT_EQ(a.msg.value, k.answer.value);
      EXPECT_EQ(a.msg.count, k.answer.count);
      EXPECT_EQ(a.fds.size(), k.answer_fds);
      EXPECT_EQ(a.from, name + "0." + k.from);
    } else {
      EXPECT_TRUE(was_logged("Unknown fabric control command 9 from port #1"));
    }
    for (int f : a.fds)
      close(f);
    EXPECT_EQ(fabric_count_peers(fab), k.peers_after);
    if (k.peers_after == 0) {
      EXPECT_EQ(open_fd_count(), baseline) << "the descriptors that came were closed";
    }
  }
  fabric_socket_close(fab, 5, 4);
  close(channel_fds[0]);
  close(channel_fds[1]);
  fabric_release(fab);
}

// A name the kernel gave a socket that bound none: five hex digits.
bool is_autobound(const std::string &name) {
  return name.size() == 5 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// fabric_socket_request against a peer that answers each request it gets.
TEST_F(FabricControl, SocketRequestChecksTheAnswer) {
  LogCapture capture(3);
  struct fabric_config c = config();
  struct fabric *fab = fabric_create(sched, pool, &c);
  ASSERT_NE(fab, nullptr);
  struct Case {
    const char *what;
    u32 peer;  // port number the answering peer's name has
    struct fabric_msg answer;
    int nfds;
    int result;
    const char *log;
  };
  const std::string at = "@" + name;
  const Case cases[] = {
      {"refused", 1, {FABRIC_REFUSED, 1, ENOENT, 0}, 0, -1, "Fabric port #1 request denied: No such file or directory"},
      {"another command", 1, {FABRIC_CLOSED, 1, 0, 0}, 0, -1, nullptr},
      {"reply", 1, {FABRIC_SOCKET_REPLY, 1, 0, 0}, 2, 2, nullptr},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    logged.clear();
    RawPeer peer(name, k.peer, "control");
    int before = open_fd_count();
    RawPeer::Answer req;
    std::thread answerer([&] {
      req = peer.recv();
      std::vector<int> fds;
      for (int i = 0; i < k.nfds; i++)
        fds.push_back(eventfd(0, EFD_CLOEXEC));
      struct fabric_msg answer = k.answer;
      answer.count = req.msg.count;
      EXPECT_TRUE(peer.send_to(req.from, answer, fds));
      for (int f : fds)
        close(f);
    });
    int got[2] = {-1, -1};
    EXPECT_EQ(fabric_socket_request(fab, k.peer, 5, 4, got, 2), k.result);
    answerer.join();
    ASSERT_TRUE(req.got);
    EXPECT_EQ(req.msg.command, FABRIC_SOCKET_REQUEST);
    EXPECT_EQ(req.msg.port, 0u);
    EXPECT_EQ(req.msg.value, 5u | 4u << 24);
    EXPECT_NE(req.msg.count, 0u) << "the request carries a key";
    EXPECT_TRUE(is_autobound(req.from)) << req.from;
    if (k.log) {
      EXPECT_TRUE(was_logged(k.log));
    }
    if (k.answer.command == FABRIC_CLOSED) {
      EXPECT_TRUE(was_logged("Unexpected fabric command from " + at + "1.control got 2 expected 5"));
    }
    for (int i = 0; i < (k.result > 0 ? k.result : 0); i++)
      close(got[i]);
    EXPECT_EQ(open_fd_count(), before) << "no descriptor kept beyond those returned";
  }
  fabric_release(fab);
}

// Socket requests while a process of another user floods the other port's
// control name and never reads: a request that finds the queue full goes
// again when there is room, within its wait, and every one is served.
TEST_F(FabricControl, SocketRequestDuringAFloodIsSentAgainWithinItsWait) {
  LogCapture capture(3);
  struct fabric_config c = config();
  struct fabric *fab = fabric_create(sched, pool, &c);
  ASSERT_NE(fab, nullptr);
  RawPeer peer(name, 1, "control");
  Flooder flood;
  ASSERT_TRUE(flood.start({name + "1.control"}, FABRIC_CLOSE));
  std::atomic<bool> done{false};
  std::thread answerer([&] {
    while (!done) {
      auto req = peer.recv(100);
      if (!req.got || req.msg.command != FABRIC_SOCKET_REQUEST || !is_autobound(req.from))
        continue;
      struct fabric_msg answer = {FABRIC_SOCKET_REPLY, 1, 0, req.msg.count};
      int f = eventfd(0, EFD_CLOEXEC);
      peer.send_to(req.from, answer, {f});
      close(f);
    }
  });
  int served = 0;
  for (int i = 0; i < 20; i++) {
    int got = -1;
    if (fabric_socket_request(fab, 1, 5, 4, &got, 1) == 1) {
      served++;
      close(got);
    }
  }
  done = true;
  answerer.join();
  flood.stop();
  EXPECT_EQ(served, 20);
  EXPECT_FALSE(was_logged("Resource temporarily unavailable"));
  fabric_release(fab);
}

// A daemon with more descriptors open than a select set holds still waits
// for a request's answer: the request's own socket gets a number above
// that size.
TEST_F(FabricControl, SocketRequestWaitsOnADescriptorAboveTheSelectSize) {
  struct fabric_config c = config();
  struct fabric *fab = fabric_create(sched, pool, &c);
  ASSERT_NE(fab, nullptr);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit raised = old;
  const rlim_t needed = FD_SETSIZE + 64;
  if (raised.rlim_max < needed)
    raised.rlim_max = needed;
  if (raised.rlim_cur < needed)
    raised.rlim_cur = needed;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0) << "cannot open more than " << old.rlim_max << " descriptors";
  std::vector<int> filler;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < static_cast<int>(FD_SETSIZE);
       fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
    filler.push_back(fd);
  RawPeer peer(name, 1, "control");
  RawPeer::Answer req;
  std::thread answerer([&] {
    req = peer.recv();
    int ev = eventfd(0, EFD_CLOEXEC);
    EXPECT_TRUE(peer.send_to(req.from, {FABRIC_SOCKET_REPLY, 1, 0, req.msg.count}, {ev}));
    close(ev);
  });
  int got = -1;
  EXPECT_EQ(fabric_socket_request(fab, 1, 5, 4, &got, 1), 1);
  answerer.join();
  EXPECT_TRUE(req.got);
  if (got >= 0)
    close(got);
  for (int fd : filler)
    close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  fabric_release(fab);
}

// Datagrams that are not the answer to this request: one that waited on
// the request name before it, an answer with another key, and datagrams of
// another user or of another socket of ours sent to the request's socket
// or its port's request name. None is taken; the request takes its own
// answer (a pipe here, the others eventfds), and the wait stays short. An
// answer that comes after its request gave up is not taken for the next.
TEST_F(FabricControl, SocketRequestTakesOnlyItsOwnAnswer) {
  LogCapture capture(3);
  struct fabric_config c = config();
  struct fabric *fab = fabric_create(sched, pool, &c);
  ASSERT_NE(fab, nullptr);
  auto is_pipe = [](int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  };
  enum Noise { WAITING_BEFORE, OTHER_KEY, STRANGER, OTHER_SOCKET };
  struct Case {
    const char *what;
    Noise noise;
  };
  const Case cases[] = {
      {"an answer waiting on the request name before the request", WAITING_BEFORE},
      {"an answer with another key first", OTHER_KEY},
      {"ten datagrams of another user first", STRANGER},
      {"an answer from another socket of that port first", OTHER_SOCKET},
  };
  RawPeer peer(name, 1, "control");
  RawPeer other(name, 1, "request");
  const std::string request_name = name + "0.request";
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    int before = open_fd_count();
    int ev = eventfd(0, EFD_CLOEXEC);
    if (k.noise == WAITING_BEFORE) {
      ASSERT_TRUE(peer.post_to(request_name, {FABRIC_SOCKET_REPLY, 1, 0, fab->request_key + 1}));
    }
    std::thread answerer([&] {
      auto req = peer.recv();
      if (!req.got)
        return;
      const struct fabric_msg forged = {FABRIC_SOCKET_REPLY, 1, 0, req.msg.count};
      switch (k.noise) {
        case WAITING_BEFORE:
          break;
        case OTHER_KEY:
          EXPECT_TRUE(peer.send_to(req.from, {FABRIC_SOCKET_REPLY, 1, 0, req.msg.count - 1}, {ev}));
          break;
        case STRANGER:
          EXPECT_EQ(ctltest::run_as(65534, 65534, [&]() -> int {
                      RawPeer nobody(name, 3, "control");
                      for (int i = 0; i < 10; i++) {
                        if (nobody.send_to(req.from, forged))
                          return 1;  // only the port's control socket can write to it
                        nobody.post_to(request_name, forged);
                      }
                      return 0;
                    }),
                    0);
          break;
        case OTHER_SOCKET:
          EXPECT_FALSE(other.send_to(req.from, forged, {ev}));
          other.post_to(request_name, forged);
          break;
      }
      int p[2];
      EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
      EXPECT_TRUE(peer.send_to(req.from, forged, {p[0]}));
      close(p[0]);
      close(p[1]);
    });
    int got[1] = {-1};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fabric_socket_request(fab, 1, 5, 4, got, 1), 1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    answerer.join();
    EXPECT_TRUE(is_pipe(got[0])) << "took another answer";
    EXPECT_LT(ms, 400);
    close(got[0]);
    close(ev);
    EXPECT_EQ(open_fd_count(), before) << "descriptors of dropped answers kept";
  }
  {
    SCOPED_TRACE("late answer, then the next request");
    int ev = eventfd(0, EFD_CLOEXEC);
    auto t0 = std::chrono::steady_clock::now();
    int got[1] = {-1};
    EXPECT_EQ(fabric_socket_request(fab, 1, 5, 4, got, 1), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 1000) << "the caller was held for seconds";
    auto first = peer.recv();
    ASSERT_TRUE(first.got);
    peer.send_to(first.from, {FABRIC_SOCKET_REPLY, 1, 0, first.msg.count}, {ev});
    std::thread answerer([&] {
      auto req = peer.recv();
      if (!req.got)
        return;
      EXPECT_NE(req.msg.count, first.msg.count);
      int p[2];
      EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
      EXPECT_TRUE(peer.send_to(req.from, {FABRIC_SOCKET_REPLY, 1, 0, req.msg.count}, {p[0]}));
      close(p[0]);
      close(p[1]);
    });
    EXPECT_EQ(fabric_socket_request(fab, 1, 5, 4, got, 1), 1);
    answerer.join();
    EXPECT_TRUE(is_pipe(got[0])) << "took the late answer of the request before";
    close(got[0]);
    close(ev);
  }
  fabric_release(fab);
}

// An attach first learns who holds the lower port's control name (an Open
// without descriptors, answered with the holder's credentials); only a
// holder of our user gets the descriptors. A port of ours that answers
// wrongly fails the attach with its own message; a holder of another user
// gets nothing and the process starts without it. The lower port here is a
// child process that speaks the datagrams itself.
TEST_F(FabricControl, AttachChecksTheLowerPortsAnswer) {
  struct Case {
    const char *what;
    uid_t holder;  // user the holder answers as
    struct fabric_msg answer;
    int nfds;
    bool attached;  // fabric_create succeeds (with no peer)
  };
  const std::string at = "@" + name;
  const Case cases[] = {
      {"refused", 0, {FABRIC_REFUSED, 0, EPERM, 0}, 0, false},
      {"another command", 0, {FABRIC_CLOSED, 0, 0, 0}, 0, false},
      {"two descriptors", 0, {FABRIC_OPEN, 0, 1024, 128}, 2, false},
      {"holder of another user", 65534, {}, 0, true},
  };
  const std::string logs[] = {
      "Fabric port #0 attach denied: Operation not permitted",
      "Unexpected fabric command from " + at + "0.control got 2 expected 0",
      "Unexpected fabric fds from " + at + "0.control got 2 expected 3",
      "Fabric port #1 not attached to port #0: its holder is of another user",
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto &k = cases[i];
    SCOPED_TRACE(k.what);
    LogCapture capture(3);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
      RawPeer lower(name, 0, "control");
      char b = 1;
      if (write(ready[1], &b, 1) != 1)
        _exit(3);
      // From an autobound name: five hex digits, no fabric name a stranger
      // could have taken beforehand.
      auto hello = lower.recv(5000);
      if (!hello.got || hello.msg.command != FABRIC_OPEN || hello.msg.port != 1 || !hello.fds.empty() ||
          !is_autobound(hello.from))
        _exit(4);
      if (k.holder && (setgroups(0, nullptr) < 0 || setgid(k.holder) < 0 || setuid(k.holder) < 0))
        _exit(5);
      if (!lower.send_to(hello.from, {FABRIC_OPEN, 0, 1024, 128}))
        _exit(6);
      if (k.holder) {
        // Once the attach has ended, nothing more came.
        if (read(done[0], &b, 1) != 1)
          _exit(7);
        auto more = lower.recv(1);
        _exit(more.got ? 8 : 0);
      }
      auto open = lower.recv(5000);
      if (!open.got || open.msg.command != FABRIC_OPEN || open.msg.port != 1 || open.fds.size() != 3 ||
          open.from != hello.from)
        _exit(9);
      std::vector<int> fds;
      for (int j = 0; j < k.nfds; j++)
        fds.push_back(eventfd(0, 0));
      _exit(lower.send_to(open.from, k.answer, fds) ? 0 : 10);
    }
    close(ready[1]);
    close(done[0]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    close(ready[0]);
    int before = open_fd_count() - 1;  // without done[1], closed below
    struct fabric_config c = config();
    struct fabric *fab = fabric_create(sched, pool, &c);
    EXPECT_EQ(fab != nullptr, k.attached);
    if (fab) {
      EXPECT_EQ(fabric_count_peers(fab), 0u);
    }
    if (k.holder) {
      EXPECT_EQ(write(done[1], &b, 1), 1);
    }
    close(done[1]);
    fabric_release(fab);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(was_logged("Attached port #1 to switch fabric"));
    EXPECT_EQ(count_logged(logs[i]), 1u);
    EXPECT_EQ(open_fd_count(), before) << "nothing of the failed attach stays open";
  }
}

// The memory and event descriptors of a peer are taken only as what their
// slot needs: memory files whose size is sealed (a peer that could shrink
// its pool after we mapped it would make our next read fault), and an
// eventfd. Our own memory files cannot be shrunk or grown by anyone.
TEST_F(FabricControl, PeerDescriptorsOfTheWrongKindAreRefused) {
  const off_t pool_size = 1024 * 128, ring_size = static_cast<off_t>(fabric_ring_size(64));
  enum Kind { SEALED, SHRINK_ONLY, UNSEALED, REGULAR_FILE, EVENTFD, PIPE };
  auto make = [&](Kind kind, off_t size) -> int {
    int f = -1;
    switch (kind) {
      case SEALED:
      case SHRINK_ONLY:
      case UNSEALED:
        f = memfd_create("peer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_EQ(ftruncate(f, size), 0);
        if (kind != UNSEALED) {
          EXPECT_EQ(fcntl(f, F_ADD_SEALS, kind == SEALED ? F_SEAL_SHRINK | F_SEAL_GROW : F_SEAL_SHRINK), 0);
        }
        return f;
      case REGULAR_FILE: {
        char path[] = "/tmp/fabric-peer-XXXXXX";
        f = mkostemp(path, O_CLOEXEC);
        unlink(path);
        EXPECT_EQ(ftruncate(f, size), 0);
        return f;
      }
      case EVENTFD:
        return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      case PIPE: {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        close(p[1]);
        return p[0];
      }
    }
    return f;
  };
  struct Case {
    const char *what;
    Kind pool, ring, event;
    const char *log;  // NULL: the ring opens
  };
  const Case cases[] = {
      {"sealed memory files and an eventfd", SEALED, SEALED, EVENTFD, nullptr},
      {"unsealed pool", UNSEALED, SEALED, EVENTFD,
       "Refused the buffer pool of fabric port #1: not sealed against shrinking and growing"},
      {"pool that may still grow", SHRINK_ONLY, SEALED, EVENTFD,
       "Refused the buffer pool of fabric port #1: not sealed against shrinking and growing"},
      {"unsealed ring", SEALED, UNSEALED, EVENTFD,
       "Refused the ring of fabric port #1: not sealed against shrinking and growing"},
      {"regular file as pool", REGULAR_FILE, SEALED, EVENTFD, "Refused the buffer pool of fabric port #1: not a memory file"},
      {"eventfd as ring", SEALED, EVENTFD, EVENTFD, "Refused the ring of fabric port #1: not a memory file"},
      {"regular file as event descriptor", SEALED, SEALED, REGULAR_FILE,
       "Refused the event descriptor of fabric port #1: not an eventfd"},
      {"pipe as event descriptor", SEALED, SEALED, PIPE, "Refused the event descriptor of fabric port #1: not an eventfd"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    LogCapture capture(3);
    struct fabric_config c = config();
    struct fabric *fab = fabric_create_local(sched, pool, &c, 0);
    ASSERT_NE(fab, nullptr);
    int fds[3] = {make(k.pool, pool_size), make(k.ring, ring_size), make(k.event, 0)};
    int rc = fabric_open_recv(fab, 1, 1024, 128, fds[0], fds[1], fds[2]);
    EXPECT_EQ(rc, k.log ? -1 : 0);
    EXPECT_EQ(fab->ports[1].recv_map != nullptr, !k.log);
    if (k.log) {
      EXPECT_EQ(count_logged(k.log), 1u);
    }
    close(fds[0]);
    close(fds[1]);
    if (rc < 0)
      close(fds[2]);
    fabric_release(fab);
  }
  // Ours: the buffer pool and a ring towards a peer keep their size.
  struct fabric_config c = config();
  struct fabric *fab = fabric_create_local(sched, pool, &c, 0);
  ASSERT_NE(fab, nullptr);
  int ring = -1;
  ASSERT_EQ(fabric_open_send(fab, 1, &ring), 0);
  for (int fd : {fab->poolfd, ring}) {
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(ftruncate(fd, 0), -1) << "shrunk";
    EXPECT_EQ(ftruncate(fd, st.st_size + 4096), -1) << "grown";
  }
  close(ring);
  fabric_release(fab);
}

// Ring-opening failures: the sending side's messages are level 1, the
// receiving side's print whatever the configured level.
TEST_F(FabricControl, RingOpeningFailuresLogAtTheirLevels) {
  struct Case {
    int level;
    bool send;  // fabric_open_send a second time, else fabric_open_recv with a bad geometry
    const char *line;
    bool printed;
  };
  const Case cases[] = {
      {0, true, "Failed to open fabric port #1 for sending: File exists", false},
      {1, true, "Failed to open fabric port #1 for sending: File exists", true},
      {0, false, "Failed to open fabric port #1 for receving: Invalid argument", true},
      {-2, false, "Failed to open fabric port #1 for receving: Invalid argument", true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(k.line) + " at level " + std::to_string(k.level));
    struct fabric_config c = config();
    struct fabric *fab = fabric_create_local(sched, pool, &c, 0);
    ASSERT_NE(fab, nullptr);
    int ring = -1;
    ASSERT_EQ(fabric_open_send(fab, 1, &ring), 0);
    LogCapture capture(k.level);
    int again = -1;
    if (k.send)
      EXPECT_EQ(fabric_open_send(fab, 1, &again), -1);
    else
      EXPECT_EQ(fabric_open_recv(fab, 1, 1000, 128, ring, ring, -1), -1);
    EXPECT_EQ(was_logged(k.line), k.printed);
    close(ring);
    fabric_release(fab);
  }
}

}  // namespace

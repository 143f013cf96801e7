// portvaned processes joining one fabric, each test in a network namespace
// of its own (abstract socket names belong to a namespace): port numbers in
// start order, the port limit, the scale default, Get-Fabric, control
// datagrams from other users and forged identities, and a member killed
// and restarted.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fabric/fabric.h"
#include "tests/common/netns.h"
#include "tests/daemon/ctl_harness.h"

namespace {

using ctltest::RunDir;

// One daemon with a run directory of its own (its PID file and socket).
struct Member {
  RunDir run;
  ctltest::Daemon d;
  int status = -1;

  // Start and wait until it serves its control socket or exits.
  bool start(const std::vector<std::string> &env) {
    std::vector<std::string> args = {"-d", "--memory-size=1M", "--ring-size=64", "--disable-xsk", "--xdp-flows=0"};
    static int serial;
    d.dir = run.path;
    d.log = run.path + "/daemon-" + std::to_string(serial++) + ".log";
    std::vector<std::string> all = {ctltest::kDaemon};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char **e = ::environ; *e; e++)
      if (strncmp(*e, "RUNDIR=", 7) != 0 && strncmp(*e, "FABRIC_SIZE=", 12) != 0)
        envs.push_back(*e);
    envs.push_back("RUNDIR=" + run.path);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> argv, envp;
    for (auto &a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : envs)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    fflush(nullptr);
    d.pid = fork();
    if (d.pid == 0) {
      int fd = open(d.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 2);
      execve(ctltest::kDaemon.c_str(), argv.data(), envp.data());
      _exit(127);
    }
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
        // A named sender gets Refused back.
        struct timeval tv = {3, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        struct fabric_msg answer = {};
        if (recv(s, &answer, sizeof answer, 0) != sizeof answer)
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

}  // namespace

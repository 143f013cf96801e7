// The control socket against an unprivileged local user: a process of uid
// 65534 that asks and never reads, that joins without end, that runs the
// daemon out of descriptors, that passes notification descriptors leading
// to another daemon, or that sends thousands of refused requests to grow
// the log. Each attack runs against the portvaned binary in a network
// namespace of the test's own; while the first four run, a root client's
// requests are answered within 100 ms and a VXLAN flow through the daemon,
// between two veth pairs to a peer namespace, goes through without loss.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <dirent.h>
#include <thread>

#include "tests/common/shell.h"
#include "tests/daemon/ctl_harness.h"
#include "daemon/catalogue/ctlmsg.h"
#include "ipc/userver.h"

using namespace ctltest;

namespace {

using Bytes = std::vector<u8>;

constexpr u32 VNI_IN = 11, VNI_OUT = 22;
const u8 CLIENT_MAC[6] = {0x02, 0x00, 0x5e, 0x51, 0x00, 0x01};

// Subscriptions any peer may take: Update, Delete and Private of all objects.
const std::vector<u8> GLOBAL_FILTERS[3] = {sub_filter(PORTVANED_EVENT_UPDATE, 0, 0),
                                           sub_filter(PORTVANED_EVENT_DELETE, 0, 0),
                                           sub_filter(PORTVANED_EVENT_PRIVATE, 0, 0)};

// Open descriptors of a process.
int fd_count(pid_t pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d)
    return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The lowest descriptor number that a process has free.
int lowest_free_fd(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 1 << 20; fd++) {
    struct stat st;
    if (lstat((dir + std::to_string(fd)).c_str(), &st) < 0)
      return fd;
  }
  return -1;
}

long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// The status of a reply: 0 for a record, the Status value, or -1 when none came.
long status_of_reply(Client &c, const Bytes &request, u32 record_code) {
  Bytes reply;
  if (!c.request(request, reply) || reply.size() < 8)
    return -1;
  if (be32_at(reply, 0) == record_code)
    return 0;
  return be32_at(reply, 0) == PVND_MSG_STATUS ? static_cast<long>(be32_at(reply, 4)) : -1;
}

long add_device(Client &c, u32 ifindex) {
  Msg m(PVND_MSG_ADD_DEVICE);
  m.b32(ifindex).zeros(92).b16(static_cast<u16>(PVND_ENCAP_IP << 13)).zeros(54);
  return status_of_reply(c, m.bytes, PVND_MSG_NEW_DEVICE);
}

long add_socket(Client &c, u32 ifindex, const char *address, u16 port) {
  struct pvnd_sock_mib mib = {};
  mib.addr.sin.sin_family = AF_INET;
  mib.addr.sin.sin_port = htons(port);
  inet_pton(AF_INET, address, &mib.addr.sin.sin_addr);
  mib.proto = PVND_PROTO_VXLAN;
  mib.ifindex.set(ifindex);
  return status_of_reply(c, Msg(PVND_MSG_ADD_SOCKET).raw(&mib, sizeof mib).bytes, PVND_MSG_NEW_SOCKET);
}

// Add-Node with links; the new node's index, 0 on failure.
u32 add_node(Client &c, const struct pvnd_node_mib &node, const std::vector<struct pvnd_chain_link> &links) {
  alignas(8) u8 buffer[4096] = {};
  auto *m = pvnd_msg_init(reinterpret_cast<struct portvaned_msg *>(buffer), PVND_MSG_ADD_NODE);
  m->u.add_node.node = node;
  m->u.add_node.num_links.set(static_cast<u32>(links.size()));
  if (!links.empty())
    memcpy(m->u.add_node.links, links.data(), links.size() * sizeof(struct pvnd_chain_link));
  size_t length = offsetof(struct portvaned_msg, u.add_node.links) + links.size() * sizeof(struct pvnd_chain_link);
  Bytes reply;
  if (!c.request(Bytes(buffer, buffer + length), reply) || reply.size() < 8 + sizeof(struct pvnd_node_mib) ||
      be32_at(reply, 0) == PVND_MSG_STATUS)
    return 0;
  struct pvnd_node_mib made;
  memcpy(&made, reply.data() + 8, sizeof made);
  return made.index.get();
}

bool add_flow(Client &c, u32 node, const u8 *client) {
  alignas(8) u8 buffer[4096] = {};
  auto *m = pvnd_msg_init(reinterpret_cast<struct portvaned_msg *>(buffer), PVND_MSG_ADD_FLOW);
  m->u.flow.node.set(node);
  memcpy(m->u.flow.pvnClientMAC, client, 6);
  Bytes reply;
  return c.request(Bytes(buffer, buffer + 8 + sizeof(struct pvnd_flow_mib)), reply) && reply.size() >= 8 &&
         be32_at(reply, 0) != PVND_MSG_STATUS;
}

struct pvnd_chain_link chain_link(u32 a, u8 pa, u32 b, u8 pb) {
  struct pvnd_chain_link l = {};
  l.node_a.set(a);
  l.port_a = pa;
  l.node_b.set(b);
  l.port_b = pb;
  return l;
}

struct pvnd_node_mib vxlan_node(const char *peer, u32 vni) {
  struct pvnd_node_mib n = {};
  n.type = PVND_NODE_VXLAN;
  n.vni.set(vni);
  n.peer.sin.sin_family = AF_INET;
  n.peer.sin.sin_port = htons(4789);
  inet_pton(AF_INET, peer, &n.peer.sin.sin_addr);
  return n;
}

int udp_bound(const char *address, u16 port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, address, &at.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A process of uid and gid 65534 that runs an attack. The body writes one
// byte to its ready descriptor once the attack is in place and goes on
// until it is killed (its own loops end at a deadline too).
struct Attacker {
  pid_t pid = -1;

  bool start(const std::function<int(int ready)> &body, int timeout_ms = 60000) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
      return false;
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      struct rlimit rl;
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = rl.rlim_max < 8192 ? rl.rlim_max : 8192;
      setrlimit(RLIMIT_NOFILE, &rl);
      if (setgroups(0, nullptr) < 0 || setgid(kNobody) < 0 || setuid(kNobody) < 0)
        _exit(100);
      _exit(body(p[1]));
    }
    close(p[1]);
    struct pollfd pfd = {p[0], POLLIN, 0};
    char byte = 0;
    bool ready = pid > 0 && poll(&pfd, 1, timeout_ms) == 1 && read(p[0], &byte, 1) == 1;
    close(p[0]);
    return ready;
  }
  // Kill it; its exit status when it had ended by itself (else -1).
  int stop() {
    if (pid <= 0)
      return -1;
    int status = 0;
    int ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Attacker() { stop(); }
};

void signal_ready(int fd) {
  char byte = 1;
  (void)!write(fd, &byte, 1);
  close(fd);
}

// Wait for the parent to kill this process, at most a minute.
int hold() {
  for (int i = 0; i < 600; i++)
    usleep(100000);
  return 0;
}

// An abstract address of the given text.
struct sockaddr_un abstract_name(const std::string &text, socklen_t *length) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, text.data(), text.size());
  *length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + text.size());
  return a;
}

struct sockaddr_un path_name(const std::string &path) {
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// What a probe saw while an attack ran.
struct ProbeResult {
  int requests = 0;       // root requests made
  long slowest_ms = 0;    // the slowest of them (a failed one counts as 10 s)
  int sent = 0, got = 0;  // flow datagrams sent and received
};

class UnprivilegedAttacker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a network namespace and a client of another user";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    close(fd);
    ASSERT_TRUE(daemon_.start(dir_.path, args())) << daemon_.log_text();
    root_ = std::make_unique<Client>(daemon_.socket);
    ASSERT_TRUE(root_->ok());
  }

  static std::vector<std::string> args() { return {"--disable-fabric", "--disable-xsk", "--xdp-flows=0"}; }

  // Run fn with the calling thread in the peer namespace (commands it
  // runs and sockets it makes are there).
  void in_peer(const std::function<void()> &fn) {
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int other = open(("/proc/" + std::to_string(peer_ns_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(setns(other, CLONE_NEWNET), 0) << strerror(errno);
    fn();
    ASSERT_EQ(setns(own, CLONE_NEWNET), 0) << strerror(errno);
    close(own);
    close(other);
  }

  // A VXLAN route: datagrams of the client from the peer's 10.51.1.2 to
  // the daemon's socket on pvra leave pvsa for the peer's 10.51.2.2.
  void build_flow() {
    ASSERT_EQ(sh("command -v ip"), 0) << "needs the ip command to make the veth pairs";
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    fflush(nullptr);
    peer_ns_ = fork();
    if (peer_ns_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char byte = unshare(CLONE_NEWNET) == 0;
      (void)!write(ready[1], &byte, 1);
      for (int i = 0; i < 6000; i++)
        usleep(100000);
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, 1) << "the peer namespace was not made";
    const std::string pid = std::to_string(peer_ns_);
    ASSERT_EQ(sh("ip link add pvra type veth peer name pvrb netns " + pid + " && ip link add pvsa type veth peer name pvsb netns " +
                 pid + " && ip addr add 10.51.1.1/24 dev pvra && ip link set pvra up && ip addr add 10.51.2.1/24 dev pvsa"
                 " && ip link set pvsa up"),
              0);
    std::string mac_b;
    ASSERT_NO_FATAL_FAILURE(in_peer([&] {
      EXPECT_EQ(sh("ip link set lo up && ip addr add 10.51.1.2/24 dev pvrb && ip link set pvrb up && ip addr add "
                   "10.51.2.2/24 dev pvsb && ip link set pvsb up"),
                0);
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct ifreq ifr = {};
      strcpy(ifr.ifr_name, "pvsb");
      if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) {
        char text[18];
        const auto *m = reinterpret_cast<const u8 *>(ifr.ifr_hwaddr.sa_data);
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        mac_b = text;
      }
      if (fd >= 0)
        close(fd);
      in_ = udp_bound("10.51.1.2", 4789);
      out_ = udp_bound("10.51.2.2", 4789);
    }));
    ASSERT_GE(in_, 0);
    ASSERT_GE(out_, 0);
    ASSERT_EQ(sh("ip neigh replace 10.51.2.2 lladdr " + mac_b + " dev pvsa"), 0);
    const u32 va = if_nametoindex("pvra"), vb = if_nametoindex("pvsa");
    ASSERT_NE(va, 0u);
    ASSERT_NE(vb, 0u);
    ASSERT_EQ(add_device(*root_, va), 0) << daemon_.log_text();
    ASSERT_EQ(add_device(*root_, vb), 0) << daemon_.log_text();
    ASSERT_EQ(add_socket(*root_, va, "10.51.1.1", 4789), 0) << daemon_.log_text();
    ASSERT_EQ(add_socket(*root_, vb, "10.51.2.1", 4789), 0) << daemon_.log_text();
    u32 a = add_node(*root_, vxlan_node("10.51.1.2", VNI_IN), {});
    u32 b = add_node(*root_, vxlan_node("10.51.2.2", VNI_OUT), {});
    ASSERT_NE(a, 0u) << daemon_.log_text();
    ASSERT_NE(b, 0u) << daemon_.log_text();
    struct pvnd_node_mib rn = {};
    rn.type = PVND_NODE_ROUTE;
    rn.ifindexes[0].set(va);
    rn.ifindexes[1].set(vb);
    u32 route = add_node(*root_, rn, {chain_link(0, 0, a, 0), chain_link(a, 1, b, 1), chain_link(b, 0, 0, 1)});
    ASSERT_NE(route, 0u) << daemon_.log_text();
    ASSERT_TRUE(add_flow(*root_, route, CLIENT_MAC)) << daemon_.log_text();
    int big = 4 << 20;
    setsockopt(out_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    vb_ = vb;
    // The route carries a first datagram before any attack.
    ProbeResult warm = probe(0, 1);
    ASSERT_EQ(warm.got, 1) << "the flow does not go through the daemon\n" << daemon_.log_text();
  }

  void TearDown() override {
    if (in_ >= 0)
      close(in_);
    if (out_ >= 0)
      close(out_);
    if (peer_ns_ > 0) {
      kill(peer_ns_, SIGKILL);
      waitpid(peer_ns_, nullptr, 0);
    }
  }

  // Datagrams of the flow, one every 2 ms, for duration_ms (at least
  // minimum of them), while the root client asks every 20 ms; then a
  // bounded wait for the last datagrams.
  ProbeResult probe(int duration_ms, int minimum = 0) {
    ProbeResult r;
    std::atomic<bool> done{false};
    std::thread flow([&] {
      struct sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(4789);
      inet_pton(AF_INET, "10.51.1.1", &to.sin_addr);
      Bytes d(8 + 14 + 100);
      d[0] = 0x08;
      d[6] = VNI_IN;
      memcpy(d.data() + 8, "\x02\x00\x5e\x51\x00\x09", 6);
      memcpy(d.data() + 14, CLIENT_MAC, 6);
      d[20] = 0x88;
      d[21] = 0xb5;
      auto t0 = std::chrono::steady_clock::now();
      auto next = t0;
      while (r.sent < minimum || ms_since(t0) < duration_ms) {
        memcpy(d.data() + 22, &r.sent, sizeof r.sent);
        if (sendto(in_, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) ==
            static_cast<ssize_t>(d.size()))
          r.sent++;
        next += std::chrono::milliseconds(2);
        std::this_thread::sleep_until(next);
        u8 buf[2048];
        while (recv(out_, buf, sizeof buf, MSG_DONTWAIT) > 0)
          r.got++;
      }
      done = true;
    });
    Bytes dump = Msg(PVND_MSG_DUMP_NODES).bytes;
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      Bytes reply;
      bool ok = root_->request(dump, reply) && reply.size() >= 8 && be32_at(reply, 0) == PVND_MSG_NODES;
      long took = ok ? ms_since(t0) : 10000;
      r.slowest_ms = std::max(r.slowest_ms, took);
      r.requests++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    flow.join();
    wait_until(
        [&] {
          u8 buf[2048];
          while (recv(out_, buf, sizeof buf, MSG_DONTWAIT) > 0)
            r.got++;
          return r.got >= r.sent;
        },
        3000);
    return r;
  }

  // The probe's verdict while an attack runs.
  void expect_unharmed(const ProbeResult &r) {
    EXPECT_GT(r.requests, 10);
    EXPECT_LT(r.slowest_ms, 100) << "a root request waited " << r.slowest_ms << " ms";
    EXPECT_GE(r.sent, 400);
    EXPECT_EQ(r.got, r.sent) << "flow datagrams lost while the attack ran";
  }

  // The daemon's descriptor limit (soft and hard) set to n.
  void limit_descriptors(rlim_t n) {
    struct rlimit rl = {n, n};
    ASSERT_EQ(prlimit(daemon_.pid, RLIMIT_NOFILE, &rl, nullptr), 0) << strerror(errno);
  }

  RunDir dir_;
  Daemon daemon_;
  std::unique_ptr<Client> root_;
  int in_ = -1, out_ = -1;
  pid_t peer_ns_ = -1;
  u32 vb_ = 0;
};

// Fresh sockets, unconnected and connected to the daemon, that each ask a
// dozen times (refused requests too) and never read: no reply to them may
// hold up the daemon, and none may take the room of a root client's reply.
TEST_F(UnprivilegedAttacker, ClientsThatNeverReadDoNotStallTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(build_flow());
  std::string server = daemon_.socket;
  Attacker attacker;
  ASSERT_TRUE(attacker.start([&](int ready) {
    struct sockaddr_un to = path_name(server);
    Bytes refused = Msg(PVND_MSG_ADD_NODE).zeros(344).b32(0).bytes;
    std::vector<int> open;
    auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; ms_since(t0) < 60000; round++) {
      int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
      socklen_t length;
      struct sockaddr_un me = abstract_name("pv-attack-" + std::to_string(getpid()) + "-" + std::to_string(round), &length);
      if (bind(fd, reinterpret_cast<struct sockaddr *>(&me), length) < 0)
        return 2;
      if (round % 2 && connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0)
        return 3;
      for (int i = 0; i < 12; i++) {
        struct umsghdr h = {i == 5 ? UMSG_TYPE_REQUEST : (i % 2 ? UMSG_TYPE_SYNC : UMSG_TYPE_GET_LOG), UMSG_REQ,
                            static_cast<u16>(i)};
        struct iovec iov[2] = {{&h, sizeof h}, {refused.data(), i == 5 ? refused.size() : 0}};
        struct msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        sendmsg(fd, &msg, 0);
      }
      open.push_back(fd);
      if (open.size() > 64) {
        close(open.front());
        open.erase(open.begin());
      }
      if (round == 8)
        signal_ready(ready);
      usleep(1000);
    }
    return 0;
  }));
  ProbeResult r = probe(2000);
  expect_unharmed(r);
  // The drops are counted, not logged one by one.
  EXPECT_TRUE(daemon_.wait_log("IPC replies dropped for unprivileged clients"));
  EXPECT_FALSE(daemon_.log_has("Dropping IPC reply to @pv-attack-"));
  attacker.stop();
}

// Hundreds of sockets that join three groups each: memberships of one
// unprivileged user are capped, and however many there are, pruning reads
// the kernel's socket table once.
TEST_F(UnprivilegedAttacker, MembershipsOfOneUserAreCappedAndCheap) {
  ASSERT_NO_FATAL_FAILURE(build_flow());
  ASSERT_NO_FATAL_FAILURE(limit_descriptors(8192));
  ASSERT_TRUE(root_->ok());
  ASSERT_TRUE(uclient_sync(root_->client));
  const int base = fd_count(daemon_.pid);
  std::string server = daemon_.socket;
  Attacker attacker;
  ASSERT_TRUE(attacker.start([&](int ready) {
    std::vector<struct uclient *> clients;
    int joined = 0;
    for (int i = 0; i < 400; i++) {
      struct uclient *c = uclient_create(server.c_str());
      if (!c)
        return 2;
      clients.push_back(c);
      for (const auto &filter : GLOBAL_FILTERS)
        joined += uclient_join(c, filter.data(), static_cast<u32>(filter.size())) == 0;
    }
    if (joined == 0)
      return 3;
    signal_ready(ready);
    return hold();
  }));
  const int held = fd_count(daemon_.pid) - base;
  ProbeResult r = probe(2000);
  expect_unharmed(r);
  EXPECT_EQ(held, static_cast<int>(USERVER_MEMBERS_PER_UID)) << "descriptors the daemon holds for one unprivileged user";
  EXPECT_TRUE(daemon_.log_has("failed to join multicast group: " + std::string(strerror(EMFILE))));
  // A root client is not capped.
  Client other(daemon_.socket);
  ASSERT_TRUE(other.ok());
  for (int i = 0; i < 40; i++)
    ASSERT_TRUE(other.join(sub_filter(PORTVANED_EVENT_DELETE, 0, static_cast<u8>(i)))) << i;
  attacker.stop();
}

// With the daemon's descriptor limit lowered, an unprivileged user holds at
// most its share: root can still add what needs a descriptor, and once the
// user is gone its memberships are pruned, the table read through a
// descriptor the daemon keeps.
TEST_F(UnprivilegedAttacker, OneUserCannotRunTheDaemonOutOfDescriptors) {
  ASSERT_NO_FATAL_FAILURE(build_flow());
  ASSERT_TRUE(uclient_sync(root_->client));
  const int base = fd_count(daemon_.pid);
  ASSERT_NO_FATAL_FAILURE(limit_descriptors(200));
  std::string server = daemon_.socket;
  Attacker attacker;
  ASSERT_TRUE(attacker.start([&](int ready) {
    std::vector<struct uclient *> clients;
    for (int i = 0; i < 80; i++) {
      struct uclient *c = uclient_create(server.c_str());
      if (!c)
        return 2;
      clients.push_back(c);
      for (const auto &filter : GLOBAL_FILTERS)
        uclient_join(c, filter.data(), static_cast<u32>(filter.size()));
    }
    signal_ready(ready);
    return hold();
  }));
  EXPECT_LT(fd_count(daemon_.pid), 150);
  ProbeResult r = probe(1000);
  expect_unharmed(r);
  EXPECT_EQ(add_socket(*root_, vb_, "10.51.2.1", 4790), 0) << daemon_.log_text();
  attacker.stop();
  // Pruned at a request served a second later.
  EXPECT_TRUE(wait_until(
      [&] {
        uclient_sync(root_->client);
        return fd_count(daemon_.pid) <= base + 1;
      },
      5000))
      << fd_count(daemon_.pid) << " descriptors, " << base << " before the attack";
  // Truly out of descriptors, a request that needs one says so.
  ASSERT_NO_FATAL_FAILURE(limit_descriptors(static_cast<rlim_t>(lowest_free_fd(daemon_.pid))));
  EXPECT_EQ(add_device(*root_, if_nametoindex("lo")), EMFILE) << daemon_.log_text();
  EXPECT_TRUE(daemon_.log_has("Failed to get name for ifindex 1: " + std::string(strerror(EMFILE))));
}

// A join may pass only one end of a socket pair: a socket connected to
// another daemon's control socket is refused, and one whose peer is renamed
// that way after the join gets no further notifications. Otherwise the
// other daemon takes this daemon's notifications, sent with root's
// credentials, for a root client's injected packets.
TEST_F(UnprivilegedAttacker, NotificationsDoNotReachAnotherDaemon) {
  ASSERT_NO_FATAL_FAILURE(build_flow());
  RunDir other_dir;
  Daemon other;
  ASSERT_TRUE(other.start(other_dir.path, args())) << other.log_text();
  std::string server = daemon_.socket, victim = other.socket;
  for (bool later : {false, true}) {
    SCOPED_TRACE(later ? "connected after the join" : "connected before the join");
    Attacker attacker;
    ASSERT_TRUE(attacker.start([&](int ready) {
      struct uclient *c = uclient_create(server.c_str());
      if (!c)
        return 2;
      struct sockaddr_un to = path_name(victim);
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
        return 3;
      int passed = pair[1];
      if (!later) {
        passed = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (connect(passed, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0)
          return 4;
      }
      const auto &filter = GLOBAL_FILTERS[1];
      int joined = uclient_transact(c, filter.data(), static_cast<u32>(filter.size()), UMSG_TYPE_JOIN, passed);
      if (later && (joined < 0 || connect(passed, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0))
        return 5;
      signal_ready(ready);
      return hold();
    }));
    for (int i = 0; i < 5; i++) {
      struct pvnd_node_mib null_node = {};
      null_node.type = PVND_NODE_NULL;
      u32 index = add_node(*root_, null_node, {});
      ASSERT_NE(index, 0u) << daemon_.log_text();
      Bytes reply;
      EXPECT_TRUE(root_->request(Msg(PVND_MSG_REMOVE_NODE).b32(index).bytes, reply));
    }
    ASSERT_TRUE(uclient_sync(root_->client));
    expect_unharmed(probe(1000));
    Client victim_root(victim);
    ASSERT_TRUE(victim_root.ok());
    ASSERT_TRUE(uclient_sync(victim_root.client));
    EXPECT_FALSE(other.log_has("injected packet")) << other.log_text();
    EXPECT_EQ(attacker.stop(), -1) << "the attacker failed on its own";
  }
  if (!daemon_.log_has("failed to join multicast group: " + std::string(strerror(EINVAL))))
    ADD_FAILURE() << "the join with a socket of the other daemon was not refused\n" << daemon_.log_text();
}

// Thousands of refused and malformed requests of an unprivileged user, of
// every kind that the daemon logs: each kind's line is there, but the log
// grows by a few lines a second, not by one a request; the count of what
// was left out goes with the next line of its kind. A root client's lines
// stay one per request.
TEST_F(UnprivilegedAttacker, RefusedRequestsDoNotFloodTheLog) {
  std::string server = daemon_.socket;
  const std::string unknown = "Discarding unknown control command 8 bytes\n";
  // What one datagram of each kind holds, and the line it causes.
  struct Kind {
    u8 type;
    Bytes payload;
    bool pass_pair;  // a join that passes one end of a socket pair
    std::string logged;
  };
  const std::vector<Kind> kinds = {
      {UMSG_TYPE_REQUEST, Msg(PVND_MSG_ADD_NODE).zeros(344).b32(0).bytes, false,
       "Permission denied for control command Add-Node"},
      {UMSG_TYPE_REQUEST, {0, 0, 0, 3, 0, 0, 0}, false, "Discarding short control command 7 bytes"},
      {UMSG_TYPE_REQUEST, Msg(107).bytes, false, unknown.substr(0, unknown.size() - 1)},
      {UMSG_TYPE_REQUEST, Msg(PVND_MSG_GET_MEMPOOL).b32(4).text("none").bytes, false,
       "Control command Get-Mempool failed: " + std::string(strerror(ENOENT))},
      {9, {}, false, "Bad UNIX socket IPC message type 9"},
      {UMSG_TYPE_JOIN, GLOBAL_FILTERS[0], false, "failed to join multicast group: " + std::string(strerror(EBADF))},
      {UMSG_TYPE_JOIN, {0, 4, 0, 0, 0, 0}, true, "Discarding short control command 6 bytes"},
  };
  constexpr int kRequests = 2000;
  ASSERT_TRUE(uclient_sync(root_->client));
  const size_t lines_before = daemon_.log_count("\n");
  auto t0 = std::chrono::steady_clock::now();
  Attacker attacker;
  ASSERT_TRUE(attacker.start([&](int ready) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    socklen_t length;
    struct sockaddr_un me = abstract_name("pv-flood-" + std::to_string(getpid()), &length);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&me), length) < 0)
      return 2;
    struct sockaddr_un to = path_name(server);
    // Shorter than any header: the daemon cannot even read it.
    const u8 stub[2] = {0, 1};
    for (int i = 0; i < kRequests; i++) {
      size_t k = static_cast<size_t>(i) % (kinds.size() + 1);
      if (k == kinds.size()) {
        if (sendto(fd, stub, sizeof stub, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0)
          return 3;
        continue;
      }
      const Kind &kind = kinds[k];
      struct umsghdr h = {kind.type, UMSG_REQ, static_cast<u16>(i)};
      Bytes payload = kind.payload;
      struct iovec iov[2] = {{&h, sizeof h}, {payload.data(), payload.size()}};
      struct msghdr msg = {};
      msg.msg_name = &to;
      msg.msg_namelen = sizeof to;
      msg.msg_iov = iov;
      msg.msg_iovlen = 2;
      int pair[2] = {-1, -1};
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      if (kind.pass_pair) {
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
          return 4;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
      }
      ssize_t sent = sendmsg(fd, &msg, 0);
      if (pair[0] >= 0) {
        close(pair[0]);
        close(pair[1]);
      }
      if (sent < 0)
        return 5;
    }
    // Served in order: once this is answered, so was every request before.
    struct uclient *c = uclient_create(server.c_str());
    if (!c || !uclient_sync(c))
      return 6;
    signal_ready(ready);
    // Then one refused request now and then, until killed.
    Bytes denied = kinds[0].payload;
    for (int i = 0; i < 200; i++) {
      if (uclient_transact(c, denied.data(), static_cast<u32>(denied.size()), UMSG_TYPE_REQUEST, -1) < 0)
        return 7;
      usleep(50000);
    }
    return 0;
  }));
  const long seconds = ms_since(t0) / 1000 + 1;
  const size_t grown = daemon_.log_count("\n") - lines_before;
  // Per kind (and the unreadable datagram) a first few lines and then one a
  // second, and the count of dropped replies once a second.
  const size_t bound = (kinds.size() + 1) * (USERVER_LOG_BURST + seconds + 1) + seconds + 1;
  EXPECT_LE(grown, bound) << kRequests << " refused requests in " << seconds << " s grew the log by " << grown
                          << " lines";
  for (const Kind &kind : kinds)
    EXPECT_TRUE(daemon_.log_has(kind.logged)) << kind.logged;
  EXPECT_TRUE(daemon_.log_has("Failed to read from UNIX socket: " + std::string(strerror(EMSGSIZE))));
  // The next line of a kind says how many were left out before it.
  EXPECT_TRUE(daemon_.wait_log(kinds[0].logged + " (", 5000)) << daemon_.log_text().substr(0, 4000);
  EXPECT_TRUE(daemon_.log_has(" more suppressed)\n"));
  attacker.stop();
  // A root client's line is there for every request, however many came.
  const size_t root_before = daemon_.log_count(unknown);
  for (int i = 0; i < 3 * static_cast<int>(USERVER_LOG_BURST); i++)
    EXPECT_EQ(status_of_reply(*root_, Msg(107).bytes, PVND_MSG_NODES), EBADMSG);
  EXPECT_EQ(daemon_.log_count(unknown), root_before + 3 * USERVER_LOG_BURST);
}

}  // namespace

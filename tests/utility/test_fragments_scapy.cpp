// Malformed, overlapping and truncated fragments from a peer, built with
// scapy, against the real portvaned in a namespace of its own: a UDP/IP
// device on the daemon's end of a veth pair with a GRE endpoint (IPv4) and
// a VXLAN endpoint (IPv6). The endpoint sockets are kernel sockets, so the
// daemon's namespace reassembles and drops first; each case checks that
// only the good datagrams reach the device (as Divert notifications, no
// flow being set up, and in the inet statistics), that every bad set
// was dropped and counted, and at the end that the packet pools are back to
// where they started once the reassembly timeout has passed.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "packet.h"
#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"

using namespace ctltest;

namespace {

const char kDaemonMac[] = "02:00:5e:77:00:01";
const char kPeerMac[] = "02:00:5e:77:00:02";
const char kDaemon4[] = "192.0.2.1", kPeer4[] = "192.0.2.2";
const char kDaemon6[] = "2001:db8:77::1", kPeer6[] = "2001:db8:77::2";

int sh(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Counters of the calling thread's namespace: "Ip:ReasmFails" style keys
// from /proc/net/snmp and /proc/net/netstat, "Ip6ReasmFails" style ones
// from /proc/net/snmp6.
std::map<std::string, long> kernel_counters() {
  std::map<std::string, long> out;
  for (const char *file : {"/proc/net/snmp", "/proc/net/netstat"}) {
    std::ifstream in(file);
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
      std::istringstream n(names), v(values);
      std::string prefix, name, value;
      n >> prefix;
      v >> value;
      while (n >> name && v >> value)
        out[prefix + name] = std::stol(value);
    }
  }
  std::ifstream in6("/proc/net/snmp6");
  std::string name;
  long value;
  while (in6 >> name >> value)
    out[name] = value;
  return out;
}

struct Diverted {
  std::vector<u32> sizes;
};

const struct pvnc_callbacks recorder = [] {
  struct pvnc_callbacks cb = {};
  cb.divert = [](void *u, u32, u8, struct packet *p) { static_cast<Diverted *>(u)->sizes.push_back(p->length); };
  return cb;
}();

struct Case {
  const char *name;
  bool reassembled;       // the datagram reaches the device whole
  u32 size;               // its IP size then
  const char *kernel;     // the daemon namespace's counter that must rise, or NULL
};

class FragmentsScapy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    if (sh("/usr/bin/python3 -c 'import scapy.all'") != 0)
      GTEST_FAIL() << "needs scapy for /usr/bin/python3";
    std::string id = std::to_string(getpid());
    dns_ = "fsd" + id;
    pns_ = "fsp" + id;
    dveth_ = "fsd" + id;
    pveth_ = "fsp" + id;
    made_ = true;
    ASSERT_EQ(sh("ip netns add " + dns_), 0);
    ASSERT_EQ(sh("ip netns add " + pns_), 0);
    const std::vector<std::string> setup = {
        "ip link add " + dveth_ + " netns " + dns_ + " address " + kDaemonMac + " type veth peer name " + pveth_ +
            " netns " + pns_ + " address " + kPeerMac,
        // Held fragments expire after one second in the daemon's namespace.
        "ip netns exec " + dns_ + " sysctl -qw net.ipv4.ipfrag_time=1 net.ipv6.ip6frag_time=1",
        "ip -n " + dns_ + " addr add " + kDaemon4 + "/24 dev " + dveth_,
        "ip -n " + dns_ + " addr add " + kDaemon6 + "/64 dev " + dveth_ + " nodad",
        "ip -n " + pns_ + " addr add " + kPeer4 + "/24 dev " + pveth_,
        "ip -n " + pns_ + " addr add " + kPeer6 + "/64 dev " + pveth_ + " nodad",
        "ip -n " + dns_ + " link set " + dveth_ + " up",
        "ip -n " + dns_ + " link set lo up",
        "ip -n " + pns_ + " link set " + pveth_ + " up",
        "ip -n " + pns_ + " link set lo up",
    };
    for (const auto &cmd : setup)
      ASSERT_EQ(sh(cmd), 0) << cmd;

    // This process enters the daemon's namespace, so that the daemon starts
    // in it and its kernel counters can be read here.
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open(("/run/netns/" + dns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    close(ns);
    ifindex_ = if_nametoindex(dveth_.c_str());
    ASSERT_NE(ifindex_, 0u);

    ASSERT_TRUE(daemon_.start(dir_.path, {"-d"})) << daemon_.log_text();
    pool_ = packet_pool_new(nullptr);
    client_ = pvnc_new(daemon_.socket.c_str(), &recorder, pool_, &diverted_);
    ASSERT_NE(client_, nullptr);

    struct pvnd_dev_mib dev = {};
    dev.ifindex.set(ifindex_);
    dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    ASSERT_EQ(pvnc_add_device(client_, &dev), 0) << strerror(errno) << daemon_.log_text();
    add_socket(AF_INET, kDaemon4, 0, PVND_PROTO_GRE);
    add_socket(AF_INET6, kDaemon6, 4789, PVND_PROTO_VXLAN);
    ASSERT_EQ(pvnc_join_divert(client_, ifindex_), 0);
  }

  void TearDown() override {
    if (client_)
      pvnc_free(client_);
    if (pool_)
      mempool_delete(pool_);
    if (daemon_.pid > 0) {
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.log_text();
    }
    if (home_ >= 0) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
      close(home_);
    }
    if (made_) {
      sh("ip netns del " + dns_);
      sh("ip netns del " + pns_);
    }
  }

  void add_socket(int family, const char *address, u16 port, u8 proto) {
    struct pvnd_sock_mib sock = {};
    if (family == AF_INET) {
      sock.addr.sin.sin_family = AF_INET;
      sock.addr.sin.sin_port = htons(port);
      inet_pton(AF_INET, address, &sock.addr.sin.sin_addr);
    } else {
      sock.addr.sin6.sin6_family = AF_INET6;
      sock.addr.sin6.sin6_port = htons(port);
      inet_pton(AF_INET6, address, &sock.addr.sin6.sin6_addr);
    }
    sock.proto = proto;
    sock.ifindex.set(ifindex_);
    ASSERT_EQ(pvnc_add_socket(client_, &sock), 0) << address << ": " << strerror(errno) << daemon_.log_text();
  }

  // Notifications read within timeout_ms until the condition holds.
  bool hear(const std::function<bool()> &condition, int timeout_ms) {
    return wait_until(
        [&] {
          struct pollfd pfd = {pvnc_fd(client_), POLLIN, 0};
          for (int i = 0; i < 1000 && poll(&pfd, 1, 0) > 0; i++)
            if (pvnc_process(client_) < 0)
              break;
          return condition();
        },
        timeout_ms);
  }

  // Used objects of every packet pool of the daemon, by name.
  std::map<std::string, u32> pools_in_use() {
    std::map<std::string, u32> used;
    const struct mempool_mib *records;
    int n = pvnc_dump_mempools(client_, &records);
    EXPECT_GT(n, 0) << strerror(errno);
    for (int i = 0; i < n; i++) {
      std::string name(records[i].memName, strnlen(records[i].memName, sizeof records[i].memName));
      if (name.find("packet") != std::string::npos)
        used[name] = records[i].memUsedObjects;
    }
    return used;
  }

  bool get_inet(struct inet_stats &v4, struct inet_stats &v6) {
    struct inet_params params;
    return pvnc_get_inet(client_, ifindex_, &params, &v4, &v6) == 0;
  }

  int send(const char *name, int ident) {
    std::string cmd = "ip netns exec " + pns_ + " /usr/bin/python3 " PV_SOURCE_DIR "/tests/utility/fragments.py " +
                      name + " " + pveth_ + " " + kPeerMac + " " + kDaemonMac + " " + kPeer4 + " " + kDaemon4 +
                      " " + kPeer6 + " " + kDaemon6 + " " + std::to_string(ident);
    int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::string dns_, pns_, dveth_, pveth_;
  bool made_ = false;
  int home_ = -1;
  u32 ifindex_ = 0;
  RunDir dir_;
  Daemon daemon_;
  struct mempool *pool_ = nullptr;
  struct pvnc_client *client_ = nullptr;
  Diverted diverted_;
};

TEST_F(FragmentsScapy, BadFragmentsAreDroppedAndCountedAndNothingLeaks) {
  // The IPv6 datagram: 40 + 8 (UDP) + 2392 bytes.
  const Case cases[] = {
      {"good4", true, 20 + 2400, nullptr},
      {"overlap4", false, 0, "Ip:ReasmFails"},
      {"badlen4", false, 0, "Ip:ReasmFails"},
      {"truncated4", false, 0, "IpExt:InTruncatedPkts"},
      {"toobig4", false, 0, "Ip:ReasmFails"},
      {"tiny4", true, 20 + 2400, nullptr},
      {"dup4", true, 20 + 2400, nullptr},
      {"good6", true, 40 + 2400, nullptr},
      {"overlap6", false, 0, "Ip6ReasmFails"},
      {"badlen6", false, 0, "Ip6InHdrErrors"},
      {"truncated6", false, 0, "Ip6InTruncatedPkts"},
      {"toobig6", false, 0, "Ip6InHdrErrors"},
      {"tiny6", false, 0, "Ip6InHdrErrors"},
      {"dup6", true, 40 + 2400, nullptr},
      {"good4", true, 20 + 2400, nullptr},
  };
  const std::map<std::string, u32> start = pools_in_use();
  ASSERT_FALSE(start.empty());
  struct inet_stats v4_before, v6_before;
  ASSERT_TRUE(get_inet(v4_before, v6_before));

  int ident = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    diverted_.sizes.clear();
    const auto kernel_before = kernel_counters();
    struct inet_stats v4a, v6a;
    ASSERT_TRUE(get_inet(v4a, v6a));
    ASSERT_EQ(send(c.name, ident++), 0);
    if (c.reassembled) {
      EXPECT_TRUE(hear([&] { return !diverted_.sizes.empty(); }, 3000)) << daemon_.log_text();
      ASSERT_EQ(diverted_.sizes.size(), 1u);
      EXPECT_EQ(diverted_.sizes[0], c.size);
    } else {
      // Dropped by the reassembly timeout at the latest.
      if (c.kernel) {
        EXPECT_TRUE(wait_until([&] { return kernel_counters()[c.kernel] > kernel_before.at(c.kernel); }, 3000))
            << c.kernel << " stayed at " << kernel_before.at(c.kernel);
      }
      hear([] { return false; }, 200);
      EXPECT_TRUE(diverted_.sizes.empty()) << diverted_.sizes[0] << " bytes diverted";
    }
    struct inet_stats v4b, v6b;
    ASSERT_TRUE(get_inet(v4b, v6b));
    bool v4 = c.name[strlen(c.name) - 1] == '4';
    // What reaches the device whole is counted as received and delivered:
    // by its stack's input checks (IPv4 GRE, the raw socket's header kept)
    // or as the kernel checked it (the IPv6 UDP endpoint). The kernel
    // reassembled it, so the stack holds no fragment and fails none.
    const struct {
      const char *family;
      const struct inet_stats &before, &after;
      bool counted;
    } families[] = {{"IPv4", v4a, v4b, c.reassembled && v4}, {"IPv6", v6a, v6b, c.reassembled && !v4}};
    for (const auto &f : families) {
      SCOPED_TRACE(f.family);
      EXPECT_EQ(f.after.in_receives.get() - f.before.in_receives.get(), f.counted ? 1u : 0u);
      EXPECT_EQ(f.after.in_octets.get() - f.before.in_octets.get(), f.counted ? c.size : 0u);
      EXPECT_EQ(f.after.in_delivers.get() - f.before.in_delivers.get(), f.counted ? 1u : 0u);
      // Nothing else moves: no error, truncation, fragment or output.
      struct inet_stats rest = f.after;
      rest.in_receives = f.before.in_receives;
      rest.in_octets = f.before.in_octets;
      rest.in_delivers = f.before.in_delivers;
      EXPECT_EQ(memcmp(&rest, &f.before, sizeof rest), 0);
    }
  }

  // The kernel's own reassembly queues are empty after its timeout, and the
  // daemon holds no packet of any case.
  EXPECT_TRUE(wait_until([&] { return pools_in_use() == start; }, 5000));
  const auto end = pools_in_use();
  for (const auto &[name, used] : start)
    EXPECT_EQ(end.at(name), used) << name;
  EXPECT_EQ(daemon_.log_count("Memory allocation failed"), 0u);
}

}  // namespace

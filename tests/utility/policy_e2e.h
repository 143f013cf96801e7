// Shared set-up of the policy-node tests against real kernels: network
// namespaces made for the test (names with the process id), veth links and
// kernel VXLAN devices in them, portvaned started inside its own namespace
// M, and the daemon side built through the client library: UDP/IP devices,
// VXLAN endpoints, VXLAN nodes and Route chains with one flow each.
//
// A route flow's id is derived from the route's first tunnel member's peer
// and the client MAC, while the UDP/IP device identifies a received VXLAN
// frame by its outer source address and inner source MAC; so every peer
// whose frames enter a chain has a route of its own, whose first member is
// the VXLAN node of that peer.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"

namespace policy_e2e {

using namespace ctltest;

inline int run(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string capture(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (!f)
    return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
    out.append(buffer, n);
  pclose(f);
  return out;
}

inline union pvnd_sockaddr sockaddr4(const char *address, u16 port) {
  union pvnd_sockaddr a = {};
  a.sin.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin.sin_addr);
  a.sin.sin_port = htons(port);
  return a;
}

inline struct pvnd_chain_link link(u32 a, u8 pa, u32 b, u8 pb) {
  struct pvnd_chain_link l = {};
  l.node_a.set(a);
  l.port_a = pa;
  l.node_b.set(b);
  l.port_b = pb;
  return l;
}

inline std::string mac_text(const u8 *mac) {
  char hw[18];
  snprintf(hw, sizeof hw, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return hw;
}

// ---- Floods from a raw IPv4 socket (IPPROTO_RAW: the kernel fills in the
// header checksum and the total length) ----

// A packet of a flood, written into buffer (at least 64 bytes) for its
// serial number: its size.
using raw_builder = std::function<size_t(u8 *buffer, u32 serial)>;

// IPv4 header of 20 bytes with the total size and protocol, from src to dst.
inline void raw_ip4(u8 *p, u16 size, u16 id, u8 proto, const char *src, const char *dst) {
  memset(p, 0, 20);
  p[0] = 0x45;
  p[2] = static_cast<u8>(size >> 8);
  p[3] = static_cast<u8>(size);
  p[4] = static_cast<u8>(id >> 8);
  p[5] = static_cast<u8>(id);
  p[8] = 64;
  p[9] = proto;
  inet_pton(AF_INET, src, p + 12);
  inet_pton(AF_INET, dst, p + 16);
}

// A TCP segment with ACK alone and no data: 40 bytes. Its checksum is
// right when checksum is set (the receiver answers it, with a reset when
// no connection has the tuple), else 0, almost always wrong (the receiver
// drops it).
inline size_t raw_lone_ack(u8 *p, const char *src, const char *dst, u16 sport, u16 dport, bool checksum = false) {
  raw_ip4(p, 40, 0, 6, src, dst);
  u8 *t = p + 20;
  memset(t, 0, 20);
  t[0] = static_cast<u8>(sport >> 8);
  t[1] = static_cast<u8>(sport);
  t[2] = static_cast<u8>(dport >> 8);
  t[3] = static_cast<u8>(dport);
  t[7] = 1;           // sequence number 1
  t[11] = 1;          // acknowledgement number 1
  t[12] = 5 << 4;     // data offset
  t[13] = 0x10;       // ACK
  t[14] = 0xff;       // window
  if (checksum) {
    u32 sum = 6 + 20;   // pseudo header: protocol and TCP length
    for (int i = 12; i < 20; i += 2)
      sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
    for (int i = 0; i < 20; i += 2)
      sum += static_cast<u32>(t[i] << 8 | t[i + 1]);
    while (sum >> 16)
      sum = (sum & 0xffff) + (sum >> 16);
    t[16] = static_cast<u8>(~sum >> 8);
    t[17] = static_cast<u8>(~sum);
  }
  return 40;
}

// A UDP datagram of 8 bytes of data, or the first fragment of a larger one
// (more fragments set, the UDP length claiming 32 bytes of data): 36 bytes.
inline size_t raw_udp(u8 *p, const char *src, const char *dst, u16 id, u16 sport, u16 dport, bool first_fragment) {
  raw_ip4(p, 36, id, 17, src, dst);
  if (first_fragment)
    p[6] = 0x20;
  u8 *u = p + 20;
  u[0] = static_cast<u8>(sport >> 8);
  u[1] = static_cast<u8>(sport);
  u[2] = static_cast<u8>(dport >> 8);
  u[3] = static_cast<u8>(dport);
  u[4] = 0;
  u[5] = first_fragment ? 40 : 16;
  u[6] = u[7] = 0;    // no checksum
  memset(u + 8, 'f', 8);
  return 36;
}

inline bool raw_send(int raw, const char *address, const u8 *p, size_t size) {
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, address, &to.sin_addr);
  return sendto(raw, p, size, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof to) ==
         static_cast<ssize_t>(size);
}

// Packets from serial on, sent to address in batches of 200, each batch
// once the daemon has read the one before or lost what it could not read
// (arrived() reached the number sent, or did not move for 50 ms: a
// sanitizer build on a loaded machine is slow), until want of them arrived
// or five times as many were sent. The number that arrived.
inline u32 raw_flood(int raw, const char *address, u32 want, const raw_builder &build,
                     const std::function<u32()> &arrived, u32 &serial) {
  const u32 start = arrived();
  u32 sent = 0, got = 0;
  u8 p[64];
  while (got < want && sent < 5 * want) {
    for (u32 b = 0; b < 200; b++, sent++, serial++)
      EXPECT_TRUE(raw_send(raw, address, p, build(p, serial))) << strerror(errno);
    u32 last = 0;
    for (int i = 0, stalled = 0; i < 1000 && stalled < 25; i++) {
      got = arrived() - start;
      if (got >= sent)
        break;
      stalled = got == last ? stalled + 1 : 0;
      last = got;
      usleep(2000);
    }
  }
  return got;
}

// rate packets a second to address, in steps of 10 ms, until stop is set
// or seconds have passed: the number sent. For a thread of its own.
inline u32 raw_paced(int raw, const char *address, u32 rate, u32 seconds, const raw_builder &build,
                     const std::atomic<bool> &stop) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  u32 sent = 0;
  u8 p[64];
  for (u32 step = 1; !stop && step <= seconds * 100; step++) {
    for (const u32 due = rate * step / 100; sent < due; sent++)
      if (!raw_send(raw, address, p, build(p, sent)))
        return sent;
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * step));
  }
  return sent;
}

// The record of a VXLAN node towards peer:4789 over ifindex.
inline struct pvnd_node_mib vxlan_node_record(const char *peer, u32 vni, u32 ifindex) {
  struct pvnd_node_mib n = {};
  n.type = PVND_NODE_VXLAN;
  n.peer = sockaddr4(peer, 4789);
  n.vni.set(vni);
  n.ifindexes[0].set(ifindex);
  return n;
}

class PolicyE2E : public ::testing::Test {
 protected:

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    if (run("command -v ethtool") != 0)
      GTEST_FAIL() << "needs ethtool to turn off the VXLAN devices' checksum offload";
    static int serial;
    base_ = "pvpe" + std::to_string(getpid()) + "x" + std::to_string(serial++);
  }

  void TearDown() override {
    pvnc_free(client);
    client = nullptr;
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    for (const std::string &ns : made_)
      run("ip netns del " + ns);
  }

  // A namespace named after the test's base and tag, with loopback up.
  std::string make_ns(const std::string &tag) {
    std::string ns = base_ + tag;
    EXPECT_EQ(run("ip netns add " + ns), 0) << ns;
    made_.push_back(ns);
    EXPECT_EQ(run(in(ns, "ip link set lo up")), 0);
    return ns;
  }

  static std::string in(const std::string &ns, const std::string &cmd) {
    return "ip netns exec " + ns + " sh -c '" + cmd + "'";
  }

  // A veth pair between two namespaces with IPv4 addresses /24 and an MTU.
  static int veth(const std::string &ns1, const char *if1, const char *addr1, const std::string &ns2, const char *if2,
                  const char *addr2, u32 mtu) {
    std::string m = std::to_string(mtu);
    if (run(in(ns1, std::string("ip link add ") + if1 + " mtu " + m + " type veth peer name " + if2 + " mtu " + m +
                        " netns " + ns2)) != 0)
      return -1;
    if (run(in(ns1, std::string("ip addr add ") + addr1 + "/24 dev " + if1 + " && ip link set dev " + if1 + " up")) != 0)
      return -1;
    return run(in(ns2, std::string("ip addr add ") + addr2 + "/24 dev " + if2 + " && ip link set dev " + if2 + " up"));
  }

  // A kernel VXLAN device "vx" in ns towards the daemon's endpoint, with an
  // inner IPv4 (/24) and optional IPv6 (/64) address and an MTU.
  static int kernel_vxlan(const std::string &ns, const u8 *mac, u32 vni, const char *local, const char *remote,
                          const char *inner4, const char *inner6, u32 mtu) {
    std::string cmd = "ip link add vx address " + mac_text(mac) + " type vxlan id " + std::to_string(vni) + " local " +
                      local + " remote " + remote + " dstport 4789 nolearning udpcsum && ip link set dev vx mtu " +
                      std::to_string(mtu) + " addrgenmode none && ip addr add " + inner4 + "/24 dev vx";
    if (inner6)
      cmd += std::string(" && ip addr add ") + inner6 + "/64 dev vx nodad";
    cmd += " && ethtool -K vx tx off && ip link set dev vx up";
    return run(in(ns, cmd));
  }

  // Run fn with this thread in the network namespace ns.
  static void in_netns(const std::string &ns, const std::function<void()> &fn) {
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    ASSERT_GE(there, 0);
    ASSERT_EQ(setns(there, CLONE_NEWNET), 0) << strerror(errno);
    fn();
    EXPECT_EQ(setns(home, CLONE_NEWNET), 0) << strerror(errno);
    close(home);
    close(there);
  }

  // Start portvaned inside ns with the options; the client is made there too
  // (its abstract address lives in a network namespace).
  void start_daemon(const std::string &ns, const std::vector<std::string> &args) {
    bool started = false;
    in_netns(ns, [&] {
      started = daemon.start(dir.path, args);
      if (started)
        client = pvnc_new(daemon.socket.c_str(), nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(started) << daemon.log_text();
    ASSERT_NE(client, nullptr);
    daemon_ns_ = ns;
  }

  // Another client of the daemon, with notification callbacks.
  struct pvnc_client *other_client(const struct pvnc_callbacks *callbacks, struct mempool *pool, void *user) {
    struct pvnc_client *c = nullptr;
    in_netns(daemon_ns_, [&] { c = pvnc_new(daemon.socket.c_str(), callbacks, pool, user); });
    return c;
  }

  // The interface index of a device in a namespace.
  static u32 ifindex_in(const std::string &ns, const char *ifname) {
    return static_cast<u32>(atoi(capture(in(ns, std::string("cat /sys/class/net/") + ifname + "/ifindex")).c_str()));
  }

  // A UDP/IP device on ifindex with a VXLAN endpoint at address:4789.
  void udpip_endpoint(u32 ifindex, const char *address) {
    struct pvnd_dev_mib dev = {};
    dev.ifindex.set(ifindex);
    dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_sock_mib sock = {};
    sock.addr = sockaddr4(address, 4789);
    sock.proto = PVND_PROTO_VXLAN;
    sock.ifindex.set(ifindex);
    ASSERT_EQ(pvnc_add_socket(client, &sock), 0) << strerror(errno) << daemon.log_text();
  }

  // A node of the record: its index, 0 on failure.
  u32 add_node(struct pvnd_node_mib n, const std::vector<struct pvnd_chain_link> &links = {}) {
    EXPECT_EQ(pvnc_add_node(client, &n, links.empty() ? nullptr : links.data(), static_cast<u32>(links.size())), 0)
        << strerror(errno) << daemon.log_text();
    return n.index.get();
  }

  u32 vxlan_node(const char *peer, u32 vni, u32 ifindex) { return add_node(vxlan_node_record(peer, vni, ifindex)); }

  // A route of the links with one flow for the client MAC; its flow id.
  struct pvnd_fid route(const std::vector<struct pvnd_chain_link> &links, const u8 *client_mac, u32 *index = nullptr) {
    struct pvnd_node_mib n = {};
    n.type = PVND_NODE_ROUTE;
    u32 r = add_node(n, links);
    EXPECT_NE(r, 0u);
    struct pvnd_flow_mib f = {};
    f.node.set(r);
    memcpy(f.pvnClientMAC, client_mac, 6);
    f.flags.set(PVND_FLOW_UDP_CSUM);
    EXPECT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
    if (index)
      *index = r;
    return f.fid;
  }

  // The pools of the daemon by name and the objects in use in each.
  std::vector<std::pair<std::string, u32>> pools() {
    const struct mempool_mib *records = nullptr;
    int n = pvnc_dump_mempools(client, &records);
    std::vector<std::pair<std::string, u32>> out;
    for (int i = 0; i < n; i++)
      out.push_back({records[i].memName, records[i].memUsedObjects});
    return out;
  }

  RunDir dir;
  Daemon daemon;
  struct pvnc_client *client = nullptr;
  std::string base_;
  std::string daemon_ns_;
  std::vector<std::string> made_;
};

}  // namespace policy_e2e

// VXLAN against the kernel through the real portvaned: two peer namespaces
// (A and B), each with a kernel VXLAN device whose remote is the daemon's
// namespace (M), and portvaned in M carrying the inner Ethernet traffic
// between them through Route chains of two VXLAN nodes. Echo requests and
// a 1 MB TCP transfer checked by hash go both ways, over IPv4 and IPv6
// outer headers, with the kernel's UDP checksums on and off.
//
// A route flow's id is derived from the route's peer (its first tunnel
// member) and the client MAC, while the UDP/IP device identifies a received
// VXLAN frame by its outer source address and inner source MAC. So each
// direction has a route of its own: route AB (peer A, flow of A's inner
// MAC) takes A's frames to B, route BA (peer B, flow of B's inner MAC)
// takes B's frames to A.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/e2e.h"
#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"

using namespace ctltest;
using namespace e2e;
using Bytes = std::vector<u8>;

namespace {

constexpr u32 VNI_A = 4100, VNI_B = 4200;
const u8 MAC_A[6] = {0x02, 0x00, 0x5e, 0xaa, 0x00, 0x01};
const u8 MAC_B[6] = {0x02, 0x00, 0x5e, 0xbb, 0x00, 0x02};
const char *const INNER_A = "10.231.0.1";
const char *const INNER_B = "10.231.0.2";
constexpr size_t TRANSFER = 1 << 20;

// Echo requests, and a TCP sender and receiver that print the SHA-256 of
// what went through, all with bounded waits.
const char *const HELPER = R"PY(
import hashlib, os, random, socket, struct, sys, time

def csum(b):
    if len(b) % 2:
        b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff

def ping(dst, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ident = os.getpid() & 0xffff
    got = 0
    for seq in range(1, count + 1):
        body = struct.pack('!HH', ident, seq) + bytes(range(56))
        pkt = struct.pack('!BBH', 8, 0, 0) + body
        pkt = struct.pack('!BBH', 8, 0, csum(pkt)) + body
        s.sendto(pkt, (dst, 0))
        until = time.monotonic() + 2.0
        while time.monotonic() < until:
            s.settimeout(max(0.01, until - time.monotonic()))
            try:
                data, addr = s.recvfrom(2048)
            except socket.timeout:
                break
            ihl = (data[0] & 0x0f) * 4
            icmp = data[ihl:]
            if addr[0] == dst and icmp[0] == 0 and struct.unpack('!HH', icmp[4:8]) == (ident, seq) \
                    and icmp[8:] == bytes(range(56)):
                got += 1
                break
    print(got)

def serve(addr, port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(1)
    s.settimeout(20)
    c, _ = s.accept()
    c.settimeout(20)
    h = hashlib.sha256()
    n = 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        h.update(b)
        n += len(b)
    print(n, h.hexdigest())

def send(addr, port, size, seed):
    data = random.Random(seed).randbytes(size)
    for _ in range(50):
        try:
            c = socket.create_connection((addr, port), timeout=0.3)
            break
        except OSError:
            time.sleep(0.1)
    else:
        print(0, 'no-connection')
        return
    c.settimeout(20)
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
    c.close()
    print(size, hashlib.sha256(data).hexdigest())

mode = sys.argv[1]
if mode == 'ping':
    ping(sys.argv[2], int(sys.argv[3]))
elif mode == 'serve':
    serve(sys.argv[2], int(sys.argv[3]))
else:
    send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
)PY";

// The outer addressing of one case: A–M on link 1, M–B on link 2.
struct Outer {
  const char *a, *ma, *mb, *b;
  int prefix;
};
constexpr Outer OUTER4 = {"10.230.1.1", "10.230.1.254", "10.230.2.254", "10.230.2.1", 24};
constexpr Outer OUTER6 = {"fd79:1::1", "fd79:1::fe", "fd79:2::fe", "fd79:2::1", 64};

struct VxCase {
  const char *name;
  bool v6;
  bool csum;
};

u16 be16_of(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }

int serial;

class VxlanRouteE2E : public ::testing::TestWithParam<VxCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    if (access("/usr/bin/python3", X_OK) != 0)
      GTEST_FAIL() << "needs /usr/bin/python3 for the inner traffic";
    if (sh("command -v ethtool") != 0)
      GTEST_FAIL() << "needs ethtool to turn off the VXLAN devices' checksum offload";
    const VxCase &c = GetParam();
    const Outer &o = c.v6 ? OUTER6 : OUTER4;
    std::string base = "pvxr" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ns_a = base + "a";
    ns_m = base + "m";
    ns_b = base + "b";
    for (const std::string &ns : {ns_a, ns_m, ns_b})
      ASSERT_NO_FATAL_FAILURE(add_namespace(made, ns));
    ASSERT_EQ(sh(in(ns_a, veth_to("va", "ma", ns_m))), 0);
    ASSERT_EQ(sh(in(ns_b, veth_to("vb", "mb", ns_m))), 0);
    std::string nodad = c.v6 ? " nodad" : "";
    auto plen = "/" + std::to_string(o.prefix);
    ASSERT_EQ(sh(in(ns_a, address_up(o.a + plen, "va", nodad))), 0);
    ASSERT_EQ(sh(in(ns_b, address_up(o.b + plen, "vb", nodad))), 0);
    ASSERT_EQ(sh(in(ns_m, address_up(o.ma + plen, "ma", nodad) + " && " + address_up(o.mb + plen, "mb", nodad))), 0);
    std::string csum = c.v6 ? (c.csum ? "" : " udp6zerocsumtx udp6zerocsumrx") : (c.csum ? " udpcsum" : " noudpcsum");
    // Checksum offload is off on the VXLAN devices: the kernel would leave
    // the inner TCP checksum for a NIC to complete, and over veth nothing
    // does, while the daemon carries the inner frame byte for byte.
    auto vxlan = [&](const std::string &ns, const u8 *mac, u32 vni, const char *local, const char *remote,
                     const char *inner) {
      return sh(in(ns, vxlan_add(mac, vni, local, remote) + csum +
                            " && ip link set dev vx mtu 1400 addrgenmode none && ip addr add " + inner +
                            "/24 dev vx && ethtool -K vx tx off && ip link set dev vx up"));
    };
    ASSERT_EQ(vxlan(ns_a, MAC_A, VNI_A, o.a, o.ma, INNER_A), 0);
    ASSERT_EQ(vxlan(ns_b, MAC_B, VNI_B, o.b, o.mb, INNER_B), 0);

    helper = dir.path + "/inner.py";
    std::ofstream(helper) << HELPER;

    // The daemon starts inside M: the child of the fork inherits the
    // network namespace of the thread that forks.
    bool started = false;
    in_namespace(ns_m, [&] {
      if_ma = if_nametoindex("ma");
      if_mb = if_nametoindex("mb");
      started = daemon.start(dir.path, {"-d"});
      // The client's own address is an abstract one, which lives in a
      // network namespace: it is made in M too, where the daemon answers.
      if (started)
        client = pvnc_new(daemon.socket.c_str(), nullptr, nullptr, nullptr);
      return 0;
    });
    ASSERT_TRUE(started) << daemon.log_text();
    ASSERT_NE(if_ma, 0u);
    ASSERT_NE(if_mb, 0u);
    ASSERT_NE(client, nullptr);
  }

  void TearDown() override {
    pvnc_free(client);
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    remove_namespaces(made);
  }

  // The daemon's side: a UDP/IP device and a VXLAN socket on each of M's
  // links, a VXLAN node per peer, and a route with one flow per direction.
  void configure() {
    const VxCase &c = GetParam();
    const Outer &o = c.v6 ? OUTER6 : OUTER4;
    for (u32 ifindex : {if_ma, if_mb}) {
      struct pvnd_dev_mib dev = {};
      dev.ifindex.set(ifindex);
      dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
      ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
    }
    for (auto [ifindex, address] : {std::pair{if_ma, o.ma}, std::pair{if_mb, o.mb}}) {
      struct pvnd_sock_mib sock = {};
      sock.addr = sockaddr_of(c.v6, address, 4789);
      sock.proto = PVND_PROTO_VXLAN;
      sock.ifindex.set(ifindex);
      ASSERT_EQ(pvnc_add_socket(client, &sock), 0) << strerror(errno) << daemon.log_text();
    }
    auto vxlan_node = [&](const char *peer, u32 vni, u32 ifindex) {
      struct pvnd_node_mib n = {};
      n.type = PVND_NODE_VXLAN;
      n.peer = sockaddr_of(c.v6, peer, 4789);
      n.vni.set(vni);
      n.ifindexes[0].set(ifindex);
      EXPECT_EQ(pvnc_add_node(client, &n, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
      return n.index.get();
    };
    u32 va = vxlan_node(o.a, VNI_A, if_ma), vb = vxlan_node(o.b, VNI_B, if_mb);
    ASSERT_NE(va, 0u);
    ASSERT_NE(vb, 0u);
    auto route = [&](u32 from, u32 to, const u8 *client_mac) {
      const std::vector<struct pvnd_chain_link> links = {link(0, 0, from, 0), link(from, 1, to, 1),
                                                         link(to, 0, 0, 1)};
      struct pvnd_node_mib n = {};
      n.type = PVND_NODE_ROUTE;
      ASSERT_EQ(pvnc_add_node(client, &n, links.data(), static_cast<u32>(links.size())), 0)
          << strerror(errno) << daemon.log_text();
      struct pvnd_flow_mib f = {};
      f.node = n.index;
      memcpy(f.pvnClientMAC, client_mac, 6);
      f.flags.set(c.csum ? PVND_FLOW_UDP_CSUM : 0);
      ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
      routes.push_back(n.index.get());
      fids.push_back(f.fid);
    };
    route(va, vb, MAC_A);
    route(vb, va, MAC_B);
  }

  // Replies to count echo requests sent from ns to the address.
  int ping(const std::string &ns, const char *to, int count) {
    std::string out = capture("timeout 30 ip netns exec " + ns + " /usr/bin/python3 " + helper + " ping " + to + " " +
                              std::to_string(count) + " 2>&1");
    return atoi(out.c_str());
  }

  // A TCP transfer from ns `from` to the server in ns `to`: true when the
  // receiver got all bytes with the sender's hash.
  void transfer(const std::string &from, const std::string &to, const char *to_address, int port, int seed) {
    std::string received = dir.path + "/received-" + std::to_string(port);
    std::string cmd = "(timeout 30 ip netns exec " + to + " /usr/bin/python3 " + helper + " serve " + to_address +
                      " " + std::to_string(port) + " > " + received + " 2>&1 &) ; timeout 30 ip netns exec " + from +
                      " /usr/bin/python3 " + helper + " send " + to_address + " " + std::to_string(port) + " " +
                      std::to_string(TRANSFER) + " " + std::to_string(seed) + " 2>&1";
    std::string sent = capture(cmd);
    std::string got;
    wait_until(
        [&] {
          got = read_file(received);
          return got.find('\n') != std::string::npos;
        },
        30000);
    std::istringstream s(sent), g(got);
    size_t sent_n = 0, got_n = 0;
    std::string sent_hash, got_hash;
    s >> sent_n >> sent_hash;
    g >> got_n >> got_hash;
    EXPECT_EQ(sent_n, TRANSFER) << from << " -> " << to << ": " << sent;
    EXPECT_EQ(got_n, TRANSFER) << from << " -> " << to << ": " << got;
    EXPECT_EQ(got_hash, sent_hash) << from << " -> " << to;
  }

  // A packet socket on an interface of a namespace.
  int packet_socket(const std::string &ns, const char *ifname) { return packet_socket_in(ns, ifname); }

  // The UDP checksum fields of the VXLAN datagrams queued on a packet
  // socket, split by direction (sent from the interface, or received).
  void checksums(int fd, std::vector<u16> &outgoing, std::vector<u16> &incoming) {
    const bool v6 = GetParam().v6;
    const size_t hlen = v6 ? 40 : 20;
    for (int i = 0; i < 100000; i++) {
      u8 frame[2048];
      struct sockaddr_ll from = {};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr *>(&from), &length);
      if (n < 0)
        break;
      if (static_cast<size_t>(n) < 14 + hlen + 16 || be16_of(frame + 12) != (v6 ? 0x86dd : 0x0800) ||
          frame[14 + (v6 ? 6 : 9)] != 17 || be16_of(frame + 14 + hlen + 2) != 4789)
        continue;
      u16 sum = be16_of(frame + 14 + hlen + 6);
      (from.sll_pkttype == PACKET_OUTGOING ? outgoing : incoming).push_back(sum);
    }
  }

  RunDir dir;
  Daemon daemon;
  std::vector<std::string> made;
  std::string ns_a, ns_m, ns_b, helper;
  u32 if_ma = 0, if_mb = 0;
  struct pvnc_client *client = nullptr;
  std::vector<u32> routes;
  std::vector<struct pvnd_fid> fids;
};

TEST_P(VxlanRouteE2E, PingAndTcpBothWays) {
  const VxCase &c = GetParam();
  ASSERT_NO_FATAL_FAILURE(configure());
  int wire_a = packet_socket(ns_a, "va");
  ASSERT_GE(wire_a, 0);

  EXPECT_EQ(ping(ns_a, INNER_B, 4), 4) << "A to B" << daemon.log_text();
  EXPECT_EQ(ping(ns_b, INNER_A, 4), 4) << "B to A" << daemon.log_text();
  transfer(ns_a, ns_b, INNER_B, 5001, 1);
  transfer(ns_b, ns_a, INNER_A, 5002, 2);

  // Each route flow carried its side's megabyte: in at route port 0, out
  // at route port 1.
  for (size_t i = 0; i < fids.size(); i++) {
    struct pvnd_flow_mib mib;
    ASSERT_EQ(pvnc_get_flow(client, &fids[i], &mib), 0) << strerror(errno);
    EXPECT_GT(mib.ports[0].packets_in.get(), 700u) << "route " << routes[i];
    EXPECT_GT(mib.ports[1].packets_out.get(), 700u) << "route " << routes[i];
    EXPECT_GT(mib.ports[0].bytes_in.get(), TRANSFER) << "route " << routes[i];
    EXPECT_GT(mib.ports[1].bytes_out.get(), TRANSFER) << "route " << routes[i];
  }

  // On A's link the datagrams of both sides carry UDP checksums exactly
  // when the case asks for them (the route flow's checksum flag reaches
  // the member flows that encapsulate).
  std::vector<u16> from_kernel, from_daemon;
  checksums(wire_a, from_kernel, from_daemon);
  close(wire_a);
  ASSERT_FALSE(from_kernel.empty());
  ASSERT_FALSE(from_daemon.empty());
  for (const auto *sums : {&from_kernel, &from_daemon}) {
    size_t zero = 0;
    for (u16 sum : *sums)
      zero += sum == 0;
    EXPECT_EQ(zero, c.csum ? 0 : sums->size()) << (sums == &from_kernel ? "kernel" : "daemon");
  }
}

INSTANTIATE_TEST_SUITE_P(Outer, VxlanRouteE2E,
                         ::testing::Values(VxCase{"ipv4_csum", false, true}, VxCase{"ipv4_nocsum", false, false},
                                           VxCase{"ipv6_csum", true, true}, VxCase{"ipv6_nocsum", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The UDP/IP device's raw sockets against a kernel that has learned a
// smaller path MTU. Client A's kernel VXLAN device sends to portvaned in M,
// which carries the frames over VXLAN through the kernel router R to the
// kernel VXLAN device of B:
//
//   A (vx) --9000-- M --1500-- R --1500-- B (vx)
//
// The outer headers between M and B are IPv4 or IPv6 (the test parameter).
// R's link to B shrinks to 1280 while a DF probe from a socket of M passes:
// R answers with a real Packet Too Big (Fragmentation Needed), and M's
// kernel keeps the smaller path MTU towards B for ten minutes. R's link
// then grows back. The daemon fragments to its interface MTU and leaves
// path reports to its PMTU nodes: its datagrams must reach B whatever the
// kernel's cache says, and the kernel must not answer them itself.
//
// A datagram that the kernel refuses is counted where pvn shows it.
#include "tests/utility/policy_e2e.h"
#include "tests/common/e2e.h"
#include "inet.h"

#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
// After net/if.h, which the fixture brings: the kernel header then leaves
// the interface definitions to it.
#include <linux/icmp.h>

#include <sstream>

using namespace policy_e2e;

namespace {

const std::string kPvn = PV_BINARY_DIR "/utility/pvn";

const u8 MAC_A[6] = {0x02, 0x00, 0x5e, 0xa6, 0x00, 0x01};
const u8 MAC_B[6] = {0x02, 0x00, 0x5e, 0xb6, 0x00, 0x02};
constexpr u32 VNI_A = 6100, VNI_B = 6200;
constexpr u16 INNER_PORT = 7061;
// Large enough for a 20,000-byte inner datagram in one frame.
constexpr u32 VX_MTU = 30000;

// Addresses of the links M - R and R - B in one IP version.
struct Outer {
  const char *name;
  bool v6;
  const char *m;       // M's end of M - R: the daemon's endpoint
  const char *r_m;     // R's end of M - R
  const char *r_b;     // R's end of R - B
  const char *b;       // B: the kernel VXLAN peer
  const char *b_net;   // B's network, routed through R
  int prefix;
};

const Outer kOuters[] = {
    {"IPv6", true, "fd62:2::254", "fd62:2::1", "fd62:3::254", "fd62:3::1", "fd62:3::/64", 64},
    {"IPv4", false, "10.250.2.254", "10.250.2.1", "10.250.3.254", "10.250.3.1", "10.250.3.0/24", 24},
};

void PrintTo(const Outer &outer, std::ostream *os) { *os << outer.name; }

// A socket address of either version from its text.
union pvnd_sockaddr inet_address(const char *text, u16 port) {
  return e2e::sockaddr_of(strchr(text, ':') != nullptr, text, port);
}

// The bytes of inner datagram number tag, size bytes of UDP payload.
std::vector<u8> payload(u32 size, u8 tag) {
  std::vector<u8> bytes(size);
  for (u32 i = 0; i < size; i++)
    bytes[i] = static_cast<u8>(tag + i * 7);
  return bytes;
}

bool readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

class UdpipPmtuE2E : public PolicyE2E, public ::testing::WithParamInterface<Outer> {
 protected:
  void SetUp() override {
    PolicyE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const Outer &o = GetParam();
    ns_a = make_ns("a");
    ns_m = make_ns("m");
    ns_r = make_ns("r");
    ns_b = make_ns("b");
    ASSERT_EQ(veth(ns_a, "va", "10.250.1.1", ns_m, "ma", "10.250.1.254", 9000), 0);
    ASSERT_EQ(wire(ns_m, "mb", o.m, ns_r, "rm", o.r_m), 0);
    ASSERT_EQ(wire(ns_r, "rb", o.r_b, ns_b, "vb", o.b), 0);
    const std::string ip = o.v6 ? "ip -6 " : "ip ";
    ASSERT_EQ(run(in(ns_r, o.v6 ? "sysctl -qw net.ipv6.conf.all.forwarding=1 net.ipv6.icmp.ratelimit=0"
                                : "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0")),
              0);
    ASSERT_EQ(run(in(ns_m, ip + "route add " + o.b_net + " via " + o.r_m)), 0);
    ASSERT_EQ(run(in(ns_b, ip + "route add default via " + o.r_b)), 0);
    ASSERT_EQ(kernel_vxlan(ns_a, MAC_A, VNI_A, "10.250.1.1", "10.250.1.254", "10.251.0.1", nullptr, VX_MTU), 0);
    ASSERT_EQ(kernel_vxlan(ns_b, MAC_B, VNI_B, o.b, o.m, "10.251.0.2", nullptr, VX_MTU), 0);
    ASSERT_EQ(run(in(ns_a, "ip neigh add 10.251.0.2 lladdr " + mac_text(MAC_B) + " dev vx nud permanent")), 0);

    ASSERT_NO_FATAL_FAILURE(start_daemon(ns_m, {"-d", "-d"}));
    ma = ifindex_in(ns_m, "ma");
    mb = ifindex_in(ns_m, "mb");
    ASSERT_NO_FATAL_FAILURE(udpip_endpoint(ma, "10.250.1.254"));
    ASSERT_NO_FATAL_FAILURE(endpoint(mb, inet_address(o.m, 4789)));
    const u32 xa = vxlan_node("10.250.1.1", VNI_A, ma);
    struct pvnd_node_mib n = {};
    n.type = PVND_NODE_VXLAN;
    n.peer = inet_address(o.b, 4789);
    n.vni.set(VNI_B);
    n.ifindexes[0].set(mb);
    const u32 xb = add_node(n);
    struct pvnd_node_mib p = {};
    p.type = PVND_NODE_PMTU;
    p.peer = inet_address(o.b, 4789);
    const u32 pmtu = add_node(p);
    ASSERT_TRUE(xa && xb && pmtu);
    route({link(0, 0, xa, 0), link(xa, 1, pmtu, 1), link(pmtu, 0, xb, 1), link(xb, 0, 0, 1)}, MAC_A);

    in_netns(ns_a, [&] { tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    in_netns(ns_b, [&] { rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(tx, 0);
    ASSERT_GE(rx, 0);
    union pvnd_sockaddr a = sockaddr4("10.251.0.1", 0), b = sockaddr4("10.251.0.2", INNER_PORT);
    ASSERT_EQ(bind(tx, &a.sa, sizeof a.sin), 0) << strerror(errno);
    ASSERT_EQ(bind(rx, &b.sa, sizeof b.sin), 0) << strerror(errno);
    int big = 1 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }

  void TearDown() override {
    for (int fd : {tx, rx, errors})
      if (fd >= 0)
        close(fd);
    PolicyE2E::TearDown();
  }

  // A veth pair between two namespaces with an address of either version
  // on each end and MTU 1500.
  static int wire(const std::string &ns1, const char *if1, const char *addr1, const std::string &ns2, const char *if2,
                  const char *addr2) {
    const bool v6 = strchr(addr1, ':') != nullptr;
    const std::string len = v6 ? "/64" : "/24", nodad = v6 ? " nodad" : "";
    if (run(in(ns1, std::string("ip link add ") + if1 + " mtu 1500 type veth peer name " + if2 + " mtu 1500 netns " +
                        ns2)) != 0)
      return -1;
    if (run(in(ns1, std::string("ip addr add ") + addr1 + len + " dev " + if1 + nodad + " && ip link set dev " + if1 +
                        " up")) != 0)
      return -1;
    return run(in(ns2, std::string("ip addr add ") + addr2 + len + " dev " + if2 + nodad + " && ip link set dev " +
                           if2 + " up"));
  }

  // A UDP/IP device on ifindex with a VXLAN endpoint at the address.
  void endpoint(u32 ifindex, const union pvnd_sockaddr &address) {
    struct pvnd_dev_mib dev = {};
    dev.ifindex.set(ifindex);
    dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_sock_mib sock = {};
    sock.addr = address;
    sock.proto = PVND_PROTO_VXLAN;
    sock.ifindex.set(ifindex);
    ASSERT_EQ(pvnc_add_socket(client, &sock), 0) << strerror(errno) << daemon.log_text();
  }

  // M's kernel's path MTU towards B, read from a connected UDP socket of M
  // that sends size bytes with DF first (0: sends nothing).
  int probe(u32 size) {
    const Outer &o = GetParam();
    int mtu = -1;
    in_netns(ns_m, [&] {
      int fd = socket(o.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0)
        return;
      int pmtudisc = o.v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
      setsockopt(fd, o.v6 ? IPPROTO_IPV6 : IPPROTO_IP, o.v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &pmtudisc,
                 sizeof pmtudisc);
      union pvnd_sockaddr to = inet_address(o.b, 9);
      if (connect(fd, &to.sa, o.v6 ? sizeof to.sin6 : sizeof to.sin) == 0) {
        if (size)
          (void)send(fd, payload(size, 0).data(), size, MSG_DONTWAIT);
        socklen_t n = sizeof mtu;
        if (getsockopt(fd, o.v6 ? IPPROTO_IPV6 : IPPROTO_IP, o.v6 ? IPV6_MTU : IP_MTU, &mtu, &n) < 0)
          mtu = -1;
      }
      close(fd);
    });
    return mtu;
  }

  // R's link to B at 1280 until a real report from R has lowered M's
  // kernel's path MTU towards B, then back at 1500.
  void teach_kernel_1280() {
    ASSERT_EQ(probe(0), 1500);
    ASSERT_EQ(run(in(ns_r, "ip link set dev rb mtu 1280")), 0);
    bool learned = false;
    for (int tries = 0; tries < 50 && !learned; tries++) {
      probe(1400);
      learned = wait_until([&] { return probe(0) == 1280; }, 100);
    }
    ASSERT_TRUE(learned) << "M's kernel did not take R's report: " << probe(0);
    ASSERT_EQ(run(in(ns_r, "ip link set dev rb mtu 1500")), 0);
    EXPECT_EQ(probe(0), 1280) << "kept after R's link grew back";
  }

  // A listener in M for the ICMP errors that concern path MTUs: Packet
  // Too Big, or Destination Unreachable for IPv4.
  void listen_for_errors() {
    const Outer &o = GetParam();
    in_netns(ns_m, [&] {
      errors = o.v6 ? socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                    : socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    });
    ASSERT_GE(errors, 0) << strerror(errno);
    if (o.v6) {
      struct icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      ICMP6_FILTER_SETPASS(ICMP6_PACKET_TOO_BIG, &filter);
      ASSERT_EQ(setsockopt(errors, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter), 0);
    } else {
      struct icmp_filter filter = {~(1u << ICMP_DEST_UNREACH)};
      ASSERT_EQ(setsockopt(errors, SOL_RAW, ICMP_FILTER, &filter, sizeof filter), 0);
    }
  }

  // Errors that reached M from anyone but R since the last call: M's
  // kernel answering the daemon's own datagrams.
  int own_errors() {
    const Outer &o = GetParam();
    const union pvnd_sockaddr router = inet_address(o.r_m, 0);
    int count = 0;
    for (int i = 0; i < 1000; i++) {
      u8 message[2048];
      union pvnd_sockaddr from = {};
      socklen_t n = sizeof from;
      if (recvfrom(errors, message, sizeof message, MSG_DONTWAIT, &from.sa, &n) < 0)
        break;
      const bool from_router = o.v6 ? memcmp(&from.sin6.sin6_addr, &router.sin6.sin6_addr, 16) == 0
                                    : from.sin.sin_addr.s_addr == router.sin.sin_addr.s_addr;
      if (!from_router)
        count++;
    }
    return count;
  }

  // Send an inner UDP datagram of size bytes of payload from A to B, with
  // or without DF, until B's socket receives it whole (at most tries
  // times, a second each).
  bool reaches_b(u32 size, bool df, u8 tag, int tries = 5) {
    int pmtudisc = df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    EXPECT_EQ(setsockopt(tx, IPPROTO_IP, IP_MTU_DISCOVER, &pmtudisc, sizeof pmtudisc), 0);
    const std::vector<u8> sent = payload(size, tag);
    union pvnd_sockaddr to = sockaddr4("10.251.0.2", INNER_PORT);
    std::vector<u8> got(65536);
    for (int t = 0; t < tries; t++) {
      if (sendto(tx, sent.data(), sent.size(), 0, &to.sa, sizeof to.sin) != static_cast<ssize_t>(size)) {
        ADD_FAILURE() << "A cannot send: " << strerror(errno);
        return false;
      }
      // Datagrams of earlier tries or cases are passed over.
      for (int reads = 0; reads < 16 && readable(rx, 1000); reads++) {
        ssize_t n = recv(rx, got.data(), got.size(), MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(size) && memcmp(got.data(), sent.data(), size) == 0)
          return true;
      }
    }
    return false;
  }

  // pvn's counter of the label in the output of the words, -1 when absent.
  long pvn_counter(const std::string &words, const std::string &label) {
    std::istringstream lines(policy_e2e::capture(in(ns_m, "RUNDIR=" + dir.path + " " + kPvn + " -p " + std::to_string(daemon.pid) +
                                                 " " + words + " 2>&1")));
    for (std::string line; std::getline(lines, line);) {
      size_t colon = line.find(':');
      if (colon == std::string::npos)
        continue;
      size_t start = line.find_first_not_of(' ');
      if (line.substr(start, colon - start) == label)
        return atol(line.c_str() + colon + 1);
    }
    return -1;
  }

  // The Tx packets of the daemon's endpoint on mb.
  u32 endpoint_tx() {
    const struct pvnd_sock_mib *records = nullptr;
    int n = pvnc_dump_sockets(client, &records);
    for (int i = 0; i < n; i++)
      if (records[i].ifindex.get() == mb)
        return records[i].packets_out.get();
    ADD_FAILURE() << "no endpoint on mb";
    return 0;
  }

  // The UDP source port of the daemon's VXLAN datagrams to B, as a raw
  // socket of B's kernel sees them while A sends to B; 0 when none came.
  u16 source_port_to_b() {
    const Outer &o = GetParam();
    int raw = -1;
    in_netns(ns_b, [&] { raw = socket(o.v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP); });
    EXPECT_GE(raw, 0) << strerror(errno);
    if (raw < 0)
      return 0;
    u16 port = 0;
    for (u8 tag = 0x40; tag < 0x45 && port == 0; tag++) {
      reaches_b(100, false, tag, 1);
      u8 d[2048];
      for (int i = 0; i < 64 && port == 0; i++) {
        ssize_t n = recv(raw, d, sizeof d, MSG_DONTWAIT);
        // IPv4 raw sockets give the IP header, IPv6 ones only the UDP header.
        const size_t at = o.v6 ? 0 : (d[0] & 15u) * 4;
        if (n < static_cast<ssize_t>(at + 8))
          break;
        if ((d[at + 2] << 8 | d[at + 3]) == 4789)
          port = static_cast<u16>(d[at] << 8 | d[at + 1]);
      }
    }
    close(raw);
    return port;
  }

  // A Fragmentation Needed (IPv4) or Packet Too Big (IPv6) with the MTU,
  // sent from R to the daemon's endpoint, quoting the start of a VXLAN
  // datagram of the daemon to B with the ports. Over IPv4 its source is an
  // address of no host here (the raw socket writes the header as given).
  void forge(u32 mtu, u16 sport, u16 dport) {
    const Outer &o = GetParam();
    std::vector<u8> quote;
    if (o.v6) {
      quote.assign(40 + 16, 0);
      quote[0] = 0x60;
      quote[4] = 1400 >> 8;
      quote[5] = 1400 & 0xff;
      quote[6] = IPPROTO_UDP;
      quote[7] = 64;
      inet_pton(AF_INET6, o.m, &quote[8]);
      inet_pton(AF_INET6, o.b, &quote[24]);
    } else {
      quote.assign(20 + 16, 0);
      raw_ip4(quote.data(), 1420, 0x1234, IPPROTO_UDP, o.m, o.b);
      quote[6] = 0x40;  // DF
    }
    u8 *u = &quote[o.v6 ? 40 : 20];
    u[0] = static_cast<u8>(sport >> 8);
    u[1] = static_cast<u8>(sport);
    u[2] = static_cast<u8>(dport >> 8);
    u[3] = static_cast<u8>(dport);
    u[8] = 0x08;  // VXLAN: the VNI flag
    std::vector<u8> icmp = {static_cast<u8>(o.v6 ? 2 : 3), static_cast<u8>(o.v6 ? 0 : 4), 0, 0,
                            static_cast<u8>(mtu >> 24), static_cast<u8>(mtu >> 16), static_cast<u8>(mtu >> 8),
                            static_cast<u8>(mtu)};
    if (!o.v6)
      icmp[4] = icmp[5] = 0;  // 16 bits of MTU
    icmp.insert(icmp.end(), quote.begin(), quote.end());
    in_netns(ns_r, [&] {
      if (o.v6) {
        // The kernel fills in the ICMPv6 checksum.
        int raw = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
        ASSERT_GE(raw, 0) << strerror(errno);
        union pvnd_sockaddr to = inet_address(o.m, 0);
        EXPECT_EQ(sendto(raw, icmp.data(), icmp.size(), 0, &to.sa, sizeof to.sin6),
                  static_cast<ssize_t>(icmp.size()))
            << strerror(errno);
        close(raw);
        return;
      }
      const u16 sum = static_cast<u16>(~inet_csum(0, icmp.data(), static_cast<u32>(icmp.size())));
      icmp[2] = static_cast<u8>(sum >> 8);
      icmp[3] = static_cast<u8>(sum);
      std::vector<u8> packet(20);
      raw_ip4(packet.data(), static_cast<u16>(20 + icmp.size()), 0x77, IPPROTO_ICMP, "10.77.2.77", o.m);
      packet.insert(packet.end(), icmp.begin(), icmp.end());
      int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      ASSERT_GE(raw, 0) << strerror(errno);
      EXPECT_TRUE(raw_send(raw, o.m, packet.data(), packet.size())) << strerror(errno);
      close(raw);
    });
  }

  std::string ns_a, ns_m, ns_r, ns_b;
  u32 ma = 0, mb = 0;
  int tx = -1, rx = -1, errors = -1;
};

// The learned path MTU stays with the kernel; the daemon's fragments of the
// interface MTU leave, and R's link, back at 1500, carries them to B.
TEST_P(UdpipPmtuE2E, LearnedPathMtuDoesNotStopTheDaemonsDatagrams) {
  ASSERT_NO_FATAL_FAILURE(listen_for_errors());
  ASSERT_NO_FATAL_FAILURE(teach_kernel_1280());
  (void)own_errors();

  const struct {
    const char *what;
    u32 size;  // inner UDP payload
    bool df;
  } cases[] = {
      // 20,000 bytes of inner IP: a frame the daemon sends as 14 fragments.
      {"a 20,000-byte datagram", 20000 - 28, false},
      // A datagram with DF that fits the flow: one outer datagram above the
      // learned 1280 and with DF in an IPv4 outer header.
      {"a 1400-byte datagram with DF", 1400 - 28, true},
  };
  u8 tag = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(reaches_b(c.size, c.df, tag++)) << daemon.log_text();
    EXPECT_EQ(own_errors(), 0) << "M's kernel answered the daemon's datagrams itself";
  }
  EXPECT_EQ(probe(0), 1280) << "the kernel's cache is left as R taught it";
  EXPECT_FALSE(daemon.log_has("Discover PMTU deficit")) << daemon.log_text();
  EXPECT_EQ(pvn_counter(std::string("show dev") + std::to_string(mb) + (GetParam().v6 ? " inet6" : " inet"),
                        "Out Discards"),
            0);
}

// M's link to R goes down: the kernel refuses every fragment of the
// daemon's next datagram. Each refusal counts in the device's Out Discards
// as pvn shows them, none as sent by the endpoint, and the log says why
// without a line per fragment. Once the link is back, datagrams pass again.
TEST_P(UdpipPmtuE2E, RefusedDatagramsShowAsDiscards) {
  const Outer &o = GetParam();
  const std::string show = std::string("show dev") + std::to_string(mb) + (o.v6 ? " inet6" : " inet");
  ASSERT_TRUE(reaches_b(1000, false, 1)) << daemon.log_text();
  ASSERT_EQ(pvn_counter(show, "Out Discards"), 0);
  const u32 sent = endpoint_tx();
  EXPECT_GT(sent, 0u);

  ASSERT_EQ(run(in(ns_m, "sysctl -qw net.ipv6.conf.mb.keep_addr_on_down=1 && ip link set dev mb down")), 0);
  // 20,000 bytes of inner IP in 1500-byte outer datagrams: 14 fragments
  // of 1448 (IPv6) or 1480 (IPv4) bytes of payload.
  constexpr u32 size = 20000 - 28, fragments = 14;
  EXPECT_FALSE(reaches_b(size, false, 2, 1));
  EXPECT_TRUE(wait_until([&] { return pvn_counter(show, "Out Discards") >= fragments; }, 5000))
      << pvn_counter(show, "Out Discards") << daemon.log_text();
  EXPECT_EQ(pvn_counter(show, "Out Discards"), fragments);
  EXPECT_EQ(endpoint_tx(), sent) << "refused datagrams are not counted as sent";
  const size_t lines = daemon.log_count(std::string("Failed to send ") + o.name + " datagram to " + o.b + " on mb");
  EXPECT_GE(lines, 1u) << daemon.log_text();
  EXPECT_LT(lines, fragments) << "one line per refusal";

  ASSERT_EQ(run(in(ns_m, "ip link set dev mb up")), 0);
  const std::string ip = o.v6 ? "ip -6 " : "ip ";
  EXPECT_TRUE(wait_until([&] { return run(in(ns_m, ip + "route replace " + o.b_net + " via " + o.r_m)) == 0; }, 5000));
  EXPECT_TRUE(reaches_b(size, false, 3)) << daemon.log_text();
  EXPECT_EQ(pvn_counter(show, "Out Discards"), fragments);
  EXPECT_GT(endpoint_tx(), sent + fragments - 1);
}

// Forged reports of a host that is not on the path and does not see the
// tunnel: below the floor that hosts keep (1280 for IPv6, 552 for IPv4)
// they shrink the path to the floor at most, and only when they quote the
// port of a flow towards B; with a port no flow uses, nothing happens.
TEST_P(UdpipPmtuE2E, ForgedReportsShrinkNoPathBelowWhatHostsAccept) {
  const Outer &o = GetParam();
  ASSERT_EQ(run(in(ns_m, "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.mb.rp_filter=0")), 0);
  const u16 real = source_port_to_b();
  ASSERT_GE(real, 0x8000) << "no VXLAN datagram of the daemon reached B";
  forge(o.v6 ? 1280 : 1300, static_cast<u16>(real ^ 0x0101), 4789);
  forge(o.v6 ? 1000 : 68, static_cast<u16>(real ^ 0x0101), 4789);
  if (o.v6)
    forge(1000, real, 4789);
  EXPECT_TRUE(reaches_b(1400 - 28, true, 0x50)) << daemon.log_text();
  EXPECT_FALSE(daemon.log_has("Discover PMTU deficit")) << daemon.log_text();

  // The flow's port: the smallest MTU taken is the floor.
  forge(o.v6 ? 1280 : 68, real, 4789);
  const std::string line = std::string("Discover PMTU deficit ") + (o.v6 ? "220" : "948") + " byte(s) for peer " + o.b;
  EXPECT_TRUE(wait_until([&] { return daemon.log_has(line); }, 5000)) << daemon.log_text();
}

INSTANTIATE_TEST_SUITE_P(Outer, UdpipPmtuE2E, ::testing::ValuesIn(kOuters),
                         [](const ::testing::TestParamInfo<Outer> &info) { return info.param.name; });

}  // namespace

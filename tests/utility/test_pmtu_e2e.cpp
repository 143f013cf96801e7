// The PMTU node against real kernels. Client A and server B each have a
// kernel VXLAN device towards portvaned in M; B sits behind the router R:
//
//   A (vx 1500) --9000-- M --1436-- R --1500-- B (vx 1500)
//
// Route AB (A's frames) runs VXLAN A - PMTU - VXLAN B, route BA the other
// way; the PMTU node's port 0 faces the tunnel to B. The flow's MTU is
// that of M's link to R less the VXLAN overhead: 1400. The kernels of A and
// B are the peers: what their sockets receive, their route cache and
// tshark say what happened.
#include <fstream>
#include <sstream>

#include "tests/utility/policy_e2e.h"
#include "inet.h"

using namespace policy_e2e;

namespace {

// Echo requests with DF set, sent from a raw socket; what came back is
// printed one line each: "reply", or "error TYPE CODE MTU SOURCE" for an
// ICMP error that quotes one of them. "pmtu" prints the kernel's path MTU
// towards the address, read from a connected UDP socket.
const char *const PROBE = R"PY(
import os, select, socket, struct, sys, time
mode, family, dst = sys.argv[1], sys.argv[2], sys.argv[3]
v6 = family == '6'
af = socket.AF_INET6 if v6 else socket.AF_INET
if mode == 'pmtu':
    u = socket.socket(af, socket.SOCK_DGRAM)
    if v6:
        u.setsockopt(socket.IPPROTO_IPV6, 23, 2)   # IPV6_MTU_DISCOVER: IPV6_PMTUDISC_DO
    else:
        u.setsockopt(socket.IPPROTO_IP, 10, 2)     # IP_MTU_DISCOVER: IP_PMTUDISC_DO
    u.connect((dst, 9))
    print(u.getsockopt(socket.IPPROTO_IPV6, 24) if v6 else u.getsockopt(socket.IPPROTO_IP, 14))
    sys.exit(0)
size, count = int(sys.argv[4]), int(sys.argv[5])
s = socket.socket(af, socket.SOCK_RAW, socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
if v6:
    s.setsockopt(socket.IPPROTO_IPV6, 23, 3)       # IPV6_PMTUDISC_PROBE: DF, whatever the cache says
else:
    s.setsockopt(socket.IPPROTO_IP, 10, 3)         # IP_PMTUDISC_PROBE
ident = os.getpid() & 0xffff
def csum(b):
    if len(b) % 2:
        b += b'\0'
    t = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xffff) + (t >> 16)
    return ~t & 0xffff
for seq in range(1, count + 1):
    body = struct.pack('!HH', ident, seq) + bytes(i & 0xff for i in range(size))
    kind = 128 if v6 else 8
    head = struct.pack('!BBH', kind, 0, 0)
    pkt = head + body if v6 else struct.pack('!BBH', kind, 0, csum(head + body)) + body
    s.sendto(pkt, (dst, 0))
    until = time.monotonic() + 1.0
    while time.monotonic() < until:
        if not select.select([s], [], [], max(0, until - time.monotonic()))[0]:
            break
        data, addr = s.recvfrom(65535)
        icmp = data if v6 else data[(data[0] & 15) * 4:]
        if len(icmp) < 8:
            continue
        if icmp[0] == (129 if v6 else 0) and struct.unpack('!HH', icmp[4:8]) == (ident, seq):
            print('reply')
            break
        quoted = icmp[8 + 40:] if v6 else icmp[8 + (icmp[8] & 15) * 4:] if len(icmp) > 8 else b''
        if v6 and icmp[0] == 2 and struct.unpack('!HH', quoted[4:8]) == (ident, seq):
            print('error', icmp[0], icmp[1], struct.unpack('!I', icmp[4:8])[0], addr[0])
            break
        if not v6 and icmp[0] == 3 and len(quoted) >= 8 and struct.unpack('!HH', quoted[4:8]) == (ident, seq):
            print('error', icmp[0], icmp[1], struct.unpack('!H', icmp[6:8])[0], addr[0])
            break
)PY";

// A TCP connection from A to B that carries 200,000 bytes: B's listener
// answers with the count it received. Prints "carried N" or the failure.
const char *const BULK = R"PY(
import socket, sys
if sys.argv[1] == 'listen':
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('10.241.0.2', 5002)); s.listen(1); s.settimeout(20)
    print('listening', flush=True)
    c, _ = s.accept(); c.settimeout(20); n = 0
    while True:
        d = c.recv(65536)
        if not d:
            break
        n += len(d)
    c.sendall(str(n).encode()); c.close()
else:
    try:
        c = socket.create_connection(('10.241.0.2', 5002), timeout=10); c.settimeout(20)
        c.sendall(bytes(i & 0xff for i in range(200000))); c.shutdown(socket.SHUT_WR)
        print('carried', c.recv(64).decode())
    except OSError as e:
        print('failed', e)
)PY";

// An ICMP Fragmentation Needed with the MTU from the address from (any
// address: the raw socket writes the header as given) to the daemon's
// tunnel address, quoting the start of a VXLAN datagram from the daemon
// to B with the ports: what a host off the path can forge.
std::vector<u8> forged_too_big(const char *from, u16 mtu, u16 sport, u16 dport) {
  std::vector<u8> p(20 + 8 + 20 + 8 + 8, 0);
  raw_ip4(p.data(), static_cast<u16>(p.size()), 0x77, IPPROTO_ICMP, from, "10.240.2.254");
  u8 *icmp = p.data() + 20;
  icmp[0] = 3;
  icmp[1] = 4;
  icmp[6] = static_cast<u8>(mtu >> 8);
  icmp[7] = static_cast<u8>(mtu);
  u8 *q = icmp + 8;
  raw_ip4(q, 1436, 0x1234, IPPROTO_UDP, "10.240.2.254", "10.240.3.1");
  q[6] = 0x40;  // DF
  u8 *u = q + 20;
  u[0] = static_cast<u8>(sport >> 8);
  u[1] = static_cast<u8>(sport);
  u[2] = static_cast<u8>(dport >> 8);
  u[3] = static_cast<u8>(dport);
  u[4] = static_cast<u8>(1416 >> 8);
  u[5] = static_cast<u8>(1416 & 0xff);
  u[8] = 0x08;  // VXLAN: the VNI flag
  const u16 sum = static_cast<u16>(~inet_csum(0, icmp, static_cast<u32>(p.size() - 20)));
  icmp[2] = static_cast<u8>(sum >> 8);
  icmp[3] = static_cast<u8>(sum);
  return p;
}

// What one probe line says.
struct Answer {
  int replies = 0;
  std::vector<std::string> errors;  // "TYPE CODE MTU SOURCE"
};

const u8 MAC_A[6] = {0x02, 0x00, 0x5e, 0xa1, 0x00, 0x01};
const u8 MAC_B[6] = {0x02, 0x00, 0x5e, 0xb1, 0x00, 0x02};
constexpr u32 VNI_A = 4100, VNI_B = 4200;

class PmtuE2E : public PolicyE2E {
 protected:
  void SetUp() override {
    PolicyE2E::SetUp();
    if (IsSkipped())
      return;
    if (access("/usr/bin/python3", X_OK) != 0)
      GTEST_FAIL() << "needs /usr/bin/python3 for the ICMP probes";
    ns_a = make_ns("a");
    ns_m = make_ns("m");
    ns_r = make_ns("r");
    ns_b = make_ns("b");
    ASSERT_EQ(veth(ns_a, "va", "10.240.1.1", ns_m, "ma", "10.240.1.254", 9000), 0);
    ASSERT_EQ(veth(ns_m, "mb", "10.240.2.254", ns_r, "rm", "10.240.2.1", 1436), 0);
    ASSERT_EQ(veth(ns_r, "rb", "10.240.3.254", ns_b, "vb", "10.240.3.1", 1500), 0);
    ASSERT_EQ(run(in(ns_r, "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0")), 0);
    ASSERT_EQ(run(in(ns_m, "ip route add 10.240.3.0/24 via 10.240.2.1")), 0);
    ASSERT_EQ(run(in(ns_b, "ip route add default via 10.240.3.254")), 0);
    ASSERT_EQ(kernel_vxlan(ns_a, MAC_A, VNI_A, "10.240.1.1", "10.240.1.254", "10.241.0.1", "fd41::1", 1500), 0);
    ASSERT_EQ(kernel_vxlan(ns_b, MAC_B, VNI_B, "10.240.3.1", "10.240.2.254", "10.241.0.2", "fd41::2", 1500), 0);
    // Fixed neighbours: the chain carries IP between the two only.
    ASSERT_EQ(run(in(ns_a, "ip neigh add 10.241.0.2 lladdr " + mac_text(MAC_B) +
                               " dev vx nud permanent && ip -6 neigh add fd41::2 lladdr " + mac_text(MAC_B) +
                               " dev vx nud permanent")),
              0);
    ASSERT_EQ(run(in(ns_b, "ip neigh add 10.241.0.1 lladdr " + mac_text(MAC_A) +
                               " dev vx nud permanent && ip -6 neigh add fd41::1 lladdr " + mac_text(MAC_A) +
                               " dev vx nud permanent")),
              0);

    ASSERT_NO_FATAL_FAILURE(start_daemon(ns_m, {"-d", "-d"}));
    const u32 ma = ifindex_in(ns_m, "ma"), mb = ifindex_in(ns_m, "mb");
    ASSERT_NO_FATAL_FAILURE(udpip_endpoint(ma, "10.240.1.254"));
    ASSERT_NO_FATAL_FAILURE(udpip_endpoint(mb, "10.240.2.254"));
    const u32 xa = vxlan_node("10.240.1.1", VNI_A, ma), xb = vxlan_node("10.240.3.1", VNI_B, mb);
    struct pvnd_node_mib p = {};
    p.type = PVND_NODE_PMTU;
    p.peer = sockaddr4("10.240.3.1", 4789);
    pmtu = add_node(p);
    ASSERT_TRUE(xa && xb && pmtu);
    fid_ab = route({link(0, 0, xa, 0), link(xa, 1, pmtu, 1), link(pmtu, 0, xb, 1), link(xb, 0, 0, 1)}, MAC_A);
    fid_ba = route({link(0, 0, xb, 0), link(xb, 1, pmtu, 0), link(pmtu, 1, xa, 1), link(xa, 0, 0, 1)}, MAC_B);
  }

  // Echo requests of size bytes of data with DF from A to B: the replies
  // and the ICMP errors that came back.
  Answer ping(bool v6, int size, int count = 3) {
    std::string script = dir.path + "/probe.py";
    std::ofstream(script) << PROBE;
    std::istringstream lines(capture(in(ns_a, "timeout 20 /usr/bin/python3 " + script + " echo " + (v6 ? "6" : "4") +
                                                  (v6 ? " fd41::2 " : " 10.241.0.2 ") + std::to_string(size) + " " +
                                                  std::to_string(count) + " 2>&1")));
    Answer a;
    for (std::string line; std::getline(lines, line);) {
      if (line == "reply")
        a.replies++;
      else if (line.rfind("error ", 0) == 0)
        a.errors.push_back(line.substr(6));
      else
        ADD_FAILURE() << "probe: " << line;
    }
    return a;
  }

  // A's path MTU towards B as its kernel keeps it.
  int path_mtu(bool v6) {
    std::string script = dir.path + "/probe.py";
    std::ofstream(script) << PROBE;
    return atoi(capture(in(ns_a, "timeout 10 /usr/bin/python3 " + script + " pmtu " + (v6 ? "6 fd41::2" : "4 10.241.0.2") +
                                     " 2>&1"))
                    .c_str());
  }

  // The UDP source port of the daemon's VXLAN datagrams to B, as a raw
  // socket of B's kernel sees them while A pings B; 0 when none came.
  u16 source_port_to_b() {
    int raw = -1;
    in_netns(ns_b, [&] { raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP); });
    EXPECT_GE(raw, 0) << strerror(errno);
    if (raw < 0)
      return 0;
    u16 port = 0;
    for (int tries = 0; tries < 5 && port == 0; tries++) {
      ping(false, 100, 1);
      u8 d[2048];
      for (int i = 0; i < 64 && port == 0; i++) {
        ssize_t n = recv(raw, d, sizeof d, MSG_DONTWAIT);
        if (n < 28)
          break;
        const u32 ihl = (d[0] & 15u) * 4;
        const u8 m[4] = {10, 240, 2, 254};
        if (n >= static_cast<ssize_t>(ihl + 8) && memcmp(d + 12, m, 4) == 0 && (d[ihl + 2] << 8 | d[ihl + 3]) == 4789)
          port = static_cast<u16>(d[ihl] << 8 | d[ihl + 1]);
      }
    }
    close(raw);
    return port;
  }

  // A sends 200,000 bytes to B over TCP: what the client printed.
  std::string bulk() {
    std::string script = dir.path + "/bulk.py";
    std::ofstream(script) << BULK;
    std::string out = dir.path + "/bulk.out";
    run("(timeout 30 ip netns exec " + ns_b + " /usr/bin/python3 " + script + " listen > " + out + " 2>&1 &)");
    if (!wait_until([&] { return read_file(out).find("listening") != std::string::npos; }, 5000))
      return "no listener: " + read_file(out);
    std::string got = capture(in(ns_a, "timeout 30 /usr/bin/python3 " + script + " send 2>&1"));
    while (!got.empty() && got.back() == '\n')
      got.pop_back();
    return got;
  }

  // A forged report sent from ns to the daemon's tunnel address.
  void forge(const std::string &ns, const std::vector<u8> &packet) {
    in_netns(ns, [&] {
      int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      ASSERT_GE(raw, 0) << strerror(errno);
      EXPECT_TRUE(raw_send(raw, "10.240.2.254", packet.data(), packet.size())) << strerror(errno);
      close(raw);
    });
  }

  std::string ns_a, ns_m, ns_r, ns_b;
  u32 pmtu = 0;
  struct pvnd_fid fid_ab = {}, fid_ba = {};
};

TEST_F(PmtuE2E, TooBigIsAnsweredAndCachedByTheClient) {
  // Small packets pass both ways.
  EXPECT_EQ(ping(false, 1000, 2).replies, 2) << daemon.log_text();

  // 1500-byte packets: Fragmentation Needed with the flow's MTU, sent in
  // the destination's name, and none passes.
  Answer out = ping(false, 1472);
  EXPECT_EQ(out.replies, 0);
  ASSERT_FALSE(out.errors.empty()) << daemon.log_text();
  for (const std::string &e : out.errors)
    EXPECT_EQ(e, "3 4 1386 10.241.0.2");
  EXPECT_EQ(path_mtu(false), 1386);
  // What fits now arrives.
  EXPECT_EQ(ping(false, 1358, 2).replies, 2);

  Answer out6 = ping(true, 1452);
  EXPECT_EQ(out6.replies, 0);
  ASSERT_FALSE(out6.errors.empty()) << daemon.log_text();
  for (const std::string &e : out6.errors)
    EXPECT_EQ(e, "2 0 1386 fd41::2");
  EXPECT_EQ(path_mtu(true), 1386);
  EXPECT_EQ(ping(true, 1338, 2).replies, 2);
}

TEST_F(PmtuE2E, SynMssIsClampedOnTheWayToTheServer) {
  if (run("command -v tshark") != 0)
    GTEST_FAIL() << "needs tshark";
  std::string seen = dir.path + "/syn.txt";
  // tshark at the server: the MSS of the first SYN without ACK.
  std::string tshark = "(timeout 20 ip netns exec " + ns_b +
                       " tshark -n -l -i vx -c 1 -f \"tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn\" -T fields "
                       "-e tcp.options.mss_val > " +
                       seen + " 2>" + seen + ".err &)";
  ASSERT_EQ(run(tshark), 0);
  // A's kernel announces 1460 (vx MTU 1500) to a listening server in B.
  // Connections go until tshark, once it captures, has seen one SYN.
  std::string script = dir.path + "/tcp.py";
  std::ofstream(script) << "import socket, sys\n"
                           "if sys.argv[1] == 'listen':\n"
                           "    s = socket.socket(); s.bind(('10.241.0.2', 5001)); s.listen(8); s.settimeout(15)\n"
                           "    while True:\n"
                           "        c, _ = s.accept(); c.recv(10); c.close()\n"
                           "else:\n"
                           "    c = socket.create_connection(('10.241.0.2', 5001), timeout=1); c.sendall(b'x')\n";
  run("(timeout 20 ip netns exec " + ns_b + " /usr/bin/python3 " + script + " listen &)");
  bool seen_syn = false;
  for (int tries = 0; tries < 30 && !seen_syn; tries++) {
    run("timeout 3 ip netns exec " + ns_a + " /usr/bin/python3 " + script + " connect");
    seen_syn = wait_until([&] { return read_file(seen).find('\n') != std::string::npos; }, 300);
  }
  ASSERT_TRUE(seen_syn) << read_file(seen + ".err");
  EXPECT_EQ(atoi(read_file(seen).c_str()), 1346) << read_file(seen);
}

// A host off the path forges Fragmentation Needed with MTU 68 in another's
// name (a spoofed source). Quoting a source port that none of the flows
// towards B uses, it changes nothing: the largest packet the flow takes
// still passes with DF, and TCP carries its data. Quoting the flow's real
// port, it is taken at the floor hosts keep, 552 bytes of outer path, and
// no lower.
TEST_F(PmtuE2E, ForgedReportsShrinkNoPathBelowWhatHostsAccept) {
  ASSERT_EQ(run(in(ns_m, "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.mb.rp_filter=0")), 0);
  const u16 real = source_port_to_b();
  ASSERT_GE(real, 0x8000) << "no VXLAN datagram of the daemon reached B";
  const u16 unused = static_cast<u16>(real ^ 0x0101);

  forge(ns_r, forged_too_big("10.77.2.77", 68, unused, 4789));
  forge(ns_r, forged_too_big("10.77.2.77", 68, real, 4790));  // the flow's port, another destination port
  EXPECT_EQ(ping(false, 1358, 3).replies, 3) << daemon.log_text();
  EXPECT_EQ(bulk(), "carried 200000") << daemon.log_text();
  EXPECT_FALSE(daemon.log_has("Discover PMTU deficit")) << daemon.log_text();

  forge(ns_r, forged_too_big("10.77.2.77", 68, real, 4789));
  ASSERT_TRUE(wait_until([&] { return daemon.log_has("Discover PMTU deficit"); }, 5000)) << daemon.log_text();
  EXPECT_TRUE(daemon.log_has("Discover PMTU deficit 884 byte(s) for peer 10.240.3.1"))
      << "1436 - 552: " << daemon.log_text();
  // The flow's 1386 bytes less the deficit: 502 bytes of inner packet in
  // 552 bytes of outer path.
  Answer out = ping(false, 1358, 2);
  ASSERT_FALSE(out.errors.empty()) << daemon.log_text();
  for (const std::string &e : out.errors)
    EXPECT_EQ(e, "3 4 502 10.241.0.2");
  EXPECT_EQ(ping(false, 474, 2).replies, 2);
}

TEST_F(PmtuE2E, RouterReportLowersTheClientsMtu) {
  // R's link to B shrinks: 1376 bytes, 60 fewer than M's link to R.
  ASSERT_EQ(run(in(ns_r, "ip link set dev rb mtu 1376")), 0);
  ASSERT_EQ(run(in(ns_b, "ip link set dev vb mtu 1376")), 0);
  // The largest packet the flow takes, 1386 bytes, is too big for R's link
  // once encapsulated: R reports it to M, whose UDP/IP device reports the
  // deficit to the PMTU node of peer B; A's next packet of that size is
  // answered for the smaller path.
  Answer out;
  bool answered = false;
  for (int tries = 0; tries < 5 && !answered; tries++) {
    out = ping(false, 1358, 2);
    for (const std::string &e : out.errors)
      answered |= e == "3 4 1326 10.241.0.2";
  }
  EXPECT_TRUE(answered) << testing::PrintToString(out.errors) << daemon.log_text();
  EXPECT_EQ(path_mtu(false), 1326);
  EXPECT_TRUE(daemon.log_has("Discover PMTU deficit 60 byte(s) for peer 10.240.3.1")) << daemon.log_text();
  EXPECT_EQ(ping(false, 1298, 2).replies, 2);

  // Everything goes while the deficit's lifetime still runs.
  for (const struct pvnd_fid *fid : {&fid_ab, &fid_ba}) {
    struct pvnd_flow_mib mib;
    EXPECT_EQ(pvnc_remove_flow(client, fid, &mib), 0) << strerror(errno);
  }
  const struct pvnd_node_mib *nodes = nullptr;
  int count = pvnc_dump_nodes(client, &nodes);
  std::vector<u32> indexes;
  for (int i = 0; i < count; i++)
    indexes.push_back(nodes[i].index.get());
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    struct pvnd_node_mib mib;
    EXPECT_EQ(pvnc_remove_node(client, *it, &mib), 0) << *it << ": " << strerror(errno);
  }
  EXPECT_EQ(pvnc_dump_nodes(client, &nodes), 0) << daemon.log_text();
}

}  // namespace

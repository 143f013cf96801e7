// The PMTU node against real kernels. Client A and server B each have a
// kernel VXLAN device towards portvaned in M; B sits behind the router R:
//
//   A (vx 1500) --9000-- M --1436-- R --1500-- B (vx 1500)
//
// Route AB (A's frames) runs VXLAN A - PMTU - VXLAN B, route BA the other
// way; the PMTU node's port 0 faces the tunnel to B. The flow's MTU is
// that of M's link to R less the VXLAN overhead: 1400. The kernels of A and
// B are the peers: their ping, route cache and tshark say what happened.
#include <fstream>

#include "tests/utility/policy_e2e.h"

using namespace policy_e2e;

namespace {

const u8 MAC_A[6] = {0x02, 0x00, 0x5e, 0xa1, 0x00, 0x01};
const u8 MAC_B[6] = {0x02, 0x00, 0x5e, 0xb1, 0x00, 0x02};
constexpr u32 VNI_A = 4100, VNI_B = 4200;

class PmtuE2E : public PolicyE2E {
 protected:
  void SetUp() override {
    PolicyE2E::SetUp();
    if (IsSkipped())
      return;
    if (run("command -v ping") != 0)
      GTEST_FAIL() << "needs ping (iputils)";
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

  // Echo requests of size bytes of data with DF from A to B: ping's output.
  std::string ping(bool v6, int size, int count = 3) {
    return capture(in(ns_a, std::string("timeout 20 ping ") + (v6 ? "-6 " : "") + "-n -c " + std::to_string(count) +
                                " -i 0.3 -W 1 -M do -s " + std::to_string(size) + (v6 ? " fd41::2" : " 10.241.0.2") +
                                " 2>&1"));
  }

  std::string route_get(bool v6) {
    return capture(in(ns_a, std::string("ip ") + (v6 ? "-6 route get fd41::2" : "route get 10.241.0.2") + " 2>&1"));
  }

  std::string ns_a, ns_m, ns_r, ns_b;
  u32 pmtu = 0;
  struct pvnd_fid fid_ab = {}, fid_ba = {};
};

TEST_F(PmtuE2E, TooBigIsAnsweredAndCachedByTheClient) {
  // Small packets pass both ways.
  std::string small = ping(false, 1000, 2);
  EXPECT_NE(small.find("2 received"), std::string::npos) << small << daemon.log_text();

  std::string out = ping(false, 1472);
  EXPECT_NE(out.find("Frag needed"), std::string::npos) << out;
  EXPECT_NE(out.find("(mtu = 1386)"), std::string::npos) << out;
  EXPECT_NE(out.find("From 10.241.0.2"), std::string::npos) << "the error comes from the destination: " << out;
  std::string cached = route_get(false);
  EXPECT_NE(cached.find("mtu 1386"), std::string::npos) << cached;
  // What fits now arrives.
  std::string fits = ping(false, 1358, 2);
  EXPECT_NE(fits.find("2 received"), std::string::npos) << fits;

  std::string out6 = ping(true, 1452);
  EXPECT_NE(out6.find("Packet too big"), std::string::npos) << out6;
  EXPECT_NE(out6.find("mtu=1386"), std::string::npos) << out6;
  std::string cached6 = route_get(true);
  EXPECT_NE(cached6.find("mtu 1386"), std::string::npos) << cached6;
  std::string fits6 = ping(true, 1338, 2);
  EXPECT_NE(fits6.find("2 received"), std::string::npos) << fits6;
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
  ASSERT_TRUE(wait_until([&] { return read_file(seen + ".err").find("Capturing on") != std::string::npos; }, 10000))
      << read_file(seen + ".err");
  // A's kernel announces 1460 (vx MTU 1500) to a listening server in B.
  std::string script = dir.path + "/tcp.py";
  std::ofstream(script) << "import socket, sys\n"
                           "if sys.argv[1] == 'listen':\n"
                           "    s = socket.socket(); s.bind(('10.241.0.2', 5001)); s.listen(1); s.settimeout(8)\n"
                           "    c, _ = s.accept(); c.recv(10)\n"
                           "else:\n"
                           "    c = socket.create_connection(('10.241.0.2', 5001), timeout=3); c.sendall(b'x')\n";
  run("(timeout 10 ip netns exec " + ns_b + " /usr/bin/python3 " + script + " listen &)");
  usleep(300000);
  run("timeout 5 ip netns exec " + ns_a + " /usr/bin/python3 " + script + " connect");
  ASSERT_TRUE(wait_until([&] { return read_file(seen).find('\n') != std::string::npos; }, 10000))
      << read_file(seen + ".err");
  EXPECT_EQ(atoi(read_file(seen).c_str()), 1346) << read_file(seen);
}

TEST_F(PmtuE2E, RouterReportLowersTheClientsMtu) {
  // R's link to B shrinks: 1376 bytes, 60 fewer than M's link to R.
  ASSERT_EQ(run(in(ns_r, "ip link set dev rb mtu 1376")), 0);
  ASSERT_EQ(run(in(ns_b, "ip link set dev vb mtu 1376")), 0);
  // The largest packet the flow takes, 1386 bytes, is too big for R's link
  // once encapsulated: R reports it to M, whose UDP/IP device reports the
  // deficit to the PMTU node of peer B; A's next packet of that size is
  // answered for the smaller path.
  std::string out;
  bool answered = false;
  for (int tries = 0; tries < 5 && !answered; tries++) {
    out = ping(false, 1358, 2);
    answered = out.find("(mtu = 1326)") != std::string::npos;
  }
  EXPECT_TRUE(answered) << out << daemon.log_text();
  EXPECT_NE(route_get(false).find("mtu 1326"), std::string::npos) << route_get(false);
  EXPECT_TRUE(daemon.log_has("Discover PMTU deficit 60 byte(s) for peer 10.240.3.1")) << daemon.log_text();
  std::string fits = ping(false, 1298, 2);
  EXPECT_NE(fits.find("2 received"), std::string::npos) << fits;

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

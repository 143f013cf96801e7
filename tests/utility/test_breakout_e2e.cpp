// The Breakout node against real kernels in three namespaces: client C,
// the tunnel side T and the local side L, each with a kernel VXLAN device
// towards portvaned in M. T and L are two servers with the same address;
// each answers with its own name, so the client sees which side it reached.
//
//   C --- M --- T      route C:  VXLAN C - Breakout port 0; port 1 - VXLAN T,
//         |                      port 2 - VXLAN L
//         +---- L
//
// The sides' replies carry their own inner source MAC, and the UDP/IP
// device finds a VXLAN frame's flow by that MAC: their frames enter flows
// of their own (routes T and L, VXLAN T or L alone). The test carries
// them into the client's flow as the node would receive them from a tunnel
// or an Ethernet port: the Output tap of VXLAN T's (L's) inner port is
// injected as Input into port 1 (2) of the client's Breakout flow, whose
// keepers judge it; what they pass reaches C's kernel through VXLAN C.
#include <poll.h>

#include <atomic>
#include <memory>
#include <set>
#include <fstream>
#include <thread>

#include "tests/utility/policy_e2e.h"

using namespace policy_e2e;

namespace {

const u8 MAC_C[6] = {0x02, 0x00, 0x5e, 0xc0, 0x00, 0x01};
const u8 MAC_S[6] = {0x02, 0x00, 0x5e, 0x5e, 0x00, 0x02};  // both servers
constexpr u32 VNI_C = 4301, VNI_T = 4302, VNI_L = 4303;

// Servers that greet with their name, a client that prints the greeting,
// and a lone ACK whose resets are counted (scapy).
const char *const HELPER = R"PY(
import socket, sys, time

mode = sys.argv[1]
if mode == 'serve':
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('10.243.0.2', int(sys.argv[3])))
    s.listen(8)
    s.settimeout(25)
    while True:
        try:
            c, _ = s.accept()
        except socket.timeout:
            break
        c.sendall(sys.argv[2].encode())
        c.close()
elif mode == 'connect':
    c = socket.socket()
    if len(sys.argv) > 3:
        c.bind(('10.243.0.1', int(sys.argv[3])))
    c.settimeout(5)
    try:
        c.connect(('10.243.0.2', int(sys.argv[2])))
        print(c.recv(10).decode())
    except OSError as e:
        print('error', e)
else:
    from scapy.all import IP, TCP, AsyncSniffer, send, conf
    conf.verb = 0
    sn = AsyncSniffer(iface='vx', filter='tcp and src host 10.243.0.2 and port 45000')
    sn.start()
    time.sleep(1)
    send(IP(src='10.243.0.1', dst='10.243.0.2') / TCP(sport=45000, dport=81, flags='A', seq=1000, ack=2000))
    time.sleep(2)
    got = sn.stop()
    print(sum(1 for p in got if p[TCP].flags & 0x04))
)PY";

class BreakoutE2E : public PolicyE2E {
 protected:
  void SetUp() override {
    PolicyE2E::SetUp();
    if (IsSkipped())
      return;
    if (access("/usr/bin/python3", X_OK) != 0)
      GTEST_SKIP() << "needs /usr/bin/python3";
    ns_c = make_ns("c");
    ns_m = make_ns("m");
    ns_t = make_ns("t");
    ns_l = make_ns("l");
    ASSERT_EQ(veth(ns_c, "vc", "10.242.1.1", ns_m, "mc", "10.242.1.254", 1500), 0);
    ASSERT_EQ(veth(ns_t, "vt", "10.242.2.1", ns_m, "mt", "10.242.2.254", 1500), 0);
    ASSERT_EQ(veth(ns_l, "vl", "10.242.3.1", ns_m, "ml", "10.242.3.254", 1500), 0);
    ASSERT_EQ(kernel_vxlan(ns_c, MAC_C, VNI_C, "10.242.1.1", "10.242.1.254", "10.243.0.1", nullptr, 1400), 0);
    ASSERT_EQ(kernel_vxlan(ns_t, MAC_S, VNI_T, "10.242.2.1", "10.242.2.254", "10.243.0.2", nullptr, 1400), 0);
    ASSERT_EQ(kernel_vxlan(ns_l, MAC_S, VNI_L, "10.242.3.1", "10.242.3.254", "10.243.0.2", nullptr, 1400), 0);
    ASSERT_EQ(run(in(ns_c, "ip neigh add 10.243.0.2 lladdr " + mac_text(MAC_S) + " dev vx nud permanent")), 0);
    for (const std::string &ns : {ns_t, ns_l})
      ASSERT_EQ(run(in(ns, "ip neigh add 10.243.0.1 lladdr " + mac_text(MAC_C) + " dev vx nud permanent")), 0);
    helper = dir.path + "/breakout.py";
    std::ofstream(helper) << HELPER;

    ASSERT_NO_FATAL_FAILURE(start_daemon(ns_m, {"-d"}));
    const u32 mc = ifindex_in(ns_m, "mc"), mt = ifindex_in(ns_m, "mt"), ml = ifindex_in(ns_m, "ml");
    ASSERT_NO_FATAL_FAILURE(udpip_endpoint(mc, "10.242.1.254"));
    ASSERT_NO_FATAL_FAILURE(udpip_endpoint(mt, "10.242.2.254"));
    ASSERT_NO_FATAL_FAILURE(udpip_endpoint(ml, "10.242.3.254"));
    xc = vxlan_node("10.242.1.1", VNI_C, mc);
    xt = vxlan_node("10.242.2.1", VNI_T, mt);
    xl = vxlan_node("10.242.3.1", VNI_L, ml);
    struct pvnd_node_mib b = {};
    b.type = PVND_NODE_BREAKOUT;
    breakout = add_node(b);
    ASSERT_TRUE(xc && xt && xl && breakout);
    fid_c = route({link(0, 0, xc, 0), link(xc, 1, breakout, 0), link(breakout, 1, xt, 1), link(xt, 0, 0, 1),
                   link(breakout, 2, xl, 1), link(xl, 0, 0, 2)},
                  MAC_C, &route_c);
    fid_t = route({link(0, 0, xt, 0)}, MAC_S, &route_t);
    fid_l = route({link(0, 0, xl, 0)}, MAC_S, &route_l);
    start_relay();
  }

  void TearDown() override {
    stop_relay();
    PolicyE2E::TearDown();
  }

  // The relay of the sides' frames into the client's Breakout flow.
  static void relay_output(void *user, u32 node, const struct pvnd_fid *, u8 port, u8 encap, struct packet *packet) {
    auto *self = static_cast<BreakoutE2E *>(user);
    if (port != 1 || (node != self->xt && node != self->xl))
      return;
    u8 into = node == self->xt ? 1 : 2;
    if (pvnc_inject_input(self->relay, self->breakout, &self->fid_c, into, encap, packet) >= 0)
      self->relayed++;
  }

  void start_relay() {
    pool = packet_pool_new(nullptr);
    static struct pvnc_callbacks callbacks = {};
    callbacks.output = relay_output;
    relay = other_client(&callbacks, pool, this);
    ASSERT_NE(relay, nullptr);
    ASSERT_EQ(pvnc_join_output(relay, xt, 1), 0);
    ASSERT_EQ(pvnc_join_output(relay, xl, 1), 0);
    stop = false;
    relay_thread = std::thread([this] {
      struct pollfd p = {pvnc_fd(relay), POLLIN, 0};
      while (!stop) {
        if (poll(&p, 1, 50) > 0)
          (void)pvnc_process(relay);
      }
    });
  }

  void stop_relay() {
    stop = true;
    if (relay_thread.joinable())
      relay_thread.join();
    pvnc_free(relay);
    relay = nullptr;
    if (pool)
      mempool_delete(pool);
    pool = nullptr;
  }

  // Servers on port in T and L, each greeting with its name.
  void serve(int port) {
    for (auto [ns, name] : {std::pair{ns_t, "T"}, std::pair{ns_l, "L"}})
      ASSERT_EQ(run("(timeout 30 ip netns exec " + ns + " /usr/bin/python3 " + helper + " serve " + name + " " +
                    std::to_string(port) + " &)"),
                0);
    usleep(500000);
  }

  // Connect from C: the greeting of the side reached, or the error.
  std::string connect(int port, int local_port = 0) {
    std::string out = capture("timeout 10 ip netns exec " + ns_c + " /usr/bin/python3 " + helper + " connect " +
                              std::to_string(port) + (local_port ? " " + std::to_string(local_port) : "") + " 2>&1");
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  // The user rule "deny in tcp from any to 10.243.0.2 port", or an snat rule.
  static struct ipfw_rulespec deny_port(u16 port) {
    struct ipfw_rulespec r;
    memset(&r, 0, sizeof r);
    r.head = IPFW_ACTION_DENY << IPFW_HEAD_ACTION_SHIFT;
    r.proto = 6;
    r.dst.family = IPFW_FAMILY_IPV4;
    inet_pton(AF_INET, "10.243.0.2", r.dst.addr);
    r.dst.prefix = 32;
    r.dst.nranges = 1;
    r.dst.ranges[0].lo.set(port);
    r.dst.ranges[0].hi.set(port);
    return r;
  }

  std::string ns_c, ns_m, ns_t, ns_l, helper;
  u32 xc = 0, xt = 0, xl = 0, breakout = 0, route_c = 0, route_t = 0, route_l = 0;
  struct pvnd_fid fid_c = {}, fid_t = {}, fid_l = {};
  struct mempool *pool = nullptr;
  struct pvnc_client *relay = nullptr;
  std::thread relay_thread;
  std::atomic<bool> stop{false};
  std::atomic<int> relayed{0};
};

TEST_F(BreakoutE2E, NewConnectionsGoThroughTheTunnelUnlessAUserRuleDeniesThem) {
  serve(80);
  serve(8080);
  EXPECT_EQ(connect(80), "T") << "no user rule: the tunnel side" << daemon.log_text();
  EXPECT_GT(relayed.load(), 0);
  const struct ipfw_rulespec deny = deny_port(80);
  ASSERT_EQ(pvnc_install_rules(client, route_c, &fid_c, &deny, 1), 0) << strerror(errno);
  EXPECT_EQ(connect(80), "L") << "denied by the user rule: local breakout";
  EXPECT_EQ(connect(8080), "T") << "the rule denies port 80 only";
  const struct ipfw_rulespec *rules = nullptr;
  ASSERT_EQ(pvnc_get_rules(client, route_c, &fid_c, &rules), 1);
  EXPECT_EQ(memcmp(rules, &deny, sizeof deny), 0);

  // The node's own requests over the control socket: the three
  // connections are tracked, marked with the side that carried them.
  std::unique_ptr<Client> raw;
  in_netns(ns_m, [&] { raw = std::make_unique<Client>(daemon.socket); });
  ASSERT_TRUE(raw->ok());
  std::vector<u8> reply;
  ASSERT_TRUE(raw->request(Msg(PVND_MSG_GET_TRACKING).b32(breakout).bytes, reply));
  ASSERT_GE(reply.size(), 12u);
  ASSERT_EQ(be32_at(reply, 0), PVND_MSG_TRACKING);
  const u32 count = be32_at(reply, 8);
  ASSERT_EQ(reply.size(), 12 + 100u * count);
  std::multiset<u32> marks;
  for (u32 i = 0; i < count; i++)
    marks.insert(be32_at(reply, 12 + 100 * i + 84));
  EXPECT_EQ(marks, (std::multiset<u32>{1, 1, 2})) << "tunnel, tunnel, local";
  // Timeouts can be read, but no longer tuned once the firewall exists.
  ASSERT_TRUE(raw->request(Msg(PVND_MSG_GET_IPFW).b32(breakout).bytes, reply));
  ASSERT_EQ(reply.size(), 28u);
  EXPECT_EQ(be32_at(reply, 8), 68400u);
  EXPECT_EQ(raw->status_of(Msg(PVND_MSG_TUNE_IPFW).b32(breakout).b32(1).b32(2).b32(3).b32(4).b32(5).bytes), EBUSY);
  // Host names through Tune-Hostset and Get-Hostset.
  EXPECT_EQ(raw->status_of(Msg(PVND_MSG_TUNE_HOSTSET, 1).b32(breakout).b32(7).b32(12).text("example.com").b8(0xff).bytes), 0);
  ASSERT_TRUE(raw->request(Msg(PVND_MSG_GET_HOSTSET).b32(breakout).b32(7).bytes, reply));
  ASSERT_EQ(reply.size(), 12 + 260u);
  EXPECT_STREQ(reinterpret_cast<const char *>(reply.data() + 12), "example.com");
}

// A segment of a connection that neither side knows goes to both; both
// kernels answer with a reset, and the keepers hold the first of them, so
// the client sees exactly one.
TEST_F(BreakoutE2E, KeepersLetOneResetOfAConnectionSentBothWaysThrough) {
  if (run("/usr/bin/python3 -c 'import scapy'") != 0)
    GTEST_SKIP() << "needs scapy for /usr/bin/python3";
  std::string resets = capture("timeout 20 ip netns exec " + ns_c + " /usr/bin/python3 " + helper + " ack 2>&1");
  EXPECT_EQ(atoi(resets.c_str()), 1) << resets << daemon.log_text();
  EXPECT_GE(relayed.load(), 2) << "both sides answered";
}

// Removal of every object with live connections and SNAT mappings below
// port 1024: nothing aborts, the firewall's pools go with the node and no
// packet buffer stays in use.
TEST_F(BreakoutE2E, RemovalWithConnectionsAndLowSnatPorts) {
  auto packets_used = [&] {
    u32 n = 0;
    for (auto &[name, used] : pools())
      if (name.find("packet") != std::string::npos)
        n += used;
    return n;
  };
  const u32 packets_at_start = packets_used();
  serve(80);
  struct ipfw_rulespec snat;
  memset(&snat, 0, sizeof snat);
  snat.head = IPFW_ACTION_SNAT << IPFW_HEAD_ACTION_SHIFT;
  snat.proto = 6;
  snat.rewrite.family = IPFW_FAMILY_IPV4;
  inet_pton(AF_INET, "10.243.0.9", snat.rewrite.addr);
  snat.rewrite.prefix = 32;
  snat.rewrite.nranges = 1;
  snat.rewrite.ranges[0].lo.set(800);
  snat.rewrite.ranges[0].hi.set(900);
  ASSERT_EQ(pvnc_install_rules(client, route_c, &fid_c, &snat, 1), 0) << strerror(errno);
  // The translated SYNs go out; nobody answers the translated address.
  (void)connect(80, 700);
  (void)connect(80, 40000);
  bool conns = false, mappings = false;
  for (auto &[name, used] : pools()) {
    conns |= name.find("ipfw_conn") != std::string::npos && used > 0;
    mappings |= name.find("ipmap_mapping") != std::string::npos && used > 0;
  }
  EXPECT_TRUE(conns) << "connections are tracked";
  EXPECT_TRUE(mappings) << "the inside port 700 has its translation";

  stop_relay();
  for (const struct pvnd_fid *fid : {&fid_c, &fid_t, &fid_l}) {
    struct pvnd_flow_mib mib;
    EXPECT_EQ(pvnc_remove_flow(client, fid, &mib), 0) << strerror(errno);
  }
  for (u32 node : {route_c, route_t, route_l, breakout, xc, xt, xl}) {
    struct pvnd_node_mib mib;
    EXPECT_EQ(pvnc_remove_node(client, node, &mib), 0) << node << ": " << strerror(errno);
  }
  const struct pvnd_node_mib *nodes = nullptr;
  EXPECT_EQ(pvnc_dump_nodes(client, &nodes), 0) << "the daemon is alive and has no node";
  for (auto &[name, used] : pools()) {
    EXPECT_EQ(name.find("ipfw_"), std::string::npos) << name << " outlived its firewall";
    EXPECT_EQ(name.find("ipmap_"), std::string::npos) << name << " outlived its firewall";
    EXPECT_NE(name, "portmap") << "outlived its firewall";
  }
  EXPECT_EQ(packets_used(), packets_at_start) << "no packet buffer stays in use";
}

}  // namespace

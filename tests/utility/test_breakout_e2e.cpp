// The Breakout node against real kernels in four namespaces: client C
// with a kernel VXLAN device towards portvaned in M, and the tunnel side T
// and the local side L, each on a veth link whose end in M is an Ethernet
// device of the daemon. T and L are two servers with the same address and
// MAC; each answers with its own name, so the client sees which side it
// reached.
//
//   C ~~~ M --- T      route C:  VXLAN C - Breakout port 0; Breakout port 1
//         |                      on T's wire, port 2 on L's wire
//         +---- L
//
// The daemon carries the sides' answers into the Breakout node itself: an
// Ethernet device finds a frame's flow by its destination MAC, C's, so T's
// and L's frames enter route C's flow at the route port of their wire and
// reach the Breakout flow's port 1 or 2, whose keepers judge them.
//
// T's side is a wire, not a tunnel: the UDP/IP device finds a VXLAN
// frame's flow by its outer source address and inner source MAC, which
// for T's answers are T's own, so no VXLAN peer on the tunnel side can
// reach C's flow (whose id derives from C's address and C's MAC); such
// answers would have to enter a flow of their own, with its own client
// zone, where C's connections are not tracked.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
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
import os, socket, sys, threading, time

mode = sys.argv[1]
# Modes ending in 6 use the IPv6 addresses.
six = mode.endswith('6')
SERVER = 'fd7b::2' if six else '10.243.0.2'

def accept_all(timeout, each):
    # Listens on the port given, says so, and hands each connection to
    # each until none comes for timeout seconds.
    s = socket.socket(socket.AF_INET6 if six else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((SERVER, int(sys.argv[3])))
    s.listen(8)
    print('bound', flush=True)
    s.settimeout(timeout)
    while True:
        try:
            c, _ = s.accept()
        except socket.timeout:
            break
        each(c)

if mode in ('serve', 'serve6'):
    def greet(c):
        c.sendall(sys.argv[2].encode())
        c.close()
    accept_all(25, greet)
elif mode == 'echoserve':
    # Greets each connection with its name, then answers each piece of
    # data with its name and size, while the connection lasts; waits the
    # seconds given (40) for connections and for data.
    wait = int(sys.argv[4]) if len(sys.argv) > 4 else 40
    def talk(c):
        c.settimeout(wait)
        try:
            c.sendall(sys.argv[2].encode())
            while True:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(sys.argv[2].encode() + b':' + str(len(data)).encode())
        except OSError:
            pass
        c.close()
    accept_all(wait, lambda c: threading.Thread(target=talk, args=(c,), daemon=True).start())
elif mode == 'hold':
    # Connects from a local port and prints the greeting; once the file
    # named exists (within the seconds given, 60), sends 550 bytes and
    # prints the answer.
    c = socket.socket()
    c.bind(('10.243.0.1', int(sys.argv[3])))
    c.settimeout(5)
    try:
        c.connect(('10.243.0.2', int(sys.argv[2])))
        print(c.recv(10).decode(), flush=True)
        for _ in range(10 * (int(sys.argv[5]) if len(sys.argv) > 5 else 60)):
            if os.path.exists(sys.argv[4]):
                break
            time.sleep(0.1)
        c.sendall(b'd' * 550)
        print(c.recv(100).decode(), flush=True)
    except OSError as e:
        print('error', e, flush=True)
elif mode == 'udpmany':
    # Datagrams of the size given, one at a time 0.3 s apart, each waiting
    # half a second for its answer: the number answered "name:size".
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.bind(('10.243.0.1', int(sys.argv[4])))
    c.settimeout(0.5)
    answered = 0
    for _ in range(int(sys.argv[5])):
        c.sendto(b'u' * int(sys.argv[3]), ('10.243.0.2', int(sys.argv[2])))
        try:
            if c.recv(100).decode().endswith(':' + sys.argv[3]):
                answered += 1
        except socket.timeout:
            pass
        time.sleep(0.3)
    print(answered)
elif mode == 'udpserve':
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('10.243.0.2', int(sys.argv[3])))
    print('bound', flush=True)
    s.settimeout(30)
    try:
        while True:
            data, peer = s.recvfrom(65536)
            s.sendto(sys.argv[2].encode() + b':' + str(len(data)).encode(), peer)
    except socket.timeout:
        pass
elif mode == 'udpsend':
    # A datagram of the size given, from a port of its own: the answer
    # (name and size received) or 'timeout'.
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.bind(('10.243.0.1', int(sys.argv[4])))
    c.settimeout(0.5)
    for _ in range(6):
        c.sendto(b'u' * int(sys.argv[3]), ('10.243.0.2', int(sys.argv[2])))
        try:
            print(c.recv(100).decode())
            break
        except socket.timeout:
            pass
    else:
        print('timeout')
elif mode in ('connect', 'connect6'):
    c = socket.socket(socket.AF_INET6 if six else socket.AF_INET)
    if len(sys.argv) > 3:
        c.bind(('10.243.0.1', int(sys.argv[3])))
    c.settimeout(5)
    try:
        c.connect((SERVER, int(sys.argv[2])))
        print(c.recv(10).decode())
    except OSError as e:
        print('error', e)
else:
    import threading
    from scapy.all import IP, TCP, AsyncSniffer, send, conf
    conf.verb = 0
    # The ACK goes once the sniffer runs; the count is taken a second
    # after the first reset, or after ten without one.
    started, reset = threading.Event(), threading.Event()
    def seen(p):
        if p[TCP].flags & 0x04:
            reset.set()
    sn = AsyncSniffer(iface='vx', filter='tcp and src host 10.243.0.2 and port 45000', prn=seen, store=True,
                      started_callback=started.set)
    sn.start()
    if not started.wait(15):
        print('sniffer did not start')
        sys.exit(1)
    send(IP(src='10.243.0.1', dst='10.243.0.2') / TCP(sport=45000, dport=81, flags='A', seq=1000, ack=2000))
    if reset.wait(10):
        time.sleep(1)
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
      GTEST_FAIL() << "needs /usr/bin/python3";
    ns_c = make_ns("c");
    ns_m = make_ns("m");
    ns_t = make_ns("t");
    ns_l = make_ns("l");
    for (const std::string &ns : {ns_c, ns_m, ns_t, ns_l})
      run(in(ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    // The wires' ends in M are named after the test: the Ethernet devices'
    // forwarding databases are shared memory named after the interface.
    const std::string id = base_.substr(4);
    mt_name = "bt" + id;
    ml_name = "bl" + id;
    ASSERT_EQ(veth(ns_c, "vc", "10.242.1.1", ns_m, "mc", "10.242.1.254", 1500), 0);
    ASSERT_EQ(run(in(ns_t, "ip link add vt type veth peer name " + mt_name + " netns " + ns_m)), 0);
    ASSERT_EQ(run(in(ns_l, "ip link add vl type veth peer name " + ml_name + " netns " + ns_m)), 0);
    ASSERT_EQ(kernel_vxlan(ns_c, MAC_C, VNI_C, "10.242.1.1", "10.242.1.254", "10.243.0.1", nullptr, 1400), 0);
    ASSERT_EQ(run(in(ns_c, "ip neigh add 10.243.0.2 lladdr " + mac_text(MAC_S) + " dev vx nud permanent")), 0);
    // The servers fill in their checksums themselves: the packet socket of
    // a veth gets frames that were left to offload without them.
    for (auto [ns, dev] : {std::pair{ns_t, "vt"}, std::pair{ns_l, "vl"}})
      ASSERT_EQ(run(in(ns, std::string("ip link set ") + dev + " address " + mac_text(MAC_S) +
                               " mtu 1400 && ethtool -K " + dev + " tx off && ip addr add 10.243.0.2/24 dev " + dev +
                               " && ip link set " + dev + " up && ip neigh add 10.243.0.1 lladdr " + mac_text(MAC_C) +
                               " dev " + dev + " nud permanent")),
                0);
    ASSERT_EQ(run(in(ns_m, "ip link set " + mt_name + " mtu 1400 up && ip link set " + ml_name + " mtu 1400 up")), 0);
    helper = dir.path + "/breakout.py";
    std::ofstream(helper) << HELPER;

    ASSERT_NO_FATAL_FAILURE(start_daemon(ns_m, {"-d", "--disable-xsk"}));
    const u32 mc = ifindex_in(ns_m, "mc");
    const u32 mt = ifindex_in(ns_m, mt_name.c_str()), ml = ifindex_in(ns_m, ml_name.c_str());
    ASSERT_NO_FATAL_FAILURE(udpip_endpoint(mc, "10.242.1.254"));
    for (u32 ifindex : {mt, ml}) {
      struct pvnd_dev_mib dev = {};
      dev.ifindex.set(ifindex);
      dev.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
      ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
    }
    xc = vxlan_node("10.242.1.1", VNI_C, mc);
    struct pvnd_node_mib b = {};
    b.type = PVND_NODE_BREAKOUT;
    b.ifindexes[1].set(mt);
    b.ifindexes[2].set(ml);
    breakout = add_node(b);
    ASSERT_TRUE(xc && breakout);
    fid_c = route({link(0, 0, xc, 0), link(xc, 1, breakout, 0), link(breakout, 1, 0, 1), link(breakout, 2, 0, 2)},
                  MAC_C, &route_c);
  }

  void TearDown() override {
    PolicyE2E::TearDown();
    for (const std::string &name : {mt_name, ml_name})
      if (!name.empty())
        run("rm -f /dev/shm/" + name + " /dev/shm/" + name + ":*");
  }

  // Frames that entered route C's flow from T's wire (port 1) and L's
  // (port 2).
  u32 from_side(unsigned port) {
    struct pvnd_flow_mib mib;
    EXPECT_EQ(pvnc_get_flow(client, &fid_c, &mib), 0) << strerror(errno);
    return mib.ports[port].packets_in.get();
  }

  // Servers of the helper's mode on port in T and L, each named after its
  // side, for at most seconds; extra: further arguments.
  void servers(const char *mode, int port, int seconds, const std::string &extra = "") {
    for (auto [ns, name] : {std::pair{ns_t, "T"}, std::pair{ns_l, "L"}}) {
      const std::string out = dir.path + "/" + mode + "-" + name + "-" + std::to_string(port);
      ASSERT_EQ(run("(timeout " + std::to_string(seconds) + " ip netns exec " + ns + " /usr/bin/python3 " + helper +
                    " " + mode + " " + name + " " + std::to_string(port) + " " + extra + " > " + out + " 2>&1 &)"),
                0);
      // Bound before the first request, which would be refused otherwise.
      ASSERT_TRUE(wait_until([&] { return read_file(out).find("bound") != std::string::npos; }, 15000))
          << "server " << name << " on port " << port << " did not bind: " << read_file(out);
    }
  }

  // Servers on port in T and L, each greeting with its name.
  void serve(int port) { servers("serve", port, 30); }

  // Connect from C: the greeting of the side reached, or the error; over
  // IPv6 (after enable_ipv6) with v6.
  std::string connect(int port, int local_port = 0, bool v6 = false) {
    std::string out = capture("timeout 10 ip netns exec " + ns_c + " /usr/bin/python3 " + helper +
                              (v6 ? " connect6 " : " connect ") +
                              std::to_string(port) + (local_port ? " " + std::to_string(local_port) : "") + " 2>&1");
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  // Echo servers on port in T and L, each greeting with its name and
  // answering data with its name and the size received.
  void echo_serve(int port) { servers("echoserve", port, 60); }

  // A connection from C's local port held open in the background: its
  // greeting and, once the file go exists (within seconds), the answer to
  // 550 bytes are written to the file returned.
  std::string hold(int port, int local_port, const std::string &go, int seconds = 60) {
    const std::string out = dir.path + "/hold-" + std::to_string(local_port);
    EXPECT_EQ(run("(timeout " + std::to_string(seconds + 10) + " ip netns exec " + ns_c + " /usr/bin/python3 " +
                  helper + " hold " + std::to_string(port) + " " + std::to_string(local_port) + " " + go + " " +
                  std::to_string(seconds) + " > " + out + " 2>&1 &)"),
              0);
    return out;
  }

  // IPv6 between C (fd7b::1) and both servers (fd7b::2), with the
  // neighbours known: the namespaces start without it.
  void enable_ipv6() {
    ASSERT_EQ(run(in(ns_c, "sysctl -qw net.ipv6.conf.vx.disable_ipv6=0 && ip addr add fd7b::1/64 dev vx nodad && "
                           "ip neigh add fd7b::2 lladdr " + mac_text(MAC_S) + " dev vx nud permanent")),
              0);
    for (auto [ns, dev] : {std::pair{ns_t, "vt"}, std::pair{ns_l, "vl"}})
      ASSERT_EQ(run(in(ns, std::string("ip link set ") + dev + " addrgenmode none && sysctl -qw net.ipv6.conf." + dev +
                               ".disable_ipv6=0 && ip addr add fd7b::2/64 dev " + dev + " nodad && ip neigh add fd7b::1 "
                               "lladdr " + mac_text(MAC_C) + " dev " + dev + " nud permanent")),
                0);
  }

  // The raw socket of a flood from T's side to 10.243.0.77, an address
  // that is not C's, at C's MAC: C's kernel drops what it gets.
  int flood_socket() {
    EXPECT_EQ(run(in(ns_t, "ip neigh replace 10.243.0.77 lladdr " + mac_text(MAC_C) + " dev vt nud permanent")), 0);
    int raw = -1;
    in_netns(ns_t, [&] { raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW); });
    EXPECT_GE(raw, 0) << strerror(errno);
    return raw;
  }

  // UDP servers on port in T and L, each answering with its name.
  void udp_serve(int port) { servers("udpserve", port, 30); }

  // A UDP datagram of size bytes from C's local port: "T:size" or "L:size"
  // from the side that received it whole, or "timeout".
  std::string udp_send(int port, int size, int local_port) {
    std::string out = capture("timeout 10 ip netns exec " + ns_c + " /usr/bin/python3 " + helper + " udpsend " +
                              std::to_string(port) + " " + std::to_string(size) + " " + std::to_string(local_port) +
                              " 2>&1");
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  // Frames that left route C's flow towards T's wire (port 1) and L's (port 2).
  u32 to_side(unsigned port) {
    struct pvnd_flow_mib mib;
    EXPECT_EQ(pvnc_get_flow(client, &fid_c, &mib), 0) << strerror(errno);
    return mib.ports[port].packets_out.get();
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

  std::string ns_c, ns_m, ns_t, ns_l, helper, mt_name, ml_name;
  u32 xc = 0, breakout = 0, route_c = 0;
  struct pvnd_fid fid_c = {};
};

TEST_F(BreakoutE2E, NewConnectionsGoThroughTheTunnelUnlessAUserRuleDeniesThem) {
  serve(80);
  serve(8080);
  EXPECT_EQ(connect(80), "T") << "no user rule: the tunnel side" << daemon.log_text();
  EXPECT_GT(from_side(1), 0u) << "T's answers came in from its wire";
  EXPECT_EQ(from_side(2), 0u);
  const struct ipfw_rulespec deny = deny_port(80);
  ASSERT_EQ(pvnc_install_rules(client, route_c, &fid_c, &deny, 1), 0) << strerror(errno);
  EXPECT_EQ(connect(80), "L") << "denied by the user rule: local breakout";
  EXPECT_GT(from_side(2), 0u) << "L's answers came in from its wire";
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

// Datagrams that C's kernel fragments reach one side whole, the side an
// unfragmented datagram takes, with every user set: the user set runs in
// zone 0 and the built-in sets in C's zone, and the fragments take the
// side of their datagram also once the tunnel carries the conversation.
TEST_F(BreakoutE2E, FragmentedDatagramsReachTheSideOfTheirDatagram) {
  udp_serve(5300);
  struct ipfw_rulespec permit_all;
  memset(&permit_all, 0, sizeof permit_all);
  permit_all.head = IPFW_ACTION_PERMIT << IPFW_HEAD_ACTION_SHIFT;
  struct ipfw_rulespec deny_udp;
  memset(&deny_udp, 0, sizeof deny_udp);
  deny_udp.head = IPFW_ACTION_DENY << IPFW_HEAD_ACTION_SHIFT;
  deny_udp.proto = 17;
  struct Case {
    const char *what;
    std::vector<struct ipfw_rulespec> user;
    const char *side;
  };
  const Case cases[] = {
      {"no user set", {}, "T"},
      {"permit in ip from any to any", {permit_all}, "T"},
      {"deny in udp from any to any", {deny_udp}, "L"},
  };
  int local_port = 47000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(pvnc_install_rules(client, route_c, &fid_c, c.user.data(), static_cast<u32>(c.user.size())), 0)
        << strerror(errno);
    const std::string side = c.side;
    EXPECT_EQ(udp_send(5300, 100, local_port++), side + ":100") << "unfragmented" << daemon.log_text();
    // 3000 bytes leave C's VXLAN device of MTU 1400 in three fragments.
    EXPECT_EQ(udp_send(5300, 3000, local_port++), side + ":3000") << "fragmented";
    // An exchange the side's keeper tracks, then a fragmented datagram of
    // it: the other side gets none of its fragments.
    const u32 other = side == "T" ? 2 : 1;
    EXPECT_EQ(udp_send(5300, 100, local_port), side + ":100");
    const u32 before = to_side(other);
    EXPECT_EQ(udp_send(5300, 3000, local_port++), side + ":3000") << "fragmented, tracked";
    EXPECT_EQ(to_side(other), before) << "no fragment went to the other side";
  }
}

// The daemon's own bounds, nothing tuned: a flood of datagrams from the
// tunnel side, each from a new source, makes as many tracked connections
// as one flow's share allows, and a flood of first fragments as many
// fragment records; the oldest make room, and the log says how many.
TEST_F(BreakoutE2E, StateFromTheTunnelSideIsBoundedByDefault) {
  auto used = [&](const std::string &pool) {
    for (auto &[name, n] : pools())
      if (name == pool)
        return n;
    return 0u;
  };
  auto rss_kb = [&] {
    std::ifstream status("/proc/" + std::to_string(daemon.pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0)
        return atol(line.c_str() + 6);
    return 0L;
  };
  const long rss_before = rss_kb();
  // The flow's firewall exists once C has sent something.
  (void)udp_send(5300, 10, 46000);
  // One flow holds at most an eighth of the node's 65536 connections.
  const u32 limit = 65536 / 8;
  // Datagrams, or first fragments, to C from sources and ports all
  // different, sent from T's side.
  int raw = -1;
  in_netns(ns_t, [&] { raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW); });
  ASSERT_GE(raw, 0) << strerror(errno);
  u32 serial = 0;
  auto flood = [&](u32 want, bool frags) {
    return raw_flood(
        raw, "10.243.0.1", want,
        [&](u8 *p, u32 n) {
          const std::string src = "10.250." + std::to_string((n >> 16) & 0xff) + ".1";
          return raw_udp(p, src.c_str(), "10.243.0.1", static_cast<u16>(n), static_cast<u16>(n), 5300, frags);
        },
        [&] { return from_side(1); }, serial);
  };
  const u32 received = flood(65536 + 4000, false);
  ASSERT_GT(received, 65536u) << "too few datagrams reached the daemon to show the bound";
  EXPECT_EQ(used("ipfw_conn"), limit) << daemon.log_text();
  ASSERT_TRUE(daemon.wait_log("State bound reached: ", 5000)) << daemon.log_text();
  const long rss_conns = rss_kb();
  const u32 fragments = flood(4096 + 500, true);
  close(raw);
  ASSERT_GT(fragments, 4096u);
  // Records idle for 4 seconds go, so on a slow machine fewer may be left.
  EXPECT_LE(used("ipfw_frag"), 4096u);
  // The counts of the last report, once it counts evicted fragment records.
  u32 conns_refused = 0, conns_evicted = 0, frags_refused = 0, frags_evicted = 0;
  wait_until(
      [&] {
        const std::string log = daemon.log_text();
        const size_t at = log.rfind("State bound reached: ");
        return at != std::string::npos &&
               sscanf(log.c_str() + at,
                      "State bound reached: %u connections not tracked and %u evicted (at most 65536 per family, "
                      "8192 per flow), %u first fragments refused and %u fragment records evicted (at most 4096 "
                      "records per family)",
                      &conns_refused, &conns_evicted, &frags_refused, &frags_evicted) == 4 &&
               frags_evicted > 0;
      },
      5000);
  EXPECT_EQ(conns_refused, 0u) << "one-way connections make room" << daemon.log_text();
  EXPECT_GE(conns_evicted, received - limit) << "every datagram beyond the bound counted" << daemon.log_text();
  EXPECT_EQ(frags_refused, 0u);
  EXPECT_GT(frags_evicted, 0u) << "first fragments beyond the bound counted";
  printf("daemon RSS: %ld kB before, %ld kB with %u connections, %ld kB with 4096 fragment records too\n",
         rss_before, rss_conns, limit, rss_kb());
  // The node still works: C's own traffic goes on.
  udp_serve(5301);
  EXPECT_EQ(udp_send(5301, 100, 46001), "T:100") << daemon.log_text();
  EXPECT_EQ(used("ipfw_conn"), limit);
}

// 70,000 lone ACKs from T's side, from distinct ports, at C's MAC but not
// its address, so that C never resets them: the tunnel keeper tracks each,
// but they fill neither the table nor C's share for long. A connection
// that C opens afterwards goes by the tunnel only, its data too, and a
// connection that C held open through the flood keeps its side.
TEST_F(BreakoutE2E, LoneAcksFromTheTunnelSideLeaveNewConnectionsTheirSide) {
  auto used = [&] {
    for (auto &[name, n] : pools())
      if (name == "ipfw_conn")
        return n;
    return 0u;
  };
  echo_serve(80);
  const std::string go = dir.path + "/go";
  const std::string before = hold(80, 46100, go);
  ASSERT_TRUE(wait_until([&] { return read_file(before).find('\n') != std::string::npos; }, 15000))
      << read_file(before);
  ASSERT_EQ(read_file(before), "T\n") << daemon.log_text();
  const int raw = flood_socket();
  ASSERT_GE(raw, 0);
  u32 serial = 0;
  const u32 acks = raw_flood(
      raw, "10.243.0.77", 70000,
      [](u8 *p, u32 n) {
        return raw_lone_ack(p, "10.243.0.2", "10.243.0.77", static_cast<u16>(1024 + n % 60000),
                            static_cast<u16>(45100 + n / 60000));
      },
      [&] { return from_side(1); }, serial);
  close(raw);
  ASSERT_GE(acks, 70000u) << "too few ACKs reached the daemon";
  EXPECT_LE(used(), 65536u / 8) << "C's share holds them";
  // A new connection, its data and its end: nothing on L's wire.
  const u32 local = to_side(2);
  std::ofstream(go) << "go";
  const std::string after = hold(80, 46101, go);
  ASSERT_TRUE(wait_until([&] { return read_file(after).find("T:") != std::string::npos ||
                                      read_file(after).find("error") != std::string::npos; }, 15000))
      << read_file(after);
  EXPECT_EQ(read_file(after), "T\nT:550\n") << daemon.log_text();
  // The connection from before the flood sends its 550 bytes too.
  ASSERT_TRUE(wait_until([&] { return read_file(before).find("T:") != std::string::npos ||
                                      read_file(before).find("error") != std::string::npos; }, 15000))
      << read_file(before);
  EXPECT_EQ(read_file(before), "T\nT:550\n");
  EXPECT_EQ(to_side(2), local) << "frames of C's connections went to the local side";
  // Both are tracked with the tunnel's mark.
  std::unique_ptr<Client> control;
  in_netns(ns_m, [&] { control = std::make_unique<Client>(daemon.socket); });
  ASSERT_TRUE(control->ok());
  std::vector<u8> reply;
  ASSERT_TRUE(control->request(Msg(PVND_MSG_GET_TRACKING).b32(breakout).bytes, reply));
  ASSERT_GE(reply.size(), 12u);
  std::set<u32> marked;
  for (u32 i = 0; i < be32_at(reply, 8) && 12 + 100 * (i + 1) <= reply.size(); i++) {
    const size_t r = 12 + 100 * i;
    const u32 inside_port = static_cast<u32>(reply[r + 64]) << 8 | reply[r + 65];
    if ((inside_port == 46100 || inside_port == 46101) && be32_at(reply, r + 84) == 1)
      marked.insert(inside_port);
  }
  EXPECT_EQ(marked, (std::set<u32>{46100, 46101}));
}

// From T's side, lone ACKs to C's own address on a closed port, as many
// as C's share holds, which C's kernel resets, then the same with a wrong
// checksum, which C's kernel drops, and both passes again: 32,764 frames.
// None of it makes a connection established, so it takes C's share only
// until C needs the room and is gone a minute later: C's new connections
// go through the tunnel at once and 65 s later, over IPv4 and IPv6, and a
// connection C held open through it all, idle for over 70 s, still
// carries its data by the tunnel alone.
TEST_F(BreakoutE2E, TheClientsOwnResetsLeaveItsNewConnectionsTheirSide) {
  ASSERT_NO_FATAL_FAILURE(enable_ipv6());
  auto used = [&] {
    for (auto &[name, n] : pools())
      if (name == "ipfw_conn")
        return n;
    return 0u;
  };
  servers("echoserve", 80, 120, "100");
  const std::string go = dir.path + "/go";
  const std::string held = hold(80, 46200, go, 100);
  ASSERT_TRUE(wait_until([&] { return read_file(held).find('\n') != std::string::npos; }, 15000)) << read_file(held);
  ASSERT_EQ(read_file(held), "T\n") << daemon.log_text();

  int raw = -1;
  in_netns(ns_t, [&] { raw = socket(AF_INET, SOCK_RAW, IPPROTO_RAW); });
  ASSERT_GE(raw, 0) << strerror(errno);
  // C's share but for the connection it holds: no room is left over
  // unless the firewall may evict what the attack made.
  constexpr u32 tuples = 65536 / 8 - 1;
  u32 serial = 0;
  for (int pass = 0; pass < 4; pass++) {
    const bool checksum = pass % 2 == 0;
    const u32 arrived = raw_flood(
        raw, "10.243.0.1", tuples,
        [&](u8 *p, u32 n) {
          return raw_lone_ack(p, "10.243.0.2", "10.243.0.1", static_cast<u16>(1024 + n % tuples), 9, checksum);
        },
        [&] { return from_side(1); }, serial);
    ASSERT_GE(arrived, tuples) << "pass " << pass << ": too few ACKs reached the daemon";
    sleep(1);
  }
  close(raw);
  EXPECT_LE(used(), 65536u / 8 + 4) << "C's share holds them";
  // C's resets of ACKs whose entries a later ACK evicted went both ways;
  // what C's connections send from now on goes by the tunnel alone.
  const u32 local = to_side(2);

  const auto connects = [&](int port) {
    serve(port);
    servers("serve6", port + 1, 30);
    EXPECT_EQ(connect(port), "T") << "IPv4" << daemon.log_text();
    EXPECT_EQ(connect(port + 1, 0, true), "T") << "IPv6";
  };
  {
    SCOPED_TRACE("at once");
    connects(8081);
  }
  // Past the setup and closing timeout, idle, nothing of the attack is left.
  sleep(65);
  {
    SCOPED_TRACE("65 s later");
    EXPECT_LT(used(), 16u) << "the attack's entries outlived it";
    connects(8083);
  }
  std::ofstream(go) << "go";
  ASSERT_TRUE(wait_until([&] { return read_file(held).find("T:") != std::string::npos ||
                                      read_file(held).find("error") != std::string::npos; }, 15000))
      << read_file(held);
  EXPECT_EQ(read_file(held), "T\nT:550\n") << daemon.log_text();
  EXPECT_EQ(to_side(2), local) << "frames of C's connections went to the local side";
}

// 2,500 first fragments a second from T's side, each of a datagram of its
// own, at C's MAC but not its address: the fragment records they take are
// evicted oldest first, so every datagram that C's kernel fragments still
// reaches the tunnel side whole.
TEST_F(BreakoutE2E, FirstFragmentsFromTheTunnelSideLeaveTheClientsDatagramsWhole) {
  udp_serve(5310);
  const int raw = flood_socket();
  ASSERT_GE(raw, 0);
  std::atomic<bool> stop{false};
  u32 paced = 0;
  std::thread flood([&] {
    paced = raw_paced(raw, "10.243.0.77", 2500, 30, [](u8 *p, u32 n) {
      return raw_udp(p, "10.243.0.2", "10.243.0.77", static_cast<u16>(n), static_cast<u16>(20000 + n % 20000), 5310,
                     true);
    }, stop);
  });
  // Long enough for 4096 records and beyond: a table that only expiry
  // empties stays full from here on.
  const u32 start = from_side(1);
  EXPECT_TRUE(wait_until([&] { return from_side(1) - start >= 4096 + 5000; }, 20000)) << from_side(1) - start;
  const std::string answered = capture("timeout 20 ip netns exec " + ns_c + " /usr/bin/python3 " + helper +
                                       " udpmany 5310 3000 47300 8 2>&1");
  stop = true;
  flood.join();
  close(raw);
  EXPECT_EQ(answered, "8\n") << "datagrams of 3000 bytes answered, of 8" << daemon.log_text();
  EXPECT_GT(paced, 5000u);
}

// A segment of a connection that neither side knows goes to both; both
// kernels answer with a reset, and the keepers hold the first of them, so
// the client sees exactly one.
TEST_F(BreakoutE2E, KeepersLetOneResetOfAConnectionSentBothWaysThrough) {
  if (run("/usr/bin/python3 -c 'import scapy'") != 0)
    GTEST_FAIL() << "needs scapy for /usr/bin/python3";
  std::string resets = capture("timeout 20 ip netns exec " + ns_c + " /usr/bin/python3 " + helper + " ack 2>&1");
  EXPECT_EQ(atoi(resets.c_str()), 1) << resets << daemon.log_text();
  EXPECT_GE(from_side(1), 1u) << "T answered";
  EXPECT_GE(from_side(2), 1u) << "L answered";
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

  struct pvnd_flow_mib flow_mib;
  EXPECT_EQ(pvnc_remove_flow(client, &fid_c, &flow_mib), 0) << strerror(errno);
  for (u32 node : {route_c, breakout, xc}) {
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

// Connection and fragment tracking of the firewall engine, driven by packet
// sequences built with scapy on a clock set by hand: TCP from SYN to the
// last ACK, UDP in one and both directions, fragments in and out of order,
// the Tracking records and the expiry of every state.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter/ipfw.h"
#include "tests/common/log_capture.h"
#include "tests/filter/fw_harness.h"

using namespace fwtest;

namespace {

const char kPrelude[] = R"(
C, S = '10.0.0.5', '192.0.2.80'
C6, S6 = '2001:db8::5', '2001:db8:1::80'
def cin(**kw):
    return IP(src=C, dst=S, **kw)
def sout(**kw):
    return IP(src=S, dst=C, **kw)
# The numbers of one conversation: the client's SYN is 1000, the
# server's 5000, and every later segment carries the next ones.
CISN, SISN = 1000, 5000
def numbers(flags, isn, peer, kw):
    kw.setdefault('seq', isn if 'S' in flags else isn + 1)
    kw.setdefault('ack', peer + 1 if 'A' in flags else 0)
    return kw
def tin(flags, **kw):
    return cin()/TCP(sport=40000, dport=80, flags=flags, **numbers(flags, CISN, SISN, kw))
def tout(flags, **kw):
    return sout()/TCP(sport=80, dport=40000, flags=flags, **numbers(flags, SISN, CISN, kw))
# A handshake of client port p with the server: SYN, SYN-ACK, ACK.
def hs(p, src=C):
    return [IP(src=src, dst=S)/TCP(sport=p, dport=80, flags='S', seq=1000),
            IP(src=S, dst=src)/TCP(sport=80, dport=p, flags='SA', seq=5000, ack=1001),
            IP(src=src, dst=S)/TCP(sport=p, dport=80, flags='A', seq=1001, ack=5001)]
)";

// Stateful rules: whatever comes in opens a connection, replies need one.
const std::vector<std::string> kStateful = {
    "pass in ip from any to any keep-state",
    "permit in ip from any to any check-state",
    "permit out ip from any to any check-state",
};

struct Step {
  int direction;       // 0 in, 1 out
  const char *packet;  // scapy expression
  u32 verdict;
  int conns;           // tracked connections afterwards
  u32 tcp_state;       // of the first connection
  u32 in, out;         // its packet counters
};

void run_steps(Engine &e, const std::vector<Step> &steps) {
  std::vector<std::string> exprs;
  for (const auto &s : steps)
    exprs.push_back(s.packet);
  auto packets = scapy_each(exprs, kPrelude);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    EXPECT_EQ(e.run(packets[i], s.direction), s.verdict) << "step " << i << ": " << s.packet;
    auto records = e.conns();
    ASSERT_EQ(static_cast<int>(records.size()), s.conns) << "step " << i << ": " << s.packet;
    if (records.empty())
      continue;
    EXPECT_EQ(records[0].tcp_state.get(), s.tcp_state) << "step " << i << ": " << s.packet;
    EXPECT_EQ(records[0].packets_in.get(), s.in) << "step " << i << ": " << s.packet;
    EXPECT_EQ(records[0].packets_out.get(), s.out) << "step " << i << ": " << s.packet;
  }
}

TEST(Conntrack, TcpOpenAndClose) {
  set_clock(100000);
  Engine e(kStateful, IPFW_REFUSE);
  run_steps(e, {
                   {1, "tout('SA')", IPFW_REFUSE, 0, 0, 0, 0},  // no connection yet
                   {0, "tin('S', options=[('MSS', 1460)])", IPFW_PERMIT, 1, 1, 1, 0},
                   {1, "tout('SA')", IPFW_PERMIT, 1, 1, 1, 1},
                   {0, "tin('A')", IPFW_PERMIT, 1, 2, 2, 1},
                   {0, "tin('PA')/Raw(b'GET / HTTP/1.0\\r\\n\\r\\n')", IPFW_PERMIT, 1, 2, 3, 1},
                   {1, "tout('A')", IPFW_PERMIT, 1, 2, 3, 2},
                   {1, "sout()/TCP(sport=80, dport=40001, flags='A')", IPFW_REFUSE, 1, 2, 3, 2},
                   {0, "tin('FA')", IPFW_PERMIT, 1, 3, 4, 2},
                   // The other side acknowledges the FIN; it may still send.
                   {1, "tout('A')", IPFW_PERMIT, 1, 2, 4, 3},
                   {1, "tout('FA')", IPFW_PERMIT, 1, 3, 4, 4},
                   {0, "tin('A')", IPFW_PERMIT, 1, 3, 5, 4},
               });
  // Closing: 60 idle seconds.
  set_clock(100059);
  ipfw_expire(e.fw);
  EXPECT_EQ(e.conns().size(), 1u);
  set_clock(100060);
  ipfw_expire(e.fw);
  EXPECT_EQ(e.conns().size(), 0u);
}

TEST(Conntrack, ResetCloses) {
  set_clock(5000);
  Engine e(kStateful, IPFW_REFUSE);
  run_steps(e, {
                   {0, "tin('S')", IPFW_PERMIT, 1, 1, 1, 0},
                   {1, "tout('SA')", IPFW_PERMIT, 1, 1, 1, 1},
                   {0, "tin('A')", IPFW_PERMIT, 1, 2, 2, 1},
                   {1, "tout('R')", IPFW_PERMIT, 1, 3, 2, 2},
               });
}

// What a host on either side may send, and what the other end's kernel
// answers, against rules that track connections opened from either side
// (as the Breakout keepers do): only a real exchange makes a connection
// established, which expiry spares and a full table may not evict; every
// other sequence leaves one that goes after 60 idle seconds and that a new
// connection may evict. The inside C is the victim, the outside S the
// stranger unless the row says otherwise.
TEST(Conntrack, OnlyARealExchangeEstablishes) {
  const struct {
    const char *what;
    std::vector<std::string> packets;  // inbound unless the text starts with "out:"
    u32 state;                         // TCP state afterwards: 0 new, 1 setup, 2 established, 3 closing
  } rows[] = {
      {"lone ACK, the victim's RST, ACK", {"out:tout('A')", "tin('R', seq=5001, ack=0)", "out:tout('A')"}, 3},
      {"lone ACK, the victim's RST, ACK with a wrong checksum",
       {"out:tout('A')", "tin('R', seq=5001, ack=0)", "out:tout('A', chksum=0x1234)"}, 3},
      {"both passes twice, the second ACKs with wrong checksums",
       {"out:tout('A')", "tin('R', seq=5001, ack=0)", "out:tout('A', chksum=0x1234)", "out:tout('A')",
        "tin('R', seq=5001, ack=0)", "out:tout('A', chksum=0x1234)"},
       3},
      {"SYN, the victim's RST-ACK, ACK", {"out:tout('S')", "tin('RA', seq=0, ack=5001)", "out:tout('A')"}, 3},
      {"SYN, RST-ACK, a second SYN-less handshake try",
       {"out:tout('S')", "tin('RA', seq=0, ack=5001)", "out:tout('A')", "tin('A')"}, 3},
      {"lone ACK with a wrong checksum", {"out:tout('A', chksum=0x1234)"}, 0},
      {"SYN with a wrong checksum", {"out:tout('S', chksum=0x1234)"}, 0},
      {"SYN-ACK acknowledging another number", {"tin('S')", "out:tout('SA', ack=77)", "tin('A')"}, 1},
      {"SYN-ACK with a wrong checksum", {"tin('S')", "out:tout('SA', chksum=0x1234)", "tin('A')"}, 1},
      {"handshake whose last ACK has a wrong checksum", {"tin('S')", "out:tout('SA')", "tin('A', chksum=0x1234)"}, 1},
      {"handshake whose last ACK acknowledges another number", {"tin('S')", "out:tout('SA')", "tin('A', ack=9)"}, 1},
      {"handshake whose last ACK is out of sequence", {"tin('S')", "out:tout('SA')", "tin('A', seq=1072)"}, 1},
      {"handshake broken by a segment with SYN and RST",
       {"out:tout('S', seq=5000, ack=0)", "tin('SA', seq=1000, ack=5001)", "out:tout('SRA', seq=5001, ack=1001)",
        "out:tout('A', seq=5001, ack=1001)"},
       3},
      {"the opener's own SYN and ACK", {"tin('S')", "tin('A')"}, 1},
      {"RST from the inside after a handshake, then ACKs of both",
       {"tin('S')", "out:tout('SA')", "tin('A')", "tin('R', seq=1001)", "out:tout('A')", "tin('A')"}, 3},
      {"RST from the outside after a handshake, then ACKs of both",
       {"tin('S')", "out:tout('SA')", "tin('A')", "out:tout('R', seq=5001)", "tin('A')", "out:tout('A')"}, 3},
      {"FIN from the outside, then agreeing ACKs",
       {"out:tout('FA')", "tin('A', ack=5002)", "out:tout('A', seq=5002)", "tin('A', ack=5002)"}, 3},
      {"FIN from the inside, then agreeing ACKs",
       {"tin('FA')", "out:tout('A', ack=1002)", "tin('A', seq=1002)", "out:tout('A', ack=1002)"}, 3},
      {"mid-stream, agreeing numbers", {"tin('A')", "out:tout('A')"}, 2},
      {"mid-stream, agreeing numbers with data in flight",
       {"tin('PA')/Raw(b'x'*100)", "out:tout('A', ack=1051)", "tin('PA', seq=1101)/Raw(b'y')"}, 2},
      {"mid-stream, the outside first", {"out:tout('PA')/Raw(b'z'*10)", "tin('A', ack=5011)"}, 2},
      {"mid-stream, numbers far apart", {"tin('A')", "out:tout('A', seq=0x80000000, ack=0x90000000)"}, 0},
      {"mid-stream, one end only", {"out:tout('A')", "out:tout('A', seq=99, ack=7)"}, 0},
      {"mid-stream, the answer with a wrong checksum", {"tin('A')", "out:tout('A', chksum=0x1234)"}, 0},
      {"genuine handshake", {"tin('S')", "out:tout('SA')", "tin('A')"}, 2},
      {"genuine handshake opened from the outside",
       {"out:tout('S', seq=5000, ack=0)", "tin('SA', seq=1000, ack=5001)", "out:tout('A', seq=5001, ack=1001)"}, 2},
      {"genuine handshake with a retransmitted SYN-ACK",
       {"tin('S')", "out:tout('SA')", "out:tout('SA')", "tin('A')"}, 2},
      {"genuine handshake, a stranger's ACK before its last ACK",
       {"tin('S')", "out:tout('SA')", "out:tout('A', seq=1, ack=1)", "tin('A')", "out:tout('A')"}, 2},
      {"genuine handshake, half-closed by the inside", {"tin('S')", "out:tout('SA')", "tin('A')", "tin('FA')",
                                                         "out:tout('A', ack=1002)"}, 2},
      {"reset connection opened again on its tuple",
       {"tin('S')", "out:tout('SA')", "tin('A')", "tin('R', seq=1001)", "tin('S')", "out:tout('SA')", "tin('A')"}, 2},
  };
  const std::vector<std::string> both_ways = {"pass in ip from any to any keep-state",
                                              "pass out ip from any to any keep-state"};
  std::vector<std::string> exprs = {"IP(src='10.0.0.9', dst=S)/TCP(sport=9, dport=80, flags='S')"};
  for (const auto &r : rows)
    for (const auto &p : r.packets)
      exprs.push_back(p.rfind("out:", 0) == 0 ? p.substr(4) : p);
  auto packets = scapy_each(exprs, kPrelude);
  size_t at = 1;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    set_clock(70000);
    Engine e(both_ways, IPFW_PERMIT);
    for (const auto &p : r.packets)
      e.run(packets[at++], p.rfind("out:", 0) == 0);
    auto records = e.conns();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].tcp_state.get(), r.state);
    const bool lasting = r.state == IPFW_STATE_TCP_ESTABLISHED;
    // A full table: a new connection evicts it unless it is established.
    e.fw->conn_limit = 1;
    e.run(packets[0], 0);
    records = e.conns();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].inside_port.get() == 40000, lasting) << "evicted by a new connection";
    EXPECT_EQ(e.fw->conn_refused, lasting ? 1u : 0u);
    // Idle, it goes after 60 seconds unless it is established.
    if (lasting) {
      set_clock(70000 + 60 * 60);
      ipfw_expire(e.fw);
      EXPECT_EQ(e.conns().size(), 1u) << "kept for its established timeout";
    }
  }
}

TEST(Conntrack, Udp) {
  set_clock(7000);
  Engine e(kStateful, IPFW_REFUSE);
  // Seen from the inside only: one-way. The first reply still finds the
  // output counter at 0; the next packet makes it two-way.
  run_steps(e, {
                   {0, "cin()/UDP(sport=5000, dport=53)", IPFW_PERMIT, 1, 0, 1, 0},
                   {0, "cin()/UDP(sport=5000, dport=53)", IPFW_PERMIT, 1, 0, 2, 0},
                   {1, "sout()/UDP(sport=53, dport=5000)", IPFW_PERMIT, 1, 0, 2, 1},
                   {1, "sout()/UDP(sport=53, dport=5001)", IPFW_REFUSE, 1, 0, 2, 1},
               });
  EXPECT_FALSE(list_isempty(&e.fw->connlists[IPFW_IP4][IPFW_STATE_UDP_ONEWAY]));
  auto next = scapy_each({"cin()/UDP(sport=5000, dport=53)"}, kPrelude);
  EXPECT_EQ(e.run(next[0], 0), IPFW_PERMIT);
  EXPECT_TRUE(list_isempty(&e.fw->connlists[IPFW_IP4][IPFW_STATE_UDP_ONEWAY]));
  EXPECT_FALSE(list_isempty(&e.fw->connlists[IPFW_IP4][IPFW_STATE_UDP_TWOWAY]));
  EXPECT_EQ(e.conns()[0].packets_in.get(), 3u);
}

// Tracking records, field by field.
TEST(Conntrack, TrackingRecords) {
  set_clock(20000);
  Engine e({"pass in ip from any to any keep-state 0x10/0xf0", "pass out ip from any to any keep-state 0x2/0xf"});
  auto packets = scapy_each({"tin('S')", "IPv6(src=C6, dst=S6)/UDP(sport=5353, dport=53)",
                             "IP(src=S, dst='10.0.0.6')/ICMP(type=8)", "cin(proto=47)/Raw(b'gre!')"},
                            kPrelude);
  e.run(packets[0], 0);
  e.run(packets[1], 0);
  e.run(packets[2], 1);  // opened from the outside: its source is the outside
  e.run(packets[3], 0);
  set_clock(20007);
  auto records = e.conns();
  ASSERT_EQ(records.size(), 4u);
  auto addr = [](const std::string &text) {
    std::vector<u8> a(16, 0);
    inet_pton(text.find(':') != std::string::npos ? AF_INET6 : AF_INET, text.c_str(), a.data());
    return a;
  };
  const struct {
    const char *inside, *outside;
    u16 iport, oport;
    u8 proto;
    u32 family, tcp_state, mark, in, out;
  } expect[] = {
      // Listed by state: other (GRE), TCP setup, UDP, ICMP.
      {"10.0.0.5", "192.0.2.80", 0, 0, 47, 0, 0, 0x10, 1, 0},
      {"10.0.0.5", "192.0.2.80", 40000, 80, 6, 0, 1, 0x10, 1, 0},
      {"2001:db8::5", "2001:db8:1::80", 5353, 53, 17, 1, 0, 0x10, 1, 0},
      {"10.0.0.6", "192.0.2.80", 0, 0, 1, 0, 0, 0x2, 0, 1},
  };
  for (size_t i = 0; i < 4; ++i) {
    const auto &r = records[i];
    const auto &x = expect[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(std::vector<u8>(r.inside, r.inside + 16), addr(x.inside));
    EXPECT_EQ(std::vector<u8>(r.outside, r.outside + 16), addr(x.outside));
    EXPECT_EQ(r.inside_port.get(), x.iport);
    EXPECT_EQ(r.outside_port.get(), x.oport);
    EXPECT_EQ(r.protocol, x.proto);
    EXPECT_EQ(r.family.get(), x.family);
    EXPECT_EQ(r.tcp_state.get(), x.tcp_state);
    EXPECT_EQ(r.mark.get(), x.mark);
    EXPECT_EQ(r.packets_in.get(), x.in);
    EXPECT_EQ(r.packets_out.get(), x.out);
    EXPECT_EQ(r.idle.get(), 7u);
    EXPECT_EQ(std::vector<u8>(r.dnat_addr, r.dnat_addr + 16), std::vector<u8>(16, 0));
    EXPECT_EQ(r.snat_port.get(), 0);
  }
  // Max 0 counts without writing.
  EXPECT_EQ(ipfw_conn_list(e.fw, nullptr, 0), 4u);
}

// Every state expires after its idle timeout, with the defaults and with a
// configuration.
TEST(Conntrack, Expiry) {
  const struct {
    const char *what;
    std::vector<std::string> packets;  // inbound unless the text starts with "out:"
    u32 defaults, configured;           // idle timeouts with {100, 10, 20, 30, 40}
  } rows[] = {
      {"tcp established", {"tin('S')", "out:tout('SA')", "tin('A')"}, 68400, 100},
      // Established only once both ends were seen: an ACK that nobody
      // answers, or a SYN followed by the opener's own ACK, is not.
      {"tcp lone ack", {"tin('A')"}, 60, 40},
      {"tcp ack after own syn", {"tin('S')", "tin('A')"}, 60, 10},
      {"tcp unanswered data", {"tin('A')", "tin('PA')/Raw(b'x')"}, 60, 40},
      {"tcp setup", {"tin('S')"}, 60, 10},
      {"tcp closing", {"tin('S')", "tin('A')", "tin('FA')"}, 60, 10},
      {"udp one-way", {"cin()/UDP(sport=1, dport=2)"}, 300, 20},
      {"udp two-way",
       {"cin()/UDP(sport=1, dport=2)", "out:sout()/UDP(sport=2, dport=1)", "cin()/UDP(sport=1, dport=2)"}, 300, 20},
      {"icmp", {"cin()/ICMP()"}, 300, 30},
      {"other protocol", {"cin(proto=132)/Raw(b'x'*12)"}, 60, 40},
      {"tcp without flags", {"tin('')"}, 60, 40},
  };
  const u32 config[5] = {100, 10, 20, 30, 40};
  for (const auto &r : rows) {
    std::vector<std::string> exprs;
    for (const auto &p : r.packets)
      exprs.push_back(p.rfind("out:", 0) == 0 ? p.substr(4) : p);
    auto packets = scapy_each(exprs, kPrelude);
    for (int configured = 0; configured < 2; ++configured) {
      SCOPED_TRACE(std::string(r.what) + (configured ? " configured" : " default"));
      const u32 timeout = configured ? r.configured : r.defaults;
      set_clock(1000000);
      Engine e(kStateful, 0, 0, configured ? config : nullptr);
      for (size_t i = 0; i < packets.size(); ++i)
        e.run(packets[i], r.packets[i].rfind("out:", 0) == 0);
      ASSERT_EQ(e.conns().size(), 1u);
      set_clock(1000000 + timeout - 1);
      ipfw_expire(e.fw);
      EXPECT_EQ(e.conns().size(), 1u);
      set_clock(1000000 + timeout);
      ipfw_expire(e.fw);
      EXPECT_EQ(e.conns().size(), 0u);
    }
  }
}

// Expiry stops at the first connection younger than its timeout: later
// packets keep a connection alive by moving it to the end.
TEST(Conntrack, RefreshKeepsAlive) {
  set_clock(3000);
  Engine e(kStateful);
  auto packets = scapy_each({"cin()/UDP(sport=1, dport=2)", "cin()/UDP(sport=3, dport=4)"}, kPrelude);
  e.run(packets[0], 0);
  e.run(packets[1], 0);
  set_clock(3200);
  e.run(packets[0], 0);
  set_clock(3300);
  ipfw_expire(e.fw);
  auto records = e.conns();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].inside_port.get(), 1);
  EXPECT_EQ(records[0].idle.get(), 100u);
}

// A packet refused by a deny rule leaves its connection as it was; a
// packet that no rule decides still updates it.
TEST(Conntrack, DeniedPacketsDoNotRefresh) {
  set_clock(9000);
  Engine e({"permit in 6 from any to any keep-state", "deny out 6 from any to any tcpflags rst",
            "permit out ip from any to any check-state"});
  auto packets = scapy_each({"tin('S')", "tout('SA')", "tin('A')", "tout('R')", "tout('A')"}, kPrelude);
  e.run(packets[0], 0);
  e.run(packets[1], 1);
  e.run(packets[2], 0);
  set_clock(9100);
  EXPECT_EQ(e.run(packets[3], 1), IPFW_REFUSE);
  auto records = e.conns();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].tcp_state.get(), 2u);
  EXPECT_EQ(records[0].packets_out.get(), 1u);
  EXPECT_EQ(records[0].idle.get(), 100u);

  // An empty rule set gives its default and updates the connection.
  struct ipfw_ruleset *empty = ipfw_ruleset_new(e.fw, 0, 0);
  EXPECT_EQ(e.run(packets[4], 1, nullptr, empty), 0u);
  records = e.conns();
  EXPECT_EQ(records[0].packets_out.get(), 2u);
  EXPECT_EQ(records[0].idle.get(), 0u);
  ipfw_ruleset_delete(empty);
}

// Marks: connections opened from the inside are marked; output rules let
// only their packets through.
TEST(Conntrack, Marks) {
  set_clock(4000);
  Engine e({"permit in ip from any to any keep-state 1", "deny out ip from any to any !check-state 1/1",
            "permit out ip from any to any"});
  auto packets = scapy_each({"tin('S')", "tout('SA')", "sout()/TCP(sport=80, dport=40009, flags='SA')"}, kPrelude);
  EXPECT_EQ(e.run(packets[0], 0), IPFW_PERMIT);
  EXPECT_EQ(e.run(packets[1], 1), IPFW_PERMIT);
  EXPECT_EQ(e.run(packets[2], 1), IPFW_REFUSE);
  EXPECT_EQ(e.conns()[0].mark.get(), 1u);

  // keep-state sets the masked bits and leaves the others.
  Engine m({"pass in ip from any to any keep-state 0x30/0xf0", "pass in ip from any to any keep-state 0x1/0x1",
            "permit in ip from any to any check-state 0x31/0xff"});
  EXPECT_EQ(m.run(packets[0], 0), IPFW_PERMIT);
  EXPECT_EQ(m.conns()[0].mark.get(), 0x31u);
}

// Rule sets of different zones never share connections.
TEST(Conntrack, Zones) {
  set_clock(4000);
  Engine e({"pass in ip from any to any keep-state"}, 0, 1);
  struct ipfw_ruleset *same = ipfw_ruleset_new(e.fw, IPFW_REFUSE, 1);
  struct ipfw_ruleset *other = ipfw_ruleset_new(e.fw, IPFW_REFUSE, 2);
  struct ipfw_rulespec r = rule("permit out ip from any to any check-state");
  ASSERT_GE(ipfw_ruleset_add(same, &r), 0);
  ASSERT_GE(ipfw_ruleset_add(other, &r), 0);
  auto packets = scapy_each({"tin('S')", "tout('SA')"}, kPrelude);
  e.run(packets[0], 0);
  EXPECT_EQ(e.run(packets[1], 1, nullptr, other), IPFW_REFUSE);
  EXPECT_EQ(e.run(packets[1], 1, nullptr, same), IPFW_PERMIT);
  ipfw_ruleset_delete(same);
  ipfw_ruleset_delete(other);
}

// A connection limit: keep-state goes on without a connection, NAT refuses.
TEST(Conntrack, NoRoomForConnections) {
  set_clock(4000);
  Engine e({"pass in 6 from any to any keep-state", "permit in 6 from any to any 80", "dnat in 17 from any to any dst 10.1.1.1",
            "permit out ip from any to any check-state"});
  e.fw->conn_limit = 1;
  auto packets = scapy_each({"tin('S')", "tout('SA')", "tin('A')", "cin()/TCP(sport=40001, dport=80, flags='S')", "cin()/UDP()"},
                            kPrelude);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(e.run(packets[i], i == 1), IPFW_PERMIT) << i;
  // The one connection is established: nothing may be evicted.
  EXPECT_EQ(e.run(packets[3], 0), IPFW_PERMIT);
  EXPECT_EQ(e.conns().size(), 1u);
  EXPECT_EQ(e.conns()[0].inside_port.get(), 40000);
  EXPECT_EQ(e.run(packets[4], 0), IPFW_REFUSE);
  EXPECT_EQ(e.fw->conn_refused, 2u);
  EXPECT_EQ(e.fw->conn_evicted, 0u);
}

// A full table makes room by evicting, oldest first, connections not seen
// both ways: new ones, closing, setup, one-way UDP, ICMP, in that order;
// established TCP and two-way UDP stay, and once only they are left a new
// connection is refused and counted.
TEST(Conntrack, EvictionOrder) {
  set_clock(50000);
  Engine e(kStateful, IPFW_REFUSE);
  // The table before: each connection opened a second after the one before.
  const struct {
    const char *name;
    std::vector<std::string> packets;  // inbound unless the text starts with "out:"
  } table[] = {
      {"setup 1", {"cin()/TCP(sport=1, dport=80, flags='S')"}},
      {"new 2", {"cin()/TCP(sport=2, dport=80, flags='A')"}},
      {"one-way udp 3", {"cin()/UDP(sport=3, dport=53)"}},
      {"setup 4", {"cin()/TCP(sport=4, dport=80, flags='S')"}},
      {"new 5", {"cin()/TCP(sport=5, dport=80, flags='A')"}},
      {"established 6",
       {"cin()/TCP(sport=6, dport=80, flags='S', seq=1000)",
        "out:sout()/TCP(sport=80, dport=6, flags='SA', seq=5000, ack=1001)",
        "cin()/TCP(sport=6, dport=80, flags='A', seq=1001, ack=5001)"}},
      {"two-way udp 7",
       {"cin()/UDP(sport=7, dport=53)", "out:sout()/UDP(sport=53, dport=7)", "cin()/UDP(sport=7, dport=53)"}},
      {"icmp 8", {"IP(src=C, dst='192.0.2.8')/ICMP()"}},
      {"closing 9", {"cin()/TCP(sport=9, dport=80, flags='F')"}},
  };
  // Then connections that complete their handshakes at once, one by one:
  // each evicts the next of these, and the last is refused.
  const char *const evicted[] = {"new 2", "new 5", "closing 9", "setup 1", "setup 4", "one-way udp 3", "icmp 8", nullptr};
  std::vector<std::string> exprs;
  std::vector<int> directions;
  for (const auto &row : table)
    for (const auto &p : row.packets) {
      directions.push_back(p.rfind("out:", 0) == 0);
      exprs.push_back(directions.back() ? p.substr(4) : p);
    }
  for (u32 port = 100; port < 100 + std::size(evicted); ++port) {
    const std::string sp = std::to_string(port);
    for (const std::string &p : {"hs(" + sp + ")[0]", "hs(" + sp + ")[1]", "hs(" + sp + ")[2]"})
      exprs.push_back(p);
  }
  auto packets = scapy_each(exprs, kPrelude);
  size_t at = 0;
  std::vector<std::string> live;
  for (const auto &row : table) {
    for (size_t i = 0; i < row.packets.size(); ++i, ++at)
      e.run(packets[at], directions[at]);
    live.push_back(row.name);
    set_clock(clock_now.sec + 1);
  }
  e.fw->conn_limit = static_cast<u32>(std::size(table));
  ASSERT_EQ(e.conns().size(), std::size(table));
  // The names of the tracked connections, by the inside port or, for
  // ICMP, the outside address.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto &r : e.conns())
      for (const auto &row : table) {
        const std::string n = row.name;
        const u32 id = static_cast<u32>(atoi(n.c_str() + n.rfind(' ') + 1));
        if (r.protocol == 1 ? r.outside[3] == id : r.inside_port.get() == id)
          out.push_back(n);
      }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const char *victim : evicted) {
    SCOPED_TRACE(victim ? std::string("evicting ") + victim : std::string("table of established"));
    for (int k = 0; k < 3; ++k, ++at)
      EXPECT_EQ(e.run(packets[at], k == 1), victim ? IPFW_PERMIT : IPFW_REFUSE) << k;
    if (victim)
      live.erase(std::find(live.begin(), live.end(), victim));
    std::vector<std::string> want = live;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
    EXPECT_EQ(e.conns().size(), std::size(table));
    set_clock(clock_now.sec + 1);
  }
  EXPECT_EQ(e.fw->conn_evicted, std::size(evicted) - 1);
  EXPECT_EQ(e.fw->conn_refused, 2u) << "the SYN and the ACK found no room";
}

// Shares: the connections of rule sets that share one (a flow) are bounded
// apart. A full share evicts its own oldest first and takes nothing from
// the others; once a share holds nothing it may evict, its new connections
// are refused while other shares still get theirs. A released share's
// connections go with it.
TEST(Conntrack, SharesAreBoundedApart) {
  set_clock(60000);
  Engine e(kStateful, IPFW_REFUSE);
  struct ipfw_share one, two;
  ipfw_share_init(&one);
  ipfw_share_init(&two);
  struct ipfw_ruleset *other = ipfw_ruleset_new(e.fw, IPFW_REFUSE, 0);
  for (const auto &text : kStateful) {
    struct ipfw_rulespec r = rule(text);
    ASSERT_GE(ipfw_ruleset_add(other, &r), 0);
  }
  ipfw_ruleset_share(e.set, &one);
  ipfw_ruleset_share(other, &two);
  e.fw->share_limit = 4;
  std::vector<std::string> exprs;
  for (int port = 1; port <= 12; ++port)
    exprs.push_back("cin()/TCP(sport=" + std::to_string(port) + ", dport=80, flags='A')");
  for (int port = 20; port < 25; ++port) {
    const std::string sp = std::to_string(port);
    for (int k = 0; k < 3; ++k)
      exprs.push_back("hs(" + sp + ", '10.0.0.6')[" + std::to_string(k) + "]");
  }
  auto packets = scapy_each(exprs, kPrelude);
  // Share one: twelve lone ACKs keep only its four newest.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(e.run(packets[i], 0), IPFW_PERMIT);
  EXPECT_EQ(one.count, 4u);
  EXPECT_EQ(one.evicted, 8u);
  std::vector<u16> ports;
  for (const auto &r : e.conns())
    ports.push_back(r.inside_port.get());
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<u16>{9, 10, 11, 12}));
  // Share two: four established connections, untouched by share one; the
  // fifth is refused, and share one goes on evicting its own.
  for (int c = 0; c < 5; ++c)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(e.run(packets[12 + 3 * c + k], k == 1, nullptr, other), c < 4 ? IPFW_PERMIT : IPFW_REFUSE)
          << c << " " << k;
  EXPECT_EQ(two.count, 4u);
  EXPECT_EQ(two.evicted, 0u);
  EXPECT_EQ(e.fw->conn_refused, 2u);
  EXPECT_EQ(e.run(packets[0], 0), IPFW_PERMIT);
  EXPECT_EQ(one.count, 4u);
  EXPECT_EQ(e.conns().size(), 8u);
  // Released, share two's connections go, established or not; share
  // one's stay.
  ipfw_ruleset_delete(other);
  ipfw_share_release(e.fw, &two);
  EXPECT_EQ(two.count, 0u);
  EXPECT_EQ(e.conns().size(), 4u);
  EXPECT_EQ(one.count, 4u);
  set_clock(60000 + 100000);
  ipfw_expire(e.fw);
  EXPECT_EQ(e.conns().size(), 0u);
  EXPECT_EQ(one.count, 0u);
}

// The bounds a firewall starts with: connections beyond them evict the
// oldest one-way ones, first fragments beyond them evict the oldest
// records; each eviction is counted and the next expiry logs the counts.
// The families are bounded apart.
TEST(Conntrack, StateIsBoundedByDefault) {
  set_clock(4000);
  LogCapture capture(0);
  Engine e({"pass in 17 from any to any keep-state", "permit in 17 from any to any", "dnat in 6 from any to any dst 10.1.1.1"},
           IPFW_REFUSE);
  EXPECT_EQ(e.fw->conn_limit, IPFW_CONN_LIMIT);
  EXPECT_EQ(e.fw->frag_limit, IPFW_FRAG_LIMIT);
  auto templates = scapy_each({"cin()/UDP(sport=1, dport=53)", "IPv6(src=C6, dst=S6)/UDP(sport=1, dport=53)",
                               "cin()/TCP(sport=1, dport=80, flags='S')",
                               "fragment(cin(id=1)/UDP(sport=5000, dport=53)/Raw(b'q'*100), fragsize=32)[0]"},
                              kPrelude);
  ASSERT_EQ(templates.size(), 4u);
  // Datagram i of a template: its source port and the low bytes of its
  // source address (IPv4: 12-15, IPv6: 8-23) carry i.
  auto numbered = [](std::vector<u8> p, u32 i) {
    const size_t src = (p[0] >> 4) == 6 ? 22 : 14;
    const size_t l4 = (p[0] >> 4) == 6 ? 40 : 20;
    p[src] = static_cast<u8>(i >> 24);
    p[src + 1] = static_cast<u8>(i >> 16);
    p[l4] = static_cast<u8>(i >> 8);
    p[l4 + 1] = static_cast<u8>(i);
    return p;
  };
  const u32 extra = 10;
  for (const std::vector<u8> &t : {templates[0], templates[1]}) {
    for (u32 i = 0; i < IPFW_CONN_LIMIT + extra; ++i)
      ASSERT_EQ(e.run(numbered(t, i), 0), IPFW_PERMIT) << i;
  }
  EXPECT_EQ(mempool_used(e.fw->connpools[0]), IPFW_CONN_LIMIT);
  EXPECT_EQ(mempool_used(e.fw->connpools[1]), IPFW_CONN_LIMIT);
  EXPECT_EQ(e.fw->conn_refused, 0u);
  EXPECT_EQ(e.fw->conn_evicted, 2 * extra);
  // The oldest are gone, the newest tracked.
  for (u32 i : {0u, extra - 1, extra, IPFW_CONN_LIMIT + extra - 1}) {
    Packet p = make_packet(e.pool.pool, numbered(templates[0], i));
    ASSERT_TRUE(ipfw_parse_ip4(p.get()));
    EXPECT_EQ(ipfw_conn_lookup(e.fw, 0, p.get(), 0, 0) != nullptr, i >= extra) << i;
  }
  std::vector<u8> translated;
  EXPECT_EQ(e.run(templates[2], 0, &translated), IPFW_REFUSE) << "translated, refused by the default";
  EXPECT_EQ(e.fw->conn_evicted, 2 * extra + 1) << "the translation found room";

  // First fragments, each of a datagram of its own.
  for (u32 i = 0; i < IPFW_FRAG_LIMIT + extra; ++i) {
    std::vector<u8> f = templates[3];
    f[4] = static_cast<u8>(i >> 8);
    f[5] = static_cast<u8>(i);
    f[10] = f[11] = 0;
    EXPECT_EQ(e.run(f, 0), IPFW_PERMIT) << i;
  }
  EXPECT_EQ(mempool_used(e.fw->fragpools[0]), IPFW_FRAG_LIMIT);
  EXPECT_EQ(e.fw->frag_refused, 0u);
  EXPECT_EQ(e.fw->frag_evicted, extra);
  // The fragments' one connection (same ports throughout) evicted one too.
  EXPECT_EQ(e.fw->conn_evicted, 2 * extra + 2);
  EXPECT_EQ(e.fw->conn_refused, 0u);

  ipfw_expire(e.fw);
  EXPECT_EQ(count_logged("State bound reached: 0 connections not tracked and 22 evicted (at most 65536 per family, "
                         "8192 per flow), 0 first fragments refused and 10 fragment records evicted (at most 4096 "
                         "records per family)"),
            1u)
      << (logged.empty() ? std::string("nothing logged") : logged.back());
  ipfw_expire(e.fw);
  EXPECT_EQ(count_logged("State bound reached"), 1u) << "logged again only after new evictions or refusals";
  // Idle records go and make room again.
  set_clock(4000 + 400);
  ipfw_expire(e.fw);
  EXPECT_EQ(mempool_used(e.fw->connpools[0]), 0u);
  EXPECT_EQ(mempool_used(e.fw->fragpools[0]), 0u);
  EXPECT_EQ(e.run(templates[2], 0), IPFW_REFUSE) << "dnat without a permit rule";
  EXPECT_EQ(mempool_used(e.fw->connpools[0]), 1u);
}

// ---- Fragments ----

const char kFragments[] = R"(
def dgram(ident, size=100, proto='udp'):
    if proto == 'udp':
        p = cin(id=ident)/UDP(sport=5000, dport=53)/Raw(b'q'*size)
    else:
        p = cin(id=ident)/TCP(sport=40000, dport=80, flags='A')/Raw(b't'*size)
    return fragment(p, fragsize=32)
def dgram6(ident, size=100):
    p = IPv6(src=C6, dst=S6)/IPv6ExtHdrFragment(id=ident)/UDP(sport=5000, dport=53)/Raw(b'q'*size)
    return fragment6(p, 80)
)";

// Each step: which fragment of which datagram, and the verdict.
struct FragStep {
  const char *packet;
  u32 verdict;
};

void run_fragments(Engine &e, const std::vector<FragStep> &steps, const std::string &extra = "") {
  std::vector<std::string> exprs;
  for (const auto &s : steps)
    exprs.push_back(s.packet);
  auto packets = scapy_each(exprs, std::string(kPrelude) + kFragments + extra);
  for (size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(e.run(packets[i], 0), steps[i].verdict) << "step " << i << ": " << steps[i].packet;
}

TEST(Conntrack, FragmentsInOrder) {
  set_clock(6000);
  Engine e({"permit in 17 from any to any 53"}, IPFW_REFUSE);
  run_fragments(e, {
                       {"dgram(77)[0]", IPFW_PERMIT},
                       {"dgram(77)[1]", IPFW_PERMIT},
                       {"dgram(77)[2]", IPFW_PERMIT},
                       {"dgram(77)[3]", IPFW_PERMIT},
                       {"dgram6(88)[0]", IPFW_PERMIT},
                       {"dgram6(88)[1]", IPFW_PERMIT},
                   });
}

TEST(Conntrack, FragmentsOutOfOrder) {
  set_clock(6000);
  Engine e({"permit in 17 from any to any 53"}, IPFW_REFUSE);
  // Before its first fragment a later one cannot be judged by ports.
  run_fragments(e, {
                       {"dgram(78)[2]", IPFW_REFUSE},
                       {"dgram(78)[0]", IPFW_PERMIT},
                       {"dgram(78)[3]", IPFW_PERMIT},
                       {"dgram(78)[1]", IPFW_PERMIT},
                       {"dgram(78)[2]", IPFW_PERMIT},
                       {"dgram6(89)[1]", IPFW_REFUSE},
                       {"dgram6(89)[0]", IPFW_PERMIT},
                       {"dgram6(89)[1]", IPFW_PERMIT},
                   });
}

// The record of a datagram goes with the first expiry after its last
// fragment; while fragments with more-fragments arrive it stays for more
// than 3 idle seconds.
TEST(Conntrack, FragmentRecordsExpire) {
  set_clock(6000);
  Engine e({"permit in 17 from any to any 53"}, IPFW_REFUSE);
  auto packets = scapy_each({"dgram(79)[0]", "dgram(79)[1]", "dgram(79)[3]", "dgram(79)[2]", "dgram(80)[0]",
                             "dgram(80)[1]"},
                            std::string(kPrelude) + kFragments);
  EXPECT_EQ(e.run(packets[0], 0), IPFW_PERMIT);
  EXPECT_EQ(e.run(packets[1], 0), IPFW_PERMIT);
  EXPECT_EQ(e.run(packets[2], 0), IPFW_PERMIT);  // the last fragment
  ipfw_expire(e.fw);
  EXPECT_EQ(e.run(packets[3], 0), IPFW_REFUSE);  // late: its record is gone

  EXPECT_EQ(e.run(packets[4], 0), IPFW_PERMIT);
  set_clock(6003);
  ipfw_expire(e.fw);
  EXPECT_EQ(e.run(packets[5], 0), IPFW_PERMIT);
  set_clock(6007);
  ipfw_expire(e.fw);
  EXPECT_EQ(e.run(packets[5], 0), IPFW_REFUSE);
}

// The first fragment of a TCP segment is judged by a pseudo header without
// flags, as its later fragments are.
TEST(Conntrack, FragmentsUsePseudoHeaders) {
  set_clock(6000);
  Engine e({"permit in 6 from any to any established"}, IPFW_REFUSE);
  run_fragments(e, {
                       {"tin('A')", IPFW_PERMIT},
                       {"dgram(81, proto='tcp')[0]", IPFW_REFUSE},
                       {"dgram(81, proto='tcp')[1]", IPFW_REFUSE},
                   });
  // A connection opened by the fragments' ports is the one of the whole
  // segment; the pseudo header leaves its TCP state alone.
  Engine k({"permit in 6 from any to any 80 keep-state"}, IPFW_REFUSE);
  run_fragments(k, {
                       {"dgram(82, proto='tcp')[0]", IPFW_PERMIT},
                       {"dgram(82, proto='tcp')[1]", IPFW_PERMIT},
                       {"tin('A')", IPFW_PERMIT},
                   });
  auto records = k.conns();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].packets_in.get(), 3u);
  EXPECT_EQ(records[0].inside_port.get(), 40000);
  // Only the real segment's flags count; unanswered, it leaves the
  // connection new.
  EXPECT_EQ(records[0].tcp_state.get(), 0u);
  ASSERT_FALSE(list_isempty(&k.fw->connlists[IPFW_IP4][IPFW_STATE_NEW]));
  EXPECT_EQ(list_entry(list_head(&k.fw->connlists[IPFW_IP4][IPFW_STATE_NEW]), struct ipfw_conn, link)->tcpflags[0], 0x10);
  // A first fragment too short for its ports is refused.
  Engine s({"permit in 17 from any to any"}, IPFW_REFUSE);
  run_fragments(s, {{"cin(flags='MF', proto=17)/Raw(b'1234567')", IPFW_REFUSE},
                    {"cin(flags='MF', proto=17)/Raw(b'12345678')", IPFW_PERMIT}});
}

// One packet judged by several rule sets in turn, as the Filter and
// Breakout nodes judge it: each set sees the fragment as it came, whatever
// zones the sets before it had. Every set permits by the port, so every
// fragment of every datagram must pass every set in every order.
TEST(Conntrack, FragmentsThroughSeveralRuleSets) {
  set_clock(6000);
  const std::vector<std::string> kinds = {"dgram(91)", "dgram(92, proto='tcp')", "dgram6(93)"};
  std::vector<std::string> exprs;
  for (const auto &k : kinds)
    for (int i = 0; i < 4; ++i)
      exprs.push_back(k + "[" + std::to_string(i) + "] if len(" + k + ") > " + std::to_string(i) + " else " + k +
                      "[-1]");
  auto packets = scapy_each(exprs, std::string(kPrelude) + kFragments);
  const u32 zones[3] = {0, 7, 9};
  // Every ordered choice of two or three of the sets.
  std::vector<std::vector<int>> orders;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      if (b == a)
        continue;
      orders.push_back({a, b});
      orders.push_back({a, b, 3 - a - b});
    }
  for (const auto &order : orders) {
    for (size_t kind = 0; kind < kinds.size(); ++kind) {
      Engine e({});
      struct ipfw_ruleset *sets[3];
      for (int s = 0; s < 3; ++s) {
        sets[s] = ipfw_ruleset_new(e.fw, IPFW_REFUSE, zones[s]);
        for (const char *text : {"permit in 17 from any to any 53", "permit in 6 from any to any 80"}) {
          struct ipfw_rulespec r = rule(text);
          ASSERT_GE(ipfw_ruleset_add(sets[s], &r), 0);
        }
      }
      std::string names;
      for (int s : order)
        names += " zone " + std::to_string(zones[s]);
      for (int i = 0; i < 4; ++i) {
        const std::vector<u8> &bytes = packets[kind * 4 + i];
        Packet p = make_packet(e.pool.pool, bytes);
        for (int s : order)
          EXPECT_EQ(ipfw_input(sets[s], p.get(), nullptr, 0, nullptr, 0), IPFW_PERMIT)
              << kinds[kind] << "[" << i << "] in the set of zone " << zones[s] << " of" << names;
        EXPECT_EQ(bytes_of(p.get()), bytes) << "the rules change nothing";
      }
      for (struct ipfw_ruleset *s : sets)
        ipfw_ruleset_delete(s);
    }
  }
}

}  // namespace

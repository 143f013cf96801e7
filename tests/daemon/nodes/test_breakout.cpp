// The Breakout node in a real daemon state with a recording Ethernet device
// on each of its three ports: the built-in rule sets as a table, which side
// the client's frames take, how the keepers judge what comes back, the
// control operations, and removal with live connections and NAT mappings.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/nodes/breakout.h"
#include "filter/ipfw.h"
#include "tests/common/log_capture.h"
#include "tests/common/wire.h"

namespace {

using Bytes = std::vector<u8>;

struct Sent {
  Bytes bytes;
  u16 hdrlen;
  u32 order;  // position among all transmissions of the test
};

u32 transmissions;

struct timespec fake_time;
int fake_gettime(clockid_t, struct timespec *ts) {
  *ts = fake_time;
  return 0;
}

struct Wire {
  struct pvnd_dev dev;
  std::vector<Sent> sent;
};

int wire_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *, u8 *) {
  Wire *wire = container_of(dev, Wire, dev);
  Sent s;
  s.bytes.resize(packet->length);
  packet_read(packet, 0, packet->length, s.bytes.data());
  s.hdrlen = PVND_TAG(packet)->hdrlen;
  s.order = transmissions++;
  wire->sent.push_back(std::move(s));
  return 0;
}

// ---- Frames, built apart from the code under test ----

const Bytes CLIENT = {0x02, 0, 0, 0, 0, 7};
const Bytes GATEWAY = {0x02, 0, 0, 0, 0x0b, 1};
const Bytes CLIENT4 = {10, 1, 0, 7}, SERVER4 = {192, 0, 2, 9};
const Bytes CLIENT6 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
const Bytes SERVER6 = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

constexpr u8 FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

u32 pseudo(const Bytes &src, const Bytes &dst, u8 proto, size_t length) {
  return sum_words(dst.data(), dst.size(), sum_words(src.data(), src.size())) + proto + static_cast<u32>(length);
}

// An IP packet of either version from src to dst carrying a TCP segment
// (flags) or, with flags 0xff, a UDP datagram; ports in host order; extra
// bytes of payload after the UDP datagram's 8 or the TCP header.
Bytes ip_packet(bool v6, const Bytes &src, const Bytes &dst, u16 sport, u16 dport, u8 flags, size_t extra = 0) {
  const bool udp = flags == 0xff;
  Bytes l4;
  if (udp) {
    l4 = {0, 0, 0, 0, 0, 16, 0, 0, 'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
  } else {
    // The numbers of one conversation: the client's SYN is 1000, the
    // server's 5000, every later segment carries the next ones.
    const bool client = src == CLIENT4 || src == CLIENT6;
    const u32 isn = client ? 1000 : 5000, peer = client ? 5000 : 1000;
    l4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, flags, 0x20, 0, 0, 0, 0, 0};
    const u32 seq = (flags & SYN) ? isn : isn + 1, ack = (flags & ACK) ? peer + 1 : 0;
    for (int i = 0; i < 4; i++) {
      l4[4 + i] = static_cast<u8>(seq >> (24 - 8 * i));
      l4[8 + i] = static_cast<u8>(ack >> (24 - 8 * i));
    }
  }
  l4.insert(l4.end(), extra, 'x');
  if (udp)
    put16(l4.data() + 4, static_cast<u32>(l4.size()));
  put16(l4.data(), sport);
  put16(l4.data() + 2, dport);
  const u8 proto = udp ? 17 : 6;
  put16(l4.data() + (udp ? 6 : 16), static_cast<u16>(~fold(sum_words(l4.data(), l4.size(), pseudo(src, dst, proto, l4.size())))));
  if (v6) {
    Bytes h = {0x60, 0, 0, 0, 0, 0, proto, 64};
    put16(h.data() + 4, static_cast<u32>(l4.size()));
    return cat({h, src, dst, l4});
  }
  Bytes h = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, proto, 0, 0};
  h = cat({h, src, dst});
  put16(h.data() + 2, static_cast<u32>(20 + l4.size()));
  put16(h.data() + 10, static_cast<u16>(~fold(sum_words(h.data(), 20))));
  return cat({h, l4});
}

Bytes ether(u16 type, const Bytes &payload, bool to_client = false) {
  const Bytes &dst = to_client ? CLIENT : GATEWAY, &src = to_client ? GATEWAY : CLIENT;
  return cat({dst, src, {static_cast<u8>(type >> 8), static_cast<u8>(type)}, payload});
}

// A segment of the client's connection from its port 40000 to the server's
// port 80, or the server's segment back.
Bytes from_client(u8 flags, bool v6 = false, u16 dport = 80) {
  return ether(v6 ? 0x86dd : 0x0800, ip_packet(v6, v6 ? CLIENT6 : CLIENT4, v6 ? SERVER6 : SERVER4, 40000, dport, flags));
}
Bytes to_client(u8 flags, bool v6 = false, u16 sport = 80) {
  return ether(v6 ? 0x86dd : 0x0800, ip_packet(v6, v6 ? SERVER6 : SERVER4, v6 ? CLIENT6 : CLIENT4, sport, 40000, flags),
               true);
}

// "deny in tcp from any to 192.0.2.9" and friends, as the rule compiler
// writes them: all-zero records with the fields set.
struct ipfw_rulespec rule(u8 action, u8 proto, const Bytes &dst = {}, u16 dport = 0) {
  struct ipfw_rulespec r;
  memset(&r, 0, sizeof r);
  r.head = static_cast<u8>(action << 4);
  r.proto = proto;
  if (!dst.empty()) {
    r.dst.family = dst.size() == 4 ? 2 : 10;
    memcpy(r.dst.addr, dst.data(), dst.size());
    r.dst.prefix = static_cast<u8>(dst.size() * 8);
  }
  if (dport) {
    r.dst.nranges = 1;
    r.dst.ranges[0].lo.set(dport);
    r.dst.ranges[0].hi.set(dport);
  }
  return r;
}

constexpr u16 ETH = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

class Breakout : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config = log_config;
    saved_output = log_output;
    log_config.level = -3;
    log_output = log_capture;
    char tmpl[] = "/tmp/pvtest-breakout.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fake_time = {300000, 0};
    clock_gettime_hook = fake_gettime;
    clock_update();
    state = pvnd_control_new((dir + "/portvanesock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(state, nullptr);
    timers_at_start = timetable_pending(state->sched->timers);
    for (unsigned port = 0; port < 3; port++) {
      Wire &w = wires[port];
      memset(&w.dev, 0, sizeof w.dev);
      pvnd_dev_init(&w.dev, state);
      w.dev.mib.ifindex.set(9400 + port);
      w.dev.mib.port.type.set(ETH);
      w.dev.mib.port.mtu.set(static_cast<u16>(1500 - 100 * port));
      w.dev.transmit = wire_transmit;
    }
    node = pvnd_breakout_create(state);
    ASSERT_NE(node, nullptr);
    bn = reinterpret_cast<struct pvnd_breakout_node *>(node);
    for (unsigned port = 0; port < 3; port++)
      ASSERT_EQ(pvnd_node_attach(node, port, &wires[port].dev), 0);
  }

  void TearDown() override {
    for (struct pvnd_flow *f : flows)
      node->ops.destroy_flow(f);
    if (node)
      pvnd_node_release(node);
    if (state) {
      EXPECT_EQ(timetable_pending(state->sched->timers), timers_at_start) << "timers left behind";
      EXPECT_EQ(mempool_used(state->packet_pool), 0u) << "packets leaked";
      pvnd_control_free(state);
    }
    clock_gettime_hook = clock_gettime;
    clock_update();
    log_config = saved_config;
    log_output = saved_output;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }

  struct pvnd_flow *new_flow(const Bytes &client = CLIENT) {
    struct pvnd_fid fid;
    memcpy(fid.bytes, GATEWAY.data(), 6);
    memcpy(fid.bytes + 6, client.data(), 6);
    struct pvnd_flow *f = node->ops.new_flow(node, GATEWAY.data(), client.data(), &fid);
    if (f)
      flows.push_back(f);
    return f;
  }

  int send(struct pvnd_flow *f, unsigned port, const Bytes &bytes) {
    struct packet *p = packet_alloc_copy(state->packet_pool, bytes.data(), static_cast<u32>(bytes.size()));
    EXPECT_NE(p, nullptr);
    int rc = pvnd_flow_input(f, port, p);
    packet_free(p);
    return rc;
  }

  // The ports that frames left by since the last call, in order of
  // transmission; the frames themselves in out.
  std::vector<int> ports(std::vector<Sent> *out = nullptr) {
    std::vector<std::pair<u32, int>> order;
    for (int p = 0; p < 3; p++) {
      for (Sent &s : wires[p].sent) {
        order.push_back({s.order, p});
        if (out)
          out->push_back(s);
      }
      wires[p].sent.clear();
    }
    std::sort(order.begin(), order.end());
    std::vector<int> result;
    for (auto &o : order)
      result.push_back(o.second);
    return result;
  }

  // The marks of the tracked connections.
  std::vector<u32> marks() {
    const struct pvnd_node_ops *ctl = node->ops.ctl;
    int n = ctl->get_tracking(node, nullptr, 0);
    std::vector<struct ipfw_conn_record> records(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) {
      EXPECT_EQ(ctl->get_tracking(node, records.data(), static_cast<u32>(n)), n);
    }
    std::vector<u32> out;
    for (const auto &r : records)
      out.push_back(r.mark.get());
    return out;
  }

  // Let seconds pass, running the timers that fall due once a second.
  void advance_s(u32 seconds) {
    for (u32 i = 0; i < seconds; i++) {
      fake_time.tv_sec++;
      clock_update();
      timetable_set_now(state->sched->timers, clock_ms());
      timetable_manage(state->sched->timers);
    }
  }

  // Frames into the flow, each with its result, the ports it left by and
  // the marks of the tracked connections afterwards; frames leave as they
  // came.
  struct Step {
    const char *what;
    unsigned port;
    Bytes frame;
    int rc;
    std::vector<int> out;
    std::vector<u32> marks;  // in any order
  };
  void run_steps(struct pvnd_flow *flow, const std::vector<Step> &steps) {
    for (const Step &s : steps) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(send(flow, s.port, s.frame), s.rc);
      std::vector<Sent> sent;
      EXPECT_EQ(ports(&sent), s.out);
      for (const Sent &f : sent) {
        EXPECT_EQ(f.bytes, s.frame) << "frames leave as they came";
        EXPECT_EQ(f.hdrlen, 14);
      }
      std::vector<u32> m = marks();
      std::sort(m.begin(), m.end());
      std::vector<u32> want = s.marks;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(m, want);
    }
  }

  void install(struct pvnd_flow *f, std::vector<struct ipfw_rulespec> rules, u32 op = 0) {
    ASSERT_EQ(node->ops.ctl->install_rules(f, rules.data(), static_cast<u32>(rules.size()), op), 0);
  }

  std::string dir;
  struct pvnd_control *state = nullptr;
  u32 timers_at_start = 0;
  Wire wires[3];
  struct pvnd_node *node = nullptr;
  struct pvnd_breakout_node *bn = nullptr;
  std::vector<struct pvnd_flow *> flows;
  struct log_config saved_config;
  log_output_fn saved_output;
};

using Rows = std::vector<std::vector<std::string>>;

// The built-in rules written out in words: set, action,
// direction, protocol, condition, state. Each installed rule, read back
// from its set, must say the same.
TEST_F(Breakout, BuiltInRuleSets) {
  struct pvnd_flow *flow = new_flow();
  ASSERT_NE(flow, nullptr);
  auto *bf = reinterpret_cast<struct pvnd_breakout_flow *>(flow);
  const Rows expected = {
      {"tunnel test", "permit", "in", "any", "-", "check-state mark 1/1"},
      {"tunnel test", "permit", "in", "6", "established", "negated check-state mark 2/2"},
      {"tunnel keeper", "permit", "out", "any", "-", "check-state mark 1/1"},
      {"tunnel keeper", "permit", "in", "6", "setup", "keep-state mark 1/all"},
      {"tunnel keeper", "permit", "out", "6", "tcpflags: RST clear", "keep-state mark 1/all"},
      {"tunnel keeper", "permit", "out", "17", "-", "keep-state mark 1/all"},
      {"tunnel keeper", "pass", "out", "6", "tcpflags: RST set", "keep-state mark 4/4"},
      {"tunnel keeper", "deny", "out", "6", "tcpflags: RST set", "negated check-state mark 8/8"},
      {"tunnel keeper", "deny", "in", "6", "-", "check-state mark 4/4"},
      {"local test", "permit", "in", "any", "-", "check-state mark 2/2"},
      {"local test", "permit", "in", "6", "established", "negated check-state mark 1/1"},
      {"local keeper", "permit", "out", "any", "-", "check-state mark 2/2"},
      {"local keeper", "permit", "in", "6", "setup", "keep-state mark 2/all"},
      {"local keeper", "permit", "out", "6", "tcpflags: RST clear", "keep-state mark 2/all"},
      {"local keeper", "permit", "out", "17", "-", "keep-state mark 2/all"},
      {"local keeper", "pass", "out", "6", "tcpflags: RST set", "keep-state mark 8/8"},
      {"local keeper", "deny", "out", "6", "tcpflags: RST set", "negated check-state mark 4/4"},
      {"local keeper", "deny", "in", "6", "-", "check-state mark 8/8"},
  };
  auto describe = [](const char *set, const struct ipfw_rulespec &r) {
    std::vector<std::string> row = {set};
    const char *actions[] = {"permit", "deny", "pass"};
    row.push_back((r.head >> 4) < 3 ? actions[r.head >> 4] : "other");
    row.push_back((r.head & 0x08) ? "out" : "in");
    row.push_back(r.proto ? std::to_string(r.proto) : "any");
    std::string cond = "-";
    if (r.match == 0x02)
      cond = "established";
    else if (r.match == 0x04)
      cond = "setup";
    else if (r.match == 0x20 && r.tcpflags[0] == 0x04 && r.tcpflags[1] == 0)
      cond = "tcpflags: RST set";
    else if (r.match == 0x20 && r.tcpflags[0] == 0 && r.tcpflags[1] == 0x04)
      cond = "tcpflags: RST clear";
    else if (r.match != 0)
      cond = "other";
    row.push_back(cond);
    const u16 options = r.options.get();
    const u32 mask = r.markmask.get();
    std::string kind = options == 0x040 ? "keep-state" : options == 0x080 ? "check-state"
                       : options == 0x180 ? "negated check-state" : "other";
    row.push_back(kind + " mark " + std::to_string(r.mark.get()) + "/" +
                  (mask == 0xffffffff ? std::string("all") : std::to_string(mask)));
    // Nothing else in the record: addresses any, no ports, no other test.
    struct ipfw_rulespec rest = r;
    rest.head = 0;
    rest.proto = 0;
    rest.match = 0;
    rest.options.set(0);
    rest.tcpflags[0] = rest.tcpflags[1] = 0;
    rest.mark.set(0);
    rest.markmask.set(0);
    static const struct ipfw_rulespec zero = {};
    if (memcmp(&rest, &zero, sizeof zero) != 0)
      row.push_back("other fields set");
    return row;
  };
  struct {
    const char *name;
    u8 set;
    u32 verdict;
  } sets[] = {{"tunnel test", PVND_BREAKOUT_TUNNEL_TEST, 1},
              {"tunnel keeper", PVND_BREAKOUT_TUNNEL_KEEPER, 2},
              {"local test", PVND_BREAKOUT_LOCAL_TEST, 1},
              {"local keeper", PVND_BREAKOUT_LOCAL_KEEPER, 2}};
  // The zone: the first 4 bytes of the SHA-1 digest of the client MAC.
  u8 digest[SHA_DIGEST_LENGTH];
  SHA1(CLIENT.data(), 6, digest);
  const u32 zone = get32(digest);
  EXPECT_EQ(pvnd_breakout_zone(CLIENT.data()), zone);
  Rows installed;
  for (const auto &s : sets) {
    const struct ipfw_ruleset *set = bf->sets[s.set];
    ASSERT_NE(set, nullptr) << s.name;
    EXPECT_EQ(set->verdict, s.verdict) << s.name;
    EXPECT_EQ(set->zone, zone) << s.name;
    for (u32 n = 0; n < ipfw_ruleset_count(set); n++) {
      const struct ipfw_rulespec *r = ipfw_ruleset_get(set, n);
      ASSERT_NE(r, nullptr);
      installed.push_back(describe(s.name, *r));
    }
  }
  EXPECT_EQ(installed, expected);
  EXPECT_EQ(bf->sets[PVND_BREAKOUT_USER], nullptr) << "no user set until Install-Rules";
  EXPECT_TRUE(timer_ispending(&bn->expiry_timer)) << "the first flow starts the expiry timer";
}

// Frames from the client and back, in order on one flow: the side each
// takes and the connection marks they leave.
TEST_F(Breakout, SidesOfTheClientsTrafficAndWhatComesBack) {
  struct pvnd_flow *flow = new_flow();
  ASSERT_NE(flow, nullptr);
  run_steps(flow, {
      {"ARP from the client goes to the tunnel", 0, ether(0x0806, Bytes(28, 1)), 0, {1}, {}},
      {"ARP from the local side goes to the client", 2, ether(0x0806, Bytes(28, 2), true), 0, {0}, {}},
      {"non-IP on port 3 is refused", 3, ether(0x0806, Bytes(28, 3)), -1, {}, {}},
      {"first SYN without user rules: tunnel, mark 1", 0, from_client(SYN), 0, {1}, {1}},
      {"its SYN-ACK from the tunnel reaches the client", 1, to_client(SYN | ACK), 0, {0}, {1}},
      {"the ACK follows on the tunnel", 0, from_client(ACK), 0, {1}, {1}},
      {"a reset from the local side of a tunnel connection is held", 2, to_client(RST | ACK), -1, {}, {9}},
      {"the client's next segment stays on the tunnel", 0, from_client(ACK), 0, {1}, {9}},
      {"UDP without user rules: the tunnel keeper's default", 0, from_client(0xff, false, 53), 0, {1}, {9}},
      {"UDP from the tunnel: marked as the tunnel's", 1, to_client(0xff, false, 53), 0, {0}, {9, 1}},
      {"IPv6 SYN: tunnel", 0, from_client(SYN, true), 0, {1}, {9, 1, 1}},
      {"FIN from the client of that connection", 0, from_client(FIN | ACK, true), 0, {1}, {9, 1, 1}},
  });
}

TEST_F(Breakout, UserDenyBreaksOutLocally) {
  struct pvnd_flow *flow = new_flow();
  ASSERT_NE(flow, nullptr);
  install(flow, {rule(IPFW_ACTION_DENY, 6, SERVER4, 80)});
  EXPECT_EQ(send(flow, 0, from_client(SYN)), 0);
  EXPECT_EQ(ports(), std::vector<int>{2});
  EXPECT_EQ(marks(), std::vector<u32>{2});
  // The local side answers, the tunnel side may not take the connection over.
  EXPECT_EQ(send(flow, 2, to_client(SYN | ACK)), 0);
  EXPECT_EQ(ports(), std::vector<int>{0});
  EXPECT_EQ(send(flow, 0, from_client(ACK)), 0);
  EXPECT_EQ(ports(), std::vector<int>{2});
  // Other servers still go through the tunnel.
  EXPECT_EQ(send(flow, 0, from_client(SYN, false, 443)), 0);
  EXPECT_EQ(ports(), std::vector<int>{1}) << "the user rule denies port 80 only";
  std::vector<u32> m = marks();
  std::sort(m.begin(), m.end());
  EXPECT_EQ(m, (std::vector<u32>{1, 2}));
}

// An established connection that the node does not track goes to both
// sides, the local copy first and both whole; the keepers let only the
// second side's reset through, so that the client sees one reset.
TEST_F(Breakout, UntrackedConnectionGoesBothWaysAndTheFirstResetIsHeld) {
  struct pvnd_flow *flow = new_flow();
  ASSERT_NE(flow, nullptr);
  for (bool local_first : {true, false}) {
    SCOPED_TRACE(local_first ? "local reset first" : "tunnel reset first");
    const u16 port = local_first ? 8080 : 8081;
    Bytes ack = from_client(ACK, false, port);
    EXPECT_EQ(send(flow, 0, ack), 0);
    std::vector<Sent> sent;
    EXPECT_EQ(ports(&sent), (std::vector<int>{2, 1}));
    for (const Sent &f : sent) {
      EXPECT_EQ(f.bytes, ack) << "both copies with their Ethernet header";
      EXPECT_EQ(f.hdrlen, 14);
    }
    Bytes rst = to_client(RST | ACK, false, port);
    unsigned first = local_first ? 2 : 1, second = local_first ? 1 : 2;
    EXPECT_EQ(send(flow, first, rst), -1) << "the first side's reset is held";
    EXPECT_EQ(send(flow, second, rst), 0);
    EXPECT_EQ(ports(), std::vector<int>{0});
  }
  std::vector<u32> m = marks();
  EXPECT_EQ(m, (std::vector<u32>{12, 12})) << "both resets are recorded";
}

// A flow's share of the firewall, here two connections: a full share
// makes room by evicting what was not seen both ways (a lone ACK from the
// tunnel side, a closing connection); once it holds only established
// connections, the client's SYN is refused rather than sent on untracked,
// which would send the rest of its connection to both sides, and answered
// with a reset so that the client need not wait for its connect timeout.
TEST_F(Breakout, FullShareRefusesNewConnectionsInsteadOfSendingThemBothWays) {
  struct pvnd_flow *flow = new_flow();
  ASSERT_NE(flow, nullptr);
  bn->ipfw->share_limit = 2;
  run_steps(flow, {
      {"SYN to port 80", 0, from_client(SYN, false, 80), 0, {1}, {1}},
      {"its SYN-ACK", 1, to_client(SYN | ACK, false, 80), 0, {0}, {1}},
      {"its ACK: established", 0, from_client(ACK, false, 80), 0, {1}, {1}},
      {"a lone ACK from the tunnel side, tracked", 1, to_client(ACK, false, 90), 0, {0}, {1, 1}},
      {"SYN to port 81 evicts the lone ACK's", 0, from_client(SYN, false, 81), 0, {1}, {1, 1}},
      {"its SYN-ACK", 1, to_client(SYN | ACK, false, 81), 0, {0}, {1, 1}},
      {"its ACK: established", 0, from_client(ACK, false, 81), 0, {1}, {1, 1}},
  });
  // SYNs to port 82, IPv4 and IPv6: no room, answered at once with the
  // reset a host refusing the connection sends, and counted.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const Bytes syn = from_client(SYN, v6, 82);
    EXPECT_EQ(send(flow, 0, syn), 0);
    std::vector<Sent> sent;
    EXPECT_EQ(ports(&sent), std::vector<int>{0});
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &rst = sent[0].bytes;
    const size_t hlen = v6 ? 40 : 20;
    ASSERT_EQ(rst.size(), 14 + hlen + 20);
    EXPECT_EQ(Bytes(rst.begin(), rst.begin() + 6), CLIENT);
    EXPECT_EQ(Bytes(rst.begin() + 6, rst.begin() + 12), GATEWAY);
    const Bytes &cl = v6 ? CLIENT6 : CLIENT4, &sv = v6 ? SERVER6 : SERVER4;
    const Bytes src(rst.begin() + 14 + (v6 ? 8 : 12), rst.begin() + 14 + (v6 ? 24 : 16));
    const Bytes dst(rst.begin() + 14 + (v6 ? 24 : 16), rst.begin() + 14 + (v6 ? 40 : 20));
    EXPECT_EQ(src, sv);
    EXPECT_EQ(dst, cl);
    if (!v6) {
      EXPECT_EQ(fold(sum_words(rst.data() + 14, 20)), 0xffff) << "IPv4 header checksum";
      EXPECT_EQ(get16(rst.data() + 16), 40);
    } else {
      EXPECT_EQ(get16(rst.data() + 18), 20);
      EXPECT_EQ(rst[20], 6);
    }
    const u8 *tcp = rst.data() + 14 + hlen;
    EXPECT_EQ(get16(tcp), 82);
    EXPECT_EQ(get16(tcp + 2), 40000);
    EXPECT_EQ(get32(tcp + 4), 0u);
    EXPECT_EQ(get32(tcp + 8), 1001u) << "acknowledges the SYN";
    EXPECT_EQ(tcp[13], RST | ACK);
    EXPECT_EQ(fold(sum_words(tcp, 20, pseudo(sv, cl, 6, 20))), 0xffff) << "TCP checksum";
  }
  EXPECT_EQ(bn->resets, 2u);
  EXPECT_EQ(marks(), (std::vector<u32>{1, 1})) << "nothing tracked for them";
  run_steps(flow, {
      {"a reset from the local side is held", 2, to_client(RST | ACK, false, 81), -1, {}, {1, 9}},
      {"FIN on port 80's connection", 0, from_client(FIN | ACK, false, 80), 0, {1}, {1, 9}},
      {"SYN to port 82 evicts the closing one", 0, from_client(SYN, false, 82), 0, {1}, {1, 9}},
  });
  EXPECT_EQ(bn->ipfw->conn_refused, 2u);
  EXPECT_EQ(bn->resets, 2u);
}

TEST_F(Breakout, ControlOperations) {
  const struct pvnd_node_ops *ctl = node->ops.ctl;
  EXPECT_EQ(ctl->get_macset, nullptr);
  EXPECT_EQ(ctl->tune_macset, nullptr);
  EXPECT_EQ(ctl->get_tcpip, nullptr);
  EXPECT_EQ(ctl->get_acl, nullptr);
  EXPECT_EQ(ctl->install_url, nullptr);
  EXPECT_EQ(ctl->pmtu_deficit, nullptr);

  // Timeouts: the defaults, tuned before the firewall exists, then EBUSY.
  struct ipfw_config config;
  ASSERT_EQ(ctl->get_ipfw(node, &config), 0);
  const u32 defaults[] = {68400, 60, 300, 300, 60};
  for (u32 i = 0; i < 5; i++)
    EXPECT_EQ(config.timeouts[i].get(), defaults[i]);
  for (u32 i = 0; i < 5; i++)
    config.timeouts[i].set(10 + i);
  EXPECT_EQ(ctl->tune_ipfw(node, &config), 0);
  struct ipfw_config read;
  ASSERT_EQ(ctl->get_ipfw(node, &read), 0);
  EXPECT_EQ(memcmp(&read, &config, sizeof read), 0);

  // Host sets: empty without firewall; Tune-Hostset makes it, without the
  // expiry timer.
  EXPECT_EQ(ctl->get_hostset(node, 3, nullptr, 0), 0);
  EXPECT_EQ(ctl->get_tracking(node, nullptr, 0), 0);
  EXPECT_EQ(ctl->tune_hostset(node, 3, "example.com", 1), 0);
  EXPECT_NE(bn->ipfw, nullptr);
  EXPECT_FALSE(timer_ispending(&bn->expiry_timer));
  EXPECT_EQ(ctl->tune_hostset(node, 3, "example.org", 1), 0);
  EXPECT_EQ(ctl->get_hostset(node, 3, nullptr, 0), 2);
  EXPECT_EQ(ctl->tune_hostset(node, 3, "example.com", 2), 0);
  EXPECT_EQ(ctl->tune_hostset(node, 3, nullptr, 1), 0);
  EXPECT_EQ(ctl->tune_hostset(node, 3, "example.net", 7), 0) << "other operations do nothing";
  struct ipfw_hostset_entry entry;
  ASSERT_EQ(ctl->get_hostset(node, 3, &entry, 1), 1);
  EXPECT_STREQ(entry.name, "example.org");
  EXPECT_EQ(ctl->tune_hostset(node, 3, "example.net", 0), 0);
  ASSERT_EQ(ctl->get_hostset(node, 3, &entry, 1), 1);
  EXPECT_STREQ(entry.name, "example.net");
  errno = 0;
  EXPECT_EQ(ctl->tune_ipfw(node, &config), -1);
  EXPECT_EQ(errno, EBUSY);

  // The firewall made by Tune-Hostset has the tuned timeouts.
  EXPECT_EQ(bn->ipfw->timeouts[IPFW_STATE_TCP_ESTABLISHED], 10u);
  EXPECT_EQ(bn->ipfw->timeouts[IPFW_STATE_NEW], 14u);

  // Rules: replace, append, a refused record ends the request after the
  // ones before it, count 0.
  struct pvnd_flow *flow = new_flow();
  ASSERT_NE(flow, nullptr);
  EXPECT_TRUE(timer_ispending(&bn->expiry_timer));
  auto get = [&] {
    int n = ctl->get_rules(flow, nullptr, 0);
    std::vector<struct ipfw_rulespec> rules(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) {
      EXPECT_EQ(ctl->get_rules(flow, rules.data(), static_cast<u32>(n)), n);
    }
    std::vector<u8> protos;
    for (auto &r : rules)
      protos.push_back(r.proto);
    return protos;
  };
  EXPECT_EQ(get(), std::vector<u8>{});
  install(flow, {rule(1, 6), rule(0, 17)});
  EXPECT_EQ(get(), (std::vector<u8>{6, 17}));
  auto *bf = reinterpret_cast<struct pvnd_breakout_flow *>(flow);
  EXPECT_EQ(bf->sets[PVND_BREAKOUT_USER]->verdict, 2u);
  EXPECT_EQ(bf->sets[PVND_BREAKOUT_USER]->zone, 0u);
  install(flow, {rule(1, 1)}, 1);
  EXPECT_EQ(get(), (std::vector<u8>{6, 17, 1}));
  struct ipfw_rulespec bad = rule(0, 58);
  bad.src.nranges = 40;
  std::vector<struct ipfw_rulespec> with_bad = {rule(0, 47), bad, rule(0, 50)};
  errno = 0;
  EXPECT_EQ(ctl->install_rules(flow, with_bad.data(), 3, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(get(), (std::vector<u8>{6, 17, 1, 47}));
  install(flow, {}, 1);
  EXPECT_EQ(get(), (std::vector<u8>{6, 17, 1, 47})) << "appending nothing changes nothing";
  install(flow, {rule(0, 132)});
  EXPECT_EQ(get(), (std::vector<u8>{132}));
  install(flow, {});
  EXPECT_EQ(bf->sets[PVND_BREAKOUT_USER], nullptr);
}

// Every fragment of a datagram leaves by the side(s) the whole datagram
// takes, whatever user set the flow has and whichever side already
// carries the connection: the user set runs in zone 0, the built-in sets
// in the client's zone, and each must judge the fragment as it came.
TEST_F(Breakout, FragmentsTakeTheSideOfTheirDatagram) {
  struct Case {
    const char *what;
    std::vector<struct ipfw_rulespec> user;  // empty: no user set
    int tracked;                             // side that already carries it (1, 2), 0 none
    u8 flags;                                // 0xff UDP, else TCP flags
    std::vector<int> sides;                  // of the whole datagram and of each fragment
  };
  const struct ipfw_rulespec permit_all = rule(IPFW_ACTION_PERMIT, 0);
  const struct ipfw_rulespec deny_udp = rule(IPFW_ACTION_DENY, 17);
  const std::vector<Case> cases = {
      {"UDP, no user set", {}, 0, 0xff, {1}},
      {"UDP, user set permits all", {permit_all}, 0, 0xff, {1}},
      {"UDP, user set denies it", {deny_udp}, 0, 0xff, {2}},
      {"UDP tracked on the tunnel, user set permits all", {permit_all}, 1, 0xff, {1}},
      {"UDP tracked on the tunnel, no user set", {}, 1, 0xff, {1}},
      {"UDP tracked locally, user set denies it", {deny_udp}, 2, 0xff, {2}},
      {"TCP tracked on the tunnel, user set permits all", {permit_all}, 1, ACK, {1}},
      {"TCP tracked locally, user set permits all", {permit_all}, 2, ACK, {2, 1}},
  };
  u8 client = 0x20;
  for (const Case &c : cases) {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (v6 ? ", IPv6" : ", IPv4"));
      const Bytes mac = {0x02, 0, 0, 0, 1, client++};
      struct pvnd_flow *flow = new_flow(mac);
      ASSERT_NE(flow, nullptr);
      if (!c.user.empty())
        install(flow, c.user);
      const bool udp = c.flags == 0xff;
      const Bytes &cl = v6 ? CLIENT6 : CLIENT4, &sv = v6 ? SERVER6 : SERVER4;
      auto framed = [&](const Bytes &ip, bool back) {
        Bytes f = ether(v6 ? 0x86dd : 0x0800, ip, back);
        if (back)
          memcpy(f.data(), mac.data(), 6);
        else
          memcpy(f.data() + 6, mac.data(), 6);
        return f;
      };
      if (c.tracked) {
        // The connection opened on that side: a datagram from it, or a SYN
        // the user set sends there and its answer.
        if (udp) {
          EXPECT_EQ(send(flow, static_cast<unsigned>(c.tracked), framed(ip_packet(v6, sv, cl, 53, 40000, 0xff), true)), 0);
        } else {
          const std::vector<struct ipfw_rulespec> steer = {c.tracked == 2 ? rule(IPFW_ACTION_DENY, 6) : permit_all};
          install(flow, steer);
          EXPECT_EQ(send(flow, 0, framed(ip_packet(v6, cl, sv, 40000, 53, SYN), false)), 0);
          EXPECT_EQ(send(flow, static_cast<unsigned>(c.tracked), framed(ip_packet(v6, sv, cl, 53, 40000, SYN | ACK), true)), 0);
          install(flow, c.user);
        }
        ports();
      }
      const Bytes whole = ip_packet(v6, cl, sv, 40000, 53, c.flags, 16);
      EXPECT_EQ(send(flow, 0, framed(whole, false)), 0);
      EXPECT_EQ(ports(), c.sides) << "the whole datagram";
      const std::vector<Bytes> pieces = ip_fragments(whole, {udp ? 8u : 24u});
      ASSERT_EQ(pieces.size(), 2u);
      for (size_t i = 0; i < pieces.size(); i++) {
        EXPECT_EQ(send(flow, 0, framed(pieces[i], false)), 0) << "fragment " << i;
        EXPECT_EQ(ports(), c.sides) << "fragment " << i;
      }
    }
  }
}

// The expiry timer ages the tracked connections by the node's timeouts.
TEST_F(Breakout, ConnectionsExpireByTheTunedTimeouts) {
  struct ipfw_config config;
  const u32 timeouts[] = {100, 5, 20, 20, 20};
  for (u32 i = 0; i < 5; i++)
    config.timeouts[i].set(timeouts[i]);
  ASSERT_EQ(node->ops.ctl->tune_ipfw(node, &config), 0);
  struct pvnd_flow *flow = new_flow();
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(send(flow, 0, from_client(SYN)), 0);
  EXPECT_EQ(send(flow, 0, from_client(SYN, false, 81)), 0);
  EXPECT_EQ(send(flow, 1, to_client(SYN | ACK, false, 81)), 0);
  EXPECT_EQ(send(flow, 0, from_client(ACK, false, 81)), 0);
  ports();
  EXPECT_EQ(marks().size(), 2u);
  advance_s(4);
  EXPECT_EQ(marks().size(), 2u);
  advance_s(3);
  EXPECT_EQ(marks().size(), 1u) << "the half-open connection went after 5 s";
  advance_s(90);
  EXPECT_EQ(marks().size(), 1u);
  advance_s(20);
  EXPECT_EQ(marks().size(), 0u) << "the established one after 100 s";
  EXPECT_TRUE(timer_ispending(&bn->expiry_timer));
}

// A client's flow removed and made again (a re-association) starts with
// none of its old connections, established or not: they went with the
// flow, so that each cycle cannot leave another share's worth behind.
TEST_F(Breakout, RemovedFlowTakesItsConnections) {
  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    struct pvnd_flow *flow = new_flow();
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(marks(), std::vector<u32>{}) << "nothing left of the flow before";
    EXPECT_EQ(send(flow, 0, from_client(SYN)), 0);
    EXPECT_EQ(send(flow, 1, to_client(SYN | ACK)), 0);
    EXPECT_EQ(send(flow, 0, from_client(ACK)), 0);
    EXPECT_EQ(send(flow, 0, from_client(SYN, false, 81)), 0);
    ports();
    EXPECT_EQ(marks().size(), 2u);
    node->ops.destroy_flow(flow);
    flows.pop_back();
    EXPECT_EQ(mempool_used(bn->ipfw->connpools[IPFW_IP4]), 0u);
  }
}

TEST_F(Breakout, MtuChangesPassAcross) {
  struct pvnd_flow *flow = new_flow();
  ASSERT_NE(flow, nullptr);
  pvnd_flow_update_mtu(flow);
  // Port 0's 1500 reaches ports 1 and 2; port 1's 1400 and port 2's 1300
  // reach port 0.
  EXPECT_EQ(flow->mib.ports[0].mtu.get(), 1300);
  EXPECT_EQ(flow->mib.ports[1].mtu.get(), 1400);
  EXPECT_EQ(flow->mib.ports[2].mtu.get(), 1300);
}

// Removal with live connections, NAT mappings of an snat rule with ports
// below 1024 and fragment records: the firewall's pools are empty by then
// (its deletion checks them), nothing aborts, no packet is left.
TEST_F(Breakout, RemovalWithConnectionsAndMappings) {
  struct pvnd_flow *flow = new_flow();
  struct pvnd_flow *other = new_flow({0x02, 0, 0, 0, 0, 9});
  ASSERT_NE(flow, nullptr);
  ASSERT_NE(other, nullptr);
  struct ipfw_rulespec snat = rule(IPFW_ACTION_SNAT, 6);
  snat.rewrite.family = 2;
  memcpy(snat.rewrite.addr, (Bytes{198, 51, 100, 1}).data(), 4);
  snat.rewrite.prefix = 32;
  snat.rewrite.nranges = 1;
  snat.rewrite.ranges[0].lo.set(600);
  snat.rewrite.ranges[0].hi.set(700);
  install(flow, {snat});
  for (u16 sport : {40, 80, 443, 1000, 40000}) {
    Bytes syn = ether(0x0800, ip_packet(false, CLIENT4, SERVER4, sport, 80, SYN));
    EXPECT_EQ(send(flow, 0, syn), 0);
  }
  EXPECT_EQ(send(other, 0, from_client(SYN)), 0);
  EXPECT_EQ(send(other, 0, from_client(ACK, false, 9000)), 0);
  ports();
  EXPECT_GE(marks().size(), 5u);
  EXPECT_GT(mempool_used(bn->ipfw->connpools[0]), 0u);
  for (struct pvnd_flow *f : flows)
    node->ops.destroy_flow(f);
  flows.clear();
  pvnd_node_release(node);
  node = nullptr;
}

}  // namespace

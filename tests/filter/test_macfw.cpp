// The MAC firewall on its own: one rule against frames as a table of
// cases (address masks and sets, negation, EtherType, the ARP tests), the
// verdicts of rule sets, ARP probes for unknown addresses with their
// interval and turns, learning from ARP replies, and the sets and pools
// when records are refused and everything is deleted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "filter/macfw.h"
#include "inet.h"
#include "tests/filter/fw_harness.h"

using namespace fwtest;

namespace {

using Bytes = std::vector<u8>;
using Mac = std::array<u8, 6>;

// The first byte 0x02 leaves the group bit clear, so STA, GW and OTHER are individual addresses,
// while BCAST has it set; the probe for a source address depends on that difference. The three
// differ in their last byte only, which the case with a five-byte mask uses.
const Mac STA = {0x02, 0, 0, 0, 0, 0x0a};
const Mac GW = {0x02, 0, 0, 0, 0, 0x0b};
const Mac OTHER = {0x02, 0, 0, 0, 0, 0x0c};
const Mac BCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Handed to macfw_match and macfw_input as the flow's own address, so the ARP tests against the
// flow compare with 10.0.0.10. GW_IP is the address that has to be learned.
const u8 STA_IP[4] = {10, 0, 0, 10};
const u8 GW_IP[4] = {10, 0, 0, 1};

// Builds a 14-byte Ethernet header and a payload of 0x5a; the default of 46 gives a 60-byte frame.
// The filler is not zero, so bytes left over from the old frame would show where a probe is
// compared whole.
Bytes ether(const Mac &dst, const Mac &src, u16 type, size_t payload = 46) {
  Bytes f(14 + payload, 0x5a);
  memcpy(f.data(), dst.data(), 6);
  memcpy(f.data() + 6, src.data(), 6);
  inet_store16(f.data() + 12, type);
  return f;
}

// An Ethernet/IPv4 ARP frame.
Bytes arp(u16 op, const Mac &sha, const u8 *spa, const Mac &tha, const u8 *tpa, const Mac &dst = BCAST) {
  // The ARP body is exactly 28 bytes without padding, so the frame is 42 bytes long. The turn test
  // tells probes from ordinary 60-byte frames by that size.
  Bytes f = ether(dst, sha, 0x0806, 28);
  u8 *a = f.data() + 14;
  inet_store16(a, 1);
  inet_store16(a + 2, 0x0800);
  a[4] = 6;
  a[5] = 4;
  // Offsets in the body become frame offsets by adding 14: the operation is at 20 and the target
  // IPv4 address, body offset 24, at 38. Tests below patch and read frames at these places.
  inet_store16(a + 6, op);
  memcpy(a + 8, sha.data(), 6);
  memcpy(a + 14, spa, 4);
  memcpy(a + 18, tha.data(), 6);
  memcpy(a + 24, tpa, 4);
  return f;
}

// The record is cleared first, so masks, sets, EtherType and ARP tests are all zero and test
// nothing: as returned, it matches any frame of its direction. Callers then switch on just what
// they need.
struct macfw_rulespec record(enum macfw_action action, int direction) {
  struct macfw_rulespec s;
  memset(&s, 0, sizeof s);
  s.head = static_cast<u8>(action << MACFW_HEAD_ACTION_SHIFT | (direction ? MACFW_HEAD_DIR1 : 0));
  return s;
}

// Owns a firewall with one rule set whose default verdict is the constructor's argument. The set
// must go before the firewall, and the pool count is read between the two, while fw still exists;
// it must be zero, so each test using this also checks that its rules were given back.
struct Firewall {
  Pool pool;
  struct macfw *fw = macfw_create();
  struct macfw_ruleset *set = nullptr;
  explicit Firewall(u32 verdict = 0) { set = macfw_ruleset_new(fw, verdict); }
  ~Firewall() {
    macfw_ruleset_delete(set);
    EXPECT_EQ(mempool_used(fw->rulepool), 0u);
    macfw_delete(fw);
  }
  int add(const struct macfw_rulespec &s) { return macfw_ruleset_add(set, &s); }
  // One frame through the rule set: the verdict and the frame afterwards.
  u32 run(const Bytes &frame, int direction, Bytes *out = nullptr, u32 tailroom = 64) {
    // The packet lives for this call only, and macfw_input changes it in place. The tail room is
    // only ever lowered: the default of 64 is a ceiling, not a promise.
    Packet p = make_packet(pool.pool, frame);
    // Leave only tailroom bytes usable behind the frame.
    if (tailroom < p->_tailroom)
      p->_tailroom = static_cast<u16>(tailroom);
    // The result bytes are copied out after this call and before the packet is released, so out
    // shows a rewritten frame or the probe that took its place.
    u32 v = macfw_input(set, p.get(), STA_IP, direction);
    if (out)
      *out = bytes_of(p.get());
    return v;
  }
};

// Calls macfw_match directly on an installed rule, so neither the default verdict nor probing
// takes part. The outcomes are 1 for a match, 0 for none and -1 for a frame too short to judge.
TEST(MacFirewall, OneRuleAgainstOneFrame) {
  Firewall f;
  // In the frame called ip, GW is the destination and STA the source, so set 7 matches as
  // destination set and not as source set. Set 8 is never filled and must match nothing.
  ASSERT_EQ(macfw_macset_add(f.fw, 7, GW.data()), 0);
  struct Case {
    const char *name;
    struct macfw_rulespec rule;
    Bytes frame;
    int direction;
    int expect;
  };
  // Takes the record by value, so each case edits its own copy and any0 stays the plain rule.
  auto with = [](struct macfw_rulespec s, auto edit) {
    edit(s);
    return s;
  };
  const struct macfw_rulespec any0 = record(MACFW_ACTION_PERMIT, 0);
  const Bytes ip = ether(GW, STA, 0x0800);
  const Bytes request = arp(1, STA, STA_IP, Mac{}, GW_IP);
  const Bytes reply = arp(2, GW, GW_IP, STA, STA_IP, STA);
  // The accepted operations are a bit mask by number: 0x0002 is operation 1, and 0xffff covers 0
  // to 15. Operation 16 has no bit, so even the full mask must not accept it.
  Bytes op16 = request;
  inet_store16(op16.data() + 20, 16);
  // 30 bytes keep the operation at offset 20 but cut the 28-byte body after 16. The expected -1
  // shows that an ARP test wants the whole body, not just the field it reads.
  const Bytes short_arp(request.begin(), request.begin() + 30);
  const Case cases[] = {
      {"any frame of its direction", any0, ip, 0, 1},
      {"other direction", any0, ip, 1, 0},
      {"frame shorter than its header", any0, Bytes(13, 0), 0, -1},
      {"destination under full mask", with(any0, [](auto &s) { memcpy(s.dst, GW.data(), 6); memset(s.dst_mask, 0xff, 6); }), ip, 0, 1},
      {"destination differs", with(any0, [](auto &s) { memcpy(s.dst, OTHER.data(), 6); memset(s.dst_mask, 0xff, 6); }), ip, 0, 0},
      {"destination differs outside the mask", with(any0, [](auto &s) { memcpy(s.dst, OTHER.data(), 6); memset(s.dst_mask, 0xff, 5); }), ip, 0, 1},
      {"negated destination, zero mask", with(any0, [](auto &s) { s.head |= MACFW_HEAD_NOT_DST; }), ip, 0, 0},
      {"negated source that differs", with(any0, [](auto &s) { s.head |= MACFW_HEAD_NOT_SRC; memcpy(s.src, OTHER.data(), 6); memset(s.src_mask, 0xff, 6); }), ip, 0, 1},
      {"destination in set 7", with(any0, [](auto &s) { s.dst_set.set(7); }), ip, 0, 1},
      {"source not in set 7", with(any0, [](auto &s) { s.src_set.set(7); }), ip, 0, 0},
      {"empty set 8", with(any0, [](auto &s) { s.dst_set.set(8); }), ip, 0, 0},
      {"EtherType equal", with(any0, [](auto &s) { s.ethertype.set(0x0800); }), ip, 0, 1},
      {"EtherType differs", with(any0, [](auto &s) { s.ethertype.set(0x86dd); }), ip, 0, 0},
      {"ARP without ARP tests", any0, request, 0, 1},
      {"ARP tests on a non-ARP frame", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_SPA; }), ip, 0, 1},
      {"ARP operation 1 accepted", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_OP; s.arp_ops.set(0x0002); }), request, 0, 1},
      {"ARP reply not accepted", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_OP; s.arp_ops.set(0x0002); }), reply, 0, 0},
      {"ARP operation above 15", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_OP; s.arp_ops.set(0xffff); }), op16, 0, 0},
      {"ARP test on a short ARP frame", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_OP; s.arp_ops.set(0xffff); }), short_arp, 0, -1},
      {"sender IPv4 equal, required", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_SPA; memcpy(s.arp_spa, STA_IP, 4); }), request, 0, 1},
      {"sender IPv4 differs, required equal", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_SPA; memcpy(s.arp_spa, GW_IP, 4); }), request, 0, 0},
      {"sender IPv4 differs, required to fail", with(any0, [](auto &s) { s.arp_tests[1] = MACFW_ARP_SPA; memcpy(s.arp_spa, GW_IP, 4); }), request, 0, 1},
      {"sender is the flow, in both bytes", with(any0, [](auto &s) { s.arp_tests[0] = s.arp_tests[1] = MACFW_ARP_SPA_FLOW; }), reply, 0, 1},
      {"target is the flow", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_TPA_FLOW; }), reply, 0, 1},
      {"target is not the flow", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_TPA_FLOW; }), request, 0, 0},
      {"sender and target hardware", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_SHA | MACFW_ARP_THA; memcpy(s.arp_sha, GW.data(), 6); memcpy(s.arp_tha, STA.data(), 6); }), reply, 0, 1},
      {"target IPv4 equal", with(any0, [](auto &s) { s.arp_tests[0] = MACFW_ARP_TPA; memcpy(s.arp_tpa, GW_IP, 4); }), request, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case holds one rule, so the head of whichever list is not empty is the
    // rule under test.
    struct macfw_ruleset *set = macfw_ruleset_new(f.fw, 0);
    ASSERT_EQ(macfw_ruleset_add(set, &c.rule), 0);
    const struct list *l = !list_isempty(&set->rules[0]) ? &set->rules[0] : &set->rules[1];
    const auto *r = list_entry(list_head(l), struct macfw_rule, link);
    Packet p = make_packet(f.pool.pool, c.frame);
    EXPECT_EQ(macfw_match(r, p.get(), STA_IP, c.direction), c.expect);
    macfw_ruleset_delete(set);
  }
}

TEST(MacFirewall, VerdictsOfRuleSets) {
  struct Case {
    const char *name;
    u32 verdict;
    std::vector<struct macfw_rulespec> rules;
    u32 expect;
    bool rewritten;
  };
  // Both new addresses differ from those of the test frame, GW and STA, so a rewrite that missed
  // either field would show.
  struct macfw_rulespec rewrite = record(MACFW_ACTION_REWRITE, 0);
  rewrite.rewrite = MACFW_REWRITE_DST | MACFW_REWRITE_SRC;
  memcpy(rewrite.new_dst, OTHER.data(), 6);
  memcpy(rewrite.new_src, GW.data(), 6);
  const Case cases[] = {
      {"empty set, default 0", 0, {}, 0, false},
      {"empty set, default 1, nothing to probe", 1, {}, MACFW_REFUSE, false},
      {"permit", 0, {record(MACFW_ACTION_PERMIT, 0)}, MACFW_PERMIT, false},
      {"deny", 0, {record(MACFW_ACTION_DENY, 0)}, MACFW_REFUSE, false},
      {"continue, then the default", 7, {record(MACFW_ACTION_CONTINUE, 0)}, 7, false},
      {"rules of the other direction only", 0, {record(MACFW_ACTION_DENY, 1)}, 0, false},
      {"rewrite, then permit", 0, {rewrite, record(MACFW_ACTION_PERMIT, 0)}, MACFW_CHANGED, true},
      {"rewrite, then the default", 0, {rewrite}, MACFW_CHANGED, true},
      // A deny is a deny, whatever rewrote the frame before it.
      {"rewrite, then deny", 0, {rewrite, record(MACFW_ACTION_DENY, 0)}, MACFW_REFUSE, true},
      {"rewrite, then the default 1", 1, {rewrite}, MACFW_REFUSE, true},
  };
  // Each case has its own firewall, and its rules are added in table order, which is the order
  // they are tried in. A rewrite lets the search go on, so the frame stays rewritten even where a
  // later deny or the default refuses it.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Firewall f(c.verdict);
    for (const auto &r : c.rules)
      ASSERT_GE(f.add(r), 0);
    Bytes out;
    const Bytes frame = ether(GW, STA, 0x0800);
    EXPECT_EQ(f.run(frame, 0, &out), c.expect);
    Bytes want = frame;
    if (c.rewritten) {
      memcpy(want.data(), OTHER.data(), 6);
      memcpy(want.data() + 6, GW.data(), 6);
    }
    EXPECT_EQ(hex(out.data(), out.size()), hex(want.data(), want.size()));
  }
}

// The probe a rule asks for, as the frame that leaves.
Bytes probe(const Mac &source, const u8 *ask) { return arp(1, source, (const u8 *)"\0\0\0\0", Mac{}, ask); }

TEST(MacFirewall, RefusedFrameBecomesProbeUntilTheReplyTeachesTheAddress) {
  set_clock(5000);
  Firewall f;
  struct macfw_rulespec deny = record(MACFW_ACTION_DENY, 0);
  // The rule names an IPv4 address and no MAC address, so its destination mask is still zero and
  // it denies every frame of direction 0 until a reply is seen.
  memcpy(deny.dst_ip, GW_IP, 4);
  ASSERT_EQ(f.add(deny), 0);
  Bytes out;
  // Refused in direction 0: the frame asks for the gateway, from 0.0.0.0.
  EXPECT_EQ(f.run(ether(GW, STA, 0x0800, 100), 0, &out), MACFW_CHANGED);
  // The 114-byte frame must have shrunk to the 42 bytes of the request, with the refused frame's
  // source as sender.
  Bytes want = probe(STA, GW_IP);
  EXPECT_EQ(hex(out.data(), out.size()), hex(want.data(), want.size()));
  // Within the interval the next refusal stays one.
  set_clock(5000 + MACFW_PROBE_INTERVAL - 1);
  EXPECT_EQ(f.run(ether(GW, STA, 0x0800), 0), MACFW_REFUSE);
  set_clock(5000 + MACFW_PROBE_INTERVAL);
  EXPECT_EQ(f.run(ether(GW, STA, 0x0800), 0), MACFW_CHANGED);
  // Too little room behind a short frame for the probe: refused, unchanged.
  set_clock(6000);
  // A bare 14-byte header needs 28 more bytes to hold the 42-byte probe, and only 10 are left
  // usable.
  const Bytes small = ether(GW, STA, 0x0800, 0);
  EXPECT_EQ(f.run(small, 0, &out, 10), MACFW_REFUSE);
  EXPECT_EQ(out, small);
  // The reply, seen in the other direction, fills the address in.
  EXPECT_EQ(f.run(arp(2, GW, GW_IP, STA, STA_IP, STA), 1), 0);
  const struct macfw_rulespec *learned = macfw_ruleset_get(f.set, 0);
  ASSERT_NE(learned, nullptr);
  EXPECT_EQ(hex(learned->dst, 6), hex(GW.data(), 6));
  EXPECT_EQ(hex(learned->dst_mask, 6), "ffffffffffff");
  EXPECT_TRUE(list_isempty(&f.set->pending[0]));
  // Learned: the rule now denies frames to that address only, probing no more.
  set_clock(7000);
  // The frame to OTHER now gets the default 0, because the mask learned is a full one.
  EXPECT_EQ(f.run(ether(GW, STA, 0x0800), 0), MACFW_REFUSE);
  EXPECT_EQ(f.run(ether(OTHER, STA, 0x0800), 0), 0u);
  // A later reply with another address replaces it.
  EXPECT_EQ(f.run(arp(2, OTHER, GW_IP, STA, STA_IP, STA), 1), 0);
  EXPECT_EQ(hex(macfw_ruleset_get(f.set, 0)->dst, 6), hex(OTHER.data(), 6));
  // Replies with a zero sender teach nothing.
  EXPECT_EQ(f.run(arp(2, Mac{}, GW_IP, STA, STA_IP, STA), 1), 0);
  EXPECT_EQ(hex(macfw_ruleset_get(f.set, 0)->dst, 6), hex(OTHER.data(), 6));
}

TEST(MacFirewall, PendingRulesTakeTurnsAndTheOtherSideAsksForTheSource) {
  set_clock(100);
  Firewall f(MACFW_REFUSE);
  const u8 A[4] = {10, 0, 0, 21}, B[4] = {10, 0, 0, 22}, C[4] = {10, 0, 0, 23};
  // b is copied from a before any address is filled in. c belongs to direction 1 and lacks its
  // source, a host that frames of direction 0 travel towards, so its probe leaves in direction 0.
  struct macfw_rulespec a = record(MACFW_ACTION_CONTINUE, 0), b = a, c = record(MACFW_ACTION_CONTINUE, 1);
  memcpy(a.dst_ip, A, 4);
  memcpy(b.dst_ip, B, 4);
  memcpy(c.src_ip, C, 4);  // pending in direction 0, asked for from the far side
  ASSERT_EQ(f.add(a), 0);
  ASSERT_EQ(f.add(b), 1);
  ASSERT_EQ(f.add(c), 2);
  Bytes out;
  std::vector<std::string> asked;
  // The clock stands still, so three frames use up one probe for each rule and the fourth finds
  // all of them within their interval.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.run(ether(GW, STA, 0x0800), 0, &out), i < 3 ? MACFW_CHANGED : MACFW_REFUSE) << i;
    // Records the address asked for, at offset 38, and the Ethernet source, at offset 6; 0a000015
    // is 10.0.0.21.
    if (out.size() == 42)
      asked.push_back(hex(out.data() + 38, 4) + "/" + hex(out.data() + 6, 6));
  }
  // a and b ask from the frame's source; c's probe goes out from the
  // frame's destination address.
  EXPECT_EQ(asked, (std::vector<std::string>{"0a000015/" + hex(STA.data(), 6), "0a000016/" + hex(STA.data(), 6),
                                             "0a000017/" + hex(GW.data(), 6)}));
  // c's probe needs an individual destination.
  set_clock(200);
  // These two frames go to the turns of a and b, so the broadcast frame comes upon c, whose probe
  // would need the broadcast address as its source.
  f.run(ether(GW, STA, 0x0800), 0);
  f.run(ether(GW, STA, 0x0800), 0);
  EXPECT_EQ(f.run(ether(BCAST, STA, 0x0800), 0, &out), MACFW_REFUSE);
}

TEST(MacFirewall, RefusedRecordsAndDeletionLeaveNothingBehind) {
  struct macfw *fw = macfw_create();
  ASSERT_NE(fw, nullptr);
  struct macfw_ruleset *set = macfw_ruleset_new(fw, 0);
  struct macfw_rulespec r = record(MACFW_ACTION_PERMIT, 0);
  // Each bad number is tried alone in either field, with 0, meaning no set, in the other, so both
  // fields must be checked.
  for (u32 id : {MACFW_SETS_MAX + 1, 0xffffffffu}) {
    SCOPED_TRACE(id);
    r.src_set.set(0);
    r.dst_set.set(id);
    errno = 0;
    EXPECT_EQ(macfw_ruleset_add(set, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    r.dst_set.set(0);
    r.src_set.set(id);
    EXPECT_EQ(macfw_ruleset_add(set, &r), -1);
    EXPECT_EQ(mempool_used(fw->rulepool), 0u);
  }
  EXPECT_EQ(macfw_macset_add(fw, MACFW_SETS_MAX + 1, GW.data()), -1);
  // Two rules share set 3; its addresses, added twice, count once.
  r.src_set.set(3);
  // Number 0 shows that the refused records used none up.
  EXPECT_EQ(macfw_ruleset_add(set, &r), 0);
  EXPECT_EQ(macfw_ruleset_add(set, &r), 1);
  EXPECT_EQ(macfw_macset_add(fw, 3, GW.data()), 0);
  EXPECT_EQ(macfw_macset_add(fw, 3, GW.data()), 0);
  EXPECT_EQ(macfw_macset_add(fw, 3, STA.data()), 0);
  u8 macs[4][6];
  EXPECT_EQ(macfw_macset_list(fw, 3, macs, 4), 2u);
  // The return value counts the whole set even when the array has room for fewer, so a caller can
  // tell that its array was too small.
  EXPECT_EQ(macfw_macset_list(fw, 3, macs, 1), 2u);
  EXPECT_EQ(macfw_macset_list(fw, 9, macs, 4), 0u);
  EXPECT_EQ(mempool_used(fw->macpool), 2u);
  macfw_macset_remove(fw, 3, STA.data());
  macfw_macset_remove(fw, 3, STA.data());
  EXPECT_EQ(macfw_macset_list(fw, 3, macs, 4), 1u);
  // Takes away the two rules that name set 3, leaving the address of GW as its only user.
  macfw_ruleset_delete(set);
  // The set stays while its address holds it.
  EXPECT_EQ(macfw_macset_list(fw, 3, macs, 4), 1u);
  macfw_macset_remove(fw, 3, GW.data());
  EXPECT_EQ(macfw_macset_list(fw, 3, macs, 4), 0u);
  EXPECT_EQ(mempool_used(fw->macpool), 0u);
  // Addresses still in sets when the firewall goes are freed with it.
  EXPECT_EQ(macfw_macset_add(fw, 5, OTHER.data()), 0);
  macfw_macset_clear(fw, 5);
  EXPECT_EQ(macfw_macset_list(fw, 5, macs, 4), 0u);
  // Left in place on purpose, so that macfw_delete meets a set that still holds an address.
  EXPECT_EQ(macfw_macset_add(fw, 6, OTHER.data()), 0);
  macfw_delete(fw);
}

}  // namespace

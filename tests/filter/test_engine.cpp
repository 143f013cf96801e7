// Rule sets of the firewall engine: what installation accepts and refuses,
// where rules go, the numbers and records Get-Rules sees, and the verdicts
// of rule lists.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "filter/ipfw.h"
#include "tests/filter/fw_harness.h"

using namespace fwtest;

namespace {

// Records from other clients are checked at installation: each row breaks
// one rule in one way.
TEST(IpfwInstall, RefusesMalformedRecords) {
  using Edit = std::function<void(struct ipfw_rulespec &)>;
  const struct {
    const char *what;
    const char *text;
    Edit edit;
  } rows[] = {
      {"33 source ranges", "permit in 6 from any to any", [](auto &r) { r.src.nranges = 33; }},
      {"33 rewrite ranges", "snat in 6 from any to any src 198.51.100.1", [](auto &r) { r.rewrite.nranges = 33; }},
      {"IPv4 prefix 33", "permit in ip from 10.0.0.0/8 to any", [](auto &r) { r.src.prefix = 33; }},
      {"IPv6 prefix 129", "permit in ip from any to 2001:db8::/32", [](auto &r) { r.dst.prefix = 129; }},
      {"target prefix 129", "permit in 58 from any to any target 2001:db8::/64", [](auto &r) { r.target.prefix = 129; }},
      {"target family 2", "permit in 58 from any to any target any", [](auto &r) { r.target.family = 2; }},
      {"unknown family", "permit in ip from any to any", [](auto &r) { r.src.family = 3; }},
      {"IPv4 and IPv6", "permit in ip from 10.0.0.0/8 to any", [](auto &r) { r.dst.family = IPFW_FAMILY_IPV6; }},
      {"IPv4 rewrite of IPv6", "dnat in ip from 2001:db8::/32 to any dst 2001:db8::1",
       [](auto &r) { r.rewrite.family = IPFW_FAMILY_IPV4; }},
      {"dnat without address", "dnat in ip from any to any dst 10.0.0.1", [](auto &r) { r.rewrite.family = 0; }},
      {"snat to assigned", "snat in ip from any to any src 10.0.0.1", [](auto &r) { r.rewrite.family = 1; }},
      {"nptv6 prefix 23", "nptv6 in ip from fd00::/48 to any src 2001:db8::/48", [](auto &r) { r.rewrite.prefix = 23; }},
      {"nptv6 prefix 65", "nptv6 in ip from fd00::/48 to any src 2001:db8::/48",
       [](auto &r) { r.rewrite.prefix = 65; r.src.prefix = 65; }},
      {"nptv6 with ranges", "nptv6 in ip from fd00::/48 to any src 2001:db8::/48", [](auto &r) { r.rewrite.nranges = 1; }},
      {"nptv6 shorter source", "nptv6 in ip from fd00::/48 to any src 2001:db8::/48", [](auto &r) { r.src.prefix = 40; }},
      {"nptv6 of IPv4", "nptv6 in ip from fd00::/48 to any src 2001:db8::/48",
       [](auto &r) { r.rewrite.family = IPFW_FAMILY_IPV4; r.src.family = IPFW_FAMILY_IPV4; r.src.prefix = 24; r.rewrite.prefix = 24; }},
      {"nptv6 of nothing", "nptv6 in ip from fd00::/48 to any src 2001:db8::/48", [](auto &r) { r.options.set(0); }},
      {"rewrite of nothing", "rewrite in 6 from any to any tcpmss 1400", [](auto &r) { r.options.set(0); }},
      {"keep-state and check-state", "permit in ip from any to any keep-state",
       [](auto &r) { r.options.set(IPFW_OPT_KEEP_STATE | IPFW_OPT_CHECK_STATE); }},
      {"negation alone", "permit in ip from any to any", [](auto &r) { r.options.set(IPFW_OPT_NOT_CHECK_STATE); }},
      {"action 7", "permit in ip from any to any", [](auto &r) { r.head = 7 << 4; }},
      {"action 8", "permit in ip from any to any", [](auto &r) { r.head = 8 << 4; }},
      {"action 15", "permit in ip from any to any", [](auto &r) { r.head = 15 << 4; }},
      {"reserved byte 3", "permit in ip from any to any", [](auto &r) { r.reserved3 = 1; }},
      {"reserved byte 6", "permit in ip from any to any", [](auto &r) { r.reserved6[1] = 1; }},
      {"reserved byte 509", "permit in ip from any to any", [](auto &r) { r.reserved509 = 1; }},
      {"match bit 0x80", "permit in ip from any to any", [](auto &r) { r.match = 0x80; }},
      {"option bit 0x1000", "permit in ip from any to any", [](auto &r) { r.options.set(0x1000); }},
      {"address block reserved", "permit in ip from any to any", [](auto &r) { r.dst.reserved1[2] = 1; }},
      {"address block tail", "permit in ip from any to any", [](auto &r) { r.rewrite.reserved150[0] = 1; }},
      {"target reserved", "permit in ip from any to any", [](auto &r) { r.target.reserved21[0] = 1; }},
      {"name list 65536", "permit in 17 from any to any dnsqnames 1", [](auto &r) { r.names.set(65536); }},
  };
  Engine e({});
  for (const auto &row : rows) {
    struct ipfw_rulespec r = rule(row.text);
    ASSERT_EQ(ipfw_rulespec_check(&r), 0) << row.what << ": the unbroken rule";
    row.edit(r);
    errno = 0;
    EXPECT_EQ(ipfw_ruleset_add(e.set, &r), -1) << row.what;
    EXPECT_EQ(errno, EINVAL) << row.what;
  }
  // Nothing was installed, no number used.
  EXPECT_EQ(ipfw_ruleset_count(e.set), 0u);
  for (const auto &l : e.set->lists)
    EXPECT_TRUE(list_isempty(&l));
  EXPECT_EQ(mempool_used(e.fw->rulepool), 0u);
}

u32 list_length(const struct list *l) {
  u32 n = 0;
  list_foreach(pos, l) n++;
  return n;
}

// Where a rule goes: by direction and family, both families when its
// blocks name none, and reverse rules for dnat and snat at the head of the
// other direction. Get-Rules sees each rule once, without reverse rules.
TEST(IpfwInstall, ListsAndNumbers) {
  Engine e({});
  const struct {
    const char *text;
    u32 lists[4];  // rules in input IPv4, input IPv6, output IPv4, output IPv6 afterwards
    const char *installed;  // as Get-Rules shows it, when not as given
  } rows[] = {
      {"permit in ip from any to any", {1, 1, 0, 0}, nullptr},
      {"permit out ip from 10.0.0.0/8 to any", {1, 1, 1, 0}, nullptr},
      {"deny in ip from any to 2001:db8::/32", {1, 2, 1, 0}, nullptr},
      {"permit in ip from assigned to any", {2, 3, 1, 0}, nullptr},
      {"dnat in 6 from any to any dst 10.0.0.1", {3, 3, 2, 0}, nullptr},
      // An snat rule without ranges is installed with every port.
      {"snat out ip from any to any src 2001:db8::1", {3, 4, 2, 1}, "snat out ip from any to any src 2001:db8::1 1-65535"},
      {"snat in 17 from any to any src 192.168.78.0/24", {4, 4, 3, 1},
       "snat in 17 from any to any src 192.168.78.0/24 1-65535"},
      {"snat in 6 from any to any src 192.168.78.1 2000-2999", {5, 4, 4, 1}, nullptr},
  };
  for (u32 i = 0; i < ARRAY_SIZE(rows); ++i) {
    struct ipfw_rulespec r = rule(rows[i].text);
    ASSERT_EQ(ipfw_ruleset_add(e.set, &r), static_cast<int>(i)) << rows[i].text;
    for (int l = 0; l < 4; ++l)
      EXPECT_EQ(list_length(&e.set->lists[l]), rows[i].lists[l]) << rows[i].text << " list " << l;
  }
  EXPECT_EQ(ipfw_ruleset_count(e.set), ARRAY_SIZE(rows));
  for (u32 i = 0; i < ARRAY_SIZE(rows); ++i) {
    const struct ipfw_rulespec *got = ipfw_ruleset_get(e.set, i);
    ASSERT_NE(got, nullptr);
    struct ipfw_rulespec want = rule(rows[i].installed ? rows[i].installed : rows[i].text);
    EXPECT_EQ(memcmp(got, &want, sizeof want), 0) << "rule " << i << " is reported as installed";
  }
  EXPECT_EQ(ipfw_ruleset_get(e.set, ARRAY_SIZE(rows)), nullptr);
  // The reverse rules head the output IPv4 list, the later first: the two
  // of the snat in rules, then the dnat rule's.
  std::vector<const struct ipfw_rule *> out4;
  list_foreach(pos, &e.set->lists[2]) out4.push_back(list_entry(pos, struct ipfw_rule, link));
  ASSERT_EQ(out4.size(), 4u);
  EXPECT_EQ(ipfw_rule_action(&out4[0]->rule_record), IPFW_ACTION_SNAT_REV);
  EXPECT_EQ(ipfw_rule_action(&out4[1]->rule_record), IPFW_ACTION_SNAT_REV);
  const struct ipfw_rule *rev = out4[2];
  EXPECT_EQ(ipfw_rule_action(&rev->rule_record), IPFW_ACTION_DNAT_REV);
  EXPECT_EQ(rev->number, 4u);
  EXPECT_TRUE(rev->rule_record.head & IPFW_HEAD_OUT);
  EXPECT_EQ(rev->rule_record.src.family, IPFW_FAMILY_IPV4);
}

// Verdicts of small rule lists.
TEST(IpfwProcess, Verdicts) {
  const struct {
    std::vector<std::string> rules;
    u32 defaults;
    const char *packet;
    u32 verdict;
  } rows[] = {
      {{}, 0, "IP()/TCP()", 0},
      {{}, 7, "IP()/TCP()", 7},
      {{"permit in ip from any to any"}, 0, "IP()/TCP()", IPFW_PERMIT},
      {{"deny in ip from any to any"}, 2, "IP()/TCP()", IPFW_REFUSE},
      {{"pass in ip from any to any", "deny in 17 from any to any"}, 2, "IP()/TCP()", 2},
      {{"permit out ip from any to any"}, 0, "IP()/TCP()", 0},
      {{"rewrite in 6 from any to any dst 10.9.9.9", "permit in ip from any to any"}, 0, "IP()/TCP()",
       IPFW_PERMIT_CHANGED},
      {{"rewrite in 6 from any to any dst 10.9.9.9"}, 0, "IP()/TCP()", 0},
      {{"rewrite in 6 from any to any dst 10.9.9.9"}, 2, "IP()/TCP()", IPFW_PERMIT_CHANGED},
      // A deny after a change: refused, the change forgotten.
      {{"rewrite in 6 from any to any dst 10.9.9.9", "deny in ip from any to any"}, 2, "IP()/TCP()", IPFW_REFUSE},
      // An undecidable match refuses at once.
      {{"permit in 6 from any to any 80", "permit in ip from any to any"}, 0, "IP(proto=6)/Raw(b'x'*10)",
       IPFW_REFUSE},
      {{"permit in ip from any to any"}, 0, "Raw(bytes(IP()/TCP())[:19])", IPFW_REFUSE},
      // Not IP: the default.
      {{"deny in ip from any to any"}, 5, "Raw(b'\\x55' + b'\\0'*40)", 5},
      // A reverse rule without its connection refuses.
      {{"snat out ip from any to any src 10.9.9.9"}, 0, "IP(dst='10.9.9.9')/UDP()", IPFW_REFUSE},
  };
  std::vector<std::string> exprs;
  for (const auto &r : rows)
    exprs.push_back(r.packet);
  auto packets = scapy_each(exprs);
  for (size_t i = 0; i < ARRAY_SIZE(rows); ++i) {
    Engine e(rows[i].rules, rows[i].defaults);
    EXPECT_EQ(e.run(packets[i], 0), rows[i].verdict) << "row " << i;
  }
  // An empty packet gives the default without being parsed.
  Engine e({"deny in ip from any to any"}, 9);
  EXPECT_EQ(e.run({}, 0), 9u);
  EXPECT_EQ(e.run({}, 1), 9u);
}

}  // namespace

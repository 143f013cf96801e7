// The small services of the RADIUS client: string pools, the send window,
// NAS-Filter-Rule collection, the attribute walker, values and names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../common/log_capture.h"
#include "aaa/radius_filter.h"
#include "aaa/radius_nas.h"
#include "aaa/radius_pool.h"
#include "aaa/radius_proto.h"
#include "log.h"
#include "radius_fake.h"

using namespace radius_test;

namespace {

// The pool is used in two passes. The builder runs once against capacity 0 so that its failed
// requests add up to the space needed, the pool grows to that sum, and the same builder runs again
// and succeeds.
TEST(radius_pool, ReportsWhatItNeedsAndFitsAfterGrowing) {
  struct radius_pool *pool = radius_pool_new(0);
  ASSERT_NE(pool, nullptr);
  // A builder's first pass into an empty pool: nothing is handed out.
  auto build = [](struct radius_pool *p) {
    bool ok = radius_pool_strdup(p, "hello") != nullptr;  // 6 -> 8
    // The &= operator evaluates its right side even after a failure. With && the later requests
    // would be skipped and the needed size would stop at 8.
    ok &= radius_pool_alloc(p, 528) != nullptr;           // 528
    ok &= radius_pool_copy(p, "abc", 3) != nullptr;       // 3 -> 4
    return ok;
  };
  EXPECT_FALSE(build(pool));
  // Sizes round up to multiples of 4 before they are summed: 8 + 528 + 4 = 540. A refused request
  // counts as needed but not as used.
  EXPECT_EQ(radius_pool_needed(pool), 540u);
  EXPECT_EQ(radius_pool_used(pool), 0u);
  // Growing may return a different pool, so the result has to replace the pointer. The needed
  // count starts again from 0.
  pool = radius_pool_grow(pool);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->capacity, 540u);
  EXPECT_EQ(radius_pool_needed(pool), 0u);
  EXPECT_TRUE(build(pool));
  EXPECT_TRUE(radius_pool_fits(pool));
  EXPECT_EQ(radius_pool_used(pool), 540u);
  // A request that would pass the capacity fails, and is still counted.
  EXPECT_EQ(radius_pool_alloc(pool, 1), nullptr);
  // 540 bytes are in use and a request of 1 rounds up to 4, which gives 544.
  EXPECT_EQ(radius_pool_needed(pool), 544u);
  // Large enough already: the same pool, emptied.
  radius_pool_reset(pool);
  radius_pool_alloc(pool, 100);
  // 100 bytes fit into 540, so the pointer stays the same. The content is still dropped, and a
  // builder has to run again after a grow in either case.
  EXPECT_EQ(radius_pool_grow(pool), pool);
  EXPECT_EQ(radius_pool_used(pool), 0u);
  // strndup stops at n characters and at a terminator.
  EXPECT_STREQ(radius_pool_strndup(pool, "abcdef", 3), "abc");
  EXPECT_STREQ(radius_pool_strndup(pool, "ab\0cd", 5), "ab");
  // Unrounded sizes that just fit the capacity are served.
  struct radius_pool *small = radius_pool_new(6);
  // The capacity is rounded like the requests: 6 becomes 8, and the request for 7 also becomes 8
  // and fits exactly.
  EXPECT_EQ(small->capacity, 8u);
  EXPECT_NE(radius_pool_alloc(small, 7), nullptr);
  radius_pool_free(small);
  radius_pool_free(pool);
}

// A window of 2 gives 256 identifiers. The test drains it, returns single identifiers and checks
// which one comes back, so each expected value depends on the state the steps before it left.
TEST(radius_nas, WindowHandsOutAndTakesBackIdentifiers) {
  logged.clear();
  log_open("test", 0, LOG_MODULES_ALL, 0, log_capture);
  struct radius_nas nas{};
  nas.server_count = 1;
  nas.servers[0].in.sin_family = AF_INET;
  nas.servers[0].in.sin_port = htons(1812);
  nas.servers[0].in.sin_addr.s_addr = htonl(0x7f000001);
  ASSERT_EQ(radius_nas_init(&nas, 2), 0);
  std::vector<int> ids;
  for (int i = 0; i < 256; ++i)
    ids.push_back(radius_nas_begin(&nas));
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(ids[i], i);
  // The counter holds the identifiers that are out. At 256 of 256 the next request gets -1 and a
  // log line.
  EXPECT_EQ(nas.counters[0], 256u);
  EXPECT_EQ(radius_nas_begin(&nas), -1);
  EXPECT_TRUE(was_logged("127.0.0.1:1812: RADIUS transaction denied due to busy send window"));

  // A returned identifier is found again, wherever the search starts.
  radius_nas_end(&nas, 77);
  EXPECT_EQ(nas.counters[0], 255u);
  // The search goes on after the last identifier. From 200 it has to wrap past 255 to reach 77,
  // the one that is free.
  nas.last_id = 200;
  EXPECT_EQ(radius_nas_begin(&nas), 77);
  // Taking 77 brought the count back to 256. The first return of 3 makes it 255, and the second
  // finds 3 free already and must not lower it to 254.
  radius_nas_end(&nas, 3);
  radius_nas_end(&nas, 3);  // twice: counted once
  EXPECT_EQ(nas.counters[0], 255u);
  radius_nas_end(&nas, -1);
  radius_nas_end(&nas, 9999);
  // The returns of -1 and 9999 are out of range and change nothing, so 3 is still the single free
  // identifier.
  nas.last_id = 2;
  EXPECT_EQ(radius_nas_begin(&nas), 3);

  // Closed: refused silently, returns ignored.
  logged.clear();
  // 10 goes back while the window is open and 11 while it is closed. After reopening, 10 is handed
  // out and the next request gets -1, which shows that the return of 11 was dropped.
  radius_nas_end(&nas, 10);
  nas.closed = 1;
  radius_nas_end(&nas, 11);
  EXPECT_EQ(radius_nas_begin(&nas), -1);
  EXPECT_TRUE(logged.empty());
  nas.closed = 0;
  EXPECT_EQ(radius_nas_begin(&nas), 10);
  EXPECT_EQ(radius_nas_begin(&nas), -1);
  radius_nas_fini(&nas);

  // W = 1 holds no identifier; W = 8 holds 1024.
  ASSERT_EQ(radius_nas_init(&nas, 1), 0);
  EXPECT_EQ(radius_nas_begin(&nas), -1);
  radius_nas_fini(&nas);
  ASSERT_EQ(radius_nas_init(&nas, 8), 0);
  // The wrap point follows the window size: after 1022 come 1023 and then 0, not a wrap at 256.
  nas.last_id = 1022;
  EXPECT_EQ(radius_nas_begin(&nas), 1023);
  EXPECT_EQ(radius_nas_begin(&nas), 0);
  radius_nas_fini(&nas);
  log_close();
}

// NAS-Filter-Rule attributes of one packet, collected: how many rules each
// attribute yields, and the rule texts that result.
TEST(radius_filter, CollectsWholeAndSplitRules) {
  struct mempool *pool = packet_pool_new(nullptr);
  // One packet's filter attributes. A yield is the collector's result for one attribute: -1 for a
  // failure, 0 for a fragment kept for later, otherwise the number of rules completed by it.
  struct rule_case {
    const char *what;
    std::vector<std::string> values;
    std::vector<int> yields;
    std::vector<std::string> rules;
  };
  using std::string;
  const string a = "permit in 6 from any to any 80";
  const string b = "deny in 17 from any to any 53";
  // Without a zero byte in the packet each attribute is a rule of its own, so two halves fail
  // separately. One terminator makes the collector join the values instead. Values ending in a
  // zero byte give their length, since a plain literal would lose it: " to any 80" has 10
  // characters, and 11 keeps the terminator.
  const std::vector<rule_case> cases = {
      {"one rule per attribute", {a, b}, {1, 1}, {a, b}},
      {"halves without a zero byte fail", {"permit in 6 from any", " to any 80"}, {-1, -1}, {}},
      {"halves joined by a terminator at the end",
       {"permit in 6 from any", string(" to any 80\0", 11)},
       {0, 1},
       {a}},
      {"two rules in one value, the last ended by the packet",
       {a + string("\0", 1) + b},
       {2},
       {a, b}},
      {"empty pieces are skipped",
       {string("\0\0", 2) + a + string("\0\0\0", 3), b},
       {1, 1},
       {a, b}},
      {"a rule spans three attributes",
       {"permit in 6 ", "from any to ", string("any 80\0", 7)},
       {0, 0, 1},
       {a}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    msg m(RADIUS_ACCESS_ACCEPT);
    // An unrelated attribute precedes the rules. It must yield 0 and must not be counted in the
    // collector's total.
    m.u32v(RADIUS_SESSION_TIMEOUT, 5);
    for (const auto &v : c.values)
      m.text(RADIUS_NAS_FILTER_RULE, v);
    struct packet *p = m.packet(pool);
    struct radius_filter_rules collector;
    radius_filter_rules_init(&collector, p);
    EXPECT_EQ(collector.total, c.values.size());
    std::vector<struct ipfw_rulespec> out(8);
    std::vector<int> yields;
    u32 written = 0;
    struct radius_attrs attrs = radius_attrs_of(p);
    radius_foreach_attr(attr, &attrs) {
      // The collector writes from the given position, so the caller passes the place after the
      // rules written so far and the room that is left.
      int n = radius_filter_rules_add(&collector, attr, out.data() + written, 8 - written, ipfw_rule_compile);
      if (attr[0] != RADIUS_NAS_FILTER_RULE) {
        EXPECT_EQ(n, 0);
        continue;
      }
      yields.push_back(n);
      // A failure must not move the write position: -1 cast to unsigned would wrap the count.
      if (n > 0)
        written += static_cast<u32>(n);
    }
    EXPECT_EQ(yields, c.yields);
    ASSERT_EQ(c.yields.back() < 0 ? 0u : written, c.rules.size());
    for (size_t i = 0; i < c.rules.size(); ++i) {
      struct ipfw_rulespec expect;
      ASSERT_EQ(ipfw_rule_compile(&expect, c.rules[i].c_str(), 0), 0);
      // The compare covers the whole struct, padding included, so it relies on the compiler
      // function setting each byte.
      EXPECT_EQ(memcmp(&out[i], &expect, sizeof expect), 0) << i;
    }
    packet_free(p);
  }

  // Room limits what is copied, not what is counted; no compiler, no rule.
  msg m(RADIUS_ACCESS_ACCEPT);
  m.text(RADIUS_NAS_FILTER_RULE, a + string("\0", 1) + b + string("\0", 1) + a);
  struct packet *p = m.packet(pool);
  struct radius_filter_rules collector;
  radius_filter_rules_init(&collector, p);
  struct ipfw_rulespec one[1];
  const u8 *attr = radius_find_attr(p, RADIUS_NAS_FILTER_RULE);
  // Three rules are complete and one fits. The result is 3, so a caller has to compare it with its
  // room before reading the array.
  EXPECT_EQ(radius_filter_rules_add(&collector, attr, one, 1, ipfw_rule_compile), 3);
  // Initializing again drops the progress made, so the same attribute can be added as the first
  // one.
  radius_filter_rules_init(&collector, p);
  EXPECT_EQ(radius_filter_rules_add(&collector, attr, one, 1, nullptr), -1);
  packet_free(p);

  // Collected text that would reach 1024 bytes fails.
  msg big(RADIUS_ACCESS_ACCEPT);
  // Five values of 200 bytes make 1000 and are kept; the sixth would pass 1024 and yields -1. Its
  // terminator is what makes the collector join the values.
  for (int i = 0; i < 6; ++i)
    big.text(RADIUS_NAS_FILTER_RULE, std::string(200, ' ') + (i == 5 ? string("\0", 1) : string()));
  p = big.packet(pool);
  radius_filter_rules_init(&collector, p);
  std::vector<int> yields;
  struct radius_attrs attrs = radius_attrs_of(p);
  radius_foreach_attr(x, &attrs) yields.push_back(radius_filter_rules_add(&collector, x, nullptr, 0, ipfw_rule_compile));
  EXPECT_EQ(yields, (std::vector<int>{0, 0, 0, 0, 0, -1}));
  packet_free(p);
  mempool_delete(pool);
}

TEST(radius_proto, WalkerStopsAtBrokenAttributes) {
  struct mempool *pool = packet_pool_new(nullptr);
  // The count is the number of attributes visited before the walk stops.
  struct walk_case {
    const char *what;
    std::vector<u8> attrs;
    size_t count;
  };
  const walk_case cases[] = {
      {"two attributes", {1, 3, 'a', 6, 6, 0, 0, 0, 10}, 2},
      {"length below 2 ends the walk", {1, 3, 'a', 6, 1, 0, 0}, 1},
      {"length past the end ends the walk", {1, 3, 'a', 6, 9, 0, 0}, 1},
      {"a lone byte", {1}, 0},
      {"nothing", {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bytes = {RADIUS_ACCESS_ACCEPT, 0, 0, 0};
    bytes.resize(20);
    bytes.insert(bytes.end(), c.attrs.begin(), c.attrs.end());
    // The header's length is two bytes and just the low one is set, which holds while these
    // packets stay below 256 bytes.
    bytes[3] = static_cast<u8>(bytes.size());
    struct packet *p = packet_alloc_copy(pool, bytes.data(), static_cast<u32>(bytes.size()));
    struct radius_attrs attrs = radius_attrs_of(p);
    size_t n = 0;
    radius_foreach_attr(attr, &attrs) {
      (void)attr;
      ++n;
    }
    EXPECT_EQ(n, c.count);
    packet_free(p);
  }
  // The header's length bounds the walk: bytes behind it are padding.
  msg m(RADIUS_ACCESS_ACCEPT);
  m.text(RADIUS_USER_NAME, "x").text(RADIUS_FILTER_ID, "y");
  // 20 bytes of header and 3 for the User-Name make 23, so the Filter-Id lies behind the stated
  // end.
  m.bytes[3] = 23;
  struct packet *p = m.packet(pool);
  EXPECT_NE(radius_find_attr(p, RADIUS_USER_NAME), nullptr);
  EXPECT_EQ(radius_find_attr(p, RADIUS_FILTER_ID), nullptr);
  packet_free(p);

  // Vendor attributes match by vendor and type, and need a fitting length.
  msg v(RADIUS_ACCESS_ACCEPT);
  // Both attributes have vendor type 7 and differ in vendor and value, so a match by type alone
  // would return 1 instead of 2.
  v.vsa_u32(RADIUS_VENDOR_WISPR, 7, 1).vsa_u32(RADIUS_VENDOR_TERVALY, 7, 2);
  v.attr(RADIUS_VENDOR_SPECIFIC, {0, 0, 0x7e, 0xd9, 3, 9, 0});  // vendor length past the attribute
  p = v.packet(pool);
  const u8 *a = radius_find_attr(p, RADIUS_VENDOR_SPECIFIC, RADIUS_VENDOR_TERVALY, 7);
  ASSERT_NE(a, nullptr);
  // The value follows 8 bytes: type, length, four bytes of vendor, vendor type and vendor length.
  EXPECT_EQ(radius_get_u32(a + 8), 2u);
  EXPECT_EQ(radius_find_attr(p, RADIUS_VENDOR_SPECIFIC, RADIUS_VENDOR_TERVALY, 3), nullptr);
  EXPECT_EQ(radius_find_attr(p, RADIUS_VENDOR_SPECIFIC, RADIUS_VENDOR_WISPR, 8), nullptr);
  packet_free(p);
  mempool_delete(pool);
}

TEST(radius_proto, Numbers) {
  // Skip is the number of value bytes passed over before the digits, such as a tunnel tag. Base 0
  // takes the base from the prefix, as strtoul does.
  struct number_case {
    std::string text;
    u32 skip;
    int base;
    int rc;
    u32 value;
  };
  // The literal "\x01" "12" is split because a hex escape would swallow the digits after it.
  // 4294967295 is the largest u32, and one more is refused rather than wrapped.
  const number_case cases[] = {
      {"010", 0, 10, 0, 10},          {"010", 0, 0, 0, 8},        {"0x10", 0, 0, 0, 16},
      {"0x10", 0, 10, -1, 0},         {"4094", 0, 10, 0, 4094},   {"\x01" "12", 1, 10, 0, 12},
      {"\x01", 1, 10, -1, 0},         {"", 0, 10, -1, 0},         {"4294967295", 0, 10, 0, 4294967295u},
      {"4294967296", 0, 10, -1, 0},   {"12a", 0, 10, -1, 0},      {" 12", 0, 10, -1, 0},
      {"+1", 0, 10, -1, 0},           {std::string(32, '1'), 0, 10, -1, 0},
      {"0x", 0, 0, -1, 0},            {"09", 0, 0, -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string attr = std::string(1, char(RADIUS_TUNNEL_PRIVATE_GROUP_ID)) + char(c.text.size() + 2) + c.text;
    u32 value = 0;
    EXPECT_EQ(radius_attr_number(reinterpret_cast<const u8 *>(attr.data()), c.skip, c.base, &value), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
  // The value is big-endian: 1 * 256 + 2 = 258. The second attribute has a length of 5, which
  // leaves three bytes, and is refused.
  const u8 five[] = {27, 6, 0, 0, 1, 2};
  const u8 three[] = {27, 5, 0, 1, 2};
  u32 v;
  EXPECT_EQ(radius_attr_u32(five, &v), 0);
  EXPECT_EQ(v, 258u);
  EXPECT_EQ(radius_attr_u32(three, &v), -1);
}

TEST(radius_proto, Names) {
  // The smallest vendor attribute: 2 bytes of header, 4 of vendor and 2 of vendor header make the
  // length 8, with no value.
  auto vsa = [](u32 vendor, u8 type) {
    return std::vector<u8>{26, 8, static_cast<u8>(vendor >> 24), static_cast<u8>(vendor >> 16),
                           static_cast<u8>(vendor >> 8), static_cast<u8>(vendor), type, 2};
  };
  // An unknown type is shown as its number, an unknown type of a known vendor keeps the vendor's
  // prefix, and an unknown vendor falls back to the name of the outer attribute.
  const std::pair<std::vector<u8>, const char *> cases[] = {
      {{1, 2}, "User-Name"},
      {{190, 2}, "WLAN-RF-Band"},
      {{191, 2}, "<191>"},
      {{2, 2}, "<2>"},
      {{101, 2}, "Error-Cause"},
      {vsa(311, 16), "MS-MPPE-Send-Key"},
      {vsa(311, 17), "MS-MPPE-Recv-Key"},
      {vsa(311, 5), "MS-<5>"},
      {vsa(14122, 4), "WISPr-Redirection-URL"},
      {vsa(14122, 7), "WISPr-Bandwidth-Max-Up"},
      {vsa(14122, 8), "WISPr-Bandwidth-Max-Down"},
      {vsa(14122, 9), "WISPr-<9>"},
      {vsa(RADIUS_VENDOR_TERVALY, 1), "Tervaly-Redirection-URL"},
      {vsa(RADIUS_VENDOR_TERVALY, 6), "Tervaly-Captive-Portal"},
      {vsa(RADIUS_VENDOR_TERVALY, 7), "Tervaly-<7>"},
      {vsa(9, 1), "Vendor-Specific"},
  };
  for (const auto &c : cases) {
    char buffer[32];
    EXPECT_STREQ(radius_attr_name(c.first.data(), buffer, sizeof buffer), c.second);
  }
  u32 named = 0;
  // The counter is wider than the type because a u8 could not pass a maximum of 255 and the loop
  // would not end. A name added to the dictionary changes the count below.
  for (u32 t = 0; t <= RADIUS_DICT_MAX; ++t)
    named += radius_dict_name(static_cast<u8>(t)) != nullptr;
  EXPECT_EQ(named, 51u);
}

}  // namespace

// The IP firewall rule language and its printer: rules compiled into the
// 528-byte record and printed back, the record bytes of the main forms,
// rejected texts (numbers beyond their fields among them), the restricted
// mode of pvn, and the printer on records that no compiler writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utility/ipfw_print.h"
#include "utility/ipfw_text.h"

namespace {

// Copies the text into a std::string before the local buffer goes out of scope. This relies on
// ipfw_rule_format returning a pointer to the buffer it was given, which CutLikeSnprintf checks. A
// rule longer than 511 characters would come back cut, so expected lines must stay below that.
std::string format(const struct ipfw_rulespec &rule) {
  char line[512];
  return ipfw_rule_format(&rule, line, sizeof line);
}

// Turns the compiler's result into a bool, where 0 means success. The default of 1 for extended
// accepts the whole language, and tests of the pvn mode pass 0. The text is handed over as a C
// string, so an embedded NUL would end it early.
bool compile(struct ipfw_rulespec *rule, const std::string &text, int extended = 1) {
  return ipfw_rule_compile(rule, text.c_str(), extended) == 0;
}

// Looks at raw bytes rather than fields, so gaps between fields count too. A size of 0 gives true.
bool all_zero(const void *data, size_t size) {
  const u8 *bytes = static_cast<const u8 *>(data);
  for (size_t i = 0; i < size; ++i)
    if (bytes[i] != 0)
      return false;
  return true;
}

// Each text compiles, prints as the expected line (nullptr: as itself), and
// the printed line compiles to the very same record.
TEST(IpfwText, RoundTrip) {
  // A null printed marks a text that is already in the printer's own form. Any other row shows how
  // the printer normalises a spelling.
  struct round_trip {
    const char *text;
    const char *printed;
  };
  // The printer works from the record, so the order and spelling of the input are lost. Options
  // come out in a fixed order, and neighbouring types join into a run: 3-5,8 sets bits 3, 4, 5 and
  // 8 and prints as one run and one single type. A reversed type range such as 10-5 keeps just its
  // second number, 5, which is redirect. For rewrite with both dst and src, the later address
  // replaces the earlier one and the ports collect in one list, so the address prints twice and
  // 80,90 prints once, at the end.
  const round_trip cases[] = {
      {"permit in ip from any to any", nullptr},
      {"deny in 17 from 192.168.1.0/24 to !10.0.0.1 53", nullptr},
      {"permit in 6 from any to any 80-90,443 established", nullptr},
      {"deny out 17 from !10.1.0.0/16 1000-2000,53 to 192.0.2.1 53", nullptr},
      {"permit in 6 from 2001:db8::/32 to fe80::1 22 setup frag",
       "permit in 6 from 2001:db8::/32 to fe80::1 22 frag setup"},
      {"permit in 0 from assigned to !assigned", "permit in ip from assigned to !assigned"},
      {"permit in 1 from any to any icmptypes 3-5,8",
       "permit in 1 from any to any icmptypes destination unreachable-redirect,echo request"},
      {"permit in 1 from any to any icmptypes 10-5", "permit in 1 from any to any icmptypes redirect"},
      {"permit in 1 from any to any icmptypes time-to-live exceeded,IP header bad,address mask reply",
       "permit in 1 from any to any icmptypes time-to-live exceeded-IP header bad,address mask reply"},
      {"permit in 58 from any to any icmp6types echo request", nullptr},
      {"permit in 58 from any to any icmp6types 1-4,128-129",
       "permit in 58 from any to any icmp6types destination unreachable-parameter problem,"
       "echo request-echo reply"},
      {"permit in 58 from any to any icmp6types 139", nullptr},
      {"permit in 58 from any to any icmp6types multicast listener report v2,multicast listener report",
       "permit in 58 from any to any icmp6types multicast listener report,multicast listener report v2"},
      {"deny in 6 from any to any tcpflags syn,!ack", nullptr},
      {"permit in 6 from any to any tcpoptions mss,!sack ipoptions !ssrr,rr",
       "permit in 6 from any to any ipoptions !ssrr,rr tcpoptions mss,!sack"},
      {"pass in ip from any to any keep-state", "pass in ip from any to any keep-state 0x0/0x0"},
      {"pass in ip from any to any keep-state 5", "pass in ip from any to any keep-state 0x5"},
      {"pass in ip from any to any ! check-state 4/12", "pass in ip from any to any !check-state 0x4/0xc"},
      {"pass in ip from any to any check-state 0x10/0xf0", "pass in ip from any to any check-state 0x10/0xf0"},
      {"dnat in 6 from any to any 80 dst 10.0.0.5 8080", nullptr},
      {"snat out ip from 10.0.0.0/8 to any src 192.0.2.1 1024-2048", nullptr},
      {"rewrite in 6 from any to any tcpmss 1400", nullptr},
      {"rewrite in 6 from any to any dst 10.0.0.5 80 src 10.0.0.6 90",
       "rewrite in 6 from any to any dst 10.0.0.6 src 10.0.0.6 80,90"},
      {"nptv6 out ip from 2001:db8:1::/48 to any src 2001:db8:2::/48", nullptr},
      {"pass in 17 from any to any 53 dnsopcodes query,notify-update dnsflags rd,!tc dnsqtype !aaaa dnsqnames 7",
       "pass in 17 from any to any 53 dnsopcodes query,notify-update dnsflags !tc,rd dnsqtype !aaaa dnsqnames 7"},
      {"pass in 17 from any to any dnsqtype 1", "pass in 17 from any to any dnsqtype a"},
      {"pass in 17 from any to any dnsqtype * dnsopcodes 3,6-7",
       "pass in 17 from any to any dnsopcodes 3,6-7 dnsqtype *"},
      {"pass in 17 from any to any dnsqtype 4660", nullptr},
      {"pass in 6 from any to any 443 tlshosts !3", nullptr},
      {"pass in 6 from any to any 80 httphosts 2", nullptr},
      {"pass in 58 from any to any target !2001:db8::/64", nullptr},
      {"pass in 58 from any to any target assigned", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    struct ipfw_rulespec rule;
    // ASSERT leaves the test at the first text that fails to compile, so the rows after it are not
    // tried. The same holds for the second compile below.
    ASSERT_TRUE(compile(&rule, c.text));
    const std::string printed = format(rule);
    EXPECT_EQ(printed, c.printed ? c.printed : c.text);
    struct ipfw_rulespec again;
    ASSERT_TRUE(compile(&again, printed)) << printed;
    // Neither record is initialised before its compile, so comparing whole records also requires
    // the compiler to write all bytes, unused fields and gaps included. A byte left over from the
    // stack could make this fail.
    EXPECT_EQ(memcmp(&rule, &again, sizeof rule), 0) << "printed form compiles to another record";
  }
}

// The bytes of the record for the forms that the daemon reads.
TEST(IpfwText, RecordFields) {
  // The same record is compiled into again and again below, so the checks also depend on each
  // compile clearing what the previous rule left.
  struct ipfw_rulespec rule;
  ASSERT_TRUE(compile(&rule, "permit in ip from any to any"));
  // The plainest rule is the all-zero record: permit, in, protocol ip, and any on both sides are
  // each encoded as 0. Other rules therefore differ from zero just where they say something more.
  EXPECT_TRUE(all_zero(&rule, sizeof rule));

  ASSERT_TRUE(compile(&rule, "deny in 17 from 192.168.1.0/24 to !10.0.0.1 53"));
  // Offsets are checked by number because the layout itself is under test, not the struct's names.
  // The source block starts at 8 and the destination block at 160, so a destination field lies 152
  // bytes after its source twin: prefix at 28 and 180, range count at 29 and 181. Moving or
  // resizing a field shifts these offsets and breaks the record for its reader.
  const u8 *bytes = reinterpret_cast<const u8 *>(&rule);
  EXPECT_EQ(bytes[0], 0x12);  // deny, in, destination negated
  EXPECT_EQ(bytes[1], 17);
  EXPECT_EQ(bytes[8], 2);     // src.family
  EXPECT_EQ(memcmp(bytes + 12, "\xc0\xa8\x01\x00", 4), 0);
  EXPECT_EQ(bytes[28], 24);   // src.prefix
  // No ports in the text means a count of zero, not one range that spans 0-65535.
  EXPECT_EQ(bytes[29], 0);    // src.nranges
  EXPECT_EQ(bytes[160], 2);
  EXPECT_EQ(memcmp(bytes + 164, "\x0a\x00\x00\x01", 4), 0);
  // An address written without a prefix gets the full length, here 32.
  EXPECT_EQ(bytes[180], 32);
  EXPECT_EQ(bytes[181], 1);
  // A single port is stored as a range whose two ends are equal, so a reader needs no separate
  // case for it. A range takes four bytes, low end first.
  EXPECT_EQ(memcmp(bytes + 182, "\x00\x35\x00\x35", 4), 0);  // 53-53, big-endian
  EXPECT_TRUE(all_zero(bytes + 312, 528 - 312)) << "the work block is cleared after \"to\"";

  ASSERT_TRUE(compile(&rule, "permit out 6 from any to any 80-90,443 established"));
  // Equality with the direction flag alone holds because permit adds no bits to head.
  EXPECT_EQ(rule.head, IPFW_HEAD_OUT);
  EXPECT_EQ(rule.match, IPFW_MATCH_ESTABLISHED);
  ASSERT_EQ(rule.dst.nranges, 2);
  EXPECT_EQ(rule.dst.ranges[0].lo.get(), 80);
  EXPECT_EQ(rule.dst.ranges[0].hi.get(), 90);
  EXPECT_EQ(rule.dst.ranges[1].lo.get(), 443);

  // A prefix that is too long for the address family is lowered to its maximum, 40 to 32 here and
  // 200 to 128 below. This differs from a number that overflows 32 bits, such as /4294967304,
  // which Rejected expects to be refused.
  ASSERT_TRUE(compile(&rule, "permit in ip from 10.0.0.1/40 to any"));
  EXPECT_EQ(rule.src.prefix, 32) << "an IPv4 prefix beyond 32 is the whole address";
  ASSERT_TRUE(compile(&rule, "permit in ip from 2001:db8::/200 to any"));
  EXPECT_EQ(rule.src.prefix, 128);

  ASSERT_TRUE(compile(&rule, "permit in 1 from any to any icmptypes 3-5,8"));
  // One bit per type: types 3, 4 and 5 give 0x38, type 8 gives 0x100, together 0x138.
  EXPECT_EQ(rule.icmptypes.get(), 0x138u);
  ASSERT_TRUE(compile(&rule, "permit in 58 from any to any icmp6types 1-4,128-129"));
  // The 32-bit map has two halves. Types 0-15 use bits 0-15 and types 128-143 use bits 16-31, so
  // 1-4 gives 0x1e and 128-129 gives 0x30000.
  EXPECT_EQ(rule.icmp6types.get(), 0x3001eu);
  // ICMPv6 types are announced by a bit in options, whereas ICMP types use a bit in match. That
  // split matches the restricted mode, which takes icmptypes but refuses icmp6types.
  EXPECT_EQ(rule.options.get(), IPFW_OPT_ICMP6TYPES);

  struct ipfw_rulespec other;
  ASSERT_TRUE(compile(&rule, "pass in 17 from any to any dnsqtype a"));
  ASSERT_TRUE(compile(&other, "pass in 17 from any to any dnsqtype 1"));
  // The name and the number of a query type must leave no trace of which one was written, or a
  // printed rule would not compile back to an equal record.
  EXPECT_EQ(memcmp(&rule, &other, sizeof rule), 0);
  ASSERT_TRUE(compile(&rule, "pass in 17 from any to any dnsqtype !aaaa"));
  // Index 0 holds the DNS tests that must be true and index 1 the negated ones. The type itself,
  // 28 for aaaa, is stored in the same field either way, so it has meaning only together with one
  // of these bits.
  EXPECT_EQ(rule.dnsflags[0].get(), 0);
  EXPECT_EQ(rule.dnsflags[1].get(), IPFW_DNS_QTYPE);
  EXPECT_EQ(rule.dnsqtype.get(), 28);
  EXPECT_EQ(rule.options.get(), IPFW_OPT_DNS);

  ASSERT_TRUE(compile(&rule, "pass in ip from any to any keep-state 5"));
  EXPECT_EQ(rule.mark.get(), 5u);
  // A mark without a mask compares all 32 bits. The printer relies on the same convention and
  // leaves out a mask of all ones, so this rule prints as keep-state 0x5.
  EXPECT_EQ(rule.markmask.get(), 0xffffffffu);
  ASSERT_TRUE(compile(&rule, "pass in ip from any to any ! check-state 4/12"));
  // Negation is a second bit beside the option's own bit, not a replacement for it, so both must
  // be set. The blank after the exclamation mark in the text makes no difference.
  EXPECT_EQ(rule.options.get(), IPFW_OPT_CHECK_STATE | IPFW_OPT_NOT_CHECK_STATE);
  EXPECT_EQ(rule.mark.get(), 4u);
  EXPECT_EQ(rule.markmask.get(), 12u);

  // Both rewrite options: the later address and the ports of both.
  ASSERT_TRUE(compile(&rule, "rewrite in 6 from any to any dst 10.0.0.5 80 src 2001:db8::1 90"));
  EXPECT_EQ(rule.rewrite.family, IPFW_FAMILY_IPV6);
  // Both ports survive although the first address is overwritten, because the two options append
  // to one range list.
  EXPECT_EQ(rule.rewrite.nranges, 2);
  ASSERT_TRUE(compile(&rule, "rewrite in 6 from any to any dst 2001:db8::1 src 10.0.0.6"));
  // Here the shorter address comes second. It fills the first 4 of the 16 address bytes, and the
  // other 12 must be cleared, or this record would differ from that of its own printed form.
  EXPECT_TRUE(all_zero(rule.rewrite.addr + 4, 12)) << "an IPv4 address leaves no IPv6 bytes behind";
}

// Texts that are no rule, also after the checks, whatever the mode.
TEST(IpfwText, Rejected) {
  // Several numbers are chosen so that cutting them to the field's width would give a
  // harmless-looking value: 65616 is 65536 + 80 and 4294967376 is 2^32 + 80, both port 80 after
  // wrapping, /4294967304 would become /8, and protocol 256 would become 0, which means ip. The
  // range check therefore has to come before the value is narrowed.
  const char *const cases[] = {
      "",
      "permit",
      "permit in ip from any",
      "permit in ip from any to any extra",
      "permit in tcp from any to any",                           // no protocol names
      "permit sideways ip from any to any",
      "permit in ip from 1.2.3.4.5 to any",
      "permit in ip from 10.0.0.1 to 2001:db8::1",               // IPv4 and IPv6 mixed
      "dnat in 6 from 10.0.0.0/8 to any dst 2001:db8::5",        // mixed through the rewrite block
      "pass in ip from any to any keep-state check-state",
      "rewrite in 6 from any to any",                            // rewrites nothing
      "dnat in 6 from any to any 80",                            // no rewrite address
      "snat out 6 from any to any src any 80",
      "nptv6 out ip from 2001:db8:1::/48 to any src 2001:db8:2::/16",
      "nptv6 out ip from 2001:db8:1::/40 to any src 2001:db8:2::/48",
      "nptv6 out ip from 2001:db8:1::/48 to any src 2001:db8:2::/48 80",
      "nptv6 out ip from 10.0.0.0/8 to any src 2001:db8:2::/48",
      "permit in ip from any to any ipoptions 10.0.0.1",
      "permit in ip from ad::1 to any",                          // "ad" is a keyword
      "permit in ip from cd::/16 to any",
      "permit in ip from any to any target 10.0.0.1",            // the target is IPv6 only
      "permit in 1 from any to any icmptypes",
      "permit in 58 from any to any icmp6types redirect",        // an ICMP name, not an ICMPv6 one
      "permit in 1 from any to any icmptypes redirect message",
      "permit in 6 from any to any 80,",
      "permit in 6 from any to any 80-",
      // A reversed port range would match nothing.
      "permit in 6 from any to any 90-80",
      "permit in 6 from any 2000-1000 to any",
      "permit in 6 from any to any 53,90-80",
      "snat out 6 from any to any src 192.0.2.1 1025-1024",
      // An option asked for and refused at once cannot be printed back.
      "pass in 17 from any to any dnsqtype !3 dnsqtype 3",
      "pass in 17 from any to any dnsqtype a dnsqtype !aaaa",
      "pass in 17 from any to any dnsqnames 1 dnsqnames !1",
      "pass in 6 from any to any httphosts !2 httphosts 2",
      "pass in 6 from any to any tlshosts 2 tlshosts !5",
      // Numbers beyond the field that receives them.
      "permit in 256 from any to any",
      "permit in 6 from any to any 65616",
      "permit in 6 from any to any 80-65536",
      "permit in 6 from any to any 4294967376",
      "permit in 6 from 10.0.0.0/4294967304 to any",
      "rewrite in 6 from any to any tcpmss 65536",
      "pass in 17 from any to any dnsqtype 65536",
      "pass in 17 from any to any dnsopcodes 8",
      "pass in ip from any to any keep-state 4294967296",
      // Types that the bitmaps cannot hold: ICMP 32 and above, ICMPv6
      // outside 0-15 and 128-143 (20 would fold onto type 4).
      "permit in 1 from any to any icmptypes 40",
      "permit in 1 from any to any icmptypes 3-40",
      "permit in 58 from any to any icmp6types 20",
      "permit in 58 from any to any icmp6types 0-255",
  };
  for (const char *text : cases) {
    struct ipfw_rulespec rule;
    // The extended mode is the stronger check, since it shows that the text itself is at fault.
    // The restricted mode would refuse many of these rows for their option words alone. What the
    // record holds after a failure is not examined.
    EXPECT_FALSE(compile(&rule, text, 1)) << text;
    EXPECT_FALSE(compile(&rule, text, 0)) << text;
  }
}

// The largest value of each numeric field is taken as it stands; one more
// is refused (Rejected above).
TEST(IpfwText, NumbersAtTheirLimits) {
  struct ipfw_rulespec rule;
  // Protocol 255 together with icmptypes compiles, so the compiler does not tie the type list to
  // protocol 1. Type 31 is the top bit of the map.
  ASSERT_TRUE(compile(&rule, "permit in 255 from any to any 65535 icmptypes 31"));
  EXPECT_EQ(rule.proto, 255);
  EXPECT_EQ(rule.dst.ranges[0].lo.get(), 65535);
  EXPECT_EQ(rule.icmptypes.get(), 0x80000000u);
  ASSERT_TRUE(compile(&rule, "rewrite in 6 from any to any tcpmss 65535"));
  EXPECT_EQ(rule.tcpmss.get(), 65535);
  ASSERT_TRUE(compile(&rule, "pass in 17 from any to any dnsqtype 65535 dnsopcodes 7 dnsqnames 4294967295"));
  EXPECT_EQ(rule.dnsqtype.get(), 65535);
  // The opcodes are an 8-bit map, so opcode 7 is 0x80 and 8 would have no bit.
  EXPECT_EQ(rule.dnsopcodes, 0x80);
  EXPECT_EQ(rule.names.get(), 0xffffffffu);
  ASSERT_TRUE(compile(&rule, "permit in 58 from any to any icmp6types 15,128,143"));
  // Type 15 is bit 15, 128 is bit 16 and 143 is bit 31: 0x8000 + 0x10000 + 0x80000000. These are
  // the edges of the two halves of the map.
  EXPECT_EQ(rule.icmp6types.get(), 0x80018000u);
  ASSERT_TRUE(compile(&rule, "pass in ip from any to any keep-state 0xffffffff/0xffffffff"));
  EXPECT_EQ(rule.mark.get(), 0xffffffffu);
}

TEST(IpfwText, PortRangesFillTheBlock) {
  // Builds 100,200 and so on up to 3200. The values are far apart, so the list has no neighbours
  // that could be taken for one run, and each number needs a range of its own.
  std::string ports;
  for (int i = 1; i <= 32; ++i) {
    if (i > 1)
      ports += ",";
    ports += std::to_string(i * 100);
  }
  struct ipfw_rulespec rule;
  ASSERT_TRUE(compile(&rule, "permit in 6 from any to any " + ports));
  EXPECT_EQ(rule.dst.nranges, 32);
  // Index 31 is the last slot of the block, so a count that is right but a store that stops one
  // short would show here.
  EXPECT_EQ(rule.dst.ranges[31].lo.get(), 3200);
  EXPECT_EQ(format(rule), "permit in 6 from any to any " + ports);
  EXPECT_FALSE(compile(&rule, "permit in 6 from any to any " + ports + ",9999")) << "a 33rd range";
  EXPECT_FALSE(compile(&rule, "rewrite in 6 from any to any dst any " + ports + " src any 1"))
      << "the rewrite options share one block of 32 ranges";
}

// pvn compiles in the restricted mode: permit and deny with packet tests,
// but no option words.
TEST(IpfwText, RestrictedMode) {
  struct restricted_case {
    const char *text;
    // Tells whether the text still compiles when extended is 0. All rows are expected to compile
    // when it is 1.
    bool restricted;
  };
  const restricted_case cases[] = {
      {"permit in ip from any to any", true},
      {"deny out 6 from 10.0.0.0/8 22 to any frag established setup tcpflags syn,!ack", true},
      {"deny in 1 from any to any icmptypes echo request ipoptions rr tcpoptions !ts", true},
      {"pass in ip from any to any", false},
      {"permit in ip from any to any keep-state", false},
      {"permit in 58 from any to any icmp6types 1", false},
      {"permit in 58 from any to any target any", false},
      {"deny in 17 from any to any dnsqtype a", false},
      {"deny in 6 from any to any httphosts 1", false},
      {"dnat in 6 from any to any dst 10.0.0.5 8080", false},
  };
  for (const auto &c : cases) {
    struct ipfw_rulespec rule;
    // Checked first so that a refusal in the next line can be put down to the mode and not to a
    // mistake in the text.
    EXPECT_TRUE(compile(&rule, c.text, 1)) << c.text;
    EXPECT_EQ(compile(&rule, c.text, 0), c.restricted) << c.text;
  }
  struct ipfw_rulespec untouched;
  // A filler other than zero is needed, because a compiler that cleared the record before looking
  // at the text would otherwise go unnoticed. Byte 100 is sampled for the whole record.
  memset(&untouched, 0x5a, sizeof untouched);
  EXPECT_EQ(ipfw_rule_compile(&untouched, nullptr, 0), -1);
  EXPECT_EQ(reinterpret_cast<u8 *>(&untouched)[100], 0x5a) << "a null text leaves the record alone";
}

// Every type number that has a name prints its name, and the name reads
// back as the same type: the two name tables agree.
TEST(IpfwText, TypeNamesReadBack) {
  // Covers all 32 bits of the ICMP map. Types without a name, such as 31, print as numbers and
  // have to read back just the same.
  for (u32 type = 0; type < 32; ++type) {
    SCOPED_TRACE(type);
    struct ipfw_rulespec rule, again;
    ASSERT_TRUE(compile(&rule, "permit in 1 from any to any icmptypes " + std::to_string(type)));
    EXPECT_EQ(rule.icmptypes.get(), 1u << type);
    ASSERT_TRUE(compile(&again, format(rule))) << format(rule);
    EXPECT_EQ(again.icmptypes.get(), 1u << type) << format(rule);
  }
  // Takes types from both halves of the ICMPv6 map. Type 139 is one that prints as its number.
  for (u32 type : {0u, 1u, 2u, 3u, 4u, 15u, 128u, 129u, 130u, 131u, 132u, 133u, 134u, 135u, 136u, 137u,
                   138u, 139u, 142u, 143u}) {
    SCOPED_TRACE(type);
    struct ipfw_rulespec rule, again;
    ASSERT_TRUE(compile(&rule, "permit in 58 from any to any icmp6types " + std::to_string(type)));
    ASSERT_TRUE(compile(&again, format(rule))) << format(rule);
    // Compared with the first record instead of 1u << type, because types from 128 up are stored
    // at bit type - 112, and shifting a 32-bit value by 128 would be undefined.
    EXPECT_EQ(again.icmp6types.get(), rule.icmp6types.get()) << format(rule);
  }
}

TEST(IpfwText, KeywordsAndTokens) {
  EXPECT_EQ(ipfw_keyword_lookup("permit", 6), IPFW_KW_PERMIT);
  EXPECT_EQ(ipfw_keyword_lookup("srv", 3), IPFW_KW_SRV);
  EXPECT_EQ(ipfw_keyword_lookup("time-to-live", 12), IPFW_KW_TIME_TO_LIVE);
  EXPECT_EQ(ipfw_keyword_lookup("IP", 2), IPFW_KW_IP_UPPER);
  // The lookup must not depend on a terminating NUL, since the lexer passes it words from the
  // middle of a rule. Here 6 cuts permitted down to permit.
  EXPECT_EQ(ipfw_keyword_lookup("permitted", 6), IPFW_KW_PERMIT) << "the length decides";
  // None of these is a keyword: the lookup respects case, wants the whole word and accepts no
  // longer one. IPFW_TOK_END doubles as the answer for not found. The query type a is absent too,
  // although dnsqtype a compiles, since the lexer delivers that letter as a plain character.
  for (const char *other : {"Permit", "permi", "tcp", "a", "v3", "advertisementx"})
    EXPECT_EQ(ipfw_keyword_lookup(other, strlen(other)), IPFW_TOK_END) << other;

  struct lex_case {
    const char *text;
    // Six slots fit the longest row, five tokens and the end mark. Each row must contain
    // IPFW_TOK_END, because the loop below stops there and ignores the remaining slots.
    int tokens[6];
  };
  // A hyphen belongs to the word in check-state but separates two words in unreachable-redirect,
  // so the lexer cannot simply split at hyphens. The last row shows that a number beyond 32 bits
  // is consumed as one invalid token and reading goes on after it.
  const lex_case cases[] = {
      {"unreachable-redirect", {IPFW_KW_UNREACHABLE, '-', IPFW_KW_REDIRECT, IPFW_TOK_END}},
      {"!check-state", {'!', IPFW_KW_CHECK_STATE, IPFW_TOK_END}},
      {"10.0.0.0/8", {IPFW_TOK_IPV4, '/', IPFW_TOK_NUMBER, IPFW_TOK_END}},
      {"80-90,0x1bb", {IPFW_TOK_NUMBER, '-', IPFW_TOK_NUMBER, ',', IPFW_TOK_NUMBER, IPFW_TOK_END}},
      {"  fe80::1 *", {IPFW_TOK_IPV6, '*', IPFW_TOK_END}},
      {"ad::1", {IPFW_KW_AD, IPFW_TOK_IPV6, IPFW_TOK_END}},  // "::1" alone is an address
      {"99999999999 a", {IPFW_TOK_INVALID, 'a', IPFW_TOK_END}},
  };
  for (const auto &c : cases) {
    // The lexer moves this pointer past each token, so it carries the position from one call to
    // the next and must be reset for each text.
    const char *cursor = c.text;
    for (int expected : c.tokens) {
      union ipfw_token_value value;
      EXPECT_EQ(ipfw_rule_lex(&cursor, &value), expected) << c.text;
      if (expected == IPFW_TOK_END)
        break;
    }
  }
  const char *cursor = "0x1bb";
  union ipfw_token_value value;
  ASSERT_EQ(ipfw_rule_lex(&cursor, &value), IPFW_TOK_NUMBER);
  // The token kind is the same for decimal and hexadecimal, so the value is checked apart: 0x1bb
  // is 256 + 176 + 11.
  EXPECT_EQ(value.number, 443u);
}

// Records that other clients may install: fields the compiler never writes
// and counts beyond the record print without reading past it.
TEST(IpfwPrint, RecordsFromOtherClients) {
  // Starts from the all-zero record, which already prints as permit in ip from any to any, so each
  // change below shows up alone.
  struct ipfw_rulespec rule = {};
  rule.head = 7 << IPFW_HEAD_ACTION_SHIFT;
  EXPECT_EQ(format(rule), "[dnat-rev] in ip from any to any");
  rule.head = 8 << IPFW_HEAD_ACTION_SHIFT;
  EXPECT_EQ(format(rule), "[snat-rev] in ip from any to any");
  // An action code without a name falls back to its number. The brackets keep such actions apart
  // from the words of the rule language.
  rule.head = 9 << IPFW_HEAD_ACTION_SHIFT;
  EXPECT_EQ(format(rule), "[action-9] in ip from any to any");

  rule = {};
  rule.dst.family = IPFW_FAMILY_IPV4;
  memcpy(rule.dst.addr, "\xc0\x00\x02\x01", 4);
  // The printer shows the stored prefix as it is. Lowering 40 to 32 is the compiler's work, and
  // this record never went through it.
  rule.dst.prefix = 40;
  rule.dst.nranges = 200;  // beyond the 32 ranges of the record
  // Fills all 32 slots so that the expected text has exactly 32 sevens. Fewer would mean ranges
  // were skipped, more would mean the count of 200 was followed into the bytes behind the block.
  for (auto &range : rule.dst.ranges) {
    range.lo.set(7);
    range.hi.set(7);
  }
  std::string expected = "permit in ip from any to 192.0.2.1/40 7";
  for (int i = 1; i < 32; ++i)
    expected += ",7";
  char line[512];
  EXPECT_EQ(std::string(ipfw_rule_format(&rule, line, sizeof line)), expected);

  rule = {};
  rule.options.set(IPFW_OPT_HTTPHOSTS | IPFW_OPT_TLSHOSTS);  // neither polarity set: nothing to print
  rule.match = IPFW_MATCH_ICMPTYPES;
  // Bits 0 and 31: the first has a name and the second has none, so one list mixes a name and a
  // number.
  rule.icmptypes.set(0x80000001u);
  EXPECT_EQ(format(rule), "permit in ip from any to any icmptypes echo reply,31");
}

// IPv6 addresses whose first group, as the standard text form writes it,
// is a keyword: the printed rule compiles back to the same record, in
// every place an address is printed.
TEST(IpfwPrint, AddressesWhoseFirstGroupIsAKeywordReadBack) {
  // The leading zero or the capitals keep the first group from being read as a keyword on input.
  // The usual short form of 0ad::864 is ad::864, which the lexer would split into the keyword ad
  // and the address ::864, so the printer has to choose another spelling.
  const char *const rules[] = {
      "pass in 5 from any to any target 0ad::864",
      "permit in ip from 0ad::1 to any",
      "permit in ip from any to 0cd::/16",
      "deny out 6 from !AAAA:: 80 to any",
      "dnat in 6 from any to any 80 dst 0aa:1::1 8080",
      "permit in ip from 0a:: to fe80::1",
  };
  for (const char *text : rules) {
    SCOPED_TRACE(text);
    struct ipfw_rulespec rule, again;
    ASSERT_TRUE(compile(&rule, text));
    const std::string printed = format(rule);
    ASSERT_TRUE(compile(&again, printed)) << printed;
    // Compares records and not texts, which leaves the printer free in how it writes such an
    // address as long as it reads back.
    EXPECT_EQ(memcmp(&rule, &again, sizeof rule), 0) << printed;
  }
  struct ipfw_rulespec rule;
  ASSERT_TRUE(compile(&rule, "permit in ip from any to fe80::1"));
  EXPECT_EQ(format(rule), "permit in ip from any to fe80::1") << "other addresses as before";
}

TEST(IpfwPrint, CutLikeSnprintf) {
  struct ipfw_rulespec rule;
  ASSERT_TRUE(compile(&rule, "deny out 17 from !10.1.0.0/16 1000-2000,53 to 192.0.2.1 53"));
  const std::string whole = "deny out 17 from !10.1.0.0/16 1000-2000,53 to 192.0.2.1 53";
  // The whole text has 58 characters, so the sizes are 60 with a byte to spare, 59 as the exact
  // fit with the NUL, 58 that loses the last digit, 16 that cuts in the middle, and 1 that leaves
  // room for the NUL alone.
  for (size_t size : {whole.size() + 2, whole.size() + 1, whole.size(), size_t{16}, size_t{1}}) {
    char line[128];
    memset(line, '#', sizeof line);
    EXPECT_EQ(ipfw_rule_format(&rule, line, size), line);
    // A buffer of size bytes holds size - 1 characters. For the two larger sizes substr stops at
    // the end of the text, so the same expression covers them as well.
    const std::string kept = whole.substr(0, size - 1);
    EXPECT_EQ(std::string(line), kept) << size;
    // The filler from memset must still stand right behind the permitted size. The array is larger
    // than the biggest size tried, so this index stays inside it.
    EXPECT_EQ(line[size], '#') << "wrote past the buffer";
  }
  // The piece cut by a short buffer keeps its trailing space as written.
  char line[10];
  ipfw_rule_format(&rule, line, sizeof line);
  EXPECT_STREQ(line, "deny out ");
  char untouched = '#';
  // With size 0 not even the terminating NUL may be written, as there is no byte to hold it.
  ipfw_rule_format(&rule, &untouched, 0);
  EXPECT_EQ(untouched, '#');
}

}  // namespace

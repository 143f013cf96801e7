// The IP firewall rule printer. The line is built from pieces that each end
// in a space, written as by snprintf: every piece gets the room that is
// left and the length adds up as if nothing was cut.
#include "utility/ipfw_print.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "basetypes.h"
#include "utility/ipfw_text.h"

namespace {

// Output cursor handed to the helpers below. length can grow past size once the text no longer
// fits, so buffer + length may be used just after a check against size, as put and the end of
// ipfw_rule_format do.
struct line {
  char *buffer;
  size_t size;
  size_t length;  // as if nothing was cut
};

__attribute__((format(printf, 2, 3))) void put(line &out, const char *format, ...) {
  // The comparison comes first because the subtraction is unsigned: with size 10 and length 12 it
  // would wrap to a huge room and vsnprintf would write past the buffer.
  const size_t room = out.length < out.size ? out.size - out.length : 0;
  va_list args;
  va_start(args, format);
  // With no room left vsnprintf gets a null pointer and size 0, writes nothing and still returns
  // the length the piece needs, which keeps the total counting.
  const int n = vsnprintf(room ? out.buffer + out.length : nullptr, room, format, args);
  va_end(args);
  if (n > 0)
    out.length += static_cast<size_t>(n);
}

// Indexed by action number. The first seven follow the order of the action keywords, since the
// parser derives the number from the keyword's position. The two bracketed names are no keywords,
// so a line with them does not read back as a rule.
constexpr const char *action_names[] = {"permit", "deny",  "pass",         "rewrite",     "dnat",
                                        "snat",   "nptv6", "[dnat-rev]",   "[snat-rev]"};

void put_address(line &out, u8 family, const u8 *addr, u32 prefix, bool negated) {
  if (negated)
    put(out, "!");
  if (family == IPFW_FAMILY_ASSIGNED) {
    put(out, "assigned ");
    return;
  }
  if (family == IPFW_FAMILY_ANY) {
    put(out, "any ");
    return;
  }
  // Any family other than IPv4 is shown as IPv6, the wider of the two.
  const bool v4 = family == IPFW_FAMILY_IPV4;
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(v4 ? AF_INET : AF_INET6, addr, text, sizeof text) == nullptr)
    text[0] = '\0';
  // A first group that is a keyword ("ad::1", "aaaa::") would be read back
  // as that keyword; in capitals it is read as the same address.
  const size_t group = strcspn(text, ":");
  // The lexer tries keywords before addresses and cuts the word at ':', so it would see "ad" in
  // "ad::1". The lookup compares case, so "AD::1" falls through to the address test. An IPv4 text
  // has no ':' and needs none of this.
  if (!v4 && text[group] == ':' && ipfw_keyword_lookup(text, group) != IPFW_TOK_END)
    for (size_t i = 0; i < group; ++i)
      text[i] = static_cast<char>(text[i] >= 'a' && text[i] <= 'f' ? text[i] - 'a' + 'A' : text[i]);
  // The parser assumes the full width when no "/" follows an address, so a /32 for IPv4 or a /128
  // for IPv6 is left out and shorter prefixes are spelled out.
  if (prefix == (v4 ? 32u : 128u))
    put(out, "%s ", text);
  else
    put(out, "%s/%d ", text, static_cast<int>(prefix));
}

void put_block(line &out, const struct ipfw_addrspec &block, bool negated) {
  put_address(out, block.family, block.addr, block.prefix, negated);
}

void put_ports(line &out, const struct ipfw_addrspec &block) {
  // A count beyond the record's 32 ranges is not read past the record.
  const u32 count = block.nranges < IPFW_MAX_RANGES ? block.nranges : IPFW_MAX_RANGES;
  if (count == 0)
    return;
  for (u32 i = 0; i < count; ++i) {
    const int lo = block.ranges[i].lo.get(), hi = block.ranges[i].hi.get();
    const char *comma = i ? "," : "";
    if (lo == hi)
      put(out, "%s%d", comma, lo);
    else
      put(out, "%s%d-%d", comma, lo, hi);
  }
  put(out, " ");
}

// "name" for each bit of set, "!name" for each bit of clear, in bit order;
// names[i] is the name of bit i (null: no name).
template <size_t N>
void put_flags(line &out, const char *const (&names)[N], u32 set, u32 clear) {
  // first is shared by plain and negated names, so the two kinds mix in one list. With the TCP
  // flag names, set 0x02 and clear 0x10 print "syn,!ack ".
  bool first = true;
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == nullptr)
      continue;
    if (set & (1u << i)) {
      put(out, "%s%s", first ? "" : ",", names[i]);
      first = false;
    }
    if (clear & (1u << i)) {
      put(out, "%s!%s", first ? "" : ",", names[i]);
      first = false;
    }
  }
  put(out, " ");
}

constexpr const char *ipopt_names[] = {"ssrr", "lsrr", "rr", "ts"};
constexpr const char *tcpopt_names[] = {"mss", "window", "sack", "ts", "cc"};
constexpr const char *tcpflag_names[] = {"fin", "syn", "rst", "psh", "ack", "urg"};
// The position is the bit number and must agree with the parser's dns_flags: "aa" at index 5 is
// 0x0020 there. The null entries keep later names on their bits.
constexpr const char *dnsflag_names[] = {"qr",    nullptr, nullptr, nullptr, nullptr, "aa",
                                         "tc",    "rd",    nullptr, "ra",    "ad",    "cd"};

constexpr const char *icmp_names[] = {
    "echo reply",          nullptr,
    nullptr,               "destination unreachable",
    "source quench",       "redirect",
    nullptr,               nullptr,
    "echo request",        "router advertisement",
    "router solicitation", "time-to-live exceeded",
    "IP header bad",       "timestamp request",
    "timestamp reply",     "information request",
    "information reply",   "address mask request",
    "address mask reply",
};
static_assert(ARRAY_SIZE(icmp_names) == 19);

// Indexed by bit of the folded ICMPv6 bitmap, not by type: indexes 0-15 are types 0-15 and 16-31
// are types 128-143, so "echo request" at 16 is type 128.
constexpr const char *icmp6_names[32] = {
    nullptr,
    "destination unreachable",
    "packet too big",
    "time exceeded",
    "parameter problem",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,
    "echo request",
    "echo reply",
    "multicast listener query",
    "multicast listener report",
    "multicast listener done",
    "router solicitation",
    "router advertisement",
    "neighbor solicitation",
    "neighbor advertisement",
    "redirect message",
    "router renumbering",
    nullptr, nullptr, nullptr, nullptr,
    "multicast listener report v2",
};

constexpr const char *opcode_names[] = {"query", "iquery", "status", nullptr, "notify", "update"};

enum type_list_kind { LIST_ICMP, LIST_ICMP6, LIST_OPCODE };

void put_type(line &out, type_list_kind kind, u32 bit) {
  const char *name = nullptr;
  switch (kind) {
    case LIST_ICMP:
      name = bit < ARRAY_SIZE(icmp_names) ? icmp_names[bit] : nullptr;
      break;
    case LIST_ICMP6:
      name = icmp6_names[bit];
      break;
    case LIST_OPCODE:
      name = bit < ARRAY_SIZE(opcode_names) ? opcode_names[bit] : nullptr;
      break;
  }
  // A bit without a name is written as its type number. For ICMPv6 the upper half is unfolded
  // first: bit 28 becomes 112 + 28 = 140.
  if (name != nullptr)
    put(out, "%s", name);
  else
    put(out, "%u", kind == LIST_ICMP6 && bit >= 16 ? 112 + bit : bit);
}

// The set bits as runs: "first-last" for a run of two or more.
void put_types(line &out, type_list_kind kind, u32 bitmap) {
  bool first = true;
  for (u32 i = 0; i < 32; ++i) {
    if (!(bitmap & (1u << i)))
      continue;
    // last stops at 31 because a shift by 32 is undefined. For ICMP, bitmap 0x0b has bits 0, 1 and
    // 3 and prints "echo reply-1,destination unreachable ".
    u32 last = i;
    while (last < 31 && (bitmap & (1u << (last + 1))))
      ++last;
    if (!first)
      put(out, ",");
    put_type(out, kind, i);
    if (last > i) {
      put(out, "-");
      put_type(out, kind, last);
    }
    first = false;
    i = last;
  }
  if (!first)
    put(out, " ");
}

// Returns either a string literal or number, which the caller owns and must keep alive while it
// uses the result. 255 prints as "*", one of the two spellings the parser takes for it.
const char *qtype_name(u32 type, char *number, size_t size) {
  switch (type) {
    case 1: return "a";
    case 2: return "ns";
    case 5: return "cname";
    case 6: return "soa";
    case 12: return "ptr";
    case 15: return "mx";
    case 16: return "txt";
    case 24: return "sig";
    case 28: return "aaaa";
    case 33: return "srv";
    case 255: return "*";
    default:
      snprintf(number, size, "%u", type);
      return number;
  }
}

}  // namespace

// Keeps the order the parser demands: action, direction, protocol, from, to. The options after
// that may be read back in any sequence.
char *ipfw_rule_format(const struct ipfw_rulespec *rule, char *buffer, size_t size) {
  line out{buffer, size, 0};
  if (size)
    buffer[0] = '\0';

  const u32 action = ipfw_rule_action(rule);
  if (action < ARRAY_SIZE(action_names))
    put(out, "%s ", action_names[action]);
  else
    put(out, "[action-%u] ", action);
  put(out, "%s ", rule->head & IPFW_HEAD_OUT ? "out" : "in");
  if (rule->proto == 0)
    put(out, "ip ");
  else
    put(out, "%u ", rule->proto);

  put(out, "from ");
  put_block(out, rule->src, rule->head & IPFW_HEAD_NOT_SRC);
  put_ports(out, rule->src);
  put(out, "to ");
  put_block(out, rule->dst, rule->head & IPFW_HEAD_NOT_DST);
  put_ports(out, rule->dst);

  const u8 match = rule->match;
  if (match & IPFW_MATCH_FRAG)
    put(out, "frag ");
  if (match & IPFW_MATCH_ESTABLISHED)
    put(out, "established ");
  if (match & IPFW_MATCH_SETUP)
    put(out, "setup ");
  if (match & IPFW_MATCH_IPOPTIONS) {
    put(out, "ipoptions ");
    put_flags(out, ipopt_names, rule->ipopts[0], rule->ipopts[1]);
  }
  if (match & IPFW_MATCH_TCPOPTIONS) {
    put(out, "tcpoptions ");
    put_flags(out, tcpopt_names, rule->tcpopts[0], rule->tcpopts[1]);
  }
  if (match & IPFW_MATCH_TCPFLAGS) {
    put(out, "tcpflags ");
    put_flags(out, tcpflag_names, rule->tcpflags[0], rule->tcpflags[1]);
  }
  if (match & IPFW_MATCH_ICMPTYPES) {
    put(out, "icmptypes ");
    put_types(out, LIST_ICMP, rule->icmptypes.get());
  }

  const u16 options = rule->options.get();
  if (options & IPFW_OPT_ICMP6TYPES) {
    put(out, "icmp6types ");
    put_types(out, LIST_ICMP6, rule->icmp6types.get());
  }
  if (options & IPFW_OPT_TARGET) {
    put(out, "target ");
    put_address(out, rule->target.family, rule->target.addr, rule->target.prefix,
                rule->head & IPFW_HEAD_NOT_TARGET);
  }
  if (options & IPFW_OPT_DNSOPCODES) {
    put(out, "dnsopcodes ");
    put_types(out, LIST_OPCODE, rule->dnsopcodes);
  }
  if (options & IPFW_OPT_DNS) {
    const u16 required = rule->dnsflags[0].get(), forbidden = rule->dnsflags[1].get();
    const u16 words = required | forbidden;
    if (words & IPFW_DNS_HEADER_MASK) {
      put(out, "dnsflags ");
      put_flags(out, dnsflag_names, required & IPFW_DNS_HEADER_MASK, forbidden & IPFW_DNS_HEADER_MASK);
    }
    if (words & IPFW_DNS_QTYPE) {
      char number[12];
      put(out, "dnsqtype %s%s ", required & IPFW_DNS_QTYPE ? "" : "!",
          qtype_name(rule->dnsqtype.get(), number, sizeof number));
    }
    if (words & IPFW_DNS_QNAME)
      put(out, "dnsqnames %s%u ", required & IPFW_DNS_QNAME ? "" : "!", rule->names.get());
  }
  if ((options & IPFW_OPT_HTTPHOSTS) && ((rule->httphosts[0] | rule->httphosts[1]) & 0x01))
    put(out, "httphosts %s%u ", rule->httphosts[0] & 0x01 ? "" : "!", rule->names.get());
  if ((options & IPFW_OPT_TLSHOSTS) && ((rule->tlshosts[0] | rule->tlshosts[1]) & 0x01))
    put(out, "tlshosts %s%u ", rule->tlshosts[0] & 0x01 ? "" : "!", rule->names.get());

  // No space follows, so the "!" stands directly before "check-state". ipfw_rule_check refuses a
  // rule with both state options, so in a checked rule "keep-state" cannot come between them.
  if (options & IPFW_OPT_NOT_CHECK_STATE)
    put(out, "!");
  if (options & IPFW_OPT_KEEP_STATE)
    put(out, "keep-state ");
  if (options & IPFW_OPT_CHECK_STATE)
    put(out, "check-state ");
  // A missing mask reads back as all ones, so that value is left out. An option given without a
  // mark was stored as 0 with mask 0 and prints as "0x0/0x0", which parses to the same pair.
  if (options & (IPFW_OPT_KEEP_STATE | IPFW_OPT_CHECK_STATE)) {
    const u32 mask = rule->markmask.get();
    if (mask == UINT32_MAX)
      put(out, "0x%x ", rule->mark.get());
    else
      put(out, "0x%x/0x%x ", rule->mark.get(), mask);
  }
  if (options & IPFW_OPT_TCPMSS)
    put(out, "tcpmss %d ", rule->tcpmss.get());

  // The rewrite block holds one address and the ports of both options; with
  // both options the address is written after each keyword, so that the
  // line reads back as the same rule.
  const bool rewrite_dst = options & IPFW_OPT_REWRITE_DST, rewrite_src = options & IPFW_OPT_REWRITE_SRC;
  // With both options the ports appear once, after the last address, because the parser appends
  // the ports of both to one list and a second copy would double them.
  if (rewrite_dst) {
    put(out, "dst ");
    if (rewrite_src)
      put_block(out, rule->rewrite, false);
  }
  if (rewrite_src)
    put(out, "src ");
  if (rewrite_dst || rewrite_src) {
    put_block(out, rule->rewrite, false);
    put_ports(out, rule->rewrite);
  }

  // Drops the trailing space of the last piece. The length test skips a cut line, whose length no
  // longer indexes the buffer.
  if (out.length < size && out.length > 0 && buffer[out.length - 1] == ' ')
    buffer[out.length - 1] = '\0';
  return buffer;
}

// The IP firewall rule language: lexer, parser and the checks after the
// parse. Every number is checked against the field that receives it: a value
// that the record cannot hold fails the rule instead of being cut.
#include "utility/ipfw_text.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// ---- Keywords ----

constexpr const char *keyword_names[IPFW_KEYWORDS] = {
    "permit", "deny", "pass", "rewrite", "dnat", "snat", "nptv6", "in", "out", "from", "to",
    "src", "dst", "ip", "any", "assigned", "check-state", "keep-state", "frag", "ipoptions",
    "ssrr", "lsrr", "rr", "ts", "tcpoptions", "mss", "window", "sack", "cc", "established",
    "setup", "tcpflags", "fin", "syn", "rst", "psh", "ack", "urg", "icmptypes", "echo",
    "reply", "destination", "unreachable", "source", "quench", "redirect", "request",
    "router", "advertisement", "solicitation", "time-to-live", "exceeded", "IP", "header",
    "bad", "timestamp", "information", "address", "mask", "tcpmss", "icmp6types", "packet",
    "too", "big", "time", "parameter", "problem", "multicast", "listener", "report", "done",
    "v2", "neighbor", "message", "renumbering", "target", "dnsopcodes", "dnsflags",
    "dnsqtype", "dnsqnames", "httphosts", "tlshosts", "query", "iquery", "status", "notify",
    "update", "qr", "aa", "tc", "rd", "ra", "ad", "cd", "ns", "cname", "soa", "ptr", "mx",
    "txt", "sig", "aaaa", "srv",
};

constexpr size_t const_strlen(const char *s) {
  size_t n = 0;
  while (s[n] != '\0')
    ++n;
  return n;
}

// ipfw_keyword_lookup refuses words outside these bounds before it hashes them, so a keyword of
// another length could never be found; the check stops the build instead.
constexpr bool keyword_lengths_valid() {
  for (const char *name : keyword_names) {
    const size_t n = const_strlen(name);
    if (n < IPFW_KEYWORD_MIN || n > IPFW_KEYWORD_MAX)
      return false;
  }
  return true;
}
static_assert(keyword_lengths_valid());

// Must stay a power of two, because keyword_hash masks with KEYWORD_SLOTS - 1. The empty mark
// takes 0xff from the u8 slots, which leaves 0 to 254 as keyword numbers.
constexpr u32 KEYWORD_SLOTS = 1024;
constexpr u8 KEYWORD_EMPTY = 0xff;

// Used both while building the table and at run time, so the slots stay valid as long as both use
// this one function. The last shifts fold high bits into the low ten that the mask keeps.
constexpr u32 keyword_hash(const char *word, size_t length, u32 seed) {
  u32 h = seed ^ static_cast<u32>(length) * 0x9e3779b9u;
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<u8>(word[i]);
    h *= 0x01000193u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h & (KEYWORD_SLOTS - 1);
}

// A seed under which every keyword has a slot of its own, found while
// compiling, and the slots holding the keyword numbers.
struct keyword_table {
  u32 seed;
  u8 slots[KEYWORD_SLOTS];
};

// Tries seeds 1 to 4095 and gives up a seed at its first clash. Seed 0 is outside that range and
// marks failure, which the static_assert below turns into a build error; a longer keyword list may
// need more seeds or slots.
consteval keyword_table keyword_table_build() {
  for (u32 seed = 1; seed < 4096; ++seed) {
    keyword_table table{seed, {}};
    for (u8 &slot : table.slots)
      slot = KEYWORD_EMPTY;
    bool perfect = true;
    for (u32 k = 0; k < IPFW_KEYWORDS && perfect; ++k) {
      const u32 slot = keyword_hash(keyword_names[k], const_strlen(keyword_names[k]), seed);
      if (table.slots[slot] != KEYWORD_EMPTY)
        perfect = false;
      else
        table.slots[slot] = static_cast<u8>(k);
    }
    if (perfect)
      return table;
  }
  return keyword_table{0, {}};
}

constexpr keyword_table keywords = keyword_table_build();
static_assert(keywords.seed != 0, "no perfect hash seed for the keyword list");

// ---- Parser ----

struct parser {
  const char *cursor;
  int token;                     // lookahead
  union ipfw_token_value value;  // of the lookahead
  struct ipfw_rulespec *rule;
};

void advance(parser &p) {
  p.token = ipfw_rule_lex(&p.cursor, &p.value);
}

bool accept(parser &p, int token) {
  if (p.token != token)
    return false;
  advance(p);
  return true;
}

// A NUMBER no larger than max.
bool number(parser &p, u32 max, u32 *out) {
  // A number too large for 32 bits arrives as IPFW_TOK_INVALID and fails here as well. On failure
  // neither the token nor out is touched.
  if (p.token != IPFW_TOK_NUMBER || p.value.number > max)
    return false;
  *out = p.value.number;
  advance(p);
  return true;
}

// not: an optional "!".
bool negation(parser &p) {
  return accept(p, '!');
}

// IPV4 ["/" NUMBER] | IPV6 ["/" NUMBER] | "any" | "assigned" into the work
// block. Prefixes beyond the family's width mean the full width.
bool address(parser &p, struct ipfw_addrspec *block) {
  // The block may hold an earlier address: "dst" and "src" write the same one, and an IPv4 address
  // fills just 4 of the 16 bytes.
  memset(block->addr, 0, sizeof block->addr);
  if (p.token == IPFW_KW_ANY || p.token == IPFW_KW_ASSIGNED) {
    block->family = p.token == IPFW_KW_ANY ? IPFW_FAMILY_ANY : IPFW_FAMILY_ASSIGNED;
    block->prefix = 0;
    advance(p);
    return true;
  }
  if (p.token != IPFW_TOK_IPV4 && p.token != IPFW_TOK_IPV6)
    return false;
  const bool v4 = p.token == IPFW_TOK_IPV4;
  const u32 width = v4 ? 32 : 128;
  block->family = v4 ? IPFW_FAMILY_IPV4 : IPFW_FAMILY_IPV6;
  memcpy(block->addr, p.value.addr, v4 ? 4 : 16);
  block->prefix = static_cast<u8>(width);
  advance(p);
  if (accept(p, '/')) {
    u32 prefix;
    if (!number(p, UINT32_MAX, &prefix))
      return false;
    // The clamp comes before the narrowing: 300 cast to u8 would be 44, whereas here it becomes 32
    // or 128.
    block->prefix = static_cast<u8>(prefix < width ? prefix : width);
  }
  return true;
}

// ports: an optional list of NUMBER or NUMBER "-" NUMBER, appended to the
// block's ranges; a 33rd range fails the rule.
bool ports(parser &p, struct ipfw_addrspec *block) {
  if (p.token != IPFW_TOK_NUMBER)
    return true;
  for (;;) {
    u32 lo, hi;
    if (!number(p, 65535, &lo))
      return false;
    hi = lo;
    if (accept(p, '-') && !number(p, 65535, &hi))
      return false;
    // A reversed range would match no port at all.
    if (hi < lo || block->nranges >= IPFW_MAX_RANGES)
      return false;
    // nranges is below IPFW_MAX_RANGES here, so the index stays inside the array. Ranges are
    // appended to what the block already holds; the "src" and "dst" options add to one list this
    // way.
    block->ranges[block->nranges].lo.set(static_cast<u16>(lo));
    block->ranges[block->nranges].hi.set(static_cast<u16>(hi));
    ++block->nranges;
    if (!accept(p, ','))
      return true;
  }
}

// "from" or "to": not address ports, moved out of the work block.
bool endpoint(parser &p, struct ipfw_addrspec *out, u8 negate_bit) {
  struct ipfw_rulespec *rule = p.rule;
  if (negation(p))
    rule->head |= negate_bit;
  if (!address(p, &rule->rewrite) || !ports(p, &rule->rewrite))
    return false;
  *out = rule->rewrite;
  // The rewrite block served as scratch space. Left filled, it would make the next endpoint's
  // ports continue this list and would look like a rewrite address to ipfw_rule_check.
  memset(&rule->rewrite, 0, sizeof rule->rewrite);
  return true;
}

// A comma-separated list of keywords, each optionally negated, ORed into
// masks[0] (plain) or masks[1] (negated). names gives each keyword's bit.
struct flag_name {
  int token;
  u16 bit;
};

template <typename T, size_t N>
bool flag_list(parser &p, const flag_name (&names)[N], T *masks) {
  do {
    // The "!" belongs to one keyword, not to the list: "syn,!ack" gives masks[0] = 0x02 and
    // masks[1] = 0x10.
    const int negated = negation(p) ? 1 : 0;
    const flag_name *found = nullptr;
    for (const flag_name &name : names)
      if (name.token == p.token)
        found = &name;
    if (found == nullptr)
      return false;
    advance(p);
    masks[negated] = static_cast<T>(masks[negated] | found->bit);
  } while (accept(p, ','));
  return true;
}

constexpr flag_name ip_options[] = {
    {IPFW_KW_SSRR, IPFW_IPOPT_SSRR}, {IPFW_KW_LSRR, IPFW_IPOPT_LSRR},
    {IPFW_KW_RR, IPFW_IPOPT_RR}, {IPFW_KW_TS, IPFW_IPOPT_TS}};
constexpr flag_name tcp_options[] = {
    {IPFW_KW_MSS, IPFW_TCPOPT_MSS}, {IPFW_KW_WINDOW, IPFW_TCPOPT_WINDOW},
    {IPFW_KW_SACK, IPFW_TCPOPT_SACK}, {IPFW_KW_TS, IPFW_TCPOPT_TS}, {IPFW_KW_CC, IPFW_TCPOPT_CC}};
constexpr flag_name tcp_flags[] = {{IPFW_KW_FIN, 0x01}, {IPFW_KW_SYN, 0x02}, {IPFW_KW_RST, 0x04},
                                   {IPFW_KW_PSH, 0x08}, {IPFW_KW_ACK, 0x10}, {IPFW_KW_URG, 0x20}};
constexpr flag_name dns_flags[] = {{IPFW_KW_QR, 0x0001}, {IPFW_KW_AA, 0x0020}, {IPFW_KW_TC, 0x0040},
                                   {IPFW_KW_RD, 0x0080}, {IPFW_KW_RA, 0x0200}, {IPFW_KW_AD, 0x0400},
                                   {IPFW_KW_CD, 0x0800}};

// ICMP and ICMPv6 type names of two to four keywords, with the type each
// stands for (-1: not a name of that protocol).
struct icmp_name {
  int tokens[4];
  // Number of entries of tokens in use; the rest are zero and must not be compared.
  u8 length;
  s16 icmp;
  s16 icmp6;
};

// One name can have a number in each protocol, as "router solicitation" has with 10 and 133. The
// names must match those of the printer's tables, or a printed rule could not be read back.
constexpr icmp_name icmp_names[] = {
    {{IPFW_KW_ECHO, IPFW_KW_REPLY}, 2, 0, 129},
    {{IPFW_KW_ECHO, IPFW_KW_REQUEST}, 2, 8, 128},
    {{IPFW_KW_DESTINATION, IPFW_KW_UNREACHABLE}, 2, 3, 1},
    {{IPFW_KW_SOURCE, IPFW_KW_QUENCH}, 2, 4, -1},
    {{IPFW_KW_REDIRECT}, 1, 5, -1},
    {{IPFW_KW_REDIRECT, IPFW_KW_MESSAGE}, 2, -1, 137},
    {{IPFW_KW_ROUTER, IPFW_KW_ADVERTISEMENT}, 2, 9, 134},
    {{IPFW_KW_ROUTER, IPFW_KW_SOLICITATION}, 2, 10, 133},
    {{IPFW_KW_ROUTER, IPFW_KW_RENUMBERING}, 2, -1, 138},
    {{IPFW_KW_TIME_TO_LIVE, IPFW_KW_EXCEEDED}, 2, 11, -1},
    {{IPFW_KW_TIME, IPFW_KW_EXCEEDED}, 2, -1, 3},
    {{IPFW_KW_IP_UPPER, IPFW_KW_HEADER, IPFW_KW_BAD}, 3, 12, -1},
    {{IPFW_KW_TIMESTAMP, IPFW_KW_REQUEST}, 2, 13, -1},
    {{IPFW_KW_TIMESTAMP, IPFW_KW_REPLY}, 2, 14, -1},
    {{IPFW_KW_INFORMATION, IPFW_KW_REQUEST}, 2, 15, -1},
    {{IPFW_KW_INFORMATION, IPFW_KW_REPLY}, 2, 16, -1},
    {{IPFW_KW_ADDRESS, IPFW_KW_MASK, IPFW_KW_REQUEST}, 3, 17, -1},
    {{IPFW_KW_ADDRESS, IPFW_KW_MASK, IPFW_KW_REPLY}, 3, 18, -1},
    {{IPFW_KW_PACKET, IPFW_KW_TOO, IPFW_KW_BIG}, 3, -1, 2},
    {{IPFW_KW_PARAMETER, IPFW_KW_PROBLEM}, 2, -1, 4},
    {{IPFW_KW_MULTICAST, IPFW_KW_LISTENER, IPFW_KW_QUERY}, 3, -1, 130},
    {{IPFW_KW_MULTICAST, IPFW_KW_LISTENER, IPFW_KW_REPORT}, 3, -1, 131},
    {{IPFW_KW_MULTICAST, IPFW_KW_LISTENER, IPFW_KW_DONE}, 3, -1, 132},
    {{IPFW_KW_MULTICAST, IPFW_KW_LISTENER, IPFW_KW_REPORT, IPFW_KW_V2}, 4, -1, 143},
    {{IPFW_KW_NEIGHBOR, IPFW_KW_SOLICITATION}, 2, -1, 135},
    {{IPFW_KW_NEIGHBOR, IPFW_KW_ADVERTISEMENT}, 2, -1, 136},
};

s16 icmp_name_type(const icmp_name &name, bool v6) {
  return v6 ? name.icmp6 : name.icmp;
}

// A type name: the longest run of keywords that is a name of the protocol.
bool icmp_type_name(parser &p, bool v6, u32 *type) {
  // Four entries are enough: a keyword is added just when a name longer than count continues with
  // it, and the longest name has four.
  int read[4] = {};
  u8 count = 0;
  for (;;) {
    bool extends = false;
    for (const icmp_name &name : icmp_names) {
      if (icmp_name_type(name, v6) < 0 || name.length <= count || name.tokens[count] != p.token)
        continue;
      if (memcmp(name.tokens, read, count * sizeof read[0]) == 0)
        extends = true;
    }
    // There is no way back: consumed keywords stay consumed. "multicast listener report" yields
    // 131, with "v2" behind it 143, and "multicast listener" alone matches no name below and
    // fails.
    if (!extends)
      break;
    read[count++] = p.token;
    advance(p);
  }
  for (const icmp_name &name : icmp_names)
    if (icmp_name_type(name, v6) >= 0 && name.length == count &&
        memcmp(name.tokens, read, count * sizeof read[0]) == 0) {
      *type = static_cast<u32>(icmp_name_type(name, v6));
      return true;
    }
  return false;
}

// The bit index of an ICMPv6 type in the folded bitmap: types 0-15 are bits
// 0-15 and types 128-143 bits 16-31. Other types have no bit of their own
// (the fold would give them the bit of another type), so they are refused.
bool icmp6_bit(u32 type, u32 *bit) {
  // Type 135 folds to bit 23: 135 >> 3 is 16, which gives 0x10, and the low four bits give 7.
  if (type > 15 && (type < 128 || type > 143))
    return false;
  *bit = ((type >> 3) & 0x10) | (type & 0x0f);
  return true;
}

// Bits l to h of a bitmap for the range a-b (h = b, l = min(a, h)).
u32 range_bits(u32 a, u32 b) {
  // b must be at most 31 to be a valid shift. 3-5 gives 0x38; a reversed 9-3 gives bit 3 alone.
  const u32 l = a < b ? a : b;
  u32 bits = 0;
  for (u32 i = l; i <= b; ++i)
    bits |= 1u << i;
  return bits;
}

// icmp-list and icmp6-list: ranges of types given by number or name. A type
// that the bitmap cannot hold fails the rule.
bool icmp_list(parser &p, bool v6, u32 *bitmap) {
  do {
    u32 ends[2];
    int count = 0;
    do {
      u32 type;
      if (p.token == IPFW_TOK_NUMBER) {
        type = p.value.number;
        advance(p);
      } else if (!icmp_type_name(p, v6, &type)) {
        return false;
      }
      // ICMP types are their own bits, ICMPv6 types are folded. Because the range is built from
      // bits, the ICMPv6 range 15-128 covers bits 15 and 16, the two neighbours in the bitmap.
      u32 bit = type;
      if (v6 ? !icmp6_bit(type, &bit) : type > 31)
        return false;
      ends[count++] = bit;
    } while (count < 2 && accept(p, '-'));
    *bitmap |= range_bits(ends[0], ends[count - 1]);
  } while (accept(p, ','));
  return true;
}

// opcode-list: opcodes 0-7 by number or name.
bool opcode_list(parser &p, u8 *bitmap) {
  static constexpr struct {
    int token;
    u32 opcode;
  } names[] = {{IPFW_KW_QUERY, 0}, {IPFW_KW_IQUERY, 1}, {IPFW_KW_STATUS, 2}, {IPFW_KW_NOTIFY, 4},
               {IPFW_KW_UPDATE, 5}};
  do {
    u32 ends[2];
    int count = 0;
    do {
      bool found = false;
      for (const auto &name : names)
        if (name.token == p.token) {
          ends[count] = name.opcode;
          found = true;
        }
      if (found)
        advance(p);
      else if (!number(p, 7, &ends[count]))
        return false;
      ++count;
    } while (count < 2 && accept(p, '-'));
    *bitmap = static_cast<u8>(*bitmap | range_bits(ends[0], ends[count - 1]));
  } while (accept(p, ','));
  return true;
}

// qtype: a number or a record type name.
bool qtype(parser &p, u32 *type) {
  // 'a' and '*' are no keywords; the lexer returns such characters as their own token. "*" and
  // "any" both mean 255.
  static constexpr struct {
    int token;
    u16 type;
  } names[] = {{'a', 1},           {IPFW_KW_NS, 2},   {IPFW_KW_CNAME, 5}, {IPFW_KW_SOA, 6},
               {IPFW_KW_PTR, 12},  {IPFW_KW_MX, 15},  {IPFW_KW_TXT, 16},  {IPFW_KW_SIG, 24},
               {IPFW_KW_AAAA, 28}, {IPFW_KW_SRV, 33}, {'*', 255},         {IPFW_KW_ANY, 255}};
  for (const auto &name : names)
    if (name.token == p.token) {
      *type = name.type;
      advance(p);
      return true;
    }
  return number(p, 65535, type);
}

// mark: nothing, NUMBER or NUMBER "/" NUMBER.
bool mark(parser &p) {
  // Both fields are written in each successful case: no number gives 0 with mask 0, a number alone
  // gets a mask of all ones, and "5/7" gives value 5 and mask 7.
  struct ipfw_rulespec *rule = p.rule;
  u32 value = 0, mask = 0;
  if (p.token == IPFW_TOK_NUMBER) {
    value = p.value.number;
    mask = UINT32_MAX;
    advance(p);
    if (accept(p, '/') && !number(p, UINT32_MAX, &mask))
      return false;
  }
  rule->mark.set(value);
  rule->markmask.set(mask);
  return true;
}

// "!"-prefixed or plain list id of the host and name tests; returns the
// polarity index (0 plain, 1 negated) through which.
bool list_id(parser &p, int *which) {
  *which = negation(p) ? 1 : 0;
  u32 id;
  if (!number(p, UINT32_MAX, &id))
    return false;
  // dnsqnames, httphosts and tlshosts share this one field, so a rule holds one list id and a
  // later option replaces an earlier one.
  p.rule->names.set(id);
  return true;
}

void add_options(struct ipfw_rulespec *rule, u16 bits) {
  rule->options.set(static_cast<u16>(rule->options.get() | bits));
}

void add_dnsflags(struct ipfw_rulespec *rule, int which, u16 bits) {
  rule->dnsflags[which].set(static_cast<u16>(rule->dnsflags[which].get() | bits));
}

bool option(parser &p) {
  struct ipfw_rulespec *rule = p.rule;
  const int token = p.token;
  advance(p);
  switch (token) {
    case IPFW_KW_FRAG:
      rule->match |= IPFW_MATCH_FRAG;
      return true;
    case IPFW_KW_ESTABLISHED:
      rule->match |= IPFW_MATCH_ESTABLISHED;
      return true;
    case IPFW_KW_SETUP:
      rule->match |= IPFW_MATCH_SETUP;
      return true;
    case IPFW_KW_IPOPTIONS:
      rule->match |= IPFW_MATCH_IPOPTIONS;
      return flag_list(p, ip_options, rule->ipopts);
    case IPFW_KW_TCPOPTIONS:
      rule->match |= IPFW_MATCH_TCPOPTIONS;
      return flag_list(p, tcp_options, rule->tcpopts);
    case IPFW_KW_TCPFLAGS:
      rule->match |= IPFW_MATCH_TCPFLAGS;
      return flag_list(p, tcp_flags, rule->tcpflags);
    case IPFW_KW_ICMPTYPES: {
      rule->match |= IPFW_MATCH_ICMPTYPES;
      u32 bits = rule->icmptypes.get();
      if (!icmp_list(p, false, &bits))
        return false;
      rule->icmptypes.set(bits);
      return true;
    }
    case IPFW_KW_ICMP6TYPES: {
      add_options(rule, IPFW_OPT_ICMP6TYPES);
      u32 bits = rule->icmp6types.get();
      if (!icmp_list(p, true, &bits))
        return false;
      rule->icmp6types.set(bits);
      return true;
    }
    case IPFW_KW_TARGET: {
      add_options(rule, IPFW_OPT_TARGET);
      if (negation(p))
        rule->head |= IPFW_HEAD_NOT_TARGET;
      struct ipfw_targetspec *target = &rule->target;
      // Each form clears the target first, so a repeated option leaves no address bytes of the
      // earlier one.
      if (p.token == IPFW_KW_ANY || p.token == IPFW_KW_ASSIGNED) {
        *target = {};
        target->family = p.token == IPFW_KW_ANY ? IPFW_FAMILY_ANY : IPFW_FAMILY_ASSIGNED;
        advance(p);
        return true;
      }
      if (p.token != IPFW_TOK_IPV6)
        return false;
      *target = {};
      target->family = IPFW_FAMILY_IPV6;
      memcpy(target->addr, p.value.addr, 16);
      target->prefix = 128;
      advance(p);
      if (accept(p, '/')) {
        u32 prefix;
        if (!number(p, UINT32_MAX, &prefix))
          return false;
        target->prefix = static_cast<u8>(prefix < 128 ? prefix : 128);
      }
      return true;
    }
    case IPFW_KW_KEEP_STATE:
      add_options(rule, IPFW_OPT_KEEP_STATE);
      return mark(p);
    // The lexer returns "!" as a token of its own. The fall-through sets the plain check-state
    // option too, so in a parsed rule the negated bit comes together with IPFW_OPT_CHECK_STATE.
    case '!':
      if (!accept(p, IPFW_KW_CHECK_STATE))
        return false;
      add_options(rule, IPFW_OPT_NOT_CHECK_STATE);
      [[fallthrough]];
    case IPFW_KW_CHECK_STATE:
      add_options(rule, IPFW_OPT_CHECK_STATE);
      return mark(p);
    case IPFW_KW_TCPMSS: {
      add_options(rule, IPFW_OPT_TCPMSS);
      u32 mss;
      if (!number(p, 65535, &mss))
        return false;
      rule->tcpmss.set(static_cast<u16>(mss));
      return true;
    }
    case IPFW_KW_SRC:
    case IPFW_KW_DST:
      // Both options fill the one rewrite block: the second address replaces the first, while the
      // ports of both add up to one list.
      add_options(rule, token == IPFW_KW_SRC ? IPFW_OPT_REWRITE_SRC : IPFW_OPT_REWRITE_DST);
      return address(p, &rule->rewrite) && ports(p, &rule->rewrite);
    case IPFW_KW_DNSOPCODES:
      add_options(rule, IPFW_OPT_DNSOPCODES);
      return opcode_list(p, &rule->dnsopcodes);
    case IPFW_KW_DNSFLAGS: {
      add_options(rule, IPFW_OPT_DNS);
      u16 words[2] = {rule->dnsflags[0].get(), rule->dnsflags[1].get()};
      if (!flag_list(p, dns_flags, words))
        return false;
      rule->dnsflags[0].set(words[0]);
      rule->dnsflags[1].set(words[1]);
      return true;
    }
    case IPFW_KW_DNSQTYPE: {
      add_options(rule, IPFW_OPT_DNS);
      const int which = negation(p) ? 1 : 0;
      u32 type;
      if (!qtype(p, &type))
        return false;
      add_dnsflags(rule, which, IPFW_DNS_QTYPE);
      rule->dnsqtype.set(static_cast<u16>(type));
      return true;
    }
    case IPFW_KW_DNSQNAMES: {
      add_options(rule, IPFW_OPT_DNS);
      int which;
      if (!list_id(p, &which))
        return false;
      add_dnsflags(rule, which, IPFW_DNS_QNAME);
      return true;
    }
    case IPFW_KW_HTTPHOSTS:
    case IPFW_KW_TLSHOSTS: {
      const bool http = token == IPFW_KW_HTTPHOSTS;
      add_options(rule, http ? IPFW_OPT_HTTPHOSTS : IPFW_OPT_TLSHOSTS);
      int which;
      if (!list_id(p, &which))
        return false;
      (http ? rule->httphosts : rule->tlshosts)[which] |= 0x01;
      return true;
    }
    default:
      return false;
  }
}

bool rule_text(parser &p) {
  struct ipfw_rulespec *rule = p.rule;
  // Relies on the seven action keywords standing next to each other, permit first and nptv6 last.
  // Their distance from permit is the action number.
  if (p.token < IPFW_KW_PERMIT || p.token > IPFW_KW_NPTV6)
    return false;
  // This assignment replaces the whole byte, so it must come before the direction and "!" bits are
  // ORed in.
  rule->head = static_cast<u8>((p.token - IPFW_KW_PERMIT) << IPFW_HEAD_ACTION_SHIFT);
  advance(p);

  if (accept(p, IPFW_KW_OUT))
    rule->head |= IPFW_HEAD_OUT;
  else if (!accept(p, IPFW_KW_IN))
    return false;

  // "ip" leaves proto at the 0 of the zeroed record, and the number 0 is stored the same way.
  if (!accept(p, IPFW_KW_IP)) {
    u32 proto;
    if (!number(p, 255, &proto))
      return false;
    rule->proto = static_cast<u8>(proto);
  }

  if (!accept(p, IPFW_KW_FROM) || !endpoint(p, &rule->src, IPFW_HEAD_NOT_SRC))
    return false;
  if (!accept(p, IPFW_KW_TO) || !endpoint(p, &rule->dst, IPFW_HEAD_NOT_DST))
    return false;

  // Each call consumes at least its first token, so the loop ends. Options may come in any order
  // and repeat.
  while (p.token != IPFW_TOK_END)
    if (!option(p))
      return false;
  return true;
}

}  // namespace

// The hash leaves one candidate, and the comparison decides, because a word that is no keyword can
// land in an occupied slot. word needs no NUL, as length bounds the reads from it.
int ipfw_keyword_lookup(const char *word, size_t length) {
  if (length < IPFW_KEYWORD_MIN || length > IPFW_KEYWORD_MAX)
    return IPFW_TOK_END;
  const u8 k = keywords.slots[keyword_hash(word, length, keywords.seed)];
  if (k == KEYWORD_EMPTY)
    return IPFW_TOK_END;
  const char *name = keyword_names[k];
  if (strlen(name) != length || memcmp(name, word, length) != 0)
    return IPFW_TOK_END;
  return IPFW_KW_PERMIT + k;
}

// Tries keyword, separator, address and number in that order; a word that is none of these gives
// its first character as a token. The cursor moves past the token but stays on the NUL at the end,
// so further calls return IPFW_TOK_END again. value is meaningful for numbers and addresses.
int ipfw_rule_lex(const char **cursor, union ipfw_token_value *value) {
  const char *p = *cursor;
  p += strspn(p, " \t");

  // A keyword may contain "-" (check-state) or stand before one (80-90 is
  // no keyword, but "unreachable-redirect" starts with one).
  size_t length = strcspn(p, " \t/.,!:");
  // The longer cut goes first: "check-state" would otherwise break at its "-".
  // "unreachable-redirect" misses here and is cut to "unreachable" by the second try.
  int keyword = ipfw_keyword_lookup(p, length);
  if (keyword == IPFW_TOK_END) {
    length = strcspn(p, " \t/.,!:-");
    keyword = ipfw_keyword_lookup(p, length);
  }
  if (keyword != IPFW_TOK_END) {
    *cursor = p + length;
    return keyword;
  }

  // Unlike the keyword cuts, this one runs over '.' and ':', so that an address stays whole; "/"
  // ends it and leaves the prefix to the parser.
  const size_t run = strcspn(p, " \t/,!-");
  if (run == 0) {
    if (*p == '\0') {
      *cursor = p;
      return IPFW_TOK_END;
    }
    *cursor = p + 1;
    return static_cast<u8>(*p);
  }

  // No address text is longer than 45 characters.
  if (run < INET6_ADDRSTRLEN) {
    char text[INET6_ADDRSTRLEN] = {};
    memcpy(text, p, run);
    memset(value->addr, 0, sizeof value->addr);
    if (inet_pton(AF_INET, text, value->addr) == 1) {
      *cursor = p + run;
      return IPFW_TOK_IPV4;
    }
    if (inet_pton(AF_INET6, text, value->addr) == 1) {
      *cursor = p + run;
      return IPFW_TOK_IPV6;
    }
  }
  if (!isdigit(static_cast<unsigned char>(*p))) {
    *cursor = p + 1;
    return static_cast<u8>(*p);
  }
  char *end;
  // strtoull reports overflow through errno and does not clear it on success, so an old ERANGE
  // would be taken for a new one.
  errno = 0;
  // Base 0 takes "0x10" as 16 and "010" as 8; the printer's 0x marks need this. Conversion stops
  // at the first other character, so "80-90" yields 80 and leaves "-90".
  const unsigned long long n = strtoull(p, &end, 0);
  const bool overflow = errno == ERANGE || n > UINT32_MAX;
  errno = 0;
  *cursor = end;
  // A value from 2^32 up gets a token that no grammar rule accepts, instead of being cut to a
  // small number.
  if (overflow)
    return IPFW_TOK_INVALID;
  value->number = static_cast<u32>(n);
  return IPFW_TOK_NUMBER;
}

// The caller must pass a zeroed rule, since many fields are ORed into or appended to. The cursor
// is written back on failure too and then stands behind the token last read.
int ipfw_rule_parse(const char **cursor, struct ipfw_rulespec *rule) {
  parser p{*cursor, IPFW_TOK_END, {}, rule};
  advance(p);
  const bool ok = rule_text(p);
  *cursor = p.cursor;
  return ok ? 0 : 1;
}

int ipfw_rule_check(const struct ipfw_rulespec *rule) {
  const struct ipfw_addrspec *blocks[] = {&rule->src, &rule->dst, &rule->rewrite};
  bool v4 = false, v6 = false;
  for (const struct ipfw_addrspec *block : blocks) {
    // "any" and "assigned" count for neither family, so they combine with both. The target block
    // is not part of this test.
    v4 |= block->family == IPFW_FAMILY_IPV4;
    v6 |= block->family == IPFW_FAMILY_IPV6;
  }
  if (v4 && v6)
    return -1;

  const u16 options = rule->options.get();
  if ((options & IPFW_OPT_KEEP_STATE) && (options & IPFW_OPT_CHECK_STATE))
    return -1;

  // A query type or name list asked for and refused at once ("dnsqtype !3
  // dnsqtype 3") has no meaning and no text to print it back.
  const u16 both_dns = rule->dnsflags[0].get() & rule->dnsflags[1].get();
  if ((both_dns & (IPFW_DNS_QTYPE | IPFW_DNS_QNAME)) || (rule->httphosts[0] & rule->httphosts[1] & 0x01) ||
      (rule->tlshosts[0] & rule->tlshosts[1] & 0x01))
    return -1;

  const struct ipfw_addrspec &rewrite = rule->rewrite;
  switch (ipfw_rule_action(rule)) {
    case IPFW_ACTION_REWRITE:
      if (!(options & (IPFW_OPT_TCPMSS | IPFW_OPT_REWRITE_SRC | IPFW_OPT_REWRITE_DST)))
        return -1;
      break;
    case IPFW_ACTION_DNAT:
    case IPFW_ACTION_SNAT:
      if (rewrite.family != IPFW_FAMILY_IPV4 && rewrite.family != IPFW_FAMILY_IPV6)
        return -1;
      break;
    case IPFW_ACTION_NPTV6:
      // The prefix may be 24 to 64 bits long and no ports are allowed. The matched side must be at
      // least as long as the new prefix: with a rewrite of /56, a source of /48 is refused and /64
      // passes.
      if (rewrite.family != IPFW_FAMILY_IPV6 || rewrite.prefix < 24 || rewrite.prefix > 64 ||
          rewrite.nranges != 0)
        return -1;
      if ((options & IPFW_OPT_REWRITE_SRC) &&
          (rule->src.family != IPFW_FAMILY_IPV6 || rule->src.prefix < rewrite.prefix))
        return -1;
      if ((options & IPFW_OPT_REWRITE_DST) &&
          (rule->dst.family != IPFW_FAMILY_IPV6 || rule->dst.prefix < rewrite.prefix))
        return -1;
      break;
    default:
      break;
  }
  return 0;
}

// On -1 the rule may hold part of the parse and must not be used; a null text leaves it untouched.
int ipfw_rule_compile(struct ipfw_rulespec *rule, const char *text, int extended) {
  if (text == nullptr)
    return -1;
  memset(rule, 0, sizeof *rule);
  const char *cursor = text;
  if (ipfw_rule_parse(&cursor, rule) != 0 || ipfw_rule_check(rule) != 0)
    return -1;
  if (!extended) {
    const enum ipfw_action action = ipfw_rule_action(rule);
    // The options word must be empty, which excludes state, target, DNS, host and rewrite options;
    // the tests kept in match, such as frag or tcpflags, stay allowed. "pass" and the other
    // actions are refused.
    if (rule->options.get() != 0 || (action != IPFW_ACTION_PERMIT && action != IPFW_ACTION_DENY))
      return -1;
  }
  return 0;
}

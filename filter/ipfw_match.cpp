/*
 * Decides whether one rule matches one packet. Parsing finds the network and transport headers of
 * an IPv4 or IPv6 packet and keeps them in the packet's pktinfo, so that the rules tried after the
 * first reuse them. The matchers then test direction, addresses, options, fragment and protocol,
 * and go on to ports, flags and payload (DNS, HTTP Host, TLS server name). They answer 1 for a
 * match, 0 for none and -1 when the packet is too short or malformed for a test the rule asks for.
 * ICMP errors take a second path: the quoted datagram is located first, then compared with the
 * rule in reverse.
 */
#include "filter/ipfw_match.h"

#include <cstring>

#include "filter/hostnames.h"
#include "inet.h"

// ---- Header parsing ----

u8 *ipfw_parse_ip4(struct packet *packet) {
  // The fields of info are written only after the header checks have passed, so a failed parse
  // leaves l3 as it was.
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  const u32 size = packet_headsize(packet);
  u8 *ip = packet->data;
  if (size < 20 || (ip[0] >> 4) != 4)
    return nullptr;
  const u32 hlen = (ip[0] & 0x0fu) * 4;
  const u32 total = inet_load16(ip + 2);
  // The shorter of the header's total length and the bytes present counts, so link padding is left
  // out. With 60 bytes announced in a buffer of 1514 and a header of 20, l4len becomes 40.
  const u32 avail = total < size ? total : size;
  if (hlen < 20 || avail < hlen)
    return nullptr;
  info->l3 = ip;
  info->proto = ip[9];
  info->frag = inet_load16(ip + 6);
  info->id = inet_load16(ip + 4);
  info->_pseudo = 0;
  // Only offset 0 carries a transport header. For a later fragment l4 is NULL, which the matchers
  // must check before they read ports or types.
  if (info->frag & INET_IP_OFFMASK) {
    info->l4 = nullptr;
    info->l4len = 0;
    info->_l4off = 0;
    info->_l4size = 0;
  } else {
    info->l4 = ip + hlen;
    info->l4len = static_cast<u16>(avail - hlen);
    info->_l4off = static_cast<u16>(hlen);
    info->_l4size = info->l4len;
  }
  return ip;
}

// Walks the IPv6 extension headers and returns the offset of the first header it does not skip, or
// -1 when one is cut short. The outputs are written only on success, and each may be NULL. Without
// a fragment header, the fragment word and id are 0.
int ipfw_ip6_exthdr_skip(const u8 *header, u32 length, u32 *offset, u8 *nexthdr, u16 *fragword, u32 *fragid) {
  if (length < 40)
    return -1;
  const u32 payload = inet_load16(header + 4);
  // The walk keeps off at or below bound, which is at least 40, so the unsigned differences bound
  // - off below cannot wrap.
  const u32 bound = 40 + payload < length ? 40 + payload : length;
  u32 off = 40;
  u8 next = header[6];
  u16 word = 0;
  u32 id = 0;
  // Every step advances by at least 8 bytes, so the walk ends within the bound.
  for (bool more = true; more;) {
    switch (next) {
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60:   // destination options
      case 135: {  // mobility
        if (bound - off < 2)
          return -1;
        // The length byte counts units of 8 bytes beyond the first 8: a value of 0 gives 8 bytes,
        // 1 gives 16.
        const u32 size = (header[off + 1] + 1u) * 8;
        if (bound - off < size)
          return -1;
        next = header[off];
        off += size;
        break;
      }
      case 44:  // fragment
        if (bound - off < 8)
          return -1;
        word = inet_load16(header + off + 2);
        id = inet_load32(header + off + 4);
        next = header[off];
        off += 8;
        // Behind a later fragment's header lies data, not headers.
        more = (word & INET_IP6F_OFFMASK) == 0;
        break;
      // An unknown type ends the walk without an error: it becomes the packet's protocol, and off
      // points at its first byte.
      default:
        more = false;
        break;
    }
  }
  if (offset)
    *offset = off;
  if (nexthdr)
    *nexthdr = next;
  if (fragword)
    *fragword = word;
  if (fragid)
    *fragid = id;
  return static_cast<int>(off);
}

u8 *ipfw_parse_ip6(struct packet *packet) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  const u32 size = packet_headsize(packet);
  u8 *ip = packet->data;
  if (size < 40 || (ip[0] >> 4) != 6)
    return nullptr;
  u8 next;
  u16 word;
  u32 id;
  const int off = ipfw_ip6_exthdr_skip(ip, size, nullptr, &next, &word, &id);
  if (off < 0)
    return nullptr;
  info->l3 = ip;
  info->proto = next;
  info->frag = word;
  info->id = id;
  info->_pseudo = 0;
  if (word & INET_IP6F_OFFMASK) {
    info->l4 = nullptr;
    info->l4len = 0;
    info->_l4off = 0;
    info->_l4size = 0;
  } else {
    // The transport part ends where the payload length says, or at the end of the buffer if that
    // comes first. It is measured from behind the extension headers: payload length 48 with one
    // 8-byte extension header gives end 88, off 48 and l4len 40.
    const u32 end = inet_load16(ip + 4) + 40u < size ? inet_load16(ip + 4) + 40u : size;
    info->l4 = ip + off;
    info->l4len = static_cast<u16>(end - static_cast<u32>(off));
    info->_l4off = static_cast<u16>(off);
    info->_l4size = info->l4len;
  }
  return ip;
}

// ---- Small tests ----

int tcp_option_find(const u8 *options, u32 length, u8 kind, const u8 **option) {
  for (u32 pos = 0; pos < length;) {
    const u8 k = options[pos];
    u32 span = 1;
    if (k > 1) {
      if (length - pos < 2)
        return -1;
      // A length byte of 0 or 1 counts as 2, so that the walk always moves past the two bytes it
      // has read.
      span = options[pos + 1] > 2 ? options[pos + 1] : 2;
    }
    if (k == kind) {
      if (span > length - pos)
        return -1;
      if (option)
        *option = options + pos;
      return static_cast<int>(span);
    }
    // Kind 0 ends the list, and the bytes behind it are padding. The test comes after the
    // comparison, so a search for kind 0 itself can succeed.
    if (k == 0)
      return -1;
    pos += span;
  }
  return -1;
}

bool ipfw_prefix_equal(const u8 *a, const u8 *b, u32 prefix) {
  const u32 bytes = prefix / 8;
  if (memcmp(a, b, bytes) != 0)
    return false;
  const u32 bits = prefix % 8;
  // For a whole number of bytes the comparison is complete. Going on would read the byte behind
  // the address, for example a[4] with prefix 32.
  if (bits == 0)
    return true;
  // The cast keeps the low byte, whose top bits are set: 3 bits give 0x1fe0, so mask 0xe0.
  const u8 mask = static_cast<u8>(0xff00u >> bits);
  return ((a[bytes] ^ b[bytes]) & mask) == 0;
}

bool ipfw_addr_in_list(const u8 *addr, const u8 *list, u32 count, u32 size) {
  if (!list)
    return false;
  for (u32 i = 0; i < count; ++i)
    if (memcmp(addr, list + static_cast<size_t>(i) * size, size) == 0)
      return true;
  return false;
}

// An address block against an address of the packet's family (size 4 with
// family 2, size 16 with family 10).
static bool ipfw_addr_test(const struct ipfw_addrspec *block, const u8 *addr, u32 size, const u8 *list,
                           u32 count) {
  const u8 family = size == 4 ? IPFW_FAMILY_IPV4 : IPFW_FAMILY_IPV6;
  if (block->family == IPFW_FAMILY_ANY)
    return true;
  if (block->family == IPFW_FAMILY_ASSIGNED)
    return ipfw_addr_in_list(addr, list, count, size);
  // A block of the other family does not contain the address. For a rule that negates the block,
  // this counts as passing.
  if (block->family != family)
    return false;
  // The prefix is capped at the address size, so the comparison stays within 4 or 16 bytes. Prefix
  // 0 accepts every address of the family.
  const u32 prefix = block->prefix < size * 8 ? block->prefix : size * 8;
  return ipfw_prefix_equal(addr, block->addr, prefix);
}

// Caps the record's count, so that the port loop never goes beyond IPFW_MAX_RANGES entries.
static inline u32 ipfw_nranges(const struct ipfw_addrspec *block) {
  return block->nranges < IPFW_MAX_RANGES ? block->nranges : IPFW_MAX_RANGES;
}

// The port is in one of the block's ranges, or the block has none.
static bool ipfw_port_test(const struct ipfw_addrspec *block, u16 port) {
  const u32 n = ipfw_nranges(block);
  if (n == 0)
    return true;
  for (u32 i = 0; i < n; ++i)
    if (port >= block->ranges[i].lo.get() && port <= block->ranges[i].hi.get())
      return true;
  return false;
}

// Besides the port test itself, this decides whether DNS tests are held to port 53: a rule with
// ranges of its own chooses the ports.
static inline bool ipfw_has_ranges(const struct ipfw_rulespec *rule) {
  return rule->src.nranges != 0 || rule->dst.nranges != 0;
}

static inline bool ipfw_neg(const struct ipfw_rulespec *rule, u8 bit) { return (rule->head & bit) != 0; }

// ---- DNS ----

// Which bit of the DNS header's flags word each flag bit of a rule tests.
// The rule numbers the flags from the top of the word (qr is its bit 15),
// so that most map by reversing the bit order; ra is the exception: the
// rule keeps it at 0x0200 while the header holds it at 0x0080.
struct ipfw_dns_flag {
  u16 rule;
  u16 header;
};
constexpr struct ipfw_dns_flag ipfw_dns_flags[] = {
    {0x0001, 0x8000},  // qr
    {0x0020, 0x0400},  // aa
    {0x0040, 0x0200},  // tc
    {0x0080, 0x0100},  // rd
    {0x0200, 0x0080},  // ra
    {0x0400, 0x0020},  // ad
    {0x0800, 0x0010},  // cd
};
// The table must cover exactly the header bits a rule can ask for. A bit missing here would never
// be set by ipfw_dns_rule_bits, so a rule requiring it could not match.
static_assert([] {
  u16 all = 0;
  for (const auto &f : ipfw_dns_flags)
    all |= f.rule;
  return all == IPFW_DNS_HEADER_MASK;
}());

// The header's flags word in the rule's bit positions.
static u16 ipfw_dns_rule_bits(u16 header) {
  u16 bits = 0;
  for (const auto &f : ipfw_dns_flags)
    if (header & f.header)
      bits |= f.rule;
  return bits;
}

// Tests the question's type and name. dnsflags[0] holds what is required and dnsflags[1] what is
// forbidden; a test in neither is skipped, and one in both can never pass. A question that cannot
// be read gives -1 even if the rule asks for neither.
int ipfw_match_dns(const struct ipfw_rulespec *rule, struct hostset *names, const u8 *message, u32 length) {
  char name[HOSTNAME_BUFFER];
  u16 qtype;
  const int n = dns_question(message, length, &qtype, name, sizeof name);
  if (n < 0 || n >= static_cast<int>(HOSTNAME_BUFFER))
    return -1;
  const u16 required = rule->dnsflags[0].get(), forbidden = rule->dnsflags[1].get();
  if (required & IPFW_DNS_QTYPE) {
    if (rule->dnsqtype.get() != qtype || (forbidden & IPFW_DNS_QTYPE))
      return 0;
  } else if ((forbidden & IPFW_DNS_QTYPE) && rule->dnsqtype.get() == qtype) {
    return 0;
  }
  if ((required | forbidden) & IPFW_DNS_QNAME) {
    // An empty name is not looked up and counts as not in the set, so it fails a required name and
    // passes a forbidden one.
    const bool found = n > 0 && hostset_lookup(names, name, static_cast<size_t>(n));
    if (found && (forbidden & IPFW_DNS_QNAME))
      return 0;
    if (!found && (required & IPFW_DNS_QNAME))
      return 0;
  }
  return 1;
}

// The DNS header tests on a message of at least 12 bytes.
static int ipfw_match_dns_header(const struct ipfw_rulespec *rule, struct hostset *names, const u8 *message,
                                 u32 length) {
  const u16 flags = inet_load16(message + 2);
  const u16 options = rule->options.get();
  if (options & IPFW_OPT_DNSOPCODES) {
    // The opcode is bits 11 to 14 of the flags word: 0x2800 gives 5, tested as bit 0x20 of
    // dnsopcodes. Opcodes above 7 never match a rule with this test.
    const u32 opcode = (flags >> 11) & 0x0f;
    if (opcode > 7 || !(rule->dnsopcodes & (1u << opcode)))
      return 0;
  }
  if (options & IPFW_OPT_DNS) {
    const u16 bits = ipfw_dns_rule_bits(flags);
    const u16 required = rule->dnsflags[0].get(), forbidden = rule->dnsflags[1].get();
    // Every required flag must be set and no forbidden one may be. The mask leaves out the type
    // and name bits, which are not header flags and are judged from the question below.
    if ((bits & required & IPFW_DNS_HEADER_MASK) != (required & IPFW_DNS_HEADER_MASK) ||
        (bits & forbidden & IPFW_DNS_HEADER_MASK) != 0)
      return 0;
    if ((required | forbidden) & (IPFW_DNS_QTYPE | IPFW_DNS_QNAME))
      return ipfw_match_dns(rule, names, message, length);
  }
  return 1;
}

// ---- HTTP and TLS ----

// Whether the Host of an HTTP request is in the set: 1, 0, or -1 for a
// Host longer than any host name or holding a NUL (which would end the name
// for the lookup, not for the server).
static int ipfw_http_host_found(struct hostset *names, const u8 *payload, u32 length) {
  const int at = http_find_header(payload, length, "Host");
  // A request without a Host counts as not in the set, so a rule that forbids the names in its set
  // matches it.
  if (at < 0)
    return 0;
  const char *value = reinterpret_cast<const char *>(payload) + at;
  const void *lf = memchr(value, '\n', length - static_cast<u32>(at));
  // Without a line feed the value runs to the end of the payload, so a header cut off by the
  // segment is judged by the part that is there.
  u32 n = lf ? static_cast<u32>(static_cast<const char *>(lf) - value) : length - static_cast<u32>(at);
  if (n > 0 && value[n - 1] == '\r')
    --n;
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t'))
    --n;
  n = host_strip_port(value, n);
  n = static_cast<u32>(hostname_trim(value, n));
  if (n > HOSTNAME_MAX || memchr(value, '\0', n))
    return -1;
  return n > 0 && hostset_lookup(names, value, n) ? 1 : 0;
}

// Bit 0 of tlshosts[0] requires the server name to be in the set, and bit 0 of tlshosts[1] forbids
// it. With neither bit, any payload of more than 4 bytes matches and no name is read.
static int ipfw_match_tls(const struct ipfw_rulespec *rule, struct hostset *names, const u8 *payload,
                          u32 length) {
  if (length <= 4)
    return -1;
  if (!((rule->tlshosts[0] | rule->tlshosts[1]) & 1))
    return 1;
  char name[HOSTNAME_BUFFER];
  const int n = tls_server_name(payload, length, name, sizeof name);
  if (n < 0 || n > static_cast<int>(HOSTNAME_BUFFER))
    return -1;
  const bool found = n > 0 && hostset_lookup(names, name, static_cast<size_t>(n));
  if (found)
    return (rule->tlshosts[1] & 1) ? 0 : 1;
  return (rule->tlshosts[0] & 1) ? 0 : 1;
}

// ---- TCP and UDP ----

constexpr u16 IPFW_PAYLOAD_TESTS = IPFW_OPT_DNS | IPFW_OPT_DNSOPCODES | IPFW_OPT_HTTPHOSTS | IPFW_OPT_TLSHOSTS;

// Tests a TCP segment, cheapest first: ports, flags, options, then payload. tcp is NULL for a
// later fragment. At most one kind of payload test runs, tried in the order DNS, HTTP, TLS.
int ipfw_match_l4(const struct ipfw_rulespec *rule, struct hostset *names, const u8 *tcp, u32 length) {
  const u16 options = rule->options.get();
  if (!tcp || length < 20) {
    // Without a full header the rule can still match if it asks for nothing from TCP. If it does
    // ask, the answer is -1 rather than 0, because the test could not be made.
    const bool needs = ipfw_has_ranges(rule) ||
                       (rule->match & (IPFW_MATCH_ESTABLISHED | IPFW_MATCH_SETUP | IPFW_MATCH_TCPOPTIONS |
                                       IPFW_MATCH_TCPFLAGS)) ||
                       (options & IPFW_PAYLOAD_TESTS);
    return needs ? -1 : 1;
  }
  const u16 sport = inet_load16(tcp), dport = inet_load16(tcp + 2);
  if (!ipfw_port_test(&rule->src, sport) || !ipfw_port_test(&rule->dst, dport))
    return 0;

  const u8 flags = tcp[13];
  // 0x14 is ACK or RST, so the opening SYN of a connection, which has neither, fails.
  if ((rule->match & IPFW_MATCH_ESTABLISHED) && !(flags & 0x14))
    return 0;
  // SYN must be set and ACK clear: 0x02 passes, while a SYN-ACK (0x12) fails.
  if ((rule->match & IPFW_MATCH_SETUP) && (flags & 0x12) != 0x02)
    return 0;
  if ((rule->match & IPFW_MATCH_TCPFLAGS) &&
      ((flags & rule->tcpflags[0]) != rule->tcpflags[0] || (flags & rule->tcpflags[1]) != 0))
    return 0;

  // The data offset counts 4-byte words: 8 gives 32 bytes, 12 of them options. A bad offset
  // matters only to the option and payload tests below; rules on ports and flags are decided
  // without it.
  const u32 doff = (tcp[12] >> 4) * 4u;
  const bool doff_ok = doff >= 20 && doff <= length;
  if (rule->match & IPFW_MATCH_TCPOPTIONS) {
    if (!doff_ok)
      return -1;
    // mss, window, sack, ts, cc
    static constexpr u8 kinds[] = {2, 3, 5, 8, 12};
    const u8 tested = rule->tcpopts[0] | rule->tcpopts[1];
    for (u32 i = 0; i < ARRAY_SIZE(kinds); ++i) {
      const u8 bit = static_cast<u8>(1u << i);
      if (!(tested & bit))
        continue;
      const bool present = tcp_option_find(tcp + 20, doff - 20, kinds[i], nullptr) >= 0;
      // An option that is present fails a rule forbidding it (tcpopts[1]), and an absent one fails
      // a rule requiring it (tcpopts[0]).
      if (present ? (rule->tcpopts[1] & bit) : (rule->tcpopts[0] & bit))
        return 0;
    }
  }

  if (!(options & IPFW_PAYLOAD_TESTS))
    return 1;
  if (!doff_ok)
    return -1;
  const u8 *payload = tcp + doff;
  const u32 plen = length - doff;

  if (options & (IPFW_OPT_DNS | IPFW_OPT_DNSOPCODES)) {
    if (!ipfw_has_ranges(rule) && sport != 53 && dport != 53)
      return 0;
    if (plen < 2)
      return -1;
    // DNS over TCP puts a 2-byte length before each message. The first message must lie wholly in
    // this segment and hold the 12-byte header: with plen 40, a length of 38 is accepted and 39
    // gives -1.
    const u32 mlen = inet_load16(payload);
    if (mlen > plen - 2 || mlen < 12)
      return -1;
    return ipfw_match_dns_header(rule, names, payload + 2, mlen);
  }
  if (options & IPFW_OPT_HTTPHOSTS) {
    // Port 80 is assumed only when the rule names no destination ports. Unlike with DNS, source
    // ranges do not lift this.
    if (rule->dst.nranges == 0 && dport != 80)
      return 0;
    if (!((rule->httphosts[0] | rule->httphosts[1]) & 1))
      return 1;
    const int found = ipfw_http_host_found(names, payload, plen);
    // The -1 must leave before the exclusive or below, which would turn it into -2 for a
    // forbidding rule.
    if (found < 0)
      return -1;
    // Bit 0 of httphosts[1] inverts the result: a Host in the set gives 1 ^ 1 = 0, and one outside
    // it gives 1.
    return found ^ (rule->httphosts[1] & 1);
  }
  // TLS
  if (rule->dst.nranges == 0 && dport != 443)
    return 0;
  return ipfw_match_tls(rule, names, payload, plen);
}

// The UDP counterpart of ipfw_match_l4. Only ports and DNS are tested, so a rule asking for
// neither matches even without a readable header.
static int ipfw_match_udp(const struct ipfw_rulespec *rule, struct hostset *names, const u8 *udp, u32 length) {
  const u16 options = rule->options.get();
  const bool dns = (options & (IPFW_OPT_DNS | IPFW_OPT_DNSOPCODES)) != 0;
  if (!udp || length < 8)
    return ipfw_has_ranges(rule) || dns ? -1 : 1;
  const u16 sport = inet_load16(udp), dport = inet_load16(udp + 2);
  if (!ipfw_port_test(&rule->src, sport) || !ipfw_port_test(&rule->dst, dport))
    return 0;
  if (!dns)
    return 1;
  if (!ipfw_has_ranges(rule) && sport != 53 && dport != 53)
    return 0;
  // The DNS message follows the 8-byte UDP header directly, with no length prefix, and must hold
  // its own 12-byte header before the flags can be read.
  if (length - 8 < 12)
    return -1;
  return ipfw_match_dns_header(rule, names, udp + 8, length - 8);
}

// ---- IPv4 and IPv6 ----

int ipfw_match_ip4(const struct ipfw_rulespec *rule, struct packet *packet, struct hostset *names,
                   const u8 *v4list, u32 v4count, int input) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !ipfw_parse_ip4(packet))
    return -1;
  // Rules with IPFW_HEAD_OUT match only when input is 0, the others only when it is not.
  if (((rule->head & IPFW_HEAD_OUT) != 0) != (input == 0))
    return 0;
  const u8 *ip = info->l3;
  // The test fails when its result equals the negation bit: an address outside a plain block, or
  // inside a negated one.
  if (ipfw_addr_test(&rule->src, ip + 12, 4, v4list, v4count) == ipfw_neg(rule, IPFW_HEAD_NOT_SRC))
    return 0;
  if (ipfw_addr_test(&rule->dst, ip + 16, 4, v4list, v4count) == ipfw_neg(rule, IPFW_HEAD_NOT_DST))
    return 0;

  if (rule->match & IPFW_MATCH_IPOPTIONS) {
    const u32 hlen = (ip[0] & 0x0fu) * 4;
    if (hlen == 20)
      return 0;
    // ssrr, lsrr, rr, ts
    static constexpr u8 kinds[] = {137, 131, 7, 68};
    const u8 tested = rule->ipopts[0] | rule->ipopts[1];
    // Bit i of ipopts stands for kinds[i]; ipopts[0] holds the required options and ipopts[1] the
    // forbidden ones.
    for (u32 i = 0; i < ARRAY_SIZE(kinds); ++i) {
      const u8 bit = static_cast<u8>(1u << i);
      if (!(tested & bit))
        continue;
      const bool present = tcp_option_find(ip + 20, hlen - 20, kinds[i], nullptr) >= 0;
      if (present ? (rule->ipopts[1] & bit) : (rule->ipopts[0] & bit))
        return 0;
    }
  }
  if ((rule->match & IPFW_MATCH_FRAG) && !ipfw_is_later_fragment(info, 0))
    return 0;
  if (rule->proto != 0 && rule->proto != info->proto)
    return 0;

  // The packet's protocol, not the rule's, selects the tests, so a rule for any protocol (0) still
  // has its ports checked on TCP and UDP.
  switch (info->proto) {
    case IPFW_PROTO_TCP:
      return ipfw_match_l4(rule, names, info->l4, info->l4len);
    case IPFW_PROTO_UDP:
      return ipfw_match_udp(rule, names, info->l4, info->l4len);
    case IPFW_PROTO_ICMP:
      if (!(rule->match & IPFW_MATCH_ICMPTYPES))
        return 1;
      if (!info->l4 || info->l4len < 8)
        return -1;
      // The mask has 32 bits, so types from 32 on never match. Testing the type first also keeps
      // the shift within the word.
      return info->l4[0] < 32 && (rule->icmptypes.get() & (1u << info->l4[0])) ? 1 : 0;
    default:
      return 1;
  }
}

// The target test of neighbour discovery.
static bool ipfw_target_test(const struct ipfw_targetspec *target, const u8 *addr, const u8 *v6list, u32 v6count) {
  switch (target->family) {
    case IPFW_FAMILY_ANY:
      return true;
    case IPFW_FAMILY_ASSIGNED:
      return ipfw_addr_in_list(addr, v6list, v6count, 16);
    case IPFW_FAMILY_IPV6:
      return ipfw_prefix_equal(addr, target->addr, target->prefix < 128 ? target->prefix : 128);
    default:
      return false;
  }
}

int ipfw_match_ip6(const struct ipfw_rulespec *rule, struct packet *packet, struct hostset *names,
                   const u8 *v6list, u32 v6count, int input) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !ipfw_parse_ip6(packet))
    return -1;
  if (((rule->head & IPFW_HEAD_OUT) != 0) != (input == 0))
    return 0;
  const u8 *ip = info->l3;
  if (ipfw_addr_test(&rule->src, ip + 8, 16, v6list, v6count) == ipfw_neg(rule, IPFW_HEAD_NOT_SRC))
    return 0;
  if (ipfw_addr_test(&rule->dst, ip + 24, 16, v6list, v6count) == ipfw_neg(rule, IPFW_HEAD_NOT_DST))
    return 0;
  // These option tests concern the IPv4 header, so a rule that has them matches no IPv6 packet.
  if (rule->match & IPFW_MATCH_IPOPTIONS)
    return 0;
  if ((rule->match & IPFW_MATCH_FRAG) && !ipfw_is_later_fragment(info, 1))
    return 0;
  if (rule->proto != 0 && rule->proto != info->proto)
    return 0;

  switch (info->proto) {
    case IPFW_PROTO_TCP:
      return ipfw_match_l4(rule, names, info->l4, info->l4len);
    case IPFW_PROTO_UDP:
      return ipfw_match_udp(rule, names, info->l4, info->l4len);
    case IPFW_PROTO_ICMPV6: {
      const u16 options = rule->options.get();
      if (!(options & (IPFW_OPT_ICMP6TYPES | IPFW_OPT_TARGET)))
        return 1;
      if (!info->l4 || info->l4len < 8)
        return -1;
      const u8 type = info->l4[0];
      if (options & IPFW_OPT_ICMP6TYPES) {
        // Folds the type into 32 bits: the top bit of the type selects the upper half and the low
        // four bits the place in it. Type 1 gives bit 1; type 135 (0x87) gives 0x10 | 7 = 23.
        const u32 bit = ((type >> 3) & 0x10u) | (type & 0x0fu);
        if (!(rule->icmp6types.get() & (1u << bit)))
          return 0;
      }
      if (options & IPFW_OPT_TARGET) {
        // The target address is the 16 bytes behind the first 8 of a neighbour solicitation (135)
        // or advertisement (136), hence 24.
        if (info->l4len < 24)
          return -1;
        if (type != 135 && type != 136)
          return 0;
        return ipfw_target_test(&rule->target, info->l4 + 8, v6list, v6count) !=
               ipfw_neg(rule, IPFW_HEAD_NOT_TARGET);
      }
      return 1;
    }
    default:
      return 1;
  }
}

// Chooses the matcher by the version nibble, so a rule need not know the packet's family. An empty
// packet or another version gives 0, not -1.
int ipfw_match(const struct ipfw_rulespec *rule, struct packet *packet, struct hostset *names, const u8 *v4list,
               u32 v4count, const u8 *v6list, u32 v6count, int input) {
  if (packet_headsize(packet) == 0)
    return 0;
  switch (packet->data[0] >> 4) {
    case 4:
      return ipfw_match_ip4(rule, packet, names, v4list, v4count, input);
    case 6:
      return ipfw_match_ip6(rule, packet, names, v6list, v6count, input);
    default:
      return 0;
  }
}

// ---- ICMP errors ----

bool ipfw_icmp_error(const struct ipfw_pktinfo *info, int family, struct ipfw_embedded *emb) {
  if (!info->l4 || info->_pseudo)
    return false;
  const u8 *icmp = info->l4;
  const u32 len = info->l4len;
  u8 *quote = info->l4 + 8;
  if (family == 0) {
    if (info->proto != IPFW_PROTO_ICMP || len < 8 + 20)
      return false;
    // Destination unreachable, source quench, redirect and time exceeded.
    if (icmp[0] != 3 && icmp[0] != 4 && icmp[0] != 5 && icmp[0] != 11)
      return false;
    const u32 qlen = len - 8;
    const u32 hlen = (quote[0] & 0x0fu) * 4;
    if ((quote[0] >> 4) != 4 || hlen < 20 || hlen > qlen)
      return false;
    emb->l3 = quote;
    // The quote's length is what the message holds, not what the quoted header announces, since
    // errors usually carry only the start of a datagram.
    emb->l3len = qlen;
    emb->proto = quote[9];
    if (inet_load16(quote + 6) & INET_IP_OFFMASK) {
      emb->l4 = nullptr;
      emb->l4len = 0;
    } else {
      emb->l4 = quote + hlen;
      emb->l4len = static_cast<u16>(qlen - hlen);
    }
    return true;
  }
  // ICMPv6 types 1 to 4: destination unreachable, packet too big, time exceeded and parameter
  // problem.
  if (info->proto != IPFW_PROTO_ICMPV6 || len < 8 + 40 || icmp[0] < 1 || icmp[0] > 4)
    return false;
  const u32 qlen = len - 8;
  u8 next;
  u16 word;
  if ((quote[0] >> 4) != 6)
    return false;
  const int off = ipfw_ip6_exthdr_skip(quote, qlen, nullptr, &next, &word, nullptr);
  if (off < 0)
    return false;
  emb->l3 = quote;
  emb->l3len = qlen;
  emb->proto = next;
  if (word & INET_IP6F_OFFMASK) {
    emb->l4 = nullptr;
    emb->l4len = 0;
  } else {
    emb->l4 = quote + off;
    emb->l4len = static_cast<u16>(qlen - static_cast<u32>(off));
  }
  return true;
}

// Compares the rule with the quoted datagram reversed, because an error travels against the
// datagram it reports. If a datagram from port 5000 to port 53 is quoted, a rule with source port
// 53 and destination port 5000 matches. Only direction, addresses, protocol and ports are
// compared, and the answer is 1 or 0, never -1.
int ipfw_match_quoted(const struct ipfw_rulespec *rule, const struct ipfw_embedded *emb, int family,
                      const u8 *list, u32 count, int input) {
  if (((rule->head & IPFW_HEAD_OUT) != 0) != (input == 0))
    return 0;
  const u32 size = family == 0 ? 4 : 16;
  const u8 *src = emb->l3 + (family == 0 ? 12 : 8);
  const u8 *dst = src + size;
  if (ipfw_addr_test(&rule->src, dst, size, list, count) == ipfw_neg(rule, IPFW_HEAD_NOT_SRC))
    return 0;
  if (ipfw_addr_test(&rule->dst, src, size, list, count) == ipfw_neg(rule, IPFW_HEAD_NOT_DST))
    return 0;
  if (rule->proto != 0 && rule->proto != emb->proto)
    return 0;
  if (!ipfw_has_ranges(rule))
    return 1;
  // The first 4 bytes of TCP and UDP are the two ports, so a short quote is enough. Without them a
  // rule with port ranges does not match.
  if ((emb->proto != IPFW_PROTO_TCP && emb->proto != IPFW_PROTO_UDP) || !emb->l4 || emb->l4len < 4)
    return 0;
  return ipfw_port_test(&rule->src, inet_load16(emb->l4 + 2)) && ipfw_port_test(&rule->dst, inet_load16(emb->l4));
}

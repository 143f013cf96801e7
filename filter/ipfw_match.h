// Packet classification and rule matching of the IP firewall: the IPv4 and
// IPv6 header parsers, the IPv6 extension-header walker, and the tests of
// one binary rule against one packet.
//
// A packet is parsed once into struct ipfw_pktinfo at the start of its
// control block; every rule test after that reuses it. Only the contiguous
// bytes of the first fragment are ever read. A match gives 1 (the rule
// matches), 0 (it does not) or -1 (the packet lacks what the rule needs to
// decide: no parsable IP header, an L4 header or payload too short for a
// test, a name too long); the engine turns -1 into a refusal.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "packet.h"

struct hostset;

// The classification record in the packet's control block. Callers clear
// the control block before the first firewall call.
struct ipfw_pktinfo {
  u8 *l3;         // the IP header; NULL = not parsed yet
  u8 *l4;         // the L4 header, NULL for a non-first fragment; the engine
                  // may point it at a pseudo header of a fragment's ports
  u16 l4len;      // bytes from l4 to the end of the IP payload, within the contiguous data
  u16 frag;       // IPv4 flags and offset word; IPv6 fragment header offset word, 0 without one
  u32 id;         // IPv4 identification; IPv6 fragment identification, 0 without one
  u8 proto;       // IPv4 protocol or the IPv6 next header after the extension headers
  u8 _pseudo;     // l4 points at the engine's pseudo header
  u16 _l4off;     // offset of the real L4 header from l3 (0: non-first fragment)
  u16 _l4size;    // bytes of the real L4 header to the end of the IP payload
};
static_assert(sizeof(struct ipfw_pktinfo) <= sizeof(((struct packet *)nullptr)->control));

static inline struct ipfw_pktinfo *ipfw_pktinfo_of(struct packet *packet) {
  return reinterpret_cast<struct ipfw_pktinfo *>(packet->control);
}

// IP protocol numbers the firewall looks into.
constexpr u8 IPFW_PROTO_ICMP = 1;
constexpr u8 IPFW_PROTO_TCP = 6;
constexpr u8 IPFW_PROTO_UDP = 17;
constexpr u8 IPFW_PROTO_ICMPV6 = 58;

// Parse the IPv4 header of the packet into its pktinfo: the header, or NULL
// when it is no well-formed IPv4 header within the first fragment.
u8 *ipfw_parse_ip4(struct packet *packet);
// The same for IPv6, extension headers included.
u8 *ipfw_parse_ip6(struct packet *packet);

// Walk the extension headers behind the IPv6 header at header, within
// min(length, 40 + payload length) bytes: the offset of the upper-layer
// header, or -1 when fewer than 40 bytes are given or a header runs past
// the bound. Outputs (each may be NULL): offset, the final next header, the
// fragment header's offset word and identification (0 without one).
int ipfw_ip6_exthdr_skip(const u8 *header, u32 length, u32 *offset, u8 *nexthdr, u16 *fragword, u32 *fragid);

// True for a non-first fragment of the parsed packet of family (0 IPv4, 1 IPv6).
static inline bool ipfw_is_later_fragment(const struct ipfw_pktinfo *info, int family) {
  return family == 0 ? (info->frag & 0x1fff) != 0 : (info->frag & 0xfff8) != 0;
}

// The real L4 header of a parsed packet (also while l4 points at a pseudo
// header) and its length; NULL for a non-first fragment.
static inline u8 *ipfw_real_l4(const struct ipfw_pktinfo *info, u32 *length) {
  *length = info->_l4size;
  return info->_l4off ? info->l3 + info->_l4off : nullptr;
}

// One rule against one packet. names is the host set of the rule's name
// list (NULL: every host is absent); the lists are the flow's own addresses
// (4 and 16 bytes each) for the family "assigned"; input is 1 for a packet
// in the input direction, 0 in the output direction.
int ipfw_match(const struct ipfw_rulespec *rule, struct packet *packet, struct hostset *names, const u8 *v4list,
               u32 v4count, const u8 *v6list, u32 v6count, int input);
int ipfw_match_ip4(const struct ipfw_rulespec *rule, struct packet *packet, struct hostset *names,
                   const u8 *v4list, u32 v4count, int input);
int ipfw_match_ip6(const struct ipfw_rulespec *rule, struct packet *packet, struct hostset *names,
                   const u8 *v6list, u32 v6count, int input);
// The TCP part of both matchers, on length bytes of TCP segment at tcp.
int ipfw_match_l4(const struct ipfw_rulespec *rule, struct hostset *names, const u8 *tcp, u32 length);
// The DNS question part, on a DNS message.
int ipfw_match_dns(const struct ipfw_rulespec *rule, struct hostset *names, const u8 *message, u32 length);

// ICMP and ICMPv6 errors quote the start of the datagram that caused them.
// The quoted datagram as far as the error carries it.
struct ipfw_embedded {
  u8 *l3;         // the quoted IP header
  u8 *l4;         // its L4 header, NULL when it is a non-first fragment
  u32 l3len;      // bytes from l3 to the end of the quote
  u16 l4len;      // bytes from l4 to the end of the quote
  u8 proto;       // its protocol (IPv6: after the extension headers)
};

// True for an error message (ICMP 3, 4, 5, 11; ICMPv6 1-4) whose quoted
// datagram has a whole IP header of the packet's family; fills emb. The
// packet must be parsed and not be a later fragment.
bool ipfw_icmp_error(const struct ipfw_pktinfo *info, int family, struct ipfw_embedded *emb);

// A reverse NAT rule tested against the datagram quoted in an ICMP error,
// with the quote's source and destination exchanged: the error concerns a
// packet that travelled the other way. 1 or 0.
int ipfw_match_quoted(const struct ipfw_rulespec *rule, const struct ipfw_embedded *emb, int family,
                      const u8 *list, u32 count, int input);

// The option walk of IPv4 and TCP options over length bytes of options
// area: kinds 0 and 1 are one byte, every other kind spans max(its length
// byte, 2) bytes; the walk ends at kind 0 or the end of the area. The
// length of the first option of the kind that lies wholly inside the area
// (its start in *option when option is not NULL), or -1.
int tcp_option_find(const u8 *options, u32 length, u8 kind, const u8 **option);

// Membership of an address (4 or 16 bytes) in a list of count addresses.
bool ipfw_addr_in_list(const u8 *addr, const u8 *list, u32 count, u32 size);
// The top prefix bits of a and b are equal.
bool ipfw_prefix_equal(const u8 *a, const u8 *b, u32 prefix);

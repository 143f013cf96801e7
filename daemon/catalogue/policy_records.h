// The records of the packet policy requests: the binary IP firewall rule, the
// firewall settings, host-set entries, connection-tracking records, MAC
// firewall access-list entries and the redirector's TCP/IP statistics. They
// travel byte for byte; every multi-byte number is big-endian and addresses
// are their bytes in network order. The control server moves them between
// messages and the nodes' control operations without reading them.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/wire.h"

// ---- Binary IP firewall rule ----

// One inclusive port range; a single port has lo == hi.
struct ipfw_portrange {
  be16 lo;
  be16 hi;
};
static_assert(sizeof(struct ipfw_portrange) == 4);

// Address families of an address block.
constexpr u8 IPFW_FAMILY_ANY = 0;
constexpr u8 IPFW_FAMILY_ASSIGNED = 1;  // one of the flow's own addresses
constexpr u8 IPFW_FAMILY_IPV4 = 2;
constexpr u8 IPFW_FAMILY_IPV6 = 10;
constexpr u8 IPFW_MAX_RANGES = 32;

// Source, destination or rewrite block of a rule.
struct ipfw_addrspec {
  u8 family;                                // IPFW_FAMILY_*
  u8 reserved1[3];
  u8 addr[16];                              // IPv6, or IPv4 in the first 4 bytes
  u8 prefix;                                // 0-32 or 0-128; 0 matches the whole family
  u8 nranges;                               // 0-32; 0 = any port
  struct ipfw_portrange ranges[IPFW_MAX_RANGES];
  u8 reserved150[2];
};
static_assert(sizeof(struct ipfw_addrspec) == 152);
static_assert(offsetof(struct ipfw_addrspec, addr) == 4);
static_assert(offsetof(struct ipfw_addrspec, prefix) == 20);
static_assert(offsetof(struct ipfw_addrspec, nranges) == 21);
static_assert(offsetof(struct ipfw_addrspec, ranges) == 22);

// The IPv6 target test of a rule.
struct ipfw_targetspec {
  u8 family;        // 0 any, 1 assigned, 10 IPv6
  u8 reserved1[3];
  u8 addr[16];
  u8 prefix;        // 0-128
  u8 reserved21[3];
};
static_assert(sizeof(struct ipfw_targetspec) == 24);

// One IP firewall rule, as the rule compiler writes it and Install-Rules and
// Rules carry it. Unused bytes and fields are zero, so an all-zero rule is
// "permit in ip from any to any".
struct ipfw_rulespec {
  u8 head;                         // action << 4 | IPFW_HEAD_* bits
  u8 proto;                        // IP protocol, 0 = any
  u8 match;                        // IPFW_MATCH_* packet tests
  u8 reserved3;
  be16 options;                    // IPFW_OPT_*
  u8 reserved6[2];
  struct ipfw_addrspec src;
  struct ipfw_addrspec dst;
  struct ipfw_addrspec rewrite;    // new addresses and ports of rewrite, dnat, snat, nptv6
  struct ipfw_targetspec target;
  u8 ipopts[2];                    // IPv4 options that must be present, absent
  u8 tcpopts[2];                   // TCP options that must be present, absent
  u8 tcpflags[2];                  // TCP flags that must be set, clear
  be16 tcpmss;                     // MSS clamp of the rewrite action
  be32 icmptypes;                  // bit n: ICMP type n
  be32 icmp6types;                 // bit ((t >> 3) & 0x10) | (t & 0x0f): ICMPv6 type t
  be16 dnsflags[2];                // DNS bits required, forbidden
  u8 dnsopcodes;                   // bit n: opcode n
  u8 reserved509;
  be16 dnsqtype;
  u8 httphosts[2];                 // bit 0: HTTP Host in, not in the name list
  u8 tlshosts[2];                  // bit 0: TLS server name in, not in the name list
  be32 mark;
  be32 markmask;
  be32 names;                      // name-list id of the host tests
};
static_assert(sizeof(struct ipfw_rulespec) == 528);
static_assert(offsetof(struct ipfw_rulespec, proto) == 1);
static_assert(offsetof(struct ipfw_rulespec, match) == 2);
static_assert(offsetof(struct ipfw_rulespec, options) == 4);
static_assert(offsetof(struct ipfw_rulespec, src) == 8);
static_assert(offsetof(struct ipfw_rulespec, dst) == 160);
static_assert(offsetof(struct ipfw_rulespec, rewrite) == 312);
static_assert(offsetof(struct ipfw_rulespec, target) == 464);
static_assert(offsetof(struct ipfw_rulespec, target.addr) == 468);
static_assert(offsetof(struct ipfw_rulespec, target.prefix) == 484);
static_assert(offsetof(struct ipfw_rulespec, ipopts) == 488);
static_assert(offsetof(struct ipfw_rulespec, tcpopts) == 490);
static_assert(offsetof(struct ipfw_rulespec, tcpflags) == 492);
static_assert(offsetof(struct ipfw_rulespec, tcpmss) == 494);
static_assert(offsetof(struct ipfw_rulespec, icmptypes) == 496);
static_assert(offsetof(struct ipfw_rulespec, icmp6types) == 500);
static_assert(offsetof(struct ipfw_rulespec, dnsflags) == 504);
static_assert(offsetof(struct ipfw_rulespec, dnsopcodes) == 508);
static_assert(offsetof(struct ipfw_rulespec, dnsqtype) == 510);
static_assert(offsetof(struct ipfw_rulespec, httphosts) == 512);
static_assert(offsetof(struct ipfw_rulespec, tlshosts) == 514);
static_assert(offsetof(struct ipfw_rulespec, mark) == 516);
static_assert(offsetof(struct ipfw_rulespec, markmask) == 520);
static_assert(offsetof(struct ipfw_rulespec, names) == 524);

// Actions, in bits 7-4 of head.
enum ipfw_action : u8 {
  IPFW_ACTION_PERMIT = 0,
  IPFW_ACTION_DENY = 1,
  IPFW_ACTION_PASS = 2,
  IPFW_ACTION_REWRITE = 3,
  IPFW_ACTION_DNAT = 4,
  IPFW_ACTION_SNAT = 5,
  IPFW_ACTION_NPTV6 = 6,
  IPFW_ACTION_DNAT_REV = 7,  // internal reverse rule of a dnat rule
  IPFW_ACTION_SNAT_REV = 8,  // internal reverse rule of an snat rule
};
constexpr u8 IPFW_HEAD_ACTION_SHIFT = 4;
constexpr u8 IPFW_HEAD_OUT = 0x08;         // direction "out"
constexpr u8 IPFW_HEAD_NOT_SRC = 0x04;
constexpr u8 IPFW_HEAD_NOT_DST = 0x02;
constexpr u8 IPFW_HEAD_NOT_TARGET = 0x01;

static inline enum ipfw_action ipfw_rule_action(const struct ipfw_rulespec *rule) {
  return static_cast<enum ipfw_action>(rule->head >> IPFW_HEAD_ACTION_SHIFT);
}

// Packet tests of match.
constexpr u8 IPFW_MATCH_FRAG = 0x01;
constexpr u8 IPFW_MATCH_ESTABLISHED = 0x02;
constexpr u8 IPFW_MATCH_SETUP = 0x04;
constexpr u8 IPFW_MATCH_IPOPTIONS = 0x08;
constexpr u8 IPFW_MATCH_TCPOPTIONS = 0x10;
constexpr u8 IPFW_MATCH_TCPFLAGS = 0x20;
constexpr u8 IPFW_MATCH_ICMPTYPES = 0x40;

// Bits of options.
constexpr u16 IPFW_OPT_ICMP6TYPES = 0x001;
constexpr u16 IPFW_OPT_TARGET = 0x002;
constexpr u16 IPFW_OPT_DNS = 0x004;
constexpr u16 IPFW_OPT_DNSOPCODES = 0x008;
constexpr u16 IPFW_OPT_HTTPHOSTS = 0x010;
constexpr u16 IPFW_OPT_TLSHOSTS = 0x020;
constexpr u16 IPFW_OPT_KEEP_STATE = 0x040;
constexpr u16 IPFW_OPT_CHECK_STATE = 0x080;
constexpr u16 IPFW_OPT_NOT_CHECK_STATE = 0x100;
constexpr u16 IPFW_OPT_TCPMSS = 0x200;
constexpr u16 IPFW_OPT_REWRITE_DST = 0x400;
constexpr u16 IPFW_OPT_REWRITE_SRC = 0x800;

// Option bits of ipopts (IPv4 option kinds 137, 131, 7, 68).
constexpr u8 IPFW_IPOPT_SSRR = 0x01;
constexpr u8 IPFW_IPOPT_LSRR = 0x02;
constexpr u8 IPFW_IPOPT_RR = 0x04;
constexpr u8 IPFW_IPOPT_TS = 0x08;
// Option bits of tcpopts (TCP option kinds 2, 3, 5, 8, 12).
constexpr u8 IPFW_TCPOPT_MSS = 0x01;
constexpr u8 IPFW_TCPOPT_WINDOW = 0x02;
constexpr u8 IPFW_TCPOPT_SACK = 0x04;
constexpr u8 IPFW_TCPOPT_TS = 0x08;
constexpr u8 IPFW_TCPOPT_CC = 0x10;
// Bits of the dnsflags words.
constexpr u16 IPFW_DNS_HEADER_MASK = 0x0ee1;  // qr aa tc rd ra ad cd
constexpr u16 IPFW_DNS_QTYPE = 0x1000;
constexpr u16 IPFW_DNS_QNAME = 0x2000;

// ---- Firewall settings (IPFW, Tune-IPFW) ----

// Idle timeouts in seconds, by index.
enum ipfw_timeout : u8 {
  IPFW_TIMEOUT_TCP_ESTABLISHED = 0,
  IPFW_TIMEOUT_TCP_TRANSIENT = 1,  // setup and closing
  IPFW_TIMEOUT_UDP = 2,
  IPFW_TIMEOUT_ICMP = 3,
  IPFW_TIMEOUT_OTHER = 4,
  IPFW_TIMEOUTS = 5,
};

struct ipfw_config {
  be32 timeouts[IPFW_TIMEOUTS];  // by enum ipfw_timeout
};
static_assert(sizeof(struct ipfw_config) == 20);

// The timeouts of a firewall that was given no configuration.
inline constexpr u32 ipfw_default_timeouts[IPFW_TIMEOUTS] = {68400, 60, 300, 300, 60};

// ---- Host-set entry (Hostset) ----

struct ipfw_hostset_entry {
  char name[256];  // lower case, NUL-terminated, at most 253 characters
  be32 hits;
};
static_assert(sizeof(struct ipfw_hostset_entry) == 260);
static_assert(offsetof(struct ipfw_hostset_entry, hits) == 256);

// ---- Connection-tracking record (Tracking) ----

struct ipfw_conn_record {
  u8 inside[16];       // IPv4 in the first 4 bytes
  u8 outside[16];
  u8 dnat_addr[16];    // zero without DNAT
  u8 snat_addr[16];    // zero without SNAT
  be16 inside_port;
  be16 outside_port;
  be16 dnat_port;
  be16 snat_port;
  u8 protocol;
  u8 reserved73[3];
  be32 family;         // 0 IPv4, 1 IPv6
  be32 tcp_state;      // 1 setup, 2 established, 3 closing, 0 none
  be32 mark;
  be32 packets_in;     // packets in the input direction
  be32 packets_out;    // packets in the output direction
  be32 idle;           // seconds since the last packet
};
static_assert(sizeof(struct ipfw_conn_record) == 100);
static_assert(offsetof(struct ipfw_conn_record, outside) == 16);
static_assert(offsetof(struct ipfw_conn_record, dnat_addr) == 32);
static_assert(offsetof(struct ipfw_conn_record, snat_addr) == 48);
static_assert(offsetof(struct ipfw_conn_record, inside_port) == 64);
static_assert(offsetof(struct ipfw_conn_record, outside_port) == 66);
static_assert(offsetof(struct ipfw_conn_record, dnat_port) == 68);
static_assert(offsetof(struct ipfw_conn_record, snat_port) == 70);
static_assert(offsetof(struct ipfw_conn_record, protocol) == 72);
static_assert(offsetof(struct ipfw_conn_record, family) == 76);
static_assert(offsetof(struct ipfw_conn_record, tcp_state) == 80);
static_assert(offsetof(struct ipfw_conn_record, mark) == 84);
static_assert(offsetof(struct ipfw_conn_record, packets_in) == 88);
static_assert(offsetof(struct ipfw_conn_record, packets_out) == 92);
static_assert(offsetof(struct ipfw_conn_record, idle) == 96);

// ---- MAC firewall access-list entry (Install-ACL, ACL) ----

struct macfw_rulespec {
  u8 head;             // action << 6 | MACFW_HEAD_* bits
  u8 rewrite;          // MACFW_REWRITE_*
  be16 ethertype;      // 0 = any
  u8 src[6];
  u8 src_mask[6];
  u8 dst[6];
  u8 dst_mask[6];
  u8 src_ip[4];        // source station whose MAC is learned; 0 = none
  u8 dst_ip[4];        // destination station whose MAC is learned; 0 = none
  be32 src_set;        // MAC set id, 0 = none
  be32 dst_set;        // MAC set id, 0 = none
  u8 arp_tests[2];     // MACFW_ARP_* tests required to hold, to fail
  be16 arp_ops;        // bit n accepts ARP operation n
  u8 new_src[6];       // replacement source address
  u8 new_dst[6];       // replacement destination address
  u8 arp_sha[6];       // ARP sender hardware address
  u8 arp_tha[6];       // ARP target hardware address
  u8 arp_spa[4];       // ARP sender IPv4 address
  u8 arp_tpa[4];       // ARP target IPv4 address
};
static_assert(sizeof(struct macfw_rulespec) == 80);
static_assert(offsetof(struct macfw_rulespec, rewrite) == 1);
static_assert(offsetof(struct macfw_rulespec, ethertype) == 2);
static_assert(offsetof(struct macfw_rulespec, src) == 4);
static_assert(offsetof(struct macfw_rulespec, src_mask) == 10);
static_assert(offsetof(struct macfw_rulespec, dst) == 16);
static_assert(offsetof(struct macfw_rulespec, dst_mask) == 22);
static_assert(offsetof(struct macfw_rulespec, src_ip) == 28);
static_assert(offsetof(struct macfw_rulespec, dst_ip) == 32);
static_assert(offsetof(struct macfw_rulespec, src_set) == 36);
static_assert(offsetof(struct macfw_rulespec, dst_set) == 40);
static_assert(offsetof(struct macfw_rulespec, arp_tests) == 44);
static_assert(offsetof(struct macfw_rulespec, arp_ops) == 46);
static_assert(offsetof(struct macfw_rulespec, new_src) == 48);
static_assert(offsetof(struct macfw_rulespec, new_dst) == 54);
static_assert(offsetof(struct macfw_rulespec, arp_sha) == 60);
static_assert(offsetof(struct macfw_rulespec, arp_tha) == 66);
static_assert(offsetof(struct macfw_rulespec, arp_spa) == 72);
static_assert(offsetof(struct macfw_rulespec, arp_tpa) == 76);

// Actions, in bits 7-6 of head.
enum macfw_action : u8 {
  MACFW_ACTION_PERMIT = 0,
  MACFW_ACTION_DENY = 1,
  MACFW_ACTION_REWRITE = 2,
  MACFW_ACTION_CONTINUE = 3,
};
constexpr u8 MACFW_HEAD_ACTION_SHIFT = 6;
constexpr u8 MACFW_HEAD_DIR1 = 0x20;     // frames entering the Filter node at port 1
constexpr u8 MACFW_HEAD_NOT_SRC = 0x10;
constexpr u8 MACFW_HEAD_NOT_DST = 0x08;
constexpr u8 MACFW_REWRITE_DST = 0x01;
constexpr u8 MACFW_REWRITE_SRC = 0x02;

static inline enum macfw_action macfw_rule_action(const struct macfw_rulespec *rule) {
  return static_cast<enum macfw_action>(rule->head >> MACFW_HEAD_ACTION_SHIFT);
}

// ARP tests of arp_tests.
constexpr u8 MACFW_ARP_OP = 0x01;        // operation in arp_ops (no negated form)
constexpr u8 MACFW_ARP_SHA = 0x02;       // sender hardware address equals arp_sha
constexpr u8 MACFW_ARP_SPA = 0x04;       // sender IPv4 address equals arp_spa
constexpr u8 MACFW_ARP_SPA_FLOW = 0x08;  // sender IPv4 address is the flow's
constexpr u8 MACFW_ARP_THA = 0x10;       // target hardware address equals arp_tha
constexpr u8 MACFW_ARP_TPA = 0x20;       // target IPv4 address equals arp_tpa
constexpr u8 MACFW_ARP_TPA_FLOW = 0x40;  // target IPv4 address is the flow's

// ---- Redirector statistics (TCPIP) ----

// The IP counters of one IP version.
struct tcpip_ip_mib {
  u8 version;          // 4 or 6
  u8 reserved1[3];
  be32 in_packets;
  be32 in_octets;
  be32 header_errors;
  be32 address_errors;
  be32 unknown_protos;
  be32 short_packets;
  be32 reasm_failures;
  be32 in_discards;
  be32 in_delivers;
  be32 out_packets;
  be32 out_discards;
  be32 out_delivers;
  be32 out_octets;
};
static_assert(sizeof(struct tcpip_ip_mib) == 56);
static_assert(offsetof(struct tcpip_ip_mib, in_packets) == 4);
static_assert(offsetof(struct tcpip_ip_mib, header_errors) == 12);
static_assert(offsetof(struct tcpip_ip_mib, in_delivers) == 36);
static_assert(offsetof(struct tcpip_ip_mib, out_packets) == 40);
static_assert(offsetof(struct tcpip_ip_mib, out_octets) == 52);

struct tcpip_mib {
  struct tcpip_ip_mib ip4;   // version byte 4
  struct tcpip_ip_mib ip6;   // version byte 6
  be32 tcp_in_segs;
  be32 tcp_out_segs;
  be32 tcp_passive_opens;
  be32 tcp_in_errors;
};
static_assert(sizeof(struct tcpip_mib) == 128);
static_assert(offsetof(struct tcpip_mib, ip6) == 56);
static_assert(offsetof(struct tcpip_mib, tcp_in_segs) == 112);
static_assert(offsetof(struct tcpip_mib, tcp_out_segs) == 116);
static_assert(offsetof(struct tcpip_mib, tcp_passive_opens) == 120);
static_assert(offsetof(struct tcpip_mib, tcp_in_errors) == 124);

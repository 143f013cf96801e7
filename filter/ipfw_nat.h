// Everything that changes packets for the IP firewall: the choice of NAT
// addresses and ports, the rewriters that change an address or port and
// repair every checksum (the datagram quoted in an ICMP error included),
// the checksum-neutral IPv6 prefix translation of RFC 6296 and the TCP MSS
// clamp. Checksums are updated incrementally, never recomputed.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "packet.h"

struct ipfw;
struct ipfw_conn;

// Make the DNAT (which 0) or SNAT (which 1) key of a connection from the
// rule's rewrite block, for a packet in direction; 0 or -1.
int ipfw_conn_nat(struct ipfw *ipfw, struct ipfw_conn *conn, const struct ipfw_rulespec *rule_record, int direction,
                  int which);

// Rewrite the destination or source address (NULL: keep; 4 or 16 bytes)
// and port (host order, 0: keep). An ICMP error has its quoted datagram
// rewritten to match: a destination rewrite changes the quoted source, a
// source rewrite the quoted destination, their port included. The port of
// a non-first fragment is never changed. Nothing changes when the packet
// does not parse.
void ipfw_nat_dst4(struct packet *packet, const u8 *address, u16 port);
void ipfw_nat_src4(struct packet *packet, const u8 *address, u16 port);
void ipfw_nat_dst6(struct packet *packet, const u8 *address, u16 port);
void ipfw_nat_src6(struct packet *packet, const u8 *address, u16 port);

// The RFC 6296 adjustment for translating the first length bits of address
// into those of prefix_address.
void ipfw_npt_adjust(const u8 *address, const u8 *prefix_address, u32 prefix_length, u16 *adjustment);
// Translate an address in place: the prefix copied in, the adjustment added
// to word 3 (prefixes up to 48 bits) or the first of words 4-7 that is not
// 0xffff.
void ipfw_npt_translate(u8 *address, const u8 *prefix_address, u32 prefix_length, u16 adjustment);
// Translate the destination or source of an IPv6 packet by prefix; the
// quoted datagram of an ICMPv6 error has its source or destination
// translated as well when it carries the same prefix. No checksum changes.
void ipfw_npt_dst6(struct packet *packet, const u8 *prefix_address, u32 prefix_length, u16 adjustment);
void ipfw_npt_src6(struct packet *packet, const u8 *prefix_address, u32 prefix_length, u16 adjustment);

// Lower the MSS option of a TCP SYN to mss. The segment's length bytes at
// tcp; 1 when it was changed (checksum updated), else 0.
int tcp_mss_clamp(u8 *tcp, u32 length, u16 mss);
// The same for the TCP first fragment or unfragmented segment of a packet.
void ipfw_tcpmss_ip4(struct packet *packet, u16 mss);
void ipfw_tcpmss_ip6(struct packet *packet, u16 mss);

// The CRC-32 of the IEEE 802.3 polynomial (reflected), from initial value
// crc, without final inversion, over the bytes of a 32-bit big-endian word
// fed least significant byte first: the hash that spreads SNAT addresses.
u32 ipfw_nat_crc32(u32 crc, const u8 *word);

// Packets built byte by byte for the seed corpus: IPv4 and IPv6 with UDP,
// the tunnel headers, Ethernet and 802.11 data frames. Fields are
// big-endian; checksums are computed.
#pragma once

#include <initializer_list>
#include <vector>

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"

namespace pvfuzz {

using Bytes = std::vector<u8>;

Bytes cat(std::initializer_list<Bytes> parts);
Bytes filler(size_t n, u8 seed = 0);
void put16(Bytes &b, size_t at, u16 v);
void put32(Bytes &b, size_t at, u32 v);

// The address bytes of a socket address (4 or 16).
Bytes address_bytes(const union pvnd_sockaddr &a);

// IP header in front of the payload; frag is the flags and offset word.
Bytes ipv4(u8 proto, const Bytes &src, const Bytes &dst, const Bytes &payload, u16 frag = 0, u16 id = 1);
Bytes ipv6(u8 next, const Bytes &src, const Bytes &dst, const Bytes &payload);
// An IPv6 fragment header (next header, offset in 8-byte units, more flag, id)
// in front of the payload.
Bytes ipv6_frag(u8 next, u16 offset, bool more, u32 id, const Bytes &payload);
// UDP with its checksum over the pseudo header of the addresses.
Bytes udp(u16 sport, u16 dport, const Bytes &src, const Bytes &dst, const Bytes &payload);
// Either family, from the socket addresses (ports of UDP from them too).
Bytes ip_udp(const union pvnd_sockaddr &from, const union pvnd_sockaddr &to, const Bytes &payload);
Bytes ip_proto(u8 proto, const union pvnd_sockaddr &from, const union pvnd_sockaddr &to, const Bytes &payload);

Bytes ether(const u8 *dst, const u8 *src, u16 type, const Bytes &payload);
// A small IPv4/UDP packet as the inner payload of an Ethernet frame.
Bytes inner_ipv4(u8 tos = 0);
Bytes vxlan(u32 vni, const Bytes &frame);
Bytes geneve(u32 vni, u8 option_words, const Bytes &frame);
Bytes gre(bool checksum, const Bytes &frame);
// An 802.11 data frame (QoS when tid >= 0) of address 1, 2 and 3.
Bytes dot11_data(const u8 *addr1, const u8 *addr2, const u8 *addr3, int tid, const Bytes &body);

}  // namespace pvfuzz

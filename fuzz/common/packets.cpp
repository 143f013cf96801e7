/*
 * Builds packets from the inside out: a builder fills a zeroed header, puts it in front of its
 * payload and returns a new vector, which can be the payload of the next call. Lengths come from
 * the payload's size, and checksums are summed while their own field is still zero. The IP
 * builders copy 4 or 16 address bytes, so their callers must pass that many.
 */
#include "fuzz/common/packets.h"

#include <netinet/in.h>

#include <cstring>

namespace pvfuzz {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The step of 7 is odd, so the bytes run through 256 values before they repeat; seed 250 gives
// 250, 1, 8.
Bytes filler(size_t n, u8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<u8>(seed + i * 7);
  return b;
}

void put16(Bytes &b, size_t at, u16 v) {
  b[at] = static_cast<u8>(v >> 8);
  b[at + 1] = static_cast<u8>(v);
}

void put32(Bytes &b, size_t at, u32 v) {
  put16(b, at, static_cast<u16>(v >> 16));
  put16(b, at + 2, static_cast<u16>(v));
}

namespace {

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word padded with
// zero. In a chained sum only the last part may have an odd length, or the words after it would be
// misaligned.
u32 sum16(const u8 *p, size_t n, u32 sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
  if (n & 1)
    sum += static_cast<u32>(p[n - 1] << 8);
  return sum;
}

// Carries are added back until none is left: 0x1ffff gives 0x10000, then 1, and the complement is
// 0xfffe.
u16 fold(u32 sum) {
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(~sum);
}

}  // namespace

Bytes address_bytes(const union pvnd_sockaddr &a) {
  if (a.sa.sa_family == AF_INET6)
    return Bytes(a.sin6.sin6_addr.s6_addr, a.sin6.sin6_addr.s6_addr + 16);
  const u8 *p = reinterpret_cast<const u8 *>(&a.sin.sin_addr);
  return Bytes(p, p + 4);
}

Bytes ipv4(u8 proto, const Bytes &src, const Bytes &dst, const Bytes &payload, u16 frag, u16 id) {
  Bytes h(20, 0);
  h[0] = 0x45;
  put16(h, 2, static_cast<u16>(20 + payload.size()));
  put16(h, 4, id);
  put16(h, 6, frag);
  h[8] = 64;
  h[9] = proto;
  memcpy(&h[12], src.data(), 4);
  memcpy(&h[16], dst.data(), 4);
  put16(h, 10, fold(sum16(h.data(), 20)));
  return cat({h, payload});
}

Bytes ipv6(u8 next, const Bytes &src, const Bytes &dst, const Bytes &payload) {
  Bytes h(40, 0);
  h[0] = 0x60;
  put16(h, 4, static_cast<u16>(payload.size()));
  h[6] = next;
  h[7] = 64;
  memcpy(&h[8], src.data(), 16);
  memcpy(&h[24], dst.data(), 16);
  return cat({h, payload});
}

Bytes ipv6_frag(u8 next, u16 offset, bool more, u32 id, const Bytes &payload) {
  Bytes h(8, 0);
  h[0] = next;
  // Offset 185 with more set gives 185 * 8 + 1 = 1481, for data that starts at byte 1480.
  put16(h, 2, static_cast<u16>(offset << 3 | (more ? 1 : 0)));
  put32(h, 4, id);
  return cat({h, payload});
}

Bytes udp(u16 sport, u16 dport, const Bytes &src, const Bytes &dst, const Bytes &payload) {
  Bytes h(8, 0);
  put16(h, 0, sport);
  put16(h, 2, dport);
  put16(h, 4, static_cast<u16>(8 + payload.size()));
  Bytes d = cat({h, payload});
  u32 sum = sum16(src.data(), src.size());
  sum = sum16(dst.data(), dst.size(), sum);
  sum += IPPROTO_UDP + static_cast<u32>(d.size());
  sum = sum16(d.data(), d.size(), sum);
  u16 c = fold(sum);
  // Zero in this field means that no checksum was sent, so a computed zero goes out as 0xffff, its
  // equal in ones' complement.
  put16(d, 6, c == 0 ? 0xffff : c);
  return d;
}

Bytes ip_proto(u8 proto, const union pvnd_sockaddr &from, const union pvnd_sockaddr &to, const Bytes &payload) {
  Bytes s = address_bytes(from), d = address_bytes(to);
  return from.sa.sa_family == AF_INET6 ? ipv6(proto, s, d, payload) : ipv4(proto, s, d, payload);
}

Bytes ip_udp(const union pvnd_sockaddr &from, const union pvnd_sockaddr &to, const Bytes &payload) {
  Bytes s = address_bytes(from), d = address_bytes(to);
  // The port lies at the same place in both socket address types, so sin serves IPv6 too.
  return ip_proto(IPPROTO_UDP, from, to, udp(ntohs(from.sin.sin_port), ntohs(to.sin.sin_port), s, d, payload));
}

Bytes ether(const u8 *dst, const u8 *src, u16 type, const Bytes &payload) {
  Bytes h(14, 0);
  memcpy(&h[0], dst, 6);
  memcpy(&h[6], src, 6);
  put16(h, 12, type);
  return cat({h, payload});
}

Bytes inner_ipv4(u8 tos) {
  Bytes s = {10, 0, 0, 1}, d = {10, 0, 0, 2};
  Bytes p = ipv4(IPPROTO_UDP, s, d, udp(1000, 2000, s, d, filler(32)));
  p[1] = tos;
  return p;
}

Bytes vxlan(u32 vni, const Bytes &frame) {
  Bytes h(8, 0);
  h[0] = 0x08;
  // The VNI takes the upper three bytes and the last stays zero: 0x123456 is stored as 12 34 56
  // 00.
  put32(h, 4, vni << 8);
  return cat({h, frame});
}

Bytes geneve(u32 vni, u8 option_words, const Bytes &frame) {
  Bytes h(8, 0);
  h[0] = option_words & 0x3f;
  put16(h, 2, 0x6558);
  put32(h, 4, vni << 8);
  Bytes options(4u * option_words, 0);
  for (u8 i = 0; i < option_words; i++) {
    put16(options, 4u * i, 0x0102);
    options[4u * i + 2] = 0x01;
  }
  return cat({h, options, frame});
}

Bytes gre(bool checksum, const Bytes &frame) {
  Bytes h(checksum ? 8 : 4, 0);
  if (checksum)
    h[0] = 0x80;
  put16(h, 2, 0x6558);
  Bytes d = cat({h, frame});
  if (checksum)
    put16(d, 4, fold(sum16(d.data(), d.size())));
  return d;
}

Bytes dot11_data(const u8 *addr1, const u8 *addr2, const u8 *addr3, int tid, const Bytes &body) {
  // The two extra bytes are the QoS control field, whose first byte takes tid.
  Bytes h(tid >= 0 ? 26 : 24, 0);
  h[0] = tid >= 0 ? 0x88 : 0x08;
  h[1] = 0x01;  // to the distribution system
  memcpy(&h[4], addr1, 6);
  memcpy(&h[10], addr2, 6);
  memcpy(&h[16], addr3, 6);
  if (tid >= 0)
    h[24] = static_cast<u8>(tid);
  return cat({h, body});
}

}  // namespace pvfuzz

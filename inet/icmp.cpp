/*
 * Builds path-MTU errors inside the packet that was too big, and reads such errors back into a
 * report. Both builders check the header, save its addresses, let icmp_make_room shift the packet,
 * then write new headers with the addresses swapped. Both parsers take a flat message, find the
 * quoted datagram behind the ICMP header and read the endpoints from it. Failures return -1 with
 * errno set; ENOBUFS comes after the packet has already been cut to the quote.
 */
#include "inet/icmp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "inet.h"
#include "inet/stack.h"

// Longest IPv4 error (RFC 1812) and IPv6 error (RFC 4443).
constexpr u32 ICMP_ERROR_MAX = 576;
constexpr u32 ICMP6_ERROR_MAX = 1280;

// A source that is an IPv4 unicast host: not "this network" (0/8), not
// multicast, class E or the broadcast address.
static bool inet4_host(u32 a) { return (a >> 24) != 0 && (a >> 28) < 14; }
// A multicast or the limited broadcast destination.
static bool inet4_group(u32 a) { return (a >> 28) == 14 || a == 0xffffffffu; }

// Destination unreachable, source quench, redirect, time exceeded and parameter problem. Other
// types, such as echo, may still be answered with an error.
static bool icmp_is_error(u8 type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

// Cut the packet to the quote it keeps and make room for the headers of
// size bytes in front of it: in the head room when there is enough, else by
// moving the packet towards its end into the tail room (the end of the quote
// is lost when the tail room is short). -1 when the packet cannot be made
// one buffer.
static int icmp_make_room(struct packet *p, u32 quote, u32 size) {
  packet_cut(p, quote);
  packet_normalize(p);
  if (p->fragcount > 1) {
    errno = ENOBUFS;
    return -1;
  }
  u32 length = p->length;
  if (packet_headroom(p) >= size) {
    packet_push(p, size);
    return 0;
  }
  u32 grow = std::min(size, packet_tailroom(p));
  // Keeps length - (size - grow) below from wrapping around zero.
  if (length + grow < size) {
    errno = ENOBUFS;
    return -1;
  }
  packet_put(p, grow);
  // With length 548, size 28 and 10 bytes of tail room, grow is 10: 530 bytes move up by 28, the
  // last 18 are lost and the packet ends at 558 bytes.
  memmove(p->data + size, p->data, length - (size - grow));
  return 0;
}

int inet_encap_icmp(struct packet *p, u16 mtu) {
  const u8 *h = p->data;
  u32 head = packet_headsize(p);
  u32 ihl = head >= 20 ? (h[0] & 0x0fu) * 4 : 0;
  // A first fragment passes, because only the offset bits are tested; at offset 0 the upper-layer
  // header really follows the IP header.
  if (head < 20 || h[0] >> 4 != 4 || ihl < 20 || ihl > head || (inet_load16(h + 6) & INET_IP_OFFMASK)) {
    errno = EINVAL;
    return -1;
  }
  u32 src = inet_load32(h + 12), dst = inet_load32(h + 16);
  if (!inet4_host(src) || inet4_group(dst)) {
    errno = EINVAL;
    return -1;
  }
  if (h[9] == IPPROTO_ICMP) {
    u8 type;
    // The type byte may lie in a later buffer than the IP header, so it is read through
    // packet_read; a packet that ends before it is refused.
    if (packet_read(p, ihl, 1, &type) != 1 || icmp_is_error(type)) {
      errno = EINVAL;
      return -1;
    }
  }
  u8 saddr[4], daddr[4];
  // Making room can move or overwrite the bytes behind h, so the addresses are saved first and h
  // is not used afterwards.
  memcpy(saddr, h + 12, 4);
  memcpy(daddr, h + 16, 4);
  if (icmp_make_room(p, ICMP_ERROR_MAX - 28, 28) < 0)
    return -1;

  u8 *ip = p->data;
  u8 *icmp = ip + 20;
  u32 icmp_size = p->length - 20u;
  icmp[0] = 3;
  icmp[1] = 4;
  inet_store16(icmp + 2, 0);
  inet_store16(icmp + 4, 0);
  inet_store16(icmp + 6, mtu);
  // The sum covers the ICMP header and the whole quote, and needs the checksum field to be zero
  // while it runs.
  inet_store16(icmp + 2, static_cast<u16>(~inet_csum(0, icmp, icmp_size)));

  ip[0] = 0x45;
  ip[1] = static_cast<u8>(p->dscp << 2);
  inet_store16(ip + 2, p->length);
  inet_store16(ip + 4, 0);
  inet_store16(ip + 6, (p->flags2 & INET_MARK_DF) ? INET_IP_DF : 0);
  ip[8] = 64;
  ip[9] = IPPROTO_ICMP;
  memcpy(ip + 12, daddr, 4);
  memcpy(ip + 16, saddr, 4);
  inet_ip_set_checksum(ip, 20);
  return 0;
}

int inet_encap_icmp6(struct packet *p, u32 mtu) {
  const u8 *h = p->data;
  if (packet_headsize(p) < 40 || h[0] >> 4 != 6) {
    errno = EINVAL;
    return -1;
  }
  static constexpr u8 unspecified[16] = {};
  if (memcmp(h + 8, unspecified, 16) == 0 || h[8] == 0xff || h[24] == 0xff) {
    errno = EINVAL;
    return -1;
  }
  if (h[6] == IPPROTO_ICMPV6) {
    u8 type;
    // ICMPv6 types below 128 are errors, those from 128 on are informational.
    if (packet_read(p, 40, 1, &type) != 1 || type < 128) {
      errno = EINVAL;
      return -1;
    }
  }
  u8 saddr[16], daddr[16];
  memcpy(saddr, h + 8, 16);
  memcpy(daddr, h + 24, 16);
  if (icmp_make_room(p, ICMP6_ERROR_MAX - 48, 48) < 0)
    return -1;

  u8 *ip = p->data;
  u8 *icmp = ip + 40;
  u32 size = p->length - 40u;
  icmp[0] = 2;
  icmp[1] = 0;
  inet_store16(icmp + 2, 0);
  inet_store32(icmp + 4, mtu);

  // Version, traffic class and a zero flow label in one word: DSCP 46 gives 0x6b800000.
  inet_store32(ip, 6u << 28 | static_cast<u32>(p->dscp) << 22);
  inet_store16(ip + 4, static_cast<u16>(size));
  ip[6] = IPPROTO_ICMPV6;
  ip[7] = 64;
  memcpy(ip + 8, daddr, 16);
  memcpy(ip + 24, saddr, 16);
  // Unlike ICMPv4, the checksum includes a pseudo header with both addresses, so they must be in
  // place before this.
  u32 pseudo = inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(ip), IPPROTO_ICMPV6, size);
  inet_store16(icmp + 2, static_cast<u16>(~inet_csum(pseudo, icmp, size)));
  return 0;
}


int inet_icmp_parse(const void *message, u32 size, struct inet_icmp_report *report) {
  const u8 *m = static_cast<const u8 *>(message);
  u32 ihl = size >= 20 ? (m[0] & 0x0fu) * 4 : 0;
  if (size < 20 || m[0] >> 4 != 4 || ihl < 20 || size < ihl + 8) {
    errno = EINVAL;
    return -1;
  }
  const u8 *icmp = m + ihl;
  const u8 *q = icmp + 8;
  u32 qsize = size - ihl - 8;
  u32 qihl = qsize >= 20 ? (q[0] & 0x0fu) * 4 : 0;
  if (icmp[0] != 3 || icmp[1] != 4 || qsize < 20 || q[0] >> 4 != 4 || qihl < 20 || qihl > qsize) {
    errno = EINVAL;
    return -1;
  }
  // From here on the report is overwritten, even if the MTU check at the end then fails.
  memset(report, 0, sizeof *report);
  report->local.sin.sin_family = AF_INET;
  report->peer.sin.sin_family = AF_INET;
  memcpy(&report->local.sin.sin_addr, q + 12, 4);
  memcpy(&report->peer.sin.sin_addr, q + 16, 4);
  report->protocol = q[9];
  report->quoted_length = inet_load16(q + 2);
  // Four bytes of the UDP header are enough for the ports, which stay in network byte order. A
  // later fragment has payload at this place instead.
  if (q[9] == IPPROTO_UDP && !(inet_load16(q + 6) & INET_IP_OFFMASK) && qsize >= qihl + 4) {
    memcpy(&report->local.sin.sin_port, q + qihl, 2);
    memcpy(&report->peer.sin.sin_port, q + qihl + 2, 2);
    report->ports = 1;
  }
  report->mtu = inet_load16(icmp + 6);
  if (report->mtu < INET_MIN_MTU4) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int inet_icmp6_parse(const void *message, u32 size, struct inet_icmp_report *report) {
  const u8 *m = static_cast<const u8 *>(message);
  if (size < 8 + 40 || m[0] != 2 || m[8] >> 4 != 6) {
    errno = EINVAL;
    return -1;
  }
  const u8 *q = m + 8;
  u32 qsize = size - 8;
  memset(report, 0, sizeof *report);
  report->local.sin6.sin6_family = AF_INET6;
  report->peer.sin6.sin6_family = AF_INET6;
  memcpy(&report->local.sin6.sin6_addr, q + 8, 16);
  memcpy(&report->peer.sin6.sin6_addr, q + 24, 16);
  // A payload length of 65535 would give 65575, which the 16-bit field cannot hold, so it is
  // clipped.
  report->quoted_length = static_cast<u16>(std::min<u32>(40u + inet_load16(q + 4), 0xffff));
  // Find the upper-layer header behind the quote's extension headers.
  u8 next = q[6];
  u32 off = 40;
  bool later_fragment = false;
  while ((next == 0 || next == 43 || next == 44 || next == 60 || next == 135) && off + 8 <= qsize) {
    // The length byte counts 8-byte units after the first 8, so a value of 1 means 16 bytes. The
    // fragment header has no such byte and is always 8.
    u32 length = next == 44 ? 8 : 8 + 8u * q[off + 1];
    if (next == 44 && (inet_load16(q + off + 2) & INET_IP6F_OFFMASK))
      later_fragment = true;
    next = q[off];
    off += length;
    if (later_fragment)
      break;
  }
  // If the quote ends within the chain, this can be the number of an extension header, and ports
  // stays 0.
  report->protocol = next;
  if (next == IPPROTO_UDP && !later_fragment && off + 4 <= qsize) {
    memcpy(&report->local.sin6.sin6_port, q + off, 2);
    memcpy(&report->peer.sin6.sin6_port, q + off + 2, 2);
    report->ports = 1;
  }
  report->mtu = inet_load32(m + 4);
  if (report->mtu < INET_MIN_MTU6) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

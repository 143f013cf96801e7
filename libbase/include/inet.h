// The Internet checksum: the 16-bit ones'-complement sum of RFC 1071 for
// IPv4 headers and for UDP, ICMP and ICMPv6 with their pseudo-headers.
//
// Every routine returns a folded sum (at most 0xffff) that is never
// complemented: a writer stores ~sum in network byte order; a verifier sums
// the covered bytes including the stored checksum and expects 0xffff.
#pragma once

#include <netinet/ip.h>
#include <netinet/ip6.h>

#include "basetypes.h"

// Streaming state for data that lies in several pieces (packet fragments).
// Start it as { initial sum, -1 }; the initial sum is 0 or a pseudo-header sum.
struct inet_csum {
  u16 sum;      // folded sum of the bytes taken so far
  s16 pending;  // odd byte left over at the end of the last piece, -1 for none
};

// The process-wide active sum routine; every checksum in the programs goes
// through it, so that start-up can choose the implementation once.
struct inet_csum_impl {
  u32 (*sum)(u32 initial, const void *data, u32 length);  // folded sum of data added to initial
};

extern struct inet_csum_impl inet_csum_active;

// Portable sum: the data as big-endian 16-bit words (an odd last byte is the
// high byte of a word with low byte 0) added to initial, folded.
u32 inet_csum_generic(u32 initial, const void *data, u32 length);

// Make inet_csum_generic the active routine; called at start-up before any
// packet is handled.
void inet_csum_select_generic();

// The active routine.
static inline u32 inet_csum(u32 initial, const void *data, u32 length) {
  return inet_csum_active.sum(initial, data, length);
}

// Add the next piece of data to the state; pieces may have any length.
void inet_csum_update(struct inet_csum *state, const void *data, u32 length);

// The finished sum of everything fed into the state, not complemented.
u16 inet_csum_fold(const struct inet_csum *state);

// Folded sum of the IPv4 pseudo-header of a transport segment of length
// bytes (the caller's transport length, not the header's total length).
u32 inet_csum_pseudo4(const struct iphdr *header, u16 length);

// Folded sum of the IPv6 pseudo-header; a next header of 0 takes the
// header's own Next Header field.
u32 inet_csum_pseudo6(const struct ip6_hdr *header, u8 next_header, u32 length);

// ---- IP header helpers ----
// Byte-wise big-endian loads and stores for header fields at any alignment.

static inline u16 inet_load16(const void *at) {
  const u8 *p = static_cast<const u8 *>(at);
  return static_cast<u16>(p[0] << 8 | p[1]);
}
static inline u32 inet_load32(const void *at) {
  const u8 *p = static_cast<const u8 *>(at);
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
static inline void inet_store16(void *at, u16 value) {
  u8 *p = static_cast<u8 *>(at);
  p[0] = static_cast<u8>(value >> 8);
  p[1] = static_cast<u8>(value);
}
static inline void inet_store32(void *at, u32 value) {
  u8 *p = static_cast<u8 *>(at);
  p[0] = static_cast<u8>(value >> 24);
  p[1] = static_cast<u8>(value >> 16);
  p[2] = static_cast<u8>(value >> 8);
  p[3] = static_cast<u8>(value);
}

// IPv4 flags-and-offset field (bytes 6-7 of the header, host order).
constexpr u16 INET_IP_DF = 0x4000;       // don't fragment
constexpr u16 INET_IP_MF = 0x2000;       // more fragments
constexpr u16 INET_IP_OFFMASK = 0x1fff;  // fragment offset in 8-byte units

// IPv6 fragment header offset-and-flags field (bytes 2-3, host order).
constexpr u16 INET_IP6F_OFFMASK = 0xfff8;  // fragment offset in bytes
constexpr u16 INET_IP6F_MORE = 0x0001;     // more fragments

// Write the header checksum of an IPv4 header of hlen bytes.
void inet_ip_set_checksum(void *header, u32 hlen);

// True when the header checksum of an IPv4 header of hlen bytes verifies.
static inline bool inet_ip_checksum_ok(const void *header, u32 hlen) { return inet_csum(0, header, hlen) == 0xffff; }

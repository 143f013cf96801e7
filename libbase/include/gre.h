// The GRE header (RFC 2784, flag bits of RFC 2890) directly after the outer
// IP header (protocol 47): flags and version, the protocol type of the
// payload and, with the checksum bit, a checksum over the GRE header and
// everything after it.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "inet.h"
#include "packet.h"

struct gre_hdr {
  u8 flags_version[2];  // big-endian: GRE_FLAG_CSUM, GRE_FLAGS_RKS, version in bits 2-0
  u8 protocol[2];       // protocol type of the payload, big-endian
};
static_assert(sizeof(struct gre_hdr) == 4);
static_assert(offsetof(struct gre_hdr, protocol) == 2);

// The header with the checksum bit set.
struct gre_csum_hdr {
  struct gre_hdr base;
  u8 checksum[2];  // Internet checksum over the GRE header and payload
  u8 reserved[2];
};
static_assert(sizeof(struct gre_csum_hdr) == 8);
static_assert(offsetof(struct gre_csum_hdr, checksum) == 4);
static_assert(offsetof(struct gre_csum_hdr, reserved) == 6);

constexpr size_t GRE_HEADER = sizeof(struct gre_hdr);
constexpr size_t GRE_CSUM_HEADER = sizeof(struct gre_csum_hdr);
constexpr u16 GRE_FLAG_CSUM = 0x8000;
// Routing, key, sequence and the two bits below them: none is supported.
constexpr u16 GRE_FLAGS_RKS = 0x7c00;
constexpr u16 GRE_VERSION_MASK = 0x0007;
constexpr u8 GRE_IPPROTO = 47;
// Transparent Ethernet bridging: the payload is a whole Ethernet frame.
constexpr u16 GRE_PROTO_TEB = 0x6558;

// Fill a header without checksum for the protocol type.
static inline void gre_header_fill(struct gre_hdr *hdr, u16 protocol) {
  hdr->flags_version[0] = hdr->flags_version[1] = 0;
  hdr->protocol[0] = static_cast<u8>(protocol >> 8);
  hdr->protocol[1] = static_cast<u8>(protocol);
}

// Pull the header from the front of a packet: 0 with the protocol type, or
// -1 (nothing pulled) with EBADMSG for a checksum that does not verify over
// every fragment, with EINVAL for a short header, routing, key or sequence
// bits, or a version other than 0.
static inline int gre_decap(struct packet *p, u16 *protocol) {
  errno = EINVAL;
  if (unlikely(packet_headsize(p) < GRE_HEADER))
    return -1;
  const auto *hdr = reinterpret_cast<const struct gre_hdr *>(p->data);
  u16 flags = static_cast<u16>(hdr->flags_version[0] << 8 | hdr->flags_version[1]);
  size_t size = GRE_HEADER;
  if (flags & GRE_FLAG_CSUM) {
    if (unlikely(packet_headsize(p) < GRE_CSUM_HEADER))
      return -1;
    struct inet_csum state = {0, -1};
    packet_foreach_fragment(f, p) inet_csum_update(&state, f->data, packet_fragsize(f));
    if (unlikely(inet_csum_fold(&state) != 0xffff)) {
      errno = EBADMSG;
      return -1;
    }
    size = GRE_CSUM_HEADER;
  }
  if (unlikely((flags & (GRE_FLAGS_RKS | GRE_VERSION_MASK)) != 0))
    return -1;
  *protocol = static_cast<u16>(hdr->protocol[0] << 8 | hdr->protocol[1]);
  packet_pull(p, size);
  return 0;
}

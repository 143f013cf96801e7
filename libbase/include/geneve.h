// The Geneve header (RFC 8926): eight fixed bytes after the UDP header,
// followed by variable options in 4-byte units, then the inner frame whose
// protocol type the header names.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "packet.h"

struct geneve_hdr {
  u8 ver_optlen;    // version (bits 7-6), option length in 4-byte units (bits 5-0)
  u8 flags;         // GENEVE_FLAG_OAM, GENEVE_FLAG_CRITICAL; bits 5-0 reserved
  u8 protocol[2];   // protocol type of the inner frame, big-endian
  u8 vni[3];        // big-endian
  u8 reserved7;
};
static_assert(sizeof(struct geneve_hdr) == 8);
static_assert(offsetof(struct geneve_hdr, flags) == 1);
static_assert(offsetof(struct geneve_hdr, protocol) == 2);
static_assert(offsetof(struct geneve_hdr, vni) == 4);
static_assert(offsetof(struct geneve_hdr, reserved7) == 7);

constexpr size_t GENEVE_HEADER = sizeof(struct geneve_hdr);
constexpr u8 GENEVE_VERSION_MASK = 0xc0;
constexpr u8 GENEVE_OPTLEN_MASK = 0x3f;
constexpr u8 GENEVE_FLAG_OAM = 0x80;       // control message
constexpr u8 GENEVE_FLAG_CRITICAL = 0x40;  // critical options present
constexpr u16 GENEVE_PORT = 6081;
// Transparent Ethernet bridging: the inner frame is a whole Ethernet frame.
constexpr u16 GENEVE_PROTO_TEB = 0x6558;

// Fill a header without options for the protocol type and VNI.
static inline void geneve_header_fill(struct geneve_hdr *hdr, u16 protocol, u32 vni) {
  hdr->ver_optlen = 0;
  hdr->flags = 0;
  hdr->protocol[0] = static_cast<u8>(protocol >> 8);
  hdr->protocol[1] = static_cast<u8>(protocol);
  hdr->vni[0] = static_cast<u8>(vni >> 16);
  hdr->vni[1] = static_cast<u8>(vni >> 8);
  hdr->vni[2] = static_cast<u8>(vni);
  hdr->reserved7 = 0;
}

// Pull the header and its options from the front of a packet: 0 with the
// protocol type and VNI, or -1 (nothing pulled) for a short header, a
// version other than 0, a control message, options beyond the first
// fragment, or critical options.
static inline int geneve_decap(struct packet *p, u16 *protocol, u32 *vni) {
  if (unlikely(packet_headsize(p) < GENEVE_HEADER))
    return -1;
  const auto *hdr = reinterpret_cast<const struct geneve_hdr *>(p->data);
  if (unlikely((hdr->ver_optlen & GENEVE_VERSION_MASK) != 0 || (hdr->flags & GENEVE_FLAG_OAM) != 0))
    return -1;
  size_t optlen = 4u * (hdr->ver_optlen & GENEVE_OPTLEN_MASK);
  if (optlen != 0 && (packet_headsize(p) < GENEVE_HEADER + optlen || (hdr->flags & GENEVE_FLAG_CRITICAL) != 0))
    return -1;
  *protocol = static_cast<u16>(hdr->protocol[0] << 8 | hdr->protocol[1]);
  *vni = static_cast<u32>(hdr->vni[0]) << 16 | hdr->vni[1] << 8 | hdr->vni[2];
  // Options may run past the first fragment only when there are none.
  packet_pull(p, GENEVE_HEADER + optlen);
  return 0;
}

// The VXLAN header (RFC 7348): eight bytes after the UDP header in front of
// a whole Ethernet frame, with a flag that says whether the 24-bit network
// identifier (VNI) is present.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "packet.h"

struct vxlan_hdr {
  u8 flags;         // VXLAN_FLAG_VNI; the other bits are ignored on receive
  u8 reserved1[3];
  u8 vni[3];        // big-endian
  u8 reserved7;
};
static_assert(sizeof(struct vxlan_hdr) == 8);
static_assert(offsetof(struct vxlan_hdr, vni) == 4);
static_assert(offsetof(struct vxlan_hdr, reserved7) == 7);

constexpr size_t VXLAN_HEADER = sizeof(struct vxlan_hdr);
constexpr u8 VXLAN_FLAG_VNI = 0x08;
constexpr u16 VXLAN_PORT = 4789;

// Fill a header for the VNI (low 24 bits).
static inline void vxlan_header_fill(struct vxlan_hdr *hdr, u32 vni) {
  hdr->flags = VXLAN_FLAG_VNI;
  hdr->reserved1[0] = hdr->reserved1[1] = hdr->reserved1[2] = 0;
  hdr->vni[0] = static_cast<u8>(vni >> 16);
  hdr->vni[1] = static_cast<u8>(vni >> 8);
  hdr->vni[2] = static_cast<u8>(vni);
  hdr->reserved7 = 0;
}

// Pull the header from the front of a packet: 0 with the VNI (0 when the
// flag says none is present), or -1 when the first fragment is too short.
static inline int vxlan_decap(struct packet *p, u32 *vni) {
  if (unlikely(packet_headsize(p) < VXLAN_HEADER))
    return -1;
  const auto *hdr = reinterpret_cast<const struct vxlan_hdr *>(p->data);
  *vni = (hdr->flags & VXLAN_FLAG_VNI) ? static_cast<u32>(hdr->vni[0]) << 16 | hdr->vni[1] << 8 | hdr->vni[2] : 0;
  packet_pull(p, VXLAN_HEADER);
  return 0;
}

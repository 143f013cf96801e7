// IEEE 802.11 MAC header: the frame-control word and its fields, and the
// three-address header that management frames carry. The frame-control word
// is the first two bytes of a frame read little-endian, whatever the host.
#pragma once

#include <cstddef>

#include "basetypes.h"

// Frame-control word fields.
constexpr u16 DOT11_FC_VERSION_MASK = 0x0003;
constexpr u16 DOT11_FC_TYPE_MASK = 0x000c;
constexpr u16 DOT11_FC_SUBTYPE_MASK = 0x00f0;
constexpr u16 DOT11_FC_TODS = 0x0100;
constexpr u16 DOT11_FC_FROMDS = 0x0200;
constexpr u16 DOT11_FC_MOREFRAGS = 0x0400;
constexpr u16 DOT11_FC_RETRY = 0x0800;
constexpr u16 DOT11_FC_PWRMGT = 0x1000;
constexpr u16 DOT11_FC_MOREDATA = 0x2000;
constexpr u16 DOT11_FC_PROTECTED = 0x4000;
constexpr u16 DOT11_FC_ORDER = 0x8000;

// Frame types (the type bits in place).
constexpr u16 DOT11_FC_TYPE_MGMT = 0x0000;
constexpr u16 DOT11_FC_TYPE_CTRL = 0x0004;
constexpr u16 DOT11_FC_TYPE_DATA = 0x0008;
constexpr u16 DOT11_FC_TYPE_EXT = 0x000c;

// The subtype number is (fc & DOT11_FC_SUBTYPE_MASK) >> DOT11_FC_SUBTYPE_SHIFT.
constexpr u16 DOT11_FC_SUBTYPE_SHIFT = 4;

// The header of management frames and of data frames with three addresses.
struct dot11_hdr {
  u8 frame_control[2];  // little-endian frame-control word
  u8 duration[2];       // duration / ID, little-endian
  u8 addr1[6];          // receiver
  u8 addr2[6];          // transmitter
  u8 addr3[6];          // BSSID, or source/destination by the DS bits
  u8 seq_ctrl[2];       // fragment number (bits 0-3), sequence number; little-endian
};
static_assert(sizeof(struct dot11_hdr) == 24);
static_assert(offsetof(struct dot11_hdr, duration) == 2);
static_assert(offsetof(struct dot11_hdr, addr1) == 4);
static_assert(offsetof(struct dot11_hdr, addr2) == 10);
static_assert(offsetof(struct dot11_hdr, addr3) == 16);
static_assert(offsetof(struct dot11_hdr, seq_ctrl) == 22);

constexpr size_t DOT11_MGMT_HDRLEN = sizeof(struct dot11_hdr);

// The frame-control word of a frame that starts with its 802.11 header.
static inline u16 dot11_fc(const struct dot11_hdr *hdr) {
  return static_cast<u16>(hdr->frame_control[0] | hdr->frame_control[1] << 8);
}

static inline u16 dot11_fc_type(u16 fc) { return fc & DOT11_FC_TYPE_MASK; }
static inline bool dot11_fc_is_mgmt(u16 fc) { return dot11_fc_type(fc) == DOT11_FC_TYPE_MGMT; }

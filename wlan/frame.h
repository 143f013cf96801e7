// Small stateless functions over 802.11 frames, element lists, channel
// numbers and names. Frame-control words are the first two octets of a frame
// read little-endian. The element functions never read outside the length
// they are given, whatever the list holds.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "wlan/dot11.h"

// Element identifiers used across the 802.11 code.
constexpr u8 DOT11_IE_SSID = 0;
constexpr u8 DOT11_IE_RATES = 1;
constexpr u8 DOT11_IE_DS = 3;
constexpr u8 DOT11_IE_TIM = 5;
constexpr u8 DOT11_IE_COUNTRY = 7;
constexpr u8 DOT11_IE_EDCA = 12;
constexpr u8 DOT11_IE_CSA = 37;
constexpr u8 DOT11_IE_ERP = 42;
constexpr u8 DOT11_IE_HT_CAPS = 45;
constexpr u8 DOT11_IE_QOS_CAPS = 46;
constexpr u8 DOT11_IE_RSN = 48;
constexpr u8 DOT11_IE_EXT_RATES = 50;
constexpr u8 DOT11_IE_HT_OPER = 61;
constexpr u8 DOT11_IE_MAX_IDLE = 90;
constexpr u8 DOT11_IE_EXT_CAPS = 127;
constexpr u8 DOT11_IE_VHT_CAPS = 191;
constexpr u8 DOT11_IE_VHT_OPER = 192;
constexpr u8 DOT11_IE_VENDOR = 221;
constexpr u8 DOT11_IE_EXTENSION = 255;
// Element id extensions (first body octet of element 255).
constexpr u8 DOT11_IE_EXT_HE_CAPS = 35;
constexpr u8 DOT11_IE_EXT_HE_OPER = 36;
// Vendor keys: OUI and type read little-endian.
constexpr u32 DOT11_VENDOR_WPA = 0x01F25000;  // 00-50-F2 type 1
constexpr u32 DOT11_VENDOR_WMM = 0x02F25000;  // 00-50-F2 type 2

// Management subtypes.
enum dot11_mgmt_subtype : u8 {
  DOT11_ASSOC_REQ = 0,
  DOT11_ASSOC_RESP = 1,
  DOT11_REASSOC_REQ = 2,
  DOT11_REASSOC_RESP = 3,
  DOT11_PROBE_REQ = 4,
  DOT11_PROBE_RESP = 5,
  DOT11_BEACON = 8,
  DOT11_ATIM = 9,
  DOT11_DISASSOC = 10,
  DOT11_AUTH = 11,
  DOT11_DEAUTH = 12,
  DOT11_ACTION = 13,
  DOT11_ACTION_NOACK = 14,
};

// Band numbers.
enum dot11_band : u8 {
  DOT11_BAND_TVWS = 0,
  DOT11_BAND_SUB1G = 1,
  DOT11_BAND_2G4 = 2,
  DOT11_BAND_3G6 = 3,
  DOT11_BAND_5G = 4,
  DOT11_BAND_60G = 5,
};

static inline u8 dot11_fc_subtype(u16 fc) { return static_cast<u8>((fc & DOT11_FC_SUBTYPE_MASK) >> DOT11_FC_SUBTYPE_SHIFT); }
// The frame-control word of a frame of at least two octets.
static inline u16 dot11_fc_of(const u8 *frame) { return static_cast<u16>(frame[0] | frame[1] << 8); }

// Little-endian fields of frames and elements.
static inline u16 dot11_le16(const u8 *b) { return static_cast<u16>(b[0] | b[1] << 8); }
static inline u32 dot11_le32(const u8 *b) {
  return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
         static_cast<u32>(b[3]) << 24;
}
static inline void dot11_put_le16(u8 *b, u16 v) {
  b[0] = static_cast<u8>(v);
  b[1] = static_cast<u8>(v >> 8);
}
static inline void dot11_put_le32(u8 *b, u32 v) {
  for (int i = 0; i < 4; i++)
    b[i] = static_cast<u8>(v >> (8 * i));
}

// Swap address 1 and address 2 and invert both the ToDS and the FromDS bit.
void dot11_reverse_frame(struct dot11_hdr *hdr);

// Centre frequency of a channel in MHz, 0 for channels outside 1-14 and 32-173.
u32 dot11_channel_to_freq(u32 channel);
// Channel of a frequency, 0 outside 2412-2472, 2484 and 5000-5999 MHz.
u32 dot11_freq_to_channel(u32 freq);
// Band number of a frequency, 0 when it is in none of the known bands.
u8 dot11_freq_to_band(u32 freq);
// Name of a band number; a larger number as decimal text of its low 8 bits.
const char *dot11_band_name(u32 band);

// Merge two MCS maps of 2-bit fields: 3 (not supported) if either has 3,
// else the smaller value.
u32 dot11_mcs_map_merge(u32 a, u32 b);

// 802.11 header length implied by a frame-control word.
u32 dot11_hdrlen(u16 fc);
// Offset of the first element of a management frame; 0 for other types.
u32 dot11_ie_offset(u16 fc);

// 1 when the element list is well formed (every element fits and the last
// ends at length), else 0.
int dot11_ie_validate(const u8 *ies, size_t length);
// First element with this id; for 221 the vendor key must match (elements
// with fewer than four data octets never do), for 255 the id extension.
const u8 *dot11_ie_find(const u8 *ies, size_t length, u8 id, u32 key);

// Name of the frame type and subtype; empty for subtypes without a name.
const char *dot11_frame_name(u16 fc);
// Name of an Action category; "Error(...)" for bit 7 set; decimal text for
// unnamed values.
const char *dot11_category_name(u8 category);

// Frame, element list and channel helpers.
#include "wlan/frame.h"

#include <cstring>

#include "text.h"

// Helpers that swap a header's direction, convert between channel, frequency and band, and turn
// frame-control words and element lists into lengths, pointers and names for display. The
// frame-control helpers split on the type bits first, because the same subtype number means
// something else under each type. For a management frame, dot11_ie_offset tells where the element
// list begins; dot11_ie_validate and dot11_ie_find then walk such a list with the same bounds
// test. A channel or frequency without a counterpart gives 0, and a code without a name is passed
// to u8_tostr.
void dot11_reverse_frame(struct dot11_hdr *hdr) {
  u8 a[6];
  memcpy(a, hdr->addr1, 6);
  memcpy(hdr->addr1, hdr->addr2, 6);
  memcpy(hdr->addr2, a, 6);
  hdr->frame_control[1] ^= static_cast<u8>((DOT11_FC_TODS | DOT11_FC_FROMDS) >> 8);
}

// Channel 1 gives 2407 + 5 = 2412 and channel 36 gives 5000 + 180 = 5180. Channel 14 lies off the
// 5 MHz grid and needs its own case.
u32 dot11_channel_to_freq(u32 channel) {
  if (channel >= 1 && channel <= 13)
    return 2407 + 5 * channel;
  if (channel == 14)
    return 2484;
  if (channel >= 32 && channel <= 173)
    return 5000 + 5 * channel;
  return 0;
}

u32 dot11_freq_to_channel(u32 freq) {
  // Division rounds down, so a frequency between two channels gets the lower one: 2414 gives 7 / 5
  // = 1.
  if (freq >= 2412 && freq <= 2472)
    return (freq - 2407) / 5;
  if (freq == 2484)
    return 14;
  if (freq >= 5000 && freq <= 5999)
    return (freq - 5000) / 5;
  return 0;
}

u8 dot11_freq_to_band(u32 freq) {
  if (freq >= 701 && freq <= 999)
    return DOT11_BAND_SUB1G;
  if (freq >= 2401 && freq <= 2499)
    return DOT11_BAND_2G4;
  if (freq >= 3601 && freq <= 3699)
    return DOT11_BAND_3G6;
  if (freq >= 4901 && freq <= 5999)
    return DOT11_BAND_5G;
  if (freq >= 58001 && freq <= 69999)
    return DOT11_BAND_60G;
  // Also the result for every frequency in the gaps between the ranges above, such as 2400 or 0.
  return DOT11_BAND_TVWS;
}

const char *dot11_band_name(u32 band) {
  static constexpr const char *names[] = {"TV white spaces", "sub 1 GHz", "2.4 GHz", "3.6 GHz", "5 GHz", "60 GHz"};
  if (band < ARRAY_SIZE(names))
    return names[band];
  return u8_tostr(static_cast<u8>(band));
}

// Merges two maps of sixteen 2-bit fields, keeping the smaller value of each pair. The value 3
// means not supported, so it must win although it is the largest: 0xE and 0x5 merge to 0xD, the
// low field from 2 and 1 to 1, the next from 3 and 1 to 3.
u32 dot11_mcs_map_merge(u32 a, u32 b) {
  u32 out = 0;
  for (unsigned i = 0; i < 32; i += 2) {
    u32 x = (a >> i) & 3, y = (b >> i) & 3;
    u32 v = (x == 3 || y == 3) ? 3 : (x < y ? x : y);
    out |= v << i;
  }
  return out;
}

u32 dot11_hdrlen(u16 fc) {
  u16 subtype = dot11_fc_subtype(fc);
  switch (dot11_fc_type(fc)) {
    case DOT11_FC_TYPE_CTRL:
      // CTS and ACK carry only a receiver address, hence 10 bytes.
      return (subtype == 12 || subtype == 13) ? 10 : 16;
    case DOT11_FC_TYPE_DATA: {
      bool four = (fc & (DOT11_FC_TODS | DOT11_FC_FROMDS)) == (DOT11_FC_TODS | DOT11_FC_FROMDS);
      // Subtype bit 3 marks QoS data: 2 bytes of QoS Control, 6 for a fourth address when both DS
      // bits are set, 4 for HT Control when Order is set, at most 36.
      if (subtype & 8)
        return 26 + (four ? 6 : 0) + ((fc & DOT11_FC_ORDER) ? 4 : 0);
      return four ? 30 : 24;
    }
    default:
      return 24;
  }
}

u32 dot11_ie_offset(u16 fc) {
  static constexpr u8 fixed[16] = {4, 6, 10, 6, 0, 12, 0, 0, 12, 0, 2, 6, 2, 1, 0, 0};
  // 0 cannot be mistaken for a real offset, which is at least 24.
  if (dot11_fc_type(fc) != DOT11_FC_TYPE_MGMT)
    return 0;
  return DOT11_MGMT_HDRLEN + fixed[dot11_fc_subtype(fc)];
}

int dot11_ie_validate(const u8 *ies, size_t length) {
  size_t left = length;
  while (left >= 2) {
    // Same as length + 2 > left, and left - 1 cannot wrap since left is at least 2. With 5 bytes
    // left, a length of 3 fits and 4 is refused.
    if (ies[1] >= left - 1)
      return 0;
    left -= 2u + ies[1];
    ies += 2u + ies[1];
  }
  // A single stray byte fails; an empty list passes.
  return left == 0;
}

// Returns the first match, pointing at its ID byte. The key counts only for vendor elements (first
// four body bytes, little-endian) and extension elements (first body byte); those that differ are
// skipped and the walk goes on.
const u8 *dot11_ie_find(const u8 *ies, size_t length, u8 id, u32 key) {
  size_t left = length;
  while (left >= 2) {
    u8 len = ies[1];
    if (len >= left - 1)
      return nullptr;
    if (ies[0] == id) {
      if (id == DOT11_IE_VENDOR) {
        if (len >= 4 && dot11_le32(ies + 2) == key)
          return ies;
      } else if (id == DOT11_IE_EXTENSION) {
        if (len >= 1 && ies[2] == key)
          return ies;
      } else {
        return ies;
      }
    }
    left -= 2u + len;
    ies += 2u + len;
  }
  return nullptr;
}

const char *dot11_frame_name(u16 fc) {
  static constexpr const char *mgmt[15] = {"Assoc-Req", "Assoc-Resp", "Reassoc-Req", "Reassoc-Resp", "Probe-Req",
                                           "Probe-Resp", "", "", "Beacon", "ATIM", "Disassoc", "Auth", "Deauth",
                                           "Action", "Action-NoACK"};
  static constexpr const char *ctrl[15] = {"", "CF-End-Ack", "", "", "BF-Rpt-Poll", "VHT-NDP", "", "Ctl-Wrap",
                                           "BAR", "BACK", "PS-Poll", "RTS", "CTS", "ACK", "CF-End"};
  static constexpr const char *ctrl_ext[11] = {"", "", "Poll", "SPR", "Grant", "DMG-CTS", "DMG-DTS", "Grant-ACK",
                                               "SSW", "SSW-Feedback", "SSW-ACK"};
  static constexpr const char *data[16] = {"Data", "Data-CF-Ack", "Data-CF-Poll", "Data-CF-Ack-Poll", "Nullfunc",
                                           "CF-Ack", "CF-Poll", "CF-Ack-Poll", "QoS-Data", "QoS-Data-CF-Ack",
                                           "QoS-Data-CF-Poll", "QoS-Data-CF-Ack-Poll", "QoS-Nullfunc", "",
                                           "QoS-CF-Poll", "QoS-CF-Ack-Poll"};
  u8 subtype = dot11_fc_subtype(fc);
  switch (dot11_fc_type(fc)) {
    case DOT11_FC_TYPE_MGMT:
      return subtype < 15 ? mgmt[subtype] : u8_tostr(subtype);
    case DOT11_FC_TYPE_CTRL:
      if (subtype == 6) {
        // Control subtype 6 reuses bits 8-11, elsewhere flags, as an extended subtype.
        u8 ext = static_cast<u8>((fc >> 8) & 15);
        return ext < ARRAY_SIZE(ctrl_ext) ? ctrl_ext[ext] : u8_tostr(subtype);
      }
      return subtype < 15 ? ctrl[subtype] : u8_tostr(subtype);
    case DOT11_FC_TYPE_DATA:
      return data[subtype];
    default:
      return u8_tostr(subtype);
  }
}

const char *dot11_category_name(u8 category) {
  static constexpr const char *names[22] = {"Spectrum-Mgt", "QoS", "DLS", "BACK", "Public", "Radio-Measure",
                                            "FT", "HT", "SA-Query", "Public-Prot", "WNM", "WNM-Unprot", "TDLS",
                                            "Mesh", "Multihop", "Self-Prot", "", "WMM", "", "", "", "VHT"};
  static constexpr const char *errors[22] = {
      "Error(Spectrum-Mgt)", "Error(QoS)", "Error(DLS)", "Error(BACK)", "Error(Public)", "Error(Radio-Measure)",
      "Error(FT)", "Error(HT)", "Error(SA-Query)", "Error(Public-Prot)", "Error(WNM)", "Error(WNM-Unprot)",
      "Error(TDLS)", "Error(Mesh)", "Error(Multihop)", "Error(Self-Prot)", "", "Error(WMM)", "", "", "",
      "Error(VHT)"};
  // The top bit marks an error reply: 0x83 has low part 3 and gives "Error(BACK)". Only names is
  // tested, so errors must keep the same order and gaps.
  u8 low = category & 0x7f;
  if (low < ARRAY_SIZE(names) && names[low][0] != '\0')
    return (category & 0x80) ? errors[low] : names[low];
  return u8_tostr(category);
}

// The packed capability bits of the low-MAC BSS record (struct dot11_lmac_mib)
// and station record (struct dot11_lsta_mib), the BSS record's template, and
// the rules that Tune-LMAC and Tune-LSTA apply to a new record.
//
// A field is named by a struct dot11_bits: the record byte that holds its
// least significant bit, the bit number there and its width. A field wider
// than what is left of that byte continues into the bytes before it, as in a
// big-endian number, so that "byte 200 bit 0 (high) and byte 201 bit 7 (low)"
// is {201, 7, 2}. Only the element code and the MIB converters read and
// write these fields; they must agree with each other.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"

struct dot11_bits {
  u16 last;   // record offset of the byte holding the field's least significant bit
  u8 shift;   // bit number of that bit within the byte
  u8 width;   // bits, 1-16
};

// A field of a record, read from at most three bytes ending at f.last.
static inline u32 dot11_bits_get(const void *record, struct dot11_bits f) {
  const u8 *b = static_cast<const u8 *>(record);
  u32 window = b[f.last];
  if (f.shift + f.width > 8)
    window |= static_cast<u32>(b[f.last - 1]) << 8;
  if (f.shift + f.width > 16)
    window |= static_cast<u32>(b[f.last - 2]) << 16;
  return (window >> f.shift) & ((1u << f.width) - 1);
}

// Store the low f.width bits of value into the field; other bits stay.
static inline void dot11_bits_set(void *record, struct dot11_bits f, u32 value) {
  u8 *b = static_cast<u8 *>(record);
  u32 mask = ((1u << f.width) - 1) << f.shift;
  u32 v = (value << f.shift) & mask;
  for (unsigned i = 0; i < 3 && (mask >> (8 * i)) != 0; i++) {
    u8 m = static_cast<u8>(mask >> (8 * i));
    b[f.last - i] = static_cast<u8>((b[f.last - i] & ~m) | static_cast<u8>(v >> (8 * i)));
  }
}

// Byte offsets of the records, for the field tables below.
#define LMAC_AT(field) static_cast<u16>(offsetof(struct dot11_lmac_mib, field))
#define LSTA_AT(field) static_cast<u16>(offsetof(struct dot11_lsta_mib, field))

// BSS record: bss_flags (198).
constexpr dot11_bits LMAC_SMPS = {198, 0, 2};            // 0 disabled, 1 static, 2 dynamic
constexpr dot11_bits LMAC_DYN_SMPS_SUPP = {198, 2, 1};   // the radio can do dynamic SM power save
constexpr dot11_bits LMAC_STATIC_SMPS_SUPP = {198, 3, 1};
constexpr dot11_bits LMAC_VHT_ONLY = {198, 4, 1};        // VHT PHY membership selector required
constexpr dot11_bits LMAC_HT_ONLY = {198, 5, 1};         // HT PHY membership selector required
constexpr dot11_bits LMAC_PRIVACY = {198, 6, 1};
// ht_params (199-200).
constexpr dot11_bits LMAC_AMPDU_EXP = {199, 2, 2};
constexpr dot11_bits LMAC_LSIG_TXOP = {199, 4, 1};
constexpr dot11_bits LMAC_AMSDU_7935 = {199, 6, 1};
constexpr dot11_bits LMAC_HT_DELAYED_BA = {199, 7, 1};
constexpr dot11_bits LMAC_DSSS_CCK_40 = {200, 1, 1};
constexpr dot11_bits LMAC_PCO_TRANSITION = {200, 2, 2};
constexpr dot11_bits LMAC_PCO = {200, 4, 1};
constexpr dot11_bits LMAC_MPDU_SPACING = {200, 5, 3};
constexpr dot11_bits LMAC_MCS_FEEDBACK = {201, 7, 2};    // 200 bit 0 high, 201 bit 7 low
// phy_options (201).
constexpr dot11_bits LMAC_HT = {201, 0, 1};
constexpr dot11_bits LMAC_ERP = {201, 1, 1};
constexpr dot11_bits LMAC_OFDM = {201, 2, 1};
constexpr dot11_bits LMAC_HR_DSSS = {201, 3, 1};
constexpr dot11_bits LMAC_RD_RESPONDER = {201, 5, 1};
constexpr dot11_bits LMAC_HTC = {201, 6, 1};
// mac_options (202).
constexpr dot11_bits LMAC_QACK = {202, 0, 1};
constexpr dot11_bits LMAC_UAPSD = {202, 1, 1};
constexpr dot11_bits LMAC_APSD = {202, 2, 1};
constexpr dot11_bits LMAC_IMMEDIATE_BA = {202, 3, 1};
constexpr dot11_bits LMAC_DELAYED_BA = {202, 4, 1};
constexpr dot11_bits LMAC_WMM = {202, 5, 1};
constexpr dot11_bits LMAC_QOS = {202, 6, 1};
constexpr dot11_bits LMAC_VHT = {202, 7, 1};
// legacy_options (203).
constexpr dot11_bits LMAC_40MHZ = {203, 2, 1};
constexpr dot11_bits LMAC_SHORT_SLOT = {203, 3, 1};
constexpr dot11_bits LMAC_DSSS_OFDM = {203, 4, 1};
constexpr dot11_bits LMAC_PBCC = {203, 6, 1};
constexpr dot11_bits LMAC_SHORT_PREAMBLE = {203, 7, 1};
// ht_phy (204).
constexpr dot11_bits LMAC_TX_STBC = {204, 0, 1};
constexpr dot11_bits LMAC_LDPC = {204, 1, 1};
constexpr dot11_bits LMAC_SGI40 = {204, 2, 1};
constexpr dot11_bits LMAC_SGI20 = {204, 3, 1};
constexpr dot11_bits LMAC_GREENFIELD = {204, 4, 1};
constexpr dot11_bits LMAC_RX_STBC = {204, 5, 3};         // receive STBC streams, HT and VHT
// ht_tx_mcs (205).
constexpr dot11_bits LMAC_TX_UEQM = {205, 1, 1};
constexpr dot11_bits LMAC_TX_MAX_SS = {205, 2, 2};       // streams minus 1
constexpr dot11_bits LMAC_TX_RX_NOT_EQUAL = {205, 4, 1};
constexpr dot11_bits LMAC_TX_MCS_DEFINED = {205, 5, 1};
constexpr dot11_bits LMAC_RX_STBC_VALID = {205, 7, 1};   // HT receive STBC enabled
// vht_params (206-209).
constexpr dot11_bits LMAC_VHT_MAX_MPDU = {206, 7, 2};    // 205 bit 0 high, 206 bit 7 low
constexpr dot11_bits LMAC_VHT_WIDTH = {206, 0, 2};
constexpr dot11_bits LMAC_VHT_TXOP_PS = {206, 2, 1};
constexpr dot11_bits LMAC_VHT_HTC = {206, 3, 1};
constexpr dot11_bits LMAC_VHT_AMPDU_EXP = {206, 4, 3};
constexpr dot11_bits LMAC_VHT_RX_ANTENNA = {207, 0, 1};
constexpr dot11_bits LMAC_VHT_LINK_ADAPT = {207, 1, 2};
constexpr dot11_bits LMAC_VHT_RX_STBC_VALID = {207, 3, 1};
constexpr dot11_bits LMAC_VHT_TX_STBC = {207, 4, 1};
constexpr dot11_bits LMAC_VHT_RX_LDPC = {207, 5, 1};
constexpr dot11_bits LMAC_VHT_SGI160 = {207, 6, 1};
constexpr dot11_bits LMAC_VHT_SGI80 = {207, 7, 1};
constexpr dot11_bits LMAC_VHT_MU_BFER = {208, 3, 1};
constexpr dot11_bits LMAC_VHT_MU_BFEE = {208, 4, 1};
constexpr dot11_bits LMAC_VHT_SU_BFER = {208, 5, 1};
constexpr dot11_bits LMAC_VHT_SU_BFEE = {208, 6, 1};
constexpr dot11_bits LMAC_VHT_TX_ANTENNA = {208, 7, 1};
constexpr dot11_bits LMAC_VHT_SOUNDING = {209, 7, 4};    // 208 bits 0-2 high, 209 bit 7 low
constexpr dot11_bits LMAC_6GHZ = {209, 1, 1};            // 6 GHz operation information present
constexpr dot11_bits LMAC_HE = {209, 2, 1};
constexpr dot11_bits LMAC_VHT_BFEE_STS = {209, 3, 4};
// he_caps (210-301): the HE operation fields at 212-214 are fixed; the rest
// is the packing of the HE views.
constexpr dot11_bits LMAC_HE_TXOP_RTS = {213, 6, 10};   // 212 high, 213 bits 6-7 low
constexpr dot11_bits LMAC_HE_PARTIAL_COLOR = {213, 1, 1};
constexpr dot11_bits LMAC_HE_TWT_OPERATION = {214, 2, 2};  // bit 3 (value 2): TWT required
constexpr dot11_bits LMAC_HE_TWT_REQUIRED = {214, 3, 1};
constexpr dot11_bits LMAC_HE_COHOSTED = {214, 6, 1};
constexpr u16 LMAC_HE_MCS = 254;                         // six 8-byte HE MCS areas
// bss_options (302-303).
constexpr dot11_bits LMAC_RADIO_MEASUREMENT = {302, 2, 1};
constexpr dot11_bits LMAC_NEIGHBOR_REPORT = {302, 3, 1};
constexpr dot11_bits LMAC_SPECTRUM_MGMT = {302, 4, 1};
constexpr dot11_bits LMAC_POWER_CAPABILITY = {302, 5, 1};
constexpr dot11_bits LMAC_PER_STA_IDLE = {302, 6, 1};
constexpr dot11_bits LMAC_MULTI_DOMAIN = {302, 7, 1};
constexpr dot11_bits LMAC_PPE_COUNT = {303, 4, 6};       // 302 bits 0-1 high, 303 bits 4-7 low

// Station record: flags (256-259), big-endian, so byte 256 holds bits 24-31.
constexpr dot11_bits LSTA_HT = {256, 0, 1};
constexpr dot11_bits LSTA_ERP = {256, 1, 1};
constexpr dot11_bits LSTA_OFDM = {256, 2, 1};
constexpr dot11_bits LSTA_HR_DSSS = {256, 3, 1};
constexpr dot11_bits LSTA_VHT_SELECTOR = {256, 4, 1};
constexpr dot11_bits LSTA_HT_SELECTOR = {256, 5, 1};
constexpr dot11_bits LSTA_RSN_FLAG = {256, 6, 1};
constexpr dot11_bits LSTA_SSID_HIDDEN_FLAG = {256, 7, 1};
constexpr dot11_bits LSTA_UAPSD = {257, 0, 1};
constexpr dot11_bits LSTA_APSD = {257, 1, 1};
constexpr dot11_bits LSTA_SHORT_SLOT = {257, 2, 1};
constexpr dot11_bits LSTA_PBCC = {257, 3, 1};
constexpr dot11_bits LSTA_SHORT_PREAMBLE = {257, 4, 1};
constexpr dot11_bits LSTA_WMM = {257, 5, 1};
constexpr dot11_bits LSTA_QOS = {257, 6, 1};
constexpr dot11_bits LSTA_VHT = {257, 7, 1};
constexpr dot11_bits LSTA_AMPDU_EXP = {258, 0, 2};
constexpr dot11_bits LSTA_AMSDU_7935 = {258, 2, 1};
constexpr dot11_bits LSTA_SMPS = {258, 3, 2};            // coded as in the BSS record
constexpr dot11_bits LSTA_IMMEDIATE_BA = {258, 5, 1};
constexpr dot11_bits LSTA_DELAYED_BA = {258, 6, 1};
constexpr dot11_bits LSTA_DSSS_OFDM = {258, 7, 1};
constexpr dot11_bits LSTA_DSSS_CCK_40 = {259, 1, 1};
constexpr dot11_bits LSTA_PCO_TRANSITION = {259, 2, 2};
constexpr dot11_bits LSTA_PCO = {259, 4, 1};
constexpr dot11_bits LSTA_MPDU_SPACING = {259, 5, 3};
// ht_flags (260-265).
constexpr dot11_bits LSTA_40MHZ = {260, 0, 1};
constexpr dot11_bits LSTA_LDPC = {260, 1, 1};
constexpr dot11_bits LSTA_LSIG_TXOP = {260, 2, 1};
constexpr dot11_bits LSTA_HT_DELAYED_BA = {260, 3, 1};
constexpr dot11_bits LSTA_RD_RESPONDER = {260, 4, 1};
constexpr dot11_bits LSTA_HTC = {260, 5, 1};
constexpr dot11_bits LSTA_MCS_FEEDBACK = {260, 6, 2};
constexpr dot11_bits LSTA_RX_STBC = {261, 0, 3};
constexpr dot11_bits LSTA_RX_STBC_VALID = {261, 3, 1};
constexpr dot11_bits LSTA_TX_STBC = {261, 4, 1};
constexpr dot11_bits LSTA_SGI40 = {261, 5, 1};
constexpr dot11_bits LSTA_SGI20 = {261, 6, 1};
constexpr dot11_bits LSTA_GREENFIELD = {261, 7, 1};
constexpr dot11_bits LSTA_VHT_MAX_MPDU = {262, 1, 2};
constexpr dot11_bits LSTA_TX_UEQM = {262, 3, 1};
constexpr dot11_bits LSTA_TX_MAX_SS = {262, 4, 2};
constexpr dot11_bits LSTA_TX_RX_NOT_EQUAL = {262, 6, 1};
constexpr dot11_bits LSTA_TX_MCS_DEFINED = {262, 7, 1};
constexpr dot11_bits LSTA_VHT_AMPDU_EXP = {263, 6, 3};   // 262 bit 0 high, 263 bits 6-7 low
constexpr dot11_bits LSTA_VHT_SGI160 = {263, 0, 1};
constexpr dot11_bits LSTA_VHT_SGI80 = {263, 1, 1};
constexpr dot11_bits LSTA_VHT_WIDTH = {263, 2, 2};
constexpr dot11_bits LSTA_VHT_TXOP_PS = {263, 4, 1};
constexpr dot11_bits LSTA_VHT_HTC = {263, 5, 1};
constexpr dot11_bits LSTA_VHT_SU_BFEE = {264, 0, 1};
constexpr dot11_bits LSTA_VHT_TX_ANTENNA = {264, 1, 1};
constexpr dot11_bits LSTA_VHT_RX_ANTENNA = {264, 2, 1};
constexpr dot11_bits LSTA_VHT_LINK_ADAPT = {264, 3, 2};
constexpr dot11_bits LSTA_VHT_RX_STBC_VALID = {264, 5, 1};
constexpr dot11_bits LSTA_VHT_TX_STBC = {264, 6, 1};
constexpr dot11_bits LSTA_VHT_RX_LDPC = {264, 7, 1};
constexpr dot11_bits LSTA_VHT_SOUNDING = {265, 1, 4};
constexpr dot11_bits LSTA_VHT_MU_BFER = {265, 5, 1};
constexpr dot11_bits LSTA_VHT_MU_BFEE = {265, 6, 1};
constexpr dot11_bits LSTA_VHT_SU_BFER = {265, 7, 1};
constexpr dot11_bits LSTA_VHT_BFEE_STS = {266, 5, 4};    // 265 bit 0 high, 266 bits 5-7 low
// qos_info (266-267) with the spectrum-management and radio-measurement bits.
constexpr dot11_bits LSTA_UAPSD_VO = {266, 0, 1};
constexpr dot11_bits LSTA_RADIO_MEASUREMENT = {266, 1, 2};  // both bits set or cleared together
constexpr dot11_bits LSTA_SPECTRUM_MGMT = {266, 3, 2};      // both bits set or cleared together
constexpr dot11_bits LSTA_QACK = {267, 1, 1};
constexpr dot11_bits LSTA_MORE_DATA_ACK = {267, 2, 1};
constexpr dot11_bits LSTA_MAX_SP = {267, 3, 2};
constexpr dot11_bits LSTA_UAPSD_BE = {267, 5, 1};
constexpr dot11_bits LSTA_UAPSD_BK = {267, 6, 1};
constexpr dot11_bits LSTA_UAPSD_VI = {267, 7, 1};
// HE (268-431): the HE flag, the HE options at 280 onwards, six 8-byte HE
// MCS areas at 314 and the PPE threshold table at 362.
constexpr dot11_bits LSTA_HE = {268, 7, 1};
constexpr dot11_bits LSTA_PPE_COUNT = {285, 6, 6};       // 284 bits 0-3 high, 285 bits 6-7 low
constexpr u16 LSTA_HE_MCS = 314;
constexpr u16 LSTA_PPE_TABLE = 362;
constexpr u16 LMAC_PPE_TABLE = LMAC_AT(ppe_thresholds);
static_assert(LMAC_PPE_TABLE == 408 && LSTA_PPE_TABLE + 64 <= sizeof(struct dot11_lsta_mib));
static_assert(LSTA_AT(flags) == 256 && LSTA_AT(qos_info) == 266 && LSTA_AT(he_flags) == 268);
static_assert(LMAC_AT(bss_flags) == 198 && LMAC_AT(vht_params) == 206 && LMAC_AT(bss_options) == 302);

constexpr unsigned DOT11_PPE_MAX = 32;  // PPE threshold entries of a record

// PPE threshold entry (two bytes): stream number 1-8, RU index 0-3 and the
// two 3-bit thresholds.
constexpr dot11_bits PPE_STREAM = {0, 4, 4};
constexpr dot11_bits PPE_RU = {0, 2, 2};
constexpr dot11_bits PPE_PPET8 = {1, 7, 3};   // byte 0 bits 0-1 high, byte 1 bit 7 low
constexpr dot11_bits PPE_PPET16 = {1, 4, 3};

// Record field helpers over the named layouts.
static inline u32 lmac_get(const struct dot11_lmac_mib *m, dot11_bits f) { return dot11_bits_get(m, f); }
static inline void lmac_set(struct dot11_lmac_mib *m, dot11_bits f, u32 v) { dot11_bits_set(m, f, v); }
static inline u32 lsta_get(const struct dot11_lsta_mib *s, dot11_bits f) { return dot11_bits_get(s, f); }
static inline void lsta_set(struct dot11_lsta_mib *s, dot11_bits f, u32 v) { dot11_bits_set(s, f, v); }

// Fill a BSS record with the constant template that a driver back end starts
// from: 195 TU response timeouts, inactivity multiplier 3, max idle period
// 292, the OBSS scan defaults and the stations' EDCA parameters.
void dot11_lmac_mib_template(struct dot11_lmac_mib *mib);

// Whether a BSS record may replace the current one (Tune-LMAC): 0, or -1 with
// EINVAL when the BSSID differs and EBUSY while stations are associated.
int dot11_lmac_mib_tune_check(const struct dot11_lmac_mib *current, const struct dot11_lmac_mib *update);

// Apply Tune-LSTA to a station record: only the SSID, its length, the
// inactivity check interval and the SSID-hidden flag are taken. -1 with
// EINVAL (nothing changed) for an SSID longer than 32 octets.
int dot11_lsta_mib_tune(struct dot11_lsta_mib *sta, const struct dot11_lsta_mib *update);

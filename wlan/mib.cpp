// MIB views, their converters, the PHY channel ordering and the statistics
// operations.
#include "wlan/mib.h"

#include <cstring>

#include "wlan/lmac_mib.h"

namespace {

// Where an option flag of the station configuration view lives in a record.
// A flag of width 2 is read from its low bit and written to both bits.
struct option_bit {
  u32 option;
  // Position as byte, shift and width: last is the byte holding the field's lowest bit, and shift
  // is that bit's place in the byte.
  dot11_bits bits;
};

// This table is only read from, since mib_set_bss takes no option word. It has no row for the RSNA
// or SSID-hidden option, so reading a BSS record leaves those two bits of the view as they were.
constexpr option_bit lmac_options[] = {
    {DOT11_MIB_SPECTRUM_MGMT, LMAC_SPECTRUM_MGMT},
    {DOT11_MIB_MULTI_DOMAIN, LMAC_MULTI_DOMAIN},
    {DOT11_MIB_HT_ONLY, LMAC_HT_ONLY},
    {DOT11_MIB_VHT_ONLY, LMAC_VHT_ONLY},
    {DOT11_MIB_HR_DSSS, LMAC_HR_DSSS},
    {DOT11_MIB_OFDM, LMAC_OFDM},
    {DOT11_MIB_ERP, LMAC_ERP},
    {DOT11_MIB_HT, LMAC_HT},
    {DOT11_MIB_VHT, LMAC_VHT},
    {DOT11_MIB_HE, LMAC_HE},
    {DOT11_MIB_RADIO_MEASUREMENT, LMAC_RADIO_MEASUREMENT},
    {DOT11_MIB_QOS, LMAC_QOS},
    {DOT11_MIB_WMM, LMAC_WMM},
    {DOT11_MIB_DELAYED_BA, LMAC_DELAYED_BA},
    {DOT11_MIB_IMMEDIATE_BA, LMAC_IMMEDIATE_BA},
    {DOT11_MIB_APSD, LMAC_APSD},
    {DOT11_MIB_UAPSD, LMAC_UAPSD},
    {DOT11_MIB_QACK, LMAC_QACK},
    {DOT11_MIB_POWER_CAPABILITY, LMAC_POWER_CAPABILITY},
    {DOT11_MIB_NEIGHBOR_REPORT, LMAC_NEIGHBOR_REPORT},
};

// The flags a station record keeps; all but the SSID-hidden flag are
// written back by mib_set_station.
constexpr option_bit lsta_options[] = {
    {DOT11_MIB_HR_DSSS, LSTA_HR_DSSS},
    {DOT11_MIB_OFDM, LSTA_OFDM},
    {DOT11_MIB_ERP, LSTA_ERP},
    {DOT11_MIB_HT, LSTA_HT},
    {DOT11_MIB_VHT, LSTA_VHT},
    {DOT11_MIB_HE, LSTA_HE},
    {DOT11_MIB_QOS, LSTA_QOS},
    {DOT11_MIB_WMM, LSTA_WMM},
    {DOT11_MIB_DELAYED_BA, LSTA_DELAYED_BA},
    {DOT11_MIB_IMMEDIATE_BA, LSTA_IMMEDIATE_BA},
    {DOT11_MIB_APSD, LSTA_APSD},
    {DOT11_MIB_UAPSD, LSTA_UAPSD},
    {DOT11_MIB_QACK, LSTA_QACK},
    {DOT11_MIB_SPECTRUM_MGMT, LSTA_SPECTRUM_MGMT},
    {DOT11_MIB_RADIO_MEASUREMENT, LSTA_RADIO_MEASUREMENT},
    {DOT11_MIB_SSID_HIDDEN, LSTA_SSID_HIDDEN_FLAG},
};

// Each listed option is set or cleared, never merged, so a record read later overrides an earlier
// one. Option bits without a row in the table keep their value.
void options_get(u32 *options, const void *record, const option_bit *table, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (dot11_bits_get(record, table[i].bits) & 1)
      *options |= table[i].option;
    else
      *options &= ~table[i].option;
  }
}

void options_set(void *record, u32 options, const option_bit *table, size_t n) {
  // The value 0xffff has ones for every bit of a field of up to 16 bits, so a flag of width 2 gets
  // both bits without a special case here.
  for (size_t i = 0; i < n; i++)
    dot11_bits_set(record, table[i].bits, (options & table[i].option) ? 0xffffu : 0);
}

// Flags of the high-MAC records that the view takes.
constexpr u8 HMAC_HT = 0x40;

// The callers pass a masked flag byte, and the conversion to bool turns any non-zero result such
// as 0x40 into true.
void flag_copy(u32 *options, u32 option, bool set) {
  if (set)
    *options |= option;
  else
    *options &= ~option;
}

// Five 16-bit reason and status codes from a record's bytes.
void codes_get(struct dot11_mib_station_config *v, const void *record, size_t offset) {
  const u8 *b = static_cast<const u8 *>(record) + offset;
  // The order of these pointers is the order of the codes in the records, and codes_put must list
  // its values in the same order. All ten bytes from offset on belong to the five codes.
  u16 *out[5] = {&v->dot11DisassociateReason, &v->dot11DeauthenticateReason, &v->dot11AuthenticateFailStatus,
                 &v->dot11AssociateFailStatus, &v->dot11ReassociateFailStatus};
  // The codes are stored high byte first, so the bytes 0x01 0x02 give 0x0102. Reading them byte by
  // byte works on any host order and at any alignment.
  for (int i = 0; i < 5; i++)
    *out[i] = static_cast<u16>(b[2 * i] << 8 | b[2 * i + 1]);
}

// Inverse of codes_get: the same five codes in the same order, high byte first. The offset is a
// parameter because the codes start at a different member of each record type.
void codes_put(void *record, size_t offset, const struct dot11_mib_station_config *v) {
  u8 *b = static_cast<u8 *>(record) + offset;
  const u16 in[5] = {v->dot11DisassociateReason, v->dot11DeauthenticateReason, v->dot11AuthenticateFailStatus,
                     v->dot11AssociateFailStatus, v->dot11ReassociateFailStatus};
  for (int i = 0; i < 5; i++) {
    b[2 * i] = static_cast<u8>(in[i] >> 8);
    b[2 * i + 1] = static_cast<u8>(in[i]);
  }
}

// The HE view fields and where the two records keep them. Bytes 210-213 and
// 215-229 of the BSS record correspond to 280-283 and 286-300 of the station
// record; the fields of BSS byte 214 sit around the station's PPE count at
// 284-285.
struct he_field {
  u16 view;   // offset of the field in its view
  u8 size;    // 1 or 2 bytes
  // Place in the BSS record, used when the station argument of he_get or he_put is false; lsta
  // below is used when it is true.
  dot11_bits lmac;
  dot11_bits lsta;
};

// Only the position of the byte changes, never shift or width: byte 213 maps to 283 and byte 215
// to 286. Byte 214 must not pass through here, as its fields do not keep their order in the
// station record; their rows spell out both places.
constexpr dot11_bits station_of(dot11_bits b) {
  return {static_cast<u16>(b.last + (b.last <= 213 ? 70 : 71)), b.shift, b.width};
}
// Builds a row whose station place follows from the BSS place, so {215, 6, 2} gets {286, 6, 2} as
// its partner.
constexpr he_field same(u16 view, u8 size, dot11_bits lmac) { return {view, size, lmac, station_of(lmac)}; }

// The tables hold byte offsets into the views, which lets one pair of loops, he_get and he_put,
// serve three different view types.
#define HESC(f) static_cast<u16>(offsetof(struct dot11_mib_he_station_config, f))
#define HEBF(f) static_cast<u16>(offsetof(struct dot11_mib_he_beamforming, f))
#define HEPHY(f) static_cast<u16>(offsetof(struct dot11_mib_he_phy, f))

// The first row is the HE flag itself, which lies outside the HE byte range and is also reached
// through the option tables. The TXOP RTS threshold is the only field two bytes wide in its view.
// Each row drives reading, writing and the layout check alike.
constexpr he_field he_config_fields[] = {
    {HESC(implemented), 1, LMAC_HE, LSTA_HE},
    same(HESC(htc_he), 1, {210, 7, 1}),
    same(HESC(twt_requester), 1, {210, 6, 1}),
    same(HESC(twt_responder), 1, {210, 5, 1}),
    same(HESC(all_ack), 1, {210, 4, 1}),
    same(HESC(trs), 1, {210, 3, 1}),
    same(HESC(bsr), 1, {210, 2, 1}),
    same(HESC(broadcast_twt), 1, {210, 1, 1}),
    same(HESC(ba_bitmap_32), 1, {210, 0, 1}),
    same(HESC(mu_cascading), 1, {211, 7, 1}),
    same(HESC(ack_enabled_aggregation), 1, {211, 6, 1}),
    same(HESC(om_control), 1, {211, 5, 1}),
    same(HESC(ofdma_ra), 1, {211, 4, 1}),
    same(HESC(amsdu_fragmentation), 1, {211, 3, 1}),
    same(HESC(flexible_twt_schedule), 1, {211, 2, 1}),
    same(HESC(rx_control_frame_multibss), 1, {211, 1, 1}),
    same(HESC(bsrp_bqrp_ampdu_aggregation), 1, {211, 0, 1}),
    same(HESC(txop_rts_threshold), 2, LMAC_HE_TXOP_RTS),
    same(HESC(bqr), 1, {213, 0, 1}),
    same(HESC(partial_bss_color), 1, LMAC_HE_PARTIAL_COLOR),
    same(HESC(psr_responder), 1, {213, 2, 1}),
    same(HESC(ndp_feedback_report), 1, {213, 3, 1}),
    same(HESC(ops), 1, {213, 4, 1}),
    same(HESC(amsdu_not_under_ba), 1, {213, 5, 1}),
    {HESC(subchannel_selective_tx), 1, {214, 0, 1}, {285, 0, 1}},
    {HESC(ul_2x996_ru), 1, {214, 1, 1}, {285, 1, 1}},
    {HESC(twt_operation), 1, LMAC_HE_TWT_OPERATION, {284, 6, 2}},
    {HESC(om_control_ul_mu_disable_rx), 1, {214, 4, 1}, {285, 2, 1}},
    {HESC(he_vht_trigger_rx), 1, {214, 5, 1}, {284, 4, 1}},
    {HESC(cohosted_bss), 1, LMAC_HE_COHOSTED, {284, 5, 1}},
    same(HESC(link_adaptation), 1, {215, 6, 2}),
    same(HESC(multi_tid_rx), 1, {215, 3, 3}),
    same(HESC(multi_tid_tx), 1, {215, 0, 3}),
    same(HESC(dyn_frag_level), 1, {216, 6, 2}),
    same(HESC(min_frag_size), 1, {216, 4, 2}),
    same(HESC(max_frag_msdus), 1, {216, 1, 3}),
    same(HESC(ampdu_exp_ext), 1, {217, 6, 2}),
    same(HESC(trigger_mac_padding), 1, {217, 4, 2}),
};

// These fields come from BSS bytes 218 to 221, and no row needs a station place of its own. A row
// holds one contiguous bit field, such as the four-bit max_nc in the low half of byte 219.
constexpr he_field he_bf_fields[] = {
    same(HEBF(su_beamformee), 1, {218, 7, 1}),
    same(HEBF(su_beamformer), 1, {218, 6, 1}),
    same(HEBF(mu_beamformer), 1, {218, 5, 1}),
    same(HEBF(ng16_su_feedback), 1, {218, 4, 1}),
    same(HEBF(ng16_mu_feedback), 1, {218, 3, 1}),
    same(HEBF(codebook_42_su_feedback), 1, {218, 2, 1}),
    same(HEBF(codebook_75_mu_feedback), 1, {218, 1, 1}),
    same(HEBF(triggered_su_feedback), 1, {218, 0, 1}),
    same(HEBF(triggered_mu_feedback), 1, {219, 7, 1}),
    same(HEBF(triggered_cqi_feedback), 1, {219, 6, 1}),
    same(HEBF(nontriggered_cqi_feedback), 1, {219, 5, 1}),
    same(HEBF(max_nc), 1, {219, 0, 4}),
    same(HEBF(bfee_sts_80), 1, {220, 4, 4}),
    same(HEBF(bfee_sts_160), 1, {220, 0, 4}),
    same(HEBF(sounding_80), 1, {221, 4, 4}),
    same(HEBF(sounding_160), 1, {221, 0, 4}),
};

// These fields come from BSS bytes 222 to 229. The channel width set takes the upper seven bits of
// byte 222 and the device class the lowest one.
constexpr he_field he_phy_fields[] = {
    same(HEPHY(channel_width_set), 1, {222, 1, 7}),
    same(HEPHY(device_class), 1, {222, 0, 1}),
    same(HEPHY(punctured_preamble_rx), 1, {223, 4, 4}),
    same(HEPHY(midamble_max_nsts), 1, {223, 2, 2}),
    same(HEPHY(dcm_max_ru), 1, {223, 0, 2}),
    same(HEPHY(dcm_tx_constellation), 1, {224, 6, 2}),
    same(HEPHY(dcm_tx_nss), 1, {224, 5, 1}),
    same(HEPHY(dcm_rx_constellation), 1, {224, 3, 2}),
    same(HEPHY(dcm_rx_nss), 1, {224, 2, 1}),
    same(HEPHY(stbc_tx_80), 1, {225, 7, 1}),
    same(HEPHY(stbc_rx_80), 1, {225, 6, 1}),
    same(HEPHY(stbc_tx_160), 1, {225, 5, 1}),
    same(HEPHY(stbc_rx_160), 1, {225, 4, 1}),
    same(HEPHY(ldpc_payload), 1, {226, 7, 1}),
    same(HEPHY(su_ppdu_1x_ltf_08gi), 1, {226, 6, 1}),
    same(HEPHY(ndp_4x_ltf_32gi), 1, {226, 5, 1}),
    same(HEPHY(doppler_rx), 1, {226, 4, 1}),
    same(HEPHY(doppler_tx), 1, {226, 3, 1}),
    same(HEPHY(full_bw_ul_mu_mimo), 1, {226, 2, 1}),
    same(HEPHY(partial_bw_ul_mu_mimo), 1, {226, 1, 1}),
    same(HEPHY(rx_partial_bw_su_20mhz), 1, {226, 0, 1}),
    same(HEPHY(partial_bw_er), 1, {227, 7, 1}),
    same(HEPHY(partial_bw_dl_mu_mimo), 1, {227, 6, 1}),
    same(HEPHY(psr_sr), 1, {227, 5, 1}),
    same(HEPHY(power_boost_factor), 1, {227, 4, 1}),
    same(HEPHY(su_mu_ppdu_4x_ltf_08gi), 1, {227, 3, 1}),
    same(HEPHY(er_su_ppdu_4x_ltf_08gi), 1, {227, 2, 1}),
    same(HEPHY(mhz20_in_40_2g4), 1, {227, 1, 1}),
    same(HEPHY(mhz20_in_160), 1, {227, 0, 1}),
    same(HEPHY(mhz80_in_160), 1, {228, 7, 1}),
    same(HEPHY(er_su_ppdu_1x_ltf_08gi), 1, {228, 6, 1}),
    same(HEPHY(midamble_2x_1x_ltf), 1, {228, 5, 1}),
    same(HEPHY(longer_16_sigb), 1, {228, 4, 1}),
    same(HEPHY(rx_1024qam_lt242), 1, {228, 3, 1}),
    same(HEPHY(tx_1024qam_lt242), 1, {228, 2, 1}),
    same(HEPHY(rx_full_bw_su_compressed_sigb), 1, {228, 1, 1}),
    same(HEPHY(rx_full_bw_su_noncompressed_sigb), 1, {228, 0, 1}),
    same(HEPHY(punctured_sounding), 1, {229, 7, 1}),
};

#undef HESC
#undef HEBF
#undef HEPHY

// No two fields of a record share a bit, and the HE fields stay clear of
// the HE MCS areas, the PPE count and the rest of the record.
struct bit_use {
  // One entry for each bit of the BSS record, used for the station check too. The BSS record must
  // therefore reach at least as far as the station's HE range, or the constant evaluation would
  // index past the array and not compile.
  bool used[8 * sizeof(struct dot11_lmac_mib)] = {};
  // Goes false at the first conflict and is never set back, so one bad field fails the whole
  // check.
  bool ok = true;
  constexpr void take(dot11_bits b, unsigned lo, unsigned hi) {
    // Index of the field's highest bit. For {215, 3, 3} it is 8 * 215 + 4 - 2 = 1722, and the loop
    // takes bits 1722 to 1724, which are bits 5 to 3 of byte 215. Counting from the top also lets
    // a field run across a byte boundary.
    unsigned first = 8u * b.last + (7u - b.shift) - (b.width - 1u);
    for (unsigned i = first; i < first + b.width; i++) {
      // Bits numbered from the most significant bit of byte 0.
      if (i / 8 < lo || i / 8 >= hi || used[i])
        ok = false;
      else
        used[i] = true;
    }
  }
};

template <size_t N>
constexpr void take_all(bit_use &u, const he_field (&table)[N], bool station, unsigned lo, unsigned hi) {
  // A row in the byte of the HE flag is left out, because that flag sits outside lo to hi and
  // would fail the range test.
  for (const auto &f : table)
    if (!(f.lmac.last == LMAC_HE.last && !station) && !(f.lsta.last == LSTA_HE.last && station))
      u.take(station ? f.lsta : f.lmac, lo, hi);
}

constexpr bool he_layout_ok(bool station) {
  bit_use u;
  // The range starts at the first HE byte of the record and ends before its first MCS byte, hi
  // itself being excluded.
  unsigned lo = station ? 280 : 210, hi = station ? LSTA_HE_MCS : LMAC_HE_MCS;
  take_all(u, he_config_fields, station, lo, hi);
  take_all(u, he_bf_fields, station, lo, hi);
  take_all(u, he_phy_fields, station, lo, hi);
  // In the station record the PPE count lies among the HE fields, so it has to claim its bits too.
  if (station)
    u.take(LSTA_PPE_COUNT, lo, hi);
  return u.ok;
}
// Both layouts are checked while compiling: a row that overlaps another or leaves the range stops
// the build.
static_assert(he_layout_ok(false) && he_layout_ok(true));

// The six HE MCS areas: offset of each map in the view, in table order.
constexpr u16 he_maps[6] = {
    static_cast<u16>(offsetof(struct dot11_mib_he_station_config, rx_mcs_80)),
    static_cast<u16>(offsetof(struct dot11_mib_he_station_config, tx_mcs_80)),
    static_cast<u16>(offsetof(struct dot11_mib_he_station_config, rx_mcs_160)),
    static_cast<u16>(offsetof(struct dot11_mib_he_station_config, tx_mcs_160)),
    static_cast<u16>(offsetof(struct dot11_mib_he_station_config, rx_mcs_8080)),
    static_cast<u16>(offsetof(struct dot11_mib_he_station_config, tx_mcs_8080)),
};

// Every field in the table is overwritten in the view, whatever it held before. The table must
// belong to the type behind view, since the void pointer hides a mismatch from the compiler.
template <size_t N>
void he_get(void *view, const void *record, const he_field (&table)[N], bool station) {
  u8 *v = static_cast<u8 *>(view);
  for (const auto &f : table) {
    u32 value = dot11_bits_get(record, station ? f.lsta : f.lmac);
    if (f.size == 2) {
      u16 w = static_cast<u16>(value);
      // The view is addressed as bytes here, and memcpy stores the 16-bit value in host order
      // without an aligned or typed pointer.
      memcpy(v + f.view, &w, 2);
    } else {
      v[f.view] = static_cast<u8>(value);
    }
  }
}

// Inverse of he_get over the same tables, so what one writes the other reads back from the same
// bits.
template <size_t N>
void he_put(void *record, const void *view, const he_field (&table)[N], bool station) {
  const u8 *v = static_cast<const u8 *>(view);
  for (const auto &f : table) {
    // For a two-byte field this first byte is only a placeholder; the full value replaces it
    // below.
    u32 value = v[f.view];
    if (f.size == 2) {
      u16 w;
      memcpy(&w, v + f.view, 2);
      value = w;
    }
    dot11_bits_set(record, station ? f.lsta : f.lmac, value);
  }
}

// The areas are six runs of eight bytes, 48 in all, one byte for each stream. Entry s of map i is
// at 8 * i + s, so map 2, entry 3 is byte 19. Only the low two bits are a value: a byte of 0x07
// reads as 3.
void maps_get(struct dot11_mib_he_station_config *view, const u8 *areas) {
  u8 *v = reinterpret_cast<u8 *>(view);
  for (int i = 0; i < 6; i++)
    for (int s = 0; s < 8; s++)
      v[he_maps[i] + s] = areas[8 * i + s] & 3;
}

// Uses the order of he_maps like maps_get. The upper six bits of each area byte are written as
// zero, not preserved.
void maps_put(u8 *areas, const struct dot11_mib_he_station_config *view) {
  const u8 *v = reinterpret_cast<const u8 *>(view);
  for (int i = 0; i < 6; i++)
    for (int s = 0; s < 8; s++)
      areas[8 * i + s] = v[he_maps[i] + s] & 3;
}

void ppe_put(u8 *table, void *record, dot11_bits count_field, const u8 *entries, unsigned count) {
  // No thresholds means no change: the record keeps its old table and count, so a count of 0 does
  // not clear them.
  if (count == 0 || entries == nullptr)
    return;
  // The limit has to come before the copy, as it bounds both the bytes written to the table and
  // the count stored with it.
  if (count > DOT11_PPE_MAX)
    count = DOT11_PPE_MAX;
  // An entry takes two bytes, so 3 entries copy 6 bytes. Older entries behind them stay in the
  // table, and the stored count is what marks them as unused.
  memcpy(table, entries, 2 * count);
  dot11_bits_set(record, count_field, count);
}

template <typename T>
T later(T own, T other) {
  // The signed difference keeps the order right when 32-bit times wrap: 5 against 0xfffffff0 gives
  // 21, so 5 is the later one. This holds while the two are less than half the range apart. Equal
  // times return own.
  return static_cast<s32>(own - other) >= 0 ? own : other;
}

}  // namespace

// Null records are skipped and the others are applied in order, each overwriting the fields it
// shares with those before it. With all five given, the station ID goes from the PHY address
// through the BSSID to the station's address. Fields that no given record supplies keep the
// caller's values, so the view should be initialised beforehand.
void mib_get_station_config(struct dot11_mib_station_config *v, const struct dot11_phy_mib *phy,
                            const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                            const struct dot11_lsta_mib *lsta, const struct dot11_hsta_mib *hsta) {
  if (phy) {
    memcpy(v->dot11StationID, phy->mac, 6);
    v->dot11BeaconPeriod = phy->beacon_period.get();
    v->dot11DTIMPeriod = phy->dtim_period;
    memcpy(v->dot11CountryString, phy->country, 4);
  }
  if (lmac) {
    memcpy(v->dot11StationID, lmac->bssid, 6);
    v->dot11AuthenticationResponseTimeOut = lmac->auth_timeout.get();
    v->dot11AssociationResponseTimeOut = lmac->assoc_timeout.get();
    v->dot11BSSMaxIdlePeriod = lmac->max_idle_period.get();
    codes_get(v, lmac, offsetof(struct dot11_lmac_mib, disassoc_reason));
    v->bss_config = lmac->sta_config;
    // The count is limited to the 12 entries of the rate set. All 12 bytes are copied whatever the
    // count, so entries past num_rates carry no meaning.
    v->num_rates = lmac->num_rates > 12 ? 12 : lmac->num_rates;
    memcpy(v->dot11OperationalRateSet, lmac->rates, 12);
    memcpy(v->dot11CountryString, lmac->country, 4);
    options_get(&v->options, lmac, lmac_options, ARRAY_SIZE(lmac_options));
  }
  if (hmac) {
    memcpy(v->dot11StationID, hmac->bssid, 6);
    codes_get(v, hmac, offsetof(struct dot11_hmac_mib, disassoc_reason));
    // Replaces the QoS and HT options that the lower record may just have set; RSNA can come only
    // from the two high-MAC records.
    flag_copy(&v->options, DOT11_MIB_QOS, hmac->flags & DOT11_HMAC_QOS);
    flag_copy(&v->options, DOT11_MIB_HT, hmac->flags & HMAC_HT);
    flag_copy(&v->options, DOT11_MIB_RSNA, hmac->flags & DOT11_HMAC_RSN);
  }
  if (lsta) {
    memcpy(v->dot11StationID, lsta->sta, 6);
    v->dot11AuthenticationResponseTimeOut = lsta->auth_timeout.get();
    v->dot11AssociationResponseTimeOut = lsta->assoc_timeout.get();
    v->dot11BSSMaxIdlePeriod = lsta->max_idle_period.get();
    codes_get(v, lsta, offsetof(struct dot11_lsta_mib, disassoc_reason));
    // The association ID is taken from this record alone, so without it the view's value is left
    // as it was.
    v->dot11AssociationID = lsta->aid.get();
    v->num_rates = lsta->num_rates > 12 ? 12 : lsta->num_rates;
    memcpy(v->dot11OperationalRateSet, lsta->rates, 12);
    // The view holds 32 SSID bytes and gets no terminator here, so readers must go by ssid_len.
    v->ssid_len = lsta->ssid_len > 32 ? 32 : lsta->ssid_len;
    memcpy(v->dot11DesiredSSID, lsta->ssid, 32);
    options_get(&v->options, lsta, lsta_options, ARRAY_SIZE(lsta_options));
  }
  if (hsta) {
    memcpy(v->dot11StationID, hsta->sta, 6);
    codes_get(v, hsta, offsetof(struct dot11_hsta_mib, disassoc_reason));
    // Applied last, so for HT, QoS and RSNA the station's high-MAC record has the final word over
    // all the records above.
    flag_copy(&v->options, DOT11_MIB_HT, hsta->flags & DOT11_HSTA_HT);
    flag_copy(&v->options, DOT11_MIB_QOS, hsta->flags & DOT11_HSTA_QOS);
    flag_copy(&v->options, DOT11_MIB_RSNA, hsta->flags & DOT11_HSTA_PROTECTED);
  }
}

// With both records given, the station's values replace the BSS's completely, because both passes
// cover the same table and all six maps. With neither, the view is left untouched.
void mib_get_he_station_config(struct dot11_mib_he_station_config *view, const struct dot11_lmac_mib *lmac,
                               const struct dot11_lsta_mib *lsta) {
  if (lmac) {
    he_get(view, lmac, he_config_fields, false);
    maps_get(view, reinterpret_cast<const u8 *>(lmac) + LMAC_HE_MCS);
  }
  if (lsta) {
    he_get(view, lsta, he_config_fields, true);
    maps_get(view, reinterpret_cast<const u8 *>(lsta) + LSTA_HE_MCS);
  }
}

// The station record is read second and wins when both are given; a null record contributes
// nothing.
void mib_get_he_beamforming(struct dot11_mib_he_beamforming *view, const struct dot11_lmac_mib *lmac,
                            const struct dot11_lsta_mib *lsta) {
  if (lmac)
    he_get(view, lmac, he_bf_fields, false);
  if (lsta)
    he_get(view, lsta, he_bf_fields, true);
}

// Follows the same rule as the other HE getters: the station's values replace those of the BSS
// when both are present.
void mib_get_he_phy(struct dot11_mib_he_phy *view, const struct dot11_lmac_mib *lmac,
                    const struct dot11_lsta_mib *lsta) {
  if (lmac)
    he_get(view, lmac, he_phy_fields, false);
  if (lsta)
    he_get(view, lsta, he_phy_fields, true);
}

// Each null argument leaves its part of the record as it is, so a caller can update the
// configuration, one HE view or the thresholds separately.
void mib_set_station(struct dot11_lsta_mib *lsta, const struct dot11_mib_station_config *c,
                     const struct dot11_mib_he_station_config *he_config,
                     const struct dot11_mib_he_beamforming *he_bf, const struct dot11_mib_he_phy *he_phy,
                     const u8 *ppe_thresholds, unsigned ppe_count) {
  if (c) {
    memcpy(lsta->sta, c->dot11StationID, 6);
    lsta->auth_timeout.set(c->dot11AuthenticationResponseTimeOut);
    lsta->assoc_timeout.set(c->dot11AssociationResponseTimeOut);
    lsta->max_idle_period.set(c->dot11BSSMaxIdlePeriod);
    codes_put(lsta, offsetof(struct dot11_lsta_mib, disassoc_reason), c);
    lsta->aid.set(c->dot11AssociationID);
    // Limits the count on the way in as mib_get_station_config does on the way out, so a stored
    // count never exceeds the 12 rates.
    lsta->num_rates = c->num_rates > 12 ? 12 : c->num_rates;
    memcpy(lsta->rates, c->dot11OperationalRateSet, 12);
    lsta->ssid_len = c->ssid_len > 32 ? 32 : c->ssid_len;
    memcpy(lsta->ssid, c->dot11DesiredSSID, 32);
    // The copy above fills 32 bytes, and the terminator behind them keeps even an SSID of full
    // length a valid C string.
    lsta->ssid[32] = '\0';
    // Every kept flag but the SSID-hidden one, which only Tune-LSTA sets.
    options_set(lsta, c->options, lsta_options, ARRAY_SIZE(lsta_options) - 1);
  }
  if (he_config) {
    // This must follow the option flags: its first row writes the HE flag again, so the
    // implemented field overrides DOT11_MIB_HE from the configuration when both are given.
    he_put(lsta, he_config, he_config_fields, true);
    maps_put(reinterpret_cast<u8 *>(lsta) + LSTA_HE_MCS, he_config);
  }
  if (he_bf)
    he_put(lsta, he_bf, he_bf_fields, true);
  if (he_phy)
    he_put(lsta, he_phy, he_phy_fields, true);
  ppe_put(reinterpret_cast<u8 *>(lsta) + LSTA_PPE_TABLE, lsta, LSTA_PPE_COUNT, ppe_thresholds, ppe_count);
}

// Writes only the HE fields, the MCS maps and the thresholds of the BSS record; its rates,
// timeouts and reason codes are not touched. Null arguments leave their part unchanged.
void mib_set_bss(struct dot11_lmac_mib *lmac, const struct dot11_mib_he_station_config *he_config,
                 const struct dot11_mib_he_beamforming *he_bf, const struct dot11_mib_he_phy *he_phy,
                 const u8 *ppe_thresholds, unsigned ppe_count) {
  if (he_config) {
    // Also sets the BSS record's HE flag from the implemented field, which mib_get_station_config
    // then reports as DOT11_MIB_HE.
    he_put(lmac, he_config, he_config_fields, false);
    maps_put(reinterpret_cast<u8 *>(lmac) + LMAC_HE_MCS, he_config);
  }
  if (he_bf)
    he_put(lmac, he_bf, he_bf_fields, false);
  if (he_phy)
    he_put(lmac, he_phy, he_phy_fields, false);
  ppe_put(lmac->ppe_thresholds, lmac, LMAC_PPE_COUNT, ppe_thresholds, ppe_count);
}

const u8 *mib_ppe_thresholds(const struct dot11_lmac_mib *lmac, const struct dot11_lsta_mib *lsta,
                             unsigned *count) {
  unsigned n = 0;
  const u8 *table = nullptr;
  // A station record takes precedence even when its count is 0; there is no fallback to the BSS
  // thresholds.
  if (lsta) {
    n = lsta_get(lsta, LSTA_PPE_COUNT);
    table = reinterpret_cast<const u8 *>(lsta) + LSTA_PPE_TABLE;
  } else if (lmac) {
    n = lmac_get(lmac, LMAC_PPE_COUNT);
    table = lmac->ppe_thresholds;
  }
  *count = n > DOT11_PPE_MAX ? DOT11_PPE_MAX : n;
  // The pointer leads into the record itself, so it is valid only as long as the record is. It is
  // null only when both records are, and a count of 0 can come with a non-null table.
  return table;
}

int mib_caps_compare(const struct dot11_phy_mib *a, const struct dot11_phy_mib *b) {
  // The order of the entries is the order of significance, and the first difference decides. The
  // 40 MHz flag is reduced to 0 or 1 so that its bit position does not affect the result.
  const int av[6] = {a->channel, a->ht_primary_channel, a->ht_secondary_channel,
                     (a->flags.get() & DOT11_PHY_40MHZ) ? 1 : 0, a->vht_center_channel0, a->vht_center_channel1};
  const int bv[6] = {b->channel, b->ht_primary_channel, b->ht_secondary_channel,
                     (b->flags.get() & DOT11_PHY_40MHZ) ? 1 : 0, b->vht_center_channel0, b->vht_center_channel1};
  for (int i = 0; i < 6; i++)
    if (av[i] != bv[i])
      return av[i] - bv[i];
  return 0;
}

void dot11_stats_add(struct dot11_stats *t, const struct dot11_stats *d) {
  // The sum is cut back to 16 bits, so a negative change stored as a wrapped value still works: 5
  // + 65534 gives 3.
  t->associated = static_cast<u16>(t->associated + d->associated);
  t->rx_fragments += d->rx_fragments;
  t->rx_octets += d->rx_octets;
  t->rx_frames += d->rx_frames;
  t->rx_amsdu_frames += d->rx_amsdu_frames;
  t->rx_amsdu_octets += d->rx_amsdu_octets;
  t->tx_fragments += d->tx_fragments;
  t->tx_octets += d->tx_octets;
  t->tx_frames += d->tx_frames;
  t->tx_broadcast_frames += d->tx_broadcast_frames;
  t->rx_duplicate_frames += d->rx_duplicate_frames;
  t->tx_amsdu_frames += d->tx_amsdu_frames;
  t->tx_amsdu_octets += d->tx_amsdu_octets;
  t->tx_failed += d->tx_failed;
  t->tx_retries += d->tx_retries;
  t->rx_discarded_frames += d->rx_discarded_frames;
  // Times are not summed; the total keeps the more recent of the two.
  t->last_rx = later(t->last_rx, d->last_rx);
  t->last_tx = later(t->last_tx, d->last_tx);
}

// Turns the counters in c into their change since the snapshot p, in place. Adding the result to a
// total with dot11_stats_add carries just that change over.
void dot11_stats_sub(struct dot11_stats *c, const struct dot11_stats *p) {
  // A falling number wraps: 3 - 5 is stored as 65534, which dot11_stats_add undoes modulo 65536.
  c->associated = static_cast<u16>(c->associated - p->associated);
  c->rx_fragments -= p->rx_fragments;
  c->rx_octets -= p->rx_octets;
  c->rx_frames -= p->rx_frames;
  c->rx_amsdu_frames -= p->rx_amsdu_frames;
  c->rx_amsdu_octets -= p->rx_amsdu_octets;
  c->tx_fragments -= p->tx_fragments;
  c->tx_octets -= p->tx_octets;
  c->tx_frames -= p->tx_frames;
  c->tx_broadcast_frames -= p->tx_broadcast_frames;
  c->rx_duplicate_frames -= p->rx_duplicate_frames;
  c->tx_amsdu_frames -= p->tx_amsdu_frames;
  c->tx_amsdu_octets -= p->tx_amsdu_octets;
  c->tx_failed -= p->tx_failed;
  c->tx_retries -= p->tx_retries;
  c->rx_discarded_frames -= p->rx_discarded_frames;
  // The times stay absolute instead of becoming differences, so the result can still be merged by
  // the later rule in dot11_stats_add.
  c->last_rx = later(c->last_rx, p->last_rx);
  c->last_tx = later(c->last_tx, p->last_tx);
}

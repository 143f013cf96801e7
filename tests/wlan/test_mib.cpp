// MIB views: every field of the HE views and the written-back fields of the
// station configuration view make a round trip through the station record
// (and the HE fields through the BSS record) alone, occupying exactly their
// width there; the getters' source order; channel ordering; statistics
// arithmetic with carry and with the 32-bit clock wrapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/wlan/wlan_records.h"

namespace {

using namespace wlantest;

// One row of the tables that drive round_trip. The width gives both the largest value to store and
// the number of bits expected in the record; the size decides whether that value is written as two
// bytes or one.
struct view_field {
  const char *name;
  size_t offset;
  unsigned width;  // bits
  unsigned size;   // bytes in the view (1 or 2)
};

// The member name supplies the label, the offset and, in SC, the size, so the width is the one
// number kept by hand. BF and PH fix the size at 1 and do not suit a wider member.
#define SC(f, w) {#f, offsetof(struct dot11_mib_he_station_config, f), w, sizeof(dot11_mib_he_station_config::f)}
#define BF(f, w) {#f, offsetof(struct dot11_mib_he_beamforming, f), w, 1}
#define PH(f, w) {#f, offsetof(struct dot11_mib_he_phy, f), w, 1}

const std::vector<view_field> he_config_fields = {
    SC(implemented, 1), SC(htc_he, 1), SC(twt_requester, 1), SC(twt_responder, 1), SC(all_ack, 1), SC(trs, 1),
    SC(bsr, 1), SC(broadcast_twt, 1), SC(ba_bitmap_32, 1), SC(mu_cascading, 1), SC(ack_enabled_aggregation, 1),
    SC(om_control, 1), SC(ofdma_ra, 1), SC(amsdu_fragmentation, 1), SC(flexible_twt_schedule, 1),
    SC(rx_control_frame_multibss, 1), SC(bsrp_bqrp_ampdu_aggregation, 1), SC(bqr, 1), SC(psr_responder, 1),
    SC(ndp_feedback_report, 1), SC(ops, 1), SC(amsdu_not_under_ba, 1), SC(subchannel_selective_tx, 1),
    SC(ul_2x996_ru, 1), SC(om_control_ul_mu_disable_rx, 1), SC(he_vht_trigger_rx, 1), SC(partial_bss_color, 1),
    SC(cohosted_bss, 1), SC(txop_rts_threshold, 10), SC(twt_operation, 2), SC(link_adaptation, 2),
    SC(multi_tid_rx, 3), SC(multi_tid_tx, 3), SC(dyn_frag_level, 2), SC(min_frag_size, 2), SC(max_frag_msdus, 3),
    SC(ampdu_exp_ext, 2), SC(trigger_mac_padding, 2),
};

const std::vector<view_field> he_bf_fields = {
    BF(su_beamformee, 1), BF(su_beamformer, 1), BF(mu_beamformer, 1), BF(bfee_sts_80, 4), BF(bfee_sts_160, 4),
    BF(sounding_80, 4), BF(sounding_160, 4), BF(ng16_su_feedback, 1), BF(ng16_mu_feedback, 1),
    BF(codebook_42_su_feedback, 1), BF(codebook_75_mu_feedback, 1), BF(triggered_su_feedback, 1),
    BF(triggered_mu_feedback, 1), BF(triggered_cqi_feedback, 1), BF(nontriggered_cqi_feedback, 1), BF(max_nc, 4),
};

const std::vector<view_field> he_phy_fields = {
    PH(channel_width_set, 7), PH(punctured_preamble_rx, 4), PH(device_class, 1), PH(ldpc_payload, 1),
    PH(su_ppdu_1x_ltf_08gi, 1), PH(ndp_4x_ltf_32gi, 1), PH(doppler_rx, 1), PH(doppler_tx, 1),
    PH(full_bw_ul_mu_mimo, 1), PH(partial_bw_ul_mu_mimo, 1), PH(rx_partial_bw_su_20mhz, 1), PH(partial_bw_er, 1),
    PH(partial_bw_dl_mu_mimo, 1), PH(psr_sr, 1), PH(power_boost_factor, 1), PH(su_mu_ppdu_4x_ltf_08gi, 1),
    PH(er_su_ppdu_4x_ltf_08gi, 1), PH(mhz20_in_40_2g4, 1), PH(mhz20_in_160, 1), PH(mhz80_in_160, 1),
    PH(er_su_ppdu_1x_ltf_08gi, 1), PH(midamble_2x_1x_ltf, 1), PH(longer_16_sigb, 1), PH(rx_1024qam_lt242, 1),
    PH(tx_1024qam_lt242, 1), PH(rx_full_bw_su_compressed_sigb, 1), PH(rx_full_bw_su_noncompressed_sigb, 1),
    PH(punctured_sounding, 1), PH(stbc_tx_80, 1), PH(stbc_rx_80, 1), PH(stbc_tx_160, 1), PH(stbc_rx_160, 1),
    PH(midamble_max_nsts, 2), PH(dcm_tx_constellation, 2), PH(dcm_tx_nss, 1), PH(dcm_rx_constellation, 2),
    PH(dcm_rx_nss, 1), PH(dcm_max_ru, 2),
};

#undef SC
#undef BF
#undef PH

// Counts the ones over a whole record. A field of width w filled with ones has to add exactly w,
// so a store that is cut short or made twice gives a different total.
unsigned popcount(const void *p, size_t n) {
  unsigned bits = 0;
  for (size_t i = 0; i < n; i++)
    bits += static_cast<unsigned>(__builtin_popcount(static_cast<const u8 *>(p)[i]));
  return bits;
}

enum which { CONFIG, BEAMFORMING, PHY };

// Set one field of one view to its largest value, write it into a zero
// record, read all three views back.
void round_trip(which w, const view_field &f, bool station) {
  // Clearing with memset covers padding as well, which the memcmp calls at the end compare along
  // with the members.
  struct dot11_mib_he_station_config c, c2;
  struct dot11_mib_he_beamforming b, b2;
  struct dot11_mib_he_phy p, p2;
  memset(&c, 0, sizeof c);
  memset(&b, 0, sizeof b);
  memset(&p, 0, sizeof p);
  u8 *view = w == CONFIG ? reinterpret_cast<u8 *>(&c) : w == BEAMFORMING ? reinterpret_cast<u8 *>(&b)
                                                                          : reinterpret_cast<u8 *>(&p);
  u16 max = static_cast<u16>((1u << f.width) - 1);
  if (f.size == 2)
    memcpy(view + f.offset, &max, 2);
  else
    view[f.offset] = static_cast<u8>(max);
  struct dot11_lmac_mib lmac;
  struct dot11_lsta_mib lsta;
  memset(&lmac, 0, sizeof lmac);
  memset(&lsta, 0, sizeof lsta);
  if (station)
    mib_set_station(&lsta, nullptr, &c, &b, &p, nullptr, 0);
  else
    mib_set_bss(&lmac, &c, &b, &p, nullptr, 0);
  // The maps of the view are zero, "MCS 0-7": nothing in the record.
  EXPECT_EQ(station ? popcount(&lsta, sizeof lsta) : popcount(&lmac, sizeof lmac), f.width)
      << f.name << (station ? " in the station record" : " in the BSS record");
  memset(&c2, 0, sizeof c2);
  memset(&b2, 0, sizeof b2);
  memset(&p2, 0, sizeof p2);
  // The getters take the BSS record or the station record, with null for the other. All three
  // views are compared with what was written, the two zero ones included, so a field that turns up
  // in the wrong view is noticed as well.
  mib_get_he_station_config(&c2, station ? nullptr : &lmac, station ? &lsta : nullptr);
  mib_get_he_beamforming(&b2, station ? nullptr : &lmac, station ? &lsta : nullptr);
  mib_get_he_phy(&p2, station ? nullptr : &lmac, station ? &lsta : nullptr);
  EXPECT_EQ(memcmp(&c, &c2, sizeof c), 0) << f.name;
  EXPECT_EQ(memcmp(&b, &b2, sizeof b), 0) << f.name;
  EXPECT_EQ(memcmp(&p, &p2, sizeof p), 0) << f.name;
}

TEST(Dot11Mib, HeFieldsRoundTrip) {
  for (bool station : {true, false}) {
    for (const auto &f : he_config_fields)
      round_trip(CONFIG, f, station);
    for (const auto &f : he_bf_fields)
      round_trip(BEAMFORMING, f, station);
    for (const auto &f : he_phy_fields)
      round_trip(PHY, f, station);
  }
  // Every byte of the views is a listed field or a map entry.
  size_t listed = 0;
  for (const auto &f : he_config_fields)
    listed += f.size;
  // The sizes of the rows have to add up to the offset of the first map, so a new member ahead of
  // it fails here until it has a row. The next two checks do the same for the views whose listed
  // fields take one byte each.
  EXPECT_EQ(listed, offsetof(struct dot11_mib_he_station_config, rx_mcs_80));
  EXPECT_EQ(he_bf_fields.size(), sizeof(struct dot11_mib_he_beamforming));
  EXPECT_EQ(he_phy_fields.size(), sizeof(struct dot11_mib_he_phy));
}

// Each of the 48 HE MCS map entries: two bits in the record.
TEST(Dot11Mib, HeMapsRoundTrip) {
  for (bool station : {true, false}) {
    // Six maps of eight entries. An entry takes a byte in the view but two bits in the record, so
    // 3 is the largest value that fits. Reading it back must leave the other 47 entries zero.
    for (size_t i = 0; i < 48; i++) {
      struct dot11_mib_he_station_config c, c2;
      memset(&c, 0, sizeof c);
      // The six maps are consecutive arrays of eight.
      reinterpret_cast<u8 *>(&c)[offsetof(struct dot11_mib_he_station_config, rx_mcs_80) + i] = 3;
      struct dot11_lmac_mib lmac;
      struct dot11_lsta_mib lsta;
      memset(&lmac, 0, sizeof lmac);
      memset(&lsta, 0, sizeof lsta);
      if (station)
        mib_set_station(&lsta, nullptr, &c, nullptr, nullptr, nullptr, 0);
      else
        mib_set_bss(&lmac, &c, nullptr, nullptr, nullptr, 0);
      EXPECT_EQ(station ? popcount(&lsta, sizeof lsta) : popcount(&lmac, sizeof lmac), 2u) << i;
      memset(&c2, 0, sizeof c2);
      mib_get_he_station_config(&c2, station ? nullptr : &lmac, station ? &lsta : nullptr);
      EXPECT_EQ(memcmp(&c, &c2, sizeof c), 0) << i;
    }
  }
  static_assert(offsetof(struct dot11_mib_he_station_config, tx_mcs_8080) ==
                offsetof(struct dot11_mib_he_station_config, rx_mcs_80) + 40);
}

// The station configuration fields that mib_set_station writes back.
TEST(Dot11Mib, StationConfigRoundTrip) {
  // The expected bits are the ones that the value leaves in the record, not the width of the
  // field: a rate count of 12 is binary 1100, so 2, and an SSID length of 32 is a single bit. The
  // rates and SSID cases leave their length at zero and still expect 12 * 8 = 96 and 32 * 8 = 256
  // bits, so the arrays are copied whole whatever the length says.
  struct field {
    const char *name;
    void (*set)(struct dot11_mib_station_config *);
    unsigned bits;  // in the station record
  } fields[] = {
      {"station ID", [](auto *v) { memset(v->dot11StationID, 0xff, 6); }, 48},
      {"auth timeout", [](auto *v) { v->dot11AuthenticationResponseTimeOut = 0xffff; }, 16},
      {"assoc timeout", [](auto *v) { v->dot11AssociationResponseTimeOut = 0xffff; }, 16},
      {"max idle", [](auto *v) { v->dot11BSSMaxIdlePeriod = 0xffff; }, 16},
      {"disassoc reason", [](auto *v) { v->dot11DisassociateReason = 0xffff; }, 16},
      {"deauth reason", [](auto *v) { v->dot11DeauthenticateReason = 0xffff; }, 16},
      {"auth fail", [](auto *v) { v->dot11AuthenticateFailStatus = 0xffff; }, 16},
      {"assoc fail", [](auto *v) { v->dot11AssociateFailStatus = 0xffff; }, 16},
      {"reassoc fail", [](auto *v) { v->dot11ReassociateFailStatus = 0xffff; }, 16},
      {"AID", [](auto *v) { v->dot11AssociationID = 0xffff; }, 16},
      {"rates", [](auto *v) { memset(v->dot11OperationalRateSet, 0xff, 12); }, 96},
      {"rate count", [](auto *v) { v->num_rates = 12; }, 2},
      {"SSID", [](auto *v) { memset(v->dot11DesiredSSID, 0xff, 32); }, 256},
      {"SSID length", [](auto *v) { v->ssid_len = 32; }, 1},
  };
  for (const auto &f : fields) {
    struct dot11_mib_station_config v, back;
    memset(&v, 0, sizeof v);
    f.set(&v);
    struct dot11_lsta_mib s;
    memset(&s, 0, sizeof s);
    mib_set_station(&s, &v, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(popcount(&s, sizeof s), f.bits) << f.name;
    memset(&back, 0, sizeof back);
    // With the station record as the sole source, the view read back has to equal the written one
    // byte for byte. A value that also lands in a second member fails here even when the bit count
    // is right.
    mib_get_station_config(&back, nullptr, nullptr, nullptr, &s, nullptr);
    EXPECT_EQ(memcmp(&v, &back, sizeof v), 0) << f.name;
  }
  // The option flags the station record keeps; spectrum management and
  // radio measurement fill two bits each.
  struct {
    u32 option;
    unsigned bits;
  } kept[] = {{DOT11_MIB_HR_DSSS, 1}, {DOT11_MIB_OFDM, 1},         {DOT11_MIB_ERP, 1},     {DOT11_MIB_HT, 1},
              {DOT11_MIB_VHT, 1},     {DOT11_MIB_HE, 1},           {DOT11_MIB_QOS, 1},     {DOT11_MIB_WMM, 1},
              {DOT11_MIB_DELAYED_BA, 1}, {DOT11_MIB_IMMEDIATE_BA, 1}, {DOT11_MIB_APSD, 1},  {DOT11_MIB_UAPSD, 1},
              {DOT11_MIB_QACK, 1},    {DOT11_MIB_SPECTRUM_MGMT, 2}, {DOT11_MIB_RADIO_MEASUREMENT, 2}};
  for (const auto &k : kept) {
    struct dot11_mib_station_config v, back;
    memset(&v, 0, sizeof v);
    v.options = k.option;
    struct dot11_lsta_mib s;
    memset(&s, 0, sizeof s);
    mib_set_station(&s, &v, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(popcount(&s, sizeof s), k.bits) << std::hex << k.option;
    memset(&back, 0, sizeof back);
    mib_get_station_config(&back, nullptr, nullptr, nullptr, &s, nullptr);
    EXPECT_EQ(back.options, k.option) << std::hex << k.option;
  }
  // The flags a station record does not keep are not written.
  struct dot11_mib_station_config v;
  memset(&v, 0, sizeof v);
  // No bits in the record means that these flags are dropped rather than stored under another one.
  // GetterSources shows MULTI_DOMAIN arriving from the BSS record instead.
  v.options = DOT11_MIB_SSID_HIDDEN | DOT11_MIB_MULTI_DOMAIN | DOT11_MIB_HT_ONLY | DOT11_MIB_VHT_ONLY |
              DOT11_MIB_RSNA | DOT11_MIB_POWER_CAPABILITY | DOT11_MIB_NEIGHBOR_REPORT;
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  mib_set_station(&s, &v, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(popcount(&s, sizeof s), 0u);
}

TEST(Dot11Mib, GetterSources) {
  struct dot11_phy_mib phy = radio_phy();
  struct dot11_mib_station_config v, zero;
  memset(&v, 0, sizeof v);
  memset(&zero, 0, sizeof zero);
  // The radio record alone supplies the address, the beacon and DTIM periods and the country
  // string. The struct `zero` is then filled with just those four, so the memcmp catches a getter
  // that sets any other member.
  mib_get_station_config(&v, &phy, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(memcmp(v.dot11StationID, phy.mac, 6), 0);
  EXPECT_EQ(v.dot11BeaconPeriod, 100);
  EXPECT_EQ(v.dot11DTIMPeriod, 2);
  EXPECT_STREQ(v.dot11CountryString, "DE ");
  // Everything else zero.
  memcpy(zero.dot11StationID, phy.mac, 6);
  zero.dot11BeaconPeriod = 100;
  zero.dot11DTIMPeriod = 2;
  memcpy(zero.dot11CountryString, "DE ", 4);
  EXPECT_EQ(memcmp(&v, &zero, sizeof v), 0);

  struct dot11_lmac_mib bss = bss_record();
  struct dot11_lsta_mib sta = station_record(&bss);
  lsta_set(&sta, LSTA_HT, 0);  // the station lacks HT: it clears the BSS's flag
  sta.num_rates = 2;
  sta.rates[0] = 0x82;
  sta.rates[1] = 0x04;
  memset(&v, 0, sizeof v);
  // The station record overrides the BSS record, and what it does not hold stays: the beacon
  // period is still the 100 of the radio, MULTI_DOMAIN still comes from the BSS. The
  // authentication timeout is taken from the station although it is 0.
  mib_get_station_config(&v, &phy, &bss, nullptr, &sta, nullptr);
  EXPECT_EQ(memcmp(v.dot11StationID, kStation, 6), 0);
  EXPECT_EQ(v.num_rates, 2);
  EXPECT_EQ(v.dot11OperationalRateSet[1], 0x04);
  EXPECT_EQ(v.dot11BeaconPeriod, 100) << "the radio's";
  EXPECT_EQ(v.dot11AuthenticationResponseTimeOut, 0) << "the station's";
  EXPECT_EQ(v.dot11AssociationID, 5);
  EXPECT_FALSE(v.options & DOT11_MIB_HT);
  EXPECT_TRUE(v.options & DOT11_MIB_VHT);
  EXPECT_TRUE(v.options & DOT11_MIB_QOS);
  EXPECT_TRUE(v.options & DOT11_MIB_MULTI_DOMAIN) << "kept only by the BSS record";
  EXPECT_FALSE(v.options & DOT11_MIB_RSNA);

  // The high-MAC records: BSSID, codes and the QoS, HT and RSNA flags.
  struct dot11_hmac_mib hmac;
  memset(&hmac, 0, sizeof hmac);
  memcpy(hmac.bssid, kBssid, 6);
  // Five 16-bit codes, high byte first, so the pairs read as 1 to 5. They start at byte 10 of this
  // record and, further down, at byte 12 of the per-station one. The values differ so that a check
  // can tell which code reached which member: the first is the disassociation reason, the fourth
  // the association failure status, the fifth the reassociation failure status.
  const u8 codes[10] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5};
  memcpy(reinterpret_cast<u8 *>(&hmac) + 10, codes, 10);
  hmac.flags = DOT11_HMAC_AP | DOT11_HMAC_RSN | DOT11_HMAC_QOS;
  memset(&v, 0, sizeof v);
  mib_get_station_config(&v, nullptr, &bss, &hmac, nullptr, nullptr);
  EXPECT_EQ(v.dot11DisassociateReason, 1);
  EXPECT_EQ(v.dot11ReassociateFailStatus, 5);
  EXPECT_TRUE(v.options & DOT11_MIB_RSNA);
  EXPECT_TRUE(v.options & DOT11_MIB_QOS);
  EXPECT_FALSE(v.options & DOT11_MIB_HT) << "the HMAC record clears the BSS's HT";
  struct dot11_hsta_mib hsta;
  memset(&hsta, 0, sizeof hsta);
  memcpy(hsta.sta, kStation, 6);
  memcpy(reinterpret_cast<u8 *>(&hsta) + 12, codes, 10);
  hsta.flags = DOT11_HSTA_HT;
  // The view is not cleared before this call. It still holds RSNA and QOS from the previous one,
  // and the new record carries HT alone, so the last check shows that the getter clears these
  // flags as well as setting them.
  mib_get_station_config(&v, nullptr, nullptr, nullptr, nullptr, &hsta);
  EXPECT_EQ(memcmp(v.dot11StationID, kStation, 6), 0);
  EXPECT_EQ(v.dot11AssociateFailStatus, 4);
  EXPECT_TRUE(v.options & DOT11_MIB_HT);
  EXPECT_FALSE(v.options & (DOT11_MIB_RSNA | DOT11_MIB_QOS));
}

TEST(Dot11Mib, PpeThresholdsWriteBack) {
  u8 entries[2 * 40];
  for (unsigned i = 0; i < 40; i++)
    ppe_entry(entries + 2 * i, 1 + i % 8, i % 4, i % 8, (i + 1) % 8);
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  // The count is capped at 32: of the 40 entries passed, the first 64 bytes are stored and the
  // rest ignored. The bit count below confirms that nothing else in the record is touched.
  mib_set_station(&s, nullptr, nullptr, nullptr, nullptr, entries, 40);
  unsigned count;
  const u8 *table = mib_ppe_thresholds(nullptr, &s, &count);
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(memcmp(table, entries, 64), 0);
  EXPECT_EQ(popcount(&s, sizeof s), popcount(entries, 64) + 1) << "the entries and the count (32: one bit)";
  // A count of 0 writes neither entries nor count.
  struct dot11_lsta_mib before = s;
  // The table passed here starts one entry later, so its contents differ from what the record
  // holds, and a copy made despite the zero count would show in the memcmp.
  mib_set_station(&s, nullptr, nullptr, nullptr, nullptr, entries + 2, 0);
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
  // The BSS record's table.
  struct dot11_lmac_mib m;
  memset(&m, 0, sizeof m);
  mib_set_bss(&m, nullptr, nullptr, nullptr, entries, 3);
  table = mib_ppe_thresholds(&m, nullptr, &count);
  EXPECT_EQ(count, 3u);
  // Pointer equality: the getter hands out the table inside the record, not a copy, so the result
  // lives no longer than the record and changes with it.
  EXPECT_EQ(table, m.ppe_thresholds);
  EXPECT_EQ(lmac_get(&m, LMAC_PPE_COUNT), 3u);
  EXPECT_EQ(m.bss_options.get() & 0x03f0, 3u << 4) << "bits 4-9 of the 16-bit field";
}

TEST(Dot11Mib, CapsCompare) {
  struct dot11_phy_mib a = radio_phy();
  // The sign is that of a minus b, where b is a copy of a with the change applied. Channel 36 in a
  // against 40 in b gives -1. In the last row channel 35 gives 1 although the centre of 200 points
  // the other way, because the channel is decided first. A sign of 0 marks fields that the
  // ordering leaves out.
  struct {
    const char *what;
    void (*change)(struct dot11_phy_mib *);
    int sign;
  } cases[] = {
      {"transmit power only", [](auto *p) { p->tx_power.set(100); }, 0},
      {"RTS threshold and name", [](auto *p) { p->rts_threshold.set(7); strcpy(p->chipset, "x"); }, 0},
      {"channel", [](auto *p) { p->channel = 40; }, -1},
      {"primary channel", [](auto *p) { p->ht_primary_channel = 30; }, 1},
      {"secondary channel", [](auto *p) { p->ht_secondary_channel = 0; }, 1},
      {"40 MHz bit", [](auto *p) { p->flags.set(p->flags.get() & ~DOT11_PHY_40MHZ); }, 1},
      {"other flags", [](auto *p) { p->flags.set(p->flags.get() ^ DOT11_PHY_LDPC ^ DOT11_PHY_RIFS); }, 0},
      {"centre 0", [](auto *p) { p->vht_center_channel0 = 155; }, -1},
      {"centre 1", [](auto *p) { p->vht_center_channel1 = 1; }, -1},
      {"channel wins over centre", [](auto *p) { p->channel = 35; p->vht_center_channel0 = 200; }, 1},
  };
  for (const auto &c : cases) {
    struct dot11_phy_mib b = a;
    c.change(&b);
    int r = mib_caps_compare(&a, &b);
    // Reduces r to -1, 0 or 1, as the size of the difference varies. The next check wants the
    // exact negative for swapped arguments.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.what;
    EXPECT_EQ(mib_caps_compare(&b, &a), -r) << c.what;
  }
  struct dot11_phy_mib b = a;
  b.channel = 40;
  EXPECT_EQ(mib_caps_compare(&a, &b), 36 - 40);
}

// Statistics: every counter by its offset in the 96-byte record.
struct counter {
  size_t offset, size;
};
const counter counters[] = {{0, 2},  {4, 4},  {8, 8},  {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 8}, {40, 4},
                            {44, 4}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 4}, {68, 4}};

// Copies 2, 4 or 8 bytes into the low end of a zeroed 64-bit value, which gives the right number
// on a little-endian host. The reverse, put, keeps just the low bytes of v.
u64 get(const struct dot11_stats &s, const counter &c) {
  u64 v = 0;
  memcpy(&v, reinterpret_cast<const u8 *>(&s) + c.offset, c.size);
  return v;
}
void put(struct dot11_stats &s, const counter &c, u64 v) { memcpy(reinterpret_cast<u8 *>(&s) + c.offset, &v, c.size); }

// Counter i gets base + 1000 * i, so no two counters of a reading agree and a mix-up between them
// shows. Gauges and times do not depend on base: two readings differ in their counters alone.
struct dot11_stats reading(u64 base) {
  struct dot11_stats s;
  memset(&s, 0, sizeof s);
  for (size_t i = 0; i < ARRAY_SIZE(counters); i++)
    put(s, counters[i], base + 1000 * i);
  s.signal = -40;
  s.rx_rate = 54000000;
  s.tx_rate = 6000000;
  s.expected_throughput = 20000000;
  s.last_rx = 100;
  s.last_tx = 90;
  return s;
}

TEST(Dot11Mib, StatisticsArithmetic) {
  // Equal readings: zero counters, the current times and gauges kept.
  struct dot11_stats a = reading(5), b = reading(5);
  dot11_stats_sub(&a, &b);
  for (const auto &c : counters)
    EXPECT_EQ(get(a, c), 0u) << c.offset;
  EXPECT_EQ(a.last_rx, 100u);
  EXPECT_EQ(a.signal, -40);
  EXPECT_EQ(a.rx_rate, 54000000u);
  EXPECT_EQ(a.expected_throughput, 20000000u);

  // A delta adds to every counter; the gauges of the total stay.
  struct dot11_stats total = reading(7), delta = reading(3);
  delta.signal = -90;
  delta.rx_rate = 1;
  // Counter i becomes (7 + 1000 * i) + (3 + 1000 * i) = 10 + 2000 * i. The delta has a different
  // signal and receive rate, so a gauge copied from it into the total would be noticed.
  dot11_stats_add(&total, &delta);
  for (size_t i = 0; i < ARRAY_SIZE(counters); i++)
    EXPECT_EQ(get(total, counters[i]), (10 + 2000 * i) & (counters[i].size == 2 ? 0xffff : ~u64{0})) << i;
  EXPECT_EQ(total.signal, -40);
  EXPECT_EQ(total.rx_rate, 54000000u);
  // And subtracting it again gives the total back.
  dot11_stats_sub(&total, &delta);
  struct dot11_stats seven = reading(7);
  for (const auto &c : counters)
    EXPECT_EQ(get(total, c), get(seven, c)) << c.offset;

  // Octets that overflow the low 32 bits carry into the high ones; the
  // 32-bit counters and the 16-bit station count wrap.
  memset(&total, 0, sizeof total);
  memset(&delta, 0, sizeof delta);
  // Here 0xfffffff0 + 0x20 = 0x100000010 has to survive in 64 bits, while further down 0xffffffff
  // + 2 wraps to 1 in 32 bits and 0xffff + 1 to 0 in 16.
  total.rx_octets = 0xfffffff0;
  delta.rx_octets = 0x20;
  total.tx_octets = 0x1ffffffffull;
  delta.tx_octets = 1;
  total.rx_frames = 0xffffffff;
  delta.rx_frames = 2;
  total.associated = 0xffff;
  delta.associated = 1;
  dot11_stats_add(&total, &delta);
  EXPECT_EQ(total.rx_octets, 0x100000010ull);
  EXPECT_EQ(total.tx_octets, 0x200000000ull);
  EXPECT_EQ(total.rx_frames, 1u);
  EXPECT_EQ(total.associated, 0);
  struct dot11_stats now = total, last = total;
  last.rx_octets = 0xfffffff0;
  dot11_stats_sub(&now, &last);
  EXPECT_EQ(now.rx_octets, 0x20u) << "borrow from the high half";

  // Times: the later by signed 32-bit difference, across the wrap.
  struct {
    // 0x10 counts as later than 0xfffffff0 because 0x10 - 0xfffffff0 wraps to 0x20, a positive
    // signed value; an unsigned maximum would choose the other. In the last row the difference is
    // 1, so 0x80000000 wins although it is negative when read as signed itself.
    u32 own, other, later;
  } times[] = {{100, 90, 100},        {90, 100, 100},          {0xfffffff0, 0x10, 0x10},
               {0x10, 0xfffffff0, 0x10}, {0, 0, 0},              {0x7fffffff, 0x80000000, 0x80000000}};
  for (const auto &t : times) {
    memset(&total, 0, sizeof total);
    memset(&delta, 0, sizeof delta);
    total.last_rx = t.own;
    delta.last_rx = t.other;
    total.last_tx = t.own;
    delta.last_tx = t.other;
    // Copied before the add, which changes the total. Subtraction has to yield the later of the
    // two times as well, not their difference.
    struct dot11_stats current = total;
    dot11_stats_add(&total, &delta);
    EXPECT_EQ(total.last_rx, t.later) << t.own << " " << t.other;
    EXPECT_EQ(total.last_tx, t.later);
    dot11_stats_sub(&current, &delta);
    EXPECT_EQ(current.last_rx, t.later);
    EXPECT_EQ(current.last_tx, t.later);
  }
}

}  // namespace

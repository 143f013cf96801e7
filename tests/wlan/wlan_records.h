// Records as a driver and the low MAC fill them, for the wlan tests: a
// radio's PHY record, a BSS record with every option and parameter set to
// something other than its default, and the management frames built from
// the element writers.
#pragma once

#include <cstring>
#include <vector>

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"
#include "wlan/frame.h"
#include "wlan/ie.h"
#include "wlan/lmac_mib.h"
#include "wlan/mib.h"
#include "wlan/phy.h"

namespace wlantest {

using bytes = std::vector<u8>;

inline const u8 kBssid[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
inline const u8 kStation[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x42};

// A 5 GHz radio on channel 36 with 40 MHz (secondary channel 40) and an
// 80 MHz VHT channel centred on 42.
inline struct dot11_phy_mib radio_phy() {
  struct dot11_phy_mib phy;
  dot11_phy_mib_template(&phy);
  memcpy(phy.mac, kBssid, 6);
  strcpy(phy.manufacturer, "Test");
  strcpy(phy.chipset, "testdrv");
  memcpy(phy.country, "DE ", 4);
  phy.rts_threshold.set(2347);
  phy.dtim_period = 2;
  phy.channel = 36;
  phy.ht_primary_channel = 36;
  phy.ht_secondary_channel = 40;
  phy.vht_center_channel0 = 42;
  phy.tx_power.set(2000);
  phy.flags.set(2u << DOT11_PHY_WIDTH_SHIFT | 9u << DOT11_PHY_TYPE_SHIFT | DOT11_PHY_40MHZ | DOT11_PHY_SGI20 |
                DOT11_PHY_SGI40 | DOT11_PHY_LDPC | 2u << DOT11_PHY_STREAMS_SHIFT);
  return phy;
}

// HE views with a spread of values in every kind of field.
inline void he_views(struct dot11_mib_he_station_config *c, struct dot11_mib_he_beamforming *bf,
                     struct dot11_mib_he_phy *p) {
  memset(c, 0, sizeof *c);
  memset(bf, 0, sizeof *bf);
  memset(p, 0, sizeof *p);
  c->implemented = 1;
  c->htc_he = c->twt_responder = c->all_ack = c->bsr = c->broadcast_twt = c->om_control = 1;
  c->ba_bitmap_32 = c->ack_enabled_aggregation = c->ofdma_ra = c->amsdu_fragmentation = 1;
  c->bsrp_bqrp_ampdu_aggregation = c->bqr = c->ndp_feedback_report = c->ops = 1;
  c->subchannel_selective_tx = c->ul_2x996_ru = c->om_control_ul_mu_disable_rx = 1;
  c->partial_bss_color = c->cohosted_bss = 1;
  c->txop_rts_threshold = 1023;
  c->twt_operation = 2;
  c->link_adaptation = 3;
  c->multi_tid_rx = 5;
  c->multi_tid_tx = 6;
  c->dyn_frag_level = 2;
  c->min_frag_size = 3;
  c->max_frag_msdus = 4;
  c->ampdu_exp_ext = 2;
  c->trigger_mac_padding = 2;
  const u8 rx80[8] = {2, 2, 1, 3, 3, 3, 3, 3}, tx80[8] = {2, 1, 3, 3, 3, 3, 3, 3};
  memcpy(c->rx_mcs_80, rx80, 8);
  memcpy(c->tx_mcs_80, tx80, 8);
  const u8 rx160[8] = {1, 1, 3, 3, 3, 3, 3, 3}, tx160[8] = {0, 3, 3, 3, 3, 3, 3, 3};
  memcpy(c->rx_mcs_160, rx160, 8);
  memcpy(c->tx_mcs_160, tx160, 8);
  memset(c->rx_mcs_8080, 3, 8);
  memset(c->tx_mcs_8080, 3, 8);
  bf->su_beamformee = bf->su_beamformer = bf->mu_beamformer = 1;
  bf->bfee_sts_80 = 4;
  bf->bfee_sts_160 = 3;
  bf->sounding_80 = 2;
  bf->sounding_160 = 1;
  bf->ng16_su_feedback = bf->codebook_75_mu_feedback = bf->triggered_su_feedback = 1;
  bf->triggered_cqi_feedback = bf->nontriggered_cqi_feedback = 1;
  bf->max_nc = 1;
  p->channel_width_set = 0x06;  // 40 and 80 MHz, 160 MHz in the 5 GHz band
  p->punctured_preamble_rx = 0x5;
  p->device_class = 0;
  p->ldpc_payload = p->su_ppdu_1x_ltf_08gi = p->doppler_rx = p->full_bw_ul_mu_mimo = 1;
  p->partial_bw_er = p->psr_sr = p->su_mu_ppdu_4x_ltf_08gi = p->mhz20_in_160 = p->midamble_2x_1x_ltf = 1;
  p->rx_1024qam_lt242 = p->rx_full_bw_su_compressed_sigb = 1;
  p->stbc_tx_80 = p->stbc_rx_80 = p->stbc_rx_160 = 1;
  p->midamble_max_nsts = 1;
  p->dcm_tx_constellation = 2;
  p->dcm_tx_nss = 1;
  p->dcm_rx_constellation = 3;
  p->dcm_max_ru = 1;
}

// PPE threshold entries: stream, RU index, PPET16, PPET8.
inline void ppe_entry(u8 *e, unsigned stream, unsigned ru, unsigned ppet16, unsigned ppet8) {
  e[0] = e[1] = 0;
  dot11_bits_set(e, PPE_STREAM, stream);
  dot11_bits_set(e, PPE_RU, ru);
  dot11_bits_set(e, PPE_PPET16, ppet16);
  dot11_bits_set(e, PPE_PPET8, ppet8);
}

// A dual-band-capable 5 GHz BSS with HT, VHT and HE, QoS and WMM, a
// regulatory domain and PPE thresholds.
inline struct dot11_lmac_mib bss_record() {
  struct dot11_lmac_mib m;
  dot11_lmac_mib_template(&m);
  memcpy(m.bssid, kBssid, 6);
  memcpy(m.country, "DE ", 4);
  const u8 rates[12] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x98, 0x24, 0x30, 0x48, 0x60, 0x6c};
  memcpy(m.rates, rates, 12);
  m.num_rates = 12;
  m.ht_mcs[0] = 0x80;
  for (u8 i = 1; i < 16; i++)
    m.ht_mcs[i] = static_cast<u8>(i < 8 ? 0x80 | i : i);
  m.ht_highest_rate.set(300);
  const u8 vht[8] = {2, 2, 3, 3, 3, 3, 3, 3};
  memcpy(m.vht_rx_mcs, vht, 8);
  memcpy(m.vht_tx_mcs, vht, 8);
  m.vht_rx_highest_rate.set(867);
  m.vht_tx_highest_rate.set(867);
  lmac_set(&m, LMAC_SMPS, 2);
  lmac_set(&m, LMAC_HT_ONLY, 1);
  lmac_set(&m, LMAC_AMPDU_EXP, 3);
  lmac_set(&m, LMAC_LSIG_TXOP, 1);
  lmac_set(&m, LMAC_AMSDU_7935, 1);
  lmac_set(&m, LMAC_HT_DELAYED_BA, 1);
  lmac_set(&m, LMAC_MPDU_SPACING, 5);
  lmac_set(&m, LMAC_PCO, 1);
  lmac_set(&m, LMAC_PCO_TRANSITION, 2);
  lmac_set(&m, LMAC_MCS_FEEDBACK, 3);
  for (auto b : {LMAC_HT, LMAC_ERP, LMAC_OFDM, LMAC_HR_DSSS, LMAC_RD_RESPONDER, LMAC_HTC})
    lmac_set(&m, b, 1);
  for (auto b : {LMAC_QACK, LMAC_UAPSD, LMAC_APSD, LMAC_IMMEDIATE_BA, LMAC_DELAYED_BA, LMAC_WMM, LMAC_QOS, LMAC_VHT})
    lmac_set(&m, b, 1);
  for (auto b : {LMAC_40MHZ, LMAC_SHORT_SLOT, LMAC_DSSS_OFDM, LMAC_SHORT_PREAMBLE})
    lmac_set(&m, b, 1);
  for (auto b : {LMAC_TX_STBC, LMAC_LDPC, LMAC_SGI40, LMAC_SGI20, LMAC_GREENFIELD})
    lmac_set(&m, b, 1);
  lmac_set(&m, LMAC_RX_STBC, 2);
  lmac_set(&m, LMAC_RX_STBC_VALID, 1);
  lmac_set(&m, LMAC_TX_MCS_DEFINED, 1);
  lmac_set(&m, LMAC_TX_RX_NOT_EQUAL, 1);
  lmac_set(&m, LMAC_TX_MAX_SS, 1);
  lmac_set(&m, LMAC_TX_UEQM, 1);
  lmac_set(&m, LMAC_VHT_MAX_MPDU, 2);
  lmac_set(&m, LMAC_VHT_WIDTH, 1);
  lmac_set(&m, LMAC_VHT_TXOP_PS, 1);
  lmac_set(&m, LMAC_VHT_HTC, 1);
  lmac_set(&m, LMAC_VHT_AMPDU_EXP, 7);
  lmac_set(&m, LMAC_VHT_LINK_ADAPT, 3);
  lmac_set(&m, LMAC_VHT_RX_STBC_VALID, 1);
  for (auto b : {LMAC_VHT_RX_ANTENNA, LMAC_VHT_TX_STBC, LMAC_VHT_RX_LDPC, LMAC_VHT_SGI160, LMAC_VHT_SGI80,
                 LMAC_VHT_MU_BFER, LMAC_VHT_SU_BFER, LMAC_VHT_SU_BFEE, LMAC_VHT_TX_ANTENNA})
    lmac_set(&m, b, 1);
  lmac_set(&m, LMAC_VHT_SOUNDING, 2);
  lmac_set(&m, LMAC_VHT_BFEE_STS, 4);
  lmac_set(&m, LMAC_MULTI_DOMAIN, 1);
  lmac_set(&m, LMAC_SPECTRUM_MGMT, 1);
  lmac_set(&m, LMAC_RADIO_MEASUREMENT, 1);
  m.channels[0] = {36, 4, 23};
  m.channels[1] = {52, 4, 20};
  m.channels[2] = {100, 11, 27};
  struct dot11_mib_he_station_config c;
  struct dot11_mib_he_beamforming bf;
  struct dot11_mib_he_phy p;
  he_views(&c, &bf, &p);
  u8 ppe[2 * 4];
  ppe_entry(ppe, 1, 0, 1, 7);
  ppe_entry(ppe + 2, 1, 1, 2, 3);
  ppe_entry(ppe + 4, 2, 0, 5, 4);
  ppe_entry(ppe + 6, 2, 1, 0, 6);
  mib_set_bss(&m, &c, &bf, &p, ppe, 4);
  return m;
}

// A 2.4 GHz BSS on the same radio type: HT (20 MHz, SM power save off) and
// HE with 6 GHz operation information, no VHT, both PHY selectors
// required, seven eligible rates and one that is not, two regulatory
// triplets, WMM without the EDCA element, no PPE thresholds.
inline struct dot11_lmac_mib bss_record_2g4() {
  struct dot11_lmac_mib m = bss_record();
  const u8 rates[9] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x03, 0x18, 0x00};
  memset(m.rates, 0, sizeof m.rates);
  memcpy(m.rates, rates, 8);
  m.num_rates = 8;
  lmac_set(&m, LMAC_VHT, 0);
  lmac_set(&m, LMAC_VHT_ONLY, 1);
  lmac_set(&m, LMAC_SMPS, 0);
  lmac_set(&m, LMAC_40MHZ, 0);
  lmac_set(&m, LMAC_QOS, 0);
  lmac_set(&m, LMAC_UAPSD, 0);
  lmac_set(&m, LMAC_RX_STBC_VALID, 0);
  lmac_set(&m, LMAC_6GHZ, 1);
  lmac_set(&m, LMAC_HE_COHOSTED, 0);
  lmac_set(&m, LMAC_HE_PARTIAL_COLOR, 0);
  lmac_set(&m, LMAC_HE_TWT_OPERATION, 1);
  lmac_set(&m, LMAC_HE_TXOP_RTS, 100);
  lmac_set(&m, LMAC_PPE_COUNT, 0);
  memcpy(m.country, "USO", 4);
  memset(m.channels, 0, sizeof m.channels);
  m.channels[0] = {1, 11, 30};
  m.channels[1] = {12, 2, 17};
  struct dot11_mib_he_phy p;
  memset(&p, 0, sizeof p);
  mib_get_he_phy(&p, &m, nullptr);
  p.channel_width_set = 0x01;  // 40 MHz in 2.4 GHz
  mib_set_bss(&m, nullptr, nullptr, &p, nullptr, 0);
  return m;
}

// The 2.4 GHz radio: channel 6, 20 MHz, with every protection indication on.
inline struct dot11_phy_mib radio_phy_2g4() {
  struct dot11_phy_mib phy = radio_phy();
  phy.channel = 6;
  phy.ht_primary_channel = 6;
  phy.ht_secondary_channel = 0;
  phy.vht_center_channel0 = 0;
  phy.dtim_period = 3;
  phy.flags.set(7u << DOT11_PHY_TYPE_SHIFT | 3u << DOT11_PHY_HT_PROT_SHIFT | DOT11_PHY_LSIG_TXOP |
                DOT11_PHY_NON_GF_PRESENT | DOT11_PHY_DUAL_CTS | DOT11_PHY_PCO | DOT11_PHY_NON_HT_PRESENT |
                DOT11_PHY_NON_ERP_PRESENT | DOT11_PHY_ERP_PROTECTION | DOT11_PHY_BARKER_PREAMBLE);
  return phy;
}

inline bytes mgmt_header(u8 subtype, const u8 *da, const u8 *sa) {
  bytes f = {static_cast<u8>(subtype << 4), 0, 0, 0};
  f.insert(f.end(), da, da + 6);
  f.insert(f.end(), sa, sa + 6);
  f.insert(f.end(), kBssid, kBssid + 6);
  f.push_back(0x10);
  f.push_back(0x00);
  return f;
}

// Append one writer's element; the writer is asked for the size first.
template <typename Record>
inline int append(bytes &frame, int (*writer)(const Record *, u8 *, size_t), const Record *record) {
  int size = writer(record, nullptr, 0);
  if (size <= 0)
    return size;
  size_t at = frame.size();
  frame.resize(at + static_cast<size_t>(size));
  int again = writer(record, frame.data() + at, static_cast<size_t>(size));
  return again;
}

inline void append_ssid(bytes &frame, const char *ssid) {
  frame.push_back(0);
  frame.push_back(static_cast<u8>(strlen(ssid)));
  frame.insert(frame.end(), ssid, ssid + strlen(ssid));
}

// The PHY-dependent fields of every element of a frame refreshed as the
// low MAC refreshes its beacon template.
inline void refresh(bytes &frame, size_t offset, const struct dot11_phy_mib *phy) {
  const dot11_ie_updater updaters[] = {dot11_ie_update_ds,       dot11_ie_update_tim,      dot11_ie_update_erp,
                                       dot11_ie_update_ht_oper,  dot11_ie_update_vht_oper, dot11_ie_update_he_oper};
  size_t pos = offset;
  while (frame.size() - pos >= 2 && frame[pos + 1] + 2u <= frame.size() - pos) {
    for (auto u : updaters)
      u(phy, frame.data() + pos);
    pos += 2u + frame[pos + 1];
  }
}

// The element a writer of a BSS or station record gives, alone.
template <typename Record>
inline bytes element_of(int (*writer)(const Record *, u8 *, size_t), const Record *record) {
  bytes e;
  append(e, writer, record);
  return e;
}

// A station associated with the 5 GHz BSS: its record as the readers of its
// Association Request fill it, from the BSS's own rates and capability
// elements, QoS Capability and WMM Information elements with all four
// U-APSD flags, Q-Ack and a service period of 2, and a max idle period.
constexpr u8 kStationQosInfo = 0x5f;

inline struct dot11_lsta_mib station_record(const struct dot11_lmac_mib *bss) {
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  memcpy(s.sta, kStation, 6);
  memcpy(s.bssid, bss->bssid, 6);
  s.aid.set(5);
  s.max_idle_period.set(300);
  for (auto w : {dot11_ie_write_rates, dot11_ie_write_ext_rates}) {
    bytes e = element_of(w, bss);
    dot11_ie_read_rates(e.data(), &s);
  }
  dot11_ie_read_ht_caps(element_of(dot11_ie_write_ht_caps, bss).data(), &s);
  dot11_ie_read_vht_caps(element_of(dot11_ie_write_vht_caps, bss).data(), &s);
  dot11_ie_read_he_caps(element_of(dot11_ie_write_he_caps, bss).data(), &s);
  const u8 qos[3] = {DOT11_IE_QOS_CAPS, 1, kStationQosInfo};
  dot11_ie_read_qos_caps(qos, &s);
  const u8 wmm[9] = {DOT11_IE_VENDOR, 7, 0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, kStationQosInfo};
  dot11_ie_read_wmm_info(wmm, &s);
  dot11_ie_read_capability(0x2621, &s);
  return s;
}

// A frame carrying a station's elements: an Association Request from the
// station with its capability elements, or an Association Response to it
// with its BSS Max Idle Period.
inline bytes station_frame(u8 subtype, const struct dot11_lsta_mib *s, const struct dot11_lmac_mib *bss) {
  bool request = subtype == DOT11_ASSOC_REQ;
  bytes f = request ? mgmt_header(subtype, kBssid, kStation) : mgmt_header(subtype, kStation, kBssid);
  u16 cap = request ? dot11_ie_sta_capability(s) : dot11_ie_ap_capability(bss);
  f.push_back(static_cast<u8>(cap));
  f.push_back(static_cast<u8>(cap >> 8));
  if (request) {
    f.push_back(10);  // listen interval
    f.push_back(0);
    append_ssid(f, "portvane");
  } else {
    f.push_back(0);  // status
    f.push_back(0);
    f.push_back(static_cast<u8>(s->aid.get()));
    f.push_back(static_cast<u8>(s->aid.get() >> 8 | 0xc0));
  }
  append(f, dot11_ie_write_rates, bss);
  append(f, dot11_ie_write_ext_rates, bss);
  if (request) {
    for (auto w : {dot11_ie_write_sta_qos_caps, dot11_ie_write_sta_ht_caps, dot11_ie_write_sta_vht_caps,
                   dot11_ie_write_sta_wmm_info, dot11_ie_write_sta_he_caps})
      append(f, w, s);
  } else {
    append(f, dot11_ie_write_idle, s);
  }
  return f;
}

// A Beacon (or Probe Response) with the BSS's elements in template order.
inline bytes beacon(u8 subtype, const struct dot11_lmac_mib *m, const struct dot11_phy_mib *phy) {
  static const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  bytes f = mgmt_header(subtype, subtype == DOT11_BEACON ? broadcast : kStation, kBssid);
  f.resize(f.size() + 8, 0);  // timestamp
  u16 cap = dot11_ie_set_short_slot(dot11_ie_ap_capability(m), phy);
  f.push_back(static_cast<u8>(phy->beacon_period.get()));
  f.push_back(static_cast<u8>(phy->beacon_period.get() >> 8));
  f.push_back(static_cast<u8>(cap));
  f.push_back(static_cast<u8>(cap >> 8));
  append_ssid(f, "portvane");
  for (auto w : dot11_ie_writers)
    append(f, w, m);
  refresh(f, 36, phy);
  return f;
}

}  // namespace wlantest

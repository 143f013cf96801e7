// Every element writer's element, in Beacons, a Probe Response and
// Association Requests and Responses built from the records, dissected by
// tshark: no malformed packet and no expert message, every element seen,
// and the fields tshark shows equal to what the records say.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/common/run_program.h"
#include "tests/wlan/dissect.h"
#include "tests/wlan/wlan_records.h"

namespace {

using namespace wlantest;

// A field and the values it shows within one element, in order.
struct check {
  // Compared exactly with the name tshark prints, so it has to be the full dotted field name.
  std::string field;
  // The count is checked too. An empty list states that the field must not appear, as for the
  // country padding in the 5 GHz Beacon.
  std::vector<std::string> values;
};

// One element of a frame: the writer that made it, its id, its extension
// id (255) or vendor subtype key (221), the element's length byte (0: not
// checked) and its fields.
struct element {
  // Used in failure messages and collected into the set that the coverage check at the end of the
  // test reads, so it must match the function's name there. The "ssid" entries are not looked up
  // by that check.
  const char *writer;
  u8 id;
  // -1 matches on the id alone. Any other value must equal the key that walk() read from the
  // frame, which tells HE Capabilities from HE Operation, as both have the extension id.
  int key;
  // Counts what follows the id and length octets, so an extension element's length includes its
  // extension id octet.
  unsigned length;
  std::vector<check> checks;
};

// The test writes these frames to one capture in order and pairs packet n with case n.
struct frame_case {
  const char *what;
  bytes frame;
  // Offset of the first element: the 24-octet management header plus the fixed fields. Beacons and
  // Probe Responses have 12 octets of those (timestamp 8, interval 2, capabilities 2), giving 36;
  // an Association Response has 6, giving 30; an Association Request has 4, giving 28.
  size_t elements_at;
  // Looked up among all fields of the packet rather than in one element, so a name listed here
  // must not also occur inside an element, or the count will differ.
  std::vector<check> fixed;
  // This may be a subset of the frame's elements. Those not listed still take part in the walk and
  // in the comparison with tshark's element count.
  std::vector<element> elements;
};

// Numbers compare as numbers whatever their base; other text as text.
bool same_value(const std::string &shown, const std::string &want) {
  // Base 0 takes the base from the prefix, so "0x0c" equals "12". A leading 0 without x means
  // octal, which gives the same result for "00".
  char *e1 = nullptr, *e2 = nullptr;
  long a = strtol(shown.c_str(), &e1, 0), b = strtol(want.c_str(), &e2, 0);
  // Text counts as a number only if strtol consumed all of it. The empty() tests are needed
  // because strtol stops at once on an empty string, where the end pointer also sees '\0', and it
  // would pass as 0.
  if (!shown.empty() && !want.empty() && *e1 == '\0' && *e2 == '\0')
    return a == b;
  // Reached when either side is not wholly a number, such as the country code "DE".
  return shown == want;
}

// Picks the fields with the wanted name out of the given ones and compares them by position, so
// repeated fields must be listed in the order tshark shows them. Callers choose the scope: the
// whole packet for fixed fields, one element's fields for the rest.
void expect_fields(const std::vector<const dissect::field *> &fields, const check &c, const std::string &where) {
  std::vector<std::string> shown;
  for (const auto *f : fields)
    if (f->name == c.field)
      shown.push_back(f->show);
  // The loop below indexes both lists with one counter, so a differing count has to stop here.
  // ASSERT returns from this function only; the caller goes on with its next check.
  ASSERT_EQ(shown.size(), c.values.size()) << where << ": " << c.field;
  for (size_t i = 0; i < shown.size(); i++)
    EXPECT_TRUE(same_value(shown[i], c.values[i]))
        << where << ": " << c.field << "[" << i << "] shows " << shown[i] << ", want " << c.values[i];
}

// An element as found in the raw frame, independent of tshark. The offset is that of the id octet,
// len leaves out the id and length octets, and key is -1 where the element has none.
struct located {
  size_t offset;
  u8 id, len;
  int key;
};

// Steps through the elements from offset at to the end of the frame. It gives the test its own
// view of the layout, against which tshark's element count and field positions are held. The
// starting offset must not lie beyond the frame, since the remaining size is computed unsigned and
// would wrap.
std::vector<located> walk(const bytes &f, size_t at) {
  std::vector<located> out;
  // At least an id and a length octet must remain, and the announced body must fit too. That keeps
  // at from passing f.size(), so the subtraction cannot wrap in later rounds.
  while (f.size() - at >= 2 && f[at + 1] + 2u <= f.size() - at) {
    int key = -1;
    // The extension id is the first body octet, so an extension element of length 0 has no key.
    if (f[at] == DOT11_IE_EXTENSION && f[at + 1] >= 1)
      key = f[at + 2];
    // A vendor element's body starts with a three-octet OUI and a type octet; the subtype is the
    // fifth octet, at offset 2 + 4 = 6 from the id. A shorter body keeps key -1.
    if (f[at] == DOT11_IE_VENDOR && f[at + 1] >= 5)
      key = f[at + 6];
    out.push_back({at, f[at], f[at + 1], key});
    // An element of length 1 moves the offset by 3: id, length and one body octet.
    at += 2u + f[at + 1];
  }
  // Leftover octets mean that a length octet is wrong or that the starting offset is. The failure
  // is not fatal, so the elements found so far are still returned and checked.
  EXPECT_EQ(at, f.size()) << "frame ends in a partial element";
  return out;
}

// Turns literals into strings. The iterators point to const char * and cannot themselves become
// strings, so the braces in the return select the vector's range constructor rather than a
// two-entry list.
std::vector<std::string> v(std::initializer_list<const char *> l) { return {l.begin(), l.end()}; }

// The fields of HT Capabilities written from the 5 GHz BSS record (and read
// back into its station, which writes the same).
std::vector<check> ht_caps_5g() {
  // Also the starting point for the 2.4 GHz expectations, where frames() replaces the values that
  // differ; a changed value here therefore affects three frames.
  return {{"wlan.ht.capabilities.ldpccoding", v({"1"})},
          {"wlan.ht.capabilities.width", v({"1"})},
          {"wlan.ht.capabilities.sm", v({"1"})},
          {"wlan.ht.capabilities.green", v({"1"})},
          {"wlan.ht.capabilities.short20", v({"1"})},
          {"wlan.ht.capabilities.short40", v({"1"})},
          {"wlan.ht.capabilities.txstbc", v({"1"})},
          {"wlan.ht.capabilities.rxstbc", v({"2"})},
          {"wlan.ht.capabilities.delayedblockack", v({"1"})},
          {"wlan.ht.capabilities.amsdu", v({"1"})},
          {"wlan.ht.capabilities.dsscck", v({"0"})},
          {"wlan.ht.capabilities.lsig", v({"1"})},
          {"wlan.ht.ampduparam.maxlength", v({"3"})},
          {"wlan.ht.ampduparam.mpdudensity", v({"5"})},
          {"wlan.ht.mcsset.rxbitmask.0to7", v({"0xff"})},
          {"wlan.ht.mcsset.rxbitmask.8to15", v({"0xff"})},
          {"wlan.ht.mcsset.rxbitmask.16to23", v({"0"})},
          {"wlan.ht.mcsset.highestdatarate", v({"300"})},
          {"wlan.ht.mcsset.txsetdefined", v({"1"})},
          {"wlan.ht.mcsset.txrxmcsnotequal", v({"1"})},
          {"wlan.ht.mcsset.txmaxss", v({"1"})},
          {"wlan.ht.mcsset.txunequalmod", v({"1"})},
          {"wlan.htex.capabilities.pco", v({"1"})},
          {"wlan.htex.capabilities.transtime", v({"2"})},
          {"wlan.htex.capabilities.mcs", v({"3"})},
          {"wlan.htex.capabilities.htc", v({"1"})},
          {"wlan.htex.capabilities.rdresponder", v({"1"})},
          {"wlan.txbf", v({"0"})}};
}

// Expected both in the 5 GHz Beacon and in the Association Request, whose station record is made
// from the same BSS record.
std::vector<check> vht_caps_5g() {
  // The MCS maps hold two bits per spatial stream, lowest stream in the lowest bits. 0xfffa ends
  // in 10 10, so streams 1 and 2 have the value 2 (MCS 0 to 9), and the other six have 3, not
  // supported.
  return {{"wlan.vht.capabilities.maxmpdulength", v({"2"})},
          {"wlan.vht.capabilities.supportedchanwidthset", v({"1"})},
          {"wlan.vht.capabilities.rxldpc", v({"1"})},
          {"wlan.vht.capabilities.short80", v({"1"})},
          {"wlan.vht.capabilities.short160", v({"1"})},
          {"wlan.vht.capabilities.txstbc", v({"1"})},
          {"wlan.vht.capabilities.rxstbc", v({"2"})},
          {"wlan.vht.capabilities.subeamformer", v({"1"})},
          {"wlan.vht.capabilities.subeamformee", v({"1"})},
          {"wlan.vht.capabilities.beamformee_sts_cap", v({"3"})},
          {"wlan.vht.capabilities.soundingdimensions", v({"1"})},
          {"wlan.vht.capabilities.mubeamformer", v({"1"})},
          {"wlan.vht.capabilities.mubeamformee", v({"0"})},
          {"wlan.vht.capabilities.vhttxopps", v({"1"})},
          {"wlan.vht.capabilities.vhthtc", v({"1"})},
          {"wlan.vht.capabilities.maxampdu", v({"7"})},
          {"wlan.vht.capabilities.linkadapt", v({"3"})},
          {"wlan.vht.capabilities.rxpatconsist", v({"1"})},
          {"wlan.vht.capabilities.txpatconsist", v({"1"})},
          {"wlan.vht.mcsset.rxmcsmap", v({"0xfffa"})},
          {"wlan.vht.mcsset.rxhighestlonggirate", v({"867"})},
          {"wlan.vht.mcsset.txmcsmap", v({"0xfffa"})},
          {"wlan.vht.mcsset.txhighestlonggirate", v({"867"})}};
}

// HE Capabilities: the values of the HE views the BSS record was given.
std::vector<check> he_caps_5g() {
  // Prefixes shared by the names below. Each is wrapped in std::string before the +, because two C
  // strings cannot be added.
  const char *mac = "wlan.ext_tag.he_mac_cap.";
  const char *phy = "wlan.ext_tag.he_phy_cap.";
  // Fields that occur once in the element, one value each. In the HE MCS maps, two bits per stream
  // again, 0xffda ends in 11 01 10 10: streams 1 and 2 have 2 (up to MCS 11), stream 3 has 1 (up
  // to MCS 9), and the rest have 3, not supported.
  std::vector<std::pair<std::string, const char *>> f = {
      {std::string(mac) + "htc_he_support", "1"},
      {std::string(mac) + "twt_req_support", "0"},
      {std::string(mac) + "twt_rsp_support", "1"},
      {std::string(mac) + "dynamic_fragmentation_support", "2"},
      {std::string(mac) + "max_frag_msdus", "4"},
      {std::string(mac) + "min_frag_size", "3"},
      {std::string(mac) + "trig_frm_mac_padding_dur", "2"},
      {std::string(mac) + "multi_tid_agg_rx_support", "5"},
      {std::string(mac) + "he_link_adaptation_support", "3"},
      {std::string(mac) + "all_ack_support", "1"},
      {std::string(mac) + "Trs_support", "0"},
      {std::string(mac) + "bsr_support", "1"},
      {std::string(mac) + "broadcast_twt_support", "1"},
      {std::string(mac) + "32_bit_ba_bitmap_support", "1"},
      {std::string(mac) + "mu_cascading_support", "0"},
      {std::string(mac) + "ack_enabled_agg_support", "1"},
      {std::string(mac) + "om_control_support", "1"},
      {std::string(mac) + "ofdma_ra_support", "1"},
      {std::string(mac) + "max_a_mpdu_len_exp_ext", "2"},
      {std::string(mac) + "a_msdu_frag_support", "1"},
      {std::string(mac) + "flexible_twt_sched_support", "0"},
      {std::string(mac) + "rx_ctl_frm_multibss", "0"},
      {std::string(mac) + "bsrp_bqrp_a_mpdu_agg", "1"},
      {std::string(mac) + "qtp_support", "0"},
      {std::string(mac) + "bqr_support", "1"},
      {std::string(mac) + "psr_responder", "0"},
      {std::string(mac) + "ndp_feedback_report_support", "1"},
      {std::string(mac) + "ops_support", "1"},
      {std::string(mac) + "a_msdu_in_a_mpdu_support", "0"},
      {std::string(mac) + "multi_tid_agg_tx_support", "6"},
      {std::string(mac) + "subchannel_selective_xmit_support", "1"},
      {std::string(mac) + "ul_2_996_tone_ru_support", "1"},
      {std::string(mac) + "om_cntl_ul_mu_data_disable_rx_support", "1"},
      {"wlan.ext_tag.he_punctured_sounding_support", "0"},
      {"wlan.ext_tag.he_ht_and_vht_trigger_frame_rx_support", "0"},
      {std::string(phy) + "fbytes", "6"},
      {std::string(phy) + "punc_preamble_rx", "5"},
      {std::string(phy) + "device_class", "0"},
      {std::string(phy) + "ldpc_coding_in_payload", "1"},
      {std::string(phy) + "he_su_ppdu_with_1x_he_ltf_08us", "1"},
      {std::string(phy) + "midamble_tx_rx_max_nsts", "1"},
      {std::string(phy) + "ndp_with_4x_he_ltf_4x_3.2us", "0"},
      {std::string(phy) + "stbc_tx_lt_80mhz", "1"},
      {std::string(phy) + "stbc_rx_lt_80mhz", "1"},
      {std::string(phy) + "doppler_tx", "0"},
      {std::string(phy) + "doppler_rx", "1"},
      {std::string(phy) + "full_bw_ul_mu_mimo", "1"},
      {std::string(phy) + "partial_bw_ul_mu_mimo", "0"},
      {std::string(phy) + "dcm_max_const_tx", "2"},
      {std::string(phy) + "dcm_max_const_rx", "3"},
      {std::string(phy) + "rx_partial_bw_su_20mhz_he_mu_ppdu", "0"},
      {std::string(phy) + "su_beamformer", "1"},
      {std::string(phy) + "su_beamformee", "1"},
      {std::string(phy) + "mu_beamformer", "1"},
      {std::string(phy) + "beamformee_sts_lte_80mhz", "3"},
      {std::string(phy) + "beamformee_sts_gt_80mhz", "2"},
      {std::string(phy) + "no_sounding_dims_lte_80", "1"},
      {std::string(phy) + "no_sounding_dims_gt_80", "0"},
      {std::string(phy) + "ng_eq_16_su_fb", "1"},
      {std::string(phy) + "ng_eq_16_mu_fb", "0"},
      {std::string(phy) + "codebook_size_su_fb", "0"},
      {std::string(phy) + "codebook_size_mu_fb", "1"},
      {std::string(phy) + "trig_su_bf_fb", "1"},
      {std::string(phy) + "trig_mu_bf_fb", "0"},
      {std::string(phy) + "trig_cqi_fb", "1"},
      {std::string(phy) + "partial_bw_er", "1"},
      {std::string(phy) + "partial_bw_dl_mu_mimo", "0"},
      {std::string(phy) + "ppe_thres_present", "1"},
      {std::string(phy) + "psr_based_sr_sup", "1"},
      {std::string(phy) + "pwr_bst_factor_ar_sup", "0"},
      {std::string(phy) + "he_su_ppdu_etc_gi", "1"},
      {std::string(phy) + "max_nc", "1"},
      {std::string(phy) + "stbc_tx_gt_80_mhz", "0"},
      {std::string(phy) + "stbc_rx_gt_80_mhz", "1"},
      {std::string(phy) + "he_er_su_ppdu_4xxx_gi", "0"},
      {std::string(phy) + "20_mhz_in_40_in_2_4ghz", "0"},
      {std::string(phy) + "20_mhz_in_160_80p80_ppdu", "1"},
      {std::string(phy) + "80_mhz_in_160_80p80_ppdu", "0"},
      {std::string(phy) + "he_er_su_ppdu_1xxx_gi", "0"},
      {std::string(phy) + "midamble_tx_rx_2x_1x_he_ltf", "1"},
      {std::string(phy) + "dcm_max_ru", "1"},
      {std::string(phy) + "longer_than_16_he_sigb_ofdm_sym_support", "0"},
      {std::string(phy) + "non_triggered_feedback", "1"},
      {std::string(phy) + "tx_1024_qam_support_lt_242_tone_ru", "0"},
      {std::string(phy) + "rx_1024_qam_support_lt_242_tone_ru", "1"},
      {std::string(phy) + "rx_full_bw_su_using_he_mu_ppdu_with_compressed_sigb", "1"},
      {std::string(phy) + "rx_full_bw_su_using_he_mu_ppdu_with_non_compressed_sigb", "0"},
      {"wlan.ext_tag.he_mcs_map.rx_he_mcs_map_lte_80", "0xffda"},
      {"wlan.ext_tag.he_mcs_map.tx_he_mcs_map_lte_80", "0xfff6"},
      {"wlan.ext_tag.he_mcs_map.rx_he_mcs_map_160", "0xfff5"},
      {"wlan.ext_tag.he_mcs_map.tx_he_mcs_map_160", "0xfffc"},
      {"wlan.ext_tag.he_ppe_thresholds.nss", "1"},
      {"wlan.ext_tag.he_ppe_thresholds.ru_index_bitmask", "3"},
  };
  std::vector<check> out;
  // Wraps each single value in a list. Fields with several values cannot be held in f and are
  // appended after the loop.
  for (const auto &[name, value] : f)
    out.push_back({name, v({value})});
  // tshark names both DCM maximum NSS fields (transmit, receive) alike.
  out.push_back({std::string(phy) + "dcm_max_nss_tx", v({"1", "0"})});
  // One pair of thresholds for each stream and each RU size. nss 1 means two streams and the
  // bitmask 3 has two bits set, hence four values. They take 7 header bits plus 4 x 6 bits, 31 in
  // all, so 4 octets, and the element's length is 1 (extension id) + 6 (MAC) + 11 (PHY) + 8 (MCS
  // maps) + 4 = 30.
  out.push_back({"wlan.ext_tag.he_ppe_thresholds.ppet16", v({"1", "2", "5", "0"})});
  out.push_back({"wlan.ext_tag.he_ppe_thresholds.ppet8", v({"7", "3", "4", "6"})});
  return out;
}

// Shared by the EDCA Parameter Set and the WMM parameter element, for which the same field names
// are expected. The columns are the access categories by ACI: best effort, background, video,
// voice. Contention windows are shown as 2^n - 1, so 15 stands for an exponent of 4. Only the QoS
// Info octet differs between callers.
std::vector<check> ac_params(const char *qos_info) {
  return {{"wlan.wfa.ie.wme.qos_info", v({qos_info})},
          {"wlan.wfa.ie.wme.acp.aci", v({"0", "1", "2", "3"})},
          {"wlan.wfa.ie.wme.acp.aifsn", v({"3", "7", "2", "2"})},
          {"wlan.wfa.ie.wme.acp.acm", v({"0", "0", "0", "0"})},
          {"wlan.wfa.ie.wme.acp.cw.min", v({"15", "15", "7", "3"})},
          {"wlan.wfa.ie.wme.acp.cw.max", v({"1023", "1023", "15", "7"})},
          {"wlan.wfa.ie.wme.acp.txop_limit", v({"0", "0", "94", "47"})}};
}

// Takes the first list by value, so the caller's list is left as it was. Where the added checks
// stand does not matter, as each is looked up by its name.
std::vector<check> with(std::vector<check> a, const std::vector<check> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the records, the frames from them and the expectations side by side. The frames are
// returned as bytes, so nothing in the result needs the local records afterwards.
std::vector<frame_case> frames() {
  struct dot11_phy_mib phy5 = radio_phy(), phy24 = radio_phy_2g4();
  struct dot11_lmac_mib bss5 = bss_record(), bss24 = bss_record_2g4();
  // Must follow bss5, which it reads. This is why the Association Request is expected to show the
  // same HT, VHT and HE capabilities as the 5 GHz Beacon.
  struct dot11_lsta_mib sta = station_record(&bss5);
  // The 5 GHz BSS again without co-hosted BSS: its HE Operation of length
  // 12 carries five octets after the fields it announces.
  struct dot11_lmac_mib bss5_plain = bss5;
  // Changes the copy only; the first Beacon and the Association frames are still built from bss5,
  // and that Beacon expects co_hosted_bss to be 1.
  lmac_set(&bss5_plain, LMAC_HE_COHOSTED, 0);
  bytes probe = beacon(DOT11_PROBE_RESP, &bss24, &phy24);
  struct dot11_csa_settings switching = {2, 1};
  u8 csa[5];
  // Id, length and three body octets. The insert below appends all five, so the writer has to have
  // filled the whole array.
  EXPECT_EQ(dot11_ie_write_csa(&phy24, &switching, csa, sizeof csa), 5);
  // The frame ends with its elements, so octets added at the end form one more element, which
  // walk() finds last.
  probe.insert(probe.end(), csa, csa + 5);

  // Fields not replaced below are expected to be the same in both bands.
  std::vector<check> ht_caps_24 = ht_caps_5g();
  for (auto &c : ht_caps_24) {
    // 0 means 20 MHz only, in line with the secondary channel offset and channel width of 0
    // expected in this frame's HT Operation.
    if (c.field == "wlan.ht.capabilities.width")
      c.values = v({"0"});
    // 3 means that SM power save is disabled, where the 5 GHz record has 1, dynamic.
    if (c.field == "wlan.ht.capabilities.sm")
      c.values = v({"3"});
    // 0 means no reception of STBC, against up to two streams in the 5 GHz record.
    if (c.field == "wlan.ht.capabilities.rxstbc")
      c.values = v({"0"});
  }

  // Lengths follow from the contents. The country element has 3 octets of string and 3 per
  // triplet: 3 + 3 x 3 = 12 for DE, but 3 + 2 x 3 = 9 for US, which one padding octet makes even,
  // 10. HE Capabilities at 2.4 GHz have neither the 160 MHz maps nor PPE thresholds: 1 + 6 + 11 +
  // 4 = 22. A field followed by {} must be absent; an element followed by {} has only its presence
  // and length checked.
  return {
      {"Beacon, 5 GHz",
       beacon(DOT11_BEACON, &bss5, &phy5),
       36,
       {{"wlan.fixed.beacon", v({"100"})}, {"wlan.fixed.capabilities", v({"0xfb21"})}},
       {
           {"ssid", DOT11_IE_SSID, -1, 8, {}},
           {"dot11_ie_write_ds", DOT11_IE_DS, -1, 1, {{"wlan.ds.current_channel", v({"36"})}}},
           {"dot11_ie_write_tim",
            DOT11_IE_TIM,
            -1,
            4,
            {{"wlan.tim.dtim_count", v({"0"})},
             {"wlan.tim.dtim_period", v({"2"})},
             {"wlan.tim.bmapctl", v({"0"})},
             {"wlan.tim.partial_virtual_bitmap", v({"00"})}}},
           {"dot11_ie_write_country",
            DOT11_IE_COUNTRY,
            -1,
            12,
            {{"wlan.country_info.code", v({"DE"})},
             {"wlan.country_info.environment", v({"32"})},
             {"wlan.country_info.fnm.fcn", v({"36", "52", "100"})},
             {"wlan.country_info.fnm.nc", v({"4", "4", "11"})},
             {"wlan.country_info.fnm.mtpl", v({"23", "20", "27"})},
             {"wlan.country_info.padding", {}}}},
           {"dot11_ie_write_erp", DOT11_IE_ERP, -1, 1, {{"wlan.erp_info", v({"0"})}}},
           {"dot11_ie_write_rates",
            DOT11_IE_RATES,
            -1,
            8,
            {{"wlan.supported_rates", v({"0x82", "0x84", "0x8b", "0x96", "0x0c", "0x12", "0x98", "0x24"})}}},
           {"dot11_ie_write_ext_rates",
            DOT11_IE_EXT_RATES,
            -1,
            5,
            {{"wlan.extended_supported_rates", v({"0x30", "0x48", "0x60", "0x6c", "0xff"})}}},
           {"dot11_ie_write_ht_caps", DOT11_IE_HT_CAPS, -1, 26, ht_caps_5g()},
           {"dot11_ie_write_vht_caps", DOT11_IE_VHT_CAPS, -1, 12, vht_caps_5g()},
           {"dot11_ie_write_he_caps", DOT11_IE_EXTENSION, DOT11_IE_EXT_HE_CAPS, 30, he_caps_5g()},
           {"dot11_ie_write_ht_oper",
            DOT11_IE_HT_OPER,
            -1,
            22,
            {{"wlan.ht.info.primarychannel", v({"36"})},
             {"wlan.ht.info.secchanoffset", v({"1"})},
             {"wlan.ht.info.chanwidth", v({"1"})},
             {"wlan.ht.info.rifs", v({"0"})},
             {"wlan.ht.info.ht_protection", v({"0"})},
             {"wlan.ht.info.greenfield", v({"0"})},
             {"wlan.ht.info.obssnonht", v({"0"})},
             {"wlan.ht.info.dualcts", v({"0"})},
             {"wlan.ht.info.lsigprotsupport", v({"0"})},
             {"wlan.ht.info.pco.active", v({"0"})},
             {"wlan.ht.mcsset.rxbitmask.0to7", v({"0xff"})},
             {"wlan.ht.mcsset.rxbitmask.8to15", v({"0"})},
             {"wlan.ht.mcsset.highestdatarate", v({"300"})},
             {"wlan.ht.mcsset.txsetdefined", v({"1"})},
             {"wlan.ht.mcsset.txrxmcsnotequal", v({"1"})},
             {"wlan.ht.mcsset.txmaxss", v({"1"})},
             {"wlan.ht.mcsset.txunequalmod", v({"1"})}}},
           {"dot11_ie_write_vht_oper",
            DOT11_IE_VHT_OPER,
            -1,
            5,
            {{"wlan.vht.op.channelwidth", v({"1"})},
             {"wlan.vht.op.channelcenter0", v({"42"})},
             {"wlan.vht.op.channelcenter1", v({"0"})},
             {"wlan.vht.op.basicmcsmap", v({"0xfffc"})}}},
           {"dot11_ie_write_he_oper",
            DOT11_IE_EXTENSION,
            DOT11_IE_EXT_HE_OPER,
            12,
            {{"wlan.ext_tag.he_operation.default_pe_duration", v({"0"})},
             {"wlan.ext_tag.he_operation.twt_required", v({"1"})},
             {"wlan.ext_tag.he_operation.txop_duration_rts_thresh", v({"1023"})},
             {"wlan.ext_tag.he_operation.vht_op_info_present", v({"0"})},
             {"wlan.ext_tag.he_operation.co_hosted_bss", v({"1"})},
             {"wlan.ext_tag.he_operation.6ghz_operation_information_present", v({"0"})},
             {"wlan.ext_tag.bss_color_information.partial_bss_color", v({"1"})},
             {"wlan.ext_tag.he_operation.basic_he_mcs_and_nss", v({"0xfffc"})}}},
           {"dot11_ie_write_edca", DOT11_IE_EDCA, -1, 18, ac_params("0")},
           {"dot11_ie_write_wmm_param",
            DOT11_IE_VENDOR,
            1,
            24,
            with({{"wlan.wfa.ie.wme.subtype", v({"1"})}, {"wlan.wfa.ie.wme.version", v({"1"})},
                  {"wlan.wfa.ie.wme.qos_info.ap.u_apsd", v({"1"})}},
                 ac_params("0x80"))},
       }},
      {"Probe Response, 2.4 GHz",
       probe,
       36,
       {{"wlan.fixed.capabilities", v({"0xf921"})}},
       {
           {"ssid", DOT11_IE_SSID, -1, 8, {}},
           {"dot11_ie_write_ds", DOT11_IE_DS, -1, 1, {{"wlan.ds.current_channel", v({"6"})}}},
           {"dot11_ie_write_tim", DOT11_IE_TIM, -1, 4, {{"wlan.tim.dtim_period", v({"3"})}}},
           {"dot11_ie_write_country",
            DOT11_IE_COUNTRY,
            -1,
            10,
            {{"wlan.country_info.code", v({"US"})},
             {"wlan.country_info.environment", v({"79"})},
             {"wlan.country_info.fnm.fcn", v({"1", "12"})},
             {"wlan.country_info.fnm.nc", v({"11", "2"})},
             {"wlan.country_info.fnm.mtpl", v({"30", "17"})},
             {"wlan.country_info.padding", v({"00"})}}},
           {"dot11_ie_write_erp",
            DOT11_IE_ERP,
            -1,
            1,
            {{"wlan.erp_info.erp_present", v({"1"})},
             {"wlan.erp_info.use_protection", v({"1"})},
             {"wlan.erp_info.barker_preamble_mode", v({"1"})}}},
           {"dot11_ie_write_rates",
            DOT11_IE_RATES,
            -1,
            8,
            {{"wlan.supported_rates", v({"0x82", "0x84", "0x8b", "0x96", "0x0c", "0x12", "0x18", "0xff"})}}},
           {"dot11_ie_write_ext_rates", DOT11_IE_EXT_RATES, -1, 1, {{"wlan.extended_supported_rates", v({"0xfe"})}}},
           {"dot11_ie_write_ht_caps", DOT11_IE_HT_CAPS, -1, 26, ht_caps_24},
           {"dot11_ie_write_he_caps",
            DOT11_IE_EXTENSION,
            DOT11_IE_EXT_HE_CAPS,
            22,
            {{"wlan.ext_tag.he_phy_cap.fbytes", v({"1"})},
             {"wlan.ext_tag.he_phy_cap.ppe_thres_present", v({"0"})},
             {"wlan.ext_tag.he_mcs_map.rx_he_mcs_map_lte_80", v({"0xffda"})},
             {"wlan.ext_tag.he_mcs_map.rx_he_mcs_map_160", {}}}},
           {"dot11_ie_write_ht_oper",
            DOT11_IE_HT_OPER,
            -1,
            22,
            {{"wlan.ht.info.primarychannel", v({"6"})},
             {"wlan.ht.info.secchanoffset", v({"0"})},
             {"wlan.ht.info.chanwidth", v({"0"})},
             {"wlan.ht.info.rifs", v({"0"})},
             {"wlan.ht.info.ht_protection", v({"3"})},
             {"wlan.ht.info.greenfield", v({"1"})},
             {"wlan.ht.info.obssnonht", v({"1"})},
             {"wlan.ht.info.dualcts", v({"1"})},
             {"wlan.ht.info.lsigprotsupport", v({"1"})},
             {"wlan.ht.info.pco.active", v({"1"})}}},
           {"dot11_ie_write_he_oper",
            DOT11_IE_EXTENSION,
            DOT11_IE_EXT_HE_OPER,
            17,
            {{"wlan.ext_tag.he_operation.twt_required", v({"0"})},
             {"wlan.ext_tag.he_operation.txop_duration_rts_thresh", v({"100"})},
             {"wlan.ext_tag.he_operation.co_hosted_bss", v({"0"})},
             {"wlan.ext_tag.he_operation.6ghz_operation_information_present", v({"1"})},
             {"wlan.ext_tag.bss_color_information.partial_bss_color", v({"0"})}}},
           {"dot11_ie_write_wmm_param", DOT11_IE_VENDOR, 1, 24, ac_params("0")},
           {"dot11_ie_write_csa",
            DOT11_IE_CSA,
            -1,
            3,
            {{"wlan.csa.channel_switch_mode", v({"0"})},
             {"wlan.csa.new_channel_number", v({"6"})},
             {"wlan.csa.channel_switch.count", v({"2"})}}},
       }},
      {"Beacon, 5 GHz, HE Operation of length 12 without optional fields",
       beacon(DOT11_BEACON, &bss5_plain, &phy5),
       36,
       {},
       {{"dot11_ie_write_he_oper",
         DOT11_IE_EXTENSION,
         DOT11_IE_EXT_HE_OPER,
         12,
         {{"wlan.ext_tag.he_operation.co_hosted_bss", v({"0"})},
          {"wlan.ext_tag.he_operation.basic_he_mcs_and_nss", v({"0xfffc"})}}}}},
      {"Association Response",
       station_frame(DOT11_ASSOC_RESP, &sta, &bss5),
       30,
       {{"wlan.fixed.status_code", v({"0"})}, {"wlan.fixed.aid", v({"5"})}},
       {{"dot11_ie_write_idle",
         DOT11_IE_MAX_IDLE,
         -1,
         3,
         {{"wlan.bss_max_idle.period", v({"300"})}, {"wlan.bss_max_idle.options.protected", v({"0"})}}}}},
      {"Association Request",
       station_frame(DOT11_ASSOC_REQ, &sta, &bss5),
       28,
       {{"wlan.fixed.capabilities", v({"0x2620"})}, {"wlan.fixed.listen_ival", v({"10"})}},
       {{"dot11_ie_write_sta_qos_caps",
         DOT11_IE_QOS_CAPS,
         -1,
         1,
         {{"wlan.fixed.qosinfo.sta.ac_vo", v({"1"})},
          {"wlan.fixed.qosinfo.sta.ac_vi", v({"1"})},
          {"wlan.fixed.qosinfo.sta.ac_bk", v({"1"})},
          {"wlan.fixed.qosinfo.sta.ac_be", v({"1"})},
          {"wlan.fixed.qosinfo.sta.qack", v({"1"})},
          {"wlan.fixed.qosinfo.sta.max_sp_length", v({"2"})},
          {"wlan.fixed.qosinfo.sta.more_data_ack", v({"0"})}}},
        {"dot11_ie_write_sta_ht_caps", DOT11_IE_HT_CAPS, -1, 26, ht_caps_5g()},
        {"dot11_ie_write_sta_vht_caps", DOT11_IE_VHT_CAPS, -1, 12, vht_caps_5g()},
        {"dot11_ie_write_sta_wmm_info",
         DOT11_IE_VENDOR,
         0,
         7,
         {{"wlan.wfa.ie.wme.subtype", v({"0"})},
          {"wlan.wfa.ie.wme.version", v({"1"})},
          {"wlan.wfa.ie.wme.qos_info.sta.ac_vo", v({"1"})},
          {"wlan.wfa.ie.wme.qos_info.sta.ac_vi", v({"1"})},
          {"wlan.wfa.ie.wme.qos_info.sta.ac_bk", v({"1"})},
          {"wlan.wfa.ie.wme.qos_info.sta.ac_be", v({"1"})},
          {"wlan.wfa.ie.wme.qos_info.sta.max_sp_length", v({"2"})}}},
        {"dot11_ie_write_sta_he_caps", DOT11_IE_EXTENSION, DOT11_IE_EXT_HE_CAPS, 30, he_caps_5g()}}},
  };
}

// Writes all frames to one capture, lets tshark dissect it once, then checks each packet as a
// whole and element by element. A second capture shows that complaints are really reported, and
// the last loop that no writer was left out.
TEST(Dot11ElementsTshark, WritersDissectCleanly) {
  // A failure rather than a skip, so a machine without tshark cannot report this test as passed.
  if (!dissect::have_tshark())
    GTEST_FAIL() << "tshark not installed";
  std::vector<frame_case> cases = frames();
  std::vector<bytes> raw;
  for (const auto &c : cases)
    raw.push_back(c.frame);
  // Holds both captures, so it has to live until the last tshark run.
  TempDir dir;
  std::string pcap = dir.path + "/elements.pcap";
  // With this link type each packet starts directly at the 802.11 header, with no radio header
  // before it. The positions tshark reports can therefore be compared with offsets into c.frame.
  ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, raw));
  std::vector<dissect::packet> packets = dissect::tshark(pcap);
  // Packets and cases are indexed together below, so a missing packet would pair frames with the
  // wrong expectations or run past the end.
  ASSERT_EQ(packets.size(), cases.size());

  // A set, because several writers occur in more than one frame.
  std::set<std::string> writers;
  for (size_t n = 0; n < cases.size(); n++) {
    const frame_case &c = cases[n];
    const dissect::packet &p = packets[n];
    // Compared with an empty list instead of testing empty(), so that a failure prints the
    // complaints themselves.
    EXPECT_EQ(p.complaints(), std::vector<std::string>()) << c.what;
    std::vector<located> ies = walk(c.frame, c.elements_at);
    // tshark saw every element of the frame.
    EXPECT_EQ(p.all("wlan.tag.number").size(), ies.size()) << c.what;
    // Pointers into p.fields, which stays unchanged while they are used. They let expect_fields()
    // take the whole packet or a selection without copying fields.
    std::vector<const dissect::field *> all;
    for (const auto &f : p.fields)
      all.push_back(&f);
    for (const auto &fc : c.fixed)
      expect_fields(all, fc, c.what);
    for (const auto &e : c.elements) {
      std::string where = std::string(c.what) + ", " + e.writer;
      // Stays null if nothing matches. The search does not stop at a hit, so with several matching
      // elements the last one is checked.
      const located *at = nullptr;
      for (const auto &l : ies)
        if (l.id == e.id && (e.key < 0 || l.key == e.key))
          at = &l;
      // Fatal, since at is dereferenced below; it ends the whole test, including the remaining
      // frames.
      ASSERT_NE(at, nullptr) << where << ": element not in the frame";
      if (e.length) {
        EXPECT_EQ(at->len, e.length) << where;
      }
      // The fields tshark places inside this element.
      std::vector<const dissect::field *> inside;
      // Needed because elements share field names: wlan.ht.mcsset.rxbitmask.8to15 is 0xff in HT
      // Capabilities and 0 in HT Operation of the same Beacon. The range is half open and leaves
      // out the id and length octets: for an element at offset 46 with length 1, only a field at
      // position 48 is inside.
      for (const auto &f : p.fields)
        if (f.pos >= at->offset + 2 && f.pos < at->offset + 2 + at->len)
          inside.push_back(&f);
      for (const auto &ch : e.checks)
        expect_fields(inside, ch, where);
      // Recorded once the element was found, even if a check on it failed, so the coverage loop
      // reports only writers that no case exercised.
      writers.insert(e.writer);
    }
  }
  // The complaint check itself: a Beacon whose HT Capabilities element is
  // cut to 20 octets is flagged.
  bytes broken = mgmt_header(DOT11_BEACON, kStation, kBssid);
  // Fills the 12 octets of fixed fields after the 24-octet header with zeros, so that the element
  // starts at 36 as in the good Beacons.
  broken.resize(36, 0);
  broken.push_back(DOT11_IE_HT_CAPS);
  // HT Capabilities have a body of 26 octets, as the cases above expect, so 20 is too short for
  // the element.
  broken.push_back(20);
  // The body really has the 20 octets announced, so the frame ends exactly with its element, at 36
  // + 2 + 20 = 58. What is wrong is the element's size for its id, not a frame that breaks off.
  broken.resize(broken.size() + 20, 0);
  std::string bad = dir.path + "/broken.pcap";
  ASSERT_TRUE(dissect::write_pcap(bad, dissect::LINKTYPE_IEEE802_11, {broken}));
  std::vector<dissect::packet> flagged = dissect::tshark(bad);
  // Guards the access to flagged[0] below.
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_FALSE(flagged[0].complaints().empty());
  // Every writer was covered.
  for (const char *w : {"dot11_ie_write_ds", "dot11_ie_write_tim", "dot11_ie_write_country", "dot11_ie_write_erp",
                        "dot11_ie_write_rates", "dot11_ie_write_ext_rates", "dot11_ie_write_ht_caps",
                        "dot11_ie_write_vht_caps", "dot11_ie_write_he_caps", "dot11_ie_write_ht_oper",
                        "dot11_ie_write_vht_oper", "dot11_ie_write_he_oper", "dot11_ie_write_edca",
                        "dot11_ie_write_wmm_param", "dot11_ie_write_sta_qos_caps", "dot11_ie_write_sta_wmm_info",
                        "dot11_ie_write_sta_ht_caps", "dot11_ie_write_sta_vht_caps", "dot11_ie_write_sta_he_caps",
                        "dot11_ie_write_idle", "dot11_ie_write_csa"})
    EXPECT_TRUE(writers.count(w)) << w;
}

}  // namespace

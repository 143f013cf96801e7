// The BSS and PHY record templates, the Tune rules of the BSS and station
// records, and the packed fields of the records where the record layouts
// fix them, including fields that continue into the byte before.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "tests/wlan/wlan_records.h"

namespace {

using namespace wlantest;

// Builds one EDCA entry in the big-endian form the records store, with the fifth member zero, so
// that whole tables can be compared with memcmp. For instance edca(15, 1023, 3, 0) is the ten
// bytes 000f 03ff 0003 0000 0000.
struct dot11_edca edca(u16 cw_min, u16 cw_max, u16 aifsn, u16 txop) {
  return {be16::of(cw_min), be16::of(cw_max), be16::of(aifsn), be16::of(txop), be16::of(0)};
}

TEST(Dot11Records, BssTemplate) {
  struct dot11_lmac_mib m;
  // Start from a non-zero pattern: a byte the template fails to write keeps 0xee and shows up in
  // the comparison with a zero record below.
  memset(&m, 0xee, sizeof m);
  dot11_lmac_mib_template(&m);
  EXPECT_EQ(m.auth_timeout.get(), 195);
  EXPECT_EQ(m.assoc_timeout.get(), 195);
  EXPECT_EQ(m.inactivity_multiplier, 3);
  EXPECT_EQ(m.max_idle_period.get(), 292);
  EXPECT_EQ(m.obss_scan_interval.get(), 300);
  EXPECT_EQ(m.obss_delay_factor, 5);
  EXPECT_EQ(m.obss_activity_threshold, 25);
  EXPECT_EQ(m.obss_passive_dwell.get(), 20);
  EXPECT_EQ(m.obss_active_dwell.get(), 10);
  EXPECT_EQ(m.obss_passive_total.get(), 200);
  EXPECT_EQ(m.obss_active_total.get(), 20);
  const struct dot11_edca want[4] = {edca(15, 1023, 3, 0), edca(15, 1023, 7, 0), edca(7, 15, 2, 94),
                                     edca(3, 7, 2, 47)};
  // A byte comparison also covers each entry's fifth member, which edca() sets to zero.
  EXPECT_EQ(memcmp(m.edca, want, sizeof want), 0);
  // Everything else zero.
  struct dot11_lmac_mib zero;
  memset(&zero, 0, sizeof zero);
  // Clear in a copy the fields checked above; whatever is then left must equal the zero record. A
  // default added to the template has to be checked above and cleared here too, or this comparison
  // fails.
  struct dot11_lmac_mib rest = m;
  rest.auth_timeout = rest.assoc_timeout = rest.max_idle_period = be16::of(0);
  rest.inactivity_multiplier = 0;
  rest.obss_scan_interval = rest.obss_passive_dwell = rest.obss_active_dwell = be16::of(0);
  rest.obss_passive_total = rest.obss_active_total = be16::of(0);
  rest.obss_delay_factor = rest.obss_activity_threshold = 0;
  memset(rest.edca, 0, sizeof rest.edca);
  EXPECT_EQ(memcmp(&rest, &zero, sizeof zero), 0);
  // On the wire: big-endian at the record's offsets.
  const u8 *b = reinterpret_cast<const u8 *>(&m);
  // 0x00c3 is 195, for the two timeouts; the one-byte multiplier 3 follows a zero byte, and 0x0124
  // is 292.
  EXPECT_EQ(hex(b + 6, 8), "00c300c300030124");
  // The seven OBSS values without gaps: 0x012c is 300, then the single bytes 5 and 0x19 (25), then
  // 20, 10, 0x00c8 (200) and 20.
  EXPECT_EQ(hex(b + 186, 12), "012c05190014000a00c80014");
  // The first EDCA entry: 15, 0x03ff (1023), 3, 0 and the zero last member.
  EXPECT_EQ(hex(b + 368, 10), "000f03ff000300000000");
}

TEST(Dot11Records, PhyTemplate) {
  struct dot11_phy_mib p;
  memset(&p, 0xee, sizeof p);
  dot11_phy_mib_template(&p);
  EXPECT_EQ(p.beacon_period.get(), 100);
  EXPECT_EQ(p.dtim_period, 1);
  // Not the table of the BSS template: the first entry's cw_max is 63 instead of 1023, and the
  // last two entries have aifsn 1 instead of 2.
  const struct dot11_edca want[4] = {edca(15, 63, 3, 0), edca(15, 1023, 7, 0), edca(7, 15, 1, 94),
                                     edca(3, 7, 1, 47)};
  EXPECT_EQ(memcmp(p.edca, want, sizeof want), 0);
  struct dot11_phy_mib rest = p, zero;
  memset(&zero, 0, sizeof zero);
  rest.beacon_period = be16::of(0);
  rest.dtim_period = 0;
  memset(rest.edca, 0, sizeof rest.edca);
  EXPECT_EQ(memcmp(&rest, &zero, sizeof zero), 0);
}

TEST(Dot11Records, TuneLmac) {
  struct dot11_lmac_mib current = bss_record(), update = bss_record_2g4();
  EXPECT_EQ(dot11_lmac_mib_tune_check(&current, &update), 0) << "other settings, same BSSID";
  // One flipped bit in the last octet is enough to make it another BSSID; the same XOR further
  // down restores it.
  update.bssid[5] ^= 1;
  // Cleared so that the value checked afterwards must come from this call.
  errno = 0;
  EXPECT_EQ(dot11_lmac_mib_tune_check(&current, &update), -1);
  EXPECT_EQ(errno, EINVAL);
  // With the BSSID equal again, the refusal that follows can only be due to the associated flag,
  // which is set in the current record and not in the update.
  update.bssid[5] ^= 1;
  current.associated.set(1);
  errno = 0;
  EXPECT_EQ(dot11_lmac_mib_tune_check(&current, &update), -1);
  EXPECT_EQ(errno, EBUSY);
}

TEST(Dot11Records, TuneLsta) {
  struct dot11_lmac_mib bss = bss_record();
  struct dot11_lsta_mib sta = station_record(&bss), update;
  // Fill the update with a pattern so that a field the tune should leave alone, but copies, shows
  // up in the comparison of the whole record below.
  memset(&update, 0x5a, sizeof update);
  // Seven bytes take the terminator along; the rest of the array is zeroed next, over the 0x5a
  // pattern.
  memcpy(update.ssid, "guests", 7);
  memset(update.ssid + 7, 0, sizeof update.ssid - 7);
  update.ssid_len = 6;
  update.check_interval.set(60);
  // RSN is offered as well, but only the hidden bit may reach the station: the expected word is
  // its old flags with that one bit added.
  update.flags.set(DOT11_LSTA_SSID_HIDDEN | DOT11_LSTA_RSN);
  struct dot11_lsta_mib before = sta;
  ASSERT_EQ(dot11_lsta_mib_tune(&sta, &update), 0);
  EXPECT_STREQ(sta.ssid, "guests");
  EXPECT_EQ(sta.ssid_len, 6);
  EXPECT_EQ(sta.check_interval.get(), 60);
  EXPECT_EQ(sta.flags.get(), before.flags.get() | DOT11_LSTA_SSID_HIDDEN) << "only the hidden flag";
  // Nothing else changed.
  struct dot11_lsta_mib rest = sta;
  // Put the old values back into the four tuned members; the copy must then equal the record from
  // before the call, byte for byte.
  memcpy(rest.ssid, before.ssid, sizeof rest.ssid);
  rest.ssid_len = before.ssid_len;
  rest.check_interval = before.check_interval;
  rest.flags = before.flags;
  EXPECT_EQ(memcmp(&rest, &before, sizeof rest), 0);
  // The flag is also cleared, and a 33-octet SSID is refused.
  update.flags.set(0);
  ASSERT_EQ(dot11_lsta_mib_tune(&sta, &update), 0);
  // Comparing with the first snapshot relies on the station record having started with the hidden
  // bit clear.
  EXPECT_EQ(sta.flags.get(), before.flags.get());
  // A new snapshot, since the station now holds the tuned SSID and interval; the refused call must
  // leave all of it as it is.
  before = sta;
  update.ssid_len = 33;
  errno = 0;
  EXPECT_EQ(dot11_lsta_mib_tune(&sta, &update), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(memcmp(&sta, &before, sizeof sta), 0);
  update.ssid_len = 32;
  // This fills the whole array, the byte after the 32 octets included, so a tune that copied the
  // full array would overwrite the terminator checked below.
  memset(update.ssid, 'x', sizeof update.ssid);
  ASSERT_EQ(dot11_lsta_mib_tune(&sta, &update), 0);
  EXPECT_EQ(sta.ssid[32], '\0') << "the 33rd byte stays a terminator";
}

// Fields whose place the record layouts fix, set to their largest value in
// a zero record: the bytes that change.
TEST(Dot11Records, FixedFieldPositions) {
  struct {
    const char *what;
    dot11_bits field;
    // The MCS feedback rows set one bit at a time, 2 and then 1, to show that the field's high bit
    // is the last bit of byte 200 and its low bit the first of byte 201.
    u32 value;
    // Offset in the record of the first expected byte. A field may run over into the next one: the
    // ten ones of 1023 at 212 give ff c0, eight bits in byte 212 and two at the top of byte 213.
    size_t at;
    const char *bytes;
  } lmac[] = {
      {"MCS feedback high bit", LMAC_MCS_FEEDBACK, 2, 200, "01"},
      {"MCS feedback low bit", LMAC_MCS_FEEDBACK, 1, 201, "80"},
      {"VHT max MPDU length", LMAC_VHT_MAX_MPDU, 3, 205, "0180"},
      {"sounding dimensions", LMAC_VHT_SOUNDING, 15, 208, "0780"},
      {"beamformee STS", LMAC_VHT_BFEE_STS, 15, 209, "78"},
      {"HE", LMAC_HE, 1, 209, "04"},
      {"6 GHz operation", LMAC_6GHZ, 1, 209, "02"},
      {"TXOP RTS threshold", LMAC_HE_TXOP_RTS, 1023, 212, "ffc0"},
      {"partial BSS colour", LMAC_HE_PARTIAL_COLOR, 1, 213, "02"},
      {"TWT required", LMAC_HE_TWT_REQUIRED, 1, 214, "08"},
      {"co-hosted BSS", LMAC_HE_COHOSTED, 1, 214, "40"},
      {"PPE threshold count", LMAC_PPE_COUNT, 63, 302, "03f0"},
      {"multi-domain", LMAC_MULTI_DOMAIN, 1, 302, "80"},
      {"spectrum management", LMAC_SPECTRUM_MGMT, 1, 302, "10"},
      {"radio measurement", LMAC_RADIO_MEASUREMENT, 1, 302, "04"},
      {"privacy", LMAC_PRIVACY, 1, 198, "40"},
      {"SM power save", LMAC_SMPS, 3, 198, "03"},
      {"HE flag is byte 209 bit 2 of vht_params", LMAC_HE, 1, LMAC_AT(vht_params) + 3, "04"},
  };
  for (const auto &c : lmac) {
    struct dot11_lmac_mib m, zero;
    memset(&m, 0, sizeof m);
    memset(&zero, 0, sizeof zero);
    lmac_set(&m, c.field, c.value);
    bytes want = unhex(c.bytes);
    EXPECT_EQ(hex(reinterpret_cast<u8 *>(&m) + c.at, want.size()), c.bytes) << c.what;
    // Lay the expected bytes into an otherwise zero record; comparing the whole records then shows
    // that the setter touched no neighbouring field.
    memcpy(reinterpret_cast<u8 *>(&zero) + c.at, want.data(), want.size());
    EXPECT_EQ(memcmp(&m, &zero, sizeof m), 0) << c.what << ": other bytes changed";
    // The getter must join the parts of a field that crosses a byte boundary back into the same
    // value.
    EXPECT_EQ(lmac_get(&m, c.field), c.value) << c.what;
  }
  // The station's flags word, big-endian: bit 31 hidden, 30 RSN, 29 HT and
  // 28 VHT selector, 27 HR-DSSS, 26 OFDM, 25 ERP, 24 HT, 23 VHT, 22 QoS,
  // 21 WMM, 20 short preamble, 18 short slot, 17 APSD, 16 U-APSD,
  // 15 DSSS-OFDM, 14 Delayed and 13 Immediate Block Ack, 11-12 SM power
  // save, 10 A-MSDU 7935, 8-9 A-MPDU exponent, 5-7 MPDU spacing, 4 PCO,
  // 1 DSSS/CCK in 40 MHz.
  struct {
    dot11_bits field;
    u32 value;
    // The whole flags word as a number, not its bytes; since the record starts at zero, equality
    // also shows that no other flag was set. LSTA_SMPS with 3, for example, gives 3 << 11, or
    // 0x1800.
    u32 word;
  } words[] = {
      {LSTA_SSID_HIDDEN_FLAG, 1, DOT11_LSTA_SSID_HIDDEN}, {LSTA_RSN_FLAG, 1, DOT11_LSTA_RSN},
      {LSTA_HT_SELECTOR, 1, 1u << 29}, {LSTA_VHT_SELECTOR, 1, 1u << 28}, {LSTA_HR_DSSS, 1, 1u << 27},
      {LSTA_OFDM, 1, 1u << 26}, {LSTA_ERP, 1, 1u << 25}, {LSTA_HT, 1, 1u << 24}, {LSTA_VHT, 1, 1u << 23},
      {LSTA_QOS, 1, 1u << 22}, {LSTA_WMM, 1, 1u << 21}, {LSTA_SHORT_PREAMBLE, 1, 1u << 20},
      {LSTA_SHORT_SLOT, 1, 1u << 18}, {LSTA_APSD, 1, 1u << 17}, {LSTA_UAPSD, 1, 1u << 16},
      {LSTA_DSSS_OFDM, 1, 1u << 15}, {LSTA_DELAYED_BA, 1, 1u << 14}, {LSTA_IMMEDIATE_BA, 1, 1u << 13},
      {LSTA_SMPS, 3, 3u << 11}, {LSTA_AMSDU_7935, 1, 1u << 10}, {LSTA_AMPDU_EXP, 3, 3u << 8},
      {LSTA_MPDU_SPACING, 7, 7u << 5}, {LSTA_PCO, 1, 1u << 4}, {LSTA_DSSS_CCK_40, 1, 1u << 1},
  };
  for (const auto &w : words) {
    struct dot11_lsta_mib s;
    memset(&s, 0, sizeof s);
    lsta_set(&s, w.field, w.value);
    EXPECT_EQ(s.flags.get(), w.word) << std::hex << w.word;
  }
  struct {
    const char *what;
    dot11_bits field;
    u32 value;
    size_t at;
    // The bytes from that offset on, in hex. The exponent 7 at 262 gives 01 c0: its high bit ends
    // byte 262 and the other two open byte 263.
    const char *bytes;
  } lsta[] = {
      {"VHT A-MPDU exponent", LSTA_VHT_AMPDU_EXP, 7, 262, "01c0"},
      {"VHT beamformee STS", LSTA_VHT_BFEE_STS, 15, 265, "01e0"},
      {"PPE threshold count", LSTA_PPE_COUNT, 63, 284, "0fc0"},
      {"HE", LSTA_HE, 1, 268, "80"},
      {"spectrum management (both bits)", LSTA_SPECTRUM_MGMT, 3, 266, "18"},
      {"radio measurement (both bits)", LSTA_RADIO_MEASUREMENT, 3, 266, "06"},
      {"Q-Ack", LSTA_QACK, 1, 267, "02"},
      {"40 MHz", LSTA_40MHZ, 1, 260, "01"},
      {"greenfield", LSTA_GREENFIELD, 1, 261, "80"},
      {"receive STBC streams", LSTA_RX_STBC, 7, 261, "07"},
  };
  // The same three steps as for the BSS fields, without reading the value back: set the field,
  // compare its bytes, then compare the whole record.
  for (const auto &c : lsta) {
    struct dot11_lsta_mib s, zero;
    memset(&s, 0, sizeof s);
    memset(&zero, 0, sizeof zero);
    lsta_set(&s, c.field, c.value);
    bytes want = unhex(c.bytes);
    EXPECT_EQ(hex(reinterpret_cast<u8 *>(&s) + c.at, want.size()), c.bytes) << c.what;
    memcpy(reinterpret_cast<u8 *>(&zero) + c.at, want.data(), want.size());
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << c.what << ": other bytes changed";
  }
}

}  // namespace

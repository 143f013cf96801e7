// Information elements: the rate rule, Country and EDCA writers, writer
// room, RSN and WPA parsing of scapy-built elements (each at the very end
// of an exactly sized buffer, so that a read past its length is caught),
// the capability readers and writers and their round trips, HE and PPE
// thresholds, updaters, capability information and the list helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "tests/common/hex.h"
#include "tests/common/log_capture.h"
#include "tests/common/shell.h"
#include "tests/wlan/dissect.h"
#include "tests/wlan/wlan_records.h"

namespace {

using namespace wlantest;

// An element copied to the end of its own heap buffer.
struct exact {
  std::vector<u8> buffer;
  explicit exact(const bytes &e) : buffer(e) {}
  // The pointer is good for as long as the object lives. A temporary, as in
  // exact(unhex("...")).data(), lives to the end of the full expression, so it outlasts the parser
  // call it is passed to but must not be kept in a variable.
  const u8 *data() const { return buffer.data(); }
};

// Pins the function type to writers that take a BSS record, so the tests can pass a writer by
// name. Writers that take a station record go to element_of directly.
bytes written(int (*w)(const struct dot11_lmac_mib *, u8 *, size_t), const struct dot11_lmac_mib *m) {
  return element_of(w, m);
}

// Puts the id and length in front of a body. The length is a single byte, so a body above 255
// bytes would get a wrong length through the cast.
bytes cat_ie(u8 id, const bytes &body) {
  bytes e(2 + body.size());
  e[0] = id;
  e[1] = static_cast<u8>(body.size());
  for (size_t i = 0; i < body.size(); i++)
    e[2 + i] = body[i];
  return e;
}

// A BSS with the template's defaults and the fixed BSSID. Several tests rely on the options they
// switch on being off here: Country, EDCA and WMM are expected to give size 0 until their flags
// are set.
struct dot11_lmac_mib plain_bss() {
  struct dot11_lmac_mib m;
  dot11_lmac_mib_template(&m);
  memcpy(m.bssid, kBssid, 6);
  return m;
}

TEST(Dot11Elements, RateRule) {
  // A rate byte counts units of 500 kbit/s and has 0x80 set when the rate is basic, so 82 is 1
  // Mbit/s and 0c is 6 Mbit/s. The writers drop rates that do not fit the PHY flags, then append
  // the selectors ff (HT) and fe (VHT), then split the result after eight bytes. Seven rates with
  // both selectors make nine bytes: ff still fits in the first element and fe alone goes into the
  // extended one.
  struct {
    const char *what;
    const char *rates;
    bool hr, ofdm, ht_only, vht_only;
    const char *supported, *extended;  // element bodies, "" for no element
  } cases[] = {
      {"eight OFDM rates, HT required", "8c 12 98 24 b0 48 60 6c", false, true, true, false,
       "8c 12 98 24 b0 48 60 6c", "ff"},
      {"seven eligible rates, both required", "82 84 8b 96 0c 12 18", true, true, true, true,
       "82 84 8b 96 0c 12 18 ff", "fe"},
      {"no rates, HT required", "", false, false, true, false, "ff", ""},
      {"no rates, nothing required", "", true, true, false, false, "", ""},
      {"no HR-DSSS: 5.5 and 11 left out", "82 84 8b 96 0c", false, true, false, false, "82 84 0c", ""},
      {"no OFDM: OFDM rates left out", "82 84 8b 96 0c 6c", true, false, false, false, "82 84 8b 96", ""},
      {"unknown rates left out", "82 03 7f 84", true, true, false, false, "82 84", ""},
      {"twelve rates, both required", "82 84 8b 96 0c 12 98 24 30 48 60 6c", true, true, true, true,
       "82 84 8b 96 0c 12 98 24", "30 48 60 6c ff fe"},
  };
  for (const auto &c : cases) {
    struct dot11_lmac_mib m = plain_bss();
    bytes r = unhex(c.rates);
    // The copy has no bound of its own: a case may list at most the 12 rates the record has room
    // for.
    std::copy(r.begin(), r.end(), m.rates);
    m.num_rates = static_cast<u8>(r.size());
    lmac_set(&m, LMAC_HR_DSSS, c.hr);
    lmac_set(&m, LMAC_OFDM, c.ofdm);
    lmac_set(&m, LMAC_HT_ONLY, c.ht_only);
    lmac_set(&m, LMAC_VHT_ONLY, c.vht_only);
    bytes s = written(dot11_ie_write_rates, &m), e = written(dot11_ie_write_ext_rates, &m);
    bytes want_s = unhex(c.supported), want_e = unhex(c.extended);
    // An empty expectation means no element whatsoever, not one with a zero length, hence the
    // comparison with an empty byte string.
    EXPECT_EQ(s, want_s.empty() ? bytes() : cat_ie(DOT11_IE_RATES, want_s)) << c.what;
    EXPECT_EQ(e, want_e.empty() ? bytes() : cat_ie(DOT11_IE_EXT_RATES, want_e)) << c.what;
  }
  // A rate count beyond 12 in a record uses the 12 entries there are.
  struct dot11_lmac_mib m = plain_bss();
  // 0x82 is an eligible rate, so none of the 12 is filtered out: eight go into the first element
  // (2 + 8 = 10 bytes) and four into the second (2 + 4 = 6 bytes). With neither selector on,
  // nothing else is added.
  memset(m.rates, 0x82, 12);
  m.num_rates = 200;
  EXPECT_EQ(written(dot11_ie_write_rates, &m).size(), 10u);
  EXPECT_EQ(written(dot11_ie_write_ext_rates, &m).size(), 6u);
}

TEST(Dot11Elements, Country) {
  struct dot11_lmac_mib m = plain_bss();
  memcpy(m.country, "FRI", 4);
  EXPECT_EQ(dot11_ie_write_country(&m, nullptr, 0), 0) << "only with the multi-domain option";
  lmac_set(&m, LMAC_MULTI_DOMAIN, 1);
  // The body is padded to an even length. Three country bytes with no triplet need one pad byte
  // (4), two triplets give 9 and a pad (0x0a), and three triplets give 12 (0x0c) with no pad.
  EXPECT_EQ(written(dot11_ie_write_country, &m), unhex("0704 465249 00")) << "no triplet: code and pad";
  m.channels[0] = {1, 13, 20};
  m.channels[1] = {36, 8, 23};
  EXPECT_EQ(written(dot11_ie_write_country, &m), unhex("070a 465249 010d14 240817 00"));
  m.channels[2] = {100, 12, 0x9c};  // the power byte as it is
  EXPECT_EQ(written(dot11_ie_write_country, &m), unhex("070c 465249 010d14 240817 640c9c"));
  // A first channel of 0 ends the list, so the entry for channel 149 behind it must not appear and
  // the size stays 2 + 3 + 9 = 14.
  m.channels[3] = {0, 0, 7};
  m.channels[4] = {149, 5, 30};  // after the end of the list
  EXPECT_EQ(written(dot11_ie_write_country, &m).size(), 14u);
  for (auto &t : m.channels)
    t = {1, 1, 1};
  // With every entry in use there is no terminating zero, and the writer has to stop at the end of
  // the array: 16 triplets make 48 bytes, and 3 + 48 is odd, so one pad byte follows.
  EXPECT_EQ(written(dot11_ie_write_country, &m).size(), 2u + 3 + 48 + 1);
}

TEST(Dot11Elements, EdcaValidity) {
  logged.clear();
  // The log sink is a global shared with other tests. It is pointed at the capture here so that
  // refusals can be counted, and set back to null at the end.
  log_output = log_capture;
  log_config.modules = LOG_MODULES_ALL;
  struct dot11_lmac_mib m = plain_bss();
  EXPECT_EQ(dot11_ie_write_edca(&m, nullptr, 0), 0);
  EXPECT_EQ(dot11_ie_write_wmm_param(&m, nullptr, 0), 0);
  lmac_set(&m, LMAC_QOS, 1);
  lmac_set(&m, LMAC_WMM, 1);
  // A null buffer with no room is a request for the size: 2 + 18 bytes for EDCA and 2 + 24 for the
  // WMM parameter element, which carry the same four 4-byte access category records.
  EXPECT_EQ(dot11_ie_write_edca(&m, nullptr, 0), 20);
  EXPECT_EQ(dot11_ie_write_wmm_param(&m, nullptr, 0), 26);
  // The elements carry a contention window as a 4-bit exponent e standing for 2^e - 1, so each
  // limit must have that form. 16 and 1000 do not, 0 does with e = 0, and 32767 is the largest
  // with e = 15. 65535 has the right form but would need e = 16, which four bits cannot hold.
  struct {
    u16 cw_min, cw_max;
    bool valid;
  } cws[] = {{16, 1023, false}, {15, 1000, false}, {0, 0, true}, {0, 32767, true}, {65535, 65535, false},
             {1, 3, true}};
  for (const auto &c : cws) {
    logged.clear();
    m.edca[DOT11_AC_VI].cw_min.set(c.cw_min);
    m.edca[DOT11_AC_VI].cw_max.set(c.cw_max);
    u8 out[32];
    EXPECT_EQ(dot11_ie_write_edca(&m, out, sizeof out), c.valid ? 20 : -1) << c.cw_min << "/" << c.cw_max;
    EXPECT_EQ(dot11_ie_write_wmm_param(&m, out, sizeof out), c.valid ? 26 : -1) << c.cw_min << "/" << c.cw_max;
    // Both writers run on the same bad record and log once each, which makes two messages per
    // refused case. The log is cleared at the top of the loop to keep the cases apart.
    EXPECT_EQ(count_logged("Invalid CWmin/CWmax values"), c.valid ? 0u : 2u);
  }
  u8 ac[16];
  m.edca[DOT11_AC_VI].cw_min.set(7);
  m.edca[DOT11_AC_VI].cw_max.set(15);
  ASSERT_EQ(dot11_ie_fill_ac_params(m.edca, ac), 0);
  // The third group is the changed one, 42 43 5e 00: AIFSN 2 with access category index 2 in bits
  // 5-6 gives 0x42, CWmin 7 = 2^3 - 1 and CWmax 15 = 2^4 - 1 give 0x43, and the TXOP limit 0x005e
  // follows in little-endian order.
  EXPECT_EQ(hex(ac, 16), "03a40000" "27a40000" "42435e00" "62322f00");
  log_output = nullptr;
}

// Every writer writes only when the room holds the whole element and always
// reports the size it needs.
TEST(Dot11Elements, WriterRoom) {
  // This record has to enable every element in the writer table, because a writer whose element is
  // off returns 0 and would fail the size assertion below.
  struct dot11_lmac_mib m = bss_record();
  for (unsigned i = 0; i < DOT11_IE_WRITERS; i++) {
    int size = dot11_ie_writers[i](&m, nullptr, 0);
    ASSERT_GT(size, 0) << "writer " << i;
    // The 0xee fill makes stray writes visible. A writer given one byte too few must leave the
    // whole buffer as it was, not write a truncated element.
    std::vector<u8> out(static_cast<size_t>(size), 0xee);
    EXPECT_EQ(dot11_ie_writers[i](&m, out.data(), out.size() - 1), size) << "writer " << i;
    EXPECT_EQ(out, std::vector<u8>(out.size(), 0xee)) << "writer " << i << " wrote without room";
    EXPECT_EQ(dot11_ie_writers[i](&m, out.data(), out.size()), size);
    // The element's own length byte must agree with the returned size, as callers step through a
    // frame by the former and reserve room by the latter.
    EXPECT_EQ(out[1] + 2, size) << "writer " << i;
  }
  struct dot11_lsta_mib s = station_record(&m);
  u8 idle[5] = {};
  EXPECT_EQ(dot11_ie_write_idle(&s, idle, 4), 5);
  EXPECT_EQ(idle[0], 0) << "written without room";
  EXPECT_EQ(dot11_ie_write_idle(&s, idle, 5), 5);
  // Id 0x5a, length 3, the period 300 as little-endian 2c 01, and an options byte of 0. A period
  // of 0 means there is nothing to announce, so the writer then returns 0.
  EXPECT_EQ(hex(idle, 5), "5a032c0100");
  s.max_idle_period.set(0);
  EXPECT_EQ(dot11_ie_write_idle(&s, idle, 5), 0);
  struct dot11_phy_mib phy = radio_phy();
  struct dot11_csa_settings off = {2, 0};
  EXPECT_EQ(dot11_ie_write_csa(&phy, &off, idle, 5), 0);
}

// The scapy-built elements, by name.
std::map<std::string, bytes> scapy_elements() {
  // The script prints a name and a hex string for each element, split at white space, so the hex
  // must hold no blanks. If the script fails, the map comes out short and the size assertion in
  // the test catches it.
  std::map<std::string, bytes> out;
  std::istringstream in(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/rsn_elements.py"));
  std::string name, hexed;
  while (in >> name >> hexed)
    out[name] = unhex(hexed);
  return out;
}

// Suite selectors as read from the element into a little-endian word: bytes 00 0f ac 04 become
// 0x04AC0F00. TKIP and PSK share a value because cipher and key management suites are numbered
// separately and both are type 2.
constexpr u32 CCMP = 0x04AC0F00, TKIP = 0x02AC0F00, PSK = 0x02AC0F00, SAE = 0x08AC0F00;
// The WPA counterparts use the OUI 00 50 f2, and here too the cipher and the key management suite
// of type 2 have equal values.
constexpr u32 WPA_TKIP = 0x02F25000, WPA_PSK = 0x02F25000, WPA_CCMP = 0x04F25000;

TEST(Dot11Elements, RsnScapyElements) {
  if (!dissect::have_scapy())
    GTEST_FAIL() << "scapy not installed";
  auto elements = scapy_elements();
  // A station's request must name exactly one pairwise cipher and one key management suite, while
  // a BSS description may list several. That is why rsn_two_pairwise is refused with status 40 as
  // a request but parses as a description. Status 44 is kept for an unknown version, and other
  // refusals give 40.
  struct {
    const char *name;
    int sta_status;       // dot11_ie_parse_sta_rsn
    int rsn;              // dot11_ie_parse_rsn or dot11_ie_parse_wpa, by element; 2: not tried
    u32 group, pairwise, akm;
    u8 spp;               // association record flags
    unsigned num_pairwise, num_akm;
  } cases[] = {
      {"rsn", 0, 0, CCMP, CCMP, PSK, DOT11_ASSOC_SPP_CAPABLE | DOT11_ASSOC_SPP_REQUIRED, 1, 1},
      {"rsn_two_pairwise", 40, 0, CCMP, 0, 0, 0, 2, 1},
      {"rsn_two_akm", 40, 0, CCMP, 0, 0, 0, 1, 2},
      {"rsn_version_2", 44, -1, 0, 0, 0, 0, 0, 0},
      {"rsn_no_capabilities", 0, 0, CCMP, CCMP, PSK, 0, 1, 1},
      {"rsn_17", 40, -1, 0, 0, 0, 0, 0, 0},
      {"rsn_cut_in_pairwise", 40, -1, 0, 0, 0, 0, 0, 0},
      {"rsn_akm_count_overlong", 40, -1, 0, 0, 0, 0, 0, 0},
      {"rsn_many", 40, 0, CCMP, 0, 0, 0, 4, 8},
      {"rsn_empty", 40, -1, 0, 0, 0, 0, 0, 0},
      {"wpa", 0, 0, WPA_TKIP, WPA_TKIP, WPA_PSK, 0, 1, 1},
      {"wpa_17", 40, -1, 0, 0, 0, 0, 0, 0},
      {"wpa_version_2", 44, -1, 0, 0, 0, 0, 0, 0},
      {"wpa_two_pairwise", 40, 0, WPA_TKIP, 0, 0, 0, 2, 1},
      {"vendor_other_oui", 40, -1, 0, 0, 0, 0, 0, 0},
      {"vendor_wmm", 40, -1, 0, 0, 0, 0, 0, 0},
      {"vendor_3", 40, -1, 0, 0, 0, 0, 0, 0},
      {"ssid", 40, -1, 0, 0, 0, 0, 0, 0},
  };
  // Ties the table to the script in both directions: an element added there without a row here
  // fails, and so does a row without an element.
  ASSERT_EQ(elements.size(), ARRAY_SIZE(cases));
  for (const auto &c : cases) {
    ASSERT_TRUE(elements.count(c.name)) << c.name;
    exact e(elements[c.name]);
    struct dot11_assoc_record rec;
    // The 0xa5 pattern shows what the parser touches. On a refusal the whole record must still
    // hold it, and on success the flag bits that are not its own must survive.
    memset(&rec, 0xa5, sizeof rec);
    struct dot11_assoc_record before = rec;
    EXPECT_EQ(dot11_ie_parse_sta_rsn(e.data(), &rec), c.sta_status) << c.name;
    if (c.sta_status == 0) {
      EXPECT_EQ(rec.dot11RSNAGroupCipherRequested.get(), c.group) << c.name;
      EXPECT_EQ(rec.dot11RSNAPairwiseCipherRequested.get(), c.pairwise) << c.name;
      EXPECT_EQ(rec.dot11RSNAAuthenticationSuiteRequested.get(), c.akm) << c.name;
      EXPECT_EQ(rec.flags & (DOT11_ASSOC_SPP_CAPABLE | DOT11_ASSOC_SPP_REQUIRED), c.spp) << c.name;
      // The two SPP flags are the bits 0x06, so 0xf9 masks them out of the old value: 0xa5 & 0xf9
      // = 0xa1 must remain.
      EXPECT_EQ(rec.flags & ~(DOT11_ASSOC_SPP_CAPABLE | DOT11_ASSOC_SPP_REQUIRED), before.flags & 0xf9);
    } else {
      EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0) << c.name << ": record changed on refusal";
    }
    // The BSS description parsers: RSN elements by the RSN parser, all
    // others by the WPA parser.
    struct dot11_rsn_config cfg;
    memset(&cfg, 0, sizeof cfg);
    // The element id picks the parser. Elements that are neither RSN nor WPA, such as the SSID, go
    // to the WPA parser as well and must be refused there.
    bool rsn = e.data()[0] == DOT11_IE_RSN;
    int rc = rsn ? dot11_ie_parse_rsn(e.data(), &cfg) : dot11_ie_parse_wpa(e.data(), &cfg);
    EXPECT_EQ(rc, c.rsn) << c.name;
    if (rc == 0) {
      EXPECT_TRUE(cfg.flags & DOT11_RSN_PRESENT);
      EXPECT_EQ(cfg.group_cipher, c.group) << c.name;
      EXPECT_EQ(cfg.num_pairwise, c.num_pairwise) << c.name;
      EXPECT_EQ(cfg.num_akm, c.num_akm) << c.name;
    } else {
      struct dot11_rsn_config zero;
      memset(&zero, 0, sizeof zero);
      EXPECT_EQ(memcmp(&cfg, &zero, sizeof cfg), 0) << c.name << ": description changed on refusal";
    }
    // The other parser refuses the element.
    memset(&cfg, 0, sizeof cfg);
    // The description is cleared first because the parsers append to the lists they find, so
    // leftovers of the call above would otherwise be in play.
    EXPECT_EQ(rsn ? dot11_ie_parse_wpa(e.data(), &cfg) : dot11_ie_parse_rsn(e.data(), &cfg), -1) << c.name;
  }
  // The capability bits of the RSN description.
  struct dot11_rsn_config cfg;
  memset(&cfg, 0, sizeof cfg);
  ASSERT_EQ(dot11_ie_parse_rsn(exact(elements["rsn"]).data(), &cfg), 0);
  EXPECT_EQ(cfg.flags, DOT11_RSN_PRESENT | DOT11_RSN_PREAUTH | DOT11_RSN_SPP_CAPABLE | DOT11_RSN_SPP_REQUIRED);
  EXPECT_EQ(cfg.replay_counter, 2);
  EXPECT_EQ(cfg.pairwise[0], CCMP);
  EXPECT_EQ(cfg.akm[0], PSK);
  // An RSN and a WPA element of one template add up.
  ASSERT_EQ(dot11_ie_parse_wpa(exact(elements["wpa_two_pairwise"]).data(), &cfg), 0);
  // The RSN element left one pairwise cipher and the WPA element adds two behind it, at indexes 1
  // and 2. The group cipher is a single field, so the later element replaces it.
  EXPECT_EQ(cfg.num_pairwise, 3u);
  EXPECT_EQ(cfg.pairwise[1], WPA_TKIP);
  EXPECT_EQ(cfg.pairwise[2], WPA_CCMP);
  EXPECT_EQ(cfg.group_cipher, WPA_TKIP);
  // The lists stop when they are full: 3 + 4 pairwise ciphers stay at 4, and 2 + 8 key management
  // suites stay at 8. Surplus entries are dropped without failing the parse, and the new suites
  // begin at index 2.
  ASSERT_EQ(dot11_ie_parse_rsn(exact(elements["rsn_many"]).data(), &cfg), 0);
  EXPECT_EQ(cfg.num_pairwise, 4u);
  EXPECT_EQ(cfg.num_akm, 8u);
  EXPECT_EQ(cfg.akm[2], PSK);
  EXPECT_EQ(cfg.akm[3], SAE);
  (void)TKIP;
}

// The request reader of parser slots 9 and 19.
TEST(Dot11Elements, StationRsnReader) {
  // One reader serves both slots, so it has to tell RSN from WPA by the element itself and not by
  // the slot it was called from.
  EXPECT_EQ(dot11_ie_parsers[DOT11_SLOT_RSN], dot11_ie_read_rsn);
  EXPECT_EQ(dot11_ie_parsers[DOT11_SLOT_WPA], dot11_ie_read_rsn);
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  // Length 0x14 = 20: version (2), group cipher (4), pairwise count and suite (2 + 4), key
  // management count and suite (2 + 4), capabilities (2). The refused element further down differs
  // from it in the version alone.
  bytes good = unhex("3014 0100 000fac04 0100 000fac04 0100 000fac02 0000");
  ASSERT_EQ(dot11_ie_read_rsn(exact(good).data(), &s), 0);
  EXPECT_EQ(s.flags.get(), DOT11_LSTA_RSN);
  EXPECT_EQ(s.pairwise_cipher.get(), CCMP);
  EXPECT_EQ(s.assoc_fail_status.get(), 0);
  struct dot11_lsta_mib t;
  memset(&t, 0, sizeof t);
  bytes v2 = unhex("3014 0200 000fac04 0100 000fac04 0100 000fac02 0000");
  // Cleared so that the value checked after the call can come from nowhere but the reader.
  errno = 0;
  EXPECT_EQ(dot11_ie_read_rsn(exact(v2).data(), &t), -1);
  EXPECT_EQ(errno, EINVAL);
  // A refusal leaves the status code in the record for the response, while the flags and the
  // cipher stay untouched.
  EXPECT_EQ(t.assoc_fail_status.get(), 44);
  EXPECT_EQ(t.flags.get(), 0u);
  EXPECT_EQ(t.pairwise_cipher.get(), 0u);
}

TEST(Dot11Elements, RatesReader) {
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  // Eight bytes but six rates: the selectors ff and fe are turned into flags and kept out of the
  // rate list. The basic bit of a rate is stored with it, as 82 shows.
  ASSERT_EQ(dot11_ie_read_rates(exact(unhex("0108 82848b96 0c12 ff fe")).data(), &s), 0);
  EXPECT_EQ(s.num_rates, 6);
  EXPECT_EQ(hex(s.rates, 6), "82848b960c12");
  EXPECT_EQ(s.flags.get() >> 24, 0x3cu) << "HR-DSSS, OFDM, both selectors";
  // The extended rates are appended to what the first element left, 6 + 6 = 12, which fills the
  // list. One more rate is refused and must change nothing.
  ASSERT_EQ(dot11_ie_read_rates(exact(unhex("3206 1824 3048 606c")).data(), &s), 0);
  EXPECT_EQ(s.num_rates, 12);
  struct dot11_lsta_mib before = s;
  EXPECT_EQ(dot11_ie_read_rates(exact(unhex("3201 6c")).data(), &s), -1) << "a thirteenth rate";
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
  EXPECT_EQ(dot11_ie_read_rates(exact(unhex("0001 02")).data(), &s), -1);
  // Needed because the reader appends: with the 12 rates still in the record the next element
  // would be refused.
  memset(&s, 0, sizeof s);
  ASSERT_EQ(dot11_ie_read_rates(exact(unhex("0102 0204")).data(), &s), 0);
  EXPECT_EQ(s.flags.get(), 0u) << "1 and 2 Mbit/s are neither HR-DSSS nor OFDM";
  EXPECT_EQ(dot11_ie_parsers[DOT11_SLOT_RATES], dot11_ie_read_rates);
  EXPECT_EQ(dot11_ie_parsers[DOT11_SLOT_EXT_RATES], dot11_ie_read_rates);
}

// A station's HT, VHT and HE capabilities read from the BSS's elements are
// written back as the same elements.
TEST(Dot11Elements, CapabilityRoundTrips) {
  struct dot11_lmac_mib m = bss_record();
  struct dot11_lsta_mib s = station_record(&m);
  EXPECT_TRUE(lsta_get(&s, LSTA_HT) && lsta_get(&s, LSTA_VHT) && lsta_get(&s, LSTA_HE));
  bytes ht = written(dot11_ie_write_ht_caps, &m), vht = written(dot11_ie_write_vht_caps, &m),
        he = written(dot11_ie_write_he_caps, &m);
  EXPECT_EQ(element_of(dot11_ie_write_sta_ht_caps, &s), ht);
  EXPECT_EQ(element_of(dot11_ie_write_sta_vht_caps, &s), vht);
  EXPECT_EQ(element_of(dot11_ie_write_sta_he_caps, &s), he);
  // Without the PPE thresholds: the same capabilities, the thresholds gone.
  const bytes bare = element_of(dot11_ie_write_sta_he_caps_without_ppe, &s);
  // The next checks parse both elements, full at index 0 and bare at index 1, and compare the
  // results. The asserted size difference makes sure that something was really left out.
  ASSERT_LT(bare.size(), he.size());
  struct dot11_mib_he_station_config c[2];
  struct dot11_mib_he_beamforming bf[2];
  struct dot11_mib_he_phy phy[2];
  u8 ppe[2][64];
  unsigned count[2];
  for (int i = 0; i < 2; i++) {
    // Zeroed in full because the records are compared with memcmp, which also sees padding and
    // fields the parser does not set.
    memset(&c[i], 0, sizeof c[i]);
    memset(&bf[i], 0, sizeof bf[i]);
    memset(&phy[i], 0, sizeof phy[i]);
    ASSERT_EQ(dot11_ie_parse_he_caps(exact(i ? bare : he).data(), &c[i], &bf[i], &phy[i], ppe[i], &count[i]), 0);
  }
  EXPECT_GT(count[0], 0u);
  EXPECT_EQ(count[1], 0u);
  EXPECT_EQ(memcmp(&c[0], &c[1], sizeof c[0]), 0);
  EXPECT_EQ(memcmp(&bf[0], &bf[1], sizeof bf[0]), 0);
  EXPECT_EQ(memcmp(&phy[0], &phy[1], sizeof phy[0]), 0);
  // The SM power-save value is stored plus one; the MCS list has no basic
  // bits.
  EXPECT_EQ(lsta_get(&s, LSTA_SMPS), 2u);
  // Entries hold MCS numbers, so index 0 is a genuine MCS 0, while the 0 at index 16 is unused
  // space: the BSS offers MCS 0 to 15, that is two streams.
  EXPECT_EQ(s.ht_mcs[0], 0);
  EXPECT_EQ(s.ht_mcs[15], 15);
  EXPECT_EQ(s.ht_mcs[16], 0);
  EXPECT_EQ(lsta_get(&s, LSTA_VHT_BFEE_STS), 4u);
  EXPECT_EQ(lsta_get(&s, LSTA_VHT_SOUNDING), 2u);
  // The radio readers give the BSS record the same elements again.
  struct dot11_lmac_mib r = plain_bss();
  ASSERT_EQ(dot11_ie_read_radio_ht_caps(exact(ht).data(), &r), 0);
  ASSERT_EQ(dot11_ie_read_radio_vht_caps(exact(vht).data(), &r), 0);
  ASSERT_EQ(dot11_ie_read_radio_he_caps(exact(he).data(), &r), 0);
  EXPECT_TRUE(lmac_get(&r, LMAC_HT) && lmac_get(&r, LMAC_VHT) && lmac_get(&r, LMAC_HE));
  EXPECT_EQ(written(dot11_ie_write_ht_caps, &r), ht);
  EXPECT_EQ(written(dot11_ie_write_vht_caps, &r), vht);
  EXPECT_EQ(written(dot11_ie_write_he_caps, &r), he);
}

TEST(Dot11Elements, HtVhtReaderRules) {
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  // The capability field 0c 02 is 0x020c: bits 2-3 are 3 (SM power save disabled) and bits 8-9 are
  // 2 (receive STBC). The ten ff bytes that follow the A-MPDU byte set the first 80 MCS bits.
  bytes ht = unhex("2d1a 0c02 00 ffffffffffffffffffff 0000 00 000000 0000 00000000 00");
  // SM power save 3 (disabled) is stored as 0; receive STBC 2 as the larger
  // of 2 and the record's value, with the valid bit.
  lsta_set(&s, LSTA_RX_STBC, 3);
  ASSERT_EQ(dot11_ie_read_ht_caps(exact(ht).data(), &s), 0);
  EXPECT_EQ(lsta_get(&s, LSTA_SMPS), 0u);
  EXPECT_EQ(lsta_get(&s, LSTA_RX_STBC), 3u);
  EXPECT_EQ(lsta_get(&s, LSTA_RX_STBC_VALID), 1u);
  // Eighty bits set: the list holds the first 76.
  for (unsigned i = 0; i < 76; i++)
    EXPECT_EQ(s.ht_mcs[i], i);
  // Written back, receive STBC is at most 3.
  EXPECT_EQ(element_of(dot11_ie_write_sta_ht_caps, &s)[3] & 3, 3);
  // Taken once for the four bad elements below, none of which may alter the record. They have a
  // wrong id or a length one off, and a longer element is refused just as a shorter one is.
  struct dot11_lsta_mib before = s;
  for (const char *bad : {"2d19 0c0200ffffffffffffffffffff0000000000000000000000",
                          "2e1a 0c0200ffffffffffffffffffff000000000000000000000000"})
    EXPECT_EQ(dot11_ie_read_ht_caps(exact(unhex(bad)).data(), &s), -1) << bad;
  for (const char *bad : {"bf0b 0000000000000000000000", "bf0d 00000000000000000000000000"})
    EXPECT_EQ(dot11_ie_read_vht_caps(exact(unhex(bad)).data(), &s), -1) << bad;
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
  // VHT: receive STBC 4 (at most 4 when written), beamformee STS and
  // sounding dimensions read plus one only with their roles.
  memset(&s, 0, sizeof s);
  // The capability word is 0x0007fc00: bits 8-10 give 4, bits 11 and 12 are the two SU roles, and
  // bits 13-15 and 16-18 are both 7, stored as 8.
  bytes vht = unhex("bf0c 00fc 0700 fcff 0000 feff 0000");  // Rx STBC 4, SU bfer+bfee, STS 8, sounding 8
  ASSERT_EQ(dot11_ie_read_vht_caps(exact(vht).data(), &s), 0);
  EXPECT_EQ(lsta_get(&s, LSTA_RX_STBC), 4u);
  EXPECT_EQ(lsta_get(&s, LSTA_VHT_RX_STBC_VALID), 1u);
  EXPECT_EQ(lsta_get(&s, LSTA_VHT_BFEE_STS), 8u);
  EXPECT_EQ(lsta_get(&s, LSTA_VHT_SOUNDING), 8u);
  // The MCS map holds two bits per stream, lowest stream first, and 3 means not supported. Receive
  // map 0xfffc gives 0 for stream 1 and 3 for the rest, and transmit map 0xfffe gives 2 for stream
  // 1.
  EXPECT_EQ(hex(s.vht_rx_mcs, 8), "0003030303030303");
  EXPECT_EQ(hex(s.vht_tx_mcs, 8), "0203030303030303");
  EXPECT_EQ(element_of(dot11_ie_write_sta_vht_caps, &s), vht);
  bytes no_roles = unhex("bf0c 00e4 0700 fcff 0000 feff 0000");  // STS and sounding fields set, no roles
  // The record still holds the 8s of the previous element, so the zeros expected next show that
  // the reader overwrites the fields when the roles are missing. Written back, 0x0007e400 shrinks
  // to 0x00000400, the receive STBC bits alone.
  ASSERT_EQ(dot11_ie_read_vht_caps(exact(no_roles).data(), &s), 0);
  EXPECT_EQ(lsta_get(&s, LSTA_VHT_BFEE_STS), 0u);
  EXPECT_EQ(lsta_get(&s, LSTA_VHT_SOUNDING), 0u);
  EXPECT_EQ(element_of(dot11_ie_write_sta_vht_caps, &s), unhex("bf0c 0004 0000 fcff 0000 feff 0000"));
}

TEST(Dot11Elements, QosAndIdleReaders) {
  struct dot11_lsta_mib s;
  memset(&s, 0, sizeof s);
  // The QoS info byte must come back bit for bit through both elements, 0xff included, so neither
  // reader may drop bits it has no use for.
  for (u8 q : {0x00, 0x01, 0x0f, 0x10, 0x60, 0x80, 0xff}) {
    const u8 qos[3] = {DOT11_IE_QOS_CAPS, 1, q};
    ASSERT_EQ(dot11_ie_read_qos_caps(qos, &s), 0);
    bytes e = element_of(dot11_ie_write_sta_qos_caps, &s);
    EXPECT_EQ(e, bytes(qos, qos + 3)) << int(q);
    const u8 wmm[9] = {DOT11_IE_VENDOR, 7, 0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, q};
    ASSERT_EQ(dot11_ie_read_wmm_info(wmm, &s), 0);
    EXPECT_EQ(element_of(dot11_ie_write_sta_wmm_info, &s), bytes(wmm, wmm + 9)) << int(q);
  }
  EXPECT_TRUE(lsta_get(&s, LSTA_QOS) && lsta_get(&s, LSTA_WMM));
  // The second character of the string picks the reader: "2e" goes to the QoS capability reader
  // and "dd" to the WMM one. The WMM strings break the subtype, the version, the length and the
  // OUI type in turn, and the last two have lengths other than 1.
  for (const char *bad : {"dd07 0050f202 0101 00", "dd07 0050f202 0002 00", "dd06 0050f202 0001",
                          "dd07 0050f201 0001 00", "2e02 0000", "2e00"})
    EXPECT_EQ(bad[1] == 'e' ? dot11_ie_read_qos_caps(exact(unhex(bad)).data(), &s)
                            : dot11_ie_read_wmm_info(exact(unhex(bad)).data(), &s),
              -1)
        << bad;
  EXPECT_EQ(dot11_ie_read_idle(exact(unhex("5a03 2c01 00")).data(), &s), 0);
  EXPECT_EQ(s.max_idle_period.get(), 300);
  // A zero period, a length of 2 or 4 and a foreign id are refused, and the 300 read before must
  // still be there afterwards.
  for (const char *bad : {"5a03 0000 00", "5a02 2c01", "5a04 2c010000", "5b03 2c0100"})
    EXPECT_EQ(dot11_ie_read_idle(exact(unhex(bad)).data(), &s), -1) << bad;
  EXPECT_EQ(s.max_idle_period.get(), 300);
}

// PPE Thresholds: size rule, packing order, the last entry of a stream and
// RU winning, 7/7 for missing pairs, and the parse of the packed field.
TEST(Dot11Elements, PpeThresholds) {
  // Five entries of two bytes: stream and RU, then the threshold pair.
  u8 entries[2 * 5];
  ppe_entry(entries, 1, 0, 1, 7);
  ppe_entry(entries + 2, 1, 1, 2, 3);
  ppe_entry(entries + 4, 2, 0, 5, 4);
  ppe_entry(entries + 6, 9, 3, 0, 0);  // stream beyond 8: ignored
  ppe_entry(entries + 8, 1, 0, 6, 6);  // later entry for stream 1, RU 0 wins
  u8 out[32];
  // NSS 2, RU bitmask 0x3: 2 x 2 x 6 + 7 = 31 bits, 4 bytes.
  ASSERT_EQ(mib_config_ppe_thresh(entries, 5, out, sizeof out), 4);
  // bits: 001 (NSS-1) 1100 (mask 0x3) then (16,8): (6,6) (2,3) (5,4) (7,7).
  u32 bits = 0x1 | 0x3 << 3 | 6u << 7 | 6u << 10 | 2u << 13 | 3u << 16 | 5u << 19 | 4u << 22 | 7u << 25 | 7u << 28;
  // Fields are packed from the lowest bit up, by stream and then by RU. Stream 2 has no entry for
  // RU 1, so 7/7 fills the gap. The expected word is compared through its memory bytes, which
  // matches on a little-endian host.
  EXPECT_EQ(hex(out, 4), hex(reinterpret_cast<const u8 *>(&bits), 4));
  EXPECT_EQ(mib_config_ppe_thresh(entries, 5, out, 3), 4) << "measures without room";
  EXPECT_EQ(mib_config_ppe_thresh(entries + 6, 1, out, sizeof out), 0) << "no entry of stream 1-8";
  // The encoder's own assertion on the size, over all stream and RU shapes.
  for (unsigned nss = 1; nss <= 8; nss++)
    for (unsigned mask = 1; mask < 16; mask++) {
      // Room for the largest shape, 8 streams by 4 RUs. Entries are generated in packing order, by
      // stream and then by RU, so that the parsed list can be compared byte for byte.
      u8 e[2 * 32];
      unsigned n = 0;
      for (unsigned s = 1; s <= nss; s++)
        for (unsigned ru = 0; ru < 4; ru++)
          if (mask & (1u << ru))
            ppe_entry(e + 2 * n++, s, ru, (s + ru) & 7, (s * ru) & 7);
      int size = mib_config_ppe_thresh(e, n, out, sizeof out);
      // Header 7 bits and 6 bits per pair, rounded up to bytes. The largest shape, 8 streams with
      // mask 15, takes 7 + 192 = 199 bits, or 25 bytes.
      EXPECT_EQ(size, static_cast<int>((7 + nss * static_cast<unsigned>(__builtin_popcount(mask)) * 6 + 7) / 8));
      // Back through an HE Capabilities element.
      struct dot11_mib_he_station_config c;
      struct dot11_mib_he_beamforming bf;
      struct dot11_mib_he_phy p;
      memset(&c, 0, sizeof c);
      memset(&bf, 0, sizeof bf);
      memset(&p, 0, sizeof p);
      c.implemented = 1;
      u8 ie[80];
      int len = dot11_ie_make_he_caps(&c, &bf, &p, e, n, ie, sizeof ie);
      ASSERT_GT(len, 0);
      u8 back[2 * 32];
      unsigned count = 0;
      ASSERT_EQ(dot11_ie_parse_he_caps(exact(bytes(ie, ie + len)).data(), &c, &bf, &p, back, &count), 0);
      // The formulas above never yield 7/7, the filler for a missing pair, so every generated
      // entry stands for a real one and the counts must match.
      ASSERT_EQ(count, n);
      EXPECT_EQ(hex(back, 2 * n), hex(e, 2 * n)) << nss << " " << mask;
    }
}

TEST(Dot11Elements, HeCapabilitiesParse) {
  struct dot11_lmac_mib m = bss_record();
  bytes he = written(dot11_ie_write_he_caps, &m);
  // 2 header bytes, the extension id, 6 MAC and 11 PHY capability bytes, 4 bytes of 80 MHz maps, 4
  // of 160 MHz maps and 4 of PPE thresholds (7 + 4 x 6 = 31 bits). The cut lengths below are
  // chosen from this layout.
  ASSERT_EQ(he.size(), 32u);
  struct dot11_mib_he_station_config c;
  struct dot11_mib_he_beamforming bf;
  struct dot11_mib_he_phy p;
  u8 ppe[64];
  unsigned n;
  auto parse = [&](const bytes &e) {
    memset(&c, 0, sizeof c);
    memset(&bf, 0, sizeof bf);
    memset(&p, 0, sizeof p);
    // A value no parse returns, so that a count the parser failed to set is noticed.
    n = 99;
    return dot11_ie_parse_he_caps(exact(e).data(), &c, &bf, &p, ppe, &n);
  };
  ASSERT_EQ(parse(he), 0);
  struct dot11_mib_he_station_config wc;
  struct dot11_mib_he_beamforming wbf;
  struct dot11_mib_he_phy wp;
  he_views(&wc, &wbf, &wp);
  EXPECT_EQ(memcmp(&bf, &wbf, sizeof bf), 0);
  EXPECT_EQ(memcmp(&p, &wp, sizeof p), 0);
  // Everything but the HE operation fields, which the element does not carry.
  EXPECT_EQ(memcmp(&c, &wc, offsetof(struct dot11_mib_he_station_config, partial_bss_color)), 0);
  // (The 80+80 MHz maps are not in an element whose width set lacks 80+80.)
  EXPECT_EQ(memcmp(&c.link_adaptation, &wc.link_adaptation,
                   offsetof(struct dot11_mib_he_station_config, rx_mcs_8080) -
                       offsetof(struct dot11_mib_he_station_config, link_adaptation)),
            0);
  EXPECT_EQ(c.partial_bss_color | c.cohosted_bss | c.txop_rts_threshold | c.twt_operation, 0);
  EXPECT_EQ(n, 4u);
  // Cut: into the PPE field, into the 160 MHz maps, below 22.
  for (size_t len : {he.size() - 1, size_t{27}, size_t{26}, size_t{23}}) {
    bytes cut(he.begin(), he.begin() + static_cast<long>(len));
    // The length byte is made to match the cut, so a refusal comes from the fields that are
    // missing and not from a length that runs past the buffer.
    cut[1] = static_cast<u8>(len - 2);
    errno = 0;
    EXPECT_EQ(parse(cut), -1) << len;
    EXPECT_EQ(errno, EINVAL);
  }
  bytes wrong_ext = he;
  // Extension id 36 is HE Operation. It shares the element id 255 with HE Capabilities (35), so
  // the parser has to check this byte too.
  wrong_ext[2] = 36;
  EXPECT_EQ(parse(wrong_ext), -1);
  // A station record is left unchanged by a refused element.
  struct dot11_lsta_mib s;
  memset(&s, 0x11, sizeof s);
  struct dot11_lsta_mib before = s;
  bytes cut(he.begin(), he.begin() + 26);
  cut[1] = 24;
  EXPECT_EQ(dot11_ie_read_he_caps(exact(cut).data(), &s), -1);
  EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
  // An element with nothing after the 80 MHz maps: no 160 MHz maps, no PPE.
  bytes minimal = unhex("ff16 23 000000000000 0000000000000000000000 faff faff");
  // Body length 0x16 = 22 is the smallest accepted. The maps fa ff are 0xfffa, which gives 2 for
  // streams 1 and 2 and 3, not supported, for the other six.
  ASSERT_EQ(parse(minimal), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(c.implemented, 1);
  EXPECT_EQ(hex(c.rx_mcs_80, 8), "0202030303030303");
}

TEST(Dot11Elements, FixHeCaps) {
  struct dot11_mib_he_station_config c;
  struct dot11_mib_he_beamforming bf;
  struct dot11_mib_he_phy p;
  he_views(&c, &bf, &p);
  // None of the width bits for 160 or 80+80 MHz is set, so the maps and the STBC field for those
  // widths must be neutralised by the call.
  p.channel_width_set = 0x02;  // 40 MHz in 2.4 GHz only
  bf.su_beamformee = 0;
  bf.su_beamformer = 0;
  p.dcm_rx_constellation = 0;
  p.dcm_rx_nss = 1;
  dot11_ie_fix_he_caps(&c, &bf, &p);
  EXPECT_EQ(hex(c.rx_mcs_160, 8), "0303030303030303");
  EXPECT_EQ(hex(c.tx_mcs_160, 8), "0303030303030303");
  EXPECT_EQ(hex(c.rx_mcs_8080, 8), "0303030303030303");
  EXPECT_EQ(hex(c.rx_mcs_80, 8), "0202010303030303") << "80 MHz maps stay";
  // Without the SU beamformee role its dependent fields must be 0. They are ORed together, so one
  // that survives is enough to fail the check.
  EXPECT_EQ(bf.bfee_sts_80 | bf.bfee_sts_160 | bf.ng16_su_feedback | bf.codebook_75_mu_feedback |
                bf.triggered_su_feedback | bf.max_nc,
            0);
  // The sounding dimensions and the MU role depend on the SU beamformer role, which was cleared as
  // well.
  EXPECT_EQ(bf.sounding_80 | bf.sounding_160 | bf.mu_beamformer, 0);
  EXPECT_EQ(bf.triggered_cqi_feedback, 1) << "not a beamformee field";
  EXPECT_EQ(p.stbc_rx_160, 0);
  EXPECT_EQ(p.dcm_rx_nss, 0);
  // Receive and transmit DCM are handled apart: the receive stream count goes with its zero
  // constellation and the transmit side keeps its 1.
  EXPECT_EQ(p.dcm_tx_nss, 1);
}

TEST(Dot11Elements, Updaters) {
  struct dot11_lmac_mib m = bss_record();
  struct dot11_phy_mib phy = radio_phy();
  bytes ht = written(dot11_ie_write_ht_oper, &m);
  // The offset is 1 for a secondary channel above the primary and 3 for one below. A secondary of
  // 0 or equal to the primary means no 40 MHz channel, which gives 0.
  struct {
    u8 primary, secondary;
    u8 offset;
  } channels[] = {{36, 40, 1}, {40, 36, 3}, {36, 0, 0}, {6, 6, 0}, {11, 7, 3}};
  for (const auto &c : channels) {
    phy.ht_primary_channel = c.primary;
    phy.ht_secondary_channel = c.secondary;
    dot11_ie_update_ht_oper(&phy, ht.data());
    EXPECT_EQ(ht[2], c.primary);
    EXPECT_EQ(ht[3] & 3, c.offset) << int(c.primary) << "/" << int(c.secondary);
  }
  // The radio's width codes 0 and 1 (20 and 40 MHz) share the element's value 0, and from 2 on the
  // element holds the code less one.
  struct {
    u32 width;
    u8 vht;
  } widths[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
  bytes vht = written(dot11_ie_write_vht_oper, &m);
  for (const auto &w : widths) {
    phy.flags.set(w.width << DOT11_PHY_WIDTH_SHIFT);
    dot11_ie_update_vht_oper(&phy, vht.data());
    EXPECT_EQ(vht[2], w.vht) << w.width;
  }
  bytes erp = written(dot11_ie_write_erp, &m);
  phy.flags.set(DOT11_PHY_ERP_PROTECTION | DOT11_PHY_SHORT_SLOT);
  dot11_ie_update_erp(&phy, erp.data());
  // Protection is bit 1 of the ERP byte. The short slot flag is set as well to show that it does
  // not leak into this element.
  EXPECT_EQ(erp[2], 0x02);
  // Elements too short for their fields, or of another id, are left alone.
  for (auto u : {dot11_ie_update_ds, dot11_ie_update_tim, dot11_ie_update_erp, dot11_ie_update_ht_oper,
                 dot11_ie_update_vht_oper, dot11_ie_update_he_oper}) {
    // These ids cover the elements the six updaters look for. The vector holds just the two header
    // bytes, so an updater that ignored the zero length would write outside it.
    for (u8 id : {3, 5, 42, 61, 192, 255}) {
      u8 e[2] = {id, 0};
      std::vector<u8> one(e, e + 2);
      u(&phy, one.data());
      EXPECT_EQ(one, std::vector<u8>(e, e + 2));
    }
    // The opposite case: long enough for a field, but with id 0, which is none of theirs.
    u8 other[8] = {0, 6, 1, 2, 3, 4, 5, 6};
    u8 copy[8];
    memcpy(copy, other, 8);
    u(&phy, other);
    EXPECT_EQ(memcmp(other, copy, 8), 0);
  }
  bytes he = written(dot11_ie_write_he_oper, &m), he_before = he;
  dot11_ie_update_he_oper(&phy, he.data());
  EXPECT_EQ(he, he_before);
}

TEST(Dot11Elements, CapabilityInformation) {
  struct dot11_lmac_mib m = plain_bss();
  EXPECT_EQ(dot11_ie_ap_capability(&m), 0x0001);
  struct {
    dot11_bits field;
    u16 bit;
  } bits[] = {{LMAC_SHORT_PREAMBLE, 5}, {LMAC_PBCC, 6},      {LMAC_SPECTRUM_MGMT, 8},     {LMAC_QOS, 9},
              {LMAC_SHORT_SLOT, 10},    {LMAC_APSD, 11},     {LMAC_RADIO_MEASUREMENT, 12}, {LMAC_DSSS_OFDM, 13},
              {LMAC_DELAYED_BA, 14},    {LMAC_IMMEDIATE_BA, 15}};
  for (const auto &b : bits) {
    // A fresh record for each option, so that the result can hold that option's bit and the ESS
    // bit 0x0001 and nothing left from an earlier round.
    struct dot11_lmac_mib one = plain_bss();
    lmac_set(&one, b.field, 1);
    EXPECT_EQ(dot11_ie_ap_capability(&one), 0x0001 | 1u << b.bit) << b.bit;
  }
  // The privacy flag and the unrelated options do not show.
  lmac_set(&m, LMAC_PRIVACY, 1);
  lmac_set(&m, LMAC_HT, 1);
  EXPECT_EQ(dot11_ie_ap_capability(&m), 0x0001);
  struct dot11_phy_mib phy = radio_phy();
  phy.flags.set(DOT11_PHY_SHORT_SLOT);
  EXPECT_EQ(dot11_ie_set_short_slot(0x0001, &phy), 0x0401);
  phy.flags.set(0);
  // Clearing must touch bit 10 alone: 0xffff becomes 0xfbff.
  EXPECT_EQ(dot11_ie_set_short_slot(0xffff, &phy), 0xfbff);
  // A station: every capability bit the record keeps comes back; spectrum
  // management and radio measurement set both their bits.
  for (u16 bit : {5, 6, 8, 9, 10, 11, 12, 13, 14, 15}) {
    struct dot11_lsta_mib s;
    memset(&s, 0, sizeof s);
    dot11_ie_read_capability(static_cast<u16>(1u << bit), &s);
    EXPECT_EQ(dot11_ie_sta_capability(&s), 1u << bit) << bit;
    if (bit == 8) {
      // The record keeps this capability as bits 3 and 4 of the first QoS info byte, and the
      // writer folds the pair back into the single bit 8. Radio measurement does the same with
      // bits 1 and 2.
      EXPECT_EQ(s.qos_info[0], 0x18);
    }
    if (bit == 12) {
      EXPECT_EQ(s.qos_info[0], 0x06);
    }
  }
  struct dot11_lsta_mib s;
  // Filled with ones so that a reader that merely added bits would fail: it has to clear the
  // capabilities that the new value lacks.
  memset(&s, 0xff, sizeof s);
  dot11_ie_read_capability(0x0001, &s);
  EXPECT_EQ(dot11_ie_sta_capability(&s), 0) << "ESS and privacy are not station capabilities";
}

TEST(Dot11Elements, ListHelpers) {
  bytes a = unhex("0003 616263"), b = unhex("0101 82"), c = unhex("dd04 0050f201");
  const u8 *list[4] = {a.data(), nullptr, b.data(), c.data()};
  // The sizes are 5 + 3 + 6 = 14, and the null entry counts for nothing. The total is returned
  // whatever the room, so a caller sees truncation when the result exceeds its buffer.
  EXPECT_EQ(dot11_ie_copy_list(nullptr, 0, list, 4), 14u);
  std::vector<u8> out(6, 0xee);
  // Room for the first and part of the second: the third is left out.
  EXPECT_EQ(dot11_ie_copy_list(out.data(), out.size(), list, 4), 14u);
  // Unlike the element writers, this copy cuts in the middle of an element: five bytes of the
  // first and then the id byte 01 of the second.
  EXPECT_EQ(hex(out.data(), out.size()), "000361626301");
  out.assign(14, 0);
  EXPECT_EQ(dot11_ie_copy_list(out.data(), out.size(), list, 4), 14u);
  EXPECT_EQ(hex(out.data(), out.size()), "0003616263010182dd040050f201");

  EXPECT_TRUE(dot11_ie_equal(a.data(), unhex("0003 616263").data()));
  EXPECT_FALSE(dot11_ie_equal(a.data(), unhex("0003 616264").data()));
  // The shorter element is a prefix of the other's body, so the lengths have to be compared as
  // well as the bytes.
  EXPECT_FALSE(dot11_ie_equal(a.data(), unhex("0002 6162").data()));

  // Sorting goes by id and keeps elements of equal id in their order, as the 30 and 00 pairs show.
  // The result is the number of bytes at the end that do not parse: in 0300 0000 0105 aa the third
  // element claims 5 bytes but has 1, so its 3 bytes stay in place.
  struct {
    const char *in, *out;
    size_t left;
  } sorts[] = {
      {"", "", 0},
      {"dd00 0000 ff00 0100 dd01 aa 0300", "0000 0100 0300 dd00 dd01 aa ff00", 0},
      {"3001 aa 0001 bb 3001 cc 0001 dd", "0001 bb 0001 dd 3001 aa 3001 cc", 0},
      {"0300 0000 0105 aa", "0000 0300 0105 aa", 3},  // stops at the element that runs past the end
      {"0300 01", "0300 01", 1},
  };
  for (const auto &s : sorts) {
    bytes in = unhex(s.in);
    std::vector<u8> buf(in.begin(), in.end());
    EXPECT_EQ(dot11_ie_sort(buf.data(), buf.size()), s.left) << s.in;
    EXPECT_EQ(hex(buf.data(), buf.size()), hex(unhex(s.out).data(), unhex(s.out).size())) << s.in;
  }

  // The element goes in front of the first one with a higher id, and so behind those of the same
  // id. The list is not sorted on the way: in 0300 0000 the new 01 lands before 03 although 00
  // follows.
  struct {
    const char *list, *element, *out;
  } inserts[] = {
      {"", "0100", "0100"},
      {"0000 0300", "0100", "0000 0100 0300"},
      {"0000 0100", "0101 aa", "0000 0100 0101 aa"},
      {"0000 0300", "dd00", "0000 0300 dd00"},
      {"0300 0000", "0100", "0100 0300 0000"},
      {"0000 0509 aa", "0300", "0000 0300 0509 aa"},  // before a tail that does not parse
  };
  for (const auto &i : inserts) {
    bytes list = unhex(i.list), e = unhex(i.element);
    // The insertion is done in place, so the buffer must already have room for the list and the
    // new element. The length passed in is that of the list alone, and the returned one includes
    // both.
    std::vector<u8> buf(list.size() + e.size(), 0);
    std::copy(list.begin(), list.end(), buf.begin());
    EXPECT_EQ(dot11_ie_insert(e.data(), buf.data(), list.size()), buf.size()) << i.list;
    EXPECT_EQ(hex(buf.data(), buf.size()), hex(unhex(i.out).data(), unhex(i.out).size())) << i.list;
  }
}

}  // namespace

// The authenticator's elements: byte tables of the writers, the RSN check
// and PMKID list edits, the FTIE match; tshark dissects every element we
// build and scapy parses our RSN elements.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "tests/common/shell.h"
#include "tests/wlan/dissect.h"
#include "wlan/auth.h"
#include "wlan/auth_ie.h"

namespace {

using bytes = std::vector<u8>;

// RSN on, CCMP group and pairwise, PSK, 16 PTKSA replay counters, no flags.
struct dot11_auth_config base_config() {
  // Value-initialising zeroes each field not set below. A suite slot holding 0 counts as empty, so
  // this configuration has one pairwise cipher and one AKM until a test case changes it.
  struct dot11_auth_config c = {};
  memcpy(c.dot11BSSID, "\x02\x00\x5e\x10\x00\x01", 6);
  c.ssid_length = 8;
  memcpy(c.dot11DesiredSSID, "pvn-test", 8);
  // 292 is 0x0124, which the max idle element carries low byte first as 24 01. Its two bytes
  // differ, so a swapped byte order shows.
  c.dot11BSSMaxIdlePeriod = 292;
  c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP;
  c.pairwise_ciphers[0] = DOT11_CIPHER_CCMP;
  c.akm_suites[0] = DOT11_AKM_PSK;
  // The RSN capabilities hold this value from bit 2 upwards: 3 << 2 is 0x0c, hence the 0c00 that
  // ends the expected elements.
  c.dot11RSNAConfigNumberOfPTKSAReplayCounters = 3;
  c.dot11FTMobilityDomainID = 1;
  c.options = DOT11_AUTH_OPT_RSN;
  return c;
}

// Runs one writer and returns its bytes as hex, or an empty string when the result is 0 or
// negative. Those two look alike in the text, so the raw result goes out through size and callers
// must compare that too.
std::string written(dot11_auth_ie_writer writer, const struct dot11_auth_config &c, int *size) {
  u8 out[300];
  *size = writer(&c, out, sizeof out);
  return *size > 0 ? hex(out, static_cast<size_t>(*size)) : "";
}

// Drops the spaces from s. The tables group their hex by field for reading, while the hex() output
// they are compared with has no spaces.
std::string spaced(std::string s) {
  std::string out;
  for (char ch : s)
    if (ch != ' ')
      out += ch;
  return out;
}

// One change to base_config() with the RSN and WPA elements it must give. The changes are lambdas
// without captures, which convert to plain function pointers, so the table can be a constant
// array.
struct writer_case {
  const char *what;
  void (*change)(struct dot11_auth_config *);
  const char *rsn, *wpa;  // expected elements, "" for none
};

const writer_case writer_cases[] = {
    {"one CCMP, one PSK, replay value 3: L 20, capabilities 0x000C", [](struct dot11_auth_config *) {},
     "30 14 0100 000fac04 0100 000fac04 0100 000fac02 0c00", ""},
    {"mixed OUIs are split between RSN and WPA",
     [](struct dot11_auth_config *c) {
       // Slot 0 keeps the RSN suites and slot 1 adds WPA ones, so each element lists one of each
       // kind. The WPA length is 0x16 = 22: OUI and type 4, version 2, group 4, then twice a count
       // of 2 and a suite of 4. The CCMP group cipher appears in both, under each element's own
       // OUI.
       c->pairwise_ciphers[1] = DOT11_CIPHER_WPA_TKIP;
       c->akm_suites[1] = DOT11_AKM_WPA_PSK;
     },
     "30 14 0100 000fac04 0100 000fac04 0100 000fac02 0c00",
     "dd 16 0050f201 0100 0050f204 0100 0050f202 0100 0050f202"},
    {"WPA AKMs only: no RSN element",
     [](struct dot11_auth_config *c) {
       // The RSN CCMP pairwise cipher stays in slot 0, but replacing the only RSN AKM leaves no
       // RSN AKM to list. The RSN writer must then give 0 bytes and not an element with an empty
       // AKM list.
       c->pairwise_ciphers[1] = DOT11_CIPHER_WPA_CCMP;
       c->akm_suites[0] = DOT11_AKM_WPA_PSK;
     },
     "", "dd 16 0050f201 0100 0050f204 0100 0050f204 0100 0050f202"},
    {"WPA group cipher written with the RSN OUI",
     [](struct dot11_auth_config *c) { c->dot11RSNAConfigGroupCipher = DOT11_CIPHER_WPA_CCMP; },
     "30 14 0100 000fac04 0100 000fac04 0100 000fac02 0c00", ""},
    {"TKIP group, suites in stored order past empty slots, flags",
     [](struct dot11_auth_config *c) {
       // The capabilities come out as 09 0c: replay value 2 << 2 is 8, plus 1 for
       // preauthentication gives 0x09, and the two SPP flags are bits 2 and 3 of the second byte.
       // Filling slots 2, 3 and 7 shows that a gap does not end the scan.
       c->dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
       c->pairwise_ciphers[0] = 0;
       c->pairwise_ciphers[2] = DOT11_CIPHER_TKIP;
       c->pairwise_ciphers[3] = DOT11_CIPHER_CCMP;
       c->akm_suites[0] = DOT11_AKM_FT_PSK;
       c->akm_suites[7] = DOT11_AKM_PSK_SHA256;
       c->dot11RSNAConfigNumberOfPTKSAReplayCounters = 2;
       c->ft_options = DOT11_AUTH_FT_PREAUTH | DOT11_AUTH_FT_SPP_CAPABLE | DOT11_AUTH_FT_SPP_REQUIRED;
     },
     "30 1c 0100 000fac02 0200 000fac02 000fac04 0200 000fac04 000fac06 090c", ""},
    {"replay value kept within its subfields",
     [](struct dot11_auth_config *c) { c->dot11RSNAConfigNumberOfPTKSAReplayCounters = 0xff; },
     "30 14 0100 000fac04 0100 000fac04 0100 000fac02 3c00", ""},
    {"group cipher not CCMP or TKIP",
     [](struct dot11_auth_config *c) { c->dot11RSNAConfigGroupCipher = dot11_suite(DOT11_OUI_RSN, 1); }, "", ""},
    {"no pairwise cipher", [](struct dot11_auth_config *c) { c->pairwise_ciphers[0] = 0; }, "", ""},
    {"RSN/WPA off", [](struct dot11_auth_config *c) { c->options = 0; }, "", ""},
};

TEST(AuthElements, RsnAndWpaByteTables) {
  for (const auto &wc : writer_cases) {
    // Each case starts from a fresh configuration, so no change carries over to the next.
    struct dot11_auth_config c = base_config();
    wc.change(&c);
    int size;
    EXPECT_EQ(written(dot11_ie_write_rsn, c, &size), spaced(wc.rsn)) << wc.what;
    // The expected size is half the number of hex digits, 44 / 2 = 22 for the first case. Where
    // the expected text is empty this demands exactly 0, so an error result of -1 fails even
    // though written() gives an empty string for both.
    EXPECT_EQ(size, static_cast<int>(spaced(wc.rsn).size() / 2)) << wc.what;
    EXPECT_EQ(written(dot11_ie_write_wpa, c, &size), spaced(wc.wpa)) << wc.what;
    EXPECT_EQ(size, static_cast<int>(spaced(wc.wpa).size() / 2)) << wc.what;
  }
}

// With short space the fields that fit are written, the header once the
// space holds it, and the full size is returned; nothing past the space.
TEST(AuthElements, RsnShortSpace) {
  const struct dot11_auth_config c = base_config();
  const bytes full = unhex("30140100000fac040100000fac040100000fac020c00");
  // Ends of the fields: version 4, group 8, count 10, pairwise 14, count 16,
  // AKM 20, capabilities 22.
  const size_t ends[] = {4, 8, 10, 14, 16, 20, 22};
  // Tries each space from none to the whole 22 bytes. The result must stay 22 throughout, which
  // lets a caller learn the size it needs from a call that was given too little.
  for (size_t space = 0; space <= full.size(); ++space) {
    u8 out[32];
    // 0xee occurs nowhere in the expected element, so a byte that still holds it was not written.
    memset(out, 0xee, sizeof out);
    ASSERT_EQ(dot11_ie_build_rsn(out, space, &c, 0), 22) << space;
    // fit ends as the last field boundary within the space. With 13 bytes the pairwise suite,
    // ending at 14, does not fit, so fit is 10: bytes 0 to 9 are real and the rest stay 0xee. A
    // field is written whole or not at all.
    size_t fit = 2;
    for (size_t e : ends)
      if (e <= space)
        fit = e;
    for (size_t i = 0; i < sizeof out; ++i) {
      // The two header bytes are judged apart from the fields, because they appear as soon as
      // space is 2, while the first field needs 4.
      bool header = i < 2 && space >= 2;
      bool field = i >= 2 && i < fit;
      EXPECT_EQ(out[i], header || field ? full[i] : 0xee) << "space " << space << " byte " << i;
    }
  }
}

// These writers differ from the RSN builder when space is short: they still return the full size
// but write nothing, not even a header. A result of 0 means the element is not wanted, and -1
// means the configuration cannot give a valid one.
TEST(AuthElements, SsidMdeMaxIdleWriters) {
  struct {
    const char *what;
    dot11_auth_ie_writer writer;
    void (*change)(struct dot11_auth_config *);
    size_t space;
    int result;
    const char *element;  // "" when nothing is written
  } cases[] = {
      {"SSID", dot11_ie_write_ssid, [](struct dot11_auth_config *) {}, 64, 10, "0008 70766e2d74657374"},
      {"32-byte SSID, 34 bytes of space", dot11_ie_write_ssid,
       [](struct dot11_auth_config *c) {
         // 32 is the longest SSID accepted, and with the 2-byte header it needs exactly 34 bytes.
         // The next case offers 33 and must get 34 back with the buffer untouched.
         c->ssid_length = 32;
         memset(c->dot11DesiredSSID, 'x', 32);
       },
       34, 34, "0020 7878787878787878787878787878787878787878787878787878787878787878"},
      {"32-byte SSID, 33 bytes of space", dot11_ie_write_ssid,
       [](struct dot11_auth_config *c) { c->ssid_length = 32; }, 33, 34, ""},
      {"no SSID", dot11_ie_write_ssid, [](struct dot11_auth_config *c) { c->ssid_length = 0; }, 64, 0, ""},
      {"SSID above 32", dot11_ie_write_ssid, [](struct dot11_auth_config *c) { c->ssid_length = 33; }, 64, -1, ""},
      {"max idle", dot11_ie_write_max_idle, [](struct dot11_auth_config *) {}, 5, 5, "5a03 2401 00"},
      {"max idle short", dot11_ie_write_max_idle, [](struct dot11_auth_config *) {}, 4, 5, ""},
      {"max idle off", dot11_ie_write_max_idle, [](struct dot11_auth_config *c) { c->dot11BSSMaxIdlePeriod = 0; },
       5, 0, ""},
      {"MDE over the DS", dot11_ie_write_mde,
       [](struct dot11_auth_config *c) {
         // The domain ID 0x1234 is sent low byte first as 34 12, and the over-the-DS option sets
         // bit 0 of the last byte.
         c->ft_options = DOT11_AUTH_FT_ENABLED | DOT11_AUTH_FT_OVER_DS;
         c->dot11FTMobilityDomainID = 0x1234;
         // 48 is the longest R0KH-ID the writer accepts; the last case tries 49. The MDE does not
         // carry the ID, but its length decides whether the element is written.
         c->r0kh_id_length = 48;
       },
       5, 5, "3603 3412 01"},
      {"MDE over the air", dot11_ie_write_mde,
       [](struct dot11_auth_config *c) {
         c->ft_options = DOT11_AUTH_FT_ENABLED;
         c->r0kh_id_length = 3;
       },
       5, 5, "3603 0100 00"},
      {"MDE short", dot11_ie_write_mde,
       [](struct dot11_auth_config *c) {
         c->ft_options = DOT11_AUTH_FT_ENABLED;
         c->r0kh_id_length = 3;
       },
       4, 5, ""},
      {"FT off", dot11_ie_write_mde, [](struct dot11_auth_config *) {}, 5, 0, ""},
      {"MDE without a mobility domain", dot11_ie_write_mde,
       [](struct dot11_auth_config *c) {
         // With FT enabled, a missing mobility domain is an error and gives -1, unlike FT switched
         // off, which gives 0. The ID length is valid here, so only the domain can cause the
         // refusal.
         c->ft_options = DOT11_AUTH_FT_ENABLED;
         c->r0kh_id_length = 3;
         c->dot11FTMobilityDomainID = 0;
       },
       5, -1, ""},
      {"MDE without an R0KH-ID", dot11_ie_write_mde,
       [](struct dot11_auth_config *c) { c->ft_options = DOT11_AUTH_FT_ENABLED; }, 5, -1, ""},
      {"MDE with a 49-byte R0KH-ID", dot11_ie_write_mde,
       [](struct dot11_auth_config *c) {
         c->ft_options = DOT11_AUTH_FT_ENABLED;
         c->r0kh_id_length = 49;
       },
       5, -1, ""},
  };
  for (const auto &tc : cases) {
    struct dot11_auth_config c = base_config();
    tc.change(&c);
    u8 out[64];
    memset(out, 0xee, sizeof out);
    // The writer is told tc.space, not the size of out. The buffer is larger, so a write past the
    // stated space lands in filler bytes and not outside the array.
    EXPECT_EQ(tc.writer(&c, out, tc.space), tc.result) << tc.what;
    const bytes want = unhex(tc.element);
    // Compares one byte more than the element and expects the filler there. For an empty element
    // this checks that byte 0 was left alone. The longest element is 34 bytes, so the extra byte
    // stays inside out.
    EXPECT_EQ(hex(out, want.size() + 1), hex(want.data(), want.size()) + "ee") << tc.what;
  }
}

// The elements go into a frame in the order of this table, and beacon_of() picks the writers by
// these same positions.
TEST(AuthElements, WriterTableOrder) {
  EXPECT_EQ(dot11_auth_ie_writers[0], &dot11_ie_write_ssid);
  EXPECT_EQ(dot11_auth_ie_writers[1], &dot11_ie_write_rsn);
  EXPECT_EQ(dot11_auth_ie_writers[2], &dot11_ie_write_mde);
  EXPECT_EQ(dot11_auth_ie_writers[3], &dot11_ie_write_wpa);
}

// RSN elements as received, for the check and the PMKID list.
const char *const kNoCaps = "3012 0100 000fac04 0100 000fac04 0100 000fac02";
// Capabilities add 2 bytes to the 18 of the element above, so L is 0x14 = 20.
const char *const kCaps = "3014 0100 000fac04 0100 000fac04 0100 000fac02 0c00";
// A PMKID count of zero adds 2 more, L = 22. The count is present but no list follows it.
const char *const kCountZero = "3016 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0000";
// The group management suite follows the empty PMKID list, L = 26. Inserting a PMKID has to move
// this suite and not overwrite it.
const char *const kCountZeroGroupMgmt = "301a 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0000 000fac06";
// L is 0x36 = 54: the 22 bytes up to and including the count, then two PMKIDs of 16.
const char *const kTwoPmkids =
    "3036 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0200"
    " 11111111111111111111111111111111 22222222222222222222222222222222";

// The offset counts from the element ID: 2 header bytes plus 18 up to the end of the AKM list give
// 20, and a second pairwise suite makes it 24. An element without capabilities also gives 20,
// which is then just past its end, so a caller must compare the offset with L before reading
// there. A field cut in half, or a count that runs past the element, gives -1.
TEST(AuthElements, RsnCheck) {
  struct {
    const char *what, *element;
    int offset;
  } cases[] = {
      {"ends after the AKM list", kNoCaps, 20},
      {"ends after the capabilities", kCaps, 20},
      {"with a PMKID count", kCountZero, 20},
      {"with PMKIDs", kTwoPmkids, 20},
      {"two pairwise suites", "3018 0100 000fac04 0200 000fac04 000fac02 0100 000fac02 0000", 24},
      {"L = 9", "3009 0100 000fac04 0100 00", -1},
      {"L = 10 with no suites", "300a 0100 000fac04 0000 0000", 12},
      {"one byte into the capabilities", "3013 0100 000fac04 0100 000fac04 0100 000fac02 0c", -1},
      {"one byte into the PMKID count", "3015 0100 000fac04 0100 000fac04 0100 000fac02 0c00 00", -1},
      {"pairwise count past the element", "3012 0100 000fac04 0300 000fac04 0100 000fac02", -1},
      {"AKM count past the element", "3012 0100 000fac04 0100 000fac04 0200 000fac02", -1},
      {"not an RSN element", "dd12 0100 000fac04 0100 000fac04 0100 000fac02", -1},
  };
  // The bytes from unhex() are a temporary that lives until the end of this statement, long enough
  // for the call to read them.
  for (const auto &c : cases)
    EXPECT_EQ(dot11_ie_rsn_caps_offset(unhex(c.element).data()), c.offset) << c.what;
}

// A PMKID counts as listed only if the whole list fits the element. In the last case the count
// says 3 with room for 2, and then even the two that are present are not found.
TEST(AuthElements, PmkidLookup) {
  const bytes p1 = unhex("11111111111111111111111111111111"), p2 = unhex("22222222222222222222222222222222");
  const bytes p3 = unhex("33333333333333333333333333333333");
  struct {
    const char *what, *element;
    bool listed1, listed2;
  } cases[] = {
      {"two PMKIDs", kTwoPmkids, true, true},
      {"count 0", kCountZero, false, false},
      {"no count", kCaps, false, false},
      {"no capabilities", kNoCaps, false, false},
      {"count larger than the list",
       "3036 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0300"
       " 11111111111111111111111111111111 22222222222222222222222222222222",
       false, false},
  };
  for (const auto &c : cases) {
    const bytes e = unhex(c.element);
    // A list is found exactly when its first PMKID is p1 in these cases, so listed1 serves for
    // both checks. A count of 0 gives a null pointer, like no count at all.
    EXPECT_EQ(dot11_ie_find_pmkids(e.data()) != nullptr, c.listed1) << c.what;
    EXPECT_EQ(dot11_ie_has_pmkid(e.data(), p1.data()), c.listed1 ? 1 : 0) << c.what;
    EXPECT_EQ(dot11_ie_has_pmkid(e.data(), p2.data()), c.listed2 ? 1 : 0) << c.what;
    EXPECT_EQ(dot11_ie_has_pmkid(e.data(), p3.data()), 0) << c.what;
  }
}

// The room needed depends on what the element already has: 20 bytes for capabilities, count and
// PMKID, 18 without the capabilities, 16 when a zero count is there, and 0 when an existing PMKID
// is replaced. The first three all end at L = 38 (0x26), from 18, 20 and 22.
TEST(AuthElements, PmkidInsert) {
  const char *pmkid = "abababababababababababababababab";
  struct {
    const char *what, *element;
    size_t extra;
    int result;
    const char *after;  // the element afterwards (its length byte included)
  } cases[] = {
      {"no capabilities, 20 bytes of room: L grows by 20", kNoCaps, 20, 0,
       "3026 0100 000fac04 0100 000fac04 0100 000fac02 0000 0100 abababababababababababababababab"},
      {"no capabilities, 18 bytes of room: refused", kNoCaps, 18, -1, nullptr},
      {"after the capabilities, 18 bytes: L grows by 18", kCaps, 18, 0,
       "3026 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0100 abababababababababababababababab"},
      {"after the capabilities, 17 bytes: refused", kCaps, 17, -1, nullptr},
      {"count 0, 16 bytes", kCountZero, 16, 0,
       "3026 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0100 abababababababababababababababab"},
      {"group management suite moved up by 16", kCountZeroGroupMgmt, 16, 0,
       "302a 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0100 abababababababababababababababab 000fac06"},
      {"two PMKIDs: the first replaced, L kept", kTwoPmkids, 0, 0,
       "3036 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0200"
       " abababababababababababababababab 22222222222222222222222222222222"},
      {"list past the element", "3026 0100 000fac04 0100 000fac04 0100 000fac02 0c00 0200 "
       "11111111111111111111111111111111", 32, -1, nullptr},
      {"malformed element", "3013 0100 000fac04 0100 000fac04 0100 000fac02 0c", 32, -1, nullptr},
  };
  for (const auto &c : cases) {
    const bytes original = unhex(c.element);
    // The insert edits in place and may lengthen the element, so it works on a heap copy with
    // c.extra spare bytes behind it. The test owns that copy and frees it below.
    u8 *e = dot11_ie_dup(original.data(), c.extra);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(dot11_ie_insert_pmkid(e, c.extra, unhex(pmkid).data()), c.result) << c.what;
    if (c.result == 0) {
      const bytes want = unhex(c.after);
      // The number of bytes compared comes from the edited element's own length byte, so a wrong L
      // shows up as text that is too short or too long.
      EXPECT_EQ(hex(e, 2u + e[1]), hex(want.data(), want.size())) << c.what;
      EXPECT_EQ(dot11_ie_has_pmkid(e, unhex(pmkid).data()), 1) << c.what;
    } else {
      // After a refusal the length byte must be as before, so the element does not claim bytes
      // that were never added.
      EXPECT_EQ(e[1], original[1]) << c.what;
    }
    free(e);
  }
}

TEST(AuthElements, DupAddsZeroedRoom) {
  const bytes e = unhex(kCaps);
  u8 *copy = dot11_ie_dup(e.data(), 18);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(hex(copy, e.size()), hex(e.data(), e.size()));
  // The spare bytes after the copied element must read as zero.
  for (size_t i = e.size(); i < e.size() + 18; ++i)
    EXPECT_EQ(copy[i], 0);
  free(copy);
}

TEST(AuthElements, FtieSubElements) {
  // An FTIE with the fixed fields and then R1KH-ID (1) and R0KH-ID (3).
  bytes with_subs = {55, 0};
  // The filler 0x5a is none of the sub-element IDs looked up below, so a search that began inside
  // the fixed fields would not hit a match by accident.
  with_subs.resize(2 + DOT11_FTIE_FIXED, 0x5a);
  for (u8 b : unhex("0106020000000001 0303707666"))
    with_subs.push_back(b);
  // The length can be set only now that the sub-elements are appended; it leaves out the two
  // header bytes.
  with_subs[1] = static_cast<u8>(with_subs.size() - 2);
  bytes fixed_only(2 + DOT11_FTIE_FIXED, 0);
  fixed_only[0] = 55;
  fixed_only[1] = DOT11_FTIE_FIXED;
  bytes short_ftie = fixed_only;
  // The fixed fields of an FTIE with a 16-byte MIC take 2 + 16 + 32 + 32 = 82 bytes, so 81 is one
  // too few. The buffer keeps its full size and only the length byte makes the element too short.
  short_ftie[1] = 81;
  const bytes r1kh = unhex("020000000001"), r0kh = unhex("707666"), other = unhex("707667");
  // A match needs the ID, the length and the value to agree: the first 2 bytes of the 3-byte
  // R0KH-ID are not enough. The two cases of length 0 show that a missing sub-element does not
  // equal an empty value.
  struct {
    const char *what;
    const bytes *ftie;
    u8 id;
    const bytes *value;
    size_t length;
    int result;
  } cases[] = {
      {"R1KH-ID matches", &with_subs, 1, &r1kh, 6, 1},
      {"R0KH-ID matches", &with_subs, 3, &r0kh, 3, 1},
      {"value differs", &with_subs, 3, &other, 3, 0},
      {"length differs", &with_subs, 3, &r0kh, 2, 0},
      {"absent sub-element", &with_subs, 2, &r0kh, 3, 0},
      {"fixed fields only", &fixed_only, 3, &r0kh, 0, 0},
      {"L of 81", &short_ftie, 3, &r0kh, 0, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dot11_ie_match_ftie(c.ftie->data(), c.id, c.value->data(), c.length), c.result) << c.what;
}

TEST(AuthElements, ConfigSuiteTests) {
  struct dot11_auth_config c = base_config();
  // The last slot of each list is used, index 3 here and 7 below, so a scan that stops early
  // fails.
  c.pairwise_ciphers[3] = DOT11_CIPHER_WPA_TKIP;
  c.akm_suites[7] = DOT11_AKM_FT_8021X;
  struct {
    int (*test)(const struct dot11_auth_config *, u32);
    u32 suite;
    int result;
  } cases[] = {
      {dot11_auth_config_has_pairwise_cipher, DOT11_CIPHER_CCMP, 1},
      {dot11_auth_config_has_pairwise_cipher, DOT11_CIPHER_WPA_TKIP, 1},
      {dot11_auth_config_has_pairwise_cipher, DOT11_CIPHER_TKIP, 0},
      {dot11_auth_config_has_pairwise_cipher, 0, 1},
      {dot11_auth_config_has_akm_suite, DOT11_AKM_PSK, 1},
      {dot11_auth_config_has_akm_suite, DOT11_AKM_FT_8021X, 1},
      {dot11_auth_config_has_akm_suite, DOT11_AKM_WPA_PSK, 0},
      {dot11_auth_config_has_akm_suite, 0, 1},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(tc.test(&c, tc.suite), tc.result) << std::hex << tc.suite;
  // Looking for suite 0 succeeds as long as a slot is empty, as the table above expects. Slots 0
  // and 7 are already taken, so filling 1 to 6 leaves no zero and the same lookup must fail. The
  // value 1 only has to differ from 0.
  c.akm_suites[1] = c.akm_suites[2] = c.akm_suites[3] = c.akm_suites[4] = c.akm_suites[5] = c.akm_suites[6] = 1;
  EXPECT_EQ(dot11_auth_config_has_akm_suite(&c, 0), 0);
}

// Configurations whose every element the dissection checks.
struct dissect_case {
  const char *what;
  void (*change)(struct dot11_auth_config *);
};

const dissect_case dissect_cases[] = {
    {"RSN CCMP/PSK", [](struct dot11_auth_config *) {}},
    {"RSN and WPA, mixed suites, FT over the DS",
     [](struct dot11_auth_config *c) {
       // After this change the RSN element lists CCMP and TKIP with two AKMs, and the WPA element
       // lists TKIP with one, so the dissector has both kinds to take apart in one frame.
       c->pairwise_ciphers[1] = DOT11_CIPHER_WPA_TKIP;
       c->pairwise_ciphers[2] = DOT11_CIPHER_TKIP;
       c->akm_suites[1] = DOT11_AKM_WPA_PSK;
       c->akm_suites[2] = DOT11_AKM_FT_PSK;
       c->dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
       c->ft_options = DOT11_AUTH_FT_ENABLED | DOT11_AUTH_FT_OVER_DS | DOT11_AUTH_FT_PREAUTH;
       c->r0kh_id_length = 3;
       c->dot11FTMobilityDomainID = 0xbeef;
     }},
    {"every slot filled",
     [](struct dot11_auth_config *c) {
       // The arrays are copied whole over the configuration's lists, so they must keep the same 4
       // and 8 slots. The RSN element then holds 2 ciphers and 6 AKMs, 46 bytes with its header,
       // and the WPA element 2 of each, 32 bytes.
       const u32 pairwise[4] = {DOT11_CIPHER_CCMP, DOT11_CIPHER_TKIP, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_WPA_TKIP};
       const u32 akms[8] = {DOT11_AKM_8021X,        DOT11_AKM_PSK,        DOT11_AKM_FT_8021X,  DOT11_AKM_FT_PSK,
                            DOT11_AKM_8021X_SHA256, DOT11_AKM_PSK_SHA256, DOT11_AKM_WPA_8021X, DOT11_AKM_WPA_PSK};
       memcpy(c->pairwise_ciphers, pairwise, sizeof pairwise);
       memcpy(c->akm_suites, akms, sizeof akms);
       c->ssid_length = 32;
       memset(c->dot11DesiredSSID, 'w', 32);
       c->ft_options = DOT11_AUTH_FT_ENABLED | DOT11_AUTH_FT_SPP_CAPABLE | DOT11_AUTH_FT_SPP_REQUIRED;
       c->r0kh_id_length = 48;
       c->dot11BSSMaxIdlePeriod = 0xffff;
     }},
};

// A whole beacon and, separately, the elements in it in frame order, so that the dissector's
// answer can be checked against the bytes that went in.
struct built {
  bytes frame;
  std::vector<bytes> elements;
};

// Builds the 24-byte management header, the 12 bytes of fixed beacon fields and then the elements.
// The order is set by the frame format, since a dissector finds the first element by its offset,
// 36.
built beacon_of(const struct dot11_auth_config &c) {
  built b;
  b.frame = {0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Transmitter address and BSSID are the same for an access point's beacon, hence the two
  // inserts.
  b.frame.insert(b.frame.end(), c.dot11BSSID, c.dot11BSSID + 6);
  b.frame.insert(b.frame.end(), c.dot11BSSID, c.dot11BSSID + 6);
  b.frame.insert(b.frame.end(), {0, 0});
  b.frame.insert(b.frame.end(), 8, 0);                  // timestamp
  // Both fields go low byte first: the interval is 100 time units, and capabilities 0x0011 set bit
  // 0 for ESS and bit 4 for privacy.
  b.frame.insert(b.frame.end(), {0x64, 0, 0x11, 0x00});  // interval, ESS + privacy
  const dot11_auth_ie_writer writers[] = {dot11_auth_ie_writers[0], dot11_auth_ie_writers[1],
                                          dot11_auth_ie_writers[2], dot11_auth_ie_writers[3],
                                          dot11_ie_write_max_idle};
  for (auto w : writers) {
    u8 out[256];
    int n = w(&c, out, sizeof out);
    // A fatal assertion needs a function returning void, so this one only records the failure, and
    // the test below keeps that writer's output out of the frame.
    EXPECT_GE(n, 0);
    if (n > 0) {
      b.elements.emplace_back(out, out + n);
      b.frame.insert(b.frame.end(), out, out + n);
    }
  }
  return b;
}

TEST(AuthElements, TsharkDissectsEveryElement) {
  if (!dissect::have_tshark())
    GTEST_FAIL() << "tshark not installed";
  std::vector<bytes> frames;
  std::vector<built> all;
  for (const auto &dc : dissect_cases) {
    // Packet i, all[i] and dissect_cases[i] belong together, so each case must add exactly one
    // frame, in table order.
    struct dot11_auth_config c = base_config();
    dc.change(&c);
    all.push_back(beacon_of(c));
    frames.push_back(all.back().frame);
  }
  const std::string path = testing::TempDir() + "auth_elements.pcap";
  ASSERT_TRUE(dissect::write_pcap(path, dissect::LINKTYPE_IEEE802_11, frames));
  const auto packets = dissect::tshark(path);
  // This has to stop the test on a mismatch, because the loop below uses the packet index for the
  // other two lists.
  ASSERT_EQ(packets.size(), frames.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto &p = packets[i];
    const char *what = dissect_cases[i].what;
    EXPECT_TRUE(p.complaints().empty()) << what << ": " << testing::PrintToString(p.complaints());
    EXPECT_EQ(p.all("wlan.tag").size(), all[i].elements.size()) << what;
    struct dot11_auth_config c = base_config();
    dissect_cases[i].change(&c);
    const dissect::field *ssid = p.find("wlan.ssid");
    ASSERT_NE(ssid, nullptr) << what;
    EXPECT_EQ(ssid->value, hex(c.dot11DesiredSSID, c.ssid_length)) << what;
    EXPECT_EQ(p.show("wlan.rsn.version"), "1") << what;
    EXPECT_EQ(p.show("wlan.bss_max_idle.period"), std::to_string(c.dot11BSSMaxIdlePeriod)) << what;
    // Points into the stored element, which stays valid because all is not changed after the first
    // loop.
    const u8 *rsn = nullptr;
    for (const auto &e : all[i].elements)
      if (e[0] == 48)
        rsn = e.data();
    ASSERT_NE(rsn, nullptr);
    // Byte 8 is the low byte of the pairwise count, after the header (2), version (2) and group
    // cipher (4). The AKM count follows the suites at 10 + 4 * count: byte 14 for one cipher, 18
    // for two. The low byte is enough, as there are at most 8 suites.
    EXPECT_EQ(p.show("wlan.rsn.pcs.count"), std::to_string(rsn[8])) << what;
    EXPECT_EQ(p.all("wlan.rsn.pcs.type").size(), rsn[8]) << what;
    EXPECT_EQ(p.all("wlan.rsn.akms.type").size(), rsn[10 + 4 * rsn[8]]) << what;
    if (c.ft_options & DOT11_AUTH_FT_ENABLED) {
      // Base 0 lets strtol accept the value with a 0x prefix as well as in decimal.
      EXPECT_EQ(strtol(p.show("wlan.mobility_domain.mdid").c_str(), nullptr, 0), c.dot11FTMobilityDomainID) << what;
    } else {
      EXPECT_EQ(p.find("wlan.mobility_domain.mdid"), nullptr) << what;
    }
    // 221 is the vendor-specific element ID, and the WPA writer is the only one used here that
    // gives it. Without that element the field must be absent from the dissection.
    bool has_wpa = false;
    for (const auto &e : all[i].elements)
      has_wpa |= e[0] == 221;
    EXPECT_EQ(p.show("wlan.wfa.ie.wpa.version"), has_wpa ? "1" : "(none)") << what;
  }
  remove(path.c_str());
}

TEST(AuthElements, ScapyParsesOurRsnElements) {
  if (!dissect::have_scapy())
    GTEST_FAIL() << "scapy not available to /usr/bin/python3";
  std::vector<std::string> want;
  std::ostringstream request;
  // Reuses the byte-table cases, so a second parser judges the same elements. Cases without an RSN
  // element are skipped before anything is added, which keeps the request lines and want in step.
  for (const auto &wc : writer_cases) {
    struct dot11_auth_config c = base_config();
    wc.change(&c);
    u8 e[64];
    int n = dot11_ie_write_rsn(&c, e, sizeof e);
    if (n <= 0)
      continue;
    request << hex(e, static_cast<size_t>(n)) << "\n";
    // What our configuration says the element holds.
    std::ostringstream w;
    // The suite type is the top byte of the value. Only the type is taken, because the writer puts
    // the group cipher under the RSN OUI even when it is configured as a WPA one.
    u8 group = (c.dot11RSNAConfigGroupCipher >> 24) & 0xff;
    w << "1 000fac:" << int(group);
    std::vector<std::string> pairwise, akms;
    // Keeps the stored order and takes only suites with the RSN OUI. That drops the WPA suites and
    // also the empty slots, whose OUI part is 0.
    for (u32 s : c.pairwise_ciphers)
      if (dot11_suite_oui(s) == dot11_suite(DOT11_OUI_RSN, 0))
        pairwise.push_back("000fac:" + std::to_string(s >> 24));
    for (u32 s : c.akm_suites)
      if (dot11_suite_oui(s) == dot11_suite(DOT11_OUI_RSN, 0))
        akms.push_back("000fac:" + std::to_string(s >> 24));
    w << " " << pairwise.size();
    for (const auto &s : pairwise)
      w << " " << s;
    w << " " << akms.size();
    for (const auto &s : akms)
      w << " " << s;
    // The low two bits are the PTKSA replay value and the next two the GTKSA one. A configured
    // 0xff is cut to 0x0f and gives 3 and 3; the value 2 gives 2 and 0.
    u8 replay = c.dot11RSNAConfigNumberOfPTKSAReplayCounters & 0x0f;
    w << " " << ((c.ft_options & DOT11_AUTH_FT_PREAUTH) ? 1 : 0) << " " << (replay & 3) << " " << (replay >> 2)
      << " " << ((c.ft_options & DOT11_AUTH_FT_SPP_CAPABLE) ? 1 : 0) << " "
      << ((c.ft_options & DOT11_AUTH_FT_SPP_REQUIRED) ? 1 : 0) << " 0";
    // For the TKIP case with flags the whole line is 1 000fac:2 2 000fac:2 000fac:4 2 000fac:4
    // 000fac:6 1 2 0 1 1 0.
    want.push_back(w.str());
  }
  const std::string path = testing::TempDir() + "auth_rsn_scapy.txt";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(request.str().c_str(), f);
  // Closing the file flushes it, which must happen before the script is started to read it.
  fclose(f);
  std::istringstream out(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/auth_rsn_scapy.py " + path));
  std::string line;
  // The script's answers are matched by position, one line for each element sent. A missing line
  // ends the test and names the answer that was due.
  for (const auto &w : want) {
    ASSERT_TRUE(static_cast<bool>(std::getline(out, line))) << w;
    EXPECT_EQ(line, w);
  }
  remove(path.c_str());
}

}  // namespace

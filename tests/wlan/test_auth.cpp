// The authenticator's configuration checks, elements and group-key seeds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "tests/common/hex.h"
#include "tests/common/log_capture.h"
#include "wlan/auth.h"
#include "wlan/auth_ie.h"

namespace {

// The BSSID set in psk_config(), as the log lines print it; the two have to change together.
constexpr const char *kPrefix = "02:00:5e:10:00:01: ";

// A configuration that dot11_auth_init accepts: RSN on, CCMP, one PSK suite, a non-zero key, FT
// off. It is returned by value, so a case's change never reaches the next case.
struct dot11_auth_config psk_config() {
  struct dot11_auth_config c = {};
  memcpy(c.dot11BSSID, "\x02\x00\x5e\x10\x00\x01", 6);
  c.ssid_length = 3;
  memcpy(c.dot11DesiredSSID, "pvn", 3);
  // Comes back in ElementsAndSeeds: 292 is 0x0124, sent low byte first as 24 01.
  c.dot11BSSMaxIdlePeriod = 292;
  c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP;
  c.pairwise_ciphers[0] = DOT11_CIPHER_CCMP;
  c.akm_suites[0] = DOT11_AKM_PSK;
  c.dot11RSNAConfigNumberOfPTKSAReplayCounters = 3;
  memset(c.dot11RSNAConfigPSKValue, 0x42, 32);
  c.dot11FTMobilityDomainID = 1;
  c.options = 0xe4 | DOT11_AUTH_OPT_RSN;
  c.ft_options = DOT11_AUTH_FT_SPP_CAPABLE;
  return c;
}

// Only a non-null address to pass and compare. Nothing may dereference it, so these tests hold
// only while init and fini leave the cache's contents alone.
struct dot11_cache *fake_cache() { return reinterpret_cast<struct dot11_cache *>(0x1000); }

// Sends the log into logged with the modules mask fully open, and puts both globals back
// afterwards so that other tests keep their own settings.
class Auth : public testing::Test {
 protected:
  void SetUp() override {
    saved_output_ = log_output;
    saved_modules_ = log_config.modules;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    logged.clear();
  }
  void TearDown() override {
    log_output = saved_output_;
    log_config.modules = saved_modules_;
  }
  log_output_fn saved_output_;
  u32 saved_modules_;
};

TEST_F(Auth, ConfigurationLadder) {
  struct {
    const char *what;
    void (*change)(struct dot11_auth_config *);
    bool with_cache;
    int result;
    const char *message;  // after the BSSID prefix; null: none logged
  } cases[] = {
      {"PSK with a key", [](struct dot11_auth_config *) {}, false, 0, nullptr},
      {"RSN/WPA off with no AKM",
       [](struct dot11_auth_config *c) {
         // With RSN/WPA off, an empty suite list is accepted; the next case shows the same list
         // refused with it on.
         c->options &= ~DOT11_AUTH_OPT_RSN;
         c->akm_suites[0] = 0;
       },
       false, 0, nullptr},
      {"RSN/WPA on without an AKM", [](struct dot11_auth_config *c) { c->akm_suites[0] = 0; }, false, -1,
       "RSN/WPA requires an RSN/WPA authentication suite"},
      {"RSN/WPA on with only an unknown AKM",
       [](struct dot11_auth_config *c) { c->akm_suites[0] = dot11_suite(DOT11_OUI_RSN, 8); }, false, -1,
       "RSN/WPA requires an RSN/WPA authentication suite"},
      {"FT with only PSK, RSN/WPA off",
       [](struct dot11_auth_config *c) {
         c->options &= ~DOT11_AUTH_OPT_RSN;
         c->ft_options |= DOT11_AUTH_FT_ENABLED;
         // Gives the R0KH-ID a length, so that the missing FT suite is the only thing left to
         // refuse.
         c->r0kh_id_length = 3;
       },
       false, -1, "Fast BSS Transition requires an FT authentication suite"},
      {"FT AKM with FT off and an R0KH-ID past its field",
       [](struct dot11_auth_config *c) {
         // FT itself stays off here: the FT suite in the list is enough to bring on the length
         // check, with 49 one past the limit and 48 in the next case just inside it.
         c->akm_suites[1] = DOT11_AKM_FT_PSK;
         c->r0kh_id_length = 49;
       },
       false, -1, "R0KH-ID of 49 bytes is longer than 48"},
      {"FT AKM with FT off and a 48-byte R0KH-ID",
       [](struct dot11_auth_config *c) {
         c->akm_suites[1] = DOT11_AKM_FT_PSK;
         c->r0kh_id_length = 48;
       },
       false, 0, nullptr},
      {"802.1X SHA-256 without a cache, before the PSK check",
       [](struct dot11_auth_config *c) {
         // Two faults at once: no cache for 802.1X, and an all-zero key for the PSK suite still in
         // slot 0. Only the cache message is expected, which pins the order of the checks.
         c->akm_suites[1] = DOT11_AKM_8021X_SHA256;
         memset(c->dot11RSNAConfigPSKValue, 0, 32);
       },
       false, -1, "IEEE 802.1X requires an R0KH/PMKSA cache"},
      {"802.1X with a cache", [](struct dot11_auth_config *c) { c->akm_suites[0] = DOT11_AKM_8021X; }, true, 0,
       nullptr},
      {"pre-authentication without a cache",
       [](struct dot11_auth_config *c) { c->ft_options |= DOT11_AUTH_FT_PREAUTH; }, false, -1,
       "RSN Pre-Authentication requires an R0KH/PMKSA cache"},
      {"PSK SHA-256 with an all-zero key",
       [](struct dot11_auth_config *c) {
         c->akm_suites[0] = DOT11_AKM_PSK_SHA256;
         // An all-zero key counts as no key.
         memset(c->dot11RSNAConfigPSKValue, 0, 32);
       },
       false, -1, "PSK authentication requires a key"},
      {"33-byte SSID: the writer's refusal, no message of its own",
       [](struct dot11_auth_config *c) { c->ssid_length = 33; }, false, -1, nullptr},
      {"Mobility Domain without an R0KH-ID",
       [](struct dot11_auth_config *c) {
         c->akm_suites[1] = DOT11_AKM_FT_PSK;
         // FT is on while r0kh_id_length is still 0. Init fails without a message here, unlike the
         // case of the missing FT suite.
         c->ft_options |= DOT11_AUTH_FT_ENABLED;
       },
       false, -1, nullptr},
      {"WPA element larger than its 34 bytes",
       [](struct dot11_auth_config *c) {
         // Repeated suites are each written out: 2 bytes of header, 4 of OUI and type, 2 of
         // version, 4 of group cipher, 2 + 4 * 4 of pairwise ciphers and 2 + 8 * 4 of AKMs make
         // 64.
         for (int i = 0; i < 4; ++i)
           c->pairwise_ciphers[i] = DOT11_CIPHER_WPA_TKIP;
         for (int i = 0; i < 8; ++i)
           c->akm_suites[i] = DOT11_AKM_WPA_PSK;
       },
       false, -1, "The WPA element of 64 bytes does not fit its 34 bytes"},
  };
  for (const auto &tc : cases) {
    struct dot11_auth_config c = psk_config();
    tc.change(&c);
    logged.clear();
    struct dot11_auth auth;
    EXPECT_EQ(dot11_auth_init(&auth, &c, nullptr, tc.with_cache ? fake_cache() : nullptr, nullptr), tc.result)
        << tc.what;
    if (tc.message) {
      // Exactly one line: a refused configuration reports the first failed check and nothing after
      // it.
      EXPECT_EQ(logged.size(), 1u) << tc.what;
      EXPECT_TRUE(was_logged(std::string(kPrefix) + tc.message)) << tc.what << ": " << testing::PrintToString(logged);
    } else {
      EXPECT_TRUE(logged.empty()) << tc.what << ": " << testing::PrintToString(logged);
    }
    // Runs after a failed init as well, so init has to leave the structure fit for fini on its
    // error paths too.
    dot11_auth_fini(&auth);
  }
}

TEST_F(Auth, ElementsAndSeeds) {
  struct {
    const char *what;
    void (*change)(struct dot11_auth_config *);
    const char *rsn, *wpa, *mde;
    u8 key_length;
  } cases[] = {
      {"CCMP group", [](struct dot11_auth_config *) {}, "30140100000fac040100000fac040100000fac020c04", "", "",
       16},
      {"TKIP group, WPA and FT over the DS",
       [](struct dot11_auth_config *c) {
         // The group cipher is named in both elements, each under its own OUI (000fac02 and
         // 0050f202). Pairwise ciphers and AKMs are divided: CCMP, PSK and FT-PSK go to the RSN
         // element, the WPA suites to the WPA element.
         c->dot11RSNAConfigGroupCipher = DOT11_CIPHER_WPA_TKIP;
         c->pairwise_ciphers[1] = DOT11_CIPHER_WPA_TKIP;
         c->akm_suites[1] = DOT11_AKM_WPA_PSK;
         c->akm_suites[2] = DOT11_AKM_FT_PSK;
         // Replaces the base value, so DOT11_AUTH_FT_SPP_CAPABLE is gone and the RSN element ends
         // in 0c00 instead of 0c04.
         c->ft_options = DOT11_AUTH_FT_ENABLED | DOT11_AUTH_FT_OVER_DS;
         c->r0kh_id_length = 3;
       },
       "30180100000fac020100000fac040200000fac02000fac040c00", "dd160050f20101000050f20201000050f20201000050f202",
       "3603010001", 32},
      {"group cipher 0: no elements, no key length",
       [](struct dot11_auth_config *c) { c->dot11RSNAConfigGroupCipher = 0; }, "", "", "", 0},
  };
  for (const auto &tc : cases) {
    struct dot11_auth_config c = psk_config();
    tc.change(&c);
    struct dot11_auth auth;
    ASSERT_EQ(dot11_auth_init(&auth, &c, nullptr, nullptr, nullptr), 0) << tc.what;
    // The second byte is the element's length without its 2-byte header; 0 stands for an absent
    // element and gives an empty string.
    auto element = [](const u8 *e) { return e[1] ? hex(e, 2u + e[1]) : std::string(); };
    EXPECT_EQ(element(auth._impl.ssid), "000370766e") << tc.what;
    EXPECT_EQ(element(auth._impl.idle), "5a03240100") << tc.what;
    EXPECT_EQ(element(auth._impl.rsnie), tc.rsn) << tc.what;
    EXPECT_EQ(element(auth._impl.wpaie), tc.wpa) << tc.what;
    EXPECT_EQ(element(auth._impl.mdie), tc.mde) << tc.what;
    EXPECT_EQ(auth._impl.key_length, tc.key_length) << tc.what;
    EXPECT_EQ(auth.config.options & 0xe0, 0xe0) << tc.what;
    const u8 zero[32] = {};
    // The seeds are expected to be filled in each case, even with group cipher 0. That random
    // bytes come out all zero is too unlikely to matter.
    EXPECT_NE(memcmp(auth._impl.GMK, zero, 32), 0) << tc.what;
    EXPECT_NE(memcmp(auth._impl.Counter, zero, 32), 0) << tc.what;
    dot11_auth_fini(&auth);
    // fini wipes the secrets but does not free the structure, which lives on this stack, so it can
    // still be read.
    EXPECT_EQ(memcmp(auth._impl.GMK, zero, 32), 0) << tc.what;
    EXPECT_EQ(memcmp(auth.config.dot11RSNAConfigPSKValue, zero, 32), 0) << tc.what;
  }
}

TEST_F(Auth, CacheKeptOnlyWithRsn) {
  struct dot11_auth_config c = psk_config();
  struct dot11_auth auth;
  ASSERT_EQ(dot11_auth_init(&auth, &c, nullptr, fake_cache(), nullptr), 0);
  EXPECT_EQ(auth.cache, fake_cache());
  c.options &= ~DOT11_AUTH_OPT_RSN;
  // The same structure is set up again without a fini, so the cache pointer, master key and RSN
  // element checked below must be cleared by init itself and not merely left unset.
  ASSERT_EQ(dot11_auth_init(&auth, &c, nullptr, fake_cache(), nullptr), 0);
  EXPECT_EQ(auth.cache, nullptr);
  const u8 zero[32] = {};
  EXPECT_EQ(memcmp(auth._impl.GMK, zero, 32), 0);
  EXPECT_EQ(auth._impl.rsnie[1], 0);
}

// At namespace scope because the timer_stop callback is a plain function pointer, and a lambda
// converted to one cannot capture a local.
std::vector<struct timer *> stopped;

TEST_F(Auth, FiniStopsTheTimers) {
  struct dot11_auth_config c = psk_config();
  // All other callbacks stay null, so init and fini have to manage with timer_stop alone here.
  struct dot11_auth_ops ops = {};
  ops.timer_stop = [](struct dot11_auth *, struct timer *t) { stopped.push_back(t); };
  struct dot11_auth auth;
  ASSERT_EQ(dot11_auth_init(&auth, &c, &ops, nullptr, nullptr), 0);
  // Drops whatever init may have stopped, so that the count below belongs to fini.
  stopped.clear();
  dot11_auth_fini(&auth);
  // An assertion that ends the test, since the lines below index three entries.
  ASSERT_EQ(stopped.size(), 3u);
  EXPECT_EQ(stopped[0], &auth.gtk_rekey_timer);
  EXPECT_EQ(stopped[1], &auth.tsc_check_timer);
  EXPECT_EQ(stopped[2], &auth.countermeasures_timer);
  // A null authenticator must be accepted.
  dot11_auth_fini(nullptr);
}

}  // namespace

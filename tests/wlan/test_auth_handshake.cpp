// The 4-way and group key handshakes against a station written in Python
// (its own PRF, KDF, key wrap, MIC and RC4), through the test owner: keys
// equal on both sides for every descriptor version, retransmissions,
// replays and forged frames, the element downgrade, group rekeys with
// teardown in the middle, and TKIP countermeasures. tshark decrypts the
// owner's capture of a whole exchange from the passphrase alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "tests/common/hex.h"
#include "tests/common/log_capture.h"
#include "tests/common/shell.h"
#include "tests/wlan/auth_owner.h"
#include "tests/wlan/auth_station.h"
#include "tests/wlan/dissect.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_ie.h"
#include "wlan/auth_keys.h"

namespace {

using namespace auth_test;

constexpr const char *kPassphrase = "correct horse battery";

// One way of protecting the BSS.
struct profile {
  const char *name;
  u32 akm, pairwise, group;  // what the station asks for (and the BSS offers)
  bool wpa;                  // WPA element instead of RSN
  int py_akm;                // the script's AKM number
  u8 version;                // key descriptor version that follows
};

const profile kRsnCcmp = {"RSN PSK CCMP", DOT11_AKM_PSK, DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, false, 2, 2};
const profile kProfiles[] = {
    kRsnCcmp,
    {"RSN PSK-SHA256 CCMP", DOT11_AKM_PSK_SHA256, DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, false, 6, 3},
    {"RSN PSK TKIP", DOT11_AKM_PSK, DOT11_CIPHER_TKIP, DOT11_CIPHER_TKIP, false, 2, 1},
    {"WPA PSK TKIP", DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_TKIP, DOT11_CIPHER_WPA_TKIP, true, 102, 1},
    {"WPA PSK CCMP", DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_WPA_CCMP, true, 102, 2},
};

struct dot11_auth_config config_for(const profile &p) {
  struct dot11_auth_config c = psk_config();
  memset(c.pairwise_ciphers, 0, sizeof c.pairwise_ciphers);
  memset(c.akm_suites, 0, sizeof c.akm_suites);
  c.akm_suites[0] = p.akm;
  c.pairwise_ciphers[0] = p.pairwise;
  const bool tkip = p.group == DOT11_CIPHER_TKIP || p.group == DOT11_CIPHER_WPA_TKIP;
  c.dot11RSNAConfigGroupCipher = tkip ? DOT11_CIPHER_TKIP : DOT11_CIPHER_CCMP;
  EXPECT_EQ(dot11_psk_from_passphrase(&c, kPassphrase), 0);
  return c;
}

bytes station_element(const profile &p) {
  return p.wpa ? wpa_element(p.group, p.pairwise, p.akm) : rsn_element(p.group, p.pairwise, p.akm);
}

bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }
u16 le16(const bytes &f, size_t at) { return static_cast<u16>(f.at(at) | f.at(at + 1) << 8); }
std::string prefixed(const std::string &text) { return "02:00:5e:10:00:01: " + text; }

class Handshake : public testing::Test {
 protected:
  void SetUp() override {
    if (!py_station::available())
      GTEST_FAIL() << "needs /usr/bin/python3 with python3-cryptography";
    saved_output_ = log_output;
    saved_modules_ = log_config.modules;
    saved_level_ = log_config.level;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 3;
    logged.clear();
  }
  void TearDown() override {
    if (!saved_output_ && !saved_modules_)
      return;
    log_output = saved_output_;
    log_config.modules = saved_modules_;
    log_config.level = saved_level_;
  }
  log_output_fn saved_output_ = nullptr;
  u32 saved_modules_ = 0;
  s8 saved_level_ = 0;
};

// A BSS and one Python station of a profile.
struct session {
  profile p;
  owner o;
  py_station py;
  bytes element;  // what the station associates with
  const u8 *addr;

  explicit session(const profile &pr, const u8 *sta = STA1, const struct dot11_auth_config *config = nullptr)
      : p(pr), element(station_element(pr)), addr(sta) {
    struct dot11_auth_config c = config ? *config : config_for(p);
    EXPECT_EQ(o.init(c), 0);
    const u8 *ap = p.wpa ? o.auth._impl.wpaie : o.auth._impl.rsnie;
    bytes ap_ie(ap, ap + 2 + ap[1]);
    std::string answer = py.ask("init " + std::to_string(p.py_akm) + " " + std::to_string(p.version) + " " +
                                hx(text_bytes(kPassphrase)) + " " + hx(text_bytes("pvn")) + " " +
                                hx(bytes(BSSID, BSSID + 6)) + " " + hx(bytes(sta, sta + 6)) + " " + hx(element) +
                                " " + hx(ap_ie));
    EXPECT_EQ(answer, "ok " + hex(c.dot11RSNAConfigPSKValue, 32)) << "the script's own PBKDF2";
  }
  struct dot11_rsna *rsna() { return o.sta(addr); }
  // Authentication and association: message 1/4 follows.
  void associate() {
    o.rx(addr, auth_frame(addr));
    o.rx(addr, assoc_frame(addr, {element}));
  }
  // Associate and run every handshake to its end; the script's refusals.
  std::vector<std::string> connect() {
    size_t m = o.mark();
    associate();
    return exchange(o, py, addr, m);
  }
  // The frame the script answers an authenticator frame with.
  bytes answer(const bytes &eapol) { return py.frame("eapol " + hx(eapol)); }
  std::vector<bytes> sent(size_t from) { return eapol_sent(o, rsna(), from); }
};

// Both handshakes complete for every descriptor version; the TK and GTK the
// owner was given are the ones the station derived and unwrapped.
TEST_F(Handshake, KeysAgreeForEveryDescriptorVersion) {
  for (const profile &p : kProfiles) {
    SCOPED_TRACE(p.name);
    session s(p);
    EXPECT_EQ(s.connect(), std::vector<std::string>{});
    struct dot11_rsna *r = s.rsna();
    EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_INIT_DONE);
    EXPECT_EQ(r->gtk_state, DOT11_GTK_IDLE);
    EXPECT_EQ(r->desc_version, p.version);
    EXPECT_TRUE(r->flags.Authorized);
    station_keys k = keys_of(s.py);
    const key *tk = installed(s.o, r);
    ASSERT_NE(tk, nullptr);
    EXPECT_EQ(hx(tk->bytes), hx(k.tk));
    EXPECT_EQ(tk->cipher, p.pairwise);
    EXPECT_TRUE(tk->active);
    const key *gtk = installed(s.o, nullptr, s.o.auth._impl.GN);
    ASSERT_NE(gtk, nullptr);
    EXPECT_EQ(hx(gtk->bytes), hx(k.gtk));
    EXPECT_EQ(k.gtk_index, s.o.auth._impl.GN);
    EXPECT_EQ(hx(k.anonce), hex(r->anonce, 32));
    // WPA stations get the GTK by a group handshake right after 4/4.
    EXPECT_EQ(eapol_sent(s.o, r, 0).size(), p.wpa ? 3u : 2u);
    EXPECT_EQ(count_calls(s.o, "install_key", 0, r), 1u);
    EXPECT_EQ(count_calls(s.o, "authorized"), 1u);
  }
}

// An authenticator whose RSN element lists every suite slot: message 3/4
// carries that whole element and the handshake completes.
TEST_F(Handshake, EverySuiteSlotFilled) {
  struct dot11_auth_config c = config_for(kRsnCcmp);
  fill_suite_slots(&c);
  session s(kRsnCcmp, STA1, &c);
  ASSERT_EQ(s.o.auth._impl.rsnie[1], 2 + 4 + 2 + 4 * 4 + 2 + 8 * 4 + 2);
  EXPECT_EQ(s.connect(), std::vector<std::string>{});
  EXPECT_TRUE(s.rsna()->flags.Authorized);
  station_keys k = keys_of(s.py);
  const key *tk = installed(s.o, s.rsna());
  ASSERT_NE(tk, nullptr);
  EXPECT_EQ(hx(tk->bytes), hx(k.tk));
}

// A forced GTK rekey with the Python station: Group 1/2 carries the new GTK
// with RSC 0 (the key is not installed yet and the owner, which fails
// get_key_tsc for it like the daemon, is not asked); once 2/2 is in, the new
// key is installed and equals what the station unwrapped.
TEST_F(Handshake, GroupRekeyDeliversTheNewKey) {
  for (const profile &p : kProfiles) {
    SCOPED_TRACE(p.name);
    session s(p);
    ASSERT_EQ(s.connect(), std::vector<std::string>{});
    u8 previous = s.o.auth._impl.GN;
    for (key &k : s.o.keys)
      if (!k.rsna)
        k.tsc = 0x0000123456789aull;
    for (int round = 0; round < 3; round++) {
      size_t m = s.o.mark();
      dot11_auth_schedule_gtk_rekey(&s.o.auth, 0);
      s.o.advance(0);
      const u8 gn = s.o.auth._impl.GN;
      EXPECT_EQ(gn, 3 - previous) << "GN alternates";
      previous = gn;
      EXPECT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYS);
      for (size_t i = m; i < s.o.calls.size(); i++)
        if (s.o.calls[i].name == "get_key_tsc") {
          EXPECT_NE(s.o.calls[i].index, gn) << "asked for the uninstalled key";
        }
      EXPECT_EQ(exchange(s.o, s.py, s.addr, m), std::vector<std::string>{});
      EXPECT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
      EXPECT_EQ(s.o.auth._impl.GKeyDoneStations, 0);
      station_keys k = keys_of(s.py);
      const key *gtk = installed(s.o, nullptr, gn);
      ASSERT_NE(gtk, nullptr);
      EXPECT_EQ(hx(gtk->bytes), hx(k.gtk));
      EXPECT_EQ(k.gtk_index, gn);
      EXPECT_EQ(hx(k.rsc), "0000000000000000");
      EXPECT_TRUE(s.rsna()->flags.Authorized);
    }
  }
}

// A completed group rekey arms the rekey timer for the configured interval
// (rekey by time or by time and packets) and nothing else does while the
// stations are being keyed; with rekey disabled it stays off.
TEST_F(Handshake, CompletedRekeyArmsTheRekeyTimer) {
  struct {
    const char *what;
    u8 method;        // GTK rekey method of the options
    u32 seconds;      // dot11RSNAConfigGroupRekeyTime
    long long armed;  // ms after SETKEYSDONE, -1 not armed
  } const cases[] = {
      {"default interval", 2, 86400, 86400000},
      {"configured interval", 2, 3600, 3600000},
      {"time and packets", 4, 600, 600000},
      {"disabled", 1, 86400, -1},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    struct dot11_auth_config c = config_for(kRsnCcmp);
    c.options = static_cast<u8>((c.options & ~DOT11_AUTH_OPT_REKEY_MASK) | cs.method << 1);
    c.dot11RSNAConfigGroupRekeyTime = cs.seconds;
    session s(kRsnCcmp, STA1, &c);
    ASSERT_EQ(s.connect(), std::vector<std::string>{});
    s.o.advance(10000);
    size_t m = s.o.mark();
    dot11_auth_schedule_gtk_rekey(&s.o.auth, 0);
    s.o.advance(0);
    ASSERT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYS);
    EXPECT_FALSE(s.o.pending(&s.o.auth.gtk_rekey_timer));
    s.o.advance(100);
    EXPECT_EQ(exchange(s.o, s.py, s.addr, m), std::vector<std::string>{});
    ASSERT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
    EXPECT_EQ(s.o.due_in(&s.o.auth.gtk_rekey_timer), cs.armed);
    if (cs.method == 4) {
      EXPECT_EQ(s.o.due_in(&s.o.auth.tsc_check_timer), 60000);
    }
  }
}

// Group 1/2 and message 3/4 carry the counter of the GTK in use.
TEST_F(Handshake, GroupMessagesCarryTheCurrentCounter) {
  for (const profile &p : kProfiles) {
    SCOPED_TRACE(p.name);
    session s(p);
    s.o.new_key_tsc = 0x0000a1b2c3d4e5ull;  // the group key installed at the first frame
    ASSERT_EQ(s.connect(), std::vector<std::string>{});
    station_keys k = keys_of(s.py);
    EXPECT_EQ(hx(k.rsc), "e5d4c3b2a1000000");
  }
}

// Message 1/4 and 3/4 go out again every second with a new replay counter
// and the same ANonce; the pairwise key goes in once; four messages 1/4,
// then reason 15.
TEST_F(Handshake, RetransmissionsKeepTheAnonce) {
 {
  session s(kRsnCcmp);
  size_t m = s.o.mark();
  s.associate();
  for (int i = 0; i < 3; i++)
    s.o.advance(1000);
  std::vector<bytes> m1 = s.sent(m);
  ASSERT_EQ(m1.size(), 4u);
  for (size_t i = 0; i < m1.size(); i++) {
    EXPECT_EQ(dot11_get_be64(&m1[i][9]), i + 1);
    EXPECT_EQ(hex(&m1[i][17], 32), hex(&m1[0][17], 32));
  }
  // The answer to the first 1/4 (a counter three below) is still taken.
  bytes m2 = s.answer(m1[0]);
  ASSERT_FALSE(m2.empty());
  size_t at3 = s.o.mark();
  rx_eapol(s.o, s.addr, m2);
  std::vector<bytes> m3 = s.sent(at3);
  ASSERT_EQ(m3.size(), 1u);
  EXPECT_TRUE(was_logged(prefixed("Accepting EAPOL-Key from 02:00:5e:20:00:01 with replay counter 1")));
  s.o.advance(1000);
  s.o.advance(1000);
  m3 = s.sent(at3);
  ASSERT_EQ(m3.size(), 3u);
  for (size_t i = 0; i < m3.size(); i++) {
    EXPECT_EQ(dot11_get_be64(&m3[i][9]), 5 + i);
    EXPECT_EQ(hex(&m3[i][17], 32), hex(&m1[0][17], 32));
  }
  EXPECT_EQ(count_calls(s.o, "install_key", 0, s.rsna()), 1u) << "reinstalled on a retransmission";
  // The station answers the last 3/4; it works with any of them.
  bytes m4 = s.answer(m3.back());
  ASSERT_FALSE(m4.empty()) << s.py.last_answer;
  rx_eapol(s.o, s.addr, m4);
  EXPECT_TRUE(s.rsna()->flags.Authorized);
 }
  // A station that never answers: 1/4 four times, then reason 15.
  session q(kRsnCcmp, STA2);
  size_t m = q.o.mark();
  q.associate();
  for (int i = 0; i < 4; i++)
    q.o.advance(1000);
  EXPECT_EQ(q.sent(m).size(), 4u);
  std::vector<bytes> mgmt = q.o.sent(m);
  ASSERT_FALSE(mgmt.empty());
  EXPECT_EQ(owner::subtype_name(mgmt.back()), "Deauth");
  EXPECT_EQ(le16(mgmt.back(), 24), 15);
}

// A station whose 2/4 fails the MIC is deauthenticated with reason 14 once
// the retries run out, whether it then falls silent or answers every 1/4
// with the wrong key: a 2/4 that is not authentic does not restart the
// count, so it gets the four messages 1/4 of a silent station. No pairwise
// key goes in and the failed handshake is counted.
class WrongMic : public Handshake, public ::testing::WithParamInterface<bool> {};

TEST_P(WrongMic, EndsWithReason14) {
  const bool answers_every_one = GetParam();
  session s(kRsnCcmp);
  size_t m = s.o.mark();
  s.associate();
  struct dot11_rsna *r = s.rsna();
  std::vector<bytes> m1 = s.sent(m);
  ASSERT_EQ(m1.size(), 1u);
  bytes m2 = s.answer(m1[0]);
  ASSERT_FALSE(m2.empty()) << s.py.last_answer;
  m2[90] ^= 1;  // inside the MIC
  rx_eapol(s.o, s.addr, m2);
  EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING);
  size_t answered = 1;
  for (int i = 0; i < 20 && r->flags.Authenticated; i++) {
    s.o.advance(1000);
    m1 = s.sent(m);
    if (answers_every_one && r->flags.Authenticated && m1.size() > answered) {
      bytes bad = s.answer(m1.back());
      ASSERT_FALSE(bad.empty()) << s.py.last_answer;
      bad[90] ^= 1;
      rx_eapol(s.o, s.addr, bad);
      answered = m1.size();
    }
  }
  m1 = s.sent(m);
  ASSERT_EQ(m1.size(), 4u) << "no 3/4";
  for (const bytes &f : m1)
    EXPECT_EQ(hex(&f[17], 32), hex(&m1[0][17], 32)) << "one ANonce";
  std::vector<bytes> deauths;
  for (const bytes &f : s.o.sent(m))
    if (owner::subtype_name(f) == "Deauth")
      deauths.push_back(f);
  ASSERT_EQ(deauths.size(), 1u);
  EXPECT_EQ(le16(deauths[0], 24), 14);
  EXPECT_FALSE(r->flags.Authenticated);
  EXPECT_EQ(count_calls(s.o, "install_key", m, r), 0u);
  EXPECT_EQ(s.o.auth.config.dot11RSNA4WayHandshakeFailures, 1u);
  EXPECT_EQ(r->mib.dot11RSNA4WayHandshakeFailures.get(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Handshake, WrongMic, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "AnswersEveryOne" : "ThenSilence"; });

// Replays: a replayed 4/4, 2/4 or Request installs nothing, sends nothing
// and moves no counter; a forged frame does not use up its replay slot.
TEST_F(Handshake, ReplaysInstallNothing) {
  session s(kRsnCcmp);
  size_t m = s.o.mark();
  s.associate();
  bytes m1 = s.sent(m).at(0);
  bytes m2 = s.answer(m1);
  // A forged 2/4 (bad MIC) first: the genuine one is still taken.
  bytes forged = m2;
  forged[90] ^= 1;
  rx_eapol(s.o, s.addr, forged);
  EXPECT_EQ(s.rsna()->r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING);
  EXPECT_EQ(s.sent(m).size(), 1u);
  rx_eapol(s.o, s.addr, m2);
  ASSERT_EQ(s.sent(m).size(), 2u);
  bytes m3 = s.sent(m).at(1);

  struct dot11_rsna *r = s.rsna();
  // A forged frame is still a response that arrived (it counts for the
  // reason of a failed handshake); a replayed one is not.
  auto unchanged = [&](const char *what, const bytes &frame, bool forged = false) {
    SCOPED_TRACE(what);
    const u64 counter = r->replay_counter;
    const u32 window = r->replay_window;
    const u8 responses = r->ptk_responses, state = r->r1kh_state;
    const size_t at = s.o.mark();
    const size_t keys = s.o.keys.size();
    rx_eapol(s.o, s.addr, frame);
    EXPECT_EQ(s.o.names(at), std::vector<std::string>{});
    EXPECT_EQ(r->replay_counter, counter);
    EXPECT_EQ(r->replay_window, window);
    EXPECT_EQ(r->ptk_responses, responses + (forged ? 1 : 0));
    EXPECT_EQ(r->r1kh_state, state);
    EXPECT_EQ(s.o.keys.size(), keys);
  };
  unchanged("2/4 again while waiting for 4/4", m2);
  bytes m4 = s.answer(m3);
  bytes forged4 = m4;
  forged4[85] ^= 0x80;
  unchanged("forged 4/4", forged4, true);
  rx_eapol(s.o, s.addr, m4);
  ASSERT_TRUE(r->flags.Authorized);
  const size_t installs = count_calls(s.o, "install_key");
  unchanged("replayed 4/4", m4);
  unchanged("replayed 2/4", m2);

  // A Request for a new PTK starts a handshake; the same Request again
  // does nothing.
  bytes request = s.py.frame("request 1 0");
  ASSERT_FALSE(request.empty());
  size_t at = s.o.mark();
  rx_eapol(s.o, s.addr, request);
  EXPECT_EQ(s.sent(at).size(), 1u);
  EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_START);
  EXPECT_EQ(exchange(s.o, s.py, s.addr, at), std::vector<std::string>{});
  ASSERT_TRUE(r->flags.Authorized);
  unchanged("replayed Request", request);
  // A group Request likewise: one rekey, not two.
  bytes group_request = s.py.frame("request 0 0");
  at = s.o.mark();
  rx_eapol(s.o, s.addr, group_request);
  EXPECT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYS);
  EXPECT_EQ(exchange(s.o, s.py, s.addr, at), std::vector<std::string>{});
  EXPECT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
  const u8 gn = s.o.auth._impl.GN;
  unchanged("replayed group Request", group_request);
  EXPECT_EQ(s.o.auth._impl.GN, gn);
  EXPECT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
  EXPECT_EQ(count_calls(s.o, "install_key"), installs + 2) << "one pairwise, one group key";
}

// A late duplicate 2/4 with a valid MIC (the answer to a retransmitted 1/4,
// same SNonce) while 4/4 is awaited is no 4/4.
TEST_F(Handshake, LateDuplicateMessage2IsNotMessage4) {
  session s(kRsnCcmp);
  size_t m = s.o.mark();
  s.associate();
  s.o.advance(1000);
  std::vector<bytes> m1 = s.sent(m);
  ASSERT_EQ(m1.size(), 2u);
  bytes m2 = s.answer(m1[0]);
  rx_eapol(s.o, s.addr, m2);
  ASSERT_EQ(s.rsna()->r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
  // The same 2/4 for the second 1/4: counter 2, MIC right.
  bytes late = s.py.frame("again " + std::to_string(dot11_get_be64(&m1[1][9])));
  ASSERT_FALSE(late.empty()) << s.py.last_answer;
  size_t at = s.o.mark();
  rx_eapol(s.o, s.addr, late);
  EXPECT_EQ(s.o.names(at), std::vector<std::string>{});
  EXPECT_EQ(s.rsna()->r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
  EXPECT_FALSE(s.rsna()->flags.Authorized);
  bytes m4 = s.answer(s.sent(m).back());
  ASSERT_FALSE(m4.empty()) << s.py.last_answer;
  rx_eapol(s.o, s.addr, m4);
  EXPECT_TRUE(s.rsna()->flags.Authorized);
  EXPECT_EQ(count_calls(s.o, "authorized"), 1u);
}

// Downgrade: a 2/4 whose element differs from the association's (cipher,
// AKM or capabilities) ends with Deauthentication reason 17 and no key.
TEST_F(Handshake, DowngradeEndsWithReason17) {
  struct dot11_auth_config c = config_for(kRsnCcmp);
  c.pairwise_ciphers[1] = DOT11_CIPHER_TKIP;
  c.akm_suites[1] = DOT11_AKM_PSK_SHA256;
  const struct {
    const char *what;
    bytes element;
  } cases[] = {
      {"other pairwise cipher", rsn_element(DOT11_CIPHER_CCMP, DOT11_CIPHER_TKIP, DOT11_AKM_PSK)},
      {"other AKM", rsn_element(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, DOT11_AKM_PSK_SHA256)},
      {"other capabilities", rsn_element(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, DOT11_AKM_PSK, 0x000c)},
      {"no element", {}},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    session s(kRsnCcmp, STA1, &c);
    EXPECT_EQ(s.py.ask("ie " + hx(cs.element)), "ok");
    size_t m = s.o.mark();
    s.associate();
    bytes m2 = s.answer(s.sent(m).at(0));
    ASSERT_FALSE(m2.empty());
    rx_eapol(s.o, s.addr, m2);
    std::vector<bytes> mgmt = s.o.sent(m);
    ASSERT_FALSE(mgmt.empty());
    EXPECT_EQ(owner::subtype_name(mgmt.back()), "Deauth");
    EXPECT_EQ(le16(mgmt.back(), 24), 17);
    EXPECT_EQ(count_calls(s.o, "install_key", 0, s.rsna()), 0u);
    EXPECT_EQ(s.sent(m).size(), 1u) << "no message 3/4";
    EXPECT_EQ(s.rsna()->r1kh_state, DOT11_R1KH_R1_START);
  }
}

// Every station leaves while a group rekey waits for it; under ASan no
// record is touched after it went, and the next rekey completes.
TEST_F(Handshake, TeardownDuringGroupRekey) {
  struct dot11_auth_config c = config_for(kRsnCcmp);
  owner o;
  ASSERT_EQ(o.init(c), 0);
  std::vector<std::unique_ptr<py_station>> pys;
  std::vector<std::array<u8, 6>> addrs;
  const u8 *ap = o.auth._impl.rsnie;
  const bytes element = station_element(kRsnCcmp);
  auto join = [&](int i) {
    std::array<u8, 6> a = {0x02, 0x00, 0x5e, 0x30, 0x00, static_cast<u8>(i)};
    addrs.push_back(a);
    pys.push_back(std::make_unique<py_station>());
    py_station &py = *pys.back();
    py.ask("init 2 2 " + hx(text_bytes(kPassphrase)) + " " + hx(text_bytes("pvn")) + " " +
           hx(bytes(BSSID, BSSID + 6)) + " " + hx(bytes(a.begin(), a.end())) + " " + hx(element) + " " +
           hx(bytes(ap, ap + 2 + ap[1])));
    size_t m = o.mark();
    o.rx(a.data(), auth_frame(a.data()));
    o.rx(a.data(), assoc_frame(a.data(), {element}));
    EXPECT_EQ(exchange(o, py, a.data(), m), std::vector<std::string>{});
    EXPECT_TRUE(o.sta(a.data())->flags.Authorized);
  };
  for (int i = 1; i <= 4; i++)
    join(i);
  ASSERT_EQ(o.auth._impl.GNoStations, 4);
  const size_t rekey = o.mark();
  dot11_auth_schedule_gtk_rekey(&o.auth, 0);
  o.advance(0);
  ASSERT_EQ(o.auth.group_state, DOT11_GROUP_SETKEYS);
  ASSERT_EQ(o.auth._impl.GKeyDoneStations, 4);
  for (auto &s : o.stations)
    ASSERT_EQ(s->rsna.gtk_state, DOT11_GTK_REKEYNEGOTIATING);
  const u8 pending = o.auth._impl.GN;
  // One answers, the others go: finished by the owner one by one.
  EXPECT_EQ(exchange(o, *pys[0], addrs[0].data(), rekey), std::vector<std::string>{});
  for (const auto &a : addrs)
    o.drop(a.data());
  EXPECT_EQ(o.auth._impl.GNoStations, 0);
  EXPECT_EQ(o.auth._impl.GKeyDoneStations, 0);
  EXPECT_TRUE(list_isempty(&o.auth.stations));
  o.advance(5000);  // timers of the records that went must not fire
  EXPECT_EQ(o.auth.group_state, DOT11_GROUP_SETKEYSDONE) << "the pending key is installed once nobody owes it";
  EXPECT_NE(installed(o, nullptr, pending), nullptr);
  // New stations, and the next rekey completes.
  pys.clear();
  addrs.clear();
  for (int i = 5; i <= 6; i++)
    join(i);
  size_t m = o.mark();
  dot11_auth_schedule_gtk_rekey(&o.auth, 0);
  o.advance(0);
  for (size_t i = 0; i < addrs.size(); i++)
    EXPECT_EQ(exchange(o, *pys[i], addrs[i].data(), m), std::vector<std::string>{});
  EXPECT_EQ(o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
  EXPECT_EQ(o.auth._impl.GKeyDoneStations, 0);
  for (size_t i = 0; i < addrs.size(); i++)
    EXPECT_EQ(hx(keys_of(*pys[i]).gtk), hx(installed(o, nullptr, o.auth._impl.GN)->bytes));
}

// A station that does not acknowledge Group 1/2 is deauthenticated with
// reason 16 after the retries, and gives back its count.
TEST_F(Handshake, SilentStationInGroupRekey) {
  session s(kRsnCcmp);
  ASSERT_EQ(s.connect(), std::vector<std::string>{});
  size_t m = s.o.mark();
  dot11_auth_schedule_gtk_rekey(&s.o.auth, 0);
  s.o.advance(0);
  for (int i = 0; i < 4; i++)
    s.o.advance(1000);
  EXPECT_EQ(s.sent(m).size(), 4u);
  std::vector<bytes> mgmt = s.o.sent(m);
  ASSERT_FALSE(mgmt.empty());
  EXPECT_EQ(owner::subtype_name(mgmt.back()), "Deauth");
  EXPECT_EQ(le16(mgmt.back(), 24), 16);
  EXPECT_EQ(s.o.auth._impl.GKeyDoneStations, 0);
  EXPECT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
}

// FT-PSK, the initial mobility domain association: PMK-R0 and PMK-R1 from
// the PSK, the PMKR1Name in the PMKID KDE of 1/4 (checked by the station
// against its own), in the stored element (to match 2/4) and in the
// element of 3/4, the FT PTK, and 3/4 with the Mobility Domain element, the
// FTIE and the two Timeout Interval elements. The FTIE that Fast BSS
// Transition would build at the association is put in the record here.
TEST_F(Handshake, FtPskChain) {
  struct dot11_auth_config c = config_for(kRsnCcmp);
  c.akm_suites[0] = DOT11_AKM_FT_PSK;
  c.ft_options |= DOT11_AUTH_FT_ENABLED;
  c.dot11FTMobilityDomainID = 0x1234;
  memcpy(c.dot11FTR0KeyHolderID, "pvn", 3);
  c.r0kh_id_length = 3;
  owner o;
  ASSERT_EQ(o.init(c), 0);
  const u8 *mde = o.auth._impl.mdie;
  ASSERT_EQ(mde[0], 54);
  bytes ftie = {55, 82 + 8 + 5};
  ftie.resize(2 + 82);
  ftie.insert(ftie.end(), {1, 6});
  ftie.insert(ftie.end(), BSSID, BSSID + 6);
  ftie.insert(ftie.end(), {3, 3, 'p', 'v', 'n'});
  const bytes element = rsn_element(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, DOT11_AKM_FT_PSK);
  const u8 *ap = o.auth._impl.rsnie;
  py_station py;
  ASSERT_EQ(py.ask("init 4 3 " + hx(text_bytes(kPassphrase)) + " " + hx(text_bytes("pvn")) + " " +
                   hx(bytes(BSSID, BSSID + 6)) + " " + hx(bytes(STA1, STA1 + 6)) + " " + hx(element) + " " +
                   hx(bytes(ap, ap + 2 + ap[1])) + " " + hx(bytes(mde, mde + 5)) + " " + hx(ftie) + " " +
                   hx(text_bytes("pvn"))).substr(0, 2), "ok");
  size_t m = o.mark();
  o.rx(STA1, auth_frame(STA1));
  o.rx(STA1, assoc_frame(STA1, {element, bytes(mde, mde + 5)}));
  struct dot11_rsna *r = o.sta(STA1);
  ASSERT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_START);
  memcpy(r->ftie, ftie.data(), ftie.size());
  EXPECT_EQ(exchange(o, py, STA1, m), std::vector<std::string>{});
  ASSERT_TRUE(r->flags.Authorized);
  EXPECT_EQ(r->desc_version, 3);
  EXPECT_EQ(hx(installed(o, r)->bytes), hx(keys_of(py).tk)) << "FT PTK";
  EXPECT_TRUE(was_logged(prefixed("PSK R0KH derived PMK-R1 with PMKR1Name " +
                                  hex(r->pmksa.pmkr1name, 16) + " for STA 02:00:5e:20:00:01")));
  EXPECT_TRUE(dot11_ie_has_pmkid(r->_impl.rsnie, r->pmksa.pmkr1name));
  // 3/4: RSN element with PMKR1Name, MDE, FTIE, Timeout Interval 2 (key
  // lifetime, the R0 key lifetime 1209600 s) and 1 (reassociation deadline,
  // 1000 TU), GTK KDE.
  std::string data = py.ask("m3data");
  bytes ap_ie(ap, ap + 2 + ap[1]);
  ap_ie[1] = static_cast<u8>(ap_ie[1] + 18);
  ap_ie.insert(ap_ie.end(), {1, 0});
  ap_ie.insert(ap_ie.end(), r->pmksa.pmkr1name, r->pmksa.pmkr1name + 16);
  const std::string expect = hx(ap_ie) + hex(mde, 5) + hx(ftie) + "3805" "02" "00751200" "3805" "01" "e8030000" +
                             "dd16000fac01" + "0" + std::to_string(o.auth._impl.GN) + "00" +
                             hex(o.auth._impl.GTK[o.auth._impl.GN - 1], 16);
  EXPECT_EQ(data.substr(0, 5 + expect.size()), "data " + expect);
}

// The receive path of a station's Ethernet frames: what is dropped and
// with which line, and that a dropped frame changes nothing.
TEST_F(Handshake, ReceiveChecks) {
  session s(kRsnCcmp);
  size_t m = s.o.mark();
  s.associate();
  const bytes m1 = s.sent(m).at(0);
  const bytes m2 = s.answer(m1);
  auto ether = [&](u16 type, const bytes &body) {
    bytes e(14);
    memcpy(e.data(), BSSID, 6);
    memcpy(e.data() + 6, s.addr, 6);
    e[12] = static_cast<u8>(type >> 8);
    e[13] = static_cast<u8>(type);
    e.insert(e.end(), body.begin(), body.end());
    return e;
  };
  auto with = [&](size_t at, u8 value) {
    bytes f = m2;
    f[at] = value;
    return f;
  };
  bytes longer = m2;
  longer.push_back(0);
  bytes short_body = m2;
  short_body.resize(98);
  struct {
    const char *what;
    bytes frame;  // Ethernet frame
    const char *line;
  } const cases[] = {
      {"short Ethernet frame", bytes(13, 0), "Discarding short Ethernet frame 13 bytes"},
      {"short EAPOL", ether(0x888e, {2, 3, 0}), "Discarding short EAPOL packet 3 bytes"},
      {"EAPOL-Start without a key cache", ether(0x888e, {2, 1, 0, 0}), "Discarding EAPOL packet of bad type 1"},
      {"other Ethernet type", ether(0x0800, bytes(20, 0)), "Discarding Ethernet frame 34 bytes of type 0800"},
      {"short EAPOL-Key", ether(0x888e, short_body), "Discarding short EAPOL-Key packet 98 bytes"},
      {"body longer than the frame", ether(0x888e, with(3, static_cast<u8>(m2[3] + 1))),
       "Discarding EAPOL-Key with bad length 118"},
      {"descriptor type 1", ether(0x888e, with(4, 1)), "Discarding EAPOL-Key with bad desc type 1"},
      {"descriptor version 3", ether(0x888e, with(6, static_cast<u8>((m2[6] & ~7) | 3))),
       "Discardig EAPOL-Key with bad version 3"},
      {"key data beyond the body", ether(0x888e, with(98, static_cast<u8>(m2[98] + 1))),
       "Discarding EAPOL-Key with bad key data length 23"},
      {"an Ack from the station", ether(0x888e, with(6, static_cast<u8>(m2[6] | 0x80))),
       "Discarding EAPOL-Key from 02:00:5e:20:00:01"},
      {"a Request before any PTK", ether(0x888e, with(5, static_cast<u8>(m2[5] | 0x08))),
       "Discarding EAPOL-Key from 02:00:5e:20:00:01"},
      {"a counter never sent", ether(0x888e, with(16, 2)),
       "Discarding EAPOL-Key from 02:00:5e:20:00:01 with unexpected replay counter 2"},
  };
  struct dot11_rsna *r = s.rsna();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    logged.clear();
    const size_t at = s.o.mark();
    struct packet *p = packet_alloc_copy(s.o.pool, c.frame.data(), static_cast<u32>(c.frame.size()));
    dot11_auth_recv_tods(r, p);
    packet_free(p);
    EXPECT_TRUE(was_logged(prefixed(c.line))) << (logged.empty() ? "" : logged.back());
    EXPECT_EQ(s.o.names(at), std::vector<std::string>{});
    EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_START);
    EXPECT_EQ(r->replay_window, 0u);
  }
  // Remote Request Broker frames go to the management entry once
  // decapsulated; one that is not one is dropped.
  {
    logged.clear();
    bytes rrb = ether(0x890d, {2, 14, 0});
    rrb.resize(14 + 9 + 14);
    struct packet *p = packet_alloc_copy(s.o.pool, rrb.data(), static_cast<u32>(rrb.size()));
    dot11_auth_recv_tods(r, p);
    packet_free(p);
    EXPECT_TRUE(was_logged("Failed to decapsulate RRB frame"));
    logged.clear();
    rrb[14] = 0;  // an FT Request from the station, to this AP
    memcpy(&rrb[17], BSSID, 6);
    rrb[23] = 6;
    rrb[24] = 1;
    memcpy(&rrb[25], s.addr, 6);
    p = packet_alloc_copy(s.o.pool, rrb.data(), static_cast<u32>(rrb.size()));
    dot11_auth_recv_tods(r, p);
    packet_free(p);
    EXPECT_FALSE(was_logged("Failed to decapsulate RRB frame"));
    EXPECT_EQ(count_logged(prefixed("Received ")), 1u) << "the management entry took it";
  }
  // A WPA descriptor type from an RSN station is taken with a note, and
  // padding after the EAPOL body is cut before the MIC is checked.
  logged.clear();
  bytes padded = with(4, 254);
  padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef});
  size_t at = s.o.mark();
  rx_eapol(s.o, s.addr, padded);
  EXPECT_TRUE(was_logged(prefixed("Accepting EAPOL-Key desc type mismatch 254 (2)")));
  EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING) << "the MIC covers the descriptor type";
  EXPECT_EQ(s.sent(at).size(), 0u);
  bytes trailing = m2;
  trailing.insert(trailing.end(), {0xde, 0xad});
  rx_eapol(s.o, s.addr, trailing);
  EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3);
  EXPECT_EQ(s.sent(at).size(), 1u);
}

// Requests and the WPA group handshake: a group Request without a valid
// MIC starts nothing; WPA's 3/4 carries the WPA element in the clear,
// without Secure and GTK; its Group 1/2 follows 4/4 with the key index GN
// and without the Encrypted flag.
TEST_F(Handshake, WpaMessagesAndRequests) {
  session s(kProfiles[3]);
  size_t m = s.o.mark();
  ASSERT_EQ(s.connect(), std::vector<std::string>{});
  std::vector<bytes> sent = s.sent(m);
  ASSERT_EQ(sent.size(), 3u);
  const u16 m3 = dot11_get_be16(&sent[1][5]);
  EXPECT_EQ(m3 & (DOT11_KEY_INFO_SECURE | DOT11_KEY_INFO_ENCRYPTED), 0);
  EXPECT_EQ(m3 & (DOT11_KEY_INFO_INSTALL | DOT11_KEY_INFO_ACK | DOT11_KEY_INFO_MIC | DOT11_KEY_INFO_PAIRWISE),
            DOT11_KEY_INFO_INSTALL | DOT11_KEY_INFO_ACK | DOT11_KEY_INFO_MIC | DOT11_KEY_INFO_PAIRWISE);
  const u8 *wpa = s.o.auth._impl.wpaie;
  EXPECT_EQ(hex(&sent[1][99], dot11_get_be16(&sent[1][97])), hex(wpa, 2 + wpa[1]));
  const u16 g1 = dot11_get_be16(&sent[2][5]);
  EXPECT_EQ(g1 & DOT11_KEY_INFO_ENCRYPTED, 0);
  EXPECT_EQ((g1 & DOT11_KEY_INFO_INDEX) >> DOT11_KEY_INFO_INDEX_SHIFT, s.o.auth._impl.GN);
  EXPECT_EQ(g1 & (DOT11_KEY_INFO_SECURE | DOT11_KEY_INFO_MIC | DOT11_KEY_INFO_ACK),
            DOT11_KEY_INFO_SECURE | DOT11_KEY_INFO_MIC | DOT11_KEY_INFO_ACK);
  EXPECT_EQ(dot11_get_be16(&sent[2][7]), 32) << "group key length";
  bytes request = s.py.frame("request 0 0");
  bytes forged = request;
  forged[81] ^= 1;
  const u8 gn = s.o.auth._impl.GN;
  m = s.o.mark();
  rx_eapol(s.o, s.addr, forged);
  EXPECT_EQ(s.o.auth._impl.GN, gn);
  EXPECT_EQ(s.o.names(m), std::vector<std::string>{});
  rx_eapol(s.o, s.addr, request);
  EXPECT_EQ(s.o.auth._impl.GN, 3 - gn) << "the genuine Request after the forged one";
}

// tshark decrypts the owner's capture of a whole exchange (EAPOL as 802.11
// data frames) with nothing but the passphrase and SSID: its KCK and KEK
// are ours, and the key data of 3/4 and Group 1/2 show the GTK KDE (RSN).
// tshark derives the keys for RC4 key data and for WPA as well but leaves
// that key data closed: it is opened with tshark's KEK by the Python
// reference.
// (WPA with CCMP is left out: tshark 4.0 reads AES-wrapped WPA group key data
// as a GTK KDE, which WPA does not send, and so finds its keys only by
// chance.)
TEST_F(Handshake, TsharkDecryptsTheCapture) {
  if (!dissect::have_tshark())
    GTEST_FAIL() << "tshark not installed";
  const profile cases[] = {kProfiles[0], kProfiles[1], kProfiles[2], kProfiles[3]};
  for (const profile &p : cases) {
    SCOPED_TRACE(p.name);
    session s(p);
    ASSERT_EQ(s.connect(), std::vector<std::string>{});
    const u8 first = s.o.auth._impl.GN;
    size_t m = s.o.mark();
    dot11_auth_schedule_gtk_rekey(&s.o.auth, 0);
    s.o.advance(0);
    ASSERT_EQ(exchange(s.o, s.py, s.addr, m), std::vector<std::string>{});
    const u8 second = s.o.auth._impl.GN;
    const std::string path = "/tmp/pv_auth_hs_" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(dissect::write_pcap(path, dissect::LINKTYPE_IEEE802_11, dot11_frames(s.o)));
    const std::string out = capture("tshark -n -r '" + path +
                                    "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                                    kPassphrase + ":pvn\"' -Y eapol -T fields -e wlan_rsna_eapol.keydes.msgnr "
                                    "-e wlan.analysis.kck -e wlan.analysis.kek -e wlan.rsn.ie.gtk_kde.gtk "
                                    "2>/dev/null");
    unlink(path.c_str());
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> row;
      std::istringstream cols(line);
      for (std::string col; std::getline(cols, col, '\t');)
        row.push_back(col);
      row.resize(4);
      rows.push_back(row);
    }
    // 1/4 to 4/4, the WPA group handshake, the rekey's group handshake.
    ASSERT_EQ(rows.size(), p.wpa ? 8u : 6u) << out;
    const u8 *ptk = s.rsna()->ptk;
    const std::string gtk1 = hex(s.o.auth._impl.GTK[first - 1], s.o.auth._impl.key_length);
    const std::string gtk2 = hex(s.o.auth._impl.GTK[second - 1], s.o.auth._impl.key_length);
    std::vector<std::string> kdes;
    for (const auto &row : rows) {
      if (!row[1].empty()) {
        EXPECT_EQ(row[1], hex(ptk, 16)) << "tshark's KCK";
        EXPECT_EQ(row[2], hex(ptk + 16, 16)) << "tshark's KEK";
      }
      if (!row[3].empty())
        kdes.push_back(row[3]);
    }
    if (!p.wpa) {
      EXPECT_EQ(rows[2][0], "3");
      EXPECT_FALSE(rows[2][1].empty()) << "tshark found the PTK by message 3/4";
    }
    if (!p.wpa && p.version != 1) {
      EXPECT_EQ(kdes, (std::vector<std::string>{gtk1, gtk2})) << "GTK KDE of 3/4, then of Group 1/2";
      continue;
    }
    EXPECT_TRUE(kdes.empty());
    // RC4 key data (and WPA's bare GTK): the messages that carry the GTK
    // opened with what tshark derived.
    std::vector<bytes> sent = eapol_sent(s.o, s.rsna(), 0);
    ASSERT_EQ(sent.size(), p.wpa ? 4u : 3u);
    const std::vector<std::string> *keys = nullptr;
    for (const auto &row : rows)
      if (!row[2].empty())
        keys = &row;
    ASSERT_NE(keys, nullptr) << out;
    std::string request;
    for (size_t i : {sent.size() - 2, sent.size() - 1})
      request += "open " + std::to_string(p.version) + " " + (*keys)[1] + " " + (*keys)[2] + " " + hx(sent[i]) + "\n";
    const std::string req = "/tmp/pv_auth_hs_" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(req.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(request.c_str(), f);
    fclose(f);
    std::istringstream opened(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/eapol_ref.py " + req));
    unlink(req.c_str());
    std::string line1, line2;
    std::getline(opened, line1);
    std::getline(opened, line2);
    if (p.wpa) {
      EXPECT_EQ(line1, "ok " + gtk1);
      EXPECT_EQ(line2, "ok " + gtk2);
    } else {
      // RSN element, then the GTK KDE with key ID GN.
      EXPECT_NE(line1.find("dd26000fac010" + std::to_string(first) + "00" + gtk1), std::string::npos) << line1;
      EXPECT_EQ(line1.rfind("ok 30", 0), 0u) << line1;
      EXPECT_EQ(line2, "ok dd26000fac010" + std::to_string(second) + "00" + gtk2);
    }
  }
}

// Two stations of one BSS, each with its own Python side.
struct bss {
  owner o;
  struct member {
    profile p;
    std::array<u8, 6> addr;
    std::unique_ptr<py_station> py;
  };
  std::vector<member> members;

  explicit bss(const struct dot11_auth_config &c, u32 start_ms = 0) {
    if (start_ms)
      o.set_clock(start_ms);
    EXPECT_EQ(o.init(c), 0);
  }
  // A station of the profile joins and completes its handshakes.
  py_station &join(const profile &p, u8 last) {
    members.push_back({p, {0x02, 0x00, 0x5e, 0x40, 0x00, last}, std::make_unique<py_station>()});
    member &mb = members.back();
    const u8 *ap = p.wpa ? o.auth._impl.wpaie : o.auth._impl.rsnie;
    const bytes element = station_element(p);
    mb.py->ask("init " + std::to_string(p.py_akm) + " " + std::to_string(p.version) + " " +
               hx(text_bytes(kPassphrase)) + " " + hx(text_bytes("pvn")) + " " + hx(bytes(BSSID, BSSID + 6)) + " " +
               hx(bytes(mb.addr.begin(), mb.addr.end())) + " " + hx(element) + " " + hx(bytes(ap, ap + 2 + ap[1])));
    size_t m = o.mark();
    o.rx(mb.addr.data(), auth_frame(mb.addr.data()));
    o.rx(mb.addr.data(), assoc_frame(mb.addr.data(), {element}));
    EXPECT_EQ(exchange(o, *mb.py, mb.addr.data(), m), std::vector<std::string>{}) << p.name;
    EXPECT_TRUE(o.sta(mb.addr.data())->flags.Authorized) << p.name;
    return *mb.py;
  }
  struct dot11_rsna *rsna(size_t i) { return o.sta(members[i].addr.data()); }
  // The reason codes of the Deauthentications sent since the mark, as
  // tshark reads them, with the station each went to.
  std::vector<std::pair<std::string, std::string>> deauths(size_t from) {
    std::vector<bytes> frames;
    for (const bytes &f : o.sent(from))
      if (owner::subtype_name(f) == "Deauth")
        frames.push_back(f);
    const std::string path = "/tmp/pv_auth_cm_" + std::to_string(getpid()) + ".pcap";
    EXPECT_TRUE(dissect::write_pcap(path, dissect::LINKTYPE_IEEE802_11, frames));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &pk : dissect::tshark(path))
      out.emplace_back(pk.show("wlan.da"), pk.show("wlan.fixed.reason_code"));
    unlink(path.c_str());
    return out;
  }
};

const profile kTkipPairwise = {"RSN PSK TKIP pairwise, CCMP group", DOT11_AKM_PSK, DOT11_CIPHER_TKIP,
                               DOT11_CIPHER_CCMP, false, 2, 2};

struct dot11_auth_config mixed_config() {
  struct dot11_auth_config c = config_for(kRsnCcmp);
  c.pairwise_ciphers[1] = DOT11_CIPHER_TKIP;
  return c;
}

// Two local MIC failures 59 s apart invoke the countermeasures: the TKIP
// station is deauthenticated with reason 24 (as tshark reads it), the CCMP
// one stays, TKIP associations are refused for 60 s, then a new GTK is made
// and delivered. 60 s apart only the second time is recorded.
TEST_F(Handshake, TkipCountermeasures) {
  if (!dissect::have_tshark())
    GTEST_FAIL() << "tshark not installed";
  for (u32 gap : {59000u, 60000u}) {
    SCOPED_TRACE(gap);
    bss b(mixed_config());
    b.join(kTkipPairwise, 1);
    py_station &ccmp = b.join(kRsnCcmp, 2);
    logged.clear();
    dot11_auth_mic_failure(&b.o.auth);
    EXPECT_EQ(count_logged(prefixed("TKIP MIC failure detected")), 1u);
    EXPECT_EQ(b.o.auth.cm_state, DOT11_COUNTERMEASURES_INIT);
    b.o.advance(gap);
    size_t m = b.o.mark();
    dot11_auth_mic_failure(&b.o.auth);
    if (gap == 60000) {
      EXPECT_EQ(count_logged(prefixed("TKIP MIC failure detected")), 2u);
      EXPECT_EQ(b.deauths(m).size(), 0u);
      EXPECT_EQ(b.o.auth.config.dot11RSNATKIPCounterMeasuresInvoked, 0u);
      EXPECT_TRUE(b.rsna(0)->flags.Authorized);
      continue;
    }
    EXPECT_EQ(b.deauths(m), (std::vector<std::pair<std::string, std::string>>{
                                {mac_text(b.members[0].addr.data()), "0x0018"}}));
    EXPECT_FALSE(b.rsna(0)->flags.Authenticated);
    EXPECT_TRUE(b.rsna(1)->flags.Authorized);
    EXPECT_EQ(b.o.auth.config.dot11RSNATKIPCounterMeasuresInvoked, 1u);
    EXPECT_EQ(b.o.auth.cm_state, DOT11_COUNTERMEASURES_WAIT);
    EXPECT_EQ(b.o.due_in(&b.o.auth.countermeasures_timer), 60000);
    // The hold: a TKIP association is refused with 46.
    const u8 *sta = b.members[0].addr.data();
    m = b.o.mark();
    b.o.rx(sta, auth_frame(sta));
    b.o.rx(sta, assoc_frame(sta, {station_element(kTkipPairwise)}));
    std::vector<bytes> answers = b.o.sent(m);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(owner::subtype_name(answers.back()), "AssocResp");
    EXPECT_EQ(le16(answers.back(), 26), 46);
    // 60 s later the hold ends and a new GTK goes to the CCMP station.
    const u8 gn = b.o.auth._impl.GN;
    m = b.o.mark();
    b.o.advance(60000);
    EXPECT_EQ(b.o.auth.flags & DOT11_AUTH_COUNTERMEASURES, 0);
    EXPECT_EQ(b.o.auth._impl.GN, 3 - gn);
    EXPECT_EQ(exchange(b.o, ccmp, b.members[1].addr.data(), m), std::vector<std::string>{});
    EXPECT_EQ(b.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
    EXPECT_EQ(hx(keys_of(ccmp).gtk), hx(installed(b.o, nullptr, b.o.auth._impl.GN)->bytes));
    EXPECT_EQ(b.o.auth.cm_state, DOT11_COUNTERMEASURES_INIT);
  }
}

// Countermeasures that end a TKIP station which still owes the GTK of a
// rekey: the rekey completes for the others at once (it waited for the
// station until it started again).
TEST_F(Handshake, CountermeasuresDuringRekey) {
  bss b(mixed_config());
  b.join(kTkipPairwise, 1);
  py_station &ccmp = b.join(kRsnCcmp, 2);
  dot11_auth_mic_failure(&b.o.auth);
  size_t m = b.o.mark();
  dot11_auth_schedule_gtk_rekey(&b.o.auth, 0);
  b.o.advance(0);
  ASSERT_EQ(b.o.auth._impl.GKeyDoneStations, 2);
  EXPECT_EQ(exchange(b.o, ccmp, b.members[1].addr.data(), m), std::vector<std::string>{});
  ASSERT_EQ(b.o.auth.group_state, DOT11_GROUP_SETKEYS);
  EXPECT_EQ(b.o.auth._impl.GKeyDoneStations, 1);
  // The GTK machine holds the TKIP station's R1KH machine until its group
  // handshake gives up; the countermeasures end it then, and the group key
  // timeout names the reason: 16, not the 24 of the countermeasures.
  m = b.o.mark();
  dot11_auth_mic_failure(&b.o.auth);
  EXPECT_EQ(b.o.auth.config.dot11RSNATKIPCounterMeasuresInvoked, 1u);
  for (int i = 0; i < 4 && b.rsna(0)->flags.Authenticated; i++)
    b.o.advance(1000);
  EXPECT_FALSE(b.rsna(0)->flags.Authenticated);
  std::vector<std::pair<std::string, u16>> deauths;
  for (const bytes &f : b.o.sent(m))
    if (owner::subtype_name(f) == "Deauth")
      deauths.emplace_back(mac_text(f.data() + 4), le16(f, 24));
  EXPECT_EQ(deauths, (std::vector<std::pair<std::string, u16>>{{mac_text(b.members[0].addr.data()), 16}}));
  EXPECT_EQ(b.o.auth._impl.GKeyDoneStations, 0);
  EXPECT_EQ(b.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
  EXPECT_TRUE(b.rsna(1)->flags.Authorized);
}

// One authorised station of a CCMP BSS asks for a new GTK again and again
// (valid Requests, any number, at any point of the rekeys they start) and
// does not answer its own Group 1/2, or answers late, twice, or asks
// instead; it comes back after it is let go and does it again. The other
// station answers every message at once. At every step of 100 ms, that
// station holds, on the index the AP sends its group frames with, the key
// the AP sends with, and stays authorised; once the attacker is gone a
// rekey completes for all.
TEST_F(Handshake, GroupRequestsLeaveOtherStationsTheKeyInUse) {
  enum class reply { never, late, twice, by_request };
  const struct {
    const char *what;
    std::vector<u32> requests;  // ms into the round
    reply answer;
    int rounds;  // associations of the attacker
  } attacks[] = {
      {"two Requests at once", {0, 0}, reply::never, 1},
      {"a Request every half second", {0, 500, 1000, 1500, 2000, 2500, 3000, 3500, 4000}, reply::never, 1},
      {"Requests after the victim took the new key", {0, 300, 1300}, reply::never, 1},
      {"answers late", {0, 200, 2600}, reply::late, 1},
      {"answers every message twice", {0, 100, 1100}, reply::twice, 1},
      {"a Request for every Group 1/2", {0}, reply::by_request, 1},
      {"again after each association", {0, 0, 700}, reply::never, 3},
  };
  for (const auto &attack : attacks) {
    SCOPED_TRACE(attack.what);
    bss b(config_for(kRsnCcmp));
    py_station &victim = b.join(kRsnCcmp, 1);
    const struct dot11_rsna *victim_rsna = b.rsna(0);
    const std::array<u8, 6> victim_mac = b.members[0].addr;  // members may move
    const u8 *victim_addr = victim_mac.data();
    std::map<int, std::string> held;  // the victim's group keys by index
    auto take = [&] {
      station_keys k = keys_of(victim);
      if (k.gtk_index > 0)
        held[k.gtk_index] = hx(k.gtk);
    };
    take();
    size_t victim_done = eapol_sent(b.o, victim_rsna, 0).size();
    // The victim answers what it was sent since the last step.
    auto serve_victim = [&] {
      for (int round = 0; round < 16; round++) {
        const std::vector<bytes> out = eapol_sent(b.o, victim_rsna, 0);
        if (victim_done >= out.size())
          break;
        for (; victim_done < out.size(); victim_done++) {
          const bytes answer = victim.frame("eapol " + hx(out[victim_done]));
          ASSERT_FALSE(answer.empty()) << victim.last_answer;
          take();
          rx_eapol(b.o, victim_addr, answer);
        }
      }
    };
    // The AP's group key: the last one installed.
    auto sending = [&]() -> std::pair<int, std::string> {
      for (size_t i = b.o.calls.size(); i-- > 0;)
        if (b.o.calls[i].name == "install_key" && !b.o.calls[i].rsna)
          return {b.o.calls[i].index, hx(b.o.calls[i].bytes)};
      return {0, ""};
    };
    auto group_installs = [&] {
      size_t n = 0;
      for (const auto &c : b.o.calls)
        n += c.name == "install_key" && !c.rsna;
      return n;
    };
    u32 steps = 0, broken = 0;
    auto check = [&](const char *when) {
      const auto [index, key] = sending();
      ASSERT_NE(index, 0);
      steps++;
      const bool opens = held.count(index) && held[index] == key;
      if ((!opens || !victim_rsna->flags.Authorized) && broken++ == 0)
        ADD_FAILURE() << when << " at " << b.o.elapsed() << " ms: the victim's key " << index << " is "
                      << (held.count(index) ? held[index] : "none") << ", the AP sends with " << key
                      << (victim_rsna->flags.Authorized ? "" : "; the victim is not authorised");
    };

    for (int round = 0; round < attack.rounds; round++) {
      SCOPED_TRACE(round);
      py_station &attacker = b.join(kRsnCcmp, 2);
      const std::array<u8, 6> attacker_mac = b.members.back().addr;
      const u8 *attacker_addr = attacker_mac.data();
      const struct dot11_rsna *attacker_rsna = b.o.sta(attacker_addr);
      size_t attacker_seen = eapol_sent(b.o, attacker_rsna, 0).size();
      std::vector<std::pair<u32, bytes>> held_back;  // late answers: when, frame
      check("after the attacker joined");
      const size_t installs = group_installs();
      size_t next = 0;
      for (u32 at = 0; at <= 8000; at += 100) {
        for (; next < attack.requests.size() && attack.requests[next] <= at; next++)
          rx_eapol(b.o, attacker_addr, attacker.frame("request 0 0"));
        serve_victim();
        // The attacker's own Group 1/2 messages.
        const std::vector<bytes> out = eapol_sent(b.o, attacker_rsna, 0);
        for (; attacker_seen < out.size(); attacker_seen++) {
          if (attack.answer == reply::never)
            continue;
          if (attack.answer == reply::by_request) {
            rx_eapol(b.o, attacker_addr, attacker.frame("request 0 0"));
            continue;
          }
          const bytes answer = attacker.frame("eapol " + hx(out[attacker_seen]));
          if (answer.empty())
            continue;
          if (attack.answer == reply::late) {
            held_back.emplace_back(at + 2500, answer);
          } else {
            rx_eapol(b.o, attacker_addr, answer);
            rx_eapol(b.o, attacker_addr, answer);
          }
        }
        for (auto &[when, frame] : held_back)
          if (when == at)
            rx_eapol(b.o, attacker_addr, frame);
        serve_victim();
        check("during the attack");
        b.o.advance(100);
        check("after a step");
      }
      serve_victim();
      // The Requests did rekey; a station that never answers was let go.
      EXPECT_GT(group_installs(), installs);
      if (attack.answer == reply::never || attack.answer == reply::by_request) {
        EXPECT_FALSE(b.o.sta(attacker_addr)->flags.Authorized);
      }
    }
    EXPECT_EQ(broken, 0u) << "of " << steps << " steps";

    // A normal rekey completes for every station left.
    serve_victim();
    ASSERT_EQ(b.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
    const size_t m = b.o.mark();
    dot11_auth_schedule_gtk_rekey(&b.o.auth, 0);
    b.o.advance(0);
    EXPECT_EQ(b.o.auth.group_state, DOT11_GROUP_SETKEYS);
    serve_victim();
    const auto &last = b.members.back();
    if (const struct dot11_rsna *r = b.o.sta(last.addr.data()); r && r->flags.Authorized) {
      EXPECT_EQ(exchange(b.o, *last.py, last.addr.data(), m), std::vector<std::string>{});
    }
    EXPECT_EQ(b.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
    EXPECT_EQ(b.o.auth._impl.GKeyDoneStations, 0);
    check("after the last rekey");
    EXPECT_EQ(held[b.o.auth._impl.GN], hx(installed(b.o, nullptr, b.o.auth._impl.GN)->bytes));
  }
}

// A station stopped by the countermeasures while it owes the new GTK and
// is not in a group handshake (still in its 4-way handshake) gives its
// count back when it leaves the station list.
TEST_F(Handshake, LeavingTheListGivesBackTheCount) {
  bss b(mixed_config());
  const u8 *sta = STA2;
  b.o.rx(sta, auth_frame(sta));
  b.o.rx(sta, assoc_frame(sta, {station_element(kTkipPairwise)}));
  ASSERT_EQ(b.o.sta(sta)->r1kh_state, DOT11_R1KH_FT_PTK_START);
  dot11_auth_mic_failure(&b.o.auth);
  dot11_auth_schedule_gtk_rekey(&b.o.auth, 0);
  b.o.advance(0);
  ASSERT_EQ(b.o.auth._impl.GKeyDoneStations, 1);
  dot11_auth_mic_failure(&b.o.auth);
  EXPECT_EQ(b.o.sta(sta)->r1kh_state, DOT11_R1KH_DISCONNECTED);
  EXPECT_EQ(b.o.auth._impl.GKeyDoneStations, 0);
  EXPECT_EQ(b.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
}

// The first failure after start is never "within 60 s" of the last one,
// even when the clock itself is below 60 s; one reported before the
// machines started is lost.
TEST_F(Handshake, FirstMicFailureAfterStart) {
  bss b(mixed_config(), 10000);
  dot11_auth_mic_failure(&b.o.auth);  // nothing runs yet
  EXPECT_EQ(b.o.auth.cm_state, 0);
  b.join(kTkipPairwise, 1);
  size_t m = b.o.mark();
  dot11_auth_mic_failure(&b.o.auth);
  EXPECT_EQ(b.o.auth.cm_state, DOT11_COUNTERMEASURES_INIT);
  EXPECT_EQ(b.o.auth.config.dot11RSNATKIPCounterMeasuresInvoked, 0u);
  EXPECT_EQ(b.o.sent(m).size(), 0u);
  EXPECT_TRUE(b.rsna(0)->flags.Authorized);
}

// MIC failures reported by the station (Error-bit Requests) count like
// local ones; a replayed report counts nothing.
TEST_F(Handshake, RemoteMicFailures) {
 {
  bss b(mixed_config());
  py_station &tkip = b.join(kTkipPairwise, 1);
  bytes report = tkip.frame("request 1 1");
  ASSERT_FALSE(report.empty());
  rx_eapol(b.o, b.members[0].addr.data(), report);
  EXPECT_EQ(b.o.auth.config.dot11RSNAStatsTKIPRemoteMICFailures, 1u);
  EXPECT_EQ(b.rsna(0)->mib.dot11RSNAStatsTKIPRemoteMICFailures.get(), 1u);
  b.o.advance(10000);
  size_t m = b.o.mark();
  rx_eapol(b.o, b.members[0].addr.data(), report);  // replayed: not a second failure
  EXPECT_EQ(b.o.auth.config.dot11RSNAStatsTKIPRemoteMICFailures, 1u);
  EXPECT_EQ(b.o.auth.config.dot11RSNATKIPCounterMeasuresInvoked, 0u);
  EXPECT_EQ(b.o.names(m), std::vector<std::string>{});
  rx_eapol(b.o, b.members[0].addr.data(), tkip.frame("request 1 1"));
  EXPECT_EQ(b.o.auth.config.dot11RSNAStatsTKIPRemoteMICFailures, 2u);
  EXPECT_EQ(b.o.auth.config.dot11RSNATKIPCounterMeasuresInvoked, 1u);
  EXPECT_FALSE(b.rsna(0)->flags.Authenticated);
 }
  // An error report over CCMP asks for a new PTK instead (one owner at a
  // time).
  bss c(config_for(kRsnCcmp));
  py_station &py = c.join(kRsnCcmp, 3);
  size_t m = c.o.mark();
  rx_eapol(c.o, c.members[0].addr.data(), py.frame("request 1 1"));
  EXPECT_EQ(eapol_sent(c.o, c.rsna(0), m).size(), 1u) << "message 1/4 of a new handshake";
  EXPECT_EQ(c.o.auth.config.dot11RSNAStatsTKIPRemoteMICFailures, 0u);
}

// Rekey by packets: the counter check runs every 60 s and schedules an
// immediate rekey once the group key's counter reaches the threshold.
TEST_F(Handshake, RekeyByPackets) {
  struct dot11_auth_config c = config_for(kRsnCcmp);
  c.options = static_cast<u8>((c.options & ~DOT11_AUTH_OPT_REKEY_MASK) | (3 << 1));
  c.dot11RSNAConfigGroupRekeyPackets = 1000;
  bss b(c);
  py_station &py = b.join(kRsnCcmp, 1);
  EXPECT_FALSE(b.o.pending(&b.o.auth.gtk_rekey_timer));
  EXPECT_EQ(b.o.due_in(&b.o.auth.tsc_check_timer), 60000);
  const u8 gn = b.o.auth._impl.GN;
  b.o.advance(60000);
  EXPECT_EQ(b.o.auth._impl.GN, gn) << "below the threshold";
  EXPECT_TRUE(b.o.pending(&b.o.auth.tsc_check_timer));
  for (key &k : b.o.keys)
    if (!k.rsna)
      k.tsc = 1000;
  size_t m = b.o.mark();
  b.o.advance(60000);
  EXPECT_EQ(b.o.auth._impl.GN, 3 - gn);
  EXPECT_EQ(exchange(b.o, py, b.members[0].addr.data(), m), std::vector<std::string>{});
  EXPECT_EQ(b.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
  EXPECT_EQ(b.o.due_in(&b.o.auth.tsc_check_timer), 60000) << "re-armed by SETKEYSDONE";
}

// The PMK rekey: armed at the end of the 4-way handshake for 70 % of the
// PMK lifetime; when it fires a new handshake runs over the open port and
// installs a new pairwise key.
TEST_F(Handshake, PmkRekey) {
  bss b(config_for(kRsnCcmp));
  b.o.inactivity_seconds = 0;  // the station is heard all along
  py_station &py = b.join(kRsnCcmp, 1);
  struct dot11_rsna *r = b.rsna(0);
  EXPECT_EQ(b.o.due_in(&r->pmk_rekey_timer), 43200LL * 70 / 100 * 1000);
  const bytes tk = installed(b.o, r)->bytes;
  const std::string anonce = hex(r->anonce, 32);
  size_t m = b.o.mark();
  b.o.advance(43200u * 70 / 100 * 1000);
  EXPECT_TRUE(was_logged(prefixed("Rekeying PMK for 02:00:5e:40:00:01")));
  ASSERT_EQ(eapol_sent(b.o, r, m).size(), 1u) << "message 1/4 of the new handshake";
  EXPECT_TRUE(r->flags.Authorized) << "the port stays open";
  EXPECT_EQ(exchange(b.o, py, b.members[0].addr.data(), m), std::vector<std::string>{});
  EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_INIT_DONE);
  EXPECT_NE(hex(r->anonce, 32), anonce);
  EXPECT_NE(hx(installed(b.o, r)->bytes), hx(tk));
  EXPECT_EQ(hx(installed(b.o, r)->bytes), hx(keys_of(py).tk));
  EXPECT_TRUE(b.o.pending(&r->pmk_rekey_timer));
}

// The inactivity check: armed for the whole allowance at the end of the
// 4-way handshake; an idle time equal to the limit disconnects (reason 4);
// without get_inactivity the station's last frame is the reference.
TEST_F(Handshake, InactivityCheck) {
  struct {
    const char *what;
    u16 max_idle;       // units of 1000 TU
    int result;         // of get_inactivity
    u32 idle;           // its answer
    u32 frame_at;       // ms after the handshake a frame of the station arrives, 0 none
    long long armed;    // ms the check is armed for after the handshake, -1 none
    long long rearmed;  // ms it is armed for after the first check, -1 disconnected
  } const cases[] = {
      {"default 292 gives 299 s", 292, 0, 10, 0, 299000, 289000},
      {"idle equal to the limit", 292, 0, 299, 0, 299000, -1},
      {"a limit of 1 s", 1, 0, 1, 0, 1000, -1},
      {"0 disables it", 0, 0, 1000000, 0, -1, -1},
      {"fallback: silent since the handshake", 292, -1, 0, 0, 299000, -1},
      {"fallback: a frame 100 s in", 292, -1, 0, 100000, 299000, 100000},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    struct dot11_auth_config c = config_for(kRsnCcmp);
    c.dot11BSSMaxIdlePeriod = cs.max_idle;
    bss b(c);
    b.o.inactivity_result = cs.result;
    b.o.inactivity_seconds = cs.idle;
    py_station &py = b.join(kRsnCcmp, 1);
    struct dot11_rsna *r = b.rsna(0);
    EXPECT_EQ(b.o.due_in(&r->sta_timer), cs.armed);
    if (cs.armed < 0)
      continue;
    size_t m = b.o.mark();
    if (cs.frame_at) {
      b.o.advance(cs.frame_at);
      rx_eapol(b.o, b.members[0].addr.data(), py.frame("replay"));
    }
    b.o.advance(static_cast<u32>(cs.armed) - cs.frame_at);
    if (cs.rearmed < 0) {
      auto d = b.deauths(m);
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].second, "0x0004");
      EXPECT_FALSE(r->flags.Authenticated);
    } else {
      EXPECT_TRUE(r->flags.Authorized);
      EXPECT_EQ(b.o.due_in(&r->sta_timer), cs.rearmed);
    }
  }
}

}  // namespace

// The lines announcing the messages sent name the key data they carry:
// each is written before the key data is encrypted.
TEST_F(Handshake, SendingLinesNameThePlainKeyData) {
  const struct {
    const profile &p;
    std::vector<std::string> lines;  // after the BSSID, to STA1
  } cases[] = {
      {kProfiles[0],
       {"Sending EAPOL-Key(P-A-----)[PMKID] Pairwise 1/4", "Sending EAPOL-Key(PIAMS--C)[RSN,GTK] Pairwise 3/4",
        "Sending EAPOL-Key(--AMS--C)[GTK] Group 1/2"}},
      {kProfiles[2],
       {"Sending EAPOL-Key(P-A-----)[PMKID] Pairwise 1/4", "Sending EAPOL-Key(PIAMS--C)[RSN,GTK] Pairwise 3/4",
        "Sending EAPOL-Key(--AMS--C)[GTK] Group 1/2"}},
      {kProfiles[3],
       {"Sending EAPOL-Key(P-A-----) Pairwise 1/4", "Sending EAPOL-Key(PIAM----)[WPA] Pairwise 3/4",
        "Sending EAPOL-Key(--AMS---)[GTK] Group 1/2"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.p.name);
    session s(c.p);
    logged.clear();
    ASSERT_EQ(s.connect(), std::vector<std::string>{});
    size_t m = s.o.mark();
    dot11_auth_schedule_gtk_rekey(&s.o.auth, 0);
    s.o.advance(0);
    EXPECT_EQ(exchange(s.o, s.py, s.addr, m), std::vector<std::string>{});
    std::vector<std::string> sent;
    for (const std::string &l : logged)
      if (l.find(": Sending EAPOL-Key") != std::string::npos)
        sent.push_back(l);
    std::vector<std::string> want;
    for (const std::string &l : c.lines)
      want.push_back(prefixed(l + " to 02:00:5e:20:00:01"));
    if (!c.p.wpa)  // the rekey's Group 1/2; WPA stations had one after 4/4 as well
      EXPECT_EQ(sent, want);
    else
      EXPECT_EQ(sent, (std::vector<std::string>{want[0], want[1], want[2], want[2]}));
  }
}

// The BSS of `proto wpa rsn cipher ccmp tkip`: both AKMs, four pairwise
// suites, TKIP as the group cipher.
struct dot11_auth_config wpa_rsn_config() {
  struct dot11_auth_config c = config_for(kRsnCcmp);
  const u32 akms[] = {DOT11_AKM_WPA_PSK, DOT11_AKM_PSK};
  const u32 pairwise[] = {DOT11_CIPHER_CCMP, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_TKIP, DOT11_CIPHER_WPA_TKIP};
  memcpy(c.akm_suites, akms, sizeof akms);
  memcpy(c.pairwise_ciphers, pairwise, sizeof pairwise);
  c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
  return c;
}

const profile kMixedRsnCcmp = {"RSN CCMP", DOT11_AKM_PSK, DOT11_CIPHER_CCMP, DOT11_CIPHER_TKIP, false, 2, 2};
const profile kMixedRsnTkip = {"RSN TKIP", DOT11_AKM_PSK, DOT11_CIPHER_TKIP, DOT11_CIPHER_TKIP, false, 2, 1};
const profile kMixedWpaCcmp = {"WPA CCMP", DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_WPA_TKIP, true,
                               102, 2};

// A Python station of the profile for the owner's BSS.
void init_station(py_station &py, owner &o, const profile &p, const u8 *sta) {
  const u8 *ap = p.wpa ? o.auth._impl.wpaie : o.auth._impl.rsnie;
  EXPECT_EQ(py.ask("init " + std::to_string(p.py_akm) + " " + std::to_string(p.version) + " " +
                   hx(text_bytes(kPassphrase)) + " " + hx(text_bytes("pvn")) + " " + hx(bytes(BSSID, BSSID + 6)) +
                   " " + hx(bytes(sta, sta + 6)) + " " + hx(station_element(p)) + " " + hx(bytes(ap, ap + 2 + ap[1])))
                .rfind("ok ", 0),
            0u);
}

// A station that associates again with other suites, at any point of its
// handshakes, starts over as a new association: the new request is
// answered, the daemon hears of a disassociation and a new association, a
// new PMKSA of the new suites gives a new 4-way handshake, and the 2/4 the
// station built for the old 1/4 with the new element changes nothing. The
// station ends with the keys of the new suites; a second station of the
// BSS completes its handshakes afterwards.
TEST_F(Handshake, AssociatingAgainStartsOver) {
  enum stage { AFTER_1, AFTER_3, DONE, IN_GROUP_HANDSHAKE };
  const struct {
    const char *what;
    const profile &first, &then;
    stage at;
  } cases[] = {
      {"RSN CCMP, then RSN TKIP after 1/4", kMixedRsnCcmp, kMixedRsnTkip, AFTER_1},
      {"RSN CCMP, then WPA after 1/4", kMixedRsnCcmp, kMixedWpaCcmp, AFTER_1},
      {"RSN TKIP, then RSN CCMP after 3/4", kMixedRsnTkip, kMixedRsnCcmp, AFTER_3},
      {"RSN CCMP, then RSN TKIP when done", kMixedRsnCcmp, kMixedRsnTkip, DONE},
      {"WPA, then RSN CCMP in the group key handshake", kMixedWpaCcmp, kMixedRsnCcmp, IN_GROUP_HANDSHAKE},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    struct dot11_auth_config c = wpa_rsn_config();
    session s(cs.first, STA1, &c);
    size_t m = s.o.mark();
    s.associate();
    const bytes first_1 = s.sent(m).at(0);
    const size_t at_2 = s.o.mark();
    if (cs.at != AFTER_1) {
      rx_eapol(s.o, s.addr, s.answer(first_1));
      ASSERT_EQ(s.sent(m).size(), 2u) << "message 3/4";
    }
    if (cs.at == DONE) {
      ASSERT_EQ(exchange(s.o, s.py, s.addr, at_2), std::vector<std::string>{});
    }
    if (cs.at == IN_GROUP_HANDSHAKE) {
      rx_eapol(s.o, s.addr, s.answer(s.sent(m).at(1)));
      ASSERT_EQ(s.rsna()->gtk_state, DOT11_GTK_REKEYNEGOTIATING) << "Group 1/2 unanswered";
    }
    py_station again;
    init_station(again, s.o, cs.then, s.addr);
    const size_t m2 = s.o.mark();
    s.o.rx(s.addr, assoc_frame(s.addr, {station_element(cs.then)}));
    // The old 1/4 as if sent under the new descriptor version: the 2/4 is
    // one the authenticator takes under the new element.
    bytes old_1 = first_1;
    old_1.at(6) = static_cast<u8>((old_1[6] & 0xf8) | cs.then.version);
    // (A WPA 1/4 names no PMKID, which an RSN station wants to see.)
    const bytes stale_2 = again.frame("eapol " + hx(old_1));
    if (!cs.first.wpa) {
      ASSERT_FALSE(stale_2.empty()) << again.last_answer;
      rx_eapol(s.o, s.addr, stale_2);
    }
    std::vector<bytes> mgmt = s.o.sent(m2);
    ASSERT_FALSE(mgmt.empty()) << "the new request is answered";
    EXPECT_EQ(owner::subtype_name(mgmt[0]), "AssocResp");
    EXPECT_EQ(le16(mgmt[0], 26), 0) << "status";
    EXPECT_EQ(count_calls(s.o, "disassociate", m2, s.rsna()), 1u);
    EXPECT_EQ(count_calls(s.o, "associate", m2, s.rsna()), 1u);
    EXPECT_EQ(exchange(s.o, again, s.addr, m2), std::vector<std::string>{});
    struct dot11_rsna *r = s.rsna();
    EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_INIT_DONE);
    EXPECT_EQ(r->gtk_state, DOT11_GTK_IDLE);
    EXPECT_TRUE(r->flags.Authorized);
    EXPECT_EQ(r->pmksa.cipher, cs.then.pairwise);
    EXPECT_EQ(r->desc_type, cs.then.wpa ? 254 : 2);
    station_keys k = keys_of(again);
    const key *tk = installed(s.o, r);
    ASSERT_NE(tk, nullptr);
    EXPECT_EQ(tk->cipher, cs.then.pairwise);
    EXPECT_EQ(hx(tk->bytes), hx(k.tk));
    EXPECT_TRUE(tk->active);
    EXPECT_EQ(hx(installed(s.o, nullptr, s.o.auth._impl.GN)->bytes), hx(k.gtk));
    EXPECT_EQ(s.o.auth._impl.GKeyDoneStations, 0);

    py_station other;
    init_station(other, s.o, kMixedRsnCcmp, STA2);
    const size_t m3 = s.o.mark();
    s.o.rx(STA2, auth_frame(STA2));
    s.o.rx(STA2, assoc_frame(STA2, {station_element(kMixedRsnCcmp)}));
    EXPECT_EQ(exchange(s.o, other, STA2, m3), std::vector<std::string>{});
    EXPECT_TRUE(s.o.sta(STA2)->flags.Authorized);
  }
}

// A Group 2/2 counts only for the group key handshake whose message it
// answers. An on-path attacker holds back the station's answer to the first
// Group 1/2 of a rekey (the retransmission's answer completes it), drops
// the Group 1/2 of the next rekey and replays the held-back 2/2 there
// (its MIC holds under the same PTK): the new GTK is not installed, the
// rekey still waits for the station, and the station's answer to the
// message it got completes it.
TEST_F(Handshake, OldGroupAnswerCompletesNoLaterRekey) {
  for (const profile &p : {kProfiles[0], kProfiles[3]}) {
    SCOPED_TRACE(p.name);
    session s(p);
    ASSERT_EQ(s.connect(), std::vector<std::string>{});
    ASSERT_TRUE(s.rsna()->flags.Authorized);

    size_t m = s.o.mark();
    dot11_auth_schedule_gtk_rekey(&s.o.auth, 0);
    s.o.advance(0);
    const bytes held = s.answer(s.sent(m).at(0));
    ASSERT_FALSE(held.empty());
    s.o.advance(1000);  // Group 1/2 again
    ASSERT_EQ(s.sent(m).size(), 2u);
    rx_eapol(s.o, s.addr, s.answer(s.sent(m).at(1)));
    ASSERT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);

    {
      m = s.o.mark();
      dot11_auth_schedule_gtk_rekey(&s.o.auth, 0);
      s.o.advance(0);
      const u8 gn = s.o.auth._impl.GN;
      ASSERT_EQ(s.sent(m).size(), 1u) << "Group 1/2, dropped on the way";
      rx_eapol(s.o, s.addr, held);
      EXPECT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYS);
      EXPECT_EQ(s.rsna()->gtk_state, DOT11_GTK_REKEYNEGOTIATING);
      EXPECT_EQ(s.o.auth._impl.GKeyDoneStations, 1);
      const key *group = installed(s.o, nullptr, gn);  // the key of two rekeys ago
      ASSERT_NE(group, nullptr);
      EXPECT_NE(hx(group->bytes), hex(s.o.auth._impl.GTK[gn - 1], s.o.auth._impl.key_length))
          << "a GTK the station never got";
      rx_eapol(s.o, s.addr, s.answer(s.sent(m).at(0)));
      EXPECT_EQ(s.o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
      station_keys k = keys_of(s.py);
      ASSERT_NE(installed(s.o, nullptr, gn), nullptr);
      EXPECT_EQ(hx(installed(s.o, nullptr, gn)->bytes), hx(k.gtk));
    }
  }
}

// Fast BSS Transition and the key cache, in the authenticator test owner:
// FT-PSK over the air with and without a cache, FT over the DS between two
// authenticators that share one cache, the cache tables on the test clock,
// and PMKSA caching. The station's keys, names and MICs come from its own
// Python code (ft_station.py); tshark dissects the frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "packet.h"
#include "tests/common/hex.h"
#include "tests/common/log_capture.h"
#include "tests/common/shell.h"
#include "tests/wlan/auth_cache_owner.h"
#include "tests/wlan/auth_owner.h"
#include "tests/wlan/auth_station.h"
#include "tests/wlan/dissect.h"
#include "wlan/auth_cache.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_keys.h"
#include "wlan/auth_rsna.h"
#include "wlan/tkip.h"

namespace {

using namespace auth_test;
using bytes = std::vector<u8>;

constexpr u8 AP2[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
constexpr char R0KH_ID[] = "r0kh.pvn";
constexpr u16 MDID = 0x1234;

std::string hx(const bytes &b) { return b.empty() ? std::string("-") : hex(b.data(), b.size()); }
std::string hx(const u8 *p, size_t n) { return hex(p, n); }

bool have_python_crypto() {
  return sh("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.cmac' 2>/dev/null") == 0;
}

std::vector<std::string> python(const std::string &args) {
  std::istringstream in(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/ft_station.py " + args));
  std::vector<std::string> words;
  for (std::string w; in >> w;)
    words.push_back(w);
  return words;
}

struct dot11_auth_config ft_config(const u8 *bssid = BSSID) {
  struct dot11_auth_config c = psk_config();
  memcpy(c.dot11BSSID, bssid, 6);
  c.akm_suites[0] = DOT11_AKM_FT_PSK;
  c.ft_options |= DOT11_AUTH_FT_ENABLED | DOT11_AUTH_FT_OVER_DS;
  c.dot11FTMobilityDomainID = MDID;
  memcpy(c.dot11FTR0KeyHolderID, R0KH_ID, sizeof R0KH_ID - 1);
  c.r0kh_id_length = sizeof R0KH_ID - 1;
  return c;
}

bytes suite_bytes(u32 w) { return {u8(w), u8(w >> 8), u8(w >> 16), u8(w >> 24)}; }

// The station's RSN element: group CCMP, one pairwise suite (CCMP unless
// given), one AKM, a PMKID when given.
bytes rsn_ie(u32 akm, const bytes &pmkid = {}, u32 pairwise = DOT11_CIPHER_CCMP) {
  bytes body = {1, 0};
  auto add = [&](const bytes &b) { body.insert(body.end(), b.begin(), b.end()); };
  add(suite_bytes(DOT11_CIPHER_CCMP));
  add({1, 0});
  add(suite_bytes(pairwise));
  add({1, 0});
  add(suite_bytes(akm));
  add({0, 0});
  if (!pmkid.empty()) {
    add({1, 0});
    add(pmkid);
  }
  body.insert(body.begin(), {48, u8(body.size())});
  return body;
}

bytes mde_ie() { return {54, 3, u8(MDID), u8(MDID >> 8), 0x01}; }

// The station's FTIE: MIC control, nonces, R1KH-ID when given, R0KH-ID.
bytes ftie(const bytes &anonce, const bytes &snonce, const u8 *r1kh, const std::string &r0kh = R0KH_ID,
           u8 count = 0) {
  bytes e(2 + 82);
  e[0] = 55;
  e[3] = count;
  if (!anonce.empty())
    memcpy(&e[20], anonce.data(), 32);
  memcpy(&e[52], snonce.data(), 32);
  if (r1kh) {
    e.insert(e.end(), {1, 6});
    e.insert(e.end(), r1kh, r1kh + 6);
  }
  e.insert(e.end(), {3, u8(r0kh.size())});
  e.insert(e.end(), r0kh.begin(), r0kh.end());
  e[1] = u8(e.size() - 2);
  return e;
}

bytes header(unsigned subtype, const u8 *bssid, const u8 *sta) {
  bytes f(24);
  dot11_make_header(f.data(), bssid, sta, subtype, true);
  return f;
}

void append(bytes &f, const std::vector<bytes> &elements) {
  for (const bytes &e : elements)
    f.insert(f.end(), e.begin(), e.end());
}

bytes ft_auth(const u8 *bssid, const u8 *sta, const std::vector<bytes> &elements) {
  bytes f = header(11, bssid, sta);
  f.insert(f.end(), {2, 0, 1, 0, 0, 0});
  append(f, elements);
  return f;
}

bytes reassoc(const u8 *bssid, const u8 *sta, const u8 *current, const std::vector<bytes> &elements) {
  bytes f = header(2, bssid, sta);
  f.insert(f.end(), {0x31, 0x04, 10, 0});
  f.insert(f.end(), current, current + 6);
  f.insert(f.end(), {0, 3, 'p', 'v', 'n', 1, 4, 0x82, 0x84, 0x8b, 0x96});
  append(f, elements);
  return f;
}

// FT Action request to the current AP for the target.
bytes ft_action(const u8 *current, const u8 *sta, const u8 *target, const std::vector<bytes> &elements) {
  bytes f = header(13, current, sta);
  f.insert(f.end(), {6, 1});
  f.insert(f.end(), sta, sta + 6);
  f.insert(f.end(), target, target + 6);
  append(f, elements);
  return f;
}

// The element of an id in a frame's element list from offset.
bytes element(const bytes &f, size_t offset, u8 id) {
  for (size_t at = offset; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2u + f[at + 1])
    if (f[at] == id)
      return bytes(f.begin() + long(at), f.begin() + long(at + 2 + f[at + 1]));
  return {};
}

// A sub-element of an FTIE.
bytes subelement(const bytes &fte, u8 id) {
  for (size_t at = 2 + 82; at + 2 <= fte.size() && at + 2 + fte[at + 1] <= fte.size(); at += 2u + fte[at + 1])
    if (fte[at] == id)
      return bytes(fte.begin() + long(at + 2), fte.begin() + long(at + 2 + fte[at + 1]));
  return {};
}

u16 status_of_auth(const bytes &f) { return f.size() >= 30 ? u16(f[28] | f[29] << 8) : 0xffff; }
u16 status_of_assoc(const bytes &f) { return f.size() >= 28 ? u16(f[26] | f[27] << 8) : 0xffff; }

// The station's side of one FT-PSK transition to one AP.
struct ft_station {
  const u8 *sta = STA1;
  const u8 *bssid = BSSID;
  bytes psk = bytes(PSK, PSK + 32);
  bytes snonce = bytes(32, 0x5a);
  bytes anonce, pmkr0name, pmkr1, pmkr1name, ptk;

  // PMKR0Name and PMK-R1 by the station's own derivation.
  void names() {
    auto w = python("derive " + hx(psk) + " " + hx(bytes{'p', 'v', 'n'}) + " " + std::to_string(MDID) + " " +
                    hx(bytes(R0KH_ID, R0KH_ID + sizeof R0KH_ID - 1)) + " " + hx(sta, 6) + " " + hx(bssid, 6));
    ASSERT_EQ(w.size(), 5u);
    pmkr0name = unhex(w[1]);
    pmkr1 = unhex(w[2]);
    pmkr1name = unhex(w[3]);
  }
  void keys() {
    auto w = python("derive " + hx(psk) + " " + hx(bytes{'p', 'v', 'n'}) + " " + std::to_string(MDID) + " " +
                    hx(bytes(R0KH_ID, R0KH_ID + sizeof R0KH_ID - 1)) + " " + hx(sta, 6) + " " + hx(bssid, 6) + " " +
                    hx(anonce) + " " + hx(snonce) + " 16");
    ASSERT_EQ(w.size(), 5u);
    ptk = unhex(w[4]);
  }
  bytes kck() const { return bytes(ptk.begin(), ptk.begin() + 16); }
  bytes kek() const { return bytes(ptk.begin() + 16, ptk.begin() + 32); }
  bytes tk() const { return bytes(ptk.begin() + 32, ptk.end()); }

  std::vector<bytes> auth_elements() const {
    return {rsn_ie(DOT11_AKM_FT_PSK, pmkr0name), mde_ie(), ftie({}, snonce, nullptr)};
  }
  // The Reassociation Request elements with the MIC of the station.
  std::vector<bytes> reassoc_elements(bool good_mic = true, u32 pairwise = DOT11_CIPHER_CCMP) const {
    bytes rsn = rsn_ie(DOT11_AKM_FT_PSK, pmkr1name, pairwise), md = mde_ie();
    bytes fte = ftie(anonce, snonce, bssid, R0KH_ID, 3);
    auto w = python("mic " + hx(kck()) + " " + hx(bssid, 6) + " " + hx(sta, 6) + " 5 " + hx(fte) + " " + hx(rsn) +
                    " " + hx(md));
    bytes mic = w.size() == 1 ? unhex(w[0]) : bytes(16);
    if (!good_mic)
      mic[0] ^= 1;
    memcpy(&fte[4], mic.data(), 16);
    return {rsn, md, fte};
  }
  // Take the ANonce of an FT Authentication response (its elements from offset).
  void take_response(const bytes &f, size_t offset) {
    bytes fte = element(f, offset, 55);
    ASSERT_GE(fte.size(), 84u);
    anonce.assign(fte.begin() + 20, fte.begin() + 52);
    keys();
  }
};

// The over-the-air exchange of one station with one authenticator in the
// owner; the Reassociation Response, or empty.
bytes roam_over_air(owner &o, ft_station &s, bool good_mic = true) {
  size_t m = o.mark();
  o.rx(s.sta, ft_auth(s.bssid, s.sta, s.auth_elements()));
  auto sent = o.sent(m);
  EXPECT_EQ(sent.size(), 1u);
  if (sent.size() != 1)
    return {};
  EXPECT_EQ(status_of_auth(sent[0]), 0);
  s.take_response(sent[0], 30);
  m = o.mark();
  o.rx(s.sta, reassoc(s.bssid, s.sta, s.bssid, s.reassoc_elements(good_mic)));
  sent = o.sent(m);
  return sent.empty() ? bytes() : sent.back();
}

// Check a Reassociation Response the way the station does: its MIC and the
// wrapped GTK against what the owner installed.
void check_reassoc_resp(const owner &o, const ft_station &s, const bytes &resp) {
  ASSERT_GE(resp.size(), 30u);
  EXPECT_EQ(status_of_assoc(resp), 0);
  bytes rsn = element(resp, 30, 48), md = element(resp, 30, 54), fte = element(resp, 30, 55);
  ASSERT_FALSE(rsn.empty());
  ASSERT_FALSE(md.empty());
  ASSERT_GE(fte.size(), 84u);
  EXPECT_EQ(fte[3], 3);
  // The RSN element names the PMK-R1 as the station derived it.
  EXPECT_NE(hx(rsn).find(hx(s.pmkr1name)), std::string::npos);
  auto w = python("mic " + hx(s.kck()) + " " + hx(s.bssid, 6) + " " + hx(s.sta, 6) + " 6 " + hx(fte) + " " + hx(rsn) +
                  " " + hx(md));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], hx(bytes(fte.begin() + 4, fte.begin() + 20)));
  bytes gtk = subelement(fte, 2);
  ASSERT_EQ(gtk.size(), 16u + 19);
  const key *group = nullptr;
  for (const key &k : o.keys)
    if (!k.rsna && k.index == gtk[0])
      group = &k;
  ASSERT_NE(group, nullptr);
  w = python("unwrap " + hx(s.kek()) + " " + hx(bytes(gtk.begin() + 11, gtk.end())));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], hx(group->bytes));
  EXPECT_EQ(gtk[2], 16);
}

const key *pairwise(const owner &o, const struct dot11_rsna *rsna) {
  for (const key &k : o.keys)
    if (k.rsna == rsna)
      return &k;
  return nullptr;
}

size_t count(const owner &o, const std::string &name, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < o.calls.size(); i++)
    n += o.calls[i].name == name;
  return n;
}

// Pairwise key installations since the mark.
size_t pairwise_installs(const owner &o, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < o.calls.size(); i++)
    n += o.calls[i].name == "install_key" && o.calls[i].rsna;
  return n;
}

class Ft : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_python_crypto())
      GTEST_FAIL() << "no /usr/bin/python3 with python3-cryptography";
  }
};

// FT-PSK over the air, without a cache (local PMK-R1 derivation) and with
// one, and with an RSN element that lists every suite slot: the response's
// PTK, MIC and GTK as the station computes them, the key installed once,
// then the station authorized.
TEST_F(Ft, OverTheAirWithAndWithoutCache) {
  const struct {
    const char *name;
    bool with_cache, every_suite_slot;
  } cases[] = {{"no cache", false, false}, {"cache", true, false}, {"every suite slot", false, true}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.name);
    const bool with_cache = cs.with_cache;
    cache_owner co(ft_config());
    ASSERT_TRUE(co.ready);
    struct dot11_auth_config c = ft_config();
    if (cs.every_suite_slot)
      fill_suite_slots(&c);
    owner o;
    ASSERT_EQ(o.init(c, owner::OPS, with_cache ? &co.cache : nullptr), 0);
    ft_station s;
    s.names();
    bytes resp = roam_over_air(o, s);
    check_reassoc_resp(o, s, resp);
    struct dot11_rsna *rsna = o.sta(STA1);
    EXPECT_EQ(rsna->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
    EXPECT_EQ(hx(rsna->pmksa.key, 32), hx(s.pmkr1));
    const key *k = pairwise(o, rsna);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(hx(k->bytes), hx(s.tk()));
    EXPECT_TRUE(k->active);
    EXPECT_EQ(pairwise_installs(o), 1u);
    EXPECT_TRUE(rsna->flags.Authorized);
    EXPECT_EQ(o.due_in(&rsna->sta_timer) > 1024, true);  // the inactivity check, not the deadline
    co.finish({&o});
  }
}

// A transition while a group rekey waits for another station: the new GTK
// is not installed yet, and the owner, like the daemon, has no counter for
// it. The Reassociation Response carries that key with the counter 0 (its
// counter is not asked for) instead of the station getting a
// Deauthentication; once the rekey completes, the key the station
// unwrapped is the one installed.
TEST_F(Ft, TransitionDuringGroupRekey) {
  owner o;
  ASSERT_EQ(o.init(ft_config()), 0);
  // STA2 makes its initial mobility domain association and leaves message
  // 1/4 unanswered: the rekey waits for it.
  o.rx(STA2, auth_frame(STA2));
  o.rx(STA2, assoc_frame(STA2, {rsn_ie(DOT11_AKM_FT_PSK), mde_ie()}));
  ASSERT_EQ(o.sta(STA2)->r1kh_state, DOT11_R1KH_FT_PTK_START);
  dot11_auth_schedule_gtk_rekey(&o.auth, 0);
  o.advance(0);
  ASSERT_EQ(o.auth.group_state, DOT11_GROUP_SETKEYS);
  const u8 gn = o.auth._impl.GN;
  ASSERT_EQ(installed(o, nullptr, gn), nullptr) << "the new GTK is not installed yet";

  ft_station s;
  s.names();
  const size_t m = o.mark();
  bytes resp = roam_over_air(o, s);
  ASSERT_GE(resp.size(), 30u);
  EXPECT_EQ(owner::subtype_name(resp), "ReassocResp");
  EXPECT_EQ(status_of_assoc(resp), 0);
  for (size_t i = m; i < o.calls.size(); i++)
    if (o.calls[i].name == "get_key_tsc") {
      EXPECT_NE(o.calls[i].index, gn) << "asked for the uninstalled key";
    }
  struct dot11_rsna *rsna = o.sta(STA1);
  EXPECT_EQ(rsna->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
  EXPECT_TRUE(rsna->flags.Authorized);
  bytes gtk = subelement(element(resp, 30, 55), 2);
  ASSERT_EQ(gtk.size(), 16u + 19);
  EXPECT_EQ(gtk[0] & 3, gn);
  EXPECT_EQ(hx(bytes(gtk.begin() + 3, gtk.begin() + 11)), "0000000000000000") << "RSC";
  auto w = python("unwrap " + hx(s.kek()) + " " + hx(bytes(gtk.begin() + 11, gtk.end())));
  ASSERT_EQ(w.size(), 1u);

  o.drop(STA2);
  EXPECT_EQ(o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
  const key *group = installed(o, nullptr, gn);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(w[0], hx(group->bytes));
  EXPECT_TRUE(o.sta(STA1)->flags.Authorized);
}

// The EAPOL-Key Requests of a station count afresh under every new PTK. A
// station authorized by FT asks for group rekeys (its Request counter
// reaches 3), then comes back through FT with a new SNonce: its first
// Request under the new PTK, counter 1, starts a rekey instead of being
// dropped as a replay.
TEST_F(Ft, RequestsCountAfreshAfterATransition) {
  if (!py_station::available())
    GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";
  owner o;
  ASSERT_EQ(o.init(ft_config()), 0);
  const bytes aa(BSSID, BSSID + 6), spa(STA1, STA1 + 6), none = {};
  auto station_for = [&](py_station &py, const ft_station &s) {
    EXPECT_EQ(py.ask("init 2 3 " + hx(bytes{'p', 'v', 'n', 'p', 'v', 'n', 'p', 'v'}) + " " + hx(bytes{'p', 'v', 'n'}) +
                     " " + hx(aa) + " " + hx(spa) + " " + hx(rsn_ie(DOT11_AKM_FT_PSK)) + " " + hx(none))
                  .rfind("ok ", 0),
              0u);
    EXPECT_EQ(py.ask("ptk " + hx(s.ptk)), "ok");
  };
  auto rekeys_on_request = [&](py_station &py, int requests) {
    for (int i = 0; i < requests; i++) {
      const size_t m = o.mark();
      rx_eapol(o, STA1, py.frame("request 0 0"));
      EXPECT_EQ(o.auth.group_state, DOT11_GROUP_SETKEYS) << "request " << i + 1 << " starts a rekey";
      EXPECT_EQ(exchange(o, py, STA1, m), std::vector<std::string>{});
      EXPECT_EQ(o.auth.group_state, DOT11_GROUP_SETKEYSDONE);
    }
  };
  ft_station first;
  first.names();
  check_reassoc_resp(o, first, roam_over_air(o, first));
  py_station py;
  station_for(py, first);
  rekeys_on_request(py, 3);
  EXPECT_EQ(o.sta(STA1)->_impl.request_counter, 3u);

  ft_station back;
  back.names();
  back.snonce = bytes(32, 0x6b);
  check_reassoc_resp(o, back, roam_over_air(o, back));
  ASSERT_EQ(o.sta(STA1)->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
  ASSERT_NE(hx(back.ptk), hx(first.ptk));
  py_station again;
  station_for(again, back);
  rekeys_on_request(again, 1);
}

// Repeats install nothing again: the same Reassociation Request, a new
// Reassociation Request with the old nonces, and the FT Authentication
// with the same SNonce after the handshake.
TEST_F(Ft, ReplaysInstallNoKeyAgain) {
  owner o;
  ASSERT_EQ(o.init(ft_config()), 0);
  ft_station s;
  s.names();
  const bytes auth = ft_auth(BSSID, STA1, s.auth_elements());
  bytes resp = roam_over_air(o, s);
  ASSERT_FALSE(resp.empty());
  const size_t installs = pairwise_installs(o);
  const bytes again = reassoc(BSSID, STA1, BSSID, s.reassoc_elements());
  size_t m = o.mark();
  o.rx(STA1, again);
  o.rx(STA1, again);
  bytes retried = again;
  retried[1] |= 0x08;
  o.rx(STA1, retried);
  o.rx(STA1, auth);
  EXPECT_EQ(pairwise_installs(o), installs);
  EXPECT_EQ(count(o, "activate_key", m), 0u);
  EXPECT_EQ(o.sta(STA1)->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
  EXPECT_EQ(hx(pairwise(o, o.sta(STA1))->bytes), hx(s.tk()));
}

// A station that roamed away and comes back to a BSS that still holds it
// authenticates again under a new SNonce (a retransmission of that request
// answered from the cache) and gets a new key.
TEST_F(Ft, ReturningStationWithNewSNonceStartsOver) {
  owner o;
  ASSERT_EQ(o.init(ft_config()), 0);
  ft_station s;
  s.names();
  check_reassoc_resp(o, s, roam_over_air(o, s));
  const bytes first_tk = s.tk();
  const size_t installs = pairwise_installs(o);
  s.snonce = bytes(32, 0xa5);
  // Its Authentication retransmitted is answered from the cache.
  const bytes auth = ft_auth(BSSID, STA1, s.auth_elements());
  bytes retried = auth;
  retried[1] |= 0x08;
  size_t m = o.mark();
  o.rx(STA1, auth);
  o.rx(STA1, retried);
  auto sent = o.sent(m);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(status_of_auth(sent[0]), 0);
  bytes answer_retried = sent[0];
  answer_retried[1] |= 0x08;
  EXPECT_EQ(hx(sent[1]), hx(answer_retried));
  s.take_response(sent[0], 30);
  m = o.mark();
  o.rx(STA1, reassoc(BSSID, STA1, BSSID, s.reassoc_elements()));
  sent = o.sent(m);
  ASSERT_FALSE(sent.empty());
  check_reassoc_resp(o, s, sent.back());
  EXPECT_EQ(pairwise_installs(o), installs + 1);
  struct dot11_rsna *rsna = o.sta(STA1);
  ASSERT_NE(rsna, nullptr);
  EXPECT_EQ(rsna->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
  EXPECT_NE(hx(s.tk()), hx(first_tk));
  EXPECT_EQ(hx(pairwise(o, rsna)->bytes), hx(s.tk()));
  EXPECT_TRUE(rsna->flags.Authorized);
}

// Refused FT Authentication requests, by status; a refused request of a
// station that holds nothing ends with its deauthentication.
TEST_F(Ft, RefusedRequests) {
  ft_station s;
  s.names();
  struct row {
    const char *what;
    std::vector<bytes> elements;
    u16 status;
  } rows[] = {
      {"another R0KH-ID", {rsn_ie(DOT11_AKM_FT_PSK, s.pmkr0name), mde_ie(), ftie({}, s.snonce, nullptr, "other")}, 55},
      {"no PMKID", {rsn_ie(DOT11_AKM_FT_PSK), mde_ie(), ftie({}, s.snonce, nullptr)}, 53},
      {"other MDID", {rsn_ie(DOT11_AKM_FT_PSK, s.pmkr0name), {54, 3, 9, 9, 1}, ftie({}, s.snonce, nullptr)}, 54},
      {"no FTIE", {rsn_ie(DOT11_AKM_FT_PSK, s.pmkr0name), mde_ie()}, 40},
      {"not FT AKM", {rsn_ie(DOT11_AKM_PSK, s.pmkr0name), mde_ie(), ftie({}, s.snonce, nullptr)}, 43},
      {"unknown PMKR0Name", {rsn_ie(DOT11_AKM_FT_PSK, bytes(16, 7)), mde_ie(), ftie({}, s.snonce, nullptr)}, 53},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    owner o;
    ASSERT_EQ(o.init(ft_config()), 0);
    size_t m = o.mark();
    o.rx(STA1, ft_auth(BSSID, STA1, r.elements));
    auto sent = o.sent(m);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status_of_auth(sent[0]), r.status);
    EXPECT_EQ(element(sent[0], 30, 55).size(), 0u);
    EXPECT_FALSE(o.sta(STA1)->flags.Authenticated);
    EXPECT_EQ(pairwise_installs(o, m), 0u);
  }
}

// A station this BSS holds (authenticated, associated in the 4-way
// handshake of its initial association, or authorized by FT) that fails an
// FT authentication check is torn down in order, with a Deauthentication
// when it still held its authentication, and is answered with the status:
// it ends unauthenticated, unassociated, without a key.
TEST_F(Ft, FailedCheckOfAStationHeldHere) {
  ft_station s;
  s.names();
  const bytes other_r0kh = ft_auth(BSSID, STA1, {rsn_ie(DOT11_AKM_FT_PSK, s.pmkr0name), mde_ie(),
                                                 ftie({}, s.snonce, nullptr, "other")});
  const bytes unknown_name = ft_auth(BSSID, STA1, {rsn_ie(DOT11_AKM_FT_PSK, bytes(16, 7)), mde_ie(),
                                                   ftie({}, bytes(32, 0x77), nullptr)});
  const bytes not_ft =
      ft_auth(BSSID, STA1, {rsn_ie(DOT11_AKM_PSK, s.pmkr0name), mde_ie(), ftie({}, s.snonce, nullptr)});
  auto authenticated = [](owner &o, ft_station &) {
    bytes a = header(11, BSSID, STA1);
    a.insert(a.end(), {0, 0, 1, 0, 0, 0});
    o.rx(STA1, a);
  };
  auto in_handshake = [&](owner &o, ft_station &st) {
    authenticated(o, st);
    bytes req = header(0, BSSID, STA1);
    req.insert(req.end(), {0x31, 0x04, 10, 0, 0, 3, 'p', 'v', 'n', 1, 4, 0x82, 0x84, 0x8b, 0x96});
    append(req, {rsn_ie(DOT11_AKM_FT_PSK), mde_ie()});
    o.rx(STA1, req);
  };
  auto by_ft = [](owner &o, ft_station &st) { check_reassoc_resp(o, st, roam_over_air(o, st)); };
  const std::vector<std::string> torn_down = {"send Deauth", "deauthorized", "disassociate", "deauthenticated",
                                              "remove_key", "send Auth"};
  struct row {
    const char *what;
    std::function<void(owner &, ft_station &)> hold;
    u8 held_state;
    const bytes &request;
    u16 status;
    std::vector<std::string> calls;
  } rows[] = {
      {"authenticated, another R0KH-ID", authenticated, DOT11_R1KH_FT_INIT_AUTH, other_r0kh, 55,
       {"send Deauth", "deauthenticated", "remove_key", "send Auth"}},
      {"in the 4-way handshake, another R0KH-ID", in_handshake, DOT11_R1KH_FT_PTK_START, other_r0kh, 55,
       {"send Deauth", "disassociate", "deauthenticated", "remove_key", "send Auth"}},
      {"authorized by FT, another R0KH-ID", by_ft, DOT11_R1KH_FT_HANDSHAKE_DONE, other_r0kh, 55, torn_down},
      {"authorized by FT, not an FT AKM", by_ft, DOT11_R1KH_FT_HANDSHAKE_DONE, not_ft, 43, torn_down},
      // A new SNonce starts the station over first; the refusal then
      // finds nothing left to tear down.
      {"authorized by FT, new SNonce, unknown PMKR0Name", by_ft, DOT11_R1KH_FT_HANDSHAKE_DONE, unknown_name, 53,
       {"deauthorized", "disassociate", "deauthenticated", "remove_key", "send Auth", "remove_key"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    owner o;
    ASSERT_EQ(o.init(ft_config()), 0);
    ft_station st;
    st.names();
    r.hold(o, st);
    struct dot11_rsna *rsna = o.sta(STA1);
    ASSERT_EQ(rsna->r1kh_state, r.held_state);
    ASSERT_TRUE(rsna->flags.Authenticated);
    const size_t m = o.mark();
    o.rx(STA1, r.request);
    EXPECT_EQ(o.names(m), r.calls);
    auto sent = o.sent(m);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(o.subtype_name(sent.back()), "Auth");
    EXPECT_EQ(status_of_auth(sent.back()), r.status);
    EXPECT_EQ(rsna->r1kh_state, DOT11_R1KH_R1_START);
    EXPECT_FALSE(rsna->flags.Authenticated);
    EXPECT_FALSE(rsna->flags.Associated);
    EXPECT_FALSE(rsna->flags.Authorized);
    EXPECT_EQ(pairwise(o, rsna), nullptr);
    EXPECT_EQ(o.auth._impl.GNoStations, 0);
    EXPECT_EQ(o.auth.running, 0);
  }
}

// A wrong MIC in the Reassociation Request gets no response; the deadline
// (1000 TU = 1024 ms) ends the station. A deadline of 0 arms no timer.
TEST_F(Ft, ReassociationDeadline) {
  for (u32 tu : {1000u, 0u}) {
    SCOPED_TRACE(tu);
    struct dot11_auth_config c = ft_config();
    c.dot11FTReassociationDeadline = tu;
    owner o;
    ASSERT_EQ(o.init(c), 0);
    ft_station s;
    s.names();
    const size_t m = o.mark();
    bytes resp = roam_over_air(o, s, false);
    struct dot11_rsna *rsna = o.sta(STA1);
    EXPECT_TRUE(resp.empty());  // nothing after the Authentication response
    EXPECT_EQ(rsna->r1kh_state, DOT11_R1KH_FT_PMK_R1_SA_RECD);
    EXPECT_EQ(pairwise_installs(o, m), 0u);
    if (tu == 0) {
      EXPECT_FALSE(o.pending(&rsna->sta_timer));
      continue;
    }
    EXPECT_EQ(o.due_in(&rsna->sta_timer), 1024);
    o.advance(1023);
    EXPECT_TRUE(rsna->flags.Authenticated);
    o.advance(1);
    EXPECT_FALSE(rsna->flags.Authenticated);
    auto sent = o.sent(m);
    EXPECT_EQ(o.subtype_name(sent.back()), "Deauth");
  }
}

TEST(FtDeadline, MillisecondsWithoutOverflow) {
  struct row {
    u32 tu, ms;
  } rows[] = {{0, 0}, {1, 1}, {1000, 1024}, {4194304, 4294967}, {0xF9FFFFFE, 4294967294u}, {0xF9FFFFFF, 0xFFFFFFFF},
              {0xFFFFFFFF, 0xFFFFFFFF}};
  for (const row &r : rows)
    EXPECT_EQ(dot11_reassoc_deadline_ms(r.tu), r.ms) << r.tu;
}

// Two authenticators, one cache: the station associates with the first by
// FT over the air, then moves to the second over the DS.
class FtOverDs : public Ft {
 protected:
  cache_owner co{ft_config()};
  owner o1, o2;
  ft_station s1, s2;

  void SetUp() override {
    Ft::SetUp();
    if (IsSkipped())
      return;
    owner::current = &o1;
    ASSERT_TRUE(co.ready);
    ASSERT_EQ(o1.init(ft_config(BSSID), owner::OPS, &co.cache), 0);
    ASSERT_EQ(o2.init(ft_config(AP2), owner::OPS, &co.cache), 0);
    s1.names();
    s2.bssid = AP2;
    s2.snonce = bytes(32, 0x6b);
    s2.names();
    check_reassoc_resp(o1, s1, roam_over_air(o1, s1));
    ASSERT_TRUE(o1.sta(STA1)->flags.Associated);
  }
  void TearDown() override { co.finish({&o1, &o2}); }

  struct dot11_r0kh *r0kh() { return dot11_r0kh_find(&co.cache, STA1); }
  // The 802.11 frames the first authenticator sent to the station since the mark.
  std::vector<bytes> over_air(size_t from) {
    std::vector<bytes> out;
    for (size_t i = from; i < o1.calls.size(); i++)
      if (o1.calls[i].name == "send_dot11" && o1.calls[i].rsna && o1.calls[i].rsna->auth == &o1.auth)
        out.push_back(o1.calls[i].bytes);
    return out;
  }
};

TEST_F(FtOverDs, RequestResponseReassociation) {
  const bytes request = ft_action(BSSID, STA1, AP2, s2.auth_elements());
  size_t m = o1.mark();
  o1.rx(STA1, request);
  auto sent = over_air(m);
  ASSERT_EQ(sent.size(), 1u);
  const bytes resp = sent[0];
  // An FT Action response from the current AP: the station, the target, status 0.
  ASSERT_GE(resp.size(), 40u);
  EXPECT_EQ(resp[0], 0xd0);
  EXPECT_EQ(hx(&resp[4], 6), hx(STA1, 6));
  EXPECT_EQ(hx(&resp[10], 6), hx(BSSID, 6));
  EXPECT_EQ(resp[24], 6);
  EXPECT_EQ(resp[25], 2);
  EXPECT_EQ(hx(&resp[32], 6), hx(AP2, 6));
  EXPECT_EQ(resp[38] | resp[39] << 8, 0);
  EXPECT_EQ(r0kh()->interim_count, 1u);

  // A repeated request is answered with the same frame.
  m = o1.mark();
  o1.rx(STA1, request);
  sent = over_air(m);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hx(sent[0]), hx(resp));
  EXPECT_EQ(r0kh()->interim_count, 1u);

  // The reassociation at the target takes over the interim's record.
  s2.take_response(resp, 40);
  m = o1.mark();
  o2.rx(STA1, reassoc(AP2, STA1, BSSID, s2.reassoc_elements()));
  EXPECT_EQ(r0kh()->interim_count, 0u);
  struct dot11_rsna *rsna = o2.sta(STA1);
  EXPECT_EQ(rsna->auth, &o2.auth);
  EXPECT_EQ(rsna->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
  std::vector<bytes> at_target;
  for (size_t i = m; i < o1.calls.size(); i++)
    if (o1.calls[i].name == "send_dot11" && o1.calls[i].rsna == rsna)
      at_target.push_back(o1.calls[i].bytes);
  ASSERT_EQ(at_target.size(), 1u);
  check_reassoc_resp(o1, s2, at_target[0]);
  const key *k = pairwise(o1, rsna);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(hx(k->bytes), hx(s2.tk()));
  EXPECT_TRUE(rsna->flags.Authorized);

  // tshark dissects the exchange without a complaint.
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  const std::string pcap = testing::TempDir() + "ft_ds_" + std::to_string(getpid()) + ".pcap";
  std::vector<bytes> frames;
  for (const auto &f : o1.frames)
    frames.push_back(f.bytes);
  for (const auto &f : o2.frames)
    frames.push_back(f.bytes);
  ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, frames));
  auto packets = dissect::tshark(pcap);
  remove(pcap.c_str());
  ASSERT_GE(packets.size(), 6u);
  int r0kh = 0, gtk = 0, mde = 0, pmkid = 0, action = 0;
  for (const auto &p : packets) {
    EXPECT_TRUE(p.complaints().empty()) << p.complaints().front();
    r0kh += p.find("wlan.ft.subelem.r0kh_id") != nullptr;
    gtk += p.find("wlan.ft.subelem.gtk.key_length") != nullptr;
    mde += p.find("wlan.mobility_domain.mdid") != nullptr;
    pmkid += p.find("wlan.rsn.pmkid.count") != nullptr;
    action += p.find("wlan.fixed.target_ap_address") != nullptr;
  }
  // Authentication and Action requests and responses, Reassociation
  // Requests and Responses: each with its MDE and FTIE.
  EXPECT_GE(mde, 9);
  EXPECT_GE(r0kh, 9);
  EXPECT_EQ(gtk, 2);
  EXPECT_GE(pmkid, 9);
  EXPECT_EQ(action, 4);
}

// A request that the target refuses comes back with its status; the
// station stays with its current AP. One that names the current AP itself
// is not taken over the air.
TEST_F(FtOverDs, RefusedRequests) {
  struct row {
    const char *what;
    const u8 *target;
    std::vector<bytes> elements;
    int status;  // -1: no answer
  } rows[] = {
      {"another R0KH-ID",
       AP2,
       {rsn_ie(DOT11_AKM_FT_PSK, s2.pmkr0name), mde_ie(), ftie({}, s2.snonce, nullptr, "x")},
       55},
      {"no PMKID", AP2, {rsn_ie(DOT11_AKM_FT_PSK), mde_ie(), ftie({}, s2.snonce, nullptr)}, 53},
      {"the current AP", BSSID, s2.auth_elements(), -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    size_t m = o1.mark();
    o1.rx(STA1, ft_action(BSSID, STA1, r.target, r.elements));
    auto sent = over_air(m);
    if (r.status < 0) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      ASSERT_GE(sent[0].size(), 40u);
      EXPECT_EQ(sent[0][25], 2);
      EXPECT_EQ(sent[0][38] | sent[0][39] << 8, r.status);
    }
    struct dot11_rsna *rsna = o1.sta(STA1);
    EXPECT_TRUE(rsna->flags.Associated);
    EXPECT_EQ(rsna->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
  }
}

// FT Action requests for the target come only from associated stations;
// however many targets a station names, its R0KH keeps at most the cap of
// interim R1KHs.
TEST_F(FtOverDs, InterimsCapped) {
  std::mt19937 rng(7);
  for (int i = 0; i < 100; i++) {
    u8 target[6] = {0x02, 0x00, 0x5f, u8(i), u8(rng()), u8(rng())};
    o1.rx(STA1, ft_action(BSSID, STA1, target, s2.auth_elements()));
    ASSERT_LE(r0kh()->interim_count, DOT11_R0KH_MAX_INTERIMS);
  }
  EXPECT_EQ(r0kh()->interim_count, DOT11_R0KH_MAX_INTERIMS);

  // A station that is not associated here has nothing sent over the DS.
  size_t m = o1.mark();
  o1.rx(STA2, ft_action(BSSID, STA2, AP2, s2.auth_elements()));
  EXPECT_EQ(dot11_r0kh_find(&co.cache, STA2)->interim_count, 0u);
  EXPECT_TRUE(over_air(m).empty());
}

// An interim that the station never used is gone at the next adopt once
// the deadline has passed; a reassociation then finds nothing to adopt.
// Both interim lines name the station first, then the neighbour.
TEST_F(FtOverDs, StaleInterimPruned) {
  LogCapture capture(2);
  size_t m = o1.mark();
  o1.rx(STA1, ft_action(BSSID, STA1, AP2, s2.auth_elements()));
  ASSERT_EQ(r0kh()->interim_count, 1u);
  EXPECT_TRUE(was_logged("02:00:5e:20:00:01: R0KH created interim R1KH 02:00:5e:10:00:02 for over-the-DS FT "
                         "authentication"));
  auto sent = over_air(m);
  ASSERT_EQ(sent.size(), 1u);
  s2.take_response(sent[0], 40);
  o1.advance(1025);
  o2.rx(STA1, reassoc(AP2, STA1, BSSID, s2.reassoc_elements()));
  EXPECT_EQ(r0kh()->interim_count, 0u);
  EXPECT_NE(o2.sta(STA1)->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
  EXPECT_TRUE(was_logged("R0KH 02:00:5e:20:00:01 pruned expired interim R1KH 02:00:5e:10:00:02"));
}

// Two authenticators sharing one cache, on a test clock that starts at the
// reading given; the station associated with the first by FT over the air.
// For tables whose rows each need a fresh pair.
struct two_aps {
  cache_owner co{ft_config()};
  owner o1, o2;
  ft_station s1, s2;
  bool ready = false;

  explicit two_aps(u32 clock = 50000000) {
    for (owner *o : {&o1, &o2}) {
      o->start = clock;
      o->set_clock(clock);
    }
    owner::current = &o1;
    if (!co.ready || o1.init(ft_config(BSSID), owner::OPS, &co.cache) != 0 ||
        o2.init(ft_config(AP2), owner::OPS, &co.cache) != 0)
      return;
    s1.names();
    s2.bssid = AP2;
    s2.snonce = bytes(32, 0x6b);
    s2.names();
    check_reassoc_resp(o1, s1, roam_over_air(o1, s1));
    ready = o1.sta(STA1)->flags.Associated;
  }
  ~two_aps() { co.finish({&o1, &o2}); }
  two_aps(const two_aps &) = delete;
  two_aps &operator=(const two_aps &) = delete;

  struct dot11_r0kh *r0kh() { return dot11_r0kh_find(&co.cache, STA1); }
  // The calls for one station record since the mark (both owners record
  // into the first), timers and TSC reads aside.
  std::vector<std::string> calls_of(const struct dot11_rsna *rsna, size_t from) const {
    std::vector<std::string> out;
    for (size_t i = from; i < o1.calls.size(); i++) {
      const call &c = o1.calls[i];
      if (c.rsna == rsna && c.name != "timer_start" && c.name != "timer_stop" && c.name != "get_key_tsc")
        out.push_back(c.name == "send_dot11" ? "send " + owner::subtype_name(c.bytes) : c.name);
    }
    return out;
  }
  std::vector<bytes> sent_by(const struct dot11_rsna *rsna, size_t from) const {
    std::vector<bytes> out;
    for (size_t i = from; i < o1.calls.size(); i++)
      if (o1.calls[i].name == "send_dot11" && o1.calls[i].rsna == rsna)
        out.push_back(o1.calls[i].bytes);
    return out;
  }
};

// A station that named over-the-DS targets and left keeps their interims
// only within the reassociation deadline (1024 ms): leaving after it, the
// station takes them and its R0KH along at once; leaving before it, it
// keeps them for a reassociation at a target until the sweep, which runs
// on other stations' runs, finds them stale.
TEST_F(Ft, InterimsOfAStationThatLeft) {
  struct row {
    const char *what;
    u32 leave_after;
    bool kept_at_leave;
  } rows[] = {
      {"leaves after the deadline", 1025, false},
      {"leaves within the deadline", 500, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    two_aps t;
    ASSERT_TRUE(t.ready);
    for (u8 i = 0; i < DOT11_R0KH_MAX_INTERIMS; i++) {
      const u8 target[6] = {0x02, 0x00, 0x5f, 0x00, 0x00, static_cast<u8>(i + 1)};
      t.o1.rx(STA1, ft_action(BSSID, STA1, i == 0 ? AP2 : target, t.s2.auth_elements()));
    }
    ASSERT_EQ(t.r0kh()->interim_count, DOT11_R0KH_MAX_INTERIMS);
    t.o1.advance(r.leave_after);
    t.o1.drop(STA1);
    EXPECT_EQ(t.r0kh() != nullptr, r.kept_at_leave);
    // Three days on, with the sweep running.
    t.o1.advance(3 * 86400 * 1000u);
    struct dot11_rsna *other = t.o2.sta(STA2);
    ASSERT_NE(other, nullptr);
    for (int i = 0; i < 4; i++)
      dot11_cache_age(&t.co.cache, other);
    EXPECT_EQ(t.r0kh(), nullptr);
  }
}

// An FT Action request relayed to a target that still holds the station
// (authenticated there, or authorized by an earlier FT roam) and that fails
// the target's FT check: the target tears its record down in order with a
// Deauthentication, the refusal's status comes back over the DS, and the
// station stays with its current AP.
TEST_F(Ft, OverDsFailedCheckAtATargetThatHoldsTheStation) {
  struct row {
    const char *what;
    bool target_authorized;  // else only authenticated there by Open System
    bool other_r0kh;         // else no PMKID
    bool new_snonce;         // else the SNonce the target holds
    u16 status;
    std::vector<std::string> target_calls;
  } rows[] = {
      {"authenticated there, another R0KH-ID", false, true, true, 55,
       {"send Deauth", "deauthenticated", "remove_key"}},
      {"authorized there, another R0KH-ID", true, true, false, 55,
       {"send Deauth", "deauthorized", "disassociate", "deauthenticated", "remove_key"}},
      {"authorized there, no PMKID", true, false, false, 53,
       {"send Deauth", "deauthorized", "disassociate", "deauthenticated", "remove_key"}},
      // A new SNonce starts the station over there first; the refusal then
      // finds nothing left to tear down.
      {"authorized there, new SNonce, another R0KH-ID", true, true, true, 55,
       {"deauthorized", "disassociate", "deauthenticated", "remove_key"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    two_aps t;
    ASSERT_TRUE(t.ready);
    // The station associated with the first AP: the second holds it
    // authenticated; or it roams on to the second, and the first still
    // holds it authorized.
    owner &current = r.target_authorized ? t.o2 : t.o1;
    owner &target = r.target_authorized ? t.o1 : t.o2;
    const u8 *current_bssid = r.target_authorized ? AP2 : BSSID;
    const u8 *target_bssid = r.target_authorized ? BSSID : AP2;
    if (r.target_authorized) {
      owner::current = &t.o2;  // the roam's calls and key in the second owner
      check_reassoc_resp(t.o2, t.s2, roam_over_air(t.o2, t.s2));
      owner::current = &t.o1;
    } else {
      bytes a = header(11, AP2, STA1);
      a.insert(a.end(), {0, 0, 1, 0, 0, 0});
      t.o2.rx(STA1, a);
    }
    struct dot11_rsna *here = current.sta(STA1), *there = target.sta(STA1);
    ASSERT_TRUE(here->flags.Authorized);
    ASSERT_TRUE(there->flags.Authenticated);
    ASSERT_EQ(there->flags.Authorized, r.target_authorized);
    ft_station &s = r.target_authorized ? t.s1 : t.s2;
    const bytes pmkid = r.other_r0kh ? s.pmkr0name : bytes();
    const std::string r0kh_id = r.other_r0kh ? "other" : R0KH_ID;
    const size_t m = t.o1.mark();
    current.rx(STA1, ft_action(current_bssid, STA1, target_bssid,
                               {rsn_ie(DOT11_AKM_FT_PSK, pmkid), mde_ie(),
                                ftie({}, r.new_snonce ? bytes(32, 0x3c) : s.snonce, nullptr, r0kh_id)}));
    EXPECT_EQ(t.calls_of(there, m), r.target_calls);
    EXPECT_EQ(there->r1kh_state, DOT11_R1KH_R1_START);
    EXPECT_FALSE(there->flags.Authenticated);
    EXPECT_FALSE(there->flags.Associated);
    EXPECT_FALSE(there->flags.Authorized);
    EXPECT_EQ(pairwise(target, there), nullptr);
    EXPECT_EQ(target.auth._impl.GNoStations, 0);
    EXPECT_EQ(target.auth.running, 0);
    // The refusal reaches the station through its current AP, which keeps it.
    auto sent = t.sent_by(here, m);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_GE(sent[0].size(), 40u);
    EXPECT_EQ(sent[0][24], 6);
    EXPECT_EQ(sent[0][25], 2);
    EXPECT_EQ(hx(&sent[0][32], 6), hx(target_bssid, 6));
    EXPECT_EQ(sent[0][38] | sent[0][39] << 8, r.status);
    EXPECT_TRUE(here->flags.Authorized);
    EXPECT_NE(pairwise(current, here), nullptr);
    EXPECT_EQ(t.r0kh()->interim_count, 0u);
  }
}

// A station that roamed on by FT over the air comes back over the DS to an
// AP that still holds it authorized: under its new SNonce that AP starts it
// over, answers through the current AP, and the reassociation installs the
// new key; the request repeated gets the same answer and changes nothing.
TEST_F(Ft, OverDsBackToATargetThatStillHoldsTheStation) {
  two_aps t;
  ASSERT_TRUE(t.ready);
  owner::current = &t.o2;  // the roam's calls and key in the second owner
  check_reassoc_resp(t.o2, t.s2, roam_over_air(t.o2, t.s2));
  owner::current = &t.o1;
  struct dot11_rsna *here = t.o2.sta(STA1), *there = t.o1.sta(STA1);
  ASSERT_TRUE(there->flags.Authorized);
  ft_station back;
  back.snonce = bytes(32, 0x3c);
  back.names();
  const bytes request = ft_action(AP2, STA1, BSSID, back.auth_elements());
  size_t m = t.o1.mark();
  t.o2.rx(STA1, request);
  EXPECT_EQ(t.calls_of(there, m),
            (std::vector<std::string>{"deauthorized", "disassociate", "deauthenticated", "remove_key", "authenticated"}));
  auto sent = t.sent_by(here, m);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_GE(sent[0].size(), 40u);
  EXPECT_EQ(sent[0][25], 2);
  EXPECT_EQ(sent[0][38] | sent[0][39] << 8, 0);
  EXPECT_EQ(there->r1kh_state, DOT11_R1KH_FT_PMK_R1_SA_RECD);
  EXPECT_TRUE(here->flags.Authorized);
  const bytes answer = sent[0];
  m = t.o1.mark();
  t.o2.rx(STA1, request);
  sent = t.sent_by(here, m);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hx(sent[0]), hx(answer));
  EXPECT_EQ(t.calls_of(there, m), std::vector<std::string>{});

  back.take_response(answer, 40);
  m = t.o1.mark();
  t.o1.rx(STA1, reassoc(BSSID, STA1, AP2, back.reassoc_elements()));
  sent = t.sent_by(there, m);
  ASSERT_EQ(sent.size(), 1u);
  check_reassoc_resp(t.o1, back, sent[0]);
  EXPECT_EQ(there->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
  EXPECT_TRUE(there->flags.Authorized);
  EXPECT_EQ(hx(pairwise(t.o1, there)->bytes), hx(back.tk()));
}

// The reassociation deadline of an interim R1KH on a millisecond clock that
// wraps (32 bits) between the FT Action request and the reassociation: the
// stale interims pruned at the next creation and at the adoption are those
// older than the deadline (1000 TU, 1024 ms), and the adopted record keeps
// what is left of the deadline.
TEST_F(Ft, InterimDeadlineAcrossTheClockWrap) {
  constexpr u32 WRAP = 0;  // 2^32 ms
  constexpr u8 AP3[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x03};
  struct row {
    const char *what;
    u32 clock, delay;
    bool kept;
  } rows[] = {
      {"far from the wrap", 50000000, 500, true},
      {"deadline past the wrap, reassociation before it", WRAP - 800, 500, true},
      {"request before the wrap, reassociation after it", WRAP - 300, 500, true},
      {"deadline reached just after the wrap", WRAP - 300, 1024, true},
      {"deadline passed just after the wrap", WRAP - 300, 1025, false},
      {"deadline passed, far from the wrap", 50000000, 1025, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    two_aps t(r.clock);
    ASSERT_TRUE(t.ready);
    size_t m = t.o1.mark();
    t.o1.rx(STA1, ft_action(BSSID, STA1, AP2, t.s2.auth_elements()));
    auto sent = t.sent_by(t.o1.sta(STA1), m);
    ASSERT_EQ(sent.size(), 1u);
    t.s2.take_response(sent[0], 40);
    ASSERT_EQ(t.r0kh()->interim_count, 1u);
    t.o1.advance(r.delay);
    // A request for a third AP prunes the stale interims before it creates its own.
    t.o1.rx(STA1, ft_action(BSSID, STA1, AP3, t.s2.auth_elements()));
    EXPECT_EQ(t.r0kh()->interim_count, r.kept ? 2u : 1u);
    EXPECT_NE(dot11_r0kh_find_interim(t.r0kh(), AP3), nullptr);
    EXPECT_EQ(dot11_r0kh_find_interim(t.r0kh(), AP2) != nullptr, r.kept);
    // The reassociation (its MIC wrong, so that the deadline stays armed)
    // adopts the interim only when it is still within the deadline.
    m = t.o1.mark();
    t.o2.rx(STA1, reassoc(AP2, STA1, BSSID, t.s2.reassoc_elements(false)));
    struct dot11_rsna *rsna = t.o2.sta(STA1);
    EXPECT_EQ(dot11_r0kh_find_interim(t.r0kh(), AP2), nullptr);
    if (!r.kept) {
      EXPECT_FALSE(rsna->flags.Authenticated);
      EXPECT_NE(rsna->r1kh_state, DOT11_R1KH_FT_PMK_R1_SA_RECD);
      continue;
    }
    ASSERT_EQ(rsna->r1kh_state, DOT11_R1KH_FT_PMK_R1_SA_RECD);
    ASSERT_TRUE(rsna->flags.Authenticated);
    const u32 left = 1024 - r.delay;
    EXPECT_EQ(t.o1.due_in(&rsna->sta_timer), left);
    if (left > 0) {
      t.o1.advance(left - 1);
      EXPECT_TRUE(rsna->flags.Authenticated);
    }
    t.o1.advance(1);
    EXPECT_FALSE(rsna->flags.Authenticated);
    auto after = t.sent_by(rsna, m);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(owner::subtype_name(after.back()), "Deauth");
  }
}

// A data frame of the station to the AP, an IPv4/UDP packet behind
// LLC/SNAP, sealed with CCMP by the station's own code.
bytes sealed_data(const u8 *bssid, const bytes &tk, u16 seq, const std::string &text) {
  bytes f(24);
  f[0] = 0x08;
  f[1] = 0x01;  // ToDS
  memcpy(&f[4], bssid, 6);
  memcpy(&f[10], STA1, 6);
  memcpy(&f[16], bssid, 6);
  f[22] = u8(seq << 4);
  f[23] = u8(seq >> 4);
  f.insert(f.end(), {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00});
  const u16 udp_length = u16(8 + text.size()), ip_length = u16(20 + udp_length);
  f.insert(f.end(), {0x45, 0, u8(ip_length >> 8), u8(ip_length), 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1});
  f.insert(f.end(), {0x30, 0x39, 0x30, 0x3a, u8(udp_length >> 8), u8(udp_length), 0, 0});
  f.insert(f.end(), text.begin(), text.end());
  auto w = python("seal " + hx(tk) + " 1 " + hx(f));
  return w.size() == 1 ? unhex(w[0]) : bytes();
}

// tshark decrypts an FT-PSK exchange with the passphrase or the PSK alone:
// the data after the initial mobility domain association (its 4-way
// handshake through the station's own code) and the data after the FT roam
// to a second AP, each under the TK that the station derived; the roam's
// frames alone suffice. A wrong passphrase opens nothing.
TEST_F(Ft, TsharkDecryptsTheRoam) {
  if (!dissect::have_tshark())
    GTEST_FAIL() << "tshark not installed";
  const std::string passphrase = "correct horse battery";
  struct dot11_auth_config c1 = ft_config(BSSID), c2 = ft_config(AP2);
  ASSERT_EQ(dot11_psk_from_passphrase(&c1, passphrase.c_str()), 0);
  ASSERT_EQ(dot11_psk_from_passphrase(&c2, passphrase.c_str()), 0);
  std::vector<bytes> initial, roam;
  bytes tk1;
  {
    owner o1;
    ASSERT_EQ(o1.init(c1), 0);
    bytes a = header(11, BSSID, STA1);
    a.insert(a.end(), {0, 0, 1, 0, 0, 0});
    o1.rx(STA1, a);
    bytes req = header(0, BSSID, STA1);
    req.insert(req.end(), {0x31, 0x04, 10, 0, 0, 3, 'p', 'v', 'n', 1, 4, 0x82, 0x84, 0x8b, 0x96});
    const bytes sta_rsn = rsn_ie(DOT11_AKM_FT_PSK);
    append(req, {sta_rsn, mde_ie()});
    const size_t m = o1.mark();
    o1.rx(STA1, req);
    auto sent = o1.sent(m);
    ASSERT_EQ(sent.size(), 1u);
    const bytes fte = element(sent[0], 30, 55);
    ASSERT_FALSE(fte.empty());
    const u8 *ap = o1.auth._impl.rsnie;
    py_station py;
    ASSERT_EQ(py.ask("init 4 3 " + hx(bytes(passphrase.begin(), passphrase.end())) + " " + hx(bytes{'p', 'v', 'n'}) +
                     " " + hx(bytes(BSSID, BSSID + 6)) + " " + hx(bytes(STA1, STA1 + 6)) + " " + hx(sta_rsn) + " " +
                     hx(bytes(ap, ap + 2 + ap[1])) + " " + hx(mde_ie()) + " " + hx(fte) + " " +
                     hx(bytes(R0KH_ID, R0KH_ID + sizeof R0KH_ID - 1)))
                  .substr(0, 2),
              "ok");
    ASSERT_EQ(exchange(o1, py, STA1, m), std::vector<std::string>{});
    ASSERT_TRUE(o1.sta(STA1)->flags.Authorized);
    tk1 = keys_of(py).tk;
    ASSERT_EQ(hx(pairwise(o1, o1.sta(STA1))->bytes), hx(tk1));
    initial = dot11_frames(o1);
    initial.push_back(sealed_data(BSSID, tk1, 100, "before the roam"));
  }
  owner o2;
  ASSERT_EQ(o2.init(c2), 0);
  ft_station s;
  s.bssid = AP2;
  s.psk.assign(c2.dot11RSNAConfigPSKValue, c2.dot11RSNAConfigPSKValue + 32);
  s.names();
  check_reassoc_resp(o2, s, roam_over_air(o2, s));
  for (const auto &f : o2.frames)
    roam.push_back(f.bytes);
  roam.push_back(sealed_data(AP2, s.tk(), 101, "after the roam"));
  std::vector<bytes> whole = initial;
  whole.insert(whole.end(), roam.begin(), roam.end());

  auto text = [](const std::string &t) { return hx(bytes(t.begin(), t.end())); };
  const std::string before = hx(tk1) + " " + text("before the roam"), after = hx(s.tk()) + " " + text("after the roam");
  struct row {
    const char *what;
    const std::vector<bytes> &frames;
    std::string type, key;
    std::vector<std::string> opened;  // TK and payload of each data frame opened
  } rows[] = {
      {"passphrase", whole, "wpa-pwd", passphrase + ":pvn", {before, after}},
      {"PSK", whole, "wpa-psk", hx(s.psk), {before, after}},
      {"PSK, the roam alone", roam, "wpa-psk", hx(s.psk), {after}},
      {"wrong passphrase", whole, "wpa-pwd", "horse battery staple:pvn", {}},
  };
  const std::string pcap = testing::TempDir() + "ft_decrypt_" + std::to_string(getpid()) + ".pcap";
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, r.frames));
    const std::string out = capture("tshark -n -r '" + pcap + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"" +
                                    r.type + "\",\"" + r.key +
                                    "\"' -Y udp -T fields -e wlan.analysis.tk -e udp.payload 2>/dev/null");
    remove(pcap.c_str());
    std::vector<std::string> opened;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find('\t');
      opened.push_back(tab == std::string::npos ? line : line.substr(0, tab) + " " + line.substr(tab + 1));
    }
    EXPECT_EQ(opened, r.opened) << out;
  }
}

// ---- the cache tables on the test clock

class CacheTables : public ::testing::Test {
 protected:
  cache_owner co{ft_config()};
  owner o;
  void SetUp() override {
    ASSERT_TRUE(co.ready);
    struct dot11_auth_config c = ft_config();
    c.akm_suites[1] = DOT11_AKM_8021X;
    c.akm_suites[2] = DOT11_AKM_PSK;
    ASSERT_EQ(o.init(c, owner::OPS, &co.cache), 0);
  }
  void TearDown() override { co.finish({&o}); }

  // An 802.1X PMKSA of a station as the R0KH would have left it.
  struct dot11_cache_entry *entry(const u8 *sta, u8 fill, const char *identity = nullptr, u32 lifetime = 43200) {
    struct dot11_cache_entry *e = dot11_cache_new_entry(sta, DOT11_AKM_8021X, DOT11_CACHE_IDENTITY_MAX);
    memset(e->key, fill, 32);
    dot11_derive_pmkid(e->pmkid, e->key, BSSID, sta);
    memcpy(e->name, e->pmkid, 16);
    e->lifetime = lifetime;
    dot11_cache_set_identity(e, identity);
    EXPECT_EQ(dot11_cache_store_entry(&co.cache, e), 1);
    dot11_cache_evict(&co.cache, e);
    dot11_cache_put_entry(e);  // the tables hold it now
    return e;
  }
  struct dot11_r0kh *r0kh(const u8 *sta) {
    o.sta(sta);
    return dot11_r0kh_find(&co.cache, sta);
  }
  struct dot11_cache_entry *lookup(const u8 *sta, const u8 *name, u32 akm = DOT11_AKM_8021X, const u8 *aa = BSSID) {
    struct dot11_r0kh *k = r0kh(sta);
    memcpy(k->r1kh_id, aa, 6);
    struct dot11_cache_entry *e = dot11_cache_lookup(k, name, akm, DOT11_CIPHER_CCMP);
    if (e)
      dot11_cache_put_entry(e);
    return e;
  }
};

TEST_F(CacheTables, Lookup) {
  struct dot11_cache_entry *e = entry(STA1, 1);
  u8 other_ap_pmkid[16];
  dot11_derive_pmkid(other_ap_pmkid, e->key, AP2, STA1);
  const u8 unknown[16] = {9};
  struct row {
    const char *what;
    const u8 *name;
    u32 akm;
    const u8 *aa;
    bool found;
  } rows[] = {
      {"by PMKID", e->pmkid, DOT11_AKM_8021X, BSSID, true},
      {"any AKM", e->pmkid, 0, BSSID, true},
      {"other AKM", e->pmkid, DOT11_AKM_8021X_SHA256, BSSID, false},
      {"PMKID of another AP by the scan", other_ap_pmkid, DOT11_AKM_8021X, AP2, true},
      {"that PMKID asked by the first AP", other_ap_pmkid, DOT11_AKM_8021X, BSSID, false},
      {"unknown", unknown, DOT11_AKM_8021X, BSSID, false},
  };
  for (const row &r : rows)
    EXPECT_EQ(lookup(STA1, r.name, r.akm, r.aa) == e, r.found) << r.what;
  // Another station's R0KH does not scan this station's entries.
  EXPECT_EQ(lookup(STA2, other_ap_pmkid, DOT11_AKM_8021X, AP2), nullptr);
}

// A cache hit is logged with the name the request found the entry by: in
// FT_R0_AUTH a PMKID (the entry's own, or one recomputed for the asking AP)
// or an FT entry's PMKR0Name; in CALC_PMK_R1 by the entry's AKM.
TEST_F(CacheTables, CacheHitNamesWhatMatched) {
  struct dot11_cache_entry *e = entry(STA1, 1);
  u8 other_ap_pmkid[16];
  dot11_derive_pmkid(other_ap_pmkid, e->key, AP2, STA1);
  struct dot11_cache_entry *ft = dot11_cache_new_entry(STA1, DOT11_AKM_FT_8021X, 0);
  memset(ft->key, 2, 32);
  memset(ft->pmkid, 0x31, 16);
  memset(ft->name, 0x32, 16);
  ft->lifetime = 43200;
  ASSERT_EQ(dot11_cache_store_entry(&co.cache, ft), 1);
  dot11_cache_put_entry(ft);
  struct row {
    const char *what;
    u8 request;
    u32 akm;
    const u8 *name;
    const u8 *aa;
    const char *kind;
  } rows[] = {
      {"start, the entry's PMKID", DOT11_R0KH_REQ_START, DOT11_AKM_8021X, e->pmkid, BSSID, "PMKID"},
      {"start, a PMKID for another AP", DOT11_R0KH_REQ_START, DOT11_AKM_8021X, other_ap_pmkid, AP2, "PMKID"},
      {"start, an FT entry's PMKR0Name", DOT11_R0KH_REQ_START, DOT11_AKM_FT_8021X, ft->name, BSSID, "PMKR0Name"},
      {"start, an FT entry's PMKID", DOT11_R0KH_REQ_START, DOT11_AKM_FT_8021X, ft->pmkid, BSSID, "PMKID"},
      {"FT request, a PMKID for another AP", DOT11_R0KH_REQ_FT, DOT11_AKM_8021X, other_ap_pmkid, AP2, "PMKID"},
      {"FT request, an FT entry's PMKR0Name", DOT11_R0KH_REQ_FT, DOT11_AKM_FT_8021X, ft->name, BSSID, "PMKR0Name"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct dot11_r0kh *k = r0kh(STA1);
    ASSERT_EQ(k->state, DOT11_R0KH_CALC_PMK_R0_IDLE);
    memcpy(k->name, r.name, 16);
    memcpy(k->r1kh_id, r.aa, 6);
    k->akm = r.akm;
    k->cipher = DOT11_CIPHER_CCMP;
    k->flags = r.request;
    LogCapture capture(1);
    dot11_r0kh_step(k);
    EXPECT_EQ(k->flags & DOT11_R0KH_RESULT_PUSHED, DOT11_R0KH_RESULT_PUSHED);
    EXPECT_TRUE(was_logged("R0KH 02:00:5e:20:00:01 cache hit for " + std::string(r.kind) + " " + hx(r.name, 16)))
        << testing::PrintToString(logged);
  }
}

TEST_F(CacheTables, EvictionPerStationAndIdentity) {
  std::vector<bytes> pmkids;
  for (u8 i = 1; i <= 9; i++) {
    o.advance(1000);
    struct dot11_cache_entry *e = entry(STA1, i, "alice");
    pmkids.emplace_back(e->pmkid, e->pmkid + 16);
  }
  EXPECT_EQ(dot11_cache_station_count(&co.cache, STA1), 8u);
  EXPECT_EQ(dot11_cache_identity_count(&co.cache, "alice"), 8u);
  EXPECT_EQ(lookup(STA1, pmkids[0].data()), nullptr);
  EXPECT_NE(lookup(STA1, pmkids[1].data()), nullptr);
  EXPECT_NE(lookup(STA1, pmkids[8].data()), nullptr);
  // The same identity through another station: the identity's oldest goes.
  entry(STA2, 20, "alice");
  EXPECT_EQ(dot11_cache_identity_count(&co.cache, "alice"), 8u);
  EXPECT_EQ(dot11_cache_station_count(&co.cache, STA1), 7u);
  EXPECT_EQ(dot11_cache_station_count(&co.cache, STA2), 1u);
  EXPECT_EQ(lookup(STA1, pmkids[1].data()), nullptr);
  EXPECT_NE(lookup(STA1, pmkids[2].data()), nullptr);
  // Another identity keeps its own count.
  entry(STA2, 21, "bob");
  EXPECT_EQ(dot11_cache_identity_count(&co.cache, "bob"), 1u);
  EXPECT_EQ(dot11_cache_identity_count(&co.cache, "alice"), 8u);
}

// An EAP identity comes from the station: the cache's eviction and expiry
// lines show it escaped as the EAP code's own line does, so that a CR LF in
// it forges no line of its own.
TEST_F(CacheTables, IdentityEscapedInLogLines) {
  const char *identity = "eve\r\nPMKSA 00 for R0KH 02:00:5e:20:00:01 expired\"\\";
  const std::string shown = "eve\\x0d\\x0aPMKSA 00 for R0KH 02:00:5e:20:00:01 expired\\x22\\\\";
  LogCapture capture(1);
  for (u8 i = 1; i <= 9; i++) {
    const u8 sta[6] = {0x02, 0x00, 0x5e, 0x30, 0x00, i};
    o.advance(1000);
    entry(sta, i, identity, 60);
  }
  o.advance(120 * 1000);
  for (int i = 0; i < 16; i++)
    dot11_cache_age(&co.cache, o.sta(STA1));
  EXPECT_EQ(dot11_cache_identity_count(&co.cache, identity), 0u);
  size_t evicted = 0, expired = 0;
  for (const std::string &line : logged) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    evicted += line.find("for EAP Identity " + shown + " age ") != std::string::npos;
    expired += line.find(" and EAP Identity " + shown + " expired") != std::string::npos;
  }
  EXPECT_EQ(evicted, 1u) << testing::PrintToString(logged);
  EXPECT_EQ(expired, 8u) << testing::PrintToString(logged);
}

// An entry of 43200 s with retry limits 3 and 3 counts as expired 18 s
// early; a deadline longer than that margin takes its place.
TEST_F(CacheTables, ExpiryWithMargin) {
  struct row {
    u32 deadline_tu, age;
    bool valid;
  } rows[] = {{1000, 43182, true}, {1000, 43183, false}, {0, 43182, true},
              {40000, 43160, true}, {40000, 43161, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.deadline_tu) + " " + std::to_string(r.age));
    co.cache.config.dot11FTReassociationDeadline = r.deadline_tu;
    struct dot11_cache_entry *e = entry(STA1, 3);
    const u8 *pmkid = e->pmkid;
    u8 name[16];
    memcpy(name, pmkid, 16);
    o.advance(r.age * 1000);
    EXPECT_EQ(lookup(STA1, name) != nullptr, r.valid);
    // A later sweep removes a valid one only once it expires.
    o.advance(100000 * 1000);
    dot11_cache_age(&co.cache, o.sta(STA1));
    EXPECT_EQ(dot11_cache_station_count(&co.cache, STA1), 0u);
  }
}

// PSK entries never enter the tables, and an FT-PSK request by name is
// served by a new derivation from the PSK.
TEST_F(CacheTables, PskDerivedAnew) {
  struct dot11_rsna *rsna = o.sta(STA1);
  struct dot11_r0kh *k = rsna->r0kh;
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->state, DOT11_R0KH_CALC_PMK_R0_IDLE);
  for (int round = 0; round < 2; round++) {
    memset(k->name, 0xee, 16);
    memcpy(k->r1kh_id, BSSID, 6);
    k->akm = DOT11_AKM_FT_PSK;
    k->cipher = DOT11_CIPHER_CCMP;
    k->flags = DOT11_R0KH_REQ_FT;
    dot11_r0kh_step(k);
    EXPECT_EQ(k->flags & DOT11_R0KH_RESULT_PUSHED, DOT11_R0KH_RESULT_PUSHED);
    EXPECT_EQ(k->state, DOT11_R0KH_CALC_PMK_R0_IDLE);
    EXPECT_EQ(dot11_cache_station_count(&co.cache, STA1), 0u);
  }
  ASSERT_TRUE(have_python_crypto()) << "needs /usr/bin/python3 with python3-cryptography";
  ft_station s;
  s.names();
  EXPECT_EQ(hx(rsna->pmksa.key, 32), hx(s.pmkr1));
  EXPECT_EQ(hx(rsna->pmksa.pmkr1name, 16), hx(s.pmkr1name));
  EXPECT_EQ(hx(k->name, 16), hx(s.pmkr0name));
}

// PMKSA caching: an 802.1X PMKSA cached for the station (through any AP)
// lets its association skip to message 1/4, which names the PMKID; an
// unknown PMKID with a PSK falls back to the full PSK handshake, and with
// 802.1X (no RADIUS client here) ends the station with reason 49.
TEST_F(CacheTables, PmksaCaching) {
  struct dot11_cache_entry *e = entry(STA1, 5);
  u8 pmkid[16];
  memcpy(pmkid, e->pmkid, 16);
  struct row {
    const char *what;
    const u8 *sta;
    u32 akm;
    bytes pmkid;
    bool one_of_four;
    bytes kde;
  } rows[] = {
      {"cached", STA1, DOT11_AKM_8021X, bytes(pmkid, pmkid + 16), true, bytes(pmkid, pmkid + 16)},
      {"unknown with PSK", STA2, DOT11_AKM_PSK, bytes(16, 0x44), true, {}},
      {"unknown with 802.1X", STA2, DOT11_AKM_8021X, bytes(16, 0x44), false, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    o.drop(r.sta);
    size_t m = o.mark();
    bytes a = header(11, BSSID, r.sta);
    a.insert(a.end(), {0, 0, 1, 0, 0, 0});
    o.rx(r.sta, a);
    bytes req = header(0, BSSID, r.sta);
    req.insert(req.end(), {0x31, 0x04, 10, 0, 0, 3, 'p', 'v', 'n', 1, 4, 0x82, 0x84, 0x8b, 0x96});
    append(req, {rsn_ie(r.akm, r.pmkid)});
    o.rx(r.sta, req);
    std::vector<bytes> eapol;
    for (size_t i = m; i < o.calls.size(); i++)
      if (o.calls[i].name == "send_ether")
        eapol.push_back(o.calls[i].bytes);
    struct dot11_rsna *rsna = o.sta(r.sta);
    if (!r.one_of_four) {
      EXPECT_TRUE(eapol.empty());
      EXPECT_EQ(o.subtype_name(o.sent(m).back()), "Deauth");
      const bytes d = o.sent(m).back();
      EXPECT_EQ(d[24] | d[25] << 8, 49);
      continue;
    }
    ASSERT_EQ(eapol.size(), 1u);
    EXPECT_EQ(rsna->r1kh_state, DOT11_R1KH_FT_PTK_START);
    const std::string text = hx(eapol[0]);
    if (!r.kde.empty()) {
      EXPECT_NE(text.find("dd14000fac04" + hx(r.kde)), std::string::npos);
      EXPECT_EQ(hx(rsna->pmksa.key, 32), hx(bytes(32, 5)));
      EXPECT_TRUE(rsna->pmksa.flags & DOT11_PMKSA_CACHED);
    } else {
      u8 pmk[32];
      dot11_derive_pmk(pmk, PSK);
      EXPECT_EQ(hx(rsna->pmksa.key, 32), hx(pmk, 32));
    }
  }
}

}  // namespace

namespace {

// What the station's requests set, as the machines see it.
struct chosen {
  bytes element;
  u32 akm, pairwise;
  u16 auth_alg;
  u8 flags;
  bool operator==(const chosen &) const = default;
};
chosen chosen_of(const struct dot11_rsna *r) {
  const u8 *e = r->_impl.rsnie;
  return {e ? bytes(e, e + 2 + e[1]) : bytes(), r->mib.dot11RSNAAuthenticationSuiteSelected.get(),
          r->mib.dot11RSNAPairwiseCipherSelected.get(), r->auth_alg, r->mib.flags};
}

// A request that anyone in range may send with a station's address and
// that the machines do not act on leaves the station's element, suites
// and algorithm as they were: an FT Authentication for an Open System
// station in the middle of its 4-way handshake (which then completes), and
// a Reassociation Request whose MIC does not verify for a station that
// finished FT.
TEST_F(Ft, UnactedRequestsLeaveTheStationsElement) {
  ASSERT_TRUE(py_station::available()) << "needs /usr/bin/python3 with python3-cryptography";
  ft_station spoof;
  spoof.names();
  {
    SCOPED_TRACE("FT Authentication during a 4-way handshake");
    owner o;
    struct dot11_auth_config c = ft_config();
    c.akm_suites[1] = DOT11_AKM_PSK;
    ASSERT_EQ(dot11_psk_from_passphrase(&c, "pvnpvnpv"), 0);
    ASSERT_EQ(o.init(c), 0);
    const bytes element = rsn_ie(DOT11_AKM_PSK);
    const u8 *ap = o.auth._impl.rsnie;
    py_station py;
    ASSERT_EQ(py.ask("init 2 2 " + hx(bytes{'p', 'v', 'n', 'p', 'v', 'n', 'p', 'v'}) + " " + hx(bytes{'p', 'v', 'n'}) +
                     " " + hx(bytes(BSSID, BSSID + 6)) + " " + hx(bytes(STA1, STA1 + 6)) + " " + hx(element) + " " +
                     hx(bytes(ap, ap + 2 + ap[1]))),
              "ok " + hex(c.dot11RSNAConfigPSKValue, 32));
    const size_t m = o.mark();
    o.rx(STA1, auth_frame(STA1));
    o.rx(STA1, assoc_frame(STA1, {element}));
    ASSERT_EQ(o.sta(STA1)->r1kh_state, DOT11_R1KH_FT_PTK_START);
    const chosen before = chosen_of(o.sta(STA1));
    o.rx(STA1, ft_auth(BSSID, STA1, spoof.auth_elements()));
    EXPECT_TRUE(chosen_of(o.sta(STA1)) == before) << "the request's element replaced the station's";
    EXPECT_EQ(exchange(o, py, STA1, m), std::vector<std::string>{});
    EXPECT_TRUE(o.sta(STA1)->flags.Authorized);
    for (const bytes &f : o.sent(m))
      EXPECT_NE(owner::subtype_name(f), "Deauth");
  }
  {
    SCOPED_TRACE("Reassociation Request with a wrong MIC after FT");
    owner o;
    ASSERT_EQ(o.init(ft_config()), 0);
    ft_station s;
    s.names();
    check_reassoc_resp(o, s, roam_over_air(o, s));
    ASSERT_EQ(o.sta(STA1)->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
    const chosen before = chosen_of(o.sta(STA1));
    std::vector<bytes> elements = s.reassoc_elements(false);
    elements[0][20] = 0x0c;  // other capabilities, the PMKR1Name it named
    bytes f = reassoc(BSSID, STA1, BSSID, elements);
    f[24] = 0x11;            // no QoS
    o.rx(STA1, f);
    EXPECT_EQ(o.sta(STA1)->r1kh_state, DOT11_R1KH_FT_HANDSHAKE_DONE);
    EXPECT_TRUE(chosen_of(o.sta(STA1)) == before) << "the request's element replaced the station's";
    EXPECT_TRUE(o.sta(STA1)->flags.Authorized);
  }
}

}  // namespace

namespace {

// The key installed at an FT reassociation is of the PMKSA's cipher and
// length: a Reassociation Request (with a good MIC) that selects another
// pairwise cipher than the FT Authentication did is refused, and no key
// is installed for it.
TEST_F(Ft, ReassociationWithAnotherCipherInstallsNothing) {
  owner o;
  struct dot11_auth_config c = ft_config();
  c.pairwise_ciphers[1] = DOT11_CIPHER_TKIP;
  ASSERT_EQ(o.init(c), 0);
  ft_station s;
  s.names();
  size_t m = o.mark();
  o.rx(STA1, ft_auth(BSSID, STA1, s.auth_elements()));
  auto sent = o.sent(m);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(status_of_auth(sent[0]), 0);
  s.take_response(sent[0], 30);
  ASSERT_EQ(o.sta(STA1)->pmksa.cipher, DOT11_CIPHER_CCMP);
  m = o.mark();
  o.rx(STA1, reassoc(BSSID, STA1, BSSID, s.reassoc_elements(true, DOT11_CIPHER_TKIP)));
  EXPECT_EQ(pairwise_installs(o, m), 0u) << "a key of the PMKSA's cipher with the other cipher's length";
  for (const bytes &f : o.sent(m))
    if (owner::subtype_name(f) == "ReassocResp") {
      EXPECT_NE(status_of_assoc(f), 0) << "accepted";
    }
  EXPECT_FALSE(o.sta(STA1)->flags.Authorized);
}

}  // namespace

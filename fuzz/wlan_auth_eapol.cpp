// EAPOL-Key receive of the authenticator on arbitrary input, through the
// test owner of the authenticator tests: one BSS (RSN or WPA, chosen by the
// first byte) and one associated station, fed a script of EAPOL frames,
// clock steps, rekeys, MIC failures and departures. Frames can be taken as
// they are, or "sealed": the fuzzer's bytes with a current replay counter
// and a MIC that verifies under the key the authenticator will check it
// with, so that the script reaches every state of the handshakes. After
// every step the group counts and the station list must agree, and the
// group key slot the AP sends with holds the key installed last.
//
// Input: byte 0 the profile (bits 0-1) and, with bit 2, the BSS of
// `proto wpa rsn cipher ccmp tkip` (both AKMs, four pairwise suites, TKIP
// as group cipher) whose station profile bits 3-4 choose; then records of
// [op][length][length bytes]:
// op % 7: 0 a raw EAPOL frame, 1 a sealed EAPOL-Key frame (first byte: how
// far below the last replay counter), 2 a clock step of length * 50 ms,
// 3 a forced GTK rekey, 4 a local MIC failure, 5 the station leaves and
// associates again, 6 the station (re)associates at once, at whatever point
// of its handshakes, with the element of the profile the first byte names
// (bit 0: a Reassociation Request; bits 1-2: the profile of the BSS's set).
// After every step, besides, a station in message 3/4 or beyond holds a
// PMKSA of its selected pairwise suite. PVFUZZ_TRACE=1 prints the states
// after every step.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/auth_eapol.h"
#include "tests/wlan/auth_owner.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_keys.h"
#include "wlan/tkip.h"

namespace {

using auth_test::BSSID;
using auth_test::owner;
using auth_test::STA1;
using bytes = std::vector<u8>;
using fuzz_auth::deliver;
using fuzz_auth::seal;

struct profile {
  u32 akm, pairwise, group;
  bool wpa;
};
constexpr profile kProfiles[] = {
    {DOT11_AKM_PSK, DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, false},
    {DOT11_AKM_PSK_SHA256, DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, false},
    {DOT11_AKM_PSK, DOT11_CIPHER_TKIP, DOT11_CIPHER_TKIP, false},
    {DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_TKIP, DOT11_CIPHER_WPA_TKIP, true},
};
// The stations of the mixed BSS: every pairwise suite under its element.
constexpr profile kMixedProfiles[] = {
    {DOT11_AKM_PSK, DOT11_CIPHER_CCMP, DOT11_CIPHER_TKIP, false},
    {DOT11_AKM_PSK, DOT11_CIPHER_TKIP, DOT11_CIPHER_TKIP, false},
    {DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_WPA_TKIP, true},
    {DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_TKIP, DOT11_CIPHER_WPA_TKIP, true},
};

void put_suite(bytes &b, u32 s) {
  for (int i = 0; i < 4; i++)
    b.push_back(static_cast<u8>(s >> (8 * i)));
}

bytes element(const profile &p) {
  bytes b;
  if (p.wpa)
    b.insert(b.end(), {0x00, 0x50, 0xf2, 0x01});
  b.insert(b.end(), {1, 0});
  put_suite(b, p.group);
  b.insert(b.end(), {1, 0});
  put_suite(b, p.pairwise);
  b.insert(b.end(), {1, 0});
  put_suite(b, p.akm);
  if (!p.wpa)
    b.insert(b.end(), {0, 0});
  b.insert(b.begin(), {static_cast<u8>(p.wpa ? 221 : 48), static_cast<u8>(b.size())});
  return b;
}

// An Association (or Reassociation) Request with the profile's element.
void assoc_request(owner &o, const profile &p, bool reassoc = false) {
  bytes s(24);
  dot11_make_header(s.data(), BSSID, STA1, reassoc ? 2 : 0, true);
  s.insert(s.end(), {0x31, 0x04, 10, 0});
  if (reassoc)
    s.insert(s.end(), BSSID, BSSID + 6);
  s.insert(s.end(), {0, 3, 'p', 'v', 'n', 1, 2, 0x82, 0x84});
  bytes e = element(p);
  s.insert(s.end(), e.begin(), e.end());
  o.rx(STA1, s);
}

void associate(owner &o, const profile &p) {
  bytes a(24), s(24);
  dot11_make_header(a.data(), BSSID, STA1, 11, true);
  a.insert(a.end(), {0, 0, 1, 0, 0, 0});
  o.rx(STA1, a);
  dot11_make_header(s.data(), BSSID, STA1, 0, true);
  s.insert(s.end(), {0x31, 0x04, 10, 0, 0, 3, 'p', 'v', 'n', 1, 2, 0x82, 0x84});
  bytes e = element(p);
  s.insert(s.end(), e.begin(), e.end());
  o.rx(STA1, s);
}

void check(const owner &o) {
  const struct dot11_auth &a = o.auth;
  size_t listed = 0;
  list_foreach(l, &a.stations) listed++;
  if (a.running || listed != a._impl.GNoStations || a._impl.GKeyDoneStations > a._impl.GNoStations) {
    fprintf(stderr, "running %u, listed %zu, GNoStations %u, GKeyDoneStations %u\n", a.running, listed,
            a._impl.GNoStations, a._impl.GKeyDoneStations);
    abort();
  }
  // The group key the AP sends with stays in its slot: a rekey writes the
  // other one, and only installing it changes what the AP sends with.
  for (size_t i = o.calls.size(); i-- > 0;) {
    const auto &call = o.calls[i];
    if (call.name != "install_key" || call.rsna)
      continue;
    if (call.index < 1 || call.index > 2 || call.bytes.size() > sizeof a._impl.GTK[0] ||
        memcmp(a._impl.GTK[call.index - 1], call.bytes.data(), call.bytes.size()) != 0) {
      fprintf(stderr, "the group key on index %u was overwritten while the AP sends with it\n", call.index);
      abort();
    }
    break;
  }
  for (const auto &s : o.stations) {
    const struct dot11_rsna &r = s->rsna;
    if (r.ptk_tk_length > 32 || (r.flags.Authorized && !r.flags.Associated))
      abort();
    // The pairwise key of message 3/4 is the PMKSA's, of the suite selected.
    if ((r.r1kh_state == DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3 || r.r1kh_state == DOT11_R1KH_FT_PTK_INIT_DONE) &&
        r.pmksa.cipher != r.mib.dot11RSNAPairwiseCipherSelected.get()) {
      fprintf(stderr, "%s with PMKSA cipher %08x, selected %08x\n", dot11_auth_state_name(r.r1kh_state),
              r.pmksa.cipher, r.mib.dot11RSNAPairwiseCipherSelected.get());
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static const bool trace = getenv("PVFUZZ_TRACE") != nullptr;
  const bool mixed = data[0] & 4;
  const profile *set = mixed ? kMixedProfiles : kProfiles;
  const profile &p = mixed ? kMixedProfiles[(data[0] >> 3) & 3] : kProfiles[data[0] % 4];
  owner o;
  struct dot11_auth_config c = auth_test::psk_config();
  memset(c.pairwise_ciphers, 0, sizeof c.pairwise_ciphers);
  if (mixed) {
    const u32 pairwise[] = {DOT11_CIPHER_CCMP, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_TKIP, DOT11_CIPHER_WPA_TKIP};
    memcpy(c.pairwise_ciphers, pairwise, sizeof pairwise);
    c.akm_suites[0] = DOT11_AKM_WPA_PSK;
    c.akm_suites[1] = DOT11_AKM_PSK;
    c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
  } else {
    c.pairwise_ciphers[0] = p.pairwise;
    c.akm_suites[0] = p.akm;
    const bool tkip = p.group == DOT11_CIPHER_TKIP || p.group == DOT11_CIPHER_WPA_TKIP;
    c.dot11RSNAConfigGroupCipher = tkip ? DOT11_CIPHER_TKIP : DOT11_CIPHER_CCMP;
  }
  if (o.init(c) != 0)
    abort();
  associate(o, p);
  check(o);
  size_t at = 1;
  for (unsigned steps = 0; steps < 64 && at + 2 <= size; steps++) {
    const u8 op = data[at];
    size_t n = data[at + 1];
    at += 2;
    if (n > size - at)
      n = size - at;
    const u8 *body = data + at;
    at += n;
    struct dot11_rsna *r = o.sta(STA1);
    if (!r)
      break;
    if (trace)
      fprintf(stderr, "op %u length %zu\n", op % 7, n);
    switch (op % 7) {
      case 0:
        deliver(o, bytes(body, body + n));
        break;
      case 1:
        deliver(o, seal(r, body, n));
        break;
      case 2:
        o.advance(static_cast<u32>(n) * 50);
        break;
      case 3:
        dot11_auth_schedule_gtk_rekey(&o.auth, 0);
        o.advance(0);
        break;
      case 4:
        dot11_auth_mic_failure(&o.auth);
        break;
      case 5:
        o.drop(STA1);
        check(o);
        associate(o, p);
        break;
      case 6:
        assoc_request(o, set[n ? (body[0] >> 1) & 3 : 0], n && (body[0] & 1));
        break;
    }
    check(o);
    if (trace)
      if (const struct dot11_rsna *t = o.sta(STA1))
        fprintf(stderr, "op %u: R1KH %s, GTK %s, group %s, GN %u\n", op % 7, dot11_auth_state_name(t->r1kh_state),
                dot11_auth_state_name(t->gtk_state), dot11_auth_state_name(o.auth.group_state), o.auth._impl.GN);
  }
  return 0;
}

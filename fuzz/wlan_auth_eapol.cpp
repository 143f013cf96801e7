// EAPOL-Key receive of the authenticator on arbitrary input, through the
// test owner of the authenticator tests: one BSS (RSN or WPA, chosen by the
// first byte) and one associated station, fed a script of EAPOL frames,
// clock steps, rekeys, MIC failures and departures. Frames can be taken as
// they are, or "sealed": the fuzzer's bytes with a current replay counter
// and a MIC that verifies under the key the authenticator will check it
// with, so that the script reaches every state of the handshakes. After
// every step the group counts and the station list must agree.
//
// Input: byte 0 the profile; then records of [op][length][length bytes]:
// op % 6: 0 a raw EAPOL frame, 1 a sealed EAPOL-Key frame (first byte: how
// far below the last replay counter), 2 a clock step of length * 50 ms,
// 3 a forced GTK rekey, 4 a local MIC failure, 5 the station leaves and
// associates again. PVFUZZ_TRACE=1 prints the states after every step.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

void deliver(owner &o, const bytes &eapol) {
  bytes e(14);
  memcpy(e.data(), BSSID, 6);
  memcpy(e.data() + 6, STA1, 6);
  e[12] = 0x88;
  e[13] = 0x8e;
  e.insert(e.end(), eapol.begin(), eapol.end());
  struct dot11_rsna *rsna = o.sta(STA1);
  struct packet *pk = packet_alloc_copy(o.pool, e.data(), static_cast<u32>(e.size()));
  if (pk && rsna)
    dot11_auth_recv_tods(rsna, pk);
  packet_free(pk);
}

// The fuzzer's bytes as an EAPOL-Key frame of the station that passes the
// length, descriptor and replay checks and whose MIC verifies.
bytes seal(const struct dot11_rsna *r, const u8 *data, size_t n) {
  bytes f(data, data + n);
  const u8 below = n ? f[0] % 4 : 0;
  if (f.size() < DOT11_EAPOL_KEY_SIZE)
    f.resize(DOT11_EAPOL_KEY_SIZE);
  const size_t key_data = f.size() - DOT11_EAPOL_KEY_SIZE;
  f[0] = 1;
  f[1] = DOT11_EAPOL_TYPE_KEY;
  dot11_put_be16(&f[2], static_cast<u16>(f.size() - 4));
  f[4] = r->desc_type;
  u16 info = static_cast<u16>((dot11_get_be16(&f[5]) & ~(DOT11_KEY_INFO_VERSION | DOT11_KEY_INFO_ACK)) |
                              (r->desc_version & DOT11_KEY_INFO_VERSION) | DOT11_KEY_INFO_MIC);
  dot11_put_be16(&f[5], info);
  dot11_put_be64(&f[9], info & DOT11_KEY_INFO_REQUEST ? r->_impl.request_counter + 1 : r->replay_counter - below);
  dot11_put_be16(&f[97], static_cast<u16>(key_data));
  // A pairwise response before the PTK exists is checked with the PTK that
  // its own SNonce gives.
  u8 ptk[64];
  memcpy(ptk, r->ptk, sizeof ptk);
  const bool message2 = (info & DOT11_KEY_INFO_PAIRWISE) && !(info & DOT11_KEY_INFO_REQUEST) &&
                        (r->r1kh_state == DOT11_R1KH_FT_PTK_START ||
                         r->r1kh_state == DOT11_R1KH_FT_PTK_CALC_NEGOTIATING);
  if (message2) {
    const u8 *aa = BSSID, *spa = STA1, *snonce = &f[17];
    if (r->pmksa.akm == DOT11_AKM_PSK_SHA256)
      dot11_derive_ptk_sha256(ptk, 32u + r->ptk_tk_length, r->pmksa.key, aa, spa, r->anonce, snonce);
    else
      dot11_derive_ptk(ptk, r->pmksa.key, aa, spa, r->anonce, snonce);
  }
  u8 mic[16];
  if (dot11_eapol_key_mic(ptk, f, mic) == 0)
    memcpy(&f[81], mic, 16);
  return f;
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
  for (const auto &s : o.stations)
    if (s->rsna.ptk_tk_length > 32 || (s->rsna.flags.Authorized && !s->rsna.flags.Associated))
      abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static const bool trace = getenv("PVFUZZ_TRACE") != nullptr;
  const profile &p = kProfiles[data[0] % 4];
  owner o;
  struct dot11_auth_config c = auth_test::psk_config();
  memset(c.pairwise_ciphers, 0, sizeof c.pairwise_ciphers);
  c.pairwise_ciphers[0] = p.pairwise;
  c.akm_suites[0] = p.akm;
  const bool tkip = p.group == DOT11_CIPHER_TKIP || p.group == DOT11_CIPHER_WPA_TKIP;
  c.dot11RSNAConfigGroupCipher = tkip ? DOT11_CIPHER_TKIP : DOT11_CIPHER_CCMP;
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
      fprintf(stderr, "op %u length %zu\n", op % 6, n);
    switch (op % 6) {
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
    }
    check(o);
    if (trace)
      if (const struct dot11_rsna *t = o.sta(STA1))
        fprintf(stderr, "op %u: R1KH %s, GTK %s, group %s, GN %u\n", op % 6, dot11_auth_state_name(t->r1kh_state),
                dot11_auth_state_name(t->gtk_state), dot11_auth_state_name(o.auth.group_state), o.auth._impl.GN);
  }
  return 0;
}

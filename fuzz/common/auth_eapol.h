// EAPOL frames of one station for the authenticator fuzz targets: handed
// to the authenticator as its owner gets them, and "sealed": the fuzzer's
// bytes made into an EAPOL-Key frame of the station that passes the length,
// descriptor and replay checks and whose MIC verifies under the key the
// authenticator will check it with.
#pragma once

#include <cstring>
#include <vector>

#include "tests/wlan/auth_owner.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_keys.h"

namespace fuzz_auth {

using bytes = std::vector<u8>;

inline void deliver(auth_test::owner &o, const bytes &eapol, const u8 *sta = auth_test::STA1) {
  bytes e(14);
  memcpy(e.data(), auth_test::BSSID, 6);
  memcpy(e.data() + 6, sta, 6);
  e[12] = 0x88;
  e[13] = 0x8e;
  e.insert(e.end(), eapol.begin(), eapol.end());
  struct dot11_rsna *rsna = o.sta(sta);
  struct packet *pk = packet_alloc_copy(o.pool, e.data(), static_cast<u32>(e.size()));
  if (pk && rsna)
    dot11_auth_recv_tods(rsna, pk);
  packet_free(pk);
}

// The fuzzer's bytes as an EAPOL-Key frame of the station that passes the
// length, descriptor and replay checks and whose MIC verifies.
inline bytes seal(const struct dot11_rsna *r, const u8 *data, size_t n) {
  const u8 *sta = r->mib.sta;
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
    const u8 *aa = auth_test::BSSID, *spa = sta, *snonce = &f[17];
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

}  // namespace fuzz_auth

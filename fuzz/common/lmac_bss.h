// The BSS the low-MAC targets run: 2.4 GHz rates, the country "DE", and as
// extra elements the SSID "pvtest" and an RSN element (CCMP, PSK).
#pragma once

#include <cstring>

#include "wlan/lmac.h"
#include "wlan/lmac_mib.h"

namespace pvfuzz {

// The record before the target sets its features from the input.
inline void lmac_base_mib(struct dot11_lmac_mib *m, const u8 bssid[6]) {
  dot11_lmac_mib_template(m);
  memcpy(m->bssid, bssid, 6);
  memcpy(m->country, "DE ", 4);
  const u8 rates[12] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c};
  memcpy(m->rates, rates, 12);
  m->num_rates = 12;
  lmac_set(m, LMAC_ERP, 1);
  lmac_set(m, LMAC_OFDM, 1);
  lmac_set(m, LMAC_HR_DSSS, 1);
}

inline constexpr u8 LMAC_RSN_EXTRA[] = {
    0,  6,  'p', 'v', 't', 'e', 's', 't',                         // SSID
    48, 20, 1,   0,   0x00, 0x0f, 0xac, 4,                        // RSN: version, group cipher
    1,  0,  0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0  // one pairwise cipher, one AKM, capabilities
};

}  // namespace pvfuzz

// A radio driver that accepts every BSS and station, for benchmarks and
// fuzz targets that run the radio path without a kernel radio: a 2.4 GHz
// radio on channel 6 in country DE with the 802.11b/g basic rates and no
// event descriptor. Header only: its users do not link the test library.
#pragma once

#include <cstring>

#include "daemon/drivers/drv.h"
#include "wlan/lmac_mib.h"
#include "wlan/phy.h"

namespace accepting {

inline struct pvnd_drv radio;

inline int alloc_bss(struct pvnd_drv *, u32) { return 0; }
inline int start_vif(struct pvnd_drv *, u32, const struct dot11_lmac_mib *, const struct packet *) { return 0; }
inline int update_vif(struct pvnd_drv *, u32, const struct packet *) { return 0; }
inline void release_bss(struct pvnd_drv *, u32) {}
inline int add_sta(struct pvnd_drv *, u32, const struct dot11_lmac_sta *) { return 1; }
inline int del_sta(struct pvnd_drv *, u32, const u8 *) { return 0; }

}  // namespace accepting

// The radio, reset; it serves as a radiotap device's probe.
inline struct pvnd_drv *open_accepting_radio(u32, int) {
  struct pvnd_drv &radio = accepting::radio;
  memset(&radio, 0, sizeof radio);
  dot11_phy_mib_template(&radio.phy);
  radio.phy.channel = 6;
  memcpy(radio.phy.country, "DE ", 4);
  dot11_lmac_mib_template(&radio.lmac);
  memcpy(radio.lmac.country, "DE ", 4);
  const u8 rates[8] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
  memcpy(radio.lmac.rates, rates, sizeof rates);
  radio.lmac.num_rates = sizeof rates;
  radio.event_fd = -1;
  radio.ops.destroy = [](struct pvnd_drv *) {};
  radio.ops.alloc_bss = accepting::alloc_bss;
  radio.ops.start_vif = accepting::start_vif;
  radio.ops.update_vif = accepting::update_vif;
  radio.ops.release_bss = accepting::release_bss;
  radio.ops.add_sta = accepting::add_sta;
  radio.ops.del_sta = accepting::del_sta;
  return &radio;
}

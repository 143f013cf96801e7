// PHY and protection state of a radio: a copy of the radio's PHY record whose
// protection bits it keeps current from the limitations of the associated
// stations and from the Beacons of overlapping BSSs (ERP protection, Barker
// preamble, short slot time, HT protection, RIFS). The Radiotap device embeds
// one and supplies its three callbacks.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"
#include "scheduler.h"

struct dot11_phy;

// Callbacks of the owner, in slot order.
struct dot11_phy_ops {
  // The derived bits of the record changed.
  void (*changed)(struct dot11_phy *phy);
  // Schedule the state's timer on the owner's timing wheel.
  void (*timer_start)(struct dot11_phy *phy, struct timer *timer, u32 ms, timer_callback callback);
  // Cancel it.
  void (*timer_stop)(struct dot11_phy *phy, struct timer *timer);
};

// Capability bits taken from the radio's BSS record.
constexpr u8 DOT11_PHY_CAP_SHORT_SLOT = 0x01;      // short slot time implemented
constexpr u8 DOT11_PHY_CAP_SHORT_PREAMBLE = 0x02;  // short preamble implemented
constexpr u8 DOT11_PHY_CAP_HT_NOT_VHT = 0x04;      // HT without VHT

// An observation of an overlapping BSS counts for this many seconds.
constexpr u32 DOT11_PHY_OBSS_AGE = 30;

struct dot11_phy {
  struct dot11_phy_mib mib;        // the radio's record as Get-PHY returns it
  struct dot11_phy_ops ops;
  struct timer timer;              // re-evaluation while an observation is recent
  u8 lmac_caps;                    // DOT11_PHY_CAP_*
  u16 non_short_slot_assoc;        // associated stations without short slot time
  u16 non_short_pre_assoc;         // ... without short preamble and OFDM rates
  u16 non_erp_assoc;               // ... without OFDM rates
  u16 non_ht_assoc;                // ... without HT
  u16 non_ht_gf_assoc;             // ... without HT-greenfield
  u16 non_ht_40_assoc;             // ... without 40 MHz operation
  u32 last_non_erp;                // seconds: an overlapping BSS last needed ERP protection
  u32 last_non_ht;                 // seconds: an overlapping non-HT BSS was last seen
};
static_assert(offsetof(struct dot11_phy, mib) == 0);

// Fill a PHY record with the defaults a driver back end starts from: beacon
// interval 100 TU, DTIM period 1 and the radio's EDCA parameters.
void dot11_phy_mib_template(struct dot11_phy_mib *mib);

void dot11_phy_init(struct dot11_phy *phy, const struct dot11_phy_mib *mib, const struct dot11_lmac_mib *lmac,
                    const struct dot11_phy_ops *ops);
void dot11_phy_tune(struct dot11_phy *phy, const struct dot11_phy_mib *mib, const struct dot11_lmac_mib *lmac);
void dot11_phy_associate(struct dot11_phy *phy, const struct dot11_lsta_mib *sta);
void dot11_phy_disassociate(struct dot11_phy *phy, const struct dot11_lsta_mib *sta);
// A frame from the air, starting with its 802.11 header; only Beacons are
// examined. The frame stays the caller's.
void dot11_phy_rx(struct dot11_phy *phy, const u8 *frame, size_t length);
void dot11_phy_update(struct dot11_phy *phy, u32 now);
void dot11_phy_timeout_cb(struct timer *timer);
void dot11_phy_reset(struct dot11_phy *phy);

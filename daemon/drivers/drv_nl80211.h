// The nl80211 driver back end: radios that the kernel drives through
// nl80211. The radio's interface becomes the monitor interface, further
// interfaces of the same wiphy become access points (one per BSS), and every
// operation slot is one or a few nl80211 requests.
#pragma once

#include "daemon/drivers/drv.h"
#include "netlink/nl80211.h"

// One BSS interface of the radio.
struct pvnd_drv_nl80211_bss {
  struct nl80211_chandef chandef;  // channel the BSS was started or last updated on
  struct packet *beacon;           // copy of the running template; NULL while not started
  u32 ifindex;                     // 0: the entry is free
};

struct pvnd_drv_nl80211 {
  struct pvnd_drv drv;                               // common part, first
  struct pvnd_drv_nl80211_bss bss[PVND_MAX_VIFS];    // BSS table
  struct genl *nl;                                   // nl80211 handle
  struct nl80211_event event;                        // last event read
  u32 wiphy;                                         // the radio's phy number
  u32 ifindex;                                       // the monitor interface
  u32 num_bss;                                       // entries in use
  bool tune_postponed;                               // a busy radio refused a frequency change
};
static_assert(offsetof(struct pvnd_drv_nl80211, drv) == 0);

// Operation slots.
void pvnd_drv_nl80211_destroy(struct pvnd_drv *drv);
int pvnd_drv_nl80211_tune_phy(struct pvnd_drv *drv, const struct dot11_phy_mib *wanted);
int pvnd_drv_alloc_bss(struct pvnd_drv *drv, u32 ifindex);
int pvnd_drv_nl80211_start_vif(struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_mib *bss,
                               const struct packet *beacon);
int pvnd_drv_nl80211_update_vif(struct pvnd_drv *drv, u32 ifindex, const struct packet *beacon);
void pvnd_drv_release_bss(struct pvnd_drv *drv, u32 ifindex);
int pvnd_drv_nl80211_add_sta(struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_sta *sta);
int pvnd_drv_nl80211_del_sta(struct pvnd_drv *drv, u32 ifindex, const u8 *mac);
int pvnd_drv_nl80211_get_sta(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, struct dot11_stats *out);
int pvnd_drv_nl80211_install_key(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u32 cipher, u8 key_index,
                                 const u8 *key, size_t key_length);
int pvnd_drv_nl80211_remove_key(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u8 key_index);
int pvnd_drv_nl80211_get_key_seq(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u8 key_index, u64 *tsc);
int pvnd_drv_nl80211_event(struct pvnd_drv *drv);
int pvnd_drv_nl80211_get_mic_failure(struct pvnd_drv *drv, u32 *ifindex, u8 mac[6]);

// The channel definition that the records describe.
void pvnd_drv_nl80211_chandef(const struct dot11_phy_mib *phy, const struct dot11_lmac_mib *lmac,
                              struct nl80211_chandef *chandef);
// Set the record's channel fields from a frequency and centre frequency 1.
void pvnd_drv_nl80211_set_chan(u32 freq, u32 center_freq1, struct dot11_phy_mib *phy);
// Offset of the TIM element in a beacon frame, or -1 when it has none.
int pvnd_drv_nl80211_find_tim(const u8 *frame, size_t length);
// The channel in use on the wiphy: 1 when a connected client interface
// holds it, 0 otherwise (chandef zero when no interface has a frequency),
// -1 when the interfaces cannot be listed.
int pvnd_drv_nl80211_get_channel(struct genl *nl, u32 wiphy, struct nl80211_chandef *chandef);
// Describe one band of the wiphy in the records.
void pvnd_drv_nl80211_parse_band(const struct nl80211_wiphy *wiphy, unsigned band, bool indoor,
                                 struct dot11_phy_mib *phy, struct dot11_lmac_mib *lmac);
// Store a regulatory country in both records.
void pvnd_drv_nl80211_set_country(struct pvnd_drv *drv, const char country[3]);

// The nl80211 handle of a new radio: the kernel's, or the simulated peer's
// when the test-only setting names one. NULL with errno.
struct genl *pvnd_drv_nl80211_connect(void);

// Log helpers of the low-MAC files.
#pragma once

#include "log.h"
#include "wlan/lmac.h"

#define LMAC_MAC(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]
#define LMAC_MACF "%02x:%02x:%02x:%02x:%02x:%02x"
// A message of a BSS at debug level n.
#define LMAC_LOG(bss, level, fmt, ...) \
  log_msg((level), MOD_LIBWLANMAC, LMAC_MACF ": " fmt, LMAC_MAC((bss)->mib.bssid), ##__VA_ARGS__)
// A level-1 message printed at every debug level.
#define LMAC_ALWAYS(bss, fmt, ...) \
  log_always(MOD_LIBWLANMAC, LMAC_MACF ": " fmt, LMAC_MAC((bss)->mib.bssid), ##__VA_ARGS__)

static inline void lmac_timer_stop(struct dot11_lmac_sta *sta, struct timer *t) { sta->bss->ops.timer_stop(sta->bss, t); }
static inline void lmac_timer_start(struct dot11_lmac_sta *sta, struct timer *t, u32 ms, timer_callback cb) {
  sta->bss->ops.timer_start(sta->bss, t, ms, cb);
}
// A BSS that announces privacy has a manager that decides every request
// (its keys follow from them): the low MAC never answers one with success
// on its own there, however late the manager is.
static inline bool lmac_privacy(const struct dot11_lmac_bss *bss) { return bss->capability & 0x0010; }
// Whether the owner reports a manager attached that decides the station's
// requests now; asked again when a request's timeout passes, so that a
// manager that has gone since leaves the request to the low MAC.
static inline bool lmac_manager_attached(struct dot11_lmac_sta *sta) {
  const struct dot11_lmac_bss *bss = sta->bss;
  return bss->ops.manager_attached && bss->ops.manager_attached(sta);
}
static inline void lmac_release(struct packet **p) {
  packet_free(*p);
  *p = nullptr;
}

// What a station's ended or refused exchange leaves behind goes: the request
// (which would count as pending, letting no Deauthentication answer the
// station's data), its timer, and the cached success response (which a
// retransmitted request would get again, though the exchange is over).
static inline void lmac_forget_assoc(struct dot11_lmac_sta *sta) {
  lmac_timer_stop(sta, &sta->assoc_timer);
  lmac_release(&sta->cached_assoc[0]);
  lmac_release(&sta->cached_assoc[1]);
  sta->assoc_deferred = false;
}
static inline void lmac_forget_auth(struct dot11_lmac_sta *sta) {
  lmac_timer_stop(sta, &sta->auth_timer);
  lmac_release(&sta->cached_auth[0]);
  lmac_release(&sta->cached_auth[1]);
  sta->auth_deferred = false;
}

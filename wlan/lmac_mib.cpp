// The BSS record's template and the Tune rules of the BSS and station records.
#include "wlan/lmac_mib.h"

#include <cerrno>
#include <cstring>

namespace {

// The arguments are host-order numbers; the fifth member of the record is zero for every category.
constexpr struct dot11_edca edca_of(u16 cw_min, u16 cw_max, u16 aifsn, u16 txop) {
  return {be16::of(cw_min), be16::of(cw_max), be16::of(aifsn), be16::of(txop), be16::of(0)};
}

}  // namespace

void dot11_lmac_mib_template(struct dot11_lmac_mib *mib) {
  // Clearing comes first because it wipes the whole record: the BSSID, the associated count and
  // the capability bits stay zero until the caller fills them in.
  memset(mib, 0, sizeof *mib);
  mib->auth_timeout.set(195);
  mib->assoc_timeout.set(195);
  mib->inactivity_multiplier = 3;
  mib->max_idle_period.set(292);
  mib->obss_scan_interval.set(300);
  mib->obss_delay_factor = 5;
  mib->obss_activity_threshold = 25;
  mib->obss_passive_dwell.set(20);
  mib->obss_active_dwell.set(10);
  mib->obss_passive_total.set(200);
  mib->obss_active_total.set(20);
  mib->edca[DOT11_AC_BE] = edca_of(15, 1023, 3, 0);
  mib->edca[DOT11_AC_BK] = edca_of(15, 1023, 7, 0);
  // The last argument counts units of 32 microseconds, so 94 allows 3.008 ms and 47 below allows
  // 1.504 ms.
  mib->edca[DOT11_AC_VI] = edca_of(7, 15, 2, 94);
  mib->edca[DOT11_AC_VO] = edca_of(3, 7, 2, 47);
}

int dot11_lmac_mib_tune_check(const struct dot11_lmac_mib *current, const struct dot11_lmac_mib *update) {
  if (memcmp(current->bssid, update->bssid, sizeof current->bssid) != 0) {
    errno = EINVAL;
    return -1;
  }
  // The count comes from the current record; the one in the update is ignored.
  if (current->associated.get() != 0) {
    errno = EBUSY;
    return -1;
  }
  return 0;
}

int dot11_lsta_mib_tune(struct dot11_lsta_mib *sta, const struct dot11_lsta_mib *update) {
  if (update->ssid_len > 32) {
    errno = EINVAL;
    return -1;
  }
  memcpy(sta->ssid, update->ssid, sizeof sta->ssid);
  // The whole array was copied, so this ends even a 32-octet SSID with a zero byte.
  sta->ssid[32] = '\0';
  sta->ssid_len = update->ssid_len;
  sta->check_interval = update->check_interval;
  // Only the hidden bit is replaced; the station's other flags survive whatever the update holds
  // there.
  u32 flags = sta->flags.get() & ~DOT11_LSTA_SSID_HIDDEN;
  sta->flags.set(flags | (update->flags.get() & DOT11_LSTA_SSID_HIDDEN));
  return 0;
}

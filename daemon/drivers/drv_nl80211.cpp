// nl80211 driver back end.
#include "daemon/drivers/drv_nl80211.h"

#include <cerrno>

struct pvnd_drv *pvnd_drv_nl80211_open(u32, int) {
  errno = EOPNOTSUPP;
  return nullptr;
}

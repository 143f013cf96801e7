// The back-end table and the probe over it.
#include "daemon/drivers/drv.h"

#include <cerrno>

// Tries the three open functions in fixed order and returns the first driver object; errno starts
// as EOPNOTSUPP for back ends that leave it alone.
const pvnd_drv_open_fn pvnd_drv_backends[PVND_DRV_BACKENDS] = {
    pvnd_drv_nl80211_open,
    pvnd_drv_realtek_open,
    pvnd_drv_broadcom_open,
};

struct pvnd_drv *pvnd_drv_probe(u32 ifindex, int band) {
  errno = EOPNOTSUPP;
  for (pvnd_drv_open_fn open : pvnd_drv_backends)
    if (struct pvnd_drv *drv = open(ifindex, band))
      return drv;
  return nullptr;
}

// Broadcom back end: radios of the "wl" driver, recognised through its
// private ioctl.
#include "daemon/drivers/drv_vendor.h"
#include "daemon/drivers/wl.h"

struct pvnd_drv *pvnd_drv_broadcom_open(u32 ifindex, int) {
  return pvnd_drv_vendor_open(ifindex, "Broadcom", wl_probe, &pvnd_drv_vendor_ops);
}

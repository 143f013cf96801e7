// Realtek back end: radios of the vendor driver that speaks wireless
// extensions.
#include "daemon/drivers/drv_vendor.h"
#include "netlink/wext.h"

struct pvnd_drv *pvnd_drv_realtek_open(u32 ifindex, int) {
  return pvnd_drv_vendor_open(ifindex, "Realtek", wext_probe, &pvnd_drv_vendor_ops);
}

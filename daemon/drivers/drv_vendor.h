// The vendor back ends (Broadcom, Realtek): they recognise a radio through
// the vendor's private ioctl and report its MAC address and vendor name;
// their radio operations log "UNIMPLEMENTED" and fail.
#pragma once

#include "daemon/drivers/drv.h"

struct pvnd_drv_vendor {
  struct pvnd_drv drv;  // common part, first
  int fd;               // ioctl socket
};
static_assert(offsetof(struct pvnd_drv_vendor, drv) == 0);

// Recognise the named interface on the ioctl socket: 0 with its MAC, else -1.
typedef int (*pvnd_drv_vendor_probe_fn)(int fd, const char *ifname, u8 mac[6]);

// Open a vendor radio: NULL (errno set) when the interface has no name, the
// socket cannot be made, the probe refuses it or memory runs out.
struct pvnd_drv *pvnd_drv_vendor_open(u32 ifindex, const char *vendor, pvnd_drv_vendor_probe_fn probe,
                                      const struct pvnd_drv_ops *ops);

// The slots that both vendor back ends share.
void pvnd_drv_vendor_destroy(struct pvnd_drv *drv);
int pvnd_drv_vendor_tune_phy(struct pvnd_drv *drv, const struct dot11_phy_mib *wanted);
int pvnd_drv_vendor_alloc_bss(struct pvnd_drv *drv, u32 ifindex);
int pvnd_drv_vendor_start_vif(struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_mib *bss,
                              const struct packet *beacon);
int pvnd_drv_vendor_update_vif(struct pvnd_drv *drv, u32 ifindex, const struct packet *beacon);
void pvnd_drv_vendor_release_bss(struct pvnd_drv *drv, u32 ifindex);
int pvnd_drv_vendor_add_sta(struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_sta *sta);
int pvnd_drv_vendor_del_sta(struct pvnd_drv *drv, u32 ifindex, const u8 *mac);
// Slots without a vendor implementation: -1 with EOPNOTSUPP, nothing logged.
int pvnd_drv_vendor_get_sta(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, struct dot11_stats *out);
int pvnd_drv_vendor_install_key(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u32 cipher, u8 key_index,
                                const u8 *key, size_t key_length);
int pvnd_drv_vendor_remove_key(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u8 key_index);
int pvnd_drv_vendor_get_key_tsc(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u8 key_index, u64 *tsc);
int pvnd_drv_vendor_event(struct pvnd_drv *drv);
int pvnd_drv_vendor_get_mic_failure(struct pvnd_drv *drv, u32 *ifindex, u8 mac[6]);

// The vendor slot table, shared by both back ends.
extern const struct pvnd_drv_ops pvnd_drv_vendor_ops;

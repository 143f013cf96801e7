// Common part of the vendor back ends.
#include "daemon/drivers/drv_vendor.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "text.h"

// Recognises a vendor radio and supplies the slot table it runs with. Opening resolves the
// interface name, makes a packet socket, lets the vendor's probe fill in the MAC over it and only
// then allocates the record, so a refused probe leaves just the socket to undo. The caller holds a
// pointer to the common part, which the destroy slot turns back into the whole record. The other
// slots fail with EOPNOTSUPP, save the BSS release, which has no result to return.
struct pvnd_drv *pvnd_drv_vendor_open(u32 ifindex, const char *vendor, pvnd_drv_vendor_probe_fn probe,
                                      const struct pvnd_drv_ops *ops) {
  char ifname[IF_NAMESIZE];
  if (!if_indextoname(ifindex, ifname))
    return nullptr;
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create socket: %s", strerror(errno));
    return nullptr;
  }
  u8 mac[6] = {};
  if (probe(fd, ifname, mac) < 0) {
    // close may change errno, so the probe's reason is kept across it for the caller.
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  auto *v = static_cast<struct pvnd_drv_vendor *>(calloc(1, sizeof(struct pvnd_drv_vendor)));
  if (!v) {
    close(fd);
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to allocate memory");
    // Set last, since both the close and the log call could overwrite errno.
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(v->drv.phy.mac, mac, 6);
  strlcpy(v->drv.phy.manufacturer, vendor, sizeof v->drv.phy.manufacturer);
  // The zero that calloc leaves would be a valid descriptor number, so "none" has to be stored as
  // -1.
  v->drv.event_fd = -1;
  v->drv.ops = *ops;
  // From here the record owns the socket, and the destroy slot closes it.
  v->fd = fd;
  return &v->drv;
}

void pvnd_drv_vendor_destroy(struct pvnd_drv *drv) {
  if (!drv)
    return;
  // The cast holds because drv sits at offset 0, which the header asserts.
  auto *v = reinterpret_cast<struct pvnd_drv_vendor *>(drv);
  close(v->fd);
  free(v);
}

// The radio operations that the vendor drivers do not offer.
static int unimplemented() {
  // Slots that log do so before coming here, so logging cannot overwrite this errno.
  errno = EOPNOTSUPP;
  return -1;
}

int pvnd_drv_vendor_tune_phy(struct pvnd_drv *, const struct dot11_phy_mib *) {
  log_always(MOD_PORTVANED, "UNIMPLEMENTED");
  return unimplemented();
}

int pvnd_drv_vendor_alloc_bss(struct pvnd_drv *, u32) {
  log_always(MOD_PORTVANED, "UNIMPLEMENTED");
  return unimplemented();
}

int pvnd_drv_vendor_start_vif(struct pvnd_drv *, u32, const struct dot11_lmac_mib *, const struct packet *) {
  log_always(MOD_PORTVANED, "UNIMPLEMENTED");
  return unimplemented();
}

int pvnd_drv_vendor_update_vif(struct pvnd_drv *, u32, const struct packet *) {
  log_always(MOD_PORTVANED, "UNIMPLEMENTED");
  return unimplemented();
}

void pvnd_drv_vendor_release_bss(struct pvnd_drv *, u32) { log_always(MOD_PORTVANED, "UNIMPLEMENTED"); }

int pvnd_drv_vendor_add_sta(struct pvnd_drv *, u32, const struct dot11_lmac_sta *) {
  log_always(MOD_PORTVANED, "UNIMPLEMENTED");
  return unimplemented();
}

int pvnd_drv_vendor_del_sta(struct pvnd_drv *, u32, const u8 *) {
  log_always(MOD_PORTVANED, "UNIMPLEMENTED");
  return unimplemented();
}

int pvnd_drv_vendor_get_sta(struct pvnd_drv *, u32, const u8 *, struct dot11_stats *) { return unimplemented(); }

int pvnd_drv_vendor_install_key(struct pvnd_drv *, u32, const u8 *, u32, u8, const u8 *, size_t) {
  return unimplemented();
}

int pvnd_drv_vendor_remove_key(struct pvnd_drv *, u32, const u8 *, u8) { return unimplemented(); }

int pvnd_drv_vendor_get_key_tsc(struct pvnd_drv *, u32, const u8 *, u8, u64 *) { return unimplemented(); }

int pvnd_drv_vendor_event(struct pvnd_drv *) { return unimplemented(); }

int pvnd_drv_vendor_get_mic_failure(struct pvnd_drv *, u32 *, u8 *) { return unimplemented(); }

// Filled by position: the entries must keep the order in which struct pvnd_drv_ops declares its
// slots.
const struct pvnd_drv_ops pvnd_drv_vendor_ops = {
    pvnd_drv_vendor_destroy,     pvnd_drv_vendor_tune_phy,   pvnd_drv_vendor_alloc_bss,
    pvnd_drv_vendor_start_vif,   pvnd_drv_vendor_update_vif, pvnd_drv_vendor_release_bss,
    pvnd_drv_vendor_add_sta,     pvnd_drv_vendor_del_sta,    pvnd_drv_vendor_get_sta,
    pvnd_drv_vendor_install_key, pvnd_drv_vendor_remove_key, pvnd_drv_vendor_get_key_tsc,
    pvnd_drv_vendor_event,       pvnd_drv_vendor_get_mic_failure,
};

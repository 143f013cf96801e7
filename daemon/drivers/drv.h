// The WLAN driver layer: one radio's kernel driver behind one object, so
// that the Radiotap device and the radio node tune the radio, run BSSes on
// it, admit stations and install keys without knowing which driver
// interface the radio speaks. A radio is opened through the probe table of
// back ends, tried in a fixed order; the first that accepts the interface
// returns the object. The layer keeps no global state; it is linked into
// portvaned and into pvn (for its local `info` command).
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"
#include "packet.h"
#include "wlan/mib.h"

struct dot11_lmac_sta;
struct pvnd_drv;

// BSS interfaces per radio.
constexpr unsigned PVND_MAX_VIFS = 32;

// Operation slots, in slot order. ifindex is the interface of one BSS of the
// radio; every int result is -1 on failure with errno set, unless said
// otherwise.
struct pvnd_drv_ops {
  // Release the back-end state and free the object; NULL is ignored.
  void (*destroy)(struct pvnd_drv *drv);
  // Apply the wanted PHY record; afterwards drv->phy holds what the radio uses.
  int (*tune_phy)(struct pvnd_drv *drv, const struct dot11_phy_mib *wanted);
  // Make the interface an access point of this radio.
  int (*alloc_bss)(struct pvnd_drv *drv, u32 ifindex);
  // Start beaconing with a copy of the template (the caller keeps its packet).
  int (*start_vif)(struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_mib *bss,
                   const struct packet *beacon);
  // Make the running BSS follow drv's current records and the new template.
  int (*update_vif)(struct pvnd_drv *drv, u32 ifindex, const struct packet *beacon);
  // Stop the interface and free its slot; an unknown interface is ignored.
  void (*release_bss)(struct pvnd_drv *drv, u32 ifindex);
  // Add and authorise a station: its association ID (0 or more).
  int (*add_sta)(struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_sta *sta);
  // Remove a station (callers pass the station object, which begins with
  // the MAC); callers ignore the result.
  int (*del_sta)(struct pvnd_drv *drv, u32 ifindex, const u8 *mac);
  // The driver's counters of the station.
  int (*get_sta)(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, struct dot11_stats *out);
  // Install a key as the default key of its kind; a group MAC (bit 0 of the
  // first byte) or NULL installs a group key. cipher is the suite word.
  int (*install_key)(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u32 cipher, u8 key_index,
                     const u8 *key, size_t key_length);
  // Callers ignore the result.
  int (*remove_key)(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u8 key_index);
  // The key's transmit sequence counter.
  int (*get_key_tsc)(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u8 key_index, u64 *tsc);
  // Read one pending event: PVND_DRV_EVENT_*, or -1 for anything else.
  int (*event)(struct pvnd_drv *drv);
  // The interface and station of the last event when it was a MIC failure.
  int (*get_mic_failure)(struct pvnd_drv *drv, u32 *ifindex, u8 mac[6]);
};

// Results of the event slot.
constexpr int PVND_DRV_EVENT_CHANNEL_SWITCH = 1;  // drv->phy already holds the new channel
constexpr int PVND_DRV_EVENT_MIC_FAILURE = 2;     // get_mic_failure tells where

// The driver object of one radio, allocated zeroed by its back end's open
// function and owned by whoever opened it. Back ends put their own state
// after it.
struct pvnd_drv {
  struct dot11_phy_mib phy;    // the radio as the driver reports it (Get-PHY)
  struct dot11_lmac_mib lmac;  // its capabilities as the low MAC needs them
  int event_fd;                // readable when the driver has an event; -1: none
  struct pvnd_drv_ops ops;     // the back end's implementation
};
static_assert(offsetof(struct pvnd_drv, phy) == 0);
static_assert(offsetof(struct pvnd_drv, lmac) == 136);

// A back end's open function: (ifindex of the radio's interface, band
// number or -1 for no preference) -> a driver object, or NULL with errno.
typedef struct pvnd_drv *(*pvnd_drv_open_fn)(u32 ifindex, int band);

constexpr unsigned PVND_DRV_BACKENDS = 3;
// The probe table: nl80211, Realtek, Broadcom.
extern const pvnd_drv_open_fn pvnd_drv_backends[PVND_DRV_BACKENDS];

struct pvnd_drv *pvnd_drv_nl80211_open(u32 ifindex, int band);
struct pvnd_drv *pvnd_drv_realtek_open(u32 ifindex, int band);
struct pvnd_drv *pvnd_drv_broadcom_open(u32 ifindex, int band);

// Try the back ends in table order; the first object returned, or NULL with
// the errno that the last back end left (EOPNOTSUPP when none set one).
struct pvnd_drv *pvnd_drv_probe(u32 ifindex, int band);

// Destroy through the object's own slot; NULL is ignored.
static inline void pvnd_drv_destroy(struct pvnd_drv *drv) {
  if (drv)
    drv->ops.destroy(drv);
}

// Test-only settings, read from the environment when a radio is opened:
// the path of a UNIX stream socket on which a simulated nl80211 peer hands
// out the two descriptors of a generic-netlink session, and the directory
// that stands for /sys.
constexpr const char *PVND_DRV_PEER_ENV = "PV_NL80211_PEER";
constexpr const char *PVND_DRV_SYSFS_ENV = "PV_SYSFS_ROOT";

// The Radiotap device: the daemon's port to one radio. It reads and writes
// raw 802.11 frames behind Radiotap headers on a monitor interface through a
// packet socket whose classic BPF filter keeps the frames of other BSSes in
// the kernel, and hands each frame to the flow of its (BSS, station) pair.
// It owns the radio's driver object, opened through the first WLAN driver
// back end that accepts the interface, and the radio's PHY and protection
// state; radio nodes and the PHY and LMAC requests reach both only through
// the radio API below.
#pragma once

#include <linux/filter.h>

#include <span>

#include "basetypes.h"
#include "daemon/core/device.h"
#include "daemon/core/fdio.h"
#include "wlan/phy.h"

struct dot11_lmac_mib;
struct dot11_lmac_sta;
struct dot11_stats;
struct packet;
struct pvnd_control;
struct pvnd_drv;

// BSS interfaces that one radio serves at most.
constexpr u32 PVND_RADIOTAP_MAX_BSS = 32;
// Frames read per readiness of the monitor socket.
constexpr u32 PVND_RADIOTAP_RECV_BATCH = 16;
// Bytes the radio adds to the interface MTU for the port MTU.
constexpr u16 PVND_RADIOTAP_OVERHEAD = 8;
// Instructions of the kernel receive filter.
constexpr u32 PVND_RADIOTAP_FILTER_LENGTH = 27;

// Flag bits of the port record for the radio's XDP program and offload.
constexpr u16 PVND_RADIOTAP_PORT_FRAGMENT = 0x0010;  // the "fragment" feature was on at attach

// Frames the receive chain dropped, by reason. The names are those of the
// counter table, in member order.
struct pvnd_radiotap_drops {
  u64 short_frames;   // head fragment or frame shorter than its headers
  u64 bad_version;    // Radiotap version other than 0
  u64 bad_fcs;        // the radio flagged a bad frame check sequence
  u64 tx_reports;     // transmit reports other than acknowledged Null frames
  u64 foreign_null;   // Null frames addressed to no BSS of the radio
  u64 beacons;        // Beacons, given to the PHY state only
  u64 no_port;        // flows whose node has no port on this device
};
constexpr u32 PVND_RADIOTAP_DROPS = sizeof(struct pvnd_radiotap_drops) / sizeof(u64);

struct pvnd_radiotap_counter {
  const char *name;
  u64 pvnd_radiotap_drops::*member;
};
extern const struct pvnd_radiotap_counter pvnd_radiotap_counters[PVND_RADIOTAP_DROPS];

// The device object; the common part comes first.
struct pvnd_radiotap_dev {
  struct pvnd_dev dev;                    // common part (encapsulation 2, link overhead 8)
  struct pvnd_sock sock;                  // the monitor socket (bound packet address, protocol 0, static)
  struct pvnd_fdio fdio;                  // receive-buffer set of the monitor socket
  struct pvnd_drv *driver;                // the radio's driver object, NULL until probed
  struct dot11_phy phy;                   // PHY record (Get-PHY), callbacks, protection state
  u32 nbss;                               // BSS MAC addresses in use
  u8 bss[PVND_RADIOTAP_MAX_BSS][6];       // BSS MAC addresses, in use order
  int saved_flags;                        // interface flags found at creation, -1 before
  int xdp_map_fd;                         // flow map of the attached XDP program, -1 when none
  bool drv_reader;                        // the driver's event descriptor is served
  struct pvnd_radiotap_drops drops;       // receive-chain drops
};

static inline struct pvnd_radiotap_dev *pvnd_radiotap_of(struct pvnd_dev *dev) {
  return reinterpret_cast<struct pvnd_radiotap_dev *>(dev);
}

// The kind's description, registered for encapsulation 2 (Radiotap).
extern const struct pvnd_dev_desc pvnd_radiotap_desc;

// ---- Device ----

// Opens the radio's driver: the WLAN back ends in their probe order (the
// driver layer's probe); tests put a back end of their own here.
typedef struct pvnd_drv *(*pvnd_radiotap_probe_fn)(u32 ifindex, int band);
extern pvnd_radiotap_probe_fn pvnd_radiotap_probe;

// Add-Device's constructor for encapsulation Radiotap: the device with one
// reference, or NULL with errno (logged).
struct pvnd_dev *pvnd_radiotap_create(struct pvnd_control *state, u32 ifindex);
void pvnd_radiotap_destroy(struct pvnd_dev *dev);

// Read callbacks: the monitor socket (argument: the device) and the driver's
// event descriptor.
void pvnd_radiotap_recv_cb(void *dev, int fd);
void pvnd_radiotap_drv_event_cb(void *dev, int fd);

// The receive chain of a frame read from the monitor socket (or injected):
// 0 when it was delivered or dropped, -1 when it went to the Divert
// subscribers. The caller keeps its reference.
int pvnd_radiotap_receive(struct pvnd_dev *dev, struct packet *frame, struct pvnd_sock *sock);
// The transmit chain: a frame that starts with its Radiotap header; what
// the send returned. The caller keeps its reference.
int pvnd_radiotap_transmit(struct pvnd_dev *dev, struct packet *frame, struct pvnd_flow *flow, u8 *param);

// ---- Receive filter ----

// The address pattern and mask of the filter: mac (when not NULL) and every
// BSS MAC merged; all zero with a full mask when there is none.
void pvnd_radiotap_filter_pattern(std::span<const u8[6]> bss, const u8 *mac, u8 pattern[6], u8 mask[6]);
// The 27-instruction program for a pattern and mask.
void pvnd_radiotap_filter_program(const u8 pattern[6], const u8 mask[6],
                                  struct sock_filter program[PVND_RADIOTAP_FILTER_LENGTH]);
// Build and attach the filter for the BSS list plus mac (may be NULL): 0 or
// -1 (logged).
int pvnd_radiotap_set_rx_filter(struct pvnd_dev *dev, const u8 *mac);

// ---- Radio API ----
// Each fails with EOPNOTSUPP for a device that is not a Radiotap device
// (or has no driver operation for the call).

int pvnd_radiotap_get_phy(struct pvnd_dev *dev, struct dot11_phy_mib *out);
int pvnd_radiotap_tune_phy(struct pvnd_dev *dev, const struct dot11_phy_mib *tuning);
int pvnd_radiotap_get_lmac(struct pvnd_dev *dev, struct dot11_lmac_mib *out);
// Claim a BSS interface with its MAC: EBUSY with 32 in use; the filter is
// rebuilt first, then the driver called.
int pvnd_radiotap_alloc_bss(struct pvnd_dev *dev, u32 bss, const u8 *mac);
int pvnd_radiotap_start_vif(struct pvnd_dev *dev, u32 bss, const struct dot11_lmac_mib *lmac,
                            struct packet *beacon);
int pvnd_radiotap_update_vif(struct pvnd_dev *dev, u32 bss, struct packet *beacon);
// Give a BSS interface back; the MAC leaves the list when it is there.
int pvnd_radiotap_release_bss(struct pvnd_dev *dev, u32 bss, const u8 *mac);
// The association ID (0 or more) of a station the driver added, or -1.
int pvnd_radiotap_add_sta(struct pvnd_dev *dev, u32 bss, const struct dot11_lmac_sta *sta);
int pvnd_radiotap_del_sta(struct pvnd_dev *dev, u32 bss, const struct dot11_lmac_sta *sta);
int pvnd_radiotap_get_sta(struct pvnd_dev *dev, u32 bss, const u8 *mac, struct dot11_stats *out);
int pvnd_radiotap_install_key(struct pvnd_dev *dev, u32 bss, const u8 *mac, u32 suite, u8 index, const u8 *key,
                              u8 length);
int pvnd_radiotap_remove_key(struct pvnd_dev *dev, u32 bss, const u8 *mac, u8 index);
int pvnd_radiotap_get_key_tsc(struct pvnd_dev *dev, u32 bss, const u8 *mac, u8 index, u64 *tsc);

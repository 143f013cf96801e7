// The Radio node: the low MAC of one BSS between the radio's Radiotap
// device (port 0) and the 802.11 side of the chain (port 1).
#include "daemon/nodes/radio.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "netif.h"
#include "packet.h"
#include "scheduler.h"
#include "crypto/secure.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"
#include "daemon/devices/radiotap.h"
#include "daemon/nodes/route.h"
#include "daemon/nodes/service.h"
#include "wlan/dot11.h"
#include "wlan/frame.h"
#include "wlan/ie.h"

namespace {

// Joins the low MAC of one BSS to the daemon's node and flow model, with each flow as one station.
// Attaching the Radiotap device claims the BSS, builds it with rebuild_bss and starts it in the
// driver; flows can be created only after that. Received frames lose their Radiotap header, pass
// dot11_lmac_rx and leave on the 802.11 port, while sent frames pass dot11_lmac_tx and get a new
// header. The low MAC calls back through lmac_ops to send, start timers and report stations.
// Driver counters are gathered by polling into per-flow and per-node totals, which the control
// operations read.
constexpr u32 DOT11_HEADER = 24;
constexpr unsigned RADIO_PORT = 0;
constexpr unsigned DOT11_PORT = 1;

// Receive-chain steps (port 0) and transmit-chain steps (port 1).
enum : s8 { RX_DECAP = 0, RX_LMAC = 1, RX_OUTPUT = 2 };
enum : s8 { TX_LMAC = 0, TX_ENCAP = 1, TX_OUTPUT = 2 };

// The low MAC knows only its own structures, so its callbacks find the node or flow by address.
// This holds only for a BSS or station embedded in a pvnd_radio_node or pvnd_radio_flow.
struct pvnd_radio_node *node_of_bss(struct dot11_lmac_bss *bss) {
  return container_of(bss, struct pvnd_radio_node, bss);
}
struct pvnd_radio_flow *flow_of_sta(struct dot11_lmac_sta *sta) {
  return container_of(sta, struct pvnd_radio_flow, sta);
}
u32 bss_ifindex(const struct pvnd_node *node) { return node->mib.radio_ifindex.get(); }
struct pvnd_dev *radio_dev(struct pvnd_node *node) { return node->devices[RADIO_PORT]; }

// ---- BSS ----

// Start the BSS in the driver with the low MAC's template, or follow a
// started one to the new template; 0 while the low MAC has none.
int sync_bss(struct pvnd_radio_node *rn, struct pvnd_dev *dev) {
  // No template is no error: the driver is left as it is, and a later refresh can still start the
  // BSS.
  struct packet *beacon = dot11_lmac_get_template(&rn->bss);
  if (!beacon)
    return 0;
  u32 ifindex = bss_ifindex(&rn->node);
  if (rn->started)
    return pvnd_radiotap_update_vif(dev, ifindex, beacon);
  // The flag is set only on success, so after a failed start the next call tries to start again
  // instead of updating a BSS that the driver does not run.
  int rc = pvnd_radiotap_start_vif(dev, ifindex, &rn->bss.mib, beacon);
  if (rc == 0)
    rn->started = true;
  return rc;
}

// Build the low MAC's BSS from the records and the extra elements (length
// 0: the stored template), refresh its beacon and synchronise the driver;
// the elements become the stored template.
int rebuild_bss(struct pvnd_radio_node *rn, struct pvnd_dev *dev, const struct dot11_phy_mib *phy,
                const struct dot11_lmac_mib *lmac, const u8 *extra, u32 length);

// The ready flag makes a second call do nothing, so detach, destroy and the error paths may each
// call this without knowing whether another already did.
void purge_bss(struct pvnd_radio_node *rn) {
  if (!rn->ready)
    return;
  dot11_lmac_purge_bss(&rn->bss);
  rn->ready = false;
}

// ---- Low-MAC callbacks ----

// Put the Radiotap header in front and send the frame to the radio.
int transmit_encap(struct pvnd_flow *flow, struct packet *frame) {
  // A flow with the resequence flag gets the 8-byte header without fields and a cleared sequence
  // number; other flows get the 10-byte header, whose TX flags tell the driver to keep the number
  // already in the frame.
  bool bare = (flow->mib.flags.get() & PVND_FLOW_RESEQUENCE) != 0;
  u32 rtlen = bare ? PVND_RADIO_RT_BARE : PVND_RADIO_RT_TXFLAGS;
  if (packet_headroom(frame) < rtlen) {
    log_msg(1, MOD_PORTVANED, "Insufficient headroom %zu bytes", static_cast<size_t>(packet_headroom(frame)));
    return -1;
  }
  // The driver numbers the frame itself: only the fragment number stays.
  if (bare && packet_headsize(frame) >= DOT11_HEADER) {
    // Bytes 22 and 23 are the little-endian sequence control field: four bits of fragment number
    // below twelve bits of sequence number. For example, 53 12 (sequence 0x125, fragment 3)
    // becomes 03 00.
    frame->data[22] &= 0x0f;
    frame->data[23] = 0;
  }
  (void)packet_push(frame, rtlen);
  u8 *rt = frame->data;
  // The zeroed bytes also serve as version, padding and, in the bare header, the empty field
  // bitmap. The long header comes out as 00 00 0a 00 00 80 00 00 10 00: length 10, bit 15 for the
  // TX-flags field, then its value.
  memset(rt, 0, rtlen);
  dot11_put_le16(rt + 2, static_cast<u16>(rtlen));
  if (!bare) {
    dot11_put_le32(rt + 4, 1u << 15);
    dot11_put_le16(rt + 8, PVND_RADIO_TX_NOSEQ);
  }
  PVND_TAG(frame)->hdrlen = static_cast<u16>(rtlen);
  // One past the last step, here 3, marks the transmit chain as finished before the frame leaves
  // the node.
  PVND_TAG(frame)->step = TX_OUTPUT + 1;
  return pvnd_flow_output(flow, RADIO_PORT, frame);
}

// Shared by the data path and lmac_forward, so frames that the low MAC hands up later leave with
// the same tag as those passed on at once.
int receive_output(struct pvnd_flow *flow, struct packet *frame) {
  PVND_TAG(frame)->hdrlen = DOT11_HEADER;
  PVND_TAG(frame)->step = RX_OUTPUT + 1;
  return pvnd_flow_output(flow, DOT11_PORT, frame);
}

// The callback has no result to give back, so a failed transmission is not reported to the low
// MAC.
void lmac_send(struct dot11_lmac_sta *sta, struct packet *frame) { (void)transmit_encap(&flow_of_sta(sta)->flow, frame); }

void lmac_forward(struct dot11_lmac_sta *sta, struct packet *frame) {
  (void)receive_output(&flow_of_sta(sta)->flow, frame);
}

// Returns the AID from the driver, or its negative result; the notification and the route change
// happen only once the driver has accepted the station.
int lmac_associated(struct dot11_lmac_sta *sta) {
  struct pvnd_radio_flow *rf = flow_of_sta(sta);
  struct pvnd_node *node = rf->flow.node;
  // Makes the next poll count the driver's numbers in full: with last at zero, a first reading of
  // 40 adds 40, and a following one of 65 adds 25.
  memset(&rf->last, 0, sizeof rf->last);
  int aid = pvnd_radiotap_add_sta(radio_dev(node), bss_ifindex(node), sta);
  if (aid >= 0) {
    pvnd_ctl_notify_associated(node->owner, &rf->flow);
    pvnd_route_station_changed(&rf->flow, true);
  }
  return aid;
}

// Undoes lmac_associated. The flow must still be attached to its node here, since the device, the
// interface and the owner are all reached through it.
void lmac_gone(struct dot11_lmac_sta *sta) {
  struct pvnd_radio_flow *rf = flow_of_sta(sta);
  struct pvnd_node *node = rf->flow.node;
  // Polled before the driver's station is deleted, because its counters could not be read
  // afterwards and the traffic since the last poll would be missing from the totals.
  pvnd_radio_poll(&rf->flow);
  (void)pvnd_radiotap_del_sta(radio_dev(node), bss_ifindex(node), sta);
  pvnd_ctl_notify_disassociated(node->owner, &rf->flow, sta->mib.disassoc_reason.get());
  pvnd_route_station_changed(&rf->flow, false);
}

// Regenerates the beacon from the radio's current PHY record and passes it to the driver. If the
// record cannot be read, the old beacon stays in use.
void lmac_refresh(struct dot11_lmac_bss *bss) {
  struct pvnd_radio_node *rn = node_of_bss(bss);
  struct pvnd_dev *dev = radio_dev(&rn->node);
  struct dot11_phy_mib phy;
  if (pvnd_radiotap_get_phy(dev, &phy) < 0)
    return;
  dot11_lmac_update_beacon(bss, &phy);
  (void)sync_bss(rn, dev);
}

// The low MAC has no scheduler of its own; its timers run on the one of the node's owner, and
// lmac_timer_stop must cancel them on the same one.
void lmac_timer_start(struct dot11_lmac_bss *bss, struct timer *timer, u32 ms, timer_callback callback) {
  sched_add_timer(node_of_bss(bss)->node.owner->sched, timer, ms, callback);
}

void lmac_timer_stop(struct dot11_lmac_bss *bss, struct timer *timer) {
  sched_cancel(node_of_bss(bss)->node.owner->sched, timer);
}

// The station's requests go up to the Service flow behind the 802.11 port;
// a manager that takes that flow's frames decides them.
bool lmac_manager_attached(struct dot11_lmac_sta *sta) {
  // A flow without a peer on the 802.11 port counts as having no manager.
  const struct pvnd_flow *peer = flow_of_sta(sta)->flow.peers[DOT11_PORT];
  return peer && pvnd_service_managed(peer);
}

// The initialiser goes by position, so the entries must keep the member order of dot11_lmac_ops;
// the sixth callback is left null.
constexpr struct dot11_lmac_ops lmac_ops = {lmac_send,        lmac_forward,    lmac_associated,      lmac_gone,
                                            lmac_refresh,     nullptr,         lmac_timer_start,     lmac_timer_stop,
                                            lmac_manager_attached};

int rebuild_bss(struct pvnd_radio_node *rn, struct pvnd_dev *dev, const struct dot11_phy_mib *phy,
                const struct dot11_lmac_mib *lmac, const u8 *extra, u32 length) {
  if (length == 0) {
    extra = rn->template_;
    length = rn->template_length;
  }
  // The elements may be the stored template itself.
  u8 elements[PVND_RADIO_TEMPLATE_MAX];
  // A longer input is cut to the size of the local buffer; tune_template refuses such lengths
  // beforehand.
  length = std::min(length, PVND_RADIO_TEMPLATE_MAX);
  memcpy(elements, extra, length);
  // A BSS that ran before runs on as it was when the new one cannot be
  // built or the driver refuses it: the driver still runs the old one.
  const bool was_ready = rn->ready;
  // Copied by value because purging and initialising work on the same rn->bss that holds the
  // record.
  const struct dot11_lmac_mib previous = rn->bss.mib;
  // Rebuilds from the previous record and rn->template_, which still holds the old elements
  // because it is overwritten only after full success. Without an earlier BSS it just leaves the
  // node not ready. The error is passed in by value, so the clean-up calls cannot change the errno
  // that the caller sees.
  auto restore = [&](int error) {
    purge_bss(rn);
    if (was_ready && dot11_lmac_init_bss(&rn->bss, &previous, &lmac_ops, rn->node.owner->packet_pool, rn->template_,
                                         rn->template_length) == 0) {
      rn->ready = true;
      dot11_lmac_update_beacon(&rn->bss, phy);
    }
    errno = error;
    return -1;
  };
  purge_bss(rn);
  if (dot11_lmac_init_bss(&rn->bss, lmac, &lmac_ops, rn->node.owner->packet_pool, elements, length) < 0)
    return restore(EINVAL);
  rn->ready = true;
  dot11_lmac_update_beacon(&rn->bss, phy);
  if (sync_bss(rn, dev) < 0)
    return restore(errno);
  // Reached only when the low MAC and the driver have both taken the new BSS, so the stored
  // template matches what is running.
  memcpy(rn->template_, elements, length);
  rn->template_length = length;
  return 0;
}

// ---- Slots ----

int radio_attach(struct pvnd_node *node, unsigned port, struct pvnd_dev *dev) {
  if (port != RADIO_PORT)
    return 0;
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  struct dot11_phy_mib phy;
  struct dot11_lmac_mib lmac;
  if (pvnd_radiotap_get_phy(dev, &phy) < 0 || pvnd_radiotap_get_lmac(dev, &lmac) < 0)
    return -1;
  if (pvnd_radiotap_alloc_bss(dev, bss_ifindex(node), node->mib.bssid) < 0)
    return -1;
  // The device supplies the low-MAC defaults, but the BSS must carry this node's address.
  memcpy(lmac.bssid, node->mib.bssid, 6);
  rn->started = false;
  // Null with length 0 selects the stored template, so elements set before a detach are used
  // again; a new node has none, as its memory starts zeroed.
  if (rebuild_bss(rn, dev, &phy, &lmac, nullptr, 0) < 0) {
    // The BSS is not left claimed when it could not be built.
    int saved = errno;
    purge_bss(rn);
    (void)pvnd_radiotap_release_bss(dev, bss_ifindex(node), node->mib.bssid);
    rn->started = false;
    errno = saved;
    return -1;
  }
  return 0;
}

void radio_detach(struct pvnd_node *node, unsigned port) {
  if (port != RADIO_PORT)
    return;
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  purge_bss(rn);
  // The node's own device, or the one that its attach slot just took when
  // the device refused the node.
  struct pvnd_dev *dev = radio_dev(node);
  if (dev)
    (void)pvnd_radiotap_release_bss(dev, bss_ifindex(node), node->mib.bssid);
  // The driver no longer runs the BSS: a later attach starts it again.
  rn->started = false;
}

void radio_dev_changed(struct pvnd_node *node, unsigned port) {
  if (port != RADIO_PORT)
    return;
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  if (rn->ready)
    lmac_refresh(&rn->bss);
}

// Needs an attached device and an initialised BSS, since the station is bound to rn->bss from the
// start; otherwise fails with EBUSY.
struct pvnd_flow *radio_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                 const struct pvnd_fid *fid) {
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  if (!radio_dev(node) || !rn->ready) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(EBUSY));
    errno = EBUSY;
    return nullptr;
  }
  auto *rf = static_cast<struct pvnd_radio_flow *>(calloc(1, sizeof(struct pvnd_radio_flow)));
  if (!rf) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    errno = ENOMEM;
    return nullptr;
  }
  (void)pvnd_flow_init(&rf->flow, node, bssid, client, fid);
  dot11_lmac_init_sta(&rn->bss, &rf->sta, rf->flow.mib.pvnClientMAC);
  return &rf->flow;
}

// The station is torn down before pvnd_flow_fini, because the low-MAC callbacks still use the
// flow's node and peers.
void radio_destroy_flow(struct pvnd_flow *flow) {
  struct pvnd_radio_flow *rf = pvnd_radio_flow_of(flow);
  // An associated station leaves the BSS first: its AID, the BSS's count
  // and the driver's station go with it.
  if (rf->sta.bss && (rf->sta.state & DOT11_LMAC_ASSOCIATED) && radio_dev(flow->node))
    dot11_lmac_disassociate(&rf->sta);
  if (rf->sta.bss)
    dot11_lmac_purge_sta(&rf->sta);
  pvnd_flow_fini(flow);
  // A key installed but never activated may still be held here, so it is wiped before the memory
  // is freed.
  secure_memzero(&rf->key, sizeof rf->key);
  free(rf);
}

void radio_destroy(struct pvnd_node *node) {
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  purge_bss(rn);
  pvnd_node_purge(node);
  free(rn);
}

void radio_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  if (port == RADIO_PORT)
    pvnd_flow_output_mtu(flow, DOT11_PORT, std::clamp<ssize_t>(mtu - PVND_RADIOTAP_OVERHEAD, 0, 65535));
  else if (port == DOT11_PORT)
    pvnd_flow_output_mtu(flow, RADIO_PORT, std::clamp<ssize_t>(mtu + PVND_RADIOTAP_OVERHEAD, 0, 65535));
}

// ---- Control operations ----

int get_phy(struct pvnd_node *node, struct dot11_phy_mib *phy) {
  struct pvnd_dev *dev = radio_dev(node);
  if (!dev) {
    memset(phy, 0, sizeof *phy);
    return 0;
  }
  return pvnd_radiotap_get_phy(dev, phy);
}

// The settings come from the low MAC's record, but the counters are replaced by the node's totals,
// which are as recent as the last poll of each station.
int get_lmac(struct pvnd_node *node, struct dot11_lmac_mib *lmac) {
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  *lmac = rn->bss.mib;
  const struct dot11_stats &t = rn->totals;
  lmac->rx_frames.set(t.rx_fragments);
  lmac->tx_frames.set(t.tx_fragments);
  lmac->tx_failed.set(t.tx_failed);
  lmac->tx_retries.set(t.tx_retries);
  lmac->rx_octets.set(t.rx_octets);
  lmac->tx_octets.set(t.tx_octets);
  return 0;
}

// Changes the settings by rebuilding the whole BSS with the stored template. That would drop the
// stations, so it is refused with EBUSY while any is associated; a record for another BSSID gives
// EINVAL.
int tune_lmac(struct pvnd_node *node, const struct dot11_lmac_mib *lmac) {
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  if (memcmp(lmac->bssid, node->mib.bssid, 6) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (rn->bss.mib.associated.get() != 0) {
    errno = EBUSY;
    return -1;
  }
  struct pvnd_dev *dev = radio_dev(node);
  struct dot11_phy_mib phy;
  if (!dev) {
    errno = EBUSY;
    return -1;
  }
  if (pvnd_radiotap_get_phy(dev, &phy) < 0)
    return -1;
  struct dot11_lmac_mib record = *lmac;
  return rebuild_bss(rn, dev, &phy, &record, nullptr, 0);
}

// Returns the full stored length even when less was copied, so a caller can detect a short buffer:
// with 300 bytes stored and room for 100, it copies 100 and returns 300. A null buffer just asks
// for the length.
int get_template(struct pvnd_node *node, u8 *buffer, u32 capacity) {
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  if (buffer)
    memcpy(buffer, rn->template_, std::min(capacity, rn->template_length));
  return static_cast<int>(rn->template_length);
}

int tune_template(struct pvnd_node *node, const u8 *data, u32 length) {
  struct pvnd_radio_node *rn = pvnd_radio_of(node);
  struct pvnd_dev *dev = radio_dev(node);
  if (!dev) {
    errno = EBUSY;
    return -1;
  }
  if (length > PVND_RADIO_TEMPLATE_MAX) {
    errno = ENOBUFS;
    return -1;
  }
  // Length 0 has to be refused here, because rebuild_bss reads it as a request for the stored
  // template and would report success without changing the elements.
  if (length == 0 || !dot11_ie_validate(data, length)) {
    errno = EINVAL;
    return -1;
  }
  if (rn->bss.mib.associated.get() != 0) {
    errno = EBUSY;
    return -1;
  }
  struct dot11_phy_mib phy;
  if (pvnd_radiotap_get_phy(dev, &phy) < 0)
    return -1;
  // A copy, since rebuild_bss reinitialises the BSS that contains this record while still reading
  // from it.
  struct dot11_lmac_mib record = rn->bss.mib;
  return rebuild_bss(rn, dev, &phy, &record, data, length);
}

// Like get_lmac, but with the totals of this one station, which run on across its associations.
int get_lsta(struct pvnd_flow *flow, struct dot11_lsta_mib *lsta) {
  struct pvnd_radio_flow *rf = pvnd_radio_flow_of(flow);
  *lsta = rf->sta.mib;
  const struct dot11_stats &t = rf->totals;
  lsta->rx_frames.set(t.rx_fragments);
  lsta->tx_frames.set(t.tx_fragments);
  lsta->tx_failed.set(t.tx_failed);
  lsta->tx_retries.set(t.tx_retries);
  lsta->rx_octets.set(t.rx_octets);
  lsta->tx_octets.set(t.tx_octets);
  return 0;
}

int tune_lsta(struct pvnd_flow *flow, const struct dot11_lsta_mib *lsta) {
  struct pvnd_radio_flow *rf = pvnd_radio_flow_of(flow);
  if (!rf->sta.bss) {
    errno = EBUSY;
    return -1;
  }
  return dot11_lmac_set_ssid(&rf->sta, lsta);
}

// Takes one of two paths. A client address with the group bit set (the lowest bit of its first
// byte) means a group key, which goes to the driver at once. A pairwise key is only held in the
// flow until activate_key, replacing any key already waiting.
int install_key(struct pvnd_flow *flow, u32 suite, u8 index, const u8 *key, u8 length) {
  struct pvnd_radio_flow *rf = pvnd_radio_flow_of(flow);
  const u8 *client = flow->mib.pvnClientMAC;
  if (client[0] & 0x01)
    return pvnd_radiotap_install_key(radio_dev(flow->node), bss_ifindex(flow->node), client, suite, index, key,
                                     length);
  secure_memzero(&rf->key, sizeof rf->key);
  rf->key.suite = suite;
  rf->key.index = index;
  // Key material beyond the 32 bytes of the buffer is cut off: a length of 40 stores 32.
  rf->key.length = std::min<u8>(length, sizeof rf->key.key);
  memcpy(rf->key.key, key, rf->key.length);
  return 0;
}

// Moves the held pairwise key into the driver; ENOENT when none is waiting.
int activate_key(struct pvnd_flow *flow) {
  struct pvnd_radio_flow *rf = pvnd_radio_flow_of(flow);
  if (rf->key.suite == 0) {
    errno = ENOENT;
    return -1;
  }
  struct pvnd_radio_key key = rf->key;
  // Wiped before the driver is asked, so a held key is used once: after a driver failure it must
  // be installed again before another activation.
  secure_memzero(&rf->key, sizeof rf->key);
  int rc = pvnd_radiotap_install_key(radio_dev(flow->node), bss_ifindex(flow->node), flow->mib.pvnClientMAC,
                                     key.suite, key.index, key.key, key.length);
  // Keeps the driver's error across the wiping of the local copy.
  int saved = errno;
  secure_memzero(&key, sizeof key);
  errno = saved;
  return rc;
}

// Succeeds whatever the driver answers, so removing a key that is not there is no error. A
// pairwise key still waiting in the flow is not touched.
int remove_key(struct pvnd_flow *flow, u8 index) {
  (void)pvnd_radiotap_remove_key(radio_dev(flow->node), bss_ifindex(flow->node), flow->mib.pvnClientMAC, index);
  return 0;
}

// The key's transmit counter, big-endian like every body.
int get_key_tsc(struct pvnd_flow *flow, u8 index, u8 *tsc) {
  u64 counter = 0;
  if (pvnd_radiotap_get_key_tsc(radio_dev(flow->node), bss_ifindex(flow->node), flow->mib.pvnClientMAC, index,
                                &counter) < 0)
    return -1;
  // The first byte takes the top eight bits: a counter of 0x0102 ends in tsc[6] = 1 and tsc[7] =
  // 2, with zeros before them.
  for (int i = 0; i < 8; i++)
    tsc[i] = static_cast<u8>(counter >> (56 - 8 * i));
  return 0;
}

constexpr struct pvnd_node_ops radio_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.get_phy = get_phy;
  ops.get_lmac = get_lmac;
  ops.tune_lmac = tune_lmac;
  ops.get_template = get_template;
  ops.tune_template = tune_template;
  ops.get_lsta = get_lsta;
  ops.tune_lsta = tune_lsta;
  ops.install_key = install_key;
  ops.activate_key = activate_key;
  ops.remove_key = remove_key;
  ops.get_key_tsc = get_key_tsc;
  return ops;
}();

// Binds the slots above to the node type. The descriptor starts zeroed, so a slot that is not set
// here stays null.
constexpr struct pvnd_node_desc radio_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_RADIO;
  desc.ports[RADIO_PORT] = pvnd_port_type(PVND_ENCAP_RADIOTAP, 0, 0);
  desc.ports[DOT11_PORT] = pvnd_port_type(PVND_ENCAP_DOT11, 0, 0);
  desc.ops.ctl = &radio_ctl;
  desc.ops.destroy = radio_destroy;
  desc.ops.attach = radio_attach;
  desc.ops.detach = radio_detach;
  desc.ops.dev_changed = radio_dev_changed;
  desc.ops.new_flow = radio_new_flow;
  desc.ops.destroy_flow = radio_destroy_flow;
  desc.ops.input = pvnd_radio_input;
  desc.ops.mtu = radio_mtu;
  desc.ops.poll = pvnd_radio_poll;
  return desc;
}();

}  // namespace

// ---- Data path ----

int pvnd_radio_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  struct pvnd_radio_flow *rf = pvnd_radio_flow_of(flow);
  struct pvnd_tag *tag = PVND_TAG(packet);
  tag->step = 0;
  if (port == RADIO_PORT) {
    // The tag's header length comes from whoever delivered the frame and must lie within the first
    // buffer, as the pull below relies on it.
    assert(static_cast<size_t>(tag->hdrlen) <= packet_headsize(packet) &&
           "(size_t)(tag->hdrlen) <= packet_headsize(packet)");
    (void)packet_pull(packet, tag->hdrlen);
    // Two bytes are the frame control field, the least the low MAC needs to tell what kind of
    // frame it has.
    if (!rf->sta.bss || packet_headsize(packet) < 2)
      return -1;
    if (dot11_lmac_rx(&rf->sta, packet) < 0)
      return -1;
    return receive_output(flow, packet);
  }
  if (port == DOT11_PORT) {
    if (!rf->sta.bss || packet_headsize(packet) < 2)
      return -1;
    if (dot11_lmac_tx(&rf->sta, packet) < 0)
      return -1;
    return transmit_encap(flow, packet);
  }
  return -1;
}

// Adds what the driver counted since the last poll to the station's and the node's totals. Does
// nothing without a device, a BSS or a driver answer. lmac_gone calls it too, for the final
// counts.
void pvnd_radio_poll(struct pvnd_flow *flow) {
  struct pvnd_radio_flow *rf = pvnd_radio_flow_of(flow);
  struct pvnd_radio_node *rn = pvnd_radio_of(flow->node);
  struct pvnd_dev *dev = radio_dev(flow->node);
  if (!dev || !rf->sta.bss)
    return;
  struct dot11_stats now;
  memset(&now, 0, sizeof now);
  if (pvnd_radiotap_get_sta(dev, bss_ifindex(flow->node), flow->mib.pvnClientMAC, &now) < 0)
    return;
  struct dot11_stats delta = now;
  dot11_stats_sub(&delta, &rf->last);
  dot11_stats_add(&rf->totals, &delta);
  dot11_stats_add(&rn->totals, &delta);
  // Stored before last_tx is changed below, so the next difference is taken against the driver's
  // own numbers.
  rf->last = now;
  // The transmit count beyond what the station's record holds; a change since the last poll means
  // new traffic. With 120 in the driver and 20 in the record, sent is 100; if 100 was noted the
  // time stays, and at 101 it is set to the cached clock's seconds.
  u32 sent = now.tx_fragments - rf->sta.mib.tx_frames.get();
  if (sent != rf->tx_noted) {
    rf->tx_noted = sent;
    now.last_tx = static_cast<u32>(clock_now.sec);
  }
  // The counts are cleared because the totals already hold them; the low MAC gets just the
  // remaining fields, such as the time of the last transmission.
  struct dot11_stats activity = now;
  activity.rx_fragments = activity.tx_fragments = 0;
  activity.rx_octets = activity.tx_octets = 0;
  activity.rx_frames = activity.tx_frames = 0;
  activity.tx_failed = activity.tx_retries = 0;
  dot11_lmac_add_stats(&rf->sta, &activity);
}

// ---- Constructor ----

struct pvnd_node *pvnd_radio_create(struct pvnd_control *state, u32 ifindex) {
  auto *rn = static_cast<struct pvnd_radio_node *>(calloc(1, sizeof(struct pvnd_radio_node)));
  if (!rn) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create radio node: %s", strerror(ENOMEM));
    errno = ENOMEM;
    return nullptr;
  }
  struct pvnd_node *node = &rn->node;
  pvnd_node_setup(node, &radio_desc, state);
  // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
  // variable into its scope.
  char name[IF_NAMESIZE] = {};
  struct sockaddr hwaddr;
  int saved;
  if (!if_indextoname(ifindex, name)) {
    saved = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed get name for ifindex %u: %s", ifindex, strerror(saved));
    goto fail;
  }
  if (netif_get_hwaddr(&hwaddr, ifindex) < 0) {
    saved = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get hw address for interface %s: %s", name, strerror(saved));
    goto fail;
  }
  // The address is used as BSSID, so the interface must report the Ethernet hardware type; one in
  // monitor mode reports another type and fails with EPROTO.
  if (hwaddr.sa_family != ARPHRD_ETHER) {
    saved = EPROTO;
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Invalid hw protocol %u on %s", static_cast<unsigned>(hwaddr.sa_family),
            name);
    goto fail;
  }
  node->mib.radio_ifindex.set(ifindex);
  // Copies at most one byte less than the field holds; the zeroed allocation supplies the
  // terminator.
  memcpy(node->mib.ifname, name, std::min(sizeof node->mib.ifname - 1, strnlen(name, sizeof name)));
  memcpy(node->mib.bssid, hwaddr.sa_data, 6);
  // Entered in the table last, so a node that failed one of the checks above never appears there.
  pvnd_table_add_node(state->table, node);
  return node;

fail:
  log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create radio node: %s", strerror(saved));
  // The node is already set up, so it is given back by dropping its reference and not by a plain
  // free. The saved error is restored afterwards, as logging and releasing may change errno.
  pvnd_node_release(node);
  errno = saved;
  return nullptr;
}

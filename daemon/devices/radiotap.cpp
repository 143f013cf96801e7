// The Radiotap device object: creation on a monitor interface with the
// radio's driver, destruction, the driver's events, the PHY state's
// callbacks and the radio API through which radio nodes and the PHY and
// LMAC requests reach the driver. The data path is in radiotap_rx.cpp.
#include "daemon/devices/radiotap.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "netif.h"
#include "process.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/drivers/drv.h"
#include "wlan/lmac.h"
#include "wlan/mib.h"
#include "xdp/pvnd_xdp.h"

namespace {

constexpr u32 MTU_MAX = 65535;
constexpr u32 MTU_DOT11 = 2304;

struct pvnd_radiotap_dev *rdev_of_phy(struct dot11_phy *phy) {
  // The PHY state is embedded in the device, so its own address is enough to get back to the
  // device. This holds just for the phy member of a pvnd_radiotap_dev, not for a copy of it.
  return container_of(phy, struct pvnd_radiotap_dev, phy);
}

// The Radiotap device of dev, with a driver; NULL with EOPNOTSUPP otherwise.
struct pvnd_radiotap_dev *radio_of(struct pvnd_dev *dev) {
  // The encapsulation is checked before the conversion, since a device of another kind has no
  // Radiotap part to convert to.
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_RADIOTAP))
    return nullptr;
  struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
  if (!rdev->driver) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return rdev;
}

// The driver of a Radiotap device when it has the slot; NULL with EOPNOTSUPP.
template <typename Slot>
struct pvnd_drv *driver_with(struct pvnd_dev *dev, Slot pvnd_drv_ops::*slot) {
  struct pvnd_radiotap_dev *rdev = radio_of(dev);
  if (!rdev)
    return nullptr;
  // Driver operations are optional. Testing the slot here lets callers invoke the operation they
  // named without a null check of their own, for example ops.tune_phy after driver_with(dev,
  // &pvnd_drv_ops::tune_phy).
  if (!(rdev->driver->ops.*slot)) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return rdev->driver;
}

// ---- PHY callbacks ----

void phy_changed(struct dot11_phy *phy) {
  // Changes that start in the PHY state go out to the driver here, the reverse of
  // pvnd_radiotap_tune_phy, where the driver goes first and the PHY state follows. The nodes are
  // notified even when the driver cannot tune or refuses.
  struct pvnd_radiotap_dev *rdev = rdev_of_phy(phy);
  if (rdev->driver && rdev->driver->ops.tune_phy)
    (void)rdev->driver->ops.tune_phy(rdev->driver, &phy->mib);
  pvnd_dev_notify_nodes(&rdev->dev);
}

// The PHY state has no scheduler of its own, so its timers run on that of the control state that
// owns the device. The owner and its scheduler must therefore outlive a running timer.
void phy_timer_start(struct dot11_phy *phy, struct timer *timer, u32 ms, timer_callback callback) {
  sched_add_timer(rdev_of_phy(phy)->dev.owner->sched, timer, ms, callback);
}

void phy_timer_stop(struct dot11_phy *phy, struct timer *timer) {
  sched_cancel(rdev_of_phy(phy)->dev.owner->sched, timer);
}

// The initialiser is positional: its order must match the members of dot11_phy_ops.
constexpr struct dot11_phy_ops phy_ops = {phy_changed, phy_timer_start, phy_timer_stop};

// Open the radio through the first back end that accepts the interface;
// the errno of the last one when none does.
struct pvnd_drv *probe_driver(u32 ifindex) { return pvnd_radiotap_probe(ifindex, -1); }

// Walk the flow of (bssid, station) and its chain; each flow with a port on
// the device gets one MIC-Failure notification per such port.
void notify_mic_failure(struct pvnd_radiotap_dev *rdev, const u8 *bssid, const u8 *sta) {
  struct pvnd_dev *dev = &rdev->dev;
  struct pvnd_flow *first = pvnd_table_find_bss_flow(dev->owner->table, bssid, sta);
  if (!first)
    return;
  // A node attached to the device through two ports leads to two notifications for the same flow,
  // as the loop does not stop at the first match.
  auto notify = [&](struct pvnd_flow *flow) {
    for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
      if (flow->node->devices[p] == dev)
        pvnd_ctl_notify_mic_failure(dev->owner, flow);
  };
  // The first flow is handled by itself because the walk starts from its own chain link and covers
  // the flows linked to it.
  notify(first);
  list_foreach(pos, &first->chain) notify(list_entry(pos, struct pvnd_flow, chain));
}

// The descriptor is stored only once the socket object is initialised and
// its reader registered.
void close_monitor(struct pvnd_radiotap_dev *rdev) {
  // A negative descriptor means that creation did not get as far as handing over the socket, so
  // there is neither a reader nor a socket to undo.
  if (rdev->sock._sockfd < 0)
    return;
  // The reader goes before the descriptor is closed, because the kernel may give the same number
  // to the next file opened.
  sched_del_reader(rdev->dev.owner->sched, rdev->sock._sockfd);
  pvnd_sock_purge(&rdev->sock);  // closes the descriptor
}

}  // namespace

// This is a variable rather than a direct call, so another probe function can be assigned before
// pvnd_radiotap_create runs.
pvnd_radiotap_probe_fn pvnd_radiotap_probe = pvnd_drv_probe;

// ---- Device ----

struct pvnd_dev *pvnd_radiotap_create(struct pvnd_control *state, u32 ifindex) {
  auto *rdev = static_cast<struct pvnd_radiotap_dev *>(calloc(1, sizeof(struct pvnd_radiotap_dev)));
  if (!rdev) {
    log_nomem(MOD_PORTVANED);
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create device: %s", strerror(ENOMEM));
    errno = ENOMEM;
    return nullptr;
  }
  struct pvnd_dev *dev = &rdev->dev;
  // Zero is a valid descriptor and a valid flags word, so calloc's zeros cannot stand for "not
  // set". Minus one does, and the teardown code tests for it in the socket and the saved flags.
  rdev->sock._sockfd = -1;
  rdev->xdp_map_fd = -1;
  rdev->saved_flags = -1;
  pvnd_dev_setup(dev, &pvnd_radiotap_desc, state);
  pvnd_fdio_init(&rdev->fdio, state->packet_pool);

  // These are declared ahead of the first goto because C++ does not allow a jump past an
  // initialised variable into its scope. Later locals sit in blocks of their own for the same
  // reason.
  int fd = -1;
  struct sockaddr_ll bound = {};
  socklen_t length = sizeof bound;
  int flags;
  // The radio's frames are up to 2304 bytes of body; a monitor interface
  // takes whatever the driver can carry.
  if (netif_set_mtu(ifindex, MTU_MAX) < 0) {
    // The fallback only ever raises the MTU: an interface at 1500 is set to 2304, one at 4000
    // keeps its value. If the MTU cannot be read or set, creation goes on with what the interface
    // has.
    int mtu = netif_get_mtu(ifindex);
    if (mtu >= 0 && static_cast<u32>(mtu) < MTU_DOT11)
      (void)netif_set_mtu(ifindex, MTU_DOT11);
  }
  if (pvnd_dev_open(dev, ifindex) < 0)
    goto fail;

  rdev->driver = probe_driver(ifindex);
  if (!rdev->driver) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to attach to the 802.11 driver: %s", strerror(errno));
    goto fail;
  }
  // The PHY state starts from the driver's own phy and lmac values, so this has to follow a
  // successful probe.
  dot11_phy_init(&rdev->phy, &rdev->driver->phy, &rdev->driver->lmac, &phy_ops);

  fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create monitor socket: %s", strerror(errno));
    goto fail;
  }
  {
    struct sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    // On Linux a zero protocol in the bind keeps the one given to socket(), here ETH_P_ALL. The
    // bind limits the socket to this interface; before it, a packet socket takes frames from all
    // of them.
    address.sll_protocol = 0;
    address.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &length) < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bind monitor socket: %s", strerror(errno));
      goto fail;
    }
  }
  // The flags are read before the interface is brought up, so that destruction can tell whether it
  // was down and put it back.
  flags = netif_get_flags(ifindex);
  if (flags < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get flags on %s: %s", dev->mib.name, strerror(errno));
    goto fail;
  }
  rdev->saved_flags = flags;
  if (netif_set_flags(ifindex, IFF_UP, IFF_UP) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bring up interface %s: %s", dev->mib.name, strerror(errno));
    goto fail;
  }
  {
    // A packet socket bound to an interface that was down holds ENETDOWN
    // as its pending error, which would fail the first send: take it.
    int pending = 0;
    socklen_t size = sizeof pending;
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
  }

  if (feature_enabled(FEATURE_XDP)) {
    // XDP is an extra: when the port cannot be added, the map descriptor stays negative, the type
    // bits stay clear and creation carries on without it.
    rdev->xdp_map_fd = pvnd_xdp_add_port(&xdp_radio_to_udpip, ifindex);
    if (rdev->xdp_map_fd >= 0) {
      log_msg(1, MOD_PORTVANED, "XDP in-kernel forwarding for IEEE 802.11 enabled on device %s", dev->mib.name);
      u16 type = static_cast<u16>(dev->mib.port.type.get() | PVND_PORT_XDP);
      if (feature_enabled(FEATURE_FRAGMENT))
        type = static_cast<u16>(type | PVND_RADIOTAP_PORT_FRAGMENT);
      dev->mib.port.type.set(type);
    }
  }
  log_msg(1, MOD_PORTVANED, "Full-MAC offloading for IEEE 802.11 enabled on device %s", dev->mib.name);
  dev->mib.port.type.set(static_cast<u16>(dev->mib.port.type.get() | PVND_PORT_OFFLOAD));

  // A negative event descriptor means the driver has none to watch. The drv_reader flag records
  // the registration, so destruction removes the reader just when one was added.
  if (rdev->driver->event_fd >= 0) {
    if (sched_add_reader(state->sched, rdev->driver->event_fd, pvnd_radiotap_drv_event_cb, rdev) < 0)
      goto fail;
    rdev->drv_reader = true;
  }
  if (sched_add_reader(state->sched, fd, pvnd_radiotap_recv_cb, rdev) < 0)
    goto fail;
  (void)pvnd_sock_init(&rdev->sock, dev, &bound, sizeof bound, 0, false);
  // Ownership moves from the local variable to the device here. Clearing fd keeps the failure path
  // below from closing a socket that close_monitor now looks after.
  rdev->sock._sockfd = fd;
  fd = -1;
  if (pvnd_radiotap_set_rx_filter(dev, nullptr) < 0)
    goto fail;

  // The device enters the table after the last step that can fail, so lookups do not find a
  // half-built one.
  pvnd_table_add_device(state->table, dev);
  log_msg(1, MOD_PORTVANED, "Created %s device %s with driver %s version %s and %u/%u queue(s)",
          pvnd_encap_name(PVND_ENCAP_RADIOTAP), dev->mib.name, dev->mib.driver, dev->mib.version, dev->mib.rx_queues,
          dev->mib.tx_queues);
  return dev;

fail : {
  // Logging and closing can overwrite errno, so the cause is saved first and restored for the
  // caller.
  int saved = errno;
  log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create device: %s", strerror(saved));
  if (fd >= 0) {
    sched_del_reader(state->sched, fd);
    close(fd);
  }
  pvnd_dev_release(dev);
  errno = saved;
  return nullptr;
}
}

void pvnd_radiotap_destroy(struct pvnd_dev *dev) {
  struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
  struct pvnd_control *state = dev->owner;
  // Input stops first: with the monitor reader gone, the scheduler no longer calls the receive
  // path while the rest is taken apart.
  close_monitor(rdev);
  if (rdev->driver) {
    // The PHY state is reset while the driver is still there, and the reader on the driver's event
    // descriptor is removed before ops.destroy ends the driver.
    dot11_phy_reset(&rdev->phy);
    if (rdev->drv_reader)
      sched_del_reader(state->sched, rdev->driver->event_fd);
    rdev->drv_reader = false;
  }
  // The type bit is set only after pvnd_xdp_add_port succeeded, so it tells whether there is a
  // port to remove.
  if (dev->mib.port.type.get() & PVND_PORT_XDP) {
    pvnd_xdp_remove_port(dev->mib.ifindex.get());
    rdev->xdp_map_fd = -1;
  }
  // The interface is taken down only if it was down before creation. One that was already up stays
  // up, and one whose flags were not read is left alone.
  if (rdev->saved_flags >= 0 && !(rdev->saved_flags & IFF_UP))
    (void)netif_set_flags(dev->mib.ifindex.get(), 0, IFF_UP);
  if (rdev->driver && rdev->driver->ops.destroy)
    rdev->driver->ops.destroy(rdev->driver);
  rdev->driver = nullptr;
  if (state && state->table)
    pvnd_table_del_device(state->table, dev);
  pvnd_fdio_fini(&rdev->fdio);
  pvnd_dev_purge(dev);
  // The generic device is a member of this allocation, so dev is invalid from here on as well.
  free(rdev);
}

// ---- Driver events ----

void pvnd_radiotap_drv_event_cb(void *argument, int) {
  auto *rdev = static_cast<struct pvnd_radiotap_dev *>(argument);
  struct pvnd_drv *drv = rdev->driver;
  struct pvnd_dev *dev = &rdev->dev;
  if (!drv || !drv->ops.event)
    return;
  int event = drv->ops.event(drv);
  if (event == PVND_DRV_EVENT_CHANNEL_SWITCH) {
    // The PHY state takes over the driver's new values before anyone is notified, so a node that
    // reacts by calling pvnd_radiotap_get_phy reads the new channel.
    dot11_phy_tune(&rdev->phy, &drv->phy, &drv->lmac);
    pvnd_dev_notify_nodes(dev);
    pvnd_ctl_notify_channel_switch(dev->owner, dev);
  } else if (event == PVND_DRV_EVENT_MIC_FAILURE) {
    u32 ifindex = 0;
    u8 sta[6];
    if (!drv->ops.get_mic_failure || drv->ops.get_mic_failure(drv, &ifindex, sta) < 0)
      return;
    log_msg(1, MOD_PORTVANED, "Michael MIC failure detected for %02x:%02x:%02x:%02x:%02x:%02x on interface %u", sta[0],
            sta[1], sta[2], sta[3], sta[4], sta[5], ifindex);
    struct sockaddr hwaddr;
    // Flows are found by BSSID and station, but the driver reports an interface index. The
    // hardware address of that interface serves as the BSSID; if it cannot be read, the event ends
    // with the log line.
    if (netif_get_hwaddr(&hwaddr, ifindex) < 0)
      return;
    notify_mic_failure(rdev, reinterpret_cast<const u8 *>(hwaddr.sa_data), sta);
  }
}

// ---- Radio API ----

int pvnd_radiotap_get_phy(struct pvnd_dev *dev, struct dot11_phy_mib *out) {
  // This needs no driver, unlike the other requests, since the values copied are held in the
  // device itself.
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_RADIOTAP))
    return -1;
  memcpy(out, &pvnd_radiotap_of(dev)->phy.mib, sizeof *out);
  return 0;
}

int pvnd_radiotap_tune_phy(struct pvnd_dev *dev, const struct dot11_phy_mib *tuning) {
  struct pvnd_drv *drv = driver_with(dev, &pvnd_drv_ops::tune_phy);
  if (!drv)
    return -1;
  // If the driver refuses, the PHY state keeps its old values and no node is notified.
  if (drv->ops.tune_phy(drv, tuning) < 0)
    return -1;
  // The PHY state is updated from what the driver now holds, not from the request, so the two
  // agree even if the driver adjusted a value.
  dot11_phy_tune(&pvnd_radiotap_of(dev)->phy, &drv->phy, &drv->lmac);
  pvnd_dev_notify_nodes(dev);
  return 0;
}

int pvnd_radiotap_get_lmac(struct pvnd_dev *dev, struct dot11_lmac_mib *out) {
  struct pvnd_radiotap_dev *rdev = radio_of(dev);
  if (!rdev)
    return -1;
  memcpy(out, &rdev->driver->lmac, sizeof *out);
  return 0;
}

int pvnd_radiotap_alloc_bss(struct pvnd_dev *dev, u32 bss, const u8 *mac) {
  struct pvnd_drv *drv = driver_with(dev, &pvnd_drv_ops::alloc_bss);
  if (!drv)
    return -1;
  struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
  // The bound protects the fixed bss array, which is appended to at index nbss below.
  if (rdev->nbss >= PVND_RADIOTAP_MAX_BSS) {
    errno = EBUSY;
    return -1;
  }
  // The address is passed to the filter separately because it is not in the bss list yet. It is
  // added there only after both the filter and the driver have accepted it, so a failure leaves
  // the list as it was.
  if (pvnd_radiotap_set_rx_filter(dev, mac) < 0)
    return -1;
  if (drv->ops.alloc_bss(drv, bss) < 0) {
    // Resetting the filter may change errno, and the caller should see the driver's reason.
    int saved = errno;
    (void)pvnd_radiotap_set_rx_filter(dev, nullptr);
    errno = saved;
    return -1;
  }
  memcpy(rdev->bss[rdev->nbss++], mac, 6);
  return 0;
}

int pvnd_radiotap_start_vif(struct pvnd_dev *dev, u32 bss, const struct dot11_lmac_mib *lmac,
                            struct packet *beacon) {
  struct pvnd_drv *drv = driver_with(dev, &pvnd_drv_ops::start_vif);
  return drv ? drv->ops.start_vif(drv, bss, lmac, beacon) : -1;
}

int pvnd_radiotap_update_vif(struct pvnd_dev *dev, u32 bss, struct packet *beacon) {
  struct pvnd_drv *drv = driver_with(dev, &pvnd_drv_ops::update_vif);
  return drv ? drv->ops.update_vif(drv, bss, beacon) : -1;
}

int pvnd_radiotap_release_bss(struct pvnd_dev *dev, u32 bss, const u8 *mac) {
  struct pvnd_radiotap_dev *rdev = radio_of(dev);
  if (!rdev)
    return -1;
  for (u32 i = 0; i < rdev->nbss; ++i) {
    if (memcmp(rdev->bss[i], mac, 6) == 0) {
      // The last entry fills the gap, so the list stays dense but loses its order: removing entry
      // 0 of 3 moves entry 2 into slot 0 and leaves nbss at 2. An address that is not listed
      // changes nothing.
      memcpy(rdev->bss[i], rdev->bss[--rdev->nbss], 6);
      break;
    }
  }
  (void)pvnd_radiotap_set_rx_filter(dev, nullptr);
  // Release is lenient where allocation is strict: a driver without this operation still gives
  // success, as the local entry is gone either way.
  if (rdev->driver->ops.release_bss)
    rdev->driver->ops.release_bss(rdev->driver, bss);
  return 0;
}

int pvnd_radiotap_add_sta(struct pvnd_dev *dev, u32 bss, const struct dot11_lmac_sta *sta) {
  struct pvnd_drv *drv = driver_with(dev, &pvnd_drv_ops::add_sta);
  if (!drv)
    return -1;
  int aid = drv->ops.add_sta(drv, bss, sta);
  if (aid < 0)
    return -1;
  // The station counts as associated in the PHY state only once the driver has accepted it, so a
  // refusal needs no undoing.
  dot11_phy_associate(&pvnd_radiotap_of(dev)->phy, &sta->mib);
  return aid;
}

int pvnd_radiotap_del_sta(struct pvnd_dev *dev, u32 bss, const struct dot11_lmac_sta *sta) {
  struct pvnd_radiotap_dev *rdev = radio_of(dev);
  if (!rdev)
    return -1;
  // The PHY state forgets the station whatever the driver does. A missing del_sta or a failing one
  // does not make the call fail, so callers can rely on it during teardown.
  dot11_phy_disassociate(&rdev->phy, &sta->mib);
  if (rdev->driver->ops.del_sta)
    (void)rdev->driver->ops.del_sta(rdev->driver, bss, sta->mib.sta);
  return 0;
}

int pvnd_radiotap_get_sta(struct pvnd_dev *dev, u32 bss, const u8 *mac, struct dot11_stats *out) {
  struct pvnd_drv *drv = driver_with(dev, &pvnd_drv_ops::get_sta);
  return drv ? drv->ops.get_sta(drv, bss, mac, out) : -1;
}

int pvnd_radiotap_install_key(struct pvnd_dev *dev, u32 bss, const u8 *mac, u32 suite, u8 index, const u8 *key,
                              u8 length) {
  struct pvnd_drv *drv = driver_with(dev, &pvnd_drv_ops::install_key);
  return drv ? drv->ops.install_key(drv, bss, mac, suite, index, key, length) : -1;
}

int pvnd_radiotap_remove_key(struct pvnd_dev *dev, u32 bss, const u8 *mac, u8 index) {
  struct pvnd_radiotap_dev *rdev = radio_of(dev);
  if (!rdev)
    return -1;
  // Removing a key is best effort, while installing one fails with EOPNOTSUPP when the driver
  // lacks the operation.
  if (rdev->driver->ops.remove_key)
    (void)rdev->driver->ops.remove_key(rdev->driver, bss, mac, index);
  return 0;
}

int pvnd_radiotap_get_key_tsc(struct pvnd_dev *dev, u32 bss, const u8 *mac, u8 index, u64 *tsc) {
  struct pvnd_drv *drv = driver_with(dev, &pvnd_drv_ops::get_key_tsc);
  return drv ? drv->ops.get_key_tsc(drv, bss, mac, index, tsc) : -1;
}

// ---- Description ----

constexpr struct pvnd_dev_desc pvnd_radiotap_make_desc() {
  struct pvnd_dev_desc desc = {};
  desc.encap = PVND_ENCAP_RADIOTAP;
  desc.overhead = PVND_RADIOTAP_OVERHEAD;
  desc.create = pvnd_radiotap_create;
  desc.destroy = pvnd_radiotap_destroy;
  desc.receive = pvnd_radiotap_receive;
  desc.transmit = pvnd_radiotap_transmit;
  return desc;
}

// constinit makes the compiler reject any initialiser that would run at startup, so the table is
// complete before other code can use it.
constinit const struct pvnd_dev_desc pvnd_radiotap_desc = pvnd_radiotap_make_desc();

#include "daemon/core/device.h"

#include <linux/ethtool.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "netif.h"
#include "process.h"
#include "daemon/control/control.h"
#include "fabric/fabric.h"
#include "daemon/devices/ethernet.h"
#include "daemon/devices/radiotap.h"
#include "daemon/devices/udpip.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "mempool.h"
#include "packet.h"
#include "xdp/kprog.h"
#include "xdp/pvnd_xsk.h"
#include "xdp/xsk.h"

namespace {

// Encapsulation numbers fit the three top bits of the port type word.
constexpr u32 PVND_ENCAPS = 8;

constexpr bool is_device_encap(u32 encap) {
  return encap == PVND_ENCAP_RADIOTAP || encap == PVND_ENCAP_ETHERNET || encap == PVND_ENCAP_IP;
}

constexpr std::array<const struct pvnd_dev_desc *, PVND_ENCAPS> initial_kinds() {
  // The device kinds built into the daemon: each kind's file ends in its
  // description, which gets one entry here, by its encapsulation.
  std::array<const struct pvnd_dev_desc *, PVND_ENCAPS> kinds{};
  kinds[PVND_ENCAP_RADIOTAP] = &pvnd_radiotap_desc;
  kinds[PVND_ENCAP_ETHERNET] = &pvnd_ether_desc;
  kinds[PVND_ENCAP_IP] = &pvnd_udpip_desc;
  return kinds;
}

constinit std::array<const struct pvnd_dev_desc *, PVND_ENCAPS> kinds = initial_kinds();

// Copy a kernel text field of src_size bytes into a record field of
// dst_size bytes: cut to fit, terminated, zero-padded.
void copy_text(char *dst, size_t dst_size, const char *src, size_t src_size) {
  size_t n = std::min(strnlen(src, src_size), dst_size - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, dst_size - n);
}

// Link types of <net/if_arp.h> that a device of each encapsulation accepts.
bool link_type_fits(u32 encap, u16 type) {
  switch (encap) {
    case PVND_ENCAP_RADIOTAP:
      return type == ARPHRD_IEEE80211_RADIOTAP;
    case PVND_ENCAP_ETHERNET:
    case PVND_ENCAP_IP:
      return type == ARPHRD_ETHER || type == ARPHRD_LOOPBACK;
    default:
      return false;
  }
}

// A queue count as the record keeps it: at least 1, at most 255.
u8 queue_count(long count) { return static_cast<u8>(std::clamp<long>(count, 1, 255)); }

void set_port_bits(struct pvnd_dev *dev, u16 bits, bool on) {
  u16 type = dev->mib.port.type.get();
  dev->mib.port.type.set(static_cast<u16>(on ? type | bits : type & ~bits));
}

// Empty a subscriber list; the members stay owned by the control server.
void unlink_all(struct list *subs) {
  while (!list_isempty(subs))
    list_pop_head(subs);
}

}  // namespace

// ---- Device kinds ----

const struct pvnd_dev_desc *pvnd_dev_find_kind(u32 encap) {
  if (!is_device_encap(encap)) {
    errno = EINVAL;
    return nullptr;
  }
  if (!kinds[encap]) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return kinds[encap];
}

const struct pvnd_dev_desc *pvnd_dev_register_kind(u32 encap, const struct pvnd_dev_desc *desc) {
  assert(is_device_encap(encap));
  assert(!desc || desc->encap == encap);
  const struct pvnd_dev_desc *old = kinds[encap];
  kinds[encap] = desc;
  return old;
}

struct pvnd_dev *pvnd_dev_create(struct pvnd_control *state, u32 encap, u32 ifindex) {
  const struct pvnd_dev_desc *desc = pvnd_dev_find_kind(encap);
  if (!desc)
    return nullptr;
  if (!desc->create) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return desc->create(state, ifindex);
}

// ---- Devices ----

void pvnd_dev_setup(struct pvnd_dev *dev, const struct pvnd_dev_desc *desc, struct pvnd_control *owner) {
  dev->mib.port.type.set(pvnd_port_type(desc->encap, 0, 0));
  dev->overhead = desc->overhead;
  dev->tune = desc->tune;
  dev->destroy = desc->destroy;
  dev->attach = desc->attach;
  dev->detach = desc->detach;
  dev->receive = desc->receive;
  dev->transmit = desc->transmit;
  dev->_newsock = desc->_newsock;
  dev->_delsock = desc->_delsock;
  pvnd_dev_init(dev, owner);
}

void pvnd_dev_init(struct pvnd_dev *dev, struct pvnd_control *owner) {
  list_init(&dev->divert_subs);
  list_init(&dev->delete_subs);
  list_init(&dev->private_subs);
  for (struct list &nodes : dev->nodes)
    list_init(&nodes);
  hashlink_init(&dev->_link);
  dev->owner = owner;
  dev->xdp_port = -1;
  dev->mib.rx_queues = 1;
  dev->mib.tx_queues = 1;
  dev->_refcount = 1;
}

// The name of an interface: 0, or -1 with errno (ENXIO for no such
// interface). Asked with a socket of its own, so that a process out of
// descriptors learns EMFILE, where if_indextoname would say ENOENT.
static int pvnd_dev_ifname(u32 ifindex, char *name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct ifreq ifr = {};
  ifr.ifr_ifindex = static_cast<int>(ifindex);
  int result = ioctl(fd, SIOCGIFNAME, &ifr);
  int error = errno;
  close(fd);
  if (result < 0) {
    errno = error == ENODEV ? ENXIO : error;
    return -1;
  }
  copy_text(name, IF_NAMESIZE, ifr.ifr_name, sizeof ifr.ifr_name);
  return 0;
}

int pvnd_dev_open(struct pvnd_dev *dev, u32 ifindex) {
  char name[IF_NAMESIZE];
  if (pvnd_dev_ifname(ifindex, name) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get name for ifindex %u: %s", ifindex, strerror(errno));
    return -1;
  }
  copy_text(dev->mib.name, sizeof dev->mib.name, name, sizeof name);

  struct sockaddr hwaddr;
  if (netif_get_hwaddr(&hwaddr, ifindex) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get the hardware address of %s: %s", dev->mib.name,
            strerror(errno));
    return -1;
  }
  if (!link_type_fits(pvnd_dev_encap(dev), hwaddr.sa_family)) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Invalid Layer 2 protocol %u on %s", hwaddr.sa_family, dev->mib.name);
    errno = EOPNOTSUPP;
    return -1;
  }
  dev->mib.ifindex.set(ifindex);
  memcpy(dev->mib.hwaddr, hwaddr.sa_data, sizeof dev->mib.hwaddr);

  struct ethtool_drvinfo info = {};
  if (ethtool_get_drvinfo(ifindex, &info) == 0) {
    copy_text(dev->mib.driver, sizeof dev->mib.driver, info.driver, sizeof info.driver);
    copy_text(dev->mib.version, sizeof dev->mib.version, info.version, sizeof info.version);
  }

  struct ethtool_channels channels = {};
  if (ethtool_get_channels(ifindex, &channels) == 0) {
    dev->mib.rx_queues = queue_count(static_cast<long>(channels.combined_count) + channels.rx_count);
    dev->mib.tx_queues = queue_count(static_cast<long>(channels.combined_count) + channels.tx_count);
  } else {
    dev->mib.rx_queues = queue_count(netif_get_rx_queues(ifindex));
    dev->mib.tx_queues = queue_count(netif_get_tx_queues(ifindex));
  }
  return pvnd_dev_update_mtu(dev);
}

int pvnd_dev_update_mtu(struct pvnd_dev *dev) {
  int mtu = netif_get_mtu(dev->mib.ifindex.get());
  if (mtu < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get MTU on interface %s: %s", dev->mib.name, strerror(errno));
    return -1;
  }
  u32 port_mtu = static_cast<u32>(mtu) + dev->overhead;
  dev->mib.port.mtu.set(static_cast<u16>(std::min<u32>(port_mtu, PVND_PORT_MTU_NONE)));
  return 0;
}

enum pvnd_xsk_mode pvnd_dev_xsk_mode(const struct pvnd_dev *dev) {
  u32 port = dev->mib.fabric_port;
  u32 mode = (port < dev->mib.rx_queues ? PVND_XSK_RX : 0) | (port < dev->mib.tx_queues ? PVND_XSK_TX : 0);
  return static_cast<enum pvnd_xsk_mode>(mode);
}

const char *pvnd_xsk_mode_name(enum pvnd_xsk_mode mode) {
  switch (mode) {
    case PVND_XSK_FORWARDING:
      return "forwarding";
    case PVND_XSK_RX:
      return "reception";
    case PVND_XSK_TX:
      return "transmission";
    default:
      return "none";
  }
}

static void dev_fabric_cb(void *object, struct packet *packet, u32 port) {
  auto *dev = static_cast<struct pvnd_dev *>(object);
  dev->fabric_recv(dev, packet, port);
}

// The AF_XDP socket of this process for the device's interface: the one
// of another device of the same interface with a new reference, or a new
// one on the queue of the own fabric port, in the mode the queue counts
// allow. Fabric port 0 attaches the receive program and makes its maps;
// any other port asks port 0 for them. NULL after logging.
static struct xsk *dev_open_xsk(struct pvnd_dev *dev, enum pvnd_xsk_mode mode) {
  struct pvnd_control *state = dev->owner;
  const u32 ifindex = dev->mib.ifindex.get();
  for (struct xsk *xsk = xsk_first(&state->xsks); xsk; xsk = xsk_next(&state->xsks, xsk))
    if (xsk_getifindex(xsk) == ifindex) {
      xsk_retain(xsk);
      return xsk;
    }

  const u32 port = dev->mib.fabric_port;
  int fds[PVND_XSK_MAPS] = {-1, -1, -1};
  u32 attach_mode = 0;
  bool attached = false;
  int error;
  if (port == 0) {
    struct mempool *pool = state->packet_pool;
    u32 queues = std::min<u32>(dev->mib.fabric_ports, dev->mib.rx_queues);
    u32 longest = packet_pool_bufsize(pool) - (packet_pool_headroom(pool) + packet_pool_tailroom(pool));
    if (pvnd_xsk_attach(ifindex, queues, longest, fds, &attach_mode) < 0)
      return nullptr;
    attached = true;
  } else {
    int n = state->fabric ? fabric_socket_request(state->fabric, 0, ifindex, pvnd_dev_encap(dev), fds, PVND_XSK_MAPS)
                          : -1;
    if (n != static_cast<int>(PVND_XSK_MAPS)) {
      error = n < 0 ? errno : ENOENT;
      for (int &fd : fds)
        if (fd >= 0) {
          close(fd);
          fd = -1;
        }
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get the XSK maps of device %s from fabric port 0: %s",
              dev->mib.name, strerror(error));
      errno = error;
      return nullptr;
    }
  }

  struct xsk_config config = XSK_CONFIG_DEFAULT;
  config.queue = port;
  config.directions = ((mode & PVND_XSK_RX) ? XSK_DIR_RX : 0) | ((mode & PVND_XSK_TX) ? XSK_DIR_TX : 0);
  config.slots = state->ring_size;
  struct xsk *xsk = xsk_create(ifindex, &config, &state->xsks, fds, PVND_XSK_MAPS, state->sched, state->packet_pool);
  if (!xsk) {
    error = errno;
    for (int fd : fds)
      close(fd);
    if (attached)
      (void)kprog_xdp_detach(ifindex, attach_mode);
    errno = error;
    return nullptr;
  }
  if (attached)
    xsk_set_program(xsk, attach_mode);
  if ((mode & PVND_XSK_RX) && pvnd_xsk_bind_queue(xsk_getmapfd(xsk, PVND_XSK_SOCKETS), port, xsk_getfd(xsk)) < 0) {
    error = errno;
    xsk_release(xsk);
    errno = error;
    return nullptr;
  }
  log_msg(1, MOD_PORTVANED, "XSK %s enabled on device %s", pvnd_xsk_mode_name(mode), dev->mib.name);
  return xsk;
}

int pvnd_dev_setup_xsk(struct pvnd_dev *dev, struct xsk_port *port, pvnd_xsk_recv_fn xsk_recv,
                       pvnd_fabric_recv_fn fabric_recv) {
  // Alone, the daemon's own fabric port 0 is the only one. In a fabric the
  // record takes this process's port and the peer count plus one, and the
  // device's fabric channel (interface, encapsulation) is opened, with the
  // AF_XDP map descriptors that the other ports ask for.
  struct fabric *fab = dev->owner ? dev->owner->fabric : nullptr;
  const bool fabric = fab && fabric_recv;
  dev->mib.fabric_port = 0;
  dev->mib.fabric_ports = 1;
  set_port_bits(dev, PVND_PORT_FABRIC | PVND_PORT_XSK, false);
  if (fabric) {
    dev->mib.fabric_port = static_cast<u8>(fabric_getport(fab));
    dev->mib.fabric_ports = static_cast<u8>(fabric_count_peers(fab) + 1);
    dev->fabric_recv = fabric_recv;
  }

  struct xsk *xsk = nullptr;
  enum pvnd_xsk_mode mode = pvnd_dev_xsk_mode(dev);
  if (feature_enabled(FEATURE_XSK) && mode != PVND_XSK_NONE) {
    // Asked for AF_XDP forwarding, a device that cannot receive from a
    // socket says so rather than forwarding some other way.
    if (!port || !dev->owner) {
      dev->mib.fabric_port = 0;
      dev->mib.fabric_ports = 1;
      errno = EOPNOTSUPP;
      return -1;
    }
    xsk = dev_open_xsk(dev, mode);
    if (!xsk) {
      dev->mib.fabric_port = 0;
      dev->mib.fabric_ports = 1;
      return -1;
    }
  }

  if (fabric) {
    int fds[PVND_XSK_MAPS];
    u32 count = 0;
    if (xsk)
      for (; count < PVND_XSK_MAPS; count++)
        fds[count] = xsk_getmapfd(xsk, count);
    if (fabric_socket_open(fab, dev->mib.ifindex.get(), pvnd_dev_encap(dev), dev_fabric_cb, dev, fds, count) < 0) {
      int error = errno;
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to open switch fabric port %u for device %s: %s",
              dev->mib.fabric_port, dev->mib.name, strerror(error));
      xsk_release(xsk);
      dev->mib.fabric_port = 0;
      dev->mib.fabric_ports = 1;
      errno = error;
      return -1;
    }
    set_port_bits(dev, PVND_PORT_FABRIC, true);
  }

  if (xsk) {
    set_port_bits(dev, PVND_PORT_XSK, true);
    xsk_attach_port(xsk, port, xsk_recv);
    xsk_release(xsk);
  }
  return 0;
}

void pvnd_dev_notify_nodes(struct pvnd_dev *dev) {
  for (unsigned port = 0; port < PVND_NODE_PORTS; ++port) {
    list_foreach(pos, &dev->nodes[port]) {
      struct pvnd_node *node = pvnd_node_of_dev_link(pos, port);
      if (node->ops.dev_changed)
        node->ops.dev_changed(node, port);
    }
  }
}

struct pvnd_dev *pvnd_dev_check_encap(struct pvnd_dev *dev, u32 encap) {
  if (!dev || pvnd_dev_encap(dev) != encap) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return dev;
}

void pvnd_dev_purge(struct pvnd_dev *dev) {
  assert(dev->_refcount == 0);
  for (const struct list &nodes : dev->nodes)
    assert(list_isempty(&nodes));
  if (dev->owner && dev->owner->table)
    pvnd_table_del_device(dev->owner->table, dev);
  unlink_all(&dev->divert_subs);
  unlink_all(&dev->delete_subs);
  unlink_all(&dev->private_subs);
}

// ---- Sockets ----

struct pvnd_sock *pvnd_sock_init(struct pvnd_sock *sock, struct pvnd_dev *dev, const void *addr, u32 length,
                                 u8 proto, bool dynamic) {
  if (dynamic) {
    assert(dev->_newsock && dev->_delsock);
    sock->_refcount = 1;
    pvnd_dev_retain(dev);
  } else {
    sock->_refcount = -1;
  }
  sock->device = dev;
  sock->_sockfd = -1;
  sock->mib.proto = proto;
  sock->mib.ifindex = dev->mib.ifindex;
  memcpy(sock->mib.ifname, dev->mib.name, sizeof sock->mib.ifname);
  memset(&sock->mib.addr, 0, sizeof sock->mib.addr);
  memcpy(&sock->mib.addr, addr, std::min<size_t>(length, sizeof sock->mib.addr));
  hashlink_init(&sock->_link);
  multitable_link_init(&sock->_dev_link);
  multitable_link_init(&sock->_inet_link);
  return pvnd_table_add_socket(dev->owner->table, sock);
}

void pvnd_sock_purge(struct pvnd_sock *sock) {
  struct pvnd_dev *dev = sock->device;
  // Out of the indexes first: the device that the last reference may
  // destroy below must not find the socket any more.
  pvnd_table_del_socket(dev->owner->table, sock);
  if (sock->_sockfd >= 0) {
    close(sock->_sockfd);
    sock->_sockfd = -1;
  }
  if (sock->_refcount >= 0) {
    assert(sock->_refcount == 0);
    sock->device = nullptr;
    pvnd_dev_release(dev);
  }
}

struct pvnd_sock *pvnd_dev_new_socket(struct pvnd_dev *dev, const union pvnd_sockaddr *addr, u8 proto) {
  if (!dev->_newsock || !dev->_delsock) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return dev->_newsock(dev, addr, proto);
}

// The Ethernet device object: creation and destruction, node attachment,
// the packet-socket and fabric callbacks, the transmit chain, group
// membership towards the multicast database, and the kind's description.
// The receive chain is in ethernet_rx.cpp.

#include "daemon/devices/ethernet.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inet.h"
#include "log.h"
#include "packet.h"
#include "process.h"
#include "netif.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/udpip.h"
#include "fabric/fabric.h"
#include "fabric/fdb.h"
#include "fabric/mdb.h"
#include "xdp/pvnd_xsk.h"
#include "xdp/xsk.h"

namespace {

constexpr u32 ETHER_HEADER = 14;
constexpr u32 VLAN_HEADER = 4;
constexpr u16 ETHER_TYPE_VLAN = 0x8100;

inline bool dev_traced() { return unlikely(log_config.level >= LOG_LEVEL_TRACE) && log_trace_enabled(); }

void trace_dev(const struct pvnd_dev *dev, const struct packet *packet, const char *what) {
  if (dev_traced())
    log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Device %s encap %s %s %u bytes", dev->mib.name,
            pvnd_encap_name(PVND_ENCAP_ETHERNET), what, static_cast<unsigned>(packet->length));
}

inline bool has_fabric_port(const struct pvnd_dev *dev) { return (dev->mib.port.type.get() & PVND_PORT_FABRIC) != 0; }

// Creation failed: log, close what the device opened and give it up.
struct pvnd_dev *create_failed(struct pvnd_ether *edev) {
  int saved = errno;
  log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create device: %s", strerror(saved));
  pvnd_dev_release(&edev->dev);
  errno = saved;
  return nullptr;
}

// The VLAN id of the flow that sends, or 0 without one.
inline u16 flow_vlan(const struct pvnd_flow *flow) { return static_cast<u16>(flow->mib.vlan.get() & 0x0fff); }

}  // namespace

// ---- 802.1Q ----

int pvnd_ether_vlan_insert(struct packet *packet, u16 vlan, u32 priority) {
  if (packet_headsize(packet) < ETHER_HEADER || packet_headroom(packet) < VLAN_HEADER)
    return -1;
  packet_push(packet, VLAN_HEADER);
  u8 *h = packet->data;
  memmove(h, h + VLAN_HEADER, 12);
  inet_store16(h + 12, ETHER_TYPE_VLAN);
  inet_store16(h + 14, static_cast<u16>((vlan & 0x0fff) | (priority & 7) << 13));
  return 0;
}

// ---- Device ----

struct pvnd_dev *pvnd_ether_create(struct pvnd_control *state, u32 ifindex) {
  auto *edev = static_cast<struct pvnd_ether *>(calloc(1, sizeof(struct pvnd_ether)));
  if (!edev) {
    log_nomem(MOD_PORTVANED);
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create device: %s", strerror(ENOMEM));
    errno = ENOMEM;
    return nullptr;
  }
  struct pvnd_dev *dev = &edev->dev;
  edev->esock._sockfd = -1;
  edev->xsock._sockfd = -1;
  edev->saved_flags = -1;
  pvnd_dev_setup(dev, &pvnd_ether_desc, state);
  pvnd_fdio_init(&edev->fdio, state->packet_pool);
  xsk_init_port(&edev->xsk_port);
  if (pvnd_dev_open(dev, ifindex) < 0)
    return create_failed(edev);
  // One device per interface: another one would share the interface's
  // AF_XDP socket and displace this one's entries in the device and socket
  // indexes.
  if (state->table && pvnd_table_find_device(state->table, ifindex)) {
    errno = EEXIST;
    return create_failed(edev);
  }

  if (pvnd_dev_setup_xsk(dev, &edev->xsk_port, pvnd_ether_recv_xsk_cb, pvnd_ether_recv_fabric_cb) < 0)
    return create_failed(edev);
  // With AF_XDP the program steers every frame not for the interface's own
  // address to the socket, which the xdp socket object stands for in the
  // tables.
  if (struct xsk *xsk = pvnd_ether_xsk(edev)) {
    (void)pvnd_xsk_set_promisc(xsk_getmapfd(xsk, PVND_XSK_PARAMS), true);
    (void)pvnd_sock_init(&edev->xsock, dev, xsk_getaddr(xsk), sizeof(struct xsk_sockaddr), 0, false);
  }
  u16 type = dev->mib.port.type.get();
  if (!(type & PVND_PORT_XSK) && feature_enabled(FEATURE_RADIO)) {
    log_msg(1, MOD_PORTVANED, "Full-MAC offloading for Ethernet enabled on device %s", dev->mib.name);
    dev->mib.port.type.set(static_cast<u16>(type | PVND_PORT_OFFLOAD));
  }

  if (has_fabric_port(dev)) {
    edev->fdb = fdb_create(dev->mib.name);
    if (!edev->fdb)
      return create_failed(edev);
    edev->mdb = mdb_create(dev->mib.name, dev->mib.fabric_ports);
    if (!edev->mdb)
      return create_failed(edev);
    edev->tx_recip = pvnd_udpip_recip(dev->mib.tx_queues);
  }

  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create Ethernet socket: %s", strerror(errno));
    return create_failed(edev);
  }
  edev->esock._sockfd = fd;
  int one = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to PACKET_AUXDATA on socket: %s", strerror(errno));
    return create_failed(edev);
  }
  // The frames that the host itself sends on the interface are not from
  // the wire; kernels without the option mark them, and the read callback
  // drops them by that mark.
  (void)setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  struct sockaddr_ll bound = {};
  bound.sll_family = AF_PACKET;
  bound.sll_protocol = htons(ETH_P_ALL);
  bound.sll_ifindex = static_cast<int>(ifindex);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&bound), sizeof bound) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bind Ethernet socket: %s", strerror(errno));
    return create_failed(edev);
  }
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &length) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bind Ethernet socket: %s", strerror(errno));
    return create_failed(edev);
  }

  int flags = netif_get_flags(ifindex);
  if (flags < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get flags on %s: %s", dev->mib.name, strerror(errno));
    return create_failed(edev);
  }
  edev->saved_flags = flags;
  if (netif_set_flags(ifindex, IFF_UP | IFF_PROMISC, IFF_UP | IFF_PROMISC) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bring up interface %s: %s", dev->mib.name, strerror(errno));
    return create_failed(edev);
  }
  // A socket bound while its interface was down holds ENETDOWN as a
  // pending error, which the first send would report: the interface is up
  // now, so the error is read off.
  int pending = 0;
  socklen_t pending_size = sizeof pending;
  (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_size);

  // The processes that serve the interface share its frames by flow hash;
  // a process whose socket is full rolls over to the next.
  u32 group = (ifindex ^ (ifindex >> 16)) & 0xffff;
  int fanout = static_cast<int>(group | (PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_ROLLOVER) << 16);
  if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to set socket fan-out option: %s", strerror(errno));
    return create_failed(edev);
  }

  if (sched_add_reader(state->sched, fd, pvnd_ether_recv_raw_cb, dev) < 0)
    return create_failed(edev);
  (void)pvnd_sock_init(&edev->esock, dev, &bound, sizeof bound, 0, false);
  edev->esock._sockfd = fd;
  pvnd_table_add_device(state->table, dev);
  log_msg(1, MOD_PORTVANED, "Created %s device %s with driver %s version %s and %u/%u queue(s)",
          pvnd_encap_name(PVND_ENCAP_ETHERNET), dev->mib.name, dev->mib.driver, dev->mib.version, dev->mib.rx_queues,
          dev->mib.tx_queues);
  return dev;
}

void pvnd_ether_destroy(struct pvnd_dev *dev) {
  struct pvnd_ether *edev = pvnd_ether_of(dev);
  int fd = edev->esock._sockfd;
  if (fd >= 0) {
    if (dev->owner && dev->owner->sched)
      sched_del_reader(dev->owner->sched, fd);
    if (edev->esock.device) {
      pvnd_sock_purge(&edev->esock);
    } else {
      close(fd);
      edev->esock._sockfd = -1;
    }
  }
  // AF_XDP reception stops before the socket goes with the port.
  if (struct xsk *xsk = pvnd_ether_xsk(edev)) {
    (void)pvnd_xsk_set_promisc(xsk_getmapfd(xsk, PVND_XSK_PARAMS), false);
    if (edev->xsock.device)
      pvnd_sock_purge(&edev->xsock);
  }
  // The interface goes down again only when it was down before; it stays
  // promiscuous, since another user may have asked for that meanwhile.
  if (edev->saved_flags >= 0 && !(edev->saved_flags & IFF_UP))
    (void)netif_set_flags(dev->mib.ifindex.get(), 0, IFF_UP);
  if (dev->owner && dev->owner->fabric && has_fabric_port(dev))
    fabric_socket_close(dev->owner->fabric, dev->mib.ifindex.get(), PVND_ENCAP_ETHERNET);
  xsk_detach_port(&edev->xsk_port);
  fdb_delete(edev->fdb);
  mdb_delete(edev->mdb);
  edev->fdb = nullptr;
  edev->mdb = nullptr;
  if (dev->owner && dev->owner->table)
    pvnd_table_del_device(dev->owner->table, dev);
  pvnd_fdio_fini(&edev->fdio);
  pvnd_dev_purge(dev);
  free(edev);
}

int pvnd_ether_attach(struct pvnd_dev *dev, struct pvnd_node *node) {
  struct pvnd_ether *edev = pvnd_ether_of(dev);
  u32 wants = (node->mib.flags & pvnNodePromisc) ? 1 : 0;
  u32 before = edev->promisc;
  edev->promisc += wants;
  if (before == 0 && edev->promisc > 0 && edev->mdb) {
    log_msg(1, MOD_PORTVANED, "Promiscuous multicast forwarding enabled on Ethernet device %s", dev->mib.name);
    mdb_join_all(edev->mdb, dev->mib.fabric_port);
  }
  return 0;
}

void pvnd_ether_detach(struct pvnd_dev *dev, struct pvnd_node *node) {
  struct pvnd_ether *edev = pvnd_ether_of(dev);
  bool wants = (node->mib.flags & pvnNodePromisc) != 0;
  assert(edev->promisc > 0 || !wants);
  if (!wants)
    return;
  if (--edev->promisc == 0 && edev->mdb)
    log_msg(1, MOD_PORTVANED, "Promiscuous multicast forwarding disabled on Ethernet device %s", dev->mib.name);
}

// ---- Callbacks ----

void pvnd_ether_recv_raw_cb(void *argument, int fd) {
  auto *dev = static_cast<struct pvnd_dev *>(argument);
  struct pvnd_ether *edev = pvnd_ether_of(dev);
  assert(fd == edev->esock._sockfd);
  for (u32 i = 0; i < PVND_ETHER_RECV_BURST; ++i) {
    // Room for the auxiliary data record with its header: 40 bytes on
    // 64-bit systems, so that the kernel does not cut the message off.
    alignas(struct cmsghdr) u8 control[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
    struct sockaddr_ll from = {};
    socklen_t fromlen = sizeof from;
    struct msghdr msg = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct packet *packet = pvnd_fdio_recv(fd, &edev->fdio, &from, &fromlen, &msg);
    if (!packet) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        break;
      continue;  // an empty or oversized frame was consumed
    }
    if (from.sll_pkttype == PACKET_OUTGOING) {
      edev->outgoing++;
      packet_free(packet);
      continue;
    }
    // The kernel took the VLAN tag off: put it back in front of the type.
    if (packet_headsize(packet) >= ETHER_HEADER && inet_load16(packet->data + 12) != ETHER_TYPE_VLAN) {
      for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
            c->cmsg_len < CMSG_LEN(sizeof(struct tpacket_auxdata)))
          continue;
        struct tpacket_auxdata aux;
        memcpy(&aux, CMSG_DATA(c), sizeof aux);
        if (aux.tp_vlan_tci != 0 && (aux.tp_vlan_tci & 0x0fff) != 0) {
          int ret = pvnd_ether_vlan_insert(packet, aux.tp_vlan_tci & 0x0fff, aux.tp_vlan_tci >> 13);
          assert(ret == 0);
          (void)ret;
        }
      }
    }
    PVND_TAG(packet)->step = PVND_ETHER_RX_WIRE;
    edev->esock.mib.packets_in.add(1);
    edev->esock.mib.bytes_in.add(packet->length);
    pvnd_port_count(&dev->mib.port, packet->length, false);
    if (dev_traced()) {
      char text[96];
      log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Socket %s receive %u bytes",
              pvnd_sock_describe(&edev->esock.mib, text, sizeof text), static_cast<unsigned>(packet->length));
      trace_dev(dev, packet, "receive");
    }
    pvnd_ether_receive(dev, packet, &edev->esock);
    packet_free(packet);
  }
  pvnd_fdio_refill(&edev->fdio);
}

int pvnd_ether_recv_xsk_cb(struct xsk_port *port, struct packet *packet) {
  auto *edev = reinterpret_cast<struct pvnd_ether *>(reinterpret_cast<u8 *>(port) - offsetof(struct pvnd_ether, xsk_port));
  struct pvnd_dev *dev = &edev->dev;
  // Frames for the interface itself belong to the kernel or to another
  // port of the socket.
  if (packet_headsize(packet) >= 6 && memcmp(packet->data, dev->mib.hwaddr, 6) == 0)
    return 0;
  PVND_TAG(packet)->step = PVND_ETHER_RX_WIRE;
  edev->xsock.mib.packets_in.add(1);
  edev->xsock.mib.bytes_in.add(packet->length);
  pvnd_port_count(&dev->mib.port, packet->length, false);
  if (dev_traced()) {
    char text[96];
    log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Socket %s receive %u bytes",
            pvnd_sock_describe(&edev->xsock.mib, text, sizeof text), static_cast<unsigned>(packet->length));
    trace_dev(dev, packet, "receive");
  }
  pvnd_ether_receive(dev, packet, &edev->xsock);
  return 1;
}

void pvnd_ether_recv_fabric_cb(struct pvnd_dev *dev, struct packet *packet, u32 port) {
  dev->mib.port.packets_fabric.add(1);
  dev->mib.port.bytes_fabric.add(packet->length);
  struct pvnd_ether_meta meta;
  // The headers come from another process: one too short is dropped.
  const bool short_meta = packet_headsize(packet) < sizeof meta;
  if (!short_meta)
    memcpy(&meta, packet->data, sizeof meta);
  // A received frame carries its tag word first, a transmitted one its
  // Ethernet header.
  const u32 needed = sizeof meta + ((!short_meta && (meta.info & 0x80)) ? sizeof(uint32_t) : 14u);
  if (short_meta || packet_headsize(packet) < needed) {
    pvnd_ether_of(dev)->short_frames++;
    log_msg(1, MOD_PORTVANED, "%s: Dropping short fabric packet %u bytes from port #%u", dev->mib.name,
            static_cast<unsigned>(packet->length), static_cast<unsigned>(port));
    return;
  }
  packet_pull(packet, sizeof meta);
  struct pvnd_tag *tag = PVND_TAG(packet);
  if (meta.info & 0x80) {
    tag->value = inet_load32(packet->data);
    packet_pull(packet, sizeof(uint32_t));
    tag->step = PVND_ETHER_RX_VLAN;
    tag->index = -1;
    pvnd_port_count(&dev->mib.port, packet->length, false);
    pvnd_ether_receive(dev, packet, nullptr);
  } else {
    tag->step = PVND_ETHER_TX_XSK;
    pvnd_port_count(&dev->mib.port, packet->length, true);
    trace_dev(dev, packet, "transmit");
    pvnd_ether_transmit(dev, packet, nullptr, nullptr);
  }
}

// ---- Transmit chain ----

u32 pvnd_ether_mac_hash(const u8 *mac) {
  const u64 a = inet_load32(mac);
  const u64 b = inet_load16(mac + 4);
  const u64 pa = a * 0x9E3779B9u, pb = b * 0x9E3779B9u;
  u32 h = static_cast<u32>(pa) + static_cast<u32>(pa >> 32) + static_cast<u32>(pb) + static_cast<u32>(pb >> 32);
  return (h ^ (h >> 16)) & 0xffff;
}

int pvnd_ether_tx_row(const struct pvnd_ether *edev, const struct packet *packet) {
  const struct pvnd_dev *dev = &edev->dev;
  const u32 q = dev->mib.tx_queues;
  const u32 own = dev->mib.fabric_port;
  const u32 origin = packet_origin(packet);
  u32 row;
  if (origin > 0 && origin <= q) {
    row = origin - 1;  // back to the process whose buffer the frame uses
  } else if (own < q) {
    return -1;
  } else {
    row = pvnd_udpip_row(pvnd_ether_mac_hash(packet->data + 6), edev->tx_recip, q);
  }
  return row == own ? -1 : static_cast<int>(row);
}

// Step 4: the frame leaves through the AF_XDP socket: 0, or -1 for one
// that takes the packet socket instead (no AF_XDP, longer than the port
// MTU, not one fragment, not copyable, not queued). A frame in another
// owner's buffer is sent from a copy in the own pool; xsk_send hands the
// buffer itself to the kernel only when the caller's reference is the
// packet's last one, and sends a shared packet from a copy.
static int txh_xsk(struct pvnd_ether *edev, struct packet *packet) {
  struct xsk *xsk = pvnd_ether_xsk(edev);
  if (!xsk || packet->length > edev->dev.mib.port.mtu.get())
    return -1;
  const ssize_t sent = xsk_send_packet(xsk, packet);
  if (sent < 0)
    return -1;
  edev->xsock.mib.packets_out.add(1);
  edev->xsock.mib.bytes_out.add(static_cast<u64>(sent));
  return 0;
}

int pvnd_ether_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *flow, u8 *param) {
  (void)param;
  struct pvnd_ether *edev = pvnd_ether_of(dev);
  struct pvnd_tag *tag = PVND_TAG(packet);
  // Without a flow the frame leaves as a flow of segment mode 2 sends it:
  // untagged, not through the hairpin.
  u16 vlan = flow ? flow_vlan(flow) : 0;
  u32 mode = flow ? (flow->mib.flags.get() & PVND_ETHER_SEGMENT_MASK) >> PVND_ETHER_SEGMENT_SHIFT : 2;

  switch (tag->step) {
    case PVND_ETHER_TX_TAG:
      packet->flags = static_cast<u16>((packet->flags & 0x000f) | vlan << PVND_ETHER_VLAN_SHIFT);
      if (vlan != 0 && pvnd_ether_vlan_insert(packet, vlan, packet_priority(packet)) < 0)
        return -1;
      [[fallthrough]];

    case PVND_ETHER_TX_LEARN:
      if (packet_headsize(packet) < ETHER_HEADER)
        return -1;
      if (edev->fdb)
        fdb_learn(edev->fdb, packet->data + 6, dev->mib.fabric_port);
      [[fallthrough]];

    case PVND_ETHER_TX_HAIRPIN: {
      if (packet_headsize(packet) < ETHER_HEADER)
        return -1;
      if (mode >= 2)
        goto fabric;
      // A frame for the sending flow's own client is not for another client
      // of the interface: through the receive chain it would enter that
      // flow again, and a node with ports on two devices would send it
      // round without end.
      if (flow && !(packet->data[0] & 0x01) && pvnd_table_find_client_flow(dev->owner->table, packet->data) == flow)
        goto fabric;
      tag->step = PVND_ETHER_RX_HAIRPIN;
      tag->value = mode == 1 ? flow->mib.value.get() : PVND_ETHER_FROM_FLOW;
      tag->index = -1;
      const u8 *dst = packet->data;
      if (edev->fdb && !(dst[0] & 0x01)) {
        int row = fdb_lookup(edev->fdb, dst);
        if (row == static_cast<int>(FDB_WIRE))
          goto fabric;
        tag->index = row;
      }
      const u32 length = packet->length;
      pvnd_port_count(&dev->mib.port, length, false);
      trace_dev(dev, packet, "receive");
      if (pvnd_ether_receive(dev, packet, nullptr) == 0)
        return 0;
      // Nobody here took it: the input count is taken back.
      dev->mib.port.packets_in.add(static_cast<u32>(-1));
      dev->mib.port.bytes_in.add(static_cast<u64>(0) - length);
    }
      [[fallthrough]];

    case PVND_ETHER_TX_FABRIC:
    fabric: {
      if (!dev->owner->fabric || !has_fabric_port(dev) || packet_headsize(packet) < ETHER_HEADER)
        goto xsk;
      int row = pvnd_ether_tx_row(edev, packet);
      if (row < 0)
        goto xsk;
      struct pvnd_ether_meta meta = {PVND_ETHER_META_TRANSMIT, 0};
      assert((size_t)(sizeof meta) <= packet_headroom(packet));
      packet_push(packet, sizeof meta);
      memcpy(packet->data, &meta, sizeof meta);
      const u32 length = packet->length;
      if (fabric_send(dev->owner->fabric, packet, static_cast<u32>(row), dev->mib.ifindex.get(),
                      PVND_ENCAP_ETHERNET) == 0) {
        dev->mib.port.packets_fabric.add(1);
        dev->mib.port.bytes_fabric.add(length - sizeof meta);
      }
      packet_pull(packet, sizeof meta);
      return 0;
    }

    case PVND_ETHER_TX_XSK:
    xsk:
      if (dev->mib.fabric_port < dev->mib.tx_queues && txh_xsk(edev, packet) == 0)
        return 0;
      [[fallthrough]];

    case PVND_ETHER_TX_SOCKET:
      edev->esock.mib.packets_out.add(1);
      edev->esock.mib.bytes_out.add(packet->length);
      if (pvnd_fdio_send(edev->esock._sockfd, packet, nullptr, 0) < 0)
        return -1;
      return 0;

    default:
      return 0;
  }
}

// ---- Groups ----

// The device when it is one of this kind, else NULL with EOPNOTSUPP.
static struct pvnd_ether *ether_device(struct pvnd_dev *dev) {
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_ETHERNET))
    return nullptr;
  if (dev->destroy != pvnd_ether_destroy) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return pvnd_ether_of(dev);
}

int pvnd_ether_group_add(struct pvnd_dev *dev, const u8 *mac) {
  struct pvnd_ether *edev = ether_device(dev);
  if (!edev)
    return -1;
  if (edev->mdb)
    mdb_join(edev->mdb, mac, dev->mib.fabric_port);
  return 0;
}

int pvnd_ether_group_remove(struct pvnd_dev *dev, const u8 *mac) {
  struct pvnd_ether *edev = ether_device(dev);
  if (!edev)
    return -1;
  if (edev->mdb && pvnd_table_match_group(dev->owner->table, dev->mib.ifindex.get(), mac) == 0)
    mdb_prune(edev->mdb, mac, dev->mib.fabric_port);
  return 0;
}

// ---- Description ----

constexpr struct pvnd_dev_desc pvnd_ether_make_desc() {
  struct pvnd_dev_desc desc = {};
  desc.encap = PVND_ENCAP_ETHERNET;
  desc.overhead = PVND_ETHER_OVERHEAD;
  desc.create = pvnd_ether_create;
  desc.destroy = pvnd_ether_destroy;
  desc.attach = pvnd_ether_attach;
  desc.detach = pvnd_ether_detach;
  desc.receive = pvnd_ether_receive;
  desc.transmit = pvnd_ether_transmit;
  return desc;
}

constinit const struct pvnd_dev_desc pvnd_ether_desc = pvnd_ether_make_desc();

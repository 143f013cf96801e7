// The UDP/IP device's receive side: the read callbacks of the endpoint
// sockets, which put the outer headers that the kernel removed back in
// front of each datagram, and the receive chain, which checks and
// reassembles IP packets, recognises the tunnel protocol, derives the flow
// id and hands the packet to the node of its flow.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "inet.h"
#include "log.h"
#include "packet.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "fabric/fabric.h"
#include "daemon/devices/udpip.h"
#include "daemon/core/node.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"
#include "inet/stack.h"

namespace {

constexpr u32 UDP_HEADER = 8;
constexpr u32 IPV4_HEADER = 20;
constexpr u32 IPV6_HEADER = 40;
constexpr u32 ETHER_HEADER = 14;
constexpr u32 DOT11_HEADER = 24;

// The 2-byte header in front of a packet that the same device of another
// daemon process passed on.
struct pvnd_udpip_meta {
  u8 info;    // bit 7: receive direction (clear: transmit); bits 0-6: tag hdrlen
  u8 flags2;  // the packet's second flag byte
};
static_assert(sizeof(struct pvnd_udpip_meta) == 2);
constexpr u8 META_RECEIVE = 0x80;
constexpr u8 META_HDRLEN = 0x7f;

inline bool dev_traced() { return unlikely(log_config.level >= LOG_LEVEL_TRACE) && log_trace_enabled(); }

// A datagram read from an endpoint counts on the socket and the device.
void count_input(struct pvnd_sock *sock, struct pvnd_dev *dev, const struct packet *packet) {
  sock->mib.packets_in.add(1);
  sock->mib.bytes_in.add(packet->length);
  pvnd_port_count(&dev->mib.port, packet->length, false);
  if (dev_traced()) {
    char text[96];
    log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Socket %s receive %u bytes",
            pvnd_sock_describe(&sock->mib, text, sizeof text), static_cast<unsigned>(packet->length));
    log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Device %s encap %s receive %u bytes", dev->mib.name,
            pvnd_encap_name(PVND_ENCAP_IP), static_cast<unsigned>(packet->length));
  }
}

// Write an outer IPv4 or IPv6 header in front of the packet, from the
// sender to the socket's own address; -1 without head room.
int push_ip_header(struct packet *packet, const union pvnd_sockaddr *from, const union pvnd_sockaddr *local,
                   u8 protocol) {
  if (local->sa.sa_family == AF_INET6) {
    if (packet_push(packet, IPV6_HEADER) < 0)
      return -1;
    u8 *h = packet->data;
    inet_store32(h, 6u << 28 | static_cast<u32>(packet->dscp << 2) << 20);
    inet_store16(h + 4, static_cast<u16>(packet->length - IPV6_HEADER));
    h[6] = protocol;
    h[7] = 64;
    if (from->sa.sa_family == AF_INET6)
      memcpy(h + 8, &from->sin6.sin6_addr, 16);
    else
      memset(h + 8, 0, 16);
    memcpy(h + 24, &local->sin6.sin6_addr, 16);
    return 0;
  }
  if (packet_push(packet, IPV4_HEADER) < 0)
    return -1;
  u8 *h = packet->data;
  h[0] = 0x45;
  h[1] = static_cast<u8>(packet->dscp << 2);
  inet_store16(h + 2, packet->length);
  inet_store16(h + 4, 0);
  inet_store16(h + 6, (packet->flags2 & INET_MARK_DF) ? INET_IP_DF : 0);
  h[8] = 64;
  h[9] = protocol;
  inet_store16(h + 10, 0);
  if (from->sa.sa_family == AF_INET)
    memcpy(h + 12, &from->sin.sin_addr, 4);
  else
    memset(h + 12, 0, 4);
  memcpy(h + 16, &local->sin.sin_addr, 4);
  return 0;
}

// The datagrams of one readiness of an endpoint, read with one call.
struct rx_batch {
  struct mmsghdr msgs[PVND_UDPIP_RECV_BATCH];
  union pvnd_sockaddr from[PVND_UDPIP_RECV_BATCH];  // the senders
  struct packet *packets[PVND_UDPIP_RECV_BATCH];    // NULL for a datagram without a packet
};

// Read up to PVND_UDPIP_RECV_BATCH datagrams of an endpoint: how many were
// read (0 when none could be). A datagram consumed without a packet (empty,
// or cut by the posted room) leaves its entry NULL, as does one from a
// sender of another family than the socket, which is released.
u32 read_datagrams(struct pvnd_sock *sock, int fd, struct rx_batch *rx) {
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(sock->device);
  memset(rx->from, 0, sizeof rx->from);
  for (u32 i = 0; i < PVND_UDPIP_RECV_BATCH; ++i) {
    struct msghdr *h = &rx->msgs[i].msg_hdr;
    memset(h, 0, sizeof *h);
    h->msg_name = &rx->from[i];
    h->msg_namelen = sizeof rx->from[i];
  }
  int n = pvnd_fdio_recv_batch(fd, &udev->fdio, rx->msgs, rx->packets, PVND_UDPIP_RECV_BATCH);
  if (n <= 0)
    return 0;
  for (int i = 0; i < n; ++i) {
    const union pvnd_sockaddr *from = &rx->from[i];
    if (rx->packets[i] && from->sa.sa_family != 0 && from->sa.sa_family != sock->mib.addr.sa.sa_family) {
      packet_free(rx->packets[i]);
      rx->packets[i] = nullptr;
    }
  }
  return static_cast<u32>(n);
}

// The port of the flow's node to which the device is attached, or -1.
int attached_port(const struct pvnd_flow *flow, const struct pvnd_dev *dev) {
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
    if (flow->node->devices[p] == dev)
      return static_cast<int>(p);
  return -1;
}

// The kernel's UDP input checks for a datagram that did not come through
// a UDP socket (AF_XDP frames, injected packets): a UDP length of at least
// 8 that the IP payload holds (a shorter one trims the packet), and a
// non-zero checksum that verifies. -1 after counting a drop; -2 after
// counting one whose checksum field holds only the pseudo-header sum, as a
// sender that leaves the checksum to transmit offload writes it.
int udp_input_check(struct pvnd_udpip_dev *udev, struct packet *packet, u32 hlen, bool v6) {
  struct inet_stats *stats = v6 ? &udev->inet->stats6 : &udev->inet->stats4;
  const u8 *h = packet->data;
  u32 payload = packet->length - hlen;
  u32 ulen = inet_load16(h + hlen + 4);
  if (ulen < UDP_HEADER || ulen > payload) {
    udev->drops[PVND_UDPIP_DROP_UDP_LENGTH]++;
    stats->in_truncated.add(1);
    return -1;
  }
  if (ulen < payload)
    packet_cut(packet, hlen + ulen);
  if (inet_load16(h + hlen + 6) == 0)
    return 0;
  struct inet_csum sum = {static_cast<u16>(v6 ? inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(h),
                                                                 IPPROTO_UDP, ulen)
                                            : inet_csum_pseudo4(reinterpret_cast<const struct iphdr *>(h),
                                                                static_cast<u16>(ulen))),
                          -1};
  const u16 pseudo = sum.sum;
  u32 skip = hlen;
  packet_foreach_fragment(f, packet) {
    u32 size = packet_fragsize(f);
    if (skip >= size) {
      skip -= size;
      continue;
    }
    inet_csum_update(&sum, f->data + skip, size - skip);
    skip = 0;
  }
  if (inet_csum_fold(&sum) != 0xffff) {
    udev->drops[PVND_UDPIP_DROP_UDP_CHECKSUM]++;
    stats->in_errors.add(1);
    auto ones = [](u32 v) { return static_cast<u16>(v == 0xffff ? 0 : v); };
    return ones(inet_load16(h + hlen + 6)) == ones(pseudo) ? -2 : -1;
  }
  return 0;
}

// A datagram from AF_XDP with an incomplete checksum: a peer over a veth
// (or another link where no NIC completes what transmit offload left)
// sends nothing else, so every one of its datagrams is lost. Logged at the
// default level, at most once per PVND_UDPIP_PARTIAL_LOG_MS, with the
// number dropped since the last line; what is dropped within the period is
// written when it is up (by the device's timer), not only when another
// datagram comes.
void write_partial_checksum(struct pvnd_udpip_dev *udev, u32 now) {
  char from[INET6_ADDRSTRLEN];
  if (!inet_ntop(udev->partial_v6 ? AF_INET6 : AF_INET, udev->partial_from, from, sizeof from))
    snprintf(from, sizeof from, "?");
  log_msg(LOG_LEVEL_WARNING, MOD_PORTVANED,
          "%s: Dropped %u UDP datagram(s) from %s received through AF_XDP with an incomplete checksum: the "
          "sender leaves it to transmit checksum offload, which nothing completes here; the peer must send "
          "complete checksums (transmit checksum offload off on its interface: ethtool -K IFACE tx off)",
          udev->dev.mib.name, static_cast<unsigned>(udev->partial_unlogged), from);
  udev->partial_unlogged = 0;
  udev->partial_logged_ms = now;
  udev->partial_logged = true;
}

void partial_checksum_due(struct timer *timer) {
  struct pvnd_udpip_dev *udev = container_of(timer, struct pvnd_udpip_dev, partial_timer);
  if (udev->partial_unlogged)
    write_partial_checksum(udev, clock_ms());
}

void log_partial_checksum(struct pvnd_udpip_dev *udev, const struct packet *packet, bool v6) {
  udev->partial_unlogged++;
  udev->partial_v6 = v6;
  memcpy(udev->partial_from, packet->data + (v6 ? 8 : 12), v6 ? 16 : 4);
  const u32 now = clock_ms();
  const u32 since = now - udev->partial_logged_ms;
  if (udev->partial_logged && since < PVND_UDPIP_PARTIAL_LOG_MS) {
    struct sched *sched = udev->dev.owner ? udev->dev.owner->sched : nullptr;
    if (sched && !timer_ispending(&udev->partial_timer))
      sched_add_timer(sched, &udev->partial_timer, PVND_UDPIP_PARTIAL_LOG_MS - since, partial_checksum_due);
    return;
  }
  write_partial_checksum(udev, now);
}

bool is_group_fid(const struct pvnd_fid *fid) { return (fid->bytes[0] & 0x01) || (fid->bytes[6] & 0x01); }

// Identification: the flow id of the tunnel packet, pushed in front of it
// (the outer headers stay behind it). -1 when the packet is not one of the
// socket's tunnel protocol.
int rxh_identify(struct packet *packet, const struct pvnd_sock *sock) {
  u32 h = PVND_TAG(packet)->hdrlen;
  u32 head = packet_headsize(packet);
  const u8 *data = packet->data;
  u8 protocol = sock->mib.proto;
  struct pvnd_fid id;
  struct pvnd_fid *fid = &id;
  u32 offset;
  switch (protocol) {
    case PVND_PROTO_DOT11_UDP:
      if (head < h + UDP_HEADER + DOT11_HEADER || (data[h + UDP_HEADER] & 0x03) != 0)
        return -1;
      packet_classify_dot11(packet, h + UDP_HEADER);
      pvnd_fid_macs(fid, data + h + UDP_HEADER + 4, data + h + UDP_HEADER + 10);
      goto push;
    case PVND_PROTO_VXLAN:
      offset = h + UDP_HEADER + 8;
      break;
    case PVND_PROTO_GENEVE:
      if (head < h + UDP_HEADER + 8)
        return -1;
      offset = h + UDP_HEADER + 8 + 4u * (data[h + UDP_HEADER] & 0x3f);
      break;
    case PVND_PROTO_GRE:
      // The frame follows the optional checksum, key and sequence number
      // words that the flags announce; source routing (of variable length)
      // and versions other than 0 are not taken.
      if (head < h + 4 || (data[h] & 0x40) || (data[h + 1] & 0x07))
        return -1;
      offset = h + 4 + ((data[h] & 0x80) ? 4 : 0) + ((data[h] & 0x20) ? 4 : 0) + ((data[h] & 0x10) ? 4 : 0);
      break;
    default:
      return -1;
  }
  if (head < offset + ETHER_HEADER)
    return -1;
  packet_classify_ether(packet, offset);
  switch (data[0] >> 4) {
    case 4:
      if (head < IPV4_HEADER)
        return -1;
      pvnd_fid_inet(fid, data + offset + 6, data + 12, protocol, 0);
      break;
    case 6:
      if (head < IPV6_HEADER)
        return -1;
      pvnd_fid_inet6(fid, data + offset + 6, data + 8, protocol, 0);
      break;
    default:
      return -1;
  }

push:
  assert((size_t)(sizeof *fid) <= packet_headroom(packet));
  packet_push(packet, sizeof *fid);
  memcpy(packet->data, fid->bytes, sizeof *fid);
  return 0;
}

// Forwarding of a packet with its flow id in front. learned is the
// source MAC of an AF_XDP frame, or NULL. -1 when no flow takes it; 0 when
// forwarded; 1 when forwarded after the chain's own reference was dropped:
// a packet that the chain's caller holds as well needs no second reference
// while the flow has it, and without it a transmit chain that finds the
// packet unshared may hand its buffer to the kernel instead of a copy.
int rxh_forward(struct pvnd_dev *dev, struct packet *packet, const u8 *learned) {
  struct pvnd_table *table = dev->owner->table;
  struct pvnd_fid id;
  const struct pvnd_fid *fid = &id;
  assert((size_t)(sizeof *fid) <= packet_headsize(packet));
  memcpy(id.bytes, packet->data, sizeof id);
  packet_pull(packet, sizeof id);

  if (is_group_fid(&id)) {
    // The first group flow of the BSS whose node takes a copy.
    static constexpr u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct pvnd_flow *head = pvnd_table_find_bss_flow(table, id.bytes + 6, broadcast);
    if (!head)
      return -1;
    struct pvnd_flow *flow = head;
    do {
      struct pvnd_flow *next = pvnd_table_next_bss_flow(flow);
      int port = attached_port(flow, dev);
      if (port >= 0) {
        if (struct packet *copy = packet_copy(packet)) {
          int rc = pvnd_flow_input(flow, static_cast<unsigned>(port), copy);
          packet_free(copy);
          if (rc >= 0)
            return 0;
        }
      }
      flow = next;
    } while (flow != head);
    return -1;
  }

  struct pvnd_flow *flow = pvnd_table_find_flow(table, &id);
  if (!flow)
    return -1;
  int port = attached_port(flow, dev);
  if (port < 0)
    return -1;
  if (learned) {
    // A new outer source MAC of the peer: the next transmission resolves
    // the next hop again.
    u8 *param = flow->txparams[port];
    if (memcmp(param + 6, learned, 6) != 0) {
      memcpy(param + 6, learned, 6);
      memset(param, 0, 6);
    }
  }
  if (packet->_refcount > 1) {
    packet_free(packet);
    (void)pvnd_flow_input(flow, static_cast<unsigned>(port), packet);
    return 1;
  }
  (void)pvnd_flow_input(flow, static_cast<unsigned>(port), packet);
  return 0;
}

}  // namespace

// ---- Fabric rows ----

u32 pvnd_udpip_flow_hash(const u8 *id) {
  constexpr u64 K = 0x9E3779B9u;
  u64 x = inet_load32(id);
  u64 y = inet_load16(id + 4);
  u64 p = x * K;
  u64 q = y * K;
  u32 s = static_cast<u32>(p) + static_cast<u32>(p >> 32) + static_cast<u32>(q) + static_cast<u32>(q >> 32);
  return (s ^ (s >> 16)) & 0xffff;
}

u32 pvnd_udpip_recip(u32 n) { return static_cast<u32>(0xffffffffu / n + 1); }

u32 pvnd_udpip_rx_row(const struct pvnd_udpip_dev *udev, const struct pvnd_fid *fid) {
  u32 n = udev->dev.mib.fabric_ports;
  if (n <= 1)
    return udev->dev.mib.fabric_port;
  return pvnd_udpip_row(pvnd_udpip_flow_hash(fid->bytes), udev->rx_recip, n);
}

// ---- Read callbacks ----

const char *const pvnd_udpip_drop_names[PVND_UDPIP_DROPS] = {"short frame", "UDP length", "UDP checksum"};

int pvnd_udpip_recv_xsk_cb(struct xsk_port *port, struct packet *packet) {
  auto *udev = reinterpret_cast<struct pvnd_udpip_dev *>(reinterpret_cast<u8 *>(port) -
                                                         offsetof(struct pvnd_udpip_dev, xsk_port));
  struct pvnd_dev *dev = &udev->dev;
  if (packet_headsize(packet) < 6 || memcmp(packet->data, dev->mib.hwaddr, 6) != 0)
    return 0;
  PVND_TAG(packet)->step = PVND_UDPIP_RX_DECAP;
  PVND_TAG(packet)->hdrlen = 0;
  count_input(&udev->xsk_sock, dev, packet);
  pvnd_udpip_receive(dev, packet, &udev->xsk_sock);
  return 1;
}

// Each readiness reads its datagrams with one call and then handles them
// one by one, in the order they arrived.
void pvnd_udpip_recv_udp_cb(void *argument, int fd) {
  auto *sock = static_cast<struct pvnd_sock *>(argument);
  struct pvnd_dev *dev = sock->device;
  const union pvnd_sockaddr *local = &sock->mib.addr;
  struct rx_batch rx;
  u32 n = read_datagrams(sock, fd, &rx);
  for (u32 i = 0; i < n; ++i) {
    struct packet *packet = rx.packets[i];
    if (!packet)
      continue;
    const union pvnd_sockaddr *from = &rx.from[i];
    // The UDP header, then the IP header that the kernel took off.
    if (packet_push(packet, UDP_HEADER) < 0) {
      packet_free(packet);
      continue;
    }
    u8 *udp = packet->data;
    bool v6 = local->sa.sa_family == AF_INET6;
    // Both families keep the port at the same place; no sender, port 0.
    static_assert(offsetof(struct sockaddr_in, sin_port) == offsetof(struct sockaddr_in6, sin6_port));
    memcpy(udp, &from->sin.sin_port, 2);
    memcpy(udp + 2, v6 ? &local->sin6.sin6_port : &local->sin.sin_port, 2);
    inet_store16(udp + 4, packet->length);
    inet_store16(udp + 6, 0);
    if (push_ip_header(packet, from, local, IPPROTO_UDP) < 0) {
      packet_free(packet);
      continue;
    }
    // The kernel has validated, reassembled and demultiplexed the datagram.
    struct pvnd_tag *tag = PVND_TAG(packet);
    tag->hdrlen = static_cast<u16>(v6 ? IPV6_HEADER : IPV4_HEADER);
    tag->step = PVND_UDPIP_RX_IDENTIFY;
    count_input(sock, dev, packet);
    inet_count_delivered(pvnd_udpip_of(dev)->inet, v6, packet->length);
    pvnd_udpip_receive(dev, packet, sock);
    packet_free(packet);
  }
}

void pvnd_udpip_recv_raw_cb(void *argument, int fd) {
  auto *sock = static_cast<struct pvnd_sock *>(argument);
  struct pvnd_dev *dev = sock->device;
  const union pvnd_sockaddr *local = &sock->mib.addr;
  struct rx_batch rx;
  u32 n = read_datagrams(sock, fd, &rx);
  for (u32 i = 0; i < n; ++i) {
    struct packet *packet = rx.packets[i];
    if (!packet)
      continue;
    struct pvnd_tag *tag = PVND_TAG(packet);
    bool checked = local->sa.sa_family == AF_INET6;
    if (checked) {
      // An IPv6 raw socket delivers no header, and a packet the kernel
      // has checked and reassembled.
      if (push_ip_header(packet, &rx.from[i], local, pvnd_proto_ipproto(sock->mib.proto)) < 0) {
        packet_free(packet);
        continue;
      }
      tag->hdrlen = IPV6_HEADER;
      tag->step = PVND_UDPIP_RX_PARSE;
    } else {
      // An IPv4 raw socket delivers the header as it arrived; the input
      // checks count it.
      tag->hdrlen = 0;
      tag->step = PVND_UDPIP_RX_INPUT;
    }
    count_input(sock, dev, packet);
    if (checked)
      inet_count_delivered(pvnd_udpip_of(dev)->inet, true, packet->length);
    pvnd_udpip_receive(dev, packet, sock);
    packet_free(packet);
  }
}

int pvnd_udpip_fabric_handoff(struct pvnd_dev *dev, struct packet *packet, u32 row, bool receive) {
  const struct pvnd_udpip_meta header = {
      static_cast<u8>((receive ? META_RECEIVE : 0) | (PVND_TAG(packet)->hdrlen & META_HDRLEN)), packet->flags2};
  const struct pvnd_udpip_meta *meta = &header;
  assert((size_t)(sizeof *meta) <= packet_headroom(packet));
  packet_push(packet, sizeof *meta);
  memcpy(packet->data, meta, sizeof *meta);
  u32 length = packet->length;
  if (fabric_send(dev->owner->fabric, packet, row, dev->mib.ifindex.get(), PVND_ENCAP_IP) < 0) {
    packet_pull(packet, sizeof *meta);
    return -1;
  }
  dev->mib.port.packets_fabric.add(1);
  dev->mib.port.bytes_fabric.add(length - sizeof *meta);
  return 0;
}

// A received packet that another daemon process of the fabric handed over
// for a flow that this one does not have (the processes were configured
// differently): counted as an In Discard of the device's IP layer for its
// outer header's version, and logged, a burst and then one line a second.
static void fabric_unplaced(struct pvnd_dev *dev, const struct pvnd_fid *fid, bool v6, u32 port) {
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
  if (udev->inet)
    (v6 ? udev->inet->stats6 : udev->inet->stats4).in_discards.add(1);
  char id[40];
  userver_log_limited(&udev->unplaced_limit, MOD_PORTVANED,
                      "%s: Dropped a packet that fabric port #%u passed on for flow %s: this daemon has no such flow "
                      "on the device (every daemon of the fabric needs the same devices, nodes and flows)",
                      dev->mib.name, static_cast<unsigned>(port), pvnd_fid_format(fid, id, sizeof id));
}

void pvnd_udpip_recv_fabric_cb(struct pvnd_dev *dev, struct packet *packet, u32 port) {
  struct pvnd_udpip_meta meta;
  // The meta header and the buffer's origin come from another process:
  // what does not hold is dropped, not trusted.
  // A received packet carries its flow id, a transmitted one its Ethernet
  // and IP headers.
  const u32 head = packet_headsize(packet);
  bool whole = head >= sizeof meta;
  if (whole) {
    memcpy(&meta, packet->data, sizeof meta);
    const u32 ip = sizeof meta + ETHER_HEADER;
    if (meta.info & META_RECEIVE)
      whole = head >= sizeof meta + sizeof(struct pvnd_fid);
    else
      whole = head > ip && head >= ip + (packet->data[ip] >> 4 == 6 ? IPV6_HEADER : IPV4_HEADER);
  }
  if (!whole) {
    pvnd_udpip_of(dev)->drops[PVND_UDPIP_DROP_SHORT_FRAME]++;
    log_msg(1, MOD_PORTVANED, "%s: Dropping short fabric packet %u bytes from port #%u", dev->mib.name,
            static_cast<unsigned>(packet->length), static_cast<unsigned>(port));
    return;
  }
  if ((meta.info & META_RECEIVE) && packet_origin(packet) != port + 1) {
    log_msg(1, MOD_PORTVANED, "%s: Dropping received packet from port #%u in a buffer it does not own",
            dev->mib.name, static_cast<unsigned>(port));
    return;
  }
  struct pvnd_tag *tag = PVND_TAG(packet);
  tag->hdrlen = meta.info & META_HDRLEN;
  packet->flags2 = meta.flags2;
  packet_pull(packet, sizeof meta);
  dev->mib.port.packets_fabric.add(1);
  dev->mib.port.bytes_fabric.add(packet->length);
  if (meta.info & META_RECEIVE) {
    tag->step = PVND_UDPIP_RX_FORWARD;
    pvnd_port_count(&dev->mib.port, packet->length, false);
    // The flow id, then the outer IP header.
    struct pvnd_fid fid;
    memcpy(fid.bytes, packet->data, sizeof fid);
    const bool v6 = packet_headsize(packet) > sizeof fid && packet->data[sizeof fid] >> 4 == 6;
    if (pvnd_udpip_receive(dev, packet, nullptr) < 0)
      fabric_unplaced(dev, &fid, v6, port);
  } else {
    tag->step = PVND_UDPIP_TX_XSK;
    pvnd_port_count(&dev->mib.port, packet->length, true);
    pvnd_udpip_transmit(dev, packet, nullptr, nullptr);
  }
}

// ---- Receive chain ----

int pvnd_udpip_receive(struct pvnd_dev *dev, struct packet *packet, struct pvnd_sock *sock) {
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
  // The chain's own reference: a held fragment keeps it, a reassembled
  // datagram replaces it.
  packet_retain(packet);
  u8 source[6];
  const u8 *learned = nullptr;
  // The IP input counted the datagram as delivered: a UDP check that then
  // drops it takes that back, so that it is counted once, as what it is.
  bool delivered = false;
  // A packet injected through the control socket enters after the IP input
  // (no socket read it): it is counted in as received and delivered here,
  // so that a UDP check that drops it is an error of a packet counted in.
  if (PVND_TAG(packet)->step == PVND_UDPIP_RX_PARSE && !sock && packet_headsize(packet) >= 1) {
    inet_count_delivered(udev->inet, packet->data[0] >> 4 == 6, packet->length);
    delivered = true;
  }

  switch (PVND_TAG(packet)->step) {
    case PVND_UDPIP_RX_DECAP: {
      // An Ethernet frame from AF_XDP: its source MAC is learned below.
      if (packet_headsize(packet) < ETHER_HEADER) {
        udev->drops[PVND_UDPIP_DROP_SHORT_FRAME]++;
        break;
      }
      memcpy(source, packet->data + 6, 6);
      learned = source;
      u16 type = inet_load16(packet->data + 12);
      packet_pull(packet, ETHER_HEADER);
      PVND_TAG(packet)->hdrlen = 0;
      if (type != 0x0800 && type != 0x86dd)
        goto unhandled;
    }
      [[fallthrough]];

    case PVND_UDPIP_RX_INPUT: {
      // Input checks, trimming and reassembly, the header kept in place.
      int rc;
      if (packet_headsize(packet) >= 1 && packet->data[0] >> 4 == 4)
        rc = inet_decap_ip(udev->inet, &packet, nullptr, nullptr, nullptr, INET_KEEP_HEADER);
      else if (packet_headsize(packet) >= 1 && packet->data[0] >> 4 == 6)
        rc = inet_decap_ip6(udev->inet, &packet, nullptr, nullptr, nullptr, INET_KEEP_HEADER);
      else
        goto unhandled;
      if (rc < 0) {
        if (!packet)
          return 0;  // a held fragment: the stack took the chain's reference
        goto unhandled;
      }
      delivered = true;
    }
      [[fallthrough]];

    case PVND_UDPIP_RX_PARSE:
    case PVND_UDPIP_RX_LOOKUP: {
      // The outer header: protocol, length, local address and key port.
      const u8 *h = packet->data;
      u32 head = packet_headsize(packet);
      union pvnd_sockaddr local = {};
      u32 hlen;
      u8 protocol;
      if (head >= IPV4_HEADER && h[0] >> 4 == 4) {
        hlen = (h[0] & 0x0fu) * 4;
        if (hlen < IPV4_HEADER || hlen > head)
          goto unhandled;
        protocol = h[9];
        local.sin.sin_family = AF_INET;
        memcpy(&local.sin.sin_addr, h + 16, 4);
      } else if (head >= IPV6_HEADER && h[0] >> 4 == 6) {
        hlen = IPV6_HEADER;
        protocol = h[6];
        local.sin6.sin6_family = AF_INET6;
        memcpy(&local.sin6.sin6_addr, h + 24, 16);
      } else {
        goto unhandled;
      }
      u16 port;
      if (protocol == IPPROTO_UDP) {
        struct inet_stats *stats = local.sa.sa_family == AF_INET6 ? &udev->inet->stats6 : &udev->inet->stats4;
        if (head < hlen + UDP_HEADER) {
          udev->drops[PVND_UDPIP_DROP_UDP_LENGTH]++;
          stats->in_truncated.add(1);
          if (delivered)
            stats->in_delivers.add(~u64{0});
          break;
        }
        if (int rc = udp_input_check(udev, packet, hlen, local.sa.sa_family == AF_INET6); rc < 0) {
          if (delivered)
            stats->in_delivers.add(~u64{0});
          if (rc == -2 && learned)
            log_partial_checksum(udev, packet, local.sa.sa_family == AF_INET6);
          break;
        }
        h = packet->data;
        memcpy(&port, h + hlen + 2, 2);
      } else {
        port = htons(protocol);
      }
      if (local.sa.sa_family == AF_INET6)
        local.sin6.sin6_port = port;
      else
        local.sin.sin_port = port;
      PVND_TAG(packet)->hdrlen = static_cast<u16>(hlen);

      // The endpoint, unless the socket that read the packet is known.
      if (!sock || sock == &udev->xsk_sock) {
        sock = pvnd_table_find_socket(dev->owner->table, &local);
        if (!sock || pvnd_proto_ipproto(sock->mib.proto) != protocol)
          goto unhandled;
      }
    }
      [[fallthrough]];

    case PVND_UDPIP_RX_IDENTIFY:
      if (!sock || rxh_identify(packet, sock) < 0)
        goto unhandled;
      [[fallthrough]];

    case PVND_UDPIP_RX_FABRIC:
      // A flow whose row belongs to another daemon process is handled there.
      if (dev->mib.port.type.get() & PVND_PORT_FABRIC) {
        struct pvnd_fid fid;
        assert((size_t)(sizeof fid) <= packet_headsize(packet));
        memcpy(fid.bytes, packet->data, sizeof fid);
        u32 row = pvnd_udpip_rx_row(udev, &fid);
        if (row != dev->mib.fabric_port) {
          // The fabric takes the buffers only of a packet that nobody else
          // holds: the chain's own reference goes first, and the caller's
          // is given up when the chain returns.
          if (packet->_refcount > 1) {
            packet_free(packet);
            pvnd_udpip_fabric_handoff(dev, packet, row, true);
            return 0;
          }
          pvnd_udpip_fabric_handoff(dev, packet, row, true);
          break;
        }
      }
      [[fallthrough]];

    case PVND_UDPIP_RX_FORWARD:
      switch (rxh_forward(dev, packet, learned)) {
        case -1:
          goto unhandled;
        case 1:
          return 0;  // the caller's reference is the only one left
        default:
          break;
      }
      break;

    case PVND_UDPIP_RX_UNHANDLED:
      goto unhandled;

    default:
      // A step beyond the chain: dropped.
      break;
  }
  packet_free(packet);
  return 0;

unhandled:
  pvnd_ctl_notify_divert(dev->owner, dev, packet);
  packet_free(packet);
  return -1;
}

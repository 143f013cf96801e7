// The UDP/IP device's sending side and services: the transmit chain that
// fragments a tunnel packet to the interface MTU, resolves the next-hop MAC
// and sends the frame through the AF_XDP socket, or else writes the packet
// to the raw IP socket of its family; the endpoint
// selection for tunnel nodes; the next-hop lookups; and the ICMP and ICMPv6
// listeners that report path-MTU deficits to the PMTU nodes of a peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "inet.h"
#include "log.h"
#include "netif.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/devices/udpip.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "inet/icmp.h"
#include "inet/stack.h"

namespace {

constexpr u32 IPV4_HEADER = 20;
constexpr u32 IPV6_HEADER = 40;
constexpr u32 ETHER_HEADER = 14;

// Bytes read of one ICMP message: the outer IPv4 header, the ICMP header
// and the quoted IPv4 and UDP headers, options included. For ICMPv6 the
// quote may carry extension headers (a fragment header on our own
// fragments) before the UDP header.
constexpr u32 ICMP_READ = 192;
constexpr u32 ICMP6_READ = 512;

bool is_zero_mac(const u8 *mac) {
  static constexpr u8 zero[6] = {};
  return memcmp(mac, zero, 6) == 0;
}

// The IP version of the packet's header, 0 when it holds none.
u8 ip_version(const struct packet *packet) {
  u32 head = packet_headsize(packet);
  if (head >= IPV4_HEADER && packet->data[0] >> 4 == 4)
    return 4;
  if (head >= IPV6_HEADER && packet->data[0] >> 4 == 6)
    return 6;
  return 0;
}

// The endpoint of the device with that address, or bound to the
// unspecified address with that port.
struct pvnd_sock *find_endpoint(struct pvnd_udpip_dev *udev, union pvnd_sockaddr *address) {
  struct pvnd_table *table = udev->dev.owner->table;
  struct pvnd_sock *sock = pvnd_table_find_socket(table, address);
  if (!sock || sock->device != &udev->dev) {
    if (address->sa.sa_family == AF_INET6)
      memset(&address->sin6.sin6_addr, 0, sizeof address->sin6.sin6_addr);
    else
      memset(&address->sin.sin_addr, 0, sizeof address->sin.sin_addr);
    sock = pvnd_table_find_socket(table, address);
  }
  return sock && sock->device == &udev->dev ? sock : nullptr;
}

// An endpoint of the device with that address (or the unspecified one)
// whose tunnel protocol runs over the IP protocol: for a later fragment,
// whose ports are not in the packet.
struct pvnd_sock *find_endpoint_by_address(struct pvnd_udpip_dev *udev, const union pvnd_sockaddr *address,
                                           u8 protocol) {
  struct pvnd_table *table = udev->dev.owner->table;
  static constexpr u8 unspecified[16] = {};
  bool v6 = address->sa.sa_family == AF_INET6;
  const u8 *addresses[2] = {v6 ? address->sin6.sin6_addr.s6_addr : reinterpret_cast<const u8 *>(&address->sin.sin_addr),
                            unspecified};
  for (const u8 *a : addresses) {
    for (u8 proto = PVND_PROTO_DOT11_UDP; proto <= PVND_PROTO_GRE; ++proto) {
      if (pvnd_proto_ipproto(proto) != protocol)
        continue;
      struct pvnd_sock *head =
          v6 ? pvnd_table_find_socket_inet6(table, proto, a) : pvnd_table_find_socket_inet(table, proto, a);
      if (!head)
        continue;
      struct pvnd_sock *sock = head;
      do {
        if (sock->device == &udev->dev)
          return sock;
        sock = pvnd_table_next_inet_socket(sock);
      } while (sock != head);
    }
  }
  return nullptr;
}

// The endpoint that a datagram leaves from: the one named by its source
// address and port (47 for GRE), for a later fragment one of its source
// address; the device's first socket when no endpoint has that address.
struct pvnd_sock *tx_endpoint(struct pvnd_udpip_dev *udev, const struct packet *packet) {
  const u8 *h = packet->data;
  u32 head = packet_headsize(packet);
  union pvnd_sockaddr source = {};
  u8 protocol;
  u32 l4;  // offset of the upper-layer header, 0 when it is not in this packet
  if (h[0] >> 4 == 4) {
    u32 ihl = (h[0] & 0x0fu) * 4;
    protocol = h[9];
    l4 = (inet_load16(h + 6) & INET_IP_OFFMASK) ? 0 : ihl;
    source.sin.sin_family = AF_INET;
    memcpy(&source.sin.sin_addr, h + 12, 4);
  } else {
    protocol = h[6];
    l4 = IPV6_HEADER;
    if (protocol == 44 && head >= IPV6_HEADER + 8) {
      protocol = h[IPV6_HEADER];
      l4 = (inet_load16(h + IPV6_HEADER + 2) & INET_IP6F_OFFMASK) ? 0 : IPV6_HEADER + 8;
    }
    source.sin6.sin6_family = AF_INET6;
    memcpy(&source.sin6.sin6_addr, h + 8, 16);
  }
  u16 port = 0;
  if (protocol == IPPROTO_GRE)
    port = htons(IPPROTO_GRE);
  else if (protocol == IPPROTO_UDP && l4 && head >= l4 + 2)
    memcpy(&port, h + l4, 2);
  struct pvnd_sock *sock = nullptr;
  if (port) {
    source.sin.sin_port = port;  // at the same place in both families
    sock = find_endpoint(udev, &source);
  } else if (protocol == IPPROTO_UDP && !l4) {
    sock = find_endpoint_by_address(udev, &source, protocol);
  }
  if (!sock)
    sock = pvnd_table_find_dev_socket(udev->dev.owner->table, udev->dev.mib.ifindex.get());
  return sock;
}

// Step 6: the packet leaves through the raw socket of its family, its IP
// header as the node built it. Within a pass of the scheduler it joins the
// socket's send queue, which sends the pass's datagrams together.
int txh_raw(struct pvnd_udpip_dev *udev, struct packet *packet) {
  union pvnd_sockaddr to = {};
  static_assert(sizeof to <= PVND_FDIO_NAME_SIZE);
  int fd;
  struct pvnd_fdio_txq *queue;
  switch (ip_version(packet)) {
    case 4:
      to.sin.sin_family = AF_INET;
      memcpy(&to.sin.sin_addr, packet->data + 16, 4);
      fd = udev->rawfd;
      queue = &udev->rawq;
      break;
    case 6:
      to.sin6.sin6_family = AF_INET6;
      memcpy(&to.sin6.sin6_addr, packet->data + 24, 16);
      fd = udev->raw6fd;
      queue = &udev->raw6q;
      break;
    default:
      errno = EAFNOSUPPORT;
      return -1;
  }
  if (fd < 0) {
    errno = EDESTADDRREQ;  // no endpoint of that family
    return -1;
  }
  // The endpoint counts the datagram once the kernel has taken it
  // (pvnd_udpip_raw_sent).
  return pvnd_fdio_queue(queue, packet, &to, sizeof to) < 0 ? -1 : 0;
}

// The log limit of refusals of that IP version and error: the entry of
// that kind, else a free or the next one, started afresh.
struct userver_log_limit *refusal_limit(struct pvnd_udpip_dev *udev, u8 version, int error) {
  for (struct pvnd_udpip_refusal &r : udev->refusals)
    if (r.version == version && r.error == error)
      return &r.limit;
  struct pvnd_udpip_refusal *r = nullptr;
  for (struct pvnd_udpip_refusal &entry : udev->refusals)
    if (entry.version == 0) {
      r = &entry;
      break;
    }
  if (!r) {
    r = &udev->refusals[udev->refusal_next];
    udev->refusal_next = (udev->refusal_next + 1) % PVND_UDPIP_REFUSAL_KINDS;
  }
  *r = {};
  r->version = version;
  r->error = error;
  return &r->limit;
}

// The next-hop MAC of the packet's destination into mac: 0, or -1 when it
// does not resolve, or failed to within the hold. A failure is remembered
// (the oldest entry gives way), so that a destination without a neighbour
// entry costs one lookup per hold rather than one per packet or fragment.
int resolve_next_hop(struct pvnd_udpip_dev *udev, const struct packet *packet, u8 *mac) {
  u8 version = ip_version(packet);
  u8 address[16] = {};
  if (version == 4)
    memcpy(address, packet->data + 16, 4);
  else if (version == 6)
    memcpy(address, packet->data + 24, 16);
  else
    return -1;
  u32 now = clock_ms();
  struct pvnd_udpip_neigh_miss *miss = nullptr;
  for (struct pvnd_udpip_neigh_miss &entry : udev->neigh_miss)
    if (entry.version == version && memcmp(entry.address, address, sizeof address) == 0) {
      miss = &entry;
      break;
    }
  // Held while the expiry lies ahead by at most the hold: the bound keeps
  // an entry left unused for longer than half the clock's wrap from
  // holding its destination again.
  if (miss && clock_before(now, miss->expiry) && miss->expiry - now <= PVND_UDPIP_NEIGH_HOLD_MS)
    return -1;

  ++udev->neigh_lookups;
  // The frame leaves by AF_XDP, past the kernel's stack, so nothing of this
  // traffic ever confirms the entry: it is taken in every state in which
  // the kernel itself would send on it, else the first frames (and all of
  // them while the peer is only heard over AF_XDP) would go by the raw
  // socket.
  u32 ifindex = udev->dev.mib.ifindex.get();
  int rc;
  if (version == 4) {
    struct in_addr dst, gateway, source;
    memcpy(&dst, address, 4);
    rc = netif_get_route4(&gateway, &source, &dst, ifindex);
    if (rc == 0)
      rc = netif_neigh_usable(mac, &gateway, 4, AF_INET, ifindex);
  } else {
    struct in6_addr dst, gateway, source;
    memcpy(&dst, address, 16);
    rc = netif_get_route6(&gateway, &source, &dst, ifindex);
    if (rc == 0)
      rc = netif_neigh_usable(mac, &gateway, 16, AF_INET6, ifindex);
  }
  if (rc == 0) {
    if (miss)
      miss->version = 0;
    return 0;
  }
  if (!miss) {
    miss = &udev->neigh_miss[udev->neigh_miss_next];
    udev->neigh_miss_next = (udev->neigh_miss_next + 1) % PVND_UDPIP_NEIGH_MISSES;
    miss->version = version;
    memcpy(miss->address, address, sizeof address);
  }
  miss->expiry = now + PVND_UDPIP_NEIGH_HOLD_MS;
  return -1;
}

// Step 0: fragments of a packet above the MTU pass the chain from step 1
// one by one; 1 when the packet itself goes on.
int txh_fragment(struct pvnd_udpip_dev *udev, struct packet *packet, struct pvnd_flow *flow, u8 *txparam) {
  struct inet_stack *inet = udev->inet;
  // Fragments follow the interface MTU as the link events keep it.
  u16 mtu = udev->dev.mib.port.mtu.get();
  if (mtu >= 28)
    inet->mtu = mtu;
  struct inet_queue queue;
  inet_queue_init(&queue);
  int rc;
  switch (ip_version(packet)) {
    case 4:
      rc = inet_txh_fragment(inet, &queue, packet, 0, nullptr, nullptr, INET_KEEP_HEADER);
      break;
    case 6:
      rc = inet_txh6_fragment(inet, &queue, packet, 0, nullptr, nullptr, INET_KEEP_HEADER);
      break;
    default:
      errno = EAFNOSUPPORT;
      return -1;
  }
  if (rc < 0)
    return -1;
  if (queue.count == 0)
    return 1;
  int sum = 0;
  while (struct packet *fragment = inet_queue_pop(&queue)) {
    struct pvnd_tag *tag = PVND_TAG(fragment);
    *tag = *PVND_TAG(packet);
    tag->step = PVND_UDPIP_TX_ENCAP;
    sum += pvnd_udpip_transmit(&udev->dev, fragment, flow, txparam);
    packet_free(fragment);
  }
  return sum < 0 ? -1 : 0;
}

// Step 4: the frame goes out through the device's AF_XDP socket: 0, or -1
// for one that leaves through the raw socket instead (no AF_XDP, longer than
// the MTU, not one fragment, not copyable, not queued). A frame of another
// owner's buffer is sent from a copy in the own pool, and xsk_send copies a
// packet that another holder shares.
int txh_xsk(struct pvnd_udpip_dev *udev, struct packet *packet) {
  struct xsk *xsk = pvnd_udpip_xsk(udev);
  if (!xsk || packet->length > static_cast<u32>(udev->dev.mib.port.mtu.get()) + ETHER_HEADER)
    return -1;
  // A full Tx ring leaves the packet as it was, for the raw socket.
  const ssize_t sent = xsk_send_packet(xsk, packet);
  if (sent < 0)
    return -1;
  struct pvnd_sock *sock = &udev->xsk_sock;
  sock->mib.packets_out.add(1);
  sock->mib.bytes_out.add(static_cast<u64>(sent));
  return 0;
}

// Whether the tunnel node could have sent the datagram that the report
// quotes: a node of the device whose endpoint (the address it is bound to,
// or the unspecified address) is the quote's source, over the quote's IP
// protocol, and for the UDP types with the ports its flows use (a VXLAN or
// Geneve flow's fixed source port towards the node's peer port; a Tunnel's
// endpoint port towards the radio head's configured or learned port). A
// GRE quote has no ports: the node itself is all it can show.
bool node_sent_quote(const struct pvnd_udpip_dev *udev, const struct pvnd_node *node,
                     const struct inet_icmp_report *report) {
  u8 type = node->mib.type;
  if (type < PVND_NODE_TUNNEL || type > PVND_NODE_GRE || node->devices[0] != &udev->dev)
    return false;
  const union pvnd_sockaddr &inet = node->mib.inet;
  const bool v6 = report->peer.sa.sa_family == AF_INET6;
  if (inet.sa.sa_family != report->peer.sa.sa_family)
    return false;
  static constexpr u8 unspecified[16] = {};
  const void *own = v6 ? static_cast<const void *>(&inet.sin6.sin6_addr) : &inet.sin.sin_addr;
  const void *quoted = v6 ? static_cast<const void *>(&report->local.sin6.sin6_addr) : &report->local.sin.sin_addr;
  const size_t size = v6 ? 16 : 4;
  if (memcmp(own, quoted, size) != 0 && memcmp(own, unspecified, size) != 0)
    return false;
  if (report->protocol != (type == PVND_NODE_GRE ? IPPROTO_GRE : IPPROTO_UDP))
    return false;
  if (type == PVND_NODE_GRE)
    return true;
  // Ports at the same place in both families, in network order.
  const u16 sport = ntohs(report->local.sin.sin_port), dport = ntohs(report->peer.sin.sin_port);
  const u16 peer_port = ntohs(node->mib.peer.sin.sin_port);
  if (type == PVND_NODE_TUNNEL)
    return sport == ntohs(inet.sin.sin_port) &&
           (dport == peer_port || pvnd_node_ports_has(&node->tx_ports, dport));
  return dport == peer_port && pvnd_node_ports_has(&node->tx_ports, sport);
}

// The PMTU nodes of the peer that the report's quote names get the
// deficit, when the quote is a datagram that one of the device's tunnel
// nodes towards that peer could have sent. A reported MTU (32 bits for
// IPv6) at or above the device's is no deficit; an IPv4 MTU below what
// hosts accept is taken at that floor, so that no report shrinks a path
// below it (the parser has refused IPv6 MTUs below 1280).
void pmtu_report(struct pvnd_udpip_dev *udev, const struct inet_icmp_report *report) {
  struct pvnd_dev *dev = &udev->dev;
  const u32 port_mtu = dev->mib.port.mtu.get();
  const u32 floor = report->peer.sa.sa_family == AF_INET6 ? INET_MIN_MTU6 : INET_PMTU_FLOOR4;
  const u32 mtu = report->mtu < floor ? floor : report->mtu;
  if (mtu >= port_mtu)
    return;
  const u32 deficit = port_mtu - mtu;
  if (report->protocol == IPPROTO_UDP ? !report->ports : report->protocol != IPPROTO_GRE)
    return;

  union pvnd_sockaddr peer = {};
  peer.sa.sa_family = report->peer.sa.sa_family;
  if (peer.sa.sa_family == AF_INET6)
    peer.sin6.sin6_addr = report->peer.sin6.sin6_addr;
  else
    peer.sin.sin_addr = report->peer.sin.sin_addr;
  struct pvnd_node *head = pvnd_table_find_peer_node(dev->owner->table, &peer);
  if (!head)
    return;
  bool ours = false;
  struct pvnd_node *node = head;
  do {
    ours = node_sent_quote(udev, node, report);
    node = pvnd_table_next_peer_node(node);
  } while (!ours && node != head);
  if (!ours)
    return;
  u32 lifetime = udev->inet->params.pmtu_lifetime.get();
  node = head;
  do {
    struct pvnd_node *next = pvnd_table_next_peer_node(node);
    const struct pvnd_node_ops *ctl = node->ops.ctl;
    if (ctl && ctl->pmtu_deficit)
      ctl->pmtu_deficit(node, deficit, lifetime);
    else
      errno = EOPNOTSUPP;
    node = next;
  } while (node != head);
}

}  // namespace

// ---- Transmit chain ----

void pvnd_udpip_raw_sent(struct pvnd_fdio_txq *txq, const struct packet *packet, int error) {
  auto *udev = static_cast<struct pvnd_udpip_dev *>(txq->user);
  if (error == 0) {
    if (struct pvnd_sock *sock = tx_endpoint(udev, packet)) {
      sock->mib.packets_out.add(1);
      sock->mib.bytes_out.add(packet->length);
    }
    return;
  }
  const bool v6 = txq == &udev->raw6q;
  if (udev->inet)
    (v6 ? udev->inet->stats6 : udev->inet->stats4).out_discards.add(1);
  char to[INET6_ADDRSTRLEN] = "?";
  if (ip_version(packet) == (v6 ? 6 : 4))
    inet_ntop(v6 ? AF_INET6 : AF_INET, packet->data + (v6 ? 24 : 16), to, sizeof to);
  userver_log_limited(refusal_limit(udev, v6 ? 6 : 4, error), MOD_PORTVANED,
                      "Failed to send %s datagram to %s on %s: %s", v6 ? "IPv6" : "IPv4", to, udev->dev.mib.name,
                      strerror(error));
}

u32 pvnd_udpip_tx_row(const struct pvnd_udpip_dev *udev, const struct packet *packet, const struct pvnd_flow *flow) {
  u32 q = udev->dev.mib.tx_queues;
  u32 own = udev->dev.mib.fabric_port;
  u32 origin = packet_origin(packet);
  if (origin >= 1 && origin <= q)
    return origin - 1;  // the process whose pool holds the buffer sends it
  if (own < q)
    return own;
  u32 h = flow ? pvnd_udpip_flow_hash(flow->mib.fid.bytes) : 0;
  return pvnd_udpip_row(h, udev->tx_recip, q);
}

int pvnd_udpip_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *flow, u8 *txparam) {
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
  struct pvnd_tag *tag = PVND_TAG(packet);
  switch (tag->step) {
    case PVND_UDPIP_TX_FRAGMENT: {
      int rc = txh_fragment(udev, packet, flow, txparam);
      if (rc <= 0)
        return rc;
    }
      [[fallthrough]];

    case PVND_UDPIP_TX_ENCAP:
      // The next-hop MAC, resolved once into the flow port's parameter.
      if (!txparam)
        return txh_raw(udev, packet);
      if (is_zero_mac(txparam) && resolve_next_hop(udev, packet, txparam) < 0)
        return txh_raw(udev, packet);
      [[fallthrough]];

    case PVND_UDPIP_TX_HEADER: {
      u8 version = ip_version(packet);
      if (packet_headroom(packet) < ETHER_HEADER || version == 0)
        return txh_raw(udev, packet);
      const u8 *dhost = txparam;
      assert(dhost);
      packet_push(packet, ETHER_HEADER);
      u8 *eth = packet->data;
      memcpy(eth, dhost, 6);
      memcpy(eth + 6, dev->mib.hwaddr, 6);
      inet_store16(eth + 12, version == 4 ? 0x0800 : 0x86dd);
      tag->hdrlen = static_cast<u16>(tag->hdrlen + ETHER_HEADER);
    }
      [[fallthrough]];

    case PVND_UDPIP_TX_FABRIC:
      // The daemon process that owns the transmit queue sends the packet.
      if (dev->mib.port.type.get() & PVND_PORT_FABRIC) {
        u32 row = pvnd_udpip_tx_row(udev, packet, flow);
        if (row != dev->mib.fabric_port) {
          pvnd_udpip_fabric_handoff(dev, packet, row, false);
          return 0;
        }
      }
      [[fallthrough]];

    case PVND_UDPIP_TX_XSK:
      if (txh_xsk(udev, packet) == 0)
        return 0;
      [[fallthrough]];

    case PVND_UDPIP_TX_DECAP:
      assert((size_t)(14) <= packet_headsize(packet));
      packet_pull(packet, ETHER_HEADER);
      tag->hdrlen = static_cast<u16>(tag->hdrlen >= ETHER_HEADER ? tag->hdrlen - ETHER_HEADER : 0);
      [[fallthrough]];

    case PVND_UDPIP_TX_RAW:
      return txh_raw(udev, packet);

    default:
      return 0;
  }
}

// ---- Endpoint selection ----

u32 pvnd_udpip_scope(const union pvnd_sockaddr *address) {
  if (address->sa.sa_family == AF_INET) {
    u32 a = ntohl(address->sin.sin_addr.s_addr);
    if (a == 0 || a >> 24 == 127)
      return 0;
    if (a >> 16 == 0xa9fe)
      return 1;
    if (a >> 24 == 10 || a >> 20 == 0xac1 || a >> 16 == 0xc0a8)
      return 2;
    return 3;
  }
  if (address->sa.sa_family == AF_INET6) {
    const u8 *b = address->sin6.sin6_addr.s6_addr;
    static constexpr u8 zero[15] = {};
    if (memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1))
      return 0;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
      return 1;
    if ((b[0] & 0xfc) == 0xfc)
      return 2;
    return 3;
  }
  return 0;
}

struct pvnd_sock *pvnd_udpip_resolve(struct pvnd_dev *dev, const union pvnd_sockaddr *local,
                                     const union pvnd_sockaddr *peer, u8 protocol) {
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_IP))
    return nullptr;
  struct pvnd_table *table = dev->owner->table;
  if (local && local->sa.sa_family != 0) {
    if (local->sa.sa_family != AF_INET && local->sa.sa_family != AF_INET6) {
      errno = EAFNOSUPPORT;
      return nullptr;
    }
    union pvnd_sockaddr address = *local;
    pvnd_sockaddr_normalize(&address, protocol);
    struct pvnd_sock *sock = pvnd_table_find_socket(table, &address);
    if (sock && sock->device == dev)
      return sock;
    errno = ENOENT;
    return nullptr;
  }
  // Per scope the earliest added socket of the protocol and the peer's
  // family: the device's sockets are chained newest first.
  struct pvnd_sock *kept[4] = {};
  if (struct pvnd_sock *head = pvnd_table_find_dev_socket(table, dev->mib.ifindex.get())) {
    struct pvnd_sock *sock = head;
    do {
      if (sock->mib.proto == protocol && sock->mib.addr.sa.sa_family == peer->sa.sa_family)
        kept[pvnd_udpip_scope(&sock->mib.addr)] = sock;
      sock = pvnd_table_next_dev_socket(sock);
    } while (sock != head);
  }
  // The peer's scope first, then each lower one.
  for (int scope = static_cast<int>(pvnd_udpip_scope(peer)); scope >= 0; --scope)
    if (kept[scope])
      return kept[scope];
  errno = ENOENT;
  return nullptr;
}

// ---- Next hop ----

int pvnd_udpip_neigh_ip(struct pvnd_dev *dev, const struct in_addr *address, u8 *mac) {
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_IP))
    return -1;
  u32 ifindex = dev->mib.ifindex.get();
  struct in_addr gateway, source;
  if (netif_get_route4(&gateway, &source, address, ifindex) < 0)
    return -1;
  return netif_get_neigh4(mac, &gateway, ifindex);
}

int pvnd_udpip_neigh_ip6(struct pvnd_dev *dev, const struct in6_addr *address, u8 *mac) {
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_IP))
    return -1;
  u32 ifindex = dev->mib.ifindex.get();
  struct in6_addr gateway, source;
  if (netif_get_route6(&gateway, &source, address, ifindex) < 0)
    return -1;
  return netif_get_neigh6(mac, &gateway, ifindex);
}

// ---- ICMP listeners ----

void pvnd_udpip_recv_icmp_cb(void *argument, int sockfd) {
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(static_cast<struct pvnd_dev *>(argument));
  assert(sockfd == udev->icmpfd);
  u8 message[ICMP_READ];
  ssize_t n;
  do
    n = recv(sockfd, message, sizeof message, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return;
  struct inet_icmp_report report;
  if (inet_icmp_parse(message, static_cast<u32>(n), &report) < 0)
    return;
  pmtu_report(udev, &report);
}

void pvnd_udpip_recv_icmp6_cb(void *argument, int sockfd) {
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(static_cast<struct pvnd_dev *>(argument));
  assert(sockfd == udev->icmp6fd);
  u8 message[ICMP6_READ];
  // The sender is a router on the path, not the peer: the report's quote
  // names the peer.
  ssize_t n;
  do
    n = recv(sockfd, message, sizeof message, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return;
  struct inet_icmp_report report;
  if (inet_icmp6_parse(message, static_cast<u32>(n), &report) < 0)
    return;
  pmtu_report(udev, &report);
}

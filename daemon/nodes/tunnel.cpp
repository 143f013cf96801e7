// What the four tunnel node types share (construction, binding to a UDP/IP
// endpoint, flows, MTU, the outer headers) and the native 802.11/UDP tunnel.
#include "daemon/nodes/tunnel.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hashtable.h"
#include "inet.h"
#include "log.h"
#include "packet.h"
#include "text.h"
#include "daemon/control/control.h"
#include "daemon/devices/udpip.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"
#include "wlan/dot11.h"

namespace {

// The packet's second flag byte: bit 1 asks for don't-fragment in IPv4.
constexpr u8 PACKET_FLAG2_DF = 0x02;
constexpr u8 OUTER_TTL = 64;

// The tunnel protocol of the node's port 0.
inline u8 node_proto(const struct pvnd_node *node) { return pvnd_port_proto(node->mib.ports[0]); }

// Outer IP header checks and facts: the header length, the protocol and
// the source address (family and address, port 0). -1 when the header is
// malformed or the packet is a fragment.
int outer_ip_parse(const struct packet *packet, u32 *hlen, u8 *protocol, union pvnd_sockaddr *source) {
  const u8 *h = packet->data;
  u32 head = packet_headsize(packet);
  // Clearing the whole union first leaves the port and the bytes that the chosen family does not
  // use at zero.
  memset(source, 0, sizeof *source);
  if (head >= PVND_TUN_IPV4_HEADER && h[0] >> 4 == 4) {
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, 0x46 gives
    // 24 with options. A length under 20 or past the head is malformed.
    u32 ihl = (h[0] & 0x0fu) * 4;
    if (ihl < PVND_TUN_IPV4_HEADER || ihl > head)
      return -1;
    // Both parts are tested because a first fragment has MF set with offset 0, while the last one
    // has an offset with MF clear. DF is outside the mask and passes.
    if ((inet_load16(h + 6) & (INET_IP_MF | INET_IP_OFFMASK)) != 0)
      return -1;
    *hlen = ihl;
    *protocol = h[9];
    source->sin.sin_family = AF_INET;
    memcpy(&source->sin.sin_addr, h + 12, 4);
    return 0;
  }
  if (head >= PVND_TUN_IPV6_HEADER && h[0] >> 4 == 6) {
    // Other extension headers are not walked. Their number is returned as the protocol, so a
    // caller that wants UDP drops the packet.
    if (h[6] == IPPROTO_FRAGMENT)
      return -1;
    *hlen = PVND_TUN_IPV6_HEADER;
    *protocol = h[6];
    source->sin6.sin6_family = AF_INET6;
    memcpy(&source->sin6.sin6_addr, h + 8, 16);
    return 0;
  }
  return -1;
}

// Family and address equal; the port is not compared.
bool same_host(const union pvnd_sockaddr *a, const union pvnd_sockaddr *b) {
  if (a->sa.sa_family != b->sa.sa_family)
    return false;
  if (a->sa.sa_family == AF_INET)
    return a->sin.sin_addr.s_addr == b->sin.sin_addr.s_addr;
  if (a->sa.sa_family == AF_INET6)
    return memcmp(&a->sin6.sin6_addr, &b->sin6.sin6_addr, 16) == 0;
  // An address of any other family matches nothing, not even an identical one.
  return false;
}

// The sum of every byte of the packet from offset skip of the first
// fragment on, added to initial.
u16 packet_sum(const struct packet *packet, u32 skip, u32 initial) {
  struct inet_csum state = {static_cast<u16>(initial), -1};
  packet_foreach_fragment(f, packet) {
    u32 size = packet_fragsize(f);
    // Only the first fragment holds the outer header, so skip applies there alone. It must not
    // exceed that fragment's size, because size - skip is unsigned.
    if (f == packet)
      inet_csum_update(&state, f->data + skip, size - skip);
    else
      inet_csum_update(&state, f->data, size);
  }
  return inet_csum_fold(&state);
}

// The pseudo-header sum of a UDP datagram of length bytes behind the outer
// header at h.
u32 udp_pseudo(const u8 *h, u32 length) {
  if (h[0] >> 4 == 4)
    return inet_csum_pseudo4(reinterpret_cast<const struct iphdr *>(h), static_cast<u16>(length));
  return inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(h), IPPROTO_UDP, length);
}

}  // namespace

// ---- Construction ----

struct pvnd_node *pvnd_tun_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni,
                                  const struct pvnd_node_desc *desc, const struct pvnd_node_ops *ctl) {
  const char *name = pvnd_type_name(desc->type);
  int family = peer->sa.sa_family;
  // VXLAN and Geneve headers carry 24 bits of network identifier.
  const bool has_vni = desc->type == PVND_NODE_GENEVE || desc->type == PVND_NODE_VXLAN;
  // The VNI range matters only to the types that send one; for the others a large value is no
  // error.
  if ((family != AF_INET && family != AF_INET6) || (has_vni && vni > PVND_TUN_VNI_MAX)) {
    errno = EINVAL;
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create %s node: %s", name, strerror(errno));
    return nullptr;
  }
  // Zeroed memory is a valid unbound state: no socket, all drop counters at 0, and a local address
  // of family 0, which pvnd_tun_tx_push takes as not bound.
  auto *tn = static_cast<struct pvnd_tun_node *>(calloc(1, sizeof(struct pvnd_tun_node)));
  if (!tn) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create %s node: %s", name, strerror(errno));
    return nullptr;
  }
  struct pvnd_node *node = &tn->node;
  pvnd_node_setup(node, desc, owner);
  node->ops.ctl = ctl;
  memcpy(&node->mib.peer, peer, sockaddr_len(&peer->sa));
  node->mib.vni.set(vni);
  // The shared description is a constant and cannot know the peer's family, so the IP version is
  // put into the port types here. The step of 2 visits ports 0 and 2 and leaves out port 1, which
  // carries inner frames.
  u16 ipver = static_cast<u16>((family == AF_INET ? 4 : 6) << PVND_PORT_IPVER_SHIFT);
  for (unsigned p = 0; p < 3; p += 2) {
    u16 type = node->mib.ports[p].type.get();
    node->mib.ports[p].type.set(static_cast<u16>((type & ~PVND_PORT_IPVER_MASK) | ipver));
  }
  // Entering the table comes last, so that a lookup finds the node with its peer, VNI and port
  // types set.
  pvnd_table_add_node(owner->table, node);
  return node;
}

void pvnd_tun_destroy(struct pvnd_node *node) {
  // The node is the first member of the allocated pvnd_tun_node, so both have one address. The
  // purge works on that memory and has to come before the free.
  pvnd_node_purge(node);
  free(pvnd_tun_of(node));
}

int pvnd_tun_attach(struct pvnd_node *node, unsigned port, struct pvnd_dev *dev) {
  if (port != 0)
    return 0;
  struct pvnd_tun_node *tn = pvnd_tun_of(node);
  u8 proto = node_proto(node);
  struct pvnd_sock *sock = pvnd_udpip_resolve(dev, &node->mib.inet, &node->mib.peer, proto);
  if (!sock) {
    // Formatting and logging may change errno, so it is kept across them. A value of 0 becomes
    // ENOENT, which gives the caller a reason for every failure.
    int saved = errno;
    char peer[64];
    log_always(MOD_PORTVANED, "Failed to get %s socket for tunnel %s", pvnd_proto_name(proto),
               sockaddr_format(&node->mib.peer.sa, 0, peer, sizeof peer));
    errno = saved ? saved : ENOENT;
    return -1;
  }
  // Taking the new reference before giving up the old one matters when both are the same socket:
  // the other order could free it in between.
  pvnd_sock_retain(sock);
  pvnd_sock_release(tn->sock);
  tn->sock = sock;
  // The address of the socket replaces the one asked for. It becomes the outer source address, and
  // its port the source port of native tunnel datagrams.
  memcpy(&node->mib.inet, &sock->mib.addr, sizeof node->mib.inet);
  return 0;
}

void pvnd_tun_detach(struct pvnd_node *node, unsigned port) {
  if (port != 0)
    return;
  struct pvnd_tun_node *tn = pvnd_tun_of(node);
  // Family 0 marks the node as unbound again; outer headers built from now on take their IP
  // version from the peer and carry a zero source address.
  memset(&node->mib.inet, 0, sizeof node->mib.inet);
  struct pvnd_sock *sock = tn->sock;
  // The pointer is cleared before the release, so the node never refers to a socket that may
  // already be gone.
  tn->sock = nullptr;
  pvnd_sock_release(sock);
}

// ---- Flows ----

struct pvnd_flow *pvnd_tun_newflow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                   const struct pvnd_fid *fid) {
  u8 type = node->mib.type;
  assert(type >= PVND_NODE_TUNNEL && type <= PVND_NODE_GRE);
  // Only Tunnel flows have room for a cipher, so pvnd_tunnel_flow_of must not be used on a flow of
  // another type.
  size_t size = type == PVND_NODE_TUNNEL ? sizeof(struct pvnd_tunnel_flow) : sizeof(struct pvnd_flow);
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, size));
  if (!flow) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    return nullptr;
  }
  // An equal flow already indexed is for the caller to notice.
  (void)pvnd_flow_init(flow, node, bssid, client, fid);
  // 0 stays for Tunnel and GRE. In a Tunnel flow it means that no port has been learned from the
  // peer yet; GRE has no ports.
  u16 sport = 0;
  if (type == PVND_NODE_GENEVE || type == PVND_NODE_VXLAN) {
    // Fixed per flow, between 32768 and 65535, so that flows spread over paths.
    u32 h = hash_murmur3(fid->bytes, sizeof fid->bytes, node->mib.vni.get());
    // The low 15 bits of the hash go under a fixed top bit: h = 0x12345 leaves 0x2345, which
    // becomes 0xa345, port 41797. The result can never be 0, the value for no port.
    sport = static_cast<u16>(0x8000 | (h & 0x7fff));
    // Kept with the node, so that an ICMP error quoting a datagram of the
    // flow can be told from one that quotes a port nothing sends from.
    if (pvnd_node_ports_add(&node->tx_ports, sport) < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
      // The flow was already initialised, so it is taken down before its memory goes. errno is set
      // last, after the calls that could change it.
      pvnd_flow_fini(flow);
      free(flow);
      errno = ENOMEM;
      return nullptr;
    }
  }
  flow->mib.tunnel_sport.set(sport);
  return flow;
}

void pvnd_tun_destroy_flow(struct pvnd_flow *flow) {
  // This needs the flow's node and port, so it runs before the flow is taken down. The cipher
  // below is likewise freed while its flow still exists.
  pvnd_node_ports_del(&flow->node->tx_ports, flow->mib.tunnel_sport.get());
  if (flow->node->mib.type == PVND_NODE_TUNNEL)
    dot11_cipher_free(&pvnd_tunnel_flow_of(flow)->cipher);
  pvnd_flow_fini(flow);
  free(flow);
}

// The sum covers the outer IP header, UDP where used, and the tunnel header, but no inner Ethernet
// header. VXLAN to an IPv6 peer gives 16 + 40 = 56, to an IPv4 peer 16 + 20 = 36.
u32 pvnd_tun_overhead(const struct pvnd_node *node) {
  u32 overhead;
  switch (node_proto(node)) {
    case PVND_PROTO_DOT11_UDP:
      overhead = PVND_TUN_OVERHEAD_DOT11_UDP;
      break;
    case PVND_PROTO_VXLAN:
      overhead = PVND_TUN_OVERHEAD_VXLAN;
      break;
    case PVND_PROTO_GENEVE:
      overhead = PVND_TUN_OVERHEAD_GENEVE;
      break;
    default:
      overhead = PVND_TUN_OVERHEAD_GRE;
      break;
  }
  return overhead + (node->mib.peer.sa.sa_family == AF_INET6 ? PVND_TUN_IPV6_HEADER : PVND_TUN_IPV4_HEADER);
}

void pvnd_tun_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  // For VXLAN over IPv4, 1500 on port 0 becomes 1464 on port 1, and 1464 on port 1 becomes 1500 on
  // port 0. The overhead is held signed, so an MTU below it turns negative instead of wrapping.
  // Port 2 passes no MTU on.
  ssize_t overhead = pvnd_tun_overhead(flow->node);
  if (port == 0)
    pvnd_flow_output_mtu(flow, 1, mtu - overhead);
  else if (port == 1)
    pvnd_flow_output_mtu(flow, 0, mtu + overhead);
}

// ---- Data path helpers ----

int pvnd_tun_drop(struct pvnd_flow *flow, unsigned port, struct packet *packet, enum pvnd_tun_drop reason) {
  struct pvnd_node *node = flow->node;
  // Subscribers see the packet as it stands at the drop: after the receive prelude has succeeded,
  // for instance, its outer headers are already pulled.
  pvnd_tun_of(node)->drops[reason]++;
  if (unlikely(!list_isempty(&node->drop_subs[port])))
    pvnd_ctl_notify_drop(node->owner, flow, port, packet);
  return -1;
}

int pvnd_tun_rx_prelude(struct pvnd_flow *flow, struct packet *packet, bool udp, struct pvnd_tun_rx *rx,
                        int *result) {
  struct pvnd_node *node = flow->node;
  u32 hlen;
  union pvnd_sockaddr source;
  if (outer_ip_parse(packet, &hlen, &rx->protocol, &source) < 0 || hlen != PVND_TAG(packet)->hdrlen) {
    *result = pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_IP);
    return -1;
  }
  // Another source than the peer: on through port 2, as it came.
  if (!same_host(&source, &node->mib.peer)) {
    *result = pvnd_flow_output(flow, 2, packet);
    // Nothing has been pulled yet, so the packet leaves with its outer header intact. Callers stop
    // on 1 as on -1 and return *result.
    return 1;
  }
  if (udp) {
    if (rx->protocol != IPPROTO_UDP || packet_headsize(packet) < hlen + PVND_TUN_UDP_HEADER) {
      *result = pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_UDP);
      return -1;
    }
    const u8 *uh = packet->data + hlen;
    // A zero field means the sender computed no checksum. Otherwise the sum includes the field
    // itself, so an undamaged datagram adds up to 0xffff.
    if (inet_load16(uh + 6) != 0 &&
        packet_sum(packet, hlen, udp_pseudo(packet->data, packet->length - hlen)) != 0xffff) {
      *result = pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_CHECKSUM);
      return -1;
    }
    rx->sport = inet_load16(uh);
    rx->dport = inet_load16(uh + 2);
    packet_pull(packet, hlen + PVND_TUN_UDP_HEADER);
  } else {
    rx->sport = rx->dport = 0;
    packet_pull(packet, hlen);
  }
  return 0;
}

int pvnd_tun_tx_push(struct pvnd_flow *flow, struct packet *packet, bool udp, u16 sport, u16 dport) {
  struct pvnd_node *node = flow->node;
  const union pvnd_sockaddr &inet = node->mib.inet;
  const union pvnd_sockaddr &peer = node->mib.peer;
  int local = inet.sa.sa_family;
  int remote = peer.sa.sa_family;
  // Family 0 on one side is accepted, since an unbound node has no local address; two set families
  // must agree.
  if (local != 0 && remote != 0 && local != remote)
    return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);
  // After the check above the families are equal or one is 0, so the larger number is the one that
  // is set.
  bool v6 = (local > remote ? local : remote) == AF_INET6;
  u32 iplen = v6 ? PVND_TUN_IPV6_HEADER : PVND_TUN_IPV4_HEADER;
  u32 total = iplen + (udp ? PVND_TUN_UDP_HEADER : 0);
  // Room for both headers is checked before either is pushed, so a packet is never left half
  // encapsulated. The total must fit a 16-bit length: UDP over IPv4 adds 28 bytes, which allows
  // 65507 before the push.
  if (packet_headroom(packet) < total || packet->length + total > 0xffff)
    return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);

  if (udp) {
    packet_push(packet, PVND_TUN_UDP_HEADER);
    u8 *uh = packet->data;
    inet_store16(uh, sport);
    inet_store16(uh + 2, dport);
    // The length is read after the push and so includes the UDP header: 100 bytes of payload give
    // 108.
    inet_store16(uh + 4, packet->length);
    // The checksum needs the IP addresses, which are not written yet. Callers that want one run
    // pvnd_tun_txh_checksum after this function.
    inet_store16(uh + 6, 0);
  }
  u8 proto = udp ? IPPROTO_UDP : IPPROTO_GRE;
  // DSCP fills the upper six bits and the two ECN bits stay 0: DSCP 46 gives 0xb8.
  u8 tos = static_cast<u8>(packet->dscp << 2);
  packet_push(packet, iplen);
  u8 *h = packet->data;
  if (v6) {
    // Version, traffic class and a zero flow label share this word: DSCP 46 gives 0x6b800000.
    inet_store32(h, 6u << 28 | static_cast<u32>(tos) << 20);
    // IPv6 counts only what follows its header, whereas the IPv4 total length below includes the
    // header.
    inet_store16(h + 4, static_cast<u16>(packet->length - PVND_TUN_IPV6_HEADER));
    h[6] = proto;
    h[7] = OUTER_TTL;
    // Either address may be unset (port 0 not bound): zeroes then.
    if (local == AF_INET6)
      memcpy(h + 8, &inet.sin6.sin6_addr, 16);
    else
      memset(h + 8, 0, 16);
    memcpy(h + 24, &peer.sin6.sin6_addr, 16);
  } else {
    h[0] = 0x45;
    h[1] = tos;
    inet_store16(h + 2, packet->length);
    inet_store16(h + 4, 0);
    inet_store16(h + 6, (packet->flags2 & PACKET_FLAG2_DF) ? INET_IP_DF : 0);
    h[8] = OUTER_TTL;
    h[9] = proto;
    inet_store16(h + 10, 0);
    if (local == AF_INET)
      memcpy(h + 12, &inet.sin.sin_addr, 4);
    else
      memset(h + 12, 0, 4);
    memcpy(h + 16, &peer.sin.sin_addr, 4);
  }
  return static_cast<int>(total);
}

void pvnd_tun_txh_checksum(struct packet *packet) {
  u8 *h = packet->data;
  u32 hlen;
  switch (h[0] >> 4) {
    case 4:
      hlen = (h[0] & 0x0fu) * 4;
      break;
    case 6:
      hlen = PVND_TUN_IPV6_HEADER;
      break;
    default:
      assert(false);
      return;
  }
  u8 *uh = h + hlen;
  // The field lies within the summed bytes, so an old value would spoil the result.
  inet_store16(uh + 6, 0);
  u16 sum = packet_sum(packet, hlen, udp_pseudo(h, packet->length - hlen));
  u16 csum = static_cast<u16>(~sum);
  // A computed 0 is sent as 0xffff, its equal in ones' complement, because 0 in the field means
  // that there is no checksum.
  inet_store16(uh + 6, csum == 0 ? 0xffff : csum);
}

// ---- The native 802.11/UDP tunnel ----

int pvnd_tun_install_key(struct pvnd_flow *flow, u32 suite, u8 key_index, const u8 *key, u8 key_length) {
  struct dot11_cipher *cipher = &pvnd_tunnel_flow_of(flow)->cipher;
  // The old key goes first, so a failed install leaves the flow with no key rather than the
  // previous one.
  dot11_cipher_free(cipher);
  if (suite != DOT11_SUITE_BIP || dot11_cipher_init(cipher, key, key_length, key_index, suite, false) < 0) {
    dot11_cipher_free(cipher);
    errno = EOPNOTSUPP;
    return -1;
  }
  log_msg(1, MOD_PORTVANED, "Installed IEEE 802.11 tunnel BIP key for flow " PVND_FID_FMT,
          PVND_FID_ARGS(flow->mib.fid));
  return 0;
}

int pvnd_tun_remove_key(struct pvnd_flow *flow, u8 key_index) {
  struct dot11_cipher *cipher = &pvnd_tunnel_flow_of(flow)->cipher;
  // A key under another index stays installed, and the call still succeeds; removing an index that
  // was already replaced does not touch the current key.
  if (cipher->installed && cipher->index == key_index) {
    dot11_cipher_free(cipher);
    log_msg(1, MOD_PORTVANED, "Removed IEEE 802.11 tunnel BIP key for flow " PVND_FID_FMT,
            PVND_FID_ARGS(flow->mib.fid));
  }
  return 0;
}

namespace {

// Bits 2 and 3 of the first byte hold the frame type, 0 for management: a beacon's 0x80 passes, a
// data frame's 0x08 does not. The caller must have checked that the header is there.
inline bool is_mgmt(const struct packet *packet) { return (packet->data[0] & 0x0c) == 0; }

int tunnel_receive(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_tun_rx rx;
  int result;
  if (pvnd_tun_rx_prelude(flow, packet, true, &rx, &result) != 0)
    return result;
  if (packet_headsize(packet) < PVND_TUN_DOT11_HEADER) {
    log_msg(1, MOD_PORTVANED, "Insufficient packet head size %zu bytes", static_cast<size_t>(packet_headsize(packet)));
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_SHORT);
  }
  // The head is measured again after verification, so that the address translation has its 24
  // bytes whatever the check left of the packet.
  struct dot11_cipher *cipher = &pvnd_tunnel_flow_of(flow)->cipher;
  // The integrity element is checked on the frame as the peer signed it,
  // before the client address is translated.
  if (is_mgmt(packet) && cipher->installed &&
      (dot11_bip_demic(cipher, packet) < 0 || packet_headsize(packet) < PVND_TUN_DOT11_HEADER))
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_INTEGRITY);
  pvnd_fid_addr_from_tunnel(&flow->mib.fid, flow->mib.pvnClientMAC, packet->data);
  // The peer's source port is where the flow's traffic goes from now on.
  if (rx.sport != flow->mib.tunnel_sport.get()) {
    // The old port's entry is given up before the new one is added. If adding fails, that is only
    // logged: the port is still learned and the frame goes on.
    pvnd_node_ports_del(&flow->node->tx_ports, flow->mib.tunnel_sport.get());
    if (pvnd_node_ports_add(&flow->node->tx_ports, rx.sport) < 0)
      log_nomem(MOD_PORTVANED);
    flow->mib.tunnel_sport.set(rx.sport);
    // The learned port is copied to the flows up the head chain. The walk ends at null, at this
    // flow, or after a flow that is its own head.
    for (struct pvnd_flow *head = flow->head; head && head != flow; head = head->head == head ? nullptr : head->head)
      head->mib.tunnel_sport.set(rx.sport);
  }
  PVND_TAG(packet)->hdrlen = PVND_TUN_DOT11_HEADER;
  return pvnd_flow_output(flow, 1, packet);
}

int tunnel_transmit(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_node *node = flow->node;
  if (packet_headsize(packet) < PVND_TUN_DOT11_HEADER)
    return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_SHORT);
  u16 dport = ntohs(node->mib.peer.sin.sin_port);  // at the same place in both families
  if (u16 learned = flow->mib.tunnel_sport.get(); learned != 0)
    dport = learned;
  // Translation precedes the integrity element because the peer verifies the frame as it arrives,
  // with the translated addresses in it.
  pvnd_fid_addr_to_tunnel(&flow->mib.fid, flow->mib.pvnClientMAC, packet->data);
  struct dot11_cipher *cipher = &pvnd_tunnel_flow_of(flow)->cipher;
  if (is_mgmt(packet) && cipher->installed) {
    size_t tailroom = packet_tailroom(packet);
    if (tailroom < cipher->mic_size) {
      log_always(MOD_PORTVANED, "Insufficient tailroom %zu bytes for tunnel BIP MIC", tailroom);
      return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);
    }
    if (dot11_bip_enmic(cipher, packet) < 0)
      return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);
  }
  // The flow's tunnel_sport is not used as source here: in a Tunnel flow it holds the peer's port,
  // chosen above as the destination.
  u16 sport = ntohs(node->mib.inet.sin.sin_port);
  int pushed = pvnd_tun_tx_push(flow, packet, true, sport, dport);
  // pvnd_tun_tx_push has already counted the drop; counting here would record it twice.
  if (pushed < 0)
    return -1;
  // A zero UDP checksum is not allowed over IPv6 (receivers drop such
  // datagrams), so native tunnel datagrams always carry one there.
  if (packet->data[0] >> 4 == 6)
    pvnd_tun_txh_checksum(packet);
  PVND_TAG(packet)->hdrlen = static_cast<u16>(pushed);
  return pvnd_flow_output(flow, 0, packet);
}

}  // namespace

int pvnd_tun_udp_send(struct pvnd_flow *flow, struct packet *packet, u32 header) {
  struct pvnd_node *node = flow->node;
  u16 sport = flow->mib.tunnel_sport.get();
  if (sport == 0)
    sport = ntohs(node->mib.inet.sin.sin_port);
  int pushed = pvnd_tun_tx_push(flow, packet, true, sport, ntohs(node->mib.peer.sin.sin_port));
  if (pushed < 0)
    return -1;
  if (flow->mib.flags.get() & PVND_FLOW_UDP_CSUM)
    pvnd_tun_txh_checksum(packet);
  // The next node finds the outer headers and the tunnel header in one length: VXLAN over IPv4
  // gives 28 + 8 = 36.
  PVND_TAG(packet)->hdrlen = static_cast<u16>(pushed + header);
  return pvnd_flow_output(flow, 0, packet);
}

int pvnd_tervaly_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  return pvnd_tun_chain<tunnel_receive, tunnel_transmit>(flow, port, packet);
}

namespace {

// Only this type has key slots, since only its flows hold a cipher.
constexpr struct pvnd_node_ops tunnel_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.install_key = pvnd_tun_install_key;
  ops.remove_key = pvnd_tun_remove_key;
  return ops;
}();

constexpr struct pvnd_node_desc tunnel_desc =
    pvnd_tun_desc(PVND_NODE_TUNNEL, PVND_PROTO_DOT11_UDP, PVND_ENCAP_DOT11, pvnd_tervaly_rx_chain);

}  // namespace

// The VNI is ignored and 0 stored; the parameter keeps the signature equal to the other
// constructors.
struct pvnd_node *pvnd_tunnel_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32) {
  return pvnd_tun_create(owner, peer, 0, &tunnel_desc, &tunnel_ctl);
}

// daemon/nodes holds one file (or a small group) per node type: Null,
// Policer, Shaper, the tunnel family (this header) and Route.
//
// The tunnel node types: Tunnel (bare IEEE 802.11 frames as UDP payload,
// the native "802.11/UDP" tunnel), Geneve, VXLAN and GRE (Ethernet frames).
// All four share one node layout, one constructor, the binding of port 0
// to an endpoint socket of a UDP/IP device, one flow layout, one MTU
// operation and the outer IPv4/IPv6 and UDP headers; they differ in their
// input operation and in the header between the outer headers and the
// inner frame.
//
// Port 0 is the network side: the UDP/IP device hands it the received
// packets of the tunnel's flows, outer IP header first, and what the node
// encapsulates leaves through it to the device. Port 1 is the inner side
// (802.11 frames for Tunnel, Ethernet frames for the others). Port 2 carries,
// unchanged, packets that arrive on port 0 from a source other than the
// configured peer.
#pragma once

#include <sys/types.h>

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/node.h"
#include "wlan/cipher.h"

struct packet;
struct pvnd_control;
struct pvnd_sock;

// Encapsulation overhead of each tunnel protocol, without the outer IP header.
constexpr u32 PVND_TUN_OVERHEAD_DOT11_UDP = 8;
constexpr u32 PVND_TUN_OVERHEAD_VXLAN = 16;
constexpr u32 PVND_TUN_OVERHEAD_GENEVE = 16;
constexpr u32 PVND_TUN_OVERHEAD_GRE = 4;

// Bytes of the outer headers that the nodes build on transmit.
constexpr u32 PVND_TUN_IPV4_HEADER = 20;
constexpr u32 PVND_TUN_IPV6_HEADER = 40;
constexpr u32 PVND_TUN_UDP_HEADER = 8;
// Bytes of the 802.11 MAC header that the native tunnel requires.
constexpr u32 PVND_TUN_DOT11_HEADER = 24;
// Bytes of an Ethernet header.
constexpr u32 PVND_TUN_ETHER_HEADER = 14;
// The largest network identifier of a VXLAN or Geneve node (24 bits).
constexpr u32 PVND_TUN_VNI_MAX = 0xffffff;

// Drop reasons of a tunnel node and their names, in one table.
enum pvnd_tun_drop : u32 {
  PVND_TUN_DROP_IP,         // outer IP header malformed, a fragment, or not as the device framed it
  PVND_TUN_DROP_UDP,        // not UDP, or a short UDP header
  PVND_TUN_DROP_CHECKSUM,   // UDP or GRE checksum does not verify
  PVND_TUN_DROP_HEADER,     // tunnel header malformed or of an unsupported kind
  PVND_TUN_DROP_VNI,        // another VNI, or another inner protocol type
  PVND_TUN_DROP_SHORT,      // inner frame shorter than its header
  PVND_TUN_DROP_INTEGRITY,  // management frame whose integrity element does not verify
  PVND_TUN_DROP_TRANSMIT,   // no room for the headers or the element, or an address family mismatch
  PVND_TUN_DROP_PORT,       // handed to port 2 or 3
  PVND_TUN_DROPS,
};
inline constexpr const char *pvnd_tun_drop_names[PVND_TUN_DROPS] = {
    "ip", "udp", "checksum", "header", "vni", "short", "integrity", "transmit", "port",
};

// A tunnel node of any of the four types.
struct pvnd_tun_node {
  struct pvnd_node node;
  struct pvnd_sock *sock;        // endpoint socket of the UDP/IP device on port 0 (one reference), or NULL
  u64 drops[PVND_TUN_DROPS];     // packets dropped, by reason
};

// A Tunnel flow: the common flow and the flow's management-frame
// integrity key (BIP). Geneve, VXLAN and GRE flows are plain flows.
struct pvnd_tunnel_flow {
  struct pvnd_flow flow;
  struct dot11_cipher cipher;    // installed while the flow has a BIP key
};

static inline struct pvnd_tun_node *pvnd_tun_of(struct pvnd_node *node) {
  return reinterpret_cast<struct pvnd_tun_node *>(node);
}
static inline struct pvnd_tunnel_flow *pvnd_tunnel_flow_of(struct pvnd_flow *flow) {
  return reinterpret_cast<struct pvnd_tunnel_flow *>(flow);
}

// ---- Constructors ----

// The common constructor: a node of the description's type towards the
// peer (AF_INET or AF_INET6, else EINVAL) with the VNI and control table,
// entered in the tables with one reference; NULL with errno after logging
// "Failed to create %s node: %s".
struct pvnd_node *pvnd_tun_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni,
                                  const struct pvnd_node_desc *desc, const struct pvnd_node_ops *ctl);
struct pvnd_node *pvnd_tunnel_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni);
struct pvnd_node *pvnd_geneve_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni);
struct pvnd_node *pvnd_vxlan_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni);
// The VNI is ignored; 0 is stored.
struct pvnd_node *pvnd_gre_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni);

// ---- Slots shared by the four types ----

void pvnd_tun_destroy(struct pvnd_node *node);
// Port 0: bind to the UDP/IP device's endpoint socket of the tunnel; other
// ports: nothing. 0, or -1 after logging.
int pvnd_tun_attach(struct pvnd_node *node, unsigned port, struct pvnd_dev *dev);
void pvnd_tun_detach(struct pvnd_node *node, unsigned port);
struct pvnd_flow *pvnd_tun_newflow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                   const struct pvnd_fid *fid);
void pvnd_tun_destroy_flow(struct pvnd_flow *flow);
// An MTU on port 0 leaves port 1 less the overhead, one on port 1 leaves
// port 0 with it.
void pvnd_tun_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu);
// Encapsulation overhead of the node, outer IP header included.
u32 pvnd_tun_overhead(const struct pvnd_node *node);

// ---- Data path helpers of the four types ----

// Count a drop of the flow's node and show it to the Drop subscribers of
// the port; always -1, the caller releases the packet.
int pvnd_tun_drop(struct pvnd_flow *flow, unsigned port, struct packet *packet, enum pvnd_tun_drop reason);

// What the receive prelude found.
struct pvnd_tun_rx {
  u8 protocol;  // IPv4 protocol or IPv6 next header
  u16 sport;    // UDP source port (UDP types), host order
  u16 dport;    // UDP destination port (UDP types), host order
};
// Receive on port 0, common part: outer IP checks, the peer check (other
// sources leave through port 2) and, for the UDP types, the UDP checks.
// 0 with the outer IP header (and UDP header) pulled: the caller goes on;
// otherwise the packet is done and the result is *result.
int pvnd_tun_rx_prelude(struct pvnd_flow *flow, struct packet *packet, bool udp, struct pvnd_tun_rx *rx,
                        int *result);
// Transmit: push the UDP header (when udp, with the ports in host order)
// and the outer IP header towards the node's peer. The bytes pushed, or -1
// (counted) when the headroom is too small or the families disagree.
int pvnd_tun_tx_push(struct pvnd_flow *flow, struct packet *packet, bool udp, u16 sport, u16 dport);
// Fill the UDP checksum of a packet that starts with its outer IPv4 or
// IPv6 header.
void pvnd_tun_txh_checksum(struct packet *packet);

// The description shared by the four tunnel types: ports 0 and 2 carry
// IP of the type's tunnel protocol, port 1 the inner frames; input is the
// type's chain.
constexpr struct pvnd_node_desc pvnd_tun_desc(u8 type, u8 proto, u8 inner_encap,
                                              int (*input)(struct pvnd_flow *, unsigned, struct packet *)) {
  struct pvnd_node_desc desc = {};
  desc.type = type;
  desc.ports[0] = pvnd_port_type(PVND_ENCAP_IP, 0, proto);
  desc.ports[1] = pvnd_port_type(inner_encap, 0, 0);
  desc.ports[2] = desc.ports[0];
  desc.ops.destroy = pvnd_tun_destroy;
  desc.ops.attach = pvnd_tun_attach;
  desc.ops.detach = pvnd_tun_detach;
  desc.ops.new_flow = pvnd_tun_newflow;
  desc.ops.destroy_flow = pvnd_tun_destroy_flow;
  desc.ops.input = input;
  desc.ops.mtu = pvnd_tun_mtu;
  return desc;
}

// The input chain of a tunnel type: port 0 receives from the tunnel, port 1
// sends into it, any other port drops.
template <int (*Receive)(struct pvnd_flow *, struct packet *), int (*Transmit)(struct pvnd_flow *, struct packet *)>
int pvnd_tun_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  switch (port) {
    case 0:
      return Receive(flow, packet);
    case 1:
      return Transmit(flow, packet);
    default:
      return pvnd_tun_drop(flow, port, packet, PVND_TUN_DROP_PORT);
  }
}

// Send a packet whose tunnel header (header bytes) is in place over UDP:
// the flow's source port (the node's own when the flow has none), the
// peer's port, the checksum when the flow asks for it, then out of port 0.
int pvnd_tun_udp_send(struct pvnd_flow *flow, struct packet *packet, u32 header);

// The Tunnel type's control slots.
int pvnd_tun_install_key(struct pvnd_flow *flow, u32 suite, u8 key_index, const u8 *key, u8 key_length);
int pvnd_tun_remove_key(struct pvnd_flow *flow, u8 key_index);

// The input slots of the four types.
int pvnd_tervaly_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet);
int pvnd_geneve_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet);
int pvnd_vxlan_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet);
int pvnd_gre_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet);

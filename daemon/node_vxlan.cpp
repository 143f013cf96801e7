// The VXLAN node: Ethernet frames in VXLAN over UDP.
#include <netinet/in.h>

#include <cerrno>

#include "packet.h"
#include "vxlan.h"
#include "daemon/node_tunnel.h"

namespace {

// Moves Ethernet frames between an IP port (0) and an Ethernet port (1), with VXLAN over UDP on
// the IP side. Receiving accepts only the node's own VNI, and transmitting writes that same VNI
// into the header. The shared tunnel code handles the outer headers, flows and drops.
int vxlan_receive(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_tun_rx rx;
  int result;
  if (pvnd_tun_rx_prelude(flow, packet, true, &rx, &result) != 0)
    return result;
  u32 vni;
  if (vxlan_decap(packet, &vni) < 0)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_HEADER);
  if (vni != flow->node->mib.vni.get())
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_VNI);
  // The inner Ethernet header must lie in the packet's head, since the next line declares it as
  // the header length.
  if (packet_headsize(packet) < PVND_TUN_ETHER_HEADER)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_SHORT);
  PVND_TAG(packet)->hdrlen = PVND_TUN_ETHER_HEADER;
  return pvnd_flow_output(flow, 1, packet);
}

int vxlan_transmit(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_node *node = flow->node;
  if (packet_push(packet, VXLAN_HEADER) < 0)
    return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);
  vxlan_header_fill(reinterpret_cast<struct vxlan_hdr *>(packet->data), node->mib.vni.get());
  u16 sport = flow->mib.tunnel_sport.get();
  // Zero means that the flow has no source port of its own, so the node's local port is used. That
  // one is stored in network order: port 4789 (0x12B5) would read as 0xB512 on a little-endian
  // host without ntohs.
  if (sport == 0)
    sport = ntohs(node->mib.inet.sin.sin_port);
  int pushed = pvnd_tun_tx_push(flow, packet, true, sport, ntohs(node->mib.peer.sin.sin_port));
  if (pushed < 0)
    return -1;
  // Done last, because a UDP checksum covers the finished header and the whole payload.
  if (flow->mib.flags.get() & PVND_FLOW_UDP_CSUM)
    pvnd_tun_txh_checksum(packet);
  // The length spans the outer headers just pushed plus the VXLAN header behind them.
  PVND_TAG(packet)->hdrlen = static_cast<u16>(pushed + VXLAN_HEADER);
  return pvnd_flow_output(flow, 0, packet);
}

constexpr u16 IP_PORT = pvnd_port_type(PVND_ENCAP_IP, 0, PVND_PROTO_VXLAN);

constexpr struct pvnd_node_desc vxlan_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_VXLAN;
  desc.ports[0] = IP_PORT;
  desc.ports[1] = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
  // Port 2 shares the IP type, but input on it ends in the default case below.
  desc.ports[2] = IP_PORT;
  desc.ops.destroy = pvnd_tun_destroy;
  desc.ops.attach = pvnd_tun_attach;
  desc.ops.detach = pvnd_tun_detach;
  desc.ops.new_flow = pvnd_tun_newflow;
  desc.ops.destroy_flow = pvnd_tun_destroy_flow;
  desc.ops.input = pvnd_vxlan_rx_chain;
  desc.ops.mtu = pvnd_tun_mtu;
  return desc;
}();

}  // namespace

int pvnd_vxlan_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  switch (port) {
    case 0:
      return vxlan_receive(flow, packet);
    case 1:
      return vxlan_transmit(flow, packet);
    default:
      return pvnd_tun_drop(flow, port, packet, PVND_TUN_DROP_PORT);
  }
}

// The VNI given here is the one that both directions read back from the node.
struct pvnd_node *pvnd_vxlan_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni) {
  return pvnd_tun_create(owner, peer, vni, &vxlan_desc, nullptr);
}

// The VXLAN node: Ethernet frames in VXLAN over UDP.
#include <netinet/in.h>

#include <cerrno>

#include "packet.h"
#include "vxlan.h"
#include "daemon/nodes/tunnel.h"

namespace {

int vxlan_receive(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_tun_rx rx;
  int result;
  if (pvnd_tun_rx_prelude(flow, packet, true, &rx, &result) != 0)
    return result;
  u32 vni;
  if (vxlan_decap(packet, &vni) < 0)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_HEADER);
  // A node serves one network: with VNI 100 it drops a frame marked 101 even when the right peer
  // sent it.
  if (vni != flow->node->mib.vni.get())
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_VNI);
  // Measured after the VXLAN header is gone, so these 14 bytes are the inner Ethernet header that
  // hdrlen then announces to port 1.
  if (packet_headsize(packet) < PVND_TUN_ETHER_HEADER)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_SHORT);
  PVND_TAG(packet)->hdrlen = PVND_TUN_ETHER_HEADER;
  return pvnd_flow_output(flow, 1, packet);
}

int vxlan_transmit(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_node *node = flow->node;
  // This push makes room for the VXLAN header only. The outer headers go in front of it later, and
  // pvnd_tun_tx_push checks the headroom for them itself.
  if (packet_push(packet, VXLAN_HEADER) < 0)
    return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);
  vxlan_header_fill(reinterpret_cast<struct vxlan_hdr *>(packet->data), node->mib.vni.get());
  return pvnd_tun_udp_send(flow, packet, VXLAN_HEADER);
}

constexpr struct pvnd_node_desc vxlan_desc =
    pvnd_tun_desc(PVND_NODE_VXLAN, PVND_PROTO_VXLAN, PVND_ENCAP_ETHERNET, pvnd_vxlan_rx_chain);

}  // namespace

int pvnd_vxlan_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  return pvnd_tun_chain<vxlan_receive, vxlan_transmit>(flow, port, packet);
}

struct pvnd_node *pvnd_vxlan_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni) {
  // No control table is given: VXLAN flows are plain flows with no cipher to hold a key.
  return pvnd_tun_create(owner, peer, vni, &vxlan_desc, nullptr);
}

// The Geneve node: Ethernet frames in Geneve over UDP.
#include <netinet/in.h>

#include <cerrno>

#include "packet.h"
#include "geneve.h"
#include "daemon/nodes/tunnel.h"

namespace {

// Port 0 is the tunnel side and port 1 the inner Ethernet side. Each check counts its own drop
// reason at port 0, where the packet came in. A nonzero prelude means the packet is already dealt
// with, and result is the value to return.
int geneve_receive(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_tun_rx rx;
  int result;
  if (pvnd_tun_rx_prelude(flow, packet, true, &rx, &result) != 0)
    return result;
  u16 protocol;
  u32 vni;
  if (geneve_decap(packet, &protocol, &vni) < 0)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_HEADER);
  if (protocol != GENEVE_PROTO_TEB || vni != flow->node->mib.vni.get())
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_VNI);
  // The inner Ethernet header must lie in the first buffer, because hdrlen promises it to the next
  // node.
  if (packet_headsize(packet) < PVND_TUN_ETHER_HEADER)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_SHORT);
  PVND_TAG(packet)->hdrlen = PVND_TUN_ETHER_HEADER;
  return pvnd_flow_output(flow, 1, packet);
}

int geneve_transmit(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_node *node = flow->node;
  // The Geneve header goes in first, since pvnd_tun_udp_send adds the outer layers in front of it.
  // A failed push counts at port 1, where the frame entered.
  if (packet_push(packet, GENEVE_HEADER) < 0)
    return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);
  geneve_header_fill(reinterpret_cast<struct geneve_hdr *>(packet->data), GENEVE_PROTO_TEB, node->mib.vni.get());
  return pvnd_tun_udp_send(flow, packet, GENEVE_HEADER);
}

constexpr struct pvnd_node_desc geneve_desc =
    pvnd_tun_desc(PVND_NODE_GENEVE, PVND_PROTO_GENEVE, PVND_ENCAP_ETHERNET, pvnd_geneve_rx_chain);

}  // namespace

int pvnd_geneve_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  return pvnd_tun_chain<geneve_receive, geneve_transmit>(flow, port, packet);
}

struct pvnd_node *pvnd_geneve_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32 vni) {
  return pvnd_tun_create(owner, peer, vni, &geneve_desc, nullptr);
}

// The GRE node: Ethernet frames in GRE (transparent Ethernet bridging)
// directly over IP.
#include <cerrno>

#include "gre.h"
#include "packet.h"
#include "daemon/nodes/tunnel.h"

namespace {

int gre_receive(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_tun_rx rx;
  int result;
  // The prelude also reports the outer IP protocol in rx. With no UDP port to select the tunnel,
  // that value is what tells GRE from other traffic here.
  if (pvnd_tun_rx_prelude(flow, packet, false, &rx, &result) != 0)
    return result;
  if (rx.protocol != GRE_IPPROTO)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_IP);
  u16 protocol;
  // errno separates a bad checksum from a malformed header, so it has to be read before another
  // call can change it.
  if (gre_decap(packet, &protocol) < 0)
    return pvnd_tun_drop(flow, 0, packet, errno == EBADMSG ? PVND_TUN_DROP_CHECKSUM : PVND_TUN_DROP_HEADER);
  // GRE frames carry no VNI here, so a payload other than bridged Ethernet is counted under the
  // VNI reason.
  if (protocol != GRE_PROTO_TEB)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_VNI);
  if (packet_headsize(packet) < PVND_TUN_ETHER_HEADER)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_SHORT);
  PVND_TAG(packet)->hdrlen = PVND_TUN_ETHER_HEADER;
  return pvnd_flow_output(flow, 1, packet);
}

int gre_transmit(struct pvnd_flow *flow, struct packet *packet) {
  if (packet_push(packet, GRE_HEADER) < 0)
    return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);
  gre_header_fill(reinterpret_cast<struct gre_hdr *>(packet->data), GRE_PROTO_TEB);
  // Pushes the outer headers before the finished GRE header and returns their length. Adding
  // GRE_HEADER to it makes hdrlen cover everything up to the inner frame.
  int pushed = pvnd_tun_tx_push(flow, packet, false, 0, 0);
  if (pushed < 0)
    return -1;
  PVND_TAG(packet)->hdrlen = static_cast<u16>(pushed + GRE_HEADER);
  return pvnd_flow_output(flow, 0, packet);
}

constexpr struct pvnd_node_desc gre_desc =
    pvnd_tun_desc(PVND_NODE_GRE, PVND_PROTO_GRE, PVND_ENCAP_ETHERNET, pvnd_gre_rx_chain);

}  // namespace

int pvnd_gre_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  return pvnd_tun_chain<gre_receive, gre_transmit>(flow, port, packet);
}

// The unnamed VNI argument is ignored and the node is created with 0.
struct pvnd_node *pvnd_gre_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32) {
  return pvnd_tun_create(owner, peer, 0, &gre_desc, nullptr);
}

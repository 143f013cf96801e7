// The GRE node: Ethernet frames in GRE (transparent Ethernet bridging)
// directly over IP.
#include <cerrno>

#include "gre.h"
#include "packet.h"
#include "daemon/node_tunnel.h"

namespace {

// Moves Ethernet frames between an IP port (0) and an Ethernet port (1), removing GRE in one
// direction and adding it in the other. The input function picks the direction by port, and the
// shared tunnel code handles the outer headers, flows and drops. Both directions set the packet's
// header length before passing it on.
int gre_receive(struct pvnd_flow *flow, struct packet *packet) {
  struct pvnd_tun_rx rx;
  int result;
  // On a non-zero return the prelude has already decided the outcome, and result is what the
  // caller gets.
  if (pvnd_tun_rx_prelude(flow, packet, false, &rx, &result) != 0)
    return result;
  if (rx.protocol != GRE_IPPROTO)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_IP);
  u16 protocol;
  // errno separates a bad checksum from a malformed header, so it must be read before any other
  // call.
  if (gre_decap(packet, &protocol) < 0)
    return pvnd_tun_drop(flow, 0, packet, errno == EBADMSG ? PVND_TUN_DROP_CHECKSUM : PVND_TUN_DROP_HEADER);
  if (protocol != GRE_PROTO_TEB)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_VNI);
  // Measured after decapsulation, so the bytes counted belong to the inner frame.
  if (packet_headsize(packet) < PVND_TUN_ETHER_HEADER)
    return pvnd_tun_drop(flow, 0, packet, PVND_TUN_DROP_SHORT);
  PVND_TAG(packet)->hdrlen = PVND_TUN_ETHER_HEADER;
  return pvnd_flow_output(flow, 1, packet);
}

int gre_transmit(struct pvnd_flow *flow, struct packet *packet) {
  // Headers are pushed from the inside out: GRE first, then the outer ones in front of it.
  if (packet_push(packet, GRE_HEADER) < 0)
    return pvnd_tun_drop(flow, 1, packet, PVND_TUN_DROP_TRANSMIT);
  gre_header_fill(reinterpret_cast<struct gre_hdr *>(packet->data), GRE_PROTO_TEB);
  int pushed = pvnd_tun_tx_push(flow, packet, false, 0, 0);
  if (pushed < 0)
    return -1;
  PVND_TAG(packet)->hdrlen = static_cast<u16>(pushed + GRE_HEADER);
  return pvnd_flow_output(flow, 0, packet);
}

constexpr u16 IP_PORT = pvnd_port_type(PVND_ENCAP_IP, 0, PVND_PROTO_GRE);

constexpr struct pvnd_node_desc gre_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_GRE;
  desc.ports[0] = IP_PORT;
  desc.ports[1] = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
  // Port 2 is typed like port 0, yet the input function drops packets that arrive on it.
  desc.ports[2] = IP_PORT;
  desc.ops.destroy = pvnd_tun_destroy;
  desc.ops.attach = pvnd_tun_attach;
  desc.ops.detach = pvnd_tun_detach;
  desc.ops.new_flow = pvnd_tun_newflow;
  desc.ops.destroy_flow = pvnd_tun_destroy_flow;
  desc.ops.input = pvnd_gre_rx_chain;
  desc.ops.mtu = pvnd_tun_mtu;
  return desc;
}();

}  // namespace

int pvnd_gre_rx_chain(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  switch (port) {
    case 0:
      return gre_receive(flow, packet);
    case 1:
      return gre_transmit(flow, packet);
    default:
      return pvnd_tun_drop(flow, port, packet, PVND_TUN_DROP_PORT);
  }
}

// The unnamed last argument is ignored and 0 goes in as the VNI.
struct pvnd_node *pvnd_gre_create(struct pvnd_control *owner, const union pvnd_sockaddr *peer, u32) {
  return pvnd_tun_create(owner, peer, 0, &gre_desc, nullptr);
}

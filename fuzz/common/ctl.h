// Control messages built from the catalogue's records, and the tunnel
// set-up that the receive-chain target and the seed generator share.
#pragma once

#include <netinet/in.h>

#include <cstring>
#include <span>
#include <vector>

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"

namespace pvfuzz {

using Bytes = std::vector<u8>;

// A message of the code with the body bytes behind the 8-byte header.
Bytes ctl_message(u32 code, std::span<const u8> body, u32 status = 0);
template <typename Record>
Bytes ctl_record(u32 code, const Record &record, u32 status = 0) {
  return ctl_message(code, std::span<const u8>(reinterpret_cast<const u8 *>(&record), sizeof record), status);
}

union pvnd_sockaddr sockaddr4(const char *address, u16 port);
union pvnd_sockaddr sockaddr6(const char *address, u16 port);

Bytes msg_add_device(u32 ifindex, u8 encap);
Bytes msg_add_socket(const union pvnd_sockaddr &address, u8 proto, u32 ifindex);
Bytes msg_add_node(const struct pvnd_node_mib &node, std::span<const struct pvnd_chain_link> links = {});
Bytes msg_add_flow(u32 node, const u8 *client_mac, u16 flags = 0);
// Rates in bits per second, bursts in bytes; no volume limit.
Bytes msg_install_quota(u32 node, const struct pvnd_fid &fid, u32 rate_in, u32 burst_in, u32 rate_out, u32 burst_out);
struct pvnd_chain_link chain_link(u32 node_a, u8 port_a, u32 node_b, u8 port_b);

// The tunnel endpoints of the set-up: one socket per tunnel protocol, IP
// version and side (0 the loopback device, 1 the second device).
struct Endpoint {
  union pvnd_sockaddr address;
  u8 proto;
  int side;
};

// A tunnel node of the set-up and its peer.
struct Tunnel {
  u32 node;
  u8 type;
  u8 proto;
  union pvnd_sockaddr peer;
  int side;
};

// A flow of the set-up: its id, the route that owns it, the tunnel that
// receives its traffic and the inner client MAC.
struct Flow {
  struct pvnd_fid fid;
  u32 route;
  Tunnel from;
  u8 client[6];
};

struct Topology {
  std::vector<Endpoint> endpoints;
  std::vector<Tunnel> tunnels;
  std::vector<Flow> flows;

  // The endpoint of a protocol, IP version and side (the side's own, or the
  // loopback one when both sides share it).
  const Endpoint &endpoint(u8 proto, bool v6, int side) const;
  // The flow of a protocol and IP version that enters on a side.
  const Flow &flow(u8 proto, bool v6, int side) const;
};

// UDP ports of the native 802.11/UDP, VXLAN and Geneve endpoints and peers.
constexpr u16 PORT_DOT11 = 5000;
constexpr u16 PORT_VXLAN = 4789;
constexpr u16 PORT_GENEVE = 6081;
constexpr u32 TUNNEL_VNI = 42;

// Builds on an empty daemon, through the control requests: a UDP/IP device
// on the loopback interface and one on the second device (when there is
// one; else both sides are the loopback device), each with an endpoint
// socket per tunnel protocol and IP version; for each protocol and version
// a tunnel node on each side towards a peer of that side, the two joined
// through a route (with a Policer, Shaper or Null node between them for the
// Ethernet protocols) in each direction, with one flow per route (limited
// in rate through the Policer and Shaper nodes; one more of the broadcast
// client on a native tunnel route of each version). Aborts
// when a request of the set-up fails. The requests are appended to
// requests when it is given.
Topology build_topology(std::vector<Bytes> *requests = nullptr);

// The interface, local endpoint and peer address of a tunnel protocol and
// IP version on a side.
u32 side_ifindex(int side);
union pvnd_sockaddr endpoint_address(u8 proto, bool v6, int side);
union pvnd_sockaddr peer_address(u8 proto, bool v6, int side);

}  // namespace pvfuzz

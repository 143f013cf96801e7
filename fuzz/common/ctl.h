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
struct pvnd_chain_link chain_link(u32 node_a, u8 port_a, u32 node_b, u8 port_b);

// The tunnel endpoints of the set-up: one socket per tunnel protocol and
// IP version on the loopback device.
struct Endpoint {
  union pvnd_sockaddr address;
  u8 proto;
};

// A tunnel node of the set-up and its peer.
struct Tunnel {
  u32 node;
  u8 type;
  u8 proto;
  union pvnd_sockaddr peer;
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
};

// UDP ports of the native 802.11/UDP, VXLAN and Geneve endpoints and peers.
constexpr u16 PORT_DOT11 = 5000;
constexpr u16 PORT_VXLAN = 4789;
constexpr u16 PORT_GENEVE = 6081;
constexpr u32 TUNNEL_VNI = 42;

// Builds on an empty daemon, through the control requests: a UDP/IP device
// on the loopback interface with an endpoint socket per tunnel protocol and
// IP version, and for each of these two tunnel nodes of the protocol towards
// two peers, joined through a route (with a Policer, Shaper or Null node
// between them for the Ethernet protocols) in each direction, with one flow
// per route. Aborts when a request of the set-up fails. The requests are
// appended to requests when it is given.
Topology build_topology(std::vector<Bytes> *requests = nullptr);

// The local endpoint and peer address of a tunnel protocol and IP version.
union pvnd_sockaddr endpoint_address(u8 proto, bool v6);
union pvnd_sockaddr peer_address(u8 proto, bool v6, int which);

}  // namespace pvfuzz

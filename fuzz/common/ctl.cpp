/*
 * Encodes control requests for the daemon as byte strings and uses them to set up a test topology
 * of tunnels, routes and flows in it. The message builders only fill zeroed records and send
 * nothing; the set-up sends each request and stops with a failure on an unexpected reply. Order
 * matters: devices come before sockets, then tunnel nodes, routes, flows and quotas, since the
 * later requests carry the node indexes and flow identifiers found in earlier replies. The lookups
 * then search the lists that the set-up filled, and one file-wide pointer says where requests are
 * recorded meanwhile.
 */
#include "fuzz/common/ctl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>

#include "fuzz/common/daemon.h"
#include "fuzz/common/report.h"

namespace pvfuzz {

Bytes ctl_message(u32 code, std::span<const u8> body, u32 status) {
  Bytes out(PVND_MSG_HEADER_SIZE + body.size());
  auto *msg = reinterpret_cast<struct portvaned_msg *>(out.data());
  msg->code.set(code);
  msg->status.set(status);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty())
    memcpy(out.data() + PVND_MSG_HEADER_SIZE, body.data(), body.size());
  return out;
}

union pvnd_sockaddr sockaddr4(const char *address, u16 port) {
  union pvnd_sockaddr a = {};
  a.sin.sin_family = AF_INET;
  a.sin.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin.sin_addr);
  return a;
}

union pvnd_sockaddr sockaddr6(const char *address, u16 port) {
  union pvnd_sockaddr a = {};
  a.sin6.sin6_family = AF_INET6;
  a.sin6.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &a.sin6.sin6_addr);
  return a;
}

Bytes msg_add_device(u32 ifindex, u8 encap) {
  struct pvnd_dev_mib dev = {};
  dev.ifindex.set(ifindex);
  dev.port.type.set(pvnd_port_type(encap, 0, 0));
  return ctl_record(PVND_MSG_ADD_DEVICE, dev);
}

Bytes msg_add_socket(const union pvnd_sockaddr &address, u8 proto, u32 ifindex) {
  struct pvnd_sock_mib sock = {};
  sock.addr = address;
  sock.proto = proto;
  sock.ifindex.set(ifindex);
  return ctl_record(PVND_MSG_ADD_SOCKET, sock);
}

// The body is the node record, a 4-byte count and then the links back to back. The count is
// written even when it is 0, as for the tunnel nodes.
Bytes msg_add_node(const struct pvnd_node_mib &node, std::span<const struct pvnd_chain_link> links) {
  Bytes body(sizeof node + 4 + links.size_bytes());
  memcpy(body.data(), &node, sizeof node);
  be32 count;
  count.set(static_cast<u32>(links.size()));
  memcpy(body.data() + sizeof node, &count, 4);
  if (!links.empty())
    memcpy(body.data() + sizeof node + 4, links.data(), links.size_bytes());
  return ctl_message(PVND_MSG_ADD_NODE, body);
}

Bytes msg_add_flow(u32 node, const u8 *client_mac, u16 flags) {
  struct pvnd_flow_mib flow = {};
  flow.node.set(node);
  memcpy(flow.pvnClientMAC, client_mac, 6);
  flow.flags.set(flags);
  return ctl_record(PVND_MSG_ADD_FLOW, flow);
}

// Quota slot 0 takes the inbound pair and slot 1 the outbound pair.
Bytes msg_install_quota(u32 node, const struct pvnd_fid &fid, u32 rate_in, u32 burst_in, u32 rate_out, u32 burst_out) {
  struct pvnd_msg_install_quota q = {};
  q.node.set(node);
  q.fid = fid;
  q.quotas[0].rate.set(rate_in);
  q.quotas[0].burst.set(burst_in);
  q.quotas[1].rate.set(rate_out);
  q.quotas[1].burst.set(burst_out);
  return ctl_record(PVND_MSG_INSTALL_QUOTA, q);
}

struct pvnd_chain_link chain_link(u32 node_a, u8 port_a, u32 node_b, u8 port_b) {
  struct pvnd_chain_link l = {};
  l.node_a.set(node_a);
  l.port_a = port_a;
  l.node_b.set(node_b);
  l.port_b = port_b;
  return l;
}

namespace {

// GRE has no ports, so it takes the default 0.
u16 proto_port(u8 proto) {
  switch (proto) {
    case PVND_PROTO_DOT11_UDP:
      return PORT_DOT11;
    case PVND_PROTO_VXLAN:
      return PORT_VXLAN;
    case PVND_PROTO_GENEVE:
      return PORT_GENEVE;
    default:
      return 0;
  }
}

u8 proto_type(u8 proto) {
  switch (proto) {
    case PVND_PROTO_DOT11_UDP:
      return PVND_NODE_TUNNEL;
    case PVND_PROTO_VXLAN:
      return PVND_NODE_VXLAN;
    case PVND_PROTO_GENEVE:
      return PVND_NODE_GENEVE;
    default:
      return PVND_NODE_GRE;
  }
}

// Where build_topology records its requests, when asked to.
std::vector<Bytes> *recorded;

// A request of the set-up that has to succeed: its reply.
Bytes must(const Bytes &request, u32 expected_code) {
  // Recorded before sending, so the list keeps the order in which the daemon gets the requests.
  if (recorded)
    recorded->push_back(request);
  Bytes reply = daemon_request(request, true);
  // A status reply has the same code for success and error, so its status must be 0 as well; for
  // the other replies the code decides alone.
  if (reply_code(reply) != expected_code || (expected_code == PVND_MSG_STATUS && reply_status(reply) != 0))
    fail("set-up request %s failed: %s", pvnd_command_name(reinterpret_cast<const portvaned_msg *>(request.data())->code.get()),
         strerror(static_cast<int>(reply_status(reply))));
  return reply;
}

u32 add_node(const struct pvnd_node_mib &node, std::span<const struct pvnd_chain_link> links = {}) {
  Bytes reply = must(msg_add_node(node, links), PVND_MSG_NEW_NODE);
  return reinterpret_cast<const struct portvaned_msg *>(reply.data())->u.node.index.get();
}

}  // namespace

// The first endpoint of the protocol and family is kept as a fallback, and a later one replaces it
// only if its side matches. With a single device just side 0 is listed, so a request for side 1
// yields the side 0 endpoint.
const Endpoint &Topology::endpoint(u8 proto, bool v6, int side) const {
  const Endpoint *found = nullptr;
  for (const Endpoint &e : endpoints)
    if (e.proto == proto && (e.address.sa.sa_family == AF_INET6) == v6 && (!found || e.side == side))
      found = &e;
  if (!found)
    fail("no endpoint of protocol %u", proto);
  return *found;
}

// The side must match exactly here, without a fallback, because the set-up stores a flow for both
// directions of each protocol and family.
const Flow &Topology::flow(u8 proto, bool v6, int side) const {
  for (const Flow &f : flows)
    if (f.from.proto == proto && (f.from.peer.sa.sa_family == AF_INET6) == v6 && f.from.side == side)
      return f;
  fail("no flow of protocol %u", proto);
}

u32 side_ifindex(int side) { return side == 1 && second_device() ? second_device() : 1; }

union pvnd_sockaddr endpoint_address(u8 proto, bool v6, int side) {
  u16 port = proto_port(proto);
  if (side == 1 && second_device())
    return v6 ? sockaddr6("fd01::1", port) : sockaddr4("10.99.0.1", port);
  if (!v6)
    return sockaddr4("127.0.0.1", port);
  return sockaddr6(private_netns() ? "fd00::1" : "::1", port);
}

union pvnd_sockaddr peer_address(u8 proto, bool v6, int side) {
  u16 port = proto_port(proto);
  int index = 2 * (proto - 1) + side;
  char text[32];
  if (side == 1 && second_device()) {
    if (v6)
      snprintf(text, sizeof text, "fd01::%x", 0x10 + index);
    else
      snprintf(text, sizeof text, "10.99.0.%d", 12 + index);
    return v6 ? sockaddr6(text, port) : sockaddr4(text, port);
  }
  if (!v6) {
    snprintf(text, sizeof text, "127.0.0.%d", 12 + index);
    return sockaddr4(text, port);
  }
  if (!private_netns())
    return sockaddr6("::1", port);
  snprintf(text, sizeof text, "fd00::%x", 0x10 + index);
  return sockaddr6(text, port);
}

Topology build_topology(std::vector<Bytes> *requests) {
  // A null pointer turns recording off.
  recorded = requests;
  Topology t;
  must(msg_add_device(side_ifindex(0), PVND_ENCAP_IP), PVND_MSG_NEW_DEVICE);
  if (side_ifindex(1) != side_ifindex(0))
    must(msg_add_device(side_ifindex(1), PVND_ENCAP_IP), PVND_MSG_NEW_DEVICE);
  u32 serial = 0;
  // The loop relies on the protocol values being consecutive from the first to the last.
  for (u8 proto = PVND_PROTO_DOT11_UDP; proto <= PVND_PROTO_GRE; proto++) {
    for (bool v6 : {false, true}) {
      Tunnel ends[2];
      for (int side = 0; side < 2; side++) {
        Endpoint e = {endpoint_address(proto, v6, side), proto, side};
        // With one device both sides have the same address, port and interface, so the second
        // socket would repeat the first. The tunnel node of side 1 is still made.
        if (side == 0 || side_ifindex(1) != side_ifindex(0)) {
          must(msg_add_socket(e.address, proto, side_ifindex(side)), PVND_MSG_NEW_SOCKET);
          t.endpoints.push_back(e);
        }
        struct pvnd_node_mib n = {};
        n.type = proto_type(proto);
        n.peer = peer_address(proto, v6, side);
        if (proto == PVND_PROTO_VXLAN || proto == PVND_PROTO_GENEVE)
          n.vni.set(TUNNEL_VNI);
        n.ifindexes[0].set(side_ifindex(side));
        ends[side] = {add_node(n), n.type, proto, n.peer, side};
        t.tunnels.push_back(ends[side]);
      }
      // One route per direction; the Ethernet protocols pass a node of
      // their own on the way.
      for (int dir = 0; dir < 2; dir++) {
        // Direction 0 enters at side 0 and leaves at side 1; direction 1 swaps them. For VXLAN
        // with tunnels A and B and middle node M, direction 0 links 0:0 to A:0, A:1 to M:0, M:1 to
        // B:1 and B:0 to 0:1, written as node:port.
        const Tunnel &from = ends[dir], &to = ends[1 - dir];
        std::vector<struct pvnd_chain_link> links;
        links.push_back(chain_link(0, 0, from.node, 0));
        if (proto == PVND_PROTO_DOT11_UDP) {
          links.push_back(chain_link(from.node, 1, to.node, 1));
        } else {
          struct pvnd_node_mib m = {};
          m.type = proto == PVND_PROTO_VXLAN ? PVND_NODE_POLICER
                   : proto == PVND_PROTO_GENEVE ? PVND_NODE_SHAPER
                                                : PVND_NODE_NULL;
          // The serial keeps counting over all protocols, families and directions, so no two
          // middle nodes share a parameter.
          m.param.set(++serial);
          u32 middle = add_node(m);
          links.push_back(chain_link(from.node, 1, middle, 0));
          links.push_back(chain_link(middle, 1, to.node, 1));
        }
        links.push_back(chain_link(to.node, 0, 0, 1));
        struct pvnd_node_mib r = {};
        r.type = PVND_NODE_ROUTE;
        u32 route = add_node(r, links);
        Flow f = {};
        f.route = route;
        f.from = from;
        // A locally administered unicast address, unique per flow: protocol value 2 over IPv6 in
        // direction 1 gives 02:00:00:02:01:02.
        const u8 client[6] = {0x02, 0x00, 0x00, proto, static_cast<u8>(v6), static_cast<u8>(dir + 1)};
        memcpy(f.client, client, 6);
        Bytes reply = must(msg_add_flow(route, client), PVND_MSG_NEW_FLOW);
        // The quota request below names the flow by this identifier, so it must be read from the
        // reply first.
        f.fid = reinterpret_cast<const struct portvaned_msg *>(reply.data())->u.flow.fid;
        t.flows.push_back(f);
        // The native tunnel's group-addressed frames have flows of their own.
        if (proto == PVND_PROTO_DOT11_UDP && dir == 0) {
          static constexpr u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
          // This flow is not added to the topology's list, so the lookup by protocol and side
          // cannot return it.
          must(msg_add_flow(route, broadcast), PVND_MSG_NEW_FLOW);
        }
        // Limits low enough that a few packets meet them.
        if (proto == PVND_PROTO_VXLAN || proto == PVND_PROTO_GENEVE)
          must(msg_install_quota(route, f.fid, 64000, 3000, 256000, 6000), PVND_MSG_STATUS);
      }
    }
  }
  // The vector belongs to the caller, so its address is not kept beyond the set-up.
  recorded = nullptr;
  return t;
}

}  // namespace pvfuzz

// The Route node: a chain of existing nodes made into one node. Chain links
// wire ports of member nodes to each other and to the route's own four
// ports; devices attach to the route's ports, a flow added to the route
// creates a flow with the same id in every member node and wires those
// member flows along the chain with the route's flow as the chain head, and
// every node-specific request sent to the route is forwarded to its members.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/node.h"

struct pvnd_control;

// Route offload modes of a chain, and of a flow.
enum pvnd_route_offload : int {
  PVND_ROUTE_OFFLOAD_NONE = 0,
  PVND_ROUTE_OFFLOAD_FULLMAC = 1,   // chain: full-MAC; flow: WLAN driver
  PVND_ROUTE_OFFLOAD_RADIOHEAD = 2, // chain: radio head; flow: XDP fast path
};

// Offload flags in the low byte of a route, device or flow port record.
constexpr u16 PVND_ROUTE_PORT_FULLMAC = 0x40;
constexpr u16 PVND_ROUTE_PORT_XDP = 0x20;
constexpr u16 PVND_ROUTE_PORT_XDP_FRAG = 0x10;

// The far end of one member port: member index (0: the route itself) and
// port, -1 when the port is not linked.
struct pvnd_route_end {
  u8 member;
  s8 port;
};

struct pvnd_route {
  struct pvnd_node node;                 // common part, type 13
  struct pvnd_route_end (*portmap)[PVND_NODE_PORTS];  // per member and port; [0][p] is route port p
  int offload;                           // chain offload mode (enum pvnd_route_offload)
  s8 port_pair[PVND_NODE_PORTS];         // route port paired by the offload pattern, -1 none
  u8 eapol_bssid[6];                     // the radio member's BSSID
  int eapol_sockfd;                      // EAPOL packet socket, -1 when none
  int eapol_port;                        // route port linked to the service member's port 3, -1 none
  u32 attached;                          // bit p: the route attached the member port behind route port p
  u8 request_digest[16];                 // configuration digest of the Add-Node request that built it
  u32 capacity;                          // entries of portmap and members: links + 2
  u32 num_members;                       // members in use, 1 at creation (the route itself)
  struct pvnd_node *members[];           // [0] NULL; each other entry holds one reference
};

struct pvnd_route_flow {
  struct pvnd_flow flow;                 // common part: the chain head, its ports lead to the devices
  int offload;                           // flow offload (enum pvnd_route_offload)
  u32 stat_snapshot_packets[PVND_NODE_PORTS];  // offload counters at the last poll
  u32 stat_snapshot_input[PVND_NODE_PORTS];
  u32 stat_snapshot_output[PVND_NODE_PORTS];
  u32 num_members;                       // entries of member_flows, as the route's members
  struct pvnd_flow *member_flows[];      // one per member, indexed like members; [0] unused
};

// Constructor of node type 13: the route built from count chain links
// (node index 0 is the route itself) and the tunable part of mib (may be
// NULL), entered in the node table with one reference; NULL with errno
// (EINVAL for a malformed chain, ENOMEM) after logging.
struct pvnd_node *pvnd_route_create(struct pvnd_control *state, const struct pvnd_node_mib *mib,
                                    const struct pvnd_chain_link *links, u32 count);

// Add-Node's constructor for routes: the route that an equal earlier
// request built, when it still exists with the devices that request named,
// else pvnd_route_create. A route found with no users left comes with the
// reference that its new first user holds; one with users comes with no
// extra reference, and nothing in Add-Node can fail for it afterwards
// (its requested devices are attached already).
struct pvnd_node *pvnd_route_add(struct pvnd_control *state, const struct pvnd_node_mib *mib,
                                 const struct pvnd_chain_link *links, u32 count);

// Fill up to max link records (node indexes, or node types when types is
// set; the route itself is 0, or 13 by type) in canonical order and return
// the number of links of the chain. Links from a route port to a route port
// are not listed.
int pvnd_route_get_links(const struct pvnd_route *route, struct pvnd_chain_link *links, u32 max, bool types);

// Operation slots, exposed for the tests.
void pvnd_route_destroy(struct pvnd_node *node);
int pvnd_route_attach(struct pvnd_node *node, unsigned port, struct pvnd_dev *dev);
void pvnd_route_detach(struct pvnd_node *node, unsigned port);
struct pvnd_flow *pvnd_route_newflow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                     const struct pvnd_fid *fid);
void pvnd_route_destroyflow(struct pvnd_flow *flow);
void pvnd_route_tuneflow(struct pvnd_flow *flow);
int pvnd_route_input(struct pvnd_flow *flow, unsigned port, struct packet *packet);
void pvnd_route_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu);
void pvnd_route_poll(struct pvnd_flow *flow);

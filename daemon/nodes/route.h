// The Route node: a chain of existing nodes made into one node. Chain links
// wire ports of member nodes to each other and to the route's own four
// ports; devices attach to the route's ports, a flow added to the route
// creates a flow with the same id in every member node and wires those
// member flows along the chain with the route's flow as the chain head, and
// every node-specific request sent to the route is forwarded to its members.
#pragma once

#include <linux/filter.h>

#include "basetypes.h"
#include "scheduler.h"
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
  struct timer offload_timer;            // retry of an XDP installation that failed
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

// Flow flag that turns offload off (Tune-Flow).
constexpr u16 PVND_FLOW_NO_OFFLOAD = 0x4000;
// Milliseconds between attempts of an XDP installation.
constexpr u32 PVND_ROUTE_OFFLOAD_RETRY = 1000;

// One link of an offload pattern, by node type.
struct pvnd_route_pattern_link {
  u32 type_a;
  u32 type_b;
  u8 port_a;
  u8 port_b;
  u8 reserved[2];
};
// A chain shape that can be offloaded: its mode and links. Route ports of
// a pattern match any route port; being 0 or 1 marks the two matched route
// ports that the offload pairs.
struct pvnd_route_pattern {
  u32 mode;                                  // enum pvnd_route_offload
  struct pvnd_route_pattern_link links[5];
  u32 count;
};
extern const struct pvnd_route_pattern pvnd_route_offload_patterns[2];

// Destination of EAPOL frames sent to the port access entity group.
constexpr u8 PVND_ROUTE_PAE_GROUP[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};
// The EAPOL socket's filter: EtherType 0x888E accepted whole, all else dropped.
constexpr u32 PVND_ROUTE_EAPOL_FILTER_LENGTH = 4;
extern const struct sock_filter pvnd_route_eapol_filter[PVND_ROUTE_EAPOL_FILTER_LENGTH];

// ---- Offload ----

// Match the chain against the offload patterns: sets offload and port_pair.
void pvnd_route_resolve_offload(struct pvnd_route *route);
// Full-MAC mode: open the EAPOL socket on the radio member's interface;
// without one the mode is cancelled. 0, or -1 when no socket was made.
int pvnd_route_open_eapol(struct pvnd_route *route);
void pvnd_route_close_eapol(struct pvnd_route *route);
void pvnd_route_recv_eapol_cb(void *route, int fd);
// The flow's offload (enum pvnd_route_offload), also stored in the flow.
int pvnd_route_select_offload(struct pvnd_route_flow *rf);
// Install what the flow's offload asks for; a failed XDP installation is
// retried every PVND_ROUTE_OFFLOAD_RETRY ms.
void pvnd_route_offload(struct pvnd_route_flow *rf);
int pvnd_route_install_xdp(struct pvnd_route_flow *rf);
// Remove all offload state of the flow, folding the last counters of its
// XDP entries in; the flow's offload is left as it is.
void pvnd_route_uninstall_xdp(struct pvnd_route_flow *rf);
// The entry key (12 bytes), the 802.11 address the entry writes (may be
// NULL) and the flow map descriptor for traffic entering at route port i.
void pvnd_route_get_xdp_params(struct pvnd_route_flow *rf, unsigned port, u8 *key, u8 *mac, int *fd);
// The EAPOL branch of input for a flow offloaded to the WLAN driver: 1 when
// the port is not one that it handles, else the result (0 or -1).
int pvnd_route_offload_input(struct pvnd_route_flow *rf, unsigned port, struct packet *packet);
// Fold the offloaded traffic's counters into the flow, node and device
// port records.
void pvnd_route_poll_offload(struct pvnd_route_flow *rf);
// The station of a member flow entered the associated state (associated
// set) or left it. A flow on the XDP fast path carries a station's frames
// only while the station is associated: its entries go when the station
// leaves, and come back once its next association is complete. Nothing for
// a flow that is not a route's member or not on the fast path.
void pvnd_route_station_changed(struct pvnd_flow *member, bool associated);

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

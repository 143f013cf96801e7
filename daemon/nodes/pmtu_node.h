// The PMTU node: keeps the clients of a flow chain within the path MTU
// towards one tunnel peer. Port 0 faces the tunnel towards the peer, port 1
// the clients; both carry Ethernet frames and the node forwards from one to
// the other. IP packets that are too large for the port they arrive on and
// must not be fragmented (IPv4 with DF, every IPv6 packet) are answered
// with an ICMP fragmentation-needed or ICMPv6 packet-too-big error back out
// of that port; the packets that go on carry the don't-fragment mark (the
// tunnels then set DF on their outer IPv4 header), and TCP SYN segments get
// their MSS option clamped to what the flow's MTU holds.
//
// A per-peer deficit, reported by the UDP/IP device when a router on the
// tunnel path sends fragmentation-needed for our datagrams, lowers the MTU
// passed from the tunnel side to the clients until its lifetime ends.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/node.h"
#include "list.h"
#include "scheduler.h"

struct pvnd_control;

// Ethernet, IPv4 and TCP header bytes that the MSS leaves out of the MTU.
constexpr u32 PVND_PMTU_MSS_OVERHEAD4 = 14 + 20 + 20;
constexpr u32 PVND_PMTU_MSS_OVERHEAD6 = 14 + 40 + 20;
// The longest deficit lifetime, in seconds, that the millisecond timer holds.
constexpr u32 PVND_PMTU_LIFETIME_MAX = 4294967;

// Drop reasons of a PMTU node and their names, in one table.
enum pvnd_pmtu_drop : u32 {
  PVND_PMTU_DROP_SHORT,  // the first buffer does not hold the Ethernet and IP headers
  PVND_PMTU_DROP_ERROR,  // too big, and no ICMP error may be sent about it
  PVND_PMTU_DROPS,
};
inline constexpr const char *pvnd_pmtu_drop_names[PVND_PMTU_DROPS] = {"short", "error"};

struct pvnd_pmtu_node {
  struct pvnd_node node;          // common part, type 10; peer: family and address only
  struct list flows;              // the node's flows (struct pvnd_pmtu_flow link)
  struct timer deficit_timer;     // forgets the deficit at the end of its lifetime
  u16 deficit;                    // bytes by which the path towards the peer is smaller; 0 none
  u64 drops[PVND_PMTU_DROPS];     // packets refused, by reason
  u64 errors_sent;                // ICMP and ICMPv6 errors sent back
};

struct pvnd_pmtu_flow {
  struct pvnd_flow flow;
  struct list link;  // in the node's flow list
  u16 mss4;          // TCP MSS that fits the flow's MTU over IPv4; 0 before the first MTU
  u16 mss6;          // the same over IPv6
};

// Add-Node's constructor of node type 10, for the peer of the requested node
// record (IPv4 or IPv6; the port, flow label and scope are not kept): the
// node entered in the tables and the peer index with one reference, or NULL
// with errno (EINVAL for another family) after logging.
struct pvnd_node *pvnd_pmtu_create(struct pvnd_control *owner, const struct pvnd_node_mib *mib);

// Control operation 33: a path-MTU deficit of the node's peer, in bytes,
// with a lifetime in seconds (0: until the next report); 0.
int pvnd_pmtu_report(struct pvnd_node *node, u32 deficit, u32 lifetime);

// The input operation, exposed for the tests.
int pvnd_pmtu_input(struct pvnd_flow *flow, unsigned port, struct packet *packet);

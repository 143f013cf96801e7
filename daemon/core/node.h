// daemon/core owns the object tables, the node and flow core, the device and
// socket core, socket datagram I/O and link events.
//
// Nodes, flows and the hop between them. A node is a processing element of
// one type with up to four ports; each port is attached to a device or left
// open. A flow is one client's stream through a node; each flow port is wired
// to a port of a peer flow, continues through a port of its chain head, or
// leaves through the device of the node's port. pvnd_flow_output and
// pvnd_flow_input move a packet across one such hop with counting, packet
// taps and Update reports.
#pragma once

#include <sys/types.h>

#include <cassert>
#include <cstring>

#include "basetypes.h"
#include "clock.h"
#include "hashtable.h"
#include "list.h"
#include "log.h"
#include "multitable.h"
#include "packet.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/device.h"
#include "wlan/hmac.h"

struct pvnd_control;
struct pvnd_flow;
struct pvnd_node;
struct pvnd_table;

// ---- Per-packet control block ----

// The daemon's view of the 40-byte packet control block.
struct pvnd_tag {
  u16 hdrlen;  // header at the front of the data that the last stage pushed or the next one removes
  s8 step;     // resume step of the receive or transmit chain now processing the packet
  u8 reserved3;
  u32 value;   // kept by the current chain for itself
  s32 index;   // kept by the current chain for itself
};
static_assert(sizeof(struct pvnd_tag) <= sizeof(((struct packet *)nullptr)->control));
static_assert(offsetof(struct pvnd_tag, step) == 2);

// The control block as the node code and the 802.11 chains share it: a
// node that runs a chain writes its own fields only after the chain has
// returned, since they lie on the chain's step, header length and counted
// length.
union pvnd_packet_tag {
  struct pvnd_tag node;
  struct dot11_tag dot11;
};
static_assert(sizeof(union pvnd_packet_tag) == sizeof(struct dot11_tag));
static_assert(sizeof(union pvnd_packet_tag) <= sizeof(((struct packet *)nullptr)->control));
static_assert(offsetof(struct pvnd_tag, hdrlen) == offsetof(struct dot11_tag, step));
static_assert(offsetof(struct pvnd_tag, step) == offsetof(struct dot11_tag, length));
static_assert(offsetof(struct pvnd_tag, value) == offsetof(struct dot11_tag, seq_ctrl));
static_assert(offsetof(struct pvnd_tag, index) == offsetof(struct dot11_tag, counts));

static inline struct pvnd_tag *PVND_TAG(struct packet *packet) {
  return reinterpret_cast<struct pvnd_tag *>(packet->control);
}
static inline const struct pvnd_tag *PVND_TAG(const struct packet *packet) {
  return reinterpret_cast<const struct pvnd_tag *>(packet->control);
}

// ---- Control-operation table ----

// One static table per node type; a NULL entry makes its request fail with
// EOPNOTSUPP. Slots that fill a buffer are first called with NULL and
// capacity 0 and return the count or length they need (negative: failure),
// then with a buffer of exactly that size. Node slots take the node, flow
// slots the flow of the named node with the named flow id.
struct pvnd_node_ops {
  int (*get_chain)(struct pvnd_node *node, struct pvnd_chain_link *links, u32 capacity);  // 0: number of links
  int (*get_phy)(struct pvnd_node *node, struct dot11_phy_mib *phy);                       // 1
  int (*get_lmac)(struct pvnd_node *node, struct dot11_lmac_mib *lmac);                    // 2
  int (*tune_lmac)(struct pvnd_node *node, const struct dot11_lmac_mib *lmac);             // 3
  int (*get_template)(struct pvnd_node *node, u8 *buffer, u32 capacity);                   // 4: length
  int (*tune_template)(struct pvnd_node *node, const u8 *data, u32 length);                // 5
  int (*get_hmac)(struct pvnd_node *node, struct dot11_hmac_mib *hmac);                    // 6
  int (*tune_hmac)(struct pvnd_node *node, const struct dot11_hmac_mib *hmac);             // 7
  int (*get_lsta)(struct pvnd_flow *flow, struct dot11_lsta_mib *lsta);                    // 8
  int (*tune_lsta)(struct pvnd_flow *flow, const struct dot11_lsta_mib *lsta);             // 9
  int (*get_hsta)(struct pvnd_flow *flow, struct dot11_hsta_mib *hsta);                    // 10
  int (*associate)(struct pvnd_flow *flow, const struct dot11_assoc_record *assoc);        // 11
  int (*disassociate)(struct pvnd_flow *flow, u16 reason);                                 // 12
  int (*install_key)(struct pvnd_flow *flow, u32 suite, u8 key_index, const u8 *key, u8 key_length);  // 13
  int (*activate_key)(struct pvnd_flow *flow);                                             // 14
  int (*remove_key)(struct pvnd_flow *flow, u8 key_index);                                 // 15
  int (*get_key_tsc)(struct pvnd_flow *flow, u8 key_index, u8 *tsc);                       // 16: 8 bytes out
  int (*get_quota)(struct pvnd_flow *flow, struct pvnd_quota *quotas);                     // 17: 2 records out
  int (*install_quota)(struct pvnd_flow *flow, const struct pvnd_quota *quotas);           // 18: 2 records in
  int (*get_ipfw)(struct pvnd_node *node, struct ipfw_config *config);                     // 19
  int (*tune_ipfw)(struct pvnd_node *node, const struct ipfw_config *config);              // 20
  int (*get_macset)(struct pvnd_node *node, u32 set, u8 (*macs)[6], u32 capacity);         // 21: entries
  int (*tune_macset)(struct pvnd_node *node, u32 set, const u8 *mac, u32 op);              // 22: mac NULL: none
  int (*get_hostset)(struct pvnd_node *node, u32 set, struct ipfw_hostset_entry *entries, u32 capacity);  // 23
  int (*tune_hostset)(struct pvnd_node *node, u32 set, const char *host, u32 op);          // 24: host NULL: none
  int (*get_tcpip)(struct pvnd_node *node, struct tcpip_mib *tcpip);                       // 25
  int (*get_tracking)(struct pvnd_node *node, struct ipfw_conn_record *conns, u32 capacity);  // 26: entries
  int (*get_acl)(struct pvnd_flow *flow, struct macfw_rulespec *rules, u32 capacity);      // 27: entries
  int (*install_acl)(struct pvnd_flow *flow, const struct macfw_rulespec *rules, u32 count, u32 op);  // 28
  int (*get_rules)(struct pvnd_flow *flow, struct ipfw_rulespec *rules, u32 capacity);     // 29: rules
  int (*install_rules)(struct pvnd_flow *flow, const struct ipfw_rulespec *rules, u32 count, u32 op);  // 30
  int (*get_url)(struct pvnd_flow *flow, char *buffer, u32 capacity);                      // 31: length
  int (*install_url)(struct pvnd_flow *flow, const char *url, u32 reserved);               // 32: url NULL: none
  int (*pmtu_deficit)(struct pvnd_node *node, u32 deficit, u32 lifetime);                  // 33: internal
};
constexpr u32 PVND_NODE_OPS = 34;
static_assert(sizeof(struct pvnd_node_ops) == PVND_NODE_OPS * sizeof(void *));
static_assert(offsetof(struct pvnd_node_ops, pmtu_deficit) == 33 * sizeof(void *));

// ---- Node ----

// The operation slots of a node type, in slot order. A NULL slot means the
// type takes no part in that operation.
struct pvnd_node_slots {
  const struct pvnd_node_ops *ctl;                  // node-specific requests, or NULL
  void (*destroy)(struct pvnd_node *node);          // last reference: pvnd_node_purge, then free
  int (*attach)(struct pvnd_node *node, unsigned port, struct pvnd_dev *dev);  // before the device is recorded
  void (*detach)(struct pvnd_node *node, unsigned port);
  void (*dev_changed)(struct pvnd_node *node, unsigned port);  // an attached device changed
  struct pvnd_flow *(*new_flow)(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                const struct pvnd_fid *fid);
  void (*destroy_flow)(struct pvnd_flow *flow);     // last user: pvnd_flow_fini, then free
  void (*tune_flow)(struct pvnd_flow *flow);        // from pvnd_flow_tune
  int (*input)(struct pvnd_flow *flow, unsigned port, struct packet *packet);  // from pvnd_flow_input only
  void (*mtu)(struct pvnd_flow *flow, unsigned port, ssize_t mtu);             // MTU propagation
  void (*poll)(struct pvnd_flow *flow);             // read offloaded counters
};

// Common part of every node; a node type's own data follows it in the same
// allocation, which the type's constructor allocates zeroed.
// The UDP ports that a node's flows use towards its peer, each with the
// number of flows that use it: the fixed source ports of VXLAN and Geneve
// flows, the learned ports of a Tunnel's radio heads. An ICMP error is
// taken for one of the node's datagrams only when the datagram it quotes
// has one of these (a stranger off the path cannot see them). Open
// addressing: a slot holds the port in bits 0-15 and its count in bits
// 16-31 (a count that reaches 0xffff stays), 0 when free; port 0 is never
// kept.
struct pvnd_node_ports {
  u32 *slots;  // size slots, or NULL before the first port
  u32 size;    // a power of two
  u32 used;    // slots in use
};
// 0, or -1 with ENOMEM (the set is unchanged); port 0 is ignored.
int pvnd_node_ports_add(struct pvnd_node_ports *set, u16 port);
// One use of the port less; a port not in the set is ignored.
void pvnd_node_ports_del(struct pvnd_node_ports *set, u16 port);
bool pvnd_node_ports_has(const struct pvnd_node_ports *set, u16 port);
void pvnd_node_ports_free(struct pvnd_node_ports *set);

struct pvnd_node {
  struct pvnd_node_mib mib;                    // index, type, flags, addresses, port devices and records
  struct list input_subs[PVND_NODE_PORTS];     // Input tap subscribers per port
  struct list output_subs[PVND_NODE_PORTS];    // Output tap subscribers per port
  struct list drop_subs[PVND_NODE_PORTS];      // Drop tap subscribers per port
  struct list update_subs;                     // subscribers to Update events
  struct list delete_subs;                     // subscribers to Delete events
  struct list private_subs;                    // subscribers to Private events
  s32 _refcount;                               // 1 for the users, one more per flow
  u32 users;                                   // Add-Node requests that named the node
  struct hashlink _link;                       // node index
  struct hashlink _digest_link;                // digest index
  struct multitable_link _peer_link;           // peer index
  u8 digest[16];                               // configuration digest
  struct pvnd_control *owner;                  // the daemon state
  struct pvnd_dev *devices[PVND_NODE_PORTS];   // device attached to each port, or NULL
  struct list dev_links[PVND_NODE_PORTS];      // link p on the attached device's node list p
  struct pvnd_node_slots ops;                  // copied from the type's description
  struct pvnd_node_ports tx_ports;             // UDP ports of the flows' datagrams to the peer (tunnel types)
};

// The static description from which a node type's constructor builds its
// nodes: the type, the port type words (encapsulation, IP version, tunnel
// protocol) and the operation slots.
struct pvnd_node_desc {
  u8 type;                       // enum pvnd_node_type
  u16 ports[PVND_NODE_PORTS];    // port type words; 0: port not in use
  struct pvnd_node_slots ops;
};

// ---- Flow ----

struct pvnd_flow_snapshot {
  u64 bytes_in;   // input bytes of the port at the last Update report
  u64 bytes_out;  // output bytes of the port at the last Update report
};

// Common part of every flow; the node type's own data follows it.
struct pvnd_flow {
  struct pvnd_flow_mib mib;                       // id, addresses, classes, counters
  struct pvnd_node *node;                         // the flow holds one node reference
  struct list flows_link;                         // on the daemon's Add-Flow list
  u32 users;                                      // Add-Flow requests that named the flow
  struct hashlink _fid_link;                      // flow-id index
  struct hashlink _inet_link;                     // IPv4 flow index
  struct hashlink _inet6_links[PVND_FLOW_IPV6_ADDRS];  // IPv6 flow index, one per address
  struct multitable_link _bss_link;               // BSS flow index
  struct multitable_link _client_link;            // client index
  struct multitable_link _mcast_link;             // one of the multicast class indexes
  struct multitable_link _bcast_link;             // one of the broadcast class indexes
  struct multitable_link _group_link;             // group-flow index
  u8 _mcast_index;                                // the class indexes the flow was entered in
  u8 _bcast_index;
  struct list groups;                             // joined multicast groups (struct pvnd_group)
  struct list chain;                              // ring of the flows of one route chain
  struct pvnd_flow *head;                         // the chain head, or NULL
  struct pvnd_flow *peers[PVND_NODE_PORTS];       // peer flow of each port, or NULL
  s8 peer_ports[PVND_NODE_PORTS];                 // port of the peer flow or of the chain head; <0: none
  u32 reported;                                   // millisecond clock of the last Update report
  struct pvnd_flow_snapshot snapshot[PVND_NODE_PORTS];
  u8 txparams[PVND_NODE_PORTS][PVND_TXPARAM_SIZE];  // per-port transmit parameter for the device
};

// One per flow and joined group MAC, from the daemon's group pool.
struct pvnd_group {
  u8 mac[6];                           // the group MAC
  struct pvnd_flow *flow;              // the member flow
  struct list link;                    // in the flow's list of groups
  struct multitable_link _group_link;  // group index
  struct cmultitable_link _match_link; // group-match index
};

// ---- Notification senders used by the data path ----
// None fails towards its caller, none takes or releases the packet.

void pvnd_ctl_notify_flow(struct pvnd_control *state, struct pvnd_flow *flow);
void pvnd_ctl_notify_input(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet);
void pvnd_ctl_notify_output(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet);
void pvnd_ctl_notify_drop(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet);

// ---- Nodes ----

// Copy the type, port type words and slots of a description into a zeroed
// node, then pvnd_node_init.
void pvnd_node_setup(struct pvnd_node *node, const struct pvnd_node_desc *desc, struct pvnd_control *owner);
// Initialise the common part once the type, slots and port encapsulations
// are filled: empty subscriber lists, unlinked table links, address
// families 0, reference count 1, the owner. The constructor then calls
// pvnd_table_add_node.
void pvnd_node_init(struct pvnd_node *node, struct pvnd_control *owner);
// Attach a device to a port: 0, or -1 with errno (EINVAL for an
// encapsulation mismatch, EBUSY for a busy port or a device attached to
// another port, or the errno of the type's attach slot).
int pvnd_node_attach(struct pvnd_node *node, unsigned port, struct pvnd_dev *dev);
void pvnd_node_detach(struct pvnd_node *node, unsigned port);
// Take pvnNodePromisc from a requested record.
void pvnd_node_update(struct pvnd_node *node, const struct pvnd_node_mib *mib);
// Unindex (Delete-Node), empty the subscriber lists and detach every port of
// a node without references. Every type's destroy calls it, then frees.
void pvnd_node_purge(struct pvnd_node *node);
// The two-port types' mtu slot: the MTU passes out of the other port.
void pvnd_node_pass_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu);

static inline void pvnd_node_retain(struct pvnd_node *node) { node->_refcount++; }
// Drop one reference; the type's destroy runs at 0. NULL is ignored.
static inline void pvnd_node_release(struct pvnd_node *node) {
  if (node && --node->_refcount == 0 && node->ops.destroy)
    node->ops.destroy(node);
}

// The node and port of a link on a device's node list p.
static inline struct pvnd_node *pvnd_node_of_dev_link(struct list *link, unsigned port) {
  return container_of(link - port, struct pvnd_node, dev_links);
}

static inline size_t pvnd_node_index(const struct pvnd_node *node) { return node->mib.index.get(); }

// ---- Flows ----

// Set up the common part of a flow that the node type allocated zeroed and
// index it: NULL, or the already indexed flow with an equal id (the new flow
// is then not indexed).
struct pvnd_flow *pvnd_flow_init(struct pvnd_flow *flow, struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                 const struct pvnd_fid *fid);
// Leave the Add-Flow list, the chain ring and every group, unindex
// (Delete-Flow) and drop the node reference. The type's destroy_flow
// releases its own data, calls this and frees the flow.
void pvnd_flow_fini(struct pvnd_flow *flow);
// The flow of that node on the flow's chain ring, or NULL.
struct pvnd_flow *pvnd_flow_chain_find(struct pvnd_flow *flow, size_t node_index);
// Put a flow on the chain ring of another flow.
void pvnd_flow_chain_join(struct pvnd_flow *flow, struct pvnd_flow *member);
// Propagate an MTU leaving a flow port through peer flows and chain heads.
void pvnd_flow_output_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu);
// Recompute the MTUs of the flow's chain from the devices of its head.
void pvnd_flow_update_mtu(struct pvnd_flow *flow);
// Re-index a flow with the tunable fields of a record (Delete-Flow is sent).
void pvnd_flow_tune(struct pvnd_flow *flow, const struct pvnd_flow_mib *mib);
// Copy the byte counters into the snapshot and restart the report time.
void pvnd_flow_snapshot(struct pvnd_flow *flow);
// Join a multicast group: 0, or -1 when the group pool is exhausted.
int pvnd_flow_join_group(struct pvnd_flow *flow, const u8 *mac);
// Leave one group, or every group for a NULL MAC.
void pvnd_flow_leave_group(struct pvnd_flow *flow, const u8 *mac);

// Move a flow to the head of its client-MAC group (pvnd_table_requeue_flow).
void pvnd_flow_requeue__(struct pvnd_flow *flow);
// Level-5 trace lines of the data path, out of line.
void pvnd_flow_trace__(const struct pvnd_flow *flow, unsigned port, const struct packet *packet, const char *what);
void pvnd_dev_trace__(const struct pvnd_dev *dev, const struct packet *packet, const char *what);

// Traces are formatted only at level 5 with a trace MAC equal to the
// flow's client MAC.
static inline bool pvnd_flow_traced(const struct pvnd_flow *flow) {
  return unlikely(log_config.level >= LOG_LEVEL_TRACE) && log_trace_enabled() &&
         memcmp(flow->mib.pvnClientMAC, log_config.trace_mac, 6) == 0;
}

// The data path's Update test after a counted hand-over: the node has Update
// subscribers, more than 1000 ms passed since the last report and the
// counter grew by more than 1/128 of its snapshot.
static inline void pvnd_flow_check_update(struct pvnd_flow *flow, u64 current, u64 snapshot) {
  struct pvnd_node *node = flow->node;
  if (likely(list_isempty(&node->update_subs)))
    return;
  if (!(static_cast<u32>(clock_ms() - flow->reported) > 1000))
    return;
  if (!(snapshot * 2 < (current - snapshot) * 256))
    return;
  pvnd_ctl_notify_flow(node->owner, flow);
}

static inline void pvnd_port_count(struct pvnd_port_mib *port, u32 length, bool out) {
  if (out) {
    port->packets_out.add(1);
    port->bytes_out.add(length);
  } else {
    port->packets_in.add(1);
    port->bytes_in.add(length);
  }
}

// The input step through which every packet enters a flow port: count,
// tap, Update check, then the node's input. The caller keeps its reference.
static inline int pvnd_flow_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  assert(port < PVND_NODE_PORTS);
  struct pvnd_node *node = flow->node;
  if (pvnd_flow_traced(flow))
    pvnd_flow_trace__(flow, port, packet, "input");
  pvnd_port_count(&node->mib.ports[port], packet->length, false);
  pvnd_port_count(&flow->mib.ports[port], packet->length, false);
  flow->mib.active.set(static_cast<u32>(clock_now.sec));
  PVND_TAG(packet)->step = 0;
  if (unlikely(!list_isempty(&node->input_subs[port])))
    pvnd_ctl_notify_input(node->owner, flow, port, packet);
  pvnd_flow_check_update(flow, flow->mib.ports[port].bytes_in.get(), flow->snapshot[port].bytes_in);
  return node->ops.input(flow, port, packet);
}

// A packet leaves a flow port: to the peer flow, through the chain head, or
// out of the attached device; -1 after the Drop tap when it has nowhere to
// go. The caller keeps its reference.
static inline int pvnd_flow_output(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  for (;;) {
    assert(port < PVND_NODE_PORTS);
    struct pvnd_node *node = flow->node;
    s8 dest = flow->peer_ports[port];
    struct pvnd_flow *peer = flow->peers[port];
    struct pvnd_dev *dev = node->devices[port];
    if (pvnd_flow_traced(flow))
      pvnd_flow_trace__(flow, port, packet, "output");
    pvnd_port_count(&node->mib.ports[port], packet->length, true);
    pvnd_port_count(&flow->mib.ports[port], packet->length, true);
    flow->mib.active.set(static_cast<u32>(clock_now.sec));
    PVND_TAG(packet)->step = 0;
    if (unlikely(!list_isempty(&node->output_subs[port])))
      pvnd_ctl_notify_output(node->owner, flow, port, packet);
    pvnd_flow_check_update(flow, flow->mib.ports[port].bytes_out.get(), flow->snapshot[port].bytes_out);
    if (peer) {
      assert(dest >= 0);
      return pvnd_flow_input(peer, static_cast<unsigned>(dest), packet);
    }
    if (dest >= 0 && flow->head) {
      flow = flow->head;
      port = static_cast<unsigned>(dest);
      continue;
    }
    if (dev && dev->transmit) {
      // Not the head of its client-MAC group: the client index is to yield
      // the flow that transmitted last.
      if (unlikely(!hashlink_used(&flow->_client_link._hlink) && !list_isempty(&flow->_client_link.ring)))
        pvnd_flow_requeue__(flow);
      if (pvnd_flow_traced(flow))
        pvnd_dev_trace__(dev, packet, "transmit");
      pvnd_port_count(&dev->mib.port, packet->length, true);
      return dev->transmit(dev, packet, flow, flow->txparams[port]);
    }
    if (unlikely(!list_isempty(&node->drop_subs[port])))
      pvnd_ctl_notify_drop(node->owner, flow, port, packet);
    return -1;
  }
}

// The object tables: every device, socket, node, flow and multicast group
// membership of the daemon, indexed by intrusive hash tables and
// multitables whose links the objects carry, so that indexing never
// allocates. Removing an object from the tables sends its Delete
// notification.
#pragma once

#include "array.h"
#include "basetypes.h"
#include "hashtable.h"
#include "multitable.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"

struct pvnd_control;

// Class indexes: 4 x group bit of the client MAC + the 2-bit class.
constexpr u32 PVND_CLASS_INDEXES = 8;

struct pvnd_table {
  struct pvnd_control *owner;      // the daemon state, whose notification lists removals use
  struct hashtable *flows;         // flow id, either orientation
  struct hashtable *inet_flows;    // Ethernet ifindex, VLAN, IPv4 address
  struct hashtable *inet6_flows;   // Ethernet ifindex, VLAN, IPv6 address; up to 8 per flow
  struct multitable *bss_flows;    // BSSID, client MAC; new entry at the head
  struct multitable *client_flows; // client MAC; new entry at the tail, requeued on transmit
  struct multitable *mcast_flows[PVND_CLASS_INDEXES];  // Ethernet ifindex, by multicast class
  struct multitable *bcast_flows[PVND_CLASS_INDEXES];  // Ethernet ifindex, by broadcast class
  struct multitable *group_flows;  // node index of flows with a group client MAC
  struct hashtable *nodes;         // node index
  struct hashtable *digests;       // configuration digest
  struct multitable *peers;        // peer family and address, port ignored
  struct hashtable *sockets;       // socket address
  struct multitable *dev_sockets;  // the socket's device ifindex
  struct multitable *inet_sockets; // tunnel protocol, IPv4 address
  struct multitable *inet6_sockets;  // tunnel protocol, IPv6 address
  struct hashtable *devices;       // ifindex
  struct multitable *groups;       // group MAC, VLAN, Ethernet ifindex of the member flow
  struct multitable *group_matches;  // group MAC bytes 2-5, Ethernet ifindex; counted
  u32 node_counter;                // index of the last node added; never reused
  struct array links;              // chain links while a digest is computed
};

// Creation and destruction.
struct pvnd_table *pvnd_table_new(struct pvnd_control *owner);
// Destroys flows, then nodes, then sockets and devices; NULL is accepted.
void pvnd_table_free(struct pvnd_table *table);

// Devices.
struct pvnd_dev *pvnd_table_find_device(struct pvnd_table *table, u32 ifindex);
// The device with an equal ifindex that was displaced, or NULL; non-NULL
// without change for a device already linked.
struct pvnd_dev *pvnd_table_add_device(struct pvnd_table *table, struct pvnd_dev *dev);
void pvnd_table_del_device(struct pvnd_table *table, struct pvnd_dev *dev);

// Sockets; addresses are normalised by the caller (pvnd_sockaddr_normalize).
struct pvnd_sock *pvnd_table_find_socket(struct pvnd_table *table, const union pvnd_sockaddr *addr);
struct pvnd_sock *pvnd_table_find_dev_socket(struct pvnd_table *table, u32 ifindex);
struct pvnd_sock *pvnd_table_find_socket_inet(struct pvnd_table *table, u8 proto, const u8 *addr4);
struct pvnd_sock *pvnd_table_find_socket_inet6(struct pvnd_table *table, u8 proto, const u8 *addr6);
// The socket with an equal address that was displaced, or NULL; non-NULL
// without change for a socket already linked.
struct pvnd_sock *pvnd_table_add_socket(struct pvnd_table *table, struct pvnd_sock *sock);
void pvnd_table_del_socket(struct pvnd_table *table, struct pvnd_sock *sock);

// Nodes.
struct pvnd_node *pvnd_table_find_node(struct pvnd_table *table, u32 index);
// Assign the next index and index the node; every constructor calls it last.
void pvnd_table_add_node(struct pvnd_table *table, struct pvnd_node *node);
// Compute the node's digest and enter it in the digest index: 0, or -1 when
// the scratch array cannot grow.
int pvnd_table_register_node(struct pvnd_table *table, struct pvnd_node *node);
// The registered node with the digest of a requested record and chain
// links (sorted into canonical order here), or NULL.
struct pvnd_node *pvnd_table_find_equal_node(struct pvnd_table *table, const struct pvnd_node_mib *mib,
                                             struct pvnd_chain_link *links, u32 count);
// Head node registered for a peer address (port ignored); NULL when none.
struct pvnd_node *pvnd_table_find_peer_node(struct pvnd_table *table, const union pvnd_sockaddr *addr);
void pvnd_table_del_node(struct pvnd_table *table, struct pvnd_node *node);

// Flows.
struct pvnd_flow *pvnd_table_find_flow(struct pvnd_table *table, const struct pvnd_fid *fid);
struct pvnd_flow *pvnd_table_find_bss_flow(struct pvnd_table *table, const u8 *bssid, const u8 *sta);
struct pvnd_flow *pvnd_table_find_client_flow(struct pvnd_table *table, const u8 *mac);
struct pvnd_flow *pvnd_table_find_inet_flow(struct pvnd_table *table, u32 ifindex, u16 vlan, const u8 *addr4);
struct pvnd_flow *pvnd_table_find_inet6_flow(struct pvnd_table *table, u32 ifindex, u16 vlan, const u8 *addr6);
struct pvnd_flow *pvnd_table_find_mcast_flow(struct pvnd_table *table, u32 ifindex, u32 group, u32 mclass);
struct pvnd_flow *pvnd_table_find_bcast_flow(struct pvnd_table *table, u32 ifindex, u32 group, u32 bclass);
struct pvnd_flow *pvnd_table_find_group_flow(struct pvnd_table *table, u32 node_index);
// NULL when the flow was indexed; the indexed flow with an equal id; any
// non-NULL value without change while the tables are being destroyed.
struct pvnd_flow *pvnd_table_add_flow(struct pvnd_table *table, struct pvnd_flow *flow);
void pvnd_table_del_flow(struct pvnd_table *table, struct pvnd_flow *flow);
void pvnd_table_requeue_flow(struct pvnd_table *table, struct pvnd_flow *flow);

// Groups.
void pvnd_table_add_group(struct pvnd_table *table, struct pvnd_group *group);
void pvnd_table_del_group(struct pvnd_table *table, struct pvnd_group *group);
struct pvnd_group *pvnd_table_find_group(struct pvnd_table *table, u32 ifindex, u16 vlan, const u8 *mac);
// Memberships on that Ethernet device whose group MAC has equal bytes 2-5.
u32 pvnd_table_match_group(struct pvnd_table *table, u32 ifindex, const u8 *mac);

// Counts of the device, socket, node and flow-id indexes.
u32 pvnd_table_count_devices(const struct pvnd_table *table);
u32 pvnd_table_count_sockets(const struct pvnd_table *table);
u32 pvnd_table_count_nodes(const struct pvnd_table *table);
u32 pvnd_table_count_flows(const struct pvnd_table *table);

// Walks over all objects of a unique index, in no particular order; the
// current object may be removed once the next one is fetched. NULL at the end.
struct pvnd_dev *pvnd_table_first_device(const struct pvnd_table *table);
struct pvnd_dev *pvnd_table_next_device(const struct pvnd_table *table, const struct pvnd_dev *dev);
struct pvnd_sock *pvnd_table_first_socket(const struct pvnd_table *table);
struct pvnd_sock *pvnd_table_next_socket(const struct pvnd_table *table, const struct pvnd_sock *sock);
struct pvnd_node *pvnd_table_first_node(const struct pvnd_table *table);
struct pvnd_node *pvnd_table_next_node(const struct pvnd_table *table, const struct pvnd_node *node);
struct pvnd_flow *pvnd_table_first_flow(const struct pvnd_table *table);
struct pvnd_flow *pvnd_table_next_flow(const struct pvnd_table *table, const struct pvnd_flow *flow);

// Walks over the ring of a grouped index from the head that a find function
// returned: the next member, which is the head again when the ring is done.
static inline struct multitable_link *pvnd_table_ring_next__(const struct multitable_link *link) {
  return container_of(link->ring._next, struct multitable_link, ring);
}
static inline struct pvnd_flow *pvnd_table_next_bss_flow(const struct pvnd_flow *f) {
  return container_of(pvnd_table_ring_next__(&f->_bss_link), struct pvnd_flow, _bss_link);
}
static inline struct pvnd_flow *pvnd_table_next_client_flow(const struct pvnd_flow *f) {
  return container_of(pvnd_table_ring_next__(&f->_client_link), struct pvnd_flow, _client_link);
}
static inline struct pvnd_flow *pvnd_table_next_mcast_flow(const struct pvnd_flow *f) {
  return container_of(pvnd_table_ring_next__(&f->_mcast_link), struct pvnd_flow, _mcast_link);
}
static inline struct pvnd_flow *pvnd_table_next_bcast_flow(const struct pvnd_flow *f) {
  return container_of(pvnd_table_ring_next__(&f->_bcast_link), struct pvnd_flow, _bcast_link);
}
static inline struct pvnd_flow *pvnd_table_next_group_flow(const struct pvnd_flow *f) {
  return container_of(pvnd_table_ring_next__(&f->_group_link), struct pvnd_flow, _group_link);
}
static inline struct pvnd_node *pvnd_table_next_peer_node(const struct pvnd_node *n) {
  return container_of(pvnd_table_ring_next__(&n->_peer_link), struct pvnd_node, _peer_link);
}
static inline struct pvnd_sock *pvnd_table_next_dev_socket(const struct pvnd_sock *s) {
  return container_of(pvnd_table_ring_next__(&s->_dev_link), struct pvnd_sock, _dev_link);
}
static inline struct pvnd_sock *pvnd_table_next_inet_socket(const struct pvnd_sock *s) {
  return container_of(pvnd_table_ring_next__(&s->_inet_link), struct pvnd_sock, _inet_link);
}
static inline struct pvnd_group *pvnd_table_next_group(const struct pvnd_group *g) {
  return container_of(pvnd_table_ring_next__(&g->_group_link), struct pvnd_group, _group_link);
}

// The configuration digest of a node record and, for a Route node, its
// chain links in canonical order.
void pvnd_node_digest(const struct pvnd_node_mib *mib, const struct pvnd_chain_link *links, u32 count, u8 *digest);

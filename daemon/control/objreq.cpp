// The object requests: add, remove, tune, get and dump devices, sockets,
// nodes and flows, the multicast groups of a flow, and the quota requests
// of the node types that police flows.
//
// Devices, sockets and nodes keep a user count (the Add requests that name
// them) beside their reference count: the first user takes one reference
// and the last user's Remove gives it back, so an object that another one
// still holds outlives its last Remove, and a Remove without users left
// fails with EALREADY. Flows keep only a user count; their last Remove
// destroys them.
#include "daemon/control/objreq.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "list.h"
#include "log.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/nodes/breakout.h"
#include "daemon/nodes/filter_node.h"
#include "daemon/nodes/null.h"
#include "daemon/nodes/pmtu_node.h"
#include "daemon/nodes/policer.h"
#include "daemon/nodes/route.h"
#include "daemon/nodes/radio.h"
#include "daemon/nodes/service.h"
#include "daemon/nodes/shaper_node.h"
#include "daemon/nodes/tunnel.h"
#include "daemon/core/table.h"

namespace {

// ---- Replies ----

// Offsets of the records in the list replies.
constexpr size_t PVND_DEVICES_AT = offsetof(struct portvaned_msg, u.devices.mibs);
constexpr size_t PVND_SOCKETS_AT = offsetof(struct portvaned_msg, u.sockets.mibs);
constexpr size_t PVND_NODES_AT = offsetof(struct portvaned_msg, u.nodes.mibs);
constexpr size_t PVND_FLOWS_AT = offsetof(struct portvaned_msg, u.flows.mibs);
constexpr size_t PVND_GROUPS_AT = offsetof(struct portvaned_msg, u.groups.macs);
// reply_list and reply_one place the records of all four kinds at the Devices offset and write the
// count through u.devices. These assertions keep that valid: if one layout moved its records, its
// replies would be written to the wrong place.
static_assert(PVND_DEVICES_AT == 16 && PVND_SOCKETS_AT == 16 && PVND_NODES_AT == 16 && PVND_FLOWS_AT == 16);
// The group list has no reserved bytes behind its count, so its entries start 4 bytes earlier than
// the records of the other lists.
static_assert(PVND_GROUPS_AT == 12);

// Lengths of the replies that carry one record.
constexpr u32 PVND_DEVICE_REPLY = pvnd_msg_fixed_size(PVND_MSG_DELETE_DEVICE);
// The Remove handlers compare these lengths with the capacity before they change anything, and
// reply_record later computes the same lengths from the record's size.
constexpr u32 PVND_SOCKET_REPLY = pvnd_msg_fixed_size(PVND_MSG_DELETE_SOCKET);
constexpr u32 PVND_NODE_REPLY = pvnd_msg_fixed_size(PVND_MSG_DELETE_NODE);
constexpr u32 PVND_FLOW_REPLY = pvnd_msg_fixed_size(PVND_MSG_DELETE_FLOW);
constexpr u32 PVND_QUOTA_REPLY = pvnd_msg_fixed_size(PVND_MSG_QUOTA);
static_assert(PVND_DEVICE_REPLY == 160 && PVND_SOCKET_REPLY == 88 && PVND_NODE_REPLY == 352);
static_assert(PVND_FLOW_REPLY == 416 && PVND_QUOTA_REPLY == 32);

// The reply of one record: the code, then the record (which is not in msg).
template <typename Record>
ssize_t reply_record(struct portvaned_msg *msg, u32 code, const Record &record) {
  // No capacity is checked here. The Remove handlers do so beforehand; the Add and Tune handlers
  // ignore their capacity argument, so their caller must supply a buffer that holds a whole
  // record.
  pvnd_msg_init(msg, code);
  // Request and reply share msg, so this copy overwrites the request. References into msg->u, such
  // as req in the Add-Device handler, must not be read afterwards.
  memcpy(&msg->u, &record, sizeof record);
  return static_cast<ssize_t>(PVND_MSG_HEADER_SIZE + sizeof record);
}

// A list reply (Devices, Sockets, Nodes, Flows; all laid out alike) of the
// objects that a walk yields: the count and 4 reserved bytes at 8, the
// records from 16; or the length it needs when the capacity is smaller,
// with nothing written. visit runs on each object after its record was
// copied.
template <typename Object, typename Record>
ssize_t reply_list(struct portvaned_msg *msg, u32 capacity, u32 code, u32 count, Object *first,
                   Object *(*next)(const struct pvnd_table *, const Object *), const struct pvnd_table *table,
                   const Record &(*record)(const Object *), void (*visit)(Object *) = nullptr) {
  // The records follow the 16 bytes of header, count and padding: three devices of 152 bytes each
  // need 16 + 456 = 472 bytes.
  size_t needed = PVND_DEVICES_AT + static_cast<size_t>(count) * sizeof(Record);
  // A result above the capacity tells the caller that the buffer was too small. It is not an
  // error: errno stays as it is and no object has been visited.
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  pvnd_msg_init(msg, code);
  auto *records = reinterpret_cast<u8 *>(msg) + PVND_DEVICES_AT;
  u32 n = 0;
  // The bound on n keeps the copies inside the room checked above, even if the walk yields more
  // objects than were counted. If it yields fewer, the count and length written below follow n, so
  // the reply stays consistent.
  for (Object *object = first; object && n < count; n++) {
    // The next object is fetched first: visiting may move this one.
    Object *following = next(table, object);
    memcpy(records + static_cast<size_t>(n) * sizeof(Record), &record(object), sizeof(Record));
    if (visit)
      visit(object);
    object = following;
  }
  msg->u.devices.num_mibs.set(n);
  return static_cast<ssize_t>(PVND_DEVICES_AT + static_cast<size_t>(n) * sizeof(Record));
}

// The list reply of a single object, for the Get requests.
template <typename Record>
ssize_t reply_one(struct portvaned_msg *msg, u32 capacity, u32 code, const Record &record) {
  // This is a list with a count of 1, not the form of reply_record: a device takes 16 + 152 = 168
  // bytes here but 160 in a New-Device reply. As in reply_list, a short buffer yields the needed
  // length and stays unwritten.
  size_t needed = PVND_DEVICES_AT + sizeof(Record);
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  pvnd_msg_init(msg, code);
  msg->u.devices.num_mibs.set(1);
  memcpy(reinterpret_cast<u8 *>(msg) + PVND_DEVICES_AT, &record, sizeof record);
  return static_cast<ssize_t>(needed);
}

// Lets a handler set errno and return -1 in one statement. Call it last, since any call after it
// could change errno.
inline ssize_t fail(int error) {
  errno = error;
  return -1;
}

// The verbs of the log lines: an Add "Created" an object that now has
// exactly one user, else "Retained" it; a Remove "Deleted" an object that
// had fewer than two users, else "Released" it.
inline const char *add_verb(u32 users) { return users == 1 ? "Created" : "Retained"; }
// Add handlers pass the count after raising it, Remove handlers the count before lowering it. With
// two users the first Remove therefore logs "Released" and the second "Deleted", even if another
// holder's reference keeps the object alive.
inline const char *remove_verb(u32 users) { return users < 2 ? "Deleted" : "Released"; }

// ---- Log lines ----

void log_device(const char *verb, const struct pvnd_dev *dev) {
  log_msg(1, MOD_PORTVANED, "%s device %u encap %s", verb, dev->mib.ifindex.get(),
          pvnd_encap_name(pvnd_dev_encap(dev)));
}

void log_socket(const char *verb, const struct pvnd_sock_mib *mib) {
  // pvnd_sock_describe gets this buffer to write into, so its result is used only within this
  // call.
  char text[256];
  log_msg(1, MOD_PORTVANED, "%s socket %s", verb, pvnd_sock_describe(mib, text, sizeof text));
}

void log_node(const char *verb, const struct pvnd_node *node) {
  log_msg(1, MOD_PORTVANED, "%s node %zu type %s", verb, pvnd_node_index(node), pvnd_type_name(node->mib.type));
}

void log_flow(const char *verb, const struct pvnd_flow *flow) {
  log_msg(1, MOD_PORTVANED, "%s flow " PVND_FID_FMT, verb, PVND_FID_ARGS(flow->mib.fid));
}

// ---- Record accessors for the list replies ----

const struct pvnd_dev_mib &dev_record(const struct pvnd_dev *dev) { return dev->mib; }
const struct pvnd_sock_mib &sock_record(const struct pvnd_sock *sock) { return sock->mib; }
const struct pvnd_node_mib &node_record(const struct pvnd_node *node) { return node->mib; }
const struct pvnd_flow_mib &flow_record(const struct pvnd_flow *flow) { return flow->mib; }

// ---- Node constructors ----

// The constructor of a node type, with the arguments it takes from the
// Add-Node request; NULL for a type that this daemon does not build.
typedef struct pvnd_node *(*pvnd_node_create_fn)(struct pvnd_control *state, const struct pvnd_msg_add_node *req);

// The table is built at compile time and indexed by the type byte of the request. Entries not
// assigned below stay null, which the Add-Node handler answers with EOPNOTSUPP. A new node type
// needs an entry here and an index below PVND_NODE_TYPES.
constexpr std::array<pvnd_node_create_fn, PVND_NODE_TYPES> node_constructors = [] {
  std::array<pvnd_node_create_fn, PVND_NODE_TYPES> table{};
  table[PVND_NODE_NULL] = [](struct pvnd_control *state, const struct pvnd_msg_add_node *) {
    return pvnd_null_create(state);
  };
  table[PVND_NODE_POLICER] = [](struct pvnd_control *state, const struct pvnd_msg_add_node *) {
    return pvnd_policer_create(state);
  };
  table[PVND_NODE_SHAPER] = [](struct pvnd_control *state, const struct pvnd_msg_add_node *r) {
    return pvnd_shaper_create(state, r->node.queue_memory.get());
  };
  // The four tunnel kinds take the same arguments. The peer is passed by its address inside the
  // request, which is valid only until the reply overwrites the message, so a constructor has to
  // copy what it keeps.
  table[PVND_NODE_TUNNEL] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *r) { return pvnd_tunnel_create(s, &r->node.peer, r->node.vni.get()); };
  table[PVND_NODE_GENEVE] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *r) { return pvnd_geneve_create(s, &r->node.peer, r->node.vni.get()); };
  table[PVND_NODE_VXLAN] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *r) { return pvnd_vxlan_create(s, &r->node.peer, r->node.vni.get()); };
  table[PVND_NODE_GRE] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *r) { return pvnd_gre_create(s, &r->node.peer, r->node.vni.get()); };
  table[PVND_NODE_RADIO] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *r) {
    return pvnd_radio_create(s, r->node.radio_ifindex.get());
  };
  table[PVND_NODE_SERVICE] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *r) {
    return pvnd_service_create(s, r->node.bssid);
  };
  table[PVND_NODE_STATION] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *r) {
    return pvnd_station_create(s, r->node.bssid);
  };
  table[PVND_NODE_FILTER] = [](struct pvnd_control *state, const struct pvnd_msg_add_node *) {
    return pvnd_filter_create(state);
  };
  table[PVND_NODE_PMTU] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *r) {
    return pvnd_pmtu_create(s, &r->node);
  };
  table[PVND_NODE_BREAKOUT] = [](struct pvnd_control *s, const struct pvnd_msg_add_node *) {
    return pvnd_breakout_create(s);
  };
  // A count of zero is passed as a null link array, the same form that the Add-Node handler uses
  // when it looks for an equal node.
  table[PVND_NODE_ROUTE] = [](struct pvnd_control *state, const struct pvnd_msg_add_node *req) {
    return pvnd_route_add(state, &req->node, req->num_links.get() ? req->links : nullptr, req->num_links.get());
  };
  return table;
}();

// ---- Flows ----

}  // namespace

// Finds a flow by id and, when node_index is not 0, goes on to the flow of that node in the same
// chain. Index 0 accepts the flow that the table itself returns. Both kinds of miss, an unknown id
// and a node outside the chain, give NULL with ENOENT.
struct pvnd_flow *pvnd_ctl_find_flow(struct pvnd_control *state, u32 node_index, const struct pvnd_fid *fid) {
  struct pvnd_flow *flow = pvnd_table_find_flow(state->table, fid);
  if (flow && node_index != 0)
    flow = pvnd_flow_chain_find(flow, node_index);
  if (!flow)
    errno = ENOENT;
  return flow;
}

namespace {

// The flow of a Remove, Get or Tune request, by id; ENOENT when none.
struct pvnd_flow *find_flow(struct pvnd_control *state, const struct pvnd_fid &fid) {
  struct pvnd_fid id = fid;
  struct pvnd_flow *flow = pvnd_table_find_flow(state->table, &id);
  if (!flow)
    errno = ENOENT;
  return flow;
}

// Flows whose traffic the daemon does not see are polled for their
// counters: those of Radio nodes and of nodes with an offloaded or XDP port.
bool flow_is_polled(const struct pvnd_node *node) {
  if (node->mib.type == PVND_NODE_RADIO)
    return true;
  // The port type is a set of flag bits, hence the mask instead of a comparison. One port with
  // either bit is enough to have the node's flows polled.
  for (const struct pvnd_port_mib &port : node->mib.ports)
    if (port.type.get() & (PVND_PORT_OFFLOAD | PVND_PORT_XDP))
      return true;
  return false;
}

// Has the signature of reply_list's visit parameter, so that a flow dump can snapshot each flow.
void snapshot(struct pvnd_flow *flow) { pvnd_flow_snapshot(flow); }

}  // namespace

// ---- Devices ----

ssize_t pvnd_ctl_cmd_add_device(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  const struct pvnd_dev_mib &req = msg->u.device;
  // Index and encapsulation are copied out of the request because the reply overwrites it.
  u32 ifindex = req.ifindex.get();
  u8 encap = pvnd_port_encap(req.port);
  struct pvnd_dev *dev = pvnd_table_find_device(state->table, ifindex);
  if (dev) {
    // A device is identified by its interface index alone, so an Add that names another
    // encapsulation for the same index is refused instead of changing the device that others use.
    if (pvnd_dev_encap(dev) != encap)
      return fail(EEXIST);
    pvnd_dev_retain(dev);
  } else {
    // The new device's reference serves as the temporary one.
    dev = pvnd_dev_create(state, encap, ifindex);
    if (!dev)
      return -1;
  }
  // The first user's reference is taken before the temporary one is dropped. A new device goes
  // from 1 to 2 and back to 1, now owned by its user; a device that had a user ends with the
  // references it had before. In the opposite order a new device would lose its only reference.
  if (++dev->users == 1)
    pvnd_dev_retain(dev);
  pvnd_dev_release(dev);
  log_device(add_verb(dev->users), dev);
  return reply_record(msg, PVND_MSG_NEW_DEVICE, dev->mib);
}

ssize_t pvnd_ctl_cmd_remove_device(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_dev *dev = pvnd_table_find_device(state->table, msg->u.dev_ref.ifindex.get());
  if (!dev)
    return fail(ENODEV);
  if (dev->users == 0)
    return fail(EALREADY);
  // Checked before the user count drops, so that a client which repeats the request with a larger
  // buffer does not give up two users.
  if (capacity < PVND_DEVICE_REPLY)
    return PVND_DEVICE_REPLY;
  log_device(remove_verb(dev->users), dev);
  // The log line and the reply are made while the device is surely alive; the release below may
  // drop its last reference and its record with it.
  ssize_t length = reply_record(msg, PVND_MSG_DELETE_DEVICE, dev->mib);
  if (--dev->users == 0)
    pvnd_dev_release(dev);
  return length;
}

ssize_t pvnd_ctl_cmd_tune_device(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  const struct pvnd_dev_mib &req = msg->u.device;
  struct pvnd_dev *dev = pvnd_table_find_device(state->table, req.ifindex.get());
  if (!dev)
    return fail(ENODEV);
  // The tune operation is optional for a device; without one the request is refused and the device
  // stays as it was.
  if (!dev->tune)
    return fail(EOPNOTSUPP);
  // The operation reads the request in place, so it has to finish before the reply overwrites the
  // message. The reply then carries the device's record as it stands after tuning.
  if (dev->tune(dev, &req) < 0)
    return -1;
  log_msg(1, MOD_PORTVANED, "Tuned device %u encap %s", dev->mib.ifindex.get(), pvnd_encap_name(pvnd_dev_encap(dev)));
  return reply_record(msg, PVND_MSG_NEW_DEVICE, dev->mib);
}

ssize_t pvnd_ctl_cmd_get_device(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_dev *dev = pvnd_table_find_device(state->table, msg->u.dev_ref.ifindex.get());
  if (!dev)
    return fail(ENODEV);
  return reply_one(msg, capacity, PVND_MSG_DEVICES, dev->mib);
}

ssize_t pvnd_ctl_cmd_dump_devices(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  const struct pvnd_table *table = state->table;
  // The table's count sets the size of the reply and the first and next functions drive the walk.
  // No visit function is passed, so a device dump only copies records.
  return reply_list(msg, capacity, PVND_MSG_DEVICES, pvnd_table_count_devices(table), pvnd_table_first_device(table),
                    pvnd_table_next_device, table, dev_record);
}

// ---- Sockets ----

ssize_t pvnd_ctl_cmd_add_socket(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  // Works on a copy because the address is normalized in place.
  struct pvnd_sock_mib req;
  memcpy(&req, &msg->u.socket, sizeof req);
  // Must come before the lookup: the table is searched with the normalized address, and a new
  // socket is created with that same form.
  pvnd_sockaddr_normalize(&req.addr, req.proto);
  struct pvnd_dev *dev = pvnd_table_find_device(state->table, req.ifindex.get());
  if (!dev)
    return fail(ENODEV);
  // The temporary reference: taken on lookup, or the new socket's own.
  // Sockets that the device made itself are not counted at all.
  struct pvnd_sock *sock = pvnd_table_find_socket(state->table, &req.addr);
  if (sock) {
    // An address can belong to only one socket here, so a request for the same address with
    // another protocol or on another device fails.
    if (sock->mib.proto != req.proto || sock->device != dev)
      return fail(EEXIST);
    pvnd_sock_retain(sock);
  } else {
    sock = pvnd_dev_new_socket(dev, &req.addr, req.proto);
    if (!sock)
      return -1;
  }
  // Same order as for devices. A socket that existed without users, such as one made by its
  // device, gains one reference for its first user, and the last Remove gives back just that one.
  if (++sock->users == 1)
    pvnd_sock_retain(sock);
  pvnd_sock_release(sock);
  log_socket(add_verb(sock->users), &sock->mib);
  return reply_record(msg, PVND_MSG_NEW_SOCKET, sock->mib);
}

ssize_t pvnd_ctl_cmd_remove_socket(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  union pvnd_sockaddr addr;
  memcpy(&addr, &msg->u.sockaddr, sizeof addr);
  struct pvnd_sock *sock = pvnd_table_find_socket(state->table, &addr);
  if (!sock)
    return fail(ENOENT);
  if (sock->users == 0)
    return fail(EALREADY);
  // As for devices, the size is checked while the user count is still untouched, so a repeated
  // request counts once.
  if (capacity < PVND_SOCKET_REPLY)
    return PVND_SOCKET_REPLY;
  log_socket(remove_verb(sock->users), &sock->mib);
  // Copies the record first, since the release may end the socket that holds it.
  ssize_t length = reply_record(msg, PVND_MSG_DELETE_SOCKET, sock->mib);
  if (--sock->users == 0)
    pvnd_sock_release(sock);
  return length;
}

ssize_t pvnd_ctl_cmd_get_socket(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  union pvnd_sockaddr addr;
  memcpy(&addr, &msg->u.sockaddr, sizeof addr);
  struct pvnd_sock *sock = pvnd_table_find_socket(state->table, &addr);
  if (!sock)
    return fail(ENOENT);
  return reply_one(msg, capacity, PVND_MSG_SOCKETS, sock->mib);
}

ssize_t pvnd_ctl_cmd_dump_sockets(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  const struct pvnd_table *table = state->table;
  return reply_list(msg, capacity, PVND_MSG_SOCKETS, pvnd_table_count_sockets(table), pvnd_table_first_socket(table),
                    pvnd_table_next_socket, table, sock_record);
}

// ---- Nodes ----

ssize_t pvnd_ctl_cmd_add_node(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_msg_add_node *req = &msg->u.add_node;
  u32 link_count = req->num_links.get();
  struct pvnd_chain_link *links = link_count ? req->links : nullptr;

  // An Add whose settings and links match an existing node shares that node instead of building a
  // second one; the client learns its index from the record in the reply.
  struct pvnd_node *node = pvnd_table_find_equal_node(state->table, &req->node, links, link_count);
  if (node) {
    // No temporary reference is needed on this path, because nothing between the lookup and the
    // reply releases the node. Only the step from no users to one takes a reference.
    if (++node->users == 1)
      pvnd_node_retain(node);
    log_node(add_verb(node->users), node);
    return reply_record(msg, PVND_MSG_NEW_NODE, node->mib);
  }

  u8 type = req->node.type;
  // The range check must precede the table access below. A type outside the table gives EINVAL,
  // one inside it without a constructor EOPNOTSUPP.
  if (type >= PVND_NODE_TYPES)
    return fail(EINVAL);
  if (!node_constructors[type])
    return fail(EOPNOTSUPP);
  node = node_constructors[type](state, req);
  if (!node)
    return -1;
  pvnd_node_update(node, &req->node);

  // The constructor's reference goes with the node when it cannot be set up.
  auto give_up = [node](int error) {
    // The error arrives as a value read before the release, and fail stores it again afterwards,
    // so whatever the release does to errno cannot hide the cause.
    pvnd_node_release(node);
    return fail(error);
  };
  // An index of 0 leaves that port unattached. Any other index must name a device that already
  // exists; the first one that does not ends the whole request, and the node goes with its ports.
  for (unsigned port = 0; port < PVND_NODE_PORTS; port++) {
    u32 ifindex = req->node.ifindexes[port].get();
    if (ifindex == 0)
      continue;
    struct pvnd_dev *dev = pvnd_table_find_device(state->table, ifindex);
    if (!dev)
      return give_up(ENODEV);
    if (pvnd_node_attach(node, port, dev) < 0)
      return give_up(errno);
  }
  // Registration comes after all the port steps that can fail, so a node is entered in the table
  // only once its ports are attached. A failure that leaves errno at 0 is reported as ENOMEM.
  if (pvnd_table_register_node(state->table, node) < 0)
    return give_up(errno ? errno : ENOMEM);

  // The node is new here, so its count goes from 0 to 1 and the references from 1 to 2 and back to
  // 1: the constructor's reference is exchanged for that of the first user.
  node->users++;
  pvnd_node_retain(node);
  pvnd_node_release(node);
  log_node(add_verb(node->users), node);
  return reply_record(msg, PVND_MSG_NEW_NODE, node->mib);
}

ssize_t pvnd_ctl_cmd_remove_node(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_node *node = pvnd_table_find_node(state->table, msg->u.node_ref.node.get());
  if (!node)
    return fail(ENOENT);
  if (node->users == 0)
    return fail(EALREADY);
  if (capacity < PVND_NODE_REPLY)
    return PVND_NODE_REPLY;
  log_node(remove_verb(node->users), node);
  // The record is copied before the count drops, because the release may destroy the node.
  ssize_t length = reply_record(msg, PVND_MSG_DELETE_NODE, node->mib);
  if (--node->users == 0)
    pvnd_node_release(node);
  return length;
}

ssize_t pvnd_ctl_cmd_get_node(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_node *node = pvnd_table_find_node(state->table, msg->u.node_ref.node.get());
  if (!node)
    return fail(ENOENT);
  return reply_one(msg, capacity, PVND_MSG_NODES, node->mib);
}

ssize_t pvnd_ctl_cmd_dump_nodes(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  const struct pvnd_table *table = state->table;
  return reply_list(msg, capacity, PVND_MSG_NODES, pvnd_table_count_nodes(table), pvnd_table_first_node(table),
                    pvnd_table_next_node, table, node_record);
}

// Get-Chain: the links of a node's chain through its slot 0, count at 8
// and the links from 12.
ssize_t pvnd_ctl_cmd_get_chain(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_node *node = pvnd_table_find_node(state->table, msg->u.node_ref.node.get());
  if (!node)
    return fail(ENOENT);
  // Both the control operations and get_chain within them are optional, so each pointer is tested
  // before the call.
  const struct pvnd_node_ops *ctl = node->ops.ctl;
  if (!ctl || !ctl->get_chain)
    return fail(EOPNOTSUPP);
  // The first call, without a buffer, only asks for the number of links; the second one below
  // fills them in once the reply is known to fit.
  int count = ctl->get_chain(node, nullptr, 0);
  if (count < 0)
    return -1;
  size_t needed = offsetof(struct portvaned_msg, u.chain.links) +
                  static_cast<size_t>(count) * sizeof(struct pvnd_chain_link);
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  pvnd_msg_init(msg, PVND_MSG_CHAIN);
  msg->u.chain.num_links.set(static_cast<u32>(count));
  // An empty chain needs no second call and is answered with a count of 0 and a length of 12. When
  // the second call fails, the message has already been started, but the result of -1 marks it as
  // no reply.
  if (count > 0 && ctl->get_chain(node, msg->u.chain.links, static_cast<u32>(count)) < 0)
    return -1;
  return static_cast<ssize_t>(needed);
}

// ---- Flows ----

ssize_t pvnd_ctl_cmd_add_flow(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow_mib req;
  memcpy(&req, &msg->u.flow, sizeof req);
  struct pvnd_node *node = pvnd_table_find_node(state->table, req.node.get());
  if (!node)
    return fail(ENOENT);
  struct pvnd_fid fid;
  // The flow id is derived from the node's record and the client's MAC address; the id field of
  // the request is not used. A pair that yields no id is refused as invalid.
  if (pvnd_flow_fid(&fid, &node->mib, req.pvnClientMAC, 0) < 0)
    return fail(EINVAL);

  struct pvnd_flow *flow = pvnd_table_find_flow(state->table, &fid);
  // A flow found under this id counts as a match only when it belongs to the requested node.
  // Otherwise a flow is made for this node and the lookup below decides: if the table still
  // returns the other node's flow, the new one is destroyed and the request fails with EEXIST.
  if (!flow || flow->node != node) {
    // Both operations are required up front, since a flow that is created here must also be
    // removable, by the undo step below or by its last Remove.
    if (!node->ops.new_flow || !node->ops.destroy_flow)
      return fail(EOPNOTSUPP);
    flow = node->ops.new_flow(node, node->mib.bssid, pvnd_mac_key(req.pvnClientMAC), &fid);
    if (!flow)
      return -1;
    pvnd_flow_update_mtu(flow);
    // The id belongs to a flow of another node, which keeps it.
    if (pvnd_table_find_flow(state->table, &fid) != flow) {
      node->ops.destroy_flow(flow);
      return fail(EEXIST);
    }
  }
  if (flow_is_polled(node)) {
    // Taking the link off first keeps a flow that is already on the polling list from being linked
    // twice; a repeated Add just moves it to the tail.
    list_remove(&flow->flows_link);
    list_insert_tail(&state->flows, &flow->flows_link);
  }
  // Applies to existing flows too, so a repeated Add also changes the settings of a flow that
  // others use.
  pvnd_flow_tune(flow, &req);
  // Counted after the last step that can fail, so a refused Add leaves the number of users
  // unchanged.
  flow->users++;
  log_flow(add_verb(flow->users), flow);
  return reply_record(msg, PVND_MSG_NEW_FLOW, flow->mib);
}

ssize_t pvnd_ctl_cmd_remove_flow(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_flow *flow = find_flow(state, msg->u.fid);
  if (!flow)
    return -1;
  if (flow->users == 0)
    return fail(EALREADY);
  if (capacity < PVND_FLOW_REPLY)
    return PVND_FLOW_REPLY;
  log_flow(remove_verb(flow->users), flow);
  ssize_t length = reply_record(msg, PVND_MSG_DELETE_FLOW, flow->mib);
  // Taken after the record was copied for the reply, and before the count drops because the flow
  // may not exist after the destroy call. It matters for a flow that keeps other users.
  pvnd_flow_snapshot(flow);
  if (--flow->users == 0)
    flow->node->ops.destroy_flow(flow);
  return length;
}

ssize_t pvnd_ctl_cmd_tune_flow(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  // Copied so that the settings and the id stay available however the message is reused for the
  // reply.
  struct pvnd_flow_mib req;
  memcpy(&req, &msg->u.flow, sizeof req);
  struct pvnd_flow *flow = find_flow(state, req.fid);
  if (!flow)
    return -1;
  pvnd_flow_tune(flow, &req);
  // Unlike in Get and Remove, the snapshot precedes the copy here, so the reply shows the record
  // as tuning and snapshot left it.
  pvnd_flow_snapshot(flow);
  log_msg(1, MOD_PORTVANED, "Tuned flow " PVND_FID_FMT, PVND_FID_ARGS(flow->mib.fid));
  return reply_record(msg, PVND_MSG_NEW_FLOW, flow->mib);
}

ssize_t pvnd_ctl_cmd_get_flow(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_flow *flow = find_flow(state, msg->u.fid);
  if (!flow)
    return -1;
  // A length above the capacity means that the client has seen no record. The snapshot is then
  // skipped, so that the baseline for updates does not move until a repeated request succeeds.
  ssize_t length = reply_one(msg, capacity, PVND_MSG_FLOWS, flow->mib);
  // Update reports count from what the client has just seen.
  if (length <= static_cast<ssize_t>(capacity))
    pvnd_flow_snapshot(flow);
  return length;
}

ssize_t pvnd_ctl_cmd_dump_flows(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  const struct pvnd_table *table = state->table;
  // Each flow is snapshot right after its record is copied, as in Get. With too small a buffer
  // reply_list returns before the walk, so no flow's baseline moves.
  return reply_list(msg, capacity, PVND_MSG_FLOWS, pvnd_table_count_flows(table), pvnd_table_first_flow(table),
                    pvnd_table_next_flow, table, flow_record, snapshot);
}

// ---- Groups ----

ssize_t pvnd_ctl_cmd_get_groups(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_flow *flow = find_flow(state, msg->u.fid);
  if (!flow)
    return -1;
  // The list is walked twice, first to size the reply and then to fill it. Nothing between the
  // walks changes the list, so the second stays within the room checked.
  u32 count = 0;
  list_foreach(pos, &flow->groups) count++;
  // A group takes 6 bytes with no padding: three groups need 12 + 18 = 30 bytes.
  size_t needed = PVND_GROUPS_AT + static_cast<size_t>(count) * 6;
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  pvnd_msg_init(msg, PVND_MSG_GROUPS);
  msg->u.groups.num_macs.set(count);
  u32 n = 0;
  list_foreach(pos, &flow->groups) memcpy(msg->u.groups.macs[n++], list_entry(pos, struct pvnd_group, link)->mac, 6);
  return static_cast<ssize_t>(needed);
}

ssize_t pvnd_ctl_cmd_tune_groups(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  // The groups are read straight from the message. That works because this request has no reply
  // record to overwrite them; success is a plain 0.
  const struct pvnd_msg_tune_groups &req = msg->u.tune_groups;
  struct pvnd_flow *flow = find_flow(state, req.fid);
  if (!flow)
    return -1;
  // The operation travels in the status field of the message header, not in the body.
  u32 op = msg->status.get();
  // The handler does not receive the message length, so its caller must ensure that this many
  // groups are present.
  u32 count = req.num_groups.get();
  switch (op) {
    case PVND_GROUPS_REPLACE:
      // Replace is a leave without a named group, followed by the Join case. The old memberships
      // are given up first, so they stay gone even if a join then fails.
      pvnd_flow_leave_group(flow, nullptr);
      [[fallthrough]];
    case PVND_GROUPS_JOIN: {
      // Every listed group is tried; a failed join fails the request.
      int error = 0;
      // Only the first error is kept. If the second of three groups fails, the first and third
      // stay joined and the request returns -1 with the second's errno.
      for (u32 i = 0; i < count; i++)
        if (pvnd_flow_join_group(flow, req.groups[i]) < 0 && error == 0)
          error = errno ? errno : ENOMEM;
      return error ? fail(error) : 0;
    }
    case PVND_GROUPS_LEAVE:
      // The results of the leaves are not looked at, so leaving cannot fail the request.
      for (u32 i = 0; i < count; i++)
        pvnd_flow_leave_group(flow, req.groups[i]);
      return 0;
    default:
      return 0;
  }
}

// ---- Quotas ----

ssize_t pvnd_ctl_cmd_get_quota(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_fid fid = msg->u.flow_ref.fid;
  struct pvnd_flow *flow = pvnd_ctl_find_flow(state, msg->u.flow_ref.node.get(), &fid);
  if (!flow)
    return -1;
  // Taken from the flow that was found and not from the request, whose node index may be 0.
  const struct pvnd_node_ops *ctl = flow->node->ops.ctl;
  if (!ctl || !ctl->get_quota)
    return fail(EOPNOTSUPP);
  // The quotas are collected in a local array, so the message stays untouched until both the
  // operation and the size check have passed.
  struct pvnd_quota quotas[2];
  if (ctl->get_quota(flow, quotas) < 0)
    return -1;
  if (capacity < PVND_QUOTA_REPLY)
    return PVND_QUOTA_REPLY;
  pvnd_msg_init(msg, PVND_MSG_QUOTA);
  memcpy(msg->u.quota.quotas, quotas, sizeof quotas);
  return PVND_QUOTA_REPLY;
}

ssize_t pvnd_ctl_cmd_install_quota(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  const struct pvnd_msg_install_quota &req = msg->u.install_quota;
  struct pvnd_fid fid = req.fid;
  struct pvnd_flow *flow = pvnd_ctl_find_flow(state, req.node.get(), &fid);
  if (!flow)
    return -1;
  const struct pvnd_node_ops *ctl = flow->node->ops.ctl;
  if (!ctl || !ctl->install_quota)
    return fail(EOPNOTSUPP);
  // The operation's result is returned as it is, so it must follow the handlers' convention of -1
  // with errno on failure. It gets the quotas by their address inside the message and has to copy
  // what it keeps.
  return ctl->install_quota(flow, req.quotas);
}

/*
 * Joins several nodes into one composite node by wiring their ports together. Creation turns a
 * list of links into a members array and a portmap that gives the far end of each port, then
 * rejects loops and unreachable members. Each route flow owns one flow per member, linked to its
 * neighbours through peers, so a packet entering a route port goes to the member behind it and on
 * from there. Devices, MTU reports, polls and control requests are passed to the members in the
 * same way. Index 0 means the route itself throughout, so member loops start at 1.
 */
#include "daemon/nodes/route.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "log.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
// The argument is evaluated six times, so it must be an expression without side effects.
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

namespace {

// Also the largest value a port record's 16-bit MTU field can hold, which is why pvnd_route_mtu
// caps at it before narrowing to u16.
constexpr ssize_t MTU_UNKNOWN = 0xffff;
// Low port-record bits that a route port keeps when it takes a member
// port's encapsulation, IP version and protocol.
constexpr u16 PORT_OWN_BITS = 0x007f;
// The exact complement of PORT_OWN_BITS: together the two masks cover all 16 bits, so merging two
// records through them neither loses a bit nor takes one from both sides.
constexpr u16 PORT_TYPE_BITS = 0xff80;

// These casts hold only while the generic struct is the first thing in the route struct and the
// node or flow really belongs to a route. Code that meets arbitrary nodes must test is_route
// first, as pvnd_route_add does.
struct pvnd_route *route_of(struct pvnd_node *node) { return reinterpret_cast<struct pvnd_route *>(node); }
struct pvnd_route_flow *rflow_of(struct pvnd_flow *flow) { return reinterpret_cast<struct pvnd_route_flow *>(flow); }

bool is_zero_mac(const u8 *mac) {
  static constexpr u8 zero[6] = {};
  return memcmp(mac, zero, 6) == 0;
}

// The far end of a member's port.
inline struct pvnd_route_end &far_end(struct pvnd_route *route, u32 member, unsigned port) {
  return route->portmap[member][port];
}

// ---- Construction ----

// Resolve one end of a link to its member index, or -1 after logging.
// node 0 is the route itself.
int resolve_end(struct pvnd_route *route, u32 node_index, u32 port, u32 links) {
  struct pvnd_control *state = route->node.owner;
  struct pvnd_node *node = nullptr;
  if (node_index != 0) {
    node = pvnd_table_find_node(state->table, node_index);
    if (!node) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Node %zu does not exist", static_cast<size_t>(node_index));
      return -1;
    }
    // A route as a member would need a second chain ring and chain head
    // for each of its member flows, which a flow does not have.
    if (node->mib.type == PVND_NODE_ROUTE || node->ops.destroy == pvnd_route_destroy) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Node %zu is a route node and cannot be a route member",
              static_cast<size_t>(node_index));
      return -1;
    }
  }
  if (port >= PVND_NODE_PORTS) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Invalid port %u", port);
    return -1;
  }
  u32 member = 0;
  if (node) {
    // A port without an encapsulation counts as absent. Only member ports are tested; the route's
    // own ports get their encapsulation later, from the member wired to them.
    if (pvnd_port_encap(node->mib.ports[port]) == PVND_ENCAP_NONE) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Port %u does not exist on node %zu", port,
              static_cast<size_t>(node_index));
      return -1;
    }
    u8 *bssid = route->node.mib.bssid;
    // An all-zero BSSID means not set. The first member with a BSSID gives it to the route,
    // members without one are accepted, and a member with a different one fails the chain.
    if (is_zero_mac(bssid)) {
      memcpy(bssid, node->mib.bssid, 6);
    } else if (!is_zero_mac(node->mib.bssid) && memcmp(bssid, node->mib.bssid, 6) != 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Conflicting node BSSIDs " MAC_FMT " and " MAC_FMT, MAC_ARGS(bssid),
              MAC_ARGS(node->mib.bssid));
      return -1;
    }
    // The first member with a peer address (normally the tunnel node) gives
    // the route its tunnel endpoints.
    if (route->node.mib.peer.sa.sa_family == 0) {
      route->node.mib.inet = node->mib.inet;
      route->node.mib.peer = node->mib.peer;
    }
    // A node usually appears in several links, so look for it first. It must keep a single member
    // index and a single reference, because pvnd_route_destroy releases each entry once.
    for (member = 1; member < route->num_members; member++)
      if (route->members[member] == node)
        break;
    if (member == route->num_members) {
      // The arrays were sized for links + 2 entries, so this stops the append before it runs past
      // them. With 2 links there are 4 entries: links 1-2 and 3-4 bring in nodes 1, 2 and 3 beside
      // the route, and node 4 is refused.
      if (route->num_members == links + 2) {
        log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Malformed route chain: missing links");
        return -1;
      }
      pvnd_node_retain(node);
      route->members[route->num_members++] = node;
    }
  }
  // Each port can carry one link. The slot is only tested here and filled by link_ends once both
  // ends have resolved.
  if (far_end(route, member, port).port >= 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Malformed route chain: excessive links");
    return -1;
  }
  return static_cast<int>(member);
}

// The port record of a member port (the route's own for member 0).
struct pvnd_port_mib &port_record(struct pvnd_route *route, u32 member, unsigned port) {
  struct pvnd_node *node = member ? route->members[member] : &route->node;
  return node->mib.ports[port];
}

// Wire one link whose ends are resolved; 0 or -1 after logging.
int link_ends(struct pvnd_route *route, const struct pvnd_chain_link &link, u32 a, u32 b) {
  unsigned pa = link.port_a, pb = link.port_b;
  struct pvnd_port_mib &ra = port_record(route, a, pa);
  struct pvnd_port_mib &rb = port_record(route, b, pb);
  auto invalid = [](u32 node_index, unsigned port) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Invalid port node %zu port %u", static_cast<size_t>(node_index), port);
    return -1;
  };
  // Merges the type bits of one port into the other's own bits. For example, taking 0x4585 into a
  // record holding 0x0012 gives 0x4580 | 0x0012 = 0x4592.
  auto take = [](struct pvnd_port_mib &to, u16 from) {
    to.type.set(static_cast<u16>((from & PORT_TYPE_BITS) | (to.type.get() & PORT_OWN_BITS)));
  };
  if (a == 0) {
    if (b != 0 && pvnd_port_encap(rb) == PVND_ENCAP_NONE)
      return invalid(link.node_b.get(), pb);
    // Saved because the next line overwrites it: when both ends are route ports the two records
    // exchange their type bits, and the second needs the first one's old value.
    u16 previous = ra.type.get();
    take(ra, rb.type.get());
    if (b == 0)
      take(rb, previous);
  } else if (b == 0) {
    if (pvnd_port_encap(ra) == PVND_ENCAP_NONE)
      return invalid(link.node_a.get(), pa);
    take(rb, ra.type.get());
  } else {
    if (pvnd_port_encap(ra) == PVND_ENCAP_NONE)
      return invalid(link.node_a.get(), pa);
    if (pvnd_port_encap(rb) == PVND_ENCAP_NONE)
      return invalid(link.node_b.get(), pb);
    if (pvnd_port_encap(ra) != pvnd_port_encap(rb)) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED,
              "Port encapsulation mismatch between node %zu port %u and node %zu port %u",
              static_cast<size_t>(link.node_a.get()), pa, static_cast<size_t>(link.node_b.get()), pb);
      return -1;
    }
  }
  // Both directions are stored, so each end can find the other with one lookup. Code that must
  // visit a link once therefore has to skip one of its two entries.
  far_end(route, a, pa) = {static_cast<u8>(b), static_cast<s8>(pb)};
  far_end(route, b, pb) = {static_cast<u8>(a), static_cast<s8>(pa)};
  return 0;
}

// A chain must carry every packet from a route port to route ports in a
// bounded number of steps: a member may send what it receives on one port
// out of any other, so the members and the route's ports, joined by the
// links, must form trees, each reaching at least one route port. A loop
// (two links between the same members, a member linked to itself, a ring)
// would pass a packet round without end, and a member that no route port
// reaches would never see a packet. Vertices are the four route ports, each
// on its own, and the members; 0, or -1 with errno after logging.
int check_chain(const struct pvnd_route *route) {
  const u32 vertices = PVND_NODE_PORTS + route->num_members - 1;
  auto *parent = static_cast<u32 *>(malloc(vertices * sizeof(u32)));
  if (!parent) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    return -1;
  }
  for (u32 v = 0; v < vertices; v++)
    parent[v] = v;
  // Route ports take the first PVND_NODE_PORTS numbers and members follow. With four ports, route
  // port 2 is vertex 2, member 1 is vertex 4 and member 2 is vertex 5. A member is one vertex
  // whatever the port, because it may pass packets between its ports.
  auto vertex = [](u32 member, unsigned port) { return member ? PVND_NODE_PORTS + member - 1 : port; };
  auto root = [parent](u32 v) {
    // Each step also points the vertex at its grandparent, which shortens the path for later
    // lookups without changing the root.
    while (parent[v] != v)
      v = parent[v] = parent[parent[v]];
    return v;
  };
  bool malformed = false;
  for (u32 j = 0; j < route->num_members && !malformed; j++) {
    for (unsigned k = 0; k < PVND_NODE_PORTS; k++) {
      const struct pvnd_route_end &end = route->portmap[j][k];
      // Each link once, from its lower end.
      if (end.port < 0 || end.member < j || (end.member == j && static_cast<unsigned>(end.port) < k))
        continue;
      u32 x = root(vertex(j, k)), y = root(vertex(end.member, static_cast<unsigned>(end.port)));
      // Take two links between members 1 and 2: the first joins vertices 4 and 5, and the second
      // finds both under one root and is refused. Route ports are separate vertices, so a chain
      // from route port 0 through a member to route port 1 is no loop.
      if (x == y) {
        log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Malformed route chain: loop");
        malformed = true;
        break;
      }
      parent[x] = y;
    }
  }
  for (u32 m = 1; m < route->num_members && !malformed; m++) {
    u32 r = root(vertex(m, 0));
    bool reached = false;
    for (unsigned p = 0; p < PVND_NODE_PORTS; p++)
      reached = reached || root(p) == r;
    if (!reached) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Malformed route chain: node %zu not reachable from the route ports",
              pvnd_node_index(route->members[m]));
      malformed = true;
    }
  }
  free(parent);
  if (malformed) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// The configuration digest of an Add-Node request for a route: its record
// (type 13) and its links in canonical order. -1 (ENOMEM) when the copy of
// the links cannot be made.
int request_digest(const struct pvnd_node_mib *mib, const struct pvnd_chain_link *links, u32 count, u8 *digest) {
  // A missing record counts as an all-zero one, and the type is forced, so what the caller left in
  // that field does not change the digest.
  struct pvnd_node_mib record = {};
  if (mib)
    record = *mib;
  record.type = PVND_NODE_ROUTE;
  struct pvnd_chain_link *sorted = nullptr;
  if (count) {
    // Sorted in a copy because the caller's links are const and are still to be wired in their
    // given order. With no links the pointer stays null, which free accepts.
    sorted = static_cast<struct pvnd_chain_link *>(malloc(static_cast<size_t>(count) * sizeof *sorted));
    if (!sorted) {
      log_nomem(MOD_PORTVANED);
      errno = ENOMEM;
      return -1;
    }
    memcpy(sorted, links, static_cast<size_t>(count) * sizeof *sorted);
    pvnd_chain_links_sort(sorted, count);
  }
  pvnd_node_digest(&record, sorted, count, digest);
  free(sorted);
  return 0;
}

// ---- Control forwarding ----

// Plain forwarding of a node or flow request to the members: the slot of
// every member that has it, with the same arguments; a member without it
// sets EOPNOTSUPP. The last non-negative result, or -1 when there was none.
template <auto Slot>
struct forward;

// The specialisation deduces the argument list from the slot's own signature, so one template
// serves every node request, and the one below does the same for flow requests.
template <typename... A, int (*pvnd_node_ops::*Slot)(struct pvnd_node *, A...)>
struct forward<Slot> {
  static int call(struct pvnd_node *node, A... args) {
    struct pvnd_route *route = route_of(node);
    int result = -1;
    for (u32 m = 1; m < route->num_members; m++) {
      struct pvnd_node *member = route->members[m];
      const struct pvnd_node_ops *ctl = member->ops.ctl;
      if (!ctl || !(ctl->*Slot)) {
        // The loop goes on to the next member, so errno may be set even though a later or earlier
        // member succeeded. It is meaningful only when the result is -1.
        errno = EOPNOTSUPP;
        continue;
      }
      int r = (ctl->*Slot)(member, args...);
      // A failing member does not undo another's success: results 0, -1 give 0, and the call
      // returns -1 only when no member gave a non-negative result.
      if (r >= 0)
        result = r;
    }
    return result;
  }
};

template <typename... A, int (*pvnd_node_ops::*Slot)(struct pvnd_flow *, A...)>
struct forward<Slot> {
  static int call(struct pvnd_flow *flow, A... args) {
    struct pvnd_route_flow *rf = rflow_of(flow);
    int result = -1;
    for (u32 m = 1; m < rf->num_members; m++) {
      struct pvnd_flow *member = rf->member_flows[m];
      if (!member)
        continue;
      const struct pvnd_node_ops *ctl = member->node->ops.ctl;
      if (!ctl || !(ctl->*Slot)) {
        errno = EOPNOTSUPP;
        continue;
      }
      int r = (ctl->*Slot)(member, args...);
      if (r >= 0)
        result = r;
    }
    return result;
  }
};

// Big-endian fields of the 802.11 records by byte offset.
template <typename T>
T field(const void *record, size_t offset) {
  be<T> v;
  memcpy(&v, static_cast<const u8 *>(record) + offset, sizeof v);
  return v.get();
}
template <typename T>
void set_field(void *record, size_t offset, T value) {
  be<T> v = be<T>::of(value);
  memcpy(static_cast<u8 *>(record) + offset, &v, sizeof v);
}
template <typename T>
void add_field(void *record, size_t offset, T delta) {
  set_field<T>(record, offset, static_cast<T>(field<T>(record, offset) + delta));
}

int route_get_chain(struct pvnd_node *node, struct pvnd_chain_link *links, u32 capacity) {
  // A null buffer is passed on with capacity 0, which turns the call into a plain count of the
  // links.
  return pvnd_route_get_links(route_of(node), links, links ? capacity : 0, false);
}

// The members' HMAC record with the frames and octets that their low MACs
// counted added in.
int route_get_hmac(struct pvnd_node *node, struct dot11_hmac_mib *hmac) {
  if (forward<&pvnd_node_ops::get_hmac>::call(node, hmac) < 0)
    return -1;
  struct dot11_lmac_mib lmac;
  // Cleared first, so that whatever the members leave unfilled adds zero to the sums below.
  memset(&lmac, 0, sizeof lmac);
  // The low MAC record is optional: when no member supplies it, the HMAC record goes back as it is
  // and the request still succeeds. One received count feeds two fields, offsets 24 and 28, and
  // one sent count feeds offsets 40 and 44.
  if (forward<&pvnd_node_ops::get_lmac>::call(node, &lmac) == 0) {
    u32 rx = field<u32>(&lmac, 28), tx = field<u32>(&lmac, 32);
    add_field<u32>(hmac, 24, rx);
    add_field<u32>(hmac, 28, rx);
    add_field<u32>(hmac, 40, tx);
    add_field<u32>(hmac, 44, tx);
    add_field<u64>(hmac, 72, field<u64>(&lmac, 48));
    add_field<u64>(hmac, 80, field<u64>(&lmac, 56));
  }
  return 0;
}

// The members' HSTA record with the low MAC's station counters and times.
int route_get_hsta(struct pvnd_flow *flow, struct dot11_hsta_mib *hsta) {
  if (forward<&pvnd_node_ops::get_hsta>::call(flow, hsta) < 0)
    return -1;
  struct dot11_lsta_mib lsta;
  memset(&lsta, 0, sizeof lsta);
  if (forward<&pvnd_node_ops::get_lsta>::call(flow, &lsta) == 0) {
    u32 rx = field<u32>(&lsta, 72), tx = field<u32>(&lsta, 76);
    add_field<u64>(hsta, 96, field<u64>(&lsta, 96));
    add_field<u64>(hsta, 104, field<u64>(&lsta, 104));
    add_field<u32>(hsta, 24, rx);
    add_field<u32>(hsta, 28, rx);
    add_field<u32>(hsta, 40, tx);
    add_field<u32>(hsta, 44, tx);
    // These two fields are replaced by the low MAC's values, whereas the counters above are added
    // to what the members reported.
    set_field<u32>(hsta, 112, field<u32>(&lsta, 112));
    set_field<u32>(hsta, 116, field<u32>(&lsta, 124));
  }
  return 0;
}

// The member flow of the first member of a type, or NULL.
struct pvnd_flow *first_member_flow(struct pvnd_flow *flow, u8 type) {
  struct pvnd_route_flow *rf = rflow_of(flow);
  struct pvnd_route *route = route_of(flow->node);
  for (u32 m = 1; m < rf->num_members; m++)
    if (route->members[m]->mib.type == type)
      return rf->member_flows[m];
  return nullptr;
}

bool wlan_offloaded(struct pvnd_flow *flow) { return rflow_of(flow)->offload == PVND_ROUTE_OFFLOAD_FULLMAC; }

// The key target of Activate-Key and Get-Key-TSC: the radio under WLAN
// driver offload (the service when there is no radio), else the service.
struct pvnd_flow *key_target(struct pvnd_flow *flow) {
  struct pvnd_flow *target = nullptr;
  if (wlan_offloaded(flow))
    target = first_member_flow(flow, PVND_NODE_RADIO);
  if (!target)
    target = first_member_flow(flow, PVND_NODE_SERVICE);
  return target;
}

template <auto Slot>
const struct pvnd_node_ops *slot_of(struct pvnd_flow *target) {
  if (!target || !target->node->ops.ctl || !(target->node->ops.ctl->*Slot)) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return target->node->ops.ctl;
}

// Under full-MAC offload the key goes to the radio first, and a failure there ends the request
// before the service sees the key. A radio that does not implement the slot is passed over. The
// service is required in either case and gives the result.
int route_install_key(struct pvnd_flow *flow, u32 suite, u8 key_index, const u8 *key, u8 key_length) {
  if (wlan_offloaded(flow)) {
    struct pvnd_flow *radio = first_member_flow(flow, PVND_NODE_RADIO);
    if (radio && radio->node->ops.ctl && radio->node->ops.ctl->install_key &&
        radio->node->ops.ctl->install_key(radio, suite, key_index, key, key_length) < 0)
      return -1;
  }
  struct pvnd_flow *service = first_member_flow(flow, PVND_NODE_SERVICE);
  const struct pvnd_node_ops *ctl = slot_of<&pvnd_node_ops::install_key>(service);
  return ctl ? ctl->install_key(service, suite, key_index, key, key_length) : -1;
}

int route_activate_key(struct pvnd_flow *flow) {
  struct pvnd_flow *target = key_target(flow);
  const struct pvnd_node_ops *ctl = slot_of<&pvnd_node_ops::activate_key>(target);
  return ctl ? ctl->activate_key(target) : -1;
}

// Tries both holders whether or not offload is active now, since the mode may have changed after
// the key was installed. The members' results are ignored and the call reports success.
int route_remove_key(struct pvnd_flow *flow, u8 key_index) {
  static constexpr u8 targets[] = {PVND_NODE_RADIO, PVND_NODE_SERVICE};
  for (u8 type : targets) {
    struct pvnd_flow *target = first_member_flow(flow, type);
    if (target && target->node->ops.ctl && target->node->ops.ctl->remove_key)
      target->node->ops.ctl->remove_key(target, key_index);
  }
  return 0;
}

int route_get_key_tsc(struct pvnd_flow *flow, u8 key_index, u8 *tsc) {
  struct pvnd_flow *target = key_target(flow);
  const struct pvnd_node_ops *ctl = slot_of<&pvnd_node_ops::get_key_tsc>(target);
  return ctl ? ctl->get_key_tsc(target, key_index, tsc) : -1;
}

// Requests that need no merging or choice of target use the generic forwarder; only the chain
// listing, the HMAC and HSTA records and the key operations have functions of their own.
constexpr struct pvnd_node_ops route_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.get_chain = route_get_chain;
  ops.get_phy = forward<&pvnd_node_ops::get_phy>::call;
  ops.get_lmac = forward<&pvnd_node_ops::get_lmac>::call;
  ops.tune_lmac = forward<&pvnd_node_ops::tune_lmac>::call;
  ops.get_template = forward<&pvnd_node_ops::get_template>::call;
  ops.tune_template = forward<&pvnd_node_ops::tune_template>::call;
  ops.get_hmac = route_get_hmac;
  ops.tune_hmac = forward<&pvnd_node_ops::tune_hmac>::call;
  ops.get_lsta = forward<&pvnd_node_ops::get_lsta>::call;
  ops.tune_lsta = forward<&pvnd_node_ops::tune_lsta>::call;
  ops.get_hsta = route_get_hsta;
  ops.associate = forward<&pvnd_node_ops::associate>::call;
  ops.disassociate = forward<&pvnd_node_ops::disassociate>::call;
  ops.install_key = route_install_key;
  ops.activate_key = route_activate_key;
  ops.remove_key = route_remove_key;
  ops.get_key_tsc = route_get_key_tsc;
  ops.get_quota = forward<&pvnd_node_ops::get_quota>::call;
  ops.install_quota = forward<&pvnd_node_ops::install_quota>::call;
  ops.get_ipfw = forward<&pvnd_node_ops::get_ipfw>::call;
  ops.tune_ipfw = forward<&pvnd_node_ops::tune_ipfw>::call;
  ops.get_macset = forward<&pvnd_node_ops::get_macset>::call;
  ops.tune_macset = forward<&pvnd_node_ops::tune_macset>::call;
  ops.get_hostset = forward<&pvnd_node_ops::get_hostset>::call;
  ops.tune_hostset = forward<&pvnd_node_ops::tune_hostset>::call;
  ops.get_tcpip = forward<&pvnd_node_ops::get_tcpip>::call;
  ops.get_tracking = forward<&pvnd_node_ops::get_tracking>::call;
  ops.get_acl = forward<&pvnd_node_ops::get_acl>::call;
  ops.install_acl = forward<&pvnd_node_ops::install_acl>::call;
  ops.get_rules = forward<&pvnd_node_ops::get_rules>::call;
  ops.install_rules = forward<&pvnd_node_ops::install_rules>::call;
  ops.get_url = forward<&pvnd_node_ops::get_url>::call;
  ops.install_url = forward<&pvnd_node_ops::install_url>::call;
  ops.pmtu_deficit = forward<&pvnd_node_ops::pmtu_deficit>::call;
  return ops;
}();

constexpr struct pvnd_node_desc route_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_ROUTE;
  desc.ops.ctl = &route_ctl;
  // The destroy pointer doubles as the mark of a route: is_route and resolve_end compare against
  // it, so a node that shares this function would be treated as one.
  desc.ops.destroy = pvnd_route_destroy;
  desc.ops.attach = pvnd_route_attach;
  desc.ops.detach = pvnd_route_detach;
  desc.ops.new_flow = pvnd_route_newflow;
  desc.ops.destroy_flow = pvnd_route_destroyflow;
  desc.ops.tune_flow = pvnd_route_tuneflow;
  desc.ops.input = pvnd_route_input;
  desc.ops.mtu = pvnd_route_mtu;
  desc.ops.poll = pvnd_route_poll;
  return desc;
}();

// A counter is due for an Update report when it grew by more than 1/128
// of the value last reported.
inline bool counter_due(u64 current, u64 last) { return (current - last) * 256 > last * 2; }

// Send the Update of a flow when its node has subscribers, more than
// 1000 ms passed since its last report and a port's bytes grew enough.
void check_update(struct pvnd_flow *flow) {
  struct pvnd_node *node = flow->node;
  // The elapsed time is cut to 32 unsigned bits before the comparison. The cheap tests come first,
  // so a flow nobody subscribed to costs no counter arithmetic.
  if (list_isempty(&node->update_subs) || !(static_cast<u32>(clock_ms() - flow->reported) > 1000))
    return;
  for (unsigned p = 0; p < PVND_NODE_PORTS; p++) {
    if (counter_due(flow->mib.ports[p].bytes_in.get(), flow->snapshot[p].bytes_in) ||
        counter_due(flow->mib.ports[p].bytes_out.get(), flow->snapshot[p].bytes_out)) {
      pvnd_ctl_notify_flow(node->owner, flow);
      return;
    }
  }
}

bool is_route(const struct pvnd_node *node) { return node->ops.destroy == pvnd_route_destroy; }

}  // namespace

// ---- Construction ----

struct pvnd_node *pvnd_route_create(struct pvnd_control *state, const struct pvnd_node_mib *mib,
                                    const struct pvnd_chain_link *links, u32 count) {
  // Each link can name at most two nodes, but a valid chain is made of trees, so it has no more
  // members than links. The extra entries hold the route itself and one spare.
  const size_t capacity = static_cast<size_t>(count) + 2;
  const size_t members_size = capacity * sizeof(struct pvnd_node *);
  const size_t portmap_size = capacity * sizeof(struct pvnd_route_end[PVND_NODE_PORTS]);
  auto *route = static_cast<struct pvnd_route *>(calloc(1, sizeof(struct pvnd_route) + members_size + portmap_size));
  if (!route) {
    errno = ENOMEM;
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create route node: %s", strerror(errno));
    return nullptr;
  }
  pvnd_node_setup(&route->node, &route_desc, state);
  // The portmap lies directly behind the members array in the same block, so the single free in
  // pvnd_route_destroy covers both.
  route->portmap = reinterpret_cast<struct pvnd_route_end(*)[PVND_NODE_PORTS]>(
      reinterpret_cast<u8 *>(route->members) + members_size);
  // Zeroed memory would read as a link to route port 0, so every end must be set to -1 before any
  // link is resolved.
  for (size_t m = 0; m < capacity; m++)
    for (unsigned p = 0; p < PVND_NODE_PORTS; p++)
      route->portmap[m][p] = {0, -1};
  route->capacity = static_cast<u32>(capacity);
  route->num_members = 1;
  // Must be set before the first path that can give up: pvnd_route_destroy takes any value from 0
  // up as an open socket, and calloc left a 0 here.
  route->eapol_sockfd = -1;
  route->eapol_port = -1;
  for (s8 &pair : route->port_pair)
    pair = -1;

  // The error is passed by value because logging and releasing may change errno, so it is restored
  // last. Releasing the node, not just freeing it, is what lets pvnd_route_destroy drop the member
  // references that resolve_end took.
  auto give_up = [route](int error) -> struct pvnd_node * {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create route node: %s", strerror(error));
    pvnd_node_release(&route->node);
    errno = error;
    return nullptr;
  };
  if (request_digest(mib, links, count, route->request_digest) < 0)
    return give_up(ENOMEM);
  for (u32 i = 0; i < count; i++) {
    const struct pvnd_chain_link &link = links[i];
    int a = resolve_end(route, link.node_a.get(), link.port_a, count);
    if (a < 0)
      return give_up(EINVAL);
    int b = resolve_end(route, link.node_b.get(), link.port_b, count);
    if (b < 0)
      return give_up(EINVAL);
    // Both ends naming the same port would link it twice.
    if (a == b && link.port_a == link.port_b) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Malformed route chain: excessive links");
      return give_up(EINVAL);
    }
    if (link_ends(route, link, static_cast<u32>(a), static_cast<u32>(b)) < 0)
      return give_up(EINVAL);
  }
  if (check_chain(route) < 0)
    return give_up(errno);
  pvnd_route_resolve_offload(route);
  route->eapol_sockfd = -1;
  route->eapol_port = -1;
  // Without its EAPOL socket a full-MAC chain cannot be offloaded.
  if (route->offload == PVND_ROUTE_OFFLOAD_FULLMAC)
    (void)pvnd_route_open_eapol(route);
  if (mib)
    pvnd_node_update(&route->node, mib);
  // Devices already on the member ports behind the route's ports become the
  // route's own; a failure is logged by the node core and leaves the port open.
  for (unsigned p = 0; p < PVND_NODE_PORTS; p++) {
    const struct pvnd_route_end &end = route->portmap[0][p];
    // Only a route port wired to a member can inherit a device; a port joined to another route
    // port has none behind it.
    if (pvnd_port_encap(route->node.mib.ports[p]) == PVND_ENCAP_NONE || end.port < 0 || end.member == 0)
      continue;
    struct pvnd_dev *dev = route->members[end.member]->devices[end.port];
    if (dev)
      (void)pvnd_node_attach(&route->node, p, dev);
  }
  // Comes after wiring, checks and offload setup, so that this call does not publish a route that
  // may still be given up.
  pvnd_table_add_node(state->table, &route->node);
  return &route->node;
}

// Makes a repeated request harmless: a route with the same digest and the same devices is returned
// instead of a second one being built. If a named device has changed, the search goes on and may
// end in a new route.
struct pvnd_node *pvnd_route_add(struct pvnd_control *state, const struct pvnd_node_mib *mib,
                                 const struct pvnd_chain_link *links, u32 count) {
  u8 digest[16];
  if (request_digest(mib, links, count, digest) < 0)
    return nullptr;
  struct pvnd_table *table = state->table;
  for (struct pvnd_node *node = pvnd_table_first_node(table); node; node = pvnd_table_next_node(table, node)) {
    if (!is_route(node) || memcmp(route_of(node)->request_digest, digest, sizeof digest) != 0)
      continue;
    // The devices that the request names must still be the ones attached,
    // so that attaching them again changes nothing.
    bool same = true;
    for (unsigned p = 0; p < PVND_NODE_PORTS && same; p++) {
      u32 ifindex = mib ? mib->ifindexes[p].get() : 0;
      // An interface index of 0 names no device, so whatever is attached to that port does not
      // matter.
      if (ifindex == 0)
        continue;
      struct pvnd_dev *dev = node->devices[p];
      // Comparing the index alone is not enough: the table must still resolve it to this same
      // device object, since an index can come to mean another device.
      same = dev && dev->mib.ifindex.get() == ifindex && pvnd_table_find_device(table, ifindex) == dev;
    }
    if (!same)
      continue;
    // Takes a reference only when there is none, so repeating the same request does not pile up
    // references.
    if (node->users == 0)
      pvnd_node_retain(node);
    return node;
  }
  return pvnd_route_create(state, mib, links, count);
}

void pvnd_route_destroy(struct pvnd_node *node) {
  struct pvnd_route *route = route_of(node);
  if (route->offload == PVND_ROUTE_OFFLOAD_FULLMAC || route->eapol_sockfd >= 0)
    pvnd_route_close_eapol(route);
  // The purge must come before the members are released, because pvnd_route_detach and
  // pvnd_route_destroyflow still reach into them.
  pvnd_node_purge(node);
  for (u32 m = 1; m < route->num_members; m++)
    pvnd_node_release(route->members[m]);
  free(route);
}

// ---- Chain listing ----

int pvnd_route_get_links(const struct pvnd_route *route, struct pvnd_chain_link *links, u32 max, bool types) {
  auto id = [route, types](u32 member) -> u32 {
    if (member == 0)
      return types ? PVND_NODE_ROUTE : 0;
    const struct pvnd_node *node = route->members[member];
    return types ? node->mib.type : static_cast<u32>(pvnd_node_index(node));
  };
  u32 total = 0;
  for (u32 j = 0; j < route->num_members; j++) {
    for (unsigned k = 0; k < PVND_NODE_PORTS; k++) {
      const struct pvnd_route_end &end = route->portmap[j][k];
      if (end.port < 0)
        continue;
      // Each link once, from its lower end; a member linked to itself from
      // its lower port; route port to route port not at all.
      u32 d = end.member;
      // For a link from route port 2 to member 1 port 0, the entry at j = 0, k = 2 is listed, and
      // its mirror at j = 1 has d = 0 and is skipped.
      if (!(j < d || (j == d && j != 0 && k < static_cast<unsigned>(end.port))))
        continue;
      if (links && total < max) {
        struct pvnd_chain_link &l = links[total];
        // Clears the bytes that the four assignments below do not write, so that equal links are
        // equal byte for byte.
        memset(&l, 0, sizeof l);
        l.node_a.set(id(j));
        l.node_b.set(id(d));
        l.port_a = static_cast<u8>(k);
        l.port_b = static_cast<u8>(end.port);
      }
      total++;
    }
  }
  // Only the entries actually written are sorted; when the buffer was too small, that is max and
  // not total.
  if (links)
    pvnd_chain_links_sort(links, total < max ? total : max);
  return static_cast<int>(total);
}

// ---- Devices ----

int pvnd_route_attach(struct pvnd_node *node, unsigned port, struct pvnd_dev *dev) {
  struct pvnd_route *route = route_of(node);
  const struct pvnd_route_end &end = route->portmap[0][port];
  if (end.port >= 0 && end.member != 0) {
    struct pvnd_node *member = route->members[end.member];
    unsigned q = static_cast<unsigned>(end.port);
    if (member->devices[q] != dev) {
      if (pvnd_node_attach(member, q, dev) < 0)
        return -1;
      // Remembers that the route itself put the device on the member, so pvnd_route_detach takes
      // off only what was attached here. A device the member already had is left with it.
      route->attached |= 1u << port;
    }
    // Read after the member's attach, so that any address the attach changed is the one copied.
    route->node.mib.inet = member->mib.inet;
  }
  s8 pair = route->port_pair[port];
  if (pair >= 0) {
    u16 device_flags = dev->mib.port.type.get();
    // Replaces only the bits in the mask and keeps the rest. With mask 0x0003, a record of 0x0105
    // and a value of 0x0002 become 0x0104 | 0x0002 = 0x0106.
    auto set_flags = [](struct pvnd_port_mib &record, u16 mask, u16 value) {
      record.type.set(static_cast<u16>((record.type.get() & ~mask) | (value & mask)));
    };
    if (route->offload == PVND_ROUTE_OFFLOAD_FULLMAC && pvnd_dev_encap(dev) == PVND_ENCAP_RADIOTAP) {
      // Full-MAC offload involves both ports of the pair, so both records show the radio device's
      // flags. In the radio-head case below, the XDP flags describe only the port that the device
      // is on.
      set_flags(route->node.mib.ports[port], PVND_ROUTE_PORT_FULLMAC, device_flags);
      set_flags(route->node.mib.ports[pair], PVND_ROUTE_PORT_FULLMAC, device_flags);
    } else if (route->offload == PVND_ROUTE_OFFLOAD_RADIOHEAD) {
      set_flags(route->node.mib.ports[port], PVND_ROUTE_PORT_XDP | PVND_ROUTE_PORT_XDP_FRAG, device_flags);
    }
  }
  return 0;
}

void pvnd_route_detach(struct pvnd_node *node, unsigned port) {
  struct pvnd_route *route = route_of(node);
  struct pvnd_port_mib &record = route->node.mib.ports[port];
  s8 pair = route->port_pair[port];
  // The paired port got its flags from this radio device, so they have to go when it does. The
  // encapsulation test keeps the detach of the other port from clearing them.
  if (pair >= 0 && pvnd_port_encap(record) == PVND_ENCAP_RADIOTAP) {
    record.type.set(static_cast<u16>(record.type.get() & ~PVND_ROUTE_PORT_FULLMAC));
    struct pvnd_port_mib &paired = route->node.mib.ports[pair];
    paired.type.set(static_cast<u16>(paired.type.get() & ~PVND_ROUTE_PORT_FULLMAC));
  }
  record.type.set(static_cast<u16>(record.type.get() & ~(PVND_ROUTE_PORT_XDP | PVND_ROUTE_PORT_XDP_FRAG)));
  memset(&route->node.mib.inet, 0, sizeof route->node.mib.inet);
  if (route->attached & (1u << port)) {
    const struct pvnd_route_end &end = route->portmap[0][port];
    route->attached &= ~(1u << port);
    if (end.port >= 0 && end.member != 0)
      pvnd_node_detach(route->members[end.member], static_cast<unsigned>(end.port));
  }
}

// ---- Flows ----

struct pvnd_flow *pvnd_route_newflow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                     const struct pvnd_fid *fid) {
  struct pvnd_route *route = route_of(node);
  struct pvnd_table *table = node->owner->table;
  auto *rf = static_cast<struct pvnd_route_flow *>(
      calloc(1, sizeof(struct pvnd_route_flow) + route->num_members * sizeof(struct pvnd_flow *)));
  if (!rf) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(ENOMEM));
    errno = ENOMEM;
    return nullptr;
  }
  // The flow keeps its own count, matching the size of its member_flows array, and slot 0 stays
  // empty because index 0 is the route.
  rf->num_members = route->num_members;
  struct pvnd_flow *flow = &rf->flow;
  (void)pvnd_flow_init(flow, node, bssid, client, fid);

  // A flow that a member already has under this id becomes that member's
  // flow, and the route flow takes its place in the tables.
  struct pvnd_flow *existing = pvnd_table_find_flow(table, fid);
  // If the lookup returns the new flow itself, there is nothing to take over. A flow of a node
  // outside the chain is also left alone.
  if (existing && existing != flow) {
    for (u32 m = 1; m < route->num_members; m++) {
      if (existing->node == route->members[m]) {
        rf->member_flows[m] = existing;
        // The old flow leaves the table before the new one enters, because both have the same id
        // and a lookup should find the route flow.
        pvnd_table_del_flow(table, existing);
        pvnd_table_add_flow(table, flow);
        break;
      }
    }
  }

  const u8 *member_client = pvnd_mac_key(client);
  for (u32 m = 1; m < route->num_members; m++) {
    if (rf->member_flows[m])
      continue;
    struct pvnd_node *member = route->members[m];
    // destroy_flow is required as well, because pvnd_route_destroyflow calls it without a test.
    // The empty slot left here makes the next loop fail the whole creation.
    if (!member->ops.new_flow || !member->ops.destroy_flow) {
      errno = EOPNOTSUPP;
      continue;
    }
    struct pvnd_flow *mf = member->ops.new_flow(member, bssid, member_client, fid);
    if (mf) {
      rf->member_flows[m] = mf;
      pvnd_flow_update_mtu(mf);
    }
  }

  // A second pass is needed because a flow's peer may belong to a member with a higher index,
  // whose flow did not exist yet during the first.
  for (u32 m = 1; m < route->num_members; m++) {
    struct pvnd_flow *mf = rf->member_flows[m];
    if (!mf) {
      int error = errno ? errno : ENOMEM;
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(error));
      pvnd_route_destroyflow(flow);
      errno = error;
      return nullptr;
    }
    for (unsigned k = 0; k < PVND_NODE_PORTS; k++) {
      const struct pvnd_route_end &end = route->portmap[m][k];
      // Take route port 0 to member 1 port 0, and member 1 port 1 to member 2 port 0. Member 1
      // then has peers[1] = member 2's flow with peer port 0, while peers[0] is null with peer
      // port 0, meaning that the packet leaves through route port 0. A peer port of -1 means not
      // linked.
      mf->peers[k] = end.port >= 0 && end.member != 0 ? rf->member_flows[end.member] : nullptr;
      mf->peer_ports[k] = end.port;
    }
    mf->head = flow;
    pvnd_flow_chain_join(flow, mf);
  }
  // Offload is chosen only now, when every member flow exists and is wired.
  if (pvnd_route_select_offload(rf) != PVND_ROUTE_OFFLOAD_NONE)
    pvnd_route_offload(rf);
  return flow;
}

// Also serves as the cleanup of a partly built flow, so empty member slots are skipped. Counters
// are polled and reported first, while the offload and the members can still supply them.
void pvnd_route_destroyflow(struct pvnd_flow *flow) {
  struct pvnd_route_flow *rf = rflow_of(flow);
  struct pvnd_node *node = flow->node;
  struct pvnd_table *table = node->owner->table;
  pvnd_route_poll(flow);
  check_update(flow);
  pvnd_route_uninstall_xdp(rf);
  rf->offload = PVND_ROUTE_OFFLOAD_NONE;
  // Keeps the route, and through it the members, alive across the teardown: finishing the flow may
  // drop the last other reference, and the loop below still calls into the member nodes.
  pvnd_node_retain(node);
  pvnd_flow_fini(flow);
  for (u32 m = 1; m < rf->num_members; m++) {
    struct pvnd_flow *mf = rf->member_flows[m];
    if (!mf)
      continue;
    list_remove(&mf->chain);
    if (mf->users != 0) {
      // A flow that users added themselves is theirs again, unwired.
      mf->head = nullptr;
      for (unsigned k = 0; k < PVND_NODE_PORTS; k++) {
        mf->peers[k] = nullptr;
        mf->peer_ports[k] = 0;
      }
      // Possible only after pvnd_flow_fini has finished with the route flow, which held the same
      // id.
      pvnd_table_add_flow(table, mf);
    }
    // A flow still linked by its id, such as one just put back, stays alive. One that is not
    // linked was reachable only through this route flow and is destroyed with it.
    if (!hashlink_used(&mf->_fid_link))
      mf->node->ops.destroy_flow(mf);
  }
  pvnd_node_release(node);
  free(rf);
}

void pvnd_route_tuneflow(struct pvnd_flow *flow) {
  struct pvnd_route_flow *rf = rflow_of(flow);
  // The flag withdraws a running offload at once. When it is clear, a new choice is made only if
  // none is active, so tuning other settings does not disturb a working offload.
  if (flow->mib.flags.get() & PVND_FLOW_NO_OFFLOAD) {
    pvnd_route_uninstall_xdp(rf);
    rf->offload = PVND_ROUTE_OFFLOAD_NONE;
  } else if (rf->offload == PVND_ROUTE_OFFLOAD_NONE && pvnd_route_select_offload(rf) != PVND_ROUTE_OFFLOAD_NONE) {
    pvnd_route_offload(rf);
  }
}

int pvnd_route_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  struct pvnd_route *route = route_of(flow->node);
  if (rflow_of(flow)->offload == PVND_ROUTE_OFFLOAD_FULLMAC) {
    int result = pvnd_route_offload_input(rflow_of(flow), port, packet);
    // Zero or a negative value is final. Only a positive result means that the packet still has to
    // travel through the member chain.
    if (result <= 0)
      return result;
  }
  const struct pvnd_route_end &end = route->portmap[0][port];
  // A port that is unlinked, or joined to another route port, has no member to take the packet, so
  // the input fails.
  if (end.port < 0 || end.member == 0)
    return -1;
  struct pvnd_flow *mf = rflow_of(flow)->member_flows[end.member];
  if (!mf)
    return -1;
  return pvnd_flow_input(mf, static_cast<unsigned>(end.port), packet);
}

void pvnd_route_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  struct pvnd_route *route = route_of(flow->node);
  const struct pvnd_route_end &end = route->portmap[0][port];
  if (end.port < 0 || end.member == 0)
    return;
  struct pvnd_flow *mf = rflow_of(flow)->member_flows[end.member];
  if (!mf)
    return;
  if (mtu < 0)
    mtu = 0;
  if (mtu > MTU_UNKNOWN)
    mtu = MTU_UNKNOWN;
  unsigned q = static_cast<unsigned>(end.port);
  struct pvnd_port_mib &record = mf->mib.ports[q];
  // The stored MTU can only go down here: with 1500 recorded, a report of 1400 lowers it, and a
  // later 1450 leaves it at 1400. The member's own handler below still receives every clamped
  // report.
  if (mtu < record.mtu.get())
    record.mtu.set(static_cast<u16>(mtu));
  if (pvnd_flow_traced(mf))
    log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "%s %zu port %u flow " PVND_FID_FMT ": input MTU %zd",
            pvnd_type_name(mf->node->mib.type), pvnd_node_index(mf->node), q, PVND_FID_ARGS(mf->mib.fid), mtu);
  if (mf->node->ops.mtu)
    mf->node->ops.mtu(mf, q, mtu);
}

void pvnd_route_poll(struct pvnd_flow *flow) {
  struct pvnd_route_flow *rf = rflow_of(flow);
  for (u32 m = 1; m < rf->num_members; m++) {
    struct pvnd_flow *mf = rf->member_flows[m];
    if (!mf)
      continue;
    // Polled before the update check, so that the check sees the counters the member has just
    // brought up to date. Each member flow is judged by its own node's subscribers, not by the
    // route's.
    if (mf->node->ops.poll)
      mf->node->ops.poll(mf);
    check_update(mf);
  }
  pvnd_route_poll_offload(rf);
}

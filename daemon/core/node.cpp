/*
 * Keeps the working state of nodes and of the flows on them: which devices sit on a node's ports,
 * how flows chain together, and the smallest MTU on each flow port. A node is set up, attached to
 * devices and purged once its reference count is 0; a flow holds a reference on its node from
 * pvnd_flow_init to pvnd_flow_fini. A recomputed MTU starts at the head of a chain and travels
 * from flow to flow, through the mtu hook of the node type and pvnd_flow_output_mtu by turns.
 * Flows and groups are entered in the table of the node's owner, so that owner must outlive them.
 */
#include "daemon/core/node.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "daemon/control/control.h"
#include "daemon/core/table.h"
#include "daemon/devices/ethernet.h"

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

namespace {

// The largest value the 16-bit MTU field holds. As every update takes a minimum, a port set to it
// accepts whatever real MTU comes first.
constexpr ssize_t MTU_UNKNOWN = 0xffff;

// Empty a subscriber list; the members stay owned by the IPC server.
void unlink_all(struct list *subs) {
  while (!list_isempty(subs))
    list_pop_head(subs);
}

// Only ever lowers: a port at 1500 given 1400 becomes 1400, and 9000 afterwards changes nothing.
// Raising an MTU therefore takes a reset first, as in pvnd_flow_update_mtu. The value must not be
// negative, or the cast would wrap.
inline void set_min_mtu(struct pvnd_port_mib &port, ssize_t mtu) {
  if (mtu < port.mtu.get())
    port.mtu.set(static_cast<u16>(mtu));
}

void trace_mtu(const struct pvnd_flow *flow, unsigned port, ssize_t mtu, const char *what) {
  if (!pvnd_flow_traced(flow))
    return;
  const struct pvnd_node *node = flow->node;
  log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "%s %zu port %u flow " PVND_FID_FMT ": %s MTU %zd",
          pvnd_type_name(node->mib.type), pvnd_node_index(node), port, PVND_FID_ARGS(flow->mib.fid), what, mtu);
}

}  // namespace

// ---- Nodes ----

void pvnd_node_setup(struct pvnd_node *node, const struct pvnd_node_desc *desc, struct pvnd_control *owner) {
  node->mib.type = desc->type;
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
    node->mib.ports[p].type.set(desc->ports[p]);
  node->ops = desc->ops;
  pvnd_node_init(node, owner);
}

// The caller starts out with the one reference counted here. Every list and link is made empty, so
// that later removal works whether or not the node was ever entered anywhere.
void pvnd_node_init(struct pvnd_node *node, struct pvnd_control *owner) {
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
    list_init(&node->input_subs[p]);
    list_init(&node->output_subs[p]);
    list_init(&node->drop_subs[p]);
    list_init(&node->dev_links[p]);
    node->devices[p] = nullptr;
  }
  list_init(&node->update_subs);
  list_init(&node->delete_subs);
  list_init(&node->private_subs);
  hashlink_init(&node->_link);
  hashlink_init(&node->_digest_link);
  multitable_link_init(&node->_peer_link);
  node->mib.inet.sa.sa_family = 0;
  node->mib.peer.sa.sa_family = 0;
  node->_refcount = 1;
  node->owner = owner;
}

// Attaching the device a port already has succeeds without calling any hook. Every failure leaves
// the node's fields and the device's reference count as they were, because both hooks run before
// anything is recorded.
int pvnd_node_attach(struct pvnd_node *node, unsigned port, struct pvnd_dev *dev) {
  if (port >= PVND_NODE_PORTS) {
    errno = EINVAL;
    return -1;
  }
  if (node->devices[port] == dev)
    return 0;
  const u32 ifindex = dev->mib.ifindex.get();
  // The flows take over the type bits of the node's ports, so a device of another encapsulation
  // cannot serve the port.
  if (pvnd_port_encap(node->mib.ports[port]) != pvnd_dev_encap(dev)) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Port encapsulation mismatch between node %zu port %u and device %u",
            pvnd_node_index(node), port, ifindex);
    errno = EINVAL;
    return -1;
  }
  if (node->devices[port]) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Node %zu already attached to device %u on port %u",
            pvnd_node_index(node), ifindex, port);
    errno = EBUSY;
    return -1;
  }
  // A device may hold only one port of a node: its attach and detach hooks are given the node but
  // no port, and could not tell two attachments apart.
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
    if (node->devices[p] == dev) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Device %u already attached to node %zu port %u", ifindex,
              pvnd_node_index(node), port);
      errno = EBUSY;
      return -1;
    }
  }
  // The node type goes first and the device second, so a failure here has nothing to undo, while
  // one of the device has exactly one step to take back.
  if (node->ops.attach && node->ops.attach(node, port, dev) < 0)
    return -1;
  if (dev->attach && dev->attach(dev, node) < 0) {
    // Nothing changes on failure: the node type lets go of the device again.
    int saved = errno;
    if (node->ops.detach)
      node->ops.detach(node, port);
    errno = saved;
    return -1;
  }
  node->mib.ifindexes[port] = dev->mib.ifindex;
  pvnd_dev_retain(dev);
  node->devices[port] = dev;
  list_insert_tail(&dev->nodes[port], &node->dev_links[port]);
  return 0;
}

void pvnd_node_detach(struct pvnd_node *node, unsigned port) {
  if (port >= PVND_NODE_PORTS)
    return;
  struct pvnd_dev *dev = node->devices[port];
  if (!dev)
    return;
  // Both hooks run while the port still names the device, so they can look it up in the node.
  if (node->ops.detach)
    node->ops.detach(node, port);
  if (dev->detach)
    dev->detach(dev, node);
  list_remove(&node->dev_links[port]);
  node->devices[port] = nullptr;
  node->mib.ifindexes[port].set(0);
  // The node's reference goes last, as the device and its list of nodes are in use up to here.
  pvnd_dev_release(dev);
}

void pvnd_node_update(struct pvnd_node *node, const struct pvnd_node_mib *mib) {
  // Of the given record only the promiscuous bit counts; the node's other flags and fields stay as
  // they are.
  const u8 flags = static_cast<u8>((node->mib.flags & ~pvnNodePromisc) | (mib->flags & pvnNodePromisc));
  if (flags == node->mib.flags)
    return;
  // Devices count the promiscuous nodes attached to them: the node leaves
  // each of its devices under the old flags and comes back under the new.
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
    if (node->devices[p] && node->devices[p]->detach)
      node->devices[p]->detach(node->devices[p], node);
  node->mib.flags = flags;
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
    if (node->devices[p] && node->devices[p]->attach)
      (void)node->devices[p]->attach(node->devices[p], node);
}

void pvnd_node_purge(struct pvnd_node *node) {
  // Runs only after the last reference is gone. As each flow holds one, no initialised flow can
  // still point to the node here.
  assert(node->_refcount == 0);
  pvnd_table_del_node(node->owner->table, node);
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
    unlink_all(&node->input_subs[p]);
    unlink_all(&node->output_subs[p]);
    unlink_all(&node->drop_subs[p]);
    pvnd_node_detach(node, p);
  }
  unlink_all(&node->update_subs);
  unlink_all(&node->delete_subs);
  unlink_all(&node->private_subs);
  pvnd_node_ports_free(&node->tx_ports);
}

// ---- Ports of the flows ----

namespace {

// Sizes stay powers of two, since the probes wrap with size - 1 as a mask and growth doubles.
constexpr u32 PORTS_MIN_SIZE = 16;
constexpr u32 PORTS_COUNT_MAX = 0xffff;

// The low bits of the product's upper half choose the slot. With 16 slots, port 1 gives 0x9e37 and
// slot 7, port 2 gives 0x3c6e and slot 14.
u32 ports_home(u16 port, u32 size) { return (static_cast<u32>(port) * 0x9e3779b1u) >> 16 & (size - 1); }

// The slot of port, or size when it is not there.
u32 ports_find(const struct pvnd_node_ports *set, u16 port) {
  // A set without slots has size 0, so returning the size reads as not found here too.
  if (!set->slots)
    return set->size;
  for (u32 i = ports_home(port, set->size), n = 0; n < set->size; i = (i + 1) & (set->size - 1), n++) {
    // An empty slot ends the search, which is right only as long as deletion leaves no gap inside
    // a probe run.
    if (set->slots[i] == 0)
      break;
    if ((set->slots[i] & 0xffff) == port)
      return i;
  }
  return set->size;
}

// A slot holds the port in its low 16 bits and its use count in the high 16; 0 marks a free slot.
// The cast takes the port back out of the value. The caller guarantees a free slot and that the
// port is not yet there.
void ports_put(u32 *slots, u32 size, u32 value) {
  u32 i = ports_home(static_cast<u16>(value), size);
  while (slots[i] != 0)
    i = (i + 1) & (size - 1);
  slots[i] = value;
}

}  // namespace

// Counts one more user of the port. Port 0 is accepted but not stored, because its slot could be
// confused with a free one. On -1 the set is unchanged.
int pvnd_node_ports_add(struct pvnd_node_ports *set, u16 port) {
  if (port == 0)
    return 0;
  u32 at = ports_find(set, port);
  if (at < set->size) {
    u32 count = set->slots[at] >> 16;
    // The count stops at 65535, as one more would carry out of the word and leave 0 users.
    if (count < PORTS_COUNT_MAX)
      set->slots[at] += 1u << 16;
    return 0;
  }
  // At most half full, so that probes stay short.
  if (2 * (set->used + 1) > set->size) {
    u32 size = set->size ? 2 * set->size : PORTS_MIN_SIZE;
    auto *slots = static_cast<u32 *>(calloc(size, sizeof(u32)));
    if (!slots) {
      errno = ENOMEM;
      return -1;
    }
    // Positions depend on the size, so each entry is placed anew, its count moving along with the
    // port.
    for (u32 i = 0; i < set->size; i++)
      if (set->slots[i])
        ports_put(slots, size, set->slots[i]);
    free(set->slots);
    set->slots = slots;
    set->size = size;
  }
  ports_put(set->slots, set->size, 1u << 16 | port);
  set->used++;
  return 0;
}

void pvnd_node_ports_del(struct pvnd_node_ports *set, u16 port) {
  u32 at = ports_find(set, port);
  if (at >= set->size)
    return;
  u32 count = set->slots[at] >> 16;
  if (count == PORTS_COUNT_MAX)
    return;  // no longer counted exactly: kept for the node's life
  if (count > 1) {
    set->slots[at] -= 1u << 16;
    return;
  }
  // Take the slot out and move back the entries of its probe run that
  // would no longer be found past the gap.
  u32 mask = set->size - 1, gap = at;
  set->slots[gap] = 0;
  set->used--;
  // Ends at the first free slot, which exists because the set is at most half full.
  for (u32 i = (gap + 1) & mask; set->slots[i] != 0; i = (i + 1) & mask) {
    u32 home = ports_home(static_cast<u16>(set->slots[i]), set->size);
    // The entry may move into the gap when its home does not lie in (gap, i].
    if (((i - home) & mask) >= ((i - gap) & mask)) {
      set->slots[gap] = set->slots[i];
      set->slots[i] = 0;
      gap = i;
    }
  }
}

bool pvnd_node_ports_has(const struct pvnd_node_ports *set, u16 port) {
  return port != 0 && ports_find(set, port) < set->size;
}

void pvnd_node_ports_free(struct pvnd_node_ports *set) {
  free(set->slots);
  *set = {};
}

// Carries an MTU that came in on one port out of the other: port 0 leads to 1, any other port to
// 0.
void pvnd_node_pass_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  pvnd_flow_output_mtu(flow, port == 0 ? 1 : 0, mtu);
}

// ---- Flows ----

struct pvnd_flow *pvnd_flow_init(struct pvnd_flow *flow, struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                 const struct pvnd_fid *fid) {
  struct pvnd_flow_mib &mib = flow->mib;
  mib.fid = *fid;
  mib.node = node->mib.index;
  mib.created.set(static_cast<u32>(clock_now.sec));
  mib.active = mib.created;
  // Flags outside PVND_FLOW_INIT_KEEP are cleared, then those of PVND_FLOW_INIT_SET are switched
  // on.
  mib.flags.set(static_cast<u16>((mib.flags.get() & PVND_FLOW_INIT_KEEP) | PVND_FLOW_INIT_SET));
  mib.eth_ifindex.set(0);
  mib.value.set(0);
  mib.vlan.set(0);
  mib.num_ipv6 = 0;
  memset(mib.ipv6, 0, sizeof mib.ipv6);
  memset(mib.ipv4, 0, sizeof mib.ipv4);
  memcpy(mib.bssid, bssid, 6);
  memcpy(mib.pvnClientMAC, client, 6);
  memset(flow->snapshot, 0, sizeof flow->snapshot);
  memset(flow->txparams, 0, sizeof flow->txparams);

  list_init(&flow->flows_link);
  list_init(&flow->groups);
  list_init(&flow->chain);
  hashlink_init(&flow->_fid_link);
  hashlink_init(&flow->_inet_link);
  hashlinks_init(flow->_inet6_links, PVND_FLOW_IPV6_ADDRS, offsetof(struct pvnd_flow, _inet6_links));
  multitable_link_init(&flow->_bss_link);
  multitable_link_init(&flow->_client_link);
  multitable_link_init(&flow->_mcast_link);
  multitable_link_init(&flow->_bcast_link);
  multitable_link_init(&flow->_group_link);
  flow->reported = clock_ms();

  pvnd_node_retain(node);
  flow->node = node;
  flow->head = nullptr;
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
    flow->peers[p] = nullptr;
    flow->peer_ports[p] = 0;
    const u16 node_type = node->mib.ports[p].type.get();
    const u16 own = mib.ports[p].type.get();
    // The upper nine bits come from the node's port, the lower seven stay the flow's own: 0x0181
    // on the node and 0x0203 on the flow give 0x0183.
    mib.ports[p].type.set(static_cast<u16>((node_type & 0xff80) | (own & 0x007f)));
  }
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
    // The first Ethernet port with a device decides; without one the index stays 0.
    if (pvnd_port_encap(node->mib.ports[p]) == PVND_ENCAP_ETHERNET && node->mib.ifindexes[p].get() != 0) {
      mib.eth_ifindex = node->mib.ifindexes[p];
      break;
    }
  }
  // Entered last, so that the table gets a flow whose keys and links are complete.
  return pvnd_table_add_flow(node->owner->table, flow);
}

void pvnd_flow_fini(struct pvnd_flow *flow) {
  list_remove(&flow->flows_link);
  list_remove(&flow->chain);
  // Must come before the node is released: leaving the groups needs the node's owner and its
  // devices.
  pvnd_flow_leave_group(flow, nullptr);
  struct pvnd_node *node = flow->node;
  pvnd_table_del_flow(node->owner->table, flow);
  pvnd_node_release(node);
}

// Each flow's chain link serves both as list head and as entry, so the search may start at any
// flow of the chain. The flow itself is tested first because the walk does not visit it.
struct pvnd_flow *pvnd_flow_chain_find(struct pvnd_flow *flow, size_t node_index) {
  if (pvnd_node_index(flow->node) == node_index)
    return flow;
  list_foreach(pos, &flow->chain) {
    struct pvnd_flow *other = list_entry(pos, struct pvnd_flow, chain);
    if (pvnd_node_index(other->node) == node_index)
      return other;
  }
  return nullptr;
}

// Moves just this member, taking it out of the chain it was in; its head pointer is left to the
// caller.
void pvnd_flow_chain_join(struct pvnd_flow *flow, struct pvnd_flow *member) {
  list_remove(&member->chain);
  list_insert_tail(&flow->chain, &member->chain);
}

void pvnd_flow_output_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  // Bounds the value to what the port field holds, so -5 becomes 0 and 70000 becomes 65535.
  if (mtu < 0)
    mtu = 0;
  if (mtu > MTU_UNKNOWN)
    mtu = MTU_UNKNOWN;
  for (;;) {
    trace_mtu(flow, port, mtu, "output");
    set_min_mtu(flow->mib.ports[port], mtu);
    struct pvnd_flow *peer = flow->peers[port];
    s8 dest = flow->peer_ports[port];
    if (peer) {
      assert(dest >= 0);
      trace_mtu(peer, static_cast<unsigned>(dest), mtu, "input");
      set_min_mtu(peer->mib.ports[dest], mtu);
      // The hook gets the MTU that arrived, not the port's minimum, and may send it onward by
      // calling pvnd_flow_output_mtu again.
      if (peer->node->ops.mtu)
        peer->node->ops.mtu(peer, static_cast<unsigned>(dest), mtu);
      return;
    }
    // Without a peer the path goes on at port dest of the head flow, whose own peer is tried in
    // the next round. A negative port or a missing head ends it.
    if (dest < 0 || !flow->head)
      return;
    flow = flow->head;
    port = static_cast<unsigned>(dest);
  }
}

void pvnd_flow_update_mtu(struct pvnd_flow *flow) {
  struct pvnd_flow *head = flow;
  while (head->head && head->head != head)
    head = head->head;
  auto reset = [](struct pvnd_flow *f) {
    for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
      if (pvnd_port_encap(f->mib.ports[p]) != PVND_ENCAP_NONE)
        f->mib.ports[p].mtu.set(static_cast<u16>(MTU_UNKNOWN));
  };
  // All ports of the chain are reset before the first hook runs, since the hooks write into the
  // members and a later reset would wipe their results. Without it a device going from 1500 to
  // 9000 would leave its flows at 1500.
  reset(head);
  list_foreach(pos, &head->chain)
    reset(list_entry(pos, struct pvnd_flow, chain));
  struct pvnd_node *node = head->node;
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
    if (pvnd_port_encap(head->mib.ports[p]) == PVND_ENCAP_NONE)
      continue;
    const struct pvnd_dev *dev = node->devices[p];
    // A port without a device contributes 65535, which lowers nothing.
    ssize_t mtu = dev ? dev->mib.port.mtu.get() : MTU_UNKNOWN;
    trace_mtu(head, p, mtu, "input");
    set_min_mtu(head->mib.ports[p], mtu);
    if (node->ops.mtu)
      node->ops.mtu(head, p, mtu);
  }
}

void pvnd_flow_tune(struct pvnd_flow *flow, const struct pvnd_flow_mib *mib) {
  struct pvnd_table *table = flow->node->owner->table;
  // The flow is out of the table while its addresses change and returns once they are final, so it
  // is not left filed under old ones. The other flows of the chain are edited in place.
  pvnd_table_del_flow(table, flow);
  auto tune = [mib](struct pvnd_flow *f) {
    f->mib.vlan = mib->vlan;
    f->mib.value = mib->value;
    f->mib.flags.set(static_cast<u16>((f->mib.flags.get() & ~PVND_FLOW_TUNABLE) | (mib->flags.get() & PVND_FLOW_TUNABLE)));
    memcpy(f->mib.ipv4, mib->ipv4, sizeof f->mib.ipv4);
    memcpy(f->mib.ipv6, mib->ipv6, sizeof f->mib.ipv6);
    // The count is capped at the size of the array, so loops over the addresses stay inside it
    // even if the given record claims more.
    f->mib.num_ipv6 = mib->num_ipv6 < PVND_FLOW_IPV6_ADDRS ? mib->num_ipv6 : PVND_FLOW_IPV6_ADDRS;
    if (f->node->ops.tune_flow)
      f->node->ops.tune_flow(f);
  };
  tune(flow);
  list_foreach(pos, &flow->chain)
    tune(list_entry(pos, struct pvnd_flow, chain));
  pvnd_table_add_flow(table, flow);
}

void pvnd_flow_snapshot(struct pvnd_flow *flow) {
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
    flow->snapshot[p].bytes_in = flow->mib.ports[p].bytes_in.get();
    flow->snapshot[p].bytes_out = flow->mib.ports[p].bytes_out.get();
  }
  flow->reported = clock_ms();
}

// Tell every Ethernet device attached to the flow's node that the flow
// joined (or left) a group, so that the multicast database follows.
static void groups_to_devices(struct pvnd_flow *flow, const u8 *mac, bool join) {
  for (struct pvnd_dev *dev : flow->node->devices) {
    if (!dev || pvnd_dev_encap(dev) != PVND_ENCAP_ETHERNET)
      continue;
    if (join)
      pvnd_ether_group_add(dev, mac);
    else
      pvnd_ether_group_remove(dev, mac);
  }
}

// Joining a group twice succeeds without effect, so the devices hear of each membership once and
// the single removal on leaving matches it.
int pvnd_flow_join_group(struct pvnd_flow *flow, const u8 *mac) {
  list_foreach(pos, &flow->groups)
    if (memcmp(list_entry(pos, struct pvnd_group, link)->mac, mac, 6) == 0)
      return 0;
  struct pvnd_control *owner = flow->node->owner;
  auto *group = static_cast<struct pvnd_group *>(mempool_zalloc(owner->group_pool));
  if (!group) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    return -1;
  }
  memcpy(group->mac, mac, 6);
  group->flow = flow;
  multitable_link_init(&group->_group_link);
  cmultitable_link_init(&group->_match_link);
  list_insert_tail(&flow->groups, &group->link);
  pvnd_table_add_group(owner->table, group);
  groups_to_devices(flow, mac, true);
  log_msg(1, MOD_PORTVANED, "Flow " PVND_FID_FMT " joined multicast group " MAC_FMT, PVND_FID_ARGS(flow->mib.fid),
          MAC_ARGS(mac));
  return 0;
}

// Leaves the group mac, or every group when mac is NULL; a group the flow is not in is ignored.
void pvnd_flow_leave_group(struct pvnd_flow *flow, const u8 *mac) {
  struct pvnd_control *owner = flow->node->owner;
  list_foreach_safe(pos, tmp, &flow->groups) {
    auto *group = list_entry(pos, struct pvnd_group, link);
    if (mac && memcmp(group->mac, mac, 6) != 0)
      continue;
    pvnd_table_del_group(owner->table, group);
    list_remove(&group->link);
    groups_to_devices(flow, group->mac, false);
    log_msg(1, MOD_PORTVANED, "Flow " PVND_FID_FMT " left multicast group " MAC_FMT, PVND_FID_ARGS(flow->mib.fid),
            MAC_ARGS(group->mac));
    // Released only now, because the devices and the log line above still read the address stored
    // in the entry.
    mempool_release_meta(owner->group_pool, group);
    // Joining admits no duplicates, so there is no second match to look for.
    if (mac)
      return;
  }
}

// ---- Data path helpers out of line ----

void pvnd_flow_requeue__(struct pvnd_flow *flow) { pvnd_table_requeue_flow(flow->node->owner->table, flow); }

// The encapsulation shown is that of the node's port, not of the flow's copy.
void pvnd_flow_trace__(const struct pvnd_flow *flow, unsigned port, const struct packet *packet, const char *what) {
  const struct pvnd_node *node = flow->node;
  log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "%s %zu port %u encap %s flow " PVND_FID_FMT ": %s %u bytes",
          pvnd_type_name(node->mib.type), pvnd_node_index(node), port,
          pvnd_encap_name(pvnd_port_encap(node->mib.ports[port])), PVND_FID_ARGS(flow->mib.fid), what,
          static_cast<unsigned>(packet->length));
}

void pvnd_dev_trace__(const struct pvnd_dev *dev, const struct packet *packet, const char *what) {
  // At most 16 characters of the name are printed, so a name that fills 16 bytes needs no
  // terminator.
  log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Device %.16s encap %s %s %u bytes", dev->mib.name,
          pvnd_encap_name(pvnd_dev_encap(dev)), what, static_cast<unsigned>(packet->length));
}

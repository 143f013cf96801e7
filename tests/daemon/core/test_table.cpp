// The object tables: flow lookups by id in either orientation, by BSS and
// station, client, address and class; node indexes, digests and peers;
// sockets by address; group memberships; Delete notifications on removal;
// and the order in which destroying the tables destroys the objects.
#include "daemon/core/table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mempool.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "ipc/userver.h"
#include "tests/common/daemon_state.h"
#include "tests/common/e2e.h"

using e2e::link;

namespace {

// ---- Fixture: a daemon state with tables and a group pool ----

// What the test objects' destroy operations did, in order.
std::vector<std::string> destroyed;

// Holds one daemon state per test. The constructor empties `destroyed`, so names recorded by an
// earlier test don't leak in. A test that frees the tables itself sets `state->table` to null
// before this destructor runs.
struct State {
  struct pvnd_control *state;
  State() {
    state = new_table_state("core");
    destroyed.clear();
  }
  ~State() { free_table_state(state); }
  struct pvnd_table *tables() const { return state->table; }
};

// ---- A small node type built from a static description ----

struct test_node {
  // Must stay the first member: the node operations get a `pvnd_node` pointer and cast it back to
  // `test_node`, and `test_destroy` frees the whole allocation through it.
  struct pvnd_node node;
  // Owned by the node and deleted in `test_destroy`. A node built from `route_desc` needs it set
  // before it is registered, because `test_get_chain` dereferences it without a check.
  std::vector<struct pvnd_chain_link> *chain;  // what Get-Chain returns, or NULL
  // Unused slots stay null from `calloc`. A test that fills a slot must also retain that node,
  // since `test_destroy` releases whatever is here.
  struct pvnd_node *held[2];                   // nodes it holds a reference on, as a route its members
};

struct test_flow {
  // First member, so that `free(flow)` in `test_destroy_flow` releases the whole `test_flow`.
  struct pvnd_flow flow;
  u32 own_data;
};

std::string node_name(const struct pvnd_node *node) { return "node " + std::to_string(pvnd_node_index(node)); }

// The name is recorded before anything is released. Releasing a held node can destroy it at once
// and append its own name, so this order puts a holder ahead of the nodes it holds in `destroyed`.
void test_destroy(struct pvnd_node *node) {
  destroyed.push_back(node_name(node));
  pvnd_node_purge(node);
  auto *t = reinterpret_cast<struct test_node *>(node);
  for (struct pvnd_node *held : t->held)
    pvnd_node_release(held);
  delete t->chain;
  free(t);
}

struct pvnd_flow *test_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                const struct pvnd_fid *fid) {
  // Zeroed memory matters here, because `pvnd_flow_init` is the only other setup the flow gets.
  auto *f = static_cast<struct test_flow *>(calloc(1, sizeof(struct test_flow)));
  pvnd_flow_init(&f->flow, node, bssid, client, fid);
  f->own_data = 7;
  return &f->flow;
}

void test_destroy_flow(struct pvnd_flow *flow) {
  // The node's name is taken while the flow still keeps its node alive. After `pvnd_flow_fini` the
  // node may be gone, and its index could no longer be read.
  destroyed.push_back("flow of " + node_name(flow->node));
  pvnd_flow_fini(flow);
  free(flow);
}

// Flipping the lowest bit picks the opposite port: a packet entering port 0 leaves through port 1,
// and one entering port 1 leaves through port 0.
int test_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  return pvnd_flow_output(flow, port ^ 1, packet);
}

// Works in two modes. With null `links` it returns the number of links, so a caller can size its
// buffer; otherwise it copies at most `capacity` links and returns how many it copied. With two
// links and a capacity of 1, it copies the first and returns 1.
int test_get_chain(struct pvnd_node *node, struct pvnd_chain_link *links, u32 capacity) {
  auto *t = reinterpret_cast<struct test_node *>(node);
  if (!links)
    return static_cast<int>(t->chain->size());
  u32 n = std::min<u32>(capacity, static_cast<u32>(t->chain->size()));
  memcpy(links, t->chain->data(), n * sizeof *links);
  return static_cast<int>(n);
}

// Only `get_chain` is set; the other control operations stay null.
constexpr struct pvnd_node_ops route_ops = [] {
  struct pvnd_node_ops ops = {};
  ops.get_chain = test_get_chain;
  return ops;
}();

constexpr u16 ETH = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
constexpr u16 IP4 = pvnd_port_type(PVND_ENCAP_IP, 4, PVND_PROTO_DOT11_UDP);

// The description of the test type: two Ethernet ports passing packets
// across; the route variant has a chain and an IP port.
constexpr struct pvnd_node_desc make_desc(u8 type, u16 port0, u16 port1, const struct pvnd_node_ops *ctl) {
  // Starts from an all-zero description, so operations and ports not named below are null or zero.
  // That is what lets `make_desc` run at compile time with a null `ctl` for the plain type.
  struct pvnd_node_desc desc = {};
  desc.type = type;
  desc.ports[0] = port0;
  desc.ports[1] = port1;
  desc.ops.ctl = ctl;
  desc.ops.destroy = test_destroy;
  desc.ops.new_flow = test_new_flow;
  desc.ops.destroy_flow = test_destroy_flow;
  desc.ops.input = test_input;
  desc.ops.mtu = pvnd_node_pass_mtu;
  return desc;
}
const struct pvnd_node_desc test_desc = make_desc(PVND_NODE_NULL, ETH, ETH, nullptr);
const struct pvnd_node_desc route_desc = make_desc(PVND_NODE_ROUTE, IP4, ETH, &route_ops);

// Creates a node with one reference, which a test may drop with `pvnd_node_release` and which
// otherwise goes when the tables are freed. Its index is assigned by `pvnd_table_add_node`, so
// `node_name` is meaningful only after that call.
struct pvnd_node *make_node(struct pvnd_control *state, const struct pvnd_node_desc &desc = test_desc,
                            const union pvnd_sockaddr *peer = nullptr) {
  auto *t = static_cast<struct test_node *>(calloc(1, sizeof(struct test_node)));
  pvnd_node_setup(&t->node, &desc, state);
  // The peer has to be in place before the node is added, because adding is the step that enters
  // it in the peer index.
  if (peer)
    t->node.mib.peer = *peer;
  pvnd_table_add_node(state->table, &t->node);
  return &t->node;
}

// ---- A device with only the data model and a transmit slot ----

struct test_dev {
  // First member, so that `dev_transmit` can cast the device back to `test_dev` and `dev_destroy`
  // can free the whole allocation.
  struct pvnd_dev dev;
  u32 transmitted;
};

void dev_destroy(struct pvnd_dev *dev) {
  destroyed.push_back("device " + std::to_string(dev->mib.ifindex.get()));
  // Removal from the table comes first because it sends the Delete notification to the subscribers
  // on `delete_subs`. The subscriptions still linked are unhooked only afterwards, so that none is
  // left on a list inside freed memory.
  pvnd_table_del_device(dev->owner->table, dev);
  for (struct list *l : {&dev->divert_subs, &dev->delete_subs, &dev->private_subs})
    while (!list_isempty(l))
      list_pop_head(l);
  free(dev);
}

// Counts the call and leaves the packet alone, so the caller still owns it and can send the same
// one again.
int dev_transmit(struct pvnd_dev *dev, struct packet *, struct pvnd_flow *, u8 *) {
  reinterpret_cast<struct test_dev *>(dev)->transmitted++;
  return 0;
}

// Builds a device with one reference but does not index it; a test calls `pvnd_table_add_device`
// when it wants that. Once indexed, the device is destroyed with the tables, while one that was
// never added, removed or displaced is the test's to free.
struct pvnd_dev *make_dev(struct pvnd_control *state, u32 ifindex, u8 encap = PVND_ENCAP_ETHERNET) {
  auto *t = static_cast<struct test_dev *>(calloc(1, sizeof(struct test_dev)));
  struct pvnd_dev *dev = &t->dev;
  dev->mib.ifindex.set(ifindex);
  snprintf(dev->mib.name, sizeof dev->mib.name, "dev%u", ifindex);
  dev->mib.port.type.set(pvnd_port_type(encap, 0, 0));
  dev->mib.port.mtu.set(1514);
  list_init(&dev->divert_subs);
  list_init(&dev->delete_subs);
  list_init(&dev->private_subs);
  // The list heads need initializing because `calloc` leaves null pointers, which are not an empty
  // circular list.
  for (auto &l : dev->nodes)
    list_init(&l);
  hashlink_init(&dev->_link);
  dev->owner = state;
  dev->xdp_port = -1;
  dev->_refcount = 1;
  dev->destroy = dev_destroy;
  dev->transmit = dev_transmit;
  return dev;
}

// ---- Helpers ----

struct pvnd_fid fid_of(const char *a, const char *b) {
  // Joins two six-byte addresses: `a` fills bytes 0 to 5 and `b` bytes 6 to 11. Exchanging the
  // arguments therefore gives the same flow id in the other orientation.
  struct pvnd_fid fid;
  memcpy(fid.bytes, a, 6);
  memcpy(fid.bytes + 6, b, 6);
  return fid;
}

// Only reinterprets the pointer; the string must hold at least six bytes. Embedded zero bytes are
// harmless because nothing here measures the length.
const u8 *mac(const char *s) { return reinterpret_cast<const u8 *>(s); }

// Builds the id from the peer's address followed by the client's. Two flows in one table need a
// different pair, as an id already indexed, in either orientation, would leave the new flow out of
// the indexes.
struct pvnd_flow *new_flow(struct pvnd_node *node, const char *bssid, const char *client, const char *peer_half) {
  struct pvnd_fid fid = fid_of(peer_half, client);
  return node->ops.new_flow(node, mac(bssid), mac(client), &fid);
}

void destroy_flow(struct pvnd_flow *flow) { flow->node->ops.destroy_flow(flow); }

// These literals carry a terminating zero as a seventh byte, which is not read. The first byte
// 0x02 has its lowest bit clear, so all five are individual addresses, not group addresses.
const char BSS[] = "\x02\x00\x00\x00\x0b\x01";
const char STA1[] = "\x02\x00\x00\x00\x00\x01";
const char STA2[] = "\x02\x00\x00\x00\x00\x02";
const char PEER1[] = "\x02\x00\x00\x00\xaa\x01";
const char PEER2[] = "\x02\x00\x00\x00\xaa\x02";

// ---- Flows ----

TEST(Table, FlowIdIsFoundInEitherOrientationAndTheSwappedIdIsNotAddedAgain) {
  State s;
  struct pvnd_node *node = make_node(s.state);
  struct pvnd_fid ab = fid_of(PEER1, STA1);
  struct pvnd_fid ba = fid_of(STA1, PEER1);
  struct pvnd_flow *first = node->ops.new_flow(node, mac(BSS), mac(STA1), &ab);
  EXPECT_EQ(pvnd_table_find_flow(s.tables(), &ab), first);
  EXPECT_EQ(pvnd_table_find_flow(s.tables(), &ba), first);

  // A second flow under the swapped id: pvnd_flow_init hands back the first
  // and the second is not indexed anywhere.
  auto *second = static_cast<struct test_flow *>(calloc(1, sizeof(struct test_flow)));
  EXPECT_EQ(pvnd_flow_init(&second->flow, node, mac(BSS), mac(STA1), &ba), first);
  // The count and the BSS ring show the same thing from two sides: one flow is counted, and the
  // first flow's successor in its ring is itself.
  EXPECT_EQ(pvnd_table_count_flows(s.tables()), 1u);
  EXPECT_EQ(pvnd_table_find_bss_flow(s.tables(), mac(BSS), mac(STA1)), first);
  EXPECT_EQ(pvnd_table_next_bss_flow(first), first);

  // Ids that share one half are different flows.
  struct pvnd_fid other = fid_of(PEER1, STA2);
  EXPECT_EQ(pvnd_table_find_flow(s.tables(), &other), nullptr);
  // Each half of this id equals one half of the indexed id, yet the pair does not. A lookup that
  // compared the halves separately would wrongly match here.
  struct pvnd_fid swapped_half = fid_of(PEER1, PEER1);
  EXPECT_EQ(pvnd_table_find_flow(s.tables(), &swapped_half), nullptr);

  // Destroying the unindexed duplicate leaves the first where it is.
  destroy_flow(&second->flow);
  EXPECT_EQ(pvnd_table_find_flow(s.tables(), &ba), first);
  // One reference is the node's own and one belongs to `first`, so the duplicate has left none
  // behind.
  EXPECT_EQ(node->_refcount, 2);
}

TEST(Table, ClientIndexYieldsTheFlowThatTransmittedLast) {
  State s;
  struct pvnd_dev *dev = make_dev(s.state, 7);
  pvnd_table_add_device(s.tables(), dev);
  struct pvnd_node *node = make_node(s.state);
  // Port 1 is the one that matters: the packets below enter on port 0 and `test_input` sends them
  // out through port 1.
  ASSERT_EQ(pvnd_node_attach(node, 1, dev), 0);
  struct pvnd_flow *first = new_flow(node, BSS, STA1, PEER1);
  struct pvnd_flow *second = new_flow(node, BSS, STA1, PEER2);
  // Before anything is sent the client index keeps creation order, so the older flow is the head.
  EXPECT_EQ(pvnd_table_find_client_flow(s.tables(), mac(STA1)), first);
  EXPECT_EQ(pvnd_table_next_client_flow(first), second);
  // The BSS index puts the newest flow first.
  EXPECT_EQ(pvnd_table_find_bss_flow(s.tables(), mac(BSS), mac(STA1)), second);

  struct mempool *pool = packet_pool_new(nullptr);
  struct packet *p = packet_alloc(pool, 60);
  EXPECT_EQ(pvnd_flow_input(second, 0, p), 0);  // leaves through port 1 and the device
  EXPECT_EQ(reinterpret_cast<struct test_dev *>(dev)->transmitted, 1u);
  // Sending through `second` moved it to the head of the client's group. The ring has two members,
  // so `first` now follows it; sending through `first` turns the order round again.
  EXPECT_EQ(pvnd_table_find_client_flow(s.tables(), mac(STA1)), second);
  EXPECT_EQ(pvnd_table_next_client_flow(second), first);
  EXPECT_EQ(pvnd_flow_input(first, 0, p), 0);
  EXPECT_EQ(pvnd_table_find_client_flow(s.tables(), mac(STA1)), first);
  // The device only counted the transmissions, so the packet sent twice above is still the test's
  // to free, and it goes back before its pool is deleted.
  packet_free(p);
  mempool_delete(pool);

  // A removed head hands the group to the next flow.
  destroy_flow(first);
  EXPECT_EQ(pvnd_table_find_client_flow(s.tables(), mac(STA1)), second);
}

// The lowest bit of an address's first byte marks a group address. It is set in 0x01, 0x33 and
// 0xff, so those three clients fall under one key, while `STA1` with 0x02 keeps its own.
TEST(Table, GroupAddressedClientsShareTheGroupKey) {
  State s;
  struct pvnd_node *node = make_node(s.state);
  struct pvnd_flow *v4 = new_flow(node, BSS, "\x01\x00\x5e\x00\x00\x01", PEER1);
  struct pvnd_flow *v6 = new_flow(node, BSS, "\x33\x33\x00\x00\x00\x01", PEER1);
  struct pvnd_flow *bcast = new_flow(node, BSS, "\xff\xff\xff\xff\xff\xff", PEER1);
  struct pvnd_flow *unicast = new_flow(node, BSS, STA1, PEER1);

  // Any group address finds the group, newest first, and the ring holds all three.
  struct pvnd_flow *head = pvnd_table_find_bss_flow(s.tables(), mac(BSS), mac("\x01\x02\x03\x04\x05\x06"));
  EXPECT_EQ(head, bcast);
  EXPECT_EQ(pvnd_table_next_bss_flow(head), v6);
  EXPECT_EQ(pvnd_table_next_bss_flow(v6), v4);
  EXPECT_EQ(pvnd_table_next_bss_flow(v4), bcast);
  EXPECT_EQ(pvnd_table_find_bss_flow(s.tables(), mac(BSS), mac(STA1)), unicast);
  // The client index keys them the same way, oldest first.
  EXPECT_EQ(pvnd_table_find_client_flow(s.tables(), mac("\x01\x00\x00\x00\x00\x00")), v4);
  // Group-addressed flows are found by their node.
  struct pvnd_flow *g = pvnd_table_find_group_flow(s.tables(), static_cast<u32>(pvnd_node_index(node)));
  EXPECT_EQ(g, bcast);
  // Starts at 1 for `g` itself and adds one per step until the walk returns to `g`. The limit of
  // 10 ends the loop if the ring never closes, so a broken ring fails the expectation instead of
  // hanging the test.
  u32 ring = 1;
  for (struct pvnd_flow *f = pvnd_table_next_group_flow(g); f != g && ring < 10; f = pvnd_table_next_group_flow(f))
    ++ring;
  EXPECT_EQ(ring, 3u);
  // The class indexes split individual (0) and group (1) clients.
  EXPECT_EQ(pvnd_table_find_mcast_flow(s.tables(), 0, 0, 1), unicast);
  EXPECT_EQ(pvnd_table_find_bcast_flow(s.tables(), 0, 1, 1), bcast);
  EXPECT_EQ(pvnd_table_find_mcast_flow(s.tables(), 0, 0, 2), nullptr);
  EXPECT_EQ(pvnd_table_find_mcast_flow(s.tables(), 0, 2, 0), nullptr);  // out of range
}

TEST(Table, Ipv6AddressesIndexedUpToTheCountAndAtMostEight) {
  State s;
  struct pvnd_node *node = make_node(s.state);
  struct pvnd_flow *flow = new_flow(node, BSS, STA1, PEER1);
  // Tuning takes a whole record, so the test edits a copy of the flow's current one and passes it
  // in; fields it doesn't touch keep their values.
  struct pvnd_flow_mib mib = flow->mib;
  // Gives the slots distinct addresses, from 2000::1 in slot 0 to 2000::8 in slot 7, so that each
  // lookup below can be traced to one slot.
  for (u8 i = 0; i < PVND_FLOW_IPV6_ADDRS; ++i) {
    memset(mib.ipv6[i], 0, 16);
    mib.ipv6[i][0] = 0x20;
    mib.ipv6[i][15] = static_cast<u8>(i + 1);
  }
  mib.vlan.set(12);

  // A record claiming 10 addresses: the eight slots are all indexed.
  mib.num_ipv6 = 10;
  pvnd_flow_tune(flow, &mib);
  // The stored count is cut from 10 to 8, so later walks over the flow's addresses stay inside the
  // array.
  EXPECT_EQ(flow->mib.num_ipv6, 8);
  for (u32 i = 0; i < PVND_FLOW_IPV6_ADDRS; ++i)
    EXPECT_EQ(pvnd_table_find_inet6_flow(s.tables(), 0, 12, mib.ipv6[i]), flow) << i;
  EXPECT_EQ(pvnd_table_find_inet6_flow(s.tables(), 0, 13, mib.ipv6[0]), nullptr);  // another VLAN

  // Three addresses counted: the other slots are not.
  mib.num_ipv6 = 3;
  pvnd_flow_tune(flow, &mib);
  for (u32 i = 0; i < PVND_FLOW_IPV6_ADDRS; ++i)
    EXPECT_EQ(pvnd_table_find_inet6_flow(s.tables(), 0, 12, mib.ipv6[i]), i < 3 ? flow : nullptr) << i;

  destroy_flow(flow);
  EXPECT_EQ(pvnd_table_find_inet6_flow(s.tables(), 0, 12, mib.ipv6[0]), nullptr);
}

TEST(Table, NewestFlowTakesTheIpv4AddressOver) {
  State s;
  struct pvnd_node *node = make_node(s.state);
  struct pvnd_flow *first = new_flow(node, BSS, STA1, PEER1);
  struct pvnd_flow *second = new_flow(node, BSS, STA2, PEER1);
  const u8 addr[4] = {192, 0, 2, 10};
  struct pvnd_flow_mib mib = first->mib;
  memcpy(mib.ipv4, addr, 4);
  mib.vlan.set(5);
  pvnd_flow_tune(first, &mib);
  EXPECT_EQ(pvnd_table_find_inet_flow(s.tables(), 0, 5, addr), first);
  EXPECT_EQ(pvnd_table_find_inet_flow(s.tables(), 0, 6, addr), nullptr);

  pvnd_flow_tune(second, &mib);
  EXPECT_EQ(pvnd_table_find_inet_flow(s.tables(), 0, 5, addr), second);
  // Removing the flow that lost the address leaves the owner's entry alone.
  destroy_flow(first);
  EXPECT_EQ(pvnd_table_find_inet_flow(s.tables(), 0, 5, addr), second);
  destroy_flow(second);
  EXPECT_EQ(pvnd_table_find_inet_flow(s.tables(), 0, 5, addr), nullptr);
}

TEST(Table, TuningChangesTheClassIndexes) {
  State s;
  struct pvnd_node *node = make_node(s.state);
  struct pvnd_flow *flow = new_flow(node, BSS, STA1, PEER1);
  // 0x0a00 is 0x0200 plus 0x0800: the value 1 in each of the two class fields, which is what a new
  // flow starts with.
  EXPECT_EQ(flow->mib.flags.get() & (PVND_FLOW_MCAST_MASK | PVND_FLOW_BCAST_MASK), 0x0a00);
  struct pvnd_flow_mib mib = flow->mib;
  // Clears both class fields before setting them, since OR alone would merge the new values with
  // the old 1. The other flag bits are kept. The two new classes differ, 3 and 2, so mixing up the
  // indexes would show in the lookups.
  mib.flags.set(static_cast<u16>((mib.flags.get() & ~(PVND_FLOW_MCAST_MASK | PVND_FLOW_BCAST_MASK)) |
                                 (3 << PVND_FLOW_MCAST_SHIFT) | (2 << PVND_FLOW_BCAST_SHIFT)));
  pvnd_flow_tune(flow, &mib);
  EXPECT_EQ(pvnd_table_find_mcast_flow(s.tables(), 0, 0, 1), nullptr);
  EXPECT_EQ(pvnd_table_find_mcast_flow(s.tables(), 0, 0, 3), flow);
  EXPECT_EQ(pvnd_table_find_bcast_flow(s.tables(), 0, 0, 1), nullptr);
  EXPECT_EQ(pvnd_table_find_bcast_flow(s.tables(), 0, 0, 2), flow);
  destroy_flow(flow);
  EXPECT_EQ(pvnd_table_find_mcast_flow(s.tables(), 0, 0, 3), nullptr);
}

// ---- Groups ----

TEST(Table, MatchGroupCountsMembershipsWithEqualBytesTwoToFive) {
  State s;
  struct pvnd_dev *dev = make_dev(s.state, 9);
  pvnd_table_add_device(s.tables(), dev);
  struct pvnd_node *node = make_node(s.state);
  // Attached before the flows are created, so that they carry ifindex 9, the key under which their
  // memberships are looked up.
  ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
  struct pvnd_flow *a = new_flow(node, BSS, STA1, PEER1);
  struct pvnd_flow *b = new_flow(node, BSS, STA2, PEER1);
  ASSERT_EQ(a->mib.eth_ifindex.get(), 9u);  // the Ethernet port's device

  const u8 *g1 = mac("\x01\x00\x5e\x01\x02\x03");
  const u8 *g2 = mac("\x01\x80\x5e\x01\x02\x03");
  ASSERT_EQ(pvnd_flow_join_group(a, g1), 0);
  ASSERT_EQ(pvnd_flow_join_group(b, g2), 0);
  EXPECT_EQ(pvnd_table_match_group(s.tables(), 9, g1), 2u);
  EXPECT_EQ(pvnd_table_match_group(s.tables(), 9, g2), 2u);
  EXPECT_EQ(pvnd_table_match_group(s.tables(), 8, g1), 0u);
  // The last byte is 04 in place of 03, which lies within the compared bytes, so nothing matches.
  EXPECT_EQ(pvnd_table_match_group(s.tables(), 9, mac("\x01\x00\x5e\x01\x02\x04")), 0u);
  struct pvnd_group *found = pvnd_table_find_group(s.tables(), 9, 0, g1);
  ASSERT_NE(found, nullptr);
  // The exact lookup returns the membership of `a`, though that of `b` also counts as a match for
  // `g1` above.
  EXPECT_EQ(found->flow, a);
  EXPECT_EQ(pvnd_table_find_group(s.tables(), 9, 1, g1), nullptr);  // other VLAN

  pvnd_flow_leave_group(b, g2);
  EXPECT_EQ(pvnd_table_match_group(s.tables(), 9, g1), 1u);
  // Removing the flow takes its membership with it.
  destroy_flow(a);
  EXPECT_EQ(pvnd_table_match_group(s.tables(), 9, g1), 0u);
  EXPECT_EQ(pvnd_table_find_group(s.tables(), 9, 0, g1), nullptr);
  // Leaving a group and destroying a flow must both hand the membership record back to the pool.
  EXPECT_EQ(mempool_used(s.state->group_pool), 0u);
}

TEST(Table, GroupsFollowTheFlowThroughReindexing) {
  State s;
  struct pvnd_node *node = make_node(s.state);
  struct pvnd_flow *flow = new_flow(node, BSS, STA1, PEER1);
  const u8 *g = mac("\x01\x00\x5e\x7f\x00\x01");
  ASSERT_EQ(pvnd_flow_join_group(flow, g), 0);
  struct pvnd_flow_mib mib = flow->mib;
  mib.vlan.set(100);
  // No device is attached, so the ifindex is 0 throughout. The VLAN is part of the membership's
  // key, so tuning has to move the entry from VLAN 0 to VLAN 100. The match count takes no VLAN
  // and stays at 1.
  pvnd_flow_tune(flow, &mib);
  EXPECT_EQ(pvnd_table_find_group(s.tables(), 0, 0, g), nullptr);
  EXPECT_NE(pvnd_table_find_group(s.tables(), 0, 100, g), nullptr);
  EXPECT_EQ(pvnd_table_match_group(s.tables(), 0, g), 1u);
}

// ---- Nodes ----

TEST(Table, NodeIndexesStartAtOneAndAreNeverReused) {
  State s;
  Subscriber global(&s.state->delete_subs);
  struct pvnd_node *first = make_node(s.state);
  EXPECT_EQ(pvnd_node_index(first), 1u);
  EXPECT_EQ(pvnd_table_find_node(s.tables(), 1), first);
  Subscriber own(&first->delete_subs);
  pvnd_table_add_node(s.tables(), first);  // linked already: no new index
  EXPECT_EQ(pvnd_node_index(first), 1u);

  // Drops the only reference, so the node is destroyed here. Its own subscribers and the
  // state-wide ones must each get one Delete notification, which still carries the old index.
  pvnd_node_release(first);
  EXPECT_EQ(pvnd_table_find_node(s.tables(), 1), nullptr);
  EXPECT_EQ(own.codes(), std::vector<u32>{PVND_MSG_DELETE_NODE});
  auto messages = global.messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0].size(), 352u);
  EXPECT_EQ(reinterpret_cast<const struct portvaned_msg *>(messages[0].data())->u.node.index.get(), 1u);

  struct pvnd_node *second = make_node(s.state);
  // Index 1 is free again by now, but the new node gets 2, so an index kept from a deleted node
  // cannot come to mean another one.
  EXPECT_EQ(pvnd_node_index(second), 2u);
  EXPECT_EQ(pvnd_table_count_nodes(s.tables()), 1u);
}

TEST(Table, PeerIndexIgnoresThePort) {
  State s;
  union pvnd_sockaddr a = {}, b = {}, c = {};
  a.sin.sin_family = AF_INET;
  a.sin.sin_port = htons(1000);
  inet_pton(AF_INET, "198.51.100.1", &a.sin.sin_addr);
  // Same address, different port: `a` and `b` share one key, and the node added last heads the
  // ring.
  b = a;
  b.sin.sin_port = htons(2000);
  c.sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &c.sin6.sin6_addr);
  struct pvnd_node *n1 = make_node(s.state, test_desc, &a);
  struct pvnd_node *n2 = make_node(s.state, test_desc, &b);
  struct pvnd_node *n3 = make_node(s.state, test_desc, &c);
  // Has no peer, so its address family stays zero. Such a node must not enter the peer index, or
  // all nodes without a peer would form one ring.
  struct pvnd_node *none = make_node(s.state);
  EXPECT_EQ(pvnd_table_find_peer_node(s.tables(), &a), n2);
  EXPECT_EQ(pvnd_table_next_peer_node(n2), n1);
  EXPECT_EQ(pvnd_table_find_peer_node(s.tables(), &c), n3);
  EXPECT_FALSE(hashlink_used(&none->_peer_link._hlink));
  EXPECT_TRUE(list_isempty(&none->_peer_link.ring));
  // Removes the head of the ring; the lookup must then fall back to `n1`, even when asked with the
  // port of `n2`.
  pvnd_node_release(n2);
  EXPECT_EQ(pvnd_table_find_peer_node(s.tables(), &b), n1);
}

// Reference digests: OpenSSL MD5 over the identity bytes of each node type.
std::vector<u8> identity_bytes(const struct pvnd_node_mib &mib, const std::vector<struct pvnd_chain_link> &links) {
  std::vector<u8> out;
  auto put = [&out](const void *p, size_t n) {
    const u8 *b = static_cast<const u8 *>(p);
    out.insert(out.end(), b, b + n);
  };
  const u8 *raw = reinterpret_cast<const u8 *>(&mib);
  // Byte 4 is the node type. A type without a case adds nothing of its own and is told apart by
  // the common tail alone.
  switch (raw[4]) {
    case 2:
    case 3:
      put(raw + 32, 6);
      put(raw + 12, 4);
      break;
    case 1:
      put(raw + 12, 4);
      break;
    case 6: case 7: case 8: case 9: case 10: {
      u16 family;
      memcpy(&family, raw + 72, 2);
      // The whole socket address is hashed, port included: 28 bytes for IPv6, 16 otherwise. The
      // `AF_UNIX` case needs all 28 bytes, so the test builds its input separately.
      put(raw + 72, family == AF_INET6 ? 28 : 16);
      if (raw[4] == 7 || raw[4] == 8)
        put(raw + 40, 4);  // the network identifier of Geneve and VXLAN
      break;
    }
    case 13:
      // Each link gives ten bytes, with either end's four-byte part followed directly by its
      // one-byte part, so the hashed order differs from the order in memory.
      for (const auto &l : links) {
        const u8 *lb = reinterpret_cast<const u8 *>(&l);
        put(lb, 4);
        put(lb + 8, 1);
        put(lb + 4, 4);
        put(lb + 9, 1);
      }
      break;
  }
  // The common tail is 22 bytes: 16 + 4 + 1 + 1. An IPv4 tunnel thus hashes 16 + 22 = 38 bytes,
  // and an IPv4 Geneve node 16 + 4 + 22 = 42.
  put(raw + 100, 16);
  put(raw + 8, 4);
  put(raw + 4, 1);
  // Only the top bit of the flags counts. With the 0xff used in the test, the byte added is 0x80.
  out.push_back(raw[5] & 0x80);  // promiscuous forwarding
  return out;
}

std::vector<u8> openssl_md5(const std::vector<u8> &data) {
  std::vector<u8> digest(16);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_md5(), nullptr), 1);
  return digest;
}

TEST(Table, NodeDigestMatchesMd5OfTheIdentityBytes) {
  struct pvnd_node_mib base = {};
  base.param.set(0x01020304);
  base.radio_ifindex.set(33);
  memcpy(base.bssid, "\x02\xaa\xbb\xcc\xdd\xee", 6);
  base.ifindexes[0].set(5);
  base.ifindexes[3].set(0x01000007);
  base.vni.set(0x00abcdef);
  // Every flag is set, so a digest that took in more than the top bit would not match.
  base.flags = 0xff;
  memset(base.ifname, 'x', sizeof base.ifname);  // not part of the identity
  struct {
    u8 type;
    int family;
    std::vector<struct pvnd_chain_link> links;
  } cases[] = {
      {PVND_NODE_NULL, 0, {}},
      {PVND_NODE_RADIO, 0, {}},
      {PVND_NODE_SERVICE, 0, {}},
      {PVND_NODE_STATION, 0, {}},
      {PVND_NODE_TUNNEL, AF_INET, {}},
      {PVND_NODE_VXLAN, AF_INET6, {}},
      {PVND_NODE_GENEVE, AF_INET, {}},
      {PVND_NODE_GRE, AF_INET, {}},
      {PVND_NODE_PMTU, AF_INET6, {}},
      {PVND_NODE_GRE, AF_UNIX, {}},  // a family longer than the field is cut to 28 bytes
      {PVND_NODE_ROUTE, 0, {link(1, 0, 2, 1), link(2, 1, 3, 0)}},
      {PVND_NODE_FILTER, 0, {}},
  };
  for (const auto &c : cases) {
    // Each case starts from a fresh copy, so a peer written for one case does not reach the next.
    struct pvnd_node_mib mib = base;
    mib.type = c.type;
    if (c.family == AF_INET) {
      mib.peer.sin.sin_family = AF_INET;
      mib.peer.sin.sin_port = htons(5246);
      inet_pton(AF_INET, "203.0.113.9", &mib.peer.sin.sin_addr);
    } else if (c.family == AF_INET6) {
      mib.peer.sin6.sin6_family = AF_INET6;
      mib.peer.sin6.sin6_port = htons(4789);
      mib.peer.sin6.sin6_scope_id = 3;
      inet_pton(AF_INET6, "2001:db8::77", &mib.peer.sin6.sin6_addr);
    } else if (c.family == AF_UNIX) {
      mib.peer.sa.sa_family = AF_UNIX;
      // Fills bytes 2 to 27 after the two-byte family, so that a digest stopping at 16 bytes would
      // differ from one over all 28.
      memset(mib.peer.bytes + 2, 0x5a, 26);
    }
    u8 digest[16];
    pvnd_node_digest(&mib, c.links.data(), static_cast<u32>(c.links.size()), digest);
    std::vector<u8> expected = c.family == AF_UNIX ? std::vector<u8>{} : openssl_md5(identity_bytes(mib, c.links));
    if (c.family == AF_UNIX) {
      // Same layout as `identity_bytes` but with the full 28 peer bytes: 28 + 16 + 4 + 1 + 1 = 50
      // bytes in all.
      std::vector<u8> bytes(mib.peer.bytes, mib.peer.bytes + 28);
      const u8 *raw = reinterpret_cast<const u8 *>(&mib);
      bytes.insert(bytes.end(), raw + 100, raw + 116);
      bytes.insert(bytes.end(), raw + 8, raw + 12);
      bytes.push_back(mib.type);
      bytes.push_back(mib.flags & 0x80);
      expected = openssl_md5(bytes);
    }
    EXPECT_EQ(std::vector<u8>(digest, digest + 16), expected) << "type " << int(c.type);
  }
}

TEST(Table, EqualNodeIsFoundByDigestWithLinksInAnyOrder) {
  State s;
  struct pvnd_node *null_node = make_node(s.state);
  // Set before registering, because the digest is computed from the record as it stands at that
  // moment.
  null_node->mib.param.set(42);
  ASSERT_EQ(pvnd_table_register_node(s.tables(), null_node), 0);  // no Get-Chain: no links

  struct pvnd_node *route = make_node(s.state, route_desc);
  auto *t = reinterpret_cast<struct test_node *>(route);
  // The chain has to exist before `pvnd_table_register_node`, which obtains the links through
  // `test_get_chain`. The node owns it from here on.
  t->chain = new std::vector<struct pvnd_chain_link>{link(1, 0, 2, 1), link(2, 0, 5, 1)};
  route->mib.ifindexes[1].set(4);
  ASSERT_EQ(pvnd_table_register_node(s.tables(), route), 0);

  struct pvnd_node_mib req = null_node->mib;
  // A request has no index yet. The node is found all the same, since the index is not part of the
  // identity.
  req.index.set(0);
  EXPECT_EQ(pvnd_table_find_equal_node(s.tables(), &req, nullptr, 0), null_node);
  req.param.set(43);
  EXPECT_EQ(pvnd_table_find_equal_node(s.tables(), &req, nullptr, 0), nullptr);

  // The request's links come reversed and with ends exchanged.
  struct pvnd_node_mib rreq = route->mib;
  // `link(5, 1, 2, 0)` is the route's second link with its ends exchanged, and `link(2, 1, 1, 0)`
  // its first. The lookup must bring them into one fixed order and direction before hashing.
  struct pvnd_chain_link links[] = {link(5, 1, 2, 0), link(2, 1, 1, 0)};
  EXPECT_EQ(pvnd_table_find_equal_node(s.tables(), &rreq, links, 2), route);
  struct pvnd_chain_link fewer[] = {link(1, 0, 2, 1)};
  EXPECT_EQ(pvnd_table_find_equal_node(s.tables(), &rreq, fewer, 1), nullptr);

  // Re-registering after a change moves the node to its new digest.
  t->chain->pop_back();
  ASSERT_EQ(pvnd_table_register_node(s.tables(), route), 0);
  EXPECT_EQ(pvnd_table_find_equal_node(s.tables(), &rreq, fewer, 1), route);
  EXPECT_EQ(pvnd_table_find_equal_node(s.tables(), &rreq, links, 2), nullptr);

  // A removed node is no longer found.
  pvnd_node_release(null_node);
  // Puts back the value that found the node before, so the null result comes from the removal and
  // not from a different request.
  req.param.set(42);
  EXPECT_EQ(pvnd_table_find_equal_node(s.tables(), &req, nullptr, 0), nullptr);
}

// ---- Sockets ----

struct test_sock {
  struct pvnd_sock sock;
};

// Builds a socket with no descriptor behind it and does not index it. The test that adds it must
// also remove it from the table and then free it.
struct pvnd_sock *make_sock(struct pvnd_dev *dev, const union pvnd_sockaddr &addr, u8 proto) {
  auto *t = static_cast<struct test_sock *>(calloc(1, sizeof(struct test_sock)));
  t->sock.mib.addr = addr;
  t->sock.mib.proto = proto;
  t->sock.mib.ifindex = dev->mib.ifindex;
  t->sock.device = dev;
  t->sock._sockfd = -1;
  t->sock._refcount = -1;
  hashlink_init(&t->sock._link);
  multitable_link_init(&t->sock._dev_link);
  multitable_link_init(&t->sock._inet_link);
  return &t->sock;
}

union pvnd_sockaddr sockaddr_of(const char *text, u16 port) {
  union pvnd_sockaddr a = {};
  // A colon occurs in IPv6 text but not in dotted IPv4, which is enough to pick the family.
  if (strchr(text, ':')) {
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &a.sin6.sin6_addr);
  } else {
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sin.sin_addr);
  }
  return a;
}

TEST(Table, SocketAddressEquality) {
  State s;
  struct pvnd_dev *dev = make_dev(s.state, 3, PVND_ENCAP_IP);
  pvnd_table_add_device(s.tables(), dev);
  union pvnd_sockaddr v4 = sockaddr_of("192.0.2.1", 5246);
  union pvnd_sockaddr v6 = sockaddr_of("2001:db8::1", 4789);
  // A packet address laid out by hand: the ifindex in bytes 4 to 7 and the link type in bytes 8
  // and 9.
  union pvnd_sockaddr pkt = {};
  pkt.sa.sa_family = AF_PACKET;
  u32 ifindex = 3;
  memcpy(pkt.bytes + 4, &ifindex, 4);
  u16 linktype = 1;
  memcpy(pkt.bytes + 8, &linktype, 2);
  std::vector<struct pvnd_sock *> socks = {make_sock(dev, v4, PVND_PROTO_DOT11_UDP),
                                           make_sock(dev, v6, PVND_PROTO_VXLAN), make_sock(dev, pkt, 0)};
  for (auto *sock : socks)
    EXPECT_EQ(pvnd_table_add_socket(s.tables(), sock), nullptr);
  EXPECT_EQ(pvnd_table_count_sockets(s.tables()), 3u);

  // The next three addresses vary one part each. Flow information and scope identifier are ignored
  // for IPv6 and the link type for packet sockets, while another ifindex makes a different packet
  // address.
  union pvnd_sockaddr v6_scoped = v6;
  v6_scoped.sin6.sin6_flowinfo = htonl(7);
  v6_scoped.sin6.sin6_scope_id = 9;
  union pvnd_sockaddr pkt_other_type = pkt;
  linktype = 803;
  memcpy(pkt_other_type.bytes + 8, &linktype, 2);
  union pvnd_sockaddr pkt_other_if = pkt;
  ifindex = 4;
  memcpy(pkt_other_if.bytes + 4, &ifindex, 4);
  struct {
    union pvnd_sockaddr addr;
    struct pvnd_sock *expected;
  } lookups[] = {
      {v4, socks[0]},
      {sockaddr_of("192.0.2.1", 5247), nullptr},
      {sockaddr_of("192.0.2.2", 5246), nullptr},
      {v6_scoped, socks[1]},
      {sockaddr_of("2001:db8::1", 4790), nullptr},
      {pkt_other_type, socks[2]},
      {pkt_other_if, nullptr},
  };
  for (const auto &l : lookups)
    EXPECT_EQ(pvnd_table_find_socket(s.tables(), &l.addr), l.expected);

  // By device and by tunnel protocol and address.
  struct pvnd_sock *head = pvnd_table_find_dev_socket(s.tables(), 3);
  ASSERT_NE(head, nullptr);
  u32 ring = 1;
  for (struct pvnd_sock *x = pvnd_table_next_dev_socket(head); x != head && ring < 10; x = pvnd_table_next_dev_socket(x))
    ++ring;
  EXPECT_EQ(ring, 3u);
  EXPECT_EQ(pvnd_table_find_socket_inet(s.tables(), PVND_PROTO_DOT11_UDP, reinterpret_cast<const u8 *>(&v4.sin.sin_addr)),
            socks[0]);
  EXPECT_EQ(pvnd_table_find_socket_inet(s.tables(), PVND_PROTO_VXLAN, reinterpret_cast<const u8 *>(&v4.sin.sin_addr)),
            nullptr);
  EXPECT_EQ(pvnd_table_find_socket_inet6(s.tables(), PVND_PROTO_VXLAN, v6.sin6.sin6_addr.s6_addr), socks[1]);

  // An equal socket displaces the first from the address index; removing
  // the displaced one later leaves the newer in place.
  struct pvnd_sock *again = make_sock(dev, v4, PVND_PROTO_DOT11_UDP);
  // Adding returns the socket that was displaced, or null if there was none. The displaced one is
  // out of the address index but still has to be removed by its owner.
  EXPECT_EQ(pvnd_table_add_socket(s.tables(), again), socks[0]);
  EXPECT_EQ(pvnd_table_find_socket(s.tables(), &v4), again);
  pvnd_table_del_socket(s.tables(), socks[0]);
  EXPECT_EQ(pvnd_table_find_socket(s.tables(), &v4), again);
  EXPECT_EQ(pvnd_table_find_socket_inet(s.tables(), PVND_PROTO_DOT11_UDP, reinterpret_cast<const u8 *>(&v4.sin.sin_addr)),
            again);
  // Freed only after `pvnd_table_del_socket`, because the socket carries the links of the indexes
  // inside itself.
  free(socks[0]);
  for (auto *sock : {socks[1], socks[2], again}) {
    pvnd_table_del_socket(s.tables(), sock);
    free(sock);
  }
  EXPECT_EQ(pvnd_table_count_sockets(s.tables()), 0u);
  EXPECT_EQ(pvnd_table_find_dev_socket(s.tables(), 3), nullptr);
}

// ---- Devices ----

TEST(Table, DeviceRemovalSendsDeleteOnlyWhenTheDeviceWasIndexed) {
  State s;
  Subscriber global(&s.state->delete_subs);
  struct pvnd_dev *loose = make_dev(s.state, 21);
  Subscriber loose_sub(&loose->delete_subs);
  // Removing a device that was never added must be harmless and silent, for its own subscribers as
  // well as for the state-wide ones.
  pvnd_table_del_device(s.tables(), loose);
  EXPECT_TRUE(loose_sub.codes().empty());
  EXPECT_TRUE(global.codes().empty());

  struct pvnd_dev *dev = make_dev(s.state, 22);
  EXPECT_EQ(pvnd_table_add_device(s.tables(), dev), nullptr);
  // The return value tells the cases apart: null for a newly indexed device, the device itself if
  // it is already linked, and another device if that one was displaced.
  EXPECT_EQ(pvnd_table_add_device(s.tables(), dev), dev);  // linked already
  EXPECT_EQ(pvnd_table_find_device(s.tables(), 22), dev);
  Subscriber own(&dev->delete_subs);
  pvnd_table_del_device(s.tables(), dev);
  // The second removal finds the device unlinked, so one notification is expected in total, not
  // two.
  pvnd_table_del_device(s.tables(), dev);
  EXPECT_EQ(own.codes(), std::vector<u32>{PVND_MSG_DELETE_DEVICE});
  auto messages = global.messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0].size(), 160u);
  EXPECT_EQ(reinterpret_cast<const struct portvaned_msg *>(messages[0].data())->u.device.ifindex.get(), 22u);
  EXPECT_EQ(pvnd_table_find_device(s.tables(), 22), nullptr);

  // An equal device displaces an indexed one.
  struct pvnd_dev *a = make_dev(s.state, 30);
  struct pvnd_dev *b = make_dev(s.state, 30);
  EXPECT_EQ(pvnd_table_add_device(s.tables(), a), nullptr);
  EXPECT_EQ(pvnd_table_add_device(s.tables(), b), a);
  EXPECT_EQ(pvnd_table_find_device(s.tables(), 30), b);
  // The subscriptions hang on lists inside the devices, so they are taken off before the memory is
  // freed. Device `b` is still indexed and goes with the tables, so it is not freed here.
  loose_sub.leave();
  own.leave();
  free(loose);
  free(dev);
  free(a);
}

// ---- Destruction ----

TEST(Table, DestroyingTheTablesDestroysFlowsThenNodesThenDevices) {
  destroyed.clear();
  std::vector<std::string> order;
  {
    State s;
    struct pvnd_dev *dev = make_dev(s.state, 40);
    pvnd_table_add_device(s.tables(), dev);
    struct pvnd_node *a = make_node(s.state);
    struct pvnd_node *b = make_node(s.state);
    ASSERT_EQ(pvnd_node_attach(a, 0, dev), 0);
    ASSERT_EQ(pvnd_node_attach(b, 1, dev), 0);
    // One reference from `make_dev` and one for each of the two attached ports.
    EXPECT_EQ(dev->_refcount, 3);
    struct pvnd_flow *f1 = new_flow(a, BSS, STA1, PEER1);
    new_flow(b, BSS, STA2, PEER1);
    ASSERT_EQ(pvnd_flow_join_group(f1, mac("\x01\x00\x5e\x00\x00\x09")), 0);
    // A node whose users are gone lives on through its flow.
    struct pvnd_node *c = make_node(s.state);
    new_flow(c, BSS, STA1, PEER2);
    // Drops the node's own reference. Its flow still holds one, so all three nodes remain counted.
    pvnd_node_release(c);
    EXPECT_EQ(pvnd_table_count_nodes(s.tables()), 3u);
    pvnd_table_free(s.state->table);
    EXPECT_EQ(mempool_used(s.state->group_pool), 0u);
    // The tables are already gone; without this the fixture's destructor would still see the old
    // pointer.
    s.state->table = nullptr;
    order = destroyed;
  }
  // Three flows, three nodes and one device.
  ASSERT_EQ(order.size(), 7u);
  auto position = [&order](const std::string &what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  auto last_position = [&order](const std::string &what) {
    // Turns the distance from the reverse end into a forward index. A last match at index 2 of 7
    // is three steps from `rend`, and 3 - 1 = 2. If there is no match the result is -1.
    return order.rend() - std::find(order.rbegin(), order.rend(), what) - 1;
  };
  // Comparing a node with the last of its flows covers them all. A missing node gets position 7,
  // past the end, and so fails the comparison with the device.
  for (const char *node : {"node 1", "node 2", "node 3"}) {
    EXPECT_LT(last_position(std::string("flow of ") + node), position(node)) << node;
    EXPECT_LT(position(node), position("device 40")) << node;
  }
  EXPECT_EQ(position("device 40"), 6);
}

// A node that another holds (a route member whose users are gone) goes with
// its holder: the table does not drop a reference that it does not own.
// The index order is random, so several pairs are torn down.
TEST(Table, DestroyingTheTablesReleasesHoldersBeforeTheNodesTheyHold) {
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::string>> pairs;  // holder, held
  {
    State s;
    for (int i = 0; i < 16; i++) {
      // Members exist before the node that holds them.
      struct pvnd_node *kept = make_node(s.state);  // keeps its own reference too
      struct pvnd_node *member = make_node(s.state);
      struct pvnd_node *holder = make_node(s.state);
      auto *t = reinterpret_cast<struct test_node *>(holder);
      t->held[0] = member;
      t->held[1] = kept;
      // Backs the two `held` entries, which `test_destroy` will release. After the release below,
      // `member` has one reference, the holder's; `kept` has two, its own and the holder's.
      pvnd_node_retain(member);
      pvnd_node_retain(kept);
      pvnd_node_release(member);
      // Names are collected while the nodes still exist, because they are read from the nodes
      // themselves. In the first round `kept`, `member` and `holder` are nodes 1, 2 and 3, so
      // "node 3" must be destroyed before "node 1" and "node 2".
      pairs.emplace_back(node_name(holder), node_name(member));
      pairs.emplace_back(node_name(holder), node_name(kept));
    }
    pvnd_table_free(s.state->table);
    s.state->table = nullptr;
    order = destroyed;
  }
  // Sixteen rounds of three nodes each, with no flows or devices.
  ASSERT_EQ(order.size(), 48u);
  for (const auto &[holder, held] : pairs) {
    auto at = [&order](const std::string &what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
    // A count of one rules out a node that is destroyed twice, as could happen if the table
    // dropped a reference belonging to the holder, and one that is never destroyed.
    EXPECT_EQ(std::count(order.begin(), order.end(), held), 1) << held;
    EXPECT_LT(at(holder), at(held)) << holder << " holds " << held;
  }
}

}  // namespace

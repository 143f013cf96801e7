// Nodes and flows: attaching devices to ports, packets passing between flow
// ports with counting, taps, chain resume steps and Update reports, MTU
// propagation, flow tuning, group membership, and reference and user counts.
// The node type is a small one defined here from a static description.
#include "daemon/core/node.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/core/table.h"
#include "ipc/userver.h"
#include "tests/common/daemon_state.h"
#include "tests/common/log_capture.h"

namespace {

// ---- A device: the data model with a transmit slot ----

struct test_dev {
  // Must stay the first member: dev_destroy and dev_transmit receive a pvnd_dev pointer and cast
  // it straight back to test_dev.
  struct pvnd_dev dev;
  std::vector<std::pair<struct pvnd_flow *, u8 *>> sent;  // flow and transmit parameter
  std::vector<int> steps;                                 // the packets' steps on entry
  bool destroyed;
};

// Takes the device out of the tables but frees nothing. The memory belongs to the test's Device,
// so a test can still read the destroyed flag after the last reference has gone.
void dev_destroy(struct pvnd_dev *dev) {
  pvnd_table_del_device(dev->owner->table, dev);
  reinterpret_cast<struct test_dev *>(dev)->destroyed = true;
}

// Records the call instead of sending. It takes no reference to the packet and copies the step out
// of the tag, because the caller may free the packet as soon as this returns.
int dev_transmit(struct pvnd_dev *dev, struct packet *p, struct pvnd_flow *flow, u8 *param) {
  auto *t = reinterpret_cast<struct test_dev *>(dev);
  t->sent.emplace_back(flow, param);
  t->steps.push_back(PVND_TAG(p)->step);
  return 0;
}

// Devices live in the test; their memory outlives the tables.
struct Device {
  struct test_dev t = {};
  // Fills in by hand the fields the tests rely on. The subscriber and node lists are intrusive, so
  // each head has to be initialised before anything is linked to or looked up on it.
  Device(struct pvnd_control *state, u32 ifindex, u8 encap = PVND_ENCAP_ETHERNET, u16 mtu = 1514) {
    struct pvnd_dev *dev = &t.dev;
    dev->mib.ifindex.set(ifindex);
    snprintf(dev->mib.name, sizeof dev->mib.name, "eth%u", ifindex);
    dev->mib.port.type.set(pvnd_port_type(encap, 0, 0));
    dev->mib.port.mtu.set(mtu);
    list_init(&dev->divert_subs);
    list_init(&dev->delete_subs);
    list_init(&dev->private_subs);
    // One list per port number: a node attached through its port 0 is linked on nodes[0], one
    // attached through its port 1 on nodes[1].
    for (auto &l : dev->nodes)
      list_init(&l);
    hashlink_init(&dev->_link);
    dev->owner = state;
    // The creator's reference. An attachment adds its own, so detaching alone does not destroy the
    // device until a test has released this one.
    dev->_refcount = 1;
    dev->destroy = dev_destroy;
    dev->transmit = dev_transmit;
  }
  struct pvnd_dev *operator->() { return &t.dev; }
  struct pvnd_dev *get() { return &t.dev; }
};

// What the node's input saw.
struct seen_input {
  size_t node;
  unsigned port;
  int step;  // the packet's resume step on entry
};
// Filled by test_input in the order flows are entered. It is global because the slot is a plain
// function, so SetUp has to clear it between tests.
std::vector<seen_input> inputs;
std::vector<std::pair<unsigned, ssize_t>> mtus;  // (port, MTU) handed to the recording mtu slot

class FlowCore : public ::testing::Test {
 protected:
  // Gives each test fresh tables, an empty packet pool, a captured log with all modules on at
  // level 1, and a clock standing still at 1000 seconds. The previous log settings are kept for
  // TearDown.
  void SetUp() override {
    state = new_table_state("core");
    pool = packet_pool_new(nullptr);
    saved_output = log_output;
    saved_config = log_config;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 1;
    logged.clear();
    inputs.clear();
    mtus.clear();
    clock_now = {1000, 0};
  }
  // The order matters. The tables go first because they can still refer to the devices, and the
  // devices' memory has to outlast that. The pool is checked last, when no flow is left to hold a
  // parked packet, so a block still in use is a leak.
  void TearDown() override {
    free_table_state(state);
    devices.clear();
    EXPECT_EQ(mempool_used(pool), 0u) << "packets leaked";
    mempool_delete(pool);
    log_output = saved_output;
    log_config = saved_config;
    // The tests set clock_now by hand; this takes the time from the system again so that later
    // tests do not inherit a made-up one.
    clock_update();
  }
  // Returns a packet with one reference that the caller must give back with packet_free. The check
  // is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  struct packet *packet(u32 length) {
    struct packet *p = packet_alloc(pool, length);
    EXPECT_NE(p, nullptr);
    memset(p->data, 0x5a, length);
    return p;
  }
  struct pvnd_table *tables() const { return state->table; }
  // A test device that lives until the tables are gone.
  struct Device &device(u32 ifindex, u8 encap = PVND_ENCAP_ETHERNET, u16 mtu = 1514);

  struct pvnd_control *state = nullptr;
  // Held through pointers so that growth of the vector moves only the pointers. Nodes keep the
  // address of a device and tests keep references to it, and both stay valid when more devices are
  // added.
  std::vector<std::unique_ptr<struct Device>> devices;
  struct mempool *pool = nullptr;
  log_output_fn saved_output;
  struct log_config saved_config;
};

// ---- The test node type ----

enum flow_mode { PASS, SINK, PARK };

struct test_flow {
  // Must stay first, since the slots cast the pvnd_flow pointer they are given back to test_flow.
  struct pvnd_flow flow;
  // A flow comes from calloc, so it starts as PASS, the enumerator with value 0, until a test sets
  // another mode.
  enum flow_mode mode;
  struct list parked;  // packets held at step 1, on their queue links
  u32 tuned;           // tune_flow calls
};

struct test_node {
  // Must stay first, for the cast in test_attach and for the free in test_destroy, which is handed
  // the address of this member.
  struct pvnd_node node;
  int attach_errno;  // the attach slot fails with this when non-zero
  u32 dev_changed;
};

// Purging needs a reference count of 0 and uses the node's lists, so it comes before the memory is
// freed. The free matches the calloc in make_node.
void test_destroy(struct pvnd_node *node) {
  pvnd_node_purge(node);
  free(node);
}

// Returns null when memory runs out. The result of pvnd_flow_init is ignored, so a flow whose id
// is already taken is still returned, although a table lookup keeps finding the earlier one.
struct pvnd_flow *test_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                const struct pvnd_fid *fid) {
  auto *f = static_cast<struct test_flow *>(calloc(1, sizeof(struct test_flow)));
  if (!f)
    return nullptr;
  pvnd_flow_init(&f->flow, node, bssid, client, fid);
  list_init(&f->parked);
  return &f->flow;
}

// Parked packets go first, as each holds a reference the flow owns. pvnd_flow_fini then drops the
// flow's reference to its node, which can destroy the node, so nothing after it may touch the
// node.
void test_destroy_flow(struct pvnd_flow *flow) {
  auto *f = reinterpret_cast<struct test_flow *>(flow);
  while (!list_isempty(&f->parked))
    packet_free(list_entry(list_pop_head(&f->parked), struct packet, queue));
  pvnd_flow_fini(flow);
  free(f);
}

void test_tune_flow(struct pvnd_flow *flow) { reinterpret_cast<struct test_flow *>(flow)->tuned++; }

// The type's chain: step 0 on entry; a parking flow keeps the packet (with a
// reference of its own) and resumes it later at step 1, which sends it out
// of the other port.
int test_chain(struct pvnd_flow *flow, unsigned port, struct packet *p) {
  auto *f = reinterpret_cast<struct test_flow *>(flow);
  struct pvnd_tag *tag = PVND_TAG(p);
  // The step lives in the packet's tag and not in the flow, so several packets of one flow can be
  // stopped and resumed independently.
  switch (tag->step) {
    case 0:
      // Reports success without any output, so only the input counters move.
      if (f->mode == SINK)
        return 0;
      if (f->mode == PARK) {
        // The caller frees its own reference once the input call returns; without this extra one
        // the queued packet would be freed while still on the list.
        packet_retain(p);
        // Step and value together are what test_resume needs: where to go on, and the port the
        // packet came in on.
        tag->step = 1;
        tag->value = port;
        list_insert_tail(&f->parked, &p->queue);
        return 0;
      }
      [[fallthrough]];
    case 1:
      // Flips between the two ports, 0 to 1 and 1 to 0, which works only because the type has
      // exactly two.
      return pvnd_flow_output(flow, port ^ 1, p);
    default:
      // A step this chain does not know. A stale step that was not reset on entry ends up here and
      // shows as a failed call.
      return -1;
  }
}

// Records before running the chain. The chain can enter the next flow within the same call, so
// recording afterwards would list the flows in reverse.
int test_input(struct pvnd_flow *flow, unsigned port, struct packet *p) {
  inputs.push_back({pvnd_node_index(flow->node), port, PVND_TAG(p)->step});
  return test_chain(flow, port, p);
}

// Resume every parked packet where its chain stopped.
int test_resume(struct pvnd_flow *flow) {
  auto *f = reinterpret_cast<struct test_flow *>(flow);
  int result = 0;
  // Packets are parked at the tail and taken from the head, so they leave in the order they
  // arrived. Each is unlinked before its chain runs again.
  while (!list_isempty(&f->parked)) {
    struct packet *p = list_entry(list_pop_head(&f->parked), struct packet, queue);
    // One failure is enough to make the total -1, since -1 has every bit set and stays -1 when
    // ORed with 0.
    result |= test_chain(flow, PVND_TAG(p)->value, p);
    // Gives back the reference taken when the packet was parked; after a successful output this is
    // usually the last one.
    packet_free(p);
  }
  return result;
}

// Lets a test refuse an attachment from inside the type's own slot, with an errno of its choice,
// after the general checks have passed.
int test_attach(struct pvnd_node *node, unsigned, struct pvnd_dev *) {
  auto *t = reinterpret_cast<struct test_node *>(node);
  if (t->attach_errno) {
    errno = t->attach_errno;
    return -1;
  }
  return 0;
}

// Records what arrives and then behaves like the plain slot, so propagation continues and the
// first record is the first MTU that reached this node.
void recording_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  mtus.emplace_back(port, mtu);
  pvnd_node_pass_mtu(flow, port, mtu);
}

constexpr u16 ETH = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
constexpr u16 DOT11 = pvnd_port_type(PVND_ENCAP_DOT11, 0, 0);

// Slots and ports not set here stay zero. The type given is what makes trace lines call these
// nodes "Null".
constexpr struct pvnd_node_desc make_desc(u16 port0, u16 port1, void (*mtu)(struct pvnd_flow *, unsigned, ssize_t)) {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_NULL;
  desc.ports[0] = port0;
  desc.ports[1] = port1;
  desc.ops.destroy = test_destroy;
  desc.ops.attach = test_attach;
  desc.ops.new_flow = test_new_flow;
  desc.ops.destroy_flow = test_destroy_flow;
  desc.ops.tune_flow = test_tune_flow;
  desc.ops.input = test_input;
  desc.ops.mtu = mtu;
  return desc;
}
const struct pvnd_node_desc eth_desc = make_desc(ETH, ETH, pvnd_node_pass_mtu);
const struct pvnd_node_desc recording_desc = make_desc(ETH, ETH, recording_mtu);
const struct pvnd_node_desc dot11_desc = make_desc(DOT11, ETH, pvnd_node_pass_mtu);

// The caller gets the node with one reference. Nodes are numbered from 1 in the order they are
// added to fresh tables, and the tests rely on that when they compare indexes and log text.
struct pvnd_node *make_node(struct pvnd_control *state, const struct pvnd_node_desc &desc = eth_desc) {
  auto *t = static_cast<struct test_node *>(calloc(1, sizeof(struct test_node)));
  pvnd_node_setup(&t->node, &desc, state);
  pvnd_table_add_node(state->table, &t->node);
  return &t->node;
}

Device &FlowCore::device(u32 ifindex, u8 encap, u16 mtu) {
  devices.push_back(std::make_unique<Device>(state, ifindex, encap, mtu));
  return *devices.back();
}

const u8 BSS[6] = {0x02, 0, 0, 0, 0x0b, 1};
const u8 STA[6] = {0x02, 0, 0, 0, 0, 1};

// The 12-byte id is five fixed bytes, then n, then the client address; n = 1 with STA prints as
// 02000000aa01-020000000001. Calling it twice with the same n and client gives two flows with the
// same id.
struct pvnd_flow *new_flow(struct pvnd_node *node, u8 n = 1, const u8 *client = STA) {
  struct pvnd_fid fid;
  memcpy(fid.bytes, "\x02\x00\x00\x00\xaa", 5);
  fid.bytes[5] = n;
  memcpy(fid.bytes + 6, client, 6);
  return node->ops.new_flow(node, BSS, client, &fid);
}

// Wire port a of flow x to port b of flow y, both ways, as the Route node does.
void wire(struct pvnd_flow *x, unsigned a, struct pvnd_flow *y, unsigned b) {
  x->peers[a] = y;
  // Peer ports are signed so that -1 can stand for no port.
  x->peer_ports[a] = static_cast<s8>(b);
  y->peers[b] = x;
  y->peer_ports[b] = static_cast<s8>(a);
}

struct counts {
  u32 packets_in, packets_out;
  u64 bytes_in, bytes_out;
  bool operator==(const counts &) const = default;
};
// Reads a port's counters into plain numbers in the order packets in, packets out, bytes in, bytes
// out. One 100-byte packet received and nothing sent is {1, 0, 100, 0}.
counts of(const struct pvnd_port_mib &port) {
  return {port.packets_in.get(), port.packets_out.get(), port.bytes_in.get(), port.bytes_out.get()};
}
// Lets a failed comparison print the counters in readable form instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const counts &c) {
  return os << "{in " << c.packets_in << "/" << c.bytes_in << ", out " << c.packets_out << "/" << c.bytes_out << "}";
}

// ---- Attaching ----

TEST_F(FlowCore, AttachChecksEncapsulationAndBusyPortsAndChangesNothingOnFailure) {
  Device &eth = device(5), &eth2 = device(6), &radio = device(7, PVND_ENCAP_RADIOTAP);
  struct pvnd_node *node = make_node(state, eth_desc);
  ASSERT_EQ(pvnd_node_attach(node, 0, eth.get()), 0);
  // One reference from the creator and one from the attachment.
  EXPECT_EQ(eth->_refcount, 2);
  EXPECT_EQ(node->mib.ifindexes[0].get(), 5u);
  EXPECT_EQ(pvnd_node_of_dev_link(eth->nodes[0]._next, 0), node);

  // Attaching the same device to the same port again changes nothing.
  EXPECT_EQ(pvnd_node_attach(node, 0, eth.get()), 0);
  EXPECT_EQ(eth->_refcount, 2);

  // Each row trips a different check: unlike encapsulation, a port that already has another
  // device, a device already on another port of the same node, and a refusal by the type's slot. A
  // null message leaves the log unchecked for that row.
  struct {
    unsigned port;
    struct pvnd_dev *dev;
    int attach_errno;
    int expected_errno;
    const char *message;
  } failures[] = {
      {1, radio.get(), 0, EINVAL, "Port encapsulation mismatch between node 1 port 1 and device 7"},
      {0, eth2.get(), 0, EBUSY, "Node 1 already attached to device 6 on port 0"},
      {1, eth.get(), 0, EBUSY, "Device 5 already attached to node 1 port 1"},
      {1, eth2.get(), EADDRINUSE, EADDRINUSE, nullptr},
  };
  for (const auto &f : failures) {
    logged.clear();
    reinterpret_cast<struct test_node *>(node)->attach_errno = f.attach_errno;
    errno = 0;
    EXPECT_EQ(pvnd_node_attach(node, f.port, f.dev), -1);
    EXPECT_EQ(errno, f.expected_errno);
    if (f.message) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], f.message);
    }
    // Checked after each row, including the one that tries port 0: port 1 must show no trace of a
    // failed attempt.
    EXPECT_EQ(node->devices[1], nullptr);
    EXPECT_EQ(node->mib.ifindexes[1].get(), 0u);
  }
  // A failed attach must not keep a reference it took on the way.
  EXPECT_EQ(eth->_refcount, 2);
  EXPECT_EQ(eth2->_refcount, 1);
  EXPECT_EQ(radio->_refcount, 1);
  EXPECT_TRUE(list_isempty(&eth->nodes[1]));

  // Detaching drops the reference; the last one destroys the device.
  pvnd_node_detach(node, 0);
  EXPECT_EQ(eth->_refcount, 1);
  EXPECT_EQ(node->mib.ifindexes[0].get(), 0u);
  EXPECT_TRUE(list_isempty(&eth->nodes[0]));
  // The last row left the slot set to fail, so it has to be cleared before an attach can succeed.
  reinterpret_cast<struct test_node *>(node)->attach_errno = 0;
  ASSERT_EQ(pvnd_node_attach(node, 1, eth2.get()), 0);
  pvnd_dev_release(eth2.get());  // the creator's reference
  EXPECT_FALSE(eth2.t.destroyed);
  pvnd_node_detach(node, 1);
  EXPECT_TRUE(eth2.t.destroyed);
}

// ---- Packets between flow ports ----

TEST_F(FlowCore, PacketCrossesPeerFlowsAndLeavesThroughTheDevice) {
  Device &eth = device(5);
  struct pvnd_node *x = make_node(state);
  struct pvnd_node *y = make_node(state);
  // Attached before the flow is made, so that flow initialisation finds the device and fills in
  // eth_ifindex.
  ASSERT_EQ(pvnd_node_attach(y, 1, eth.get()), 0);
  struct pvnd_flow *a = new_flow(x, 1);
  struct pvnd_flow *b = new_flow(y, 2);
  // The path under test is in at a port 0, out at a port 1, in at b port 0, out at b port 1, then
  // to the device.
  wire(a, 1, b, 0);
  EXPECT_EQ(b->mib.eth_ifindex.get(), 5u);  // the Ethernet port's device
  EXPECT_EQ(a->mib.eth_ifindex.get(), 0u);
  Subscriber in_tap(&y->input_subs[0]);
  Subscriber out_tap(&y->output_subs[1]);
  Subscriber other_port(&y->output_subs[0]);

  clock_now = {1234, 0};
  struct packet *p = packet(100);
  // If the input did not reset the step to 0, the chain would take its default branch and return
  // -1.
  PVND_TAG(p)->step = 5;  // left over from an earlier chain
  EXPECT_EQ(pvnd_flow_input(a, 0, p), 0);
  packet_free(p);

  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].node, 1u);
  EXPECT_EQ(inputs[0].step, 0);
  EXPECT_EQ(inputs[1].node, 2u);
  EXPECT_EQ(inputs[1].port, 0u);
  EXPECT_EQ(inputs[1].step, 0);
  ASSERT_EQ(eth.t.sent.size(), 1u);
  EXPECT_EQ(eth.t.sent[0].first, b);
  EXPECT_EQ(eth.t.sent[0].second, b->txparams[1]);
  EXPECT_EQ(eth.t.steps[0], 0);

  // Each hop counts once in the node and once in the flow, as input on port 0 and output on port
  // 1. The device counts output only, and the test's transmit slot does no counting, so that row
  // shows the caller does it.
  struct {
    const struct pvnd_port_mib &port;
    counts expected;
  } rows[] = {
      {x->mib.ports[0], {1, 0, 100, 0}}, {x->mib.ports[1], {0, 1, 0, 100}},
      {a->mib.ports[0], {1, 0, 100, 0}}, {a->mib.ports[1], {0, 1, 0, 100}},
      {y->mib.ports[0], {1, 0, 100, 0}}, {y->mib.ports[1], {0, 1, 0, 100}},
      {b->mib.ports[0], {1, 0, 100, 0}}, {b->mib.ports[1], {0, 1, 0, 100}},
      {eth->mib.port, {0, 1, 0, 100}},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(of(rows[i].port), rows[i].expected) << "row " << i;
  EXPECT_EQ(a->mib.active.get(), 1234u);
  EXPECT_EQ(b->mib.active.get(), 1234u);

  auto in = in_tap.messages();
  ASSERT_EQ(in.size(), 1u);
  // The message carries the whole packet: 127 bytes, of which the packet makes up 100.
  ASSERT_EQ(in[0].size(), 27u + 100);
  const auto *msg = reinterpret_cast<const struct portvaned_msg *>(in[0].data());
  EXPECT_EQ(msg->code.get(), PVND_MSG_INPUT);
  EXPECT_EQ(msg->u.port_packet.node.get(), 2u);
  EXPECT_EQ(msg->u.port_packet.fid, b->mib.fid);
  EXPECT_EQ(msg->u.port_packet.port, 0);
  EXPECT_EQ(msg->u.port_packet.encap, PVND_ENCAP_ETHERNET);
  EXPECT_EQ(out_tap.codes(), std::vector<u32>{PVND_MSG_OUTPUT});
  EXPECT_TRUE(other_port.codes().empty());
}

// The flow has no peer, no chain head and no device on port 1, so output has no way on. It still
// counts as output before it is dropped, and only drop subscribers of that port hear of it.
TEST_F(FlowCore, PacketWithNowhereToGoIsCountedAndDropped) {
  struct pvnd_node *x = make_node(state);
  struct pvnd_flow *a = new_flow(x);
  Subscriber drop(&x->drop_subs[1]);
  Subscriber drop_other(&x->drop_subs[0]);
  struct packet *p = packet(64);
  EXPECT_EQ(pvnd_flow_output(a, 1, p), -1);
  EXPECT_EQ(p->_refcount, 1);  // the caller's reference is untouched
  packet_free(p);
  EXPECT_EQ(of(x->mib.ports[1]), (counts{0, 1, 0, 64}));
  EXPECT_EQ(of(a->mib.ports[1]), (counts{0, 1, 0, 64}));
  auto messages = drop.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(reinterpret_cast<const struct portvaned_msg *>(messages[0].data())->code.get(), PVND_MSG_DROP);
  EXPECT_EQ(messages[0][24], 1);
  EXPECT_TRUE(drop_other.codes().empty());
}

TEST_F(FlowCore, MemberFlowLeavesThroughThePortOfItsChainHead) {
  Device &eth = device(8);
  struct pvnd_node *member_node = make_node(state);
  struct pvnd_node *route_node = make_node(state);
  ASSERT_EQ(pvnd_node_attach(route_node, 1, eth.get()), 0);
  // Made first, so this flow holds the table entry for the id that both flows share.
  struct pvnd_flow *head = new_flow(route_node, 1);
  struct pvnd_flow *member = new_flow(member_node, 1);  // same id: not indexed
  EXPECT_EQ(pvnd_table_find_flow(tables(), &member->mib.fid), head);
  pvnd_flow_chain_join(head, member);
  member->head = head;
  // With no peer set, a member's peer port names the port of the head through which its packets go
  // on: port 0 of the member continues at port 1 of the head.
  member->peer_ports[0] = 1;
  // The search goes by node index and works from either end of the chain; an index with no flow in
  // the chain gives null.
  EXPECT_EQ(pvnd_flow_chain_find(head, pvnd_node_index(member_node)), member);
  EXPECT_EQ(pvnd_flow_chain_find(member, pvnd_node_index(route_node)), head);
  EXPECT_EQ(pvnd_flow_chain_find(member, 99), nullptr);
  Subscriber head_tap(&route_node->output_subs[1]);
  Subscriber member_tap(&member_node->output_subs[0]);

  struct packet *p = packet(80);
  EXPECT_EQ(pvnd_flow_output(member, 0, p), 0);
  packet_free(p);
  // The packet is counted and tapped twice, once as output of the member and once as output of the
  // head, but is transmitted once, as the head's.
  EXPECT_EQ(of(member->mib.ports[0]), (counts{0, 1, 0, 80}));
  EXPECT_EQ(of(head->mib.ports[1]), (counts{0, 1, 0, 80}));
  EXPECT_EQ(of(route_node->mib.ports[1]), (counts{0, 1, 0, 80}));
  EXPECT_EQ(member_tap.codes(), std::vector<u32>{PVND_MSG_OUTPUT});
  EXPECT_EQ(head_tap.codes(), std::vector<u32>{PVND_MSG_OUTPUT});
  ASSERT_EQ(eth.t.sent.size(), 1u);
  EXPECT_EQ(eth.t.sent[0].first, head);
  EXPECT_EQ(eth.t.sent[0].second, head->txparams[1]);

  // A member without a continuation drops.
  member->peer_ports[1] = -1;
  p = packet(10);
  EXPECT_EQ(pvnd_flow_output(member, 1, p), -1);
  packet_free(p);
  // The test set this pointer by hand and takes it back by hand. Leaving the chain is part of
  // destroying the flow, as the lookup below confirms.
  member->head = nullptr;
  member->node->ops.destroy_flow(member);
  EXPECT_EQ(pvnd_flow_chain_find(head, pvnd_node_index(member_node)), nullptr);
}

TEST_F(FlowCore, ParkedPacketResumesAtItsStepAndKeepsItsOwnReference) {
  Device &eth = device(5);
  struct pvnd_node *x = make_node(state);
  ASSERT_EQ(pvnd_node_attach(x, 1, eth.get()), 0);
  auto *f = reinterpret_cast<struct test_flow *>(new_flow(x));
  f->mode = PARK;
  struct packet *p = packet(60);
  EXPECT_EQ(pvnd_flow_input(&f->flow, 0, p), 0);
  packet_free(p);  // the caller lets go; the parked reference keeps it
  EXPECT_EQ(mempool_used(pool), 1u);
  EXPECT_TRUE(eth.t.sent.empty());
  // Reading the tag after packet_free is allowed here only because the parked reference keeps the
  // packet alive.
  EXPECT_EQ(PVND_TAG(p)->step, 1);

  // The saved value is port 0, so step 1 sends the packet out of port 1, where the device is.
  EXPECT_EQ(test_resume(&f->flow), 0);
  ASSERT_EQ(eth.t.sent.size(), 1u);
  EXPECT_EQ(eth.t.steps[0], 0);  // the output hand-over restarts the next chain
  EXPECT_EQ(of(x->mib.ports[1]), (counts{0, 1, 0, 60}));
  EXPECT_EQ(mempool_used(pool), 0u);

  // A packet still parked when the flow goes is released with it.
  p = packet(60);
  pvnd_flow_input(&f->flow, 0, p);
  packet_free(p);
  // The flow's destructor frees the parked packet; TearDown would report it as leaked otherwise.
  f->flow.node->ops.destroy_flow(&f->flow);
}

// ---- Update reports on the data path ----

TEST_F(FlowCore, DataPathUpdateNeedsSubscribersTimeAndGrowth) {
  struct pvnd_node *x = make_node(state);
  auto *f = reinterpret_cast<struct test_flow *>(new_flow(x));
  struct pvnd_flow *flow = &f->flow;
  f->mode = SINK;  // only the input side counts
  clock_now = {2000, 0};
  // Stores the current counters and the current time as the base that later growth and delay are
  // measured from.
  pvnd_flow_snapshot(flow);
  const u32 t0 = clock_ms();

  // Sets the clock to a time in milliseconds and passes one packet in. The clock takes seconds and
  // microseconds, so 7001 ms becomes {7, 1000}.
  auto send = [&](u32 at_ms, u32 length) {
    clock_now = {static_cast<s64>(at_ms / 1000), static_cast<s64>(at_ms % 1000) * 1000};
    struct packet *p = packet(length);
    pvnd_flow_input(flow, 0, p);
    packet_free(p);
  };

  // Without Update subscribers nothing is reported, however long and much.
  send(t0 + 5000, 100);
  EXPECT_EQ(flow->reported, t0);
  EXPECT_EQ(flow->snapshot[0].bytes_in, 0u);

  Subscriber update(&x->update_subs);
  Subscriber global(&state->update_subs);
  pvnd_flow_snapshot(flow);  // at t0 + 5000, 100 bytes
  const u32 t1 = clock_ms();
  // The count is now 200 against a snapshot of 100, so growth is sufficient and only the delay
  // holds the report back.
  send(t1 + 1000, 100);  // not more than 1000 ms later
  EXPECT_TRUE(update.codes().empty());
  send(t1 + 1001, 100);  // 200 bytes grew by 300 over a snapshot of 100
  // Reading the codes also empties the subscriber, so each check sees only what arrived since the
  // previous one.
  EXPECT_EQ(update.codes(), std::vector<u32>{PVND_MSG_NEW_FLOW});
  EXPECT_EQ(global.codes(), std::vector<u32>{PVND_MSG_NEW_FLOW});
  // A report takes a new snapshot, so the next one is measured from 300 bytes.
  EXPECT_EQ(flow->snapshot[0].bytes_in, 300u);

  // Growth of exactly 1/128 of the snapshot is not enough; one byte more is.
  flow->mib.ports[0].bytes_in.set(16384);
  pvnd_flow_snapshot(flow);
  const u32 t2 = clock_ms();
  // The threshold is 16384 / 128 = 128 bytes. The delay is already long enough, so an empty result
  // here can only come from the growth test.
  send(t2 + 2000, 128);
  EXPECT_TRUE(update.codes().empty());
  // Brings the growth to 129 bytes, one above the threshold.
  send(t2 + 2001, 1);
  EXPECT_EQ(update.codes(), std::vector<u32>{PVND_MSG_NEW_FLOW});

  // With a snapshot of 0 any growth reports.
  flow->mib.ports[0].bytes_in.set(0);
  pvnd_flow_snapshot(flow);
  const u32 t3 = clock_ms();
  // The threshold is 0 / 128 = 0, and a single byte exceeds it.
  send(t3 + 1001, 1);
  EXPECT_EQ(update.codes(), std::vector<u32>{PVND_MSG_NEW_FLOW});
}

TEST_F(FlowCore, UpdateTimeTestSurvivesTheClockWrap) {
  struct pvnd_node *x = make_node(state);
  auto *f = reinterpret_cast<struct test_flow *>(new_flow(x));
  f->mode = SINK;
  Subscriber update(&x->update_subs);
  // The stored time lies just before the 32-bit millisecond wrap.
  f->flow.reported = 0xffffff00u;
  // In 32 bits the clock now reads 0x400 = 1024 ms, which is smaller than the stored time. The
  // stored time lies 256 ms before the wrap, so the unsigned difference is 1024 + 256 = 1280 ms,
  // above the 1000 needed.
  clock_now = {static_cast<s64>((0x100000000ull + 0x400) / 1000), static_cast<s64>((0x100000000ull + 0x400) % 1000) * 1000};
  struct packet *p = packet(10);
  pvnd_flow_input(&f->flow, 0, p);
  packet_free(p);
  EXPECT_EQ(update.codes(), std::vector<u32>{PVND_MSG_NEW_FLOW});
}

// ---- MTU ----

TEST_F(FlowCore, MtuPropagatesThroughPeersClampedToTheProtocolRange) {
  Device &eth = device(5, PVND_ENCAP_ETHERNET, 1514);
  struct pvnd_node *x = make_node(state);
  struct pvnd_node *y = make_node(state, recording_desc);
  ASSERT_EQ(pvnd_node_attach(x, 0, eth.get()), 0);
  struct pvnd_flow *a = new_flow(x, 1);
  struct pvnd_flow *b = new_flow(y, 2);
  wire(a, 1, b, 0);
  // An MTU is only ever lowered in the steps below, so the ports start at the largest 16-bit value
  // to make each change visible.
  for (struct pvnd_flow *f : {a, b})
    for (auto &port : f->mib.ports)
      port.mtu.set(0xffff);

  // 70000 arriving on port 0 of the two-port type.
  x->ops.mtu(a, 0, 70000);
  EXPECT_EQ(a->mib.ports[1].mtu.get(), 0xffff);
  EXPECT_EQ(b->mib.ports[0].mtu.get(), 0xffff);
  // The value went out of a port 1, was cut to 65535, and reached b on port 0, where the recording
  // slot saw it already clamped.
  ASSERT_EQ(mtus.size(), 1u);
  EXPECT_EQ(mtus[0], (std::pair<unsigned, ssize_t>{0, 65535}));

  // The MTUs of a flow come from the devices of its ports.
  mtus.clear();
  pvnd_flow_update_mtu(a);
  // The device on port 0 of the first node sets 1514 there; the slots carry it to a port 1, across
  // to b port 0 and on to b port 1.
  EXPECT_EQ(a->mib.ports[0].mtu.get(), 1514);
  EXPECT_EQ(a->mib.ports[1].mtu.get(), 1514);
  EXPECT_EQ(b->mib.ports[0].mtu.get(), 1514);
  EXPECT_EQ(b->mib.ports[1].mtu.get(), 1514);
  ASSERT_FALSE(mtus.empty());
  EXPECT_EQ(mtus[0], (std::pair<unsigned, ssize_t>{0, 1514}));
  // Ports not in use keep their MTU.
  EXPECT_EQ(a->mib.ports[2].mtu.get(), 0xffff);

  // A negative MTU becomes 0; a larger one later does not raise it.
  pvnd_flow_output_mtu(a, 1, -5);
  EXPECT_EQ(a->mib.ports[1].mtu.get(), 0);
  EXPECT_EQ(b->mib.ports[0].mtu.get(), 0);
  pvnd_flow_output_mtu(a, 1, 1400);
  EXPECT_EQ(a->mib.ports[1].mtu.get(), 0);
}

// ---- Flow set-up, tuning and teardown ----

TEST_F(FlowCore, FlowInitTakesPortTypesAndTheFirstEthernetDevice) {
  Device &eth = device(12);
  struct pvnd_node *node = make_node(state, dot11_desc);
  ASSERT_EQ(pvnd_node_attach(node, 1, eth.get()), 0);
  // Built by hand rather than through the new_flow slot, so that the flow can hold old values
  // before initialisation and show which ones survive.
  auto *f = static_cast<struct test_flow *>(calloc(1, sizeof(struct test_flow)));
  f->flow.mib.flags.set(0xffff);
  f->flow.mib.ports[0].type.set(0x007f);  // low flag bits are the flow's own
  f->flow.mib.value.set(9);
  struct pvnd_fid fid = {};
  fid.bytes[0] = 2;
  clock_now = {77, 0};
  EXPECT_EQ(pvnd_flow_init(&f->flow, node, BSS, STA, &fid), nullptr);
  // The destroy_flow slot walks this list, so it has to be a valid empty list even for a flow made
  // by hand.
  list_init(&f->parked);
  EXPECT_EQ(f->flow.mib.flags.get(), (0xffff & PVND_FLOW_INIT_KEEP) | PVND_FLOW_INIT_SET);
  // The type of the port comes from the node's description, with the low bits that were already
  // set kept. Port 1 had none set and gets the bare type.
  EXPECT_EQ(f->flow.mib.ports[0].type.get(), DOT11 | 0x007f);
  EXPECT_EQ(f->flow.mib.ports[1].type.get(), ETH);
  EXPECT_EQ(f->flow.mib.eth_ifindex.get(), 12u);
  EXPECT_EQ(f->flow.mib.value.get(), 0u);
  EXPECT_EQ(f->flow.mib.created.get(), 77u);
  EXPECT_EQ(f->flow.mib.node.get(), pvnd_node_index(node));
  // The creator's reference plus one held by the new flow.
  EXPECT_EQ(node->_refcount, 2);
  EXPECT_EQ(pvnd_table_find_flow(tables(), &fid), &f->flow);
}

TEST_F(FlowCore, TuneReindexesTheFlowAndTellsDeleteSubscribers) {
  struct pvnd_node *x = make_node(state);
  auto *f = reinterpret_cast<struct test_flow *>(new_flow(x));
  struct pvnd_flow *flow = &f->flow;
  Subscriber del(&x->delete_subs);
  Subscriber global(&state->delete_subs);
  struct pvnd_flow_mib mib = {};
  mib.vlan.set(42);
  mib.value.set(0x1234);
  // Offers every bit, so any flag that does not change is one that tuning refuses to take.
  mib.flags.set(0xffff);
  mib.ipv4[0] = 10;
  mib.ipv4[3] = 1;
  // More than a flow can hold; the count is expected to be cut to 8.
  mib.num_ipv6 = 200;
  const u16 before = flow->mib.flags.get();
  pvnd_flow_tune(flow, &mib);
  // Subscribers receive a Delete-Flow although the flow lives on: it can still be found by its id,
  // and now by its new VLAN and IPv4 address too.
  EXPECT_EQ(del.codes(), std::vector<u32>{PVND_MSG_DELETE_FLOW});
  EXPECT_EQ(global.codes(), std::vector<u32>{PVND_MSG_DELETE_FLOW});
  EXPECT_EQ(pvnd_table_find_flow(tables(), &flow->mib.fid), flow);
  EXPECT_EQ(pvnd_table_find_inet_flow(tables(), 0, 42, mib.ipv4), flow);
  EXPECT_EQ(flow->mib.vlan.get(), 42);
  EXPECT_EQ(flow->mib.value.get(), 0x1234u);
  EXPECT_EQ(flow->mib.num_ipv6, 8);
  // Bits 8 and 2-0 keep their values.
  EXPECT_EQ(flow->mib.flags.get(), static_cast<u16>(0xfef8 | (before & 0x0107)));
  EXPECT_EQ(f->tuned, 1u);
}

TEST_F(FlowCore, ReferenceAndUserCounts) {
  Subscriber global(&state->delete_subs);
  struct pvnd_node *x = make_node(state);
  EXPECT_EQ(x->_refcount, 1);
  struct pvnd_flow *a = new_flow(x, 1);
  struct pvnd_flow *b = new_flow(x, 2);
  // One for the creator and one for each of the two flows.
  EXPECT_EQ(x->_refcount, 3);
  // Linked by hand so that the test can see the flow's destruction unlink it.
  list_insert_tail(&state->flows, &a->flows_link);

  // The users' reference goes; the flows keep the node.
  pvnd_node_release(x);
  EXPECT_EQ(x->_refcount, 2);
  EXPECT_EQ(pvnd_table_find_node(tables(), 1), x);
  EXPECT_TRUE(global.codes().empty());

  x->ops.destroy_flow(a);
  EXPECT_TRUE(list_isempty(&state->flows));
  EXPECT_EQ(global.codes(), std::vector<u32>{PVND_MSG_DELETE_FLOW});
  // The last flow's reference destroys the node: Delete-Flow, then Delete-Node.
  x->ops.destroy_flow(b);
  // Dropping the last reference runs the type's destroy slot, so x and b are freed here and only
  // the tables may be asked about them.
  EXPECT_EQ(global.codes(), (std::vector<u32>{PVND_MSG_DELETE_FLOW, PVND_MSG_DELETE_NODE}));
  EXPECT_EQ(pvnd_table_find_node(tables(), 1), nullptr);
  EXPECT_EQ(pvnd_table_count_flows(tables()), 0u);
}

TEST_F(FlowCore, PurgeEmptiesEverySubscriberListAndDetaches) {
  Device &eth = device(5);
  struct pvnd_node *x = make_node(state);
  ASSERT_EQ(pvnd_node_attach(x, 0, eth.get()), 0);
  // The subscribers go out of scope after the node's memory has been freed, so purging must have
  // unlinked each of them from the node's lists by then.
  Subscriber in(&x->input_subs[0]), out(&x->output_subs[1]), drop(&x->drop_subs[0]);
  Subscriber upd(&x->update_subs), del(&x->delete_subs), priv(&x->private_subs);
  // This is the only reference, so the release runs test_destroy and with it the purge.
  pvnd_node_release(x);
  EXPECT_EQ(del.codes(), std::vector<u32>{PVND_MSG_DELETE_NODE});
  EXPECT_EQ(eth->_refcount, 1);
  EXPECT_TRUE(list_isempty(&eth->nodes[0]));
}

// make_node leaves one reference, which breaks the purge's precondition of 0. The call runs in a
// child process, so the abort does not touch this test's tables.
TEST_F(FlowCore, PurgeOfAReferencedNodeAborts) {
  struct pvnd_node *x = make_node(state);
  EXPECT_DEATH(pvnd_node_purge(x), "node->_refcount == 0");
}

// ---- Multicast groups ----

TEST_F(FlowCore, JoiningTwiceKeepsOneRecordAndLeavingAllLogsEach) {
  struct pvnd_node *x = make_node(state);
  struct pvnd_flow *flow = new_flow(x);
  const u8 g1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
  const u8 g2[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0xfb};
  EXPECT_EQ(pvnd_flow_join_group(flow, g1), 0);
  // Joining again succeeds but adds neither a record nor a log line: three joins leave two
  // records.
  EXPECT_EQ(pvnd_flow_join_group(flow, g1), 0);
  EXPECT_EQ(pvnd_flow_join_group(flow, g2), 0);
  EXPECT_EQ(mempool_used(state->group_pool), 2u);
  EXPECT_EQ(count_logged("Flow 02000000aa01-020000000001 joined multicast group 01:00:5e:00:00:fb"), 1u);
  EXPECT_EQ(pvnd_table_match_group(tables(), 0, g1), 1u);

  logged.clear();
  // A null address means every group the flow is in, with one log line for each.
  pvnd_flow_leave_group(flow, nullptr);
  EXPECT_EQ(count_logged("Flow 02000000aa01-020000000001 left multicast group "), 2u);
  EXPECT_EQ(mempool_used(state->group_pool), 0u);
  EXPECT_TRUE(list_isempty(&flow->groups));
  EXPECT_EQ(pvnd_table_match_group(tables(), 0, g1), 0u);

  // Leaving a group the flow is not in does nothing.
  logged.clear();
  pvnd_flow_leave_group(flow, g1);
  EXPECT_TRUE(logged.empty());
}

TEST_F(FlowCore, JoinWithTheGroupPoolExhaustedFailsLoggedAndChangesNothing) {
  struct pvnd_node *x = make_node(state);
  struct pvnd_flow *flow = new_flow(x);
  // A pool of one block that cannot grow.
  struct mempool_config config = {};
  config.flags = MEMPOOL_F_SINGLE;
  config.block_size = sizeof(struct pvnd_group);
  struct mempool *small = mempool_new(sizeof(struct pvnd_group), &config, "struct pvnd_group");
  ASSERT_NE(small, nullptr);
  // Swapped while the flow is in no group, so no record from the usual pool can end up in the
  // small one.
  struct mempool *saved_pool = state->group_pool;
  state->group_pool = small;

  // Distinct groups until the pool runs out.
  u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x01, 0x00};
  u32 joined = 0;
  int result = 0;
  // The bound makes a pool that keeps growing fail the test instead of looping for ever.
  for (; joined < 64; ++joined) {
    // Each address must be new, because joining a group again succeeds without allocating
    // anything.
    group[5] = static_cast<u8>(joined);
    logged.clear();
    errno = 0;
    result = pvnd_flow_join_group(flow, group);
    if (result < 0)
      break;
  }
  ASSERT_EQ(result, -1) << "the pool never ran out";
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(logged, std::vector<std::string>{"Memory allocation failed"});
  size_t records = 0;
  list_foreach(pos, &flow->groups) ++records;
  // The break skips the increment, so joined counts the successes only, and the failed attempt
  // must have left no record behind.
  EXPECT_EQ(records, joined);
  EXPECT_EQ(pvnd_table_find_group(tables(), 0, 0, group), nullptr);
  EXPECT_EQ(pvnd_table_match_group(tables(), 0, group), 0u);

  // The records have to go back to the pool they came from, so the flow leaves its groups before
  // the usual pool is restored and the small one deleted.
  pvnd_flow_leave_group(flow, nullptr);
  state->group_pool = saved_pool;
  mempool_delete(small);
}

// ---- Traces ----

TEST_F(FlowCore, TraceLinesOnlyForTheTraceMac) {
  struct pvnd_node *x = make_node(state);
  auto *f = reinterpret_cast<struct test_flow *>(new_flow(x));
  f->mode = SINK;
  log_config.level = 5;
  struct packet *p = packet(42);
  pvnd_flow_input(&f->flow, 0, p);
  EXPECT_TRUE(logged.empty());  // no trace MAC
  // Same address as the flow's client, so the flow now qualifies for tracing. TearDown restores
  // the whole log configuration, including this field.
  memcpy(log_config.trace_mac, STA, 6);
  pvnd_flow_input(&f->flow, 0, p);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Null 1 port 0 encap Ethernet flow 02000000aa01-020000000001: input 42 bytes");
  logged.clear();
  // One level lower and the line disappears, although the address still matches.
  log_config.level = 4;
  pvnd_flow_input(&f->flow, 0, p);
  EXPECT_TRUE(logged.empty());
  packet_free(p);
}

// The set of flow ports against a counting model, through growth, ports
// that share probe runs (many flows on few ports, then spread) and every
// order of removal: a port is found exactly while some flow still uses it.
TEST(NodePorts, FoundExactlyWhileUsed) {
  struct pvnd_node_ports set = {};
  // Maps each port to the number of flows using it. Ports at zero are erased, so the map's size is
  // the number of distinct ports.
  std::map<u16, u32> model;
  // A fixed seed, so a failing run can be repeated exactly.
  std::mt19937 random(7);
  // Few ports give high use counts, the wide ranges force growth, and the last phase works a
  // narrow range while the set is still full.
  const struct {
    u32 ports;  // ports drawn from 1..ports
    u32 steps;
  } phases[] = {{8, 2000}, {40000, 20000}, {65535, 20000}, {300, 5000}};
  for (const auto &phase : phases) {
    for (u32 step = 0; step < phase.steps; step++) {
      const u16 port = static_cast<u16>(1 + random() % phase.ports);
      // Two steps in three add, so the set keeps filling while removals are mixed in.
      if (random() % 3 != 0) {
        ASSERT_EQ(pvnd_node_ports_add(&set, port), 0);
        model[port]++;
      } else {
        // The port may not be in use at all; the set must then ignore the call, as the model does.
        pvnd_node_ports_del(&set, port);
        if (auto it = model.find(port); it != model.end() && --it->second == 0)
          model.erase(it);
      }
    }
    // The counter is wider than a port on purpose: a 16-bit one would wrap from 0xffff to 0 and
    // never end the loop.
    for (u32 port = 0; port <= 0xffff; port++)
      ASSERT_EQ(pvnd_node_ports_has(&set, static_cast<u16>(port)), model.count(static_cast<u16>(port)) != 0) << port;
    // Counts distinct ports and not uses: a port added three times adds one.
    EXPECT_EQ(set.used, model.size());
    EXPECT_LE(2 * set.used, set.size) << "probe runs stay short";
  }
  // Everything taken out again, in a shuffled order.
  std::vector<u16> uses;
  // Each port is listed once per use, so it must stay in the set until its last removal.
  for (const auto &[port, count] : model)
    uses.insert(uses.end(), count, port);
  std::shuffle(uses.begin(), uses.end(), random);
  for (u16 port : uses)
    pvnd_node_ports_del(&set, port);
  EXPECT_EQ(set.used, 0u);
  for (u32 port = 0; port <= 0xffff; port++)
    ASSERT_FALSE(pvnd_node_ports_has(&set, static_cast<u16>(port))) << port;
  // Port 0 is no port of a flow; removing what is not there changes nothing.
  ASSERT_EQ(pvnd_node_ports_add(&set, 0), 0);
  EXPECT_FALSE(pvnd_node_ports_has(&set, 0));
  pvnd_node_ports_del(&set, 4789);
  // Freed twice on purpose: the first call must leave the set in a state that the second accepts.
  pvnd_node_ports_free(&set);
  pvnd_node_ports_free(&set);
}

}  // namespace

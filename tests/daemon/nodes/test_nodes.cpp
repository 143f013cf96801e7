// The Null and Policer nodes on their own: what their constructors build,
// how packets cross them, and the Policer's token buckets and volumes under
// a clock that the test drives to the microsecond.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/nodes/null.h"
#include "daemon/nodes/policer.h"
#include "daemon/core/table.h"
#include "ipc/userver.h"
#include "tests/common/daemon_state.h"

namespace {

const u8 BSS[6] = {0x02, 0, 0, 0, 0x0b, 1};
const u8 STA[6] = {0x02, 0, 0, 0, 0, 7};

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_table_state("nodes");
    ASSERT_NE(state->server, nullptr);
    pool = packet_pool_new(nullptr);
    saved_config = log_config;
    log_config.level = -3;  // the data path is quiet here
    at(1000, 0);
  }
  void TearDown() override {
    free_table_state(state);
    EXPECT_EQ(mempool_used(pool), 0u) << "packets leaked";
    mempool_delete(pool);
    log_config = saved_config;
    clock_update();
  }

  // Set the cached clock.
  static void at(s64 sec, s64 usec) { clock_now = {sec + usec / 1000000, usec % 1000000}; }
  // Advance the cached clock by microseconds.
  static void advance(s64 usec) { at(clock_now.sec, clock_now.usec + usec); }

  struct pvnd_flow *flow_of(struct pvnd_node *node) {
    struct pvnd_fid fid;
    memcpy(fid.bytes, BSS, 6);
    memcpy(fid.bytes + 6, STA, 6);
    return node->ops.new_flow(node, BSS, STA, &fid);
  }

  // A packet of length bytes, each its own index, through port of a flow:
  // the input's result. The packet is released afterwards, as callers do.
  int send(struct pvnd_flow *flow, unsigned port, u32 length) {
    struct packet *p = packet_alloc(pool, length);
    EXPECT_NE(p, nullptr);
    for (u32 i = 0; i < length; i++)
      p->data[i] = static_cast<u8>(i);
    int result = pvnd_flow_input(flow, port, p);
    packet_free(p);
    return result;
  }

  // Install rate, burst and volume for one direction, nothing for the other.
  static void install(struct pvnd_flow *flow, unsigned d, u32 rate, u32 burst, u32 volume) {
    struct pvnd_quota q[2] = {};
    flow->node->ops.ctl->get_quota(flow, q);
    q[d].rate.set(rate);
    q[d].burst.set(burst);
    q[d].volume.set(volume);
    ASSERT_EQ(flow->node->ops.ctl->install_quota(flow, q), 0);
  }

  static struct pvnd_policer_flow *policer(struct pvnd_flow *flow) {
    return reinterpret_cast<struct pvnd_policer_flow *>(flow);
  }

  struct pvnd_control *state = nullptr;
  struct mempool *pool = nullptr;
  struct log_config saved_config;
};

constexpr u16 ETH = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

// ---- Both types ----

TEST_F(Nodes, ConstructorsBuildTwoEthernetPortsAndIndexTheNode) {
  struct {
    const char *name;
    struct pvnd_node *(*create)(struct pvnd_control *);
    u8 type;
    bool ctl;
  } cases[] = {
      {"null", pvnd_null_create, PVND_NODE_NULL, false},
      {"policer", pvnd_policer_create, PVND_NODE_POLICER, true},
  };
  u32 index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct pvnd_node *node = c.create(state);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->mib.type, c.type);
    EXPECT_EQ(node->mib.index.get(), ++index);
    EXPECT_EQ(pvnd_table_find_node(state->table, index), node);
    EXPECT_EQ(node->_refcount, 1);
    EXPECT_EQ(node->mib.ports[0].type.get(), ETH);
    EXPECT_EQ(node->mib.ports[1].type.get(), ETH);
    EXPECT_EQ(node->mib.ports[2].type.get(), 0);
    EXPECT_EQ(node->mib.ports[3].type.get(), 0);
    EXPECT_EQ(node->ops.mtu, pvnd_node_pass_mtu);
    ASSERT_EQ(node->ops.ctl != nullptr, c.ctl);
    if (c.ctl) {
      // Only the quota slots are set.
      const auto *slots = reinterpret_cast<void *const *>(node->ops.ctl);
      for (u32 i = 0; i < PVND_NODE_OPS; i++)
        EXPECT_EQ(slots[i] != nullptr, i == 17 || i == 18) << "slot " << i;
    }
    // A flow holds the node, and the node lasts until the flow has gone.
    struct pvnd_flow *flow = flow_of(node);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(node->_refcount, 2);
    pvnd_node_release(node);
    EXPECT_EQ(pvnd_table_find_node(state->table, index), node);
    node->ops.destroy_flow(flow);
    EXPECT_EQ(pvnd_table_find_node(state->table, index), nullptr);
  }
}

TEST_F(Nodes, PacketsCrossToTheOtherPortUnchanged) {
  for (auto create : {pvnd_null_create, pvnd_policer_create}) {
    struct pvnd_node *node = create(state);
    struct pvnd_flow *flow = flow_of(node);
    SCOPED_TRACE(pvnd_type_name(node->mib.type));
    Subscriber out0(&node->output_subs[0]), out1(&node->output_subs[1]);
    Subscriber drop1(&node->drop_subs[1]);
    // With no device on the other port the packet ends on its Drop tap.
    EXPECT_EQ(send(flow, 0, 100), -1);
    EXPECT_EQ(send(flow, 1, 60), -1);
    EXPECT_EQ(send(flow, 1, 61), -1);
    auto m1 = out1.messages(), m0 = out0.messages();
    ASSERT_EQ(m1.size(), 1u);
    ASSERT_EQ(m0.size(), 2u);
    EXPECT_EQ(m1[0].size(), 27u + 100);
    EXPECT_EQ(m0[0].size(), 27u + 60);
    EXPECT_EQ(m0[1].size(), 27u + 61);
    for (u32 i = 0; i < 100; i++)
      ASSERT_EQ(m1[0][27 + i], static_cast<u8>(i));
    EXPECT_EQ(drop1.messages().size(), 1u);
    EXPECT_EQ(flow->mib.ports[0].packets_in.get(), 1u);
    EXPECT_EQ(flow->mib.ports[1].packets_out.get(), 1u);
    EXPECT_EQ(flow->mib.ports[1].packets_in.get(), 2u);
    EXPECT_EQ(flow->mib.ports[0].packets_out.get(), 2u);
    EXPECT_EQ(flow->mib.ports[0].bytes_out.get(), 121u);
    node->ops.destroy_flow(flow);
    pvnd_node_release(node);
  }
}

// ---- Policer ----

TEST_F(Nodes, PolicerBucketFromRateBurstAndClockResolution) {
  const u64 r = clock_resolution();
  struct {
    u32 rate, burst;
    u64 size;  // before saturation
  } cases[] = {
      {1000000, 0, r + 1514 * 8},        // the burst is at least one frame
      {1000000, 3000, r + 3000 * 8},
      {8000, 1514, 8000 * r / 1000000 + 1514 * 8},
      {100000000, 200000, 100 * r + 1600000},
      {1, 0xffffffffu, 0xffffffffull * 8},  // saturates instead of wrapping
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " bit/s, burst " << c.burst);
    struct pvnd_node *node = pvnd_policer_create(state);
    struct pvnd_flow *flow = flow_of(node);
    install(flow, 1, c.rate, c.burst, 0);
    const struct pvnd_policer_bucket &b = policer(flow)->buckets[1];
    u32 size = c.size > UINT32_MAX ? UINT32_MAX : static_cast<u32>(c.size);
    u64 fill = static_cast<u64>(size) * 1000000 / c.rate + 1;
    EXPECT_EQ(b.size, size);
    EXPECT_EQ(b.tokens, size);
    EXPECT_EQ(b.fill_time, fill > UINT32_MAX ? UINT32_MAX : fill);
    EXPECT_EQ(b.min_burst, PVND_POLICER_MIN_BURST);
    // The other direction stays unconfigured.
    EXPECT_EQ(policer(flow)->buckets[0].size, 0u);
    struct pvnd_quota q[2];
    ASSERT_EQ(node->ops.ctl->get_quota(flow, q), 0);
    EXPECT_EQ(q[1].rate.get(), c.rate);
    EXPECT_EQ(q[1].burst.get(), c.burst);  // as installed
    node->ops.destroy_flow(flow);
    pvnd_node_release(node);
  }
}

TEST_F(Nodes, PolicerPassesWhatTheBucketHoldsAndRefillsWithTime) {
  if (clock_resolution() != 1)
    GTEST_SKIP() << "the figures assume a clock resolution of 1 microsecond";
  struct pvnd_node *node = pvnd_policer_create(state);
  struct pvnd_flow *flow = flow_of(node);
  Subscriber out(&node->output_subs[1]);
  install(flow, 0, 1000000, 0, 0);
  const struct pvnd_policer_bucket &b = policer(flow)->buckets[0];
  EXPECT_EQ(b.size, 12113u);
  EXPECT_EQ(b.fill_time, 12114u);

  // 1500 bytes are counted of a 1514-byte frame.
  EXPECT_EQ(send(flow, 0, 1514), -1);  // passed, then dropped for want of a device
  EXPECT_EQ(b.tokens, 113u);
  EXPECT_EQ(send(flow, 0, 1514), -1);  // over the rate: nothing earned in no time
  EXPECT_EQ(b.tokens, 113u);
  advance(12000);
  EXPECT_EQ(send(flow, 0, 1514), -1);  // 12000 more bits
  EXPECT_EQ(b.tokens, 113u);
  EXPECT_EQ(out.messages().size(), 2u);
  // Policed packets are counted in but never out, and not reported.
  EXPECT_EQ(flow->mib.ports[0].packets_in.get(), 3u);
  EXPECT_EQ(flow->mib.ports[1].packets_out.get(), 2u);

  // A long quiet time earns one full bucket, not more.
  advance(60 * 1000000);
  for (int i = 0; i < 5; i++)
    send(flow, 0, 1014);  // 8000 bits each
  EXPECT_EQ(out.messages().size(), 1u);
  EXPECT_EQ(b.tokens, 12113u - 8000);

  // The other direction is not policed.
  Subscriber back(&node->output_subs[0]);
  for (int i = 0; i < 20; i++)
    send(flow, 1, 1514);
  EXPECT_EQ(back.messages().size(), 20u);
  node->ops.destroy_flow(flow);
  pvnd_node_release(node);
}

TEST_F(Nodes, PolicerAllowsOneBurstAfterInstallNotTwo) {
  struct pvnd_node *node = pvnd_policer_create(state);
  struct pvnd_flow *flow = flow_of(node);
  Subscriber out(&node->output_subs[1]);
  // Installed long after the flow was made: the bucket is full, and the
  // time before the install earns nothing on top.
  advance(30 * 1000000);
  install(flow, 0, 1000000, 10 * 1500, 0);
  for (int i = 0; i < 30; i++)
    send(flow, 0, 1514);
  EXPECT_EQ(out.messages().size(), 10u);
  node->ops.destroy_flow(flow);
  pvnd_node_release(node);
}

TEST_F(Nodes, SlowPolicerUnderAFloodKeepsItsRate) {
  // 8000 bit/s with a packet every 100 microseconds, each costing a minimum
  // frame's 368 bits: 0.8 bits are due per gap, which must add up rather
  // than be lost.
  struct pvnd_node *node = pvnd_policer_create(state);
  struct pvnd_flow *flow = flow_of(node);
  Subscriber out(&node->output_subs[1]);
  install(flow, 0, 8000, 0, 0);
  const u32 full = policer(flow)->buckets[0].size;
  u32 passed = 0;
  for (int i = 0; i < 10000; i++) {  // one second
    send(flow, 0, PVND_POLICER_HEADER + 1);
    advance(100);
    if (i % 100 == 99)
      passed += static_cast<u32>(out.messages().size());
  }
  passed += static_cast<u32>(out.messages().size());
  u32 from_burst = full / 368;
  EXPECT_GE(passed, from_burst + 21);
  EXPECT_LE(passed, from_burst + 22);
  node->ops.destroy_flow(flow);
  pvnd_node_release(node);
}

// The adversary sends frames with no payload or a byte of it, as fast as it
// likes: each costs at least a minimum Ethernet frame's payload (46 bytes),
// so that 10 Mbit/s passes at most about 27,000 of them a second (before,
// an empty frame cost nothing and 300 kpps of 1-byte frames all passed).
// Frames of ordinary size pay their payload, as ever.
TEST_F(Nodes, PolicerChargesEachFrameAtLeastAMinimumFrame) {
  struct Case {
    u32 payload;  // bytes behind the Ethernet header
    u32 charge;   // bytes each costs
    u32 gap_us;   // between frames
  };
  const std::vector<Case> cases = {{0, 46, 3}, {1, 46, 3}, {45, 46, 3}, {46, 46, 3}, {47, 47, 3}, {1500, 1500, 600}};
  const u32 rate = 10000000;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.payload << " bytes");
    struct pvnd_node *node = pvnd_policer_create(state);
    struct pvnd_flow *flow = flow_of(node);
    install(flow, 0, rate, 0, 0);
    const u32 full = policer(flow)->buckets[0].size;
    Subscriber out(&node->output_subs[1]);
    const u32 frames = 1000000 / c.gap_us;  // one second
    u32 passed = 0;
    for (u32 i = 0; i < frames; i++) {
      send(flow, 0, PVND_POLICER_HEADER + c.payload);
      advance(c.gap_us);
      if (i % 100 == 99)
        passed += static_cast<u32>(out.messages().size());
    }
    passed += static_cast<u32>(out.messages().size());
    double allowed = (static_cast<double>(rate) + full) / (c.charge * 8.0);
    EXPECT_LE(passed, allowed + 1);
    EXPECT_GE(passed, std::min<double>(frames, allowed) * 0.99);
    node->ops.destroy_flow(flow);
    pvnd_node_release(node);
  }
}

TEST_F(Nodes, PolicerVolumeRunsOutOnceAndReportsQuotaReached) {
  struct pvnd_node *node = pvnd_policer_create(state);
  struct pvnd_flow *flow = flow_of(node);
  Subscriber global(&state->private_subs), own(&node->private_subs);
  install(flow, 1, 0, 0, 3000);
  struct pvnd_quota q[2];
  EXPECT_EQ(send(flow, 1, 1514), -1);
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[1].volume.get(), 1500u);
  EXPECT_TRUE(global.messages().empty());
  send(flow, 1, 1514);
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[1].volume.get(), 0u);
  for (int i = 0; i < 3; i++)
    send(flow, 1, 1514);  // passes, and counts no longer
  auto m = global.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(code_of(m[0]), static_cast<u32>(PVND_MSG_QUOTA_REACHED));
  EXPECT_EQ(m[0].size(), 24u);
  EXPECT_EQ(memcmp(&m[0][12], &flow->mib.fid, 12), 0);
  EXPECT_EQ(own.messages().size(), 1u);
  EXPECT_EQ(flow->mib.ports[0].packets_out.get(), 5u);

  // A frame larger than what is left takes the rest.
  install(flow, 1, 0, 0, 100);
  send(flow, 1, 1514);
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[1].volume.get(), 0u);
  EXPECT_EQ(global.messages().size(), 1u);
  node->ops.destroy_flow(flow);
  pvnd_node_release(node);
}

TEST_F(Nodes, PolicerReinstallKeepsTokensAndRateZeroStopsPolicing) {
  struct pvnd_node *node = pvnd_policer_create(state);
  struct pvnd_flow *flow = flow_of(node);
  Subscriber out(&node->output_subs[1]);
  install(flow, 0, 1000000, 0, 0);
  send(flow, 0, 1514);
  const struct pvnd_policer_bucket &b = policer(flow)->buckets[0];
  u32 left = b.tokens;
  ASSERT_LT(left, 12000u);
  // The same rate and burst again: only the volume is new.
  install(flow, 0, 1000000, 0, 5000);
  EXPECT_EQ(b.tokens, left);
  EXPECT_EQ(send(flow, 0, 1514), -1);
  EXPECT_EQ(out.messages().size(), 1u);
  struct pvnd_quota q[2];
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[0].volume.get(), 5000u);  // a policed frame uses no volume
  // Rate 0: everything passes at once, and the bucket is left as it was.
  install(flow, 0, 0, 0, 0);
  for (int i = 0; i < 10; i++)
    send(flow, 0, 1514);
  EXPECT_EQ(out.messages().size(), 10u);
  EXPECT_EQ(b.size, 12113u - 1 + static_cast<u32>(clock_resolution()));
  // A new burst sets the bucket up full again.
  install(flow, 0, 1000000, 3000, 0);
  EXPECT_EQ(b.tokens, b.size);
  node->ops.destroy_flow(flow);
  pvnd_node_release(node);
}

TEST_F(Nodes, PolicerDropsAndCountsPacketsShorterThanTheirHeader) {
  struct pvnd_node *node = pvnd_policer_create(state);
  struct pvnd_flow *flow = flow_of(node);
  auto *pn = reinterpret_cast<struct pvnd_policer_node *>(node);
  Subscriber out(&node->output_subs[1]), drop(&node->drop_subs[0]);
  install(flow, 0, 1000000, 0, 3000);
  const u32 tokens = policer(flow)->buckets[0].tokens;
  for (u32 length : {0u, 1u, 13u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(send(flow, 0, length), -1);
  }
  EXPECT_EQ(pn->drops[PVND_POLICER_DROP_SHORT], 3u);
  EXPECT_EQ(policer(flow)->drops[PVND_POLICER_DROP_SHORT], 3u);
  EXPECT_STREQ(pvnd_policer_drop_names[PVND_POLICER_DROP_SHORT], "short");
  EXPECT_TRUE(out.messages().empty());
  auto dropped = drop.messages();
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[2].size(), 27u + 13);
  EXPECT_EQ(code_of(dropped[2]), static_cast<u32>(PVND_MSG_DROP));
  // Neither the bucket nor the volume saw them.
  EXPECT_EQ(policer(flow)->buckets[0].tokens, tokens);
  struct pvnd_quota q[2];
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[0].volume.get(), 3000u);
  // A bare header counts nothing and passes.
  EXPECT_EQ(send(flow, 0, PVND_POLICER_HEADER), -1);
  EXPECT_EQ(out.messages().size(), 1u);
  EXPECT_EQ(pn->drops[PVND_POLICER_DROP_SHORT], 3u);
  node->ops.destroy_flow(flow);
  pvnd_node_release(node);
}

}  // namespace

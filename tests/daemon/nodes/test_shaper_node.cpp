// The Shaper node in a real daemon state: flows shaped per direction by the
// common library's shaper, its timer on the daemon's scheduler, the quota
// records of Get-Quota and Install-Quota, the volume and Quota-Reached, and
// short frames from outside. Time is a clock that the test drives; the
// scheduler's timers run as the test advances it, one millisecond at a time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"
#include "shaper.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/nodes/shaper_node.h"
#include "daemon/core/table.h"
#include "ipc/userver.h"
#include "tests/common/daemon_state.h"

namespace {

// ---- The driven clock ----

struct timespec fake_time;

int fake_gettime(clockid_t, struct timespec *ts) {
  *ts = fake_time;
  return 0;
}

// ---- An Ethernet device that records what it transmits ----

struct Sent {
  std::vector<u8> bytes;
  u16 hdrlen;
  u32 ms;  // clock of the transmission, relative to the test's start
};

struct Wire {
  struct pvnd_dev dev;
  std::vector<Sent> sent;
  u32 start_ms = 0;
};

int wire_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *, u8 *) {
  Wire *wire = container_of(dev, Wire, dev);
  Sent s;
  s.bytes.resize(packet->length);
  packet_read(packet, 0, packet->length, s.bytes.data());
  s.hdrlen = PVND_TAG(packet)->hdrlen;
  s.ms = clock_ms() - wire->start_ms;
  wire->sent.push_back(std::move(s));
  return 0;
}

constexpr u16 ETH = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
const u8 BSS[6] = {0x02, 0, 0, 0, 0x0b, 1};
const u8 STA[6] = {0x02, 0, 0, 0, 0, 7};
const u8 ETH_HEADER[14] = {0x02, 0, 0, 0, 0, 7, 0x02, 0, 0, 0, 0x0b, 1, 0x08, 0x00};

// Sequence number carried in the four bytes behind the Ethernet header.
u32 seq_of(const Sent &s) {
  return s.bytes.size() < 18 ? 0xffffffff
                             : static_cast<u32>(s.bytes[14]) << 24 | static_cast<u32>(s.bytes[15]) << 16 |
                                   static_cast<u32>(s.bytes[16]) << 8 | s.bytes[17];
}

class ShaperNode : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config = log_config;
    log_config.level = -3;  // the data path is quiet here
    char tmpl[] = "/tmp/pvtest-shapernode.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fake_time = {100000, 0};
    clock_gettime_hook = fake_gettime;
    clock_update();
    state = pvnd_control_new((dir + "/portvanesock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(state, nullptr);
    start_ms = clock_ms();
    timers_at_start = timetable_pending(state->sched->timers);
    for (unsigned port = 0; port < 2; port++) {
      Wire &w = wires[port];
      memset(&w.dev, 0, sizeof w.dev);
      pvnd_dev_init(&w.dev, state);
      w.dev.mib.ifindex.set(9100 + port);
      w.dev.mib.port.type.set(ETH);
      w.dev.transmit = wire_transmit;
      w.start_ms = start_ms;
    }
    node = pvnd_shaper_create(state);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(pvnd_node_attach(node, 0, &wires[0].dev), 0);
    ASSERT_EQ(pvnd_node_attach(node, 1, &wires[1].dev), 0);
    struct pvnd_fid fid;
    memcpy(fid.bytes, BSS, 6);
    memcpy(fid.bytes + 6, STA, 6);
    flow = node->ops.new_flow(node, BSS, STA, &fid);
    ASSERT_NE(flow, nullptr);
    sf = reinterpret_cast<struct pvnd_shaper_flow *>(flow);
  }

  void TearDown() override {
    if (flow)
      node->ops.destroy_flow(flow);
    if (node)
      pvnd_node_release(node);
    if (state) {
      EXPECT_EQ(timetable_pending(state->sched->timers), timers_at_start) << "shaper timers left behind";
      EXPECT_EQ(mempool_used(state->packet_pool), 0u) << "packets leaked";
      pvnd_control_free(state);
    }
    for (Wire &w : wires)
      EXPECT_EQ(w.dev._refcount, 1);
    clock_gettime_hook = clock_gettime;
    clock_update();
    log_config = saved_config;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }

  // Advance the clock by ms milliseconds, running the scheduler's timers
  // that fall due on the way.
  void advance(u32 ms) {
    for (u32 i = 0; i < ms; i++) {
      fake_time.tv_nsec += 1000000;
      if (fake_time.tv_nsec >= 1000000000) {
        fake_time.tv_sec++;
        fake_time.tv_nsec -= 1000000000;
      }
      clock_update();
      timetable_set_now(state->sched->timers, clock_ms());
      timetable_manage(state->sched->timers);
    }
  }

  // A frame of length bytes (Ethernet header, then the sequence number,
  // then filler) built as a packet of the daemon's pool.
  struct packet *frame(u32 length, u32 seq, u32 priority = 0) {
    struct packet *p = packet_alloc(state->packet_pool, length);
    EXPECT_NE(p, nullptr);
    for (u32 i = 0; i < length; i++)
      p->data[i] = static_cast<u8>(0xa0 + i);
    memcpy(p->data, ETH_HEADER, std::min<u32>(length, 14));
    for (u32 i = 0; i < 4 && 14 + i < length; i++)
      p->data[14 + i] = static_cast<u8>(seq >> (24 - 8 * i));
    packet_set_priority(p, priority);
    return p;
  }

  // A frame through port of the flow: the input's result. The packet is
  // released afterwards, as callers do.
  int send(unsigned port, u32 length, u32 seq = 0, u32 priority = 0) {
    struct packet *p = frame(length, seq, priority);
    int result = pvnd_flow_input(flow, port, p);
    packet_free(p);
    return result;
  }

  // Install rate, burst and volume for direction d, keeping the other.
  void install(unsigned d, u32 rate, u32 burst, u32 volume) {
    struct pvnd_quota q[2] = {};
    ASSERT_EQ(node->ops.ctl->get_quota(flow, q), 0);
    q[d].rate.set(rate);
    q[d].burst.set(burst);
    q[d].volume.set(volume);
    ASSERT_EQ(node->ops.ctl->install_quota(flow, q), 0);
  }

  // The packets that left through a port's device.
  std::vector<Sent> &out(unsigned port) { return wires[port].sent; }
  struct shaper &shaper(unsigned d) { return sf->shapers[d]; }

  std::string dir;
  struct log_config saved_config;
  struct pvnd_control *state = nullptr;
  u32 start_ms = 0;
  u32 timers_at_start = 0;
  Wire wires[2];
  struct pvnd_node *node = nullptr;
  struct pvnd_flow *flow = nullptr;
  struct pvnd_shaper_flow *sf = nullptr;
};

// 1 Mbit/s: a burst of 100 ms is 12500 bytes, so the bucket holds
// R + 100000 bits, eight 1514-byte frames (1500 bytes shaped each) with
// 4000 + R bits left; 100 ms earn 100000 bits, eight more frames.
constexpr u32 RATE = 1000000;
constexpr u32 FRAME = 1514;

TEST_F(ShaperNode, ConstructorBuildsTwoEthernetPortsAndTheQuotaSlots) {
  EXPECT_EQ(node->mib.type, PVND_NODE_SHAPER);
  EXPECT_STREQ(pvnd_type_name(node->mib.type), pvnd_type_name(PVND_NODE_SHAPER));
  EXPECT_EQ(pvnd_table_find_node(state->table, pvnd_node_index(node)), node);
  EXPECT_EQ(node->_refcount, 2);  // the creator's and the flow's
  EXPECT_EQ(node->mib.ports[0].type.get(), ETH);
  EXPECT_EQ(node->mib.ports[1].type.get(), ETH);
  EXPECT_EQ(node->mib.ports[2].type.get(), 0);
  EXPECT_EQ(node->mib.ports[3].type.get(), 0);
  EXPECT_EQ(node->ops.input, pvnd_shaper_input);
  EXPECT_EQ(node->ops.mtu, pvnd_node_pass_mtu);
  ASSERT_NE(node->ops.ctl, nullptr);
  const auto *slots = reinterpret_cast<void *const *>(node->ops.ctl);
  for (u32 i = 0; i < PVND_NODE_OPS; i++)
    EXPECT_EQ(slots[i] != nullptr, i == 17 || i == 18) << "slot " << i;
  for (unsigned d = 0; d < 2; d++) {
    EXPECT_EQ(shaper(d).context, d);
    EXPECT_EQ(shaper(d).minburst, PVND_SHAPER_MIN_BURST);
    EXPECT_EQ(shaper(d).rate, 0u);
    EXPECT_FALSE(timer_ispending(&shaper(d).timer));
  }
  EXPECT_STREQ(pvnd_shaper_drop_names[PVND_SHAPER_DROP_SHORT], "short");
}

// The memory bound of a node's queues: the default, or the one its record
// gave, for every flow's two directions; nodes that differ only in it are
// different nodes.
TEST_F(ShaperNode, QueueMemoryComesFromTheNodesRecord) {
  for (unsigned d = 0; d < 2; d++)
    EXPECT_EQ(shaper(d).memory_limit, SHAPER_MEMORY_LIMIT);
  EXPECT_EQ(node->mib.queue_memory.get(), 0u);
  struct pvnd_node *small = pvnd_shaper_create(state, 1u << 20);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->mib.queue_memory.get(), 1u << 20);
  struct pvnd_fid fid = {};
  fid.bytes[11] = 7;
  struct pvnd_flow *f = small->ops.new_flow(small, BSS, STA, &fid);
  ASSERT_NE(f, nullptr);
  for (unsigned d = 0; d < 2; d++)
    EXPECT_EQ(reinterpret_cast<struct pvnd_shaper_flow *>(f)->shapers[d].memory_limit, 1u << 20);
  u8 a[16], b[16], c[16];
  pvnd_node_digest(&node->mib, nullptr, 0, a);
  pvnd_node_digest(&small->mib, nullptr, 0, b);
  struct pvnd_node_mib same = small->mib;
  pvnd_node_digest(&same, nullptr, 0, c);
  EXPECT_NE(memcmp(a, b, 16), 0) << "a node of another bound is another node";
  EXPECT_EQ(memcmp(b, c, 16), 0);
  small->ops.destroy_flow(f);
  pvnd_node_release(small);
}

TEST_F(ShaperNode, WithoutARateFramesCrossUnchanged) {
  EXPECT_EQ(send(0, 100, 1), 0);
  EXPECT_EQ(send(1, 60, 2), 0);
  EXPECT_EQ(send(1, PVND_SHAPER_HEADER, 3), 0);  // a bare header passes
  ASSERT_EQ(out(1).size(), 1u);
  ASSERT_EQ(out(0).size(), 2u);
  struct packet *ref = frame(100, 1);
  std::vector<u8> expect(ref->data, ref->data + 100);
  packet_free(ref);
  EXPECT_EQ(out(1)[0].bytes, expect);
  EXPECT_EQ(out(1)[0].hdrlen, PVND_SHAPER_HEADER);
  EXPECT_EQ(seq_of(out(0)[0]), 2u);
  EXPECT_EQ(out(0)[1].bytes.size(), PVND_SHAPER_HEADER);
  // Counted in on the entry port and out on the other, whole frames.
  EXPECT_EQ(flow->mib.ports[0].packets_in.get(), 1u);
  EXPECT_EQ(flow->mib.ports[1].packets_out.get(), 1u);
  EXPECT_EQ(flow->mib.ports[1].bytes_out.get(), 100u);
  EXPECT_EQ(flow->mib.ports[1].packets_in.get(), 2u);
  EXPECT_EQ(flow->mib.ports[0].bytes_out.get(), 60u + 14);
  EXPECT_EQ(node->mib.ports[0].packets_out.get(), 2u);
}

class ShaperDirection : public ShaperNode, public ::testing::WithParamInterface<unsigned> {};

TEST_P(ShaperDirection, FramesOverTheRateWaitForTheSchedulersTimer) {
  const unsigned d = GetParam();
  const unsigned exit = d == 0 ? 1 : 0;
  install(d, RATE, 0, 0);
  EXPECT_EQ(shaper(d).size, 100000u + clock_resolution());
  for (u32 i = 0; i < 9; i++)
    EXPECT_EQ(send(d, FRAME, i), i < 8 ? 0 : -1) << i;
  ASSERT_EQ(out(exit).size(), 8u);
  EXPECT_EQ(shaper_length(&shaper(d)), 1u);
  EXPECT_TRUE(timer_ispending(&shaper(d).timer));
  // The other direction is not shaped.
  for (u32 i = 0; i < 12; i++)
    EXPECT_EQ(send(exit, FRAME, 100 + i), 0);
  EXPECT_EQ(out(d).size(), 12u);

  advance(99);
  EXPECT_EQ(out(exit).size(), 8u);
  advance(1);  // the timer: the waiting frame leaves with the header it came with
  ASSERT_EQ(out(exit).size(), 9u);
  const Sent &late = out(exit)[8];
  EXPECT_EQ(late.ms, 100u);
  EXPECT_EQ(seq_of(late), 8u);
  EXPECT_EQ(late.bytes.size(), FRAME);
  EXPECT_EQ(memcmp(late.bytes.data(), ETH_HEADER, 14), 0);
  EXPECT_EQ(late.hdrlen, PVND_SHAPER_HEADER);  // not the enqueue time
  EXPECT_EQ(shaper_length(&shaper(d)), 0u);
  EXPECT_FALSE(timer_ispending(&shaper(d).timer));
  // Counted in when they came, out when they left.
  EXPECT_EQ(flow->mib.ports[d].packets_in.get(), 9u);
  EXPECT_EQ(flow->mib.ports[exit].packets_out.get(), 9u);
  EXPECT_EQ(flow->mib.ports[exit].bytes_out.get(), 9u * FRAME);
}

INSTANTIATE_TEST_SUITE_P(Shaper, ShaperDirection, ::testing::Values(0u, 1u));

TEST_F(ShaperNode, AFrameArrivingWhileTheTimerIsPendingWaitsItsTurn) {
  install(0, RATE, 0, 0);
  for (u32 i = 0; i < 9; i++)
    send(0, FRAME, i);
  ASSERT_EQ(out(1).size(), 8u);
  // 50 ms later the bucket holds enough for two frames; the new frame still
  // goes behind the waiting one.
  advance(50);
  EXPECT_EQ(send(0, 60, 9, 7), -1);
  ASSERT_EQ(out(1).size(), 10u);
  EXPECT_EQ(seq_of(out(1)[8]), 8u);
  EXPECT_EQ(seq_of(out(1)[9]), 9u);
  EXPECT_EQ(out(1)[9].bytes.size(), 60u);
  EXPECT_EQ(out(1)[9].hdrlen, PVND_SHAPER_HEADER);
  // Nothing is left, and the timer finds nothing to do.
  advance(200);
  EXPECT_EQ(out(1).size(), 10u);
  EXPECT_FALSE(timer_ispending(&shaper(0).timer));
}

TEST_F(ShaperNode, RateZeroSendsEverythingWaitingInPriorityOrder) {
  install(1, RATE, 0, 0);
  // The ninth frame is taken out of its queue to wait for its tokens; the
  // small ones behind it queue by priority.
  for (u32 i = 0; i < 9; i++)
    send(1, FRAME, i);
  const u32 priorities[] = {2, 0, 7, 3, 7, 0};
  for (u32 i = 0; i < 6; i++)
    EXPECT_EQ(send(1, 200, 10 + i, priorities[i]), -1);
  ASSERT_EQ(out(0).size(), 8u);
  EXPECT_EQ(shaper_length(&shaper(1)), 7u);
  EXPECT_TRUE(timer_ispending(&shaper(1).timer));

  install(1, 0, 0, 0);
  std::vector<u32> order;
  for (size_t i = 8; i < out(0).size(); i++) {
    EXPECT_EQ(out(0)[i].ms, 0u);  // at once
    order.push_back(seq_of(out(0)[i]));
    EXPECT_EQ(memcmp(out(0)[i].bytes.data(), ETH_HEADER, 14), 0);
    EXPECT_EQ(out(0)[i].hdrlen, PVND_SHAPER_HEADER);
  }
  EXPECT_EQ(order, (std::vector<u32>{8, 12, 14, 13, 10, 11, 15}));
  EXPECT_FALSE(timer_ispending(&shaper(1).timer));
  struct pvnd_quota q[2];
  ASSERT_EQ(node->ops.ctl->get_quota(flow, q), 0);
  EXPECT_EQ(q[1].rate.get(), 0u);
  // From now on frames pass at once.
  for (u32 i = 0; i < 20; i++)
    EXPECT_EQ(send(1, FRAME, 100 + i), 0);
  EXPECT_EQ(out(0).size(), 35u);
}

// Install-Quota with rate 0 sends what waits first and stores its record
// after: the frames it sends count against the volume left before it, and
// the volume it gives is the volume left afterwards.
TEST_F(ShaperNode, RateZeroDrainsAgainstTheOldVolumeThenStoresTheNew) {
  Subscriber global(&state->private_subs);
  struct Case {
    u32 before;   // volume installed with the rate
    u32 after;    // volume installed with rate 0
    bool reached; // the drained frame uses up what was left
  } cases[] = {
      {100000, 5000, false},
      {9 * 1500, 0, true},
      {9 * 1500, 7000, true},
  };
  u32 seq = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.before);
    SCOPED_TRACE(c.after);
    install(0, RATE, 0, c.before);  // a new rate: the bucket starts full
    const size_t sent = out(1).size();
    for (u32 i = 0; i < 9; i++)
      EXPECT_EQ(send(0, FRAME, seq++), i < 8 ? 0 : -1) << i;
    ASSERT_EQ(shaper_length(&shaper(0)), 1u);
    install(0, 0, 0, c.after);
    EXPECT_EQ(out(1).size(), sent + 9);
    struct pvnd_quota q[2];
    ASSERT_EQ(node->ops.ctl->get_quota(flow, q), 0);
    EXPECT_EQ(q[0].rate.get(), 0u);
    EXPECT_EQ(q[0].volume.get(), c.after);
    EXPECT_EQ(global.messages().size(), c.reached ? 1u : 0u);
  }
}

TEST_F(ShaperNode, QuotaRecordsAsInstalledAndRetuning) {
  install(0, RATE, 2000, 50000);
  install(1, 2 * RATE, 0, 0);
  struct pvnd_quota q[2];
  ASSERT_EQ(node->ops.ctl->get_quota(flow, q), 0);
  EXPECT_EQ(q[0].rate.get(), RATE);
  EXPECT_EQ(q[0].burst.get(), 2000u);  // as given, not the bucket's burst
  EXPECT_EQ(q[0].volume.get(), 50000u);
  EXPECT_EQ(q[1].rate.get(), 2 * RATE);
  EXPECT_EQ(shaper(1).size, 200000u + 2 * clock_resolution());

  // The same rate and burst again keep the tokens and only set the volume.
  for (u32 i = 0; i < 3; i++)
    send(0, FRAME, i);
  const u32 tokens = shaper(0).tokens;
  ASSERT_LT(tokens, shaper(0).size);
  install(0, RATE, 2000, 100);
  EXPECT_EQ(shaper(0).tokens, tokens);
  ASSERT_EQ(node->ops.ctl->get_quota(flow, q), 0);
  EXPECT_EQ(q[0].volume.get(), 100u);
  // A new burst sets the bucket up full.
  install(0, RATE, 20000, 0);
  EXPECT_EQ(shaper(0).size, 160000u + clock_resolution());
  EXPECT_EQ(shaper(0).tokens, shaper(0).size);
}

TEST_F(ShaperNode, VolumeCountsFramesWhenTheyLeave) {
  Subscriber global(&state->private_subs), own(&node->private_subs);
  // Eight frames leave at once and use 12000 bytes; the ninth, which waits,
  // uses the rest only when it leaves: its length equals the volume left.
  install(0, RATE, 0, 9 * 1500);  // 13500
  for (u32 i = 0; i < 9; i++)
    send(0, FRAME, i);
  struct pvnd_quota q[2];
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[0].volume.get(), 1500u);
  EXPECT_TRUE(global.messages().empty());
  advance(100);
  ASSERT_EQ(out(1).size(), 9u);
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[0].volume.get(), 0u);
  auto m = global.messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(code_of(m[0]), static_cast<u32>(PVND_MSG_QUOTA_REACHED));
  EXPECT_EQ(memcmp(&m[0][12], &flow->mib.fid, 12), 0);
  EXPECT_EQ(own.messages().size(), 1u);
  // Used up: frames still pass, and nothing more is reported.
  advance(1000);
  for (u32 i = 0; i < 4; i++)
    send(0, FRAME, 20 + i);
  EXPECT_EQ(out(1).size(), 13u);
  EXPECT_TRUE(global.messages().empty());

  // Unshaped, the volume counts the payload behind the header; a frame
  // longer than what is left takes the rest.
  install(1, 0, 0, 1000);
  send(1, 514, 30);
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[1].volume.get(), 500u);
  send(1, 1014, 31);
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[1].volume.get(), 0u);
  EXPECT_EQ(global.messages().size(), 1u);
  EXPECT_EQ(out(0).size(), 2u);
}

TEST_F(ShaperNode, ShortFramesAreDroppedAndCounted) {
  auto *sn = reinterpret_cast<struct pvnd_shaper_node *>(node);
  Subscriber drop(&node->drop_subs[0]);
  install(0, RATE, 0, 3000);
  const u32 tokens = shaper(0).tokens;
  for (u32 length : {0u, 1u, 13u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(send(0, length), -1);
  }
  // Long enough in all, but the header does not fit the first fragment.
  struct packet *split = frame(10, 0);
  ASSERT_EQ(packet_append(split, frame(100, 0)), 0);
  ASSERT_EQ(packet_headsize(split), 10u);
  EXPECT_EQ(pvnd_flow_input(flow, 0, split), -1);
  packet_free(split);

  EXPECT_EQ(sn->drops[PVND_SHAPER_DROP_SHORT], 4u);
  EXPECT_EQ(sf->drops[PVND_SHAPER_DROP_SHORT], 4u);
  EXPECT_TRUE(out(1).empty());
  auto dropped = drop.messages();
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(code_of(dropped[2]), static_cast<u32>(PVND_MSG_DROP));
  EXPECT_EQ(dropped[2].size(), 27u + 13);
  // Neither the bucket nor the volume saw them; the flow counts them in.
  EXPECT_EQ(shaper(0).tokens, tokens);
  struct pvnd_quota q[2];
  node->ops.ctl->get_quota(flow, q);
  EXPECT_EQ(q[0].volume.get(), 3000u);
  EXPECT_EQ(flow->mib.ports[0].packets_in.get(), 4u);
  // The direction works on afterwards.
  EXPECT_EQ(send(0, FRAME, 1), 0);
  EXPECT_EQ(out(1).size(), 1u);
}

// The output puts back the header that the input took off; a packet that
// comes to it without that room in front is a fault of the caller.
TEST_F(ShaperNode, OutputWithoutRoomForTheHeaderAborts) {
  struct packet *p = frame(100, 0);
  ASSERT_EQ(packet_push(p, packet_headroom(p) - 13), 0);
  EXPECT_DEATH(pvnd_shaper_output(flow, 1, p), "\\(size_t\\)\\(14\\) <= packet_headroom\\(packet\\)");
  packet_free(p);
}

TEST_F(ShaperNode, RefusedAndCoDelDroppedFramesAreTheShapersCount) {
  auto *sn = reinterpret_cast<struct pvnd_shaper_node *>(node);
  Subscriber drop(&node->drop_subs[0]), drop_out(&node->drop_subs[1]);
  install(0, RATE, 0, 0);
  for (u32 i = 0; i < 8; i++)
    send(0, FRAME, i);
  // Queue 7 holds 1/16 s of the rate, 7812 bytes of the memory that its
  // frames hold, a header and a 2048-byte buffer each: a frame that finds
  // more waiting is refused, and its caller gets it back as it was.
  u32 refused = 0;
  for (u32 i = 0; i < 10; i++) {
    struct packet *p = frame(FRAME, 50 + i, 7);
    u32 before = shaper_drops(&shaper(0));
    EXPECT_EQ(pvnd_flow_input(flow, 0, p), -1);
    if (shaper_drops(&shaper(0)) != before) {
      refused++;
      EXPECT_EQ(p->length, FRAME);
      EXPECT_EQ(memcmp(p->data, ETH_HEADER, 14), 0);
    }
    packet_free(p);
  }
  EXPECT_EQ(refused, 5u);  // 1 taken out for its tokens, 4 queued

  // Many frames behind a slow rate: CoDel drops some of those that waited
  // too long. Every frame leaves or is dropped; none stays or leaks.
  for (u32 i = 0; i < 60; i++)
    send(0, FRAME, 100 + i, 0);
  advance(3000);
  const u32 drops = shaper_drops(&shaper(0));
  EXPECT_GT(drops, refused);
  EXPECT_EQ(out(1).size() + drops, 8u + 10 + 60);
  EXPECT_EQ(shaper_length(&shaper(0)), 0u);
  EXPECT_FALSE(timer_ispending(&shaper(0).timer));
  // The node counts none of them, and they leave no tap.
  EXPECT_EQ(sn->drops[PVND_SHAPER_DROP_SHORT], 0u);
  EXPECT_TRUE(drop.messages().empty());
  EXPECT_TRUE(drop_out.messages().empty());
}

TEST_F(ShaperNode, DestroyingAFlowReleasesWaitingFramesUnsent) {
  install(0, RATE, 0, 0);
  install(1, RATE, 0, 0);
  for (u32 i = 0; i < 20; i++) {
    send(0, FRAME, i, i % 8);
    send(1, FRAME, i, i % 8);
  }
  EXPECT_GT(shaper_length(&shaper(0)), 0u);
  EXPECT_GT(shaper_length(&shaper(1)), 0u);
  EXPECT_GT(mempool_used(state->packet_pool), 0u);
  const size_t sent0 = out(0).size(), sent1 = out(1).size();
  node->ops.destroy_flow(flow);
  flow = nullptr;
  EXPECT_EQ(mempool_used(state->packet_pool), 0u);
  EXPECT_EQ(timetable_pending(state->sched->timers), timers_at_start);
  advance(500);
  EXPECT_EQ(out(0).size(), sent0);
  EXPECT_EQ(out(1).size(), sent1);
}

TEST_F(ShaperNode, TeardownOfTheStateWithFramesWaiting) {
  // The daemon's teardown destroys flows before the scheduler and the
  // packet pool go.
  install(0, RATE, 0, 0);
  for (u32 i = 0; i < 20; i++)
    send(0, FRAME, i);
  ASSERT_TRUE(timer_ispending(&shaper(0).timer));
  pvnd_node_release(node);  // the flow keeps it
  pvnd_table_free(state->table);
  state->table = nullptr;
  flow = nullptr;
  node = nullptr;
  EXPECT_EQ(mempool_used(state->packet_pool), 0u);
  EXPECT_EQ(timetable_pending(state->sched->timers), timers_at_start);
}

}  // namespace

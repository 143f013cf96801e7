// Shaper and CoDel queues, driven through the cached clock and a real timing
// wheel: bucket arithmetic, bursts and the long-run rate, queue limits,
// strict priority, the CoDel drop schedule and its control law, drain and
// purge. Time never passes by sleeping; each test sets clock_now.
#include "shaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "codel.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"

namespace {

// Start 300 ms before both the 32-bit millisecond and the 32-bit microsecond
// readings of the clock wrap (2^32 ms is 1000 x 2^32 us), so that every test
// crosses both wraps.
constexpr u64 BASE_US = 4294967296ull * 1000 - 300000;

struct Sent {
  u64 us;      // when it left
  u32 id;      // order of arrival
  u32 prio;    // priority
  u32 length;  // bytes
  u32 sojourn; // ms it waited in a queue; 0 when it passed at once
};

// A steady source of packets.
struct Source {
  u32 prio;
  u32 length;
  double interval_us;  // between arrivals
  double next_us = 0;  // first arrival, microseconds after the start
};

class Shaper;
Shaper *g_fixture;

class Shaper : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fixture = this;
    sent.clear();
    next_id = schedules = cancels = reflect = 0;
    pool = packet_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    set_clock(BASE_US);
    table = timetable_new(clock_ms());
    ASSERT_NE(table, nullptr);
    shaper_init(&s, &hooks, 1514, 7);
  }
  void TearDown() override {
    shaper_purge(&s);
    EXPECT_EQ(timetable_pending(table), 0u);
    EXPECT_EQ(mempool_used(pool), 0u) << "packets leaked";
    timetable_delete(table);
    mempool_delete(pool);
    g_fixture = nullptr;
  }

  void set_clock(u64 us) {
    now_us = us;
    clock_now.sec = static_cast<s64>(us / 1000000);
    clock_now.usec = static_cast<s64>(us % 1000000);
  }
  // Move the clock forward, running the timers at the millisecond they expire.
  void advance_to(u64 us) {
    while (now_us / 1000 < us / 1000) {
      set_clock((now_us / 1000 + 1) * 1000);
      timetable_set_now(table, clock_ms());
      timetable_manage(table);
    }
    set_clock(us);
    timetable_set_now(table, clock_ms());
    timetable_manage(table);
  }

  // Offer one packet as the owner would: the shaper keeps its own reference
  // when it queues the packet, and the caller sends a packet that may pass.
  int offer(u32 length, u32 prio = 0) {
    struct packet *p = packet_alloc(pool, length);
    EXPECT_NE(p, nullptr);
    if (!p)
      return -2;
    u32 id = next_id++;
    memcpy(p->data, &id, sizeof id);
    packet_set_priority(p, prio);
    int r = shaper_input(&s, p);
    if (r == 0)
      record(p, false);
    packet_free(p);
    return r;
  }

  // Offer packets until one has to wait (it becomes the packet held for
  // tokens); returns how many passed.
  u32 empty_bucket(u32 length, u32 prio = 0) {
    for (u32 n = 0; n < 1000000; n++)
      if (offer(length, prio) != 0)
        return n;
    ADD_FAILURE() << "the bucket never ran out";
    return 0;
  }

  void record(const struct packet *p, bool queued) {
    Sent e{};
    e.us = now_us;
    memcpy(&e.id, p->data, sizeof e.id);
    e.prio = packet_priority(p);
    e.length = p->length;
    e.sojourn = queued ? clock_ms() - codel_enqueue_time(p) : 0;
    sent.push_back(e);
  }

  // Bytes that left in [from, to) microseconds after the start.
  u64 bytes_between(u64 from, u64 to, int prio = -1) const {
    u64 n = 0;
    for (const auto &e : sent)
      if (e.us - BASE_US >= from && e.us - BASE_US < to && (prio < 0 || e.prio == static_cast<u32>(prio)))
        n += e.length;
    return n;
  }

  // Offer the sources' packets in time order until end_us after the start;
  // step runs after each arrival.
  template <typename Step>
  void run(std::vector<Source> sources, u64 end_us, Step step) {
    for (;;) {
      auto it = std::min_element(sources.begin(), sources.end(),
                                 [](const Source &a, const Source &b) { return a.next_us < b.next_us; });
      if (it->next_us >= static_cast<double>(end_us))
        break;
      advance_to(BASE_US + static_cast<u64>(it->next_us));
      offer(it->length, it->prio);
      step();
      it->next_us += it->interval_us;
    }
    advance_to(BASE_US + end_us);
  }
  void run(std::vector<Source> sources, u64 end_us) {
    run(std::move(sources), end_us, [] {});
  }

  static void hook_schedule(struct shaper *shaper, struct timer *timer, u32 ms, timer_callback callback) {
    EXPECT_EQ(shaper, &g_fixture->s);
    EXPECT_EQ(shaper->context, 7u);
    g_fixture->schedules++;
    timetable_schedule(g_fixture->table, timer, ms, callback);
  }
  static void hook_cancel(struct shaper *, struct timer *timer) {
    g_fixture->cancels++;
    timetable_cancel(g_fixture->table, timer);
  }
  static int hook_output(struct shaper *, struct packet *p) {
    EXPECT_GE(p->_refcount, 1);
    g_fixture->record(p, true);
    // An owner whose output comes straight back in.
    if (g_fixture->reflect > 0) {
      g_fixture->reflect--;
      g_fixture->offer(p->length, packet_priority(p));
    }
    return 0;
  }
  static constexpr struct shaper_hooks hooks = {hook_schedule, hook_cancel, hook_output};

  struct mempool *pool = nullptr;
  struct timetable *table = nullptr;
  struct shaper s{};
  u64 now_us = 0;
  u32 next_id = 0;
  u32 schedules = 0;
  u32 cancels = 0;
  u32 reflect = 0;  // outputs that the output hook offers to the shaper again
  std::vector<Sent> sent;
};

// ---------------------------------------------------------------------------
// Bucket arithmetic

TEST_F(Shaper, SetRateSizesTheBucketAndTheQueues) {
  const u32 r = clock_resolution();
  struct Case {
    const char *name;
    u32 rate;
    u32 burst;
    u64 size;       // before clamping to 32 bits
    u32 limits[8];  // bytes
  };
  const u32 C16 = 16777216, C4 = 4194304, C1 = 1048576, C64 = 65536;
  std::vector<Case> cases = {
      // 100 ms of the rate beats the minimum burst.
      {"8 Mbit/s", 8000000, 0, 8ull * r + 800000,
       {1000000, 1000000, 1000000, 500000, 250000, 125000, 62500, 62500}},
      // A larger burst wins; the limits are below their caps.
      {"100 kbit/s, burst 3000", 100000, 3000, 100000ull * r / 1000000 + 24000,
       {12500, 12500, 12500, 6250, 3125, 1562, 781, 781}},
      // The minimum burst wins.
      {"1 bit/s", 1, 0, 1ull * r / 1000000 + 1514 * 8, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"1 Gbit/s", 1000000000, 0, 1000ull * r + 100000000, {C16, C16, C16, C4, C4, C1, C64, C64}},
      {"largest rate", 0xffffffff, 0, 0xffffffffull * r / 1000000 + 53687091ull * 8,
       {C16, C16, C16, C4, C4, C1, C64, C64}},
      // 8 x burst does not fit 32 bits: the bucket is clamped, not wrapped.
      {"burst of 1 GiB", 1000000, 0x40000000, 1ull * r + 0x40000000ull * 8,
       {125000, 125000, 125000, 62500, 31250, 15625, 7812, 7812}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    shaper_set_rate(&s, c.rate, c.burst);
    u32 size = c.size > 0xffffffff ? 0xffffffff : static_cast<u32>(c.size);
    u64 fill = static_cast<u64>(size) * 1000000 / c.rate + 1;
    EXPECT_EQ(s.rate, c.rate);
    EXPECT_EQ(s.size, size);
    EXPECT_EQ(s.tokens, size);
    EXPECT_EQ(s.filltime, fill > 0xffffffff ? 0xffffffffu : static_cast<u32>(fill));
    for (unsigned q = 0; q < SHAPER_QUEUES; q++)
      EXPECT_EQ(s.queues[q].limit, c.limits[q]) << "queue " << q;
  }
}

TEST_F(Shaper, WithoutARatePacketsPass) {
  EXPECT_EQ(offer(1000), 0);
  shaper_set_rate(&s, 1000000, 0);
  empty_bucket(1000);
  ASSERT_EQ(shaper_length(&s), 1u);
  // A zero rate lets the waiting packet go and stops shaping.
  shaper_set_rate(&s, 0, 0);
  EXPECT_EQ(shaper_length(&s), 0u);
  EXPECT_FALSE(timer_ispending(&s.timer));
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(offer(1500), 0);
  EXPECT_EQ(sent.size(), next_id);
}

// ---------------------------------------------------------------------------
// Bursts, the timer and the long-run rate

TEST_F(Shaper, BurstPassesAtOnceThenTheTimerPacesTheQueue) {
  // 1 Mbit/s with a 20000-byte burst: 20 packets of 1000 bytes pass at the
  // same instant; the rest wait and leave on the 100 ms timer, as many a
  // tick as its 100000 bits of tokens pay for.
  shaper_set_rate(&s, 1000000, 20000);
  const u32 passed_at_once = s.size / 8000;
  for (u32 i = 0; i < 40; i++)
    EXPECT_EQ(offer(1000), i < passed_at_once ? 0 : -1) << i;
  EXPECT_EQ(passed_at_once, 20u);
  EXPECT_EQ(sent.size(), 20u);
  EXPECT_TRUE(timer_ispending(&s.timer));
  EXPECT_EQ(schedules, 1u);

  advance_to(BASE_US + 99999);
  EXPECT_EQ(sent.size(), 20u) << "nothing leaves before the timer";
  advance_to(BASE_US + 100000);
  EXPECT_EQ(sent.size(), 32u);
  EXPECT_EQ(bytes_between(100000, 100001), 12000u);
  // At the second tick the packet held for tokens leaves first; the queue's
  // head has been late for a whole interval with a backlog behind it, so
  // CoDel drops it, and the 6 behind leave.
  advance_to(BASE_US + 200000);
  EXPECT_EQ(shaper_drops(&s), 1u);
  EXPECT_EQ(bytes_between(200000, 200001), 7000u);
  ASSERT_EQ(sent.size(), 39u);
  for (u32 i = 0; i < sent.size(); i++)
    EXPECT_EQ(sent[i].id, i < 33 ? i : i + 1);
  // Once everything has left the timer stops.
  advance_to(BASE_US + 1000000);
  EXPECT_FALSE(timer_ispending(&s.timer));
  EXPECT_EQ(schedules, 2u);
}

// Setting a rate on a shaper that has been idle fills the bucket once; the
// idle time before it does not buy a second burst.
TEST_F(Shaper, SetRateAfterIdleGivesOneBurst) {
  advance_to(BASE_US + 5000000);
  shaper_set_rate(&s, 1000000, 20000);
  EXPECT_EQ(empty_bucket(1000), s.size / 8000);
}

// A shaper that has sent part of its bucket, or drained its queue, and then
// stays idle holds tokens from before the idle time; a flood after it gets
// one full bucket at once, not those tokens and a new bucket on top.
TEST_F(Shaper, AFloodAfterIdleGetsOneBucket) {
  struct Case {
    const char *name;
    u32 rate;
    u32 burst;
    u32 length;
    u32 first;   // packets sent before the idle time
    bool drain;  // then flooded until packets wait, and the queue let empty
  };
  const Case cases[] = {
      {"1 Mbit/s, 100-packet bucket, 25 sent", 1000000, 100000, 1000, 25, false},
      {"2 Mbit/s, 60 kB burst, 75 sent", 2000000, 60000, 200, 75, false},
      {"1 Mbit/s, drained queue", 1000000, 100000, 1000, 0, true},
      {"64 kbit/s, minimum burst, 1 sent", 64000, 0, 100, 1, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    shaper_set_rate(&s, c.rate, c.burst);
    const u32 bucket = s.size / (c.length * 8);
    for (u32 i = 0; i < c.first; i++)
      ASSERT_EQ(offer(c.length), 0);
    if (c.drain) {
      empty_bucket(c.length);
      for (int i = 0; i < 30; i++)
        offer(c.length);
      advance_to(now_us + 2000000);
      ASSERT_EQ(shaper_length(&s), 0u);
      ASSERT_FALSE(timer_ispending(&s.timer));
      // A lone packet after the queue emptied refills what the ticks left.
      advance_to(now_us + 2000000);
      ASSERT_EQ(offer(c.length), 0);
    }
    advance_to(now_us + 10000000);
    sent.clear();
    EXPECT_EQ(empty_bucket(c.length), bucket);
  }
}

// A flow offered twice its rate leaves at the rate, across the clock wraps.
TEST_F(Shaper, TwiceTheRateLeavesAtTheRate) {
  struct Case {
    const char *name;
    u32 rate;
    u32 length;
    u32 prio;
    u64 measure_us;  // measured after 500 ms of warm-up
  };
  std::vector<Case> cases = {
      {"64 kbit/s, 200 bytes", 64000, 200, 0, 4000000},
      {"1 Mbit/s, 1500 bytes", 1000000, 1500, 3, 2000000},
      {"100 Mbit/s, 64 bytes", 100000000, 64, 5, 500000},
      {"2 Gbit/s, 1500 bytes", 2000000000, 1500, 7, 300000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    shaper_set_rate(&s, c.rate, 0);
    double interval = c.length * 8 * 1e6 / (2.0 * c.rate);
    const u64 warm = 500000, end = warm + c.measure_us;
    run({{c.prio, c.length, interval}}, end);
    double bps = static_cast<double>(bytes_between(warm, end)) * 8 * 1e6 / static_cast<double>(c.measure_us);
    EXPECT_NEAR(bps / c.rate, 1.0, 0.02) << bps;
  }
}

// Packets arriving far more often than the rate earns one token must still
// leave at the rate: the fraction of a token earned between two refills is
// kept, not lost at each arrival.
TEST_F(Shaper, AFloodOfArrivalsDoesNotStarveASlowRate) {
  shaper_set_rate(&s, 8000, 0);  // 1000 bytes a second
  const u64 start = 2000000, end = 12000000;
  run({{0, 100, 50.0}}, end);
  double bps = static_cast<double>(bytes_between(start, end)) * 8 / 10.0;
  EXPECT_NEAR(bps, 8000, 8000 * 0.02);
}

// A packet larger than the whole bucket can never earn its tokens; it is
// dropped instead of blocking everything behind it.
TEST_F(Shaper, APacketLargerThanTheBucketIsDropped) {
  shaper_set_rate(&s, 100000, 0);  // bucket of 1514 bytes
  ASSERT_LT(s.size, 1800u * 8);
  EXPECT_EQ(offer(1800, 2), -1);
  EXPECT_EQ(s.queues[2].drops, 1u);
  EXPECT_EQ(shaper_length(&s), 0u);
  offer(1000, 2);
  ASSERT_EQ(sent.size(), 1u) << "the next packet leaves at once";
  EXPECT_EQ(sent[0].length, 1000u);

  // The bucket shrinks below a packet that already waits for tokens.
  TearDown();
  SetUp();
  shaper_set_rate(&s, 1000000, 0);
  empty_bucket(1000, 1);
  EXPECT_EQ(offer(1800, 1), -1);
  EXPECT_EQ(offer(500, 1), -1);
  ASSERT_EQ(shaper_length(&s), 3u);
  shaper_set_rate(&s, 100000, 0);
  advance_to(BASE_US + 500000);
  EXPECT_EQ(shaper_length(&s), 0u);
  EXPECT_EQ(s.queues[1].drops, 1u);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().length, 500u);
  EXPECT_EQ(sent[sent.size() - 2].length, 1000u);
}

// An output hook that feeds the same shaper again while it sends: what comes
// back is queued in turn behind what waits, and nothing is lost.
TEST_F(Shaper, OutputThatComesBackIsQueuedInTurn) {
  shaper_set_rate(&s, 1000000, 0);
  empty_bucket(1000);
  for (int i = 0; i < 5; i++)
    offer(1000);
  // 50 ms earn 6 packets' tokens; the next arrival sends them, and each of
  // the first 4 to leave comes back while the queue is being served.
  advance_to(BASE_US + 50000);
  reflect = 4;
  offer(1000);
  EXPECT_EQ(reflect, 0u);
  EXPECT_EQ(sent.size(), 12u + 6);
  EXPECT_EQ(shaper_length(&s), 1u + 4);
  advance_to(BASE_US + 1000000);
  EXPECT_EQ(shaper_length(&s), 0u);
  EXPECT_EQ(sent.size() + shaper_drops(&s), next_id);
  for (size_t i = 1; i < sent.size(); i++)
    EXPECT_LT(sent[i - 1].id, sent[i].id);
}

// ---------------------------------------------------------------------------
// Queue limits and order

TEST_F(Shaper, FullQueuesRefuseByTheMemoryTheirPacketsHold) {
  struct Case {
    u32 prio;
    u32 length;
    u32 queued;  // packets a queue takes behind the one waiting for tokens
  };
  // Each packet holds a header and a whole buffer of the pool, whatever its
  // length: 2176 bytes. At 8 Mbit/s queue 0 may hold 1,000,000 bytes, queues
  // 6 and 7 62500; the check is made before a packet is added, so the last
  // packet taken is the one that goes over.
  const u32 held = static_cast<u32>(sizeof(struct packet)) + packet_pool_bufsize(pool);
  ASSERT_EQ(held, 2176u);
  std::vector<Case> cases = {{7, 0, 29}, {7, 1, 29}, {7, 64, 29}, {7, 1500, 29}, {0, 1500, 460}, {0, 46, 460},
                             {6, 1000, 29}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "queue " << c.prio << ", " << c.length << " bytes");
    TearDown();
    SetUp();
    shaper_set_rate(&s, 8000000, 0);
    empty_bucket(c.length, c.prio);
    ASSERT_NE(s._next, nullptr);
    for (u32 i = 0; i < c.queued + 10; i++)
      EXPECT_EQ(offer(c.length, c.prio), -1);
    EXPECT_EQ(s.queues[c.prio].length, c.queued);
    EXPECT_EQ(s.queues[c.prio].backlog, c.queued * c.length);
    EXPECT_EQ(s.queues[c.prio].memory, c.queued * held);
    EXPECT_EQ(shaper_memory(&s), (c.queued + 1) * held);
    EXPECT_EQ(s.queues[c.prio].drops, 10u);
  }

  // A packet of two fragments holds two headers and two buffers.
  TearDown();
  SetUp();
  shaper_set_rate(&s, 8000000, 0);
  empty_bucket(100, 0);
  struct packet *p = packet_alloc(pool, 100);
  ASSERT_NE(p, nullptr);
  struct packet *tail = packet_alloc(pool, 100);
  ASSERT_NE(tail, nullptr);
  ASSERT_EQ(packet_append(p, tail), 0);
  EXPECT_EQ(shaper_input(&s, p), -1);
  packet_free(p);
  EXPECT_EQ(s.queues[0].memory, 2 * held);
  EXPECT_EQ(s.queues[0].backlog, 200u);
  // A buffer of another owner (an AF_XDP frame, a fabric peer's slot)
  // holds what it was wrapped with.
  static u8 frame[4000];
  struct packet *w = packet_wrap(pool, frame, sizeof frame, 256, 60, PACKET_ORIGIN_FOREIGN, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(shaper_input(&s, w), -1);
  packet_free(w);
  EXPECT_EQ(s.queues[0].memory, 2 * held + sizeof(struct packet) + sizeof frame);
  advance_to(BASE_US + 1000000);
  EXPECT_EQ(s.queues[0].memory, 0u);
  EXPECT_EQ(shaper_memory(&s), 0u);
}

// The adversary: a flood far above the rate, of the smallest payloads, over
// all eight priorities, for as long as it likes. What the shaper holds stays
// within its memory limit whatever the packet size (before, the limits
// counted payload bytes, and at 100 Mbit/s the pool grew past a gigabyte);
// the shaped traffic still leaves at the rate; once the flood is over and
// the queues have drained, the pool's owner's trim (the daemon's runs once
// a second) gives the blocks back.
TEST_F(Shaper, AFloodOfTinyPacketsHoldsBoundedMemoryAndGivesItBack) {
  struct Case {
    const char *name;
    u32 rate;
    u32 length;  // payload bytes
  };
  const std::vector<Case> cases = {
      {"10 Mbit/s, 46 bytes", 10000000, 46}, {"100 Mbit/s, 60 bytes", 100000000, 60},
      {"10 Mbit/s, no payload", 10000000, 0}, {"1 Gbit/s, 1 byte", 1000000000, 1}};
  constexpr double PPS = 300000;
  constexpr u64 FLOOD_US = 2000000, WARM_US = 500000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const u32 idle = pool->mib.memPoolSize;
    shaper_set_rate(&s, c.rate, 0);
    std::vector<Source> flood;
    for (u32 prio = 0; prio < 8; prio++)
      flood.push_back({prio, c.length, 8e6 / PPS, prio * 1e6 / PPS});
    u32 most = 0, held = 0;
    run(flood, FLOOD_US, [&] {
      most = std::max(most, pool->mib.memPoolSize);
      held = std::max(held, shaper_memory(&s));
    });
    // The bound, plus the packet waiting for tokens and the pool's blocks
    // in use by the shaper's packets, rounded up to whole blocks.
    EXPECT_LE(held, s.memory_limit + 2176);
    EXPECT_LE(most, idle + s.memory_limit + 2 * pool->mib.memBlockSize) << "pool grew to " << most;
    // At the rate, each packet counted as at least a minimum Ethernet
    // frame's payload.
    u64 bits = 0;
    for (const auto &e : sent)
      if (e.us - BASE_US >= WARM_US && e.us - BASE_US < FLOOD_US)
        bits += std::max<u32>(e.length, SHAPER_MIN_CHARGE) * 8;
    double bps = static_cast<double>(bits) * 1e6 / static_cast<double>(FLOOD_US - WARM_US);
    if (c.rate < PPS * SHAPER_MIN_CHARGE * 8)
      EXPECT_NEAR(bps / c.rate, 1.0, 0.02) << bps;
    else
      EXPECT_LE(bps / c.rate, 1.02) << bps;
    // Over: within a second the queues have drained (at the rate or by
    // CoDel), and the pool is back near its low-water mark.
    advance_to(BASE_US + FLOOD_US + 1000000);
    EXPECT_EQ(shaper_length(&s), 0u);
    EXPECT_EQ(mempool_used(pool), 0u);
    mempool_trim(pool);
    EXPECT_LE(pool->mib.memPoolSize, std::max(idle, MEMPOOL_LOWWATER + pool->mib.memBlockSize))
        << "of " << most;
  }
}

// The adversary with all its moves at once: packets of any length from
// none to a few buffers' worth (several fragments), any priority, in bursts
// and pauses, while the owner changes the rate and the memory limit. At
// every step the queues hold at most the limit (the packet held for tokens
// aside), every packet leaves or is counted dropped, and nothing leaks.
TEST_F(Shaper, TheMemoryBoundHoldsAgainstAnyMix) {
  const u32 held = static_cast<u32>(sizeof(struct packet)) + packet_pool_bufsize(pool);
  srandom(74);
  auto pick = [](u32 n) { return static_cast<u32>(random()) % n; };
  shaper_set_rate(&s, 2000000, 0);
  u32 offered = 0, at_bound = 0;
  for (u32 step = 0; step < 60000; step++) {
    const u32 move = pick(1000);
    if (move < 3) {
      const u32 rates[] = {64000, 1000000, 10000000, 100000000};
      shaper_set_rate(&s, rates[pick(4)], pick(2) ? 0 : pick(20000));
    } else if (move < 6) {
      shaper_set_memory_limit(&s, pick(2) ? pick(200) * held : SHAPER_MEMORY_LIMIT);
    } else if (move < 20) {
      advance_to(now_us + pick(300000));
    } else {
      // A packet of one to three fragments.
      u32 fragments = 1 + (pick(10) == 0 ? pick(3) : 0);
      struct packet *p = packet_alloc(pool, pick(10) == 0 ? pick(1900) : pick(80));
      ASSERT_NE(p, nullptr);
      u32 id = next_id++;
      if (p->length >= sizeof id)
        memcpy(p->data, &id, sizeof id);
      for (u32 f = 1; f < fragments; f++) {
        struct packet *tail = packet_alloc(pool, pick(1900));
        ASSERT_NE(tail, nullptr);
        ASSERT_EQ(packet_append(p, tail), 0);
      }
      packet_set_priority(p, pick(8));
      if (shaper_input(&s, p) == 0)
        sent.push_back({});
      packet_free(p);
      offered++;
      advance_to(now_us + pick(40));
    }
    u32 queued = shaper_memory(&s) - (s._next ? codel_truesize(s._next) : 0);
    ASSERT_LE(queued, s.memory_limit) << "step " << step;
    if (queued + 3 * held > s.memory_limit)
      at_bound++;
  }
  EXPECT_GT(at_bound, 1000u) << "the mix never reached the bound";
  shaper_set_rate(&s, 0, 0);
  EXPECT_EQ(shaper_length(&s), 0u);
  EXPECT_EQ(sent.size() + shaper_drops(&s), offered);
  EXPECT_EQ(mempool_used(pool), 0u);
}

// Over the memory limit the queue that holds the most loses its head
// packets, whichever queue the newcomer joins, so that a flood on one
// priority does not take the memory from the others.
TEST_F(Shaper, OverTheMemoryLimitTheLongestQueueDropsFirst) {
  const u32 held = static_cast<u32>(sizeof(struct packet)) + packet_pool_bufsize(pool);
  shaper_set_rate(&s, 1000000000, 0);
  shaper_set_memory_limit(&s, 20 * held);
  EXPECT_EQ(s.memory_limit, 20 * held);
  empty_bucket(1500, 0);
  const u32 waiting = next_id - 1;  // _next, not in any queue
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(offer(100, 0), -1);
  EXPECT_EQ(s.queues[0].length, 20u);
  EXPECT_EQ(s.queues[0].drops, 0u);
  // Queue 5 grows; queue 0 pays while it holds more.
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(offer(100, 5), -1);
  EXPECT_EQ(s.queues[0].length, 10u);
  EXPECT_EQ(s.queues[0].drops, 10u);
  EXPECT_EQ(s.queues[5].length, 10u);
  EXPECT_EQ(s.queues[5].drops, 0u);
  // Even: each further packet of queue 5 makes it the longest.
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(offer(100, 5), -1);
  EXPECT_EQ(s.queues[0].length + s.queues[5].length, 20u);
  EXPECT_LE(std::max(s.queues[0].length, s.queues[5].length) - std::min(s.queues[0].length, s.queues[5].length), 1u);
  EXPECT_EQ(shaper_memory(&s), 21 * held);
  // The oldest went: the heads of the queues are the newest packets.
  advance_to(BASE_US + 1000000);
  ASSERT_EQ(shaper_length(&s), 0u);
  EXPECT_EQ(sent[sent.size() - 21].id, waiting);
  EXPECT_EQ(sent.size() + shaper_drops(&s), next_id);

  // A lower limit drops at once, the longest queue first.
  empty_bucket(1500, 0);
  for (int i = 0; i < 12; i++)
    offer(100, 2);
  for (int i = 0; i < 4; i++)
    offer(100, 6);
  shaper_set_memory_limit(&s, 8 * held);
  EXPECT_EQ(s.queues[2].length, 4u);
  EXPECT_EQ(s.queues[6].length, 4u);
  shaper_set_memory_limit(&s, 0);
  EXPECT_EQ(shaper_length(&s), 1u) << "only the packet waiting for tokens";
  EXPECT_EQ(shaper_memory(&s), held);
}

// Every packet costs at least a minimum Ethernet frame's payload (46 bytes),
// so that the rate bounds the packets too: before, a packet without payload
// cost nothing, and 300 kpps of 1-byte payloads passed 10 Mbit/s untouched.
// Ordinary packets are charged as ever, their length.
TEST_F(Shaper, TinyPacketsPayForAMinimumFrame) {
  struct Case {
    u32 length;  // payload bytes
    u32 charge;  // bytes each costs
    double pps;  // offered
  };
  const std::vector<Case> cases = {{0, 46, 300000}, {1, 46, 300000}, {45, 46, 300000},
                                   {46, 46, 300000}, {47, 47, 300000}, {1500, 1500, 1700}};
  const u32 rate = 10000000;
  const u64 warm = 200000, end = 1200000;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes");
    TearDown();
    SetUp();
    shaper_set_rate(&s, rate, 0);
    run({{0, c.length, 1e6 / c.pps}}, end);
    u64 packets = 0;
    for (const auto &e : sent)
      if (e.us - BASE_US >= warm && e.us - BASE_US < end)
        packets++;
    double allowed = static_cast<double>(rate) * static_cast<double>(end - warm) / 1e6 / (c.charge * 8.0);
    EXPECT_NEAR(static_cast<double>(packets) / allowed, 1.0, 0.01) << packets << " of " << allowed;
  }
}

TEST_F(Shaper, HigherClassesLeaveFirstAndNothingPassesTheWaitingPacket) {
  shaper_set_rate(&s, 1000000, 0);
  empty_bucket(1000, 0);
  const u32 first = next_id - 1;  // waits for tokens as _next
  ASSERT_NE(s._next, nullptr);
  std::vector<u32> prios = {0, 3, 7, 1, 7, 5, 0, 6, 2, 4, 3, 7, 1, 0};
  std::vector<std::pair<u32, u32>> expect;  // (priority, id)
  for (u32 p : prios) {
    expect.push_back({p, next_id});
    EXPECT_EQ(offer(100, p), -1) << "queued behind the waiting packet even though tokens remain";
  }
  EXPECT_GT(s.tokens, 100u * 8);
  std::stable_sort(expect.begin(), expect.end(), [](auto a, auto b) { return a.first > b.first; });
  size_t before = sent.size();
  advance_to(BASE_US + 1000000);
  ASSERT_EQ(sent.size(), before + 1 + prios.size());
  EXPECT_EQ(sent[before].id, first);
  for (size_t i = 0; i < expect.size(); i++)
    EXPECT_EQ(sent[before + 1 + i].id, expect[i].second) << i;
}

// Strict priority: a higher class gets all it asks for up to the rate; the
// lower classes share exactly what it leaves, and get nothing while it
// saturates the rate.
TEST_F(Shaper, PriorityUnderLoad) {
  struct Case {
    const char *name;
    double high;  // offered load of class 6, in units of the rate
    double low;   // offered load of class 1
    double expect_high;
    double expect_low;
  };
  std::vector<Case> cases = {
      {"high below the rate", 0.5, 1.0, 0.5, 0.5},
      {"high at 30%, low at 2x", 0.3, 2.0, 0.3, 0.7},
      {"high above the rate", 1.5, 1.0, 1.0, 0.0},
  };
  const u32 rate = 1000000, len = 1000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    shaper_set_rate(&s, rate, 0);
    double unit = len * 8 * 1e6 / rate;
    const u64 warm = 1000000, end = 11000000;
    run({{6, len, unit / c.high, 0}, {1, len, unit / c.low, 37}}, end);
    double hi = static_cast<double>(bytes_between(warm, end, 6)) * 8 / 10.0 / rate;
    double lo = static_cast<double>(bytes_between(warm, end, 1)) * 8 / 10.0 / rate;
    EXPECT_NEAR(hi, c.expect_high, 0.02);
    EXPECT_NEAR(lo, c.expect_low, 0.02);
  }
}

// ---------------------------------------------------------------------------
// CoDel

// An unresponsive flow at twice the rate, one departure every millisecond:
// the first drop comes one interval after the head first stayed late, and
// the k-th gap between drops is the control law's 100 / sqrt(k) ms.
TEST_F(Shaper, CoDelDropsStartAfterTheIntervalAndFollowTheControlLaw) {
  shaper_set_rate(&s, 12000000, 0);  // 1500 bytes a millisecond
  // No byte limit: every drop is CoDel's.
  s.queues[0].limit = 0xffffffff;
  const struct codel_queue &q = s.queues[0];
  u32 first_above = 0;
  bool above_seen = false;
  std::vector<u32> drop_ms;
  u32 drops = 0;
  run({{0, 1500, 500.0}}, 3000000, [&] {
    if (q.above && !above_seen) {
      above_seen = true;
      first_above = q.first_above;
    }
    for (; drops < q.drops; drops++)
      drop_ms.push_back(clock_ms());
  });
  ASSERT_TRUE(above_seen);
  ASSERT_GE(drop_ms.size(), 100u);
  EXPECT_EQ(static_cast<s32>(drop_ms[0] - first_above), 100);
  EXPECT_TRUE(q.dropping);
  for (size_t k = 1; k < drop_ms.size(); k++) {
    u32 gap = drop_ms[k] - drop_ms[k - 1];
    EXPECT_NEAR(gap, 100.0 / std::sqrt(static_cast<double>(k)), 1.0) << "drop " << k;
  }
  // The first gaps, from the table: 100, 71, 58, 50, 45, 41, 38, 35 ms.
  const u32 table[] = {100, 71, 58, 50, 45, 41, 38, 35};
  for (size_t k = 1; k <= 8; k++)
    EXPECT_EQ(drop_ms[k] - drop_ms[k - 1], table[k - 1]) << "drop " << k;
}

// A flow a little above the rate keeps a standing queue: at the start
// packets wait for an interval before CoDel drops, and from then on the drops
// hold the sojourn near the target, far below the second that the queue's
// byte limit would allow, while the link stays busy.
TEST_F(Shaper, CoDelHoldsAStandingQueueNearTheTarget) {
  const u32 rate = 10000000, len = 1250;  // one packet a millisecond
  const u64 from = 30000000, end = 60000000;
  for (double load : {1.05, 1.1, 1.25}) {
    SCOPED_TRACE(testing::Message() << "load " << load);
    TearDown();
    SetUp();
    shaper_set_rate(&s, rate, 0);
    run({{0, len, 1000.0 / load}}, end);
    std::vector<u32> sojourns;
    for (const auto &e : sent)
      if (e.us - BASE_US >= from)
        sojourns.push_back(e.sojourn);
    ASSERT_GT(sojourns.size(), 20000u);
    std::sort(sojourns.begin(), sojourns.end());
    auto percentile = [&](size_t p) { return sojourns[sojourns.size() * p / 100]; };
    EXPECT_GE(percentile(10), CODEL_TARGET_MS) << "the queue stands";
    EXPECT_LE(percentile(50), 3 * CODEL_TARGET_MS);
    EXPECT_LE(percentile(99), 6 * CODEL_TARGET_MS);
    EXPECT_GT(shaper_drops(&s), 0u);
    double used = static_cast<double>(bytes_between(from, end)) * 8 / static_cast<double>(end - from) * 1e6 / rate;
    EXPECT_NEAR(used, 1.0, 0.01);
  }
}

// Below the rate nothing is dropped: not when a burst beyond the bucket
// waits for the timer (it leaves before it has been late for an interval),
// nor when a slow rate makes single packets wait long (a packet with no
// backlog behind it is never dropped).
TEST_F(Shaper, CoDelDropsNothingWithoutAStandingQueue) {
  struct Case {
    const char *name;
    u32 rate;
    std::vector<Source> sources;
    bool waits;  // some packets wait past the target
  };
  // 134 packets of 1500 bytes at once, once a second: 75 KB beyond the
  // bucket wait for the next tick of the timer.
  std::vector<Source> bursts(134, Source{0, 1500, 1000000.0});
  std::vector<Case> cases = {
      {"steady at 90%", 10000000, {{0, 1250, 1111.0}}, false},
      {"bursts beyond the bucket", 10000000, bursts, true},
      {"64 kbit/s, lone 1000-byte packets", 64000, {{0, 1000, 400000.0}, {0, 1000, 400000.0, 1}}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    shaper_set_rate(&s, c.rate, 0);
    run(c.sources, 30000000);
    advance_to(now_us + 2000000);
    EXPECT_EQ(shaper_drops(&s), 0u);
    EXPECT_EQ(sent.size(), next_id);
    for (unsigned q = 0; q < SHAPER_QUEUES; q++)
      EXPECT_FALSE(s.queues[q].dropping);
    u32 longest = 0;
    for (const auto &e : sent)
      longest = std::max(longest, e.sojourn);
    if (c.waits) {
      EXPECT_GT(longest, 50u);
    } else {
      EXPECT_EQ(longest, 0u);
    }
  }
}

// The dropping state through codel_dequeue directly, on a queue whose head
// has been late for over an interval.
class CoDel : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = packet_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    codel_init(&q, 1514);
  }
  void TearDown() override {
    codel_purge(&q);
    EXPECT_EQ(mempool_used(pool), 0u);
    mempool_delete(pool);
  }
  void fill(u32 n, u32 length, u32 at) {
    for (u32 i = 0; i < n; i++) {
      struct packet *p = packet_alloc(pool, length);
      ASSERT_NE(p, nullptr);
      ASSERT_GT(codel_enqueue(&q, p, at), 0);
      packet_free(p);
    }
  }
  struct mempool *pool = nullptr;
  struct codel_queue q;
};

// Entering dropping within a second of the last due drop resumes from the
// old count decayed towards 1; later it restarts at 1.
TEST_F(CoDel, ReentryDecaysTheOldCount) {
  struct Case {
    u32 count;  // of the last episode
    u32 since;  // ms from its drop-next to now
    u32 expect;
  };
  std::vector<Case> cases = {{100, 0, 100},  {100, 1, 100}, {100, 500, 50},   {100, 999, 1}, {100, 1000, 1},
                             {100, 5000, 1}, {9, 250, 7},   {1000, 100, 900}, {0, 3, 1},     {2, 500, 1}};
  const u32 now = 0xfffffff0;  // across the millisecond wrap
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << ", " << c.since << " ms");
    codel_purge(&q);
    fill(3, 1000, now - 50);
    q.count = c.count;
    q.invsqrt = c.count ? static_cast<u32>(std::lround(16777216.0 / std::sqrt(c.count))) : CODEL_Q24_ONE;
    q.drop_next = now - c.since;
    q.above = 1;
    q.first_above = now - 150;
    u32 drops = q.drops;
    struct packet *p = codel_dequeue(&q, now);
    ASSERT_NE(p, nullptr);
    packet_free(p);
    EXPECT_EQ(q.drops, drops + 1);
    EXPECT_TRUE(q.dropping);
    EXPECT_EQ(q.count, c.expect);
    EXPECT_NEAR(static_cast<double>(q.drop_next - now), 100.0 / std::sqrt(c.expect), 2.0);
  }
}

TEST_F(CoDel, DroppingEndsWhenTheHeadIsOnTime) {
  const u32 now = 1000000;
  fill(6, 1000, now - 200);  // late
  fill(3, 1000, now + 100);  // on time when they reach the head
  q.above = 1;
  q.first_above = now - 150;
  q.drop_next = now - 5000;
  struct Step {
    u32 at;  // ms after now
    bool sends;
    u32 drops;
    u32 count;
    bool dropping;
  };
  const Step steps[] = {
      {0, true, 1, 1, true},      // enters: the head goes, the next is sent
      {99, true, 1, 1, true},     // the next drop is not due
      {100, true, 2, 2, true},    // due: one drop; the head behind is still late
      {101, true, 2, 2, true},    // the next drop is 71 ms away
      {102, true, 2, 2, false},   // an on-time head ends the episode
      {103, true, 2, 2, false},
      {104, true, 2, 2, false},
      {105, false, 2, 2, false},  // empty
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.at);
    struct packet *p = codel_dequeue(&q, now + st.at);
    EXPECT_EQ(p != nullptr, st.sends);
    packet_free(p);
    EXPECT_EQ(q.drops, st.drops);
    EXPECT_EQ(q.count, st.count);
    EXPECT_EQ(q.dropping != 0, st.dropping);
    if (st.at == 100) {
      EXPECT_EQ(q.drop_next, now + 171);
    }
  }
  EXPECT_EQ(q.length, 0u);
  EXPECT_EQ(q.backlog, 0u);
  EXPECT_FALSE(q.above);
}

// A drop count at the top of its range neither wraps (1 / sqrt(0) would
// assert) nor loses the control law.
TEST_F(CoDel, TheDropCountSaturates) {
  const u32 now = 5000;
  fill(5, 1000, now - 200);
  q.dropping = 1;
  q.above = 1;
  q.first_above = now - 150;
  q.count = 0xfffffffe;
  q.invsqrt = 256;
  q.drop_next = now;
  // Past the largest count the control law is 0 ms: every late packet with
  // a backlog behind it goes, and the count stays at the top.
  struct packet *p = codel_dequeue(&q, now);
  EXPECT_EQ(q.count, 0xffffffffu);
  EXPECT_EQ(q.drops, 3u);
  ASSERT_NE(p, nullptr);
  packet_free(p);
  EXPECT_FALSE(q.dropping);
}

// 1 / sqrt(count) as the count climbs one drop at a time, each value from
// the last: exact table entries, and every Newton step within 0.6% even for
// counts in the millions, where rounding intermediate products to Q24
// would have lost every digit.
TEST(CoDelInvSqrt, TracksTheCountOverItsRange) {
  const u32 table[] = {0x1000000, 0xB504F3, 0x93CD3A, 0x800000, 0x727C97, 0x6882F6, 0x60C248, 0x5A827A};
  u32 y = CODEL_Q24_ONE;
  double worst = 0;
  u32 worst_at = 0;
  for (u32 x = 1; x <= 3000000; x++) {
    y = codel_invsqrt(x, y);
    double truth = 16777216.0 / std::sqrt(static_cast<double>(x));
    if (x <= 8) {
      ASSERT_EQ(y, table[x - 1]);
    }
    double e = std::fabs(y - truth) / truth;
    if (e > worst) {
      worst = e;
      worst_at = x;
    }
  }
  EXPECT_LT(worst, 0.006) << "at " << worst_at;
  // A wild estimate still gives a usable value.
  for (u32 x : {9u, 1000u, 1000000u, 0xffffffffu}) {
    double truth = 16777216.0 / std::sqrt(static_cast<double>(x));
    u32 v = codel_invsqrt(x, CODEL_Q24_ONE);
    EXPECT_GT(v, truth / 2) << x;
    EXPECT_LT(v, truth * 2) << x;
  }
  EXPECT_EQ(codel_control_law(CODEL_Q24_ONE), 100u);
  EXPECT_EQ(codel_control_law(0xB504F3), 71u);
}

// ---------------------------------------------------------------------------
// Drain and purge

TEST_F(Shaper, DrainSendsEverythingInPriorityOrderWithoutTokens) {
  shaper_set_rate(&s, 1000000, 0);
  empty_bucket(1000, 2);
  const u32 first = next_id - 1;
  std::vector<u32> prios = {1, 5, 0, 7, 5, 3};
  for (u32 p : prios)
    offer(1000, p);
  u32 tokens = s.tokens;
  size_t before = sent.size();
  shaper_drain(&s);
  ASSERT_EQ(sent.size(), before + 1 + prios.size());
  EXPECT_EQ(sent[before].id, first);
  std::vector<u32> order;
  for (size_t i = before + 1; i < sent.size(); i++)
    order.push_back(sent[i].prio);
  EXPECT_EQ(order, (std::vector<u32>{7, 5, 5, 3, 1, 0}));
  EXPECT_EQ(s.tokens, tokens);
  EXPECT_EQ(s._next, nullptr);
  EXPECT_EQ(shaper_length(&s), 0u);
  EXPECT_FALSE(timer_ispending(&s.timer));
  EXPECT_EQ(cancels, 1u);
  EXPECT_EQ(timetable_pending(table), 0u);
}

TEST_F(Shaper, PurgeReleasesEverythingWithoutSending) {
  shaper_set_rate(&s, 1000000, 0);
  empty_bucket(1000, 4);
  for (u32 p = 0; p < 8; p++)
    offer(700, p);
  size_t before = sent.size();
  EXPECT_EQ(shaper_length(&s), 9u);
  EXPECT_EQ(shaper_backlog(&s), 1000u + 8 * 700);
  EXPECT_GT(mempool_used(pool), 0u);
  shaper_purge(&s);
  EXPECT_EQ(sent.size(), before);
  EXPECT_EQ(mempool_used(pool), 0u);
  EXPECT_EQ(shaper_length(&s), 0u);
  EXPECT_FALSE(timer_ispending(&s.timer));
  // Nothing fires later.
  advance_to(BASE_US + 1000000);
  EXPECT_EQ(sent.size(), before);
}

}  // namespace

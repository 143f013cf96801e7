#include "scheduler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"

namespace {

// ---------------------------------------------------------------------------
// Timing wheel, driven through timetable_set_now

struct Item {
  struct timer t{};
  int id = 0;
};

Item *item_of(struct timer *t) { return container_of(t, Item, t); }

// Callbacks have no context argument; the running test publishes its state.
struct Fired {
  int id;
  u32 now;
};
std::vector<Fired> *g_fired;
struct timetable *g_table;

void record(struct timer *t) { g_fired->push_back({item_of(t)->id, g_table->now}); }

void wheel_advance(struct timetable *table, u32 now) {
  timetable_set_now(table, now);
  timetable_manage(table);
}

class Wheel : public ::testing::Test {
 protected:
  void open(u32 base) {
    table = timetable_new(base);
    ASSERT_NE(table, nullptr);
    g_table = table;
    g_fired = &fired;
  }
  void TearDown() override { timetable_delete(table); }
  struct timetable *table = nullptr;
  std::vector<Fired> fired;
};

// Timer filings: at an offset from the wheel's start, with a delay.
struct Filing {
  u32 at;
  u32 delay;
};

struct DriveCase {
  const char *name;
  u32 base;
  std::vector<Filing> filings;
};

// Drive the wheel only as far as timetable_next allows, filing each timer at
// its time: every timer must run exactly once, exactly at its expiry.
TEST_F(Wheel, TimersRunExactlyOnceAtTheirExpiry) {
  std::vector<DriveCase> cases = {
      {"root and level 1", 1000, {{0, 0}, {0, 1}, {0, 255}, {0, 256}, {0, 257}, {0, 511}, {0, 512}, {0, 16383}}},
      {"300 filed at base + 200", 7, {{200, 300}}},
      {"level boundaries", 0,
       {{1, 16384}, {1, (1u << 20) - 1}, {255, 1u << 20}, {12345, (1u << 26) - 1}, {0, 1u << 26},
        {3, 0x7fffffff}, {99, 0xfffffff0}}},
      {"across the 32-bit clock wrap", 0xffffff00, {{0, 10}, {0, 255}, {0, 256}, {5, 300}, {0, 1000}, {0, 70000}}},
      {"across the wheel's own wrap", 0, {{0xfffff000, 5000}, {0xffffff00, 300}, {0xffffff00, 0x100}}},
      // The root wheel's wrap also wraps level 1 and brings down level 2's
      // next slot, whose timer is due at that very moment.
      {"wrap of two levels at once", 0, {{0, 16384}, {16228, 200}}},
      {"wrap of three levels at once", 0, {{0, 1u << 20}, {(1u << 20) - 100, 150}}},
      // A timer filed into the slot under a level's cursor waits a whole
      // turn of that level; the level's wrap comes first and brings down an
      // earlier timer from the level above.
      {"level 1's own slot, level 2 due first", 0, {{0, 16484}, {1480, 16383}}},
      {"level 2's own slot, level 3 due first", 0, {{0, (1u << 20) + 100}, {3 * 16384 + 5, (1u << 20) - 1}}},
      {"level 3's own slot, level 4 due first", 0x1234,
       {{0, (1u << 26) + 100}, {5 * (1u << 20) + 7, (1u << 26) - 1}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    open(c.base);
    std::vector<Item> items(c.filings.size());
    std::vector<size_t> order(c.filings.size());
    for (size_t i = 0; i < order.size(); i++)
      order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return c.filings[a].at < c.filings[b].at; });

    u64 elapsed = 0;  // wheel time since the start, without wrap
    size_t next_filing = 0;
    auto file_due = [&] {
      while (next_filing < order.size() && c.filings[order[next_filing]].at == elapsed) {
        size_t i = order[next_filing++];
        items[i].id = static_cast<int>(i);
        timetable_schedule(table, &items[i].t, c.filings[i].delay, record);
      }
    };
    file_due();
    for (int steps = 0; steps < 100000; steps++) {
      u32 wait = timetable_next(table);
      u64 step = wait == 0xffffffffu ? UINT64_MAX : wait;
      if (next_filing < order.size())
        step = std::min<u64>(step, c.filings[order[next_filing]].at - elapsed);
      if (step == UINT64_MAX)
        break;
      elapsed += step;
      wheel_advance(table, c.base + static_cast<u32>(elapsed));
      file_due();
    }
    EXPECT_EQ(timetable_pending(table), 0u);
    ASSERT_EQ(fired.size(), c.filings.size());
    std::set<int> seen;
    for (const auto &f : fired) {
      EXPECT_TRUE(seen.insert(f.id).second) << "timer " << f.id << " ran twice";
      const Filing &filing = c.filings[static_cast<size_t>(f.id)];
      EXPECT_EQ(f.now, c.base + filing.at + filing.delay) << "timer " << f.id;
    }
    for (size_t i = 1; i < fired.size(); i++) {
      u64 a = static_cast<u64>(c.filings[fired[i - 1].id].at) + c.filings[fired[i - 1].id].delay;
      u64 b = static_cast<u64>(c.filings[fired[i].id].at) + c.filings[fired[i].id].delay;
      EXPECT_LE(a, b) << "out of order at " << i;
    }
    timetable_delete(table);
    table = nullptr;
    fired.clear();
  }
}

// Where a timer is filed, and where it sits after the first slot passage.
TEST_F(Wheel, DelaysChooseTheirLevel) {
  struct {
    u32 delay;
    u16 slot;
  } cases[] = {
      {0, 0},          {255, 255},           {256, 256 + 1},       {16383, 256 + 63},
      {16384, 320 + 1}, {(1u << 20) - 1, 320 + 63}, {1u << 20, 384 + 1}, {1u << 26, 448 + 1},
      {0xffffffff, 448 + 63},
  };
  open(0);
  for (const auto &c : cases) {
    Item item;
    timetable_schedule(table, &item.t, c.delay, record);
    EXPECT_EQ(item.t.slot, c.slot) << "delay " << c.delay;
    EXPECT_EQ(item.t._expires, c.delay);
    EXPECT_TRUE(timer_ispending(&item.t));
    timetable_cancel(table, &item.t);
    EXPECT_FALSE(timer_ispending(&item.t));
  }
  EXPECT_EQ(timetable_pending(table), 0u);
  EXPECT_EQ(timetable_next(table), 0xffffffffu);
  for (u32 w : table->bitmap)
    EXPECT_EQ(w, 0u);
}

TEST_F(Wheel, CascadeRefilesForTheRemainingTime) {
  open(5000);
  wheel_advance(table, 5200);
  Item item;
  timetable_schedule(table, &item.t, 300, record);
  EXPECT_EQ(item.t.slot, 257);
  EXPECT_EQ(timetable_next(table), 56u);  // to the root wheel's wrap
  wheel_advance(table, 5256);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(item.t.slot, 244);  // brought down with 244 ms left
  EXPECT_EQ(timetable_next(table), 244u);
  wheel_advance(table, 5499);
  EXPECT_TRUE(fired.empty());
  wheel_advance(table, 5500);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(timetable_pending(table), 0u);
}

TEST_F(Wheel, LongWaitRunsWhatIsDueAndRefilesTheRest) {
  open(0);
  std::vector<Item> items(6);
  const u32 delays[] = {3, 200, 255, 600, 1010, 40000};
  for (size_t i = 0; i < items.size(); i++) {
    items[i].id = static_cast<int>(i);
    timetable_schedule(table, &items[i].t, delays[i], record);
  }
  wheel_advance(table, 1000);
  ASSERT_EQ(fired.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(fired[i].id, static_cast<int>(i));
    EXPECT_FALSE(timer_ispending(&items[i].t));
  }
  EXPECT_EQ(timetable_pending(table), 2u);
  EXPECT_EQ(items[4].t.slot, 1010 % 256);  // its slot was passed: 10 ms left, in the root wheel
  EXPECT_EQ(items[5].t.slot, 320 + 2);     // level 2, not reached
  EXPECT_EQ(timetable_next(table), 10u);
  wheel_advance(table, 1010);
  ASSERT_EQ(fired.size(), 5u);
  wheel_advance(table, 40000);
  ASSERT_EQ(fired.size(), 6u);
  EXPECT_EQ(timetable_pending(table), 0u);
}

TEST_F(Wheel, SameExpiryRunsInFilingOrder) {
  open(100);
  std::vector<Item> items(8);
  for (size_t i = 0; i < items.size(); i++) {
    items[i].id = static_cast<int>(i);
    // Four in the root wheel, four brought down from level 1.
    timetable_schedule(table, &items[i].t, i < 4 ? 50 : 5000, record);
  }
  // Cancelling the head of a slot keeps the order of the rest.
  timetable_cancel(table, &items[0].t);
  timetable_cancel(table, &items[4].t);
  wheel_advance(table, 150);
  wheel_advance(table, 5100);
  std::vector<int> ids;
  for (const auto &f : fired)
    ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 5, 6, 7}));
}

// Callback actions for the tests below, set per test.
Item *g_victim;

void cancel_victim(struct timer *t) {
  record(t);
  timetable_cancel(g_table, &g_victim->t);
}

TEST_F(Wheel, CancelInsideCallback) {
  open(0);
  // Cases: a due timer of the same slot, of a later slot of the same pass,
  // brought down from level 1 (alone or with the canceller), and a timer
  // that is not due yet.
  struct {
    u32 killer_delay, victim_delay, advance;
  } cases[] = {{10, 10, 10}, {5, 20, 30}, {10, 300, 400}, {300, 300, 300}, {10, 500, 10}};
  u32 now = 0;
  for (const auto &c : cases) {
    Item killer, victim;
    killer.id = 1;
    victim.id = 2;
    g_victim = &victim;
    timetable_schedule(table, &killer.t, c.killer_delay, cancel_victim);
    timetable_schedule(table, &victim.t, c.victim_delay, record);
    now += c.advance;
    wheel_advance(table, now);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].id, 1);
    EXPECT_FALSE(timer_ispending(&victim.t));
    EXPECT_EQ(timetable_pending(table), 0u);
    for (unsigned s = 0; s < TIMETABLE_SLOTS; s++)
      EXPECT_EQ(table->slots[s] != nullptr, ((table->bitmap[s / 32] >> (s % 32)) & 1) != 0) << s;
    fired.clear();
  }
}

int g_rearms;
void rearm_self(struct timer *t) {
  record(t);
  if (++g_rearms < 5)
    timetable_schedule(g_table, t, 0, rearm_self);
}

TEST_F(Wheel, DelayZeroFromCallbackRunsInTheNextPass) {
  open(42);
  Item item;
  g_rearms = 0;
  timetable_schedule(table, &item.t, 0, rearm_self);
  EXPECT_EQ(timetable_next(table), 0u);
  for (int pass = 1; pass <= 5; pass++) {
    EXPECT_EQ(timetable_next(table), 0u);
    EXPECT_EQ(timetable_manage(table), 1u);  // same time: only the slot under the cursor
    EXPECT_EQ(fired.size(), static_cast<size_t>(pass));
  }
  EXPECT_EQ(timetable_next(table), 0xffffffffu);
  EXPECT_EQ(timetable_manage(table), 0u);
}

// Random filings, cancels, re-arms from callbacks and clock jumps, checked
// against a reference: after each pass exactly the due timers have run, and
// timetable_next never points past the earliest expiry.
struct Model {
  std::mt19937 rng{12345};
  std::vector<Item> items = std::vector<Item>(300);
  std::map<int, u64> pending;  // id -> expiry in unwrapped wheel time
  std::set<int> due;           // expected to run in the current pass
  std::set<int> ran;
  u64 now = 0;
  u32 base = 0xfff00000;  // the clock wraps early in the run
  struct timetable *table = nullptr;

  u32 delay() {
    unsigned bits = rng() % 28;
    u32 d = bits ? (1u << (bits - 1)) | (rng() & ((1u << (bits - 1)) - 1)) : 0;
    return d;
  }
  void schedule(int id, u32 d) {
    timetable_schedule(table, &items[static_cast<size_t>(id)].t, d, callback);
    pending[id] = now + d;
  }
  void cancel(int id) {
    timetable_cancel(table, &items[static_cast<size_t>(id)].t);
    pending.erase(id);
    due.erase(id);
  }
  static void callback(struct timer *t);
};
Model *g_model;

void Model::callback(struct timer *t) {
  Model &m = *g_model;
  int id = item_of(t)->id;
  EXPECT_TRUE(m.due.count(id)) << "timer " << id << " ran early or twice";
  m.due.erase(id);
  m.pending.erase(id);
  m.ran.insert(id);
  switch (m.rng() % 6) {
    case 0:
      m.schedule(id, m.rng() % 3 ? m.delay() : 0);
      break;
    case 1: {
      int other = static_cast<int>(m.rng() % m.items.size());
      m.cancel(other);
      break;
    }
    case 2: {
      int other = static_cast<int>(m.rng() % m.items.size());
      if (!timer_ispending(&m.items[static_cast<size_t>(other)].t))
        m.schedule(other, m.delay());
      break;
    }
    default:
      break;
  }
}

TEST_F(Wheel, AgreesWithReferenceUnderRandomUse) {
  Model m;
  g_model = &m;
  open(m.base);
  m.table = table;
  for (size_t i = 0; i < m.items.size(); i++)
    m.items[i].id = static_cast<int>(i);
  for (int round = 0; round < 20000 && !HasFailure(); round++) {
    int id = static_cast<int>(m.rng() % m.items.size());
    switch (m.rng() % 4) {
      case 0:
        if (!timer_ispending(&m.items[static_cast<size_t>(id)].t))
          m.schedule(id, m.delay());
        continue;
      case 1:
        m.cancel(id);
        continue;
      default:
        break;
    }
    u32 wait = timetable_next(table);
    if (!m.pending.empty()) {
      u64 earliest = UINT64_MAX;
      for (const auto &p : m.pending)
        earliest = std::min(earliest, p.second);
      ASSERT_LE(wait, earliest - m.now) << "the wait would pass an expiry";
    } else {
      ASSERT_EQ(wait, 0xffffffffu);
    }
    u64 step;
    switch (m.rng() % 4) {
      case 0:
        step = wait == 0xffffffffu ? 1000 : wait;
        break;
      case 1:
        step = m.rng() % 300;
        break;
      case 2:
        step = m.rng() % 100000;
        break;
      default:
        step = m.rng() % (1u << 27);
        break;
    }
    m.now += step;
    m.due.clear();
    for (const auto &p : m.pending)
      if (p.second <= m.now)
        m.due.insert(p.first);
    m.ran.clear();
    timetable_set_now(table, m.base + static_cast<u32>(m.now));
    unsigned count = timetable_manage(table);
    EXPECT_TRUE(m.due.empty()) << m.due.size() << " due timers did not run at " << m.now;
    EXPECT_EQ(count, m.ran.size());
    ASSERT_EQ(timetable_pending(table), m.pending.size());
  }
  EXPECT_GT(m.now, 1ull << 32);  // the wheel went round at least once
}

// The scheduler's loop against a sorted reference queue: the wheel is moved
// on by exactly timetable_next each time, as sched_run sleeps, while
// callbacks re-file themselves, file idle timers and cancel pending ones.
// Every timer must then run exactly at its expiry, in expiry order, and the
// wait must never pass the earliest expiry. Many seeds, each from its own
// start time so that the 32-bit clock wraps in some of them.
struct LoopModel {
  std::mt19937 rng;
  std::vector<Item> items = std::vector<Item>(64);
  std::set<std::pair<u64, int>> queue;  // (expiry in unwrapped wheel time, id)
  std::vector<u64> expiry = std::vector<u64>(64);
  std::vector<int> filed_in = std::vector<int>(64);  // pass in which each was filed
  int pass = -1;
  u64 now = 0;
  u64 last_run = 0;  // expiry of the previous timer run
  u32 budget = 0;    // filings from callbacks still allowed
  u32 late = 0;
  struct timetable *table = nullptr;

  explicit LoopModel(u32 seed) : rng(seed) {}
  // Delays of every bit length up to 2^27, so that every level is used.
  u32 delay() {
    unsigned bits = rng() % 28;
    return bits ? (1u << (bits - 1)) | (rng() & ((1u << (bits - 1)) - 1)) : 0;
  }
  void file(int id, u32 d) {
    timetable_schedule(table, &items[static_cast<size_t>(id)].t, d, callback);
    expiry[static_cast<size_t>(id)] = now + d;
    filed_in[static_cast<size_t>(id)] = pass;
    queue.insert({now + d, id});
  }
  void cancel(int id) {
    if (!timer_ispending(&items[static_cast<size_t>(id)].t))
      return;
    timetable_cancel(table, &items[static_cast<size_t>(id)].t);
    queue.erase({expiry[static_cast<size_t>(id)], id});
  }
  static void callback(struct timer *t);
};
LoopModel *g_loop;

void LoopModel::callback(struct timer *t) {
  LoopModel &m = *g_loop;
  int id = item_of(t)->id;
  u64 e = m.expiry[static_cast<size_t>(id)];
  EXPECT_EQ(m.queue.erase({e, id}), 1u) << "timer " << id << " ran twice or after its cancel";
  if (e != m.now)
    m.late++;
  EXPECT_EQ(m.now, e) << "timer " << id << " ran " << static_cast<s64>(m.now - e) << " ms late";
  EXPECT_GE(e, m.last_run) << "out of expiry order";
  m.last_run = e;
  if (m.budget == 0)
    return;
  m.budget--;
  int other = static_cast<int>(m.rng() % m.items.size());
  switch (m.rng() % 4) {
    case 0:
    case 1:
      m.file(id, m.delay());
      break;
    case 2:
      if (!timer_ispending(&m.items[static_cast<size_t>(other)].t))
        m.file(other, m.delay());
      break;
    default:
      m.cancel(other);
      m.file(id, m.delay());
      break;
  }
}

TEST_F(Wheel, LoopThatSleepsForNextRunsEveryTimerOnTime) {
  u32 ran = 0;
  for (u32 seed = 1; seed <= 200 && !HasFailure(); seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LoopModel m(seed);
    g_loop = &m;
    u32 base = m.rng();
    open(base);
    m.table = table;
    m.budget = 400;
    for (size_t i = 0; i < m.items.size(); i++) {
      m.items[i].id = static_cast<int>(i);
      if (i % 2 == 0)
        m.file(static_cast<int>(i), m.delay());
    }
    for (m.pass = 0; m.pass < 200000 && !HasFailure(); m.pass++) {
      u32 wait = timetable_next(table);
      if (m.queue.empty()) {
        ASSERT_EQ(wait, 0xffffffffu);
        break;
      }
      ASSERT_LE(wait, m.queue.begin()->first - m.now) << "the wait passes an expiry";
      m.now += wait;
      wheel_advance(table, base + static_cast<u32>(m.now));
      // Only a timer filed with delay 0 by this pass's callbacks may be due.
      for (auto it = m.queue.begin(); it != m.queue.end() && it->first <= m.now; ++it)
        ASSERT_TRUE(it->first == m.now && m.filed_in[static_cast<size_t>(it->second)] == m.pass)
            << "timer " << it->second << " is due and did not run";
      ASSERT_EQ(timetable_pending(table), m.queue.size());
    }
    EXPECT_TRUE(m.queue.empty());
    EXPECT_EQ(m.late, 0u);
    ran += 400 - m.budget;
    timetable_delete(table);
    table = nullptr;
  }
  EXPECT_GT(ran, 40000u);
}

#ifndef NDEBUG
TEST_F(Wheel, FilingAPendingTimerIsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  open(0);
  Item item;
  timetable_schedule(table, &item.t, 10, record);
  EXPECT_DEATH(timetable_schedule(table, &item.t, 10, record), "!timer_ispending\\(timer\\)");
  timetable_cancel(table, &item.t);
}
#endif

// ---------------------------------------------------------------------------
// Clock

int fake_sec_fail(clockid_t, struct timespec *) {
  errno = EINVAL;
  return -1;
}

struct timespec g_fake_time;
int fake_clock(clockid_t, struct timespec *ts) {
  *ts = g_fake_time;
  return 0;
}

class Clock : public ::testing::Test {
 protected:
  void TearDown() override {
    clock_gettime_hook = clock_gettime;
    clock_update();
  }
};

TEST_F(Clock, MillisecondsAreTheLow32BitsAndWrap) {
  struct {
    time_t sec;
    long nsec;
    s64 usec;
    u32 ms;
  } cases[] = {
      {0, 1999, 1, 0},
      {12, 345678999, 345678, 12345},
      {4294967, 295999999, 295999, 0xffffffff},
      {4294967, 296000000, 296000, 0},  // 2^32 ms
      {4294967 * 3 + 1, 5000000, 5000, static_cast<u32>((4294967ull * 3 + 1) * 1000 + 5)},
  };
  clock_gettime_hook = fake_clock;
  for (const auto &c : cases) {
    g_fake_time = {c.sec, c.nsec};
    clock_update();
    EXPECT_EQ(clock_now.sec, c.sec);
    EXPECT_EQ(clock_now.usec, c.usec);
    EXPECT_EQ(clock_ms(), c.ms);
  }
  EXPECT_TRUE(clock_before(0xfffffff0, 5));
  EXPECT_FALSE(clock_before(5, 0xfffffff0));
  EXPECT_FALSE(clock_before(7, 7));
}

TEST_F(Clock, FirstReadingRefreshesTheClock) {
  clock_gettime_hook = fake_clock;
  g_fake_time = {77, 500000000};
  clock_now = {0, 0};
  EXPECT_EQ(clock_ms(), 77500u);
}

TEST_F(Clock, FailedReadFallsBackToTimeOfDay) {
  clock_gettime_hook = fake_sec_fail;
  clock_update();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  EXPECT_NEAR(static_cast<double>(clock_now.sec), static_cast<double>(tv.tv_sec), 2.0);
  EXPECT_LT(clock_now.usec, 1000000);
}

TEST_F(Clock, ResolutionMatchesTheKernel) {
  struct timespec ts;
  ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_RAW, &ts), 0);
  u64 us = static_cast<u64>(ts.tv_sec) * 1000000 + (static_cast<u64>(ts.tv_nsec) + 999) / 1000;
  EXPECT_EQ(clock_resolution(), std::max<u64>(us, 1));
}

// ---------------------------------------------------------------------------
// Scheduler

std::vector<std::string> g_log;
void capture(int level, const char *, int, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  g_log.push_back(std::to_string(level) + " " + text);
}

struct Task {
  struct timer t{};
  struct sched *sched = nullptr;
  int count = 0;
  int limit = 0;
  std::vector<int> passes;
};
Task *task_of(struct timer *t) { return container_of(t, Task, t); }

class Sched : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    log_open(nullptr, 0, LOG_MODULES_ALL, 0, capture);
    sched = sched_new();
    ASSERT_NE(sched, nullptr);
  }
  void TearDown() override {
    sched_delete(sched);
    log_close();
    clock_gettime_hook = clock_gettime;
  }
  struct sched *sched = nullptr;
};

TEST_F(Sched, NewLogsItsWaitAtDebugLevel) {
  sched_delete(sched);
  log_open(nullptr, 1, LOG_MODULES_ALL, 0, capture);
  sched = sched_new();
  ASSERT_NE(sched, nullptr);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "1 Scheduler uses pselect() and millisecond timer resolution");
  sched_delete(nullptr);
}

TEST_F(Sched, IdleRunReturnsAtOnce) {
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_TRUE(g_log.empty());  // level 0: the scheduler's debug line is not shown
}

// The pass counter: a delay-0 timer runs first in every pass.
int g_pass;
void count_pass(struct timer *t) {
  Task *task = task_of(t);
  g_pass++;
  if (++task->count < task->limit)
    sched_add_timer(task->sched, t, 0, count_pass);
}

void yield_every_pass(struct timer *t) {
  Task *task = task_of(t);
  task->passes.push_back(g_pass);
  if (++task->count < task->limit)
    sched_add_yield(task->sched, t, yield_every_pass);
}

Task *g_second;
void yield_queues_another(struct timer *t) {
  task_of(t)->passes.push_back(g_pass);
  sched_add_yield(g_second->sched, &g_second->t, yield_every_pass);
}

TEST_F(Sched, YieldsRunOncePerPass) {
  g_pass = 0;
  Task passes, every, first, second;
  passes.sched = every.sched = first.sched = second.sched = sched;
  passes.limit = 6;
  every.limit = 5;
  second.limit = 1;
  g_second = &second;
  sched_add_timer(sched, &passes.t, 0, count_pass);
  EXPECT_EQ(timetable_next(sched->timers), 0u);  // the first wait does not block
  sched_add_yield(sched, &every.t, yield_every_pass);
  sched_add_yield(sched, &first.t, yield_queues_another);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(passes.count, 6);
  EXPECT_EQ(every.passes, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(first.passes, (std::vector<int>{1}));
  EXPECT_EQ(second.passes, (std::vector<int>{2}));  // queued by a yield: the following pass
}

struct sched *g_sched;
void stop_sched(struct timer *) { sched_stop(g_sched); }
void queue_stopper(struct timer *) {
  static struct timer stopper;
  stopper = {};
  sched_add_yield(g_sched, &stopper, stop_sched);
}

TEST_F(Sched, YieldQueuedByAYieldDoesNotWaitForAnEvent) {
  // A read handler that never fires keeps the loop alive, and a timer bounds
  // the test; the second yield must still run right after the first.
  g_sched = sched;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  ASSERT_EQ(sched_add_reader(sched, fds[0], [](void *, int) {}, nullptr), 0);
  struct timer bound{}, first{};
  sched_add_timer(sched, &bound, 3000, stop_sched);
  sched_add_yield(sched, &first, queue_stopper);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_EQ(sched_run(sched), 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_TRUE(timer_ispending(&bound)) << "stopped by the bounding timer";
  EXPECT_LT(end.tv_sec - start.tv_sec, 2);
  sched_cancel(sched, &bound);
  close(fds[0]);
  close(fds[1]);
}

void not_called(struct timer *) { ADD_FAILURE() << "cancelled callback ran"; }

Task *g_yield_victim;
void cancel_yield_victim(struct timer *) { sched_cancel(g_yield_victim->sched, &g_yield_victim->t); }

TEST_F(Sched, CancelledYieldsAndTimersDoNotRun) {
  Task a, b, c;
  a.sched = b.sched = c.sched = sched;
  sched_add_yield(sched, &a.t, not_called);
  EXPECT_TRUE(timer_ispending(&a.t));
  sched_cancel(sched, &a.t);
  EXPECT_FALSE(timer_ispending(&a.t));
  sched_cancel(sched, &a.t);  // idle: nothing happens
  // A yield cancelled by the yield before it in the same run.
  g_yield_victim = &c;
  sched_add_yield(sched, &b.t, cancel_yield_victim);
  sched_add_yield(sched, &c.t, not_called);
  struct timer t{};
  sched_add_timer(sched, &t, 5, not_called);
  sched_cancel(sched, &t);
  EXPECT_EQ(timetable_pending(sched->timers), 0u);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_FALSE(timer_ispending(&c.t));
}

// A periodic timer that re-arms itself, and one that reschedules another.
struct Periodic {
  struct timer t{};
  struct timer other{};
  struct sched *sched;
  std::vector<u32> at;
  int other_runs = 0;
};
void periodic(struct timer *t) {
  auto *p = container_of(t, Periodic, t);
  p->at.push_back(clock_ms());
  if (p->at.size() == 2) {
    // Push the other timer out from under its first expiry.
    sched_cancel(p->sched, &p->other);
    sched_add_timer(p->sched, &p->other, 30, [](struct timer *o) { container_of(o, Periodic, other)->other_runs++; });
  }
  if (p->at.size() < 4)
    sched_add_timer(p->sched, t, 3, periodic);
}

TEST_F(Sched, OnlyTimersRunUntilTheLastHasFired) {
  Periodic p;
  p.sched = sched;
  u32 start = clock_ms();
  sched_add_timer(sched, &p.t, 3, periodic);
  sched_add_timer(sched, &p.other, 1000, not_called);
  EXPECT_EQ(sched_run(sched), 0);
  ASSERT_EQ(p.at.size(), 4u);
  EXPECT_EQ(p.other_runs, 1);
  u32 prev = start;
  for (u32 at : p.at) {
    EXPECT_GE(static_cast<s32>(at - prev), 3);
    prev = at;
  }
  EXPECT_EQ(timetable_pending(sched->timers), 0u);
}

// A clock that runs from just before the 32-bit millisecond wrap.
u64 g_clock_offset_ms;
int shifted_clock(clockid_t id, struct timespec *ts) {
  if (clock_gettime(id, ts) < 0)
    return -1;
  u64 ns = static_cast<u64>(ts->tv_nsec) + (g_clock_offset_ms % 1000) * 1000000;
  ts->tv_sec += static_cast<time_t>(g_clock_offset_ms / 1000 + ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

struct Stamp {
  struct timer t{};
  u32 expires;
  int id;
  std::vector<std::pair<int, u32>> *log;
};
void stamp(struct timer *t) {
  auto *s = container_of(t, Stamp, t);
  s->log->push_back({s->id, clock_ms()});
}

TEST_F(Sched, TimersAcrossTheClockWrapRunInOrderOnce) {
  struct timespec ts;
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC_RAW, &ts), 0);
  u64 real = static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
  g_clock_offset_ms = (0x100000000ull - 20 - (real & 0xffffffff)) & 0xffffffff;
  clock_gettime_hook = shifted_clock;
  sched_delete(sched);
  sched = sched_new();
  ASSERT_NE(sched, nullptr);
  u32 start = clock_ms();
  ASSERT_TRUE(start > 0xffffff00u);
  std::vector<std::pair<int, u32>> log;
  const u32 delays[] = {25, 1, 8, 12, 40, 300, 3};
  std::vector<Stamp> stamps(std::size(delays));
  for (size_t i = 0; i < stamps.size(); i++) {
    stamps[i] = {{}, start + delays[i], static_cast<int>(i), &log};
    sched_add_timer(sched, &stamps[i].t, delays[i], stamp);
  }
  EXPECT_EQ(sched_run(sched), 0);
  ASSERT_EQ(log.size(), stamps.size());
  std::set<int> seen;
  for (size_t i = 0; i < log.size(); i++) {
    const Stamp &s = stamps[static_cast<size_t>(log[i].first)];
    EXPECT_TRUE(seen.insert(s.id).second);
    EXPECT_FALSE(clock_before(log[i].second, s.expires)) << "timer " << s.id << " ran early";
    if (i) {
      EXPECT_FALSE(clock_before(s.expires, stamps[static_cast<size_t>(log[i - 1].first)].expires));
    }
  }
  EXPECT_LT(log.back().second, 1000u);  // the last ones ran after the wrap
}

struct Reader {
  struct sched *sched;
  int fds[2];
  std::vector<std::string> got;
  int expect = 0;
  int sent = 0;
};
void read_datagram(void *argument, int fd) {
  auto *r = static_cast<Reader *>(argument);
  EXPECT_EQ(fd, r->fds[0]);
  char buf[64];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  r->got.emplace_back(buf, static_cast<size_t>(n));
  if (static_cast<int>(r->got.size()) == r->expect)
    sched_del_reader(r->sched, fd);
}

Reader *g_writer;
void write_datagram(struct timer *t) {
  std::string text = "message " + std::to_string(g_writer->sent++);
  ASSERT_EQ(send(g_writer->fds[1], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  if (g_writer->sent < g_writer->expect)
    sched_add_timer(g_writer->sched, t, 2, write_datagram);
}

TEST_F(Sched, ReaderRunsWhenItsSocketIsReadable) {
  Reader r;
  r.sched = sched;
  r.expect = 3;
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, r.fds), 0);
  ASSERT_EQ(sched_add_reader(sched, r.fds[0], read_datagram, &r), 0);
  ASSERT_EQ(sched_add_reader(sched, r.fds[0], read_datagram, &r), 0);  // replaces, counted once
  g_writer = &r;
  struct timer t{};
  sched_add_timer(sched, &t, 1, write_datagram);
  // Returns once the reader removed itself and the writer stopped.
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(r.got, (std::vector<std::string>{"message 0", "message 1", "message 2"}));
  close(r.fds[0]);
  close(r.fds[1]);
}

struct Pair {
  struct sched *sched;
  int fds[2];
  int other_fd;
  int calls = 0;
};
void drop_other(void *argument, int fd) {
  auto *p = static_cast<Pair *>(argument);
  p->calls++;
  char c;
  EXPECT_EQ(read(fd, &c, 1), 1);
  sched_del_reader(p->sched, fd);
  sched_del_reader(p->sched, p->other_fd);
}

TEST_F(Sched, ReaderRemovedEarlierInThePassIsSkipped) {
  Pair a, b;
  a.sched = b.sched = sched;
  ASSERT_EQ(pipe(a.fds), 0);
  ASSERT_EQ(pipe(b.fds), 0);
  a.other_fd = b.fds[0];
  b.other_fd = a.fds[0];
  ASSERT_EQ(write(a.fds[1], "x", 1), 1);
  ASSERT_EQ(write(b.fds[1], "y", 1), 1);
  ASSERT_EQ(sched_add_reader(sched, a.fds[0], drop_other, &a), 0);
  ASSERT_EQ(sched_add_reader(sched, b.fds[0], drop_other, &b), 0);
  EXPECT_EQ(sched_run(sched), 0);  // both handlers gone: idle
  EXPECT_EQ(a.calls + b.calls, 1);
  for (int fd : {a.fds[0], a.fds[1], b.fds[0], b.fds[1]})
    close(fd);
}

// A reader over a ring shared with the kernel: its probe reports entries
// without a system call, and each call takes one.
struct Ring {
  struct sched *sched = nullptr;
  int fds[2] = {-1, -1};
  int entries = 0;
  int calls = 0;
  bool stop_when_drained = false;
  struct timespec drained = {};
  static int probe(void *argument) { return static_cast<Ring *>(argument)->entries > 0; }
  static void take(void *argument, int) {
    auto *r = static_cast<Ring *>(argument);
    r->calls++;
    if (r->entries > 0 && --r->entries == 0) {
      clock_gettime(CLOCK_MONOTONIC, &r->drained);
      if (r->stop_when_drained)
        sched_stop(r->sched);
    }
  }
};
struct Other {
  int fds[2] = {-1, -1};
  Ring *ring = nullptr;
  int ring_entries_left = -1;  // the ring's entries when this reader ran
  struct timespec when = {};
  static void read_one(void *argument, int fd) {
    auto *o = static_cast<Other *>(argument);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 1);
    o->ring_entries_left = o->ring->entries;
    clock_gettime(CLOCK_MONOTONIC, &o->when);
  }
};
double ms_between(const struct timespec &a, const struct timespec &b) {
  return (static_cast<double>(b.tv_sec - a.tv_sec) * 1e3) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
}

TEST_F(Sched, ProbedReaderRunsWithoutAWaitAndLeavesNoOtherWaiting) {
  g_sched = sched;
  Ring ring;
  ring.sched = sched;
  ring.entries = 200000;  // far more passes than fit in one span
  Other other;
  other.ring = &ring;
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ring.fds), 0);  // never readable
  ASSERT_EQ(pipe(other.fds), 0);
  ASSERT_EQ(sched_add_reader(sched, ring.fds[0], Ring::take, &ring), 0);
  ASSERT_EQ(sched_add_reader(sched, other.fds[0], Other::read_one, &other), 0);
  // Only a descriptor with a reader takes a probe.
  EXPECT_EQ(sched_set_reader_probe(sched, other.fds[1], Ring::probe), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(sched_set_reader_probe(sched, -1, Ring::probe), -1);
  ASSERT_EQ(sched_set_reader_probe(sched, ring.fds[0], Ring::probe), 0);
  ASSERT_EQ(write(other.fds[1], "x", 1), 1);
  struct timer bound{};
  sched_add_timer(sched, &bound, 10000, stop_sched);
  ring.stop_when_drained = true;
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_TRUE(timer_ispending(&bound)) << "stopped by the bounding timer";
  sched_cancel(sched, &bound);
  ring.stop_when_drained = false;
  EXPECT_EQ(ring.entries, 0);
  EXPECT_EQ(ring.calls, 200000);
  // The other reader was served in the first span, while the ring still
  // had nearly all of its entries.
  EXPECT_GT(other.ring_entries_left, 100000);
  // With the ring empty the loop waits: the reader is not called again.
  struct timer after{};
  sched_add_timer(sched, &after, 20, stop_sched);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(ring.calls, 200000) << "called once per entry, never when the probe finds none";

  // A reader added again has no probe until it is given one; one that
  // goes and comes back has none either.
  ring.entries = 5;
  ring.calls = 0;
  ASSERT_EQ(sched_add_reader(sched, ring.fds[0], Ring::take, &ring), 0);
  sched_add_timer(sched, &after, 20, stop_sched);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(ring.calls, 0);
  ASSERT_EQ(sched_set_reader_probe(sched, ring.fds[0], Ring::probe), 0);
  sched_del_reader(sched, ring.fds[0]);
  ASSERT_EQ(sched_add_reader(sched, ring.fds[0], Ring::take, &ring), 0);
  sched_add_timer(sched, &after, 20, stop_sched);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(ring.calls, 0);
  EXPECT_EQ(sched->nprobes, 0u);
  for (int fd : {ring.fds[0], ring.fds[1], other.fds[0], other.fds[1]})
    close(fd);
}

// Readers that record when they ran and take their datagram.
struct Timed {
  int fds[2] = {-1, -1};
  int calls = 0;
  struct timespec when = {};
  static void read_one(void *argument, int fd) {
    auto *t = static_cast<Timed *>(argument);
    char c[8];
    if (recv(fd, c, sizeof c, MSG_DONTWAIT) > 0 && t->calls++ == 0)
      clock_gettime(CLOCK_MONOTONIC, &t->when);
  }
};

TEST_F(Sched, DeferredReaderIsLeftOutUntilItsTimeWhileOthersAreServed) {
  g_sched = sched;
  Timed deferred, other;
  Ring ring;
  for (Timed *t : {&deferred, &other}) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, t->fds), 0);
    ASSERT_EQ(send(t->fds[1], "x", 1, 0), 1);
    ASSERT_EQ(sched_add_reader(sched, t->fds[0], Timed::read_one, t), 0);
  }
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ring.fds), 0);
  ring.entries = 3;
  ASSERT_EQ(sched_add_reader(sched, ring.fds[0], Ring::take, &ring), 0);
  ASSERT_EQ(sched_set_reader_probe(sched, ring.fds[0], Ring::probe), 0);
  sched_defer_reader(sched, 1000, 10);  // no reader there: ignored
  EXPECT_EQ(sched->ndeferred, 0u);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  sched_defer_reader(sched, deferred.fds[0], 800);
  sched_defer_reader(sched, ring.fds[0], 800);
  struct timer bound{};
  sched_add_timer(sched, &bound, 50, stop_sched);  // well past the deferrals
  EXPECT_EQ(sched_run(sched), 0);
  sched_cancel(sched, &bound);
  ASSERT_EQ(other.calls, 1);
  ASSERT_EQ(deferred.calls, 1);
  EXPECT_LT(ms_between(start, other.when), ms_between(start, deferred.when));
  // Not before its time, and not left for a later timer: the wait ended
  // when the deferral ran out.
  EXPECT_GE(ms_between(start, deferred.when), 0.7);
  EXPECT_LT(ms_between(start, deferred.when), 20.0);
  EXPECT_GE(ms_between(start, ring.drained), 0.7) << "probed during its deferral";
  EXPECT_EQ(ring.entries, 0);
  EXPECT_EQ(sched->ndeferred, 0u);
  // A reader that goes takes its deferral with it.
  sched_defer_reader(sched, other.fds[0], 500);
  EXPECT_EQ(sched->ndeferred, 1u);
  sched_del_reader(sched, other.fds[0]);
  EXPECT_EQ(sched->ndeferred, 0u);
  for (int fd : {deferred.fds[0], deferred.fds[1], other.fds[0], other.fds[1], ring.fds[0], ring.fds[1]})
    close(fd);
}

TEST_F(Sched, DescriptorLimit) {
  auto handler = [](void *argument, int fd) {
    auto *p = static_cast<Pair *>(argument);
    char c;
    EXPECT_EQ(read(fd, &c, 1), 1);
    p->calls++;
    sched_del_reader(p->sched, fd);
  };
  EXPECT_EQ(sched_add_reader(sched, -1, handler, nullptr), -1);
  EXPECT_EQ(sched_add_reader(sched, 5, nullptr, nullptr), -1);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(sched_add_reader(sched, 1024, handler, nullptr), -1);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "1 File descriptor 1024 too large for select()");
  sched_del_reader(sched, 1024);
  sched_del_reader(sched, 900);  // beyond the slots: ignored

  // Descriptor 1023 works when the process may open it.
  Pair p;
  p.sched = sched;
  ASSERT_EQ(pipe(p.fds), 0);
  if (dup2(p.fds[0], 1023) != 1023) {
    close(p.fds[0]);
    close(p.fds[1]);
    GTEST_SKIP() << "descriptor 1023 not available: " << strerror(errno);
  }
  ASSERT_EQ(sched_add_reader(sched, 1023, handler, &p), 0);
  ASSERT_EQ(write(p.fds[1], "z", 1), 1);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(p.calls, 1);
  close(1023);
  close(p.fds[0]);
  close(p.fds[1]);
}

volatile sig_atomic_t g_signals;
volatile sig_atomic_t g_in_callback;
volatile sig_atomic_t g_signal_in_callback;
void on_usr1(int) {
  g_signals = g_signals + 1;
  if (g_in_callback)
    g_signal_in_callback = 1;
}

void raise_usr1(struct timer *) {
  g_in_callback = 1;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGUSR1));
  kill(getpid(), SIGUSR1);
  EXPECT_EQ(g_signals, 0);
  g_clock_offset_ms += 10000;  // everything is due by the next pass
  g_in_callback = 0;
}

TEST_F(Sched, SignalIsTakenOnlyInTheWait) {
  struct sigaction sa{}, old{};
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_UNBLOCK, &usr1, &before);
  g_signals = 0;
  g_in_callback = 0;
  g_signal_in_callback = 0;
  g_clock_offset_ms = 0;
  clock_gettime_hook = shifted_clock;

  struct timer t{}, later{}, y{};
  sched_add_timer(sched, &t, 0, raise_usr1);
  // Due in the pass after the signal: the failed wait must not run it.
  sched_add_timer(sched, &later, 50, not_called);
  errno = 0;
  EXPECT_EQ(sched_run(sched), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(g_signals, 1);
  EXPECT_EQ(g_signal_in_callback, 0);
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGUSR1));  // the mask is restored

  // The loop can be entered again; stop ends it after the pass, with the
  // final pass's timers and yields run.
  sched_cancel(sched, &later);
  static struct sched *s_sched;
  static int s_final;
  s_sched = sched;
  s_final = 0;
  sched_add_timer(sched, &t, 0, [](struct timer *) { sched_stop(s_sched); });
  sched_add_yield(sched, &y, [](struct timer *yt) {
    s_final++;
    sched_add_yield(s_sched, yt, [](struct timer *) { s_final++; });
  });
  sched_add_timer(sched, &later, 60000, not_called);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(s_final, 2);
  EXPECT_TRUE(timer_ispending(&later));
  sched_cancel(sched, &later);

  // Entered again, the loop no longer carries the stop.
  Task passes;
  passes.sched = sched;
  passes.limit = 4;
  sched_add_timer(sched, &passes.t, 0, count_pass);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(passes.count, 4);

  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
}

// A stop asked for before the loop is entered (a signal just before a
// caller runs the loop) ends it at once, without a wait for the timer;
// the stop is then used up and the loop can be entered again.
TEST_F(Sched, StopBeforeTheRunEndsItAtOnce) {
  struct timer later{};
  sched_add_timer(sched, &later, 2000, not_called);
  sched_stop(sched);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_TRUE(timer_ispending(&later));
  sched_cancel(sched, &later);

  Task passes;
  passes.sched = sched;
  passes.limit = 2;
  sched_add_timer(sched, &passes.t, 0, count_pass);
  EXPECT_EQ(sched_run(sched), 0);
  EXPECT_EQ(passes.count, 2);
}

}  // namespace

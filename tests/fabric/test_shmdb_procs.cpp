// Shared-memory hash database across forked processes: concurrent learn,
// lookup and mark; lookups while another process drives generations and
// growth; every process sweeping and swapping at once; and processes that
// join a grown table, outlive its creator and remove it when the last goes.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <random>

#include "clock.h"
#include "fabric/shmdb.h"
#include "fabric/shmtable.h"
#include "log.h"
#include "tests/common/log_capture.h"
#include "tests/fabric/shm_test.h"

using shm_test::control_of;
using shm_test::mac;

namespace {

constexpr int PROCS = 4;

// Wait (bounded) until pred holds.
template <typename F>
bool wait_for(F pred, int ms = 20000) {
  for (int i = 0; i < ms; ++i) {
    if (pred())
      return true;
    usleep(1000);
  }
  return pred();
}

// Meet the other processes: add one to count, then spin until it reaches
// target, so that all start the next step at the same moment (given up
// after 20 s).
bool meet(std::atomic<int> &count, int target) {
  count++;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (u32 i = 1; count.load() < target; ++i) {
    if (i % 1024 == 0) {
      sched_yield();
      if (std::chrono::steady_clock::now() > end)
        return false;
    }
  }
  return true;
}

// Value of a key: any 16 bits that a torn or misplaced slot would not show.
u64 value_of(u64 key) { return (key * 0x9E3779B97F4A7C15ull) >> 48; }

struct ProcsTest : ::testing::Test {
  shm_test::names names;
  void SetUp() override {
    log_output = log_capture;
    log_config.level = 4;
    log_config.modules = LOG_MODULES_ALL;
    logged.clear();
    clock_update();
  }
  void TearDown() override { log_output = nullptr; }
};

// Counters that the children fill.
struct results {
  std::atomic<int> ready, done;
  std::atomic<u64> bogus, wrong, lost, lookups;
  std::atomic<u64> strict_checks, previous_checks;
  std::atomic<u64> mapped[PROCS];
  std::atomic<u64> resizes;
};

// Every process learns keys of its own, marks its bit in keys that all
// share, and looks up keys of every process and keys nobody learns. All keys
// start probing in the same eight slots, so that the processes race for the
// same empty slots all the time. The table is large enough that no
// generation ends, so nothing may be lost.
TEST_F(ProcsTest, LearnLookupAndMarkConcurrently) {
  std::string name = names.make("concurrent"), storm = names.make("storm");
  constexpr u64 OWN = 200, SHARED = 64;
  shm_test::shared<results> r;
  auto status = shm_test::run_children(PROCS, [&](int p) {
    struct shmdb sdb;
    if (shmdb_init(&sdb, name.c_str(), -1, 48, 4096, 4096, 300, 0) < 0)
      return 1;
    // Keys of a space (own keys of each process, shared ones, unknown ones)
    // whose first probe is one of slots 0 to 7.
    auto clustered = [&](u64 space, u64 n) {
      std::vector<u64> keys;
      for (u64 k = space; keys.size() < n; ++k)
        if ((shmdb_hash(sdb.seed, k) & 4095) < 8)
          keys.push_back(k);
      return keys;
    };
    std::vector<std::vector<u64>> own;
    for (int q = 0; q < PROCS; ++q)
      own.push_back(clustered(0x020000000000 + (u64(q) << 32), OWN));
    std::vector<u64> common = clustered(0x030000000000, SHARED), never = clustered(0x040000000000, 100);
    if (!meet(r->ready, PROCS))
      return 2;
    std::mt19937_64 rng(p);
    for (int round = 0; round < 20; ++round) {
      for (u64 i = 0; i < OWN; ++i) {
        u64 k = own[p][i];
        int learned = shmdb_learn(&sdb, mac(k), value_of(k));
        if (learned != (round ? SHMTABLE_UNCHANGED : SHMTABLE_NEW))
          r->wrong++;
        // Each bit is set once: a lost update would not be made good later.
        if (round < 3 && shmdb_mark(&sdb, mac(common[(i + round * 7) % SHARED]), u64{1} << (4 * round + p),
                                    u64{1} << (4 * round + p)) < 0)
          r->wrong++;
        u64 value;
        u64 mine = own[p][rng() % (i + 1)];
        if (shmdb_lookup(&sdb, mac(mine), &value) < 0)
          r->lost++;
        else if (value != value_of(mine))
          r->wrong++;
        u64 theirs = own[rng() % PROCS][rng() % OWN];
        if (shmdb_lookup(&sdb, mac(theirs), &value) >= 0 && value != value_of(theirs))
          r->wrong++;
        if (shmdb_lookup(&sdb, mac(never[rng() % never.size()]), &value) >= 0)
          r->bogus++;
        r->lookups += 3;
      }
    }
    if (!meet(r->ready, 2 * PROCS))
      return 3;
    for (int q = 0; q < PROCS; ++q)
      for (u64 k : own[q]) {
        u64 value;
        if (shmdb_lookup(&sdb, mac(k), &value) < 0 || value != value_of(k))
          r->lost++;
      }
    for (u64 k : common) {
      u64 value;
      if (shmdb_lookup(&sdb, mac(k), &value) < 0 || value != (1u << 3 * PROCS) - 1)
        r->lost++;
    }
    u64 c = control_of(sdb);
    if (shmdb_count(c) != PROCS * OWN + SHARED || shmdb_cursor(c) != 0)
      return 4;
    shmdb_close(&sdb);

    // All processes set bits of the same few entries at once, eight bits
    // each, one at a time, then clear them again: not one change may be
    // lost.
    if (shmdb_init(&sdb, storm.c_str(), -1, 32, 256, 256, 300, 0) < 0)
      return 5;
    int met = 2 * PROCS;
    for (int round = 0; round < 20; ++round) {
      for (u64 bits : {~u64{0}, u64{0}}) {
        if (!meet(r->ready, met += PROCS))
          return 6;
        for (u32 b = 0; b < 8; ++b)
          for (u64 k = 1; k <= 16; ++k)
            shmdb_mark(&sdb, mac(k), u64{1} << (8 * p + b), bits);
        if (!meet(r->ready, met += PROCS))
          return 7;
        for (u64 k = 1; k <= 16; ++k) {
          u64 value;
          if (shmdb_lookup(&sdb, mac(k), &value) < 0 || value != (bits & 0xffffffff))
            r->lost++;
        }
      }
    }
    shmdb_close(&sdb);
    return 0;
  });
  EXPECT_EQ(status, std::vector<int>(PROCS, 0));
  EXPECT_EQ(r->bogus, 0u);
  EXPECT_EQ(r->wrong, 0u);
  EXPECT_EQ(r->lost, 0u);
  EXPECT_EQ(r->lookups, 3u * PROCS * 20 * OWN);
  EXPECT_FALSE(shm_test::exists(name));
}

// Shared state of the growth test: the learner's swap count (twice, plus
// one while a learn that may swap is under way) and a ring of the keys it
// learned with the generation each went into.
constexpr u64 RING = 4096;
struct growth_state : results {
  std::atomic<u64> state;
  std::atomic<u64> head;
  std::atomic<u64> ring[RING];
  std::atomic<int> stop;
  std::atomic<u64> final_log2;
};

// One process learns new keys so fast that the table grows from 256 to
// 4096 slots and then keeps turning generations; the others look keys up
// all the while. A key must be found while no swap has come since it was
// learned, and after one swap while the sweep of the new generation has not
// begun; keys never learned are never found.
TEST_F(ProcsTest, LookupsWhileAnotherProcessGrowsTheTable) {
  std::string name = names.make("growth");
  constexpr u64 KEYS = 120000;
  auto key = [](u64 i) { return 0x020000000000 + 2 * i; };
  shm_test::shared<growth_state> r;
  auto status = shm_test::run_children(PROCS, [&](int p) {
    struct shmdb sdb;
    if (shmdb_init(&sdb, name.c_str(), -1, 48, 256, 4096, 300, 0) < 0)
      return 1;
    if (!meet(r->ready, PROCS))
      return 2;
    if (p == 0) {
      logged.clear();
      u64 swaps = 0;
      u64 checked = 0;
      for (u64 i = 0; i < KEYS; ++i) {
        if (i % 256 == 0)
          clock_update();
        // On a loaded machine the readers may not run between two swaps:
        // now and then give them a moment (bounded) to check the keys that
        // are still in their generation.
        if (i % 4096 == 4095) {
          for (int waited = 0; waited < 1000 && r->strict_checks < checked + 8; ++waited)
            usleep(1000);
          checked = r->strict_checks;
        }
        r->state = 2 * swaps + 1;
        u64 before = control_of(sdb);
        int learned = shmdb_learn(&sdb, mac(key(i)), i & 0xffff);
        u64 after = control_of(sdb);
        swaps += (before ^ after) >> 63;
        r->state = 2 * swaps;
        if (learned != SHMTABLE_NEW) {
          r->wrong++;
          continue;
        }
        r->ring[i % RING].store(i << 32 | (swaps - ((before ^ after) >> 63)), std::memory_order_release);
        r->head.store(i + 1, std::memory_order_release);
      }
      r->final_log2 = shmdb_log2(control_of(sdb));
      r->resizes = count_logged(std::string("FDB ") + sdb.name + ": Completing table resize");
      r->stop = 1;
    } else {
      std::mt19937_64 rng(p);
      while (!r->stop) {
        u64 head = r->head.load(std::memory_order_acquire);
        if (head == 0)
          continue;
        u64 j = head - 1 - rng() % std::min<u64>(head, RING / 2);
        u64 entry = r->ring[j % RING].load(std::memory_order_acquire);
        if (entry >> 32 != j)
          continue;  // overwritten meanwhile
        u64 gen = entry & 0xffffffff;
        u64 xa = r->state;
        u64 value;
        s64 slot = shmdb_lookup(&sdb, mac(key(j)), &value);
        u64 c = control_of(sdb);
        u64 xb = r->state;
        u64 upper = xb / 2 + (xb & 1);
        bool strict = upper == gen;
        bool previous = xa % 2 == 0 && xa / 2 == gen + 1 && upper == gen + 1 &&
                        shmdb_count(c) <= shmdb_mapped_slots(c) / 4;
        r->strict_checks += strict;
        r->previous_checks += previous;
        if (slot >= 0 && value != (j & 0xffff))
          r->wrong++;
        if (slot < 0 && (strict || previous))
          r->lost++;
        if (shmdb_lookup(&sdb, mac(key(rng() % KEYS) + 1), &value) >= 0)
          r->bogus++;
        r->lookups += 2;
      }
      shmdb_lookup(&sdb, mac(key(0)), nullptr);
    }
    r->mapped[p] = sdb.slots;
    shmdb_close(&sdb);
    return 0;
  });
  EXPECT_EQ(status, std::vector<int>(PROCS, 0));
  EXPECT_EQ(r->final_log2, 12u);
  EXPECT_EQ(r->resizes, 4u);  // 256 -> 512 -> 1024 -> 2048 -> 4096
  for (int p = 0; p < PROCS; ++p)
    EXPECT_EQ(r->mapped[p], 4096u) << p;
  EXPECT_EQ(r->bogus, 0u);
  EXPECT_EQ(r->wrong, 0u);
  EXPECT_EQ(r->lost, 0u);
  EXPECT_GT(r->strict_checks, 100u);
  EXPECT_GT(r->previous_checks, 0u);
  EXPECT_GT(r->lookups, 1000u);
}

// Every process learns new keys, so all of them count, sweep, and race for
// the maintenance lock; growth still completes and the control word stays
// sound.
TEST_F(ProcsTest, EveryProcessTurnsGenerations) {
  std::string name = names.make("churn");
  shm_test::shared<results> r;
  auto status = shm_test::run_children(PROCS, [&](int p) {
    struct shmdb sdb;
    if (shmdb_init(&sdb, name.c_str(), -1, 48, 256, 2048, 300, 0) < 0)
      return 1;
    if (!meet(r->ready, PROCS))
      return 2;
    for (u64 i = 0; i < 50000; ++i) {
      if (i % 256 == 0)
        clock_update();
      u64 k = 0x020000000000 + (u64(p) << 32) + i;
      // A learn may find the table full while another process holds the
      // maintenance lock: new entries keep coming and only the swap empties
      // a table. That is no fault here.
      shmdb_learn(&sdb, mac(k), value_of(k));
      u64 value;
      u64 other = 0x020000000000 + ((i * 7 + p) % PROCS << 32) + i / 2;
      if (shmdb_lookup(&sdb, mac(other), &value) >= 0 && value != value_of(other))
        r->wrong++;
      if (shmdb_lookup(&sdb, mac(0x050000000000 + i), &value) >= 0)
        r->bogus++;
    }
    if (!meet(r->done, PROCS))
      return 3;
    // Quiet now: what one process learns, every other one finds.
    u64 last = 0x060000000000 + u64(p);
    shmdb_learn(&sdb, mac(last), value_of(last));
    if (!meet(r->ready, 2 * PROCS))
      return 4;
    for (int q = 0; q < PROCS; ++q) {
      u64 value;
      if (shmdb_lookup(&sdb, mac(0x060000000000 + u64(q)), &value) < 0 || value != value_of(0x060000000000 + u64(q)))
        r->lost++;
    }
    r->mapped[p] = sdb.slots;
    u64 c = control_of(sdb);
    if ((c & SHMDB_LOCK) || shmdb_cursor(c) > (u64{1} << shmdb_log2(c)) || shmdb_log2(c) != 11)
      return 5;
    return 0;
  });
  EXPECT_EQ(status, std::vector<int>(PROCS, 0));
  EXPECT_EQ(r->bogus, 0u);
  EXPECT_EQ(r->wrong, 0u);
  EXPECT_EQ(r->lost, 0u);
  for (int p = 0; p < PROCS; ++p)
    EXPECT_EQ(r->mapped[p], 2048u) << p;
}

struct join_state {
  std::atomic<int> step;    // set by the parent: what the children may do next
  std::atomic<int> joined;  // children that joined and checked
  std::atomic<int> failed;
};

// A creator grows and fills a table; a second and third process join it
// without changing a byte; the creator exits and a fourth process still
// finds the same entries; the last one to leave removes the object.
TEST_F(ProcsTest, JoinersOutliveTheCreator) {
  std::string name = names.make("join");
  constexpr u64 ENTRIES = 100;
  auto key = [](u64 i) { return 0x0a0000000000 + i; };
  shm_test::shared<join_state> s;
  auto check_entries = [&](struct shmdb &sdb) {
    for (u64 i = 0; i < ENTRIES; ++i) {
      u64 value;
      if (shmdb_lookup(&sdb, mac(key(i)), &value) < 0 || value != value_of(key(i)))
        return false;
    }
    return true;
  };
  pid_t creator = fork();
  if (creator == 0) {
    alarm(60);
    struct shmdb sdb;
    if (shmdb_init(&sdb, name.c_str(), -1, 48, 256, 1024, 300, 0) < 0)
      _exit(1);
    for (u64 i = 0; shmdb_log2(control_of(sdb)) < 10 || (control_of(sdb) & SHMDB_GROW); ++i)
      shmdb_learn(&sdb, mac(0x0b0000000000 + i), 1);
    for (u64 i = 0; i < ENTRIES; ++i)
      shmdb_learn(&sdb, mac(key(i)), value_of(key(i)));
    s->step = 1;
    wait_for([&] { return s->step == 2; });
    shmdb_close(&sdb);
    _exit(0);
  }
  ASSERT_TRUE(wait_for([&] { return s->step == 1; }));
  std::string grown = shm_test::bytes_of(name);
  ASSERT_EQ(grown.size(), shmdb_header_size() + 16 * 1024);

  // Second and third processes join and stay until told to go.
  std::vector<pid_t> joiners;
  for (int j = 0; j < 2; ++j) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      struct shmdb sdb;
      if (shmdb_init(&sdb, name.c_str(), -1, 48, 256, 256, 300, 0) < 0 || !check_entries(sdb))
        s->failed++;
      s->joined++;
      wait_for([&] { return s->step == 3; });
      shmdb_close(&sdb);
      _exit(0);
    }
    joiners.push_back(pid);
  }
  ASSERT_TRUE(wait_for([&] { return s->joined == 2; }));
  EXPECT_EQ(s->failed, 0);
  EXPECT_TRUE(shm_test::bytes_of(name) == grown);

  s->step = 2;
  int status;
  ASSERT_EQ(waitpid(creator, &status, 0), creator);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(shm_test::exists(name));

  auto late = shm_test::run_children(1, [&](int) {
    struct shmdb sdb;
    if (shmdb_init(&sdb, name.c_str(), -1, 48, 256, 1024, 300, 0) < 0)
      return 1;
    bool ok = check_entries(sdb) && sdb.slots == 1024;
    shmdb_close(&sdb);
    return ok ? 0 : 2;
  });
  EXPECT_EQ(late[0], 0);
  EXPECT_TRUE(shm_test::bytes_of(name) == grown);

  s->step = 3;
  for (pid_t pid : joiners) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
  }
  EXPECT_FALSE(shm_test::exists(name));
}

}  // namespace

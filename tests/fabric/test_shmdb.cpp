// Shared-memory hash database in one process: keys, learn results, the
// sweep and swap of generations, growth, mark and clear, hash and probe
// vectors against a model written here, geometry checks, and how handles
// create, join, share and remove an object.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "clock.h"
#include "fabric/shmdb.h"
#include "fabric/shmtable.h"
#include "log.h"
#include "text.h"
#include "tests/common/log_capture.h"
#include "tests/fabric/shm_test.h"

using shm_test::control_of;
using shm_test::mac;

namespace {

// A model of the slot hash, written from its definition: the seed plus both
// 32-bit halves of the products of each half of the key with 0x9E3779B9.
u32 model_hash(u32 seed, u64 key) {
  unsigned __int128 sum = seed;
  for (u64 half : {key & 0xffffffffu, key >> 32}) {
    u64 product = half * 2654435769u;
    sum += product % (u64{1} << 32);
    sum += product / (u64{1} << 32);
  }
  return static_cast<u32>(sum);
}

// The slot of the j-th probe (from 0) of a key with this hash.
u64 model_probe(u32 hash, u64 slots, u64 j) { return (hash + j * (j + 1) / 2) % slots; }

struct ShmdbTest : ::testing::Test {
  shm_test::names names;
  std::vector<struct shmdb *> open;

  void SetUp() override {
    log_output = log_capture;
    log_config.level = 5;
    log_config.modules = LOG_MODULES_ALL;
    logged.clear();
    clock_update();
  }
  void TearDown() override {
    for (auto *sdb : open) {
      shmdb_close(sdb);
      delete sdb;
    }
    log_output = nullptr;
  }

  struct shmdb *make(const std::string &name, size_t slots = 256, size_t limit = 256, u32 width = 48,
                     int index = -1, u32 ageout = 300) {
    auto *sdb = new struct shmdb;
    if (shmdb_init(sdb, name.c_str(), index, width, slots, limit, ageout, 7) < 0) {
      delete sdb;
      return nullptr;
    }
    open.push_back(sdb);
    return sdb;
  }
  void close(struct shmdb *sdb) {
    shmdb_close(sdb);
    std::erase(open, sdb);
    delete sdb;
  }

  // Learn fresh MACs until the tables swap; how many it took.
  u64 next_mac = 0x020000000000;
  int learn_until_swap(struct shmdb *sdb) {
    u64 table = control_of(*sdb) & SHMDB_CURRENT;
    for (int n = 1; n <= 1 << 20; ++n) {
      EXPECT_EQ(shmdb_learn(sdb, mac(next_mac++), 1), SHMTABLE_NEW);
      if ((control_of(*sdb) & SHMDB_CURRENT) != table)
        return n;
    }
    ADD_FAILURE() << "no swap";
    return -1;
  }
};

TEST_F(ShmdbTest, KeysOfMacAddresses) {
  struct row {
    u32 width;
    u64 mac;
    u64 key;
  } rows[] = {
      {48, 0x010203040506, 0x010203040506},
      {48, 0x000000000000, 0xffffffffffff},  // 0 is stored as all ones
      {48, 0xffffffffffff, 0xffffffffffff},
      {32, 0x010203040506, 0x03040506},
      {32, 0xaabb00000000, 0xffffffff},
      {8, 0x0102030405ff, 0xff},
      {8, 0x010203040500, 0xff},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.width);
    struct shmdb *sdb = make(names.make("key"), 256, 256, r.width);
    ASSERT_NE(sdb, nullptr);
    EXPECT_EQ(shmdb_key(sdb, mac(r.mac)), r.key);
  }

  // The key 0 and the all-ones key are one entry.
  struct shmdb *sdb = make(names.make("zero"));
  ASSERT_NE(sdb, nullptr);
  EXPECT_EQ(shmdb_learn(sdb, mac(0), 5), SHMTABLE_NEW);
  u64 value = 0;
  s64 slot = shmdb_lookup(sdb, mac(0xffffffffffff), &value);
  EXPECT_GE(slot, 0);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(shmdb_lookup(sdb, mac(0), &value), slot);
  EXPECT_EQ(sdb->tables[0][slot], u64{5} << 48 | 0xffffffffffff);
}

// A sweeper that looked at the control word and is held up before it
// clears a slot of the previous table, while another handle completes the
// sweep, swaps (that table becomes current) and learns into that slot:
// the late clear must not erase the live entry.
std::function<void(struct shmdb *, u64)> sweep_hook;
void run_sweep_hook(struct shmdb *sdb, u64 cursor) {
  auto hook = std::move(sweep_hook);  // once, and not for the sweeps it makes
  sweep_hook = nullptr;
  if (hook)
    hook(sdb, cursor);
}

TEST_F(ShmdbTest, LateSweeperLeavesWhatWasLearnedSinceAlone) {
  struct Case {
    const char *what;
    bool same;  // the entry the late sweeper examined is learned again, else another key
  };
  const Case cases[] = {{"another key in the slot", false}, {"the examined entry learned again", true}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    std::string name = names.make("late");
    struct shmdb *a = make(name, 16, 16);
    struct shmdb *b = make(name, 16, 16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // MACs whose first probe is slot 0.
    std::vector<u64> at0;
    for (u64 m = 0x0e0000000000; at0.size() < 2 && m < 0x0e0000100000; ++m)
      if ((shmdb_hash(a->seed, shmdb_key(a, mac(m))) & 15) == 0)
        at0.push_back(m);
    ASSERT_EQ(at0.size(), 2u);
    // The examined entry: at slot 0 of what becomes the previous table.
    ASSERT_EQ(shmdb_learn(a, mac(at0[0]), 9), SHMTABLE_NEW);
    ASSERT_GT(learn_until_swap(a), 0);
    u64 swept = control_of(*a) & SHMDB_CURRENT;  // the previous table becomes current at the next swap
    u64 live = k.same ? at0[0] : at0[1];
    bool ran = false;
    sweep_hook = [&](struct shmdb *, u64 cursor) {
      ran = true;
      EXPECT_EQ(cursor, 0u);
      ASSERT_GT(learn_until_swap(b), 0);
      ASSERT_NE(control_of(*b) & SHMDB_CURRENT, swept);
      EXPECT_EQ(shmdb_learn(b, mac(live), 9), SHMTABLE_NEW);
    };
    shmdb_sweep_hook = run_sweep_hook;
    // The fifth new entry of this generation starts the sweep at slot 0.
    for (int i = 0; i < 5 && !ran; ++i)
      EXPECT_EQ(shmdb_learn(a, mac(next_mac++), 1), SHMTABLE_NEW);
    shmdb_sweep_hook = nullptr;
    ASSERT_TRUE(ran);
    u64 value = 0;
    EXPECT_GE(shmdb_lookup(b, mac(live), &value), 0) << "the live entry was erased";
    EXPECT_EQ(value, 9u);
    EXPECT_EQ(shmdb_learn(b, mac(live), 9), SHMTABLE_UNCHANGED) << "learning it again makes a second entry";
    close(b);
    close(a);
  }
}

// A late sweeper that took out a slot whose entry was learned again after
// a swap (the table is current when it looks) puts the entry back; a clear
// of value bits that runs while the slot is taken out, bit 0 among them
// or not, acts on the entry put back and does not wipe the taken slot, so
// that the entry stays with exactly the cleared bits gone.
struct shmdb *clearer;
u64 clear_mask;
bool cleared;
void clear_while_taken(struct shmdb *, u64) {
  shmdb_sweep_taken_hook = nullptr;
  EXPECT_EQ(shmdb_clear(clearer, clear_mask), 0);
  cleared = true;
}

TEST_F(ShmdbTest, AClearWhileASweeperHoldsASlotActsOnTheEntryPutBack) {
  struct Case {
    u64 mask;  // the clear's value bits
    u64 left;  // the value of the entry afterwards
  };
  const Case cases[] = {{0x1, 0x8}, {0x8, 0x1}, {0x9, 0x0}, {0x6, 0x9}, {0x7fff, 0x0}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.mask);
    std::string name = names.make("clear");
    struct shmdb *a = make(name, 16, 16);
    struct shmdb *b = make(name, 16, 16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    u64 live = 0;
    for (u64 m = 0x0e0000000000; m < 0x0e0000100000; ++m)
      if ((shmdb_hash(a->seed, shmdb_key(a, mac(m))) & 15) == 0) {
        live = m;
        break;
      }
    ASSERT_NE(live, 0u);
    ASSERT_EQ(shmdb_learn(a, mac(live), 9), SHMTABLE_NEW);
    ASSERT_GT(learn_until_swap(a), 0);
    u64 swept = control_of(*a) & SHMDB_CURRENT;
    bool relearned = false;
    clearer = b;
    clear_mask = k.mask;
    cleared = false;
    // a looked at the control word: b sweeps, swaps and learns the entry
    // again, the same word in the same slot, which a then takes out; while
    // a holds it, b clears value bits everywhere.
    sweep_hook = [&](struct shmdb *, u64 cursor) {
      EXPECT_EQ(cursor, 0u);
      ASSERT_GT(learn_until_swap(b), 0);
      ASSERT_NE(control_of(*b) & SHMDB_CURRENT, swept);
      relearned = shmdb_learn(b, mac(live), 9) == SHMTABLE_NEW;
      shmdb_sweep_taken_hook = clear_while_taken;
    };
    shmdb_sweep_hook = run_sweep_hook;
    for (int i = 0; i < 5 && !cleared; ++i)
      EXPECT_EQ(shmdb_learn(a, mac(next_mac++), 1), SHMTABLE_NEW);
    shmdb_sweep_hook = nullptr;
    shmdb_sweep_taken_hook = nullptr;
    ASSERT_TRUE(relearned);
    ASSERT_TRUE(cleared);
    for (struct shmdb *h : {a, b}) {
      u64 value = 0;
      EXPECT_GE(shmdb_lookup(h, mac(live), &value), 0) << "the live entry was dropped";
      EXPECT_EQ(value, k.left);
    }
    close(b);
    close(a);
  }
}

// A sweeper that took a slot of the previous table out, while the table
// is still the previous one, and is held up before it looks at the control
// word again: another handle sweeps the same slot, finishes the sweep and
// swaps, so the table is current when the first one looks. Meanwhile the
// address was learned anew with another value (into the table that the
// swap made previous). The old entry must not come back into the current
// table, where lookups read first.
TEST_F(ShmdbTest, LateSweeperBringsNoStaleEntryBack) {
  std::string name = names.make("stale");
  struct shmdb *a = make(name, 16, 16);
  struct shmdb *b = make(name, 16, 16);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  u64 moved = 0;
  for (u64 m = 0x0e0000000000; m < 0x0e0000100000; ++m)
    if ((shmdb_hash(a->seed, shmdb_key(a, mac(m))) & 15) == 0) {
      moved = m;
      break;
    }
  ASSERT_NE(moved, 0u);
  // The old entry: at slot 0 of what becomes the previous table.
  ASSERT_EQ(shmdb_learn(a, mac(moved), 9), SHMTABLE_NEW);
  ASSERT_GT(learn_until_swap(a), 0);
  u64 swept = control_of(*a) & SHMDB_CURRENT;  // current again after the next swap
  bool ran = false;
  sweep_hook = [&](struct shmdb *, u64 cursor) {
    ran = true;
    EXPECT_EQ(cursor, 0u);
    // The address moved: learned anew into the current table.
    EXPECT_EQ(shmdb_learn(b, mac(moved), 5), SHMTABLE_NEW);
    ASSERT_GT(learn_until_swap(b), 0);
    ASSERT_NE(control_of(*b) & SHMDB_CURRENT, swept);
  };
  shmdb_sweep_taken_hook = run_sweep_hook;
  for (int i = 0; i < 5 && !ran; ++i)
    EXPECT_EQ(shmdb_learn(a, mac(next_mac++), 1), SHMTABLE_NEW);
  shmdb_sweep_taken_hook = nullptr;
  ASSERT_TRUE(ran);
  for (struct shmdb *h : {a, b}) {
    u64 value = 0;
    EXPECT_GE(shmdb_lookup(h, mac(moved), &value), 0);
    EXPECT_EQ(value, 5u) << "the stale entry shadows the fresh one";
  }
  close(b);
  close(a);
}

TEST_F(ShmdbTest, LearnResultsAndCounting) {
  struct shmdb *sdb = make(names.make("learn"));
  ASSERT_NE(sdb, nullptr);
  u64 value;
  EXPECT_EQ(shmdb_lookup(sdb, mac(0x0a), &value), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(shmdb_learn(sdb, mac(0x0a), 3), SHMTABLE_NEW);
  s64 slot = shmdb_lookup(sdb, mac(0x0a), &value);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(shmdb_count(control_of(*sdb)), 1u);
  EXPECT_EQ(shmdb_learn(sdb, mac(0x0a), 3), SHMTABLE_UNCHANGED);
  EXPECT_EQ(shmdb_count(control_of(*sdb)), 1u);
  EXPECT_EQ(shmdb_learn(sdb, mac(0x0a), 4), SHMTABLE_UPDATED);
  EXPECT_EQ(shmdb_count(control_of(*sdb)), 1u);
  EXPECT_EQ(shmdb_lookup(sdb, mac(0x0a), &value), slot);
  EXPECT_EQ(value, 4u);
  // The value keeps its 16 bits.
  EXPECT_EQ(shmdb_learn(sdb, mac(0x0b), 0x1ffff), SHMTABLE_NEW);
  shmdb_lookup(sdb, mac(0x0b), &value);
  EXPECT_EQ(value, 0xffffu);
  EXPECT_EQ(shmdb_user(sdb), 7u);
}

// With 256 slots the 65th new entry starts the sweep, four slots per entry,
// and the tables swap when it has covered all 256.
TEST_F(ShmdbTest, SweepAndSwap) {
  struct shmdb *sdb = make(names.make("sweep"));
  ASSERT_NE(sdb, nullptr);
  for (u64 i = 1; i <= 64; ++i)
    ASSERT_EQ(shmdb_learn(sdb, mac(0x100 + i), 1), SHMTABLE_NEW);
  u64 c = control_of(*sdb);
  EXPECT_EQ(shmdb_count(c), 64u);
  EXPECT_EQ(shmdb_cursor(c), 0u);
  for (u64 i = 65; i <= 127; ++i) {
    ASSERT_EQ(shmdb_learn(sdb, mac(0x100 + i), 1), SHMTABLE_NEW);
    ASSERT_EQ(shmdb_cursor(control_of(*sdb)), 4 * (i - 64)) << i;
  }
  EXPECT_EQ(control_of(*sdb) & SHMDB_CURRENT, 0u);
  logged.clear();
  ASSERT_EQ(shmdb_learn(sdb, mac(0x100 + 128), 1), SHMTABLE_NEW);
  c = control_of(*sdb);
  EXPECT_EQ(c, SHMDB_CURRENT | u64{8} << SHMDB_LOG2_SHIFT);
  std::string n = sdb->name;
  EXPECT_TRUE(was_logged("FDB " + n + ": Swapping tables with 256 slots"));

  // Entries of the last generation are found in the previous table, whose
  // slots count after the current table's, until the sweep reaches them.
  u64 value;
  s64 slot = shmdb_lookup(sdb, mac(0x101), &value);
  EXPECT_GE(slot, 256);
  EXPECT_EQ(value, 1u);
  // Learning it again makes it anew in the current table.
  EXPECT_EQ(shmdb_learn(sdb, mac(0x101), 1), SHMTABLE_NEW);
  EXPECT_LT(shmdb_lookup(sdb, mac(0x101), &value), 256);

  // An entry of the old generation that sits in its first probe slot goes
  // exactly when the cursor passes that slot.
  u64 victim = 0, victim_slot = 0;
  for (u64 i = 2; i <= 128 && !victim; ++i) {
    u64 key = 0x100 + i;
    s64 s = shmdb_lookup(sdb, mac(key), &value) - 256;
    // Away from both ends: the sweep of the last four slots also swaps the
    // tables, which resets the cursor the loop below watches.
    if (s >= 0 && static_cast<u64>(s) == (shmdb_hash(sdb->seed, key) & 255) && s > 16 && s < 240)
      victim = key, victim_slot = static_cast<u64>(s);
  }
  ASSERT_NE(victim, 0u);
  for (u64 i = 0; i < 400 && shmdb_cursor(control_of(*sdb)) <= victim_slot; ++i) {
    ASSERT_GE(shmdb_lookup(sdb, mac(victim), &value), 256) << i;
    shmdb_learn(sdb, mac(0x900000 + i), 1);
  }
  EXPECT_GT(shmdb_cursor(control_of(*sdb)), victim_slot);
  EXPECT_EQ(shmdb_lookup(sdb, mac(victim), &value), -1);
}

// Each swap that comes less than ageout seconds after the previous one with
// table 1 current starts a growth; three swaps complete it.
TEST_F(ShmdbTest, FastGenerationsGrowTheObject) {
  std::string name = names.make("grow");
  struct shmdb *sdb = make(name, 256, 1024);
  ASSERT_NE(sdb, nullptr);
  std::string n = "FDB " + name + ": ";
  size_t line = shmdb_header_size();
  EXPECT_EQ(shm_test::bytes_of(name).size(), line + 16 * 256);

  learn_until_swap(sdb);  // 0 -> 1: a plain swap
  EXPECT_EQ(control_of(*sdb), SHMDB_CURRENT | u64{8} << SHMDB_LOG2_SHIFT);
  logged.clear();
  learn_until_swap(sdb);  // 1 -> 0: the object doubles, growth pending
  EXPECT_EQ(control_of(*sdb), SHMDB_GROW | u64{8} << SHMDB_LOG2_SHIFT);
  EXPECT_TRUE(was_logged(n + "Average ageout time 0s is below minimum 300s"));
  EXPECT_TRUE(was_logged(n + "Initializing table resize from 256 to 512 slots"));
  EXPECT_EQ(count_logged(n + "Swapping"), 0u);
  EXPECT_EQ(shm_test::bytes_of(name).size(), line + 32 * 256);
  EXPECT_EQ(sdb->slots, 256u);

  u64 late = next_mac;
  learn_until_swap(sdb);  // 0 -> 1: table 1 current with 512 slots
  EXPECT_EQ(control_of(*sdb), SHMDB_CURRENT | SHMDB_GROW | u64{8} << SHMDB_LOG2_SHIFT);
  u64 value;
  logged.clear();
  // The next operation maps 2S slots; table 1 now lies after 2S slots of table 0.
  s64 slot = shmdb_lookup(sdb, mac(late), &value);
  EXPECT_EQ(sdb->slots, 512u);
  EXPECT_EQ(sdb->tables[1] - sdb->tables[0], 512);
  EXPECT_EQ(count_logged(n + "Re-mapped shared memory to "), 1u);
  EXPECT_GE(slot, 512);  // in the previous table of 256 slots
  EXPECT_LT(slot, 512 + 256);

  late = next_mac;
  logged.clear();
  learn_until_swap(sdb);  // 1 -> 0: complete, both tables of 512 slots
  EXPECT_EQ(control_of(*sdb), u64{9} << SHMDB_LOG2_SHIFT);
  EXPECT_TRUE(was_logged(n + "Completing table resize from 256 to 512 slots"));
  EXPECT_EQ(shm_test::bytes_of(name).size(), line + 32 * 256);
  slot = shmdb_lookup(sdb, mac(late), &value);
  EXPECT_GE(slot, 512);
  EXPECT_EQ(sdb->slots, 512u);

  // Up to the limit, then plain swaps only.
  for (int i = 0; i < 4; ++i)
    learn_until_swap(sdb);
  EXPECT_EQ(shmdb_log2(control_of(*sdb)), 10u);
  logged.clear();
  for (int i = 0; i < 4; ++i)
    learn_until_swap(sdb);
  EXPECT_EQ(control_of(*sdb), u64{10} << SHMDB_LOG2_SHIFT);
  EXPECT_EQ(count_logged(n + "Initializing"), 0u);
  EXPECT_EQ(count_logged(n + "Swapping tables with 1024 slots"), 4u);
  EXPECT_EQ(shm_test::bytes_of(name).size(), line + 16 * 1024);
}

TEST_F(ShmdbTest, GenerationLengthDecidesGrowth) {
  struct row {
    const char *what;
    s32 skew;       // seconds added to the recorded swap time before the swap
    bool grows;
  } rows[] = {
      {"slow", -400, false},
      {"just below", -299, true},
      {"at the ageout", -300, false},
      {"other clock ahead", 5, true},  // a negative length is a short generation
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    struct shmdb *sdb = make(names.make("gen"), 256, 1024);
    ASSERT_NE(sdb, nullptr);
    learn_until_swap(sdb);  // table 1 current
    u32 now = static_cast<u32>(clock_now.sec);
    sdb->header->swap_time = now + r.skew;
    logged.clear();
    learn_until_swap(sdb);
    EXPECT_EQ((control_of(*sdb) & SHMDB_GROW) != 0, r.grows);
    EXPECT_EQ(count_logged(std::string("FDB ") + sdb->name + ": Initializing"), r.grows ? 1u : 0u);
    EXPECT_EQ(sdb->header->generation, r.skew < 0 ? static_cast<u32>(-r.skew) : 0u);
    close(sdb);
  }
}

TEST_F(ShmdbTest, FailedResizeSwapsPlainly) {
  std::string name = names.make("resize");
  struct shmdb *sdb = make(name, 256, 1024);
  ASSERT_NE(sdb, nullptr);
  learn_until_swap(sdb);
  size_t size = shm_test::bytes_of(name).size();
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = size;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  logged.clear();
  learn_until_swap(sdb);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(control_of(*sdb), u64{8} << SHMDB_LOG2_SHIFT);
  std::string n = "FDB " + name + ": ";
  EXPECT_TRUE(was_logged(n + "Failed to resize shared memory object: File too large"));
  EXPECT_TRUE(was_logged(n + "Swapping tables with 256 slots"));
  EXPECT_EQ(shm_test::bytes_of(name).size(), size);
  // It simply tries again the next time.
  learn_until_swap(sdb);
  learn_until_swap(sdb);
  EXPECT_EQ(control_of(*sdb), SHMDB_GROW | u64{8} << SHMDB_LOG2_SHIFT);
}

TEST_F(ShmdbTest, MarkAndClear) {
  struct shmdb *sdb = make(names.make("mark"));
  ASSERT_NE(sdb, nullptr);
  u64 value;
  struct step {
    u64 mac, mask, bits;
    int result;
    s64 value;  // -1: absent
  } steps[] = {
      {0x01, 0x2, 0x0, SHMTABLE_UNCHANGED, -1},  // clear bits of an absent key make nothing
      {0x01, 0x2, 0x2, SHMTABLE_NEW, 0x2},
      {0x01, 0x2, 0x2, SHMTABLE_UNCHANGED, 0x2},
      {0x01, 0x8, 0xf, SHMTABLE_UPDATED, 0xa},  // bits outside the mask are ignored
      {0x01, 0x2, 0x0, SHMTABLE_UPDATED, 0x8},
      {0x01, 0xa, 0x0, SHMTABLE_UPDATED, 0x0},  // the entry stays with value 0
      {0x02, 0xff, 0x81, SHMTABLE_NEW, 0x81},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.mac * 1000 + s.mask);
    EXPECT_EQ(shmdb_mark(sdb, mac(s.mac), s.mask, s.bits), s.result);
    if (s.value < 0) {
      EXPECT_EQ(shmdb_lookup(sdb, mac(s.mac), &value), -1);
    } else {
      EXPECT_GE(shmdb_lookup(sdb, mac(s.mac), &value), 0);
      EXPECT_EQ(value, static_cast<u64>(s.value));
    }
  }
  EXPECT_EQ(shmdb_count(control_of(*sdb)), 2u);

  // Clear reaches both tables and keeps the keys.
  shmdb_mark(sdb, mac(0x03), 0x7, 0x7);
  learn_until_swap(sdb);  // 0x02 and 0x03 are in the previous table now
  shmdb_mark(sdb, mac(0x04), 0x7, 0x5);
  EXPECT_EQ(shmdb_clear(sdb, 0x1), 0);
  struct {
    u64 mac, value;
  } after[] = {{0x02, 0x80}, {0x03, 0x6}, {0x04, 0x4}, {0x01, 0x0}};
  for (const auto &a : after) {
    EXPECT_GE(shmdb_lookup(sdb, mac(a.mac), &value), 0) << a.mac;
    EXPECT_EQ(value, a.value) << a.mac;
  }
}

TEST_F(ShmdbTest, HashAndProbeVectors) {
  struct {
    u32 seed;
    u64 key;
    u32 hash;
  } vectors[] = {
      {0, 0x1, 0x9e3779b9},
      {0, 0xffffffffffff, 0xdb82247c},
      {0x12345678, 0x0180c2000000, 0x0f50f723},
      {0xdeadbeef, 0x3333ff0000aa, 0x666b10f0},
      {1, 0x7fffffffffffffff, 0x30e44322},
  };
  for (const auto &v : vectors) {
    EXPECT_EQ(shmdb_hash(v.seed, v.key), v.hash) << std::hex << v.key;
    EXPECT_EQ(model_hash(v.seed, v.key), v.hash) << std::hex << v.key;
  }
  for (u64 k = 1; k < 1u << 16; k += 97)
    ASSERT_EQ(shmdb_hash(0xa5a5a5a5, k * 0x10000000001ull), model_hash(0xa5a5a5a5, k * 0x10000000001ull));

  // One table given the hash directly: probes 7, 0, 2, 5, 1, 6, 4, 3 in 8
  // slots, then it is full.
  u64 table[8] = {};
  const s64 order[] = {7, 0, 2, 5, 1, 6, 4, 3};
  for (u64 i = 0; i < 8; ++i) {
    ASSERT_EQ(shmtable_insert(table, 8, 48, 0x10 + i, i, 0xffff), SHMTABLE_NEW);
    u64 value;
    EXPECT_EQ(shmtable_lookup(table, 8, 48, 0x10 + i, &value, 0xffff), order[i]) << i;
    EXPECT_EQ(order[i], static_cast<s64>(model_probe(0xffff, 8, i)));
  }
  EXPECT_EQ(shmtable_insert(table, 8, 48, 0x20, 0, 0xffff), -1);
  EXPECT_EQ(shmtable_mark(table, 8, 48, 0x20, 1, 1, 3), -1);
  u64 value;
  EXPECT_EQ(shmtable_lookup(table, 8, 48, 0x20, &value, 3), -1);

  // In a database: keys that share a first slot (found by the model with
  // the object's seed) take the slots of the model's probe sequence.
  struct shmdb *sdb = make(names.make("probe"));
  ASSERT_NE(sdb, nullptr);
  EXPECT_EQ(sdb->seed, sdb->header->seed);
  std::vector<u64> keys;
  u32 home = model_hash(sdb->seed, 0x5000) % 256;
  for (u64 k = 0x5000; keys.size() < 6 && k < 0x5000 + (1 << 20); ++k)
    if (model_hash(sdb->seed, k) % 256 == home)
      keys.push_back(k);
  ASSERT_EQ(keys.size(), 6u);
  for (size_t j = 0; j < keys.size(); ++j) {
    ASSERT_EQ(shmdb_learn(sdb, mac(keys[j]), j), SHMTABLE_NEW);
    EXPECT_EQ(shmdb_lookup(sdb, mac(keys[j]), &value), static_cast<s64>(model_probe(home, 256, j)));
    EXPECT_EQ(value, j);
  }
}

TEST_F(ShmdbTest, GeometryIsChecked) {
  std::string long_name(130, 'n');
  struct row {
    size_t slots, limit;
    u32 width;
    std::string name;
    const char *error;  // NULL: accepted
  } rows[] = {
      {256, 256, 48, "", nullptr},
      {1, 1, 48, "", nullptr},
      {256, SHMDB_MAX_SLOTS, 48, "", nullptr},
      {0, 256, 48, "", "Bad table size 0"},
      {96, 256, 48, "", "Bad table size 96"},
      {size_t{1} << 28, size_t{1} << 28, 48, "", "Bad table size 268435456"},
      {256, 0, 48, "", "Bad table limit 0"},
      {256, 384, 48, "", "Bad table limit 384"},
      {256, size_t{1} << 28, 48, "", "Bad table limit 268435456"},
      {256, 256, 0, "", "Bad key width 0"},
      {256, 256, 64, "", "Bad key width 64"},
      {256, 256, 63, "", nullptr},
      {256, 256, 48, long_name, "Bad shared memory object name "},
      {256, 256, 48, "a/b", "Bad shared memory object name a/b"},
  };
  for (const auto &r : rows) {
    std::string name = r.name.empty() ? names.make("geom") : r.name;
    SCOPED_TRACE(r.error ? r.error : "accepted");
    logged.clear();
    struct shmdb *sdb = make(name, r.slots, r.limit, r.width);
    if (!r.error) {
      ASSERT_NE(sdb, nullptr);
      EXPECT_EQ(shmdb_learn(sdb, mac(0x42), 1), SHMTABLE_NEW);
      close(sdb);
      continue;
    }
    EXPECT_EQ(sdb, nullptr);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind(r.error, 0), 0u) << logged[0];
    EXPECT_FALSE(shm_test::exists(name));
  }
  // A single slot gives a control word of 0: joining still works, as the
  // key width marks the object ready.
  std::string one = names.make("one");
  struct shmdb *a = make(one, 1, 1), *b = make(one, 1, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(control_of(*a), 0u);
  shmdb_learn(a, mac(0x42), 9);
  u64 value;
  // Its first new entry already fills a quarter: swept and swapped at once.
  EXPECT_EQ(control_of(*a), SHMDB_CURRENT);
  EXPECT_EQ(shmdb_lookup(b, mac(0x42), &value), 1);
  EXPECT_EQ(value, 9u);
}

// ---- Creating, joining and removing objects ----

// A second and third handle join an object as it is, without changing a
// byte; the creator may go first; the last user removes the name.
TEST_F(ShmdbTest, JoinersShareTheObjectUnchanged) {
  std::string name = names.make("join");
  struct shmdb *a = make(name, 256, 1024);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 4; ++i)
    learn_until_swap(a);
  ASSERT_EQ(shmdb_log2(control_of(*a)), 9u);
  for (u64 k = 1; k <= 50; ++k)
    shmdb_learn(a, mac(0x7700 + k), k);
  std::string before = shm_test::bytes_of(name);

  logged.clear();
  struct shmdb *b = make(name, 64, 64), *c = make(name, 4096, 4096);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(shm_test::bytes_of(name) == before);
  EXPECT_EQ(b->seed, a->seed);
  EXPECT_EQ(b->slots, 512u);
  char size[32];
  size_format_binary(shmdb_header_size() + 16 * 512, 0, size, sizeof size);
  EXPECT_EQ(count_logged("FDB " + name + ": Mapped shared memory to " + size + "B"), 2u) << logged[0];
  for (u64 k = 1; k <= 50; ++k) {
    u64 value = 0;
    EXPECT_GE(shmdb_lookup(c, mac(0x7700 + k), &value), 0);
    EXPECT_EQ(value, k);
  }
  EXPECT_TRUE(shm_test::bytes_of(name) == before);

  close(a);
  EXPECT_TRUE(shm_test::exists(name));
  struct shmdb *d = make(name);
  ASSERT_NE(d, nullptr);
  u64 value = 0;
  EXPECT_GE(shmdb_lookup(d, mac(0x7700 + 50), &value), 0);
  EXPECT_EQ(value, 50u);
  // What one handle learns, the others see.
  shmdb_learn(d, mac(0x8888), 3);
  EXPECT_GE(shmdb_lookup(b, mac(0x8888), &value), 0);
  close(b);
  close(c);
  EXPECT_TRUE(shm_test::exists(name));
  close(d);
  EXPECT_FALSE(shm_test::exists(name));
}

TEST_F(ShmdbTest, AKeyWidthOtherThanTheObjectsIsRefused) {
  std::string name = names.make("width");
  struct shmdb *a = make(name, 256, 256, 48);
  ASSERT_NE(a, nullptr);
  shmdb_learn(a, mac(0x11), 1);
  std::string before = shm_test::bytes_of(name);
  logged.clear();
  EXPECT_EQ(make(name, 256, 256, 32), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(was_logged("Shared memory object " + name + " has key width 48, not 32"));
  EXPECT_TRUE(shm_test::bytes_of(name) == before);
  EXPECT_TRUE(shm_test::exists(name));
}

// A child that inherited a handle and closes it leaves the object alone.
TEST_F(ShmdbTest, InheritedHandleDoesNotRemoveTheObject) {
  std::string name = names.make("inherit");
  struct shmdb *a = make(name);
  ASSERT_NE(a, nullptr);
  shmdb_learn(a, mac(0x11), 1);
  auto results = shm_test::run_children(1, [&](int) {
    shmdb_close(a);
    return 0;
  });
  EXPECT_EQ(results[0], 0);
  EXPECT_TRUE(shm_test::exists(name));
  struct shmdb *b = make(name);
  ASSERT_NE(b, nullptr);
  EXPECT_GE(shmdb_lookup(b, mac(0x11), nullptr), 0);
}

// An object that nobody holds any more (its users died without closing) is
// removed and made anew; one that a live process holds but never readied
// is given up after a while.
TEST_F(ShmdbTest, LeftoverObjects) {
  std::string name = names.make("stale");
  auto results = shm_test::run_children(1, [&](int) {
    struct shmdb sdb;
    if (shmdb_init(&sdb, name.c_str(), -1, 48, 256, 256, 300, 0) < 0)
      return 1;
    shmdb_learn(&sdb, mac(0x33), 1);
    return 0;  // exits without closing
  });
  ASSERT_EQ(results[0], 0);
  ASSERT_TRUE(shm_test::exists(name));
  logged.clear();
  struct shmdb *a = make(name);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(was_logged("Removing unused shared memory object " + name));
  EXPECT_EQ(shmdb_lookup(a, mac(0x33), nullptr), -1);
  close(a);

  // Never readied and held by nobody: made anew as well.
  std::string blank = names.make("blank");
  int fd = shm_open(blank.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ::close(fd);
  struct shmdb *b = make(blank);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(shmdb_learn(b, mac(1), 1), SHMTABLE_NEW);
  close(b);

  // Held by a live user that never readies it.
  fd = shm_open(blank.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  logged.clear();
  EXPECT_EQ(make(blank), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(was_logged("Shared memory object " + blank + " is not initialised"));
  EXPECT_TRUE(shm_test::exists(blank));
  ::close(fd);
}

// An object of another user, or one that others may write, is refused and
// left as it is.
TEST_F(ShmdbTest, ForeignObjectsAreRefused) {
  struct row {
    uid_t uid;
    mode_t mode;
    std::string message;
  } rows[] = {
      {65534, 0666, "owned by uid 65534, not 0"},
      {65534, 0644, "owned by uid 65534, not 0"},
      {0, 0666, "writable by others (mode 0666)"},
      {0, 0620, "writable by others (mode 0620)"},
  };
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make objects of other users";
  for (const auto &r : rows) {
    std::string name = names.make("foreign");
    SCOPED_TRACE(r.message);
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, r.uid, r.uid), 0);
    ASSERT_EQ(fchmod(fd, r.mode), 0);
    ::close(fd);
    logged.clear();
    EXPECT_EQ(make(name), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(was_logged("Refusing shared memory object " + name + ": " + r.message)) << logged.size();
    struct stat st;
    ASSERT_EQ(stat(shm_test::path_of(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, r.uid);
    EXPECT_EQ(st.st_mode & 07777, r.mode);
    EXPECT_EQ(st.st_size, 0);
  }
}

}  // namespace

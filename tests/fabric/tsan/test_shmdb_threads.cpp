// The lock-free table paths under ThreadSanitizer: two threads share one
// handle and so one mapping, and learn, look up, mark and clear while their
// new entries keep the sweep and the swaps going. A plain access where an
// atomic one belongs is reported as a race. The slot count equals the limit,
// so that the handle itself is never remapped (a handle belongs to one
// thread; it is shared here only to put both threads on one mapping).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <string>
#include <thread>

#include "clock.h"
#include "fabric/shmdb.h"
#include "fabric/shmtable.h"

namespace {

struct mac {
  u8 b[6];
  explicit mac(u64 v) {
    for (int i = 5; i >= 0; --i, v >>= 8)
      b[i] = static_cast<u8>(v);
  }
  operator const u8 *() const { return b; }
};

// Learned values leave bits 0 and 1 alone: those are the mark bits, which
// a clear takes from every entry.
u64 value_of(u64 key) { return (key * 0x9E3779B97F4A7C15ull) >> 48 & ~u64{3}; }

TEST(ShmdbThreads, OneMappingTwoThreads) {
  std::string name = "pvtest." + std::to_string(getpid()) + ".tsan";
  clock_update();  // the swaps read the cached clock; nothing refreshes it meanwhile
  struct shmdb sdb;
  ASSERT_EQ(shmdb_init(&sdb, name.c_str(), -1, 48, 256, 256, 300, 0), 0);
  std::atomic<u64> wrong{0}, swaps{0};
  std::atomic<int> ready{0};
  auto work = [&](int t) {
    ready++;
    while (ready.load() < 2) {
    }
    u64 table = std::atomic_ref<u64>(sdb.header->control).load() & SHMDB_CURRENT;
    for (u64 i = 0; i < 20000; ++i) {
      u64 own = 0x020000000000 + (u64(t) << 32) + i;
      shmdb_learn(&sdb, mac(own), value_of(own));
      u64 value;
      u64 other = 0x020000000000 + (u64(!t) << 32) + i / 2;
      if (shmdb_lookup(&sdb, mac(other), &value) >= 0 && value != value_of(other))
        wrong++;
      // Group-like entries: each thread sets and clears its own bit.
      u64 group = 0x030000000000 + i % 16;
      shmdb_mark(&sdb, mac(group), u64{1} << t, i & 1 ? 0 : ~u64{0});
      if (shmdb_lookup(&sdb, mac(group), &value) >= 0 && (value & ~u64{3}) != 0)
        wrong++;
      if (i % 1000 == 0)
        shmdb_clear(&sdb, u64{1} << t);
      u64 now = std::atomic_ref<u64>(sdb.header->control).load() & SHMDB_CURRENT;
      swaps += now != table;
      table = now;
      EXPECT_EQ(shmdb_user(&sdb), 0u);
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(swaps, 10u);
  u64 c = std::atomic_ref<u64>(sdb.header->control).load();
  EXPECT_EQ(c & SHMDB_LOCK, 0u);
  EXPECT_EQ(shmdb_log2(c), 8u);
  shmdb_close(&sdb);
  shm_unlink(name.c_str());
}

}  // namespace

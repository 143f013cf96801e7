// Shared-memory hash database against the process-local hash table, with 1,
// 2 and 4 processes at once: lookups of known MACs, learns of known MACs
// (the steady state of a forwarding database: the slot already holds the
// value) and learns of new MACs (counting, sweeping and swapping
// generations). The processes share one database; each process has a table
// of its own in the baseline. "items_per_second" is one process's rate,
// "all_per_s" that of all processes together.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "fabric/shmdb.h"
#include "hashtable.h"

namespace {

constexpr u64 KNOWN = 4096;  // MACs in the table for lookups and known learns
constexpr u64 SLOTS = 16384;

u64 known_mac(u64 i) { return 0x020000000000 + i * 0x10001; }

void to_mac(u64 v, u8 mac[6]) {
  for (int i = 5; i >= 0; --i, v >>= 8)
    mac[i] = static_cast<u8>(v);
}

struct xorshift {
  u64 s;
  u64 operator()() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Counters of the helper processes, each on a line of its own.
struct helpers {
  struct alignas(64) line {
    std::atomic<u64> ops;
  } counts[8];
  std::atomic<int> ready, go, stop;
};

// Run one worker per process: this one in the timed loop, procs - 1 forked
// helpers looping until stopped. make(p) builds process p's worker (after
// the fork, so that each opens its own handle or table).
template <typename Make>
void run_processes(benchmark::State &state, Make make) {
  int procs = static_cast<int>(state.range(0));
  void *m = mmap(nullptr, sizeof(helpers), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto *h = new (m) helpers();
  std::vector<pid_t> pids;
  for (int p = 1; p < procs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      auto work = make(p);
      h->ready++;
      while (!h->go.load())
        ;
      u64 n = 0;
      while (!h->stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 256; ++i)
          work();
        n += 256;
        h->counts[p].ops.store(n, std::memory_order_relaxed);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  auto work = make(0);
  while (h->ready.load() < procs - 1)
    usleep(100);
  h->go = 1;
  auto sum = [&] {
    u64 n = 0;
    for (int p = 1; p < procs; ++p)
      n += h->counts[p].ops.load();
    return n;
  };
  u64 before = sum();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    work();
  auto t1 = std::chrono::steady_clock::now();
  u64 after = sum();
  h->stop = 1;
  for (pid_t pid : pids)
    waitpid(pid, nullptr, 0);
  double seconds = std::chrono::duration<double>(t1 - t0).count();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["all_per_s"] = static_cast<double>(state.iterations() + after - before) / seconds;
  h->~helpers();
  munmap(m, sizeof(helpers));
}

// ---- The shared database ----

// Named after the benchmark process, so that its helpers open the same one.
const std::string &db_name() {
  static const std::string name = "pvbench." + std::to_string(getpid());
  return name;
}

// The database with the known MACs, made by the benchmark process.
struct shared_db {
  struct shmdb db;
  shared_db() {
    clock_update();
    int made = shmdb_init(&db, db_name().c_str(), -1, 48, SLOTS, SLOTS, 300, 0);
    assert(made == 0);
    u8 mac[6];
    for (u64 i = 0; i < KNOWN; ++i) {
      to_mac(known_mac(i), mac);
      shmdb_learn(&db, mac, i & 0xff);
    }
  }
  ~shared_db() { shmdb_close(&db); }
};

struct shmdb_worker {
  std::shared_ptr<struct shmdb> db;
  xorshift rng;
  u64 next;  // learn-new: next key of this process
  explicit shmdb_worker(int p, size_t slots = SLOTS) : db(new struct shmdb, [](struct shmdb *d) {
    shmdb_close(d);
    delete d;
  }), rng{0x9E3779B97F4A7C15ull * (p + 1)}, next(0x060000000000 + (u64(p) << 32)) {
    int joined = shmdb_init(db.get(), db_name().c_str(), -1, 48, slots, slots, 300, 0);
    assert(joined == 0);
  }
};

void BM_Lookup_Shmdb(benchmark::State &state) {
  shared_db shared;
  run_processes(state, [](int p) {
    return [w = shmdb_worker(p)]() mutable {
      u8 mac[6];
      u64 value;
      to_mac(known_mac(w.rng() % KNOWN), mac);
      benchmark::DoNotOptimize(shmdb_lookup(w.db.get(), mac, &value));
    };
  });
}

void BM_Learn_Shmdb(benchmark::State &state) {
  shared_db shared;
  run_processes(state, [](int p) {
    return [w = shmdb_worker(p)]() mutable {
      u8 mac[6];
      u64 i = w.rng() % KNOWN;
      to_mac(known_mac(i), mac);
      benchmark::DoNotOptimize(shmdb_learn(w.db.get(), mac, i & 0xff));
    };
  });
}

// New MACs all the time in a table of 4096 slots: every new entry counts,
// a quarter of them sweep, and the tables swap every few thousand.
void BM_LearnNew_Shmdb(benchmark::State &state) {
  struct shmdb db;
  clock_update();
  shmdb_init(&db, db_name().c_str(), -1, 48, 4096, 4096, 300, 0);
  run_processes(state, [](int p) {
    return [w = shmdb_worker(p, 4096)]() mutable {
      u8 mac[6];
      to_mac(w.next++, mac);
      benchmark::DoNotOptimize(shmdb_learn(w.db.get(), mac, 1));
    };
  });
  shmdb_close(&db);
}

// ---- The baseline: a hash table in each process ----

struct entry {
  u64 key;
  struct hashlink _hlink;
  u64 value;
};
constexpr int key_offset = static_cast<int>(offsetof(entry, key)) - static_cast<int>(offsetof(entry, _hlink));

struct local_table {
  struct hashtable *table;
  std::vector<entry> entries;
  xorshift rng;
  u64 next = 0x060000000000;
  explicit local_table(int p, u64 n) : entries(n), rng{0x9E3779B97F4A7C15ull * (p + 1)} {
    struct hashtable_params params = hashtable_fixed_params;
    params.initial_order = 14;
    params.seed = 1;
    table = hashtable_new(8, 0, key_offset, offsetof(entry, _hlink), false, false, &params);
    for (u64 i = 0; i < n; ++i) {
      entries[i].key = known_mac(i);
      entries[i].value = i & 0xff;
      hashlink_init(&entries[i]._hlink);
      hashtable_insert(table, &entries[i]._hlink);
    }
  }
  ~local_table() {
    for (auto &e : entries)
      hashtable_remove(table, &e._hlink);
    hashtable_delete(table);
  }
  local_table(const local_table &) = delete;
};

void BM_Lookup_Hashtable(benchmark::State &state) {
  run_processes(state, [](int p) {
    return [t = std::make_shared<local_table>(p, KNOWN)]() {
      u64 key = known_mac(t->rng() % KNOWN);
      benchmark::DoNotOptimize(hashtable_lookup(t->table, &key));
    };
  });
}

// Learning a known MAC: look it up and store the value.
void BM_Learn_Hashtable(benchmark::State &state) {
  run_processes(state, [](int p) {
    return [t = std::make_shared<local_table>(p, KNOWN)]() {
      u64 i = t->rng() % KNOWN;
      u64 key = known_mac(i);
      struct hashlink *link = hashtable_lookup(t->table, &key);
      if (link)
        container_of(link, entry, _hlink)->value = i & 0xff;
      benchmark::DoNotOptimize(link);
    };
  });
}

// Learning new MACs into a table that keeps its size: the oldest of 4096
// entries makes room for each new one.
void BM_LearnNew_Hashtable(benchmark::State &state) {
  run_processes(state, [](int p) {
    return [t = std::make_shared<local_table>(p, KNOWN), n = u64{0}]() mutable {
      entry &e = t->entries[n++ % KNOWN];
      hashtable_remove(t->table, &e._hlink);
      e.key = t->next++;
      benchmark::DoNotOptimize(hashtable_insert(t->table, &e._hlink));
    };
  });
}

#define PROCESSES ->Arg(1)->Arg(2)->Arg(4)->ArgName("procs")->UseRealTime()
BENCHMARK(BM_Lookup_Shmdb) PROCESSES;
BENCHMARK(BM_Lookup_Hashtable) PROCESSES;
BENCHMARK(BM_Learn_Shmdb) PROCESSES;
BENCHMARK(BM_Learn_Hashtable) PROCESSES;
BENCHMARK(BM_LearnNew_Shmdb) PROCESSES;
BENCHMARK(BM_LearnNew_Hashtable) PROCESSES;

}  // namespace

BENCHMARK_MAIN();

// Intrusive hash table against std::unordered_map: insert, lookup (hits and
// misses) and delete of random 64-bit keys at 1k, 100k and 1M entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "hashtable.h"

namespace {

// The element both containers share: the hash table chains it through the embedded _hlink, while
// the map stores a pointer to it. Either way the container refers to the entry's address, so a
// vector of entries must not be resized while its elements are in a table or map.
struct entry {
  u64 key;
  struct hashlink _hlink;
  u64 value;
};

// Distance from the link to the key, negative because the key comes first: key at 0 and _hlink at
// 8 give -8. Both offsets are cast to int before subtracting, since offsetof is unsigned and the
// difference would wrap.
constexpr int key_offset = static_cast<int>(offsetof(entry, key)) - static_cast<int>(offsetof(entry, _hlink));

// Entries with distinct random keys, a shuffled order to visit them in, and
// as many keys that are not among them.
struct data_set {
  std::vector<entry> entries;
  std::vector<u32> order;
  std::vector<u64> absent;

  // Seeding with n gives the same keys and the same order for a given size on every run, so both
  // containers are measured on identical data.
  explicit data_set(size_t n) : entries(n), order(n), absent(n) {
    std::mt19937_64 rng(n);
    std::unordered_map<u64, bool> used;
    for (size_t i = 0; i < n; ++i) {
      u64 k;
      do
        k = rng();
      while (used.count(k));
      used[k] = true;
      entries[i].key = k;
      entries[i].value = i;
      hashlink_init(&entries[i]._hlink);
      order[i] = static_cast<u32>(i);
    }
    std::shuffle(order.begin(), order.end(), rng);
    // Absent keys are checked against the inserted ones but not recorded in used, so a key could
    // in principle occur twice here. That does no harm: it still misses.
    for (auto &k : absent) {
      do
        k = rng();
      while (used.count(k));
    }
  }
};

// Builds the set for a size on first use and keeps it until the program ends. The map owns it
// through a pointer, so the returned reference stays valid when other sizes are added. Callers get
// it const and copy the entries they link.
const data_set &data(size_t n) {
  static std::map<size_t, std::unique_ptr<data_set>> sets;
  auto &s = sets[n];
  if (!s)
    s = std::make_unique<data_set>(n);
  return *s;
}

struct hashtable *new_table() { return hashtable_new(8, 0, key_offset, offsetof(entry, _hlink), false, false, nullptr); }

// A table created large enough for n entries, so that it never grows (the
// counterpart of std::unordered_map::reserve).
struct hashtable *new_presized_table(size_t n) {
  // A copy, so that raising the order affects this table alone.
  struct hashtable_params p = hashtable_fixed_params;
  // Raises the order until three quarters of 2^initial_order reaches n. For n = 1000, order 10
  // gives 768 and is too small, while order 11 gives 1536 and ends the loop.
  while ((3u << p.initial_order) / 4 < n)
    p.initial_order++;
  return hashtable_new(8, 0, key_offset, offsetof(entry, _hlink), false, false, &p);
}

using std_map = std::unordered_map<u64, entry *>;

// ---- Insert: an empty table filled with n entries (growth included; the
// creation of the table, which reads a random seed, is not timed) ----

void BM_Insert_Hashtable(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  // A private copy, because inserting needs writable links and the shared data set is const.
  std::vector<entry> entries = data(n).entries;
  for (auto _ : state) {
    state.PauseTiming();
    struct hashtable *t = new_table();
    state.ResumeTiming();
    for (auto &e : entries)
      hashtable_insert(t, &e._hlink);
    benchmark::DoNotOptimize(t->curfill);
    state.PauseTiming();
    hashtable_delete(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Insert_StdUnorderedMap(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<entry> entries = data(n).entries;
  for (auto _ : state) {
    state.PauseTiming();
    auto *m = new std_map;
    state.ResumeTiming();
    // Each emplace also allocates a map node, and any rehashing falls in the timed part too; the
    // intrusive table uses the link already inside the entry.
    for (auto &e : entries)
      m->emplace(e.key, &e);
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// ---- Lookup of every entry in random order, and of absent keys ----
// "Grown" tables were filled from empty and may still be migrating to their
// last size (lookups take no migration steps); "presized" ones never grew.

template <bool Presized>
void BM_Lookup_Hashtable(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  const data_set &d = data(n);
  std::vector<entry> entries = d.entries;
  struct hashtable *t = Presized ? new_presized_table(n) : new_table();
  for (auto &e : entries)
    hashtable_insert(t, &e._hlink);
  // One iteration is a whole pass over n keys, so the reported time is per pass, while items per
  // second counts single lookups.
  for (auto _ : state)
    for (u32 i : d.order) {
      struct hashlink *l = hashtable_lookup(t, &entries[i].key);
      // Reading the value makes the lookup pay for touching the entry, as in the map version. The
      // link is used without a null check because every key looked up was inserted above.
      benchmark::DoNotOptimize(container_of(l, entry, _hlink)->value);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["load"] = static_cast<double>(n) / t->nbuckets;
  state.counters["migrating"] = hashtable_migrating(t);
  hashtable_delete(t);
}

template <bool Presized>
void BM_Lookup_StdUnorderedMap(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  const data_set &d = data(n);
  std::vector<entry> entries = d.entries;
  std_map m;
  // Reserving makes room for n elements up front, so the inserts below cause no rehash.
  if (Presized)
    m.reserve(n);
  for (auto &e : entries)
    m.emplace(e.key, &e);
  for (auto _ : state)
    for (u32 i : d.order) {
      auto it = m.find(entries[i].key);
      benchmark::DoNotOptimize(it->second->value);
    }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["load"] = m.load_factor();
}

template <bool Presized>
void BM_LookupMiss_Hashtable(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  const data_set &d = data(n);
  std::vector<entry> entries = d.entries;
  struct hashtable *t = Presized ? new_presized_table(n) : new_table();
  for (auto &e : entries)
    hashtable_insert(t, &e._hlink);
  // The absent keys are random already, so they are visited in vector order without a shuffle.
  for (auto _ : state)
    for (const u64 &k : d.absent)
      benchmark::DoNotOptimize(hashtable_lookup(t, &k));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["load"] = static_cast<double>(n) / t->nbuckets;
  state.counters["migrating"] = hashtable_migrating(t);
  hashtable_delete(t);
}

template <bool Presized>
void BM_LookupMiss_StdUnorderedMap(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  const data_set &d = data(n);
  std::vector<entry> entries = d.entries;
  std_map m;
  if (Presized)
    m.reserve(n);
  for (auto &e : entries)
    m.emplace(e.key, &e);
  for (auto _ : state)
    for (u64 k : d.absent)
      benchmark::DoNotOptimize(m.find(k) == m.end());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["load"] = m.load_factor();
}

// ---- Delete of every entry in random order (the table by its link, as
// its users hold the object; the map by key) ----

void BM_Delete_Hashtable(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  const data_set &d = data(n);
  std::vector<entry> entries = d.entries;
  // Deleting empties the container, so every iteration refills a new one while the clock is
  // stopped.
  for (auto _ : state) {
    state.PauseTiming();
    struct hashtable *t = new_table();
    for (auto &e : entries)
      hashtable_insert(t, &e._hlink);
    state.ResumeTiming();
    // The order holds each index exactly once, so each link is removed once and the table is empty
    // when it is deleted.
    for (u32 i : d.order)
      hashtable_remove(t, &entries[i]._hlink);
    benchmark::DoNotOptimize(t->curfill);
    state.PauseTiming();
    hashtable_delete(t);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Delete_StdUnorderedMap(benchmark::State &state) {
  size_t n = static_cast<size_t>(state.range(0));
  const data_set &d = data(n);
  std::vector<entry> entries = d.entries;
  for (auto _ : state) {
    state.PauseTiming();
    auto *m = new std_map;
    for (auto &e : entries)
      m->emplace(e.key, &e);
    state.ResumeTiming();
    // Erasing by key has to find the element first and also frees its node; the entry itself stays
    // in the vector.
    for (u32 i : d.order)
      m->erase(entries[i].key);
    benchmark::DoNotOptimize(m->size());
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Expands to a chain of calls on the registered benchmark, so it has to follow BENCHMARK(...) or
// its Name(...) directly.
#define SIZES ->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)

BENCHMARK(BM_Insert_Hashtable) SIZES;
BENCHMARK(BM_Insert_StdUnorderedMap) SIZES;
BENCHMARK(BM_Lookup_Hashtable<false>)->Name("BM_Lookup_Hashtable_Grown") SIZES;
BENCHMARK(BM_Lookup_StdUnorderedMap<false>)->Name("BM_Lookup_StdUnorderedMap_Grown") SIZES;
BENCHMARK(BM_Lookup_Hashtable<true>)->Name("BM_Lookup_Hashtable_Presized") SIZES;
BENCHMARK(BM_Lookup_StdUnorderedMap<true>)->Name("BM_Lookup_StdUnorderedMap_Reserved") SIZES;
BENCHMARK(BM_LookupMiss_Hashtable<false>)->Name("BM_LookupMiss_Hashtable_Grown") SIZES;
BENCHMARK(BM_LookupMiss_StdUnorderedMap<false>)->Name("BM_LookupMiss_StdUnorderedMap_Grown") SIZES;
BENCHMARK(BM_LookupMiss_Hashtable<true>)->Name("BM_LookupMiss_Hashtable_Presized") SIZES;
BENCHMARK(BM_LookupMiss_StdUnorderedMap<true>)->Name("BM_LookupMiss_StdUnorderedMap_Reserved") SIZES;
BENCHMARK(BM_Delete_Hashtable) SIZES;
BENCHMARK(BM_Delete_StdUnorderedMap) SIZES;

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be at global scope.
BENCHMARK_MAIN();

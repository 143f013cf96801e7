// The flow tables against a std::unordered_map keyed by flow id: adding
// flows (every index a flow enters: id, BSS, client and class indexes) with
// the memory each flow costs, and looking flows up by id, half of them with
// the two halves exchanged, at 1k and 1M flows.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "mempool.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"

namespace {

// ---- A minimal node type whose flows carry no data of their own ----

void bench_destroy(struct pvnd_node *node) {
  pvnd_node_purge(node);
  free(node);
}

struct pvnd_flow *bench_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                 const struct pvnd_fid *fid) {
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
  if (flow)
    pvnd_flow_init(flow, node, bssid, client, fid);
  return flow;
}

void bench_destroy_flow(struct pvnd_flow *flow) {
  pvnd_flow_fini(flow);
  free(flow);
}

int bench_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  return pvnd_flow_output(flow, port ^ 1, packet);
}

const struct pvnd_node_desc bench_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_NULL;
  desc.ports[0] = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
  desc.ports[1] = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
  desc.ops.destroy = bench_destroy;
  desc.ops.new_flow = bench_new_flow;
  desc.ops.destroy_flow = bench_destroy_flow;
  desc.ops.input = bench_input;
  desc.ops.mtu = pvnd_node_pass_mtu;
  return desc;
}();

// Flow ids of n distinct clients behind one peer, in random order.
std::vector<struct pvnd_fid> make_fids(size_t n) {
  std::mt19937_64 rng(n);
  std::vector<struct pvnd_fid> fids(n);
  for (size_t i = 0; i < n; ++i) {
    struct pvnd_fid &fid = fids[i];
    memcpy(fid.bytes, "\x02\x00\x5e\x10\x00\x01", 6);
    u64 r = rng();
    fid.bytes[6] = static_cast<u8>((r & 0xfc) | 0x02);  // individual, locally administered
    fid.bytes[7] = static_cast<u8>(r >> 8);
    u32 v = static_cast<u32>(i);
    memcpy(fid.bytes + 8, &v, 4);  // distinct
  }
  return fids;
}

// Bytes allocated, from the heap and in separate mappings (large arrays).
size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Links visited by a successful lookup, on average over the table's
// entries: a chain of length L costs 1 + 2 + ... + L over its L entries.
double links_per_hit(const struct hashtable *table) {
  double visited = 0;
  for (u32 b = 0; b < table->nbuckets; ++b) {
    u32 length = 0;
    for (const struct hashlink *p = table->buckets[b]; p; p = p->next)
      ++length;
    visited += length * (length + 1) / 2.0;
  }
  return table->curfill ? visited / table->curfill : 0;
}

// The daemon state with its tables, a node and n flows.
struct flow_set {
  struct pvnd_control *state;
  struct pvnd_node *node;
  std::vector<struct pvnd_fid> fids;
  std::vector<struct pvnd_fid> probes;  // the same ids, shuffled, half of them swapped
  size_t bytes = 0;                     // heap bytes that adding the flows took

  explicit flow_set(size_t n) : fids(make_fids(n)) {
    state = static_cast<struct pvnd_control *>(calloc(1, sizeof(struct pvnd_control)));
    list_init(&state->update_subs);
    list_init(&state->delete_subs);
    list_init(&state->private_subs);
    list_init(&state->flows);
    state->group_pool = mempool_new(sizeof(struct pvnd_group), nullptr, "struct pvnd_group");
    state->table = pvnd_table_new(state);
    auto *n0 = static_cast<struct pvnd_node *>(calloc(1, sizeof(struct pvnd_node)));
    pvnd_node_setup(n0, &bench_desc, state);
    pvnd_table_add_node(state->table, n0);
    node = n0;
    const size_t before = heap_in_use();
    for (const auto &fid : fids)
      node->ops.new_flow(node, fid.bytes, fid.bytes + 6, &fid);
    bytes = heap_in_use() - before;
    probes = fids;
    std::mt19937_64 rng(n + 1);
    std::shuffle(probes.begin(), probes.end(), rng);
    for (size_t i = 0; i < probes.size(); i += 2) {
      struct pvnd_fid swapped;
      memcpy(swapped.bytes, probes[i].bytes + 6, 6);
      memcpy(swapped.bytes + 6, probes[i].bytes, 6);
      probes[i] = swapped;
    }
  }
  ~flow_set() {
    pvnd_table_free(state->table);
    mempool_delete(state->group_pool);
    free(state);
  }
};

const flow_set &flows(size_t n) {
  static std::map<size_t, std::unique_ptr<flow_set>> sets;
  auto &s = sets[n];
  if (!s)
    s = std::make_unique<flow_set>(n);
  return *s;
}

// The baseline: a map from the 12-byte id to the flow; a lookup that misses
// tries the id with its halves exchanged.
using fid_key = std::array<u8, 12>;
struct fid_key_hash {
  size_t operator()(const fid_key &k) const {
    u64 a, b;
    memcpy(&a, k.data(), 8);
    u32 c;
    memcpy(&c, k.data() + 8, 4);
    b = c;
    return std::hash<u64>()(a * 0x9e3779b97f4a7c15ull ^ b);
  }
};
using std_map = std::unordered_map<fid_key, struct pvnd_flow *, fid_key_hash>;

fid_key key_of(const struct pvnd_fid &fid) {
  fid_key k;
  memcpy(k.data(), fid.bytes, 12);
  return k;
}

struct pvnd_flow *std_find(const std_map &map, const struct pvnd_fid &fid) {
  auto it = map.find(key_of(fid));
  if (it != map.end())
    return it->second;
  fid_key swapped;
  memcpy(swapped.data(), fid.bytes + 6, 6);
  memcpy(swapped.data() + 6, fid.bytes, 6);
  it = map.find(swapped);
  return it != map.end() ? it->second : nullptr;
}

// ---- Adding flows ----

void BM_AddFlows_Tables(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto set = std::make_unique<flow_set>(0);
    std::vector<struct pvnd_fid> fids = make_fids(n);
    state.ResumeTiming();
    const size_t before = heap_in_use();
    for (const auto &fid : fids)
      benchmark::DoNotOptimize(set->node->ops.new_flow(set->node, fid.bytes, fid.bytes + 6, &fid));
    bytes = heap_in_use() - before;
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["bytes_per_flow"] = static_cast<double>(bytes) / static_cast<double>(n);
  state.counters["flow_object"] = sizeof(struct pvnd_flow);
}

// The same flows put into the baseline map (the flow objects are made, not
// indexed, so that the bytes compare like with like).
void BM_AddFlows_UnorderedMap(benchmark::State &state) {
  const size_t n = static_cast<size_t>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<struct pvnd_fid> fids = make_fids(n);
    state.ResumeTiming();
    const size_t before = heap_in_use();
    auto map = std::make_unique<std_map>();
    for (const auto &fid : fids) {
      auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
      flow->mib.fid = fid;
      if (!std_find(*map, fid))
        map->emplace(key_of(fid), flow);
    }
    bytes = heap_in_use() - before;
    state.PauseTiming();
    for (auto &entry : *map)
      free(entry.second);
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["bytes_per_flow"] = static_cast<double>(bytes) / static_cast<double>(n);
}

// ---- Looking flows up ----

void BM_FindFlow_Tables(benchmark::State &state) {
  const flow_set &set = flows(static_cast<size_t>(state.range(0)));
  const size_t n = set.probes.size();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    struct pvnd_flow *flow = pvnd_table_find_flow(set.state->table, &set.probes[i]);
    benchmark::DoNotOptimize(flow);
    found += flow != nullptr;
    if (++i == n)
      i = 0;
  }
  if (found != static_cast<size_t>(state.iterations()))
    state.SkipWithError("a flow was not found");
  state.counters["bytes_per_flow"] = static_cast<double>(set.bytes) / static_cast<double>(n);
  state.counters["links_per_hit"] = links_per_hit(set.state->table->flows);
}

void BM_FindFlow_UnorderedMap(benchmark::State &state) {
  const flow_set &set = flows(static_cast<size_t>(state.range(0)));
  std_map map;
  for (struct pvnd_flow *f = pvnd_table_first_flow(set.state->table); f; f = pvnd_table_next_flow(set.state->table, f))
    map.emplace(key_of(f->mib.fid), f);
  const size_t n = set.probes.size();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    struct pvnd_flow *flow = std_find(map, set.probes[i]);
    benchmark::DoNotOptimize(flow);
    found += flow != nullptr;
    if (++i == n)
      i = 0;
  }
  if (found != static_cast<size_t>(state.iterations()))
    state.SkipWithError("a flow was not found");
}

// The same 1000 flows looked up in a table of 1k and of 1M flows: with the
// working set in the cache, what remains is the cost of the lookup itself,
// which does not grow with the table.
constexpr size_t HOT = 1000;

void BM_FindHotFlow_Tables(benchmark::State &state) {
  const flow_set &set = flows(static_cast<size_t>(state.range(0)));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    struct pvnd_flow *flow = pvnd_table_find_flow(set.state->table, &set.probes[i]);
    benchmark::DoNotOptimize(flow);
    found += flow != nullptr;
    if (++i == HOT)
      i = 0;
  }
  if (found != static_cast<size_t>(state.iterations()))
    state.SkipWithError("a flow was not found");
}

void BM_FindHotFlow_UnorderedMap(benchmark::State &state) {
  const flow_set &set = flows(static_cast<size_t>(state.range(0)));
  std_map map;
  for (struct pvnd_flow *f = pvnd_table_first_flow(set.state->table); f; f = pvnd_table_next_flow(set.state->table, f))
    map.emplace(key_of(f->mib.fid), f);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    struct pvnd_flow *flow = std_find(map, set.probes[i]);
    benchmark::DoNotOptimize(flow);
    found += flow != nullptr;
    if (++i == HOT)
      i = 0;
  }
  if (found != static_cast<size_t>(state.iterations()))
    state.SkipWithError("a flow was not found");
}

// Lookups by BSS and station, which the radio receive chains use.
void BM_FindBssFlow_Tables(benchmark::State &state) {
  const flow_set &set = flows(static_cast<size_t>(state.range(0)));
  const size_t n = set.fids.size();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const struct pvnd_fid &fid = set.fids[i];
    struct pvnd_flow *flow = pvnd_table_find_bss_flow(set.state->table, fid.bytes, fid.bytes + 6);
    benchmark::DoNotOptimize(flow);
    found += flow != nullptr;
    if (++i == n)
      i = 0;
  }
  if (found != static_cast<size_t>(state.iterations()))
    state.SkipWithError("a flow was not found");
}

BENCHMARK(BM_AddFlows_Tables)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddFlows_UnorderedMap)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddFlows_Tables)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddFlows_UnorderedMap)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FindFlow_Tables)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_FindFlow_UnorderedMap)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_FindHotFlow_Tables)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_FindHotFlow_UnorderedMap)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_FindBssFlow_Tables)->Arg(1000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();

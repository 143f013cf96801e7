// Memory pools and packet buffers against malloc/free, side by side:
//   AllocFree  one object allocated and released at once (the allocator's best case);
//   Batch      256 objects allocated, then all released (a burst of packets);
//   Churn      4096 live objects, the oldest replaced by a new one each time.
// Packet rows compare packet_alloc/packet_free with malloc/free of the same
// bytes (header and buffer) and with a pool whose buffers live apart.
// Today rows run the same loops through a copy of the release path as it
// was before pools could give memory back, for the cost per object side by
// side. Trim rows give a burst's blocks back after every burst (the daemon
// trims once a second, so this is the worst case), and TrimBusy rows cost a
// trim of a pool in use that has nothing to give back, per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mempool.h"
#include "packet.h"

namespace {

constexpr int BATCH = 256;
constexpr int WINDOW = 4096;
constexpr int CYCLE = 2048;  // packets of a burst beyond the low-water mark (4.4 MB)

// The release as it was: the free list only.
inline void today_release(struct mempool *pool, void *object, const char *file = __builtin_FILE(),
                          u32 line = __builtin_LINE()) {
  if (object == nullptr)
    return;
  if (likely(!(pool->mib.memFlags & MEMPOOL_F_TRACK))) {
    memcpy(object, &pool->_free, sizeof(void *));
    pool->_free = object;
    pool->mib.memUsedObjects--;
    return;
  }
  mempool_release__(pool, object, file, line);
}

// packet_free as it was, out of line as the library's is.
__attribute__((noinline)) void today_packet_free__(struct packet *p) {
  while (!list_isempty(&p->frags)) {
    struct packet *f = list_entry(list_pop_head(&p->frags), struct packet, frags);
    f->length = f->_fragsize;
    f->fragcount = 1;
    if (--f->_refcount == 0)
      today_packet_free__(f);
  }
  struct mempool *pool = p->pool;
  if (p->release)
    p->release(p->buffer, p->release_arg);
  else if (pool->_buffers && p->origin == PACKET_ORIGIN_LOCAL)
    today_release(pool->_buffers, p->buffer);
  today_release(pool, p);
}
inline void today_packet_free(struct packet *p) {
  if (p && --p->_refcount == 0)
    today_packet_free__(p);
}

// What a loop releases with: the pool's own release, or the copy of today's.
struct NewRelease {
  static void object(struct mempool *pool, void *o) { mempool_release_meta(pool, o); }
  static void packet(struct packet *p) { packet_free(p); }
};
struct TodayRelease {
  static void object(struct mempool *pool, void *o) { today_release(pool, o); }
  static void packet(struct packet *p) { today_packet_free(p); }
};

struct mempool *object_pool(u32 size) {
  struct mempool_config config = {};
  config.flags = MEMPOOL_F_MMAP;
  config.block_size = 1 << 20;
  return mempool_new(size, &config, "bench object");
}

void BM_Malloc_AllocFree(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

template <typename Release>
void BM_Mempool_AllocFree(benchmark::State &state) {
  struct mempool *pool = object_pool(static_cast<u32>(state.range(0)));
  for (auto _ : state) {
    void *p = mempool_alloc(pool);
    benchmark::DoNotOptimize(p);
    Release::object(pool, p);
  }
  mempool_delete(pool);
}

void BM_Malloc_Batch(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  void *objects[BATCH];
  for (auto _ : state) {
    for (void *&p : objects) {
      p = malloc(size);
      benchmark::DoNotOptimize(p);
    }
    for (void *p : objects)
      free(p);
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}

template <typename Release, int N>
void mempool_batch(benchmark::State &state) {
  struct mempool *pool = object_pool(static_cast<u32>(state.range(0)));
  std::vector<void *> objects(N);
  for (auto _ : state) {
    for (void *&p : objects) {
      p = mempool_alloc(pool);
      benchmark::DoNotOptimize(p);
    }
    for (void *p : objects)
      Release::object(pool, p);
  }
  state.SetItemsProcessed(state.iterations() * N);
  mempool_delete(pool);
}
template <typename Release>
void BM_Mempool_Batch(benchmark::State &state) {
  mempool_batch<Release, BATCH>(state);
}
// A trim of a pool of state.range(0) bytes of packets, every second one
// released: no block is idle, so nothing goes back, but every free object
// is looked at (a pool in full use is not even walked).
void BM_Mempool_TrimBusy(benchmark::State &state) {
  struct mempool *pool = packet_pool_new(nullptr);
  std::vector<struct packet *> packets;
  while (pool->mib.memPoolSize < static_cast<u64>(state.range(0)))
    packets.push_back(packet_alloc(pool, 1500));
  for (size_t i = 0; i < packets.size(); i += 2) {
    packet_free(packets[i]);
    packets[i] = nullptr;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(mempool_trim(pool));
  for (struct packet *p : packets)
    packet_free(p);
  mempool_delete(pool);
}

void BM_Malloc_Churn(benchmark::State &state) {
  size_t size = static_cast<size_t>(state.range(0));
  std::vector<void *> live(WINDOW);
  for (void *&p : live)
    p = malloc(size);
  size_t i = 0;
  for (auto _ : state) {
    free(live[i]);
    live[i] = malloc(size);
    benchmark::DoNotOptimize(live[i]);
    i = (i + 1) % WINDOW;
  }
  for (void *p : live)
    free(p);
}

template <typename Release>
void BM_Mempool_Churn(benchmark::State &state) {
  struct mempool *pool = object_pool(static_cast<u32>(state.range(0)));
  std::vector<void *> live(WINDOW);
  for (void *&p : live)
    p = mempool_alloc(pool);
  size_t i = 0;
  for (auto _ : state) {
    Release::object(pool, live[i]);
    live[i] = mempool_alloc(pool);
    benchmark::DoNotOptimize(live[i]);
    i = (i + 1) % WINDOW;
  }
  for (void *p : live)
    mempool_release_meta(pool, p);
  mempool_delete(pool);
}

// Packets of 1500 bytes from the default pool (2048-byte buffers).
void BM_MallocPacket_AllocFree(benchmark::State &state) {
  size_t size = sizeof(struct packet) + 2048;
  for (auto _ : state) {
    void *p = malloc(size);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

template <typename Release>
void BM_Packet_AllocFree(benchmark::State &state) {
  struct mempool *pool = packet_pool_new(nullptr);
  for (auto _ : state) {
    struct packet *p = packet_alloc(pool, 1500);
    benchmark::DoNotOptimize(p);
    Release::packet(p);
  }
  mempool_delete(pool);
}

void BM_MallocPacket_Batch(benchmark::State &state) {
  size_t size = sizeof(struct packet) + 2048;
  void *packets[BATCH];
  for (auto _ : state) {
    for (void *&p : packets) {
      p = malloc(size);
      benchmark::DoNotOptimize(p);
    }
    for (void *p : packets)
      free(p);
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}

template <typename Release, int N, bool TRIM = false>
void packet_batch(benchmark::State &state, struct mempool *pool) {
  std::vector<struct packet *> packets(N);
  for (auto _ : state) {
    for (struct packet *&p : packets) {
      p = packet_alloc(pool, 1500);
      benchmark::DoNotOptimize(p);
    }
    for (struct packet *p : packets)
      Release::packet(p);
    if (TRIM)
      mempool_trim(pool);
  }
  state.SetItemsProcessed(state.iterations() * N);
}

template <typename Release>
void BM_Packet_Batch(benchmark::State &state) {
  struct mempool *pool = packet_pool_new(nullptr);
  packet_batch<Release, BATCH>(state, pool);
  mempool_delete(pool);
}

// A burst of packets beyond the low-water mark, all released again; the
// new pool then gives its blocks back, today's keeps them.
void BM_Packet_Trim(benchmark::State &state) {
  struct mempool *pool = packet_pool_new(nullptr);
  packet_batch<NewRelease, CYCLE, true>(state, pool);
  mempool_delete(pool);
}
void BM_PacketToday_Trim(benchmark::State &state) {
  struct mempool *pool = packet_pool_new(nullptr);
  packet_batch<TodayRelease, CYCLE>(state, pool);
  mempool_delete(pool);
}

// Headers and buffers from two pools, the buffers in shared memory.
template <typename Release>
void BM_PacketShared_Batch(benchmark::State &state) {
  struct packet_pool_config config = {2048, 32, 16, 256, 1024, PACKET_POOL_SHARED};
  struct mempool *pool = packet_pool_new(&config);
  packet_batch<Release, BATCH>(state, pool);
  mempool_delete(pool);
}

BENCHMARK(BM_Malloc_AllocFree)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK_TEMPLATE(BM_Mempool_AllocFree, NewRelease)->Name("BM_Mempool_AllocFree")->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK_TEMPLATE(BM_Mempool_AllocFree, TodayRelease)->Name("BM_MempoolToday_AllocFree")->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_Malloc_Batch)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK_TEMPLATE(BM_Mempool_Batch, NewRelease)->Name("BM_Mempool_Batch")->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK_TEMPLATE(BM_Mempool_Batch, TodayRelease)->Name("BM_MempoolToday_Batch")->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_Malloc_Churn)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK_TEMPLATE(BM_Mempool_Churn, NewRelease)->Name("BM_Mempool_Churn")->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK_TEMPLATE(BM_Mempool_Churn, TodayRelease)->Name("BM_MempoolToday_Churn")->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_MallocPacket_AllocFree);
BENCHMARK_TEMPLATE(BM_Packet_AllocFree, NewRelease)->Name("BM_Packet_AllocFree");
BENCHMARK_TEMPLATE(BM_Packet_AllocFree, TodayRelease)->Name("BM_PacketToday_AllocFree");
BENCHMARK(BM_MallocPacket_Batch);
BENCHMARK_TEMPLATE(BM_Packet_Batch, NewRelease)->Name("BM_Packet_Batch");
BENCHMARK_TEMPLATE(BM_Packet_Batch, TodayRelease)->Name("BM_PacketToday_Batch");
BENCHMARK(BM_Packet_Trim);
BENCHMARK(BM_PacketToday_Trim);
BENCHMARK(BM_Mempool_TrimBusy)->Arg(4 << 20)->Arg(32 << 20)->Arg(256 << 20);
BENCHMARK_TEMPLATE(BM_PacketShared_Batch, NewRelease)->Name("BM_PacketShared_Batch");
BENCHMARK_TEMPLATE(BM_PacketShared_Batch, TodayRelease)->Name("BM_PacketSharedToday_Batch");

// Console output followed by the cost per object of each row next to the
// same row with today's release.
class TodayReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs)
      if (!run.error_occurred) {
        double ns = run.GetAdjustedRealTime();
        if (run.counters.count("items_per_second"))
          ns = 1e9 / run.counters.at("items_per_second");
        ns_[run.benchmark_name()] = ns;
        order_.push_back(run.benchmark_name());
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto &name : order_) {
      // BM_Packet_Batch/... pairs with BM_PacketToday_Batch/...; with
      // repetitions, the medians pair.
      size_t at = name.find('_', name.find('_') + 1);
      bool aggregate = name.find("_mean") != std::string::npos || name.find("_stddev") != std::string::npos ||
                       name.find("_cv") != std::string::npos;
      if (at == std::string::npos || aggregate || name.find("Today") != std::string::npos)
        continue;
      auto today = ns_.find(name.substr(0, at) + "Today" + name.substr(at));
      if (today == ns_.end())
        continue;
      double a = ns_[name], b = today->second;
      std::printf("%-28s %7.2f ns/object, today %7.2f ns/object, %+5.1f%%\n", name.c_str(), a, b, (a / b - 1) * 100);
    }
  }

 private:
  std::map<std::string, double> ns_;
  std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  TodayReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

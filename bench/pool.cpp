// Memory pools and packet buffers against malloc/free, side by side:
//   AllocFree  one object allocated and released at once (the allocator's best case);
//   Batch      256 objects allocated, then all released (a burst of packets);
//   Churn      4096 live objects, the oldest replaced by a new one each time.
// Packet rows compare packet_alloc/packet_free with malloc/free of the same
// bytes (header and buffer) and with a pool whose buffers live apart.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "mempool.h"
#include "packet.h"

namespace {

constexpr int BATCH = 256;
constexpr int WINDOW = 4096;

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

void BM_Mempool_AllocFree(benchmark::State &state) {
  struct mempool *pool = object_pool(static_cast<u32>(state.range(0)));
  for (auto _ : state) {
    void *p = mempool_alloc(pool);
    benchmark::DoNotOptimize(p);
    mempool_release_meta(pool, p);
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

void BM_Mempool_Batch(benchmark::State &state) {
  struct mempool *pool = object_pool(static_cast<u32>(state.range(0)));
  void *objects[BATCH];
  for (auto _ : state) {
    for (void *&p : objects) {
      p = mempool_alloc(pool);
      benchmark::DoNotOptimize(p);
    }
    for (void *p : objects)
      mempool_release_meta(pool, p);
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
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

void BM_Mempool_Churn(benchmark::State &state) {
  struct mempool *pool = object_pool(static_cast<u32>(state.range(0)));
  std::vector<void *> live(WINDOW);
  for (void *&p : live)
    p = mempool_alloc(pool);
  size_t i = 0;
  for (auto _ : state) {
    mempool_release_meta(pool, live[i]);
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

void BM_Packet_AllocFree(benchmark::State &state) {
  struct mempool *pool = packet_pool_new(nullptr);
  for (auto _ : state) {
    struct packet *p = packet_alloc(pool, 1500);
    benchmark::DoNotOptimize(p);
    packet_free(p);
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

void packet_batch(benchmark::State &state, struct mempool *pool) {
  struct packet *packets[BATCH];
  for (auto _ : state) {
    for (struct packet *&p : packets) {
      p = packet_alloc(pool, 1500);
      benchmark::DoNotOptimize(p);
    }
    for (struct packet *p : packets)
      packet_free(p);
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_Packet_Batch(benchmark::State &state) {
  struct mempool *pool = packet_pool_new(nullptr);
  packet_batch(state, pool);
  mempool_delete(pool);
}

// Headers and buffers from two pools, the buffers in shared memory.
void BM_PacketShared_Batch(benchmark::State &state) {
  struct packet_pool_config config = {2048, 32, 16, 256, 1024, PACKET_POOL_SHARED};
  struct mempool *pool = packet_pool_new(&config);
  packet_batch(state, pool);
  mempool_delete(pool);
}

BENCHMARK(BM_Malloc_AllocFree)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_Mempool_AllocFree)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_Malloc_Batch)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_Mempool_Batch)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_Malloc_Churn)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_Mempool_Churn)->Arg(64)->Arg(256)->Arg(2176);
BENCHMARK(BM_MallocPacket_AllocFree);
BENCHMARK(BM_Packet_AllocFree);
BENCHMARK(BM_MallocPacket_Batch);
BENCHMARK(BM_Packet_Batch);
BENCHMARK(BM_PacketShared_Batch);

}  // namespace

BENCHMARK_MAIN();

// Per-packet cost of the shaper against a plain FIFO, at 1, 100 and 10,000
// flows. Each flow is shaped to exactly the rate it is offered (one
// 1000-byte packet per millisecond at 8 Mbit/s) with its bucket emptied at
// the start, so that every packet takes the queued path: each input
// enqueues one packet, refills the bucket and sends the packet that waited,
// and each flow's timer runs every 100 ms on a real timing wheel. The
// baseline moves the same packets through one std::deque per flow with the
// same one-packet delay and the same reference counting.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"
#include "shaper.h"

namespace {

constexpr u32 RATE = 8000000;  // bit/s: one packet a millisecond
constexpr u32 LENGTH = 1000;   // bytes
constexpr u32 RING = 4;        // packets per flow, reused in turn (at most 2 are held)

struct timetable *g_table;
u64 g_sent;
u64 g_now_us;

void set_clock(u64 us) {
  g_now_us = us;
  clock_now.sec = static_cast<s64>(us / 1000000);
  clock_now.usec = static_cast<s64>(us % 1000000);
}

// One millisecond passes; timers that are due run.
void tick() {
  set_clock(g_now_us + 1000);
  timetable_set_now(g_table, clock_ms());
  timetable_manage(g_table);
}

void hook_schedule(struct shaper *, struct timer *timer, u32 ms, timer_callback callback) {
  timetable_schedule(g_table, timer, ms, callback);
}
void hook_cancel(struct shaper *, struct timer *timer) { timetable_cancel(g_table, timer); }
int hook_output(struct shaper *, struct packet *packet) {
  benchmark::DoNotOptimize(packet->data);
  g_sent++;
  return 0;
}
constexpr struct shaper_hooks hooks = {hook_schedule, hook_cancel, hook_output};

struct mempool *bench_pool() {
  static struct mempool *pool = [] {
    struct packet_pool_config config = {1280, 32, 16, 1024, 0, 0};
    return packet_pool_new(&config);
  }();
  return pool;
}

// RING packets for each of n flows.
std::vector<struct packet *> make_packets(size_t flows) {
  std::vector<struct packet *> packets(flows * RING);
  for (auto &p : packets) {
    p = packet_alloc(bench_pool(), LENGTH);
    if (p)
      packet_set_priority(p, 3);
  }
  return packets;
}

void free_packets(std::vector<struct packet *> &packets) {
  for (auto *p : packets)
    packet_free(p);
}

void BM_Shaper(benchmark::State &state) {
  const size_t flows = static_cast<size_t>(state.range(0));
  std::vector<struct packet *> packets = make_packets(flows);
  set_clock(1000000000000ull);
  g_table = timetable_new(clock_ms());
  std::vector<struct shaper> shapers(flows);
  for (size_t f = 0; f < flows; f++) {
    shaper_init(&shapers[f], &hooks, 1514, static_cast<u32>(f));
    shaper_set_rate(&shapers[f], RATE, 0);
    shapers[f].tokens = 0;
  }
  // The first packet of each flow waits for tokens.
  for (size_t f = 0; f < flows; f++)
    shaper_input(&shapers[f], packets[f * RING]);
  g_sent = 0;
  u64 offered = 0, passed = 0;
  u32 round = 1;
  for (auto _ : state) {
    tick();
    for (size_t f = 0; f < flows; f++) {
      struct packet *p = packets[f * RING + round % RING];
      if (p->_refcount != 1) {
        state.SkipWithError("a packet was still held by its shaper");
        break;
      }
      if (shaper_input(&shapers[f], p) == 0)
        passed++;
      offered++;
    }
    round++;
  }
  u32 drops = 0;
  for (auto &s : shapers) {
    drops += shaper_drops(&s);
    shaper_purge(&s);
  }
  if (drops != 0 || passed != 0 || g_sent + flows < offered)
    state.SkipWithError("packets did not take the queued path");
  timetable_delete(g_table);
  free_packets(packets);
  state.SetItemsProcessed(static_cast<s64>(offered));
}

void BM_DequeFifo(benchmark::State &state) {
  const size_t flows = static_cast<size_t>(state.range(0));
  std::vector<struct packet *> packets = make_packets(flows);
  std::vector<std::deque<struct packet *>> fifos(flows);
  g_sent = 0;
  u64 offered = 0;
  u32 round = 0;
  for (auto _ : state) {
    for (size_t f = 0; f < flows; f++) {
      struct packet *p = packets[f * RING + round % RING];
      auto &fifo = fifos[f];
      packet_retain(p);
      fifo.push_back(p);
      if (fifo.size() > 1) {
        struct packet *out = fifo.front();
        fifo.pop_front();
        hook_output(nullptr, out);
        packet_free(out);
      }
      offered++;
    }
    round++;
  }
  for (auto &fifo : fifos)
    for (auto *p : fifo)
      packet_free(p);
  free_packets(packets);
  state.SetItemsProcessed(static_cast<s64>(offered));
}

BENCHMARK(BM_Shaper)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_DequeFifo)->Arg(1)->Arg(100)->Arg(10000);

// Console output followed by the shaper's cost per packet next to the
// baseline's, for each number of flows.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs)
      if (!run.error_occurred && run.counters.count("items_per_second"))
        rates_[run.benchmark_name()] = run.counters.at("items_per_second");
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char *flows : {"1", "100", "10000"}) {
      auto shaper = rates_.find(std::string("BM_Shaper/") + flows);
      auto fifo = rates_.find(std::string("BM_DequeFifo/") + flows);
      if (shaper == rates_.end() || fifo == rates_.end() || shaper->second <= 0 || fifo->second <= 0)
        continue;
      double a = 1e9 / shaper->second, b = 1e9 / fifo->second;
      std::printf("%6s flows: shaper %.1f ns/packet, deque FIFO %.1f ns/packet, overhead %.1f ns (x%.2f)\n", flows, a,
                  b, a - b, a / b);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

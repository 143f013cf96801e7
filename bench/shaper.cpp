// Per-packet cost of the shaper against a plain FIFO, at 1, 100 and 10,000
// flows. Each flow is shaped to exactly the rate it is offered (one
// 1000-byte packet per millisecond at 8 Mbit/s) with its bucket emptied at
// the start, so that every packet takes the queued path: each input
// enqueues one packet, refills the bucket and sends the packet that waited,
// and each flow's timer runs every 100 ms on a real timing wheel. The
// baseline moves the same packets through one std::deque per flow with the
// same one-packet delay and the same reference counting; the Today rows run
// the shaper as it was before its queues counted what their packets hold
// (bench/today/), on the same structures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
#include "bench/today/today.h"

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

// The shaper's entry points, as the library has them now or as they were.
struct NewShaper {
  static void init(struct shaper *s, u32 context) { shaper_init(s, &hooks, 1514, context); }
  static void set_rate(struct shaper *s, u32 rate = RATE) { shaper_set_rate(s, rate, 0); }
  static int input(struct shaper *s, struct packet *p) { return shaper_input(s, p); }
  static u32 drops(const struct shaper *s) { return shaper_drops(s); }
  static void purge(struct shaper *s) { shaper_purge(s); }
};
struct TodayShaper {
  static void init(struct shaper *s, u32 context) { today_shaper_init(s, &hooks, 1514, context); }
  static void set_rate(struct shaper *s, u32 rate = RATE) { today_shaper_set_rate(s, rate, 0); }
  static int input(struct shaper *s, struct packet *p) { return today_shaper_input(s, p); }
  static u32 drops(const struct shaper *s) { return today_shaper_drops(s); }
  static void purge(struct shaper *s) { today_shaper_purge(s); }
};

template <typename Shaper>
void BM_Shaper(benchmark::State &state) {
  const size_t flows = static_cast<size_t>(state.range(0));
  std::vector<struct packet *> packets = make_packets(flows);
  set_clock(1000000000000ull);
  g_table = timetable_new(clock_ms());
  std::vector<struct shaper> shapers(flows);
  for (size_t f = 0; f < flows; f++) {
    Shaper::init(&shapers[f], static_cast<u32>(f));
    Shaper::set_rate(&shapers[f]);
    shapers[f].tokens = 0;
  }
  // The first packet of each flow waits for tokens.
  for (size_t f = 0; f < flows; f++)
    Shaper::input(&shapers[f], packets[f * RING]);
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
      if (Shaper::input(&shapers[f], p) == 0)
        passed++;
      offered++;
    }
    round++;
  }
  u32 drops = 0;
  for (auto &s : shapers) {
    drops += Shaper::drops(&s);
    Shaper::purge(&s);
  }
  if (drops != 0 || passed != 0 || g_sent + flows < offered)
    state.SkipWithError("packets did not take the queued path");
  timetable_delete(g_table);
  free_packets(packets);
  state.SetItemsProcessed(static_cast<s64>(offered));
}

// One side of the side-by-side run: its flows' shapers and packets, and the
// time its inputs took.
template <typename Shaper>
struct Side {
  std::vector<struct shaper> shapers;
  std::vector<struct packet *> packets;
  u32 round = 1;
  u64 offered = 0, passed = 0;
  std::chrono::nanoseconds spent{0};

  explicit Side(size_t flows) : shapers(flows), packets(make_packets(flows)) {
    for (size_t f = 0; f < flows; f++) {
      Shaper::init(&shapers[f], static_cast<u32>(f));
      Shaper::set_rate(&shapers[f], RATE / 2);
      shapers[f].tokens = 0;
      Shaper::input(&shapers[f], packets[f * RING]);
    }
  }
  ~Side() {
    for (auto &s : shapers)
      Shaper::purge(&s);
    free_packets(packets);
  }
  // One packet for each flow; false when a packet was still held.
  bool offer() {
    auto start = std::chrono::steady_clock::now();
    for (size_t f = 0; f < shapers.size(); f++) {
      struct packet *p = packets[f * RING + round % RING];
      if (p->_refcount != 1)
        return false;
      if (Shaper::input(&shapers[f], p) == 0)
        passed++;
      offered++;
    }
    spent += std::chrono::steady_clock::now() - start;
    round++;
    return true;
  }
  u32 drops() const {
    u32 n = 0;
    for (const auto &s : shapers)
      n += Shaper::drops(&s);
    return n;
  }
};

// The shaper and today's side by side in one loop: each flow is offered a
// packet every 2 ms at 4 Mbit/s, the new shapers on one millisecond and
// today's on the next (or the other way round), so that whatever else the
// machine does falls on both alike. Counters: ns per packet of each, and the change.
void BM_ShaperSideBySide(benchmark::State &state) {
  const size_t flows = static_cast<size_t>(state.range(0));
  set_clock(1000000000000ull);
  g_table = timetable_new(clock_ms());
  {
    Side<NewShaper> now(flows);
    Side<TodayShaper> today(flows);
    g_sent = 0;
    // Which side goes first alternates, as the first after a tick finds the
    // caches worse.
    bool first = true;
    for (auto _ : state) {
      tick();
      bool ok = first ? now.offer() : today.offer();
      tick();
      ok = ok && (first ? today.offer() : now.offer());
      first = !first;
      if (!ok) {
        state.SkipWithError("a packet was still held by its shaper");
        break;
      }
    }
    if (now.drops() + today.drops() != 0 || now.passed + today.passed != 0)
      state.SkipWithError("packets did not take the queued path");
    double a = static_cast<double>(now.spent.count()) / static_cast<double>(std::max<u64>(now.offered, 1));
    double b = static_cast<double>(today.spent.count()) / static_cast<double>(std::max<u64>(today.offered, 1));
    state.counters["new_ns"] = a;
    state.counters["today_ns"] = b;
    state.counters["change_%"] = (a / b - 1) * 100;
    state.SetItemsProcessed(static_cast<s64>(now.offered + today.offered));
  }
  timetable_delete(g_table);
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

BENCHMARK_TEMPLATE(BM_Shaper, NewShaper)->Name("BM_Shaper")->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK_TEMPLATE(BM_Shaper, TodayShaper)->Name("BM_ShaperToday")->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_DequeFifo)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_ShaperSideBySide)->Arg(1)->Arg(100)->Arg(10000);

// Console output followed by the shaper's cost per packet next to today's
// shaper's and the FIFO's, for each number of flows (the medians when
// repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs) {
      std::string name = run.benchmark_name();
      bool median = name.size() > 7 && name.compare(name.size() - 7, 7, "_median") == 0;
      if (median)
        name.resize(name.size() - 7);
      if (!run.error_occurred && run.counters.count("items_per_second") &&
          (median || run.run_type == Run::RT_Iteration))
        rates_[name] = run.counters.at("items_per_second");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char *flows : {"1", "100", "10000"}) {
      double shaper = rate("BM_Shaper/", flows), today = rate("BM_ShaperToday/", flows),
             fifo = rate("BM_DequeFifo/", flows);
      if (shaper <= 0 || today <= 0 || fifo <= 0)
        continue;
      double a = 1e9 / shaper, t = 1e9 / today, b = 1e9 / fifo;
      std::printf("%6s flows: shaper %.1f ns/packet, today's %.1f ns/packet (%+.1f%%), deque FIFO %.1f ns/packet\n",
                  flows, a, t, (a / t - 1) * 100, b);
    }
  }

 private:
  double rate(const std::string &bench, const char *flows) const {
    auto it = rates_.find(bench + flows);
    return it == rates_.end() ? 0 : it->second;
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

// Timing wheel against a std::multimap timer queue: each iteration files
// 1,000,000 timers, cancels half of them and runs the rest to expiry, each
// queue advanced the way the scheduler does it, from one next expiry to the
// next.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scheduler.h"

namespace {

constexpr size_t TIMERS = 1000000;

// Delays as a daemon sees them: mostly short retransmission and flush timers,
// some of seconds to a minute, a few of an hour.
const std::vector<u32> &delays() {
  static const std::vector<u32> d = [] {
    std::mt19937 rng(7);
    std::vector<u32> v(TIMERS);
    for (auto &x : v) {
      unsigned kind = rng() % 100;
      if (kind < 70)
        x = rng() % 1000;
      else if (kind < 95)
        x = 1000 + rng() % 60000;
      else
        x = 60000 + rng() % 3600000;
    }
    return v;
  }();
  return d;
}

// Which timers are cancelled: a fixed random half.
const std::vector<u32> &cancels() {
  static const std::vector<u32> c = [] {
    std::vector<u32> v(TIMERS);
    for (u32 i = 0; i < TIMERS; i++)
      v[i] = i;
    std::mt19937 rng(11);
    std::shuffle(v.begin(), v.end(), rng);
    v.resize(TIMERS / 2);
    return v;
  }();
  return c;
}

size_t g_expired;

void wheel_expire(struct timer *) { g_expired++; }

void BM_TimingWheel(benchmark::State &state) {
  const auto &d = delays();
  const auto &c = cancels();
  std::vector<struct timer> timers(TIMERS);
  for (auto _ : state) {
    g_expired = 0;
    u32 now = 0xffff0000;  // runs across the 32-bit wrap
    struct timetable *table = timetable_new(now);
    for (size_t i = 0; i < TIMERS; i++)
      timetable_schedule(table, &timers[i], d[i], wheel_expire);
    for (u32 i : c)
      timetable_cancel(table, &timers[i]);
    while (timetable_pending(table)) {
      now += timetable_next(table);
      timetable_set_now(table, now);
      timetable_manage(table);
    }
    timetable_delete(table);
    if (g_expired != TIMERS - c.size())
      state.SkipWithError("wrong number of expiries");
  }
  state.counters["timers"] = benchmark::Counter(TIMERS, benchmark::Counter::kIsIterationInvariantRate);
}

// The baseline: an ordered multimap keyed by absolute expiry, each timer
// keeping its iterator so that cancelling is an erase.
struct map_timer;
using timer_queue = std::multimap<u64, map_timer *>;
struct map_timer {
  timer_queue::iterator it;
  bool pending = false;
  void (*callback)(map_timer *) = nullptr;
};

void map_expire(map_timer *) { g_expired++; }

void BM_Multimap(benchmark::State &state) {
  const auto &d = delays();
  const auto &c = cancels();
  std::vector<map_timer> timers(TIMERS);
  for (auto _ : state) {
    g_expired = 0;
    u64 now = 0xffff0000;
    timer_queue queue;
    for (size_t i = 0; i < TIMERS; i++) {
      timers[i].it = queue.emplace(now + d[i], &timers[i]);
      timers[i].pending = true;
      timers[i].callback = map_expire;
    }
    for (u32 i : c) {
      queue.erase(timers[i].it);
      timers[i].pending = false;
    }
    while (!queue.empty()) {
      now = queue.begin()->first;
      while (!queue.empty() && queue.begin()->first <= now) {
        map_timer *t = queue.begin()->second;
        queue.erase(queue.begin());
        t->pending = false;
        t->callback(t);
      }
    }
    if (g_expired != TIMERS - c.size())
      state.SkipWithError("wrong number of expiries");
  }
  state.counters["timers"] = benchmark::Counter(TIMERS, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_TimingWheel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Multimap)->Unit(benchmark::kMillisecond);

// Console output followed by the baseline-to-wheel time ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &run : runs)
      if (!run.error_occurred)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto wheel = times_.find("BM_TimingWheel");
    auto map = times_.find("BM_Multimap");
    if (wheel != times_.end() && map != times_.end() && wheel->second > 0)
      std::printf("multimap / timing wheel time ratio: %.2f\n", map->second / wheel->second);
  }

 private:
  std::map<std::string, double> times_;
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

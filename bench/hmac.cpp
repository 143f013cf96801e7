// The high MAC's chains on one core: 1500-byte QoS frames through
// dot11_hmac_rx and dot11_hmac_tx, open and under CCMP, and four 300-byte
// frames as one A-MSDU, beside CCMP alone on the same bytes. Heap
// allocations are counted (malloc is interposed) and reported per frame.
// After the runs the ratios are printed (from the medians with
// --benchmark_repetitions):
//   MAC rx CCMP / CCMP decrypt alone    (target at most 1.25)
//   MAC rx CCMP / the baseline chain    (target at most 1.05): in-order CCMP
//                                       frames through the chain before
//                                       frames were opened ahead of
//                                       reordering (hmac_rx_baseline.inc),
//                                       apart and side by side in
//                                       alternating batches
//   MAC tx CCMP / CCMP encrypt alone    (target at most 1.25)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "mempool.h"
#include "packet.h"
#include "wlan/ccmp.h"
#include "wlan/cipher.h"
#include "wlan/hmac.h"

// The receive chain before protected frames were opened ahead of
// reordering, side by side with today's: its entry points are renamed into
// its own namespace, so that its calls among them stay in it.
#include <cstdlib>

#include "log.h"
#include "wlan/frame.h"
#include "wlan/hmac_internal.h"
#include "wlan/tkip.h"
namespace baseline {
#define dot11_hmac_rx_chain baseline_rx_chain
#define dot11_hmac_check_mpdu baseline_check_mpdu
#define dot11_hmac_parse_header baseline_parse_header
#define dot11_hmac_rx baseline_rx
#define dot11_hmac_reorder_release baseline_reorder_release
#define dot11_hmac_reorder_flush baseline_reorder_flush
#define dot11_hmac_rxh_deseq_cb baseline_rxh_deseq_cb
int dot11_hmac_rx_chain(struct dot11_hmac_sta *sta, struct packet *packet, struct dot11_cipher *cipher, bool direct);
#include "bench/hmac_rx_baseline.inc"
#undef dot11_hmac_rx_chain
#undef dot11_hmac_check_mpdu
#undef dot11_hmac_parse_header
#undef dot11_hmac_rx
#undef dot11_hmac_reorder_release
#undef dot11_hmac_reorder_flush
#undef dot11_hmac_rxh_deseq_cb
}  // namespace baseline

extern "C" void *__libc_malloc(size_t size);
static size_t heap_allocations;
// Every heap allocation of the process passes here and is counted.
extern "C" void *malloc(size_t size) {
  heap_allocations++;
  return __libc_malloc(size);
}

namespace {

constexpr size_t BODY = 1500;
constexpr unsigned RING = 4096;  // stored frames: one full sequence-number cycle
const u8 BSSID[6] = {0x02, 0, 0, 0, 0, 1};
const u8 STA[6] = {0x02, 0, 0, 0, 0, 2};
const u8 HOST[6] = {0x02, 0, 0, 0, 0, 3};
const u8 TK[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

struct mempool *bench_pool() {
  static struct mempool *pool = [] {
    const struct packet_pool_config config = {4096, 64, 32, 256, 0, 0};
    return packet_pool_new(&config);
  }();
  return pool;
}

// What the callbacks saw.
std::vector<u8> last_sent;
size_t sent_count, delivered_count;

void on_send(struct dot11_hmac_sta *, struct packet *p) {
  sent_count++;
  if (last_sent.size() < p->length)
    last_sent.resize(p->length);
  packet_read(p, 0, p->length, last_sent.data());
  last_sent.resize(p->length);
}
void on_deliver(struct dot11_hmac_sta *, struct packet *) { delivered_count++; }
void on_mlme(struct dot11_hmac_sta *, struct packet *) {}
void on_mic(struct dot11_hmac_sta *) {}
void on_timer_start(struct dot11_hmac_bss *, struct timer *t, u32, timer_callback cb) {
  t->callback = cb;
  t->flags = TIMER_PENDING;
}
void on_timer_stop(struct dot11_hmac_bss *, struct timer *t) { t->flags = 0; }
const struct dot11_hmac_ops ops = {on_send, on_deliver, on_mlme, on_mic, on_timer_start, on_timer_stop};

// One side of the link: a BSS in the given role with one station.
struct Side {
  struct dot11_hmac_bss bss = {};
  struct dot11_hmac_sta sta;
  Side(bool ap, bool protect, bool amsdu) {
    struct dot11_hmac_mib mib;
    dot11_hmac_default_mib(&mib, BSSID, ap);
    mib.flags = static_cast<u8>((ap ? DOT11_HMAC_AP : 0) | DOT11_HMAC_QOS | (protect ? DOT11_HMAC_RSN : 0) |
                                (amsdu ? DOT11_HMAC_AMSDU : 0));
    dot11_hmac_init_bss(&bss, &mib, &ops, bench_pool());
    dot11_hmac_init_sta(&bss, &sta, STA);
    struct dot11_hsta_mib rec = {};
    rec.flags = DOT11_HSTA_QOS | DOT11_HSTA_HT;
    dot11_hmac_associate(&sta, &rec);
    if (protect) {
      dot11_hmac_install_key(&sta, DOT11_SUITE_CCMP, 0, TK, sizeof TK);
      dot11_hmac_activate_key(&sta);
    }
    if (amsdu)
      dot11_hmac_amsdu_supported(&sta, 0);
  }
  ~Side() { dot11_hmac_purge_sta(&sta); }
};

std::vector<u8> ethernet(size_t body, const u8 *da, const u8 *sa) {
  std::vector<u8> f(14);
  memcpy(f.data(), da, 6);
  memcpy(f.data() + 6, sa, 6);
  f[12] = 0x08;
  for (size_t i = 0; i < body; i++)
    f.push_back(static_cast<u8>(i * 31 + 7));
  return f;
}

// Put bytes into the one-buffer packet p as its whole data, from the
// pool's head room on.
void refill(struct packet *p, const std::vector<u8> &bytes) {
  p->data = p->buffer + packet_pool_headroom(bench_pool());
  p->length = p->_fragsize = static_cast<u16>(bytes.size());
  p->_tailroom = static_cast<u16>(packet_pool_bufsize(bench_pool()) - packet_pool_headroom(bench_pool()) -
                                  bytes.size());
  memcpy(p->data, bytes.data(), bytes.size());
}

// The frames a client sends for one cycle of sequence numbers.
std::vector<std::vector<u8>> client_frames(bool protect, size_t body) {
  Side client(false, protect, false);
  std::vector<std::vector<u8>> out;
  std::vector<u8> eth = ethernet(body, HOST, STA);
  struct packet *p = packet_alloc(bench_pool(), static_cast<u32>(eth.size()));
  for (unsigned i = 0; i < RING; i++) {
    refill(p, eth);
    dot11_hmac_tx(&client.sta, p);
    std::vector<u8> f(p->length);
    packet_read(p, 0, p->length, f.data());
    out.push_back(std::move(f));
  }
  packet_free(p);
  return out;
}

void report(benchmark::State &state, size_t frames, size_t allocations) {
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["heap_allocs_per_frame"] = frames ? static_cast<double>(allocations) / static_cast<double>(frames) : 0;
}

void BM_HmacRx(benchmark::State &state) {
  bool protect = state.range(0) != 0;
  clock_update();
  Side ap(true, protect, false);
  auto frames = client_frames(protect, BODY);
  struct packet *p = packet_alloc(bench_pool(), 64);
  unsigned i = 0;
  size_t before = heap_allocations, n = 0, refused = 0;
  for (auto _ : state) {
    refill(p, frames[i]);
    int rc = dot11_hmac_rx(&ap.sta, p);
    refused += rc != 0;
    if (++i == RING) {
      i = 0;
      dot11_sta_active_key(&ap.sta)->rx_seq[0] = 0;
    }
    n++;
  }
  if (refused)
    state.SkipWithError("frames refused");
  report(state, n, heap_allocations - before);
  packet_free(p);
}

// The same in-order CCMP frames through the baseline chain.
void BM_HmacRxBaseline(benchmark::State &state) {
  clock_update();
  Side ap(true, true, false);
  auto frames = client_frames(true, BODY);
  struct packet *p = packet_alloc(bench_pool(), 64);
  unsigned i = 0;
  size_t before = heap_allocations, n = 0, refused = 0;
  for (auto _ : state) {
    refill(p, frames[i]);
    int rc = baseline::baseline_rx(&ap.sta, p);
    refused += rc != 0;
    if (++i == RING) {
      i = 0;
      dot11_sta_active_key(&ap.sta)->rx_seq[0] = 0;
    }
    n++;
  }
  if (refused)
    state.SkipWithError("frames refused");
  report(state, n, heap_allocations - before);
  packet_free(p);
}

// Today's chain and the baseline on the same in-order CCMP frames in
// alternating batches of 64, each on its own station, so that a load that
// comes and goes on the machine falls on both alike: the median over the
// batch pairs of today's time per frame over the baseline's is the ratio.
void BM_HmacRxSideBySide(benchmark::State &state) {
  clock_update();
  Side today(true, true, false), before(true, true, false);
  auto frames = client_frames(true, BODY);
  struct packet *p = packet_alloc(bench_pool(), 64);
  constexpr unsigned BATCH = 64;
  unsigned i = 0, j = 0;
  size_t refused = 0;
  std::vector<double> ratios;
  double today_ns = 0, before_ns = 0;
  auto now_ns = [] {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  auto run = [&](struct dot11_hmac_sta *sta, unsigned &at, int (*rx)(struct dot11_hmac_sta *, struct packet *)) {
    double start = now_ns();
    for (unsigned k = 0; k < BATCH; k++) {
      refill(p, frames[at]);
      refused += rx(sta, p) != 0;
      if (++at == RING) {
        at = 0;
        dot11_sta_active_key(sta)->rx_seq[0] = 0;
      }
    }
    return now_ns() - start;
  };
  for (auto _ : state) {
    double a = run(&today.sta, i, dot11_hmac_rx);
    double b = run(&before.sta, j, baseline::baseline_rx);
    today_ns += a;
    before_ns += b;
    ratios.push_back(a / b);
  }
  if (refused)
    state.SkipWithError("frames refused");
  std::sort(ratios.begin(), ratios.end());
  double frames_run = static_cast<double>(state.iterations()) * BATCH;
  state.counters["today_ns"] = frames_run ? today_ns / frames_run : 0;
  state.counters["baseline_ns"] = frames_run ? before_ns / frames_run : 0;
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(frames_run) * 2);
  packet_free(p);
}

void BM_CcmpDecryptAlone(benchmark::State &state) {
  auto frames = client_frames(true, BODY);
  struct dot11_cipher c;
  dot11_cipher_init(&c, TK, sizeof TK, 0, DOT11_SUITE_CCMP, false);
  struct packet *p = packet_alloc(bench_pool(), 64);
  unsigned i = 0;
  for (auto _ : state) {
    refill(p, frames[i]);
    int rc = dot11_ccmp_decrypt(&c, p);
    benchmark::DoNotOptimize(rc);
    if (++i == RING) {
      i = 0;
      c.rx_seq[0] = 0;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  dot11_cipher_free(&c);
  packet_free(p);
}

void BM_HmacTx(benchmark::State &state) {
  bool protect = state.range(0) != 0;
  clock_update();
  Side ap(true, protect, false);
  std::vector<u8> eth = ethernet(BODY, STA, HOST);
  struct packet *p = packet_alloc(bench_pool(), static_cast<u32>(eth.size()));
  size_t before = heap_allocations, n = 0;
  for (auto _ : state) {
    refill(p, eth);
    int rc = dot11_hmac_tx(&ap.sta, p);
    benchmark::DoNotOptimize(rc);
    n++;
  }
  report(state, n, heap_allocations - before);
  packet_free(p);
}

void BM_CcmpEncryptAlone(benchmark::State &state) {
  auto frames = client_frames(false, BODY);
  struct dot11_cipher c;
  dot11_cipher_init(&c, TK, sizeof TK, 0, DOT11_SUITE_CCMP, false);
  struct packet *p = packet_alloc(bench_pool(), 64);
  for (auto _ : state) {
    refill(p, frames[0]);
    int rc = dot11_ccmp_encrypt(&c, p);
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  dot11_cipher_free(&c);
  packet_free(p);
}

// Four 300-byte frames handed over, then the flush timer: one A-MSDU out.
void amsdu_tx_round(Side &side, struct packet *frames[4], const std::vector<u8> &eth) {
  for (int k = 0; k < 4; k++) {
    frames[k] = packet_alloc(bench_pool(), static_cast<u32>(eth.size()));
    memcpy(frames[k]->data, eth.data(), eth.size());
    dot11_hmac_tx(&side.sta, frames[k]);
    packet_free(frames[k]);
  }
  side.sta._impl.flush_timer.flags = 0;
  dot11_hmac_txh_enagg_cb(&side.sta._impl.flush_timer);
}

void BM_HmacAmsduTx(benchmark::State &state) {
  bool protect = state.range(0) != 0;
  clock_update();
  Side ap(true, protect, true);
  std::vector<u8> eth = ethernet(300, STA, HOST);
  struct packet *frames[4];
  size_t before = heap_allocations, n = 0;
  for (auto _ : state) {
    amsdu_tx_round(ap, frames, eth);
    n += 4;
  }
  report(state, n, heap_allocations - before);
}

// A client's A-MSDUs of four 300-byte frames split by the access point.
void BM_HmacAmsduRx(benchmark::State &state) {
  bool protect = state.range(0) != 0;
  clock_update();
  std::vector<std::vector<u8>> amsdus;
  {
    Side client(false, protect, true);
    std::vector<u8> eth = ethernet(300, HOST, STA);
    struct packet *frames[4];
    for (unsigned i = 0; i < RING; i++) {
      amsdu_tx_round(client, frames, eth);
      amsdus.push_back(last_sent);
    }
  }
  Side ap(true, protect, true);
  struct packet *p = packet_alloc(bench_pool(), 64);
  unsigned i = 0;
  size_t before = heap_allocations, n = 0, delivered = delivered_count;
  for (auto _ : state) {
    refill(p, amsdus[i]);
    int rc = dot11_hmac_rx(&ap.sta, p);
    benchmark::DoNotOptimize(rc);
    if (++i == RING) {
      i = 0;
      if (protect)
        dot11_sta_active_key(&ap.sta)->rx_seq[0] = 0;
    }
    n += 4;
  }
  if (delivered_count - delivered != n)
    state.SkipWithError("subframes lost");
  report(state, n, heap_allocations - before);
  packet_free(p);
}

BENCHMARK(BM_HmacRx)->Arg(0)->Arg(1)->ArgName("ccmp");
BENCHMARK(BM_HmacRxBaseline);
BENCHMARK(BM_HmacRxSideBySide);
BENCHMARK(BM_CcmpDecryptAlone);
BENCHMARK(BM_HmacTx)->Arg(0)->Arg(1)->ArgName("ccmp");
BENCHMARK(BM_CcmpEncryptAlone);
BENCHMARK(BM_HmacAmsduTx)->Arg(0)->Arg(1)->ArgName("ccmp");
BENCHMARK(BM_HmacAmsduRx)->Arg(0)->Arg(1)->ArgName("ccmp");

// Keeps the median (or the only) real time of each run by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  std::map<std::string, double> ratios;  // the ratio counter of a run that measures two paths itself
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      std::string name = r.benchmark_name();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
        continue;
      auto cut = name.find("_median");
      if (cut != std::string::npos)
        name.erase(cut);
      times[name] = r.GetAdjustedRealTime();
      auto ratio = r.counters.find("ratio");
      if (ratio != r.counters.end())
        ratios[name] = ratio->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto ratio = [&](const char *a, const char *b) {
    auto x = collector.times.find(a), y = collector.times.find(b);
    if (x != collector.times.end() && y != collector.times.end() && y->second > 0)
      printf("%-28s / %-22s %.2f\n", a, b, x->second / y->second);
  };
  ratio("BM_HmacRx/ccmp:1", "BM_CcmpDecryptAlone");
  ratio("BM_HmacRx/ccmp:1", "BM_HmacRxBaseline");
  auto side = collector.ratios.find("BM_HmacRxSideBySide");
  if (side != collector.ratios.end())
    printf("%-28s / %-22s %.3f\n", "MAC rx CCMP (side by side)", "baseline chain", side->second);
  ratio("BM_HmacTx/ccmp:1", "BM_CcmpEncryptAlone");
  benchmark::Shutdown();
  return 0;
}

// One forced GTK rekey of the authenticator in the test owner with 1,000
// and 4,000 stations that have completed their 4-way handshakes: from the
// rekey request through every station's Group 1/2 and its answer 2/2 to
// the new key's installation. The baseline is the cryptography of the same
// rekey alone: per station one Group 1/2 built, wrapped and MICed, and one
// 2/2 MIC checked, with no machine around it. After the runs the ratios
// are printed (from the medians with --benchmark_repetitions):
//   rekey 4000 / rekey 1000        (the growth; 4 is linear)
//   rekey N / crypto alone N       (what the machines add per station)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log.h"
#include "tests/wlan/auth_owner.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_keys.h"
#include "wlan/tkip.h"

namespace {

using auth_test::BSSID;
using auth_test::owner;
using bytes = std::vector<u8>;

const bytes kElement = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x04, 0x01, 0x00, 0x00, 0x0f,
                        0xac, 0x04, 0x01, 0x00, 0x00, 0x0f, 0xac, 0x02, 0x00, 0x00};

void address(u8 *a, unsigned i) {
  const u8 b[6] = {0x02, 0x00, 0x5e, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)};
  memcpy(a, b, 6);
}

void deliver(owner &o, struct dot11_rsna *r, const bytes &eapol) {
  bytes e(14);
  memcpy(e.data(), BSSID, 6);
  memcpy(e.data() + 6, r->mib.sta, 6);
  e[12] = 0x88;
  e[13] = 0x8e;
  e.insert(e.end(), eapol.begin(), eapol.end());
  struct packet *p = packet_alloc_copy(o.pool, e.data(), static_cast<u32>(e.size()));
  dot11_auth_recv_tods(r, p);
  packet_free(p);
}

// The station's answer to the last frame it got: replay counter copied,
// MIC under the KCK given.
bytes answer(const struct dot11_rsna *r, u16 info, const u8 *nonce, const bytes &data, const u8 *kck) {
  bytes f(DOT11_EAPOL_KEY_SIZE + data.size());
  f[0] = 1;
  f[1] = 3;
  dot11_put_be16(&f[2], static_cast<u16>(f.size() - 4));
  f[4] = r->desc_type;
  dot11_put_be16(&f[5], static_cast<u16>(info | r->desc_version));
  dot11_put_be64(&f[9], r->replay_counter);
  if (nonce)
    memcpy(&f[17], nonce, 32);
  dot11_put_be16(&f[97], static_cast<u16>(data.size()));
  memcpy(&f[99], data.data(), data.size());
  u8 mic[16];
  dot11_eapol_key_mic(kck, f, mic);
  memcpy(&f[81], mic, 16);
  return f;
}

// The station records of an owner, in order of the list, with its
// handshake done by a station of our own.
struct rekey_bss {
  owner o;
  std::vector<struct dot11_rsna *> stations;

  explicit rekey_bss(unsigned n) {
    struct dot11_auth_config c = auth_test::psk_config();
    if (o.init(c) != 0)
      abort();
    stations.reserve(n);
    for (unsigned i = 0; i < n; i++) {
      u8 sta[6];
      address(sta, i + 1);
      bytes auth(24), assoc(24);
      dot11_make_header(auth.data(), BSSID, sta, 11, true);
      auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
      dot11_make_header(assoc.data(), BSSID, sta, 0, true);
      assoc.insert(assoc.end(), {0x31, 0x04, 10, 0, 0, 3, 'p', 'v', 'n', 1, 2, 0x82, 0x84});
      assoc.insert(assoc.end(), kElement.begin(), kElement.end());
      struct dot11_rsna *r = o.sta(sta);
      o.rx(sta, auth);
      o.rx(sta, assoc);
      u8 snonce[32], ptk[64];
      for (int b = 0; b < 32; b++)
        snonce[b] = static_cast<u8>(i * 7 + b);
      dot11_derive_ptk(ptk, r->pmksa.key, BSSID, sta, r->anonce, snonce);
      deliver(o, r, answer(r, DOT11_KEY_INFO_PAIRWISE | DOT11_KEY_INFO_MIC, snonce, kElement, ptk));
      deliver(o, r, answer(r, DOT11_KEY_INFO_PAIRWISE | DOT11_KEY_INFO_MIC | DOT11_KEY_INFO_SECURE, nullptr, {}, ptk));
      if (!r->flags.Authorized)
        abort();
      stations.push_back(r);
    }
    forget();
  }
  void forget() {
    o.calls.clear();
    o.frames.clear();
  }
  // One rekey to its end.
  void rekey() {
    dot11_auth_schedule_gtk_rekey(&o.auth, 0);
    o.advance(0);
    for (struct dot11_rsna *r : stations)
      deliver(o, r, answer(r, DOT11_KEY_INFO_MIC | DOT11_KEY_INFO_SECURE, nullptr, {}, r->ptk));
    if (o.auth.group_state != DOT11_GROUP_SETKEYSDONE || o.auth._impl.GKeyDoneStations != 0)
      abort();
  }
};

void BM_Rekey(benchmark::State &state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  rekey_bss bss(n);
  for (auto _ : state) {
    bss.rekey();
    state.PauseTiming();
    bss.forget();
    state.ResumeTiming();
  }
  state.counters["stations"] = static_cast<double>(n);
}

// The same cryptography alone: per station a Group 1/2 built, key data
// wrapped, MICed, and a 2/2 MIC checked.
void BM_CryptoAlone(benchmark::State &state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  u8 kck[16] = {1}, kek[16] = {2}, counter[32] = {}, gtk[16] = {3}, nonce[32] = {4};
  bytes frame(DOT11_EAPOL_KEY_SIZE + 64), reply(DOT11_EAPOL_KEY_SIZE);
  reply[4] = 2;
  dot11_put_be16(&reply[5], DOT11_KEY_INFO_MIC | DOT11_KEY_INFO_SECURE | 2);
  for (auto _ : state) {
    for (unsigned i = 0; i < n; i++) {
      struct dot11_eapol_key_fields fields = {};
      fields.desc_type = 2;
      fields.key_info = 2 | DOT11_KEY_INFO_ACK | DOT11_KEY_INFO_MIC | DOT11_KEY_INFO_SECURE | DOT11_KEY_INFO_ENCRYPTED;
      fields.key_length = 16;
      fields.replay_counter = i;
      fields.nonce = nonce;
      fields.gtk = gtk;
      fields.gtk_length = 16;
      fields.gtk_index = 1;
      size_t size = dot11_eapol_key_write(frame, &fields);
      size = dot11_eapol_key_finalize(frame, size, kck, kek, counter, true);
      u8 mic[16];
      dot11_eapol_key_mic(kck, reply, mic);
      benchmark::DoNotOptimize(size);
      benchmark::DoNotOptimize(mic);
    }
  }
  state.counters["stations"] = static_cast<double>(n);
}

BENCHMARK(BM_Rekey)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CryptoAlone)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

// Keeps the real-time medians (or means) of the runs for the ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      times[run.run_name.str()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv) {
  log_output = nullptr;
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto t = [&](const char *name) {
    auto it = reporter.times.find(name);
    return it == reporter.times.end() ? 0.0 : it->second;
  };
  const double r1 = t("BM_Rekey/1000"), r4 = t("BM_Rekey/4000");
  const double c1 = t("BM_CryptoAlone/1000"), c4 = t("BM_CryptoAlone/4000");
  if (r1 > 0 && r4 > 0)
    printf("rekey 4000 / rekey 1000: %.2f (4 is linear); %.2f ms and %.2f ms\n", r4 / r1, r1, r4);
  if (c1 > 0 && r1 > 0)
    printf("rekey 1000 / crypto alone 1000: %.2f\n", r1 / c1);
  if (c4 > 0 && r4 > 0)
    printf("rekey 4000 / crypto alone 4000: %.2f\n", r4 / c4);
  benchmark::Shutdown();
  return 0;
}

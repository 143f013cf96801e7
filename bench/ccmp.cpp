// CCMP and TKIP on 1500-byte MPDUs, in one buffer and in three fragments,
// beside OpenSSL's AES-128-CCM (EVP) and RC4 on as many bytes; CCMP with
// each AES implementation, and that implementation's single-block rate.
// After the runs the ratios that matter are printed (from the medians with
// --benchmark_repetitions):
//   CCMP with AES-NI / OpenSSL CCM            (target at least 0.5)
//   CCMP with table AES / table AES blocks    (target at least 0.4; CCM
//                                              takes two blocks per block)
//   three fragments / one buffer              (target at least 0.9)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "mempool.h"
#include "packet.h"
#include "wlan/ccmp.h"
#include "wlan/cipher.h"
#include "wlan/tkip.h"

namespace {

constexpr size_t BODY = 1500;
constexpr size_t HDRLEN = 26;  // QoS data
const u8 key32[32] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c,
                      0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

// A QoS data frame from the access point, TID 3.
const u8 header[HDRLEN] = {0x88, 0x42, 0x2c, 0x00, 0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1,
                           0x02, 0, 0, 0, 0, 3, 0x30, 0x01, 0x03, 0x00};

struct mempool *bench_pool() {
  static struct mempool *pool = [] {
    const struct packet_pool_config config = {4096, 32, 32, 64, 0, 0};
    return packet_pool_new(&config);
  }();
  return pool;
}

// A frame of the header and the body, in one buffer or in three fragments
// of 500 body bytes each.
struct packet *make_frame(int fragments) {
  std::vector<u8> f(header, header + HDRLEN);
  for (size_t i = 0; i < BODY; i++)
    f.push_back(static_cast<u8>(i * 31 + 7));
  size_t head = fragments == 1 ? f.size() : HDRLEN + BODY / 3;
  struct packet *p = packet_alloc(bench_pool(), static_cast<u32>(head));
  memcpy(p->data, f.data(), head);
  for (size_t at = head; at < f.size(); at += BODY / 3) {
    struct packet *q = packet_alloc(bench_pool(), BODY / 3);
    memcpy(q->data, f.data() + at, BODY / 3);
    packet_append(p, q);
  }
  return p;
}

bool use_aes(benchmark::State &state, int impl) {
  if (impl == 0) {
    aes_select_table();
    return true;
  }
  if (aes_select_ni() == 0)
    return true;
  state.SkipWithError("no AES instructions on this processor");
  return false;
}

void bytes_done(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(BODY));
}

// aes_ops.encrypt one block at a time over the body's length.
void BM_AesBlocks(benchmark::State &state) {
  if (!use_aes(state, static_cast<int>(state.range(0))))
    return;
  std::vector<u8> data(BODY, 0x5a);
  struct aes_key key;
  aes_ops.setkey(&key, key32);
  for (auto _ : state) {
    for (size_t i = 0; i + 16 <= data.size(); i += 16)
      aes_ops.encrypt(&key, data.data() + i, data.data() + i);
    benchmark::DoNotOptimize(data.data());
  }
  bytes_done(state);
}

// One suite as the benchmarks drive it.
struct Suite {
  u32 suite;
  size_t key_size, header_size, trailer_size;
  int (*encrypt)(struct dot11_cipher *c, struct packet *frame);
  int (*decrypt)(struct dot11_cipher *c, struct packet *frame);
};
constexpr Suite CCMP = {DOT11_SUITE_CCMP, 16, DOT11_CCMP_HEADER_SIZE, DOT11_CCMP_MIC_SIZE, dot11_ccmp_encrypt,
                        dot11_ccmp_decrypt};
constexpr Suite TKIP = {DOT11_SUITE_TKIP, 32, DOT11_TKIP_HEADER_SIZE, DOT11_TKIP_ICV_SIZE, dot11_tkip_encrypt,
                        dot11_tkip_decrypt};

// Encrypt, then take the framing off again (the bytes stay encrypted, which
// costs the next round nothing).
template <const Suite &s>
void encrypt_rounds(benchmark::State &state, int fragments) {
  struct dot11_cipher c;
  dot11_cipher_init(&c, key32, s.key_size, 0, s.suite, false);
  struct packet *p = make_frame(fragments);
  for (auto _ : state) {
    s.encrypt(&c, p);
    memmove(p->data + s.header_size, p->data, HDRLEN);
    packet_pull(p, s.header_size);
    packet_trim(p, s.trailer_size);
  }
  bytes_done(state);
  packet_free(p);
  dot11_cipher_free(&c);
}

// Each round lays the same protected MPDU into the fragments again (one
// copy of its bytes, as the OpenSSL baseline does too) and decrypts it.
template <const Suite &s>
void decrypt_rounds(benchmark::State &state, int fragments) {
  struct dot11_cipher c;
  dot11_cipher_init(&c, key32, s.key_size, 0, s.suite, false);
  struct packet *p = make_frame(fragments);
  s.encrypt(&c, p);
  std::vector<u8> mpdu(p->length);
  packet_read(p, 0, p->length, mpdu.data());
  int failed = 0;
  for (auto _ : state) {
    packet_range_copy(p, 0, static_cast<u32>(mpdu.size()), mpdu.data(), PACKET_COPY_IN);
    c.rx_seq[3] = 0;
    failed += s.decrypt(&c, p) != 0;
    packet_push(p, s.header_size);
    packet_put(p, s.trailer_size);
  }
  if (failed)
    state.SkipWithError("decryption failed");
  bytes_done(state);
  packet_free(p);
  dot11_cipher_free(&c);
}

void BM_CcmpEncrypt(benchmark::State &state) {
  if (use_aes(state, static_cast<int>(state.range(0))))
    encrypt_rounds<CCMP>(state, static_cast<int>(state.range(1)));
  aes_select();
}

void BM_CcmpDecrypt(benchmark::State &state) {
  if (use_aes(state, static_cast<int>(state.range(0))))
    decrypt_rounds<CCMP>(state, static_cast<int>(state.range(1)));
  aes_select();
}

// OpenSSL: the same nonce, AAD and body through EVP AES-128-CCM, one
// message per round with the key kept.
struct OpensslCcm {
  EVP_CIPHER_CTX *ctx;
  u8 nonce[13] = {0x03, 0x02, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  u8 aad[24];
  explicit OpensslCcm(bool encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    memcpy(aad, header, sizeof(aad));
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 8, nullptr);
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key32, nullptr);
    } else {
      EVP_DecryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 8, nullptr);
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key32, nullptr);
    }
  }
  ~OpensslCcm() { EVP_CIPHER_CTX_free(ctx); }
  void seal(u8 *data, u8 *tag) {
    int n;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, BODY);
    EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof(aad));
    EVP_EncryptUpdate(ctx, data, &n, data, BODY);
    EVP_EncryptFinal_ex(ctx, data + BODY, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 8, tag);
  }
  bool open(u8 *data, u8 *tag) {
    int n;
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 8, tag);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &n, nullptr, BODY);
    EVP_DecryptUpdate(ctx, nullptr, &n, aad, sizeof(aad));
    return EVP_DecryptUpdate(ctx, data, &n, data, BODY) == 1;
  }
};

void BM_OpensslCcmEncrypt(benchmark::State &state) {
  OpensslCcm o(true);
  std::vector<u8> data(BODY + 16, 0x5a);
  u8 tag[8];
  for (auto _ : state) {
    o.seal(data.data(), tag);
    benchmark::DoNotOptimize(tag);
  }
  bytes_done(state);
}

void BM_OpensslCcmDecrypt(benchmark::State &state) {
  std::vector<u8> sealed(BODY + 16, 0x5a), data(BODY + 16);
  u8 tag[8];
  {
    OpensslCcm e(true);
    e.seal(sealed.data(), tag);
  }
  OpensslCcm o(false);
  int failed = 0;
  for (auto _ : state) {
    memcpy(data.data(), sealed.data(), sealed.size());
    failed += !o.open(data.data(), tag);
  }
  if (failed)
    state.SkipWithError("decryption failed");
  bytes_done(state);
}

void BM_TkipEncrypt(benchmark::State &state) { encrypt_rounds<TKIP>(state, static_cast<int>(state.range(0))); }

void BM_TkipDecrypt(benchmark::State &state) { decrypt_rounds<TKIP>(state, static_cast<int>(state.range(0))); }

// Michael over the MSDU, then the MIC taken off again.
void BM_TkipEnmic(benchmark::State &state) {
  struct dot11_cipher c;
  dot11_cipher_init(&c, key32, 32, 0, DOT11_SUITE_TKIP, false);
  struct packet *p = make_frame(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    dot11_tkip_enmic(&c, p);
    packet_trim(p, DOT11_TKIP_MIC_SIZE);
  }
  bytes_done(state);
  packet_free(p);
  dot11_cipher_free(&c);
}

// OpenSSL has no TKIP: its RC4 with a fresh key per MPDU, without the key
// mixing and the ICV, is the floor of the work.
void BM_OpensslRc4(benchmark::State &state) {
  std::vector<u8> data(BODY + 4, 0x5a);
  for (auto _ : state) {
    RC4_KEY key;
    RC4_set_key(&key, 16, key32);
    RC4(&key, data.size(), data.data(), data.data());
    benchmark::DoNotOptimize(data.data());
  }
  bytes_done(state);
}

BENCHMARK(BM_AesBlocks)->ArgName("ni")->Arg(0)->Arg(1);
BENCHMARK(BM_CcmpEncrypt)->ArgNames({"ni", "frags"})->ArgsProduct({{0, 1}, {1, 3}});
BENCHMARK(BM_CcmpDecrypt)->ArgNames({"ni", "frags"})->ArgsProduct({{0, 1}, {1, 3}});
BENCHMARK(BM_OpensslCcmEncrypt);
BENCHMARK(BM_OpensslCcmDecrypt);
BENCHMARK(BM_TkipEncrypt)->ArgName("frags")->Arg(1)->Arg(3);
BENCHMARK(BM_TkipDecrypt)->ArgName("frags")->Arg(1)->Arg(3);
BENCHMARK(BM_TkipEnmic)->ArgName("frags")->Arg(1)->Arg(3);
BENCHMARK(BM_OpensslRc4);

// Keeps every benchmark's rate for the ratios: that of its single run, or
// the median of its repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      if (r.error_occurred || !r.counters.count("bytes_per_second"))
        continue;
      if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : runs.size() == 1)
        rates[r.run_name.str()] = r.counters.at("bytes_per_second");
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void ratio(const RatioReporter &rep, const char *what, const std::string &a, const std::string &b, double target) {
  auto x = rep.rates.find(a), y = rep.rates.find(b);
  if (x == rep.rates.end() || y == rep.rates.end() || y->second == 0) {
    printf("%-44s n/a\n", what);
    return;
  }
  double r = x->second / y->second;
  printf("%-44s %5.2f  (target %.2f%s)\n", what, r, target, r < target ? ", BELOW" : "");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\nRatios (%s chosen at start-up)\n", aes_select());
  for (const char *dir : {"Encrypt", "Decrypt"}) {
    std::string ours = std::string("BM_Ccmp") + dir, theirs = std::string("BM_OpensslCcm") + dir;
    ratio(rep, (std::string("CCMP ") + dir + " AES-NI / OpenSSL, one buffer").c_str(), ours + "/ni:1/frags:1",
          theirs, 0.5);
    ratio(rep, (std::string("CCMP ") + dir + " AES-NI / OpenSSL, 3 fragments").c_str(), ours + "/ni:1/frags:3",
          theirs, 0.5);
    ratio(rep, (std::string("CCMP ") + dir + " table / table AES blocks").c_str(), ours + "/ni:0/frags:1",
          "BM_AesBlocks/ni:0", 0.4);
    ratio(rep, (std::string("CCMP ") + dir + " 3 fragments / one, AES-NI").c_str(), ours + "/ni:1/frags:3",
          ours + "/ni:1/frags:1", 0.9);
    ratio(rep, (std::string("CCMP ") + dir + " 3 fragments / one, table").c_str(), ours + "/ni:0/frags:3",
          ours + "/ni:0/frags:1", 0.9);
    ratio(rep, (std::string("TKIP ") + dir + " 3 fragments / one").c_str(), std::string("BM_Tkip") + dir + "/frags:3",
          std::string("BM_Tkip") + dir + "/frags:1", 0.9);
  }
  ratio(rep, "TKIP Encrypt / OpenSSL RC4 alone", "BM_TkipEncrypt/frags:1", "BM_OpensslRc4", 0.0);
  benchmark::Shutdown();
  return 0;
}

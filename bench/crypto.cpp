// Crypto primitives side by side with OpenSSL: AES-128 block encryption,
// AES-CMAC, SHA-256 and the fused RC4 + CRC-32 pass of TKIP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/aes.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>

#include <array>
#include <vector>

#include "crypto/aes.h"
#include "crypto/aes_cmac.h"
#include "crypto/rc4.h"
#include "crypto/sha256.h"

namespace {

// All the keyed benchmarks below, ours and OpenSSL's, take this one key, so the two sides of a
// pair do the same work.
const u8 key16[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

std::vector<u8> payload(size_t length) {
  std::vector<u8> data(length);
  // The pattern is fixed, so both sides of a pair start from equal bytes: index 0 gives 7, index 1
  // gives 38, and index 9 gives 286, which the cast wraps to 30.
  for (size_t i = 0; i < length; i++)
    data[i] = static_cast<u8>(i * 31 + 7);
  return data;
}

// AES-128, one block at a time over a buffer (the way CCM and CMAC use it).
void BM_AesBlock_Ours(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  struct aes_key key;
  // The key schedule is set up before the loop and stays out of the timing.
  aes_ops.setkey(&key, key16);
  for (auto _ : state) {
    // The length must be a multiple of 16, as there is no check for a short last block. At 1024
    // bytes this makes 64 calls, the last at offset 1008. Each block is encrypted in place, so a
    // round's output is the next round's input and no copy is timed.
    for (size_t i = 0; i < data.size(); i += 16)
      aes_ops.encrypt(&key, data.data() + i, data.data() + i);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL's single-block entry point, also one block per call.
void BM_AesBlock_OpensslBlock(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  AES_KEY key;
  // This call takes the key length in bits, not bytes.
  AES_set_encrypt_key(key16, 128, &key);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += 16)
      AES_encrypt(data.data() + i, data.data() + i, &key);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL's ECB mode over the whole buffer in one call (hardware AES where
// the processor has it).
void BM_AesBlock_OpensslEvpEcb(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key16, nullptr);
  // With padding off and whole blocks as input, each update writes all its output and holds
  // nothing back. The loop therefore needs no final call, and as ECB chains nothing, no new init
  // per round either.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(data.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One whole tag per iteration: init, update, final.
void BM_Cmac_Ours(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  struct aes_key key;
  aes_cmac_setkey(&key, key16);
  u8 tag[16];
  for (auto _ : state) {
    // The message state is new in each round, while the expanded key is kept from outside the
    // loop.
    struct aes_cmac cmac;
    aes_cmac_init(&cmac);
    aes_cmac_update(&key, &cmac, data.data(), data.size());
    aes_cmac_final(&key, &cmac, tag);
    // Nothing else reads the tag, so this keeps the compiler from dropping the work that produced
    // it.
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Cmac_Openssl(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  // CMAC learns its block cipher by name through this parameter; length 0 makes OpenSSL measure
  // the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  // This init sets key and cipher once. The init in the loop passes neither and relies on it.
  EVP_MAC_init(ctx, key16, sizeof(key16), params);
  u8 tag[16];
  for (auto _ : state) {
    size_t n = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);  // same key, new message
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, tag, &n, sizeof(tag));
    benchmark::DoNotOptimize(tag);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256_Ours(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  u8 digest[32];
  for (auto _ : state) {
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.data(), data.size());
    sha256_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256_Openssl(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  const EVP_MD *md = EVP_sha256();
  u8 digest[32];
  for (auto _ : state) {
    unsigned n = 0;
    // Restarts the same context for a new message, so its allocation is not timed.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, digest, &n);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The TKIP payload pass: a fresh per-packet key, then CRC-32 and RC4 over the
// plaintext. Ours is one fused loop.
void BM_Rc4Crc32_Ours(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  u32 crc = 0;
  for (auto _ : state) {
    struct rc4 rc4;
    // Keying belongs inside the loop because TKIP changes the RC4 key with each packet. It weighs
    // most on the 64-byte run.
    rc4_init(&rc4, key16, sizeof(key16), 0);
    crc = rc4_encrypt_crc32(&rc4, 0, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL has no CRC-32: the baseline is OpenSSL's RC4 after a separate
// table-driven CRC-32 pass, i.e. the same work in two passes.
constexpr std::array<u32, 256> crc32_table = [] {
  std::array<u32, 256> t{};
  for (u32 n = 0; n < 256; n++) {
    u32 c = n;
    // Eight shifts run one byte value through the reflected polynomial. For n = 128, seven shifts
    // bring c to 1 and the eighth leaves 0xedb88320. The table is constexpr, so building it costs
    // no benchmark time.
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}();

void BM_Rc4Crc32_OpensslTwoPasses(benchmark::State &state) {
  auto data = payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    RC4_KEY key;
    RC4_set_key(&key, sizeof(key16), key16);
    u32 c = 0xffffffffu;
    // The CRC must run before RC4, which overwrites the plaintext in place. The first payload
    // byte, 7, meets the low byte 0xff and so picks entry 0xf8.
    for (u8 b : data)
      c = crc32_table[(c ^ b) & 0xff] ^ (c >> 8);
    // The key is the same in each round, so a second pass over the buffer restores the original
    // bytes.
    RC4(&key, data.size(), data.data(), data.data());
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Sizes for the AES block benchmarks must stay multiples of 16.
BENCHMARK(BM_AesBlock_Ours)->Arg(1024)->Arg(16384);
BENCHMARK(BM_AesBlock_OpensslBlock)->Arg(1024)->Arg(16384);
BENCHMARK(BM_AesBlock_OpensslEvpEcb)->Arg(1024)->Arg(16384);
// 64 bytes are four whole blocks; 1500 are 93 blocks and 12 bytes over, so CMAC has to pad the
// last one.
BENCHMARK(BM_Cmac_Ours)->Arg(64)->Arg(1500);
BENCHMARK(BM_Cmac_Openssl)->Arg(64)->Arg(1500);
// With SHA-256's padding, 64 bytes take two compression blocks and 1500 take 24.
BENCHMARK(BM_Sha256_Ours)->Arg(64)->Arg(1500);
BENCHMARK(BM_Sha256_Openssl)->Arg(64)->Arg(1500);
BENCHMARK(BM_Rc4Crc32_Ours)->Arg(64)->Arg(1500);
BENCHMARK(BM_Rc4Crc32_OpensslTwoPasses)->Arg(64)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();

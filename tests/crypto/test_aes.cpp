// AES-128, AES-CMAC and AES key wrap: published vectors and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/aes_cmac.h"
#include "crypto/aes_wrap.h"
#include "tests/common/hex.h"

namespace {

// Checks the AES block cipher, CMAC and key wrap against fixed published vectors and against
// OpenSSL as an independent reference. The helpers run OpenSSL on the same raw bytes, and the
// tests compare the results. AES and CMAC tests first expand the key into an aes_key schedule;
// CMAC then takes that schedule next to a separate running state that goes through init, update
// and final for each message. Key wrap takes the raw key instead and works inside the caller's
// buffer. Random tests use constant seeds, so a failing case comes back on the next run.
void openssl_aes_ecb(const u8 *key, const u8 *in, u8 *out, size_t length) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  // Without padding, ECB maps whole blocks to the same number of bytes, so length has to be a
  // multiple of 16. The update call then delivers everything and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(length)), 1);
  ASSERT_EQ(static_cast<size_t>(n), length);
  EVP_CIPHER_CTX_free(ctx);
}

// CMAC is a generic MAC in OpenSSL and learns its block cipher from a parameter. Failures are
// reported with EXPECT because the fatal ASSERT macros only compile in functions returning void.
std::vector<u8> openssl_cmac(const u8 *key, const u8 *data, size_t length) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
  // A writable array, since the parameter constructor takes a non-const char pointer. The size 0
  // passed with it makes OpenSSL measure the string itself.
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                         OSSL_PARAM_construct_end()};
  std::vector<u8> tag(16);
  size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key, 16, params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data, length), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &n, tag.size()), 1);
  EXPECT_EQ(n, 16u);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return tag;
}

// Unwrap with OpenSSL; empty when the integrity check fails.
std::vector<u8> openssl_unwrap(const u8 *kek, const u8 *in, size_t length) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // OpenSSL refuses the key wrap ciphers through this interface unless the context carries this
  // flag, so it is set before the init call.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // More room than needed: unwrapped data is 8 bytes shorter than the input, so 24 bytes in give
  // 16 out.
  std::vector<u8> out(length + 16);
  int n = 0, m = 0;
  // The chain stops at the first failing call, so a rejected input ends as false whichever step
  // reports it.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek, nullptr) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, in, static_cast<int>(length)) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  // Freed before the result is looked at, so the failure return does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok)
    return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(Aes, Fips197Examples) {
  struct {
    const char *key, *plain, *cipher;
  } cases[] = {
      // Appendix B, the cipher example.
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      // Appendix C.1, AES-128.
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  for (auto &c : cases) {
    auto key = unhex(c.key), plain = unhex(c.plain);
    struct aes_key schedule;
    // The return value is the number of rounds, 10 for a 128-bit key.
    EXPECT_EQ(aes_ops.setkey(&schedule, key.data()), 10);
    u8 out[16];
    aes_ops.encrypt(&schedule, plain.data(), out);
    EXPECT_EQ(hex(out, 16), c.cipher);
    // In place.
    aes_ops.encrypt(&schedule, plain.data(), plain.data());
    // Input and output may be the same buffer: encrypt must have read the whole block before it
    // overwrites any of it.
    EXPECT_EQ(hex(plain.data(), 16), c.cipher);
  }
}

// Schedule words hold key bytes in big-endian order: 2b 7e 15 16 becomes 0x2b7e1516, and rk[0] is
// the key itself. Later words are derived from earlier ones, so the last word, rk[10][3], also
// depends on the steps before it.
TEST(Aes, KeyScheduleAppendixA1) {
  auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  struct aes_key schedule;
  EXPECT_EQ(aes_expand_key(&schedule, key.data()), 10);
  EXPECT_EQ(schedule.rk[0][0], 0x2b7e1516u);
  EXPECT_EQ(schedule.rk[1][0], 0xa0fafe17u);
  EXPECT_EQ(schedule.rk[10][3], 0xb6630ca6u);
}

TEST(Aes, MatchesOpensslOnRandomKeysAndBlocks) {
  std::mt19937 rng(197);
  for (int round = 0; round < 200; round++) {
    auto key = random_bytes(rng, 16);
    // Eight blocks for each key. ECB treats blocks independently, so one encrypt call per 16 bytes
    // must equal OpenSSL's single call over all 128.
    auto data = random_bytes(rng, 16 * 8);
    std::vector<u8> ours(data.size()), theirs(data.size());
    struct aes_key schedule;
    aes_ops.setkey(&schedule, key.data());
    for (size_t i = 0; i < data.size(); i += 16)
      aes_ops.encrypt(&schedule, data.data() + i, ours.data() + i);
    openssl_aes_ecb(key.data(), data.data(), theirs.data(), data.size());
    ASSERT_EQ(ours, theirs) << "key " << hex(key.data(), 16);
  }
}

const char *const rfc4493_key = "2b7e151628aed2a6abf7158809cf4f3c";
// Four blocks, 64 bytes; the shorter cases use a prefix of it. unhex has to skip the blanks for
// the length to come out right.
const char *const rfc4493_message =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

// The lengths cover both ways CMAC treats the last block: 16 and 64 end on a complete block, while
// 0 and 40 need padding and the other subkey.
TEST(AesCmac, Rfc4493Examples) {
  struct {
    size_t length;
    const char *tag;
  } cases[] = {
      {0, "bb1d6929e95937287fa37d129b756746"},
      {16, "070a16b46b4d4144f79bdd9dd04a287c"},
      {40, "dfa66747de9ae63030ca32611497c827"},
      {64, "51f0bebf7e3b9d92fc49741779363cfe"},
  };
  auto key = unhex(rfc4493_key), message = unhex(rfc4493_message);
  struct aes_key schedule;
  // One schedule serves all the cases, because the per-message data is kept in the separate state.
  aes_cmac_setkey(&schedule, key.data());
  for (auto &c : cases) {
    u8 tag[16];
    struct aes_cmac state;
    aes_cmac_init(&state);
    aes_cmac_update(&schedule, &state, message.data(), c.length);
    aes_cmac_final(&schedule, &state, tag);
    EXPECT_EQ(hex(tag, 16), c.tag) << "whole, length " << c.length;

    // The final has wiped the state, so a new message needs a new init. For length 0 this second
    // pass makes no update call at all, whereas the first pass made one with zero bytes.
    aes_cmac_init(&state);
    for (size_t i = 0; i < c.length; i++)
      aes_cmac_update(&schedule, &state, message.data() + i, 1);
    aes_cmac_final(&schedule, &state, tag);
    EXPECT_EQ(hex(tag, 16), c.tag) << "byte by byte, length " << c.length;
  }
}

// A complete block stays buffered until more input shows it is not the last.
TEST(AesCmac, CompleteBlockStaysBuffered) {
  auto key = unhex(rfc4493_key), message = unhex(rfc4493_message);
  struct aes_key schedule;
  aes_cmac_setkey(&schedule, key.data());
  struct aes_cmac state;
  aes_cmac_init(&state);
  aes_cmac_update(&schedule, &state, message.data(), 16);
  EXPECT_EQ(state.used, 16);
  // A chaining value of 32 zero hex digits shows that no block has gone through the cipher yet.
  EXPECT_EQ(hex(state.x, 16), std::string(32, '0'));
  // An empty update is no proof of further input, so it must not push the buffered block through.
  aes_cmac_update(&schedule, &state, message.data() + 16, 0);
  EXPECT_EQ(state.used, 16);
  // Now the first block is known not to be the last and is absorbed into x. The second takes its
  // place in the buffer, so used reads 16 again.
  aes_cmac_update(&schedule, &state, message.data() + 16, 16);
  EXPECT_EQ(state.used, 16);
  EXPECT_NE(hex(state.x, 16), std::string(32, '0'));
}

TEST(AesCmac, FinalWipesState) {
  auto key = unhex(rfc4493_key), message = unhex(rfc4493_message);
  struct aes_key schedule;
  aes_cmac_setkey(&schedule, key.data());
  // Covers no data, a partial block, one complete block, blocks with a remainder, and several
  // complete blocks.
  for (size_t length : {0, 5, 16, 40, 64}) {
    struct aes_cmac state;
    aes_cmac_init(&state);
    aes_cmac_update(&schedule, &state, message.data(), length);
    u8 tag[16];
    aes_cmac_final(&schedule, &state, tag);
    struct aes_cmac zero;
    // Cleared with memset because the comparison covers every byte of the struct, including any
    // padding.
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&state, &zero, sizeof(state)), 0) << "length " << length;
  }
}

TEST(AesCmac, MatchesOpensslOverLengthsAndSplits) {
  std::mt19937 rng(4493);
  // Mostly values one below, at and one above multiples of 16, where the choice between buffering
  // and absorbing changes.
  const size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 255, 1500, 4096 + 7};
  for (size_t length : lengths) {
    for (int round = 0; round < 8; round++) {
      auto key = random_bytes(rng, 16);
      auto data = random_bytes(rng, length);
      struct aes_key schedule;
      aes_cmac_setkey(&schedule, key.data());
      struct aes_cmac state;
      aes_cmac_init(&state);
      // Random piece sizes, including empty pieces and block boundaries.
      for (size_t done = 0; done < length;) {
        // Pieces are 0 to 39 bytes, cut to what is left. With length 17, draws of 0, 10 and 25
        // give pieces of 0, 10 and 7; an empty piece leaves done alone and the loop draws again.
        size_t n = std::min<size_t>(length - done, rng() % 40);
        aes_cmac_update(&schedule, &state, data.data() + done, n);
        done += n;
      }
      u8 tag[16];
      aes_cmac_final(&schedule, &state, tag);
      auto expected = openssl_cmac(key.data(), data.data(), length);
      ASSERT_EQ(hex(tag, 16), hex(expected.data(), 16)) << "length " << length;
    }
  }
}

TEST(AesKeyWrap, Rfc3394Section41) {
  auto kek = unhex("000102030405060708090a0b0c0d0e0f");
  auto buffer = unhex("00112233445566778899aabbccddeeff");
  // The wrap is done in place and its output is 8 bytes longer than the key data, so 16 bytes grow
  // to 24 before the call.
  buffer.resize(24);
  aes_key_wrap(buffer.data(), 2, kek.data());
  EXPECT_EQ(hex(buffer.data(), 24), "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
}

TEST(AesKeyWrap, OpensslUnwrapsOurOutput) {
  std::mt19937 rng(3394);
  // n counts 8-byte units of key data. The wrap numbers its steps up to 6 * n, so n = 64 reaches
  // 384 and makes that counter spill over one byte.
  for (size_t n : {2, 3, 4, 5, 8, 16, 33, 64}) {
    for (int round = 0; round < 4; round++) {
      auto kek = random_bytes(rng, 16);
      auto plain = random_bytes(rng, 8 * n);
      std::vector<u8> buffer(plain);
      buffer.resize(8 * (n + 1));
      aes_key_wrap(buffer.data(), n, kek.data());
      auto unwrapped = openssl_unwrap(kek.data(), buffer.data(), buffer.size());
      ASSERT_EQ(unwrapped, plain) << "n " << n;
      // A flipped bit anywhere fails the integrity check.
      buffer[rng() % buffer.size()] ^= static_cast<u8>(1u << (rng() % 8));
      // Empty can only mean rejection here, since the shortest valid result is 16 bytes. The flip
      // changes exactly one bit of a randomly chosen byte.
      EXPECT_TRUE(openssl_unwrap(kek.data(), buffer.data(), buffer.size()).empty()) << "n " << n;
    }
  }
}

}  // namespace

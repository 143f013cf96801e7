// The AES implementations behind aes_ops: the table-driven one and the one
// with the processor's AES instructions pass the same FIPS 197 examples,
// agree with each other and with OpenSSL on random keys and blocks, share
// one key schedule, and start-up chooses the one the processor runs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "tests/common/hex.h"

namespace {

// The processor flags of the first CPU in /proc/cpuinfo.
bool cpu_flag(const std::string &flag) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0)
      continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;)
      if (w == flag)
        return true;
    return false;
  }
  return false;
}

struct Impl {
  const char *name;
  const struct aes_impl *ops;
};

class AesImpl : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override {
    if (GetParam().ops == &aes_ni_ops && !aes_ni_available())
      GTEST_SKIP() << "the processor has no AES instructions";
  }
  const struct aes_impl &ops() const { return *GetParam().ops; }
};

TEST_P(AesImpl, Fips197Examples) {
  struct {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
  };
  for (auto &c : cases) {
    auto key = unhex(c.key), plain = unhex(c.plain);
    struct aes_key schedule;
    EXPECT_EQ(ops().setkey(&schedule, key.data()), 10);
    EXPECT_EQ(schedule.rk[0][0], static_cast<u32>(key[0] << 24 | key[1] << 16 | key[2] << 8 | key[3]));
    u8 out[16];
    ops().encrypt(&schedule, plain.data(), out);
    EXPECT_EQ(hex(out, 16), c.cipher);
    ops().encrypt(&schedule, plain.data(), plain.data());
    EXPECT_EQ(hex(plain.data(), 16), c.cipher);
  }
}

// Random keys and blocks, in place and not, against OpenSSL; a schedule
// made by either implementation's set-key serves the other's encrypt.
TEST_P(AesImpl, AgreesWithOpensslAndTheOtherImplementation) {
  std::mt19937 rng(1197);
  for (int round = 0; round < 300; round++) {
    auto key = random_bytes(rng, 16);
    auto data = random_bytes(rng, 16 * 8);
    std::vector<u8> theirs(data.size()), ours(data.size()), table(data.size());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    EVP_CIPHER_CTX_free(ctx);

    struct aes_key mine, other;
    ops().setkey(&mine, key.data());
    aes_table_ops.setkey(&other, key.data());
    ASSERT_EQ(memcmp(&mine, &other, sizeof mine), 0);
    for (size_t i = 0; i < data.size(); i += 16) {
      ops().encrypt(round % 2 ? &mine : &other, data.data() + i, ours.data() + i);
      aes_table_ops.encrypt(&mine, data.data() + i, table.data() + i);
    }
    ASSERT_EQ(ours, theirs) << "key " << hex(key.data(), 16);
    ASSERT_EQ(table, theirs);
    for (size_t i = 0; i < data.size(); i += 16)
      ops().encrypt(&mine, data.data() + i, data.data() + i);
    ASSERT_EQ(data, theirs);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, AesImpl, ::testing::Values(Impl{"Table", &aes_table_ops}, Impl{"Ni", &aes_ni_ops}),
                         [](const auto &info) { return std::string(info.param.name); });

// The processor check agrees with the kernel's view of the processor, and
// the choice follows it; either choice can be made again at any time.
TEST(AesSelect, ChoosesTheInstructionsWhenThereAreAny) {
  struct aes_impl saved = aes_ops;
  bool has = cpu_flag("aes") && cpu_flag("ssse3");
  EXPECT_EQ(aes_ni_available(), has);
  EXPECT_EQ(std::string(aes_select()), has ? "AES-NI" : "table");
  EXPECT_EQ(aes_ops.encrypt, has ? aes_ni_ops.encrypt : aes_table_ops.encrypt);
  aes_select_table();
  EXPECT_EQ(aes_ops.encrypt, aes_table_ops.encrypt);
  EXPECT_EQ(aes_ops.setkey, aes_table_ops.setkey);
  errno = 0;
  if (has) {
    EXPECT_EQ(aes_select_ni(), 0);
    EXPECT_EQ(aes_ops.encrypt, aes_ni_ops.encrypt);
  } else {
    EXPECT_EQ(aes_select_ni(), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(aes_ops.encrypt, aes_table_ops.encrypt);
  }
  aes_ops = saved;
}

}  // namespace

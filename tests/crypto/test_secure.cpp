// The secure wipe and the constant-time comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/secure.h"

namespace {

TEST(SecureMemzero, ClearsExactlyTheRange) {
  u8 buffer[64];
  memset(buffer, 0xa5, sizeof(buffer));
  secure_memzero(buffer + 8, 40);
  for (size_t i = 0; i < sizeof(buffer); i++)
    EXPECT_EQ(buffer[i], (i >= 8 && i < 48) ? 0 : 0xa5) << "byte " << i;
  secure_memzero(buffer, 0);
  EXPECT_EQ(buffer[0], 0xa5);
}

TEST(SecureMemcmp, EqualRangesAndLengthZero) {
  const u8 a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  u8 b[16];
  memcpy(b, a, sizeof(b));
  EXPECT_EQ(secure_memcmp(a, b, sizeof(a)), 0);
  b[0] ^= 0xff;
  EXPECT_EQ(secure_memcmp(a, b, 0), 0);
}

// A difference is seen at every position, the last one included, and the
// comparison goes on after the first difference: the result carries the
// bits of a difference placed after it.
TEST(SecureMemcmp, ReadsEveryByte) {
  for (size_t length : {1, 8, 16, 33}) {
    std::vector<u8> a(length), b(length);
    for (size_t i = 0; i < length; i++)
      a[i] = b[i] = static_cast<u8>(i * 37 + 1);
    for (size_t i = 0; i < length; i++) {
      std::vector<u8> c(b);
      c[i] ^= 0x01;
      EXPECT_NE(secure_memcmp(a.data(), c.data(), length), 0) << "length " << length << ", position " << i;
      if (i + 1 < length) {
        c[length - 1] ^= 0x80;
        EXPECT_EQ(secure_memcmp(a.data(), c.data(), length), 0x81) << "length " << length << ", position " << i;
      }
    }
  }
}

}  // namespace

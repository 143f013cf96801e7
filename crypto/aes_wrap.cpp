/*
 * Wraps n 8-byte key blocks in place by running six passes of AES over them, with the first 8
 * bytes of the buffer as the running check register.
 */
#include "crypto/aes_wrap.h"

#include <cstring>

#include "crypto/aes.h"
#include "crypto/secure.h"

void aes_key_wrap(u8 *buffer, size_t n, const u8 *kek) {
  memmove(buffer + 8, buffer, 8 * n);
  memset(buffer, 0xa6, 8);  // the default initial value of the check register
  struct aes_key key;
  aes_ops.setkey(&key, kek);
  u8 b[16];
  for (size_t j = 0; j < 6; j++) {
    for (size_t i = 1; i <= n; i++) {
      u8 *r = buffer + 8 * i;
      memcpy(b, buffer, 8);
      memcpy(b + 8, r, 8);
      aes_ops.encrypt(&key, b, b);
      // Step number, from 1 to 6n: with n = 2, the second pass uses 3 and 4.
      u32 t = static_cast<u32>(n * j + i);
      b[4] ^= static_cast<u8>(t >> 24);
      b[5] ^= static_cast<u8>(t >> 16);
      b[6] ^= static_cast<u8>(t >> 8);
      b[7] ^= static_cast<u8>(t);
      memcpy(buffer, b, 8);
      memcpy(r, b + 8, 8);
    }
  }
  secure_memzero(b, sizeof(b));
  secure_memzero(&key, sizeof(key));
}

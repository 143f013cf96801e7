#include "crypto/secure.h"

#include <cstring>

// memset reached through a pointer in writable data: the compiler cannot
// prove what it calls, so it cannot treat the store as dead.
void *(*volatile secure_memset)(void *, int, size_t) = memset;

void secure_memzero(void *buffer, size_t length) { secure_memset(buffer, 0, length); }

int secure_memcmp(const void *a, const void *b, size_t length) {
  const volatile u8 *x = static_cast<const volatile u8 *>(a);
  const volatile u8 *y = static_cast<const volatile u8 *>(b);
  u8 diff = 0;
  for (size_t i = 0; i < length; i++)
    diff |= x[i] ^ y[i];
  return diff;
}

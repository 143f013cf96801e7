#include "wire.h"

u32 sum_words(const u8 *p, size_t n, u32 s) {
  for (size_t i = 0; i + 1 < n; i += 2)
    s += static_cast<u32>(p[i] << 8 | p[i + 1]);
  if (n & 1)
    s += static_cast<u32>(p[n - 1]) << 8;
  return s;
}

u16 fold(u32 s) {
  while (s >> 16)
    s = (s & 0xffff) + (s >> 16);
  return static_cast<u16>(s);
}

void put16(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

u16 get16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }

u32 get32(const u8 *p) { return static_cast<u32>(get16(p)) << 16 | get16(p + 2); }

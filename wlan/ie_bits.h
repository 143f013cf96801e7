// Bit fields of element bodies: bit n is bit n % 8 of byte n / 8, fields
// run towards higher bits (the standard's little-endian numbering).
#pragma once

#include "basetypes.h"

static inline u32 ie_bits_get(const u8 *body, unsigned bit, unsigned width) {
  u32 v = 0;
  for (unsigned i = 0; i < width; i++)
    v |= static_cast<u32>((body[(bit + i) / 8] >> ((bit + i) % 8)) & 1) << i;
  return v;
}

static inline void ie_bits_put(u8 *body, unsigned bit, unsigned width, u32 value) {
  for (unsigned i = 0; i < width; i++) {
    u8 m = static_cast<u8>(1u << ((bit + i) % 8));
    if ((value >> i) & 1)
      body[(bit + i) / 8] |= m;
    else
      body[(bit + i) / 8] &= static_cast<u8>(~m);
  }
}

// Feeding bytes to a hash of 64-byte blocks (MD5, SHA-1, SHA-256): the bit
// count, the partial block and the block function, shared by the digests.
#pragma once

#include <cstring>

#include "basetypes.h"

// Add length bytes to the 64-bit bit count kept as {low, high} words; the
// bytes already waiting in the partial block are those the old count names.
static inline size_t block_hash_count(u32 count[2], size_t length) {
  size_t used = (count[0] >> 3) & 63;
  u64 bits = (static_cast<u64>(count[1]) << 32 | count[0]) + (static_cast<u64>(length) << 3);
  count[0] = static_cast<u32>(bits);
  count[1] = static_cast<u32>(bits >> 32);
  return used;
}

// Feed bytes: fill the partial block (used bytes waiting), run the block
// function over every whole block, keep the rest. Returns the bytes waiting
// afterwards.
template <void (*Transform)(u32 *, const u8 *)>
size_t block_hash_feed(u32 *state, u8 buffer[64], size_t used, const void *data, size_t length) {
  const u8 *bytes = static_cast<const u8 *>(data);
  if (used) {
    size_t n = 64 - used;
    if (n > length) {
      memcpy(buffer + used, bytes, length);
      return used + length;
    }
    memcpy(buffer + used, bytes, n);
    Transform(state, buffer);
    bytes += n;
    length -= n;
  }
  for (; length >= 64; bytes += 64, length -= 64)
    Transform(state, bytes);
  if (length)
    memcpy(buffer, bytes, length);
  return length;
}

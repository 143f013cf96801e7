/*
 * Hashes a byte stream to 32 bytes and can report the digest at any point without ending the
 * stream. sha256_update adds to the bit count and feeds data to sha256_transform in 64-byte
 * blocks, keeping the rest in buffer with its length in used. sha256_final pads a private copy of
 * the context, so a caller may read a digest and then go on feeding.
 */
#include "crypto/sha256.h"

#include <cstring>

#include "crypto/block_hash.h"
#include "crypto/secure.h"

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
constexpr u32 sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline u32 ror32(u32 v, int n) { return v >> n | v << (32 - n); }

inline u32 load_be32(const u8 *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

}  // namespace

void sha256_transform(u32 *state, const u8 *block) {
  u32 w[64];
  for (int t = 0; t < 16; t++)
    w[t] = load_be32(block + 4 * t);
  // Each later word comes from four earlier ones: w[16] is made from w[0], w[1], w[9] and w[14].
  for (int t = 16; t < 64; t++) {
    u32 s0 = ror32(w[t - 15], 7) ^ ror32(w[t - 15], 18) ^ (w[t - 15] >> 3);
    u32 s1 = ror32(w[t - 2], 17) ^ ror32(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  u32 e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; t++) {
    // The term (e & f) ^ (~e & g) picks f's bit where e has a 1 and g's bit where it has a 0.
    u32 t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[t] + w[t];
    u32 t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Shift from the end so that each variable is read before it is overwritten; e needs the old
    // d.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void sha256_init(struct sha256_ctx *ctx) {
  static const u32 initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(ctx->state, initial, sizeof(initial));
  ctx->used = 0;
  ctx->count[0] = ctx->count[1] = 0;
}

void sha256_update(struct sha256_ctx *ctx, const void *data, size_t length) {
  if (length == 0)
    return;
  block_hash_count(ctx->count, length);
  // used must be stored back, since the next update and the padding length start from it.
  ctx->used = static_cast<u32>(block_hash_feed<sha256_transform>(ctx->state, ctx->buffer, ctx->used, data, length));
}

void sha256_final(const struct sha256_ctx *ctx, u8 *digest) {
  // The padding runs on a copy so that the caller's context stays as it was.
  struct sha256_ctx tail = *ctx;
  u8 length[8];
  for (int i = 0; i < 4; i++) {
    length[i] = static_cast<u8>(ctx->count[1] >> (24 - 8 * i));
    length[4 + i] = static_cast<u8>(ctx->count[0] >> (24 - 8 * i));
  }
  static const u8 padding[64] = {0x80};
  // Pad to byte 56 of a block so that the 8 length bytes finish it: 3 used bytes take 53, while 60
  // take 60 and end in a second block.
  sha256_update(&tail, padding, tail.used < 56 ? 56 - tail.used : 120 - tail.used);
  sha256_update(&tail, length, 8);
  for (int i = 0; i < 32; i++)
    digest[i] = static_cast<u8>(tail.state[i >> 2] >> (24 - 8 * (i & 3)));
  secure_memzero(&tail, sizeof(tail));
}

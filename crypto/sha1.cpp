/*
 * Hashes a byte stream to 20 bytes, with a bit count and a 64-byte buffer carried over between
 * updates. sha1_update counts the input and feeds it to sha1_transform block by block; sha1_final
 * pads through the same path and uses up the context, so sha1_init must come before the next
 * message.
 */
#include "crypto/sha1.h"

#include <cstring>

#include "crypto/block_hash.h"
#include "crypto/secure.h"

static inline u32 rol32(u32 v, int n) { return v << n | v >> (32 - n); }

static inline u32 load_be32(const u8 *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

void sha1_transform(u32 *state, const u8 *block) {
  u32 w[16];
  for (int t = 0; t < 16; t++)
    w[t] = load_be32(block + 4 * t);
  u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // The message schedule is kept as a ring of 16 words.
  for (int t = 0; t < 80; t++) {
    // Slot t & 15 still holds the word from 16 steps back and can be overwritten: at t = 16, slots
    // 13, 8, 2 and 0 make the new slot 0.
    if (t >= 16)
      w[t & 15] = rol32(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    u32 f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    u32 temp = rol32(a, 5) + f + e + k + w[t & 15];
    e = d;
    d = c;
    c = rol32(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void sha1_init(struct sha1_ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->count[0] = ctx->count[1] = 0;
}

void sha1_update(struct sha1_ctx *ctx, const void *data, size_t length) {
  if (length == 0)
    return;
  size_t used = block_hash_count(ctx->count, length);
  block_hash_feed<sha1_transform>(ctx->state, ctx->buffer, used, data, length);
}

void sha1_final(struct sha1_ctx *ctx, u8 *digest) {
  // Save the bit count before padding, because the padding updates would add to it.
  u8 length[8];
  for (int i = 0; i < 4; i++) {
    length[i] = static_cast<u8>(ctx->count[1] >> (24 - 8 * i));
    length[4 + i] = static_cast<u8>(ctx->count[0] >> (24 - 8 * i));
  }
  static const u8 padding[64] = {0x80};
  size_t used = (ctx->count[0] >> 3) & 63;
  // Pad to byte 56 of a block, leaving 8 for the length: 55 used bytes take 1 pad byte, while 56
  // take 64 and spill into another block.
  sha1_update(ctx, padding, used < 56 ? 56 - used : 120 - used);
  sha1_update(ctx, length, 8);
  for (int i = 0; i < 20; i++)
    digest[i] = static_cast<u8>(ctx->state[i >> 2] >> (24 - 8 * (i & 3)));
  secure_memzero(ctx, sizeof(*ctx));
  sha1_transform(ctx->state, ctx->buffer);
}

/*
 * Computes an 8-byte keyed check value over bytes fed in pieces of any size. Init loads two state
 * words from the key, update mixes in each whole little-endian word and keeps up to three leftover
 * bytes in partial, and final pads, mixes the closing words and wipes the context, so a new
 * message needs init again.
 */
#include "crypto/michael.h"

#include "crypto/secure.h"

static inline u32 load_le32(const u8 *p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

static inline void store_le32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

static inline u32 rol32(u32 v, int n) { return v << n | v >> (32 - n); }

// The block function over one message word.
static inline void michael__block(u32 &l, u32 &r, u32 m) {
  l ^= m;
  r ^= rol32(l, 17);
  l += r;
  r ^= ((l & 0xff00ff00u) >> 8) | ((l & 0x00ff00ffu) << 8);
  l += r;
  r ^= rol32(l, 3);
  l += r;
  r ^= rol32(l, 30);
  l += r;
}

void michael_init(struct michael_ctx *ctx, const u8 *key) {
  ctx->l = load_le32(key);
  ctx->r = load_le32(key + 4);
  ctx->count = 0;
  for (u8 &b : ctx->partial)
    b = 0;
}

void michael_update(struct michael_ctx *ctx, const void *data, size_t length) {
  const u8 *bytes = static_cast<const u8 *>(data);
  u32 l = ctx->l, r = ctx->r;
  // Complete a word begun by an earlier call.
  while ((ctx->count & 3) && length) {
    ctx->partial[ctx->count & 3] = *bytes++;
    ctx->count++;
    length--;
    if ((ctx->count & 3) == 0)
      michael__block(l, r, load_le32(ctx->partial));
  }
  for (; length >= 4; bytes += 4, length -= 4) {
    michael__block(l, r, load_le32(bytes));
    // The count wraps at 256, a multiple of 4, so its low two bits still give the place within a
    // word.
    ctx->count = static_cast<u8>(ctx->count + 4);
  }
  for (; length; length--) {
    ctx->partial[ctx->count & 3] = *bytes++;
    ctx->count++;
  }
  ctx->l = l;
  ctx->r = r;
}

void michael_final(struct michael_ctx *ctx, u8 *mic) {
  // At most three bytes are pending here, so 0x5a has room: with 3 it takes the last place and no
  // zeros follow.
  unsigned n = ctx->count & 3;
  ctx->partial[n++] = 0x5a;
  for (; n < 4; n++)
    ctx->partial[n] = 0;
  u32 l = ctx->l, r = ctx->r;
  michael__block(l, r, load_le32(ctx->partial));
  michael__block(l, r, 0);
  store_le32(mic, l);
  store_le32(mic + 4, r);
  secure_memzero(&l, sizeof(l));
  secure_memzero(&r, sizeof(r));
  secure_memzero(ctx, sizeof(*ctx));
}

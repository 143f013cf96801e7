/*
 * Computes MD5 digests of data fed in pieces. Init sets the chaining state and a zero bit count,
 * update lets the block_hash helpers buffer partial blocks and run md5_transform on each whole
 * one, and final appends padding and length through that same update path. The bit count also
 * tells how many bytes wait in the buffer, so the two must stay in step.
 */
#include "crypto/md5.h"

#include <cstring>

#include "crypto/block_hash.h"
#include "crypto/secure.h"

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|), as RFC 1321 defines it.
constexpr u32 md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations per round and step within a group of four.
constexpr int md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline u32 rol32(u32 v, int n) { return v << n | v >> (32 - n); }

inline u32 load_le32(const u8 *p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

}  // namespace

void md5_transform(u32 *state, const u8 *block) {
  u32 x[16];
  // Words are assembled byte by byte, so block needs no alignment and the host byte order does not
  // matter.
  for (int i = 0; i < 16; i++)
    x[i] = load_le32(block + 4 * i);
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    u32 f;
    int g;
    // Each group of 16 steps has its own mixing function and order of message words. Step 17, for
    // example, reads word (5 * 17 + 1) & 15 = 6.
    switch (i >> 4) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        g = (5 * i + 1) & 15;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
        break;
    }
    // The four variables shift roles at each step: the old d is saved for a before c overwrites
    // it, and only b receives a newly computed value.
    u32 t = d;
    d = c;
    c = b;
    b = b + rol32(a + f + md5_t[i] + x[g], md5_shift[i >> 4][i & 3]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_init(struct md5_ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->count[0] = ctx->count[1] = 0;
}

void md5_update(struct md5_ctx *ctx, const void *data, size_t length) {
  if (length == 0)
    return;
  size_t used = block_hash_count(ctx->count, length);
  block_hash_feed<md5_transform>(ctx->state, ctx->buffer, used, data, length);
}

void md5_final(struct md5_ctx *ctx, u8 *digest) {
  // The length is captured before padding, because the md5_update calls below advance the count.
  u8 length[8];
  for (int i = 0; i < 4; i++) {
    length[i] = static_cast<u8>(ctx->count[0] >> (8 * i));
    length[4 + i] = static_cast<u8>(ctx->count[1] >> (8 * i));
  }
  static const u8 padding[64] = {0x80};
  size_t used = (ctx->count[0] >> 3) & 63;
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes: 55 waiting bytes need 1 byte
  // of padding, while 56 need 64 and spill into another block.
  md5_update(ctx, padding, used < 56 ? 56 - used : 120 - used);
  md5_update(ctx, length, 8);
  // State words are written out low byte first, so digest[5] is bits 8 to 15 of state[1].
  for (int i = 0; i < 16; i++)
    digest[i] = static_cast<u8>(ctx->state[i >> 2] >> (8 * (i & 3)));
  secure_memzero(ctx, sizeof(*ctx));
}

// MD5 (RFC 1321).
#pragma once

#include <cstddef>

#include "basetypes.h"

#define MD5_DIGEST_SIZE 16
#define MD5_BLOCK_SIZE 64

struct md5_ctx {
  u32 state[4];    // chaining words
  u32 count[2];    // message length in bits: low word, high word
  u8 buffer[64];   // bytes of the block being filled
};

void md5_init(struct md5_ctx *ctx);
void md5_update(struct md5_ctx *ctx, const void *data, size_t length);
// Write the digest and clear the whole context.
void md5_final(struct md5_ctx *ctx, u8 *digest);
// The block function over one 64-byte block.
void md5_transform(u32 *state, const u8 *block);

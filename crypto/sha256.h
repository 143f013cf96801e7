// SHA-256 (FIPS 180-4).
#pragma once

#include <cstddef>

#include "basetypes.h"

#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE 64

struct sha256_ctx {
  u8 buffer[64];   // bytes of the block being filled
  u32 used;        // bytes in buffer, 0..63
  u32 count[2];    // message length in bits: low word, high word
  u32 state[8];    // chaining words
};

void sha256_init(struct sha256_ctx *ctx);
void sha256_update(struct sha256_ctx *ctx, const void *data, size_t length);
// Write the digest of the bytes fed so far; the context is left unchanged,
// so more data may follow.
void sha256_final(const struct sha256_ctx *ctx, u8 *digest);
// The block function over one 64-byte block.
void sha256_transform(u32 *state, const u8 *block);

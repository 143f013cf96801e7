// SHA-1 (FIPS 180-4).
#pragma once

#include <cstddef>

#include "basetypes.h"

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64

struct sha1_ctx {
  u32 state[5];     // chaining words
  u32 count[2];     // message length in bits: low word, high word
  u8 buffer[64];    // bytes of the block being filled
};

void sha1_init(struct sha1_ctx *ctx);
void sha1_update(struct sha1_ctx *ctx, const void *data, size_t length);
// Write the digest, then clear the context and run the block function once
// more over the cleared buffer, so that no trace of the message stays.
void sha1_final(struct sha1_ctx *ctx, u8 *digest);
// The block function over one 64-byte block.
void sha1_transform(u32 *state, const u8 *block);

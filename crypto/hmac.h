// HMAC (RFC 2104) over MD5, SHA-1 and SHA-256. A context holds key material:
// the final operation wipes it.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

struct hmac_md5_ctx {
  struct md5_ctx hash;  // inner hash, already fed the inner key block
  u8 opad[64];          // padded key XOR 0x5c
};

struct hmac_sha1_ctx {
  struct sha1_ctx hash;  // inner hash, already fed the inner key block
  u8 opad[64];           // padded key XOR 0x5c
};

struct hmac_sha256_ctx {
  struct sha256_ctx hash;  // inner hash, already fed the inner key block
  u8 opad[64];             // padded key XOR 0x5c
};

// A key longer than the 64-byte block is replaced by its digest.
void hmac_md5_init(struct hmac_md5_ctx *ctx, const void *key, size_t key_length);
void hmac_md5_update(struct hmac_md5_ctx *ctx, const void *data, size_t length);
// Write the 16-byte MAC and wipe the context.
void hmac_md5_final(struct hmac_md5_ctx *ctx, u8 *mac);

void hmac_sha1_init(struct hmac_sha1_ctx *ctx, const void *key, size_t key_length);
void hmac_sha1_update(struct hmac_sha1_ctx *ctx, const void *data, size_t length);
// Write the 20-byte MAC and wipe the context.
void hmac_sha1_final(struct hmac_sha1_ctx *ctx, u8 *mac);

void hmac_sha256_init(struct hmac_sha256_ctx *ctx, const void *key, size_t key_length);
void hmac_sha256_update(struct hmac_sha256_ctx *ctx, const void *data, size_t length);
// Write the 32-byte MAC and wipe the context.
void hmac_sha256_final(struct hmac_sha256_ctx *ctx, u8 *mac);

/*
 * Computes HMAC over three hashes from one pair of templates, with small adapter structs giving
 * each hash the same static interface. Init feeds the inner key block to the hash and stores the
 * outer one in opad, update passes data straight to the inner hash, and final hashes opad followed
 * by the inner digest. A context must be initialised again before reuse, because final wipes it.
 */
#include "crypto/hmac.h"

#include <cstring>

#include "crypto/secure.h"

namespace {

// The three variants differ only in their hash.
struct md5_hash {
  using ctx = md5_ctx;
  static constexpr size_t digest_size = MD5_DIGEST_SIZE;
  static void init(ctx *c) { md5_init(c); }
  static void update(ctx *c, const void *d, size_t n) { md5_update(c, d, n); }
  static void final(ctx *c, u8 *out) { md5_final(c, out); }
};

struct sha1_hash {
  using ctx = sha1_ctx;
  static constexpr size_t digest_size = SHA1_DIGEST_SIZE;
  static void init(ctx *c) { sha1_init(c); }
  static void update(ctx *c, const void *d, size_t n) { sha1_update(c, d, n); }
  static void final(ctx *c, u8 *out) { sha1_final(c, out); }
};

struct sha256_hash {
  using ctx = sha256_ctx;
  static constexpr size_t digest_size = SHA256_DIGEST_SIZE;
  static void init(ctx *c) { sha256_init(c); }
  static void update(ctx *c, const void *d, size_t n) { sha256_update(c, d, n); }
  static void final(ctx *c, u8 *out) { sha256_final(c, out); }
};

// One constant serves all three variants, and it must match the size of the opad arrays in the
// contexts.
constexpr size_t hmac_block = 64;

// H is named by the caller and C is deduced from ctx; the hash member of C must be of the type
// H::ctx.
template <typename H, typename C>
void hmac_init(C *ctx, const void *key, size_t key_length) {
  // Zero-filled so that a short key, or the digest of a long one, is already padded to the full
  // block.
  u8 pad[hmac_block] = {0};
  if (key_length > hmac_block) {
    // The context's own hash is borrowed to digest the long key, then started again below for the
    // message.
    H::init(&ctx->hash);
    H::update(&ctx->hash, key, key_length);
    H::final(&ctx->hash, pad);
    secure_memzero(&ctx->hash, sizeof(ctx->hash));
  } else if (key_length) {
    memcpy(pad, key, key_length);
  }
  for (size_t i = 0; i < hmac_block; i++) {
    // opad must be taken before the next line changes pad[i], as both derive from the plain key
    // byte.
    ctx->opad[i] = pad[i] ^ 0x5c;
    pad[i] ^= 0x36;
  }
  H::init(&ctx->hash);
  H::update(&ctx->hash, pad, hmac_block);
  secure_memzero(pad, sizeof(pad));
}

template <typename H, typename C>
void hmac_final(C *ctx, u8 *mac) {
  u8 inner[H::digest_size];
  H::final(&ctx->hash, inner);
  // The same hash object now serves the outer pass, so it has to be restarted; md5_final, for one,
  // leaves it wiped.
  H::init(&ctx->hash);
  H::update(&ctx->hash, ctx->opad, hmac_block);
  H::update(&ctx->hash, inner, sizeof(inner));
  H::final(&ctx->hash, mac);
  secure_memzero(inner, sizeof(inner));
  secure_memzero(ctx, sizeof(*ctx));
}

}  // namespace

void hmac_md5_init(struct hmac_md5_ctx *ctx, const void *key, size_t key_length) {
  hmac_init<md5_hash>(ctx, key, key_length);
}
void hmac_md5_update(struct hmac_md5_ctx *ctx, const void *data, size_t length) {
  md5_update(&ctx->hash, data, length);
}
void hmac_md5_final(struct hmac_md5_ctx *ctx, u8 *mac) { hmac_final<md5_hash>(ctx, mac); }

void hmac_sha1_init(struct hmac_sha1_ctx *ctx, const void *key, size_t key_length) {
  hmac_init<sha1_hash>(ctx, key, key_length);
}
void hmac_sha1_update(struct hmac_sha1_ctx *ctx, const void *data, size_t length) {
  sha1_update(&ctx->hash, data, length);
}
void hmac_sha1_final(struct hmac_sha1_ctx *ctx, u8 *mac) { hmac_final<sha1_hash>(ctx, mac); }

void hmac_sha256_init(struct hmac_sha256_ctx *ctx, const void *key, size_t key_length) {
  hmac_init<sha256_hash>(ctx, key, key_length);
}
void hmac_sha256_update(struct hmac_sha256_ctx *ctx, const void *data, size_t length) {
  sha256_update(&ctx->hash, data, length);
}
void hmac_sha256_final(struct hmac_sha256_ctx *ctx, u8 *mac) { hmac_final<sha256_hash>(ctx, mac); }

#include "crypto/pbkdf2.h"

#include <cstring>

#include "crypto/hmac.h"
#include "crypto/secure.h"

static inline void store_be32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// The chaining words as the 20 digest bytes.
static inline void sha1_store(u8 *out, const u32 *state) {
  for (int i = 0; i < 5; i++)
    store_be32(out + 4 * i, state[i]);
}

void pbkdf2_sha1(u8 *output, size_t output_length, const char *password, const u8 *salt, size_t salt_length,
                 u32 iterations) {
  if (output_length == 0)
    return;
  struct hmac_sha1_ctx keyed;
  hmac_sha1_init(&keyed, password, strlen(password));

  // Every iteration after the first hashes a 20-byte message behind one key
  // block, inner and outer alike: start both hashes from their states after
  // the key block and run one block function each over a padded block.
  u32 inner[5], outer[5];
  memcpy(inner, keyed.hash.state, sizeof(inner));
  struct sha1_ctx o;
  sha1_init(&o);
  sha1_transform(o.state, keyed.opad);
  memcpy(outer, o.state, sizeof(outer));
  u8 block[64] = {0};
  block[20] = 0x80;
  block[62] = (64 + 20) * 8 >> 8;
  block[63] = static_cast<u8>((64 + 20) * 8);

  u8 u[20], t[20];
  for (u32 index = 1; output_length; index++) {
    struct hmac_sha1_ctx c = keyed;
    u8 be[4];
    store_be32(be, index);
    hmac_sha1_update(&c, salt, salt_length);
    hmac_sha1_update(&c, be, sizeof(be));
    hmac_sha1_final(&c, u);
    memcpy(t, u, sizeof(t));
    for (u32 j = 2; j <= iterations; j++) {
      u32 st[5];
      memcpy(block, u, 20);
      memcpy(st, inner, sizeof(st));
      sha1_transform(st, block);
      sha1_store(block, st);
      memcpy(st, outer, sizeof(st));
      sha1_transform(st, block);
      sha1_store(u, st);
      for (int k = 0; k < 20; k++)
        t[k] ^= u[k];
      secure_memzero(st, sizeof(st));
    }
    size_t n = output_length < sizeof(t) ? output_length : sizeof(t);
    memcpy(output, t, n);
    output += n;
    output_length -= n;
  }
  secure_memzero(&keyed, sizeof(keyed));
  secure_memzero(&o, sizeof(o));
  secure_memzero(inner, sizeof(inner));
  secure_memzero(outer, sizeof(outer));
  secure_memzero(block, sizeof(block));
  secure_memzero(u, sizeof(u));
  secure_memzero(t, sizeof(t));
}

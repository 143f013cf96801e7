/*
 * Computes a 16-byte CMAC tag over data that arrives in pieces of any length. After init, update
 * chains blocks through x but holds the latest 1 to 16 bytes back in block, and final masks those
 * with a subkey and encrypts once more. The state keeps no key, so update and final must be given
 * the same expanded one.
 */
#include "crypto/aes_cmac.h"

#include <cstring>

#include "crypto/secure.h"

static inline void xor16(u8 *dst, const u8 *src) {
  for (int i = 0; i < 16; i++)
    dst[i] ^= src[i];
}

// Doubling in GF(2^128) with the CMAC polynomial.
static void aes_cmac__double(u8 *out, const u8 *in) {
  u8 carry = in[0] >> 7;
  for (int i = 0; i < 15; i++)
    out[i] = static_cast<u8>(in[i] << 1 | in[i + 1] >> 7);
  out[15] = static_cast<u8>(in[15] << 1);
  if (carry)
    out[15] ^= 0x87;
}

void aes_cmac_init(struct aes_cmac *state) { memset(state, 0, sizeof(*state)); }

void aes_cmac_update(const struct aes_key *key, struct aes_cmac *state, const void *data, size_t length) {
  if (length == 0)
    return;
  const u8 *bytes = static_cast<const u8 *>(data);
  size_t n = 16 - state->used;
  if (n > length)
    n = length;
  memcpy(state->block + state->used, bytes, n);
  state->used = static_cast<u8>(state->used + n);
  bytes += n;
  length -= n;
  // The last block is processed only in the final, with its subkey: a full
  // block is chained only once more input follows it.
  if (length == 0)
    return;
  xor16(state->x, state->block);
  aes_ops.encrypt(key, state->x, state->x);
  // Strictly greater than 16, so that 32 remaining bytes chain one block and leave a full one
  // waiting.
  for (; length > 16; bytes += 16, length -= 16) {
    xor16(state->x, bytes);
    aes_ops.encrypt(key, state->x, state->x);
  }
  memcpy(state->block, bytes, length);
  state->used = static_cast<u8>(length);
}

void aes_cmac_final(const struct aes_key *key, struct aes_cmac *state, u8 *tag) {
  u8 l[16] = {0}, k[16];
  aes_ops.encrypt(key, l, l);
  aes_cmac__double(k, l);  // K1
  // Also taken for an empty message, where used is 0 and the block becomes 0x80 followed by 15
  // zeros.
  if (state->used < 16) {
    aes_cmac__double(l, k);  // K2
    memcpy(k, l, 16);
    state->block[state->used] = 0x80;
    memset(state->block + state->used + 1, 0, 15 - state->used);
  }
  xor16(state->block, k);
  xor16(state->x, state->block);
  aes_ops.encrypt(key, state->x, tag);
  secure_memzero(l, sizeof(l));
  secure_memzero(k, sizeof(k));
  secure_memzero(state, sizeof(*state));
}

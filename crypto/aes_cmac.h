// AES-128-CMAC (RFC 4493). The caller keeps the expanded key beside the
// state and truncates the tag when it needs fewer than 16 bytes.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "crypto/aes.h"

struct aes_cmac {
  u8 x[16];      // chaining value
  u8 block[16];  // last block not yet processed, possibly complete
  u8 used;       // bytes held in block, 0..16
};
static_assert(sizeof(struct aes_cmac) == 33);

// Expand the CMAC key; the set-key operation of aes_ops.
static inline int aes_cmac_setkey(struct aes_key *key, const u8 *cipher_key) {
  return aes_ops.setkey(key, cipher_key);
}

void aes_cmac_init(struct aes_cmac *state);
void aes_cmac_update(const struct aes_key *key, struct aes_cmac *state, const void *data, size_t length);
// Write the 16-byte tag and wipe the state.
void aes_cmac_final(const struct aes_key *key, struct aes_cmac *state, u8 *tag);

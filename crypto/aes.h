// AES-128 forward cipher (FIPS 197), table-driven. The system only ever
// encrypts: CMAC, CCM and key wrap need no inverse cipher.
#pragma once

#include "basetypes.h"

// Expanded AES-128 key: 11 round keys of four words, the first being the
// cipher key itself.
struct aes_key {
  u32 rk[11][4];  // round keys, word 0 holding the first four key bytes big-endian
};
static_assert(sizeof(struct aes_key) == 176);

// The process-wide AES operations; every AES user calls through aes_ops so
// that the implementation is chosen in one place.
struct aes_impl {
  // Encrypt one 16-byte block; in and out may be the same buffer.
  void (*encrypt)(const struct aes_key *key, const u8 *in, u8 *out);
  // Fill the schedule from a 16-byte key; returns the number of rounds (10).
  int (*setkey)(struct aes_key *key, const u8 *cipher_key);
};

extern const struct aes_impl aes_ops;

// The table-driven implementation behind aes_ops.
void aes_encrypt(const struct aes_key *key, const u8 *in, u8 *out);
int aes_expand_key(struct aes_key *key, const u8 *cipher_key);
int aes_setkey(struct aes_key *key, const u8 *cipher_key);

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
// that the implementation is chosen in one place. Every implementation reads
// and writes the same key schedule, so a schedule made before a change of
// implementation stays usable after it.
struct aes_impl {
  // Encrypt one 16-byte block; in and out may be the same buffer.
  void (*encrypt)(const struct aes_key *key, const u8 *in, u8 *out);
  // Fill the schedule from a 16-byte key; returns the number of rounds (10).
  int (*setkey)(struct aes_key *key, const u8 *cipher_key);
};

// The active implementation; the table-driven one until start-up chooses.
extern struct aes_impl aes_ops;

// The table-driven implementation, for every processor.
extern const struct aes_impl aes_table_ops;
void aes_encrypt(const struct aes_key *key, const u8 *in, u8 *out);
int aes_expand_key(struct aes_key *key, const u8 *cipher_key);
int aes_setkey(struct aes_key *key, const u8 *cipher_key);

// The implementation with the processor's AES instructions (x86 AES-NI);
// usable only when aes_ni_available() says so.
extern const struct aes_impl aes_ni_ops;
bool aes_ni_available();

// Choose the implementation: the fastest that the processor runs. Called at
// start-up before keys are installed (calling it later is harmless).
// Returns the name of the chosen one: "AES-NI" or "table".
const char *aes_select();
// Make the table-driven implementation the active one.
void aes_select_table();
// Make the AES-NI implementation the active one: 0, or -1 with ENOTSUP when
// the processor lacks it (nothing changes).
int aes_select_ni();

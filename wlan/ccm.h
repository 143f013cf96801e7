// AES-CCM (NIST SP 800-38C, RFC 3610) over the AES operations of aes_ops:
// counter-mode encryption with a CBC-MAC over the nonce, the additional
// authenticated data (AAD) and the message. Offered one-shot for data in one
// buffer and as start / update / finish for data in pieces (the fragments of
// a packet); the pieces may be split anywhere.
//
// Parameters: nonce of 7 to 13 bytes (the message length then takes the
// other 15 - nonce length bytes of the first block), tag of 4 to 16 bytes
// (even), AAD shorter than 65280 bytes (its length in two bytes). Breaking
// them is a caller's fault and stops the process.
#pragma once

#include <cstddef>

#include "basetypes.h"

struct aes_key;

// Streaming state between the calls for one message; the caller keeps it.
struct ccm_state {
  u8 a[16];          // counter block: flags, nonce, block counter
  u8 s0[16];         // the encrypted first counter block, kept for the tag
  u8 keystream[16];  // keystream of the current block
  u8 x[16];          // CBC-MAC value
  u32 processed;     // message bytes processed so far
  u32 counter;       // next block counter
  u32 length;        // message length given at the start
};

// Expand a 16-byte key into the schedule: 0, or -1 with EINVAL when the AES
// operations do not give AES-128's ten rounds.
int ccm_setkey(struct aes_key *key, const u8 *cipher_key);
// Wipe the schedule.
void ccm_wipe(struct aes_key *key);

// Begin a message of message_length bytes: the first block and the AAD go
// into the CBC-MAC, the counter starts.
void ccm_start(const struct aes_key *key, struct ccm_state *state, const u8 *nonce, size_t nonce_length,
               const u8 *aad, size_t aad_length, size_t tag_length, size_t message_length);
// Encrypt or decrypt the next bytes of the message in place.
void ccm_encrypt_update(const struct aes_key *key, struct ccm_state *state, u8 *data, size_t length);
void ccm_decrypt_update(const struct aes_key *key, struct ccm_state *state, u8 *data, size_t length);
// End the message: write the tag, or compare the received one in constant
// time (0 when it matches, else -1 with EBADMSG). Both wipe the state.
void ccm_encrypt_finish(const struct aes_key *key, struct ccm_state *state, u8 *tag, size_t tag_length);
int ccm_decrypt_finish(const struct aes_key *key, struct ccm_state *state, const u8 *tag, size_t tag_length);

// One message in one buffer: start, update over all of it, finish.
void ccm_encrypt(const struct aes_key *key, const u8 *nonce, size_t nonce_length, const u8 *aad, size_t aad_length,
                 u8 *tag, size_t tag_length, u8 *data, size_t data_length);
int ccm_decrypt(const struct aes_key *key, const u8 *nonce, size_t nonce_length, const u8 *aad, size_t aad_length,
                const u8 *tag, size_t tag_length, u8 *data, size_t data_length);

// The CCM operations that CCMP calls, in this order.
struct ccm_impl {
  int (*decrypt)(const struct aes_key *key, const u8 *nonce, size_t nonce_length, const u8 *aad, size_t aad_length,
                 const u8 *tag, size_t tag_length, u8 *data, size_t data_length);
  int (*decrypt_finish)(const struct aes_key *key, struct ccm_state *state, const u8 *tag, size_t tag_length);
  void (*decrypt_start)(const struct aes_key *key, struct ccm_state *state, const u8 *nonce, size_t nonce_length,
                        const u8 *aad, size_t aad_length, size_t tag_length, size_t message_length);
  void (*decrypt_update)(const struct aes_key *key, struct ccm_state *state, u8 *data, size_t length);
  void (*encrypt)(const struct aes_key *key, const u8 *nonce, size_t nonce_length, const u8 *aad, size_t aad_length,
                  u8 *tag, size_t tag_length, u8 *data, size_t data_length);
  void (*encrypt_finish)(const struct aes_key *key, struct ccm_state *state, u8 *tag, size_t tag_length);
  void (*encrypt_start)(const struct aes_key *key, struct ccm_state *state, const u8 *nonce, size_t nonce_length,
                        const u8 *aad, size_t aad_length, size_t tag_length, size_t message_length);
  void (*encrypt_update)(const struct aes_key *key, struct ccm_state *state, u8 *data, size_t length);
  int (*setkey)(struct aes_key *key, const u8 *cipher_key);
  void (*wipe)(struct aes_key *key);
};

extern const struct ccm_impl ccm_ops;

// RC4, the WEP/TKIP stream cipher, with passes that fuse it with the
// IEEE 802.3 CRC-32 of the plaintext so that a payload is read once.
#pragma once

#include <cstddef>

#include "basetypes.h"

struct rc4 {
  u8 s[256];  // the permutation
  u32 i, j;   // stream indices, 0..255
};

// Key schedule over key bytes taken cyclically, then drop keystream bytes
// generated and thrown away (TKIP drops none).
void rc4_init(struct rc4 *state, const u8 *key, size_t key_length, size_t drop);
// XOR the buffer in place with the next keystream bytes.
void rc4_crypt(struct rc4 *state, u8 *buffer, size_t length);

// The crc argument and result are finished CRC-32 values: start with 0 and
// pass each result into the next call; after the last piece the value is the
// CRC-32 of all pieces together.
// CRC over each plaintext byte, then encrypt it in place.
u32 rc4_encrypt_crc32(struct rc4 *state, u32 crc, u8 *buffer, size_t length);
// Decrypt each byte in place, then CRC over the decrypted byte.
u32 rc4_decrypt_crc32(struct rc4 *state, u32 crc, u8 *buffer, size_t length);

// AES key wrap (RFC 3394) with a 128-bit key-encryption key. Only the
// wrapping direction exists.
#pragma once

#include <cstddef>

#include "basetypes.h"

// Wrap in place: the buffer holds the plaintext in its first 8 * n bytes
// and must have room for 8 * (n + 1); it then holds the ciphertext.
void aes_key_wrap(u8 *buffer, size_t n, const u8 *kek);

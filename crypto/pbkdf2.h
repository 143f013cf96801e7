// PBKDF2 with HMAC-SHA1 (PKCS #5 v2.0, RFC 8018).
#pragma once

#include <cstddef>

#include "basetypes.h"

// Derive output_length bytes from the NUL-terminated password and the salt.
// An iteration count of 0 or 1 gives the first HMAC alone.
void pbkdf2_sha1(u8 *output, size_t output_length, const char *password, const u8 *salt, size_t salt_length,
                 u32 iterations);

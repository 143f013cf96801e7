// Wiping secrets and comparing integrity codes without leaking timing.
#pragma once

#include <cstddef>

#include "basetypes.h"

// Set length bytes to zero in a way the compiler cannot drop, even when the
// buffer is freed or goes out of scope right afterwards.
void secure_memzero(void *buffer, size_t length);

// Compare two byte ranges in time that does not depend on where they differ:
// returns the OR of the XORs of all byte pairs, so 0 exactly when the ranges
// are equal (and for length 0).
int secure_memcmp(const void *a, const void *b, size_t length);

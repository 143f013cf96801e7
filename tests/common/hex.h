// Hex text and random bytes for test vectors.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "basetypes.h"

// The bytes of hex text; spaces between byte pairs are skipped.
std::vector<u8> unhex(const std::string &text);
// Lower-case hex text of bytes.
std::string hex(const u8 *bytes, size_t length);
std::vector<u8> random_bytes(std::mt19937 &rng, size_t length);

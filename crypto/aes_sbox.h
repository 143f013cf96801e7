// The AES S-box and GF(2^8) doubling, computed at compile time from their
// definitions in FIPS 197; shared by AES and the TKIP key mixing.
#pragma once

#include <array>

#include "basetypes.h"

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr u8 gf256_mul2(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr u8 gf256_mul(u8 a, u8 b) {
  u8 r = 0;
  for (; b; b >>= 1, a = gf256_mul2(a))
    if (b & 1)
      r ^= a;
  return r;
}

// Multiplicative inverse followed by the affine map.
constexpr std::array<u8, 256> aes_sbox_make() {
  auto rotl8 = [](u8 x, int n) { return static_cast<u8>((x << n) | (x >> (8 - n))); };
  std::array<u8, 256> s{};
  for (int x = 0; x < 256; x++) {
    u8 inv = 0;
    if (x)
      for (int y = 1; y < 256; y++)
        if (gf256_mul(static_cast<u8>(x), static_cast<u8>(y)) == 1) {
          inv = static_cast<u8>(y);
          break;
        }
    s[x] = static_cast<u8>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return s;
}

inline constexpr std::array<u8, 256> aes_sbox = aes_sbox_make();
static_assert(aes_sbox[0x00] == 0x63 && aes_sbox[0x01] == 0x7c && aes_sbox[0x53] == 0xed && aes_sbox[0xff] == 0x16);

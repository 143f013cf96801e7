/*
 * Generates the RC4 keystream and XORs it over buffers, alone or in one pass with a table-driven
 * CRC-32. rc4_init must run first; after that each pass takes up the stream where the last one
 * stopped, because i and j are written back at its end, so data must be processed in stream order.
 */
#include "crypto/rc4.h"

#include <array>
#include <cassert>

namespace {

// Table of the reflected CRC-32 polynomial, one entry per byte value.
constexpr std::array<u32, 256> make_crc32_table() {
  std::array<u32, 256> t{};
  for (u32 n = 0; n < 256; n++) {
    u32 c = n;
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

constexpr std::array<u32, 256> crc32_table = make_crc32_table();
static_assert(crc32_table[1] == 0x77073096 && crc32_table[255] == 0x2d02ef8d);

}  // namespace

void rc4_init(struct rc4 *state, const u8 *key, size_t key_length, size_t drop) {
  assert(key_length > 0);
  u8 *s = state->s;
  for (int n = 0; n < 256; n++)
    s[n] = static_cast<u8>(n);
  u8 j = 0;
  size_t k = 0;
  for (int n = 0; n < 256; n++) {
    // j wraps modulo 256, which keeps it a valid index into s.
    j = static_cast<u8>(j + s[n] + key[k]);
    if (++k == key_length)
      k = 0;
    u8 t = s[n];
    s[n] = s[j];
    s[j] = t;
  }
  state->i = 0;
  state->j = 0;
  // Dropped bytes advance the generator exactly like encrypted ones.
  u8 scratch[64];
  while (drop) {
    size_t n = drop < sizeof(scratch) ? drop : sizeof(scratch);
    rc4_crypt(state, scratch, n);
    drop -= n;
  }
}

// One keystream byte; the indices stay in registers across a whole pass.
static inline u8 rc4__next(u8 *s, u8 &i, u8 &j) {
  i = static_cast<u8>(i + 1);
  u8 si = s[i];
  j = static_cast<u8>(j + si);
  u8 sj = s[j];
  s[i] = sj;
  s[j] = si;
  // The swap leaves the sum of the two entries unchanged, so the saved values can index the output
  // byte.
  return s[static_cast<u8>(si + sj)];
}

void rc4_crypt(struct rc4 *state, u8 *buffer, size_t length) {
  u8 *s = state->s;
  u8 i = static_cast<u8>(state->i), j = static_cast<u8>(state->j);
  for (size_t n = 0; n < length; n++)
    buffer[n] ^= rc4__next(s, i, j);
  state->i = i;
  state->j = j;
}

u32 rc4_encrypt_crc32(struct rc4 *state, u32 crc, u8 *buffer, size_t length) {
  u8 *s = state->s;
  u8 i = static_cast<u8>(state->i), j = static_cast<u8>(state->j);
  // Undo the closing inversion of the previous result to get the running register back; a first
  // crc of 0 becomes all ones.
  u32 c = ~crc;
  for (size_t n = 0; n < length; n++) {
    u8 p = buffer[n];
    c = crc32_table[(c ^ p) & 0xff] ^ (c >> 8);
    buffer[n] = p ^ rc4__next(s, i, j);
  }
  state->i = i;
  state->j = j;
  return ~c;
}

u32 rc4_decrypt_crc32(struct rc4 *state, u32 crc, u8 *buffer, size_t length) {
  u8 *s = state->s;
  u8 i = static_cast<u8>(state->i), j = static_cast<u8>(state->j);
  u32 c = ~crc;
  for (size_t n = 0; n < length; n++) {
    // The CRC has to wait for p here, since buffer[n] still holds ciphertext.
    u8 p = buffer[n] ^ rc4__next(s, i, j);
    buffer[n] = p;
    c = crc32_table[(c ^ p) & 0xff] ^ (c >> 8);
  }
  state->i = i;
  state->j = j;
  return ~c;
}

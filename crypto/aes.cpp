/*
 * Encrypts single 16-byte blocks with AES-128 and expands the key for it. aes_expand_key turns the
 * cipher key into 44 big-endian words, which aes_encrypt XORs into four state words round by
 * round, using lookup tables built at compile time from the S-box. Callers go through aes_ops,
 * which starts on these functions and can be repointed, while aes_table_ops stays constant as the
 * set to return to.
 */
#include "crypto/aes.h"

#include <array>

#include "crypto/aes_sbox.h"

namespace {

// n must lie in 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr u32 rotr32(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

// Round table for byte position n: SubBytes and one MixColumns column, the
// result rotated right by 8n bits.
constexpr std::array<u32, 256> make_te(int n) {
  std::array<u32, 256> t{};
  for (int x = 0; x < 256; x++) {
    u8 s = aes_sbox[x];
    // For x = 0 the S-box gives s = 0x63, its double is 0xc6 and the XOR of both is 0xa5, so w =
    // 0xc66363a5.
    u32 w = static_cast<u32>(gf256_mul2(s)) << 24 | static_cast<u32>(s) << 16 | static_cast<u32>(s) << 8 |
            static_cast<u32>(gf256_mul2(s) ^ s);
    t[x] = n ? rotr32(w, 8 * n) : w;
  }
  return t;
}

constexpr std::array<u32, 256> te0 = make_te(0);
constexpr std::array<u32, 256> te1 = make_te(1);
constexpr std::array<u32, 256> te2 = make_te(2);
constexpr std::array<u32, 256> te3 = make_te(3);
static_assert(te0[0] == 0xc66363a5 && te1[0] == 0xa5c66363);

constexpr u32 rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                          0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

inline u32 load_be32(const u8 *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

inline void store_be32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

inline u32 sub_word(u32 w) {
  return static_cast<u32>(aes_sbox[w >> 24]) << 24 | static_cast<u32>(aes_sbox[(w >> 16) & 0xff]) << 16 |
         static_cast<u32>(aes_sbox[(w >> 8) & 0xff]) << 8 | aes_sbox[w & 0xff];
}

}  // namespace

const struct aes_impl aes_table_ops = {aes_encrypt, aes_setkey};
// Constant-initialised, so that it is usable before any constructor runs.
constinit struct aes_impl aes_ops = {aes_encrypt, aes_setkey};

int aes_expand_key(struct aes_key *key, const u8 *cipher_key) {
  u32 *w = &key->rk[0][0];
  for (int i = 0; i < 4; i++)
    w[i] = load_be32(cipher_key + 4 * i);
  for (int i = 4; i < 44; i++) {
    u32 t = w[i - 1];
    // Every fourth word is rotated left by one byte, substituted and given a round constant; i = 4
    // takes rcon[0] and i = 40 takes rcon[9], the last.
    if (i % 4 == 0)
      t = sub_word((t << 8) | (t >> 24)) ^ rcon[i / 4 - 1];
    w[i] = w[i - 4] ^ t;
  }
  return 10;
}

int aes_setkey(struct aes_key *key, const u8 *cipher_key) { return aes_expand_key(key, cipher_key); }

void aes_encrypt(const struct aes_key *key, const u8 *in, u8 *out) {
  const u32(*rk)[4] = key->rk;
  u32 s0 = load_be32(in) ^ rk[0][0];
  u32 s1 = load_be32(in + 4) ^ rk[0][1];
  u32 s2 = load_be32(in + 8) ^ rk[0][2];
  u32 s3 = load_be32(in + 12) ^ rk[0][3];
  // Rounds 1 to 9: SubBytes, ShiftRows and MixColumns through the tables.
  for (int r = 1; r < 10; r++) {
    // Taking each byte from the next column along performs ShiftRows. All four results need the
    // old state, hence the temporaries.
    u32 t0 = te0[s0 >> 24] ^ te1[(s1 >> 16) & 0xff] ^ te2[(s2 >> 8) & 0xff] ^ te3[s3 & 0xff] ^ rk[r][0];
    u32 t1 = te0[s1 >> 24] ^ te1[(s2 >> 16) & 0xff] ^ te2[(s3 >> 8) & 0xff] ^ te3[s0 & 0xff] ^ rk[r][1];
    u32 t2 = te0[s2 >> 24] ^ te1[(s3 >> 16) & 0xff] ^ te2[(s0 >> 8) & 0xff] ^ te3[s1 & 0xff] ^ rk[r][2];
    u32 t3 = te0[s3 >> 24] ^ te1[(s0 >> 16) & 0xff] ^ te2[(s1 >> 8) & 0xff] ^ te3[s2 & 0xff] ^ rk[r][3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  // Last round: no MixColumns, so the plain S-box.
  auto last = [](u32 a, u32 b, u32 c, u32 d, u32 k) {
    return (static_cast<u32>(aes_sbox[a >> 24]) << 24 | static_cast<u32>(aes_sbox[(b >> 16) & 0xff]) << 16 |
            static_cast<u32>(aes_sbox[(c >> 8) & 0xff]) << 8 | aes_sbox[d & 0xff]) ^
           k;
  };
  // The input was fully loaded into the state words before this first store, so out may overlap
  // in.
  store_be32(out, last(s0, s1, s2, s3, rk[10][0]));
  store_be32(out + 4, last(s1, s2, s3, s0, rk[10][1]));
  store_be32(out + 8, last(s2, s3, s0, s1, rk[10][2]));
  store_be32(out + 12, last(s3, s0, s1, s2, rk[10][3]));
}

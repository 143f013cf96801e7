/*
 * Derives a 16-byte RC4 key per packet from 16-bit additions, XORs, rotations and S-box lookups.
 * Phase 1 depends on the key, the transmitter and iv32 but not on iv16, so its five words can be
 * kept while iv32 stays the same. Phase 2 works on a copy of them when it mixes in iv16 and leaves
 * them unchanged for the next packet.
 */
#include "crypto/tkip.h"

#include <array>

#include "crypto/aes_sbox.h"

namespace {

// The TKIP S-box is built from the AES S-box: entry x is the 16-bit word
// (2 * S[x], 3 * S[x]) in GF(2^8).
constexpr std::array<u16, 256> make_tkip_sbox() {
  std::array<u16, 256> t{};
  for (int x = 0; x < 256; x++) {
    u8 s = aes_sbox[x];
    // For x = 0 the AES entry is 0x63: doubled it is 0xc6, and that XORed with 0x63 is 0xa5,
    // giving 0xc6a5.
    t[x] = static_cast<u16>(gf256_mul2(s) << 8 | (gf256_mul2(s) ^ s));
  }
  return t;
}

constexpr std::array<u16, 256> tkip_sbox = make_tkip_sbox();
static_assert(tkip_sbox[0] == 0xc6a5 && tkip_sbox[1] == 0xf884 && tkip_sbox[255] == 0x2c3a);

// The 16-bit nonlinear substitution: the low byte through the table, the
// high byte through the byte-swapped table.
inline u16 tkip_s(u16 v) {
  u16 hi = tkip_sbox[v >> 8];
  return static_cast<u16>(tkip_sbox[v & 0xff] ^ static_cast<u16>(hi << 8 | hi >> 8));
}

inline u16 mk16(u8 hi, u8 lo) { return static_cast<u16>(hi << 8 | lo); }

// Little-endian 16-bit word n of the temporal key.
inline u16 tk16(const u8 *tk, int n) { return mk16(tk[2 * n + 1], tk[2 * n]); }

inline u16 rotr1(u16 v) { return static_cast<u16>(v >> 1 | v << 15); }

}  // namespace

void tkip_mix_phase1(u16 *p1k, const u8 *transmitter, const u8 *temporal_key, u32 iv32) {
  const u8 *tk = temporal_key;
  p1k[0] = static_cast<u16>(iv32);
  p1k[1] = static_cast<u16>(iv32 >> 16);
  p1k[2] = mk16(transmitter[1], transmitter[0]);
  p1k[3] = mk16(transmitter[3], transmitter[2]);
  p1k[4] = mk16(transmitter[5], transmitter[4]);
  for (int i = 0; i < 8; i++) {
    // j alternates between 0 and 2, so even rounds take key bytes 0, 1, 4, 5, 8, 9, 12 and 13 and
    // odd rounds the other eight.
    int j = 2 * (i & 1);
    // Each line uses the word that the line before has just changed, so their order is fixed.
    p1k[0] = static_cast<u16>(p1k[0] + tkip_s(p1k[4] ^ mk16(tk[1 + j], tk[0 + j])));
    p1k[1] = static_cast<u16>(p1k[1] + tkip_s(p1k[0] ^ mk16(tk[5 + j], tk[4 + j])));
    p1k[2] = static_cast<u16>(p1k[2] + tkip_s(p1k[1] ^ mk16(tk[9 + j], tk[8 + j])));
    p1k[3] = static_cast<u16>(p1k[3] + tkip_s(p1k[2] ^ mk16(tk[13 + j], tk[12 + j])));
    p1k[4] = static_cast<u16>(p1k[4] + tkip_s(p1k[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
  }
}

void tkip_mix_phase2(u8 *rc4_key, const u16 *p1k, const u8 *temporal_key, u16 iv16) {
  const u8 *tk = temporal_key;
  u16 ppk[6];
  for (int i = 0; i < 5; i++)
    ppk[i] = p1k[i];
  ppk[5] = static_cast<u16>(p1k[4] + iv16);

  ppk[0] = static_cast<u16>(ppk[0] + tkip_s(ppk[5] ^ tk16(tk, 0)));
  ppk[1] = static_cast<u16>(ppk[1] + tkip_s(ppk[0] ^ tk16(tk, 1)));
  ppk[2] = static_cast<u16>(ppk[2] + tkip_s(ppk[1] ^ tk16(tk, 2)));
  ppk[3] = static_cast<u16>(ppk[3] + tkip_s(ppk[2] ^ tk16(tk, 3)));
  ppk[4] = static_cast<u16>(ppk[4] + tkip_s(ppk[3] ^ tk16(tk, 4)));
  ppk[5] = static_cast<u16>(ppk[5] + tkip_s(ppk[4] ^ tk16(tk, 5)));

  ppk[0] = static_cast<u16>(ppk[0] + rotr1(ppk[5] ^ tk16(tk, 6)));
  ppk[1] = static_cast<u16>(ppk[1] + rotr1(ppk[0] ^ tk16(tk, 7)));
  ppk[2] = static_cast<u16>(ppk[2] + rotr1(ppk[1]));
  ppk[3] = static_cast<u16>(ppk[3] + rotr1(ppk[2]));
  ppk[4] = static_cast<u16>(ppk[4] + rotr1(ppk[3]));
  ppk[5] = static_cast<u16>(ppk[5] + rotr1(ppk[4]));

  rc4_key[0] = static_cast<u8>(iv16 >> 8);
  // For iv16 = 0x1234 the first three bytes are 0x12, 0x32 and 0x34.
  rc4_key[1] = static_cast<u8>(((iv16 >> 8) | 0x20) & 0x7f);
  rc4_key[2] = static_cast<u8>(iv16);
  // This keeps bits 1 to 8 of the XOR; the cast drops the rest.
  rc4_key[3] = static_cast<u8>((ppk[5] ^ tk16(tk, 0)) >> 1);
  for (int i = 0; i < 6; i++) {
    rc4_key[4 + 2 * i] = static_cast<u8>(ppk[i]);
    rc4_key[5 + 2 * i] = static_cast<u8>(ppk[i] >> 8);
  }
}

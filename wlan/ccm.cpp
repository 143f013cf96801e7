// AES-CCM: CBC-MAC over B0, the AAD and the message, counter-mode
// encryption with A1, A2, ... and the tag as the MAC XOR AES(A0). Whole
// blocks take a word-wide path; a block split between calls is finished
// byte by byte and carried over in the state.
#include "wlan/ccm.h"

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/secure.h"

namespace {

constexpr size_t CCM_BLOCK = 16;
// AAD lengths from 0xff00 on take a longer length encoding, not offered.
constexpr size_t CCM_AAD_MAX = 0xff00;

inline void ccm__aes(const struct aes_key *key, const u8 *in, u8 *out) { aes_ops.encrypt(key, in, out); }

inline u64 load64(const u8 *p) {
  u64 v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline void store64(u8 *p, u64 v) { memcpy(p, &v, sizeof(v)); }

// The counter field of a counter block: its last L bytes, big-endian, where
// L - 1 is in the flags byte. Counters beyond 32 bits are never reached.
inline void ccm__set_counter(u8 *a, u32 counter) {
  size_t l = (a[0] & 7u) + 1;
  for (size_t i = 0; i < l; i++)
    a[15 - i] = i < 4 ? static_cast<u8>(counter >> (8 * i)) : 0;
}

// The keystream block of the block that starts now.
inline void ccm__next_keystream(const struct aes_key *key, struct ccm_state *st) {
  ccm__set_counter(st->a, st->counter++);
  ccm__aes(key, st->a, st->keystream);
}

// A 16-byte block in a vector register, loaded and stored whole, so that
// the AES operations read what was just written from one store.
typedef u64 ccm_block __attribute__((vector_size(16)));
inline ccm_block vload(const u8 *p) {
  ccm_block v;
  memcpy(&v, p, sizeof(v));
  return v;
}
inline void vstore(u8 *p, ccm_block v) { memcpy(p, &v, sizeof(v)); }

// Blocks whose keystream is made ahead, a few at a time: those encryptions
// do not depend on each other or on the MAC, so they overlap, and the MAC's
// chain of encryptions is all that waits. Little-endian hosts: the counter
// goes into the block's last bytes as one byte-swapped word.
constexpr size_t CCM_AHEAD = 4;

template <bool decrypt>
void ccm__blocks(const struct aes_key *key, struct ccm_state *st, u8 *&data, size_t &length) {
  size_t l = (st->a[0] & 7u) + 1;
  u64 hi = load64(st->a), lo = load64(st->a + 8);
  lo = l < 8 ? lo & ((u64{1} << (8 * (8 - l))) - 1) : 0;
  ccm_block x = vload(st->x);
  while (length >= CCM_BLOCK) {
    size_t n = length / CCM_BLOCK < CCM_AHEAD ? length / CCM_BLOCK : CCM_AHEAD;
    alignas(16) u8 ks[CCM_AHEAD][CCM_BLOCK];
    for (size_t i = 0; i < n; i++) {
      vstore(ks[i], ccm_block{hi, lo | __builtin_bswap64(st->counter++)});
      ccm__aes(key, ks[i], ks[i]);
    }
    for (size_t i = 0; i < n; i++, data += CCM_BLOCK, length -= CCM_BLOCK) {
      ccm_block d = vload(data), k = vload(ks[i]);
      ccm_block p = decrypt ? d ^ k : d;
      x ^= p;
      vstore(st->x, x);
      ccm__aes(key, st->x, st->x);
      x = vload(st->x);
      vstore(data, decrypt ? p : d ^ k);
    }
  }
}

// Encrypt (decrypt false) or decrypt bytes of the message in place. The
// MAC always takes the plaintext.
template <bool decrypt>
void ccm__update(const struct aes_key *key, struct ccm_state *st, u8 *data, size_t length) {
  assert(length <= st->length - st->processed);
  size_t at = st->processed % CCM_BLOCK;
  st->processed += static_cast<u32>(length);
  // The rest of a block begun by an earlier call.
  if (at) {
    size_t n = CCM_BLOCK - at < length ? CCM_BLOCK - at : length;
    for (size_t i = 0; i < n; i++, at++) {
      u8 c = data[i];
      u8 p = decrypt ? c ^ st->keystream[at] : c;
      st->x[at] ^= p;
      data[i] = decrypt ? p : c ^ st->keystream[at];
    }
    data += n;
    length -= n;
    if (at < CCM_BLOCK)
      return;
    ccm__aes(key, st->x, st->x);
  }
  // Whole blocks.
  if constexpr (std::endian::native == std::endian::little)
    ccm__blocks<decrypt>(key, st, data, length);
  for (; length >= CCM_BLOCK; data += CCM_BLOCK, length -= CCM_BLOCK) {
    ccm__next_keystream(key, st);
    u64 k0 = load64(st->keystream), k1 = load64(st->keystream + 8);
    u64 d0 = load64(data), d1 = load64(data + 8);
    u64 p0 = decrypt ? d0 ^ k0 : d0, p1 = decrypt ? d1 ^ k1 : d1;
    store64(st->x, load64(st->x) ^ p0);
    store64(st->x + 8, load64(st->x + 8) ^ p1);
    ccm__aes(key, st->x, st->x);
    store64(data, decrypt ? p0 : d0 ^ k0);
    store64(data + 8, decrypt ? p1 : d1 ^ k1);
  }
  // The start of a block that a later call or the finish completes.
  if (length) {
    ccm__next_keystream(key, st);
    for (size_t i = 0; i < length; i++) {
      u8 c = data[i];
      u8 p = decrypt ? c ^ st->keystream[i] : c;
      st->x[i] ^= p;
      data[i] = decrypt ? p : c ^ st->keystream[i];
    }
  }
}

// The tag of the message: the MAC of a last partial block, XOR S0.
void ccm__tag(const struct aes_key *key, struct ccm_state *st, u8 *tag, size_t tag_length) {
  assert(st->processed == st->length);
  if (st->processed % CCM_BLOCK)
    ccm__aes(key, st->x, st->x);
  for (size_t i = 0; i < tag_length; i++)
    tag[i] = st->x[i] ^ st->s0[i];
}

}  // namespace

int ccm_setkey(struct aes_key *key, const u8 *cipher_key) {
  if (unlikely(aes_ops.setkey(key, cipher_key) != 10)) {
    secure_memzero(key, sizeof(*key));
    errno = EINVAL;
    return -1;
  }
  return 0;
}

void ccm_wipe(struct aes_key *key) { secure_memzero(key, sizeof(*key)); }

void ccm_start(const struct aes_key *key, struct ccm_state *st, const u8 *nonce, size_t nonce_length, const u8 *aad,
               size_t aad_length, size_t tag_length, size_t message_length) {
  assert(nonce_length >= 7 && nonce_length <= 13);
  assert(tag_length >= 4 && tag_length <= 16 && tag_length % 2 == 0);
  assert(aad_length < CCM_AAD_MAX);
  size_t l = 15 - nonce_length;
  assert(l >= 4 || message_length < (size_t{1} << (8 * l)));
  assert(message_length <= 0xffffffffu);

  // B0: flags, nonce, message length; X1 = AES(B0).
  u8 *x = st->x;
  x[0] = static_cast<u8>((aad_length ? 64 : 0) | ((tag_length - 2) / 2) << 3 | (l - 1));
  memcpy(x + 1, nonce, nonce_length);
  size_t m = message_length;
  for (size_t i = 0; i < l; i++, m >>= 8)
    x[15 - i] = static_cast<u8>(m);
  ccm__aes(key, x, x);

  // The AAD after its two length bytes, blocks zero-padded.
  if (aad_length) {
    x[0] ^= static_cast<u8>(aad_length >> 8);
    x[1] ^= static_cast<u8>(aad_length);
    size_t at = 2;
    for (size_t i = 0; i < aad_length; i++) {
      x[at++] ^= aad[i];
      if (at == CCM_BLOCK) {
        ccm__aes(key, x, x);
        at = 0;
      }
    }
    if (at)
      ccm__aes(key, x, x);
  }

  // A0 and S0; the message starts with counter 1.
  st->a[0] = static_cast<u8>(l - 1);
  memcpy(st->a + 1, nonce, nonce_length);
  memset(st->a + 1 + nonce_length, 0, l);
  ccm__aes(key, st->a, st->s0);
  st->processed = 0;
  st->counter = 1;
  st->length = static_cast<u32>(message_length);
}

void ccm_encrypt_update(const struct aes_key *key, struct ccm_state *st, u8 *data, size_t length) {
  ccm__update<false>(key, st, data, length);
}

void ccm_decrypt_update(const struct aes_key *key, struct ccm_state *st, u8 *data, size_t length) {
  ccm__update<true>(key, st, data, length);
}

void ccm_encrypt_finish(const struct aes_key *key, struct ccm_state *st, u8 *tag, size_t tag_length) {
  ccm__tag(key, st, tag, tag_length);
  secure_memzero(st, sizeof(*st));
}

int ccm_decrypt_finish(const struct aes_key *key, struct ccm_state *st, const u8 *tag, size_t tag_length) {
  u8 computed[CCM_BLOCK];
  ccm__tag(key, st, computed, tag_length);
  int diff = secure_memcmp(computed, tag, tag_length);
  secure_memzero(computed, sizeof(computed));
  secure_memzero(st, sizeof(*st));
  if (diff) {
    errno = EBADMSG;
    return -1;
  }
  return 0;
}

void ccm_encrypt(const struct aes_key *key, const u8 *nonce, size_t nonce_length, const u8 *aad, size_t aad_length,
                 u8 *tag, size_t tag_length, u8 *data, size_t data_length) {
  struct ccm_state st;
  ccm_start(key, &st, nonce, nonce_length, aad, aad_length, tag_length, data_length);
  ccm_encrypt_update(key, &st, data, data_length);
  ccm_encrypt_finish(key, &st, tag, tag_length);
}

int ccm_decrypt(const struct aes_key *key, const u8 *nonce, size_t nonce_length, const u8 *aad, size_t aad_length,
                const u8 *tag, size_t tag_length, u8 *data, size_t data_length) {
  struct ccm_state st;
  ccm_start(key, &st, nonce, nonce_length, aad, aad_length, tag_length, data_length);
  ccm_decrypt_update(key, &st, data, data_length);
  return ccm_decrypt_finish(key, &st, tag, tag_length);
}

const struct ccm_impl ccm_ops = {
    ccm_decrypt, ccm_decrypt_finish, ccm_start, ccm_decrypt_update, ccm_encrypt,
    ccm_encrypt_finish, ccm_start, ccm_encrypt_update, ccm_setkey, ccm_wipe,
};

// AES-128 encryption with the x86 AES instructions, and the choice of the
// implementation behind aes_ops. The key schedule is the table-driven one's
// (round-key words holding the key bytes big-endian); each round key is
// brought into byte order with one shuffle as it is loaded, which runs beside
// the rounds and keeps the two implementations interchangeable.
#include <cerrno>

#include "crypto/aes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace {

__attribute__((target("aes,ssse3"))) inline __m128i aes_ni_round_key(const struct aes_key *key, int r) {
  // Byte 4w + b of the round key is byte 3 - b of word w in memory.
  const __m128i order = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(key->rk[r])), order);
}

__attribute__((target("aes,ssse3"))) void aes_ni_encrypt(const struct aes_key *key, const u8 *in, u8 *out) {
  __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  s = _mm_xor_si128(s, aes_ni_round_key(key, 0));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 1));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 2));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 3));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 4));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 5));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 6));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 7));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 8));
  s = _mm_aesenc_si128(s, aes_ni_round_key(key, 9));
  s = _mm_aesenclast_si128(s, aes_ni_round_key(key, 10));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), s);
}

}  // namespace

// The schedule is expanded once per key, so the portable expansion serves.
const struct aes_impl aes_ni_ops = {aes_ni_encrypt, aes_setkey};

bool aes_ni_available() {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
    return false;
  return (ecx & bit_AES) && (ecx & bit_SSSE3);
}

#else

// Never selected: the processor has no such instructions.
const struct aes_impl aes_ni_ops = {aes_encrypt, aes_setkey};

bool aes_ni_available() { return false; }

#endif

void aes_select_table() { aes_ops = aes_table_ops; }

int aes_select_ni() {
  if (!aes_ni_available()) {
    errno = ENOTSUP;
    return -1;
  }
  aes_ops = aes_ni_ops;
  return 0;
}

const char *aes_select() {
  if (aes_select_ni() == 0)
    return "AES-NI";
  aes_select_table();
  return "table";
}

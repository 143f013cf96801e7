// RC4 with the fused CRC-32 passes, TKIP key mixing and Michael.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rc4.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/michael.h"
#include "crypto/rc4.h"
#include "crypto/tkip.h"
#include "tests/common/hex.h"

namespace {

// Bit-at-a-time CRC-32 (reflected 0xEDB88320, complemented in and out).
u32 crc32_bitwise(const u8 *data, size_t length) {
  // Starting from all ones and complementing at the end means an empty input gives 0, which is the
  // value the tests pass as the first CRC.
  u32 c = 0xffffffffu;
  for (size_t i = 0; i < length; i++) {
    // In the reflected form the next message bit is bit 0, so a byte is folded into the low end
    // and shifted out to the right.
    c ^= data[i];
    // The term 0u - (c & 1) is a mask: 0 when the bit leaving is 0, 0xffffffff when it is 1, so
    // the polynomial is applied just for set bits without a branch.
    for (int k = 0; k < 8; k++)
      c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// RFC 6229: keystream bytes at several offsets, reached through the drop
// argument of the key schedule.
TEST(Rc4, Rfc6229Keystreams) {
  // The offset is the number of keystream bytes to discard before the 16 bytes in stream; 0 starts
  // at the first byte.
  struct {
    const char *key;
    size_t offset;
    const char *stream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
  };
  for (auto &c : cases) {
    auto key = unhex(c.key);
    struct rc4 state;
    rc4_init(&state, key.data(), key.size(), c.offset);
    // RC4 XORs its keystream into the buffer in place, so encrypting zeros leaves the bare
    // keystream to compare.
    u8 stream[16] = {0};
    rc4_crypt(&state, stream, sizeof(stream));
    EXPECT_EQ(hex(stream, 16), c.stream) << c.key << " at " << c.offset;
  }
}

TEST(Rc4, MatchesOpensslOverKeyLengthsAndPieces) {
  // A fixed seed makes the generator repeat its sequence on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(6229);
  // RC4 takes keys of 1 to 256 bytes; both limits are here, and the data lengths sit on and beside
  // 16 and 64 as well as at 0.
  const size_t key_lengths[] = {1, 5, 13, 16, 32, 255, 256};
  const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 1500, 70000};
  for (size_t key_length : key_lengths) {
    for (size_t length : lengths) {
      auto key = random_bytes(rng, key_length);
      auto data = random_bytes(rng, length);
      std::vector<u8> theirs(length);
      RC4_KEY ref;
      RC4_set_key(&ref, static_cast<int>(key_length), key.data());
      // An empty vector may hand out a null pointer, so the reference is not called for length 0.
      // The loop below makes no call in that case either.
      if (length)
        RC4(&ref, length, data.data(), theirs.data());
      struct rc4 state;
      rc4_init(&state, key.data(), key_length, 0);
      std::vector<u8> ours(data);
      // One state runs through all the pieces, so the keystream has to continue exactly where the
      // last call stopped. A piece may be 0 bytes long, since rng() % 100 gives 0 to 99; such a
      // call must leave the state alone, and the loop simply tries again.
      for (size_t done = 0; done < length;) {
        size_t n = std::min<size_t>(length - done, rng() % 100);
        rc4_crypt(&state, ours.data() + done, n);
        done += n;
      }
      ASSERT_EQ(ours, theirs) << "key length " << key_length << ", length " << length;
    }
  }
}

// The CRC-32 of the nine digits is the well-known check value 0xcbf43926, so this test needs no
// reference code.
TEST(Crc32, CheckValueWholeAndInPieces) {
  const u8 *check = reinterpret_cast<const u8 *>("123456789");
  const u8 key[5] = {1, 2, 3, 4, 5};
  // Splits 0 and 9 make one of the two pieces empty, which must pass the CRC through unchanged.
  for (size_t split : {0, 1, 4, 8, 9}) {
    u8 buffer[9];
    memcpy(buffer, check, 9);
    struct rc4 state;
    rc4_init(&state, key, sizeof(key), 0);
    // The buffer is encrypted in place while the CRC is taken over the plaintext. The returned
    // value is a finished CRC and is handed back as it is to continue with the second piece.
    u32 crc = rc4_encrypt_crc32(&state, 0, buffer, split);
    crc = rc4_encrypt_crc32(&state, crc, buffer + split, 9 - split);
    EXPECT_EQ(crc, 0xcbf43926u) << "split " << split;
    // Decryption needs the same keystream from its start, so the state is keyed again. The pieces
    // are cut at the mirrored place: split 1 encrypts 1 + 8 bytes and decrypts 8 + 1, so a
    // boundary on one side is not repeated on the other.
    rc4_init(&state, key, sizeof(key), 0);
    crc = rc4_decrypt_crc32(&state, 0, buffer, 9 - split);
    crc = rc4_decrypt_crc32(&state, crc, buffer + 9 - split, split);
    EXPECT_EQ(crc, 0xcbf43926u) << "split " << split;
    EXPECT_EQ(memcmp(buffer, check, 9), 0);
  }
}

// The fused passes encrypt exactly like RC4 and compute the CRC of the
// plaintext, across pieces of any size.
TEST(Crc32, FusedPassesMatchReferences) {
  std::mt19937 rng(3926);
  const size_t lengths[] = {0, 1, 3, 15, 16, 17, 63, 64, 65, 1500, 65536 + 3};
  for (size_t length : lengths) {
    auto key = random_bytes(rng, 16);
    auto plain = random_bytes(rng, length);
    std::vector<u8> expected(length);
    RC4_KEY ref;
    RC4_set_key(&ref, 16, key.data());
    if (length)
      RC4(&ref, length, plain.data(), expected.data());

    std::vector<u8> buffer(plain);
    struct rc4 state;
    rc4_init(&state, key.data(), 16, 0);
    u32 crc = 0;
    for (size_t done = 0; done < length;) {
      // Pieces of 0 to 49 bytes fall on both sides of 16 and start at uneven offsets, which
      // exercises the hand-over of both the keystream position and the CRC.
      size_t n = std::min<size_t>(length - done, rng() % 50);
      crc = rc4_encrypt_crc32(&state, crc, buffer.data() + done, n);
      done += n;
    }
    ASSERT_EQ(crc, crc32_bitwise(plain.data(), length)) << "length " << length;
    ASSERT_EQ(buffer, expected) << "length " << length;

    // Keying again rewinds the keystream; going on with the used state would decrypt with later
    // bytes.
    rc4_init(&state, key.data(), 16, 0);
    u32 back = 0;
    for (size_t done = 0; done < length;) {
      size_t n = std::min<size_t>(length - done, rng() % 50);
      back = rc4_decrypt_crc32(&state, back, buffer.data() + done, n);
      done += n;
    }
    // Equal values show that the decrypting pass takes its CRC over the recovered plaintext and
    // not over the ciphertext it reads.
    EXPECT_EQ(back, crc) << "length " << length;
    EXPECT_EQ(buffer, plain) << "length " << length;
  }
}

// The TKIP key-mixing test vectors of IEEE 802.11.
TEST(Tkip, KeyMixingVectors) {
  // Each row holds the inputs of both phases and their expected results: p1k after phase 1,
  // rc4_key after phase 2.
  struct {
    const char *ta, *tk;
    u32 iv32;
    u16 p1k[5];
    u16 iv16;
    const char *rc4_key;
  } cases[] = {
      {"102233445566", "000102030405060708090a0b0c0d0e0f", 0x00000000, {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8},
       0x0000, "00200033ea8d2f60ca6d1374234a660b"},
      {"102233445566", "000102030405060708090a0b0c0d0e0f", 0x00000000, {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8},
       0x0001, "00200190ffdc314389a9d9d074fd20aa"},
      {"102233445566", "000102030405060708090a0b0c0d0e0f", 0x00000000, {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8},
       0x0002, "00200289b2461a99d5b34b96ae0b13c6"},
      {"64f2eaeddc25", "63893b250840b8ae0bd0fa7e61d2783e", 0x20dcfd43, {0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1},
       0xffff, "ff7fff93810fc6e58f5dd326251544ce"},
      {"64f2eaeddc25", "63893b250840b8ae0bd0fa7e61d2783e", 0x20dcfd44, {0x5a5d, 0x73a8, 0xa859, 0x2ec1, 0xdc8b},
       0x0000, "002000498ca471fcfbfaa16e3610f005"},
  };
  // Phase 1 does not take IV16, so the first three rows share one p1k. The last two rows step over
  // the wrap of IV16 from 0xffff to 0x0000, where IV32 goes up by one and p1k changes.
  for (auto &c : cases) {
    auto ta = unhex(c.ta), tk = unhex(c.tk);
    u16 p1k[5];
    tkip_mix_phase1(p1k, ta.data(), tk.data(), c.iv32);
    for (int i = 0; i < 5; i++)
      EXPECT_EQ(p1k[i], c.p1k[i]) << "P1K word " << i << ", IV32 " << c.iv32;
    u8 key[16];
    // Phase 2 is fed the computed p1k, so an error in phase 1 shows here too. The first three key
    // bytes come from IV16 alone: high byte, high byte with 0x20 set and 0x80 cleared, low byte.
    // For 0xffff that is ff 7f ff, for 0x0001 it is 00 20 01.
    tkip_mix_phase2(key, p1k, tk.data(), c.iv16);
    EXPECT_EQ(hex(key, 16), c.rc4_key) << "IV32 " << c.iv32 << ", IV16 " << c.iv16;
  }
}

// The Michael test vectors of IEEE 802.11: each MIC is the key of the next.
TEST(Michael, ChainedVectors) {
  struct {
    const char *message;
    const char *mic;
  } cases[] = {
      {"", "82925c1ca1d130b8"},     {"M", "434721ca40639b3f"},    {"Mi", "e8f9becae97e5d29"},
      {"Mic", "90038fc6cf13c1db"}, {"Mich", "d55e100510128986"}, {"Michael", "0a942b124ecaa546"},
  };
  // The key is replaced at the end of each round, so the rows depend on their order; moving or
  // removing one breaks those after it.
  u8 key[8] = {0};
  for (auto &c : cases) {
    struct michael_ctx ctx;
    michael_init(&ctx, key);
    michael_update(&ctx, c.message, strlen(c.message));
    u8 mic[8];
    michael_final(&ctx, mic);
    EXPECT_EQ(hex(mic, 8), c.mic) << '"' << c.message << '"';

    // Byte by byte gives the same code.
    michael_init(&ctx, key);
    // For the empty message this loop makes no update call, so finalising straight after
    // initialising is covered as well.
    for (const char *p = c.message; *p; p++)
      michael_update(&ctx, p, 1);
    michael_final(&ctx, mic);
    EXPECT_EQ(hex(mic, 8), c.mic) << '"' << c.message << "\" byte by byte";
    memcpy(key, mic, 8);
  }
}

// Any split of a message gives the MIC of the whole.
TEST(Michael, PiecesMatchWhole) {
  std::mt19937 rng(8021);
  // Michael works on 4-byte words, hence the lengths just below, on and above multiples of 4.
  for (size_t length : {1, 3, 4, 5, 7, 8, 9, 63, 64, 65, 1500}) {
    auto key = random_bytes(rng, 8);
    auto data = random_bytes(rng, length);
    struct michael_ctx ctx;
    u8 whole[8], pieces[8];
    michael_init(&ctx, key.data());
    michael_update(&ctx, data.data(), length);
    michael_final(&ctx, whole);
    michael_init(&ctx, key.data());
    for (size_t done = 0; done < length;) {
      // Pieces of 0 to 6 bytes leave partial words between calls, which the context has to hold
      // until the rest arrives.
      size_t n = std::min<size_t>(length - done, rng() % 7);
      michael_update(&ctx, data.data() + done, n);
      done += n;
    }
    michael_final(&ctx, pieces);
    EXPECT_EQ(hex(pieces, 8), hex(whole, 8)) << "length " << length;
  }
}

}  // namespace

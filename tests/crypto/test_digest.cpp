// SHA-1, SHA-256, MD5, HMAC and PBKDF2: published vectors and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "tests/common/hex.h"

namespace {

// Checks SHA-1, SHA-256, MD5, their HMACs and PBKDF2 against published vectors and against
// OpenSSL. Digest tests mostly go through the digests table and HMAC tests through hmac_of, and
// both take a message as a list of pointer and length pieces, so one path serves whole and split
// input. The pieces only point into buffers of the caller, which must outlive the call. Results
// are compared as hex text. Wipe tests inspect the contexts after the final, with all_zero looking
// at every byte of an object, padding included.
template <typename T>
bool all_zero(const T &object) {
  const u8 *p = reinterpret_cast<const u8 *>(&object);
  for (size_t i = 0; i < sizeof(object); i++)
    if (p[i])
      return false;
  return true;
}

// Our three digests behind one interface, with their OpenSSL counterparts.
struct digest_kind {
  const char *name;
  size_t size;
  // Hashes the pieces in order as one message and returns the digest as hex.
  std::string (*ours)(const std::vector<std::pair<const u8 *, size_t>> &pieces);
  // A function rather than a value, matching OpenSSL's EVP_sha1 and its siblings, which hand out
  // the descriptor when called.
  const EVP_MD *(*theirs)();
};

// The digest functions are template arguments, so each instance is an ordinary function with the
// signature the table needs. Final has a type parameter of its own, which lets its exact signature
// differ between digests as long as it accepts the context and a byte buffer. N is the digest size
// in bytes and must match what Final writes, as it sizes the output array.
template <typename C, void (*Init)(C *), void (*Update)(C *, const void *, size_t), typename F, F Final, size_t N>
std::string digest_of(const std::vector<std::pair<const u8 *, size_t>> &pieces) {
  C ctx;
  Init(&ctx);
  // An empty list skips the loop and yields the digest of the empty message.
  for (auto &[p, n] : pieces)
    Update(&ctx, p, n);
  u8 out[N];
  Final(&ctx, out);
  return hex(out, N);
}

// The order is fixed: tests use 0 for SHA-1, 1 for SHA-256 and 2 for MD5 as indexes, and the
// expected values in MillionA follow the same order.
const digest_kind digests[] = {
    {"SHA-1", 20, digest_of<sha1_ctx, sha1_init, sha1_update, decltype(&sha1_final), sha1_final, 20>, EVP_sha1},
    {"SHA-256", 32,
     digest_of<sha256_ctx, sha256_init, sha256_update, decltype(&sha256_final), sha256_final, 32>, EVP_sha256},
    {"MD5", 16, digest_of<md5_ctx, md5_init, md5_update, decltype(&md5_final), md5_final, 16>, EVP_md5},
};

// The whole text as one piece. An empty text still makes one update call, with length 0.
std::string digest_text(const digest_kind &kind, const std::string &text) {
  return kind.ours({{reinterpret_cast<const u8 *>(text.data()), text.size()}});
}

TEST(Digest, PublishedExamples) {
  // 56 bytes. With the 0x80 marker and the 8-byte length the message needs 65 bytes, one more than
  // a block holds, so padding runs into a second block.
  const std::string two_block_sha = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct {
    // Index into digests.
    int kind;
    std::string message;
    const char *digest;
  } cases[] = {
      // FIPS 180-4 examples: one block, two blocks.
      {0, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {0, two_block_sha, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {0, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {1, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {1, two_block_sha, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {1, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // RFC 1321 test suite.
      {2, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {2, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {2, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {2, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {2, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {2, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {2, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto &c : cases)
    EXPECT_EQ(digest_text(digests[c.kind], c.message), c.digest) << digests[c.kind].name << " \"" << c.message << '"';
}

// One million 'a', fed in 1000 pieces of 1000 bytes.
TEST(Digest, MillionA) {
  const char *expected[] = {"34aa973cd4c4daa4f61eeb2bdbad27316534016f",
                            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
                            "7707d6ae4e027c70eea2a935c2296f21"};
  // 1000 is 15 blocks of 64 and 40 bytes over, so successive pieces start at different offsets
  // within a block.
  std::vector<u8> chunk(1000, 'a');
  // All the pieces refer to the same chunk, so the million bytes are never held in memory.
  std::vector<std::pair<const u8 *, size_t>> pieces(1000, {chunk.data(), chunk.size()});
  for (int k = 0; k < 3; k++)
    EXPECT_EQ(digests[k].ours(pieces), expected[k]) << digests[k].name;
}

TEST(Digest, MatchesOpensslOverLengthsAndSplits) {
  std::mt19937 rng(1804);
  // 55 is the longest message whose padding fits in the same block, since 55 + 1 + 8 = 64; 56
  // forces another block. 119 and 120 are the same pair one block later, and the others surround
  // multiples of the block size.
  const size_t lengths[] = {0, 1, 15, 16, 17, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 100003};
  for (auto &kind : digests) {
    for (size_t length : lengths) {
      auto data = random_bytes(rng, length);
      std::vector<std::pair<const u8 *, size_t>> pieces;
      for (size_t done = 0; done < length;) {
        // Pieces of 0 to 129 bytes, limited to the rest of the data. The larger ones can complete
        // a partly filled block and still contain a whole one.
        size_t n = std::min<size_t>(length - done, rng() % 130);
        pieces.push_back({data.data() + done, n});
        done += n;
      }
      u8 expected[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      ASSERT_EQ(EVP_Digest(data.data(), length, expected, &n, kind.theirs(), nullptr), 1);
      // Confirms that the size in the table is the one OpenSSL reports for its counterpart.
      ASSERT_EQ(n, kind.size);
      ASSERT_EQ(kind.ours(pieces), hex(expected, n)) << kind.name << ", length " << length;
    }
  }
}

// After the final no trace of the message stays in the SHA-1 and MD5
// contexts; SHA-256 leaves its context as it was, so hashing can go on.
TEST(Digest, FinalLeavesContext) {
  const std::string first(70, 'm');  // spans a block boundary
  const u8 *one = reinterpret_cast<const u8 *>(first.data());
  const u8 *two = reinterpret_cast<const u8 *>("second");
  u8 out[32];

  // The two contexts hash messages that differ in content and length, 70 bytes and 6. If they are
  // equal byte for byte after the final, what remains does not depend on the message.
  struct sha1_ctx s1a, s1b;
  sha1_init(&s1a);
  sha1_update(&s1a, one, 70);
  sha1_final(&s1a, out);
  sha1_init(&s1b);
  sha1_update(&s1b, two, 6);
  sha1_final(&s1b, out);
  EXPECT_EQ(memcmp(&s1a, &s1b, sizeof(s1a)), 0);
  EXPECT_TRUE(all_zero(s1a.buffer));
  EXPECT_TRUE(all_zero(s1a.count));

  struct md5_ctx m;
  md5_init(&m);
  md5_update(&m, one, 70);
  md5_final(&m, out);
  // Stricter than for SHA-1: the whole MD5 context must be zero, chaining values included.
  EXPECT_TRUE(all_zero(m));

  struct sha256_ctx s2;
  sha256_init(&s2);
  sha256_update(&s2, one, 70);
  // Taken before the final, to show that the final works without changing the context it is given.
  struct sha256_ctx copy = s2;
  sha256_final(&s2, out);
  EXPECT_EQ(memcmp(&s2, &copy, sizeof(s2)), 0);
  EXPECT_EQ(hex(out, 32), digest_text(digests[1], first));
  // Continues from the 70 bytes already absorbed. The result must be the digest of all 76 bytes,
  // which would fail if the padding of the earlier final had entered the state.
  sha256_update(&s2, two, 6);
  sha256_final(&s2, out);
  EXPECT_EQ(hex(out, 32), digest_text(digests[1], first + "second"));
}

// The three HMACs behind one interface.
enum { HMAC_MD5, HMAC_SHA1, HMAC_SHA256 };

// Computes one HMAC over the pieces in order and returns it as hex. When wiped is given, it
// reports whether the context was entirely zero after the final; the contexts are local, so a
// caller could not look for itself.
std::string hmac_of(int kind, const std::vector<u8> &key, const std::vector<std::pair<const u8 *, size_t>> &pieces,
                    bool *wiped = nullptr) {
  // Sized for the longest of the three, SHA-256.
  u8 mac[32];
  size_t size = 0;
  switch (kind) {
    case HMAC_MD5: {
      struct hmac_md5_ctx ctx;
      hmac_md5_init(&ctx, key.data(), key.size());
      for (auto &[p, n] : pieces)
        hmac_md5_update(&ctx, p, n);
      hmac_md5_final(&ctx, mac);
      size = 16;
      // Has to be looked at here, after the final and before ctx goes out of scope.
      if (wiped)
        *wiped = all_zero(ctx);
      break;
    }
    case HMAC_SHA1: {
      struct hmac_sha1_ctx ctx;
      hmac_sha1_init(&ctx, key.data(), key.size());
      for (auto &[p, n] : pieces)
        hmac_sha1_update(&ctx, p, n);
      hmac_sha1_final(&ctx, mac);
      size = 20;
      if (wiped)
        *wiped = all_zero(ctx);
      break;
    }
    // Serves HMAC_SHA256, and with it any value that is not one of the two cases above.
    default: {
      struct hmac_sha256_ctx ctx;
      hmac_sha256_init(&ctx, key.data(), key.size());
      for (auto &[p, n] : pieces)
        hmac_sha256_update(&ctx, p, n);
      hmac_sha256_final(&ctx, mac);
      size = 32;
      if (wiped)
        *wiped = all_zero(ctx);
      break;
    }
  }
  // Only the first size bytes were written: for MD5 the remaining 16 of the array are still
  // uninitialised.
  return hex(mac, size);
}

std::string hmac_text(int kind, const std::vector<u8> &key, const std::string &data) {
  return hmac_of(kind, key, {{reinterpret_cast<const u8 *>(data.data()), data.size()}});
}

// Copies the characters without a terminator, so "Jefe" becomes a 4-byte key.
std::vector<u8> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

// Consecutive byte values from first on: counting(1, 25) is 0x01 to 0x19. The cast makes values
// wrap after 0xff.
std::vector<u8> counting(u8 first, size_t length) {
  std::vector<u8> out(length);
  for (size_t i = 0; i < length; i++)
    out[i] = static_cast<u8>(first + i);
  return out;
}

TEST(Hmac, Rfc2202AndRfc4231) {
  // Used with keys of 80 or 131 bytes. Both exceed the 64-byte block, so the key is replaced by
  // its digest first.
  const std::string large_key_first = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string large_both = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
  const std::string rfc4231_large =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  struct {
    int kind;
    std::vector<u8> key;
    std::string data;
    const char *mac;  // compared over its own length (truncated cases)
  } cases[] = {
      // RFC 2202, HMAC-MD5.
      {HMAC_MD5, std::vector<u8>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {HMAC_MD5, bytes_of("Jefe"), "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {HMAC_MD5, std::vector<u8>(16, 0xaa), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {HMAC_MD5, counting(1, 25), std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {HMAC_MD5, std::vector<u8>(16, 0x0c), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {HMAC_MD5, std::vector<u8>(80, 0xaa), large_key_first, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {HMAC_MD5, std::vector<u8>(80, 0xaa), large_both, "6f630fad67cda0ee1fb1f562db3aa53e"},
      // RFC 2202, HMAC-SHA1.
      {HMAC_SHA1, std::vector<u8>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {HMAC_SHA1, bytes_of("Jefe"), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {HMAC_SHA1, std::vector<u8>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {HMAC_SHA1, counting(1, 25), std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {HMAC_SHA1, std::vector<u8>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {HMAC_SHA1, std::vector<u8>(80, 0xaa), large_key_first, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {HMAC_SHA1, std::vector<u8>(80, 0xaa), large_both, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      // RFC 4231, HMAC-SHA256.
      {HMAC_SHA256, std::vector<u8>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HMAC_SHA256, bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HMAC_SHA256, std::vector<u8>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {HMAC_SHA256, counting(1, 25), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {HMAC_SHA256, std::vector<u8>(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {HMAC_SHA256, std::vector<u8>(131, 0xaa), large_key_first,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HMAC_SHA256, std::vector<u8>(131, 0xaa), rfc4231_large,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (auto &c : cases) {
    std::string mac = hmac_text(c.kind, c.key, c.data);
    // Cutting our MAC to the expected length lets full and truncated vectors share one check. The
    // truncated SHA-256 entry has 32 hex digits, so 16 of the 32 bytes are compared.
    EXPECT_EQ(mac.substr(0, strlen(c.mac)), c.mac) << "kind " << c.kind << ", data \"" << c.data << '"';
  }
}

// A key of exactly one block is used as it is (OpenSSL hashes only longer
// keys); a 65-byte key gives the MAC of its digest used as the key.
TEST(Hmac, KeyLengthAtTheBlockSize) {
  std::mt19937 rng(2104);
  auto key64 = random_bytes(rng, 64);
  // One byte over the block size, the shortest key that must be hashed.
  auto key65 = random_bytes(rng, 65);
  const std::string data = "message";
  for (int kind : {HMAC_MD5, HMAC_SHA1, HMAC_SHA256}) {
    std::vector<std::pair<const u8 *, size_t>> one{{reinterpret_cast<const u8 *>(data.data()), data.size()}};
    u8 digest[32];
    size_t size = kind == HMAC_MD5 ? 16 : kind == HMAC_SHA1 ? 20 : 32;
    std::string hashed;
    // Hashes the long key with the plain digest functions, so the expected key does not come from
    // the HMAC code under test.
    if (kind == HMAC_MD5) {
      struct md5_ctx c;
      md5_init(&c);
      md5_update(&c, key65.data(), key65.size());
      md5_final(&c, digest);
    } else if (kind == HMAC_SHA1) {
      struct sha1_ctx c;
      sha1_init(&c);
      sha1_update(&c, key65.data(), key65.size());
      sha1_final(&c, digest);
    } else {
      struct sha256_ctx c;
      sha256_init(&c);
      sha256_update(&c, key65.data(), key65.size());
      sha256_final(&c, digest);
    }
    // Takes only the bytes this digest produced: 16, 20 or 32. Being shorter than a block, this
    // key goes in without hashing, and the two MACs must agree.
    std::vector<u8> digest_key(digest, digest + size);
    EXPECT_EQ(hmac_of(kind, key65, one), hmac_of(kind, digest_key, one)) << "kind " << kind;

    const EVP_MD *md = kind == HMAC_MD5 ? EVP_md5() : kind == HMAC_SHA1 ? EVP_sha1() : EVP_sha256();
    u8 expected[32];
    unsigned n = 0;
    // The 64-byte key is checked against OpenSSL, because hashing it by mistake would still give a
    // plausible MAC.
    HMAC(md, key64.data(), 64, reinterpret_cast<const u8 *>(data.data()), data.size(), expected, &n);
    EXPECT_EQ(hmac_of(kind, key64, one), hex(expected, n)) << "kind " << kind;
  }
}

TEST(Hmac, FinalWipesContext) {
  const std::string data = "some data to authenticate, more than a few bytes long";
  for (int kind : {HMAC_MD5, HMAC_SHA1, HMAC_SHA256}) {
    // No key, a short one, one of exactly a block and one that has to be hashed, so the wipe is
    // checked after each way of preparing the key.
    for (size_t key_length : {0, 20, 64, 100}) {
      // Starts as false, so the test passes only if hmac_of really sets it. The MAC itself is
      // ignored here.
      bool wiped = false;
      hmac_of(kind, std::vector<u8>(key_length, 0x5a),
              {{reinterpret_cast<const u8 *>(data.data()), data.size()}}, &wiped);
      EXPECT_TRUE(wiped) << "kind " << kind << ", key length " << key_length;
    }
  }
}

TEST(Hmac, MatchesOpensslOverLengthsAndSplits) {
  std::mt19937 rng(4231);
  // 63, 64 and 65 surround the block size, where the treatment of the key changes; 0 and 200 are
  // far from it on either side.
  const size_t key_lengths[] = {0, 1, 16, 63, 64, 65, 200};
  const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 1000, 20000};
  for (int kind : {HMAC_MD5, HMAC_SHA1, HMAC_SHA256}) {
    const EVP_MD *md = kind == HMAC_MD5 ? EVP_md5() : kind == HMAC_SHA1 ? EVP_sha1() : EVP_sha256();
    for (size_t key_length : key_lengths) {
      for (size_t length : lengths) {
        auto key = random_bytes(rng, key_length);
        auto data = random_bytes(rng, length);
        std::vector<std::pair<const u8 *, size_t>> pieces;
        for (size_t done = 0; done < length;) {
          // Pieces of 0 to 99 bytes, so a block may be filled by several pieces or by a single
          // one. For length 0 the list stays empty and no update is made.
          size_t n = std::min<size_t>(length - done, rng() % 100);
          pieces.push_back({data.data() + done, n});
          done += n;
        }
        u8 expected[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        // data() of an empty vector may be null, and OpenSSL's HMAC set-up has a separate meaning
        // for a null key: keep the earlier one. A real address with length 0 says plainly that the
        // key is empty.
        u8 empty_key = 0;
        ASSERT_NE(HMAC(md, key_length ? key.data() : &empty_key, static_cast<int>(key_length), data.data(), length,
                       expected, &n),
                  nullptr);
        ASSERT_EQ(hmac_of(kind, key, pieces), hex(expected, n))
            << "kind " << kind << ", key length " << key_length << ", length " << length;
      }
    }
  }
}

TEST(Pbkdf2, Rfc6070) {
  struct {
    const char *password;
    std::string salt;
    u32 iterations;
    const char *key;
  } cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
  };
  for (auto &c : cases) {
    // Two hex digits per byte, so the output length follows from the expected text. The last case
    // has 50 digits, 25 bytes: one full 20-byte SHA-1 block and 5 bytes of a second.
    size_t length = strlen(c.key) / 2;
    std::vector<u8> out(length);
    // The password is passed as a terminated string without a length, while the salt comes with
    // its size.
    pbkdf2_sha1(out.data(), length, c.password, reinterpret_cast<const u8 *>(c.salt.data()), c.salt.size(),
                c.iterations);
    EXPECT_EQ(hex(out.data(), length), c.key) << c.password << ", " << c.iterations;
  }
}

// The passphrase-to-PSK mapping of IEEE 802.11: 4096 iterations, SSID as
// salt, 32 bytes (one full block and 12 bytes of the second).
TEST(Pbkdf2, Ieee80211PassphraseExamples) {
  struct {
    const char *passphrase, *ssid, *psk;
  } cases[] = {
      {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
      {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
       "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (auto &c : cases) {
    u8 psk[32];
    // The salt length excludes the terminator. Counting it in would change the salt and so every
    // byte of the key.
    pbkdf2_sha1(psk, sizeof(psk), c.passphrase, reinterpret_cast<const u8 *>(c.ssid), strlen(c.ssid), 4096);
    EXPECT_EQ(hex(psk, 32), c.psk) << c.passphrase << " / " << c.ssid;
  }
}

TEST(Pbkdf2, ZeroLengthWritesNothingAndZeroIterationsIsOne) {
  u8 out[8];
  // A fill value other than zero, so that even a stray write of zeros would show.
  memset(out, 0xee, sizeof(out));
  pbkdf2_sha1(out, 0, "password", reinterpret_cast<const u8 *>("salt"), 4, 4096);
  for (u8 b : out)
    EXPECT_EQ(b, 0xee);
  u8 one[20], zero[20];
  pbkdf2_sha1(one, 20, "password", reinterpret_cast<const u8 *>("salt"), 4, 1);
  // An iteration count of 0 must give the same key as 1: the first HMAC of a block is computed in
  // either case.
  pbkdf2_sha1(zero, 20, "password", reinterpret_cast<const u8 *>("salt"), 4, 0);
  EXPECT_EQ(hex(zero, 20), hex(one, 20));
}

TEST(Pbkdf2, MatchesOpenssl) {
  std::mt19937 rng(8018);
  // Output is made in 20-byte blocks, so 19, 20 and 21 are just short of a block, exactly one, and
  // one byte into the second. 40 and 41 repeat this at the next boundary, and 100 needs five
  // blocks.
  const size_t out_lengths[] = {1, 19, 20, 21, 32, 40, 41, 64, 100};
  const u32 iterations[] = {1, 2, 3, 17, 1000};
  for (size_t out_length : out_lengths) {
    for (u32 count : iterations) {
      std::string password;
      // The length is drawn once, 0 to 69, so some passwords exceed the 64-byte HMAC block and are
      // hashed. Characters run from 1 to 255: a zero byte would end the string for our function,
      // while OpenSSL is given the full size.
      for (size_t i = 0, n = rng() % 70; i < n; i++)
        password += static_cast<char>(1 + rng() % 255);
      // Salts of 0 to 39 bytes, the empty one included.
      auto salt = random_bytes(rng, rng() % 40);
      std::vector<u8> ours(out_length), theirs(out_length);
      pbkdf2_sha1(ours.data(), out_length, password.c_str(), salt.data(), salt.size(), count);
      // Returns 1 on success. Checking it keeps a failed OpenSSL call from being mistaken for a
      // mismatch in our output.
      ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                                       static_cast<int>(salt.size()), static_cast<int>(count),
                                       static_cast<int>(out_length), theirs.data()),
                1);
      ASSERT_EQ(hex(ours.data(), out_length), hex(theirs.data(), out_length))
          << "length " << out_length << ", iterations " << count << ", password length " << password.size();
    }
  }
}

}  // namespace

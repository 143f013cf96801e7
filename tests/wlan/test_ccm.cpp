// The CCM operations: the packet vectors of RFC 3610 and the examples of
// NIST SP 800-38C, one-shot and streamed over every split, and OpenSSL's
// AES-128-CCM over random keys, nonces, AAD, tag and message lengths, each
// under both AES implementations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "tests/wlan/cipher_frames.h"
#include "wlan/ccm.h"

namespace {

using cipher_test::bytes;

// One published case, all of it hex text except the name. Lengths are not stored: the tests take
// them from the decoded strings, so the tag "4dac255d" asks for a 4-byte tag and the nonce
// "10111213141516" for a 7-byte nonce.
struct Vector {
  // The initialisers below are positional and the fields share one type, so two strings in the
  // wrong order still compile and show up only as failing comparisons. The ciphertext is kept
  // apart from the tag, although the RFC's packets carry them joined.
  const char *name, *aad, *plain, *cipher, *tag, *key, *nonce;
};

// RFC 3610 section 8, packet vectors #1 to #24 (the first 8 or 12 bytes of
// each packet are the AAD), and NIST SP 800-38C appendix C examples 1-3.
const Vector vectors[] = {
    {"RFC 3610 #1", "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
     "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384", "17e8d12cfdf926e0", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "00000003020100a0a1a2a3a4a5"},
    {"RFC 3610 #2", "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3b", "a091d56e10400916", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "00000004030201a0a1a2a3a4a5"},
    {"RFC 3610 #3", "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     "51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da859657", "4adaa76fbd9fb0c5", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "00000005040302a0a1a2a3a4a5"},
    {"RFC 3610 #4", "000102030405060708090a0b", "0c0d0e0f101112131415161718191a1b1c1d1e",
     "a28c6865939a9a79faaa5c4c2a9d4a91cdac8c", "96c861b9c9e61ef1", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "00000006050403a0a1a2a3a4a5"},
    {"RFC 3610 #5", "000102030405060708090a0b", "0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "dcf1fb7b5d9e23fb9d4e131253658ad86ebdca3e", "51e83f077d9c2d93", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "00000007060504a0a1a2a3a4a5"},
    {"RFC 3610 #6", "000102030405060708090a0b", "0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     "6fc1b011f006568b5171a42d953d469b2570a4bd87", "405a0443ac91cb94", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "00000008070605a0a1a2a3a4a5"},
    {"RFC 3610 #7", "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
     "0135d1b2c95f41d5d1d4fec185d166b8094e999dfed96c", "048c56602c97acbb7490", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "00000009080706a0a1a2a3a4a5"},
    {"RFC 3610 #8", "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "7b75399ac0831dd2f0bbd75879a2fd8f6cae6b6cd9b7db24", "c17b4433f434963f34b4", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "0000000a090807a0a1a2a3a4a5"},
    {"RFC 3610 #9", "0001020304050607", "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     "82531a60cc24945a4b8279181ab5c84df21ce7f9b73f42e197", "ea9c07e56b5eb17e5f4e", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "0000000b0a0908a0a1a2a3a4a5"},
    {"RFC 3610 #10", "000102030405060708090a0b", "0c0d0e0f101112131415161718191a1b1c1d1e",
     "07342594157785152b074098330abb141b947b", "566aa9406b4d999988dd", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "0000000c0b0a09a0a1a2a3a4a5"},
    {"RFC 3610 #11", "000102030405060708090a0b", "0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "676bb20380b0e301e8ab79590a396da78b834934", "f53aa2e9107a8b6c022c", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "0000000d0c0b0aa0a1a2a3a4a5"},
    {"RFC 3610 #12", "000102030405060708090a0b", "0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     "c0ffa0d6f05bdb67f24d43a4338d2aa4bed7b20e43", "cd1aa31662e7ad65d6db", "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf",
     "0000000e0d0c0ba0a1a2a3a4a5"},
    {"RFC 3610 #13", "0be1a88bace018b1", "08e8cf97d820ea258460e96ad9cf5289054d895ceac47c",
     "4cb97f86a2a4689a877947ab8091ef5386a6ffbdd080f8", "e78cf7cb0cddd7b3", "d7828d13b2b0bdc325a76236df93cc6b",
     "00412b4ea9cdbe3c9696766cfa"},
    {"RFC 3610 #14", "63018f76dc8a1bcb", "9020ea6f91bdd85afa0039ba4baff9bfb79c7028949cd0ec",
     "4ccb1e7ca981befaa0726c55d378061298c85c92814abc33", "c52ee81d7d77c08a", "d7828d13b2b0bdc325a76236df93cc6b",
     "0033568ef7b2633c9696766cfa"},
    {"RFC 3610 #15", "aa6cfa36cae86b40", "b916e0eacc1c00d7dcec68ec0b3bbb1a02de8a2d1aa346132e",
     "b1d23a2220ddc0ac900d9aa03c61fcf4a559a4417767089708", "a776796edb723506", "d7828d13b2b0bdc325a76236df93cc6b",
     "00103fe41336713c9696766cfa"},
    {"RFC 3610 #16", "d0d0735c531e1becf049c244", "12daac5630efa5396f770ce1a66b21f7b2101c",
     "14d253c3967b70609b7cbb7c49916028324526", "9a6f49975bcadeaf", "d7828d13b2b0bdc325a76236df93cc6b",
     "00764c63b8058e3c9696766cfa"},
    {"RFC 3610 #17", "77b60f011c03e1525899bcae", "e88b6a46c78d63e52eb8c546efb5de6f75e9cc0d",
     "5545ff1a085ee2efbf52b2e04bee1e2336c73e3f", "762c0c7744fe7e3c", "d7828d13b2b0bdc325a76236df93cc6b",
     "00f8b678094e3b3c9696766cfa"},
    {"RFC 3610 #18", "cd9044d2b71fdb8120ea60c0", "6435acbafb11a82e2f071d7ca4a5ebd93a803ba87f",
     "009769ecabdf48625594c59251e6035722675e04c8", "47099e5ae0704551", "d7828d13b2b0bdc325a76236df93cc6b",
     "00d560912d3f703c9696766cfa"},
    {"RFC 3610 #19", "d85bc7e69f944fb8", "8a19b950bcf71a018e5e6701c91787659809d67dbedd18",
     "bc218daa947427b6db386a99ac1aef23ade0b52939cb6a", "637cf9bec2408897c6ba", "d7828d13b2b0bdc325a76236df93cc6b",
     "0042fff8f1951c3c9696766cfa"},
    {"RFC 3610 #20", "74a0ebc9069f5b37", "1761433c37c5a35fc1f39f406302eb907c6163be38c98437",
     "5810e6fd25874022e80361a478e3e9cf484ab04f447efff6", "f0a477cc2fc9bf548944", "d7828d13b2b0bdc325a76236df93cc6b",
     "00920f40e56cdc3c9696766cfa"},
    {"RFC 3610 #21", "44a3aa3aae6475ca", "a434a8e58500c6e41530538862d686ea9e81301b5ae4226bfa",
     "f2beed7bc5098e83feb5b31608f8e29c38819a89c8e776f154", "4d4151a4ed3a8b87b9ce", "d7828d13b2b0bdc325a76236df93cc6b",
     "0027ca0c7120bc3c9696766cfa"},
    {"RFC 3610 #22", "ec46bb63b02520c33c49fd70", "b96b49e21d621741632875db7f6c9243d2d7c2",
     "31d750a09da3ed7fddd49a2032aabf17ec8ebf", "7d22c8088c666be5c197", "d7828d13b2b0bdc325a76236df93cc6b",
     "005b8ccbcd9af83c9696766cfa"},
    {"RFC 3610 #23", "47a65ac78b3d594227e85e71", "e2fcfbb880442c731bf95167c8ffd7895e337076",
     "e882f1dbd38ce3eda7c23f04dd65071eb41342ac", "df7e00dccec7ae52987d", "d7828d13b2b0bdc325a76236df93cc6b",
     "003ebe94044b9a3c9696766cfa"},
    {"RFC 3610 #24", "6e37a6ef546d955d34ab6059", "abf21c0b02feb88f856df4a37381bce3cc128517d4",
     "f32905b88a641b04b9c9ffb58cc390900f3da12ab1", "6dce9e82efa16da62059", "d7828d13b2b0bdc325a76236df93cc6b",
     "008d493b30ae8b3c9696766cfa"},
    {"SP 800-38C C.1", "0001020304050607", "20212223", "7162015b", "4dac255d", "404142434445464748494a4b4c4d4e4f",
     "10111213141516"},
    {"SP 800-38C C.2", "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f",
     "d2a1f0e051ea5f62081a7792073d593d", "1fc64fbfaccd", "404142434445464748494a4b4c4d4e4f", "1011121314151617"},
    {"SP 800-38C C.3", "000102030405060708090a0b0c0d0e0f10111213", "202122232425262728292a2b2c2d2e2f3031323334353637",
     "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5", "484392fbc1b09951", "404142434445464748494a4b4c4d4e4f",
     "101112131415161718191a1b"},
};

// The decoded form of a Vector, owning its bytes so that a test may alter or replace single
// fields. The size of tag doubles as the tag length handed to the CCM calls, even where its
// contents are not read.
struct Parsed {
  bytes aad, plain, cipher, tag, key, nonce;
  explicit Parsed(const Vector &v)
      : aad(unhex(v.aad)), plain(unhex(v.plain)), cipher(unhex(v.cipher)), tag(unhex(v.tag)), key(unhex(v.key)),
        nonce(unhex(v.nonce)) {}
};

// Every test runs once with each AES implementation behind aes_ops.
class Ccm : public ::testing::TestWithParam<const char *> {
 protected:
  // The current operations are saved before anything else because TearDown still runs after a skip
  // and would otherwise restore an unset copy.
  void SetUp() override {
    saved = aes_ops;
    // The parameter is a C string, so it is wrapped in std::string to compare the text and not the
    // pointers.
    if (std::string(GetParam()) == "AES-NI") {
      if (aes_select_ni() != 0)
        GTEST_SKIP() << "the processor has no AES instructions";
    } else {
      aes_select_table();
    }
  }
  // aes_ops is global to the program, so a selection left in place would carry over into tests
  // outside this fixture, such as CcmKey below.
  void TearDown() override { aes_ops = saved; }

  // Streamed encryption or decryption of data in pieces at the cuts.
  static int stream(const struct aes_key *key, const Parsed &v, bool decrypt, bytes &data,
                    const std::vector<size_t> &cuts, u8 *tag) {
    // The state starts out uninitialised and is set up by the start call, which needs the full
    // message length in advance because CCM authenticates that length in its first block, ahead of
    // the AAD and the data.
    struct ccm_state st;
    const auto &ops = ccm_ops;
    (decrypt ? ops.decrypt_start : ops.encrypt_start)(key, &st, v.nonce.data(), v.nonce.size(), v.aad.data(),
                                                      v.aad.size(), v.tag.size(), data.size());
    // Cuts are absolute offsets, which must not decrease or pass the end of data: the piece length
    // cut - at is unsigned and would wrap. Equal offsets are fine and give an empty piece, so cuts
    // {3, 3} over 8 bytes make updates of 3, 0 and 5 bytes. The update after the loop takes what
    // remains, possibly nothing.
    size_t at = 0;
    for (size_t cut : cuts) {
      (decrypt ? ops.decrypt_update : ops.encrypt_update)(key, &st, data.data() + at, cut - at);
      at = cut;
    }
    (decrypt ? ops.decrypt_update : ops.encrypt_update)(key, &st, data.data() + at, data.size() - at);
    // The tag buffer changes role with the direction. Decryption reads the expected tag from it
    // and returns the verdict, while encryption writes v.tag.size() bytes to it and this helper
    // then returns 0.
    if (decrypt)
      return ops.decrypt_finish(key, &st, tag, v.tag.size());
    ops.encrypt_finish(key, &st, tag, v.tag.size());
    return 0;
  }

  // A copy of the whole operations struct, not a pointer to it, so it keeps its contents while the
  // selection changes aes_ops.
  struct aes_impl saved;
};

// Goes through the ccm_ops table, where the tests further down mostly call the ccm_ functions by
// name, so the table's one-shot entries are checked as well.
TEST_P(Ccm, PublishedVectorsOneShot) {
  for (const auto &vector : vectors) {
    SCOPED_TRACE(vector.name);
    Parsed v(vector);
    struct aes_key key;
    ASSERT_EQ(ccm_ops.setkey(&key, v.key.data()), 0);
    // Both directions work in place: data turns from plaintext into ciphertext and then back, and
    // the decryption below takes its input straight from the encryption.
    bytes data = v.plain;
    // 16 bytes is the longest tag CCM allows. For shorter tags just the first v.tag.size() bytes
    // are compared, as the rest stay uninitialised.
    u8 tag[16];
    ccm_ops.encrypt(&key, v.nonce.data(), v.nonce.size(), v.aad.data(), v.aad.size(), tag, v.tag.size(), data.data(),
                    data.size());
    EXPECT_EQ(hex(data.data(), data.size()), hex(v.cipher.data(), v.cipher.size()));
    EXPECT_EQ(hex(tag, v.tag.size()), hex(v.tag.data(), v.tag.size()));
    // The tag passed here is the published one, not the one just computed, so this check stands on
    // its own.
    EXPECT_EQ(ccm_ops.decrypt(&key, v.nonce.data(), v.nonce.size(), v.aad.data(), v.aad.size(), v.tag.data(),
                              v.tag.size(), data.data(), data.size()),
              0);
    EXPECT_EQ(data, v.plain);
    ccm_ops.wipe(&key);
  }
}

// A few vectors streamed with one cut at every position, and with two cuts
// at every pair of positions, both ways.
TEST_P(Ccm, PublishedVectorsStreamedAtEverySplit) {
  // These are RFC 3610 #1, #6, #12, #15 and #24 and SP 800-38C C.3. Their messages are 21 to 25
  // bytes long, one full 16-byte block and a partial one, so the cuts fall before, on and after a
  // block boundary.
  for (int index : {0, 5, 11, 14, 23, 26}) {
    SCOPED_TRACE(vectors[index].name);
    Parsed v(vectors[index]);
    struct aes_key key;
    ASSERT_EQ(ccm_setkey(&key, v.key.data()), 0);
    size_t n = v.plain.size();
    // Starts with one empty cut list, which sends the whole message in a single update.
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t i = 0; i <= n; i++)
      splits.push_back({i});
    // Starting j at i includes equal cuts, which put an empty update in the middle, and cuts at 0
    // or n give an empty first or last one. For the 23 bytes of #1 this makes 300 pairs, and 326
    // splits with the 24 single cuts, the uncut case and the bytewise one.
    for (size_t i = 0; i <= n; i++)
      for (size_t j = i; j <= n; j++)
        splits.push_back({i, j});
    // Cuts at 1 to n - 1 make n updates of one byte each, the last of them sent after the loop in
    // stream.
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < n; i++)
      bytewise.push_back(i);
    splits.push_back(bytewise);
    for (const auto &cuts : splits) {
      SCOPED_TRACE(testing::PrintToString(cuts));
      bytes data = v.plain;
      u8 tag[16];
      stream(&key, v, false, data, cuts, tag);
      ASSERT_EQ(data, v.cipher);
      ASSERT_EQ(hex(tag, v.tag.size()), hex(v.tag.data(), v.tag.size()));
      // Decrypts the ciphertext and checks the tag that the encryption above left in data and tag,
      // with the same cuts.
      ASSERT_EQ(stream(&key, v, true, data, cuts, tag), 0);
      ASSERT_EQ(data, v.plain);
    }
  }
}

// Any change of nonce, AAD, ciphertext or tag fails the check; the state
// is wiped by both finishes.
TEST_P(Ccm, AlteredInputsFailAndStateIsWiped) {
  // Index 17 is RFC 3610 #18, with a 13-byte nonce, 12 bytes of AAD, 21 of ciphertext and an
  // 8-byte tag, so the loops try 54 alterations.
  Parsed v(vectors[17]);
  struct aes_key key;
  ASSERT_EQ(ccm_setkey(&key, v.key.data()), 0);
  enum What { NONCE, AAD, CIPHER, TAG };
  for (What what : {NONCE, AAD, CIPHER, TAG}) {
    size_t size = what == NONCE ? v.nonce.size() : what == AAD ? v.aad.size() : what == CIPHER ? v.cipher.size()
                                                                                              : v.tag.size();
    for (size_t at = 0; at < size; at++) {
      SCOPED_TRACE(testing::Message() << "part " << what << " byte " << at);
      // Parsed afresh on each pass, so that exactly one bit differs from the vector and neither an
      // earlier change nor the in-place decryption of w.cipher carries over.
      Parsed w(vectors[17]);
      // All four choices are lvalues of the same type, so b refers to the field inside w and the
      // flip below reaches the call.
      bytes &b = what == NONCE ? w.nonce : what == AAD ? w.aad : what == CIPHER ? w.cipher : w.tag;
      // Flips one bit, at a position that moves with the offset: byte 0 changes by 0x01, byte 10
      // by 0x04.
      b[at] ^= static_cast<u8>(1u << (at % 8));
      // Cleared first so that EBADMSG left by the previous pass cannot satisfy the check.
      errno = 0;
      EXPECT_EQ(ccm_decrypt(&key, w.nonce.data(), w.nonce.size(), w.aad.data(), w.aad.size(), w.tag.data(),
                            w.tag.size(), w.cipher.data(), w.cipher.size()),
                -1);
      EXPECT_EQ(errno, EBADMSG);
    }
  }
  struct ccm_state st;
  bytes data = v.plain;
  u8 tag[16];
  ccm_start(&key, &st, v.nonce.data(), v.nonce.size(), v.aad.data(), v.aad.size(), 8, data.size());
  ccm_encrypt_update(&key, &st, data.data(), data.size());
  ccm_encrypt_finish(&key, &st, tag, 8);
  // Compares the raw bytes of the whole struct, padding included, so a wipe that cleared field by
  // field could fail here.
  EXPECT_EQ(bytes(reinterpret_cast<u8 *>(&st), reinterpret_cast<u8 *>(&st + 1)), bytes(sizeof st, 0));
  // The wiped state has to be started again before reuse. data and tag still hold the output of
  // the encryption above and are the input of this decryption.
  ccm_start(&key, &st, v.nonce.data(), v.nonce.size(), v.aad.data(), v.aad.size(), 8, data.size());
  ccm_decrypt_update(&key, &st, data.data(), data.size());
  EXPECT_EQ(ccm_decrypt_finish(&key, &st, tag, 8), 0);
  EXPECT_EQ(bytes(reinterpret_cast<u8 *>(&st), reinterpret_cast<u8 *>(&st + 1)), bytes(sizeof st, 0));
  EXPECT_EQ(data, v.plain);
  ccm_wipe(&key);
  EXPECT_EQ(bytes(reinterpret_cast<u8 *>(&key), reinterpret_cast<u8 *>(&key + 1)), bytes(sizeof key, 0));
}

// Random keys, nonces of 7 to 13 bytes, AAD, tags of 4 to 16 bytes and
// messages of 0 to 2400 bytes against OpenSSL in both directions, ours
// streamed over random pieces.
TEST_P(Ccm, MatchesOpensslOnRandomInputs) {
  // The fixed seed repeats the same cases from run to run. All sizes and contents come from this
  // one generator, so adding or removing a draw changes the rounds that follow.
  std::mt19937 rng(3610);
  for (int round = 0; round < 400; round++) {
    size_t nonce_size = 7 + rng() % 7;
    // Gives 4, 6, 8 and so on up to 16, since CCM defines only even tag lengths.
    size_t tag_size = 4 + 2 * (rng() % 7);
    // Every 50th round takes 64980 to 65279 bytes, just below 0xff00, where CCM changes from a
    // two-byte to a longer encoding of the AAD length. Of the others, about three in four have
    // under 40 bytes and the rest under 700.
    size_t aad_size = round % 50 == 0 ? 0xfeff - rng() % 300 : rng() % 4 ? rng() % 40 : rng() % 700;
    // The first eight rounds use lengths 0 to 7, so the empty message is covered without relying
    // on chance.
    size_t length = round < 8 ? round : rng() % 2401;
    if (nonce_size == 13 && length > 0xffff)
      continue;
    SCOPED_TRACE(testing::Message() << "round " << round << " nonce " << nonce_size << " tag " << tag_size
                                    << " aad " << aad_size << " length " << length);
    // The vector merely provides an object to fill. The fields read below are replaced, and tag is
    // given zeros because stream needs its size alone.
    Parsed v(vectors[0]);
    v.key = random_bytes(rng, 16);
    v.nonce = random_bytes(rng, nonce_size);
    v.aad = random_bytes(rng, aad_size);
    v.plain = random_bytes(rng, length);
    v.tag.assign(tag_size, 0);
    bytes sealed = cipher_test::openssl_ccm_seal(v.key, v.nonce, v.aad, v.plain, tag_size);

    struct aes_key key;
    ASSERT_EQ(ccm_setkey(&key, v.key.data()), 0);
    std::vector<size_t> cuts;
    // Pieces are 1 to 17 or 1 to 500 bytes long, mixing steps around the block size with ones
    // spanning many blocks. A cut is kept only short of the end, so an empty message gets no cuts
    // and a single empty update.
    for (size_t at = 0; length && at < length;) {
      at += 1 + rng() % (rng() % 2 ? 17 : 500);
      if (at < length)
        cuts.push_back(at);
    }
    bytes data = v.plain;
    u8 tag[16];
    // Odd rounds encrypt in one call and even ones stream. Decryption below streams on multiples
    // of 3 instead, so each six rounds cover all four pairings: round 0 streams both ways, 1
    // neither, 2 only encryption, 3 only decryption.
    if (round % 2)
      ccm_encrypt(&key, v.nonce.data(), nonce_size, v.aad.data(), aad_size, tag, tag_size, data.data(), length);
    else
      stream(&key, v, false, data, cuts, tag);
    // Appending the tag gives the layout of sealed, ciphertext then tag, which openssl_ccm_open is
    // given below.
    data.insert(data.end(), tag, tag + tag_size);
    ASSERT_EQ(hex(data.data(), data.size()), hex(sealed.data(), sealed.size()));

    bytes plain;
    ASSERT_TRUE(cipher_test::openssl_ccm_open(v.key, v.nonce, v.aad, data, tag_size, plain));
    ASSERT_EQ(plain, v.plain);

    // Splits OpenSSL's output back into ciphertext and tag, so that our decryption runs on its
    // bytes and not on ours.
    bytes back(sealed.begin(), sealed.end() - static_cast<long>(tag_size));
    bytes theirs(sealed.end() - static_cast<long>(tag_size), sealed.end());
    if (round % 3)
      ASSERT_EQ(ccm_decrypt(&key, v.nonce.data(), nonce_size, v.aad.data(), aad_size, theirs.data(), tag_size,
                            back.data(), length),
                0);
    else
      ASSERT_EQ(stream(&key, v, true, back, cuts, theirs.data()), 0);
    ASSERT_EQ(back, v.plain);
  }
}

// The strings must match what SetUp compares with: anything but "AES-NI" selects the table code.
// The lambda supplies separate suffixes because a test name may not contain the hyphen.
INSTANTIATE_TEST_SUITE_P(Aes, Ccm, ::testing::Values("table", "AES-NI"),
                         [](const auto &info) { return std::string(info.param) == "AES-NI" ? "Ni" : "Table"; });

// A key that the AES operations do not expand to ten rounds is refused and
// leaves nothing of itself in the schedule.
TEST(CcmKey, SetkeyFailureLeavesScheduleWiped) {
  // This test is outside the fixture, so it saves and restores the operations itself.
  struct aes_impl saved = aes_ops;
  aes_ops.setkey = [](struct aes_key *k, const u8 *key) {
    aes_setkey(k, key);
    return 12;
  };
  struct aes_key key;
  // A nonzero fill makes bytes that the expansion does not touch count too: they pass the check
  // below only if the wipe covers the whole struct.
  memset(&key, 0x5a, sizeof key);
  const u8 raw[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  errno = 0;
  // The checks up to the restore are EXPECT and not ASSERT, because an early return would leave
  // the replaced setkey in aes_ops for later tests.
  EXPECT_EQ(ccm_setkey(&key, raw), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(bytes(reinterpret_cast<u8 *>(&key), reinterpret_cast<u8 *>(&key + 1)), bytes(sizeof key, 0));
  aes_ops = saved;
  // With the real operations back, the same key object must be accepted and hold the same schedule
  // as a direct aes_setkey, showing that the refusal has no lasting effect.
  EXPECT_EQ(ccm_setkey(&key, raw), 0);
  struct aes_key expected;
  aes_setkey(&expected, raw);
  EXPECT_EQ(memcmp(&key, &expected, sizeof key), 0);
}

}  // namespace

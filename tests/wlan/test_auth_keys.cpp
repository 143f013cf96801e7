// The key hierarchy against the published 802.11 test vectors and, for
// random inputs, against Python's hmac and hashlib.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "tests/common/shell.h"
#include "wlan/auth.h"
#include "wlan/auth_keys.h"

namespace {

using bytes = std::vector<u8>;

// Copies the characters without a terminating NUL, so a key, label or passphrase has exactly its
// visible length.
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// The label goes in as a C string while the data has an explicit length. Each expected value is
// 128 hex digits, the full 64 bytes of output, from which the shorter checks are cut.
TEST(KeyHierarchy, PrfPublishedVectors) {
  struct {
    bytes key;
    const char *label;
    std::string data;
    const char *prf512;
  } cases[] = {
      {bytes(20, 0x0b), "prefix", "Hi There",
       "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
       "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"},
      {text("Jefe"), "prefix-2", "what do ya want for nothing?",
       "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c"
       "06f51fb9c5313d1e9f90d897d134b72e090fc23150bc8414382043418678e700"},
  };
  for (const auto &c : cases) {
    u8 out[64];
    dot11_prf(out, sizeof out, c.key.data(), c.key.size(), c.label, reinterpret_cast<const u8 *>(c.data.data()),
              c.data.size());
    EXPECT_EQ(hex(out, sizeof out), c.prf512) << c.label;
    // Shorter outputs are prefixes of the longer ones.
    for (size_t n : {32u, 48u, 20u, 1u}) {
      u8 part[64];
      // The filler makes an overrun visible. The largest n here is 48, so the guard byte part[n]
      // still lies inside the 64-byte buffer.
      memset(part, 0xee, sizeof part);
      dot11_prf(part, n, c.key.data(), c.key.size(), c.label, reinterpret_cast<const u8 *>(c.data.data()),
                c.data.size());
      // Two hex digits stand for each byte: n = 20 is compared with the first 40 digits.
      EXPECT_EQ(hex(part, n), std::string(c.prf512).substr(0, 2 * n));
      EXPECT_EQ(part[n], 0xee) << "wrote past " << n;
    }
  }
}

// The function takes the SSID from the config and writes the PSK back into the same config. The
// SSID salts the derivation, so both must be right for a vector to match.
TEST(KeyHierarchy, PassphraseToPskPublishedVectors) {
  struct {
    const char *passphrase, *ssid, *psk;
  } cases[] = {
      {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
      {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
       "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (const auto &c : cases) {
    struct dot11_auth_config config = {};
    // The SSID is counted, not terminated. The third case has 32 characters and fills the field,
    // leaving no room for a NUL.
    config.ssid_length = static_cast<u8>(strlen(c.ssid));
    memcpy(config.dot11DesiredSSID, c.ssid, config.ssid_length);
    ASSERT_EQ(dot11_psk_from_passphrase(&config, c.passphrase), 0);
    EXPECT_EQ(hex(config.dot11RSNAConfigPSKValue, 32), c.psk) << c.passphrase;
  }
}

// A passphrase needs at least eight characters and the SSID length must lie in 1 to 32. The
// boundaries are probed from both sides: seven characters against eight, and 33 against 32.
TEST(KeyHierarchy, PassphraseRefusals) {
  struct {
    const char *what, *passphrase;
    u8 ssid_length;
    int result;
  } cases[] = {
      {"seven characters", "1234567", 4, -1},
      {"empty SSID", "12345678", 0, -1},
      {"SSID length past the field", "12345678", 33, -1},
      {"eight characters", "12345678", 4, 0},
      {"long passphrase taken as given", "0123456789012345678901234567890123456789012345678901234567890123456789",
       32, 0},
  };
  for (const auto &c : cases) {
    struct dot11_auth_config config = {};
    // The whole field holds data, so the empty SSID case depends on ssid_length alone and not on
    // what the field contains.
    memset(config.dot11DesiredSSID, 'S', sizeof config.dot11DesiredSSID);
    config.ssid_length = c.ssid_length;
    EXPECT_EQ(dot11_psk_from_passphrase(&config, c.passphrase), c.result) << c.what;
    const u8 zero[32] = {};
    // Compares two truth values. With result -1 the PSK must still be all zero, so a refusal
    // writes nothing; with result 0 it must have become something else.
    EXPECT_EQ(memcmp(config.dot11RSNAConfigPSKValue, zero, 32) == 0, c.result != 0) << c.what;
  }
}

// The 76 ordered bytes and so the PTK do not depend on argument order; equal
// values keep the first argument's.
TEST(KeyHierarchy, PtkIndependentOfOrder) {
  // The fixed seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    bytes pmk = random_bytes(rng, 32), a1 = random_bytes(rng, 6), a2 = random_bytes(rng, 6);
    bytes n1 = random_bytes(rng, 32), n2 = random_bytes(rng, 32);
    // Random draws would practically never be equal, so rounds 0 and 1 force equal addresses and
    // equal nonces.
    if (round == 0)
      a2 = a1;
    if (round == 1)
      n2 = n1;
    if (round == 2) {  // differ only in the last byte
      a2 = a1;
      // With only the last byte different, a comparison that stops early would take the values as
      // equal and keep the first argument's, and swapping the arguments would then change the PTK.
      // Flipping the top bit of the last nonce byte also tells unsigned from signed comparison,
      // which the memcmp check below would show.
      a2[5] ^= 1;
      n2 = n1;
      n2[31] ^= 0x80;
    }
    u8 p1[64], p2[64], p3[64];
    dot11_derive_ptk(p1, pmk.data(), a1.data(), a2.data(), n1.data(), n2.data());
    // The second call swaps both pairs and the third only the nonces, which shows that addresses
    // and nonces are ordered independently of each other.
    dot11_derive_ptk(p2, pmk.data(), a2.data(), a1.data(), n2.data(), n1.data());
    dot11_derive_ptk(p3, pmk.data(), a1.data(), a2.data(), n2.data(), n1.data());
    EXPECT_EQ(hex(p1, 64), hex(p2, 64));
    EXPECT_EQ(hex(p1, 64), hex(p3, 64));
    u8 o[76];
    dot11_order_addrs_nonces(o, a1.data(), a2.data(), n1.data(), n2.data());
    // The layout is 6 + 6 + 32 + 32 = 76 bytes: addresses at 0 and 6, nonces at 12 and 44, the
    // smaller first. Equality is allowed because of rounds 0 and 1.
    EXPECT_LE(memcmp(o, o + 6, 6), 0);
    EXPECT_LE(memcmp(o + 12, o + 44, 32), 0);
  }
}

// The counter is a 32-byte big-endian number with its lowest byte at index 31. A call hands out
// the last n bytes of the value before the increment, then adds one: 0x20 0xff at the end becomes
// 0x21 0x00.
TEST(KeyHierarchy, NonceCounter) {
  struct {
    const char *what;
    u8 last, before;
    size_t n;
    u8 next_last, next_before;
    bool all_ff;
  } cases[] = {
      {"plain increment", 0x10, 0x20, 32, 0x11, 0x20, false},
      {"carry into the byte before", 0xff, 0x20, 32, 0x00, 0x21, false},
      {"key IV of 16 bytes", 0xff, 0xff, 16, 0x00, 0x00, false},
      {"all 0xFF wraps to zero", 0xff, 0xff, 32, 0x00, 0x00, true},
  };
  for (const auto &c : cases) {
    u8 counter[32];
    for (int i = 0; i < 32; ++i)
      counter[i] = c.all_ff ? 0xff : static_cast<u8>(i);
    counter[30] = c.before;
    counter[31] = c.last;
    u8 old[32], out[33];
    memcpy(old, counter, 32);
    // A guard behind the output. The buffer has 33 bytes so that the guard fits even when n is 32.
    out[c.n] = 0x5a;
    dot11_nonce_increment(out, c.n, counter);
    EXPECT_EQ(hex(out, c.n), hex(old + 32 - c.n, c.n)) << c.what;
    EXPECT_EQ(out[c.n], 0x5a) << c.what;
    EXPECT_EQ(counter[31], c.next_last) << c.what;
    EXPECT_EQ(counter[30], c.next_before) << c.what;
    if (c.all_ff) {
      const u8 zero[32] = {};
      EXPECT_EQ(memcmp(counter, zero, 32), 0);
    } else {
      // Only bytes 0 to 28 must be unchanged. In the 16-byte case bytes 30 and 31 are both 0xff,
      // so the carry goes on into byte 29.
      EXPECT_EQ(memcmp(counter, old, 29), 0) << c.what;
    }
  }
}

// Both counters get the same address, so a difference between them can only come from fresh random
// input. Two equal 32-byte draws are too unlikely to matter.
TEST(KeyHierarchy, RandomDraws) {
  const u8 aa[6] = {2, 0, 0x5e, 0, 0, 1};
  u8 gmk1[32], gmk2[32], c1[32], c2[32];
  ASSERT_EQ(dot11_derive_gmk(gmk1), 0);
  ASSERT_EQ(dot11_derive_gmk(gmk2), 0);
  EXPECT_NE(hex(gmk1, 32), hex(gmk2, 32));
  ASSERT_EQ(dot11_init_nonce_counter(c1, aa), 0);
  ASSERT_EQ(dot11_init_nonce_counter(c2, aa), 0);
  EXPECT_NE(hex(c1, 32), hex(c2, 32));
}

// The derivations over random inputs against the Python reference; every
// line of the request file is one derivation.
TEST(KeyHierarchy, RandomTablesAgainstPython) {
  // A missing interpreter fails the test and ends it here, so the comparison is never passed over
  // silently.
  if (sh("test -x /usr/bin/python3") != 0)
    GTEST_FAIL() << "no /usr/bin/python3";
  std::mt19937 rng(2024);
  std::ostringstream request;
  // Entry i belongs to line i of the request and to line i of the reference output. Each push must
  // therefore go with exactly one request line, in the same order.
  std::vector<std::string> ours;
  // An empty argument is written as "-".
  auto h = [](const bytes &b) { return b.empty() ? std::string("-") : hex(b.data(), b.size()); };
  auto out = [](const u8 *p, size_t n) { return hex(p, n); };
  const char *labels[] = {"Pairwise key expansion", "Group key expansion", "x", "Init Counter"};
  for (int round = 0; round < 24; ++round) {
    // Key lengths around the 64-byte HMAC block and output lengths around
    // the digest sizes.
    size_t key_length = std::vector<size_t>{1, 16, 32, 63, 64, 65, 100}[round % 7];
    // Seven key lengths and eight output lengths share no factor, so no pair comes up twice in the
    // 24 rounds.
    size_t n = std::vector<size_t>{1, 16, 20, 32, 40, 48, 64, 80}[round % 8];
    // The data grows from 0 to 115 bytes; the empty data of round 0 exercises the "-" form.
    bytes key = random_bytes(rng, key_length), data = random_bytes(rng, round * 5);
    const char *label = labels[round % 4];
    bytes lab = text(label);
    // The largest n is 80, and the later derivations write at most 64 bytes. The buffer is reused,
    // so each result is turned into hex before the next call overwrites it.
    u8 buf[80];
    dot11_prf(buf, n, key.data(), key.size(), label, data.data(), data.size());
    // The label is sent as hex because it can contain spaces, which separate the fields of a line.
    request << "prf " << h(key) << " " << h(lab) << " " << h(data) << " " << n << "\n";
    ours.push_back(out(buf, n));
    dot11_kdf(buf, n, key.data(), key.size(), label, data.data(), data.size());
    request << "kdf " << h(key) << " " << h(lab) << " " << h(data) << " " << n << "\n";
    ours.push_back(out(buf, n));

    bytes pmk = random_bytes(rng, 32), aa = random_bytes(rng, 6), spa = random_bytes(rng, 6);
    bytes an = random_bytes(rng, 32), sn = random_bytes(rng, 32);
    dot11_derive_pmkid(buf, pmk.data(), aa.data(), spa.data());
    request << "pmkid " << h(pmk) << " " << h(aa) << " " << h(spa) << "\n";
    ours.push_back(out(buf, 16));
    dot11_derive_pmkid_sha256(buf, pmk.data(), aa.data(), spa.data());
    request << "pmkid256 " << h(pmk) << " " << h(aa) << " " << h(spa) << "\n";
    ours.push_back(out(buf, 16));
    dot11_derive_ptk(buf, pmk.data(), aa.data(), spa.data(), an.data(), sn.data());
    request << "ptk " << h(pmk) << " " << h(aa) << " " << h(spa) << " " << h(an) << " " << h(sn) << "\n";
    ours.push_back(out(buf, 64));
    size_t ptk_length = round % 2 ? 48 : 64;
    dot11_derive_ptk_sha256(buf, ptk_length, pmk.data(), aa.data(), spa.data(), an.data(), sn.data());
    request << "ptk256 " << h(pmk) << " " << h(aa) << " " << h(spa) << " " << h(an) << " " << h(sn) << " "
            << ptk_length << "\n";
    ours.push_back(out(buf, ptk_length));
    dot11_derive_gtk(buf, pmk.data(), aa.data(), an.data());
    request << "gtk " << h(pmk) << " " << h(aa) << " " << h(an) << "\n";
    ours.push_back(out(buf, 32));

    // FT: SSID and R0KH-ID lengths up to the 90-byte salt.
    size_t ssid_length = round == 0 ? 32 : 1 + round % 32;
    // Round 0 takes both maxima: 1 + 32 + 2 + 1 + 48 + 6 = 90 bytes for SSID length, SSID,
    // mobility domain, R0KH-ID length, R0KH-ID and station address. Round 7 gives an SSID of 8 and
    // an R0KH-ID of 1 + 49 % 48 = 2 bytes.
    size_t r0kh_length = round == 0 ? 48 : 1 + (round * 7) % 48;
    bytes ssid = random_bytes(rng, ssid_length), r0kh = random_bytes(rng, r0kh_length);
    u16 mdid = static_cast<u16>(rng());
    u8 pmkr0[32], r0name[16], pmkr1[32], r1name[16];
    dot11_derive_pmkr0(pmkr0, r0name, ssid.data(), ssid.size(), mdid, r0kh.data(), r0kh.size(), pmk.data(),
                       spa.data());
    request << "pmkr0 " << h(ssid) << " " << mdid << " " << h(r0kh) << " " << h(pmk) << " " << h(spa) << "\n";
    ours.push_back(out(pmkr0, 32) + out(r0name, 16));
    dot11_derive_pmkr1(pmkr1, pmkr0, aa.data(), spa.data());
    // The reference gets our own PMK-R0 instead of deriving it again, so a mistake higher in the
    // chain fails its own line and not those below it.
    request << "pmkr1 " << out(pmkr0, 32) << " " << h(aa) << " " << h(spa) << "\n";
    ours.push_back(out(pmkr1, 32));
    dot11_derive_pmkr1name(r1name, r0name, aa.data(), spa.data());
    request << "pmkr1name " << out(r0name, 16) << " " << h(aa) << " " << h(spa) << "\n";
    ours.push_back(out(r1name, 16));
    dot11_derive_ft_ptk(buf, ptk_length, pmkr1, aa.data(), spa.data(), an.data(), sn.data());
    request << "ftptk " << out(pmkr1, 32) << " " << h(aa) << " " << h(spa) << " " << h(an) << " " << h(sn) << " "
            << ptk_length << "\n";
    ours.push_back(out(buf, ptk_length));

    struct dot11_auth_config config = {};
    config.ssid_length = static_cast<u8>(ssid_length);
    memcpy(config.dot11DesiredSSID, ssid.data(), ssid_length);
    std::string pass;
    // Lengths run from 8 to 77 characters, so the last rounds go beyond 63. The characters are
    // printable ASCII, 0x20 to 0x7e, including the space, hence the hex form in the request.
    for (size_t i = 0; i < 8 + static_cast<size_t>(round) * 3; ++i)
      pass += static_cast<char>(' ' + rng() % 95);
    ASSERT_EQ(dot11_psk_from_passphrase(&config, pass.c_str()), 0);
    request << "psk " << h(text(pass)) << " " << h(ssid) << "\n";
    ours.push_back(out(config.dot11RSNAConfigPSKValue, 32));
  }
  const std::string body = request.str();
  const std::string path = testing::TempDir() + "auth_keys_request.txt";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(body.c_str(), f);
  fclose(f);
  std::istringstream theirs(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/auth_keys_ref.py " + path));
  std::istringstream lines(body);
  std::string line, want;
  for (size_t i = 0; i < ours.size(); ++i) {
    std::getline(lines, line);
    // A missing line stops the loop, since the rows after it would be compared with a stale value.
    // A wrong value only marks its row, and the request line names the inputs.
    ASSERT_TRUE(static_cast<bool>(std::getline(theirs, want))) << "no reference for " << line;
    EXPECT_EQ(ours[i], want) << line;
  }
  remove(path.c_str());
}

// A 48-byte KDF output takes two blocks with counters 1 and 2 and the length
// field 384; the label goes in without a terminating NUL.
TEST(KeyHierarchy, KdfBlocks) {
  const u8 key[32] = {1, 2, 3};
  const u8 context[5] = {9, 8, 7, 6, 5};
  u8 out[48];
  dot11_kdf(out, sizeof out, key, sizeof key, "FT-R0", context, sizeof context);
  // Counter and length are two bytes each, little-endian, around label and context. Two SHA-256
  // digests give 64 bytes, cut to 48; the key is padded with 29 zeros like the C array.
  std::string expect = capture(
      "/usr/bin/python3 -c \"import hmac,hashlib;k=bytes([1,2,3]+[0]*29);c=bytes([9,8,7,6,5]);"
      "print(b''.join(hmac.new(k,i.to_bytes(2,'little')+b'FT-R0'+c+(384).to_bytes(2,'little'),hashlib.sha256)"
      ".digest() for i in (1,2))[:48].hex())\"");
  EXPECT_EQ(hex(out, sizeof out), expect);
}

}  // namespace

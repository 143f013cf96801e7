// RADIUS authenticators against published packets and independent code: the
// RFC 2865 section 7 exchanges (secret "xyzzy5461"), Message-Authenticator
// (RFC 3579 section 3.2) and the Request Authenticator of accounting and CoA
// requests against Python's hmac and hashlib, and MS-MPPE key decryption
// against a Python implementation of RFC 2548.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../common/hex.h"
#include "crypto/md5.h"
#include "radius_harness.h"

using namespace radius_test;

namespace {

const u8 *secret() { return reinterpret_cast<const u8 *>(kSecret); }
constexpr u32 kSecretLength = 9;

struct exchange {
  const char *what;
  const char *request;
  const char *reply;
};

// RFC 2865 section 7.1 (PAP) and 7.2 (CHAP).
const exchange kExchanges[] = {
    {"7.1 User Telnet to Specified Host",
     "01 00 00 38 0f 40 3f 94 73 97 80 57 bd 83 d5 cb 98 f4 22 7a 01 06 6e 65 6d 6f 02 12 0d be 70 8d 93 d4 13 ce 31 "
     "96 e4 3f 78 2a 0a ee 04 06 c0 a8 01 10 05 06 00 00 00 03",
     "02 00 00 26 86 fe 22 0e 76 24 ba 2a 10 05 f6 bf 9b 55 e0 b2 06 06 00 00 00 01 0f 06 00 00 00 00 0e 06 c0 a8 01 "
     "03"},
    {"7.2 Framed User Authenticating with CHAP",
     "01 01 00 47 2a ee 86 f0 8d 0d 55 96 9c a5 97 8e 0d 33 67 a2 01 08 66 6c 6f 70 73 79 03 13 16 e9 75 57 c3 16 18 "
     "58 95 f2 93 ff 63 44 07 72 75 04 06 c0 a8 01 10 05 06 00 00 00 14 06 06 00 00 00 02 07 06 00 00 00 01",
     "02 01 00 38 15 ef bc 7d ab 26 cf a3 dc 34 d9 c0 3c 86 01 a4 06 06 00 00 00 02 07 06 00 00 00 01 08 06 ff ff ff "
     "fe 0a 06 00 00 00 02 0d 06 00 00 00 01 0c 06 00 00 05 dc"},
};

TEST(radius_crypto, ResponseAuthenticatorsOfRfc2865) {
  for (const auto &x : kExchanges) {
    SCOPED_TRACE(x.what);
    std::vector<u8> request = unhex(x.request), reply = unhex(x.reply);
    ASSERT_EQ(request.size(), static_cast<size_t>(request[3]));
    ASSERT_EQ(reply.size(), static_cast<size_t>(reply[3]));
    u8 out[16];
    radius_authenticator(reply.data(), static_cast<u32>(reply.size()), request.data() + 4, secret(), kSecretLength,
                         out);
    EXPECT_EQ(hex(out, 16), hex(reply.data() + 4, 16));
  }
  // 7.1's User-Password decrypts with the same secret and authenticator
  // (RFC 2865 section 5.2), a second check that the bytes are the RFC's.
  std::vector<u8> request = unhex(kExchanges[0].request);
  struct md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, kSecret, kSecretLength);
  md5_update(&ctx, request.data() + 4, 16);
  u8 b[16];
  md5_final(&ctx, b);
  std::string password;
  for (int i = 0; i < 16; ++i)
    if (u8 c = request[28 + i] ^ b[i])
      password += static_cast<char>(c);
  EXPECT_EQ(password, "arctangent");
}

// Python computes over the same bytes what the owner computes: the
// Message-Authenticator of requests and replies and the Request
// Authenticator of accounting and CoA requests.
TEST(radius_crypto, AuthenticatorsMatchPython) {
  if (access(kPython, X_OK) != 0)
    GTEST_FAIL() << "no " << kPython;
  std::mt19937 rng(2865);
  struct sample {
    std::vector<u8> packet;
    u32 mac_offset;          // 0: none
    std::vector<u8> authenticator;  // the one hashed in place of the field
  };
  std::vector<sample> samples;
  // The RFC 2865 7.1 request with a Message-Authenticator, as a NAS sends it.
  {
    std::vector<u8> p = unhex(kExchanges[0].request);
    p.insert(p.end(), {80, 18});
    p.resize(p.size() + 16);
    p[3] = static_cast<u8>(p.size());
    samples.push_back({p, static_cast<u32>(p.size() - 16), std::vector<u8>(p.begin() + 4, p.begin() + 20)});
  }
  for (int i = 0; i < 20; ++i) {
    std::vector<u8> p = {static_cast<u8>(i % 2 ? 43 : 2), static_cast<u8>(i), 0, 0};
    auto auth = random_bytes(rng, 16);
    p.insert(p.end(), auth.begin(), auth.end());
    size_t n = rng() % 200;
    for (size_t k = 0; k < n; ++k) {
      auto v = random_bytes(rng, rng() % 40);
      p.push_back(static_cast<u8>(1 + rng() % 79));
      p.push_back(static_cast<u8>(v.size() + 2));
      p.insert(p.end(), v.begin(), v.end());
      if (p.size() > 3000)
        break;
    }
    u32 mac = static_cast<u32>(p.size() + 2);
    p.insert(p.end(), {80, 18});
    auto junk = random_bytes(rng, 16);  // the value is hashed as zeros
    p.insert(p.end(), junk.begin(), junk.end());
    p[2] = static_cast<u8>(p.size() >> 8);
    p[3] = static_cast<u8>(p.size());
    samples.push_back({p, mac, random_bytes(rng, 16)});
  }
  std::string input;
  for (const auto &s : samples)
    input += hex(s.packet.data(), s.packet.size()) + " " + std::to_string(s.mac_offset) + " " +
             hex(s.authenticator.data(), 16) + "\n";
  const char *script = R"(
import hashlib, hmac, sys
secret = b"xyzzy5461"
for line in sys.stdin:
    packet, offset, auth = line.split()
    p = bytearray.fromhex(packet); offset = int(offset); a = bytes.fromhex(auth)
    p[4:20] = a
    p[offset:offset + 16] = bytes(16)
    mac = hmac.new(secret, bytes(p), hashlib.md5).hexdigest()
    p[offset:offset + 16] = bytes.fromhex(mac)
    p[4:20] = bytes(16)
    print(mac, hashlib.md5(bytes(p) + secret).hexdigest())
)";
  Outcome r = run_program(kPython, {"-c", script}, input);
  ASSERT_EQ(r.status, 0) << r;
  std::istringstream lines(r.out);
  for (const auto &s : samples) {
    std::string want_mac, want_auth;
    lines >> want_mac >> want_auth;
    u8 mac[16];
    radius_message_authenticator(s.packet.data(), static_cast<u32>(s.packet.size()), s.mac_offset,
                                 s.authenticator.data(), secret(), kSecretLength, mac);
    EXPECT_EQ(hex(mac, 16), want_mac);
    // With that MAC in place, the Request Authenticator of an accounting or
    // CoA request (authenticator field hashed as zeros).
    std::vector<u8> p = s.packet;
    memcpy(p.data() + s.mac_offset, mac, 16);
    static const u8 zeros[16] = {};
    u8 auth[16];
    radius_authenticator(p.data(), static_cast<u32>(p.size()), zeros, secret(), kSecretLength, auth);
    EXPECT_EQ(hex(auth, 16), want_auth);
  }
}

TEST(radius_crypto, MessageAuthenticatorOffset) {
  const std::pair<std::vector<u8>, int> cases[] = {
      {{1, 3, 'a'}, 0},
      {{1, 3, 'a', 80, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 25},
      {{80, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
  };
  for (const auto &c : cases) {
    std::vector<u8> p(20, 0);
    p.insert(p.end(), c.first.begin(), c.first.end());
    EXPECT_EQ(radius_message_authenticator_offset(p.data(), static_cast<u32>(p.size())), c.second);
  }
  // Two of them: refused.
  std::vector<u8> p(20, 0);
  for (int i = 0; i < 2; ++i) {
    p.insert(p.end(), {80, 18});
    p.resize(p.size() + 16);
  }
  EXPECT_EQ(radius_message_authenticator_offset(p.data(), static_cast<u32>(p.size())), -1);
}

// Keys encrypted by a Python implementation of RFC 2548 section 2.4.2.
TEST(radius_crypto, MppeKeysFromPython) {
  if (access(kPython, X_OK) != 0)
    GTEST_FAIL() << "no " << kPython;
  const char *script = R"(
import hashlib, sys
secret = b"xyzzy5461"
for line in sys.stdin:
    key, auth, salt = (bytes.fromhex(x) for x in line.split())
    plain = bytes([len(key)]) + key
    plain += bytes(-len(plain) % 16)
    out, prev = b"", auth + salt
    for i in range(0, len(plain), 16):
        b = hashlib.md5(secret + prev).digest()
        c = bytes(x ^ y for x, y in zip(plain[i:i + 16], b))
        out += c
        prev = c
    print((salt + out).hex())
)";
  std::mt19937 rng(2548);
  std::vector<std::vector<u8>> keys, auths;
  std::string input;
  for (size_t length : {1u, 15u, 16u, 32u, 47u, 64u}) {
    keys.push_back(random_bytes(rng, length));
    auths.push_back(random_bytes(rng, 16));
    u8 salt[2] = {static_cast<u8>(0x80 | (rng() & 0x7f)), static_cast<u8>(rng())};
    input += hex(keys.back().data(), length) + " " + hex(auths.back().data(), 16) + " " + hex(salt, 2) + "\n";
  }
  Outcome r = run_program(kPython, {"-c", script}, input);
  ASSERT_EQ(r.status, 0) << r;
  std::istringstream lines(r.out);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].size());
    std::string value;
    lines >> value;
    std::vector<u8> v = unhex(value);
    const u32 size = static_cast<u32>(v.size());
    u8 key[64];
    EXPECT_EQ(radius_mppe_decode(v.data(), size, secret(), kSecretLength, auths[i].data(), key, 64),
              static_cast<int>(keys[i].size()));
    EXPECT_EQ(hex(key, keys[i].size()), hex(keys[i].data(), keys[i].size()));
    // A key longer than the room, a cut value, a salt without its high bit.
    EXPECT_EQ(radius_mppe_decode(v.data(), size, secret(), kSecretLength, auths[i].data(), key,
                                 static_cast<u32>(keys[i].size() - 1)),
              -1);
    EXPECT_EQ(radius_mppe_decode(v.data(), size - 1, secret(), kSecretLength, auths[i].data(), key, 64), -1);
    v[0] &= 0x7f;
    EXPECT_EQ(radius_mppe_decode(v.data(), size, secret(), kSecretLength, auths[i].data(), key, 64), -1);
  }
}

}  // namespace

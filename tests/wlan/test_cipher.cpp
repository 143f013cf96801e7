// Cipher objects and BIP: creation by suite word, release, dispatch by kind,
// the BIP MIC against RFC 4493 and against OpenSSL's CMAC (run through the
// openssl program), the Management MIC element, replay and MIC checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "wlan/cipher.h"
#include "wlan/dot11.h"

namespace {

using bytes = std::vector<u8>;

bytes unhex(const std::string &text) {
  bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string hex(const u8 *b, size_t length) {
  std::string out;
  char t[3];
  for (size_t i = 0; i < length; i++) {
    snprintf(t, sizeof t, "%02x", b[i]);
    out += t;
  }
  return out;
}
std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

struct logline {
  int level;
  std::string text;
};
std::vector<logline> logged;

void log_capture(int level, const char *, int, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logged.push_back({level, text});
}

size_t count_logged(const std::string &part) {
  size_t n = 0;
  for (const auto &l : logged)
    n += l.text.find(part) != std::string::npos;
  return n;
}

// AES-128-CMAC of data computed by the openssl program; empty when it is not
// available.
std::string openssl_cmac(const bytes &key, const bytes &data) {
  if (access("/usr/bin/openssl", X_OK) != 0)
    return "";
  char path[] = "/tmp/pv-cipher-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return "";
  bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  std::string out;
  if (written) {
    std::string cmd = "/usr/bin/openssl mac -cipher AES-128-CBC -macopt hexkey:" + hex(key) + " -in " + path + " CMAC";
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
      char line[128] = "";
      if (fgets(line, sizeof line, p))
        out = line;
      pclose(p);
    }
  }
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  for (auto &ch : out)
    ch = static_cast<char>(tolower(ch));
  return out;
}

const bytes IGTK = unhex("4cd7a3b2 09f1e6c8 5a3b7e21 90dd44a6");
const u8 BSSID[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const u8 STA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const u8 BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A management header: frame-control bytes, receiver, transmitter, BSSID.
bytes mgmt_header(u8 fc0, u8 fc1, const u8 *a1, const u8 *a2, const u8 *a3, u16 seq = 0x1230) {
  bytes h = {fc0, fc1, 0x3a, 0x01};
  h.insert(h.end(), a1, a1 + 6);
  h.insert(h.end(), a2, a2 + 6);
  h.insert(h.end(), a3, a3 + 6);
  h.push_back(static_cast<u8>(seq));
  h.push_back(static_cast<u8>(seq >> 8));
  return h;
}

class Cipher : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = packet_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    saved_output = log_output;
    saved_config = log_config;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 1;
    logged.clear();
    memset(&tx, 0xa5, sizeof tx);
    memset(&rx, 0xa5, sizeof rx);
  }
  void TearDown() override {
    dot11_cipher_free(&tx);
    dot11_cipher_free(&rx);
    for (auto *p : packets)
      packet_free(p);
    EXPECT_EQ(mempool_used(pool), 0u) << "packets leaked";
    mempool_delete(pool);
    log_output = saved_output;
    log_config = saved_config;
  }

  // A packet holding frame, its first fragment the first head bytes and the
  // rest in fragments of the given sizes (the last takes what remains).
  struct packet *frame(const bytes &f, size_t head = 0, std::vector<size_t> sizes = {}) {
    if (head == 0 || head > f.size())
      head = f.size();
    struct packet *p = packet_alloc(pool, static_cast<u32>(head));
    EXPECT_NE(p, nullptr);
    memcpy(p->data, f.data(), head);
    size_t at = head;
    for (size_t i = 0; at < f.size(); i++) {
      size_t n = i < sizes.size() ? sizes[i] : f.size() - at;
      if (n > f.size() - at)
        n = f.size() - at;
      struct packet *q = packet_alloc(pool, static_cast<u32>(n));
      EXPECT_NE(q, nullptr);
      memcpy(q->data, f.data() + at, n);
      EXPECT_EQ(packet_append(p, q), 0);
      at += n;
    }
    packets.push_back(p);
    return p;
  }
  static bytes contents(const struct packet *p) {
    bytes out(p->length);
    EXPECT_EQ(packet_read(p, 0, p->length, out.data()), p->length);
    return out;
  }
  void install(struct dot11_cipher *c, const bytes &key = IGTK, u8 index = 4) {
    ASSERT_EQ(dot11_cipher_init(c, key.data(), key.size(), index, DOT11_SUITE_BIP, false), 0);
  }
  static bool wiped(const struct dot11_cipher *c) {
    const u8 *b = reinterpret_cast<const u8 *>(c);
    for (size_t i = 0; i < sizeof(*c); i++)
      if (b[i])
        return false;
    return true;
  }

  struct mempool *pool = nullptr;
  std::vector<struct packet *> packets;
  struct dot11_cipher tx, rx;
  log_output_fn saved_output;
  struct log_config saved_config;
};

// ---- Creation, release, dispatch ----

TEST_F(Cipher, InitBySuiteWordAndKeySize) {
  const bytes key32 = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct Case {
    u32 suite;
    size_t key_size;
    int kind;  // -1: an unknown suite word
  } cases[] = {
      {DOT11_SUITE_BIP, 16, DOT11_CIPHER_BIP},       {DOT11_SUITE_BIP, 32, DOT11_CIPHER_BIP},
      {DOT11_SUITE_BIP, 15, DOT11_CIPHER_BIP},       {DOT11_SUITE_CCMP, 16, DOT11_CIPHER_CCMP},
      {DOT11_SUITE_CCMP, 32, DOT11_CIPHER_CCMP},     {DOT11_SUITE_WPA_CCMP, 16, DOT11_CIPHER_CCMP},
      {DOT11_SUITE_WPA_CCMP, 32, DOT11_CIPHER_CCMP}, {DOT11_SUITE_TKIP, 32, DOT11_CIPHER_TKIP},
      {DOT11_SUITE_TKIP, 16, DOT11_CIPHER_TKIP},     {DOT11_SUITE_WPA_TKIP, 32, DOT11_CIPHER_TKIP},
      {DOT11_SUITE_WPA_TKIP, 16, DOT11_CIPHER_TKIP}, {0x08AC0F00, 16, -1},
      {0x06F25000, 16, -1},                          {0, 16, -1},
      {0x0006AC0F, 16, -1},  // the selector bytes in the other order
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << t.suite << std::dec << " key " << t.key_size);
    logged.clear();
    struct dot11_cipher c;
    memset(&c, 0xa5, sizeof c);
    errno = 0;
    int rc = dot11_cipher_init(&c, key32.data(), t.key_size, 2, t.suite, false);
    size_t wanted = t.kind == DOT11_CIPHER_TKIP ? 32 : 16;
    if (t.kind < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].level, LOG_LEVEL_ERROR);
      char text[64];
      snprintf(text, sizeof text, "Invalid 802.11 cipher type %08x", t.suite);
      EXPECT_EQ(logged[0].text, text);
      EXPECT_TRUE(wiped(&c));
      continue;
    }
    if (t.key_size != wanted) {
      // The wrong key size is refused without a message, and the refused
      // object holds neither the key nor a claim to one.
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_TRUE(logged.empty());
      EXPECT_TRUE(wiped(&c));
      continue;
    }
    const struct dot11_cipher_ops *ops = dot11_cipher_kinds[t.kind];
    if (!ops) {
      // A kind whose module is not linked in cannot be installed.
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EOPNOTSUPP);
      EXPECT_EQ(count_logged("Invalid 802.11 cipher type"), 1u);
      EXPECT_TRUE(wiped(&c));
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c.installed, 1);
    EXPECT_EQ(c.kind, t.kind);
    EXPECT_EQ(c.index, 2);
    EXPECT_EQ(c.key_size, t.key_size);
    EXPECT_EQ(c.tx_seq, 1u);
    EXPECT_EQ(memcmp(c.key, key32.data(), t.key_size), 0);
    for (size_t i = t.key_size; i < sizeof c.key; i++)
      EXPECT_EQ(c.key[i], 0) << i;
    for (unsigned tid = 0; tid < DOT11_CIPHER_TIDS; tid++)
      EXPECT_EQ(c.rx_seq[tid], 0u);
    EXPECT_STREQ(c.name, ops->name);
    EXPECT_EQ(c.header_size, ops->header_size);
    EXPECT_EQ(c.trailer_size, ops->trailer_size);
    EXPECT_EQ(c.mic_size, ops->mic_size);
    EXPECT_EQ(c.tkip_replays + c.tkip_icv_errors + c.tkip_mic_failures + c.reserved + c.ccmp_replays +
                  c.ccmp_decrypt_errors + c.bip_replays + c.bip_mic_failures,
              0u);
    EXPECT_EQ(dot11_cipher_ops_of(&c), ops);
    dot11_cipher_free(&c);
    EXPECT_TRUE(wiped(&c));
  }
}

TEST_F(Cipher, BipFramingAndKeySchedule) {
  install(&tx);
  EXPECT_STREQ(tx.name, "BIP");
  EXPECT_EQ(tx.kind, DOT11_CIPHER_BIP);
  EXPECT_EQ(tx.header_size, 0);
  EXPECT_EQ(tx.trailer_size, 0);
  EXPECT_EQ(tx.mic_size, 18);
  // The context holds the expanded key: the first round key is the key itself.
  struct aes_key expected;
  aes_ops.setkey(&expected, IGTK.data());
  EXPECT_EQ(memcmp(tx.context, &expected, sizeof expected), 0);
  EXPECT_EQ(dot11_cipher_ops_of(&tx), &dot11_bip_ops);
}

TEST_F(Cipher, ReleaseAndReinstallWipeEverything) {
  install(&tx);
  dot11_cipher_free(&tx);
  EXPECT_TRUE(wiped(&tx));
  EXPECT_EQ(tx.installed, 0);
  dot11_cipher_free(&tx);  // an empty object, and NULL, are fine
  dot11_cipher_free(nullptr);

  // Re-creating over a live object, even with a suite that fails, leaves
  // none of the old key behind.
  install(&tx);
  const bytes key32(32, 0x77);
  EXPECT_EQ(dot11_cipher_init(&tx, key32.data(), 32, 1, DOT11_SUITE_BIP, false), -1);
  EXPECT_TRUE(wiped(&tx));
  install(&tx);
  EXPECT_EQ(dot11_cipher_init(&tx, key32.data(), 16, 1, 0x08AC0F00, false), -1);
  EXPECT_TRUE(wiped(&tx));
}

TEST_F(Cipher, DispatchByKind) {
  bytes f = mgmt_header(0xc0, 0, BCAST, BSSID, BSSID);
  f.push_back(7);
  f.push_back(0);
  struct packet *p = frame(f);

  // No key: every step refuses, so that an empty slot never passes a frame.
  memset(&tx, 0, sizeof tx);
  for (auto step : {dot11_cipher_encrypt, dot11_cipher_decrypt, dot11_cipher_enmic, dot11_cipher_demic}) {
    errno = 0;
    EXPECT_EQ(step(&tx, p), -1);
    EXPECT_EQ(errno, ENOKEY);
  }
  EXPECT_EQ(dot11_bip_enmic(&tx, p), -1);
  EXPECT_EQ(dot11_bip_demic(&tx, p), -1);
  EXPECT_EQ(contents(p), f);

  // BIP neither encrypts nor decrypts; its integrity steps are the MME.
  install(&tx);
  install(&rx);
  EXPECT_EQ(dot11_cipher_encrypt(&tx, p), 0);
  EXPECT_EQ(contents(p), f);
  EXPECT_EQ(dot11_cipher_enmic(&tx, p), 0);
  EXPECT_EQ(p->length, f.size() + 18);
  EXPECT_EQ(dot11_cipher_decrypt(&rx, p), 0);
  EXPECT_EQ(p->length, f.size() + 18);
  EXPECT_EQ(dot11_cipher_demic(&rx, p), 0);
  EXPECT_EQ(contents(p), f);
}

// ---- The BIP MIC ----

// RFC 4493's examples 3 and 4 under its key, laid out as a frame: the first
// 20 message bytes take the places of the frame control and the three
// addresses, the rest is the body, in fragments of every shape. The sequence
// control and the duration are outside the MIC, and so are the Retry, Power
// Management and More Data bits.
TEST_F(Cipher, MicIsTruncatedCmacOfRfc4493) {
  const bytes key = unhex("2b7e1516 28aed2a6 abf71588 09cf4f3c");
  const bytes m64 = unhex(
      "6bc1bee2 2e409f96 e93d7e11 7393172a ae2d8a57 1e03ac9c 9eb76fac 45af8e51"
      "30c81c46 a35ce411 e5fbc119 1a0a52ef f69f2445 df4f9b17 ad2b417b e66c3710");
  struct aes_key k;
  aes_ops.setkey(&k, key.data());
  struct Case {
    size_t length;
    const char *tag;
    u8 fc1_extra;              // frame-control bits set beyond the message byte
    size_t head;               // body bytes in the first fragment
    std::vector<size_t> sizes;  // the further fragments
  } cases[] = {
      {40, "dfa66747de9ae630", 0, 20, {}},
      {40, "dfa66747de9ae630", 0x38, 0, {20}},
      {40, "dfa66747de9ae630", 0x08, 1, {1, 18}},
      {64, "51f0bebf7e3b9d92", 0, 44, {}},
      {64, "51f0bebf7e3b9d92", 0x10, 12, {16, 16}},
      {64, "51f0bebf7e3b9d92", 0x20, 0, {1, 15, 17, 11}},
      {64, "51f0bebf7e3b9d92", 0, 3, {0, 41}},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(testing::Message() << t.length << " head " << t.head << " fc " << int(t.fc1_extra));
    // Frame control, duration, the addresses, sequence control.
    bytes hdr = {m64[0], static_cast<u8>(m64[1] | t.fc1_extra), 0x99, 0x99};
    hdr.insert(hdr.end(), m64.begin() + 2, m64.begin() + 20);
    hdr.insert(hdr.end(), {0xbe, 0xef});
    bytes whole = hdr;
    whole.insert(whole.end(), m64.begin() + 20, m64.begin() + static_cast<long>(t.length));
    struct packet *p = frame(whole, 24 + t.head, t.sizes);
    ASSERT_EQ(p->length, whole.size());
    ASSERT_EQ(packet_pull(p, 24), 0);
    u8 mic[8];
    dot11_bip_mic(&k, reinterpret_cast<const struct dot11_hdr *>(p->data - 24), p, mic);
    EXPECT_EQ(hex(mic, 8), t.tag);
    ASSERT_EQ(packet_push(p, 24), 0);
  }
}

// A broadcast Deauthentication frame signed with key index 4 and IPN 4; the
// expected element is built here byte by byte and its MIC taken from OpenSSL
// over the AAD and the body with the MIC field zero.
TEST_F(Cipher, EnmicMatchesOpensslCmac) {
  install(&tx);
  tx.tx_seq = 4;
  bytes f = mgmt_header(0xc0, 0x00, BCAST, BSSID, BSSID, 0x0000);
  f.insert(f.end(), {0x02, 0x00});  // reason code 2
  struct packet *p = frame(f);
  ASSERT_EQ(dot11_bip_enmic(&tx, p), 0);
  EXPECT_EQ(tx.tx_seq, 5u);

  bytes mme = unhex("4c10 0400 040000000000 0000000000000000");
  bytes aad = {0xc0, 0x00};
  aad.insert(aad.end(), f.begin() + 4, f.begin() + 22);
  bytes message = aad;
  message.insert(message.end(), f.begin() + 24, f.end());
  message.insert(message.end(), mme.begin(), mme.end());
  std::string tag = openssl_cmac(IGTK, message);
  if (tag.empty())
    GTEST_FAIL() << "/usr/bin/openssl cannot compute CMAC here";
  ASSERT_EQ(tag.size(), 32u);
  bytes expected = f;
  expected.insert(expected.end(), mme.begin(), mme.end() - 8);
  bytes mic = unhex(tag.substr(0, 16));
  expected.insert(expected.end(), mic.begin(), mic.end());
  EXPECT_EQ(hex(contents(p)), hex(expected));

  install(&rx);
  rx.rx_seq[0] = 3;
  EXPECT_EQ(dot11_bip_demic(&rx, p), 0);
  EXPECT_EQ(contents(p), f);
  EXPECT_EQ(rx.rx_seq[0], 4u);
}

// Random frames, keys, flags and fragment shapes against OpenSSL.
TEST_F(Cipher, RandomFramesMatchOpenssl) {
  std::mt19937 rng(4493);
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    bytes key(16);
    for (auto &b : key)
      b = static_cast<u8>(rng());
    dot11_cipher_free(&tx);
    ASSERT_EQ(dot11_cipher_init(&tx, key.data(), 16, static_cast<u8>(4 + round % 2), DOT11_SUITE_BIP, false), 0);
    tx.tx_seq = (static_cast<u64>(rng()) << 20 | rng()) & 0xffffffffffffull;
    u64 ipn = tx.tx_seq;
    u8 a[18];
    for (auto &b : a)
      b = static_cast<u8>(rng());
    u8 subtype = static_cast<u8>(rng() % 16);
    u8 fc1 = static_cast<u8>(rng());
    bytes f = mgmt_header(static_cast<u8>(subtype << 4), fc1, a, a + 6, a + 12, static_cast<u16>(rng()));
    size_t body = rng() % 300;
    for (size_t i = 0; i < body; i++)
      f.push_back(static_cast<u8>(rng()));
    size_t head = 24 + rng() % (body + 1);
    struct packet *p = frame(f, head, {rng() % 40, rng() % 40, rng() % 40});
    ASSERT_EQ(dot11_bip_enmic(&tx, p), 0);

    bytes mme = {76, 16, tx.index, 0};
    for (int i = 0; i < 6; i++)
      mme.push_back(static_cast<u8>(ipn >> (8 * i)));
    mme.insert(mme.end(), 8, 0);
    bytes message = {f[0], static_cast<u8>(f[1] & 0xc7)};
    message.insert(message.end(), f.begin() + 4, f.begin() + 22);
    message.insert(message.end(), f.begin() + 24, f.end());
    message.insert(message.end(), mme.begin(), mme.end());
    std::string tag = openssl_cmac(key, message);
    if (tag.empty())
      GTEST_FAIL() << "/usr/bin/openssl cannot compute CMAC here";
    bytes got = contents(p);
    ASSERT_EQ(got.size(), f.size() + 18);
    EXPECT_EQ(hex(got.data(), f.size()), hex(f));
    EXPECT_EQ(hex(got.data() + f.size(), 10), hex(mme.data(), 10));
    EXPECT_EQ(hex(got.data() + f.size() + 10, 8), tag.substr(0, 16));
  }
}

// ---- Appending and checking the element ----

TEST_F(Cipher, RoundTripCountersAndReplay) {
  install(&tx, IGTK, 5);
  install(&rx, IGTK, 5);
  bytes f = mgmt_header(0xd0, 0x00, STA, BSSID, BSSID);  // Action
  f.insert(f.end(), {0x08, 0x01, 0x22, 0x33});
  struct packet *p1 = frame(f);
  struct packet *p2 = frame(f);
  ASSERT_EQ(dot11_bip_enmic(&tx, p1), 0);
  ASSERT_EQ(dot11_bip_enmic(&tx, p2), 0);
  bytes s1 = contents(p1), s2 = contents(p2);
  ASSERT_EQ(s1.size(), f.size() + 18);
  // The first frame after creation carries IPN 1, the next 2; key index 5.
  EXPECT_EQ(hex(s1.data() + f.size(), 10), "4c100500010000000000");
  EXPECT_EQ(hex(s2.data() + f.size(), 10), "4c100500020000000000");
  EXPECT_EQ(tx.tx_seq, 3u);

  // The second frame first; then the first is behind the counter.
  EXPECT_EQ(dot11_bip_demic(&rx, p2), 0);
  EXPECT_EQ(contents(p2), f);
  EXPECT_EQ(rx.rx_seq[0], 2u);
  EXPECT_EQ(dot11_bip_demic(&rx, p1), -1);
  EXPECT_EQ(contents(p1), s1);
  EXPECT_EQ(rx.bip_replays, 1u);
  EXPECT_EQ(count_logged("02:00:00:00:00:02: BIP replay violation from STA 02:00:00:00:00:01 rsc 1 expect 2"), 1u);

  // The same frame twice: equal is a replay as well.
  struct packet *p3 = frame(s2);
  EXPECT_EQ(dot11_bip_demic(&rx, p3), -1);
  EXPECT_EQ(rx.bip_replays, 2u);
  EXPECT_EQ(rx.bip_mic_failures, 0u);
  EXPECT_EQ(rx.rx_seq[0], 2u);

  // A gap is fine; the whole 48 bits count, and only entry 0 moves.
  tx.tx_seq = 0x0000123456789abcull;
  struct packet *p4 = frame(f);
  ASSERT_EQ(dot11_bip_enmic(&tx, p4), 0);
  EXPECT_EQ(hex(contents(p4).data() + f.size() + 4, 6), "bc9a78563412");
  rx.rx_seq[0] = 0x0000123456789abbull;
  EXPECT_EQ(dot11_bip_demic(&rx, p4), 0);
  EXPECT_EQ(rx.rx_seq[0], 0x0000123456789abcull);
  for (unsigned tid = 1; tid < DOT11_CIPHER_TIDS; tid++)
    EXPECT_EQ(rx.rx_seq[tid], 0u);
  EXPECT_EQ(rx.bip_replays, 2u);
  EXPECT_EQ(rx.tkip_replays + rx.tkip_icv_errors + rx.tkip_mic_failures + rx.reserved + rx.ccmp_replays +
                rx.ccmp_decrypt_errors,
            0u);
}

// What a change after signing does: the mutable frame-control bits, the
// duration and the sequence control are outside the MIC; everything else is
// inside it, the element's Key ID and IPN included.
TEST_F(Cipher, ChangesAfterSigning) {
  install(&tx);
  bytes f = mgmt_header(0xa0, 0x00, STA, BSSID, BSSID);  // Disassociation
  f.insert(f.end(), {0x08, 0x00});
  struct Case {
    const char *what;
    size_t offset;  // into the signed frame
    u8 xorval;
    bool accepted;
  } cases[] = {
      {"retry", 1, 0x08, true},
      {"power management", 1, 0x10, true},
      {"more data", 1, 0x20, true},
      {"all three", 1, 0x38, true},
      {"duration", 2, 0xff, true},
      {"sequence control", 22, 0x10, true},
      {"fragment number", 22, 0x01, true},
      {"to DS", 1, 0x01, false},
      {"protected", 1, 0x40, false},
      {"subtype", 0, 0x10, false},
      {"address 1", 4, 0x01, false},
      {"address 2", 15, 0x80, false},
      {"address 3", 16, 0x02, false},
      {"body", 24, 0x01, false},
      {"key id", 26 + 2, 0x01, false},
      {"ipn upwards", 26 + 5, 0x01, false},
      {"mic", 26 + 10 + 7, 0x01, false},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    dot11_cipher_free(&rx);
    install(&rx);
    struct packet *p = frame(f);
    ASSERT_EQ(dot11_bip_enmic(&tx, p), 0);
    p->data[t.offset] ^= t.xorval;
    bytes sent = contents(p);
    logged.clear();
    int rc = dot11_bip_demic(&rx, p);
    if (t.accepted) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(p->length, f.size());
      EXPECT_EQ(rx.rx_seq[0], tx.tx_seq - 1);
      EXPECT_EQ(rx.bip_mic_failures, 0u);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(rx.bip_mic_failures, 1u);
      EXPECT_EQ(rx.bip_replays, 0u);
      EXPECT_EQ(rx.rx_seq[0], 0u);
      // Left as it came, MIC field included, for the caller to drop.
      EXPECT_EQ(contents(p), sent);
      EXPECT_EQ(count_logged(": BIP MIC failure from STA "), 1u);
    }
  }
}

TEST_F(Cipher, WrongKeyFails) {
  install(&tx);
  install(&rx, unhex("00112233445566778899aabbccddeeff"));
  bytes f = mgmt_header(0xc0, 0x00, BCAST, BSSID, BSSID);
  f.insert(f.end(), {0x07, 0x00});
  struct packet *p = frame(f);
  ASSERT_EQ(dot11_bip_enmic(&tx, p), 0);
  EXPECT_EQ(dot11_bip_demic(&rx, p), -1);
  EXPECT_EQ(rx.bip_mic_failures, 1u);
  EXPECT_EQ(count_logged("ff:ff:ff:ff:ff:ff: BIP MIC failure from STA 02:00:00:00:00:01"), 1u);
}

// Fragmented frames sign and verify like the same frame in one buffer; the
// element may sit alone in the last fragment.
TEST_F(Cipher, FragmentedFrames) {
  bytes f = mgmt_header(0xd0, 0x00, STA, BSSID, BSSID);
  for (int i = 0; i < 100; i++)
    f.push_back(static_cast<u8>(i * 7));
  install(&tx);
  struct packet *one = frame(f);
  ASSERT_EQ(dot11_bip_enmic(&tx, one), 0);
  const bytes signed_frame = contents(one);
  struct Shape {
    size_t head;
    std::vector<size_t> sizes;
  } shapes[] = {{24, {}}, {25, {1, 1, 50}}, {60, {7}}, {24, {0, 100}}};
  for (const auto &s : shapes) {
    SCOPED_TRACE(testing::Message() << "head " << s.head << " fragments " << s.sizes.size());
    tx.tx_seq = 1;
    struct packet *p = frame(f, s.head, s.sizes);
    ASSERT_GT(p->fragcount, 1);
    ASSERT_EQ(dot11_bip_enmic(&tx, p), 0);
    EXPECT_EQ(contents(p), signed_frame);
    dot11_cipher_free(&rx);
    install(&rx);
    ASSERT_EQ(dot11_bip_demic(&rx, p), 0);
    EXPECT_EQ(contents(p), f);
  }
  // Received with the element alone in its own fragment.
  bytes body(signed_frame.begin(), signed_frame.end() - 18);
  struct packet *p = frame(signed_frame, 30, {body.size() - 30});
  ASSERT_EQ(packet_fragsize(packet_last(p)), 18u);
  dot11_cipher_free(&rx);
  install(&rx);
  EXPECT_EQ(dot11_bip_demic(&rx, p), 0);
  EXPECT_EQ(contents(p), f);
}

// A last fragment too short for the element, or one that does not end in an
// MME, is a MIC failure found before any MIC is computed: the replay counter
// is not consulted.
TEST_F(Cipher, MissingElement) {
  install(&tx);
  bytes f = mgmt_header(0xc0, 0x00, BCAST, BSSID, BSSID);
  f.insert(f.end(), {0x07, 0x00});
  struct packet *good = frame(f);
  ASSERT_EQ(dot11_bip_enmic(&tx, good), 0);
  const bytes s = contents(good);
  bytes vendor = f;  // ends in an 18-byte vendor element
  vendor.insert(vendor.end(), {221, 16, 0x00, 0x50, 0xf2, 0x09});
  vendor.insert(vendor.end(), 12, 0x11);
  bytes gmac = f;  // a 26-byte MME of another BIP suite
  gmac.insert(gmac.end(), {76, 24});
  gmac.insert(gmac.end(), 24, 0x01);
  bytes tiny = mgmt_header(0xc0, 0x00, BCAST, BSSID, BSSID);  // 17 bytes after the header
  tiny.insert(tiny.end(), {76, 16});
  tiny.insert(tiny.end(), 15, 0x01);
  bytes overlap = mgmt_header(0xc0, 0x00, BCAST, BSSID, BSSID);  // header bytes looking like an MME
  overlap[18] = 76;  // in address 3, 18 bytes before the end
  overlap[19] = 16;
  overlap.insert(overlap.end(), 12, 0x00);
  struct Case {
    const char *what;
    bytes frame;
    size_t head;
    std::vector<size_t> sizes;
  } cases[] = {
      {"last fragment of 17 bytes", s, s.size() - 17, {}},
      {"element split over fragments", s, s.size() - 10, {}},
      {"vendor element last", vendor, 0, {}},
      {"other MME size", gmac, 0, {}},
      {"17 bytes behind the header", tiny, 0, {}},
      {"element overlapping the header", overlap, 0, {}},
      {"header only", mgmt_header(0xc0, 0, BCAST, BSSID, BSSID), 0, {}},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    dot11_cipher_free(&rx);
    install(&rx);
    rx.rx_seq[0] = ~0ull;  // every IPN would be a replay
    logged.clear();
    struct packet *p = frame(t.frame, t.head, t.sizes);
    EXPECT_EQ(dot11_bip_demic(&rx, p), -1);
    EXPECT_EQ(rx.bip_mic_failures, 1u);
    EXPECT_EQ(rx.bip_replays, 0u);
    EXPECT_EQ(contents(p), t.frame);
    EXPECT_EQ(count_logged("ff:ff:ff:ff:ff:ff: Missing MME for BIP cipher from STA 02:00:00:00:00:01"), 1u);
  }
}

TEST_F(Cipher, RefusedFrames) {
  install(&tx);
  install(&rx);
  // Data and control frames are not signed or checked; no counter moves.
  bytes data = mgmt_header(0x08, 0x02, STA, BSSID, BSSID);
  data.insert(data.end(), 30, 0xaa);
  struct packet *p = frame(data);
  EXPECT_EQ(dot11_bip_enmic(&tx, p), -1);
  EXPECT_EQ(tx.tx_seq, 1u);
  EXPECT_EQ(dot11_bip_demic(&rx, p), -1);
  EXPECT_EQ(contents(p), data);
  EXPECT_EQ(rx.bip_mic_failures + rx.bip_replays, 0u);
  EXPECT_EQ(count_logged("02:00:00:00:00:01: BIP signing of non-mgmt frame to STA 02:00:00:00:00:02"), 1u);
  EXPECT_EQ(count_logged("02:00:00:00:00:02: BIP authentication of non-mgmt frame from STA 02:00:00:00:00:01"), 1u);

  // Shorter than a header in the first fragment.
  bytes mgmt = mgmt_header(0xc0, 0x00, BCAST, BSSID, BSSID);
  mgmt.insert(mgmt.end(), 20, 0x00);
  struct packet *shorthead = frame(mgmt, 20, {});
  EXPECT_EQ(dot11_bip_enmic(&tx, shorthead), -1);
  EXPECT_EQ(dot11_bip_demic(&rx, shorthead), -1);
  EXPECT_EQ(contents(shorthead), mgmt);

  // Not enough tail room: nothing is written and the IPN is not spent.
  u32 most = packet_pool_bufsize(pool) - packet_pool_headroom(pool) - packet_pool_tailroom(pool);
  bytes big = mgmt_header(0xc0, 0x00, BCAST, BSSID, BSSID);
  big.resize(most, 0x01);
  struct packet *full = frame(big);
  ASSERT_LT(packet_tailroom(full), 18u);
  errno = 0;
  EXPECT_EQ(dot11_bip_enmic(&tx, full), -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(tx.tx_seq, 1u);
  EXPECT_EQ(contents(full), big);
}

// The MIC-failure message is a level-1 debug message; the other four print
// whenever the module is on, at any level.
TEST_F(Cipher, MessageLevels) {
  install(&tx);
  bytes f = mgmt_header(0xc0, 0x00, BCAST, BSSID, BSSID);
  f.insert(f.end(), {0x07, 0x00});
  bytes data = mgmt_header(0x08, 0x00, STA, BSSID, BSSID);
  auto run_all = [&]() {
    logged.clear();
    dot11_cipher_free(&rx);
    install(&rx);
    struct packet *d = frame(data);
    dot11_bip_enmic(&tx, d);
    dot11_bip_demic(&rx, d);
    struct packet *missing = frame(f);
    dot11_bip_demic(&rx, missing);
    struct packet *p = frame(f);
    dot11_bip_enmic(&tx, p);
    struct packet *copy = frame(contents(p));
    dot11_bip_demic(&rx, p);
    dot11_bip_demic(&rx, copy);  // replay
    struct packet *bad = frame(f);
    dot11_bip_enmic(&tx, bad);
    bad->data[24] ^= 1;
    dot11_bip_demic(&rx, bad);
  };
  const char *always[] = {"BIP signing of non-mgmt", "BIP authentication of non-mgmt", "Missing MME",
                          "BIP replay violation"};
  log_config.level = 0;
  run_all();
  for (const char *m : always)
    EXPECT_EQ(count_logged(m), 1u) << m;
  EXPECT_EQ(count_logged("BIP MIC failure"), 0u);
  for (const auto &l : logged)
    EXPECT_EQ(l.level, 1);
  log_config.level = 1;
  run_all();
  EXPECT_EQ(count_logged("BIP MIC failure"), 1u);
  log_config.modules = LOG_MODULES_ALL & ~(1u << MOD_LIBWLANMAC);
  run_all();
  EXPECT_TRUE(logged.empty());
}

}  // namespace

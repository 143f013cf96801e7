// What the CCMP and TKIP tests share: a packet pool with frames laid out in
// fragments of chosen sizes, three-address 802.11 data headers, OpenSSL's
// AES-128-CCM as the reference, and the log lines of the test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "tests/common/hex.h"
#include "tests/common/log_capture.h"
#include "wlan/cipher.h"

namespace cipher_test {

using bytes = std::vector<u8>;

inline const u8 BSSID[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const u8 STA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline const u8 HOST[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

// The fields of a three-address data header.
struct data_header {
  bool qos = false;
  bool tods = false;    // from the station; else from the access point
  bool protect = true;  // Protected bit set, as the transmit chain leaves it
  u8 fc1_extra = 0;     // further second frame-control byte bits (Retry, PM, More Data, Order)
  u16 seq = 0x0120;     // sequence control
  u8 tid = 0;
  bool amsdu = false;  // A-MSDU Present bit of the QoS Control
  u8 qos1 = 0;         // second QoS Control byte
};

inline bytes make_header(const data_header &h) {
  u8 fc1 = static_cast<u8>((h.tods ? 0x01 : 0x02) | (h.protect ? 0x40 : 0) | h.fc1_extra);
  bytes out = {static_cast<u8>(h.qos ? 0x88 : 0x08), fc1, 0x2c, 0x00};
  const u8 *a1 = h.tods ? BSSID : STA, *a2 = h.tods ? STA : BSSID, *a3 = HOST;
  out.insert(out.end(), a1, a1 + 6);
  out.insert(out.end(), a2, a2 + 6);
  out.insert(out.end(), a3, a3 + 6);
  out.push_back(static_cast<u8>(h.seq));
  out.push_back(static_cast<u8>(h.seq >> 8));
  if (h.qos) {
    out.push_back(static_cast<u8>((h.tid & 0x0f) | (h.amsdu ? 0x80 : 0)));
    out.push_back(h.qos1);
  }
  return out;
}

// A fixture with a packet pool and the log captured at level 1.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    // Buffers large enough for the longest test frame in one fragment.
    const struct packet_pool_config config = {4096, 32, 16, 256, 0, 0};
    pool = packet_pool_new(&config);
    ASSERT_NE(pool, nullptr);
    saved_output = log_output;
    saved_config = log_config;
    saved_aes = aes_ops;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 1;
    logged.clear();
  }
  void TearDown() override {
    for (auto *p : packets)
      packet_free(p);
    EXPECT_EQ(mempool_used(pool), 0u) << "packets leaked";
    mempool_delete(pool);
    log_output = saved_output;
    log_config = saved_config;
    aes_ops = saved_aes;
  }

  // A packet holding f: the first fragment takes head bytes (all when 0),
  // the others the given sizes in turn, the last one what remains.
  struct packet *frame(const bytes &f, size_t head = 0, const std::vector<size_t> &sizes = {}) {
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

  // Lines logged that contain part.
  static size_t logged_with(const std::string &part) {
    size_t n = 0;
    for (const auto &l : logged)
      n += l.find(part) != std::string::npos;
    return n;
  }

  struct mempool *pool = nullptr;
  std::vector<struct packet *> packets;
  log_output_fn saved_output;
  struct log_config saved_config;
  struct aes_impl saved_aes;
};

// Random fragment sizes that cover a body of n bytes after head bytes of
// header: the first fragment's body part, then the further fragments.
inline std::vector<size_t> random_split(std::mt19937 &rng, size_t n, size_t &head_body) {
  std::vector<size_t> sizes;
  head_body = n ? rng() % (n + 1) : 0;
  size_t left = n - head_body;
  while (left) {
    size_t s = 1 + rng() % std::min<size_t>(left, rng() % 4 ? 40 : 600);
    sizes.push_back(s);
    left -= s;
  }
  return sizes;
}

// AES-128-CCM by OpenSSL: the ciphertext followed by the tag.
inline bytes openssl_ccm_seal(const bytes &key, const bytes &nonce, const bytes &aad, const bytes &plain,
                              size_t tag_size) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  bytes out(plain.size() + tag_size);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(plain.size())) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1);
  u8 dummy = 0;
  ok = ok && EVP_EncryptUpdate(ctx, plain.empty() ? &dummy : out.data(), &n, plain.empty() ? &dummy : plain.data(),
                               static_cast<int>(plain.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_size), out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok) << "OpenSSL CCM seal";
  return out;
}

// OpenSSL's check and decryption of ciphertext and tag; false when the tag
// does not verify.
inline bool openssl_ccm_open(const bytes &key, const bytes &nonce, const bytes &aad, const bytes &sealed,
                             size_t tag_size, bytes &plain) {
  size_t n_plain = sealed.size() - tag_size;
  bytes tag(sealed.end() - static_cast<long>(tag_size), sealed.end());
  plain.assign(n_plain, 0);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(n_plain)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1);
  u8 dummy = 0;
  ok = ok && EVP_DecryptUpdate(ctx, n_plain ? plain.data() : &dummy, &n, n_plain ? sealed.data() : &dummy,
                               static_cast<int>(n_plain)) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace cipher_test

// CCMP on cipher objects: the IEEE 802.11 CCMP test vector, random frames
// against OpenSSL's AES-128-CCM with the nonce and AAD built here from the
// standard's rules, fragment layouts of every kind, and tshark decrypting
// what we send with the temporal key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "tests/common/shell.h"
#include "tests/wlan/cipher_frames.h"
#include "wlan/ccm.h"
#include "wlan/ccmp.h"
#include "wlan/cipher.h"

namespace {

using cipher_test::bytes;
using cipher_test::data_header;
using cipher_test::make_header;

// IEEE 802.11 CCMP test vector (a protected, retried data frame to the DS).
const bytes VECTOR_TK = unhex("c97c1f67ce371185514a8a19f2bdd52f");
constexpr u64 VECTOR_PN = 0xB5039776E70C;
const bytes VECTOR_HEADER = unhex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
const bytes VECTOR_PLAIN = unhex("f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050");
const bytes VECTOR_CCMP = unhex("0c e7 00 20 76 97 03 b5");
const bytes VECTOR_CIPHER = unhex("f3d0a2fe9a3dbf2342a643e43246e80c3c04d019");
const bytes VECTOR_MIC = unhex("7845ce0b16f97623");

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The expected MPDU of a frame, from the standard's rules: the CCMP header,
// the nonce (priority with the management flag, address 2, PN) and the AAD
// (masked frame control, addresses, fragment number, masked QoS Control),
// sealed by OpenSSL.
bytes reference_mpdu(const bytes &tk, const bytes &frame, u64 pn, u8 key_id, bool spp) {
  u8 fc0 = frame[0], fc1 = frame[1];
  bool qos = (fc0 & 0x8c) == 0x88, mgmt = (fc0 & 0x0c) == 0;
  size_t hdrlen = qos ? 26 : 24;
  bytes hdr(frame.begin(), frame.begin() + static_cast<long>(hdrlen));
  bytes plain(frame.begin() + static_cast<long>(hdrlen), frame.end());
  bytes ccmp = {static_cast<u8>(pn), static_cast<u8>(pn >> 8), 0, static_cast<u8>(key_id << 6 | 0x20),
                static_cast<u8>(pn >> 16), static_cast<u8>(pn >> 24), static_cast<u8>(pn >> 32),
                static_cast<u8>(pn >> 40)};
  bytes nonce = {static_cast<u8>((qos ? hdr[24] & 0x0f : 0) | (mgmt ? 0x10 : 0))};
  nonce.insert(nonce.end(), hdr.begin() + 10, hdr.begin() + 16);
  for (int i = 5; i >= 0; i--)
    nonce.push_back(static_cast<u8>(pn >> (8 * i)));
  bytes aad = {static_cast<u8>(mgmt ? fc0 : fc0 & 0x8f), static_cast<u8>(((fc1 & 0xc7) | 0x40) & (qos ? 0x7f : 0xff))};
  aad.insert(aad.end(), hdr.begin() + 4, hdr.begin() + 22);
  aad.push_back(hdr[22] & 0x0f);
  aad.push_back(0);
  if (qos) {
    aad.push_back(hdr[24] & (spp ? 0x8f : 0x0f));
    aad.push_back(0);
  }
  return cat({hdr, ccmp, cipher_test::openssl_ccm_seal(tk, nonce, aad, plain, 8)});
}

class Ccmp : public cipher_test::Frames {
 protected:
  void SetUp() override {
    Frames::SetUp();
    memset(&tx, 0xa5, sizeof tx);
    memset(&rx, 0xa5, sizeof rx);
  }
  void TearDown() override {
    dot11_cipher_free(&tx);
    dot11_cipher_free(&rx);
    Frames::TearDown();
  }
  void install(struct dot11_cipher *c, const bytes &tk, u8 index = 0, bool spp = false) {
    ASSERT_EQ(dot11_cipher_init(c, tk.data(), tk.size(), index, DOT11_SUITE_CCMP, spp), 0);
  }
  struct dot11_cipher tx, rx;
};

// ---- Set-up and release ----

TEST_F(Ccmp, InitSetsFramingMaskAndScheduleAndFreeWipes) {
  for (bool spp : {false, true}) {
    install(&tx, VECTOR_TK, 2, spp);
    EXPECT_STREQ(tx.name, "CCMP");
    EXPECT_EQ(tx.kind, DOT11_CIPHER_CCMP);
    EXPECT_EQ(tx.header_size, 8);
    EXPECT_EQ(tx.trailer_size, 8);
    EXPECT_EQ(tx.mic_size, 0);
    EXPECT_EQ(tx.qos_mask, spp ? 0x8f00 : 0x0f00);
    EXPECT_EQ(tx.tx_seq, 1u);
    struct aes_key expected;
    aes_setkey(&expected, VECTOR_TK.data());
    EXPECT_EQ(memcmp(tx.context, &expected, sizeof expected), 0);
    // The suite's own release wipes the schedule; the object's release
    // then wipes everything else.
    dot11_ccmp_free(&tx);
    EXPECT_EQ(bytes(tx.context, tx.context + sizeof tx.context), bytes(sizeof tx.context, 0));
    EXPECT_EQ(tx.installed, 1);
    dot11_cipher_free(&tx);
    EXPECT_EQ(bytes(reinterpret_cast<u8 *>(&tx), reinterpret_cast<u8 *>(&tx + 1)), bytes(sizeof tx, 0));
  }
}

// When the key cannot be expanded, creation fails and leaves the object
// wiped, as every failed creation does.
TEST_F(Ccmp, KeyExpansionFailureLeavesObjectWiped) {
  aes_ops.setkey = [](struct aes_key *k, const u8 *key) {
    aes_setkey(k, key);
    return 14;
  };
  errno = 0;
  EXPECT_EQ(dot11_cipher_init(&tx, VECTOR_TK.data(), 16, 0, DOT11_SUITE_CCMP, false), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(bytes(reinterpret_cast<u8 *>(&tx), reinterpret_cast<u8 *>(&tx + 1)), bytes(sizeof tx, 0));
  EXPECT_EQ(dot11_cipher_encrypt(&tx, frame(VECTOR_HEADER)), -1);
  EXPECT_EQ(errno, ENOKEY);
}

// ---- The IEEE 802.11 test vector ----

// In one buffer and in fragments of every shape, through the cipher
// object's own steps: the same header, ciphertext and MIC, and back.
TEST_F(Ccmp, Ieee80211TestVector) {
  const bytes plain = cat({VECTOR_HEADER, VECTOR_PLAIN});
  const bytes expected = cat({VECTOR_HEADER, VECTOR_CCMP, VECTOR_CIPHER, VECTOR_MIC});
  struct Layout {
    size_t head;
    std::vector<size_t> sizes;
  } layouts[] = {{0, {}}, {24, {}}, {25, {15, 17}}, {24, {1, 15, 17}}, {30, {1, 1, 1}}, {24, {20}}, {44, {}}};
  for (const auto &l : layouts) {
    SCOPED_TRACE(testing::Message() << "head " << l.head << " then " << testing::PrintToString(l.sizes));
    install(&tx, VECTOR_TK);
    tx.tx_seq = VECTOR_PN;
    struct packet *p = frame(plain, l.head, l.sizes);
    ASSERT_EQ(dot11_cipher_encrypt(&tx, p), 0);
    EXPECT_EQ(hex(contents(p).data(), p->length), hex(expected.data(), expected.size()));
    EXPECT_EQ(tx.tx_seq, VECTOR_PN + 1);

    install(&rx, VECTOR_TK);
    rx.rx_seq[0] = VECTOR_PN - 1;
    ASSERT_EQ(dot11_cipher_decrypt(&rx, p), 0);
    EXPECT_EQ(contents(p), plain);
    EXPECT_EQ(rx.rx_seq[0], VECTOR_PN);
    EXPECT_EQ(rx.ccmp_replays + rx.ccmp_decrypt_errors, 0u);

    // The vector's MPDU as it arrives, in the same layout, decrypts too.
    install(&rx, VECTOR_TK);
    struct packet *q = frame(expected, l.head ? l.head + 8 : 0, l.sizes);
    ASSERT_EQ(dot11_ccmp_decrypt(&rx, q), 0);
    EXPECT_EQ(contents(q), plain);
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(Ccmp, FirstFrameCarriesPnOneAndTheCounterGrows) {
  install(&tx, VECTOR_TK, 3);
  for (u64 pn = 1; pn <= 3; pn++) {
    struct packet *p = frame(cat({make_header({}), bytes(10, 0x11)}));
    ASSERT_EQ(dot11_ccmp_encrypt(&tx, p), 0);
    bytes b = contents(p);
    EXPECT_EQ(hex(b.data() + 24, 8), hex(bytes{static_cast<u8>(pn), 0, 0, 0xe0, 0, 0, 0, 0}.data(), 8));
    EXPECT_EQ(tx.tx_seq, pn + 1);
  }
}

// ---- Random frames against OpenSSL ----

// Data frames with and without QoS, to and from the DS, with the mutable
// frame-control bits in any state, SPP on and off, and protected management
// frames; lengths 0 to 2400, random fragment layouts on both sides.
TEST_F(Ccmp, RandomFramesMatchOpenssl) {
  std::mt19937 rng(80211);
  for (int round = 0; round < 300; round++) {
    bytes tk = random_bytes(rng, 16);
    bool spp = rng() % 2;
    u8 index = static_cast<u8>(rng() % 4);
    u64 pn = (static_cast<u64>(rng()) << 16 ^ rng()) & 0xffffffffffffull;
    if (pn == 0)
      pn = 1;
    bytes hdr;
    int kind = static_cast<int>(rng() % 5);
    if (kind < 4) {
      data_header h;
      h.qos = kind >= 2;
      h.tods = kind % 2;
      h.fc1_extra = static_cast<u8>(rng() & 0xb8);  // Retry, PM, More Data, Order
      h.seq = static_cast<u16>(rng());
      h.tid = static_cast<u8>(rng() % 16);
      h.amsdu = rng() % 2;
      h.qos1 = static_cast<u8>(rng());
      hdr = make_header(h);
      // Bits 4 to 6 of the QoS Control are outside the AAD as well.
      if (h.qos)
        hdr[24] |= static_cast<u8>(rng() & 0x70);
    } else {
      // A protected unicast Deauthentication, Disassociation or Action frame.
      const u8 subtypes[] = {0xc0, 0xa0, 0xd0};
      hdr = {subtypes[rng() % 3], static_cast<u8>(0x40 | (rng() & 0x38)), 0x3a, 0x01};
      hdr.insert(hdr.end(), cipher_test::STA, cipher_test::STA + 6);
      hdr.insert(hdr.end(), cipher_test::BSSID, cipher_test::BSSID + 6);
      hdr.insert(hdr.end(), cipher_test::BSSID, cipher_test::BSSID + 6);
      hdr.push_back(static_cast<u8>(rng()));
      hdr.push_back(static_cast<u8>(rng()));
    }
    size_t length = round < 20 ? static_cast<size_t>(round) : rng() % 2401;
    bytes plain = cat({hdr, random_bytes(rng, length)});
    bytes expected = reference_mpdu(tk, plain, pn, index, spp);
    SCOPED_TRACE(testing::Message() << "round " << round << " kind " << kind << " length " << length << " spp "
                                    << spp);

    install(&tx, tk, index, spp);
    tx.tx_seq = pn;
    size_t head_body;
    std::vector<size_t> sizes = cipher_test::random_split(rng, length, head_body);
    struct packet *p = frame(plain, hdr.size() + head_body, sizes);
    ASSERT_EQ(dot11_cipher_encrypt(&tx, p), 0);
    ASSERT_EQ(hex(contents(p).data(), p->length), hex(expected.data(), expected.size()));

    // OpenSSL's frame, laid out afresh, decrypts with ours.
    install(&rx, tk, index, spp);
    rx.rx_seq[0] = rx.rx_seq[hdr.size() == 26 ? hdr[24] & 0x0f : 0] = pn - 1;
    // The MIC lies in the last fragment, as the receive chain makes sure.
    sizes = cipher_test::random_split(rng, length, head_body);
    if (sizes.empty())
      head_body += 8;
    else
      sizes.back() += 8;
    struct packet *q = frame(expected, hdr.size() + 8 + head_body, sizes);
    ASSERT_EQ(dot11_cipher_decrypt(&rx, q), 0);
    ASSERT_EQ(contents(q), plain);
  }
}

// ---- tshark as the peer ----

void write_pcap(const std::string &path, const std::vector<bytes> &frames) {
  std::ofstream out(path, std::ios::binary);
  auto u32le = [&](u32 v) {
    for (int i = 0; i < 4; i++)
      out.put(static_cast<char>(v >> (8 * i)));
  };
  u32le(0xa1b2c3d4);
  u32le(0x00040002);  // version 2.4
  u32le(0);
  u32le(0);
  u32le(65535);
  u32le(105);  // IEEE 802.11 without radio header or FCS
  u32 t = 1700000000;
  for (const auto &f : frames) {
    u32le(t++);
    u32le(0);
    u32le(static_cast<u32>(f.size()));
    u32le(static_cast<u32>(f.size()));
    out.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size()));
  }
}

// An LLC/SNAP-encapsulated IPv4/UDP datagram from 10.0.0.<host> to
// 10.0.0.1 port 5000 + n carrying the text.
bytes ip_udp(int host, int n, const std::string &text) {
  bytes b = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
  u16 total = static_cast<u16>(20 + 8 + text.size());
  bytes h = {0x45, 0, static_cast<u8>(total >> 8), static_cast<u8>(total), 0, 1, 0, 0, 64, 17, 0, 0,
             10, 0, 0, static_cast<u8>(host), 10, 0, 0, 1};
  u32 sum = 0;
  for (size_t i = 0; i < 20; i += 2)
    sum += static_cast<u32>(h[i] << 8 | h[i + 1]);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  h[10] = static_cast<u8>(~sum >> 8);
  h[11] = static_cast<u8>(~sum);
  b.insert(b.end(), h.begin(), h.end());
  u16 port = static_cast<u16>(5000 + n), ulen = static_cast<u16>(8 + text.size());
  bytes u = {0x30, 0x39, static_cast<u8>(port >> 8), static_cast<u8>(port), static_cast<u8>(ulen >> 8),
             static_cast<u8>(ulen), 0, 0};
  b.insert(b.end(), u.begin(), u.end());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// Frames we encrypt, in one buffer and in fragments, QoS or not, in both
// directions, and a protected management frame: tshark, given only the
// temporal key in the 802.11 key table of a private configuration
// directory, decrypts each and shows the inner IPv4/UDP datagram or the
// action; without the key it shows none of them.
TEST_F(Ccmp, TsharkDecryptsOurFrames) {
  if (sh("command -v tshark") != 0)
    GTEST_FAIL() << "tshark is not installed";
  char dir[] = "/tmp/pv-ccmp-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string conf = dir;
  bytes tk = unhex("3a0f47b28e11cd6554a09c7d18e2f4b6");
  install(&tx, tk, 0, false);
  struct dot11_cipher tx_sta;
  ASSERT_EQ(dot11_cipher_init(&tx_sta, tk.data(), tk.size(), 0, DOT11_SUITE_CCMP, false), 0);

  std::vector<bytes> mpdus;
  std::vector<std::string> expected;
  for (int n = 0; n < 8; n++) {
    data_header h;
    h.qos = n % 2;
    h.tods = n % 4 >= 2;
    h.tid = static_cast<u8>(n % 8);
    h.seq = static_cast<u16>(n << 4);
    std::string text = "portvane ccmp frame " + std::to_string(n);
    bytes f = cat({make_header(h), ip_udp(h.tods ? 2 : 3, n, text)});
    struct packet *p = n < 4 ? frame(f) : frame(f, make_header(h).size() + 5, {3, 17});
    ASSERT_EQ(dot11_cipher_encrypt(h.tods ? &tx_sta : &tx, p), 0);
    mpdus.push_back(contents(p));
    expected.push_back(std::string("10.0.0.") + (h.tods ? "2" : "3") + "\t10.0.0.1\t" + std::to_string(5000 + n) +
                       "\t" + hex(reinterpret_cast<const u8 *>(text.data()), text.size()) + "\t\t");
  }
  dot11_cipher_free(&tx_sta);
  // An SA Query response, an Action frame that only protected management
  // frames carry.
  bytes action = {0xd0, 0x40, 0x3a, 0x01};
  action.insert(action.end(), cipher_test::STA, cipher_test::STA + 6);
  action.insert(action.end(), cipher_test::BSSID, cipher_test::BSSID + 6);
  action.insert(action.end(), cipher_test::BSSID, cipher_test::BSSID + 6);
  action.insert(action.end(), {0x10, 0x00, 0x08, 0x01, 0x12, 0x34});
  struct packet *p = frame(action);
  ASSERT_EQ(dot11_cipher_encrypt(&tx, p), 0);
  mpdus.push_back(contents(p));
  expected.push_back("\t\t\t\t8\t1");

  std::string pcap = conf + "/ccmp.pcap";
  write_pcap(pcap, mpdus);
  auto dissect = [&] {
    std::string out = capture("HOME=" + conf + " WIRESHARK_CONFIG_DIR=" + conf + " tshark -n -r " + pcap +
                              " -o wlan.enable_decryption:TRUE -T fields -e ip.src -e ip.dst -e udp.dstport"
                              " -e data.data -e wlan.fixed.category_code -e wlan.fixed.action_code 2>/dev/null");
    std::vector<std::string> lines;
    for (size_t at = 0; at <= out.size();) {
      size_t end = std::min(out.find('\n', at), out.size());
      lines.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  };
  // Without the key: neither addresses nor an action, only opaque data.
  std::vector<std::string> opaque = dissect();
  ASSERT_EQ(opaque.size(), mpdus.size());
  for (const auto &line : opaque) {
    EXPECT_EQ(line.rfind("\t\t\t", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\t\t") << line;
  }
  {
    std::ofstream keys(conf + "/80211_keys");
    keys << "\"tk\",\"" << hex(tk.data(), tk.size()) << "\"\n";
  }
  EXPECT_EQ(dissect(), expected);
  sh("rm -rf " + conf);
}

}  // namespace

// TKIP on cipher objects against scapy's independent TKIP code, both ways:
// MSDUs of random lengths and TIDs, in both directions, cut into MPDUs and
// laid out in random fragments, with TSCs that cross from 0xFFFF to 0x10000;
// the phase-1 key made once per IV32 and direction; the management header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/tkip.h"
#include "tests/common/shell.h"
#include "tests/wlan/cipher_frames.h"
#include "wlan/cipher.h"
#include "wlan/dot11.h"
#include "wlan/tkip.h"

namespace {

using cipher_test::bytes;
using cipher_test::data_header;
using cipher_test::make_header;

const char *const SCAPY_TKIP = PV_SOURCE_DIR "/tests/wlan/tkip_scapy.py";

bytes cat(const bytes &a, const bytes &b) {
  bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    out.push_back(w);
  return out;
}

// Run the scapy helper over one JSON case a line; its output lines.
std::vector<std::string> scapy(const std::string &mode, const std::vector<std::string> &cases) {
  char path[] = "/tmp/pv-tkip-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string text;
  for (const auto &c : cases)
    text += c + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string out = capture(std::string("/usr/bin/python3 ") + SCAPY_TKIP + " " + mode + " < " + path + " 2>&1");
  unlink(path);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  return lines;
}

bool have_scapy() { return sh("/usr/bin/python3 -c 'import scapy.modules.krack.crypto'") == 0; }

class Tkip : public cipher_test::Frames {
 protected:
  void SetUp() override {
    Frames::SetUp();
    key = unhex("6f2a91c4d03b5e7788aa1c02f4e9b6d3 0a1b2c3d4e5f6071 8192a3b4c5d6e7f8");
    memset(&ap, 0xa5, sizeof ap);
    memset(&sta, 0xa5, sizeof sta);
    ASSERT_EQ(dot11_cipher_init(&ap, key.data(), key.size(), 1, DOT11_SUITE_TKIP, false), 0);
    ASSERT_EQ(dot11_cipher_init(&sta, key.data(), key.size(), 1, DOT11_SUITE_TKIP, false), 0);
  }
  void TearDown() override {
    dot11_cipher_free(&ap);
    dot11_cipher_free(&sta);
    Frames::TearDown();
  }

  // The frame f in a random layout whose last fragment holds the last tail
  // bytes, as the receive chain guarantees; the first holds hdrlen bytes.
  struct packet *scatter(std::mt19937 &rng, const bytes &f, size_t hdrlen, size_t tail) {
    size_t head_body;
    std::vector<size_t> sizes = cipher_test::random_split(rng, f.size() - hdrlen - tail, head_body);
    if (sizes.empty())
      head_body += tail;
    else
      sizes.back() += tail;
    return frame(f, hdrlen + head_body, sizes);
  }

  // Send an MSDU the way the transmit chain does: the MIC over the whole
  // MSDU, then one MPDU per size of MSDU + MIC bytes, each encrypted.
  std::vector<bytes> send(std::mt19937 &rng, struct dot11_cipher *c, const bytes &hdr, const bytes &msdu,
                          const std::vector<size_t> &sizes) {
    struct packet *p = scatter(rng, cat(hdr, msdu), hdr.size(), 0);
    EXPECT_EQ(dot11_tkip_enmic(c, p), 0);
    bytes whole = contents(p);
    EXPECT_EQ(whole.size(), hdr.size() + msdu.size() + 8);
    std::vector<bytes> mpdus;
    size_t at = hdr.size();
    for (size_t n = 0; n < sizes.size(); n++) {
      bytes h = hdr;
      h[1] = static_cast<u8>((h[1] & ~0x04) | (n + 1 < sizes.size() ? 0x04 : 0));
      h[22] = static_cast<u8>((h[22] & 0xf0) | n);
      bytes chunk(whole.begin() + static_cast<long>(at), whole.begin() + static_cast<long>(at + sizes[n]));
      at += sizes[n];
      struct packet *q = scatter(rng, cat(h, chunk), h.size(), 0);
      EXPECT_EQ(dot11_cipher_encrypt(c, q), 0);
      mpdus.push_back(contents(q));
    }
    return mpdus;
  }

  // Receive MPDUs the way the receive chain does: decrypt each, join the
  // bodies behind the first header, check the MIC. The result of the first
  // step that refuses, else 0; the MSDU body in msdu.
  int receive(std::mt19937 &rng, struct dot11_cipher *c, const std::vector<bytes> &mpdus, bytes &msdu) {
    bytes first, body;
    for (const auto &m : mpdus) {
      size_t hdrlen = (m[0] & 0x8c) == 0x88 ? 26 : 24;
      struct packet *q = scatter(rng, m, hdrlen + 8, 4);
      if (dot11_cipher_decrypt(c, q) != 0)
        return -1;
      bytes plain = contents(q);
      if (first.empty())
        first.assign(plain.begin(), plain.begin() + static_cast<long>(hdrlen));
      body.insert(body.end(), plain.begin() + static_cast<long>(hdrlen), plain.end());
    }
    struct packet *r = scatter(rng, cat(first, body), first.size(), 8);
    if (dot11_cipher_demic(c, r) != 0)
      return -1;
    bytes out = contents(r);
    msdu.assign(out.begin() + static_cast<long>(first.size()), out.end());
    return 0;
  }

  // A random MSDU case: header by direction and TID, body, MPDU sizes.
  struct Case {
    bytes hdr, msdu;
    std::vector<size_t> sizes;
    unsigned tid;
    bool tods;
  };
  static Case random_case(std::mt19937 &rng) {
    Case c;
    data_header h;
    h.tods = rng() % 2;
    h.qos = rng() % 3 != 0;
    h.tid = static_cast<u8>(rng() % 16);
    h.seq = static_cast<u16>((rng() % 4096) << 4);
    h.fc1_extra = static_cast<u8>(rng() & 0x38);
    c.hdr = make_header(h);
    c.tid = h.qos ? h.tid : 0;
    c.tods = h.tods;
    c.msdu = random_bytes(rng, rng() % 4 ? rng() % 1501 : rng() % 20);
    size_t total = c.msdu.size() + 8, parts = 1 + rng() % 3;
    for (size_t left = total; left;) {
      size_t n = c.sizes.size() + 1 == parts ? left : 1 + rng() % left;
      c.sizes.push_back(n);
      left -= n;
    }
    return c;
  }

  std::string json_case(const Case &c, const std::vector<bytes> &mpdus) const {
    const u8 *mic_key = key.data() + (c.tods ? 24 : 16);
    std::string s = "{\"tk\":\"" + hex(key.data(), 16) + "\",\"mic_key\":\"" + hex(mic_key, 8) + "\",\"mpdus\":[";
    for (size_t i = 0; i < mpdus.size(); i++)
      s += (i ? ",\"" : "\"") + hex(mpdus[i].data(), mpdus[i].size()) + "\"";
    return s + "]}";
  }

  bytes key;
  struct dot11_cipher ap, sta;
};

// What we send, from the access point and from the station, scapy
// decrypts with the temporal key and checks with the direction's Michael key.
TEST_F(Tkip, ScapyChecksWhatWeSend) {
  if (!have_scapy())
    GTEST_FAIL() << "scapy is not available to /usr/bin/python3";
  std::mt19937 rng(0x10000);
  ap.tx_seq = sta.tx_seq = 0xfff0;
  std::vector<std::string> cases;
  std::vector<Case> sent;
  std::vector<std::vector<u64>> tscs;
  for (int n = 0; n < 60; n++) {
    Case c = random_case(rng);
    struct dot11_cipher *from = c.tods ? &sta : &ap;
    std::vector<u64> t;
    for (size_t i = 0; i < c.sizes.size(); i++)
      t.push_back(from->tx_seq + i);
    cases.push_back(json_case(c, send(rng, from, c.hdr, c.msdu, c.sizes)));
    sent.push_back(c);
    tscs.push_back(t);
  }
  EXPECT_GT(ap.tx_seq, 0x10000u);
  EXPECT_GT(sta.tx_seq, 0x10000u);
  std::vector<std::string> out = scapy("check", cases);
  ASSERT_EQ(out.size(), cases.size()) << (out.empty() ? "" : out[0]);
  for (size_t n = 0; n < out.size(); n++) {
    SCOPED_TRACE(testing::Message() << "MSDU " << n << " tid " << sent[n].tid << " to DS " << sent[n].tods);
    std::vector<std::string> w = words(out[n]);
    ASSERT_GE(w.size(), 2u) << out[n];
    ASSERT_EQ(w[0], "ok") << out[n];
    EXPECT_EQ(w[1], sent[n].msdu.empty() ? "-" : hex(sent[n].msdu.data(), sent[n].msdu.size()));
    std::vector<std::string> want;
    for (u64 t : tscs[n])
      want.push_back(std::to_string(t));
    EXPECT_EQ(std::vector<std::string>(w.begin() + 2, w.end()), want);
  }
}

// What scapy builds, we decrypt and check; each TID's receive counter then
// stands at the TSC of the MSDU's last MPDU.
TEST_F(Tkip, WeAcceptWhatScapyBuilds) {
  if (!have_scapy())
    GTEST_FAIL() << "scapy is not available to /usr/bin/python3";
  std::mt19937 rng(0xffff);
  std::vector<Case> built;
  std::vector<u64> first_tsc;
  std::vector<std::string> cases;
  u64 tsc = 0xfff3;
  for (int n = 0; n < 60; n++) {
    Case c = random_case(rng);
    const u8 *mic_key = key.data() + (c.tods ? 24 : 16);
    std::string sizes;
    for (size_t s : c.sizes)
      sizes += (sizes.empty() ? "" : ",") + std::to_string(s);
    cases.push_back("{\"tk\":\"" + hex(key.data(), 16) + "\",\"mic_key\":\"" + hex(mic_key, 8) + "\",\"header\":\"" +
                    hex(c.hdr.data(), c.hdr.size()) + "\",\"msdu\":\"" + hex(c.msdu.data(), c.msdu.size()) +
                    "\",\"tsc\":" + std::to_string(tsc) + ",\"sizes\":[" + sizes + "]}");
    built.push_back(c);
    first_tsc.push_back(tsc);
    tsc += c.sizes.size();
  }
  std::vector<std::string> out = scapy("build", cases);
  ASSERT_EQ(out.size(), cases.size()) << (out.empty() ? "" : out[0]);
  for (size_t n = 0; n < out.size(); n++) {
    const Case &c = built[n];
    SCOPED_TRACE(testing::Message() << "MSDU " << n << " tid " << c.tid << " to DS " << c.tods);
    std::vector<bytes> mpdus;
    for (const auto &w : words(out[n]))
      mpdus.push_back(unhex(w));
    ASSERT_EQ(mpdus.size(), c.sizes.size()) << out[n];
    struct dot11_cipher *to = c.tods ? &ap : &sta;
    bytes msdu;
    ASSERT_EQ(receive(rng, to, mpdus, msdu), 0) << logged.back();
    EXPECT_EQ(msdu, c.msdu);
    EXPECT_EQ(to->rx_seq[c.tid], first_tsc[n] + c.sizes.size() - 1);
  }
  EXPECT_EQ(ap.tkip_replays + ap.tkip_icv_errors + ap.tkip_mic_failures, 0u);
  EXPECT_EQ(sta.tkip_replays + sta.tkip_icv_errors + sta.tkip_mic_failures, 0u);
  EXPECT_TRUE(logged.empty());
}

// The TKIP MPDU test vector of IEEE 802.11 through a cipher object: the
// published header, temporal key, TSC 1 and plaintext MPDU (an ICMP echo
// with its MIC) give the published IV and ciphertext, and scapy agrees on
// the whole MPDU with its ICV; the object takes the result back. The key
// mixing and Michael vectors of the same annex run on the primitives in
// tests/crypto/test_tkip.cpp.
TEST_F(Tkip, PublishedMpduVector) {
  ASSERT_TRUE(have_scapy()) << "needs scapy's TKIP module for /usr/bin/python3";
  const bytes header = unhex("08422c00020304050608020304050607020304050607d002");
  const bytes plain = unhex(
      "aaaa0300000008004500005400004000 4001a555c0a80a02c0a80a0108003ab0 00000000cd4c05000000000008090a0b"
      "0c0d0e0f101112131415161718191a1b 1c1d1e1f202122232425262728292a2b 2c2d2e2f3031323334353637"
      "6881a3f3d648d03c");
  // The published ciphertext, as far as this vector is checked byte for byte.
  const bytes published = unhex(
      "c00e14fce7cfabc77547e666e57c0dac 704a1e358a88c11c8e2e282e3801027a 4656055ee93e9c254702e9735805ddb5"
      "769ba73f1ebb56e844ef912285d3dd6e 541e823873558adba079068abd7f7f50 959675");
  bytes tk = unhex("12345678901234567890123456789012");
  tk.resize(32, 0);
  struct dot11_cipher c;
  memset(&c, 0, sizeof c);
  ASSERT_EQ(dot11_cipher_init(&c, tk.data(), tk.size(), 0, DOT11_SUITE_TKIP, false), 0);
  ASSERT_EQ(c.tx_seq, 1u);
  std::mt19937 rng(1);
  struct packet *p = scatter(rng, cat(header, plain), header.size(), 0);
  ASSERT_EQ(dot11_cipher_encrypt(&c, p), 0);
  bytes mpdu = contents(p);
  ASSERT_EQ(mpdu.size(), header.size() + 8 + plain.size() + 4);
  EXPECT_EQ(hex(mpdu.data(), 24), "08422c00020304050608020304050607020304050607d002");
  EXPECT_EQ(hex(mpdu.data() + 24, 8), "0020012000000000");
  EXPECT_EQ(bytes(mpdu.begin() + 32, mpdu.begin() + 32 + static_cast<long>(published.size())), published);
  // scapy decrypts the whole MPDU and finds its ICV right.
  std::string json = "{\"tk\":\"" + hex(tk.data(), 16) + "\",\"mpdu\":\"" + hex(mpdu.data(), mpdu.size()) + "\"}";
  std::vector<std::string> out = scapy("open", {json});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "ok " + hex(plain.data(), plain.size()));
  // And the object opens it.
  struct dot11_cipher rx;
  memset(&rx, 0, sizeof rx);
  ASSERT_EQ(dot11_cipher_init(&rx, tk.data(), tk.size(), 0, DOT11_SUITE_TKIP, false), 0);
  struct packet *q = scatter(rng, mpdu, 32, 4);
  ASSERT_EQ(dot11_cipher_decrypt(&rx, q), 0);
  bytes opened = contents(q);
  EXPECT_EQ(bytes(opened.begin() + 24, opened.end()), plain);
  dot11_cipher_free(&c);
  dot11_cipher_free(&rx);
}

// A received MSDU whose Michael MIC is split over its last fragments (down to
// one byte in the last) is checked and stripped as a whole.
TEST_F(Tkip, MicAcrossTheLastFragments) {
  std::mt19937 rng(44);
  data_header h;
  h.tods = true;
  h.qos = true;
  h.tid = 3;
  bytes hdr = make_header(h);
  bytes msdu = random_bytes(rng, 300);
  for (size_t last : {1u, 3u, 7u, 8u, 9u}) {
    SCOPED_TRACE(last);
    struct packet *p = scatter(rng, cat(hdr, msdu), hdr.size(), 0);
    ASSERT_EQ(dot11_tkip_enmic(&sta, p), 0);
    bytes whole = contents(p);
    // The same bytes with a last buffer of exactly `last` bytes.
    size_t body = whole.size() - hdr.size() - last;
    struct packet *r = frame(whole, hdr.size() + body, {last});
    ASSERT_EQ(packet_tailsize(r), last);
    ASSERT_EQ(dot11_tkip_demic(&ap, r), 0);
    EXPECT_EQ(contents(r), cat(hdr, msdu));
    whole[whole.size() - 1] ^= 0x80;
    struct packet *bad = frame(whole, hdr.size() + body, {last});
    EXPECT_EQ(dot11_tkip_demic(&ap, bad), -1);
  }
  EXPECT_EQ(ap.tkip_mic_failures, 5u);
}

// One object sends and receives, as a station's pairwise key does: each
// direction keeps its own phase-1 key, made once per IV32 (and the first
// time), whatever the other direction does in between.
TEST_F(Tkip, PhaseOneOncePerIv32AndDirection) {
  std::mt19937 rng(1);
  const u64 tscs[] = {0xfffd, 0xfffe, 0xffff, 0x10000, 0x10001, 0x1fffe, 0x1ffff, 0x20000, 0x20001, 0x20002};
  auto *ctx = dot11_cipher_context<struct dot11_tkip_context>(&ap);
  std::vector<u64> tx_made, rx_made;
  for (u64 tsc : tscs) {
    ap.tx_seq = tsc;
    sta.tx_seq = tsc;
    bytes msdu = random_bytes(rng, 40);
    send(rng, &ap, make_header({}), msdu, {48});
    if (tx_made.empty() || ctx->tx.tsc != tx_made.back())
      tx_made.push_back(ctx->tx.tsc);
    data_header up;
    up.tods = true;
    bytes got;
    ASSERT_EQ(receive(rng, &ap, send(rng, &sta, make_header(up), msdu, {48}), got), 0);
    EXPECT_EQ(got, msdu);
    if (rx_made.empty() || ctx->rx.tsc != rx_made.back())
      rx_made.push_back(ctx->rx.tsc);
  }
  // Made at the first frame of each IV32: 0, 1 and 2.
  EXPECT_EQ(tx_made, (std::vector<u64>{0xfffd, 0x10000, 0x20000}));
  EXPECT_EQ(rx_made, (std::vector<u64>{0xfffd, 0x10000, 0x20000}));
  // The cached keys are those of the last IV32 for each transmitter.
  u16 p1k[5];
  tkip_mix_phase1(p1k, cipher_test::BSSID, key.data(), 2);
  EXPECT_EQ(memcmp(ctx->tx.p1k, p1k, sizeof p1k), 0);
  EXPECT_EQ(memcmp(ctx->tx.ta, cipher_test::BSSID, 6), 0);
  tkip_mix_phase1(p1k, cipher_test::STA, key.data(), 2);
  EXPECT_EQ(memcmp(ctx->rx.p1k, p1k, sizeof p1k), 0);
  EXPECT_EQ(memcmp(ctx->rx.ta, cipher_test::STA, 6), 0);
}

TEST_F(Tkip, InitSetsFramingAndEmptyContext) {
  EXPECT_STREQ(ap.name, "TKIP");
  EXPECT_EQ(ap.kind, DOT11_CIPHER_TKIP);
  EXPECT_EQ(ap.header_size, 8);
  EXPECT_EQ(ap.trailer_size, 4);
  EXPECT_EQ(ap.mic_size, 8);
  EXPECT_EQ(ap.tx_seq, 1u);
  EXPECT_EQ(bytes(ap.context, ap.context + sizeof ap.context), bytes(sizeof ap.context, 0));
  // The first frame carries TSC 1 with the key index and the WEP seed.
  struct packet *p = frame(cat(make_header({}), bytes(5, 0x42)));
  ASSERT_EQ(dot11_tkip_encrypt(&ap, p), 0);
  bytes b = contents(p);
  EXPECT_EQ(hex(b.data() + 24, 8), "0020016000000000");
  EXPECT_EQ(b.size(), 24u + 8 + 5 + 4);
  EXPECT_EQ(ap.tx_seq, 2u);
}

// The Michael pseudo-header: DA and SA by direction, the TID as priority,
// and the key half of the direction.
TEST_F(Tkip, MicHeaderByDirection) {
  struct Row {
    u8 fc1;
    bool qos;
    const u8 *da, *sa;
    size_t key_offset;
  } rows[] = {
      {0x02, false, cipher_test::STA, cipher_test::HOST, 16},  // From DS: address 1, address 3
      {0x01, true, cipher_test::HOST, cipher_test::STA, 24},   // To DS: address 3, address 2
  };
  for (const auto &r : rows) {
    data_header h;
    h.tods = r.fc1 == 0x01;
    h.qos = r.qos;
    h.tid = 6;
    bytes hdr = make_header(h);
    u8 pseudo[16];
    size_t hdrlen, key_offset;
    dot11_tkip_mic_header(pseudo, &hdrlen, &key_offset, reinterpret_cast<const struct dot11_hdr *>(hdr.data()));
    bytes want(r.da, r.da + 6);
    want.insert(want.end(), r.sa, r.sa + 6);
    want.insert(want.end(), {static_cast<u8>(r.qos ? 6 : 0), 0, 0, 0});
    EXPECT_EQ(hex(pseudo, 16), hex(want.data(), 16));
    EXPECT_EQ(hdrlen, r.qos ? 26u : 24u);
    EXPECT_EQ(key_offset, r.key_offset);
  }
}

TEST(Dot11Header, ManagementHeaderOfEitherSide) {
  const u8 bssid[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01}, sta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Row {
    unsigned subtype;
    bool from_station;
    const char *header;
  } rows[] = {
      {0, false, "00000000 021122334455 02aabbccdd01 02aabbccdd01 0000"},   // Association Request
      {11, true, "b0000000 02aabbccdd01 021122334455 02aabbccdd01 0000"},   // Authentication
      {12, false, "c0000000 021122334455 02aabbccdd01 02aabbccdd01 0000"},  // Deauthentication
      {13, true, "d0000000 02aabbccdd01 021122334455 02aabbccdd01 0000"},   // Action
  };
  for (const auto &r : rows) {
    u8 header[24];
    memset(header, 0xee, sizeof header);
    dot11_make_header(header, bssid, sta, r.subtype, r.from_station);
    bytes want = unhex(r.header);
    EXPECT_EQ(hex(header, 24), hex(want.data(), want.size())) << r.subtype;
  }
}

}  // namespace

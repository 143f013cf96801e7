// One table of what CCMP and TKIP receivers accept and refuse: a frame is
// protected by a sender, changed on its way, and received; each row gives
// the results, the counters that grow and where the TID's receive window
// stands afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/wlan/cipher_frames.h"
#include "wlan/ccmp.h"
#include "wlan/cipher.h"
#include "wlan/tkip.h"

namespace {

using cipher_test::bytes;
using cipher_test::data_header;
using cipher_test::make_header;

constexpr u64 SENT = 1000;   // PN or TSC of the frame
constexpr u64 WINDOW = 999;  // receive counter of its TID before, unless a row says otherwise
constexpr unsigned OTHER_TID = 3;
constexpr u64 OTHER_WINDOW = 5000;  // another TID's counter, above SENT, in every row

// How a frame is changed; hdrlen is that of the protected MPDU's header.
typedef void (*change_fn)(bytes &mpdu, size_t hdrlen);

void nothing(bytes &, size_t) {}
void clear_ext_iv(bytes &m, size_t hdrlen) { m[hdrlen + 3] &= static_cast<u8>(~0x20); }
void flip_last(bytes &m, size_t) { m.back() ^= 0x01; }
void flip_body(bytes &m, size_t hdrlen) { m[hdrlen + 8 + 3] ^= 0x80; }
void set_retry(bytes &m, size_t) { m[1] |= 0x08; }
void set_pm(bytes &m, size_t) { m[1] |= 0x10; }
void set_more_data(bytes &m, size_t) { m[1] |= 0x20; }
void new_sequence(bytes &m, size_t) { m[23] = static_cast<u8>(m[23] + 0x35); }
void new_fragment(bytes &m, size_t) { m[22] = static_cast<u8>((m[22] & 0xf0) | 1); }
void new_address2(bytes &m, size_t) { m[15] ^= 0x01; }
void new_address3(bytes &m, size_t) { m[21] ^= 0x01; }
void flip_amsdu(bytes &m, size_t) { m[24] ^= 0x80; }
void qos_reserved(bytes &m, size_t) {
  m[24] ^= 0x70;
  m[25] ^= 0xff;
}
void new_tid(bytes &m, size_t) { m[24] = static_cast<u8>((m[24] & 0xf0) | 7); }

struct Row {
  const char *name;
  u8 kind;   // DOT11_CIPHER_CCMP or DOT11_CIPHER_TKIP
  bool qos;  // TID 5, else a frame without QoS (TID 0)
  bool spp;
  change_fn before;   // on the MSDU with its MIC before encryption (TKIP)
  change_fn change;   // on the protected MPDU
  u64 window;         // the TID's receive counter before
  int decrypt;        // result of the MPDU step
  int demic;          // result of the MSDU step (TKIP, after a decryption that passed)
  u32 replays, errors, mic_failures;  // counter growth: errors are ICV (TKIP) or decryption (CCMP)
  bool moves;         // the receive counter of the frame's TID becomes SENT
  bool unchanged;     // a refused frame is left as it came
};

constexpr u8 CCMP = DOT11_CIPHER_CCMP, TKIP = DOT11_CIPHER_TKIP;

const Row rows[] = {
    // name                               kind  qos    spp    before   change         window      dec  mic  r  e  m  moves  same
    {"CCMP accepted", CCMP, true, false, nothing, nothing, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"CCMP without QoS accepted", CCMP, false, false, nothing, nothing, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"CCMP no Extended IV", CCMP, true, false, nothing, clear_ext_iv, WINDOW, -1, 0, 0, 0, 0, false, true},
    {"CCMP PN equal to the TID's", CCMP, true, false, nothing, nothing, SENT, -1, 0, 1, 0, 0, false, true},
    {"CCMP PN below the TID's", CCMP, false, false, nothing, nothing, SENT + 7, -1, 0, 1, 0, 0, false, true},
    {"CCMP first PN of a TID, another's above", CCMP, true, false, nothing, nothing, 0, 0, 0, 0, 0, 0, true, false},
    {"CCMP wrong MIC", CCMP, true, false, nothing, flip_last, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"CCMP changed body", CCMP, true, false, nothing, flip_body, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"CCMP Retry set on the way", CCMP, true, false, nothing, set_retry, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"CCMP sequence number changed", CCMP, true, false, nothing, new_sequence, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"CCMP Power Management set", CCMP, false, false, nothing, set_pm, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"CCMP More Data set", CCMP, true, true, nothing, set_more_data, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"CCMP fragment number changed", CCMP, true, false, nothing, new_fragment, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"CCMP address 2 changed", CCMP, true, false, nothing, new_address2, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"CCMP address 3 changed", CCMP, false, false, nothing, new_address3, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"CCMP TID changed", CCMP, true, false, nothing, new_tid, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"CCMP QoS bits outside the TID", CCMP, true, true, nothing, qos_reserved, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"CCMP A-MSDU bit without SPP", CCMP, true, false, nothing, flip_amsdu, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"CCMP A-MSDU bit with SPP", CCMP, true, true, nothing, flip_amsdu, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"TKIP accepted", TKIP, true, false, nothing, nothing, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"TKIP without QoS accepted", TKIP, false, false, nothing, nothing, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"TKIP no Extended IV", TKIP, true, false, nothing, clear_ext_iv, WINDOW, -1, 0, 0, 0, 0, false, true},
    {"TKIP TSC equal to the TID's", TKIP, true, false, nothing, nothing, SENT, -1, 0, 1, 0, 0, false, true},
    {"TKIP TSC below the TID's", TKIP, false, false, nothing, nothing, SENT + 1, -1, 0, 1, 0, 0, false, true},
    {"TKIP first TSC of a TID, another's above", TKIP, false, false, nothing, nothing, 0, 0, 0, 0, 0, 0, true, false},
    {"TKIP wrong ICV", TKIP, true, false, nothing, flip_last, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"TKIP wrong MIC", TKIP, true, false, flip_last, nothing, WINDOW, 0, -1, 0, 0, 1, false, false},
    {"TKIP transmitter changed", TKIP, true, false, nothing, new_address2, WINDOW, -1, 0, 0, 1, 0, false, false},
    {"TKIP source changed", TKIP, false, false, nothing, new_address3, WINDOW, 0, -1, 0, 0, 1, false, false},
    {"TKIP priority changed", TKIP, true, false, nothing, new_tid, WINDOW, 0, -1, 0, 0, 1, false, false},
    {"TKIP Retry set on the way", TKIP, true, false, nothing, set_retry, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"TKIP sequence number changed", TKIP, true, false, nothing, new_sequence, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"TKIP Power Management set", TKIP, false, false, nothing, set_pm, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"TKIP More Data set", TKIP, true, false, nothing, set_more_data, WINDOW, 0, 0, 0, 0, 0, true, false},
    {"TKIP A-MSDU bit", TKIP, true, false, nothing, flip_amsdu, WINDOW, 0, 0, 0, 0, 0, true, false},
};

class Refusals : public cipher_test::Frames {
 protected:
  void TearDown() override {
    dot11_cipher_free(&tx);
    dot11_cipher_free(&rx);
    Frames::TearDown();
  }
  struct dot11_cipher tx, rx;
};

TEST_F(Refusals, Table) {
  std::mt19937 rng(7);
  const bytes key = random_bytes(rng, 32);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    logged.clear();
    u32 suite = r.kind == CCMP ? DOT11_SUITE_CCMP : DOT11_SUITE_TKIP;
    size_t key_size = r.kind == CCMP ? 16 : 32;
    ASSERT_EQ(dot11_cipher_init(&tx, key.data(), key_size, 2, suite, r.spp), 0);
    ASSERT_EQ(dot11_cipher_init(&rx, key.data(), key_size, 2, suite, r.spp), 0);
    data_header h;
    h.qos = r.qos;
    h.tid = 5;
    bytes hdr = make_header(h);
    unsigned tid = r.qos ? 5 : 0;
    rx.rx_seq[tid] = r.window;
    rx.rx_seq[OTHER_TID] = OTHER_WINDOW;

    // Protect: for TKIP the MIC first, then the MPDU.
    bytes msdu = hdr;
    bytes body = random_bytes(rng, 100);
    msdu.insert(msdu.end(), body.begin(), body.end());
    struct packet *p = frame(msdu);
    if (r.kind == TKIP) {
      ASSERT_EQ(dot11_cipher_enmic(&tx, p), 0);
      bytes m = contents(p);
      r.before(m, hdr.size());
      p = frame(m);
    }
    tx.tx_seq = SENT;
    ASSERT_EQ(dot11_cipher_encrypt(&tx, p), 0);
    bytes mpdu = contents(p);
    r.change(mpdu, hdr.size());
    unsigned rx_tid = r.qos ? mpdu[24] & 0x0f : 0;
    u64 before_tid = rx.rx_seq[rx_tid];
    std::vector<u64> before_seq(rx.rx_seq, rx.rx_seq + DOT11_CIPHER_TIDS);

    struct packet *q = frame(mpdu);
    struct dot11_cipher counters = rx;
    EXPECT_EQ(dot11_cipher_decrypt(&rx, q), r.decrypt);
    if (r.decrypt == 0 && r.kind == TKIP) {
      // Decryption alone moves no window.
      EXPECT_EQ(std::vector<u64>(rx.rx_seq, rx.rx_seq + DOT11_CIPHER_TIDS), before_seq);
      EXPECT_EQ(dot11_cipher_demic(&rx, q), r.demic);
    }
    if (r.decrypt == 0 && r.demic == 0) {
      // The header as it arrived, then the body.
      bytes plain(mpdu.begin(), mpdu.begin() + static_cast<long>(hdr.size()));
      plain.insert(plain.end(), body.begin(), body.end());
      EXPECT_EQ(contents(q), plain);
    }
    if (r.unchanged) {
      EXPECT_EQ(contents(q), mpdu);
    }

    u32 replays = r.kind == CCMP ? rx.ccmp_replays - counters.ccmp_replays : rx.tkip_replays - counters.tkip_replays;
    u32 errors = r.kind == CCMP ? rx.ccmp_decrypt_errors - counters.ccmp_decrypt_errors
                                : rx.tkip_icv_errors - counters.tkip_icv_errors;
    u32 mic = rx.tkip_mic_failures - counters.tkip_mic_failures;
    EXPECT_EQ(replays, r.replays);
    EXPECT_EQ(errors, r.errors);
    EXPECT_EQ(mic, r.mic_failures);
    // The other suite's counters and BIP's never move.
    u32 foreign = r.kind == CCMP ? rx.tkip_replays + rx.tkip_icv_errors + rx.tkip_mic_failures
                                 : rx.ccmp_replays + rx.ccmp_decrypt_errors;
    EXPECT_EQ(foreign + rx.reserved + rx.bip_replays + rx.bip_mic_failures, 0u);
    // One log line for each refusal, none otherwise.
    EXPECT_EQ(logged.size(), (r.decrypt || r.demic) ? 1u : 0u);

    EXPECT_EQ(rx.rx_seq[rx_tid], r.moves ? SENT : before_tid);
    for (unsigned t = 0; t < DOT11_CIPHER_TIDS; t++) {
      if (t != rx_tid) {
        EXPECT_EQ(rx.rx_seq[t], before_seq[t]) << "TID " << t;
      }
    }
    dot11_cipher_free(&tx);
    dot11_cipher_free(&rx);
  }
}

// A refused MPDU leaves no TSC behind: a MIC checked after it moves
// nothing, and neither does a MIC checked twice.
TEST_F(Refusals, TkipWindowMovesOnlyForTheMsduJustDecrypted) {
  std::mt19937 rng(8);
  const bytes key = random_bytes(rng, 32);
  ASSERT_EQ(dot11_cipher_init(&tx, key.data(), 32, 0, DOT11_SUITE_TKIP, false), 0);
  ASSERT_EQ(dot11_cipher_init(&rx, key.data(), 32, 0, DOT11_SUITE_TKIP, false), 0);
  bytes msdu = make_header({});
  bytes body = random_bytes(rng, 30);
  msdu.insert(msdu.end(), body.begin(), body.end());

  struct packet *p = frame(msdu);
  ASSERT_EQ(dot11_tkip_enmic(&tx, p), 0);
  bytes with_mic = contents(p);
  tx.tx_seq = 50;
  ASSERT_EQ(dot11_tkip_encrypt(&tx, p), 0);
  bytes mpdu = contents(p);

  // Decrypted and checked: the window moves to 50.
  struct packet *q = frame(mpdu);
  ASSERT_EQ(dot11_tkip_decrypt(&rx, q), 0);
  ASSERT_EQ(dot11_tkip_demic(&rx, q), 0);
  EXPECT_EQ(rx.rx_seq[0], 50u);
  // The same MSDU checked again without a decryption: valid MIC, no move.
  rx.rx_seq[0] = 10;
  q = frame(with_mic);
  EXPECT_EQ(dot11_tkip_demic(&rx, q), 0);
  EXPECT_EQ(rx.rx_seq[0], 10u);
  // A replayed MPDU, then the MSDU's MIC: nothing moves.
  rx.rx_seq[0] = 50;
  q = frame(mpdu);
  EXPECT_EQ(dot11_tkip_decrypt(&rx, q), -1);
  q = frame(with_mic);
  EXPECT_EQ(dot11_tkip_demic(&rx, q), 0);
  EXPECT_EQ(rx.rx_seq[0], 50u);
  // An ICV failure, then the MSDU's MIC: nothing moves either.
  rx.rx_seq[0] = 10;
  mpdu.back() ^= 1;
  q = frame(mpdu);
  EXPECT_EQ(dot11_tkip_decrypt(&rx, q), -1);
  q = frame(with_mic);
  EXPECT_EQ(dot11_tkip_demic(&rx, q), 0);
  EXPECT_EQ(rx.rx_seq[0], 10u);
  EXPECT_EQ(rx.tkip_replays, 1u);
  EXPECT_EQ(rx.tkip_icv_errors, 1u);
}

// The log lines of the refusals, each beginning with the receiving address.
TEST_F(Refusals, Messages) {
  std::mt19937 rng(9);
  const bytes key = random_bytes(rng, 32);
  struct Case {
    u32 suite;
    change_fn change;
    u64 window;
    const char *line;
  } cases[] = {
      {DOT11_SUITE_CCMP, clear_ext_iv, 0, "02:00:00:00:00:02: ExtIV missing for CCMP cipher"},
      {DOT11_SUITE_CCMP, nothing, SENT,
       "02:00:00:00:00:02: CCMP replay violation from STA 02:00:00:00:00:01"},
      {DOT11_SUITE_CCMP, flip_last, 0, "02:00:00:00:00:02: CCMP decrypt failure from STA 02:00:00:00:00:01"},
      {DOT11_SUITE_TKIP, clear_ext_iv, 0, "02:00:00:00:00:02: ExtIV missing for TKIP cipher"},
      {DOT11_SUITE_TKIP, nothing, SENT,
       "02:00:00:00:00:02: TKIP replay violation from STA 02:00:00:00:00:01"},
      {DOT11_SUITE_TKIP, flip_last, 0, "02:00:00:00:00:02: TKIP ICV failure from STA 02:00:00:00:00:01"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    size_t key_size = c.suite == DOT11_SUITE_CCMP ? 16 : 32;
    ASSERT_EQ(dot11_cipher_init(&tx, key.data(), key_size, 0, c.suite, false), 0);
    ASSERT_EQ(dot11_cipher_init(&rx, key.data(), key_size, 0, c.suite, false), 0);
    bytes f = make_header({});
    f.insert(f.end(), 20, 0x33);
    struct packet *p = frame(f);
    tx.tx_seq = SENT;
    ASSERT_EQ(dot11_cipher_encrypt(&tx, p), 0);
    bytes mpdu = contents(p);
    c.change(mpdu, 24);
    rx.rx_seq[0] = c.window;
    logged.clear();
    EXPECT_EQ(dot11_cipher_decrypt(&rx, frame(mpdu)), -1);
    EXPECT_EQ(logged, std::vector<std::string>{c.line});
    dot11_cipher_free(&tx);
    dot11_cipher_free(&rx);
  }
  // The MIC failure.
  ASSERT_EQ(dot11_cipher_init(&rx, key.data(), 32, 0, DOT11_SUITE_TKIP, false), 0);
  bytes f = make_header({});
  f.insert(f.end(), 20, 0x33);
  logged.clear();
  EXPECT_EQ(dot11_tkip_demic(&rx, frame(f)), -1);
  EXPECT_EQ(logged, std::vector<std::string>{"02:00:00:00:00:02: TKIP MIC failure from STA 02:00:00:00:00:01"});
  EXPECT_EQ(rx.tkip_mic_failures, 1u);
}

}  // namespace

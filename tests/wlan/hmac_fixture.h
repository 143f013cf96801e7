// What the high-MAC tests share: a BSS and a station over a packet pool,
// callbacks that record what the MAC hands out, timers driven by the test's
// own clock, frame builders for the station's side, and CCMP protection by
// OpenSSL as the reference.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "tests/common/log_capture.h"
#include "tests/wlan/cipher_frames.h"
#include "wlan/hmac.h"

namespace hmac_test {

using bytes = std::vector<u8>;

inline const u8 BSSID[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const u8 STA[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline const u8 HOST[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
inline const u8 OTHER[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x04};
inline const u8 BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Sixteen bytes, the CCMP-128 key length. TK2 differs from it in each of its first fifteen bytes,
// so a frame sealed under one key does not open under the other.
inline const bytes TK = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
inline const bytes TK2 = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                          0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// One data frame of the station towards the access point.
struct frame_spec {
  // The whole 16-bit field: fragment number in the low 4 bits, sequence number above it. Sequence
  // 5, fragment 1 is 0x0051, which make_frame writes low byte first as 51 00.
  u16 seq = 0;           // sequence control
  int tid = 0;           // -1: no QoS Control
  bool retry = false;
  bool more = false;     // More Fragments
  bool amsdu = false;
  // Appended as it stands; a test that wants an LLC/SNAP header in front has to put it there with
  // snap().
  bytes msdu;            // body after the header
  // Borrowed, so the key must outlive the make_frame call. Null leaves the frame in plaintext, and
  // pn and keyid then have no effect.
  const bytes *key = nullptr;  // CCMP-protect with this key
  u64 pn = 1;
  u8 keyid = 0;
  const u8 *da = HOST;
};

// LLC/SNAP header with a zero OUI, then the type high byte first: 0x0800 ends the 8-byte header
// with 08 00.
inline bytes snap(u16 type, const bytes &payload) {
  bytes b = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, static_cast<u8>(type >> 8), static_cast<u8>(type)};
  for (u8 x : payload)
    b.push_back(x);
  return b;
}

// Test pattern that wraps modulo 256: seed 0 gives 0, 7, 14 and so on. As 7 is odd, a value comes
// back only after 256 bytes, so shifted or swapped pieces show up in a comparison.
inline bytes payload(size_t n, u8 seed = 0) {
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<u8>(seed + i * 7);
  return b;
}

// CCMP over a plaintext frame with a 24- or 26-byte header, by OpenSSL.
inline bytes ccmp_seal(const bytes &plain, const bytes &key, u64 pn, u8 keyid) {
  // The QoS bit of the subtype decides the length: 0x88 gives 26 bytes, 0x08 gives 24.
  size_t hdrlen = (plain[0] & 0x80) ? 26 : 24;
  bytes aad;
  aad.push_back(static_cast<u8>(plain[0] & 0x8f));
  // The additional data leaves out Retry, Power Management and More Data, which may change on a
  // retransmission, and counts Protected as set although the plaintext header does not have it
  // yet: 0x09 becomes 0x41.
  aad.push_back(static_cast<u8>((plain[1] & 0xc7) | 0x40));
  // The three addresses. Duration, at offsets 2 and 3, is not authenticated.
  aad.insert(aad.end(), plain.begin() + 4, plain.begin() + 22);
  // Only the fragment number is covered; the sequence number goes in as zero.
  aad.push_back(static_cast<u8>(plain[22] & 0x0f));
  aad.push_back(0);
  if (hdrlen == 26) {
    // Only the TID is covered: a QoS byte of 0x85, TID 5 with the A-MSDU bit, enters as 0x05.
    aad.push_back(static_cast<u8>(plain[24] & 0x0f));
    aad.push_back(0);
  }
  // Thirteen bytes: the TID or 0, the transmitter address, then the packet number with its highest
  // byte first, the reverse of its order in the CCMP header.
  bytes nonce;
  nonce.push_back(hdrlen == 26 ? static_cast<u8>(plain[24] & 0x0f) : 0);
  nonce.insert(nonce.end(), plain.begin() + 10, plain.begin() + 16);
  for (int i = 5; i >= 0; i--)
    nonce.push_back(static_cast<u8>(pn >> (8 * i)));
  bytes body(plain.begin() + static_cast<long>(hdrlen), plain.end());
  bytes sealed = cipher_test::openssl_ccm_seal(key, nonce, aad, body, 8);
  bytes out(plain.begin(), plain.begin() + static_cast<long>(hdrlen));
  out[1] |= 0x40;
  // The packet number is split around a reserved byte and the key ID byte, whose 0x20 marks the
  // extended IV. Number 0x010203040506 with key ID 0 gives 06 05 00 20 04 03 02 01; key ID 1 makes
  // the fourth byte 0x60.
  const u8 iv[8] = {static_cast<u8>(pn), static_cast<u8>(pn >> 8), 0, static_cast<u8>(0x20 | keyid << 6),
                    static_cast<u8>(pn >> 16), static_cast<u8>(pn >> 24), static_cast<u8>(pn >> 32),
                    static_cast<u8>(pn >> 40)};
  out.insert(out.end(), iv, iv + 8);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Decrypt a CCMP frame by OpenSSL: the plaintext frame without the CCMP
// header and MIC and with the Protected bit clear, or empty when refused.
inline bytes ccmp_open(const bytes &frame, const bytes &key) {
  size_t hdrlen = (frame[0] & 0x80) ? 26 : 24;
  // Room for the 8-byte CCMP header and the 8-byte MIC; an empty body still passes, at 40 bytes
  // without QoS.
  if (frame.size() < hdrlen + 16)
    return {};
  // The key ID in the fourth byte is not looked at: the caller's key is used whatever the frame
  // names.
  const u8 *iv = frame.data() + hdrlen;
  u64 pn = static_cast<u64>(iv[0]) | static_cast<u64>(iv[1]) << 8;
  for (int i = 0; i < 4; i++)
    pn |= static_cast<u64>(iv[4 + i]) << (16 + 8 * i);
  bytes aad;
  aad.push_back(static_cast<u8>(frame[0] & 0x8f));
  aad.push_back(static_cast<u8>((frame[1] & 0xc7) | 0x40));
  aad.insert(aad.end(), frame.begin() + 4, frame.begin() + 22);
  aad.push_back(static_cast<u8>(frame[22] & 0x0f));
  aad.push_back(0);
  if (hdrlen == 26) {
    aad.push_back(static_cast<u8>(frame[24] & 0x0f));
    aad.push_back(0);
  }
  bytes nonce;
  nonce.push_back(hdrlen == 26 ? static_cast<u8>(frame[24] & 0x0f) : 0);
  nonce.insert(nonce.end(), frame.begin() + 10, frame.begin() + 16);
  for (int i = 5; i >= 0; i--)
    nonce.push_back(static_cast<u8>(pn >> (8 * i)));
  bytes sealed(frame.begin() + static_cast<long>(hdrlen + 8), frame.end());
  bytes plain;
  if (!cipher_test::openssl_ccm_open(key, nonce, aad, sealed, 8, plain))
    return {};
  bytes out(frame.begin(), frame.begin() + static_cast<long>(hdrlen));
  // With Protected cleared the result can be compared directly with the plaintext frame that
  // make_frame builds without a key.
  out[1] &= static_cast<u8>(~0x40);
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

inline bytes make_frame(const frame_spec &f) {
  bool qos = f.tid >= 0;
  // To DS (0x01) is always set, which fixes the address order below: BSSID as receiver, station as
  // transmitter, final destination third.
  bytes out = {static_cast<u8>(qos ? 0x88 : 0x08),
               static_cast<u8>(0x01 | (f.retry ? 0x08 : 0) | (f.more ? 0x04 : 0)), 0, 0};
  out.insert(out.end(), BSSID, BSSID + 6);
  out.insert(out.end(), STA, STA + 6);
  out.insert(out.end(), f.da, f.da + 6);
  out.push_back(static_cast<u8>(f.seq));
  out.push_back(static_cast<u8>(f.seq >> 8));
  if (qos) {
    // tid has to stay within 0 to 15, since higher bits would run into the rest of the QoS byte.
    out.push_back(static_cast<u8>(f.tid | (f.amsdu ? 0x80 : 0)));
    out.push_back(0);
  }
  out.insert(out.end(), f.msdu.begin(), f.msdu.end());
  // Sealing comes last because the MIC covers header fields as well as the body.
  return f.key ? ccmp_seal(out, *f.key, f.pn, f.keyid) : out;
}

inline bytes ether(const u8 *da, const u8 *sa, u16 type, const bytes &body) {
  bytes b(14 + body.size());
  memcpy(b.data(), da, 6);
  memcpy(b.data() + 6, sa, 6);
  b[12] = static_cast<u8>(type >> 8);
  b[13] = static_cast<u8>(type);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!body.empty())
    memcpy(b.data() + 14, body.data(), body.size());
  return b;
}

class Hmac : public ::testing::Test {
 protected:
  // The MAC's callbacks are plain functions without a context argument for the test; they find the
  // running fixture through this pointer, so only one can be live at a time.
  static inline Hmac *current = nullptr;

  void SetUp() override {
    current = this;
    const struct packet_pool_config config = {4096, 64, 32, 256, 0, 0};
    pool = packet_pool_new(&config);
    ASSERT_NE(pool, nullptr);
    saved_output = log_output;
    saved_config = log_config;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 3;
    logged.clear();
    // A fixed start: time moves only through advance(), or where a test sets the clock itself.
    clock_now = {1000, 0};
  }
  void TearDown() override {
    // Stations are purged while their BSS still stands, and the pool is counted only after both
    // are torn down, so a packet still in use then is a leak.
    for (auto &s : stations)
      dot11_hmac_purge_sta(s);
    for (auto *s : stations)
      delete s;
    stations.clear();
    dot11_hmac_fini_bss(&bss);
    EXPECT_EQ(mempool_used(pool), 0u) << "packets leaked";
    mempool_delete(pool);
    log_output = saved_output;
    log_config = saved_config;
    current = nullptr;
  }

  // BSS with flags; the AP role unless told otherwise.
  void make_bss(u8 flags, u16 frag_threshold = 65535, u16 mpdu_limit = 65535) {
    struct dot11_hmac_mib mib;
    dot11_hmac_default_mib(&mib, BSSID, true);
    // Replaces the template's flags as a whole, so a test gets exactly the flags it names.
    mib.flags = flags;
    mib.frag_threshold.set(frag_threshold);
    mib.tx_mpdu_limit.set(mpdu_limit);
    // Static, so the table outlives this call if the BSS keeps the pointer.
    static const struct dot11_hmac_ops ops = {on_send, on_deliver, on_mlme, on_mic_failure, on_timer_start,
                                              on_timer_stop};
    dot11_hmac_init_bss(&bss, &mib, &ops, pool);
  }

  // The fixture owns the station: TearDown purges and deletes it, so a test must not.
  struct dot11_hmac_sta *make_sta(const u8 *address = STA) {
    auto *s = new dot11_hmac_sta;
    dot11_hmac_init_sta(&bss, s, address);
    stations.push_back(s);
    return s;
  }

  // A station associated with the station flags given.
  struct dot11_hmac_sta *associated(u8 flags = DOT11_HSTA_QOS) {
    struct dot11_hmac_sta *s = make_sta();
    struct dot11_hsta_mib rec = {};
    rec.flags = flags;
    dot11_hmac_associate(s, &rec);
    return s;
  }

  // With activate false the key is installed but not yet switched to, which lets a test look at
  // the time between the two steps.
  void install_ccmp(struct dot11_hmac_sta *s, const bytes &key = TK, u8 index = 0, bool activate = true) {
    ASSERT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, index, key.data(), key.size()), 0);
    if (activate)
      dot11_hmac_activate_key(s);
  }

  struct packet *packet_of(const bytes &b) {
    struct packet *p = packet_alloc(pool, static_cast<u32>(b.size()));
    EXPECT_NE(p, nullptr);
    memcpy(p->data, b.data(), b.size());
    return p;
  }

  // A copy, so it stays valid after the packet is freed.
  static bytes contents(const struct packet *p) {
    bytes out(p->length);
    packet_read(p, 0, p->length, out.data());
    return out;
  }

  // Receive one frame: what the station hands out (direct result first, then
  // the callbacks' frames) is collected in delivered.
  int rx(struct dot11_hmac_sta *s, const bytes &frame) {
    struct packet *p = packet_of(frame);
    int rc = dot11_hmac_rx(s, p);
    if (rc == 0)
      delivered.push_back(contents(p));
    packet_free(p);
    return rc;
  }

  // Frames that reach on_send during the call stand in sent ahead of this one, which is added only
  // after the call returns 0.
  int tx(struct dot11_hmac_sta *s, const bytes &frame, unsigned priority = 0) {
    struct packet *p = packet_of(frame);
    packet_set_priority(p, priority);
    int rc = dot11_hmac_tx(s, p);
    if (rc == 0)
      sent.push_back(contents(p));
    packet_free(p);
    return rc;
  }

  // Advance the clock and run the timers that are due, in expiry order.
  void advance(u32 ms) {
    // Step 0 runs what is already due without moving the clock, so advance(0) is useful too.
    for (u32 step = 0; step <= ms; step++) {
      if (step)
        clock_now.usec += 1000;
      if (clock_now.usec >= 1000000) {
        clock_now.sec++;
        clock_now.usec -= 1000000;
      }
      // Repeats until a pass fires nothing, so a timer restarted with 0 ms runs within the same
      // step. A callback that did so each time would never let this loop end.
      for (bool fired = true; fired;) {
        fired = false;
        for (auto *t : timers) {
          // The signed difference survives the 32-bit wrap: clock 5 against expiry 0xfffffffe
          // gives 7, which is due.
          if (timer_ispending(t) && static_cast<s32>(clock_ms() - t->_expires) >= 0) {
            // Cleared before the callback, because the callback may start the timer again and
            // clearing afterwards would lose that.
            t->flags = 0;
            t->callback(t);
            fired = true;
          }
        }
      }
    }
  }

  u32 counter(const struct dot11_hmac_sta *s, be32 dot11_hmac_counters::*field) const {
    return (s->mib.counters.*field).get();
  }

  static void on_send(struct dot11_hmac_sta *, struct packet *p) { current->sent.push_back(contents(p)); }
  static void on_deliver(struct dot11_hmac_sta *, struct packet *p) { current->delivered.push_back(contents(p)); }
  static void on_mlme(struct dot11_hmac_sta *, struct packet *p) { current->mlme.push_back(contents(p)); }
  static void on_mic_failure(struct dot11_hmac_sta *) { current->mic_failures++; }
  static void on_timer_start(struct dot11_hmac_bss *, struct timer *t, u32 ms, timer_callback cb) {
    t->callback = cb;
    // Starting a pending timer again just moves its expiry; the loop below keeps it in the list
    // once.
    t->_expires = clock_ms() + ms;
    t->flags = TIMER_PENDING;
    for (auto *k : current->timers)
      if (k == t)
        return;
    current->timers.push_back(t);
  }
  // The timer stays in the list and advance() still reads its flags, so its memory must last until
  // the last advance().
  static void on_timer_stop(struct dot11_hmac_bss *, struct timer *t) { t->flags = 0; }

  struct mempool *pool = nullptr;
  struct dot11_hmac_bss bss = {};
  std::vector<struct dot11_hmac_sta *> stations;
  std::vector<bytes> sent, delivered, mlme;
  std::vector<struct timer *> timers;
  unsigned mic_failures = 0;
  log_output_fn saved_output;
  struct log_config saved_config;
};

}  // namespace hmac_test

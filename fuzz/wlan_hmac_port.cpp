// The high MAC's port control against hostile stations: an access point's
// BSS with a station in every state (never associated, associated,
// associated and authorised with a CCMP key) and the multicast
// pseudo-station with its group key; frames from random transmitters,
// plaintext or protected under any of the keys, go through the receive chain
// between association, key and clock changes. What must hold throughout:
// - data leaves as Ethernet only from an associated station, with the
//   station's own address as its source; data other than EAPOL and
//   pre-authentication only from an authorised one;
// - nothing with a group transmitter is delivered or handed up as a
//   management frame, and the pseudo-station delivers nothing;
// - a Null frame is turned around only for an associated station;
// - in an RSN BSS, a data frame that a keyed station's own key did not
//   protect places none of its reorder windows and moves none, except the
//   one whose next expected frame it claims to be;
// - every packet comes back to the pool when the stations go.
//
// Input: byte 0 the set-up (bit 0 RSN, bit 1 HT stations, bit 2 SPP
// A-MSDUs); then records [op][length][length bytes], station k = (op >> 3) & 3
// (3: the pseudo-station):
//   op & 7 = 0  the bytes as a frame to station k
//   1  the bytes as a frame to station k with address 1 the BSSID and address
//      2 the station's (for the pseudo-station: a group address from byte 0)
//   2  as 1, then protected with CCMP under station k's pairwise key (op bit
//      5 set: under the group key) with the next packet number
//   3  a request for station k by byte 0: associate, disassociate, install
//      its pairwise key, activate it, remove it, install the group key
//   4  the clock moves by length * 7 ms and the timers that are due run
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "wlan/cipher.h"
#include "wlan/frame.h"
#include "wlan/hmac.h"

namespace {

const u8 BSSID[6] = {0x02, 0, 0, 0, 0, 1};
const u8 ADDRESSES[4][6] = {{0x02, 0, 0, 0, 0, 0x10},  // never associated
                            {0x02, 0, 0, 0, 0, 0x11},  // associated
                            {0x02, 0, 0, 0, 0, 0x12},  // associated and authorised with a key
                            {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
const u8 GROUPS[4][6] = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                         {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},
                         {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
                         {0x03, 0x00, 0x00, 0x00, 0x00, 0x00}};
constexpr u16 ETH_P_EAPOL = 0x888e;
constexpr u16 ETH_P_PREAUTH = 0x88c7;

struct mempool *fuzz_pool() {
  static struct mempool *pool = [] {
    pvfuzz::discard_log(4);
    const struct packet_pool_config config = {2048, 64, 32, 256, 0, 0};
    return packet_pool_new(&config);
  }();
  return pool;
}

struct dot11_hmac_bss bss;
struct dot11_hmac_sta stations[4];
struct dot11_cipher senders[4];  // the stations' side of each pairwise key; [3] the group key
u8 keys[4][16];
std::vector<struct timer *> timers;
bool rsn;

unsigned index_of(const struct dot11_hmac_sta *sta) { return static_cast<unsigned>(sta - stations); }

// What one delivery must satisfy.
void delivered(struct dot11_hmac_sta *sta, struct packet *p) {
  PVFUZZ_CHECK(!dot11_sta_is_group(sta), "the multicast pseudo-station delivered a frame");
  PVFUZZ_CHECK(sta->_impl.state & DOT11_STA_ASSOCIATED, "station %u delivered a frame unassociated", index_of(sta));
  PVFUZZ_CHECK(p->length >= 14 && packet_headsize(p) >= 14, "a delivered frame of %u bytes", p->length);
  PVFUZZ_CHECK(memcmp(p->data + 6, sta->mib.sta, 6) == 0, "station %u delivered a frame of another source",
               index_of(sta));
  u16 type = static_cast<u16>(p->data[12] << 8 | p->data[13]);
  if (type != ETH_P_EAPOL && type != ETH_P_PREAUTH)
    PVFUZZ_CHECK(sta->_impl.state & DOT11_STA_AUTHORIZED, "station %u delivered data unauthorised", index_of(sta));
}

void on_send(struct dot11_hmac_sta *sta, struct packet *) {
  PVFUZZ_CHECK(sta->_impl.state & DOT11_STA_ASSOCIATED, "a Null frame turned around for station %u",
               index_of(sta));
}
void on_deliver(struct dot11_hmac_sta *sta, struct packet *p) { delivered(sta, p); }
void on_mlme(struct dot11_hmac_sta *, struct packet *p) {
  PVFUZZ_CHECK(p->length >= 16 && !dot11_is_group(p->data + 10), "a management frame from a group address went up");
}
void on_mic(struct dot11_hmac_sta *) {}
void on_timer_start(struct dot11_hmac_bss *, struct timer *t, u32 ms, timer_callback cb) {
  t->callback = cb;
  t->_expires = clock_ms() + ms;
  t->flags = TIMER_PENDING;
  for (auto *k : timers)
    if (k == t)
      return;
  timers.push_back(t);
}
void on_timer_stop(struct dot11_hmac_bss *, struct timer *t) { t->flags = 0; }
const struct dot11_hmac_ops ops = {on_send, on_deliver, on_mlme, on_mic, on_timer_start, on_timer_stop};

void advance(u32 ms) {
  u32 target = clock_ms() + ms;
  clock_now.sec += ms / 1000;
  clock_now.usec += (ms % 1000) * 1000;
  if (clock_now.usec >= 1000000) {
    clock_now.sec++;
    clock_now.usec -= 1000000;
  }
  for (unsigned guard = 0; guard < 256; guard++) {
    bool fired = false;
    for (auto *t : std::vector<struct timer *>(timers))
      if (timer_ispending(t) && static_cast<s32>(target - t->_expires) >= 0) {
        t->flags = 0;
        t->callback(t);
        fired = true;
      }
    if (!fired)
      break;
  }
}

void install_pairwise(unsigned k) {
  if (k == 3)
    return;
  dot11_cipher_free(&senders[k]);
  dot11_cipher_init(&senders[k], keys[k], 16, 0, DOT11_SUITE_CCMP, false);
  dot11_hmac_install_key(&stations[k], DOT11_SUITE_CCMP, 0, keys[k], 16);
}

void install_group() {
  dot11_cipher_free(&senders[3]);
  dot11_cipher_init(&senders[3], keys[3], 16, 1, DOT11_SUITE_CCMP, false);
  dot11_hmac_install_key(&stations[3], DOT11_SUITE_CCMP, 1, keys[3], 16);
}

void request(unsigned k, u8 what) {
  struct dot11_hmac_sta *s = &stations[k];
  struct dot11_hsta_mib rec = {};
  switch (what % 6) {
    case 0:
      rec.flags = static_cast<u8>(DOT11_HSTA_QOS | (what & 0x40 ? DOT11_HSTA_HT : 0));
      dot11_hmac_associate(s, &rec);
      break;
    case 1: dot11_hmac_disassociate(s, 3); break;
    case 2: install_pairwise(k); break;
    case 3: dot11_hmac_activate_key(s); break;
    case 4: dot11_hmac_remove_key(s, 0); break;
    default: install_group(); break;
  }
}

// A frame into station k's receive chain; a frame the chain completes at
// once is delivered by the caller. own_key: protected under the station's
// own pairwise key.
void receive(unsigned k, const u8 *bytes, size_t length, bool own_key = false) {
  struct packet *p = packet_alloc(fuzz_pool(), static_cast<u32>(length));
  if (!p)
    return;
  memcpy(p->data, bytes, length);
  struct dot11_hmac_sta *s = &stations[k];
  bool keyed = rsn && k != 3 && (dot11_sta_active_key(s)->installed || dot11_sta_inactive_key(s)->installed);
  bool foreign = keyed && !own_key && length >= 24 && dot11_fc_type(dot11_fc_of(bytes)) == DOT11_FC_TYPE_DATA;
  u16 expected[DOT11_HMAC_QOS_TIDS];
  u16 active = s->_impl.reorder_active;
  for (unsigned tid = 0; tid < DOT11_HMAC_QOS_TIDS; tid++)
    expected[tid] = s->_impl.reorder[tid].expected;
  u16 claimed = length >= 24 ? dot11_le16(bytes + 22) : 0;
  if (dot11_hmac_rx(s, p) == 0)
    delivered(s, p);
  packet_free(p);
  for (unsigned tid = 0; foreign && tid < DOT11_HMAC_QOS_TIDS; tid++)
    if (!(active & (1u << tid)))
      PVFUZZ_CHECK(!(s->_impl.reorder_active & (1u << tid)), "a frame not under station %u's key placed its TID %u window",
                   k, tid);
    else if (s->_impl.reorder[tid].expected != expected[tid])
      PVFUZZ_CHECK(claimed == expected[tid] && (bytes[1] & 0x40),
                   "a frame not under station %u's key moved its TID %u window from %04x to %04x", k, tid,
                   expected[tid], s->_impl.reorder[tid].expected);
}

// Station k's frame with the addresses of its own station, or of a group
// transmitter for the pseudo-station; protected on request.
void receive_fixed(unsigned k, u8 op, const u8 *bytes, size_t length) {
  std::vector<u8> f(bytes, bytes + length);
  if (f.size() < 24)
    return;
  memcpy(f.data() + 4, BSSID, 6);
  memcpy(f.data() + 10, k == 3 ? GROUPS[f[0] & 3] : ADDRESSES[k], 6);
  if ((op & 7) == 2) {
    struct dot11_cipher *c = &senders[(op & 0x20) ? 3 : k];
    if (!c->installed)
      return;
    // A To DS data frame of three addresses, as the ciphers take them.
    f[0] = static_cast<u8>((f[0] & 0xf0) | 0x08);
    f[1] = static_cast<u8>((f[1] & 0x7c) | 0x41);
    if (dot11_hdrlen(dot11_fc_of(f.data())) > f.size())
      return;
    struct packet *p = packet_alloc(fuzz_pool(), static_cast<u32>(f.size()));
    if (!p)
      return;
    memcpy(p->data, f.data(), f.size());
    if (packet_tailroom(p) >= 16 && dot11_cipher_encrypt(c, p) == 0) {
      f.resize(p->length);
      packet_read(p, 0, p->length, f.data());
    } else {
      f.clear();
    }
    packet_free(p);
    if (f.empty())
      return;
  }
  receive(k, f.data(), f.size(), (op & 7) == 2 && !(op & 0x20));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct mempool *pool = fuzz_pool();
  if (size < 1)
    return 0;
  u8 setup = data[0];
  clock_now = {1000, 0};
  timers.clear();
  rsn = setup & 1;
  struct dot11_hmac_mib mib;
  dot11_hmac_default_mib(&mib, BSSID, true);
  mib.flags = static_cast<u8>(DOT11_HMAC_AP | DOT11_HMAC_QOS | DOT11_HMAC_AMSDU | (rsn ? DOT11_HMAC_RSN : 0) |
                              ((setup & 4) ? DOT11_HMAC_SPP_CAPABLE : 0));
  dot11_hmac_init_bss(&bss, &mib, &ops, pool);
  for (unsigned k = 0; k < 4; k++) {
    for (unsigned i = 0; i < 16; i++)
      keys[k][i] = static_cast<u8>(k * 16 + i + 1);
    memset(&senders[k], 0, sizeof senders[k]);
    dot11_hmac_init_sta(&bss, &stations[k], ADDRESSES[k]);
  }
  struct dot11_hsta_mib rec = {};
  rec.flags = static_cast<u8>(DOT11_HSTA_QOS | ((setup & 2) ? DOT11_HSTA_HT : 0) |
                              ((setup & 4) ? DOT11_HSTA_SPP_CAPABLE : 0));
  dot11_hmac_associate(&stations[1], &rec);
  dot11_hmac_associate(&stations[2], &rec);
  install_pairwise(2);
  dot11_hmac_activate_key(&stations[2]);
  install_group();

  pvfuzz::Input in(data + 1, size - 1);
  for (unsigned n = 0; n < 64 && in.left() >= 2; n++) {
    u8 op = in.u8v();
    std::span<const u8> record = in.bytes(in.u8v());
    const u8 *body = record.data();
    u8 length = static_cast<u8>(record.size());
    unsigned k = (op >> 3) & 3;
    switch (op & 7) {
      case 0:
        if (length)
          receive(k, body, length);
        break;
      case 1:
      case 2: receive_fixed(k, op, body, length); break;
      case 3: request(k, length ? body[0] : 0); break;
      case 4: advance(length * 7u); break;
      default: break;
    }
    clock_now.usec += 2000;
    if (clock_now.usec >= 1000000) {
      clock_now.sec++;
      clock_now.usec -= 1000000;
    }
  }
  advance(2000);
  for (auto &s : stations)
    dot11_hmac_purge_sta(&s);
  for (auto &c : senders)
    dot11_cipher_free(&c);
  dot11_hmac_fini_bss(&bss);
  PVFUZZ_CHECK(mempool_used(pool) == 0, "%zu packets not back in the pool", static_cast<size_t>(mempool_used(pool)));
  return 0;
}

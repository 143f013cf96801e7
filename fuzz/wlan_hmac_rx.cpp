// Received frames through the high MAC's receive chain with a real BSS, an
// associated station and installed keys: whatever the frames hold, each is
// refused, held or delivered without a fault, and the held ones are given
// up by the timers and released when the station goes.
//
// Input: byte 0 the set-up (bit 0 RSN, bit 1 pairwise TKIP instead of CCMP,
// bit 2 a second key in the inactive slot, bit 3 the client role, bit 4
// SPP A-MSDUs, bit 5 HT for A-MSDU aggregation), then frames, each a
// 2-byte big-endian length, a byte whose low bits give the size of the
// first buffer (0: all of it) and the frame.
//
// With bit 6 of the set-up byte the input plays a keyed station against an
// adversary in range (RSN, CCMP, the access-point role): each record then
// begins with an operation byte, whose low three bits say what comes:
//   0  a frame of the adversary, as above (any bytes, any addresses)
//   1  the station's next QoS data frame on TID (bits 4-6), sealed under
//      its key with its next PN and the TID's next sequence number
//   2  one of the station's frames sent so far, captured and re-sent with
//      what CCMP does not cover changed: a byte choosing the frame (back
//      from the last), the sequence control (2 bytes), the duration (2
//      bytes) and a byte of Retry, Power Management and More Data bits
//   3  a rekey: a fresh pairwise key installed and activated
//   4  the clock moves on 150 ms and the timers that are due run
// The invariant: each of the station's frames leaves at once and once, in
// order; nothing the adversary sends makes one of them be dropped, held or
// delivered twice.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "fuzz/common/report.h"
#include "wlan/cipher.h"
#include "wlan/hmac.h"

namespace {

const u8 BSSID[6] = {0x02, 0, 0, 0, 0, 1};
const u8 STA[6] = {0x02, 0, 0, 0, 0, 2};
const u8 KEY[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
                    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const u8 KEY2[32] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f,
                     0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

struct mempool *fuzz_pool() {
  static struct mempool *pool = [] {
    pvfuzz::discard_log(4);
    const struct packet_pool_config config = {2048, 64, 32, 256, 0, 0};
    return packet_pool_new(&config);
  }();
  return pool;
}

std::vector<struct timer *> timers;

// The station's frames of the keyed-station mode carry this ethertype and
// their number after it.
constexpr u16 VICTIM_TYPE = 0x88b5;
std::vector<u32> victim_delivered;  // numbers of the station's frames handed out, in order

// The number of the station's frame an Ethernet frame is, or -1.
long victim_number(struct packet *p) {
  u8 head[18];
  if (p->length < sizeof head || packet_read(p, 0, sizeof head, head) != sizeof head ||
      (head[12] << 8 | head[13]) != VICTIM_TYPE || memcmp(head + 6, STA, 6) != 0)
    return -1;
  return static_cast<long>(static_cast<u32>(head[14] << 24 | head[15] << 16 | head[16] << 8 | head[17]));
}

void on_frame(struct dot11_hmac_sta *, struct packet *p) {
  // Touch what was handed out.
  volatile u8 sink = 0;
  packet_foreach_fragment(f, p) for (u32 i = 0; i < packet_fragsize(f); i++) sink = sink ^ f->data[i];
  (void)sink;
}
void on_deliver(struct dot11_hmac_sta *sta, struct packet *p) {
  on_frame(sta, p);
  long n = victim_number(p);
  if (n >= 0)
    victim_delivered.push_back(static_cast<u32>(n));
}
void on_mic(struct dot11_hmac_sta *) {}
void on_timer_start(struct dot11_hmac_bss *, struct timer *t, u32, timer_callback cb) {
  t->callback = cb;
  t->flags = TIMER_PENDING;
  for (auto *k : timers)
    if (k == t)
      return;
  timers.push_back(t);
}
void on_timer_stop(struct dot11_hmac_bss *, struct timer *t) { t->flags = 0; }
const struct dot11_hmac_ops ops = {on_frame, on_deliver, on_frame, on_mic, on_timer_start, on_timer_stop};

struct packet *packet_of(const u8 *data, size_t size, size_t head) {
  if (head == 0 || head > size)
    head = size;
  struct packet *p = packet_alloc(fuzz_pool(), static_cast<u32>(head));
  if (!p)
    return nullptr;
  memcpy(p->data, data, head);
  if (head < size) {
    struct packet *q = packet_alloc_copy(fuzz_pool(), data + head, static_cast<u32>(size - head));
    if (!q || packet_append(p, q) != 0) {
      packet_free(q);
      packet_free(p);
      return nullptr;
    }
  }
  return p;
}

// The frame record at data[*at]: a 16-bit length, a byte whose low six
// bits give the first buffer's size (0: all of it), then the bytes, cut to
// what is left. *at moves past it; false when fewer than 3 bytes are left,
// else *p is the frame (NULL for an empty record or no memory).
bool next_frame(const u8 *data, size_t size, size_t *at, struct packet **p) {
  if (size - *at < 3)
    return false;
  size_t length = static_cast<size_t>(data[*at] << 8 | data[*at + 1]);
  size_t head = data[*at + 2] & 0x3f;
  *at += 3;
  if (length > size - *at)
    length = size - *at;
  *p = length ? packet_of(data + *at, length, head) : nullptr;
  *at += length;
  return true;
}

// Run the timers that are due.
void run_timers() {
  for (auto *t : std::vector<struct timer *>(timers))
    if (timer_ispending(t)) {
      t->flags = 0;
      t->callback(t);
    }
}

void clock_on(u32 ms) {
  clock_now.usec += ms * 1000;
  while (clock_now.usec >= 1000000) {
    clock_now.sec++;
    clock_now.usec -= 1000000;
  }
}

// Hand a frame to the station: whatever comes of it as the direct result
// counts as handed out.
void receive(struct dot11_hmac_sta *sta, struct packet *p) {
  if (dot11_hmac_rx(sta, p) == 0)
    on_deliver(sta, p);
  packet_free(p);
}

// The keyed station against the adversary; see the head of the file.
void keyed_station(struct dot11_hmac_sta *sta, const u8 *data, size_t size) {
  struct dot11_cipher sender;
  u8 key[16];
  memcpy(key, KEY, sizeof key);
  dot11_cipher_init(&sender, key, sizeof key, 0, DOT11_SUITE_CCMP, false);
  u16 seqs[8] = {};
  u32 sent = 0;
  std::vector<std::vector<u8>> captured;  // the station's frames on the air, the last 32
  size_t at = 1;
  for (unsigned n = 0; n < 128 && at < size; n++) {
    u8 op = data[at++];
    size_t before = victim_delivered.size();
    switch (op & 7) {
      case 0: {
        struct packet *p;
        if (next_frame(data, size, &at, &p) && p)
          receive(sta, p);
        break;
      }
      case 1: {
        unsigned tid = (op >> 4) & 7;
        u16 sc = static_cast<u16>(seqs[tid] << 4);
        seqs[tid] = static_cast<u16>((seqs[tid] + 1) & 0xfff);
        u8 frame[26 + 8 + 4 + 32] = {0x88, 0x41, 0, 0};
        memcpy(frame + 4, BSSID, 6);
        memcpy(frame + 10, STA, 6);
        memcpy(frame + 16, BSSID, 6);
        frame[22] = static_cast<u8>(sc);
        frame[23] = static_cast<u8>(sc >> 8);
        frame[24] = static_cast<u8>(tid);
        const u8 snap[8] = {0xaa, 0xaa, 0x03, 0, 0, 0, VICTIM_TYPE >> 8, VICTIM_TYPE & 0xff};
        memcpy(frame + 26, snap, 8);
        frame[34] = static_cast<u8>(sent >> 24);
        frame[35] = static_cast<u8>(sent >> 16);
        frame[36] = static_cast<u8>(sent >> 8);
        frame[37] = static_cast<u8>(sent);
        struct packet *p = packet_alloc_copy(fuzz_pool(), frame, sizeof frame);
        if (!p || dot11_cipher_encrypt(&sender, p) != 0) {
          packet_free(p);
          break;
        }
        std::vector<u8> bytes(p->length);
        packet_read(p, 0, p->length, bytes.data());
        if (captured.size() == 32)
          captured.erase(captured.begin());
        captured.push_back(bytes);
        receive(sta, p);
        if (victim_delivered.size() != before + 1 || victim_delivered.back() != sent)
          pvfuzz::fail("the station's frame %u on TID %u was not handed out at once (%zu handed out)", sent, tid,
                       victim_delivered.size() - before);
        sent++;
        break;
      }
      case 2: {
        if (size - at < 6 || captured.empty())
          break;
        std::vector<u8> f = captured[captured.size() - 1 - data[at] % captured.size()];
        f[22] = data[at + 1];
        f[23] = data[at + 2];
        f[2] = data[at + 3];
        f[3] = data[at + 4];
        f[1] = static_cast<u8>((f[1] & ~0x38) | (data[at + 5] & 0x38));
        at += 6;
        struct packet *p = packet_alloc_copy(fuzz_pool(), f.data(), static_cast<u32>(f.size()));
        if (p)
          receive(sta, p);
        break;
      }
      case 3:
        key[0]++;
        dot11_cipher_free(&sender);
        dot11_cipher_init(&sender, key, sizeof key, 0, DOT11_SUITE_CCMP, false);
        dot11_hmac_install_key(sta, DOT11_SUITE_CCMP, 0, key, sizeof key);
        dot11_hmac_activate_key(sta);
        break;
      case 4:
        clock_on(150);
        run_timers();
        break;
      default:
        break;
    }
    if ((op & 7) != 1 && victim_delivered.size() != before)
      pvfuzz::fail("a frame of the station was handed out again on operation %u", op & 7);
  }
  clock_now.sec += 2;
  size_t before = victim_delivered.size();
  run_timers();
  if (victim_delivered.size() != before)
    pvfuzz::fail("a frame of the station was held and handed out late");
  dot11_cipher_free(&sender);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct mempool *pool = fuzz_pool();
  if (size < 1)
    return 0;
  u8 setup = data[0];
  bool keyed = (setup & 0x40) != 0;
  if (keyed)
    setup = static_cast<u8>((setup & ~0x0e) | 1);  // RSN, CCMP, one key, the access-point role
  clock_now = {1000, 0};
  timers.clear();
  victim_delivered.clear();
  struct dot11_hmac_mib mib;
  bool ap = !(setup & 0x08);
  dot11_hmac_default_mib(&mib, BSSID, ap);
  mib.flags = static_cast<u8>((ap ? DOT11_HMAC_AP : 0) | DOT11_HMAC_QOS | DOT11_HMAC_AMSDU |
                              ((setup & 1) ? DOT11_HMAC_RSN : 0) | ((setup & 0x10) ? DOT11_HMAC_SPP_CAPABLE : 0));
  static struct dot11_hmac_bss bss;
  static struct dot11_hmac_sta sta;
  dot11_hmac_init_bss(&bss, &mib, &ops, pool);
  dot11_hmac_init_sta(&bss, &sta, STA);
  struct dot11_hsta_mib rec = {};
  rec.flags = static_cast<u8>(DOT11_HSTA_QOS | ((setup & 0x20) ? DOT11_HSTA_HT : 0) |
                              ((setup & 0x10) ? DOT11_HSTA_SPP_CAPABLE : 0));
  dot11_hmac_associate(&sta, &rec);
  bool tkip = (setup & 2) != 0;
  u32 suite = tkip ? DOT11_SUITE_TKIP : DOT11_SUITE_CCMP;
  size_t key_size = tkip ? 32 : 16;
  dot11_hmac_install_key(&sta, suite, 0, KEY, key_size);
  dot11_hmac_activate_key(&sta);
  if (setup & 4)
    dot11_hmac_install_key(&sta, suite, 0, KEY2, key_size);

  size_t at = keyed ? size : 1;
  if (keyed)
    keyed_station(&sta, data, size);
  struct packet *p;
  for (unsigned n = 0; n < 64 && next_frame(data, size, &at, &p); n++) {
    if (!p)
      continue;
    dot11_hmac_rx(&sta, p);
    packet_free(p);
    clock_now.usec += 20000;  // 20 ms between frames
    if (clock_now.usec >= 1000000) {
      clock_now.sec++;
      clock_now.usec -= 1000000;
    }
  }
  // The timers run once, as after their delays.
  clock_now.sec += 2;
  run_timers();
  dot11_hmac_purge_sta(&sta);
  dot11_hmac_fini_bss(&bss);
  if (mempool_used(pool) != 0)
    __builtin_trap();
  return 0;
}

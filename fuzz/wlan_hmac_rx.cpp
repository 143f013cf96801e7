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

void on_frame(struct dot11_hmac_sta *, struct packet *p) {
  // Touch what was handed out.
  volatile u8 sink = 0;
  packet_foreach_fragment(f, p) for (u32 i = 0; i < packet_fragsize(f); i++) sink = sink ^ f->data[i];
  (void)sink;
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
const struct dot11_hmac_ops ops = {on_frame, on_frame, on_frame, on_mic, on_timer_start, on_timer_stop};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct mempool *pool = fuzz_pool();
  if (size < 1)
    return 0;
  u8 setup = data[0];
  clock_now = {1000, 0};
  timers.clear();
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

  size_t at = 1;
  for (unsigned n = 0; n < 64 && size - at >= 3; n++) {
    size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    size_t head = data[at + 2] & 0x3f;
    at += 3;
    if (length > size - at)
      length = size - at;
    if (length == 0)
      continue;
    struct packet *p = packet_of(data + at, length, head);
    at += length;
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
  for (auto *t : std::vector<struct timer *>(timers))
    if (timer_ispending(t)) {
      t->flags = 0;
      t->callback(t);
    }
  dot11_hmac_purge_sta(&sta);
  dot11_hmac_fini_bss(&bss);
  if (mempool_used(pool) != 0)
    __builtin_trap();
  return 0;
}

// Low-MAC management path on arbitrary input: a real BSS (configured with
// an SSID and an RSN element) and one station take a script of frames from
// the station, answers from the high-level side and clock steps that run
// the request, liveness and inactivity timers. After every step the AID
// pool, the BSS's associated count and the station's state must agree.
//
// Input: byte 0 chooses the BSS's features; then records of
//   [op][length][length bytes]
// op & 3: 0 a frame from the station (addresses set to the BSS and the
// station unless op bit 2 is set), 1 a frame from the high-level side
// (addresses set likewise), 2 a clock step of length * 97 ms, 3 a liveness
// and inactivity re-arm with the first byte as check interval.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock.h"
#include "packet.h"
#include "fuzz/common/lmac_bss.h"
#include "wlan/lmac.h"
#include "wlan/lmac_mib.h"

namespace {

constexpr u8 BSSID[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr u8 STA[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x42};

struct fuzz_owner {
  struct mempool *pool;
  struct dot11_lmac_bss bss;
  struct dot11_lmac_sta sta;
  struct timer *timers[8];
  unsigned ntimers;
  u32 now;
};
fuzz_owner o;

void set_clock(u32 ms) {
  o.now = ms;
  clock_now.sec = ms / 1000;
  clock_now.usec = (ms % 1000) * 1000;
}

void send(struct dot11_lmac_sta *, struct packet *f) {
  if (f->length < 16)
    abort();
}
void forward(struct dot11_lmac_sta *, struct packet *f) {
  if (f->length < 16)
    abort();
}
int associated(struct dot11_lmac_sta *s) { return s->mib.aid.get(); }
void gone(struct dot11_lmac_sta *) {}
void timer_start(struct dot11_lmac_bss *, struct timer *t, u32 ms, timer_callback cb) {
  bool known = false;
  for (unsigned i = 0; i < o.ntimers; i++)
    known |= o.timers[i] == t;
  if (!known && o.ntimers < 8)
    o.timers[o.ntimers++] = t;
  t->callback = cb;
  t->_expires = o.now + ms;
  t->flags = TIMER_PENDING;
}
void timer_stop(struct dot11_lmac_bss *, struct timer *t) { t->flags = 0; }

constexpr struct dot11_lmac_ops OPS = {send, forward, associated, gone, nullptr, nullptr, timer_start, timer_stop, nullptr};

void advance(u32 ms) {
  u32 target = o.now + ms;
  for (unsigned guard = 0; guard < 4096; guard++) {
    struct timer *next = nullptr;
    for (unsigned i = 0; i < o.ntimers; i++) {
      struct timer *t = o.timers[i];
      if ((t->flags & TIMER_PENDING) && static_cast<s32>(t->_expires - target) <= 0 &&
          (!next || static_cast<s32>(t->_expires - next->_expires) < 0))
        next = t;
    }
    if (!next)
      break;
    set_clock(next->_expires);
    next->flags = 0;
    next->callback(next);
  }
  set_clock(target);
}

void check() {
  unsigned marked = dot11_aid_count(o.bss.aid_pool);
  unsigned count = o.bss.mib.associated.get();
  bool assoc = o.sta.state & DOT11_LMAC_ASSOCIATED;
  if (marked != count || count != (assoc ? 1u : 0u))
    abort();
  if (assoc && (o.sta.mib.aid.get() < 1 || o.sta.mib.aid.get() > DOT11_AID_MAX))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static struct mempool *pool = packet_pool_new(nullptr);
  memset(&o, 0, sizeof o);
  o.pool = pool;
  set_clock(50000000);
  struct dot11_lmac_mib m;
  pvfuzz::lmac_base_mib(&m, BSSID);
  u8 features = data[0];
  lmac_set(&m, LMAC_HT, features & 1);
  lmac_set(&m, LMAC_VHT, (features >> 1) & 1);
  lmac_set(&m, LMAC_QOS, (features >> 2) & 1);
  lmac_set(&m, LMAC_WMM, (features >> 2) & 1);
  lmac_set(&m, LMAC_PER_STA_IDLE, (features >> 3) & 1);
  lmac_set(&m, LMAC_HE, (features >> 6) & 1);
  m.bss_flags = static_cast<u8>(features & 0x30);
  if (dot11_lmac_init_bss(&o.bss, &m, &OPS, pool, pvfuzz::LMAC_RSN_EXTRA, sizeof pvfuzz::LMAC_RSN_EXTRA) < 0)
    abort();
  dot11_lmac_init_sta(&o.bss, &o.sta, STA);
  size_t at = 1;
  for (unsigned steps = 0; steps < 64 && size - at >= 2; steps++) {
    u8 op = data[at], length = data[at + 1];
    at += 2;
    if (length > size - at)
      length = static_cast<u8>(size - at);
    const u8 *body = data + at;
    at += length;
    switch (op & 3) {
      case 0:
      case 1: {
        struct packet *p = packet_alloc_copy(pool, body, length);
        if (!p)
          break;
        if (!(op & 4) && p->length >= 16) {
          memcpy(p->data + 4, (op & 3) == 0 ? BSSID : STA, 6);
          memcpy(p->data + 10, (op & 3) == 0 ? STA : BSSID, 6);
          if (p->length >= 22)
            memcpy(p->data + 16, BSSID, 6);
        }
        if ((op & 3) == 0)
          dot11_lmac_rx(&o.sta, p);
        else
          dot11_lmac_tx(&o.sta, p);
        packet_free(p);
        break;
      }
      case 2: advance(length * 97u); break;
      default: {
        struct dot11_lsta_mib s = o.sta.mib;
        s.check_interval.set(length ? body[0] : 0);
        s.ssid_len = static_cast<u8>(op >> 3);
        dot11_lmac_set_ssid(&o.sta, &s);
        dot11_lmac_start_liveness(&o.sta, 0);
        break;
      }
    }
    check();
  }
  advance(20000);
  check();
  dot11_lmac_disassociate(&o.sta);
  check();
  dot11_lmac_purge_sta(&o.sta);
  dot11_lmac_purge_bss(&o.bss);
  return 0;
}

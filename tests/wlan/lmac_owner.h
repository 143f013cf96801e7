// A small owner of the low MAC for the tests: the nine callbacks, a
// scripted millisecond clock with the timers it runs, and what went to the
// radio and up to the high-level side.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "clock.h"
#include "tests/wlan/lmac_frames.h"
#include "wlan/lmac.h"
#include "wlan/lmac_mib.h"

namespace lmac_test {

struct seen {
  std::vector<u8> bytes;
  u8 flags;   // the low MAC's flag byte
  u32 at;     // ms since the start of the test
};

struct owner {
  struct mempool *pool = nullptr;
  struct dot11_lmac_bss bss;
  struct dot11_lmac_sta sta;
  std::vector<seen> sent, forwarded;
  std::vector<struct timer *> timers;
  u32 start = 100000000, now = 100000000;
  int associated_calls = 0, gone_calls = 0, refreshes = 0;
  int aid_override = 0;   // the associated callback's answer when not 0
  bool manager = false;   // a manager is attached
  static owner *current;

  static owner *of() { return current; }

  void set_clock(u32 ms) {
    now = ms;
    clock_now.sec = ms / 1000;
    clock_now.usec = (ms % 1000) * 1000;
  }
  u32 elapsed() const { return now - start; }

  static void send(struct dot11_lmac_sta *, struct packet *f) {
    of()->sent.push_back({bytes_of(f), dot11_lmac_flags(f), of()->elapsed()});
  }
  static void forward(struct dot11_lmac_sta *, struct packet *f) {
    of()->forwarded.push_back({bytes_of(f), dot11_lmac_flags(f), of()->elapsed()});
  }
  static int associated(struct dot11_lmac_sta *s) {
    of()->associated_calls++;
    return of()->aid_override ? of()->aid_override : s->mib.aid.get();
  }
  static void gone(struct dot11_lmac_sta *) { of()->gone_calls++; }
  static void refresh(struct dot11_lmac_bss *) { of()->refreshes++; }
  static void timer_start(struct dot11_lmac_bss *, struct timer *t, u32 ms, timer_callback cb) {
    auto &ts = of()->timers;
    if (std::find(ts.begin(), ts.end(), t) == ts.end())
      ts.push_back(t);
    t->callback = cb;
    t->_expires = of()->now + ms;
    t->flags = TIMER_PENDING;
  }
  static void timer_stop(struct dot11_lmac_bss *, struct timer *t) { t->flags = 0; }

  // The manager_attached callback's answer.
  static bool manager_attached(struct dot11_lmac_sta *) { return of()->manager; }

  static constexpr struct dot11_lmac_ops OPS = {send,        forward,    associated, gone,
                                                refresh,     nullptr,    timer_start, timer_stop,
                                                manager_attached};

  // Run every timer due up to now + ms, in expiry order, with the clock at
  // each expiry; then the clock stands at now + ms.
  void advance(u32 ms) {
    u32 target = now + ms;
    for (unsigned guard = 0; guard < 100000; guard++) {
      struct timer *next = nullptr;
      for (struct timer *t : timers)
        if ((t->flags & TIMER_PENDING) && static_cast<s32>(t->_expires - target) <= 0 &&
            (!next || static_cast<s32>(t->_expires - next->_expires) < 0))
          next = t;
      if (!next)
        break;
      set_clock(next->_expires);
      next->flags = 0;
      next->callback(next);
    }
    set_clock(target);
  }

  static struct dot11_lmac_mib record() {
    struct dot11_lmac_mib m;
    dot11_lmac_mib_template(&m);
    memcpy(m.bssid, BSSID, 6);
    memcpy(m.country, "DE ", 4);
    const u8 rates[12] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6c};
    memcpy(m.rates, rates, 12);
    m.num_rates = 12;
    for (auto b : {LMAC_ERP, LMAC_OFDM, LMAC_HR_DSSS, LMAC_QOS, LMAC_WMM, LMAC_SHORT_SLOT, LMAC_PER_STA_IDLE})
      lmac_set(&m, b, 1);
    return m;
  }

  // A BSS with the SSID "pvtest" (plus any extra elements) and its station.
  int init(const struct dot11_lmac_mib &m, std::vector<u8> extra = {0, 6, 'p', 'v', 't', 'e', 's', 't'}) {
    current = this;
    set_clock(start);
    pool = packet_pool_new(nullptr);
    int r = dot11_lmac_init_bss(&bss, &m, &OPS, pool, extra.data(), extra.size());
    if (r == 0)
      dot11_lmac_init_sta(&bss, &sta, STA);
    return r;
  }
  void fini() {
    if (sta.bss)
      dot11_lmac_purge_sta(&sta);
    dot11_lmac_purge_bss(&bss);
    mempool_delete(pool);
    current = nullptr;
  }

  // A frame from the radio; the result of the receive entry. When the
  // frame goes on, the owner writes into it as the Radio node does: its
  // header length into the control block and a tunnel header in front.
  int rx(const std::vector<u8> &bytes, bool on = true) {
    struct packet *p = packet_of(pool, bytes);
    int r = dot11_lmac_rx(&sta, p);
    if (r == 0 && on) {
      forwarded.push_back({bytes_of(p), dot11_lmac_flags(p), elapsed()});
      memset(p->control, 0, 8);
      if (packet_push(p, 8) == 0)
        memset(p->data, 0xa5, 8);
    }
    packet_free(p);
    return r;
  }
  // A frame from the high-level side; the result of the transmit entry.
  int tx(struct packet *p) {
    int r = dot11_lmac_tx(&sta, p);
    if (r == 0)
      sent.push_back({bytes_of(p), dot11_lmac_flags(p), elapsed()});
    packet_free(p);
    return r;
  }
  void clear() {
    sent.clear();
    forwarded.clear();
  }
  bool associated_now() const { return sta.state & DOT11_LMAC_ASSOCIATED; }
};

inline owner *owner::current = nullptr;

inline u8 subtype_of(const std::vector<u8> &f) { return static_cast<u8>((f[0] >> 4) & 15); }
inline u8 type_of(const std::vector<u8> &f) { return static_cast<u8>((f[0] >> 2) & 3); }
inline u16 le16_at(const std::vector<u8> &f, size_t at) { return static_cast<u16>(f[at] | f[at + 1] << 8); }

}  // namespace lmac_test

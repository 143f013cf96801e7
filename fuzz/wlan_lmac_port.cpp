// The low MAC of an RSN BSS, or of an open BSS with a manager attached,
// against a hostile station, with a high-level side that answers every
// request within 15 ms, late (25, 100 or 500 ms) or never, as the input
// says, and that leaves and attaches again: the station sends what the
// input says (repeating its last frame with new sequence numbers as often as
// it likes, with group transmitter addresses too), the clock moves, the
// high-level side answers with the status the input chose and may end the
// association. What must hold throughout:
// - no association completes but through the high-level side's successful
//   answer (or, in an open BSS whose manager is away, the low MAC's), and
//   no successful Authentication or (Re)Association Response
//   goes out that the high-level side did not give: in an RSN BSS, and in
//   an open BSS while the manager is attached, the low MAC never answers a
//   request with success on its own, however late the high-level side is
//   (it may send again the success it gave while the manager was away, to
//   a station that repeats that request);
// - no data frame goes up from a station that is not associated;
// - nothing is sent to a group address, and a group transmitter gets no
//   answer;
// - a successful (Re)Association Response goes only to a station the low
//   MAC holds as associated (a cached one outliving the association would
//   tell the station it is associated when the access point says not);
// - the AID pool, the associated count and the station's state agree.
//
// Input: byte 0 the BSS's features (bit 0 HT, bit 1 QoS, bit 2 per-station
// idle, bit 3 open instead of RSN); then records [op][length][length bytes]:
//   op & 7 = 0  a frame from the station: addresses 1 and 3 the BSSID and
//               address 2 the station's, unless op bit 3 is set (then
//               address 2 stays as given, to the group pseudo-station when
//               it is a group address)
//   1  the last frame from the station again, with the next sequence number
//      and the Retry bit, (op >> 3) + 1 times, a millisecond apart
//   2  the clock moves by length milliseconds (times 97 with op bit 3)
//   3  the high-level side's next answers: status byte 0 (0: success), delay
//      byte 1 modulo 19: 0-14 that plus 1 ms, 15 25 ms, 16 100 ms, 17 500 ms,
//      18 never
//   4  the high-level side disassociates (op bit 3: deauthenticates) the
//      station with reason byte 0
//   5  a data frame from the station of length bytes
//   6  the manager leaves (byte 0 even, or no byte) or attaches again; while
//      it is away it sees no request and answers none
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "clock.h"
#include "packet.h"
#include "fuzz/common/lmac_bss.h"
#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "wlan/frame.h"
#include "wlan/lmac.h"
#include "wlan/lmac_mib.h"
#include "wlan/mgmt.h"

namespace {

constexpr u8 BSSID[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr u8 STA[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x42};
constexpr u8 GROUP[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr unsigned TIMERS = 16;
constexpr unsigned ANSWERS = 64;
constexpr u32 NEVER = 0xFFFFFFFF;
constexpr u32 LATE_MS[] = {25, 100, 500, NEVER};

// An answer the high-level side owes.
struct answer {
  u32 due;            // ms of the clock
  u8 subtype;         // of the answer: Authentication or (Re)Association Response
  u16 algorithm, transaction, status;
};

struct fuzz_owner {
  struct mempool *pool;
  struct dot11_lmac_bss bss;
  struct dot11_lmac_sta sta, group;
  struct timer *timers[TIMERS];
  unsigned ntimers;
  u32 now;
  std::vector<answer> answers;
  u16 status;             // of the high-level side's next answers
  u32 delay;              // ms the high-level side takes to answer; NEVER: it does not
  bool answering;         // inside the high-level side's successful association answer
  bool rsn;               // the BSS announces privacy
  bool manager;           // the manager is attached
  // The low MAC's own successes while the open BSS's manager was away, as
  // they are sent again for a repeated request.
  std::vector<std::vector<u8>> own;
  std::vector<u8> last;   // the station's last frame
  u16 seq;
};
fuzz_owner o;

void set_clock(u32 ms) {
  o.now = ms;
  clock_now.sec = ms / 1000;
  clock_now.usec = (ms % 1000) * 1000;
}

// A frame going up: requests are noted for an answer; data must come from
// an associated station.
void up(struct dot11_lmac_sta *s, struct packet *f) {
  PVFUZZ_CHECK(f->length >= 16, "a frame of %u bytes went up", f->length);
  u16 fc = dot11_fc_of(f->data);
  bool generated = dot11_lmac_flags(f) & DOT11_LMAC_GENERATED;
  PVFUZZ_CHECK(!(f->data[10] & 1), "a frame with a group transmitter went up");
  if (dot11_fc_type(fc) == DOT11_FC_TYPE_DATA && !generated)
    PVFUZZ_CHECK(s == &o.sta && (o.sta.state & DOT11_LMAC_ASSOCIATED), "data of an unassociated station went up");
  if (!dot11_fc_is_mgmt(fc) || generated || s != &o.sta || o.answers.size() >= ANSWERS || o.delay == NEVER ||
      !o.manager)
    return;
  u8 subtype = dot11_fc_subtype(fc);
  if (subtype == DOT11_AUTH && f->length >= DOT11_AUTH_FIXED)
    o.answers.push_back({o.now + o.delay, DOT11_AUTH, dot11_le16(f->data + 24),
                         static_cast<u16>(dot11_le16(f->data + 26) + 1), o.status});
  else if (subtype == DOT11_ASSOC_REQ || subtype == DOT11_REASSOC_REQ)
    o.answers.push_back({o.now + o.delay, static_cast<u8>(subtype + 1), 0, 0, o.status});
}

// A frame on its way to the radio.
void send(struct dot11_lmac_sta *s, struct packet *f) {
  PVFUZZ_CHECK(f->length >= 16, "a frame of %u bytes sent", f->length);
  PVFUZZ_CHECK(!(f->data[4] & 1), "a frame sent to a group address");
  u16 fc = dot11_fc_of(f->data);
  u8 subtype = dot11_fc_subtype(fc);
  bool generated = dot11_lmac_flags(f) & DOT11_LMAC_GENERATED;
  bool assoc_success = dot11_fc_is_mgmt(fc) && (subtype == DOT11_ASSOC_RESP || subtype == DOT11_REASSOC_RESP) &&
                       f->length >= DOT11_ASSOC_RESP_FIXED && dot11_le16(f->data + 26) == 0;
  bool auth_success = dot11_fc_is_mgmt(fc) && subtype == DOT11_AUTH && f->length >= DOT11_AUTH_FIXED &&
                      dot11_le16(f->data + 28) == 0;
  if (assoc_success)
    PVFUZZ_CHECK(s == &o.sta && (o.sta.state & DOT11_LMAC_ASSOCIATED),
                 "a successful association response to a station that is not associated");
  if (generated && (assoc_success || auth_success)) {
    // The frame without its Retry bit, duration and sequence number: a
    // repeated request gets the cached response again.
    std::vector<u8> bare(f->data, f->data + f->length);
    bare[1] &= static_cast<u8>(~(DOT11_FC_RETRY >> 8));
    bare[2] = bare[3] = 0;
    if (bare.size() >= 24)
      bare[22] = bare[23] = 0;
    bool again = std::find(o.own.begin(), o.own.end(), bare) != o.own.end();
    if (!o.rsn && !o.manager) {
      if (!again && o.own.size() < ANSWERS)
        o.own.push_back(bare);
    } else {
      PVFUZZ_CHECK(again, "the low MAC answered a request with success on its own in %s",
                   o.rsn ? "an RSN BSS" : "an open BSS with a manager attached");
    }
  }
}
void forward(struct dot11_lmac_sta *s, struct packet *f) { up(s, f); }
int associated(struct dot11_lmac_sta *s) {
  // With the open BSS's manager away the low MAC answers for it.
  PVFUZZ_CHECK(o.answering || (!o.rsn && !o.manager), "an association completed without the high-level side's answer");
  return s->mib.aid.get();
}
void gone(struct dot11_lmac_sta *) {}
void timer_start(struct dot11_lmac_bss *, struct timer *t, u32 ms, timer_callback cb) {
  bool known = false;
  for (unsigned i = 0; i < o.ntimers; i++)
    known |= o.timers[i] == t;
  if (!known && o.ntimers < TIMERS)
    o.timers[o.ntimers++] = t;
  t->callback = cb;
  t->_expires = o.now + ms;
  t->flags = TIMER_PENDING;
}
void timer_stop(struct dot11_lmac_bss *, struct timer *t) { t->flags = 0; }
bool manager_attached(struct dot11_lmac_sta *) { return o.manager; }

constexpr struct dot11_lmac_ops OPS = {send,    forward,     associated, gone,
                                       nullptr, nullptr,     timer_start, timer_stop,
                                       manager_attached};

void from_station(struct dot11_lmac_sta *s, const u8 *bytes, size_t length) {
  struct packet *p = packet_alloc_copy(o.pool, bytes, static_cast<u32>(length));
  if (!p)
    return;
  if (dot11_lmac_rx(s, p) == 0)
    up(s, p);
  packet_free(p);
}

void give(const answer &a) {
  struct packet *p = packet_alloc(o.pool, 0);
  if (!p)
    return;
  const u8 ssid[] = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
  const u8 *ies[] = {ssid};
  int r = a.subtype == DOT11_AUTH
              ? dot11_make_auth(p, BSSID, STA, false, a.algorithm, a.transaction, a.status, nullptr, 0)
              : dot11_make_assoc_resp(p, BSSID, STA, a.subtype, 0, a.status, ies, 1);
  if (r >= 0) {
    o.answering = a.subtype != DOT11_AUTH && a.status == 0;
    if (dot11_lmac_tx(&o.sta, p) == 0)
      send(&o.sta, p);
    o.answering = false;
  }
  packet_free(p);
}

// Move the clock, answering and running the timers in time order; the
// high-level side's answers go first at equal times.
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
    size_t first = o.answers.size();
    for (size_t i = 0; i < o.answers.size(); i++)
      if (static_cast<s32>(o.answers[i].due - target) <= 0 &&
          (first == o.answers.size() || static_cast<s32>(o.answers[i].due - o.answers[first].due) < 0))
        first = i;
    if (first < o.answers.size() && (!next || static_cast<s32>(o.answers[first].due - next->_expires) <= 0)) {
      answer a = o.answers[first];
      o.answers.erase(o.answers.begin() + static_cast<long>(first));
      set_clock(a.due);
      give(a);
      continue;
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
  PVFUZZ_CHECK(marked == count && count == (assoc ? 1u : 0u), "AID pool %u, associated %u, station %d", marked,
               count, assoc);
  PVFUZZ_CHECK(!(o.group.state & DOT11_LMAC_ASSOCIATED), "the group pseudo-station associated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  static struct mempool *pool = packet_pool_new(nullptr);
  o.answers.clear();
  o.last.clear();
  o.own.clear();
  o.pool = pool;
  o.ntimers = 0;
  o.status = 0;
  o.delay = 5;
  o.answering = false;
  o.manager = true;
  o.seq = 0;
  set_clock(50000000);
  struct dot11_lmac_mib m;
  pvfuzz::lmac_base_mib(&m, BSSID);
  u8 features = data[0];
  lmac_set(&m, LMAC_HT, features & 1);
  lmac_set(&m, LMAC_QOS, (features >> 1) & 1);
  lmac_set(&m, LMAC_WMM, (features >> 1) & 1);
  lmac_set(&m, LMAC_PER_STA_IDLE, (features >> 2) & 1);
  // The open BSS has the RSN BSS's SSID element alone.
  o.rsn = !((features >> 3) & 1);
  if (dot11_lmac_init_bss(&o.bss, &m, &OPS, pool, pvfuzz::LMAC_RSN_EXTRA, o.rsn ? sizeof pvfuzz::LMAC_RSN_EXTRA : 8) <
      0)
    pvfuzz::fail("the BSS could not be set up");
  PVFUZZ_CHECK(((o.bss.capability & 0x0010) != 0) == o.rsn, "privacy announced %d in the %s BSS",
               (o.bss.capability & 0x0010) != 0, o.rsn ? "RSN" : "open");
  dot11_lmac_init_sta(&o.bss, &o.sta, STA);
  dot11_lmac_init_sta(&o.bss, &o.group, GROUP);
  pvfuzz::Input in(data + 1, size - 1);
  for (unsigned steps = 0; steps < 64 && in.left() >= 2; steps++) {
    u8 op = in.u8v();
    std::span<const u8> record = in.bytes(in.u8v());
    const u8 *body = record.data();
    u8 length = static_cast<u8>(record.size());
    switch (op & 7) {
      case 0: {
        std::vector<u8> f(body, body + length);
        if (f.size() >= 16 && !(op & 8)) {
          memcpy(f.data() + 4, BSSID, 6);
          memcpy(f.data() + 10, STA, 6);
          if (f.size() >= 22)
            memcpy(f.data() + 16, BSSID, 6);
        }
        bool to_group = f.size() >= 16 && (f[10] & 1);
        if (f.size() >= 24)
          o.seq = static_cast<u16>(dot11_le16(f.data() + 22) >> 4);
        o.last = f;
        from_station(to_group ? &o.group : &o.sta, f.data(), f.size());
        break;
      }
      case 1:
        for (unsigned n = 0; n <= (op >> 3) && o.last.size() >= 24; n++) {
          o.seq = static_cast<u16>((o.seq + 1) & 0xfff);
          o.last[1] |= 0x08;
          dot11_put_le16(o.last.data() + 22, static_cast<u16>(o.seq << 4));
          from_station((o.last[10] & 1) ? &o.group : &o.sta, o.last.data(), o.last.size());
          advance(1);
          check();
        }
        break;
      case 2: advance((op & 8) ? length * 97u : length); break;
      case 3:
        o.status = length ? body[0] : 0;
        if (length > 1 && body[1] % 19 >= 15)
          o.delay = LATE_MS[body[1] % 19 - 15];
        else
          o.delay = 1 + (length > 1 ? body[1] % 19 : 4);
        break;
      case 4: {
        struct packet *p = packet_alloc(pool, 0);
        u16 reason = length ? body[0] : 1;
        if (p && ((op & 8) ? dot11_make_deauth(p, BSSID, STA, false, reason)
                           : dot11_make_disassoc(p, BSSID, STA, false, reason)) >= 0 &&
            dot11_lmac_tx(&o.sta, p) == 0)
          send(&o.sta, p);
        packet_free(p);
        break;
      }
      case 5: {
        std::vector<u8> f = {0x08, 0x01, 0, 0};
        f.insert(f.end(), BSSID, BSSID + 6);
        f.insert(f.end(), STA, STA + 6);
        f.insert(f.end(), BSSID, BSSID + 6);
        f.insert(f.end(), {static_cast<u8>(o.seq << 4), static_cast<u8>(o.seq >> 4), 0xaa, 0xaa, 3, 0, 0, 0});
        f.insert(f.end(), body, body + length);
        o.seq = static_cast<u16>((o.seq + 1) & 0xfff);
        from_station(&o.sta, f.data(), f.size());
        break;
      }
      case 6: o.manager = length && (body[0] & 1); break;
      default: break;
    }
    check();
  }
  advance(20000);
  check();
  dot11_lmac_disassociate(&o.sta);
  check();
  dot11_lmac_purge_sta(&o.sta);
  dot11_lmac_purge_sta(&o.group);
  dot11_lmac_purge_bss(&o.bss);
  return 0;
}

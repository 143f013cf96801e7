// High MAC receive chain: an 802.11 frame of one station from the air side
// to an Ethernet frame for the wired side.
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "packet.h"
#include "wlan/ccmp.h"
#include "wlan/frame.h"
#include "wlan/hmac_internal.h"
#include "wlan/tkip.h"

namespace {

constexpr u8 RFC1042[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
constexpr u16 ETH_P_EAPOL = 0x888e;
constexpr u16 ETH_P_PREAUTH = 0x88c7;

// The sequence control that follows an accepted one.
u16 seq_next(u16 seq, bool more) {
  return more ? static_cast<u16>(seq + 1) : static_cast<u16>((seq & 0xfff0) + 0x10);
}
// Signed distance of two sequence controls, wrapping with the 12-bit number.
s16 seq_diff(u16 a, u16 b) { return static_cast<s16>(static_cast<u16>(a - b)); }

unsigned slot_of(u16 seq) { return (seq >> 4) & (DOT11_REORDER_RING - 1); }
// Sequence numbers (of the 12 bits) from expected up to seq, wrapping.
unsigned seq_ahead(u16 seq, u16 expected) { return (static_cast<u16>(seq - expected) >> 4) & 0xfff; }

// The PN or TSC a protected MPDU carries, read from its cipher header.
u64 frame_pn(const struct dot11_cipher *c, const u8 *iv) {
  u64 pn = 0;
  for (int i = 0; i < 4; i++)
    pn |= static_cast<u64>(iv[4 + i]) << (16 + 8 * i);
  if (c->kind == DOT11_CIPHER_TKIP)
    return pn | static_cast<u64>(iv[2]) | static_cast<u64>(iv[0]) << 8;
  return pn | static_cast<u64>(iv[0]) | static_cast<u64>(iv[1]) << 8;
}

void drop_discarded(struct dot11_hmac_sta *sta, u32 n) {
  dot11_count2__(sta, &dot11_hmac_counters::rx_discarded_frames, n);
}

// Run each frame of a list through the rest of the chain as a re-entry:
// it was opened (if protected) before it was reordered.
void run_list(struct dot11_hmac_sta *sta, struct list *frames) {
  while (!list_isempty(frames)) {
    struct packet *p = list_entry(list_pop_head(frames), struct packet, queue);
    DOT11_TAG(p)->step = DOT11_RX_DEFRAG;
    dot11_hmac_rx_chain(sta, p, nullptr, false);
    packet_free(p);
  }
}

// Release a slot's frames (one sequence number's fragments).
void drop_slot(struct dot11_hmac_sta *sta, struct dot11_reorder *r, unsigned slot) {
  struct packet *p = r->ring[slot];
  if (!p)
    return;
  while (!list_isempty(&p->queue)) {
    struct packet *q = list_entry(list_pop_head(&p->queue), struct packet, queue);
    r->frames--;
    r->bytes -= q->length;
    packet_free(q);
  }
  r->ring[slot] = nullptr;
  r->frames--;
  r->bytes -= p->length;
  drop_discarded(sta, 1);
  packet_free(p);
}

// The expected value has moved on from seq: fragments of that sequence
// number still held (its MSDU completed without them) can never be released,
// and would hide a frame 1024 numbers on that lands in the same slot.
void drop_passed(struct dot11_hmac_sta *sta, struct dot11_reorder *r, u16 seq) {
  if (!r->frames || !r->ring)
    return;
  unsigned slot = slot_of(seq);
  struct packet *p = r->ring[slot];
  if (p && seq_diff(DOT11_TAG(p)->seq_ctrl, r->expected) < 0)
    drop_slot(sta, r, slot);
}

// The held frame nearest to the expected value; stale entries behind it
// (fragments whose MSDU went on without them) are released on the way.
struct packet *first_held(struct dot11_hmac_sta *sta, struct dot11_reorder *r) {
  for (unsigned i = 0; i < DOT11_REORDER_RING && r->frames; i++) {
    unsigned slot = (slot_of(r->expected) + i) & (DOT11_REORDER_RING - 1);
    struct packet *p = r->ring[slot];
    if (!p)
      continue;
    if (seq_diff(DOT11_TAG(p)->seq_ctrl, r->expected) >= 0)
      return p;
    // Behind the window: drop the whole slot.
    drop_slot(sta, r, slot);
  }
  return nullptr;
}

void hold_clear_pending(struct dot11_hmac_sta *sta, unsigned tid) {
  if (!sta->_impl.reorder[tid].frames)
    sta->_impl.reorder_pending &= static_cast<u16>(~(1u << tid));
}

void rx_log_dup(struct dot11_hmac_sta *sta, u16 seq) {
  log_msg(3, MOD_LIBWLANMAC, HMAC_FMT "Discarding duplicate frame from STA " MAC_FMT " seq=%04x",
          HMAC_BSSID(sta->_impl.bss), MAC_ARGS(sta->mib.sta), seq);
  dot11_count2__(sta, &dot11_hmac_counters::rx_duplicate_frames, 1);
}

// Hold a frame ahead of the expected value: 0, or -1 for a duplicate.
int reorder_hold(struct dot11_hmac_sta *sta, struct dot11_reorder *r, struct packet *p) {
  if (!r->ring) {
    r->ring = static_cast<struct packet **>(calloc(DOT11_REORDER_RING, sizeof(struct packet *)));
    if (!r->ring) {
      log_nomem(MOD_LIBWLANMAC);
      return -1;
    }
  }
  u16 seq = DOT11_TAG(p)->seq_ctrl;
  struct packet **slot = &r->ring[slot_of(seq)];
  if (!*slot) {
    list_init(&p->queue);
    *slot = p;
  } else if ((DOT11_TAG(*slot)->seq_ctrl ^ seq) & 0xfff0) {
    // Another sequence number in the slot is one the window has passed: its
    // frames go, and this one takes the slot alone.
    drop_slot(sta, r, slot_of(seq));
    list_init(&p->queue);
    *slot = p;
  } else {
    // Fragments of one sequence number in fragment order on the first one's link.
    struct packet *head = *slot;
    if (DOT11_TAG(head)->seq_ctrl == seq) {
      rx_log_dup(sta, seq);
      return -1;
    }
    struct list *at = &head->queue;
    list_foreach(pos, &head->queue) {
      u16 s = DOT11_TAG(list_entry(pos, struct packet, queue))->seq_ctrl;
      if (s == seq) {
        rx_log_dup(sta, seq);
        return -1;
      }
      if (seq_diff(s, seq) > 0)
        break;
      at = pos;
    }
    if (seq_diff(DOT11_TAG(head)->seq_ctrl, seq) > 0) {
      // The new one comes first: it takes the slot and the others.
      list_init(&p->queue);
      list_splice_tail(&p->queue, &head->queue);
      list_insert_head(&p->queue, &head->queue);
      *slot = p;
    } else {
      list_insert_after(at, &p->queue);
    }
  }
  packet_retain(p);
  r->frames++;
  r->bytes += p->length;
  return 0;
}

}  // namespace

unsigned dot11_hmac_reorder_release(struct dot11_hmac_sta *sta, unsigned tid, struct list *out) {
  struct dot11_reorder *r = &sta->_impl.reorder[tid];
  unsigned n = 0;
  while (r->frames) {
    struct packet **slot = &r->ring[slot_of(r->expected)];
    struct packet *p = *slot;
    if (!p || DOT11_TAG(p)->seq_ctrl != r->expected)
      break;
    if (list_isempty(&p->queue)) {
      *slot = nullptr;
    } else {
      struct packet *next = list_entry(list_pop_head(&p->queue), struct packet, queue);
      list_init(&next->queue);
      list_splice_tail(&next->queue, &p->queue);
      *slot = next;
    }
    r->frames--;
    r->bytes -= p->length;
    r->expected = seq_next(r->expected, (DOT11_TAG(p)->fclass & DOT11_CLASS_MOREFRAGS) != 0);
    drop_passed(sta, r, DOT11_TAG(p)->seq_ctrl);
    list_insert_tail(out, &p->queue);
    n++;
  }
  hold_clear_pending(sta, tid);
  return n;
}

unsigned dot11_hmac_reorder_flush(struct dot11_hmac_sta *sta, unsigned tid, struct list *out) {
  struct dot11_reorder *r = &sta->_impl.reorder[tid];
  struct packet *first = r->frames ? first_held(sta, r) : nullptr;
  if (!first) {
    hold_clear_pending(sta, tid);
    return 0;
  }
  u16 held = DOT11_TAG(first)->seq_ctrl;
  u32 missing = static_cast<u32>((static_cast<u16>(held - r->expected) >> 4) & 0xfff);
  log_msg(3, MOD_LIBWLANMAC, HMAC_FMT "Giving up on %u frames %04x-%04x from STA " MAC_FMT, HMAC_BSSID(sta->_impl.bss),
          missing, r->expected, static_cast<u16>(held - 1), MAC_ARGS(sta->mib.sta));
  drop_discarded(sta, missing);
  r->expected = held;
  return dot11_hmac_reorder_release(sta, tid, out);
}

void dot11_hmac_rxh_deseq_cb(struct timer *timer) {
  struct dot11_hmac_sta *sta = container_of(timer, struct dot11_hmac_sta, _impl.reorder_timer);
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct list out;
  list_init(&out);
  u32 now = clock_ms(), wait = 0;
  for (unsigned tid = 0; tid < DOT11_HMAC_QOS_TIDS; tid++) {
    for (unsigned guard = 0; (s->reorder_pending & (1u << tid)) && guard < DOT11_REORDER_RING; guard++) {
      struct packet *head = first_held(sta, &s->reorder[tid]);
      if (!head) {
        hold_clear_pending(sta, tid);
        break;
      }
      u32 age = now - DOT11_TAG(head)->time;
      if (age < DOT11_REORDER_TIMEOUT) {
        u32 left = DOT11_REORDER_TIMEOUT - age;
        if (!wait || left < wait)
          wait = left;
        break;
      }
      dot11_hmac_reorder_flush(sta, tid, &out);
    }
  }
  if (s->reorder_pending)
    s->bss->ops.timer_start(s->bss, &s->reorder_timer, wait ? wait : 1, dot11_hmac_rxh_deseq_cb);
  run_list(sta, &out);
}

int dot11_hmac_check_mpdu(struct dot11_hmac_sta *sta, struct packet *p, bool ap) {
  struct dot11_hmac_bss *bss = sta->_impl.bss;
  u32 head = packet_headsize(p);
  u16 fc = head >= 2 ? dot11_fc_of(p->data) : 0;
  if (head < 16 || head < dot11_hdrlen(fc)) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding short MPDU frame %u bytes", HMAC_BSSID(bss), p->length);
    return -1;
  }
  if (fc & DOT11_FC_VERSION_MASK) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Bad protocol version fc=%04x", HMAC_BSSID(bss), fc);
    return -1;
  }
  u16 type = dot11_fc_type(fc);
  if (type == DOT11_FC_TYPE_CTRL || type == DOT11_FC_TYPE_EXT) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding control frame %u bytes", HMAC_BSSID(bss), p->length);
    return -1;
  }
  const struct dot11_hdr *h = reinterpret_cast<const struct dot11_hdr *>(p->data);
  if (type == DOT11_FC_TYPE_DATA) {
    u16 ds = fc & (DOT11_FC_TODS | DOT11_FC_FROMDS);
    if (ds != (ap ? DOT11_FC_TODS : DOT11_FC_FROMDS)) {
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Wrong direction fc=%04x", HMAC_BSSID(bss), fc);
      return -1;
    }
    // The ciphers and the header handling know three-address headers of 24
    // and 26 bytes only; an HT Control field is not taken.
    if (fc & DOT11_FC_ORDER) {
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding +HTC frame fc=%04x", HMAC_BSSID(bss), fc);
      return -1;
    }
  } else if (fc & DOT11_FC_PROTECTED) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding protected management frame %u bytes", HMAC_BSSID(bss), p->length);
    return -1;
  }
  // A transmitter address is always individual: a group address 2 would be
  // taken for the multicast pseudo-station, which holds no association.
  if (ap && dot11_is_group(h->addr2)) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding frame from group address " MAC_FMT, HMAC_BSSID(bss),
            MAC_ARGS(h->addr2));
    drop_discarded(sta, 1);
    return -1;
  }
  const u8 *bssid = ap ? h->addr1 : h->addr2, *addr = ap ? h->addr2 : h->addr1;
  if (memcmp(bssid, bss->mib.bssid, 6) != 0) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Wrong BSSID " MAC_FMT, HMAC_BSSID(bss), MAC_ARGS(bssid));
    return -1;
  }
  if (memcmp(addr, sta->mib.sta, 6) != 0 && !(dot11_is_group(addr) && dot11_sta_is_group(sta))) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Bad STA address " MAC_FMT, HMAC_BSSID(bss), MAC_ARGS(addr));
    return -1;
  }
  sta->mib.last_rx.set(static_cast<u32>(clock_now.sec));
  return 0;
}

int dot11_hmac_parse_header(struct packet *p) {
  struct dot11_tag *t = DOT11_TAG(p);
  const struct dot11_hdr *h = reinterpret_cast<const struct dot11_hdr *>(p->data);
  u16 fc = dot11_fc(h);
  t->time = clock_ms();
  t->hdrlen = static_cast<u8>(dot11_hdrlen(fc));
  t->length = p->length;
  t->seq_ctrl = dot11_le16(h->seq_ctrl);
  u16 type = (fc >> 2) & 3, subtype = dot11_fc_subtype(fc);
  unsigned tid = DOT11_TID_NONQOS;
  u16 cls = static_cast<u16>(type << DOT11_CLASS_TYPE_SHIFT | subtype << DOT11_CLASS_SUBTYPE_SHIFT);
  bool data = dot11_fc_type(fc) == DOT11_FC_TYPE_DATA;
  if (data && (subtype & 8)) {
    u8 qos = p->data[24];
    tid = qos & 7;
    if ((fc & 0xff) == 0x88 && (qos & 0x80))
      cls |= DOT11_CLASS_AMSDU;
  }
  cls = static_cast<u16>(cls | tid << DOT11_CLASS_TID_SHIFT);
  if (fc & DOT11_FC_RETRY)
    cls |= DOT11_CLASS_RETRY;
  if (fc & DOT11_FC_PROTECTED)
    cls |= DOT11_CLASS_PROTECTED;
  if (fc & DOT11_FC_MOREFRAGS)
    cls |= DOT11_CLASS_MOREFRAGS;
  t->fclass = cls;
  dot11_tag_set_counts(t, 1, 1);
  if (data && (fc & DOT11_FC_TODS)) {
    memcpy(t->da, h->addr3, 6);
    memcpy(t->sa, h->addr2, 6);
  } else {
    memcpy(t->da, h->addr1, 6);
    memcpy(t->sa, h->addr3, 6);
  }
  return 0;
}

int dot11_hmac_rx(struct dot11_hmac_sta *sta, struct packet *p) {
  memset(p->control, 0, sizeof(struct dot11_tag));
  *dot11_rx_opened_of(p) = {};
  return dot11_hmac_rx_chain(sta, p, nullptr, true);
}

namespace {

bool is_mgmt(const struct dot11_tag *t) { return (t->fclass >> DOT11_CLASS_TYPE_SHIFT) == 0; }
unsigned subtype_of(const struct dot11_tag *t) { return (t->fclass >> DOT11_CLASS_SUBTYPE_SHIFT) & 0xf; }

// An unprotected data frame of a unicast station in an RSN BSS: anyone in
// range can send one with the station's address, before its pairwise key
// is installed as well as after, so it takes no part in the station's
// reordering; the steps after it let only EAPOL and pre-authentication on.
bool unprotected_in_rsn(struct dot11_hmac_sta *sta, const struct dot11_tag *t) {
  return !is_mgmt(t) && !(t->fclass & DOT11_CLASS_PROTECTED) && (sta->_impl.bss->mib.flags & DOT11_HMAC_RSN) &&
         !dot11_sta_is_group(sta);
}

// The station's keys that may have protected a frame of a Key ID: the
// active one first; null where there is none.
void keys_of(struct dot11_hmac_sta *sta, u8 keyid, struct dot11_cipher **first, struct dot11_cipher **second) {
  struct dot11_cipher *active = dot11_sta_active_key(sta), *other = dot11_sta_inactive_key(sta);
  auto usable = [keyid](const struct dot11_cipher *c) {
    return c->installed && c->index == keyid && c->kind != DOT11_CIPHER_BIP;
  };
  *first = *second = nullptr;
  if (usable(active)) {
    *first = active;
    if (usable(other))
      *second = other;
  } else if (usable(other)) {
    *first = other;
  }
}

// Keep a protected frame's PN or TSC in the highest of its TID's window.
void note_pn(struct dot11_reorder *r, const struct dot11_rx_opened *o) {
  u64 pn = dot11_rx_opened_pn(o);
  if (r->pn_slot != o->slot || pn > r->pn_high) {
    r->pn_slot = o->slot;
    r->pn_high = pn;
  }
}

// Whether a protected frame to be held at seq has a PN between those of the
// nearest frames held before and after it under the same key: the station
// numbers its frames and their PNs in the same order, so a frame of the
// station that was captured and re-sent with its sequence number moved
// within the window does not take the place of the frame that has it.
bool pn_fits_held(struct dot11_reorder *r, u16 seq, const struct dot11_rx_opened *o) {
  if (!r->frames || !r->ring)
    return true;
  u64 pn = dot11_rx_opened_pn(o);
  unsigned ahead = seq_ahead(seq, r->expected);
  for (unsigned i = 1; i <= ahead && i < DOT11_REORDER_RING; i++) {
    struct packet *q = r->ring[(slot_of(seq) - i) & (DOT11_REORDER_RING - 1)];
    if (!q || seq_diff(DOT11_TAG(q)->seq_ctrl, r->expected) < 0 || ((DOT11_TAG(q)->seq_ctrl ^ seq) & 0xfff0) == 0)
      continue;
    const struct dot11_rx_opened *h = dot11_rx_opened_of(q);
    if (h->slot == o->slot && dot11_rx_opened_pn(h) >= pn)
      return false;
    break;
  }
  for (unsigned i = 1; ahead + i < DOT11_REORDER_RING; i++) {
    struct packet *q = r->ring[(slot_of(seq) + i) & (DOT11_REORDER_RING - 1)];
    if (!q || seq_diff(DOT11_TAG(q)->seq_ctrl, seq) <= 0)
      continue;
    const struct dot11_rx_opened *h = dot11_rx_opened_of(q);
    if (h->slot == o->slot && dot11_rx_opened_pn(h) <= pn)
      return false;
    break;
  }
  return true;
}

// A QoS frame behind its TID's window: a duplicate, dropped and counted.
void drop_behind(struct dot11_hmac_sta *sta, const struct dot11_reorder *r, unsigned tid, u16 seq) {
  log_msg(3, MOD_LIBWLANMAC,
          HMAC_FMT "Discarding out-of-sequence frame from STA " MAC_FMT " on TID %u: win=%04x/%u seq=%04x",
          HMAC_BSSID(sta->_impl.bss), MAC_ARGS(sta->mib.sta), tid, r->expected, r->window, seq);
  dot11_count2__(sta, &dot11_hmac_counters::rx_duplicate_frames, 1);
}

// Whether a frame is a duplicate that step 3 drops whatever it holds: a
// repeated frame without QoS Control, or a QoS frame behind its TID's
// window. It is dropped and counted so before it is decrypted, as before
// the frames were opened first: dropping it moves nothing.
bool rx_known_duplicate(struct dot11_hmac_sta *sta, const struct dot11_tag *t) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  if (is_mgmt(t))
    return false;
  unsigned tid = dot11_tag_tid(t);
  u16 seq = t->seq_ctrl;
  if (tid >= DOT11_HMAC_QOS_TIDS) {
    if (!(t->fclass & DOT11_CLASS_RETRY) || seq != s->last_seq)
      return false;
    rx_log_dup(sta, seq);
    return true;
  }
  struct dot11_reorder *r = &s->reorder[tid];
  if (!(s->reorder_active & (1u << tid)) || seq_diff(seq, r->expected) >= 0)
    return false;
  drop_behind(sta, r, tid, seq);
  return true;
}

// Step 3: 1 to continue, 0 when the frame was held, released or dropped.
int rx_deseq(struct dot11_hmac_sta *sta, struct packet *p) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_tag *t = DOT11_TAG(p);
  if (is_mgmt(t)) {
    if (t->fclass & DOT11_CLASS_RETRY)
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Accepting %s (retry) from STA " MAC_FMT " seq=%04x", HMAC_BSSID(s->bss),
              dot11_frame_name(dot11_fc_of(p->data)), MAC_ARGS(sta->mib.sta), t->seq_ctrl);
    return 1;
  }
  unsigned tid = dot11_tag_tid(t);
  u16 seq = t->seq_ctrl;
  if (tid >= DOT11_HMAC_QOS_TIDS) {
    if ((t->fclass & DOT11_CLASS_RETRY) && seq == s->last_seq) {
      rx_log_dup(sta, seq);
      return 0;
    }
    s->last_seq = seq;
    return 1;
  }
  struct dot11_reorder *r = &s->reorder[tid];
  u16 bit = static_cast<u16>(1u << tid);
  bool more = (t->fclass & DOT11_CLASS_MOREFRAGS) != 0;
  // A protected frame is here only once it has opened under the station's
  // key with a PN above the key's counter. One further ahead than the ring
  // reaches gives up every frame before it: it does so only with a PN above
  // every PN its TID has seen, so that a frame of the station captured
  // while the station's frames before it are still held or on their way,
  // and re-sent with its sequence number (which the integrity check does not
  // cover) moved ahead, cannot.
  const struct dot11_rx_opened *opened = (t->fclass & DOT11_CLASS_PROTECTED) ? dot11_rx_opened_of(p) : nullptr;
  if (opened && (s->reorder_active & bit) &&
      seq_ahead(seq, r->expected) >= DOT11_REORDER_RING && seq_diff(seq, r->expected) > 0 &&
      r->pn_slot == opened->slot && dot11_rx_opened_pn(opened) <= r->pn_high) {
    log_msg(3, MOD_LIBWLANMAC,
            HMAC_FMT "Discarding frame from STA " MAC_FMT " on TID %u far ahead with an old PN: win=%04x seq=%04x",
            HMAC_BSSID(s->bss), MAC_ARGS(sta->mib.sta), tid, r->expected, seq);
    drop_discarded(sta, 1);
    return 0;
  }
  if (!(s->reorder_active & bit)) {
    log_msg(4, MOD_LIBWLANMAC, HMAC_FMT "Activating frame reordering for STA " MAC_FMT " on TID %u at seq=%04x",
            HMAC_BSSID(s->bss), MAC_ARGS(sta->mib.sta), tid, seq);
    s->reorder_active |= bit;
    r->expected = seq;
  }
  s16 d = seq_diff(seq, r->expected);
  if (opened && d >= 0) {
    if (!pn_fits_held(r, seq, opened)) {
      log_msg(3, MOD_LIBWLANMAC,
              HMAC_FMT "Discarding frame from STA " MAC_FMT " on TID %u whose PN is out of order with the held: seq=%04x",
              HMAC_BSSID(s->bss), MAC_ARGS(sta->mib.sta), tid, seq);
      drop_discarded(sta, 1);
      return 0;
    }
    note_pn(r, opened);
  }
  if (d == 0) {
    r->expected = seq_next(seq, more);
    drop_passed(sta, r, seq);
    if (!(s->reorder_pending & bit))
      return 1;
    struct list out;
    list_init(&out);
    packet_retain(p);
    list_insert_tail(&out, &p->queue);
    dot11_hmac_reorder_release(sta, tid, &out);
    run_list(sta, &out);
    return 0;
  }
  if (d < 0) {
    drop_behind(sta, r, tid, seq);
    return 0;
  }
  struct list out;
  list_init(&out);
  // A frame further ahead than the ring reaches moves the window first.
  while (seq_ahead(seq, r->expected) >= DOT11_REORDER_RING) {
    if (r->frames) {
      dot11_hmac_reorder_flush(sta, tid, &out);
      continue;
    }
    u32 missing = seq_ahead(seq, r->expected);
    log_msg(3, MOD_LIBWLANMAC, HMAC_FMT "Giving up on %u frames %04x-%04x from STA " MAC_FMT, HMAC_BSSID(s->bss),
            missing, r->expected, static_cast<u16>(seq - 1), MAC_ARGS(sta->mib.sta));
    drop_discarded(sta, missing);
    r->expected = seq;
  }
  if (seq == r->expected) {
    r->expected = seq_next(seq, more);
    drop_passed(sta, r, seq);
    packet_retain(p);
    list_insert_tail(&out, &p->queue);
    dot11_hmac_reorder_release(sta, tid, &out);
    run_list(sta, &out);
    return 0;
  }
  if (reorder_hold(sta, r, p) == 0) {
    s->reorder_pending |= bit;
    if (r->frames > r->window)
      dot11_hmac_reorder_flush(sta, tid, &out);
    if (s->reorder_pending && !timer_ispending(&s->reorder_timer))
      s->bss->ops.timer_start(s->bss, &s->reorder_timer, DOT11_REORDER_TIMEOUT, dot11_hmac_rxh_deseq_cb);
  }
  run_list(sta, &out);
  return 0;
}

// The receive counter of a frame's key that its PN or TSC is kept by: the
// TID of a QoS data frame, else 0, as the ciphers keep them.
unsigned cipher_counter(const struct packet *p) {
  u16 fc = dot11_fc_of(p->data);
  bool qos = dot11_fc_type(fc) == DOT11_FC_TYPE_DATA && (dot11_fc_subtype(fc) & 8);
  return qos ? p->data[24] & 0x0f : 0;
}

// Step 4, its first half, as the frame arrives: the cipher object that
// decrypted the frame, through *out, which the frame's opened record keeps
// for its turn after reordering; 1 to continue, 0 when dropped.
int rx_decrypt(struct dot11_hmac_sta *sta, struct packet *p, struct dot11_cipher **out, u64 *pn) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_tag *t = DOT11_TAG(p);
  u32 hdrlen = t->hdrlen;
  if (packet_headsize(p) < hdrlen + 4) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Short frame %u bytes from STA " MAC_FMT, HMAC_BSSID(s->bss), p->length,
            MAC_ARGS(sta->mib.sta));
    return 0;
  }
  struct dot11_cipher *first, *second;
  keys_of(sta, p->data[hdrlen + 3] >> 6, &first, &second);
  if (!first) {
    if (dot11_is_group(p->data + 4))
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "No multicast key set", HMAC_BSSID(s->bss));
    else
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "STA " MAC_FMT " has no unicast key set", HMAC_BSSID(s->bss),
              MAC_ARGS(sta->mib.sta));
    return 0;
  }
  if (packet_headsize(p) < hdrlen + first->header_size || packet_tailsize(p) < first->trailer_size ||
      p->length < hdrlen + first->header_size + first->trailer_size) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Short %s frame %u bytes from STA " MAC_FMT, HMAC_BSSID(s->bss), first->name,
            p->length, MAC_ARGS(sta->mib.sta));
    return 0;
  }
  // The receive counters move only when the frame takes its turn after
  // reordering (rx_commit): what decryption sets is put back.
  unsigned counter = cipher_counter(p);
  if (second && p->fragcount == 1) {
    struct packet *copy = packet_copy_single(p);
    if (copy) {
      // A trial that fails counts nothing: the frame may simply be under the
      // active key. Only the error counters (ahead of the key) are saved.
      u8 counts[offsetof(struct dot11_cipher, key)];
      memcpy(counts, second, sizeof counts);
      u64 kept = second->rx_seq[counter];
      int rc = dot11_cipher_decrypt(second, copy);
      second->rx_seq[counter] = kept;
      if (rc == 0) {
        *pn = frame_pn(second, p->data + hdrlen);
        u32 cut = second->header_size;
        packet_pull(p, cut);
        packet_trim(p, p->length - copy->length);
        memcpy(p->data, copy->data, copy->length);
        packet_free(copy);
        *out = second;
        dot11_rx_set_opened(p, static_cast<unsigned>(second - s->keys + 1), counter, *pn);
        return 1;
      }
      memcpy(second, counts, sizeof counts);
      packet_free(copy);
    }
  }
  *pn = frame_pn(first, p->data + hdrlen);
  u64 kept = first->rx_seq[counter];
  if (dot11_cipher_decrypt(first, p) != 0) {
    dot11_hmac_count_cipher__(sta, first);
    return 0;
  }
  first->rx_seq[counter] = kept;
  *out = first;
  dot11_rx_set_opened(p, static_cast<unsigned>(first - s->keys + 1), counter, *pn);
  return 1;
}

// Step 4, its second half, as the frame takes its turn after reordering:
// its PN or TSC must still be above the key's receive counter (a frame held
// is checked again after the frames released before it) and is committed;
// TKIP commits it once the MSDU's Michael MIC has been checked. 1 to go on
// with the key in *out, 0 when dropped.
int rx_commit(struct dot11_hmac_sta *sta, struct packet *p, struct dot11_cipher **out, u64 *pn) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  const struct dot11_rx_opened *o = dot11_rx_opened_of(p);
  struct dot11_cipher *c = o->slot ? &s->keys[o->slot - 1] : nullptr;
  if (!c || !c->installed || o->counter >= DOT11_CIPHER_TIDS) {
    // The key went while the frame was held.
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "STA " MAC_FMT " has no unicast key set", HMAC_BSSID(s->bss),
            MAC_ARGS(sta->mib.sta));
    drop_discarded(sta, 1);
    return 0;
  }
  u64 opened_pn = dot11_rx_opened_pn(o);
  if (unlikely(opened_pn <= c->rx_seq[o->counter])) {
    if (c->kind == DOT11_CIPHER_TKIP)
      c->tkip_replays++;
    else
      c->ccmp_replays++;
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "%s replay violation from STA " MAC_FMT, HMAC_BSSID(s->bss), c->name,
            MAC_ARGS(sta->mib.sta));
    dot11_hmac_count_cipher__(sta, c);
    return 0;
  }
  if (c->kind == DOT11_CIPHER_TKIP)
    dot11_cipher_context<struct dot11_tkip_context>(c)->rx_tsc = opened_pn;
  else
    c->rx_seq[o->counter] = opened_pn;
  *out = c;
  *pn = opened_pn;
  return 1;
}

// Step 5: 1 to continue with *msdu (p itself, or the completed MSDU with a
// reference for the caller), 0 when the fragment was queued or dropped.
int rx_defrag(struct dot11_hmac_sta *sta, struct packet *p, const struct dot11_cipher *cipher, u64 pn,
              struct packet **msdu) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_tag *t = DOT11_TAG(p);
  unsigned frag = t->seq_ctrl & 0xf;
  bool more = (t->fclass & DOT11_CLASS_MOREFRAGS) != 0;
  *msdu = p;
  if (frag == 0 && !more)
    return 1;
  struct dot11_defrag *d = &s->defrag[dot11_tag_tid(t)];
  bool protect = (t->fclass & DOT11_CLASS_PROTECTED) != 0;
  if (frag == 0) {
    packet_free(d->msdu);
    packet_retain(p);
    *d = {p, cipher, pn, t->seq_ctrl, protect};
    return 0;
  }
  if (!d->msdu) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Missing 1:st fragment from STA " MAC_FMT " seq=%04x", HMAC_BSSID(s->bss),
            MAC_ARGS(sta->mib.sta), t->seq_ctrl);
    return 0;
  }
  if (t->seq_ctrl != static_cast<u16>(d->last_seq + 1)) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Out-of-sequence fragment from " MAC_FMT " seq=%04x", HMAC_BSSID(s->bss),
            MAC_ARGS(sta->mib.sta), t->seq_ctrl);
    return 0;
  }
  // All fragments of one MSDU under one key with consecutive packet numbers,
  // or all unprotected: anything else mixes frames of different origins.
  if (protect != (d->protect != 0) || cipher != d->cipher || (protect && pn != d->pn + 1)) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding mixed fragments from STA " MAC_FMT " seq=%04x", HMAC_BSSID(s->bss),
            MAC_ARGS(sta->mib.sta), t->seq_ctrl);
    packet_free(d->msdu);
    *d = {};
    drop_discarded(sta, 1);
    return 0;
  }
  struct packet *body = packet_copy(p);
  if (!body || packet_pull(body, t->hdrlen) != 0 || packet_append(d->msdu, body) != 0) {
    log_always(MOD_LIBWLANMAC, HMAC_FMT "Out of buffer space", HMAC_BSSID(s->bss));
    packet_free(body);
    packet_free(d->msdu);
    *d = {};
    return 0;
  }
  struct dot11_tag *ft = DOT11_TAG(d->msdu);
  dot11_tag_set_counts(ft, dot11_tag_frags(ft) + 1, dot11_tag_msdus(ft));
  ft->length = static_cast<u16>(ft->length + t->length);
  d->last_seq = t->seq_ctrl;
  d->pn = pn;
  if (more)
    return 0;
  struct packet *whole = d->msdu;
  *d = {};
  ft->fclass &= static_cast<u16>(~DOT11_CLASS_MOREFRAGS);
  ft->step = t->step;
  packet_normalize(whole);
  *msdu = whole;
  return 1;
}

// Step 7: Block Ack action frames adjust the reorder window and the A-MSDU
// marks of their TID.
void rx_block_ack(struct dot11_hmac_sta *sta, const u8 *f, u32 length) {
  if (length <= 25 || f[24] != 3 || length <= 32)
    return;
  u8 action = f[25];
  if (action == 0) {
    u16 params = dot11_le16(f + 27);
    unsigned tid = (params >> 2) & 0xf;
    u16 size = params >> 6;
    sta->_impl.reorder[tid].window = size ? size : 64;
    log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "A-MPDU reorder window size set to %u on TID %u for STA " MAC_FMT,
            HMAC_BSSID(sta->_impl.bss), sta->_impl.reorder[tid].window, tid, MAC_ARGS(sta->mib.sta));
    if (params & 1)
      dot11_hmac_amsdu_supported(sta, tid);
    dot11_hmac_amsdu_enable(sta, tid);
  } else if (action == 1) {
    u16 params = dot11_le16(f + 29);
    unsigned tid = (params >> 2) & 0xf;
    if (params & 1)
      dot11_hmac_amsdu_supported(sta, tid);
    dot11_hmac_amsdu_enable(sta, tid);
  }
}

// Step 9: split an A-MSDU; 1 to continue with the frame as one MSDU, 0 when
// it ended here.
int rx_amsdu(struct dot11_hmac_sta *sta, struct packet *p, struct dot11_cipher *cipher) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_hmac_bss *bss = s->bss;
  struct dot11_tag *t = DOT11_TAG(p);
  if (!(sta->mib.flags & DOT11_HSTA_AMSDU)) {
    log_always(MOD_LIBWLANMAC,
               HMAC_FMT "Discarding unexpected A-MSDU frame from STA " MAC_FMT " with SPP capabilities %c%c",
               HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta), (sta->mib.flags & DOT11_HSTA_SPP_CAPABLE) ? 'C' : '-',
               (sta->mib.flags & DOT11_HSTA_SPP_REQUIRED) ? 'R' : '-');
    return 0;
  }
  u32 pairwise = sta->mib.pairwise_cipher.get();
  if (pairwise == DOT11_SUITE_TKIP || pairwise == DOT11_SUITE_WPA_TKIP) {
    log_always(MOD_LIBWLANMAC, HMAC_FMT "Discarding unexpected A-MSDU frame from STA " MAC_FMT " with TKIP cipher",
               HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta));
    return 0;
  }
  bool spp = (bss->mib.flags & DOT11_HMAC_SPP_CAPABLE) && (sta->mib.flags & DOT11_HSTA_SPP_CAPABLE);
  u8 first6[6];
  if (!spp && packet_read(p, 0, 6, first6) == 6 && memcmp(first6, RFC1042, 6) == 0) {
    log_always(MOD_LIBWLANMAC,
               HMAC_FMT "Discarding unprotected A-MSDU frame from STA " MAC_FMT " with initial RFC 1042 LLC/SNAP header",
               HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta));
    return 0;
  }
  bool ap = (bss->mib.flags & DOT11_HMAC_AP) != 0;
  u32 off = 0, taken = 0;
  for (unsigned n = 0; n < 4096 && p->length - off >= 14; n++) {
    u8 sub[14];
    packet_read(p, off, 14, sub);
    u32 len = static_cast<u32>(sub[12] << 8 | sub[13]);
    if (len > p->length - off - 14)
      break;
    taken++;
    // The station sends only its own traffic: a subframe with another source
    // (AP role) or for another station (client role) is not its MSDU.
    bool mine = ap ? memcmp(sub + 6, sta->mib.sta, 6) == 0
                   : (memcmp(sub, sta->mib.sta, 6) == 0 || dot11_is_group(sub));
    if (!mine) {
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding A-MSDU subframe from STA " MAC_FMT " for " MAC_FMT " from " MAC_FMT,
              HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta), MAC_ARGS(sub), MAC_ARGS(sub + 6));
      s->bad_subframes++;
      drop_discarded(sta, 1);
    } else if (len == 0) {
      // An empty MSDU has no LLC header: step 10 would refuse it. The split
      // goes on, and the next MSDU carries the MPDU's counts.
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding frame without LLC header %u bytes", HMAC_BSSID(bss), 0u);
    } else {
      struct packet *q = packet_select(p, off + 14, len);
      if (!q) {
        log_always(MOD_LIBWLANMAC, HMAC_FMT "Out of buffer space", HMAC_BSSID(bss));
        break;
      }
      memcpy(q->control, p->control, sizeof(struct dot11_tag));
      struct dot11_tag *qt = DOT11_TAG(q);
      memcpy(qt->da, sub, 6);
      memcpy(qt->sa, sub + 6, 6);
      qt->step = DOT11_RX_LLC;
      q->flags = p->flags;
      dot11_hmac_rx_chain(sta, q, cipher, false);
      packet_free(q);
      // Only the first MSDU carries the MPDU's counts.
      t->fclass &= static_cast<u16>(~DOT11_CLASS_AMSDU);
      dot11_tag_set_counts(t, 0, 1);
      t->length = 0;
    }
    u32 end = off + 14 + len;
    off = end + ((4 - ((14 + len) & 3)) & 3);
    if (off >= p->length)
      break;
  }
  return taken ? 0 : 1;
}

}  // namespace

int dot11_hmac_rx_chain(struct dot11_hmac_sta *sta, struct packet *p, struct dot11_cipher *cipher, bool direct) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_hmac_bss *bss = s->bss;
  struct packet *own = p;   // the caller's packet
  struct packet *held = nullptr;  // a completed MSDU that replaced it
  int result = -1;
  u64 pn = 0;
  packet_retain(own);
  struct dot11_tag *t = DOT11_TAG(p);
  switch (t->step) {
    case DOT11_RX_CHECK:
      if (dot11_hmac_check_mpdu(sta, p, (bss->mib.flags & DOT11_HMAC_AP) != 0) != 0)
        goto done;
      [[fallthrough]];
    case DOT11_RX_PARSE:
      dot11_hmac_parse_header(p);
      [[fallthrough]];
    case DOT11_RX_ASSOC:
      if (!is_mgmt(t)) {
        unsigned sub = subtype_of(t);
        if (sub == 4 || sub == 12) {
          if (s->state & DOT11_STA_ASSOCIATED) {
            dot11_reverse_frame(reinterpret_cast<struct dot11_hdr *>(p->data));
            bss->ops.send(sta, p);
          }
          goto done;
        }
        if (!dot11_sta_is_group(sta) && !(s->state & DOT11_STA_ASSOCIATED)) {
          // Replayed, the frame meets this gate again.
          t->step = DOT11_RX_ASSOC;
          dot11_hmac_buffer_frame(sta, p);
          goto done;
        }
      }
      [[fallthrough]];
    case DOT11_RX_DECRYPT:
      // A protected frame is opened before it is reordered: only a frame
      // that opens under the station's key with a fresh PN or TSC takes
      // part in reordering, since anyone in range can send one with the
      // station's address and any sequence number.
      t->step = DOT11_RX_DECRYPT;
      if (t->fclass & DOT11_CLASS_PROTECTED) {
        if (rx_known_duplicate(sta, t) || !rx_decrypt(sta, p, &cipher, &pn))
          goto done;
      }
      [[fallthrough]];
    case DOT11_RX_DESEQ:
      t->step = DOT11_RX_DESEQ;
      if (!unprotected_in_rsn(sta, t) && !rx_deseq(sta, p))
        goto done;
      [[fallthrough]];
    case DOT11_RX_DEFRAG: {
      t->step = DOT11_RX_DEFRAG;
      if ((t->fclass & DOT11_CLASS_PROTECTED) && !rx_commit(sta, p, &cipher, &pn))
        goto done;
      struct packet *msdu;
      if (!rx_defrag(sta, p, cipher, pn, &msdu))
        goto done;
      if (msdu != p) {
        held = msdu;
        p = msdu;
        t = DOT11_TAG(p);
      }
    }
      [[fallthrough]];
    case DOT11_RX_DEMIC:
      t->step = DOT11_RX_DEMIC;
      if (cipher && cipher->mic_size) {
        // The MIC may straddle the last fragments: only the length counts.
        if (p->length < t->hdrlen + cipher->mic_size) {
          log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Short %s frame %u bytes from STA " MAC_FMT, HMAC_BSSID(bss),
                  cipher->name, p->length, MAC_ARGS(sta->mib.sta));
          goto done;
        }
        if (dot11_cipher_demic(cipher, p) != 0) {
          if (bss->ops.mic_failure)
            bss->ops.mic_failure(sta);
          dot11_hmac_count_cipher__(sta, cipher);
          goto done;
        }
      }
      [[fallthrough]];
    case DOT11_RX_MLME:
      if (is_mgmt(t)) {
        const char *name = dot11_frame_name(dot11_fc_of(p->data));
        if (p->fragcount > 1) {
          log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding fragmented MLME %s frame %u bytes", HMAC_BSSID(bss), name,
                  p->length);
          goto done;
        }
        u16 fc = dot11_fc_of(p->data);
        u32 ies = dot11_ie_offset(fc);
        unsigned sub = subtype_of(t);
        if (p->length < ies ||
            (sub != DOT11_ACTION && sub != DOT11_ACTION_NOACK && !dot11_ie_validate(p->data + ies, p->length - ies))) {
          log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding malformed MLME %s frame %u bytes", HMAC_BSSID(bss), name,
                  p->length);
          goto done;
        }
        if (sub == DOT11_ACTION)
          rx_block_ack(sta, p->data, p->length);
        dot11_count2__(sta, &dot11_hmac_counters::rx_frames, dot11_tag_msdus(t));
        dot11_count2__(sta, &dot11_hmac_counters::rx_fragments, dot11_tag_frags(t));
        bss->ops.mlme(sta, p);
        goto done;
      }
      [[fallthrough]];
    case DOT11_RX_STRIP:
      packet_pull(p, t->hdrlen);
      [[fallthrough]];
    case DOT11_RX_AMSDU:
      if (t->fclass & DOT11_CLASS_AMSDU) {
        t->step = DOT11_RX_AMSDU;
        if (!rx_amsdu(sta, p, cipher))
          goto done;
      }
      [[fallthrough]];
    case DOT11_RX_LLC: {
      t->step = DOT11_RX_LLC;
      if (packet_headsize(p) < 8) {
        log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding frame without LLC header %u bytes", HMAC_BSSID(bss), p->length);
        goto done;
      }
      u16 type;
      if (memcmp(p->data, RFC1042, 6) == 0) {
        type = static_cast<u16>(p->data[6] << 8 | p->data[7]);
        packet_pull(p, 8);
      } else {
        type = p->length;
      }
      if (packet_headroom(p) < 14) {
        log_always(MOD_LIBWLANMAC, HMAC_FMT "Insufficient headroom %zu bytes", HMAC_BSSID(bss),
                   static_cast<size_t>(packet_headroom(p)));
        goto done;
      }
      packet_push(p, 14);
      memcpy(p->data, t->da, 6);
      memcpy(p->data + 6, t->sa, 6);
      p->data[12] = static_cast<u8>(type >> 8);
      p->data[13] = static_cast<u8>(type);
    }
      [[fallthrough]];
    case DOT11_RX_PORT: {
      u16 type = static_cast<u16>(p->data[12] << 8 | p->data[13]);
      if (type != ETH_P_EAPOL && type != ETH_P_PREAUTH) {
        if (!(s->state & DOT11_STA_AUTHORIZED)) {
          t->step = DOT11_RX_PROTECT;
          dot11_hmac_buffer_frame(sta, p);
          goto done;
        }
        goto protect;
      }
      goto stats;
    }
    case DOT11_RX_PROTECT:
    protect:
      if (!dot11_sta_is_group(sta) && !(s->state & DOT11_STA_ASSOCIATED)) {
        log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Dropping data from unassociated STA " MAC_FMT, HMAC_BSSID(bss),
                MAC_ARGS(sta->mib.sta));
        drop_discarded(sta, 1);
        goto done;
      }
      if (!(s->state & DOT11_STA_AUTHORIZED)) {
        // Parked again at the gate when replayed before authorisation.
        t->step = DOT11_RX_PROTECT;
        dot11_hmac_buffer_frame(sta, p);
        goto done;
      }
      if ((bss->mib.flags & DOT11_HMAC_RSN) && !(t->fclass & DOT11_CLASS_PROTECTED)) {
        log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Dropping unencrypted data from STA " MAC_FMT " ethertype=%04x len=%u",
                HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta), static_cast<u16>(p->data[12] << 8 | p->data[13]),
                p->length);
        goto done;
      }
      [[fallthrough]];
    case DOT11_RX_STATS:
    stats:
      t->step = DOT11_RX_STATS;
      if (!dot11_sta_is_group(sta)) {
        dot11_count2__(sta, &dot11_hmac_counters::rx_frames, dot11_tag_msdus(t));
        dot11_count2__(sta, &dot11_hmac_counters::rx_fragments, dot11_tag_frags(t));
        sta->mib.rx_octets.add(t->length);
        bss->mib.rx_octets.add(t->length);
        if (t->fclass & DOT11_CLASS_AMSDU) {
          dot11_count2__(sta, &dot11_hmac_counters::rx_amsdu_frames, 1);
          dot11_count2__(sta, &dot11_hmac_counters::rx_amsdu_octets, static_cast<u32>(t->length - t->hdrlen));
        }
      }
      if (direct && p == own) {
        result = 0;
      } else {
        bss->ops.deliver(sta, p);
      }
      break;
    default:
      break;
  }
done:
  packet_free(held);
  packet_free(own);
  return result;
}

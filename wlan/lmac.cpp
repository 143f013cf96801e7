// Low-MAC BSS and station objects: the beacon template and the BSS's own
// elements, the association ID pool, and the station state changes.
#include <cstring>
#include <initializer_list>

#include "clock.h"
#include "wlan/frame.h"
#include "wlan/lmac_impl.h"
#include "wlan/lmac_mib.h"
#include "wlan/mgmt.h"
#include "wlan/print.h"

// Rates in units of 500 kbit/s, as the rate elements carry them. An entry's index is its bit
// number in the supported and basic rate masks, so reordering the table changes the meaning of
// those masks.
const u8 dot11_lmac_rates[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};

// The top bit, which marks a basic rate in the elements, is ignored: 0x8B is looked up as 11 and
// gives bit 2. A rate outside the table gives -1.
int dot11_lmac_rate_bit(u8 rate) {
  for (int i = 0; i < 12; i++)
    if (dot11_lmac_rates[i] == (rate & 0x7f))
      return i;
  return -1;
}

u32 dot11_lmac_now_s() {
  // The result is dropped; the call is made for its effect on clock_now, which is read next.
  clock_ms();
  return static_cast<u32>(clock_now.sec);
}
u32 dot11_lmac_now_ms() { return clock_ms(); }

// The slot owns its copy and the caller keeps frame. The old copy is freed before the new one is
// made, so frame must not be the packet already in the slot.
void dot11_lmac_cache(struct packet **slot, const struct packet *frame) {
  packet_free(*slot);
  *slot = packet_copy(frame);
}

// Maps an element to its slot number, which serves as index into the BSS's element pointers and as
// bit number in slot masks. The caller must have checked that the whole element is present, as
// vendor elements are read up to their eighth byte.
unsigned dot11_ie_order(const u8 *e) {
  switch (e[0]) {
    case DOT11_IE_SSID: return DOT11_SLOT_SSID;
    case DOT11_IE_RATES: return DOT11_SLOT_RATES;
    case DOT11_IE_DS: return DOT11_SLOT_DS;
    case DOT11_IE_TIM: return DOT11_SLOT_TIM;
    case DOT11_IE_COUNTRY: return DOT11_SLOT_COUNTRY;
    case DOT11_IE_EDCA: return DOT11_SLOT_EDCA;
    case DOT11_IE_ERP: return DOT11_SLOT_ERP;
    case DOT11_IE_EXT_RATES: return DOT11_SLOT_EXT_RATES;
    case DOT11_IE_RSN: return DOT11_SLOT_RSN;
    case DOT11_IE_HT_CAPS: return DOT11_SLOT_HT_CAPS;
    case DOT11_IE_VHT_CAPS: return DOT11_SLOT_VHT_CAPS;
    case DOT11_IE_EXT_CAPS: return DOT11_SLOT_EXT_CAPS;
    case DOT11_IE_QOS_CAPS: return DOT11_SLOT_QOS_CAPS;
    case DOT11_IE_HT_OPER: return DOT11_SLOT_HT_OPER;
    case DOT11_IE_VHT_OPER: return DOT11_SLOT_VHT_OPER;
    case DOT11_IE_MAX_IDLE: return DOT11_SLOT_MAX_IDLE;
    case DOT11_IE_EXTENSION:
      if (e[1] < 3)
        return DOT11_SLOT_OTHER;
      if (e[2] == DOT11_IE_EXT_HE_CAPS)
        return DOT11_SLOT_HE_CAPS;
      if (e[2] == DOT11_IE_EXT_HE_OPER)
        return DOT11_SLOT_HE_OPER;
      return DOT11_SLOT_OTHER;
    case DOT11_IE_VENDOR: {
      // Six body bytes reach up to e[7], the last byte looked at below.
      if (e[1] < 6)
        return DOT11_SLOT_OTHER;
      // The four bytes after the header, OUI and type, are compared as one little-endian word.
      u32 key = dot11_le32(e + 2);
      if (key == DOT11_VENDOR_WPA)
        return DOT11_SLOT_WPA;
      if (key == DOT11_VENDOR_WMM && e[7] == 1)
        return e[6] == 1 ? DOT11_SLOT_WMM_PARAM : e[6] == 0 ? DOT11_SLOT_WMM_INFO : DOT11_SLOT_OTHER;
      return DOT11_SLOT_OTHER;
    }
    default: return DOT11_SLOT_OTHER;
  }
}

// Association ID pool.
void dot11_aid_pool_init(u32 *pool) { memset(pool, 0, DOT11_AID_WORDS * sizeof *pool); }
// Returns the lowest free ID, or -1 if the pool is full. It only looks: until dot11_aid_set marks
// the ID, the next call returns the same one.
int dot11_aid_alloc(const u32 *pool) {
  for (unsigned i = 0; i < DOT11_AID_MAX; i++)
    if (!(pool[i / 32] & (1u << (i % 32))))
      return static_cast<int>(i + 1);
  return -1;
}
// IDs start at 1 and bits at 0, so AID 33 is bit 0 of word 1. Values out of range are ignored.
void dot11_aid_set(u32 *pool, int aid) {
  if (aid >= 1 && aid <= static_cast<int>(DOT11_AID_MAX))
    pool[(aid - 1) / 32] |= 1u << ((aid - 1) % 32);
}
// AID 0 is out of range, so clearing it changes nothing.
void dot11_aid_clear(u32 *pool, int aid) {
  if (aid >= 1 && aid <= static_cast<int>(DOT11_AID_MAX))
    pool[(aid - 1) / 32] &= ~(1u << ((aid - 1) % 32));
}
unsigned dot11_aid_count(const u32 *pool) {
  unsigned n = 0;
  for (unsigned i = 0; i < DOT11_AID_WORDS; i++)
    n += static_cast<unsigned>(__builtin_popcount(pool[i]));
  return n;
}

namespace {

// Point every slot at the last template element that maps to it.
void rebuild_slots(struct dot11_lmac_bss *bss) {
  // A slot whose element is gone must become null, or it would go on pointing into the old layout
  // of the template.
  memset(bss->ies, 0, sizeof bss->ies);
  struct packet *t = bss->template_;
  const u8 *e = t->data + DOT11_BEACON_FIXED, *end = t->data + t->length;
  // Stops at the first element whose header or body would pass the end of the template.
  while (end - e >= 2 && e + 2 + e[1] <= end) {
    bss->ies[dot11_ie_order(e)] = e;
    e += 2 + e[1];
  }
}

// Adds to the masks instead of replacing them, so the two rate elements can be fed in one after
// the other. A missing element adds nothing, and rates outside the table are skipped.
void rate_bits(const u8 *e, u16 *supported, u16 *basic) {
  if (!e)
    return;
  for (unsigned i = 0; i < e[1]; i++) {
    int bit = dot11_lmac_rate_bit(e[2 + i]);
    if (bit < 0)
      continue;
    *supported = static_cast<u16>(*supported | 1u << bit);
    // Example: 0x82 is rate 2 with the basic mark, so it sets bit 0 in both masks.
    if (e[2 + i] & 0x80)
      *basic = static_cast<u16>(*basic | 1u << bit);
  }
}

}  // namespace

// Rebuilds the elements after the template's fixed part: the writers' output first, then the
// caller's extra elements, sorted together. Privacy state is then derived from the resulting RSN
// and WPA elements. Each failure return comes before the template is first changed.
int dot11_lmac_config_bss(struct dot11_lmac_bss *bss, const u8 *extra, size_t length) {
  struct packet *t = bss->template_;
  assert(t->length >= DOT11_BEACON_FIXED && t->length <= packet_headsize(t));
  // The elements are laid out in a scratch buffer first: a configuration
  // that does not fit leaves the template, and the element pointers into it,
  // as they were.
  struct packet *scratch = packet_alloc(bss->pool, 0);
  if (!scratch) {
    LMAC_ALWAYS(bss, "Out of buffer space");
    return -1;
  }
  // The bytes of the present elements count as room because they are trimmed off before the new
  // ones are copied in. The scratch packet's own room is a second limit.
  size_t room = packet_tailroom(t) + (t->length - DOT11_BEACON_FIXED);
  if (room > packet_tailroom(scratch))
    room = packet_tailroom(scratch);
  u8 *out = scratch->data;
  size_t used = 0;
  for (dot11_ie_writer w : dot11_ie_writers) {
    int n = w(&bss->mib, out + used, room - used);
    // A writer may return the size it needs without having written anything, as
    // dot11_ie_make_he_caps does, so a result above the remaining room is a failure and must not
    // be added to used.
    if (n < 0 || static_cast<size_t>(n) > room - used) {
      LMAC_ALWAYS(bss, "Out of buffer space");
      packet_free(scratch);
      return -1;
    }
    used += static_cast<size_t>(n);
  }
  // Tests the full extra length, including elements that may be discarded below, so the copies in
  // the loop cannot pass the limit.
  if (used + length > room) {
    LMAC_ALWAYS(bss, "Out of buffer space");
    packet_free(scratch);
    return -1;
  }
  size_t at = 0;
  while (length - at >= 2 && 2u + extra[at + 1] <= length - at) {
    const u8 *e = extra + at;
    at += 2u + e[1];
    unsigned slot = dot11_ie_order(e);
    // The writers supply the elements of these slots. An extra one is logged and skipped, and the
    // call still succeeds.
    if (DOT11_LMAC_OWNED & (1u << slot)) {
      LMAC_ALWAYS(bss, "Discarding extra IE %s owned by low-level MAC", dot11_ie_short_name(dot11_ie_key(e)) ?: "?");
      continue;
    }
    memcpy(out + used, e, 2u + e[1]);
    used += 2u + e[1];
  }
  // A truncated tail is reported but does not make the configuration fail.
  if (at < length)
    LMAC_ALWAYS(bss, "Excess data %zu bytes after extra IEs", length - at);
  dot11_ie_sort(out, used);
  // From here on there is no failure path. The old elements are cut off, the new ones copied
  // behind the fixed part, and the length extended over them.
  packet_trim(t, t->length - DOT11_BEACON_FIXED);
  memcpy(t->data + DOT11_BEACON_FIXED, out, used);
  packet_put(t, used);
  packet_free(scratch);
  // The slots still point at the old layout until this runs, and the lookups below depend on them.
  rebuild_slots(bss);
  struct dot11_rsn_config cfg;
  // Starts with no flags, so a BSS with neither element is treated as having no security
  // configuration.
  memset(&cfg, 0, sizeof cfg);
  if (bss->ies[DOT11_SLOT_RSN])
    dot11_ie_parse_rsn(bss->ies[DOT11_SLOT_RSN], &cfg);
  if (bss->ies[DOT11_SLOT_WPA])
    dot11_ie_parse_wpa(bss->ies[DOT11_SLOT_WPA], &cfg);
  if (cfg.flags & DOT11_RSN_PRESENT) {
    bss->capability |= 0x0010;
    bss->mib.bss_flags |= DOT11_BSS_PRIVACY;
    bss->mib.group_cipher.set(cfg.group_cipher);
  } else {
    bss->capability &= static_cast<u16>(~0x0010);
  }
  // The frame was built with the earlier capability value, so the field is written again: 24
  // header bytes, 8 of timestamp and 2 of beacon interval put it at offset 34.
  dot11_put_le16(t->data + 34, bss->capability);
  return 0;
}

// Sets up the object from nothing and returns -1 with the template released if a step fails. The
// object is zeroed before mib and ops are copied in, so neither may point into bss.
int dot11_lmac_init_bss(struct dot11_lmac_bss *bss, const struct dot11_lmac_mib *mib,
                        const struct dot11_lmac_ops *ops, struct mempool *pool, const u8 *extra, size_t length) {
  memset(bss, 0, sizeof *bss);
  bss->mib = *mib;
  bss->ops = *ops;
  bss->pool = pool;
  bss->capability = dot11_ie_ap_capability(mib);
  dot11_aid_pool_init(bss->aid_pool);
  bss->template_ = packet_alloc(pool, 0);
  if (!bss->template_ || dot11_make_beacon(bss->template_, bss, bss->capability, 0, nullptr, 0) < 0) {
    LMAC_ALWAYS(bss, "Out of buffer space");
    lmac_release(&bss->template_);
    return -1;
  }
  // Needs the frame made above, as it replaces the elements behind that frame's fixed part.
  if (dot11_lmac_config_bss(bss, extra, length) < 0) {
    lmac_release(&bss->template_);
    return -1;
  }
  // Must follow the configuration, which fills the slots. Both elements add to the same two masks.
  rate_bits(bss->ies[DOT11_SLOT_RATES], &bss->supported_rates, &bss->basic_rates);
  rate_bits(bss->ies[DOT11_SLOT_EXT_RATES], &bss->supported_rates, &bss->basic_rates);
  return 0;
}

int dot11_lmac_reinit_bss(struct dot11_lmac_bss *bss, const struct dot11_lmac_mib *mib, const u8 *extra,
                          size_t length) {
  // Initialization zeroes the object, so what has to outlive it is copied out first: the ops, the
  // pool, the association count and the AIDs in use.
  struct dot11_lmac_ops ops = bss->ops;
  struct mempool *pool = bss->pool;
  u16 associated = bss->mib.associated.get();
  u32 aids[DOT11_AID_WORDS];
  memcpy(aids, bss->aid_pool, sizeof aids);
  dot11_lmac_purge_bss(bss);
  int r = dot11_lmac_init_bss(bss, mib, &ops, pool, extra, length);
  // Restored even if initialization failed, so the count and the pool still match the stations
  // that are associated.
  bss->mib.associated.set(associated);
  memcpy(bss->aid_pool, aids, sizeof aids);
  return r;
}

// The slots point into the template's data, so they are cleared together with its release. The
// MIB, the AID pool and the rate masks are left alone.
void dot11_lmac_purge_bss(struct dot11_lmac_bss *bss) {
  assert(!((bss->template_) && (bss->template_)->_refcount == 0));
  lmac_release(&bss->template_);
  memset(bss->ies, 0, sizeof bss->ies);
}

// Patches the PHY-dependent parts of the template in place, without rebuilding it, so the slot
// pointers stay valid. Without a template it does nothing.
void dot11_lmac_update_beacon(struct dot11_lmac_bss *bss, const struct dot11_phy_mib *phy) {
  struct packet *t = bss->template_;
  if (!t)
    return;
  bss->beacon_interval = phy->beacon_period.get();
  bss->capability = dot11_ie_set_short_slot(bss->capability, phy);
  // Beacon interval and capability lie side by side in the fixed part, at offsets 32 and 34.
  dot11_put_le16(t->data + 32, bss->beacon_interval);
  dot11_put_le16(t->data + 34, bss->capability);
  u8 *e = t->data + DOT11_BEACON_FIXED, *end = t->data + t->length;
  while (end - e >= 2 && e + 2 + e[1] <= end) {
    switch (dot11_ie_order(e)) {
      case DOT11_SLOT_DS: dot11_ie_update_ds(phy, e); break;
      case DOT11_SLOT_TIM: dot11_ie_update_tim(phy, e); break;
      case DOT11_SLOT_ERP: dot11_ie_update_erp(phy, e); break;
      case DOT11_SLOT_HT_OPER: dot11_ie_update_ht_oper(phy, e); break;
      case DOT11_SLOT_VHT_OPER: dot11_ie_update_vht_oper(phy, e); break;
      case DOT11_SLOT_HE_OPER: dot11_ie_update_he_oper(phy, e); break;
      default: break;
    }
    e += 2 + e[1];
  }
}

// Gives null until the template has an SSID element. The BSS still owns the packet returned; no
// reference is taken here.
struct packet *dot11_lmac_get_template(struct dot11_lmac_bss *bss) {
  return bss->ies[DOT11_SLOT_SSID] ? bss->template_ : nullptr;
}

void dot11_lmac_init_sta(struct dot11_lmac_bss *bss, struct dot11_lmac_sta *sta, const u8 *address) {
  // Wipes timers and cached frame pointers without stopping or freeing them, so a station in use
  // has to go through dot11_lmac_purge_sta first.
  memset(sta, 0, sizeof *sta);
  memcpy(sta->mib.sta, address, 6);
  memcpy(sta->mib.bssid, bss->mib.bssid, 6);
  sta->mib.auth_timeout = bss->mib.auth_timeout;
  sta->mib.assoc_timeout = bss->mib.assoc_timeout;
  sta->mib.max_idle_period = bss->mib.max_idle_period;
  sta->last_seq = 0xFFFF;
  sta->bss = bss;
}

// Stops the timers, releases the four cached frames and detaches the station. It does not return
// the AID or lower the BSS's association count; that is done by dot11_lmac_disassociate, which
// must run first for an associated station.
void dot11_lmac_purge_sta(struct dot11_lmac_sta *sta) {
  // Used by the assertion alone, which disappears under NDEBUG, hence the attribute.
  [[maybe_unused]] const struct dot11_lmac_bss *bss = sta->bss;
  assert(bss);
  for (struct timer *t : {&sta->auth_timer, &sta->assoc_timer, &sta->liveness_timer, &sta->inactivity_timer})
    lmac_timer_stop(sta, t);
  for (struct packet **p : {&sta->cached_auth[0], &sta->cached_auth[1], &sta->cached_assoc[0], &sta->cached_assoc[1]})
    lmac_release(p);
  memset(&sta->mib, 0, sizeof sta->mib);
  sta->bss = nullptr;
}

// Applies the record to the station's MIB and builds the SSID element that dot11_lmac_augment_ies
// prefers over the BSS's own. If the record is refused, the old element stays.
int dot11_lmac_set_ssid(struct dot11_lmac_sta *sta, const struct dot11_lsta_mib *record) {
  if (dot11_lsta_mib_tune(&sta->mib, record) < 0)
    return -1;
  // Clears the whole buffer so that no bytes of a longer earlier SSID remain behind the new one.
  memset(sta->ssid_ie, 0, sizeof sta->ssid_ie);
  sta->ssid_ie[0] = DOT11_IE_SSID;
  sta->ssid_ie[1] = sta->mib.ssid_len;
  memcpy(sta->ssid_ie + 2, sta->mib.ssid, sta->mib.ssid_len);
  dot11_lmac_start_inactivity(sta, 0);
  return 0;
}

// The counters in d are increments, added to both the station and the BSS. Times, signal, rates
// and throughput are latest values and are kept for the station only.
void dot11_lmac_add_stats(struct dot11_lmac_sta *sta, const struct dot11_stats *d) {
  struct dot11_lsta_mib *s = &sta->mib;
  struct dot11_lmac_mib *b = &sta->bss->mib;
  s->rx_frames.set(s->rx_frames.get() + d->rx_fragments);
  b->rx_frames.set(b->rx_frames.get() + d->rx_fragments);
  s->tx_frames.set(s->tx_frames.get() + d->tx_fragments);
  b->tx_frames.set(b->tx_frames.get() + d->tx_fragments);
  s->rx_octets.set(s->rx_octets.get() + d->rx_octets);
  b->rx_octets.set(b->rx_octets.get() + d->rx_octets);
  s->tx_octets.set(s->tx_octets.get() + d->tx_octets);
  b->tx_octets.set(b->tx_octets.get() + d->tx_octets);
  s->tx_failed.set(s->tx_failed.get() + d->tx_failed);
  b->tx_failed.set(b->tx_failed.get() + d->tx_failed);
  s->tx_retries.set(s->tx_retries.get() + d->tx_retries);
  b->tx_retries.set(b->tx_retries.get() + d->tx_retries);
  // The signed difference keeps the order right when the clock wraps: from 0xFFFFFFF0 to 0x10 is
  // +0x20, so the new time is taken. An older time never replaces a newer one.
  if (static_cast<s32>(d->last_rx - s->last_rx.get()) > 0)
    s->last_rx.set(d->last_rx);
  if (static_cast<s32>(d->last_tx - s->last_tx.get()) > 0)
    s->last_tx.set(d->last_tx);
  s->signal = d->signal;
  s->rx_rate.set(d->rx_rate);
  s->tx_rate.set(d->tx_rate);
  s->expected_throughput.set(d->expected_throughput);
}

// A repeated call returns early and logs nothing.
void dot11_lmac_authenticate(struct dot11_lmac_sta *sta) {
  if (sta->state & DOT11_LMAC_AUTHENTICATED)
    return;
  sta->state |= DOT11_LMAC_AUTHENTICATED;
  u8 alg = sta->mib.auth_alg;
  LMAC_LOG(sta->bss, 1, "STA " LMAC_MACF " authenticated using %s algorithm", LMAC_MAC(sta->mib.sta),
           alg == 0 ? "Open" : alg == 2 ? "FT" : "unknown");
}

void dot11_lmac_deauthenticate(struct dot11_lmac_sta *sta) {
  // Stopped before the state test, so an authentication still in progress loses its timer too. The
  // association state is not touched here.
  lmac_timer_stop(sta, &sta->auth_timer);
  if (!(sta->state & DOT11_LMAC_AUTHENTICATED))
    return;
  sta->state &= static_cast<u8>(~DOT11_LMAC_AUTHENTICATED);
  LMAC_LOG(sta->bss, 1, "STA " LMAC_MACF " deauthenticated", LMAC_MAC(sta->mib.sta));
}

// Undoes an association: timers, cached frames, AID, BSS count and most of the station's record.
// The order matters, because later steps destroy what earlier ones use.
void dot11_lmac_disassociate(struct dot11_lmac_sta *sta) {
  struct dot11_lmac_bss *bss = sta->bss;
  // A pending request whose timer stops here gets no answer: forgotten, so
  // that it neither counts as pending nor matches a late response.
  if (!(sta->state & DOT11_LMAC_ASSOCIATED)) {
    lmac_forget_assoc(sta);
    return;
  }
  lmac_timer_stop(sta, &sta->assoc_timer);
  // Read now because the record is wiped below, while the log line and the pool still need the ID.
  u16 aid = sta->mib.aid.get();
  LMAC_LOG(bss, 1, "STA " LMAC_MACF " with AID %u disassociated", LMAC_MAC(sta->mib.sta), aid);
  lmac_timer_stop(sta, &sta->liveness_timer);
  lmac_timer_stop(sta, &sta->inactivity_timer);
  // Called while the AID, the record and the associated state are still in place, so the handler
  // can still look them up.
  bss->ops.gone(sta);
  // The request and response it was made by go with it: the cached success
  // would otherwise answer a retransmission of the request.
  lmac_forget_assoc(sta);
  dot11_aid_clear(bss->aid_pool, aid);
  // The count drops once for each association, because the state test above turns away a station
  // that is not associated.
  bss->mib.associated.set(static_cast<u16>(bss->mib.associated.get() - 1));
  sta->state &= static_cast<u8>(~DOT11_LMAC_ASSOCIATED);
  sta->last_seq = 0xFFFF;
  sta->liveness_count = 0;
  // The record is saved, zeroed and partly refilled. Addresses, SSID, timeouts, reasons and
  // failure statuses survive; the rest, such as the AID, counters and rates, starts again from
  // zero.
  struct dot11_lsta_mib keep = sta->mib;
  struct dot11_lsta_mib &m = sta->mib;
  memset(&m, 0, sizeof m);
  memcpy(m.sta, keep.sta, 6);
  memcpy(m.bssid, keep.bssid, 6);
  memcpy(m.ssid, keep.ssid, sizeof m.ssid);
  m.ssid_len = keep.ssid_len;
  m.auth_timeout = keep.auth_timeout;
  m.assoc_timeout = keep.assoc_timeout;
  m.max_idle_period = keep.max_idle_period;
  m.disassoc_reason = keep.disassoc_reason;
  m.deauth_reason = keep.deauth_reason;
  m.auth_fail_status = keep.auth_fail_status;
  m.assoc_fail_status = keep.assoc_fail_status;
  m.reassoc_fail_status = keep.reassoc_fail_status;
  // The hidden SSID flag is the only one carried over.
  m.flags.set(keep.flags.get() & DOT11_LSTA_SSID_HIDDEN);
}

// Inserts the BSS's element for each slot in mask, passing over slots that have none. It returns
// -1 at the first element that does not fit, and those inserted before it stay in the frame.
int dot11_lmac_augment_ies(struct dot11_lmac_sta *sta, struct packet *frame, u32 mask) {
  struct dot11_lmac_bss *bss = sta->bss;
  u32 offset = dot11_ie_offset(dot11_fc_of(frame->data));
  u8 idle[8];
  for (unsigned slot = 0; slot < DOT11_IE_SLOTS; slot++) {
    if (!(mask & (1u << slot)))
      continue;
    const u8 *e = bss->ies[slot];
    // The station's own SSID replaces the BSS's once it has a length, but only if the BSS has an
    // SSID element at all.
    if (slot == DOT11_SLOT_SSID && e && sta->ssid_ie[1] != 0)
      e = sta->ssid_ie;
    // The station's idle element is used even when the BSS slot is empty, because this test runs
    // before the null check.
    if (slot == DOT11_SLOT_MAX_IDLE && lmac_get(&bss->mib, LMAC_PER_STA_IDLE) &&
        dot11_ie_write_idle(&sta->mib, idle, sizeof idle) > 0)
      e = idle;
    if (!e)
      continue;
    size_t size = 2u + e[1];
    if (size > packet_tailroom(frame))
      return -1;
    // Taken before packet_put, since the insertion needs the length of the existing elements
    // without the space just opened at the end.
    size_t length = frame->length - offset;
    packet_put(frame, size);
    dot11_ie_insert(e, frame->data + offset, length);
  }
  return 0;
}

// Takes the elements of owned slots out of the frame and returns their slots as a mask, in the
// form dot11_lmac_augment_ies accepts to put current ones in.
u32 dot11_lmac_reduce_ies(struct packet *frame) {
  u32 removed = 0;
  u32 offset = dot11_ie_offset(dot11_fc_of(frame->data));
  u8 *e = frame->data + offset;
  while (true) {
    // Computed again on each round because a removal shortens the frame.
    u8 *end = frame->data + frame->length;
    if (end - e < 2 || e + 2 + e[1] > end)
      break;
    unsigned slot = dot11_ie_order(e);
    size_t bytes = 2u + e[1];
    if (DOT11_LMAC_OWNED & (1u << slot)) {
      assert((size_t)(bytes) <= packet_tailsize(frame));
      // Closes the gap by moving the tail down, then cuts the surplus off the end. e stays where
      // it is, as the next element now starts there.
      memmove(e, e + bytes, static_cast<size_t>(end - e) - bytes);
      packet_trim(frame, bytes);
      removed |= 1u << slot;
    } else {
      e += bytes;
    }
  }
  return removed;
}

// High MAC: BSS and station state, association, keys and parking.
#include "wlan/hmac.h"

#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/hmac_internal.h"

// Keeps the live state of a BSS and its stations, and decides when a station's traffic may flow.
// Association copies the peer's abilities into the station, key installation fills one of two key
// slots, and activation switches slots; these meet in the authorised flag. Received frames that
// come too early are parked under a timer and replayed through the receive chain on association or
// authorisation. Key changes and disassociation drop half-collected fragments, since those are
// bound to a key slot. A station with a group address takes shorter paths: it never associates,
// and its keys become active when installed.
void dot11_hmac_default_mib(struct dot11_hmac_mib *mib, const u8 *bssid, bool ap) {
  memset(mib, 0, sizeof *mib);
  memcpy(mib->bssid, bssid, 6);
  mib->tx_mpdu_limit.set(65535);
  mib->frag_threshold.set(65535);
  mib->flags = static_cast<u8>(0x72 | (ap ? DOT11_HMAC_AP : 0));
}

// The owner pointer is read before the record is cleared and put back afterwards, so the caller
// must have set it, if only to null, before this call. The MIB and the callbacks are copied, while
// the pool is kept by pointer and must outlive the BSS.
void dot11_hmac_init_bss(struct dot11_hmac_bss *bss, const struct dot11_hmac_mib *mib,
                         const struct dot11_hmac_ops *ops, struct mempool *pool) {
  void *owner = bss->owner;
  memset(bss, 0, sizeof *bss);
  bss->owner = owner;
  bss->mib = *mib;
  bss->ops = *ops;
  bss->pool = pool;
}

void dot11_hmac_fini_bss(struct dot11_hmac_bss *) {}

// Changes a running BSS without touching its counters, ciphers or other flags. Stations cache
// their A-MSDU limit, so new limits reach a station's max_amsdu only when dot11_hmac_update_sta
// runs for it.
void dot11_hmac_tune_bss(struct dot11_hmac_bss *bss, const struct dot11_hmac_mib *mib) {
  constexpr u8 tunable = DOT11_HMAC_QOS | DOT11_HMAC_AMSDU;
  bss->mib.tx_mpdu_limit = mib->tx_mpdu_limit;
  bss->mib.frag_threshold = mib->frag_threshold;
  bss->mib.flags = static_cast<u8>((bss->mib.flags & ~tunable) | (mib->flags & tunable));
}

// Drops every held frame and puts all TIDs back to the state of a new station, with a window of 64
// and no reordering active. The reorder timer is left alone, so callers stop it themselves.
static void reorder_reset(struct dot11_hmac_sta *sta) {
  for (auto &r : sta->_impl.reorder) {
    if (r.ring) {
      for (unsigned i = 0; i < DOT11_REORDER_RING; i++) {
        struct packet *p = r.ring[i];
        if (!p)
          continue;
        // Later fragments of the same sequence number hang on the first one's queue link. They are
        // freed first because the list head lives inside that first packet.
        while (!list_isempty(&p->queue))
          packet_free(list_entry(list_pop_head(&p->queue), struct packet, queue));
        packet_free(p);
      }
      free(r.ring);
    }
    r = {};
    r.window = 64;
  }
  sta->_impl.reorder_active = 0;
  sta->_impl.reorder_pending = 0;
}

// Clears the record without releasing anything, so a station already in use must go through
// dot11_hmac_purge_sta first, or its packets and keys are lost.
void dot11_hmac_init_sta(struct dot11_hmac_bss *bss, struct dot11_hmac_sta *sta, const u8 *address) {
  memset(sta, 0, sizeof *sta);
  memcpy(sta->mib.sta, address, 6);
  memcpy(sta->mib.bssid, bss->mib.bssid, 6);
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  s->bss = bss;
  list_init(&s->parked);
  for (auto &r : s->reorder)
    r.window = 64;
  s->last_seq = 65535;
  s->max_amsdu = 3839;
  // Without RSN no group key will arrive to authorise multicast, so the group station starts out
  // authorised. With RSN it waits for dot11_hmac_install_key. The test reads the address, which
  // therefore has to be copied in before this point.
  if (dot11_sta_is_group(sta) && !(bss->mib.flags & DOT11_HMAC_RSN))
    s->state |= DOT11_STA_AUTHORIZED;
}

// Refreshes the cached sending limit. It has to follow any change to the station's flags or
// pairwise cipher, because the calculation depends on both.
void dot11_hmac_update_sta(struct dot11_hmac_sta *sta) {
  sta->_impl.max_amsdu = static_cast<u16>(dot11_hmac_max_amsdu(&sta->_impl.bss->mib, sta));
}

// The RSN and the WPA selector of a cipher name the same algorithm, so both are accepted.
static bool suite_is_ccmp(u32 suite) { return suite == DOT11_SUITE_CCMP || suite == DOT11_SUITE_WPA_CCMP; }
static bool suite_is_tkip(u32 suite) { return suite == DOT11_SUITE_TKIP || suite == DOT11_SUITE_WPA_TKIP; }

// The QoS base is two larger for the QoS Control field. CCMP adds 16 octets and any other suite,
// including none set yet, adds 20: a QoS station gives 20 + 16 = 36 with CCMP and 20 + 20 = 40
// with TKIP.
u32 dot11_hmac_overhead(const struct dot11_hmac_sta *sta) {
  u32 base = (sta->mib.flags & DOT11_HSTA_QOS) ? 20 : 18;
  if (!(sta->mib.flags & DOT11_HSTA_PROTECTED))
    return base;
  u32 suite = dot11_sta_is_group(sta) ? sta->mib.group_cipher.get() : sta->mib.pairwise_cipher.get();
  return base + (suite_is_ccmp(suite) ? 16 : 20);
}

// Starts from the smaller of MPDU limit and fragmentation threshold, where zero means no limit,
// then takes off header and cipher octets and caps the result. With a threshold of 2346 and CCMP
// it gives 2346 - 42 = 2304; with both limits at 65535 the cap of 3839 or 7935 decides. TKIP
// yields 0, meaning no A-MSDU at all.
u32 dot11_hmac_max_amsdu(const struct dot11_hmac_mib *mib, const struct dot11_hmac_sta *sta) {
  s32 l = mib->tx_mpdu_limit.get() ? mib->tx_mpdu_limit.get() : 65535;
  u32 t = mib->frag_threshold.get();
  if (t && static_cast<s32>(t) < l)
    l = static_cast<s32>(t);
  if (!(sta->mib.flags & DOT11_HSTA_PROTECTED)) {
    l -= 26;
  } else {
    u32 suite = sta->mib.pairwise_cipher.get();
    if (suite_is_ccmp(suite))
      l -= 42;
    else if (suite_is_tkip(suite))
      l = 0;
    else
      l -= 46;
  }
  s32 cap = (sta->mib.flags & DOT11_HSTA_AMSDU_7935) ? 7935 : 3839;
  if (l > cap)
    l = cap;
  // The arithmetic is signed so that a limit smaller than the overhead shows up as negative and
  // becomes 0 instead of a huge unsigned length.
  return l < 0 ? 0 : static_cast<u32>(l);
}

// Comparing before subtracting keeps the unsigned result from wrapping. A threshold of 43 with a
// 26-octet header and 16 cipher octets leaves 1; a threshold of 42 leaves 0.
u32 dot11_hmac_frag_room(u32 threshold, u32 hdrlen, u32 cipher_bytes) {
  return threshold > hdrlen + cipher_bytes ? threshold - hdrlen - cipher_bytes : 0;
}

void dot11_hmac_associate(struct dot11_hmac_sta *sta, const struct dot11_hsta_mib *record) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_hmac_bss *bss = s->bss;
  // A repeated association is ignored whole, so new abilities in the record take effect only after
  // a disassociation. This also keeps the associated counter from counting a station twice.
  if ((s->state & DOT11_STA_ASSOCIATED) || dot11_sta_is_group(sta))
    return;
  s->state |= DOT11_STA_ASSOCIATED;
  bss->mib.associated.add(1);
  u8 bf = bss->mib.flags, rf = record->flags;
  // Only these bits are taken from the peer's record. Protection and permission for A-MSDU are
  // worked out below from both sides.
  constexpr u8 copied = DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_AMSDU_7935 | DOT11_HSTA_SPP_CAPABLE |
                        DOT11_HSTA_SPP_REQUIRED;
  u8 flags = static_cast<u8>(rf & copied);
  if (bf & DOT11_HMAC_RSN)
    flags |= DOT11_HSTA_PROTECTED;
  // A-MSDU is allowed when both sides can protect its header bit, or when neither insists on that.
  // If the BSS requires it and the station is not capable, both tests fail and A-MSDU stays off.
  bool spp_both = (bf & DOT11_HMAC_SPP_CAPABLE) && (rf & DOT11_HSTA_SPP_CAPABLE);
  bool spp_none = !(bf & DOT11_HMAC_SPP_REQUIRED) && !(rf & DOT11_HSTA_SPP_REQUIRED);
  if (spp_both || spp_none)
    flags |= DOT11_HSTA_AMSDU;
  sta->mib.flags = flags;
  // An HT station starts with all 16 TIDs enabled although none is marked supported yet;
  // dot11_hmac_amsdu_enable later brings each TID into line with what was found.
  s->amsdu_enabled = (flags & DOT11_HSTA_HT) ? 0xffff : 0;
  log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "STA " MAC_FMT "%s%s%s associated", HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta),
          (flags & DOT11_HSTA_HT) ? " HT" : "", (flags & DOT11_HSTA_QOS) ? " QoS" : "",
          (flags & DOT11_HSTA_SPP_CAPABLE) ? " SPP-A-MSDU" : "");
  dot11_hmac_update_sta(sta);
  // Under RSN the station stays unauthorised until its key is activated, unless that happened
  // before the association. The remembered activation is used up here, so it cannot authorise a
  // later association.
  if (!(bf & DOT11_HMAC_RSN) || (s->state & DOT11_STA_KEY_ACTIVATED))
    s->state |= DOT11_STA_AUTHORIZED;
  s->state &= static_cast<u8>(~DOT11_STA_KEY_ACTIVATED);
  // Runs even if the station is not authorised yet. The state must be final by now, because the
  // replayed frames are judged by it.
  dot11_hmac_dispatch_frames(sta);
}

void dot11_hmac_authorize(struct dot11_hmac_sta *sta) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  // Only an associated station is authorised: its parked frames would
  // otherwise go up on the strength of a key alone.
  if ((s->state & DOT11_STA_AUTHORIZED) || (!dot11_sta_is_group(sta) && !(s->state & DOT11_STA_ASSOCIATED)))
    return;
  if (dot11_sta_is_group(sta))
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Multicast traffic authorized", HMAC_BSSID(s->bss));
  else
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "STA " MAC_FMT " authorized", HMAC_BSSID(s->bss), MAC_ARGS(sta->mib.sta));
  // Set before the parked frames are replayed, so that they find the station authorised.
  s->state |= DOT11_STA_AUTHORIZED;
  // The pairwise cipher may have been installed since the association, and the A-MSDU limit
  // depends on it.
  dot11_hmac_update_sta(sta);
  dot11_hmac_dispatch_frames(sta);
}

// A queue remembers its key by a pointer to the slot, and slots are reused. Without this flush,
// fragments taken under an old key could be joined with ones opened under a new key in the same
// slot.
void dot11_hmac_flush_defrag__(struct dot11_hmac_sta *sta) {
  for (auto &d : sta->_impl.defrag) {
    packet_free(d.msdu);
    d = {};
  }
}

static void stop_timer(struct dot11_hmac_sta *sta, struct timer *t) {
  if (timer_ispending(t))
    sta->_impl.bss->ops.timer_stop(sta->_impl.bss, t);
}

static void drop_parked(struct dot11_hmac_sta *sta) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  packet_free_list(&s->parked);
  list_init(&s->parked);
  s->parked_frames = 0;
  s->parked_bytes = 0;
  stop_timer(sta, &s->park_timer);
}

// For the group station, or one not associated, this only withdraws authorisation and any
// remembered activation. An associated station also loses its queues, sequence numbers and
// negotiated flags. Key slots are not released here; dot11_hmac_purge_sta does that.
void dot11_hmac_disassociate(struct dot11_hmac_sta *sta, u16 reason) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_hmac_bss *bss = s->bss;
  if (s->state & DOT11_STA_AUTHORIZED) {
    if (dot11_sta_is_group(sta))
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Multicast traffic deauthorized", HMAC_BSSID(bss));
    else
      log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "STA " MAC_FMT " deauthorized", HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta));
    s->state &= static_cast<u8>(~DOT11_STA_AUTHORIZED);
  }
  s->state &= static_cast<u8>(~DOT11_STA_KEY_ACTIVATED);
  if (dot11_sta_is_group(sta) || !(s->state & DOT11_STA_ASSOCIATED))
    return;
  reorder_reset(sta);
  dot11_hmac_flush_defrag__(sta);
  drop_parked(sta);
  for (auto &a : s->amsdu_accums) {
    packet_free(a);
    a = nullptr;
  }
  s->amsdu_waiting = 0;
  s->amsdu_supported = 0;
  s->amsdu_enabled = 0;
  memset(s->tx_seq, 0, sizeof s->tx_seq);
  s->last_seq = 65535;
  s->max_amsdu = 3839;
  sta->mib.disassoc_reason.set(reason);
  bss->mib.disassoc_reason.set(reason);
  // Adding 65535 to a 16-bit counter takes one off by wrapping: 3 + 65535 = 65538, which is 2
  // modulo 65536. It balances the add in dot11_hmac_associate, and the check for the associated
  // flag above keeps the two paired.
  bss->mib.associated.add(static_cast<u16>(-1));
  sta->mib.flags = 0;
  sta->mib.pairwise_cipher.set(0);
  stop_timer(sta, &s->reorder_timer);
  stop_timer(sta, &s->flush_timer);
  s->state &= static_cast<u8>(~DOT11_STA_ASSOCIATED);
  log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "STA " MAC_FMT " disassociated", HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta));
}

// Repeats the clean-up of dot11_hmac_disassociate because that returns early for a station that is
// not associated, which may still hold parked frames, and for the group station. After a full
// disassociation the queues are already empty and their pointers null.
void dot11_hmac_purge_sta(struct dot11_hmac_sta *sta) {
  dot11_hmac_disassociate(sta, 1);
  drop_parked(sta);
  reorder_reset(sta);
  dot11_hmac_flush_defrag__(sta);
  for (auto &a : sta->_impl.amsdu_accums) {
    packet_free(a);
    a = nullptr;
  }
  stop_timer(sta, &sta->_impl.reorder_timer);
  stop_timer(sta, &sta->_impl.flush_timer);
  dot11_cipher_free(&sta->_impl.keys[0]);
  dot11_cipher_free(&sta->_impl.keys[1]);
}

// ---- Keys ----

// A new key starts the reordering of every TID afresh: the windows were
// placed by frames of the key before (or, before the first pairwise key, by
// none that opened under a key), and a frame held under a key in this slot
// must not be committed to the new one.
static void restart_reordering(struct dot11_hmac_sta *sta) {
  reorder_reset(sta);
  stop_timer(sta, &sta->_impl.reorder_timer);
}

// The slot already holds this very key: same kind, index and bytes.
static bool same_key(const struct dot11_cipher *c, u32 suite, u8 index, const u8 *key, size_t key_size) {
  // The size check against the stored key's buffer comes before the comparison, which would
  // otherwise read past it.
  if (!c->installed || c->index != index || c->key_size != key_size || key_size > sizeof c->key)
    return false;
  u8 kind = suite_is_ccmp(suite) ? DOT11_CIPHER_CCMP : suite_is_tkip(suite) ? DOT11_CIPHER_TKIP
            : suite == DOT11_SUITE_BIP ? DOT11_CIPHER_BIP : 0xff;
  return c->kind == kind && secure_memcmp(c->key, key, key_size) == 0;
}

// A new unicast key goes into the inactive slot and waits for dot11_hmac_activate_key, so traffic
// continues under the active one. A group key goes into the slot given by its index and becomes
// active at once. Returns 0, or -1 when the index or the key is refused.
int dot11_hmac_install_key(struct dot11_hmac_sta *sta, u32 suite, u8 index, const u8 *key, size_t key_size) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_hmac_bss *bss = s->bss;
  bool spp = (bss->mib.flags & DOT11_HMAC_SPP_CAPABLE) && (sta->mib.flags & DOT11_HSTA_SPP_CAPABLE);
  if (!dot11_sta_is_group(sta)) {
    // Reinstalling a key the station holds (a replayed handshake message)
    // keeps that key with its counters: a fresh object would restart the
    // transmit PN and forget the replay window.
    struct dot11_cipher *slot = nullptr;
    if (same_key(dot11_sta_active_key(sta), suite, index, key, key_size))
      slot = dot11_sta_active_key(sta);
    else if (same_key(dot11_sta_inactive_key(sta), suite, index, key, key_size))
      slot = dot11_sta_inactive_key(sta);
    if (!slot) {
      slot = dot11_sta_inactive_key(sta);
      // The slot is emptied before the new key is tried, so a failure leaves it without a key
      // while the active slot is untouched.
      dot11_cipher_free(slot);
      if (dot11_cipher_init(slot, key, key_size, index, suite, spp) != 0)
        return -1;
      dot11_hmac_flush_defrag__(sta);
      restart_reordering(sta);
    }
    log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "Installing %s unicast key #%u for STA " MAC_FMT, HMAC_BSSID(bss), slot->name,
            index, MAC_ARGS(sta->mib.sta));
    sta->mib.pairwise_cipher.set(suite);
    return 0;
  }
  // Group key indexes 1 and 2 map to slots 0 and 1; the check keeps index - 1 inside the
  // two-element array.
  if (index != 1 && index != 2) {
    log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Invalid key index %u", HMAC_BSSID(bss), index);
    errno = EINVAL;
    return -1;
  }
  struct dot11_cipher *slot = &s->keys[index - 1];
  if (!same_key(slot, suite, index, key, key_size)) {
    dot11_cipher_free(slot);
    if (dot11_cipher_init(slot, key, key_size, index, suite, spp) != 0)
      return -1;
    dot11_hmac_flush_defrag__(sta);
    restart_reordering(sta);
  }
  // Only a key that is in place becomes the active one: a refused key
  // leaves the group key in use active.
  s->state = static_cast<u8>((s->state & ~DOT11_STA_ACTIVE_SLOT) | (index == 2 ? DOT11_STA_ACTIVE_SLOT : 0));
  log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "Installing %s multicast key #%u", HMAC_BSSID(bss), slot->name, index);
  sta->mib.group_cipher.set(suite);
  bss->mib.group_cipher.set(suite);
  // Lets multicast through when the first group key arrives. On a later rekey the station is
  // already authorised and the call returns at once.
  dot11_hmac_authorize(sta);
  return 0;
}

void dot11_hmac_activate_key(struct dot11_hmac_sta *sta) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  if (dot11_sta_is_group(sta))
    return;
  // Both slots are looked up before the flag is flipped, since the helpers choose by that flag.
  // Freeing the old key leaves the inactive slot empty, so a second activation does not switch
  // back.
  struct dot11_cipher *next = dot11_sta_inactive_key(sta);
  if (next->installed) {
    struct dot11_cipher *old = dot11_sta_active_key(sta);
    s->state ^= DOT11_STA_ACTIVE_SLOT;
    log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "Activating %s unicast key #%u for STA " MAC_FMT, HMAC_BSSID(s->bss),
            next->name, next->index, MAC_ARGS(sta->mib.sta));
    dot11_cipher_free(old);
    dot11_hmac_flush_defrag__(sta);
  }
  // A station that is not associated (a fast transition activates its key
  // before the association) is authorised only when it associates.
  if (!(s->state & DOT11_STA_ASSOCIATED)) {
    log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "STA " MAC_FMT " authorized at its association", HMAC_BSSID(s->bss),
            MAC_ARGS(sta->mib.sta));
    s->state |= DOT11_STA_KEY_ACTIVATED;
    return;
  }
  dot11_hmac_authorize(sta);
}

// Looks at both slots because an old and a new key may share an index, and then both go. The
// station's authorisation and recorded cipher suite stay as they are.
void dot11_hmac_remove_key(struct dot11_hmac_sta *sta, u8 index) {
  for (auto &c : sta->_impl.keys) {
    if (!c.installed || c.index != index)
      continue;
    if (dot11_sta_is_group(sta))
      log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "Removing %s multicast key #%u", HMAC_BSSID(sta->_impl.bss), c.name, index);
    else
      log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "Removing %s unicast key #%u for STA " MAC_FMT, HMAC_BSSID(sta->_impl.bss),
              c.name, index, MAC_ARGS(sta->mib.sta));
    // An activation held for the association goes with the key it was
    // made for: a key installed later is not activated by it.
    if (&c == dot11_sta_active_key(sta))
      sta->_impl.state &= static_cast<u8>(~DOT11_STA_KEY_ACTIVATED);
    dot11_cipher_free(&c);
    dot11_hmac_flush_defrag__(sta);
  }
}

// Answers only for the active slot. The counter stands one ahead of the value reported: 5 gives 4,
// while 1 and 0 both give 0. If the index does not match, the sequence is set to 0 and errno to
// ENOENT.
int dot11_hmac_get_key_seq(struct dot11_hmac_sta *sta, u8 index, u64 *seq) {
  const struct dot11_cipher *c = dot11_sta_active_key(sta);
  if (!c->installed || c->index != index) {
    *seq = 0;
    errno = ENOENT;
    return -1;
  }
  *seq = c->tx_seq ? c->tx_seq - 1 : 0;
  return 0;
}

void dot11_hmac_count_cipher__(struct dot11_hmac_sta *sta, struct dot11_cipher *c) {
  using field = be32 dot11_cipher_counters::*;
  // This table and the counts below are paired by position, so a counter added or moved in one
  // must be treated alike in the other.
  static constexpr field fields[7] = {
      &dot11_cipher_counters::tkip_replays,   &dot11_cipher_counters::tkip_icv_errors,
      &dot11_cipher_counters::tkip_mic_failures, &dot11_cipher_counters::ccmp_replays,
      &dot11_cipher_counters::ccmp_decrypt_errors, &dot11_cipher_counters::bip_replays,
      &dot11_cipher_counters::bip_mic_failures};
  const u32 counts[7] = {c->tkip_replays, c->tkip_icv_errors, c->tkip_mic_failures, c->ccmp_replays,
                         c->ccmp_decrypt_errors, c->bip_replays, c->bip_mic_failures};
  for (int i = 0; i < 7; i++) {
    (sta->mib.ciphers.*fields[i]).add(counts[i]);
    (sta->_impl.bss->mib.ciphers.*fields[i]).add(counts[i]);
  }
  // Cleared after being added, so the next call adds only new errors.
  c->tkip_replays = c->tkip_icv_errors = c->tkip_mic_failures = 0;
  c->ccmp_replays = c->ccmp_decrypt_errors = c->bip_replays = c->bip_mic_failures = 0;
}

// ---- A-MSDU in A-MPDU ----

static bool amsdu_possible(const struct dot11_hmac_sta *sta) {
  return (sta->_impl.bss->mib.flags & DOT11_HMAC_AMSDU) && (sta->mib.flags & DOT11_HSTA_AMSDU);
}

void dot11_hmac_amsdu_supported(struct dot11_hmac_sta *sta, unsigned tid) {
  if (!amsdu_possible(sta) || tid >= DOT11_HMAC_QOS_TIDS)
    return;
  u16 bit = static_cast<u16>(1u << tid);
  if (!(sta->_impl.amsdu_supported & bit))
    log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "A-MSDU in A-MPDU aggregation supported on TID %u for STA " MAC_FMT,
            HMAC_BSSID(sta->_impl.bss), tid, MAC_ARGS(sta->mib.sta));
  sta->_impl.amsdu_supported |= bit;
}

// Copies the TID's supported bit to its enabled bit, so it can also disable. For TID 3 the bit is
// 8: if it is not supported, an enabled mask of 0xffff becomes 0xfff7.
void dot11_hmac_amsdu_enable(struct dot11_hmac_sta *sta, unsigned tid) {
  if (!amsdu_possible(sta) || tid >= DOT11_HMAC_QOS_TIDS)
    return;
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  u16 bit = static_cast<u16>(1u << tid);
  u16 want = s->amsdu_supported & bit;
  if ((s->amsdu_enabled & bit) == want)
    return;
  s->amsdu_enabled = static_cast<u16>((s->amsdu_enabled & ~bit) | want);
  log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "A-MSDU in A-MPDU aggregation %s on TID %u for STA " MAC_FMT,
          HMAC_BSSID(s->bss), want ? "enabled" : "disabled", tid, MAC_ARGS(sta->mib.sta));
}

// ---- Parking ----

static void park_release(struct dot11_hmac_sta *sta, struct packet *p) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  list_remove(&p->queue);
  s->parked_frames--;
  s->parked_bytes -= p->length;
}

static void park_discard(struct dot11_hmac_sta *sta, struct packet *p) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  log_msg(3, MOD_LIBWLANMAC, HMAC_FMT "Discarding frame from un%s STA " MAC_FMT " age %u ms", HMAC_BSSID(s->bss),
          (s->state & DOT11_STA_ASSOCIATED) ? "authorized" : "associated", MAC_ARGS(sta->mib.sta),
          clock_ms() - DOT11_TAG(p)->time);
  park_release(sta, p);
  packet_free(p);
}

// Takes its own reference, as the receive chain only borrows the packet. The new frame is added
// first and the oldest then dropped, so a 17th frame pushes out the first.
void dot11_hmac_buffer_frame(struct dot11_hmac_sta *sta, struct packet *p) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Buffering frame from un%s STA " MAC_FMT, HMAC_BSSID(s->bss),
          (s->state & DOT11_STA_ASSOCIATED) ? "authorized" : "associated", MAC_ARGS(sta->mib.sta));
  packet_retain(p);
  list_insert_tail(&s->parked, &p->queue);
  s->parked_frames++;
  s->parked_bytes += p->length;
  if (s->parked_frames > DOT11_HMAC_PARK_MAX)
    park_discard(sta, list_entry(list_head(&s->parked), struct packet, queue));
  // A running timer is left alone because it belongs to an older frame; the callback rearms it for
  // those that follow.
  if (!timer_ispending(&s->park_timer))
    s->bss->ops.timer_start(s->bss, &s->park_timer, DOT11_PARK_TIMEOUT, dot11_hmac_buffer_frame_cb);
}

void dot11_hmac_buffer_frame_cb(struct timer *timer) {
  struct dot11_hmac_sta *sta = container_of(timer, struct dot11_hmac_sta, _impl.park_timer);
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  u32 now = clock_ms();
  for (unsigned n = 0; !list_isempty(&s->parked) && n <= DOT11_HMAC_PARK_MAX; n++) {
    struct packet *p = list_entry(list_head(&s->parked), struct packet, queue);
    // Unsigned subtraction stays right when the millisecond clock wraps: 50 - 4294967246 gives
    // 100.
    u32 age = now - DOT11_TAG(p)->time;
    // Frames are parked in order of arrival, so the first one still young enough ends the search.
    // At an age of 400 ms the timer is set for the remaining 600.
    if (age < DOT11_PARK_TIMEOUT) {
      s->bss->ops.timer_start(s->bss, &s->park_timer, DOT11_PARK_TIMEOUT - age, dot11_hmac_buffer_frame_cb);
      return;
    }
    park_discard(sta, p);
  }
}

void dot11_hmac_dispatch_frames(struct dot11_hmac_sta *sta) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  stop_timer(sta, &s->park_timer);
  // Frames parked again while replaying go behind the ones taken now.
  struct list batch;
  list_init(&batch);
  // The whole queue moves to a local list, and the counters are zeroed with it. Otherwise a frame
  // parked again during the replay would be picked up by this same loop, which might never end.
  list_splice_tail(&batch, &s->parked);
  list_init(&s->parked);
  s->parked_frames = 0;
  s->parked_bytes = 0;
  while (!list_isempty(&batch)) {
    struct packet *p = list_entry(list_pop_head(&batch), struct packet, queue);
    log_msg(2, MOD_LIBWLANMAC, HMAC_FMT "Processing buffered frame from STA " MAC_FMT " age %u ms",
            HMAC_BSSID(s->bss), MAC_ARGS(sta->mib.sta), clock_ms() - DOT11_TAG(p)->time);
    dot11_hmac_rx_chain(sta, p, nullptr, false);
    // Gives back the reference taken when the frame was parked. A frame parked again meanwhile has
    // gained a new one and survives this.
    packet_free(p);
  }
}

// The key cache: its tables and entries, the R0KH machine that derives
// PMKs and PMK-R0s and pushes PMK-R1s into the station records attached to
// it, and the interim R1KHs of Fast BSS Transition over the DS.
#include "wlan/auth_cache.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "text.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_keys.h"

namespace {

// __VA_OPT__ drops the comma when a message has no arguments after its format, so such calls still
// compile.
#define R0KH_LOG(level, fmt, ...) log_msg((level), MOD_LIBWLANMAC, fmt __VA_OPT__(, ) __VA_ARGS__)
#define NAME_FMT "%08x%08x%08x%08x"
#define NAME_ARGS(n) word(n, 0), word(n, 1), word(n, 2), word(n, 3)

// A count that reaches this value is stuck: take() stops raising it and dot11_cache_put_entry()
// stops lowering it. The true number of holders is then unknown, so the entry is never freed, and
// lookup and store both refuse it.
constexpr u16 REFS_SATURATED = 0xFFFF;
constexpr size_t ETH_HDR = 14;
// Room for an identity in a log line, every byte escaped as \xNN.
constexpr u32 IDENTITY_SHOWN = 4 * DOT11_CACHE_IDENTITY_MAX + 1;

// Reads the i-th group of four bytes, high byte first, so that a 16-byte name prints in byte
// order: 01 02 03 04 becomes 01020304.
unsigned word(const u8 *n, int i) {
  return static_cast<unsigned>(n[4 * i]) << 24 | n[4 * i + 1] << 16 | n[4 * i + 2] << 8 | n[4 * i + 3];
}

bool is_psk(u32 akm) {
  return akm == DOT11_AKM_WPA_PSK || akm == DOT11_AKM_PSK || akm == DOT11_AKM_FT_PSK || akm == DOT11_AKM_PSK_SHA256;
}
bool is_ft(u32 akm) { return akm == DOT11_AKM_FT_8021X || akm == DOT11_AKM_FT_PSK; }
bool is_cacheable(u32 akm) {
  return akm == DOT11_AKM_8021X || akm == DOT11_AKM_FT_8021X || akm == DOT11_AKM_8021X_SHA256;
}
bool is_sha1_rsn(u32 akm) { return akm == DOT11_AKM_8021X || akm == DOT11_AKM_PSK; }
bool is_sha256_rsn(u32 akm) { return akm == DOT11_AKM_8021X_SHA256 || akm == DOT11_AKM_PSK_SHA256; }
bool is_wpa(u32 akm) { return akm == DOT11_AKM_WPA_8021X || akm == DOT11_AKM_WPA_PSK; }
// Zero stands for "not specified" on either side and matches anything. An entry whose cipher is
// still 0 therefore fits a request for any cipher.
bool compatible(u32 a, u32 b) { return a == 0 || b == 0 || a == b; }

const u8 ZERO_NAME[16] = {};

// Takes a table's link, which may be null, so that a lookup result can be passed in untested.
struct dot11_cache_entry *entry_of_id(struct hashlink *l) {
  return l ? container_of(l, struct dot11_cache_entry, by_id) : nullptr;
}
struct dot11_cache_entry *entry_of_name(struct hashlink *l) {
  return l ? container_of(l, struct dot11_cache_entry, by_name) : nullptr;
}
// The ring node sits in a multitable_link, itself wrapped by the counting cmultitable_link inside
// the entry, hence three steps outwards. The ring pointer must not be null.
struct dot11_cache_entry *entry_of_sta(struct list *ring) {
  return container_of(container_of(container_of(ring, struct multitable_link, ring), struct cmultitable_link, link),
                      struct dot11_cache_entry, by_sta);
}
struct dot11_cache_entry *entry_of_identity(struct list *ring) {
  return container_of(container_of(container_of(ring, struct multitable_link, ring), struct cmultitable_link, link),
                      struct dot11_cache_entry, by_identity);
}

// The by_id link answers for all four tables, because storing and unlinking treat them as one
// unit. An entry must not stay in another table once it has left by_id.
bool in_tables(const struct dot11_cache_entry *e) { return hashlink_used(&e->by_id); }

void take(struct dot11_cache_entry *e) {
  if (e->refcount < REFS_SATURATED)
    e->refcount++;
}

// Head of the station group of a key, or null.
struct cmultitable_link *sta_group(struct dot11_cache *cache, const u8 *sta) {
  // The lookup yields the inner link of the group's first entry. The member count is kept in the
  // wrapper around it, which is what callers need.
  struct multitable_link *h = multitable_lookup_key(cache->by_sta, sta);
  return h ? container_of(h, struct cmultitable_link, link) : nullptr;
}
struct cmultitable_link *identity_group(struct dot11_cache *cache, const char *identity) {
  struct multitable_link *h = multitable_lookup_key(cache->by_identity, identity);
  return h ? container_of(h, struct cmultitable_link, link) : nullptr;
}

// Unlink from all four tables (the tables' reference stays with the caller).
void unlink_entry(struct dot11_cache *cache, struct dot11_cache_entry *e) {
  hashtable_remove(cache->by_id, &e->by_id);
  hashtable_remove(cache->by_name, &e->by_name);
  cmultitable_remove(cache->by_sta, &e->by_sta);
  // Mirrors dot11_cache_store_entry(), which enters an entry here only if it has an identity. The
  // identity must therefore not change while the entry is stored.
  if (e->identity)
    cmultitable_remove(cache->by_identity, &e->by_identity);
}

// Seconds of life an entry must still have to be worth using: the longer of the handshake retries
// and the reassociation deadline. With both update counts at 3 the retries give 2 * (3 + 2 * 3) =
// 18; a deadline of 1000 TU is 1024 ms, cut to 1 second, so the margin is 18.
u32 lifetime_margin(const struct dot11_auth_config *c) {
  u32 margin = 2u * (c->dot11RSNAConfigGroupUpdateCount + 2u * c->dot11RSNAConfigPairwiseUpdateCount);
  const u32 deadline = dot11_reassoc_deadline_ms(c->dot11FTReassociationDeadline);
  const u32 seconds = deadline == 0xFFFFFFFFu ? 4294967u : deadline / 1000;
  return seconds > margin ? seconds : margin;
}

const char *entry_kind(const struct dot11_cache_entry *e) { return is_ft(e->akm) ? "PMKR0Name" : "PMKID"; }

// Gives back the R0KH's own reference. A stored entry lives on through the tables' reference; an
// entry that was never stored, such as a PSK one, is wiped and freed here.
void drop_work(struct dot11_r0kh *r0kh) {
  if (r0kh->PMK_R0_SA) {
    dot11_cache_put_entry(r0kh->PMK_R0_SA);
    r0kh->PMK_R0_SA = nullptr;
  }
}

void delete_pae(struct dot11_r0kh *r0kh) {
  struct dot1x_auth *pae = r0kh->dot1x;
  if (!pae)
    return;
  // The pointer is cleared before the destroy call, so code reached from there already finds an
  // R0KH without a PAE and a nested call does nothing.
  r0kh->dot1x = nullptr;
  const struct dot11_cache *cache = r0kh->cache;
  cache->pae_ops->destroy(cache->pae_user, r0kh, pae);
}

// Without a PAE the result is all zero, so callers can test msk or session_timeout without looking
// at dot1x first.
struct dot11_cache_pae pae_outcome(const struct dot11_r0kh *r0kh) {
  struct dot11_cache_pae out{};
  if (r0kh->dot1x)
    r0kh->cache->pae_ops->outcome(r0kh->dot1x, &out);
  return out;
}

// Shrink an entry to the length of its identity; the old allocation stays
// when shrinking fails.
struct dot11_cache_entry *trim_entry(struct dot11_cache_entry *e) {
  // The entry may move in memory, so nobody else may point at it: it must be in no table, and the
  // caller must hold the one reference and take over the returned pointer.
  assert(!hashlink_used(&e->by_id) && e->refcount == 1);
  const size_t n = strnlen(e->identity_text, e->identity_room);
  if (n >= e->identity_room)
    return e;
  const size_t old_size = sizeof *e + e->identity_room;
  // identity_room does not count the terminator, for which the struct itself has the byte. With
  // room 10 and an identity of 4, the wipe below covers text bytes 5 to 10, six bytes, and leaves
  // the terminator at 4 alone.
  const size_t new_size = sizeof *e + n;
  // Clear the tail first: realloc may free it without wiping it.
  secure_memzero(e->identity_text + n + 1, old_size - new_size);
  auto *t = static_cast<struct dot11_cache_entry *>(realloc(e, new_size));
  if (!t)
    return e;
  // The links point at themselves while unused: make them point at the
  // new place.
  hashlink_init(&t->by_id);
  hashlink_init(&t->by_name);
  cmultitable_link_init(&t->by_sta);
  cmultitable_link_init(&t->by_identity);
  t->identity_room = static_cast<u32>(n);
  // identity points into the entry's own text, so after a move it would still aim at the old
  // block.
  t->identity = n ? t->identity_text : nullptr;
  return t;
}

// ---- R0KH states

void state_cleanup(struct dot11_r0kh *r0kh) {
  // Ends the current work and forgets the request, pending request flags included. After a failure
  // the one flag left is RESULT_FAILED, for the records to read; after a plain reset none is left.
  drop_work(r0kh);
  memset(r0kh->name, 0, sizeof r0kh->name);
  memset(r0kh->r1kh_id, 0, sizeof r0kh->r1kh_id);
  r0kh->cipher = r0kh->akm = 0;
  r0kh->flags = 0;
  if (r0kh->internal & DOT11_R0KH_FAILED)
    r0kh->flags |= DOT11_R0KH_RESULT_FAILED;
  // Must be cleared here: dot11_r0kh_step() chooses cleanup for as long as this bit is set.
  r0kh->internal &= static_cast<u8>(~DOT11_R0KH_FAILED);
}

// The name the request found the entry by: an FT entry's PMKR0Name, else
// a PMKID (the entry's own, or one the scan recomputed for the requesting
// AP). by_kind names it after the entry's AKM alone.
void log_hit(struct dot11_r0kh *r0kh, const struct dot11_cache_entry *e, bool by_kind) {
  const bool by_name = is_ft(e->akm) && (by_kind || memcmp(e->pmkid, r0kh->name, 16) != 0);
  R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " cache hit for %s " NAME_FMT, DOT11_MAC_ARGS(r0kh->sta),
           by_name ? "PMKR0Name" : "PMKID", NAME_ARGS(r0kh->name));
}

// Finds or starts the key for a new request. There are three outcomes: a cached entry, a blank
// entry to be filled from the configured PSK, or a blank entry plus a PAE whose MSK will fill it
// later.
void state_auth(struct dot11_r0kh *r0kh) {
  struct dot11_cache *cache = r0kh->cache;
  // The PAE and the entry of an earlier request go first; otherwise the old exchange could deliver
  // its key into the new request and the old reference would leak.
  delete_pae(r0kh);
  drop_work(r0kh);
  // The AP address asked for is the starting value. dot11_r0kh_recv_eapol() may replace it with
  // the address the station really sends to, and the PMKID is later derived over the result.
  memcpy(r0kh->eapol_src, r0kh->r1kh_id, 6);
  if (struct dot11_cache_entry *e = dot11_cache_lookup(r0kh, r0kh->name, r0kh->akm, r0kh->cipher)) {
    log_hit(r0kh, e, false);
    // A hit is always the station's own entry: it moves to the tail of the
    // station's group, the last to be evicted.
    if (in_tables(e)) {
      cmultitable_remove(cache->by_sta, &e->by_sta);
      cmultitable_append(cache->by_sta, &e->by_sta);
    }
    // The reference taken by the lookup passes to the R0KH; drop_work() gives it back.
    r0kh->PMK_R0_SA = e;
    r0kh->internal |= DOT11_R0KH_CACHE_HIT;
  } else if (is_psk(r0kh->akm)) {
    // No room for an identity is needed, as a PSK has none. Such an entry is not cacheable, so it
    // lives only until the push is done.
    r0kh->PMK_R0_SA = dot11_cache_new_entry(r0kh->sta, r0kh->akm, 0);
  } else {
    // If both request bits are set, the request counts as a full start, not as a
    // pre-authentication.
    const bool preauth = !(r0kh->flags & DOT11_R0KH_REQ_START);
    if (!preauth) {
      R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " starting 802.1X authentication", DOT11_MAC_ARGS(r0kh->sta));
      r0kh->eapol_type = DOT11_ETHERTYPE_EAPOL;
    } else {
      R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " starting 802.1X pre-authentication", DOT11_MAC_ARGS(r0kh->sta));
      r0kh->eapol_type = DOT11_ETHERTYPE_PREAUTH;
    }
    // The identity is known only when the exchange ends, so the largest size is reserved now and
    // trim_entry() cuts it down later.
    r0kh->PMK_R0_SA = dot11_cache_new_entry(r0kh->sta, r0kh->akm, DOT11_CACHE_IDENTITY_MAX);
    if (cache->pae_ops && cache->radius) {
      r0kh->dot1x = cache->pae_ops->create(cache->pae_user, r0kh, !preauth);
    } else {
      R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " cannot start 802.1X %sauthentication without a RADIUS client",
               DOT11_MAC_ARGS(r0kh->sta), preauth ? "pre-" : "");
    }
    if (!r0kh->dot1x)
      r0kh->internal |= DOT11_R0KH_FAILED;
    // Frames from the PAE leave through the station record of the AP that the request names, so
    // that record becomes the route.
    list_foreach(l, &r0kh->r1khs) {
      struct dot11_rsna *rsna = list_entry(l, struct dot11_rsna, r1khs_link);
      if (memcmp(rsna->auth->config.dot11BSSID, r0kh->r1kh_id, 6) == 0) {
        r0kh->route = rsna;
        break;
      }
    }
  }
  if (!r0kh->PMK_R0_SA)
    r0kh->internal |= DOT11_R0KH_FAILED;
  const bool start = r0kh->flags & DOT11_R0KH_REQ_START;
  // The request is used up. Left set, either bit would send the step straight back into this state
  // on its next pass.
  r0kh->flags &= static_cast<u8>(~(DOT11_R0KH_REQ_START | DOT11_R0KH_REQ_PREAUTH));
  // Only a start ends with a push to the station records. A pre-authentication stops in the idle
  // state once its key is in the cache.
  if (start)
    r0kh->internal |= DOT11_R0KH_PUSH_PENDING;
  else
    r0kh->internal &= static_cast<u8>(~DOT11_R0KH_PUSH_PENDING);
}

// Fills the entry prepared by state_auth() from the PSK or the MSK, sets its lifetime, and puts it
// into the tables if its AKM can be cached. Everything the tables use as a key must be final
// before the store.
void state_calc_pmk_r0(struct dot11_r0kh *r0kh) {
  struct dot11_cache *cache = r0kh->cache;
  const struct dot11_auth_config *c = &cache->config;
  struct dot11_cache_entry *e = r0kh->PMK_R0_SA;
  if (!e)
    return;
  const u32 akm = r0kh->akm;
  const u8 *aa = r0kh->eapol_src, *spa = r0kh->sta;
  const u8 *secret = c->dot11RSNAConfigPSKValue;
  const bool dot1x = !is_psk(akm);
  const struct dot11_cache_pae pae = pae_outcome(r0kh);
  if (dot1x) {
    // For 802.1X the step enters this state only after the PAE has reported an MSK, so a missing
    // one is a programming error.
    assert(r0kh->dot1x && pae.msk && "dot1x");
    if (pae.identity && *pae.identity) {
      dot11_cache_set_identity(e, pae.identity);
      // Trimming may move the entry, so the local pointer and the R0KH's must both follow.
      e = r0kh->PMK_R0_SA = trim_entry(e);
    }
    // FT takes the second 256 bits of the MSK as XXKey, the others the first.
    secret = is_ft(akm) ? pae.msk + 32 : pae.msk;
  }
  u32 lifetime;
  if (is_ft(akm)) {
    // An FT entry has two different names: the PMKID, derived from the XXKey and both addresses,
    // leads to it through by_id, and the PMKR0Name through by_name.
    dot11_derive_pmkid(e->pmkid, secret, aa, spa);
    dot11_derive_pmkr0(e->key, e->name, c->dot11DesiredSSID, c->ssid_length, c->dot11FTMobilityDomainID,
                       c->dot11FTR0KeyHolderID, c->r0kh_id_length, secret, spa);
    lifetime = c->dot11FTR0KeyLifetime;
  } else if (is_sha1_rsn(akm) || is_sha256_rsn(akm)) {
    dot11_derive_pmk(e->key, secret);
    if (is_sha1_rsn(akm))
      dot11_derive_pmkid(e->pmkid, e->key, aa, spa);
    else
      dot11_derive_pmkid_sha256(e->pmkid, e->key, aa, spa);
    // Outside FT there is just the PMKID, so both name tables hold the entry under the same 16
    // bytes.
    memcpy(e->name, e->pmkid, 16);
    lifetime = c->dot11RSNAConfigPMKLifetime;
  } else if (is_wpa(akm)) {
    dot11_derive_pmk(e->key, secret);
    // WPA has no PMKID. A zero name counts as "no name" in lookups, and these AKMs are not
    // cacheable, so the zeros never become a table key.
    memset(e->pmkid, 0, 16);
    memset(e->name, 0, 16);
    lifetime = c->dot11RSNAConfigPMKLifetime;
  } else {
    lifetime = 0;
  }
  // This decides whether DOT11_PMKSA_LIFETIME is set on the pushed records. Configured lifetimes
  // set it. A session timeout from the PAE replaces the lifetime and brings its own choice: 3600
  // with reauth false keeps 3600 seconds but leaves the flag off.
  bool reauth = true;
  if (dot1x && pae.session_timeout) {
    lifetime = pae.session_timeout;
    reauth = pae.reauth;
  }
  if (!lifetime)
    reauth = true;
  if (reauth)
    e->flags = static_cast<u8>(e->flags | DOT11_CACHE_ENTRY_REAUTH);
  else
    e->flags = static_cast<u8>(e->flags & ~DOT11_CACHE_ENTRY_REAUTH);
  // Zero means no limit was given. It is stored as the largest signed 32-bit value, about 68 years
  // in seconds, so that the age checks need no special case.
  e->lifetime = lifetime ? lifetime : 0x7FFFFFFF;
  e->created = dot11_cache_now();
  e->akm = akm;
  // The R0KH remembers the name so that a later FT request can find this entry again after the
  // push has dropped the work pointer.
  memcpy(r0kh->name, e->name, 16);
  if (is_ft(akm))
    R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " derived PMK-R0 with PMKR0Name " NAME_FMT " lifetime %us",
             DOT11_MAC_ARGS(r0kh->sta), NAME_ARGS(e->name), e->lifetime);
  else
    R0KH_LOG(1, "PMKSA cache " DOT11_MAC_FMT " derived PMK with lifetime %us", DOT11_MAC_ARGS(r0kh->sta),
             e->lifetime);
  // A new PMK-R0 takes the place of one the station already has under the same AKM. The old one is
  // released before the new one is stored, so they do not both count against the station's limit.
  if (is_ft(akm))
    if (struct cmultitable_link *head = sta_group(cache, r0kh->sta)) {
      struct list *first = &head->link.ring;
      struct list *l = first;
      do {
        struct dot11_cache_entry *old = entry_of_sta(l);
        if (old != e && old->akm == akm) {
          R0KH_LOG(1, "Replacing PMKR0Name " NAME_FMT " for R0KH " DOT11_MAC_FMT " age %us", NAME_ARGS(old->name),
                   DOT11_MAC_ARGS(r0kh->sta), dot11_cache_now() - old->created);
          dot11_cache_release_entry(cache, old);
          // Leaving at once is required: the release has unlinked this node and may have freed it,
          // so its _next must not be followed.
          break;
        }
        l = l->_next;
      } while (l != first);
    }
  // The store takes a reference of its own, and the R0KH keeps its one for the push. AKMs that
  // cannot be cached are turned away there and live on this reference alone.
  if (!in_tables(e))
    dot11_cache_store_entry(cache, e);
  // Comes last because secret and pae.identity may point into memory that belongs to the PAE.
  delete_pae(r0kh);
}

// Every new key passes through here after it is stored, so this is where the cache limits are
// applied. Even if the eviction picks the current entry, the R0KH's reference keeps it alive for
// the push.
void state_idle(struct dot11_r0kh *r0kh) {
  if (r0kh->PMK_R0_SA)
    dot11_cache_evict(r0kh->cache, r0kh->PMK_R0_SA);
}

// Reached with the entry still in hand after a start, or with none for an FT request, in which
// case the entry is looked up by the name in the request.
void state_calc_pmk_r1(struct dot11_r0kh *r0kh) {
  const bool looked_up = !r0kh->PMK_R0_SA;
  if (looked_up) {
    r0kh->PMK_R0_SA = dot11_cache_lookup(r0kh, r0kh->name, r0kh->akm, r0kh->cipher);
    if (!r0kh->PMK_R0_SA) {
      // With FAILED set, the step's next pass goes to cleanup and not to the push, which needs an
      // entry.
      r0kh->internal |= DOT11_R0KH_FAILED;
      return;
    }
  }
  struct dot11_cache_entry *e = r0kh->PMK_R0_SA;
  if (r0kh->flags & DOT11_R0KH_REQ_FT)
    R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " starting FT transition authentication", DOT11_MAC_ARGS(r0kh->sta));
  if (looked_up)
    log_hit(r0kh, e, true);
  // An entry is bound to the first cipher it is used with; from then on a lookup that names a
  // different cipher gets nothing.
  if (e->cipher == 0)
    e->cipher = r0kh->cipher;
  // Marks a key that is being used again after its first derivation. The push turns the mark into
  // DOT11_PMKSA_CACHED on the station records.
  if ((r0kh->internal & DOT11_R0KH_CACHE_HIT) || (r0kh->flags & DOT11_R0KH_REQ_FT))
    e->flags |= DOT11_CACHE_ENTRY_USED;
  // These bits and REQ_FT are the reasons to leave the idle state. Unless they are cleared, the
  // machine would go round from idle to push again until the guard in the step stops it.
  r0kh->internal &= static_cast<u8>(~(DOT11_R0KH_PUSH_PENDING | DOT11_R0KH_CACHE_HIT));
  r0kh->flags &= static_cast<u8>(~DOT11_R0KH_REQ_FT);
}

// Hands the key to each station record attached to this R0KH, not just to the one that asked. The
// names and, under FT, the key itself depend on the AP's address and are derived anew for each
// record.
void state_push(struct dot11_r0kh *r0kh) {
  assert(r0kh->PMK_R0_SA);
  const struct dot11_cache_entry *e = r0kh->PMK_R0_SA;
  const u32 age = dot11_cache_now() - e->created;
  list_foreach(l, &r0kh->r1khs) {
    struct dot11_rsna *rsna = list_entry(l, struct dot11_rsna, r1khs_link);
    struct dot11_pmksa *sa = &rsna->pmksa;
    const u8 *r1kh_id = rsna->auth->config.dot11BSSID;
    if (is_ft(e->akm)) {
      // Each AP gets a PMK-R1 of its own, bound to its BSSID and the station. The PMK-R0 itself
      // stays in the cache entry and is not copied into a record.
      dot11_derive_pmkr1(sa->key, e->key, r1kh_id, r0kh->sta);
      dot11_derive_pmkr1name(sa->pmkr1name, e->name, r1kh_id, r0kh->sta);
      memcpy(sa->pmkid, e->pmkid, 16);
      memcpy(rsna->pmkr0name, e->name, 16);
    } else if (is_sha1_rsn(e->akm) || is_sha256_rsn(e->akm)) {
      // Without FT all APs share the PMK, but a PMKID covers the AP's address, so the entry's own
      // PMKID would be wrong for any AP but the one it was made at.
      memcpy(sa->key, e->key, 32);
      if (is_sha1_rsn(e->akm))
        dot11_derive_pmkid(sa->pmkid, sa->key, r1kh_id, r0kh->sta);
      else
        dot11_derive_pmkid_sha256(sa->pmkid, sa->key, r1kh_id, r0kh->sta);
      memcpy(sa->pmkr1name, sa->pmkid, 16);
    } else {
      memcpy(sa->key, e->key, 32);
      memset(sa->pmkid, 0, 16);
      memset(sa->pmkr1name, 0, 16);
    }
    // What is left of the lifetime: 3600 at age 100 gives 3500. At age 4000 the unsigned
    // difference would wrap to 4294966896, so an entry past its end gives 0.
    sa->lifetime = age > e->lifetime ? 0 : e->lifetime - age;
    sa->cipher = e->cipher;
    sa->akm = e->akm;
    u8 flags = is_psk(e->akm) ? DOT11_PMKSA_CACHED : (e->flags & DOT11_CACHE_ENTRY_USED ? DOT11_PMKSA_CACHED : 0);
    if (e->flags & DOT11_CACHE_ENTRY_REAUTH)
      flags |= DOT11_PMKSA_LIFETIME;
    sa->flags = flags;
    // The record owns its copy of the identity on the heap. The old copy is wiped and freed before
    // the pointer is replaced; if strdup() fails, the record simply has no identity.
    if (sa->identity) {
      secure_memzero(sa->identity, strlen(sa->identity));
      free(sa->identity);
      sa->identity = nullptr;
    }
    if (e->identity)
      sa->identity = strdup(e->identity);
    if (is_ft(e->akm))
      R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " derived PMK-R1 with PMKR1Name " NAME_FMT " for R1KH " DOT11_MAC_FMT
               " lifetime %us", DOT11_MAC_ARGS(r0kh->sta), NAME_ARGS(sa->pmkr1name), DOT11_MAC_ARGS(r1kh_id),
               sa->lifetime);
    else if (!is_wpa(e->akm))
      R0KH_LOG(1, "PMKSA cache " DOT11_MAC_FMT " derived PMK with PMKID " NAME_FMT " for BSS " DOT11_MAC_FMT
               " lifetime %us", DOT11_MAC_ARGS(r0kh->sta), NAME_ARGS(sa->pmkid), DOT11_MAC_ARGS(r1kh_id),
               sa->lifetime);
    else
      R0KH_LOG(1, "PMKSA cache " DOT11_MAC_FMT " derived PMK for BSS " DOT11_MAC_FMT " lifetime %us",
               DOT11_MAC_ARGS(r0kh->sta), DOT11_MAC_ARGS(r1kh_id), sa->lifetime);
  }
  // The work is done, so the reference goes back. A later FT request then starts from a fresh
  // lookup, which checks the expiry again.
  drop_work(r0kh);
  r0kh->flags |= DOT11_R0KH_RESULT_PUSHED;
}

// Indexed by the state number, so the order must follow the DOT11_R0KH_ state constants and agree
// with state_names. Slot 0 is empty because the step uses 0 for "stay where you are".
void (*const state_handlers[])(struct dot11_r0kh *) = {
    nullptr, state_auth, state_calc_pmk_r0, state_idle, state_calc_pmk_r1, state_cleanup, state_push,
};
const char *const state_names[] = {
    "",          "FT_R0_AUTH",          "CALC_PMK_R0",         "CALC_PMK_R0_IDLE",
    "CALC_PMK_R1", "FT_R0_AUTH_CLEANUP", "FT_PMK_R1_SA_PUSH",
};

// The interim operations: only the two status slots.
int interim_authenticated_cb(struct dot11_rsna *rsna) {
  // The record is embedded in the interim, which is how the callback gets from one to the other.
  // Moving it to the tail with a fresh time keeps the stalest interim at the head, where pruning
  // looks.
  struct dot11_r1kh_interim *in = container_of(rsna, struct dot11_r1kh_interim, rsna);
  list_remove(&in->link);
  list_insert_tail(&in->r0kh->interims, &in->link);
  in->last_used = clock_ms();
  return 0;
}
int interim_deauthenticated_cb(struct dot11_rsna *rsna) {
  struct dot11_r1kh_interim *in = container_of(rsna, struct dot11_r1kh_interim, rsna);
  list_remove(&in->link);
  list_insert_head(&in->r0kh->interims, &in->link);
  // Dated back by 0x7FFFFFFF ms, about 24.8 days, and put at the head: the next prune sees an
  // interim long out of use and removes it.
  in->last_used = clock_ms() - 0x7FFFFFFFu;
  return 0;
}
const struct dot11_auth_ops INTERIM_OPS = {
    .send_ether = nullptr,
    .send_dot11 = nullptr,
    .authenticated = interim_authenticated_cb,
    .deauthenticated = interim_deauthenticated_cb,
    .associate = nullptr,
    .disassociate = nullptr,
    .authorized = nullptr,
    .deauthorized = nullptr,
    .install_key = nullptr,
    .activate_key = nullptr,
    .remove_key = nullptr,
    .get_key_tsc = nullptr,
    .get_inactivity = nullptr,
    .timer_start = nullptr,
    .timer_stop = nullptr,
};

// Called by the by_id table for entries it drops while clearing; the release also takes them out
// of the other three tables.
void release_cb(void *data, void *object) {
  auto *cache = static_cast<struct dot11_cache *>(data);
  dot11_cache_release_entry(cache, static_cast<struct dot11_cache_entry *>(object));
}

}  // namespace

// Whole seconds from the shared clock, which is read here only if it has never been set. Otherwise
// the time is as recent as the last clock_update().
u32 dot11_cache_now() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_now.sec);
}

// A TU is 1024 microseconds; adding 500 rounds to the nearest millisecond, so 1000 TU gives 1024
// ms. From 0xF9FFFFFF on, the rounded result would be 0xFFFFFFFF or more, so the function returns
// that value, which callers read as "no deadline".
u32 dot11_reassoc_deadline_ms(u32 tu) {
  if (tu >= 0xF9FFFFFFu)
    return 0xFFFFFFFFu;
  return static_cast<u32>((u64{tu} * 1024 + 500) / 1000);
}

int dot11_cache_tables_init(struct dot11_cache *cache) {
  using E = struct dot11_cache_entry;
  // The tables find a key by its distance from the link and not from the start of the struct. The
  // distance may be negative, hence the signed arithmetic.
  const int id_key = static_cast<int>(offsetof(E, pmkid)) - static_cast<int>(offsetof(E, by_id));
  const int name_key = static_cast<int>(offsetof(E, name)) - static_cast<int>(offsetof(E, by_name));
  const int sta_key = static_cast<int>(offsetof(E, sta)) - static_cast<int>(offsetof(E, by_sta));
  const int ident_key = static_cast<int>(offsetof(E, identity_text)) - static_cast<int>(offsetof(E, by_identity));
  const int r0kh_key =
      static_cast<int>(offsetof(struct dot11_r0kh, sta)) - static_cast<int>(offsetof(struct dot11_r0kh, link));
  struct hashtable_params id_params = hashtable_fixed_params;
  // Only by_id gets a release callback, because the four tables share one reference per entry. A
  // second callback would drop that reference twice.
  id_params.release = release_cb;
  id_params.release_data = cache;
  cache->by_id = hashtable_new(16, 0, id_key, offsetof(E, by_id), false, false, &id_params);
  cache->by_name = hashtable_new(16, 0, name_key, offsetof(E, by_name), false, false, nullptr);
  cache->by_sta = multitable_new(6, sta_key, offsetof(E, by_sta), false, false, nullptr);
  cache->by_identity = multitable_new(0, ident_key, offsetof(E, by_identity), true, true, nullptr);
  cache->r0khs = hashtable_new(6, 0, r0kh_key, offsetof(struct dot11_r0kh, link), false, false, nullptr);
  if (cache->by_id && cache->by_name && cache->by_sta && cache->by_identity && cache->r0khs)
    return 0;
  // If any table is missing, those already made are taken down again, so the caller sees all five
  // or none.
  dot11_cache_tables_fini(cache);
  return -1;
}

// The order matters: R0KHs go first because deleting one releases its entry through the tables,
// then the entries, then the empty tables themselves.
void dot11_cache_tables_fini(struct dot11_cache *cache) {
  if (!cache)
    return;
  if (cache->r0khs) {
    while (struct hashlink *l = hashtable_first(cache->r0khs)) {
      struct dot11_r0kh *r0kh = container_of(l, struct dot11_r0kh, link);
      // Records still attached are the owners'; they lose their R0KH here.
      while (!list_isempty(&r0kh->r1khs)) {
        struct dot11_rsna *rsna = list_entry(list_head(&r0kh->r1khs), struct dot11_rsna, r1khs_link);
        // dot11_r0kh_delete() insists on an empty record list. With its r0kh pointer cleared, a
        // record's later detach returns at once and does not touch freed memory.
        list_remove(&rsna->r1khs_link);
        rsna->r0kh = nullptr;
      }
      dot11_r0kh_delete(r0kh);
    }
  }
  // The release callback unlinks each entry from the other tables as well, so these are empty when
  // they are deleted below.
  if (cache->by_id)
    hashtable_clear(cache->by_id);
  hashtable_delete(cache->by_id);
  hashtable_delete(cache->by_name);
  multitable_delete(cache->by_sta);
  multitable_delete(cache->by_identity);
  hashtable_delete(cache->r0khs);
  cache->by_id = cache->by_name = cache->r0khs = nullptr;
  cache->by_sta = cache->by_identity = nullptr;
}

// Returns an entry in no table with one reference, the caller's, or null without memory. The
// identity text lies directly behind the struct in the same allocation, and identity_room must
// keep matching that size for the final wipe.
struct dot11_cache_entry *dot11_cache_new_entry(const u8 *sta, u32 akm, size_t identity_room) {
  if (identity_room > DOT11_CACHE_IDENTITY_MAX)
    identity_room = DOT11_CACHE_IDENTITY_MAX;
  auto *e = static_cast<struct dot11_cache_entry *>(calloc(1, sizeof(struct dot11_cache_entry) + identity_room));
  if (!e) {
    log_nomem(MOD_LIBWLANMAC);
    return nullptr;
  }
  hashlink_init(&e->by_id);
  hashlink_init(&e->by_name);
  cmultitable_link_init(&e->by_sta);
  cmultitable_link_init(&e->by_identity);
  memcpy(e->sta, sta, 6);
  e->akm = akm;
  e->created = dot11_cache_now();
  e->refcount = 1;
  e->identity_room = static_cast<u32>(identity_room);
  return e;
}

// Copies at most identity_room bytes and cuts the rest: with room 4, "alice" becomes "alic". A
// null or empty identity leaves the pointer null. The text is the key of by_identity, so it may be
// set only before the entry is stored.
void dot11_cache_set_identity(struct dot11_cache_entry *entry, const char *identity) {
  assert(!in_tables(entry));
  size_t n = identity ? strnlen(identity, entry->identity_room) : 0;
  memcpy(entry->identity_text, identity ? identity : "", n);
  entry->identity_text[n] = 0;
  entry->identity = n ? entry->identity_text : nullptr;
}

void dot11_cache_put_entry(struct dot11_cache_entry *entry) {
  if (!entry || entry->refcount == REFS_SATURATED)
    return;
  // A linked entry always has the tables' reference, so the count can reach zero only after it has
  // been unlinked.
  if (--entry->refcount == 0) {
    assert(!in_tables(entry));
    // Wipes the key and the identity text behind the struct before the memory goes back to the
    // heap.
    secure_memzero(entry, sizeof *entry + entry->identity_room);
    free(entry);
  }
}

// Takes the entry out of the cache and drops the tables' reference. For an entry that is not
// stored it does nothing. The pointer may be dead afterwards unless the caller holds a reference
// of its own.
void dot11_cache_release_entry(struct dot11_cache *cache, struct dot11_cache_entry *entry) {
  // While by_id is being cleared, the entry's link may already look unused although the tables'
  // reference is still to be dropped, hence the second test.
  if (!in_tables(entry) && !hashtable_clearing(cache->by_id))
    return;
  unlink_entry(cache, entry);
  dot11_cache_put_entry(entry);
}

// Returns 1 if the entry has at least the margin left to live; otherwise it leaves the cache and 0
// is returned. With lifetime 3600 and margin 18, age 3582 still passes and 3583 does not. After a
// 0 the caller must not touch the entry unless it holds a reference.
int dot11_cache_check_entry(struct dot11_cache *cache, struct dot11_cache_entry *e) {
  // The 64-bit type keeps age plus margin from wrapping, which would make an old entry look young.
  const u64 age = static_cast<u32>(dot11_cache_now() - e->created);
  if (age + lifetime_margin(&cache->config) <= e->lifetime)
    return 1;
  // Asked first so that the identity is escaped only when the line will really be logged.
  if (log_pass(1, MOD_LIBWLANMAC)) {
    // The identity came from the station: escaped, it cannot forge a line.
    char shown[IDENTITY_SHOWN];
    R0KH_LOG(1, "%s " NAME_FMT " for R0KH " DOT11_MAC_FMT "%s%s expired", is_ft(e->akm) ? "PMK-R0-SA" : "PMKSA",
             NAME_ARGS(e->name), DOT11_MAC_ARGS(e->sta), e->identity ? " and EAP Identity " : "",
             e->identity ? text_escape(e->identity, shown, sizeof shown) : "");
  }
  dot11_cache_release_entry(cache, e);
  return 0;
}

// Looks under the name as a PMKID, then as a PMKR0Name, then by recomputing PMKIDs over the
// station's own keys. The result is unexpired, fits the AKM and cipher, and carries a new
// reference that the caller must give back.
struct dot11_cache_entry *dot11_cache_lookup(struct dot11_r0kh *r0kh, const u8 *name, u32 akm, u32 cipher) {
  struct dot11_cache *cache = r0kh->cache;
  struct dot11_cache_entry *e = nullptr;
  if (memcmp(name, ZERO_NAME, 16) != 0) {
    e = entry_of_id(hashtable_lookup(cache->by_id, name));
    if (!e || memcmp(e->sta, r0kh->sta, 6) != 0)
      e = entry_of_name(hashtable_lookup(cache->by_name, name));
    // A PMKID or PMKR0Name names a key made for one station (it is derived
    // over the station's address) and travels in the clear: another
    // station that names it finds nothing.
    if (e && memcmp(e->sta, r0kh->sta, 6) != 0)
      e = nullptr;
  }
  // A key made at one AP has a different PMKID at another. When the name is in neither table, each
  // of the station's keys is tried with the requesting AP's address to see whether it gives the
  // name the station sent.
  if (!e && (is_sha1_rsn(akm) || is_sha256_rsn(akm)))
    if (struct cmultitable_link *head = sta_group(cache, r0kh->sta)) {
      struct list *first = &head->link.ring, *l = first;
      do {
        struct dot11_cache_entry *c = entry_of_sta(l);
        if (compatible(c->akm, akm) && compatible(c->cipher, cipher)) {
          u8 pmkid[16];
          if (is_sha1_rsn(akm))
            dot11_derive_pmkid(pmkid, c->key, r0kh->r1kh_id, r0kh->sta);
          else
            dot11_derive_pmkid_sha256(pmkid, c->key, r0kh->r1kh_id, r0kh->sta);
          const bool match = secure_memcmp(pmkid, name, 16) == 0;
          secure_memzero(pmkid, sizeof pmkid);
          if (match) {
            e = c;
            break;
          }
        }
        l = l->_next;
      } while (l != first);
    }
  // The expiry check may free the entry, so it must come before anything else reads it and before
  // a reference is taken.
  if (!e || !dot11_cache_check_entry(cache, e))
    return nullptr;
  // Entries found directly by name have not been compared with the requested AKM and cipher yet. A
  // zero on either side lets the entry through.
  if ((akm && e->akm && akm != e->akm) || (cipher && e->cipher && cipher != e->cipher) ||
      e->refcount == REFS_SATURATED)
    return nullptr;
  take(e);
  return e;
}

// Returns 1 if the entry was stored, and 0 if it already is, its AKM is not cacheable or its count
// is saturated. The caller's own reference is left as it was.
int dot11_cache_store_entry(struct dot11_cache *cache, struct dot11_cache_entry *e) {
  if (in_tables(e) || !is_cacheable(e->akm) || e->refcount >= REFS_SATURATED)
    return 0;
  // One reference covers all four tables; dot11_cache_release_entry() gives it back.
  take(e);
  if (struct hashlink *old = hashtable_insert(cache->by_id, &e->by_id)) {
    struct dot11_cache_entry *o = entry_of_id(old);
    // The insert has already pushed the old entry out of by_id, so dot11_cache_release_entry()
    // would take it for unstored and return early. Its other links and the tables' reference are
    // therefore dropped by hand.
    hashtable_remove(cache->by_name, &o->by_name);
    cmultitable_remove(cache->by_sta, &o->by_sta);
    if (o->identity)
      cmultitable_remove(cache->by_identity, &o->by_identity);
    dot11_cache_put_entry(o);
  }
  if (struct hashlink *old = hashtable_insert(cache->by_name, &e->by_name)) {
    // Another entry of the same name stays reachable by its PMKID only.
    (void)old;
  }
  // New entries go to the tail, so the head of a group is the one to evict first.
  cmultitable_append(cache->by_sta, &e->by_sta);
  if (e->identity)
    cmultitable_append(cache->by_identity, &e->by_identity);
  return 1;
}

// Applies pmkid_cache_size twice, to the station's entries and then to those that share its EAP
// identity. With a limit of 4 and 6 entries, two go. The given entry may be among them and is
// still read afterwards, so the caller must hold a reference.
void dot11_cache_evict(struct dot11_cache *cache, struct dot11_cache_entry *entry) {
  const u32 limit = cache->config.pmkid_cache_size;
  const u32 now = dot11_cache_now();
  for (unsigned guard = 0; guard < 0x10000; guard++) {
    struct cmultitable_link *head = sta_group(cache, entry->sta);
    if (!head || head->_count <= limit)
      break;
    // The head has gone longest without a cache hit in state_auth(), since each hit there moves
    // the entry to the tail.
    struct dot11_cache_entry *old = entry_of_sta(&head->link.ring);
    R0KH_LOG(1, "Evicting %s " NAME_FMT " for R0KH " DOT11_MAC_FMT " age %us", entry_kind(old), NAME_ARGS(old->name),
             DOT11_MAC_ARGS(old->sta), now - old->created);
    dot11_cache_release_entry(cache, old);
  }
  if (!entry->identity)
    return;
  for (unsigned guard = 0; guard < 0x10000; guard++) {
    struct cmultitable_link *head = identity_group(cache, entry->identity);
    if (!head || head->_count <= limit)
      break;
    // This group is not reordered by hits, so its head is the entry stored first.
    struct dot11_cache_entry *old = entry_of_identity(&head->link.ring);
    if (log_pass(1, MOD_LIBWLANMAC)) {
      char shown[IDENTITY_SHOWN];
      R0KH_LOG(1, "Evicting %s " NAME_FMT " for EAP Identity %s age %us", entry_kind(old), NAME_ARGS(old->name),
               text_escape(old->identity, shown, sizeof shown), now - old->created);
    }
    dot11_cache_release_entry(cache, old);
  }
}

// Each release takes the head off the group, so the lookup is repeated until no group is left. The
// address is read on each pass and must not point into one of the entries being removed.
u32 dot11_cache_remove_station(struct dot11_cache *cache, const u8 *sta) {
  u32 removed = 0;
  // Bounded by the group's size, which only shrinks here.
  for (unsigned guard = 0; guard < 0x10000; guard++) {
    struct cmultitable_link *head = sta_group(cache, sta);
    if (!head)
      break;
    struct dot11_cache_entry *e = entry_of_sta(&head->link.ring);
    R0KH_LOG(1, "Removing %s " NAME_FMT " for R0KH " DOT11_MAC_FMT, entry_kind(e), NAME_ARGS(e->name),
             DOT11_MAC_ARGS(e->sta));
    dot11_cache_release_entry(cache, e);
    removed++;
  }
  return removed;
}

u32 dot11_cache_station_count(struct dot11_cache *cache, const u8 *sta) {
  struct cmultitable_link *head = sta_group(cache, sta);
  return head ? head->_count : 0;
}

u32 dot11_cache_identity_count(struct dot11_cache *cache, const char *identity) {
  struct cmultitable_link *head = identity_group(cache, identity);
  return head ? head->_count : 0;
}

// ---- R0KH

const char *dot11_r0kh_state_name(u32 state) { return state <= DOT11_R0KH_FT_PMK_R1_SA_PUSH ? state_names[state] : ""; }

struct dot11_r0kh *dot11_r0kh_find(struct dot11_cache *cache, const u8 *sta) {
  struct hashlink *l = hashtable_lookup(cache->r0khs, sta);
  return l ? container_of(l, struct dot11_r0kh, link) : nullptr;
}

// Runs the machine until no state follows. Cleanup comes before a new request, and a request
// before the normal course. A cache hit goes AUTH, IDLE, CALC_PMK_R1, PUSH, IDLE. On a miss,
// 802.1X stops after AUTH, and once the MSK is there goes on through CALC_PMK_R0 to IDLE and the
// same push.
void dot11_r0kh_step(struct dot11_r0kh *r0kh) {
  // Keeps callbacks from starting a second step inside this one, and keeps dot11_r0kh_retire()
  // from deleting the R0KH while the loop still uses it.
  r0kh->running = 1;
  // Every pass moves to another state and only two states are stable; the
  // bound is a guard against a table fault.
  for (unsigned guard = 0; guard < 64; guard++) {
    // PSK entries are never in the cache, so an FT request by name would find nothing. As the key
    // can be computed from the configuration at any time, the request is handled as a start.
    if ((r0kh->flags & DOT11_R0KH_REQ_FT) && is_psk(r0kh->akm))
      r0kh->flags = static_cast<u8>((r0kh->flags & ~DOT11_R0KH_REQ_FT) | DOT11_R0KH_REQ_START);
    u32 next = 0;
    if (r0kh->internal & (DOT11_R0KH_RESET | DOT11_R0KH_FAILED))
      next = DOT11_R0KH_FT_R0_AUTH_CLEANUP;
    else if (r0kh->flags & (DOT11_R0KH_REQ_START | DOT11_R0KH_REQ_PREAUTH))
      next = DOT11_R0KH_FT_R0_AUTH;
    else
      switch (r0kh->state) {
        case DOT11_R0KH_FT_R0_AUTH:
          if (is_psk(r0kh->akm))
            next = DOT11_R0KH_CALC_PMK_R0;
          else if (r0kh->internal & DOT11_R0KH_CACHE_HIT)
            next = DOT11_R0KH_CALC_PMK_R0_IDLE;
          else if (pae_outcome(r0kh).msk)
            next = DOT11_R0KH_CALC_PMK_R0;
          break;
        case DOT11_R0KH_CALC_PMK_R0:
        case DOT11_R0KH_FT_R0_AUTH_CLEANUP:
        case DOT11_R0KH_FT_PMK_R1_SA_PUSH:
          next = DOT11_R0KH_CALC_PMK_R0_IDLE;
          break;
        case DOT11_R0KH_CALC_PMK_R0_IDLE:
          if ((r0kh->internal & DOT11_R0KH_PUSH_PENDING) || (r0kh->flags & DOT11_R0KH_REQ_FT))
            next = DOT11_R0KH_CALC_PMK_R1;
          break;
        case DOT11_R0KH_CALC_PMK_R1:
          next = DOT11_R0KH_FT_PMK_R1_SA_PUSH;
          break;
        default:
          assert(false && "Invalid state");
      }
    if (!next)
      break;
    R0KH_LOG(2, "802.11 R0KH for " DOT11_MAC_FMT " entering state %s", DOT11_MAC_ARGS(r0kh->sta), state_names[next]);
    state_handlers[next](r0kh);
    r0kh->state = next;
    // Cleared only after a handler has run, so that a new R0KH passes through cleanup exactly once
    // before it goes idle.
    r0kh->internal &= static_cast<u8>(~DOT11_R0KH_RESET);
    for (struct list *l = list_head(&r0kh->r1khs), *n; l != &r0kh->r1khs; l = n) {
      // The next link is read before the call, because the update may take this record off the
      // list.
      n = l->_next;
      dot11_auth_update(list_entry(l, struct dot11_rsna, r1khs_link));
    }
    // Tested afresh, as the handler or a record's update may have deleted or created the PAE. The
    // loop's next pass then sees whatever the run produced.
    if (r0kh->dot1x)
      r0kh->cache->pae_ops->run(r0kh->dot1x);
  }
  r0kh->running = 0;
}

// Frees the R0KH, so the caller must not use it afterwards. Interims go first because their
// records are on the r1khs list, which has to be empty at the assert.
void dot11_r0kh_delete(struct dot11_r0kh *r0kh) {
  struct dot11_cache *cache = r0kh->cache;
  R0KH_LOG(1, "Deleting R0KH " DOT11_MAC_FMT, DOT11_MAC_ARGS(r0kh->sta));
  while (!list_isempty(&r0kh->interims))
    dot11_r0kh_delete_interim(list_entry(list_head(&r0kh->interims), struct dot11_r1kh_interim, link));
  if (r0kh->PMK_R0_SA) {
    // The entry in work leaves the cache too. The R0KH's own reference keeps it valid through the
    // release and is dropped after it.
    dot11_cache_release_entry(cache, r0kh->PMK_R0_SA);
    drop_work(r0kh);
  }
  assert(list_isempty(&r0kh->r1khs));
  delete_pae(r0kh);
  hashtable_remove(cache->r0khs, &r0kh->link);
  secure_memzero(r0kh, sizeof *r0kh);
  free(r0kh);
}

// Creates the station's R0KH if this is its first record, so all APs that share the cache share
// one R0KH per station. Without memory it returns -1 and the record stays unattached.
int dot11_r0kh_attach(struct dot11_cache *cache, struct dot11_rsna *rsna) {
  struct dot11_r0kh *r0kh = dot11_r0kh_find(cache, rsna->mib.sta);
  if (!r0kh) {
    r0kh = static_cast<struct dot11_r0kh *>(calloc(1, sizeof *r0kh));
    if (!r0kh) {
      log_nomem(MOD_LIBWLANMAC);
      return -1;
    }
    memcpy(r0kh->sta, rsna->mib.sta, 6);
    r0kh->cache = cache;
    hashlink_init(&r0kh->link);
    list_init(&r0kh->r1khs);
    list_init(&r0kh->interims);
    r0kh->internal = DOT11_R0KH_RESET;
    R0KH_LOG(1, "Created R0KH " DOT11_MAC_FMT, DOT11_MAC_ARGS(r0kh->sta));
    hashtable_insert(cache->r0khs, &r0kh->link);
    // Takes the new machine from reset through cleanup to idle. The record is not on the list yet,
    // so it gets no update from this.
    dot11_r0kh_step(r0kh);
  }
  R0KH_LOG(1, "Attaching R1KH " DOT11_MAC_FMT " to R0KH " DOT11_MAC_FMT, DOT11_MAC_ARGS(rsna->auth->config.dot11BSSID),
           DOT11_MAC_ARGS(r0kh->sta));
  rsna->r0kh = r0kh;
  list_insert_tail(&r0kh->r1khs, &rsna->r1khs_link);
  return 0;
}

void dot11_r0kh_detach(struct dot11_rsna *rsna) {
  struct dot11_r0kh *r0kh = rsna->r0kh;
  if (!r0kh)
    return;
  R0KH_LOG(1, "Detaching R1KH " DOT11_MAC_FMT " from R0KH " DOT11_MAC_FMT,
           DOT11_MAC_ARGS(rsna->auth->config.dot11BSSID),
           DOT11_MAC_ARGS(r0kh->sta));
  list_remove(&rsna->r1khs_link);
  rsna->r0kh = nullptr;
  // The PAE's frames went out through this record. Without it the exchange cannot go on, so the
  // PAE ends with its route.
  if (r0kh->route == rsna) {
    delete_pae(r0kh);
    r0kh->route = nullptr;
  }
  // May free the R0KH, so this has to be the last use of the pointer.
  dot11_r0kh_retire(r0kh);
}

// Deletes the R0KH if nothing but expired interims holds it. With 2 interims, 3 records mean a
// real association and nothing happens; with 2 records the interims are pruned, and the R0KH goes
// only if none remains.
void dot11_r0kh_retire(struct dot11_r0kh *r0kh) {
  if (r0kh->running)
    return;
  u32 records = 0;
  list_foreach(l, &r0kh->r1khs) records++;
  // Every interim has its own record attached: more records than interims
  // means the station is still here.
  if (records > r0kh->interim_count)
    return;
  dot11_r0kh_prune_interims(r0kh);
  if (list_isempty(&r0kh->r1khs) && list_isempty(&r0kh->interims))
    dot11_r0kh_delete(r0kh);
}

u8 dot11_r0kh_result(const struct dot11_rsna *rsna) {
  return rsna->r0kh ? rsna->r0kh->flags & (DOT11_R0KH_RESULT_PUSHED | DOT11_R0KH_RESULT_FAILED) : 0;
}

void dot11_r0kh_clear_result(struct dot11_rsna *rsna, u8 bits) {
  if (rsna->r0kh)
    rsna->r0kh->flags &= static_cast<u8>(~(bits & (DOT11_R0KH_RESULT_PUSHED | DOT11_R0KH_RESULT_FAILED)));
}

// Sets the name that the next start or FT request looks up. A start does not clear it, so an
// earlier name stays in force until it is replaced here; a pre-authentication request does clear
// it.
void dot11_r0kh_request_name(struct dot11_rsna *rsna, const u8 *name) {
  if (rsna->r0kh)
    memcpy(rsna->r0kh->name, name, 16);
}

// Only records the request; the work is done when the R0KH is next stepped. The old result bits
// are cleared so that the caller cannot take an earlier outcome for the new one.
void dot11_r0kh_request_start(struct dot11_rsna *rsna, const u8 *r1kh_id, u32 cipher, u32 akm) {
  struct dot11_r0kh *r0kh = rsna->r0kh;
  if (!r0kh)
    return;
  memcpy(r0kh->r1kh_id, r1kh_id, 6);
  r0kh->cipher = cipher;
  r0kh->akm = akm;
  r0kh->flags = static_cast<u8>((r0kh->flags & ~(DOT11_R0KH_RESULT_PUSHED | DOT11_R0KH_RESULT_FAILED)) |
                                DOT11_R0KH_REQ_START);
}

void dot11_r0kh_request_preauth(struct dot11_rsna *rsna) {
  struct dot11_r0kh *r0kh = rsna->r0kh;
  if (!r0kh)
    return;
  // Pre-authentication is meant to produce a new key, so a name left from an earlier request must
  // not lead the lookup to an old entry.
  memset(r0kh->name, 0, sizeof r0kh->name);
  r0kh->flags = static_cast<u8>((r0kh->flags & ~(DOT11_R0KH_RESULT_PUSHED | DOT11_R0KH_RESULT_FAILED)) |
                                DOT11_R0KH_REQ_PREAUTH);
}

// Checks one entry and one R0KH per call and then steps the caller's R0KH, so a run costs little
// however full the cache is, and repeated calls work through both tables.
void dot11_cache_age(struct dot11_cache *cache, struct dot11_rsna *rsna) {
  if (!cache->by_id)  // the owner has taken the tables down
    return;
  struct dot11_cache_entry *e = nullptr;
  // The cursor is a PMKID and not a pointer, since the entry may be freed between two runs. If it
  // is no longer found, or is zero after the end of the table, the walk starts again at the first
  // entry.
  if (memcmp(cache->cursor, ZERO_NAME, 16) != 0)
    e = entry_of_id(hashtable_lookup(cache->by_id, cache->cursor));
  if (!e)
    e = entry_of_id(hashtable_first(cache->by_id));
  if (e) {
    // The successor is noted before the check, which may free the entry.
    struct dot11_cache_entry *next = entry_of_id(hashtable_next(cache->by_id, &e->by_id));
    if (next)
      memcpy(cache->cursor, next->pmkid, 16);
    else
      memset(cache->cursor, 0, 16);
    dot11_cache_check_entry(cache, e);
  }
  // One R0KH per run as well: a station that left keeps no interims
  // beyond their deadline, nor an R0KH for them. The caller's own R0KH is
  // in use and is not examined.
  struct dot11_r0kh *k = nullptr;
  if (memcmp(cache->r0kh_cursor, ZERO_NAME, 6) != 0)
    k = dot11_r0kh_find(cache, cache->r0kh_cursor);
  if (!k) {
    struct hashlink *first = hashtable_first(cache->r0khs);
    k = first ? container_of(first, struct dot11_r0kh, link) : nullptr;
  }
  if (k) {
    // As above, the successor is read first, because retiring may delete this R0KH.
    struct hashlink *next = hashtable_next(cache->r0khs, &k->link);
    if (next)
      memcpy(cache->r0kh_cursor, container_of(next, struct dot11_r0kh, link)->sta, 6);
    else
      memset(cache->r0kh_cursor, 0, 6);
    if (k != rsna->r0kh)
      dot11_r0kh_retire(k);
  }
  if (rsna->r0kh && !rsna->r0kh->running)
    dot11_r0kh_step(rsna->r0kh);
}

// ---- Interim R1KHs

struct dot11_r1kh_interim *dot11_r0kh_find_interim(struct dot11_r0kh *r0kh, const u8 *aa) {
  list_foreach(l, &r0kh->interims) {
    struct dot11_r1kh_interim *in = list_entry(l, struct dot11_r1kh_interim, link);
    if (memcmp(in->auth.config.dot11BSSID, aa, 6) == 0)
      return in;
  }
  return nullptr;
}

void dot11_r0kh_delete_interim(struct dot11_r1kh_interim *in) {
  struct dot11_r0kh *r0kh = in->r0kh;
  R0KH_LOG(2, "R0KH " DOT11_MAC_FMT " pruned expired interim R1KH " DOT11_MAC_FMT, DOT11_MAC_ARGS(r0kh->sta),
           DOT11_MAC_ARGS(in->auth.config.dot11BSSID));
  // The record must not delete its own R0KH on detach: the R0KH is in
  // work. Its end may still move it within the list (deauthenticated).
  const u8 was_running = r0kh->running;
  // Raised so that dot11_r0kh_retire(), reached through the record's detach, returns early. The
  // old value is put back because the caller may itself be inside a step.
  r0kh->running = 1;
  dot11_rsna_fini(&in->rsna);
  r0kh->running = was_running;
  list_remove(&in->link);
  r0kh->interim_count--;
  dot11_auth_fini(&in->auth);
  secure_memzero(in, sizeof *in);
  free(in);
}

// Relies on the list running from the stalest to the most recently used, so it stops at the first
// interim to keep. With a deadline of 1024 ms, one last used at 1000 stays at 2024 and goes at
// 2025.
void dot11_r0kh_prune_interims(struct dot11_r0kh *r0kh) {
  const u32 deadline = dot11_reassoc_deadline_ms(r0kh->cache->config.dot11FTReassociationDeadline);
  const u32 now = clock_ms();
  while (!list_isempty(&r0kh->interims)) {
    struct dot11_r1kh_interim *in = list_entry(list_head(&r0kh->interims), struct dot11_r1kh_interim, link);
    if (deadline != 0xFFFFFFFFu && now - in->last_used > deadline)
      dot11_r0kh_delete_interim(in);
    else if (deadline == 0xFFFFFFFFu && now - in->last_used >= 0x7FFFFFFFu)
      dot11_r0kh_delete_interim(in);  // never authenticated
    else
      break;
  }
}

// Builds a stand-alone authenticator and station record for a target AP that has no attached
// record for this station here. Returns null if memory or either init fails; the interim is then
// neither listed nor counted.
struct dot11_r1kh_interim *dot11_r0kh_create_interim(struct dot11_r0kh *r0kh, const u8 *bssid) {
  struct dot11_cache *cache = r0kh->cache;
  // A station may name any number of targets: the stale interims go first,
  // then the least recently used one beyond the cap.
  dot11_r0kh_prune_interims(r0kh);
  while (r0kh->interim_count >= DOT11_R0KH_MAX_INTERIMS)
    dot11_r0kh_delete_interim(list_entry(list_head(&r0kh->interims), struct dot11_r1kh_interim, link));
  auto *in = static_cast<struct dot11_r1kh_interim *>(calloc(1, sizeof(struct dot11_r1kh_interim)));
  if (!in) {
    log_nomem(MOD_LIBWLANMAC);
    return nullptr;
  }
  in->r0kh = r0kh;
  list_init(&in->link);
  // Starts out as if long unused, and gets a real time only when the authenticated callback runs.
  in->last_used = clock_ms() - 0x7FFFFFFFu;
  // The target shares the settings of the cache and differs only in its BSSID, from which its
  // PMK-R1 and names are derived.
  struct dot11_auth_config config = cache->config;
  memcpy(config.dot11BSSID, bssid, 6);
  const u8 was_running = r0kh->running;
  r0kh->running = 1;  // the record's attach must not step the R0KH from inside its own step
  int failed = dot11_auth_init(&in->auth, &config, &INTERIM_OPS, cache, cache->meta);
  if (failed == 0)
    failed = dot11_rsna_init(&in->auth, &in->rsna, r0kh->sta);
  r0kh->running = was_running;
  if (failed) {
    dot11_rsna_fini(&in->rsna);
    dot11_auth_fini(&in->auth);
    free(in);
    return nullptr;
  }
  list_insert_tail(&r0kh->interims, &in->link);
  // Must change together with the list: dot11_r0kh_retire() compares this count with the number of
  // attached records.
  r0kh->interim_count++;
  R0KH_LOG(2, DOT11_MAC_FMT ": R0KH created interim R1KH " DOT11_MAC_FMT " for over-the-DS FT authentication",
           DOT11_MAC_ARGS(r0kh->sta), DOT11_MAC_ARGS(bssid));
  return in;
}

// Moves the state of an over-the-DS authentication into the record of the AP the station has now
// come to. It returns -1 and leaves rsna alone if there is no live interim for that AP. On success
// rsna is overwritten whole, so it must own nothing beforehand.
int dot11_r0kh_adopt_interim(struct dot11_cache *cache, struct dot11_rsna *rsna, const u8 *aa, const u8 *sta) {
  struct dot11_r0kh *r0kh = dot11_r0kh_find(cache, sta);
  if (!r0kh)
    return -1;
  // Pruning first makes sure that an interim past its reassociation deadline cannot be adopted.
  dot11_r0kh_prune_interims(r0kh);
  struct dot11_r1kh_interim *in = dot11_r0kh_find_interim(r0kh, aa);
  if (!in)
    return -1;
  struct dot11_rsna *from = &in->rsna;
  // A bytewise copy leaves two records with the same pointers and list links. All that follows
  // serves to give each of them to one owner only.
  memcpy(static_cast<void *>(rsna), from, sizeof *rsna);
  list_init(&rsna->r1khs_link);
  // The copied link still names the old neighbours, so it is reset first and then takes the
  // interim's place in the list before the old link is removed.
  list_insert_after(&from->r1khs_link, &rsna->r1khs_link);
  list_remove(&from->r1khs_link);
  if (r0kh->route == from)
    r0kh->route = rsna;
  // These buffers now belong to the new record. If the pointers stayed, dot11_rsna_fini() on the
  // old one could free them while the new one uses them.
  from->_impl.rsnie = nullptr;
  from->pmksa.identity = nullptr;
  // With no R0KH the old record's detach returns at once and can neither end the PAE nor retire
  // the R0KH.
  from->r0kh = nullptr;
  for (struct packet **slot : {&from->_impl.cached_auth[0], &from->_impl.cached_auth[1],
                               &from->_impl.cached_assoc[0], &from->_impl.cached_assoc[1]})
    *slot = nullptr;
  // The interim's record keeps nothing that is now the new record's: its
  // end reports no status and touches no list.
  from->r1kh_state = 0;
  memset(&from->flags, 0, sizeof from->flags);
  list_init(&from->link);
  list_remove(&in->link);
  r0kh->interim_count--;
  dot11_rsna_fini(from);
  dot11_auth_fini(&in->auth);
  secure_memzero(in, sizeof *in);
  free(in);
  return 0;
}

// Takes Ethernet frames from the station's side. EAPOL goes to the PAE without its header; FT
// action frames over the DS go to the record of the AP they are addressed to.
void dot11_r0kh_recv_eapol(struct dot11_cache *cache, struct dot11_rsna *rsna, struct packet *frame) {
  struct dot11_r0kh *r0kh = rsna->r0kh;
  // Anything shorter than an Ethernet header is dropped, since the type is read from bytes 12 and
  // 13.
  if (!r0kh || frame->length < ETH_HDR)
    return;
  const u16 type = dot11_get_be16(frame->data + 12);
  const u8 options = cache->config.ft_options;
  if (type == DOT11_ETHERTYPE_EAPOL || (type == DOT11_ETHERTYPE_PREAUTH && (options & DOT11_AUTH_FT_PREAUTH))) {
    if (!r0kh->dot1x) {
      R0KH_LOG(1, DOT11_MAC_FMT ": R0KH dropping EAPOL frame - missing 802.1X PAE", DOT11_MAC_ARGS(r0kh->sta));
      return;
    }
    // The header must lie in the packet's first contiguous part, because its bytes are read
    // directly.
    assert(static_cast<size_t>(ETH_HDR) <= packet_headsize(frame));
    // The PAE answers from the address the station talks to: the target
    // AP of a pre-authentication, not the AP that relays it. A group
    // address (the PAE group address) names no AP and is not taken.
    if (!(frame->data[0] & 0x01))
      memcpy(r0kh->eapol_src, frame->data, 6);
    packet_pull(frame, ETH_HDR);
    cache->pae_ops->recv(r0kh->dot1x, frame);
    return;
  }
  if (type == DOT11_ETHERTYPE_RRB && (options & DOT11_AUTH_FT_OVER_DS)) {
    const u8 *dst = frame->data;
    list_foreach(l, &r0kh->r1khs) {
      struct dot11_rsna *r = list_entry(l, struct dot11_rsna, r1khs_link);
      // An AP that already has a record for this station handles the frame itself; an interim is
      // made only when none matches, so a target never gets a second record.
      if (memcmp(r->auth->config.dot11BSSID, dst, 6) == 0) {
        dot11_auth_recv_fromds(r, frame);
        return;
      }
    }
    if (struct dot11_r1kh_interim *in = dot11_r0kh_create_interim(r0kh, dst))
      dot11_auth_recv_fromds(&in->rsna, frame);
    return;
  }
  R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " dropping Ethernet frame of unknown type %04x", DOT11_MAC_ARGS(r0kh->sta), type);
}

// The PAE's way out: puts an Ethernet header in front of the EAPOL packet and passes it to the
// route's authenticator as if it had come from the distribution system. The PAE must leave 14
// bytes of headroom.
void dot11_r0kh_send_eapol_cb(void *user, struct packet *eapol, u32 length) {
  auto *r0kh = static_cast<struct dot11_r0kh *>(user);
  (void)length;
  if (!r0kh->route) {
    R0KH_LOG(1, "R0KH " DOT11_MAC_FMT " dropping frame from 802.1X PAE without an R1KH route",
             DOT11_MAC_ARGS(r0kh->sta));
    return;
  }
  assert(static_cast<size_t>(ETH_HDR) <= packet_headroom(eapol));
  if (packet_push(eapol, ETH_HDR) != 0)
    return;
  memcpy(eapol->data, r0kh->sta, 6);
  // The source is the AP the station talks to, which in a pre-authentication is not the AP whose
  // record carries the frame.
  memcpy(eapol->data + 6, r0kh->eapol_src, 6);
  dot11_put_be16(eapol->data + 12, r0kh->eapol_type);
  dot11_auth_recv_fromds(r0kh->route, eapol);
}

// Lets the PAE report progress. If it does so from within a step, nothing needs doing, as the
// running loop looks at the outcome on its next pass.
void dot11_r0kh_run_cb(void *user) {
  auto *r0kh = static_cast<struct dot11_r0kh *>(user);
  if (!r0kh->running)
    dot11_r0kh_step(r0kh);
}

// The PAE knows only its R0KH, so its timers are passed on to the timer functions that the cache's
// owner supplied.
void dot11_r0kh_start_timer_cb(void *user, struct timer *timer, u32 ms, timer_callback callback) {
  const struct dot11_cache *cache = static_cast<struct dot11_r0kh *>(user)->cache;
  cache->timer_start(cache->timer_user, timer, ms, callback);
}

void dot11_r0kh_stop_timer_cb(void *user, struct timer *timer) {
  const struct dot11_cache *cache = static_cast<struct dot11_r0kh *>(user)->cache;
  cache->timer_stop(cache->timer_user, timer);
}

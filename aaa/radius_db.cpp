/*
 * Keeps one reference-counted record per station and moves it from authorization to accounting and
 * back. Callers set an ev_ bit on the record, plus reply where a received packet is to be
 * installed, and call radius_fsm_step, which enters one state after another until no transition
 * applies. Each state's action leaves its outcome in flags such as authorized, failed or to_idle,
 * and these pick the next state. New grants are built in the spare pool and swapped in only on
 * success, so a refused change leaves the current texts and rules alone. Packets, timers and the
 * cache are reached through db->ops.
 */
#include "aaa/radius_db.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aaa/radius_auth.h"
#include "clock.h"
#include "log.h"
#include "text.h"

// Indexed by the value of enum radius_state, so the order must follow the enum; slot 0 stands for
// the invalid state.
static const char *const radius_state_names[] = {"(invalid)", "INITIALIZE", "AUTHORIZING", "INSTALL", "AUTHORIZED",
                                                 "IDLE",      "SCHEDULE",   "REAUTHORIZE", "DEAUTHORIZE"};

const char *radius_state_name(u8 state) {
  return state < ARRAY_SIZE(radius_state_names) ? radius_state_names[state] : "(invalid)";
}

// Seconds of the cached clock. A clock that still reads zero has not been filled yet, so it is
// updated first; otherwise the cached value is used as it is.
static u32 radius__now() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_now.sec);
}

// Longest timer, in seconds, that fits the millisecond clock.
constexpr u32 RADIUS_TIMER_MAX_S = 4294967;

// Clamps before multiplying so that the product fits 32 bits: 4294967 s gives 4294967000 ms, just
// under 2^32. A longer time fires early, which is why radius_db_session_timeout_cb checks the
// elapsed time and starts the timer again for the rest.
static u32 radius__timer_ms(u32 seconds) {
  return (seconds < RADIUS_TIMER_MAX_S ? seconds : RADIUS_TIMER_MAX_S) * 1000u;
}

// ---- NAS set-up ----

static void radius_db__free_filter(void *, void *object) {
  auto *filter = static_cast<struct radius_filter *>(object);
  free(filter->rules);
  free(filter);
}

int radius_db_init(struct radius_db *db) {
  db->sessions = nullptr;
  db->addrs = nullptr;
  db->by_sta = db->by_session_id = db->filters = nullptr;
  // All pointers are cleared before the first allocation, so the failure path below can hand a
  // partly built NAS to radius_db_fini.
  db->by_user = db->by_cui = db->by_owner = db->by_ipv4 = db->by_ipv6 = nullptr;
  if (db->pool_size == 0)
    db->pool_size = 256;
  db->sessions = mempool_new(sizeof(struct radius_db_entry), nullptr, "struct radius_db_entry");
  db->addrs = mempool_new(sizeof(struct radius_framed_addr), nullptr, "struct radius_framed_addr");
  // The tables find a key by its distance from the link, not from the start of the record. The
  // offsets are cast to int before the subtraction because a key such as sta lies ahead of its
  // link and the distance is negative; in size_t it would wrap around.
  constexpr int sta_key = static_cast<int>(offsetof(struct radius_db_entry, sta)) -
                          static_cast<int>(offsetof(struct radius_db_entry, sta_link));
  constexpr int session_key = static_cast<int>(offsetof(struct radius_db_entry, session_id)) -
                              static_cast<int>(offsetof(struct radius_db_entry, session_link));
  constexpr int user_key = static_cast<int>(offsetof(struct radius_db_entry, authz.user_name)) -
                           static_cast<int>(offsetof(struct radius_db_entry, user_link));
  constexpr int cui_key = static_cast<int>(offsetof(struct radius_db_entry, authz.cui)) -
                          static_cast<int>(offsetof(struct radius_db_entry, cui_link));
  constexpr int owner_key = static_cast<int>(offsetof(struct radius_db_entry, owner_key)) -
                            static_cast<int>(offsetof(struct radius_db_entry, owner_link));
  constexpr int addr_key = static_cast<int>(offsetof(struct radius_framed_addr, addr)) -
                           static_cast<int>(offsetof(struct radius_framed_addr, link));
  db->by_sta = hashtable_new(6, 0, sta_key, offsetof(struct radius_db_entry, sta_link), false, false, nullptr);
  db->by_session_id = hashtable_new(0, 0, session_key, offsetof(struct radius_db_entry, session_link), true, true,
                                    &hashtable_string_params);
  db->by_user = multitable_new(0, user_key, offsetof(struct radius_db_entry, user_link), false, true,
                               &hashtable_string_params);
  db->by_cui = multitable_new(0, cui_key, offsetof(struct radius_db_entry, cui_link), false, true,
                              &hashtable_string_params);
  db->by_owner = multitable_new(sizeof(((struct radius_db_entry *)nullptr)->owner_key), owner_key,
                                offsetof(struct radius_db_entry, owner_link), false, false, nullptr);
  db->by_ipv4 = multitable_new(4, addr_key, offsetof(struct radius_framed_addr, link), false, false, nullptr);
  db->by_ipv6 = multitable_new(16, addr_key, offsetof(struct radius_framed_addr, link), false, false, nullptr);
  // A copy of the shared string parameters, so that the release callback applies to the filter
  // table alone. The link is the first member of struct radius_filter, so the offset of name is
  // already its distance from the link.
  struct hashtable_params filter_params = hashtable_string_params;
  filter_params.release = radius_db__free_filter;
  db->filters = hashtable_new(0, 0, static_cast<int>(offsetof(struct radius_filter, name)), 0, true, true,
                              &filter_params);
  if (!db->sessions || !db->addrs || !db->by_sta || !db->by_session_id || !db->by_user || !db->by_cui ||
      !db->by_owner || !db->by_ipv4 || !db->by_ipv6 || !db->filters) {
    radius_db_fini(db);
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// The tables go before the mempools, because the links they hold lie inside pool objects. Deleting
// the filter table frees the filters through its release callback.
void radius_db_fini(struct radius_db *db) {
  hashtable_delete(db->by_sta);
  hashtable_delete(db->by_session_id);
  multitable_delete(db->by_user);
  multitable_delete(db->by_cui);
  multitable_delete(db->by_owner);
  multitable_delete(db->by_ipv4);
  multitable_delete(db->by_ipv6);
  hashtable_delete(db->filters);
  mempool_delete(db->sessions);
  mempool_delete(db->addrs);
  db->by_sta = db->by_session_id = db->filters = nullptr;
  db->by_user = db->by_cui = db->by_owner = db->by_ipv4 = db->by_ipv6 = nullptr;
  db->sessions = db->addrs = nullptr;
}

// The name must have 1 to 63 characters, as a longer one would be cut by strlcpy and then be found
// under the wrong key. With a count of 0 the rules pointer stays NULL from calloc, and neither
// malloc nor memcpy runs.
int radius_db_add_filter(struct radius_db *db, const char *name, const struct ipfw_rulespec *rules, u16 count) {
  if (strlen(name) >= sizeof(((struct radius_filter *)nullptr)->name) || !name[0]) {
    errno = EINVAL;
    return -1;
  }
  auto *filter = static_cast<struct radius_filter *>(calloc(1, sizeof(struct radius_filter)));
  if (!filter) {
    errno = ENOMEM;
    return -1;
  }
  hashlink_init(&filter->link);
  strlcpy(filter->name, name, sizeof filter->name);
  filter->rule_count = count;
  if (count) {
    filter->rules = static_cast<struct ipfw_rulespec *>(malloc(count * sizeof(struct ipfw_rulespec)));
    if (!filter->rules) {
      free(filter);
      errno = ENOMEM;
      return -1;
    }
    memcpy(filter->rules, rules, count * sizeof(struct ipfw_rulespec));
  }
  // A filter of the same name is replaced: the insert hands back the one it displaced, which is
  // freed here with its rules.
  struct hashlink *old = hashtable_insert(db->filters, &filter->link);
  if (old)
    radius_db__free_filter(nullptr, container_of(old, struct radius_filter, link));
  return 0;
}

int radius_db_find_filter(struct radius_db *db, const char *name, struct ipfw_rulespec *rules, u32 room) {
  struct hashlink *link = hashtable_lookup(db->filters, name);
  if (!link)
    return -1;
  auto *filter = container_of(link, struct radius_filter, link);
  u32 n = filter->rule_count < room ? filter->rule_count : room;
  if (n)
    memcpy(rules, filter->rules, n * sizeof(struct ipfw_rulespec));
  // The full count is returned even when fewer rules were copied, so the caller can detect a short
  // buffer: 10 rules with room for 4 copies 4 and returns 10.
  return filter->rule_count;
}

// ---- Records ----

struct radius_db_entry *radius_db_find_entry(struct radius_db *db, const u8 sta[6]) {
  struct hashlink *link = hashtable_lookup(db->by_sta, sta);
  return link ? container_of(link, struct radius_db_entry, sta_link) : nullptr;
}

struct radius_db_entry *radius_db_create_entry(struct radius_db *db, const u8 sta[6], u8 scope) {
  if (radius_db_find_entry(db, sta)) {
    errno = EEXIST;
    return nullptr;
  }
  auto *entry = static_cast<struct radius_db_entry *>(mempool_zalloc(db->sessions));
  if (!entry)
    return nullptr;
  entry->pool = radius_pool_new(db->pool_size);
  entry->spare = radius_pool_new(db->pool_size);
  if (!entry->pool || !entry->spare) {
    radius_pool_free(entry->pool);
    radius_pool_free(entry->spare);
    mempool_release_meta(db->sessions, entry);
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(entry->sta, sta, 6);
  entry->db = db;
  entry->scope = scope;
  // The record comes zeroed from the pool, but 0 counts as a valid transaction identifier, so
  // "none" has to be set explicitly.
  entry->txid = -1;
  entry->refcount = 1;
  entry->service_type = RADIUS_SERVICE_CALL_CHECK;
  // Six hex pairs and five dashes make 17 characters, which with the terminator exactly fill
  // own_name.
  snprintf(entry->own_name, sizeof entry->own_name, "%02X-%02X-%02X-%02X-%02X-%02X", sta[0], sta[1], sta[2],
           sta[3], sta[4], sta[5]);
  entry->authz.user_name = entry->own_name;
  array_init(&entry->extra_attrs, 1);
  // Every link must be initialized before the first step, because INITIALIZE removes the record
  // from by_user, by_cui and by_session_id although it has not been entered there yet.
  hashlink_init(&entry->sta_link);
  hashlink_init(&entry->session_link);
  multitable_link_init(&entry->user_link);
  multitable_link_init(&entry->cui_link);
  cmultitable_link_init(&entry->owner_link);
  list_init(&entry->framed_ipv4);
  list_init(&entry->framed_ipv6);
  hashtable_insert(db->by_sta, &entry->sta_link);
  // The first step runs INITIALIZE, which gives the record its session
  // identifiers and its User-Name key.
  entry->ev_reset = 1;
  radius_fsm_step(entry);
  return entry;
}

// Puts one node both in the NAS's table, for finding sessions by address, and in the session's
// list, for freeing them together. The size must equal the key length of the table, 4 or 16; the
// unused bytes of addr stay zero.
static int radius_db__add_framed(struct radius_db_entry *entry, const u8 *addr, u32 size, struct multitable *table,
                                 struct list *list) {
  auto *node = static_cast<struct radius_framed_addr *>(mempool_zalloc(entry->db->addrs));
  if (!node)
    return -1;
  multitable_link_init(&node->link);
  list_init(&node->list);
  node->entry = entry;
  memcpy(node->addr, addr, size);
  multitable_insert(table, &node->link);
  list_insert_tail(list, &node->list);
  return 0;
}

int radius_db_add_framed_ipv4(struct radius_db_entry *entry, const u8 addr[4]) {
  return radius_db__add_framed(entry, addr, 4, entry->db->by_ipv4, &entry->framed_ipv4);
}

int radius_db_add_framed_ipv6(struct radius_db_entry *entry, const u8 addr[16]) {
  return radius_db__add_framed(entry, addr, 16, entry->db->by_ipv6, &entry->framed_ipv6);
}

// The session's lists drive the clean-up: each node popped from a list is also taken out of the
// table of its family before its memory is returned. The order of lists and tables must match.
static void radius_db__free_framed(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  struct list *lists[2] = {&entry->framed_ipv4, &entry->framed_ipv6};
  struct multitable *tables[2] = {db->by_ipv4, db->by_ipv6};
  for (int i = 0; i < 2; ++i)
    while (!list_isempty(lists[i])) {
      auto *node = container_of(list_pop_head(lists[i]), struct radius_framed_addr, list);
      multitable_remove(tables[i], &node->link);
      mempool_release_meta(db->addrs, node);
    }
}

void radius_db__unkey_names(struct radius_db_entry *entry) {
  multitable_remove(entry->db->by_user, &entry->user_link);
  multitable_remove(entry->db->by_cui, &entry->cui_link);
}

void radius_db__key_names(struct radius_db_entry *entry) {
  if (entry->authz.user_name)
    multitable_insert(entry->db->by_user, &entry->user_link);
  if (entry->authz.cui)
    multitable_insert(entry->db->by_cui, &entry->cui_link);
}

// by_user reads its key through authz.user_name, so the record is taken out while the old pointer
// is in place and entered again after the change. The text is not copied: it must outlive its use
// here. A NULL name leaves the record out of the table.
static void radius_db__set_user_name(struct radius_db_entry *entry, const char *name) {
  multitable_remove(entry->db->by_user, &entry->user_link);
  entry->authz.user_name = name;
  if (name)
    multitable_insert(entry->db->by_user, &entry->user_link);
}

// Runs when the last reference is dropped. The timers and links are embedded in the record, so all
// of them must be cancelled or removed before the memory returns to the pool, or the scheduler and
// tables would point at freed memory. An authenticator must have detached earlier.
void radius_db_release_entry(struct radius_db_entry *entry) {
  assert(entry->auth == NULL);
  struct radius_db *db = entry->db;
  if (entry->request) {
    // A record can only go with its pending request forgotten.
    db->ops.discard(db->user, entry->request);
    packet_free(entry->request);
    entry->request = nullptr;
  }
  db->ops.cancel_timer(db->user, &entry->session_timer);
  db->ops.cancel_timer(db->user, &entry->interim_timer);
  hashtable_remove(db->by_sta, &entry->sta_link);
  hashtable_remove(db->by_session_id, &entry->session_link);
  multitable_remove(db->by_user, &entry->user_link);
  multitable_remove(db->by_cui, &entry->cui_link);
  cmultitable_remove(db->by_owner, &entry->owner_link);
  radius_db__free_framed(entry);
  if (entry->extra_attrs._dynamic)
    array_purge(&entry->extra_attrs);
  radius_pool_free(entry->pool);
  radius_pool_free(entry->spare);
  mempool_release_meta(db->sessions, entry);
}

void radius_db_release(struct radius_db_entry *entry) {
  assert(entry->refcount > 0);
  if (--entry->refcount == 0)
    radius_db_release_entry(entry);
}

// Does nothing without a pending request, so callers need not check. The transport forgets the
// packet first, and only then is the session's own reference given up.
void radius_db_discard_request(struct radius_db_entry *entry) {
  if (!entry->request)
    return;
  struct radius_db *db = entry->db;
  log_msg(2, MOD_LIBAAA, "RADIUS NAS %s discarding Access-Request sent for station " RADIUS_MAC_FMT, db->name,
          RADIUS_MAC_ARGS(entry->sta));
  db->ops.discard(db->user, entry->request);
  // The session's reference must still be there to be given back.
  assert(!((entry->request) && (entry->request)->_refcount == 0));
  packet_free(entry->request);
  entry->request = nullptr;
}

// ---- Machine ----

static void radius_db__cancel_timers(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  db->ops.cancel_timer(db->user, &entry->session_timer);
  db->ops.cancel_timer(db->user, &entry->interim_timer);
}

// Events last for one transition at most. The outcome flags (authorized, failed, cached,
// reauthorized, to_idle) are left alone, since the next choice of state depends on them.
static void radius_db__clear_events(struct radius_db_entry *entry) {
  entry->ev_reset = entry->ev_start = entry->ev_deauthorize = entry->ev_schedule_now = 0;
  entry->ev_reauthenticate = entry->ev_accept = entry->ev_reject = entry->ev_coa = 0;
  entry->ev_authorize_only = entry->ev_disconnect = entry->ev_schedule = entry->ev_no_response = 0;
  entry->ev_expired = entry->ev_expired_reauth = 0;
}

// Takes the next counter value and prints it as eight hex digits, so 10 becomes "0000000A". Any
// 32-bit value fits the nine bytes. The identifier is only reserved here; AUTHORIZED puts it to
// use.
static void radius_db__next_session_id(struct radius_db_entry *entry) {
  entry->acct_cur = entry->db->acct_counter++;
  snprintf(entry->next_session_id, sizeof entry->next_session_id, "%08X", entry->acct_cur);
}

// Wipes the record back to an unauthorized station while keeping its place in by_sta and its
// references. The names are unkeyed before the memset because the tables find their keys through
// the pointers it clears, and the texts in both pools go with them.
static void radius_state_initialize(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  multitable_remove(db->by_user, &entry->user_link);
  multitable_remove(db->by_cui, &entry->cui_link);
  hashtable_remove(db->by_session_id, &entry->session_link);
  radius_db__free_framed(entry);
  radius_pool_reset(entry->pool);
  radius_pool_reset(entry->spare);
  radius_db_discard_request(entry);
  memset(&entry->authz, 0, sizeof entry->authz);
  entry->session_id[0] = entry->multi_session_id[0] = entry->next_session_id[0] = '\0';
  entry->link = 0;
  entry->acct_start = 0;
  entry->state_attr = entry->class_attr = nullptr;
  entry->error_cause = 0;
  entry->acct_prev = entry->acct_cur = 0;
  entry->authz.user_name = entry->own_name;
  entry->service_type = RADIUS_SERVICE_CALL_CHECK;
  if (db->acct_enabled) {
    radius_db__next_session_id(entry);
    // The multi-session identifier equals the first session identifier and then stays fixed, while
    // later accounting sessions of the same record take new identifiers.
    memcpy(entry->multi_session_id, entry->next_session_id, sizeof entry->multi_session_id);
  }
  multitable_insert(db->by_user, &entry->user_link);
}

// Swap the current and spare pools after a record was built in the spare.
static void radius_db__swap_pools(struct radius_db_entry *entry) {
  // The old pool keeps its contents as the spare until it is next reset, either for building
  // another record or by INITIALIZE.
  struct radius_pool *pool = entry->pool;
  entry->pool = entry->spare;
  entry->spare = pool;
}

// Chooses where the authorization comes from: an attached EAP authenticator, no authentication at
// all, the cache, or an Access-Request built here. Setting authorized or failed makes
// radius_fsm_step move on at once; otherwise the machine rests here until an accept, reject or
// no-response event.
static void radius_state_authorizing(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  entry->reauthorized = 0;
  u32 authentic = entry->local ? RADIUS_AUTHENTIC_LOCAL : RADIUS_AUTHENTIC_REMOTE;
  radius_db__cancel_timers(entry);
  // Nothing is sent in the EAP case. The authenticator supplies its own packets through
  // radius_db_send_eap_request.
  if (entry->auth) {
    log_msg(1, MOD_LIBAAA, "RADIUS authentication and authorization for station " RADIUS_MAC_FMT " started",
            RADIUS_MAC_ARGS(entry->sta));
    return;
  }
  if (!db->auth_enabled) {
    radius_authz_set_authentic(&entry->authz, authentic);
    entry->authorized = 1;
    return;
  }
  // An Authorize Only round must reach the server, so it passes over the cache.
  if (entry->service_type != RADIUS_SERVICE_AUTHORIZE_ONLY && db->ops.cache_lookup) {
    const struct radius_authz *record = db->ops.cache_lookup(db->user, &entry->scope, entry->sta);
    if (record) {
      radius_pool_reset(entry->spare);
      int rc = radius_authz_copy(entry, record, entry->spare);
      // A negative result is the pool's shortfall. The spare is grown and the copy tried once
      // more; if that fails too, the session is deauthorized rather than given a partial record.
      if (rc < 0) {
        struct radius_pool *grown = radius_pool_grow(entry->spare);
        if (grown) {
          entry->spare = grown;
          rc = radius_authz_copy(entry, record, entry->spare);
        }
      }
      if (rc == 0) {
        radius_db__swap_pools(entry);
        entry->cached = 1;
        entry->authorized = 1;
      } else {
        entry->failed = 1;
      }
      return;
    }
  }
  // The new request is built before the pending one is dropped. If building fails, the old one is
  // discarded later in DEAUTHORIZE, which failed leads to.
  struct packet *request = radius_db_build_access_request(entry);
  if (!request) {
    entry->failed = 1;
    return;
  }
  radius_db_discard_request(entry);
  entry->request = request;
  // The State attribute belongs to one request only, so it is forgotten once that request is
  // pending.
  entry->state_attr = nullptr;
  db->ops.send(db->user, request, -1, nullptr);
}

// Builds a new record from the reply in the spare pool, with one retry in a larger pool when room
// runs out. On success an Access-Accept sets authorized and any other packet, such as a
// CoA-Request, sets reauthorized; both lead to AUTHORIZED. Without a reply the result is the
// missing-attribute error.
static void radius_state_install(struct radius_db_entry *entry) {
  const struct packet *reply = entry->reply;
  bool accept = reply && radius_hdr_of(reply)->code == RADIUS_ACCESS_ACCEPT;
  int rc = RADIUS_ERROR_MISSING_ATTRIBUTE;
  if (reply) {
    radius_pool_reset(entry->spare);
    rc = radius_db_process_reply(entry, reply, entry->spare);
    if (rc == RADIUS_ERROR_RESOURCES_UNAVAILABLE) {
      struct radius_pool *grown = radius_pool_grow(entry->spare);
      if (grown) {
        entry->spare = grown;
        rc = radius_db_process_reply(entry, reply, entry->spare);
      }
    }
  }
  if (rc == 0) {
    radius_db__swap_pools(entry);
    entry->failed = 0;
    entry->authorized = accept;
    entry->reauthorized = !accept;
    entry->to_idle = 0;
    entry->error_cause = 0;
    return;
  }
  // A refused Accept ends the session through DEAUTHORIZE, since there is no grant to fall back
  // on. A refused CoA returns to IDLE and the station keeps its current authorization; error_cause
  // holds the answer to the sender. The flag authorized must be cleared because radius_fsm_next
  // tests it before failed.
  entry->authorized = 0;
  if (accept) {
    entry->failed = 1;
    entry->reauthorized = 0;
  } else {
    entry->failed = 0;
    entry->reauthorized = 0;
    entry->to_idle = 1;
  }
  entry->error_cause = static_cast<u16>(rc);
}

// Starts a new accounting session for each grant, including a renewal or a CoA. The order matters:
// the Stop of the running session goes out while session_id and the counters still describe it,
// then both are replaced, and the Start follows after the owner has been told.
static void radius_state_authorized(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  radius_db__cancel_timers(entry);
  if (db->acct_enabled && entry->link) {
    log_msg(2, MOD_LIBAAA, "RADIUS accounting session %s for station " RADIUS_MAC_FMT " stopped", entry->session_id,
            RADIUS_MAC_ARGS(entry->sta));
    radius_db_send_acct_request(entry, RADIUS_ACCT_STOP, entry->terminate_cause, 0);
  }
  if (db->auth_enabled)
    log_msg(1, MOD_LIBAAA, "RADIUS authorization for station " RADIUS_MAC_FMT " granted%s",
            RADIUS_MAC_ARGS(entry->sta), entry->cached ? " (cached)" : "");
  // A grant without a Session-Timeout is removed from the cache, as nothing would limit its life
  // there. A grant that came from the cache is not stored again.
  if (entry->authz.session_timeout == 0 && db->ops.cache_remove)
    db->ops.cache_remove(db->user, &entry->scope, entry->sta);
  else if (!entry->cached && db->ops.cache_store)
    db->ops.cache_store(db->user, &entry->scope, entry->sta, entry);
  if (db->acct_enabled) {
    // The reserved identifier becomes current and another is reserved. If INITIALIZE drew 5, the
    // first pass here gives session_id "00000005" and acct_prev 5, and leaves "00000006" with
    // acct_cur 6 for the next session.
    entry->acct_prev = entry->acct_cur;
    memcpy(entry->session_id, entry->next_session_id, sizeof entry->session_id);
    radius_db__next_session_id(entry);
  }
  entry->input_packets = entry->output_packets = 0;
  entry->input_octets = entry->output_octets = 0;
  // The count also identifies the running session: radius_db_acct_update_cb compares it to notice
  // that a step has replaced or ended the one it was called for.
  entry->link++;
  entry->acct_start = radius__now();
  // Kept apart from authz so that the running session still reports the value it started with when
  // a later grant changes the record.
  entry->acct_authentic = static_cast<u8>(radius_authz_authentic(&entry->authz));
  hashtable_remove(db->by_session_id, &entry->session_link);
  radius_db__unkey_names(entry);
  if (db->acct_enabled)
    hashtable_insert(db->by_session_id, &entry->session_link);
  radius_db__key_names(entry);
  db->ops.authorized(db->user, entry);
  if (db->acct_enabled) {
    log_msg(2, MOD_LIBAAA, "RADIUS accounting session %s for station " RADIUS_MAC_FMT " started", entry->session_id,
            RADIUS_MAC_ARGS(entry->sta));
    radius_db_send_acct_request(entry, RADIUS_ACCT_START, 0, 0);
  }
  if (entry->authz.session_timeout)
    db->ops.start_timer(db->user, &entry->session_timer, radius__timer_ms(entry->authz.session_timeout),
                        radius_db_session_timeout_cb);
  // These must not survive the grant: radius_fsm_next would take a leftover authorized flag in
  // AUTHORIZING as a new grant without asking anyone.
  entry->authorized = 0;
  entry->cached = 0;
  entry->reauthorized = 0;
}

// The resting state of an authorized session. It ends an Authorize Only round by returning to Call
// Check, so the next renewal may use the cache again.
static void radius_state_idle(struct radius_db_entry *entry) {
  entry->failed = 0;
  entry->to_idle = 0;
  entry->service_type = RADIUS_SERVICE_CALL_CHECK;
}

// Arms the interim timer. An immediate request restarts it with 0 ms even when it is pending; an
// ordinary one leaves a pending timer alone and does nothing when the interval is 0. Reading the
// event here works because events are cleared only after the action has run.
static void radius_state_schedule(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  u32 ms;
  if (entry->ev_schedule_now) {
    ms = 0;
  } else {
    if (entry->authz.interim_interval == 0 || timer_ispending(&entry->interim_timer))
      return;
    ms = radius__timer_ms(entry->authz.interim_interval);
  }
  db->ops.cancel_timer(db->user, &entry->interim_timer);
  db->ops.start_timer(db->user, &entry->interim_timer, ms, radius_db_acct_update_cb);
}

// Here the "request initiated" error code is the success case: the CoA asked for a fresh
// authorization, so its State is kept for the Access-Request and the machine goes on to
// AUTHORIZING. Any other result returns to IDLE.
static void radius_state_reauthorize(struct radius_db_entry *entry) {
  const u8 *state = nullptr;
  int rc = entry->reply ? radius_db_check_authorize_only(&state, entry->reply) : RADIUS_ERROR_MISSING_ATTRIBUTE;
  if (rc == RADIUS_ERROR_REQUEST_INITIATED) {
    entry->state_attr = state;
    entry->reauthorized = 1;
  } else {
    entry->to_idle = 1;
  }
  entry->error_cause = static_cast<u16>(rc);
  entry->service_type = RADIUS_SERVICE_AUTHORIZE_ONLY;
}

// Ends the authorization. Cache, accounting Stop and the owner's callback all need the record's
// data, so they run here, before INITIALIZE, which always follows in the same step unless the step
// limit is hit, wipes it.
static void radius_state_deauthorize(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  entry->failed = 0;
  if (entry->terminate_cause == RADIUS_TERM_ADMIN_RESET && db->ops.cache_remove) {
    log_msg(2, MOD_LIBAAA, "RADIUS authorization for station " RADIUS_MAC_FMT " revoked",
            RADIUS_MAC_ARGS(entry->sta));
    db->ops.cache_remove(db->user, &entry->scope, entry->sta);
  } else if (db->ops.cache_update) {
    // The cache takes 32-bit counts, so larger totals are held at the maximum instead of wrapping:
    // 5000000000 octets are passed as 4294967295.
    u32 in = entry->input_octets >> 32 ? 0xffffffffu : static_cast<u32>(entry->input_octets);
    u32 out = entry->output_octets >> 32 ? 0xffffffffu : static_cast<u32>(entry->output_octets);
    db->ops.cache_update(db->user, &entry->scope, entry->sta, in, out);
  }
  if (db->acct_enabled && entry->link) {
    log_msg(2, MOD_LIBAAA, "RADIUS accounting session %s for station " RADIUS_MAC_FMT " stopped", entry->session_id,
            RADIUS_MAC_ARGS(entry->sta));
    radius_db_send_acct_request(entry, RADIUS_ACCT_STOP, entry->terminate_cause, entry->reason_code);
  }
  if (entry->request) {
    db->ops.discard(db->user, entry->request);
    packet_free(entry->request);
    entry->request = nullptr;
  }
  db->ops.deauthorized(db->user, entry, entry->reason_code);
  radius_db__cancel_timers(entry);
}

// The state the machine moves to, or 0 when it is stable.
static u8 radius_fsm_next(const struct radius_db_entry *e) {
  // Tested first, which also lets a new record, whose state is still 0, leave for INITIALIZE
  // without reaching the assertion below.
  if (e->ev_reset)
    return RADIUS_INITIALIZE;
  // In INITIALIZE there is no authorization to end, so the event is ignored there.
  if (e->ev_deauthorize && e->state != RADIUS_INITIALIZE)
    return RADIUS_DEAUTHORIZE;
  switch (e->state) {
    case RADIUS_INITIALIZE:
      return e->ev_start ? RADIUS_AUTHORIZING : 0;
    case RADIUS_AUTHORIZING:
      if (e->authorized)
        return RADIUS_AUTHORIZED;
      if (e->ev_accept)
        return RADIUS_INSTALL;
      if (e->failed || e->ev_reject || e->ev_no_response)
        return RADIUS_DEAUTHORIZE;
      return 0;
    case RADIUS_INSTALL:
      if (e->authorized || e->reauthorized)
        return RADIUS_AUTHORIZED;
      if (e->failed)
        return RADIUS_DEAUTHORIZE;
      if (e->to_idle)
        return RADIUS_IDLE;
      return 0;
    case RADIUS_AUTHORIZED:
    case RADIUS_SCHEDULE:
      return RADIUS_IDLE;
    case RADIUS_IDLE:
      // One transition uses up all events, so the order of these tests is a priority: with
      // ev_schedule and ev_coa both set, SCHEDULE runs and the CoA event is cleared. Set one event
      // for each step.
      if (e->ev_schedule || e->ev_schedule_now)
        return RADIUS_SCHEDULE;
      if (e->ev_disconnect || e->ev_expired)
        return RADIUS_DEAUTHORIZE;
      if (e->ev_reauthenticate || e->ev_expired_reauth)
        return RADIUS_AUTHORIZING;
      if (e->ev_authorize_only)
        return RADIUS_REAUTHORIZE;
      if (e->ev_coa)
        return RADIUS_INSTALL;
      return 0;
    case RADIUS_REAUTHORIZE:
      if (e->reauthorized)
        return RADIUS_AUTHORIZING;
      if (e->to_idle)
        return RADIUS_IDLE;
      return 0;
    case RADIUS_DEAUTHORIZE:
      return RADIUS_INITIALIZE;
    default:
      assert(false && "Invalid state");
      return 0;
  }
}

static void radius_fsm_enter(struct radius_db_entry *entry, u8 state) {
  switch (state) {
    case RADIUS_INITIALIZE: radius_state_initialize(entry); break;
    case RADIUS_AUTHORIZING: radius_state_authorizing(entry); break;
    case RADIUS_INSTALL: radius_state_install(entry); break;
    case RADIUS_AUTHORIZED: radius_state_authorized(entry); break;
    case RADIUS_IDLE: radius_state_idle(entry); break;
    case RADIUS_SCHEDULE: radius_state_schedule(entry); break;
    case RADIUS_REAUTHORIZE: radius_state_reauthorize(entry); break;
    case RADIUS_DEAUTHORIZE: radius_state_deauthorize(entry); break;
    default: assert(false && "Invalid state");
  }
}

// Every path through the table reaches a stable state within a few
// transitions; the bound only guards against a table error.
constexpr u32 RADIUS_FSM_MAX_STEPS = 64;

// Takes the pending events and runs transitions until the session is stable. A nested call, made
// by an operation that a state's action invokes, returns at once and leaves the work to the outer
// loop.
void radius_fsm_step(struct radius_db_entry *entry) {
  if (entry->running)
    return;
  struct radius_db *db = entry->db;
  entry->running = 1;
  // An operation called from the loop may drop the last outside reference; this one keeps the
  // record alive until the loop is done.
  radius_db_retain(entry);
  // Fresh counters are fetched before the loop so that a Stop sent during this step reports
  // current traffic. An event raised by this operation is still seen by the loop.
  if (entry->link && db->ops.update_counters)
    db->ops.update_counters(db->user, entry);
  for (u32 steps = 0;; ++steps) {
    u8 next = radius_fsm_next(entry);
    if (!next)
      break;
    if (steps == RADIUS_FSM_MAX_STEPS) {
      log_msg(LOG_LEVEL_ERROR, MOD_LIBAAA, "RADIUS session for station " RADIUS_MAC_FMT " did not settle in %u steps",
              RADIUS_MAC_ARGS(entry->sta), RADIUS_FSM_MAX_STEPS);
      break;
    }
    log_msg(2, MOD_LIBAAA, "RADIUS session for station " RADIUS_MAC_FMT " entering state %s",
            RADIUS_MAC_ARGS(entry->sta), radius_state_name(next));
    // During the action entry->state still names the state being left. The events are cleared
    // after it, so one raised inside the action is lost; an action must pass its outcome on
    // through the flags.
    radius_fsm_enter(entry, next);
    entry->state = next;
    radius_db__clear_events(entry);
  }
  // Drops events that matched no transition, such as an accept that arrives in IDLE, so they
  // cannot fire in a later step.
  radius_db__clear_events(entry);
  entry->running = 0;
  radius_db_release(entry);
}

// ---- Timers ----

void radius_db_session_timeout_cb(struct timer *timer) {
  auto *entry = container_of(timer, struct radius_db_entry, session_timer);
  struct radius_db *db = entry->db;
  // The timer may have been clamped, so expiry is checked against the start time. With a
  // Session-Timeout of 5000000 s the first timer runs for 4294967 s, and this callback starts
  // another for the remaining 705033 s. The unsigned difference stays right if the seconds wrap.
  u32 elapsed = radius__now() - entry->acct_start;
  if (elapsed < entry->authz.session_timeout) {
    db->ops.start_timer(db->user, &entry->session_timer, radius__timer_ms(entry->authz.session_timeout - elapsed),
                        radius_db_session_timeout_cb);
    return;
  }
  log_msg(2, MOD_LIBAAA, "RADIUS authorization for station " RADIUS_MAC_FMT " expired", RADIUS_MAC_ARGS(entry->sta));
  entry->terminate_cause = RADIUS_TERM_SESSION_TIMEOUT;
  entry->reason_code = 2;
  // With the flag set the expiry asks for a new authorization and the station stays authorized
  // meanwhile; without it the session is ended.
  if (entry->authz.flags & RADIUS_AUTHZ_REAUTH)
    entry->ev_expired_reauth = 1;
  else
    entry->ev_expired = 1;
  radius_fsm_step(entry);
}

// Steps the machine without setting an event, which refreshes the traffic counters on the way. The
// update is sent only if the same accounting session is still running afterwards; a changed link
// means that a Stop has already closed it. The extra reference keeps the record readable after the
// step.
void radius_db_acct_update_cb(struct timer *timer) {
  auto *entry = container_of(timer, struct radius_db_entry, interim_timer);
  u32 link = entry->link;
  assert(link > 0);
  radius_db_retain(entry);
  radius_fsm_step(entry);
  if (entry->link == link)
    radius_db_send_acct_request(entry, RADIUS_ACCT_INTERIM_UPDATE, 0, 0);
  radius_db_release(entry);
}

// ---- EAP clients ----

struct radius_db_entry *radius_db_attach_auth(struct radius_db *db, const u8 sta[6], struct radius_auth *auth,
                                              s32 txid) {
  struct radius_db_entry *entry = radius_db_find_entry(db, sta);
  if (!entry) {
    if (db->auth_enabled)
      log_always(MOD_LIBAAA, "No RADIUS session found for station " RADIUS_MAC_FMT, RADIUS_MAC_ARGS(sta));
    else
      log_always(MOD_LIBAAA, "RADIUS authentication not enabled on NAS %s", db->name);
    return nullptr;
  }
  if (!db->auth_enabled) {
    log_always(MOD_LIBAAA, "RADIUS authentication not enabled on NAS %s", db->name);
    return nullptr;
  }
  log_msg(1, MOD_LIBAAA, "RADIUS NAS %s attached EAP authenticator for station " RADIUS_MAC_FMT, db->name,
          RADIUS_MAC_ARGS(sta));
  // The authenticator must be in place before the step, as AUTHORIZING would otherwise look in the
  // cache or send a request of its own. The reference taken here is given back by
  // radius_db_detach_auth. The start event has an effect only in INITIALIZE.
  entry->auth = auth;
  entry->txid = txid;
  entry->ev_start = 1;
  radius_db_retain(entry);
  radius_fsm_step(entry);
  return entry;
}

// Tells by address, not by text, whether user_name points into the authenticator's identity
// buffer. A name that an installed grant placed in the session's pool lies outside it.
static bool radius_db__name_is_identity(const struct radius_db_entry *entry) {
  if (!entry->auth || !entry->authz.user_name)
    return false;
  const char *identity = entry->auth->pub.identity;
  return entry->authz.user_name >= identity && entry->authz.user_name < identity + sizeof entry->auth->pub.identity;
}

// Moves the User-Name back to own_name if it points into the authenticator, since that buffer may
// not outlive the detach. A name from a grant is kept.
s32 radius_db_detach_auth(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  log_msg(1, MOD_LIBAAA, "RADIUS NAS %s detached EAP authenticator for station " RADIUS_MAC_FMT, db->name,
          RADIUS_MAC_ARGS(entry->sta));
  if (radius_db__name_is_identity(entry))
    radius_db__set_user_name(entry, entry->own_name);
  // Read before the release below, which may free the record. The authenticator pointer must also
  // be cleared first, as radius_db_release_entry asserts.
  s32 txid = entry->txid;
  entry->txid = -1;
  entry->auth = nullptr;
  radius_db_discard_request(entry);
  radius_db_release(entry);
  return txid;
}

// Sends one packet of an EAP exchange. The step brings a resting session to AUTHORIZING, so that
// the reply can be installed; a session already there stays, and later packets of the same
// exchange only replace the pending request.
int radius_db_send_eap_request(struct radius_db_entry *entry, struct packet *request, s32 hint) {
  struct radius_db *db = entry->db;
  if (!db->auth_enabled)
    return -1;
  assert(entry->auth);
  log_msg(2, MOD_LIBAAA, "RADIUS NAS %s sending Access-Request%s for station " RADIUS_MAC_FMT, db->name,
          radius_find_attr(request, RADIUS_EAP_MESSAGE) ? "[EAP-Message]" : "", RADIUS_MAC_ARGS(entry->sta));
  radius_db_retain(entry);
  radius_db__set_user_name(entry, entry->auth->pub.identity);
  // A session that an ended authorization (a refused Accept, a
  // Disconnect-Request, a Session-Timeout) left in INITIALIZE starts again:
  // otherwise no Accept of the station's new exchange could be installed.
  if (entry->state == RADIUS_INITIALIZE)
    entry->ev_start = 1;
  else
    entry->ev_reauthenticate = 1;
  radius_fsm_step(entry);
  int rc = radius_db_complete_request(entry, request);
  // The previous request is dropped only once the new one is complete, so a failure leaves it
  // pending. The session takes its own reference and the caller keeps the one it had.
  if (rc == 0) {
    radius_db_discard_request(entry);
    packet_retain(request);
    entry->request = request;
    entry->state_attr = nullptr;
    db->ops.send(db->user, request, hint, entry->txid >= 0 ? &entry->txid : nullptr);
  }
  radius_db_release(entry);
  return rc;
}

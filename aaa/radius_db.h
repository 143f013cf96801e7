// The RADIUS client: one session record per station of a NAS. A session
// drives the station's authorization (by its EAP authenticator, a cached
// authorization or a MAC-based Access-Request), installs what an
// Access-Accept or a CoA-Request carries, runs the accounting session
// (Start, Interim-Update, Stop) and ends or renews the authorization when its
// Session-Timeout expires or the transport reports a disconnect.
//
// The NAS object (struct radius_db with its operations), the socket
// transport with the shared secret and the authenticators, retransmission
// and the mapping of replies and time-outs to session events belong to the
// owner of the NAS; the session only calls the owner's operations.
#pragma once

#include <cstddef>

#include "aaa/radius_filter.h"
#include "aaa/radius_nas.h"
#include "aaa/radius_pool.h"
#include "aaa/radius_proto.h"
#include "array.h"
#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "hashtable.h"
#include "list.h"
#include "mempool.h"
#include "multitable.h"
#include "packet.h"
#include "scheduler.h"

struct radius_auth;
struct radius_db;
struct radius_db_entry;

// ---- Authorization record ----

// Flags of struct radius_authz.
constexpr u16 RADIUS_AUTHZ_REAUTH = 0x8000;          // Termination-Action RADIUS-Request
constexpr u16 RADIUS_AUTHZ_AUTHENTIC_SHIFT = 13;      // Acct-Authentic, 2 bits
constexpr u16 RADIUS_AUTHZ_AUTHENTIC_MASK = 0x6000;
constexpr u16 RADIUS_AUTHZ_VLAN_SHIFT = 1;            // VLAN identifier, 12 bits
constexpr u16 RADIUS_AUTHZ_VLAN_MASK = 0x1ffe;

// What an Access-Accept or a CoA-Request grants; the first part of every
// session and the record that the authorization cache keeps. Texts and rules
// live in a string pool of the session (or of the cache).
struct radius_authz {
  u32 bandwidth_up;       // bits/s, 0 = no limit
  u32 bandwidth_down;     // bits/s, 0 = no limit
  u32 volume_up;          // bytes, 0 = no limit
  u32 volume_down;        // bytes, 0 = no limit
  u32 session_timeout;    // seconds, 0 = none
  u32 interim_interval;   // Acct-Interim-Interval, seconds, 0 = none
  u16 flags;              // RADIUS_AUTHZ_*
  u16 rule_count;         // rules in rules
  struct ipfw_rulespec *rules;
  const char *redirect_url;    // redirection URL or NULL
  const char *captive_portal;  // captive-portal text or NULL
  const char *user_name;       // the name that requests carry
  const char *cui;             // Chargeable-User-Identity or NULL
};
// The numbers and flags come first; the pointers follow, so the record is
// 48 bytes only where pointers have 4.
static_assert(offsetof(struct radius_authz, session_timeout) == 16);
static_assert(offsetof(struct radius_authz, interim_interval) == 20);
static_assert(offsetof(struct radius_authz, flags) == 24);
static_assert(offsetof(struct radius_authz, rule_count) == 26);

static inline u32 radius_authz_vlan(const struct radius_authz *a) {
  return (a->flags & RADIUS_AUTHZ_VLAN_MASK) >> RADIUS_AUTHZ_VLAN_SHIFT;
}
static inline u32 radius_authz_authentic(const struct radius_authz *a) {
  return (a->flags & RADIUS_AUTHZ_AUTHENTIC_MASK) >> RADIUS_AUTHZ_AUTHENTIC_SHIFT;
}
static inline void radius_authz_set_authentic(struct radius_authz *a, u32 authentic) {
  a->flags = static_cast<u16>((a->flags & ~RADIUS_AUTHZ_AUTHENTIC_MASK) |
                              ((authentic << RADIUS_AUTHZ_AUTHENTIC_SHIFT) & RADIUS_AUTHZ_AUTHENTIC_MASK));
}

// ---- NAS ----

// A named filter rule set, reached by Filter-Id.
struct radius_filter {
  struct hashlink link;        // in radius_db.filters, keyed by name
  char name[64];
  u16 rule_count;
  struct ipfw_rulespec *rules;  // owned by the filter
};

// A Framed IPv4 or IPv6 address that the owner learnt for a session.
struct radius_framed_addr {
  struct multitable_link link;     // in the NAS's address table of its family
  struct list list;                // in the session's address list
  struct radius_db_entry *entry;
  u8 addr[16];                     // IPv4 in the first 4 bytes
};

// The owner's operations; `user` comes first in each.
struct radius_db_ops {
  void (*authorized)(void *user, struct radius_db_entry *entry);
  void (*deauthorized)(void *user, struct radius_db_entry *entry, u16 reason);
  // Refresh the entry's traffic counters; may be NULL.
  void (*update_counters)(void *user, struct radius_db_entry *entry);
  // Carry a completed request; txid is the session's transaction identifier
  // (an EAP client's) or NULL. The transport takes a reference of its own.
  void (*send)(void *user, struct packet *request, s32 hint, s32 *txid);
  // Forget a pending request.
  void (*discard)(void *user, struct packet *request);
  // The authorization cache; each may be NULL.
  void (*cache_store)(void *user, const u8 *scope, const u8 *sta, const struct radius_db_entry *entry);
  void (*cache_update)(void *user, const u8 *scope, const u8 *sta, u32 input_octets, u32 output_octets);
  void (*cache_remove)(void *user, const u8 *scope, const u8 *sta);
  const struct radius_authz *(*cache_lookup)(void *user, const u8 *scope, const u8 *sta);
  void (*start_timer)(void *user, struct timer *timer, u32 ms, timer_callback callback);
  void (*cancel_timer)(void *user, struct timer *timer);
  // The firewall rule compiler for NAS-Filter-Rule (ipfw_rule_compile);
  // without it every NAS-Filter-Rule is invalid.
  radius_rule_compile_fn compile_rule;
};

// One NAS: its settings, operations, pools and session tables.
struct radius_db {
  const char *name;           // NAS-Identifier, printed as the NAS in log lines
  u8 auth_enabled;            // RADIUS authentication on
  u8 acct_enabled;            // RADIUS accounting on
  struct radius_db_ops ops;
  void *user;                 // first argument of every operation
  struct mempool *packets;    // packet pool of the requests
  struct mempool *sessions;   // struct radius_db_entry
  struct mempool *addrs;      // struct radius_framed_addr, both families
  struct hashtable *by_sta;         // station address
  struct hashtable *by_session_id;  // Acct-Session-Id
  struct multitable *by_user;       // User-Name text
  struct multitable *by_cui;        // CUI text
  struct multitable *by_owner;      // counted, keyed by the owner (owner_key)
  struct multitable *by_ipv4;       // Framed IPv4 addresses
  struct multitable *by_ipv6;       // Framed IPv6 addresses
  struct hashtable *filters;        // struct radius_filter by name
  u32 filter_rules_max;             // rule room reserved per Filter-Id
  u32 acct_counter;                 // source of accounting session identifiers
  u32 pool_size;                    // initial capacity of a session's pools
};

// The handle that PAEs get: the send window and the session table.
struct radius_client {
  struct radius_nas nas;
  struct radius_db db;
};

// ---- Session ----

// Machine states; 0 is invalid.
enum radius_state : u8 {
  RADIUS_INITIALIZE = 1,
  RADIUS_AUTHORIZING = 2,
  RADIUS_INSTALL = 3,
  RADIUS_AUTHORIZED = 4,
  RADIUS_IDLE = 5,
  RADIUS_SCHEDULE = 6,
  RADIUS_REAUTHORIZE = 7,
  RADIUS_DEAUTHORIZE = 8,
};
const char *radius_state_name(u8 state);

struct radius_db_entry {
  struct radius_authz authz;   // the current authorization
  u8 sta[6];
  char session_id[9];          // Acct-Session-Id, "%08X"
  char multi_session_id[9];    // Acct-Multi-Session-Id, "%08X"
  u32 input_packets;
  u32 output_packets;
  u64 input_octets;
  u64 output_octets;
  u32 link;                    // accounting sessions started on this record, 0 = none running
  u32 acct_start;              // cached-clock seconds at the last accounting start
  struct radius_db *db;
  struct radius_auth *auth;    // attached EAP client half, or NULL
  const u8 *state_attr;        // State to echo (whole attribute) or NULL
  const u8 *class_attr;        // Class to echo (whole attribute) or NULL
  struct radius_pool *pool;    // holds the current record's texts and rules
  struct radius_pool *spare;   // for the next record
  struct array extra_attrs;    // raw attributes appended to every request (bytes)
  struct hashlink sta_link;
  struct hashlink session_link;
  struct multitable_link user_link;
  struct multitable_link cui_link;
  struct cmultitable_link owner_link;
  u8 owner_key[32];            // key of by_owner, filled by the owner
  struct list framed_ipv4;     // struct radius_framed_addr
  struct list framed_ipv6;
  struct timer session_timer;
  struct timer interim_timer;
  struct packet *request;      // pending request (one reference) or NULL
  struct packet *reply;        // received packet to install, written by the transport
  u8 state;                    // enum radius_state
  u32 acct_prev;               // previous accounting counter value
  u32 acct_cur;                // current accounting counter value
  char own_name[18];           // User-Name when no EAP identity is known
  char next_session_id[9];     // the Acct-Session-Id of the next accounting session
  u8 service_type;             // 10 Call Check, 17 Authorize Only
  u8 acct_authentic;           // Acct-Authentic of the running accounting session
  u16 error_cause;             // answer to a CoA
  u16 terminate_cause;         // Acct-Terminate-Cause of the next Stop
  u16 reason_code;             // IEEE 802.11 reason code of the next Stop
  u8 local;                    // authorized locally
  s32 txid;                    // the EAP client's transaction identifier, -1 = none
  u32 refcount;
  // Run state and persistent results.
  u8 running : 1;
  u8 authorized : 1;
  u8 failed : 1;
  u8 cached : 1;
  u8 reauthorized : 1;
  u8 to_idle : 1;
  // Events, consumed by the next transition.
  u16 ev_reset : 1;
  u16 ev_start : 1;
  u16 ev_deauthorize : 1;
  u16 ev_schedule_now : 1;
  u16 ev_reauthenticate : 1;
  u16 ev_accept : 1;
  u16 ev_reject : 1;
  u16 ev_coa : 1;
  u16 ev_authorize_only : 1;
  u16 ev_disconnect : 1;
  u16 ev_schedule : 1;
  u16 ev_no_response : 1;
  u16 ev_expired : 1;
  u16 ev_expired_reauth : 1;
  u8 scope;                    // key prefix of the cache operations
};

// ---- NAS set-up (the owner's) ----

// Tables and pools of a NAS whose name, switches and operations the caller
// has set: 0, or -1 with errno (nothing is left allocated).
int radius_db_init(struct radius_db *db);
// Free the tables and pools; the sessions must be gone.
void radius_db_fini(struct radius_db *db);

// Add a named filter (the rules are copied): 0, or -1 with errno.
int radius_db_add_filter(struct radius_db *db, const char *name, const struct ipfw_rulespec *rules, u16 count);

// A new session for a station, entered in by_sta and initialized (the
// machine has run INITIALIZE), holding the owner's reference; own_name is the
// station address as "%02X-%02X-%02X-%02X-%02X-%02X". The owner sets
// ev_start and steps the machine to authorize it. NULL with errno (EEXIST when the station
// has one).
struct radius_db_entry *radius_db_create_entry(struct radius_db *db, const u8 sta[6], u8 scope);
struct radius_db_entry *radius_db_find_entry(struct radius_db *db, const u8 sta[6]);

static inline void radius_db_retain(struct radius_db_entry *entry) { entry->refcount++; }
// Drop a reference; the last one releases the record.
void radius_db_release(struct radius_db_entry *entry);

// A Framed address the owner learnt: 0, or -1 with errno.
int radius_db_add_framed_ipv4(struct radius_db_entry *entry, const u8 addr[4]);
int radius_db_add_framed_ipv6(struct radius_db_entry *entry, const u8 addr[16]);

// ---- Sessions ----

void radius_fsm_step(struct radius_db_entry *entry);

struct radius_db_entry *radius_db_attach_auth(struct radius_db *db, const u8 sta[6], struct radius_auth *auth,
                                              s32 txid);
s32 radius_db_detach_auth(struct radius_db_entry *entry);
int radius_db_send_eap_request(struct radius_db_entry *entry, struct packet *request, s32 hint);
void radius_db_discard_request(struct radius_db_entry *entry);
void radius_db_release_entry(struct radius_db_entry *entry);

void radius_db_session_timeout_cb(struct timer *timer);
void radius_db_acct_update_cb(struct timer *timer);

// ---- Messages and records ----

// Append the NAS's attributes to a request: 0, or -1 when its buffer lacks
// the room.
int radius_db_complete_request(struct radius_db_entry *entry, struct packet *request);
// Build, complete and send an Accounting-Request: 0 or -1.
int radius_db_send_acct_request(struct radius_db_entry *entry, u32 status, u16 terminate_cause, u16 reason_code);
// The Access-Request of a session without EAP, completed, or NULL.
struct packet *radius_db_build_access_request(struct radius_db_entry *entry);
// An Access-Accept or a CoA-Request into a new record in pool: 0 (record,
// State and Class stored in the session) or an Error-Cause value.
int radius_db_process_reply(struct radius_db_entry *entry, const struct packet *reply, struct radius_pool *pool);
// A CoA-Request asking for authorization only: 507 with *state set to its
// State attribute, or an Error-Cause value.
int radius_db_check_authorize_only(const u8 **state, const struct packet *request);
// Copy a cached record into the session: 0, or the negative shortfall of
// the pool.
int radius_authz_copy(struct radius_db_entry *entry, const struct radius_authz *record, struct radius_pool *pool);
// Rules of the named filter (at most room copied), or -1 when unknown.
int radius_db_find_filter(struct radius_db *db, const char *name, struct ipfw_rulespec *rules, u32 room);

// Log helpers shared by the session and message code.
#define RADIUS_MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define RADIUS_MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// Take the record out of by_user and by_cui, and back in, around a change of
// its User-Name or CUI pointer.
void radius_db__unkey_names(struct radius_db_entry *entry);
void radius_db__key_names(struct radius_db_entry *entry);

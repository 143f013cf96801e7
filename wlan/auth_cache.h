// The key cache of the authenticator: one R0KH per station address shared
// by every authenticator (R1KH) given the same cache, and the PMKSA and
// PMK-R0-SA entries it derives, indexed by PMKID, by name, by station and
// by EAP identity. For Fast BSS Transition over the DS the R0KH also keeps
// interim R1KHs: authenticators for a neighbouring AP whose station record
// the real record takes over when the station reassociates there.
//
// The owner builds the cache (tables, timer operations, packet pool); the
// helpers dot11_cache_tables_init and dot11_cache_tables_fini do the table
// part for an owner that wants the usual layout.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "hashtable.h"
#include "list.h"
#include "multitable.h"
#include "scheduler.h"
#include "wlan/auth.h"
#include "wlan/auth_rsna.h"

struct radius_client;
struct dot1x_auth;
struct mempool;

constexpr size_t DOT11_CACHE_IDENTITY_MAX = 1024;
// Interim R1KHs one R0KH keeps at most; the least recently used goes first.
constexpr u32 DOT11_R0KH_MAX_INTERIMS = 8;

// Bits of an entry's `flags`.
constexpr u8 DOT11_CACHE_ENTRY_USED = 0x80;    // an R1KH took it by a cache hit or an FT request
constexpr u8 DOT11_CACHE_ENTRY_REAUTH = 0x40;  // reauthenticate at the end of the lifetime

// Request bits of an R0KH's `flags`; the result bits are DOT11_R0KH_RESULT_*.
constexpr u8 DOT11_R0KH_REQ_START = 0x80;
constexpr u8 DOT11_R0KH_REQ_FT = 0x40;
constexpr u8 DOT11_R0KH_REQ_PREAUTH = 0x20;
// Internal bits of an R0KH.
constexpr u8 DOT11_R0KH_RESET = 0x80;
constexpr u8 DOT11_R0KH_PUSH_PENDING = 0x40;
constexpr u8 DOT11_R0KH_FAILED = 0x20;
constexpr u8 DOT11_R0KH_CACHE_HIT = 0x10;

// States of the R0KH machine.
enum dot11_r0kh_state : u32 {
  DOT11_R0KH_FT_R0_AUTH = 1,
  DOT11_R0KH_CALC_PMK_R0 = 2,
  DOT11_R0KH_CALC_PMK_R0_IDLE = 3,
  DOT11_R0KH_CALC_PMK_R1 = 4,
  DOT11_R0KH_FT_R0_AUTH_CLEANUP = 5,
  DOT11_R0KH_FT_PMK_R1_SA_PUSH = 6,
};

// One PMKSA or PMK-R0-SA.
struct dot11_cache_entry {
  u8 key[32];                    // PMK, or PMK-R0 for the FT AKMs
  u8 pmkid[16];
  u8 name[16];                   // PMKR0Name (FT), else the PMKID; zero for WPA
  u32 cipher;                    // pairwise suite word; 0 any
  u32 akm;                       // suite word
  u8 flags;                      // DOT11_CACHE_ENTRY_*
  u32 lifetime;                  // seconds from `created`
  const char *identity;          // identity_text, or null when empty
  struct hashlink by_id;         // keyed by pmkid
  struct hashlink by_name;       // keyed by name
  struct cmultitable_link by_sta;       // keyed by sta, oldest first
  struct cmultitable_link by_identity;  // keyed by identity_text
  u8 sta[6];                     // S0KH-ID / SPA
  u16 refcount;                  // tables' reference and holders'; 0xFFFF saturated
  u32 created;                   // cached-clock seconds at derivation
  u32 identity_room;             // characters identity_text has room for
  char identity_text[1];         // NUL-terminated, room for identity_room characters
};

// The 802.1X PAE as the cache sees it. The PAE belongs to a higher layer
// than the cache, so the owner hands its operations in; without them (or
// without a RADIUS client) an 802.1X AKM request fails.
struct dot11_cache_pae {
  const u8 *msk;            // 64 bytes once keyRun and keyAvailable, else null
  const char *identity;     // EAP identity, or null
  u32 session_timeout;      // from the AAA server, 0 when it gave none
  bool reauth;              // the AAA server asked for reauthentication
};
struct dot11_cache_pae_ops {
  // A new port for the R0KH's station, made with the R0KH's PAE operations
  // below (user = r0kh), the cache's RADIUS client, default port
  // parameters, dot1x_stats, dot1x_diag and meta; port control Auto, port
  // not valid, enabled unless this is pre-authentication. Null on failure.
  struct dot1x_auth *(*create)(void *user, struct dot11_r0kh *r0kh, bool enabled);
  void (*destroy)(void *user, struct dot11_r0kh *r0kh, struct dot1x_auth *pae);
  // An EAPOL frame, header first: the port is enabled and receives it; the
  // caller keeps its reference.
  void (*recv)(struct dot1x_auth *pae, struct packet *frame);
  // Run unless it is running.
  void (*run)(struct dot1x_auth *pae);
  void (*outcome)(const struct dot1x_auth *pae, struct dot11_cache_pae *out);
};

// The cache; filled by its owner.
struct dot11_cache {
  struct dot11_auth_config config;  // SSID, PSK, lifetimes, limits, FT parameters
  u32 dot1x_stats[13];              // shared 802.1X statistics counters
  u32 dot1x_diag[16];               // shared 802.1X diagnostic counters
  void (*timer_start)(void *user, struct timer *timer, u32 ms, timer_callback callback);
  void (*timer_stop)(void *user, struct timer *timer);
  void *timer_user;
  struct radius_client *radius;     // null: no 802.1X through this cache
  struct mempool *meta;             // packets of the interim authenticators and the PAEs
  const struct dot11_cache_pae_ops *pae_ops;  // null: no 802.1X through this cache
  void *pae_user;
  struct hashtable *by_id;
  struct hashtable *by_name;
  struct multitable *by_sta;        // counted
  struct multitable *by_identity;   // counted
  struct hashtable *r0khs;          // keyed by station address
  u8 cursor[16];                    // PMKID of the next entry the sweep examines; zero: the first
  u8 r0kh_cursor[6];                // station of the next R0KH the sweep examines; zero: the first
};

// One station's R0KH.
struct dot11_r0kh {
  // request area, written by an R1KH
  u8 name[16];       // PMKID or PMKR0Name the station presented; zero when none
  u8 r1kh_id[6];     // BSSID of the requesting authenticator
  u8 _pad[2];
  u32 cipher;        // pairwise suite word
  u32 akm;           // suite word
  u8 flags;          // DOT11_R0KH_REQ_* and DOT11_R0KH_RESULT_*
  struct dot11_cache *cache;
  struct dot1x_auth *dot1x;          // the 802.1X PAE, or null
  struct dot11_rsna *route;          // the record frames of the PAE reach the station by
  struct dot11_cache_entry *PMK_R0_SA;  // entry in work, one reference
  u32 state;                         // enum dot11_r0kh_state; 0 before the first step
  struct hashlink link;              // in r0khs
  struct list r1khs;                 // attached RSNA records
  struct list interims;              // interim R1KHs, least recently used first
  u32 interim_count;
  u8 sta[6];                         // the key of r0khs
  u8 eapol_src[6];                   // source address of frames from the PAE
  u16 eapol_type;                    // their Ethertype
  u8 running;                        // set while dot11_r0kh_step runs
  u8 internal;                       // DOT11_R0KH_RESET ...
};

// A neighbouring AP's R1KH for one station, for FT over the DS.
struct dot11_r1kh_interim {
  struct dot11_r0kh *r0kh;
  struct dot11_auth auth;  // the cache's configuration with the neighbour's BSSID
  struct dot11_rsna rsna;  // the station at that neighbour
  struct list link;        // in the R0KH's interims
  u32 last_used;           // ms of the cached clock
};

// Table helpers for an owner: 0, or -1 with errno (nothing left behind).
int dot11_cache_tables_init(struct dot11_cache *cache);
// Delete every R0KH, then every entry, then the tables; null is accepted.
void dot11_cache_tables_fini(struct dot11_cache *cache);

// Cached-clock seconds and milliseconds.
u32 dot11_cache_now();
// The reassociation deadline of a configuration in ms: (TU x 1024 + 500) /
// 1000, 0xFFFFFFFF for 0xF9FFFFFF TU or more.
u32 dot11_reassoc_deadline_ms(u32 tu);

// Entries.
struct dot11_cache_entry *dot11_cache_new_entry(const u8 *sta, u32 akm, size_t identity_room);
// Set the identity (at most 1024 characters) of an entry not in the tables.
void dot11_cache_set_identity(struct dot11_cache_entry *entry, const char *identity);
// The lookup of an R0KH's request: by PMKID, by name, else a station entry
// whose PMKID recomputed for r1kh_id matches; only the R0KH's own station's
// entries are found, and expired entries are removed.
// The entry with a new reference, or null.
struct dot11_cache_entry *dot11_cache_lookup(struct dot11_r0kh *r0kh, const u8 *name, u32 akm, u32 cipher);
// 1 while the entry is valid with the expiry margin, else 0 after removing it.
int dot11_cache_check_entry(struct dot11_cache *cache, struct dot11_cache_entry *entry);
// Put a derived entry in the four tables (cacheable AKMs only): 1 when
// stored, else 0. An entry with an equal PMKID is replaced.
int dot11_cache_store_entry(struct dot11_cache *cache, struct dot11_cache_entry *entry);
// Evict the oldest entries of the entry's station and identity groups
// beyond the configured limit.
void dot11_cache_evict(struct dot11_cache *cache, struct dot11_cache_entry *entry);
// Remove an entry from the tables and drop the tables' reference.
void dot11_cache_release_entry(struct dot11_cache *cache, struct dot11_cache_entry *entry);
// Drop one holder's reference; the last frees the entry.
void dot11_cache_put_entry(struct dot11_cache_entry *entry);
// Remove every PMKSA and PMK-R0-SA of a station from the tables (holders
// keep theirs until they let go): the number removed.
u32 dot11_cache_remove_station(struct dot11_cache *cache, const u8 *sta);
// Entries of a station's group in by_sta (0 without one).
u32 dot11_cache_station_count(struct dot11_cache *cache, const u8 *sta);
u32 dot11_cache_identity_count(struct dot11_cache *cache, const char *identity);

// R0KHs.
struct dot11_r0kh *dot11_r0kh_find(struct dot11_cache *cache, const u8 *sta);
void dot11_r0kh_step(struct dot11_r0kh *r0kh);
void dot11_r0kh_delete(struct dot11_r0kh *r0kh);
struct dot11_r1kh_interim *dot11_r0kh_create_interim(struct dot11_r0kh *r0kh, const u8 *bssid);
struct dot11_r1kh_interim *dot11_r0kh_find_interim(struct dot11_r0kh *r0kh, const u8 *aa);
void dot11_r0kh_prune_interims(struct dot11_r0kh *r0kh);
void dot11_r0kh_delete_interim(struct dot11_r1kh_interim *interim);
const char *dot11_r0kh_state_name(u32 state);
// A station that left (only interims' records remain attached) keeps its
// interims only within the reassociation deadline: the stale ones go, and
// the R0KH with them when none is left. Nothing happens while it runs.
void dot11_r0kh_retire(struct dot11_r0kh *r0kh);

// The PAE operations of an R0KH, in the slot order of the PAE's owner
// operations; `user` is the R0KH.
void dot11_r0kh_send_eapol_cb(void *user, struct packet *frame, u32 length);
void dot11_r0kh_run_cb(void *user);
void dot11_r0kh_start_timer_cb(void *user, struct timer *timer, u32 ms, timer_callback callback);
void dot11_r0kh_stop_timer_cb(void *user, struct timer *timer);

// An Ethernet frame for the station that came over the DS (the cache calls
// it): EAPOL of the R0KH's PAE, or a Remote Request Broker frame.
void dot11_auth_recv_fromds(struct dot11_rsna *rsna, struct packet *frame);

// Station records of the authenticator and the engine that runs its four
// state machines: the per-station R1KH and GTK machines and the
// authenticator's group and countermeasures machines. One numbering covers
// the states of all four; each machine has a table indexed by state number
// whose rows hold the state's name and its handler.
//
// Also here: the station status operations that report authentication,
// association and authorization to the owner, the management frame entry
// and its senders.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"
#include "list.h"
#include "scheduler.h"
#include "wlan/auth.h"

struct packet;
struct dot11_r0kh;

constexpr size_t DOT11_AUTH_MAX_FTIE_SIZE = 195;
// Spare room of the station's element copy: a PMKID count and one PMKID.
constexpr size_t DOT11_RSNA_RSNIE_EXTRA = 18;
// The largest RSN element the authenticator writes: header, version, group
// suite, every pairwise and AKM slot with their counts, capabilities.
constexpr size_t DOT11_AUTH_MAX_RSNIE_SIZE = 2 + 2 + 4 + 2 + sizeof(dot11_auth_config::pairwise_ciphers) + 2 +
                                             sizeof(dot11_auth_config::akm_suites) + 2;
static_assert(sizeof(static_cast<struct dot11_auth *>(nullptr)->_impl.rsnie) >= DOT11_AUTH_MAX_RSNIE_SIZE);
// Room for a copy of that element that names a key: with a PMKID count and
// one PMKID added.
constexpr size_t DOT11_AUTH_NAMED_RSNIE_SIZE = DOT11_AUTH_MAX_RSNIE_SIZE + DOT11_RSNA_RSNIE_EXTRA;

// States of the four machines; 0 in any machine: not started.
enum dot11_auth_state : u8 {
  // R1KH machine
  DOT11_R1KH_DISCONNECT = 1,
  DOT11_R1KH_DISCONNECTED = 2,
  DOT11_R1KH_R1_START = 3,
  DOT11_R1KH_FT_INIT_AUTH = 4,
  DOT11_R1KH_FT_INIT_ASSOC = 5,
  DOT11_R1KH_FT_INIT_GET_R1_SA = 6,
  DOT11_R1KH_FT_INIT_R1_SA = 7,
  DOT11_R1KH_FT_PTK_START = 8,
  DOT11_R1KH_FT_PTK_CALC_NEGOTIATING = 9,
  DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3 = 10,
  DOT11_R1KH_FT_PTK_INIT_DONE = 11,
  DOT11_R1KH_FT_AUTH = 12,
  DOT11_R1KH_FT_GET_PMK_R1_SA = 13,
  DOT11_R1KH_FT_PMK_R1_SA_RECD = 14,
  DOT11_R1KH_FT_HANDSHAKE_DONE = 15,
  DOT11_R1KH_OPEN_DONE = 16,
  // per-station GTK machine
  DOT11_GTK_IDLE = 17,
  DOT11_GTK_KEYERROR = 18,
  DOT11_GTK_REKEYESTABLISHED = 19,
  DOT11_GTK_REKEYNEGOTIATING = 20,
  // group machine
  DOT11_GROUP_GTK_INIT = 21,
  DOT11_GROUP_SETKEYS = 22,
  DOT11_GROUP_SETKEYSDONE = 23,
  // countermeasures machine
  DOT11_COUNTERMEASURES_INIT = 24,
  DOT11_COUNTERMEASURES_UPDATE = 25,
  DOT11_COUNTERMEASURES_INVOKE = 26,
  DOT11_COUNTERMEASURES_WAIT = 27,
  DOT11_COUNTERMEASURES_RESUME = 28,
  DOT11_AUTH_STATES = 29,  // table size
};

// Authentication algorithms of `auth_alg`; bit 15 marks FT over the DS.
constexpr u16 DOT11_AUTH_ALG_OPEN = 0;
constexpr u16 DOT11_AUTH_ALG_FT = 2;
constexpr u16 DOT11_AUTH_ALG_FT_DS = 0x8002;
constexpr u16 DOT11_AUTH_ALG_DS = 0x8000;

// Bits of `pmksa.flags`.
constexpr u8 DOT11_PMKSA_CACHED = 0x80;    // usable without a new 802.1X authentication
constexpr u8 DOT11_PMKSA_LIFETIME = 0x40;  // the lifetime applies and the PMK is rekeyed

// Result bits of an R0KH request as the station's R1KH reads them.
constexpr u8 DOT11_R0KH_RESULT_PUSHED = 0x10;  // the PMKSA block was filled
constexpr u8 DOT11_R0KH_RESULT_FAILED = 0x08;  // the request failed

// The PMKSA of a station.
struct dot11_pmksa {
  u8 key[32];        // PMK, or PMK-R1 for the FT AKMs
  u8 pmkid[16];
  u8 pmkr1name[16];  // non-FT RSN PSK: a copy of the PMKID; WPA PSK: zero
  u32 cipher;        // suite word
  u32 akm;           // suite word
  u8 flags;          // DOT11_PMKSA_*
  u32 lifetime;      // seconds
  char *identity;    // owned EAP identity text, or null
};

// Events (cleared by the run loop after each step of the station) and
// status bits (kept until cleared explicitly).
struct dot11_rsna_flags {
  // events
  u32 Init : 1;              // starts R1_START and the GTK machine's IDLE
  u32 Disconnected : 1;      // go to DISCONNECTED
  u32 AuthReceived : 1;      // Authentication or FT Action request accepted
  u32 AssocReceived : 1;     // Association Request accepted
  u32 ReassocReceived : 1;   // Reassociation Request accepted
  u32 EAPOLKeyReceived : 1;  // EAPOL-Key frame accepted
  u32 TimeoutEvt : 1;        // EAPOL-Key retransmission timer
  u32 SATimeout : 1;         // security-association timer
  u32 DeadlineExpired : 1;   // reassociation-deadline timer
  // status
  u32 Disconnect : 1;               // go to DISCONNECT; cleared there
  u32 ReAuthenticationRequest : 1;  // fetch a new PMKSA
  u32 PTKRequest : 1;               // new 4-way handshake
  u32 Pair : 1;                     // Key Type bit of the last accepted EAPOL-Key frame
  u32 Request : 1;                  // Request bit of the last accepted EAPOL-Key frame
  u32 PTKValid : 1;                 // a PTK has been derived
  u32 MICVerified : 1;              // the last MIC checked was correct
  u32 IEMatch : 1;                  // the elements of message 2/4 matched
  u32 GUpdateStationKeys : 1;       // the station still owes the new GTK
  u32 PInitAKeys : 1;               // a WPA station finished its 4-way handshake
  u32 Authenticated : 1;
  u32 Associated : 1;
  u32 Authorized : 1;
};
static_assert(sizeof(struct dot11_rsna_flags) == 4);

// The RSNA record of one station; the owner may append its own data.
struct dot11_rsna {
  struct dot11_assoc_record mib;   // heads the record: the owner's Associate request body
  struct dot11_pmksa pmksa;        // the station's PMKSA
  struct dot11_r0kh *r0kh;         // the station's R0KH in the key cache, or null
  struct list r1khs_link;          // in the R0KH's list of RSNA records
  struct dot11_auth *auth;         // the authenticator
  struct list link;                // in the authenticator's `stations`
  struct timer eapol_timer;        // EAPOL-Key retransmission
  struct timer sta_timer;          // SA timeout, FT reassociation deadline, inactivity
  struct timer pmk_rekey_timer;    // PMK rekey
  struct packet *frame;            // the frame that started the current run, or null
  struct {
    struct packet *cached_auth[2];   // last Authentication (FT Action) request, its response
    struct packet *cached_assoc[2];  // last (Re)Association Request, its response
    u8 *rsnie;                       // copy of the station's RSN/WPA element, with spare room
    u8 gtk_timeout;                  // the group key handshake ran out of retries; read by DISCONNECT
    u64 request_counter;             // replay counter of the last EAPOL-Key Request taken
    u64 group_counter;               // replay counter of the first Group 1/2 of the group handshake
    u32 r1kh_entries;                // states the R1KH machine entered: whether a request moved it
  } _impl;
  u8 current_ap[6];                // AP of the last over-the-DS FT request
  u8 r1kh_state, gtk_state;        // enum dot11_auth_state
  u8 desc_type;                    // EAPOL-Key descriptor type: 2 (RSN) or 254 (WPA)
  u8 desc_version;                 // key descriptor version 1, 2 or 3
  u8 ptk_tk_length;                // 32 TKIP, 16 CCMP, else 0
  u64 replay_counter;              // of the last EAPOL-Key frame sent
  u32 replay_window;               // bit d: response to replay_counter - d accepted
  u8 ftie[DOT11_AUTH_MAX_FTIE_SIZE];  // the station's FTIE
  u32 last_seen;                   // seconds, reference of the inactivity fallback
  u8 ptk[64];                      // KCK, KEK, TK
  u8 pmkr0name[16];
  u8 anonce[32], snonce[32];
  struct dot11_rsna_flags flags;
  u16 auth_alg;                    // DOT11_AUTH_ALG_*
  u32 reassoc_deadline;            // ms of the cached clock
  u8 ptk_retries, gtk_retries;     // 4-way and group handshake message counters
  u8 ptk_responses;                // pairwise EAPOL-Key responses accepted in this handshake
  u16 disconnect_reason;           // 0: DISCONNECT chooses
};
static_assert(offsetof(struct dot11_rsna, mib) == 0);
static_assert(sizeof(struct dot11_assoc_record) == 76);

// State tables: one per machine, indexed by state number; the rows of the
// other machines' states and row 0 are empty.
typedef int (*dot11_rsna_handler)(struct dot11_rsna *rsna);
typedef int (*dot11_auth_handler)(struct dot11_auth *auth);
struct dot11_rsna_state_row {
  char name[33];
  dot11_rsna_handler handler;
};
struct dot11_auth_state_row {
  char name[33];
  dot11_auth_handler handler;
};
extern const struct dot11_rsna_state_row dot11_r1kh_states[DOT11_AUTH_STATES];
extern const struct dot11_rsna_state_row dot11_gtk_states[DOT11_AUTH_STATES];
extern const struct dot11_auth_state_row dot11_group_states[DOT11_AUTH_STATES];
extern const struct dot11_auth_state_row dot11_countermeasures_states[DOT11_AUTH_STATES];
// Name of any state number ("" for 0 and numbers outside the tables).
const char *dot11_auth_state_name(unsigned state);

// Transitions: log, call the new state's handler, store the state; a
// handler's negative result sets `Disconnect`. The step functions of the
// machines use them.
void dot11_r1kh_enter(struct dot11_rsna *rsna, u8 state);
void dot11_gtk_enter(struct dot11_rsna *rsna, u8 state);
void dot11_group_enter(struct dot11_auth *auth, u8 state);
void dot11_countermeasures_enter(struct dot11_auth *auth, u8 state);

// Records and entry points.
int dot11_rsna_init(struct dot11_auth *auth, struct dot11_rsna *rsna, const u8 *sta);
void dot11_rsna_fini(struct dot11_rsna *rsna);
void dot11_auth_disconnect(struct dot11_rsna *rsna, u16 reason);
void dot11_auth_update(struct dot11_rsna *rsna);
// The run loop; entry points call it only when `running` is clear.
void dot11_auth_run(struct dot11_auth *auth, struct dot11_rsna *rsna);
// Clear a station's events.
void dot11_rsna_clear_events(struct dot11_rsna *rsna);

// Steps: 1 when a transition was taken, else 0.
int dot11_r1kh_step(struct dot11_rsna *rsna);
int dot11_gtk_step(struct dot11_rsna *rsna);
int dot11_group_step(struct dot11_auth *auth);
int dot11_countermeasures_step(struct dot11_auth *auth);

// Station status operations; each calls the owner's callback last.
void dot11_auth_authenticate(struct dot11_rsna *rsna);
void dot11_auth_associate(struct dot11_rsna *rsna);
void dot11_auth_authorize(struct dot11_rsna *rsna, const char *identity);
void dot11_auth_deauthorize(struct dot11_rsna *rsna);
void dot11_auth_disassociate(struct dot11_rsna *rsna);
void dot11_auth_deauthenticate(struct dot11_rsna *rsna);
// End what an associated station had (its authorization, pairwise key,
// association and any group key handshake) before its new association;
// it stays authenticated. FT_INIT_ASSOC calls it for a station that
// associates again.
void dot11_auth_start_over(struct dot11_rsna *rsna);
// Drop the authenticator's reference to a cached frame and empty the slot.
void dot11_rsna_release_frame(struct packet **slot);

// R1KH handlers.
int dot11_r1kh_DISCONNECT(struct dot11_rsna *rsna);
int dot11_r1kh_DISCONNECTED(struct dot11_rsna *rsna);
int dot11_r1kh_R1_START(struct dot11_rsna *rsna);
int dot11_r1kh_FT_INIT_AUTH(struct dot11_rsna *rsna);
int dot11_r1kh_FT_INIT_ASSOC(struct dot11_rsna *rsna);
int dot11_r1kh_FT_INIT_GET_R1_SA(struct dot11_rsna *rsna);
int dot11_r1kh_FT_INIT_R1_SA(struct dot11_rsna *rsna);
int dot11_r1kh_FT_PTK_START(struct dot11_rsna *rsna);
int dot11_r1kh_FT_PTK_CALC_NEGOTIATING(struct dot11_rsna *rsna);
int dot11_r1kh_FT_PTK_CALC_NEGOTIATING3(struct dot11_rsna *rsna);
int dot11_r1kh_FT_PTK_INIT_DONE(struct dot11_rsna *rsna);
int dot11_r1kh_FT_AUTH(struct dot11_rsna *rsna);
int dot11_r1kh_FT_GET_PMK_R1_SA(struct dot11_rsna *rsna);
int dot11_r1kh_FT_PMK_R1_SA_RECD(struct dot11_rsna *rsna);
int dot11_r1kh_FT_HANDSHAKE_DONE(struct dot11_rsna *rsna);
int dot11_r1kh_OPEN_DONE(struct dot11_rsna *rsna);
// GTK machine handlers.
int dot11_gtk_IDLE(struct dot11_rsna *rsna);
int dot11_gtk_KEYERROR(struct dot11_rsna *rsna);
int dot11_gtk_REKEYESTABLISHED(struct dot11_rsna *rsna);
int dot11_gtk_REKEYNEGOTIATING(struct dot11_rsna *rsna);
// Group machine handlers.
int dot11_group_GTK_INIT(struct dot11_auth *auth);
int dot11_group_SETKEYS(struct dot11_auth *auth);
int dot11_group_SETKEYSDONE(struct dot11_auth *auth);
// Countermeasures machine handlers.
int dot11_countermeasures_INIT(struct dot11_auth *auth);
int dot11_countermeasures_UPDATE(struct dot11_auth *auth);
int dot11_countermeasures_INVOKE(struct dot11_auth *auth);
int dot11_countermeasures_WAIT(struct dot11_auth *auth);
int dot11_countermeasures_RESUME(struct dot11_auth *auth);

// Timer callbacks of a station: security association (armed by
// FT_INIT_AUTH) and FT reassociation deadline.
void dot11_auth_sa_timeout_cb(struct timer *timer);
void dot11_auth_reassoc_deadline_cb(struct timer *timer);

// Management frames of one station, from the 802.11 header on; the caller
// keeps its reference.
void dot11_auth_recv_mlme(struct dot11_rsna *rsna, struct packet *frame);
// RSN/WPA element check: 0 or the status code to answer with.
int dot11_auth_check_rsnie(struct dot11_rsna *rsna, const u8 *element, int ft);

// Senders: each builds its frame in a packet of the authenticator's pool.
void dot11_auth_send_dot11(struct dot11_rsna *rsna, struct packet *frame);
void dot11_send_auth(struct dot11_rsna *rsna, u16 algorithm, u16 transaction, u16 status,
                     const u8 *const *elements, size_t count);
void dot11_send_assoc_resp(struct dot11_rsna *rsna, unsigned subtype, u16 status, const u8 *const *elements,
                           size_t count);
void dot11_send_probe_resp(struct dot11_rsna *rsna);
void dot11_send_deauth(struct dot11_rsna *rsna, u16 reason);

// Hooks into the key cache and Fast BSS Transition. Without a cache and
// with FT off they are not reached; until those parts exist they refuse.
int dot11_r0kh_adopt_interim(struct dot11_cache *cache, struct dot11_rsna *rsna, const u8 *aa, const u8 *sta);
int dot11_r0kh_attach(struct dot11_cache *cache, struct dot11_rsna *rsna);
void dot11_r0kh_detach(struct dot11_rsna *rsna);
void dot11_cache_age(struct dot11_cache *cache, struct dot11_rsna *rsna);
// The result bits (DOT11_R0KH_RESULT_*) of the station's R0KH request, and
// clearing some of them.
u8 dot11_r0kh_result(const struct dot11_rsna *rsna);
void dot11_r0kh_clear_result(struct dot11_rsna *rsna, u8 bits);
// The PMKID or PMKR0Name the station presented, into its R0KH's request.
void dot11_r0kh_request_name(struct dot11_rsna *rsna, const u8 *name);
// FT authentication request check: 0 or a status code.
int dot11_auth_check_ftaa(struct dot11_rsna *rsna, const u8 *rsnie, const u8 *mdie, const u8 *ftie);
// FT Reassociation Request checks: 0 (accepted; `MICVerified` set when the
// MIC was right) or a status code.
int dot11_auth_check_ft_reassoc(struct dot11_rsna *rsna, const u8 *rsnie, const u8 *mdie, const u8 *ftie);
// FT Action request (category 6, action 1) with FT on; elements point into
// the frame. 1 when it was accepted and the machines are to run with it.
int dot11_auth_recv_ft_action(struct dot11_rsna *rsna, struct packet *frame, const u8 *rsnie, const u8 *mdie,
                              const u8 *ftie);
// The FT Action response that goes back over the DS.
void dot11_auth_send_ft_action_resp(struct dot11_rsna *rsna, u16 status, const u8 *const *elements, size_t count);
// Build the station's FTIE into out (room DOT11_AUTH_MAX_FTIE_SIZE): its
// size, or -1.
int dot11_generate_ftie(struct dot11_rsna *rsna, const u8 *anonce, const u8 *snonce, int with_mic, int with_gtk,
                        u64 rsc, const u8 *const *elements, size_t count, u8 *out);

// Log prefix helpers: the BSSID and a station as "%02x:...".
#define DOT11_MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define DOT11_MAC_ARGS(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]
#define DOT11_AUTH_LOG(auth, level, fmt, ...)                                                      \
  log_msg((level), MOD_LIBWLANMAC, DOT11_MAC_FMT ": " fmt, DOT11_MAC_ARGS((auth)->config.dot11BSSID) \
          __VA_OPT__(, ) __VA_ARGS__)

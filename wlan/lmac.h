// The low MAC of an access point: one BSS object per Radio node and one
// station object per flow, a receive chain for frames from stations, a
// transmit chain for frames to them, request timers that answer for a
// silent high-level side, and station liveness and inactivity checks. The
// owner supplies the callbacks through which the low MAC sends, forwards,
// reports associations and runs its timers.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/dot11_records.h"
#include "log.h"
#include "packet.h"
#include "scheduler.h"
#include "wlan/ie.h"

// The low MAC's flag byte of a frame: byte 0 of the packet's control block,
// where the 802.11 tag begins (the high MAC keeps its step there while a
// frame is outside the low MAC's chains, which clear the byte on entry).
constexpr size_t DOT11_LMAC_FLAGS_AT = 0;
constexpr u8 DOT11_LMAC_GENERATED = 0x80;  // built by the low MAC itself
constexpr u8 DOT11_LMAC_DEFERRED = 0x40;   // a request the low MAC must not answer on its own

static inline u8 dot11_lmac_flags(const struct packet *frame) { return frame->control[DOT11_LMAC_FLAGS_AT]; }
static inline void dot11_lmac_set_flags(struct packet *frame, u8 flags) { frame->control[DOT11_LMAC_FLAGS_AT] = flags; }

struct dot11_lmac_bss;
struct dot11_lmac_sta;

// The owner's callbacks, in this order.
struct dot11_lmac_ops {
  // Hand a frame to the radio; the low MAC releases its reference after.
  void (*send_frame)(struct dot11_lmac_sta *sta, struct packet *frame);
  // Hand a frame up towards the high-level MAC; references as above.
  void (*forward_frame)(struct dot11_lmac_sta *sta, struct packet *frame);
  // A station completes association: the association ID to use, or negative.
  int (*associated)(struct dot11_lmac_sta *sta);
  // An associated station's association ended.
  void (*gone)(struct dot11_lmac_sta *sta);
  // Optional: the elements were configured from a remote Probe Response.
  void (*beacon_refresh)(struct dot11_lmac_bss *bss);
  // Optional: seconds the station was silent, or nothing was sent to it
  // (one out-pointer non-null per call); 0 or negative.
  int (*idle_query)(struct dot11_lmac_sta *sta, u32 *rx_idle, u32 *tx_idle);
  void (*timer_start)(struct dot11_lmac_bss *bss, struct timer *timer, u32 ms, timer_callback callback);
  void (*timer_stop)(struct dot11_lmac_bss *bss, struct timer *timer);
  // Optional: a manager takes the station's requests now and decides them;
  // asked when a request comes and when its timeout passes, the low MAC
  // answering none with success on its own while it holds.
  bool (*manager_attached)(struct dot11_lmac_sta *sta);
};

constexpr unsigned DOT11_AID_MAX = 2007;
constexpr unsigned DOT11_AID_WORDS = 63;

// Drops of malformed frames that the BSS record has no counter for.
struct dot11_lmac_drops {
  u32 short_action;       // Action frames too short to hold their category
  u32 group_transmitter;  // frames whose transmitter (address 2) is a group address
};

struct dot11_lmac_bss {
  struct dot11_lmac_mib mib;      // the BSS record with its live counters
  struct dot11_lmac_ops ops;
  struct mempool *pool;           // every generated frame comes from here
  struct packet *template_;       // beacon template, owned
  const u8 *ies[DOT11_IE_SLOTS];  // last template element of each slot
  u32 aid_pool[DOT11_AID_WORDS];  // bit n: association ID n + 1 in use
  u16 capability;                 // capability information advertised
  u16 beacon_interval;            // TU
  u16 supported_rates;            // bitmap over the legacy rate table
  u16 basic_rates;
  struct dot11_lmac_drops drops;
  struct log_limit bad_auth_log;  // "Bad Auth transaction" lines, which any sender in range causes
};

// Station state flags.
constexpr u8 DOT11_LMAC_AUTHENTICATED = 0x01;
constexpr u8 DOT11_LMAC_ASSOCIATED = 0x02;

struct dot11_lmac_sta {
  struct dot11_lsta_mib mib;       // the station record, first
  struct dot11_lmac_bss *bss;      // null after purge
  struct timer auth_timer;         // authentication response
  struct timer assoc_timer;        // association response
  struct timer liveness_timer;     // station liveness
  struct timer inactivity_timer;   // BSS-side inactivity
  // Copies of the last request ([0]) and of its last successful response
  // ([1]); requests are copied so that nothing done to the forwarded packet
  // changes them.
  struct packet *cached_auth[2];
  struct packet *cached_assoc[2];
  u32 auth_req_time, auth_resp_time;    // ms of the cached clock
  u32 assoc_req_time, assoc_resp_time;
  bool auth_deferred;              // the cached Authentication/FT request is deferred
  bool assoc_deferred;             // the cached (Re)Association Request is deferred
  u16 last_seq;                    // sequence control of the last management frame
  u8 liveness_count;               // unanswered liveness probes
  u8 state;                        // DOT11_LMAC_AUTHENTICATED, DOT11_LMAC_ASSOCIATED
  u8 ssid_ie[34];                  // the station's own SSID element; length 0 when none
};
static_assert(offsetof(struct dot11_lmac_sta, mib) == 0);

// Legacy rate table (500 kbit/s) indexed by the rate bitmaps' bits.
extern const u8 dot11_lmac_rates[12];
// The bit of a rate byte (bit 7 ignored) in the rate bitmaps, or -1.
int dot11_lmac_rate_bit(u8 rate);

// Masks of element slots used by the chains.
constexpr u32 DOT11_LMAC_OWNED = 0xFFF7FDFC;
constexpr u32 DOT11_LMAC_MASK_PROBE_OWN = 0x00080203;
constexpr u32 DOT11_LMAC_MASK_ASSOC = 0x00179D44;
constexpr u32 DOT11_LMAC_MASK_PROBE = 0x0013DDEC;

// BSS and station objects.
int dot11_lmac_init_bss(struct dot11_lmac_bss *bss, const struct dot11_lmac_mib *mib,
                        const struct dot11_lmac_ops *ops, struct mempool *pool, const u8 *extra, size_t length);
// Re-initialise from a new record (Tune-LMAC) keeping the live associated count.
int dot11_lmac_reinit_bss(struct dot11_lmac_bss *bss, const struct dot11_lmac_mib *mib, const u8 *extra,
                          size_t length);
void dot11_lmac_purge_bss(struct dot11_lmac_bss *bss);
void dot11_lmac_update_beacon(struct dot11_lmac_bss *bss, const struct dot11_phy_mib *phy);
struct packet *dot11_lmac_get_template(struct dot11_lmac_bss *bss);
int dot11_lmac_config_bss(struct dot11_lmac_bss *bss, const u8 *extra, size_t length);
void dot11_lmac_init_sta(struct dot11_lmac_bss *bss, struct dot11_lmac_sta *sta, const u8 *address);
void dot11_lmac_purge_sta(struct dot11_lmac_sta *sta);
int dot11_lmac_set_ssid(struct dot11_lmac_sta *sta, const struct dot11_lsta_mib *record);
void dot11_lmac_add_stats(struct dot11_lmac_sta *sta, const struct dot11_stats *delta);
void dot11_lmac_authenticate(struct dot11_lmac_sta *sta);
void dot11_lmac_deauthenticate(struct dot11_lmac_sta *sta);
void dot11_lmac_disassociate(struct dot11_lmac_sta *sta);
int dot11_lmac_augment_ies(struct dot11_lmac_sta *sta, struct packet *frame, u32 mask);
u32 dot11_lmac_reduce_ies(struct packet *frame);
unsigned dot11_ie_order(const u8 *element);
int dot11_aid_alloc(const u32 *pool);
void dot11_aid_set(u32 *pool, int aid);
void dot11_aid_clear(u32 *pool, int aid);
void dot11_aid_pool_init(u32 *pool);
// Associated IDs marked in the pool.
unsigned dot11_aid_count(const u32 *pool);

// Receive chain.
int dot11_lmac_rx(struct dot11_lmac_sta *sta, struct packet *frame);
int dot11_lmac_rx_chain(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits);
void dot11_lmac_recv_nullfunc(struct dot11_lmac_sta *sta);
void dot11_lmac_recv_disassoc(struct dot11_lmac_sta *sta, u16 reason);
void dot11_lmac_recv_deauth(struct dot11_lmac_sta *sta, u16 reason);

// Transmit chain.
int dot11_lmac_tx(struct dot11_lmac_sta *sta, struct packet *frame);
int dot11_lmac_tx_chain(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits);
void dot11_lmac_send_auth(struct dot11_lmac_sta *sta, u16 algorithm, u16 transaction, u16 status);
void dot11_lmac_send_assoc_resp(struct dot11_lmac_sta *sta, unsigned subtype, u16 status);
void dot11_lmac_send_disassoc(struct dot11_lmac_sta *sta, u16 reason);
void dot11_lmac_send_deauth(struct dot11_lmac_sta *sta, u16 reason);

// Timers and liveness.
void dot11_lmac_update_cache(struct dot11_lmac_sta *sta);
void dot11_lmac_auth_aborted(struct dot11_lmac_sta *sta);
void dot11_lmac_assoc_aborted(struct dot11_lmac_sta *sta);
void dot11_lmac_adjust_timeouts(struct dot11_lmac_sta *sta, u32 ms);
void dot11_lmac_auth_timeout_cb(struct timer *timer);
void dot11_lmac_assoc_timeout_cb(struct timer *timer);
void dot11_lmac_start_liveness(struct dot11_lmac_sta *sta, u32 seconds);
void dot11_lmac_start_inactivity(struct dot11_lmac_sta *sta, u32 seconds);
void dot11_lmac_send_nullfunc(struct timer *timer);
void dot11_lmac_inactivity_cb(struct timer *timer);

// Internal helpers shared by the chain files.
u32 dot11_lmac_now_s();
u32 dot11_lmac_now_ms();
void dot11_lmac_cache(struct packet **slot, const struct packet *frame);

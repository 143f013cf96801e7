// The high MAC: the part of the 802.11 MAC above the air. It turns 802.11
// data frames of a station into Ethernet frames and back, protects and
// checks them with the station's keys, reorders and defragments what it
// receives, aggregates and fragments what it sends, parks the traffic of
// stations that are not yet associated or authorised, and keeps the
// per-station and per-BSS statistics of the HMAC and HSTA records.
//
// One BSS lives in each Service and Station node, one station in each of
// their flows; a station whose address is a group address is the multicast
// pseudo-station that holds the group keys. Everything runs on the daemon's
// thread and nothing blocks.
//
// The chains follow one reference rule: dot11_hmac_rx and dot11_hmac_tx
// borrow the caller's packet. 0 means the caller's own packet completed the
// chain and the caller passes it on; -1 means the MAC took care of it
// (delivered or sent through a callback, held, or dropped). The callbacks
// borrow the packet they are given as well.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "list.h"
#include "packet.h"
#include "scheduler.h"
#include "daemon/catalogue/dot11_records.h"
#include "wlan/cipher.h"

struct dot11_hmac_bss;
struct dot11_hmac_sta;

// ---- Per-frame control block ----

// Kept at the start of the packet's control block by both chains; each chain
// entry zeroes it. The daemon's own tag overlays the same bytes.
struct dot11_tag {
  u8 step;        // where the receive or transmit chain resumes
  u8 hdrlen;      // length of the 802.11 header
  u16 length;     // counted length: received frame length, or MPDU length after encryption
  u16 seq_ctrl;   // sequence control (its little-endian value)
  u16 fclass;     // DOT11_CLASS_* fields
  u32 counts;     // bits 31-27 802.11 fragments, bits 26-15 MSDUs
  u32 time;       // cached millisecond clock when the frame entered the MAC
  u8 da[6];       // destination of the MSDU
  u8 sa[6];       // source of the MSDU
};
static_assert(sizeof(struct dot11_tag) == 28);
static_assert(offsetof(struct dot11_tag, hdrlen) == 1);
static_assert(offsetof(struct dot11_tag, length) == 2);
static_assert(offsetof(struct dot11_tag, seq_ctrl) == 4);
static_assert(offsetof(struct dot11_tag, fclass) == 6);
static_assert(offsetof(struct dot11_tag, counts) == 8);
static_assert(offsetof(struct dot11_tag, time) == 12);
static_assert(offsetof(struct dot11_tag, da) == 16);
static_assert(offsetof(struct dot11_tag, sa) == 22);

// Frame class fields.
constexpr u16 DOT11_CLASS_TYPE_SHIFT = 14;
constexpr u16 DOT11_CLASS_SUBTYPE_SHIFT = 10;
constexpr u16 DOT11_CLASS_TID_SHIFT = 5;
constexpr u16 DOT11_CLASS_TID_MASK = 0x1f << DOT11_CLASS_TID_SHIFT;
constexpr u16 DOT11_CLASS_RETRY = 0x0010;
constexpr u16 DOT11_CLASS_PROTECTED = 0x0008;
constexpr u16 DOT11_CLASS_AMSDU = 0x0004;
constexpr u16 DOT11_CLASS_MOREFRAGS = 0x0002;

constexpr unsigned DOT11_TID_NONQOS = 16;

static inline struct dot11_tag *DOT11_TAG(struct packet *p) { return reinterpret_cast<struct dot11_tag *>(p->control); }
static_assert(sizeof(struct dot11_tag) <= sizeof(((struct packet *)nullptr)->control));

// ---- Callbacks ----

struct dot11_hmac_ops {
  void (*send)(struct dot11_hmac_sta *sta, struct packet *packet);     // an 802.11 frame towards the air
  void (*deliver)(struct dot11_hmac_sta *sta, struct packet *packet);  // an Ethernet frame goes up
  void (*mlme)(struct dot11_hmac_sta *sta, struct packet *packet);     // a received management frame goes up
  void (*mic_failure)(struct dot11_hmac_sta *sta);                     // a Michael MIC check failed
  void (*timer_start)(struct dot11_hmac_bss *bss, struct timer *timer, u32 ms, timer_callback callback);
  void (*timer_stop)(struct dot11_hmac_bss *bss, struct timer *timer);
};

// ---- BSS ----

struct dot11_hmac_bss {
  struct dot11_hmac_mib mib;         // the live BSS record
  struct dot11_hmac_ops ops;         // callbacks
  struct mempool *pool;              // packet pool of fragments and A-MSDU subframes
  void *owner;                       // for the callbacks: the node
};

// ---- Station ----

constexpr unsigned DOT11_HMAC_TIDS = 17;          // 0-15 and 16 for frames without QoS Control
constexpr unsigned DOT11_HMAC_QOS_TIDS = 16;
constexpr unsigned DOT11_HMAC_PARK_MAX = 16;      // frames parked per station
constexpr unsigned DOT11_REORDER_RING = 1024;     // reorder slots, indexed by sequence number
constexpr u16 DOT11_REORDER_WINDOW_MAX = 1023;
constexpr u32 DOT11_REORDER_TIMEOUT = 100;        // ms before a gap is given up
constexpr u32 DOT11_PARK_TIMEOUT = 1000;          // ms a parked frame is kept

// Station state flags.
constexpr u8 DOT11_STA_ASSOCIATED = 0x01;
constexpr u8 DOT11_STA_AUTHORIZED = 0x02;
constexpr u8 DOT11_STA_ACTIVE_SLOT = 0x04;  // set: slot 1 is the active key slot
constexpr u8 DOT11_STA_KEY_ACTIVATED = 0x08;  // key activated before association: authorised when it associates

// One TID's reordering: held frames in a ring by sequence number; fragments
// of one sequence number hang on the first one's queue link in order.
struct dot11_reorder {
  struct packet **ring;  // DOT11_REORDER_RING slots, allocated when a frame is first held
  u16 expected;          // sequence control expected next
  u16 window;            // frames held before a gap is given up (64 until an ADDBA)
  u16 frames;            // frames held
  u32 bytes;             // bytes held
  u64 pn_high;           // highest PN or TSC that opened under pn_slot's key on this TID, held or passed
  u8 pn_slot;            // key slot + 1 of pn_high; 0 before any
};

// One TID's defragmentation: the MSDU being collected and what binds its
// fragments together.
struct dot11_defrag {
  struct packet *msdu;            // first fragment with the others appended, or NULL
  const struct dot11_cipher *cipher;  // key of the first fragment, NULL when unprotected
  u64 pn;                          // PN or TSC of the last fragment taken
  u16 last_seq;                    // sequence control of the last fragment taken
  u8 protect;                      // the first fragment carried the Protected bit
};

struct dot11_hmac_sta_impl {
  struct dot11_hmac_bss *bss;
  struct dot11_cipher keys[2];              // key slots; the active one sends
  u8 state;                                 // DOT11_STA_*
  struct list parked;                       // frames parked before association or authorisation
  u16 parked_frames;
  u32 parked_bytes;
  struct timer park_timer;
  u16 tx_seq[DOT11_HMAC_TIDS];              // sequence control of the next MPDU
  u16 last_seq;                             // last accepted frame without QoS Control
  struct dot11_reorder reorder[DOT11_HMAC_QOS_TIDS];
  u16 reorder_active;                       // TIDs with reordering
  u16 reorder_pending;                      // TIDs with frames held
  struct timer reorder_timer;
  struct dot11_defrag defrag[DOT11_HMAC_TIDS];
  struct packet *amsdu_accums[DOT11_HMAC_QOS_TIDS];
  u16 amsdu_waiting;                        // TIDs with an accumulator waiting
  struct timer flush_timer;
  u16 amsdu_supported;                      // A-MSDU in A-MPDU supported, by TID
  u16 amsdu_enabled;                        // and enabled
  u16 max_amsdu;                            // maximum A-MSDU length for sending
  u32 bad_subframes;                        // A-MSDU subframes refused for their address
};

struct dot11_hmac_sta {
  struct dot11_hsta_mib mib;  // the HSTA record: first 136 bytes
  struct dot11_hmac_sta_impl _impl;
};
static_assert(offsetof(struct dot11_hmac_sta, _impl) == sizeof(struct dot11_hsta_mib));

// ---- Interfaces ----

// The default BSS record: limits 65535, flags 0xf2, the rest zero.
void dot11_hmac_default_mib(struct dot11_hmac_mib *mib, const u8 *bssid, bool ap);

void dot11_hmac_init_bss(struct dot11_hmac_bss *bss, const struct dot11_hmac_mib *mib,
                         const struct dot11_hmac_ops *ops, struct mempool *pool);
void dot11_hmac_fini_bss(struct dot11_hmac_bss *bss);
void dot11_hmac_tune_bss(struct dot11_hmac_bss *bss, const struct dot11_hmac_mib *mib);

void dot11_hmac_init_sta(struct dot11_hmac_bss *bss, struct dot11_hmac_sta *sta, const u8 *address);
void dot11_hmac_update_sta(struct dot11_hmac_sta *sta);
void dot11_hmac_associate(struct dot11_hmac_sta *sta, const struct dot11_hsta_mib *record);
void dot11_hmac_disassociate(struct dot11_hmac_sta *sta, u16 reason);
void dot11_hmac_authorize(struct dot11_hmac_sta *sta);
void dot11_hmac_purge_sta(struct dot11_hmac_sta *sta);
u32 dot11_hmac_overhead(const struct dot11_hmac_sta *sta);
u32 dot11_hmac_max_amsdu(const struct dot11_hmac_mib *mib, const struct dot11_hmac_sta *sta);
// Bytes of the largest body of one fragment under a threshold; 0 when the
// threshold leaves none for a station of this overhead (header and cipher).
u32 dot11_hmac_frag_room(u32 threshold, u32 hdrlen, u32 cipher_bytes);
// The smallest fragmentation threshold that leaves a body for any station:
// the QoS header plus the largest per-MPDU cipher bytes (CCMP's 16), plus one.
constexpr u32 DOT11_HMAC_MIN_FRAG_THRESHOLD = 26 + 16 + 1;

int dot11_hmac_install_key(struct dot11_hmac_sta *sta, u32 suite, u8 index, const u8 *key, size_t key_size);
// The inactive key, if any, becomes the active one and the station is
// authorised; a station that is not associated is authorised when it
// associates (its parked frames wait until then).
void dot11_hmac_activate_key(struct dot11_hmac_sta *sta);
void dot11_hmac_remove_key(struct dot11_hmac_sta *sta, u8 index);
int dot11_hmac_get_key_seq(struct dot11_hmac_sta *sta, u8 index, u64 *seq);

void dot11_hmac_amsdu_supported(struct dot11_hmac_sta *sta, unsigned tid);
void dot11_hmac_amsdu_enable(struct dot11_hmac_sta *sta, unsigned tid);

int dot11_hmac_rx(struct dot11_hmac_sta *sta, struct packet *packet);
int dot11_hmac_tx(struct dot11_hmac_sta *sta, struct packet *packet);
int dot11_hmac_tx_mlme(struct dot11_hmac_sta *sta, struct packet *packet);

int dot11_hmac_rx_chain(struct dot11_hmac_sta *sta, struct packet *packet, struct dot11_cipher *cipher, bool direct);
int dot11_hmac_tx_chain(struct dot11_hmac_sta *sta, struct packet *packet, struct dot11_cipher *cipher, bool direct);
int dot11_hmac_check_mpdu(struct dot11_hmac_sta *sta, struct packet *packet, bool ap);
int dot11_hmac_parse_header(struct packet *packet);
unsigned dot11_hmac_reorder_release(struct dot11_hmac_sta *sta, unsigned tid, struct list *out);
unsigned dot11_hmac_reorder_flush(struct dot11_hmac_sta *sta, unsigned tid, struct list *out);
void dot11_hmac_rxh_deseq_cb(struct timer *timer);
struct packet *dot11_hmac_amsdu_agg(struct dot11_hmac_sta *sta, unsigned tid);
void dot11_hmac_txh_enagg_cb(struct timer *timer);

void dot11_hmac_buffer_frame(struct dot11_hmac_sta *sta, struct packet *packet);
void dot11_hmac_buffer_frame_cb(struct timer *timer);
void dot11_hmac_dispatch_frames(struct dot11_hmac_sta *sta);

// Internal helpers shared by the modules of the high MAC.
static inline bool dot11_is_group(const u8 *mac) { return (mac[0] & 1) != 0; }
static inline bool dot11_sta_is_group(const struct dot11_hmac_sta *sta) { return dot11_is_group(sta->mib.sta); }
static inline struct dot11_cipher *dot11_sta_active_key(struct dot11_hmac_sta *sta) {
  return &sta->_impl.keys[(sta->_impl.state & DOT11_STA_ACTIVE_SLOT) ? 1 : 0];
}
static inline struct dot11_cipher *dot11_sta_inactive_key(struct dot11_hmac_sta *sta) {
  return &sta->_impl.keys[(sta->_impl.state & DOT11_STA_ACTIVE_SLOT) ? 0 : 1];
}
static inline unsigned dot11_tag_tid(const struct dot11_tag *t) {
  return (t->fclass & DOT11_CLASS_TID_MASK) >> DOT11_CLASS_TID_SHIFT;
}
static inline unsigned dot11_tag_frags(const struct dot11_tag *t) { return t->counts >> 27; }
static inline unsigned dot11_tag_msdus(const struct dot11_tag *t) { return (t->counts >> 15) & 0xfff; }
static inline void dot11_tag_set_counts(struct dot11_tag *t, unsigned frags, unsigned msdus) {
  t->counts = static_cast<u32>(frags) << 27 | (static_cast<u32>(msdus) & 0xfff) << 15;
}
// Release the fragment queues of every TID (key change, disassociation).
void dot11_hmac_flush_defrag__(struct dot11_hmac_sta *sta);
// Add the error counters of a cipher object to the station's and the BSS's
// and clear them in the object.
void dot11_hmac_count_cipher__(struct dot11_hmac_sta *sta, struct dot11_cipher *c);

// What the modules of the high MAC share: the address formats of their log
// lines, which all begin with the BSSID.
#pragma once

#include "wlan/hmac.h"

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
#define HMAC_FMT MAC_FMT ": "
#define HMAC_BSSID(bss) MAC_ARGS((bss)->mib.bssid)

// Receive and transmit step numbers kept in the tag.
enum dot11_rx_step : u8 {
  DOT11_RX_CHECK = 0,
  DOT11_RX_PARSE = 1,
  DOT11_RX_ASSOC = 2,
  DOT11_RX_DESEQ = 3,
  DOT11_RX_DECRYPT = 4,
  DOT11_RX_DEFRAG = 5,
  DOT11_RX_DEMIC = 6,
  DOT11_RX_MLME = 7,
  DOT11_RX_STRIP = 8,
  DOT11_RX_AMSDU = 9,
  DOT11_RX_LLC = 10,
  DOT11_RX_PORT = 11,
  DOT11_RX_STATS = 12,
  DOT11_RX_PROTECT = 13,  // resume point of frames parked at the authorisation gate
};

enum dot11_tx_step : u8 {
  DOT11_TX_CHECK = 0,
  DOT11_TX_CLASSIFY = 1,
  DOT11_TX_GATE = 2,
  DOT11_TX_LLC = 3,
  DOT11_TX_AGG = 4,
  DOT11_TX_HEADER = 5,
  DOT11_TX_MLME = 6,
  DOT11_TX_MIC = 7,
  DOT11_TX_FRAG = 8,
  DOT11_TX_ENCRYPT = 9,
  DOT11_TX_SEQ = 10,
  DOT11_TX_STATS = 11,
};

// What the receive chain keeps of a frame that opened under a station's
// key, beside the tag in the control block: the frame is decrypted once,
// when it arrives, and its PN or TSC is committed to the key's receive
// counter only when the frame takes its turn after reordering.
struct dot11_rx_opened {
  u8 slot;         // key slot + 1 that opened the frame; 0 for none
  u8 counter;      // index of the key's receive counter (the cipher's TID)
  u8 reserved[2];
  u32 pn_words[2]; // PN or TSC of the frame: low word, high word
};
constexpr size_t DOT11_RX_OPENED_AT = 28;
static_assert(DOT11_RX_OPENED_AT >= sizeof(struct dot11_tag) && DOT11_RX_OPENED_AT % 4 == 0);
static_assert(DOT11_RX_OPENED_AT + sizeof(struct dot11_rx_opened) <= sizeof(((struct packet *)nullptr)->control));
static_assert(sizeof(struct dot11_rx_opened) == 12 && offsetof(struct dot11_rx_opened, pn_words) == 4);
static inline struct dot11_rx_opened *dot11_rx_opened_of(struct packet *p) {
  return reinterpret_cast<struct dot11_rx_opened *>(p->control + DOT11_RX_OPENED_AT);
}
static inline u64 dot11_rx_opened_pn(const struct dot11_rx_opened *o) {
  return static_cast<u64>(o->pn_words[1]) << 32 | o->pn_words[0];
}
static inline void dot11_rx_set_opened(struct packet *p, unsigned slot, unsigned counter, u64 pn) {
  *dot11_rx_opened_of(p) = {static_cast<u8>(slot), static_cast<u8>(counter), {},
                            {static_cast<u32>(pn), static_cast<u32>(pn >> 32)}};
}

// The counters of a record by their index in the record's counter block.
static inline void dot11_count2__(struct dot11_hmac_sta *sta, be32 dot11_hmac_counters::*field, u32 n) {
  (sta->mib.counters.*field).add(n);
  (sta->_impl.bss->mib.counters.*field).add(n);
}

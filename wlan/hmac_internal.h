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

// The counters of a record by their index in the record's counter block.
static inline void dot11_count2__(struct dot11_hmac_sta *sta, be32 dot11_hmac_counters::*field, u32 n) {
  (sta->mib.counters.*field).add(n);
  (sta->_impl.bss->mib.counters.*field).add(n);
}

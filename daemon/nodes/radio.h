// The Radio node: one virtual access point (BSS) of a radio.
//   port 0  Radiotap  frames with Radiotap headers, to and from the radio's
//                     Radiotap device
//   port 1  802.11    bare 802.11 frames to and from the rest of the chain
// Between the two it runs the low MAC (beacon template, authentication and
// association, station bookkeeping); it claims its BSS interface in the
// driver, starts it with the low MAC's beacon template, adds and removes
// stations in the driver, installs their keys and polls their counters.
// Each flow is one station of the BSS.
#pragma once

#include "basetypes.h"
#include "daemon/core/node.h"
#include "wlan/lmac.h"
#include "wlan/mib.h"

struct pvnd_control;

// Most extra beacon elements a node keeps.
constexpr u32 PVND_RADIO_TEMPLATE_MAX = 1024;
// Bytes of the Radiotap header the node puts in front of a frame: with the
// TX-flags field, and without any field.
constexpr u32 PVND_RADIO_RT_TXFLAGS = 10;
constexpr u32 PVND_RADIO_RT_BARE = 8;
// TX flags of the 10-byte header: the driver keeps the sequence number.
constexpr u16 PVND_RADIO_TX_NOSEQ = 0x0010;

struct pvnd_radio_node {
  struct pvnd_node node;                   // common part
  struct dot11_lmac_bss bss;               // the BSS's low MAC; its record first
  struct dot11_stats totals;               // sum of the driver counters of all stations
  u32 template_length;                     // bytes of extra beacon elements
  u8 template_[PVND_RADIO_TEMPLATE_MAX];   // the extra beacon elements
  bool ready;                              // the low MAC's BSS is initialised
  bool started;                            // the driver has started the BSS
};

// A pairwise key waiting for Activate-Key; empty while suite is 0.
struct pvnd_radio_key {
  u32 suite;
  u8 index;
  u8 length;
  u8 key[32];
};

struct pvnd_radio_flow {
  struct pvnd_flow flow;           // common part
  struct pvnd_radio_key key;       // held pairwise key
  struct dot11_lmac_sta sta;       // the station; begins with its MAC
  struct dot11_stats totals;       // the station's counter totals
  struct dot11_stats last;         // the driver's counters at the last poll
  u32 tx_noted;                    // transmit count noted at the last poll
};

static inline struct pvnd_radio_node *pvnd_radio_of(struct pvnd_node *node) {
  return container_of(node, struct pvnd_radio_node, node);
}
static inline struct pvnd_radio_flow *pvnd_radio_flow_of(struct pvnd_flow *flow) {
  return container_of(flow, struct pvnd_radio_flow, flow);
}

// Add-Node's constructor of type 1 for the BSS interface: the node entered
// in the tables with one reference, or NULL with errno (logged).
struct pvnd_node *pvnd_radio_create(struct pvnd_control *state, u32 ifindex);

// Slots, exported for the tests and the benchmark.
int pvnd_radio_input(struct pvnd_flow *flow, unsigned port, struct packet *packet);
void pvnd_radio_poll(struct pvnd_flow *flow);

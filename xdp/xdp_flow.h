// The value of the two XDP flow maps, struct xdp_flow: what the route node
// writes for one direction of a flow and the counters that the kernel
// programs update in place, with its printer (shared with pvn). Both maps
// are keyed by 12 bytes: 802.11 addresses 1 and 2 of the frame as it
// enters (BSSID and station on the way up, station and BSSID as a
// downlink frame arrives from the tunnel).
#pragma once

#include <cstddef>
#include <cstdio>

#include "basetypes.h"

constexpr u32 XDP_FLOW_KEY_SIZE = 12;

// Option bits.
constexpr u8 XDP_FLOW_FRAGMENT = 0x01;  // over-MTU frames go to the fragmentation port
constexpr u8 XDP_FLOW_SEQUENCE = 0x02;  // the radio assigns the sequence number

struct xdp_flow {
  u8 mac[6];       // 802.11 address written into the frame
  u8 shost[6];     // outer Ethernet source address
  u8 dhost[6];     // outer Ethernet destination address
  u8 options;      // XDP_FLOW_FRAGMENT, XDP_FLOW_SEQUENCE
  u8 pad0;         // 0
  u16 type;        // outer EtherType 0x0800 or 0x86DD, network order; 0: the entry only drops
  u16 sport;       // outer UDP source port, network order
  u16 dport;       // outer UDP destination port, network order
  u16 mtu;         // largest 802.11 frame forwarded unfragmented
  u16 device;      // device map key of the egress interface
  u16 pad1;        // 0
  u8 saddr[16];    // outer IP source (IPv4 in the first 4 bytes)
  u8 daddr[16];    // outer IP destination
  u32 packets;     // frames forwarded
  u32 input;       // bytes counted on entry
  u32 output;      // bytes counted on exit
};
static_assert(sizeof(struct xdp_flow) == 76);
static_assert(offsetof(struct xdp_flow, shost) == 6);
static_assert(offsetof(struct xdp_flow, dhost) == 12);
static_assert(offsetof(struct xdp_flow, options) == 18);
static_assert(offsetof(struct xdp_flow, type) == 20);
static_assert(offsetof(struct xdp_flow, sport) == 22);
static_assert(offsetof(struct xdp_flow, dport) == 24);
static_assert(offsetof(struct xdp_flow, mtu) == 26);
static_assert(offsetof(struct xdp_flow, device) == 28);
static_assert(offsetof(struct xdp_flow, saddr) == 32);
static_assert(offsetof(struct xdp_flow, daddr) == 48);
static_assert(offsetof(struct xdp_flow, packets) == 64);
static_assert(offsetof(struct xdp_flow, input) == 68);
static_assert(offsetof(struct xdp_flow, output) == 72);

// Pin of the device map, through which the printer names egress devices.
#define XDP_DEVICE_MAP_PIN "/sys/fs/bpf/devices"

// Print a 76-byte value, one field a line.
void xdp_flow_print(FILE *stream, const void *value);

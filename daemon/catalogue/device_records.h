// Records of the device layer that the control protocol carries: switch
// fabric port statistics (Fabric), AF_XDP socket statistics (XSK) and the
// parameters and statistics of a UDP/IP device's IP layer (Inet, Tune-Inet).
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/wire.h"

// Statistics of the rings with one other fabric port. Unlike the rest of the
// protocol these fields are in host byte order; the Fabric reply's count in
// front of them is big-endian.
struct fabric_port_mib {
  u8 port;              // own port number
  u8 peer;              // the other port's number
  u16 ring_slots;
  u16 batch;
  u16 buffer_size;      // of the other port's pool
  u32 buffer_count;     // of the other port's pool
  u32 rx_packets;       // received and delivered to a fabric socket
  u32 rx_descs;         // descriptors read from the receive ring
  u32 rx_dropped;       // could not be wrapped, or unknown home port
  u32 rx_unclaimed;     // no fabric socket for their channel
  u32 tx_packets;
  u32 tx_descs;         // descriptors written to the send ring
  u32 tx_refused;       // not from the fabric pool, or unknown home port
  u32 tx_ring_full;     // dropped because the send ring was full
  u32 return_stalls;
};
static_assert(sizeof(struct fabric_port_mib) == 48);
static_assert(offsetof(struct fabric_port_mib, peer) == 1);
static_assert(offsetof(struct fabric_port_mib, ring_slots) == 2);
static_assert(offsetof(struct fabric_port_mib, batch) == 4);
static_assert(offsetof(struct fabric_port_mib, buffer_size) == 6);
static_assert(offsetof(struct fabric_port_mib, buffer_count) == 8);
static_assert(offsetof(struct fabric_port_mib, rx_packets) == 12);
static_assert(offsetof(struct fabric_port_mib, rx_descs) == 16);
static_assert(offsetof(struct fabric_port_mib, rx_dropped) == 20);
static_assert(offsetof(struct fabric_port_mib, rx_unclaimed) == 24);
static_assert(offsetof(struct fabric_port_mib, tx_packets) == 28);
static_assert(offsetof(struct fabric_port_mib, tx_descs) == 32);
static_assert(offsetof(struct fabric_port_mib, tx_refused) == 36);
static_assert(offsetof(struct fabric_port_mib, tx_ring_full) == 40);
static_assert(offsetof(struct fabric_port_mib, return_stalls) == 44);

// Statistics of one AF_XDP socket.
struct xsk_mib {
  be32 ifindex;
  be16 queue;
  u8 options;           // XSK_MIB_ZEROCOPY
  u8 rings;             // XSK_MIB_RX, XSK_MIB_TX
  be32 ring_slots;
  be32 batch;
  be32 buffer_size;
  be32 buffer_count;
  be32 fill_level;      // local producer - cached consumer (with an Rx ring)
  be32 tx_level;        // with a Tx ring
  be32 rx_packets;
  be32 rx_dropped;      // receive drops + the kernel's dropped count
  be32 rx_invalid;      // the kernel's invalid Rx descriptor count
  be32 tx_packets;
  be32 tx_ring_full;
  be32 tx_invalid;      // not sendable + the kernel's invalid Tx descriptor count
  be32 fill_empty;      // fill ring found empty
};
static_assert(sizeof(struct xsk_mib) == 60);
static_assert(offsetof(struct xsk_mib, queue) == 4);
static_assert(offsetof(struct xsk_mib, options) == 6);
static_assert(offsetof(struct xsk_mib, rings) == 7);
static_assert(offsetof(struct xsk_mib, ring_slots) == 8);
static_assert(offsetof(struct xsk_mib, batch) == 12);
static_assert(offsetof(struct xsk_mib, buffer_size) == 16);
static_assert(offsetof(struct xsk_mib, buffer_count) == 20);
static_assert(offsetof(struct xsk_mib, fill_level) == 24);
static_assert(offsetof(struct xsk_mib, tx_level) == 28);
static_assert(offsetof(struct xsk_mib, rx_packets) == 32);
static_assert(offsetof(struct xsk_mib, rx_dropped) == 36);
static_assert(offsetof(struct xsk_mib, rx_invalid) == 40);
static_assert(offsetof(struct xsk_mib, tx_packets) == 44);
static_assert(offsetof(struct xsk_mib, tx_ring_full) == 48);
static_assert(offsetof(struct xsk_mib, tx_invalid) == 52);
static_assert(offsetof(struct xsk_mib, fill_empty) == 56);

constexpr u8 XSK_MIB_ZEROCOPY = 0x80;
constexpr u8 XSK_MIB_RX = 0x02;
constexpr u8 XSK_MIB_TX = 0x01;

// Parameters of a UDP/IP device's IP layer.
struct inet_params {
  u8 ttl;                  // default 64
  u8 reserved1;
  be16 pmtu_lifetime;      // seconds, default 600
  be32 reasm_timeout;      // seconds, default 1
};
static_assert(sizeof(struct inet_params) == 8);
static_assert(offsetof(struct inet_params, pmtu_lifetime) == 2);
static_assert(offsetof(struct inet_params, reasm_timeout) == 4);

// IP statistics of one IP version of a UDP/IP device.
struct inet_stats {
  u8 version;              // 1 IPv4, 2 IPv6
  u8 reserved1[3];
  be32 ifindex;
  be64 in_receives;
  be64 in_octets;
  be32 in_errors;
  be32 in_truncated;
  be32 in_reasm_reqds;
  be32 in_reasm_oks;
  be32 in_reasm_fails;
  be32 in_discards;
  be64 in_delivers;
  be64 out_requests;
  be32 out_discards;
  be32 out_frag_reqds;
  be32 out_frag_oks;
  be32 out_frag_fails;
  be32 out_frag_creates;
  u8 reserved84[4];
  be64 out_transmits;
  be64 out_octets;
  be32 discontinuity_time; // clock seconds when the IP layer was created
  u8 reserved108[4];
};
static_assert(sizeof(struct inet_stats) == 112);
static_assert(offsetof(struct inet_stats, ifindex) == 4);
static_assert(offsetof(struct inet_stats, in_receives) == 8);
static_assert(offsetof(struct inet_stats, in_octets) == 16);
static_assert(offsetof(struct inet_stats, in_errors) == 24);
static_assert(offsetof(struct inet_stats, in_truncated) == 28);
static_assert(offsetof(struct inet_stats, in_reasm_reqds) == 32);
static_assert(offsetof(struct inet_stats, in_reasm_oks) == 36);
static_assert(offsetof(struct inet_stats, in_reasm_fails) == 40);
static_assert(offsetof(struct inet_stats, in_discards) == 44);
static_assert(offsetof(struct inet_stats, in_delivers) == 48);
static_assert(offsetof(struct inet_stats, out_requests) == 56);
static_assert(offsetof(struct inet_stats, out_discards) == 64);
static_assert(offsetof(struct inet_stats, out_frag_reqds) == 68);
static_assert(offsetof(struct inet_stats, out_frag_oks) == 72);
static_assert(offsetof(struct inet_stats, out_frag_fails) == 76);
static_assert(offsetof(struct inet_stats, out_frag_creates) == 80);
static_assert(offsetof(struct inet_stats, out_transmits) == 88);
static_assert(offsetof(struct inet_stats, out_octets) == 96);
static_assert(offsetof(struct inet_stats, discontinuity_time) == 104);

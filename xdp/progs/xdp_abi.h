// What the XDP programs of the daemon share: fixed-width types, the XDP
// context and verdicts, the kernel helpers they call (by helper number),
// the map references that the loader binds by name, and the 76-byte flow
// map value. Restricted C for clang -target bpf; nothing here is included
// by the daemon itself, whose own definitions are checked against these
// numbers by the tests.
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef int s32;
typedef long long s64;

#define XDP_ABORTED 0
#define XDP_DROP 1
#define XDP_PASS 2
#define XDP_TX 3
#define XDP_REDIRECT 4

// The program's view of the frame: data, data_end and data_meta are
// offsets that the verifier turns into packet pointers.
struct xdp_md {
  u32 data;
  u32 data_end;
  u32 data_meta;
  u32 ingress_ifindex;
  u32 rx_queue_index;
  u32 egress_ifindex;
};

// Kernel helpers by number.
static void *(*const bpf_map_lookup_elem)(void *map, const void *key) = (void *)1;
static long (*const bpf_xdp_adjust_head)(struct xdp_md *ctx, int delta) = (void *)44;
static long (*const bpf_redirect_map)(void *map, u64 key, u64 flags) = (void *)51;
static long (*const bpf_xdp_adjust_tail)(struct xdp_md *ctx, int delta) = (void *)65;

// Hides a value from the optimiser, so that the bound checks which follow
// are made on the register that the packet access uses.
#define OPAQUE(x) asm volatile("" : "+r"(x))

#define SECTION(name) __attribute__((section(name), used))
#define INLINE static inline __attribute__((always_inline))

// A map reference: the loader finds every 64-bit immediate load of one of
// these symbols and binds it to the descriptor of the map of that name.
struct kprog_map_ref {
  int unused;
};
#define MAP_REF(name) struct kprog_map_ref name SECTION("maps")

// Value of both flow maps.
struct xdp_flow {
  u8 mac[6];       // 802.11 address written into the frame
  u8 shost[6];     // outer Ethernet source
  u8 dhost[6];     // outer Ethernet destination
  u8 options;      // XDP_FLOW_FRAGMENT, XDP_FLOW_SEQUENCE
  u8 pad0;
  u16 type;        // outer EtherType, network order; 0: drop only
  u16 sport;       // outer UDP ports, network order
  u16 dport;
  u16 mtu;         // largest 802.11 frame forwarded unfragmented
  u16 device;      // device map key of the egress interface
  u16 pad1;
  u8 saddr[16];    // outer IP addresses (IPv4 in the first 4 bytes)
  u8 daddr[16];
  u32 packets;     // counters, updated with atomic adds
  u32 input;
  u32 output;
};
_Static_assert(sizeof(struct xdp_flow) == 76, "flow value size");
_Static_assert(__builtin_offsetof(struct xdp_flow, options) == 18, "options");
_Static_assert(__builtin_offsetof(struct xdp_flow, type) == 20, "type");
_Static_assert(__builtin_offsetof(struct xdp_flow, mtu) == 26, "mtu");
_Static_assert(__builtin_offsetof(struct xdp_flow, device) == 28, "device");
_Static_assert(__builtin_offsetof(struct xdp_flow, saddr) == 32, "saddr");
_Static_assert(__builtin_offsetof(struct xdp_flow, daddr) == 48, "daddr");
_Static_assert(__builtin_offsetof(struct xdp_flow, packets) == 64, "packets");

#define XDP_FLOW_FRAGMENT 0x01
#define XDP_FLOW_SEQUENCE 0x02

// Network order of 16-bit constants and values (the target is little-endian).
#define htons(x) ((u16)__builtin_bswap16((u16)(x)))
#define ntohs(x) ((u16)__builtin_bswap16((u16)(x)))

#define ETH_P_IP 0x0800
#define ETH_P_IPV6 0x86DD
#define IPPROTO_UDP 17

// 802.11 frame control, first byte: version (bits 0-1), type (2-3),
// subtype (4-7); second byte: flags.
#define FC0_VERSION 0x03
#define FC0_TYPE 0x0c
#define FC0_TYPE_MGMT 0x00
#define FC0_TYPE_CTRL 0x04
#define FC0_TYPE_DATA 0x08
#define FC0_SUBTYPE_QOS 0x80
#define FC0_NULL 0x48
#define FC0_QOS_NULL 0xc8
#define FC1_DS 0x03
#define FC1_TODS 0x01
#define FC1_FROMDS 0x02
#define FC1_PWRMGT 0x10
#define FC1_ORDER 0x80

#define DOT11_HDR_LEN 24
#define QOS_HDR_LEN 26  // with the QoS Control field
#define HTC_LEN 4       // the HT Control field of a frame with the Order bit

// Radiotap: present bits and flags.
#define RT_PRESENT_TSFT (1u << 0)
#define RT_PRESENT_FLAGS (1u << 1)
#define RT_PRESENT_TX_FLAGS (1u << 15)
#define RT_PRESENT_EXT (1u << 31)
#define RT_FLAG_FCS 0x10
#define RT_FLAG_BADFCS 0x40
#define RT_TX_NOSEQNO 0x0010

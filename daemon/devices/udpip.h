// daemon/devices holds the device kinds: the UDP/IP device (this header).
//
// The UDP/IP device: the daemon's tunnel endpoint on one network interface.
// It owns the endpoint sockets of the interface (UDP for the native
// 802.11/UDP, VXLAN and Geneve tunnels, raw IP protocol 47 for GRE), reads
// their datagrams into pre-posted packets, puts the outer headers that the
// kernel removed back in front, recognises the tunnel protocol, derives the
// flow id and hands the packet to the node of its flow; whatever it cannot
// place goes to the device's Divert subscribers. With AF_XDP forwarding the
// interface's tunnel traffic arrives as Ethernet frames on an AF_XDP socket
// instead. Its transmit chain fragments tunnel packets to the interface MTU
// and sends them through the AF_XDP socket with the next hop's MAC, or else
// writes them to a raw IP socket; its ICMP listeners report path-MTU
// deficits to PMTU nodes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "basetypes.h"
#include "daemon/core/device.h"
#include "daemon/core/fdio.h"
#include "ipc/userver.h"
#include "xdp/xsk.h"

struct inet_params;
struct inet_stack;
struct inet_stats;
struct packet;
struct pvnd_control;
struct pvnd_fid;
struct pvnd_flow;

// Endpoint datagrams read per readiness of one socket.
constexpr u32 PVND_UDPIP_RECV_BATCH = 16;

// Receive-chain steps (the tag step on entry).
enum pvnd_udpip_rx_step : s8 {
  PVND_UDPIP_RX_PARSE = 0,     // IPv6 raw sockets: parse the outer header
  PVND_UDPIP_RX_DECAP = 1,     // Ethernet frames from AF_XDP
  PVND_UDPIP_RX_INPUT = 2,     // IPv4 raw sockets: IP input checks and reassembly
  PVND_UDPIP_RX_LOOKUP = 3,    // socket lookup by the local address
  PVND_UDPIP_RX_IDENTIFY = 4,  // UDP sockets: tunnel protocol and flow id
  PVND_UDPIP_RX_FABRIC = 5,    // hand-off to the process that owns the flow
  PVND_UDPIP_RX_FORWARD = 6,   // packets from the fabric: to the flow's node
  PVND_UDPIP_RX_UNHANDLED = 7,
};

// Transmit-chain steps.
enum pvnd_udpip_tx_step : s8 {
  PVND_UDPIP_TX_FRAGMENT = 0,  // packets from nodes
  PVND_UDPIP_TX_ENCAP = 1,     // fragments: resolve the next hop
  PVND_UDPIP_TX_HEADER = 2,    // push the Ethernet header
  PVND_UDPIP_TX_FABRIC = 3,    // hand-off to the process that owns the transmit queue
  PVND_UDPIP_TX_XSK = 4,       // packets from the fabric: send through AF_XDP
  PVND_UDPIP_TX_DECAP = 5,     // pull the Ethernet header again
  PVND_UDPIP_TX_RAW = 6,       // send through the raw IP socket
};

// Destinations whose next hop failed to resolve are remembered in a small
// per-device table and not looked up again (a route lookup and a neighbour
// dump over netlink) before the hold has passed; until then their packets
// leave through the raw socket without one.
constexpr u32 PVND_UDPIP_NEIGH_MISSES = 16;
constexpr u32 PVND_UDPIP_NEIGH_HOLD_MS = 1000;

struct pvnd_udpip_neigh_miss {
  u8 version;      // IP version of the destination; 0 for a free entry
  u8 address[16];  // the destination (an IPv4 address in the first 4 bytes)
  u32 expiry;      // clock_ms() from which it is looked up again
};

// Datagrams that the kernel refuses on a raw socket are logged with a
// limit per kind (IP version and error), so that the first of each kind is
// seen however often another recurs.
constexpr u32 PVND_UDPIP_REFUSAL_KINDS = 4;

struct pvnd_udpip_refusal {
  u8 version;                      // IP version; 0 for a free entry
  int error;                       // the errno of the refusal
  struct userver_log_limit limit;  // its lines
};

// Frames from AF_XDP that the receive chain drops, with the kernel's UDP
// checks that the socket path would have made; one counter each.
enum pvnd_udpip_xsk_drop : u8 {
  PVND_UDPIP_DROP_SHORT_FRAME = 0,  // shorter than an Ethernet header
  PVND_UDPIP_DROP_UDP_LENGTH = 1,   // UDP length below 8 or beyond the IP payload
  PVND_UDPIP_DROP_UDP_CHECKSUM = 2, // non-zero UDP checksum that does not verify
  PVND_UDPIP_DROPS = 3,
};
// Their names, in counter order.
extern const char *const pvnd_udpip_drop_names[PVND_UDPIP_DROPS];

// The device object; the common part comes first.
struct pvnd_udpip_dev {
  struct pvnd_dev dev;        // common device part (encapsulation 4)
  struct pvnd_fdio fdio;      // receive-buffer sets, one per datagram of a read, that every endpoint reads into
  struct pvnd_sock xsk_sock;  // XDP queue socket; in use only while the device forwards through AF_XDP
  struct xsk_port xsk_port;   // the device's port on the interface's AF_XDP socket
  struct inet_stack *inet;    // fragment tables, inet parameters, IPv4 and IPv6 statistics
  int rawfd;                  // IPv4 raw transmit socket (IPPROTO_RAW), -1 when absent
  int raw6fd;                 // IPv6 raw transmit socket, -1 when absent
  struct pvnd_fdio_txq rawq;  // datagrams of the pass waiting for rawfd
  struct pvnd_fdio_txq raw6q; // datagrams of the pass waiting for raw6fd
  int icmpfd;                 // ICMP listener, -1 when absent
  int icmp6fd;                // ICMPv6 listener, -1 when absent
  int xdp_map_fd;             // flow map of the attached XDP program, -1 when none
  u16 nsock4;                 // IPv4 endpoint sockets
  u16 nsock6;                 // IPv6 endpoint sockets
  u32 rx_recip;               // floor((2^32 - 1) / fabric port count) + 1, with a fabric port
  u32 tx_recip;               // floor((2^32 - 1) / transmit queue count) + 1, with a fabric port
  u64 neigh_lookups;          // next-hop lookups of the transmit chain
  u32 neigh_miss_next;        // entry of neigh_miss that the next new failure replaces
  struct pvnd_udpip_neigh_miss neigh_miss[PVND_UDPIP_NEIGH_MISSES];  // failed next hops, held
  u32 drops[PVND_UDPIP_DROPS];  // AF_XDP frames dropped, by pvnd_udpip_xsk_drop
  struct userver_log_limit unplaced_limit;  // lines of received fabric packets for flows not here
  u32 refusal_next;           // entry of refusals that the next new kind replaces
  struct pvnd_udpip_refusal refusals[PVND_UDPIP_REFUSAL_KINDS];  // log limits of refused datagrams
  // AF_XDP datagrams whose UDP checksum the sender left to transmit
  // offload: dropped and logged at most once per PVND_UDPIP_PARTIAL_LOG_MS;
  // those dropped after a line are written by partial_timer when the
  // period is up, so that the end of a burst is not left out.
  u32 partial_unlogged;       // dropped since the last line
  u32 partial_logged_ms;      // clock_ms() of the last line
  bool partial_logged;        // a line was written
  bool partial_v6;            // the last dropped datagram was IPv6
  u8 partial_from[16];        // its source address
  struct timer partial_timer; // writes what partial_unlogged holds at the period's end
};

constexpr u32 PVND_UDPIP_PARTIAL_LOG_MS = 10000;

static inline struct pvnd_udpip_dev *pvnd_udpip_of(struct pvnd_dev *dev) {
  return reinterpret_cast<struct pvnd_udpip_dev *>(dev);
}

// The kind's description, registered for encapsulation 4 (IP).
extern const struct pvnd_dev_desc pvnd_udpip_desc;

// ---- Device and sockets ----

// Add-Device's constructor for encapsulation IP: the device with one
// reference, or NULL with errno (logged).
struct pvnd_dev *pvnd_udpip_create(struct pvnd_control *state, u32 ifindex);
// The destroy slot: the last reference went.
void pvnd_udpip_destroy(struct pvnd_dev *dev);
// The _newsock slot: an endpoint socket of the tunnel protocol bound to the
// address, or NULL with errno (EOPNOTSUPP for an unknown protocol).
struct pvnd_sock *pvnd_udpip_add_socket(struct pvnd_dev *dev, const union pvnd_sockaddr *address, u8 protocol);
// The _delsock slot.
void pvnd_udpip_remove_socket(struct pvnd_sock *sock);
// A raw IP socket of the protocol bound to the address and the interface,
// that sends up to the interface MTU whatever path MTU the kernel learned;
// its descriptor or -1 (logged).
int pvnd_udpip_open_raw(const union pvnd_sockaddr *address, const char *ifname, int protocol);

// ---- Receive ----

// Scheduler read callbacks of the endpoint sockets (argument: the socket).
void pvnd_udpip_recv_udp_cb(void *sock, int fd);
void pvnd_udpip_recv_raw_cb(void *sock, int fd);
// AF_XDP receive callback: a frame for the device's own MAC address enters
// the receive chain (1); any other is left to the next port (0).
int pvnd_udpip_recv_xsk_cb(struct xsk_port *port, struct packet *packet);
// Port record bits of the AF_XDP set-up: the device forwards through
// AF_XDP, and endpoints enter the AF_XDP filter with their fragments.
constexpr u16 PVND_UDPIP_F_XSK = 0x0008;
constexpr u16 PVND_UDPIP_F_XSK_FRAGMENT = 0x0004;
// The AF_XDP socket through which the device forwards, or NULL.
static inline struct xsk *pvnd_udpip_xsk(const struct pvnd_udpip_dev *udev) {
  return (udev->dev.mib.port.type.get() & PVND_UDPIP_F_XSK) ? udev->xsk_port.xsk : nullptr;
}
// A packet that the same device of another daemon process passed on: the
// 2-byte meta header in front says which chain resumes.
void pvnd_udpip_recv_fabric_cb(struct pvnd_dev *dev, struct packet *packet, u32 port);
// The receive chain from the tag step; sock is the socket that read the
// packet, NULL for packets from the fabric or injected ones. 0 when the
// packet was delivered, handed on or consumed, -1 when it went to the
// Divert subscribers. The caller keeps its reference.
int pvnd_udpip_receive(struct pvnd_dev *dev, struct packet *packet, struct pvnd_sock *sock);

// The 16-bit hash of the first 6 bytes of a flow id that spreads flows over
// the fabric ports and transmit queues.
u32 pvnd_udpip_flow_hash(const u8 *id);
// floor((2^32 - 1) / n) + 1 in 32 bits (0 for n = 1).
u32 pvnd_udpip_recip(u32 n);
// h mod n without division, with recip = pvnd_udpip_recip(n): exact for
// every 16-bit h and every n up to 255.
static inline u32 pvnd_udpip_row(u32 h, u32 recip, u32 n) {
  return static_cast<u32>((static_cast<u64>(static_cast<u32>(recip * h)) * n) >> 32);
}
// The fabric port whose process forwards the flow of this flow id.
u32 pvnd_udpip_rx_row(const struct pvnd_udpip_dev *udev, const struct pvnd_fid *fid);
// Hand a packet to the device of fabric port row behind a meta header for
// its receive (or transmit) chain: 0, or -1 when it was not sent (the packet
// is then as it was).
int pvnd_udpip_fabric_handoff(struct pvnd_dev *dev, struct packet *packet, u32 row, bool receive);
// The fabric port whose process sends the packet on its transmit queue:
// the owner of the packet's buffer, else this process when it has a queue
// of its own, else the row of the flow's hash.
u32 pvnd_udpip_tx_row(const struct pvnd_udpip_dev *udev, const struct packet *packet, const struct pvnd_flow *flow);

// ---- Transmit and services ----

// The outcome callback of the raw sockets' send queues (user: the device).
// A datagram the kernel took counts on the endpoint it leaves from; one it
// refused counts in the Out Discards of its IP version and is logged,
// limited per kind.
void pvnd_udpip_raw_sent(struct pvnd_fdio_txq *txq, const struct packet *packet, int error);

// The transmit slot: a complete tunnel packet, outer IP header first. 0
// when it (or every fragment of it) was sent or handed on, -1 otherwise.
// flow and txparam may be NULL (packets from the fabric). The caller keeps
// its reference.
int pvnd_udpip_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *flow, u8 *txparam);
// The endpoint socket that a tunnel node of the protocol uses towards the
// peer: the socket of the local address when one is given, else the
// device's socket whose address scope fits the peer best. NULL with
// EOPNOTSUPP for a device of another kind, NULL when none fits.
struct pvnd_sock *pvnd_udpip_resolve(struct pvnd_dev *dev, const union pvnd_sockaddr *local,
                                     const union pvnd_sockaddr *peer, u8 protocol);
// Address scope of an endpoint or peer: 0 unspecified or loopback, 1
// link-local, 2 private or unique-local, 3 any other.
u32 pvnd_udpip_scope(const union pvnd_sockaddr *address);
// The next-hop MAC of a destination reached through the device, from the
// kernel's main route table and neighbour table: 0, or -1 (no IP device,
// no route, no usable neighbour entry).
int pvnd_udpip_neigh_ip(struct pvnd_dev *dev, const struct in_addr *address, u8 *mac);
int pvnd_udpip_neigh_ip6(struct pvnd_dev *dev, const struct in6_addr *address, u8 *mac);

// ICMP and ICMPv6 listener callbacks (argument: the device).
void pvnd_udpip_recv_icmp_cb(void *dev, int fd);
void pvnd_udpip_recv_icmp6_cb(void *dev, int fd);

// Get-Inet and Tune-Inet: 0, or -1 with EOPNOTSUPP for another kind of
// device. tune_inet with NULL restores the defaults.
int pvnd_udpip_get_inet(struct pvnd_dev *dev, struct inet_params *params);
int pvnd_udpip_tune_inet(struct pvnd_dev *dev, const struct inet_params *params);
int pvnd_udpip_get_inet_stats(struct pvnd_dev *dev, struct inet_stats *ipv4, struct inet_stats *ipv6);

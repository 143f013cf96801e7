// The Ethernet device: attaches nodes to a wired interface. It reads every
// frame of the interface through a packet socket in a fan-out group shared
// by the daemon processes that serve the interface, puts back the VLAN tag
// that the kernel removed, finds the flow of each frame by destination MAC,
// ARP target, IP address and VLAN, answers ARP requests and IPv6 neighbour
// solicitations for clients in proxy mode, copies group-addressed frames to
// every flow that wants them, and hands frames to the node of their flow.
// Frames that nodes send go through its transmit chain: 802.1Q tagging,
// address learning, a hairpin through its own receive chain (so that
// clients of one interface reach each other), distribution over the
// processes that own the transmit queues, and the packet socket. Between
// processes the shared MAC forwarding and multicast databases decide which
// process a frame belongs to.
#pragma once

#include "basetypes.h"
#include "daemon/core/device.h"
#include "daemon/core/fdio.h"
#include "ipc/userver.h"
#include "xdp/xsk.h"

struct fdb;
struct mdb;
struct packet;
struct pvnd_control;
struct pvnd_flow;
struct pvnd_node;

// Frames read per wake-up of the packet socket.
constexpr u32 PVND_ETHER_RECV_BURST = 16;
// Link overhead: the port MTU is the interface MTU plus the Ethernet header.
constexpr u16 PVND_ETHER_OVERHEAD = 14;

// Receive-chain steps (the tag step on entry).
enum pvnd_ether_rx_step : s8 {
  PVND_ETHER_RX_WIRE = 0,      // a frame from the wire: learn, find the owning process
  PVND_ETHER_RX_HAIRPIN = 1,   // resumed from the transmit hairpin
  PVND_ETHER_RX_VLAN = 2,      // frames from the fabric: remove the 802.1Q tag
  PVND_ETHER_RX_RESOLVE = 3,   // find the flow and the frame kind
  PVND_ETHER_RX_GROUP = 4,     // copy a group frame to the flows of its classes
};

// Transmit-chain steps.
enum pvnd_ether_tx_step : s8 {
  PVND_ETHER_TX_TAG = 0,       // insert the flow's 802.1Q tag
  PVND_ETHER_TX_LEARN = 1,     // record the source MAC as this process's
  PVND_ETHER_TX_HAIRPIN = 2,   // through the own receive chain first
  PVND_ETHER_TX_FABRIC = 3,    // to the process that owns the transmit queue
  PVND_ETHER_TX_XSK = 4,       // frames from the fabric: through AF_XDP
  PVND_ETHER_TX_SOCKET = 5,    // through the packet socket
};

// Frame kinds that the receive chain tells apart while it resolves.
enum pvnd_ether_kind : u8 {
  PVND_ETHER_PLAIN = 0,
  PVND_ETHER_ARP = 1,          // Ethernet/IPv4 ARP
  PVND_ETHER_ND = 2,           // IPv6 neighbour solicitation or advertisement
  PVND_ETHER_ICMP_GROUP = 3,   // IPv4 ICMP to a group MAC
  PVND_ETHER_IP6_GROUP = 4,    // other IPv6 multicast
  PVND_ETHER_DHCP = 5,         // DHCP reply
};

// Carried values: where a frame entered the receive chain from. A flow of
// segment mode 1 carries its own segment value instead.
constexpr u32 PVND_ETHER_FROM_WIRE = 0xffffffffu;   // -1
constexpr u32 PVND_ETHER_FROM_FLOW = 0xfffffffeu;   // -2: a flow of segment mode 0

// Bits of the flow flags word that the device reads.
constexpr u16 PVND_ETHER_ND_MODE_SHIFT = 3;   // 2-bit ARP / neighbour-discovery mode
constexpr u16 PVND_ETHER_ND_MODE_MASK = 0x0018;
constexpr u16 PVND_ETHER_DHCP_UNICAST = 0x0020;  // unicast DHCP replies to the client
constexpr u16 PVND_ETHER_SEGMENT_SHIFT = 6;   // 2-bit segment mode
constexpr u16 PVND_ETHER_SEGMENT_MASK = 0x00c0;
constexpr u16 PVND_ETHER_ARP_UNICAST = 0x0600;   // mode 0: unicast ARP requests to the client
constexpr u16 PVND_ETHER_NS_UNICAST = 0x1800;    // mode 0: unicast neighbour solicitations
// ARP / neighbour-discovery modes.
constexpr u16 PVND_ETHER_ND_FLAGS = 0;        // the two unicast bit pairs decide
constexpr u16 PVND_ETHER_ND_UNICAST = 2;      // unicast the request to the client
constexpr u16 PVND_ETHER_ND_PROXY = 3;        // answer for the client

// The VLAN id of a packet while the device carries it: bits 4-15 of its flags.
constexpr u16 PVND_ETHER_VLAN_SHIFT = 4;

// The 2-byte header in front of a frame handed to the same device of
// another process; byte 1 is written 0 and not read.
struct pvnd_ether_meta {
  u8 info;      // 0x8e: receive direction, followed by the carried value; 0x0e: transmit
  u8 reserved;  // always 0
};
static_assert(sizeof(struct pvnd_ether_meta) == 2);
constexpr u8 PVND_ETHER_META_RECEIVE = 0x8e;
constexpr u8 PVND_ETHER_META_TRANSMIT = 0x0e;

// The device object; the common part comes first.
struct pvnd_ether {
  struct pvnd_dev dev;     // common device part (encapsulation 3)
  struct pvnd_sock esock;  // the packet socket, static; _sockfd -1 when closed
  struct pvnd_sock xsock;  // stands for the AF_XDP queue socket in the tables; _sockfd -1 (the xsk owns it)
  struct pvnd_fdio fdio;   // receive buffers posted for the packet socket
  struct xsk_port xsk_port;  // the device's port on the interface's AF_XDP socket
  struct fdb *fdb;         // the interface's forwarding database, with a fabric port
  struct mdb *mdb;         // the interface's multicast database, with a fabric port
  u32 promisc;             // attached nodes that want all multicast
  int saved_flags;         // interface flags before creation
  u32 tx_recip;            // floor((2^32 - 1) / transmit queue count) + 1, with a fabric port
  u32 outgoing;            // frames the host itself sent on the interface, ignored
  u32 short_frames;        // frames dropped for being shorter than an Ethernet (or 802.1Q) header
  u32 unresolved;          // frames whose headers the lookup of their type could not read, unhandled
  struct userver_log_limit log_short;  // the short-frame lines, which anyone on the wire causes
};

static inline struct pvnd_ether *pvnd_ether_of(struct pvnd_dev *dev) {
  return reinterpret_cast<struct pvnd_ether *>(dev);
}

// The AF_XDP socket that the device receives from and sends through, or
// NULL when it forwards without one.
static inline struct xsk *pvnd_ether_xsk(const struct pvnd_ether *edev) {
  return (edev->dev.mib.port.type.get() & PVND_PORT_XSK) ? edev->xsk_port.xsk : nullptr;
}

// The kind's description, registered for encapsulation 3 (Ethernet).
extern const struct pvnd_dev_desc pvnd_ether_desc;

// ---- Device ----

// Add-Device's constructor for encapsulation Ethernet: the device with one
// reference, the interface up and promiscuous; NULL with errno (logged).
struct pvnd_dev *pvnd_ether_create(struct pvnd_control *state, u32 ifindex);
// The destroy slot: the last reference went.
void pvnd_ether_destroy(struct pvnd_dev *dev);
// The attach and detach slots: count the nodes that want all multicast.
int pvnd_ether_attach(struct pvnd_dev *dev, struct pvnd_node *node);
void pvnd_ether_detach(struct pvnd_dev *dev, struct pvnd_node *node);

// ---- Callbacks ----

// Read callback of the packet socket (argument: the device).
void pvnd_ether_recv_raw_cb(void *dev, int fd);
// Receive callback of the AF_XDP port: 1 when the device took the frame,
// 0 for a frame to the interface's own MAC address.
int pvnd_ether_recv_xsk_cb(struct xsk_port *port, struct packet *packet);
// A frame that the same device of another process passed on.
void pvnd_ether_recv_fabric_cb(struct pvnd_dev *dev, struct packet *packet, u32 port);

// ---- Chains ----

// The receive chain from the tag step; sock is the socket that read the
// frame (NULL from the fabric and the hairpin). 0 when it took the frame
// (delivered, handed on or dropped), -1 when not: the frame is then as it
// arrived, its VLAN tag put back. The caller keeps its reference.
int pvnd_ether_receive(struct pvnd_dev *dev, struct packet *packet, struct pvnd_sock *sock);
// The transmit chain from the tag step; flow NULL for frames from the
// fabric and injected ones. 0 or -1; the caller keeps its reference.
int pvnd_ether_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *flow, u8 *param);

// The 16-bit hash of a source MAC that spreads transmitted frames over the
// processes that own transmit queues.
u32 pvnd_ether_mac_hash(const u8 *mac);
// The fabric port whose process sends the frame, or -1 when this process
// sends it itself.
int pvnd_ether_tx_row(const struct pvnd_ether *edev, const struct packet *packet);

// ---- Groups ----

// A flow of a node attached to dev joined or left a multicast group: -1
// with EOPNOTSUPP when dev is not an Ethernet device, else 0.
int pvnd_ether_group_add(struct pvnd_dev *dev, const u8 *mac);
int pvnd_ether_group_remove(struct pvnd_dev *dev, const u8 *mac);

// Put an 802.1Q tag with the VLAN id and priority in front of the frame's
// type field: 0, or -1 when the head fragment holds fewer than 14 bytes or
// fewer than 4 bytes of head room are free.
int pvnd_ether_vlan_insert(struct packet *packet, u16 vlan, u32 priority);

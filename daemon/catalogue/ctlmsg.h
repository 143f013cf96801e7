// daemon/catalogue owns the control catalogue: codes and their names, record
// layouts, the size rule, flow ids and their text and the name tables. It
// needs only the common library; portvaned and pvn both link it.
//
// The control protocol of portvaned, shared by the daemon and pvn: the
// control message with its 107 codes and body layouts, the size rule, the
// port, device, socket, node and flow records, chain links, the subscription
// filter, the flow id with its forms and its text, and the name tables.
//
// Every integer of a message, a record or a filter is big-endian (be16,
// be32, be64) and is kept that way in memory, so that records are copied
// between objects and messages byte for byte; code reads and writes fields
// through get and set. The exceptions are the records whose owners keep them
// in host order (the memory pool and allocation-site records, the fabric port
// statistics) and the 28-byte socket addresses, which are kernel socket
// addresses as the kernel takes them. Bodies start at message offset 8; the
// offsets in the comments below are message offsets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "basetypes.h"
#include "mempool.h"
#include "daemon/catalogue/device_records.h"
#include "daemon/catalogue/dot11_records.h"
#include "daemon/catalogue/policy_records.h"
#include "daemon/catalogue/wire.h"

// ---- Codes ----

enum pvnd_command : u32 {
  PVND_MSG_STATUS = 0,
  PVND_MSG_GET_MEMPOOL = 1,
  PVND_MSG_MEMPOOL = 2,
  PVND_MSG_DUMP_MEMPOOLS = 3,
  PVND_MSG_MEMPOOLS = 4,
  PVND_MSG_GET_FABRIC = 5,
  PVND_MSG_FABRIC = 6,
  PVND_MSG_GET_XSK = 7,
  PVND_MSG_XSK = 8,
  PVND_MSG_ADD_DEVICE = 9,
  PVND_MSG_NEW_DEVICE = 10,
  PVND_MSG_REMOVE_DEVICE = 11,
  PVND_MSG_DELETE_DEVICE = 12,
  PVND_MSG_TUNE_DEVICE = 13,
  PVND_MSG_GET_DEVICE = 14,
  PVND_MSG_DUMP_DEVICES = 15,
  PVND_MSG_DEVICES = 16,
  PVND_MSG_ADD_SOCKET = 17,
  PVND_MSG_NEW_SOCKET = 18,
  PVND_MSG_REMOVE_SOCKET = 19,
  PVND_MSG_DELETE_SOCKET = 20,
  PVND_MSG_GET_SOCKET = 21,
  PVND_MSG_DUMP_SOCKETS = 22,
  PVND_MSG_SOCKETS = 23,
  PVND_MSG_ADD_NODE = 24,
  PVND_MSG_NEW_NODE = 25,
  PVND_MSG_REMOVE_NODE = 26,
  PVND_MSG_DELETE_NODE = 27,
  PVND_MSG_GET_NODE = 28,
  PVND_MSG_DUMP_NODES = 29,
  PVND_MSG_NODES = 30,
  PVND_MSG_ADD_FLOW = 31,
  PVND_MSG_NEW_FLOW = 32,  // also the Update notification
  PVND_MSG_REMOVE_FLOW = 33,
  PVND_MSG_DELETE_FLOW = 34,
  PVND_MSG_TUNE_FLOW = 35,
  PVND_MSG_GET_FLOW = 36,
  PVND_MSG_DUMP_FLOW = 37,
  PVND_MSG_FLOWS = 38,
  PVND_MSG_GET_GROUPS = 39,
  PVND_MSG_TUNE_GROUPS = 40,
  PVND_MSG_GROUPS = 41,
  PVND_MSG_INPUT = 42,
  PVND_MSG_OUTPUT = 43,
  PVND_MSG_DROP = 44,
  PVND_MSG_DIVERT = 45,
  PVND_MSG_RECEIVE = 46,
  PVND_MSG_TRANSMIT = 47,
  PVND_MSG_GET_CHAIN = 48,
  PVND_MSG_CHAIN = 49,
  PVND_MSG_GET_INET = 50,
  PVND_MSG_TUNE_INET = 51,
  PVND_MSG_INET = 52,
  PVND_MSG_GET_PHY = 53,
  PVND_MSG_TUNE_PHY = 54,
  PVND_MSG_PHY = 55,
  PVND_MSG_GET_LMAC = 56,
  PVND_MSG_TUNE_LMAC = 57,
  PVND_MSG_LMAC = 58,
  PVND_MSG_GET_TEMPLATE = 59,
  PVND_MSG_TUNE_TEMPLATE = 60,
  PVND_MSG_TEMPLATE = 61,
  PVND_MSG_GET_HMAC = 62,
  PVND_MSG_TUNE_HMAC = 63,
  PVND_MSG_HMAC = 64,
  PVND_MSG_GET_IPFW = 65,
  PVND_MSG_TUNE_IPFW = 66,
  PVND_MSG_IPFW = 67,
  PVND_MSG_GET_MACSET = 68,
  PVND_MSG_TUNE_MACSET = 69,
  PVND_MSG_MACSET = 70,
  PVND_MSG_GET_HOSTSET = 71,
  PVND_MSG_TUNE_HOSTSET = 72,
  PVND_MSG_HOSTSET = 73,
  PVND_MSG_GET_TRACKING = 74,
  PVND_MSG_TRACKING = 75,
  PVND_MSG_GET_TCPIP = 76,
  PVND_MSG_TCPIP = 77,
  PVND_MSG_GET_LSTA = 78,
  PVND_MSG_TUNE_LSTA = 79,
  PVND_MSG_LSTA = 80,
  PVND_MSG_GET_HSTA = 81,
  PVND_MSG_HSTA = 82,
  PVND_MSG_ASSOCIATE = 83,
  PVND_MSG_DISASSOCIATE = 84,
  PVND_MSG_INSTALL_KEY = 85,
  PVND_MSG_ACTIVATE_KEY = 86,
  PVND_MSG_REMOVE_KEY = 87,
  PVND_MSG_GET_KEY_TSC = 88,
  PVND_MSG_KEY_TSC = 89,
  PVND_MSG_GET_QUOTA = 90,
  PVND_MSG_INSTALL_QUOTA = 91,
  PVND_MSG_QUOTA = 92,
  PVND_MSG_GET_ACL = 93,
  PVND_MSG_INSTALL_ACL = 94,
  PVND_MSG_ACL = 95,
  PVND_MSG_GET_RULES = 96,
  PVND_MSG_INSTALL_RULES = 97,
  PVND_MSG_RULES = 98,
  PVND_MSG_GET_URL = 99,
  PVND_MSG_INSTALL_URL = 100,
  PVND_MSG_URL = 101,
  PVND_MSG_CHANNEL_SWITCH = 102,
  PVND_MSG_ASSOCIATED = 103,
  PVND_MSG_DISASSOCIATED = 104,
  PVND_MSG_MIC_FAILURE = 105,
  PVND_MSG_QUOTA_REACHED = 106,
};

constexpr u32 PVND_MSG_CODES = 107;
constexpr u32 PVND_MSG_HEADER_SIZE = 8;

// Operations carried in the status word of the requests that have one
// (pvnd_msg_has_operation).
enum pvnd_groups_op : u32 {  // Tune-Groups
  PVND_GROUPS_REPLACE = 0,
  PVND_GROUPS_JOIN = 1,
  PVND_GROUPS_LEAVE = 2,
};
enum pvnd_set_op : u32 {  // Tune-MACSet, Tune-Hostset
  PVND_SET_REPLACE = 0,
  PVND_SET_ADD = 1,
  PVND_SET_REMOVE = 2,
};
enum pvnd_install_op : u32 {  // Install-ACL, Install-Rules; any non-zero value appends
  PVND_INSTALL_REPLACE = 0,
  PVND_INSTALL_APPEND = 1,
};

// ---- Enumerations ----

enum pvnd_encap : u8 {
  PVND_ENCAP_NONE = 0,  // port not in use
  PVND_ENCAP_DOT11 = 1,
  PVND_ENCAP_RADIOTAP = 2,
  PVND_ENCAP_ETHERNET = 3,
  PVND_ENCAP_IP = 4,
};

enum pvnd_proto : u8 {
  PVND_PROTO_UNSPEC = 0,
  PVND_PROTO_DOT11_UDP = 1,
  PVND_PROTO_VXLAN = 2,
  PVND_PROTO_GENEVE = 3,
  PVND_PROTO_GRE = 4,
};

enum pvnd_node_type : u8 {
  PVND_NODE_NULL = 0,
  PVND_NODE_RADIO = 1,
  PVND_NODE_SERVICE = 2,
  PVND_NODE_STATION = 3,
  PVND_NODE_POLICER = 4,
  PVND_NODE_SHAPER = 5,
  PVND_NODE_TUNNEL = 6,
  PVND_NODE_GENEVE = 7,
  PVND_NODE_VXLAN = 8,
  PVND_NODE_GRE = 9,
  PVND_NODE_PMTU = 10,
  PVND_NODE_FILTER = 11,
  PVND_NODE_BREAKOUT = 12,
  PVND_NODE_ROUTE = 13,
};
constexpr u32 PVND_NODE_TYPES = 14;

enum portvaned_event : u16 {
  PORTVANED_EVENT_INPUT = 0,
  PORTVANED_EVENT_OUTPUT = 1,
  PORTVANED_EVENT_DROP = 2,
  PORTVANED_EVENT_DIVERT = 3,
  PORTVANED_EVENT_UPDATE = 4,
  PORTVANED_EVENT_DELETE = 5,
  PORTVANED_EVENT_PRIVATE = 6,
};
constexpr u32 PORTVANED_EVENTS = 7;

// Display names; other numbers give "Unknown encap", "Unknown proto",
// "Unknown type", "Unknown control command" and "Unknown event type".
const char *pvnd_encap_name(u32 encap);
const char *pvnd_proto_name(u32 proto);
const char *pvnd_type_name(u32 type);
const char *pvnd_command_name(u32 code);
const char *pvnd_event_name(u32 event);

// An "object" field names a device (interface index in bits 0-30) when bit
// 31 is set, else a node index (0: all objects, where allowed).
constexpr u32 PVND_OBJECT_DEVICE = 0x80000000u;

// ---- Flow id ----

// Two MAC-shaped halves: the peer (bytes 0-5) and the client (bytes 6-11).
struct pvnd_fid {
  u8 bytes[12];

  friend constexpr bool operator==(const pvnd_fid &, const pvnd_fid &) = default;
};
static_assert(sizeof(struct pvnd_fid) == 12);

// Text form: bytes 0-3, 4-5, 6-9 and 10-11 read as big-endian numbers.
#define PVND_FID_FMT "%08x%04x-%08x%04x"
#define PVND_FID_ARGS(fid) \
  pvnd_fid_word(fid, 0, 4), pvnd_fid_word(fid, 4, 2), pvnd_fid_word(fid, 6, 4), pvnd_fid_word(fid, 10, 2)
// Length of the text form without its NUL.
constexpr u32 PVND_FID_TEXT_LENGTH = 25;

// The big-endian number of count bytes of the flow id from byte first on.
constexpr unsigned pvnd_fid_word(const struct pvnd_fid &fid, u32 first, u32 count) {
  unsigned v = 0;
  for (u32 i = first; i < first + count; ++i)
    v = v << 8 | fid.bytes[i];
  return v;
}

// The text form, cut to the buffer size and terminated; returns buffer.
char *pvnd_fid_format(const struct pvnd_fid *fid, char *buffer, size_t size);

// ---- Records ----

// A kernel socket address in a 28-byte field: IPv4 or IPv6 with port,
// packet sockets (family 17) with the interface index at +4 and the link
// type (u16) at +8, AF_XDP sockets (family 44) with the interface index at
// +4 and the queue (u32) at +8; unused bytes zero.
union pvnd_sockaddr {
  struct sockaddr sa;
  struct sockaddr_in sin;
  struct sockaddr_in6 sin6;
  u8 bytes[28];
};
static_assert(sizeof(union pvnd_sockaddr) == 28);

// One port of a device, node or flow.
struct pvnd_port_mib {
  be16 type;              // encapsulation, IP version, tunnel protocol, PVND_PORT_* flags
  be16 mtu;               // 0xffff: no limit
  be32 packets_in;        // entering the object through the port
  be32 packets_out;       // leaving the object through the port
  be32 packets_offload;   // offloaded or XDP traffic ("Off", "XDP")
  be32 packets_fabric;    // fabric traffic ("Fab")
  be32 packets_dropped;   // a device's: received frames it dropped as malformed ("Rx dropped"); 0 elsewhere
  be64 bytes_in;
  be64 bytes_out;
  be64 bytes_offload;
  be64 bytes_fabric;
};
static_assert(sizeof(struct pvnd_port_mib) == 56);
static_assert(offsetof(struct pvnd_port_mib, mtu) == 2);
static_assert(offsetof(struct pvnd_port_mib, packets_in) == 4);
static_assert(offsetof(struct pvnd_port_mib, packets_out) == 8);
static_assert(offsetof(struct pvnd_port_mib, packets_offload) == 12);
static_assert(offsetof(struct pvnd_port_mib, packets_fabric) == 16);
static_assert(offsetof(struct pvnd_port_mib, packets_dropped) == 20);
static_assert(offsetof(struct pvnd_port_mib, bytes_in) == 24);
static_assert(offsetof(struct pvnd_port_mib, bytes_out) == 32);
static_assert(offsetof(struct pvnd_port_mib, bytes_offload) == 40);
static_assert(offsetof(struct pvnd_port_mib, bytes_fabric) == 48);

// The port type word.
constexpr u16 PVND_PORT_ENCAP_SHIFT = 13;
constexpr u16 PVND_PORT_ENCAP_MASK = 0xe000;
constexpr u16 PVND_PORT_IPVER_SHIFT = 10;
constexpr u16 PVND_PORT_IPVER_MASK = 0x1c00;
constexpr u16 PVND_PORT_PROTO_SHIFT = 7;
constexpr u16 PVND_PORT_PROTO_MASK = 0x0380;
constexpr u16 PVND_PORT_OFFLOAD = 0x0040;  // third counters: offloaded traffic
constexpr u16 PVND_PORT_XDP = 0x0020;      // third counters: XDP traffic
constexpr u16 PVND_PORT_XSK = 0x000c;      // the device's traffic goes through AF_XDP
constexpr u16 PVND_PORT_FABRIC = 0x0002;   // fourth counters: fabric traffic
constexpr u16 PVND_PORT_MTU_NONE = 0xffff;

constexpr u16 pvnd_port_type(u8 encap, u8 ipver, u8 proto) {
  return static_cast<u16>((encap << PVND_PORT_ENCAP_SHIFT & PVND_PORT_ENCAP_MASK) |
                          (ipver << PVND_PORT_IPVER_SHIFT & PVND_PORT_IPVER_MASK) |
                          (proto << PVND_PORT_PROTO_SHIFT & PVND_PORT_PROTO_MASK));
}
constexpr u8 pvnd_port_encap(const struct pvnd_port_mib &port) {
  return static_cast<u8>((port.type.get() & PVND_PORT_ENCAP_MASK) >> PVND_PORT_ENCAP_SHIFT);
}
constexpr u8 pvnd_port_ipver(const struct pvnd_port_mib &port) {
  return static_cast<u8>((port.type.get() & PVND_PORT_IPVER_MASK) >> PVND_PORT_IPVER_SHIFT);
}
constexpr u8 pvnd_port_proto(const struct pvnd_port_mib &port) {
  return static_cast<u8>((port.type.get() & PVND_PORT_PROTO_MASK) >> PVND_PORT_PROTO_SHIFT);
}

// Device record.
struct pvnd_dev_mib {
  be32 ifindex;
  char name[16];
  u8 hwaddr[6];
  u8 rx_queues;
  u8 tx_queues;
  u8 fabric_port;           // own fabric port number
  u8 fabric_ports;          // fabric port count
  char driver[32];
  char version[32];         // driver version
  u8 reserved94[2];
  struct pvnd_port_mib port;  // MTU: interface MTU plus the link overhead
};
static_assert(sizeof(struct pvnd_dev_mib) == 152);
static_assert(offsetof(struct pvnd_dev_mib, name) == 4);
static_assert(offsetof(struct pvnd_dev_mib, hwaddr) == 20);
static_assert(offsetof(struct pvnd_dev_mib, rx_queues) == 26);
static_assert(offsetof(struct pvnd_dev_mib, tx_queues) == 27);
static_assert(offsetof(struct pvnd_dev_mib, fabric_port) == 28);
static_assert(offsetof(struct pvnd_dev_mib, fabric_ports) == 29);
static_assert(offsetof(struct pvnd_dev_mib, driver) == 30);
static_assert(offsetof(struct pvnd_dev_mib, version) == 62);
static_assert(offsetof(struct pvnd_dev_mib, port) == 96);

// Socket record.
struct pvnd_sock_mib {
  union pvnd_sockaddr addr;
  u8 proto;                 // enum pvnd_proto
  u8 reserved29[3];
  be32 ifindex;             // of the device
  char ifname[16];          // of the device
  be32 packets_in;
  be32 packets_out;
  u8 reserved60[4];
  be64 bytes_in;
  be64 bytes_out;
};
static_assert(sizeof(struct pvnd_sock_mib) == 80);
static_assert(offsetof(struct pvnd_sock_mib, proto) == 28);
static_assert(offsetof(struct pvnd_sock_mib, ifindex) == 32);
static_assert(offsetof(struct pvnd_sock_mib, ifname) == 36);
static_assert(offsetof(struct pvnd_sock_mib, packets_in) == 52);
static_assert(offsetof(struct pvnd_sock_mib, packets_out) == 56);
static_assert(offsetof(struct pvnd_sock_mib, bytes_in) == 64);
static_assert(offsetof(struct pvnd_sock_mib, bytes_out) == 72);

constexpr u32 PVND_NODE_PORTS = 4;

// Node record.
struct pvnd_node_mib {
  be32 index;               // assigned by the daemon, from 1
  u8 type;                  // enum pvnd_node_type
  u8 flags;                 // pvnNodePromisc
  u8 reserved6[2];
  be32 param;               // node parameter, part of the node's identity
  be32 radio_ifindex;       // Radio, Service, Station
  char ifname[16];
  u8 bssid[6];
  u8 reserved38[2];
  be32 vni;                 // Geneve, VXLAN
  union pvnd_sockaddr inet; // local tunnel endpoint
  union pvnd_sockaddr peer; // Tunnel, Geneve, VXLAN, GRE, PMTU
  be32 ifindexes[PVND_NODE_PORTS];  // device per port, 0: none
  be32 queue_memory;        // Shaper: bytes the queues of each shaped direction may hold; 0: the default
  struct pvnd_port_mib ports[PVND_NODE_PORTS];
};
static_assert(sizeof(struct pvnd_node_mib) == 344);
static_assert(offsetof(struct pvnd_node_mib, type) == 4);
static_assert(offsetof(struct pvnd_node_mib, flags) == 5);
static_assert(offsetof(struct pvnd_node_mib, param) == 8);
static_assert(offsetof(struct pvnd_node_mib, radio_ifindex) == 12);
static_assert(offsetof(struct pvnd_node_mib, ifname) == 16);
static_assert(offsetof(struct pvnd_node_mib, bssid) == 32);
static_assert(offsetof(struct pvnd_node_mib, vni) == 40);
static_assert(offsetof(struct pvnd_node_mib, inet) == 44);
static_assert(offsetof(struct pvnd_node_mib, peer) == 72);
static_assert(offsetof(struct pvnd_node_mib, ifindexes) == 100);
static_assert(offsetof(struct pvnd_node_mib, queue_memory) == 116);
static_assert(offsetof(struct pvnd_node_mib, ports) == 120);

// Promiscuous multicast forwarding on Ethernet ports (node flags).
inline constexpr u8 pvnNodePromisc = 0x80;

constexpr u32 PVND_FLOW_IPV6_ADDRS = 8;

// Flow record, the first member of every flow.
struct pvnd_flow_mib {
  struct pvnd_fid fid;
  be32 node;                // node index
  u8 bssid[6];
  u8 pvnClientMAC[6];
  be32 created;             // seconds of the cached clock
  be32 active;              // last activity, seconds of the cached clock
  be32 eth_ifindex;         // device of the first Ethernet port
  be32 value;               // per-flow value for the node type
  be16 vlan;
  be16 tunnel_sport;        // tunnel source port
  be16 flags;               // PVND_FLOW_* below
  u8 num_ipv6;              // at most 8
  u8 reserved51;
  u8 ipv6[PVND_FLOW_IPV6_ADDRS][16];
  u8 ipv4[4];
  struct pvnd_port_mib ports[PVND_NODE_PORTS];
};
static_assert(sizeof(struct pvnd_flow_mib) == 408);
static_assert(offsetof(struct pvnd_flow_mib, node) == 12);
static_assert(offsetof(struct pvnd_flow_mib, bssid) == 16);
static_assert(offsetof(struct pvnd_flow_mib, pvnClientMAC) == 22);
static_assert(offsetof(struct pvnd_flow_mib, created) == 28);
static_assert(offsetof(struct pvnd_flow_mib, active) == 32);
static_assert(offsetof(struct pvnd_flow_mib, eth_ifindex) == 36);
static_assert(offsetof(struct pvnd_flow_mib, value) == 40);
static_assert(offsetof(struct pvnd_flow_mib, vlan) == 44);
static_assert(offsetof(struct pvnd_flow_mib, tunnel_sport) == 46);
static_assert(offsetof(struct pvnd_flow_mib, flags) == 48);
static_assert(offsetof(struct pvnd_flow_mib, num_ipv6) == 50);
static_assert(offsetof(struct pvnd_flow_mib, ipv6) == 52);
static_assert(offsetof(struct pvnd_flow_mib, ipv4) == 180);
static_assert(offsetof(struct pvnd_flow_mib, ports) == 184);

// Flow flags.
constexpr u16 PVND_FLOW_UDP_CSUM = 0x8000;      // UDP checksums on VXLAN and Geneve
constexpr u16 PVND_FLOW_RESEQUENCE = 0x2000;
constexpr u16 PVND_FLOW_MCAST_SHIFT = 11;       // 2-bit multicast class
constexpr u16 PVND_FLOW_MCAST_MASK = 0x1800;
constexpr u16 PVND_FLOW_BCAST_SHIFT = 9;        // 2-bit broadcast class
constexpr u16 PVND_FLOW_BCAST_MASK = 0x0600;
constexpr u16 PVND_FLOW_ISOLATION_MASK = 0x00c0;
constexpr u16 PVND_FLOW_INIT_KEEP = 0x2107;     // kept from the new object by the flow core
constexpr u16 PVND_FLOW_INIT_SET = 0x8a00;      // set by the flow core
constexpr u16 PVND_FLOW_TUNABLE = 0xfef8;       // copied from Add-Flow and Tune-Flow

// A link of a route chain: port A of node A to port B of node B; node 0
// stands for the route node's own port.
struct pvnd_chain_link {
  be32 node_a;
  be32 node_b;
  u8 port_a;
  u8 port_b;
  u8 reserved10[2];
};
static_assert(sizeof(struct pvnd_chain_link) == 12);
static_assert(offsetof(struct pvnd_chain_link, node_b) == 4);
static_assert(offsetof(struct pvnd_chain_link, port_a) == 8);
static_assert(offsetof(struct pvnd_chain_link, port_b) == 9);

// Makes a list of links canonical: in every link node A is not above node B
// (otherwise nodes and ports are exchanged), and the links are sorted by
// node A, port A, node B, port B.
void pvnd_chain_links_sort(struct pvnd_chain_link *links, size_t count);

// Subscription filter passed with an IPC join.
struct portvaned_sub {
  be16 event;               // enum portvaned_event
  be32 object;              // 0 all, PVND_OBJECT_DEVICE | ifindex, or a node index
  u8 port;
};
static_assert(sizeof(struct portvaned_sub) == 7);
static_assert(offsetof(struct portvaned_sub, object) == 2);
static_assert(offsetof(struct portvaned_sub, port) == 6);

// One direction of the quota record of Get-Quota and Install-Quota; 0 means
// no limit.
struct pvnd_quota {
  be32 rate;                // bits per second
  be32 burst;               // bytes
  be32 volume;              // bytes left
};
static_assert(sizeof(struct pvnd_quota) == 12);

// ---- Message bodies ----

struct pvnd_msg_get_mempool {     // 1 Get-Mempool
  be32 length;                    // +8
  char name[];                    // +12
};
struct pvnd_msg_mempool {         // 2 Mempool
  struct mempool_mib pool;        // +8, host byte order
  be32 num_sites;                 // +88
  struct mempool_site sites[];    // +92, host byte order
};
struct pvnd_msg_mempools {        // 4 Mempools
  be32 num_pools;                 // +8
  struct mempool_mib pools[];     // +12
};
struct pvnd_msg_fabric {          // 6 Fabric
  be32 num_ports;                 // +8
  struct fabric_port_mib ports[]; // +12, host byte order
};
struct pvnd_msg_xsk {             // 8 XSK
  be32 num_sockets;               // +8
  struct xsk_mib sockets[];       // +12
};
struct pvnd_msg_dev_ref {         // 11 Remove-Device, 14 Get-Device, 50 Get-Inet, 102 Channel-Switch
  be32 ifindex;                   // +8
};
struct pvnd_msg_devices {         // 16 Devices
  be32 num_mibs;                  // +8
  u8 reserved[4];                 // +12
  struct pvnd_dev_mib mibs[];     // +16
};
struct pvnd_msg_sockets {         // 23 Sockets
  be32 num_mibs;
  u8 reserved[4];
  struct pvnd_sock_mib mibs[];
};
struct pvnd_msg_add_node {        // 24 Add-Node
  struct pvnd_node_mib node;      // +8
  be32 num_links;                 // +352
  struct pvnd_chain_link links[]; // +356
};
struct pvnd_msg_node_ref {        // requests that name a node by its index at +8
  be32 node;
};
struct pvnd_msg_nodes {           // 30 Nodes
  be32 num_mibs;
  u8 reserved[4];
  struct pvnd_node_mib mibs[];
};
struct pvnd_msg_flows {           // 38 Flows
  be32 num_mibs;
  u8 reserved[4];
  struct pvnd_flow_mib mibs[];
};
struct pvnd_msg_tune_groups {     // 40 Tune-Groups; status: enum pvnd_groups_op
  struct pvnd_fid fid;            // +8
  be32 num_groups;                // +20
  u8 groups[][6];                 // +24
};
struct pvnd_msg_macs {            // 41 Groups, 70 MACSet
  be32 num_macs;                  // +8
  u8 macs[][6];                   // +12
};
struct pvnd_msg_port_packet {     // 42 Input, 43 Output, 44 Drop
  be32 node;                      // +8
  struct pvnd_fid fid;            // +12
  u8 port;                        // +24
  u8 encap;                       // +25, the port's encapsulation
  u8 priority;                    // +26, 0-7
  u8 packet[];                    // +27
};
struct pvnd_msg_dev_packet {      // 45 Divert, 46 Receive, 47 Transmit
  be32 ifindex;                   // +8
  u8 encap;                       // +12, the device's encapsulation
  u8 priority;                    // +13
  u8 packet[];                    // +14
};
struct pvnd_msg_chain {           // 49 Chain
  be32 num_links;                 // +8
  struct pvnd_chain_link links[]; // +12
};
struct pvnd_msg_tune_inet {       // 51 Tune-Inet
  be32 ifindex;                   // +8
  struct inet_params params;      // +12
};
struct pvnd_msg_inet {            // 52 Inet
  struct inet_params params;      // +8
  struct inet_stats stats4;       // +16
  struct inet_stats stats6;       // +128
};
struct pvnd_msg_object_ref {      // 53 Get-PHY, 56 Get-LMAC
  be32 object;                    // +8, node index or PVND_OBJECT_DEVICE | ifindex
};
struct pvnd_msg_tune_phy {        // 54 Tune-PHY
  be32 ifindex;                   // +8
  struct dot11_phy_mib phy;       // +12
};
struct pvnd_msg_tune_lmac {       // 57 Tune-LMAC
  be32 node;                      // +8
  u8 reserved[4];                 // +12, not read
  struct dot11_lmac_mib lmac;     // +16
};
struct pvnd_msg_tune_template {   // 60 Tune-Template
  be32 node;                      // +8
  be32 length;                    // +12
  u8 data[];                      // +16
};
struct pvnd_msg_template {        // 61 Template
  be32 length;                    // +8
  u8 data[];                      // +12
};
struct pvnd_msg_tune_hmac {       // 63 Tune-HMAC
  be32 node;                      // +8
  u8 reserved[4];                 // +12, not read
  struct dot11_hmac_mib hmac;     // +16
};
struct pvnd_msg_tune_ipfw {       // 66 Tune-IPFW
  be32 node;                      // +8
  struct ipfw_config config;      // +12
};
struct pvnd_msg_set_ref {         // 68 Get-MACSet, 71 Get-Hostset
  be32 node;                      // +8
  be32 set;                       // +12
};
struct pvnd_msg_tune_macset {     // 69 Tune-MACSet; status: enum pvnd_set_op
  be32 node;                      // +8
  be32 set;                       // +12
  u8 mac[6];                      // +16, all zero: none
};
struct pvnd_msg_tune_hostset {    // 72 Tune-Hostset; status: enum pvnd_set_op
  be32 node;                      // +8
  be32 set;                       // +12
  be32 length;                    // +16, 0: none
  char name[];                    // +20, the daemon overwrites the last byte with NUL
};
struct pvnd_msg_hostset {         // 73 Hostset
  be32 num_entries;               // +8
  struct ipfw_hostset_entry entries[];  // +12
};
struct pvnd_msg_tracking {        // 75 Tracking
  be32 num_conns;                 // +8
  struct ipfw_conn_record conns[];  // +12
};
struct pvnd_msg_flow_ref {        // flow requests: node index (0: the flow found by the id) and flow id
  be32 node;                      // +8
  struct pvnd_fid fid;            // +12
};
struct pvnd_msg_tune_lsta {       // 79 Tune-LSTA
  be32 node;
  struct pvnd_fid fid;
  struct dot11_lsta_mib lsta;     // +24
};
struct pvnd_msg_associate {       // 83 Associate
  be32 node;
  struct pvnd_fid fid;
  struct dot11_assoc_record assoc;  // +24
};
struct pvnd_msg_reason {          // 84 Disassociate, 104 Disassociated
  be32 node;
  struct pvnd_fid fid;
  be16 reason;                    // +24
};
struct pvnd_msg_install_key {     // 85 Install-Key
  be32 node;
  struct pvnd_fid fid;
  be32 suite;                     // +24, cipher suite word
  u8 key_index;                   // +28
  u8 key_length;                  // +29
  u8 key[];                       // +30
};
struct pvnd_msg_key_ref {         // 87 Remove-Key, 88 Get-Key-TSC
  be32 node;
  struct pvnd_fid fid;
  u8 key_index;                   // +24
};
struct pvnd_msg_key_tsc {         // 89 Key-TSC
  be64 tsc;                       // +8, as the station code writes it
};
struct pvnd_msg_install_quota {   // 91 Install-Quota
  be32 node;
  struct pvnd_fid fid;
  struct pvnd_quota quotas[2];    // +24, packets entering on port 0, on port 1
};
struct pvnd_msg_quota {           // 92 Quota
  struct pvnd_quota quotas[2];    // +8
};
struct pvnd_msg_install_acl {     // 94 Install-ACL; status: enum pvnd_install_op
  be32 node;
  struct pvnd_fid fid;
  be32 num_rules;                 // +24
  struct macfw_rulespec rules[];  // +28
};
struct pvnd_msg_acl {             // 95 ACL
  be32 num_rules;                 // +8
  struct macfw_rulespec rules[];  // +12
};
struct pvnd_msg_install_rules {   // 97 Install-Rules; status: enum pvnd_install_op
  be32 node;
  struct pvnd_fid fid;
  be32 num_rules;                 // +24
  struct ipfw_rulespec rules[];   // +28
};
struct pvnd_msg_rules {           // 98 Rules
  be32 num_rules;                 // +8
  struct ipfw_rulespec rules[];   // +12
};
struct pvnd_msg_install_url {     // 100 Install-URL
  be32 node;
  struct pvnd_fid fid;
  be32 length;                    // +24, 0: none
  char url[];                     // +28, the daemon overwrites the last byte with NUL
};
struct pvnd_msg_url {             // 101 URL
  be32 length;                    // +8, including the NUL
  char url[];                     // +12
};

// The control message. A message is at least 8 + the fixed body size of its
// code long; list bodies continue past the end of the structure.
struct portvaned_msg {
  be32 code;    // enum pvnd_command
  be32 status;  // replies: 0 or an errno value; operation requests: the operation
  union {
    struct pvnd_msg_get_mempool get_mempool;
    struct pvnd_msg_mempool mempool;
    struct pvnd_msg_mempools mempools;
    struct pvnd_msg_fabric fabric;
    struct pvnd_msg_xsk xsk;
    struct pvnd_dev_mib device;               // 9, 10, 12, 13
    struct pvnd_msg_dev_ref dev_ref;
    struct pvnd_msg_devices devices;
    struct pvnd_sock_mib socket;              // 17, 18, 20
    union pvnd_sockaddr sockaddr;             // 19 Remove-Socket, 21 Get-Socket
    struct pvnd_msg_sockets sockets;
    struct pvnd_msg_add_node add_node;
    struct pvnd_node_mib node;                // 25, 27
    struct pvnd_msg_node_ref node_ref;
    struct pvnd_msg_nodes nodes;
    struct pvnd_flow_mib flow;                // 31, 32, 34, 35
    struct pvnd_fid fid;                      // 33 Remove-Flow, 36 Get-Flow, 39 Get-Groups
    struct pvnd_msg_flows flows;
    struct pvnd_msg_tune_groups tune_groups;
    struct pvnd_msg_macs groups;
    struct pvnd_msg_port_packet port_packet;
    struct pvnd_msg_dev_packet dev_packet;
    struct pvnd_msg_chain chain;
    struct pvnd_msg_tune_inet tune_inet;
    struct pvnd_msg_inet inet;
    struct pvnd_msg_object_ref object_ref;
    struct pvnd_msg_tune_phy tune_phy;
    struct dot11_phy_mib phy;                 // 55
    struct pvnd_msg_tune_lmac tune_lmac;
    struct dot11_lmac_mib lmac;               // 58
    struct pvnd_msg_tune_template tune_template;
    struct pvnd_msg_template beacon_template; // 61
    struct pvnd_msg_tune_hmac tune_hmac;
    struct dot11_hmac_mib hmac;               // 64
    struct pvnd_msg_tune_ipfw tune_ipfw;
    struct ipfw_config ipfw;                  // 67
    struct pvnd_msg_set_ref set_ref;
    struct pvnd_msg_tune_macset tune_macset;
    struct pvnd_msg_macs macset;
    struct pvnd_msg_tune_hostset tune_hostset;
    struct pvnd_msg_hostset hostset;
    struct pvnd_msg_tracking tracking;
    struct tcpip_mib tcpip;                   // 77
    struct pvnd_msg_flow_ref flow_ref;
    struct pvnd_msg_tune_lsta tune_lsta;
    struct dot11_lsta_mib lsta;               // 80
    struct dot11_hsta_mib hsta;               // 82
    struct pvnd_msg_associate associate;
    struct pvnd_msg_reason reason;            // 84, 104
    struct pvnd_msg_install_key install_key;
    struct pvnd_msg_key_ref key_ref;
    struct pvnd_msg_key_tsc key_tsc;
    struct pvnd_msg_install_quota install_quota;
    struct pvnd_msg_quota quota;
    struct pvnd_msg_install_acl install_acl;
    struct pvnd_msg_acl acl;
    struct pvnd_msg_install_rules install_rules;
    struct pvnd_msg_rules rules;
    struct pvnd_msg_install_url install_url;
    struct pvnd_msg_url url;
  } u;
};
static_assert(offsetof(struct portvaned_msg, status) == 4);
static_assert(offsetof(struct portvaned_msg, u) == PVND_MSG_HEADER_SIZE);

// ---- Catalogue ----

// Kinds of a code.
constexpr u8 PVND_KIND_REQUEST = 0x01;    // request to the daemon
constexpr u8 PVND_KIND_REPLY = 0x02;      // reply
constexpr u8 PVND_KIND_NOTIFY = 0x04;     // notification
constexpr u8 PVND_KIND_PACKET = 0x08;     // injected packet
constexpr u8 PVND_KIND_OPERATION = 0x10;  // the request's status word carries an operation

struct pvnd_msg_desc {
  const char *name;   // display name, at most 16 characters
  u16 fixed;          // fixed body size in bytes
  u16 count_offset;   // message offset of the element count; 0: no variable part
  u16 element_size;   // bytes per counted element
  u8 count_size;      // 4: big-endian u32 count, 1: a count byte
  u8 kinds;           // PVND_KIND_*
};

namespace pvnd_catalogue_detail {
constexpr u8 R = PVND_KIND_REQUEST, A = PVND_KIND_REPLY, N = PVND_KIND_NOTIFY, P = PVND_KIND_PACKET,
             OP = PVND_KIND_OPERATION;
constexpr pvnd_msg_desc fixed(const char *name, u16 size, u32 kinds) {
  return {name, size, 0, 0, 0, static_cast<u8>(kinds)};
}
constexpr pvnd_msg_desc counted(const char *name, u16 size, u16 at, u16 element, u32 kinds) {
  return {name, size, at, element, 4, static_cast<u8>(kinds)};
}
constexpr pvnd_msg_desc count_byte(const char *name, u16 size, u16 at, u32 kinds) {
  return {name, size, at, 1, 1, static_cast<u8>(kinds)};
}

inline constexpr pvnd_msg_desc table[PVND_MSG_CODES] = {
    fixed("Status", 0, A),  // 0
    counted("Get-Mempool", 4, 8, 1, R),  // 1
    counted("Mempool", 84, 88, 44, A),  // 2
    fixed("Dump-Mempools", 0, R),  // 3
    counted("Mempools", 4, 8, 80, A),  // 4
    fixed("Get-Fabric", 0, R),  // 5
    counted("Fabric", 4, 8, 48, A),  // 6
    fixed("Get-XSK", 0, R),  // 7
    counted("XSK", 4, 8, 60, A),  // 8
    fixed("Add-Device", 152, R),  // 9
    fixed("New-Device", 152, A),  // 10
    fixed("Remove-Device", 4, R),  // 11
    fixed("Delete-Device", 152, A | N),  // 12
    fixed("Tune-Device", 152, R),  // 13
    fixed("Get-Device", 4, R),  // 14
    fixed("Dump-Devices", 0, R),  // 15
    counted("Devices", 8, 8, 152, A),  // 16
    fixed("Add-Socket", 80, R),  // 17
    fixed("New-Socket", 80, A),  // 18
    fixed("Remove-Socket", 28, R),  // 19
    fixed("Delete-Socket", 80, A),  // 20
    fixed("Get-Socket", 28, R),  // 21
    fixed("Dump-Sockets", 0, R),  // 22
    counted("Sockets", 8, 8, 80, A),  // 23
    counted("Add-Node", 348, 352, 12, R),  // 24
    fixed("New-Node", 344, A),  // 25
    fixed("Remove-Node", 4, R),  // 26
    fixed("Delete-Node", 344, A | N),  // 27
    fixed("Get-Node", 4, R),  // 28
    fixed("Dump-Nodes", 0, R),  // 29
    counted("Nodes", 8, 8, 344, A),  // 30
    fixed("Add-Flow", 408, R),  // 31
    fixed("New-Flow", 408, A | N),  // 32
    fixed("Remove-Flow", 12, R),  // 33
    fixed("Delete-Flow", 408, A | N),  // 34
    fixed("Tune-Flow", 408, R),  // 35
    fixed("Get-Flow", 12, R),  // 36
    fixed("Dump-Flow", 0, R),  // 37
    counted("Flows", 8, 8, 408, A),  // 38
    fixed("Get-Groups", 12, R),  // 39
    counted("Tune-Groups", 16, 20, 6, R | OP),  // 40
    counted("Groups", 4, 8, 6, A),  // 41
    fixed("Input", 19, P | N),  // 42
    fixed("Output", 19, P | N),  // 43
    fixed("Drop", 19, N),  // 44
    fixed("Divert", 6, N),  // 45
    fixed("Receive", 6, P),  // 46
    fixed("Transmit", 6, P),  // 47
    fixed("Get-Chain", 4, R),  // 48
    counted("Chain", 4, 8, 12, A),  // 49
    fixed("Get-Inet", 4, R),  // 50
    fixed("Tune-Inet", 12, R),  // 51
    fixed("Inet", 232, A),  // 52
    fixed("Get-PHY", 4, R),  // 53
    fixed("Tune-PHY", 140, R),  // 54
    fixed("PHY", 136, A),  // 55
    fixed("Get-LMAC", 4, R),  // 56
    fixed("Tune-LMAC", 480, R),  // 57
    fixed("LMAC", 472, A),  // 58
    fixed("Get-Template", 4, R),  // 59
    counted("Tune-Template", 8, 12, 1, R),  // 60
    counted("Template", 4, 8, 1, A),  // 61
    fixed("Get-HMAC", 4, R),  // 62
    fixed("Tune-HMAC", 136, R),  // 63
    fixed("HMAC", 128, A),  // 64
    fixed("Get-IPFW", 4, R),  // 65
    fixed("Tune-IPFW", 24, R),  // 66
    fixed("IPFW", 20, A),  // 67
    fixed("Get-MACSet", 8, R),  // 68
    fixed("Tune-MACSet", 14, R | OP),  // 69
    counted("MACSet", 4, 8, 6, A),  // 70
    fixed("Get-Hostset", 8, R),  // 71
    counted("Tune-Hostset", 12, 16, 1, R | OP),  // 72
    counted("Hostset", 4, 8, 260, A),  // 73
    fixed("Get-Tracking", 4, R),  // 74
    counted("Tracking", 4, 8, 100, A),  // 75
    fixed("Get-TCPIP", 4, R),  // 76
    fixed("TCPIP", 128, A),  // 77
    fixed("Get-LSTA", 16, R),  // 78
    fixed("Tune-LSTA", 448, R),  // 79
    fixed("LSTA", 432, A),  // 80
    fixed("Get-HSTA", 16, R),  // 81
    fixed("HSTA", 136, A),  // 82
    fixed("Associate", 92, R),  // 83
    fixed("Disassociate", 18, R),  // 84
    count_byte("Install-Key", 22, 29, R),  // 85
    fixed("Activate-Key", 16, R),  // 86
    fixed("Remove-Key", 17, R),  // 87
    fixed("Get-Key-TSC", 17, R),  // 88
    fixed("Key-TSC", 8, A),  // 89
    fixed("Get-Quota", 16, R),  // 90
    fixed("Install-Quota", 40, R),  // 91
    fixed("Quota", 24, A),  // 92
    fixed("Get-ACL", 16, R),  // 93
    counted("Install-ACL", 20, 24, 80, R | OP),  // 94
    counted("ACL", 4, 8, 80, A),  // 95
    fixed("Get-Rules", 16, R),  // 96
    counted("Install-Rules", 20, 24, 528, R | OP),  // 97
    counted("Rules", 4, 8, 528, A),  // 98
    fixed("Get-URL", 16, R),  // 99
    counted("Install-URL", 20, 24, 1, R),  // 100
    counted("URL", 4, 8, 1, A),  // 101
    fixed("Channel-Switch", 4, N),  // 102
    fixed("Associated", 16, N),  // 103
    fixed("Disassociated", 18, N),  // 104
    fixed("MIC-Failure", 16, N),  // 105
    fixed("Quota-Reached", 16, N),  // 106
};
}  // namespace pvnd_catalogue_detail

// The catalogue, indexed by code.
inline constexpr const pvnd_msg_desc (&pvnd_msg_catalogue)[PVND_MSG_CODES] = pvnd_catalogue_detail::table;

// True for the requests whose handlers take an operation from the status word.
constexpr bool pvnd_msg_has_operation(u32 code) {
  return code < PVND_MSG_CODES && (pvnd_msg_catalogue[code].kinds & PVND_KIND_OPERATION) != 0;
}

// Header plus fixed body of a code; 8 for codes above 106.
constexpr u32 pvnd_msg_fixed_size(u32 code) {
  return PVND_MSG_HEADER_SIZE + (code < PVND_MSG_CODES ? pvnd_msg_catalogue[code].fixed : 0);
}

// ---- Functions ----

// Full length of a message from its code and, when len reaches the fixed
// part, its element count. Never reads beyond len bytes: with fewer than 4
// bytes the code is unknown and the result is 8. The count is not trusted:
// the result is computed in 64 bits, so a large count gives a size larger
// than any message instead of wrapping.
size_t portvaned_msg_size(const struct portvaned_msg *msg, size_t len);

// Zeroes the header and the fixed body of the code (8 bytes only for codes
// above 106), writes the code and returns msg.
struct portvaned_msg *pvnd_msg_init(struct portvaned_msg *msg, u32 code);

// Flow id forms. MAC addresses are 6 bytes; a group address has bit 0 of its
// first byte set. The group forms end in 0x03, 0x00 and the big-endian value.
// Address pair: address 1 and address 2 of a native 802.11/UDP frame.
void pvnd_fid_macs(struct pvnd_fid *out, const u8 *first, const u8 *second);
// Derived: the BSSID, then the first 6 bytes of SHA-256 over BSSID and client
// MAC made a locally administered individual address.
void pvnd_fid_derive(struct pvnd_fid *out, const u8 *bssid, const u8 *client, u32 value);
// IPv4 peer: 0x02, the protocol, the 4-byte address, then the client half.
void pvnd_fid_inet(struct pvnd_fid *out, const u8 *client, const u8 *ipv4_address, u8 protocol, u32 value);
// IPv6 peer: 0x02, 0x00, then 4 bytes folded from two hashes of the address.
void pvnd_fid_inet6(struct pvnd_fid *out, const u8 *client, const u8 *ipv6_address, u8 protocol, u32 value);

// The flow id of a new flow of a node for the requested tunnel protocol (0:
// any), chosen from the node's IP ports and peer address. 0, or -1 with
// errno EINVAL when the ports disagree or the peer does not fit.
int pvnd_flow_fid(struct pvnd_fid *out, const struct pvnd_node_mib *node, const u8 *client, u8 protocol);

// Client address translation of 802.11 frames on the native tunnel, where
// the client is known by the flow id's client half. frame holds at least the
// 16 bytes up to the end of address 2. Nothing changes for a group address.
void pvnd_fid_addr_to_tunnel(const struct pvnd_fid *fid, const u8 *address, u8 *frame);
void pvnd_fid_addr_from_tunnel(const struct pvnd_fid *fid, const u8 *address, u8 *frame);

// The MAC itself, or 01:00:00:00:00:00 for any group address.
const u8 *pvnd_mac_key(const u8 *mac);

// GRE endpoints (protocol 4) are keyed without a UDP port: their IPv4 or
// IPv6 port field becomes 47. Returns address.
union pvnd_sockaddr *pvnd_sockaddr_normalize(union pvnd_sockaddr *address, u8 protocol);
// The IP protocol of a tunnel protocol: 47 for GRE, else 17.
u8 pvnd_proto_ipproto(u8 protocol);
// "<device> " and the socket's kind and address, cut to the buffer size;
// returns buffer.
char *pvnd_sock_describe(const struct pvnd_sock_mib *socket, char *buffer, size_t size);

// Network interface helpers: one-shot rtnetlink requests (link attributes,
// routes, neighbours, operational state), the classic interface ioctls and
// a link-event socket. Every operation names the interface by its index and
// opens and closes its own socket, so that callers keep no descriptor apart
// from the event socket. Failures return -1 with errno.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "array.h"
#include "basetypes.h"

struct nlmsghdr;

// Size of the buffer in which the one-shot requests are built and that then
// receives their replies.
constexpr u32 NETIF_RTNL_BUFFER_SIZE = 4096;

// One link or address event read from the event socket.
struct netif_event {
  u32 type;          // RTM_NEWLINK, RTM_DELLINK, RTM_NEWADDR or RTM_DELADDR
  char ifname[16];   // IFLA_IFNAME or IFA_LABEL, terminated, at most 15 characters
  u32 ifindex;       // interface index
  u32 flags;         // link: ifi_flags; address: ifa_flags
  u32 family;        // address family byte of the message
  u8 address[16];    // address events: IFA_ADDRESS or IFA_LOCAL, the later one; links: zero
};
static_assert(sizeof(struct netif_event) == 48);
static_assert(offsetof(struct netif_event, ifname) == 4);
static_assert(offsetof(struct netif_event, ifindex) == 20);
static_assert(offsetof(struct netif_event, flags) == 24);
static_assert(offsetof(struct netif_event, family) == 28);
static_assert(offsetof(struct netif_event, address) == 32);

// An attribute looked for by netif_find_attr: type in, payload out.
struct netif_attr {
  u16 type;      // attribute type to find (the nested and byte-order bits are ignored)
  void *buffer;  // receives at most size payload bytes; may be NULL when size is 0
  size_t size;   // in: room in buffer; out: the payload length of the attribute found
};

// ---- rtnetlink ----

// Send one request (its nlmsg_len bytes) and read the reply into buffer,
// which may hold the request itself. Every message of every read is looked
// at: the reply ends at NLMSG_DONE, at an acknowledgement, after a message
// without NLM_F_MULTI, or when the buffer is full (a message that does not
// fit is not kept). Returns the bytes of the reply's messages before the
// terminating one (0 for a plain acknowledgement), or -1 with errno: the
// kernel's error, ENOBUFS for a malformed reply, EAGAIN after the 1-second
// receive time-out.
ssize_t netif_rtnl_transact(const struct nlmsghdr *request, void *buffer, size_t size);

// Find the attribute out->type in a run of attributes; copy at most
// out->size payload bytes to out->buffer and set out->size to its payload
// length. True when found.
bool netif_find_attr(const void *attributes, size_t length, struct netif_attr *out);

// Called with the attribute run of an RTM_NEWLINK message; non-zero stops.
typedef int (*netif_link_fn)(const void *attributes, size_t length, void *argument);

// RTM_GETLINK for one interface: calls callback for each RTM_NEWLINK of
// that index until one returns non-zero, and returns that value; 2 when none
// did; -1 when the request failed. A link message longer than the request
// buffer is read into a buffer of its size.
int netif_query_link(u32 ifindex, netif_link_fn callback, void *argument);

// Payload length of one link attribute, of which at most size bytes are
// copied to buffer; 0 when the link lacks it; -1 on failure.
ssize_t netif_get_link_attr(u32 ifindex, u16 type, void *buffer, size_t size);

// 32-bit link attributes: IFLA_NUM_RX_QUEUES, IFLA_NUM_TX_QUEUES and
// IFLA_MASTER; -1 when absent or on failure.
int netif_get_rx_queues(u32 ifindex);
int netif_get_tx_queues(u32 ifindex);
int netif_get_master(u32 ifindex);

// The interface index of the veth peer (IFLA_LINK) of a veth interface; -1
// for any other kind, a veth without IFLA_LINK, or a failed query.
int netif_is_veth(u32 ifindex);

// The kernel's route to destination through ifindex in the main table: 0
// with the next hop (the gateway, or the destination itself on a direct
// route) and the preferred source (zero when the route has none) written;
// -1 with errno when there is no route.
int netif_route_lookup(void *gateway, void *prefsrc, const void *destination, u32 address_length,
                       int family, u32 ifindex);
int netif_get_route4(struct in_addr *gateway, struct in_addr *prefsrc, const struct in_addr *destination,
                     u32 ifindex);
int netif_get_route6(struct in6_addr *gateway, struct in6_addr *prefsrc,
                     const struct in6_addr *destination, u32 ifindex);

// The 6-byte link-layer address of the neighbour entry of address on the
// interface ifindex (entries of other interfaces are never used, so that a
// link-local next hop present on several links resolves per link). Only
// reachable, no-ARP and permanent entries count: -1 with ENOENT otherwise,
// or -1 with the transaction's errno.
int netif_neigh_lookup(u8 mac[6], const void *address, u32 address_length, int family, u32 ifindex);
// The same, also taking the entries that are not yet (or no longer)
// confirmed but hold a link-layer address the kernel itself sends on
// (stale, delay, probe): for a sender that bypasses the kernel's stack
// (AF_XDP), whose traffic never confirms the entry.
int netif_neigh_usable(u8 mac[6], const void *address, u32 address_length, int family, u32 ifindex);
int netif_get_neigh4(u8 mac[6], const struct in_addr *address, u32 ifindex);
int netif_get_neigh6(u8 mac[6], const struct in6_addr *address, u32 ifindex);

// RTM_SETLINK with IFLA_OPERSTATE: the bytes sent (40), or -1 with errno
// when sending failed or the kernel refused the change.
ssize_t netif_set_operstate(u32 ifindex, u8 state);

// ---- ioctl ----

// The 16-bit interface flags, or -1.
int netif_get_flags(u32 ifindex);
// Flags become (value & mask) | (old & ~mask); 0 or -1.
int netif_set_flags(u32 ifindex, u32 value, u32 mask);
int netif_get_mtu(u32 ifindex);
int netif_set_mtu(u32 ifindex, u32 mtu);
// The 16-byte hardware socket address (sa_family is the ARPHRD_* link type).
int netif_get_hwaddr(struct sockaddr *address, u32 ifindex);
int netif_set_hwaddr(u32 ifindex, const struct sockaddr *address);
// Sets the primary IPv4 address.
int netif_set_addr4(u32 ifindex, const struct in_addr *address);

// ---- events ----

// A NETLINK_ROUTE socket (close-on-exec) bound to the multicast group mask
// (RTMGRP_*), or -1.
int netif_monitor_open(u32 groups);
// Read the pending datagram into records of struct netif_event (the array
// is emptied first; NULL only drains). The records lie back to back in the
// array, which may have any element size (one element per record at 48
// bytes, 48 per record in a byte array); netif_events_length and
// netif_events_get read them. Returns the number of netlink messages read,
// 0 when nothing usable was read, or -1 on a read error (EAGAIN when
// nothing is pending). A datagram of any size is read whole.
int netif_monitor_read(int fd, struct array *events);

// The number of records that netif_monitor_read left in the array.
static inline u32 netif_events_length(const struct array *events) {
  return static_cast<u32>(static_cast<u64>(array_length(events)) * events->element_size /
                          sizeof(struct netif_event));
}

// Record i of the array.
static inline struct netif_event *netif_events_get(const struct array *events, u32 i) {
  return static_cast<struct netif_event *>(array_get(events, 0)) + i;
}

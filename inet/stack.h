// The small IP layer of a UDP/IP device: input checks and trimming of IPv4
// and IPv6 packets, reassembly of their fragments, fragmentation of outgoing
// packets to the interface MTU, and the two statistics records that the
// control protocol reports. Every function works in place on packet chains
// whose data starts with the IP header.
//
// Held fragments are bounded: at most 256 per datagram and, per IP version,
// a number and a byte total per device beyond which the oldest datagrams
// are evicted. They expire by a scheduler timer after the reassembly
// timeout (and also when a later fragment finds them expired).
#pragma once

#include <netinet/in.h>

#include "basetypes.h"
#include "daemon/catalogue/device_records.h"
#include "list.h"
#include "multitable.h"
#include "packet.h"
#include "scheduler.h"

// Flag bit 0 of the input and output calls: the IP header stays in front of
// the payload on input, and the packet already carries one on output.
constexpr u32 INET_KEEP_HEADER = 0x01;

// Bits of the packet's second flag byte.
constexpr u8 INET_MARK_FRAGMENT = 0x01;  // reassembled here, or a fragment made here
constexpr u8 INET_MARK_DF = 0x02;        // set don't-fragment in the IPv4 headers built

// Most fragments one datagram may hold.
constexpr u32 INET_FRAG_GROUP_MAX = 256;
// Default bounds on what one IP version of a device holds.
constexpr u32 INET_FRAG_HELD_MAX = 1024;        // fragments
constexpr u32 INET_FRAG_BYTES_MAX = 2u << 20;   // bytes

// A queue of packets linked through their queue links.
struct inet_queue {
  struct list list;  // packets, oldest first
  u32 count;         // packets on the list
  u32 bytes;         // sum of their lengths
};

static inline void inet_queue_init(struct inet_queue *queue) {
  list_init(&queue->list);
  queue->count = 0;
  queue->bytes = 0;
}
static inline void inet_queue_push(struct inet_queue *queue, struct packet *packet) {
  list_insert_tail(&queue->list, &packet->queue);
  queue->count++;
  queue->bytes += packet->length;
}
// The oldest packet, taken off the queue, or NULL.
static inline struct packet *inet_queue_pop(struct inet_queue *queue) {
  if (list_isempty(&queue->list))
    return nullptr;
  struct packet *packet = list_entry(list_pop_head(&queue->list), struct packet, queue);
  queue->count--;
  queue->bytes -= packet->length;
  return packet;
}
// Release every packet on the queue.
static inline void inet_queue_purge(struct inet_queue *queue) {
  packet_free_list(&queue->list);
  queue->count = 0;
  queue->bytes = 0;
}

struct inet_stack {
  struct inet_params params;   // reassembly timeout, PMTU lifetime
  struct inet_stats stats4;    // IPv4 counters
  struct inet_stats stats6;    // IPv6 counters
  struct mempool *pool;        // packet pool for the fragments made
  struct multitable *frags4;   // IPv4 fragment groups, keyed by addresses, id and protocol
  struct multitable *frags6;   // IPv6 fragment groups, keyed by addresses, id and next header
  struct inet_queue age4;      // held IPv4 fragments in arrival order
  struct inet_queue age6;      // held IPv6 fragments in arrival order
  u16 mtu;                     // interface MTU, at least 28
  u16 ip_id;                   // next IPv4 identification, never 0
  u32 ip6_id;                  // next IPv6 fragment identification
  u32 held_max;                // fragments one IP version may hold
  u32 bytes_max;               // bytes one IP version may hold
  struct sched *sched;         // runs the expiry timers; NULL: expiry on arrival only
  struct timer expire4;        // fires when the oldest IPv4 fragment times out
  struct timer expire6;        // the same for IPv6
};

// A stack for interface ifindex with the given MTU; params NULL takes the
// defaults. sched, when not NULL, drives the expiry of held fragments.
// NULL with EINVAL for an MTU below 28, or with ENOMEM.
struct inet_stack *inet_frag_create(u32 ifindex, u16 mtu, struct mempool *pool, const struct inet_params *params,
                                    struct sched *sched);
// Release both tables, every held fragment and the stack; NULL is accepted.
void inet_frag_delete(struct inet_stack *inet);
// Copy the parameters, or restore the defaults for NULL.
void inet_set_params(struct inet_stack *inet, const struct inet_params *params);
// Bound what each IP version holds; 0 keeps a bound's default.
void inet_frag_set_limits(struct inet_stack *inet, u32 fragments, u32 bytes);

// Input check, trim and reassembly.
//  0: *packet is the packet to pass on (possibly the reassembled one, which
//     carries the control block of the packet passed in);
// -1 with *packet unchanged: refused, still the caller's;
// -1 with *packet NULL: the stack took the fragment (held or dropped).
// Without INET_KEEP_HEADER the header is removed and the upper-layer
// protocol and the addresses are written to proto, src and dst.
int inet_decap_ip(struct inet_stack *inet, struct packet **packet, u8 *proto, struct in_addr *src,
                  struct in_addr *dst, u32 flags);
int inet_decap_ip6(struct inet_stack *inet, struct packet **packet, u8 *proto, struct in6_addr *src,
                   struct in6_addr *dst, u32 flags);

// A packet whose IP input the kernel has already checked and reassembled
// (read from a UDP or IPv6 raw socket): counted as received, with its
// length in bytes, and as delivered, as the input checks count a packet
// that passes them.
void inet_count_delivered(struct inet_stack *inet, bool v6, u32 length);

// Outgoing step. Without INET_KEEP_HEADER a header is built first from
// proto, src and dst. 0 with queue left empty: send the packet itself;
// 0 with the fragments on queue: send each and release them (the packet
// stays the caller's); -1 with errno when nothing can be sent.
int inet_txh_fragment(struct inet_stack *inet, struct inet_queue *queue, struct packet *packet, u8 proto,
                      const struct in_addr *src, const struct in_addr *dst, u32 flags);
int inet_txh6_fragment(struct inet_stack *inet, struct inet_queue *queue, struct packet *packet, u8 proto,
                       const struct in6_addr *src, const struct in6_addr *dst, u32 flags);

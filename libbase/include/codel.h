// CoDel active queue management on a FIFO of packets: a queue whose head
// packet has waited longer than the target for a whole interval, with more
// than one packet behind it, starts dropping at its head, and drops again at
// intervals that shrink with the square root of the drop count until the
// head packet is on time again. The count of an episode that ended less than
// a second before the next one began decays towards 1 instead of restarting.
// Time is the 32-bit millisecond reading of the cached clock; the square
// roots are fixed-point (unsigned Q24, 0x1000000 = 1.0).
#pragma once

#include <cstring>

#include "basetypes.h"
#include "list.h"
#include "packet.h"

constexpr u32 CODEL_TARGET_MS = 5;      // a packet that waited this long is late
constexpr u32 CODEL_INTERVAL_MS = 100;  // late this long before dropping; the control law's base
constexpr u32 CODEL_DECAY_MS = 1000;    // window over which an old drop count decays to 1
constexpr u32 CODEL_Q24_ONE = 0x1000000;
constexpr u32 CODEL_Q24_HALF = 0x800000;  // added before a Q24 product is shifted down

struct codel_queue {
  struct list packets;  // FIFO through each packet's queue link; one reference each
  u32 length;           // packets queued
  u32 backlog;          // bytes queued
  u32 memory;           // bytes that the queued packets hold (codel_truesize)
  u32 maxpacket;        // backlog at or below which the queue never counts as above target
  u32 drops;            // packets refused at a full queue plus packets dropped by CoDel
  u32 first_above;      // ms: when the head packets started to be late
  u32 drop_next;        // ms: when the next drop is due while dropping
  u32 count;            // drops of the current episode (decayed on a quick re-entry)
  u32 invsqrt;          // 1 / sqrt(count), unsigned Q24
  u32 limit;            // limit of memory; the packet limit is limit / 64
  u8 dropping;          // in a dropping episode
  u8 above;             // the head has been late since first_above
};

// While a packet is queued, the first 32 bits of its control block hold the
// millisecond time at which it was queued.
static inline u32 codel_enqueue_time(const struct packet *packet) {
  u32 t;
  memcpy(&t, packet->control, sizeof t);
  return t;
}

// What a queued packet holds of memory: each fragment's header and its
// whole buffer, however few bytes of it the data fill. A queue limited by
// data bytes alone would let a flood of tiny packets hold a buffer each. A
// packet of one buffer of its own pool holds the pool's buffer size, read
// without touching the packet's buffer pointer (a cache line of its own).
static inline u32 codel_truesize(const struct packet *packet) {
  if (likely(packet->fragcount == 1 && packet->origin == PACKET_ORIGIN_LOCAL && packet->release == nullptr))
    return static_cast<u32>(sizeof(struct packet)) + packet_pool_bufsize(packet->pool);
  u32 size = 0;
  packet_foreach_fragment(f, packet) size += static_cast<u32>(sizeof(struct packet) + (f->data - f->buffer)) +
                                             f->_fragsize + f->_tailroom;
  return size;
}

// The memory a queued packet was counted with, kept beside its enqueue
// time so that taking it out reads no more of the packet than the time.
static inline u32 codel_held(const struct packet *packet) {
  u32 held;
  memcpy(&held, packet->control + sizeof(u32), sizeof held);
  return held;
}

// An empty queue without a limit (0xffffffff).
void codel_init(struct codel_queue *queue, u32 maxpacket);

// Release every queued packet and leave the dropping state.
void codel_purge(struct codel_queue *queue);

// Append a packet stamped with now, taking a reference: the memory it holds
// (codel_truesize, above 0, kept with the time in the first 8 bytes of the
// control block), or -1 when the memory is above the limit or the length
// above the packet limit (the packet is counted in drops and not kept).
int codel_enqueue(struct codel_queue *queue, struct packet *packet, u32 now);

// Take the head packet, dropping by the control law as due: the packet to
// send (its reference now the caller's), or NULL when the queue has nothing
// to send.
struct packet *codel_dequeue(struct codel_queue *queue, u32 now);

// Drop the head packet, counted in drops, whatever CoDel's state: 0, or -1
// when the queue is empty. For an owner whose memory runs out.
int codel_drop_head(struct codel_queue *queue);

// The dropping step behind codel_dequeue, for a packet just taken from the
// queue: ok tells whether the packet may be dropped (it has been late for an
// interval with more than maxpacket bytes behind it). Returns the packet to
// send, or NULL when the queue has nothing to send.
struct packet *codel_dequeue_drop(struct codel_queue *queue, u32 now, struct packet *packet, int ok);

// 1 / sqrt(x) in Q24 for x > 0: the exact table up to 8, else one Newton
// step from the estimate y of a nearby count.
u32 codel_invsqrt(u32 x, u32 y);

// Milliseconds to the next drop for a drop count whose 1 / sqrt is invsqrt.
static inline u32 codel_control_law(u32 invsqrt) {
  return static_cast<u32>((static_cast<u64>(invsqrt) * CODEL_INTERVAL_MS + CODEL_Q24_HALF) >> 24);
}

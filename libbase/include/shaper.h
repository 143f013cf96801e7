// Token-bucket shaper with eight priority queues, each managed by CoDel.
// A packet that finds tokens (and nothing waiting) leaves at once; any other
// packet waits in the queue of its priority until tokens allow, queue 7
// first. The shaper knows nothing of flows: its owner gives it three hooks
// (arm a timer, cancel it, send a packet) and a context value, and feeds it
// packets. Time is the cached clock (clock.h); nothing is allocated.
#pragma once

#include "basetypes.h"
#include "codel.h"
#include "packet.h"
#include "scheduler.h"

constexpr unsigned SHAPER_QUEUES = 8;
constexpr u32 SHAPER_TIMER_MS = 100;  // period of the timer while packets wait
// What a packet costs at least, in bytes: the payload of a minimum Ethernet
// frame, so that a flood of tiny packets is held to a packet rate as well.
constexpr u32 SHAPER_MIN_CHARGE = 46;
// Memory that the queues of one shaper may hold by default (codel_truesize).
constexpr u32 SHAPER_MEMORY_LIMIT = 32u << 20;

struct shaper;

// The owner's side, copied at initialisation. The hooks run on the
// scheduler thread; output must not take the caller's reference (the shaper
// releases its own after the call), and its result is not looked at.
struct shaper_hooks {
  // Arm timer to call callback in ms milliseconds.
  void (*schedule)(struct shaper *shaper, struct timer *timer, u32 ms, timer_callback callback);
  // Take timer off.
  void (*cancel)(struct shaper *shaper, struct timer *timer);
  // Send a packet that leaves the shaper.
  int (*output)(struct shaper *shaper, struct packet *packet);
};

struct shaper {
  struct shaper_hooks hooks;  // the owner's hooks
  struct timer timer;         // pending while packets wait for tokens
  u32 rate;                   // bit/s; 0 = no rate, packets pass unshaped
  u32 filltime;               // microseconds to fill the empty bucket
  u32 refill;                 // microseconds (low 32 bits of the clock) of the last refill
  u32 size;                   // bucket size in bits
  u32 tokens;                 // bits in the bucket
  u32 minburst;               // bytes: smallest burst and CoDel maxpacket
  u32 memory_limit;           // bytes that all queues together may hold
  u32 memory;                 // at least the bytes that they hold: counted up as packets queue,
                              // brought down to the queues' memory when above the limit
  bool guarded;               // the queues' own limits could together pass memory_limit: memory
                              // is counted and the limit kept as packets queue
  struct codel_queue queues[SHAPER_QUEUES];  // indexed by packet priority
  struct packet *_next;       // taken out of its queue, waiting for tokens; or NULL
  u32 context;                // the owner's value
};

// What one queue may hold beyond its limit: the packet that found it just
// under the limit, up to 64 KiB of data in buffers of its pool.
constexpr u32 SHAPER_QUEUE_OVERSHOOT = 128u << 10;

// An idle shaper without a rate, with the default memory limit.
void shaper_init(struct shaper *shaper, const struct shaper_hooks *hooks, u32 minburst, u32 context);

// Set the rate and the burst in bytes and fill the bucket. The burst is at
// least the minimum burst and 100 ms of the rate; the queues' byte limits
// follow the rate. A zero rate empties the shaper (as shaper_drain) and lets
// packets pass unshaped.
void shaper_set_rate(struct shaper *shaper, u32 rate, u32 burst);

// Bound the memory that the queues hold together; a shaper above it drops
// at once from the queue that holds the most, as it does whenever a packet
// takes it above.
void shaper_set_memory_limit(struct shaper *shaper, u32 bytes);

// 0 when the packet may leave now (its tokens are taken; the caller sends
// it), -1 when the shaper queued it (with a reference of its own) or
// dropped it: a full queue, or a packet larger than the whole bucket. A
// packet costs its length in bytes, at least SHAPER_MIN_CHARGE. When the
// queues then hold more than the memory limit, the head packets of the
// queue holding the most go first, this packet's queue or another.
int shaper_input(struct shaper *shaper, struct packet *packet);

// Send what the tokens allow: 0 when every queue is empty, -1 when a packet
// waits for tokens.
int shaper_output(struct shaper *shaper);

// Send everything at once, without looking at tokens, and stop the timer.
void shaper_drain(struct shaper *shaper);

// Release everything without sending and stop the timer.
void shaper_purge(struct shaper *shaper);

// Packets and bytes waiting, _next included.
u32 shaper_length(const struct shaper *shaper);
u32 shaper_backlog(const struct shaper *shaper);
// Memory that the waiting packets hold (codel_truesize), _next included.
u32 shaper_memory(const struct shaper *shaper);
// Packets refused or dropped by all queues.
u32 shaper_drops(const struct shaper *shaper);

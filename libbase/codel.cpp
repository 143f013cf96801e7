/*
 * Queues packets first in, first out and decides at the dequeue which ones to discard, by how long
 * they have waited. codel_enqueue() stamps each packet it accepts. codel_dequeue() pops one,
 * tracks in above and first_above how long the waits have stayed late, and calls
 * codel_dequeue_drop() once that has lasted an interval or while a dropping episode runs. During
 * an episode, count and invsqrt set the pace of the drops.
 */
#include "codel.h"

#include <cassert>

// round(2^24 / sqrt(n)) for n = 1 to 8.
static constexpr u32 codel_invsqrt_table[8] = {
    0x1000000, 0xB504F3, 0x93CD3A, 0x800000, 0x727C97, 0x6882F6, 0x60C248, 0x5A827A,
};

void codel_init(struct codel_queue *queue, u32 maxpacket) {
  list_init(&queue->packets);
  queue->length = 0;
  queue->backlog = 0;
  queue->memory = 0;
  queue->maxpacket = maxpacket;
  queue->drops = 0;
  queue->first_above = 0;
  queue->drop_next = 0;
  queue->count = 0;
  queue->invsqrt = CODEL_Q24_ONE;
  queue->limit = 0xffffffff;
  queue->dropping = 0;
  queue->above = 0;
}

void codel_purge(struct codel_queue *queue) {
  while (!list_isempty(&queue->packets)) {
    struct packet *next = list_entry(list_pop_head(&queue->packets), struct packet, queue);
    assert(!((next) && (next)->_refcount == 0));
    packet_free(next);
  }
  queue->length = 0;
  queue->backlog = 0;
  queue->memory = 0;
  queue->dropping = 0;
  queue->above = 0;
}

// Returns the memory charged, or -1 without taking a reference. The test runs before the packet is
// counted: with a limit of 6400, a length of 100 still passes the length test and 101 fails it.
int codel_enqueue(struct codel_queue *queue, struct packet *packet, u32 now) {
  if (queue->memory > queue->limit || queue->length > queue->limit / 64) {
    queue->drops++;
    return -1;
  }
  const u32 held = codel_truesize(packet);
  // Time and charge travel in the packet's control bytes, so that the pop can subtract the amount
  // added here.
  memcpy(packet->control, &now, sizeof now);
  memcpy(packet->control + sizeof now, &held, sizeof held);
  packet_retain(packet);
  list_insert_tail(&queue->packets, &packet->queue);
  queue->backlog += packet->length;
  queue->memory += held;
  queue->length++;
  return static_cast<int>(held);
}

// The queue's reference passes to the caller.
static struct packet *codel_pop(struct codel_queue *queue) {
  if (list_isempty(&queue->packets))
    return nullptr;
  struct packet *packet = list_entry(list_pop_head(&queue->packets), struct packet, queue);
  queue->length--;
  queue->backlog -= packet->length;
  queue->memory -= codel_held(packet);
  return packet;
}

static void codel_drop(struct codel_queue *queue, struct packet *packet) {
  packet_free(packet);
  queue->drops++;
}

int codel_drop_head(struct codel_queue *queue) {
  struct packet *packet = codel_pop(queue);
  if (!packet)
    return -1;
  codel_drop(queue, packet);
  return 0;
}

// Late: waited at least the target.
static inline bool codel_late(const struct packet *packet, u32 now) {
  // The signed difference survives a wrap of the clock: enqueued at 0xfffffffb and read at 5 is a
  // wait of 10.
  return static_cast<s32>(now - codel_enqueue_time(packet)) >= static_cast<s32>(CODEL_TARGET_MS);
}

// Above target for a whole interval.
static inline bool codel_overdue(const struct codel_queue *queue, u32 now) {
  return static_cast<s32>(now - queue->first_above) >= static_cast<s32>(CODEL_INTERVAL_MS);
}

u32 codel_invsqrt(u32 x, u32 y) {
  assert(x > 0);
  if (x <= 8)
    return codel_invsqrt_table[x - 1];
  // y' = y (3 - x y^2) / 2, kept exact in 128 bits: rounding y^2 and y^3 to
  // Q24 first loses every bit once y is small, and from a count of about
  // 113000 on the estimate would jump to nearly 1.0.
  using u128 = unsigned __int128;
  // An unusable estimate restarts from 1.0. For x = 9 the loop below halves that to 0.5, and the
  // step gives 0.5 * (3 - 2.25) / 2 = 0.1875, on the way to 1/3.
  if (y == 0 || y > CODEL_Q24_ONE)
    y = CODEL_Q24_ONE;
  constexpr u128 three = static_cast<u128>(3) << 48;
  // An estimate far too large (never the case for the count of a nearby
  // estimate) is brought below sqrt(3 / x) first, so that the step is positive.
  while (static_cast<u128>(x) * y * y >= three)
    y >>= 1;
  u128 r = (static_cast<u128>(y) * (three - static_cast<u128>(x) * y * y)) >> 49;
  return static_cast<u32>(r) & 0xffffff;
}

// Takes over a packet already popped and returns the one to deliver, or null if the drops emptied
// the queue.
struct packet *codel_dequeue_drop(struct codel_queue *queue, u32 now, struct packet *packet, int ok) {
  if (queue->dropping) {
    queue->dropping = ok ? 1 : 0;
    if (!ok)
      return packet;
    while (static_cast<s32>(queue->drop_next - now) <= 0) {
      codel_drop(queue, packet);
      // Saturates, as a wrap to 0 would fail the assertion in codel_invsqrt().
      if (queue->count != 0xffffffff)
        queue->count++;
      queue->invsqrt = codel_invsqrt(queue->count, queue->invsqrt);
      packet = codel_pop(queue);
      if (!packet) {
        queue->dropping = 0;
        queue->above = 0;
        return nullptr;
      }
      if (codel_late(packet, now) && queue->backlog > queue->maxpacket) {
        if (queue->above) {
          if (codel_overdue(queue, now)) {
            // Counts from the previous due time, not from now, so a late call makes up several
            // drops in this loop.
            queue->drop_next += codel_control_law(queue->invsqrt);
            continue;
          }
        } else {
          queue->above = 1;
          queue->first_above = now;
        }
        queue->dropping = 0;
        return packet;
      }
      queue->dropping = 0;
      queue->above = 0;
      return packet;
    }
    return packet;
  }

  if (!ok)
    return packet;
  codel_drop(queue, packet);
  struct packet *next = codel_pop(queue);
  if (!next || !codel_late(next, now) || queue->backlog <= queue->maxpacket) {
    queue->above = 0;
  } else if (!queue->above) {
    queue->above = 1;
    queue->first_above = now;
  }
  queue->dropping = 1;
  // An episode that starts within a second of the last due drop resumes from
  // the old count, decayed linearly towards 1 over that second.
  u32 since = now - queue->drop_next;
  if (since < CODEL_DECAY_MS) {
    // f is the elapsed part of the second in Q24. With since = 500 and a count of 9, f is about
    // one half, the shifted term is -4 and the count becomes 5.
    s64 f = static_cast<s64>((static_cast<u64>(since) * 4294968 + 128) >> 8);
    s64 count = static_cast<s64>(queue->count) + ((f * (1 - static_cast<s64>(queue->count)) + CODEL_Q24_HALF) >> 24);
    queue->count = count < 1 ? 1 : static_cast<u32>(count);
    queue->invsqrt = codel_invsqrt(queue->count, queue->invsqrt);
  } else {
    queue->count = 1;
    queue->invsqrt = CODEL_Q24_ONE;
  }
  queue->drop_next = now + codel_control_law(queue->invsqrt);
  return next;
}

struct packet *codel_dequeue(struct codel_queue *queue, u32 now) {
  struct packet *packet = codel_pop(queue);
  if (!packet) {
    queue->above = 0;
    if (queue->dropping)
      codel_dequeue_drop(queue, now, nullptr, 0);
    return nullptr;
  }
  bool ok = false;
  // The backlog no longer includes the popped packet, so a late packet counts only if more than
  // maxpacket bytes still wait behind it.
  if (codel_late(packet, now) && queue->backlog > queue->maxpacket) {
    if (!queue->above) {
      queue->above = 1;
      queue->first_above = now;
    } else if (codel_overdue(queue, now)) {
      ok = true;
    }
  } else {
    queue->above = 0;
  }
  if (queue->dropping || ok)
    packet = codel_dequeue_drop(queue, now, packet, ok);
  return packet;
}

#include "shaper.h"

#include <algorithm>
#include <cassert>

#include "clock.h"

// Byte limit of each queue: min(bytes per second / divisor, cap).
struct shaper_queue_limit {
  u32 divisor;
  u32 cap;
};
static constexpr shaper_queue_limit shaper_limits[SHAPER_QUEUES] = {
    {1, 16777216}, {1, 16777216}, {1, 16777216}, {2, 4194304},
    {4, 4194304},  {8, 1048576},  {16, 65536},   {16, 65536},
};

static inline u32 shaper_clamp(u64 value) { return value > 0xffffffff ? 0xffffffff : static_cast<u32>(value); }

// Low 32 bits of the cached clock in microseconds.
static inline u32 shaper_now_us() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_us());
}

static inline u32 shaper_bits(const struct packet *packet) {
  return std::max<u32>(packet->length, SHAPER_MIN_CHARGE) * 8;
}

// Add the tokens earned since the last refill. Time that has not yet earned
// a whole token stays on the account: refills closer together than one
// token's time would otherwise lose it each time, and a slow rate fed by a
// flood of packets would never earn a token at all.
static void shaper_refill(struct shaper *shaper) {
  u32 now = shaper_now_us();
  u32 elapsed = now - shaper->refill;
  if (elapsed >= shaper->filltime) {
    shaper->tokens = shaper->size;
    shaper->refill = now;
    return;
  }
  u64 added = static_cast<u64>(elapsed) * shaper->rate / 1000000;
  u64 tokens = shaper->tokens + added;
  if (tokens >= shaper->size) {
    shaper->tokens = shaper->size;
    shaper->refill = now;
    return;
  }
  shaper->tokens = static_cast<u32>(tokens);
  // Microseconds that the added tokens took, rounded up (at most elapsed).
  shaper->refill += static_cast<u32>((added * 1000000 + shaper->rate - 1) / shaper->rate);
}

// Take the packet's tokens. The refill comes first: tokens left from before
// an idle time are then capped with the new ones at one bucket, instead of
// being spent first and followed by a whole new bucket.
static inline bool shaper_take(struct shaper *shaper, u32 bits) {
  shaper_refill(shaper);
  if (shaper->tokens < bits)
    return false;
  shaper->tokens -= bits;
  return true;
}

static void shaper_send(struct shaper *shaper, struct packet *packet) {
  shaper->hooks.output(shaper, packet);
  packet_free(packet);
}

// A packet larger than the whole bucket never finds its tokens; it is dropped
// rather than left to block every packet behind it.
static inline bool shaper_oversized(const struct shaper *shaper, u32 bits) { return bits > shaper->size; }

static void shaper_drop(struct shaper *shaper, struct packet *packet) {
  shaper->queues[packet_priority(packet)].drops++;
  packet_free(packet);
}

static void shaper_timer(struct timer *timer) {
  struct shaper *shaper = container_of(timer, struct shaper, timer);
  if (shaper_output(shaper) != 0 && !timer_ispending(&shaper->timer))
    shaper->hooks.schedule(shaper, &shaper->timer, SHAPER_TIMER_MS, shaper_timer);
}

static void shaper_cancel(struct shaper *shaper) {
  if (timer_ispending(&shaper->timer))
    shaper->hooks.cancel(shaper, &shaper->timer);
}

// Whether the queues' own limits, each passed by at most one packet, could
// together hold more than the memory limit; when they cannot, queueing
// keeps no count of its own.
static void shaper_guard(struct shaper *shaper) {
  u64 most = 0;
  for (const auto &queue : shaper->queues)
    most += static_cast<u64>(queue.limit) + SHAPER_QUEUE_OVERSHOOT;
  shaper->guarded = most > shaper->memory_limit;
}

// The queues' memory added up; the running count is brought down to it.
static u32 shaper_queued_memory(struct shaper *shaper) {
  u32 n = 0;
  for (const auto &queue : shaper->queues)
    n += queue.memory;
  shaper->memory = n;
  return n;
}

void shaper_init(struct shaper *shaper, const struct shaper_hooks *hooks, u32 minburst, u32 context) {
  shaper->hooks = *hooks;
  shaper->timer = {};
  list_init(&shaper->timer.link);
  shaper->rate = 0;
  shaper->filltime = 0;
  shaper->refill = shaper_now_us();
  shaper->size = 0;
  shaper->tokens = 0;
  shaper->minburst = minburst;
  shaper->memory_limit = SHAPER_MEMORY_LIMIT;
  shaper->memory = 0;
  for (auto &queue : shaper->queues)
    codel_init(&queue, minburst);
  shaper_guard(shaper);
  shaper->_next = nullptr;
  shaper->context = context;
}

void shaper_set_rate(struct shaper *shaper, u32 rate, u32 burst) {
  if (rate == 0) {
    shaper_drain(shaper);
    shaper->rate = 0;
    shaper->filltime = 0;
    shaper->size = 0;
    shaper->tokens = 0;
    for (auto &queue : shaper->queues)
      queue.limit = 0xffffffff;
    shaper_guard(shaper);
    return;
  }
  u64 bytes_per_second = static_cast<u64>(rate) * 1000 / 8000;
  for (unsigned q = 0; q < SHAPER_QUEUES; q++)
    shaper->queues[q].limit = shaper_clamp(std::min<u64>(bytes_per_second / shaper_limits[q].divisor, shaper_limits[q].cap));
  // Limits that grew may now pass the memory limit together: the count
  // starts from what the queues hold.
  shaper_guard(shaper);
  shaper_queued_memory(shaper);
  u64 burst_bytes = std::max<u64>({burst, shaper->minburst, static_cast<u64>(rate) * 100 / 8000});
  // A burst beyond 512 MiB does not fit 32 bits of tokens: the bucket is
  // held at the largest size instead of wrapping to a small one.
  u64 size = static_cast<u64>(rate) * clock_resolution() / 1000000 + burst_bytes * 8;
  shaper->rate = rate;
  shaper->size = shaper_clamp(size);
  shaper->tokens = shaper->size;
  // The bucket is full now: time before this moment earns nothing more.
  shaper->refill = shaper_now_us();
  shaper->filltime = shaper_clamp(static_cast<u64>(shaper->size) * 1000000 / rate + 1);
}

// Drop head packets of the queue that holds the most until the queues are
// within the memory limit, as a flood of any priority would otherwise take
// the memory from every other.
static void shaper_shed(struct shaper *shaper) {
  u32 memory = shaper_queued_memory(shaper);
  while (memory > shaper->memory_limit) {
    struct codel_queue *longest = &shaper->queues[0];
    for (auto &queue : shaper->queues)
      if (queue.memory > longest->memory)
        longest = &queue;
    u32 before = longest->memory;
    if (codel_drop_head(longest) < 0)
      break;
    memory -= before - longest->memory;
  }
  shaper->memory = memory;
}

void shaper_set_memory_limit(struct shaper *shaper, u32 bytes) {
  shaper->memory_limit = bytes;
  shaper_guard(shaper);
  shaper_shed(shaper);
}

int shaper_input(struct shaper *shaper, struct packet *packet) {
  if (unlikely(shaper->rate == 0))
    return 0;
  u32 bits = shaper_bits(packet);
  if (!timer_ispending(&shaper->timer) && shaper_take(shaper, bits))
    return 0;
  struct codel_queue *queue = &shaper->queues[packet_priority(packet)];
  if (unlikely(shaper_oversized(shaper, bits))) {
    queue->drops++;
  } else {
    // The count only grows here, above what the queues hold once packets
    // have left; past the limit it is brought down before anything is shed.
    int held = codel_enqueue(queue, packet, clock_ms());
    if (unlikely(shaper->guarded) && held > 0) {
      shaper->memory += static_cast<u32>(held);
      if (shaper->memory > shaper->memory_limit)
        shaper_shed(shaper);
    }
  }
  shaper_output(shaper);
  if (!timer_ispending(&shaper->timer))
    shaper->hooks.schedule(shaper, &shaper->timer, SHAPER_TIMER_MS, shaper_timer);
  return -1;
}

// After each packet sent: an output hook that fed this shaper again may have
// left a packet waiting for tokens, which then keeps its place.
int shaper_output(struct shaper *shaper) {
  if (shaper->_next) {
    struct packet *packet = shaper->_next;
    u32 bits = shaper_bits(packet);
    if (unlikely(shaper_oversized(shaper, bits))) {
      shaper->_next = nullptr;
      shaper_drop(shaper, packet);
    } else {
      if (!shaper_take(shaper, bits))
        return -1;
      shaper->_next = nullptr;
      shaper_send(shaper, packet);
      if (unlikely(shaper->_next != nullptr))
        return -1;
    }
  }
  for (unsigned q = SHAPER_QUEUES; q-- > 0;) {
    struct codel_queue *queue = &shaper->queues[q];
    struct packet *packet;
    while ((packet = codel_dequeue(queue, clock_ms()))) {
      u32 bits = shaper_bits(packet);
      if (unlikely(shaper_oversized(shaper, bits))) {
        shaper_drop(shaper, packet);
        continue;
      }
      if (!shaper_take(shaper, bits)) {
        shaper->_next = packet;
        return -1;
      }
      shaper_send(shaper, packet);
      if (unlikely(shaper->_next != nullptr))
        return -1;
    }
  }
  return 0;
}

void shaper_drain(struct shaper *shaper) {
  // Repeated only when an output hook fed this shaper again meanwhile.
  do {
    if (shaper->_next) {
      assert(!((shaper->_next) && (shaper->_next)->_refcount == 0));
      struct packet *packet = shaper->_next;
      shaper->_next = nullptr;
      shaper_send(shaper, packet);
    }
    for (unsigned q = SHAPER_QUEUES; q-- > 0;) {
      struct packet *packet;
      while ((packet = codel_dequeue(&shaper->queues[q], clock_ms())))
        shaper_send(shaper, packet);
    }
  } while (unlikely(shaper->_next != nullptr));
  shaper_cancel(shaper);
}

void shaper_purge(struct shaper *shaper) {
  for (auto &queue : shaper->queues)
    codel_purge(&queue);
  shaper->memory = 0;
  assert(!((shaper->_next) && (shaper->_next)->_refcount == 0));
  packet_free(shaper->_next);
  shaper->_next = nullptr;
  shaper_cancel(shaper);
}

u32 shaper_length(const struct shaper *shaper) {
  u32 n = shaper->_next ? 1 : 0;
  for (const auto &queue : shaper->queues)
    n += queue.length;
  return n;
}

u32 shaper_backlog(const struct shaper *shaper) {
  u32 n = shaper->_next ? shaper->_next->length : 0;
  for (const auto &queue : shaper->queues)
    n += queue.backlog;
  return n;
}

u32 shaper_memory(const struct shaper *shaper) {
  u32 n = 0;
  for (const auto &queue : shaper->queues)
    n += queue.memory;
  return n + (shaper->_next ? codel_truesize(shaper->_next) : 0);
}

u32 shaper_drops(const struct shaper *shaper) {
  u32 n = 0;
  for (const auto &queue : shaper->queues)
    n += queue.drops;
  return n;
}

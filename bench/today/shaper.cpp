// The shaper as it was before the shaper's queues counted what their packets
// hold and packets paid a minimum charge, kept as the baseline of
// bench/shaper.cpp: the library's code with its functions renamed today_,
// in a file of its own as in the library.
#include "bench/today/today.h"

#include <algorithm>
#include <cassert>

#include "clock.h"

// Byte limit of each queue: min(bytes per second / divisor, cap).
struct today_shaper_queue_limit {
  u32 divisor;
  u32 cap;
};
static constexpr today_shaper_queue_limit today_shaper_limits[SHAPER_QUEUES] = {
    {1, 16777216}, {1, 16777216}, {1, 16777216}, {2, 4194304},
    {4, 4194304},  {8, 1048576},  {16, 65536},   {16, 65536},
};

static inline u32 today_shaper_clamp(u64 value) { return value > 0xffffffff ? 0xffffffff : static_cast<u32>(value); }

// Low 32 bits of the cached clock in microseconds.
static inline u32 today_shaper_now_us() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_us());
}

static inline u32 today_shaper_bits(const struct packet *packet) { return static_cast<u32>(packet->length) * 8; }

// Add the tokens earned since the last refill. Time that has not yet earned
// a whole token stays on the account: refills closer together than one
// token's time would otherwise lose it each time, and a slow rate fed by a
// flood of packets would never earn a token at all.
static void today_shaper_refill(struct shaper *shaper) {
  u32 now = today_shaper_now_us();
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
static inline bool today_shaper_take(struct shaper *shaper, u32 bits) {
  today_shaper_refill(shaper);
  if (shaper->tokens < bits)
    return false;
  shaper->tokens -= bits;
  return true;
}

static void today_shaper_send(struct shaper *shaper, struct packet *packet) {
  shaper->hooks.output(shaper, packet);
  packet_free(packet);
}

// A packet larger than the whole bucket never finds its tokens; it is dropped
// rather than left to block every packet behind it.
static inline bool today_shaper_oversized(const struct shaper *shaper, u32 bits) { return bits > shaper->size; }

static void today_shaper_drop(struct shaper *shaper, struct packet *packet) {
  shaper->queues[packet_priority(packet)].drops++;
  packet_free(packet);
}

static void today_shaper_timer(struct timer *timer) {
  struct shaper *shaper = container_of(timer, struct shaper, timer);
  if (today_shaper_output(shaper) != 0 && !timer_ispending(&shaper->timer))
    shaper->hooks.schedule(shaper, &shaper->timer, SHAPER_TIMER_MS, today_shaper_timer);
}

static void today_shaper_cancel(struct shaper *shaper) {
  if (timer_ispending(&shaper->timer))
    shaper->hooks.cancel(shaper, &shaper->timer);
}

void today_shaper_init(struct shaper *shaper, const struct shaper_hooks *hooks, u32 minburst, u32 context) {
  shaper->hooks = *hooks;
  shaper->timer = {};
  list_init(&shaper->timer.link);
  shaper->rate = 0;
  shaper->filltime = 0;
  shaper->refill = today_shaper_now_us();
  shaper->size = 0;
  shaper->tokens = 0;
  shaper->minburst = minburst;
  for (auto &queue : shaper->queues)
    today_codel_init(&queue, minburst);
  shaper->_next = nullptr;
  shaper->context = context;
}

void today_shaper_set_rate(struct shaper *shaper, u32 rate, u32 burst) {
  if (rate == 0) {
    today_shaper_drain(shaper);
    shaper->rate = 0;
    shaper->filltime = 0;
    shaper->size = 0;
    shaper->tokens = 0;
    for (auto &queue : shaper->queues)
      queue.limit = 0xffffffff;
    return;
  }
  u64 bytes_per_second = static_cast<u64>(rate) * 1000 / 8000;
  for (unsigned q = 0; q < SHAPER_QUEUES; q++)
    shaper->queues[q].limit = today_shaper_clamp(std::min<u64>(bytes_per_second / today_shaper_limits[q].divisor, today_shaper_limits[q].cap));
  u64 burst_bytes = std::max<u64>({burst, shaper->minburst, static_cast<u64>(rate) * 100 / 8000});
  // A burst beyond 512 MiB does not fit 32 bits of tokens: the bucket is
  // held at the largest size instead of wrapping to a small one.
  u64 size = static_cast<u64>(rate) * clock_resolution() / 1000000 + burst_bytes * 8;
  shaper->rate = rate;
  shaper->size = today_shaper_clamp(size);
  shaper->tokens = shaper->size;
  // The bucket is full now: time before this moment earns nothing more.
  shaper->refill = today_shaper_now_us();
  shaper->filltime = today_shaper_clamp(static_cast<u64>(shaper->size) * 1000000 / rate + 1);
}

int today_shaper_input(struct shaper *shaper, struct packet *packet) {
  if (unlikely(shaper->rate == 0))
    return 0;
  u32 bits = today_shaper_bits(packet);
  if (!timer_ispending(&shaper->timer) && today_shaper_take(shaper, bits))
    return 0;
  struct codel_queue *queue = &shaper->queues[packet_priority(packet)];
  if (unlikely(today_shaper_oversized(shaper, bits)))
    queue->drops++;
  else
    today_codel_enqueue(queue, packet, clock_ms());
  today_shaper_output(shaper);
  if (!timer_ispending(&shaper->timer))
    shaper->hooks.schedule(shaper, &shaper->timer, SHAPER_TIMER_MS, today_shaper_timer);
  return -1;
}

// After each packet sent: an output hook that fed this shaper again may have
// left a packet waiting for tokens, which then keeps its place.
int today_shaper_output(struct shaper *shaper) {
  if (shaper->_next) {
    struct packet *packet = shaper->_next;
    u32 bits = today_shaper_bits(packet);
    if (unlikely(today_shaper_oversized(shaper, bits))) {
      shaper->_next = nullptr;
      today_shaper_drop(shaper, packet);
    } else {
      if (!today_shaper_take(shaper, bits))
        return -1;
      shaper->_next = nullptr;
      today_shaper_send(shaper, packet);
      if (unlikely(shaper->_next != nullptr))
        return -1;
    }
  }
  for (unsigned q = SHAPER_QUEUES; q-- > 0;) {
    struct codel_queue *queue = &shaper->queues[q];
    struct packet *packet;
    while ((packet = today_codel_dequeue(queue, clock_ms()))) {
      u32 bits = today_shaper_bits(packet);
      if (unlikely(today_shaper_oversized(shaper, bits))) {
        today_shaper_drop(shaper, packet);
        continue;
      }
      if (!today_shaper_take(shaper, bits)) {
        shaper->_next = packet;
        return -1;
      }
      today_shaper_send(shaper, packet);
      if (unlikely(shaper->_next != nullptr))
        return -1;
    }
  }
  return 0;
}

void today_shaper_drain(struct shaper *shaper) {
  // Repeated only when an output hook fed this shaper again meanwhile.
  do {
    if (shaper->_next) {
      assert(!((shaper->_next) && (shaper->_next)->_refcount == 0));
      struct packet *packet = shaper->_next;
      shaper->_next = nullptr;
      today_shaper_send(shaper, packet);
    }
    for (unsigned q = SHAPER_QUEUES; q-- > 0;) {
      struct packet *packet;
      while ((packet = today_codel_dequeue(&shaper->queues[q], clock_ms())))
        today_shaper_send(shaper, packet);
    }
  } while (unlikely(shaper->_next != nullptr));
  today_shaper_cancel(shaper);
}

void today_shaper_purge(struct shaper *shaper) {
  for (auto &queue : shaper->queues)
    today_codel_purge(&queue);
  assert(!((shaper->_next) && (shaper->_next)->_refcount == 0));
  packet_free(shaper->_next);
  shaper->_next = nullptr;
  today_shaper_cancel(shaper);
}

u32 today_shaper_length(const struct shaper *shaper) {
  u32 n = shaper->_next ? 1 : 0;
  for (const auto &queue : shaper->queues)
    n += queue.length;
  return n;
}

u32 today_shaper_backlog(const struct shaper *shaper) {
  u32 n = shaper->_next ? shaper->_next->length : 0;
  for (const auto &queue : shaper->queues)
    n += queue.backlog;
  return n;
}

u32 today_shaper_drops(const struct shaper *shaper) {
  u32 n = 0;
  for (const auto &queue : shaper->queues)
    n += queue.drops;
  return n;
}

#include "scheduler.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "clock.h"
#include "log.h"

// ---------------------------------------------------------------------------
// Timing wheel

constexpr unsigned ROOT_BITS = 8;
constexpr unsigned LEVEL_BITS = 6;

// First slot of level l (0 = root).
static constexpr unsigned level_first(unsigned l) { return l == 0 ? 0 : TIMETABLE_ROOT + TIMETABLE_LEVEL * (l - 1); }
static constexpr unsigned level_size(unsigned l) { return l == 0 ? TIMETABLE_ROOT : TIMETABLE_LEVEL; }
// Bits of wheel time below level l's slot index.
static constexpr unsigned level_shift(unsigned l) { return l == 0 ? 0 : LEVEL_BITS * l + 2; }

static inline struct timer *timer_of(struct list *link) { return container_of(link, struct timer, link); }

static inline void bit_set(struct timetable *table, unsigned slot) { table->bitmap[slot / 32] |= 1u << (slot % 32); }
static inline void bit_clear(struct timetable *table, unsigned slot) { table->bitmap[slot / 32] &= ~(1u << (slot % 32)); }
static inline bool bit_test(const struct timetable *table, unsigned slot) {
  return (table->bitmap[slot / 32] >> (slot % 32)) & 1;
}

// Lowest occupied slot in [from, to), or -1; scans the bitmap a word at a time.
static int bitmap_scan(const struct timetable *table, unsigned from, unsigned to) {
  while (from < to) {
    u32 word = table->bitmap[from / 32] >> (from % 32);
    if (word) {
      unsigned slot = from + static_cast<unsigned>(__builtin_ctz(word));
      return slot < to ? static_cast<int>(slot) : -1;
    }
    from = (from / 32 + 1) * 32;
  }
  return -1;
}

// First occupied slot of level l after index c, searching circularly; c
// itself comes last. Returns the index within the level, or -1.
static int level_next(const struct timetable *table, unsigned l, unsigned c) {
  unsigned first = level_first(l);
  unsigned size = level_size(l);
  int s = bitmap_scan(table, first + c + 1, first + size);
  if (s < 0)
    s = bitmap_scan(table, first, first + c + 1);
  return s < 0 ? -1 : s - static_cast<int>(first);
}

static bool level_empty(const struct timetable *table, unsigned l) {
  return bitmap_scan(table, level_first(l), level_first(l) + level_size(l)) < 0;
}

struct timetable *timetable_new(u32 start) {
  auto *table = static_cast<struct timetable *>(calloc(1, sizeof(struct timetable)));
  if (!table) {
    errno = ENOMEM;
    return nullptr;
  }
  table->now = start;
  table->base = start;
  table->last = start;
  return table;
}

void timetable_delete(struct timetable *table) { free(table); }

void timetable_schedule(struct timetable *table, struct timer *timer, u32 delay, timer_callback callback) {
  assert(!timer_ispending(timer));
  u32 expires = table->now + delay;
  u32 offset = expires - table->base;
  unsigned slot;
  if (delay < TIMETABLE_ROOT) {
    slot = offset % TIMETABLE_ROOT;
  } else {
    unsigned m = 31 - static_cast<unsigned>(__builtin_clz(delay));
    unsigned l = 1 + (m - ROOT_BITS) / LEVEL_BITS;
    slot = level_first(l) + ((offset >> level_shift(l)) % TIMETABLE_LEVEL);
  }
  timer->slot = static_cast<u16>(slot);
  timer->_expires = expires;
  timer->callback = callback;
  timer->flags = TIMER_PENDING;

  struct timer *head = table->slots[slot];
  if (head) {
    list_insert_before(&head->link, &timer->link);  // tail of the ring
  } else {
    list_init(&timer->link);
    table->slots[slot] = timer;
    bit_set(table, slot);
  }
  table->pending++;
}

void timetable_cancel(struct timetable *table, struct timer *timer) {
  if (!timer_ispending(timer))
    return;
  struct list *link = &timer->link;
  assert(!list_isnull(link));
  unsigned slot = timer->slot;
  struct timer *head = table->slots[slot];
  if (head == timer) {
    if (link->_next == link) {
      table->slots[slot] = nullptr;
      bit_clear(table, slot);
    } else {
      table->slots[slot] = timer_of(link->_next);
    }
  } else if (head == nullptr) {
    // The slot was emptied by a running pass; the timer sits on its local list.
    bit_clear(table, slot);
  }
  list_remove(link);
  timer->flags = 0;
  table->pending--;
}

void timetable_set_now(struct timetable *table, u32 now) { table->now = now; }

u32 timetable_pending(const struct timetable *table) { return table->pending; }

// Move the whole ring of a slot to the tail of a list and empty the slot.
static void slot_take(struct timetable *table, unsigned slot, struct list *to) {
  struct timer *head = table->slots[slot];
  if (!head)
    return;
  struct list *first = &head->link;
  struct list *last = first->_prev;
  first->_prev = to->_prev;
  to->_prev->_next = first;
  last->_next = to;
  to->_prev = last;
  table->slots[slot] = nullptr;
  bit_clear(table, slot);
}

// Advance level l by steps slots, moving the rings of the slots passed onto
// the list; returns the number of steps for the next level.
static u64 level_advance(struct timetable *table, unsigned l, u64 steps, struct list *to) {
  unsigned first = level_first(l);
  unsigned size = level_size(l);
  unsigned c = table->cursor[l];
  u64 n = steps < size ? steps : size;
  for (u64 i = 1; i <= n; i++)
    slot_take(table, first + static_cast<unsigned>((c + i) % size), to);
  u64 end = c + steps;
  table->cursor[l] = static_cast<u16>(end % size);
  return end / size;
}

unsigned timetable_manage(struct timetable *table) {
  u32 now = table->now;
  u32 elapsed = now - table->last;
  table->last = now;

  struct list due, cascade;
  list_init(&due);
  list_init(&cascade);
  slot_take(table, table->cursor[0], &due);
  if (elapsed) {
    u64 carry = level_advance(table, 0, elapsed, &due);
    for (unsigned l = 1; l < TIMETABLE_LEVELS && carry; l++)
      carry = level_advance(table, l, carry, &cascade);
  }

  // Timers brought down from the levels: refile those still in the future.
  while (!list_isempty(&cascade)) {
    struct timer *timer = timer_of(list_pop_head(&cascade));
    s32 left = static_cast<s32>(timer->_expires - now);
    if (left > 0) {
      timer->flags = 0;
      table->pending--;
      timetable_schedule(table, timer, static_cast<u32>(left), timer->callback);
    } else {
      list_insert_tail(&due, &timer->link);
    }
  }

  unsigned ran = 0;
  while (!list_isempty(&due)) {
    struct timer *timer = timer_of(list_pop_head(&due));
    assert(((now - timer->_expires) & 0x80000000UL) == 0);
    table->pending--;
    timer->flags = 0;
    timer->callback(timer);
    ran++;
  }
  return ran;
}

// True when the next wrap of level l brings down a non-empty slot: the next
// slot of level l + 1, or, when that level wraps at the same moment, of the
// levels above it.
static bool wrap_brings_down(const struct timetable *table, unsigned l) {
  for (unsigned up = l + 1; up < TIMETABLE_LEVELS; up++) {
    unsigned c = table->cursor[up];
    if (bit_test(table, level_first(up) + (c + 1) % TIMETABLE_LEVEL))
      return true;
    if (c != TIMETABLE_LEVEL - 1)
      break;
  }
  return false;
}

u32 timetable_next(const struct timetable *table) {
  unsigned c = table->cursor[0];
  if (table->slots[c])
    return 0;
  int s = level_next(table, 0, c);
  if (s >= 0) {
    unsigned slot = static_cast<unsigned>(s);
    if (slot > c)
      return slot - c;
    if (wrap_brings_down(table, 0))
      return TIMETABLE_ROOT - c;
    return TIMETABLE_ROOT - c + slot;
  }
  for (unsigned l = 1; l < TIMETABLE_LEVELS; l++) {
    if (level_empty(table, l))
      continue;
    c = table->cursor[l];
    auto slot = static_cast<u32>(level_next(table, l, c));
    unsigned shift = level_shift(l);
    u32 mask = shift + LEVEL_BITS >= 32 ? 0xffffffffu : (1u << (shift + LEVEL_BITS)) - 1;
    // A next slot at or before the cursor (the cursor's own slot is one
    // whole turn away) comes after this level's wrap, which may first bring
    // down an earlier timer from above.
    if (slot <= c && l < TIMETABLE_LEVELS - 1 && wrap_brings_down(table, l))
      return (table->base - table->last) & mask;
    return ((slot << shift) + table->base - table->last) & mask;
  }
  return 0xffffffffu;
}

// ---------------------------------------------------------------------------
// Scheduler

struct sched *sched_new() {
  clock_update();
  auto *sched = static_cast<struct sched *>(calloc(1, sizeof(struct sched)));
  if (!sched) {
    log_nomem(MOD_LIBBASE);
    errno = ENOMEM;
    return nullptr;
  }
  array_init(&sched->readers, sizeof(struct sched_reader));
  FD_ZERO(&sched->readset);
  list_init(&sched->yields);
  sched->timers = timetable_new(clock_ms());
  if (!sched->timers) {
    free(sched);
    errno = ENOMEM;
    return nullptr;
  }
  log_msg(1, MOD_LIBBASE, "Scheduler uses %s and millisecond timer resolution", "pselect()");
  return sched;
}

void sched_delete(struct sched *sched) {
  if (!sched)
    return;
  array_purge(&sched->readers);
  timetable_delete(sched->timers);
  free(sched);
}

void sched_stop(struct sched *sched) { sched->stop = 1; }

int sched_add_reader(struct sched *sched, int fd, sched_reader_callback callback, void *argument) {
  if (!callback || fd < 0) {
    errno = EINVAL;
    return -1;
  }
  if (fd >= SCHED_MAX_FD) {
    log_always(MOD_LIBBASE, "File descriptor %d too large for select()", fd);
    errno = EINVAL;
    return -1;
  }
  if (array_reserve(&sched->readers, static_cast<u32>(fd) + 1) < 0)
    return -1;
  auto *reader = static_cast<struct sched_reader *>(array_get(&sched->readers, static_cast<u32>(fd)));
  FD_SET(fd, &sched->readset);
  if (!reader->callback)
    sched->nreaders++;
  if (reader->probe)
    sched->nprobes--;
  if (reader->deferred_us)
    sched->ndeferred--;
  reader->callback = callback;
  reader->argument = argument;
  reader->probe = nullptr;
  reader->deferred_us = 0;
  return 0;
}

void sched_defer_reader(struct sched *sched, int fd, u32 usec) {
  if (fd < 0 || fd >= SCHED_MAX_FD || static_cast<u32>(fd) >= array_length(&sched->readers))
    return;
  auto *reader = static_cast<struct sched_reader *>(array_get(&sched->readers, static_cast<u32>(fd)));
  if (!reader->callback)
    return;
  if (!reader->deferred_us)
    sched->ndeferred++;
  clock_update();
  reader->deferred_us = clock_us() + (usec < SCHED_DEFER_MAX_US ? usec : SCHED_DEFER_MAX_US);
}

int sched_set_reader_probe(struct sched *sched, int fd, sched_reader_probe probe) {
  if (fd < 0 || fd >= SCHED_MAX_FD || static_cast<u32>(fd) >= array_length(&sched->readers)) {
    errno = EINVAL;
    return -1;
  }
  auto *reader = static_cast<struct sched_reader *>(array_get(&sched->readers, static_cast<u32>(fd)));
  if (!reader->callback) {
    errno = EINVAL;
    return -1;
  }
  sched->nprobes += (probe != nullptr) - (reader->probe != nullptr);
  reader->probe = probe;
  return 0;
}

void sched_del_reader(struct sched *sched, int fd) {
  if (fd < 0 || fd >= SCHED_MAX_FD || static_cast<u32>(fd) >= array_length(&sched->readers))
    return;
  auto *reader = static_cast<struct sched_reader *>(array_get(&sched->readers, static_cast<u32>(fd)));
  if (!reader->callback)
    return;
  sched->nreaders--;
  if (reader->probe)
    sched->nprobes--;
  if (reader->deferred_us)
    sched->ndeferred--;
  reader->callback = nullptr;
  reader->argument = nullptr;
  reader->probe = nullptr;
  reader->deferred_us = 0;
  FD_CLR(fd, &sched->readset);
}

void sched_add_timer(struct sched *sched, struct timer *timer, u32 delay_ms, timer_callback callback) {
  timetable_schedule(sched->timers, timer, delay_ms, callback);
}

void sched_add_yield(struct sched *sched, struct timer *timer, timer_callback callback) {
  assert(!timer_ispending(timer));
  timer->callback = callback;
  timer->flags = TIMER_PENDING | TIMER_YIELD;
  list_insert_tail(&sched->yields, &timer->link);
}

void sched_cancel(struct sched *sched, struct timer *timer) {
  if (timer->flags & TIMER_YIELD) {
    list_remove(&timer->link);
    timer->flags = 0;
    return;
  }
  timetable_cancel(sched->timers, timer);
}

// Run the yields queued so far; those queued meanwhile wait for the next pass.
static void sched_run_yields(struct sched *sched) {
  struct list run;
  list_init(&run);
  list_splice_tail(&run, &sched->yields);
  while (!list_isempty(&run)) {
    struct timer *timer = timer_of(list_pop_head(&run));
    timer->flags = 0;
    timer->callback(timer);
  }
}

// The readers with a probe or a deferral, in one walk: deferrals that have
// run out end, and the descriptors still deferred leave the wait set; the
// probed readers that are not deferred and have input go into ready. How
// many did, and in *left the time left of the earliest deferral, in
// microseconds (0 for none).
static int sched_scan_readers(struct sched *sched, fd_set *wait, fd_set *ready, s64 *left) {
  FD_ZERO(ready);
  *left = 0;
  int count = 0;
  const s64 now = clock_us();
  const u32 n = array_length(&sched->readers);
  const unsigned probes = sched->nprobes, deferrals = sched->ndeferred;
  for (u32 fd = 0, probed = 0, deferred = 0; fd < n && (probed < probes || deferred < deferrals); fd++) {
    auto *reader = static_cast<struct sched_reader *>(array_get(&sched->readers, fd));
    if (reader->deferred_us) {
      deferred++;
      if (reader->deferred_us <= now) {
        reader->deferred_us = 0;
        sched->ndeferred--;
      } else {
        FD_CLR(static_cast<int>(fd), wait);
        if (*left == 0 || reader->deferred_us - now < *left)
          *left = reader->deferred_us - now;
      }
    }
    if (!reader->probe)
      continue;
    probed++;
    if (!reader->deferred_us && reader->probe(reader->argument)) {
      FD_SET(static_cast<int>(fd), ready);
      count++;
    }
  }
  return count;
}

// Call the read handlers of the ready descriptors.
static void sched_run_readers(struct sched *sched, const fd_set *ready, int count) {
  for (int fd = 0; count > 0 && fd < SCHED_MAX_FD; fd++) {
    if (!FD_ISSET(fd, ready))
      continue;
    count--;
    // Re-read the slot each time: a handler may grow the array or remove
    // the handlers of later descriptors.
    if (static_cast<u32>(fd) >= array_length(&sched->readers))
      continue;
    auto *reader = static_cast<struct sched_reader *>(array_get(&sched->readers, static_cast<u32>(fd)));
    if (reader->callback)
      reader->callback(reader->argument, fd);
  }
}

int sched_run(struct sched *sched) {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  u8 outer = sched->running;
  sched->running = 1;

  // A stop asked for before the loop (a signal handler that ran just before
  // this call) ends it at once; a stop is used up by the run it ends.
  for (;;) {
    if (sched->stop)
      break;
    if (sched->nreaders == 0 && list_isempty(&sched->yields) && timetable_pending(sched->timers) == 0)
      break;
    fd_set ready, wait_set = sched->readset;
    s64 deferral = 0;
    int count = 0;
    if (sched->nprobes || sched->ndeferred) {
      if (sched->ndeferred)
        clock_update();
      count = sched_scan_readers(sched, &wait_set, &ready, &deferral);
    }
    const bool wait = count == 0 || clock_us() - sched->waited_us >= SCHED_PROBE_SPAN_US;
    if (wait) {
      // Yields left by the previous pass's yields, and probed input, must
      // not wait for an event; a deferral ends the wait when it runs out.
      u32 wait_ms = list_isempty(&sched->yields) && count == 0 ? timetable_next(sched->timers) : 0;
      struct timespec timeout;
      timeout.tv_sec = wait_ms / 1000;
      timeout.tv_nsec = static_cast<long>(wait_ms % 1000) * 1000000;
      if (deferral && deferral < static_cast<s64>(wait_ms) * 1000) {
        timeout.tv_sec = 0;
        timeout.tv_nsec = static_cast<long>(deferral) * 1000;
      }
      ready = wait_set;
      count = pselect(static_cast<int>(array_length(&sched->readers)), &ready, nullptr, nullptr, &timeout, &saved);
      if (count < 0) {
        int error = errno;
        sched->running = outer;
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        errno = error;
        return -1;
      }
    }
    clock_update();
    if (wait)
      sched->waited_us = clock_us();
    timetable_set_now(sched->timers, clock_ms());
    timetable_manage(sched->timers);
    sched_run_readers(sched, &ready, count);
    sched_run_yields(sched);
  }
  sched->stop = 0;

  timetable_set_now(sched->timers, clock_ms());
  timetable_manage(sched->timers);
  // Yields queued by this last run would wait for the next sched_run.
  sched->running = outer;
  sched_run_yields(sched);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return 0;
}

// The single-threaded event loop of each process: a hierarchical timing wheel
// over the 32-bit millisecond clock, read handlers on up to 1024 descriptors
// waited for with pselect (readers over rings shared with the kernel may
// also be probed without it, or left out for a few microseconds), and
// once-per-pass (yield) callbacks.
#pragma once

#include <sys/select.h>

#include "array.h"
#include "basetypes.h"
#include "list.h"

struct timer;
typedef void (*timer_callback)(struct timer *timer);
typedef void (*sched_reader_callback)(void *argument, int fd);
// Nonzero when the reader has input that needs no system call to see (a
// ring shared with the kernel that holds entries).
typedef int (*sched_reader_probe)(void *argument);

constexpr u16 TIMER_PENDING = 0x8000;  // on the wheel or on the yield list
constexpr u16 TIMER_YIELD = 0x0002;    // on the yield list

// Embedded in the object that owns it; starts out all zero (idle).
struct timer {
  struct list link;         // in a wheel slot's ring, a pass's local list or the yield list
  timer_callback callback;  // called with the timer itself when it fires
  u32 _expires;             // absolute expiry on the wheel's millisecond clock
  u16 slot;                 // wheel slot (0-511) the timer was filed in
  u16 flags;                // TIMER_PENDING, TIMER_YIELD; 0 when idle
};

static inline bool timer_ispending(const struct timer *timer) { return (timer->flags & TIMER_PENDING) != 0; }

constexpr unsigned TIMETABLE_SLOTS = 512;
constexpr unsigned TIMETABLE_ROOT = 256;  // root wheel: 256 slots of 1 ms
constexpr unsigned TIMETABLE_LEVEL = 64;  // levels 1-4: 64 slots each
constexpr unsigned TIMETABLE_LEVELS = 5;  // root plus four levels

// The timing wheel. Slots 0-255 are the root wheel; 256 + 64 (l - 1) ... are
// level l (1-4), whose slots span 2^(6l+2) ms.
struct timetable {
  struct timer *slots[TIMETABLE_SLOTS];  // head of each slot's ring, or NULL
  u32 bitmap[TIMETABLE_SLOTS / 32];      // bit i set when slot i is non-empty
  u16 cursor[TIMETABLE_LEVELS];          // root cursor (0-255), level cursors (0-63)
  u32 pending;                           // timers filed and not yet run or cancelled
  u32 now;                               // current wheel time
  u32 base;                              // start time, fixed
  u32 last;                              // time of the previous timetable_manage
};

struct timetable *timetable_new(u32 start);
void timetable_delete(struct timetable *table);
void timetable_schedule(struct timetable *table, struct timer *timer, u32 delay, timer_callback callback);
void timetable_cancel(struct timetable *table, struct timer *timer);
void timetable_set_now(struct timetable *table, u32 now);
unsigned timetable_manage(struct timetable *table);
u32 timetable_next(const struct timetable *table);
u32 timetable_pending(const struct timetable *table);

constexpr int SCHED_MAX_FD = FD_SETSIZE;  // 1024: select() cannot watch more

struct sched_reader {
  sched_reader_callback callback;
  void *argument;
  sched_reader_probe probe;  // NULL for a reader that only the wait reports
  s64 deferred_us;           // left out of waits and probes until this clock_now (microseconds); 0 when not
};

// While probed readers have input, passes run without waiting for at most
// this long since the last wait, which then reports the other descriptors
// and delivers signals.
constexpr u32 SCHED_PROBE_SPAN_US = 200;

struct sched {
  struct array readers;  // struct sched_reader, indexed by descriptor
  fd_set readset;        // descriptors with a read handler
  unsigned nreaders;     // number of registered read handlers
  struct list yields;    // struct timer links queued for the end of the pass
  struct timetable *timers;
  unsigned nprobes;      // readers with a probe
  unsigned ndeferred;    // readers with a deferral
  s64 waited_us;         // clock_now, in microseconds, after the last wait
  u8 stop;
  u8 running;  // inside sched_run's passes: a yield queued now runs before it returns
};

struct sched *sched_new();
void sched_delete(struct sched *sched);
int sched_run(struct sched *sched);
void sched_stop(struct sched *sched);
int sched_add_reader(struct sched *sched, int fd, sched_reader_callback callback, void *argument);
void sched_del_reader(struct sched *sched, int fd);
// Leave a registered reader out of waits and probes for usec microseconds
// (at most SCHED_DEFER_MAX_US), so that its input gathers; the wait ends
// by then to probe it again. Ignored for a descriptor without a reader.
void sched_defer_reader(struct sched *sched, int fd, u32 usec);
constexpr u32 SCHED_DEFER_MAX_US = 1000;
// Give a registered reader a probe, asked before each wait: a reader whose
// probe finds input is called without a wait, within SCHED_PROBE_SPAN_US of
// the last one. NULL takes the probe away. -1 with EINVAL for a descriptor
// without a reader.
int sched_set_reader_probe(struct sched *sched, int fd, sched_reader_probe probe);
void sched_add_timer(struct sched *sched, struct timer *timer, u32 delay_ms, timer_callback callback);
void sched_add_yield(struct sched *sched, struct timer *timer, timer_callback callback);
void sched_cancel(struct sched *sched, struct timer *timer);

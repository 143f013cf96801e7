// The process-wide cached monotonic clock. Every module reads time from here;
// the scheduler refreshes it after each wait.
#pragma once

#include <time.h>

#include "basetypes.h"

struct clock_time {
  s64 sec;   // seconds of CLOCK_MONOTONIC_RAW
  s64 usec;  // microseconds within the second
};

extern struct clock_time clock_now;

// The clock source of clock_update (clock_gettime); tests replace it to make
// the read fail or to drive time exactly.
extern int (*clock_gettime_hook)(clockid_t clock, struct timespec *ts);

// Refresh clock_now from CLOCK_MONOTONIC_RAW (time of day when that fails).
void clock_update();

// Resolution of the clock in microseconds, at least 1; computed once.
u32 clock_resolution();

// Millisecond reading of clock_now; wraps after about 49.7 days, so compare
// two readings by their signed difference (clock_before).
static inline u32 clock_ms() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(static_cast<u64>(clock_now.sec) * 1000 + static_cast<u64>(clock_now.usec) / 1000);
}

// Microsecond reading of clock_now, as it stands (clock_update refreshes it).
static inline s64 clock_us() { return clock_now.sec * 1000000 + clock_now.usec; }

// True when millisecond time a lies before b, across the wrap.
static inline bool clock_before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }

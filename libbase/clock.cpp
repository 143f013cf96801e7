/*
 * Keeps a shared current time in clock_now, which moves on when clock_update() runs, so readers
 * between two calls see the same instant; clock_resolution() measures the clock's step once and
 * caches it.
 */
#include "clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

struct clock_time clock_now;

int (*clock_gettime_hook)(clockid_t, struct timespec *) = clock_gettime;

void clock_update() {
  struct timespec ts;
  if (clock_gettime_hook(CLOCK_MONOTONIC_RAW, &ts) == 0) {
    clock_now.sec = ts.tv_sec;
    clock_now.usec = ts.tv_nsec / 1000;
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  clock_now.sec = tv.tv_sec;
  clock_now.usec = tv.tv_usec;
}

u32 clock_resolution() {
  static u32 resolution;
  if (resolution == 0) {
    struct timespec ts;
    u64 us;
    // Rounds up: a 1 ns step gives (1 + 999) / 1000 = 1 us.
    if (clock_getres(CLOCK_MONOTONIC_RAW, &ts) == 0)
      us = static_cast<u64>(ts.tv_sec) * 1000000 + (static_cast<u64>(ts.tv_nsec) + 999) / 1000;
    else {
      long ticks = sysconf(_SC_CLK_TCK);
      us = ticks > 0 ? 1000000 / static_cast<u64>(ticks) : 1;
    }
    resolution = us ? static_cast<u32>(us) : 1;
  }
  return resolution;
}

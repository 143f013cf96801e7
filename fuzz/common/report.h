// How a fuzz target reports a broken contract: a line on the original
// standard error and abort(), which the fuzzer (or the replay program)
// takes for a crash of the input.
#pragma once

namespace pvfuzz {

// Keep the original standard error for reports and let the C library's
// stderr and stdout lead to /dev/null from now on (what the daemon logs and
// pvn prints is formatted all the same).
void report_setup();

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Log lines of every module up to level are formatted, as the daemon would
// format them, and thrown away.
void discard_log(int level);
// A line on the kept stream, for tracing an input by hand.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Abort with the text of the condition when it does not hold.
#define PVFUZZ_CHECK(condition, ...)  \
  do {                                \
    if (!(condition))                 \
      ::pvfuzz::fail(__VA_ARGS__);    \
  } while (0)

}  // namespace pvfuzz

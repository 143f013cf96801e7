/*
 * Keeps a stream to the original standard error, so that failures are still seen once stderr and
 * stdout lead to /dev/null. Until report_setup has run, reports go to the current stderr. Log
 * lines are formatted into a buffer that is then dropped, so their arguments are still read.
 */
#include "fuzz/common/report.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace pvfuzz {

namespace {
FILE *report_stream;

void log_discard(int, const char *, int, const char *format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
}
}  // namespace

void discard_log(int level) {
  log_output = log_discard;
  log_config.level = static_cast<s8>(level);
  log_config.modules = LOG_MODULES_ALL;
}

void report_setup() {
  // A second run would take the null stream for the report stream.
  if (report_stream)
    return;
  report_stream = stderr;
  if (FILE *null = fopen("/dev/null", "we")) {
    stderr = null;
    stdout = null;
  }
}

void fail(const char *format, ...) {
  FILE *out = report_stream ? report_stream : stderr;
  va_list ap;
  va_start(ap, format);
  fputs("pvfuzz: ", out);
  vfprintf(out, format, ap);
  fputc('\n', out);
  // abort() need not flush open streams.
  fflush(out);
  va_end(ap);
  abort();
}

void trace(const char *format, ...) {
  FILE *out = report_stream ? report_stream : stderr;
  va_list ap;
  va_start(ap, format);
  vfprintf(out, format, ap);
  fputc('\n', out);
  va_end(ap);
}

}  // namespace pvfuzz

// Assertions of the daemon and the utility report on the kept stream too.
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept {
  pvfuzz::fail("%s:%u: %s: Assertion '%s' failed", file, line, function, assertion);
}

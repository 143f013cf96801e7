// Process-wide logging front end: every message carries a level, a module
// bit, its source file and line, and a printf format.
#pragma once

#include <cstdio>

#include "basetypes.h"
#include "clock.h"

// Levels: -2 error, -1 warning, 0 information, 1 to 4 debug, 5 packet trace.
enum log_level {
  LOG_LEVEL_ERROR = -2,
  LOG_LEVEL_WARNING = -1,
  LOG_LEVEL_INFO = 0,
  LOG_LEVEL_TRACE = 5,
};

// Module bits; the names are those that pvn shows and accepts.
enum log_module {
  MOD_PORTVANED = 0,
  MOD_TERVALYD = 1,
  MOD_PILOTD = 2,
  MOD_EGRESSD = 3,
  MOD_LIBWLANMAC = 4,
  MOD_LIBTERVALY = 5,
  MOD_LIBKPROG = 6,
  MOD_LIBBASE = 7,
  MOD_LIBCIPHER = 8,
  MOD_LIBADDRCFG = 9,
  MOD_LIBRADIODRV = 10,
  MOD_LIBSECLINK = 11,
  MOD_LIBSWITCHCORE = 12,
  MOD_LIBNETSTACK = 13,
  MOD_LIBPKTFILTER = 14,
  MOD_LIBAAA = 15,
  MOD_LIBNATPROBE = 16,
  MOD_LIBIPCSOCK = 17,
  MOD_COUNT = 18,
};

#define LOG_MODULES_ALL 0x3ffffu

// Line options.
#define LOG_OPT_PID 0x01
#define LOG_OPT_DATE 0x02
#define LOG_OPT_TIME 0x04
#define LOG_OPT_FILE 0x08
#define LOG_OPT_LINE 0x10

// The log configuration; also the 12-byte body of the IPC log operations,
// in host byte order.
struct log_config {
  s8 level;           // levels 1 to 5 pass when at most this value
  u8 options;         // LOG_OPT_* bits
  u8 trace_mac[6];    // client that level-5 traces are limited to; zero = off
  u32 modules;        // bit mask of the modules whose messages pass
};
static_assert(sizeof(struct log_config) == 12);
static_assert(offsetof(struct log_config, options) == 1);
static_assert(offsetof(struct log_config, trace_mac) == 2);
static_assert(offsetof(struct log_config, modules) == 8);

typedef void (*log_output_fn)(int level, const char *file, int line, const char *format, ...);

extern struct log_config log_config;
extern log_output_fn log_output;
// Stream for multi-line dumps that belong with the log: the log file, else
// standard error; NULL after log_close.
extern FILE *log_stream;

void log_stderr(int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void log_file(int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void log_syslog(int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

int log_open(const char *path, int level, u32 modules, int options, log_output_fn output);
void log_close();

// Out-of-line writer behind the log_msg gate.
void log_write__(int level, int module, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// The gate, tested before any argument is evaluated.
static inline bool log_pass(int level, int module) {
  return log_output != nullptr && (level <= 0 || level <= log_config.level) &&
         (log_config.modules & (1u << module)) != 0;
}

static inline bool log_pass_always(int module) {
  return log_output != nullptr && (log_config.modules & (1u << module)) != 0;
}

// True when level-5 packet traces are on at all.
static inline bool log_trace_enabled() {
  const u8 *m = log_config.trace_mac;
  return (m[0] | m[1] | m[2] | m[3] | m[4] | m[5]) != 0;
}

#define log_msg(level, module, ...)                                   \
  do {                                                                \
    if (log_pass((level), (module)))                                  \
      log_write__((level), (module), __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

// Level-1 messages that print without the level test.
#define log_always(module, ...)                                   \
  do {                                                            \
    if (log_pass_always(module))                                  \
      log_write__(1, (module), __FILE__, __LINE__, __VA_ARGS__);  \
  } while (0)

// A line that outside input can cause with each packet, frame or request:
// the first LOG_LIMIT_BURST go out as they come, then one a second, each
// with the count of those left out before it, so that no sender can grow
// the log or cost the process a write per packet.
constexpr u32 LOG_LIMIT_BURST = 5;
struct log_limit {
  u32 used;        // lines of the burst spent; one comes back each second
  u32 since;       // clock_ms from which the next one comes back
  u32 suppressed;  // lines left out since the last one that went out
};

// True when a limited line goes out at now (clock_ms); suffix then holds
// " (N more suppressed)" or nothing. A NULL limit (a line of a trusted
// peer) always passes with nothing.
bool log_limit_pass(struct log_limit *limit, u32 now, char *suffix, size_t size);

// log_always for a line that the limit bounds; the format gets the suffix.
#define log_limited(limit, module, format, ...)                                                     \
  do {                                                                                              \
    char suffix_[40];                                                                               \
    if (log_pass_always(module) && log_limit_pass((limit), clock_ms(), suffix_, sizeof suffix_))    \
      log_write__(1, (module), __FILE__, __LINE__, format "%s", __VA_ARGS__, suffix_);              \
  } while (0)

// The common allocation failure message.
#define log_nomem(module) log_msg(LOG_LEVEL_ERROR, (module), "Memory allocation failed")

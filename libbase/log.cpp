/*
 * Formats log messages and sends them to one selected output: stderr, an append-mode file, syslog
 * or a function given by the caller. log_open stores the options and picks the output; log_write__
 * reads that choice for each message and log_vemit acts on it, with the stderr and file routes
 * sharing log_vline for prefix, text and newline. The settings and the open file are plain
 * globals, so log_open and log_close must not run while another thread logs. log_limit_pass stands
 * apart and works just on the counters its caller passes in.
 */
#include "log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "text.h"

struct log_config log_config;
log_output_fn log_output;
FILE *log_stream;

static FILE *log_fp;  // the open log file, NULL when none

// Build the line prefix (at most 255 characters) for the configured options.
static void log_prefix(int level, const char *file, int line, char *buf, u32 size) {
  char piece[128];
  buf[0] = '\0';
  u8 opt = log_config.options;
  if (opt & LOG_OPT_DATE) {
    time_t now = time(nullptr);
    char date[32];
    if (ctime_r(&now, date)) {
      date[strcspn(date, "\n")] = '\0';
      snprintf(piece, sizeof piece, "[%s] ", date);
      strlcat(buf, piece, size);
    }
  }
  if (opt & LOG_OPT_TIME) {
    // The cached clock is refreshed here only while it still reads zero; otherwise the stamp is as
    // old as the last clock_update. Seconds 12 and microseconds 1500 print as "[12.001500] ".
    if (clock_now.sec == 0 && clock_now.usec == 0)
      clock_update();
    snprintf(piece, sizeof piece, "[%lu.%06lu] ", static_cast<unsigned long>(static_cast<u32>(clock_now.sec)),
             static_cast<unsigned long>(static_cast<u32>(clock_now.usec)));
    strlcat(buf, piece, size);
  }
  if (opt & LOG_OPT_PID) {
    snprintf(piece, sizeof piece, "[%d]: ", static_cast<int>(getpid()));
    strlcat(buf, piece, size);
  }
  if (level == LOG_LEVEL_ERROR)
    strlcat(buf, "ERROR: ", size);
  else if (level == LOG_LEVEL_WARNING)
    strlcat(buf, "WARNING: ", size);
  if ((opt & LOG_OPT_FILE) && file) {
    strlcat(buf, path_basename(file), size);
    strlcat(buf, ": ", size);
  }
  if (opt & LOG_OPT_LINE) {
    snprintf(piece, sizeof piece, "%u: ", static_cast<unsigned>(line));
    strlcat(buf, piece, size);
  }
}

static void log_vline(FILE *fp, int level, const char *file, int line, const char *format, va_list ap) {
  char prefix[256];
  log_prefix(level, file, line, prefix, sizeof prefix);
  fputs(prefix, fp);
  vfprintf(fp, format, ap);
  fputc('\n', fp);
}

void log_stderr(int level, const char *file, int line, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log_vline(stderr, level, file, line, format, ap);
  va_end(ap);
}

void log_file(int level, const char *file, int line, const char *format, ...) {
  if (!log_fp)
    return;
  va_list ap;
  va_start(ap, format);
  log_vline(log_fp, level, file, line, format, ap);
  va_end(ap);
  // Flushing after each line hands it to the system at once, so it is not lost in the stdio buffer
  // if the process dies.
  fflush(log_fp);
}

// Levels below LOG_LEVEL_ERROR also become LOG_ERR, and a level that matches none of the tests
// becomes LOG_DEBUG.
static int log_priority(int level) {
  if (level <= LOG_LEVEL_ERROR)
    return LOG_ERR;
  if (level == LOG_LEVEL_WARNING)
    return LOG_WARNING;
  if (level == LOG_LEVEL_INFO)
    return LOG_INFO;
  return LOG_DEBUG;
}

// File and line are dropped and log_prefix is not used; the process id comes from LOG_PID, which
// log_open sets.
void log_syslog(int level, const char *, int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(log_priority(level), format, ap);
  va_end(ap);
}

// Send one message to an output function, keeping the arguments evaluated once.
static void log_vemit(log_output_fn out, int level, const char *file, int line, const char *format, va_list ap) {
  // The built-in outputs are variadic and cannot be handed a va_list, so their work is done here
  // instead of calling them.
  if (out == log_stderr) {
    log_vline(stderr, level, file, line, format, ap);
  } else if (out == log_file) {
    if (log_fp) {
      log_vline(log_fp, level, file, line, format, ap);
      fflush(log_fp);
    }
  } else if (out == log_syslog) {
    vsyslog(log_priority(level), format, ap);
  } else {
    // Any other output gets finished text through "%s", so a percent sign in it is not read as a
    // conversion.
    char *text = nullptr;
    if (vasprintf(&text, format, ap) >= 0) {
      out(level, file, line, "%s", text);
      free(text);
    }
  }
}

void log_write__(int level, int module, const char *file, int line, const char *format, ...) {
  (void)module;
  // Output calls may change errno; restoring it at the end keeps a log statement from disturbing
  // the caller's error handling.
  int saved = errno;
  log_output_fn out = log_output;
  if (!out)
    return;
  va_list ap;
  va_start(ap, format);
  if (level == LOG_LEVEL_ERROR && out != log_stderr) {
    // Formatting uses up a va_list, so the extra stderr output for errors needs its own copy.
    va_list copy;
    va_copy(copy, ap);
    log_vemit(log_stderr, level, file, line, format, copy);
    va_end(copy);
  }
  log_vemit(out, level, file, line, format, ap);
  va_end(ap);
  errno = saved;
}

bool log_limit_pass(struct log_limit *limit, u32 now, char *suffix, size_t size) {
  if (size)
    suffix[0] = '\0';
  if (!limit)
    return true;
  // One message is forgiven per 1000 elapsed. With used at 3 and 2500 elapsed, used drops to 1 and
  // since advances by 2000, so the other 500 still count. The unsigned subtraction stays right
  // when now wraps.
  if (limit->used && now - limit->since >= 1000) {
    u32 back = (now - limit->since) / 1000;
    limit->used = back >= limit->used ? 0 : limit->used - back;
    limit->since += back * 1000;
  }
  if (limit->used >= LOG_LIMIT_BURST) {
    limit->suppressed++;
    return false;
  }
  if (limit->used++ == 0)
    limit->since = now;
  // The number of refused messages is reported once, with the next one that passes, and then
  // starts again from zero.
  if (limit->suppressed && size)
    snprintf(suffix, size, " (%u more suppressed)", limit->suppressed);
  limit->suppressed = 0;
  return true;
}

int log_open(const char *path, int level, u32 modules, int options, log_output_fn output) {
  log_config.level = static_cast<s8>(level);
  log_config.options = static_cast<u8>(options);
  log_config.modules = modules & LOG_MODULES_ALL;
  if (output == nullptr) {
    log_output = log_stderr;
  } else if (output == log_syslog) {
    log_output = log_syslog;
    // Here path is the syslog identifier. openlog commonly keeps the pointer, so the string must
    // stay valid while syslog is in use.
    openlog(path, (options & LOG_OPT_PID) ? LOG_PID : 0, LOG_USER);
  } else if (output == log_file && path) {
    // The new file is opened and marked close-on-exec before the old one is closed, so a failure
    // leaves log_fp as it was. Level, options and modules have already changed by then.
    FILE *fp = fopen(path, "a");
    if (!fp) {
      fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
      log_output = log_stderr;
      log_stream = stderr;
      return -1;
    }
    if (fcntl(fileno(fp), F_SETFD, FD_CLOEXEC) < 0) {
      fprintf(stderr, "Failed to set CLOEXEC flag: %s\n", strerror(errno));
      fclose(fp);
      log_output = log_stderr;
      log_stream = stderr;
      return -1;
    }
    if (log_fp)
      fclose(log_fp);
    log_fp = fp;
    log_output = log_file;
  } else {
    // log_file without a path also lands here: it goes on with a file that is already open and
    // drops messages when there is none.
    log_output = output;
  }
  log_stream = log_fp ? log_fp : stderr;
  return 0;
}

void log_close() {
  if (log_output == log_syslog)
    closelog();
  if (log_fp) {
    fclose(log_fp);
    log_fp = nullptr;
  }
  log_stream = nullptr;
  memset(&log_config, 0, sizeof log_config);
  log_output = log_stderr;
}

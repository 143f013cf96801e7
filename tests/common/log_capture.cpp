/*
 * Diverts the global log output into one process-wide vector of formatted lines, which the two
 * query functions scan and each new LogCapture empties.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>

std::vector<std::string> logged;

void log_capture(int, const char *, int, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  // A longer message is cut to 511 characters, so was_logged cannot match its full text.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logged.emplace_back(text);
}

size_t count_logged(const std::string &prefix) {
  size_t n = 0;
  for (const auto &line : logged)
    n += line.rfind(prefix, 0) == 0;
  return n;
}

bool was_logged(const std::string &line) {
  for (const auto &l : logged)
    if (l == line)
      return true;
  return false;
}

LogCapture::LogCapture(int level) : saved_output_(log_output), saved_config_(log_config) {
  log_output = log_capture;
  log_config.modules = LOG_MODULES_ALL;
  log_config.level = static_cast<s8>(level);
  logged.clear();
}

LogCapture::~LogCapture() {
  log_output = saved_output_;
  log_config = saved_config_;
}

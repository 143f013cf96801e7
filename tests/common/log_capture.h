// The log lines of a test: point log_output at log_capture and read logged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "log.h"

// The lines logged through log_capture since the test last cleared them.
extern std::vector<std::string> logged;

// A log_output function that keeps the formatted text in logged.
void log_capture(int level, const char *file, int line, const char *format, ...);

// How many logged lines start with prefix.
size_t count_logged(const std::string &prefix);
// Whether a logged line is exactly line.
bool was_logged(const std::string &line);

// While it lives, the messages of every module with a level up to level
// go into logged (cleared when it starts); the former output and
// configuration come back when it ends.
class LogCapture {
 public:
  explicit LogCapture(int level);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

 private:
  log_output_fn saved_output_;
  struct log_config saved_config_;
};

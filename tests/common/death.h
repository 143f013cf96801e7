// Death-test patterns for the C library's assertion messages.
#pragma once

#include <cstring>
#include <string>

// The message of a failed assert() on expression, as a death-test pattern
// (the expression's regex characters escaped).
inline std::string assertion_failed(const std::string &expression) {
  std::string out = "Assertion `";
  for (char c : expression) {
    if (strchr(".[]()*+?{}|^$\\", c))
      out += '\\';
    out += c;
  }
  return out + "' failed";
}

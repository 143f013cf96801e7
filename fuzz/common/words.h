// Argument words from a fuzz input: the bytes split at NUL bytes into
// NUL-terminated words, each in a buffer of its own (so that reading past
// a word's end shows), as a program receives its argument vector.
#pragma once

#include <span>
#include <vector>

#include "basetypes.h"

namespace pvfuzz {

class Words {
 public:
  // At most max words after the program name, which comes first when given.
  Words(std::span<const u8> bytes, size_t max, const char *program = nullptr);
  int count() const { return static_cast<int>(pointers_.size()); }
  char **words() { return pointers_.data(); }

 private:
  std::vector<std::vector<char>> storage_;
  std::vector<char *> pointers_;
};

}  // namespace pvfuzz

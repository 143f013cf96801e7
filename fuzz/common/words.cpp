/*
 * Splits the input at its NUL bytes in one pass and collects the pointers in a second, once
 * storage_ no longer changes.
 */
#include "fuzz/common/words.h"

#include <cstring>

namespace pvfuzz {

Words::Words(std::span<const u8> bytes, size_t max, const char *program) {
  if (program)
    storage_.emplace_back(program, program + strlen(program) + 1);
  size_t at = 0;
  for (size_t n = 0; at < bytes.size() && n < max; n++) {
    const u8 *start = bytes.data() + at;
    const void *nul = memchr(start, 0, bytes.size() - at);
    size_t length = nul ? static_cast<size_t>(static_cast<const u8 *>(nul) - start) : bytes.size() - at;
    std::vector<char> word(start, start + length);
    word.push_back('\0');
    storage_.push_back(std::move(word));
    // Skips the NUL too: a, NUL, NUL, b gives three words, the middle one empty, while a final NUL
    // adds none.
    at += length + 1;
  }
  for (std::vector<char> &w : storage_)
    pointers_.push_back(w.data());
}

}  // namespace pvfuzz

// The pvn command grammar: one command line, as its argument words, parsed
// into a command record as pvn parses its command line.
//
// Input: the words after the program name, separated by NUL bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/words.h"
#include "utility/command.h"
#include "utility/grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pvfuzz::Words words(std::span<const u8>(data, size), 64, "pvn");
  struct pvn_command command;
  if (pvn_parse_command(words.count(), words.words(), &command) == 0)
    pvn_command_release(&command);
  return 0;
}

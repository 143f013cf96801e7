// The pvn command lexer over argument words: every token up to the end of
// the input, with the lexer's mode switched between tokens as the grammar
// switches it (normal, whole word, module names).
//
// Input: a 32-bit big-endian mode schedule (two bits per token, the first
// token in the lowest bits: 0 and 3 normal, 1 whole word, 2 module names),
// then the words, separated by NUL bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/input.h"
#include "fuzz/common/words.h"
#include "utility/lexer.h"

namespace {

constexpr size_t MAX_WORDS = 64;
constexpr int MAX_TOKENS = 4096;
constexpr int MODES[4] = {PVN_LEX_NORMAL, PVN_LEX_WORD, PVN_LEX_MODULES, PVN_LEX_NORMAL};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pvfuzz::Input in(data, size);
  u32 schedule = in.u32v();
  pvfuzz::Words words(in.rest(), MAX_WORDS);
  struct pvn_lexer lexer;
  pvn_lexer_init(words.count(), words.words(), &lexer);
  union pvn_token_value value;
  for (int n = 0; n < MAX_TOKENS; n++) {
    lexer.mode = MODES[(schedule >> (2 * (n % 16))) & 3];
    if (pvn_lex(&value, &lexer) == PVN_TOK_END)
      break;
  }
  return 0;
}

// The firewall rule text compiler: one line of the rule language compiled
// into the binary rule, in the restricted (first byte even) or extended
// (odd) form. A rule that compiles is printed, and the printed line must
// compile to the very same record, as pvn shows rules that it can read
// back; except for a rule whose repeated options asked for a question type
// or a host list both with and without "!", which the language accepts and
// the printer shows in one polarity. The lexer runs over the text on its
// own as well.
//
// Input: the mode byte, then the text (cut at a NUL byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/common/report.h"
#include "utility/ipfw_print.h"
#include "utility/ipfw_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  int extended = data[0] & 1;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  text.resize(strlen(text.c_str()));

  const char *cursor = text.c_str();
  union ipfw_token_value value;
  for (int n = 0; n < 4096 && ipfw_rule_lex(&cursor, &value) != IPFW_TOK_END; n++) {
  }

  struct ipfw_rulespec rule;
  if (ipfw_rule_compile(&rule, text.c_str(), extended) != 0)
    return 0;
  char line[8192];
  ipfw_rule_format(&rule, line, sizeof line);
  if (strlen(line) + 1 >= sizeof line)
    return 0;
  constexpr u16 both_ways = IPFW_DNS_QTYPE | IPFW_DNS_QNAME;
  if ((rule.dnsflags[0].get() & rule.dnsflags[1].get() & both_ways) || (rule.httphosts[0] & rule.httphosts[1] & 1) ||
      (rule.tlshosts[0] & rule.tlshosts[1] & 1))
    return 0;
  struct ipfw_rulespec again;
  if (ipfw_rule_compile(&again, line, 1) != 0)
    pvfuzz::fail("\"%s\" compiles, its printed form \"%s\" does not", text.c_str(), line);
  if (memcmp(&rule, &again, sizeof rule) != 0)
    pvfuzz::fail("\"%s\" prints as \"%s\", which compiles to another record", text.c_str(), line);
  return 0;
}

// The pvn command lexer. Which kind of token a piece of text becomes is
// decided by a fixed order of attempts: values before keywords, then nodes,
// devices, characters and numbers. Values are taken only when the whole
// piece is one: an address run longer than any address, a number beyond 32
// bits or a text longer than its token holds is not cut to fit.
#include "utility/lexer.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "text.h"
#include "utility/ipfw_text.h"

// Turns command words into tokens, one per call. The caller sets up a lexer over its word array
// and then calls pvn_lex until it returns the end token. The mode in the lexer picks how the next
// piece is read, and only a keyword found in normal mode can switch it away from normal. Progress
// is kept in the caller's array: each entry is moved forward past what was consumed, while the
// characters themselves stay unchanged. The value union doubles as scratch space for failed
// attempts, so it means something only together with the returned token.
constexpr struct pvn_keyword pvn_keywords[PVN_KEYWORDS] = {
    {"configure", PVN_KW_CONFIGURE},
    {"commit", PVN_KW_COMMIT},
    {"check", PVN_KW_CHECK},
    {"log", PVN_KW_LOG},
    {"level", PVN_KW_LEVEL},
    {"module", PVN_KW_MODULE},
    {"modules", PVN_KW_MODULES},
    {"trace", PVN_KW_TRACE},
    {"memory", PVN_KW_MEMORY},
    {"dev", PVN_KW_DEV},
    {"devices", PVN_KW_DEVICES},
    {"sock", PVN_KW_SOCK},
    {"sockets", PVN_KW_SOCKETS},
    {"node", PVN_KW_NODE},
    {"nodes", PVN_KW_NODES},
    {"flow", PVN_KW_FLOW},
    {"flows", PVN_KW_FLOWS},
    {"udpip", PVN_KW_UDPIP},
    {"udp", PVN_KW_UDP},
    {"native", PVN_KW_UDP},
    {"tunnel", PVN_KW_TUNNEL},
    {"route", PVN_KW_ROUTE},
    {"add", PVN_KW_ADD},
    {"remove", PVN_KW_REMOVE},
    {"show", PVN_KW_SHOW},
    {"dump", PVN_KW_DUMP},
    {"tune", PVN_KW_TUNE},
    {"tap", PVN_KW_TAP},
    {"divert", PVN_KW_DIVERT},
    {"listen", PVN_KW_LISTEN},
    {"bind", PVN_KW_BIND},
    {"to", PVN_KW_TO},
    {"chain", PVN_KW_CHAIN},
    {"inet", PVN_KW_INET},
    {"inet6", PVN_KW_INET6},
    {"mac", PVN_KW_MAC},
    {"none", PVN_KW_NONE},
    {"proto", PVN_KW_PROTO},
    {"sta", PVN_KW_STA},
    {"bssid", PVN_KW_BSSID},
    {"encap", PVN_KW_ENCAP},
    {"radio", PVN_KW_RADIO},
    {"radiotap", PVN_KW_RADIOTAP},
    {"phy", PVN_KW_PHY},
    {"channel", PVN_KW_CHANNEL},
    {"info", PVN_KW_INFO},
    {"band", PVN_KW_BAND},
    {"resequence", PVN_KW_RESEQUENCE},
    {"service", PVN_KW_SERVICE},
    {"manage", PVN_KW_MANAGE},
    {"station", PVN_KW_STATION},
    {"ethernet", PVN_KW_ETHERNET},
    {"geneve", PVN_KW_GENEVE},
    {"vxlan", PVN_KW_VXLAN},
    {"gre", PVN_KW_GRE},
    {"pmtu", PVN_KW_PMTU},
    {"policer", PVN_KW_POLICER},
    {"shaper", PVN_KW_SHAPER},
    {"filter", PVN_KW_FILTER},
    {"breakout", PVN_KW_BREAKOUT},
    {"vni", PVN_KW_VNI},
    {"rules", PVN_KW_RULES},
    {"rule", PVN_KW_RULE},
    {"clear", PVN_KW_CLEAR},
    {"url", PVN_KW_URL},
    {"redirect", PVN_KW_REDIRECT},
    {"limit", PVN_KW_LIMIT},
    {"limits", PVN_KW_LIMITS},
    {"rate", PVN_KW_RATE},
    {"burst", PVN_KW_BURST},
    {"volume", PVN_KW_VOLUME},
    {"in", PVN_KW_IN},
    {"out", PVN_KW_OUT},
    {"bps", PVN_KW_BPS},
    {"kbps", PVN_KW_KBPS},
    {"mbps", PVN_KW_MBPS},
    {"Mbps", PVN_KW_MBPS},
    {"gbps", PVN_KW_GBPS},
    {"Gbps", PVN_KW_GBPS},
    {"kb", PVN_KW_KB},
    {"kB", PVN_KW_KB},
    {"mb", PVN_KW_MB},
    {"MB", PVN_KW_MB},
    {"gb", PVN_KW_GB},
    {"GB", PVN_KW_GB},
    {"kiB", PVN_KW_KIB},
    {"kib", PVN_KW_KIB},
    {"mib", PVN_KW_MIB},
    {"MiB", PVN_KW_MIB},
    {"gib", PVN_KW_GIB},
    {"GiB", PVN_KW_GIB},
    {"ssid", PVN_KW_SSID},
    {"cipher", PVN_KW_CIPHER},
    {"wpa", PVN_KW_WPA},
    {"rsn", PVN_KW_RSN},
    {"rsn256", PVN_KW_RSN256},
    {"ft", PVN_KW_FT},
    {"tkip", PVN_KW_TKIP},
    {"ccmp", PVN_KW_CCMP},
    {"key", PVN_KW_KEY},
    {"isolation", PVN_KW_ISOLATION},
    {"xdp", PVN_KW_XDP},
    {"entry", PVN_KW_ENTRY},
    {"xsk", PVN_KW_XSK},
};

// Every slot of the table is filled, in the documented order.
static_assert(pvn_keywords[0].token == PVN_KW_CONFIGURE && pvn_keywords[PVN_KEYWORDS - 1].token == PVN_KW_XSK);

namespace {

constexpr char MAC_CHARS[] = "abcdefABCDEF0123456789:-";
constexpr char IPV4_CHARS[] = "0123456789.";
constexpr char IPV6_CHARS[] = "abcdefABCDEF0123456789.:";
// Neither '-' nor '.' separates, so "1.5" reaches the number attempts in one piece.
constexpr char SEPARATORS[] = "+:/[]";

// Longest text forms of the addresses.
constexpr size_t IPV4_TEXT_MAX = 15;
// Six groups of four digits with their colons plus a dotted quad: 30 + 15 = 45.
constexpr size_t IPV6_TEXT_MAX = 45;
constexpr size_t MAC_TEXT_LENGTH = 17;

// strchr also finds the terminating NUL, so the end of the text has to be excluded first.
bool is_separator(char c) {
  return c != '\0' && strchr(SEPARATORS, c) != nullptr;
}

int keyword_token(const char *text, size_t length) {
  // A name that fills the whole field could not be NUL-padded, so longer candidates are refused
  // before the scan.
  if (length >= sizeof pvn_keywords[0].name)
    return -1;
  for (const struct pvn_keyword &keyword : pvn_keywords)
    if (strnlen(keyword.name, sizeof keyword.name) == length && memcmp(keyword.name, text, length) == 0)
      return static_cast<int>(keyword.token);
  return -1;
}

// The mode that a keyword leaves the lexer in.
int keyword_mode(int token) {
  // The word mode lasts for one token, the module mode until the end of the input. Both keep names
  // and keys from being read as keywords, numbers or separators.
  switch (token) {
    case PVN_KW_DEV:
    case PVN_KW_MEMORY:
    case PVN_KW_XDP:
    case PVN_KW_RADIO:
    case PVN_KW_INFO:
    case PVN_KW_TO:
    case PVN_KW_SSID:
    case PVN_KW_KEY:
      return PVN_LEX_WORD;
    case PVN_KW_MODULE:
      return PVN_LEX_MODULES;
    default:
      return PVN_LEX_NORMAL;
  }
}

// A WORD or URL of the whole rest; a text that does not fit is no token.
int text_token(union pvn_token_value *value, int token, const char *text, size_t *used) {
  const size_t length = strlen(text);
  *used = length;
  // The length is already reported as used, so an overlong text is consumed whole and the next
  // call goes on with the following word.
  if (length > PVN_TEXT_MAX) {
    value->number = 0;
    return PVN_TOK_INVALID;
  }
  memcpy(value->text, text, length + 1);
  return token;
}

// Six pairs of hexadecimal digits with one separator between two pairs.
bool mac_form(const char *text) {
  for (size_t i = 0; i < MAC_TEXT_LENGTH; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Positions 2, 5, 8, 11 and 14 hold the separators, and ':' and '-' may be mixed. A shorter
    // text fails at its NUL, which is neither, so nothing beyond it is read.
    if (i % 3 == 2 ? (c != ':' && c != '-') : !isxdigit(c))
      return false;
  }
  return true;
}

// An address of the family made of the first length characters.
bool address_text(int family, const char *text, size_t length, size_t max, void *out) {
  if (length == 0 || length > max)
    return false;
  char copy[IPV6_TEXT_MAX + 1];
  memcpy(copy, text, length);
  copy[length] = '\0';
  return inet_pton(family, copy, out) == 1;
}

// The candidate is prefix followed by decimal digits only, and the number
// is at most max.
bool numbered_name(const char *text, size_t length, const char *prefix, u64 max, u32 *out) {
  const size_t n = strlen(prefix);
  if (length <= n || memcmp(text, prefix, n) != 0)
    return false;
  u64 value = 0;
  for (size_t i = n; i < length; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i])))
      return false;
    value = value * 10 + static_cast<u64>(text[i] - '0');
    // Checking after each digit keeps value at or below max before the next multiplication, so the
    // 64-bit sum cannot wrap. For nodes, "node4294967295" passes and "node4294967296" does not.
    if (value > max)
      return false;
  }
  *out = static_cast<u32>(value);
  return true;
}

int character(union pvn_token_value *value, const char *p, size_t *used) {
  *used = 1;
  value->number = static_cast<unsigned char>(*p);
  return static_cast<unsigned char>(*p);
}

// The attempts of the normal mode on the text at p, up to the end of the
// word.
int lex_normal(union pvn_token_value *value, struct pvn_lexer *lexer, const char *p, size_t *used) {
  const size_t rest = strlen(p);

  // The rule attempt sees the whole rest of the word, spaces included, so a rule has to arrive as
  // a single argument. A failed attempt may leave the union changed; later attempts overwrite it.
  if (ipfw_rule_compile(&value->rule, p, 0) == 0) {
    *used = rest;
    return PVN_TOK_RULE;
  }
  // Must come before the separator test, which would split the URL at its ':' and '/'.
  if (strncmp(p, "http://", 7) == 0 || strncmp(p, "https://", 8) == 0)
    return text_token(value, PVN_TOK_URL, p, used);

  // The run must be exactly 17 characters, so a longer one such as eight colon-separated pairs is
  // not cut to a MAC.
  if (strspn(p, MAC_CHARS) == MAC_TEXT_LENGTH && mac_form(p) && mac_parse(value->mac, p) == 0) {
    *used = MAC_TEXT_LENGTH;
    return PVN_TOK_MAC;
  }
  const size_t run4 = strspn(p, IPV4_CHARS);
  if (address_text(AF_INET, p, run4, IPV4_TEXT_MAX, value->ipv4)) {
    *used = run4;
    return PVN_TOK_IPV4;
  }
  // The run takes every colon, so "fe80::1:80" is one address; a port needs the form
  // "[fe80::1]:80".
  const size_t run6 = strspn(p, IPV6_CHARS);
  if (address_text(AF_INET6, p, run6, IPV6_TEXT_MAX, value->ipv6)) {
    *used = run6;
    return PVN_TOK_IPV6;
  }
  if (pvn_parse_flow_id(&value->fid, p) == 0) {
    *used = PVND_FID_TEXT_LENGTH;
    return PVN_TOK_FLOWID;
  }
  // Tested only after the addresses, because "::1" starts with a separator.
  if (is_separator(*p))
    return character(value, p, used);

  const size_t length = strcspn(p, SEPARATORS);
  const int keyword = keyword_token(p, length);
  if (keyword >= 0) {
    *used = length;
    value->number = 0;
    // Only a keyword changes the mode here; value and character tokens leave it alone.
    lexer->mode = keyword_mode(keyword);
    return keyword;
  }
  u32 number;
  if (numbered_name(p, length, "node", UINT32_MAX, &number)) {
    *used = length;
    value->number = number;
    return PVN_TOK_NODE;
  }
  // Device numbers keep clear of bit 31, which marks the id as a device.
  if (numbered_name(p, length, "dev", PVND_OBJECT_DEVICE - 1, &number)) {
    *used = length;
    value->number = number | PVND_OBJECT_DEVICE;
    return PVN_TOK_DEV;
  }
  if (rest < IFNAMSIZ) {
    const unsigned ifindex = if_nametoindex(p);
    // Index 0 means that no such interface exists, and an index reaching the device bit could not
    // be told apart from the mark.
    if (ifindex != 0 && ifindex < PVND_OBJECT_DEVICE) {
      *used = length;
      value->number = ifindex | PVND_OBJECT_DEVICE;
      return PVN_TOK_DEV;
    }
  }
  // Unknown text comes out one character per call: "-5" gives '-' and then the number 5.
  if (!isdigit(static_cast<unsigned char>(*p)) || length > PVN_TEXT_MAX)
    return character(value, p, used);

  char candidate[PVN_TEXT_MAX + 1];
  memcpy(candidate, p, length);
  candidate[length] = '\0';
  char *end;
  errno = 0;
  // Base 0 accepts C notation, so "0x10" is 16 and "010" is 8. "08" stops at the 8 and falls
  // through to the real number 8.0, as does 4294967296, which exceeds 32 bits.
  const unsigned long long n = strtoull(candidate, &end, 0);
  if (end == candidate + length && errno != ERANGE && n <= UINT32_MAX) {
    *used = length;
    value->number = static_cast<u32>(n);
    return PVN_TOK_INT;
  }
  errno = 0;
  const double real = strtod(candidate, &end);
  // Keeps a range error of strtod from staying behind in errno.
  errno = 0;
  if (end == candidate + length) {
    *used = length;
    value->real = real;
    return PVN_TOK_REAL;
  }
  // Digits with a suffix end here: "10mbps" yields '1', '0' and then the mbps keyword.
  return character(value, p, used);
}

}  // namespace

// The array is borrowed, not copied, so it must outlive the lexer and its entries will change. A
// negative count is treated as no words.
void pvn_lexer_init(int count, char **words, struct pvn_lexer *lexer) {
  lexer->words = words;
  lexer->count = count > 0 ? count : 0;
  lexer->index = 0;
  lexer->mode = PVN_LEX_NORMAL;
}

int pvn_lex(union pvn_token_value *value, struct pvn_lexer *lexer) {
  char *p = nullptr;
  // A fully consumed word points at its NUL and is passed over here, as are null and blank
  // entries.
  for (; lexer->index < lexer->count; ++lexer->index) {
    char *word = lexer->words[lexer->index];
    if (word == nullptr)
      continue;
    word += strspn(word, " \t");
    lexer->words[lexer->index] = word;
    if (*word != '\0') {
      p = word;
      break;
    }
  }
  if (p == nullptr) {
    // A keyword such as "dev" at the end of the input leaves no pending word mode behind.
    if (lexer->mode == PVN_LEX_WORD)
      lexer->mode = PVN_LEX_NORMAL;
    value->number = 0;
    return PVN_TOK_END;
  }

  size_t used = 0;
  int token;
  if (lexer->mode == PVN_LEX_WORD) {
    token = text_token(value, PVN_TOK_WORD, p, &used);
    lexer->mode = PVN_LEX_NORMAL;
  } else if (lexer->mode == PVN_LEX_MODULES) {
    // Only a leading sign is split off: "+foo-bar" gives '+' and then the word "foo-bar".
    token = (*p == '+' || *p == '-') ? character(value, p, &used) : text_token(value, PVN_TOK_WORD, p, &used);
  } else {
    token = lex_normal(value, lexer, p, &used);
  }
  lexer->words[lexer->index] = p + used;
  return token;
}

int pvn_parse_flow_id(struct pvnd_fid *fid, const char *text) {
  // The whole form is checked before the first write, so a failure leaves fid untouched.
  for (u32 i = 0; i < PVND_FID_TEXT_LENGTH; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (i == 12 ? c != '-' : !isxdigit(c))
      return -1;
  }
  auto nibble = [](char c) {
    return static_cast<u8>(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
  };
  for (u32 i = 0; i < 12; ++i) {
    // The dash at position 12 shifts the second half by one: byte 5 is read from 10 and byte 6
    // from 13.
    const char *pair = text + 2 * i + (i >= 6 ? 1 : 0);
    fid->bytes[i] = static_cast<u8>(nibble(pair[0]) << 4 | nibble(pair[1]));
  }
  return 0;
}

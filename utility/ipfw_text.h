// The IP firewall rule language: one line of text such as
// "permit in 6 from 10.0.0.0/8 to any 80,443 established" compiled into the
// 528-byte binary rule. The lexer keeps its keywords in a perfect-hash
// table; the parser writes straight into the rule and the checks after the
// parse enforce the invariants that the daemon relies on.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"

// Tokens: 0 is the end of the text, 1-255 a single character standing for
// itself, then the value tokens and one token per keyword.
enum ipfw_token : int {
  IPFW_TOK_END = 0,
  IPFW_TOK_NUMBER = 258,  // unsigned 32-bit number in C notation
  IPFW_TOK_IPV4,          // dotted quad, 4 bytes in network order
  IPFW_TOK_IPV6,          // 16 bytes
  IPFW_TOK_INVALID,       // a number that does not fit in 32 bits

  // Keywords, in the order of the keyword list.
  IPFW_KW_PERMIT,
  IPFW_KW_DENY,
  IPFW_KW_PASS,
  IPFW_KW_REWRITE,
  IPFW_KW_DNAT,
  IPFW_KW_SNAT,
  IPFW_KW_NPTV6,
  IPFW_KW_IN,
  IPFW_KW_OUT,
  IPFW_KW_FROM,
  IPFW_KW_TO,
  IPFW_KW_SRC,
  IPFW_KW_DST,
  IPFW_KW_IP,
  IPFW_KW_ANY,
  IPFW_KW_ASSIGNED,
  IPFW_KW_CHECK_STATE,
  IPFW_KW_KEEP_STATE,
  IPFW_KW_FRAG,
  IPFW_KW_IPOPTIONS,
  IPFW_KW_SSRR,
  IPFW_KW_LSRR,
  IPFW_KW_RR,
  IPFW_KW_TS,
  IPFW_KW_TCPOPTIONS,
  IPFW_KW_MSS,
  IPFW_KW_WINDOW,
  IPFW_KW_SACK,
  IPFW_KW_CC,
  IPFW_KW_ESTABLISHED,
  IPFW_KW_SETUP,
  IPFW_KW_TCPFLAGS,
  IPFW_KW_FIN,
  IPFW_KW_SYN,
  IPFW_KW_RST,
  IPFW_KW_PSH,
  IPFW_KW_ACK,
  IPFW_KW_URG,
  IPFW_KW_ICMPTYPES,
  IPFW_KW_ECHO,
  IPFW_KW_REPLY,
  IPFW_KW_DESTINATION,
  IPFW_KW_UNREACHABLE,
  IPFW_KW_SOURCE,
  IPFW_KW_QUENCH,
  IPFW_KW_REDIRECT,
  IPFW_KW_REQUEST,
  IPFW_KW_ROUTER,
  IPFW_KW_ADVERTISEMENT,
  IPFW_KW_SOLICITATION,
  IPFW_KW_TIME_TO_LIVE,
  IPFW_KW_EXCEEDED,
  IPFW_KW_IP_UPPER,  // "IP", as in "IP header bad"
  IPFW_KW_HEADER,
  IPFW_KW_BAD,
  IPFW_KW_TIMESTAMP,
  IPFW_KW_INFORMATION,
  IPFW_KW_ADDRESS,
  IPFW_KW_MASK,
  IPFW_KW_TCPMSS,
  IPFW_KW_ICMP6TYPES,
  IPFW_KW_PACKET,
  IPFW_KW_TOO,
  IPFW_KW_BIG,
  IPFW_KW_TIME,
  IPFW_KW_PARAMETER,
  IPFW_KW_PROBLEM,
  IPFW_KW_MULTICAST,
  IPFW_KW_LISTENER,
  IPFW_KW_REPORT,
  IPFW_KW_DONE,
  IPFW_KW_V2,
  IPFW_KW_NEIGHBOR,
  IPFW_KW_MESSAGE,
  IPFW_KW_RENUMBERING,
  IPFW_KW_TARGET,
  IPFW_KW_DNSOPCODES,
  IPFW_KW_DNSFLAGS,
  IPFW_KW_DNSQTYPE,
  IPFW_KW_DNSQNAMES,
  IPFW_KW_HTTPHOSTS,
  IPFW_KW_TLSHOSTS,
  IPFW_KW_QUERY,
  IPFW_KW_IQUERY,
  IPFW_KW_STATUS,
  IPFW_KW_NOTIFY,
  IPFW_KW_UPDATE,
  IPFW_KW_QR,
  IPFW_KW_AA,
  IPFW_KW_TC,
  IPFW_KW_RD,
  IPFW_KW_RA,
  IPFW_KW_AD,
  IPFW_KW_CD,
  IPFW_KW_NS,
  IPFW_KW_CNAME,
  IPFW_KW_SOA,
  IPFW_KW_PTR,
  IPFW_KW_MX,
  IPFW_KW_TXT,
  IPFW_KW_SIG,
  IPFW_KW_AAAA,
  IPFW_KW_SRV,
  IPFW_KW_LAST = IPFW_KW_SRV,
};

constexpr u32 IPFW_KEYWORDS = IPFW_KW_LAST - IPFW_KW_PERMIT + 1;
static_assert(IPFW_KEYWORDS == 103);

// Keywords have 2 to 13 characters.
constexpr size_t IPFW_KEYWORD_MIN = 2;
constexpr size_t IPFW_KEYWORD_MAX = 13;

// The value of a value token.
union ipfw_token_value {
  u32 number;      // IPFW_TOK_NUMBER
  u8 addr[16];     // IPFW_TOK_IPV4 (first 4 bytes), IPFW_TOK_IPV6
};

// The keyword token of the length characters at word, or IPFW_TOK_END when
// they are no keyword (case matters).
int ipfw_keyword_lookup(const char *word, size_t length);

// The next token at *cursor; advances the cursor past it and writes the
// value of a value token.
int ipfw_rule_lex(const char **cursor, union ipfw_token_value *value);

// Parses the text at *cursor into rule, which the caller has cleared; the
// whole text must be one rule. 0, or non-zero on a syntax error or a number
// outside what its field holds. No message.
int ipfw_rule_parse(const char **cursor, struct ipfw_rulespec *rule);

// The consistency checks of a parsed rule: no mixing of IPv4 and IPv6
// blocks, not both keep-state and check-state, a rewrite that changes
// something, a concrete rewrite address for dnat and snat, and the nptv6
// prefix rules. 0, or -1 for the first check that fails.
int ipfw_rule_check(const struct ipfw_rulespec *rule);

// Compiles one line of text into rule: a null text fails without touching
// rule; otherwise rule is cleared, parsed and checked. With extended 0 the
// rule must also be a plain permit or deny rule without option words. 0 or
// -1 (no message).
int ipfw_rule_compile(struct ipfw_rulespec *rule, const char *text, int extended);

// The lexer of the pvn command language. It reads argument words in place
// and turns them into tokens: values (firewall rules, URLs, MAC and IP
// addresses, flow ids, devices, nodes, numbers), keywords and single
// characters. A word may hold several tokens; no token spans two words.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/catalogue/policy_records.h"

// Token kinds: 0 is the end of the input, 1-255 a single character, then the
// value tokens and the keywords. Keyword pairs that differ only in case
// (mbps and Mbps, ...) share one token, and so do the two names of the
// native tunnel protocol (udp and native).
enum pvn_token : int {
  PVN_TOK_END = 0,
  PVN_TOK_INT = 258,  // u32
  PVN_TOK_REAL,       // double
  PVN_TOK_IPV4,
  PVN_TOK_IPV6,
  PVN_TOK_WORD,       // text of at most 255 characters
  PVN_TOK_MAC,
  PVN_TOK_RULE,       // a compiled firewall rule
  PVN_TOK_URL,        // text of at most 255 characters
  PVN_TOK_DEV,        // device id: interface index with bit 31 set
  PVN_TOK_NODE,       // node index
  PVN_TOK_FLOWID,
  PVN_TOK_INVALID,    // a word or URL too long for its value; no command takes it

  PVN_KW_CONFIGURE,
  PVN_KW_COMMIT,
  PVN_KW_CHECK,
  PVN_KW_LOG,
  PVN_KW_LEVEL,
  PVN_KW_MODULE,
  PVN_KW_MODULES,
  PVN_KW_TRACE,
  PVN_KW_MEMORY,
  PVN_KW_DEV,
  PVN_KW_DEVICES,
  PVN_KW_SOCK,
  PVN_KW_SOCKETS,
  PVN_KW_NODE,
  PVN_KW_NODES,
  PVN_KW_FLOW,
  PVN_KW_FLOWS,
  PVN_KW_UDPIP,
  PVN_KW_UDP,    // udp, native
  PVN_KW_TUNNEL,
  PVN_KW_ROUTE,
  PVN_KW_ADD,
  PVN_KW_REMOVE,
  PVN_KW_SHOW,
  PVN_KW_DUMP,
  PVN_KW_TUNE,
  PVN_KW_TAP,
  PVN_KW_DIVERT,
  PVN_KW_LISTEN,
  PVN_KW_BIND,
  PVN_KW_TO,
  PVN_KW_CHAIN,
  PVN_KW_INET,
  PVN_KW_INET6,
  PVN_KW_MAC,
  PVN_KW_NONE,
  PVN_KW_PROTO,
  PVN_KW_STA,
  PVN_KW_BSSID,
  PVN_KW_ENCAP,
  PVN_KW_RADIO,
  PVN_KW_RADIOTAP,
  PVN_KW_PHY,
  PVN_KW_CHANNEL,
  PVN_KW_INFO,
  PVN_KW_BAND,
  PVN_KW_RESEQUENCE,
  PVN_KW_SERVICE,
  PVN_KW_MANAGE,
  PVN_KW_STATION,
  PVN_KW_ETHERNET,
  PVN_KW_GENEVE,
  PVN_KW_VXLAN,
  PVN_KW_GRE,
  PVN_KW_PMTU,
  PVN_KW_POLICER,
  PVN_KW_SHAPER,
  PVN_KW_FILTER,
  PVN_KW_BREAKOUT,
  PVN_KW_VNI,
  PVN_KW_RULES,
  PVN_KW_RULE,
  PVN_KW_CLEAR,
  PVN_KW_URL,
  PVN_KW_REDIRECT,
  PVN_KW_LIMIT,
  PVN_KW_LIMITS,
  PVN_KW_RATE,
  PVN_KW_BURST,
  PVN_KW_VOLUME,
  PVN_KW_IN,
  PVN_KW_OUT,
  PVN_KW_BPS,
  PVN_KW_KBPS,
  PVN_KW_MBPS,   // mbps, Mbps
  PVN_KW_GBPS,   // gbps, Gbps
  PVN_KW_KB,     // kb, kB
  PVN_KW_MB,     // mb, MB
  PVN_KW_GB,     // gb, GB
  PVN_KW_KIB,    // kiB, kib
  PVN_KW_MIB,    // mib, MiB
  PVN_KW_GIB,    // gib, GiB
  PVN_KW_SSID,
  PVN_KW_CIPHER,
  PVN_KW_WPA,
  PVN_KW_RSN,
  PVN_KW_RSN256,
  PVN_KW_FT,
  PVN_KW_TKIP,
  PVN_KW_CCMP,
  PVN_KW_KEY,
  PVN_KW_ISOLATION,
  PVN_KW_XDP,
  PVN_KW_ENTRY,
  PVN_KW_XSK,
};

// Longest text of a WORD or URL token, without its NUL.
constexpr u32 PVN_TEXT_MAX = 255;

// The value of a token.
union pvn_token_value {
  u32 number;                   // INT, NODE, DEV, the code of a character token
  double real;                  // REAL
  u8 ipv4[4];                   // IPV4
  u8 ipv6[16];                  // IPV6
  u8 mac[6];                    // MAC
  struct pvnd_fid fid;          // FLOWID
  char text[PVN_TEXT_MAX + 1];  // WORD, URL
  struct ipfw_rulespec rule;    // RULE
};
static_assert(sizeof(union pvn_token_value) == sizeof(struct ipfw_rulespec));

// Lexer modes: normal; the next word whole as a WORD (after dev, memory,
// xdp, radio, info, to, ssid, key); module names to the end (after module).
constexpr int PVN_LEX_NORMAL = 0;
constexpr int PVN_LEX_WORD = 1;
constexpr int PVN_LEX_MODULES = 260;

struct pvn_lexer {
  char **words;  // the entry of the current word advances past each token
  int count;
  int index;     // current word
  int mode;      // PVN_LEX_*
};

// One entry of the keyword table: the NUL-padded name and its token.
struct pvn_keyword {
  char name[12];
  u32 token;
};

constexpr u32 PVN_KEYWORDS = 104;
extern const struct pvn_keyword pvn_keywords[PVN_KEYWORDS];

void pvn_lexer_init(int count, char **words, struct pvn_lexer *lexer);

// The next token; its value goes to value.
int pvn_lex(union pvn_token_value *value, struct pvn_lexer *lexer);

// 0 when text begins with a flow id written as six bytes, a dash and six
// bytes, each byte exactly two hexadecimal digits; else -1.
int pvn_parse_flow_id(struct pvnd_fid *fid, const char *text);

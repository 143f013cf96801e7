// The pvn command lexer: the token stream of argument words, the order in
// which a piece of text is tried as a value before a keyword, the modes
// after dev-like keywords and after module, values that do not fit their
// token, and the flow id form.
#include "utility/lexer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdio>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Argument words the lexer may move through.
struct words {
  std::vector<std::string> texts;
  std::vector<char *> pointers;

  explicit words(std::vector<std::string> list) : texts(std::move(list)) {
    for (std::string &text : texts)
      pointers.push_back(text.data());
  }
  int count() const { return static_cast<int>(pointers.size()); }
  char **data() { return pointers.data(); }
};

std::string keyword_name(int token) {
  for (const struct pvn_keyword &keyword : pvn_keywords)
    if (static_cast<int>(keyword.token) == token)
      return keyword.name;
  std::string unknown = "?";
  unknown += std::to_string(token);
  return unknown;
}

std::string describe(int token, const union pvn_token_value &value) {
  char text[INET6_ADDRSTRLEN];
  switch (token) {
    case PVN_TOK_END:
      return "END";
    case PVN_TOK_INT:
      return "INT(" + std::to_string(value.number) + ")";
    case PVN_TOK_REAL:
      snprintf(text, sizeof text, "%g", value.real);
      return std::string("REAL(") + text + ")";
    case PVN_TOK_IPV4:
      return std::string("IPV4(") + inet_ntop(AF_INET, value.ipv4, text, sizeof text) + ")";
    case PVN_TOK_IPV6:
      return std::string("IPV6(") + inet_ntop(AF_INET6, value.ipv6, text, sizeof text) + ")";
    case PVN_TOK_WORD:
      return std::string("WORD(") + value.text + ")";
    case PVN_TOK_URL:
      return std::string("URL(") + value.text + ")";
    case PVN_TOK_MAC:
      snprintf(text, sizeof text, "MAC(%02x:%02x:%02x:%02x:%02x:%02x)", value.mac[0], value.mac[1], value.mac[2],
               value.mac[3], value.mac[4], value.mac[5]);
      return text;
    case PVN_TOK_RULE:
      return "RULE";
    case PVN_TOK_DEV:
      // Device ids carry bit 31; one without it would be a fault.
      return (value.number & PVND_OBJECT_DEVICE ? "DEV(" : "DEV-WITHOUT-BIT31(") +
             std::to_string(value.number & ~PVND_OBJECT_DEVICE) + ")";
    case PVN_TOK_NODE:
      return "NODE(" + std::to_string(value.number) + ")";
    case PVN_TOK_FLOWID: {
      std::string out = "FLOWID(";
      for (int i = 0; i < 12; ++i) {
        snprintf(text, sizeof text, "%s%02x", i == 6 ? "-" : "", value.fid.bytes[i]);
        out += text;
      }
      return out + ")";
    }
    case PVN_TOK_INVALID:
      return "INVALID";
    default:
      if (token > 0 && token < 256)
        return std::string("'") + static_cast<char>(token) + "'";
      return keyword_name(token);
  }
}

// The tokens of the words, described and joined by blanks, up to and with
// the end token (at most 40 tokens).
std::string lex_all(std::vector<std::string> list) {
  words w(std::move(list));
  struct pvn_lexer lexer;
  pvn_lexer_init(w.count(), w.data(), &lexer);
  std::string out;
  for (int i = 0; i < 40; ++i) {
    union pvn_token_value value;
    const int token = pvn_lex(&value, &lexer);
    if (i)
      out += ' ';
    out += describe(token, value);
    if (token == PVN_TOK_END)
      break;
  }
  return out;
}

std::string first_token(std::vector<std::string> list) {
  const std::string all = lex_all(std::move(list));
  return all.substr(0, all.find(' '));
}

TEST(PvnLexer, TokenStreams) {
  const std::string lo = std::to_string(if_nametoindex("lo"));
  ASSERT_NE(lo, "0");
  struct stream_case {
    std::vector<std::string> words;
    std::string tokens;
  };
  const stream_case cases[] = {
      {{"node3:1"}, "NODE(3) ':' INT(1) END"},
      {{"[fe80::1]:4789"}, "'[' IPV6(fe80::1) ']' ':' INT(4789) END"},
      {{"fe80::1:4789"}, "IPV6(fe80::1:4789) END"},
      {{"10.0.0.1:4789"}, "IPV4(10.0.0.1) ':' INT(4789) END"},
      {{"dev7", "lo"}, "DEV(7) DEV(" + lo + ") END"},
      {{"dev", "  eth0 x"}, "dev WORD(eth0 x) END"},
      {{"xdp", "\t./maps/x", "entry", "00:11:22:33:44:55"}, "xdp WORD(./maps/x) entry MAC(00:11:22:33:44:55) END"},
      {{"010", "0x10", "1.5", "2e3"}, "INT(8) INT(16) REAL(1.5) REAL(2000) END"},
      {{"1.5Mbps"}, "'1' '.' '5' mbps END"},
      {{"y", "Y", "n"}, "'y' 'Y' 'n' END"},
      {{"Mbps", "mbps", "MBPS"}, "mbps mbps 'M' 'B' 'P' 'S' END"},
      {{"kB", "kb", "GiB", "gib"}, "kb kb gib gib END"},
      {{"module", "+libbase", "node3", "-", "dev"}, "module '+' WORD(libbase) WORD(node3) '-' WORD(dev) END"},
      {{"permit in ip from any to any"}, "RULE END"},
      {{"deny in 17 from 192.168.1.0/24 to !10.0.0.1 53"}, "RULE END"},
      {{"http://portal.example/login?a=b", "https://x"}, "URL(http://portal.example/login?a=b) URL(https://x) END"},
      {{"02-00-00-00-00-01"}, "MAC(02:00:00:00:00:01) END"},
      {{"0a0b0c0d0e0f-A1A2A3A4A5A6"}, "FLOWID(0a0b0c0d0e0f-a1a2a3a4a5a6) END"},
      {{"show", "node3", "flow", "0a0b0c0d0e0f-a1a2a3a4a5a6", "limit", "in", "rate", "none"},
       "show NODE(3) flow FLOWID(0a0b0c0d0e0f-a1a2a3a4a5a6) limit in rate none END"},
      {{"add", "route", ":0/node3:0"}, "add route ':' INT(0) '/' NODE(3) ':' INT(0) END"},
      {{"node4294967295", "dev2147483647", "4294967295"}, "NODE(4294967295) DEV(2147483647) INT(4294967295) END"},
      {{"4294967296"}, "REAL(4.29497e+09) END"},
      {{"", " ", "\t \t"}, "END"},
      {{"dump", "memory"}, "dump memory END"},
      {{"to"}, "to END"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lex_all(c.words), c.tokens) << c.words[0];
}

// Pieces that hold a value only in part are not cut down to that part.
TEST(PvnLexer, NoValueFromAPrefix) {
  struct prefix_case {
    std::vector<std::string> words;
    std::string first;
  };
  const prefix_case cases[] = {
      {{"192.168.100.1001"}, "'1'"},    // its first 15 characters form an address
      {{"1.2.3.4.5"}, "'1'"},
      {{"10.0.0.1.5:80"}, "'1'"},
      {{"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25"}, "'1'"},  // longer than any address
      {{"aabbccddeeff00112"}, "'a'"},    // 17 MAC characters, but no MAC
      {{"00:11:22:33:44:55:66"}, "INT(0)"},
      {{"node4294967296"}, "'n'"},       // beyond the 32-bit node index
      {{"node-5"}, "'n'"},
      {{"dev2147483648"}, "'d'"},        // would collide with the device bit
      {{"pass in ip from any to any"}, "'p'"},  // a rule, but not a permit or deny rule
      {{"deny in 6 from any to any 65616"}, "'d'"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(first_token(c.words), c.first) << c.words[0];
}

// A text that its token cannot hold is no token at all.
TEST(PvnLexer, OverlongTexts) {
  const std::string longest(PVN_TEXT_MAX, 'p');
  const std::string over(PVN_TEXT_MAX + 1, 'p');
  EXPECT_EQ(lex_all({"memory", longest}), "memory WORD(" + longest + ") END");
  EXPECT_EQ(lex_all({"memory", over, "x"}), "memory INVALID 'x' END");
  EXPECT_EQ(lex_all({"http://" + std::string(248, 'u')}), "URL(http://" + std::string(248, 'u') + ") END");
  EXPECT_EQ(lex_all({"http://" + std::string(249, 'u')}), "INVALID END");
  EXPECT_EQ(lex_all({"module", over}), "module INVALID END");
}

// The lexer keeps its place in the caller's word array.
TEST(PvnLexer, MovesThroughTheWords) {
  words w({"node3:1", "to"});
  struct pvn_lexer lexer;
  pvn_lexer_init(w.count(), w.data(), &lexer);
  union pvn_token_value value;
  ASSERT_EQ(pvn_lex(&value, &lexer), PVN_TOK_NODE);
  EXPECT_STREQ(w.pointers[0], ":1");
  ASSERT_EQ(pvn_lex(&value, &lexer), ':');
  ASSERT_EQ(pvn_lex(&value, &lexer), PVN_TOK_INT);
  EXPECT_STREQ(w.pointers[0], "");
  ASSERT_EQ(pvn_lex(&value, &lexer), PVN_KW_TO);
  EXPECT_EQ(lexer.mode, PVN_LEX_WORD);
  EXPECT_EQ(pvn_lex(&value, &lexer), PVN_TOK_END);
  EXPECT_EQ(lexer.mode, PVN_LEX_NORMAL) << "the end of the input ends the word mode";
  EXPECT_EQ(pvn_lex(&value, &lexer), PVN_TOK_END);
  EXPECT_EQ(w.texts[0], "node3:1") << "the words themselves stay as they were";
}

TEST(PvnLexer, KeywordTable) {
  const char *const pairs[][2] = {{"mbps", "Mbps"}, {"gbps", "Gbps"}, {"kb", "kB"},   {"mb", "MB"},
                                  {"gb", "GB"},     {"kiB", "kib"},   {"mib", "MiB"}, {"gib", "GiB"},
                                  {"udp", "native"}};
  auto token_of = [](const char *name) {
    for (const struct pvn_keyword &keyword : pvn_keywords)
      if (strcmp(keyword.name, name) == 0)
        return static_cast<int>(keyword.token);
    return -1;
  };
  for (const auto &pair : pairs) {
    EXPECT_NE(token_of(pair[0]), -1) << pair[0];
    EXPECT_EQ(token_of(pair[0]), token_of(pair[1])) << pair[0];
  }
  // Every other keyword has a token of its own, and every name reads back
  // as its token.
  int distinct = 0;
  for (u32 i = 0; i < PVN_KEYWORDS; ++i) {
    bool seen = false;
    for (u32 j = 0; j < i; ++j)
      seen |= pvn_keywords[j].token == pvn_keywords[i].token;
    distinct += !seen;
    EXPECT_EQ(lex_all({"add", pvn_keywords[i].name}), "add " + keyword_name(pvn_keywords[i].token) + " END")
        << pvn_keywords[i].name;
  }
  EXPECT_EQ(distinct, static_cast<int>(PVN_KEYWORDS - std::size(pairs)));
}

TEST(PvnLexer, FlowIdForm) {
  struct fid_case {
    const char *text;
    bool valid;
  };
  const fid_case cases[] = {
      {"0a0b0c0d0e0f-a1a2a3a4a5a6", true},
      {"0A0B0C0D0E0F-A1A2A3A4A5A6", true},
      {"0a0b0c0d0e0f-a1a2a3a4a5a6 and more", true},  // the flow id begins the text
      {"0a0b0c0d0e0f-a1a2a3a4a5a", false},
      {"0a0b0c0d0e0f:a1a2a3a4a5a6", false},
      {"0a0b0c0d0e0-fa1a2a3a4a5a6", false},
      {"0a0b0c0d0e0g-a1a2a3a4a5a6", false},
      {" a0b0c0d0e0f-a1a2a3a4a5a6", false},
      {"", false},
  };
  for (const auto &c : cases) {
    struct pvnd_fid fid = {};
    EXPECT_EQ(pvn_parse_flow_id(&fid, c.text), c.valid ? 0 : -1) << c.text;
    if (c.valid) {
      EXPECT_EQ(memcmp(fid.bytes, "\x0a\x0b\x0c\x0d\x0e\x0f\xa1\xa2\xa3\xa4\xa5\xa6", 12), 0) << c.text;
    }
  }
}

}  // namespace

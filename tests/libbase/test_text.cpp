// Strings, sizes, socket addresses, protocol names and MAC addresses as text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "text.h"

namespace {

// Both bounded string tests pin the size semantics: the size counts the terminator, so at most
// size - 1 characters are stored.
TEST(TextStrings, BoundedCopy) {
  struct copy_case {
    const char *source;
    u32 size;
    const char *stored;
  };
  const copy_case cases[] = {
      {"abcdef", 4, "abc"}, {"abcdef", 7, "abcdef"}, {"abcdef", 6, "abcde"}, {"", 4, ""}, {"x", 1, ""},
  };
  for (const auto &c : cases) {
    char buffer[16];
    memset(buffer, '#', sizeof buffer);
    // The result is the full source length even when the copy is cut: "abcdef" with size 4 stores
    // "abc" and returns 6. A result of at least the size therefore tells a caller that text was
    // lost.
    EXPECT_EQ(strlcpy(buffer, c.source, c.size), strlen(c.source));
    EXPECT_STREQ(buffer, c.stored);
    // The byte after the terminator must keep its fill, so the rest of the buffer may not be
    // padded with zeros as strncpy would do.
    EXPECT_EQ(buffer[strlen(c.stored) + 1], '#') << "wrote past the terminator";
  }
  char untouched[2] = {'#', '#'};
  // With size 0 there is no room even for a terminator: nothing may be written, but the source
  // length is still returned.
  EXPECT_EQ(strlcpy(untouched, "abc", 0), 3u);
  EXPECT_EQ(untouched[0], '#');
}

TEST(TextStrings, BoundedAppend) {
  struct append_case {
    const char *initial;
    const char *source;
    // Size of the whole buffer, not the room left after the initial text.
    u32 size;
    // Length the joined text would have had without a limit: "ab" plus "cdefgh" gives 2 + 6 = 8,
    // although size 5 leaves room for just "abcd".
    size_t result;
    const char *stored;
  };
  const append_case cases[] = {
      {"ab", "cd", 8, 4, "abcd"},
      {"ab", "cdefgh", 5, 8, "abcd"},
      {"abcd", "x", 5, 5, "abcd"},
      {"", "abc", 2, 3, "a"},
  };
  for (const auto &c : cases) {
    char buffer[16];
    strcpy(buffer, c.initial);
    EXPECT_EQ(strlcat(buffer, c.source, c.size), c.result) << c.initial << "+" << c.source;
    EXPECT_STREQ(buffer, c.stored);
  }
  // No terminator within the size: the buffer is left alone.
  char full[4] = {'a', 'b', 'c', 'd'};
  // When no terminator is found, the size stands in for the initial length, so the result is 4 + 2
  // = 6.
  EXPECT_EQ(strlcat(full, "xy", 4), 6u);
  // The array has no terminator, so the length must be given explicitly; a plain string comparison
  // would read past its end.
  EXPECT_EQ(std::string(full, 4), "abcd");
}

TEST(TextStrings, PathBasename) {
  EXPECT_STREQ(path_basename("/var/log/portvaned.log"), "portvaned.log");
  EXPECT_STREQ(path_basename("plain"), "plain");
  // A trailing slash gives an empty name, unlike the POSIX basename, which would return "dir".
  EXPECT_STREQ(path_basename("dir/"), "");
}

TEST(TextStrings, SwapCases) {
  struct swap_case {
    const char *text;
    // Number of leading characters that move behind the rest: pivot 2 splits "abcdef" into "ab"
    // and "cdef" and gives "cdefab". Pivots 0 and the full length leave one part empty and the
    // text unchanged.
    u32 pivot;
    const char *result;
  };
  const swap_case cases[] = {
      {"abcdef", 2, "cdefab"}, {"abcdef", 0, "abcdef"}, {"abcdef", 6, "abcdef"}, {"abcdef", 1, "bcdefa"},
      {"abcdef", 5, "fabcde"}, {"abcdef", 3, "defabc"}, {"abcdefg", 3, "defgabc"}, {"", 0, ""},
  };
  for (const auto &c : cases) {
    std::string text = c.text;
    // No length is passed, so strswap depends on the terminator that std::string keeps behind its
    // data.
    strswap(text.data(), c.pivot);
    EXPECT_EQ(text, c.result) << c.text << " pivot " << c.pivot;
  }
}

// Every pivot of every length up to 40 against a rotation of the standard
// library; the block sizes run through all the unequal-split cases.
TEST(TextStrings, SwapAgreesWithRotate) {
  for (u32 len = 0; len <= 40; ++len) {
    std::string base;
    for (u32 i = 0; i < len; ++i)
      base += static_cast<char>('A' + i % 26 + (i >= 26 ? 6 : 0));
    // The pivot equal to the length is included on purpose: it is valid for strswap and for
    // std::rotate, where the middle may be the end iterator.
    for (u32 pivot = 0; pivot <= len; ++pivot) {
      std::string text = base, expected = base;
      std::rotate(expected.begin(), expected.begin() + pivot, expected.end());
      strswap(text.data(), pivot);
      // ASSERT rather than EXPECT stops at the first mismatch, since the loops make 861
      // comparisons and one mistake could fail many of them.
      ASSERT_EQ(text, expected) << "length " << len << " pivot " << pivot;
    }
  }
}

TEST(TextStringsDeath, SwapPivotBeyondLength) {
#ifdef NDEBUG
  // GTEST_SKIP returns from the test, so strswap is not called with a bad pivot when no assertion
  // would stop it.
  GTEST_SKIP() << "assertions are compiled out (NDEBUG)";
#endif
  char text[] = "abcdef";
  // 7 is the smallest invalid pivot for six characters. The call runs in a child process, so the
  // abort does not end the test program; the pattern is matched against the child's error output
  // and changes with the wording of the assertion.
  EXPECT_DEATH(strswap(text, 7), "Assertion `pivot <= len' failed");
}

TEST(TextNumbers, DecimalBytesAndProtocols) {
  // The counter is an int because a u8 would wrap from 255 to 0 and the loop would not end.
  for (int v = 0; v < 256; ++v)
    ASSERT_STREQ(u8_tostr(static_cast<u8>(v)), std::to_string(v).c_str());
  // EXPECT_EQ compares the two pointers here, not the characters, so a fresh or shared scratch
  // buffer with equal text is not what is being checked.
  EXPECT_EQ(u8_tostr(7), u8_tostr(7)) << "one static text per value";

  struct proto_case {
    u8 number;
    const char *name;
  };
  // Numbers 6, 17 and 47 have names and 0 gives an empty text; the other numbers tried come back
  // in decimal, even 1, which has a well-known name.
  const proto_case protocols[] = {
      {6, "tcp"}, {17, "udp"}, {47, "gre"}, {0, ""}, {50, "50"}, {1, "1"}, {255, "255"},
  };
  for (const auto &p : protocols)
    EXPECT_STREQ(ipproto_name(p.number), p.name) << unsigned(p.number);
}

TEST(TextBytes, HexFormat) {
  struct hex_case {
    std::vector<u8> bytes;
    u32 flags;
    // Three bytes need 8 characters and a terminator, so size 9 is the smallest that holds "01 02
    // 03". A smaller size drops whole bytes: a lone digit or a trailing blank is not left at the
    // end.
    u32 size;
    const char *text;
  };
  const hex_case cases[] = {
      {{0x01, 0x02, 0x03}, 0, 64, "01 02 03"},
      {{0x01, 0x02, 0x03}, 0, 6, "01 02"},
      {{0x01, 0x02, 0x03}, 0, 7, "01 02"},  // the cut blank is not left behind
      {{0x01, 0x02, 0x03}, 0, 9, "01 02 03"},
      {{0x01, 0x02, 0x03}, HEX_FORMAT_NOSPACE, 64, "010203"},
      {{0x01, 0x02, 0x03}, HEX_FORMAT_NOSPACE, 5, "0102"},
      {{0xab, 0xcd, 0xef, 0x00, 0xff}, 0, 64, "ab cd ef 00 ff"},
      {{}, 0, 64, ""},
      {{0x01}, 0, 1, ""},
  };
  for (const auto &c : cases) {
    char buffer[80];
    memset(buffer, '#', sizeof buffer);
    // For the empty vector data() may be null, so a length of 0 must work without reading the
    // input. The returned pointer is the buffer itself, which lets a call stand directly as a
    // print argument.
    EXPECT_EQ(hex_format(c.bytes.data(), static_cast<u32>(c.bytes.size()), c.flags, buffer, c.size), buffer);
    EXPECT_STREQ(buffer, c.text) << "size " << c.size;
    EXPECT_LT(strlen(buffer), c.size);
    // The first byte beyond the stated size. The largest size used is 64, so this index stays
    // inside the 80 bytes.
    EXPECT_EQ(buffer[c.size], '#') << "wrote beyond size " << c.size;
  }
}

TEST(TextBytes, PrintableCopy) {
  const u8 bytes[] = {'a', '\t', 'b', 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 0x00, 'z'};
  // One extra byte for the terminator and one as a guard behind it.
  char buffer[sizeof bytes + 2];
  memset(buffer, '#', sizeof buffer);
  printable_copy(bytes, 3, '.', buffer);
  EXPECT_STREQ(buffer, "a.b");
  // The length counts input bytes only; the function writes one more for the terminator. Bytes
  // 0x20 to 0x7e are kept and the others replaced. A zero byte is replaced too and does not end
  // the copy, so the "z" behind it still arrives.
  printable_copy(bytes, sizeof bytes, '?', buffer);
  EXPECT_STREQ(buffer, "a?b? ~????z");
  EXPECT_EQ(buffer[sizeof bytes + 1], '#');
}

TEST(TextSizes, FormatBinary) {
  struct format_case {
    u64 value;
    u32 flags;
    const char *text;
  };
  // Values show about three digits and are cut, not rounded: 1000 / 1024 = 0.976 becomes "0.97",
  // and 1023999 stays "999 Ki". The blank after the number remains even without a unit, unless
  // NOSPACE is given. ALIGN pads to seven characters, or six together with NOSPACE.
  const format_case cases[] = {
      {1536, 0, "1.50 Ki"},
      {1000, 0, "0.97 Ki"},  // the scale changes at 1000, not 1024
      {999, 0, "999 "},
      {512, 0, "512 "},
      {0, 0, "0 "},
      {10240, 0, "10.0 Ki"},
      {102400, 0, "100 Ki"},
      {1023999, 0, "999 Ki"},
      {1024000, 0, "0.97 Mi"},
      {3ull << 30, 0, "3.00 Gi"},
      {~0ull, 0, "15.9 Ei"},
      {512, SIZE_FORMAT_ALIGN, " 512   "},
      {5, SIZE_FORMAT_ALIGN, "   5   "},
      {15000, SIZE_FORMAT_ALIGN, "14.6 Ki"},
      {1536, SIZE_FORMAT_ALIGN, "1.50 Ki"},
      {153600, SIZE_FORMAT_ALIGN, " 150 Ki"},
      {1536, SIZE_FORMAT_NOSPACE, "1.50Ki"},
      {512, SIZE_FORMAT_NOSPACE, "512"},
      {5, SIZE_FORMAT_ALIGN | SIZE_FORMAT_NOSPACE, "   5  "},
  };
  for (const auto &c : cases) {
    char buffer[32];
    EXPECT_EQ(size_format_binary(c.value, c.flags, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.text) << c.value << " flags " << c.flags;
  }
}

// A decimal table whose first unit is a single blank, as rate printers use.
TEST(TextSizes, FormatDecimalTable) {
  // Seven entries are needed: the largest u64 is about 18.4 * 1000^6 and so uses index 6.
  static const char *const units[7] = {" ", "k", "M", "G", "T", "P", "E"};
  struct format_case {
    u64 value;
    const char *text;
  };
  // The blank unit must not add a second blank to the separator: 500 gives "500 ". Digits are cut
  // here as well, 866.7 M to "866 M".
  const format_case cases[] = {
      {54000000, "54.0 M"}, {1500, "1.50 k"}, {866700000, "866 M"}, {500, "500 "}, {1000, "1.00 k"},
      {~0ull, "18.4 E"},
  };
  for (const auto &c : cases) {
    char buffer[32];
    EXPECT_STREQ(size_format(c.value, 0, buffer, sizeof buffer, 1000, units), c.text) << c.value;
  }
}

TEST(TextSizes, FormatIsCutToTheBuffer) {
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  // The full text "1.50 Ki" needs 8 bytes. Unlike hex_format, the cut may fall inside the number,
  // so a short buffer can lose digits or the unit.
  EXPECT_STREQ(size_format_binary(1536, 0, buffer, 4), "1.5");
  // This check must come before the next call, whose size 5 puts its terminator at this index.
  EXPECT_EQ(buffer[4], '#');
  EXPECT_STREQ(size_format_binary(1536, 0, buffer, 5), "1.50");
  EXPECT_STREQ(size_format_binary(1536, 0, buffer, 6), "1.50 ");
  EXPECT_STREQ(size_format_binary(1536, 0, buffer, 1), "");
  // The call with size 1 left a terminator here, so the mark is set again to show whether size 0
  // writes anything.
  buffer[0] = '#';
  size_format_binary(1536, 0, buffer, 0);
  EXPECT_EQ(buffer[0], '#');
}

struct parse_case {
  const char *text;
  // On overflow this is the largest u64, on invalid input 0.
  u64 value;
  size_t end;  // offset of the end pointer
  int error;   // errno afterwards
};

void check_parse(const parse_case &c) {
  const char *end = nullptr;
  errno = EBADF;  // cleared by the parser
  u64 value = size_parse(c.text, &end);
  // Saved at once, because the checks below may run library code that changes errno.
  int error = errno;
  EXPECT_EQ(value, c.value) << "\"" << c.text << "\"";
  // Invalid input leaves the end pointer at the start of the text, offset 0; overflow still moves
  // it past the digits and the unit.
  EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.end)) << "\"" << c.text << "\"";
  EXPECT_EQ(error, c.error) << "\"" << c.text << "\"";
}

TEST(TextSizes, Parse) {
  // Units ignore case, and an "i" switches from powers of 1000 to powers of 1024: "1.5k" is 1500,
  // "1.5ki" is 1024 + 512 = 1536. Prefixes 0x and 0 select hexadecimal and octal. Results are cut
  // to whole numbers: in "0.0000000000000000019e" the eighteenth digit is the 1, worth exactly
  // one, and the 9 behind it is ignored.
  const parse_case cases[] = {
      {"10", 10, 2, 0},
      {"1.5k", 1500, 4, 0},
      {"1.5ki", 1536, 5, 0},
      {"1.5K", 1500, 4, 0},
      {"2M", 2000000, 2, 0},
      {"3Gi", 3ull << 30, 3, 0},
      {"1t", 1000000000000ull, 2, 0},
      {"1Pi", 1ull << 50, 3, 0},
      {"1e", 1000000000000000000ull, 2, 0},  // e is the exa unit, not an exponent
      {"15Ei", 15ull << 60, 4, 0},
      {"1.5", 1, 3, 0},  // a fraction without a unit adds nothing
      {"0.5ki", 512, 5, 0},
      {".5k", 500, 3, 0},
      {"0x10", 16, 4, 0},
      {"0x10k", 16000, 5, 0},
      {"010", 8, 3, 0},
      {"0", 0, 1, 0},
      {"5.", 5, 1, 0},
      {"1.5x", 1, 3, 0},
      {"7 k", 7, 1, 0},
      {"18446744073709551615", ~0ull, 20, 0},
      {"18446744073709551616", ~0ull, 20, ERANGE},
      {"16Ei", ~0ull, 4, ERANGE},
      {"18446744073709551615k", ~0ull, 21, ERANGE},
      // Fraction digits beyond the eighteenth are read but not used.
      {"1.9999999999999999999999k", 1999, 25, 0},
      {"0.0000000000000000019e", 1, 22, 0},
      {"", 0, 0, EINVAL},
      {"k", 0, 0, EINVAL},
      {"abc", 0, 0, EINVAL},
      {"-1", 0, 0, EINVAL},
      {" -2048", 0, 0, EINVAL},
  };
  for (const auto &c : cases)
    check_parse(c);
  // The end pointer is optional.
  EXPECT_EQ(size_parse("4Ki", nullptr), 4096u);
}

// What the daemon's --buffer-size and --memory-size checks see: the value
// and where the parse stopped, so that one optional "B" and nothing else may
// follow.
TEST(TextSizes, ParseBufferSizeTexts) {
  // The parser treats neither "B" nor "x" as an error: "2048B" and "2048x" give the same value,
  // offset and errno. Only the text left at the end pointer tells them apart, so a caller must
  // look at it.
  const parse_case cases[] = {
      {"2Ki", 2048, 3, 0},
      {"4KiB", 4096, 3, 0},  // end at the "B"
      {"4kib", 4096, 3, 0},
      {"2048", 2048, 4, 0},
      {"2048B", 2048, 4, 0},
      {"2048x", 2048, 4, 0},  // end at the "x"
      {"2K", 2000, 2, 0},
      {"1000", 1000, 4, 0},
      {"256", 256, 3, 0},
      {"512", 512, 3, 0},
      {"2KiBB", 2048, 3, 0},
  };
  for (const auto &c : cases)
    check_parse(c);
}

// Builds a socket address from text for the tests below, trying IPv4 first and then IPv6. The
// zeroed storage leaves the IPv6 flow and scope fields at 0.
sockaddr_storage inet_address(const char *text, u16 port) {
  sockaddr_storage ss{};
  auto *in = reinterpret_cast<sockaddr_in *>(&ss);
  auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else {
    // EXPECT is used because the ASSERT macros cannot return from a function with a result. For
    // text of neither family the failure is recorded and an address is still returned.
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  }
  return ss;
}

TEST(TextAddresses, Format) {
  struct format_case {
    const char *address;
    u16 port;
    u32 flags;
    const char *text;
  };
  // IPv6 addresses get brackets only when a port follows, as its colon would otherwise blend into
  // the address. ALIGN pads the port to five digits' width, so 80 is followed by three blanks and
  // 4789 by one; without a port it adds nothing.
  const format_case cases[] = {
      {"192.0.2.1", 80, 0, "192.0.2.1:80"},
      {"192.0.2.1", 80, SOCKADDR_FORMAT_ALIGN, "192.0.2.1:80   "},
      {"192.0.2.1", 80, SOCKADDR_FORMAT_NOPORT, "192.0.2.1"},
      {"192.0.2.1", 80, SOCKADDR_FORMAT_NOPORT | SOCKADDR_FORMAT_ALIGN, "192.0.2.1"},
      {"255.255.255.255", 65535, 0, "255.255.255.255:65535"},
      {"0.0.0.0", 0, SOCKADDR_FORMAT_ALIGN, "0.0.0.0:0    "},
      {"2001:db8::1", 4789, 0, "[2001:db8::1]:4789"},
      {"2001:db8::1", 4789, SOCKADDR_FORMAT_ALIGN, "[2001:db8::1]:4789 "},
      {"2001:db8::1", 4789, SOCKADDR_FORMAT_NOPORT, "2001:db8::1"},
      {"::ffff:192.0.2.1", 6081, 0, "[::ffff:192.0.2.1]:6081"},
      {"fe80::1:2:3:4", 1, 0, "[fe80::1:2:3:4]:1"},
  };
  for (const auto &c : cases) {
    sockaddr_storage ss = inet_address(c.address, c.port);
    char buffer[64];
    EXPECT_EQ(sockaddr_format(reinterpret_cast<sockaddr *>(&ss), c.flags, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(TextAddresses, FormatCutsAndRejectsOtherFamilies) {
  sockaddr_storage ss = inet_address("192.0.2.1", 80);
  char buffer[16];
  memset(buffer, '#', sizeof buffer);
  // Size 8 holds seven characters and the terminator, so the cut may fall inside the address.
  EXPECT_STREQ(sockaddr_format(reinterpret_cast<sockaddr *>(&ss), 0, buffer, 8), "192.0.2");
  EXPECT_EQ(buffer[8], '#');

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  strcpy(un.sun_path, "/tmp/x");
  // Old text is put in first, so that an untouched buffer would not pass for an emptied one.
  strcpy(buffer, "stale");
  const char *text = sockaddr_format(reinterpret_cast<sockaddr *>(&un), 0, buffer, sizeof buffer);
  EXPECT_STREQ(text, "");
  EXPECT_STREQ(buffer, "") << "the buffer is emptied";
}

// Addresses that the kernel hands out, read back with getsockname.
TEST(TextAddresses, FormatKernelAddresses) {
  struct bound_case {
    int family;
    const char *address;
    const char *prefix;
  };
  const bound_case cases[] = {{AF_INET, "127.0.0.1", "127.0.0.1:"}, {AF_INET6, "::1", "[::1]:"}};
  for (const auto &c : cases) {
    int fd = socket(c.family, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Port 0 makes the kernel choose a free port, so the test cannot collide with one in use; the
    // chosen number is known only after getsockname.
    sockaddr_storage ss = inet_address(c.address, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), sockaddr_len(reinterpret_cast<sockaddr *>(&ss))) != 0) {
      close(fd);
      if (c.family == AF_INET6)
        continue;  // no IPv6 loopback on this machine
      FAIL() << "bind: " << strerror(errno);
    }
    sockaddr_storage bound{};
    // Holds the room available before the call and the real address length after it, which must
    // agree with sockaddr_len.
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    EXPECT_EQ(len, sockaddr_len(reinterpret_cast<sockaddr *>(&bound)));
    u16 port = c.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    char buffer[64];
    EXPECT_EQ(std::string(sockaddr_format(reinterpret_cast<sockaddr *>(&bound), 0, buffer, sizeof buffer)),
              std::string(c.prefix) + std::to_string(port));
    close(fd);
  }
}

TEST(TextAddresses, LengthByFamily) {
  struct len_case {
    sa_family_t family;
    socklen_t length;
  };
  // The values are the sizes of the Linux address structures. Families without an entry of their
  // own, such as AF_BLUETOOTH here, get 16, the size of the generic sockaddr.
  const len_case cases[] = {
      {AF_UNIX, 110}, {AF_INET, 16}, {AF_INET6, 28}, {AF_NETLINK, 12}, {AF_PACKET, 20}, {AF_UNSPEC, 16}, {AF_BLUETOOTH, 16},
  };
  for (const auto &c : cases) {
    sockaddr_storage ss{};
    // Only the family is set, as the length must follow from it alone; for AF_UNIX it is the whole
    // structure, whatever the path.
    ss.ss_family = c.family;
    EXPECT_EQ(sockaddr_len(reinterpret_cast<sockaddr *>(&ss)), c.length) << c.family;
  }
}

TEST(TextMac, Parse) {
  struct mac_case {
    const char *text;
    int result;
    u8 bytes[6];
  };
  // Six pairs of hex digits are needed, with at most one separator character between pairs.
  // Parsing stops after the sixth pair, so later text is ignored. In "00::11" the second colon
  // stands where a digit must be, which is an error.
  const mac_case cases[] = {
      {"00:11:22:33:44:55", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"00-11-22-33-44-55", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0011.2233.4455", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"001122334455", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"AA:bb:Cc:dD:ee:FF", 0, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"02 00/00_00:00.01", 0, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"00:11:22:33:44:55:66", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},  // seven pairs: the first six
      {"00:11:22:33:44:55 trailing", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"0011223344556", 0, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"00:11:22:33:44", -1, {}},    // five pairs
      {"00:11:22:33:44:", -1, {}},
      {"00:11:22:33:44:5", -1, {}},  // last pair one digit short
      {"g0:11:22:33:44:55", -1, {}},
      {"0g:11:22:33:44:55", -1, {}},
      {"0:11:22:33:44:55", -1, {}},
      {"00::11:22:33:44:55", -1, {}},  // two separators
      {"0x:11:22:33:44:55", -1, {}},
      {"", -1, {}},
      {"0", -1, {}},
      {"00", -1, {}},
  };
  for (const auto &c : cases) {
    u8 out[6];
    // The fill makes leftovers visible: on failure the output must be six zero bytes, not the old
    // content or the pairs read before the error.
    memset(out, 0x5a, sizeof out);
    EXPECT_EQ(mac_parse(out, c.text), c.result) << "\"" << c.text << "\"";
    EXPECT_EQ(memcmp(out, c.bytes, 6), 0) << "\"" << c.text << "\"";
  }
}

TEST(TextMac, MaskMerge) {
  struct merge_case {
    std::vector<std::vector<u8>> macs;  // the first starts the pattern
    u8 address[6];
    u8 mask[6];
  };
  // A mask bit stays set only where all the addresses agree, and address bits outside the mask are
  // 0. Merging 0x10 and 0x11 clears bit 0 and gives mask 0xfe; adding 0x13, which differs from
  // 0x10 in the two lowest bits, gives 0xfc.
  const merge_case cases[] = {
      {{{0x02, 0, 0, 0, 0, 0x10}}, {0x02, 0, 0, 0, 0, 0x10}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {{{0x02, 0, 0, 0, 0, 0x10}, {0x02, 0, 0, 0, 0, 0x11}},
       {0x02, 0, 0, 0, 0, 0x10},
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {{{0x02, 0, 0, 0, 0, 0x10}, {0x02, 0, 0, 0, 0, 0x11}, {0x02, 0, 0, 0, 0, 0x13}},
       {0x02, 0, 0, 0, 0, 0x10},
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xfc}},
      {{{0x06, 0x11, 0, 0, 0, 0x01}, {0x02, 0x10, 0, 0, 0, 0x81}},
       {0x02, 0x10, 0, 0, 0, 0x01},
       {0xfb, 0xfe, 0xff, 0xff, 0xff, 0x7f}},
      {{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0, 0}}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    u8 address[6], mask[6];
    // The pair starts as an exact match of the first address, so each case needs at least one.
    memcpy(address, c.macs[0].data(), 6);
    memset(mask, 0xff, 6);
    // The first address is merged again with itself, which must change nothing; the single-address
    // case shows this.
    for (const auto &mac : c.macs)
      mac_mask_merge(address, mask, mac.data());
    EXPECT_EQ(memcmp(address, c.address, 6), 0);
    EXPECT_EQ(memcmp(mask, c.mask, 6), 0);
    // The widened pair matches every address that went into it.
    for (const auto &mac : c.macs)
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(mac[i] & mask[i], address[i]);
  }
}

}  // namespace

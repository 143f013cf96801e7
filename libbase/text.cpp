/*
 * Converts between values and text in buffers the caller supplies: strings, byte dumps, sizes,
 * socket addresses, protocol numbers and MAC addresses. The size and address formatters both
 * finish in append_format, which continues at the terminator already in the buffer, so each stores
 * an empty string first. Small numbers come from a table built at compile time, which lets
 * ipproto_name and u8_tostr return pointers that stay valid without a buffer. Parsers report
 * failure in two ways: size_parse through errno, mac_parse through its return value.
 */
#include "text.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Returns the full length of source, not the number of bytes copied, so a result of at least size
// means the text was cut: "abcdef" into 4 bytes stores "abc" and returns 6. With size 0 nothing is
// written.
size_t strlcpy(char *buffer, const char *source, u32 size) {
  size_t len = strlen(source);
  if (size) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(buffer, source, n);
    buffer[n] = '\0';
  }
  return len;
}

size_t strlcat(char *buffer, const char *source, u32 size) {
  size_t have = strnlen(buffer, size);
  // No terminator within size bytes: the buffer is left alone, and the sum returned is at least
  // size, which callers read as cut, just as with strlcpy.
  if (have == size)
    return have + strlen(source);
  return have + strlcpy(buffer + have, source, static_cast<u32>(size - have));
}

// The result points into path itself and lives only as long as it does. A path ending in a slash
// gives an empty string.
const char *path_basename(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void swap_blocks(char *a, char *b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    a[i] = b[i];
    b[i] = c;
  }
}

// Block-swap rotation of [start, end) around mid: the part before mid and
// the part after it trade places by swapping equal-sized blocks, the shorter
// part against the far end of the longer one, until they are equal or one
// character is left, which one memmove shifts into place.
void strswap(char *text, u32 pivot) {
  size_t len = strlen(text);
  // A pivot of 0 or of the whole length is allowed and leaves the text as it is.
  assert(pivot <= len);
  size_t start = 0, mid = pivot, end = len;
  for (;;) {
    // For "abcde" with pivot 2, the parts are 2 and 3 long: swapping "ab" with "cd" gives "cdabe",
    // then "ab" and "e" remain, and the single-character case ends with "cdeab".
    size_t left = mid - start, right = end - mid;
    if (left == 0 || right == 0)
      return;
    if (left == right) {
      swap_blocks(text + start, text + mid, left);
      return;
    }
    if (left == 1) {
      char c = text[start];
      memmove(text + start, text + start + 1, right);
      text[end - 1] = c;
      return;
    }
    if (right == 1) {
      char c = text[end - 1];
      memmove(text + start + 1, text + start, left);
      text[start] = c;
      return;
    }
    if (left < right) {
      // A B1 B2 with |B1| = |A| -> B1 A B2; then rotate A B2.
      swap_blocks(text + start, text + mid, left);
      start += left;
      mid += left;
    } else {
      // A1 A2 B with |A1| = |B| -> B A2 A1; then rotate A2 A1.
      swap_blocks(text + start, text + mid, right);
      start += right;
    }
  }
}

namespace {
// Three digits and the terminator fill the four bytes exactly, as 255 is the largest value.
struct u8_texts {
  char text[256][4];
};

constexpr u8_texts make_u8_texts() {
  u8_texts t{};
  for (int v = 0; v < 256; ++v) {
    char *s = t.text[v];
    int n = 0;
    if (v >= 100)
      s[n++] = static_cast<char>('0' + v / 100);
    // Tests the whole value, not the tens digit, so the inner zero of 105 is kept.
    if (v >= 10)
      s[n++] = static_cast<char>('0' + v / 10 % 10);
    s[n++] = static_cast<char>('0' + v % 10);
    s[n] = '\0';
  }
  return t;
}

constexpr u8_texts u8_table = make_u8_texts();
}  // namespace

const char *u8_tostr(u8 value) { return u8_table.text[value]; }

// Writes two digits per byte, with a space between bytes unless HEX_FORMAT_NOSPACE is set. Output
// that does not fit is cut by character, so it may end in the middle of a byte: 0a ff in 5 bytes
// gives "0a f".
char *hex_format(const void *data, u32 length, u32 flags, char *buffer, u32 size) {
  if (size == 0)
    return buffer;
  static constexpr char digits[] = "0123456789abcdef";
  const u8 *bytes = static_cast<const u8 *>(data);
  u32 step = (flags & HEX_FORMAT_NOSPACE) ? 2 : 3;
  u32 pos = 0, limit = size - 1;
  for (u32 i = 0; i < length && pos < limit; ++i) {
    const char piece[3] = {digits[bytes[i] >> 4], digits[bytes[i] & 15], ' '};
    for (u32 k = 0; k < step && pos < limit; ++k)
      buffer[pos++] = piece[k];
  }
  // Removes the separator after the last byte written, whether the data ended there or the buffer
  // did.
  if (pos > 0 && buffer[pos - 1] == ' ')
    --pos;
  buffer[pos] = '\0';
  return buffer;
}

// The buffer must hold length + 1 bytes. Zero bytes in the data are replaced too, so the text is
// always length characters long.
void printable_copy(const void *data, u32 length, char replacement, char *buffer) {
  const u8 *bytes = static_cast<const u8 *>(data);
  for (u32 i = 0; i < length; ++i)
    buffer[i] = bytes[i] >= 0x20 && bytes[i] <= 0x7e ? static_cast<char>(bytes[i]) : replacement;
  buffer[length] = '\0';
}

const char *text_escape(const char *text, char *buffer, u32 size) {
  u32 at = 0;
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; ++s) {
    char piece[5];
    if (*s == '\\')
      memcpy(piece, "\\\\", 3);
    else if (*s >= 0x20 && *s < 0x7f && *s != '"')
      piece[0] = static_cast<char>(*s), piece[1] = 0;
    else
      snprintf(piece, sizeof piece, "\\x%02x", *s);
    u32 n = static_cast<u32>(strlen(piece));
    // A piece goes in whole or not at all, so a cut never leaves half an escape; one byte is kept
    // for the terminator.
    if (at + n >= size)
      break;
    memcpy(buffer + at, piece, n);
    at += n;
  }
  buffer[at] = 0;
  return buffer;
}

// printf at the end of the text already in buffer, cut to its size.
__attribute__((format(printf, 3, 4))) static void append_format(char *buffer, u32 size, const char *format, ...) {
  size_t have = strnlen(buffer, size);
  // Without room for at least one more character, or without a terminator in the buffer, nothing
  // is added.
  if (have + 1 >= size)
    return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer + have, size - have, format, ap);
  va_end(ap);
}

// Digits are cut off, not rounded. With base 1024, 1536 takes one step and gives whole 1 and
// fraction 500, shown as "1.50"; 1000 already takes that step and shows as "0.97".
// SIZE_FORMAT_ALIGN pads numbers below 1000 to four characters, so columns line up.
char *size_format(u64 value, u32 flags, char *buffer, u32 size, u32 base, const char *const units[7]) {
  if (size == 0)
    return buffer;
  assert(base > 1);
  // Scale so that the value shown stays below 1000; 128 bits so that no
  // base can overflow the multiplier or the fraction.
  unsigned __int128 multiplier = 1;
  u32 step = 0;
  while (step < 6 && value >= 1000 * multiplier) {
    multiplier *= base;
    ++step;
  }
  auto whole = static_cast<unsigned long long>(value / multiplier);
  auto fraction = static_cast<unsigned long long>((value % multiplier) * 1000 / multiplier);
  bool align = flags & SIZE_FORMAT_ALIGN;
  buffer[0] = '\0';
  if (step == 0 || whole >= 100)
    append_format(buffer, size, align ? "%4llu" : "%llu", whole);
  else if (whole >= 10)
    append_format(buffer, size, align ? "%2llu.%01llu" : "%llu.%01llu", whole, fraction / 100);
  else
    append_format(buffer, size, "%llu.%02llu", whole, fraction / 10);
  const char *unit = units[step];
  const char *separator = (flags & SIZE_FORMAT_NOSPACE) ? "" : " ";
  // A unit that starts with a space is only padding and is left out unless aligning. The separator
  // still follows the number, so a caller can append its own unit name.
  if (unit[0] != ' ' || align)
    append_format(buffer, size, "%s%s", separator, unit);
  else
    append_format(buffer, size, "%s", separator);
  return buffer;
}

char *size_format_binary(u64 value, u32 flags, char *buffer, u32 size) {
  static constexpr const char *units[7] = {"  ", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  return size_format(value, flags, buffer, size, 1024, units);
}

// Reads a whole number (decimal, 0x hex or leading-0 octal), an optional decimal fraction and an
// optional unit letter of either case: "1.5k" is 1500, "1.5Ki" is 1536. Since 0 and UINT64_MAX are
// also valid results, callers must check errno, which is cleared on entry: EINVAL means no number,
// ERANGE too large. Text after the number is not an error; end shows where reading stopped.
u64 size_parse(const char *text, const char **end) {
  errno = 0;
  const char *s = text;
  while (isspace(static_cast<unsigned char>(*s)))
    ++s;
  // strtoull would silently negate "-1" into a huge size.
  if (*s == '-') {
    if (end)
      *end = text;
    errno = EINVAL;
    return 0;
  }
  char *after;
  u64 whole = strtoull(text, &after, 0);
  if (errno == ERANGE) {
    if (end)
      *end = after;
    return UINT64_MAX;
  }
  s = after;
  bool number = s != text;
  u64 fraction = 0, scale = 1;
  if (*s == '.' && isdigit(static_cast<unsigned char>(s[1]))) {
    ++s;
    for (int n = 0; isdigit(static_cast<unsigned char>(*s)); ++s, ++n) {
      if (n < 18) {  // 10^18 still fits 64 bits
        fraction = fraction * 10 + static_cast<u64>(*s - '0');
        scale *= 10;
      }
    }
    number = true;
  }
  if (!number) {
    if (end)
      *end = text;
    errno = EINVAL;
    return 0;
  }
  static constexpr char letters[] = "kmgtpe";
  u64 unit = 1;
  // strchr also finds the terminator of letters, so without the test for the end of the text, the
  // code below would step past it.
  const char *letter = *s ? strchr(letters, tolower(static_cast<unsigned char>(*s))) : nullptr;
  if (letter) {
    ++s;
    u64 step = 1000;
    if (*s == 'i') {
      step = 1024;
      ++s;
    }
    for (long power = letter - letters; power >= 0; --power)
      unit *= step;
  }
  if (end)
    *end = s;
  // The fraction is multiplied by the unit before it is divided, so no digits are lost early: for
  // "1.5Ki", 1 * 1024 + 5 * 1024 / 10 = 1536. Both products need the 128 bits.
  unsigned __int128 total = static_cast<unsigned __int128>(whole) * unit +
                            static_cast<unsigned __int128>(fraction) * unit / scale;
  if (total > UINT64_MAX) {
    errno = ERANGE;
    return UINT64_MAX;
  }
  return static_cast<u64>(total);
}

// Gives the size of the family's whole structure; for AF_UNIX that is the full path array, not the
// length of the path in use.
socklen_t sockaddr_len(const struct sockaddr *address) {
  switch (address->sa_family) {
    case AF_UNIX:
      return sizeof(struct sockaddr_un);
    case AF_INET:
      return sizeof(struct sockaddr_in);
    case AF_INET6:
      return sizeof(struct sockaddr_in6);
    case AF_NETLINK:
      return sizeof(struct sockaddr_nl);
    case AF_PACKET:
      return sizeof(struct sockaddr_ll);
    default:
      return 16;
  }
}
// The build stops if the platform lays these structures out with other sizes.
static_assert(sizeof(struct sockaddr_un) == 110);
static_assert(sizeof(struct sockaddr_in) == 16);
static_assert(sizeof(struct sockaddr_in6) == 28);
static_assert(sizeof(struct sockaddr_nl) == 12);
static_assert(sizeof(struct sockaddr_ll) == 20);

// Gives "address:port", with brackets around an IPv6 address so that its colons stay apart from
// the port's. SOCKADDR_FORMAT_ALIGN pads the port on the right to five characters, the width of
// 65535; SOCKADDR_FORMAT_NOPORT overrides it.
const char *sockaddr_format(const struct sockaddr *address, u32 flags, char *buffer, u32 size) {
  char text[INET6_ADDRSTRLEN];
  unsigned port;
  const char *format;
  bool align = flags & SOCKADDR_FORMAT_ALIGN, noport = flags & SOCKADDR_FORMAT_NOPORT;
  // Copied out: the caller's address need not be aligned for its family.
  if (address->sa_family == AF_INET) {
    struct sockaddr_in in;
    memcpy(&in, address, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
    format = noport ? "%s" : align ? "%s:%-5u" : "%s:%u";
  } else if (address->sa_family == AF_INET6) {
    struct sockaddr_in6 in6;
    memcpy(&in6, address, sizeof in6);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
    format = noport ? "%s" : align ? "[%s]:%-5u" : "[%s]:%u";
  } else {
    if (size)
      buffer[0] = '\0';
    // For other families the result is a constant empty string, not buffer, so callers should use
    // the returned pointer.
    return "";
  }
  if (size) {
    buffer[0] = '\0';
    if (noport)
      append_format(buffer, size, "%s", text);
    else
      append_format(buffer, size, format, text, port);
  }
  return buffer;
}

// Protocol 0 gives an empty string, and one without a name here gives its decimal number.
const char *ipproto_name(u8 protocol) {
  switch (protocol) {
    case 0:
      return "";
    case IPPROTO_TCP:
      return "tcp";
    case IPPROTO_UDP:
      return "udp";
    case IPPROTO_GRE:
      return "gre";
    default:
      return u8_tostr(protocol);
  }
}

// Takes six pairs of hex digits, so "aabbccddeeff" and "aa:bb-cc.dd:ee:ff" both parse. Text after
// the sixth pair is ignored. On failure out is all zero, never partly filled.
int mac_parse(u8 out[6], const char *text) {
  memset(out, 0, 6);
  if (strnlen(text, 2) < 2)
    return -1;
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    // One separator of any kind may stand between two pairs.
    if (i > 0 && text[pos] != '\0' && !isxdigit(static_cast<unsigned char>(text[pos])))
      ++pos;
    // The second character is read only when the first is a digit, so the check never goes past
    // the terminator.
    if (!isxdigit(static_cast<unsigned char>(text[pos])) || !isxdigit(static_cast<unsigned char>(text[pos + 1]))) {
      memset(out, 0, 6);
      return -1;
    }
    const char pair[3] = {text[pos], text[pos + 1], '\0'};
    unsigned char byte;
    if (sscanf(pair, "%hhx", &byte) != 1) {
      memset(out, 0, 6);
      return -1;
    }
    out[i] = byte;
    pos += 2;
  }
  return 0;
}

// Narrows address and mask to the prefix or bits that other shares: a mask bit survives only where
// both agree. Address byte 0x13 with other 0x12 and mask 0xff gives mask 0xfe and address 0x12.
// Mask bits are only ever cleared, so repeated calls can fold in many addresses.
void mac_mask_merge(u8 address[6], u8 mask[6], const u8 other[6]) {
  for (int i = 0; i < 6; ++i) {
    mask[i] &= static_cast<u8>(~(address[i] ^ other[i]));
    address[i] &= mask[i];
  }
}

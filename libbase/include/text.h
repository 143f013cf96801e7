// Bounded string copies and the text forms of sizes, bytes, socket
// addresses, IP protocols and MAC addresses. Every function writes into a
// buffer that its caller supplies, never beyond the given size, and
// terminates the text, unless said otherwise.
#pragma once

#include <sys/socket.h>

#include "basetypes.h"

// Copy at most size - 1 characters and terminate; returns strlen(source).
size_t strlcpy(char *buffer, const char *source, u32 size);
// Append with the same truncation; returns the length it tried to create.
size_t strlcat(char *buffer, const char *source, u32 size);
// Pointer just after the last "/", or the path itself.
const char *path_basename(const char *path);

// Rotate text in place so that the characters from pivot on come first;
// pivot must not exceed the length of the text.
void strswap(char *text, u32 pivot);

// Static decimal text of value, "0" to "255".
const char *u8_tostr(u8 value);

// hex_format: leave out the blank between two bytes.
constexpr u32 HEX_FORMAT_NOSPACE = 0x01;

// Each byte as two hexadecimal digits, separated by blanks unless
// HEX_FORMAT_NOSPACE; cut to the buffer. Returns buffer.
char *hex_format(const void *data, u32 length, u32 flags, char *buffer, u32 size);

// Copy length bytes into buffer (length + 1 bytes), each byte outside
// 0x20-0x7e replaced, and terminate.
void printable_copy(const void *data, u32 length, char replacement, char *buffer);

// Text from outside (an EAP identity) made safe for a log line: printable
// ASCII as it is, a backslash doubled, a double quote and every other byte
// (CR and LF among them) as \xNN; cut to fit the buffer (size at least 1)
// without splitting an escape. Returns buffer.
const char *text_escape(const char *text, char *buffer, u32 size);

// size_format: no blank between the number and its unit.
constexpr u32 SIZE_FORMAT_NOSPACE = 0x01;
// size_format: the number right-aligned in four places and the unit always
// printed, so that columns line up.
constexpr u32 SIZE_FORMAT_ALIGN = 0x02;

// A value scaled by powers of base so that it stays below 1000, with three
// significant digits and units[scale]. Returns buffer.
char *size_format(u64 value, u32 flags, char *buffer, u32 size, u32 base, const char *const units[7]);
// size_format with base 1024 and the units "  ", "Ki", "Mi", ... "Ei".
char *size_format_binary(u64 value, u32 flags, char *buffer, u32 size);

// A number as strtoull reads it with base 0, an optional decimal fraction and
// an optional unit k, m, g, t, p or e (any case; powers of 1000, or of 1024
// when "i" follows). *end (when end is not NULL) is set after the unit, or
// after the number. An overflow gives all ones with errno ERANGE. Without a
// number (also for a negative one) the result is 0, *end is text and errno
// EINVAL; errno is 0 otherwise.
u64 size_parse(const char *text, const char **end);

// Length of a socket address of its family (16 for families it does not know).
socklen_t sockaddr_len(const struct sockaddr *address);

// sockaddr_format: the port left-aligned in five places.
constexpr u32 SOCKADDR_FORMAT_ALIGN = 0x01;
// sockaddr_format: the address without the port.
constexpr u32 SOCKADDR_FORMAT_NOPORT = 0x02;

// "a.b.c.d:port" or "[v6]:port" (port in host order); an empty text for any
// other family. Returns buffer, or a static empty string for other families.
const char *sockaddr_format(const struct sockaddr *address, u32 flags, char *buffer, u32 size);

// "tcp", "udp", "gre", "" for 0, or the decimal number.
const char *ipproto_name(u8 protocol);

// Six bytes from pairs of hexadecimal digits, with at most one separator of
// any kind between two pairs; text after the sixth pair is ignored. 0, or -1
// when fewer than six pairs are there.
int mac_parse(u8 out[6], const char *text);

// Widen the address/mask pair so that it also matches other.
void mac_mask_merge(u8 address[6], u8 mask[6], const u8 other[6]);

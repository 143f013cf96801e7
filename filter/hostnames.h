// Host sets and the readers that take a host name out of a packet: the
// query name of a DNS question, the Host header of an HTTP request and the
// server name of a TLS ClientHello.
//
// A host set holds lower-case names of at most 253 characters, each with a
// hit count. A name is found by itself or by one of its dot suffixes, so
// that an entry ".shop.test" stands for every name below shop.test. One
// trailing dot is not part of a name ("web.shop.test." is "web.shop.test"),
// on entry and on lookup alike, so that it cannot be used to slip past a
// suffix entry.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"

// Longest name a set holds, and the reader buffers of the matchers.
constexpr u32 HOSTNAME_MAX = 253;
constexpr u32 HOSTNAME_BUFFER = 254;

struct hostset;

// An empty set, or NULL with errno.
struct hostset *hostset_new();
// Frees the set and its names; NULL is ignored.
void hostset_delete(struct hostset *set);

// Adds the normalised name (lower case, the first 253 characters, one
// trailing dot dropped); a name that is present changes nothing. An empty
// name adds nothing. 0, or -1 with ENOMEM.
int hostset_add(struct hostset *set, const char *name);
// Removes the normalised name when present.
void hostset_remove(struct hostset *set, const char *name);
// Removes every name.
void hostset_clear(struct hostset *set);
u32 hostset_count(const struct hostset *set);
// Fills the first max records in iteration order; the number of names.
u32 hostset_list(const struct hostset *set, struct ipfw_hostset_entry *records, u32 max);

// 1 when the name of length characters, or one of its dot suffixes, is in
// the set (the entry's hit count grows); else 0. A name with a NUL in its
// first 253 characters is never found. NULL set: 0.
int hostset_lookup(struct hostset *set, const char *name, size_t length);

// The length of a name without one trailing dot.
static inline size_t hostname_trim(const char *name, size_t length) {
  return length > 0 && name[length - 1] == '.' ? length - 1 : length;
}

// The query name and type of the single question of a DNS message (which
// starts with its 12-byte header), the name copied into buffer (size bytes,
// always terminated) as far as it fits: the name's full length, 0 with an
// empty name and type 0 when the message has no question, or -1 for more
// than one question, a label that does not fit (compression pointers
// included), a label byte that no host name holds (anything but letters,
// digits, "-" and "_": a NUL or a dot inside a label names something else
// to a resolver than the joined text says) or a missing type.
int dns_question(const u8 *message, u32 length, u16 *qtype, char *buffer, u32 size);

// The offset of the value of header name (matched without regard to case)
// in an HTTP/1.0-1.2 request, or -1 when the request line is not one or no
// complete header line of that name comes before the end of the headers.
int http_find_header(const u8 *data, u32 length, const char *name);
// The length of text without a ":port" suffix of at most 5 digits.
u32 host_strip_port(const char *text, u32 length);

// The host_name of the server_name extension of a TLS ClientHello that
// starts a TLS record, copied into buffer (size bytes, always terminated)
// as far as it fits: its full length, 0 when the data is no ClientHello or
// carries no host name, -1 when a length inside the ClientHello does not fit
// or the name holds a NUL.
int tls_server_name(const u8 *data, u32 length, char *buffer, u32 size);

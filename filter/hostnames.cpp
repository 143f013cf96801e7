#include "filter/hostnames.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hashtable.h"
#include "log.h"

// One name of a set.
struct hostset_entry {
  struct hashlink link;
  u32 hits;                     // lookups that found this entry
  char name[HOSTNAME_BUFFER];   // lower case, NUL-terminated
};

struct hostset {
  struct hashtable *table;  // hostset_entry by name
};

static void hostset_free_entry(void *, void *object) { free(object); }

struct hostset *hostset_new() {
  auto *set = static_cast<struct hostset *>(calloc(1, sizeof(struct hostset)));
  if (!set) {
    log_nomem(MOD_LIBPKTFILTER);
    errno = ENOMEM;
    return nullptr;
  }
  struct hashtable_params params = hashtable_string_params;
  params.release = hostset_free_entry;
  constexpr int key = static_cast<int>(offsetof(hostset_entry, name)) - static_cast<int>(offsetof(hostset_entry, link));
  set->table = hashtable_new(0, 0, key, offsetof(hostset_entry, link), true, true, &params);
  if (!set->table) {
    free(set);
    return nullptr;
  }
  return set;
}

void hostset_delete(struct hostset *set) {
  if (!set)
    return;
  hashtable_delete(set->table);
  free(set);
}

// The lower-case form of a name: one trailing dot dropped, at most 253
// characters. Its length.
static size_t hostset_normalize(const char *name, size_t length, char out[HOSTNAME_BUFFER]) {
  size_t n = hostname_trim(name, length);
  if (n > HOSTNAME_MAX)
    n = HOSTNAME_MAX;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  out[n] = '\0';
  return n;
}

static struct hostset_entry *hostset_find(const struct hostset *set, const char *key) {
  struct hashlink *link = hashtable_lookup(set->table, key);
  return link ? container_of(link, struct hostset_entry, link) : nullptr;
}

int hostset_add(struct hostset *set, const char *name) {
  char key[HOSTNAME_BUFFER];
  if (hostset_normalize(name, strlen(name), key) == 0 || hostset_find(set, key))
    return 0;
  auto *entry = static_cast<struct hostset_entry *>(calloc(1, sizeof(struct hostset_entry)));
  if (!entry) {
    log_nomem(MOD_LIBPKTFILTER);
    errno = ENOMEM;
    return -1;
  }
  hashlink_init(&entry->link);
  memcpy(entry->name, key, sizeof key);
  hashtable_insert(set->table, &entry->link);
  return 0;
}

void hostset_remove(struct hostset *set, const char *name) {
  char key[HOSTNAME_BUFFER];
  hostset_normalize(name, strlen(name), key);
  struct hostset_entry *entry = hostset_find(set, key);
  if (!entry)
    return;
  hashtable_remove(set->table, &entry->link);
  free(entry);
}

void hostset_clear(struct hostset *set) { hashtable_clear(set->table); }

u32 hostset_count(const struct hostset *set) { return hashtable_count(set->table); }

u32 hostset_list(const struct hostset *set, struct ipfw_hostset_entry *records, u32 max) {
  u32 n = 0;
  for (struct hashlink *link = hashtable_first(set->table); link && n < max;
       link = hashtable_next(set->table, link), ++n) {
    const auto *entry = container_of(link, struct hostset_entry, link);
    memset(&records[n], 0, sizeof records[n]);
    memcpy(records[n].name, entry->name, strlen(entry->name));
    records[n].hits.set(entry->hits);
  }
  return hashtable_count(set->table);
}

int hostset_lookup(struct hostset *set, const char *name, size_t length) {
  if (!set || hashtable_count(set->table) == 0)
    return 0;
  // A NUL inside the name ends it for us but not for a resolver or a
  // server, which would see the bytes behind it: such a name is no entry's.
  if (memchr(name, '\0', length < HOSTNAME_MAX ? length : HOSTNAME_MAX))
    return 0;
  char key[HOSTNAME_BUFFER];
  size_t n = hostset_normalize(name, length, key);
  // The whole name, then every suffix that starts at a dot after the first
  // character: ".shop.test" and ".test" after "web.shop.test".
  for (size_t at = 0; at < n;) {
    if (struct hostset_entry *entry = hostset_find(set, key + at)) {
      entry->hits++;
      return 1;
    }
    const void *dot = memchr(key + at + 1, '.', n - at - 1);
    if (!dot)
      break;
    at = static_cast<size_t>(static_cast<const char *>(dot) - key);
  }
  return 0;
}

// ---- DNS ----

// Whether a label byte is one a host name holds: letters, digits and "-",
// and "_" of service labels. A dot would read as a label boundary once the
// labels are joined, a NUL as the end of the name, and a resolver takes
// both as bytes of the label.
static bool dns_label_byte(u8 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

int dns_question(const u8 *message, u32 length, u16 *qtype, char *buffer, u32 size) {
  *qtype = 0;
  if (size)
    buffer[0] = '\0';
  if (length < 12)
    return -1;
  u16 qdcount = static_cast<u16>(message[4] << 8 | message[5]);
  if (qdcount == 0)
    return 0;
  if (qdcount != 1)
    return -1;

  u32 pos = 12;
  u32 name = 0;  // characters of the joined name
  bool copying = size > 0;
  for (;;) {
    if (pos >= length)
      return -1;
    u32 label = message[pos];
    if (label == 0)
      break;
    // Labels are at most 63 bytes; a compression pointer (0xc0 and up)
    // reads as an over-long label.
    if (label > 63 || pos + 1 + label > length)
      return -1;
    for (u32 i = 0; i < label; ++i)
      if (!dns_label_byte(message[pos + 1 + i]))
        return -1;
    u32 at = name ? name + 1 : 0;
    copying = copying && at + label < size;
    if (copying) {
      if (name)
        buffer[name] = '.';
      memcpy(buffer + at, message + pos + 1, label);
      buffer[at + label] = '\0';
    }
    name = at + label;
    pos += 1 + label;
  }
  // The zero byte that ends the name and the query type.
  if (length - pos < 3)
    return -1;
  *qtype = static_cast<u16>(message[pos + 1] << 8 | message[pos + 2]);
  return static_cast<int>(name);
}

// ---- HTTP ----

static inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int http_find_header(const u8 *data, u32 length, const char *name) {
  const char *text = reinterpret_cast<const char *>(data);
  const void *lf = memchr(text, '\n', length);
  if (!lf)
    return -1;
  u32 end = static_cast<u32>(static_cast<const char *>(lf) - text);
  u32 line = end > 0 && text[end - 1] == '\r' ? end - 1 : end;
  // "... HTTP/1.x" with x from 0 to 2.
  if (line < 8 || memcmp(text + line - 8, "HTTP/1.", 7) != 0 || text[line - 1] < '0' || text[line - 1] > '2')
    return -1;

  const u32 namelen = static_cast<u32>(strlen(name));
  for (u32 start = end + 1; start < length;) {
    lf = memchr(text + start, '\n', length - start);
    if (!lf)
      return -1;
    end = static_cast<u32>(static_cast<const char *>(lf) - text);
    line = end > start && text[end - 1] == '\r' ? end - 1 : end;
    // The empty line ends the headers; what follows is the body.
    if (line == start)
      return -1;
    if (text[start] != ' ' && text[start] != '\t' && line - start > namelen && text[start + namelen] == ':') {
      bool same = true;
      for (u32 i = 0; i < namelen && same; ++i)
        same = lower(text[start + i]) == lower(name[i]);
      if (same) {
        u32 value = start + namelen + 1;
        while (value < end && (text[value] == ' ' || text[value] == '\t'))
          ++value;
        return static_cast<int>(value);
      }
    }
    start = end + 1;
  }
  return -1;
}

u32 host_strip_port(const char *text, u32 length) {
  u32 digits = 0;
  while (digits < length && digits <= 5 && text[length - 1 - digits] >= '0' && text[length - 1 - digits] <= '9')
    ++digits;
  if (digits > 5 || digits == length)
    return length;
  return text[length - 1 - digits] == ':' ? length - 1 - digits : length;
}

// ---- TLS ----

int tls_server_name(const u8 *data, u32 length, char *buffer, u32 size) {
  if (size)
    buffer[0] = '\0';
  if (length < 2)
    return length == 1 && data[0] != 22 ? 0 : -1;
  if (data[0] != 22 || data[1] != 3)
    return 0;
  if (length <= 5)
    return -1;
  if (data[5] != 1)
    return 0;
  if (length <= 42)
    return -1;
  if (data[9] != 3)
    return 0;

  // The handshake message: its 4-byte header and the 24-bit length it
  // announces, from byte 5, within the data.
  u32 announced = static_cast<u32>(data[6]) << 16 | static_cast<u32>(data[7]) << 8 | data[8];
  u32 end = 9 + announced < length ? 9 + announced : length;
  u32 pos = 5 + 38;  // handshake header, client version, random
  if (pos >= end)
    return -1;
  pos += 1 + data[pos];  // session id
  if (pos + 2 > end)
    return -1;
  pos += 2 + (static_cast<u32>(data[pos]) << 8 | data[pos + 1]);  // cipher suites
  if (pos + 1 > end)
    return -1;
  pos += 1 + data[pos];  // compression methods
  if (pos > end)
    return -1;
  if (end - pos < 2)
    return 0;
  pos += 2;  // extensions length

  while (end - pos >= 4) {
    u32 type = static_cast<u32>(data[pos]) << 8 | data[pos + 1];
    u32 extlen = static_cast<u32>(data[pos + 2]) << 8 | data[pos + 3];
    if (extlen > end - pos - 4)
      return 0;
    const u8 *ext = data + pos + 4;
    if (type == 0) {
      // server_name: list length, then entries {type, 16-bit length, name}.
      if (extlen <= 4)
        return -1;
      if (ext[2] != 0)
        return 0;
      u32 namelen = static_cast<u32>(ext[3]) << 8 | ext[4];
      if (namelen > extlen - 5)
        return -1;
      // A NUL would end the name early for the lookup, not for the server.
      if (memchr(ext + 5, '\0', namelen))
        return -1;
      if (size) {
        u32 copy = namelen < size - 1 ? namelen : size - 1;
        memcpy(buffer, ext + 5, copy);
        buffer[copy] = '\0';
      }
      return static_cast<int>(namelen);
    }
    pos += 4 + extlen;
  }
  return 0;
}

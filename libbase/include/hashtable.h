// Intrusive chained hash table with lazy doubling, and the hash functions
// that the tables and some other modules use.
#pragma once

#include "basetypes.h"

// ---- Hash functions: (data, length in bytes, seed) -> 32-bit hash ----
// Multi-byte groups are read most significant byte first.

// Sum of the 64-bit products of each 4-byte group with the golden ratio,
// folded to 32 bits; the cheapest of the four, used for short keys.
u32 hash_mult32(const void *data, u32 length, u32 seed);
// 32-bit FNV-1a with the seed folded into the offset basis.
u32 hash_fnv1a(const void *data, u32 length, u32 seed);
// MurmurHash3 x86_32 over big-endian blocks.
u32 hash_murmur3(const void *data, u32 length, u32 seed);
// xxHash32 over big-endian lanes and tail words.
u32 hash_xxh32(const void *data, u32 length, u32 seed);

// ---- Links ----

// Embedded in every entry. The members are ordered so that the link is 16
// bytes on 64-bit builds; code never assumes its size.
struct hashlink {
  u32 hash;               // the entry's cached hash; 0 while unlinked
  u32 offset;             // multi-link entries: position of this link in its object
  struct hashlink *next;  // next link of the bucket chain, NULL at the end; itself while unlinked
};

static inline void hashlink_init(struct hashlink *link) {
  link->hash = 0;
  link->offset = 0;
  link->next = link;
}

static inline bool hashlink_used(const struct hashlink *link) { return link->next != link; }

// Prepare the links of a multi-link entry: links[0] lies at link_offset in
// its object and link i records its own position there.
static inline void hashlinks_init(struct hashlink *links, u32 count, u32 link_offset) {
  for (u32 i = 0; i < count; ++i) {
    hashlink_init(&links[i]);
    links[i].offset = link_offset + i * static_cast<u32>(sizeof(struct hashlink));
  }
}

// ---- Callbacks ----

typedef u32 (*hashtable_hash_fn)(const void *key, u32 length, u32 seed);
// 0 when the entry's key equals the key.
typedef int (*hashtable_compare_fn)(const void *entry_key, const void *key, u32 length);
// The key to hash and compare for the key field of link number index; it may
// build a short key from a larger field into storage (length bytes).
typedef const void *(*hashtable_key_fn)(const void *field, void *storage, u32 length, u32 index);
// Called for each entry by hashtable_clear: (release data, or the object when
// there is none; the object).
typedef void (*hashtable_release_fn)(void *data, void *object);

// Default compare functions: bytes of the key length, NUL-terminated strings.
int hashtable_memcmp(const void *entry_key, const void *key, u32 length);
int hashtable_strcmp(const void *entry_key, const void *key, u32 length);

// Creation parameters (ten words).
struct hashtable_params {
  u32 initial_order;             // log2 of the initial bucket count; above 29 counts as 29
  u32 max_order;                 // log2 of the largest bucket count; same cap
  s32 key_length;                // 0 = the key length argument, -1 = NUL-terminated string, other = this length
  u32 link_stride;               // replaces a non-zero link stride argument when non-zero
  u32 seed;                      // 0 = four random bytes
  void *release_data;            // first argument of the release function
  hashtable_hash_fn hash;        // NULL = chosen by key length
  hashtable_compare_fn compare;  // required
  hashtable_key_fn key;          // optional key accessor
  hashtable_release_fn release;  // optional, called by hashtable_clear
};

extern const struct hashtable_params hashtable_fixed_params;
extern const struct hashtable_params hashtable_string_params;

// ---- Table ----

#define HASHTABLE_KEY_POINTER 0x80  // the key field holds a pointer to the string
#define HASHTABLE_CLEARING 0x40     // hashtable_clear is running
#define HASHTABLE_MAX_ORDER 29

struct hashtable {
  struct hashlink **buckets;          // chain heads
  u32 nbuckets;                       // a power of two
  u32 curfill;                        // number of linked entries
  u32 max_buckets;                    // the bucket count never exceeds this
  u32 threshold;                      // doubling starts when curfill exceeds this
  u32 key_length;                     // bytes; 0 = NUL-terminated string
  u32 link_stride;                    // multi-link tables: distance between the keys of consecutive links
  s32 key_offset;                     // position of the key field relative to the link
  u32 link_offset;                    // position of the (first) link in its object
  u32 migrate_index;                  // next old bucket to migrate; nbuckets / 2 when none is under way
  u32 seed;                           // passed to the hash function
  u8 flags;                           // HASHTABLE_KEY_POINTER, HASHTABLE_CLEARING
  u8 fast_length;                     // key length of the specialised code path, 0 = general code
  void *release_data;                 // first argument of the release function
  u8 *key_storage;                    // 2 x key length bytes for the key accessor, or NULL
  hashtable_hash_fn hashfun;
  hashtable_compare_fn compare;
  hashtable_key_fn key_fn;
  hashtable_release_fn release;
};

// A table whose key (key_length bytes, or a string when string_key is set or
// the length is 0) lies at key_offset from the link, and whose link lies at
// link_offset in its object. A string key is held in the entry when
// string_in_entry is set, else the key field is a pointer to it. A non-zero
// link_stride makes a multi-link table (see hashlinks_init). NULL params
// select the default record. NULL with errno on failure.
struct hashtable *hashtable_new(u32 key_length, u32 link_stride, int key_offset, u32 link_offset,
                                bool string_in_entry, bool string_key, const struct hashtable_params *params);
// The same for an embedded table; key_storage must hold 2 x key length bytes
// when the params have a key accessor. 0, or -1 with errno.
int __hashtable_init(struct hashtable *table, u32 key_length, u32 link_stride, int key_offset, u32 link_offset,
                     bool string_in_entry, bool string_key, void *key_storage, const struct hashtable_params *params);
// hashtable_clear, then free the buckets of an embedded table.
void hashtable_destroy(struct hashtable *table);
// hashtable_clear, then free the buckets and the table; NULL is accepted.
void hashtable_delete(struct hashtable *table);

// Link an entry; the entry with an equal key that it replaced (now unlinked
// and the caller's again), or NULL. Nothing is inserted while clearing.
struct hashlink *hashtable_insert(struct hashtable *table, struct hashlink *link);
// 1 when the entry was linked and is removed, else 0.
int hashtable_remove(struct hashtable *table, struct hashlink *link);
// Put new_link (an entry with the same key) in old_link's place.
void hashtable_replace(struct hashtable *table, struct hashlink *old_link, struct hashlink *new_link);
// The entry with this key (in the form that is hashed), or NULL.
struct hashlink *hashtable_lookup(struct hashtable *table, const void *key);
// The entry whose key equals the key of the given entry, which need not be linked.
struct hashlink *hashtable__lookup_link(struct hashtable *table, const struct hashlink *link);

static inline u32 hashtable_count(const struct hashtable *table) { return table->curfill; }
static inline bool hashtable_clearing(const struct hashtable *table) {
  return (table->flags & HASHTABLE_CLEARING) != 0;
}
static inline bool hashtable_migrating(const struct hashtable *table) {
  return table->migrate_index < table->nbuckets / 2;
}

// Walk in bucket order. Each entry is visited once while the table is not
// changed, except that the current entry may be removed once the next one
// has been fetched. A lookup during a migration may move the entry it finds
// to its new bucket, so a walk should not look up entries of its own table.
struct hashlink *hashtable_first(const struct hashtable *table);
struct hashlink *hashtable_next(const struct hashtable *table, const struct hashlink *link);

// Unlink every entry, calling the release function for each.
void hashtable_clear(struct hashtable *table);

// Worker helpers shared with the multitable.
const struct hashtable_params *hashtable__params(bool string_key, u32 key_length,
                                                 const struct hashtable_params *params);
u32 hashtable__key_length(u32 key_length, const struct hashtable_params *params);

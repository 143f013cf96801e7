#include "hashtable.h"

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "log.h"
#include "process.h"

// ---- Hash functions ----

static inline u32 load_be32(const u8 *p) {
  u32 w;
  memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little)
    w = __builtin_bswap32(w);
  return w;
}

static inline u32 mult32_step(u32 h, u32 w) {
  u64 p = static_cast<u64>(w) * 0x9e3779b9u;
  return h + static_cast<u32>(p) + static_cast<u32>(p >> 32);
}

// A tail of 1 to 3 bytes as one number, first byte most significant.
static inline u32 tail_be(const u8 *p, u32 n) {
  u32 w = 0;
  for (u32 i = 0; i < n; ++i)
    w = w << 8 | p[i];
  return w;
}

u32 hash_mult32(const void *data, u32 length, u32 seed) {
  const u8 *p = static_cast<const u8 *>(data);
  u32 h = seed;
  for (; length >= 4; p += 4, length -= 4)
    h = mult32_step(h, load_be32(p));
  if (length)
    h = mult32_step(h, tail_be(p, length));
  return h;
}

// hash_mult32 for one key length known at compile time, fully unrolled.
template <u32 N>
static u32 hash_mult32_n(const void *data, u32, u32 seed) {
  const u8 *p = static_cast<const u8 *>(data);
  u32 h = seed;
  for (u32 i = 0; i + 4 <= N; i += 4)
    h = mult32_step(h, load_be32(p + i));
  if constexpr (N % 4 != 0)
    h = mult32_step(h, tail_be(p + N / 4 * 4, N % 4));
  return h;
}

u32 hash_fnv1a(const void *data, u32 length, u32 seed) {
  const u8 *p = static_cast<const u8 *>(data);
  u32 h = seed ^ 0x811c9dc5u;
  for (u32 i = 0; i < length; ++i)
    h = (h ^ p[i]) * 16777619u;
  return h;
}

u32 hash_murmur3(const void *data, u32 length, u32 seed) {
  constexpr u32 c1 = 0xcc9e2d51u;
  constexpr u32 c2 = 0x1b873593u;
  const u8 *p = static_cast<const u8 *>(data);
  u32 h = seed;
  u32 nblocks = length / 4;
  for (u32 i = 0; i < nblocks; ++i, p += 4) {
    u32 k = load_be32(p);
    k *= c1;
    k = std::rotl(k, 15);
    k *= c2;
    h ^= k;
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  u32 k = 0;
  switch (length & 3) {
    case 3:
      k ^= static_cast<u32>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<u32>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= p[0];
      k *= c1;
      k = std::rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= length;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

static constexpr u32 XXH_P1 = 2654435761u;
static constexpr u32 XXH_P2 = 2246822519u;
static constexpr u32 XXH_P3 = 3266489917u;
static constexpr u32 XXH_P4 = 668265263u;
static constexpr u32 XXH_P5 = 374761393u;

static inline u32 xxh32_round(u32 acc, u32 input) {
  acc += input * XXH_P2;
  acc = std::rotl(acc, 13);
  return acc * XXH_P1;
}

u32 hash_xxh32(const void *data, u32 length, u32 seed) {
  const u8 *p = static_cast<const u8 *>(data);
  const u8 *end = p + length;
  u32 h;
  if (length >= 16) {
    u32 v1 = seed + XXH_P1 + XXH_P2;
    u32 v2 = seed + XXH_P2;
    u32 v3 = seed;
    u32 v4 = seed - XXH_P1;
    for (; end - p >= 16; p += 16) {
      v1 = xxh32_round(v1, load_be32(p));
      v2 = xxh32_round(v2, load_be32(p + 4));
      v3 = xxh32_round(v3, load_be32(p + 8));
      v4 = xxh32_round(v4, load_be32(p + 12));
    }
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
  } else {
    h = seed + XXH_P5;
  }
  h += length;
  for (; end - p >= 4; p += 4) {
    h += load_be32(p) * XXH_P3;
    h = std::rotl(h, 17) * XXH_P4;
  }
  for (; p < end; ++p) {
    h += *p * XXH_P5;
    h = std::rotl(h, 11) * XXH_P1;
  }
  h ^= h >> 15;
  h *= XXH_P2;
  h ^= h >> 13;
  h *= XXH_P3;
  h ^= h >> 16;
  return h;
}

// Key lengths that get an unrolled form of hash_mult32.
static constexpr struct {
  u32 length;
  hashtable_hash_fn hash;
} hash_unrolled[] = {
    {2, hash_mult32_n<2>},   {4, hash_mult32_n<4>},   {6, hash_mult32_n<6>},   {8, hash_mult32_n<8>},
    {10, hash_mult32_n<10>}, {12, hash_mult32_n<12>}, {16, hash_mult32_n<16>},
};

// Default hash function for a key length (0: strings).
static hashtable_hash_fn hashtable__choose(u32 key_length) {
  for (const auto &row : hash_unrolled)
    if (row.length == key_length)
      return row.hash;
  return key_length < 32 ? hash_mult32 : hash_xxh32;
}

// ---- Parameters ----

int hashtable_memcmp(const void *entry_key, const void *key, u32 length) { return memcmp(entry_key, key, length); }

int hashtable_strcmp(const void *entry_key, const void *key, u32) {
  return strcmp(static_cast<const char *>(entry_key), static_cast<const char *>(key));
}

const struct hashtable_params hashtable_fixed_params = {
    6, 32, 0, 0, 0, nullptr, nullptr, hashtable_memcmp, nullptr, nullptr,
};
const struct hashtable_params hashtable_string_params = {
    6, 32, -1, 0, 0, nullptr, nullptr, hashtable_strcmp, nullptr, nullptr,
};

// The record in force: the caller's, else the default for the key kind (a
// fixed key of length 0 is a string key).
const struct hashtable_params *hashtable__params(bool string_key, u32 key_length,
                                                 const struct hashtable_params *params) {
  if (params)
    return params;
  return string_key || key_length == 0 ? &hashtable_string_params : &hashtable_fixed_params;
}

u32 hashtable__key_length(u32 key_length, const struct hashtable_params *params) {
  if (params->key_length == -1)
    return 0;
  if (params->key_length != 0)
    return static_cast<u32>(params->key_length);
  return key_length;
}

// ---- Set-up and teardown ----

int __hashtable_init(struct hashtable *table, u32 key_length, u32 link_stride, int key_offset, u32 link_offset,
                     bool string_in_entry, bool string_key, void *key_storage, const struct hashtable_params *params) {
  memset(table, 0, sizeof *table);
  const struct hashtable_params *p = hashtable__params(string_key, key_length, params);
  if (p->initial_order > p->max_order || !p->compare) {
    errno = EINVAL;
    return -1;
  }
  u32 initial = p->initial_order < HASHTABLE_MAX_ORDER ? p->initial_order : HASHTABLE_MAX_ORDER;
  u32 maximum = p->max_order < HASHTABLE_MAX_ORDER ? p->max_order : HASHTABLE_MAX_ORDER;

  table->key_length = hashtable__key_length(key_length, p);
  if (table->key_length == 0 && !string_in_entry)
    table->flags |= HASHTABLE_KEY_POINTER;
  table->link_stride = link_stride && p->link_stride ? p->link_stride : link_stride;
  table->key_offset = key_offset;
  table->link_offset = link_offset;

  table->seed = p->seed;
  if (table->seed == 0 && random_bytes(&table->seed, sizeof table->seed) < 0)
    return -1;

  u32 nbuckets = 1u << initial;
  table->buckets = static_cast<struct hashlink **>(calloc(nbuckets, sizeof *table->buckets));
  if (!table->buckets) {
    log_nomem(MOD_LIBBASE);
    errno = ENOMEM;
    return -1;
  }
  table->hashfun = p->hash ? p->hash : hashtable__choose(table->key_length);
  assert(table->hashfun);
  if (!p->hash && p->compare == hashtable_memcmp && !p->key && table->link_stride == 0)
    for (const auto &row : hash_unrolled)
      if (row.length == table->key_length)
        table->fast_length = static_cast<u8>(row.length);

  table->nbuckets = nbuckets;
  table->max_buckets = 1u << maximum;
  table->threshold = static_cast<u32>(3 * static_cast<u64>(nbuckets) / 4);
  table->migrate_index = nbuckets / 2;
  table->curfill = 0;
  table->release_data = p->release_data;
  table->key_storage = p->key ? static_cast<u8 *>(key_storage) : nullptr;
  table->compare = p->compare;
  table->key_fn = p->key;
  table->release = p->release;
  return 0;
}

struct hashtable *hashtable_new(u32 key_length, u32 link_stride, int key_offset, u32 link_offset,
                                bool string_in_entry, bool string_key, const struct hashtable_params *params) {
  const struct hashtable_params *p = hashtable__params(string_key, key_length, params);
  size_t storage = p->key && p->key_length != -1 ? 2 * static_cast<size_t>(hashtable__key_length(key_length, p)) : 0;
  auto *table = static_cast<struct hashtable *>(malloc(sizeof(struct hashtable) + storage));
  if (!table) {
    log_nomem(MOD_LIBBASE);
    errno = ENOMEM;
    return nullptr;
  }
  if (__hashtable_init(table, key_length, link_stride, key_offset, link_offset, string_in_entry, string_key,
                       storage ? reinterpret_cast<u8 *>(table + 1) : nullptr, params) < 0) {
    free(table);
    return nullptr;
  }
  return table;
}

void hashtable_destroy(struct hashtable *table) {
  hashtable_clear(table);
  free(table->buckets);
  table->buckets = nullptr;
  table->nbuckets = 0;
  table->migrate_index = 0;
}

void hashtable_delete(struct hashtable *table) {
  if (!table)
    return;
  hashtable_destroy(table);
  free(table);
}

// ---- Keys and chains ----

// The key of a linked or unlinked entry; an accessor builds it in storage.
static inline const void *hashtable__entry_key(const struct hashtable *table, const struct hashlink *link,
                                               u8 *storage) {
  const char *field = reinterpret_cast<const char *>(link) + table->key_offset;
  u32 index = 0;
  if (table->link_stride) {
    // Link i sits i links after link 0 and its key i strides after key 0.
    index = (link->offset - table->link_offset) / static_cast<u32>(sizeof(struct hashlink));
    field += static_cast<ptrdiff_t>(index) *
             (static_cast<ptrdiff_t>(table->link_stride) - static_cast<ptrdiff_t>(sizeof(struct hashlink)));
  }
  if (table->key_fn)
    return table->key_fn(field, storage, table->key_length, index);
  if (table->flags & HASHTABLE_KEY_POINTER) {
    const char *string;
    memcpy(&string, field, sizeof string);
    return string;
  }
  return field;
}

static inline u32 hashtable__length(const struct hashtable *table, const void *key) {
  return table->key_length ? table->key_length : static_cast<u32>(strlen(static_cast<const char *>(key)));
}

// Storage halves: the key being inserted or looked up, the key compared.
static inline u8 *hashtable__own_key(const struct hashtable *table) { return table->key_storage; }
static inline u8 *hashtable__other_key(const struct hashtable *table) {
  return table->key_storage ? table->key_storage + table->key_length : nullptr;
}

// During a migration, the old bucket that may still hold an entry of this
// hash: its bucket of the half size, when that differs from its current one
// and has not been split yet.
static inline bool hashtable__old_bucket(const struct hashtable *table, u32 hash, u32 *old) {
  if (!hashtable_migrating(table))
    return false;
  u32 h = hash & (table->nbuckets / 2 - 1);
  if (h < table->migrate_index || h == (hash & (table->nbuckets - 1)))
    return false;
  *old = h;
  return true;
}

// Tables with a fixed key of one of the unrolled lengths, the default hash
// and a bytewise compare run specialised code (N = the key length); all
// others the general code (N = 0). Both compute the same.
template <u32 N>
static inline u32 hashtable__hash(const struct hashtable *table, const void *key, u32 length) {
  if constexpr (N != 0)
    return hash_mult32_n<N>(key, N, table->seed);
  else
    return table->hashfun(key, length, table->seed);
}

// The chain pointer that holds the entry with this key in bucket b, or NULL.
template <u32 N>
static inline struct hashlink **hashtable__find(const struct hashtable *table, u32 b, const void *key, u32 length,
                                                u32 hash) {
  for (struct hashlink **pp = &table->buckets[b]; *pp; pp = &(*pp)->next) {
    const struct hashlink *p = *pp;
    if (p->hash != hash)
      continue;
    if constexpr (N != 0) {
      if (memcmp(reinterpret_cast<const char *>(p) + table->key_offset, key, N) == 0)
        return pp;
    } else if (table->compare(hashtable__entry_key(table, p, hashtable__other_key(table)), key, length) == 0) {
      return pp;
    }
  }
  return nullptr;
}

// Call f with the key length of the specialised code as a constant.
template <typename F>
static inline auto hashtable__dispatch(const struct hashtable *table, F &&f) {
  switch (table->fast_length) {
    case 2: return f(std::integral_constant<u32, 2>{});
    case 4: return f(std::integral_constant<u32, 4>{});
    case 6: return f(std::integral_constant<u32, 6>{});
    case 8: return f(std::integral_constant<u32, 8>{});
    case 10: return f(std::integral_constant<u32, 10>{});
    case 12: return f(std::integral_constant<u32, 12>{});
    case 16: return f(std::integral_constant<u32, 16>{});
    default: return f(std::integral_constant<u32, 0>{});
  }
}

// The chain pointer that holds this link, looked for in its current bucket
// and, during a migration, in its old bucket; or NULL.
static inline struct hashlink **hashtable__find_link(const struct hashtable *table, const struct hashlink *link) {
  u32 b = link->hash & (table->nbuckets - 1);
  for (struct hashlink **pp = &table->buckets[b]; *pp; pp = &(*pp)->next)
    if (*pp == link)
      return pp;
  u32 h;
  if (hashtable__old_bucket(table, link->hash, &h))
    for (struct hashlink **pp = &table->buckets[h]; *pp; pp = &(*pp)->next)
      if (*pp == link)
        return pp;
  return nullptr;
}

static inline void hashtable__unhash(struct hashlink *link) {
  link->hash = 0;
  link->next = link;
}

// One migration step: split the next old bucket between its index and the
// index half the table higher.
static void hashtable__migrate(struct hashtable *table) {
  u32 mask = table->nbuckets - 1;
  struct hashlink *p = table->buckets[table->migrate_index];
  table->buckets[table->migrate_index] = nullptr;
  while (p) {
    struct hashlink *next = p->next;
    struct hashlink **head = &table->buckets[p->hash & mask];
    p->next = *head;
    *head = p;
    p = next;
  }
  table->migrate_index++;
}

// Double the bucket array and start migrating; without memory the table
// stays as it is and tries again at a later insert.
static void hashtable__grow(struct hashtable *table) {
  u32 n = table->nbuckets;
  auto *buckets =
      static_cast<struct hashlink **>(realloc(table->buckets, 2 * static_cast<size_t>(n) * sizeof *table->buckets));
  if (!buckets)
    return;
  memset(buckets + n, 0, n * sizeof *buckets);
  table->buckets = buckets;
  table->nbuckets = 2 * n;
  table->threshold = static_cast<u32>(3 * static_cast<u64>(table->nbuckets) / 4);
  table->migrate_index = 0;
}

// ---- Operations ----

template <u32 N>
static struct hashlink *hashtable__insert(struct hashtable *table, struct hashlink *link) {
  const void *key = N ? reinterpret_cast<const char *>(link) + table->key_offset
                      : hashtable__entry_key(table, link, hashtable__own_key(table));
  u32 length = N ? N : hashtable__length(table, key);
  u32 hash = hashtable__hash<N>(table, key, length);
  u32 b = hash & (table->nbuckets - 1);

  struct hashlink **pp = hashtable__find<N>(table, b, key, length, hash);
  u32 h;
  if (!pp && hashtable__old_bucket(table, hash, &h))
    pp = hashtable__find<N>(table, h, key, length, hash);
  struct hashlink *old = nullptr;
  if (pp) {
    old = *pp;
    if (old == link)
      return nullptr;  // already linked under this key
    *pp = old->next;
    hashtable__unhash(old);
  }

  link->hash = hash;
  link->next = table->buckets[b];
  table->buckets[b] = link;
  if (!old)
    table->curfill++;

  if (table->curfill > table->threshold && table->nbuckets < table->max_buckets && !hashtable_migrating(table))
    hashtable__grow(table);
  // Two steps per insert, as removals take none (below): a migration ends
  // after nbuckets / 4 inserts, before the next doubling is due.
  for (int step = 0; step < 2 && hashtable_migrating(table); ++step)
    hashtable__migrate(table);
  return old;
}

struct hashlink *hashtable_insert(struct hashtable *table, struct hashlink *link) {
  if (hashtable_clearing(table))
    return nullptr;
  return hashtable__dispatch(table, [&](auto n) { return hashtable__insert<decltype(n)::value>(table, link); });
}

// Removal takes no migration step: a walk that removes the entry it stands
// on would otherwise see buckets ahead of it reshuffled and skip or repeat
// entries. Inserts finish a migration.
int hashtable_remove(struct hashtable *table, struct hashlink *link) {
  if (!hashlink_used(link))
    return 0;
  struct hashlink **pp = hashtable__find_link(table, link);
  if (!pp)
    return 0;
  *pp = link->next;
  hashtable__unhash(link);
  table->curfill--;
  return 1;
}

void hashtable_replace(struct hashtable *table, struct hashlink *old_link, struct hashlink *new_link) {
  if (!hashlink_used(old_link) || old_link == new_link)
    return;
  struct hashlink **pp = hashtable__find_link(table, old_link);
  if (!pp)
    return;
  new_link->hash = old_link->hash;
  new_link->next = old_link->next;
  *pp = new_link;
  hashtable__unhash(old_link);
}

template <u32 N>
static struct hashlink *hashtable__lookup(struct hashtable *table, const void *key) {
  u32 length = N ? N : hashtable__length(table, key);
  u32 hash = hashtable__hash<N>(table, key, length);
  u32 b = hash & (table->nbuckets - 1);
  struct hashlink **pp = hashtable__find<N>(table, b, key, length, hash);
  if (pp)
    return *pp;
  u32 h;
  if (!hashtable__old_bucket(table, hash, &h) || !(pp = hashtable__find<N>(table, h, key, length, hash)))
    return nullptr;
  // Not migrated yet: move it to its bucket of the new size.
  struct hashlink *p = *pp;
  if (!hashtable_clearing(table)) {
    *pp = p->next;
    p->next = table->buckets[b];
    table->buckets[b] = p;
  }
  return p;
}

struct hashlink *hashtable_lookup(struct hashtable *table, const void *key) {
  return hashtable__dispatch(table, [&](auto n) { return hashtable__lookup<decltype(n)::value>(table, key); });
}

struct hashlink *hashtable__lookup_link(struct hashtable *table, const struct hashlink *link) {
  return hashtable__lookup<0>(table, hashtable__entry_key(table, link, hashtable__own_key(table)));
}

static struct hashlink *hashtable__first_from(const struct hashtable *table, u32 b) {
  for (; b < table->nbuckets; ++b)
    if (table->buckets[b])
      return table->buckets[b];
  return nullptr;
}

struct hashlink *hashtable_first(const struct hashtable *table) { return hashtable__first_from(table, 0); }

struct hashlink *hashtable_next(const struct hashtable *table, const struct hashlink *link) {
  if (link->next)
    return link->next;
  // End of a chain: find the bucket that holds it. During a migration that
  // is its current bucket only when it ends that bucket's chain.
  u32 b = link->hash & (table->nbuckets - 1);
  u32 h;
  if (hashtable__old_bucket(table, link->hash, &h)) {
    const struct hashlink *p = table->buckets[b];
    while (p && p->next)
      p = p->next;
    if (p != link)
      b = h;
  }
  return hashtable__first_from(table, b + 1);
}

void hashtable_clear(struct hashtable *table) {
  table->flags |= HASHTABLE_CLEARING;
  for (u32 b = 0; b < table->nbuckets && table->curfill > 0; ++b) {
    struct hashlink *p;
    while (table->curfill > 0 && (p = table->buckets[b])) {
      table->buckets[b] = p->next;
      hashtable__unhash(p);
      table->curfill--;
      if (table->release) {
        void *object = reinterpret_cast<char *>(p) - (table->link_stride ? p->offset : table->link_offset);
        table->release(table->release_data ? table->release_data : object, object);
      }
    }
  }
  assert(table->curfill == 0);
  table->migrate_index = table->nbuckets / 2;
  table->flags &= ~HASHTABLE_CLEARING;
}

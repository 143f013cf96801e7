/*
 * Carves allocations out of one malloc block by advancing an offset; they are released together,
 * by a reset or by freeing the pool. The copying helpers go through radius_pool_alloc, which
 * counts demand in needed even when it refuses. A builder that got NULL should finish its pass so
 * that needed is complete, call radius_pool_grow and start over, dropping pointers from the
 * earlier pass.
 */
#include "aaa/radius_pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

static inline u32 radius_pool__round(u32 n) { return (n + 3u) & ~3u; }

struct radius_pool *radius_pool_new(u32 capacity) {
  if (capacity > 0x7ffffff0u) {
    errno = ENOMEM;
    return nullptr;
  }
  capacity = radius_pool__round(capacity);
  auto *pool = static_cast<struct radius_pool *>(malloc(sizeof(struct radius_pool) + capacity));
  if (!pool) {
    errno = ENOMEM;
    return nullptr;
  }
  pool->capacity = capacity;
  pool->used = 0;
  pool->needed = 0;
  return pool;
}

void radius_pool_free(struct radius_pool *pool) { free(pool); }

void radius_pool_reset(struct radius_pool *pool) {
  pool->used = 0;
  pool->needed = 0;
}

// With capacity 8, requests of 5 and 6 bytes leave used at 8 and needed at 16, so the pool grows
// to 16. On failure needed keeps its value.
struct radius_pool *radius_pool_grow(struct radius_pool *pool) {
  u32 capacity = radius_pool__round(pool->needed);
  if (capacity <= pool->capacity) {
    radius_pool_reset(pool);
    return pool;
  }
  auto *grown = static_cast<struct radius_pool *>(realloc(pool, sizeof(struct radius_pool) + capacity));
  if (!grown) {
    errno = ENOMEM;
    return nullptr;
  }
  grown->capacity = capacity;
  radius_pool_reset(grown);
  return grown;
}

void *radius_pool_alloc(struct radius_pool *pool, u32 n) {
  u32 rounded = radius_pool__round(n);
  // needed saturates rather than wrap, so a huge request can never look small.
  pool->needed = pool->needed > 0xfffffff0u - rounded ? 0xfffffff0u : pool->needed + rounded;
  // Testing the unrounded n is enough: used and capacity are multiples of 4, so where 5 bytes fit,
  // 8 do too. The first test keeps capacity - n from wrapping.
  if (n > pool->capacity || pool->used > pool->capacity - n)
    return nullptr;
  void *storage = pool->storage + pool->used;
  pool->used += rounded;
  return storage;
}

void *radius_pool_copy(struct radius_pool *pool, const void *bytes, u32 n) {
  void *storage = radius_pool_alloc(pool, n);
  if (storage && n)
    memcpy(storage, bytes, n);
  return storage;
}

char *radius_pool_strndup(struct radius_pool *pool, const char *text, u32 n) {
  u32 length = static_cast<u32>(strnlen(text, n));
  auto *copy = static_cast<char *>(radius_pool_alloc(pool, length + 1));
  if (copy) {
    memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

char *radius_pool_strdup(struct radius_pool *pool, const char *text) {
  return radius_pool_strndup(pool, text, 0xffffffffu);
}

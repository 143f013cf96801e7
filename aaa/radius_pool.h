// String pools: the storage of one authorization record's texts, rules and
// copied attributes. Allocation never writes past the capacity: a request
// that does not fit returns NULL and is still added to `needed`, so that a
// builder that ran out can grow the pool to exactly what it needs and build
// again from the start.
#pragma once

#include <cstddef>

#include "basetypes.h"

struct radius_pool {
  u32 capacity;  // bytes of storage
  u32 used;      // bytes handed out, each request rounded up to 4
  u32 needed;    // bytes asked for since the last reset, rounded alike
  u8 storage[];   // 4-byte aligned; every allocation is a multiple of 4
};
static_assert(offsetof(struct radius_pool, storage) == 12);

// A pool of capacity bytes (rounded up to 4), or NULL with errno.
struct radius_pool *radius_pool_new(u32 capacity);
void radius_pool_free(struct radius_pool *pool);
// Forget the contents.
void radius_pool_reset(struct radius_pool *pool);
// A pool of at least `needed` bytes (rounded up to 4), empty: the same pool
// when it is large enough, a reallocated one, or NULL (the old pool stays
// valid) when memory is exhausted.
struct radius_pool *radius_pool_grow(struct radius_pool *pool);

// n bytes of storage, or NULL when they do not fit.
void *radius_pool_alloc(struct radius_pool *pool, u32 n);
// A copy of n bytes, or NULL.
void *radius_pool_copy(struct radius_pool *pool, const void *bytes, u32 n);
// A copy of at most n characters of text (stopping at a terminator) with a
// terminator, or NULL.
char *radius_pool_strndup(struct radius_pool *pool, const char *text, u32 n);
char *radius_pool_strdup(struct radius_pool *pool, const char *text);

static inline u32 radius_pool_used(const struct radius_pool *pool) { return pool->used; }
static inline u32 radius_pool_needed(const struct radius_pool *pool) { return pool->needed; }
// True when every request since the last reset was served.
static inline bool radius_pool_fits(const struct radius_pool *pool) { return pool->used == pool->needed; }

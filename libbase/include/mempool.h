// Pools of fixed-size objects handed out from large blocks and taken back on
// a free list, so that the data path never calls the general allocator per
// object. Blocks come from malloc, anonymous maps (optionally huge pages) or
// a shared memory file that the other processes of the fabric map. Every pool
// is entered in a process-wide registry; its first 80 bytes are the public
// record of the Get-Mempool and Dump-Mempools replies.
#pragma once

#include <cstring>

#include "array.h"
#include "basetypes.h"
#include "list.h"

// Pool flags (struct mempool_config, struct mempool_mib).
constexpr u32 MEMPOOL_F_MMAP = 0x01;    // blocks are memory maps (else malloc)
constexpr u32 MEMPOOL_F_HUGE = 0x02;    // blocks are mapped with huge pages where possible
constexpr u32 MEMPOOL_F_SINGLE = 0x04;  // one block allocated at creation; the pool cannot grow
constexpr u32 MEMPOOL_F_SHARED = 0x08;  // the block lives in a shared memory file (memfd)
constexpr u32 MEMPOOL_F_TRACK = 0x10;   // allocation-site tracking

// Size of the link in front of every block of a multi-block pool.
constexpr u32 MEMPOOL_BLOCK_HEADER = 8;
// Bytes of blocks that mempool_trim keeps by default (mempool_set_lowwater).
constexpr u32 MEMPOOL_LOWWATER = 2u << 20;

// What to build; NULL stands for {"", MEMPOOL_F_MMAP, 16384}.
struct mempool_config {
  char name[32];   // pool name; empty = generated from the caller's file and the type
  u32 flags;       // MEMPOOL_F_*
  u32 block_size;  // bytes that one block should hold (single block: the whole pool)
};

// Public record, copied unchanged in host byte order into control replies.
struct mempool_mib {
  char memName[32];      // NUL-terminated
  u32 memFlags;          // MEMPOOL_F_* after adjustment at creation
  u32 memObjectSize;     // bytes per object
  u32 memBlockSize;      // bytes per block
  u32 memPoolSize;       // bytes in all blocks
  u32 memPageSize;       // system page size
  s32 memHugeSize;       // huge page size, -1 when unknown
  u32 memBlockObjects;   // objects per block
  u32 memTotalObjects;   // objects in all blocks
  u32 memUsedObjects;    // objects handed out (mempool_used)
  u32 memMmapPages;      // pages mapped as normal pages
  u32 memHugePages;      // huge pages mapped
  u32 memMallocBytes;    // bytes obtained from malloc
};
static_assert(sizeof(struct mempool_mib) == 80);
static_assert(offsetof(struct mempool_mib, memFlags) == 32);
static_assert(offsetof(struct mempool_mib, memObjectSize) == 36);
static_assert(offsetof(struct mempool_mib, memBlockSize) == 40);
static_assert(offsetof(struct mempool_mib, memPoolSize) == 44);
static_assert(offsetof(struct mempool_mib, memPageSize) == 48);
static_assert(offsetof(struct mempool_mib, memHugeSize) == 52);
static_assert(offsetof(struct mempool_mib, memBlockObjects) == 56);
static_assert(offsetof(struct mempool_mib, memTotalObjects) == 60);
static_assert(offsetof(struct mempool_mib, memUsedObjects) == 64);
static_assert(offsetof(struct mempool_mib, memMmapPages) == 68);
static_assert(offsetof(struct mempool_mib, memHugePages) == 72);
static_assert(offsetof(struct mempool_mib, memMallocBytes) == 76);

// Allocation counts of one source line, sorted by file name and line; also
// returned raw by Get-Mempool.
struct mempool_site {
  char file[32];          // the last 31 characters of the source file name
  u32 line;               // source line
  u32 memAllocCount;      // objects allocated here
  u32 memReleaseCount;    // of those, objects released again
};
static_assert(sizeof(struct mempool_site) == 44);
static_assert(offsetof(struct mempool_site, line) == 32);
static_assert(offsetof(struct mempool_site, memAllocCount) == 36);
static_assert(offsetof(struct mempool_site, memReleaseCount) == 40);

struct mempool {
  struct mempool_mib mib;      // the public record; must stay first
  struct mempool *_buffers;    // buffer pool of a packet pool, or NULL
  void *_free;                 // free list; each free object's first word links to the next
  void *_blocks;               // newest (current) block; a block's first word links to the previous
  struct list _link;           // in the registry, in creation order
  struct array _sites;         // struct mempool_site, sorted by file and line
  struct array _objects;       // live objects with their site, sorted by address
  u32 _next;                   // index of the next unused object in the current block
  u32 _header;                 // bytes in front of the objects of a block (0 or 8)
  u32 _refcount;               // 1 at creation; destroyed at 0
  u32 _headroom;               // packet pools: headroom of a new packet
  u32 _tailroom;               // packet pools: minimum tailroom of a new packet
  u32 _bufsize;                // packet pools: bytes per packet buffer
  int _fd;                     // shared memory file, -1 when none
  u32 _lowwater;               // bytes of blocks that mempool_trim keeps
};
static_assert(offsetof(struct mempool, mib) == 0);

// Create a pool of objects of object_size bytes. type_name ("struct foo") and
// the caller's position name the pool when the config gives no name.
struct mempool *mempool_new(u32 object_size, const struct mempool_config *config, const char *type_name,
                            const char *file = __builtin_FILE(), u32 line = __builtin_LINE());
// Drop one reference; the last one destroys the pool. NULL is ignored.
void mempool_delete(struct mempool *pool);

// Slow paths behind the inline allocation and release.
void *mempool_alloc__(struct mempool *pool, const char *file, u32 line);
void mempool_release__(struct mempool *pool, void *object, const char *file, u32 line);

// An object, or NULL with errno ENOMEM.
static inline void *mempool_alloc(struct mempool *pool, const char *file = __builtin_FILE(),
                                  u32 line = __builtin_LINE()) {
  void *object = pool->_free;
  if (likely(object != nullptr && !(pool->mib.memFlags & MEMPOOL_F_TRACK))) {
    memcpy(&pool->_free, object, sizeof(void *));
    pool->mib.memUsedObjects++;
    return object;
  }
  return mempool_alloc__(pool, file, line);
}

// The same, zero-filled.
static inline void *mempool_zalloc(struct mempool *pool, const char *file = __builtin_FILE(),
                                   u32 line = __builtin_LINE()) {
  void *object = mempool_alloc(pool, file, line);
  if (object)
    memset(object, 0, pool->mib.memObjectSize);
  return object;
}

// Give an object back to the pool that handed it out; NULL is ignored.
static inline void mempool_release_meta(struct mempool *pool, void *object, const char *file = __builtin_FILE(),
                                        u32 line = __builtin_LINE()) {
  if (object == nullptr)
    return;
  if (likely(!(pool->mib.memFlags & MEMPOOL_F_TRACK))) {
    memcpy(object, &pool->_free, sizeof(void *));
    pool->_free = object;
    pool->mib.memUsedObjects--;
    return;
  }
  mempool_release__(pool, object, file, line);
}

// Memory after a burst: give back the blocks whose objects are all free,
// as long as at least the low-water mark's bytes of blocks stay; the bytes
// given back. The owner calls it now and then (the daemon once a second),
// off the packet path: it walks the free list. Indices (mempool_index_of)
// of the blocks newer than one given back move down. Single-block and
// shared pools never change.
u32 mempool_trim(struct mempool *pool);
// The low-water mark in bytes, MEMPOOL_LOWWATER at creation.
void mempool_set_lowwater(struct mempool *pool, u32 bytes);

static inline u32 mempool_used(const struct mempool *pool) { return pool->mib.memUsedObjects; }

// Index of the object (or of the object that contains the address) in the
// pool's storage, counting the oldest block first; -1 when it is not inside.
s64 mempool_index_of(const struct mempool *pool, const void *object);
// The object at an index, or NULL.
void *mempool_lookup(const struct mempool *pool, u32 index);

static inline struct mempool *mempool_getbuffers(const struct mempool *pool) { return pool->_buffers; }
static inline int mempool_getfd(const struct mempool *pool) { return pool->_fd; }

// The registry: pools in creation order.
struct mempool *mempool_first();
struct mempool *mempool_next(const struct mempool *pool);

// Number of site records; at most max of them are copied to out.
u32 mempool_getsites(const struct mempool *pool, struct mempool_site *out, u32 max);

#include "mempool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "process.h"
#include "text.h"

// Process-wide list of pools in creation order; set up on first use.
static struct list mempool_registry;

// Report a failed check as a failed assertion does, and stop.
[[noreturn]] static void mempool_check_failed(const char *assertion, const char *file, unsigned line,
                                              const char *function) {
  fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line, function,
          assertion);
  abort();
}

// A check that stops the process whatever the build type: tracking exists to
// catch misuse, so it must not be compiled out.
#define MEMPOOL_CHECK(expr) \
  ((expr) ? static_cast<void>(0) : mempool_check_failed(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// Live object and where it was allocated (the tracking object array).
struct mempool_object {
  const void *object;
  char file[32];
  u32 line;
};

static void registry_init() {
  if (list_isnull(&mempool_registry))
    list_init(&mempool_registry);
}

static bool mempool_single(const struct mempool *pool) { return (pool->mib.memFlags & MEMPOOL_F_SINGLE) != 0; }

// The site key of a source position: a long file name keeps its last 31
// characters.
static void site_key(struct mempool_site *key, const char *file, u32 line) {
  memset(key, 0, sizeof *key);
  if (!file)
    file = "";
  size_t n = strlen(file);
  const char *tail = n > sizeof key->file - 1 ? file + (n - (sizeof key->file - 1)) : file;
  strlcpy(key->file, tail, sizeof key->file);
  key->line = line;
}

static int site_compare(const void *key, const void *element) {
  const auto *a = static_cast<const struct mempool_site *>(key);
  const auto *b = static_cast<const struct mempool_site *>(element);
  int c = strcmp(a->file, b->file);
  if (c)
    return c;
  return a->line < b->line ? -1 : a->line > b->line;
}

static int object_compare(const void *key, const void *element) {
  auto a = reinterpret_cast<uintptr_t>(static_cast<const struct mempool_object *>(key)->object);
  auto b = reinterpret_cast<uintptr_t>(static_cast<const struct mempool_object *>(element)->object);
  return a < b ? -1 : a > b;
}

// Index of the element equal to key in a sorted array, or -1.
static s64 array_find(const struct array *ary, const void *key, bsearch_compare_fn compare) {
  u32 lo = 0, hi = ary->length;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    int c = compare(key, array_get(ary, mid));
    if (c == 0)
      return mid;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

// Insert key in sorted position: the element, or NULL when the array cannot grow.
static void *array_insert(struct array *ary, const void *key, bsearch_compare_fn compare) {
  if (ary->capacity < static_cast<u64>(ary->length + 1) * ary->element_size && array_grow(ary, ary->length + 1) < 0)
    return nullptr;
  void *element = binsert(key, ary->_buffer, ary->length, ary->element_size, compare);
  if (element)
    ary->length++;
  return element;
}

// Map or allocate one block and account for it; NULL when none can be had.
static void *mempool_block_alloc(struct mempool *pool) {
  struct mempool_mib *mib = &pool->mib;
  size_t size = mib->memBlockSize;
  if (static_cast<u64>(mib->memPoolSize) + size > UINT32_MAX ||
      static_cast<u64>(mib->memTotalObjects) + mib->memBlockObjects > UINT32_MAX)
    return nullptr;  // the record's 32-bit counters are the limit of a pool
  void *block;
  if (mib->memFlags & MEMPOOL_F_MMAP) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    off_t offset = 0;
    if (pool->_fd >= 0) {
      offset = mib->memPoolSize;
      if (ftruncate(pool->_fd, offset + static_cast<off_t>(size)) < 0)
        return nullptr;
      flags = MAP_SHARED;
    }
    block = MAP_FAILED;
    if (mib->memFlags & MEMPOOL_F_HUGE) {
      block = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags | MAP_HUGETLB, pool->_fd, offset);
      if (block != MAP_FAILED)
        mib->memHugePages += static_cast<u32>(size / static_cast<u32>(mib->memHugeSize));
    }
    if (block == MAP_FAILED) {
      block = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, pool->_fd, offset);
      if (block == MAP_FAILED)
        return nullptr;
      mib->memMmapPages += static_cast<u32>(size / mib->memPageSize);
    }
  } else {
    block = malloc(size);
    if (!block)
      return nullptr;
    mib->memMallocBytes += static_cast<u32>(size);
  }
  mib->memPoolSize += static_cast<u32>(size);
  mib->memTotalObjects += mib->memBlockObjects;
  return block;
}

static void mempool_block_free(struct mempool *pool, void *block) {
  if (pool->mib.memFlags & MEMPOOL_F_MMAP)
    munmap(block, pool->mib.memBlockSize);
  else
    free(block);
}

// Empty the free list and the tracking arrays. A single block is kept and
// restarts at object 0; a multi-block pool gives all its blocks back.
static void mempool_reset(struct mempool *pool) {
  struct mempool_mib *mib = &pool->mib;
  if (!mempool_single(pool)) {
    void *block = pool->_blocks;
    while (block) {
      void *prev;
      memcpy(&prev, block, sizeof prev);
      mempool_block_free(pool, block);
      block = prev;
    }
    pool->_blocks = nullptr;
    mib->memPoolSize = 0;
    mib->memTotalObjects = 0;
    mib->memMmapPages = 0;
    mib->memHugePages = 0;
    mib->memMallocBytes = 0;
  }
  pool->_next = 0;
  pool->_free = nullptr;
  mib->memUsedObjects = 0;
  pool->_sites.length = 0;
  pool->_objects.length = 0;
}

// The generated name: "file:type" without "struct " and blanks, or "file:line";
// at most 31 characters.
static void mempool_name(char *name, const char *type_name, const char *file, u32 line) {
  char suffix[32];
  if (type_name) {
    if (strncmp(type_name, "struct ", 7) == 0)
      type_name += 7;
    u32 n = 0;
    for (const char *c = type_name; *c && n < sizeof suffix - 1; c++)
      if (*c != ' ' && *c != '\t')
        suffix[n++] = *c;
    suffix[n] = '\0';
  } else {
    snprintf(suffix, sizeof suffix, "%zu", static_cast<size_t>(line));
  }
  name[0] = '\0';
  strlcat(name, path_basename(file ? file : ""), 32);
  strlcat(name, ":", 32);
  strlcat(name, suffix, 32);
}

static void mempool_destroy(struct mempool *pool) {
  mempool_delete(pool->_buffers);
  pool->_buffers = nullptr;
  mempool_reset(pool);
  array_purge(&pool->_sites);
  array_purge(&pool->_objects);
  if (!list_isnull(&pool->_link))
    list_remove(&pool->_link);
  if (mempool_single(pool) && pool->_blocks)
    mempool_block_free(pool, pool->_blocks);
  if (pool->_fd >= 0)
    close(pool->_fd);
  free(pool);
}

// Create the shared memory file (huge pages first when asked) and the
// single block; false when either fails.
static bool mempool_setup_storage(struct mempool *pool) {
  struct mempool_mib *mib = &pool->mib;
  if (mib->memFlags & MEMPOOL_F_SHARED) {
    pool->_fd = -1;
    // Sealable, so that an owner who hands the file to another process can
    // fix its size first.
    if (mib->memFlags & MEMPOOL_F_HUGE)
      pool->_fd = memfd_create(mib->memName, MFD_CLOEXEC | MFD_HUGETLB | MFD_ALLOW_SEALING);
    if (pool->_fd < 0)
      pool->_fd = memfd_create(mib->memName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (pool->_fd < 0)
      return false;
  }
  if (mempool_single(pool) || (mib->memFlags & MEMPOOL_F_SHARED)) {
    pool->_blocks = mempool_block_alloc(pool);
    if (!pool->_blocks)
      return false;
  }
  return true;
}

struct mempool *mempool_new(u32 object_size, const struct mempool_config *config, const char *type_name,
                            const char *file, u32 line) {
  long page = page_size();
  ssize_t huge = hugepage_size();
  registry_init();

  u32 flags = config ? config->flags : MEMPOOL_F_MMAP;
  u32 block_bytes = config ? config->block_size : 16384;
  if (!(flags & MEMPOOL_F_TRACK)) {
    const char *track = getenv("MEMPOOL_TRACK");
    if (track && atoi(track) >= 1)
      flags |= MEMPOOL_F_TRACK;
  }
  if (flags & MEMPOOL_F_SHARED)
    flags |= MEMPOOL_F_MMAP;
  if ((flags & MEMPOOL_F_HUGE) && (huge <= 0 || huge > INT32_MAX)) {
    log_always(MOD_LIBBASE, "Huge pages not supported - reverting to normal pages");
    flags &= ~MEMPOOL_F_HUGE;
  }
  if (page <= 0)
    page = 4096;
  u64 align = (flags & MEMPOOL_F_HUGE) ? static_cast<u64>(huge) : static_cast<u64>(page);

  // Every free object holds the free-list link in its first word.
  if (object_size < sizeof(void *))
    object_size = sizeof(void *);
  u32 header = (flags & MEMPOOL_F_SINGLE) ? 0 : MEMPOOL_BLOCK_HEADER;
  u64 n = block_bytes / object_size;
  if (n == 0)
    n = 1;
  u64 block = (n * object_size + header + align - 1) / align * align;
  if (block > UINT32_MAX) {
    errno = EINVAL;
    return nullptr;
  }

  auto *pool = static_cast<struct mempool *>(calloc(1, sizeof(struct mempool)));
  if (!pool)
    return nullptr;
  struct mempool_mib *mib = &pool->mib;
  if (config)
    strlcpy(mib->memName, config->name, sizeof mib->memName);
  if (mib->memName[0] == '\0')
    mempool_name(mib->memName, type_name, file, line);
  mib->memFlags = flags;
  mib->memObjectSize = object_size;
  mib->memBlockSize = static_cast<u32>(block);
  mib->memPageSize = static_cast<u32>(page);
  mib->memHugeSize = huge > 0 && huge <= INT32_MAX ? static_cast<s32>(huge) : -1;
  mib->memBlockObjects = static_cast<u32>((block - header) / object_size);
  pool->_header = header;
  pool->_lowwater = MEMPOOL_LOWWATER;
  pool->_refcount = 1;
  pool->_fd = -1;
  array_init(&pool->_sites, sizeof(struct mempool_site));
  array_init(&pool->_objects, sizeof(struct mempool_object));

  if (!mempool_setup_storage(pool)) {
    int error = errno;
    bool retry = (flags & MEMPOOL_F_SHARED) && (flags & MEMPOOL_F_HUGE);
    if (retry) {
      // No huge pages to be had for the shared file: once more with normal pages.
      if (pool->_fd >= 0)
        close(pool->_fd);
      pool->_fd = -1;
      mib->memFlags &= ~MEMPOOL_F_HUGE;
      retry = mempool_setup_storage(pool);
      error = errno;
    }
    if (!retry) {
      mempool_destroy(pool);
      errno = error ? error : ENOMEM;
      return nullptr;
    }
  }
  mempool_reset(pool);
  list_insert_tail(&mempool_registry, &pool->_link);
  return pool;
}

void mempool_delete(struct mempool *pool) {
  if (pool && --pool->_refcount == 0)
    mempool_destroy(pool);
}

// Whether blocks may ever be given back: a single block is the whole pool,
// and the blocks of a shared file are mapped by other processes too.
static bool mempool_trimmable(const struct mempool *pool) {
  return !(pool->mib.memFlags & (MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED));
}

// A block of a multi-block pool as a trim sees it.
struct mempool_trim_block {
  char *start;  // the block
  u32 carved;   // objects handed out at least once (all but in the newest block)
  u32 free;     // of those, objects on the free list
  bool release; // to be given back
};

static int trim_block_compare(const void *a, const void *b) {
  auto x = reinterpret_cast<uintptr_t>(static_cast<const struct mempool_trim_block *>(a)->start);
  auto y = reinterpret_cast<uintptr_t>(static_cast<const struct mempool_trim_block *>(b)->start);
  return x < y ? -1 : x > y;
}

// The block (sorted by address) that holds an address.
static struct mempool_trim_block *trim_block_of(struct mempool_trim_block *blocks, u32 n, const void *address) {
  u32 lo = 0, hi = n;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (reinterpret_cast<uintptr_t>(blocks[mid].start) <= reinterpret_cast<uintptr_t>(address))
      lo = mid + 1;
    else
      hi = mid;
  }
  return &blocks[lo - 1];
}

// Unmap or free the blocks whose objects are all free, as long as the pool
// keeps its low-water mark; the free list and the block chain lose them. It
// allocates a scratch array, and without one gives nothing back.
u32 mempool_trim(struct mempool *pool) {
  struct mempool_mib *mib = &pool->mib;
  // Fewer objects free than a block holds: no block can be idle.
  if (!mempool_trimmable(pool) || !pool->_blocks || mib->memBlockObjects == 0 ||
      mib->memPoolSize < static_cast<u64>(pool->_lowwater) + mib->memBlockSize ||
      mib->memTotalObjects - mib->memUsedObjects < mib->memBlockObjects)
    return 0;
  u32 n = mib->memTotalObjects / mib->memBlockObjects;
  auto *blocks = static_cast<struct mempool_trim_block *>(calloc(n, sizeof(struct mempool_trim_block)));
  if (!blocks)
    return 0;
  u32 k = 0;
  for (void *block = pool->_blocks; block && k < n; k++) {
    blocks[k].start = static_cast<char *>(block);
    blocks[k].carved = k == 0 ? pool->_next : mib->memBlockObjects;
    memcpy(&block, block, sizeof block);
  }
  n = k;
  qsort(blocks, n, sizeof *blocks, trim_block_compare);
  for (void *object = pool->_free; object; memcpy(&object, object, sizeof object))
    trim_block_of(blocks, n, object)->free++;
  u32 size = mib->memPoolSize, released = 0;
  for (u32 i = 0; i < n && size >= static_cast<u64>(pool->_lowwater) + mib->memBlockSize; i++) {
    if (blocks[i].free == blocks[i].carved) {
      blocks[i].release = true;
      size -= mib->memBlockSize;
      released++;
    }
  }
  if (released == 0) {
    free(blocks);
    return 0;
  }
  // The free list without the objects of those blocks, in its order.
  void **tail = &pool->_free;
  for (void *object = pool->_free; object;) {
    void *next;
    memcpy(&next, object, sizeof next);
    if (!trim_block_of(blocks, n, object)->release) {
      memcpy(tail, &object, sizeof object);
      tail = static_cast<void **>(object);
    }
    object = next;
  }
  void *end = nullptr;
  memcpy(tail, &end, sizeof end);
  // The chain without them; a newest block that goes leaves the next one,
  // all of whose objects are carved, as the current block.
  bool newest = true;
  void **link = &pool->_blocks;
  for (void *block = pool->_blocks; block;) {
    void *prev;
    memcpy(&prev, block, sizeof prev);
    if (trim_block_of(blocks, n, block)->release) {
      if (newest)
        pool->_next = mib->memBlockObjects;
      mempool_block_free(pool, block);
      u32 pages = mib->memBlockSize / mib->memPageSize;
      if (!(mib->memFlags & MEMPOOL_F_MMAP))
        mib->memMallocBytes -= mib->memBlockSize;
      else if (mib->memMmapPages >= pages)
        mib->memMmapPages -= pages;
      else if (mib->memHugeSize > 0)
        mib->memHugePages -= std::min(mib->memHugePages, mib->memBlockSize / static_cast<u32>(mib->memHugeSize));
    } else {
      memcpy(link, &block, sizeof block);
      link = static_cast<void **>(block);
      newest = false;
    }
    block = prev;
  }
  memcpy(link, &end, sizeof end);
  mib->memPoolSize -= released * mib->memBlockSize;
  mib->memTotalObjects -= released * mib->memBlockObjects;
  free(blocks);
  return released * mib->memBlockSize;
}

void mempool_set_lowwater(struct mempool *pool, u32 bytes) { pool->_lowwater = bytes; }

// Record a tracked allocation; false when the tracking arrays cannot grow.
static bool mempool_track_alloc(struct mempool *pool, void *object, const char *file, u32 line) {
  struct mempool_site key;
  site_key(&key, file, line);
  s64 at = array_find(&pool->_sites, &key, site_compare);
  struct mempool_site *site;
  if (at >= 0)
    site = static_cast<struct mempool_site *>(array_get(&pool->_sites, static_cast<u32>(at)));
  else
    site = static_cast<struct mempool_site *>(array_insert(&pool->_sites, &key, site_compare));
  if (!site)
    return false;
  struct mempool_object record;
  memset(&record, 0, sizeof record);
  record.object = object;
  memcpy(record.file, key.file, sizeof record.file);
  record.line = key.line;
  if (!array_insert(&pool->_objects, &record, object_compare))
    return false;
  site->memAllocCount++;
  return true;
}

void *mempool_alloc__(struct mempool *pool, const char *file, u32 line) {
  struct mempool_mib *mib = &pool->mib;
  void *object = pool->_free;
  if (object) {
    memcpy(&pool->_free, object, sizeof(void *));
  } else if (pool->_blocks && pool->_next < mib->memBlockObjects) {
    object = static_cast<char *>(pool->_blocks) + pool->_header + static_cast<size_t>(pool->_next) * mib->memObjectSize;
    pool->_next++;
  } else if (!mempool_single(pool)) {
    void *block = mempool_block_alloc(pool);
    if (!block) {
      errno = ENOMEM;
      return nullptr;
    }
    memcpy(block, &pool->_blocks, sizeof(void *));
    pool->_blocks = block;
    object = static_cast<char *>(block) + pool->_header;
    pool->_next = 1;
  } else {
    errno = ENOMEM;
    return nullptr;
  }
  mib->memUsedObjects++;
  if ((mib->memFlags & MEMPOOL_F_TRACK) && !mempool_track_alloc(pool, object, file, line)) {
    // An untracked object would later look foreign: fail the allocation instead.
    memcpy(object, &pool->_free, sizeof(void *));
    pool->_free = object;
    mib->memUsedObjects--;
    errno = ENOMEM;
    return nullptr;
  }
  return object;
}

void mempool_release__(struct mempool *pool, void *object, const char *file, u32 line) {
  if (pool->mib.memFlags & MEMPOOL_F_TRACK) {
    struct mempool_object key;
    key.object = object;
    s64 at = array_find(&pool->_objects, &key, object_compare);
    if (at < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_LIBBASE, "Foreign object %p[+%zu] released to mempool at %s:%zu", object,
              static_cast<size_t>(pool->mib.memObjectSize), file, static_cast<size_t>(line));
      MEMPOOL_CHECK(at >= 0);
    }
    auto *record = static_cast<struct mempool_object *>(array_get(&pool->_objects, static_cast<u32>(at)));
    struct mempool_site site;
    memset(&site, 0, sizeof site);
    memcpy(site.file, record->file, sizeof site.file);
    site.line = record->line;
    s64 where = array_find(&pool->_sites, &site, site_compare);
    struct mempool_site *info =
        where >= 0 ? static_cast<struct mempool_site *>(array_get(&pool->_sites, static_cast<u32>(where))) : nullptr;
    MEMPOOL_CHECK(info);
    MEMPOOL_CHECK(info->memAllocCount > info->memReleaseCount);
    info->memReleaseCount++;
    bremove(static_cast<u32>(at), pool->_objects._buffer, pool->_objects.length, pool->_objects.element_size);
    pool->_objects.length--;
  }
  memcpy(object, &pool->_free, sizeof(void *));
  pool->_free = object;
  pool->mib.memUsedObjects--;
}

s64 mempool_index_of(const struct mempool *pool, const void *object) {
  const struct mempool_mib *mib = &pool->mib;
  auto address = reinterpret_cast<uintptr_t>(object);
  size_t span = static_cast<size_t>(mib->memBlockObjects) * mib->memObjectSize;
  u32 k = mib->memBlockObjects ? mib->memTotalObjects / mib->memBlockObjects : 0;
  const void *block = pool->_blocks;
  for (u32 i = k; i-- > 0 && block;) {
    uintptr_t start = reinterpret_cast<uintptr_t>(block) + pool->_header;
    if (address >= start && address - start < span)
      return static_cast<s64>(i) * mib->memBlockObjects + static_cast<s64>((address - start) / mib->memObjectSize);
    if (mempool_single(pool))
      break;
    memcpy(&block, block, sizeof block);
  }
  return -1;
}

void *mempool_lookup(const struct mempool *pool, u32 index) {
  const struct mempool_mib *mib = &pool->mib;
  if (index >= mib->memTotalObjects || !pool->_blocks || mib->memBlockObjects == 0)
    return nullptr;
  u32 k = mib->memTotalObjects / mib->memBlockObjects;
  u32 wanted = index / mib->memBlockObjects;
  void *block = pool->_blocks;
  for (u32 i = k - 1; i > wanted && block; i--)
    memcpy(&block, block, sizeof block);
  if (!block)
    return nullptr;
  return static_cast<char *>(block) + pool->_header +
         static_cast<size_t>(index % mib->memBlockObjects) * mib->memObjectSize;
}

struct mempool *mempool_first() {
  if (list_isnull(&mempool_registry) || list_isempty(&mempool_registry))
    return nullptr;
  return list_entry(list_head(&mempool_registry), struct mempool, _link);
}

struct mempool *mempool_next(const struct mempool *pool) {
  const struct list *next = pool->_link._next;
  if (next == &mempool_registry)
    return nullptr;
  return list_entry(const_cast<struct list *>(next), struct mempool, _link);
}

u32 mempool_getsites(const struct mempool *pool, struct mempool_site *out, u32 max) {
  u32 n = pool->_sites.length;
  if (out && max)
    memcpy(out, pool->_sites._buffer, static_cast<size_t>(n < max ? n : max) * sizeof *out);
  return n;
}

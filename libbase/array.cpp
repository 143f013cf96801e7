#include "array.h"

#include <cerrno>
#include <cstdint>

#include "log.h"

int array_grow(struct array *ary, u32 count) {
  if (!ary->_dynamic)
    return -1;
  u64 size = ary->element_size;
  // The buffer size is a 32-bit byte count; a request beyond it is misuse.
  assert(static_cast<u64>(count) * size <= UINT32_MAX);
  // Half as many again as the array holds, rounded; 64 bits so that large
  // lengths do not wrap.
  u64 grown = (384 * static_cast<u64>(ary->length) + 128) / 256;
  u64 elements = grown > count ? grown : count;
  if (size && elements * size > UINT32_MAX)
    elements = UINT32_MAX / size;  // the growth stops at the 32-bit limit
  size_t bytes = static_cast<size_t>(elements * size);
  if (bytes == 0)
    return 0;  // nothing to hold; realloc(p, 0) would free the buffer
  void *buffer = realloc(ary->_buffer, bytes);
  if (!buffer) {
    log_nomem(MOD_LIBBASE);
    errno = ENOMEM;
    return -1;
  }
  ary->_buffer = buffer;
  ary->capacity = static_cast<u32>(bytes);
  return 0;
}

void *binsert(const void *key, void *base, u32 nmemb, u32 size, bsearch_compare_fn compare) {
  assert(size > 0);
  assert(nmemb < SIZE_MAX / size);
  char *elements = static_cast<char *>(base);
  auto cmp = [&](u32 i) {
    const void *element = elements + static_cast<size_t>(i) * size;
    return compare ? compare(key, element) : memcmp(key, element, size);
  };
  u32 lo = 0;
  u32 hi = nmemb < 2 ? 0 : nmemb - 1;
  while (lo < hi) {
    u32 mid = (lo & hi) + ((lo ^ hi) >> 1);
    int c = cmp(mid);
    if (c < 0)
      hi = mid ? mid - 1 : 0;
    else if (c == 0)
      return nullptr;
    else
      lo = mid + 1;
  }
  u32 at = lo;
  if (lo < nmemb) {
    int c = cmp(lo);
    if (c == 0)
      return nullptr;
    if (c > 0)
      at = lo + 1;
  }
  char *slot = elements + static_cast<size_t>(at) * size;
  memmove(slot + size, slot, static_cast<size_t>(nmemb - at) * size);
  memcpy(slot, key, size);
  return slot;
}

void bremove(u32 index, void *base, u32 nmemb, u32 size) {
  assert(index < nmemb);
  char *slot = static_cast<char *>(base) + static_cast<size_t>(index) * size;
  memmove(slot, slot + size, static_cast<size_t>(nmemb - index - 1) * size);
}

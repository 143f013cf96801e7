// Growable array of fixed-size elements.
#pragma once

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "basetypes.h"

struct array {
  void *_buffer;     // the elements; NULL while nothing was allocated
  u32 capacity;      // size of the buffer in bytes
  u32 length;        // number of elements in use
  u32 element_size;  // bytes per element
  u8 : 7;            // flag bits 0-6, unused
  u8 _dynamic : 1;   // flag bit 7: the buffer belongs to the array, may grow and is freed
};

// A dynamic, still empty array of elements of the given size.
static inline void array_init(struct array *ary, u32 element_size) {
  ary->_buffer = nullptr;
  ary->capacity = 0;
  ary->length = 0;
  ary->element_size = element_size;
  ary->_dynamic = 1;
}

// A fixed array over a buffer that its owner supplies; it never grows.
static inline void array_init_fixed(struct array *ary, void *buffer, u32 size, u32 element_size) {
  ary->_buffer = buffer;
  ary->capacity = size;
  ary->length = 0;
  ary->element_size = element_size;
  ary->_dynamic = 0;
}

// Make room for at least count elements, and for half as many again as the
// array holds: 0, or -1 for a fixed array or when memory is exhausted. The
// length is unchanged.
int array_grow(struct array *ary, u32 count);

static inline u32 array_length(const struct array *ary) { return ary->length; }

static inline void *array_get(const struct array *ary, u32 i) {
  return static_cast<char *>(ary->_buffer) + static_cast<size_t>(i) * ary->element_size;
}

// Grow to count elements if needed and zero-fill the elements beyond the
// current length, which becomes count when it was smaller.
static inline int array_reserve(struct array *ary, u32 count) {
  if (ary->capacity < static_cast<u64>(count) * ary->element_size && array_grow(ary, count) < 0)
    return -1;
  if (ary->length < count) {
    assert(ary->_buffer);
    memset(array_get(ary, ary->length), 0, static_cast<size_t>(count - ary->length) * ary->element_size);
    ary->length = count;
  }
  return 0;
}

// Free the buffer of a dynamic array.
static inline void array_purge(struct array *ary) {
  assert(ary->_dynamic);
  free(ary->_buffer);
  ary->_buffer = nullptr;
  ary->capacity = 0;
  ary->length = 0;
}

// Sorted arrays. compare(key, element); NULL compares the bytes.
typedef int (*bsearch_compare_fn)(const void *key, const void *element);
// Insert key into the sorted array of nmemb elements (room for nmemb + 1):
// the inserted element, or NULL when an equal element is present.
void *binsert(const void *key, void *base, u32 nmemb, u32 size, bsearch_compare_fn compare);
// Remove the element at index by moving the following ones down; the caller
// decrements its count.
void bremove(u32 index, void *base, u32 nmemb, u32 size);

/*
 * Open-addressed hash table operations on 64-bit slots that several processes change at once
 * without locks. A slot packs the key into its low width bits and the value above them, so one
 * atomic word carries both. Zero means empty, so callers must pass a nonzero key. Lookup, insert
 * and mark probe the same path from the hash, while clear walks the slots in order.
 */
#include "fabric/shmtable.h"

#include <cassert>

static inline u64 key_bits(u32 width) { return (u64{1} << width) - 1; }

static inline void shmtable_check(u64 size, u32 width) {
  // Masking with size - 1 equals a modulo only for a power of two.
  assert(ispow2l(size));
  assert(width > 0 && width < 64);
}

s64 shmtable_lookup(const u64 *table, u64 slots, u32 width, u64 key, u64 *value, u32 hash) {
  shmtable_check(slots, width);
  u64 keymask = key_bits(width);
  u64 s = hash & (slots - 1);
  for (u64 i = 0; i < slots; ++i) {
    u64 word = shmslot_load(&table[s]);
    if (word == 0)
      return -1;
    if ((word & keymask) == key) {
      *value = word >> width;
      return static_cast<s64>(s);
    }
    // The growing step reaches every slot of a power-of-two table once: 8 slots from 0 give 0, 1,
    // 3, 6, 2, 7, 5, 4.
    s = (s + i + 1) & (slots - 1);
  }
  return -1;
}

int shmtable_insert(u64 *table, u64 slots, u32 width, u64 key, u64 value, u32 hash) {
  shmtable_check(slots, width);
  u64 keymask = key_bits(width);
  u64 word = value << width | key;
  u64 s = hash & (slots - 1);
  for (u64 i = 0; i < slots; ++i) {
    u64 old = shmslot_load(&table[s]);
    if (old == word)
      return SHMTABLE_UNCHANGED;
    if (old != 0 && (old & keymask) == key) {
      shmslot_store(&table[s], word);
      return SHMTABLE_UPDATED;
    }
    // An empty slot: take it, unless another process took it first for
    // another key.
    if (old == 0 && (shmslot_cas(&table[s], &old, word) || (old & keymask) == key))
      return SHMTABLE_NEW;
    s = (s + i + 1) & (slots - 1);
  }
  return -1;
}

int shmtable_mark(u64 *table, u64 slots, u32 width, u64 key, u64 mask, u64 bits, u32 hash) {
  shmtable_check(slots, width);
  u64 keymask = key_bits(width);
  u64 vmask = mask << width;
  u64 vbits = (bits & mask) << width;
  u64 s = hash & (slots - 1);
  for (u64 i = 0; i < slots; ++i) {
    u64 old = shmslot_load(&table[s]);
    if (old == 0) {
      if (vbits == 0)
        return SHMTABLE_UNCHANGED;  // clear bits of an absent key: nothing to make
      if (shmslot_cas(&table[s], &old, vbits | key))
        return SHMTABLE_NEW;
      // Another process filled the slot; old now holds what it wrote.
    }
    if ((old & keymask) == key) {
      for (;;) {
        if ((old & vmask) == vbits)
          return SHMTABLE_UNCHANGED;
        // A failed exchange reloads old, so the retry keeps concurrent changes to value bits
        // outside mask.
        if (shmslot_cas(&table[s], &old, (old & ~vmask) | vbits))
          return SHMTABLE_UPDATED;
        if ((old & keymask) != key)
          return -1;  // swept away meanwhile
      }
    }
    s = (s + i + 1) & (slots - 1);
  }
  return -1;
}

void shmtable_clear(u64 *table, u64 slots, u32 width, u64 mask) {
  shmtable_check(slots, width);
  u64 vmask = mask << width;
  for (u64 s = 0; s < slots; ++s) {
    u64 old = shmslot_load(&table[s]);
    // Words without the selected bits are not written; a failed exchange refreshes old for another
    // test.
    while ((old & vmask) != 0) {
      u64 next = old & ~vmask;
      if (next == 0)
        break;  // a mark keeps its last value bit
      if (shmslot_cas(&table[s], &old, next))
        break;
    }
  }
}

// One open-addressing hash table of 64-bit slots in memory that several
// processes share. A slot holds key and value in one word (value << width |
// key; 0 marks an empty slot), so that it is read, replaced and
// compare-exchanged as a whole, without locks.
#pragma once

#include <atomic>

#include "basetypes.h"

// Results of shmtable_insert and shmtable_mark; -1 means the table is full
// (or, for a mark, that the entry vanished under it).
enum shmtable_result {
  SHMTABLE_UNCHANGED = 0,  // the slot already held this
  SHMTABLE_UPDATED = 1,    // an existing entry was changed
  SHMTABLE_NEW = 2,        // a new entry was made
};

static inline bool ispow2l(u64 n) { return n != 0 && (n & (n - 1)) == 0; }

// The slot word operations: 64-bit atomics on the shared mapping, which are
// lock-free and so atomic between processes.
static_assert(std::atomic_ref<u64>::is_always_lock_free);
static_assert(std::atomic_ref<u32>::is_always_lock_free);

static inline u64 shmslot_load(const u64 *slot) {
  return std::atomic_ref<u64>(*const_cast<u64 *>(slot)).load(std::memory_order_acquire);
}
static inline void shmslot_store(u64 *slot, u64 word) {
  std::atomic_ref<u64>(*slot).store(word, std::memory_order_release);
}
// Compare-exchange: release on success, acquire on failure, when *expected
// receives the slot's contents.
static inline bool shmslot_cas(u64 *slot, u64 *expected, u64 word) {
  return std::atomic_ref<u64>(*slot).compare_exchange_strong(*expected, word, std::memory_order_release,
                                                             std::memory_order_acquire);
}

// The mark of a slot that a sweeper took out to clear it: key bits 0, which
// no entry has, and every value bit set. Lookups, inserts and marks pass over
// it as over a slot of another key. A clear clears value bits of a mark as of
// an entry, so that the sweeper that puts the taken entry back learns which
// bits to clear in it; it never clears the last one (the mark would read as
// an empty slot), so a clear of every value bit at once leaves a mark as it
// is.
static inline u64 shmslot_mark(u32 width) { return ~u64{0} << width; }
static inline bool shmslot_is_mark(u64 word, u32 width) {
  return word != 0 && (word & ((u64{1} << width) - 1)) == 0;
}

// Every function takes the table, its slot count (a power of two), the key
// width in bits (1 to 63), the key in its stored form (never 0) and, last,
// the hash whose low bits give the first probe. Probe i (from 0) moves from
// slot s to (s + i + 1) & (slots - 1); at most slots slots are probed.

// The slot that holds key, with its value bits in *value, or -1.
s64 shmtable_lookup(const u64 *table, u64 slots, u32 width, u64 key, u64 *value, u32 hash);
// key -> value: SHMTABLE_UNCHANGED, SHMTABLE_UPDATED, SHMTABLE_NEW or -1.
int shmtable_insert(u64 *table, u64 slots, u32 width, u64 key, u64 value, u32 hash);
// Set the value bits of key that mask selects to bits. An absent key gets an
// entry unless those bits are all 0. SHMTABLE_UNCHANGED, SHMTABLE_UPDATED,
// SHMTABLE_NEW or -1.
int shmtable_mark(u64 *table, u64 slots, u32 width, u64 key, u64 mask, u64 bits, u32 hash);
// Clear the value bits that mask selects in every slot, marks included;
// keys stay.
void shmtable_clear(u64 *table, u64 slots, u32 width, u64 mask);

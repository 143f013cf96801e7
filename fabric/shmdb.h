// Hash database in a POSIX shared-memory object that several daemon
// processes use at the same time without locks. Keys are MAC addresses cut
// to a number of bits; entries age out by generations: new entries go into
// the current one of two tables, lookups also see the previous one, which is
// swept clean a few slots per new entry; when generations pass faster than
// the ageout time the object grows to twice its slots.
//
// Object layout (host byte order), L = the header size (the cache line, at
// least 32 bytes), S = 2^log2 from the control word, M = the slots of one
// table in the mapping (2S while the growing table is current, else S):
//   0      control word (64-bit atomics only)
//   8..27  struct shmdb_header fields behind it
//   L      table 0, M slots
//   L + 8M table 1, M slots
//
// Sharing: the first process creates the object (exclusively) and
// initialises it; later ones join it as it is, at its current size, and
// never truncate or re-head it. Every user holds a shared flock on the
// object for as long as it maps it; the last one to close removes the name,
// and an object that nobody holds any more (its users died without closing)
// is removed and made anew by the next one that opens it. Only objects owned
// by this process's user and writable by nobody else are accepted.
#pragma once

#include <sys/types.h>

#include "basetypes.h"

// Control word fields.
constexpr u64 SHMDB_CURRENT = u64{1} << 63;  // current table (0 or 1)
constexpr u64 SHMDB_LOCK = u64{1} << 62;     // maintenance lock
constexpr u64 SHMDB_GROW = u64{1} << 61;     // grow pending
constexpr u32 SHMDB_LOG2_SHIFT = 56;         // bits 56-60: log2 S
constexpr u64 SHMDB_LOG2_MASK = 0x1f;
constexpr u32 SHMDB_COUNT_SHIFT = 28;        // bits 28-55: new entries of this generation
constexpr u64 SHMDB_FIELD_MASK = (u64{1} << 28) - 1;  // also bits 0-27: sweep cursor

// Largest table size and slot limit: the sweep cursor must be able to hold S.
constexpr size_t SHMDB_MAX_SLOTS = size_t{1} << 27;
// Longest object name.
constexpr u32 SHMDB_NAME_MAX = 127;

// The fields behind the control word.
struct shmdb_header {
  u64 control;      // see the SHMDB_* fields
  u32 seed;         // hash seed: random, set once
  u32 swap_time;    // seconds of the cached monotonic clock at the last swap
  u32 generation;   // length of the last generation in seconds
  u32 width;        // key width in bits, 1 to 63; written last, 0 until ready
  u32 user;         // the creator's user value
};
static_assert(offsetof(struct shmdb_header, control) == 0);
static_assert(offsetof(struct shmdb_header, seed) == 8);
static_assert(offsetof(struct shmdb_header, swap_time) == 12);
static_assert(offsetof(struct shmdb_header, generation) == 16);
static_assert(offsetof(struct shmdb_header, width) == 20);
static_assert(offsetof(struct shmdb_header, user) == 24);
static_assert(sizeof(struct shmdb_header) <= 32);

// Process-local handle of one database.
struct shmdb {
  void *_base;                   // the mapping
  struct shmdb_header *header;   // at the start of the mapping
  u64 *tables[2];                // table 0 and table 1 in the mapping
  u64 key_mask;                  // 2^width - 1
  u64 slots;                     // M of the mapping
  int fd;                        // the object, -1 when closed
  u32 ageout;                    // generations shorter than this grow the object (seconds)
  u32 seed;                      // copy of the hash seed
  u32 limit_log2;                // log2 of the slot limit
  u32 width;                     // key width in bits
  int index;                     // -1 for none
  pid_t _pid;                    // the process that opened it: only it may remove the name
  char name[SHMDB_NAME_MAX + 1]; // object name: the name, or name:index
};

// Bytes in front of the tables: the cache-line size, at least 32 (64 when
// it cannot be learned). The same in every process of the host.
size_t shmdb_header_size();

// Open the database named name (index -1) or name:index, creating it with
// slots slots per table when nobody has it, joining it as it is otherwise.
// slots and limit are powers of two up to SHMDB_MAX_SLOTS; ageout in
// seconds; user is stored in the header of a new object. width is 1 to 63 and
// must equal that of an existing object. 0, or -1 with errno (logged).
int shmdb_init(struct shmdb *sdb, const char *name, int index, u32 width, size_t slots, size_t limit, u32 ageout,
               u32 user);
// Unmap and close; the last user of the object also removes its name. A
// handle that a child process inherited only unmaps and closes. Accepts a
// closed or cleared handle.
void shmdb_close(struct shmdb *sdb);

// mac -> value (the 64 - width value bits) in the current table: a
// shmtable_result, or -1 (full: ENOSPC; or a failed mapping).
int shmdb_learn(struct shmdb *sdb, const u8 mac[6], u64 value);
// The slot of mac (the previous table's slots counted after the current
// table's) with its value in *value, or -1 (ENOENT).
s64 shmdb_lookup(struct shmdb *sdb, const u8 mac[6], u64 *value);
// Set the value bits of mac that mask selects to bits, in the current table
// (an absent entry is made unless the bits are 0); bits that are cleared are
// cleared in the previous table too, where a lookup would read them: a
// shmtable_result, or -1.
int shmdb_mark(struct shmdb *sdb, const u8 mac[6], u64 mask, u64 bits);
// Clear the value bits that mask selects in every slot of both tables. 0 or -1.
int shmdb_clear(struct shmdb *sdb, u64 mask);
// The header's user value.
u32 shmdb_user(const struct shmdb *sdb);

// Map the object again with slots slots per table (0: as the control word
// says), replacing the previous mapping. 0, or -1 with errno (the previous
// mapping stays).
int shmdb_remap(struct shmdb *sdb, u64 slots);
// Counting, sweeping and swapping after a new entry; control is the control
// word loaded before the operation that made it.
void shmdb_maintain(struct shmdb *sdb, u64 control);
// Tests: called by a sweep step between its look at the control word and
// the clear of slot cursor of the previous table, to run another handle
// there. NULL normally.
extern void (*shmdb_sweep_hook)(struct shmdb *sdb, u64 cursor);
// Tests: called by a sweep step after it took slot cursor of the previous
// table out and before it looks at the control word again. NULL normally.
extern void (*shmdb_sweep_taken_hook)(struct shmdb *sdb, u64 cursor);

// The stored key of a MAC address: its 48-bit big-endian value cut to the
// key mask, with 0 stored as the all-ones key.
u64 shmdb_key(const struct shmdb *sdb, const u8 mac[6]);
// The hash of a stored key.
u32 shmdb_hash(u32 seed, u64 key);

// Fields of a control word.
static inline u32 shmdb_log2(u64 control) { return static_cast<u32>(control >> SHMDB_LOG2_SHIFT & SHMDB_LOG2_MASK); }
static inline u64 shmdb_count(u64 control) { return control >> SHMDB_COUNT_SHIFT & SHMDB_FIELD_MASK; }
static inline u64 shmdb_cursor(u64 control) { return control & SHMDB_FIELD_MASK; }
static inline u32 shmdb_current(u64 control) { return static_cast<u32>(control >> 63); }
// Slots of the current table, and M: 2S while the growing table 1 is current.
static inline u64 shmdb_mapped_slots(u64 control) {
  u64 grown = (control & SHMDB_GROW) && (control & SHMDB_CURRENT);
  return (u64{1} << shmdb_log2(control)) << grown;
}

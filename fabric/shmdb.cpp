#include "fabric/shmdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "fabric/shmtable.h"
#include "log.h"
#include "process.h"
#include "text.h"

constexpr u64 BIT(u32 n) { return u64{1} << n; }

// Attempts to open or join (one millisecond apart), and how long a joining
// process waits for the creator to finish the object.
constexpr u32 SHMDB_OPEN_TRIES = 1000;
constexpr u32 SHMDB_READY_MS = 1000;

// Header words: the control word and the seed by atomics; the other fields
// are written by the creator or the holder of the maintenance lock, each
// store a full barrier.
static inline u64 control_load(const struct shmdb_header *h) {
  return std::atomic_ref<u64>(const_cast<struct shmdb_header *>(h)->control).load(std::memory_order_acquire);
}
static inline std::atomic_ref<u64> control_ref(struct shmdb_header *h) { return std::atomic_ref<u64>(h->control); }
static inline u32 field_load(const u32 *field, std::memory_order order = std::memory_order_seq_cst) {
  return std::atomic_ref<u32>(*const_cast<u32 *>(field)).load(order);
}
static inline void field_store(u32 *field, u32 value, std::memory_order order = std::memory_order_seq_cst) {
  std::atomic_ref<u32>(*field).store(value, order);
}

// 'F' for a database without an index, 'M' for one with an index.
static char shmdb_kind(const struct shmdb *sdb) { return sdb->index < 0 ? 'F' : 'M'; }

static u32 log2_of(u64 n) { return static_cast<u32>(__builtin_ctzll(n)); }

// Seconds of the cached clock, read once when nothing has read it yet.
static u32 shmdb_now() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_now.sec);
}

static void shmdb_pause() {
  struct timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

size_t shmdb_header_size() {
  long line = cacheline_size();
  size_t size = line > 0 ? static_cast<size_t>(line) : 64;
  size = std::max<size_t>(size, 32);
  return (size + 7) & ~size_t{7};
}

u32 shmdb_hash(u32 seed, u64 key) {
  constexpr u64 G = 0x9E3779B9;
  u64 lo = (key & 0xffffffff) * G;
  u64 hi = (key >> 32) * G;
  return seed + static_cast<u32>(lo) + static_cast<u32>(lo >> 32) + static_cast<u32>(hi) +
         static_cast<u32>(hi >> 32);
}

u64 shmdb_key(const struct shmdb *sdb, const u8 mac[6]) {
  u64 key = 0;
  for (int i = 0; i < 6; ++i)
    key = key << 8 | mac[i];
  key &= sdb->key_mask;
  // Branch-free on purpose: g++ 12.2 (x86-64, -O2) miscompiles the
  // conditional form "key ? key : mask" once this is inlined into
  // shmdb_mark (its peephole pass ANDs the key with a stale register).
  return key | (sdb->key_mask & (u64{0} - (key == 0)));
}

// Refuse an object that another user owns or that others may write: its
// contents steer where frames go.
static int shmdb_check_owner(int fd, const char *name) {
  struct stat st;
  if (fstat(fd, &st) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to open shared memory object %s: %s", name, strerror(errno));
    return -1;
  }
  if (st.st_uid != geteuid()) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Refusing shared memory object %s: owned by uid %u, not %u", name,
            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    errno = EPERM;
    return -1;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Refusing shared memory object %s: writable by others (mode %04o)",
            name, static_cast<unsigned>(st.st_mode & 07777));
    errno = EPERM;
    return -1;
  }
  return 0;
}

// True when the descriptor still refers to the object of that name (the
// last user removes the name while it holds the object exclusively).
static bool shmdb_linked(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Open the object, creating it exclusively when there is none: the
// descriptor, holding a shared lock, or -1. An object that nobody holds
// (its users are gone) is removed and made anew.
static int shmdb_open(const char *name, int index, bool *created) {
  int error = ETIMEDOUT;
  for (u32 attempt = 0; attempt < SHMDB_OPEN_TRIES; ++attempt) {
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *created = fd >= 0;
    if (fd < 0) {
      if (errno != EEXIST) {
        error = errno;
        break;
      }
      fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT)
          continue;  // removed meanwhile: create it
        error = errno;
        break;
      }
      if (shmdb_check_owner(fd, name) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
      }
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        if (shmdb_linked(fd)) {
          log_msg(3, MOD_LIBSWITCHCORE, "Removing unused shared memory object %s", name);
          shm_unlink(name);
        }
        close(fd);
        continue;
      }
    }
    // Held exclusively only while its last user removes it, or while a
    // process removes it as unused: then open it anew.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 && shmdb_linked(fd))
      return fd;
    close(fd);
    shmdb_pause();
  }
  if (index <= 0)
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to open shared memory object %s: %s", name, strerror(error));
  errno = error;
  return -1;
}

int shmdb_remap(struct shmdb *sdb, u64 slots) {
  if (slots == 0)
    slots = shmdb_mapped_slots(control_load(sdb->header));
  u64 size = slots;
  size_t bytes = shmdb_header_size() + 16 * size;
  void *shm = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, sdb->fd, 0);
  if (shm == MAP_FAILED) {
    int e = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to map shared memory object %s: %s", sdb->name, strerror(e));
    errno = e;
    return -1;
  }
  if (log_pass(4, MOD_LIBSWITCHCORE)) {
    char text[32];
    log_msg(4, MOD_LIBSWITCHCORE, "%cDB %s: %sapped shared memory to %sB", shmdb_kind(sdb), sdb->name,
            sdb->_base ? "Re-m" : "M", size_format_binary(bytes, 0, text, sizeof text));
  }
  if (sdb->_base)
    munmap(sdb->_base, shmdb_header_size() + 16 * sdb->slots);
  sdb->_base = shm;
  sdb->header = static_cast<struct shmdb_header *>(shm);
  sdb->tables[0] = reinterpret_cast<u64 *>(static_cast<char *>(shm) + shmdb_header_size());
  sdb->tables[1] = sdb->tables[0] + size;
  sdb->slots = size;
  sdb->seed = field_load(&sdb->header->seed);
  assert((char*)&sdb->tables[1][size] == (char*)shm + bytes);
  return 0;
}

// Size and initialise a new object, then mark it ready by its key width.
static int shmdb_create(struct shmdb *sdb, size_t slots, u32 user) {
  size_t size = slots;
  if (ftruncate(sdb->fd, static_cast<off_t>(shmdb_header_size() + 16 * size)) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to resize shared memory object %s: %s", sdb->name,
            strerror(errno));
    return -1;
  }
  if (shmdb_remap(sdb, size) < 0)
    return -1;
  u32 bits = log2_of(size);
  assert(BIT(bits) == size);
  // Both tables are zero: the object was just made (exclusively) and
  // sized, and writing them would only commit their memory.
  struct shmdb_header *h = sdb->header;
  field_store(&h->user, user);
  field_store(&h->generation, 0);
  field_store(&h->swap_time, shmdb_now());
  u32 seed;
  if (random_bytes(&seed, sizeof seed) < 0)
    return -1;
  u32 expected = 0;
  std::atomic_ref<u32>(h->seed).compare_exchange_strong(expected, seed);
  sdb->seed = field_load(&h->seed);
  control_ref(h).store(u64{bits} << SHMDB_LOG2_SHIFT, std::memory_order_release);
  // Joining processes wait for this, so that they see all of the above.
  field_store(&h->width, sdb->width, std::memory_order_release);
  return 0;
}

// Join an object that another process made: wait until it is ready, check
// it, and map it at its current size. Nothing in it is written.
static int shmdb_join(struct shmdb *sdb) {
  size_t line = shmdb_header_size();
  void *head = nullptr;
  u32 width = 0;
  struct stat st;
  for (u32 waited = 0; waited < SHMDB_READY_MS; ++waited) {
    if (!head) {
      if (fstat(sdb->fd, &st) < 0)
        break;
      if (static_cast<size_t>(st.st_size) >= line + 16) {
        head = mmap(nullptr, line, PROT_READ, MAP_SHARED, sdb->fd, 0);
        if (head == MAP_FAILED) {
          int e = errno;
          log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to map shared memory object %s: %s", sdb->name,
                  strerror(e));
          errno = e;
          return -1;
        }
      }
    }
    if (head && (width = field_load(&static_cast<struct shmdb_header *>(head)->width,
                                    std::memory_order_acquire)) != 0)
      break;
    shmdb_pause();
  }
  if (width == 0) {
    if (head)
      munmap(head, line);
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Shared memory object %s is not initialised", sdb->name);
    errno = ETIMEDOUT;
    return -1;
  }
  u64 c = control_load(static_cast<struct shmdb_header *>(head));
  munmap(head, line);
  if (width != sdb->width) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Shared memory object %s has key width %u, not %u", sdb->name, width,
            sdb->width);
    errno = EINVAL;
    return -1;
  }
  u64 slots = shmdb_mapped_slots(c);
  if (shmdb_log2(c) > log2_of(SHMDB_MAX_SLOTS) || shmdb_cursor(c) > BIT(shmdb_log2(c)) || fstat(sdb->fd, &st) < 0 ||
      static_cast<size_t>(st.st_size) < line + 16 * slots) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Shared memory object %s is damaged", sdb->name);
    errno = EINVAL;
    return -1;
  }
  return shmdb_remap(sdb, slots);
}

int shmdb_init(struct shmdb *sdb, const char *name, int index, u32 width, size_t slots, size_t limit, u32 ageout,
               u32 user) {
  memset(sdb, 0, sizeof *sdb);
  sdb->fd = -1;
  sdb->index = index;
  if (slots > SHMDB_MAX_SLOTS || !ispow2l(slots)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Bad table size %zu", slots);
    errno = EINVAL;
    return -1;
  }
  if (limit == 0 || limit > SHMDB_MAX_SLOTS || !ispow2l(limit)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Bad table limit %zu", limit);
    errno = EINVAL;
    return -1;
  }
  if (width == 0 || width > 63) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Bad key width %u", width);
    errno = EINVAL;
    return -1;
  }
  int n = index < 0 ? snprintf(sdb->name, sizeof sdb->name, "%s", name)
                    : snprintf(sdb->name, sizeof sdb->name, "%s:%u", name, static_cast<unsigned>(index));
  if (n <= 0 || n > static_cast<int>(SHMDB_NAME_MAX) || strchr(name, '/')) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Bad shared memory object name %s", name);
    sdb->name[0] = '\0';
    errno = n > static_cast<int>(SHMDB_NAME_MAX) ? ENAMETOOLONG : EINVAL;
    return -1;
  }
  bool created;
  int fd = shmdb_open(sdb->name, index, &created);
  if (fd < 0)
    return -1;
  sdb->fd = fd;
  sdb->_pid = getpid();
  sdb->ageout = ageout;
  sdb->width = width;
  sdb->key_mask = BIT(width) - 1;
  sdb->limit_log2 = log2_of(limit);
  if ((created ? shmdb_create(sdb, slots, user) : shmdb_join(sdb)) < 0) {
    int e = errno;
    shmdb_close(sdb);
    errno = e;
    return -1;
  }
  return 0;
}

void shmdb_close(struct shmdb *sdb) {
  if (sdb->_base)
    munmap(sdb->_base, shmdb_header_size() + 16 * sdb->slots);
  sdb->_base = nullptr;
  sdb->header = nullptr;
  sdb->tables[0] = sdb->tables[1] = nullptr;
  sdb->slots = 0;
  if (sdb->fd < 0)
    return;
  // The last user removes the name. A child that inherited the handle
  // shares the parent's lock, so it must not take it over.
  if (sdb->_pid == getpid() && flock(sdb->fd, LOCK_EX | LOCK_NB) == 0 && shmdb_linked(sdb->fd))
    shm_unlink(sdb->name);
  close(sdb->fd);
  sdb->fd = -1;
}

// The control word, with the mapping brought to the slot count it gives.
static int shmdb_sync(struct shmdb *sdb, u64 *control) {
  for (int tries = 0; tries < 4; ++tries) {
    u64 c = control_load(sdb->header);
    u64 slots = shmdb_mapped_slots(c);
    if (slots == sdb->slots) {
      *control = c;
      return 0;
    }
    if (shmdb_remap(sdb, slots) < 0)
      return -1;
  }
  errno = EAGAIN;
  return -1;
}

int shmdb_learn(struct shmdb *sdb, const u8 mac[6], u64 value) {
  u64 c;
  if (shmdb_sync(sdb, &c) < 0)
    return -1;
  u64 key = shmdb_key(sdb, mac);
  int r = shmtable_insert(sdb->tables[shmdb_current(c)], sdb->slots, sdb->width, key, value,
                          shmdb_hash(sdb->seed, key));
  if (r == SHMTABLE_NEW)
    shmdb_maintain(sdb, c);
  else if (r < 0)
    errno = ENOSPC;
  return r;
}

s64 shmdb_lookup(struct shmdb *sdb, const u8 mac[6], u64 *value) {
  u64 c;
  if (shmdb_sync(sdb, &c) < 0)
    return -1;
  u64 key = shmdb_key(sdb, mac);
  u32 hash = shmdb_hash(sdb->seed, key);
  u32 cur = shmdb_current(c);
  u64 v = 0;
  s64 slot = shmtable_lookup(sdb->tables[cur], sdb->slots, sdb->width, key, &v, hash);
  if (slot < 0) {
    slot = shmtable_lookup(sdb->tables[!cur], BIT(shmdb_log2(c)), sdb->width, key, &v, hash);
    if (slot >= 0)
      slot += static_cast<s64>(sdb->slots);
  }
  if (slot < 0) {
    errno = ENOENT;
    return -1;
  }
  if (value)
    *value = v;
  return slot;
}

int shmdb_mark(struct shmdb *sdb, const u8 mac[6], u64 mask, u64 bits) {
  u64 c;
  if (shmdb_sync(sdb, &c) < 0)
    return -1;
  u64 key = shmdb_key(sdb, mac);
  u32 hash = shmdb_hash(sdb->seed, key);
  u32 cur = shmdb_current(c);
  int r = shmtable_mark(sdb->tables[cur], sdb->slots, sdb->width, key, mask, bits, hash);
  // Clearing bits makes no entry, and a lookup that misses the current
  // table reads the previous one: the bits are cleared there too, or a
  // value that a swap moved there would still be read.
  if ((bits & mask) == 0 && r == SHMTABLE_UNCHANGED &&
      shmtable_mark(sdb->tables[!cur], BIT(shmdb_log2(c)), sdb->width, key, mask, 0, hash) == SHMTABLE_UPDATED)
    r = SHMTABLE_UPDATED;
  if (r == SHMTABLE_NEW)
    shmdb_maintain(sdb, c);
  else if (r < 0)
    errno = ENOSPC;
  return r;
}

int shmdb_clear(struct shmdb *sdb, u64 mask) {
  u64 c;
  if (shmdb_sync(sdb, &c) < 0)
    return -1;
  u32 cur = shmdb_current(c);
  shmtable_clear(sdb->tables[cur], sdb->slots, sdb->width, mask);
  shmtable_clear(sdb->tables[!cur], BIT(shmdb_log2(c)), sdb->width, mask);
  return 0;
}

u32 shmdb_user(const struct shmdb *sdb) { return field_load(&sdb->header->user); }

// Swap the tables, growing the object when generations pass too fast. w is
// the control word whose sweep reached the end of the previous table.
static void shmdb_swap(struct shmdb *sdb, u64 w) {
  auto control = control_ref(sdb->header);
  for (;;) {
    if (w & SHMDB_LOCK)
      return;  // another process is at it
    if (control.compare_exchange_weak(w, w | SHMDB_LOCK, std::memory_order_acq_rel, std::memory_order_acquire))
      break;
  }
  u32 log2 = shmdb_log2(w);
  u32 S = static_cast<u32>(BIT(log2));
  u32 now = shmdb_now();
  if (shmdb_cursor(w) != S) {
    control.fetch_and(~SHMDB_LOCK, std::memory_order_release);  // another process swapped
    return;
  }
  struct shmdb_header *h = sdb->header;
  // Cached clocks of different processes may be a little apart: a negative
  // length is a short generation.
  s32 elapsed = static_cast<s32>(now - field_load(&h->swap_time));
  u32 gen = elapsed < 0 ? 0 : static_cast<u32>(elapsed);
  field_store(&h->swap_time, now);
  field_store(&h->generation, gen);
  char kind = shmdb_kind(sdb);
  bool table1 = (w & SHMDB_CURRENT) != 0;
  u64 next = 0;
  if (table1 && (w & SHMDB_GROW)) {
    log_msg(3, MOD_LIBSWITCHCORE, "%cDB %s: Completing table resize from %u to %u slots", kind, sdb->name, S, 2 * S);
    next = u64{log2 + 1} << SHMDB_LOG2_SHIFT;
  } else if (table1 && gen < sdb->ageout && log2 < sdb->limit_log2) {
    log_msg(3, MOD_LIBSWITCHCORE, "%cDB %s: Average ageout time %us is below minimum %us", kind, sdb->name, gen,
            sdb->ageout);
    log_msg(3, MOD_LIBSWITCHCORE, "%cDB %s: Initializing table resize from %u to %u slots", kind, sdb->name, S,
            2 * S);
    // The object only ever grows: others map it at its present size.
    off_t bytes = static_cast<off_t>(shmdb_header_size() + 32 * u64{S});
    struct stat st;
    if (fstat(sdb->fd, &st) == 0 && (st.st_size >= bytes || ftruncate(sdb->fd, bytes) == 0))
      next = u64{log2} << SHMDB_LOG2_SHIFT | SHMDB_GROW;
    else
      log_always(MOD_LIBSWITCHCORE, "%cDB %s: Failed to resize shared memory object: %s", kind, sdb->name,
                 strerror(errno));
  }
  if (next == 0) {
    // A plain swap keeps log2 and grow pending and toggles the current table.
    log_msg(4, MOD_LIBSWITCHCORE, "%cDB %s: Swapping tables with %u slots", kind, sdb->name, S);
    next = (w & (SHMDB_GROW | (SHMDB_LOG2_MASK << SHMDB_LOG2_SHIFT))) | (~w & SHMDB_CURRENT);
  }
  control.store(next, std::memory_order_release);
}

void (*shmdb_sweep_hook)(struct shmdb *sdb, u64 cursor);
void (*shmdb_sweep_taken_hook)(struct shmdb *sdb, u64 cursor);

// Clear one slot of the previous table for the sweep step at control word
// w. Another process may meanwhile finish the sweep and swap, which makes
// this table current, and learn into the slot. So the slot is first taken
// out: the word examined while the table was still the previous one is
// replaced by a mark (shmslot_mark). The taker then clears the mark, or,
// when a swap came first (the word there had been learned anew), puts the
// word back, without the value bits that a clear took from the mark
// meanwhile. Another sweeper of the slot that finds a mark clears it itself
// before it moves the sweep on: so once a swap has followed the sweep, no
// mark is left in its table to be put back, and a taker held up across that
// swap brings back no stale entry.
static void sweep_slot(struct shmdb *sdb, u64 w, u64 *slot) {
  auto control = control_ref(sdb->header);
  u64 swept = ~w & SHMDB_CURRENT;  // the previous table at w
  const u64 mark = shmslot_mark(sdb->width);
  u64 seen = shmslot_load(slot);
  while (seen != 0) {
    if ((control.load(std::memory_order_acquire) & SHMDB_CURRENT) == swept)
      return;  // swapped: the table is current now
    if (shmslot_is_mark(seen, sdb->width)) {
      shmslot_cas(slot, &seen, 0);  // another sweeper's: it changed only if cleared or learned anew
      return;
    }
    if (shmdb_sweep_hook)
      shmdb_sweep_hook(sdb, shmdb_cursor(w));
    u64 taken = seen;
    if (shmslot_cas(slot, &seen, mark)) {
      if (shmdb_sweep_taken_hook)
        shmdb_sweep_taken_hook(sdb, shmdb_cursor(w));
      u64 expected = mark;
      bool overtaken = (control.load(std::memory_order_acquire) & SHMDB_CURRENT) == swept;
      while (!shmslot_cas(slot, &expected, overtaken ? taken : 0)) {
        if (!shmslot_is_mark(expected, sdb->width))
          return;  // another sweeper cleared it
        taken &= expected | sdb->key_mask;  // a clear took these value bits from the mark
      }
      return;
    }
    // Changed since (its value bits cleared, or taken): examine the new contents.
  }
}

void shmdb_maintain(struct shmdb *sdb, u64 c) {
  auto control = control_ref(sdb->header);
  u64 table = c & SHMDB_CURRENT;
  // 1. Count the new entry in this generation (the count saturates).
  u64 w = c, counted;
  for (;;) {
    counted = shmdb_count(w) < SHMDB_FIELD_MASK ? w + (u64{1} << SHMDB_COUNT_SHIFT) : w;
    if (control.compare_exchange_weak(w, counted, std::memory_order_release, std::memory_order_acquire))
      break;
    if ((w & SHMDB_CURRENT) != table)
      return;  // swapped meanwhile: the entry is in the previous table now
  }
  if (shmdb_count(w) + 1 <= shmdb_mapped_slots(w) / 4)
    return;
  // 2. Sweep up to four slots of the previous table.
  w = counted;
  for (int steps = 0; steps < 4;) {
    if ((w & SHMDB_CURRENT) != table || shmdb_mapped_slots(w) != sdb->slots)
      return;
    u64 S = BIT(shmdb_log2(w));
    u64 cursor = shmdb_cursor(w);
    if (cursor >= S)
      return;
    sweep_slot(sdb, w, &sdb->tables[!shmdb_current(w)][cursor]);
    if (!control.compare_exchange_strong(w, w + 1, std::memory_order_release, std::memory_order_acquire))
      continue;
    ++steps;
    if (cursor + 1 == S) {
      shmdb_swap(sdb, w + 1);  // 3.
      return;
    }
    w += 1;
  }
}

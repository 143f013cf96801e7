/*
 * Tracks which fabric ports do not want a group MAC, as bits spread over several shmdb tables.
 * mdb_create fixes the split, mdb_port maps a port to its table and bit for joins and prunes, and
 * mdb_lookup inverts the stored bits into a port list.
 */
#include "fabric/mdb.h"

#include <cerrno>
#include <cstdlib>

#include "fabric/fdb.h"
#include "log.h"
#include "text.h"

static bool mac_is_group(const u8 mac[6]) { return (mac[0] & 0x01) != 0; }

int mdb_shape_compute(size_t ports, struct mdb_shape *shape) {
  if (ports == 0 || ports > MDB_MAX_PORTS) {
    errno = EINVAL;
    return -1;
  }
  u32 n = static_cast<u32>(ports);
  shape->count = (n + 31) / 32;
  // 40 ports give 2 tables of 20 ports each, which leaves 44 key bits.
  shape->width = 64 - (n + shape->count - 1) / shape->count;
  // 4 ports would give 60, more than a MAC has; capped, per becomes 16 and exceeds the port count.
  if (shape->width > 48)
    shape->width = 48;
  shape->per = 64 - shape->width;
  // The added 1 offsets the truncation: with per 20, port 20 gives 20 * 3277 >> 16 = 1, where 3276
  // would give 0.
  shape->recip = 65536 / shape->per + 1;
  shape->mask = (u64{1} << shape->per) - 1;
  return 0;
}

struct mdb *mdb_create(const char *name, size_t ports) {
  struct mdb_shape shape;
  if (ports > MDB_MAX_PORTS) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Too many ports %zu", ports);
    errno = EINVAL;
    return nullptr;
  }
  if (mdb_shape_compute(ports, &shape) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Bad port count %zu", ports);
    return nullptr;
  }
  auto *mdb = static_cast<struct mdb *>(calloc(1, sizeof(struct mdb)));
  if (!mdb) {
    log_nomem(MOD_LIBSWITCHCORE);
    errno = ENOMEM;
    return nullptr;
  }
  for (u32 i = 0; i < shape.count; ++i) {
    if (shmdb_init(&mdb->tables[i], name, static_cast<int>(i), shape.width, FDB_SLOTS, FDB_LIMIT,
                   FDB_AGEOUT, static_cast<u32>(ports)) < 0) {
      int e = errno;
      // Closes just the tables opened before the failed one, newest first.
      while (i-- > 0)
        shmdb_close(&mdb->tables[i]);
      free(mdb);
      errno = e;
      return nullptr;
    }
  }
  mdb->ports = static_cast<u16>(ports);
  mdb->count = static_cast<u8>(shape.count);
  mdb->per = static_cast<u8>(shape.per);
  mdb->recip = shape.recip;
  mdb->mask = shape.mask;
  strlcpy(mdb->name, name, sizeof mdb->name);
  return mdb;
}

void mdb_delete(struct mdb *mdb) {
  if (!mdb)
    return;
  for (u32 i = 0; i < mdb->count; ++i)
    shmdb_close(&mdb->tables[i]);
  free(mdb);
}

// The table of a port and its bit there; -1 for a port beyond the count.
static int mdb_port(const struct mdb *mdb, u32 port, u64 *bit) {
  if (port >= mdb->ports) {
    errno = EINVAL;
    return -1;
  }
  // Port 39 of 40 lands in table 1, bit 19.
  u32 t = (port * mdb->recip) >> 16;
  *bit = u64{1} << (port - t * mdb->per);
  return static_cast<int>(t);
}

int mdb_join(struct mdb *mdb, const u8 mac[6], u32 port) {
  if (!mac_is_group(mac))
    return 0;
  u64 bit;
  int t = mdb_port(mdb, port, &bit);
  return t < 0 ? -1 : shmdb_mark(&mdb->tables[t], mac, bit, 0);
}

int mdb_prune(struct mdb *mdb, const u8 mac[6], u32 port) {
  if (!mac_is_group(mac))
    return 0;
  u64 bit;
  int t = mdb_port(mdb, port, &bit);
  return t < 0 ? -1 : shmdb_mark(&mdb->tables[t], mac, bit, bit);
}

int mdb_join_all(struct mdb *mdb, u32 port) {
  u64 bit;
  int t = mdb_port(mdb, port, &bit);
  // The port's bit exists in this one table, so the others need no change.
  return t < 0 ? -1 : shmdb_clear(&mdb->tables[t], bit);
}

// The list lives in mdb and is overwritten by the next group lookup.
int mdb_lookup(struct mdb *mdb, const u8 mac[6], const u8 **list) {
  *list = mdb->ports_list;
  if (!mac_is_group(mac))
    return 0;
  int n = 0;
  for (u32 t = 0; t < mdb->count; ++t) {
    u32 base = t * mdb->per;
    u64 value = 0;
    if (shmdb_lookup(&mdb->tables[t], mac, &value) < 0)
      value = 0;  // no entry: every port wants it
    for (u64 wanted = mdb->mask & ~value; wanted; wanted &= wanted - 1) {
      u32 port = base + static_cast<u32>(__builtin_ctzll(wanted));
      // Bits come lowest first, so once one lies past the last port, the remaining ones do too.
      if (port >= mdb->ports)
        break;
      mdb->ports_list[n++] = static_cast<u8>(port);
    }
  }
  return n;
}

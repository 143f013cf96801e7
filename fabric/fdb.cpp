/*
 * Wraps one shmdb table in a heap-allocated handle and passes learning and lookups through to it;
 * the caller owns the handle until fdb_delete.
 */
#include "fabric/fdb.h"

#include <cerrno>
#include <cstdlib>

#include "log.h"
#include "text.h"

struct fdb *fdb_create(const char *name) {
  auto *fdb = static_cast<struct fdb *>(calloc(1, sizeof(struct fdb)));
  if (!fdb) {
    log_nomem(MOD_LIBSWITCHCORE);
    errno = ENOMEM;
    return nullptr;
  }
  if (shmdb_init(&fdb->db, name, -1, 48, FDB_SLOTS, FDB_LIMIT, FDB_AGEOUT, 0) < 0) {
    // Kept because the cleanup may overwrite errno before the caller reads it.
    int e = errno;
    free(fdb);
    errno = e;
    return nullptr;
  }
  strlcpy(fdb->name, name, sizeof fdb->name);
  return fdb;
}

void fdb_delete(struct fdb *fdb) {
  if (!fdb)
    return;
  shmdb_close(&fdb->db);
  free(fdb);
}

int fdb_learn(struct fdb *fdb, const u8 mac[6], u32 port) { return shmdb_learn(&fdb->db, mac, port); }

int fdb_lookup(struct fdb *fdb, const u8 mac[6]) {
  u64 value;
  if (shmdb_lookup(&fdb->db, mac, &value) < 0)
    return -1;
  // With 16 value bits a port is never negative, so -1 stays unambiguous.
  return static_cast<int>(static_cast<u32>(value));
}

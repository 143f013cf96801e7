// Get-Mempool and Dump-Mempools: the memory pools of the process registry,
// records and allocation sites copied in host byte order.
#include <cerrno>
#include <cstring>

#include "mempool.h"
#include "daemon/control/objreq.h"

// Reply sizes: header, the fixed body and the counted records.
constexpr size_t PVND_MEMPOOL_REPLY = offsetof(struct portvaned_msg, u.mempool.sites);
constexpr size_t PVND_MEMPOOLS_REPLY = offsetof(struct portvaned_msg, u.mempools.pools);
static_assert(PVND_MEMPOOL_REPLY == 92);
static_assert(PVND_MEMPOOLS_REPLY == 12);

ssize_t pvnd_ctl_cmd_get_mempool(struct pvnd_control *, struct portvaned_msg *msg, u32 capacity) {
  // The size rule has made sure that the whole name is in the message.
  u32 name_length = msg->u.get_mempool.length.get();
  const char *name = msg->u.get_mempool.name;
  struct mempool *pool = mempool_first();
  while (pool && strncmp(pool->mib.memName, name, name_length) != 0)
    pool = mempool_next(pool);
  if (!pool) {
    errno = ENOENT;
    return -1;
  }
  u32 sites = mempool_getsites(pool, nullptr, 0);
  size_t needed = PVND_MEMPOOL_REPLY + static_cast<size_t>(sites) * sizeof(struct mempool_site);
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  pvnd_msg_init(msg, PVND_MSG_MEMPOOL);
  memcpy(&msg->u.mempool.pool, &pool->mib, sizeof pool->mib);
  msg->u.mempool.num_sites.set(sites);
  mempool_getsites(pool, msg->u.mempool.sites, sites);
  return static_cast<ssize_t>(needed);
}

ssize_t pvnd_ctl_cmd_dump_mempools(struct pvnd_control *, struct portvaned_msg *msg, u32 capacity) {
  u32 pools = 0;
  for (struct mempool *pool = mempool_first(); pool; pool = mempool_next(pool))
    pools++;
  size_t needed = PVND_MEMPOOLS_REPLY + static_cast<size_t>(pools) * sizeof(struct mempool_mib);
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  pvnd_msg_init(msg, PVND_MSG_MEMPOOLS);
  msg->u.mempools.num_pools.set(pools);
  u32 i = 0;
  for (struct mempool *pool = mempool_first(); pool; pool = mempool_next(pool), i++)
    memcpy(&msg->u.mempools.pools[i], &pool->mib, sizeof pool->mib);
  return static_cast<ssize_t>(needed);
}

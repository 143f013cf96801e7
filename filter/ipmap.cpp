/*
 * Hands out translated ports that are unique per protocol and translated address, and lets
 * repeated uses of one mapping share its port. ipmap_get looks for the mapping first; only when
 * there is none does it find or make the protomap, reserve a port in its bitmaps and record the
 * mapping. ipmap_release_any takes this apart again when the last use ends, so each successful get
 * needs one release with the same two keys. IPv4 and IPv6 have their own tables and entry pools
 * but draw bitmaps from one pool.
 */
#include "filter/ipmap.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "text.h"

#define BIT(n) (1u << (n))

constexpr u32 PORTMAP_BLOCK_PORTS = 1024;

// ---- Port allocator ----

u16 portmap_find_free(struct portmap *map, struct mempool *blocks, u16 low, u16 high) {
  if (low > high)
    return 0;
  // Example: 1030 to 3000 searches block 1 from 1030 to 2047, then block 2 from 2048 to 3000.
  for (u32 b = low >> 10; b <= static_cast<u32>(high >> 10); ++b) {
    if (map->counts[b] == PORTMAP_BLOCK_PORTS)
      continue;
    if (!map->blocks[b]) {
      map->blocks[b] = static_cast<u32 *>(mempool_zalloc(blocks));
      // Without memory for this bitmap a later block may still have one, so the search goes on.
      if (!map->blocks[b])
        continue;
    }
    u32 *bits = map->blocks[b];
    const u32 first = b << 10 > low ? b << 10 : low;
    const u32 last = (b << 10) + PORTMAP_BLOCK_PORTS - 1 < high ? (b << 10) + PORTMAP_BLOCK_PORTS - 1 : high;
    for (u32 p = first; p <= last;) {
      const u32 word = (p >> 5) & 31, bit = p & 31;
      // The clear bits of this word from bit on.
      const u32 clear = ~bits[word] & (~0u << bit);
      if (clear == 0) {
        // Nothing is free up to the end of this word, so go to the first port of the next one:
        // from 1030 to 1056, for instance.
        p = (p | 31) + 1;
        continue;
      }
      const u32 port = (p & ~31u) | static_cast<u32>(__builtin_ctz(clear));
      // The word may reach beyond the range: with high 3000 it runs to 3007, and a clear bit above
      // 3000 must not be taken.
      if (port > last)
        break;
      // Bit, block count and total change together; portmap_release relies on the block count to
      // tell when the bitmap can go back.
      bits[word] |= BIT(port & 31);
      map->counts[b]++;
      map->total++;
      return static_cast<u16>(port);
    }
  }
  return 0;
}

// Take one port if it is free; false when it is taken or no bitmap can be had.
static bool portmap_take(struct portmap *map, struct mempool *blocks, u16 port) {
  const u32 b = port >> 10, word = (port >> 5) & 31, bit = port & 31;
  if (!map->blocks[b]) {
    map->blocks[b] = static_cast<u32 *>(mempool_zalloc(blocks));
    if (!map->blocks[b])
      return false;
  }
  if (map->blocks[b][word] & BIT(bit))
    return false;
  map->blocks[b][word] |= BIT(bit);
  map->counts[b]++;
  map->total++;
  return true;
}

u16 portmap_reserve(struct portmap *map, struct mempool *blocks, const struct ipfw_portrange *ranges, u32 count,
                    u16 port) {
  if (count == 0)
    return 0;
  if (port != 0) {
    for (u32 i = 0; i < count; ++i) {
      const u16 lo = ranges[i].lo.get(), hi = ranges[i].hi.get();
      if (port < lo || port > hi)
        continue;
      if (portmap_take(map, blocks, port))
        return port;
      // The port is taken, or its bitmap could not be had. A port below 1024 skips this step and
      // goes straight to the search over all ranges.
      if (port > 1023)
        if (u16 next = portmap_find_free(map, blocks, port, hi))
          return next;
      break;
    }
  }
  // Port 0 is never handed out: it stands for failure.
  const u16 floor = port < 1024 ? (port > 0 ? port : 1) : 1024;
  for (u32 i = 0; i < count; ++i) {
    // Inside port 5000 gives floor 1024, so a range 500-2000 is searched from 1024 on; port 80
    // gives floor 80, and the same range is searched from 500. A range wholly below the floor ends
    // up with low above high and yields nothing.
    const u16 lo = ranges[i].lo.get() > floor ? ranges[i].lo.get() : floor;
    if (u16 p = portmap_find_free(map, blocks, lo, ranges[i].hi.get()))
      return p;
  }
  return 0;
}

u16 portmap_random(const struct ipfw_portrange *ranges, u32 count) {
  u32 total = 0;
  for (u32 i = 0; i < count; ++i)
    if (ranges[i].hi.get() >= ranges[i].lo.get())
      total += ranges[i].hi.get() - ranges[i].lo.get() + 1u;
  if (total == 0)
    return 0;
  // r numbers the ports of the ranges in turn, each range counted down from its top. With 10-12
  // and 20-21 the total is 5: r 0 gives 12, r 2 gives 10, and r 3 passes the first range, becomes
  // 0 and gives 21.
  u32 r = static_cast<u32>(random()) % total;
  for (u32 i = 0; i < count; ++i) {
    const u16 lo = ranges[i].lo.get(), hi = ranges[i].hi.get();
    if (hi < lo)
      continue;
    const u32 size = hi - lo + 1u;
    if (r < size)
      return static_cast<u16>(hi - r);
    r -= size;
  }
  return 0;
}

void portmap_release(struct portmap *pm, struct mempool *blocks, u16 port) {
  const u32 b = port >> 10, word = (port >> 5) & 31, bit = port & 31;
  u32 *map = pm->blocks[b];
  assert(map && (map[word] & BIT(bit)) != 0);
  map[word] &= ~BIT(bit);
  pm->total--;
  if (--pm->counts[b] == 0) {
    mempool_release_meta(blocks, map);
    pm->blocks[b] = nullptr;
  }
}

// Return every bitmap of a map that holds no port.
static void portmap_purge(struct portmap *map, struct mempool *blocks) {
  for (u32 b = 0; b < PORTMAP_BLOCKS; ++b) {
    if (map->blocks[b] && map->counts[b] == 0) {
      mempool_release_meta(blocks, map->blocks[b]);
      map->blocks[b] = nullptr;
    }
  }
}

// ---- Maps ----

static inline u32 ipmap_addr_size(int family) { return family == 0 ? 4 : 16; }

void ipmap_mapping_key(u8 *out, int family, u16 port, u8 proto, u32 zone, const u8 *untranslated,
                       const u8 *translated) {
  const u32 size = ipmap_addr_size(family);
  // Widened to 16 bits so that the fields fill the key without a gap: 8 + 4 + 4 = 16 bytes for
  // IPv4 and 8 + 16 + 16 = 40 for IPv6, the key lengths the tables are made with.
  const u16 p16 = proto;
  memcpy(out, &port, 2);
  memcpy(out + 2, &p16, 2);
  memcpy(out + 4, &zone, 4);
  memcpy(out + 8, untranslated, size);
  memcpy(out + 8 + size, translated, size);
}

void ipmap_protomap_key(u8 *out, int family, u8 proto, const u8 *translated) {
  const u32 p32 = proto;
  memcpy(out, &p32, 4);
  memcpy(out + 4, translated, ipmap_addr_size(family));
}

// Makes a table for entries that embed both link and key. The key's position is passed relative to
// the link, hence the signed difference; the link's is counted from the start of the entry.
static struct hashtable *ipmap_table(u32 key_length, size_t key, size_t link) {
  struct hashtable_params params = hashtable_fixed_params;
  params.seed = 0;
  params.hash = hash_murmur3;
  return hashtable_new(key_length, 0, static_cast<int>(key) - static_cast<int>(link), static_cast<u32>(link), false,
                       false, &params);
}

struct ipmap *ipmap_new() {
  auto *maps = static_cast<struct ipmap *>(calloc(1, sizeof(struct ipmap)));
  if (!maps) {
    log_nomem(MOD_LIBPKTFILTER);
    errno = ENOMEM;
    return nullptr;
  }
  struct mempool_config config = {"portmap", MEMPOOL_F_MMAP, 16384};
  maps->blocks = mempool_new(PORTMAP_BLOCK_WORDS * sizeof(u32), &config, "portmap");
  static constexpr const char *proto_names[2] = {"ipmap_protomap", "struct ipmap_protomap"};
  static constexpr const char *mapping_names[2] = {"ipmap_mapping", "struct ipmap_mapping"};
  bool pools = maps->blocks != nullptr, tables = true;
  for (int f = 0; f < 2; ++f) {
    struct ipmap_half *half = &maps->halves[f];
    half->family = f;
    half->blocks = maps->blocks;
    strlcpy(config.name, proto_names[f], sizeof config.name);
    half->protomap_pool = mempool_new(sizeof(struct ipmap_protomap), &config, "struct ipmap_protomap");
    strlcpy(config.name, mapping_names[f], sizeof config.name);
    half->mapping_pool = mempool_new(sizeof(struct ipmap_mapping), &config, "struct ipmap_mapping");
    pools = pools && half->protomap_pool && half->mapping_pool;
    if (!pools)
      break;
    half->protomaps = ipmap_table(IPMAP_PROTOKEY_SIZE[f], offsetof(ipmap_protomap, key),
                                  offsetof(ipmap_protomap, link));
    half->mappings = ipmap_table(IPMAP_MAPKEY_SIZE[f], offsetof(ipmap_mapping, key), offsetof(ipmap_mapping, link));
    tables = tables && half->protomaps && half->mappings;
    if (!tables)
      break;
  }
  if (!pools || !tables) {
    if (!pools)
      log_msg(LOG_LEVEL_ERROR, MOD_LIBPKTFILTER, "Failed to create memory pools for IP/port mappings");
    else
      log_msg(LOG_LEVEL_ERROR, MOD_LIBPKTFILTER, "Failed to create port mapping tables");
    ipmap_delete(maps);
    errno = ENOMEM;
    return nullptr;
  }
  return maps;
}

void ipmap_delete(struct ipmap *maps) {
  if (!maps)
    return;
  for (struct ipmap_half &half : maps->halves) {
    // Whatever is left goes with its pools.
    hashtable_delete(half.protomaps);
    hashtable_delete(half.mappings);
    // The tables go before the pools that hold their entries.
    mempool_delete(half.protomap_pool);
    mempool_delete(half.mapping_pool);
  }
  // Shared by both halves, so freed once, after them.
  mempool_delete(maps->blocks);
  free(maps);
}

// Counts pairs of protocol and address: a translated address in use for both TCP and UDP counts
// twice.
u32 ipmap_count_ips(const struct ipmap *maps) { return hashtable_count(maps->halves[0].protomaps); }
u32 ipmap_count_ips6(const struct ipmap *maps) { return hashtable_count(maps->halves[1].protomaps); }
u32 ipmap_count_ports(const struct ipmap *maps) { return hashtable_count(maps->halves[0].mappings); }
u32 ipmap_count_ports6(const struct ipmap *maps) { return hashtable_count(maps->halves[1].mappings); }

// A protomap that holds no port leaves its table and its pool.
static void ipmap_drop_if_empty(struct ipmap_half *half, struct ipmap_protomap *protomap) {
  if (protomap->map.total != 0)
    return;
  // The bitmap pointers sit in the protomap, so the bitmaps are returned before it is released.
  portmap_purge(&protomap->map, half->blocks);
  hashtable_remove(half->protomaps, &protomap->link);
  mempool_release_meta(half->protomap_pool, protomap);
}

u16 ipmap_get(struct ipmap_half *half, const u8 *mapping_key, const u8 *protomap_key,
              const struct ipfw_portrange *ranges, u32 count, u16 port) {
  // An existing mapping keeps its port: ranges, count and port matter only when a new one is made.
  struct hashlink *link = hashtable_lookup(half->mappings, mapping_key);
  struct ipmap_mapping *mapping = link ? container_of(link, struct ipmap_mapping, link) : nullptr;
  if (!mapping) {
    link = hashtable_lookup(half->protomaps, protomap_key);
    struct ipmap_protomap *protomap = link ? container_of(link, struct ipmap_protomap, link) : nullptr;
    if (!protomap) {
      protomap = static_cast<struct ipmap_protomap *>(mempool_zalloc(half->protomap_pool));
      if (!protomap)
        return 0;
      hashlink_init(&protomap->link);
      memcpy(protomap->key, protomap_key, IPMAP_PROTOKEY_SIZE[half->family]);
      hashtable_insert(half->protomaps, &protomap->link);
    }
    // The mapping is allocated before the port is reserved, so that running out of entries leaves
    // no port to give back.
    mapping = static_cast<struct ipmap_mapping *>(mempool_zalloc(half->mapping_pool));
    const u16 reserved = mapping ? portmap_reserve(&protomap->map, half->blocks, ranges, count, port) : 0;
    if (reserved == 0) {
      mempool_release_meta(half->mapping_pool, mapping);
      ipmap_drop_if_empty(half, protomap);
      return 0;
    }
    hashlink_init(&mapping->link);
    mapping->port = reserved;
    mapping->count = 0;
    memcpy(mapping->key, mapping_key, IPMAP_MAPKEY_SIZE[half->family]);
    hashtable_insert(half->mappings, &mapping->link);
  }
  // One more use would wrap the 16-bit count to 0 while the port is still in use. The 0 returned
  // here has counted no use, so it must not be matched by a release.
  if (mapping->count == 0xffff)
    return 0;
  mapping->count++;
  return mapping->port;
}

void ipmap_release_any(struct ipmap_half *half, const u8 *mapping_key, const u8 *protomap_key) {
  struct hashlink *link = hashtable_lookup(half->mappings, mapping_key);
  struct ipmap_mapping *mapping = link ? container_of(link, struct ipmap_mapping, link) : nullptr;
  assert(mapping);
  if (--mapping->count != 0)
    return;
  // Saved first, since the mapping goes back to its pool before the port is released.
  const u16 port = mapping->port;
  hashtable_remove(half->mappings, &mapping->link);
  mempool_release_meta(half->mapping_pool, mapping);
  // protomap_key must name the same protocol and translated address as the mapping key; otherwise
  // the port would be looked for in the wrong bitmaps.
  link = hashtable_lookup(half->protomaps, protomap_key);
  struct ipmap_protomap *protomap = link ? container_of(link, struct ipmap_protomap, link) : nullptr;
  assert(protomap);
  portmap_release(&protomap->map, half->blocks, port);
  ipmap_drop_if_empty(half, protomap);
}

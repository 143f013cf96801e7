// NAT address and port maps: the port allocator that keeps translated
// ports unique per (protocol, translated address), and the reference-counted
// mappings that let one inside endpoint keep its translated port across
// connections.
//
// Ports live in 1024-port blocks whose bitmaps are allocated when first
// needed and freed when empty; a protomap exists only while it holds at
// least one port, and a mapping only while a connection refers to it.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "hashtable.h"
#include "mempool.h"

constexpr u32 PORTMAP_BLOCKS = 64;       // of 1024 ports each
constexpr u32 PORTMAP_BLOCK_WORDS = 32;  // 32-bit words of one block bitmap

// Ports taken for one (protocol, translated address).
struct portmap {
  u32 *blocks[PORTMAP_BLOCKS];  // bit p & 31 of word (p >> 5) & 31 of block p >> 10; NULL until needed
  u16 counts[PORTMAP_BLOCKS];   // ports taken per block
  u16 total;                    // ports taken
};

// Reserve a port for an inside endpoint with the given port over count
// ranges, from a pool of block bitmaps: the port itself when it is in a
// range and free; when it is taken and above 1023, the next free one up to
// the end of its range; else the first free port of the ranges at or above
// min(port, 1024), so that ports below 1024 go only to inside ports below
// 1024, never below the inside port. 0 when none is free.
u16 portmap_reserve(struct portmap *map, struct mempool *blocks, const struct ipfw_portrange *ranges, u32 count,
                    u16 port);
// Take the lowest free port of [low, high]; 0 when none.
u16 portmap_find_free(struct portmap *map, struct mempool *blocks, u16 low, u16 high);
// A port chosen uniformly from the union of the ranges; 0 when they are empty.
u16 portmap_random(const struct ipfw_portrange *ranges, u32 count);
// Give back a taken port; a block left empty returns its bitmap.
void portmap_release(struct portmap *map, struct mempool *blocks, u16 port);

// Key sizes: the mapping key {untranslated port, protocol, zone,
// untranslated address, translated address} and the protomap key
// {protocol, translated address}, for IPv4 and IPv6.
constexpr u32 IPMAP_MAPKEY_SIZE[2] = {2 + 2 + 4 + 4 + 4, 2 + 2 + 4 + 16 + 16};
constexpr u32 IPMAP_PROTOKEY_SIZE[2] = {4 + 4, 4 + 16};

struct ipmap_protomap {
  struct portmap map;
  struct hashlink link;
  u8 key[IPMAP_PROTOKEY_SIZE[1]];
};

struct ipmap_mapping {
  u16 port;      // translated port
  u16 count;     // connections that use it, at most 65535
  struct hashlink link;
  u8 key[IPMAP_MAPKEY_SIZE[1]];
};

// One family's maps.
struct ipmap_half {
  int family;                      // 0 IPv4, 1 IPv6
  struct mempool *blocks;          // the block bitmaps (shared by both halves)
  struct mempool *protomap_pool;
  struct mempool *mapping_pool;
  struct hashtable *protomaps;     // by protomap key
  struct hashtable *mappings;      // by mapping key
};

struct ipmap {
  struct mempool *blocks;       // "portmap"
  struct ipmap_half halves[2];  // IPv4, IPv6
};

// Empty maps, or NULL (logged).
struct ipmap *ipmap_new();
// NULL is ignored.
void ipmap_delete(struct ipmap *maps);

u32 ipmap_count_ips(const struct ipmap *maps);
u32 ipmap_count_ips6(const struct ipmap *maps);
u32 ipmap_count_ports(const struct ipmap *maps);
u32 ipmap_count_ports6(const struct ipmap *maps);

// Build the keys of a family (0 IPv4, 1 IPv6) into out; addresses are 4 or 16 bytes.
void ipmap_mapping_key(u8 *out, int family, u16 port, u8 proto, u32 zone, const u8 *untranslated,
                       const u8 *translated);
void ipmap_protomap_key(u8 *out, int family, u8 proto, const u8 *translated);

// The translated port of the mapping, made with a port reserved over the
// ranges when it does not exist yet, its count increased; 0 when no port is
// free, a pool is exhausted or the mapping is used 65535 times.
u16 ipmap_get(struct ipmap_half *half, const u8 *mapping_key, const u8 *protomap_key,
              const struct ipfw_portrange *ranges, u32 count, u16 port);
// Drop one use of an existing mapping; the last one frees it and its port.
void ipmap_release_any(struct ipmap_half *half, const u8 *mapping_key, const u8 *protomap_key);

// The multicast database of an Ethernet interface that several daemon
// processes serve through the switch fabric: per group MAC address one bit
// per fabric port, set when that port does not want the group. A group
// without an entry goes to every port.
//
// The ports are spread over up to 8 shared-memory databases (name:index) of
// at most 32 ports each. Up to 16 ports fit one table with 48-bit keys (the
// whole MAC) and 16 value bits; beyond that each table gives one value bit
// per port and keeps only the low 64 - ports-per-table bits of the MAC as
// its key, so group MACs that differ only in their first bytes share one
// entry there, and a prune for one also silences the other.
#pragma once

#include "basetypes.h"
#include "fabric/shmdb.h"

constexpr u32 MDB_MAX_PORTS = 256;
constexpr u32 MDB_MAX_TABLES = 8;

// The split of a port count over tables.
struct mdb_shape {
  u32 count;  // tables: ceil(ports / 32)
  u32 width;  // key width: min(48, 64 - ceil(ports / count))
  u32 per;    // ports per table: 64 - width
  u32 recip;  // 65536 / per + 1: (p * recip) >> 16 == p / per for every port p
  u64 mask;   // 2^per - 1: the value bits in use
};

struct mdb {
  struct shmdb tables[MDB_MAX_TABLES];  // table i on the object name:i
  u8 ports_list[MDB_MAX_PORTS];         // receives the ports of a lookup
  u16 ports;                            // fabric ports, 1 to 256; also each table's user value
  u8 count;                             // tables in use
  u8 per;                               // ports per table
  u32 recip;                            // see struct mdb_shape
  u64 mask;                             // value bits in use
  char name[SHMDB_NAME_MAX + 1];        // the interface name
};

// The shape for 1 to 256 ports: 0, or -1 (EINVAL).
int mdb_shape_compute(size_t ports, struct mdb_shape *shape);

// The multicast database for ports fabric ports, or NULL with errno (logged).
struct mdb *mdb_create(const char *name, size_t ports);
// Close every table and free; NULL is accepted.
void mdb_delete(struct mdb *mdb);
// port wants the group mac (a unicast MAC is ignored): its bit is cleared;
// an absent group stays absent. A shmdb_mark result, or -1.
int mdb_join(struct mdb *mdb, const u8 mac[6], u32 port);
// port does not want the group mac: its bit is set, an absent group gets an
// entry. A shmdb_mark result, or -1.
int mdb_prune(struct mdb *mdb, const u8 mac[6], u32 port);
// port wants every group: its bit is cleared in every entry. 0 or -1.
int mdb_join_all(struct mdb *mdb, u32 port);
// The number of ports that want mac (0 for a unicast MAC), whose numbers
// *list then holds in ascending order (the database's own port list).
int mdb_lookup(struct mdb *mdb, const u8 mac[6], const u8 **list);

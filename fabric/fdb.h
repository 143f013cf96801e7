// The MAC forwarding database of an Ethernet interface that several daemon
// processes serve through the switch fabric: which fabric port's process
// sends from a MAC address, or FDB_WIRE for an address seen on the wire.
// Shared by every process of the host through a shared-memory database
// named after the interface.
#pragma once

#include "basetypes.h"
#include "fabric/shmdb.h"

// The value of a MAC learned from the wire. With 256 fabric ports it also
// names the last port, whose MACs are then taken as learned from the wire.
constexpr u32 FDB_WIRE = 255;

// Settings of the forwarding and multicast databases.
constexpr size_t FDB_SLOTS = 256;                  // initial slots per table
constexpr size_t FDB_LIMIT = SHMDB_MAX_SLOTS;      // largest table
constexpr u32 FDB_AGEOUT = 300;                    // seconds

struct fdb {
  struct shmdb db;                  // key width 48 (the whole MAC), 16 value bits
  char name[SHMDB_NAME_MAX + 1];    // the interface name
};

// The forwarding database of an interface, or NULL with errno (logged).
struct fdb *fdb_create(const char *name);
// Close and free; NULL is accepted.
void fdb_delete(struct fdb *fdb);
// Record mac -> port: the shmdb_learn result.
int fdb_learn(struct fdb *fdb, const u8 mac[6], u32 port);
// The recorded port, or -1 when the MAC is in neither table.
int fdb_lookup(struct fdb *fdb, const u8 mac[6]);

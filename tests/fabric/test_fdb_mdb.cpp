// MAC forwarding and multicast databases: learning and lookup, the split of
// fabric ports over tables for every port count, group lists after join,
// prune and join-all, and which group MACs share an entry.
#include <gtest/gtest.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include "clock.h"
#include "fabric/fdb.h"
#include "fabric/mdb.h"
#include "fabric/shmtable.h"
#include "log.h"
#include "process.h"
#include "tests/common/log_capture.h"
#include "tests/fabric/shm_test.h"

using shm_test::mac;

namespace {

struct DbTest : ::testing::Test {
  shm_test::names names;
  void SetUp() override {
    log_output = log_capture;
    log_config.level = 0;
    log_config.modules = LOG_MODULES_ALL;
    logged.clear();
    clock_update();
  }
  void TearDown() override { log_output = nullptr; }
};

std::vector<int> listed(struct mdb *mdb, const mac &group) {
  const u8 *list = nullptr;
  int n = mdb_lookup(mdb, group, &list);
  EXPECT_EQ(list, mdb->ports_list);
  return std::vector<int>(list, list + std::max(n, 0));
}

std::vector<int> all_but(u32 ports, std::initializer_list<int> out) {
  std::vector<int> v;
  for (u32 p = 0; p < ports; ++p)
    if (std::find(out.begin(), out.end(), static_cast<int>(p)) == out.end())
      v.push_back(static_cast<int>(p));
  return v;
}

TEST_F(DbTest, ForwardingDatabase) {
  std::string name = names.make("fdb");
  struct fdb *fdb = fdb_create(name.c_str());
  ASSERT_NE(fdb, nullptr);
  EXPECT_STREQ(fdb->name, name.c_str());
  EXPECT_EQ(fdb->db.width, 48u);
  EXPECT_EQ(fdb->db.index, -1);
  EXPECT_EQ(shmdb_user(&fdb->db), 0u);
  EXPECT_TRUE(shm_test::exists(name));  // named exactly as the interface

  struct step {
    u64 mac;
    int learn;  // -1: none
    int result;
  } steps[] = {
      {0x0200000000a1, -1, -1},  // never learned
      {0x0200000000a1, FDB_WIRE, 255},
      {0x0200000000a2, 3, 3},
      {0x0200000000a1, 4, 4},  // moved from the wire to port 4
      {0x0200000000a2, -1, 3},
  };
  for (const auto &s : steps) {
    if (s.learn >= 0) {
      EXPECT_GE(fdb_learn(fdb, mac(s.mac), static_cast<u32>(s.learn)), 0);
    }
    EXPECT_EQ(fdb_lookup(fdb, mac(s.mac)), s.result) << std::hex << s.mac;
  }
  // A second database of the same interface is the same table.
  struct fdb *other = fdb_create(name.c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(fdb_lookup(other, mac(0x0200000000a2)), 3);
  fdb_learn(other, mac(0x0200000000a3), 7);
  EXPECT_EQ(fdb_lookup(fdb, mac(0x0200000000a3)), 7);
  fdb_delete(fdb);
  EXPECT_TRUE(shm_test::exists(name));
  fdb_delete(other);
  EXPECT_FALSE(shm_test::exists(name));
  fdb_delete(nullptr);
}

TEST_F(DbTest, MulticastGeometry) {
  struct row {
    size_t ports;
    u32 count, width;  // count 0: refused
    const char *error;
  } rows[] = {
      {257, 0, 0, "Too many ports 257"},
      {0, 0, 0, "Bad port count 0"},
      {1, 1, 48, nullptr},
      {3, 1, 48, nullptr},
      {16, 1, 48, nullptr},
      {17, 1, 47, nullptr},
      {32, 1, 32, nullptr},
      {33, 2, 47, nullptr},
      {64, 2, 32, nullptr},
      {100, 4, 39, nullptr},
      {256, 8, 32, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.ports);
    std::string name = names.make("geom");
    logged.clear();
    struct mdb *mdb = mdb_create(name.c_str(), r.ports);
    if (!r.count) {
      EXPECT_EQ(mdb, nullptr);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_TRUE(was_logged(r.error));
      EXPECT_FALSE(shm_test::exists(name + ":0"));
      continue;
    }
    ASSERT_NE(mdb, nullptr);
    EXPECT_EQ(mdb->count, r.count);
    EXPECT_EQ(mdb->ports, r.ports);
    EXPECT_EQ(mdb->per, 64 - r.width);
    EXPECT_EQ(mdb->mask, (u64{1} << (64 - r.width)) - 1);
    for (u32 t = 0; t < MDB_MAX_TABLES; ++t) {
      EXPECT_EQ(shm_test::exists(name + ":" + std::to_string(t)), t < r.count) << t;
      if (t < r.count) {
        EXPECT_EQ(mdb->tables[t].width, r.width);
        EXPECT_EQ(mdb->tables[t].index, static_cast<int>(t));
        EXPECT_EQ(shmdb_user(&mdb->tables[t]), r.ports);
      }
    }
    mdb_delete(mdb);
    EXPECT_FALSE(shm_test::exists(name + ":0"));
  }
  mdb_delete(nullptr);
}

// For every port count: the reciprocal finds each port's table, an unknown
// group lists every port, and a pruned port is left out until it joins.
TEST_F(DbTest, EveryPortCount) {
  const mac group(0x01005e000001);
  for (u32 ports = 1; ports <= MDB_MAX_PORTS; ++ports) {
    SCOPED_TRACE(ports);
    struct mdb_shape shape;
    ASSERT_EQ(mdb_shape_compute(ports, &shape), 0);
    for (u32 p = 0; p < ports; ++p) {
      ASSERT_EQ((p * shape.recip) >> 16, p / shape.per) << p;
      ASSERT_LT(p / shape.per, shape.count) << p;
    }
    ASSERT_LE(shape.per, 32u + 16u * (ports <= 16));
    std::string name = names.make("ports");
    struct mdb *mdb = mdb_create(name.c_str(), ports);
    ASSERT_NE(mdb, nullptr);
    ASSERT_EQ(mdb->recip, shape.recip);
    ASSERT_EQ(listed(mdb, group), all_but(ports, {}));
    u32 last = ports - 1;
    ASSERT_EQ(mdb_prune(mdb, group, last), SHMTABLE_NEW);
    ASSERT_GE(mdb_prune(mdb, group, 0), 0);
    ASSERT_EQ(listed(mdb, group), all_but(ports, {0, static_cast<int>(last)}));
    ASSERT_GE(mdb_join(mdb, group, last), 0);
    ASSERT_EQ(listed(mdb, group), last == 0 ? all_but(ports, {}) : all_but(ports, {0}));
    EXPECT_EQ(mdb_prune(mdb, group, ports), -1);
    EXPECT_EQ(errno, EINVAL);
    mdb_delete(mdb);
  }
}

TEST_F(DbTest, MulticastMembership) {
  std::string name = names.make("mdb");
  struct mdb *mdb = mdb_create(name.c_str(), 3);
  ASSERT_NE(mdb, nullptr);
  const mac a(0x01005e0000fb), b(0x333300000001), unicast(0x0200000000a1);
  EXPECT_EQ(listed(mdb, a), (std::vector<int>{0, 1, 2}));
  // Joining an absent group makes no entry.
  EXPECT_EQ(mdb_join(mdb, a, 1), SHMTABLE_UNCHANGED);
  EXPECT_EQ(shmdb_lookup(&mdb->tables[0], a, nullptr), -1);
  EXPECT_EQ(mdb_prune(mdb, a, 1), SHMTABLE_NEW);
  EXPECT_EQ(listed(mdb, a), (std::vector<int>{0, 2}));
  EXPECT_EQ(mdb_join(mdb, a, 1), SHMTABLE_UPDATED);
  EXPECT_EQ(listed(mdb, a), (std::vector<int>{0, 1, 2}));
  // Unicast MACs are not groups.
  EXPECT_EQ(mdb_prune(mdb, unicast, 1), 0);
  EXPECT_EQ(mdb_join(mdb, unicast, 1), 0);
  EXPECT_EQ(listed(mdb, unicast), std::vector<int>{});
  EXPECT_EQ(shmdb_lookup(&mdb->tables[0], unicast, nullptr), -1);

  // Join-all clears one port's bit in every entry.
  mdb_prune(mdb, a, 1);
  mdb_prune(mdb, a, 2);
  mdb_prune(mdb, b, 1);
  mdb_prune(mdb, b, 0);
  EXPECT_EQ(mdb_join_all(mdb, 1), 0);
  EXPECT_EQ(listed(mdb, a), (std::vector<int>{0, 1}));
  EXPECT_EQ(listed(mdb, b), (std::vector<int>{1, 2}));
  EXPECT_EQ(mdb_join_all(mdb, 3), -1);
  mdb_delete(mdb);
}

// A prune that a swap moved into the previous table is undone by a join:
// lookups read it there until the sweep reaches it, so the join clears the
// bit there too. Without a swap (the prune still current) the same holds.
TEST_F(DbTest, JoinUndoesAPruneThatASwapMoved) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "after a swap" : "without a swap");
    std::string name = names.make("mdbswap");
    struct mdb *mdb = mdb_create(name.c_str(), 3);
    ASSERT_NE(mdb, nullptr);
    const mac group(0x01005e0000fb);
    for (u32 port = 0; port < 3; port++)
      EXPECT_GE(mdb_join(mdb, group, port), 0);
    ASSERT_EQ(mdb_prune(mdb, group, 1), SHMTABLE_NEW);
    if (swap) {
      // Other groups pruned until the tables swap (bounded).
      u64 table = shm_test::control_of(mdb->tables[0]) & SHMDB_CURRENT;
      u64 other = 0x01005e100000;
      for (int i = 0; i < 4096 && (shm_test::control_of(mdb->tables[0]) & SHMDB_CURRENT) == table; i++)
        ASSERT_EQ(mdb_prune(mdb, mac(other++), 2), SHMTABLE_NEW);
      ASSERT_NE(shm_test::control_of(mdb->tables[0]) & SHMDB_CURRENT, table) << "no swap";
      ASSERT_EQ(listed(mdb, group), (std::vector<int>{0, 2})) << "the prune is read from the previous table";
    }
    EXPECT_GE(mdb_join(mdb, group, 1), 0);
    EXPECT_EQ(listed(mdb, group), (std::vector<int>{0, 1, 2}));
    mdb_delete(mdb);
  }
}

// Beyond 16 ports a table keeps only the low bits of the MAC, so group MACs
// that differ only in their first bytes share an entry there.
TEST_F(DbTest, WhichGroupsShareAnEntry) {
  struct row {
    u32 ports;
    u64 a, b;
    bool shared;
  } rows[] = {
      {16, 0x01005e000001, 0x03005e000001, false},
      {16, 0x01005e000001, 0xff005e000001, false},
      {17, 0x01005e000001, 0x03005e000001, false},  // 47-bit keys lose bit 47 only
      {17, 0x01005e000001, 0x81005e000001, true},
      {256, 0x01005e000001, 0x03005e000001, true},  // 32-bit keys
      {256, 0x01005e000001, 0x01005f000001, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.ports << " " << std::hex << r.b);
    std::string name = names.make("alias");
    struct mdb *mdb = mdb_create(name.c_str(), r.ports);
    ASSERT_NE(mdb, nullptr);
    mdb_prune(mdb, mac(r.a), 1);
    EXPECT_EQ(listed(mdb, mac(r.b)), r.shared ? all_but(r.ports, {1}) : all_but(r.ports, {}));
    mdb_delete(mdb);
  }
}

// The default port count of a fabric is the CPU count: for every count up
// to 16, whatever this machine has, each group has an entry of its own.
TEST_F(DbTest, DefaultPortCountNeverShares) {
  std::vector<u32> counts = {1, 2, 3, 5, 8, 12, 15, 16};
  if (cpu_count() <= 16)
    counts.push_back(cpu_count());
  for (u32 ports : counts) {
    SCOPED_TRACE(testing::Message() << ports << " ports");
    std::string name = names.make("default");
    struct mdb *mdb = mdb_create(name.c_str(), ports);
    ASSERT_NE(mdb, nullptr);
    EXPECT_EQ(mdb->tables[0].width, 48u);
    std::vector<u64> groups;
    for (u64 first = 0x01; first <= 0xff; first += 2)
      groups.push_back(first << 40 | 0x005e0000fb);
    for (size_t i = 0; i < groups.size(); ++i)
      mdb_prune(mdb, mac(groups[i]), static_cast<u32>(i % ports));
    for (size_t i = 0; i < groups.size(); ++i)
      EXPECT_EQ(listed(mdb, mac(groups[i])), all_but(ports, {static_cast<int>(i % ports)})) << i;
    mdb_delete(mdb);
  }
}

}  // namespace

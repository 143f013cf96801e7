// Memory pools: block geometry, the free list, single, multi-block, malloc,
// huge-page and shared pools, indices, the registry and allocation-site
// tracking.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "mempool.h"

namespace {

long sys_page() { return sysconf(_SC_PAGESIZE); }

// A field of /proc/meminfo, -1 when missing.
long meminfo(const char *field) {
  FILE *fp = fopen("/proc/meminfo", "r");
  if (!fp)
    return -1;
  char line[256];
  // Stays -1 if no line matches, which callers treat as "not available".
  long value = -1;
  size_t n = strlen(field);
  while (fgets(line, sizeof line, fp))
    if (strncmp(line, field, n) == 0 && line[n] == ':') {
      // The colon test keeps a field from matching a longer name: "Active" does not match
      // "Active(anon):". strtol skips the blanks and stops before a unit, so sizes come back in kB
      // as printed.
      value = strtol(line + n + 1, nullptr, 10);
      break;
    }
  fclose(fp);
  return value;
}

// Fields not set here are zero, and a name that is too long is cut to fit. An empty name makes
// mempool_new derive one, as the Names test shows.
struct mempool_config make_config(const char *name, u32 flags, u32 block_size) {
  struct mempool_config c = {};
  snprintf(c.name, sizeof c.name, "%s", name);
  c.flags = flags;
  c.block_size = block_size;
  return c;
}

// Messages that reach the log, for tests that look for one.
std::vector<std::string> logged;
// Has the parameter list of an output function, so it can be put into log_output. It drops level,
// file and line and keeps the formatted text, cut at 511 characters, so tests can compare bare
// messages.
void log_capture(int, const char *, int, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logged.emplace_back(text);
}

// Clears MEMPOOL_TRACK before each test because a value inherited from the shell would switch on
// tracking and change the flags that the tests compare.
class Mempool : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("MEMPOOL_TRACK");
    logged.clear();
  }
};

TEST_F(Mempool, BlockGeometry) {
  if (sys_page() != 4096)
    GTEST_SKIP() << "the expected sizes are those of 4096-byte pages";
  // The expected sizes fit this sum: the whole objects that fit the wanted bytes, at least one,
  // plus an 8-byte header unless the pool is single, rounded up to pages. For 3-byte objects
  // widened to 8, 16384 bytes hold 2048 objects; with the header that is 16392 bytes, so the block
  // becomes 20480 and holds (20480 - 8) / 8 = 2559. For 100-byte objects 163 * 100 + 8 = 16308
  // still fits 16384.
  struct row {
    const char *what;
    u32 object_size;
    bool default_config;
    u32 flags;
    u32 block_bytes;
    u32 block_size;     // expected
    u32 block_objects;  // expected
    u32 object_stored;  // expected object size in the record
  };
  const row rows[] = {
      {"100-byte objects, default config", 100, true, 0, 0, 16384, 163, 100},
      {"object larger than the block bytes", 20000, true, 0, 0, 20480, 1, 20000},
      {"single block holds the whole pool, no header", 100, false, MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE, 1000, 4096, 40,
       100},
      {"malloc blocks", 100, false, 0, 16384, 16384, 163, 100},
      {"objects below a pointer are widened to hold the free link", 3, true, 0, 0, 20480, 2559, 8},
      {"zero block bytes still give one object", 64, false, MEMPOOL_F_MMAP, 0, 4096, 63, 64},
      {"shared blocks that grow the memory file", 100, false, MEMPOOL_F_SHARED, 16384, 16384, 163, 100},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct mempool_config c = make_config("", r.flags, r.block_bytes);
    struct mempool *pool = mempool_new(r.object_size, r.default_config ? nullptr : &c, "struct thing");
    ASSERT_NE(pool, nullptr);
    const struct mempool_mib &m = pool->mib;
    EXPECT_EQ(m.memBlockSize, r.block_size);
    EXPECT_EQ(m.memBlockObjects, r.block_objects);
    EXPECT_EQ(m.memObjectSize, r.object_stored);
    EXPECT_EQ(m.memPageSize, 4096u);
    bool shared = r.flags & MEMPOOL_F_SHARED;
    // Asking for a shared pool adds the mmap flag to the record even though the row did not set
    // it.
    EXPECT_EQ(m.memFlags, r.default_config ? MEMPOOL_F_MMAP : r.flags | (shared ? MEMPOOL_F_MMAP : 0));
    EXPECT_EQ(mempool_getfd(pool) >= 0, shared);
    bool single = r.flags & MEMPOOL_F_SINGLE;
    // A multi-block pool has no block until the first allocation.
    EXPECT_EQ(m.memPoolSize, single ? r.block_size : 0u);
    void *a = mempool_alloc(pool);
    void *b = mempool_alloc(pool);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two objects are live at this point. Where a block holds one object, as with 20000 bytes, the
    // second allocation adds a second block and the pool reaches 2 * 20480 = 40960 bytes.
    u32 blocks = r.block_objects == 1 ? 2 : 1;
    EXPECT_EQ(m.memPoolSize, blocks * r.block_size);
    EXPECT_EQ(m.memTotalObjects, blocks * r.block_objects);
    EXPECT_EQ(m.memUsedObjects, 2u);
    bool mapped = r.default_config || (r.flags & (MEMPOOL_F_MMAP | MEMPOOL_F_SHARED));
    if (shared) {
      struct stat st;
      // The memory file is extended together with the pool, so its length has to equal the
      // recorded pool size.
      ASSERT_EQ(fstat(mempool_getfd(pool), &st), 0);
      EXPECT_EQ(static_cast<u64>(st.st_size), m.memPoolSize);
    }
    // Memory is counted either in mapped pages or in malloc bytes, with the other counter at zero.
    // A mapped block of 16384 bytes counts as 4 pages.
    EXPECT_EQ(m.memMmapPages, mapped ? blocks * r.block_size / 4096 : 0u);
    EXPECT_EQ(m.memMallocBytes, mapped ? 0u : blocks * r.block_size);
    EXPECT_EQ(m.memHugePages, 0u);
    // Writes both objects to their full stored size, 8 bytes for the widened ones, so a block that
    // was too short would be overrun here.
    memset(a, 0xa5, m.memObjectSize);
    memset(b, 0x5a, m.memObjectSize);
    mempool_release_meta(pool, a);
    mempool_release_meta(pool, b);
    mempool_delete(pool);
  }
}

TEST_F(Mempool, FreeListReusesLastReleasedFirst) {
  struct mempool *pool = mempool_new(48, nullptr, "struct thing");
  ASSERT_NE(pool, nullptr);
  void *a = mempool_alloc(pool);
  void *b = mempool_alloc(pool);
  void *c = mempool_alloc(pool);
  EXPECT_EQ(mempool_used(pool), 3u);
  // Releasing null is accepted and leaves the use count alone.
  mempool_release_meta(pool, nullptr);
  EXPECT_EQ(mempool_used(pool), 3u);
  mempool_release_meta(pool, a);
  // The free list is last in, first out: a goes back before c, so the next allocation returns c
  // and the one after it a.
  mempool_release_meta(pool, c);
  EXPECT_EQ(mempool_used(pool), 1u);
  EXPECT_EQ(mempool_alloc(pool), c);
  memset(a, 0x77, 48);
  void *z = mempool_zalloc(pool);
  EXPECT_EQ(z, a);
  std::vector<u8> zero(48, 0);
  EXPECT_EQ(memcmp(z, zero.data(), 48), 0);
  EXPECT_EQ(mempool_used(pool), 3u);
  mempool_release_meta(pool, b);
  mempool_release_meta(pool, c);
  mempool_release_meta(pool, z);
  EXPECT_EQ(mempool_used(pool), 0u);
  mempool_delete(pool);
  // Deleting null is accepted as well.
  mempool_delete(nullptr);
}

TEST_F(Mempool, SingleBlockRunsOutWithENOMEM) {
  struct mempool_config c = make_config("", MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE, 512 * 8);
  struct mempool *pool = mempool_new(512, &c, nullptr);
  ASSERT_NE(pool, nullptr);
  // The count is read from the pool because the block is rounded up to pages: 4096 bytes hold
  // exactly 8 objects with 4096-byte pages, and more with larger ones.
  u32 n = pool->mib.memBlockObjects;
  ASSERT_GE(n, 8u);
  std::vector<void *> objects;
  for (u32 i = 0; i < n; i++) {
    void *o = mempool_alloc(pool);
    ASSERT_NE(o, nullptr) << i;
    objects.push_back(o);
  }
  // Cleared so that ENOMEM can only come from the failing call below.
  errno = 0;
  EXPECT_EQ(mempool_alloc(pool), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  // The failed allocation must not have added a second block.
  EXPECT_EQ(pool->mib.memPoolSize, pool->mib.memBlockSize);
  // One release is enough to make the full pool usable again. The object is handed out once more
  // at once, so the loop below still releases each entry exactly once.
  mempool_release_meta(pool, objects[3]);
  EXPECT_EQ(mempool_alloc(pool), objects[3]);
  for (void *o : objects)
    mempool_release_meta(pool, o);
  mempool_delete(pool);
}

// Indices count the oldest block first, across blocks of a growing pool.
TEST_F(Mempool, IndicesAcrossBlocks) {
  struct mempool *pool = mempool_new(1000, nullptr, "struct thing");
  ASSERT_NE(pool, nullptr);
  u32 per = pool->mib.memBlockObjects;
  ASSERT_GT(per, 1u);
  // Fills two blocks and starts a third. With 4096-byte pages a block holds (16384 - 8) / 1000 =
  // 16 objects, so n is 35, the third block holds indices 32 to 47, and 48 is the first index
  // without an object.
  u32 n = 2 * per + 3;
  std::vector<char *> objects;
  for (u32 i = 0; i < n; i++)
    objects.push_back(static_cast<char *>(mempool_alloc(pool)));
  EXPECT_EQ(pool->mib.memTotalObjects, 3 * per);
  EXPECT_EQ(pool->mib.memPoolSize, 3 * pool->mib.memBlockSize);
  for (u32 i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mempool_index_of(pool, objects[i]), i);
    // Offset 999 is the last byte of the object; one more would belong to its neighbour.
    EXPECT_EQ(mempool_index_of(pool, objects[i] + 999), i);  // an address inside the object
    EXPECT_EQ(mempool_lookup(pool, i), objects[i]);
  }
  // The rest of the current block is indexed although not yet handed out.
  char *spare = static_cast<char *>(mempool_lookup(pool, n));
  ASSERT_NE(spare, nullptr);
  // Within a block, objects are first handed out in rising address order, so the next spare one
  // follows the last one directly.
  EXPECT_EQ(spare, objects[n - 1] + 1000);
  EXPECT_EQ(mempool_lookup(pool, 3 * per), nullptr);
  int outside = 0;
  // An address outside the pool's blocks gives -1, so callers must test the result before using it
  // as an index.
  EXPECT_EQ(mempool_index_of(pool, &outside), -1);
  // The block header in front of the first object is not an object.
  EXPECT_EQ(mempool_index_of(pool, objects[0] - 1), -1);
  for (char *o : objects)
    mempool_release_meta(pool, o);
  mempool_delete(pool);
}

TEST_F(Mempool, IndicesOfSingleBlock) {
  struct mempool_config c = make_config("", MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE, 100 * 10);
  struct mempool *pool = mempool_new(100, &c, nullptr);
  ASSERT_NE(pool, nullptr);
  char *first = static_cast<char *>(mempool_alloc(pool));
  char *second = static_cast<char *>(mempool_alloc(pool));
  EXPECT_EQ(mempool_index_of(pool, first), 0);
  EXPECT_EQ(mempool_index_of(pool, second + 50), 1);
  // With 4096-byte pages the block holds 40 objects, so last is 39. Index 40 would start at byte
  // 4000, inside the 96 bytes left over at the end, and is refused in both directions.
  u32 last = pool->mib.memBlockObjects - 1;
  EXPECT_EQ(mempool_lookup(pool, last), first + 100 * last);
  EXPECT_EQ(mempool_lookup(pool, last + 1), nullptr);
  // The slack behind the last whole object belongs to none.
  EXPECT_EQ(mempool_index_of(pool, first + 100 * (last + 1)), -1);
  mempool_release_meta(pool, first);
  mempool_release_meta(pool, second);
  mempool_delete(pool);
}

TEST_F(Mempool, Names) {
  struct row {
    const char *config_name;  // nullptr: no config
    const char *type_name;
    const char *file;
    u32 line;
    const char *expected;
  };
  // A name given in the config wins. Otherwise the name is the file without its directories, a
  // colon, and the type without "struct" and blanks, or the line number if there is no type. The
  // result is cut at 31 characters: "file.c:" takes 7, which leaves 24 for the type.
  const row rows[] = {
      {nullptr, "struct foo", "dir/file.c", 7, "file.c:foo"},
      {nullptr, nullptr, "dir/file.c", 42, "file.c:42"},
      {"", "struct  my_obj\t", "/a/b/c.cpp", 0, "c.cpp:my_obj"},
      {"", "unsigned int", "plain.cpp", 0, "plain.cpp:unsignedint"},
      {"given", "struct foo", "dir/file.c", 0, "given"},
      {nullptr, "struct a_type_name_longer_than_the_record", "file.c", 0, "file.c:a_type_name_longer_than_"},
      {"a-config-name-of-exactly-forty-characters", nullptr, "f.c", 0, "a-config-name-of-exactly-forty-"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.expected);
    struct mempool_config c = make_config(r.config_name ? r.config_name : "", MEMPOOL_F_MMAP, 4096);
    // Copies at most one byte less than the field holds; the last byte stays zero from
    // make_config, so the name is terminated however long the source is.
    if (r.config_name)
      strncpy(c.name, r.config_name, sizeof c.name - 1);
    struct mempool *pool = mempool_new(32, r.config_name ? &c : nullptr, r.type_name, r.file, r.line);
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(pool->mib.memName, r.expected);
    EXPECT_LE(strlen(pool->mib.memName), 31u);
    mempool_delete(pool);
  }
}

TEST_F(Mempool, RegistryListsPoolsInCreationOrder) {
  auto names = [] {
    std::vector<std::string> v;
    for (struct mempool *p = mempool_first(); p; p = mempool_next(p))
      v.emplace_back(p->mib.memName);
    return v;
  };
  // Pools made elsewhere in the process may already be registered, so the test compares against
  // this snapshot and does not expect an empty list.
  std::vector<std::string> before = names();
  struct mempool_config a = make_config("registry-a", MEMPOOL_F_MMAP, 4096);
  struct mempool_config b = make_config("registry-b", 0, 4096);
  struct mempool_config c = make_config("registry-c", MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE, 4096);
  struct mempool *pa = mempool_new(16, &a, nullptr);
  struct mempool *pb = mempool_new(16, &b, nullptr);
  struct mempool *pc = mempool_new(16, &c, nullptr);
  std::vector<std::string> expected = before;
  expected.insert(expected.end(), {"registry-a", "registry-b", "registry-c"});
  EXPECT_EQ(names(), expected);
  // The record is the pool's first 80 bytes, as a reply copies it.
  void *o = mempool_alloc(pb);
  struct mempool_mib record;
  // Copies from the pool pointer itself and not from its mib member, so the record has to remain
  // the first thing in struct mempool.
  memcpy(&record, pb, sizeof record);
  EXPECT_STREQ(record.memName, "registry-b");
  EXPECT_EQ(record.memUsedObjects, 1u);
  EXPECT_EQ(record.memMallocBytes, pb->mib.memBlockSize);
  mempool_release_meta(pb, o);
  // Takes out the middle pool, which checks that its two neighbours are linked to each other in
  // the same order.
  mempool_delete(pb);
  expected = before;
  expected.insert(expected.end(), {"registry-a", "registry-c"});
  EXPECT_EQ(names(), expected);
  mempool_delete(pa);
  mempool_delete(pc);
  EXPECT_EQ(names(), before);
}

struct tracking_row {
  const char *what;
  const char *env;  // MEMPOOL_TRACK, nullptr = unset
  u32 flags;
  bool tracked;
};

TEST_F(Mempool, TrackingIsRequestedByConfigOrEnvironment) {
  // The variable counts as a number: 1 and 2 switch tracking on, while 0 and the word "yes" leave
  // it off. The config flag works without the variable.
  const tracking_row rows[] = {
      {"unset", nullptr, MEMPOOL_F_MMAP, false},
      {"config flag", nullptr, MEMPOOL_F_MMAP | MEMPOOL_F_TRACK, true},
      {"MEMPOOL_TRACK=1", "1", MEMPOOL_F_MMAP, true},
      {"MEMPOOL_TRACK=2", "2", MEMPOOL_F_MMAP, true},
      {"MEMPOOL_TRACK=0", "0", MEMPOOL_F_MMAP, false},
      {"MEMPOOL_TRACK=yes", "yes", MEMPOOL_F_MMAP, false},
  };
  for (const tracking_row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.env)
      setenv("MEMPOOL_TRACK", r.env, 1);
    else
      unsetenv("MEMPOOL_TRACK");
    struct mempool_config c = make_config("", r.flags, 4096);
    struct mempool *pool = mempool_new(32, &c, "struct thing");
    // Unset before the first allocation: the choice is made when the pool is created and kept in
    // its flags, so later changes to the environment do not matter.
    unsetenv("MEMPOOL_TRACK");
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ((pool->mib.memFlags & MEMPOOL_F_TRACK) != 0, r.tracked);
    void *o = mempool_alloc(pool);
    // With no buffer and a limit of zero the call just returns the number of site records, which
    // is 0 for an untracked pool.
    EXPECT_EQ(mempool_getsites(pool, nullptr, 0), r.tracked ? 1u : 0u);
    mempool_release_meta(pool, o);
    mempool_delete(pool);
  }
}

// Live allocations by site: two from one line, one from another, released
// one by one.
TEST_F(Mempool, TrackingCountsBySite) {
  setenv("MEMPOOL_TRACK", "1", 1);
  struct mempool *pool = mempool_new(64, nullptr, "struct thing");
  unsetenv("MEMPOOL_TRACK");
  ASSERT_NE(pool, nullptr);
  void *objects[3];
  // Passes an explicit file and line so that both allocations fall under one site, whatever line
  // this call stands on.
  for (int i = 0; i < 2; i++)
    objects[i] = mempool_alloc(pool, "b.cpp", 10);
  objects[2] = mempool_alloc(pool, "some/dir/other_file_with_a_rather_long_name.cpp", 7);
  // Sites are sorted by file, then line; the long name keeps its last 31 characters.
  struct mempool_site sites[4];
  ASSERT_EQ(mempool_getsites(pool, sites, 4), 2u);
  EXPECT_STREQ(sites[0].file, "b.cpp");
  EXPECT_EQ(sites[0].line, 10u);
  EXPECT_EQ(sites[0].memAllocCount, 2u);
  EXPECT_EQ(sites[0].memReleaseCount, 0u);
  EXPECT_STREQ(sites[1].file, "ile_with_a_rather_long_name.cpp");
  EXPECT_EQ(sites[1].line, 7u);
  EXPECT_EQ(sites[1].memAllocCount, 1u);

  mempool_release_meta(pool, objects[0]);
  mempool_getsites(pool, sites, 4);
  // Both counters only grow; the live objects of a site are the difference, here 2 - 1 = 1.
  EXPECT_EQ(sites[0].memAllocCount - sites[0].memReleaseCount, 1u);
  mempool_release_meta(pool, objects[1]);
  mempool_release_meta(pool, objects[2]);
  // A limited copy still reports the number of records.
  struct mempool_site one[1];
  // One record is copied but 2 is returned, so a caller can tell that its buffer was too small. It
  // also shows that records outlive their objects, as everything has been released by now.
  ASSERT_EQ(mempool_getsites(pool, one, 1), 2u);
  EXPECT_EQ(one[0].memReleaseCount, 2u);
  mempool_getsites(pool, sites, 4);
  EXPECT_EQ(sites[1].memAllocCount, 1u);
  EXPECT_EQ(sites[1].memReleaseCount, 1u);
  EXPECT_EQ(mempool_used(pool), 0u);

  // Without explicit positions the caller's own file and line are recorded,
  // and a reused object is tracked again under its new site.
  u32 line = __LINE__ + 1;
  void *again = mempool_alloc(pool);
  EXPECT_EQ(again, objects[2]);
  ASSERT_EQ(mempool_getsites(pool, sites, 4), 3u);
  // The allocation above must stay directly below the statement that computes line, because that
  // statement adds one to its own line number. The path is cut to its last 31 characters, just as
  // the site record does it.
  std::string mine = __FILE__;
  if (mine.size() > 31)
    mine = mine.substr(mine.size() - 31);
  bool found = false;
  for (const struct mempool_site &site : sites)
    if (site.file == mine && site.line == line && site.memAllocCount == 1)
      found = true;
  EXPECT_TRUE(found);
  mempool_release_meta(pool, again);
  mempool_delete(pool);
}

using MempoolDeathTest = Mempool;

TEST_F(MempoolDeathTest, TrackingStopsAtAForeignObject) {
  // In this style the child runs the test binary again from the start of this test up to the death
  // statement, so the pool and the log are set up again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct mempool_config c = make_config("", MEMPOOL_F_MMAP | MEMPOOL_F_TRACK, 4096);
  struct mempool *pool = mempool_new(64, &c, "struct thing");
  ASSERT_NE(pool, nullptr);
  // The log must be open for the message to reach standard error, where EXPECT_DEATH looks for it.
  log_open(nullptr, 0, LOG_MODULES_ALL, 0, nullptr);
  void *mine = mempool_alloc(pool);
  // Lies on the stack and was not handed out by the pool, so tracking has no entry for its
  // address.
  char stranger[64];
  EXPECT_DEATH(mempool_release_meta(pool, stranger, "caller.cpp", 99),
               "Foreign object 0x[0-9a-f]+\\[\\+64\\] released to mempool at caller.cpp:99");
  // Runs in the parent for real. It removes the entry for this address, which turns the next
  // release of the same pointer into a foreign one.
  mempool_release_meta(pool, mine);
  // Releasing the same object twice makes it foreign the second time.
  EXPECT_DEATH(mempool_release_meta(pool, mine, "twice.cpp", 5), "Foreign object .* at twice.cpp:5");
  log_close();
  mempool_delete(pool);
}

TEST_F(Mempool, HugePagesFallBackToNormalPages) {
  long huge = meminfo("Hugepagesize");
  long free_huge = meminfo("HugePages_Free");
  if (huge <= 0)
    GTEST_SKIP() << "no huge page size in /proc/meminfo";
  // The size in /proc/meminfo is in kB: 2048 gives 2097152 bytes.
  u32 huge_bytes = static_cast<u32>(huge) * 1024;
  // A private mapped pool: the block is sized in huge pages; the mapping falls
  // back to normal pages when no huge page can be had.
  log_output = log_capture;
  // The log is not opened in this test, so the module mask has to be set by hand or messages would
  // stop at the gate before log_capture. log_close at the end undoes both settings.
  log_config.modules = LOG_MODULES_ALL;
  struct mempool_config c = make_config("", MEMPOOL_F_MMAP | MEMPOOL_F_HUGE, 16384);
  struct mempool *pool = mempool_new(256, &c, "struct thing");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->mib.memHugeSize, static_cast<s32>(huge_bytes));
  EXPECT_EQ(pool->mib.memBlockSize, huge_bytes);
  // The block keeps its 8-byte header: with 2 MiB huge pages (2097152 - 8) / 256 gives 8191
  // objects, one less than would fit without it.
  EXPECT_EQ(pool->mib.memBlockObjects, (huge_bytes - 8) / 256);
  char *o = static_cast<char *>(mempool_alloc(pool));
  ASSERT_NE(o, nullptr);
  memset(o, 1, 256);
  // The result depends on the machine. With no free huge page the fallback is certain, and a 2 MiB
  // block counts as 512 pages of 4096 bytes.
  if (free_huge < 1) {
    EXPECT_EQ(pool->mib.memHugePages, 0u);
    EXPECT_EQ(pool->mib.memMmapPages, huge_bytes / sys_page());
  } else {
    // Accepts either outcome, since a page that was free at the start may be gone: one huge page,
    // or normal pages that add up to the size of one.
    EXPECT_EQ(pool->mib.memHugePages + pool->mib.memMmapPages * sys_page() / huge_bytes, 1u);
  }
  mempool_release_meta(pool, o);
  mempool_delete(pool);

  // A shared pool: the huge-page memory file cannot be mapped, so the pool is
  // built again over a normal one and no longer claims huge pages.
  c = make_config("shared-huge", MEMPOOL_F_MMAP | MEMPOOL_F_HUGE | MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED, 65536);
  pool = mempool_new(1024, &c, nullptr);
  ASSERT_NE(pool, nullptr);
  ASSERT_GE(mempool_getfd(pool), 0);
  struct stat st;
  ASSERT_EQ(fstat(mempool_getfd(pool), &st), 0);
  EXPECT_EQ(static_cast<u64>(st.st_size), pool->mib.memPoolSize);
  // The block keeps the huge-page size although 65536 bytes were asked for, even after the pool
  // was rebuilt over normal pages.
  EXPECT_EQ(pool->mib.memPoolSize, huge_bytes);
  if (free_huge < 1) {
    EXPECT_EQ(pool->mib.memFlags & MEMPOOL_F_HUGE, 0u);
    EXPECT_EQ(pool->mib.memHugePages, 0u);
    EXPECT_EQ(pool->mib.memMmapPages, huge_bytes / sys_page());
  }
  o = static_cast<char *>(mempool_alloc(pool));
  ASSERT_NE(o, nullptr);
  memset(o, 2, 1024);
  mempool_release_meta(pool, o);
  mempool_delete(pool);
  log_close();
  EXPECT_TRUE(logged.empty());  // the size is known: nothing to revert
}

// Without a huge page size (here: a /proc/meminfo without the line, in a
// mount namespace of a child) a huge-page request reverts with one message.
TEST_F(Mempool, HugePagesUnknownRevertWithAMessage) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a mount namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child reports through its exit code, because failed assertions in it would not reach the
    // parent: 10 for the temporary file, 77 for no namespace, 11 to 14 for a failed check and 0
    // for success.
    int code = 10;
    char path[] = "/tmp/pool-meminfo-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, "MemTotal: 1000 kB\n", 18) != 18)
      _exit(code);
    close(fd);
    // The mounts are made private first, so that the replaced /proc/meminfo is not seen outside
    // the child.
    if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        mount(path, "/proc/meminfo", nullptr, MS_BIND, nullptr) < 0) {
      unlink(path);
      _exit(77);
    }
    // The bind mount keeps the file's contents alive, so its name can go now and nothing is left
    // in /tmp on the later exits.
    unlink(path);
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 0;  // the message passes without the level test
    struct mempool_config c = make_config("", MEMPOOL_F_MMAP | MEMPOOL_F_HUGE, 16384);
    struct mempool *pool = mempool_new(100, &c, "struct thing");
    if (!pool)
      _exit(11);
    // All traces of the request must be gone: only the mmap flag remains, the huge-page size is -1
    // and the block has the normal 16384 bytes.
    if (pool->mib.memFlags != MEMPOOL_F_MMAP || pool->mib.memHugeSize != -1 || pool->mib.memBlockSize != 16384)
      _exit(12);
    // Relies on mempool_new leaving the caller's config alone: c must still ask for huge pages
    // here, or the second message would not appear.
    c.flags |= MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED;
    struct mempool *shared = mempool_new(100, &c, "struct thing");
    if (!shared || shared->mib.memFlags & MEMPOOL_F_HUGE || mempool_getfd(shared) < 0)
      _exit(13);
    int reverted = 0;
    for (const std::string &m : logged)
      reverted += m == "Huge pages not supported - reverting to normal pages";
    // Expects one message for each of the two pools. The second comparison makes sure that nothing
    // else was logged.
    if (reverted != 2 || logged.size() != 2)
      _exit(14);
    mempool_delete(pool);
    mempool_delete(shared);
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A shared pool's block lives in its memory file: another process that maps
// the file sees the objects at their indices, and the objects it hands back
// by index return to the pool.
TEST_F(Mempool, SharedPoolSeenByAnotherProcess) {
  // 256 * 64 is 16384 bytes, and a single pool has no header, so object 0 starts at offset 0 of
  // the memory file.
  struct mempool_config c = make_config("shared-test", MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED, 256 * 64);
  struct mempool *pool = mempool_new(256, &c, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->mib.memFlags, MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED);
  int fd = mempool_getfd(pool);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const u32 n = 10;
  const u32 text_at = 16;  // behind the free-list link of a released object
  std::vector<char *> objects;
  for (u32 i = 0; i < n; i++) {
    char *o = static_cast<char *>(mempool_alloc(pool));
    ASSERT_NE(o, nullptr);
    // Up to 200 bytes from offset 16 end at 216, inside the 256-byte object.
    snprintf(o + text_at, 200, "object %u from the parent", i);
    objects.push_back(o);
  }
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  size_t size = pool->mib.memPoolSize;
  u32 object_size = pool->mib.memObjectSize;
  std::vector<u32> indices;
  // Indices are worked out before the fork. They mean the same in both mappings, while an address
  // fits only the mapping it was taken from.
  for (char *o : objects)
    indices.push_back(static_cast<u32>(mempool_index_of(pool, o)));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    // Map the file afresh, as a peer does with a descriptor passed to it.
    char *base = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (base == MAP_FAILED)
      _exit(2);
    for (u32 i = 0; i < n; i++) {
      // Works because there is no block header: index 8 lies at 8 * 256 = 2048 bytes from the
      // start of the mapping.
      char *o = base + static_cast<size_t>(indices[i]) * object_size;
      char expected[64];
      snprintf(expected, sizeof expected, "object %u from the parent", i);
      if (strcmp(o + text_at, expected) != 0)
        _exit(3);
      snprintf(o + text_at, 200, "object %u seen by the child", i);
    }
    // Hand the even ones back.
    for (u32 i = 0; i < n; i += 2)
      if (write(pipefd[1], &indices[i], sizeof indices[i]) != sizeof indices[i])
        _exit(4);
    _exit(0);
  }
  // With the parent's write end closed, the read loop below ends once the child has exited and the
  // pipe is empty.
  close(pipefd[1]);
  int status;
  // Waiting before reading cannot block the child, since five indices of four bytes fit easily
  // into the pipe.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (u32 i = 0; i < n; i++) {
    char expected[64];
    snprintf(expected, sizeof expected, "object %u seen by the child", i);
    EXPECT_STREQ(objects[i] + text_at, expected);
  }
  u32 index;
  void *last = nullptr;
  while (read(pipefd[0], &index, sizeof index) == sizeof index) {
    // Turns the index back into the parent's own address, which is what the release needs.
    last = mempool_lookup(pool, index);
    ASSERT_NE(last, nullptr);
    mempool_release_meta(pool, last);
  }
  close(pipefd[0]);
  // Indices 0, 2, 4, 6 and 8 came back, so 5 of the 10 objects are still in use.
  EXPECT_EQ(mempool_used(pool), n / 2);
  // The object at index 8 was released last, so it is the first to be handed out again. Its text
  // survived because the free link occupies the start of the object and the text begins at byte
  // 16.
  EXPECT_EQ(mempool_alloc(pool), last);
  EXPECT_STREQ(static_cast<char *>(last) + text_at, "object 8 seen by the child");
  mempool_delete(pool);
}

// Resident bytes of this process.
long resident() {
  FILE *fp = fopen("/proc/self/statm", "r");
  if (!fp)
    return -1;
  long size = 0, pages = -1;
  // The second number is the count of resident pages. If it cannot be read the function returns
  // -1, and the caller skips its memory check.
  if (fscanf(fp, "%ld %ld", &size, &pages) != 2)
    pages = -1;
  fclose(fp);
  return pages < 0 ? -1 : pages * sys_page();
}

// After a burst a trim gives back the blocks that hold no live object, down
// to the low-water mark, whatever order the objects came back in and
// whichever objects stay live; live objects keep their contents, the record
// stays true, and the pool grows again as before. Before, a pool never gave
// anything back.
TEST_F(Mempool, ABurstIsGivenBackDownToTheLowWaterMark) {
  struct Case {
    const char *name;
    u32 flags;
    int order;  // 0 first out first back, 1 last out first back, 2 shuffled
    u32 keep;   // objects that stay live, spread over the burst
  };
  const std::vector<Case> cases = {
      {"mmap, in order", MEMPOOL_F_MMAP, 0, 0},       {"mmap, reversed", MEMPOOL_F_MMAP, 1, 0},
      {"mmap, shuffled", MEMPOOL_F_MMAP, 2, 0},       {"mmap, 3 stay live", MEMPOOL_F_MMAP, 2, 3},
      {"malloc, shuffled", 0, 2, 0},                  {"malloc, 5 stay live", 0, 1, 5},
      {"tracked, shuffled", MEMPOOL_F_MMAP | MEMPOOL_F_TRACK, 2, 2},
  };
  // 24 MiB divided by 2176 gives 11565 objects. The pool must grow far past its low-water mark, or
  // the trim would have nothing to return.
  const u32 object = 2176, burst = 24u << 20;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct mempool_config config = make_config("burst", c.flags, 256 * object);
    struct mempool *pool = mempool_new(object, &config, nullptr);
    ASSERT_NE(pool, nullptr);
    const u32 block = pool->mib.memBlockSize;
    long rss_before = resident();
    std::vector<u32 *> objects;
    for (u32 i = 0; i < burst / object; i++) {
      auto *o = static_cast<u32 *>(mempool_alloc(pool));
      ASSERT_NE(o, nullptr);
      // Writing to the whole object makes its pages resident; untouched pages would not count and
      // the memory check below would prove nothing.
      memset(o, 0, object);  // touched, as packets are
      // Marks the object with its position in the burst, which is compared after the trim for the
      // objects that stay live.
      o[1] = i;
      objects.push_back(o);
    }
    const u32 peak = pool->mib.memPoolSize;
    ASSERT_GE(peak, burst);
    std::vector<u32 *> live;
    // Spreads the live objects evenly: with 3 of 11565 kept, positions 2891, 5782 and 8673 are
    // chosen. The divisor is one more than the count, so the position stays below the end.
    for (u32 k = 0; k < c.keep; k++)
      live.push_back(objects[(k + 1) * objects.size() / (c.keep + 1)]);
    std::vector<u32 *> back;
    for (u32 *o : objects)
      if (std::find(live.begin(), live.end(), o) == live.end())
        back.push_back(o);
    if (c.order == 1)
      std::reverse(back.begin(), back.end());
    if (c.order == 2) {
      // A fixed seed gives the same shuffle on every run, so a failure can be repeated.
      srandom(7);
      for (size_t i = back.size(); i > 1; i--)
        std::swap(back[i - 1], back[static_cast<size_t>(random()) % i]);
    }
    for (u32 *o : back)
      mempool_release_meta(pool, o);
    EXPECT_EQ(mempool_used(pool), c.keep);
    EXPECT_EQ(pool->mib.memPoolSize, peak) << "released objects stay in the pool until a trim";
    const u32 given = mempool_trim(pool);
    // The return value is in bytes and must match the drop in the recorded pool size.
    EXPECT_EQ(given, peak - pool->mib.memPoolSize);
    EXPECT_EQ(mempool_trim(pool), 0u) << "nothing more to give back";
    // Each live object holds at most its block.
    EXPECT_LE(pool->mib.memPoolSize, MEMPOOL_LOWWATER + block + c.keep * block) << "of " << peak;
    // Blocks go back whole and the trim stops before falling below the mark, so with no live
    // objects the pool may end up to one block above it.
    EXPECT_GE(pool->mib.memPoolSize, MEMPOOL_LOWWATER);
    // Blocks of a pool have equal size, so the division is exact and the object count follows from
    // the number of blocks left.
    EXPECT_EQ(pool->mib.memTotalObjects, pool->mib.memPoolSize / block * pool->mib.memBlockObjects);
    if (c.flags & MEMPOOL_F_MMAP)
      EXPECT_EQ(static_cast<u64>(pool->mib.memMmapPages) * pool->mib.memPageSize, pool->mib.memPoolSize);
    else
      EXPECT_EQ(pool->mib.memMallocBytes, pool->mib.memPoolSize);
    // Malloc pools are left out because the C library may keep freed memory in the process. The 4
    // MiB are slack for other growth, such as the test's own vectors.
    if (rss_before > 0 && (c.flags & MEMPOOL_F_MMAP)) {
      EXPECT_LT(resident(), rss_before + static_cast<long>(pool->mib.memPoolSize) + (4 << 20));
    }
    for (u32 *o : live)
      EXPECT_EQ(o[1], static_cast<u32>(std::find(objects.begin(), objects.end(), o) - objects.begin()));
    if (c.flags & MEMPOOL_F_TRACK) {
      struct mempool_site site;
      // The allocations of the burst come from one source line, so a tracked pool has a single
      // site, whose live count must equal the objects kept.
      ASSERT_EQ(mempool_getsites(pool, &site, 1), 1u);
      EXPECT_EQ(site.memAllocCount - site.memReleaseCount, c.keep);
    }
    // Every object still to be had is distinct and inside the pool, and the
    // pool grows again for a second burst.
    std::vector<u32 *> again;
    for (u32 i = 0; i < burst / object; i++) {
      auto *o = static_cast<u32 *>(mempool_alloc(pool));
      ASSERT_NE(o, nullptr);
      EXPECT_GE(mempool_index_of(pool, o), 0);
      // Overwrites the marker with a value no position in the burst can have. If a new object
      // overlapped a live one, the check on the live objects below would see it.
      o[1] = 0xffffffff;
      again.push_back(o);
    }
    std::vector<u32 *> sorted = again;
    sorted.insert(sorted.end(), live.begin(), live.end());
    std::sort(sorted.begin(), sorted.end());
    // In sorted order an address handed out twice, or handed out while still live, would stand
    // next to its equal.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (u32 *o : live)
      EXPECT_NE(o[1], 0xffffffffu);
    for (u32 *o : again)
      mempool_release_meta(pool, o);
    for (u32 *o : live)
      mempool_release_meta(pool, o);
    EXPECT_EQ(mempool_used(pool), 0u);
    mempool_trim(pool);
    // With nothing live the term for pinned blocks drops out, leaving the mark plus one block at
    // most.
    EXPECT_LE(pool->mib.memPoolSize, MEMPOOL_LOWWATER + block);
    mempool_delete(pool);
  }
}

// A pool below its low-water mark keeps its blocks, however it was used; a
// lower mark gives back what is idle above it; single-block and shared
// pools never give anything back.
TEST_F(Mempool, PoolsBelowTheMarkOrOfOneBlockKeepTheirMemory) {
  // With 4096-byte pages, 64 objects and the header need 65544 bytes, so a block takes 69632 and
  // holds 67 objects. 1000 objects then need 15 blocks, or 1044480 bytes.
  struct mempool_config config = make_config("small", MEMPOOL_F_MMAP, 64 * 1024);
  struct mempool *pool = mempool_new(1024, &config, nullptr);
  ASSERT_NE(pool, nullptr);
  std::vector<void *> objects;
  // Later rounds reuse the released objects, so the pool stays at the size of the first round and
  // below the mark.
  for (u32 round = 0; round < 3; round++) {
    for (u32 i = 0; i < 1000; i++)
      objects.push_back(mempool_alloc(pool));
    for (void *o : objects)
      mempool_release_meta(pool, o);
    objects.clear();
    EXPECT_EQ(mempool_trim(pool), 0u);
  }
  const u32 size = pool->mib.memPoolSize;
  EXPECT_GE(size, 1000u * 1024);
  EXPECT_LT(size, MEMPOOL_LOWWATER);
  // With a mark of zero the trim may return the last block too. The pool is then empty but still
  // usable, and the loop below grows it back to the same size.
  mempool_set_lowwater(pool, 0);
  EXPECT_EQ(mempool_trim(pool), size);
  EXPECT_EQ(pool->mib.memPoolSize, 0u);
  EXPECT_EQ(pool->mib.memTotalObjects, 0u);
  EXPECT_EQ(pool->mib.memMmapPages, 0u);
  for (u32 i = 0; i < 1000; i++) {
    objects.push_back(mempool_alloc(pool));
    ASSERT_NE(objects.back(), nullptr);
  }
  EXPECT_EQ(pool->mib.memPoolSize, size);
  // A mark of half the pool: whole blocks above it go, the rest stays.
  mempool_set_lowwater(pool, size / 2);
  for (void *o : objects)
    mempool_release_meta(pool, o);
  objects.clear();
  mempool_trim(pool);
  // In the example above half is 522240 bytes, or 7.5 blocks, so 8 blocks remain: 557056 bytes,
  // less than one block over the mark.
  EXPECT_GE(pool->mib.memPoolSize, size / 2);
  EXPECT_LT(pool->mib.memPoolSize, size / 2 + pool->mib.memBlockSize);
  mempool_delete(pool);

  for (u32 flags : {MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE, MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED}) {
    SCOPED_TRACE(flags);
    config = make_config("one", flags, 8u << 20);
    pool = mempool_new(2048, &config, nullptr);
    ASSERT_NE(pool, nullptr);
    const u32 whole = pool->mib.memPoolSize;
    // A single pool has its full object count from the start, so this loop empties it completely
    // without making it grow.
    for (u32 i = 0; i < pool->mib.memTotalObjects; i++)
      objects.push_back(mempool_alloc(pool));
    for (void *o : objects)
      mempool_release_meta(pool, o);
    objects.clear();
    // Even a mark of zero has no effect here: the one block was made together with the pool, and
    // its size and first object must still be there afterwards.
    mempool_set_lowwater(pool, 0);
    EXPECT_EQ(mempool_trim(pool), 0u);
    EXPECT_EQ(pool->mib.memPoolSize, whole);
    EXPECT_NE(mempool_lookup(pool, 0), nullptr);
    mempool_delete(pool);
  }
}

}  // namespace

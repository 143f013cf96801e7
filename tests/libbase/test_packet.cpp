// Packet buffers: allocation and wrapping, edits at both ends, cut, select,
// copy and compaction across fragment boundaries, reference counts with
// release callbacks, shared buffer pools, and priority classification.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mempool.h"
#include "packet.h"

namespace {

using bytes = std::vector<u8>;

bytes pattern(u32 n, u32 seed = 0) {
  bytes b(n);
  for (u32 i = 0; i < n; i++)
    b[i] = static_cast<u8>(i * 7 + seed * 13 + 3);
  return b;
}

bytes contents(const struct packet *p) {
  bytes b(p->length);
  EXPECT_EQ(packet_read(p, 0, p->length, b.data()), p->length);
  return b;
}

// Data bytes per fragment.
std::vector<u32> layout(const struct packet *p) {
  std::vector<u32> v;
  packet_foreach_fragment(f, p) v.push_back(packet_fragsize(f));
  return v;
}

// The geometry that every edit must keep.
void expect_consistent(const struct packet *p, u32 bufsize) {
  u32 sum = 0, count = 0;
  packet_foreach_fragment(f, p) {
    sum += f->_fragsize;
    count++;
    EXPECT_EQ(packet_headroom(f) + f->_fragsize + f->_tailroom, bufsize);
    EXPECT_GE(f->_refcount, 1);
  }
  EXPECT_EQ(sum, p->length);
  EXPECT_EQ(count, p->fragcount);
}

// Fragments of the given sizes, each in a buffer of its own with the pool's
// headroom, joined into one packet holding pattern(total).
struct packet *build(struct mempool *pool, const std::vector<u32> &sizes) {
  u32 total = 0;
  for (u32 s : sizes)
    total += s;
  struct packet *p = nullptr;
  for (u32 s : sizes) {
    struct packet *f = packet_alloc(pool, s);
    EXPECT_NE(f, nullptr);
    if (!p)
      p = f;
    else
      EXPECT_EQ(packet_append(p, f), 0);
  }
  bytes data = pattern(total);
  EXPECT_EQ(packet_range_copy(p, 0, total, data.data(), PACKET_COPY_IN), total);
  return p;
}

bytes slice(const bytes &b, size_t from, size_t n) { return bytes(b.begin() + from, b.begin() + from + n); }

// Small buffers, so that fragments are short: 64 bytes, 8 in front, 4 behind.
class Packet : public ::testing::Test {
 protected:
  static constexpr u32 bufsize = 64;
  void SetUp() override {
    unsetenv("MEMPOOL_TRACK");
    struct packet_pool_config c = {bufsize, 8, 4, 16, 0, 0};
    pool = packet_pool_new(&c);
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(mempool_used(pool), 0u) << "packets left unreleased";
    mempool_delete(pool);
  }
  struct mempool *pool = nullptr;
};

TEST(PacketPool, DefaultPool) {
  unsetenv("MEMPOOL_TRACK");
  struct mempool *pool = packet_pool_new(nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(packet_pool_bufsize(pool), 2048u);
  EXPECT_EQ(packet_pool_headroom(pool), 32u);
  EXPECT_EQ(packet_pool_tailroom(pool), 16u);
  EXPECT_STREQ(pool->mib.memName, "test_packet.cpp:packet");
  EXPECT_EQ(pool->mib.memObjectSize, 2048 + sizeof(struct packet));
  EXPECT_EQ(mempool_getbuffers(pool), nullptr);

  struct packet *p = packet_alloc(pool, 2000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->length, 2000);
  EXPECT_EQ(packet_headroom(p), 32u);
  EXPECT_EQ(packet_tailroom(p), 16u);
  EXPECT_EQ(p->_refcount, 1);
  EXPECT_EQ(p->fragcount, 1);
  EXPECT_EQ(packet_origin(p), PACKET_ORIGIN_LOCAL);
  EXPECT_EQ(p->buffer, reinterpret_cast<u8 *>(p + 1));
  packet_free(p);
  errno = 0;
  EXPECT_EQ(packet_alloc(pool, 2001), nullptr);
  EXPECT_EQ(errno, ENOBUFS);

  bytes data = pattern(5000);
  p = packet_alloc_copy(pool, data.data(), 5000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(layout(p), (std::vector<u32>{2000, 2000, 1000}));
  EXPECT_EQ(contents(p), data);
  expect_consistent(p, 2048);
  packet_free(p);
  EXPECT_EQ(mempool_used(pool), 0u);
  // The 16-bit length holds no more than 65535 bytes.
  bytes big(70000);
  errno = 0;
  EXPECT_EQ(packet_alloc_copy(pool, big.data(), 70000), nullptr);
  EXPECT_EQ(errno, EMSGSIZE);
  mempool_delete(pool);
}

TEST(PacketPool, InconsistentSizesAreRefused) {
  const struct packet_pool_config bad[] = {
      {40, 32, 16, 256, 0, 0},                    // smaller than head and tail room
      {0, 0, 0, 256, 0, 0},                       // no buffer at all
      {70000, 32, 16, 16, 0, 0},                  // beyond the 16-bit fragment fields
      {2048, 32, 16, 256, 0, PACKET_POOL_SHARED}, // a shared buffer pool of no buffers
  };
  for (const auto &c : bad) {
    errno = 0;
    EXPECT_EQ(packet_pool_new(&c), nullptr) << c.buffer_size;
    EXPECT_EQ(errno, EINVAL);
  }
}

// The four edits on a three-fragment packet; an edit beyond the room or the
// data fails and changes nothing.
TEST_F(Packet, EditsAtBothEnds) {
  struct row {
    const char *what;
    int op;  // 0 push, 1 pull, 2 put, 3 trim
    size_t n;
    int result;
    int error;
    u32 headroom, headsize, tailsize, tailroom, length;  // after the edit
  };
  // Before: [52, 52, 20]; head: headroom 8; tail: tailroom 36.
  const row rows[] = {
      {"push all headroom", 0, 8, 0, 0, 0, 60, 20, 36, 132},
      {"push beyond headroom", 0, 9, -1, ENOBUFS, 8, 52, 20, 36, 124},
      {"pull the whole first fragment", 1, 52, 0, 0, 60, 0, 20, 36, 72},
      {"pull across the fragment boundary", 1, 53, -1, EINVAL, 8, 52, 20, 36, 124},
      {"pull a length from a broken header", 1, SIZE_MAX, -1, EINVAL, 8, 52, 20, 36, 124},
      {"put all tailroom", 2, 36, 0, 0, 8, 52, 56, 0, 160},
      {"put beyond tailroom", 2, 37, -1, ENOBUFS, 8, 52, 20, 36, 124},
      {"trim the whole last fragment", 3, 20, 0, 0, 8, 52, 0, 56, 104},
      {"trim across the fragment boundary", 3, 21, -1, EINVAL, 8, 52, 20, 36, 124},
  };
  bytes data = pattern(124);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct packet *p = build(pool, {52, 52, 20});
    errno = 0;
    int result = r.op == 0 ? packet_push(p, r.n) : r.op == 1 ? packet_pull(p, r.n)
               : r.op == 2 ? packet_put(p, r.n) : packet_trim(p, r.n);
    EXPECT_EQ(result, r.result);
    if (r.result < 0) {
      EXPECT_EQ(errno, r.error);
    }
    EXPECT_EQ(packet_headroom(p), r.headroom);
    EXPECT_EQ(packet_headsize(p), r.headsize);
    EXPECT_EQ(packet_tailsize(p), r.tailsize);
    EXPECT_EQ(packet_tailroom(p), r.tailroom);
    EXPECT_EQ(p->length, r.length);
    expect_consistent(p, bufsize);
    bytes now = contents(p);
    size_t kept = std::min<size_t>(124, now.size());
    if (r.result < 0) {
      EXPECT_EQ(now, data);
    } else if (r.op == 1) {
      EXPECT_EQ(now, slice(data, r.n, 124 - r.n));
    } else if (r.op == 0) {
      EXPECT_EQ(slice(now, r.n, 124), data);
    } else {
      EXPECT_EQ(slice(now, 0, kept), slice(data, 0, kept));
    }
    packet_free(p);
  }
}

TEST_F(Packet, CutAcrossFragments) {
  struct row {
    u32 length;
    std::vector<u32> layout;
  };
  const row rows[] = {
      {200, {52, 52, 20}},  // beyond the length: unchanged
      {124, {52, 52, 20}},  // the length itself: unchanged
      {120, {52, 52, 16}},
      {105, {52, 52, 1}},
      {104, {52, 52}},      // the third fragment starts at the cut
      {100, {52, 48}},
      {52, {52}},
      {10, {10}},
      {0, {0}},
  };
  bytes data = pattern(124);
  for (const row &r : rows) {
    SCOPED_TRACE(r.length);
    struct packet *p = build(pool, {52, 52, 20});
    packet_cut(p, r.length);
    packet_cut__(p, r.length + 1000);  // longer than the packet: nothing to do
    EXPECT_EQ(layout(p), r.layout);
    u32 expected = std::min<u32>(r.length, 124);
    EXPECT_EQ(p->length, expected);
    EXPECT_EQ(contents(p), slice(data, 0, expected));
    expect_consistent(p, bufsize);
    // The fragments cut off went back to the pool.
    EXPECT_EQ(mempool_used(pool), r.layout.size());
    packet_free(p);
  }
}

TEST_F(Packet, SelectCopiesARange) {
  struct row {
    u32 offset, length;
    std::vector<u32> layout;  // empty: NULL expected
  };
  const row rows[] = {
      {114, 10, {10}},          // the last ten bytes
      {50, 4, {4}},             // across the first boundary
      {10, 1000, {56, 58}},     // cut at the end of the source
      {0, 124, {56, 64, 4}},    // the first keeps the headroom, the others start at their buffer
      {0, 120, {56, 60, 4}},    // a full last fragment gets an empty one, then balanced
      {123, 1, {1}},
      {124, 1, {}},             // offset at the length
      {500, 1, {}},
      {0, 0, {}},               // an empty range
  };
  struct packet *src = build(pool, {52, 52, 20});
  memset(src->control, 0x5c, sizeof src->control);
  bytes data = pattern(124);
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
    errno = 0;
    struct packet *s = packet_select(src, r.offset, r.length);
    if (r.layout.empty()) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(errno, EINVAL);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(layout(s), r.layout);
    u32 n = std::min<u32>(r.length, 124 - r.offset);
    EXPECT_EQ(contents(s), slice(data, r.offset, n));
    EXPECT_EQ(packet_headroom(s), 8u);
    for (struct packet *f = packet_next(s, s); f; f = packet_next(s, f))
      EXPECT_EQ(packet_headroom(f), 0u);
    EXPECT_EQ(memcmp(s->control, src->control, sizeof s->control), 0);
    expect_consistent(s, bufsize);
    packet_free(s);
  }
  EXPECT_EQ(contents(src), data);
  packet_free(src);
}

TEST_F(Packet, RangeCopyAcrossFragments) {
  struct packet *p = build(pool, {52, 52, 20});
  bytes data = pattern(124);
  bytes out(200, 0xee);
  EXPECT_EQ(packet_range_copy(p, 40, 30, out.data(), PACKET_COPY_OUT), 30u);
  EXPECT_EQ(slice(out, 0, 30), slice(data, 40, 30));
  EXPECT_EQ(out[30], 0xee);
  // A range past the end stops at the end.
  EXPECT_EQ(packet_read(p, 100, 100, out.data()), 24u);
  EXPECT_EQ(packet_read(p, 124, 10, out.data()), 0u);
  EXPECT_EQ(packet_read(p, UINT32_MAX, UINT32_MAX, out.data()), 0u);
  // An empty range inside a fragment needs no buffer (UBSan checks memcpy).
  EXPECT_EQ(packet_range_copy(p, 10, 0, nullptr, PACKET_COPY_OUT), 0u);
  EXPECT_EQ(packet_range_copy(p, 60, 0, nullptr, PACKET_COPY_IN), 0u);
  // Writing and setting across both boundaries.
  bytes in = pattern(80, 9);
  EXPECT_EQ(packet_range_copy(p, 30, 80, in.data(), PACKET_COPY_IN), 80u);
  EXPECT_EQ(packet_range_copy(p, 50, 60, reinterpret_cast<void *>(uintptr_t{0xab}), PACKET_COPY_SET), 60u);
  bytes expected = data;
  std::copy(in.begin(), in.end(), expected.begin() + 30);
  std::fill(expected.begin() + 50, expected.begin() + 110, 0xab);
  EXPECT_EQ(contents(p), expected);
  EXPECT_EQ(layout(p), (std::vector<u32>{52, 52, 20}));
  packet_free(p);
}

TEST_F(Packet, CopyKeepsDataAndMetadata) {
  struct packet *p = build(pool, {52, 30, 20});
  memset(p->control, 0x11, sizeof p->control);
  p->flags = 0x00ff;
  p->dscp = 46;
  p->flags2 = 0x03;
  struct packet *c = packet_copy(p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(contents(c), contents(p));
  EXPECT_EQ(layout(c), layout(p));
  EXPECT_EQ(packet_compare(c, p), 0);
  EXPECT_EQ(memcmp(c->control, p->control, sizeof c->control), 0);
  EXPECT_EQ(c->flags, 0x00fe);  // bit 0 is not copied
  EXPECT_EQ(c->dscp, 46);
  EXPECT_EQ(c->flags2, 0x03);
  expect_consistent(c, bufsize);
  // The copy is independent of the source.
  packet_range_copy(c, 60, 1, reinterpret_cast<void *>(uintptr_t{0}), PACKET_COPY_SET);
  EXPECT_NE(packet_compare(c, p), 0);
  packet_free(c);

  // A fragment larger than the tailroom of a new buffer moves into its headroom.
  struct packet *sel = packet_select(p, 0, 102);  // [56, 46]
  ASSERT_NE(sel, nullptr);
  struct packet *second = packet_next(sel, sel);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(packet_fragsize(second), 46u);
  packet_put(sel, 14);  // [56, 60]: the second needs 60 of a new buffer's 56 + 8
  struct packet *one = packet_copy_single(second);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->length, 60);
  EXPECT_EQ(packet_headroom(one), 4u);
  EXPECT_EQ(memcmp(one->data, second->data, 60), 0);
  packet_free(one);
  packet_free(sel);
  packet_free(p);
}

// A wrapped buffer longer than the pool's buffers cannot be copied into one.
TEST_F(Packet, CopyOfAnOversizedFragmentFails) {
  bytes big = pattern(200);
  struct packet *w = packet_wrap(pool, big.data(), 200, 0, 200, 0, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(packet_origin(w), PACKET_ORIGIN_FOREIGN);
  errno = 0;
  EXPECT_EQ(packet_copy_single(w), nullptr);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(packet_copy(w), nullptr);
  EXPECT_EQ(mempool_used(pool), 1u);
  // A smaller fragment of it still copies.
  packet_pull(w, 150);
  struct packet *c = packet_copy(w);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(contents(c), slice(big, 150, 50));
  packet_free(c);
  packet_free(w);
}

TEST_F(Packet, NormalizeCompacts) {
  struct row {
    const char *what;
    std::vector<u32> before;
    int headroom, tailroom;
    std::vector<u32> after;
    u32 first_headroom;
  };
  const row rows[] = {
      {"three small fragments into one", {10, 10, 10}, -1, -1, {30}, 8},
      {"an emptied middle fragment goes", {20, 20, 10}, -1, -1, {50}, 8},
      {"too long for one: the tail is balanced", {52, 5}, -1, -1, {53, 4}, 8},
      {"no tailroom asked: one fragment in less headroom", {52, 5}, 0, 0, {57}, 7},
      {"a full first fragment gets an emptied one back", {50, 6}, -1, -1, {52, 4}, 8},
      {"a larger request stands for the pool's values", {10, 10}, 100, 100, {20}, 8},
      {"already one fragment", {40}, -1, -1, {40}, 8},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct packet *p = build(pool, r.before);
    bytes data = contents(p);
    packet_normalize__(p, r.headroom, r.tailroom, __FILE__, __LINE__);
    EXPECT_EQ(layout(p), r.after);
    EXPECT_EQ(packet_headroom(p), r.first_headroom);
    EXPECT_EQ(contents(p), data);
    expect_consistent(p, bufsize);
    EXPECT_EQ(mempool_used(pool), r.after.size());
    packet_free(p);
  }
  // The inline form leaves a one-fragment packet alone.
  struct packet *p = build(pool, {40});
  packet_pull(p, 20);
  packet_normalize(p);
  EXPECT_EQ(packet_headroom(p), 28u);
  packet_free(p);
}

TEST_F(Packet, BalanceTail) {
  struct packet *p = build(pool, {52, 1});
  bytes data = contents(p);
  packet_balance_tail(p);
  EXPECT_EQ(layout(p), (std::vector<u32>{49, 4}));
  EXPECT_EQ(contents(p), data);
  expect_consistent(p, bufsize);
  packet_free(p);
  // The second-last fragment gives what it has.
  p = build(pool, {2, 1});
  data = contents(p);
  packet_balance_tail(p);
  EXPECT_EQ(layout(p), (std::vector<u32>{0, 3}));
  EXPECT_EQ(contents(p), data);
  packet_free(p);
}

TEST_F(Packet, AppendJoinsRingsAndRefusesOverflow) {
  struct packet *p = build(pool, {52, 10});
  struct packet *q = build(pool, {30, 40});
  packet_append(p, q);
  EXPECT_EQ(p->length, 132);
  EXPECT_EQ(p->fragcount, 4);
  EXPECT_EQ(layout(p), (std::vector<u32>{52, 10, 30, 40}));
  expect_consistent(p, bufsize);
  packet_free(p);
  EXPECT_EQ(mempool_used(pool), 0u);

  struct mempool *big = packet_pool_new(nullptr);
  ASSERT_NE(big, nullptr);
  bytes data(65000, 1);
  struct packet *a = packet_alloc_copy(big, data.data(), 65000);
  struct packet *b = packet_alloc(big, 1000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  errno = 0;
  EXPECT_EQ(packet_append(a, b), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(a->length, 65000);
  EXPECT_EQ(b->length, 1000);
  EXPECT_EQ(b->fragcount, 1);
  packet_cut(b, 535);
  EXPECT_EQ(packet_append(a, b), 0);
  EXPECT_EQ(a->length, 65535);
  errno = 0;
  EXPECT_EQ(packet_put(a, 1), -1);  // the tailroom is there, the 16-bit length is not
  EXPECT_EQ(errno, ENOBUFS);
  packet_free(a);
  EXPECT_EQ(mempool_used(big), 0u);
  mempool_delete(big);
}

TEST_F(Packet, CompareAcrossDifferentFragmentation) {
  struct packet *a = build(pool, {52, 52, 20});
  struct packet *b = build(pool, {10, 50, 50, 14});
  EXPECT_EQ(packet_compare(a, b), 0);
  EXPECT_EQ(packet_compare(b, a), 0);
  u8 v = 0;
  packet_read(b, 100, 1, &v);
  v++;
  packet_range_copy(b, 100, 1, &v, PACKET_COPY_IN);
  EXPECT_LT(packet_compare(a, b), 0);
  EXPECT_GT(packet_compare(b, a), 0);
  // A shorter q is not read beyond its end.
  struct packet *c = build(pool, {52, 10});
  EXPECT_EQ(packet_compare(c, a), 0);
  EXPECT_GT(packet_compare(a, c), 0);
  packet_free(a);
  packet_free(b);
  packet_free(c);
}

std::vector<std::pair<void *, void *>> released;
void record_release(void *buffer, void *argument) { released.emplace_back(buffer, argument); }

TEST_F(Packet, ReferenceCountsAndReleaseCallback) {
  released.clear();
  bytes buffer(100);
  int owner = 0;
  struct packet *w = packet_wrap(pool, buffer.data(), 100, 10, 50, 3, record_release, &owner);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(packet_origin(w), 3);
  EXPECT_EQ(packet_headroom(w), 10u);
  EXPECT_EQ(packet_tailroom(w), 40u);
  packet_retain(w);
  packet_free(w);
  EXPECT_TRUE(released.empty());
  packet_free(w);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].first, buffer.data());
  EXPECT_EQ(released[0].second, &owner);
  EXPECT_EQ(mempool_used(pool), 0u);

  // Each foreign fragment of a packet goes back to its owner once.
  released.clear();
  bytes b2(64);
  struct packet *head = packet_alloc(pool, 20);
  struct packet *f1 = packet_wrap(pool, buffer.data(), 100, 0, 30, 0, record_release, &owner);
  struct packet *f2 = packet_wrap(pool, b2.data(), 64, 0, 30, 0, record_release, nullptr);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  EXPECT_EQ(packet_origin(f1), PACKET_ORIGIN_FOREIGN);
  packet_append(head, f1);
  packet_append(head, f2);
  // A fragment referenced elsewhere as well outlives the packet.
  packet_retain(f2);
  packet_free(head);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].first, buffer.data());
  EXPECT_EQ(mempool_used(pool), 1u);
  EXPECT_EQ(f2->_refcount, 1);
  EXPECT_EQ(f2->length, 30);
  EXPECT_EQ(f2->fragcount, 1);
  EXPECT_TRUE(list_isempty(&f2->frags));
  packet_free(f2);
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[1].first, b2.data());
  EXPECT_EQ(released[1].second, nullptr);

  // A queue of packets released at once.
  struct list queue;
  list_init(&queue);
  for (u32 n : {10u, 200u, 30u}) {
    bytes d = pattern(n);
    struct packet *p = packet_alloc_copy(pool, d.data(), n);
    ASSERT_NE(p, nullptr);
    list_insert_tail(&queue, &p->queue);
  }
  EXPECT_EQ(mempool_used(pool), 6u);
  packet_free_list(&queue);
  EXPECT_TRUE(list_isempty(&queue));
  packet_free(nullptr);
}

TEST_F(Packet, WrapChecksItsSizes) {
  bytes buffer(100);
  errno = 0;
  EXPECT_EQ(packet_wrap(pool, buffer.data(), 100, 60, 41, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(packet_wrap(pool, buffer.data(), 100, UINT32_MAX, 2, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  struct packet *w = packet_wrap(pool, buffer.data(), 100, 60, 40, 0, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(packet_tailroom(w), 0u);
  EXPECT_EQ(packet_put(w, 1), -1);
  packet_free(w);
}

// Buffers in a separate shared pool: a wrapped pointer into one of them is
// an own buffer, measured from its start; another process that maps the pool
// sees the packet data at the buffer's index.
TEST(PacketPool, SharedBufferPool) {
  unsetenv("MEMPOOL_TRACK");
  struct packet_pool_config c = {256, 16, 8, 16, 32, PACKET_POOL_SHARED};
  struct mempool *pool = packet_pool_new(&c);
  ASSERT_NE(pool, nullptr);
  struct mempool *buffers = mempool_getbuffers(pool);
  ASSERT_NE(buffers, nullptr);
  EXPECT_STREQ(buffers->mib.memName, "test_packet.cpp:buffer");
  EXPECT_EQ(buffers->mib.memObjectSize, 256u);
  EXPECT_EQ(buffers->mib.memFlags & (MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED),
            MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED);
  EXPECT_GE(buffers->mib.memTotalObjects, 32u);
  EXPECT_EQ(pool->mib.memObjectSize, sizeof(struct packet));
  ASSERT_GE(mempool_getfd(buffers), 0);

  struct packet *p = packet_alloc(pool, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mempool_used(buffers), 1u);
  s64 index = mempool_index_of(buffers, p->buffer);
  ASSERT_GE(index, 0);
  memcpy(p->data, "from the parent", 16);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    size_t size = buffers->mib.memPoolSize;
    u8 *base = static_cast<u8 *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mempool_getfd(buffers), 0));
    if (base == MAP_FAILED)
      _exit(2);
    u8 *buf = base + static_cast<size_t>(index) * 256;
    if (memcmp(buf + 16, "from the parent", 16) != 0)
      _exit(3);
    memcpy(buf + 16, "from the child!", 16);
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(memcmp(p->data, "from the child!", 16), 0);
  packet_free(p);
  EXPECT_EQ(mempool_used(buffers), 0u);
  EXPECT_EQ(mempool_used(pool), 0u);

  // Wrapping a pointer into an own buffer: origin 0, the pool's buffer size
  // counted from the buffer's start, and the buffer goes back at release.
  u8 *own = static_cast<u8 *>(mempool_alloc(buffers));
  ASSERT_NE(own, nullptr);
  struct packet *w = packet_wrap(pool, own + 20, 100000, 4, 10, 7, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(packet_origin(w), PACKET_ORIGIN_LOCAL);
  EXPECT_EQ(w->buffer, own);
  EXPECT_EQ(packet_headroom(w), 24u);
  EXPECT_EQ(packet_tailroom(w), 256u - 24 - 10);
  packet_free(w);
  EXPECT_EQ(mempool_used(buffers), 0u);
  // A foreign buffer stays untouched by the pools.
  bytes other(64);
  w = packet_wrap(pool, other.data(), 64, 0, 64, 2, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(packet_origin(w), 2);
  packet_free(w);
  EXPECT_EQ(mempool_used(buffers), 0u);
  mempool_delete(pool);
}

// With MEMPOOL_TRACK the packet calls record their callers' lines.
TEST(PacketPool, TrackingRecordsTheCallersLine) {
  setenv("MEMPOOL_TRACK", "1", 1);
  struct packet_pool_config c = {256, 16, 8, 16, 8, PACKET_POOL_SHARED};
  struct mempool *pool = packet_pool_new(&c);
  unsetenv("MEMPOOL_TRACK");
  ASSERT_NE(pool, nullptr);
  u32 line = __LINE__ + 1;
  struct packet *p = packet_alloc(pool, 10);
  ASSERT_NE(p, nullptr);
  for (struct mempool *m : {pool, mempool_getbuffers(pool)}) {
    struct mempool_site site;
    ASSERT_EQ(mempool_getsites(m, &site, 1), 1u);
    EXPECT_EQ(site.line, line);
    EXPECT_EQ(site.memAllocCount, 1u);
  }
  packet_free(p);
  for (struct mempool *m : {pool, mempool_getbuffers(pool)}) {
    struct mempool_site site;
    ASSERT_EQ(mempool_getsites(m, &site, 1), 1u);
    EXPECT_EQ(site.memReleaseCount, 1u);
  }
  mempool_delete(pool);
}

// Frames for classification, at an offset behind some leading bytes.
struct class_row {
  const char *what;
  bytes frame;
  u32 priority, dscp;
};

bytes ether(u16 type, const bytes &payload) {
  bytes f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, static_cast<u8>(type >> 8), static_cast<u8>(type)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

bytes ipv4(u8 tos) {
  bytes h(20, 0);
  h[0] = 0x45;
  h[1] = tos;
  return h;
}

bytes ipv6(u8 tclass) {
  bytes h(40, 0);
  h[0] = static_cast<u8>(0x60 | tclass >> 4);
  h[1] = static_cast<u8>(tclass << 4);
  return h;
}

// An 802.11 header: frame control, duration, three (or four) addresses,
// sequence control, and the QoS control field for QoS data.
bytes dot11(u8 fc0, u8 fc1, bool qos, u8 tid, u32 keep = 0) {
  bytes f = {fc0, fc1, 0, 0};
  for (int i = 0; i < 18; i++)
    f.push_back(static_cast<u8>(0x10 + i));
  f.push_back(0);
  f.push_back(0);
  if ((fc1 & 3) == 3)
    for (int i = 0; i < 6; i++)
      f.push_back(0x07);  // address 4: TID 7 if it were misread as QoS control
  if (qos) {
    f.push_back(static_cast<u8>(0x10 | tid));  // EOSP and a TID
    f.push_back(0);
  }
  if (keep)
    f.resize(keep);
  return f;
}

void classify_rows(const std::vector<class_row> &rows, bool wifi) {
  struct mempool *pool = packet_pool_new(nullptr);
  ASSERT_NE(pool, nullptr);
  for (u32 offset : {0u, 5u}) {
    for (const class_row &r : rows) {
      SCOPED_TRACE(testing::Message() << r.what << " at offset " << offset);
      bytes frame(offset, 0xff);
      frame.insert(frame.end(), r.frame.begin(), r.frame.end());
      struct packet *p = packet_alloc_copy(pool, frame.data(), static_cast<u32>(frame.size()));
      ASSERT_NE(p, nullptr);
      p->flags = 0xfff1;  // priority 0 with every other bit set
      p->dscp = 63;
      if (wifi)
        packet_classify_dot11(p, offset);
      else
        packet_classify_ether(p, offset);
      EXPECT_EQ(packet_priority(p), r.priority);
      EXPECT_EQ(p->dscp, r.dscp);
      EXPECT_EQ(p->flags & ~PACKET_PRIORITY_MASK, 0xfff1);  // only the priority bits change
      packet_free(p);
    }
  }
  // Only the first fragment counts: a header split across fragments is short.
  struct packet *head = packet_alloc(pool, 10);
  struct packet *rest = packet_alloc(pool, 100);
  packet_append(head, rest);
  packet_range_copy(head, 0, static_cast<u32>(rows[0].frame.size()), const_cast<u8 *>(rows[0].frame.data()),
                    PACKET_COPY_IN);
  if (wifi)
    packet_classify_dot11(head, 9);
  else
    packet_classify_ether(head, 0);
  EXPECT_EQ(packet_priority(head), 0u);
  EXPECT_EQ(head->dscp, 0);
  packet_free(head);
  mempool_delete(pool);
}

TEST(PacketClassify, Ethernet) {
  unsetenv("MEMPOOL_TRACK");
  bytes ip4_short = ipv4(46 << 2);
  ip4_short.pop_back();
  bytes ip6_short = ipv6(46 << 2);
  ip6_short.pop_back();
  bytes vlan = {0xa0, 0x05, 0x08, 0x00};  // priority 5, VLAN 5, then IPv4 EF
  bytes inner = ipv4(46 << 2);
  vlan.insert(vlan.end(), inner.begin(), inner.end());
  const std::vector<class_row> rows = {
      {"IPv4 EF", ether(0x0800, ipv4(46 << 2)), 6, 46},
      {"IPv4 CS4", ether(0x0800, ipv4(32 << 2)), 4, 32},
      {"IPv4 AF41 with ECN bits", ether(0x0800, ipv4(34 << 2 | 3)), 4, 34},
      {"IPv4 CS1", ether(0x0800, ipv4(8 << 2)), 1, 8},
      {"IPv4 AF21", ether(0x0800, ipv4(18 << 2)), 3, 18},
      {"IPv4 CS5", ether(0x0800, ipv4(40 << 2)), 5, 40},
      {"IPv4 VOICE-ADMIT", ether(0x0800, ipv4(44 << 2)), 6, 44},
      {"IPv4 CS6", ether(0x0800, ipv4(48 << 2)), 7, 48},
      {"IPv4 CS7", ether(0x0800, ipv4(56 << 2)), 7, 56},
      {"IPv4 unlisted DSCP 10", ether(0x0800, ipv4(10 << 2)), 0, 10},
      {"IPv4 best effort", ether(0x0800, ipv4(0)), 0, 0},
      {"IPv4 header one byte short", ether(0x0800, ip4_short), 0, 0},
      {"IPv6 EF", ether(0x86dd, ipv6(46 << 2)), 6, 46},
      {"IPv6 CS6", ether(0x86dd, ipv6(48 << 2)), 7, 48},
      {"IPv6 header one byte short", ether(0x86dd, ip6_short), 0, 0},
      {"ARP", ether(0x0806, bytes(28, 0)), 7, 56},
      {"EAPOL", ether(0x888e, bytes(4, 0)), 7, 56},
      {"TDLS", ether(0x890d, bytes(4, 0)), 7, 56},
      {"VLAN-tagged frames are not looked into", ether(0x8100, vlan), 0, 0},
      {"other EtherType", ether(0x88cc, bytes(40, 0)), 0, 0},
      {"13 bytes", bytes(13, 0x08), 0, 0},
      {"nothing", {}, 0, 0},
  };
  classify_rows(rows, false);
}

TEST(PacketClassify, Dot11) {
  unsetenv("MEMPOOL_TRACK");
  const std::vector<class_row> rows = {
      {"QoS data TID 5", dot11(0x88, 0x01, true, 5), 5, 40},
      {"QoS data TID 0", dot11(0x88, 0x02, true, 0), 0, 0},
      {"QoS data TID 15 keeps its low 3 bits", dot11(0x88, 0x00, true, 15), 7, 56},
      {"four-address QoS data TID 6", dot11(0x88, 0x03, true, 6), 6, 48},
      {"four-address QoS null TID 3", dot11(0xc8, 0x03, true, 3), 3, 24},
      {"four-address QoS data cut before its QoS control", dot11(0x88, 0x03, true, 6, 31), 0, 0},
      {"QoS data without its QoS control", dot11(0x88, 0x01, true, 5, 25), 0, 0},
      {"non-QoS data", dot11(0x08, 0x01, false, 0), 0, 0},
      {"four-address non-QoS data", dot11(0x08, 0x03, false, 0), 0, 0},
      {"beacon", dot11(0x80, 0x00, false, 0), 7, 56},
      {"management header alone", dot11(0xd0, 0x00, false, 0, 2), 7, 56},
      {"control: ACK", {0xd4, 0x00, 0, 0, 1, 2, 3, 4, 5, 6}, 7, 56},
      {"extension frame", {0x0c, 0x00, 0, 0}, 0, 0},
      {"one byte", {0x88}, 0, 0},
      {"nothing", {}, 0, 0},
  };
  classify_rows(rows, true);
}

}  // namespace

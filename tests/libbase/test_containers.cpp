// Lists, arrays and sorted arrays.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "array.h"
#include "list.h"
#include "log.h"

namespace {

// The invariant checks are assertions; a build with NDEBUG has none to test.
#ifdef NDEBUG
#define REQUIRE_ASSERTIONS() GTEST_SKIP() << "assertions are compiled out (NDEBUG)"
#else
// The empty loop makes REQUIRE_ASSERTIONS(); a single statement here too. In the other branch
// GTEST_SKIP returns from the calling test, so the macro has to stand ahead of the first
// EXPECT_DEATH.
#define REQUIRE_ASSERTIONS() \
  do {                       \
  } while (0)
#endif

struct item {
  struct list link;  // first, so that the key lies at a positive offset from it
  int key;
  int tag;           // original position, to follow equal keys
};

// The arguments point at the keys, not at the items, because list_sort is given key_offset along
// with this function. Comparing instead of subtracting keeps the sign right for ints too far apart
// for their difference to fit.
int compare_keys(const void *a, const void *b) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  return x < y ? -1 : x > y;
}

// Measured from the link, not from the start of the item. The type is unsigned, so the key must
// lie behind the link or the difference would wrap.
constexpr size_t key_offset = offsetof(item, key) - offsetof(item, link);

// A list over items with the given keys, tagged by position.
struct item_list {
  // The first and last links point back at this member, so the object must stay at one address
  // while its list is in use.
  struct list head;
  std::vector<item> items;

  // The vector gets its full size here and must not be resized later: the ring holds the addresses
  // of links inside its elements.
  explicit item_list(const std::vector<int> &keys) : items(keys.size()) {
    list_init(&head);
    for (size_t i = 0; i < keys.size(); ++i) {
      items[i].key = keys[i];
      items[i].tag = static_cast<int>(i);
      list_insert_tail(&head, &items[i].link);
    }
  }
  // A copy would hold links that still lead to the items and head of the source.
  item_list(const item_list &) = delete;

  std::vector<int> keys() const { return walk([](const item *it) { return it->key; }); }
  std::vector<int> tags() const { return walk([](const item *it) { return it->tag; }); }

  // Walk forward, and check that the backward links agree.
  template <typename F>
  std::vector<int> walk(F f) const {
    std::vector<int> out;
    // The element before the first one is the head itself, so the check in the loop needs no
    // special case for the first step.
    const struct list *prev = &head;
    list_foreach(pos, const_cast<struct list *>(&head)) {
      EXPECT_EQ(pos->_prev, prev);
      out.push_back(f(list_entry(pos, item, link)));
      prev = pos;
      if (out.size() > 1000)
        break;  // a broken ring; do not loop forever
    }
    // Closes the ring: the head must lead back to the last element visited, or to itself when the
    // list is empty and prev never moved.
    EXPECT_EQ(head._prev, prev);
    return out;
  }
};

TEST(List, InsertRemoveAndPop) {
  item a{}, b{}, c{}, d{};
  a.key = 1, b.key = 2, c.key = 3, d.key = 4;
  struct list head;
  list_init(&head);
  EXPECT_TRUE(list_isempty(&head));
  // The four inserts build the order out of sequence, one per function: b, then a b, then a b d,
  // then a b c d.
  list_insert_tail(&head, &b.link);
  list_insert_head(&head, &a.link);
  list_insert_after(&b.link, &d.link);
  list_insert_before(&d.link, &c.link);
  EXPECT_FALSE(list_isempty(&head));
  EXPECT_EQ(list_head(&head), &a.link);
  EXPECT_EQ(list_tail(&head), &d.link);

  // Removal joins the neighbours a and c and leaves the removed link pointing at itself, not at
  // its former neighbours.
  list_remove(&b.link);
  EXPECT_EQ(b.link._next, &b.link);
  EXPECT_EQ(b.link._prev, &b.link);
  EXPECT_EQ(a.link._next, &c.link);
  EXPECT_EQ(c.link._prev, &a.link);

  std::vector<int> popped;
  while (!list_isempty(&head)) {
    struct list *elem = list_pop_head(&head);
    EXPECT_EQ(elem->_next, elem);
    popped.push_back(list_entry(elem, item, link)->key);
  }
  EXPECT_EQ(popped, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(head._next, &head);
  EXPECT_EQ(head._prev, &head);
}

TEST(List, NullLinkIsNotSelfLinked) {
  // A zeroed link and an initialised one are different states: list_init makes the link point at
  // itself, which no longer counts as null.
  struct list link = {nullptr, nullptr};
  EXPECT_TRUE(list_isnull(&link));
  list_init(&link);
  EXPECT_FALSE(list_isnull(&link));
}

TEST(List, SpliceTailMovesWholeRing) {
  item_list to({1, 2});
  item_list from({3, 4, 5});
  // The elements move without being copied, and the source head is left as a valid empty list.
  list_splice_tail(&to.head, &from.head);
  EXPECT_EQ(to.keys(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(list_isempty(&from.head));

  // Both empty cases: an empty source adds nothing, and an empty destination takes over the whole
  // ring in order.
  item_list empty({});
  list_splice_tail(&to.head, &empty.head);
  EXPECT_EQ(to.keys(), (std::vector<int>{1, 2, 3, 4, 5}));
  list_splice_tail(&empty.head, &to.head);
  EXPECT_EQ(empty.keys(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(list_isempty(&to.head));
}

TEST(List, ForeachSafeAllowsRemoval) {
  item_list l({1, 2, 3, 4, 5, 6});
  // The successor is kept in tmp before the body runs. A removed link points at itself, so
  // stepping on from pos after its removal would never leave it.
  list_foreach_safe(pos, tmp, &l.head) {
    if (list_entry(pos, item, link)->key % 2)
      list_remove(pos);
  }
  EXPECT_EQ(l.keys(), (std::vector<int>{2, 4, 6}));
}

TEST(ListSort, Orders) {
  struct sort_case {
    std::vector<int> keys;
    std::vector<int> sorted;
  };
  const sort_case cases[] = {
      {{}, {}},
      {{7}, {7}},
      {{3, 1, 2}, {1, 2, 3}},
      {{2, 1}, {1, 2}},
      {{5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{9, -3, 9, 0, -3, 12, 1, 0, 5}, {-3, -3, 0, 0, 1, 5, 9, 9, 12}},
  };
  for (const auto &c : cases) {
    item_list l(c.keys);
    list_sort(&l.head, compare_keys, key_offset);
    EXPECT_EQ(l.keys(), c.sorted) << "list of " << c.keys.size();
  }
}

// Every length up to a few run widths, including those that leave a short
// right run or a lone left run at the end of a pass.
TEST(ListSort, RandomListsOfEveryLength) {
  // The fixed seed gives the same lists on each run, so a failing length can be reproduced.
  std::mt19937 rng(1234);
  // Keys take only 20 values, so from length 21 on each list is certain to hold duplicates.
  for (int n = 0; n <= 70; ++n) {
    std::vector<int> keys(n);
    for (int &k : keys)
      k = static_cast<int>(rng() % 20);
    item_list l(keys);
    list_sort(&l.head, compare_keys, key_offset);
    std::vector<int> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(l.keys(), sorted) << "length " << n;
  }
}

// Equal elements: a right element that does not compare below the left
// cursor goes in front of it, and the cursor then stays on the moved element.
TEST(ListSort, EqualElementsOrder) {
  struct equal_case {
    std::vector<int> keys;
    std::vector<int> tags;  // original positions after the sort
  };
  // The sort is not stable, and these cases pin its exact order. For four equal keys the pairs
  // first become 1 0 and 3 2. Merging puts 3 in front of 1, the cursor stays on 3, and 2 goes in
  // front of that: 2 3 1 0.
  const equal_case cases[] = {
      {{1, 1}, {1, 0}},
      {{1, 1, 1}, {2, 1, 0}},
      {{1, 1, 1, 1}, {2, 3, 1, 0}},
      {{1, 0, 1}, {1, 2, 0}},
  };
  for (const auto &c : cases) {
    item_list l(c.keys);
    list_sort(&l.head, compare_keys, key_offset);
    EXPECT_EQ(l.tags(), c.tags) << "list of " << c.keys.size();
  }
}

TEST(ListDeath, BrokenHeads) {
  REQUIRE_ASSERTIONS();
  item a{};
  struct list head;
  list_init(&head);
  list_insert_tail(&head, &a.link);
  // A sound head points at itself in both directions (empty) or in neither. This one does so in
  // just one, which is what the exclusive or in the assertion detects.
  head._prev = &head;  // links forward to a, backward to itself
  // The pattern is a regular expression, hence the escaped parentheses and caret. Each death test
  // runs its statement in a child process, so the list stays as it is for the next check.
  EXPECT_DEATH(list_isempty(&head), "Assertion `!\\(\\(list->_next == list\\) \\^ \\(list->_prev == list\\)\\)' failed");
  EXPECT_DEATH(list_pop_head(&head), "Assertion `!\\(\\(list->_next == list\\) \\^ \\(list->_prev == list\\)\\)' failed");
  EXPECT_DEATH(list_sort(&head, compare_keys, key_offset), "Assertion `!\\(\\(list->_next == list\\)");
}

TEST(ListDeath, PopFromEmptyList) {
  REQUIRE_ASSERTIONS();
  struct list head;
  list_init(&head);
  // The _next of an empty head is the head itself, so without the assertion a pop would hand out
  // the head as if it were an element.
  EXPECT_DEATH(list_pop_head(&head), "Assertion `list->_next != elem' failed");
}

// Log capture for the allocation failure message.
std::vector<std::string> logged;

// Stores each message as its level, a space and the formatted text, for example "-2 Memory
// allocation failed". Text beyond 255 characters is cut off.
void log_capture(int level, const char *, int, const char *format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logged.push_back(std::to_string(level) + " " + text);
}

// Routes log output into logged for the length of one test. The output function and configuration
// are globals, so SetUp saves them before overwriting and TearDown puts them back for the tests
// that follow.
class Array : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_output = log_output;
    saved_config = log_config;
    log_output = log_capture;
    log_config.modules = 1u << MOD_LIBBASE;
    log_config.level = 5;
    logged.clear();
  }
  void TearDown() override {
    log_output = saved_output;
    log_config = saved_config;
  }
  log_output_fn saved_output;
  struct log_config saved_config;
};

TEST_F(Array, GrowthRule) {
  struct grow_case {
    u32 length;    // elements in use before
    u32 count;     // elements asked for
    u32 expected;  // elements room is made for
  };
  // Room is made for the larger of count and one and a half times length, rounded up. Length 10
  // gives 15, which beats 11; length 1 gives 1.5, so 2; length 4 gives 6, so 100 wins. The count
  // is a total, not an addition to length, and even a count of 0 grows the array.
  const grow_case cases[] = {
      {10, 11, 15}, {0, 4, 4}, {1, 1, 2}, {2, 2, 3}, {4, 100, 100}, {100, 0, 150},
  };
  for (const auto &c : cases) {
    struct array ary;
    array_init(&ary, 12);
    // array_reserve sets the length, while array_grow below only makes room and leaves the length
    // alone.
    ASSERT_EQ(array_reserve(&ary, c.length), 0);
    ASSERT_EQ(array_length(&ary), c.length);
    ASSERT_EQ(array_grow(&ary, c.count), 0);
    // The capacity is kept in bytes, so the element counts are multiplied by the element size of
    // 12.
    EXPECT_EQ(ary.capacity, c.expected * 12u) << "length " << c.length << " count " << c.count;
    EXPECT_EQ(array_length(&ary), c.length);
    array_purge(&ary);
  }
  EXPECT_TRUE(logged.empty());
}

// 384 x length overflows 32 bits from about 11 million elements on.
TEST_F(Array, GrowthIsComputedIn64Bits) {
  struct array ary;
  array_init(&ary, 1);
  ASSERT_EQ(array_reserve(&ary, 20000000), 0);
  // 384 x 20000000 is 7680000000, and a 256th of it is 30000000. Cut to 32 bits the product would
  // give 13222784, the count would win, and the capacity would be 20000001.
  ASSERT_EQ(array_grow(&ary, 20000001), 0);
  EXPECT_EQ(ary.capacity, 30000000u);
  array_purge(&ary);
}

TEST_F(Array, ReserveZeroFillsAndNeverShrinks) {
  struct array ary;
  array_init(&ary, sizeof(u32));
  ASSERT_EQ(array_reserve(&ary, 3), 0);
  // New elements must read as zero. Each then gets its own mark, so that the check after the
  // larger reserve shows whether old contents survived.
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(*static_cast<u32 *>(array_get(&ary, i)), 0u);
    *static_cast<u32 *>(array_get(&ary, i)) = 0xa0 + i;
  }
  ASSERT_EQ(array_reserve(&ary, 2), 0);
  EXPECT_EQ(array_length(&ary), 3u);
  ASSERT_EQ(array_reserve(&ary, 40), 0);
  EXPECT_EQ(array_length(&ary), 40u);
  // Only a lower bound, as this test does not depend on how much spare room growth adds.
  EXPECT_GE(ary.capacity, 40 * sizeof(u32));
  for (u32 i = 0; i < 40; ++i)
    EXPECT_EQ(*static_cast<u32 *>(array_get(&ary, i)), i < 3 ? 0xa0 + i : 0u) << i;
  array_purge(&ary);
  EXPECT_EQ(ary._buffer, nullptr);
  EXPECT_EQ(ary.capacity, 0u);
  EXPECT_EQ(array_length(&ary), 0u);
}

TEST_F(Array, FixedArrayNeverGrows) {
  u32 storage[4] = {1, 2, 3, 4};
  struct array ary;
  array_init_fixed(&ary, storage, sizeof storage, sizeof storage[0]);
  // The length starts at 0 even though the storage holds data, so reserving four elements brings
  // them into use and zeroes them, including the 4 in the last slot.
  ASSERT_EQ(array_reserve(&ary, 4), 0);
  EXPECT_EQ(ary._buffer, storage);
  EXPECT_EQ(storage[3], 0u);
  // Five elements need 20 bytes and the storage has 16. Both calls must fail without moving the
  // buffer, changing the length or logging anything.
  EXPECT_EQ(array_grow(&ary, 5), -1);
  EXPECT_EQ(array_reserve(&ary, 5), -1);
  EXPECT_EQ(ary._buffer, storage);
  EXPECT_EQ(ary.capacity, sizeof storage);
  EXPECT_EQ(array_length(&ary), 4u);
  EXPECT_TRUE(logged.empty());
}

// Exhaust the address space in a child process so that realloc fails.
TEST_F(Array, AllocationFailureLeavesArrayUnchanged) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address space limit does not work under AddressSanitizer";
#else
  // The child's exit code tells which step failed, with 0 for success. Its limit is the address
  // space already in use plus 64 MiB, while the request of 0xf0000000 one-byte elements is 3.75
  // GiB. The limit ends with the child and does not affect later tests.
  EXPECT_EXIT(
      {
        struct array ary;
        array_init(&ary, 1);
        if (array_reserve(&ary, 1000) != 0)
          _exit(2);
        void *buffer = ary._buffer;
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (!statm || fscanf(statm, "%ld", &pages) != 1)
          _exit(3);
        fclose(statm);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * 4096 + (64u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
          _exit(4);
        errno = 0;
        if (array_grow(&ary, 0xf0000000u) != -1 || errno != ENOMEM)
          _exit(5);
        if (ary._buffer != buffer || ary.capacity != 1000 || array_length(&ary) != 1000)
          _exit(6);
        if (logged != std::vector<std::string>{"-2 Memory allocation failed"})
          _exit(7);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(Array, MisuseDeath) {
  REQUIRE_ASSERTIONS();
  // The owner's buffer is from the heap: purging would otherwise free it.
  void *storage = malloc(16);
  struct array fixed;
  array_init_fixed(&fixed, storage, 16, sizeof(u32));
  EXPECT_DEATH(array_purge(&fixed), "Assertion `ary->_dynamic' failed");
  free(storage);

  struct array bufferless;
  // 64 bytes hold 16 elements of 4 bytes, so a request for 2 is within the capacity and only the
  // null buffer can stop it.
  array_init_fixed(&bufferless, nullptr, 64, 4);
  EXPECT_DEATH(array_reserve(&bufferless, 2), "Assertion `ary->_buffer' failed");

  struct array huge;
  array_init(&huge, 2);
  // 2 x 0x80000000 is 2^32, one more than a 32-bit byte count can hold.
  EXPECT_DEATH(array_grow(&huge, 0x80000000u), "Assertion `.*UINT32_MAX' failed");
}

// Compares directly because the difference of two unsigned values is never negative and could not
// report a smaller key.
int compare_u32(const void *key, const void *element) {
  u32 a = *static_cast<const u32 *>(key), b = *static_cast<const u32 *>(element);
  return a < b ? -1 : a > b;
}

TEST(SortedArray, InsertCases) {
  struct insert_case {
    std::vector<u32> before;
    u32 key;
    int index;  // where the key lands, -1 when it is already present
  };
  const insert_case cases[] = {
      {{}, 5, 0},
      {{5}, 5, -1},
      {{5}, 3, 0},
      {{5}, 9, 1},
      {{1, 3}, 2, 1},
      {{1, 3}, 0, 0},
      {{1, 3}, 4, 2},
      {{1, 3, 5, 7}, 4, 2},
      {{1, 3, 5, 7}, 6, 3},
      {{1, 3, 5, 7}, 8, 4},
      {{1, 3, 5, 7}, 7, -1},
      {{1, 3, 5, 7}, 1, -1},
      {{1, 3, 5, 7, 9}, 0, 0},
      {{1, 3, 5, 7, 9}, 10, 5},
  };
  for (const auto &c : cases) {
    std::vector<u32> buffer = c.before;
    // binsert shifts the tail up within the buffer and does not enlarge it, so the caller provides
    // the extra slot. The marker in it must be overwritten by an insert and must survive when the
    // key is already present.
    buffer.push_back(0xdeadbeef);  // the room for one more
    u32 *result = static_cast<u32 *>(
        binsert(&c.key, buffer.data(), static_cast<u32>(c.before.size()), sizeof(u32), compare_u32));
    std::vector<u32> expected = c.before;
    if (c.index < 0) {
      EXPECT_EQ(result, nullptr) << "key " << c.key;
      expected.push_back(0xdeadbeef);
    } else {
      EXPECT_EQ(result, buffer.data() + c.index) << "key " << c.key;
      // The result points at the new element in its final place: key 4 in 1 3 5 7 lands at index 2
      // and gives 1 3 4 5 7.
      expected.insert(expected.begin() + c.index, c.key);
    }
    EXPECT_EQ(buffer, expected) << "key " << c.key;
  }
}

// Without a compare function the bytes are compared.
TEST(SortedArray, InsertComparesBytesByDefault) {
  // Four slots are enough for five keys because the second "ab" is refused. Each key fills 3 bytes
  // including its terminator, so the slots can be read as strings.
  char buffer[4][3] = {};
  const char *keys[] = {"mb", "ab", "zz", "ab", "ma"};
  u32 n = 0;
  for (const char *key : keys) {
    if (binsert(key, buffer, n, 3, nullptr))
      ++n;
  }
  ASSERT_EQ(n, 4u);
  EXPECT_STREQ(buffer[0], "ab");
  EXPECT_STREQ(buffer[1], "ma");
  EXPECT_STREQ(buffer[2], "mb");
  EXPECT_STREQ(buffer[3], "zz");
}

TEST(SortedArray, AgreesWithOrderedSet) {
  std::mt19937 rng(99);
  std::vector<u32> buffer(600);
  std::set<u32> reference;
  u32 n = 0;
  // Stops while a slot is still free, since each insert may need one beyond the n elements in use.
  for (int i = 0; i < 1500 && n < buffer.size() - 1; ++i) {
    u32 key = rng() % 700;
    void *result = binsert(&key, buffer.data(), n, sizeof(u32), compare_u32);
    bool fresh = reference.insert(key).second;
    ASSERT_EQ(result != nullptr, fresh) << "key " << key;
    if (result)
      ++n;
    // Now and then take one out again.
    if (n > 0 && rng() % 4 == 0) {
      u32 index = rng() % n;
      // The set must be updated first: bremove overwrites buffer[index] with the element that
      // follows.
      reference.erase(buffer[index]);
      bremove(index, buffer.data(), n, sizeof(u32));
      --n;
    }
  }
  ASSERT_EQ(n, reference.size());
  EXPECT_TRUE(std::equal(reference.begin(), reference.end(), buffer.begin()));
}

TEST(SortedArray, Remove) {
  std::vector<u32> buffer = {1, 2, 3, 4, 0xdeadbeef};
  bremove(1, buffer.data(), 4, sizeof(u32));
  // The elements behind the gap move down by one and the old last slot keeps its stale 4. The
  // count belongs to the caller, who passes one less on the next call.
  EXPECT_EQ(buffer, (std::vector<u32>{1, 3, 4, 4, 0xdeadbeef}));
  // The last element: nothing moves, the slot beyond is not touched.
  bremove(2, buffer.data(), 3, sizeof(u32));
  EXPECT_EQ(buffer, (std::vector<u32>{1, 3, 4, 4, 0xdeadbeef}));
  bremove(0, buffer.data(), 2, sizeof(u32));
  EXPECT_EQ(buffer[0], 3u);
}

TEST(SortedArrayDeath, RemoveBeyondTheEnd) {
  REQUIRE_ASSERTIONS();
  u32 buffer[2] = {1, 2};
  // With two elements the valid indexes are 0 and 1, so 2 is the smallest one that must be
  // refused.
  EXPECT_DEATH(bremove(2, buffer, 2, sizeof(u32)), "Assertion `index < nmemb' failed");
}

}  // namespace

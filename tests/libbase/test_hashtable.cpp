// Hash tables and hash functions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hashtable.h"

namespace {

// ---- Hash functions ----

// The table's hashes read every 4-byte group most significant byte first;
// the published functions read them least significant first. Reversing each
// full 4-byte group (the tail stays) turns one reading into the other.
std::vector<u8> swap_groups(const void *data, size_t length) {
  const u8 *p = static_cast<const u8 *>(data);
  std::vector<u8> out(p, p + length);
  for (size_t i = 0; i + 4 <= length; i += 4)
    std::reverse(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i) + 4);
  return out;
}

// The published function at data, computed through ours.
u32 published(u32 (*hash)(const void *, u32, u32), const void *data, size_t length, u32 seed) {
  std::vector<u8> swapped = swap_groups(data, length);
  return hash(swapped.data(), static_cast<u32>(length), seed);
}

TEST(HashFunction, Fnv1aPublishedVectors) {
  static const struct {
    const char *text;
    u32 hash;
  } cases[] = {
      {"", 0x811c9dc5}, {"a", 0xe40c292c},     {"b", 0xe70c2de5},     {"c", 0xe60c2c52},
      {"foo", 0xa9f37ed7}, {"foob", 0x3f5076ef}, {"fooba", 0x39aaa18a}, {"foobar", 0xbf9cf968},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hash_fnv1a(c.text, static_cast<u32>(strlen(c.text)), 0), c.hash) << '"' << c.text << '"';
  // The seed is folded into the offset basis: seed s starts from basis ^ s.
  EXPECT_EQ(hash_fnv1a("a", 1, 0x12345678 ^ 0x811c9dc5), (0x12345678u ^ 'a') * 16777619u);
}

TEST(HashFunction, Murmur3PublishedVectors) {
  static const struct {
    const char *data;
    size_t length;
    u32 seed;
    u32 hash;
  } cases[] = {
      {"", 0, 0, 0},
      {"", 0, 1, 0x514e28b7},
      {"", 0, 0xffffffff, 0x81f16f39},
      {"\0\0\0\0", 4, 0, 0x2362f9de},
      {"\xff\xff\xff\xff", 4, 0, 0x76293b50},
      {"\x21\x43\x65\x87", 4, 0, 0xf55b516b},
      {"\x21\x43\x65\x87", 4, 0x5082edee, 0x2362f9de},
      {"\x21\x43\x65", 3, 0, 0x7e4a8634},
      {"\x21\x43", 2, 0, 0xa0f7b07a},
      {"\x21", 1, 0, 0x72661cf4},
      {"\0\0\0", 3, 0, 0x85f0b427},
      {"\0\0", 2, 0, 0x30f4c306},
      {"\0", 1, 0, 0x514e28b7},
      {"a", 1, 0, 0x3c2569b2},
      {"abc", 3, 0, 0xb3dd93fa},
      {"Hello, world!", 13, 0, 0xc0363e43},
      {"aaaa", 4, 0x9747b28c, 0x5a97808a},
      {"aaa", 3, 0x9747b28c, 0x283e0130},
      {"aa", 2, 0x9747b28c, 0x5d211726},
      {"a", 1, 0x9747b28c, 0x7fa09ea6},
      {"abcd", 4, 0x9747b28c, 0xf0478627},
      {"abc", 3, 0x9747b28c, 0xc84a62dd},
      {"ab", 2, 0x9747b28c, 0x74875592},
      {"Hello, world!", 13, 0x9747b28c, 0x24884cba},
      {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c, 0x2fa826cd},
  };
  for (const auto &c : cases)
    EXPECT_EQ(published(hash_murmur3, c.data, c.length, c.seed), c.hash)
        << "length " << c.length << " seed " << std::hex << c.seed;
  // Only the blocks are read the other way round: "abcd" as one block
  // differs from its published value, a 3-byte tail does not.
  EXPECT_NE(hash_murmur3("abcd", 4, 0x9747b28c), 0xf0478627u);
  EXPECT_EQ(hash_murmur3("abc", 3, 0x9747b28c), 0xc84a62ddu);
}

// The verification value of the hash test suite that accompanies the
// published function: hash the keys {}, {0}, {0,1}, ... {0..254} with seeds
// 256 - length, then hash the 1024 little-endian result bytes with seed 0.
TEST(HashFunction, Murmur3VerificationValue) {
  u8 key[256];
  u8 hashes[1024];
  for (u32 i = 0; i < 256; ++i) {
    key[i] = static_cast<u8>(i);
    u32 h = published(hash_murmur3, key, i, 256 - i);
    for (int b = 0; b < 4; ++b)
      hashes[i * 4 + b] = static_cast<u8>(h >> (8 * b));
  }
  EXPECT_EQ(published(hash_murmur3, hashes, sizeof hashes, 0), 0xb0f57ee3u);
}

// The distribution's xxHash library, loaded at run time as the reference.
class XxhReference {
 public:
  XxhReference() {
    handle_ = dlopen("libxxhash.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle_)
      fn_ = reinterpret_cast<unsigned (*)(const void *, size_t, unsigned)>(dlsym(handle_, "XXH32"));
  }
  ~XxhReference() {
    if (handle_)
      dlclose(handle_);
  }
  bool ok() const { return fn_ != nullptr; }
  u32 operator()(const void *data, size_t length, u32 seed) const { return fn_(data, length, seed); }

 private:
  void *handle_ = nullptr;
  unsigned (*fn_)(const void *, size_t, unsigned) = nullptr;
};

TEST(HashFunction, Xxh32AgainstReferenceLibrary) {
  // Published values of the reference function.
  EXPECT_EQ(published(hash_xxh32, "", 0, 0), 0x02cc5d05u);
  EXPECT_EQ(published(hash_xxh32, "abc", 3, 0), 0x32d153ffu);

  XxhReference xxh32;
  if (!xxh32.ok())
    GTEST_FAIL() << "libxxhash.so.0 is not installed: " << dlerror();
  std::mt19937 rng(1);
  std::vector<u8> data(300);
  for (auto &b : data)
    b = static_cast<u8>(rng());
  // Every length through several 16-byte stripes, tail words and tail bytes.
  for (u32 length = 0; length <= data.size(); ++length) {
    u32 seed = length % 3 == 0 ? 0 : static_cast<u32>(rng());
    std::vector<u8> swapped = swap_groups(data.data(), length);
    ASSERT_EQ(hash_xxh32(data.data(), length, seed), xxh32(swapped.data(), length, seed))
        << "length " << length << " seed " << seed;
  }
}

TEST(HashFunction, Mult32ReadsGroupsMostSignificantFirst) {
  static const struct {
    std::vector<u8> data;
    u32 seed;
    u32 hash;
  } cases[] = {
      {{}, 0x1234, 0x1234},
      {{0, 0, 0, 1}, 0, 0x9e3779b9},  // 1 x golden ratio
      {{1, 0, 0, 0}, 0, 0xb99e3779},  // 2^24 x golden ratio: low word + high word
      {{1, 2}, 0, 0x73e8ad11},        // tail 0x0102
      {{0xff, 0xff, 0xff, 0xff, 0xff}, 7, 0x99423fea},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hash_mult32(c.data.data(), static_cast<u32>(c.data.size()), c.seed), c.hash);
}

// ---- Tables ----

struct entry {
  u64 key;
  struct hashlink _hlink;
  int released;
};

constexpr int entry_key_offset = static_cast<int>(offsetof(entry, key)) - static_cast<int>(offsetof(entry, _hlink));
constexpr u32 entry_link_offset = offsetof(entry, _hlink);

entry *entry_of(struct hashlink *link) { return container_of(link, entry, _hlink); }

struct hashtable_params fixed_params(u32 initial = 6, u32 maximum = 32, u32 seed = 0x5eed) {
  struct hashtable_params p = hashtable_fixed_params;
  p.initial_order = initial;
  p.max_order = maximum;
  p.seed = seed;
  return p;
}

struct hashtable *new_u64_table(const struct hashtable_params *params) {
  return hashtable_new(8, 0, entry_key_offset, entry_link_offset, false, false, params);
}

std::vector<entry> make_entries(size_t n, u64 base = 1000) {
  std::vector<entry> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i].key = base + i * 7919;
    v[i].released = 0;
    hashlink_init(&v[i]._hlink);
  }
  return v;
}

// Walk the table and count the visits of each link.
std::map<struct hashlink *, int> walk(const struct hashtable *table) {
  std::map<struct hashlink *, int> seen;
  for (struct hashlink *l = hashtable_first(table); l; l = hashtable_next(table, l))
    seen[l]++;
  return seen;
}

TEST(Hashtable, DoublesPastThreeQuartersAndFindsEveryEntryWhileMigrating) {
  struct hashtable_params p = fixed_params();
  struct hashtable *t = new_u64_table(&p);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->nbuckets, 64u);
  EXPECT_EQ(t->threshold, 48u);
  EXPECT_FALSE(hashtable_migrating(t));

  auto v = make_entries(200);
  for (int i = 0; i < 48; ++i)
    EXPECT_EQ(hashtable_insert(t, &v[i]._hlink), nullptr);
  EXPECT_EQ(t->nbuckets, 64u);
  EXPECT_EQ(hashtable_insert(t, &v[48]._hlink), nullptr);
  EXPECT_EQ(t->nbuckets, 128u);
  EXPECT_EQ(t->threshold, 96u);
  EXPECT_EQ(t->migrate_index, 2u);  // the same insert took the first two steps
  for (int i = 0; i < 49; ++i)
    ASSERT_EQ(hashtable_lookup(t, &v[i].key), &v[i]._hlink) << i;
  EXPECT_TRUE(hashtable_migrating(t));  // lookups take no steps
  EXPECT_EQ(hashtable_lookup(t, &v[100].key), nullptr);
  EXPECT_EQ(hashtable_count(t), 49u);
  // Removals take none either; 31 more inserts finish the migration, well
  // before the next doubling (at 97) is due.
  EXPECT_EQ(hashtable_remove(t, &v[0]._hlink), 1);
  EXPECT_EQ(t->migrate_index, 2u);
  for (int i = 49; i < 80; ++i) {
    EXPECT_TRUE(hashtable_migrating(t));
    hashtable_insert(t, &v[i]._hlink);
  }
  EXPECT_EQ(t->migrate_index, 64u);
  EXPECT_FALSE(hashtable_migrating(t));
  for (int i = 1; i < 80; ++i)
    ASSERT_EQ(hashtable_lookup(t, &v[i].key), &v[i]._hlink) << i;
  EXPECT_EQ(hashtable_lookup(t, &v[0].key), nullptr);
  hashtable_delete(t);
}

TEST(Hashtable, MaximumOrderCapsTheBucketCount) {
  struct hashtable_params p = fixed_params(6, 6);
  struct hashtable *t = new_u64_table(&p);
  ASSERT_NE(t, nullptr);
  auto v = make_entries(1000);
  for (auto &e : v)
    hashtable_insert(t, &e._hlink);
  EXPECT_EQ(t->nbuckets, 64u);
  EXPECT_EQ(hashtable_count(t), 1000u);
  for (auto &e : v)
    ASSERT_EQ(hashtable_lookup(t, &e.key), &e._hlink);
  hashtable_delete(t);
}

TEST(Hashtable, InsertRemoveReplaceResults) {
  struct hashtable_params p = fixed_params();
  struct hashtable *t = new_u64_table(&p);
  ASSERT_NE(t, nullptr);
  auto v = make_entries(3);
  v[1].key = v[0].key;  // an equal key

  EXPECT_EQ(hashtable_remove(t, &v[0]._hlink), 0);  // never linked
  EXPECT_EQ(hashtable_insert(t, &v[0]._hlink), nullptr);
  EXPECT_EQ(hashtable_insert(t, &v[0]._hlink), nullptr);  // again: stays linked once
  EXPECT_EQ(hashtable_count(t), 1u);

  // An equal key replaces the linked entry, which comes back unlinked.
  EXPECT_EQ(hashtable_insert(t, &v[1]._hlink), &v[0]._hlink);
  EXPECT_FALSE(hashlink_used(&v[0]._hlink));
  EXPECT_EQ(v[0]._hlink.hash, 0u);
  EXPECT_EQ(hashtable_count(t), 1u);
  EXPECT_EQ(hashtable_lookup(t, &v[0].key), &v[1]._hlink);
  EXPECT_EQ(hashtable_remove(t, &v[0]._hlink), 0);

  // Replace puts another entry of the same key in its place.
  v[2].key = v[1].key;
  hashtable_replace(t, &v[1]._hlink, &v[2]._hlink);
  EXPECT_FALSE(hashlink_used(&v[1]._hlink));
  EXPECT_EQ(hashtable_lookup(t, &v[1].key), &v[2]._hlink);
  EXPECT_EQ(hashtable_count(t), 1u);

  EXPECT_EQ(hashtable_remove(t, &v[2]._hlink), 1);
  EXPECT_EQ(hashtable_remove(t, &v[2]._hlink), 0);
  EXPECT_FALSE(hashlink_used(&v[2]._hlink));
  EXPECT_EQ(hashtable_count(t), 0u);
  EXPECT_EQ(hashtable_first(t), nullptr);
  hashtable_delete(t);
}

TEST(Hashtable, RejectsInconsistentParameters) {
  struct hashtable_params p = fixed_params(7, 6);
  errno = 0;
  EXPECT_EQ(new_u64_table(&p), nullptr);
  EXPECT_EQ(errno, EINVAL);
  p = fixed_params();
  p.compare = nullptr;
  EXPECT_EQ(new_u64_table(&p), nullptr);

  // Orders above 29 count as 29.
  p = fixed_params(6, 40);
  struct hashtable t;
  ASSERT_EQ(__hashtable_init(&t, 8, 0, entry_key_offset, entry_link_offset, false, false, nullptr, &p), 0);
  EXPECT_EQ(t.nbuckets, 64u);
  EXPECT_EQ(t.max_buckets, 1u << 29);
  hashtable_destroy(&t);
}

TEST(Hashtable, SeedZeroTakesRandomBytes) {
  struct hashtable_params p = fixed_params(6, 32, 0);
  struct hashtable *a = new_u64_table(&p);
  struct hashtable *b = new_u64_table(&p);
  struct hashtable *c = new_u64_table(nullptr);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->seed, b->seed);  // fails once in 2^32 runs
  EXPECT_EQ(c->key_length, 8u);
  EXPECT_EQ(c->nbuckets, 64u);
  hashtable_delete(a);
  hashtable_delete(b);
  hashtable_delete(c);
  hashtable_delete(nullptr);
}

// The default hash follows the key length: mult32 (unrolled for some
// lengths) below 32 bytes, xxh32 from 32 on; a given hash function wins.
TEST(Hashtable, HashFunctionChosenByKeyLength) {
  struct blob {
    u8 key[48];
    struct hashlink _hlink;
  };
  constexpr int off = static_cast<int>(offsetof(blob, key)) - static_cast<int>(offsetof(blob, _hlink));
  blob b;
  for (u32 i = 0; i < sizeof b.key; ++i)
    b.key[i] = static_cast<u8>(0xa5 ^ (i * 37));
  for (u32 length = 1; length <= sizeof b.key; ++length) {
    struct hashtable_params p = fixed_params();
    struct hashtable *t = hashtable_new(length, 0, off, offsetof(blob, _hlink), false, false, &p);
    ASSERT_NE(t, nullptr);
    hashlink_init(&b._hlink);
    hashtable_insert(t, &b._hlink);
    u32 expect = length < 32 ? hash_mult32(b.key, length, p.seed) : hash_xxh32(b.key, length, p.seed);
    EXPECT_EQ(b._hlink.hash, expect) << "length " << length;
    EXPECT_EQ(hashtable_lookup(t, b.key), &b._hlink);
    hashtable_delete(t);
  }
  struct hashtable_params p = fixed_params();
  p.hash = hash_fnv1a;
  struct hashtable *t = hashtable_new(12, 0, off, offsetof(blob, _hlink), false, false, &p);
  ASSERT_NE(t, nullptr);
  hashlink_init(&b._hlink);
  hashtable_insert(t, &b._hlink);
  EXPECT_EQ(b._hlink.hash, hash_fnv1a(b.key, 12, p.seed));
  hashtable_delete(t);
}

// hash_mult32 sums the contributions of the 4-byte groups, so keys that
// differ only in the order of their groups share one hash: the keys
// themselves must tell them apart, on the specialised lengths and others.
TEST(Hashtable, EqualHashesAreToldApartByTheirKeys) {
  struct blob {
    u8 key[24];
    struct hashlink _hlink;
  };
  constexpr int off = static_cast<int>(offsetof(blob, key)) - static_cast<int>(offsetof(blob, _hlink));
  for (u32 length : {8u, 12u, 16u, 20u, 24u}) {
    struct hashtable_params p = fixed_params();
    struct hashtable *t = hashtable_new(length, 0, off, offsetof(blob, _hlink), false, false, &p);
    ASSERT_NE(t, nullptr);
    blob a, b;
    for (u32 i = 0; i < sizeof a.key; ++i)
      a.key[i] = b.key[i] = static_cast<u8>(i + 1);
    for (u32 i = 0; i < 4; ++i)
      std::swap(b.key[i], b.key[4 + i]);
    hashlink_init(&a._hlink);
    hashlink_init(&b._hlink);
    EXPECT_EQ(hashtable_insert(t, &a._hlink), nullptr) << length;
    EXPECT_EQ(hashtable_insert(t, &b._hlink), nullptr) << length;
    EXPECT_EQ(a._hlink.hash, b._hlink.hash) << length;
    EXPECT_EQ(hashtable_count(t), 2u);
    EXPECT_EQ(hashtable_lookup(t, a.key), &a._hlink) << length;
    EXPECT_EQ(hashtable_lookup(t, b.key), &b._hlink) << length;
    hashtable_delete(t);
  }
}

// A string held inside the entry and a pointer to a string: the same keys.
TEST(Hashtable, StringKeysInEntryAndByPointer) {
  struct named {
    char name[16];
    const char *ref;
    struct hashlink in_entry;
    struct hashlink by_pointer;
  };
  const char *names[] = {"", "a", "ab", "abc", "abcd", "wlan0", "wlan0.1", "a-longer-name"};
  std::vector<named> v(ARRAY_SIZE(names));
  struct hashtable_params p = hashtable_string_params;
  p.seed = 99;  // one seed, so that both tables hash alike
  struct hashtable *inside =
      hashtable_new(0, 0, static_cast<int>(offsetof(named, name)) - static_cast<int>(offsetof(named, in_entry)),
                    offsetof(named, in_entry), true, true, &p);
  struct hashtable *pointer =
      hashtable_new(0, 0, static_cast<int>(offsetof(named, ref)) - static_cast<int>(offsetof(named, by_pointer)),
                    offsetof(named, by_pointer), false, true, &p);
  ASSERT_TRUE(inside && pointer);
  EXPECT_EQ(inside->key_length, 0u);
  EXPECT_FALSE(inside->flags & HASHTABLE_KEY_POINTER);
  EXPECT_TRUE(pointer->flags & HASHTABLE_KEY_POINTER);
  for (size_t i = 0; i < v.size(); ++i) {
    snprintf(v[i].name, sizeof v[i].name, "%s", names[i]);
    v[i].ref = names[i];
    hashlink_init(&v[i].in_entry);
    hashlink_init(&v[i].by_pointer);
    ASSERT_EQ(hashtable_insert(inside, &v[i].in_entry), nullptr);
    ASSERT_EQ(hashtable_insert(pointer, &v[i].by_pointer), nullptr);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    std::string probe = names[i];  // a different buffer with the same text
    EXPECT_EQ(hashtable_lookup(inside, probe.c_str()), &v[i].in_entry) << names[i];
    EXPECT_EQ(hashtable_lookup(pointer, probe.c_str()), &v[i].by_pointer) << names[i];
    EXPECT_EQ(v[i].in_entry.hash, v[i].by_pointer.hash);
  }
  // A prefix of a key is another key.
  EXPECT_EQ(hashtable_lookup(inside, "wlan"), nullptr);
  EXPECT_EQ(hashtable_lookup(pointer, "a-longer"), nullptr);
  hashtable_delete(inside);
  hashtable_delete(pointer);
}

// Objects with an array of links, one per key in an array of keys, all in
// one table; the key and object of each link follow from the size of a link
// as this build lays it out.
struct multi {
  u32 ifindex;
  u8 addrs[8][16];
  struct hashlink links[8];
  int released;
};

constexpr int multi_key_offset = static_cast<int>(offsetof(multi, addrs)) - static_cast<int>(offsetof(multi, links));

void fill_multi(multi *m, u32 id) {
  m->ifindex = 100 + id;
  for (u32 i = 0; i < 8; ++i)
    for (u32 j = 0; j < 16; ++j)
      m->addrs[i][j] = static_cast<u8>(id * 31 + i * 7 + j);
  hashlinks_init(m->links, 8, offsetof(multi, links));
  m->released = 0;
}

void count_release(void *data, void *object) {
  EXPECT_EQ(data, object);  // no release data: the object itself
  static_cast<multi *>(object)->released++;
}

TEST(Hashtable, MultiLinkEntriesUseTheLinkSize) {
  struct hashtable_params p = fixed_params(2, 32);  // grows while filling
  p.release = count_release;
  struct hashtable *t = hashtable_new(16, 16, multi_key_offset, offsetof(multi, links), false, false, &p);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->link_stride, 16u);
  std::vector<multi> v(20);
  for (u32 id = 0; id < v.size(); ++id) {
    fill_multi(&v[id], id);
    for (u32 i = 0; i < 8; ++i)
      ASSERT_EQ(hashtable_insert(t, &v[id].links[i]), nullptr) << id << "/" << i;
  }
  EXPECT_EQ(hashtable_count(t), 160u);
  for (u32 id = 0; id < v.size(); ++id)
    for (u32 i = 0; i < 8; ++i) {
      struct hashlink *l = hashtable_lookup(t, v[id].addrs[i]);
      ASSERT_EQ(l, &v[id].links[i]) << id << "/" << i;
      EXPECT_EQ(l->hash, hash_mult32(v[id].addrs[i], 16, p.seed));
      EXPECT_EQ(reinterpret_cast<char *>(l) - l->offset, reinterpret_cast<char *>(&v[id]));
    }
  // Unlink some links; clearing releases each object once per linked link.
  for (u32 i = 0; i < 3; ++i)
    EXPECT_EQ(hashtable_remove(t, &v[5].links[i]), 1);
  hashtable_delete(t);
  for (u32 id = 0; id < v.size(); ++id)
    EXPECT_EQ(v[id].released, id == 5 ? 5 : 8) << id;
}

// Clearing: the release function sees the table clearing, may remove other
// entries, and cannot insert; a migration under way ends.
struct clear_context {
  struct hashtable *table;
  std::vector<entry> *entries;
  entry *extra;
  int inserted;
};

void release_and_meddle(void *data, void *object) {
  auto *ctx = static_cast<clear_context *>(data);
  auto *e = static_cast<entry *>(object);
  EXPECT_TRUE(hashtable_clearing(ctx->table));
  EXPECT_FALSE(hashlink_used(&e->_hlink));
  e->released++;
  size_t i = static_cast<size_t>(e - ctx->entries->data());
  if (i % 2 == 0 && i + 1 < ctx->entries->size())
    hashtable_remove(ctx->table, &(*ctx->entries)[i + 1]._hlink);
  if (hashtable_insert(ctx->table, &ctx->extra->_hlink) != nullptr || hashlink_used(&ctx->extra->_hlink))
    ctx->inserted++;
}

TEST(Hashtable, ClearReleasesEachEntryOnceWhileReleasesRemoveOthers) {
  auto v = make_entries(60);
  auto extra = make_entries(1, 1);
  clear_context ctx{nullptr, &v, &extra[0], 0};
  struct hashtable_params p = fixed_params();
  p.release_data = &ctx;
  p.release = release_and_meddle;
  struct hashtable *t = new_u64_table(&p);
  ASSERT_NE(t, nullptr);
  ctx.table = t;
  for (auto &e : v)
    hashtable_insert(t, &e._hlink);
  ASSERT_TRUE(hashtable_migrating(t));

  hashtable_clear(t);
  EXPECT_EQ(hashtable_count(t), 0u);
  EXPECT_FALSE(hashtable_clearing(t));
  EXPECT_FALSE(hashtable_migrating(t));
  EXPECT_EQ(ctx.inserted, 0);
  EXPECT_EQ(hashtable_first(t), nullptr);
  int released = 0;
  for (auto &e : v) {
    EXPECT_LE(e.released, 1);
    EXPECT_FALSE(hashlink_used(&e._hlink));
    released += e.released;
  }
  // Each entry was released or removed by the release of its partner.
  EXPECT_GE(released, 30);
  EXPECT_LT(released, 60);

  // The table works again afterwards.
  EXPECT_EQ(hashtable_insert(t, &extra[0]._hlink), nullptr);
  EXPECT_EQ(hashtable_lookup(t, &extra[0].key), &extra[0]._hlink);
  hashtable_remove(t, &extra[0]._hlink);
  hashtable_delete(t);
}

// A key built by an accessor from the fields of a multi-link object, in
// one chain so that every insert and lookup compares the key being
// inserted with the keys already linked.
struct station {
  u32 ifindex;
  u16 vlan;
  u8 addrs[8][16];
  struct hashlink links[8];
};

constexpr u32 station_key_length = 22;

const void *station_key(const void *field, void *storage, u32 length, u32 index) {
  EXPECT_EQ(length, station_key_length);
  const u8 *addr = static_cast<const u8 *>(field);
  auto *s = reinterpret_cast<const station *>(addr - index * 16 - offsetof(station, addrs));
  u8 *out = static_cast<u8 *>(storage);
  out[0] = static_cast<u8>(s->ifindex >> 24);
  out[1] = static_cast<u8>(s->ifindex >> 16);
  out[2] = static_cast<u8>(s->ifindex >> 8);
  out[3] = static_cast<u8>(s->ifindex);
  out[4] = static_cast<u8>(s->vlan >> 8);
  out[5] = static_cast<u8>(s->vlan);
  memcpy(out + 6, addr, 16);
  return out;
}

u32 one_chain(const void *, u32, u32) { return 42; }

std::vector<u8> built_key(u32 ifindex, u16 vlan, const u8 *addr) {
  std::vector<u8> k(station_key_length);
  k[0] = static_cast<u8>(ifindex >> 24);
  k[1] = static_cast<u8>(ifindex >> 16);
  k[2] = static_cast<u8>(ifindex >> 8);
  k[3] = static_cast<u8>(ifindex);
  k[4] = static_cast<u8>(vlan >> 8);
  k[5] = static_cast<u8>(vlan);
  memcpy(k.data() + 6, addr, 16);
  return k;
}

TEST(Hashtable, KeyAccessorBuildsKeysOfMultiLinkEntries) {
  struct hashtable_params p = fixed_params();
  p.key_length = station_key_length;
  p.key = station_key;
  p.hash = one_chain;
  struct hashtable *t = hashtable_new(0, 16, static_cast<int>(offsetof(station, addrs)) - static_cast<int>(offsetof(station, links)),
                                      offsetof(station, links), false, false, &p);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->key_storage, nullptr);
  // Two stations with the same addresses on different interfaces.
  station s[2];
  for (u32 n = 0; n < 2; ++n) {
    s[n].ifindex = 7 + n;
    s[n].vlan = 100;
    for (u32 i = 0; i < 8; ++i)
      for (u32 j = 0; j < 16; ++j)
        s[n].addrs[i][j] = static_cast<u8>(i * 16 + j);
    hashlinks_init(s[n].links, 8, offsetof(station, links));
  }
  for (u32 n = 0; n < 2; ++n)
    for (u32 i = 0; i < 5; ++i)
      ASSERT_EQ(hashtable_insert(t, &s[n].links[i]), nullptr) << n << "/" << i;
  EXPECT_EQ(hashtable_count(t), 10u);
  for (u32 n = 0; n < 2; ++n)
    for (u32 i = 0; i < 8; ++i) {
      std::vector<u8> k = built_key(s[n].ifindex, s[n].vlan, s[n].addrs[i]);
      EXPECT_EQ(hashtable_lookup(t, k.data()), i < 5 ? &s[n].links[i] : nullptr) << n << "/" << i;
    }
  std::vector<u8> other = built_key(7, 101, s[0].addrs[0]);
  EXPECT_EQ(hashtable_lookup(t, other.data()), nullptr);
  // Re-keying link 2 of station 0 to the key of its link 3 replaces link 3.
  hashtable_remove(t, &s[0].links[2]);
  memcpy(s[0].addrs[2], s[0].addrs[3], 16);
  EXPECT_EQ(hashtable_insert(t, &s[0].links[2]), &s[0].links[3]);
  hashtable_delete(t);
}

// A randomized model check against std::unordered_map across many
// doublings: inserts (with replacements), removals, replaces and lookups,
// with full walks, and walks that remove the current entry, right after
// each doubling, that is in the middle of its migration.
TEST(Hashtable, ModelCheckAcrossGrowth) {
  struct hashtable_params p = fixed_params(4, 32);
  struct hashtable *t = new_u64_table(&p);
  ASSERT_NE(t, nullptr);
  std::mt19937_64 rng(12345);
  constexpr size_t objects = 40000;
  constexpr size_t keyspace = 30000;
  std::vector<u64> keys(keyspace);
  for (auto &k : keys)
    k = rng();
  std::vector<entry> v(objects);
  for (auto &e : v) {
    e.key = keys[rng() % keyspace];
    e.released = 0;
    hashlink_init(&e._hlink);
  }
  std::unordered_map<u64, entry *> model;

  auto check_walk = [&]() {
    auto seen = walk(t);
    ASSERT_EQ(seen.size(), model.size());
    for (auto &[link, n] : seen) {
      ASSERT_EQ(n, 1);
      auto it = model.find(entry_of(link)->key);
      ASSERT_TRUE(it != model.end() && it->second == entry_of(link));
    }
  };
  int walks_migrating = 0;
  int removing_walks = 0;
  u32 buckets = t->nbuckets;
  for (int op = 0; op < 400000; ++op) {
    entry *e = &v[rng() % objects];
    u32 r = static_cast<u32>(rng() % 100);
    if (r < 45) {
      if (hashlink_used(&e->_hlink))
        continue;
      auto it = model.find(e->key);
      entry *before = it == model.end() ? nullptr : it->second;
      struct hashlink *replaced = hashtable_insert(t, &e->_hlink);
      ASSERT_EQ(replaced, before ? &before->_hlink : nullptr);
      if (before) {
        ASSERT_FALSE(hashlink_used(&before->_hlink));
      }
      model[e->key] = e;
    } else if (r < 70) {
      auto it = model.find(e->key);
      bool linked = it != model.end() && it->second == e;
      ASSERT_EQ(hashtable_remove(t, &e->_hlink), linked ? 1 : 0);
      if (linked)
        model.erase(it);
    } else if (r < 73) {
      auto it = model.find(e->key);
      if (it == model.end() || it->second == e || hashlink_used(&e->_hlink))
        continue;
      hashtable_replace(t, &it->second->_hlink, &e->_hlink);
      ASSERT_FALSE(hashlink_used(&it->second->_hlink));
      it->second = e;
    } else {
      u64 k = keys[rng() % keyspace];
      auto it = model.find(k);
      struct hashlink *found = hashtable_lookup(t, &k);
      ASSERT_EQ(found, it == model.end() ? nullptr : &it->second->_hlink);
    }
    ASSERT_EQ(hashtable_count(t), model.size());

    if (t->nbuckets != buckets) {
      buckets = t->nbuckets;
      ASSERT_TRUE(hashtable_migrating(t));
      walks_migrating++;
      ASSERT_NO_FATAL_FAILURE(check_walk());
      // Remove every third entry during a walk, fetching the next first.
      std::map<struct hashlink *, int> seen;
      int n = 0;
      for (struct hashlink *l = hashtable_first(t), *next; l; l = next) {
        next = hashtable_next(t, l);
        seen[l]++;
        if (n++ % 3 == 0) {
          ASSERT_EQ(hashtable_remove(t, l), 1);
          model.erase(entry_of(l)->key);
        }
      }
      removing_walks++;
      ASSERT_EQ(seen.size(), static_cast<size_t>(n));
      for (auto &[link, count] : seen)
        ASSERT_EQ(count, 1);
      ASSERT_EQ(hashtable_count(t), model.size());
      ASSERT_NO_FATAL_FAILURE(check_walk());
    } else if (op % 5000 == 0) {
      if (hashtable_migrating(t))
        walks_migrating++;
      ASSERT_NO_FATAL_FAILURE(check_walk());
    }
  }
  for (auto &[k, e] : model)
    ASSERT_EQ(hashtable_lookup(t, &k), &e->_hlink);
  EXPECT_GE(t->nbuckets, 1u << 13);  // at least 9 doublings from 16 buckets
  EXPECT_GE(removing_walks, 9);
  EXPECT_GE(walks_migrating, 9);
  hashtable_delete(t);
}

}  // namespace

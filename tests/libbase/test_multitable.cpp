// Multitables: hash tables of key groups, plain and counted.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "multitable.h"

namespace {

struct frag {
  u32 key;
  int value;
  struct cmultitable_link clink;  // the plain tests use clink.link
  int released;
};

constexpr int frag_key_offset = static_cast<int>(offsetof(frag, key)) - static_cast<int>(offsetof(frag, clink));
constexpr u32 frag_link_offset = offsetof(frag, clink);

frag *frag_of(struct multitable_link *link) { return container_of(link, frag, clink.link); }

int by_value(const void *a, const void *b) {
  int x = static_cast<const frag *>(a)->value, y = static_cast<const frag *>(b)->value;
  return x < y ? -1 : x > y;
}

struct table_fixture {
  std::vector<frag> f;
  struct multitable *t;
  std::vector<frag *> released;  // in release order

  explicit table_fixture(size_t n, const struct hashtable_params *params = nullptr, bool with_release = true) : f(n) {
    struct hashtable_params p = params ? *params : hashtable_fixed_params;
    p.seed = 7;
    if (with_release) {
      p.release_data = this;
      p.release = record_release;
    }
    t = multitable_new(4, frag_key_offset, frag_link_offset, false, false, &p);
    for (size_t i = 0; i < n; ++i) {
      f[i].key = 0;
      f[i].value = static_cast<int>(i);
      f[i].released = 0;
      cmultitable_link_init(&f[i].clink);
    }
  }
  ~table_fixture() { multitable_delete(t); }
  table_fixture(const table_fixture &) = delete;

  static void record_release(void *data, void *object) {
    auto *self = static_cast<table_fixture *>(data);
    auto *fr = static_cast<frag *>(object);
    EXPECT_TRUE(multitable_clearing(self->t));
    EXPECT_FALSE(hashlink_used(&fr->clink.link._hlink));
    EXPECT_TRUE(list_isempty(&fr->clink.link.ring));
    fr->released++;
    self->released.push_back(fr);
  }

  struct multitable_link *l(size_t i) { return &f[i].clink.link; }
  struct cmultitable_link *c(size_t i) { return &f[i].clink; }

  // The group of key as the values of its entries, head first.
  std::vector<int> group(u32 key) {
    frag probe{};
    probe.key = key;
    multitable_link_init(&probe.clink.link);
    std::vector<int> out;
    struct multitable_link *head = multitable_lookup(t, &probe.clink.link);
    if (!head)
      return out;
    EXPECT_TRUE(hashlink_used(&head->_hlink));
    out.push_back(frag_of(head)->value);
    list_foreach(pos, &head->ring) {
      struct multitable_link *m = container_of(pos, struct multitable_link, ring);
      EXPECT_FALSE(hashlink_used(&m->_hlink));
      out.push_back(frag_of(m)->value);
    }
    return out;
  }
};

using V = std::vector<int>;

TEST(Multitable, InsertAppendRemoveKeepGroupOrder) {
  table_fixture x(5);
  ASSERT_NE(x.t, nullptr);
  // A, B, C share key 0 (values 0, 1, 2); D has key 2.
  x.f[3].key = 2;
  EXPECT_EQ(multitable_insert(x.t, x.l(0)), nullptr);
  EXPECT_EQ(multitable_insert(x.t, x.l(1)), x.l(0));
  EXPECT_EQ(x.group(0), (V{1, 0}));
  EXPECT_EQ(multitable_append(x.t, x.l(2)), x.l(1));
  EXPECT_EQ(x.group(0), (V{1, 0, 2}));
  EXPECT_EQ(multitable_append(x.t, x.l(3)), x.l(3));  // a new group: its own head
  EXPECT_EQ(multitable_total(x.t), 4u);
  EXPECT_EQ(hashtable_count(&x.t->table), 2u);

  // Removing the head B makes A the head, C stays behind it.
  EXPECT_EQ(multitable_remove(x.t, x.l(1)), 1);
  EXPECT_EQ(x.group(0), (V{0, 2}));
  EXPECT_FALSE(hashlink_used(&x.l(1)->_hlink));
  EXPECT_TRUE(list_isempty(&x.l(1)->ring));
  EXPECT_EQ(multitable_remove(x.t, x.l(1)), 0);
  // Never inserted: 0 and nothing changes.
  EXPECT_EQ(multitable_remove(x.t, x.l(4)), 0);
  // Removing from another group touches only that group.
  EXPECT_EQ(multitable_remove(x.t, x.l(3)), 1);
  EXPECT_EQ(x.group(2), V{});
  EXPECT_EQ(x.group(0), (V{0, 2}));
  // Removing a member that is not the head.
  EXPECT_EQ(multitable_remove(x.t, x.l(2)), 1);
  EXPECT_EQ(x.group(0), (V{0}));
  EXPECT_EQ(multitable_total(x.t), 1u);
  EXPECT_EQ(multitable_lookup_key(x.t, &x.f[0].key), x.l(0));
}

TEST(Multitable, RemoveKeyTakesTheWholeGroupWithoutRelease) {
  table_fixture x(5);
  ASSERT_NE(x.t, nullptr);
  for (int i = 0; i < 3; ++i)
    multitable_append(x.t, x.l(i));
  x.f[3].key = 9;
  multitable_append(x.t, x.l(3));
  // Through a member that is not the head: the group is found by its key.
  EXPECT_EQ(multitable_remove_key(x.t, x.l(1)), 3u);
  EXPECT_EQ(multitable_total(x.t), 1u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(hashlink_used(&x.l(i)->_hlink)) << i;
    EXPECT_TRUE(list_isempty(&x.l(i)->ring)) << i;
  }
  EXPECT_EQ(x.group(0), V{});
  EXPECT_TRUE(x.released.empty());
  // An unlinked entry alone removes nothing, even when its key has a group.
  x.f[4].key = 9;
  EXPECT_EQ(multitable_remove_key(x.t, x.l(4)), 0u);
  EXPECT_EQ(x.group(9), (V{3}));
  EXPECT_EQ(multitable_remove_key(x.t, x.l(3)), 1u);
  EXPECT_EQ(multitable_total(x.t), 0u);
}

TEST(Multitable, SortMakesTheSmallestTheHead) {
  table_fixture x(4);
  ASSERT_NE(x.t, nullptr);
  x.f[0].value = 30;
  x.f[1].value = 10;
  x.f[2].value = 20;
  for (int i = 0; i < 3; ++i)
    multitable_append(x.t, x.l(i));
  EXPECT_EQ(x.group(0), (V{30, 10, 20}));
  // Sorting through a member finds the head by itself.
  EXPECT_EQ(multitable_sort(x.t, x.l(2), by_value), x.l(1));
  EXPECT_EQ(x.group(0), (V{10, 20, 30}));
  EXPECT_FALSE(hashlink_used(&x.l(0)->_hlink));
  // Sorting a sorted group changes nothing; a lone entry is its own result.
  EXPECT_EQ(multitable_sort(x.t, x.l(1), by_value), x.l(1));
  x.f[3].key = 5;
  multitable_insert(x.t, x.l(3));
  EXPECT_EQ(multitable_sort(x.t, x.l(3), by_value), x.l(3));
  EXPECT_EQ(x.group(0), (V{10, 20, 30}));
  EXPECT_EQ(multitable_total(x.t), 4u);
}

TEST(Multitable, CountedGroupsKeepTheirSizeInTheHead) {
  table_fixture x(6);
  ASSERT_NE(x.t, nullptr);
  EXPECT_EQ(cmultitable_insert(x.t, x.c(0)), 1u);
  EXPECT_EQ(cmultitable_append(x.t, x.c(1)), 2u);
  EXPECT_EQ(cmultitable_append(x.t, x.c(2)), 3u);
  EXPECT_EQ(x.c(0)->_count, 3u);
  // Removing the head passes the count, less one, to the next entry.
  EXPECT_EQ(cmultitable_remove(x.t, x.c(0)), 2u);
  EXPECT_EQ(x.c(1)->_count, 2u);
  EXPECT_EQ(cmultitable_insert(x.t, x.c(3)), 3u);  // new head on top of 1
  EXPECT_EQ(x.group(0), (V{3, 1, 2}));
  EXPECT_EQ(cmultitable_remove(x.t, x.c(2)), 2u);  // a member
  EXPECT_EQ(cmultitable_remove(x.t, x.c(2)), 0u);  // not linked any more
  EXPECT_EQ(cmultitable_remove(x.t, x.c(5)), 0u);  // never linked
  EXPECT_EQ(x.c(3)->_count, 2u);
  // Sorting hands the head's count to the new head.
  x.f[3].value = 50;
  struct cmultitable_link *head = cmultitable_sort(x.t, x.c(3), by_value);
  EXPECT_EQ(head, x.c(1));
  EXPECT_EQ(head->_count, 2u);
  EXPECT_EQ(cmultitable_lookup(x.t, x.c(3)), x.c(1));
  EXPECT_EQ(cmultitable_remove(x.t, x.c(1)), 1u);
  EXPECT_EQ(cmultitable_remove(x.t, x.c(3)), 0u);  // the last one
  EXPECT_EQ(cmultitable_lookup(x.t, x.c(3)), nullptr);
  EXPECT_EQ(multitable_total(x.t), 0u);
}

TEST(Multitable, ClearReleasesEveryEntryHeadFirst) {
  table_fixture x(4);
  ASSERT_NE(x.t, nullptr);
  x.f[2].key = x.f[3].key = 1;
  multitable_insert(x.t, x.l(0));
  multitable_insert(x.t, x.l(1));  // group 0: 1, 0
  multitable_append(x.t, x.l(2));
  multitable_append(x.t, x.l(3));  // group 1: 2, 3
  multitable_clear(x.t);
  ASSERT_EQ(x.released.size(), 4u);
  // Groups come in bucket order; within each, the head first, then the ring.
  std::map<u32, V> order;
  for (frag *fr : x.released)
    order[fr->key].push_back(fr->value);
  EXPECT_EQ(order[0], (V{1, 0}));
  EXPECT_EQ(order[1], (V{2, 3}));
  for (auto &fr : x.f)
    EXPECT_EQ(fr.released, 1);
  EXPECT_EQ(multitable_total(x.t), 0u);
  EXPECT_FALSE(multitable_clearing(x.t));
  // Usable afterwards.
  EXPECT_EQ(multitable_insert(x.t, x.l(0)), nullptr);
  EXPECT_EQ(x.group(0), (V{0}));
}

// Release functions that remove other entries (of the same and of other
// groups) and try to insert: every entry is released or removed, once.
struct meddler {
  struct multitable *t = nullptr;
  std::vector<frag> *f = nullptr;
  int refused = 0;
  int total_released = 0;
};

void release_and_meddle(void *data, void *object) {
  auto *m = static_cast<meddler *>(data);
  auto *fr = static_cast<frag *>(object);
  fr->released++;
  m->total_released++;
  size_t i = static_cast<size_t>(fr - m->f->data());
  // Remove the entry two further on, in this group or the next one.
  if (i + 2 < m->f->size())
    multitable_remove(m->t, &(*m->f)[i + 2].clink.link);
  frag extra{};
  extra.key = fr->key;
  cmultitable_link_init(&extra.clink);
  if (multitable_insert(m->t, &extra.clink.link) == nullptr && multitable_append(m->t, &extra.clink.link) == nullptr &&
      cmultitable_append(m->t, &extra.clink) == 0 && !hashlink_used(&extra.clink.link._hlink) &&
      list_isempty(&extra.clink.link.ring))
    m->refused++;
  EXPECT_EQ(multitable_remove_key(m->t, &fr->clink.link), 0u);
}

TEST(Multitable, ClearSurvivesReleasesThatRemoveOthers) {
  meddler m;
  std::vector<frag> f(24);
  m.f = &f;
  struct hashtable_params p = hashtable_fixed_params;
  p.seed = 3;
  p.release_data = &m;
  p.release = release_and_meddle;
  m.t = multitable_new(4, frag_key_offset, frag_link_offset, false, false, &p);
  ASSERT_NE(m.t, nullptr);
  for (size_t i = 0; i < f.size(); ++i) {
    f[i].key = static_cast<u32>(i / 4);  // six groups of four
    f[i].value = static_cast<int>(i);
    f[i].released = 0;
    cmultitable_link_init(&f[i].clink);
    multitable_append(m.t, &f[i].clink.link);
  }
  multitable_clear(m.t);
  EXPECT_EQ(multitable_total(m.t), 0u);
  EXPECT_EQ(hashtable_count(&m.t->table), 0u);
  EXPECT_EQ(m.refused, m.total_released);
  for (auto &fr : f) {
    EXPECT_LE(fr.released, 1);
    EXPECT_FALSE(hashlink_used(&fr.clink.link._hlink));
    EXPECT_TRUE(list_isempty(&fr.clink.link.ring));
  }
  EXPECT_LT(m.total_released, 24);
  multitable_delete(m.t);
}

TEST(Multitable, StringKeys) {
  struct named {
    const char *name;
    struct multitable_link link;
  };
  struct multitable *t = multitable_new(0, static_cast<int>(offsetof(named, name)) - static_cast<int>(offsetof(named, link)),
                                        offsetof(named, link), false, true, nullptr);
  ASSERT_NE(t, nullptr);
  named n[3] = {{"eth0", {}}, {"eth0", {}}, {"eth1", {}}};
  for (auto &e : n) {
    multitable_link_init(&e.link);
    multitable_append(t, &e.link);
  }
  EXPECT_EQ(hashtable_count(&t->table), 2u);
  EXPECT_EQ(multitable_lookup_key(t, "eth0"), &n[0].link);
  EXPECT_EQ(multitable_lookup(t, &n[1].link), &n[0].link);
  EXPECT_EQ(multitable_lookup_key(t, "eth1"), &n[2].link);
  multitable_delete(t);
  multitable_delete(nullptr);
}

// A randomized model check: groups as double-ended queues, across several
// doublings of the underlying table.
TEST(Multitable, ModelCheckAcrossGrowth) {
  struct hashtable_params p = hashtable_fixed_params;
  p.initial_order = 3;
  table_fixture x(6000, &p, false);
  ASSERT_NE(x.t, nullptr);
  std::mt19937 rng(99);
  constexpr u32 keys = 2500;
  for (auto &fr : x.f)
    fr.key = rng() % keys;
  std::map<u32, std::deque<frag *>> model;
  std::map<frag *, bool> linked;
  size_t total = 0;

  auto check_group = [&](u32 key) {
    V expect;
    auto it = model.find(key);
    if (it != model.end()) {
      for (frag *fr : it->second)
        expect.push_back(fr->value);
    }
    ASSERT_EQ(x.group(key), expect) << "key " << key;
    if (it != model.end()) {
      struct multitable_link *head = multitable_lookup_key(x.t, &key);
      ASSERT_NE(head, nullptr);
      ASSERT_EQ(frag_of(head)->clink._count, it->second.size());
    }
  };
  for (int op = 0; op < 150000; ++op) {
    size_t i = rng() % x.f.size();
    frag *fr = &x.f[i];
    u32 r = rng() % 100;
    if (r < 30 && !linked[fr]) {
      u32 before = model.count(fr->key) ? static_cast<u32>(model[fr->key].size()) : 0;
      ASSERT_EQ(cmultitable_insert(x.t, &fr->clink), before + 1);
      model[fr->key].push_front(fr);
      linked[fr] = true;
      total++;
    } else if (r < 60 && !linked[fr]) {
      u32 before = model.count(fr->key) ? static_cast<u32>(model[fr->key].size()) : 0;
      ASSERT_EQ(cmultitable_append(x.t, &fr->clink), before + 1);
      model[fr->key].push_back(fr);
      linked[fr] = true;
      total++;
    } else if (r < 90) {
      bool was = linked[fr];
      u32 left = cmultitable_remove(x.t, &fr->clink);
      if (was) {
        auto &g = model[fr->key];
        g.erase(std::find(g.begin(), g.end(), fr));
        ASSERT_EQ(left, g.size());
        if (g.empty())
          model.erase(fr->key);
        linked[fr] = false;
        total--;
      } else {
        ASSERT_EQ(left, 0u);
      }
    } else if (r < 92 && linked[fr]) {
      auto &g = model[fr->key];
      std::stable_sort(g.begin(), g.end(), [](frag *a, frag *b) { return a->value < b->value; });
      struct cmultitable_link *head = cmultitable_lookup(x.t, &fr->clink);
      ASSERT_EQ(cmultitable_sort(x.t, head, by_value), &g.front()->clink);
    }
    ASSERT_EQ(multitable_total(x.t), total);
    if (op % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(check_group(fr->key));
    }
  }
  for (auto &[key, g] : model) {
    ASSERT_NO_FATAL_FAILURE(check_group(key));
  }
  ASSERT_EQ(hashtable_count(&x.t->table), model.size());
  EXPECT_GE(x.t->table.nbuckets, 1024u);
}

}  // namespace

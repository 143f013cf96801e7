/*
 * Keeps several entries per key by placing one entry of each group, its head, in a hash table and
 * linking the others to it in a ring. Lookups therefore yield the head, and the ring leads to the
 * rest. hashlink_used tells the head from the other members, so whenever another entry becomes
 * head, the slot in the hash table has to pass to it. Clearing and sorting both borrow
 * table->_scratch as a list head, so a group cannot be sorted during a clear. The counted variant
 * adds a group size that is valid in the head alone.
 */
#include "multitable.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "log.h"

// The hash table's object is the multitable link itself (link offset 0), so
// the key offset relative to the multitable link is relative to _hlink.
static_assert(offsetof(struct multitable_link, _hlink) == 0);
// With the plain link at offset 0, a table made by multitable_new serves counted entries with the
// same key and link offsets.
static_assert(offsetof(struct cmultitable_link, link) == 0);

static inline struct multitable_link *multitable__of_ring(struct list *ring) {
  return container_of(ring, struct multitable_link, ring);
}

static inline void *multitable__object(const struct multitable *table, struct multitable_link *link) {
  return reinterpret_cast<char *>(link) - table->link_offset;
}

// Puts the link into the state of a ring member that is not in the hash table; multitable_remove
// relies on it to tell members from heads.
static inline void multitable__unhash(struct multitable_link *link) {
  link->_hlink.hash = 0;
  link->_hlink.next = &link->_hlink;
}

// Release of one group, called by hashtable_clear for each head (already
// unhashed): every entry, head first, leaves the ring and goes to the user
// release function. The scratch head keeps the rest of the group reachable
// while a release function removes other entries.
static void multitable__release(void *data, void *object) {
  auto *table = static_cast<struct multitable *>(data);
  auto *head = static_cast<struct multitable_link *>(object);
  struct list *rest = &table->_scratch;
  list_insert_before(&head->ring, rest);
  while (!list_isempty(rest)) {
    // The entry is off the ring, unhashed and no longer counted before the user function runs, and
    // it is not touched afterwards, so that function may free it.
    struct multitable_link *link = multitable__of_ring(list_pop_head(rest));
    multitable__unhash(link);
    table->total--;
    if (table->release) {
      void *user = multitable__object(table, link);
      // Without release_data the user function receives the object itself as its first argument
      // too.
      table->release(table->release_data ? table->release_data : user, user);
    }
  }
}

struct multitable *multitable_new(u32 key_length, int key_offset, u32 link_offset, bool string_in_entry,
                                  bool string_key, const struct hashtable_params *params) {
  const struct hashtable_params *p = hashtable__params(string_key, key_length, params);
  // Room for two keys is placed right behind the struct, so one free gives back both.
  size_t storage = p->key && p->key_length != -1 ? 2 * static_cast<size_t>(hashtable__key_length(key_length, p)) : 0;
  auto *table = static_cast<struct multitable *>(malloc(sizeof(struct multitable) + storage));
  if (!table) {
    log_nomem(MOD_LIBBASE);
    errno = ENOMEM;
    return nullptr;
  }
  // The hash table knows just the heads, so it gets multitable__release, which walks the whole
  // group; the user's release function is kept in the table for that walk.
  struct hashtable_params own = *p;
  own.release_data = table;
  own.release = multitable__release;
  if (__hashtable_init(&table->table, key_length, 0, key_offset, 0, string_in_entry, string_key,
                       storage ? reinterpret_cast<u8 *>(table + 1) : nullptr, &own) < 0) {
    free(table);
    return nullptr;
  }
  table->total = 0;
  table->link_offset = link_offset;
  list_init(&table->_scratch);
  table->release_data = p->release_data;
  table->release = p->release;
  return table;
}

void multitable_clear(struct multitable *table) {
  hashtable_clear(&table->table);
  table->total = 0;
}

void multitable_delete(struct multitable *table) {
  if (!table)
    return;
  // The hash table and its key storage lie inside this allocation, so it must be torn down before
  // the free.
  hashtable_destroy(&table->table);
  free(table);
}

struct multitable_link *multitable_lookup(struct multitable *table, const struct multitable_link *link) {
  struct hashlink *head = hashtable__lookup_link(&table->table, &link->_hlink);
  return head ? container_of(head, struct multitable_link, _hlink) : nullptr;
}

struct multitable_link *multitable_lookup_key(struct multitable *table, const void *key) {
  struct hashlink *head = hashtable_lookup(&table->table, key);
  return head ? container_of(head, struct multitable_link, _hlink) : nullptr;
}

// Makes link the head of its group and returns the previous head. NULL means that the key is new,
// or that a clear is running and link was not added.
struct multitable_link *multitable_insert(struct multitable *table, struct multitable_link *link) {
  if (multitable_clearing(table))
    return nullptr;
  assert(!hashlink_used(&link->_hlink) && list_isempty(&link->ring));
  struct hashlink *prev = hashtable_insert(&table->table, &link->_hlink);
  struct multitable_link *other = nullptr;
  if (prev) {
    other = container_of(prev, struct multitable_link, _hlink);
    assert(!hashlink_used(&other->_hlink));
    // The group reads: new head, previous head, then the rest.
    list_insert_before(&other->ring, &link->ring);
  }
  table->total++;
  return other;
}

// Adds link at the end of its group and returns the head, which is link itself for a new key. NULL
// means that a clear is running and nothing was added.
struct multitable_link *multitable_append(struct multitable *table, struct multitable_link *link) {
  if (multitable_clearing(table))
    return nullptr;
  assert(!hashlink_used(&link->_hlink) && list_isempty(&link->ring));
  struct multitable_link *head = multitable_lookup(table, link);
  if (head) {
    multitable__unhash(link);
    // The ring has no separate list head, so the position before the group's head is its tail.
    list_insert_before(&head->ring, &link->ring);
  } else {
    hashtable_insert(&table->table, &link->_hlink);
    head = link;
  }
  table->total++;
  return head;
}

// Returns 1 when link was taken out and 0 when it was in no group. For a group A, B, C with head
// A, removing A makes B the head, while removing B leaves the hash table alone.
int multitable_remove(struct multitable *table, struct multitable_link *link) {
  bool hashed = hashlink_used(&link->_hlink);
  if (!hashed && list_isempty(&link->ring))
    return 0;
  if (hashed) {
    if (list_isempty(&link->ring))
      hashtable_remove(&table->table, &link->_hlink);
    else
      hashtable_replace(&table->table, &link->_hlink, &multitable__of_ring(link->ring._next)->_hlink);
  }
  // This comes last because the ring's next pointer is needed above to find the new head.
  list_remove(&link->ring);
  table->total--;
  return 1;
}

// Takes out the whole group of the link's key and returns its size, so a head with two further
// members gives 3. Any member will do as link, since the head of an unhashed one is looked up by
// key.
u32 multitable_remove_key(struct multitable *table, struct multitable_link *link) {
  if (multitable_clearing(table))
    return 0;
  struct multitable_link *head;
  if (hashlink_used(&link->_hlink))
    head = link;
  else if (list_isempty(&link->ring))
    return 0;  // not linked
  else
    head = multitable_lookup(table, link);
  if (!head)
    return 0;
  hashtable_remove(&table->table, &head->_hlink);
  u32 n = 1;
  while (!list_isempty(&head->ring)) {
    list_remove(list_tail(&head->ring));
    n++;
  }
  table->total -= n;
  return n;
}

// list_sort hands the compare function the ring links; the user's compare
// wants the objects. The sort runs on the single thread and is not
// re-entered from a compare, but the previous context is restored anyway.
static struct {
  multitable_compare_fn compare;
  u32 link_offset;
} multitable_sort_context;

// The arguments are addresses of ring fields: stepping back by the field's offset gives the link,
// and by link_offset the user's object.
static int multitable__compare(const void *a, const void *b) {
  auto object = [](const void *ring) {
    return static_cast<const char *>(ring) - offsetof(struct multitable_link, ring) - multitable_sort_context.link_offset;
  };
  return multitable_sort_context.compare(object(a), object(b));
}

// Sorts the group that link belongs to and returns its head, which may be a different entry
// afterwards. Entries that compare equal can change places, as list_merge puts the right one
// first.
struct multitable_link *multitable_sort(struct multitable *table, struct multitable_link *link,
                                        multitable_compare_fn compare) {
  if (list_isempty(&link->ring) || multitable_clearing(table))
    return link;
  struct multitable_link *head = link;
  // Any member may be passed in, so the ring is followed until the hashed entry turns up; coming
  // back to link means there is none.
  while (!hashlink_used(&head->_hlink)) {
    head = multitable__of_ring(head->ring._next);
    if (head == link)
      return link;  // a ring without a head: not in this table
  }
  struct list *sorted = &table->_scratch;
  // list_sort needs a list head that is not an element, so the scratch node joins the ring just
  // before the group's head and leaves it after the sort.
  list_insert_before(&head->ring, sorted);
  auto saved = multitable_sort_context;
  multitable_sort_context = {compare, table->link_offset};
  list_sort(sorted, multitable__compare, 0);
  multitable_sort_context = saved;
  struct multitable_link *first = multitable__of_ring(sorted->_next);
  list_remove(sorted);
  // The sort moved ring links only; the hash table still points to the old head until this
  // replacement.
  if (first != head)
    hashtable_replace(&table->table, &head->_hlink, &first->_hlink);
  return first;
}

// ---- Counted variant ----

static inline struct cmultitable_link *cmultitable__of(struct multitable_link *link) {
  return container_of(link, struct cmultitable_link, link);
}

// Size of the group of the entry's key, 0 when there is none.
static u32 cmultitable__count(struct multitable *table, const struct cmultitable_link *link) {
  struct cmultitable_link *head = cmultitable_lookup(table, link);
  return head ? head->_count : 0;
}

u32 cmultitable_insert(struct multitable *table, struct cmultitable_link *link) {
  // During a clear nothing is inserted, and the result is the size of the group found for the key,
  // or 0.
  if (cmultitable_clearing(table))
    return cmultitable__count(table, link);
  struct multitable_link *prev = multitable_insert(table, &link->link);
  // The new head takes over the size; the old head's count goes stale. Inserting A, B and C under
  // one key leaves 1, 2 and 3 in them, and C's is the valid one.
  link->_count = prev ? cmultitable__of(prev)->_count + 1 : 1;
  return link->_count;
}

u32 cmultitable_append(struct multitable *table, struct cmultitable_link *link) {
  if (cmultitable_clearing(table))
    return cmultitable__count(table, link);
  struct cmultitable_link *head = cmultitable__of(multitable_append(table, &link->link));
  // Zeroing comes before the increment because link may itself be the head, whose count then
  // becomes 1. The clearing check above ensures that multitable_append returned a head.
  link->_count = 0;
  head->_count++;
  return head->_count;
}

u32 cmultitable_remove(struct multitable *table, struct cmultitable_link *link) {
  bool was_head = hashlink_used(&link->link._hlink);
  if (!multitable_remove(table, &link->link))
    return 0;
  struct cmultitable_link *head = cmultitable_lookup(table, link);
  if (head) {
    // A removed head still carries the group's size, while the count in its successor is stale.
    // With C (3) removed from C, B, A, the new head B gets 2.
    u32 count = was_head ? link->_count : head->_count;
    head->_count = count - 1;
    return head->_count;
  }
  // Without a remaining head the entry must have been the last of its group, except during a
  // clear, when the head has already left the hash table.
  assert(head || link->_count == 1 || cmultitable_clearing(table));
  return 0;
}

struct cmultitable_link *cmultitable_sort(struct multitable *table, struct cmultitable_link *head,
                                          multitable_compare_fn compare) {
  struct cmultitable_link *first = cmultitable__of(multitable_sort(table, &head->link, compare));
  // The argument must be the group's current head, although multitable_sort takes any member,
  // because its count is copied to the new head.
  first->_count = head->_count;
  return first;
}

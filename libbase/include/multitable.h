// Hash table of key groups: entries with equal keys form a group whose head
// is linked in a hash table and whose other members hang on a ring behind it.
#pragma once

#include "basetypes.h"
#include "hashtable.h"
#include "list.h"

// Embedded in every entry of a multitable.
struct multitable_link {
  struct hashlink _hlink;  // linked in the hash table only while the entry heads its group
  struct list ring;        // the members of the group; a lone entry's ring points to itself
};

// Embedded in every entry of a counted multitable.
struct cmultitable_link {
  struct multitable_link link;
  u32 _count;  // the group size; meaningful in the head only
};

static inline void multitable_link_init(struct multitable_link *link) {
  hashlink_init(&link->_hlink);
  list_init(&link->ring);
}

static inline void cmultitable_link_init(struct cmultitable_link *link) {
  multitable_link_init(&link->link);
  link->_count = 0;
}

struct multitable {
  struct hashtable table;             // the group heads
  u32 total;                          // entries in all groups
  u32 link_offset;                    // position of the multitable link in the user's object
  void *release_data;                 // first argument of the user release function
  hashtable_release_fn release;       // called for every entry by multitable_clear
  struct list _scratch;               // temporary ring head while a group is released or sorted
};

// A multitable whose key (key_length bytes, or a string) lies at key_offset
// from the multitable link, which lies at link_offset in the user's object.
// Flags and params as for hashtable_new; NULL with errno on failure.
struct multitable *multitable_new(u32 key_length, int key_offset, u32 link_offset, bool string_in_entry,
                                  bool string_key, const struct hashtable_params *params);
// Clear (releasing every entry) and free; NULL is accepted.
void multitable_delete(struct multitable *table);
// Release every entry and empty the table.
void multitable_clear(struct multitable *table);

static inline bool multitable_clearing(const struct multitable *table) { return hashtable_clearing(&table->table); }
static inline u32 multitable_total(const struct multitable *table) { return table->total; }

// Insert as the new head of its group: the previous head, or NULL for a new
// group (and while clearing, when nothing is inserted).
struct multitable_link *multitable_insert(struct multitable *table, struct multitable_link *link);
// Append at the tail of its group: the group's head (the entry itself for a
// new group), or NULL without inserting while clearing.
struct multitable_link *multitable_append(struct multitable *table, struct multitable_link *link);
// Head of the group whose key equals the key of the entry (linked or not).
struct multitable_link *multitable_lookup(struct multitable *table, const struct multitable_link *link);
// Head of the group of this key, given in the form that is hashed.
struct multitable_link *multitable_lookup_key(struct multitable *table, const void *key);
// 1 when the entry was linked and is removed, else 0.
int multitable_remove(struct multitable *table, struct multitable_link *link);
// Remove the whole group of the entry's key, releasing nothing: the number
// of entries removed.
u32 multitable_remove_key(struct multitable *table, struct multitable_link *link);
// Sort the group of the entry by compare(object a, object b): its new head.
typedef int (*multitable_compare_fn)(const void *a, const void *b);
struct multitable_link *multitable_sort(struct multitable *table, struct multitable_link *link,
                                        multitable_compare_fn compare);

// Counted multitable: the same operations keeping the group size in the head.
static inline bool cmultitable_clearing(const struct multitable *table) { return multitable_clearing(table); }
// Group size after inserting the entry as the new head.
u32 cmultitable_insert(struct multitable *table, struct cmultitable_link *link);
// Group size after appending the entry.
u32 cmultitable_append(struct multitable *table, struct cmultitable_link *link);
// Remaining group size: 0 when the group is gone or the entry was not linked.
u32 cmultitable_remove(struct multitable *table, struct cmultitable_link *link);
// Sort the group of head; the new head takes over head's count.
struct cmultitable_link *cmultitable_sort(struct multitable *table, struct cmultitable_link *head,
                                          multitable_compare_fn compare);
static inline struct cmultitable_link *cmultitable_lookup(struct multitable *table,
                                                          const struct cmultitable_link *link) {
  struct multitable_link *head = multitable_lookup(table, &link->link);
  return head ? container_of(head, struct cmultitable_link, link) : nullptr;
}

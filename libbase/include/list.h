// Intrusive circular doubly linked list: one structure is both the head of a
// list and the link embedded in each element.
#pragma once

#include <cassert>

#include "basetypes.h"

struct list {
  struct list *_next;  // next link in the ring (the head is part of the ring)
  struct list *_prev;  // previous link in the ring
};

// Self-link a head or a link: an empty list, or an element on no list.
static inline void list_init(struct list *list) {
  list->_next = list;
  list->_prev = list;
}

// A link whose pointers are both NULL was never initialised.
static inline bool list_isnull(const struct list *link) {
  return link->_next == nullptr && link->_prev == nullptr;
}

static inline bool list_isempty(const struct list *list) {
  assert(!((list->_next == list) ^ (list->_prev == list)));
  return list->_next == list;
}

static inline void list__link(struct list *elem, struct list *prev, struct list *next) {
  elem->_next = next;
  elem->_prev = prev;
  prev->_next = elem;
  next->_prev = elem;
}

// Insert elem right after link (at the head when link is the list head).
static inline void list_insert_after(struct list *link, struct list *elem) {
  list__link(elem, link, link->_next);
}

// Insert elem right before link (at the tail when link is the list head).
static inline void list_insert_before(struct list *link, struct list *elem) {
  list__link(elem, link->_prev, link);
}

static inline void list_insert_head(struct list *head, struct list *elem) {
  list_insert_after(head, elem);
}

static inline void list_insert_tail(struct list *head, struct list *elem) {
  list_insert_before(head, elem);
}

// Unlink elem from whatever ring holds it and self-link it.
static inline void list_remove(struct list *elem) {
  elem->_prev->_next = elem->_next;
  elem->_next->_prev = elem->_prev;
  list_init(elem);
}

// The first element, unlinked and self-linked. Callers test list_isempty first.
static inline struct list *list_pop_head(struct list *list) {
  assert(!((list->_next == list) ^ (list->_prev == list)));
  struct list *elem = list->_next;
  list_remove(elem);
  assert(list->_next != elem);
  assert(list->_prev != elem);
  return elem;
}

static inline struct list *list_head(const struct list *list) { return list->_next; }
static inline struct list *list_tail(const struct list *list) { return list->_prev; }

// Move every element of from to the tail of to; from is left empty.
static inline void list_splice_tail(struct list *to, struct list *from) {
  if (list_isempty(from))
    return;
  struct list *first = from->_next;
  struct list *last = from->_prev;
  first->_prev = to->_prev;
  to->_prev->_next = first;
  last->_next = to;
  to->_prev = last;
  list_init(from);
}

// Sort the list in place, ascending by compare(a + offset, b + offset), where
// a and b are the addresses of the elements' links.
typedef int (*list_compare_fn)(const void *a, const void *b);
void list_sort(struct list *head, list_compare_fn compare, size_t offset);

#define list_entry(link, type, member) container_of(link, type, member)

// Iterate over links; the safe form allows removal of the current link.
#define list_foreach(pos, head) for (struct list *pos = (head)->_next; pos != (head); pos = pos->_next)
#define list_foreach_safe(pos, tmp, head) \
  for (struct list *pos = (head)->_next, *tmp = pos->_next; pos != (head); pos = tmp, tmp = pos->_next)

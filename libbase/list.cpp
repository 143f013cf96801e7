#include "list.h"

// Order of two links as the caller's compare sees them: the address of each
// link plus the caller's offset.
static inline int list_compare(list_compare_fn compare, size_t offset, struct list *a, struct list *b) {
  return compare(reinterpret_cast<char *>(a) + offset, reinterpret_cast<char *>(b) + offset);
}

// Merge the sorted left run starting at p with the sorted right run of up to
// width elements starting at q, which directly follows it and ends before
// stop. Right elements that do not compare below the left cursor move in
// front of it, so of two equal elements the right one ends up first.
static void list_merge(struct list *p, struct list *q, struct list *stop, size_t width, list_compare_fn compare,
                       size_t offset) {
  size_t right = width;
  while (right > 0) {
    if (list_compare(compare, offset, p, q) < 0) {
      p = p->_next;
      if (p == q)
        return;  // the left run is used up; the rest of the right run is in place
      continue;
    }
    struct list *next = q->_next;
    list_remove(q);
    list_insert_before(p, q);
    --right;
    if (right == 0 || next == stop)
      return;
    p = q;
    q = next;
  }
}

void list_sort(struct list *head, list_compare_fn compare, size_t offset) {
  if (list_isempty(head) || head->_next->_next == head)
    return;
  for (size_t width = 1;; width *= 2) {
    struct list *left = head->_next;
    for (;;) {
      // Walk the left run; without a right run after it the pass is over.
      struct list *right = left;
      for (size_t n = 0; n < width && right != head; ++n)
        right = right->_next;
      if (right == head) {
        if (left == head->_next)
          return;  // one run covers the whole list
        break;
      }
      struct list *stop = right;
      for (size_t n = 0; n < width && stop != head; ++n)
        stop = stop->_next;
      list_merge(left, right, stop, width, compare, offset);
      left = stop;
    }
  }
}

#include "inet/stack.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "hashtable.h"
#include "inet.h"
#include "log.h"

// ---------------------------------------------------------------------------
// Held fragments

// The control block of a held fragment: its link in its datagram's group and
// its arrival time. The group head also keeps the group's size and whether
// the datagram was discarded (an IPv6 overlap), so that later fragments of
// it are dropped as well until the head times out.
struct frag_cb {
  struct multitable_link link;  // member of the group of its datagram
  u32 arrival;                  // clock_ms() at arrival
  u16 count;                    // head only: fragments in the group
  u8 dead;                      // head only: the datagram was discarded
  u8 reserved;
};
static_assert(sizeof(struct frag_cb) <= sizeof(((struct packet *)nullptr)->control));
static_assert(offsetof(struct packet, data) == 0);

// The group key is built from the header at the packet's data, which lies at
// the start of the packet, in front of the control block that holds the link.
constexpr int FRAG_KEY_OFFSET = -static_cast<int>(offsetof(struct packet, control));
constexpr u32 FRAG_LINK_OFFSET = offsetof(struct packet, control);
constexpr u32 FRAG_KEY4_SIZE = 11;  // source, destination, identification, protocol
constexpr u32 FRAG_KEY6_SIZE = 37;  // source, destination, identification, next header

// Largest reassembly timeout in milliseconds that signed clock differences
// still compare correctly.
constexpr u32 FRAG_TIMEOUT_MAX = 0x7fffffff;

static inline struct frag_cb *frag_cb_of(struct packet *p) { return reinterpret_cast<struct frag_cb *>(p->control); }
static inline struct packet *frag_packet_of(struct multitable_link *link) {
  return reinterpret_cast<struct packet *>(reinterpret_cast<char *>(link) - offsetof(struct packet, control));
}
static inline struct packet *frag_packet_of_ring(struct list *ring) {
  return frag_packet_of(container_of(ring, struct multitable_link, ring));
}

static const void *frag_key4(const void *field, void *storage, u32, u32) {
  const u8 *h;
  memcpy(&h, field, sizeof h);
  u8 *key = static_cast<u8 *>(storage);
  memcpy(key, h + 12, 8);
  memcpy(key + 8, h + 4, 2);
  key[10] = h[9];
  return key;
}

static const void *frag_key6(const void *field, void *storage, u32, u32) {
  const u8 *h;
  memcpy(&h, field, sizeof h);
  u8 *key = static_cast<u8 *>(storage);
  memcpy(key, h + 8, 32);
  memcpy(key + 32, h + 44, 4);
  key[36] = h[40];
  return key;
}

// Where a fragment's data lies in its datagram, from its header; an IPv6
// fragment starts [fixed header][fragment header].
struct frag_range {
  u32 start;  // first data byte
  u32 end;    // one past the last
  u32 hlen;   // header bytes in front of the data
  bool more;  // more fragments follow
};

static struct frag_range frag_range_of(const struct packet *p, bool v6) {
  const u8 *h = p->data;
  struct frag_range r;
  if (v6) {
    u16 field = inet_load16(h + 42);
    r.hlen = 48;
    r.start = field & INET_IP6F_OFFMASK;
    r.more = (field & INET_IP6F_MORE) != 0;
  } else {
    u16 field = inet_load16(h + 6);
    r.hlen = (h[0] & 0x0fu) * 4;
    r.start = (field & INET_IP_OFFMASK) * 8u;
    r.more = (field & INET_IP_MF) != 0;
  }
  r.end = r.start + p->length - r.hlen;
  return r;
}

static int frag_compare(const struct frag_range &a, const struct frag_range &b) {
  if (a.start != b.start)
    return a.start < b.start ? -1 : 1;
  if (a.end != b.end)
    return a.end < b.end ? -1 : 1;
  return 0;
}
static int frag_compare4(const void *a, const void *b) {
  return frag_compare(frag_range_of(static_cast<const struct packet *>(a), false),
                      frag_range_of(static_cast<const struct packet *>(b), false));
}
static int frag_compare6(const void *a, const void *b) {
  return frag_compare(frag_range_of(static_cast<const struct packet *>(a), true),
                      frag_range_of(static_cast<const struct packet *>(b), true));
}

// The state of one IP version.
struct frag_ctx {
  struct inet_stack *inet;
  bool v6;
  struct multitable *table;
  struct inet_queue *age;
  struct inet_stats *stats;
  struct timer *timer;
};

static void frag_timer4(struct timer *timer);
static void frag_timer6(struct timer *timer);

static struct frag_ctx frag_ctx_of(struct inet_stack *inet, bool v6) {
  if (v6)
    return {inet, true, inet->frags6, &inet->age6, &inet->stats6, &inet->expire6};
  return {inet, false, inet->frags4, &inet->age4, &inet->stats4, &inet->expire4};
}

static u32 frag_timeout_ms(const struct inet_stack *inet) {
  u64 ms = static_cast<u64>(inet->params.reasm_timeout.get()) * 1000;
  return ms > FRAG_TIMEOUT_MAX ? FRAG_TIMEOUT_MAX : static_cast<u32>(ms);
}

// Arm the version's timer for the oldest held fragment.
static void frag_arm(const struct frag_ctx &c) {
  struct inet_stack *inet = c.inet;
  if (!inet->sched || timer_ispending(c.timer) || list_isempty(&c.age->list))
    return;
  struct packet *oldest = list_entry(list_head(&c.age->list), struct packet, queue);
  u32 due = frag_cb_of(oldest)->arrival + frag_timeout_ms(inet);
  s32 left = static_cast<s32>(due - clock_ms());
  sched_add_timer(inet->sched, c.timer, left > 0 ? static_cast<u32>(left) : 0, c.v6 ? frag_timer6 : frag_timer4);
}

// The head of the fragment's group (the fragment need not be linked).
static struct packet *frag_head(const struct frag_ctx &c, struct packet *p) {
  struct multitable_link *head = multitable_lookup(c.table, &frag_cb_of(p)->link);
  return head ? frag_packet_of(head) : nullptr;
}

// Take one fragment out of its group, handing the group's state on to the
// next head; true when the group had been discarded.
static bool frag_unlink(const struct frag_ctx &c, struct packet *p) {
  struct frag_cb *cb = frag_cb_of(p);
  bool was_head = hashlink_used(&cb->link._hlink);
  u16 count = cb->count;
  u8 dead = cb->dead;
  if (!was_head) {
    struct packet *head = frag_head(c, p);
    dead = frag_cb_of(head)->dead;
    count = frag_cb_of(head)->count;
  }
  multitable_remove(c.table, &cb->link);
  struct packet *head = frag_head(c, p);
  if (head) {
    frag_cb_of(head)->count = static_cast<u16>(count - 1);
    frag_cb_of(head)->dead = dead;
  }
  return dead != 0;
}

// Move the whole group of head, head first, from the age queue to the list
// and out of the table; the number of fragments.
static u32 frag_take_group(const struct frag_ctx &c, struct packet *head, struct list *out) {
  struct frag_cb *hcb = frag_cb_of(head);
  auto move = [&](struct packet *p) {
    list_remove(&p->queue);
    c.age->count--;
    c.age->bytes -= p->length;
    list_insert_tail(out, &p->queue);
  };
  move(head);
  list_foreach(pos, &hcb->link.ring)
    move(frag_packet_of_ring(pos));
  return multitable_remove_key(c.table, &hcb->link);
}

// Drop held fragments whose age reached the reassembly timeout.
static void frag_expire(const struct frag_ctx &c, u32 now) {
  u32 timeout = frag_timeout_ms(c.inet);
  while (!list_isempty(&c.age->list)) {
    struct packet *p = list_entry(list_head(&c.age->list), struct packet, queue);
    if (static_cast<s32>(now - frag_cb_of(p)->arrival) < static_cast<s32>(timeout))
      break;
    inet_queue_pop(c.age);
    if (!frag_unlink(c, p))
      c.stats->in_reasm_fails.add(1);
    packet_free(p);
  }
}

static void frag_timer_run(struct inet_stack *inet, bool v6) {
  struct frag_ctx c = frag_ctx_of(inet, v6);
  frag_expire(c, clock_ms());
  frag_arm(c);
}
static void frag_timer4(struct timer *timer) { frag_timer_run(container_of(timer, struct inet_stack, expire4), false); }
static void frag_timer6(struct timer *timer) { frag_timer_run(container_of(timer, struct inet_stack, expire6), true); }

// Drop the whole datagram of the oldest held fragment.
static void frag_evict(const struct frag_ctx &c) {
  struct packet *oldest = list_entry(list_head(&c.age->list), struct packet, queue);
  struct packet *head = frag_head(c, oldest);
  bool dead = frag_cb_of(head)->dead != 0;
  struct list gone;
  list_init(&gone);
  u32 n = frag_take_group(c, head, &gone);
  if (!dead)
    c.stats->in_reasm_fails.add(n);
  packet_free_list(&gone);
}

// Sort the group by offset; its new head, which takes over the group state.
static struct packet *frag_sort(const struct frag_ctx &c, struct packet *head) {
  struct frag_cb *hcb = frag_cb_of(head);
  u16 count = hcb->count;
  u8 dead = hcb->dead;
  struct packet *first = frag_packet_of(multitable_sort(c.table, &hcb->link, c.v6 ? frag_compare6 : frag_compare4));
  frag_cb_of(first)->count = count;
  frag_cb_of(first)->dead = dead;
  return first;
}

// True when the group, walked in its order, covers its datagram from byte 0
// without a gap and ends with the fragment that has the more flag clear.
static bool frag_complete(const struct frag_ctx &c, struct packet *head) {
  u32 end = 0;
  struct frag_range r = frag_range_of(head, c.v6);
  if (r.start != 0)
    return false;
  end = r.end;
  list_foreach(pos, &frag_cb_of(head)->link.ring) {
    r = frag_range_of(frag_packet_of_ring(pos), c.v6);
    if (r.start > end)
      return false;
    end = std::max(end, r.end);
  }
  return !r.more && end == r.end;
}

// Splice the data of fragment f that lies beyond the first packet's payload
// so far onto it; f goes to the left-overs when it adds nothing. -1 when the
// datagram cannot be joined.
static int frag_join(struct packet *first, u32 first_hlen, struct packet *f, const struct frag_range &r,
                     struct list *leftovers) {
  u32 sofar = first->length - first_hlen;
  if (r.start > sofar) {
    packet_free(f);
    return -1;
  }
  u32 skip = r.hlen + (sofar - r.start);
  if (skip >= f->length) {
    list_insert_tail(leftovers, &f->queue);
    return 0;
  }
  if (skip <= packet_headsize(f)) {
    packet_pull(f, skip);
  } else {
    // The new data starts in a later buffer of the fragment: copy it out.
    struct packet *rest = packet_select(f, skip, f->length - skip);
    packet_free(f);
    if (!rest)
      return -1;
    f = rest;
  }
  if (packet_append(first, f) < 0) {
    packet_free(f);
    return -1;
  }
  return 0;
}

// Join a complete group, sorted with the first fragment at its head, into
// one packet: the first fragment with the data of the others behind it.
// NULL when the datagram could not be joined (everything is released).
static struct packet *frag_reassemble_group(const struct frag_ctx &c, struct packet *head) {
  struct list members, leftovers;
  list_init(&members);
  list_init(&leftovers);
  u32 n = frag_take_group(c, head, &members);
  struct packet *first = list_entry(list_pop_head(&members), struct packet, queue);
  u8 *h = first->data;
  u32 hlen;
  if (c.v6) {
    // The fixed header takes the fragment header's next header and moves
    // forward over it.
    h[6] = h[40];
    memmove(h + 8, h, 40);
    packet_pull(first, 8);
    hlen = 40;
  } else {
    // The first fragment's options go; the flags and offset are cleared.
    u32 ihl = (h[0] & 0x0fu) * 4;
    if (ihl > 20) {
      memmove(h + ihl - 20, h, 20);
      packet_pull(first, ihl - 20);
      first->data[0] = 0x45;
    }
    inet_store16(first->data + 6, 0);
    hlen = 20;
  }
  bool failed = false;
  while (!list_isempty(&members)) {
    struct packet *f = list_entry(list_pop_head(&members), struct packet, queue);
    if (failed) {
      packet_free(f);
      continue;
    }
    struct frag_range r = frag_range_of(f, c.v6);
    failed = frag_join(first, hlen, f, r, &leftovers) < 0;
  }
  packet_free_list(&leftovers);
  if (failed) {
    packet_free(first);
    c.stats->in_reasm_fails.add(n);
    return nullptr;
  }
  // The header describes the joined datagram.
  if (c.v6) {
    inet_store16(first->data + 4, static_cast<u16>(first->length - 40));
  } else {
    inet_store16(first->data + 2, first->length);
    inet_ip_set_checksum(first->data, 20);
  }
  first->flags2 |= INET_MARK_FRAGMENT;
  return first;
}

static int inet_rxh6_strip(struct packet *p);

// A fragment whose header has passed the input checks: hold it, and when it
// completes its datagram put the reassembled packet in *pp.
static int frag_input(const struct frag_ctx &c, struct packet **pp) {
  struct inet_stack *inet = c.inet;
  struct packet *p = *pp;
  u32 now = clock_ms();
  frag_expire(c, now);

  struct frag_range r = frag_range_of(p, c.v6);
  // The joined datagram must fit one packet (and IP's 16-bit lengths), and
  // an IPv6 fragment with more to follow is a multiple of 8 bytes long.
  if (r.end + (c.v6 ? 40u : 20u) > 0xffff || (c.v6 && r.more && (r.end - r.start) % 8 != 0)) {
    c.stats->in_errors.add(1);
    return -1;
  }

  u8 saved[sizeof p->control];
  memcpy(saved, p->control, sizeof saved);
  struct frag_cb *cb = frag_cb_of(p);
  multitable_link_init(&cb->link);
  cb->arrival = now;
  cb->count = 0;
  cb->dead = 0;
  cb->reserved = 0;
  c.stats->in_reasm_reqds.add(1);

  struct packet *head = frag_head(c, p);
  if (head) {
    struct frag_cb *hcb = frag_cb_of(head);
    if (hcb->dead) {
      // A later fragment of a discarded datagram.
      c.stats->in_reasm_fails.add(1);
      *pp = nullptr;
      packet_free(p);
      return -1;
    }
    if (hcb->count >= INET_FRAG_GROUP_MAX) {
      c.stats->in_reasm_fails.add(1);
      memcpy(p->control, saved, sizeof saved);
      return -1;
    }
    if (c.v6) {
      // An exact duplicate is dropped alone; any other overlap discards the
      // whole datagram, including its fragments still to come.
      bool duplicate = false, overlap = false;
      auto check = [&](struct packet *m) {
        struct frag_range mr = frag_range_of(m, true);
        if (mr.start == r.start && mr.end == r.end && mr.more == r.more)
          duplicate = true;
        else if (r.start < mr.end && mr.start < r.end)
          overlap = true;
      };
      check(head);
      list_foreach(pos, &hcb->link.ring) {
        if (duplicate || overlap)
          break;
        check(frag_packet_of_ring(pos));
      }
      if (duplicate) {
        *pp = nullptr;
        packet_free(p);
        return -1;
      }
      if (overlap) {
        struct list gone;
        list_init(&gone);
        u32 n = frag_take_group(c, head, &gone);
        packet_free_list(&gone);
        c.stats->in_reasm_fails.add(n + 1);
        // The new fragment stays as the discarded datagram's marker.
        cb->dead = 1;
      }
    }
  }

  // Room within the device's bounds: the oldest datagrams go first.
  while (!list_isempty(&c.age->list) &&
         (c.age->count + 1 > inet->held_max || c.age->bytes + p->length > inet->bytes_max))
    frag_evict(c);

  struct packet *first = frag_packet_of(multitable_append(c.table, &cb->link));
  if (first == p)
    cb->count = 1;
  else
    frag_cb_of(first)->count++;
  inet_queue_push(c.age, p);
  frag_arm(c);
  *pp = nullptr;
  if (cb->dead)
    return -1;

  // Test for completeness when this fragment may have closed the datagram:
  // it is the first or the last one, or it follows the last one in a group
  // that an earlier test sorted.
  struct frag_cb *fcb = frag_cb_of(first);
  if (fcb->count < 2)
    return -1;
  struct packet *prev = frag_packet_of_ring(cb->link.ring._prev);
  if (!(r.start == 0 || !r.more ||
        (!frag_range_of(prev, c.v6).more && frag_range_of(first, c.v6).start == 0)))
    return -1;
  bool complete = frag_complete(c, first);
  first = frag_sort(c, first);
  if (!complete && !frag_complete(c, first))
    return -1;

  struct packet *result = frag_reassemble_group(c, first);
  if (!result)
    return -1;
  if (c.v6 && inet_rxh6_strip(result) < 0) {
    c.stats->in_errors.add(1);
    packet_free(result);
    return -1;
  }
  memcpy(result->control, saved, sizeof saved);
  c.stats->in_reasm_oks.add(1);
  *pp = result;
  return 0;
}

// ---------------------------------------------------------------------------
// Creation

static constexpr struct inet_params inet_default_params = {
    64, 0, be16::of(600), be32::of(1),
};

static struct multitable *frag_table_new(u32 key_size, hashtable_key_fn key) {
  struct hashtable_params params = hashtable_fixed_params;
  params.max_order = 16;
  // The keys come from remote senders: a seeded hash of all bytes.
  params.hash = hash_murmur3;
  params.key = key;
  return multitable_new(key_size, FRAG_KEY_OFFSET, FRAG_LINK_OFFSET, false, false, &params);
}

struct inet_stack *inet_frag_create(u32 ifindex, u16 mtu, struct mempool *pool, const struct inet_params *params,
                                    struct sched *sched) {
  if (mtu < 28 || !pool) {
    errno = EINVAL;
    return nullptr;
  }
  auto *inet = static_cast<struct inet_stack *>(calloc(1, sizeof(struct inet_stack)));
  if (!inet) {
    log_nomem(MOD_LIBNETSTACK);
    errno = ENOMEM;
    return nullptr;
  }
  inet_set_params(inet, params);
  clock_ms();  // reads the clock once when nothing has yet
  u32 seconds = static_cast<u32>(clock_now.sec);
  inet->stats4.version = 1;
  inet->stats6.version = 2;
  inet->stats4.ifindex.set(ifindex);
  inet->stats6.ifindex.set(ifindex);
  inet->stats4.discontinuity_time.set(seconds);
  inet->stats6.discontinuity_time.set(seconds);
  inet->pool = pool;
  inet->mtu = mtu;
  inet->ip_id = 1;
  inet->held_max = INET_FRAG_HELD_MAX;
  inet->bytes_max = INET_FRAG_BYTES_MAX;
  inet->sched = sched;
  inet_queue_init(&inet->age4);
  inet_queue_init(&inet->age6);
  inet->frags4 = frag_table_new(FRAG_KEY4_SIZE, frag_key4);
  inet->frags6 = inet->frags4 ? frag_table_new(FRAG_KEY6_SIZE, frag_key6) : nullptr;
  if (!inet->frags6) {
    int error = errno;
    multitable_delete(inet->frags4);
    free(inet);
    log_nomem(MOD_LIBNETSTACK);
    errno = error;
    return nullptr;
  }
  return inet;
}

static void frag_release_all(const struct frag_ctx &c) {
  while (struct packet *p = inet_queue_pop(c.age)) {
    multitable_remove(c.table, &frag_cb_of(p)->link);
    packet_free(p);
  }
}

void inet_frag_delete(struct inet_stack *inet) {
  if (!inet)
    return;
  if (inet->sched) {
    sched_cancel(inet->sched, &inet->expire4);
    sched_cancel(inet->sched, &inet->expire6);
  }
  frag_release_all(frag_ctx_of(inet, false));
  frag_release_all(frag_ctx_of(inet, true));
  multitable_delete(inet->frags4);
  multitable_delete(inet->frags6);
  free(inet);
}

void inet_set_params(struct inet_stack *inet, const struct inet_params *params) {
  inet->params = params ? *params : inet_default_params;
  // A new timeout applies to the fragments already held.
  if (inet->sched && inet->frags4) {
    for (bool v6 : {false, true}) {
      struct frag_ctx c = frag_ctx_of(inet, v6);
      sched_cancel(inet->sched, c.timer);
      frag_arm(c);
    }
  }
}

void inet_frag_set_limits(struct inet_stack *inet, u32 fragments, u32 bytes) {
  inet->held_max = fragments ? fragments : INET_FRAG_HELD_MAX;
  inet->bytes_max = bytes ? bytes : INET_FRAG_BYTES_MAX;
}

// ---------------------------------------------------------------------------
// Input

// Cut what lies beyond the length the header gives.
static void inet_rxh_trim(struct packet *p, u32 length) { packet_cut(p, length); }
static void inet_rxh6_trim(struct packet *p, u32 length) { packet_cut(p, length); }

void inet_count_delivered(struct inet_stack *inet, bool v6, u32 length) {
  struct inet_stats *st = v6 ? &inet->stats6 : &inet->stats4;
  st->in_receives.add(1);
  st->in_octets.add(length);
  st->in_delivers.add(1);
}

int inet_decap_ip(struct inet_stack *inet, struct packet **packet, u8 *proto, struct in_addr *src,
                  struct in_addr *dst, u32 flags) {
  struct inet_stats *st = &inet->stats4;
  struct packet *p = *packet;
  st->in_receives.add(1);
  st->in_octets.add(p->length);

  u32 head = packet_headsize(p);
  const u8 *h = p->data;
  u32 ihl = head >= 20 ? (h[0] & 0x0fu) * 4 : 0;
  if (head < 20 || h[0] >> 4 != 4 || ihl < 20 || ihl > head || !inet_ip_checksum_ok(h, ihl) ||
      inet_load16(h + 2) < ihl) {
    st->in_errors.add(1);
    return -1;
  }
  u32 total = inet_load16(h + 2);
  if (total > p->length) {
    st->in_truncated.add(1);
    return -1;
  }
  inet_rxh_trim(p, total);

  if (inet_load16(h + 6) & (INET_IP_MF | INET_IP_OFFMASK)) {
    if (frag_input(frag_ctx_of(inet, false), packet) < 0)
      return -1;
    p = *packet;
  }

  if (flags & INET_KEEP_HEADER) {
    st->in_delivers.add(1);
    return 0;
  }
  h = p->data;
  head = packet_headsize(p);
  ihl = head >= 20 ? (h[0] & 0x0fu) * 4 : 0;
  if (head < 20 || h[0] >> 4 != 4 || ihl < 20 || ihl > head || (inet_load16(h + 6) & (INET_IP_MF | INET_IP_OFFMASK))) {
    st->in_discards.add(1);
    return -1;
  }
  if (proto)
    *proto = h[9];
  if (src)
    memcpy(src, h + 12, 4);
  if (dst)
    memcpy(dst, h + 16, 4);
  packet_pull(p, ihl);
  st->in_delivers.add(1);
  return 0;
}

static bool inet_ip6_is_extension(u8 next) { return next == 0 || next == 43 || next == 44 || next == 60 || next == 135; }

// Remove the extension headers of an IPv6 packet, keeping only the fragment
// header of a fragment: [fixed header][fragment header][data] or [fixed
// header][payload]. The walk stops at such a fragment header, because behind
// it lies the fragment's data. -1 for a header that runs past the first
// buffer.
static int inet_rxh6_strip(struct packet *packet) {
  const u8 *h = packet->data;
  u32 head = packet_headsize(packet);
  u8 next = h[6];
  u32 off = 40;
  s32 frag_at = -1;
  bool fragment = false;
  while (inet_ip6_is_extension(next)) {
    if (off + 8 > head)
      return -1;
    u32 size = next == 44 ? 8 : 8 + 8u * h[off + 1];
    if (off + size > head)
      return -1;
    u8 after = h[off];
    if (next == 44) {
      frag_at = static_cast<s32>(off);
      if (inet_load16(h + off + 2) & 0xfff9) {
        fragment = true;
        next = after;
        off += 8;
        break;
      }
    }
    next = after;
    off += size;
  }
  if (off == 40 || (fragment && frag_at == 40))
    return 0;
  struct ip6_hdr fixed;
  struct ip6_frag frag;
  const struct ip6_hdr *ip6h = &fixed;
  const struct ip6_frag *ip6f = &frag;
  memcpy(&fixed, h, sizeof fixed);
  if (fragment)
    memcpy(&frag, h + frag_at, sizeof frag);
  packet_pull(packet, off);
  if (fragment) {
    assert((size_t)(sizeof *ip6f) <= packet_headroom(packet));
    packet_push(packet, sizeof *ip6f);
    memcpy(packet->data, ip6f, sizeof *ip6f);
    packet->data[0] = next;
  }
  assert((size_t)(sizeof *ip6h) <= packet_headroom(packet));
  packet_push(packet, sizeof *ip6h);
  memcpy(packet->data, ip6h, sizeof *ip6h);
  packet->data[6] = fragment ? 44 : next;
  inet_store16(packet->data + 4, static_cast<u16>(packet->length - 40));
  return 0;
}

int inet_decap_ip6(struct inet_stack *inet, struct packet **packet, u8 *proto, struct in6_addr *src,
                   struct in6_addr *dst, u32 flags) {
  struct inet_stats *st = &inet->stats6;
  struct packet *p = *packet;
  st->in_receives.add(1);
  st->in_octets.add(p->length);
  if (packet_headsize(p) < 40 || p->data[0] >> 4 != 6) {
    st->in_errors.add(1);
    return -1;
  }
  u32 total = inet_load16(p->data + 4) + 40u;
  if (total > p->length) {
    st->in_truncated.add(1);
    return -1;
  }
  inet_rxh6_trim(p, total);
  if (inet_rxh6_strip(p) < 0) {
    st->in_errors.add(1);
    return -1;
  }
  if (p->data[6] == 44) {
    if (frag_input(frag_ctx_of(inet, true), packet) < 0)
      return -1;
    p = *packet;
  }

  if (flags & INET_KEEP_HEADER) {
    st->in_delivers.add(1);
    return 0;
  }
  const u8 *h = p->data;
  if (packet_headsize(p) < 40 || h[0] >> 4 != 6 || h[6] == 44) {
    st->in_discards.add(1);
    return -1;
  }
  if (proto)
    *proto = h[6];
  if (src)
    memcpy(src, h + 8, 16);
  if (dst)
    memcpy(dst, h + 24, 16);
  packet_pull(p, 40);
  st->in_delivers.add(1);
  return 0;
}

// ---------------------------------------------------------------------------
// Output

// Bytes of data one buffer of the pool holds.
static u32 inet_buffer_room(const struct mempool *pool) {
  return packet_pool_bufsize(pool) - packet_pool_headroom(pool) - packet_pool_tailroom(pool);
}

// Give a fragment the class of its packet and the fragment mark.
static void inet_frag_mark(struct packet *f, const struct packet *p) {
  packet_set_priority(f, packet_priority(p));
  f->dscp = p->dscp;
  f->flags2 |= INET_MARK_FRAGMENT;
}

// Lack of buffers: the fragments made so far go.
static int inet_frag_fail(struct inet_stats *st, struct inet_queue *made) {
  log_msg(1, MOD_LIBNETSTACK, "Out of buffer space");
  inet_queue_purge(made);
  st->out_frag_fails.add(1);
  errno = ENOBUFS;
  return -1;
}

int inet_txh_fragment(struct inet_stack *inet, struct inet_queue *queue, struct packet *packet, u8 proto,
                      const struct in_addr *src, const struct in_addr *dst, u32 flags) {
  struct inet_stats *st = &inet->stats4;
  st->out_requests.add(1);
  if (!(flags & INET_KEEP_HEADER)) {
    if (packet_push(packet, 20) < 0) {
      st->out_discards.add(1);
      return -1;
    }
    u8 *h = packet->data;
    h[0] = 0x45;
    h[1] = static_cast<u8>(packet->dscp << 2);
    inet_store16(h + 2, packet->length);
    inet_store16(h + 6, (packet->flags2 & INET_MARK_DF) ? INET_IP_DF : 0);
    h[8] = 64;
    h[9] = proto;
    memcpy(h + 12, src, 4);
    memcpy(h + 16, dst, 4);
  }
  u8 *h = packet->data;
  u32 head = packet_headsize(packet);
  u32 hlen = head >= 20 ? (h[0] & 0x0fu) * 4 : 0;
  if (head < 20 || h[0] >> 4 != 4 || hlen < 20 || hlen > head) {
    st->out_discards.add(1);
    errno = EINVAL;
    return -1;
  }
  // Identification 0 is never given: a raw socket replaces it with an
  // identification of its own, different in each fragment.
  inet_store16(h + 4, inet->ip_id);
  if (++inet->ip_id == 0)
    inet->ip_id = 1;
  if (packet->length <= inet->mtu) {
    inet_ip_set_checksum(h, hlen);
    st->out_transmits.add(1);
    st->out_octets.add(packet->length);
    return 0;
  }

  st->out_frag_reqds.add(1);
  u32 payload = packet->length - hlen;
  u16 field = inet_load16(h + 6);
  u32 base = (field & INET_IP_OFFMASK) * 8u;
  bool more_after = (field & INET_IP_MF) != 0;
  u32 room = std::min<u32>(inet->mtu, inet_buffer_room(inet->pool));
  struct inet_queue made;
  inet_queue_init(&made);
  u32 h_out = hlen;  // options go only into the first fragment
  for (u32 offset = 0; offset < payload;) {
    if (room < h_out + 8) {
      inet_queue_purge(&made);
      st->out_frag_fails.add(1);
      errno = EMSGSIZE;
      return -1;
    }
    u32 size = std::min((room - h_out) & ~7u, payload - offset);
    struct packet *f = packet_alloc(inet->pool, h_out + size);
    if (!f)
      return inet_frag_fail(st, &made);
    u8 *fh = f->data;
    memcpy(fh, h, h_out);
    fh[0] = static_cast<u8>(0x40 | h_out / 4);
    bool more = offset + size < payload || more_after;
    inet_store16(fh + 2, static_cast<u16>(h_out + size));
    inet_store16(fh + 6, static_cast<u16>(((base + offset) / 8) | (more ? INET_IP_MF : 0)));
    packet_read(packet, hlen + offset, size, fh + h_out);
    inet_ip_set_checksum(fh, h_out);
    inet_frag_mark(f, packet);
    inet_queue_push(&made, f);
    st->out_frag_creates.add(1);
    offset += size;
    h_out = 20;
  }
  st->out_frag_oks.add(1);
  st->out_transmits.add(made.count);
  st->out_octets.add(made.bytes);
  list_splice_tail(&queue->list, &made.list);
  queue->count += made.count;
  queue->bytes += made.bytes;
  return 0;
}

int inet_txh6_fragment(struct inet_stack *inet, struct inet_queue *queue, struct packet *packet, u8 proto,
                       const struct in6_addr *src, const struct in6_addr *dst, u32 flags) {
  struct inet_stats *st = &inet->stats6;
  st->out_requests.add(1);
  if (!(flags & INET_KEEP_HEADER)) {
    if (packet_push(packet, 40) < 0) {
      st->out_discards.add(1);
      return -1;
    }
    u8 *h = packet->data;
    u32 tc = static_cast<u32>(packet->dscp) << 2;
    inet_store32(h, 6u << 28 | tc << 20);
    inet_store16(h + 4, static_cast<u16>(packet->length - 40));
    h[6] = proto;
    h[7] = 64;
    memcpy(h + 8, src, 16);
    memcpy(h + 24, dst, 16);
  }
  u8 *h = packet->data;
  if (packet_headsize(packet) < 40 || h[0] >> 4 != 6) {
    st->out_discards.add(1);
    errno = EINVAL;
    return -1;
  }
  if (packet->length <= inet->mtu) {
    st->out_transmits.add(1);
    st->out_octets.add(packet->length);
    return 0;
  }

  u32 id = inet->ip6_id++;
  st->out_frag_reqds.add(1);
  u32 payload = packet->length - 40;
  u32 room = std::min<u32>(inet->mtu, inet_buffer_room(inet->pool));
  if (room < 48 + 8) {
    st->out_frag_fails.add(1);
    errno = EMSGSIZE;
    return -1;
  }
  struct inet_queue made;
  inet_queue_init(&made);
  for (u32 offset = 0; offset < payload;) {
    u32 size = std::min((room - 48) & ~7u, payload - offset);
    struct packet *f = packet_alloc(inet->pool, 48 + size);
    if (!f)
      return inet_frag_fail(st, &made);
    u8 *fh = f->data;
    memcpy(fh, h, 40);
    inet_store16(fh + 4, static_cast<u16>(size + 8));
    fh[6] = 44;
    fh[40] = h[6];
    fh[41] = 0;
    inet_store16(fh + 42, static_cast<u16>(offset | (offset + size < payload ? INET_IP6F_MORE : 0)));
    inet_store32(fh + 44, id);
    packet_read(packet, 40 + offset, size, fh + 48);
    inet_frag_mark(f, packet);
    inet_queue_push(&made, f);
    st->out_frag_creates.add(1);
    offset += size;
  }
  st->out_frag_oks.add(1);
  st->out_transmits.add(made.count);
  st->out_octets.add(made.bytes);
  list_splice_tail(&queue->list, &made.list);
  queue->count += made.count;
  queue->bytes += made.bytes;
  return 0;
}

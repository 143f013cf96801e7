/*
 * Creates, joins, cuts, copies, compares and classifies packets that are kept as rings of
 * fragments. Each fragment is a struct packet of its own; the first one carries the totals in
 * length and fragcount, and its frags list is the head on which the others hang. A fragment's
 * buffer divides into headroom, _fragsize bytes of data and _tailroom, and code that moves data
 * keeps their sum equal to the buffer size. Structs come from a pool made by packet_pool_new,
 * while a buffer lies behind its struct, comes from a second pool or is supplied to packet_wrap.
 * References are counted per fragment, so a fragment can outlive the packet it was part of.
 */
#include "packet.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "process.h"

// Largest packet, and largest buffer that the 16-bit fragment fields describe.
constexpr u32 PACKET_MAX = 0xffff;

static bool packet_wants_huge(ssize_t huge, u64 bytes) {
  // Huge pages are requested when the pool fills at least one, or when their size is not known.
  // With 2 MiB pages, 256 buffers of 2048 bytes are 512 KiB and do not ask for them.
  return huge < 0 || static_cast<u64>(huge) <= bytes;
}

struct mempool *packet_pool_new(const struct packet_pool_config *config, const char *file, u32 line) {
  static constexpr struct packet_pool_config defaults = {2048, 32, 16, 256, 0, 0};
  const struct packet_pool_config &c = config ? *config : defaults;
  bool shared = (c.flags & PACKET_POOL_SHARED) != 0;
  // The sum is formed in 64 bits so that it cannot wrap. A buffer with exactly headroom plus
  // tailroom passes, but packet_alloc then gives out only empty packets from it.
  if (c.buffer_size == 0 || c.buffer_size > PACKET_MAX ||
      c.buffer_size < static_cast<u64>(c.headroom) + c.tailroom || (shared && c.buffer_count == 0)) {
    errno = EINVAL;
    return nullptr;
  }
  ssize_t huge = hugepage_size();
  u64 count = c.header_count ? c.header_count : 1;
  // An embedded buffer is rounded up so that the next header stays aligned.
  u64 object = sizeof(struct packet) + (shared ? 0 : (c.buffer_size + alignof(struct packet) - 1) /
                                                         alignof(struct packet) * alignof(struct packet));
  u64 bytes = count * object;
  u64 buffer_bytes = static_cast<u64>(c.buffer_size) * c.buffer_count;
  // Block sizes are 32 bits wide, so a product that does not fit is refused here instead of being
  // cut by the casts below.
  if (bytes > UINT32_MAX || (shared && buffer_bytes > UINT32_MAX)) {
    errno = EINVAL;
    return nullptr;
  }
  struct mempool_config header_config = {};
  header_config.flags = MEMPOOL_F_MMAP | (packet_wants_huge(huge, bytes) ? MEMPOOL_F_HUGE : 0);
  header_config.block_size = static_cast<u32>(bytes);
  struct mempool *pool = mempool_new(static_cast<u32>(object), &header_config, "packet", file, line);
  if (!pool)
    return nullptr;
  if (shared) {
    struct mempool_config buffer_config = {};
    buffer_config.flags = MEMPOOL_F_MMAP | MEMPOOL_F_SINGLE | MEMPOOL_F_SHARED |
                          (packet_wants_huge(huge, buffer_bytes) ? MEMPOOL_F_HUGE : 0);
    buffer_config.block_size = static_cast<u32>(buffer_bytes);
    pool->_buffers = mempool_new(c.buffer_size, &buffer_config, "buffer", file, line);
    if (!pool->_buffers) {
      // Deleting the header pool may change errno, and the caller should learn why the buffer pool
      // failed.
      int error = errno;
      mempool_delete(pool);
      errno = error;
      return nullptr;
    }
  }
  pool->_headroom = c.headroom;
  pool->_tailroom = c.tailroom;
  pool->_bufsize = c.buffer_size;
  return pool;
}

// Set up a one-fragment packet over a buffer of size bytes (at most 65535).
static void packet_init(struct packet *p, struct mempool *pool, u8 *buffer, u32 size, u32 headroom, u32 length) {
  // headroom + length must not exceed size, or the tailroom wraps. A 2048-byte buffer with
  // headroom 32 and length 100 has its data at byte 32 and a tailroom of 2048 - 32 - 100 = 1916.
  p->data = buffer + headroom;
  memset(p->control, 0, sizeof p->control);
  p->length = static_cast<u16>(length);
  p->flags = 0;
  p->dscp = 0;
  p->flags2 = 0;
  p->origin = PACKET_ORIGIN_LOCAL;
  p->release_arg = nullptr;
  p->release = nullptr;
  p->pool = pool;
  list_init(&p->queue);
  list_init(&p->frags);
  p->fragcount = 1;
  p->_fragsize = static_cast<u16>(length);
  p->_tailroom = static_cast<u16>(size - headroom - length);
  // This one reference belongs to the caller.
  p->_refcount = 1;
  p->buffer = buffer;
}

// Bytes of a fragment's buffer.
static u32 packet_capacity(const struct packet *f) { return packet_headroom(f) + f->_fragsize + f->_tailroom; }

struct packet *packet_alloc(struct mempool *pool, u32 length, const char *file, u32 line) {
  // The pool's tailroom is kept free as well as its headroom: with a 2048-byte buffer, headroom 32
  // and tailroom 16, a length of 2000 fits and 2001 gives ENOBUFS. The data bytes are not cleared.
  if (static_cast<u64>(length) + pool->_headroom + pool->_tailroom > pool->_bufsize) {
    errno = ENOBUFS;
    return nullptr;
  }
  auto *p = static_cast<struct packet *>(mempool_alloc(pool, file, line));
  if (unlikely(!p))
    return nullptr;
  u8 *buffer;
  if (pool->_buffers) {
    buffer = static_cast<u8 *>(mempool_alloc(pool->_buffers, file, line));
    if (unlikely(!buffer)) {
      int error = errno;
      mempool_release_meta(pool, p, file, line);
      errno = error;
      return nullptr;
    }
  } else {
    // The pool's object size has room for the buffer right behind the struct.
    buffer = reinterpret_cast<u8 *>(p + 1);
  }
  packet_init(p, pool, buffer, pool->_bufsize, pool->_headroom, length);
  return p;
}

struct packet *packet_wrap(struct mempool *pool, void *buffer, u32 size, u32 headroom, u32 length, u16 origin,
                           packet_release_fn release, void *argument, const char *file, u32 line) {
  u8 *start = static_cast<u8 *>(buffer);
  u64 room = headroom;
  struct mempool *buffers = pool->_buffers;
  s64 index = buffers ? mempool_index_of(buffers, buffer) : -1;
  if (index >= 0) {
    // A pointer into an own buffer is taken from the start of that buffer, so
    // that the buffer size cannot reach into the next one.
    u8 *object = static_cast<u8 *>(mempool_lookup(buffers, static_cast<u32>(index)));
    // A pointer 64 bytes into an own buffer with a headroom of 10 becomes the start of that buffer
    // with a room of 74. The size given by the caller is replaced too.
    room += static_cast<u64>(start - object);
    start = object;
    size = pool->_bufsize;
    origin = PACKET_ORIGIN_LOCAL;
  } else if (origin == PACKET_ORIGIN_LOCAL) {
    // packet_free__ hands local buffers back to the buffer pool, so memory from elsewhere must not
    // carry that origin.
    origin = PACKET_ORIGIN_FOREIGN;
  }
  // The fragment fields are 16 bits: use at most the first 65535 bytes.
  if (size > PACKET_MAX)
    size = PACKET_MAX;
  // On this failure and the next one the buffer stays with the caller and release is not called.
  if (room + length > size) {
    errno = EINVAL;
    return nullptr;
  }
  auto *p = static_cast<struct packet *>(mempool_alloc(pool, file, line));
  if (unlikely(!p))
    return nullptr;
  packet_init(p, pool, start, size, static_cast<u32>(room), length);
  // From here the packet answers for the buffer. An own buffer without a release function goes
  // back to its pool when the packet is freed.
  p->origin = origin;
  p->release = release;
  p->release_arg = argument;
  return p;
}

void packet_free__(struct packet *p, const char *file, u32 line) {
  // p's own count is not looked at here; this runs once the last reference is gone.
  while (!list_isempty(&p->frags)) {
    struct packet *f = list_entry(list_pop_head(&p->frags), struct packet, frags);
    // A fragment that is referenced elsewhere lives on as a packet of its own.
    f->length = f->_fragsize;
    f->fragcount = 1;
    if (--f->_refcount == 0)
      packet_free__(f, file, line);
  }
  struct mempool *pool = p->pool;
  // A release function takes precedence over the buffer pool. An embedded buffer goes with its
  // struct, and a foreign one without a release function is left alone. The struct goes last
  // because the buffer and the argument are read from it.
  if (p->release)
    p->release(p->buffer, p->release_arg);
  else if (pool->_buffers && p->origin == PACKET_ORIGIN_LOCAL)
    mempool_release_meta(pool->_buffers, p->buffer, file, line);
  mempool_release_meta(pool, p, file, line);
}

void packet_free_list(struct list *list, const char *file, u32 line) {
  while (!list_isempty(list)) {
    // Packets are linked through queue here, not through frags, and each is unlinked before it is
    // freed because the link lies inside it.
    struct packet *p = list_entry(list_pop_head(list), struct packet, queue);
    packet_free(p, file, line);
  }
}

int packet_append(struct packet *p, struct packet *q) {
  assert(p != q);
  // Both totals are 16-bit fields. On failure neither packet has changed and q still belongs to
  // the caller; on success p takes over the caller's reference to q.
  if (static_cast<u32>(p->length) + q->length > PACKET_MAX || static_cast<u32>(p->fragcount) + q->fragcount > 0xffff) {
    errno = EMSGSIZE;
    return -1;
  }
  // q->frags is the head of q's own ring and must become a node in p's, so q's other fragments are
  // parked in rest first. Joining p with fragment a and q with fragments b and c gives the order
  // p, a, q, b, c.
  struct list rest;
  list_init(&rest);
  list_splice_tail(&rest, &q->frags);
  list_insert_tail(&p->frags, &q->frags);
  list_splice_tail(&p->frags, &rest);
  p->length = static_cast<u16>(p->length + q->length);
  p->fragcount = static_cast<u16>(p->fragcount + q->fragcount);
  // q is now an ordinary fragment and its totals describe itself alone.
  q->length = q->_fragsize;
  q->fragcount = 1;
  return 0;
}

u32 packet_range_copy(struct packet *p, u32 offset, u32 length, void *buffer, int mode) {
  // An empty range touches nothing; callers may pass no buffer for it.
  if (length == 0)
    return 0;
  // Formed in 64 bits, so that an offset and a length near the 32-bit limit do not wrap.
  u64 end = static_cast<u64>(offset) + length;
  u64 pos = 0;
  u32 done = 0;
  auto *bytes = static_cast<u8 *>(buffer);
  // In the fill mode the pointer's low byte is the value to write, and the pointer is never
  // followed.
  auto value = static_cast<u8>(reinterpret_cast<uintptr_t>(buffer));
  packet_foreach_fragment(f, p) {
    u64 start = pos;
    pos += f->_fragsize;
    if (pos <= offset)
      continue;
    if (start >= end)
      break;
    // With fragments of 10 and 20 bytes, offset 8 and length 5, the first gives 2 bytes from its
    // byte 8 and the second 3 from its start. A range beyond the packet's end gives a smaller
    // total than asked for.
    u64 from = std::max<u64>(offset, start);
    auto n = static_cast<u32>(std::min(end, pos) - from);
    u8 *at = f->data + (from - start);
    if (mode == PACKET_COPY_OUT)
      memcpy(bytes + done, at, n);
    else if (mode == PACKET_COPY_IN)
      memcpy(at, bytes + done, n);
    else
      memset(at, value, n);
    done += n;
  }
  return done;
}

struct packet *packet_alloc_copy(struct mempool *pool, const void *source, u32 length, const char *file, u32 line) {
  if (length > PACKET_MAX) {
    errno = EMSGSIZE;
    return nullptr;
  }
  // This cannot wrap, as packet_pool_new refuses buffers smaller than headroom plus tailroom.
  u32 most = pool->_bufsize - pool->_headroom - pool->_tailroom;
  // With no room for data the loop below would add empty fragments and never reach length.
  if (most == 0 && length > 0) {
    errno = ENOBUFS;
    return nullptr;
  }
  struct packet *p = packet_alloc(pool, std::min(length, most), file, line);
  if (!p)
    return nullptr;
  // With 2000 usable bytes per buffer, a length of 4500 becomes fragments of 2000, 2000 and 500.
  while (p->length < length) {
    struct packet *f = packet_alloc(pool, std::min(length - p->length, most), file, line);
    if (!f) {
      int error = errno;
      packet_free(p, file, line);
      errno = error;
      return nullptr;
    }
    // This cannot fail: length is at most 65535 and each fragment adds at least one byte, so both
    // totals fit.
    packet_append(p, f);
  }
  packet_range_copy(p, 0, length, const_cast<void *>(source), PACKET_COPY_IN);
  return p;
}

struct packet *packet_copy_single(const struct packet *f, const char *file, u32 line) {
  struct packet *copy = packet_alloc(f->pool, 0, file, line);
  if (!copy)
    return nullptr;
  u32 n = f->_fragsize;
  // The copy starts behind the pool's headroom and moves into it if the data needs the space. With
  // a 2048-byte buffer and headroom 32 there are 2016 bytes; a fragment of 2030 takes 14 from the
  // headroom and leaves 18.
  if (n > copy->_tailroom) {
    u32 extra = n - copy->_tailroom;
    if (extra > packet_headroom(copy)) {
      // A wrapped fragment larger than the pool's buffers.
      packet_free(copy, file, line);
      errno = EMSGSIZE;
      return nullptr;
    }
    copy->data -= extra;
    copy->_tailroom = static_cast<u16>(copy->_tailroom + extra);
  }
  memcpy(copy->data, f->data, n);
  copy->_fragsize = static_cast<u16>(n);
  copy->_tailroom = static_cast<u16>(copy->_tailroom - n);
  copy->length = static_cast<u16>(n);
  memcpy(copy->control, f->control, sizeof copy->control);
  copy->flags = static_cast<u16>(f->flags & ~1u);
  copy->dscp = f->dscp;
  copy->flags2 = f->flags2;
  return copy;
}

struct packet *packet_copy(const struct packet *p, const char *file, u32 line) {
  struct packet *copy = packet_copy_single(p, file, line);
  if (!copy)
    return nullptr;
  // The copy has the same fragment boundaries as p.
  for (struct packet *f = packet_next(p, p); f; f = packet_next(p, f)) {
    struct packet *c = packet_copy_single(f, file, line);
    if (!c || packet_append(copy, c) < 0) {
      // Fragments of earlier rounds already belong to copy and go with it; a c that could not be
      // appended is still separate.
      int error = errno;
      packet_free(c, file, line);
      packet_free(copy, file, line);
      errno = error;
      return nullptr;
    }
  }
  return copy;
}

// Fill a one-fragment packet from p's bytes at offset, up to its tailroom;
// the bytes taken.
static u32 packet_fill(struct packet *frag, const struct packet *p, u32 offset, u32 remaining) {
  // frag->length is updated as its own total, so frag must not have been joined to others yet.
  u32 bytes = std::min<u32>(remaining, frag->_tailroom);
  packet_read(p, offset, bytes, frag->data + frag->_fragsize);
  frag->_fragsize = static_cast<u16>(frag->_fragsize + bytes);
  frag->_tailroom = static_cast<u16>(frag->_tailroom - bytes);
  frag->length = static_cast<u16>(frag->length + bytes);
  return bytes;
}

// An empty fragment whose data starts at its buffer start.
static struct packet *packet_alloc_bare(struct mempool *pool, const char *file, u32 line) {
  struct packet *f = packet_alloc(pool, 0, file, line);
  if (f) {
    // Later fragments need no space for headers in front, so the headroom is turned into room for
    // data.
    f->_tailroom = static_cast<u16>(f->_tailroom + packet_headroom(f));
    f->data = f->buffer;
  }
  return f;
}

struct packet *packet_select__(const struct packet *p, u32 offset, u32 length, const char *file, u32 line) {
  if (offset >= p->length || length == 0) {
    errno = EINVAL;
    return nullptr;
  }
  // A range that reaches past the end is shortened to what p has; only one that starts there is an
  // error.
  u32 wanted = std::min<u32>(length, p->length - offset);
  struct mempool *pool = p->pool;
  struct packet *result = packet_alloc(pool, 0, file, line);
  if (!result)
    return nullptr;
  u32 done = packet_fill(result, p, offset, wanted);
  while (done < wanted) {
    struct packet *f = packet_alloc_bare(pool, file, line);
    if (!f)
      goto fail;
    done += packet_fill(f, p, offset + done, wanted - done);
    packet_append(result, f);
  }
  // Filling uses up the pool's tailroom. With 2048-byte buffers, headroom 32 and tailroom 16, a
  // range of 4060 bytes splits into 2016 and 2044 and leaves 4 free. An empty fragment is then
  // added, and balancing moves 16 bytes into it.
  if (result->fragcount > 1 && packet_tailroom(result) < pool->_tailroom) {
    struct packet *empty = packet_alloc_bare(pool, file, line);
    if (!empty)
      goto fail;
    packet_append(result, empty);
    packet_balance_tail(result);
  }
  memcpy(result->control, p->control, sizeof result->control);
  return result;
fail:
  int error = errno;
  packet_free(result, file, line);
  errno = error;
  return nullptr;
}

// Drop the ring's reference to fragments that left a packet.
static void packet_drop_fragments(struct list *gone, const char *file, u32 line) {
  while (!list_isempty(gone)) {
    struct packet *f = list_entry(list_pop_head(gone), struct packet, frags);
    f->length = f->_fragsize;
    f->fragcount = 1;
    if (--f->_refcount == 0)
      packet_free__(f, file, line);
  }
}

void packet_cut__(struct packet *p, u32 length) {
  if (length >= p->length)
    return;
  struct list gone;
  list_init(&gone);
  // The position in the packet where fragment f begins.
  u32 start = p->_fragsize;
  for (struct packet *f = packet_next(p, p); f;) {
    struct packet *next = packet_next(p, f);
    // Fragments that start at or after the cut leave whole. Cutting three fragments of 100 bytes
    // to 150 removes the third, which starts at 200, and the 50 bytes still too many come off the
    // second below.
    if (start >= length) {
      list_remove(&f->frags);
      list_insert_tail(&gone, &f->frags);
      p->fragcount--;
      p->length = static_cast<u16>(p->length - f->_fragsize);
    } else {
      start += f->_fragsize;
    }
    f = next;
  }
  // p->length has already lost the removed fragments, so the excess lies in the last remaining
  // one. The first fragment stays even for a length of 0.
  u32 excess = p->length > length ? p->length - length : 0;
  struct packet *last = packet_last(p);
  assert(excess <= packet_tailsize(p));
  last->_fragsize = static_cast<u16>(last->_fragsize - excess);
  last->_tailroom = static_cast<u16>(last->_tailroom + excess);
  p->length = static_cast<u16>(p->length - excess);
  packet_drop_fragments(&gone, __FILE__, __LINE__);
}

void packet_balance_tail(struct packet *p) {
  if (p->fragcount < 2)
    return;
  struct packet *last = packet_last(p);
  // The last fragment should hold at least this many data bytes in one piece. If it has 4 and 16
  // are wanted, the last 12 bytes of the fragment before it move over; the packet's total does not
  // change.
  u32 want = p->pool->_tailroom;
  if (last->_fragsize >= want)
    return;
  struct packet *prev = last->frags._prev == &p->frags ? p : list_entry(last->frags._prev, struct packet, frags);
  // A wrapped last buffer may have less room than the missing bytes.
  u32 bytes = std::min<u32>({want - last->_fragsize, prev->_fragsize, last->_tailroom});
  if (bytes == 0)
    return;
  // The present bytes have to move up before the borrowed ones are written in front of them, and
  // the two places may overlap.
  memmove(last->data + bytes, last->data, last->_fragsize);
  memcpy(last->data, prev->data + prev->_fragsize - bytes, bytes);
  last->_fragsize = static_cast<u16>(last->_fragsize + bytes);
  last->_tailroom = static_cast<u16>(last->_tailroom - bytes);
  prev->_fragsize = static_cast<u16>(prev->_fragsize - bytes);
  prev->_tailroom = static_cast<u16>(prev->_tailroom + bytes);
}

void packet_normalize__(struct packet *p, int headroom, int tailroom, const char *file, u32 line) {
  struct mempool *pool = p->pool;
  // A negative or too large request means the pool's own value. Signed 64-bit values let spare
  // below go negative.
  s64 h = headroom < 0 || static_cast<u32>(headroom) > pool->_headroom ? pool->_headroom : headroom;
  s64 t = tailroom < 0 || static_cast<u32>(tailroom) > pool->_tailroom ? pool->_tailroom : tailroom;
  // What a single buffer would have left over. With 2048 bytes, pool headroom 32 and h and t of 0,
  // a length of 2040 leaves 8 and the data goes to byte 8; a length of 100 leaves 1948, more than
  // the pool's headroom, so the target is 32.
  s64 spare = static_cast<s64>(pool->_bufsize) - p->length - h - t;
  s64 target = spare >= 0 && h + spare <= pool->_headroom ? h + spare : pool->_headroom;
  u32 room = packet_headroom(p);
  // Data only moves towards the buffer's start; a smaller headroom than the target stays as it is.
  if (room > target) {
    memmove(p->buffer + target, p->data, p->_fragsize);
    p->data = p->buffer + target;
    p->_tailroom = static_cast<u16>(p->_tailroom + (room - target));
  }

  // Pull the data forward; emptied fragments are set aside.
  struct list aside;
  list_init(&aside);
  // The fragment being filled. It changes only when the next one keeps some bytes, which means
  // that the present one is full.
  struct packet *dest = p;
  for (struct packet *f = packet_next(p, p); f;) {
    struct packet *next = packet_next(p, f);
    u32 n = std::min<u32>(dest->_tailroom, f->_fragsize);
    if (n) {
      memcpy(dest->data + dest->_fragsize, f->data, n);
      dest->_fragsize = static_cast<u16>(dest->_fragsize + n);
      dest->_tailroom = static_cast<u16>(dest->_tailroom - n);
      f->data += n;
      f->_fragsize = static_cast<u16>(f->_fragsize - n);
    }
    if (f->data != f->buffer) {
      // Measured before data moves back, because the headroom is part of the sum.
      u32 capacity = packet_capacity(f);
      memmove(f->buffer, f->data, f->_fragsize);
      f->data = f->buffer;
      f->_tailroom = static_cast<u16>(capacity - f->_fragsize);
    }
    if (f->_fragsize == 0) {
      list_remove(&f->frags);
      list_insert_tail(&aside, &f->frags);
      p->fragcount--;
    } else {
      dest = f;
    }
    f = next;
  }
  // One emptied fragment is put back when the tail is too short, and balancing can then move bytes
  // into it. Emptied fragments hold no bytes, so p->length stays right either way.
  if (!list_isempty(&aside) && packet_tailroom(p) < t) {
    struct list *empty = list_pop_head(&aside);
    list_insert_tail(&p->frags, empty);
    p->fragcount++;
  }
  packet_balance_tail(p);
  packet_drop_fragments(&aside, file, line);
}

int packet_compare(const struct packet *p, const struct packet *q) {
  const struct packet *a = p, *b = q;
  u32 at = 0, bt = 0;
  // Only p's bytes decide: a q that begins with all of p and goes on compares as equal.
  u32 remaining = p->length;
  while (remaining) {
    // A loop and not a single test, since empty fragments may follow one another.
    while (a && at >= a->_fragsize) {
      a = packet_next(p, a);
      at = 0;
    }
    while (b && bt >= b->_fragsize) {
      b = packet_next(q, b);
      bt = 0;
    }
    if (!a)
      return 0;
    if (!b)
      return 1;  // q is shorter: p is the greater
    // The longest run that is contiguous on both sides: fragments of 10 and 20 against 15 and 15
    // are compared in runs of 10, 5 and 15.
    u32 n = std::min({a->_fragsize - at, b->_fragsize - bt, remaining});
    int c = memcmp(a->data + at, b->data + bt, n);
    if (c)
      return c;
    at += n;
    bt += n;
    remaining -= n;
  }
  return 0;
}

// DSCP to priority; values not listed give 0.
static constexpr auto dscp_priority = [] {
  // There is an entry for each six-bit value, so an index made by shifting an 8-bit field right by
  // 2 stays inside the table.
  std::array<u8, 64> table{};
  table[8] = 1;
  table[18] = table[20] = table[22] = 3;
  for (u32 dscp = 24; dscp <= 38; dscp += 2)
    table[dscp] = 4;
  table[40] = 5;
  table[44] = table[46] = 6;
  table[48] = table[56] = 7;
  return table;
}();

static void packet_set_class(struct packet *p, u32 priority, u32 dscp) {
  packet_set_priority(p, priority);
  p->dscp = static_cast<u8>(dscp);
}

void packet_classify_dot11(struct packet *p, u32 offset) {
  // Only the first fragment is examined. A header that continues in the next one counts as too
  // short and gets class 0.
  u64 have = p->_fragsize;
  if (have < static_cast<u64>(offset) + 2) {
    packet_set_class(p, 0, 0);
    return;
  }
  const u8 *h = p->data + offset;
  // The frame control field is little-endian. The bytes 0x88 0x01 give 0x0188: type 2 with the QoS
  // bit 0x0080 and one DS bit, so the QoS field is at byte 24.
  u16 fc = static_cast<u16>(h[0] | h[1] << 8);
  u32 type = (fc >> 2) & 3;
  // Management and control frames get the highest priority.
  if (type == 0 || type == 1) {
    packet_set_class(p, 7, 56);
    return;
  }
  if (type == 2 && (fc & 0x0080)) {
    // The QoS control field follows address 4 when both DS bits are set.
    u32 qos = (fc & 0x0300) == 0x0300 ? 30 : 24;
    if (have >= static_cast<u64>(offset) + qos + 2) {
      // The low three bits are the user priority, and the DSCP is the matching class selector: 5
      // becomes 40.
      u32 tid = h[qos] & 7;
      packet_set_class(p, tid, tid * 8);
      return;
    }
  }
  packet_set_class(p, 0, 0);
}

void packet_classify_ether(struct packet *p, u32 offset) {
  u64 have = p->_fragsize;
  // In 64 bits, so that the length checks cannot wrap for a large offset.
  u64 at = offset;
  if (have < at + 14) {
    packet_set_class(p, 0, 0);
    return;
  }
  const u8 *h = p->data + offset;
  u16 type = static_cast<u16>(h[12] << 8 | h[13]);
  u32 dscp;
  switch (type) {
    case 0x0800:
      // 14 bytes of Ethernet header and 20 of IPv4 must be present; a shorter packet falls through
      // to class 0.
      if (have < at + 34)
        break;
      // The DSCP is the upper six bits of the byte: 0xb8 gives 46, which the table maps to
      // priority 6.
      dscp = h[15] >> 2;
      packet_set_class(p, dscp_priority[dscp], dscp);
      return;
    case 0x86dd:
      if (have < at + 54)
        break;
      // The traffic class straddles two bytes, after the 4-bit version. The bytes 0x6b 0x80 give
      // 0xb8 and so DSCP 46.
      dscp = (((h[14] & 0x0f) << 4) | (h[15] >> 4)) >> 2;
      packet_set_class(p, dscp_priority[dscp], dscp);
      return;
    // ARP, EAPOL and 0x890d frames get the class that packet_classify_dot11 gives to management
    // and control frames.
    case 0x0806:
    case 0x888e:
    case 0x890d:
      packet_set_class(p, 7, 56);
      return;
    default:
      break;
  }
  packet_set_class(p, 0, 0);
}

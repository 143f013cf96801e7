// Reference-counted packet buffers: a chain of fixed-size buffers (fragments)
// from a packet pool, with room kept in front of and behind the data so that
// headers and trailers are added in place, a 40-byte control block for the
// module that carries the packet, a priority and a DSCP value, and an origin
// that says whose memory the buffer is. A buffer of another owner (a fabric
// peer, an AF_XDP area) carries a release callback that gives it back.
//
// Edits never reach past a fragment: the push, pull, put and trim helpers
// refuse a length beyond the room or the data with -1 and errno, so that a
// length read from a received packet cannot corrupt memory.
#pragma once

#include <cassert>
#include <cerrno>

#include "basetypes.h"
#include "list.h"
#include "mempool.h"

// struct packet_pool_config flags.
constexpr u32 PACKET_POOL_SHARED = 0x01;  // buffers in a separate shared buffer pool

// What to build; NULL stands for {2048, 32, 16, 256, 0, 0}.
struct packet_pool_config {
  u32 buffer_size;   // bytes per buffer
  u32 headroom;      // bytes kept free in front of the data of a new packet
  u32 tailroom;      // bytes that must stay free behind it; also the data the
                     // last fragment of a compacted packet is made to hold
  u32 header_count;  // packet headers the first block is sized for
  u32 buffer_count;  // buffers in the shared buffer pool
  u32 flags;         // PACKET_POOL_*
};

// Gives a buffer of another owner back when its packet is released.
typedef void (*packet_release_fn)(void *buffer, void *argument);

// packet origins besides fabric port + 1.
constexpr u16 PACKET_ORIGIN_LOCAL = 0;         // this process's own pool
constexpr u16 PACKET_ORIGIN_FOREIGN = 0xffff;  // any other owner

// Priority 0-7 in bits 1-3 of the flags; the other bits belong to the
// carrying modules.
constexpr u16 PACKET_PRIORITY_SHIFT = 1;
constexpr u16 PACKET_PRIORITY_MASK = 0x000e;

// One fragment; the first fragment is the packet itself.
struct packet {
  u8 *data;                    // first data byte of this fragment
  alignas(8) u8 control[40];   // for the carrying module; zeroed by the allocators
  u16 length;                  // data bytes of the whole packet (first fragment)
  u16 flags;                   // bits 1-3 priority; other bits for the carrying modules
  u8 dscp;                     // DSCP (0-63) found by classification
  u8 flags2;                   // second flag byte for the carrying modules
  u16 origin;                  // PACKET_ORIGIN_LOCAL, fabric port + 1, PACKET_ORIGIN_FOREIGN
  void *release_arg;           // argument of the release function
  packet_release_fn release;   // gives the buffer back; NULL for pool buffers
  struct mempool *pool;        // the packet pool the header came from
  struct list queue;           // link by which queues hold the packet
  struct list frags;           // first fragment: ring of the further fragments; else its link in it
  u16 fragcount;               // fragments including the first (first fragment)
  u16 _fragsize;               // data bytes in this fragment
  u16 _tailroom;               // free bytes behind this fragment's data
  u16 _refcount;
  u8 *buffer;                  // start of this fragment's buffer
};
static_assert(sizeof(struct packet) == 128);
static_assert(offsetof(struct packet, control) == 8);
static_assert(offsetof(struct packet, length) == 48);

// Pool: a struct mempool of packet headers, destroyed with mempool_delete.
struct mempool *packet_pool_new(const struct packet_pool_config *config, const char *file = __builtin_FILE(),
                                u32 line = __builtin_LINE());
static inline u32 packet_pool_bufsize(const struct mempool *pool) { return pool->_bufsize; }
static inline u32 packet_pool_headroom(const struct mempool *pool) { return pool->_headroom; }
static inline u32 packet_pool_tailroom(const struct mempool *pool) { return pool->_tailroom; }

// Fragments.
static inline struct packet *packet_last(const struct packet *p) {
  if (p->frags._prev == &p->frags)
    return const_cast<struct packet *>(p);
  return list_entry(p->frags._prev, struct packet, frags);
}
// The fragment after f in packet p, or NULL.
static inline struct packet *packet_next(const struct packet *p, const struct packet *f) {
  const struct list *next = f == p ? p->frags._next : f->frags._next;
  if (next == &p->frags)
    return nullptr;
  return list_entry(const_cast<struct list *>(next), struct packet, frags);
}
// Every fragment of a packet, the first one first.
#define packet_foreach_fragment(frag, p) for (auto *frag = (p); frag; frag = packet_next((p), frag))

static inline u32 packet_headroom(const struct packet *p) { return static_cast<u32>(p->data - p->buffer); }
static inline u32 packet_headsize(const struct packet *p) { return p->_fragsize; }
static inline u32 packet_tailroom(const struct packet *p) { return packet_last(p)->_tailroom; }
static inline u32 packet_tailsize(const struct packet *p) { return packet_last(p)->_fragsize; }
static inline u32 packet_fragsize(const struct packet *f) { return f->_fragsize; }
static inline u16 packet_origin(const struct packet *p) { return p->origin; }

static inline u32 packet_priority(const struct packet *p) {
  return (p->flags & PACKET_PRIORITY_MASK) >> PACKET_PRIORITY_SHIFT;
}
static inline void packet_set_priority(struct packet *p, u32 priority) {
  p->flags = static_cast<u16>((p->flags & ~PACKET_PRIORITY_MASK) | ((priority << PACKET_PRIORITY_SHIFT) & PACKET_PRIORITY_MASK));
}

// Grow the packet by n bytes in front of the first fragment: 0, or -1 with
// ENOBUFS when the headroom is smaller (nothing changes).
static inline int packet_push(struct packet *p, size_t n) {
  if (unlikely(n > packet_headroom(p) || p->length + n > 0xffff)) {
    errno = ENOBUFS;
    return -1;
  }
  p->data -= n;
  p->_fragsize = static_cast<u16>(p->_fragsize + n);
  p->length = static_cast<u16>(p->length + n);
  return 0;
}

// Remove n bytes from the front of the first fragment: 0, or -1 with EINVAL
// when it holds fewer (nothing changes).
static inline int packet_pull(struct packet *p, size_t n) {
  if (unlikely(n > packet_headsize(p))) {
    errno = EINVAL;
    return -1;
  }
  p->data += n;
  p->_fragsize = static_cast<u16>(p->_fragsize - n);
  p->length = static_cast<u16>(p->length - n);
  return 0;
}

// Add n bytes at the end of the last fragment: 0, or -1 with ENOBUFS when its
// tailroom is smaller.
static inline int packet_put(struct packet *p, size_t n) {
  struct packet *last = packet_last(p);
  if (unlikely(n > last->_tailroom || p->length + n > 0xffff)) {
    errno = ENOBUFS;
    return -1;
  }
  last->_fragsize = static_cast<u16>(last->_fragsize + n);
  last->_tailroom = static_cast<u16>(last->_tailroom - n);
  p->length = static_cast<u16>(p->length + n);
  return 0;
}

// Remove n bytes from the end of the last fragment: 0, or -1 with EINVAL when
// it holds fewer.
static inline int packet_trim(struct packet *p, size_t n) {
  struct packet *last = packet_last(p);
  if (unlikely(n > last->_fragsize)) {
    errno = EINVAL;
    return -1;
  }
  last->_fragsize = static_cast<u16>(last->_fragsize - n);
  last->_tailroom = static_cast<u16>(last->_tailroom + n);
  p->length = static_cast<u16>(p->length - n);
  return 0;
}

static inline void packet_retain(struct packet *p) { p->_refcount++; }

// Release every fragment and buffer of a packet whose last reference went.
void packet_free__(struct packet *p, const char *file, u32 line);

// Drop one reference; NULL is ignored.
static inline void packet_free(struct packet *packet, const char *file = __builtin_FILE(),
                               u32 line = __builtin_LINE()) {
  assert(!((packet) && (packet)->_refcount == 0));
  if (packet && --packet->_refcount == 0)
    packet_free__(packet, file, line);
}

// Release every packet on a queue list (linked by their queue links).
void packet_free_list(struct list *list, const char *file = __builtin_FILE(), u32 line = __builtin_LINE());

// A one-fragment packet of length bytes, or NULL (ENOBUFS when length plus
// the pool's headroom and tailroom exceeds a buffer, or the pool's ENOMEM).
struct packet *packet_alloc(struct mempool *pool, u32 length, const char *file = __builtin_FILE(),
                            u32 line = __builtin_LINE());

// A one-fragment packet around an existing buffer, or NULL (EINVAL when
// headroom + length exceeds the buffer size). A buffer inside the pool's own
// buffer pool gets origin 0 and that pool's buffer size; origin 0 for any other
// buffer stands for PACKET_ORIGIN_FOREIGN.
struct packet *packet_wrap(struct mempool *pool, void *buffer, u32 size, u32 headroom, u32 length, u16 origin,
                           packet_release_fn release, void *argument, const char *file = __builtin_FILE(),
                           u32 line = __builtin_LINE());

// A packet of length bytes copied from source, in as many fragments as needed.
struct packet *packet_alloc_copy(struct mempool *pool, const void *source, u32 length,
                                 const char *file = __builtin_FILE(), u32 line = __builtin_LINE());

// A new one-fragment packet with a copy of the data of fragment f, or NULL
// (EMSGSIZE when the fragment does not fit a buffer of its pool).
struct packet *packet_copy_single(const struct packet *f, const char *file = __builtin_FILE(),
                                  u32 line = __builtin_LINE());
// A deep copy, fragment by fragment, or NULL.
struct packet *packet_copy(const struct packet *p, const char *file = __builtin_FILE(), u32 line = __builtin_LINE());

// A new packet with a copy of bytes offset to offset + length - 1 (cut at the
// end of p), or NULL (EINVAL for an empty range).
struct packet *packet_select__(const struct packet *p, u32 offset, u32 length, const char *file, u32 line);
static inline struct packet *packet_select(const struct packet *p, u32 offset, u32 length,
                                           const char *file = __builtin_FILE(), u32 line = __builtin_LINE()) {
  return packet_select__(p, offset, length, file, line);
}

// Truncate p to at most length bytes; whole fragments beyond go.
void packet_cut__(struct packet *p, u32 length);
static inline void packet_cut(struct packet *p, u32 length) {
  if (length < p->length)
    packet_cut__(p, length);
}

// Compact a packet of several fragments, pulling data forward into as few
// buffers as it fits; -1 for headroom or tailroom means the pool's value.
void packet_normalize__(struct packet *p, int headroom, int tailroom, const char *file, u32 line);
static inline void packet_normalize(struct packet *p, int headroom = -1, int tailroom = -1,
                                    const char *file = __builtin_FILE(), u32 line = __builtin_LINE()) {
  if (p->fragcount > 1)
    packet_normalize__(p, headroom, tailroom, file, line);
}

// Make the last fragment hold at least the pool's tailroom value in data bytes.
void packet_balance_tail(struct packet *p);

// Append all fragments of q to p; the caller's reference to q now belongs to
// p. 0, or -1 with EMSGSIZE when the joined packet would exceed 65535 bytes
// (q then stays the caller's).
int packet_append(struct packet *p, struct packet *q);

// packet_range_copy modes.
enum packet_copy_mode {
  PACKET_COPY_OUT = 0,  // from the packet into the buffer
  PACKET_COPY_IN = 1,   // from the buffer into the packet
  PACKET_COPY_SET = 2,  // set the bytes to a value passed in place of the buffer
};
// Bytes handled of [offset, offset + length); stops at the end of the packet.
u32 packet_range_copy(struct packet *p, u32 offset, u32 length, void *buffer, int mode);
static inline u32 packet_read(const struct packet *p, u32 offset, u32 length, void *buffer) {
  return packet_range_copy(const_cast<struct packet *>(p), offset, length, buffer, PACKET_COPY_OUT);
}

// 0 when the first length bytes of p equal those of q; else the difference
// of the first unequal bytes, or 1 when q ends first.
int packet_compare(const struct packet *p, const struct packet *q);

// Set the priority bits and the DSCP byte from an 802.11 or an Ethernet frame
// at offset in the first fragment.
void packet_classify_dot11(struct packet *p, u32 offset);
void packet_classify_ether(struct packet *p, u32 offset);

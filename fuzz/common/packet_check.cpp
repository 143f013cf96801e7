/*
 * Builds packets for the targets from raw bytes and aborts when a packet's bookkeeping disagrees
 * with its fragments. Bytes that fit one pool buffer can be placed nearer the buffer's start;
 * larger input goes to the pool's copying allocator. The checker walks the ring once, summing as
 * it goes, and compares the totals last.
 */
#include "fuzz/common/packet_check.h"

#include <cstring>

#include "fuzz/common/report.h"

namespace pvfuzz {

struct packet *make_packet(struct mempool *pool, std::span<const u8> bytes, u32 take) {
  u32 most = packet_pool_bufsize(pool) - packet_pool_headroom(pool) - packet_pool_tailroom(pool);
  if (take == 0 || bytes.size() > most)
    return packet_alloc_copy(pool, bytes.data(), static_cast<u32>(bytes.size()));
  if (take > packet_pool_headroom(pool))
    take = packet_pool_headroom(pool);
  struct packet *p = packet_alloc(pool, static_cast<u32>(bytes.size()));
  if (!p)
    return nullptr;
  // Take head room by growing in front, then give the same back at the end.
  packet_push(p, take);
  if (!bytes.empty())
    memcpy(p->data, bytes.data(), bytes.size());
  // With 100 bytes and take 32, the push made the length 132; dropping the last 32 leaves the 100
  // copied bytes, starting 32 bytes earlier.
  packet_trim(p, take);
  return p;
}

void check_packet(const struct packet *p, const char *what) {
  if (!p)
    return;
  u32 total = 0;
  u32 count = 0;
  const u32 bufsize = packet_pool_bufsize(p->pool);
  packet_foreach_fragment(f, p) {
    count++;
    if (count > 0xffff)
      fail("%s: the fragment ring does not end", what);
    total += f->_fragsize;
    if (f->origin == PACKET_ORIGIN_LOCAL && !f->release) {
      // Tested before the cast below, where a negative offset would wrap to a huge value.
      if (f->data < f->buffer)
        fail("%s: fragment data starts %td bytes before its buffer", what, f->buffer - f->data);
      u64 end = static_cast<u64>(f->data - f->buffer) + f->_fragsize + f->_tailroom;
      if (end > bufsize)
        fail("%s: fragment of %u bytes with %u bytes tail room ends %llu bytes past its buffer of %u", what,
             f->_fragsize, f->_tailroom, static_cast<unsigned long long>(end - bufsize), bufsize);
    }
  }
  if (total != p->length)
    fail("%s: packet length %u, fragments hold %u", what, p->length, total);
  if (count != p->fragcount)
    fail("%s: fragment count %u, the ring holds %u", what, p->fragcount, count);
}

}  // namespace pvfuzz

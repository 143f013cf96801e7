// The fabric rings as a peer process writes them: descriptors on the ring
// towards this port and entries on the return ring, read by the real ring
// code between two handles of one process joined directly, mixed with real
// sends. Port 0 forges descriptors towards port 1 and port 1 forges return
// entries towards port 0, both through the publish path; port 0 also writes
// the index words it owns and any ring slot directly, as a hostile process
// would. A forger may lose its own buffers (it overwrote its own ring), never
// the other side's: once the rings are drained, port 1's buffers are all
// home, and port 0's too when nothing was forged. Every poll does work
// bounded by the ring size; a port that stays open keeps cached indices that
// a ring can have, and one found faulty is closed by the end of the poll.
//
// Input: a sequence of steps, each an opcode byte and its arguments:
//   0: a descriptor (channel, buffer, extent: 3 big-endian u32) from port 0
//   1: a return entry (big-endian u32) from port 1 for port 0
//   2: a real send of a packet of 1 + (byte % 8) fragments from port 0
//   3: one poll of both ports, port 0 first when (byte / 6) is even, else
//      port 1 first (which then sees words that port 0 would restore)
//   4: an index word that port 0 owns (selector byte: bits 0-1 which word,
//      bit 2 relative), then a big-endian u32: the value, or a signed
//      offset from the word's present value
//   5: a raw slot (selector byte: bit 0 return ring, else descriptor ring;
//      the slot number), then 3 big-endian u32 (a return slot takes the
//      first) written at that slot of the ring port 0 writes
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fabric/fabric.h"
#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"

namespace {

constexpr u32 BUFSIZE = 256;
constexpr u32 BUFCOUNT = 64;
constexpr u32 SLOTS = 16;

struct end {
  struct sched *sched = nullptr;
  struct mempool *pool = nullptr;
  struct fabric *fab = nullptr;
  std::vector<struct packet *> got;
};

void collect(void *object, struct packet *packet, u32) {
  auto *e = static_cast<end *>(object);
  packet_retain(packet);
  e->got.push_back(packet);
}

void quiet(int, const char *, int, const char *, ...) {}

void build(end *ends) {
  struct fabric_config c = {};
  c.slots = SLOTS;
  c.batch = 32;
  c.ports = 2;
  for (u32 i = 0; i < 2; i++) {
    struct packet_pool_config pc = {BUFSIZE, 32, 0, 128, BUFCOUNT, PACKET_POOL_SHARED};
    ends[i].sched = sched_new();
    ends[i].pool = packet_pool_new(&pc);
    ends[i].fab = ends[i].pool ? fabric_create_local(ends[i].sched, ends[i].pool, &c, i) : nullptr;
    if (!ends[i].fab || fabric_socket_open(ends[i].fab, 7, 4, collect, &ends[i], nullptr, 0) < 0)
      pvfuzz::fail("fabric set-up failed");
  }
  if (fabric_join_local(ends[0].fab, ends[1].fab) < 0)
    pvfuzz::fail("fabric join failed");
}

// A view's cached index must be one its ring can have: for a consumer at
// most a ring ahead of what it read, for a producer at most a ring behind
// what it wrote.
void check_views(const struct fabric_port *p, u32 port) {
  if (!p->fab)
    return;
  if (p->recv_desc.entries && p->recv_desc.cached - p->recv_desc.local > SLOTS)
    pvfuzz::fail("port %u: descriptor producer cached beyond the ring", port);
  if (p->send_ret.entries && p->send_ret.cached - p->send_ret.local > SLOTS)
    pvfuzz::fail("port %u: return producer cached beyond the ring", port);
  if (p->send_desc.entries && p->send_desc.local - p->send_desc.cached > SLOTS)
    pvfuzz::fail("port %u: descriptor consumer cached beyond the ring", port);
  if (p->recv_ret.entries && p->recv_ret.local - p->recv_ret.cached > SLOTS)
    pvfuzz::fail("port %u: return consumer cached beyond the ring", port);
  if (p->faulty)
    pvfuzz::fail("port %u: a faulty peer left open", port);
}

// One poll of both ports: bounded work whatever the index words say.
void poll_both(end *ends, u32 first = 0) {
  for (u32 k = 0; k < 2; k++) {
    u32 i = k ^ first;
    const struct fabric_port *p = &ends[i].fab->ports[1 - i];
    u32 descs = p->counters[FABRIC_RX_DESCS], bad = ends[i].fab->bad_returns;
    fabric_poll_port(ends[i].fab, 1 - i);
    // A walk reads what its view had cached (at most a ring) and, after one
    // refresh, at most a ring more: the words do not move during a poll.
    if (ends[i].fab->bad_returns - bad > 2 * SLOTS)
      pvfuzz::fail("port %u: %u bad returns in one poll", i, ends[i].fab->bad_returns - bad);
    if (p->fab && p->counters[FABRIC_RX_DESCS] - descs > 2 * SLOTS)
      pvfuzz::fail("port %u: %u descriptors read in one poll", i, p->counters[FABRIC_RX_DESCS] - descs);
    check_views(p, i);
  }
}

void drain(end *ends) {
  for (int round = 0; round < 8; round++) {
    for (u32 i = 0; i < 2; i++) {
      for (auto *p : ends[i].got)
        packet_free(p);
      ends[i].got.clear();
    }
    for (int k = 0; k < 4; k++)
      poll_both(ends);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  log_output = quiet;
  end ends[2];
  build(ends);
  pvfuzz::Input in(data, size);
  bool forged = false;
  for (int steps = 0; !in.empty() && steps < 256; steps++) {
    u8 op = in.u8v();
    switch (op % 6) {
      case 0: {
        struct fabric_ring *r = &ends[0].fab->ports[1].send_desc;
        struct fabric_desc d = {in.u32v(), in.u32v(), in.u32v()};
        if (!r->entries)
          break;  // port 0 closed its rings with port 1
        reinterpret_cast<struct fabric_desc *>(r->entries)[r->local & r->mask] = d;
        r->local++;
        forged = true;
        break;
      }
      case 1: {
        struct fabric_ring *r = &ends[1].fab->ports[0].recv_ret;
        u32 index = in.u32v();
        if (!r->entries)
          break;
        reinterpret_cast<u32 *>(r->entries)[r->local & r->mask] = index;
        r->local++;
        forged = true;
        break;
      }
      case 2: {
        const u32 fragments = 1 + in.u8v() % 8;
        struct packet *p = nullptr;
        for (u32 i = 0; i < fragments; i++) {
          struct packet *f = packet_alloc(ends[0].pool, 40);
          if (!f)
            break;
          if (!p)
            p = f;
          else if (packet_append(p, f) < 0)
            packet_free(f);
        }
        if (p) {
          fabric_send(ends[0].fab, p, 1, 7, 4);
          packet_free(p);
        }
        break;
      }
      case 3:
        poll_both(ends, (op / 6) & 1);
        break;
      case 4: {
        // Port 0's own words, through its views of the two ring objects.
        struct fabric_port *p = &ends[0].fab->ports[1];
        u8 which = in.u8v();
        u32 value = in.u32v();
        u32 *words[4] = {p->send_desc.producer, p->send_ret.consumer, p->recv_desc.consumer, p->recv_ret.producer};
        u32 *word = words[which & 3];
        if (!p->fab || !word)
          break;
        if (which & 4)
          value += __atomic_load_n(word, __ATOMIC_SEQ_CST);
        __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
        forged = true;
        break;
      }
      default: {
        struct fabric_port *p = &ends[0].fab->ports[1];
        u8 which = in.u8v();
        struct fabric_desc d = {in.u32v(), in.u32v(), in.u32v()};
        if (!p->fab)
          break;
        u32 slot = (which >> 1) & (SLOTS - 1);
        if (which & 1) {
          if (p->recv_ret.entries)
            reinterpret_cast<u32 *>(p->recv_ret.entries)[slot] = d.channel;
        } else if (p->send_desc.entries) {
          reinterpret_cast<struct fabric_desc *>(p->send_desc.entries)[slot] = d;
        }
        forged = true;
        break;
      }
    }
  }
  drain(ends);
  for (u32 i = forged ? 1 : 0; i < 2; i++) {
    const u32 used = mempool_used(mempool_getbuffers(ends[i].pool));
    if (used != 0)
      pvfuzz::fail("port %u: %u buffers left in use", i, used);
  }
  // Closing the ports settles the references a forger kept away from home,
  // as when a peer dies holding buffers, and unmaps every pool of the other
  // port: no packet wraps one any more. The release then frees each handle.
  fabric_close_port(ends[0].fab, 1);
  fabric_close_port(ends[1].fab, 0);
  for (u32 i = 0; i < 2; i++) {
    fabric_socket_close(ends[i].fab, 7, 4);
    if (ends[i].fab->nretired != 0)
      pvfuzz::fail("port %u: %u closed pools still mapped", i, ends[i].fab->nretired);
    if (ends[i].fab->refcount != 1)
      pvfuzz::fail("port %u: %u references left after its ports closed", i, ends[i].fab->refcount);
    fabric_release(ends[i].fab);
  }
  for (u32 i = 0; i < 2; i++) {
    mempool_delete(ends[i].pool);
    sched_delete(ends[i].sched);
  }
  return 0;
}

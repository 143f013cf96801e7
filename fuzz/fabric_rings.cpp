// The fabric rings as a peer process writes them: descriptors on the ring
// towards this port and entries on the return ring, read by the real ring
// code between two handles of one process joined directly, mixed with real
// sends. Port 0 forges descriptors towards port 1 and port 1 forges return
// entries towards port 0; a forger may lose its own buffers (it overwrote
// its own ring), never the other side's: once the rings are drained, port
// 1's buffers are all home, and port 0's too when nothing was forged.
//
// Input: a sequence of steps, each an opcode byte and its arguments:
//   0: a descriptor (channel, buffer, extent: 3 big-endian u32) from port 0
//   1: a return entry (big-endian u32) from port 1 for port 0
//   2: a real send of a packet of 1 + (byte % 8) fragments from port 0
//   3: one poll of both ports
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(PV_ASAN)
#include <sanitizer/lsan_interface.h>
#define PV_LSAN_IGNORE(p) __lsan_ignore_object(p)
#else
#define PV_LSAN_IGNORE(p) ((void)(p))
#endif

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

void poll_both(end *ends) {
  fabric_poll_port(ends[0].fab, 1);
  fabric_poll_port(ends[1].fab, 0);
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
    switch (in.u8v() % 4) {
      case 0: {
        struct fabric_ring *r = &ends[0].fab->ports[1].send_desc;
        struct fabric_desc d = {in.u32v(), in.u32v(), in.u32v()};
        reinterpret_cast<struct fabric_desc *>(r->entries)[r->local & r->mask] = d;
        r->local++;
        forged = true;
        break;
      }
      case 1: {
        struct fabric_ring *r = &ends[1].fab->ports[0].recv_ret;
        reinterpret_cast<u32 *>(r->entries)[r->local & r->mask] = in.u32v();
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
      default:
        poll_both(ends);
        break;
    }
  }
  drain(ends);
  for (u32 i = forged ? 1 : 0; i < 2; i++) {
    const u32 used = mempool_used(mempool_getbuffers(ends[i].pool));
    if (used != 0)
      pvfuzz::fail("port %u: %u buffers left in use", i, used);
  }
  // Closing the ports settles the references a forger kept away from home,
  // as when a peer dies holding buffers.
  fabric_close_port(ends[0].fab, 1);
  fabric_close_port(ends[1].fab, 0);
  for (u32 i = 0; i < 2; i++) {
    fabric_socket_close(ends[i].fab, 7, 4);
    // Own buffers a forger never gave back keep the handle (only) alive.
    if (forged)
      PV_LSAN_IGNORE(ends[i].fab);
    fabric_release(ends[i].fab);
  }
  for (u32 i = 0; i < 2; i++) {
    mempool_delete(ends[i].pool);
    sched_delete(ends[i].sched);
  }
  return 0;
}

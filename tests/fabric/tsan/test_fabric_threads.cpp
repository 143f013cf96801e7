// The ring code under ThreadSanitizer: two handles joined directly, each
// driven by a thread of its own, exchange packets of 1 to 40 fragments in
// both directions while their buffers go home on the return rings. The only
// memory the threads share is that of the rings and the two buffer pools.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fabric/fabric.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"

namespace {

struct side {
  struct sched *sched;
  struct mempool *pool;
  struct fabric *fab;
  u64 bytes_ok = 0;
  u64 packets = 0;
  u64 bad = 0;
};

void check(void *object, struct packet *packet, u32) {
  auto *s = static_cast<side *>(object);
  std::vector<u8> bytes(packet->length);
  packet_read(packet, 0, packet->length, bytes.data());
  for (size_t i = 0; i < bytes.size(); i++)
    if (bytes[i] != static_cast<u8>(bytes.size() + i))
      s->bad++;
  s->bytes_ok += bytes.size();
  s->packets++;
}

void run(side *s, u32 peer, std::atomic<int> *done) {
  u32 seed = 1u + peer;
  for (int i = 0; i < 4000; i++) {
    seed = seed * 1103515245u + 12345u;
    u32 k = 1 + (seed >> 8) % 40;
    u32 size = 8 + (seed >> 16) % 64;
    u32 length = k * size;
    struct packet *p = nullptr;
    for (u32 f = 0, at = 0; f < k; f++) {
      struct packet *q = packet_alloc(s->pool, size);
      if (!q)
        break;
      for (u32 b = 0; b < size; b++)
        q->data[b] = static_cast<u8>(length + at + b);
      at += size;
      if (!p)
        p = q;
      else
        packet_append(p, q);
    }
    if (p && p->length == length)
      fabric_send(s->fab, p, peer, 1, 1);
    packet_free(p);
    fabric_poll_port(s->fab, peer);
  }
  done->fetch_add(1);
  // Keep serving until the other side finished too, then drain.
  for (int i = 0; i < 1000000 && done->load() < 2; i++)
    fabric_poll_port(s->fab, peer);
  for (int i = 0; i < 1000; i++)
    fabric_poll_port(s->fab, peer);
}

TEST(FabricThreads, TwoThreadsExchangeAndSettle) {
  side sides[2];
  struct fabric_config c = {};
  c.slots = 64;
  c.batch = 8;
  c.ports = 2;
  for (u32 i = 0; i < 2; i++) {
    struct packet_pool_config pc = {128, 16, 0, 512, 2048, PACKET_POOL_SHARED};
    sides[i].sched = sched_new();
    sides[i].pool = packet_pool_new(&pc);
    ASSERT_NE(sides[i].pool, nullptr);
    sides[i].fab = fabric_create_local(sides[i].sched, sides[i].pool, &c, i);
    ASSERT_NE(sides[i].fab, nullptr);
    ASSERT_EQ(fabric_socket_open(sides[i].fab, 1, 1, check, &sides[i], nullptr, 0), 0);
  }
  ASSERT_EQ(fabric_join_local(sides[0].fab, sides[1].fab), 0);
  std::atomic<int> done{0};
  std::thread a(run, &sides[0], 1u, &done);
  std::thread b(run, &sides[1], 0u, &done);
  a.join();
  b.join();
  // One thread may have stopped draining while the other still sent: with
  // both done, what is still on the rings settles here.
  for (int i = 0; i < 10000; i++) {
    fabric_poll_port(sides[0].fab, 1);
    fabric_poll_port(sides[1].fab, 0);
    if (mempool_used(mempool_getbuffers(sides[0].pool)) == 0 && mempool_used(mempool_getbuffers(sides[1].pool)) == 0)
      break;
  }
  for (auto &s : sides) {
    EXPECT_EQ(s.bad, 0u);
    EXPECT_GT(s.packets, 100u);
    EXPECT_EQ(mempool_used(mempool_getbuffers(s.pool)), 0u);
    EXPECT_EQ(s.fab->refcount, 1u);
  }
  for (auto &s : sides) {
    fabric_release(s.fab);
    mempool_delete(s.pool);
    sched_delete(s.sched);
  }
}

}  // namespace

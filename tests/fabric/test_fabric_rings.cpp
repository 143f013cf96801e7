// Fabric rings between handles of one process, joined directly: sending,
// receipt, the return of buffers and the reference accounting, with the
// receiver run by hand so that full rings and stalls can be made.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "fabric/fabric.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"
#include "tests/common/log_capture.h"

namespace {

constexpr u32 BUFSIZE = 256;
constexpr u32 BUFCOUNT = 256;

struct node {
  struct sched *sched = nullptr;
  struct mempool *pool = nullptr;
  struct fabric *fab = nullptr;
  std::vector<struct packet *> got;  // delivered packets, with a reference each
  std::vector<u32> from;
};

void collect(void *object, struct packet *packet, u32 port) {
  auto *n = static_cast<node *>(object);
  packet_retain(packet);
  n->got.push_back(packet);
  n->from.push_back(port);
}

// nports handles with ports 0..nports-1, every pair joined; channel 7/4 open
// everywhere.
struct Fabric : ::testing::Test {
  std::vector<node> nodes;
  log_output_fn saved = nullptr;
  struct log_config saved_config = {};

  void build(u32 nports, u32 slots, u32 batch = 32, u32 bufcount = BUFCOUNT) {
    saved = log_output;
    saved_config = log_config;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    logged.clear();
    nodes.resize(nports);
    struct fabric_config c = {};
    c.slots = slots;
    c.batch = batch;
    c.ports = nports;
    for (u32 i = 0; i < nports; i++) {
      struct packet_pool_config pc = {BUFSIZE, 32, 0, 512, bufcount, PACKET_POOL_SHARED};
      nodes[i].sched = sched_new();
      nodes[i].pool = packet_pool_new(&pc);
      ASSERT_NE(nodes[i].pool, nullptr);
      nodes[i].fab = fabric_create_local(nodes[i].sched, nodes[i].pool, &c, i);
      ASSERT_NE(nodes[i].fab, nullptr);
      ASSERT_EQ(fabric_socket_open(nodes[i].fab, 7, 4, collect, &nodes[i], nullptr, 0), 0);
    }
    for (u32 i = 0; i < nports; i++)
      for (u32 j = i + 1; j < nports; j++)
        ASSERT_EQ(fabric_join_local(nodes[i].fab, nodes[j].fab), 0);
  }

  void TearDown() override {
    // Packets still on the rings arrive while the rings are drained.
    for (int i = 0; i < 3; i++) {
      for (auto &n : nodes) {
        for (auto *p : n.got)
          packet_free(p);
        n.got.clear();
      }
      quiesce();
    }
    for (auto &n : nodes) {
      fabric_socket_close(n.fab, 7, 4);
      fabric_release(n.fab);
    }
    for (auto &n : nodes) {
      mempool_delete(n.pool);
      sched_delete(n.sched);
    }
    log_output = saved;
    log_config = saved_config;
  }

  // Run every port of every handle until nothing moves (bounded).
  void quiesce() {
    for (int round = 0; round < 16; round++)
      for (auto &n : nodes)
        for (u32 p = 0; p < nodes.size(); p++)
          fabric_poll_port(n.fab, p);
  }

  u32 counter(u32 at, u32 peer, fabric_counter c) { return nodes[at].fab->ports[peer].counters[c]; }

  // A packet of the given fragment sizes from a node's pool; byte i of the
  // data is (seed + i).
  struct packet *make(u32 at, const std::vector<u32> &sizes, u8 seed = 0) {
    struct packet *p = nullptr;
    u32 total = 0;
    for (u32 s : sizes) {
      struct packet *f = packet_alloc(nodes[at].pool, s);
      EXPECT_NE(f, nullptr);
      for (u32 i = 0; i < s; i++)
        f->data[i] = static_cast<u8>(seed + total + i);
      total += s;
      if (!p)
        p = f;
      else
        EXPECT_EQ(packet_append(p, f), 0);
    }
    return p;
  }

  static bool data_ok(const struct packet *p, u32 length, u8 seed = 0) {
    if (p->length != length)
      return false;
    std::vector<u8> bytes(length);
    packet_read(p, 0, length, bytes.data());
    for (u32 i = 0; i < length; i++)
      if (bytes[i] != static_cast<u8>(seed + i))
        return false;
    return true;
  }

  // Every own buffer is home and every reference count is back to 1.
  void expect_settled() {
    for (auto &n : nodes) {
      EXPECT_EQ(mempool_used(mempool_getbuffers(n.pool)), 0u) << "port " << n.fab->port;
      EXPECT_EQ(n.fab->refcount, 1u) << "port " << n.fab->port;
    }
  }
};

TEST_F(Fabric, FullRingDropsTheFifthPacketAndSendsNothingOfIt) {
  build(2, 4);
  for (int i = 0; i < 5; i++) {
    struct packet *p = make(0, {40});
    int rc = fabric_send(nodes[0].fab, p, 1, 7, 4);
    EXPECT_EQ(rc, i < 4 ? 0 : -1) << i;
    if (rc < 0) {
      EXPECT_TRUE(data_ok(p, 40)) << "a refused packet stays unchanged";
    }
    packet_free(p);
  }
  EXPECT_EQ(counter(0, 1, FABRIC_TX_RING_FULL), 1u);
  EXPECT_EQ(counter(0, 1, FABRIC_TX_PACKETS), 4u);
  quiesce();
  ASSERT_EQ(nodes[1].got.size(), 4u);
  for (auto *p : nodes[1].got) {
    EXPECT_TRUE(data_ok(p, 40));
    EXPECT_EQ(packet_origin(p), 1u);  // port 0's buffer: origin 0 + 1
  }
}

TEST_F(Fabric, ManyFragmentPacketsArriveWhole) {
  build(2, 512);
  std::vector<u32> sizes(33, 100);
  struct packet *p = make(0, sizes, 3);
  ASSERT_EQ(fabric_send(nodes[0].fab, p, 1, 7, 4), 0);
  EXPECT_EQ(p->length, 0u) << "the buffers now belong to the fabric";
  packet_free(p);
  quiesce();
  ASSERT_EQ(nodes[1].got.size(), 1u);
  EXPECT_EQ(nodes[1].got[0]->fragcount, 33u);
  EXPECT_TRUE(data_ok(nodes[1].got[0], 3300, 3));
  EXPECT_EQ(counter(1, 0, FABRIC_RX_DESCS), 33u);
}

TEST_F(Fabric, MultiFragmentSendRefreshesAStaleConsumer) {
  // The receiver emptied the ring, but the sender's cached consumer still
  // sees it full: a four-fragment packet must not be dropped.
  build(2, 8);
  for (int i = 0; i < 8; i++) {
    struct packet *p = make(0, {10});
    ASSERT_EQ(fabric_send(nodes[0].fab, p, 1, 7, 4), 0);
    packet_free(p);
  }
  // Publish without refreshing the sender's view again.
  fabric_poll_port(nodes[0].fab, 1);
  fabric_poll_port(nodes[1].fab, 0);
  EXPECT_EQ(nodes[1].got.size(), 8u);
  struct packet *p = make(0, {10, 10, 10, 10});
  EXPECT_EQ(fabric_send(nodes[0].fab, p, 1, 7, 4), 0);
  packet_free(p);
  EXPECT_EQ(counter(0, 1, FABRIC_TX_RING_FULL), 0u);
}

struct RouteCase {
  const char *name;
  u32 via;   // the port that holds port 2's buffer and sends it on
  u32 dest;  // where it is sent
};

// A held buffer sent towards its home goes as a descriptor; sent to a third
// port it goes as a copy in the sender's own pool (its home lent it to the
// sender and takes it back only from there), and the held buffer goes home.
TEST_F(Fabric, ForeignBuffersGoHomeOrOnAsACopy) {
  const RouteCase cases[] = {
      {"return home as a descriptor", 0, 2},
      {"to a third port as a copy", 0, 3},
  };
  build(4, 64);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct packet *p = make(2, {60}, 9);
    ASSERT_EQ(fabric_send(nodes[2].fab, p, c.via, 7, 4), 0);
    packet_free(p);
    EXPECT_EQ(nodes[2].fab->refcount, 2u) << "lent out";
    fabric_poll_port(nodes[2].fab, c.via);
    fabric_poll_port(nodes[c.via].fab, 2);
    ASSERT_EQ(nodes[c.via].got.size(), 1u);
    struct packet *q = nodes[c.via].got[0];
    nodes[c.via].got.clear();
    EXPECT_EQ(packet_origin(q), 3u);
    u32 via_refs = nodes[c.via].fab->refcount;
    ASSERT_EQ(fabric_send(nodes[c.via].fab, q, c.dest, 7, 4), 0);
    packet_free(q);
    if (c.dest == 2) {
      EXPECT_EQ(nodes[c.via].fab->refcount, via_refs - 1) << "the held buffer went with the packet";
    } else {
      EXPECT_EQ(nodes[c.via].fab->refcount, via_refs) << "the held buffer went home, an own one is lent";
    }
    u32 dest_refs = nodes[c.dest].fab->refcount;
    fabric_poll_port(nodes[c.via].fab, c.dest);
    fabric_poll_port(nodes[c.dest].fab, c.via);
    ASSERT_EQ(nodes[c.dest].got.size(), 1u);
    struct packet *r = nodes[c.dest].got[0];
    nodes[c.dest].got.clear();
    EXPECT_TRUE(data_ok(r, 60, 9));
    if (c.dest == 2) {
      EXPECT_EQ(packet_origin(r), 0u) << "an own buffer again";
      EXPECT_EQ(nodes[2].fab->refcount, dest_refs - 1);
    } else {
      EXPECT_EQ(packet_origin(r), c.via + 1) << "a buffer of the sender's pool";
      EXPECT_EQ(nodes[c.dest].fab->refcount, dest_refs + 1);
    }
    packet_free(r);
    quiesce();
    expect_settled();
  }
}

// A packet that another holder still references is sent from a copy: the
// holder keeps its bytes (and may change them without reaching the
// receiver), the receiver gets the data whole, and every buffer comes home.
TEST_F(Fabric, SharedPacketIsSentFromACopy) {
  struct SharedCase {
    const char *name;
    std::vector<u32> sizes;
    bool foreign;  // the packet wraps port 2's buffer, held by port 0
    u32 dest;
  };
  const SharedCase cases[] = {
      {"own buffer", {80}, false, 1},
      {"own buffers, three fragments", {40, 100, 7}, false, 1},
      {"held buffer passed on", {60}, true, 1},
      {"held buffer towards its home", {60}, true, 2},
  };
  build(3, 64);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    u32 length = 0;
    for (u32 s : c.sizes)
      length += s;
    struct packet *p = make(c.foreign ? 2 : 0, c.sizes, 5);
    if (c.foreign) {
      ASSERT_EQ(fabric_send(nodes[2].fab, p, 0, 7, 4), 0);
      packet_free(p);
      quiesce();
      ASSERT_EQ(nodes[0].got.size(), 1u);
      p = nodes[0].got[0];
      nodes[0].got.clear();
      ASSERT_EQ(packet_origin(p), 3u);
    }
    const u16 origin = packet_origin(p);
    struct packet *holder = p;
    packet_retain(holder);
    ASSERT_EQ(fabric_send(nodes[0].fab, p, c.dest, 7, 4), 0);
    EXPECT_TRUE(data_ok(holder, length, 5)) << "the other holder's bytes";
    EXPECT_EQ(holder->fragcount, c.sizes.size());
    EXPECT_EQ(packet_origin(holder), origin);
    packet_free(p);
    // The holder writes over its data; the receiver must not see it.
    packet_foreach_fragment(f, holder) memset(f->data, 0xee, packet_fragsize(f));
    quiesce();
    ASSERT_EQ(nodes[c.dest].got.size(), 1u);
    struct packet *r = nodes[c.dest].got[0];
    nodes[c.dest].got.clear();
    EXPECT_TRUE(data_ok(r, length, 5)) << "the receiver's copy";
    EXPECT_EQ(packet_origin(r), c.dest == 0 ? 0u : 1u) << "a buffer of port 0's own pool";
    packet_free(r);
    packet_free(holder);
    quiesce();
    expect_settled();
  }
}

TEST_F(Fabric, FullReturnRingStallsOnceAndReturnsLater) {
  build(2, 4);
  std::vector<struct packet *> held;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 4; i++) {
      struct packet *p = make(0, {20});
      ASSERT_EQ(fabric_send(nodes[0].fab, p, 1, 7, 4), 0);
      packet_free(p);
    }
    fabric_poll_port(nodes[0].fab, 1);
    fabric_poll_port(nodes[1].fab, 0);
    for (auto *p : nodes[1].got)
      held.push_back(p);
    nodes[1].got.clear();
  }
  ASSERT_EQ(held.size(), 8u);
  logged.clear();
  // Port 0 does not reclaim: four returns fit, the fifth stalls.
  for (int i = 0; i < 5; i++)
    packet_free(held[i]);
  EXPECT_EQ(counter(1, 0, FABRIC_RETURN_STALLS), 1u);
  EXPECT_EQ(count_logged("Fill ring stall on fabric port #0"), 1u);
  for (size_t i = 5; i < held.size(); i++)
    packet_free(held[i]);
  EXPECT_EQ(counter(1, 0, FABRIC_RETURN_STALLS), 1u) << "further returns wait behind the first";
  quiesce();
  expect_settled();
}

bool mapped(const void *address) {
  return msync(const_cast<void *>(address), static_cast<size_t>(sysconf(_SC_PAGESIZE)), MS_ASYNC) == 0;
}

size_t mapping_count() {
  FILE *f = fopen("/proc/self/maps", "r");
  size_t n = 0;
  for (int c; f && (c = fgetc(f)) != EOF;)
    n += c == '\n';
  if (f)
    fclose(f);
  return n;
}

// Port 1 holds packets that wrap port 0's buffers (five returned, of which
// the fifth waits for a return slot) when it closes its rings with port 0:
// port 0's pool stays mapped for the packets and goes with the last of
// them, also when port 0 has joined again meanwhile, and a port that comes
// and goes many times leaves no mapping behind.
TEST_F(Fabric, ClosedPortsPoolGoesWithTheLastPacketThatWrapsIt) {
  const bool rejoins[] = {false, true};
  build(2, 4);
  size_t before = 0;
  for (int round = 0; round < 24; round++) {
    bool rejoin = rejoins[round & 1];
    SCOPED_TRACE(rejoin ? "port 0 joined again" : "port 0 closed");
    std::vector<struct packet *> held;
    for (int i = 0; i < 8; i++) {
      struct packet *p = make(0, {20}, static_cast<u8>(i));
      ASSERT_EQ(fabric_send(nodes[0].fab, p, 1, 7, 4), 0);
      packet_free(p);
      if (i % 4 == 3) {
        fabric_poll_port(nodes[0].fab, 1);
        fabric_poll_port(nodes[1].fab, 0);
      }
    }
    held.swap(nodes[1].got);
    ASSERT_EQ(held.size(), 8u);
    for (int i = 0; i < 5; i++)
      packet_free(held[i]);
    const u8 *pool = nodes[1].fab->ports[0].peer_base;
    ASSERT_NE(pool, nullptr);
    fabric_close_port(nodes[1].fab, 0);
    fabric_close_port(nodes[0].fab, 1);
    if (rejoin) {
      ASSERT_EQ(fabric_join_local(nodes[0].fab, nodes[1].fab), 0);
    }
    EXPECT_EQ(nodes[1].fab->refcount, 4u) << "one reference per packet that still wraps a buffer";
    for (size_t i = 5; i < held.size(); i++) {
      EXPECT_TRUE(mapped(pool));
      EXPECT_TRUE(data_ok(held[i], 20, static_cast<u8>(i)));
      packet_free(held[i]);
    }
    EXPECT_FALSE(mapped(pool)) << "the closed port's pool is still mapped";
    EXPECT_EQ(nodes[1].fab->nretired, 0u);
    quiesce();
    expect_settled();
    if (!rejoin) {
      ASSERT_EQ(fabric_join_local(nodes[0].fab, nodes[1].fab), 0);
    }
    if (round == 3)
      before = mapping_count();
  }
  EXPECT_LE(mapping_count(), before + 2) << "mappings grow as ports come and go";
}

// A packet for a channel that the receiving port has not opened (its
// daemon lacks the device that the sender's has) is counted and logged,
// a burst of lines and then one a second however many come.
TEST_F(Fabric, UnknownChannelIsCountedLoggedAndItsBufferGoesHome) {
  LogCapture capture(0);
  build(2, 16);
  logged.clear();
  constexpr u32 N = 40;
  for (u32 i = 0; i < N; i++) {
    struct packet *p = make(0, {30});
    ASSERT_EQ(fabric_send(nodes[0].fab, p, 1, 8, 4), 0);
    packet_free(p);
    quiesce();
  }
  EXPECT_EQ(counter(1, 0, FABRIC_RX_UNCLAIMED), N);
  EXPECT_TRUE(nodes[1].got.empty());
  const std::string line = "Fabric port #1 dropped a packet from port #0 for interface 8 class 4";
  const size_t lines = count_logged(line);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, USERVER_LOG_BURST + 1u);
  expect_settled();
}

TEST_F(Fabric, BroadcastAndMulticastCopyPerPort) {
  build(3, 16);
  struct packet *p = make(0, {50, 50}, 1);
  fabric_broadcast(nodes[0].fab, p, 7, 4);
  const u8 ports[] = {2, 0, 9};
  fabric_multicast(nodes[0].fab, p, 7, 4, ports);
  EXPECT_TRUE(data_ok(p, 100, 1)) << "the caller's packet is untouched";
  packet_free(p);
  quiesce();
  EXPECT_EQ(nodes[1].got.size(), 1u);
  EXPECT_EQ(nodes[2].got.size(), 2u);
  for (auto *q : nodes[2].got)
    EXPECT_TRUE(data_ok(q, 100, 1));
}

TEST_F(Fabric, BroadcastWithoutPeersSendsNothing) {
  build(1, 16);
  struct packet *p = make(0, {50});
  fabric_broadcast(nodes[0].fab, p, 7, 4);
  EXPECT_TRUE(data_ok(p, 50));
  EXPECT_EQ(mempool_used(mempool_getbuffers(nodes[0].pool)), 1u);
  packet_free(p);
}

TEST_F(Fabric, RefusesPacketsOfOtherPools) {
  build(2, 16);
  struct packet_pool_config pc = {BUFSIZE, 32, 0, 16, 0, 0};
  struct mempool *other = packet_pool_new(&pc);
  struct packet *p = packet_alloc(other, 20);
  EXPECT_EQ(fabric_send(nodes[0].fab, p, 1, 7, 4), -1);
  EXPECT_EQ(counter(0, 1, FABRIC_TX_REFUSED), 1u);
  EXPECT_EQ(fabric_send(nodes[0].fab, p, 5, 7, 4), -1) << "no such port";
  EXPECT_EQ(p->length, 20u);
  packet_free(p);
  mempool_delete(other);
}

// Descriptors that a broken or hostile peer could write: each is a counted
// drop, and the receiver goes on.
TEST_F(Fabric, BadDescriptorsAreCountedDrops) {
  build(2, 16);
  struct bad {
    const char *name;
    u32 buffer;
    u32 extent;
  };
  const bad cases[] = {
      {"index beyond the peer's pool", 0u << 24 | BUFCOUNT, 10},
      {"extent beyond the buffer", 0u << 24 | 1, (BUFSIZE - 4) << 16 | 10},
      {"own buffer never lent", 1u << 24 | 3, 10},
      {"unknown home port", 9u << 24 | 1, 10},
  };
  struct fabric_ring *r = &nodes[0].fab->ports[1].send_desc;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    u32 drops = counter(1, 0, FABRIC_RX_DROPPED);
    struct fabric_desc *d = reinterpret_cast<struct fabric_desc *>(r->entries) + (r->local & r->mask);
    *d = {7 | 4u << 24, c.buffer, c.extent};
    r->local++;
    fabric_poll_port(nodes[0].fab, 1);
    fabric_poll_port(nodes[1].fab, 0);
    EXPECT_EQ(counter(1, 0, FABRIC_RX_DROPPED), drops + 1);
    EXPECT_TRUE(nodes[1].got.empty());
  }
  // Return entries for buffers that were never lent are ignored.
  struct fabric_ring *ret = &nodes[1].fab->ports[0].recv_ret;
  reinterpret_cast<u32 *>(ret->entries)[ret->local & ret->mask] = 5;
  ret->local++;
  reinterpret_cast<u32 *>(ret->entries)[ret->local & ret->mask] = 0xffffff;
  ret->local++;
  fabric_poll_port(nodes[1].fab, 0);
  fabric_poll_port(nodes[0].fab, 1);
  EXPECT_EQ(nodes[0].fab->bad_returns, 2u);
  expect_settled();
}

// Index words that no ring can have, written by a hostile peer: the walk
// they would start is bounded by the ring size, the port that reads them is
// closed and the fault logged once.
TEST_F(Fabric, ImpossibleIndicesCloseThePort) {
  struct Case {
    const char *what;
    u32 victim;                                // the port that reads the word
    struct fabric_ring fabric_port::*view;     // the victim's view whose word the peer writes
    bool producer_word;                        // the peer writes the producer word, else the consumer word
    s64 offset;                                // from the victim's own index
    const char *log;
  };
  const Case cases[] = {
      {"return producer one behind the consumer", 0, &fabric_port::send_ret, true, -1,
       "Fabric port #0 closes port #1: impossible return producer index"},
      {"descriptor producer more than a ring ahead", 1, &fabric_port::recv_desc, true, 17,
       "Fabric port #1 closes port #0: impossible descriptor producer index"},
      {"descriptor consumer ahead of the producer", 0, &fabric_port::send_desc, false, 1,
       "Fabric port #0 closes port #1: impossible descriptor consumer index"},
      {"return consumer ahead of the producer", 1, &fabric_port::recv_ret, false, 1,
       "Fabric port #1 closes port #0: impossible return consumer index"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (!nodes.empty()) {
      TearDown();
      nodes.clear();
    }
    build(2, 16);
    u32 peer = 1 - c.victim;
    struct fabric_ring *r = &(nodes[c.victim].fab->ports[peer].*c.view);
    u32 *word = c.producer_word ? r->producer : r->consumer;
    u32 own = r->local;
    __atomic_store_n(word, static_cast<u32>(own + c.offset), __ATOMIC_SEQ_CST);
    for (int i = 0; i < 3; i++)
      fabric_poll_port(nodes[c.victim].fab, peer);
    EXPECT_EQ(nodes[c.victim].fab->ports[peer].fab, nullptr) << "the port is closed";
    EXPECT_LE(nodes[c.victim].fab->bad_returns, 16u) << "the walk is bounded by the ring";
    EXPECT_EQ(count_logged(c.log), 1u);
    struct packet *p = make(c.victim, {40});
    EXPECT_EQ(fabric_send(nodes[c.victim].fab, p, peer, 7, 4), -1) << "nothing more is sent to it";
    packet_free(p);
  }
}

// A buffer that port 0 lent to port 1 named by port 2, in a return entry or
// a descriptor, stays lent: it comes home only from port 1. A buffer lent
// to a port whose rings close comes home then.
TEST_F(Fabric, LentBufferComesHomeOnlyFromItsBorrower) {
  struct Case {
    const char *what;
    bool descriptor;  // port 2 names it in a descriptor, else in a return entry
  };
  const Case cases[] = {{"return entry from another port", false}, {"descriptor from another port", true}};
  build(3, 16);
  struct fabric *home = nodes[0].fab;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct packet *p = make(0, {40}, 3);
    ASSERT_EQ(fabric_send(home, p, 1, 7, 4), 0);
    packet_free(p);
    fabric_poll_port(home, 1);
    fabric_poll_port(nodes[1].fab, 0);
    ASSERT_EQ(nodes[1].got.size(), 1u);
    struct packet *held = nodes[1].got[0];
    nodes[1].got.clear();
    // Port 1 maps port 0's pool at an address of its own.
    u32 index = static_cast<u32>(static_cast<size_t>(held->buffer - nodes[1].fab->ports[0].peer_base) >> home->bshift);
    ASSERT_LT(index, home->bufcount);
    u32 used = mempool_used(mempool_getbuffers(nodes[0].pool));
    u32 bad = home->bad_returns, dropped = counter(0, 2, FABRIC_RX_DROPPED);
    if (c.descriptor) {
      struct fabric_ring *r = &nodes[2].fab->ports[0].send_desc;
      *(reinterpret_cast<struct fabric_desc *>(r->entries) + (r->local & r->mask)) = {7 | 4u << 24, index, 40};
      r->local++;
    } else {
      struct fabric_ring *r = &nodes[2].fab->ports[0].recv_ret;
      reinterpret_cast<u32 *>(r->entries)[r->local & r->mask] = index;
      r->local++;
    }
    fabric_poll_port(nodes[2].fab, 0);
    fabric_poll_port(home, 2);
    EXPECT_EQ(mempool_used(mempool_getbuffers(nodes[0].pool)), used) << "still lent to port 1";
    EXPECT_TRUE(nodes[0].got.empty());
    if (c.descriptor) {
      EXPECT_EQ(counter(0, 2, FABRIC_RX_DROPPED), dropped + 1);
    } else {
      EXPECT_EQ(home->bad_returns, bad + 1);
    }
    EXPECT_TRUE(data_ok(held, 40, 3));
    packet_free(held);
    quiesce();
    EXPECT_EQ(home->bad_returns, c.descriptor ? bad : bad + 1) << "port 1's return was taken";
    expect_settled();
  }
  // Lent to port 1, whose rings then close.
  struct packet *p = make(0, {40});
  ASSERT_EQ(fabric_send(home, p, 1, 7, 4), 0);
  packet_free(p);
  EXPECT_EQ(home->refcount, 2u);
  fabric_close_port(home, 1);
  EXPECT_EQ(home->refcount, 1u);
  EXPECT_EQ(mempool_used(mempool_getbuffers(nodes[0].pool)), 0u);
}

TEST_F(Fabric, RandomFragmentCountsSettleAtQuiesce) {
  build(3, 512, 8, 4096);
  std::mt19937 rng(12345);
  u32 sent = 0;
  for (int i = 0; i < 300; i++) {
    u32 from = rng() % 3, to = (from + 1 + rng() % 2) % 3;
    u32 k = 1 + rng() % 40;
    std::vector<u32> sizes(k, 1 + rng() % 200);
    struct packet *p = make(from, sizes, static_cast<u8>(i));
    if (fabric_send(nodes[from].fab, p, to, 7, 4) == 0)
      sent++;
    packet_free(p);
    if (rng() % 4 == 0)
      quiesce();
    // Receivers sometimes pass packets on to the third port.
    for (auto &n : nodes) {
      for (auto *q : n.got) {
        u32 self = static_cast<u32>(n.fab->port);
        if (rng() % 2)
          fabric_send(n.fab, q, (self + 1) % 3, 7, 4);
        packet_free(q);
      }
      n.got.clear();
    }
  }
  EXPECT_GT(sent, 100u);
  for (int i = 0; i < 4; i++) {
    quiesce();
    for (auto &n : nodes) {
      for (auto *q : n.got)
        packet_free(q);
      n.got.clear();
    }
  }
  expect_settled();
}

// Descriptors of this process.
int open_fds() {
  int n = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir))
      n++;
    closedir(dir);
  }
  return n;
}

// Handles that cannot be joined are left with no ring and no descriptor of
// the attempt, and nothing is written outside their port tables.
TEST(FabricJoin, RefusedJoinLeavesNoRingAndNoDescriptor) {
  struct join_case {
    const char *what;
    u32 slots[2];
    u32 ports[2];  // port numbers in each handle
    u32 port[2];   // each handle's own port
  };
  const join_case cases[] = {
      {"ring slot counts differ", {16, 32}, {2, 2}, {0, 1}},
      {"port beyond the other's table", {16, 16}, {1, 2}, {0, 1}},
      {"same port number", {16, 16}, {2, 2}, {1, 1}},
  };
  for (const join_case &jc : cases) {
    SCOPED_TRACE(jc.what);
    struct sched *sched = sched_new();
    struct mempool *pools[2];
    struct fabric *fabs[2];
    for (u32 i = 0; i < 2; i++) {
      struct fabric_config c = {};
      c.slots = jc.slots[i];
      c.batch = 8;
      c.ports = jc.ports[i];
      struct packet_pool_config pc = {BUFSIZE, 32, 0, 512, BUFCOUNT, PACKET_POOL_SHARED};
      pools[i] = packet_pool_new(&pc);
      ASSERT_NE(pools[i], nullptr);
      fabs[i] = fabric_create_local(sched, pools[i], &c, jc.port[i]);
      ASSERT_NE(fabs[i], nullptr);
    }
    int before = open_fds();
    for (int round = 0; round < 3; round++) {
      EXPECT_EQ(fabric_join_local(fabs[0], fabs[1]), -1);
      EXPECT_EQ(fabric_count_peers(fabs[0]), 0u);
      EXPECT_EQ(fabric_count_peers(fabs[1]), 0u);
    }
    EXPECT_EQ(open_fds(), before);
    for (u32 i = 0; i < 2; i++) {
      fabric_release(fabs[i]);
      mempool_delete(pools[i]);
    }
    sched_delete(sched);
  }
}

TEST_F(Fabric, SocketTableLimits) {
  build(1, 16);
  int fds[4] = {0, 1, 2, 0};
  EXPECT_EQ(fabric_socket_open(nodes[0].fab, 7, 4, collect, nullptr, nullptr, 0), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fabric_socket_open(nodes[0].fab, 8, 4, collect, nullptr, fds, 4), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(fabric_socket_open(nodes[0].fab, 0x1000000, 4, collect, nullptr, nullptr, 0), -1);
  EXPECT_EQ(fabric_socket_open(nodes[0].fab, 3, 256, collect, nullptr, nullptr, 0), -1);
  EXPECT_EQ(fabric_dump_ports(nodes[0].fab, nullptr, 0), 0u);
}

}  // namespace

// Fabric rings between two processes against an AF_UNIX socket pair that
// copies the same packets: a forked peer echoes every packet back (over the
// rings the buffers go back as descriptors, nothing is copied), with one
// packet in flight (round-trip latency) or a window of 32 (packets/s), for
// packets of 1 and 3 fragments of 1400 bytes. "items_per_second" counts
// echoed packets; with a window of 1 the time per iteration is the round
// trip.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fabric/fabric.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"

namespace {

constexpr u32 FRAGMENT = 1400;

struct peer {
  struct sched *sched;
  struct mempool *pool;
  struct fabric *fab;
  u64 received = 0;
};

struct packet *make_packet(struct mempool *pool, u32 fragments) {
  struct packet *p = nullptr;
  for (u32 i = 0; i < fragments; i++) {
    struct packet *f = packet_alloc(pool, FRAGMENT);
    if (!f)
      break;
    memset(f->data, static_cast<int>(i), FRAGMENT);
    if (!p)
      p = f;
    else
      packet_append(p, f);
  }
  return p;
}

void echo_cb(void *object, struct packet *packet, u32 port) {
  auto *s = static_cast<peer *>(object);
  s->received++;
  fabric_send(s->fab, packet, port, 1, 1);
}

void count_cb(void *object, struct packet *, u32) { static_cast<peer *>(object)->received++; }

void drain(int fd) {
  u64 v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

bool wait_fd(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 2000) > 0;
}

void BM_FabricEcho(benchmark::State &state) {
  const u32 fragments = static_cast<u32>(state.range(0));
  const u32 window = static_cast<u32>(state.range(1));
  struct fabric_config c = {};
  c.slots = 512;
  c.batch = 32;
  c.ports = 2;
  peer a, b;
  for (int i = 0; i < 2; i++) {
    peer &s = i ? b : a;
    struct packet_pool_config pc = {2048, 96, 16, 1024, 1024, PACKET_POOL_SHARED};
    s.sched = sched_new();
    s.pool = packet_pool_new(&pc);
    s.fab = fabric_create_local(s.sched, s.pool, &c, static_cast<u32>(i));
  }
  if (!a.fab || !b.fab || fabric_join_local(a.fab, b.fab) < 0) {
    state.SkipWithError("fabric set-up failed");
    return;
  }
  fabric_socket_open(a.fab, 1, 1, count_cb, &a, nullptr, 0);
  fabric_socket_open(b.fab, 1, 1, echo_cb, &b, nullptr, 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = b.fab->ports[0].recvfd;
    // Sleep on the event descriptor only when a pass found nothing.
    for (;;) {
      u64 before = b.received;
      fabric_poll_port(b.fab, 0);
      fabric_poll_port(b.fab, 0);
      if (b.received == before) {
        wait_fd(fd);
        drain(fd);
      }
    }
  }
  int fd = a.fab->ports[1].recvfd;
  u64 sent = 0;
  for (auto _ : state) {
    // Each iteration waits for one more echo than it started with (the
    // publication below may already bring it).
    u64 target = a.received + 1;
    while (sent - a.received < window) {
      struct packet *p = make_packet(a.pool, fragments);
      if (fabric_send(a.fab, p, 1, 1, 1) == 0)
        sent++;
      packet_free(p);
    }
    fabric_poll_port(a.fab, 1);
    for (;;) {
      fabric_poll_port(a.fab, 1);
      if (a.received >= target)
        break;
      if (!wait_fd(fd)) {
        state.SkipWithError("the peer stopped echoing");
        break;
      }
      drain(fd);
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // An iteration may bring many echoes: count them, not the iterations.
  state.SetItemsProcessed(static_cast<s64>(a.received));
  state.counters["fragments"] = fragments;
  for (peer *s : {&a, &b}) {
    fabric_socket_close(s->fab, 1, 1);
    fabric_release(s->fab);
    mempool_delete(s->pool);
    sched_delete(s->sched);
  }
}

// Baseline: the same packets written to and read from a socket pair, the
// peer copying each back.
void BM_SocketpairEcho(benchmark::State &state) {
  const u32 fragments = static_cast<u32>(state.range(0));
  const u32 window = static_cast<u32>(state.range(1));
  struct packet_pool_config pc = {2048, 96, 16, 1024, 1024, PACKET_POOL_SHARED};
  struct mempool *pool = packet_pool_new(&pc);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) < 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  int size = 4 << 20;
  for (int s : sv) {
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    std::vector<u8> buffer(FRAGMENT * 8);
    for (;;) {
      ssize_t n = read(sv[1], buffer.data(), buffer.size());
      if (n <= 0 || write(sv[1], buffer.data(), static_cast<size_t>(n)) != n)
        _exit(0);
    }
  }
  close(sv[1]);
  u64 sent = 0, received = 0;
  for (auto _ : state) {
    while (sent - received < window) {
      struct packet *p = make_packet(pool, fragments);
      struct iovec iov[8];
      int k = 0;
      packet_foreach_fragment(f, p) iov[k++] = {f->data, packet_fragsize(f)};
      if (writev(sv[0], iov, k) > 0)
        sent++;
      packet_free(p);
    }
    struct packet *q = make_packet(pool, fragments);
    struct iovec iov[8];
    int k = 0;
    packet_foreach_fragment(f, q) iov[k++] = {f->data, packet_fragsize(f)};
    if (readv(sv[0], iov, k) <= 0) {
      state.SkipWithError("the peer stopped echoing");
      packet_free(q);
      break;
    }
    packet_free(q);
    received++;
  }
  close(sv[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  state.SetItemsProcessed(static_cast<s64>(received));
  state.counters["fragments"] = fragments;
  mempool_delete(pool);
}

}  // namespace

BENCHMARK(BM_FabricEcho)->ArgNames({"frags", "window"})->ArgsProduct({{1, 3}, {1, 32}})->UseRealTime();
BENCHMARK(BM_SocketpairEcho)->ArgNames({"frags", "window"})->ArgsProduct({{1, 3}, {1, 32}})->UseRealTime();

BENCHMARK_MAIN();

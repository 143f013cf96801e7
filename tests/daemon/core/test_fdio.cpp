// Datagram I/O between sockets and packet chains, on real UDP sockets over
// loopback: pre-posted receive buffers, datagrams spanning several of them,
// truncation, a pool that runs dry, and scatter sends; batched reads into
// chained sets, and send queues that batch a scheduler pass's datagrams,
// also into a socket whose buffer fills part way through a batch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "daemon/core/fdio.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"

namespace {

// recvmsg and recvmmsg calls to fail with EINTR before the real one runs.
int interrupt_next = 0;
// recvmmsg calls made, interrupted ones included.
int recvmmsg_calls = 0;

}  // namespace

extern "C" int recvmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags, struct timespec *timeout) {
  using recvmmsg_fn = int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
  static recvmmsg_fn real = reinterpret_cast<recvmmsg_fn>(dlsym(RTLD_NEXT, "recvmmsg"));
  recvmmsg_calls++;
  if (interrupt_next > 0) {
    interrupt_next--;
    errno = EINTR;
    return -1;
  }
  return real(fd, msgs, n, flags, timeout);
}

// The test's recvmsg stands in front of the C library's, so that a receive
// can be interrupted on purpose.
extern "C" ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  using recvmsg_fn = ssize_t (*)(int, struct msghdr *, int);
  static recvmsg_fn real = reinterpret_cast<recvmsg_fn>(dlsym(RTLD_NEXT, "recvmsg"));
  if (interrupt_next > 0) {
    interrupt_next--;
    errno = EINTR;
    return -1;
  }
  return real(fd, msg, flags);
}

namespace {

using bytes = std::vector<u8>;

bytes pattern(size_t n, u8 seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<u8>(i * 11 + seed);
  return b;
}

bytes contents(const struct packet *p) {
  bytes b(p->length);
  packet_read(p, 0, p->length, b.data());
  return b;
}

struct Fdio : ::testing::Test {
  struct mempool *pool = nullptr;
  struct pvnd_fdio fdio = {};
  int rx = -1, tx = -1;
  struct sockaddr_in tx_addr = {};

  void open_pool(const struct packet_pool_config *config, u32 sets = 1) {
    pool = packet_pool_new(config);
    ASSERT_NE(pool, nullptr);
    if (sets == 1)
      pvnd_fdio_init(&fdio, pool);
    else
      ASSERT_EQ(pvnd_fdio_init_batch(&fdio, pool, sets), 0);
  }
  // Set k of a batched reader.
  struct pvnd_fdio *set(u32 k) { return k == 0 ? &fdio : &fdio.more[k - 1]; }
  void SetUp() override {
    rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    int size = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(rx, reinterpret_cast<struct sockaddr *>(&a), &len);
    ASSERT_EQ(connect(tx, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    len = sizeof tx_addr;
    getsockname(tx, reinterpret_cast<struct sockaddr *>(&tx_addr), &len);
  }
  void TearDown() override {
    close(rx);
    close(tx);
    if (pool) {
      pvnd_fdio_fini(&fdio);
      EXPECT_EQ(fdio.count, 0u);
      EXPECT_EQ(mempool_used(pool), 0u);
      mempool_delete(pool);
    }
  }

  void send_bytes(const bytes &b) {
    ASSERT_EQ(send(tx, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())) << strerror(errno);
  }
  void wait_rx() {
    struct pollfd p = {rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
  }
  struct packet *receive() {
    wait_rx();
    return pvnd_fdio_recv(rx, &fdio, nullptr, nullptr, nullptr);
  }

  // The vector matches the queue: slot i describes posted packet i.
  void expect_vector_matches_queue(const struct pvnd_fdio *f = nullptr) {
    if (!f)
      f = &fdio;
    u32 i = 0;
    list_foreach(pos, &f->queue) {
      struct packet *p = list_entry(pos, struct packet, queue);
      ASSERT_LT(i, f->count);
      EXPECT_EQ(f->iov[i].iov_base, p->data) << "slot " << i;
      EXPECT_EQ(p->length, 0u);
      ++i;
    }
    EXPECT_EQ(i, f->count);
  }

  // One batched read of up to n datagrams with the senders' addresses.
  struct Batch {
    int got = -1;
    struct mmsghdr msgs[PVND_FDIO_BATCH] = {};
    struct sockaddr_in from[PVND_FDIO_BATCH] = {};
    struct packet *packets[PVND_FDIO_BATCH] = {};
    u8 control[PVND_FDIO_BATCH][64] = {};
  };
  void read_batch(Batch &b, u32 n = PVND_FDIO_BATCH) {
    for (u32 i = 0; i < n; ++i) {
      b.msgs[i].msg_hdr.msg_name = &b.from[i];
      b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
      b.msgs[i].msg_hdr.msg_control = b.control[i];
      b.msgs[i].msg_hdr.msg_controllen = sizeof b.control[i];
    }
    b.got = pvnd_fdio_recv_batch(rx, &fdio, b.msgs, b.packets, n);
  }
};

TEST_F(Fdio, DatagramLandsInThePostedBufferWithoutCopy) {
  open_pool(nullptr);
  ASSERT_EQ(fdio.count, PVND_FDIO_SLOTS);
  // The room of a slot keeps the pool's head room and reserved tail room.
  EXPECT_EQ(fdio.iov[0].iov_len, 2048u - 32u - 16u);
  void *posted[PVND_FDIO_SLOTS];
  for (u32 i = 0; i < PVND_FDIO_SLOTS; ++i)
    posted[i] = fdio.iov[i].iov_base;
  // Whatever priority a buffer held before, the packet starts without one.
  list_foreach(pos, &fdio.queue)
    packet_set_priority(list_entry(pos, struct packet, queue), 5);

  int on = 1;
  ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
  bytes b = pattern(100, 1);
  send_bytes(b);
  wait_rx();
  union {
    struct sockaddr_in sin;
    u8 raw[28];
  } from = {};
  socklen_t fromlen = sizeof from;
  u8 control[64];
  struct msghdr msg = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct packet *p = pvnd_fdio_recv(rx, &fdio, &from, &fromlen, &msg);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<void *>(p->data), posted[0]);
  EXPECT_EQ(p->length, 100u);
  EXPECT_EQ(p->fragcount, 1u);
  EXPECT_EQ(packet_priority(p), 0u);
  EXPECT_EQ(p->_refcount, 1u);
  EXPECT_EQ(contents(p), b);
  EXPECT_EQ(fromlen, sizeof(struct sockaddr_in));
  EXPECT_EQ(from.sin.sin_port, tx_addr.sin_port);
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cmsg_type, IP_PKTINFO);
  packet_free(p);
  // Only the consumed slot was replaced.
  EXPECT_EQ(fdio.count, PVND_FDIO_SLOTS);
  for (u32 i = 1; i < PVND_FDIO_SLOTS; ++i)
    EXPECT_EQ(fdio.iov[i].iov_base, posted[i]);
  expect_vector_matches_queue();
}

TEST_F(Fdio, DatagramSpansAsManySlotsAsItNeeds) {
  open_pool(nullptr);
  const u32 room = static_cast<u32>(fdio.iov[0].iov_len);
  struct span_case {
    u32 size;
    std::vector<u32> fragments;
  } cases[] = {
      {room, {room}},
      {room + 1, {room, 1}},
      {3 * room + 5, {room, room, room, 5}},
      {PVND_FDIO_SLOTS * room, {}},  // all the posted room
  };
  u8 seed = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    bytes b = pattern(c.size, ++seed);
    void *first = fdio.iov[0].iov_base;
    send_bytes(b);
    struct packet *p = receive();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<void *>(p->data), first);
    EXPECT_EQ(contents(p), b);
    if (c.fragments.empty()) {
      EXPECT_EQ(p->fragcount, PVND_FDIO_SLOTS);
    } else {
      std::vector<u32> sizes;
      packet_foreach_fragment(f, p) sizes.push_back(packet_fragsize(f));
      EXPECT_EQ(sizes, c.fragments);
    }
    packet_free(p);
    EXPECT_EQ(fdio.count, PVND_FDIO_SLOTS);
    expect_vector_matches_queue();
  }
}

TEST_F(Fdio, BatchOfDatagramsComeOutInOrder) {
  open_pool(nullptr);
  std::vector<bytes> sent;
  for (u32 i = 0; i < 40; ++i) {
    sent.push_back(pattern(1 + i * 397 % 5000, static_cast<u8>(i)));
    send_bytes(sent.back());
  }
  for (u32 i = 0; i < sent.size(); ++i) {
    struct packet *p = receive();
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(contents(p), sent[i]) << i;
    packet_free(p);
  }
  EXPECT_EQ(pvnd_fdio_recv(rx, &fdio, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(fdio.count, PVND_FDIO_SLOTS);
}

TEST_F(Fdio, EmptyDatagramYieldsNothing) {
  open_pool(nullptr);
  send_bytes({});
  EXPECT_EQ(receive(), nullptr);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(fdio.count, PVND_FDIO_SLOTS);
  EXPECT_EQ(fdio.truncated, 0u);
  send_bytes(pattern(10, 3));
  struct packet *p = receive();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->length, 10u);
  packet_free(p);
}

TEST_F(Fdio, TruncatedDatagramIsDroppedAndCounted) {
  struct packet_pool_config small = {256, 32, 16, 64, 0, 0};
  open_pool(&small);
  const u32 posted = PVND_FDIO_SLOTS * 208;
  // What fits all the posted room is whole; one byte more is cut by the
  // kernel, and such a datagram is never passed on.
  send_bytes(pattern(posted, 1));
  struct packet *p = receive();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->length, posted);
  EXPECT_EQ(p->fragcount, PVND_FDIO_SLOTS);
  packet_free(p);

  send_bytes(pattern(posted + 1, 2));
  EXPECT_EQ(receive(), nullptr);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(fdio.truncated, 1u);
  EXPECT_EQ(fdio.count, PVND_FDIO_SLOTS);
  expect_vector_matches_queue();

  bytes next = pattern(300, 3);
  send_bytes(next);
  p = receive();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(contents(p), next);
  packet_free(p);
}

TEST_F(Fdio, PoolRunningDryKeepsTheVectorInStep) {
  struct packet_pool_config shared = {2048, 32, 16, 64, PVND_FDIO_SLOTS + 2, PACKET_POOL_SHARED};
  open_pool(&shared);
  ASSERT_EQ(fdio.count, PVND_FDIO_SLOTS);
  // Take the two buffers left.
  struct packet *hold[2] = {packet_alloc(pool, 0), packet_alloc(pool, 0)};
  ASSERT_NE(hold[0], nullptr);
  ASSERT_NE(hold[1], nullptr);
  ASSERT_EQ(packet_alloc(pool, 0), nullptr);

  const u32 room = static_cast<u32>(fdio.iov[0].iov_len);
  void *fourth = fdio.iov[3].iov_base;
  bytes big = pattern(2 * room + 1, 4);  // three slots, none can be replaced
  send_bytes(big);
  struct packet *p = receive();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(contents(p), big);
  EXPECT_EQ(fdio.count, PVND_FDIO_SLOTS - 3);
  expect_vector_matches_queue();
  // The next datagram lands in the buffers still posted, in order.
  bytes next = pattern(50, 5);
  send_bytes(next);
  struct packet *q = receive();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<void *>(q->data), fourth);
  EXPECT_EQ(contents(q), next);
  EXPECT_EQ(fdio.count, PVND_FDIO_SLOTS - 4);
  expect_vector_matches_queue();

  // With buffers back the set is made up again on the next receive.
  packet_free(p);
  packet_free(q);
  packet_free(hold[0]);
  packet_free(hold[1]);
  send_bytes(next);
  q = receive();
  ASSERT_NE(q, nullptr);
  packet_free(q);
  EXPECT_EQ(fdio.count, PVND_FDIO_SLOTS);
  expect_vector_matches_queue();
}

TEST_F(Fdio, NoSlotPostedReadsTheDatagramAsTruncated) {
  struct packet_pool_config shared = {2048, 32, 16, 64, PVND_FDIO_SLOTS, PACKET_POOL_SHARED};
  open_pool(&shared);
  // Hand every posted buffer out: one datagram spanning all of them.
  const u32 room = static_cast<u32>(fdio.iov[0].iov_len);
  bytes all = pattern(PVND_FDIO_SLOTS * room, 6);
  send_bytes(all);
  struct packet *p = receive();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fdio.count, 0u);
  send_bytes(pattern(10, 7));
  EXPECT_EQ(receive(), nullptr);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(fdio.truncated, 1u);
  packet_free(p);
}

TEST_F(Fdio, InterruptedReceiveIsRepeated) {
  open_pool(nullptr);
  bytes b = pattern(64, 8);
  send_bytes(b);
  wait_rx();
  interrupt_next = 3;
  struct packet *p = pvnd_fdio_recv(rx, &fdio, nullptr, nullptr, nullptr);
  EXPECT_EQ(interrupt_next, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(contents(p), b);
  packet_free(p);
}

TEST_F(Fdio, SendScattersTheFragmentsIntoOneDatagram) {
  open_pool(nullptr);
  for (u32 fragments : {1u, 2u, 32u, 33u}) {
    SCOPED_TRACE(fragments);
    struct packet *p = nullptr;
    bytes want;
    for (u32 i = 0; i < fragments; ++i) {
      bytes part = pattern(10 + i, static_cast<u8>(i));
      struct packet *f = packet_alloc_copy(pool, part.data(), static_cast<u32>(part.size()));
      ASSERT_NE(f, nullptr);
      want.insert(want.end(), part.begin(), part.end());
      if (!p)
        p = f;
      else
        ASSERT_EQ(packet_append(p, f), 0);
    }
    ASSERT_EQ(p->fragcount, fragments);
    struct sockaddr_in to = {};
    socklen_t len = sizeof to;
    getsockname(rx, reinterpret_cast<struct sockaddr *>(&to), &len);
    int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ssize_t n = pvnd_fdio_send(out, p, &to, sizeof to);
    if (fragments > PVND_FDIO_SLOTS) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, ENOBUFS);
      struct pollfd pf = {rx, POLLIN, 0};
      EXPECT_EQ(poll(&pf, 1, 100), 0);  // nothing was sent
    } else {
      EXPECT_EQ(n, static_cast<ssize_t>(want.size()));
      struct packet *q = receive();
      ASSERT_NE(q, nullptr);
      EXPECT_EQ(contents(q), want);
      packet_free(q);
    }
    // The packet is the caller's still, unchanged.
    EXPECT_EQ(contents(p), want);
    EXPECT_EQ(p->_refcount, 1u);
    close(out);
    packet_free(p);
  }
}


// ---- Batched reads ----

TEST_F(Fdio, BatchedReadPutsEachDatagramInASetOfItsOwn) {
  open_pool(nullptr, PVND_FDIO_BATCH);
  ASSERT_EQ(fdio.nmore, PVND_FDIO_BATCH - 1);
  const u32 room = static_cast<u32>(fdio.iov[0].iov_len);
  int on = 1;
  ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
  // 40 datagrams: one empty, one longer than a set's posted room, one
  // spanning three slots, the rest of assorted sizes.
  constexpr u32 total = 40, empty = 3, too_long = 5, three_slots = 7;
  std::vector<bytes> sent;
  for (u32 i = 0; i < total; ++i) {
    size_t size = 1 + i * 397 % 3000;
    if (i == empty)
      size = 0;
    else if (i == too_long)
      size = PVND_FDIO_SLOTS * room + 1;
    else if (i == three_slots)
      size = 2 * room + 9;
    sent.push_back(pattern(size, static_cast<u8>(i)));
    send_bytes(sent.back());
  }
  wait_rx();
  recvmmsg_calls = 0;
  std::vector<bytes> got;
  for (u32 read = 0; read < 3; ++read) {
    SCOPED_TRACE(read);
    void *posted[PVND_FDIO_BATCH];
    for (u32 k = 0; k < PVND_FDIO_BATCH; ++k)
      posted[k] = set(k)->iov[0].iov_base;
    if (read == 1)
      interrupt_next = 1;  // an interrupted read is repeated
    Batch b;
    read_batch(b);
    ASSERT_EQ(b.got, read < 2 ? 16 : 8);
    for (int k = 0; k < b.got; ++k) {
      u32 i = read * PVND_FDIO_BATCH + static_cast<u32>(k);
      SCOPED_TRACE(i);
      EXPECT_EQ(b.msgs[k].msg_hdr.msg_namelen, sizeof(struct sockaddr_in));
      EXPECT_EQ(b.from[k].sin_port, tx_addr.sin_port);
      struct cmsghdr *c = CMSG_FIRSTHDR(&b.msgs[k].msg_hdr);
      ASSERT_NE(c, nullptr) << "each datagram brings its own ancillary data";
      EXPECT_EQ(c->cmsg_type, IP_PKTINFO);
      struct packet *p = b.packets[k];
      if (i == empty || i == too_long) {
        EXPECT_EQ(p, nullptr);
        continue;
      }
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(static_cast<void *>(p->data), posted[k]) << "datagram k of a read lands in set k";
      EXPECT_EQ(p->fragcount, i == three_slots ? 3u : 1u + (p->length > room));
      EXPECT_EQ(p->_refcount, 1u);
      got.push_back(contents(p));
      packet_free(p);
    }
  }
  EXPECT_EQ(recvmmsg_calls, 4) << "one call per read, and the interrupted one";
  std::vector<bytes> want;
  for (u32 i = 0; i < total; ++i)
    if (i != empty && i != too_long)
      want.push_back(sent[i]);
  EXPECT_EQ(got, want);
  EXPECT_EQ(fdio.truncated, 1u);

  Batch b;
  read_batch(b);
  EXPECT_EQ(b.got, -1);
  EXPECT_EQ(errno, EAGAIN);
  for (u32 k = 0; k < PVND_FDIO_BATCH; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(set(k)->count, PVND_FDIO_SLOTS);
    expect_vector_matches_queue(set(k));
  }
  EXPECT_EQ(mempool_used(pool), PVND_FDIO_BATCH * PVND_FDIO_SLOTS);
}

TEST_F(Fdio, BatchedReadWithADryPoolUsesTheSetsThatHaveRoom) {
  // Buffers for two full sets and 8 slots of a third; the other sets stay
  // empty.
  struct packet_pool_config shared = {2048, 32, 16, 64, 2 * PVND_FDIO_SLOTS + 8, PACKET_POOL_SHARED};
  open_pool(&shared, PVND_FDIO_BATCH);
  ASSERT_EQ(set(0)->count, PVND_FDIO_SLOTS);
  ASSERT_EQ(set(1)->count, PVND_FDIO_SLOTS);
  ASSERT_EQ(set(2)->count, 8u);
  ASSERT_EQ(set(3)->count, 0u);
  std::vector<bytes> sent;
  for (u32 i = 0; i < 5; ++i) {
    sent.push_back(pattern(100 + i, static_cast<u8>(i)));
    send_bytes(sent.back());
  }
  wait_rx();
  void *second[3] = {set(0)->iov[1].iov_base, set(1)->iov[1].iov_base, set(2)->iov[1].iov_base};
  // Three sets have room: three datagrams, none replaced.
  Batch b;
  read_batch(b);
  ASSERT_EQ(b.got, 3);
  std::vector<struct packet *> held;
  for (int k = 0; k < 3; ++k) {
    ASSERT_NE(b.packets[k], nullptr);
    EXPECT_EQ(contents(b.packets[k]), sent[static_cast<size_t>(k)]);
    held.push_back(b.packets[k]);
  }
  EXPECT_EQ(set(0)->count, PVND_FDIO_SLOTS - 1);
  EXPECT_EQ(set(2)->count, 7u);
  // The rest waited in the socket and lands in the buffers still posted.
  Batch c;
  read_batch(c);
  ASSERT_EQ(c.got, 2);
  for (int k = 0; k < 2; ++k) {
    ASSERT_NE(c.packets[k], nullptr);
    EXPECT_EQ(contents(c.packets[k]), sent[3 + static_cast<size_t>(k)]);
    EXPECT_EQ(static_cast<void *>(c.packets[k]->data), second[k]);
    held.push_back(c.packets[k]);
  }
  for (u32 k = 0; k < 3; ++k)
    expect_vector_matches_queue(set(k));
  // Buffers back: the short sets are made up at the next read, in order.
  for (struct packet *p : held)
    packet_free(p);
  send_bytes(pattern(10, 9));
  wait_rx();
  Batch d;
  read_batch(d);
  ASSERT_EQ(d.got, 1);
  ASSERT_NE(d.packets[0], nullptr);
  packet_free(d.packets[0]);
  EXPECT_EQ(set(0)->count, PVND_FDIO_SLOTS - 1) << "made up, then its slot could not be replaced";
  EXPECT_EQ(set(1)->count, PVND_FDIO_SLOTS);
  EXPECT_EQ(set(2)->count, 8u);
  for (u32 k = 0; k < 3; ++k)
    expect_vector_matches_queue(set(k));
}

// ---- Send queues ----

// Run body inside one pass of sched (as a timer's callback); sched_run
// returns once that pass has ended and nothing is left to do.
// The outcomes a send queue reports, in order: the datagram's length and
// the error (0 when sent).
struct Outcomes {
  std::vector<std::pair<u32, int>> seen;
  static void record(struct pvnd_fdio_txq *txq, const struct packet *packet, int error) {
    EXPECT_GE(packet->_refcount, 1u) << "still held";
    static_cast<Outcomes *>(txq->user)->seen.push_back({packet->length, error});
    errno = EPIPE;  // the queue's caller keeps its own errno
  }
  void watch(struct pvnd_fdio_txq *txq) {
    txq->sent_cb = record;
    txq->user = this;
  }
};

void run_in_pass(struct sched *sched, const std::function<void()> &body) {
  static const std::function<void()> *current;
  current = &body;
  struct timer timer = {};
  sched_add_timer(sched, &timer, 0, [](struct timer *) { (*current)(); });
  EXPECT_EQ(sched_run(sched), 0);
}

TEST_F(Fdio, QueuedDatagramsLeaveTogetherAtTheEndOfThePass) {
  open_pool(nullptr);
  const u32 baseline = mempool_used(pool);
  struct sockaddr_in to = {};
  socklen_t len = sizeof to;
  getsockname(rx, reinterpret_cast<struct sockaddr *>(&to), &len);
  int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(out, 0);
  std::vector<bytes> sent;
  for (u32 i = 0; i < 40; ++i)
    sent.push_back(pattern(20 + i, static_cast<u8>(i)));
  struct sched *sched = sched_new();
  ASSERT_NE(sched, nullptr);
  struct pvnd_fdio_txq txq;
  pvnd_fdio_txq_init(&txq, sched, out);
  Outcomes outcomes;
  outcomes.watch(&txq);
  auto queue = [&](const bytes &b) {
    struct packet *p = packet_alloc_copy(pool, b.data(), static_cast<u32>(b.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pvnd_fdio_queue(&txq, p, &to, sizeof to), 0);
    packet_free(p);  // the queue holds its own reference
  };
  run_in_pass(sched, [&] {
    for (u32 i = 0; i < 5; ++i)
      queue(sent[i]);
    EXPECT_EQ(txq.count, 5u);
    EXPECT_EQ(txq.calls, 0u);
    struct pollfd pf = {rx, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 50), 0) << "nothing leaves before the pass ends";
    for (u32 i = 5; i < sent.size(); ++i)
      queue(sent[i]);
    EXPECT_EQ(txq.calls, 2u) << "a full batch leaves at once";
    EXPECT_EQ(txq.count, 8u);
  });
  EXPECT_EQ(txq.count, 0u);
  EXPECT_EQ(txq.calls, 3u);
  EXPECT_EQ(txq.sent, 40u);
  EXPECT_EQ(txq.refused, 0u);
  ASSERT_EQ(outcomes.seen.size(), 40u) << "one outcome per datagram";
  for (u32 i = 0; i < 40; ++i)
    EXPECT_EQ(outcomes.seen[i], std::make_pair(20 + i, 0)) << i;
  EXPECT_EQ(mempool_used(pool), baseline) << "every buffer went back when its datagram had left";
  for (u32 i = 0; i < sent.size(); ++i) {
    struct packet *p = receive();
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(contents(p), sent[i]) << i;
    packet_free(p);
  }

  // Outside a pass a datagram leaves at once, as with a plain send.
  struct packet *p = packet_alloc_copy(pool, sent[0].data(), static_cast<u32>(sent[0].size()));
  EXPECT_EQ(pvnd_fdio_queue(&txq, p, &to, sizeof to), static_cast<ssize_t>(sent[0].size()));
  EXPECT_EQ(txq.count, 0u);
  EXPECT_EQ(p->_refcount, 1u);
  struct packet *q = receive();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(contents(q), sent[0]);
  packet_free(q);
  // More fragments than one send takes: refused, nothing queued.
  for (u32 i = 1; i <= PVND_FDIO_SLOTS; ++i)
    ASSERT_EQ(packet_append(p, packet_alloc_copy(pool, sent[1].data(), 4)), 0);
  errno = 0;
  EXPECT_EQ(pvnd_fdio_queue(&txq, p, &to, sizeof to), -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(txq.refused, 1u);
  // A name longer than a queued one may be: refused too.
  struct packet *one = packet_alloc_copy(pool, sent[2].data(), static_cast<u32>(sent[2].size()));
  ASSERT_NE(one, nullptr);
  struct sockaddr_storage long_name = {};
  memcpy(&long_name, &to, sizeof to);
  EXPECT_EQ(pvnd_fdio_queue(&txq, one, &long_name, PVND_FDIO_NAME_SIZE + 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(txq.refused, 2u);
  ASSERT_EQ(outcomes.seen.size(), 43u);
  EXPECT_EQ(outcomes.seen[40], std::make_pair(static_cast<u32>(sent[0].size()), 0)) << "sent at once";
  EXPECT_EQ(outcomes.seen[41], std::make_pair(static_cast<u32>(p->length), ENOBUFS));
  EXPECT_EQ(outcomes.seen[42], std::make_pair(static_cast<u32>(sent[2].size()), EINVAL));
  packet_free(one);
  packet_free(p);
  pvnd_fdio_txq_fini(&txq);
  sched_delete(sched);
  close(out);
  EXPECT_EQ(mempool_used(pool), baseline);
}


// A full batch into a socket whose buffer fills part way through it: the
// kernel takes the first datagrams, refuses each of the rest, and every
// buffer goes back.
TEST_F(Fdio, BatchIntoAFillingSocketSendsWhatFitsInOrder) {
  open_pool(nullptr);
  const u32 baseline = mempool_used(pool);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  int size = 1;  // the smallest buffer the kernel allows
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  struct sched *sched = sched_new();
  ASSERT_NE(sched, nullptr);
  struct pvnd_fdio_txq txq;
  pvnd_fdio_txq_init(&txq, sched, pair[0]);
  Outcomes outcomes;
  outcomes.watch(&txq);
  std::vector<bytes> sent;
  for (u32 i = 0; i < PVND_FDIO_BATCH; ++i)
    sent.push_back(pattern(600 + i, static_cast<u8>(i)));
  run_in_pass(sched, [&] {
    for (const bytes &b : sent) {
      struct packet *p = packet_alloc_copy(pool, b.data(), static_cast<u32>(b.size()));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(pvnd_fdio_queue(&txq, p, nullptr, 0), 0);
      packet_free(p);
    }
    EXPECT_EQ(txq.count, 0u) << "the full batch left within the pass";
  });
  ASSERT_GE(txq.sent, 1u);
  ASSERT_LT(txq.sent, PVND_FDIO_BATCH) << "the socket's buffer did not fill";
  EXPECT_EQ(txq.sent + txq.refused, PVND_FDIO_BATCH);
  EXPECT_EQ(txq.calls, 1 + txq.refused) << "one call, then one per refused datagram";
  // Each datagram's outcome, in order: the kernel's error for the refused.
  ASSERT_EQ(outcomes.seen.size(), PVND_FDIO_BATCH);
  for (u32 i = 0; i < PVND_FDIO_BATCH; ++i) {
    EXPECT_EQ(outcomes.seen[i].first, sent[i].size()) << i;
    if (i < txq.sent)
      EXPECT_EQ(outcomes.seen[i].second, 0) << i;
    else
      EXPECT_EQ(outcomes.seen[i].second, EAGAIN) << i;
  }
  EXPECT_EQ(mempool_used(pool), baseline);
  // What arrived is the batch's beginning, in order.
  for (u64 i = 0; i < txq.sent; ++i) {
    u8 buffer[2048];
    ssize_t n = recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(sent[i].size())) << i;
    EXPECT_EQ(bytes(buffer, buffer + n), sent[i]) << i;
  }
  u8 buffer[16];
  EXPECT_EQ(recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT), -1);

  // Finishing the queue inside a pass sends what waits at once; the pass's
  // end then finds nothing.
  u64 calls = txq.calls;
  run_in_pass(sched, [&] {
    struct packet *p = packet_alloc_copy(pool, sent[0].data(), static_cast<u32>(sent[0].size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pvnd_fdio_queue(&txq, p, nullptr, 0), 0);
    packet_free(p);
    EXPECT_TRUE(timer_ispending(&txq.flush));
    pvnd_fdio_txq_fini(&txq);
    EXPECT_FALSE(timer_ispending(&txq.flush));
    EXPECT_EQ(txq.count, 0u);
    EXPECT_EQ(txq.calls, calls + 1);
  });
  EXPECT_EQ(txq.calls, calls + 1);
  u8 last[2048];
  ssize_t n = recv(pair[1], last, sizeof last, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(bytes(last, last + n), sent[0]);
  EXPECT_EQ(mempool_used(pool), baseline);
  sched_delete(sched);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace

// Datagram I/O between sockets and packet chains, on real UDP sockets over
// loopback: pre-posted receive buffers, datagrams spanning several of them,
// truncation, a pool that runs dry, and scatter sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "daemon/core/fdio.h"
#include "mempool.h"
#include "packet.h"

namespace {

// recvmsg calls to fail with EINTR before the real one runs.
int interrupt_next = 0;

}  // namespace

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

  void open_pool(const struct packet_pool_config *config) {
    pool = packet_pool_new(config);
    ASSERT_NE(pool, nullptr);
    pvnd_fdio_init(&fdio, pool);
  }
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
  void expect_vector_matches_queue() {
    u32 i = 0;
    list_foreach(pos, &fdio.queue) {
      struct packet *p = list_entry(pos, struct packet, queue);
      ASSERT_LT(i, fdio.count);
      EXPECT_EQ(fdio.iov[i].iov_base, p->data) << "slot " << i;
      EXPECT_EQ(p->length, 0u);
      ++i;
    }
    EXPECT_EQ(i, fdio.count);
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

}  // namespace

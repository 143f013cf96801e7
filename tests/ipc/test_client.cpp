// The IPC client against a scripted server: a socket in the test process
// that records what the client sends and queues the datagrams the client is
// to receive.

#include <cstdarg>

#include <algorithm>

#include "ipc_harness.h"

using namespace ipctest;

namespace {

std::vector<std::string> g_log;

void capture_log(int, const char *, int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char line[512];
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  g_log.push_back(line);
}

bool logged(const std::string &text) {
  for (const auto &l : g_log)
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

struct Received {
  struct umsghdr header;
  std::vector<u8> payload;
  bool has_cred = false;
  struct ucred cred = {};
  int fd = -1;
};

class ClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path;
  int server = -1;
  struct sockaddr_un peer = {};  // the client's address
  struct uclient *client = nullptr;

  void SetUp() override {
    g_log.clear();
    log_open("test", 5, LOG_MODULES_ALL, 0, capture_log);
    path = dir.path + "/server";
    server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    client = uclient_create(path.c_str());
    ASSERT_NE(client, nullptr);
    socklen_t len = sizeof peer;
    ASSERT_EQ(getsockname(client->fd, reinterpret_cast<struct sockaddr *>(&peer), &len), 0);
    set_recv_timeout(client, 1);
  }

  void TearDown() override {
    uclient_delete(client);
    if (server >= 0)
      close(server);
    log_close();
  }

  // Queue one datagram for the client.
  void queue(u8 type, u8 flags, u16 seq, const std::vector<u8> &payload = {}) {
    struct umsghdr h = {type, flags, seq};
    std::vector<u8> d(sizeof h + payload.size());
    memcpy(d.data(), &h, sizeof h);
    if (!payload.empty())
      memcpy(d.data() + sizeof h, payload.data(), payload.size());
    ASSERT_EQ(sendto(server, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&peer), sizeof peer),
              static_cast<ssize_t>(d.size()));
  }

  // The next datagram the client sent, if one is waiting.
  bool take(Received &r) {
    r = Received();
    u8 buf[8192];
    struct iovec iov = {buf, sizeof buf};
    alignas(struct cmsghdr) char control[256];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(server, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < static_cast<ssize_t>(sizeof r.header))
      return false;
    memcpy(&r.header, buf, sizeof r.header);
    r.payload.assign(buf + sizeof r.header, buf + n);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_type == SCM_CREDENTIALS) {
        r.has_cred = true;
        memcpy(&r.cred, CMSG_DATA(c), sizeof r.cred);
      } else if (c->cmsg_type == SCM_RIGHTS) {
        memcpy(&r.fd, CMSG_DATA(c), sizeof r.fd);
      }
    }
    return true;
  }

  bool nothing_sent() {
    Received r;
    return !take(r);
  }

  // Write a datagram into the notification pair as the server would.
  void notify(u8 type, u8 flags, const std::vector<u8> &payload = {}) {
    struct umsghdr h = {type, flags, 0};
    std::vector<u8> d(sizeof h + payload.size());
    memcpy(d.data(), &h, sizeof h);
    if (!payload.empty())
      memcpy(d.data() + sizeof h, payload.data(), payload.size());
    ASSERT_EQ(send(client->notify_peer_fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }

  u16 next_seq() const { return static_cast<u16>(client->seq + 1); }
};

// The client binds an abstract name of the daemon's path, itself and its
// process ID over the whole address; replies wait ten seconds at most.
TEST_F(ClientTest, CreatedSocketsAndName) {
  struct uclient *c = uclient_create(path.c_str());
  ASSERT_NE(c, nullptr);
  struct sockaddr_un a = {};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(c->fd, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
  EXPECT_EQ(len, sizeof a);
  EXPECT_EQ(a.sun_path[0], '\0');
  char want[128];
  snprintf(want, sizeof want, "%s-%p.%u", path.c_str(), static_cast<void *>(c), static_cast<unsigned>(getpid()));
  EXPECT_STREQ(a.sun_path + 1, want);

  struct timeval tv = {};
  socklen_t tvlen = sizeof tv;
  ASSERT_EQ(getsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &tvlen), 0);
  EXPECT_EQ(tv.tv_sec, 10);
  EXPECT_EQ(tv.tv_usec, 0);
  EXPECT_TRUE(fcntl(c->notify_fd, F_GETFL) & O_NONBLOCK);
  for (int fd : {c->fd, c->notify_fd, c->notify_peer_fd})
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(uclient_getfd(c), c->notify_fd);
  EXPECT_EQ(c->seq, 0);
  EXPECT_TRUE(list_isempty(&c->link));
  uclient_delete(c);
  uclient_delete(nullptr);
}

TEST_F(ClientTest, NamesThatDoNotFit) {
  std::string long_path(108, 'a');
  EXPECT_EQ(uclient_create(long_path.c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(logged("UNIX socket path " + long_path + " too long"));
  // Short enough for the path, too long for the abstract name built on it.
  std::string path100 = "/" + std::string(99, 'b');
  EXPECT_EQ(uclient_create(path100.c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(logged("Failed to bind UNIX socket: File name too long"));
}

// A socket that refuses connections is retried for about a second; one that
// starts accepting within that time is reached; a missing one fails at once.
TEST_F(ClientTest, ConnectRetriesWhileRefused) {
  std::string stale = dir.path + "/stale";
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
  close(s);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(uclient_create(stale.c_str()), nullptr);
  EXPECT_EQ(errno, ECONNREFUSED);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 3000);
  EXPECT_TRUE(logged("Failed to connect UNIX socket: Connection refused"));

  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(uclient_create((dir.path + "/missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_LT(elapsed_ms(t0), 500);

  // A server that binds 300 ms after it runs; the clock starts when it
  // does, not at the fork, which a loaded machine may take long to run.
  int started[2];
  ASSERT_EQ(pipe(started), 0);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    (void)!write(started[1], "s", 1);
    usleep(300000);
    unlink(stale.c_str());
    int l = socket(AF_UNIX, SOCK_DGRAM, 0);
    bind(l, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    usleep(2000000);
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(started[0], &byte, 1), 1);
  close(started[0]);
  close(started[1]);
  t0 = std::chrono::steady_clock::now();
  struct uclient *c = uclient_create(stale.c_str());
  EXPECT_NE(c, nullptr);
  EXPECT_LT(elapsed_ms(t0), 900);
  uclient_delete(c);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// At most 4092 payload bytes: a larger request or event is refused before
// anything is sent.
TEST_F(ClientTest, PayloadLimit) {
  std::vector<u8> data = pattern(1, 4093);
  const void *reply;
  u16 seq = client->seq;
  EXPECT_EQ(uclient_request(client, data.data(), 4093, &reply), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(uclient_transact(client, data.data(), 4093, UMSG_TYPE_JOIN, -1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(uclient_send_event(client, data.data(), 4093), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(client->seq, seq);

  queue(UMSG_TYPE_REQUEST, UMSG_ACK, next_seq(), {1, 2, 3});
  ASSERT_EQ(uclient_request(client, data.data(), 4092, &reply), 3);
  Received r;
  ASSERT_TRUE(take(r));
  EXPECT_EQ(r.header.type, UMSG_TYPE_REQUEST);
  EXPECT_EQ(r.header.flags, UMSG_REQ);
  EXPECT_EQ(r.header.seq, client->seq);
  EXPECT_EQ(r.payload, std::vector<u8>(data.begin(), data.begin() + 4092));
  ASSERT_TRUE(r.has_cred);
  EXPECT_EQ(r.cred.pid, getpid());
  EXPECT_EQ(r.cred.uid, geteuid());
  EXPECT_EQ(r.cred.gid, getegid());
  EXPECT_EQ(r.fd, -1);

  EXPECT_EQ(uclient_send_event(client, data.data(), 4092), 1);
  ASSERT_TRUE(take(r));
  EXPECT_EQ(r.header.type, UMSG_TYPE_REQUEST);
  EXPECT_EQ(r.header.flags, 0);
  EXPECT_EQ(r.header.seq, 0);
  EXPECT_EQ(r.payload.size(), 4092u);
  EXPECT_TRUE(r.has_cred);
  EXPECT_TRUE(nothing_sent());
}

// What the client makes of the datagrams that answer a request.
TEST_F(ClientTest, ReplyHandling) {
  struct Step {
    u8 type;
    u8 flags;
    int seq_offset;  // added to the request's sequence number
    std::vector<u8> payload;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
    int result;
    int error;
    std::vector<u8> reply;
    const char *log;
  };
  std::vector<u8> a = pattern(1, 4092), b = pattern(2, 4092), tail = {9, 9};
  std::vector<u8> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), tail.begin(), tail.end());
  const Case cases[] = {
      {"plain ACK", {{0, UMSG_ACK, 0, {5}}}, 0, 0, {5}, nullptr},
      {"empty ACK", {{0, UMSG_ACK, 0, {}}}, 0, 0, {}, nullptr},
      {"NAK", {{0, UMSG_NAK, 0, {}}}, -1, EPERM, {}, nullptr},
      {"old ACK first", {{0, UMSG_ACK, -1, {1}}, {0, UMSG_ACK, 0, {2}}}, 0, 0, {2}, nullptr},
      {"old NAK first", {{0, UMSG_NAK, -1, {}}, {0, UMSG_ACK, 0, {3}}}, 0, 0, {3}, nullptr},
      {"event first", {{0, 0, 0, {7}}, {0, UMSG_ACK, 0, {4}}}, 0, 0, {4}, "Discarding unexpected IPC event on UNIX socket"},
      {"unknown first", {{3, 0, 0, {}}, {0, UMSG_ACK, 0, {4}}}, 0, 0, {4}, "Discarding unknown IPC message on UNIX socket"},
      {"far ahead", {{0, UMSG_ACK, 40000, {}}}, -1, EBADMSG, {}, nullptr},
      {"fragmented", {{0, UMSG_ACK | UMSG_MORE, 0, a}, {0, UMSG_ACK | UMSG_MORE, 0, b}, {0, UMSG_ACK, 0, tail}}, 0, 0,
       joined, nullptr},
      {"no reply", {}, -1, EAGAIN, {}, "Failed to read on UNIX socket: Resource temporarily unavailable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_log.clear();
    u16 seq = next_seq();
    for (const Step &s : c.steps)
      queue(s.type, s.flags, static_cast<u16>(seq + s.seq_offset), s.payload);
    const void *reply = nullptr;
    ssize_t n = uclient_request(client, "x", 1, &reply);
    if (c.result < 0) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, c.error);
    } else {
      ASSERT_EQ(n, static_cast<ssize_t>(c.reply.size()));
      if (c.reply.empty()) {
        EXPECT_EQ(reply, nullptr);
      } else {
        EXPECT_EQ(memcmp(reply, c.reply.data(), n), 0);
      }
    }
    if (c.log) {
      EXPECT_TRUE(logged(c.log));
    }
    Received r;
    while (take(r)) {
    }
  }
}

// A lock that is not acknowledged in time leaves one unlock behind it.
TEST_F(ClientTest, LockWithoutAcknowledgement) {
  u16 seq = next_seq();
  EXPECT_EQ(uclient_lock(client), -1);
  EXPECT_EQ(errno, EAGAIN);
  Received r;
  ASSERT_TRUE(take(r));
  EXPECT_EQ(r.header.type, UMSG_TYPE_LOCK);
  EXPECT_EQ(r.header.flags, UMSG_REQ);
  EXPECT_EQ(r.header.seq, seq);
  ASSERT_TRUE(take(r));
  EXPECT_EQ(r.header.type, UMSG_TYPE_UNLOCK);
  EXPECT_EQ(r.header.flags, UMSG_REQ);
  EXPECT_EQ(r.header.seq, static_cast<u16>(seq + 1));
  EXPECT_TRUE(r.payload.empty());
  EXPECT_TRUE(r.has_cred);
  EXPECT_TRUE(nothing_sent());

  // Late answers to both are passed over by the next request.
  queue(UMSG_TYPE_LOCK, UMSG_ACK, seq);
  queue(UMSG_TYPE_UNLOCK, UMSG_ACK, static_cast<u16>(seq + 1));
  queue(UMSG_TYPE_SYNC, UMSG_ACK, static_cast<u16>(seq + 2));
  EXPECT_TRUE(uclient_sync(client));

  // A NAK is a refusal, not a time-out: no unlock follows it.
  while (take(r)) {
  }
  queue(UMSG_TYPE_LOCK, UMSG_NAK, next_seq());
  EXPECT_EQ(uclient_lock(client), -1);
  EXPECT_EQ(errno, EPERM);
  ASSERT_TRUE(take(r));
  EXPECT_TRUE(nothing_sent());
}

// The header-only operations and the log record.
TEST_F(ClientTest, Operations) {
  struct log_config cfg = {2, LOG_OPT_PID, {1, 2, 3, 4, 5, 6}, 0x1234};
  std::vector<u8> bytes(sizeof cfg);
  memcpy(bytes.data(), &cfg, sizeof cfg);
  Received r;

  queue(UMSG_TYPE_GET_LOG, UMSG_ACK, next_seq(), bytes);
  struct log_config got = {};
  ASSERT_EQ(uclient_get_log(client, &got), 0);
  EXPECT_EQ(memcmp(&got, &cfg, sizeof got), 0);
  ASSERT_TRUE(take(r));
  EXPECT_EQ(r.header.type, UMSG_TYPE_GET_LOG);
  EXPECT_TRUE(r.payload.empty());

  queue(UMSG_TYPE_GET_LOG, UMSG_ACK, next_seq(), std::vector<u8>(bytes.begin(), bytes.begin() + 11));
  EXPECT_EQ(uclient_get_log(client, &got), -1);
  EXPECT_EQ(errno, EBADMSG);
  ASSERT_TRUE(take(r));

  queue(UMSG_TYPE_SET_LOG, UMSG_ACK, next_seq());
  EXPECT_EQ(uclient_set_log(client, &cfg), 0);
  ASSERT_TRUE(take(r));
  EXPECT_EQ(r.header.type, UMSG_TYPE_SET_LOG);
  EXPECT_EQ(r.payload, bytes);

  queue(UMSG_TYPE_SYNC, UMSG_NAK, next_seq());
  EXPECT_FALSE(uclient_sync(client));
  queue(UMSG_TYPE_UNLOCK, UMSG_ACK, next_seq());
  EXPECT_EQ(uclient_unlock(client), 0);
  while (take(r)) {
  }

  // A join passes the far end of the notification pair; a leave passes none.
  const u8 filter[7] = {0, 4, 0, 0, 0, 0, 0};
  queue(UMSG_TYPE_JOIN, UMSG_ACK, next_seq());
  ASSERT_EQ(uclient_join(client, filter, sizeof filter), 0);
  ASSERT_TRUE(take(r));
  EXPECT_EQ(r.header.type, UMSG_TYPE_JOIN);
  EXPECT_EQ(r.payload, std::vector<u8>(filter, filter + 7));
  ASSERT_GE(r.fd, 0);
  struct umsghdr h = {0, 0, 0};
  u8 note[7] = {};
  memcpy(note, &h, sizeof h);
  note[4] = 42;
  ASSERT_EQ(send(r.fd, note, sizeof note, 0), static_cast<ssize_t>(sizeof note));
  close(r.fd);
  const void *payload;
  ASSERT_EQ(uclient_recv_event(client, &payload), 3);
  EXPECT_EQ(static_cast<const u8 *>(payload)[0], 42);

  queue(UMSG_TYPE_LEAVE, UMSG_ACK, next_seq());
  ASSERT_EQ(uclient_leave(client, filter, sizeof filter), 0);
  ASSERT_TRUE(take(r));
  EXPECT_EQ(r.header.type, UMSG_TYPE_LEAVE);
  EXPECT_EQ(r.fd, -1);
}

// Only notifications count as notifications; strays are discarded.
TEST_F(ClientTest, NotificationPair) {
  const void *payload;
  EXPECT_EQ(uclient_recv_event(client, &payload), -1);
  EXPECT_EQ(errno, EAGAIN);

  notify(UMSG_TYPE_REQUEST, UMSG_ACK, {1, 2});
  EXPECT_EQ(uclient_recv_event(client, &payload), -1);
  EXPECT_TRUE(logged("Discarding unsolicited IPC ACK/NAK on UNIX socket"));
  notify(UMSG_TYPE_SYNC, 0);
  EXPECT_EQ(uclient_recv_event(client, &payload), -1);
  EXPECT_TRUE(logged("Discarding unknown IPC message on UNIX socket"));

  notify(UMSG_TYPE_REQUEST, 0, {});
  EXPECT_EQ(uclient_recv_event(client, &payload), 0);
  std::vector<u8> a = pattern(5, 4092), b = pattern(6, 100);
  notify(UMSG_TYPE_REQUEST, UMSG_MORE, a);
  notify(UMSG_TYPE_REQUEST, 0, b);
  ASSERT_EQ(uclient_recv_event(client, &payload), 4192);
  EXPECT_EQ(memcmp(payload, a.data(), 4092), 0);
  EXPECT_EQ(memcmp(static_cast<const u8 *>(payload) + 4092, b.data(), 100), 0);
}

// The pieces of a notification and of a reply are never joined; a
// notification whose tail comes later is completed by the next call.
TEST_F(ClientTest, FragmentsStayWithTheirDescriptor) {
  std::vector<u8> a = pattern(5, 4092), b = pattern(6, 10);
  const void *payload;
  notify(UMSG_TYPE_REQUEST, UMSG_MORE, a);
  EXPECT_EQ(uclient_recv_event(client, &payload), -1);
  EXPECT_EQ(errno, EAGAIN);
  notify(UMSG_TYPE_REQUEST, 0, b);
  ASSERT_EQ(uclient_recv_event(client, &payload), 4102);
  EXPECT_EQ(memcmp(static_cast<const u8 *>(payload) + 4092, b.data(), 10), 0);

  // A request in between: its reply stands alone.
  notify(UMSG_TYPE_REQUEST, UMSG_MORE, a);
  EXPECT_EQ(uclient_recv_event(client, &payload), -1);
  queue(UMSG_TYPE_REQUEST, UMSG_ACK, next_seq(), {7, 7, 7});
  const void *reply;
  ASSERT_EQ(uclient_request(client, "x", 1, &reply), 3);
  EXPECT_EQ(memcmp(reply, "\x07\x07\x07", 3), 0);
  // And a reply's fragments are not taken for a notification's.
  queue(UMSG_TYPE_REQUEST, UMSG_ACK | UMSG_MORE, next_seq(), a);
  queue(UMSG_TYPE_REQUEST, UMSG_ACK, next_seq(), b);
  ASSERT_EQ(uclient_request(client, "x", 1, &reply), 4102);
  notify(UMSG_TYPE_REQUEST, 0, b);
  ASSERT_EQ(uclient_recv_event(client, &payload), 10);
}

// A message longer than the bound, on either socket, is read to its end and
// dropped and counted, the memory it took given back; the next message is
// taken whole. A child streams the fragments (more than the pair or the
// socket can queue) while the client reads.
TEST_F(ClientTest, OversizeMessageIsDroppedAndTheNextOneTaken) {
  const u32 fragments = UCLIENT_MESSAGE_MAX / UMSG_PAYLOAD_MAX + 2;
  const std::vector<u8> piece = pattern(3, UMSG_PAYLOAD_MAX), tail = pattern(4, 10), next = {1, 2, 3};
  const struct {
    const char *name;
    bool reply;
  } cases[] = {{"notification", false}, {"reply", true}};
  for (const auto &c : cases) {
    g_log.clear();
    const u32 dropped = client->dropped;
    const u16 seq = next_seq();
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      auto send_one = [&](u8 flags, u16 s, const std::vector<u8> &payload) {
        struct umsghdr h = {UMSG_TYPE_REQUEST, flags, s};
        std::vector<u8> d(sizeof h + payload.size());
        memcpy(d.data(), &h, sizeof h);
        memcpy(d.data() + sizeof h, payload.data(), payload.size());
        const int fd = c.reply ? server : client->notify_peer_fd;
        // The pair does not block: wait for room, a bounded while.
        for (int tries = 0; tries < 100; tries++) {
          ssize_t n = c.reply ? sendto(fd, d.data(), d.size(), MSG_DONTWAIT,
                                       reinterpret_cast<const struct sockaddr *>(&peer), sizeof peer)
                              : send(fd, d.data(), d.size(), MSG_DONTWAIT);
          if (n == static_cast<ssize_t>(d.size()))
            return;
          if (n >= 0 || errno != EAGAIN)
            break;
          struct pollfd pfd = {fd, POLLOUT, 0};
          poll(&pfd, 1, 100);
        }
        _exit(2);
      };
      const u8 ack = c.reply ? UMSG_ACK : 0;
      for (u32 i = 0; i < fragments; i++)
        send_one(ack | UMSG_MORE, seq, piece);
      send_one(ack, seq, tail);
      send_one(ack, static_cast<u16>(seq + 1), next);
      _exit(0);
    }
    u32 largest = 0;
    if (c.reply) {
      EXPECT_FALSE(uclient_sync(client)) << c.name;
      EXPECT_EQ(errno, EMSGSIZE) << c.name;
      largest = client->buffer.capacity;
      const void *reply = nullptr;
      EXPECT_EQ(uclient_request(client, "x", 1, &reply), 3) << c.name;
      EXPECT_TRUE(reply && memcmp(reply, next.data(), 3) == 0) << c.name;
    } else {
      int oversize = 0;
      ssize_t got = -1;
      const void *payload = nullptr;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int call = 0; call < 100000 && got < 0 && std::chrono::steady_clock::now() < deadline; call++) {
        got = uclient_recv_event(client, &payload);
        if (got < 0 && errno == EMSGSIZE)
          oversize++;
        if (got < 0 && errno == EAGAIN) {
          struct pollfd pfd = {client->notify_fd, POLLIN, 0};
          poll(&pfd, 1, 100);
        }
        largest = std::max(largest, client->buffer.capacity);
      }
      EXPECT_EQ(oversize, 1) << c.name;
      ASSERT_EQ(got, 3) << c.name;
      EXPECT_EQ(memcmp(payload, next.data(), 3), 0) << c.name;
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.name;
    EXPECT_EQ(client->dropped, dropped + 1) << c.name;
    EXPECT_LE(largest, UCLIENT_MESSAGE_MAX + UMSG_DATAGRAM_SIZE) << c.name;
    EXPECT_LT(client->buffer.capacity, UCLIENT_MESSAGE_MAX / 2) << c.name << ": the memory was kept";
    EXPECT_TRUE(logged("Dropping IPC message")) << c.name;
  }
}

volatile sig_atomic_t g_signalled;
void note_signal(int) { g_signalled = 1; }

// Between the fragments of a message a signal that the client's waits let
// in is taken and ends the receive with EINTR; the message is kept and
// completed by the next receive.
TEST_F(ClientTest, SignalBetweenFragmentsIsTaken) {
  struct sigaction action = {}, old;
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  sigset_t usr1, saved;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked now, as outside the waits of a caller; the client was made
  // with it let in.
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &saved), 0);
  g_signalled = 0;
  const std::vector<u8> a = pattern(5, 4092), b = pattern(6, 4092), tail = pattern(7, 20);
  notify(UMSG_TYPE_REQUEST, UMSG_MORE, a);
  notify(UMSG_TYPE_REQUEST, UMSG_MORE, b);
  raise(SIGUSR1);
  const void *payload = nullptr;
  EXPECT_EQ(uclient_recv_event(client, &payload), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(g_signalled, 1);
  notify(UMSG_TYPE_REQUEST, 0, tail);
  ASSERT_EQ(uclient_recv_event(client, &payload), 4092 * 2 + 20);
  EXPECT_EQ(memcmp(payload, a.data(), 4092), 0);
  EXPECT_EQ(memcmp(static_cast<const u8 *>(payload) + 4092, b.data(), 4092), 0);
  EXPECT_EQ(memcmp(static_cast<const u8 *>(payload) + 8184, tail.data(), 20), 0);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  sigaction(SIGUSR1, &old, nullptr);
}

// A signal sent to the process by a thread that blocks every signal
// itself, so that the main thread, waiting in the client, takes it.
struct SignalLater {
  std::thread thread;
  SignalLater(int signo, int after_ms, const std::function<void()> &then = {}) {
    thread = std::thread([=] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
      kill(getpid(), signo);
      if (then) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        then();
      }
    });
  }
  ~SignalLater() { thread.join(); }
};

// A request waits ten seconds for its reply. A signal caught by a handler
// during the wait ends it at once with EINTR, whether no reply comes or
// its fragments trickle in; a signal without a handler does not, and the
// reply that comes after it is taken. What an ended wait had of a reply is
// no part of the next request's.
TEST_F(ClientTest, CaughtSignalEndsTheWaitForAReply) {
  set_recv_timeout(client, 10);
  const struct {
    const char *name;
    int signo;
    bool caught;    // a handler of the test takes it; else its default
    bool fragment;  // a first fragment of the reply is there before the signal
  } cases[] = {
      {"caught, no reply", SIGUSR1, true, false},
      {"caught between fragments", SIGUSR1, true, true},
      {"terminal resize", SIGWINCH, false, false},
      {"child ended, between fragments", SIGCHLD, false, true},
  };
  for (const auto &c : cases) {
    struct sigaction action = {}, old;
    action.sa_handler = c.caught ? note_signal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(c.signo, &action, &old), 0);
    g_signalled = 0;
    g_log.clear();
    const u16 seq = next_seq();
    if (c.fragment)
      queue(UMSG_TYPE_SYNC, UMSG_ACK | UMSG_MORE, seq, pattern(1, 100));
    bool ok;
    long took;
    {
      // Without a handler the reply follows the signal.
      SignalLater later(c.signo, 200, [&, seq] {
        if (!c.caught)
          queue(UMSG_TYPE_SYNC, UMSG_ACK, seq);
      });
      const auto start = std::chrono::steady_clock::now();
      ok = uclient_sync(client);
      took = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    }
    const int error = errno;
    if (c.caught) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(error, EINTR) << c.name << ": " << strerror(error);
      EXPECT_EQ(g_signalled, 1) << c.name;
      EXPECT_LT(took, 2000) << c.name << ": the wait went on after the signal";
    } else {
      EXPECT_TRUE(ok) << c.name << ": " << strerror(error);
      EXPECT_GE(took, 350) << c.name << ": ended before its reply";
    }
    EXPECT_FALSE(logged("Failed to read")) << c.name;
    sigaction(c.signo, &old, nullptr);
    Received r;
    while (take(r)) {
    }
    // The fragment of an abandoned reply does not become part of the next.
    const std::vector<u8> answer = pattern(3, 10);
    queue(UMSG_TYPE_REQUEST, UMSG_ACK, next_seq(), answer);
    const void *reply = nullptr;
    ASSERT_EQ(uclient_request(client, "x", 1, &reply), 10) << c.name;
    EXPECT_EQ(memcmp(reply, answer.data(), answer.size()), 0) << c.name;
    while (take(r)) {
    }
  }
}

// Pending between the fragments of a notification, a signal that nothing
// catches (a terminal resize, a child's end, one the program ignores) is
// taken and thrown away; the whole message is read all the same.
TEST_F(ClientTest, IgnoredSignalBetweenFragmentsEndsNothing) {
  const struct {
    int signo;
    void (*disposition)(int);
  } cases[] = {{SIGWINCH, SIG_DFL}, {SIGCHLD, SIG_DFL}, {SIGURG, SIG_DFL}, {SIGUSR2, SIG_IGN}};
  for (const auto &c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    struct sigaction action = {}, old;
    action.sa_handler = c.disposition;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(c.signo, &action, &old), 0);
    sigset_t one, saved;
    sigemptyset(&one);
    sigaddset(&one, c.signo);
    // Blocked now, as outside the waits of a caller; the client was made
    // with it let in.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &one, &saved), 0);
    const std::vector<u8> a = pattern(8, 4092), tail = pattern(9, 30);
    notify(UMSG_TYPE_REQUEST, UMSG_MORE, a);
    notify(UMSG_TYPE_REQUEST, 0, tail);
    raise(c.signo);
    const void *payload = nullptr;
    const ssize_t got = uclient_recv_event(client, &payload);
    const int error = errno;
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, c.signo), 0) << "not taken";
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    sigaction(c.signo, &old, nullptr);
    ASSERT_EQ(got, 4092 + 30) << strerror(error);
    EXPECT_EQ(memcmp(payload, a.data(), 4092), 0);
    EXPECT_EQ(memcmp(static_cast<const u8 *>(payload) + 4092, tail.data(), 30), 0);
  }
}

}  // namespace

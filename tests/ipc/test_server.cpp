// The IPC server through a real server process over real UNIX sockets. The
// server is a forked child that runs the scheduler with the IPC server (or,
// with PV_IPC_SERVER=daemon, the daemon binary; tests that need the test
// request handler then skip).

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>

#include "hung_fs.h"
#include "ipc_harness.h"

#include "tests/common/ctl_bytes.h"

#if defined(__SANITIZE_ADDRESS__)
// Let an impossible reply buffer fail as it would without the sanitizer.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }
#endif

using namespace ipctest;

namespace {

// Subscription filters as the daemon takes them: Update and Delete of all
// objects (16-bit event, 32-bit object, 8-bit port, big-endian).
const u8 FILTER_UPDATE[7] = {0, 4, 0, 0, 0, 0, 0};
const u8 FILTER_DELETE[7] = {0, 5, 0, 0, 0, 0, 0};

class ServerTest : public ::testing::Test {
 protected:
  TempDir dir;
  ServerProc srv;
  std::vector<struct uclient *> clients;

  void start(ServerOptions opt = {}) { ASSERT_TRUE(srv.start(dir.path, opt)) << "server did not bind " << srv.path; }

  struct uclient *client() {
    struct uclient *c = uclient_create(srv.path.c_str());
    if (c)
      clients.push_back(c);
    return c;
  }

  void TearDown() override {
    for (auto *c : clients)
      uclient_delete(c);
  }

  // The reply payload of a test request, or an empty vector on failure.
  static std::vector<u8> request(struct uclient *c, const std::vector<u8> &req) {
    const void *reply = nullptr;
    ssize_t n = uclient_request(c, req.data(), static_cast<u32>(req.size()), &reply);
    if (n < 0)
      return {};
    const u8 *p = static_cast<const u8 *>(reply);
    return std::vector<u8>(p, p + n);
  }

  static u32 word(const std::vector<u8> &v, size_t at) {
    u32 w = 0;
    if (v.size() >= at + 4)
      memcpy(&w, v.data() + at, 4);
    return w;
  }

  int server_fds() const { return fd_count(srv.pid); }
};

#define REQUIRE_TEST_SERVER() \
  if (server_is_daemon())     \
  GTEST_SKIP() << "needs the test request handler"

// The bound on lines that unprivileged peers cause, at given clock times:
// a burst as they come, then one a second, the count of those left out going
// with the next line; the clock may wrap; without a limit every line goes.
TEST(UserverLogLimit, BurstThenOneASecondWithTheCountLeftOut) {
  struct Step {
    u32 now;
    bool passes;
    const char *suffix;
  };
  const u32 start = 0xfffff000u;  // wraps during the steps
  std::vector<Step> steps;
  for (u32 i = 0; i < USERVER_LOG_BURST; i++)
    steps.push_back({start + i, true, ""});
  steps.push_back({start + 10, false, ""});
  steps.push_back({start + 999, false, ""});
  steps.push_back({start + 1000, true, " (2 more suppressed)"});
  steps.push_back({start + 1001, false, ""});
  steps.push_back({start + 1999, false, ""});
  steps.push_back({start + 2000, true, " (2 more suppressed)"});
  steps.push_back({start + 2000, false, ""});
  // Quiet for long: the whole burst is back, and the count with its first line.
  for (u32 i = 0; i < USERVER_LOG_BURST; i++)
    steps.push_back({start + 60000 + i, true, i == 0 ? " (1 more suppressed)" : ""});
  steps.push_back({start + 60000 + USERVER_LOG_BURST, false, ""});
  struct userver_log_limit limit = {};
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE("step " + std::to_string(i));
    char suffix[40] = "x";
    EXPECT_EQ(userver_log_limit_pass(&limit, steps[i].now, suffix, sizeof suffix), steps[i].passes);
    if (steps[i].passes) {
      EXPECT_STREQ(suffix, steps[i].suffix);
    }
  }
  for (int i = 0; i < 100; i++) {
    char suffix[40] = "x";
    ASSERT_TRUE(userver_log_limit_pass(nullptr, 7, suffix, sizeof suffix));
    ASSERT_STREQ(suffix, "");
  }
}

// A reply is cut into 4092-byte datagrams, MORE on all but the last; an empty
// reply is the header alone.
TEST_F(ServerTest, RepliesAreFragmentedAt4092Bytes) {
  REQUIRE_TEST_SERVER();
  start();
  RawPeer peer(srv.path);
  const u32 sizes[] = {0, 1, 4092, 4093, 8184, 8185, 12000};
  u16 seq = 100;
  for (u32 size : sizes) {
    SCOPED_TRACE("reply of " + std::to_string(size) + " bytes");
    auto req = make_op(OP_SIZED, size, static_cast<u8>(size));
    ASSERT_GT(peer.send(UMSG_TYPE_REQUEST, UMSG_REQ, ++seq, req.data(), req.size()), 0);
    u32 expected = size ? (size + UMSG_PAYLOAD_MAX - 1) / UMSG_PAYLOAD_MAX : 1;
    std::vector<u8> whole;
    for (u32 i = 0; i < expected; i++) {
      Datagram d;
      ASSERT_TRUE(peer.recv(d)) << "datagram " << i;
      bool last = i + 1 == expected;
      EXPECT_EQ(d.header.type, UMSG_TYPE_REQUEST);
      EXPECT_EQ(d.header.flags, last ? UMSG_ACK : (UMSG_ACK | UMSG_MORE));
      EXPECT_EQ(d.header.seq, seq);
      EXPECT_EQ(d.payload.size(), last ? size - i * UMSG_PAYLOAD_MAX : UMSG_PAYLOAD_MAX);
      whole.insert(whole.end(), d.payload.begin(), d.payload.end());
    }
    EXPECT_EQ(whole, pattern(static_cast<u8>(size), size));
    Datagram extra;
    EXPECT_FALSE(peer.recv(extra, 50)) << "more datagrams than expected";
  }
}

// Replies larger than the receive buffer: the handler asks for room, the
// server grows the buffer and the client joins the fragments.
TEST_F(ServerTest, LargeRepliesAndEcho) {
  REQUIRE_TEST_SERVER();
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  for (u32 size : {4093u, 100000u, 300000u}) {
    EXPECT_EQ(request(c, make_op(OP_SIZED, size, 9)), pattern(9, size)) << size;
  }
  std::vector<u8> echo = pattern(3, UMSG_PAYLOAD_MAX);
  echo[0] = OP_ECHO;
  EXPECT_EQ(request(c, echo), echo);
  // An empty reply: length 0 and no payload pointer.
  auto req = make_op(OP_SIZED, 0);
  const void *reply = &req;
  EXPECT_EQ(uclient_request(c, req.data(), static_cast<u32>(req.size()), &reply), 0);
  EXPECT_EQ(reply, nullptr);
}

// A reply whose buffer cannot be had is refused (NAK, no payload), which the
// client reports as EPERM; the server goes on serving.
TEST_F(ServerTest, ReplyWithoutBufferIsRefused) {
  REQUIRE_TEST_SERVER();
  ServerOptions opt;
  opt.limit_memory = true;
  start(opt);
  RawPeer peer(srv.path);
  auto req = make_op(OP_SIZED, 0xfffffff0u);
  ASSERT_GT(peer.send(UMSG_TYPE_REQUEST, UMSG_REQ, 7, req.data(), req.size()), 0);
  Datagram d;
  ASSERT_TRUE(peer.recv(d, 5000));
  EXPECT_EQ(d.header.flags, UMSG_NAK);
  EXPECT_EQ(d.header.seq, 7);
  EXPECT_TRUE(d.payload.empty());

  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  const void *reply;
  EXPECT_EQ(uclient_request(c, req.data(), static_cast<u32>(req.size()), &reply), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(request(c, make_op(OP_SIZED, 5000, 1)), pattern(1, 5000));
}

// The lock is a count; sync is refused while it is not 0; unlock at 0 is
// acknowledged and leaves it at 0.
TEST_F(ServerTest, LockCountingAndSync) {
  start();
  struct uclient *a = client();
  struct uclient *b = client();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(uclient_unlock(a), 0);
  EXPECT_TRUE(uclient_sync(a));
  EXPECT_EQ(uclient_lock(a), 0);
  EXPECT_EQ(uclient_lock(a), 0);
  EXPECT_FALSE(uclient_sync(b));
  EXPECT_EQ(errno, EPERM);
  // Not bound to the client that took it.
  EXPECT_EQ(uclient_unlock(b), 0);
  EXPECT_FALSE(uclient_sync(a));
  EXPECT_EQ(uclient_unlock(b), 0);
  EXPECT_TRUE(uclient_sync(a));
  EXPECT_TRUE(uclient_sync(b));
}

// Locks bound to their client: the server gives them back itself once the
// client's socket is gone (and says so), an unlock-held releases only the
// sender's own bound locks, a plain unlock may take a bound one, and a plain
// lock stays when its client goes. Every sequence ends unlocked once all
// its clients are gone or have unlocked.
TEST_F(ServerTest, HeldLocksGoWithTheirClient) {
  start();
  struct uclient *observer = client();
  ASSERT_NE(observer, nullptr);
  auto released = [&] {
    size_t n = 0;
    std::string text = srv.log_text();
    for (size_t at = text.find("Released "); at != std::string::npos; at = text.find("Released ", at + 1))
      n++;
    return n;
  };
  auto gone = [&](struct uclient *c) {
    clients.erase(std::find(clients.begin(), clients.end(), c));
    uclient_delete(c);
  };

  // Held twice, then the client goes: both released within the check
  // interval, one line.
  struct uclient *a = client();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(uclient_lock_held(a), 0);
  ASSERT_EQ(uclient_lock_held(a), 0);
  EXPECT_FALSE(uclient_sync(observer));
  auto start_time = std::chrono::steady_clock::now();
  gone(a);
  EXPECT_TRUE(wait_until([&] { return uclient_sync(observer); }, 2000));
  EXPECT_LT(elapsed_ms(start_time), 1000);
  EXPECT_TRUE(srv.wait_log("Released 2 locks of IPC client @")) << srv.log_text();

  // A plain lock is not bound: it outlives its client.
  struct uclient *b = client();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(uclient_lock(b), 0);
  struct uclient *h = client();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(uclient_lock_held(h), 0);
  gone(b);
  // Another client's unlock-held takes nothing of h's or the plain lock.
  EXPECT_EQ(uclient_unlock_held(observer), 0);
  EXPECT_FALSE(uclient_sync(observer));
  // h's own unlock-held releases its lock only.
  EXPECT_EQ(uclient_unlock_held(h), 0);
  usleep(400000);
  EXPECT_FALSE(uclient_sync(observer)) << "a plain lock went with its client";
  // Taken again and then given back by a plain unlock from another client:
  // h's going later releases nothing more.
  ASSERT_EQ(uclient_lock_held(h), 0);
  EXPECT_EQ(uclient_unlock(observer), 0);
  EXPECT_EQ(uclient_unlock(observer), 0);
  EXPECT_TRUE(uclient_sync(observer));
  size_t lines = released();
  gone(h);
  usleep(400000);
  EXPECT_EQ(released(), lines) << srv.log_text();
  EXPECT_TRUE(uclient_sync(observer));
}

TEST_F(ServerTest, SyncFailsWhenTheCallbackFails) {
  REQUIRE_TEST_SERVER();
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  std::vector<u8> fail = {OP_SYNC_FAIL, 1};
  request(c, fail);
  EXPECT_FALSE(uclient_sync(c));
  fail[1] = 0;
  request(c, fail);
  EXPECT_TRUE(uclient_sync(c));
}

// A server started locked serves only its socket until unlocked, and a
// SIGTERM during that wait ends it.
TEST_F(ServerTest, StartedLocked) {
  ServerOptions opt;
  opt.lock = 1;
  start(opt);
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(uclient_sync(c));
  EXPECT_EQ(uclient_unlock(c), 0);
  EXPECT_TRUE(uclient_sync(c));
  EXPECT_EQ(uclient_lock(c), 0);
  EXPECT_FALSE(uclient_sync(c));
  EXPECT_EQ(srv.stop(), 0);
}

TEST_F(ServerTest, SignalEndsTheLockedWait) {
  ServerOptions opt;
  opt.lock = 1;
  start(opt);
  EXPECT_EQ(srv.stop(), 0);
  EXPECT_FALSE(file_exists(srv.path));
}

// Set-log takes exactly 12 bytes; get-log returns what was set.
TEST_F(ServerTest, LogConfiguration) {
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  struct log_config before;
  ASSERT_EQ(uclient_get_log(c, &before), 0);
  for (u32 size : {0u, 11u, 13u}) {
    std::vector<u8> body(size, 0x5a);
    EXPECT_EQ(uclient_transact(c, body.data(), size, UMSG_TYPE_SET_LOG, -1), -1) << size;
    EXPECT_EQ(errno, EPERM);
  }
  struct log_config now;
  ASSERT_EQ(uclient_get_log(c, &now), 0);
  EXPECT_EQ(memcmp(&now, &before, sizeof now), 0);

  struct log_config set = before;
  set.level = 3;
  set.options = LOG_OPT_TIME;
  set.trace_mac[5] = 0x42;
  set.modules = before.modules & ~(1u << MOD_LIBBASE);
  ASSERT_EQ(uclient_set_log(c, &set), 0);
  ASSERT_EQ(uclient_get_log(c, &now), 0);
  EXPECT_EQ(memcmp(&now, &set, sizeof now), 0);
  EXPECT_EQ(uclient_set_log(c, &before), 0);
}

// The kernel's credentials decide: a client of another user and group may
// read but not change.
TEST_F(ServerTest, UnprivilegedPeer) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  start();
  struct stat st;
  ASSERT_EQ(stat(srv.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u) << "every local user must reach the socket";

  struct uclient *root = client();
  ASSERT_NE(root, nullptr);
  struct log_config before;
  ASSERT_EQ(uclient_get_log(root, &before), 0);
  std::string path = srv.path;
  bool test_server = !server_is_daemon();

  int status = run_as(65534, 65534, [&]() -> int {
    struct uclient *c = uclient_create(path.c_str());
    if (!c)
      return 1;
    if (uclient_lock(c) != -1 || errno != EPERM)
      return 2;
    if (uclient_unlock(c) != -1 || errno != EPERM)
      return 3;
    struct log_config set = before;
    set.level = 5;
    if (uclient_set_log(c, &set) != -1 || errno != EPERM)
      return 4;
    struct log_config got;
    if (uclient_get_log(c, &got) != 0 || memcmp(&got, &before, sizeof got) != 0)
      return 5;
    if (!uclient_sync(c))
      return 6;
    if (test_server) {
      u8 op = OP_PRIVILEGED;
      const void *reply;
      if (uclient_request(c, &op, 1, &reply) != 1 || *static_cast<const u8 *>(reply) != 0)
        return 7;
      u8 packet[20] = {1};
      if (uclient_send_event(c, packet, sizeof packet) < 0)
        return 8;
    }
    uclient_delete(c);
    return 0;
  });
  EXPECT_EQ(status, 0) << "check that failed in the unprivileged client";

  // Nothing changed: not locked, same log settings, no event taken.
  EXPECT_TRUE(uclient_sync(root));
  struct log_config after;
  ASSERT_EQ(uclient_get_log(root, &after), 0);
  EXPECT_EQ(memcmp(&after, &before, sizeof after), 0);
  if (test_server) {
    EXPECT_EQ(request(root, {OP_PRIVILEGED}), std::vector<u8>{1});
    EXPECT_EQ(word(request(root, {OP_EVENTS}), 0), 0u);
    u8 packet[33] = {2};
    EXPECT_EQ(uclient_send_event(root, packet, sizeof packet), 1);
    auto events = request(root, {OP_EVENTS});
    EXPECT_EQ(word(events, 0), 1u);
    EXPECT_EQ(word(events, 4), 33u);
  }
}

// Replies go back to whatever name the request came from: a name the kernel
// chose, an abstract name shorter than the structure, a path name and the
// client's full-length abstract name.
TEST_F(ServerTest, RepliesReachEveryKindOfName) {
  start();
  struct sockaddr_un server = {};
  server.sun_family = AF_UNIX;
  snprintf(server.sun_path, sizeof server.sun_path, "%s", srv.path.c_str());

  auto sync_on = [&](int fd) {
    struct umsghdr h = {UMSG_TYPE_SYNC, UMSG_REQ, 77};
    if (sendto(fd, &h, sizeof h, 0, reinterpret_cast<struct sockaddr *>(&server), sizeof server) != sizeof h)
      return false;
    struct pollfd p = {fd, POLLIN, 0};
    struct umsghdr r = {};
    return poll(&p, 1, 3000) == 1 && recv(fd, &r, sizeof r, 0) == sizeof r && r.type == UMSG_TYPE_SYNC &&
           r.flags == UMSG_ACK && r.seq == 77;
  };
  // With SO_PASSCRED of its own an unbound sender gets a name from the
  // kernel (five hex digits).
  int unbound = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(unbound, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  EXPECT_TRUE(sync_on(unbound)) << "autobound name";
  close(unbound);

  int named = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un me = {};
  me.sun_family = AF_UNIX;
  snprintf(me.sun_path, sizeof me.sun_path, "%s/peer", dir.path.c_str());
  ASSERT_EQ(bind(named, reinterpret_cast<struct sockaddr *>(&me), sizeof me), 0);
  EXPECT_TRUE(sync_on(named)) << "path name";
  close(named);

  RawPeer raw(srv.path);
  Datagram d;
  ASSERT_TRUE(raw.transact(UMSG_TYPE_SYNC, 5, d));
  EXPECT_EQ(d.header.flags, UMSG_ACK);

  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(uclient_sync(c));
}

// A peer of another user whose socket has a path name: the server never
// resolves that path, neither to reply, nor to look up a member, nor for a
// lock, so that a file system that user reaches (one that never answers, a
// hung network mount) cannot hold the server in the kernel. The path leads
// through a symbolic link whose access time any resolution moves; it stays
// put through every kind of datagram and two pruning intervals, the peer
// gets no member and no reply, the refusal is logged, and root's requests
// are answered promptly throughout. (Root may give a datagram another
// user's credentials; the server sees that user.)
TEST_F(ServerTest, StrangersPathNameIsNeverResolved) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to send another user's credentials";
  start();
  struct uclient *root = client();
  ASSERT_NE(root, nullptr);
  const std::string real = dir.path + "/real", link = dir.path + "/link";
  ASSERT_EQ(mkdir(real.c_str(), 0777), 0);
  ASSERT_EQ(symlink("real", link.c_str()), 0);
  int peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un me = {};
  me.sun_family = AF_UNIX;
  snprintf(me.sun_path, sizeof me.sun_path, "%s/sock", link.c_str());
  ASSERT_EQ(bind(peer, reinterpret_cast<struct sockaddr *>(&me), sizeof me), 0);
  const struct timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), epoch, AT_SYMLINK_NOFOLLOW), 0);
  auto link_resolved = [&] {
    struct stat st;
    return lstat(link.c_str(), &st) != 0 || st.st_atime != 0;
  };
  ASSERT_FALSE(link_resolved());

  struct sockaddr_un server = {};
  server.sun_family = AF_UNIX;
  snprintf(server.sun_path, sizeof server.sun_path, "%s", srv.path.c_str());
  const struct ucred stranger = {getpid(), 65534, 65534};
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  struct Datagram {
    u8 type;
    std::vector<u8> payload;
    int fd;
  };
  const Datagram datagrams[] = {
      {UMSG_TYPE_JOIN, std::vector<u8>(FILTER_UPDATE, FILTER_UPDATE + sizeof FILTER_UPDATE), pair[1]},
      {UMSG_TYPE_SYNC, {}, -1},
      {UMSG_TYPE_GET_LOG, {}, -1},
      {UMSG_TYPE_LOCK, {UMSG_LOCK_HELD}, -1},
      {UMSG_TYPE_REQUEST, {OP_PRIVILEGED}, -1},
      {UMSG_TYPE_LEAVE, std::vector<u8>(FILTER_UPDATE, FILTER_UPDATE + sizeof FILTER_UPDATE), -1},
  };
  long slowest = 0;
  auto root_answers = [&] {
    auto t = std::chrono::steady_clock::now();
    bool ok = uclient_sync(root);
    slowest = std::max(slowest, elapsed_ms(t));
    return ok;
  };
  u16 seq = 1;
  for (int round = 0; round < 2; round++) {
    for (const Datagram &d : datagrams) {
      ASSERT_EQ(ipcsock_send(peer, d.type, UMSG_REQ, seq++, d.payload.data(), static_cast<u32>(d.payload.size()),
                             &server, sizeof server, &stranger, d.fd),
                1);
      EXPECT_TRUE(root_answers());
    }
    // Two pruning intervals pass with root's requests going on.
    for (int i = 0; i < 12; i++) {
      usleep(100000);
      EXPECT_TRUE(root_answers());
    }
  }
  EXPECT_FALSE(link_resolved()) << "the server resolved a path that another user chose";
  EXPECT_LT(slowest, 100);
  struct pollfd p = {peer, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a reply went to the stranger's path";
  if (!server_is_daemon()) {
    EXPECT_EQ(word(request(root, {OP_MEMBERS}), 0), 0u);
  }
  EXPECT_TRUE(srv.wait_log("of user 65534 refused: only root and user 0 may use a path name")) << srv.log_text();
  close(pair[0]);
  close(pair[1]);
  close(peer);
  unlink(me.sun_path);
  unlink(link.c_str());
  rmdir(real.c_str());
}

// The same with a file system that never answers: another user's socket
// bound in it, then the file system hangs. Every kind of datagram from that
// socket and two pruning intervals later, the file system was never asked,
// and root's requests were answered within 100 ms throughout.
TEST_F(ServerTest, StrangerInAHungFileSystemHoldsNothingUp) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to mount a file system and send another user's credentials";
  const std::string mnt = dir.path + "/hung";
  ASSERT_EQ(mkdir(mnt.c_str(), 0777), 0);
  std::string why;
  if (!HungFs::own_namespace(&why)) {
    rmdir(mnt.c_str());
    GTEST_SKIP() << "this machine allows no FUSE file system here: " << why;
  }
  // The server lives in the test's mount namespace, where the file system
  // will be.
  start();
  {
    HungFs fs;
    if (!fs.mount_at(mnt, &why)) {
      rmdir(mnt.c_str());
      GTEST_SKIP() << "this machine allows no FUSE file system here: " << why;
    }
    struct uclient *root = client();
    ASSERT_NE(root, nullptr);
    set_recv_timeout(root, 1);
    int peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un me = {};
    me.sun_family = AF_UNIX;
    snprintf(me.sun_path, sizeof me.sun_path, "%s/sock", mnt.c_str());
    ASSERT_EQ(bind(peer, reinterpret_cast<struct sockaddr *>(&me), sizeof me), 0) << strerror(errno);
    fs.hang();

    struct sockaddr_un server = {};
    server.sun_family = AF_UNIX;
    snprintf(server.sun_path, sizeof server.sun_path, "%s", srv.path.c_str());
    const struct ucred stranger = {getpid(), 65534, 65534};
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const std::vector<u8> filter(FILTER_UPDATE, FILTER_UPDATE + sizeof FILTER_UPDATE);
    const std::vector<std::pair<u8, std::vector<u8>>> datagrams = {
        {UMSG_TYPE_JOIN, filter}, {UMSG_TYPE_SYNC, {}}, {UMSG_TYPE_LOCK, {UMSG_LOCK_HELD}},
        {UMSG_TYPE_REQUEST, {OP_ECHO}}, {UMSG_TYPE_GET_LOG, {}}};
    long slowest = 0;
    int failed = 0;
    auto root_answers = [&] {
      auto t = std::chrono::steady_clock::now();
      failed += !uclient_sync(root);
      slowest = std::max(slowest, elapsed_ms(t));
    };
    u16 seq = 1;
    for (const auto &[type, payload] : datagrams) {
      ASSERT_EQ(ipcsock_send(peer, type, UMSG_REQ, seq++, payload.data(), static_cast<u32>(payload.size()), &server,
                             sizeof server, &stranger, type == UMSG_TYPE_JOIN ? pair[1] : -1),
                1);
      root_answers();
    }
    for (int i = 0; i < 24 && !failed; i++) {
      usleep(100000);
      root_answers();
    }
    EXPECT_EQ(failed, 0) << "root's requests were not answered";
    EXPECT_LT(slowest, 100);
    EXPECT_EQ(fs.unanswered(), 0) << "the server looked a path up in the hung file system";
    close(pair[0]);
    close(pair[1]);
    close(peer);
  }
  // The file system is gone; whatever waited in it has failed.
  EXPECT_EQ(srv.stop(), 0);
  rmdir(mnt.c_str());
}

// A join needs a descriptor; one refused join changes nothing.
TEST_F(ServerTest, JoinWithoutDescriptorIsRefused) {
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(uclient_sync(c));
  int before = server_fds();
  EXPECT_EQ(uclient_transact(c, FILTER_UPDATE, sizeof FILTER_UPDATE, UMSG_TYPE_JOIN, -1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(srv.wait_log("failed to join multicast group: Bad file descriptor"));
  EXPECT_EQ(server_fds(), before);
}

// Joining twice with one filter keeps one membership; two filters keep two.
// Each membership holds one passed descriptor in the server.
TEST_F(ServerTest, Memberships) {
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(uclient_sync(c));
  int base = server_fds();
  ASSERT_EQ(uclient_join(c, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  EXPECT_EQ(server_fds(), base + 1);
  ASSERT_EQ(uclient_join(c, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  EXPECT_EQ(server_fds(), base + 1);
  ASSERT_EQ(uclient_join(c, FILTER_DELETE, sizeof FILTER_DELETE), 0);
  EXPECT_EQ(server_fds(), base + 2);
  if (!server_is_daemon()) {
    EXPECT_EQ(word(request(c, {OP_MEMBERS}), 0), 2u);
    // A refused filter closes the descriptor that came with it.
    u8 bad[6] = {0};
    EXPECT_EQ(uclient_join(c, bad, sizeof bad), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(srv.wait_log("failed to join multicast group: Invalid argument"));
    EXPECT_EQ(server_fds(), base + 2);
    // Each membership gets its own copy of a notification.
    auto counts = request(c, make_op(OP_NOTIFY, 10, 4));
    EXPECT_EQ(word(counts, 0), 2u);
    for (int i = 0; i < 2; i++) {
      const void *payload;
      ASSERT_EQ(uclient_recv_event(c, &payload), 10);
      EXPECT_EQ(memcmp(payload, pattern(4, 10).data(), 10), 0);
    }
  }
  EXPECT_EQ(uclient_leave(c, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  EXPECT_EQ(server_fds(), base + 1);
  // Leaving a filter that is not joined is acknowledged and changes nothing.
  EXPECT_EQ(uclient_leave(c, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  EXPECT_EQ(server_fds(), base + 1);
  EXPECT_EQ(uclient_leave(c, FILTER_DELETE, sizeof FILTER_DELETE), 0);
  EXPECT_EQ(server_fds(), base);
  EXPECT_TRUE(srv.wait_log("left multicast group"));
}

// Notifications arrive on the passed descriptor, fragmented like replies.
TEST_F(ServerTest, Notifications) {
  REQUIRE_TEST_SERVER();
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(uclient_join(c, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  for (u32 size : {0u, 27u, 4092u, 4093u, 9000u}) {
    auto counts = request(c, make_op(OP_NOTIFY, size, 8));
    ASSERT_EQ(word(counts, 0), 1u) << size;
    const void *payload;
    ASSERT_EQ(uclient_recv_event(c, &payload), static_cast<ssize_t>(size));
    const u8 *p = static_cast<const u8 *>(payload);
    EXPECT_EQ(std::vector<u8>(p, p + size), pattern(8, size)) << size;
  }
  const void *payload;
  EXPECT_EQ(uclient_recv_event(c, &payload), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// A client that goes without leaving is pruned at the first datagram served
// more than a second later; a live member stays.
TEST_F(ServerTest, VanishedMemberIsPruned) {
  start();
  struct uclient *live = client();
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(uclient_sync(live));
  int base = server_fds();
  struct uclient *gone = uclient_create(srv.path.c_str());
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(uclient_join(gone, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  ASSERT_EQ(uclient_join(live, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  EXPECT_EQ(server_fds(), base + 2);
  uclient_delete(gone);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(uclient_sync(live));
  EXPECT_TRUE(wait_until([&] { return server_fds() == base + 1; }, 1000));
  EXPECT_TRUE(srv.wait_log("pruned from multicast group"));
  std::string log = srv.log_text();
  size_t first = log.find("pruned from multicast group");
  EXPECT_EQ(log.find("pruned from multicast group", first + 1), std::string::npos) << "the live member was pruned";
  if (!server_is_daemon()) {
    EXPECT_EQ(word(request(live, {OP_MEMBERS}), 0), 1u);
    EXPECT_EQ(word(request(live, make_op(OP_NOTIFY, 5, 1)), 0), 1u);
  }
}

// A member whose client closed both ends of its pair but keeps its name
// bound is found by the first notification that fails on it and pruned at
// the next pass; a live member of the same client stays.
TEST_F(ServerTest, MemberWhosePairIsClosedIsPruned) {
  REQUIRE_TEST_SERVER();
  start();
  RawPeer peer(srv.path);
  Datagram d;
  ASSERT_TRUE(peer.transact(UMSG_TYPE_SYNC, 1, d));
  int base = server_fds();
  int closed[2], live[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, closed), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, live), 0);
  ASSERT_GT(peer.send(UMSG_TYPE_JOIN, UMSG_REQ, 2, FILTER_UPDATE, sizeof FILTER_UPDATE, {closed[1]}), 0);
  ASSERT_TRUE(peer.recv(d));
  ASSERT_EQ(d.header.flags, UMSG_ACK);
  ASSERT_GT(peer.send(UMSG_TYPE_JOIN, UMSG_REQ, 3, FILTER_DELETE, sizeof FILTER_DELETE, {live[1]}), 0);
  ASSERT_TRUE(peer.recv(d));
  ASSERT_EQ(d.header.flags, UMSG_ACK);
  close(closed[0]);
  close(closed[1]);
  close(live[1]);
  ASSERT_EQ(server_fds(), base + 2);

  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  auto counts = request(c, make_op(OP_NOTIFY, 10, 1));
  EXPECT_EQ(word(counts, 0), 1u);
  EXPECT_EQ(word(counts, 4), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(uclient_sync(c));
  EXPECT_TRUE(srv.wait_log("pruned from multicast group: its descriptor's peer is gone"));
  EXPECT_TRUE(wait_until([&] { return server_fds() == base + 1; }, 1000));
  EXPECT_EQ(word(request(c, {OP_MEMBERS}), 0), 1u);
  counts = request(c, make_op(OP_NOTIFY, 10, 2));
  EXPECT_EQ(word(counts, 0), 1u);
  EXPECT_EQ(word(counts, 4), 0u);
  close(live[0]);
}

// A member whose client socket is gone is pruned while nothing more arrives
// at the server: its descriptor goes, and the end kept here is refused.
TEST_F(ServerTest, VanishedMemberIsPrunedWithoutFurtherDatagrams) {
  REQUIRE_TEST_SERVER();
  start();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  int base;
  {
    RawPeer peer(srv.path);
    Datagram d;
    ASSERT_TRUE(peer.transact(UMSG_TYPE_SYNC, 1, d));
    base = server_fds();
    ASSERT_GT(peer.send(UMSG_TYPE_JOIN, UMSG_REQ, 2, FILTER_UPDATE, sizeof FILTER_UPDATE, {pair[1]}), 0);
    ASSERT_TRUE(peer.recv(d));
    ASSERT_EQ(d.header.flags, UMSG_ACK);
    close(pair[1]);
    ASSERT_EQ(server_fds(), base + 1);
  }
  EXPECT_TRUE(wait_until([&] { return server_fds() == base; }, 5000));
  EXPECT_TRUE(srv.wait_log("pruned from multicast group"));
  EXPECT_EQ(send(pair[0], "x", 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(pair[0]);
}

// Replies several times larger than the send buffer reach a reading client
// whole, one after another, while the server serves only its socket
// (locked) as well as from the event loop; the lock's wait is cut into
// steps between which the rest of a reply goes out.
TEST_F(ServerTest, RepliesLargerThanTheSendBufferLockedAndNot) {
  REQUIRE_TEST_SERVER();
  for (u32 lock : {0u, 1u}) {
    SCOPED_TRACE(lock ? "locked" : "unlocked");
    TempDir own;
    ServerProc server;
    ServerOptions opt;
    opt.lock = lock;
    ASSERT_TRUE(server.start(own.path, opt));
    struct uclient *c = uclient_create(server.path.c_str());
    ASSERT_NE(c, nullptr);
    auto q = request(c, {OP_OUTQ});
    u32 sndbuf = word(q, 4);
    ASSERT_GT(sndbuf, 0u);
    for (u32 size : {3 * sndbuf, 8u << 20}) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(request(c, make_op(OP_SIZED, size, static_cast<u8>(size))) == pattern(static_cast<u8>(size), size))
          << size;
      EXPECT_LT(elapsed_ms(t0), 3000) << size;
    }
    EXPECT_EQ(uclient_sync(c), !lock);
    if (lock) {
      EXPECT_EQ(uclient_unlock(c), 0);
      EXPECT_TRUE(uclient_sync(c));
    }
    EXPECT_FALSE(server.log_has("Dropping IPC reply")) << server.log_text();
    uclient_delete(c);
  }
}

// Pruning holds up no request, however many members there are: with two
// thousand members and thousands of other sockets, a request served after a
// pruning is not held up by it, and no live member is taken for gone.
TEST_F(ServerTest, PruningManyMembersHoldsUpNoRequest) {
  REQUIRE_TEST_SERVER();
  start();
  struct rlimit many = {8192, 8192};
  ASSERT_EQ(prlimit(srv.pid, RLIMIT_NOFILE, &many, nullptr), 0) << strerror(errno);
  struct rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 8192u) << "needs room for the sockets that fill the table";
  struct rlimit raised = {8192, own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> filler;
  for (int i = 0; i < 2000; i++) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    filler.push_back(pair[0]);
    filler.push_back(pair[1]);
  }
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  const u32 members = 2000;
  for (u32 i = 0; i < members; i++) {
    u8 filter[7] = {0, 4, 0, 0, 0, 0, 0};
    memcpy(filter + 2, &i, sizeof i);
    ASSERT_EQ(uclient_join(c, filter, sizeof filter), 0) << i;
  }
  long slowest = 0;
  for (int round = 0; round < 3; round++) {
    // The first datagram served more than a second after the last pruning
    // prunes again, after its reply; the next one waits for that.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(uclient_sync(c));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(uclient_sync(c));
    slowest = std::max(slowest, elapsed_ms(t0));
  }
  EXPECT_LT(slowest, 100) << "a request waited for the pruning";
  EXPECT_FALSE(srv.log_has("pruned from multicast group"));
  for (int fd : filler)
    close(fd);
  setrlimit(RLIMIT_NOFILE, &own);
}

// Starting removes sockets of the same base name whose process is gone or
// runs another program; a running server's socket and other files stay.
TEST_F(ServerTest, StaleSocketsAreSwept) {
  start();
  std::string base = srv.base;
  auto make_socket = [](const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  };
  // A process that is gone: a reaped child.
  pid_t dead = fork();
  if (dead == 0)
    _exit(0);
  waitpid(dead, nullptr, 0);
  // A process of another program.
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(other) + "/cmdline").rfind("sleep", 0) == 0; }, 2000));

  std::string dead_sock = base + "." + std::to_string(dead);
  std::string other_sock = base + "." + std::to_string(other);
  std::string not_pid = base + ".12x";
  std::string plain_file = base + ".1";
  std::string other_base = dir.path + "/othersock." + std::to_string(dead);
  ASSERT_TRUE(make_socket(dead_sock));
  ASSERT_TRUE(make_socket(other_sock));
  ASSERT_TRUE(make_socket(not_pid));
  ASSERT_TRUE(make_socket(other_base));
  { std::ofstream(plain_file) << "x"; }

  ServerProc second;
  ASSERT_TRUE(second.start(dir.path));
  EXPECT_FALSE(file_exists(dead_sock)) << "socket of a dead process";
  EXPECT_FALSE(file_exists(other_sock)) << "socket of another program";
  EXPECT_TRUE(file_exists(srv.path)) << "socket of a running server";
  EXPECT_TRUE(file_exists(not_pid));
  EXPECT_TRUE(file_exists(plain_file));
  EXPECT_TRUE(file_exists(other_base));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);

  // Both servers answer.
  struct uclient *a = client();
  struct uclient *b = uclient_create(second.path.c_str());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(uclient_sync(a));
  EXPECT_TRUE(uclient_sync(b));
  uclient_delete(b);
}

// An unknown type is logged and not answered.
TEST_F(ServerTest, UnknownTypeIsNotAnswered) {
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  set_recv_timeout(c, 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(uclient_transact(c, nullptr, 0, 9, -1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GE(elapsed_ms(t0), 900);
  EXPECT_TRUE(srv.wait_log("Bad UNIX socket IPC message type 9"));
  EXPECT_TRUE(uclient_sync(c));
}

// Descriptors that come with anything but a join, and all but the first of a
// join, are closed; so is every descriptor of a datagram that is dropped.
TEST_F(ServerTest, PassedDescriptorsAreClosed) {
  start();
  RawPeer peer(srv.path);
  Datagram d;
  ASSERT_TRUE(peer.transact(UMSG_TYPE_SYNC, 1, d));
  int base = server_fds();
  ASSERT_GT(base, 0);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  std::vector<int> three(3, pair[1]);
  std::vector<int> twenty(20, pair[1]);
  u8 body[64] = {OP_ECHO};
  std::vector<u8> oversize(5000, 1);

  struct Case {
    const char *what;
    u8 type;
    u8 flags;
    std::vector<int> fds;
    bool reply;
  };
  const Case cases[] = {
      {"sync", UMSG_TYPE_SYNC, UMSG_REQ, three, true},
      {"get log", UMSG_TYPE_GET_LOG, UMSG_REQ, three, true},
      {"lock", UMSG_TYPE_LOCK, UMSG_REQ, {pair[1]}, true},
      {"unlock", UMSG_TYPE_UNLOCK, UMSG_REQ, three, true},
      {"leave", UMSG_TYPE_LEAVE, UMSG_REQ, three, true},
      {"set log of 3 bytes", UMSG_TYPE_SET_LOG, UMSG_REQ, three, true},
      {"request", UMSG_TYPE_REQUEST, UMSG_REQ, three, true},
      {"event", UMSG_TYPE_REQUEST, 0, three, false},
      {"type 9", 9, UMSG_REQ, three, false},
  };
  u16 seq = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    u32 len = c.type == UMSG_TYPE_SET_LOG ? 3 : (c.type == UMSG_TYPE_REQUEST ? sizeof body : 0);
    ASSERT_GT(peer.send(c.type, c.flags, ++seq, body, len, c.fds), 0);
    if (c.reply) {
      ASSERT_TRUE(peer.recv(d));
    }
  }
  // Dropped datagrams: too short for a header, and too long for the buffer.
  ASSERT_GT(peer.send_bytes("\x05", 1, three), 0);
  ASSERT_GT(peer.send(UMSG_TYPE_SYNC, UMSG_REQ, ++seq, oversize.data(), oversize.size(), three), 0);
  ASSERT_TRUE(peer.transact(UMSG_TYPE_SYNC, ++seq, d));
  EXPECT_EQ(d.header.seq, seq) << "a dropped datagram was answered";
  EXPECT_EQ(server_fds(), base);

  // A join keeps exactly one descriptor, however many came with it.
  ASSERT_GT(peer.send(UMSG_TYPE_JOIN, UMSG_REQ, ++seq, FILTER_UPDATE, sizeof FILTER_UPDATE, twenty), 0);
  ASSERT_TRUE(peer.recv(d));
  EXPECT_EQ(d.header.flags, UMSG_ACK);
  EXPECT_EQ(server_fds(), base + 1);
  ASSERT_TRUE(peer.transact(UMSG_TYPE_LEAVE, ++seq, d, FILTER_UPDATE, sizeof FILTER_UPDATE));
  EXPECT_EQ(server_fds(), base);
  EXPECT_TRUE(srv.wait_log("Failed to read from UNIX socket: Message too long"));
  close(pair[0]);
  close(pair[1]);
}

// A subscriber that never reads loses notifications once its socket is
// full; the server does not wait for it, even on a blocking descriptor of the
// subscriber's choosing, and others are served meanwhile.
TEST_F(ServerTest, SilentSubscriberDoesNotStallTheServer) {
  REQUIRE_TEST_SERVER();
  start();
  RawPeer silent(srv.path);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_FALSE(fcntl(pair[1], F_GETFL) & O_NONBLOCK);
  Datagram d;
  ASSERT_GT(silent.send(UMSG_TYPE_JOIN, UMSG_REQ, 1, FILTER_UPDATE, sizeof FILTER_UPDATE, {pair[1]}), 0);
  ASSERT_TRUE(silent.recv(d));
  ASSERT_EQ(d.header.flags, UMSG_ACK);
  close(pair[1]);
  struct uclient *other = client();
  ASSERT_NE(other, nullptr);
  set_recv_timeout(other, 2);

  auto t0 = std::chrono::steady_clock::now();
  u32 sent = 0, lost = 0;
  for (int i = 0; i < 200; i++) {
    auto counts = request(other, make_op(OP_NOTIFY, 4000, static_cast<u8>(i)));
    ASSERT_EQ(counts.size(), 8u) << "request " << i << " was not answered";
    sent += word(counts, 0);
    lost += word(counts, 4);
  }
  EXPECT_LT(elapsed_ms(t0), 5000);
  EXPECT_GT(sent, 0u);
  EXPECT_GT(lost, 0u) << "the subscriber's socket never filled";
  EXPECT_TRUE(uclient_sync(other));

  // What did arrive is whole and in order.
  u32 read = 0;
  std::vector<u8> buf(8192);
  ssize_t n;
  while ((n = recv(pair[0], buf.data(), buf.size(), MSG_DONTWAIT)) >= 0) {
    ASSERT_EQ(n, 4004);
    struct umsghdr h;
    memcpy(&h, buf.data(), sizeof h);
    EXPECT_EQ(h.type, 0);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.seq, 0);
    EXPECT_EQ(memcmp(buf.data() + 4, pattern(static_cast<u8>(read), 4000).data(), 4000), 0) << read;
    read++;
  }
  EXPECT_EQ(read, sent);
  close(pair[0]);
}

// A notification whose tail did not fit is not joined with the next one: the
// client drops the piece it got.
TEST_F(ServerTest, NotificationCutShortIsDiscarded) {
  REQUIRE_TEST_SERVER();
  start();
  struct uclient *sub = client();
  struct uclient *other = client();
  ASSERT_TRUE(sub && other);
  ASSERT_EQ(uclient_join(sub, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  // Fill the subscriber's socket with 4000-byte notifications, then make
  // room for one datagram and send a two-datagram notification.
  u32 queued = 0;
  for (int i = 0; i < 500; i++) {
    auto counts = request(other, make_op(OP_NOTIFY, 4000, 1));
    if (word(counts, 4))
      break;
    queued++;
  }
  ASSERT_LT(queued, 500u);
  const void *payload;
  ASSERT_EQ(uclient_recv_event(sub, &payload), 4000);
  queued--;
  auto counts = request(other, make_op(OP_NOTIFY, 8000, 2));
  ASSERT_EQ(word(counts, 4), 1u) << "the two-datagram notification went out whole";
  for (u32 i = 0; i < queued; i++)
    ASSERT_EQ(uclient_recv_event(sub, &payload), 4000) << i;
  // The first half is waiting for a tail that will not come.
  EXPECT_EQ(uclient_recv_event(sub, &payload), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The next notification is preceded by a marker that ends the cut one.
  counts = request(other, make_op(OP_NOTIFY, 100, 3));
  ASSERT_EQ(word(counts, 0), 1u);
  EXPECT_EQ(uclient_recv_event(sub, &payload), -1);
  ASSERT_EQ(uclient_recv_event(sub, &payload), 100);
  EXPECT_EQ(memcmp(payload, pattern(3, 100).data(), 100), 0);
}

// A root client that asks and does not read costs the server one wait of
// about a second: that reply is dropped, and the user's further replies go
// out only when there is room at once, until one does. The reader's socket
// holds a few datagrams when it is not connected to the server; when it is,
// the replies wait in it against the server's send buffer, which holds a
// few thousand short replies.
TEST_F(ServerTest, ClientThatDoesNotReadCannotStallTheServer) {
  int qlen = atoi(read_file("/proc/sys/net/unix/max_dgram_qlen").c_str());
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(uclient_sync(c));
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected reader" : "unconnected reader");
    int requests = connected ? 4000 : qlen + 50;
    auto drops = [&] {
      std::string text = srv.log_text();
      size_t n = 0;
      for (size_t at = text.find("Dropping IPC reply to @pv-ipc-raw-"); at != std::string::npos;
           at = text.find("Dropping IPC reply to @pv-ipc-raw-", at + 1))
        n++;
      return n;
    };
    size_t before = drops();
    auto hog = std::make_unique<RawPeer>(srv.path, connected);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; i++)
      ASSERT_EQ(hog->send(UMSG_TYPE_GET_LOG, UMSG_REQ, static_cast<u16>(i), nullptr, 0), 4);
    // The sends go at the server's pace: it reads as it replies.
    EXPECT_LT(elapsed_ms(t0), 5000) << "the server waited for the reader more than once";
    EXPECT_TRUE(wait_until([&] { return drops() > before; }, 2000));
    // The requests still queued are got through at once, and the next
    // client is answered as soon as the reader's socket is gone.
    hog.reset();
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(uclient_sync(c));
    EXPECT_LT(elapsed_ms(t0), 2000);
  }
}

// An unprivileged client that asks thousands of times and never reads costs
// the server no wait and cannot fill its send buffer: its replies beyond
// its part of the buffer are dropped at once and counted, and a root
// client's long reply still finds room while they wait unread.
TEST_F(ServerTest, UnprivilegedClientThatDoesNotReadLeavesRootItsRoom) {
  REQUIRE_TEST_SERVER();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  start();
  std::string path = srv.path;
  int gate[2], ready[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  fflush(nullptr);
  pid_t hog = fork();
  if (hog == 0) {
    close(gate[1]);
    close(ready[0]);
    if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
      _exit(100);
    RawPeer peer(path, true);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 4000; i++)
      if (peer.send(UMSG_TYPE_GET_LOG, UMSG_REQ, static_cast<u16>(i), nullptr, 0) != 4)
        _exit(1);
    char took = elapsed_ms(t0) < 3000;
    (void)!write(ready[1], &took, 1);
    char c;
    (void)!read(gate[0], &c, 1);
    _exit(0);
  }
  close(gate[0]);
  close(ready[1]);
  char took = 0;
  ASSERT_EQ(read(ready[0], &took, 1), 1);
  close(ready[0]);
  EXPECT_EQ(took, 1) << "the server waited for the unprivileged reader";

  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(request(c, make_op(OP_SIZED, 300000, 5)), pattern(5, 300000));
  EXPECT_LT(elapsed_ms(t0), 500);
  EXPECT_FALSE(srv.log_has("Dropping IPC reply")) << srv.log_text();
  close(gate[1]);
  waitpid(hog, nullptr, 0);
  // Counted, and reported at the next pruning.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(uclient_sync(c));
  EXPECT_TRUE(srv.wait_log("IPC replies dropped for unprivileged clients that did not read"));
}

// A network namespace of the test's own, unnamed, with loopback up: the
// sockets a test fills the kernel's table with, and its traffic, stay in it.
// The calling thread returns to its namespace at the end.
struct OwnNetns {
  int home = -1;
  bool entered = false;
  OwnNetns() {
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0 || unshare(CLONE_NEWNET) < 0)
      return;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    entered = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0)
      close(fd);
  }
  ~OwnNetns() {
    if (home >= 0) {
      if (setns(home, CLONE_NEWNET) < 0)
        abort();
      close(home);
    }
  }
};

// A child process of user and group 65534 that dies with the test; body
// runs in it and its result is the exit status. limit raises its
// descriptor limit first.
pid_t fork_stranger(rlim_t limit, const std::function<int()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct rlimit rl = {limit, limit};
  if (limit && setrlimit(RLIMIT_NOFILE, &rl) < 0)
    _exit(101);
  if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
    _exit(100);
  _exit(body());
}

void kill_all(std::vector<pid_t> &pids) {
  for (pid_t pid : pids)
    kill(pid, SIGKILL);
  for (pid_t pid : pids)
    waitpid(pid, nullptr, 0);
  pids.clear();
}

// Strangers that ask from fresh sockets and never read: each keeps up to
// 256 sockets, each connected to the server with requests of 4000-byte
// replies sent on it, closing its oldest socket to open a new one, for at
// most a minute.
std::vector<pid_t> start_flooders(const std::string &path, int processes) {
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; p++)
    pids.push_back(fork_stranger(0, [&]() -> int {
      struct sockaddr_un server = {};
      server.sun_family = AF_UNIX;
      snprintf(server.sun_path, sizeof server.sun_path, "%s", path.c_str());
      std::vector<int> ring(256, -1);
      auto req = make_op(OP_SIZED, 4000, 1);
      auto t0 = std::chrono::steady_clock::now();
      for (u32 i = 0; elapsed_ms(t0) < 60000; i++) {
        int &slot = ring[i % ring.size()];
        if (slot >= 0)
          close(slot);
        slot = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un autobind = {};
        autobind.sun_family = AF_UNIX;
        struct timeval tv = {0, 200000};
        setsockopt(slot, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (bind(slot, reinterpret_cast<struct sockaddr *>(&autobind), sizeof(sa_family_t)) < 0 ||
            connect(slot, reinterpret_cast<struct sockaddr *>(&server), sizeof server) < 0)
          return 1;
        for (u16 k = 0; k < 8; k++) {
          struct umsghdr h = {UMSG_TYPE_REQUEST, UMSG_REQ, k};
          struct iovec iov[2] = {{&h, sizeof h}, {req.data(), req.size()}};
          struct msghdr msg = {};
          msg.msg_iov = iov;
          msg.msg_iovlen = 2;
          (void)sendmsg(slot, &msg, 0);
        }
      }
      return 0;
    }));
  return pids;
}

// A flow of datagrams through the server's loop at a steady rate: sent to
// its forwarder, counted as they come back.
struct Flow {
  int fd = -1;
  struct sockaddr_in to = {};
  std::atomic<bool> stop{false};
  u32 sent = 0, back = 0;
  std::thread thread;

  // Datagrams sent every interval_us until stopped.
  void start(u16 port, int interval_us) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread = std::thread([this, interval_us] {
      auto next = std::chrono::steady_clock::now();
      char buf[64] = {};
      auto drain = [&](int wait_ms) {
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
          back++;
      };
      while (!stop) {
        memcpy(buf, &sent, sizeof sent);
        if (sendto(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) == sizeof buf)
          sent++;
        next += std::chrono::microseconds(interval_us);
        while (!stop && std::chrono::steady_clock::now() < next)
          drain(1);
      }
      // What is still on its way comes back within a second.
      for (int i = 0; i < 100 && back < sent; i++)
        drain(10);
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable())
      thread.join();
    if (fd >= 0)
      close(fd);
    fd = -1;
  }
  ~Flow() { finish(); }
};

// While strangers of another user flood the server from fresh sockets that
// never read, holding their whole part of the send buffer, a root client's
// replies several times larger than the send buffer arrive whole, every
// time; root's small requests are answered within 100 ms; and a flow of 500
// datagrams a second through the loop loses nothing: the loop never waits on
// the socket. The same holds with 200,000 idle bound sockets of another
// user in the namespace and root subscribed, which costs the server's
// pruning of members nothing it cannot bear.
TEST_F(ServerTest, RootIsServedWhileStrangersFloodAndHoldSockets) {
  REQUIRE_TEST_SERVER();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run clients as another user";
  struct Case {
    const char *what;
    u32 idle_sockets;
  };
  const Case cases[] = {{"flood", 0}, {"flood and 200000 idle sockets", 200000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OwnNetns ns;
    ASSERT_TRUE(ns.entered) << "cannot make a network namespace: " << strerror(errno);
    TempDir own;
    ServerProc server;
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t local_len = sizeof local;
    // Room for about a quarter of a second of the flow while the loop is
    // away: more than a busy machine takes from it, less than the stalls
    // this guards against.
    int rcvbuf = 49152;
    ASSERT_EQ(setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf), 0);
    ASSERT_EQ(bind(udp, reinterpret_cast<struct sockaddr *>(&local), sizeof local), 0);
    ASSERT_EQ(getsockname(udp, reinterpret_cast<struct sockaddr *>(&local), &local_len), 0);
    ServerOptions opt;
    opt.forward_fd = udp;
    ASSERT_TRUE(server.start(own.path, opt));
    close(udp);

    // Idle sockets: bound, in processes of another user with a raised
    // descriptor limit, held until the end of the case.
    std::vector<pid_t> idle;
    struct rlimit own_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own_limit), 0);
    ASSERT_GE(own_limit.rlim_max, 4096u) << "needs room for the idle sockets";
    const u32 per_process = static_cast<u32>(std::min<rlim_t>(own_limit.rlim_max, 50000)) - 64;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    for (u32 made = 0; made < c.idle_sockets; made += per_process)
      idle.push_back(fork_stranger(per_process + 64, [&]() -> int {
        close(ready[0]);
        for (u32 i = 0; i < std::min(per_process, c.idle_sockets - made); i++) {
          int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          struct sockaddr_un a = {};
          a.sun_family = AF_UNIX;
          if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(sa_family_t)) < 0)
            return 1;
        }
        char one = 1;
        (void)!write(ready[1], &one, 1);
        pause();
        return 0;
      }));
    close(ready[1]);
    for (size_t i = 0; i < idle.size(); i++) {
      char one = 0;
      ASSERT_EQ(read(ready[0], &one, 1), 1) << "a process could not bind its idle sockets";
    }
    close(ready[0]);

    struct uclient *root = uclient_create(server.path.c_str());
    ASSERT_NE(root, nullptr);
    struct uclient *listener = uclient_create(server.path.c_str());
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(uclient_join(listener, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);

    // Members that stay: root's listener and 32 of a stranger's; one that
    // goes without leaving, which pruning must find.
    int joined[2];
    ASSERT_EQ(pipe2(joined, O_CLOEXEC), 0);
    std::string path = server.path;
    pid_t members = fork_stranger(0, [&]() -> int {
      close(joined[0]);
      std::vector<struct uclient *> mine;
      for (int i = 0; i < 32; i++) {
        struct uclient *m = uclient_create(path.c_str());
        if (!m || uclient_join(m, FILTER_UPDATE, sizeof FILTER_UPDATE) < 0)
          return 1;
        mine.push_back(m);
      }
      char one = 1;
      (void)!write(joined[1], &one, 1);
      pause();
      return 0;
    });
    idle.push_back(members);
    close(joined[1]);
    char one = 0;
    ASSERT_EQ(read(joined[0], &one, 1), 1) << "the stranger's members did not join";
    close(joined[0]);
    struct uclient *gone = uclient_create(server.path.c_str());
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(uclient_join(gone, FILTER_DELETE, sizeof FILTER_DELETE), 0);
    uclient_delete(gone);

    std::vector<pid_t> flooders = start_flooders(server.path, 6);
    // The strangers hold their part of the send buffer: half of it.
    u32 queued = 0, sndbuf = 0;
    bool held = wait_until(
        [&] {
          auto q = request(root, {OP_OUTQ});
          queued = word(q, 0);
          sndbuf = word(q, 4);
          return sndbuf && queued >= sndbuf / 2 * 9 / 10;
        },
        10000);
    ASSERT_TRUE(held) << queued << " of " << sndbuf << " bytes held";
    const u32 size = 6u << 20;
    ASSERT_GT(size, 2 * sndbuf);

    Flow flow;
    flow.start(ntohs(local.sin_port), 2000);
    long slowest = 0, slowest_dump = 0;
    int dumps_ok = 0;
    auto t_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    for (int round = 0; std::chrono::steady_clock::now() < t_end || round < 3; round++) {
      if (round < 3) {
        auto t0 = std::chrono::steady_clock::now();
        dumps_ok += request(root, make_op(OP_SIZED, size, static_cast<u8>(round))) == pattern(static_cast<u8>(round), size);
        slowest_dump = std::max(slowest_dump, elapsed_ms(t0));
      }
      for (int i = 0; i < 10; i++) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(uclient_sync(root));
        slowest = std::max(slowest, elapsed_ms(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    flow.finish();
    kill_all(flooders);
    EXPECT_TRUE(server.log_has("pruned from multicast group")) << "the member that went was not pruned";
    EXPECT_EQ(word(request(root, {OP_MEMBERS}), 0), 33u) << "members that stay";
    kill_all(idle);
    EXPECT_EQ(dumps_ok, 3) << "root's replies of " << size << " bytes that arrived whole";
    EXPECT_LT(slowest, 100) << "root's slowest small request, ms";
    EXPECT_EQ(flow.back, flow.sent) << flow.sent - flow.back << " of " << flow.sent << " datagrams lost";
    EXPECT_FALSE(server.log_has("Dropping IPC reply to @" + server.path)) << server.log_text();
    printf("[   INFO   ] %s: dump of %u bytes in %ld ms at most, small request %ld ms at most, %u of %u datagrams lost\n",
           c.what, size, slowest_dump, slowest, flow.sent - flow.back, flow.sent);
    uclient_delete(listener);
    uclient_delete(root);
  }
}

// A root client that stops reading must not make the replies of another
// root client go out without waiting: a reply of more datagrams than the
// other client's socket holds reaches it whole while it reads a little late.
TEST_F(ServerTest, StalledReaderDoesNotStallOtherClientsOfItsUser) {
  REQUIRE_TEST_SERVER();
  int qlen = atoi(read_file("/proc/sys/net/unix/max_dgram_qlen").c_str());
  ASSERT_GT(qlen, 0);
  start();
  RawPeer hog(srv.path);
  for (int i = 0; i < qlen + 5; i++)
    ASSERT_EQ(hog.send(UMSG_TYPE_GET_LOG, UMSG_REQ, static_cast<u16>(i), nullptr, 0), 4);
  ASSERT_TRUE(srv.wait_log("Dropping IPC reply to @pv-ipc-raw-", 5000));

  RawPeer reader(srv.path);
  const u32 pieces = static_cast<u32>(qlen) + 20;
  const u32 size = pieces * UMSG_PAYLOAD_MAX;
  auto req = make_op(OP_SIZED, size, 9);
  ASSERT_GT(reader.send(UMSG_TYPE_REQUEST, UMSG_REQ, 77, req.data(), req.size()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<u8> got;
  Datagram d;
  u32 datagrams = 0;
  while (datagrams < pieces && reader.recv(d, 2000)) {
    datagrams++;
    EXPECT_EQ(d.header.seq, 77);
    got.insert(got.end(), d.payload.begin(), d.payload.end());
    if (!(d.header.flags & UMSG_MORE))
      break;
  }
  EXPECT_EQ(datagrams, pieces);
  EXPECT_EQ(got.size(), size);
  EXPECT_TRUE(got == pattern(9, size)) << "the reply arrived damaged";
}

// Root clients each get a share of the send buffer and of what waits in
// the server: one that asked for four dumps of 5,000 flows' size and never
// reads, or reads one datagram every half second, leaves another root client
// its dump of that size within 2 s, three times of three, whole and in
// order. The hog's socket is connected to the server, as the client
// library's is, so the kernel limits nothing of what queues for it.
TEST_F(ServerTest, RootClientThatStopsReadingLeavesOtherRootClientsServed) {
  REQUIRE_TEST_SERVER();
  start();
  constexpr u32 kDump = 5000 * 408;  // 5,000 flow records
  struct Case {
    const char *name;
    int read_every_ms;  // 0: never reads
  };
  for (const Case &hogging : {Case{"never reads", 0}, Case{"reads one datagram every 0.5 s", 500}}) {
    SCOPED_TRACE(hogging.name);
    auto hog = std::make_unique<RawPeer>(srv.path, true);
    const auto req = make_op(OP_SIZED, kDump, 3);
    for (u16 i = 0; i < 4; i++)
      ASSERT_GT(hog->send(UMSG_TYPE_REQUEST, UMSG_REQ, i, req.data(), req.size()), 0);
    std::atomic<bool> done{false};
    std::thread slow([&] {
      while (hogging.read_every_ms && !done) {
        Datagram d;
        (void)hog->recv(d, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(hogging.read_every_ms));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct uclient *c = client();
    ASSERT_NE(c, nullptr);
    for (int round = 0; round < 3; round++) {
      auto t0 = std::chrono::steady_clock::now();
      std::vector<u8> got = request(c, make_op(OP_SIZED, kDump, static_cast<u8>(round)));
      EXPECT_LT(elapsed_ms(t0), 2000) << "round " << round;
      EXPECT_TRUE(got == pattern(static_cast<u8>(round), kDump)) << "round " << round << ": " << got.size()
                                                                  << " bytes";
    }
    done = true;
    slow.join();
  }
}

// Out of descriptors, the server still looks members' names up, through
// the socket it keeps for that: a member that is gone is pruned, the live
// ones stay.
TEST_F(ServerTest, MembersArePrunedWhileOutOfDescriptors) {
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(uclient_sync(c));
  int base = server_fds();
  ASSERT_EQ(uclient_join(c, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  ASSERT_EQ(uclient_join(c, FILTER_DELETE, sizeof FILTER_DELETE), 0);
  struct uclient *gone = uclient_create(srv.path.c_str());
  ASSERT_NE(gone, nullptr);
  ASSERT_EQ(uclient_join(gone, FILTER_UPDATE, sizeof FILTER_UPDATE), 0);
  ASSERT_EQ(server_fds(), base + 3);

  struct rlimit saved, none;
  ASSERT_EQ(prlimit(srv.pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free_fd(srv.pid));
  ASSERT_EQ(prlimit(srv.pid, RLIMIT_NOFILE, &none, nullptr), 0);
  uclient_delete(gone);
  // The first datagram served more than a second after the joins prunes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(uclient_sync(c));
  EXPECT_TRUE(srv.wait_log("pruned from multicast group"));
  EXPECT_TRUE(wait_until([&] { return server_fds() == base + 2; }, 1000));
  EXPECT_FALSE(srv.log_has("Failed to read /proc/net/unix"));
  ASSERT_EQ(prlimit(srv.pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  if (!server_is_daemon()) {
    EXPECT_EQ(word(request(c, {OP_MEMBERS}), 0), 2u);
    EXPECT_EQ(word(request(c, make_op(OP_NOTIFY, 5, 1)), 0), 2u);
  }
}

// Control messages of the daemon that make a notification: Add-Node of a
// Null node without ports, and Remove-Node, whose Delete-Node goes to the
// global Delete subscribers.
std::vector<u8> add_null_node() { return Msg(24).zeros(344).u32_(0); }
std::vector<u8> remove_node(u32 index) { return Msg(26).u32_(index); }

// A client may pass, as its notification descriptor, a socket connected to
// the server's own control socket, or one connected to none. The join is
// refused; and a socket pair end that a root client connects there only
// after the join does not make the server take its own notifications for a
// client's datagrams (privileged, since they carry the server's own
// credentials).
TEST_F(ServerTest, NotificationsThatComeBackToTheServerAreNotServed) {
  start();
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(uclient_sync(c));
  int base = server_fds();
  struct sockaddr_un server = {};
  server.sun_family = AF_UNIX;
  snprintf(server.sun_path, sizeof server.sun_path, "%s", srv.path.c_str());

  int looped = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(looped, 0);
  ASSERT_EQ(connect(looped, reinterpret_cast<struct sockaddr *>(&server), sizeof server), 0);
  EXPECT_EQ(uclient_transact(c, FILTER_DELETE, sizeof FILTER_DELETE, UMSG_TYPE_JOIN, looped), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(srv.wait_log("failed to join multicast group: Invalid argument"));
  EXPECT_EQ(server_fds(), base);
  close(looped);
  int unconnected = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(unconnected, 0);
  EXPECT_EQ(uclient_transact(c, FILTER_DELETE, sizeof FILTER_DELETE, UMSG_TYPE_JOIN, unconnected), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(server_fds(), base);
  close(unconnected);

  // One end of a pair when it joins, connected to the server afterwards:
  // the descriptor in the server is the same socket.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  int later = pair[1];
  ASSERT_EQ(uclient_transact(c, FILTER_DELETE, sizeof FILTER_DELETE, UMSG_TYPE_JOIN, later), 0);
  ASSERT_EQ(connect(later, reinterpret_cast<struct sockaddr *>(&server), sizeof server), 0);
  if (server_is_daemon()) {
    const void *reply;
    for (int i = 0; i < 3; i++) {
      auto add = add_null_node();
      ssize_t n = uclient_request(c, add.data(), static_cast<u32>(add.size()), &reply);
      ASSERT_GE(n, 12);
      const u8 *r = static_cast<const u8 *>(reply);
      u32 index = static_cast<u32>(r[8]) << 24 | r[9] << 16 | r[10] << 8 | r[11];
      ASSERT_GT(index, 0u);
      auto remove = remove_node(index);
      ASSERT_GE(uclient_request(c, remove.data(), static_cast<u32>(remove.size()), &reply), 8);
    }
    ASSERT_TRUE(uclient_sync(c));
    EXPECT_FALSE(srv.log_has("injected packet")) << srv.log_text();
  } else {
    for (u32 size : {4u, 40u, 9000u})
      EXPECT_EQ(word(request(c, make_op(OP_NOTIFY, size, 1)), 0), 1u);
    // The notifications were queued at the server before this request.
    EXPECT_EQ(word(request(c, {OP_EVENTS}), 0), 0u) << "the server took its own notifications as events";
  }
  EXPECT_TRUE(uclient_sync(c));
  close(pair[0]);
  close(later);
}

#if defined(__x86_64__)
// The descriptor number in process pid of the socket that fd is.
int fd_in_process(pid_t pid, int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0)
    return -1;
  std::string want = "socket:[" + std::to_string(st.st_ino) + "]";
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return -1;
  int found = -1;
  while (struct dirent *e = readdir(d)) {
    char link[64];
    ssize_t n = readlink((dir + e->d_name).c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, static_cast<size_t>(n)) == want)
      found = atoi(e->d_name);
  }
  closedir(d);
  return found;
}

// Wait at most until deadline for traced process pid to stop: false when it
// did not, or ended.
bool traced_stop(pid_t pid, std::chrono::steady_clock::time_point deadline, int *status) {
  for (;;) {
    pid_t got = waitpid(pid, status, __WALL | WNOHANG);
    if (got == pid)
      return WIFSTOPPED(*status);
    if (got < 0 || std::chrono::steady_clock::now() >= deadline)
      return false;
    usleep(200);
  }
}

// Stop process pid under ptrace, call start() (which makes it send), run it
// until it enters sendmsg on descriptor fd, call at() there and let it go
// on; false when it did not get there within the bound. Stopped before
// start(), the process cannot have sent already.
bool at_sendmsg(pid_t pid, int fd, const std::function<void()> &start, const std::function<void()> &at) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD)) < 0)
    return false;
  int status;
  bool reached = false;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 && traced_stop(pid, deadline, &status)) {
    start();
    while (!reached) {
      if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) < 0 || !traced_stop(pid, deadline, &status))
        break;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80))
        continue;
      struct __ptrace_syscall_info info = {};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0)
        break;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_sendmsg &&
          static_cast<int>(info.entry.args[0]) == fd) {
        at();
        reached = true;
      }
    }
  }
  // Detaching needs the process stopped: a tracee still running (the bound
  // passed) is interrupted first.
  if (!reached && ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0)
    traced_stop(pid, std::chrono::steady_clock::now() + std::chrono::seconds(2), &status);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return reached;
}

// An unprivileged client keeps the end of the pair it passed with its join
// and connects it to another socket just after the server checked where it
// leads and before the notification is sent (the server held there under
// ptrace). The notification that goes there carries the client's own user
// and group, never the server's; the member gets nothing more.
TEST_F(ServerTest, NotificationOnAReconnectedEndCarriesTheClientsCredentials) {
  REQUIRE_TEST_SERVER();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user and to trace the server";
  start();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string path = srv.path;
  int status = run_as(65534, 65534, [&]() -> int {
    RawPeer joiner(path);
    Datagram d;
    if (joiner.send(UMSG_TYPE_JOIN, UMSG_REQ, 1, FILTER_UPDATE, sizeof FILTER_UPDATE, {pair[1]}) < 0 ||
        !joiner.recv(d) || d.header.flags != UMSG_ACK)
      return 1;
    return 0;
  });
  ASSERT_EQ(status, 0) << "the unprivileged join failed";
  int member_fd = fd_in_process(srv.pid, pair[1]);
  ASSERT_GE(member_fd, 0);

  // Another daemon's control socket, as it reads credentials.
  int trap = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un trap_addr = {};
  trap_addr.sun_family = AF_UNIX;
  snprintf(trap_addr.sun_path, sizeof trap_addr.sun_path, "%s/other", dir.path.c_str());
  int one = 1;
  ASSERT_EQ(setsockopt(trap, SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
  ASSERT_EQ(bind(trap, reinterpret_cast<struct sockaddr *>(&trap_addr), sizeof trap_addr), 0);

  RawPeer root(srv.path);
  auto req = make_op(OP_NOTIFY, 20, 1);
  bool sent = false;
  bool reached = at_sendmsg(
      srv.pid, member_fd, [&] { sent = root.send(UMSG_TYPE_REQUEST, UMSG_REQ, 7, req.data(), req.size()) > 0; },
      [&] { ASSERT_EQ(connect(pair[1], reinterpret_cast<struct sockaddr *>(&trap_addr), sizeof trap_addr), 0); });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(reached) << "the server never sent on the member's descriptor";
  Datagram reply;
  ASSERT_TRUE(root.recv(reply));

  // What reached the other socket, and with whose credentials.
  int datagrams = 0;
  for (;;) {
    struct pollfd p = {trap, POLLIN, 0};
    if (poll(&p, 1, datagrams ? 50 : 1000) != 1)
      break;
    char buf[256];
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov = {buf, sizeof buf};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_GE(recvmsg(trap, &msg, MSG_DONTWAIT), 0);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    ASSERT_TRUE(c && c->cmsg_type == SCM_CREDENTIALS);
    struct ucred cred;
    memcpy(&cred, CMSG_DATA(c), sizeof cred);
    EXPECT_EQ(cred.uid, 65534u) << "a notification reached another socket as user " << cred.uid;
    EXPECT_EQ(cred.gid, 65534u) << "a notification reached another socket as group " << cred.gid;
    datagrams++;
  }
  EXPECT_EQ(datagrams, 1) << "the notification sent as the end was connected";
  // Found out now: nothing more goes there.
  struct uclient *c = client();
  ASSERT_NE(c, nullptr);
  auto counts = request(c, make_op(OP_NOTIFY, 20, 2));
  EXPECT_EQ(word(counts, 0), 0u);
  struct pollfd p = {trap, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "a second notification went to the other socket";
  close(trap);
  close(pair[0]);
  close(pair[1]);
}
#endif

// An independent peer in Python speaks the framing and checks the replies
// byte for byte.
TEST_F(ServerTest, PythonPeer) {
  if (access("/usr/bin/python3", X_OK) != 0)
    GTEST_FAIL() << "no /usr/bin/python3";
  start();
  RawPeer probe(srv.path);
  Datagram d;
  ASSERT_TRUE(probe.transact(UMSG_TYPE_SYNC, 1, d));
  int base = server_fds();
  std::string cmd = std::string("/usr/bin/python3 ") + PV_SOURCE_DIR + "/tests/ipc/peer.py " + srv.path + " " +
                    (server_is_daemon() ? "daemon" : "test") + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p))
    out += buf;
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The peer passed descriptors twice with each join and left: the server
  // holds none of them.
  ASSERT_TRUE(probe.transact(UMSG_TYPE_SYNC, 2, d));
  EXPECT_EQ(server_fds(), base);
}

}  // namespace

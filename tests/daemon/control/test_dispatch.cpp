// The control socket of portvaned and its request dispatch, from the
// outside: the socket's name and sweeping, configure mode and the IPC
// operations, privileged and unprivileged peers, the size checks of
// requests, the memory pool queries, and replies larger than one datagram.
#include <sys/socket.h>
#include <sys/un.h>

#include <poll.h>

#include "tests/daemon/ctl_harness.h"
#include "ipc/ipcsock.h"
#include "log.h"
#include "mempool.h"
#include "daemon/control/control.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/control/dispatch.h"

using namespace ctltest;

namespace {

bool root() { return geteuid() == 0; }

// Names of the pools that the daemon state creates.
const std::string kPacketPool = "control.cpp:packet";
const std::string kGroupPool = "control.cpp:pvnd_group";

// The request is the 8-byte message header, the name's length in 32 bits and the name without a
// terminator. The dispatch cases below show the sum: b32(10) with the text "abc" is 8 + 4 + 3 = 15
// bytes.
std::vector<u8> get_mempool(const std::string &name) {
  return Msg(PVND_MSG_GET_MEMPOOL).b32(static_cast<u32>(name.size())).text(name).bytes;
}
std::vector<u8> dump_mempools() { return Msg(PVND_MSG_DUMP_MEMPOOLS).bytes; }

// The 80-byte pool records of a Mempools reply, by name.
std::vector<std::string> pool_names(const std::vector<u8> &reply) {
  // The record count is read at offset 8 and the records start at offset 12, so callers make sure
  // that the reply holds at least 12 bytes before they use this.
  std::vector<std::string> names;
  u32 n = be32_at(reply, 8);
  // The size check stops at the last whole record when the count promises more than arrived:
  // record 1 is read only if the reply has 12 + 2 * 80 = 172 bytes. Each name is taken up to its
  // terminating zero.
  for (u32 i = 0; i < n && 12 + (i + 1) * 80 <= reply.size(); i++)
    names.emplace_back(reinterpret_cast<const char *>(&reply[12 + i * 80]));
  return names;
}

class ControlSocket : public ::testing::Test {
 protected:
  // Each test gets a fixture, and so a run directory, of its own. Several daemons can share the
  // directory within one test because each socket name ends in the pid of its daemon.
  RunDir dir_;
};

// ---------------------------------------------------------------------------
// The socket

TEST_F(ControlSocket, BoundAsPortvanesockPidInTheRunDirectory) {
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {"-d"})) << d.log_text();
  struct stat st;
  ASSERT_EQ(lstat(d.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // On Linux, sending to a socket file needs write permission on it, so a umask that took bits
  // from the mode would shut other users out.
  EXPECT_EQ(st.st_mode & 0777, 0777u);  // any local user may reach it
  EXPECT_TRUE(d.wait_log("IPC server listening on " + d.socket + "\n"));
  EXPECT_TRUE(d.log_has("Packet buffer size is 2048 bytes with dynamic pool size\n"));
  Client c(d.socket);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(uclient_sync(c.client));
  EXPECT_EQ(d.stop(), 0);
  EXPECT_FALSE(exists(d.socket)) << "the socket outlived the daemon";
}

// A socket file of this name left by a process that is gone.
std::string leave_socket(const std::string &path) {
  // Binding creates the file and closing the descriptor does not remove it, which is just what a
  // process that died without unlinking leaves behind. The path must not exist yet, or bind fails
  // with EADDRINUSE.
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0) << path;
  close(fd);
  return path;
}

// Gives the pid of a process that has ended and been reaped. Without the waitpid the child would
// stay a zombie, whose pid still counts as existing. The child leaves through _exit so that it
// runs none of the test program's exit handlers.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0)
    _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// The first daemon is started before the leftover files are made and the second one after, so it
// is the start of the second that has to sweep them, with the first one's live socket among them.
TEST_F(ControlSocket, StaleSocketsOfDeadPredecessorsAreSwept) {
  const std::string base = dir_.path + "/portvanesock";
  Daemon running;
  ASSERT_TRUE(running.start(dir_.path, {}));

  pid_t gone = dead_pid();
  std::string stale = leave_socket(base + "." + std::to_string(gone));
  // The test program is alive but is another program.
  std::string other_program = leave_socket(base + "." + std::to_string(getpid()));
  // This name ends in a dead pid just as the stale one does, so only its being a regular file can
  // save it. The temporary stream is closed at the end of its statement, so the file is complete
  // before the second daemon starts.
  std::string not_a_socket = base + "." + std::to_string(dead_pid());
  std::ofstream(not_a_socket) << "x";
  // A real socket whose suffix starts with digits but is no number: a parser that stopped at the
  // "x" would take it for pid 12.
  std::string not_a_pid = leave_socket(base + ".12x");

  Daemon next;
  ASSERT_TRUE(next.start(dir_.path, {}));
  EXPECT_FALSE(exists(stale));
  EXPECT_FALSE(exists(other_program));
  EXPECT_TRUE(is_socket(running.socket)) << "a running daemon's socket was removed";
  EXPECT_TRUE(exists(not_a_socket));
  EXPECT_TRUE(exists(not_a_pid));
  // That a socket file is there does not prove who is behind it, so the first daemon also has to
  // answer through it.
  Client c(running.socket);
  EXPECT_TRUE(c.ok() && uclient_sync(c.client));
  EXPECT_EQ(next.stop(), 0);
  EXPECT_EQ(running.stop(), 0);
}

// ---------------------------------------------------------------------------
// IPC operations against the daemon

TEST_F(ControlSocket, ConfigureModeStartsLockedUntilUnlocked) {
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {"-C"}));
  Client c(d.socket);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(uclient_sync(c.client)) << "sync acknowledged while locked";
  // Requests are served while locked.
  std::vector<u8> reply;
  // The lock withholds the acknowledgement of a sync, not the service: an ordinary request gets
  // its full reply at the same moment.
  ASSERT_TRUE(c.request(dump_mempools(), reply));
  EXPECT_EQ(be32_at(reply, 0), PVND_MSG_MEMPOOLS);

  // The lock is a count: one more lock needs one more unlock.
  EXPECT_EQ(uclient_lock(c.client), 0);
  EXPECT_EQ(uclient_unlock(c.client), 0);
  EXPECT_FALSE(uclient_sync(c.client));
  EXPECT_EQ(uclient_unlock(c.client), 0);
  EXPECT_TRUE(uclient_sync(c.client));
  EXPECT_EQ(uclient_unlock(c.client), 0);  // at 0 it stays 0
  EXPECT_TRUE(uclient_sync(c.client));
  EXPECT_EQ(d.stop(), 0);
}

// Daemon and client live inside the loop, so each signal meets a fresh daemon. The refused sync
// shows that the lock is still held when the signal is sent; the daemon must then exit with 0 and
// remove its socket all the same.
TEST_F(ControlSocket, StopWhileLockedEndsTheDaemon) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    Daemon d;
    ASSERT_TRUE(d.start(dir_.path, {"-C"}));
    Client c(d.socket);
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(uclient_sync(c.client));
    EXPECT_EQ(d.stop(signo), 0) << d.log_text();
    EXPECT_FALSE(exists(d.socket));
  }
}

TEST_F(ControlSocket, LockSyncAndLogSettings) {
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {"-d"}));
  Client c(d.socket);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(uclient_lock(c.client), 0);
  EXPECT_FALSE(uclient_sync(c.client));
  EXPECT_EQ(uclient_unlock(c.client), 0);
  EXPECT_TRUE(uclient_sync(c.client));

  struct log_config config;
  ASSERT_EQ(uclient_get_log(c.client, &config), 0);
  EXPECT_EQ(config.level, 1);
  EXPECT_EQ(config.modules, LOG_MODULES_ALL);

  // Level 2 shows every request the daemon executes.
  std::vector<u8> reply;
  ASSERT_TRUE(c.request(dump_mempools(), reply));
  EXPECT_FALSE(d.log_has("Executing control command Dump-Mempools"));
  // Only the level is changed in the settings just read, so the module mask goes back to the
  // daemon as it was.
  config.level = 2;
  ASSERT_EQ(uclient_set_log(c.client, &config), 0);
  struct log_config now;
  ASSERT_EQ(uclient_get_log(c.client, &now), 0);
  EXPECT_EQ(now.level, 2);
  ASSERT_TRUE(c.request(dump_mempools(), reply));
  EXPECT_TRUE(d.wait_log("Executing control command Dump-Mempools\n"));
  EXPECT_EQ(d.stop(), 0);
}

TEST_F(ControlSocket, UnprivilegedPeerIsRefusedWhatChangesState) {
  if (!root())
    GTEST_SKIP() << "needs root to run a client as another user";
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {}));

  // The body reports through its return value: each failed check has its own number, which the
  // comparison with 0 prints. A result of 5, for instance, means that the change of the log level
  // was not refused with EPERM.
  int rc = run_as(kNobody, kNobody, [&]() -> int {
    Client c(d.socket);
    if (!c.ok())
      return 1;
    if (uclient_lock(c.client) != -1 || errno != EPERM)
      return 2;
    if (uclient_unlock(c.client) != -1 || errno != EPERM)
      return 3;
    struct log_config config;
    if (uclient_get_log(c.client, &config) != 0)
      return 4;
    config.level = 5;
    if (uclient_set_log(c.client, &config) != -1 || errno != EPERM)
      return 5;
    // This also depends on the refused lock above: had it raised the count, the sync would not be
    // acknowledged.
    if (!uclient_sync(c.client))
      return 6;
    // Queries are served; requests that act are refused.
    std::vector<u8> reply;
    if (!c.request(dump_mempools(), reply) || be32_at(reply, 0) != PVND_MSG_MEMPOOLS)
      return 7;
    if (!c.request(get_mempool(kPacketPool), reply) || be32_at(reply, 0) != PVND_MSG_MEMPOOL)
      return 8;
    // The 152 bytes are the full Add-Device body (4 + 92 + 2 + 54, as a valid request has it), so
    // the answer has to come from the permission check and not from the size check.
    if (c.status_of(Msg(PVND_MSG_ADD_DEVICE).zeros(152).bytes) != EPERM)
      return 9;
    if (c.status_of(Msg(PVND_MSG_REMOVE_NODE).b32(1).bytes) != EPERM)
      return 10;
    if (c.status_of(Msg(PVND_MSG_INSTALL_URL).zeros(16).b32(0).bytes) != EPERM)
      return 11;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(d.log_has("Permission denied for control command Add-Device\n"));
  EXPECT_TRUE(d.log_has("Permission denied for control command Remove-Node\n"));
  EXPECT_TRUE(d.log_has("Permission denied for control command Install-URL\n"));

  // Nothing that the refused peer asked for happened.
  Client c(d.socket);
  // Read back by a client with the test's own rights. The refused peer asked for level 5, so a 0
  // here shows that the daemon kept its setting.
  struct log_config config;
  ASSERT_EQ(uclient_get_log(c.client, &config), 0);
  EXPECT_EQ(config.level, 0);
  EXPECT_TRUE(uclient_sync(c.client)) << "an unprivileged lock took effect";
  EXPECT_EQ(d.stop(), 0);
}

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(ControlSocket, RequestsOfTheWrongSizeOrWithoutHandler) {
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {}));
  Client c(d.socket);
  ASSERT_TRUE(c.ok());
  // EBADMSG stands for a wrong size or an unknown code, EPERM for a known code that is no request,
  // even from this peer, and ENOENT for a handler that ran and failed. Logged sizes include the
  // 8-byte header: 100 bytes of Add-Device body are logged as 108. The count 0xffffffff matters
  // because 12 + 0xffffffff wraps to 11 in 32 bits, which a careless check would find smaller than
  // the 15 bytes received.
  struct Case {
    const char *what;
    std::vector<u8> request;
    long status;
    std::string logged;  // the line the daemon logs, without its newline
  } cases[] = {
      {"empty", {}, EBADMSG, "Discarding short control command 0 bytes"},
      {"4 bytes", {0, 0, 0, 0}, EBADMSG, "Discarding short control command 4 bytes"},
      {"7 bytes", {0, 0, 0, 3, 0, 0, 0}, EBADMSG, "Discarding short control command 7 bytes"},
      {"code 107", Msg(107).bytes, EBADMSG, "Discarding unknown control command 8 bytes"},
      {"code 0xffffffff", Msg(0xffffffff).zeros(4).bytes, EBADMSG, "Discarding unknown control command 12 bytes"},
      {"Get-Mempool without its length", Msg(PVND_MSG_GET_MEMPOOL).bytes, EBADMSG,
       "Discarding short control command 8 bytes"},
      {"Get-Mempool name cut short", Msg(PVND_MSG_GET_MEMPOOL).b32(10).text("abc").bytes, EBADMSG,
       "Discarding short control command 15 bytes"},
      {"Get-Mempool count beyond any message", Msg(PVND_MSG_GET_MEMPOOL).b32(0xffffffff).text("abc").bytes,
       EBADMSG, "Discarding short control command 15 bytes"},
      {"Remove-Device short", Msg(PVND_MSG_REMOVE_DEVICE).zeros(3).bytes, EBADMSG,
       "Discarding short control command 11 bytes"},
      {"Add-Device short", Msg(PVND_MSG_ADD_DEVICE).zeros(100).bytes, EBADMSG,
       "Discarding short control command 108 bytes"},
      {"Status", Msg(PVND_MSG_STATUS).bytes, EPERM, "Permission denied for control command Status"},
      {"a reply", Msg(PVND_MSG_MEMPOOLS).b32(0).bytes, EPERM, "Permission denied for control command Mempools"},
      {"reply code 101", Msg(PVND_MSG_URL).b32(0).bytes, EPERM, "Permission denied for control command URL"},
      {"a notification", Msg(PVND_MSG_QUOTA_REACHED).zeros(16).bytes, EPERM,
       "Permission denied for control command Quota-Reached"},
      {"a packet event", Msg(PVND_MSG_INPUT).zeros(19).bytes, EPERM, "Permission denied for control command Input"},
      {"unknown pool", get_mempool("no-such-pool"), ENOENT,
       "Control command Get-Mempool failed: " + std::string(strerror(ENOENT))},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    // Two cases log the same line, "short control command 15 bytes", so finding it in the log is
    // not enough: the count has to rise by one for the case at hand.
    size_t before = d.log_count(k.logged + "\n");
    EXPECT_EQ(c.status_of(k.request), k.status);
    EXPECT_TRUE(d.wait_count(k.logged + "\n", before + 1)) << d.log_text();
  }
  EXPECT_EQ(d.stop(), 0);
}

TEST_F(ControlSocket, MemoryPoolQueries) {
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {}));
  Client c(d.socket);
  ASSERT_TRUE(c.ok());

  std::vector<u8> dump;
  ASSERT_TRUE(c.request(dump_mempools(), dump));
  ASSERT_GE(dump.size(), 12u);
  EXPECT_EQ(be32_at(dump, 0), PVND_MSG_MEMPOOLS);
  EXPECT_EQ(be32_at(dump, 4), 0u);
  u32 n = be32_at(dump, 8);
  // The exact size rules out padding and trailing bytes: 12 bytes up to the first record, then 80
  // for each pool.
  EXPECT_EQ(dump.size(), 12u + 80u * n);
  std::vector<std::string> names = pool_names(dump);
  EXPECT_NE(std::find(names.begin(), names.end(), kPacketPool), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), kGroupPool), names.end());

  // A name matches over its own length: the first pool it begins.
  struct Case {
    std::string asked, found;
  } cases[] = {
      {kGroupPool, kGroupPool},
      {"control.cpp:pvnd", kGroupPool},
      {kPacketPool, kPacketPool},
      {"", names.empty() ? "" : names[0]},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.asked);
    std::vector<u8> reply;
    ASSERT_TRUE(c.request(get_mempool(k.asked), reply));
    // A Mempool reply is the 8-byte header, one 80-byte record and a 32-bit count of sites at
    // offset 88, 92 bytes in all. Sites of 44 bytes each would follow, but this daemon runs
    // without tracking and has none.
    ASSERT_GE(reply.size(), 92u);
    EXPECT_EQ(be32_at(reply, 0), PVND_MSG_MEMPOOL);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reply[8])), k.found);
    EXPECT_EQ(be32_at(reply, 88), 0u) << "sites without tracking";
    EXPECT_EQ(reply.size(), 92u);
    // The same record as in the dump, in host byte order.
    auto at = std::find(names.begin(), names.end(), k.found) - names.begin();
    // The records are copied out because their place in a byte vector need not suit the struct's
    // alignment. Only object size and flags are compared, as usage figures may move between the
    // two requests.
    struct mempool_mib in_reply, in_dump;
    memcpy(&in_reply, &reply[8], sizeof in_reply);
    memcpy(&in_dump, &dump[12 + at * 80], sizeof in_dump);
    EXPECT_EQ(in_reply.memObjectSize, in_dump.memObjectSize);
    EXPECT_EQ(in_reply.memFlags, in_dump.memFlags);
  }
  EXPECT_EQ(d.stop(), 0);
}

TEST_F(ControlSocket, SharedPacketMemoryHasItsOwnBufferPool) {
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {"-d", "--buffer-size=4KiB", "--memory-size=1MiB"}));
  EXPECT_TRUE(d.wait_log("Packet buffer size is 4096 bytes with 1.00 MiB of shared memory"));
  Client c(d.socket);
  ASSERT_TRUE(c.ok());
  std::vector<u8> reply;
  ASSERT_TRUE(c.request(get_mempool("control.cpp:buffer"), reply));
  ASSERT_EQ(reply.size(), 92u);
  struct mempool_mib mib;
  memcpy(&mib, &reply[8], sizeof mib);
  EXPECT_EQ(mib.memObjectSize, 4096u);
  // 1 MiB of shared memory cut into 4 KiB buffers gives 1048576 / 4096 = 256 objects.
  EXPECT_EQ(mib.memTotalObjects, 256u);
  EXPECT_TRUE(mib.memFlags & MEMPOOL_F_SHARED);
  EXPECT_EQ(d.stop(), 0);
}

TEST_F(ControlSocket, TrackedPoolReportsItsAllocationSites) {
  Daemon d;
  // The environment variable turns on tracking for the daemon's pools; without it the site count
  // in the reply stays 0, as the test of the pool queries expects.
  ASSERT_TRUE(d.start(dir_.path, {}, {"MEMPOOL_TRACK=1"}));
  Client c(d.socket);
  ASSERT_TRUE(c.ok());
  // Three injected packets, each allocated from the pool and released again
  // when no flow takes it.
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(c.inject(Msg(PVND_MSG_INPUT).b32(1).zeros(12).b8(0).b8(PVND_ENCAP_ETHERNET).b8(0).zeros(20).bytes));
  // The daemon serves messages in order, so an acknowledged sync means that the three packets have
  // been dealt with. Asking for the counts earlier could find fewer than 3.
  ASSERT_TRUE(uclient_sync(c.client));

  std::vector<u8> reply;
  ASSERT_TRUE(c.request(get_mempool(kPacketPool), reply));
  ASSERT_GE(reply.size(), 92u);
  struct mempool_mib mib;
  memcpy(&mib, &reply[8], sizeof mib);
  EXPECT_TRUE(mib.memFlags & MEMPOOL_F_TRACK);
  u32 n = be32_at(reply, 88);
  ASSERT_EQ(reply.size(), 92u + 44u * n);
  bool found = false;
  for (u32 i = 0; i < n; i++) {
    struct mempool_site site;
    memcpy(&site, &reply[92 + 44 * i], sizeof site);
    // Compared as a substring, since the recorded file name may carry a directory. Equal counts of
    // allocations and releases show that no packet was kept.
    if (strstr(site.file, "notify.cpp")) {
      found = true;
      EXPECT_EQ(site.memAllocCount, 3u);
      EXPECT_EQ(site.memReleaseCount, 3u);
    }
  }
  EXPECT_TRUE(found) << "no allocation site of the injected packets";
  EXPECT_EQ(d.stop(), 0);
}

// ---------------------------------------------------------------------------
// Replies larger than the request buffer

// A datagram socket bound to an abstract name, for reading the datagrams of
// a reply one by one.
struct RawPeer {
  // Owned by the object and closed in its destructor, so a copy of the object would close it
  // twice.
  int fd;
  struct sockaddr_un server = {};
  explicit RawPeer(const std::string &path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un me = {};
    me.sun_family = AF_UNIX;
    // The first byte of the path stays zero, which makes the name abstract and leaves no file to
    // remove. The socket needs a name because the daemon has to address its replies to one. The
    // pid keeps test processes apart, but two of these objects in one process would want the same
    // name.
    int len = snprintf(me.sun_path + 1, sizeof me.sun_path - 1, "pvtest-ctl-raw-%d", getpid());
    // The exact length is passed because every byte within it belongs to an abstract name, zeros
    // included.
    bind(fd, reinterpret_cast<struct sockaddr *>(&me), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len));
    server.sun_family = AF_UNIX;
    snprintf(server.sun_path, sizeof server.sun_path, "%s", path.c_str());
  }
  ~RawPeer() { close(fd); }
  // Header and payload go out as one datagram, which a Unix socket takes whole or not at all. The
  // caller chooses the sequence number and finds it again in each fragment of the reply.
  bool send_request(u16 seq, const std::vector<u8> &payload) {
    std::vector<u8> d(sizeof(struct umsghdr) + payload.size());
    struct umsghdr h = {UMSG_TYPE_REQUEST, UMSG_REQ, seq};
    memcpy(d.data(), &h, sizeof h);
    memcpy(d.data() + sizeof h, payload.data(), payload.size());
    return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&server), sizeof server) ==
           static_cast<ssize_t>(d.size());
  }
  // Reads a single datagram and does not join fragments, which is what lets the test look at the
  // flags of each. It gives up after 5 seconds without one.
  bool recv(struct umsghdr &h, std::vector<u8> &payload) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
      return false;
    std::vector<u8> buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // The cast keeps the comparison signed. Against an unsigned size, the -1 of a failed recv
    // would turn into a huge number and pass as a full datagram.
    if (n < static_cast<ssize_t>(sizeof h))
      return false;
    memcpy(&h, buf.data(), sizeof h);
    payload.assign(buf.begin() + sizeof h, buf.begin() + n);
    return true;
  }
};

// The daemon state itself, in a child process, with one more pool whose
// sites make the Get-Mempool reply longer than a datagram.
constexpr u32 kSites = 100;
const std::string kSitesPool = "pvtest-sites";

// Returns only in the parent, with the child's pid or -1. The child serves until SIGTERM and tells
// its outcome by exit code: 2 when the state could not be made, 3 when an allocation failed, 0
// after a regular end.
pid_t serve_state_with_sites(const std::string &dir) {
  // Output still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  log_open((dir + "/child.log").c_str(), 0, LOG_MODULES_ALL, 0, log_file);
  struct pvnd_control *state = pvnd_control_new((dir + "/portvanesock").c_str(), 2048, 0, 0, 0);
  if (!state)
    _exit(2);
  struct mempool_config config = {};
  snprintf(config.name, sizeof config.name, "%s", kSitesPool.c_str());
  config.flags = MEMPOOL_F_TRACK;
  config.block_size = 16384;
  struct mempool *pool = mempool_new(32, &config, nullptr);
  // A site is a pair of file and line, so 100 different line numbers make 100 sites with one
  // allocation each. The objects are never released, and the test relies on that when it expects
  // release counts of 0.
  for (u32 line = 1; line <= kSites; line++)
    if (!mempool_alloc(pool, "sites.cpp", line))
      _exit(3);
  // The signal handler is given no state of its own. The pointer is set before the handler is
  // installed and cleared before the state is freed, so it does not refer to freed memory at any
  // point.
  pvnd_control_current = state;
  struct sigaction action = {};
  action.sa_handler = pvnd_signal_handler;
  sigaction(SIGTERM, &action, nullptr);
  pvnd_control_run(state);
  pvnd_control_current = nullptr;
  pvnd_control_free(state);
  _exit(0);
}

TEST_F(ControlSocket, ReplyLongerThanADatagramArrivesInFragments) {
  pid_t pid = serve_state_with_sites(dir_.path);
  ASSERT_GT(pid, 0);
  // The child's state appends its own pid to the socket name, so the pid from the fork gives the
  // path. The child binds it in its own time, hence the wait.
  std::string socket = dir_.path + "/portvanesock." + std::to_string(pid);
  ASSERT_TRUE(wait_until([&] { return is_socket(socket); }, 10000));
  // 92 + 44 * 100 = 4492 bytes: a first fragment of 4092 and a second of 400. With 90 sites the
  // reply would be 4052 bytes and fit into one datagram, which the assertion below catches when
  // compiling.
  const u32 size = 92 + 44 * kSites;
  static_assert(92 + 44 * kSites > UMSG_PAYLOAD_MAX);

  // Through the client library: reassembled, whole.
  {
    Client c(socket);
    ASSERT_TRUE(c.ok());
    std::vector<u8> reply;
    ASSERT_TRUE(c.request(get_mempool(kSitesPool), reply));
    ASSERT_EQ(reply.size(), size);
    EXPECT_EQ(be32_at(reply, 0), PVND_MSG_MEMPOOL);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&reply[8])), kSitesPool);
    ASSERT_EQ(be32_at(reply, 88), kSites);
    for (u32 i = 0; i < kSites; i++) {
      struct mempool_site site;
      memcpy(&site, &reply[92 + 44 * i], sizeof site);
      EXPECT_STREQ(site.file, "sites.cpp");
      EXPECT_EQ(site.line, i + 1);
      EXPECT_EQ(site.memAllocCount, 1u);
      EXPECT_EQ(site.memReleaseCount, 0u);
    }
    // The buffer grown for it serves the next small request as before.
    EXPECT_EQ(c.status_of(get_mempool("no-such-pool")), ENOENT);
  }

  // On the wire: a first datagram of 4092 bytes with MORE, then the rest.
  RawPeer raw(socket);
  ASSERT_TRUE(raw.send_request(77, get_mempool(kSitesPool)));
  struct umsghdr h;
  std::vector<u8> first, second;
  ASSERT_TRUE(raw.recv(h, first));
  EXPECT_EQ(h.seq, 77);
  EXPECT_EQ(h.flags, UMSG_ACK | UMSG_MORE);
  EXPECT_EQ(first.size(), UMSG_PAYLOAD_MAX);
  ASSERT_TRUE(raw.recv(h, second));
  EXPECT_EQ(h.seq, 77);
  EXPECT_EQ(h.flags, UMSG_ACK);
  EXPECT_EQ(second.size(), size - UMSG_PAYLOAD_MAX);

  kill(pid, SIGTERM);
  int status = 0;
  // Polled with WNOHANG so that a child that ignores the signal fails the test after 10 seconds
  // and does not block it for good.
  ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000));
  EXPECT_EQ(exit_code(status), 0);
}

// The handler contract, called directly: a reply that does not fit asks for
// its size and leaves the request as it was; a failure leaves only Status.
TEST_F(ControlSocket, HandlerResultsBecomeReplies) {
  struct pvnd_control *state = pvnd_control_new((dir_.path + "/portvanesock").c_str(), 2048, 0, 0, 0);
  ASSERT_NE(state, nullptr);
  std::vector<u8> request = dump_mempools();
  // Counted in this process, where the state was just created, and after its creation, so that the
  // state's own pools are among them.
  u32 pools = 0;
  for (struct mempool *p = mempool_first(); p; p = mempool_next(p))
    pools++;
  const u32 needed = 12 + 80 * pools;

  // The filler byte makes any stray write visible when the whole buffer is compared with its copy.
  std::vector<u8> buffer(needed + 64, 0xa5);
  memcpy(buffer.data(), request.data(), request.size());
  std::vector<u8> before = buffer;
  auto *msg = reinterpret_cast<struct portvaned_msg *>(buffer.data());
  // With one byte too few the handler returns the size it needs and writes nothing, so a caller
  // can enlarge the buffer and pass the same request again. The next call does so with a capacity
  // of exactly that size.
  EXPECT_EQ(pvnd_ctl_handle_request(state, msg, static_cast<u32>(request.size()), needed - 1, 1), needed);
  EXPECT_EQ(buffer, before) << "the request changed although the reply did not fit";
  EXPECT_EQ(pvnd_ctl_handle_request(state, msg, static_cast<u32>(request.size()), needed, 1), needed);
  EXPECT_EQ(be32_at(buffer, 0), PVND_MSG_MEMPOOLS);
  EXPECT_EQ(be32_at(buffer, 8), pools);

  // A capacity below a Status reply asks for one.
  EXPECT_EQ(pvnd_ctl_handle_request(state, msg, 4, 4, 1), 8u);

  // A failure leaves an 8-byte Status with the errno, whatever was there.
  std::vector<u8> unknown = get_mempool("no-such-pool");
  // Refilled because the buffer still holds the Mempools reply; both words of the Status then have
  // to be written by this call.
  std::fill(buffer.begin(), buffer.end(), 0xa5);
  memcpy(buffer.data(), unknown.data(), unknown.size());
  EXPECT_EQ(pvnd_ctl_handle_request(state, msg, static_cast<u32>(unknown.size()), static_cast<u32>(buffer.size()), 0),
            8u);
  EXPECT_EQ(be32_at(buffer, 0), PVND_MSG_STATUS);
  EXPECT_EQ(be32_at(buffer, 4), static_cast<u32>(ENOENT));
  pvnd_control_free(state);
}

}  // namespace

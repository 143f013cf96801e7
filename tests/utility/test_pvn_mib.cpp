// pvn's status commands of radios, BSSs and stations from the outside: the
// requests that show <dev> phy, show <node> mac and show <node> flow <id> mac
// send to a fake daemon (a forked child running the real IPC server that
// answers from a queue of fixture records), the status they print, how they
// treat refused requests, and the error they end with against the real
// daemon.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ipc/uclient.h"
#include "ipc/userver.h"
#include "daemon/catalogue/ctlmsg.h"
#include "tests/common/stdout_capture.h"
#include "utility/mib_print.h"
#include "wlan/lmac_mib.h"
#include "tests/common/ctl_bytes.h"
#include "tests/common/fake_daemon.h"
#include "tests/common/run_program.h"

namespace {

// Runs the real pvn binary against a child process that answers from scripted replies, then
// compares exit status, both output streams and the requests the child wrote to a file. Each
// fixture test forks its own child, queues replies over the child's control socket, runs pvn to
// its end and then reads the file back. The expected text is mostly made here, by giving the same
// records to pvn_print_mib, so those cases check which records pvn shows, while the literal
// strings in PrintedFixtures check the layout. The reply queue and the request file outlive a
// single pvn run, so a case must use up its replies and call requests() before the next one. The
// last test starts portvaned instead and expects only errors.
const std::string kPvn = PV_BINARY_DIR "/utility/pvn";
const std::string kDaemon = PV_BINARY_DIR "/daemon/portvaned";

using Bytes = std::vector<u8>;

// pvn with the given run directory, to its end.
Outcome pvn(const std::string &rundir, const std::vector<std::string> &args) {
  int po[2], pe[2];
  // Close-on-exec keeps stray pipe ends out of the spawned program; a write end left open there
  // would hold back the end of file on the read side.
  if (pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
    return Outcome();
  pid_t pid = spawn_with(kPvn, args, environment(rundir), -1, po[1], pe[1]);
  // The parent's write ends must go before collect reads: a pipe reports end of file only when
  // every write end is closed.
  close(po[1]);
  close(pe[1]);
  if (pid < 0) {
    close(po[0]);
    close(pe[0]);
    return Outcome();
  }
  return collect(pid, po[0], pe[0]);
}

// ---- The fake daemon ----

// Every request is recorded as its length and bytes; replies come from the
// queue, a plain status once it is empty.
struct FakeState {
  std::deque<Bytes> queue;
  struct userver *server;
  int record_fd;
};

// Serves both sides of the test on one socket. A request that fake_queue_piece takes as part of a
// queued reply returns 0 and is not recorded, so the file holds only what pvn sent. The buffer
// carries the request in and the reply out.
u32 fake_request(void *user, void *buffer, u32 length, u32 capacity, int) {
  auto *st = static_cast<FakeState *>(user);
  auto *b = static_cast<u8 *>(buffer);
  if (fake_queue_piece(st->queue, b, length))
    return 0;
  static const Bytes ok = Msg(PVND_MSG_STATUS);
  const Bytes &reply = st->queue.empty() ? ok : st->queue.front();
  const auto size = static_cast<u32>(reply.size());
  // A reply that does not fit returns its size before anything is recorded or popped, so a repeat
  // with more room meets the same reply and is recorded once.
  if (size > capacity)
    return size;
  // The record is written before the reply is copied, because the copy overwrites the request in
  // the same buffer. It also means that a request is in the file before its sender can see the
  // answer. The length goes first as four bytes in host order, the form that requests() reads.
  if (write(st->record_fd, &length, sizeof length) != sizeof length || write(st->record_fd, b, length) != length)
    _exit(3);
  memcpy(b, reply.data(), size);
  // The pop comes after the copy because reply refers to the front element. With an empty queue
  // the plain status was sent and there is nothing to pop.
  if (!st->queue.empty())
    st->queue.pop_front();
  return size;
}

struct Request {
  Bytes bytes;
  // Reads a big-endian word: bytes 00 00 00 02 give 2. A request too short to hold the word gives
  // ~0u, so a truncated request shows up as a mismatch in the comparison rather than as a read
  // past the end.
  u32 word(size_t offset) const {
    if (bytes.size() < offset + 4)
      return ~0u;
    return static_cast<u32>(bytes[offset] << 24 | bytes[offset + 1] << 16 | bytes[offset + 2] << 8 | bytes[offset + 3]);
  }
};

struct FakeDaemon {
  std::string records;
  pid_t pid = -1;
  struct uclient *control = nullptr;

  // Returns true once the child's socket is bound and the test has its own connection to it. The
  // child's socket name ends in its pid, so the parent can build the path only after the fork.
  bool start(const std::string &rundir) {
    records = rundir + "/records";
    const std::string base = rundir + "/portvanesock";
    // Flushing before the fork keeps buffered output from being written twice, once by each
    // process.
    fflush(nullptr);
    pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0) {
      // The kernel ends the child if the test process dies before the destructor can do it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      static FakeState st;
      st.record_fd = open(records.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      static const struct userver_ops ops = {fake_request, nullptr, nullptr, nullptr};
      fake_serve(base, &ops, &st, &st.server, st.record_fd >= 0);
    }
    const std::string path = base + "." + std::to_string(pid);
    // Parent and child run at the same time, so connecting has to wait until the child has bound
    // its socket.
    if (!wait_until([&] { return unix_bound(path); }, 5000))
      return false;
    control = uclient_create(path.c_str());
    return control != nullptr;
  }
  ~FakeDaemon() {
    uclient_delete(control);
    // The pid is still -1 when start was never called or the fork failed, and then there is no
    // process to end.
    if (pid > 0)
      end_process(pid, 5000);
  }
  // Sends each reply to the child in pieces, each piece wrapped in a request of its own, and stops
  // at the first that fails. This must finish before pvn starts, or pvn would get the plain status
  // of an empty queue.
  bool queue(const std::vector<Bytes> &replies) {
    for (const Bytes &msg : replies) {
      auto command = [&](u32 code, const u8 *piece, size_t n) {
        Bytes m = Msg(code).raw(piece, n);
        const void *reply = nullptr;
        return uclient_request(control, m.data(), static_cast<u32>(m.size()), &reply) >= 0;
      };
      if (!fake_queue_in_pieces(msg, command))
        return false;
    }
    return true;
  }
  // The requests recorded so far, which are then forgotten.
  std::vector<Request> requests() {
    std::vector<Request> out;
    if (FILE *f = fopen(records.c_str(), "rb")) {
      u32 length;
      while (fread(&length, sizeof length, 1, f) == 1) {
        Request r{Bytes(length)};
        // fread returns 1 here only for a complete body. A zero length skips the call, since
        // reading an item of size 0 returns 0 and would look like a cut-off record.
        if (length && fread(r.bytes.data(), length, 1, f) != 1)
          break;
        out.push_back(std::move(r));
      }
      fclose(f);
    }
    // The child keeps the file open with O_APPEND, so after the truncation its next write lands at
    // offset 0. Without that flag it would continue at its old offset and leave a gap of zero
    // bytes.
    if (truncate(records.c_str(), 0) < 0)
      ADD_FAILURE() << "cannot truncate " << records;
    return out;
  }
};

// ---- Fixture records ----

template <typename T>
Bytes record_reply(u32 code, const T &record) {
  return Msg(code).rec(record);
}
Bytes status_reply(u32 error) { return Msg(PVND_MSG_STATUS, error); }

// The same twelve bytes as kFid, in the text form given on the command line with a dash after the
// sixth byte. The two must change together.
constexpr const char FID_TEXT[] = "020000000001-0abbccddeeff";
const u8 kFid[12] = {0x02, 0, 0, 0, 0, 0x01, 0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// The address has to be non-zero, because pvn treats a record with an all-zero address as absent.
// Copying four bytes of the country takes the terminating NUL along.
struct dot11_phy_mib radio_phy() {
  struct dot11_phy_mib phy = {};
  const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x07};
  memcpy(phy.mac, mac, 6);
  strcpy(phy.manufacturer, "maker");
  strcpy(phy.chipset, "drv");
  memcpy(phy.country, "US ", 4);
  phy.channel = 6;
  phy.ht_primary_channel = 6;
  // The power is in hundredths of a dBm: -150 is expected as "-1.50 dBm".
  phy.tx_power.set(-150);
  phy.edca[DOT11_AC_VI].aifsn.set(2);
  phy.edca[DOT11_AC_VI].cw_min.set(7);
  phy.edca[DOT11_AC_VI].cw_max.set(15);
  phy.edca[DOT11_AC_VI].txop_limit.set(94);
  return phy;
}

struct dot11_lmac_mib radio_lmac() {
  struct dot11_lmac_mib lmac = {};
  const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x07};
  memcpy(lmac.bssid, mac, 6);
  memcpy(lmac.country, "US ", 4);
  // The top bit marks a basic rate and the low seven bits count units of 500 kb/s: 0x82 is 2
  // units, expected as "1.0(B)".
  lmac.rates[0] = 0x82;
  lmac.num_rates = 1;
  lmac_set(&lmac, LMAC_HT, 1);
  lmac_set(&lmac, LMAC_QOS, 1);
  lmac.associated.set(1);
  // More than 32 bits can hold (4294967295), so a counter cut to 32 bits on its way to the output
  // would not print as 6000000000.
  lmac.rx_octets.set(6000000000ull);
  return lmac;
}

struct dot11_hmac_mib service_hmac() {
  struct dot11_hmac_mib hmac = {};
  const u8 bssid[6] = {0x02, 0, 0, 0, 0, 0x09};
  memcpy(hmac.bssid, bssid, 6);
  hmac.frag_threshold.set(2346);
  hmac.tx_mpdu_limit.set(2304);
  hmac.flags = DOT11_HMAC_RSN;
  hmac.group_cipher.set(0x04AC0F00);
  hmac.ciphers.ccmp_replays.set(3);
  hmac.associated.set(4);
  return hmac;
}

struct dot11_lsta_mib station_lsta() {
  struct dot11_lsta_mib lsta = {};
  const u8 sta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const u8 bssid[6] = {0x02, 0, 0, 0, 0, 0x07};
  memcpy(lsta.sta, sta, 6);
  memcpy(lsta.bssid, bssid, 6);
  lsta.rates[0] = 0x0b;
  lsta.num_rates = 1;
  lsta.aid.set(1);
  lsta.rx_rate.set(54000000);
  return lsta;
}

struct dot11_hsta_mib station_hsta() {
  struct dot11_hsta_mib hsta = {};
  const u8 sta[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const u8 bssid[6] = {0x02, 0, 0, 0, 0, 0x09};
  memcpy(hsta.sta, sta, 6);
  memcpy(hsta.bssid, bssid, 6);
  // Only the protected flag is set, and PrintedFixtures expects "RSNA: Disabled" together with a
  // selected cipher.
  hsta.flags = DOT11_HSTA_PROTECTED;
  // PrintedFixtures expects this value to print as CCMP; its bytes are the suite selector
  // 00-0F-AC:4 in reverse order.
  hsta.pairwise_cipher.set(0x04AC0F00);
  return hsta;
}

// The Get-Node reply: a list of one node record.
Bytes node_reply(u32 index) {
  struct pvnd_node_mib n = {};
  n.index.set(index);
  // The count word is followed by four zero bytes before the first record. Apart from the index,
  // the record is all zero.
  return Msg(PVND_MSG_NODES).u32_(1).zeros(4).rec(n);
}

// ---- Against the fake daemon ----

class PvnMibFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_TRUE(fake_.start(dir_.path));
  }
  // Give exactly as many replies as pvn will send requests. One left over would answer the first
  // request of the next run, and one too few is made up by a plain status.
  Outcome run(const std::vector<std::string> &args, const std::vector<Bytes> &replies) {
    EXPECT_TRUE(fake_.queue(replies));
    return pvn(dir_.path, args);
  }
  TempDir dir_;
  // Declared after dir_ so that it is destroyed first: the child ends before the directory with
  // its socket and request file goes.
  FakeDaemon fake_;
};

// A request: its code, the object word after the header, and for the
// station requests the flow id after that.
struct Sent {
  u32 code;
  u32 object;
  bool operator==(const Sent &) const = default;
};
std::vector<Sent> sent(const std::vector<Request> &requests) {
  std::vector<Sent> out;
  // The word at offset 4 is left out of the comparison; a request with fewer than 12 bytes gives
  // ~0u as its object.
  for (const Request &r : requests)
    out.push_back({r.word(0), r.word(8)});
  return out;
}
std::ostream &operator<<(std::ostream &os, const Sent &s) { return os << "{" << s.code << ", " << s.object << "}"; }

// Replies and expected requests pair up in order. A device number carries the PVND_OBJECT_DEVICE
// bit in the object word, a node number goes as it is. For show node mac, a refused PHY, LMAC or
// HMAC request only leaves out its block and the exit status stays 0. For a flow, the high-MAC
// request follows only when the low-MAC one is refused.
TEST_F(PvnMibFake, StatusCommands) {
  const struct dot11_phy_mib phy = radio_phy();
  const struct dot11_lmac_mib lmac = radio_lmac();
  const struct dot11_hmac_mib hmac = service_hmac();
  const struct dot11_lsta_mib lsta = station_lsta();
  const struct dot11_hsta_mib hsta = station_hsta();
  const struct dot11_hmac_mib no_hmac = {};  // a record that the daemon left empty
  const u32 dev = PVND_OBJECT_DEVICE;
  const std::string F = FID_TEXT;
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<Bytes> replies;
    std::string out;
    std::vector<Sent> requests;
  } cases[] = {
      {"radio device",
       {"show", "dev3", "phy"},
       {record_reply(PVND_MSG_PHY, phy), record_reply(PVND_MSG_LMAC, lmac)},
       printed([&] { pvn_print_mib(&phy, &lmac, nullptr, nullptr, nullptr); }),
       {{PVND_MSG_GET_PHY, 3 | dev}, {PVND_MSG_GET_LMAC, 3 | dev}}},
      {"radio node",
       {"show", "node2", "mac"},
       {node_reply(2), record_reply(PVND_MSG_PHY, phy),
        record_reply(PVND_MSG_LMAC, lmac), status_reply(EOPNOTSUPP)},
       printed([&] { pvn_print_mib(&phy, &lmac, nullptr, nullptr, nullptr); }),
       {{PVND_MSG_GET_NODE, 2}, {PVND_MSG_GET_PHY, 2}, {PVND_MSG_GET_LMAC, 2}, {PVND_MSG_GET_HMAC, 2}}},
      // Get-PHY and Get-LMAC fail for a service node; its HMAC is shown.
      {"service node",
       {"show", "node4", "mac"},
       {node_reply(4), status_reply(EOPNOTSUPP), status_reply(ENOENT),
        record_reply(PVND_MSG_HMAC, hmac)},
       printed([&] { pvn_print_mib(nullptr, nullptr, &hmac, nullptr, nullptr); }),
       {{PVND_MSG_GET_NODE, 4}, {PVND_MSG_GET_PHY, 4}, {PVND_MSG_GET_LMAC, 4}, {PVND_MSG_GET_HMAC, 4}}},
      // A record whose address is all zero counts as absent.
      {"empty records",
       {"show", "node4", "mac"},
       {node_reply(4), status_reply(EOPNOTSUPP), status_reply(EOPNOTSUPP),
        record_reply(PVND_MSG_HMAC, no_hmac)},
       printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, nullptr, nullptr); }),
       {{PVND_MSG_GET_NODE, 4}, {PVND_MSG_GET_PHY, 4}, {PVND_MSG_GET_LMAC, 4}, {PVND_MSG_GET_HMAC, 4}}},
      {"low-MAC station",
       {"show", "node2", "flow", F, "mac"},
       {record_reply(PVND_MSG_LSTA, lsta)},
       printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, &lsta, nullptr); }),
       {{PVND_MSG_GET_LSTA, 2}}},
      {"high-MAC station",
       {"show", "node4", "flow", F, "mac"},
       {status_reply(EOPNOTSUPP), record_reply(PVND_MSG_HSTA, hsta)},
       printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, nullptr, &hsta); }),
       {{PVND_MSG_GET_LSTA, 4}, {PVND_MSG_GET_HSTA, 4}}},
  };
  for (const auto &c : cases) {
    Outcome r = run(c.args, c.replies);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    const std::vector<Request> requests = fake_.requests();
    EXPECT_EQ(sent(requests), c.requests) << c.name;
    for (const Request &q : requests) {
      if (q.word(0) == PVND_MSG_GET_LSTA || q.word(0) == PVND_MSG_GET_HSTA) {
        // The flow id starts right after the object word at bytes 8 to 11, so it fills bytes 12 to
        // 23 and needs a length of 24. The size is tested first to keep memcmp inside the request.
        EXPECT_TRUE(q.bytes.size() >= 24 && memcmp(q.bytes.data() + 12, kFid, 12) == 0) << c.name;
      }
    }
  }
}

// The output of the fixtures holds what the operator looks for.
TEST_F(PvnMibFake, PrintedFixtures) {
  const std::string F = FID_TEXT;
  Outcome radio = run({"show", "dev3", "phy"},
                      {record_reply(PVND_MSG_PHY, radio_phy()), record_reply(PVND_MSG_LMAC, radio_lmac())});
  EXPECT_NE(radio.out.find("     Supported Rates: 1.0(B) \n"), std::string::npos) << radio.out;
  EXPECT_NE(radio.out.find("Transmit Power Level: -1.50 dBm\n"), std::string::npos) << radio.out;
  EXPECT_NE(radio.out.find("       Tx EDCA AC_VI: AIFSN 2 CW 7-15 burst 94\n"), std::string::npos) << radio.out;
  EXPECT_NE(radio.out.find("           Rx Octets: 6000000000\n"), std::string::npos) << radio.out;
  // Called only to empty the request file; this test does not look at the requests.
  fake_.requests();

  // The regulatory powers are signed dBm, like the transmit power.
  struct dot11_lmac_mib regulatory = radio_lmac();
  // radio_lmac leaves this flag off, so the record for the channel lines sets it.
  lmac_set(&regulatory, LMAC_MULTI_DOMAIN, 1);
  const struct {
    s8 power;
    const char *line;
  } powers[] = {
      {-5, "Channels @ -5.00 dBm: 1 \n"},
      {-128, "Channels @ -128.00 dBm: 2 \n"},
      {127, "Channels @ 127.00 dBm: 3 \n"},
      {0, "Channels @ 0.00 dBm: 4 \n"},
  };
  // Entry i holds channel i + 1 and its own power, which makes each expected line distinct. The
  // power is stored as an unsigned byte: -5 becomes 251 and -128 becomes 128, so the lines match
  // only if pvn reads the byte back as signed.
  for (size_t i = 0; i < sizeof powers / sizeof powers[0]; i++)
    regulatory.channels[i] = {static_cast<u8>(i + 1), 1, static_cast<u8>(powers[i].power)};
  Outcome channels = run({"show", "dev3", "phy"},
                         {record_reply(PVND_MSG_PHY, radio_phy()), record_reply(PVND_MSG_LMAC, regulatory)});
  EXPECT_EQ(channels.status, 0) << channels.err;
  for (const auto &p : powers)
    EXPECT_NE(channels.out.find(p.line), std::string::npos) << static_cast<int>(p.power) << "\n" << channels.out;
  fake_.requests();

  Outcome flow = run({"show", "node4", "flow", F, "mac"}, {status_reply(ENOENT), record_reply(PVND_MSG_HSTA, station_hsta())});
  EXPECT_NE(flow.out.find("                RSNA: Disabled\n"), std::string::npos) << flow.out;
  EXPECT_NE(flow.out.find("     Selected Cipher: CCMP\n"), std::string::npos) << flow.out;
  EXPECT_NE(flow.out.find("      AP MAC Address: 02:00:00:00:00:09\n"), std::string::npos) << flow.out;
}

// A failed request ends the command with its error text and exit 1, and
// nothing printed.
TEST_F(PvnMibFake, Failures) {
  const std::string F = FID_TEXT;
  // In the second case the PHY record arrives and the LMAC request fails, yet the output must be
  // empty: pvn may print nothing until both have succeeded. That is stricter than show node mac,
  // where the same refusal is tolerated.
  const struct {
    std::vector<std::string> args;
    std::vector<Bytes> replies;
    std::string err;
  } cases[] = {
      {{"show", "dev3", "phy"}, {status_reply(ENODEV)}, "No such device\n"},
      {{"show", "dev3", "phy"}, {record_reply(PVND_MSG_PHY, radio_phy()), status_reply(EOPNOTSUPP)},
       "Operation not supported\n"},
      {{"show", "node9", "mac"}, {status_reply(ENOENT)}, "No such file or directory\n"},
      // Both station requests fail: the second one's error.
      {{"show", "node2", "flow", F, "mac"}, {status_reply(ENOENT), status_reply(EOPNOTSUPP)},
       "Operation not supported\n"},
  };
  for (const auto &c : cases) {
    Outcome r = run(c.args, c.replies);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    fake_.requests();
  }
}

// info needs no daemon; the loopback interface is no radio for any back end.
TEST(PvnMib, InfoOfAnInterfaceThatIsNoRadio) {
  TempDir dir;
  Outcome r = pvn(dir.path, {"info", "lo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Operation not supported\n");
}

// ---- Against the real daemon ----

struct Daemon {
  pid_t pid = -1;
  std::string socket;
  bool start(const std::string &rundir) {
    pid = spawn_with(kDaemon, {}, environment(rundir), -1, -1, -1);
    if (pid < 0)
      return false;
    // The name is built from the pid of the spawned process, so portvaned has to bind its socket
    // under that same pid.
    socket = rundir + "/portvanesock." + std::to_string(pid);
    return wait_until([&] { return unix_bound(socket); }, 5000);
  }
  ~Daemon() {
    if (pid > 0)
      end_process(pid, 10000);
  }
};

// pvn passes the daemon's refusals on as their errno texts.
TEST(PvnMib, RealDaemonRefuses) {
  TempDir dir;
  Daemon daemon;
  if (!daemon.start(dir.path))
    GTEST_FAIL() << "portvaned does not serve its control socket";
  // An interface that exists on the host, so the refusal comes from the daemon not having it as a
  // device and not from a bad index.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const std::string F = FID_TEXT;
  // Nothing of these exists in a fresh daemon: the device is not one of its
  // devices, the node and the flow are not there.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"show", "dev" + std::to_string(lo), "phy"}, "No such file or directory\n"},
      {{"show", "node1", "mac"}, "No such file or directory\n"},
      {{"show", "node1", "flow", F, "mac"}, "No such file or directory\n"},
  };
  for (const auto &c : cases) {
    Outcome r = pvn(dir.path, c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }
}

}  // namespace

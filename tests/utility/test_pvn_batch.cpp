// pvn batch files against a running portvaned, used as an operator would:
// only the pvn program talks to the daemon. A batch builds policer and
// shaper nodes with flows; show and dump print them; tune changes their
// limits; remove takes them away; a bad or failing line stops the batch
// and leaves the daemon unlocked; a dry run sends nothing; configure and
// commit nest around batches. Devices and sockets get the same treatment
// once the daemon creates UDP/IP devices.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/catalogue/ctlmsg.h"
#include "ipc/ipcsock.h"
#include "tests/common/ctl_bytes.h"
#include "tests/common/run_program.h"
#include "tests/common/stdout_capture.h"

namespace {

const std::string kPvn = PV_BINARY_DIR "/utility/pvn";
const std::string kDaemon = PV_BINARY_DIR "/daemon/portvaned";

// Start program with standard input from /dev/null, standard output and
// error to the two descriptors (or /dev/null for -1).
pid_t spawn(const std::string &program, const std::vector<std::string> &args, const std::string &rundir, int out,
            int err) {
  return spawn_with(program, args, environment(rundir), -1, out, err);
}

// Run pvn to its end, at most 30 seconds.
Outcome run_pvn(const std::string &rundir, const std::vector<std::string> &args) {
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
    return Outcome();
  pid_t pid = spawn(kPvn, args, rundir, po[1], pe[1]);
  close(po[1]);
  close(pe[1]);
  return collect(pid, po[0], pe[0]);
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

const std::regex kFlowId("[0-9a-f]{12}-[0-9a-f]{12}");

// One daemon with its own run directory; pvn reaches it by its PID.
class PvnBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_FALSE(files_.path.empty());
    log_ = files_.path + "/portvaned.log";
    int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    daemon_ = spawn(kDaemon, {}, dir_.path, log, log);
    close(log);
    ASSERT_GT(daemon_, 0);
    const std::string socket = dir_.path + "/portvanesock." + std::to_string(daemon_);
    ASSERT_TRUE(wait_until([&] { return unix_bound(socket); }, 5000)) << "portvaned does not serve " << socket;
    pid_ = std::to_string(daemon_);
  }
  void TearDown() override {
    if (daemon_ <= 0)
      return;
    int status = end_process(daemon_, 10000);
    // The daemon lived through every command and shut down by itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log();
  }

  std::string daemon_log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // One command line.
  Outcome pvn(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"-p", pid_};
    all.insert(all.end(), args.begin(), args.end());
    return run_pvn(dir_.path, all);
  }

  // A batch file of the given text, run with the given options.
  Outcome batch(const std::string &text, const std::vector<std::string> &options = {}) {
    const std::string path = file(text);
    std::vector<std::string> args = options;
    args.push_back("--file");
    args.push_back(path);
    return pvn(args);
  }

  std::string file(const std::string &text) {
    const std::string path = files_.path + "/batch" + std::to_string(++files_made_);
    std::ofstream(path) << text;
    return path;
  }

  // The daemon answers sync requests: nobody holds its lock.
  bool unlocked() { return pvn({"check"}).status == 0; }

  TempDir dir_, files_;
  std::string log_;
  pid_t daemon_ = -1;
  std::string pid_;
  int files_made_ = 0;
};

// The node and flow names that a batch of adds printed, in order.
struct Added {
  std::vector<std::string> nodes, flows;
};

Added added(const std::string &out) {
  Added a;
  for (const std::string &line : lines_of(out)) {
    if (std::regex_match(line, std::regex("node[0-9]+")))
      a.nodes.push_back(line);
    else if (std::regex_match(line, kFlowId))
      a.flows.push_back(line);
  }
  return a;
}

const char kAddBatch[] =
    "# two nodes, one flow on each\n"
    "add policer\n"
    "\n"
    "   add shaper   \n"
    "add flow bssid 02:00:00:00:00:01 sta 02:00:00:00:10:01 node1\n"
    "add flow bssid 02:00:00:00:00:01 sta 02:00:00:00:10:02 node2\n";

TEST_F(PvnBatch, AddShowTuneAndRemoveNodesAndFlows) {
  Outcome add = batch(kAddBatch);
  ASSERT_EQ(add.status, 0) << add;
  EXPECT_EQ(add.err, "");
  Added a = added(add.out);
  ASSERT_EQ(a.nodes, (std::vector<std::string>{"node1", "node2"})) << add;
  ASSERT_EQ(a.flows.size(), 2u) << add;
  EXPECT_EQ(lines_of(add.out).size(), 4u) << add;  // one line per add, nothing else
  const std::string &policer = a.nodes[0], &shaper = a.nodes[1];
  const std::string &f1 = a.flows[0], &f2 = a.flows[1];
  EXPECT_NE(f1, f2);
  EXPECT_TRUE(unlocked());

  // show and dump, in a batch and as single commands.
  Outcome show = batch("show " + policer + "\nshow " + shaper + "\nshow flow " + f1 + "\nshow flow " + f2 + "\n");
  ASSERT_EQ(show.status, 0) << show;
  EXPECT_EQ(show.out.find(policer + "       Type: Policer\n"), 0u) << show;
  EXPECT_TRUE(contains(show.out, shaper + "       Type: Shaper\n")) << show;
  EXPECT_TRUE(contains(show.out, f1 + "  BSSID: ")) << show;
  EXPECT_TRUE(contains(show.out, "MAC: 02:00:00:00:10:01\n")) << show;
  EXPECT_TRUE(contains(show.out, f2 + "  BSSID: ")) << show;
  EXPECT_TRUE(contains(show.out, "MAC: 02:00:00:00:10:02\n")) << show;
  EXPECT_TRUE(contains(show.out, "            [0] Encap: Ethernet\n                Rx bytes: 0 (0 B)  Rx packets: 0\n"))
      << show;

  Outcome dump = batch("dump nodes\ndump flows\n");
  ASSERT_EQ(dump.status, 0) << dump;
  for (const std::string &name : {policer, shaper, f1, f2})
    EXPECT_TRUE(contains(dump.out, "\n" + name + " ") || dump.out.rfind(name + " ", 0) == 0) << name << "\n" << dump;
  EXPECT_TRUE(contains(dump.out, "Type: Policer")) << dump;
  EXPECT_TRUE(contains(dump.out, "Type: Shaper")) << dump;
  // Each record is followed by an empty line.
  EXPECT_EQ(dump.out.size() >= 2 ? dump.out.substr(dump.out.size() - 2) : "", "\n\n");
  for (const auto &args : std::vector<std::vector<std::string>>{{"dump", "nodes"}, {"dump", "flows"}}) {
    Outcome single = pvn(args);
    EXPECT_EQ(single.status, 0) << single;
    EXPECT_TRUE(contains(dump.out, single.out)) << single;
  }

  // Fresh flows have no limits.
  Outcome fresh = pvn({"show", policer, "flow", f1, "limits"});
  EXPECT_EQ(fresh.status, 0) << fresh;
  EXPECT_EQ(fresh.out, "Input unlimited\nOutput unlimited\n");

  // tune changes what show prints.
  Outcome tune = batch("tune " + policer + " flow " + f1 + " limit in rate 1.5 Mbps\n" +
                       "tune " + policer + " flow " + f1 + " limit in burst 64 kiB\n" +
                       "tune " + policer + " flow " + f1 + " limit out volume 10 MB\n" +
                       "tune " + shaper + " flow " + f2 + " limit out rate 2000 kbps\n" +
                       "tune flow " + f1 + " resequence y\n" +
                       "tune flow " + f2 + " isolation 1\n" +
                       "show " + policer + " flow " + f1 + " limits\n" +
                       "show " + shaper + " flow " + f2 + " limits\n");
  ASSERT_EQ(tune.status, 0) << tune;
  EXPECT_EQ(tune.out,
            "Input 1.50 Mbps burst 64.0 KiB \nOutput volume 9.53 MiB \n"
            "Input unlimited\nOutput 2.00 Mbps \n");
  Outcome after = pvn({"show", policer, "flow", f1, "limits"});
  EXPECT_EQ(after.out, "Input 1.50 Mbps burst 64.0 KiB \nOutput volume 9.53 MiB \n") << after;
  Outcome lifted = batch("tune " + policer + " flow " + f1 + " limit in rate none\n" +
                         "tune " + policer + " flow " + f1 + " limit out volume none\n" +
                         "show " + policer + " flow " + f1 + " limits\n");
  EXPECT_EQ(lifted.status, 0) << lifted;
  EXPECT_EQ(lifted.out, "Input unlimited\nOutput unlimited\n");
  // The limits of one node's flow are not reached through another node.
  Outcome wrong = pvn({"show", policer, "flow", f2, "limits"});
  EXPECT_EQ(wrong.status, 1) << wrong;
  EXPECT_EQ(wrong.out, "");

  // remove takes everything away; show fails afterwards.
  Outcome remove = batch("remove flow " + f1 + "\nremove flow " + f2 + "\nremove " + policer + "\nremove " + shaper + "\n");
  ASSERT_EQ(remove.status, 0) << remove;
  EXPECT_EQ(remove.out, "");
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"show", policer}, {"show", shaper}, {"show", "flow", f1}, {"show", "flow", f2}}) {
    Outcome gone = pvn(args);
    EXPECT_EQ(gone.status, 1) << args.back() << "\n" << gone;
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, std::string(strerror(ENOENT)) + "\n") << args.back();
  }
  for (const auto &args : std::vector<std::vector<std::string>>{{"dump", "nodes"}, {"dump", "flows"}}) {
    Outcome empty = pvn(args);
    EXPECT_EQ(empty.status, 0) << empty;
    EXPECT_EQ(empty.out, "");
  }
  // A second removal names nothing and stops its batch at that line.
  const std::string again = file("remove flow " + f1 + "\n");
  Outcome twice = pvn({"-c", again});
  EXPECT_EQ(twice.status, 1) << twice;
  EXPECT_EQ(twice.err, again + ": 1: " + strerror(ENOENT) + "\n");
  EXPECT_TRUE(unlocked());
}

// A bad line anywhere stops the batch: the lines before it ran, the lines
// after it did not, the daemon is unlocked again and the status is 1.
TEST_F(PvnBatch, BadLineStopsTheBatchAndUnlocks) {
  struct Case {
    const char *line;
    std::string message;  // after "<file>: 4: "
  };
  const std::string invalid = "Invalid command";
  const std::vector<Case> cases = {
      {"add null", invalid},                             // Null nodes have no command
      {"add policer extra", invalid},                    // trailing word
      {"add flow bssid 02:00:00:00:00:01 sta node1", invalid},  // missing MAC
      {"tune node1 flow 000000000000-000000000001 limit in rate 1.5Mbps", invalid},  // unit not a word
      {"add policer 'unclosed", invalid},                // open quote
      {"listen", invalid},                               // operations only on the command line
      {"info lo", invalid},
      {"remove node77", strerror(ENOENT)},               // parses, fails in the daemon
      {"remove flow 000000000000-000000000001", strerror(ENOENT)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = file(std::string("add policer\n# comment\n\n") + c.line + "\nadd shaper\n");
    Outcome r = pvn({"-c", path});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, path + ": 4: " + c.message + "\n");
    EXPECT_EQ(r.out, "node1\n");  // the policer line ran
    EXPECT_TRUE(unlocked());
    Outcome nodes = pvn({"dump", "nodes"});
    EXPECT_TRUE(contains(nodes.out, "Type: Policer")) << nodes;
    EXPECT_FALSE(contains(nodes.out, "Type: Shaper")) << nodes;  // the line after never ran
  }
  // Quiet mode keeps the message back but not the status.
  const std::string bad = file("add policer\nadd null\n");
  Outcome quiet = pvn({"-q", "-c", bad});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(unlocked());
}

// A dry run parses every line and sends nothing: lines that would fail in
// the daemon pass, nothing is created, and no lock is taken or left.
TEST_F(PvnBatch, DryRunSendsNothing) {
  const std::string text = std::string(kAddBatch) + "remove node77\nremove flow 000000000000-000000000001\n";
  Outcome dry = batch(text, {"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry;
  EXPECT_EQ(dry.out, "");
  EXPECT_EQ(dry.err, "");
  Outcome echo = batch("add policer\n#x\nadd shaper\n", {"-n", "-d"});
  EXPECT_EQ(echo.status, 0) << echo;
  EXPECT_EQ(echo.out, "check: add policer\ncheck: add shaper\n");
  Outcome nodes = pvn({"dump", "nodes"});
  EXPECT_EQ(nodes.status, 0);
  EXPECT_EQ(nodes.out, "") << "a dry run created objects";
  EXPECT_TRUE(unlocked());

  // A bad line still fails a dry run, with its line number.
  const std::string bad = file("add policer\nadd policer now\n");
  Outcome invalid = pvn({"-n", "-c", bad});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, bad + ": 2: Invalid command\n");
  EXPECT_EQ(pvn({"dump", "nodes"}).out, "");

  // No daemon is needed at all.
  TempDir empty;
  Outcome alone = run_pvn(empty.path, {"-n", "-c", file(kAddBatch)});
  EXPECT_EQ(alone.status, 0) << alone;
  Outcome missing = run_pvn(empty.path, {"-c", file(kAddBatch)});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "portvaned instance #0 not found\n");
}

// The lock is a count: a batch inside configure ... commit takes and gives
// back its own lock and the outer one stays until commit.
TEST_F(PvnBatch, ConfigureAndCommitAroundABatch) {
  Outcome configure = pvn({"configure"});
  ASSERT_EQ(configure.status, 0) << configure;
  EXPECT_FALSE(unlocked());
  Outcome inner = batch("add policer\nadd flow bssid 02:00:00:00:00:01 sta 02:00:00:00:20:01 node1\n");
  EXPECT_EQ(inner.status, 0) << inner;  // a locked daemon still serves its control socket
  EXPECT_EQ(added(inner.out).flows.size(), 1u) << inner;
  EXPECT_FALSE(unlocked());
  // A failing batch under the outer lock gives back only its own.
  Outcome failing = batch("remove node77\n");
  EXPECT_EQ(failing.status, 1) << failing;
  EXPECT_FALSE(unlocked());
  Outcome commit = pvn({"commit"});
  EXPECT_EQ(commit.status, 0) << commit;
  EXPECT_TRUE(unlocked());
  Outcome shown = pvn({"show", "node1"});
  EXPECT_EQ(shown.status, 0) << shown;
  EXPECT_TRUE(contains(shown.out, "Type: Policer"));

  // configure and commit as lines of a batch.
  Outcome lines = batch("configure\nadd shaper\ncommit\ncheck\n");
  EXPECT_EQ(lines.status, 1) << lines;  // check is refused while the batch holds its lock
  EXPECT_EQ(lines.out, "node2\n");
  EXPECT_TRUE(lines.err.rfind(": 4: ") != std::string::npos) << lines;
  EXPECT_TRUE(unlocked());
  Outcome nested = batch("configure\nconfigure\nadd shaper\ncommit\ncommit\n");
  EXPECT_EQ(nested.status, 0) << nested;
  EXPECT_TRUE(unlocked());
}

// Put this process, and so the daemon and pvn it starts, into a network
// namespace of its own with its loopback up.
bool own_network(std::string *why) {
  if (unshare(CLONE_NEWNET) < 0) {
    *why = std::string("unshare: ") + strerror(errno);
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "lo");
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
            (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (!up)
    *why = std::string("loopback: ") + strerror(errno);
  if (fd >= 0)
    close(fd);
  return up;
}

class PvnBatchDevices : public PvnBatch {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a network namespace of its own";
    std::string why;
    if (!own_network(&why))
      GTEST_FAIL() << "no network namespace: " << why;
    PvnBatch::SetUp();
  }
};

TEST_F(PvnBatchDevices, AddShowAndRemoveUdpipDevicesAndSockets) {
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const std::string dev = "dev" + std::to_string(lo);
  Outcome probe = pvn({"add", "dev", "lo", "encap", "udpip"});
  ASSERT_EQ(probe.status, 0) << probe;
  EXPECT_EQ(probe.out, dev + "\n");
  ASSERT_EQ(pvn({"remove", dev}).status, 0);

  Outcome add = batch("add dev lo encap udpip\n"
                      "add sock 127.0.0.1:4789 proto vxlan " + dev + "\n" +
                      "add sock 127.0.0.1 proto gre " + dev + "\n" +
                      "add policer\n"
                      "add flow bssid 02:00:00:00:00:01 sta 02:00:00:00:30:01 node1\n");
  ASSERT_EQ(add.status, 0) << add << daemon_log();
  const std::vector<std::string> out = lines_of(add.out);
  ASSERT_EQ(out.size(), 5u) << add;
  EXPECT_EQ(out[0], dev);
  EXPECT_EQ(out[1], "127.0.0.1:4789");
  EXPECT_EQ(out[3], "node1");
  EXPECT_TRUE(std::regex_match(out[4], kFlowId)) << out[4];

  Outcome show = batch("show " + dev + "\ndump devices\nshow sock 127.0.0.1:4789\n" +
                       "show sock 127.0.0.1 proto gre\ndump sockets\n");
  ASSERT_EQ(show.status, 0) << show;
  EXPECT_EQ(show.out.find(dev + std::string(10 - dev.size(), ' ') + "  Iface: lo\n"), 0u) << show;
  EXPECT_TRUE(contains(show.out, "Encap: IP")) << show;
  EXPECT_TRUE(contains(show.out, "lo          Inet: 127.0.0.1:4789  Proto: 802.3/VXLAN\n")) << show;
  EXPECT_TRUE(contains(show.out, "lo          Inet: 127.0.0.1  Proto: 802.3/GRE\n")) << show;
  Outcome sockets = pvn({"dump", "sockets"});
  EXPECT_EQ(sockets.status, 0);
  EXPECT_TRUE(contains(sockets.out, "Proto: 802.3/VXLAN")) << sockets;
  EXPECT_TRUE(contains(sockets.out, "Proto: 802.3/GRE")) << sockets;

  Outcome remove = batch("remove sock 127.0.0.1:4789\nremove sock 127.0.0.1 proto gre\nremove flow " + out[4] +
                         "\nremove node1\nremove " + dev + "\n");
  ASSERT_EQ(remove.status, 0) << remove;
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"show", dev}, {"show", "sock", "127.0.0.1:4789"}, {"show", "sock", "127.0.0.1", "proto", "gre"}}) {
    Outcome gone = pvn(args);
    EXPECT_EQ(gone.status, 1) << args[1] << "\n" << gone;
    EXPECT_EQ(gone.out, "");
  }
  EXPECT_EQ(pvn({"dump", "devices"}).out, "");
  EXPECT_EQ(pvn({"dump", "sockets"}).out, "");
  EXPECT_TRUE(unlocked());
}

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    n++;
  return n;
}

// Rx packets that "show sock" reports, or -1.
long rx_packets(const Outcome &shown) {
  std::smatch m;
  if (shown.status != 0 || !std::regex_search(shown.out, m, std::regex("Rx packets: ([0-9]+)")))
    return -1;
  return std::stol(m[1].str());
}

// One datagram to a UDP port of loopback.
bool send_udp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char payload[16] = "not a vxlan hdr";
  bool sent = fd >= 0 && sendto(fd, payload, sizeof payload, 0, reinterpret_cast<struct sockaddr *>(&to),
                                sizeof to) == static_cast<ssize_t>(sizeof payload);
  if (fd >= 0)
    close(fd);
  return sent;
}

// A batch of thousands of flows ended part way by each signal that ends pvn,
// by SIGKILL, or run to its end: within 2 s of its end the daemon is
// unlocked and reads packets again (a datagram to its socket is counted,
// which a locked daemon does not do). pvn unlocks itself before a signal
// ends it; what nobody unlocks, the daemon releases itself and says so.
TEST_F(PvnBatchDevices, BatchEndedByASignalLeavesTheDaemonUnlocked) {
  const std::string dev = "dev" + std::to_string(if_nametoindex("lo"));
  Outcome setup = batch("add dev lo encap udpip\nadd sock 127.0.0.1:4789 proto vxlan " + dev + "\nadd policer\n");
  ASSERT_EQ(setup.status, 0) << setup << daemon_log();
  const std::string node = lines_of(setup.out).back();
  auto rx = [&] { return rx_packets(pvn({"show", "sock", "127.0.0.1:4789"})); };
  ASSERT_GE(rx(), 0);

  struct Case {
    const char *name;
    int signo;  // 0: the batch runs to its end
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
                        {"SIGPIPE", SIGPIPE}, {"SIGKILL", SIGKILL}, {"completed", 0}};
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (int i = 0; i < 4000; i++) {
      char line[96];
      snprintf(line, sizeof line, "add flow bssid 02:00:00:00:00:01 sta 02:%02x:00:00:%02x:%02x %s\n", ++round & 0xff,
               i >> 8, i & 0xff, node.c_str());
      text += line;
    }
    const std::string path = file(text);
    const size_t released_before = count_of(daemon_log(), "Released 1 lock of IPC client");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t p = spawn(kPvn, {"-p", pid_, "-c", path}, dir_.path, out[1], -1);
    close(out[1]);
    ASSERT_GT(p, 0);
    // Standard output is read as pvn writes it; for SIGPIPE only its first
    // 100 bytes, as "pvn -c FILE | head -c 100" does.
    std::thread reader([&, fd = out[0]] {
      char chunk[4096];
      size_t taken = 0;
      while (c.signo != SIGPIPE || taken < 100) {
        ssize_t n = read(fd, chunk, c.signo == SIGPIPE ? 100 - taken : sizeof chunk);
        if (n <= 0)
          break;
        taken += static_cast<size_t>(n);
      }
      close(fd);
    });
    if (c.signo) {
      // Part way: the batch holds the lock, and is held still while a
      // datagram that arrives meanwhile shows that the locked daemon reads
      // no packets.
      EXPECT_TRUE(wait_until([&] { return !unlocked(); }, 3000)) << "the batch never held the lock";
      kill(p, SIGSTOP);
      long before = rx();
      ASSERT_TRUE(send_udp(4789));
      usleep(300000);
      EXPECT_EQ(rx(), before) << "a locked daemon read a packet";
      if (c.signo != SIGPIPE)
        kill(p, c.signo);
      kill(p, SIGCONT);
    }
    int status = reap(p, 30000);
    auto ended = std::chrono::steady_clock::now();
    reader.join();
    if (c.signo)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << "status " << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // Within 2 s of pvn's end the daemon is unlocked: the time is taken when
    // the first pvn check that finds it so has returned, so that the pvn
    // processes the test spawns afterwards (slow on a loaded machine) do not
    // count towards it.
    auto unlocked_at = ended;
    EXPECT_TRUE(wait_until(
        [&] {
          const bool free = unlocked();
          unlocked_at = std::chrono::steady_clock::now();
          return free;
        },
        5000))
        << daemon_log();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(unlocked_at - ended).count(), 2000);
    long before = rx();
    ASSERT_TRUE(send_udp(4789));
    EXPECT_TRUE(wait_until([&] { return rx() > before; }, 5000)) << "no packet read after the batch";
    const size_t released = count_of(daemon_log(), "Released 1 lock of IPC client") - released_before;
    if (c.signo == SIGKILL)
      EXPECT_EQ(released, 1u) << daemon_log();
    else
      EXPECT_EQ(released, 0u) << "pvn gave its lock back itself\n" << daemon_log();
  }
}

// Root clients each get their share of the daemon's replies: while one
// root client holds four dumps of over 5,000 flows unread (its socket
// connected to the daemon's, as pvn's is), or reads one datagram of them
// every half second, "pvn dump flows" succeeds within 2 s, three times of
// three, with every flow.
TEST_F(PvnBatch, RootClientThatStopsReadingLeavesPvnDumpServed) {
  std::string text = "add policer\n";
  constexpr int kFlows = 5100;
  for (int i = 0; i < kFlows; i++) {
    char line[96];
    snprintf(line, sizeof line, "add flow bssid 02:00:00:00:00:01 sta 02:00:5e:%02x:%02x:%02x node1\n", i >> 16,
             (i >> 8) & 0xff, i & 0xff);
    text += line;
  }
  Outcome add = batch(text);
  ASSERT_EQ(add.status, 0) << add.err;
  const std::string socket_path = dir_.path + "/portvanesock." + pid_;
  auto flows_in = [](const std::string &out) {
    size_t n = 0;
    for (const std::string &line : lines_of(out))
      n += line.size() >= 25 && std::regex_match(line.substr(0, 25), kFlowId);
    return n;
  };
  for (int read_every_ms : {0, 500}) {
    SCOPED_TRACE(read_every_ms ? "reads one datagram every 0.5 s" : "never reads");
    int hog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un me = {}, daemon = {};
    me.sun_family = daemon.sun_family = AF_UNIX;
    snprintf(me.sun_path + 1, sizeof me.sun_path - 1, "pvn-batch-hog-%d-%d", getpid(), read_every_ms);
    snprintf(daemon.sun_path, sizeof daemon.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(hog, reinterpret_cast<struct sockaddr *>(&me), sizeof me), 0);
    ASSERT_EQ(connect(hog, reinterpret_cast<struct sockaddr *>(&daemon), sizeof daemon), 0);
    for (u16 seq = 1; seq <= 4; seq++) {
      const std::vector<u8> dump = Msg(PVND_MSG_DUMP_FLOW);
      const struct umsghdr header = {UMSG_TYPE_REQUEST, UMSG_REQ, seq};
      std::vector<u8> datagram(reinterpret_cast<const u8 *>(&header), reinterpret_cast<const u8 *>(&header) + 4);
      datagram.insert(datagram.end(), dump.begin(), dump.end());
      ASSERT_EQ(send(hog, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }
    std::atomic<bool> done{false};
    std::thread slow([&] {
      char chunk[4096];
      while (read_every_ms && !done) {
        (void)recv(hog, chunk, sizeof chunk, MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(read_every_ms));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 0; round < 3; round++) {
      auto t0 = std::chrono::steady_clock::now();
      Outcome dump = pvn({"dump", "flows"});
      long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_EQ(dump.status, 0) << "round " << round << ": " << dump.err;
      EXPECT_EQ(flows_in(dump.out), static_cast<size_t>(kFlows)) << "round " << round;
      EXPECT_LT(ms, 2000) << "round " << round;
    }
    done = true;
    slow.join();
    close(hog);
  }
}

}  // namespace

// The pvn program from the outside. Its usage text and option handling;
// instance discovery with real portvaned daemons and with fake daemons (a
// forked child running the real IPC server that answers control requests
// from a queue of canned replies and records what it was sent); the
// executor's requests and output for every command kind; batch files with
// their line rules, locking and failures; and the quiet mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/uclient.h"
#include "ipc/userver.h"
#include "scheduler.h"
#include "utility/format.h"
#include "utility/ipfw_print.h"
#include "utility/ipfw_text.h"
#include "utility/printers.h"
#include "tests/common/ctl_bytes.h"
#include "tests/common/fake_daemon.h"
#include "tests/common/run_program.h"
#include "tests/common/stdout_capture.h"

namespace {

// The programs are taken from the build directory, so the tests run what was just built and not an
// installed copy.
const std::string kPvn = PV_BINARY_DIR "/utility/pvn";
const std::string kDaemon = PV_BINARY_DIR "/daemon/portvaned";

using Bytes = std::vector<u8>;

// ---- Running pvn ----

// Start a program with pipes on its standard input, output and error.
pid_t spawn(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
            int *in, int *out, int *err) {
  // Returns the child's process ID and hands the parent's three pipe ends to the caller, who has
  // to close them. The pipes are close-on-exec, so no program started by a test inherits a stray
  // end; a forgotten writer would keep a reader from ever seeing the end of its input.
  int pi[2], po[2], pe[2];
  if (pipe2(pi, O_CLOEXEC) < 0 || pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
    return -1;
  pid_t pid = spawn_with(program, args, env, pi[0], po[1], pe[1]);
  // The child's ends are closed in the parent whether or not the start worked. While the parent
  // held a write end itself, reading pvn's output would never come to an end.
  close(pi[0]);
  close(po[1]);
  close(pe[1]);
  *in = pi[1];
  *out = po[0];
  *err = pe[0];
  return pid;
}

// Outcome pvn to its end (at most 30 seconds) with the given standard input.
Outcome pvn(const std::string &rundir, const std::vector<std::string> &args, const std::string &input = "",
        const std::vector<std::string> &extra_env = {}) {
  // One complete run: start, feed the input, close it, then collect the output and exit status. If
  // the program cannot be started, a default Outcome is returned.
  int in, out, err;
  pid_t pid = spawn(kPvn, args, environment(rundir, extra_env), &in, &out, &err);
  if (pid < 0)
    return Outcome();
  // pvn may exit without reading its input, as it does on a bad option. With the signal ignored,
  // the write then fails with an error instead of killing the test program.
  signal(SIGPIPE, SIG_IGN);
  std::string failed;
  // The input is written in one piece before any output is read, so it has to fit into the pipe's
  // buffer. The batch texts fed this way are far below that.
  if (!input.empty() && write(in, input.data(), input.size()) < 0)
    failed = "<stdin write failed>";
  // The end of the input is what ends a batch read from standard input; without this close pvn
  // would wait for more lines.
  close(in);
  Outcome r = collect(pid, out, err);
  // A failed write is put in front of pvn's own error text, where the caller's comparison of
  // standard error brings it to light.
  r.err = failed + r.err;
  return r;
}

// ---- Messages ----

// A list reply with a u32 count, optionally 4 reserved bytes, then records.
template <typename T>
Bytes list_reply(u32 code, const std::vector<T> &records, bool reserved) {
  // The layout depends on the message: devices, sockets, nodes and flows have the reserved word
  // after the count, chains and rules do not. A wrong choice would shift all records by four
  // bytes.
  Msg m(code);
  m.u32_(static_cast<u32>(records.size()));
  if (reserved)
    m.zeros(4);
  for (const T &r : records)
    m.rec(r);
  return m;
}

// The error is an errno value such as ENODEV, whose system text pvn then prints; 0 reports
// success.
Bytes status_reply(u32 error) { return Msg(PVND_MSG_STATUS, error); }

// For replies that carry exactly one record straight after the code, without a count.
template <typename T>
Bytes record_reply(u32 code, const T &record) {
  return Msg(code).rec(record);
}

// ---- The fake daemon ----

// Beyond FAKE_PUSH and FAKE_MORE:
constexpr u32 FAKE_LOCK = 0x7f000003;  // reply: the server's lock count
constexpr u32 FAKE_CLEAR = 0x7f000004; // forget the queued replies

// One request as pvn sent it, with its header. Offsets therefore count from the start of the
// message: the code at 0, a second word at 4 and the body from 8.
struct Request {
  u32 lock;  // the server's lock count when it came
  Bytes bytes;
  // Reads a big-endian word, so the bytes 0, 0, 0, 7 give 7. A request that is too short gives all
  // ones, which makes a comparison in a check fail instead of reading past the end.
  u32 word(size_t offset) const {
    if (bytes.size() < offset + 4)
      return ~0u;
    return static_cast<u32>(bytes[offset] << 24 | bytes[offset + 1] << 16 | bytes[offset + 2] << 8 |
                            bytes[offset + 3]);
  }
  u32 code() const { return word(0); }
  u32 status() const { return word(4); }
  // Copies the bytes out because a record inside the message need not be aligned for its type. If
  // the message is too short for a whole T, the result is all zeros.
  template <typename T>
  T body(size_t offset = 8) const {
    T v;
    memset(&v, 0, sizeof v);
    if (bytes.size() >= offset + sizeof v)
      memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
};

// State of the forked child. The test process has no access to it after the fork and can change or
// read it only through messages, as FakeDaemon does.
struct FakeState {
  std::deque<Bytes> queue;
  struct userver *server;
  int record_fd;
};

// Handles every message that reaches the fake. Pieces of queued replies and the test's own codes
// are dealt with first and are not recorded; anything else counts as a request from pvn. The
// result is the length of the reply that was left in the buffer.
u32 fake_request(void *user, void *buffer, u32 length, u32 capacity, int) {
  auto *st = static_cast<FakeState *>(user);
  auto *b = static_cast<u8 *>(buffer);
  if (fake_queue_piece(st->queue, b, length))
    return 0;
  const u32 code = fake_code(b, length);
  if (code == FAKE_CLEAR) {
    st->queue.clear();
    return 0;
  }
  if (code == FAKE_LOCK) {
    // The lock count travels in host byte order, which is enough between a process and its own
    // child; FakeDaemon::lock reads it back the same way.
    memcpy(b, &st->server->lock, sizeof st->server->lock);
    return sizeof st->server->lock;
  }
  // With nothing queued, a request is answered by a plain status message. An unplanned request
  // thus does not hang pvn, and it shows up in the record.
  static const Bytes ok = Msg(PVND_MSG_STATUS);
  const Bytes &reply = st->queue.empty() ? ok : st->queue.front();
  const auto size = static_cast<u32>(reply.size());
  // Leaves before anything is recorded or taken from the queue and reports the size needed. If the
  // same request comes again with more room, it gets the same reply and is recorded once.
  if (size > capacity)
    return size;
  // A record is the lock count and the length, both in host order, followed by the request itself.
  // FakeDaemon::requests reads exactly this layout.
  u32 head[2] = {st->server->lock, length};
  // Request and reply share one buffer, so the request must be on file before the copy below
  // overwrites it. If recording fails the child exits, since a test could no longer trust the list
  // of requests.
  if (write(st->record_fd, head, sizeof head) != sizeof head || write(st->record_fd, b, length) != length)
    _exit(3);
  // reply may refer to the first element of the queue, so that element is removed only after its
  // bytes have been copied.
  memcpy(b, reply.data(), size);
  if (!st->queue.empty())
    st->queue.pop_front();
  return size;
}

[[noreturn]] void fake_main(const std::string &base, const std::string &records) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its fake along
  static FakeState st;
  // Append mode matters because the test process truncates the file between cases while this
  // descriptor stays open. Each write goes to the new end of the file; with an ordinary offset it
  // would leave a gap of zeros before the next record.
  st.record_fd = open(records.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Only the request handler is given. Lock operations and log settings are dealt with by the
  // server itself and do not reach fake_request, which is why the tests find no records for them.
  static const struct userver_ops ops = {fake_request, nullptr, nullptr, nullptr};
  fake_serve(base, &ops, &st, &st.server, st.record_fd >= 0);
}

// The test's side of a fake daemon. It owns the child process and a control client through which
// it queues replies and asks for the lock count, over the same socket that pvn uses.
struct FakeDaemon {
  std::string path;     // the control socket
  std::string records;  // the request record file
  pid_t pid = -1;
  struct uclient *control = nullptr;

  // Start a fake daemon whose socket lies in rundir.
  bool start(const std::string &rundir, const std::string &name) {
    records = rundir + "/records-" + name;
    std::string base = rundir + "/portvanesock";
    // Output still buffered in stdio would be copied by the fork and could be printed a second
    // time by the child.
    fflush(nullptr);
    pid = fork();
    if (pid < 0)
      return false;
    // The child stays in fake_main, which does not return, so the rest of the test program runs in
    // the parent alone.
    if (pid == 0)
      fake_main(base, records);
    // The socket name ends in the process ID. pvn finds its instances by this ending, and the -p
    // option leads straight to it.
    path = base + "." + std::to_string(pid);
    // The client is created only once the socket is bound. A child that fails during its start
    // shows up here as a timeout.
    if (!wait_until([&] { return unix_bound(path); }, 5000))
      return false;
    control = uclient_create(path.c_str());
    return control != nullptr;
  }

  // Deletes the client first and then ends the child. This also runs when an assertion leaves the
  // test early, so no fake survives its test.
  ~FakeDaemon() {
    uclient_delete(control);
    if (pid > 0)
      end_process(pid, 5000);
  }

  // Sends one message to the fake and waits for its answer. A caller that wants the answer gets a
  // copy in its own buffer; an empty answer counts as success.
  bool command(u32 code, const u8 *data, size_t n, Bytes *answer = nullptr) {
    Bytes msg = Msg(code).raw(data, n);
    const void *reply = nullptr;
    ssize_t got = uclient_request(control, msg.data(), static_cast<u32>(msg.size()), &reply);
    if (got < 0)
      return false;
    if (answer)
      answer->assign(static_cast<const u8 *>(reply), static_cast<const u8 *>(reply) + got);
    return true;
  }

  // Queue replies, in pieces that fit a datagram.
  bool queue(const std::vector<Bytes> &replies) {
    // Replies are used up in the order given, one for each recorded request. A long message is
    // sent in several pieces, which the child puts together again.
    for (const Bytes &msg : replies)
      if (!fake_queue_in_pieces(msg, [&](u32 code, const u8 *piece, size_t n) { return command(code, piece, n); }))
        return false;
    return true;
  }

  // Drops replies that were left over, so they cannot answer the requests of a later case.
  bool clear() { return command(FAKE_CLEAR, nullptr, 0); }

  // Returns the number of locks held on the fake. If it cannot be read the result is all ones,
  // which matches none of the expected counts.
  u32 lock() {
    Bytes answer;
    u32 count = ~0u;
    if (command(FAKE_LOCK, nullptr, 0, &answer) && answer.size() >= 4)
      memcpy(&count, answer.data(), 4);
    return count;
  }

  // Every request recorded so far; with clear, forget them.
  std::vector<Request> requests(bool clear = true) {
    // Reads the file from the start and stops at the first incomplete record. Called for its side
    // effect alone, it simply forgets what came before.
    std::vector<Request> out;
    FILE *f = fopen(records.c_str(), "rb");
    if (f) {
      u32 head[2];
      while (fread(head, sizeof head, 1, f) == 1) {
        Request r{head[0], Bytes(head[1])};
        // A request without bytes is accepted as it is: fread with a size of 0 returns 0, which
        // would otherwise look like a failed read.
        if (head[1] && fread(r.bytes.data(), head[1], 1, f) != 1)
          break;
        out.push_back(std::move(r));
      }
      fclose(f);
    }
    if (clear && truncate(records.c_str(), 0) < 0)
      ADD_FAILURE() << "cannot truncate " << records;
    return out;
  }
};

// ---- Records ----

constexpr const char FID_TEXT[] = "020000000001-0abbccddeeff";
// The binary form of FID_TEXT; the two have to be changed together, as the tests pass one to pvn
// and look for the other in its requests.
struct pvnd_fid fid() {
  struct pvnd_fid f;
  const u8 bytes[12] = {0x02, 0, 0, 0, 0, 0x01, 0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  memcpy(f.bytes, bytes, 12);
  return f;
}

// The receive count is derived from the index, 7000 for device 7, so that two devices in a list
// also differ in their counters. Names are cut to leave a terminating zero.
struct pvnd_dev_mib device(u32 ifindex, const char *name) {
  struct pvnd_dev_mib d = {};
  d.ifindex.set(ifindex);
  strncpy(d.name, name, sizeof d.name - 1);
  strcpy(d.driver, "veth");
  d.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
  d.port.bytes_in.set(ifindex * 1000);
  return d;
}

// A node with an index and a type and nothing else; pvn prints no address, interface or port lines
// for it.
struct pvnd_node_mib node(u32 index, u8 type) {
  struct pvnd_node_mib n = {};
  n.index.set(index);
  n.type = type;
  return n;
}

// BSSID and client address are the two halves of the flow ID, so the record is consistent in
// itself. The flags are passed in because the tune commands change single bits of them.
struct pvnd_flow_mib flow(u16 flags) {
  struct pvnd_flow_mib f = {};
  f.fid = fid();
  memcpy(f.bssid, f.fid.bytes, 6);
  memcpy(f.pvnClientMAC, f.fid.bytes + 6, 6);
  f.node.set(2);
  f.flags.set(flags);
  f.ports[0].type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
  return f;
}

// The arguments are in the order of the record, rate, burst and volume, which is also the order of
// the words that the limit cases compare.
struct pvnd_quota quota(u32 rate, u32 burst, u32 volume) {
  struct pvnd_quota q;
  q.rate.set(rate);
  q.burst.set(burst);
  q.volume.set(volume);
  return q;
}

// Compiles a rule with the library that pvn's text format comes from. The record is cleared first,
// padding included, because the tests compare whole rules with memcmp.
struct ipfw_rulespec rule(const char *text) {
  struct ipfw_rulespec r;
  memset(&r, 0, sizeof r);
  EXPECT_EQ(ipfw_rule_compile(&r, text, 0), 0) << text;
  return r;
}

// Binary mode stores the text byte for byte, also a NUL in the middle. The unnamed stream closes
// at the end of the statement, so the file is complete before the path is returned.
std::string write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// ---- Usage and options ----

// The usage text, with the variable and the run directory.
std::string usage(const std::string &vardir, const std::string &rundir) {
  // The full text is compared, with its tabs and columns, so a change to pvn's help has to be
  // repeated here character by character. Just the two values in the last lines vary between runs.
  return "pvn - portvane control utility\n"
         "Usage: pvn [options] <command|operation>\n"
         "Options:\n"
         "\t-i, --instance=NUM  Connect to portvane instance number [0]\n"
         "\t-p, --pid=PID       Connect to portvane instance by pid\n"
         "\t-c, --file=FILE     Run commands from file in batch mode\n"
         "\t-n, --dry-run       Check command syntax but do not execute\n"
         "\t-q, --quiet         Do not print error messages to stderr\n"
         "\t-d, --debug         Increase debug verbosity (-dd for more))\n"
         "\t-l, --list          List portvane instances and exit\n"
         "\t-h, --help          Display this help and exit\n"
         "Commands:\n"
         "\tpvn configure\n"
         "\tpvn commit\n"
         "\tpvn check\n"
         "\tpvn info <ifname> [band <num>]\n"
         "\tpvn add dev <ifname> encap <radiotap|ethernet|udpip>\n"
         "\tpvn remove <dev>\n"
         "\tpvn show <dev>\n"
         "\tpvn dump devices\n"
         "\tpvn add sock <ip>[:<port>] proto <proto> <dev>\n"
         "\tpvn remove sock <ip>[:<port>] [proto gre]\n"
         "\tpvn show sock <ip>[:<port>] [proto gre]\n"
         "\tpvn show sock ethernet|xsk <dev>\n"
         "\tpvn dump sockets\n"
         "\tpvn add <type> <params> [bind :<port>/<dev> ...]\n"
         "\tpvn remove <node>\n"
         "\tpvn show <node>\n"
         "\tpvn dump nodes\n"
         "\tpvn add flow bssid <bssid> sta <mac> <node>\n"
         "\tpvn remove flow <id>\n"
         "\tpvn show flow <id>\n"
         "\tpvn dump flows\n"
         "Logging:\n"
         "\tpvn show log\n"
         "\tpvn show modules\n"
         "\tpvn tune log level {0-4}\tpvn tune log module [+|-] [<module>...]\n"
         "\tpvn tune log trace [<mac>]Device commands:\n"
         "\tpvn show <udpip> inet\n"
         "\tpvn show <radiotap> phy\n"
         "\tpvn tune <radiotap> phy channel <channel>\n"
         "Node commands:\n"
         "\tpvn show <radio|service|station> mac\n"
         "\tpvn show <filter> redirect\n"
         "\tpvn show <route> chain\n"
         "Flow commands:\n"
         "\tpvn tune flow <id> resequence <0|1>\n"
         "\tpvn tune flow <id> isolation <0|1>\n"
         "\tpvn show <radio|service|station> flow <id> mac\n"
         "\tpvn show <policer|shaper> flow <id> limits\n"
         "\tpvn tune <policer|shaper> flow <id> limit in|out <rate>\n"
         "\tpvn tune <policer|shaper> flow <id> limit in|out <burst>\n"
         "\tpvn tune <policer|shaper> flow <id> limit in|out <volume>\n"
         "\tpvn show <filter|breakout> flow <id> rules\n"
         "\tpvn tune <filter|breakout> flow <id> add <rule>\n"
         "\tpvn tune <filter|breakout> flow <id> clear rules\n"
         "\tpvn show <filter> flow <id> url\n"
         "\tpvn tune <filter> flow <id> url <url>\n"
         "XDP commands:\n"
         "\tpvn show xdp <path> entry <key>\n"
         "\tpvn dump xdp <path>\n"
         "Memory monitoring:\n"
         "\tpvn show memory <name>\n"
         "\tpvn dump memory\n"
         "Operations:\n"
         "\tpvn tap <node:port> [to <ifname>]\n"
         "\tpvn divert <device> [to <ifname>]\n"
         "\tpvn listen [<device|node>]\n"
         "\tpvn manage <route|service> <settings>\n"
         "Node types:\n"
         "\tradio <ifname>\n"
         "\tservice <bssid>\n"
         "\tstation <bssid>\n"
         "\tfilter\n"
         "\tbreakout\n"
         "\ttunnel <ip|ip6>:<port>\n"
         "\tgeneve|vxlan <ip|ip6>[:<port>] [vni <vni>]\n"
         "\tgre <ip|ip6>\n"
         "\tpolicer\n"
         "\tshaper\n"
         "\troute <node>:<port>/<node>:<port> ...\n"
         "Protocols:\n"
         "\tnative\n"
         "\tgeneve\n"
         "\tvxlan\n"
         "\tgre\n"
         "Limits:\n"
         "\trate <number> bps|kbps|Mbps|Gbps\n"
         "\tvolume|burst <number> [kB|MB|GB|kiB|MiB|GiB]\n"
         "\trate|volume|burst none\n"
         "Settings:\n"
         "\tssid <text>\n"
         "\tproto wpa|rsn|rsn256|ft ...\n"
         "\tcipher tkip|ccmp ...\n"
         "\tkey <text>\n"
         "Environment:\n"
         "\tVARDIR     /var           " +
         vardir + "\n\tRUNDIR     $VARDIR/run    " + rundir + "\n";
}

TEST(Pvn, UsageText) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_EQ(mkdir((dir.path + "/run").c_str(), 0755), 0);
  const std::vector<std::string> env = {"VARDIR=" + dir.path};
  const std::string text = usage(dir.path, dir.path + "/run");

  Outcome help = pvn("", {"-h"}, "", env);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, text);
  // The help option takes effect at once: the command after it is not run, although no daemon
  // exists that could answer it.
  Outcome help_long = pvn("", {"--help", "check"}, "", env);
  EXPECT_EQ(help_long.status, 0);
  EXPECT_EQ(help_long.out, text);

  // Without arguments the same text goes to standard output, but the exit status is 1, so a script
  // can tell a forgotten command from a request for help.
  Outcome none = pvn("", {}, "", env);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, text);
  EXPECT_EQ(none.err, "");

  // RUNDIR overrides the run directory below VARDIR.
  Outcome other = pvn(dir.path, {"-h"}, "", env);
  EXPECT_EQ(other.out, usage(dir.path, dir.path));
}

TEST(Pvn, OptionsAndCommandErrors) {
  TempDir dir;
  // No daemon runs in this directory, so every case ends in a syntax error, a missing instance or
  // a dry run. Two numbers probe the range checks: 2147483648 is one more than a signed 32-bit
  // number can hold, and 4294967297 is 2^32 + 1, which would become process 1 if it were cut to 32
  // bits.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error; "*" accepts any non-empty text
  } cases[] = {
      {{"-x", "check"}, 1, "*"},
      {{"--bogus"}, 1, "*"},
      {{"-i"}, 1, "*"},
      {{"bogus", "words"}, 1, "Invalid command\n"},
      {{"show", ""}, 1, "Invalid command\n"},
      {{"-n", "bogus"}, 1, "Invalid command\n"},
      // A valid command needs no daemon in a dry run.
      {{"-n", "dump", "devices"}, 0, ""},
      {{"-n", "tune", "log", "module", "-libaaa"}, 0, ""},
      {{"dump", "devices"}, 1, "portvaned instance #0 not found\n"},
      {{"-i", "3", "check"}, 1, "portvaned instance #3 not found\n"},
      {{"--instance=2", "check"}, 1, "portvaned instance #2 not found\n"},
      // info needs no daemon; a missing interface is refused.
      {{"info", "pvn-no-such-if"}, 1, "No such device\n"},
      {{"-n", "info", "pvn-no-such-if"}, 0, ""},
      {{"-q", "bogus"}, 1, ""},
      {{"-q", "check"}, 1, ""},
      // Instance numbers and process IDs are decimal numbers in range; the
      // dry run shows that nothing else is taken for instance 0.
      {{"-n", "-i", "abc", "dump", "devices"}, 1, "Invalid instance number abc\n"},
      {{"-n", "-i", "-1", "dump", "devices"}, 1, "Invalid instance number -1\n"},
      {{"-n", "-i", "2x", "dump", "devices"}, 1, "Invalid instance number 2x\n"},
      {{"-n", "-i", "", "dump", "devices"}, 1, "Invalid instance number \n"},
      {{"-n", "--instance= 1", "dump", "devices"}, 1, "Invalid instance number  1\n"},
      {{"-n", "-i", "2147483648", "dump", "devices"}, 1, "Invalid instance number 2147483648\n"},
      {{"-n", "-i", "2147483647", "dump", "devices"}, 0, ""},
      {{"-n", "-p", "abc", "dump", "devices"}, 1, "Invalid process ID abc\n"},
      {{"-n", "-p", "0", "dump", "devices"}, 1, "Invalid process ID 0\n"},
      {{"-n", "-p", "-5", "dump", "devices"}, 1, "Invalid process ID -5\n"},
      {{"-n", "--pid=4294967297", "dump", "devices"}, 1, "Invalid process ID 4294967297\n"},
      {{"-n", "-p", "2147483647", "dump", "devices"}, 0, ""},
      {{"-p", "2147483647", "check"}, 1, "*"},
  };
  for (const auto &c : cases) {
    Outcome r = pvn(dir.path, c.args);
    std::string what;
    for (const auto &a : c.args)
      what += a + " ";
    EXPECT_EQ(r.status, c.status) << what;
    // The wording is left open where it comes from the option parser or the failed connection.
    // Wherever the text is pvn's own it has to match exactly.
    if (c.err == "*")
      EXPECT_FALSE(r.err.empty()) << what;
    else
      EXPECT_EQ(r.err, c.err) << what;
    // Errors belong on standard error alone, and a successful dry run is silent.
    EXPECT_EQ(r.out, "") << what;
  }
}

// ---- Instances ----

// Bind a UNIX datagram socket at path (a socket that is not a daemon).
int bind_unix(const std::string &path) {
  // Returns the bound socket or -1; the caller closes it. The address is zeroed and one byte is
  // kept free, so the path stays terminated even if it is cut.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The process IDs that pvn --list prints, checking the line format.
std::vector<u32> listed(const std::string &out) {
  std::vector<u32> pids;
  std::istringstream in(out);
  std::string line;
  int expected = 0;
  while (std::getline(in, line)) {
    int number;
    unsigned pid;
    char tail;
    // The additional %c must find nothing, so exactly two conversions mean that the line ends
    // after the process ID. sscanf also accepts other spacing and leading zeros, so the line is
    // built again from its numbers and compared. The numbers themselves must count up from 0.
    if (sscanf(line.c_str(), "%d  pid=%u%c", &number, &pid, &tail) != 2 || number != expected++ ||
        line != std::to_string(number) + "  pid=" + std::to_string(pid)) {
      ADD_FAILURE() << "bad list line: " << line;
      continue;
    }
    pids.push_back(pid);
  }
  return pids;
}

// Instance discovery through fake daemons, in a run directory whose name
// holds conversion characters, beside sockets that are no daemons.
TEST(Pvn, InstancesFromFakeDaemons) {
  TempDir dir("/tmp/pvn%d%s%n-XXXXXX");
  ASSERT_FALSE(dir.path.empty());
  FakeDaemon a, b;
  ASSERT_TRUE(a.start(dir.path, "a"));
  ASSERT_TRUE(b.start(dir.path, "b"));
  // Near misses of a daemon's socket name: letters after the number, no number after the dot, no
  // ending at all, and a different base name. None of them may be listed or take up an instance
  // number.
  int others[] = {bind_unix(dir.path + "/portvanesock.12x"), bind_unix(dir.path + "/portvanesock."),
                  bind_unix(dir.path + "/portvanesock"), bind_unix(dir.path + "/other.77")};
  for (int fd : others)
    ASSERT_GE(fd, 0);

  Outcome list = pvn(dir.path, {"--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  std::vector<u32> pids = listed(list.out);
  // This has to be an assertion that ends the test, as pids[0] and pids[1] are read below.
  ASSERT_EQ(pids.size(), 2u) << list.out;
  // Compared as sets, because the order in which pvn numbers the instances need not be the order
  // of their start.
  EXPECT_EQ(std::set<u32>(pids.begin(), pids.end()), (std::set<u32>{static_cast<u32>(a.pid), static_cast<u32>(b.pid)}));
  // -l acts at once: the words after it are not read.
  EXPECT_EQ(pvn(dir.path, {"-l", "bogus"}).out, list.out);

  // Each fake answers with a device of its own number.
  auto owner = [&](const Outcome &r) -> u32 {
    // The device index in the output tells which fake was asked. The space after the digit keeps
    // dev1 apart from dev10, and 0 means that neither answered.
    if (r.out.rfind("dev1 ", 0) == 0)
      return static_cast<u32>(a.pid);
    if (r.out.rfind("dev2 ", 0) == 0)
      return static_cast<u32>(b.pid);
    return 0;
  };
  for (int i = 0; i < 2; i++) {
    // Both fakes get a reply, since either may hold the number in question. The one not asked
    // keeps its reply for a later round, which does no harm because all replies of one fake are
    // alike.
    ASSERT_TRUE(a.queue({list_reply(PVND_MSG_DEVICES, std::vector{device(1, "a")}, true)}));
    ASSERT_TRUE(b.queue({list_reply(PVND_MSG_DEVICES, std::vector{device(2, "b")}, true)}));
    Outcome r = pvn(dir.path, i == 0 ? std::vector<std::string>{"dump", "devices"}
                                 : std::vector<std::string>{"-i", "1", "dump", "devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Instance 0, also the default, and instance 1 must be the processes that --list printed under
    // these numbers.
    EXPECT_EQ(owner(r), pids[static_cast<size_t>(i)]) << "instance " << i;
    a.requests();
    b.requests();
  }
  // The same check by process ID, where the expected instance is known in advance and does not
  // depend on the numbering.
  for (FakeDaemon *fake : {&a, &b}) {
    ASSERT_TRUE(a.queue({list_reply(PVND_MSG_DEVICES, std::vector{device(1, "a")}, true)}));
    ASSERT_TRUE(b.queue({list_reply(PVND_MSG_DEVICES, std::vector{device(2, "b")}, true)}));
    Outcome r = pvn(dir.path, {"-p", std::to_string(fake->pid), "dump", "devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(owner(r), static_cast<u32>(fake->pid));
    a.requests();
    b.requests();
  }
  // Two instances have the numbers 0 and 1, so 2 is the first that must be refused. The four other
  // sockets have not moved this limit.
  Outcome missing = pvn(dir.path, {"-i", "2", "check"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "portvaned instance #2 not found\n");
  for (int fd : others)
    close(fd);
}

// A started portvaned with its own run directory.
struct Daemon {
  pid_t pid = -1;
  std::string socket;

  // The pipes are closed straight away, as the output of the daemon is not examined. The socket
  // path is formed from the ID of the spawned process, so this works only while the daemon serves
  // from that very process and does not fork away.
  bool start(const std::string &rundir) {
    int in, out, err;
    pid = spawn(kDaemon, {}, environment(rundir, {}), &in, &out, &err);
    if (pid < 0)
      return false;
    close(in);
    close(out);
    close(err);
    socket = rundir + "/portvanesock." + std::to_string(pid);
    return wait_until([&] { return unix_bound(socket); }, 5000);
  }
  // Resetting the ID makes a second call harmless: a test can stop the daemon itself and the
  // destructor then finds nothing to do.
  void stop() {
    if (pid <= 0)
      return;
    end_process(pid, 10000);
    pid = -1;
  }
  ~Daemon() { stop(); }
};

// A macro, because GTEST_FAIL has to return from the test itself; within a function it would leave
// only that function. The loop makes it a single statement, and daemons already started are
// stopped by their destructors.
#define START_DAEMON(daemon, rundir)                                                          \
  do {                                                                                       \
    if (!(daemon).start(rundir))                                                             \
      GTEST_FAIL() << "portvaned does not serve its control socket (no " << (daemon).socket     \
                   << " in /proc/net/unix)";                                                 \
  } while (0)

TEST(Pvn, InstancesOfRealDaemons) {
  TempDir dir;
  Daemon first, second;
  START_DAEMON(first, dir.path);
  START_DAEMON(second, dir.path);

  Outcome list = pvn(dir.path, {"--list"});
  EXPECT_EQ(list.status, 0);
  std::vector<u32> pids = listed(list.out);
  EXPECT_EQ(std::set<u32>(pids.begin(), pids.end()),
            (std::set<u32>{static_cast<u32>(first.pid), static_cast<u32>(second.pid)}));

  // Every way of naming an instance, including none, must reach a live daemon. check prints
  // nothing on success, so the exit status carries the result.
  for (const auto &args : std::vector<std::vector<std::string>>{{"check"},
                                                                {"-i", "0", "check"},
                                                                {"-i", "1", "check"},
                                                                {"-p", std::to_string(first.pid), "check"},
                                                                {"--pid", std::to_string(second.pid), "check"}}) {
    Outcome r = pvn(dir.path, args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
  Outcome beyond = pvn(dir.path, {"-i", "2", "check"});
  EXPECT_EQ(beyond.status, 1);
  EXPECT_EQ(beyond.err, "portvaned instance #2 not found\n");

  // With both daemons gone there must be no instance left, neither as a target nor in the list.
  first.stop();
  second.stop();
  Outcome none = pvn(dir.path, {"check"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "portvaned instance #0 not found\n");
  EXPECT_EQ(pvn(dir.path, {"--list"}).out, "");
}

// configure locks the daemon past the end of pvn: check is refused until
// commit.
TEST(Pvn, ConfigureAndCommitOnRealDaemon) {
  TempDir dir;
  Daemon daemon;
  START_DAEMON(daemon, dir.path);
  const std::string pid = std::to_string(daemon.pid);
  EXPECT_EQ(pvn(dir.path, {"-p", pid, "check"}).status, 0);
  // The lock has to outlast this pvn process, because the commands of one configuration are
  // separate runs of the program. Only the commit below gives it up.
  Outcome configure = pvn(dir.path, {"-p", pid, "configure"});
  EXPECT_EQ(configure.status, 0) << configure.err;
  Outcome locked = pvn(dir.path, {"-p", pid, "check"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_FALSE(locked.err.empty());
  Outcome commit = pvn(dir.path, {"-p", pid, "commit"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(pvn(dir.path, {"-p", pid, "check"}).status, 0);

  // A batch locks and unlocks again, also when a line fails.
  TempDir files;
  std::string ok = write_file(files.path + "/ok", "check\n");
  Outcome refused = pvn(dir.path, {"-p", pid, "-c", ok});  // sync is refused while the batch holds the lock
  EXPECT_EQ(refused.status, 1);
  // Only the start of the message is compared, the file name and the line number; the reason that
  // follows is the daemon's.
  EXPECT_EQ(refused.err.rfind(ok + ": 1: ", 0), 0u) << refused.err;
  // This check can succeed only if the failed batch has released its lock.
  EXPECT_EQ(pvn(dir.path, {"-p", pid, "check"}).status, 0);
}

// ---- The executor against a fake daemon ----

class PvnFake : public ::testing::Test {
 protected:
  // Each test gets its own directory and its own fake, so queue, lock count and log settings start
  // afresh. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_TRUE(fake_.start(dir_.path, "fake"));
  }
  Outcome run(const std::vector<std::string> &args, const std::vector<Bytes> &replies = {},
              const std::string &input = "") {
    // The replies are in place before pvn starts, so its first request already finds them.
    // Whatever pvn does not use stays queued for the next run, and the loops over tables therefore
    // clear the queue.
    EXPECT_TRUE(fake_.queue(replies));
    return pvn(dir_.path, args, input);
  }
  // The order of these two members matters: they are destroyed in reverse, so the fake ends while
  // the directory with its socket and record file still exists.
  TempDir dir_;
  FakeDaemon fake_;
};

// A command, the replies the fake gives, what pvn prints, and a check of the
// requests it sent.
struct ExecCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<Bytes> replies;
  std::string out;
  std::function<void(const std::vector<Request> &)> check;
  u32 lock = 0;  // the daemon's lock count afterwards
};

// Compares the whole sequence of codes, so a missing, additional or misplaced request fails with
// both lists in the message.
void codes_are(const std::vector<Request> &requests, const std::vector<u32> &codes) {
  std::vector<u32> got;
  for (const Request &r : requests)
    got.push_back(r.code());
  EXPECT_EQ(got, codes);
}

TEST_F(PvnFake, ExecutorRequestsAndOutput) {
  const std::string F = FID_TEXT;
  // The add dev command needs an interface that really exists, and loopback can be expected on any
  // Linux host. Its index is looked up and not assumed.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);

  struct pvnd_sock_mib sock = {};
  sock.addr.sin.sin_family = AF_INET;
  sock.addr.sin.sin_port = htons(4789);
  inet_pton(AF_INET, "10.0.0.1", &sock.addr.sin.sin_addr);
  sock.proto = PVND_PROTO_VXLAN;
  strcpy(sock.ifname, "lo");

  struct mempool_mib pool = {};
  strcpy(pool.memName, "packet");
  pool.memObjectSize = 2048;
  // Two allocation sites: the first has 10 allocations and 4 releases, leaving 6 in use, the
  // second is balanced at 0. The expected output shows these as "+10  -4   6" and "+3  -3   0".
  struct mempool_site sites[2] = {};
  strcpy(sites[0].file, "daemon/control.cpp");
  sites[0].line = 42;
  sites[0].memAllocCount = 10;
  sites[0].memReleaseCount = 4;
  strcpy(sites[1].file, "libbase/packet.cpp");
  sites[1].line = 7;
  sites[1].memAllocCount = 3;
  sites[1].memReleaseCount = 3;
  struct mempool_mib pool2 = pool;
  strcpy(pool2.memName, "groups");

  // One reply carries the statistics of both IP versions. The count of 77 in the second makes the
  // two texts differ, so choosing the wrong one would be noticed.
  struct inet_stats ip4 = {}, ip6 = {};
  ip4.version = 1;
  ip6.version = 2;
  ip6.in_receives.set(77);
  struct inet_params params = {};

  struct dot11_phy_mib phy;
  // Fills every byte with a nonzero pattern. The channel command reads this record, changes it and
  // sends it back, and any field it should have left alone would show in the comparison.
  memset(&phy, 0x11, sizeof phy);

  struct tcpip_mib tcpip = {};
  tcpip.ip4.version = 4;
  tcpip.ip4.in_packets.set(5);

  // A link whose node number is 0 ends at a port of the route itself, printed as the port in
  // brackets. That side is printed first even if it is the second in the record: the link from
  // node4:1 to port 1 becomes "[1] <-> node4:1".
  std::vector<struct pvnd_chain_link> chain(3);
  chain[0].node_b.set(3);  // [0] <-> node3:0
  chain[1].node_a.set(4);  // node4:1 <-> [1]
  chain[1].port_a = 1;
  chain[1].port_b = 1;
  chain[2].node_a.set(3);  // node3:1 <-> node4:0
  chain[2].node_b.set(4);
  chain[2].port_a = 1;

  std::vector<struct ipfw_rulespec> rules = {rule("permit in 6 from 10.0.0.0/8 to any 80"),
                                             rule("deny out 6 from any to any")};
  // Seven existing rules are one short of the point where an added rule no longer goes out in a
  // single message, so the case below sees the set sent in two parts.
  std::vector<struct ipfw_rulespec> seven(7, rule("permit in 17 from any to any"));

  const auto d7 = device(7, "eth7"), d8 = device(8, "eth8");
  const auto n5 = node(5, PVND_NODE_ROUTE);
  // Starting value for the two flag cases. Turning isolation on must make 0x2040 into 0x2080,
  // clearing bit 0x40 and setting 0x80; turning resequence off must leave 0x0040. In both cases
  // the bits of the other setting are kept.
  const auto f0 = flow(0x2040);

  // The cases run in this order against one fake whose lock count carries over. configure leaves
  // it at 1, so commit has to come directly after it and brings it back to 0. These commands and
  // check are lock operations and leave no recorded request.
  const ExecCase cases[] = {
      {"configure", {"configure"}, {}, "", [](const auto &r) { EXPECT_TRUE(r.empty()); }, 1},
      {"commit", {"commit"}, {}, "", [](const auto &r) { EXPECT_TRUE(r.empty()); }},
      {"check", {"check"}, {}, "", [](const auto &r) { EXPECT_TRUE(r.empty()); }},
      {"show modules",
       {"show", "modules"},
       {},
       "portvaned tervalyd pilotd egressd libwlanmac libtervaly libkprog libbase libcipher libaddrcfg libradiodrv "
       "libseclink libswitchcore libnetstack libpktfilter libaaa libnatprobe libipcsock\n",
       [](const auto &r) { EXPECT_TRUE(r.empty()); }},
      {"show memory",
       {"show", "memory", "pack"},
       {Msg(PVND_MSG_MEMPOOL).rec(pool).u32_(2).rec(sites[0]).rec(sites[1])},
       printed([&] { pvn_print_mempool(&pool); }) +
           "\ndaemon/control.cpp:42:  +10  -4   6\nlibbase/packet.cpp:7:  +3  -3   0\n",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_MEMPOOL});
         // The length counts the terminating NUL, so "pack" is sent as 5. The text starts after
         // it, at offset 12.
         EXPECT_EQ(r[0].word(8), 5u);
         EXPECT_EQ(std::string(reinterpret_cast<const char *>(r[0].bytes.data()) + 12), "pack");
       }},
      {"show memory without sites",
       {"show", "memory", "pack"},
       {Msg(PVND_MSG_MEMPOOL).rec(pool).u32_(0)},
       printed([&] { pvn_print_mempool(&pool); }),
       nullptr},
      {"dump memory",
       {"dump", "memory"},
       {Msg(PVND_MSG_MEMPOOLS).u32_(2).rec(pool).rec(pool2)},
       printed([&] { pvn_print_mempool(&pool); }) + "\n" + printed([&] { pvn_print_mempool(&pool2); }) + "\n",
       [](const auto &r) { codes_are(r, {PVND_MSG_DUMP_MEMPOOLS}); }},
      {"add dev",
       {"add", "dev", "lo", "encap", "udpip"},
       {record_reply(PVND_MSG_NEW_DEVICE, device(lo, "lo"))},
       "dev" + std::to_string(lo) + "\n",
       [lo](const auto &r) {
         // The interface name is turned into its index by pvn, so the request carries a number and
         // the daemon needs no lookup. The "udpip" of the command line arrives as the IP
         // encapsulation.
         codes_are(r, {PVND_MSG_ADD_DEVICE});
         auto d = r[0].template body<struct pvnd_dev_mib>();
         EXPECT_EQ(d.ifindex.get(), lo);
         EXPECT_EQ(pvnd_port_encap(d.port), PVND_ENCAP_IP);
       }},
      {"remove dev", {"remove", "dev7"}, {record_reply(PVND_MSG_DELETE_DEVICE, d7)}, "",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_REMOVE_DEVICE});
         EXPECT_EQ(r[0].word(8), 7u);
       }},
      {"show dev",
       {"show", "dev7"},
       {list_reply(PVND_MSG_DEVICES, std::vector{d7}, true)},
       printed([&] { pvn_print_device(&d7); }),
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_DEVICE});
         EXPECT_EQ(r[0].word(8), 7u);
       }},
      {"dump devices",
       {"dump", "devices"},
       {list_reply(PVND_MSG_DEVICES, std::vector{d7, d8}, true)},
       printed([&] { pvn_print_device(&d7); }) + "\n" + printed([&] { pvn_print_device(&d8); }) + "\n",
       nullptr},
      {"dump devices, none",
       {"dump", "devices"},
       {list_reply(PVND_MSG_DEVICES, std::vector<struct pvnd_dev_mib>{}, true)},
       "",
       nullptr},
      {"add sock",
       {"add", "sock", "10.0.0.1:4789", "proto", "vxlan", "dev1"},
       {record_reply(PVND_MSG_NEW_SOCKET, sock)},
       "10.0.0.1:4789\n",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_ADD_SOCKET});
         auto s = r[0].template body<struct pvnd_sock_mib>();
         EXPECT_EQ(s.proto, PVND_PROTO_VXLAN);
         // "dev1" is taken as interface index 1 directly from the word, and the port arrives in
         // network order inside the socket address.
         EXPECT_EQ(s.ifindex.get(), 1u);
         EXPECT_EQ(ntohs(s.addr.sin.sin_port), 4789);
       }},
      {"show sock gre",
       {"show", "sock", "10.0.0.1", "proto", "gre"},
       {list_reply(PVND_MSG_SOCKETS, std::vector{sock}, true)},
       printed([&] { pvn_print_socket(&sock); }),
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_SOCKET});
         auto a = r[0].template body<union pvnd_sockaddr>();
         EXPECT_EQ(a.sin.sin_family, AF_INET);
         // The command names no port. With "proto gre" pvn fills in 47, the same number that the
         // printer leaves out for GRE sockets.
         EXPECT_EQ(ntohs(a.sin.sin_port), 47);
       }},
      {"remove sock", {"remove", "sock", "10.0.0.1:4789"}, {record_reply(PVND_MSG_DELETE_SOCKET, sock)}, "",
       [](const auto &r) { codes_are(r, {PVND_MSG_REMOVE_SOCKET}); }},
      {"dump sockets",
       {"dump", "sockets"},
       {list_reply(PVND_MSG_SOCKETS, std::vector{sock, sock}, true)},
       printed([&] { pvn_print_socket(&sock); }) + "\n" + printed([&] { pvn_print_socket(&sock); }) + "\n",
       nullptr},
      {"add route",
       {"add", "route", ":0/node3:0", "node4:1/:1"},
       {record_reply(PVND_MSG_NEW_NODE, n5)},
       "node5\n",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_ADD_NODE});
         auto n = r[0].template body<struct pvnd_node_mib>();
         EXPECT_EQ(n.type, PVND_NODE_ROUTE);
         // A route request is the node record of 344 bytes, a count and links of 12 bytes each.
         // The count is at 8 + 344 = 352, the first link at 356 and the second at 368. The whole
         // message has 380 bytes.
         EXPECT_EQ(r[0].word(8 + 344), 2u);
         auto second = r[0].template body<struct pvnd_chain_link>(8 + 344 + 4 + 12);
         EXPECT_EQ(second.node_a.get(), 4u);
         EXPECT_EQ(second.port_a, 1);
         // The ":1" without a node is sent as node 0, the mark for a port of the route itself.
         EXPECT_EQ(second.node_b.get(), 0u);
         EXPECT_EQ(second.port_b, 1);
         EXPECT_EQ(r[0].bytes.size(), 8u + 344 + 4 + 24);
       }},
      {"show node", {"show", "node5"}, {list_reply(PVND_MSG_NODES, std::vector{n5}, true)},
       printed([&] { pvn_print_node(&n5); }),
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_NODE});
         EXPECT_EQ(r[0].word(8), 5u);
       }},
      {"remove node", {"remove", "node5"}, {record_reply(PVND_MSG_DELETE_NODE, n5)}, "",
       [](const auto &r) { codes_are(r, {PVND_MSG_REMOVE_NODE}); }},
      {"dump nodes", {"dump", "nodes"}, {list_reply(PVND_MSG_NODES, std::vector{n5}, true)},
       printed([&] { pvn_print_node(&n5); }) + "\n", nullptr},
      {"add flow",
       {"add", "flow", "bssid", "02:00:00:00:00:01", "sta", "0a:bb:cc:dd:ee:ff", "node2"},
       {record_reply(PVND_MSG_NEW_FLOW, f0)},
       F + "\n",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_ADD_FLOW});
         auto f = r[0].template body<struct pvnd_flow_mib>();
         EXPECT_EQ(f.node.get(), 2u);
         EXPECT_EQ(f.pvnClientMAC[0], 0x0a);
       }},
      {"show flow", {"show", "flow", F}, {list_reply(PVND_MSG_FLOWS, std::vector{f0}, true)},
       printed([&] { pvn_print_flow(&f0); }),
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_FLOW});
         // The ID from the command line has gone from text back to the same twelve bytes.
         EXPECT_TRUE(r[0].template body<struct pvnd_fid>() == fid());
       }},
      {"remove flow", {"remove", "flow", F}, {record_reply(PVND_MSG_DELETE_FLOW, f0)}, "",
       [](const auto &r) { codes_are(r, {PVND_MSG_REMOVE_FLOW}); }},
      {"dump flows", {"dump", "flows"}, {list_reply(PVND_MSG_FLOWS, std::vector{f0, f0}, true)},
       printed([&] { pvn_print_flow(&f0); }) + "\n" + printed([&] { pvn_print_flow(&f0); }) + "\n",
       [](const auto &r) { codes_are(r, {PVND_MSG_DUMP_FLOW}); }},
      {"show dev inet", {"show", "dev1", "inet"}, {Msg(PVND_MSG_INET).rec(params).rec(ip4).rec(ip6)},
       printed([&] { pvn_show_ipstats(&ip4); }),
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_INET});
         EXPECT_EQ(r[0].word(8), 1u);
       }},
      {"show dev inet6", {"show", "dev1", "inet6"}, {Msg(PVND_MSG_INET).rec(params).rec(ip4).rec(ip6)},
       printed([&] { pvn_show_ipstats(&ip6); }), nullptr},
      {"tune dev phy channel",
       {"tune", "dev3", "phy", "channel", "36"},
       {record_reply(PVND_MSG_PHY, phy), status_reply(0)},
       "",
       [&phy](const auto &r) {
         // A change is made by reading the record, altering it and sending it back. The lookup
         // marks the number as a device with an additional bit, while the tune request carries the
         // bare index 3 and the record after it, from offset 12.
         codes_are(r, {PVND_MSG_GET_PHY, PVND_MSG_TUNE_PHY});
         EXPECT_EQ(r[0].word(8), 3u | PVND_OBJECT_DEVICE);
         EXPECT_EQ(r[1].word(8), 3u);
         auto tuned = r[1].template body<struct dot11_phy_mib>(12);
         // Only the channel fields may differ: the channel and the HT primary channel become 36
         // and the secondary channel 0. All other bytes must still have the pattern the fake sent.
         struct dot11_phy_mib expected = phy;
         expected.channel = 36;
         expected.ht_primary_channel = 36;
         expected.ht_secondary_channel = 0;
         EXPECT_EQ(memcmp(&tuned, &expected, sizeof expected), 0);
       }},
      {"show chain", {"show", "node5", "chain"}, {list_reply(PVND_MSG_CHAIN, chain, false)},
       "[0] <-> node3:0\n[1] <-> node4:1\nnode3:1 <-> node4:0\n",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_CHAIN});
         EXPECT_EQ(r[0].word(8), 5u);
       }},
      {"show redirect", {"show", "node2", "redirect"}, {record_reply(PVND_MSG_TCPIP, tcpip)},
       printed([&] { pvn_print_tcpip(&tcpip); }), [](const auto &r) { codes_are(r, {PVND_MSG_GET_TCPIP}); }},
      {"show limits",
       {"show", "node2", "flow", F, "limits"},
       {Msg(PVND_MSG_QUOTA).rec(quota(1500000, 65536, 0)).rec(quota(0, 0, 0))},
       "Input 1.50 Mbps burst 64.0 KiB \nOutput unlimited\n",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_QUOTA});
         EXPECT_EQ(r[0].word(8), 2u);
         // Requests about a flow at a node begin with the node number at offset 8 and the flow ID
         // at 12.
         EXPECT_TRUE(r[0].template body<struct pvnd_fid>(12) == fid());
       }},
      {"tune flow isolation",
       {"tune", "flow", F, "isolation", "1"},
       {list_reply(PVND_MSG_FLOWS, std::vector{f0}, true), record_reply(PVND_MSG_NEW_FLOW, f0)},
       "",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_FLOW, PVND_MSG_TUNE_FLOW});
         EXPECT_EQ(r[1].template body<struct pvnd_flow_mib>().flags.get(), 0x2080);
       }},
      {"tune flow resequence",
       {"tune", "flow", F, "resequence", "n"},
       {list_reply(PVND_MSG_FLOWS, std::vector{f0}, true), record_reply(PVND_MSG_NEW_FLOW, f0)},
       "",
       [](const auto &r) { EXPECT_EQ(r[1].template body<struct pvnd_flow_mib>().flags.get(), 0x0040); }},
      {"tune limit",
       {"tune", "node2", "flow", F, "limit", "out", "burst", "64", "kiB"},
       {Msg(PVND_MSG_QUOTA).rec(quota(1, 2, 3)).rec(quota(4, 5, 6)), status_reply(0)},
       "",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_GET_QUOTA, PVND_MSG_INSTALL_QUOTA});
         // After the node number and the flow ID the six limits start at 8 + 4 + 12 = 24, input
         // first and then output. The output burst is the word with index 4; 64 kiB makes it 65536
         // and the other five keep the values that were read.
         for (size_t i = 0; i < 6; i++)
           EXPECT_EQ(r[1].word(24 + 4 * i), (std::array<u32, 6>{1, 2, 3, 4, 65536, 6}[i])) << i;
       }},
      {"tune limit rate",
       {"tune", "node2", "flow", F, "limit", "in", "rate", "none"},
       {Msg(PVND_MSG_QUOTA).rec(quota(1, 2, 3)).rec(quota(4, 5, 6)), status_reply(0)},
       "",
       [](const auto &r) {
         // "none" is sent as 0, the value that means no limit, and only the input rate, the first
         // word, changes.
         for (size_t i = 0; i < 6; i++)
           EXPECT_EQ(r[1].word(24 + 4 * i), (std::array<u32, 6>{0, 2, 3, 4, 5, 6}[i])) << i;
       }},
      {"show rules",
       {"show", "node2", "flow", F, "rules"},
       {list_reply(PVND_MSG_RULES, rules, false)},
       [&] {
         // The expected text comes from the rule formatter itself, so this case checks that pvn
         // prints each rule on its own line and in order; the format is not examined here.
         std::string out;
         for (const auto &r : rules) {
           char line[512];
           out += std::string(ipfw_rule_format(&r, line, sizeof line)) + "\n";
         }
         return out;
       }(),
       [](const auto &r) { codes_are(r, {PVND_MSG_GET_RULES}); }},
      {"add rule to seven",
       {"tune", "node2", "flow", F, "add", "rule", "deny in 6 from any to any"},
       {list_reply(PVND_MSG_RULES, seven, false), status_reply(0), status_reply(0)},
       "",
       [](const auto &r) {
         // The set is read first and then installed in two messages: seven rules that replace the
         // old set and one that is appended. The count is at offset 24 and the rules follow at 28,
         // so the new rule is the only one in the second message.
         codes_are(r, {PVND_MSG_GET_RULES, PVND_MSG_INSTALL_RULES, PVND_MSG_INSTALL_RULES});
         EXPECT_EQ(r[1].status(), PVND_INSTALL_REPLACE);
         EXPECT_EQ(r[1].word(24), 7u);
         EXPECT_EQ(r[2].status(), PVND_INSTALL_APPEND);
         EXPECT_EQ(r[2].word(24), 1u);
         auto added = r[2].template body<struct ipfw_rulespec>(28);
         auto expected = rule("deny in 6 from any to any");
         EXPECT_EQ(memcmp(&added, &expected, sizeof added), 0);
         EXPECT_GE(r[1].lock, 1u);  // the two parts go under one lock
         EXPECT_GE(r[2].lock, 1u);
       }},
      {"clear rules", {"tune", "node2", "flow", F, "clear", "rules"}, {status_reply(0)}, "",
       [](const auto &r) {
         // Clearing needs no reading: one installation with a count of 0 replaces the set by
         // nothing.
         codes_are(r, {PVND_MSG_INSTALL_RULES});
         EXPECT_EQ(r[0].word(24), 0u);
       }},
      {"show url", {"show", "node2", "flow", F, "url"},
       {Msg(PVND_MSG_URL).u32_(15).raw("http://portal/", 15)}, "http://portal/\n", nullptr},
      {"show empty url", {"show", "node2", "flow", F, "url"}, {Msg(PVND_MSG_URL).u32_(0)}, "\n", nullptr},
      {"tune url", {"tune", "node2", "flow", F, "url", "http://x/"}, {status_reply(0)}, "",
       [](const auto &r) {
         codes_are(r, {PVND_MSG_INSTALL_URL});
         // The length includes the terminating NUL, so the nine characters of the address are sent
         // as 10.
         EXPECT_EQ(r[0].word(24), 10u);
         EXPECT_EQ(std::string(reinterpret_cast<const char *>(r[0].bytes.data()) + 28), "http://x/");
       }},
  };
  for (const ExecCase &c : cases) {
    // A case runs completely before its requests are fetched, which also empties the record file.
    // The queue is cleared at the end so that an unused reply cannot reach the next case; the lock
    // count alone is carried on.
    Outcome r = run(c.args, c.replies);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    std::vector<Request> requests = fake_.requests();
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(requests);
    }
    EXPECT_EQ(fake_.lock(), c.lock) << c.name;
    EXPECT_TRUE(fake_.clear());
  }
}

TEST_F(PvnFake, LogSettings) {
  // The steps build on each other, as the settings stay in the daemon between runs of pvn. Without
  // a sign the named modules replace the set. A plus or minus on the first word holds for the
  // words after it as well, so "-libbase libipcsock" removes both. Setting a trace address raises
  // the level to 5.
  const struct {
    std::vector<std::string> args;
    std::string shown;  // show log afterwards
  } steps[] = {
      {{"tune", "log", "level", "3"}, "Log level: 3\nLog modules: "},
      {{"tune", "log", "module", "libbase"}, "Log level: 3\nLog modules: libbase\n"},
      {{"tune", "log", "module", "+libaaa", "libipcsock"}, "Log level: 3\nLog modules: libbase libaaa libipcsock\n"},
      // Options end at the command: -libbase is no option here.
      {{"tune", "log", "module", "-libbase", "libipcsock"}, "Log level: 3\nLog modules: libaaa\n"},
      {{"tune", "log", "trace", "0a:bb:cc:dd:ee:ff"}, "Log level: 5\nLog modules: libaaa\n"},
      {{"tune", "log", "level", "2"}, "Log level: 2\nLog modules: libaaa\n"},
  };
  for (const auto &step : steps) {
    Outcome tune = run(step.args);
    EXPECT_EQ(tune.status, 0) << tune.err;
    Outcome show = run({"show", "log"});
    EXPECT_EQ(show.status, 0);
    // Only the beginning is compared, as the output goes on with the trace line, which is checked
    // after the loop.
    EXPECT_EQ(show.out.substr(0, step.shown.size()), step.shown) << step.args.back();
  }
  EXPECT_EQ(run({"show", "log"}).out, "Log level: 2\nLog modules: libaaa\nLog trace: 0a:bb:cc:dd:ee:ff\n");
  // Without an address the trace is set to all zeros, and the level, lowered to 2 in the last
  // step, goes up to 5 again.
  run({"tune", "log", "trace"});
  EXPECT_EQ(run({"show", "log"}).out, "Log level: 5\nLog modules: libaaa\nLog trace: 00:00:00:00:00:00\n");
  // Adds the 17 modules other than libaaa, which is still set, so all 18 are shown. They are
  // printed in the order of the module table, with libaaa in its place, and not in the order they
  // were added.
  run({"tune", "log", "module", "+portvaned", "tervalyd", "pilotd", "egressd", "libwlanmac", "libtervaly", "libkprog",
       "libbase", "libcipher", "libaddrcfg", "libradiodrv", "libseclink", "libswitchcore", "libnetstack",
       "libpktfilter", "libnatprobe", "libipcsock"});
  EXPECT_EQ(run({"show", "log"}).out,
            "Log level: 5\nLog modules: portvaned tervalyd pilotd egressd libwlanmac libtervaly libkprog libbase "
            "libcipher libaddrcfg libradiodrv libseclink libswitchcore libnetstack libpktfilter libaaa libnatprobe "
            "libipcsock\nLog trace: 00:00:00:00:00:00\n");
  EXPECT_EQ(fake_.requests().size(), 0u);  // IPC operations, no control requests
}

TEST_F(PvnFake, FailuresAndUnavailableCommands) {
  const std::string F = FID_TEXT;
  const struct {
    std::vector<std::string> args;
    std::vector<Bytes> replies;
    std::string err;
  } cases[] = {
      {{"show", "dev7"}, {status_reply(ENODEV)}, "No such device\n"},
      {{"remove", "node9"}, {status_reply(EALREADY)}, "Operation already in progress\n"},
      {{"show", "node2", "flow", F, "limits"}, {status_reply(EOPNOTSUPP)}, "Operation not supported\n"},
      // A reply of the wrong kind; the client library says which.
      {{"add", "policer"}, {record_reply(PVND_MSG_NEW_DEVICE, device(1, "x"))},
       "Unexpected IPC response 10\nBad message\n"},
      // The rule set is not installed when reading it failed.
      {{"tune", "node2", "flow", F, "add", "rule", "deny in 6 from any to any"}, {status_reply(ENOENT)},
       "No such file or directory\n"},
      // No pinned map at the path.
      {{"show", "xdp", "/nonexistent/pvn-map", "entry", F}, {}, "No such file or directory\n"},
      {{"dump", "xdp", "/nonexistent/pvn-map"}, {}, "No such file or directory\n"},
      // The operations stop at the first failed step: this fake refuses
      // every subscription; the tap interface is not made for an object
      // that is not there, nor for a port that is not in use.
      {{"listen"}, {}, "Operation not permitted\n"},
      {{"tap", "node2:1"}, {status_reply(ENOENT), status_reply(ENODEV)}, "No such file or directory\n"},
      {{"tap", "node2:1"}, {list_reply(PVND_MSG_NODES, std::vector{node(2, PVND_NODE_NULL)}, true)},
       "Invalid argument\n"},
      {{"divert", "dev1"}, {status_reply(ENODEV)}, "No such device\n"},
      // manage stops when the node has no HMAC record.
      {{"manage", "node2", "ssid", "x", "proto", "rsn", "key", "12345678"}, {status_reply(ENOENT)},
       "Failed to manage service: No such file or directory\nNo such file or directory\n"},
      // No WLAN driver back end takes the loopback interface.
      {{"info", "lo"}, {}, "Operation not supported\n"},
  };
  // Each failure ends with status 1, its exact message and nothing on standard output, so a script
  // never takes partial output for a result.
  for (const auto &c : cases) {
    Outcome r = run(c.args, c.replies);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    std::vector<Request> sent = fake_.requests();
    if (c.args[0] == "tune" && c.args.size() > 5 && c.args[5] == "add")
      codes_are(sent, {PVND_MSG_GET_RULES});
    // These commands fail before a control request is sent: at the missing map, at the refused
    // subscription or at the interface itself.
    if (c.replies.empty()) {
      EXPECT_TRUE(sent.empty()) << c.args[1];
    }
  }
}

// ---- Batch files ----

TEST_F(PvnFake, BatchRunsUnderOneLock) {
  // Blank lines, comments and a line with just an empty quoted word run no command, so the eight
  // lines make five requests. The quotes and the backslash must be gone from the names that reach
  // the daemon.
  const std::string file = write_file(dir_.path + "/batch",
                                      "# comment\n"
                                      "\n"
                                      "   show memory \"pool a\"   \n"
                                      "\tshow memory 'say \"hi\"'\n"
                                      "show memory pool\\ b\n"
                                      "\"\"\n"
                                      "add route :0/node3:0 node4:1/:1\n"
                                      "dump devices\n");
  // A pool record of 80 zero bytes and a site count of 0: enough for pvn to print a block, whose
  // text is the same for all three pools.
  const Bytes pool_reply = Msg(PVND_MSG_MEMPOOL).zeros(80).u32_(0);
  Outcome r = run({"-c", file}, {pool_reply, pool_reply, pool_reply, record_reply(PVND_MSG_NEW_NODE, node(5, 13)),
                             list_reply(PVND_MSG_DEVICES, std::vector{device(4, "x")}, true)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const struct pvnd_dev_mib d4 = device(4, "x");
  const struct mempool_mib empty = {};
  const std::string pool_text = printed([&] { pvn_print_mempool(&empty); });
  EXPECT_EQ(r.out, pool_text + pool_text + pool_text + "node5\n" + printed([&] { pvn_print_device(&d4); }) + "\n");
  std::vector<Request> sent = fake_.requests();
  codes_are(sent, {PVND_MSG_GET_MEMPOOL, PVND_MSG_GET_MEMPOOL, PVND_MSG_GET_MEMPOOL, PVND_MSG_ADD_NODE,
                   PVND_MSG_DUMP_DEVICES});
  const char *names[] = {"pool a", "say \"hi\"", "pool b"};
  for (size_t i = 0; i < 3 && i < sent.size(); i++)
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sent[i].bytes.data()) + 12), names[i]);
  // A lock count of exactly 1 at each request shows that the batch took the lock once at its
  // start, and not again for every line.
  for (const Request &q : sent)
    EXPECT_EQ(q.lock, 1u);
  EXPECT_EQ(fake_.lock(), 0u);

  // With -d each line is echoed as it was trimmed; in a dry run with
  // "check: " and nothing is sent.
  Outcome echo = run({"-d", "-n", "-c", file});
  EXPECT_EQ(echo.status, 0) << echo.err;
  EXPECT_EQ(echo.out,
            "check: show memory \"pool a\"\ncheck: show memory 'say \"hi\"'\ncheck: show memory pool\\ b\n"
            "check: add route :0/node3:0 node4:1/:1\ncheck: dump devices\n");
  EXPECT_TRUE(fake_.requests().empty());

  // Standard input.
  Outcome in = run({"-d", "-c", "-"}, {status_reply(0)}, "remove dev3\n");
  // The plain status is not the reply that a remove expects, so the line fails although the error
  // in it is 0. The message names the input "stdin", and the echo lacks "check: " because the line
  // was really run.
  EXPECT_EQ(in.status, 1);
  EXPECT_EQ(in.out, "remove dev3\n");
  EXPECT_EQ(in.err, "Unexpected IPC response 0\nstdin: 1: Bad message\n");
  EXPECT_EQ(fake_.lock(), 0u);
}

TEST_F(PvnFake, BatchFailuresUnlock) {
  // Longer than the 1023 characters that fit one line of a batch.
  const std::string long_word(1100, 'x');
  // Builds a line of count words, "show" and count - 1 times " a"; with 32 it goes one beyond the
  // limit of 31.
  auto words = [](int count) {
    std::string line = "show";
    for (int i = 1; i < count; i++)
      line += " a";
    return line + "\n";
  };
  const struct {
    const char *name;
    // A std::string and not a pointer, because one text has a NUL inside. It is built with its
    // length of 19: twelve characters, the NUL, " junk" and the newline. Read as a C string it
    // would look like a valid command.
    std::string text;
    std::vector<Bytes> replies;
    std::string err;         // with FILE for the file name
    u32 requests;            // control requests sent before the end
  } cases[] = {
      {"invalid line after comment and blank lines", "show modules\n# c\n\nbogus words\nshow modules\n", {},
       "FILE: 4: Invalid command\n", 0},
      {"unclosed quote", "show memory \"pool\n", {}, "FILE: 1: Invalid command\n", 0},
      {"trailing backslash", "show memory pool\\\n", {}, "FILE: 1: Invalid command\n", 0},
      {"listen is no batch command", "listen\n", {}, "FILE: 1: Invalid command\n", 0},
      {"info is no batch command", "info lo\n", {}, "FILE: 1: Invalid command\n", 0},
      {"manage is no batch command", "manage node2 ssid x\n", {}, "FILE: 1: Invalid command\n", 0},
      {"more than 31 words", words(32), {}, "FILE: 1: Invalid command\n", 0},
      {"a NUL inside a line", std::string("dump devices\0 junk\n", 19), {}, "FILE: 1: Invalid command\n", 0},
      {"failing request", "dump devices\nshow dev7\nshow modules\n",
       {list_reply(PVND_MSG_DEVICES, std::vector<struct pvnd_dev_mib>{}, true), status_reply(ENODEV)},
       "FILE: 2: No such device\n", 2},
      {"line too long", "show modules\nshow memory " + long_word + "\nshow modules\n", {},
       "FILE: 2: Line too long\n", 0},
      // Lock requests are refused while the batch holds the lock.
      {"check inside a batch", "check\n", {}, "FILE: 1: Operation not permitted\n", 0},
  };
  for (const auto &c : cases) {
    const std::string file = write_file(dir_.path + "/batch", c.text);
    auto expect = [&](std::string text) {
      for (size_t at; (at = text.find("FILE")) != std::string::npos;)
        text.replace(at, 4, file);
      return text;
    };
    Outcome r = run({"-c", file}, c.replies);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, expect(c.err)) << c.name;
    EXPECT_EQ(fake_.requests().size(), c.requests) << c.name;
    // Also after a failed line the lock must be gone, or every later configuration would find the
    // daemon locked.
    EXPECT_EQ(fake_.lock(), 0u) << c.name;
    // A dry run stops at the same line and sends nothing.
    Outcome dry = run({"-n", "-c", file});
    // Syntax errors are found without running anything, so a dry run stops at them with the same
    // message. The failing request and the check inside the batch go wrong only when they are
    // carried out, and their dry runs succeed.
    if (c.requests == 0 && c.text != "check\n") {
      EXPECT_EQ(dry.status, 1) << c.name;
      EXPECT_EQ(dry.err, expect(c.err)) << c.name;
    } else {
      EXPECT_EQ(dry.status, 0) << c.name;
    }
    EXPECT_TRUE(fake_.requests().empty()) << c.name;
    // Standard input is named "stdin".
    if (c.requests == 0 && c.text != "check\n") {
      Outcome in = run({"-n", "-c", "-"}, {}, c.text);
      std::string err = c.err;
      // Replaces the leading FILE, so the message must be the same for both sources except for the
      // name.
      err.replace(0, 4, "stdin");
      EXPECT_EQ(in.err, err) << c.name;
    }
    // Here one reply or another may be left in the queue, and it must not answer the first request
    // of the next case.
    EXPECT_TRUE(fake_.clear());
    fake_.requests();
  }
}

TEST_F(PvnFake, BatchLineLengthLimit) {
  // 1022 characters and the newline fit the line buffer; one more does not
  // and must not run as two commands.
  const std::string fits = "dump devices" + std::string(1010, ' ') + "\n";
  // 12 characters of the command, 1010 spaces and the newline. The assertion guards the sum, since
  // one character more or less would test something else.
  ASSERT_EQ(fits.size(), 1023u);
  // The second copy lacks its newline: the last line of a file must be run even if it is not
  // terminated.
  const std::string file = write_file(dir_.path + "/fits", fits + fits.substr(0, 1022));
  EXPECT_EQ(run({"-n", "-c", file}).status, 0);
  const Bytes none = list_reply(PVND_MSG_DEVICES, std::vector<struct pvnd_dev_mib>{}, true);
  Outcome ok = run({"-c", file}, {none, none});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // One request for each of the two lines shows that neither was split nor dropped.
  EXPECT_EQ(fake_.requests().size(), 2u);

  // The command and its spaces take 1023 characters. A reader that simply went on after filling
  // its buffer would see "remove dev7" as the next line and remove a device nobody named in a line
  // of its own.
  const std::string split = "dump devices" + std::string(1011, ' ') + "remove dev7\n";
  const std::string file2 = write_file(dir_.path + "/split", split);
  Outcome r = run({"-d", "-c", file2});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, file2 + ": 1: Line too long\n");
  // The -d option would echo a line that was accepted, so the empty output shows that no part of
  // it was.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(fake_.lock(), 0u);
}

TEST_F(PvnFake, BatchOpenAndReadErrors) {
  Outcome missing = run({"-c", dir_.path + "/missing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Could not open " + dir_.path + "/missing: No such file or directory\n");

  // A directory opens but cannot be read: the batch fails and still unlocks.
  const std::string sub = dir_.path + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  // On Linux, opening a directory for reading succeeds and the error comes with the first read. It
  // has to be told apart from the end of an empty file, which would count as success.
  Outcome r = run({"-c", sub});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not read " + sub + ": Is a directory\n");
  EXPECT_EQ(fake_.lock(), 0u);
  // A dry run reads the file as well and must fail in the same way, though it never took a lock.
  Outcome dry = run({"-n", "-c", sub});
  EXPECT_EQ(dry.status, 1);
}

// ---- Quiet mode ----

TEST_F(PvnFake, QuietKeepsErrorsOutOfSockets) {
  Outcome r = run({"-q", "show", "dev7"}, {status_reply(ENODEV)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // The line is invalid, so without -q there would be a message, and -d would turn on the echo.
  const std::string file = write_file(dir_.path + "/batch", "bogus\n");
  Outcome batch = run({"-q", "-d", "-c", file});
  EXPECT_EQ(batch.status, 1);
  EXPECT_EQ(batch.err, "");
  EXPECT_EQ(batch.out, "");  // -q also ends the echo of -d
  EXPECT_EQ(fake_.lock(), 0u);

  // While pvn waits for its daemon, descriptor 2 leads to /dev/null, not to
  // a socket that took the number.
  const std::string path = dir_.path + "/portvanesock.424242";
  // The test itself holds the socket that stands for process 424242 and does not answer, so pvn
  // stays in its wait while its descriptors are examined.
  int fd = bind_unix(path);
  ASSERT_GE(fd, 0);
  int in, out, err;
  pid_t pid = spawn(kPvn, {"-q", "-p", "424242", "check"}, environment(dir_.path, {}), &in, &out, &err);
  ASSERT_GT(pid, 0);
  // An arrived datagram proves that pvn has dealt with its options and opened its own socket.
  // Looking at the descriptors earlier could find them in their initial state.
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);  // pvn's request has arrived
  char target[256] = {};
  // A new descriptor takes the lowest free number. Had -q merely closed descriptor 2, pvn's socket
  // could have got it, and error output would go to the daemon as a message. readlink adds no
  // terminator, which the zeroed buffer with its spare byte provides.
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/fd/2").c_str(), target, sizeof target - 1);
  EXPECT_GT(n, 0);
  EXPECT_STREQ(target, "/dev/null");
  // pvn is still waiting for a reply that will not come, so it is killed, and then reaped so that
  // it does not remain as a zombie.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(in);
  close(out);
  close(err);
  close(fd);
}

}  // namespace

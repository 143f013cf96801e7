// pvn listen, tap and divert from the outside, in network namespaces that
// the test process makes and enters: the tun/tap interface kind chosen for
// each port encapsulation as `ip -d link` shows it; frames injected into
// node ports captured by tshark on the interface and decoded as the
// interface's link type, byte for byte; a UDP/IP device's diverted
// datagrams from a kernel socket in a peer namespace; the lines of listen
// for deletions and private events; the end of the operations by SIGINT,
// by the daemon's exit (through the process connector and by polling) and
// by a refused liveness probe; and a subscriber suspended with SIGSTOP,
// which neither stalls the daemon nor sees anything but whole
// notifications afterwards. The exit watch itself is tested directly.
// The process connector answers only in the initial network namespace, so
// the tests of the watch through it stay there, as does the station-event
// test against the fake daemon (no interfaces, no traffic).
//
// The Radiotap encapsulation belongs to radio devices and nodes, which this
// daemon does not build: its tap is shown against a fake daemon (the real
// IPC server in a forked child answering with canned replies), as are the
// 802.11 station events.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/uclient.h"
#include "ipc/userver.h"
#include "packet.h"
#include "scheduler.h"
#include "tests/common/fake_daemon.h"
#include "tests/common/run_program.h"
#include "tests/common/shell.h"
#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"
#include "utility/proc_watch.h"

namespace {

using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;

const std::string kPvn = PV_BINARY_DIR "/utility/pvn";

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

bool have_tshark() { return sh("command -v tshark") == 0; }

// ---- Processes under test ----

// A program running with its standard output and error on pipes, read
// without blocking as the test goes.
struct Proc {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string out_text, err_text;
  int status = -2;  // exit status once ended; -1 when a signal ended it

  bool start(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
             const std::function<void()> &before_exec = {}) {
    int po[2], pe[2];
    if (pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
      return false;
    pid = spawn_with(program, args, env, -1, po[1], pe[1], before_exec);
    close(po[1]);
    close(pe[1]);
    out = po[0];
    err = pe[0];
    fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);
    return pid > 0;
  }

  void pump() {
    char chunk[4096];
    ssize_t n;
    while (out >= 0 && (n = read(out, chunk, sizeof chunk)) > 0)
      out_text.append(chunk, static_cast<size_t>(n));
    while (err >= 0 && (n = read(err, chunk, sizeof chunk)) > 0)
      err_text.append(chunk, static_cast<size_t>(n));
  }

  bool ended() {
    if (pid <= 0)
      return true;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid)
      return false;
    pid = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pump();
    return true;
  }

  bool wait_out(const std::string &text, int timeout_ms) {
    return wait_until(
        [&] {
          pump();
          return out_text.find(text) != std::string::npos;
        },
        timeout_ms);
  }
  bool wait_err(const std::string &text, int timeout_ms) {
    return wait_until(
        [&] {
          pump();
          return err_text.find(text) != std::string::npos;
        },
        timeout_ms);
  }
  bool wait_exit(int timeout_ms) {
    return wait_until([&] { return ended(); }, timeout_ms);
  }
  // Until the output has not grown for quiet_ms (at most timeout_ms).
  void wait_quiet(int quiet_ms, int timeout_ms) {
    size_t seen = out_text.size();
    auto quiet_since = std::chrono::steady_clock::now(), start = quiet_since;
    for (;;) {
      pump();
      auto now = std::chrono::steady_clock::now();
      if (out_text.size() != seen) {
        seen = out_text.size();
        quiet_since = now;
      }
      if (now - quiet_since >= std::chrono::milliseconds(quiet_ms) ||
          now - start >= std::chrono::milliseconds(timeout_ms))
        return;
      usleep(10000);
    }
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int st;
      waitpid(pid, &st, 0);
      pid = -1;
    }
    pump();
    if (out >= 0)
      close(out);
    if (err >= 0)
      close(err);
    out = err = -1;
  }
  ~Proc() { stop(); }
};

// A one-shot pvn command.
Outcome pvn(const std::string &rundir, const std::vector<std::string> &args) {
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
    return Outcome();
  pid_t pid = spawn_with(kPvn, args, environment(rundir), -1, po[1], pe[1]);
  close(po[1]);
  close(pe[1]);
  return collect(pid, po[0], pe[0]);
}

// The voluntary context switches of a process: how often it woke from a wait.
long wakeups(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      return atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
  return -1;
}

// ---- Captures ----

// A classic pcap file: link type and frames.
struct Pcap {
  u32 linktype = ~0u;
  std::vector<Bytes> frames;
};

Pcap read_pcap(const std::string &path) {
  Pcap p;
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32_at = [&](size_t at) {
    u32 v;
    memcpy(&v, all.data() + at, 4);
    return v;
  };
  if (all.size() < 24 || (u32_at(0) != 0xa1b2c3d4 && u32_at(0) != 0xa1b23c4d))
    return p;
  p.linktype = u32_at(20);
  for (size_t at = 24; at + 16 <= all.size();) {
    u32 n = u32_at(at + 8);
    if (at + 16 + n > all.size())
      break;
    p.frames.emplace_back(all.begin() + static_cast<long>(at + 16), all.begin() + static_cast<long>(at + 16 + n));
    at += 16 + n;
  }
  return p;
}

// tshark capturing a given number of frames from an interface into a pcap
// file.
struct Tshark {
  Proc proc;
  std::string file;

  bool start(const std::string &iface, size_t count, const std::string &path) {
    file = path;
    if (!proc.start("/usr/bin/tshark",
                    {"-i", iface, "-c", std::to_string(count), "-a", "duration:30", "-F", "pcap", "-w", file},
                    environment("")))
      return false;
    // Capturing once the file has its header; room for the capture to
    // settle (the file comes before the filter is in place, and a loaded
    // machine is slow).
    bool capturing = wait_until(
        [&] {
          struct stat st;
          return stat(file.c_str(), &st) == 0 && st.st_size >= 24;
        },
        15000);
    usleep(1000000);
    return capturing;
  }
  // The frames once tshark has taken them all.
  Pcap finish(int timeout_ms = 20000) {
    proc.wait_exit(timeout_ms);
    proc.stop();
    return read_pcap(file);
  }
};

// The protocol stack tshark decodes in each frame of a capture.
std::vector<std::string> decoded(const std::string &file) {
  std::istringstream lines(capture("tshark -r " + file + " -T fields -e frame.protocols 2>/dev/null"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);)
    out.push_back(line);
  return out;
}

// A packet socket on an interface, without blocking.
int packet_socket(const char *ifname) {
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0)
    return -1;
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<Bytes> drain_socket(int fd) {
  std::vector<Bytes> out;
  for (int i = 0; i < 100000; i++) {
    Bytes b(65536);
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    if (n < 0)
      break;
    b.resize(static_cast<size_t>(n));
    out.push_back(std::move(b));
  }
  return out;
}

// `ip -d link show` of an interface, once it is up (bounded wait).
std::string link_when_up(const std::string &ifname, int timeout_ms = 5000) {
  std::string text;
  wait_until(
      [&] {
        text = capture("ip -d link show dev " + ifname + " 2>/dev/null");
        return text.find(",UP") != std::string::npos || text.find("<UP") != std::string::npos;
      },
      timeout_ms);
  return text;
}

// ---- Frames ----

u8 fill(size_t i, u8 seed) { return static_cast<u8>(i * 7 + seed); }

Bytes ethernet_frame(size_t size, u8 seed) {
  Bytes b(size);
  const u8 head[14] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x61, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x62, 0x88, 0xb5};
  memcpy(b.data(), head, sizeof head);
  for (size_t i = sizeof head; i < size; i++)
    b[i] = fill(i, seed);
  return b;
}

// An 802.11 data frame to the DS with an LLC/SNAP header for the local
// experimental ethertype.
Bytes dot11_frame(size_t size, u8 seed) {
  Bytes b(size);
  const u8 head[32] = {0x08, 0x01, 0x00, 0x00, 0x02, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x61,
                       0x02, 0x00, 0x5e, 0x00, 0x00, 0x09, 0x10, 0x00, 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0xb5};
  memcpy(b.data(), head, sizeof head);
  for (size_t i = sizeof head; i < size; i++)
    b[i] = fill(i, seed);
  return b;
}

// Radiotap (flags, rate, channel) in front of an 802.11 data frame.
Bytes radiotap_frame(size_t size, u8 seed) {
  const u8 head[14] = {0x00, 0x00, 14, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x6c, 0x09, 0xa0, 0x00};
  Bytes b(head, head + sizeof head);
  Bytes inner = dot11_frame(size - sizeof head, seed);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

u16 ip_checksum(const u8 *p, size_t n) {
  u32 sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
  if (n & 1)
    sum += static_cast<u32>(p[n - 1] << 8);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(~sum);
}

// An IPv4 UDP datagram of size bytes in all, checksums right.
Bytes ip_packet(size_t size, u8 seed) {
  Bytes b(size);
  const u8 head[28] = {0x45, 0x00, static_cast<u8>(size >> 8), static_cast<u8>(size), 0x12, 0x34, 0x40, 0x00,
                       64,   17,   0x00, 0x00, 10, 9, 9, 1, 10, 9, 9, 2,
                       0x9c, 0x40, 0x9c, 0x41, static_cast<u8>((size - 20) >> 8), static_cast<u8>(size - 20), 0, 0};
  memcpy(b.data(), head, sizeof head);
  for (size_t i = sizeof head; i < size; i++)
    b[i] = fill(i, seed);
  u16 sum = ip_checksum(b.data(), 20);
  b[10] = static_cast<u8>(sum >> 8);
  b[11] = static_cast<u8>(sum);
  return b;
}

// ---- The fake daemon ----

constexpr u32 FAKE_NOTIFY = 0x7f000003;  // send the first queued message to its event's members
constexpr u32 FAKE_JOINS = 0x7f000004;   // reply: the number of joins so far

// The subscription event that a notification of the code goes to.
u16 fake_event_of(u32 code) {
  switch (code) {
  case PVND_MSG_INPUT:
    return PORTVANED_EVENT_INPUT;
  case PVND_MSG_OUTPUT:
    return PORTVANED_EVENT_OUTPUT;
  case PVND_MSG_DROP:
    return PORTVANED_EVENT_DROP;
  case PVND_MSG_DIVERT:
    return PORTVANED_EVENT_DIVERT;
  case PVND_MSG_DELETE_DEVICE:
  case PVND_MSG_DELETE_NODE:
  case PVND_MSG_DELETE_FLOW:
    return PORTVANED_EVENT_DELETE;
  default:
    return PORTVANED_EVENT_PRIVATE;
  }
}

constexpr u16 FAKE_EVENTS = 7;

struct FakeState {
  std::deque<Bytes> queue;           // canned replies, then notifications
  struct list members[FAKE_EVENTS];  // subscriber handles by event, whatever the object
  u32 joins;
  struct userver *server;
};

u32 fake_request(void *user, void *buffer, u32 length, u32 capacity, int) {
  auto *st = static_cast<FakeState *>(user);
  auto *b = static_cast<u8 *>(buffer);
  if (fake_queue_piece(st->queue, b, length))
    return 0;
  const u32 code = fake_code(b, length);
  if (code == FAKE_JOINS) {
    memcpy(b, &st->joins, sizeof st->joins);
    return sizeof st->joins;
  }
  if (code == FAKE_NOTIFY) {
    u32 sent = 0;
    if (!st->queue.empty()) {
      Bytes msg = st->queue.front();
      st->queue.pop_front();
      list_foreach(pos, &st->members[fake_event_of(fake_code(msg.data(), static_cast<u32>(msg.size())))]) {
        if (userver_notify(st->server, pos, msg.data(), static_cast<u32>(msg.size())) >= 0)
          sent++;
      }
    }
    memcpy(b, &sent, sizeof sent);
    return sizeof sent;
  }
  static const Bytes ok = ctltest::Msg(PVND_MSG_STATUS).bytes;
  const Bytes &reply = st->queue.empty() ? ok : st->queue.front();
  auto size = static_cast<u32>(reply.size());
  if (size > capacity)
    return size;
  memcpy(b, reply.data(), size);
  if (!st->queue.empty())
    st->queue.pop_front();
  return size;
}

int fake_join(void *user, struct list *member, const void *filter, u32 length, int) {
  auto *st = static_cast<FakeState *>(user);
  const auto *f = static_cast<const u8 *>(filter);
  const u16 event = length >= 2 ? static_cast<u16>(f[0] << 8 | f[1]) : FAKE_EVENTS;
  if (event >= FAKE_EVENTS)
    return -1;
  list_insert_tail(&st->members[event], member);
  st->joins++;
  return 0;
}

struct FakeDaemon {
  TempDir dir;
  std::string path;
  pid_t pid = -1;
  struct uclient *control = nullptr;

  bool start() {
    std::string base = dir.path + "/portvanesock";
    fflush(nullptr);
    pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      static FakeState st;
      for (struct list &l : st.members)
        list_init(&l);
      static const struct userver_ops ops = {fake_request, nullptr, fake_join, nullptr};
      fake_serve(base, &ops, &st, &st.server, true);
    }
    path = base + "." + std::to_string(pid);
    if (!wait_until([&] { return unix_bound(path); }, 5000))
      return false;
    control = uclient_create(path.c_str());
    return control != nullptr;
  }
  void stop() {
    uclient_delete(control);
    control = nullptr;
    if (pid > 0)
      end_process(pid, 5000);
    pid = -1;
  }
  ~FakeDaemon() { stop(); }
  bool command(u32 code, const u8 *data, size_t n, u32 *answer = nullptr) {
    Bytes msg = ctltest::Msg(code).raw(data, n).bytes;
    const void *reply = nullptr;
    ssize_t got = uclient_request(control, msg.data(), static_cast<u32>(msg.size()), &reply);
    if (got < 0)
      return false;
    if (answer && got >= 4)
      memcpy(answer, reply, 4);
    return true;
  }
  bool queue(const Bytes &msg) {
    return fake_queue_in_pieces(msg, [&](u32 code, const u8 *piece, size_t n) { return command(code, piece, n); });
  }
  // Send the first queued message to every member: the members reached.
  u32 notify() {
    u32 sent = ~0u;
    command(FAKE_NOTIFY, nullptr, 0, &sent);
    return sent;
  }
  // Wait until the fake has taken n subscriptions.
  bool members(u32 n) {
    return wait_until(
        [&] {
          u32 joins = 0;
          return command(FAKE_JOINS, nullptr, 0, &joins) && joins >= n;
        },
        5000);
  }
};

// ---- Namespaces and the daemon ----

int serial;

// A fixture whose test runs inside a network namespace of its own, entered
// by the test process; the daemon and every pvn started run there too.
class InNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces and tun/tap interfaces";
    pool_ = packet_pool_new(&kInjectPool);
    ASSERT_NE(pool_, nullptr);
    if (!enter_)
      return;
    ns_ = "pvl" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    made_.push_back(ns_);
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_GE(there, 0);
    ASSERT_EQ(setns(there, CLONE_NEWNET), 0) << strerror(errno);
    close(there);
    inside_ = true;
    ASSERT_EQ(sh("ip link set lo up"), 0);
    // No router solicitations or other frames of the stack's own on the
    // interfaces of the test.
    write_text("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    write_text("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  }

  void TearDown() override {
    for (Proc *p : procs_)
      p->stop();
    pvnc_free(client_);
    client_ = nullptr;
    if (daemon_.pid > 0)
      daemon_.stop();
    mempool_delete(pool_);
    pool_ = nullptr;
    if (inside_) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
      inside_ = false;
    }
    if (home_ >= 0)
      close(home_);
    for (const std::string &ns : made_)
      sh("ip netns del " + ns);
  }

  void start_daemon() {
    ASSERT_TRUE(daemon_.start(dir_.path, {"-d"})) << daemon_.log_text();
    client_ = pvnc_new(daemon_.socket.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(client_, nullptr);
  }

  // A second namespace joined to this one by a veth pair: "vm" here with
  // 10.77.0.1, "vp" there with 10.77.0.2.
  void add_peer() {
    peer_ = ns_ + "p";
    ASSERT_EQ(sh("ip netns add " + peer_), 0);
    made_.push_back(peer_);
    ASSERT_EQ(sh("ip link add vm type veth peer name vp netns " + peer_), 0);
    ASSERT_EQ(sh("ip addr add 10.77.0.1/24 dev vm && ip link set vm up"), 0);
    ASSERT_EQ(sh("ip netns exec " + peer_ + " sh -c 'ip addr add 10.77.0.2/24 dev vp && ip link set vp up "
                                            "&& ip link set lo up'"),
              0);
  }

  // Send UDP datagrams with the payloads from a kernel socket in the peer
  // namespace to 10.77.0.1:port.
  void send_from_peer(u16 port, const std::vector<Bytes> &payloads) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int there = open(("/run/netns/" + peer_).c_str(), O_RDONLY | O_CLOEXEC);
      if (there < 0 || setns(there, CLONE_NEWNET) < 0)
        _exit(2);
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
      for (const Bytes &p : payloads) {
        if (sendto(s, p.data(), p.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0)
          _exit(3);
        usleep(2000);
      }
      _exit(0);
    }
    int st = reap(pid, 30000);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "sending from the peer failed";
  }

  // A long-running pvn command of the test.
  Proc &run_pvn(const std::vector<std::string> &args, const std::string &rundir = "") {
    auto *p = new Proc;
    owned_.emplace_back(p);
    procs_.push_back(p);
    EXPECT_TRUE(p->start(kPvn, args, environment(rundir.empty() ? dir_.path : rundir)));
    return *p;
  }

  // Wait until the daemon has taken n more subscriptions than before.
  bool joined(size_t before, size_t n) {
    return daemon_.wait_count("joined multicast group", before + n, 5000);
  }
  size_t joins() const { return daemon_.log_count("joined multicast group"); }

  u32 add_node(u8 type, const char *peer = nullptr, u16 port = 0) {
    struct pvnd_node_mib n = {};
    n.type = type;
    if (peer) {
      n.peer.sin.sin_family = AF_INET;
      inet_pton(AF_INET, peer, &n.peer.sin.sin_addr);
      n.peer.sin.sin_port = htons(port);
    }
    EXPECT_EQ(pvnc_add_node(client_, &n, nullptr, 0), 0) << strerror(errno) << daemon_.log_text();
    return n.index.get();
  }
  struct pvnd_fid add_flow(u32 node, u8 last) {
    struct pvnd_flow_mib f = {};
    f.node.set(node);
    const u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, last};
    memcpy(f.pvnClientMAC, mac, 6);
    EXPECT_EQ(pvnc_add_flow(client_, &f), 0) << strerror(errno) << daemon_.log_text();
    return f.fid;
  }
  u32 add_device(const char *ifname) {
    struct pvnd_dev_mib d = {};
    d.ifindex.set(if_nametoindex(ifname));
    d.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    EXPECT_EQ(pvnc_add_device(client_, &d), 0) << strerror(errno) << daemon_.log_text();
    return d.ifindex.get();
  }
  bool inject(u32 node, const struct pvnd_fid &fid, u8 port, u8 encap, const Bytes &frame) {
    struct packet *p = packet_alloc(pool_, static_cast<u32>(frame.size()));
    if (!p)
      return false;
    memcpy(p->data, frame.data(), frame.size());
    ssize_t n = pvnc_inject_input(client_, node, &fid, port, encap, p);
    packet_free(p);
    return n >= 0;
  }

  // Injected packets may be larger than pvn's own pool buffers.
  static constexpr struct packet_pool_config kInjectPool = {8192, 64, 16, 64, 0, 0};

  bool enter_ = true;  // false: the test stays in the initial network namespace
  TempDir dir_;
  ctltest::Daemon daemon_;
  struct pvnc_client *client_ = nullptr;
  struct mempool *pool_ = nullptr;
  std::string ns_, peer_;
  std::vector<std::string> made_;
  int home_ = -1;
  bool inside_ = false;
  std::vector<Proc *> procs_;
  std::vector<std::unique_ptr<Proc>> owned_;
};

std::string fid_text(const struct pvnd_fid &fid) {
  char text[PVND_FID_TEXT_LENGTH + 1];
  return pvnd_fid_format(&fid, text, sizeof text);
}

}  // namespace

// ---- tap ----

namespace {

struct TapCase {
  const char *name;
  u8 encap;
  u8 node_type;           // node of the real daemon with a port of the encapsulation
  u8 port;
  const char *to;         // "to" name, or NULL for the default name
  const char *link;       // what `ip -d link` shows
  const char *kind;       // "tun type tap" or "tun type tun"
  u32 linktype;           // pcap link type of the capture
  const char *decoded;    // start of tshark's protocol stack
  Bytes (*frame)(size_t size, u8 seed);
};

// Ethernet on a Null node's port, IEEE 802.11 on the inner port of a native
// tunnel node and IP on its outer port; Radiotap against the fake daemon.
const TapCase kTapCases[] = {
    {"ethernet", PVND_ENCAP_ETHERNET, PVND_NODE_NULL, 0, "mon-eth0", "link/ether", "tun type tap", 1,
     "eth:ethertype", ethernet_frame},
    {"dot11", PVND_ENCAP_DOT11, PVND_NODE_TUNNEL, 1, nullptr, "link/ieee802.11 ", "tun type tap", 105, "wlan",
     dot11_frame},
    {"ip", PVND_ENCAP_IP, PVND_NODE_TUNNEL, 0, nullptr, "link/none", "tun type tun", 101, "raw:ip:udp", ip_packet},
    {"radiotap", PVND_ENCAP_RADIOTAP, 0, 0, nullptr, "link/ieee802.11/radiotap", "tun type tap", 127,
     "radiotap:wlan_radio:wlan", radiotap_frame},
};

// Sizes of the frames of each case: the last one spans two of pvn's pool
// buffers (2048 bytes).
const size_t kSizes[] = {64, 1400, 3000};

void PrintTo(const TapCase &c, std::ostream *os) { *os << c.name; }

class TapTest : public InNetns, public ::testing::WithParamInterface<TapCase> {};

TEST_P(TapTest, InterfaceKindAndFramesByteForByte) {
  if (!have_tshark())
    GTEST_FAIL() << "needs tshark";
  const TapCase &c = GetParam();
  std::vector<Bytes> frames;
  for (size_t i = 0; i < std::size(kSizes); i++)
    frames.push_back(c.frame(kSizes[i], static_cast<u8>(i * 31 + 1)));

  std::unique_ptr<FakeDaemon> fake;
  u32 node = 0;
  struct pvnd_fid fid = {};
  std::string rundir;
  size_t before = 0;
  if (c.encap == PVND_ENCAP_RADIOTAP) {
    fake = std::make_unique<FakeDaemon>();
    ASSERT_TRUE(fake->start());
    rundir = fake->dir.path;
    node = 5;
    struct pvnd_node_mib n = {};
    n.index.set(node);
    n.type = 1;
    n.ports[0].type.set(pvnd_port_type(PVND_ENCAP_RADIOTAP, 0, 0));
    ASSERT_TRUE(fake->queue(ctltest::Msg(PVND_MSG_NODES).b32(1).zeros(4).raw(&n, sizeof n).bytes));
  } else {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    node = c.node_type == PVND_NODE_TUNNEL ? add_node(c.node_type, "10.9.9.9", 5000) : add_node(c.node_type);
    ASSERT_NE(node, 0u);
    fid = add_flow(node, 0x61);
    before = joins();
  }

  std::vector<std::string> args = {"tap", "node" + std::to_string(node) + ":" + std::to_string(c.port)};
  if (c.to)
    args.insert(args.end(), {"to", c.to});
  Proc &tap = run_pvn(args, rundir);
  const std::string ifname =
      c.to ? std::string(c.to) : "node" + std::to_string(node) + "." + std::to_string(c.port);

  const std::string link = link_when_up(ifname);
  tap.pump();
  ASSERT_NE(link.find(c.link), std::string::npos) << link << tap.err_text;
  EXPECT_NE(link.find(c.kind), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  if (fake) {
    ASSERT_TRUE(fake->members(2));
  } else {
    ASSERT_TRUE(joined(before, 2)) << daemon_.log_text();
  }

  Tshark tshark;
  ASSERT_TRUE(tshark.start(ifname, frames.size(), dir_.path + "/" + c.name + ".pcap")) << tshark.proc.err_text;
  for (const Bytes &f : frames) {
    if (fake) {
      ASSERT_TRUE(fake->queue(ctltest::Msg(PVND_MSG_INPUT)
                                  .b32(node)
                                  .raw(&fid, sizeof fid)
                                  .b8(c.port)
                                  .b8(c.encap)
                                  .b8(0)
                                  .raw(f.data(), f.size())
                                  .bytes));
      EXPECT_EQ(fake->notify(), 1u);
    } else {
      ASSERT_TRUE(inject(node, fid, c.port, c.encap, f)) << strerror(errno);
    }
  }
  Pcap pcap = tshark.finish();
  EXPECT_EQ(pcap.linktype, c.linktype);
  ASSERT_EQ(pcap.frames.size(), frames.size()) << tshark.proc.err_text << (fake ? "" : daemon_.log_text());
  for (size_t i = 0; i < frames.size(); i++)
    EXPECT_TRUE(pcap.frames[i] == frames[i]) << "frame " << i << " of " << frames[i].size() << " bytes, captured "
                                             << pcap.frames[i].size();
  std::vector<std::string> stacks = decoded(tshark.file);
  ASSERT_EQ(stacks.size(), frames.size());
  for (const std::string &stack : stacks)
    EXPECT_EQ(stack.rfind(c.decoded, 0), 0u) << stack;

  // SIGINT ends the tap with 0, and its interface goes with it.
  kill(tap.pid, SIGINT);
  ASSERT_TRUE(tap.wait_exit(3000));
  EXPECT_EQ(tap.status, 0) << tap.err_text;
  EXPECT_EQ(tap.err_text, "");
  EXPECT_EQ(if_nametoindex(ifname.c_str()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Encapsulations, TapTest, ::testing::ValuesIn(kTapCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Names: the default of a node port, one given after "to", and one too
// long, which is refused before anything is made.
TEST_F(InNetns, TapNamesAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  u32 node = add_node(PVND_NODE_NULL);
  Proc &named = run_pvn({"tap", "node" + std::to_string(node) + ":1", "to", "mon0"});
  EXPECT_NE(link_when_up("mon0").find("link/ether"), std::string::npos) << named.err_text;

  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"tap", "node" + std::to_string(node) + ":0", "to", "abcdefghijklmnop"},
       "Interface name abcdefghijklmnop is longer than 15 characters\nInvalid command\n"},
      // A port that the node does not use.
      {{"tap", "node" + std::to_string(node) + ":2"}, "Invalid argument\n"},
      {{"tap", "node99:0"}, "No such file or directory\n"},
      {{"divert", "dev99"}, "No such device\n"},
      // The name of an interface that exists.
      {{"tap", "node" + std::to_string(node) + ":0", "to", "mon0"},
       "Failed to create tap device: interface mon0 exists already\nFile exists\n"},
  };
  for (const auto &r : refused) {
    Outcome o = pvn(dir_.path, r.args);
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(o.err, r.err) << o;
  }
  EXPECT_EQ(capture("ip -o link show | grep -c abcdefghijklmno"), "0");
  EXPECT_EQ(capture("ip -o link show | grep -c 'node.*\\.'"), "0");

  // The default name of a node port.
  Proc &plain = run_pvn({"tap", "node" + std::to_string(node) + ":0"});
  EXPECT_NE(link_when_up("node" + std::to_string(node) + ".0").find("link/ether"), std::string::npos)
      << plain.err_text;
}

// A persistent tun/tap interface of the name given, made here beforehand
// and attached to nothing: 0, or -1 with errno.
int make_persistent(const char *name, short mode) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  ifr.ifr_flags = static_cast<short>(mode | IFF_NO_PI);
  int result = ioctl(fd, TUNSETIFF, &ifr) < 0 || ioctl(fd, TUNSETPERSIST, 1) < 0 ? -1 : 0;
  int error = errno;
  close(fd);
  errno = error;
  return result;
}

// An interface's flags and link type, as the kernel has them.
struct LinkState {
  bool exists = false;
  short flags = 0;
  int type = -1;
};
LinkState link_state(const char *name) {
  LinkState st;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  if (sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
    st.exists = true;
    st.flags = ifr.ifr_flags;
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) == 0)
      st.type = ifr.ifr_hwaddr.sa_family;
  }
  if (sock >= 0)
    close(sock);
  return st;
}

// A tun/tap interface that exists, persistent and detached, is refused and
// left as it was: neither attached, nor given another link type, nor
// brought up.
TEST_F(InNetns, TapRefusesAPersistentInterface) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  const u32 node = add_node(PVND_NODE_TUNNEL, "10.9.9.9", 5000);
  const struct {
    const char *name;
    short mode;
    int type;  // the link type it was made with
  } cases[] = {
      {"keep-tap0", IFF_TAP, ARPHRD_ETHER},
      {"keep-tun0", IFF_TUN, ARPHRD_NONE},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(make_persistent(c.name, c.mode), 0) << c.name << ": " << strerror(errno);
    // Port 1 carries IEEE 802.11: taken over, the interface would get its
    // link type.
    Proc &p = run_pvn({"tap", "node" + std::to_string(node) + ":1", "to", c.name});
    ASSERT_TRUE(p.wait_exit(5000)) << c.name << " was taken over: " << p.err_text;
    EXPECT_EQ(p.status, 1) << c.name;
    EXPECT_EQ(p.err_text,
              std::string("Failed to create tap device: interface ") + c.name + " exists already\nFile exists\n");
    const LinkState st = link_state(c.name);
    EXPECT_TRUE(st.exists) << c.name;
    EXPECT_FALSE(st.flags & IFF_UP) << c.name;
    EXPECT_EQ(st.type, c.type) << c.name;
  }
}

}  // namespace

// ---- divert ----

namespace {

// The port of the VXLAN endpoint of the divert tests.
constexpr u16 kDivertPort = 4789;

class DivertTest : public InNetns {
 protected:
  void SetUp() override {
    InNetns::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(add_peer());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    dev_ = add_device("vm");
    ASSERT_NE(dev_, 0u);
    // A VXLAN endpoint: what reaches it and belongs to no flow is diverted.
    struct pvnd_sock_mib sock = {};
    sock.addr.sin.sin_family = AF_INET;
    sock.addr.sin.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.77.0.1", &sock.addr.sin.sin_addr);
    sock.proto = PVND_PROTO_VXLAN;
    sock.ifindex.set(dev_);
    ASSERT_EQ(pvnc_add_socket(client_, &sock), 0) << strerror(errno) << daemon_.log_text();
  }

  // Start pvn divert and wait for its interface and subscription.
  Proc &divert(std::string *ifname) {
    size_t before = joins();
    // With -d pvn logs the messages it discards, the rest of a notification
    // whose tail the daemon dropped among them.
    Proc &p = run_pvn({"-d", "divert", "dev" + std::to_string(dev_)});
    *ifname = "dev" + std::to_string(dev_);
    link_ = link_when_up(*ifname);
    EXPECT_TRUE(joined(before, 1)) << daemon_.log_text() << p.err_text;
    return p;
  }

  static constexpr u16 kPort = kDivertPort;
  u32 dev_ = 0;
  std::string link_;
};

// A payload of size bytes whose first four bytes number it.
Bytes numbered(size_t size, u32 number) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++)
    b[i] = fill(i, static_cast<u8>(number));
  b[0] = static_cast<u8>(number >> 24);
  b[1] = static_cast<u8>(number >> 16);
  b[2] = static_cast<u8>(number >> 8);
  b[3] = static_cast<u8>(number);
  return b;
}

// The UDP payload of an IPv4 packet from the peer to the endpoint, or an
// empty vector for anything else.
Bytes udp_payload(const Bytes &ip) {
  if (ip.size() < 28 || ip[0] != 0x45 || ip[9] != 17 || static_cast<size_t>(ip[2] << 8 | ip[3]) != ip.size())
    return {};
  const u8 peer[4] = {10, 77, 0, 2}, endpoint[4] = {10, 77, 0, 1};
  if (memcmp(&ip[12], peer, 4) != 0 || memcmp(&ip[16], endpoint, 4) != 0 ||
      (ip[22] << 8 | ip[23]) != kDivertPort || static_cast<size_t>(ip[24] << 8 | ip[25]) != ip.size() - 20)
    return {};
  return Bytes(ip.begin() + 28, ip.end());
}

TEST_F(DivertTest, UnplaceableDatagramsOfAPeerReachTheTun) {
  if (!have_tshark())
    GTEST_FAIL() << "needs tshark";
  std::string ifname;
  Proc &p = divert(&ifname);
  EXPECT_NE(link_.find("link/none"), std::string::npos) << link_ << p.err_text;
  EXPECT_NE(link_.find("tun type tun"), std::string::npos) << link_;

  // The last datagram is fragmented on the wire and spans two of pvn's pool
  // buffers once reassembled.
  const std::vector<Bytes> sent = {numbered(100, 1), numbered(1400, 2), numbered(3000, 3)};
  int wire = packet_socket("vm");
  ASSERT_GE(wire, 0);
  Tshark tshark;
  ASSERT_TRUE(tshark.start(ifname, sent.size(), dir_.path + "/divert.pcap")) << tshark.proc.err_text;
  ASSERT_NO_FATAL_FAILURE(send_from_peer(kPort, sent));
  Pcap pcap = tshark.finish();
  std::vector<Bytes> on_wire = drain_socket(wire);
  close(wire);

  EXPECT_EQ(pcap.linktype, 101u);
  ASSERT_EQ(pcap.frames.size(), sent.size()) << daemon_.log_text();
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_TRUE(udp_payload(pcap.frames[i]) == sent[i]) << "datagram " << i << ", " << pcap.frames[i].size()
                                                        << " bytes diverted";
    // The unfragmented ones as the kernel received them, but for what a
    // UDP socket does not tell and the daemon leaves 0 in the header it
    // puts back: identification, fragment word, header and UDP checksums.
    if (sent[i].size() <= 1400) {
      auto blank = [](Bytes b) {
        for (size_t at : {4, 5, 6, 7, 10, 11, 26, 27})
          if (at < b.size())
            b[at] = 0;
        return b;
      };
      bool same = false;
      for (const Bytes &w : on_wire)
        same = same || blank(w) == blank(pcap.frames[i]);
      EXPECT_TRUE(same) << "datagram " << i << " differs from the one on the wire";
    }
  }
  for (const std::string &stack : decoded(tshark.file))
    EXPECT_EQ(stack.rfind("raw:ip:udp", 0), 0u) << stack;
}

}  // namespace

namespace {

// The state letter of a process ('T' while stopped).
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = all.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= all.size() ? '?' : all[close_paren + 2];
}

// The number in the first four payload bytes.
u32 number_of(const Bytes &payload) {
  return payload.size() < 4 ? ~0u : static_cast<u32>(payload[0] << 24 | payload[1] << 16 | payload[2] << 8 | payload[3]);
}

// While divert is stopped, large notifications (15 datagrams each) and
// small ones fill its socket until the daemon can send no more and drops
// the rest of a message; the daemon goes on answering, and once resumed
// the tun sees only whole datagrams, and every one sent after the resume.
TEST_F(DivertTest, SuspendedSubscriberStallsNothingAndGetsWholeDatagrams) {
  std::string ifname;
  Proc &p = divert(&ifname);
  int tun = packet_socket(ifname.c_str());
  ASSERT_GE(tun, 0);
  int room = 8 << 20;
  setsockopt(tun, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);

  std::map<u32, Bytes> sent;
  auto batch = [&](u32 first, u32 count) {
    std::vector<Bytes> payloads;
    for (u32 n = first; n < first + count; n++) {
      payloads.push_back(numbered(n % 2 ? 300 : 60000, n));
      sent[n] = payloads.back();
    }
    return payloads;
  };

  kill(p.pid, SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return proc_state(p.pid) == 'T'; }, 3000));
  ASSERT_NO_FATAL_FAILURE(send_from_peer(kPort, batch(1000, 40)));
  auto start = Clock::now();
  Outcome dump = pvn(dir_.path, {"dump", "devices"});
  EXPECT_EQ(dump.status, 0) << dump;
  EXPECT_LT(ms_since(start), 2000) << "the daemon waited for the stopped subscriber";
  kill(p.pid, SIGCONT);

  // The resumed subscriber first empties its socket of what came while it
  // stood (until the tun has been quiet for half a second, at most 10 s):
  // while that socket is still full the daemon rightly drops what it
  // cannot send, and a loaded machine may take a while.
  std::vector<Bytes> got;
  auto quiet_since = Clock::now();
  for (int i = 0; i < 1000 && ms_since(quiet_since) < 500; i++) {
    std::vector<Bytes> frames = drain_socket(tun);
    if (!frames.empty())
      quiet_since = Clock::now();
    for (Bytes &b : frames)
      got.push_back(std::move(b));
    usleep(10000);
  }

  // One at a time, each once the one before arrived: three large ones at
  // once would fill the subscriber's socket buffer (about 200 kB) whenever
  // the resumed divert is slow to read, and the daemon then rightly cuts one.
  std::vector<Bytes> after = batch(5000, 6);
  std::set<u32> numbers;
  for (const Bytes &a : after) {
    ASSERT_NO_FATAL_FAILURE(send_from_peer(kPort, {a}));
    wait_until(
        [&] {
          for (Bytes &b : drain_socket(tun))
            got.push_back(std::move(b));
          numbers.clear();
          for (const Bytes &b : got)
            numbers.insert(number_of(udp_payload(b)));
          return numbers.count(number_of(a)) > 0;
        },
        5000);
  }
  close(tun);

  size_t before_resume = 0;
  for (const Bytes &b : got) {
    Bytes payload = udp_payload(b);
    auto it = sent.find(number_of(payload));
    ASSERT_TRUE(it != sent.end()) << "a diverted packet of " << b.size() << " bytes that is no datagram sent";
    EXPECT_TRUE(payload == it->second) << "datagram " << it->first << " came cut or merged";
    before_resume += it->first < 5000;
  }
  EXPECT_EQ(numbers.size(), got.size()) << "a datagram came twice";
  for (const Bytes &a : after)
    EXPECT_EQ(numbers.count(number_of(a)), 1u) << "datagram " << number_of(a) << " sent after the resume is missing";
  // The socket could not hold all that came while the operation stood.
  EXPECT_LT(before_resume, 40u);
  EXPECT_TRUE(p.wait_exit(0) == false) << p.err_text;
}

}  // namespace

// ---- listen ----

namespace {

class ListenTest : public InNetns {
 protected:
  void SetUp() override {
    InNetns::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(start_daemon());
  }
  // Start pvn listen and wait for its two subscriptions.
  Proc &listen(const std::vector<std::string> &object = {}) {
    size_t before = joins();
    std::vector<std::string> args = {"listen"};
    args.insert(args.end(), object.begin(), object.end());
    Proc &p = run_pvn(args);
    EXPECT_TRUE(joined(before, 2)) << daemon_.log_text() << p.err_text;
    return p;
  }
  void remove(const std::vector<std::string> &what) {
    std::vector<std::string> args = {"remove"};
    args.insert(args.end(), what.begin(), what.end());
    Outcome o = pvn(dir_.path, args);
    EXPECT_EQ(o.status, 0) << o;
  }
  // SIGINT or SIGTERM ends listen with 0; what it printed until then.
  std::string interrupt(Proc &p, int signo = SIGINT) {
    kill(p.pid, signo);
    EXPECT_TRUE(p.wait_exit(3000));
    EXPECT_EQ(p.status, 0) << p.err_text;
    EXPECT_EQ(p.err_text, "");
    return p.out_text;
  }
};

// One object listened to, and what removing it prints; another object of
// the same kind goes first and must not be heard.
TEST_F(ListenTest, DeletionOfTheObjectListenedTo) {
  ASSERT_EQ(sh("ip link add vd0 type veth peer name vd0p && ip link add vd1 type veth peer name vd1p"), 0);
  const u32 d0 = add_device("vd0"), d1 = add_device("vd1");
  const u32 n0 = add_node(PVND_NODE_POLICER), n1 = add_node(PVND_NODE_NULL);
  const struct pvnd_fid f0 = add_flow(n0, 0x41), f1 = add_flow(n1, 0x42);
  const std::string D0 = "dev" + std::to_string(d0), D1 = "dev" + std::to_string(d1);
  const std::string N0 = "node" + std::to_string(n0), N1 = "node" + std::to_string(n1);
  const struct {
    const char *what;
    std::string object;                  // listened to
    std::vector<std::string> other, it;  // removed first, then the object itself
    std::string line;
    int signo;                           // that ends listen afterwards
  } cases[] = {
      {"flow", N0, {"flow", fid_text(f1)}, {"flow", fid_text(f0)}, "Flow " + fid_text(f0) + " deleted\n", SIGINT},
      {"node", N0, {N1}, {N0}, "Node " + N0 + " deleted\n", SIGTERM},
      {"device", D0, {D1}, {D0}, "Device " + D0 + " deleted\n", SIGINT},
  };
  for (const auto &c : cases) {
    Proc &p = listen({c.object});
    remove(c.other);
    remove(c.it);
    EXPECT_TRUE(p.wait_out(c.line, 3000)) << c.what << ": " << p.out_text << p.err_text;
    EXPECT_EQ(interrupt(p, c.signo), c.line) << c.what;
  }
}

// Without an object every deletion of a batch that removes several
// objects is printed.
TEST_F(ListenTest, EveryDeletionOfABatch) {
  ASSERT_EQ(sh("ip link add vd0 type veth peer name vd0p"), 0);
  const u32 d = add_device("vd0");
  const u32 a = add_node(PVND_NODE_POLICER), b = add_node(PVND_NODE_NULL);
  const struct pvnd_fid fa = add_flow(a, 0x51), fb = add_flow(a, 0x52), fc = add_flow(b, 0x53);
  Proc &p = listen();
  const std::string batch = dir_.path + "/batch";
  write_text(batch, "remove flow " + fid_text(fa) + "\nremove flow " + fid_text(fb) + "\nremove flow " +
                        fid_text(fc) + "\nremove node" + std::to_string(a) + "\nremove node" + std::to_string(b) +
                        "\nremove dev" + std::to_string(d) + "\n");
  Outcome o = pvn(dir_.path, {"-c", batch});
  ASSERT_EQ(o.status, 0) << o;
  const std::vector<std::string> expected = {
      "Flow " + fid_text(fa) + " deleted",       "Flow " + fid_text(fb) + " deleted",
      "Flow " + fid_text(fc) + " deleted",       "Node node" + std::to_string(a) + " deleted",
      "Node node" + std::to_string(b) + " deleted", "Device dev" + std::to_string(d) + " deleted",
  };
  EXPECT_TRUE(p.wait_out(expected.back(), 3000)) << p.out_text << p.err_text;
  EXPECT_TRUE(wait_until(
      [&] {
        p.pump();
        return std::count(p.out_text.begin(), p.out_text.end(), '\n') >= static_cast<long>(expected.size());
      },
      3000));
  std::string out = interrupt(p);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::vector<std::string> want = expected;
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want) << out;
}

// A policer flow whose input volume runs out reports it.
TEST_F(ListenTest, VolumeReached) {
  const u32 n = add_node(PVND_NODE_POLICER);
  const struct pvnd_fid fid = add_flow(n, 0x61);
  struct pvnd_quota quota[2] = {};
  quota[0].volume.set(300);
  quota[1].volume.set(300);
  ASSERT_EQ(pvnc_install_quota(client_, n, &fid, quota), 0) << strerror(errno);
  Proc &p = listen({"node" + std::to_string(n)});
  for (u8 i = 0; i < 3; i++)
    ASSERT_TRUE(inject(n, fid, 0, PVND_ENCAP_ETHERNET, ethernet_frame(200, i)));
  const std::string line = "Data volume reached on node " + std::to_string(n) + " for flow " + fid_text(fid) + "\n";
  EXPECT_TRUE(p.wait_out(line, 3000)) << p.out_text << daemon_.log_text();
  EXPECT_EQ(interrupt(p), line);
}

// While another client holds the daemon locked the liveness probe is
// refused, and listen ends with its error; unlocked, it keeps running.
TEST_F(ListenTest, RefusedProbeWhileLocked) {
  Proc &p = listen();
  usleep(1500000);
  ASSERT_FALSE(p.ended()) << p.err_text;
  Outcome lock = pvn(dir_.path, {"configure"});
  ASSERT_EQ(lock.status, 0) << lock;
  auto start = Clock::now();
  EXPECT_TRUE(p.wait_exit(3000));
  EXPECT_LT(ms_since(start), 2500);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err_text, "Operation not permitted\n");
  Outcome unlock = pvn(dir_.path, {"commit"});
  EXPECT_EQ(unlock.status, 0) << unlock;
}

// A stopped listen: the flows removed meanwhile do not hold the daemon up;
// once continued, every line it prints is whole and names a removed flow
// once, and what comes after the resume is heard.
TEST_F(ListenTest, SuspendedListenStallsNothing) {
  const u32 n = add_node(PVND_NODE_NULL);
  constexpr int kFlows = 400;
  std::set<std::string> flows;
  std::string batch;
  for (int i = 0; i < kFlows; i++) {
    struct pvnd_flow_mib f = {};
    f.node.set(n);
    const u8 mac[6] = {0x02, 0x00, 0x5e, 0x30, static_cast<u8>(i >> 8), static_cast<u8>(i)};
    memcpy(f.pvnClientMAC, mac, 6);
    ASSERT_EQ(pvnc_add_flow(client_, &f), 0) << strerror(errno);
    flows.insert(fid_text(f.fid));
    batch += "remove flow " + fid_text(f.fid) + "\n";
  }
  const struct pvnd_fid last = add_flow(n, 0xfe);
  write_text(dir_.path + "/batch", batch);

  Proc &p = listen({"node" + std::to_string(n)});
  kill(p.pid, SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return proc_state(p.pid) == 'T'; }, 3000));
  auto start = Clock::now();
  Outcome o = pvn(dir_.path, {"-c", dir_.path + "/batch"});
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_LT(ms_since(start), 5000) << "the daemon waited for the stopped subscriber";
  kill(p.pid, SIGCONT);
  // The resumed listen first prints what waited in its socket; while that
  // is still full the daemon rightly drops a notification it cannot send.
  p.wait_quiet(500, 10000);
  remove({"flow", fid_text(last)});
  const std::string last_line = "Flow " + fid_text(last) + " deleted\n";
  EXPECT_TRUE(p.wait_out(last_line, 5000)) << p.err_text;
  std::string out = interrupt(p);

  std::istringstream in(out);
  std::set<std::string> heard;
  size_t lines = 0;
  for (std::string line; std::getline(in, line); lines++) {
    ASSERT_EQ(line.rfind("Flow ", 0), 0u) << line;
    ASSERT_GT(line.size(), 13u);
    std::string id = line.substr(5, line.size() - 13);
    EXPECT_EQ(line.substr(line.size() - 8), " deleted") << line;
    EXPECT_TRUE(flows.count(id) || id == fid_text(last)) << line;
    heard.insert(id);
  }
  EXPECT_EQ(heard.size(), lines) << "a line came twice";
  EXPECT_EQ(out.substr(out.size() - last_line.size()), last_line);
}

// True while the process waits to write to its standard output: blocked
// in the write, or in a wait for that one descriptor alone (the event wait
// has two).
bool waits_on_stdout(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, first, second;
  in >> number >> first >> second;
  return (number == std::to_string(SYS_write) && first == "0x1") ||
         (number == std::to_string(SYS_ppoll) && second == "0x1");
}

// Standard output is a pipe that nobody reads: once it is full and listen
// waits to write, SIGINT or SIGTERM still ends it at once, with status 0.
TEST_F(ListenTest, StalledOutputStopsOnASignal) {
  const u32 n = add_node(PVND_NODE_NULL);
  for (int signo : {SIGINT, SIGTERM}) {
    std::string batch;
    for (int i = 0; i < 200; i++) {
      struct pvnd_flow_mib f = {};
      f.node.set(n);
      const u8 mac[6] = {0x02, 0x00, 0x5e, 0x40, static_cast<u8>(signo), static_cast<u8>(i)};
      memcpy(f.pvnClientMAC, mac, 6);
      ASSERT_EQ(pvnc_add_flow(client_, &f), 0) << strerror(errno);
      batch += "remove flow " + fid_text(f.fid) + "\n";
    }
    write_text(dir_.path + "/batch", batch);
    int po[2];
    ASSERT_EQ(pipe2(po, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(po[1], F_SETPIPE_SZ, 4096), 0);
    const size_t before = joins();
    pid_t pid = spawn_with(kPvn, {"listen", "node" + std::to_string(n)}, environment(dir_.path), -1, po[1], -1);
    close(po[1]);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(joined(before, 2)) << daemon_.log_text();
    Outcome o = pvn(dir_.path, {"-c", dir_.path + "/batch"});
    EXPECT_EQ(o.status, 0) << o;
    // 200 lines of some 40 bytes do not fit into the pipe.
    EXPECT_TRUE(wait_until(
        [&] {
          int queued = 0;
          return ioctl(po[0], FIONREAD, &queued) == 0 && queued > 4096 - 64 && waits_on_stdout(pid);
        },
        5000))
        << "listen did not fill its output: " << [&] {
             int queued = -1;
             ioctl(po[0], FIONREAD, &queued);
             std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
             std::string line;
             std::getline(in, line);
             return std::to_string(queued) + " queued, " + line;
           }();
    kill(pid, signo);
    auto start = Clock::now();
    int st = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 3000);
    const long took = ms_since(start);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    close(po[0]);
    EXPECT_TRUE(ended) << strsignal(signo) << " did not end listen";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << strsignal(signo) << ": " << st;
    EXPECT_LT(took, 3000) << strsignal(signo);
  }
}

// Start pvn by Proc::start, with descriptors 3 to 1102 open on
// /dev/null when it starts (the descriptor limit raised for them), so that
// its own descriptors get numbers beyond 1100.
bool start_crowded(Proc &p, const std::vector<std::string> &args, const std::vector<std::string> &env) {
  constexpr int kInherited = 1100;
  return p.start(kPvn, args, env, [] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_max < kInherited + 256)
      _exit(125);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(4096, limit.rlim_max));
    if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
      _exit(125);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = 3; fd < 3 + kInherited; fd++)
      if (fd != null && dup2(null, fd) < 0)
        _exit(125);
    fcntl(null, F_SETFD, 0);  // it fills a place of its own
  });
}

// Started with 1100 descriptors inherited, listen still hears the daemon
// and stops on SIGINT; manage, whose wait cannot take such descriptor
// numbers, refuses at once instead of running deaf.
TEST_F(ListenTest, DescriptorsBeyondTheSelectLimit) {
  const u32 n = add_node(PVND_NODE_NULL);
  const u32 service = add_node(PVND_NODE_SERVICE);
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_max, 1100u + 256u) << "the descriptor limit does not allow 1100 inherited descriptors";
  Proc listen_proc, manage_proc;
  const size_t before = joins();
  ASSERT_TRUE(start_crowded(listen_proc, {"listen"}, environment(dir_.path)));
  EXPECT_TRUE(joined(before, 2)) << daemon_.log_text() << listen_proc.err_text;
  remove({"node" + std::to_string(n)});
  const std::string line = "Node node" + std::to_string(n) + " deleted\n";
  EXPECT_TRUE(listen_proc.wait_out(line, 3000)) << listen_proc.out_text << listen_proc.err_text;
  EXPECT_EQ(interrupt(listen_proc), line);

  ASSERT_TRUE(start_crowded(manage_proc, {"manage", "node" + std::to_string(service), "ssid", "deaf"},
                            environment(dir_.path)));
  EXPECT_TRUE(manage_proc.wait_exit(5000)) << "manage runs without its notifications";
  EXPECT_EQ(manage_proc.status, 1);
  EXPECT_NE(manage_proc.err_text.find("Failed to manage service"), std::string::npos) << manage_proc.err_text;
}

// The station events come from radio nodes, which the fake daemon stands
// in for: each private notification and its line.
TEST(ListenFake, PrivateEventLines) {
  FakeDaemon fake;
  ASSERT_TRUE(fake.start());
  struct pvnd_fid fid;
  const u8 id[12] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07, 0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  memcpy(fid.bytes, id, 12);
  const std::string F = "020000000007-0abbccddeeff";
  auto event = [&](u32 code) { return ctltest::Msg(code).b32(9).raw(&fid, sizeof fid); };
  const struct {
    Bytes msg;
    std::string line;
  } cases[] = {
      {event(PVND_MSG_ASSOCIATED).bytes, "Client with flow " + F + " associated on node 9\n"},
      {event(PVND_MSG_DISASSOCIATED).b16(0).bytes,
       "Client with flow " + F + " disassociated on node 9 by client request\n"},
      {event(PVND_MSG_DISASSOCIATED).b16(8).bytes,
       "Client with flow " + F + " disassociated on node 9 with reason code 8\n"},
      {event(PVND_MSG_MIC_FAILURE).bytes, "IEEE 802.11 MIC failure on node 9 for flow " + F + "\n"},
      {event(PVND_MSG_QUOTA_REACHED).bytes, "Data volume reached on node 9 for flow " + F + "\n"},
      // Events without a line of their own print nothing.
      {ctltest::Msg(PVND_MSG_CHANNEL_SWITCH).b32(3).bytes, ""},
  };
  Proc p;
  ASSERT_TRUE(p.start(kPvn, {"listen", "node9"}, environment(fake.dir.path)));
  ASSERT_TRUE(fake.members(2)) << p.err_text;
  std::string all;
  for (const auto &c : cases) {
    ASSERT_TRUE(fake.queue(c.msg));
    EXPECT_EQ(fake.notify(), 1u);
    all += c.line;
    if (!c.line.empty()) {
      EXPECT_TRUE(p.wait_out(all, 3000)) << p.out_text;
    }
  }
  // The fake's end is the daemon's exit.
  fake.stop();
  EXPECT_TRUE(p.wait_exit(3000));
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err_text, "No such process\n");
  EXPECT_EQ(p.out_text, all);
}

// ---- A hostile daemon ----

// What the hostile daemon and the test share, in memory both see.
struct HostileShared {
  std::atomic<u64> sent;   // payload bytes streamed so far
  std::atomic<int> joins;  // subscriptions taken
  std::atomic<int> go;     // set by the test once it has measured pvn at rest
};

// A request taken by a daemon of the test's own from its plain socket.
struct PlainRequest {
  struct umsghdr header = {};
  Bytes payload;
  struct sockaddr_un from = {};
  socklen_t from_len = 0;
  int fd = -1;  // the descriptor passed with it, -1 for none
};

// Bind a datagram socket to path: the descriptor, or -1.
int plain_bind(const std::string &path) {
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (sock >= 0 && bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    close(sock);
    return -1;
  }
  return sock;
}

// One request from the socket without waiting; every passed descriptor but
// the first is closed.
bool plain_take(int sock, PlainRequest &r) {
  r = PlainRequest();
  u8 request[UMSG_DATAGRAM_SIZE];
  struct iovec iov = {request, sizeof request};
  alignas(struct cmsghdr) char control[256];
  struct msghdr msg = {};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof r.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0)
    return false;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
      continue;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (r.fd < 0)
      r.fd = fd;
    else
      close(fd);
  }
  r.from_len = msg.msg_namelen;
  if (n < static_cast<ssize_t>(sizeof r.header)) {
    if (r.fd >= 0)
      close(r.fd);
    return false;
  }
  memcpy(&r.header, request, sizeof r.header);
  r.payload.assign(request + sizeof r.header, request + n);
  return true;
}

// Answer a request: its type and sequence number with the flags and payload.
void plain_answer(int sock, const PlainRequest &r, u8 flags, const Bytes &payload = {}) {
  const struct umsghdr header = {r.header.type, flags, r.header.seq};
  Bytes d(sizeof header + payload.size());
  memcpy(d.data(), &header, sizeof header);
  std::copy(payload.begin(), payload.end(), d.begin() + sizeof header);
  sendto(sock, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const struct sockaddr *>(&r.from), r.from_len);
}

// A daemon of the test's own on a plain socket named base.<pid>: it
// acknowledges every request and, once told to go, streams one
// notification that never ends into the descriptor of the last join:
// fragments of 4092 bytes, each marked that more follow, until the reader
// is gone, limit bytes went out or 60 seconds passed.
[[noreturn]] void hostile_daemon(const std::string &base, HostileShared *shared, u64 limit) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int sock = plain_bind(base + "." + std::to_string(getpid()));
  if (sock < 0)
    _exit(2);
  u8 fragment[UMSG_DATAGRAM_SIZE];
  memset(fragment, 0xa5, sizeof fragment);
  const struct umsghdr more = {UMSG_TYPE_REQUEST, UMSG_MORE, 0};
  memcpy(fragment, &more, sizeof more);
  int notify = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const bool streaming = notify >= 0 && shared->go && shared->sent < limit;
    struct pollfd fds[2] = {{sock, POLLIN, 0}, {notify, POLLOUT, 0}};
    if (poll(fds, streaming ? 2 : 1, 100) < 0 && errno != EINTR)
      break;
    PlainRequest r;
    if ((fds[0].revents & POLLIN) && plain_take(sock, r)) {
      if (r.fd >= 0 && r.header.type == UMSG_TYPE_JOIN) {
        if (notify >= 0)
          close(notify);
        notify = r.fd;
        shared->joins++;
      } else if (r.fd >= 0) {
        close(r.fd);
      }
      plain_answer(sock, r, UMSG_ACK);
    }
    if (!streaming || !(fds[1].revents & POLLOUT))
      continue;
    for (int burst = 0; burst < 64; burst++) {
      ssize_t n = send(notify, fragment, sizeof fragment, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN)
        break;
      if (n < 0)
        _exit(0);  // the reader is gone
      shared->sent += static_cast<u64>(n) - sizeof more;
    }
  }
  _exit(0);
}

// A figure of /proc/PID/status in KiB (VmRSS:, VmHWM:), -1 when missing.
long status_kib(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0)
      return atol(line.c_str() + field.size());
  return -1;
}

// The environment with a small sanitizer quarantine: the freed memory that a
// sanitizer build holds back would otherwise count as the program's own.
std::vector<std::string> small_quarantine(std::vector<std::string> env) {
  for (std::string &e : env)
    if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
      e += ":quarantine_size_mb=16";
      return env;
    }
  env.push_back("ASAN_OPTIONS=quarantine_size_mb=16");
  return env;
}

// A notification that never ends: listen's memory stays within the bound
// of one message while four times that streams in, and SIGINT ends it with
// status 0 while the stream still flows.
TEST(ListenHostile, EndlessNotificationStaysBoundedAndSigintEndsIt) {
  TempDir dir;
  void *map = mmap(nullptr, sizeof(HostileShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto *shared = new (map) HostileShared();
  const u64 measure_at = 4ull * UCLIENT_MESSAGE_MAX, limit = 8ull * UCLIENT_MESSAGE_MAX;
  fflush(nullptr);
  pid_t fake = fork();
  ASSERT_GE(fake, 0);
  if (fake == 0)
    hostile_daemon(dir.path + "/portvanesock", shared, limit);
  const std::string path = dir.path + "/portvanesock." + std::to_string(fake);
  ASSERT_TRUE(wait_until([&] { return unix_bound(path); }, 5000));

  Proc p;
  ASSERT_TRUE(p.start(kPvn, {"listen"}, small_quarantine(environment(dir.path))));
  ASSERT_TRUE(wait_until([&] { return shared->joins >= 2; }, 5000)) << p.err_text;
  const long rest = status_kib(p.pid, "VmRSS:");
  shared->go = 1;
  EXPECT_TRUE(wait_until([&] { return shared->sent >= measure_at || p.ended(); }, 60000));
  ASSERT_FALSE(p.ended()) << p.err_text;
  const long peak = status_kib(p.pid, "VmHWM:");
  kill(p.pid, SIGINT);
  EXPECT_TRUE(p.wait_exit(3000)) << "SIGINT did not end listen";
  const u64 sent = shared->sent;
  EXPECT_EQ(p.status, 0) << p.err_text;
  EXPECT_LT(sent, limit) << "listen ended only with the stream";
  // One message at most, and what growing it to the bound costs.
  const long bound_kib = static_cast<long>(5 * (UCLIENT_MESSAGE_MAX >> 10) / 2);
  EXPECT_LT(peak - rest, bound_kib) << "KiB at rest " << rest << ", at the peak " << peak << ", streamed "
                                    << (sent >> 20) << " MiB";
  RecordProperty("growth_kib", static_cast<int>(peak - rest));
  RecordProperty("streamed_mib", static_cast<int>(sent >> 20));
  kill(fake, SIGKILL);
  waitpid(fake, nullptr, 0);
  munmap(map, sizeof(HostileShared));
}

// ---- Signals while pvn waits ----

// What the scripted daemon and the test share, in memory both see.
struct ScriptShared {
  std::atomic<int> joins;     // subscriptions taken
  std::atomic<int> syncs;     // sync requests taken
  std::atomic<int> dripped;   // fragments of sync replies sent
  std::atomic<int> notified;  // notifications whose second fragment went out
};

// How the scripted daemon treats its clients.
struct Script {
  std::vector<Bytes> replies;  // to control requests in turn; an empty status after them
  bool drip = false;           // a sync gets a fragment marked "more follows" every 5 s, never the last
  Bytes notification;          // when not empty: sent to the last join every 130 ms, in two fragments 50 ms apart
};

// A daemon of the test's own on a plain socket named base.<pid> that
// plays the script until its parent is gone or 60 seconds have passed.
[[noreturn]] void script_daemon(const std::string &base, ScriptShared *shared, const Script &script) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int sock = plain_bind(base + "." + std::to_string(getpid()));
  if (sock < 0)
    _exit(2);
  size_t replied = 0;
  int notify = -1;
  std::vector<std::pair<PlainRequest, Clock::time_point>> drips;  // syncs being answered, next fragment due
  const size_t half = script.notification.size() / 2;
  auto next_notice = Clock::now();
  bool first_half_sent = false;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    struct pollfd pfd = {sock, POLLIN, 0};
    poll(&pfd, 1, 10);
    PlainRequest r;
    while (plain_take(sock, r)) {
      if (r.header.type == UMSG_TYPE_JOIN && r.fd >= 0) {
        if (notify >= 0)
          close(notify);
        notify = r.fd;
        r.fd = -1;
        shared->joins++;
      }
      if (r.fd >= 0)
        close(r.fd);
      if (r.header.type == UMSG_TYPE_SYNC && script.drip) {
        shared->syncs++;
        drips.emplace_back(r, Clock::now());
      } else if (r.header.type == UMSG_TYPE_SYNC) {
        shared->syncs++;
        plain_answer(sock, r, UMSG_ACK);
      } else if (r.header.type == UMSG_TYPE_REQUEST) {
        static const Bytes ok = ctltest::Msg(PVND_MSG_STATUS).bytes;
        plain_answer(sock, r, UMSG_ACK, replied < script.replies.size() ? script.replies[replied++] : ok);
      } else {
        plain_answer(sock, r, UMSG_ACK);
      }
    }
    const auto now = Clock::now();
    for (auto &[request, due] : drips) {
      if (now < due)
        continue;
      plain_answer(sock, request, UMSG_ACK | UMSG_MORE, Bytes(16, 0x5a));
      shared->dripped++;
      due = now + std::chrono::seconds(5);
    }
    if (notify < 0 || script.notification.empty() || now < next_notice)
      continue;
    const struct umsghdr header = {UMSG_TYPE_REQUEST, static_cast<u8>(first_half_sent ? 0 : UMSG_MORE), 0};
    Bytes d(sizeof header);
    memcpy(d.data(), &header, sizeof header);
    if (first_half_sent)
      d.insert(d.end(), script.notification.begin() + static_cast<long>(half), script.notification.end());
    else
      d.insert(d.end(), script.notification.begin(), script.notification.begin() + static_cast<long>(half));
    if (send(notify, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN)
      _exit(0);  // the reader is gone
    if (first_half_sent)
      shared->notified++;
    next_notice = now + std::chrono::milliseconds(first_half_sent ? 80 : 50);
    first_half_sent = !first_half_sent;
  }
  _exit(0);
}

// A scripted daemon in a forked child, with its run directory.
struct ScriptDaemon {
  TempDir dir;
  ScriptShared *shared = nullptr;
  pid_t pid = -1;

  bool start(const Script &script) {
    void *map = mmap(nullptr, sizeof(ScriptShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
      return false;
    shared = new (map) ScriptShared();
    fflush(nullptr);
    pid = fork();
    if (pid < 0)
      return false;
    if (pid == 0)
      script_daemon(dir.path + "/portvanesock", shared, script);
    return wait_until([&] { return unix_bound(dir.path + "/portvanesock." + std::to_string(pid)); }, 5000);
  }
  ~ScriptDaemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (shared)
      munmap(shared, sizeof(ScriptShared));
  }
};

// True while the process waits for one descriptor alone: a request waiting
// for its reply (the event wait of the operations has two).
bool waits_for_one(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, first, second;
  in >> number >> first >> second;
  return number == std::to_string(SYS_ppoll) && second == "0x1";
}

// Send the signal and measure how long the operation takes to stop; it
// must end with status 0 and nothing on standard error, well within the
// time a reply may take. An operation with a tun/tap interface removes it
// as it ends, and the kernel's removal waits for the network configuration
// lock, which other tests hold at times: for it the bound is on leaving the
// wait, and the end comes within seconds.
void expect_prompt_stop(Proc &p, int signo, const std::string &what, bool interface = false) {
  const auto start = Clock::now();
  const pid_t pid = p.pid;
  kill(pid, signo);
  const bool left = wait_until([&] { return !waits_for_one(pid) || p.ended(); }, 3000);
  const long leaving = ms_since(start);
  std::string after;  // what it does once out of the wait
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/syscall"), after);
  const bool ended = p.wait_exit(interface ? 5000 : 3000);
  const long took = ms_since(start);
  EXPECT_TRUE(left && ended) << what << ": " << strsignal(signo) << " did not end it";
  EXPECT_LT(interface ? leaving : took, 500) << what << ": " << strsignal(signo) << ", left the wait after " << leaving
                                            << " ms (then \"" << after << "\"), ended after " << took << " ms";
  EXPECT_EQ(p.status, 0) << what << ": " << strsignal(signo) << " " << p.err_text;
  EXPECT_EQ(p.err_text, "") << what << ": " << strsignal(signo);
}

// The operations and what the script answers for their set-up.
struct StopCase {
  const char *name;
  std::vector<std::string> args;
  int joins;       // subscriptions the operation takes
  bool interface;  // it makes a tun/tap interface
};

const int kStopSignals[] = {SIGINT, SIGTERM};

class StopTest : public InNetns {
 protected:
  // Wait for the interface of the last case to be gone before the next
  // one makes it again.
  void gone(const char *ifname) {
    EXPECT_TRUE(wait_until([&] { return if_nametoindex(ifname) == 0; }, 3000)) << ifname << " is still there";
  }
};

// A daemon stopped with SIGSTOP answers no liveness probe: SIGINT and
// SIGTERM end listen, tap and divert at once all the same, while the
// probe waits for its reply.
TEST_F(StopTest, StoppedDaemon) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  ASSERT_EQ(sh("ip link add vs0 type veth peer name vs0p"), 0);
  const u32 dev = add_device("vs0");
  const u32 node = add_node(PVND_NODE_NULL);
  ASSERT_NE(dev, 0u);
  ASSERT_NE(node, 0u);
  const std::string tapname = "node" + std::to_string(node) + ".0", divertname = "dev" + std::to_string(dev);
  const StopCase cases[] = {
      {"listen", {"listen"}, 2, false},
      {"tap", {"tap", "node" + std::to_string(node) + ":0"}, 2, true},
      {"divert", {"divert", "dev" + std::to_string(dev)}, 1, true},
  };
  for (const StopCase &c : cases) {
    for (int signo : kStopSignals) {
      const size_t before = joins();
      Proc &p = run_pvn(c.args);
      ASSERT_TRUE(joined(before, static_cast<size_t>(c.joins))) << c.name << daemon_.log_text() << p.err_text;
      ASSERT_EQ(kill(daemon_.pid, SIGSTOP), 0);
      // The next idle second sends the probe that gets no answer.
      const bool waiting = wait_until([&] { return waits_for_one(p.pid); }, 5000);
      EXPECT_TRUE(waiting) << c.name << ": no probe waits for its reply";
      if (waiting)
        expect_prompt_stop(p, signo, c.name, c.interface);
      p.stop();
      ASSERT_EQ(kill(daemon_.pid, SIGCONT), 0);
      gone(tapname.c_str());
      gone(divertname.c_str());
    }
  }
}

// A daemon that answers each probe with one fragment marked "more follows"
// every 5 seconds keeps the reply from ever being whole: SIGINT and
// SIGTERM end listen, tap and divert at once, between two fragments.
TEST_F(StopTest, ReplyTrickling) {
  struct pvnd_node_mib n = {};
  n.index.set(5);
  n.type = PVND_NODE_NULL;
  n.ports[0].type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
  struct pvnd_dev_mib d = {};
  d.ifindex.set(7);
  d.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
  const Bytes node_reply = ctltest::Msg(PVND_MSG_NODES).b32(1).zeros(4).raw(&n, sizeof n).bytes;
  const Bytes device_reply = ctltest::Msg(PVND_MSG_DEVICES).b32(1).zeros(4).raw(&d, sizeof d).bytes;
  const struct {
    StopCase op;
    std::vector<Bytes> replies;
  } cases[] = {
      {{"listen", {"listen"}, 2, false}, {}},
      {{"tap", {"tap", "node5:0"}, 2, true}, {node_reply}},
      {{"divert", {"divert", "dev7"}, 1, true}, {device_reply}},
  };
  for (const auto &c : cases) {
    for (int signo : kStopSignals) {
      Script script;
      script.replies = c.replies;
      script.drip = true;
      ScriptDaemon fake;
      ASSERT_TRUE(fake.start(script));
      Proc p;
      ASSERT_TRUE(p.start(kPvn, c.op.args, environment(fake.dir.path)));
      ASSERT_TRUE(wait_until([&] { return fake.shared->joins >= c.op.joins || p.ended(); }, 5000)) << c.op.name;
      ASSERT_FALSE(p.ended()) << c.op.name << ": " << p.err_text;
      // The first fragment of the probe's reply is out; the next is 5 s off.
      const bool dripping = wait_until([&] { return fake.shared->dripped >= 1 && waits_for_one(p.pid); }, 5000);
      EXPECT_TRUE(dripping) << c.op.name << ": the probe's reply did not start";
      if (dripping)
        expect_prompt_stop(p, signo, c.op.name, c.op.interface);
      p.stop();
      gone("node5.0");
      gone("dev7");
    }
  }
}

// A stream of notifications, each in two fragments 50 ms apart: a terminal
// resize or a child's end, left to their default and so ignored, do not
// stop listen; it keeps printing, and SIGINT then ends it.
TEST(ListenSignals, IgnoredSignalsBetweenFragmentsEndNothing) {
  struct pvnd_fid fid;
  const u8 id[12] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x08, 0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
  memcpy(fid.bytes, id, 12);
  const std::string line = "Client with flow 020000000008-0abbccddee01 associated on node 9\n";
  Script script;
  script.notification = ctltest::Msg(PVND_MSG_ASSOCIATED).b32(9).raw(&fid, sizeof fid).bytes;
  ScriptDaemon fake;
  ASSERT_TRUE(fake.start(script));
  Proc p;
  ASSERT_TRUE(p.start(kPvn, {"listen", "node9"}, environment(fake.dir.path)));
  auto lines = [&] {
    p.pump();
    size_t count = 0;
    for (size_t at = p.out_text.find(line); at != std::string::npos; at = p.out_text.find(line, at + 1))
      count++;
    return count;
  };
  ASSERT_TRUE(wait_until([&] { return lines() >= 2 || p.ended(); }, 5000)) << p.err_text;
  ASSERT_FALSE(p.ended()) << p.err_text;
  for (int i = 0; i < 20 && !p.ended(); i++) {
    kill(p.pid, SIGWINCH);
    usleep(30000);
    kill(p.pid, SIGCHLD);
    usleep(30000);
  }
  ASSERT_FALSE(p.ended()) << "an ignored signal ended listen with status " << p.status << " after "
                          << fake.shared->notified << " notifications";
  const size_t heard = lines();
  EXPECT_TRUE(wait_until([&] { return lines() >= heard + 3 || p.ended(); }, 5000)) << "listen stopped printing";
  ASSERT_FALSE(p.ended()) << p.status;
  EXPECT_EQ(p.out_text.size() % line.size(), 0u) << "a line was cut: " << p.out_text;
  expect_prompt_stop(p, SIGINT, "listen");
}

}  // namespace

// ---- The end by the daemon's exit ----

namespace {

// Without a network namespace of its own pvn watches the daemon through the
// process connector; inside one, where the connector does not answer, it
// polls the daemon's process once a second.
struct ExitCase {
  const char *name;
  bool netns;
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class ExitTest : public InNetns, public ::testing::WithParamInterface<ExitCase> {
 protected:
  void SetUp() override {
    enter_ = GetParam().netns;
    InNetns::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_NO_FATAL_FAILURE(start_daemon());
  }
};

TEST_P(ExitTest, DaemonKilledEndsListenWithinASecond) {
  size_t before = joins();
  Proc &p = run_pvn({"listen"});
  ASSERT_TRUE(joined(before, 2)) << daemon_.log_text() << p.err_text;

  if (!GetParam().netns) {
    // Unrelated processes come and go; the watch lets none of their exits
    // through, so pvn neither wakes for them nor takes one for the daemon's.
    usleep(200000);
    long woken = wakeups(p.pid);
    auto start = Clock::now();
    for (int i = 0; i < 500; i++) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0)
        _exit(0);
      waitpid(child, nullptr, 0);
    }
    long took = ms_since(start);
    ASSERT_FALSE(p.ended()) << p.err_text;
    // At most the probes of the seconds that passed, each a wait and a reply.
    EXPECT_LE(wakeups(p.pid) - woken, 4 * (took / 1000 + 1)) << took << " ms";
  }

  pvnc_free(client_);
  client_ = nullptr;
  auto start = Clock::now();
  kill(daemon_.pid, SIGKILL);
  waitpid(daemon_.pid, nullptr, 0);
  daemon_.pid = -1;
  ASSERT_TRUE(p.wait_exit(3000));
  long took = ms_since(start);
  EXPECT_LE(took, GetParam().netns ? 1500 : 800) << "ms from the kill to the end";
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err_text, "No such process\n");
}

const ExitCase kExitCases[] = {{"connector", false}, {"polling", true}};
INSTANTIATE_TEST_SUITE_P(Watch, ExitTest, ::testing::ValuesIn(kExitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The watch itself, in the initial network namespace.
TEST(ProcWatch, OnlyTheWatchedExitMakesItReadable) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the process connector needs root";
  errno = 0;
  EXPECT_EQ(proc_watch_exit(-1), -1);
  EXPECT_EQ(errno, EINVAL);

  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  fflush(nullptr);
  pid_t watched = fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) {
    char c;
    close(gate[1]);
    _exit(read(gate[0], &c, 1) < 0 ? 2 : 0);
  }
  close(gate[0]);
  int fd = proc_watch_exit(watched);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // Others exiting, with process IDs near the watched one.
  for (int i = 0; i < 200; i++) {
    pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
      _exit(0);
    waitpid(other, nullptr, 0);
  }
  struct pollfd pfd = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 200), 0) << "the watch woke for another process";

  close(gate[1]);
  EXPECT_EQ(poll(&pfd, 1, 3000), 1);
  waitpid(watched, nullptr, 0);
  close(fd);
}

// Where the connector does not answer the watch cannot be opened.
TEST(ProcWatch, RefusedInAnotherNetworkNamespace) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a network namespace";
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) < 0)
      _exit(2);
    int fd = proc_watch_exit(getppid());
    _exit(fd < 0 ? 0 : 1);
  }
  int st = reap(child, 5000);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace

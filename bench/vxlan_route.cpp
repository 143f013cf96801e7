// Packets per second of VXLAN traffic carried from one kernel VXLAN peer to
// another through a middle namespace, four middles (five with a baseline)
// in one run:
//   daemon  portvaned with a Route of two VXLAN nodes: the datagrams from
//           peer A are decapsulated by the first node, the inner frame is
//           handed to the second node and leaves encapsulated towards peer B;
//           the UDP/IP devices read their UDP sockets and send on raw
//           sockets;
//   daemon-xsk  the same daemon and route with shared packet memory, so
//           that the UDP/IP devices take their traffic through AF_XDP
//           sockets (copy mode on the veths) instead;
//   xsk-base  only when $PORTVANED_BASELINE names another daemon binary:
//           that daemon run as daemon-xsk runs ours, for comparing a change
//           of the daemon with the daemon before it in one run;
//   kernel  two kernel VXLAN devices joined by a bridge doing the same job;
//   relay   a batched UDP relay (recvmmsg/sendmmsg) that forwards the outer
//           payloads with only the VNI rewritten: the limit of the socket
//           path.
// Both peers are kernel VXLAN devices. A load generator in peer A writes
// inner Ethernet frames to its VXLAN device through packet sockets, faster
// than any middle forwards them; what counts is what a user of peer B would
// see: the frames that peer B's VXLAN device receives (its rx_packets). For
// each middle and inner frame size the program reports, as the median of
// three runs:
//   pps, offered  frames per second delivered, and sent by peer A;
//   cpu_us/pkt  the softirq time of the CPU that takes the middle's ingress
//           per frame that reached the middle, plus task_us;
//   task_us  the time of the daemon or relay thread per frame delivered;
//   sys/pkt  the middle's system calls per delivered frame, where the kernel
//           offers the tracepoint;
// and its whole cost per delivered frame, also the work the middle causes on
// other CPUs (an XDP program on the middle's veth runs in softirq on the
// sending CPU, the generator's; skbs it sends are freed on peer B's):
//   all_us  the busy time (user, nice, system, irq, softirq) of every online
//           CPU;
//   peers_us  of which the peers' own, alike for every middle: the
//           generator's user and system time and all of peer B's ingress
//           CPU;
//   whole_us  all_us - peers_us, the middle's;
//   ipi/pkt  function-call and rescheduling interrupts of all CPUs (the
//           wake-ups a middle causes, dear in a VM), n/a when
//           /proc/interrupts has no such rows.
// The CPU times are tick samples (about 500 per CPU in the default window)
// and all_us counts whatever else runs on the machine: run it quiet. The
// topology, made by the program and removed at the end (also when a step
// fails or the run is interrupted):
//
//   [peer A] vxa 4101 over pa 10.231.1.2 <-veth-> va 10.231.1.1 [middle]
//            10.231.2.1 vb <-veth-> pb 10.231.2.2, vxb 4102 [peer B]
//
// CPUs: the generator on 0 and 1, the middle's ingress on 2, the daemon or
// relay on 3, peer B's ingress on 4; generator, daemon and relay at a
// raised priority.
//
// Needs root for the namespaces; run by hand. The daemon binary is taken
// from $PORTVANED, else ../daemon/portvaned next to this program's folder,
// the baseline's from $PORTVANED_BASELINE; $PVBENCH_WINDOW_MS sets the
// counting window (2000 ms).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/perf_event.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"
#include "ipc/uclient.h"
#include "netif.h"

namespace {

constexpr u16 VXLAN_PORT = 4789;
constexpr u32 VNI_A = 4101;  // between peer A and the middle
constexpr u32 VNI_B = 4102;  // between the middle and peer B
constexpr u32 BATCH = 64;    // datagrams per sendmmsg/recvmmsg of the generator and the relay
constexpr auto WARMUP = std::chrono::milliseconds(300);
// The counting window; PVBENCH_WINDOW_MS makes it longer, for profiling a
// middle from outside.
const std::chrono::milliseconds WINDOW = [] {
  const char *env = getenv("PVBENCH_WINDOW_MS");
  long ms = env ? strtol(env, nullptr, 10) : 0;
  return std::chrono::milliseconds(ms >= 100 && ms <= 600000 ? ms : 2000);
}();
constexpr int IO_TIMEOUT_MS = 100;  // every blocking socket call returns within this
constexpr int RUNS = 3;             // runs of each middle and size; the median is reported

const u8 CLIENT[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x01};     // inner source: the flow's client
const u8 INNER_DST[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x02};  // never learned: the bridge floods it

const char *const ADDR_A = "10.231.1.2", *const ADDR_MID_A = "10.231.1.1";
const char *const ADDR_B = "10.231.2.2", *const ADDR_MID_B = "10.231.2.1";

constexpr int GENERATOR_CPUS[] = {0, 1};
constexpr int MIDDLE_RX_CPU = 2, MIDDLE_CPU = 3, FAR_RX_CPU = 4;
constexpr int CPUS_NEEDED = 5;

// ---- Namespaces, also removed at exit and on a fatal signal ----

std::vector<std::string> g_namespaces;
int g_home_ns = -1;
pid_t g_daemon_pid = -1;

int run(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void remove_namespaces() {
  if (g_daemon_pid > 0) {
    kill(g_daemon_pid, SIGKILL);
    waitpid(g_daemon_pid, nullptr, 0);
    g_daemon_pid = -1;
  }
  for (const std::string &ns : g_namespaces)
    run("ip netns del " + ns);
  g_namespaces.clear();
}

void on_fatal_signal(int signo) {
  remove_namespaces();
  signal(signo, SIG_DFL);
  raise(signo);
}

// Run fn with the calling thread in namespace ns; sockets made there stay
// there. failed when the namespace cannot be entered.
template <typename F, typename R = decltype(std::declval<F>()())>
R in_ns(const std::string &ns, F fn, R failed = R()) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0)
    close(fd);
  R result = entered ? fn() : failed;
  if (entered && setns(g_home_ns, CLONE_NEWNET) != 0)
    abort();  // the rest of the run would act in the wrong namespace
  return result;
}

std::string in_ns_cmd(const std::string &ns, const std::string &cmd) {
  return "ip netns exec " + ns + " sh -c '" + cmd + "'";
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The generator, the daemon and the relay run ahead of other work on their
// CPUs, so that the load stays saturating and both middles are measured
// alike on a busy machine.
constexpr int MIDDLE_NICE = -10;
void prefer_calling_thread() { (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), MIDDLE_NICE); }

// An RPS mask of one CPU, as hexadecimal words.
std::string cpu_mask(int cpu) {
  std::string words;
  for (int base = 0; base <= cpu; base += 32) {
    char word[16];
    snprintf(word, sizeof word, "%x", cpu - base < 32 ? 1u << (cpu - base) : 0u);
    words = words.empty() ? std::string(word) : std::string(word) + "," + words;
  }
  return words;
}

std::string vxlan_device(const char *name, u32 vni, const char *local, const char *remote) {
  return std::string("ip link add ") + name + " type vxlan id " + std::to_string(vni) + " local " + local +
         " remote " + remote + " dstport " + std::to_string(VXLAN_PORT) + " nolearning noudpcsum";
}

// The three namespaces, the two veth pairs and the peers' VXLAN devices;
// removed by the destructor.
struct Topology {
  std::string a, mid, b;
  std::string error;

  explicit Topology(const std::string &tag) {
    std::string base = "pvvx" + std::to_string(getpid()) + tag;
    a = base + "a";
    mid = base + "m";
    b = base + "b";
    for (const std::string *ns : {&a, &mid, &b}) {
      if (run("ip netns add " + *ns) != 0) {
        error = "cannot make namespace " + *ns;
        return;
      }
      g_namespaces.push_back(*ns);
      // No IPv6 chatter among the counted frames.
      run(in_ns_cmd(*ns, "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    }
    const std::string steps[] = {
        "ip -n " + mid + " link add va type veth peer name pa netns " + a,
        "ip -n " + mid + " link add vb type veth peer name pb netns " + b,
        in_ns_cmd(mid, std::string("ip link set lo up && ip addr add ") + ADDR_MID_A + "/24 dev va && ip addr add " +
                           ADDR_MID_B + "/24 dev vb && ip link set va up && ip link set vb up"),
        in_ns_cmd(a, std::string("ip link set lo up && ip addr add ") + ADDR_A + "/24 dev pa && ip link set pa up && " +
                         vxlan_device("vxa", VNI_A, ADDR_A, ADDR_MID_A) + " && ip link set vxa up"),
        in_ns_cmd(b, std::string("ip link set lo up && ip addr add ") + ADDR_B + "/24 dev pb && ip link set pb up && " +
                         vxlan_device("vxb", VNI_B, ADDR_B, ADDR_MID_B) + " && ip link set vxb up"),
        // The middle's ingress and peer B's on CPUs of their own, so that
        // the generator's cores pay only for sending, and the middle's
        // share can be measured.
        in_ns_cmd(mid, "echo " + cpu_mask(MIDDLE_RX_CPU) + " > /sys/class/net/va/queues/rx-0/rps_cpus"),
        in_ns_cmd(b, "echo " + cpu_mask(FAR_RX_CPU) + " > /sys/class/net/pb/queues/rx-0/rps_cpus"),
    };
    for (const std::string &step : steps)
      if (run(step) != 0) {
        error = "setup step failed: " + step;
        return;
      }
  }
  ~Topology() { remove_namespaces(); }
  Topology(const Topology &) = delete;
  Topology &operator=(const Topology &) = delete;

  u32 ifindex(const std::string &ns, const std::string &name) const {
    return in_ns(ns, [&] { return static_cast<u32>(if_nametoindex(name.c_str())); });
  }
};

struct sockaddr_in inet4(const char *address, u16 port) {
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A UDP socket in ns bound to address:port (connected to peer when given),
// with bounded blocking calls and large buffers; -1 on failure.
int udp_socket(const std::string &ns, const char *address, u16 port, const struct sockaddr_in *peer = nullptr) {
  return in_ns(ns, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return -1;
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    struct timeval tv = {0, IO_TIMEOUT_MS * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in local = inet4(address, port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0 ||
        (peer && connect(fd, reinterpret_cast<const struct sockaddr *>(peer), sizeof *peer) < 0)) {
      close(fd);
      return -1;
    }
    return fd;
  }, -1);
}

// The inner Ethernet frame of length bytes that the generator sends.
std::vector<u8> inner_frame(size_t length) {
  std::vector<u8> d(length);
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<u8>(i * 7);
  memcpy(d.data(), INNER_DST, 6);
  memcpy(d.data() + 6, CLIENT, 6);
  d[12] = 0x88;
  d[13] = 0xb5;
  return d;
}

// ---- Counters: links, CPU time, system calls ----

// The 64-bit statistics of an interface of namespace ns; all zero when
// they cannot be read.
struct rtnl_link_stats64 link_stats(const std::string &ns, const char *name) {
  struct rtnl_link_stats64 stats = {};
  in_ns(ns, [&] {
    u32 ifindex = if_nametoindex(name);
    return ifindex ? netif_get_link_attr(ifindex, IFLA_STATS64, &stats, sizeof stats) : -1;
  }, static_cast<ssize_t>(-1));
  return stats;
}

// CPU time from /proc/stat. This kernel samples it at the tick (tick-based
// accounting at 250 Hz, no separate interrupt time), so a CPU's softirq
// figure is the softirq work done on that CPU, and every figure is a count
// of ticks: the default 2 s window holds about 500 per CPU.
struct CpuTime {
  u64 own = 0;      // user, nice and system, in nanoseconds; guest time is inside user
  u64 irq = 0;      // irq
  u64 softirq = 0;  // softirq
  bool online = false;
};

// The times of every online CPU, indexed by CPU number; empty when
// /proc/stat cannot be read. Idle, iowait and steal are not busy.
std::vector<CpuTime> cpu_times() {
  std::vector<CpuTime> cpus;
  std::ifstream in("/proc/stat");
  const u64 tick_ns = 1000000000ull / static_cast<u64>(sysconf(_SC_CLK_TCK));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9')
      continue;
    std::istringstream fields(line.substr(3));
    size_t cpu;
    u64 user, nice, system, idle, iowait, irq, softirq;
    if (!(fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq) || cpu >= 4096)
      continue;
    if (cpu >= cpus.size())
      cpus.resize(cpu + 1);
    cpus[cpu] = {(user + nice + system) * tick_ns, irq * tick_ns, softirq * tick_ns, true};
  }
  return cpus;
}

// Softirq time of one CPU in nanoseconds; 0 when it is not known.
u64 softirq_ns(const std::vector<CpuTime> &cpus, int cpu) {
  return static_cast<size_t>(cpu) < cpus.size() ? cpus[static_cast<size_t>(cpu)].softirq : 0;
}

// Busy time between two readings, in nanoseconds, of the CPUs online at
// both: all of it, and the peers' own share of it. On the generator's CPUs
// only their user and system time is the peers' own: the softirq there is
// the ingress of the middle's veth, which an XDP program on it runs on the
// sending CPU; on peer B's ingress CPU all of it is.
struct CpuBusy {
  u64 all = 0;
  u64 peers = 0;
};

CpuBusy cpu_busy(const std::vector<CpuTime> &before, const std::vector<CpuTime> &after) {
  CpuBusy busy;
  for (size_t cpu = 0; cpu < std::min(before.size(), after.size()); ++cpu) {
    const CpuTime &b = before[cpu], &a = after[cpu];
    if (!b.online || !a.online)
      continue;
    u64 own = a.own - b.own, total = own + (a.irq - b.irq) + (a.softirq - b.softirq);
    busy.all += total;
    if (std::find(std::begin(GENERATOR_CPUS), std::end(GENERATOR_CPUS), static_cast<int>(cpu)) !=
        std::end(GENERATOR_CPUS))
      busy.peers += own;
    else if (cpu == static_cast<size_t>(FAR_RX_CPU))
      busy.peers += total;
  }
  return busy;
}

// Function-call and rescheduling interrupts (the CAL and RES rows of
// /proc/interrupts) summed over all CPUs; -1 when either row is missing
// or short.
s64 ipi_count() {
  std::ifstream in("/proc/interrupts");
  std::string line;
  if (!std::getline(in, line))
    return -1;
  size_t columns = 0;  // the header names one column per online CPU
  std::istringstream header(line);
  for (std::string word; header >> word;)
    ++columns;
  u64 sum = 0;
  unsigned rows = 0;  // bit 0 CAL, bit 1 RES
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    unsigned row = name == "CAL:" ? 1 : name == "RES:" ? 2 : 0;
    if (!row || (rows & row))
      continue;
    for (size_t i = 0; i < columns; ++i) {
      u64 n;
      if (!(fields >> n))
        return -1;
      sum += n;
    }
    rows |= row;
  }
  return rows == 3 && columns > 0 ? static_cast<s64>(sum) : -1;
}

// Time on CPU of a task (thread or single-threaded process), in
// nanoseconds; the first field of its schedstat.
u64 task_ns(const std::string &schedstat) {
  if (schedstat.empty())
    return 0;
  std::ifstream in(schedstat);
  u64 ns = 0;
  in >> ns;
  return ns;
}

// A counting event of the raw system-call entry tracepoint on one task; -1
// when the kernel does not offer it.
int syscall_counter(pid_t task) {
  std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
  u64 id = 0;
  if (!(id_file >> id))
    return -1;
  struct perf_event_attr attr = {};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = id;
  attr.disabled = 0;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, task, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

u64 read_counter(int fd) {
  u64 value = 0;
  if (fd < 0 || read(fd, &value, sizeof value) != sizeof value)
    return 0;
  return value;
}

// ---- The generator in peer A ----

// Packet sockets on peer A's VXLAN device, one per generator thread, each
// sending the frame in batches until told to stop.
struct Generator {
  std::vector<int> fds;
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};

  bool open(const Topology &net) {
    u32 ifindex = net.ifindex(net.a, "vxa");
    if (!ifindex)
      return false;
    for (size_t i = 0; i < std::size(GENERATOR_CPUS); ++i) {
      int fd = in_ns(net.a, [&] {
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        if (s < 0)
          return -1;
        int on = 1;
        setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &on, sizeof on);
        struct timeval tv = {0, IO_TIMEOUT_MS * 1000};
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        struct sockaddr_ll ll = {};
        ll.sll_family = AF_PACKET;
        ll.sll_ifindex = static_cast<int>(ifindex);
        if (bind(s, reinterpret_cast<struct sockaddr *>(&ll), sizeof ll) < 0) {
          close(s);
          return -1;
        }
        return s;
      }, -1);
      if (fd < 0)
        return false;
      fds.push_back(fd);
    }
    return true;
  }

  // One frame, for checking the path.
  void send_one(const std::vector<u8> &frame) { (void)send(fds[0], frame.data(), frame.size(), 0); }

  void start(const std::vector<u8> &frame, std::chrono::steady_clock::time_point deadline) {
    stop = false;
    for (size_t i = 0; i < fds.size(); ++i)
      threads.emplace_back([this, i, frame, deadline] {
        struct iovec iov[BATCH];
        struct mmsghdr msgs[BATCH] = {};
        for (u32 k = 0; k < BATCH; ++k) {
          iov[k] = {const_cast<u8 *>(frame.data()), frame.size()};
          msgs[k].msg_hdr.msg_iov = &iov[k];
          msgs[k].msg_hdr.msg_iovlen = 1;
        }
        pin(GENERATOR_CPUS[i]);
        prefer_calling_thread();
        while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
          (void)sendmmsg(fds[i], msgs, BATCH, 0);
      });
  }

  void finish() {
    stop = true;
    for (std::thread &t : threads)
      t.join();
    threads.clear();
  }

  ~Generator() {
    finish();
    for (int fd : fds)
      close(fd);
  }
};

// Frames sent one by one until one reaches peer B's VXLAN device: the path
// works. Bounded by timeout_ms.
bool path_works(const Topology &net, Generator &g, const std::vector<u8> &frame, int timeout_ms) {
  u64 before = link_stats(net.b, "vxb").rx_packets;
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    g.send_one(frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (link_stats(net.b, "vxb").rx_packets > before)
      return true;
  }
  return false;
}

// ---- One measurement ----

struct Sample {
  double pps = 0;          // frames per second received by peer B's VXLAN device
  double offered = 0;      // frames per second sent by peer A's VXLAN device
  double cpu_us = 0;       // middle CPU microseconds per delivered frame
  double task_us = 0;      // of which the daemon's or relay's own
  double syscalls = -1;    // middle system calls per delivered frame; -1 unknown
  double all_us = 0;       // busy microseconds of every CPU per delivered frame
  double peers_us = 0;     // of which the peers' own: the generator's and peer B's ingress
  double whole_us = 0;     // the rest: all that the middle costs
  double ipi = -1;         // function-call and rescheduling interrupts per delivered frame; -1 unknown
};

// results[mode][inner length]: the samples of the runs.
std::map<std::string, std::map<size_t, std::vector<Sample>>> g_results;

// The middle's task: its schedstat file and its system-call counter.
struct Middle {
  std::string schedstat;  // empty for the kernel, which has no task
  int syscalls = -1;
};

// Warm up, count over the window, stop.
void measure(benchmark::State &state, const std::string &mode, const Topology &net, Generator &g,
             const std::vector<u8> &frame, const Middle &middle) {
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    g.start(frame, begin + WARMUP + WINDOW + std::chrono::seconds(1));
    std::this_thread::sleep_for(WARMUP);
    auto t0 = std::chrono::steady_clock::now();
    u64 r0 = link_stats(net.b, "vxb").rx_packets, s0 = link_stats(net.a, "vxa").tx_packets;
    u64 m0 = link_stats(net.mid, "va").rx_packets;
    std::vector<CpuTime> cpus0 = cpu_times();
    s64 ipi0 = ipi_count();
    u64 irq0 = softirq_ns(cpus0, MIDDLE_RX_CPU), task0 = task_ns(middle.schedstat);
    u64 sys0 = read_counter(middle.syscalls);
    std::this_thread::sleep_for(WINDOW);
    auto t1 = std::chrono::steady_clock::now();
    u64 r1 = link_stats(net.b, "vxb").rx_packets, s1 = link_stats(net.a, "vxa").tx_packets;
    u64 m1 = link_stats(net.mid, "va").rx_packets;
    std::vector<CpuTime> cpus1 = cpu_times();
    s64 ipi1 = ipi_count();
    u64 irq1 = softirq_ns(cpus1, MIDDLE_RX_CPU), task1 = task_ns(middle.schedstat);
    u64 sys1 = read_counter(middle.syscalls);
    g.finish();
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    Sample s;
    double delivered = static_cast<double>(r1 - r0);
    s.pps = delivered / seconds;
    s.offered = static_cast<double>(s1 - s0) / seconds;
    double arrived = static_cast<double>(m1 - m0);
    if (delivered > 0 && arrived > 0) {
      // The ingress softirq takes every frame that reaches the middle,
      // also those the middle then has no room for: its cost per frame
      // that arrived, plus the middle task's per frame delivered.
      s.task_us = static_cast<double>(task1 - task0) / 1000.0 / delivered;
      s.cpu_us = static_cast<double>(irq1 - irq0) / 1000.0 / arrived + s.task_us;
      if (middle.syscalls >= 0)
        s.syscalls = static_cast<double>(sys1 - sys0) / delivered;
    }
    if (delivered > 0) {
      CpuBusy busy = cpu_busy(cpus0, cpus1);
      s.all_us = static_cast<double>(busy.all) / 1000.0 / delivered;
      s.peers_us = static_cast<double>(busy.peers) / 1000.0 / delivered;
      s.whole_us = s.all_us - s.peers_us;
      if (ipi0 >= 0 && ipi1 >= ipi0)
        s.ipi = static_cast<double>(ipi1 - ipi0) / delivered;
    }
    state.counters["pps"] = s.pps;
    state.counters["offered_pps"] = s.offered;
    state.counters["cpu_us/pkt"] = s.cpu_us;
    state.counters["task_us/pkt"] = s.task_us;
    if (s.syscalls >= 0)
      state.counters["syscalls/pkt"] = s.syscalls;
    state.counters["all_us/pkt"] = s.all_us;
    state.counters["peers_us/pkt"] = s.peers_us;
    state.counters["whole_us/pkt"] = s.whole_us;
    if (s.ipi >= 0)
      state.counters["ipi/pkt"] = s.ipi;
    g_results[mode][frame.size()].push_back(s);
  }
}

// ---- The daemon ----

// The daemon binary that the environment variable env names; ours, when
// PORTVANED is not set, is ../daemon/portvaned next to this program's folder.
std::string daemon_binary(const char *env) {
  if (const char *path = getenv(env); path && *path)
    return path;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return "portvaned";
  self[n] = 0;
  std::string path(self);
  return path.substr(0, path.rfind('/')) + "/../daemon/portvaned";
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// portvaned in the middle namespace on a run directory of its own, on the
// middle's CPU, killed and its directory removed by the destructor.
struct Daemon {
  std::string dir, log, socket;
  struct uclient *client = nullptr;
  alignas(8) u8 buffer[4096];

  // Run the binary that env names (see daemon_binary) in namespace ns.
  std::string start(const char *env, const std::string &ns, const std::vector<std::string> &args = {}) {
    char tmpl[] = "/tmp/pvvxbench.XXXXXX";
    if (!mkdtemp(tmpl))
      return "cannot make a run directory";
    dir = tmpl;
    log = dir + "/daemon.log";
    std::string binary = daemon_binary(env);
    if (access(binary.c_str(), X_OK) != 0)
      return "no daemon binary at " + binary + " (set " + env + ")";
    int ns_fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0)
      return "cannot open the middle namespace";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      close(ns_fd);
      return "fork failed";
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      pin(MIDDLE_CPU);
      prefer_calling_thread();
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || dup2(fd, 2) < 0 || setns(ns_fd, CLONE_NEWNET) < 0 || setenv("RUNDIR", dir.c_str(), 1) < 0)
        _exit(126);
      std::vector<char *> argv = {const_cast<char *>(binary.c_str())};
      for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(ns_fd);
    g_daemon_pid = pid;
    socket = dir + "/portvanesock." + std::to_string(pid);
    struct stat st;
    for (int waited = 0; lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode); waited += 10) {
      if (waited >= 10000 || waitpid(pid, nullptr, WNOHANG) == pid)
        return "the daemon did not open its control socket: " + read_file(log);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The client's own address is an abstract name, which lives in a
    // network namespace: it must be the daemon's for the replies to come.
    client = in_ns(ns, [&] { return uclient_create(socket.c_str()); }, static_cast<struct uclient *>(nullptr));
    return client ? "" : "cannot connect to the daemon";
  }

  struct portvaned_msg *msg(u32 code) {
    memset(buffer, 0, sizeof buffer);
    return pvnd_msg_init(reinterpret_cast<struct portvaned_msg *>(buffer), code);
  }

  // Send the request of length bytes; the reply copied to out (when given),
  // or an error text.
  std::string request(const char *what, u32 length, void *out = nullptr, size_t out_length = 0) {
    const void *reply = nullptr;
    ssize_t n = uclient_request(client, buffer, length, &reply);
    if (n < 0)
      return std::string(what) + ": " + strerror(errno);
    if (n < 8)
      return std::string(what) + ": short reply";
    const auto *r = static_cast<const struct portvaned_msg *>(reply);
    if (r->code.get() == 0 || r->status.get() != 0)
      return std::string(what) + ": " + strerror(static_cast<int>(r->status.get())) + "\n" + read_file(log);
    if (out)
      memcpy(out, &r->u, std::min(out_length, static_cast<size_t>(n) - 8));
    return "";
  }

  std::string add_device(u32 ifindex) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_DEVICE);
    m->u.device.ifindex.set(ifindex);
    m->u.device.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    return request("Add-Device", 8 + sizeof(struct pvnd_dev_mib));
  }

  std::string add_socket(u32 ifindex, const char *address) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_SOCKET);
    struct sockaddr_in a = inet4(address, VXLAN_PORT);
    memcpy(&m->u.socket.addr, &a, sizeof a);
    m->u.socket.proto = PVND_PROTO_VXLAN;
    m->u.socket.ifindex.set(ifindex);
    return request("Add-Socket", 8 + sizeof(struct pvnd_sock_mib));
  }

  // The node's index in *index.
  std::string add_node(const struct pvnd_node_mib &node, const std::vector<struct pvnd_chain_link> &links,
                       u32 *index) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_NODE);
    m->u.add_node.node = node;
    m->u.add_node.num_links.set(static_cast<u32>(links.size()));
    memcpy(m->u.add_node.links, links.data(), links.size() * sizeof(struct pvnd_chain_link));
    struct pvnd_node_mib reply = {};
    std::string error = request("Add-Node", static_cast<u32>(offsetof(struct portvaned_msg, u.add_node.links) +
                                                             links.size() * sizeof(struct pvnd_chain_link)),
                                &reply, sizeof reply);
    *index = reply.index.get();
    return error;
  }

  std::string add_flow(u32 node) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_FLOW);
    m->u.flow.node.set(node);
    memcpy(m->u.flow.pvnClientMAC, CLIENT, 6);
    return request("Add-Flow", 8 + sizeof(struct pvnd_flow_mib));
  }

  ~Daemon() {
    uclient_delete(client);
    if (g_daemon_pid > 0) {
      kill(g_daemon_pid, SIGTERM);
      int status;
      bool gone = false;
      for (int i = 0; i < 300 && !gone; ++i) {
        gone = waitpid(g_daemon_pid, &status, WNOHANG) == g_daemon_pid;
        if (!gone)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!gone) {
        kill(g_daemon_pid, SIGKILL);
        waitpid(g_daemon_pid, &status, 0);
      }
      g_daemon_pid = -1;
    }
    if (!dir.empty())
      run("rm -rf '" + dir + "'");
  }
};

struct pvnd_chain_link chain_link(u32 a, u8 pa, u32 b, u8 pb) {
  struct pvnd_chain_link l = {};
  l.node_a.set(a);
  l.port_a = pa;
  l.node_b.set(b);
  l.port_b = pb;
  return l;
}

struct pvnd_node_mib vxlan_node(const char *peer, u32 vni) {
  struct pvnd_node_mib n = {};
  n.type = PVND_NODE_VXLAN;
  n.vni.set(vni);
  struct sockaddr_in a = inet4(peer, VXLAN_PORT);
  memcpy(&n.peer, &a, sizeof a);
  return n;
}

// Two UDP/IP devices with one VXLAN endpoint each, a VXLAN node towards each
// peer, and a Route: route port 0 (device va) -> node A port 0, node A
// port 1 -> node B port 1, node B port 0 -> route port 1 (device vb); one
// flow of the client through it.
std::string configure_daemon(Daemon &d, const Topology &net) {
  u32 va = net.ifindex(net.mid, "va"), vb = net.ifindex(net.mid, "vb");
  if (!va || !vb)
    return "no veth in the middle namespace";
  std::string e;
  if (!(e = d.add_device(va)).empty() || !(e = d.add_device(vb)).empty() ||
      !(e = d.add_socket(va, ADDR_MID_A)).empty() || !(e = d.add_socket(vb, ADDR_MID_B)).empty())
    return e;
  u32 a = 0, b = 0, route = 0;
  if (!(e = d.add_node(vxlan_node(ADDR_A, VNI_A), {}, &a)).empty() ||
      !(e = d.add_node(vxlan_node(ADDR_B, VNI_B), {}, &b)).empty())
    return e;
  struct pvnd_node_mib r = {};
  r.type = PVND_NODE_ROUTE;
  r.ifindexes[0].set(va);
  r.ifindexes[1].set(vb);
  if (!(e = d.add_node(r, {chain_link(0, 0, a, 0), chain_link(a, 1, b, 1), chain_link(b, 0, 0, 1)}, &route)).empty())
    return e;
  return d.add_flow(route);
}

// ---- The benchmarks ----

// A daemon in the middle: on its UDP sockets, or with AF_XDP sockets.
struct DaemonMiddle {
  const char *mode;  // its name in the results
  const char *tag;   // of its namespaces
  bool xsk;          // with AF_XDP sockets
  const char *env;   // the variable that names its binary
};
constexpr DaemonMiddle DAEMON = {"daemon", "d", false, "PORTVANED"};
constexpr DaemonMiddle DAEMON_XSK = {"daemon-xsk", "x", true, "PORTVANED"};
// The daemon of $PORTVANED_BASELINE, run as daemon-xsk runs ours.
constexpr DaemonMiddle BASELINE_XSK = {"xsk-base", "xb", true, "PORTVANED_BASELINE"};

void run_daemon(benchmark::State &state, const DaemonMiddle &m) {
  auto inner = static_cast<size_t>(state.range(0));
  Topology net(m.tag);
  if (!net.error.empty())
    return state.SkipWithError(net.error.c_str());
  Daemon d;
  std::vector<std::string> args = {"-d"};
  if (m.xsk)
    args = {"-d", "--memory-size=64M", "--ring-size=2048", "--disable-fabric", "--xdp-flows=0"};
  std::string e = d.start(m.env, net.mid, args);
  if (e.empty())
    e = configure_daemon(d, net);
  if (e.empty() && m.xsk && read_file(d.log).find("XSK forwarding enabled on device vb") == std::string::npos)
    e = "the daemon does not forward through AF_XDP sockets\n" + read_file(d.log);
  if (!e.empty())
    return state.SkipWithError(e.c_str());
  Generator g;
  std::vector<u8> frame = inner_frame(inner);
  if (!g.open(net))
    return state.SkipWithError("cannot open the generator's packet sockets");
  if (!path_works(net, g, frame, 3000))
    return state.SkipWithError(("nothing reached peer B through the daemon\n" + read_file(d.log)).c_str());
  Middle middle;
  middle.schedstat = "/proc/" + std::to_string(g_daemon_pid) + "/schedstat";
  middle.syscalls = syscall_counter(g_daemon_pid);
  measure(state, m.mode, net, g, frame, middle);
  if (middle.syscalls >= 0)
    close(middle.syscalls);
}

void BM_Daemon(benchmark::State &state) { run_daemon(state, DAEMON); }
void BM_DaemonXsk(benchmark::State &state) { run_daemon(state, DAEMON_XSK); }
void BM_BaselineXsk(benchmark::State &state) { run_daemon(state, BASELINE_XSK); }

void BM_Kernel(benchmark::State &state) {
  auto inner = static_cast<size_t>(state.range(0));
  Topology net("k");
  if (!net.error.empty())
    return state.SkipWithError(net.error.c_str());
  std::string cmd = vxlan_device("vxa", VNI_A, ADDR_MID_A, ADDR_A) + " && " +
                    vxlan_device("vxb", VNI_B, ADDR_MID_B, ADDR_B) +
                    " && ip link add br0 type bridge && ip link set vxa master br0 && ip link set vxb master br0"
                    " && ip link set vxa up && ip link set vxb up && ip link set br0 up";
  if (run(in_ns_cmd(net.mid, cmd)) != 0)
    return state.SkipWithError("cannot make the kernel VXLAN devices and bridge");
  Generator g;
  std::vector<u8> frame = inner_frame(inner);
  if (!g.open(net))
    return state.SkipWithError("cannot open the generator's packet sockets");
  if (!path_works(net, g, frame, 3000))
    return state.SkipWithError("nothing reached peer B through the kernel bridge");
  measure(state, "kernel", net, g, frame, Middle{});
}

void BM_Relay(benchmark::State &state) {
  auto inner = static_cast<size_t>(state.range(0));
  Topology net("r");
  if (!net.error.empty())
    return state.SkipWithError(net.error.c_str());
  struct sockaddr_in far = inet4(ADDR_B, VXLAN_PORT);
  int in = udp_socket(net.mid, ADDR_MID_A, VXLAN_PORT);
  int out = udp_socket(net.mid, ADDR_MID_B, 0, &far);
  if (in < 0 || out < 0) {
    if (in >= 0)
      close(in);
    if (out >= 0)
      close(out);
    return state.SkipWithError("cannot open the relay sockets");
  }
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) + WARMUP + WINDOW;
  std::thread relay([&] {
    static thread_local u8 buffers[BATCH][2048];
    struct iovec iov[BATCH];
    struct mmsghdr msgs[BATCH] = {};
    pin(MIDDLE_CPU);
    prefer_calling_thread();
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
      for (u32 i = 0; i < BATCH; ++i) {
        iov[i] = {buffers[i], sizeof buffers[i]};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(in, msgs, BATCH, MSG_WAITFORONE, nullptr);
      if (n <= 0)
        continue;
      for (int i = 0; i < n; ++i) {
        iov[i].iov_len = msgs[i].msg_len;
        if (msgs[i].msg_len >= 8) {
          // Peer B's VNI, as a VXLAN-to-VXLAN forwarder must write it.
          buffers[i][4] = static_cast<u8>(VNI_B >> 16);
          buffers[i][5] = static_cast<u8>(VNI_B >> 8);
          buffers[i][6] = static_cast<u8>(VNI_B);
        }
      }
      (void)sendmmsg(out, msgs, static_cast<unsigned>(n), 0);
    }
  });
  while (tid.load() == 0)
    std::this_thread::yield();
  {
    Generator g;
    std::vector<u8> frame = inner_frame(inner);
    if (!g.open(net)) {
      state.SkipWithError("cannot open the generator's packet sockets");
    } else if (!path_works(net, g, frame, 3000)) {
      state.SkipWithError("nothing reached peer B through the relay");
    } else {
      Middle middle;
      middle.schedstat = "/proc/self/task/" + std::to_string(tid.load()) + "/schedstat";
      middle.syscalls = syscall_counter(tid.load());
      measure(state, "relay", net, g, frame, middle);
      if (middle.syscalls >= 0)
        close(middle.syscalls);
    }
  }
  stop = true;
  relay.join();
  close(in);
  close(out);
}

// The median of one field over the runs.
template <typename F>
double median(const std::vector<Sample> &samples, F field) {
  std::vector<double> v;
  for (const Sample &s : samples)
    v.push_back(field(s));
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A median that may be unknown (-1) as text.
std::string known(double value, const char *format) {
  char text[32] = "n/a";
  if (value >= 0)
    snprintf(text, sizeof text, format, value);
  return text;
}

// The middles in the order of the tables.
constexpr const char *MODES[] = {"daemon", "daemon-xsk", "xsk-base", "kernel", "relay"};

void print_summary() {
  if (g_results.empty())
    return;
  std::map<size_t, bool> sizes;
  for (auto &[mode, by_size] : g_results)
    for (auto &[size, samples] : by_size)
      sizes[size] = true;
  printf("\nVXLAN-to-VXLAN forwarding, frames/s received by peer B's VXLAN device (median of %d runs)\n", RUNS);
  printf("%6s %10s %12s %12s %10s %10s %10s\n", "inner", "middle", "pps", "offered", "cpu_us/pkt", "task_us",
         "sys/pkt");
  for (auto &[size, unused] : sizes) {
    for (const char *mode : MODES) {
      const std::vector<Sample> &s = g_results[mode][size];
      if (s.empty())
        continue;
      printf("%6zu %10s %12.0f %12.0f %10.3f %10.3f %10s\n", size, mode,
             median(s, [](const Sample &x) { return x.pps; }), median(s, [](const Sample &x) { return x.offered; }),
             median(s, [](const Sample &x) { return x.cpu_us; }), median(s, [](const Sample &x) { return x.task_us; }),
             known(median(s, [](const Sample &x) { return x.syscalls; }), "%.3f").c_str());
    }
  }
  printf("\nWhole cost per delivered packet: busy us of all CPUs, the peers' own, the rest (the middle's)\n");
  printf("%6s %10s %10s %10s %10s %10s\n", "inner", "middle", "all_us", "peers_us", "whole_us", "ipi/pkt");
  for (auto &[size, unused] : sizes) {
    for (const char *mode : MODES) {
      const std::vector<Sample> &s = g_results[mode][size];
      if (s.empty())
        continue;
      printf("%6zu %10s %10.3f %10.3f %10.3f %10s\n", size, mode, median(s, [](const Sample &x) { return x.all_us; }),
             median(s, [](const Sample &x) { return x.peers_us; }),
             median(s, [](const Sample &x) { return x.whole_us; }),
             known(median(s, [](const Sample &x) { return x.ipi; }), "%.4f").c_str());
    }
  }
  bool baseline = false;
  for (auto &[size, samples] : g_results["xsk-base"])
    baseline = baseline || !samples.empty();
  printf("\n%6s %14s %14s %16s %16s %14s %16s %16s %14s", "inner", "daemon/relay", "daemon/kernel",
         "cpu daemon/relay", "cpu daemon/kernel", "xsk/socket", "cpu xsk/socket", "whole xsk/kernel",
         "pps xsk/kernel");
  if (baseline)
    printf(" %16s %18s", "cpu xsk/xsk-base", "whole xsk/xsk-base");
  printf("\n");
  for (auto &[size, unused] : sizes) {
    auto of = [&](const char *mode, double Sample::*field) {
      return median(g_results[mode][size], [field](const Sample &x) { return x.*field; });
    };
    auto ratio = [&](const char *a, const char *b, double Sample::*field) {
      double denominator = of(b, field);
      return denominator > 0 ? of(a, field) / denominator : 0.0;
    };
    printf("%6zu %14.3f %14.3f %16.3f %16.3f %14.3f %16.3f %16.3f %14.3f", size,
           ratio("daemon", "relay", &Sample::pps), ratio("daemon", "kernel", &Sample::pps),
           ratio("daemon", "relay", &Sample::cpu_us), ratio("daemon", "kernel", &Sample::cpu_us),
           ratio("daemon-xsk", "daemon", &Sample::pps), ratio("daemon-xsk", "daemon", &Sample::cpu_us),
           ratio("daemon-xsk", "kernel", &Sample::whole_us), ratio("daemon-xsk", "kernel", &Sample::pps));
    if (baseline)
      printf(" %16.3f %18.3f", ratio("daemon-xsk", "xsk-base", &Sample::task_us),
             ratio("daemon-xsk", "xsk-base", &Sample::whole_us));
    printf("\n");
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  if (geteuid() != 0) {
    fprintf(stderr, "%s: needs root (it makes network namespaces and veth pairs); no benchmark run\n", argv[0]);
    return 0;
  }
  if (sysconf(_SC_NPROCESSORS_ONLN) < CPUS_NEEDED) {
    fprintf(stderr, "%s: needs %d CPUs; no benchmark run\n", argv[0], CPUS_NEEDED);
    return 0;
  }
  g_home_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (g_home_ns < 0) {
    perror("/proc/self/ns/net");
    return 1;
  }
  atexit(remove_namespaces);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV})
    signal(signo, on_fatal_signal);
  signal(SIGPIPE, SIG_IGN);

  using Bench = void (*)(benchmark::State &);
  const std::pair<const char *, Bench> benches[] = {
      {"VxlanRoute/daemon", BM_Daemon},
      {"VxlanRoute/daemon-xsk", BM_DaemonXsk},
      {"VxlanRoute/xsk-base", BM_BaselineXsk},
      {"VxlanRoute/kernel", BM_Kernel},
      {"VxlanRoute/relay", BM_Relay}};
  const char *baseline = getenv("PORTVANED_BASELINE");
  for (const auto &[name, fn] : benches)
    if (fn != BM_BaselineXsk || (baseline && *baseline))
      benchmark::RegisterBenchmark(name, fn)
          ->Arg(64)
          ->Arg(1024)
          ->Iterations(1)
          ->Repetitions(RUNS)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}

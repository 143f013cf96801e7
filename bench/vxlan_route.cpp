// Packets per second of VXLAN traffic carried from one VXLAN peer to another
// through a middle namespace, three ways in one run:
//   daemon  portvaned with a Route of two VXLAN nodes: the datagrams from
//           peer A are decapsulated by the first node, the inner frame is
//           handed to the second node and leaves encapsulated towards peer B;
//   kernel  two kernel VXLAN devices joined by a bridge doing the same job;
//   relay   a batched UDP relay (recvmmsg/sendmmsg) that forwards the outer
//           payloads unchanged: the limit of the socket path.
// Peer A (namespace of its own) sends pre-built VXLAN payloads in sendmmsg
// batches from a UDP socket; peer B counts the datagrams that arrive on its
// UDP port 4789 over a fixed interval. The topology, made by the program and
// removed at the end (also when a step fails or the run is interrupted):
//
//   [peer A] pa 10.231.1.2 <-veth-> va 10.231.1.1 [middle] 10.231.2.1 vb <-veth-> pb 10.231.2.2 [peer B]
//
// Needs root for the namespaces; run by hand. The daemon binary is taken
// from $PORTVANED, else ../daemon/portvaned next to this program's folder.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"
#include "ipc/uclient.h"

namespace {

constexpr u16 VXLAN_PORT = 4789;
constexpr u32 VNI_A = 4101;  // between peer A and the middle
constexpr u32 VNI_B = 4102;  // between the middle and peer B
constexpr u32 BATCH = 64;    // datagrams per sendmmsg/recvmmsg
constexpr auto WARMUP = std::chrono::milliseconds(300);
constexpr auto WINDOW = std::chrono::milliseconds(2000);
constexpr int IO_TIMEOUT_MS = 100;  // every blocking socket call returns within this

const u8 CLIENT[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x01};     // inner source: the flow's client
const u8 INNER_DST[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x02};  // never learned: the bridge floods it

const char *const ADDR_A = "10.231.1.2", *const ADDR_MID_A = "10.231.1.1";
const char *const ADDR_B = "10.231.2.2", *const ADDR_MID_B = "10.231.2.1";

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

// The generator runs on CPU 0 and the counter on CPU 1.
constexpr int GENERATOR_CPU = 0, COUNTER_CPU = 1;

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// An RPS mask of the online CPUs other than the generator's and the
// counter's, as hexadecimal words.
std::string cpu_mask() {
  long n = std::max(sysconf(_SC_NPROCESSORS_ONLN), 3L);
  std::string words;
  for (long base = 0; base < n; base += 32) {
    long bits = std::min(32L, n - base);
    u32 mask = bits == 32 ? 0xffffffffu : (1u << bits) - 1;
    if (base == 0)
      mask &= ~(1u << GENERATOR_CPU | 1u << COUNTER_CPU);
    char word[16];
    snprintf(word, sizeof word, "%x", mask);
    words = words.empty() ? std::string(word) : std::string(word) + "," + words;
  }
  return words;
}

// The three namespaces and the two veth pairs; removed by the destructor.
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
    }
    const std::string steps[] = {
        "ip -n " + mid + " link add va type veth peer name pa netns " + a,
        "ip -n " + mid + " link add vb type veth peer name pb netns " + b,
        in_ns_cmd(mid, std::string("ip link set lo up && ip addr add ") + ADDR_MID_A + "/24 dev va && ip addr add " +
                           ADDR_MID_B + "/24 dev vb && ip link set va up && ip link set vb up"),
        in_ns_cmd(a, std::string("ip link set lo up && ip addr add ") + ADDR_A + "/24 dev pa && ip link set pa up"),
        in_ns_cmd(b, std::string("ip link set lo up && ip addr add ") + ADDR_B + "/24 dev pb && ip link set pb up"),
        // Receive processing of the middle's and peer B's ingress on CPUs
        // other than the generator's and the counter's, so that the sender's
        // core does not also pay for the forwarding (the kernel case) or
        // the far receive.
        in_ns_cmd(mid, "echo " + cpu_mask() + " > /sys/class/net/va/queues/rx-0/rps_cpus"),
        in_ns_cmd(b, "echo " + cpu_mask() + " > /sys/class/net/pb/queues/rx-0/rps_cpus"),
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

  u32 ifindex(const std::string &name) const {
    return in_ns(mid, [&] { return static_cast<u32>(if_nametoindex(name.c_str())); });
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

// A VXLAN payload (header and inner Ethernet frame of inner_length bytes).
std::vector<u8> vxlan_payload(u32 vni, size_t inner_length) {
  std::vector<u8> d(8 + inner_length);
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<u8>(i * 7);
  const u8 header[8] = {0x08, 0, 0, 0, static_cast<u8>(vni >> 16), static_cast<u8>(vni >> 8), static_cast<u8>(vni), 0};
  memcpy(d.data(), header, 8);
  memcpy(d.data() + 8, INNER_DST, 6);
  memcpy(d.data() + 14, CLIENT, 6);
  d[20] = 0x88;
  d[21] = 0xb5;
  return d;
}

// ---- Traffic: generator in peer A, counter in peer B ----

struct Traffic {
  int tx = -1;  // peer A, connected to the middle's VXLAN port
  int rx = -1;  // peer B, its VXLAN port
  size_t length = 0;  // payload length that counts as an arrival
  std::atomic<bool> stop{false};
  std::atomic<u64> sent{0}, received{0};
  std::thread generator, counter;

  bool open(const Topology &net, size_t inner_length) {
    struct sockaddr_in mid = inet4(ADDR_MID_A, VXLAN_PORT);
    tx = udp_socket(net.a, ADDR_A, VXLAN_PORT, &mid);
    rx = udp_socket(net.b, ADDR_B, VXLAN_PORT);
    length = 8 + inner_length;
    return tx >= 0 && rx >= 0;
  }

  void start(const std::vector<u8> &payload, std::chrono::steady_clock::time_point deadline) {
    generator = std::thread([this, payload, deadline] {
      struct iovec iov[BATCH];
      struct mmsghdr msgs[BATCH] = {};
      for (u32 i = 0; i < BATCH; ++i) {
        iov[i] = {const_cast<u8 *>(payload.data()), payload.size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      pin(GENERATOR_CPU);
      while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
        int n = sendmmsg(tx, msgs, BATCH, 0);
        if (n > 0)
          sent.fetch_add(static_cast<u64>(n), std::memory_order_relaxed);
      }
    });
    counter = std::thread([this, deadline] {
      static thread_local u8 buffers[BATCH][2048];
      struct iovec iov[BATCH];
      struct mmsghdr msgs[BATCH] = {};
      pin(COUNTER_CPU);
      while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
        for (u32 i = 0; i < BATCH; ++i) {
          iov[i] = {buffers[i], sizeof buffers[i]};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(rx, msgs, BATCH, MSG_WAITFORONE, nullptr);
        u64 good = 0;
        for (int i = 0; i < n; ++i)
          good += msgs[i].msg_len == length && buffers[i][0] == 0x08;
        if (good)
          received.fetch_add(good, std::memory_order_relaxed);
      }
    });
  }

  void finish() {
    stop = true;
    if (generator.joinable())
      generator.join();
    if (counter.joinable())
      counter.join();
  }

  ~Traffic() {
    finish();
    if (tx >= 0)
      close(tx);
    if (rx >= 0)
      close(rx);
  }
};

// A few datagrams sent one by one until one arrives: the path works. Bounded
// by timeout_ms.
bool path_works(Traffic &t, const std::vector<u8> &payload, int timeout_ms) {
  u8 buffer[2048];
  for (int waited = 0; waited < timeout_ms; waited += IO_TIMEOUT_MS) {
    (void)send(t.tx, payload.data(), payload.size(), 0);
    ssize_t n = recv(t.rx, buffer, sizeof buffer, 0);  // waits at most IO_TIMEOUT_MS
    if (n == static_cast<ssize_t>(t.length)) {
      // Drain what else is still in flight.
      while (recv(t.rx, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
      }
      return true;
    }
  }
  return false;
}

// results[mode][inner length]: packets per second that arrived.
std::map<std::string, std::map<size_t, double>> g_results;

// Warm up, count arrivals over the window, stop. Reports the counters.
void measure(benchmark::State &state, const std::string &mode, Traffic &t, const std::vector<u8> &payload) {
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    t.start(payload, begin + WARMUP + WINDOW + std::chrono::seconds(1));
    std::this_thread::sleep_for(WARMUP);
    auto t0 = std::chrono::steady_clock::now();
    u64 r0 = t.received.load(), s0 = t.sent.load();
    std::this_thread::sleep_for(WINDOW);
    auto t1 = std::chrono::steady_clock::now();
    u64 r1 = t.received.load(), s1 = t.sent.load();
    t.finish();
    double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    double pps = static_cast<double>(r1 - r0) / seconds;
    double offered = static_cast<double>(s1 - s0) / seconds;
    state.counters["pps"] = pps;
    state.counters["offered_pps"] = offered;
    state.counters["delivered_%"] = offered > 0 ? 100.0 * pps / offered : 0;
    g_results[mode][t.length - 8] = pps;
  }
}

// ---- The daemon ----

std::string daemon_binary() {
  if (const char *env = getenv("PORTVANED"); env && *env)
    return env;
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

// portvaned in the middle namespace on a run directory of its own, killed
// and its directory removed by the destructor.
struct Daemon {
  std::string dir, log, socket;
  struct uclient *client = nullptr;
  alignas(8) u8 buffer[4096];

  std::string start(const std::string &ns) {
    char tmpl[] = "/tmp/pvvxbench.XXXXXX";
    if (!mkdtemp(tmpl))
      return "cannot make a run directory";
    dir = tmpl;
    log = dir + "/daemon.log";
    std::string binary = daemon_binary();
    if (access(binary.c_str(), X_OK) != 0)
      return "no daemon binary at " + binary + " (set PORTVANED)";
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
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || dup2(fd, 2) < 0 || setns(ns_fd, CLONE_NEWNET) < 0 || setenv("RUNDIR", dir.c_str(), 1) < 0)
        _exit(126);
      execl(binary.c_str(), binary.c_str(), static_cast<char *>(nullptr));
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
  u32 va = net.ifindex("va"), vb = net.ifindex("vb");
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

void BM_Daemon(benchmark::State &state) {
  auto inner = static_cast<size_t>(state.range(0));
  Topology net("d");
  if (!net.error.empty())
    return state.SkipWithError(net.error.c_str());
  Daemon d;
  std::string e = d.start(net.mid);
  if (e.empty())
    e = configure_daemon(d, net);
  if (!e.empty())
    return state.SkipWithError(e.c_str());
  Traffic t;
  std::vector<u8> payload = vxlan_payload(VNI_A, inner);
  if (!t.open(net, inner))
    return state.SkipWithError("cannot open the peer sockets");
  if (!path_works(t, payload, 3000))
    return state.SkipWithError(("nothing reached peer B through the daemon\n" + read_file(d.log)).c_str());
  measure(state, "daemon", t, payload);
}

void BM_Kernel(benchmark::State &state) {
  auto inner = static_cast<size_t>(state.range(0));
  Topology net("k");
  if (!net.error.empty())
    return state.SkipWithError(net.error.c_str());
  auto vxlan = [](const char *name, u32 vni, const char *local, const char *remote) {
    return std::string("ip link add ") + name + " type vxlan id " + std::to_string(vni) + " local " + local +
           " remote " + remote + " dstport " + std::to_string(VXLAN_PORT) + " nolearning noudpcsum";
  };
  std::string cmd = vxlan("vxa", VNI_A, ADDR_MID_A, ADDR_A) + " && " + vxlan("vxb", VNI_B, ADDR_MID_B, ADDR_B) +
                    " && ip link add br0 type bridge && ip link set vxa master br0 && ip link set vxb master br0"
                    " && ip link set vxa up && ip link set vxb up && ip link set br0 up";
  if (run(in_ns_cmd(net.mid, cmd)) != 0)
    return state.SkipWithError("cannot make the kernel VXLAN devices and bridge");
  Traffic t;
  std::vector<u8> payload = vxlan_payload(VNI_A, inner);
  if (!t.open(net, inner))
    return state.SkipWithError("cannot open the peer sockets");
  if (!path_works(t, payload, 3000))
    return state.SkipWithError("nothing reached peer B through the kernel bridge");
  measure(state, "kernel", t, payload);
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10) + WARMUP + WINDOW;
  std::thread relay([&] {
    static thread_local u8 buffers[BATCH][2048];
    struct iovec iov[BATCH];
    struct mmsghdr msgs[BATCH] = {};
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
      for (int i = 0; i < n; ++i)
        iov[i].iov_len = msgs[i].msg_len;
      (void)sendmmsg(out, msgs, static_cast<unsigned>(n), 0);
    }
  });
  {
    Traffic t;
    std::vector<u8> payload = vxlan_payload(VNI_A, inner);
    if (!t.open(net, inner))
      state.SkipWithError("cannot open the peer sockets");
    else if (!path_works(t, payload, 3000))
      state.SkipWithError("nothing reached peer B through the relay");
    else
      measure(state, "relay", t, payload);
  }
  stop = true;
  relay.join();
  close(in);
  close(out);
}

void print_ratios() {
  auto &ours = g_results["daemon"];
  if (ours.empty())
    return;
  printf("\nVXLAN-to-VXLAN forwarding, packets/s delivered to peer B\n");
  printf("%8s %12s %12s %12s %12s %12s\n", "inner", "daemon", "kernel", "relay", "ours/kernel", "ours/relay");
  for (auto &[length, pps] : ours) {
    double kernel = g_results["kernel"][length], relay = g_results["relay"][length];
    printf("%8zu %12.0f %12.0f %12.0f %12.3f %12.3f\n", length, pps, kernel, relay, kernel > 0 ? pps / kernel : 0.0,
           relay > 0 ? pps / relay : 0.0);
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
      {"VxlanRoute/daemon", BM_Daemon}, {"VxlanRoute/kernel", BM_Kernel}, {"VxlanRoute/relay", BM_Relay}};
  for (const auto &[name, fn] : benches)
    benchmark::RegisterBenchmark(name, fn)->Arg(64)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}

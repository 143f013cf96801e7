// The in-kernel XDP fast path, in one run:
//   TestRun/<program>/<build>  nanoseconds per frame of xdp_radio_to_udpip and
//                              xdp_udpip_to_radio, plain and ALU32 builds, on
//                              a frame that each forwards (REDIRECT), against
//                              TestRun/baseline, a program that only redirects
//                              through the same device map;
//   VethToTap/native, /generic frames per second from a tunnel peer through a
//                              veth with xdp_udpip_to_radio attached (native,
//                              then generic mode) to a Radiotap tap, against
//                              VethToTap/socket, the same datagrams taken by a
//                              UDP socket through the kernel's stack without
//                              any program.
// The kernel runs the repetitions of one test run on the frame that the
// previous repetition left behind, and these programs rewrite their frame,
// so every timed run is one BPF_PROG_TEST_RUN with repeat 1 and the time is
// the kernel's own measure of that run (its timer's cost is in the baseline
// too). The frames-per-second runs build the network of the end-to-end test
// (tests/xdp/e2e_setup.h) in two network namespaces of their own and a BPF
// file system in a mount namespace of their own, all gone at exit.
//
// Needs root; run by hand.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "basetypes.h"
#include "inet.h"
#include "process.h"
#include "tests/xdp/e2e_setup.h"
#include "xdp/kprog.h"
#include "xdp/pvnd_xdp.h"

namespace {

using Bytes = std::vector<u8>;

constexpr size_t PAYLOAD = 100;  // bytes behind LLC/SNAP in every 802.11 frame
constexpr auto WARMUP = std::chrono::milliseconds(300);
constexpr auto WINDOW = std::chrono::milliseconds(2000);
constexpr u32 BATCH = 64;
constexpr int GENERATORS = 3;
constexpr int GENERATOR_CPUS[GENERATORS] = {0, 2, 3};
constexpr int RECEIVER_CPU = 1;

std::string g_ns_a, g_ns_b;
E2ESetup *g_net;
std::map<std::string, double> g_results;  // ns per frame, or frames per second

void remove_namespaces() {
  for (const std::string &ns : {g_ns_a, g_ns_b})
    if (!ns.empty())
      e2e_sh("ip netns del " + ns);
}

void on_fatal_signal(int signo) {
  remove_namespaces();
  signal(signo, SIG_DFL);
  raise(signo);
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// ---- Test runs ----

// Maps of their own with one entry per direction for the frames below, and
// a device map whose key 1 names the loopback interface.
struct Maps {
  int devmap = kprog_map_create(KPROG_MAP_DEVMAP, 4, 4, PVND_XDP_DEVICES);
  int up = kprog_map_create(KPROG_MAP_HASH, 12, 76, 16);
  int down = kprog_map_create(KPROG_MAP_HASH, 12, 76, 16);
  Maps() {
    const u32 key = 1, lo = 1;
    kprog_map_update(devmap, &key, &lo, 0);
    struct xdp_flow f = {};
    f.type = htons(0x0800);
    f.sport = htons(E2E_SPORT);
    f.dport = htons(E2E_DPORT);
    f.mtu = 1500;
    f.device = 1;
    inet_pton(AF_INET, E2E_INET_A, f.saddr);
    inet_pton(AF_INET, E2E_INET_B, f.daddr);
    xdp_map_update(up, E2E_UP_KEY, &f);
    f.sport = htons(E2E_DPORT);
    f.dport = htons(E2E_SPORT);
    inet_pton(AF_INET, E2E_INET_B, f.saddr);
    inet_pton(AF_INET, E2E_INET_A, f.daddr);
    xdp_map_update(down, E2E_DOWN_KEY, &f);
  }
  ~Maps() {
    close(devmap);
    close(up);
    close(down);
  }
  int load(const struct kprog_program *program) const {
    const struct kprog_map_binding b[] = {
        {"xdp_device_map", devmap}, {"xdp_radio_to_udpip_map", up}, {"xdp_udpip_to_radio_map", down}};
    return kprog_program_load(program, b, 3, nullptr, 0);
  }
};

// The baseline: redirect to device map key 1, nothing else.
constexpr struct kprog_insn BASELINE_INSNS[] = {
    {0x18, 0x11, 0, 0}, {0x00, 0x00, 0, 0},  // r1 = xdp_device_map
    {0xb7, 0x02, 0, 1},                      // r2 = 1
    {0xb7, 0x03, 0, 0},                      // r3 = 0
    {0x85, 0x00, 0, 51},                     // bpf_redirect_map
    {0x95, 0x00, 0, 0},                      // exit
};
constexpr struct kprog_reloc BASELINE_RELOCS[] = {{0, 0, 0}};
constexpr const char *BASELINE_MAPS[] = {"xdp_device_map"};
const struct kprog_program baseline = {"baseline", "Proprietary", BASELINE_INSNS, 6, BASELINE_RELOCS, 1,
                                       BASELINE_MAPS, 1};

// The downlink frame inside Ethernet, IPv4 and UDP from the peer.
Bytes tunnel_packet() {
  Bytes dot11 = E2ESetup::downlink_frame(PAYLOAD);
  Bytes p(14 + 20 + 8);
  p[12] = 0x08;
  u8 *ip = &p[14];
  const u16 total = static_cast<u16>(20 + 8 + dot11.size());
  ip[0] = 0x45;
  ip[2] = static_cast<u8>(total >> 8);
  ip[3] = static_cast<u8>(total);
  ip[8] = 64;
  ip[9] = 17;
  inet_pton(AF_INET, E2E_INET_B, ip + 12);
  inet_pton(AF_INET, E2E_INET_A, ip + 16);
  const u16 sum = static_cast<u16>(~inet_csum_generic(0, ip, 20));
  ip[10] = static_cast<u8>(sum >> 8);
  ip[11] = static_cast<u8>(sum);
  u8 *udp = ip + 20;
  const u16 ports[2] = {htons(E2E_DPORT), htons(E2E_SPORT)};
  memcpy(udp, ports, 4);
  udp[4] = static_cast<u8>((8 + dot11.size()) >> 8);
  udp[5] = static_cast<u8>(8 + dot11.size());
  p.insert(p.end(), dot11.begin(), dot11.end());
  return p;
}

// One test run: the verdict, the kernel's nanoseconds in *ns.
int run_once(int prog, const Bytes &frame, u32 *ns) {
  union bpf_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.test.prog_fd = static_cast<u32>(prog);
  attr.test.data_in = reinterpret_cast<uintptr_t>(frame.data());
  attr.test.data_size_in = static_cast<u32>(frame.size());
  attr.test.repeat = 1;
  if (syscall(__NR_bpf, BPF_PROG_TEST_RUN, &attr, sizeof attr) < 0)
    return -1;
  *ns = attr.test.duration;
  return static_cast<int>(attr.test.retval);
}

void BM_TestRun(benchmark::State &state, const struct kprog_program *program, bool uplink, std::string name) {
  Maps maps;
  const int prog = maps.load(program);
  if (prog < 0)
    return state.SkipWithError(("cannot load " + name + ": " + strerror(errno)).c_str());
  const Bytes frame = uplink ? E2ESetup::uplink_frame(PAYLOAD) : tunnel_packet();
  u64 total = 0, runs = 0;
  for (auto _ : state) {
    u32 ns = 0;
    if (run_once(prog, frame, &ns) != 4) {
      state.SkipWithError("the frame was not redirected");
      break;
    }
    total += ns;
    runs++;
    state.SetIterationTime(ns * 1e-9);
  }
  close(prog);
  if (runs) {
    g_results[name] = static_cast<double>(total) / static_cast<double>(runs);
    state.counters["ns_per_frame"] = g_results[name];
  }
}

// ---- Frames per second, veth to tap ----

// The peer sends the tunnel datagram to A in batches until told to stop,
// from GENERATORS threads on its socket (whose port the entry names).
struct Generator {
  std::atomic<bool> stop{false};
  std::atomic<u64> sent{0};
  std::vector<std::thread> threads;
  void start(const Bytes &payload) {
    for (int g = 0; g < GENERATORS; g++)
      threads.emplace_back([this, payload, g] { send_loop(payload, GENERATOR_CPUS[g]); });
  }
  void send_loop(const Bytes &payload, int cpu) {
    pin(cpu);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(E2E_SPORT);
    a.sin_addr.s_addr = inet_addr(E2E_INET_A);
    struct iovec iov = {const_cast<u8 *>(payload.data()), payload.size()};
    struct mmsghdr msgs[BATCH] = {};
    for (auto &m : msgs) {
      m.msg_hdr.msg_name = &a;
      m.msg_hdr.msg_namelen = sizeof a;
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + WARMUP + WINDOW + std::chrono::seconds(2);
    while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
      int n = sendmmsg(g_net->peer_sock, msgs, BATCH, MSG_DONTWAIT);
      if (n > 0)
        sent.fetch_add(static_cast<u64>(n), std::memory_order_relaxed);
    }
  }
  void finish() {
    stop = true;
    for (auto &t : threads)
      t.join();
  }
};

// Count arrivals on fd over the window: frames read from the tap, or
// datagrams from a UDP socket.
void measure(benchmark::State &state, const std::string &name, int fd, bool tap, int flow_map) {
  const Bytes payload = E2ESetup::downlink_frame(PAYLOAD);
  for (auto _ : state) {
    Generator gen;
    std::atomic<bool> stop{false};
    std::atomic<u64> received{0};
    std::thread receiver([&] {
      pin(RECEIVER_CPU);
      static thread_local u8 buffers[BATCH][2048];
      while (!stop.load(std::memory_order_relaxed)) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
          continue;
        if (tap) {
          while (read(fd, buffers[0], sizeof buffers[0]) > 0)
            received.fetch_add(1, std::memory_order_relaxed);
        } else {
          struct iovec iov[BATCH];
          struct mmsghdr msgs[BATCH] = {};
          for (u32 i = 0; i < BATCH; i++) {
            iov[i] = {buffers[i], sizeof buffers[i]};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          int n;
          while ((n = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr)) > 0)
            received.fetch_add(static_cast<u64>(n), std::memory_order_relaxed);
        }
      }
    });
    auto forwarded = [&]() -> u64 {
      struct xdp_flow f = {};
      return flow_map >= 0 && xdp_map_lookup(flow_map, E2E_DOWN_KEY, &f) == 0 ? f.packets : 0;
    };
    gen.start(payload);
    std::this_thread::sleep_for(WARMUP);
    const auto t0 = std::chrono::steady_clock::now();
    const u64 r0 = received.load(), s0 = gen.sent.load(), f0 = forwarded();
    std::this_thread::sleep_for(WINDOW);
    const auto t1 = std::chrono::steady_clock::now();
    const u64 r1 = received.load(), s1 = gen.sent.load(), f1 = forwarded();
    gen.finish();
    stop = true;
    receiver.join();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    const double fps = static_cast<double>(r1 - r0) / seconds;
    state.counters["frames_per_s"] = fps;
    state.counters["offered_per_s"] = static_cast<double>(s1 - s0) / seconds;
    if (flow_map >= 0)
      state.counters["forwarded_per_s"] = static_cast<double>(f1 - f0) / seconds;
    g_results[name] = fps;
  }
}

void BM_VethToTap(benchmark::State &state, bool generic) {
  if (!g_net)
    return state.SkipWithError("no network for the frames-per-second runs");
  if (!g_net->add_ports(false, generic) || !g_net->write_entries()) {
    g_net->remove_ports();
    return state.SkipWithError("cannot attach the programs");
  }
  const std::string mode = E2ESetup::mode_name(pvnd_xdp_port_mode(g_net->veth_ifindex));
  if (mode != (generic ? "generic" : "native")) {
    g_net->remove_ports();
    return state.SkipWithError(("the veth took the program in " + mode + " mode").c_str());
  }
  // Nothing else waits on the tap.
  u8 drain[2048];
  while (read(g_net->tap_fd, drain, sizeof drain) > 0) {
  }
  measure(state, generic ? "generic" : "native", g_net->tap_fd, true, pvnd_xdp_flow_map_fd(1));
  g_net->remove_ports();
}

void BM_Socket(benchmark::State &state) {
  if (!g_net)
    return state.SkipWithError("no network for the frames-per-second runs");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(E2E_SPORT);
  a.sin_addr.s_addr = inet_addr(E2E_INET_A);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
    if (fd >= 0)
      close(fd);
    return state.SkipWithError("cannot bind the UDP socket");
  }
  measure(state, "socket", fd, false, -1);
  close(fd);
}

// Namespaces A (this process's) and B (the peer), and a BPF file system of
// our own; the fast path loaded.
bool build_network() {
  const std::string tag = std::to_string(getpid());
  g_ns_a = "pvbench-xdp-a-" + tag;
  g_ns_b = "pvbench-xdp-b-" + tag;
  if (e2e_sh("ip netns add " + g_ns_a) != 0 || e2e_sh("ip netns add " + g_ns_b) != 0)
    return false;
  int fd = open(("/run/netns/" + g_ns_a).c_str(), O_RDONLY | O_CLOEXEC);
  bool in_a = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0)
    close(fd);
  if (!in_a || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") != 0)
    return false;
  e2e_sh("ip link set lo up");
  pvnd_xdp_load(16, 0);
  if (!feature_enabled(FEATURE_XDP))
    return false;
  static E2ESetup net;
  if (!net.build(g_ns_b))
    return false;
  g_net = &net;
  return true;
}

void print_ratios() {
  auto get = [](const char *name) { return g_results.count(name) ? g_results[name] : 0.0; };
  const double base = get("baseline");
  printf("\nBPF_PROG_TEST_RUN, ns per forwarded frame (baseline: redirect only, %.1f ns)\n", base);
  printf("%-28s %10s %10s %12s\n", "program", "ns", "- baseline", "/ baseline");
  for (const char *name : {"xdp_radio_to_udpip/plain", "xdp_radio_to_udpip/alu32", "xdp_udpip_to_radio/plain",
                           "xdp_udpip_to_radio/alu32"}) {
    const double ns = get(name);
    printf("%-28s %10.1f %10.1f %12.2f\n", name, ns, ns - base, base > 0 ? ns / base : 0.0);
  }
  const double socket = get("socket"), native = get("native"), generic = get("generic");
  printf("\nVeth to tap through xdp_udpip_to_radio, frames/s (baseline: UDP socket, %.0f/s)\n", socket);
  printf("%-10s %12s %12s\n", "mode", "frames/s", "/ socket");
  printf("%-10s %12.0f %12.2f\n", "native", native, socket > 0 ? native / socket : 0.0);
  printf("%-10s %12.0f %12.2f\n", "generic", generic, socket > 0 ? generic / socket : 0.0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  if (geteuid() != 0) {
    fprintf(stderr, "%s: needs root (bpf(2), network and mount namespaces); no benchmark run\n", argv[0]);
    return 0;
  }
  if (!xdp_radio_to_udpip.insns || !xdp_udpip_to_radio.insns) {
    fprintf(stderr, "%s: the XDP programs were not built; no benchmark run\n", argv[0]);
    return 0;
  }
  atexit(remove_namespaces);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV})
    signal(signo, on_fatal_signal);
  signal(SIGPIPE, SIG_IGN);
  if (!build_network())
    fprintf(stderr, "%s: cannot build the network; the frames-per-second runs are skipped\n", argv[0]);

  const struct {
    const char *name;
    const struct kprog_program *program;
    bool uplink;
  } runs[] = {{"baseline", &baseline, true},
              {"xdp_radio_to_udpip/plain", &xdp_radio_to_udpip, true},
              {"xdp_radio_to_udpip/alu32", &xdp_radio_to_udpip_alu32, true},
              {"xdp_udpip_to_radio/plain", &xdp_udpip_to_radio, false},
              {"xdp_udpip_to_radio/alu32", &xdp_udpip_to_radio_alu32, false}};
  for (const auto &r : runs)
    benchmark::RegisterBenchmark((std::string("TestRun/") + r.name).c_str(), BM_TestRun, r.program, r.uplink,
                                 std::string(r.name))
        ->Iterations(200000)
        ->UseManualTime()
        ->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("VethToTap/socket", BM_Socket)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  benchmark::RegisterBenchmark("VethToTap/native", BM_VethToTap, false)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  benchmark::RegisterBenchmark("VethToTap/generic", BM_VethToTap, true)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_net) {
    pvnd_xdp_unload();
  }
  print_ratios();
  return 0;
}

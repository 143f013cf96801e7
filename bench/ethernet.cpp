// Frames per second between two network namespaces through the Ethernet
// device and a Null flow, on packet sockets and on AF_XDP sockets (copy
// mode), beside a kernel bridge over the same veths, in one run (root
// only). Namespace x sends through veth x|m0, namespace y reads from veth
// m1|y; in namespace m either the daemon's two Ethernet devices with a Null
// node between them, or a kernel bridge, forwards the frames.
// Each iteration sends a batch of frames to the flow's client MAC and waits
// until namespace y has read them all. At the end the ratios of the
// device paths' frame rates to the bridge's are printed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/devices/ethernet.h"
#include "daemon/nodes/null.h"
#include "process.h"
#include "xdp/pvnd_xsk.h"
#include "xdp/xsk.h"

namespace {

constexpr int BATCH = 32;
constexpr size_t FRAME = 128;
const u8 CLIENT[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0xc1};
const u8 SENDER[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x01};

int home_ns = -1;
std::string prefix;

int run(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string ns(const char *role) { return prefix + role; }
std::string in(const char *role, const std::string &cmd) { return "ip netns exec " + ns(role) + " " + cmd; }

void remove_namespaces() {
  for (const char *role : {"x", "m", "y"})
    run("ip netns del " + ns(role));
}

bool enter(const char *role) {
  int fd = open(("/run/netns/" + ns(role)).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0)
    close(fd);
  return ok;
}

// A packet socket on an interface of a namespace.
int packet_socket(const char *role, const char *ifname) {
  if (!enter(role))
    return -1;
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) < 0) {
    close(fd);
    fd = -1;
  }
  int rcvbuf = 1 << 22;
  if (fd >= 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  setns(home_ns, CLONE_NEWNET);
  return fd;
}

bool make_namespaces() {
  prefix = "pvbe-" + std::to_string(getpid()) + "-";
  remove_namespaces();
  for (const char *role : {"x", "m", "y"}) {
    if (run("ip netns add " + ns(role)) != 0)
      return false;
    run(in(role, "sysctl -w net.ipv6.conf.all.disable_ipv6=1"));
    run(in(role, "sysctl -w net.ipv6.conf.default.disable_ipv6=1"));
  }
  return run("ip link add ex netns " + ns("x") + " type veth peer name em0 netns " + ns("m")) == 0 &&
         run("ip link add em1 netns " + ns("m") + " type veth peer name ey netns " + ns("y")) == 0 &&
         run(in("x", "ip link set ex up")) == 0 && run(in("y", "ip link set ey up")) == 0 &&
         run(in("y", "ip link set ey promisc on")) == 0;
}

struct Sockets {
  int tx = -1;  // in x
  int rx = -1;  // in y
  std::vector<u8> frame;
  Sockets() : frame(FRAME, 0x5a) {
    memcpy(frame.data(), CLIENT, 6);
    memcpy(frame.data() + 6, SENDER, 6);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    tx = packet_socket("x", "ex");
    rx = packet_socket("y", "ey");
  }
  ~Sockets() {
    if (tx >= 0)
      close(tx);
    if (rx >= 0)
      close(rx);
  }
  // Frames of the sender that y has read.
  int drain() {
    int n = 0;
    u8 buffer[2048];
    ssize_t got;
    while ((got = recv(rx, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      if (got >= 14 && memcmp(buffer + 6, SENDER, 6) == 0)
        n++;
    return n;
  }
  void send_batch() {
    for (int i = 0; i < BATCH; i++)
      (void)send(tx, frame.data(), frame.size(), 0);
  }
};

// One batch through the forwarder: poll is called until y has read the
// batch (at most 10000 times); the frames that arrived.
template <typename Poll>
int one_batch(Sockets &s, Poll poll) {
  s.send_batch();
  int got = 0;
  for (int i = 0; i < 10000 && got < BATCH; i++) {
    poll();
    got += s.drain();
  }
  return got;
}

// Frames per second by the wall clock of each path's last run, for the
// ratios; 0 for a path that did not run.
enum { RATE_DEVICE, RATE_XSK, RATE_BRIDGE, RATES };
double g_rates[RATES];

void note_rate(int path, u64 frames, std::chrono::steady_clock::time_point start) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_rates[path] = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
}

// The device path; with xsk the devices forward through AF_XDP sockets
// over a shared buffer pool.
void device_null_flow(benchmark::State &state, bool xsk) {
  if (xsk && !(xsk_receive.insns && xsk_probe() > 0)) {
    state.SkipWithError("no AF_XDP sockets or program here");
    return;
  }
  if (!enter("m")) {
    state.SkipWithError("cannot enter the middle namespace");
    return;
  }
  log_config.level = -3;
  char dir[] = "/tmp/pvbench-ether.XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no run directory");
    return;
  }
  if (xsk)
    feature_set(FEATURE_XSK);
  else
    feature_clear(FEATURE_XSK);
  struct pvnd_control *control = pvnd_control_new((std::string(dir) + "/portvanesock").c_str(), 2048,
                                                   xsk ? 4u << 20 : 0, xsk ? 512 : 0, 0);
  struct pvnd_dev *d0 = control ? pvnd_dev_create(control, PVND_ENCAP_ETHERNET, if_nametoindex("em0")) : nullptr;
  struct pvnd_dev *d1 = control ? pvnd_dev_create(control, PVND_ENCAP_ETHERNET, if_nametoindex("em1")) : nullptr;
  struct pvnd_node *node = control ? pvnd_null_create(control) : nullptr;
  setns(home_ns, CLONE_NEWNET);
  struct xsk *x0 = d0 ? pvnd_ether_xsk(pvnd_ether_of(d0)) : nullptr;
  struct xsk *x1 = d1 ? pvnd_ether_xsk(pvnd_ether_of(d1)) : nullptr;
  if (!d0 || !d1 || !node || (xsk && (!x0 || !x1)) || pvnd_node_attach(node, 0, d0) < 0 ||
      pvnd_node_attach(node, 1, d1) < 0) {
    state.SkipWithError("cannot build the device path");
    pvnd_control_free(control);
    feature_clear(FEATURE_XSK);
    return;
  }
  struct pvnd_fid fid;
  const u8 bss[6] = {0x02, 0, 0, 0, 0, 0xb5};
  pvnd_fid_macs(&fid, bss, CLIENT);
  struct pvnd_flow *flow = node->ops.new_flow(node, bss, CLIENT, &fid);
  // A flow that only takes frames from the wire: it is attached to both
  // devices, and the hairpin would hand its frames back to it.
  struct pvnd_flow_mib mib = flow->mib;
  mib.flags.set(static_cast<u16>(mib.flags.get() | 2 << PVND_ETHER_SEGMENT_SHIFT));
  pvnd_flow_tune(flow, &mib);
  usleep(300000);  // the links come up
  int fd = pvnd_ether_of(d0)->esock._sockfd;
  Sockets s;
  s.drain();
  u64 frames = 0;
  const auto start = std::chrono::steady_clock::now();
  if (xsk) {
    // A pass of the event loop as far as the two sockets take part in it:
    // read em0's Rx ring, then publish em1's Tx ring and refill em0's.
    const int xfd = xsk_getfd(x0);
    for (auto _ : state)
      frames += static_cast<u64>(one_batch(s, [&] {
        xsk_interrupt_cb(x0, xfd);
        xsk_yield_cb(&x1->yield);
        xsk_yield_cb(&x0->yield);
      }));
  } else {
    for (auto _ : state)
      frames += static_cast<u64>(one_batch(s, [&] { pvnd_ether_recv_raw_cb(d0, fd); }));
  }
  note_rate(xsk ? RATE_XSK : RATE_DEVICE, frames, start);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(state.iterations() * BATCH - frames);
  // The frames that took the rings rather than the packet sockets.
  if (xsk)
    state.counters["xsk-out"] = static_cast<double>(x1->tx_packets);
  pvnd_control_free(control);
  feature_clear(FEATURE_XSK);
  run(std::string("rm -rf ") + dir);
}

void BM_DeviceNullFlow(benchmark::State &state) { device_null_flow(state, false); }
void BM_DeviceNullFlowXsk(benchmark::State &state) { device_null_flow(state, true); }

void BM_KernelBridge(benchmark::State &state) {
  if (run(in("m", "ip link add br0 type bridge")) != 0 || run(in("m", "ip link set em0 master br0")) != 0 ||
      run(in("m", "ip link set em1 master br0")) != 0 || run(in("m", "ip link set br0 up")) != 0 ||
      run(in("m", "ip link set em0 up")) != 0 || run(in("m", "ip link set em1 up")) != 0) {
    state.SkipWithError("cannot build the bridge");
    return;
  }
  usleep(300000);
  Sockets s;
  s.drain();
  u64 frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    frames += static_cast<u64>(one_batch(s, [] {}));
  note_rate(RATE_BRIDGE, frames, start);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(state.iterations() * BATCH - frames);
  run(in("m", "ip link del br0"));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    fprintf(stderr, "needs root for network namespaces\n");
    return 0;
  }
  home_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ns < 0 || !make_namespaces()) {
    fprintf(stderr, "cannot make the namespaces\n");
    remove_namespaces();
    return 1;
  }
  atexit(remove_namespaces);
  benchmark::RegisterBenchmark("Ethernet/device+null", BM_DeviceNullFlow)->MinTime(2.0);
  benchmark::RegisterBenchmark("Ethernet/device+null/xsk", BM_DeviceNullFlowXsk)->MinTime(2.0);
  benchmark::RegisterBenchmark("Ethernet/kernel-bridge", BM_KernelBridge)->MinTime(2.0);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double bridge = g_rates[RATE_BRIDGE];
  printf("frames/s: device %.0f, device on AF_XDP %.0f, kernel bridge %.0f\n", g_rates[RATE_DEVICE],
         g_rates[RATE_XSK], bridge);
  if (bridge > 0) {
    if (g_rates[RATE_DEVICE] > 0)
      printf("ratio device/bridge: %.3f\n", g_rates[RATE_DEVICE] / bridge);
    if (g_rates[RATE_XSK] > 0)
      printf("ratio xsk/bridge: %.3f\n", g_rates[RATE_XSK] / bridge);
  } else {
    printf("no kernel bridge rate: no ratios\n");
  }
  return 0;
}

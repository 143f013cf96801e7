// Radiotap frames per second from a monitor interface into Radio node
// flows, with 1 and with 32 BSSes on the radio, against a baseline in the
// same run:
//   device    the Radiotap device reads the frames from its packet socket
//             (kernel filter for the BSS list), checks their headers, finds
//             the flow of each frame's BSS and station and hands it to the
//             Radio node, whose low MAC passes it up to port 1;
//   baseline  a plain packet socket on a second monitor interface reads the
//             same frames, without filter, and does nothing with them.
// The monitor interfaces are taps switched to the Radiotap link type in a
// network namespace of the program's own; each iteration writes a burst of
// data frames (each station in turn, one per BSS) to the tap and reads them
// all back. The stations authenticate and associate first, with the frames
// a station sends, so that the low MAC takes their data. The radio's driver
// is a stand-in that accepts every BSS and station. Needs root.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "packet.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/radiotap.h"
#include "daemon/drivers/drv.h"
#include "daemon/nodes/radio.h"
#include "tests/common/accepting_radio.h"
#include "wlan/lmac_mib.h"
#include "wlan/phy.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 BURST = 64;

Bytes bss_mac(u32 k) { return {0x02, 0x00, 0x00, 0x00, 0x01, static_cast<u8>(k)}; }
Bytes sta_mac(u32 k) { return {0x02, 0x00, 0x00, 0x00, 0x02, static_cast<u8>(k)}; }

int run(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

// ---- Frames ----

Bytes frame(u16 fc, const Bytes &a1, const Bytes &a2, const Bytes &a3, u16 seq, const Bytes &body) {
  Bytes f = {0, 0, 8, 0, 0, 0, 0, 0, static_cast<u8>(fc), static_cast<u8>(fc >> 8), 0, 0};
  f.insert(f.end(), a1.begin(), a1.end());
  f.insert(f.end(), a2.begin(), a2.end());
  f.insert(f.end(), a3.begin(), a3.end());
  f.push_back(static_cast<u8>(seq << 4));
  f.push_back(static_cast<u8>(seq >> 4));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
const Bytes SSID = {0, 6, 'p', 'v', 'b', 'e', 'n', 'c'};
Bytes auth(u32 k) { return frame(0x00b0, bss_mac(k), sta_mac(k), bss_mac(k), 1, {0, 0, 1, 0, 0, 0}); }
Bytes assoc(u32 k) {
  Bytes body = {0x31, 0x04, 10, 0};
  body.insert(body.end(), SSID.begin(), SSID.end());
  for (u8 b : {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24})
    body.push_back(b);
  return frame(0x0000, bss_mac(k), sta_mac(k), bss_mac(k), 2, body);
}
Bytes data(u32 k, u16 seq) {
  Bytes payload = {0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0x00};
  payload.resize(200, 0x5a);
  return frame(0x0108, bss_mac(k), sta_mac(k), bss_mac(k), seq, payload);
}

int open_tap(const char *name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  struct ifreq ifr = {};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0 ||
      ioctl(fd, TUNSETLINK, static_cast<unsigned long>(ARPHRD_IEEE80211_RADIOTAP)) < 0) {
    perror("tap");
    exit(1);
  }
  return fd;
}

struct sched *stop_sched;
void stop(struct timer *) { sched_stop(stop_sched); }
void serve(struct pvnd_control *state, u32 ms) {
  struct timer timer = {};
  stop_sched = state->sched;
  sched_add_timer(state->sched, &timer, ms, stop);
  sched_run(state->sched);
  sched_cancel(state->sched, &timer);
}

// ---- The radio: device, nodes, associated stations ----

struct Radio {
  struct pvnd_control *state = nullptr;
  struct pvnd_dev *dev = nullptr;
  std::vector<struct pvnd_node *> nodes;
  std::vector<struct pvnd_flow *> flows;
  int tap = -1;
  std::vector<Bytes> frames;  // one burst

  bool build(u32 nbss) {
    std::string dir = "/tmp/pvbench-radiotap." + std::to_string(getpid());
    run("mkdir -p " + dir);
    state = pvnd_control_new((dir + "/portvanesock").c_str(), 2048, 0, 0, 0);
    tap = open_tap("mon0");
    pvnd_radiotap_probe = open_accepting_radio;
    dev = pvnd_dev_create(state, PVND_ENCAP_RADIOTAP, if_nametoindex("mon0"));
    if (!state || !dev)
      return false;
    for (u32 k = 0; k < nbss; ++k) {
      char mac[18];
      const Bytes m = bss_mac(k);
      snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      std::string name = "bss" + std::to_string(k);
      if (run("ip link add " + name + " address " + mac + " type veth peer name " + name + "p") != 0)
        return false;
      struct pvnd_node *node = pvnd_radio_create(state, if_nametoindex(name.c_str()));
      if (!node || pvnd_node_attach(node, 0, dev) < 0 ||
          node->ops.ctl->tune_template(node, SSID.data(), static_cast<u32>(SSID.size())) < 0)
        return false;
      struct pvnd_fid fid = {};
      memcpy(fid.bytes, m.data(), 6);
      memcpy(fid.bytes + 6, sta_mac(k).data(), 6);
      struct pvnd_flow *flow = node->ops.new_flow(node, m.data(), sta_mac(k).data(), &fid);
      if (!flow)
        return false;
      nodes.push_back(node);
      flows.push_back(flow);
    }
    // Authentication and association, answered by the low MAC.
    for (const auto &make : {auth, assoc}) {
      for (u32 k = 0; k < nbss; ++k) {
        Bytes f = make(k);
        if (write(tap, f.data(), f.size()) < 0)
          return false;
      }
      serve(state, 600);
    }
    for (auto *node : nodes)
      if (pvnd_radio_of(node)->bss.mib.associated.get() != 1)
        return false;
    u8 drain[4096];
    while (read(tap, drain, sizeof drain) > 0) {
    }
    for (u32 i = 0; i < BURST; ++i)
      frames.push_back(data(i % nbss, static_cast<u16>(10 + i)));
    return true;
  }
  u64 delivered() const {
    u64 n = 0;
    for (auto *flow : flows)
      n += flow->mib.ports[0].packets_in.get();
    return n;
  }
  void teardown() {
    for (auto *flow : flows)
      flow->node->ops.destroy_flow(flow);
    for (auto *node : nodes) {
      pvnd_node_detach(node, 0);
      pvnd_node_release(node);
    }
    nodes.clear();
    flows.clear();
    pvnd_dev_release(dev);
    pvnd_control_free(state);
    close(tap);
    for (u32 k = 0; k < 32; ++k)
      run("ip link del bss" + std::to_string(k));
    run("rm -rf /tmp/pvbench-radiotap." + std::to_string(getpid()));
  }
};

void BM_RadiotapIntoRadioFlows(benchmark::State &st) {
  u32 nbss = static_cast<u32>(st.range(0));
  Radio r;
  if (!r.build(nbss)) {
    st.SkipWithError("radio set-up failed");
    r.teardown();
    return;
  }
  struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(r.dev);
  int fd = rdev->sock._sockfd;
  u64 start = r.delivered();
  for (auto _ : st) {
    u64 want = r.delivered() + BURST;
    for (const Bytes &f : r.frames)
      (void)!write(r.tap, f.data(), f.size());
    for (int spins = 0; r.delivered() < want && spins < 100000; ++spins)
      pvnd_radiotap_recv_cb(rdev, fd);
  }
  u64 got = r.delivered() - start;
  st.SetItemsProcessed(static_cast<int64_t>(got));
  st.counters["lost"] = static_cast<double>(st.iterations() * BURST - got);
  r.teardown();
}

void BM_PlainPacketSocket(benchmark::State &st) {
  u32 nbss = static_cast<u32>(st.range(0));
  int tap = open_tap("mon1");
  run("ip link set mon1 up");
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  struct sockaddr_ll address = {};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = static_cast<int>(if_nametoindex("mon1"));
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
    st.SkipWithError("packet socket");
    return;
  }
  std::vector<Bytes> frames;
  for (u32 i = 0; i < BURST; ++i)
    frames.push_back(data(i % nbss, static_cast<u16>(10 + i)));
  u8 buffer[4096];
  u64 got = 0;
  for (auto _ : st) {
    for (const Bytes &f : frames)
      (void)!write(tap, f.data(), f.size());
    for (u32 n = 0, spins = 0; n < BURST && spins < 100000; ++spins)
      if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        ++n;
        ++got;
      }
  }
  st.SetItemsProcessed(static_cast<int64_t>(got));
  close(fd);
  close(tap);
}

BENCHMARK(BM_PlainPacketSocket)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_RadiotapIntoRadioFlows)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  if (geteuid() != 0) {
    fprintf(stderr, "needs root for a network namespace\n");
    return 0;
  }
  if (unshare(CLONE_NEWNET) < 0) {
    perror("unshare");
    return 1;
  }
  run("ip link set lo up");
  log_config.level = 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The network of the route offload tests, around the real portvaned in
// namespace M with the XDP fast path loaded over a BPF file system of the
// test's own: a tap switched to the Radiotap link type (mon0) for the
// radio, a tap for its BSS interface (pvb0) that the simulated nl80211 peer
// knows, and the veth mb whose peer vb in namespace B stands for the tunnel
// peer. Helpers read what the kernel holds (bpftool) and see what crosses
// the wire (tshark in B, the tap descriptor).
#pragma once

#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/common/nl80211_server.h"
#include "tests/common/shell.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/wlan/lmac_frames.h"
#include "tests/xdp/xdp_harness.h"
#include "tests/common/e2e.h"
#include "daemon/drivers/drv.h"
#include "utility/portvanec.h"

namespace offload_test {

using namespace ctltest;
using Bytes = std::vector<u8>;

inline const char *const MB = "10.237.1.254";
inline const char *const B = "10.237.1.1";
constexpr u16 LOCAL_PORT = 5000;
constexpr u16 PEER_PORT = 6000;

inline int run(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline union pvnd_sockaddr sockaddr_of(const char *address, u16 port) {
  union pvnd_sockaddr a = {};
  a.sin.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin.sin_addr);
  a.sin.sin_port = htons(port);
  return a;
}

using e2e::link;

inline Bytes mac_of(const std::string &text) {
  unsigned m[6];
  Bytes out;
  if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
    for (unsigned b : m)
      out.push_back(static_cast<u8>(b));
  return out;
}

// The entries of `bpftool -j map dump`: key and value bytes.
struct Entry {
  Bytes key, value;
};
inline std::vector<Entry> bpftool_dump(const std::string &pin) {
  std::string json = capture("bpftool -j map dump pinned " + pin + " 2>/dev/null");
  std::vector<Entry> out;
  static const std::regex field("\"(key|value)\":\\[([^\\]]*)\\]");
  static const std::regex byte("0x([0-9a-fA-F]{2})");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), field); it != std::sregex_iterator(); ++it) {
    Bytes bytes;
    std::string list = (*it)[2];
    for (auto b = std::sregex_iterator(list.begin(), list.end(), byte); b != std::sregex_iterator(); ++b)
      bytes.push_back(static_cast<u8>(std::stoul((*b)[1], nullptr, 16)));
    if ((*it)[1] == "key")
      out.push_back({bytes, {}});
    else if (!out.empty())
      out.back().value = bytes;
  }
  return out;
}

// Put the calling thread into a namespace and back.
struct InNamespace {
  int home = -1;
  bool ok = false;
  explicit InNamespace(const std::string &ns) {
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (there >= 0)
      close(there);
  }
  ~InNamespace() {
    if (home >= 0) {
      EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
      close(home);
    }
  }
};

class OffloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_XDP();
    if (!lmac_test::have_scapy())
      GTEST_FAIL() << "needs scapy";
    static int serial;
    ASSERT_TRUE(xdptest::private_bpffs());
    std::string base = "pvof" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ns_m = base + "m";
    ns_b = base + "b";
    for (const std::string &ns : {ns_m, ns_b}) {
      ASSERT_EQ(run("ip netns add " + ns), 0) << ns;
      made.push_back(ns);
      ASSERT_EQ(run(in(ns, "ip link set lo up && sysctl -qw net.ipv6.conf.all.disable_ipv6=1")), 0);
    }
    ASSERT_EQ(run(in(ns_b, "ip link add vb type veth peer name mb netns " + ns_m)), 0);
    ASSERT_EQ(run(in(ns_b, "ip addr add " + std::string(B) + "/24 dev vb && ip link set dev vb up")), 0);
    // A veth takes frames that XDP redirects to it only with GRO (or a
    // program of its own) on its peer.
    ASSERT_EQ(run(in(ns_b, "ethtool -K vb gro on")), 0);
    ASSERT_EQ(run(in(ns_m, "ip addr add " + std::string(MB) + "/24 dev mb && ip link set dev mb up")), 0);
    ASSERT_EQ(run(in(ns_m, "ip tuntap add mode tap name pvb0 && ip link set pvb0 address 02:00:5e:00:00:01")), 0);
    mac_mb = mac_of(capture(in(ns_m, "cat /sys/class/net/mb/address")));
    mac_vb = mac_of(capture(in(ns_b, "cat /sys/class/net/vb/address")));
    ASSERT_EQ(mac_mb.size(), 6u);
    ASSERT_EQ(mac_vb.size(), 6u);
    ASSERT_NO_FATAL_FAILURE(extra_setup());

    bool started = false, tapped = false;
    {
      InNamespace there(ns_m);
      ASSERT_TRUE(there.ok);
      tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      struct ifreq ifr = {};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      strcpy(ifr.ifr_name, "mon0");
      tapped = tap >= 0 && ioctl(tap, TUNSETIFF, &ifr) == 0 &&
               ioctl(tap, TUNSETLINK, static_cast<unsigned long>(ARPHRD_IEEE80211_RADIOTAP)) == 0;
      if_mon = if_nametoindex("mon0");
      if_bss = if_nametoindex("pvb0");
      if_mb = if_nametoindex("mb");
      sysfs.radio("mon0", "02:00:5e:10:20:30");
      sysfs.driver("phy0", "pci:ath9k");
      server.setup = [this](nlpeer::Peer &p) { p.interfaces = {{if_mon, 0, 6, 2437, "mon0"}, {if_bss, 0, 2, 0, "pvb0"}}; };
      started = tapped && daemon.start(dir.path, daemon_args,
                                       {std::string(PVND_DRV_PEER_ENV) + "=" + server.path(),
                                        std::string(PVND_DRV_SYSFS_ENV) + "=" + sysfs.root()});
      if (started) {
        client = pvnc_new(daemon.socket.c_str(), nullptr, nullptr, nullptr);
        raw = std::make_unique<Client>(daemon.socket);
      }
    }
    ASSERT_TRUE(tapped) << strerror(errno);
    ASSERT_TRUE(started) << daemon.log_text();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(raw->ok());
  }

  // Set-up of a test's own between the namespaces and the daemon.
  virtual void extra_setup() {}

  void TearDown() override {
    for (int fd : fds)
      close(fd);
    pvnc_free(client);
    raw.reset();
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    if (tap >= 0)
      close(tap);
    for (const std::string &ns : made)
      run("ip netns del " + ns);
  }

  static std::string in(const std::string &ns, const std::string &cmd) {
    return "ip netns exec " + ns + " sh -c '" + cmd + "'";
  }

  int socket_in(const std::string &ns, int domain, int type, int protocol) {
    InNamespace there(ns);
    int fd = there.ok ? socket(domain, type, protocol) : -1;
    if (fd >= 0)
      fds.push_back(fd);
    return fd;
  }

  // Add a device of an encapsulation on an interface; its record back.
  struct pvnd_dev_mib add_device(u32 ifindex, u8 encap) {
    struct pvnd_dev_mib d = {};
    d.ifindex.set(ifindex);
    d.port.type.set(pvnd_port_type(encap, 0, 0));
    EXPECT_EQ(pvnc_add_device(client, &d), 0) << strerror(errno) << daemon.log_text();
    return d;
  }

  // The Radio node on pvb0 over mon0, its BSS started with an SSID.
  u32 add_radio() {
    struct pvnd_node_mib r = {};
    r.type = PVND_NODE_RADIO;
    r.radio_ifindex.set(if_bss);
    r.ifindexes[0].set(if_mon);
    EXPECT_EQ(pvnc_add_node(client, &r, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    const Bytes ssid = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
    EXPECT_EQ(raw->status_of(Msg(PVND_MSG_TUNE_TEMPLATE).b32(r.index.get()).b32(8).raw(ssid.data(), 8).bytes), 0)
        << daemon.log_text();
    return r.index.get();
  }

  // The station authenticates and associates with the low MAC.
  void associate() {
    auto frames = lmac_test::scapy_frames("requests");
    ASSERT_NO_FATAL_FAILURE(on_air(frames["auth_open"]));
    ASSERT_FALSE(from_air(0x00b0).empty()) << daemon.log_text();
    ASSERT_NO_FATAL_FAILURE(on_air(frames["assoc"]));
    ASSERT_FALSE(from_air(0x0010).empty()) << daemon.log_text();
  }

  // A frame of the station on the air, behind a bare Radiotap header.
  void on_air(const Bytes &frame) {
    Bytes f = {0, 0, 8, 0, 0, 0, 0, 0};
    f.insert(f.end(), frame.begin(), frame.end());
    ASSERT_EQ(write(tap, f.data(), f.size()), static_cast<ssize_t>(f.size())) << strerror(errno);
  }
  // Frames sent to the air within the wait, Radiotap header included,
  // until one passes the test (returned; empty when none did).
  Bytes air_frame(const std::function<bool(const Bytes &)> &wanted, int timeout_ms = 3000) {
    Bytes found;
    wait_until(
        [&] {
          u8 buffer[4096];
          for (int i = 0; i < 100 && found.empty(); i++) {
            ssize_t n = read(tap, buffer, sizeof buffer);
            if (n <= 0)
              break;
            Bytes f(buffer, buffer + n);
            if (wanted(f))
              found = f;
          }
          return !found.empty();
        },
        timeout_ms);
    return found;
  }
  // The first frame with frame control fc, without its Radiotap header.
  Bytes from_air(u16 fc, int timeout_ms = 3000) {
    Bytes f = air_frame(
        [fc](const Bytes &b) {
          u32 rtlen = b.size() >= 4 ? static_cast<u32>(b[2] | b[3] << 8) : 0;
          return b.size() >= rtlen + 2 && static_cast<u16>(b[rtlen] | b[rtlen + 1] << 8) == fc;
        },
        timeout_ms);
    if (!f.empty())
      f.erase(f.begin(), f.begin() + (f[2] | f[3] << 8));
    return f;
  }

  std::vector<std::string> daemon_args = {"-ddd"};
  RunDir dir;
  Daemon daemon;
  FakeSysfs sysfs{"offloade2e"};
  PeerServer server{"/tmp/pvoffload-peer-" + std::to_string(getpid()) + ".sock"};
  std::vector<std::string> made;
  std::vector<int> fds;
  std::string ns_m, ns_b;
  u32 if_mon = 0, if_bss = 0, if_mb = 0;
  Bytes mac_mb, mac_vb;
  int tap = -1;
  struct pvnc_client *client = nullptr;
  std::unique_ptr<Client> raw;
};

}  // namespace offload_test

// The network of the XDP end-to-end test and benchmark, built inside the
// calling process's network namespace (A) and a second one (the peer, B):
// a tap E2E_TAP switched to the Radiotap link type stands for a monitor
// interface, the veth E2E_VETH for the interface of a UDP/IP device, and its
// peer E2E_PEER_VETH in B for the tunnel peer, whose UDP socket is bound to
// E2E_INET_B:E2E_DPORT. The XDP fast path must be loaded (pvnd_xdp_load).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "netif.h"
#include "xdp/kprog.h"
#include "xdp/pvnd_xdp.h"

#define E2E_TAP "pvr0"
#define E2E_VETH "pvu0"
#define E2E_PEER_VETH "pvu1"
#define E2E_INET_A "10.9.0.1"
#define E2E_INET_B "10.9.0.2"
constexpr u16 E2E_SPORT = 5000;  // the tunnel's port on A
constexpr u16 E2E_DPORT = 6000;  // the peer's port on B

constexpr u8 E2E_BSSID[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
constexpr u8 E2E_STA[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x02};
constexpr u8 E2E_OTHER[6] = {0x02, 0x55, 0x66, 0x77, 0x88, 0x03};
constexpr u8 E2E_UP_MAC[6] = {0x02, 0x99, 0x00, 0x00, 0x12, 0x34};    // address 2 on the tunnel
constexpr u8 E2E_DOWN_MAC[6] = {0x02, 0x77, 0x00, 0x00, 0x56, 0x78};  // address 1 on the radio
constexpr u8 E2E_UP_KEY[12] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x02};
constexpr u8 E2E_DOWN_KEY[12] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x02, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01};

// A shell command's exit status, its output discarded; and its output.
inline int e2e_sh(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}
inline std::string e2e_capture(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
      out.append(chunk, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

struct E2ESetup {
  using Bytes = std::vector<u8>;
  int tap_fd = -1;
  int peer_sock = -1;
  u32 tap_ifindex = 0, veth_ifindex = 0;
  u8 veth_mac[6] = {}, peer_mac[6] = {};
  std::string peer_ns;
  int held = -1;  // a program attached in generic mode before the tap's port

  ~E2ESetup() {
    if (tap_fd >= 0)
      close(tap_fd);
    if (peer_sock >= 0)
      close(peer_sock);
    if (held >= 0)
      close(held);
  }

  // A UDP socket made inside the namespace ns.
  static int socket_in(const std::string &ns) {
    int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int other = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (setns(own, CLONE_NEWNET) < 0) {
        close(fd);
        fd = -1;
      }
    }
    if (own >= 0)
      close(own);
    if (other >= 0)
      close(other);
    return fd;
  }

  bool build(const std::string &peer) {
    peer_ns = peer;
    tap_fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tap_fd < 0)
      return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, E2E_TAP);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (ioctl(tap_fd, TUNSETIFF, &ifr) < 0 || ioctl(tap_fd, TUNSETLINK, ARPHRD_IEEE80211_RADIOTAP) < 0)
      return false;
    const std::string in_peer = "ip netns exec " + peer + " ";
    if (e2e_sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link set " E2E_TAP " up && "
           "ip link add " E2E_VETH " type veth peer name " E2E_PEER_VETH " && "
           "ip link set " E2E_PEER_VETH " netns " + peer + " && "
           "ip addr add " E2E_INET_A "/24 dev " E2E_VETH " && ip link set " E2E_VETH " up && " + in_peer +
           "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && " + in_peer + "ip addr add " E2E_INET_B
           "/24 dev " E2E_PEER_VETH " && " + in_peer + "ip link set " E2E_PEER_VETH " up && " + in_peer +
           "ip link set lo up && " + in_peer + "ethtool -K " E2E_PEER_VETH " gro on") != 0)
      return false;
    tap_ifindex = if_nametoindex(E2E_TAP);
    veth_ifindex = if_nametoindex(E2E_VETH);
    struct sockaddr hw;
    if (netif_get_hwaddr(&hw, veth_ifindex) < 0)
      return false;
    memcpy(veth_mac, hw.sa_data, 6);
    std::string mac = e2e_capture("ip netns exec " + peer + " cat /sys/class/net/" E2E_PEER_VETH "/address");
    unsigned m[6];
    if (sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
      return false;
    for (int i = 0; i < 6; i++)
      peer_mac[i] = static_cast<u8>(m[i]);
    peer_sock = socket_in(peer);
    struct sockaddr_in b = {};
    b.sin_family = AF_INET;
    b.sin_port = htons(E2E_DPORT);
    b.sin_addr.s_addr = inet_addr(E2E_INET_B);
    int size = 4 << 20;
    setsockopt(peer_sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return peer_sock >= 0 && bind(peer_sock, reinterpret_cast<struct sockaddr *>(&b), sizeof b) == 0;
  }

  // The two ports. An interface asked for in generic mode holds another
  // program in generic mode first, so that the port's native attachment
  // fails and it falls back to generic mode in its place.
  bool add_ports(bool tap_generic, bool veth_generic = false) {
    for (auto [generic, ifindex] : {std::pair{tap_generic, tap_ifindex}, std::pair{veth_generic, veth_ifindex}}) {
      if (!generic)
        continue;
      const struct kprog_map_binding maps[] = {{"xdp_device_map", pvnd_xdp_device_map_fd()},
                                               {"xdp_radio_to_udpip_map", pvnd_xdp_flow_map_fd(0)},
                                               {"xdp_udpip_to_radio_map", pvnd_xdp_flow_map_fd(1)}};
      if (held < 0)
        held = kprog_program_load(&xdp_radio_to_udpip, maps, 3, nullptr, 0);
      if (held < 0 || kprog_xdp_attach(ifindex, held, KPROG_XDP_SKB_MODE) < 0)
        return false;
    }
    return pvnd_xdp_add_port(&xdp_radio_to_udpip, tap_ifindex) >= 0 &&
           pvnd_xdp_add_port(&xdp_udpip_to_radio, veth_ifindex) >= 0;
  }

  void remove_ports() {
    pvnd_xdp_remove_port(tap_ifindex);
    pvnd_xdp_remove_port(veth_ifindex);
  }

  static std::string mode_name(int mode) {
    return mode == KPROG_XDP_DRV_MODE ? "native" : mode == KPROG_XDP_SKB_MODE ? "generic" : "unknown";
  }
  static std::string mode_word(int mode) { return mode == KPROG_XDP_SKB_MODE ? "xdpgeneric" : "xdp"; }
  std::string tap_mode_name() const { return mode_name(pvnd_xdp_port_mode(tap_ifindex)); }
  std::string veth_mode_name() const { return mode_name(pvnd_xdp_port_mode(veth_ifindex)); }
  std::string tap_mode_word() const { return mode_word(pvnd_xdp_port_mode(tap_ifindex)); }
  std::string veth_mode_word() const { return mode_word(pvnd_xdp_port_mode(veth_ifindex)); }

  // One entry per direction, with zero counters.
  bool write_entries(u8 down_options = 0) const {
    struct xdp_flow up = {};
    memcpy(up.mac, E2E_UP_MAC, 6);
    memcpy(up.shost, veth_mac, 6);
    memcpy(up.dhost, peer_mac, 6);
    up.type = htons(0x0800);
    up.sport = htons(E2E_SPORT);
    up.dport = htons(E2E_DPORT);
    up.mtu = 1500;
    int key = pvnd_xdp_lookup_port(veth_ifindex);
    up.device = static_cast<u16>(key);
    inet_pton(AF_INET, E2E_INET_A, up.saddr);
    inet_pton(AF_INET, E2E_INET_B, up.daddr);

    struct xdp_flow down = {};
    memcpy(down.mac, E2E_DOWN_MAC, 6);
    down.options = down_options;
    down.type = htons(0x0800);
    down.sport = htons(E2E_DPORT);
    down.dport = htons(E2E_SPORT);
    down.mtu = 1500;
    int tap_key = pvnd_xdp_lookup_port(tap_ifindex);
    down.device = static_cast<u16>(tap_key);
    inet_pton(AF_INET, E2E_INET_B, down.saddr);
    inet_pton(AF_INET, E2E_INET_A, down.daddr);
    return key >= 0 && tap_key >= 0 && xdp_map_update(pvnd_xdp_flow_map_fd(0), E2E_UP_KEY, &up) == 0 &&
           xdp_map_update(pvnd_xdp_flow_map_fd(1), E2E_DOWN_KEY, &down) == 0;
  }

  static void put(Bytes &b, const u8 *p, size_t n) { b.insert(b.end(), p, p + n); }

  // A station's data frame to the distribution system with an 8-byte
  // radiotap header and n payload bytes behind LLC/SNAP.
  static Bytes uplink_frame(size_t n) {
    Bytes f = {0, 0, 8, 0, 0, 0, 0, 0, 0x08, 0x01, 0x34, 0x12};
    put(f, E2E_BSSID, 6);
    put(f, E2E_STA, 6);
    put(f, E2E_OTHER, 6);
    const u8 tail[] = {0x30, 0x12, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    put(f, tail, sizeof tail);
    for (size_t i = 0; i < n; i++)
      f.push_back(static_cast<u8>(i));
    return f;
  }
  // Its 802.11 frame as the peer receives it: no duration, address 2 the
  // entry's.
  static Bytes uplink_expected(const Bytes &frame) {
    Bytes e(frame.begin() + 8, frame.end());
    e[2] = e[3] = 0;
    memcpy(&e[10], E2E_UP_MAC, 6);
    return e;
  }
  // A data frame from the distribution system for the station.
  static Bytes downlink_frame(size_t n) {
    Bytes f = {0x08, 0x02, 0x00, 0x00};
    put(f, E2E_STA, 6);
    put(f, E2E_BSSID, 6);
    put(f, E2E_OTHER, 6);
    const u8 tail[] = {0x70, 0x45, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00};
    put(f, tail, sizeof tail);
    for (size_t i = 0; i < n; i++)
      f.push_back(static_cast<u8>(0x80 + i));
    return f;
  }
  // ... as the radio gets it: radiotap header with TX flags "no sequence
  // number", address 1 the entry's.
  static Bytes downlink_expected(const Bytes &frame) {
    Bytes e = {0, 0, 10, 0, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00};
    put(e, frame.data(), frame.size());
    memcpy(&e[10 + 4], E2E_DOWN_MAC, 6);
    return e;
  }

  bool peer_receive(Bytes *out, struct sockaddr_in *from, int timeout_ms) const {
    struct pollfd p = {peer_sock, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
      return false;
    u8 buffer[4096];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(peer_sock, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(from),
                         &len);
    if (n < 0)
      return false;
    out->assign(buffer, buffer + n);
    return true;
  }

  bool peer_send(const Bytes &payload) const {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(E2E_SPORT);
    a.sin_addr.s_addr = inet_addr(E2E_INET_A);
    return sendto(peer_sock, payload.data(), payload.size(), 0, reinterpret_cast<struct sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(payload.size());
  }

  // The next frame on the tap that starts with a 10-byte radiotap header
  // (other traffic of the kernel is skipped); false after timeout_ms.
  bool tap_receive(Bytes *out, int timeout_ms) const {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      struct pollfd p = {tap_fd, POLLIN, 0};
      if (poll(&p, 1, 10) != 1)
        continue;
      u8 buffer[4096];
      ssize_t n;
      while ((n = read(tap_fd, buffer, sizeof buffer)) > 0)
        if (n >= 10 && buffer[0] == 0 && buffer[2] == 10 && buffer[3] == 0) {
          out->assign(buffer, buffer + n);
          return true;
        }
    }
    return false;
  }
};

// What the Radiotap device and Radio node tests share: a tap switched to
// the Radiotap link type as the monitor interface (frames written to it
// reach the device's packet socket through its kernel filter, frames the
// device sends are read from it), a driver back end of the test's own that
// records every call, a daemon state built by pvnd_control_new, Radiotap
// and 802.11 frame builders, and a small node type on the Radiotap port
// that records what reaches its flows.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "log.h"
#include "packet.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/radiotap.h"
#include "daemon/drivers/drv.h"
#include "tests/common/daemon_state.h"
#include "tests/common/log_capture.h"
#include "tests/common/shell.h"
#include "wlan/lmac.h"
#include "wlan/lmac_mib.h"
#include "wlan/phy.h"

namespace radio_test {

using Bytes = std::vector<u8>;

inline Bytes mac(u8 last, u8 fifth = 0) { return {0x02, 0x00, 0x00, 0x00, fifth, last}; }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Frames ----

// A Radiotap header: version, present word, fields as given (the caller
// aligns them), the length field computed.
inline Bytes radiotap(u32 present = 0, const Bytes &fields = {}, u8 version = 0) {
  Bytes h = {version, 0, 0, 0, static_cast<u8>(present), static_cast<u8>(present >> 8),
             static_cast<u8>(present >> 16), static_cast<u8>(present >> 24)};
  h.insert(h.end(), fields.begin(), fields.end());
  h[2] = static_cast<u8>(h.size());
  h[3] = static_cast<u8>(h.size() >> 8);
  return h;
}
// With the Flags field (present bit 1).
inline Bytes radiotap_flags(u8 flags) { return radiotap(1u << 1, {flags}); }
// With the TX-flags field (present bit 15, 2-aligned after the header).
inline Bytes radiotap_txflags(u16 txflags) {
  return radiotap(1u << 15, {static_cast<u8>(txflags), static_cast<u8>(txflags >> 8)});
}

// An 802.11 header: frame control (little-endian on the wire), three
// addresses, sequence number.
inline Bytes dot11(u16 fc, const Bytes &a1, const Bytes &a2, const Bytes &a3, u16 seq = 0) {
  Bytes h = {static_cast<u8>(fc), static_cast<u8>(fc >> 8), 0, 0};
  h.insert(h.end(), a1.begin(), a1.end());
  h.insert(h.end(), a2.begin(), a2.end());
  h.insert(h.end(), a3.begin(), a3.end());
  h.push_back(static_cast<u8>(seq << 4));
  h.push_back(static_cast<u8>(seq >> 4));
  return h;
}
constexpr u16 FC_DATA_TODS = 0x0108;
constexpr u16 FC_NULL_TODS = 0x0148;
constexpr u16 FC_PROBE_REQ = 0x0040;
constexpr u16 FC_BEACON = 0x0080;
constexpr u16 FC_ACK = 0x00d4;
inline const Bytes BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline Bytes bytes_of(const struct packet *p) {
  Bytes out(p->length);
  packet_read(p, 0, p->length, out.data());
  return out;
}

// ---- A driver back end of the test's own ----

struct FakeDriver {
  struct pvnd_drv drv;
  std::vector<std::string> calls;            // slot names in call order
  std::vector<u32> ifindexes;                // the ifindex of each BSS, station or key call
  std::vector<Bytes> beacons;                // templates of start_vif and update_vif
  std::vector<Bytes> keys;                   // MAC + key bytes of install_key
  int result = 0;                            // what the slots answer
  std::string fail;                          // a slot that fails alone with EPERM
  int aid = 1;                               // what add_sta answers
  struct dot11_stats stats = {};             // what get_sta answers
  bool destroyed = false;
};

inline FakeDriver *fake;

inline FakeDriver *fake_of(struct pvnd_drv *drv) { return reinterpret_cast<FakeDriver *>(drv); }
inline int fake_call(struct pvnd_drv *drv, const char *name, u32 ifindex = 0) {
  fake_of(drv)->calls.push_back(name);
  fake_of(drv)->ifindexes.push_back(ifindex);
  if (fake_of(drv)->fail == name) {
    errno = EPERM;
    return -1;
  }
  if (fake_of(drv)->result < 0)
    errno = EPERM;
  return fake_of(drv)->result;
}

inline constexpr struct pvnd_drv_ops fake_ops = {
    [](struct pvnd_drv *drv) { fake_of(drv)->destroyed = true; },
    [](struct pvnd_drv *drv, const struct dot11_phy_mib *wanted) {
      int rc = fake_call(drv, "tune_phy");
      if (rc == 0)
        drv->phy = *wanted;
      return rc;
    },
    [](struct pvnd_drv *drv, u32 ifindex) { return fake_call(drv, "alloc_bss", ifindex); },
    [](struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_mib *, const struct packet *beacon) {
      fake_of(drv)->beacons.push_back(bytes_of(beacon));
      return fake_call(drv, "start_vif", ifindex);
    },
    [](struct pvnd_drv *drv, u32 ifindex, const struct packet *beacon) {
      fake_of(drv)->beacons.push_back(bytes_of(beacon));
      return fake_call(drv, "update_vif", ifindex);
    },
    [](struct pvnd_drv *drv, u32 ifindex) { (void)fake_call(drv, "release_bss", ifindex); },
    [](struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_sta *) {
      int rc = fake_call(drv, "add_sta", ifindex);
      return rc < 0 ? rc : fake_of(drv)->aid;
    },
    [](struct pvnd_drv *drv, u32 ifindex, const u8 *) { return fake_call(drv, "del_sta", ifindex); },
    [](struct pvnd_drv *drv, u32 ifindex, const u8 *, struct dot11_stats *out) {
      *out = fake_of(drv)->stats;
      return fake_call(drv, "get_sta", ifindex);
    },
    [](struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u32, u8, const u8 *key, size_t length) {
      Bytes k(mac, mac + 6);
      k.insert(k.end(), key, key + length);
      fake_of(drv)->keys.push_back(k);
      return fake_call(drv, "install_key", ifindex);
    },
    [](struct pvnd_drv *drv, u32 ifindex, const u8 *, u8) { return fake_call(drv, "remove_key", ifindex); },
    [](struct pvnd_drv *drv, u32 ifindex, const u8 *, u8, u64 *tsc) {
      *tsc = 0x0102030405ull;
      return fake_call(drv, "get_key_tsc", ifindex);
    },
    nullptr,
    nullptr,
};

// The records the fake radio reports: a 2.4 GHz radio on channel 6.
inline void fake_reset(FakeDriver *f, const Bytes &radio_mac) {
  f->calls.clear();
  f->ifindexes.clear();
  f->beacons.clear();
  f->keys.clear();
  f->result = 0;
  f->fail.clear();
  f->aid = 1;
  f->destroyed = false;
  memset(&f->drv, 0, sizeof f->drv);
  dot11_phy_mib_template(&f->drv.phy);
  memcpy(f->drv.phy.mac, radio_mac.data(), 6);
  memcpy(f->drv.phy.manufacturer, "Test", 4);
  memcpy(f->drv.phy.country, "DE ", 4);
  f->drv.phy.channel = 6;
  f->drv.phy.ht_primary_channel = 6;
  dot11_lmac_mib_template(&f->drv.lmac);
  memcpy(f->drv.lmac.bssid, radio_mac.data(), 6);
  memcpy(f->drv.lmac.country, "DE ", 4);
  const u8 rates[8] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24};
  memcpy(f->drv.lmac.rates, rates, sizeof rates);
  f->drv.lmac.num_rates = sizeof rates;
  f->drv.event_fd = -1;
  f->drv.ops = fake_ops;
}

inline struct pvnd_drv *fake_probe(u32, int) {
  if (!fake) {
    errno = ENODEV;
    return nullptr;
  }
  return &fake->drv;
}

// ---- The monitor interface ----

// A tap named name switched to the Radiotap link type; its descriptor
// (non-blocking) or -1.
inline int open_monitor_tap(const char *name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return -1;
  struct ifreq ifr = {};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0 || ioctl(fd, TUNSETLINK, static_cast<unsigned long>(ARPHRD_IEEE80211_RADIOTAP)) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool readable(int fd, int timeout_ms = 0) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

// Everything the device sent that waits on the tap.
inline std::vector<Bytes> drain(int fd) {
  std::vector<Bytes> out;
  u8 buffer[4096];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    out.emplace_back(buffer, buffer + n);
  }
  return out;
}

// ---- The daemon state ----

// A daemon state whose radiotap devices probe the test's fake radio.
class State : public ControlState {
 public:
  State()
      : ControlState("radio", 0, 0, [] {
          pvnd_radiotap_probe_fn saved = pvnd_radiotap_probe;
          pvnd_radiotap_probe = fake_probe;
          return [saved] { pvnd_radiotap_probe = saved; };
        }) {}
};

// ---- A node type on the Radiotap port that records its input ----

struct Seen {
  unsigned port;
  Bytes bytes;
  u16 hdrlen;
  const struct pvnd_flow *flow;
};

struct tnode {
  struct pvnd_node node;
  std::vector<Seen> *seen;
};

inline struct pvnd_flow *tnode_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                        const struct pvnd_fid *fid) {
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
  (void)pvnd_flow_init(flow, node, bssid, client, fid);
  return flow;
}
inline int tnode_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  auto *t = reinterpret_cast<struct tnode *>(flow->node);
  t->seen->push_back({port, bytes_of(packet), PVND_TAG(packet)->hdrlen, flow});
  return 0;
}

inline struct pvnd_node *make_recorder(struct pvnd_control *state, std::vector<Seen> *seen) {
  static constexpr struct pvnd_node_ops no_ops = {};
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_NULL;
  desc.ports[0] = pvnd_port_type(PVND_ENCAP_RADIOTAP, 0, 0);
  desc.ops.ctl = &no_ops;
  desc.ops.destroy = test_node_free;
  desc.ops.new_flow = tnode_new_flow;
  desc.ops.destroy_flow = test_flow_free;
  desc.ops.input = tnode_input;
  auto *t = static_cast<struct tnode *>(calloc(1, sizeof(struct tnode)));
  t->seen = seen;
  pvnd_node_setup(&t->node, &desc, state);
  pvnd_table_add_node(state->table, &t->node);
  return &t->node;
}

// A flow id of a BSS and a client: the two MAC-shaped halves.
inline struct pvnd_fid fid_of(const Bytes &bssid, const Bytes &client) {
  struct pvnd_fid fid = {};
  memcpy(fid.bytes, bssid.data(), 6);
  memcpy(fid.bytes + 6, client.data(), 6);
  return fid;
}

}  // namespace radio_test

// The Radiotap device's receive path with the state behind it. Each input
// meets a daemon with a Radiotap device on a tap switched to the Radiotap
// link type (in the harness's private network namespace), whose driver is a
// stand-in that accepts every BSS and station, and two new Radio nodes on
// it (BSS interfaces pvr0 and pvr1, SSID "pvfuzz") with a flow for each of
// two stations in each BSS, so that frames reach the low MAC of a flow,
// group frames are copied per BSS and the rest goes to Divert. The device is
// made once per process (closing its monitor socket would wait for an RCU
// grace period); its PHY and protection state starts over with each input.
//
// Input: records of a kind byte and a 16-bit big-endian length with the
// bytes:
//  0  a frame, Radiotap header first, into the device's receive chain;
//  1  the same written to the tap: through the kernel filter and the
//     monitor socket's read callback in a pass of the event loop (at least
//     14 bytes; shorter records are skipped, as the tap takes no such
//     frame);
//  2  an 802.11 frame into port 1 of a Radio flow (first byte: flow index),
//     out of the device again;
//  3  time passing: 16-bit big-endian milliseconds, then a pass of the
//     event loop.
// Kind bit 3 on 0 and 1: the frame gets a valid Radiotap header of its own
// in front (8 bytes, nothing present), so that the input's bytes are the
// 802.11 frame.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/radiotap.h"
#include "daemon/drivers/drv.h"
#include "daemon/nodes/radio.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "tests/common/accepting_radio.h"
#include "log.h"
#include "netif.h"
#include "packet.h"
#include "wlan/lmac_mib.h"
#include "wlan/phy.h"

namespace {

constexpr int MAX_RECORDS = 32;
constexpr u8 BSS[2][6] = {{0x02, 0x00, 0x00, 0x00, 0x01, 0x00}, {0x02, 0x00, 0x00, 0x00, 0x01, 0x01}};
constexpr u8 STA[2][6] = {{0x02, 0x00, 0x00, 0x00, 0x02, 0x00}, {0x02, 0x00, 0x00, 0x00, 0x02, 0x01}};
constexpr u8 SSID[] = {0, 6, 'p', 'v', 'f', 'u', 'z', 'z'};

int tap = -1;
struct pvnd_dev *device;  // the device on the tap, or NULL
int no_stats(struct pvnd_drv *, u32, const u8 *, struct dot11_stats *out) {
  memset(out, 0, sizeof *out);
  return 0;
}

struct pvnd_drv *open_radio(u32 ifindex, int band) {
  struct pvnd_drv *radio = open_accepting_radio(ifindex, band);
  radio->ops.get_sta = no_stats;
  return radio;
}

// The two nodes on the device and their flows, with the flows' ids.
void build(std::vector<struct pvnd_node *> &nodes, std::vector<struct pvnd_flow *> &flows,
           std::vector<struct pvnd_fid> &fids) {
  struct pvnd_control *c = pvfuzz::daemon();
  for (int b = 0; b < 2; ++b) {
    char name[8] = "pvr0";
    name[3] = static_cast<char>('0' + b);
    struct pvnd_node *node = pvnd_radio_create(c, if_nametoindex(name));
    if (!node)
      continue;
    nodes.push_back(node);
    if (pvnd_node_attach(node, 0, device) < 0 || node->ops.ctl->tune_template(node, SSID, sizeof SSID) < 0)
      continue;
    for (int s = 0; s < 2; ++s) {
      struct pvnd_fid fid = {};
      memcpy(fid.bytes, BSS[b], 6);
      memcpy(fid.bytes + 6, STA[s], 6);
      if (struct pvnd_flow *flow = node->ops.new_flow(node, BSS[b], STA[s], &fid)) {
        flows.push_back(flow);
        fids.push_back(flow->mib.fid);
      }
    }
  }
}

// The flows and nodes go; the device's PHY record is made again from its
// driver's, as the device made it, so that no protection state that the
// input's frames set carries over.
void tear_down(const std::vector<struct pvnd_node *> &nodes, const std::vector<struct pvnd_fid> &fids) {
  // By id: a flow still in the table is one that the input left in place.
  for (const struct pvnd_fid &fid : fids)
    if (struct pvnd_flow *flow = pvnd_table_find_flow(pvfuzz::daemon()->table, &fid))
      flow->node->ops.destroy_flow(flow);
  for (struct pvnd_node *node : nodes)
    pvnd_node_release(node);
  struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(device);
  struct dot11_phy_ops ops = rdev->phy.ops;
  dot11_phy_reset(&rdev->phy);
  dot11_phy_init(&rdev->phy, &rdev->driver->phy, &rdev->driver->lmac, &ops);
}

struct packet *frame_of(std::span<const u8> body, bool add_header) {
  struct pvnd_control *c = pvfuzz::daemon();
  std::vector<u8> bytes;
  if (add_header)
    bytes = {0, 0, 8, 0, 0, 0, 0, 0};
  bytes.insert(bytes.end(), body.begin(), body.end());
  if (bytes.empty())
    return nullptr;
  return packet_alloc_copy(c->packet_pool, bytes.data(), static_cast<u32>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::daemon();
  pvnd_radiotap_probe = open_radio;
  if (!pvfuzz::private_netns())
    return 0;
  for (const char *cmd : {"ip link add pvr0 address 02:00:00:00:01:00 type veth peer name pvr0p",
                          "ip link add pvr1 address 02:00:00:00:01:01 type veth peer name pvr1p"})
    if (system((std::string(cmd) + " >/dev/null 2>&1").c_str()) != 0)
      return 0;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  struct ifreq ifr = {};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(ifr.ifr_name, "pvmon", IFNAMSIZ - 1);
  if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) == 0 &&
      ioctl(fd, TUNSETLINK, static_cast<unsigned long>(ARPHRD_IEEE80211_RADIOTAP)) == 0)
    tap = fd;
  else if (fd >= 0)
    close(fd);
  if (tap >= 0)
    device = pvnd_dev_create(pvfuzz::daemon(), PVND_ENCAP_RADIOTAP, if_nametoindex("pvmon"));
  pvfuzz::daemon_keep_state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!device)
    return 0;
  struct pvnd_dev *dev = device;
  std::vector<struct pvnd_node *> nodes;
  std::vector<struct pvnd_flow *> flows;
  std::vector<struct pvnd_fid> fids;
  build(nodes, flows, fids);
  pvfuzz::Input in(data, size);
  u8 drain[4096];
  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    u8 kind = in.u8v();
    std::span<const u8> body = in.record(0xffff);
    pvfuzz::Input record(body.data(), body.size());
    switch (kind & 0x07) {
      case 0:
        if (struct packet *p = frame_of(body, kind & 0x08)) {
          (void)pvnd_radiotap_receive(dev, p, nullptr);
          packet_free(p);
        }
        break;
      case 1: {
        struct packet *p = frame_of(body, kind & 0x08);
        if (p && p->length >= 14 && p->length <= 4000)
          (void)!write(tap, p->data, p->length);
        packet_free(p);
        pvfuzz::daemon_pass();
        break;
      }
      case 2:
        if (!flows.empty()) {
          struct pvnd_flow *flow = flows[record.u8v() % flows.size()];
          if (struct packet *p = frame_of(record.rest(), false)) {
            (void)pvnd_flow_input(flow, 1, p);
            packet_free(p);
          }
        }
        break;
      case 3:
        pvfuzz::advance_clock(record.u16v());
        pvfuzz::daemon_pass();
        break;
      default:
        break;
    }
    while (read(tap, drain, sizeof drain) > 0) {
    }
  }
  tear_down(nodes, fids);
  pvfuzz::daemon_settle();
  // Whatever the device sent after its last pass.
  while (read(tap, drain, sizeof drain) > 0) {
  }
  return 0;
}

// The Ethernet device's chains with the state behind it. Each input meets a
// daemon with an Ethernet device on pve0, one end of a veth pair in the
// harness's private network namespace (made once per process: closing its
// packet socket would wait for an RCU grace period), and a new Null node on
// it with three flows whose clients, addresses, VLANs and flag bits come
// from the input,
// so that frames from the wire are tagged and untagged, resolved to a flow,
// answered by proxy ARP or neighbour advertisements, copied to group flows
// or diverted, and frames of the flows leave through the transmit chain and
// its hairpin.
//
// Input: a first record (16-bit length) of the flows' settings, 20 bytes a
// flow: client MAC (6), IPv4 address (4), the low 6 bytes of an IPv6
// address below fd00:: (6), VLAN (2), flag bits (2). Then records of a kind
// byte and a 16-bit big-endian length with the bytes:
//  0  a frame into the device's receive chain, as its socket hands it on
//     (checked: one drop counted at most, a frame under 14 bytes counted
//     short, the short-frame lines within their limit);
//  1  the same sent into the peer end of the veth: through the device's
//     packet socket in a pass of the event loop;
//  2  a frame into port 1 of a flow (first byte: flow index), out through
//     the device's transmit chain;
//  3  a packet from the switch fabric as another process wrote it, meta
//     header first;
//  4  time passing: 16-bit big-endian milliseconds, then a pass of the
//     event loop.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/devices/ethernet.h"
#include "daemon/nodes/null.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "packet.h"

namespace {

constexpr int MAX_RECORDS = 64;
constexpr unsigned FLOWS = 3;
constexpr size_t FLOW_SETTINGS = 20;
const u8 BSS[6] = {0x02, 0, 0, 0, 0x0e, 1};

int peer = -1;  // packet socket on pve0p, the wire's other end
struct pvnd_dev *dev;  // the device on pve0, or NULL

struct packet *packet_of(std::span<const u8> bytes) {
  if (bytes.empty())
    return nullptr;
  return packet_alloc_copy(pvfuzz::daemon()->packet_pool, bytes.data(), static_cast<u32>(bytes.size()));
}

// A flow of the node for the client of the settings, tuned as they say.
struct pvnd_flow *make_flow(struct pvnd_node *node, pvfuzz::Input &settings) {
  std::span<const u8> s = settings.bytes(FLOW_SETTINGS);
  u8 b[FLOW_SETTINGS] = {};
  memcpy(b, s.data(), s.size());
  struct pvnd_fid fid;
  pvnd_fid_macs(&fid, BSS, b);
  struct pvnd_flow *flow = node->ops.new_flow(node, BSS, b, &fid);
  if (!flow)
    return nullptr;
  struct pvnd_flow_mib mib = flow->mib;
  memcpy(mib.ipv4, b + 6, 4);
  mib.ipv6[0][0] = 0xfd;
  memcpy(mib.ipv6[0] + 10, b + 10, 6);
  mib.num_ipv6 = 1;
  mib.vlan.set(static_cast<u16>(b[16] << 8 | b[17]));
  mib.flags.set(static_cast<u16>(mib.flags.get() | (b[18] << 8 | b[19])));
  pvnd_flow_tune(flow, &mib);
  return flow;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::daemon();
  if (!pvfuzz::private_netns())
    return 0;
  if (system("ip link add pve0 type veth peer name pve0p >/dev/null 2>&1 && ip link set pve0p up") != 0)
    return 0;
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = static_cast<int>(if_nametoindex("pve0p"));
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) == 0)
    peer = fd;
  else if (fd >= 0)
    close(fd);
  if (peer >= 0)
    dev = pvnd_dev_create(pvfuzz::daemon(), PVND_ENCAP_ETHERNET, if_nametoindex("pve0"));
  pvfuzz::daemon_keep_state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct pvnd_control *state = pvfuzz::daemon();
  if (!dev)
    return 0;
  struct pvnd_node *node = pvnd_null_create(state);
  if (!node || pvnd_node_attach(node, 0, dev) < 0) {
    if (node)
      pvnd_node_release(node);
    pvfuzz::daemon_settle();
    return 0;
  }
  pvfuzz::Input in(data, size);
  std::span<const u8> settings_bytes = in.record(FLOWS * FLOW_SETTINGS);
  pvfuzz::Input settings(settings_bytes.data(), settings_bytes.size());
  std::vector<struct pvnd_flow *> flows;
  for (unsigned i = 0; i < FLOWS; i++)
    if (struct pvnd_flow *flow = make_flow(node, settings))
      flows.push_back(flow);

  u8 drain[4096];
  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    const u8 kind = in.u8v();
    std::span<const u8> body = in.record(0xffff);
    pvfuzz::Input record(body.data(), body.size());
    switch (kind & 0x07) {
      case 0:
        if (struct packet *p = packet_of(body)) {
          // A frame is dropped for one reason at most, and one under an
          // Ethernet header always for being short; the lines of short
          // frames never outrun their limit.
          const struct pvnd_ether *edev = pvnd_ether_of(dev);
          const u32 shorts = edev->short_frames, unresolved = edev->unresolved;
          PVND_TAG(p)->step = 0;
          (void)pvnd_ether_receive(dev, p, nullptr);
          packet_free(p);
          const u32 grown = (edev->short_frames - shorts) + (edev->unresolved - unresolved);
          if (grown > 1 || (body.size() < 14 && edev->short_frames - shorts != 1) ||
              edev->log_short.used > USERVER_LOG_BURST)
            abort();
        }
        break;
      case 1:
        if (body.size() >= 14 && body.size() <= 1514)
          (void)!send(peer, body.data(), body.size(), 0);
        pvfuzz::daemon_pass();
        break;
      case 2:
        if (!flows.empty()) {
          struct pvnd_flow *flow = flows[record.u8v() % flows.size()];
          if (struct packet *p = packet_of(record.rest())) {
            (void)pvnd_flow_input(flow, 1, p);
            packet_free(p);
          }
        }
        break;
      case 3:
        if (struct packet *p = packet_of(body)) {
          pvnd_ether_recv_fabric_cb(dev, p, 1);
          packet_free(p);
        }
        break;
      case 4:
        pvfuzz::advance_clock(record.u16v());
        pvfuzz::daemon_pass();
        break;
      default:
        break;
    }
    while (recv(peer, drain, sizeof drain, 0) > 0) {
    }
  }
  for (struct pvnd_flow *flow : flows)
    node->ops.destroy_flow(flow);
  pvnd_node_release(node);
  pvfuzz::daemon_settle();
  while (recv(peer, drain, sizeof drain, 0) > 0) {
  }
  return 0;
}

// Frames through the PMTU and Breakout nodes, as a tunnel or device hands
// them to a flow port: the PMTU node's errors for frames too big for their
// port, its MSS clamp and deficit reports; the Breakout node's choice of
// sides through the built-in sets and a user rule set taken from the input,
// and its keepers for frames coming back. Each input meets a new PMTU node
// and a new Breakout node, each with one flow between recording devices
// that check what leaves; both go at the end of the input.
//
// Input: a first byte (bits 0-1: number of 528-byte user rules that follow
// as records; bit 2: the PMTU flow's client is a group address), then
// records of a kind byte and a 16-bit big-endian length with the bytes:
//  0  a frame into the PMTU flow, port = bit 4 of the kind;
//  1  a frame into the Breakout flow, port = bits 4-5 of the kind;
//  2  device MTUs: two 16-bit numbers for ports 0 and 1 of the PMTU node,
//     a third for port 0 of the Breakout node; the flows' MTUs are redone;
//  3  a deficit report: 32-bit deficit, 32-bit lifetime;
//  4  time passing: 16-bit milliseconds, then a pass of the event loop.
// A frame is split into two buffers after the number of bytes in bits 6-7
// of the kind times 20 (0: one buffer). At the end the flow's tracked
// connections must agree with its share of the firewall.
#include <cstdint>
#include <cstring>

#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/nodes/breakout.h"
#include "daemon/nodes/pmtu_node.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/nodes.h"
#include "fuzz/common/report.h"
#include "fuzz/filter_fuzz.h"
#include "packet.h"

namespace {

constexpr int MAX_RECORDS = 64;

// A device that checks each frame it is handed: its length adds up over
// its buffers and, but for the flows of group clients, which pass
// everything unchanged, an Ethernet header is in front.
int checked_transmit(struct pvnd_dev *, struct packet *packet, struct pvnd_flow *flow, u8 *) {
  u32 total = 0;
  packet_foreach_fragment(f, packet) total += packet_fragsize(f);
  if (total != packet->length)
    pvfuzz::fail("frame length %u but %u bytes in its buffers", packet->length, total);
  if (packet->length < 14 && !(flow->mib.pvnClientMAC[0] & 0x01))
    pvfuzz::fail("frame of %u bytes left a policy node", packet->length);
  return 0;
}

struct pvnd_dev devices[5];

void setup_devices(struct pvnd_control *state) { pvfuzz::fake_devices(state, devices, 7700, checked_transmit); }

struct pvnd_flow *make_flow(struct pvnd_node *node, const u8 *client) {
  static const u8 bssid[6] = {0x02, 0, 0, 0, 0x0b, 1};
  return pvfuzz::node_flow(node, bssid, client);
}

void send_frame(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, u8 kind,
                std::span<const u8> bytes) {
  if (bytes.empty())
    return;
  struct packet *p = packet_alloc_copy(state->packet_pool, bytes.data(), static_cast<u32>(bytes.size()));
  if (!p)
    return;
  u32 split = ((kind >> 6) & 3) * 20u;
  if (split && split < p->length) {
    struct packet *rest = packet_alloc_copy(state->packet_pool, bytes.data() + split, p->length - split);
    if (rest) {
      packet_trim(p, p->length - split);
      if (packet_append(p, rest) < 0)
        packet_free(rest);
    }
  }
  (void)pvnd_flow_input(flow, port, p);
  packet_free(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setup_devices(pvfuzz::daemon());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct pvnd_control *state = pvfuzz::daemon();
  if (devices[0].owner != state)
    setup_devices(state);
  pvfuzz::Input in(data, size);
  const u8 first = in.u8v();

  struct pvnd_node_mib mib = {};
  mib.peer.sin.sin_family = AF_INET;
  mib.peer.sin.sin_addr.s_addr = htonl(0xcb007102);
  struct pvnd_node *pmtu = pvnd_pmtu_create(state, &mib);
  struct pvnd_node *breakout = pvnd_breakout_create(state);
  if (!pmtu || !breakout)
    pvfuzz::fail("no policy node");
  (void)pvnd_node_attach(pmtu, 0, &devices[0]);
  (void)pvnd_node_attach(pmtu, 1, &devices[1]);
  for (unsigned p = 0; p < 3; p++)
    (void)pvnd_node_attach(breakout, p, &devices[2 + p]);
  const u8 unicast[6] = {0x02, 0, 0, 0, 0, 7}, group[6] = {0x01, 0, 0x5e, 0, 0, 1};
  struct pvnd_flow *pflow = make_flow(pmtu, (first & 4) ? group : unicast);
  struct pvnd_flow *bflow = make_flow(breakout, unicast);
  if (!pflow || !bflow)
    pvfuzz::fail("no policy flow");

  for (unsigned r = 0; r < (first & 3u); r++) {
    struct ipfw_rulespec rule = {};
    std::span<const u8> bytes = in.record(sizeof rule);
    memcpy(&rule, bytes.data(), bytes.size());
    (void)breakout->ops.ctl->install_rules(bflow, &rule, 1, 1);
  }

  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    const u8 kind = in.u8v();
    std::span<const u8> body = in.record(0xffff);
    pvfuzz::Input record(body.data(), body.size());
    switch (kind & 0x07) {
      case 0:
        send_frame(state, pflow, (kind >> 4) & 1, kind, body);
        break;
      case 1:
        send_frame(state, bflow, (kind >> 4) & 3, kind, body);
        break;
      case 2:
        devices[0].mib.port.mtu.set(record.u16v());
        devices[1].mib.port.mtu.set(record.u16v());
        devices[2].mib.port.mtu.set(record.u16v());
        pvnd_flow_update_mtu(pflow);
        pvnd_flow_update_mtu(bflow);
        break;
      case 3: {
        u32 deficit = record.u32v();
        (void)pmtu->ops.ctl->pmtu_deficit(pmtu, deficit, record.u32v());
        break;
      }
      case 4:
        pvfuzz::advance_clock(record.u16v());
        pvfuzz::daemon_pass();
        break;
      default:
        break;
    }
  }

  // The Breakout flow's connections are within its share, and counted.
  if (struct ipfw *fw = container_of(breakout, struct pvnd_breakout_node, node)->ipfw)
    if (!fuzzfw::books_agree(fw, {&container_of(bflow, struct pvnd_breakout_flow, flow)->share}))
      pvfuzz::fail("the firewall's books of connections disagree");
  pmtu->ops.destroy_flow(pflow);
  breakout->ops.destroy_flow(bflow);
  pvnd_node_release(pmtu);
  pvnd_node_release(breakout);
  pvfuzz::daemon_reset();
  return 0;
}

// Stand-ins for targets that drive node types directly, without a device
// kind behind their ports: Ethernet devices whose transmit is the target's
// own check, and flows of a node for one client.
#pragma once

#include <cstring>

#include "basetypes.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"

namespace pvfuzz {

using transmit_fn = int (*)(struct pvnd_dev *dev, struct packet *packet,
                            struct pvnd_flow *flow, u8 *param);

// Initialise the devices: Ethernet ports of MTU 1500 with interface indexes
// first_ifindex, first_ifindex + 1, ..., each sending through transmit.
template <size_t N>
void fake_devices(struct pvnd_control *state, struct pvnd_dev (&devices)[N],
                  u32 first_ifindex, transmit_fn transmit) {
  for (size_t i = 0; i < N; i++) {
    struct pvnd_dev &d = devices[i];
    memset(&d, 0, sizeof d);
    pvnd_dev_init(&d, state);
    d.mib.ifindex.set(first_ifindex + static_cast<u32>(i));
    d.mib.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
    d.mib.port.mtu.set(1500);
    d.transmit = transmit;
  }
}

// A flow of the node for the client in the BSS, its MTU worked out; NULL
// when the node refuses it.
inline struct pvnd_flow *node_flow(struct pvnd_node *node, const u8 *bssid,
                                   const u8 *client) {
  struct pvnd_fid fid;
  memcpy(fid.bytes, bssid, 6);
  memcpy(fid.bytes + 6, client, 6);
  struct pvnd_flow *flow = node->ops.new_flow(node, bssid, client, &fid);
  if (flow)
    pvnd_flow_update_mtu(flow);
  return flow;
}

} // namespace pvfuzz

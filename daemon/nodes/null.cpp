/*
 * Forwards packets unchanged between two Ethernet ports, keeping no state beyond the core's own
 * node and flow structs. pvnd_null_create sets up a node and enters it in the owner's tables;
 * after that the code is reached through the operations in null_desc. Nodes and flows come from
 * calloc, so each destroy operation first undoes the core's setup and then frees the memory.
 */
#include "daemon/nodes/null.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"

namespace {

void null_destroy(struct pvnd_node *node) {
  pvnd_node_purge(node);
  free(node);
}

struct pvnd_flow *null_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                const struct pvnd_fid *fid) {
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
  if (!flow) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    return nullptr;
  }
  // An equal flow already indexed is for the caller to notice.
  (void)pvnd_flow_init(flow, node, bssid, client, fid);
  return flow;
}

void null_destroy_flow(struct pvnd_flow *flow) {
  // pvnd_flow_fini works on the flow's memory, so free has to come last.
  pvnd_flow_fini(flow);
  free(flow);
}

// Port 0 traffic leaves through port 1, anything else through port 0.
int null_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  return pvnd_flow_output(flow, port == 0 ? 1 : 0, packet);
}

constexpr u16 ETHERNET_PORT = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

constexpr struct pvnd_node_desc null_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_NULL;
  desc.ports[0] = ETHERNET_PORT;
  desc.ports[1] = ETHERNET_PORT;
  desc.ops.destroy = null_destroy;
  desc.ops.new_flow = null_new_flow;
  desc.ops.destroy_flow = null_destroy_flow;
  desc.ops.input = null_input;
  desc.ops.mtu = pvnd_node_pass_mtu;
  return desc;
}();

}  // namespace

struct pvnd_node *pvnd_null_create(struct pvnd_control *owner) {
  auto *node = static_cast<struct pvnd_node *>(calloc(1, sizeof(struct pvnd_node)));
  if (!node) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create null node: %s", strerror(errno));
    return nullptr;
  }
  // Setup attaches null_desc first, so the node has its operations by the time the table can hand
  // it out.
  pvnd_node_setup(node, &null_desc, owner);
  pvnd_table_add_node(owner->table, node);
  return node;
}

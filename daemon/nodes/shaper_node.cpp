#include "daemon/nodes/shaper_node.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"

namespace {

inline struct pvnd_shaper_flow *shaper_flow(struct pvnd_flow *flow) {
  return reinterpret_cast<struct pvnd_shaper_flow *>(flow);
}

// The flow of one of its two shapers: the context is the shaper's index.
inline struct pvnd_shaper_flow *shaper_flow_of(struct shaper *shaper) {
  return container_of(shaper - shaper->context, struct pvnd_shaper_flow, shapers);
}

inline unsigned other_port(unsigned port) { return port == 0 ? 1 : 0; }

// ---- Shaper owner hooks ----

void hook_schedule(struct shaper *shaper, struct timer *timer, u32 ms, timer_callback callback) {
  sched_add_timer(shaper_flow_of(shaper)->flow.node->owner->sched, timer, ms, callback);
}

void hook_cancel(struct shaper *shaper, struct timer *timer) {
  sched_cancel(shaper_flow_of(shaper)->flow.node->owner->sched, timer);
}

// A packet that waited leaves through the port other than its direction.
int hook_output(struct shaper *shaper, struct packet *packet) {
  return pvnd_shaper_output(&shaper_flow_of(shaper)->flow, other_port(shaper->context), packet);
}

constexpr struct shaper_hooks flow_hooks = {hook_schedule, hook_cancel, hook_output};

// ---- Slots ----

void node_destroy(struct pvnd_node *node) {
  pvnd_node_purge(node);
  free(reinterpret_cast<struct pvnd_shaper_node *>(node));
}

struct pvnd_flow *node_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                const struct pvnd_fid *fid) {
  auto *sf = static_cast<struct pvnd_shaper_flow *>(calloc(1, sizeof(struct pvnd_shaper_flow)));
  if (!sf) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    return nullptr;
  }
  // An equal flow already indexed is for the caller to notice.
  (void)pvnd_flow_init(&sf->flow, node, bssid, client, fid);
  const u32 memory = node->mib.queue_memory.get();
  for (u32 d = 0; d < 2; d++) {
    shaper_init(&sf->shapers[d], &flow_hooks, PVND_SHAPER_MIN_BURST, d);
    if (memory != 0)
      shaper_set_memory_limit(&sf->shapers[d], memory);
  }
  return &sf->flow;
}

// Waiting packets are released unsent and the timers stopped.
void node_destroy_flow(struct pvnd_flow *flow) {
  struct pvnd_shaper_flow *sf = shaper_flow(flow);
  shaper_purge(&sf->shapers[0]);
  shaper_purge(&sf->shapers[1]);
  pvnd_flow_fini(flow);
  free(sf);
}

int node_get_quota(struct pvnd_flow *flow, struct pvnd_quota *quotas) {
  const struct pvnd_shaper_flow *sf = shaper_flow(flow);
  for (unsigned d = 0; d < 2; d++) {
    quotas[d].rate.set(sf->quotas[d].rate);
    quotas[d].burst.set(sf->quotas[d].burst);
    quotas[d].volume.set(sf->quotas[d].volume);
  }
  return 0;
}

int node_install_quota(struct pvnd_flow *flow, const struct pvnd_quota *quotas) {
  struct pvnd_shaper_flow *sf = shaper_flow(flow);
  for (unsigned d = 0; d < 2; d++) {
    u32 rate = quotas[d].rate.get();
    u32 burst = quotas[d].burst.get();
    struct pvnd_shaper_quota &quota = sf->quotas[d];
    bool retune = rate != 0 && (rate != quota.rate || burst != quota.burst);
    // The rate goes first: a packet that a drained one brings back into
    // this direction then passes instead of waiting on a stopped timer.
    // The drained packets still count against the volume left before this
    // request, so the new volume is stored after them.
    quota.rate = rate;
    if (retune)
      shaper_set_rate(&sf->shapers[d], rate, burst);
    else if (rate == 0)
      shaper_drain(&sf->shapers[d]);
    quota.burst = burst;
    quota.volume = quotas[d].volume.get();
  }
  return 0;
}

constexpr struct pvnd_node_ops shaper_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.get_quota = node_get_quota;
  ops.install_quota = node_install_quota;
  return ops;
}();

constexpr u16 ETHERNET_PORT = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

constexpr struct pvnd_node_desc shaper_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_SHAPER;
  desc.ports[0] = ETHERNET_PORT;
  desc.ports[1] = ETHERNET_PORT;
  desc.ops.ctl = &shaper_ctl;
  desc.ops.destroy = node_destroy;
  desc.ops.new_flow = node_new_flow;
  desc.ops.destroy_flow = node_destroy_flow;
  desc.ops.input = pvnd_shaper_input;
  desc.ops.mtu = pvnd_node_pass_mtu;
  return desc;
}();

}  // namespace

int pvnd_shaper_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  struct pvnd_shaper_flow *sf = shaper_flow(flow);
  // A frame whose first fragment cannot hold an Ethernet header comes from
  // outside: dropped and counted, never shaped.
  if (unlikely(packet_headsize(packet) < PVND_SHAPER_HEADER)) {
    auto *node = reinterpret_cast<struct pvnd_shaper_node *>(flow->node);
    node->drops[PVND_SHAPER_DROP_SHORT]++;
    sf->drops[PVND_SHAPER_DROP_SHORT]++;
    if (!list_isempty(&node->node.drop_subs[port]))
      pvnd_ctl_notify_drop(node->node.owner, flow, port, packet);
    return -1;
  }
  packet_pull(packet, PVND_SHAPER_HEADER);
  unsigned d = port == 0 ? 0 : 1;
  if (sf->quotas[d].rate != 0) {
    const u16 refs = packet->_refcount;
    const u8 *pulled = packet->data;
    if (shaper_input(&sf->shapers[d], packet) != 0) {
      // Refused (neither kept nor sent through the queue): the caller gets
      // its packet back as it gave it.
      if (packet->_refcount == refs && packet->data == pulled)
        packet_push(packet, PVND_SHAPER_HEADER);
      return -1;
    }
  }
  return pvnd_shaper_output(flow, other_port(port), packet);
}

int pvnd_shaper_output(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  struct pvnd_shaper_flow *sf = shaper_flow(flow);
  // The header that the input took off is still in front of the data.
  assert(PVND_SHAPER_HEADER <= packet_headroom(packet) && "(size_t)(14) <= packet_headroom(packet)");
  if (unlikely(packet_push(packet, PVND_SHAPER_HEADER) < 0))
    return -1;
  // The queue kept its enqueue time in the control block.
  PVND_TAG(packet)->hdrlen = PVND_SHAPER_HEADER;

  struct pvnd_shaper_quota &quota = sf->quotas[other_port(port)];
  if (quota.volume != 0) {
    u32 length = packet->length - PVND_SHAPER_HEADER;
    if (length < quota.volume) {
      quota.volume -= length;
    } else {
      quota.volume = 0;
      pvnd_ctl_notify_quota_reached(flow->node->owner, flow);
    }
  }
  return pvnd_flow_output(flow, port, packet);
}

struct pvnd_node *pvnd_shaper_create(struct pvnd_control *owner, u32 queue_memory) {
  auto *sn = static_cast<struct pvnd_shaper_node *>(calloc(1, sizeof(struct pvnd_shaper_node)));
  if (!sn) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create shaper node: %s", strerror(errno));
    return nullptr;
  }
  pvnd_node_setup(&sn->node, &shaper_desc, owner);
  sn->node.mib.queue_memory.set(queue_memory);
  pvnd_table_add_node(owner->table, &sn->node);
  return &sn->node;
}

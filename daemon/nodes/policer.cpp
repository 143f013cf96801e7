#include "daemon/nodes/policer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"

namespace {

constexpr u64 USEC_PER_SEC = 1000000;

inline struct pvnd_policer_flow *policer_flow(struct pvnd_flow *flow) {
  return reinterpret_cast<struct pvnd_policer_flow *>(flow);
}

inline u32 saturate32(u64 value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<u32>(value); }

// The cached clock in microseconds, low 32 bits; compared by difference.
inline u32 policer_now() {
  return static_cast<u32>(static_cast<u64>(clock_now.sec) * USEC_PER_SEC + static_cast<u64>(clock_now.usec));
}

void policer_destroy(struct pvnd_node *node) {
  pvnd_node_purge(node);
  free(node);
}

struct pvnd_flow *policer_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                   const struct pvnd_fid *fid) {
  auto *pf = static_cast<struct pvnd_policer_flow *>(calloc(1, sizeof(struct pvnd_policer_flow)));
  if (!pf) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    return nullptr;
  }
  // An equal flow already indexed is for the caller to notice.
  (void)pvnd_flow_init(&pf->flow, node, bssid, client, fid);
  u32 now = policer_now();
  for (auto &bucket : pf->buckets) {
    bucket.min_burst = PVND_POLICER_MIN_BURST;
    bucket.refilled = now;
  }
  return &pf->flow;
}

void policer_destroy_flow(struct pvnd_flow *flow) {
  pvnd_flow_fini(flow);
  free(policer_flow(flow));
}

// Tokens for the time since the last refill, at most a full bucket. Below
// one token per microsecond the time that earned no whole token is kept for
// the next refill; otherwise a flood of short gaps would earn nothing and
// starve a slow bucket for good.
void policer_refill(struct pvnd_policer_bucket &bucket) {
  u32 now = policer_now();
  u32 elapsed = now - bucket.refilled;
  u64 added;
  if (elapsed >= bucket.fill_time) {
    added = static_cast<u64>(bucket.fill_time) * bucket.rate / USEC_PER_SEC;
    bucket.refilled = now;
  } else {
    added = static_cast<u64>(elapsed) * bucket.rate / USEC_PER_SEC;
    if (bucket.rate >= USEC_PER_SEC)
      bucket.refilled = now;
    else
      bucket.refilled += static_cast<u32>((added * USEC_PER_SEC + bucket.rate - 1) / bucket.rate);
  }
  u64 tokens = bucket.tokens + added;
  bucket.tokens = tokens < bucket.size ? static_cast<u32>(tokens) : bucket.size;
}

int policer_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  struct pvnd_policer_flow *pf = policer_flow(flow);
  unsigned d = port == 0 ? 0 : 1;
  // Too short to hold its Ethernet header: nothing to police, and the
  // payload length would wrap.
  if (unlikely(packet->length < PVND_POLICER_HEADER)) {
    auto *node = reinterpret_cast<struct pvnd_policer_node *>(flow->node);
    node->drops[PVND_POLICER_DROP_SHORT]++;
    pf->drops[PVND_POLICER_DROP_SHORT]++;
    if (!list_isempty(&node->node.drop_subs[port]))
      pvnd_ctl_notify_drop(node->node.owner, flow, port, packet);
    return -1;
  }
  u32 length = packet->length - PVND_POLICER_HEADER;
  struct pvnd_policer_quota &quota = pf->quotas[d];

  if (quota.rate != 0) {
    struct pvnd_policer_bucket &bucket = pf->buckets[d];
    u64 bits = static_cast<u64>(length < PVND_POLICER_MIN_CHARGE ? PVND_POLICER_MIN_CHARGE : length) * 8;
    if (bucket.tokens < bits) {
      policer_refill(bucket);
      // Over the rate: dropped without a report; the caller releases it.
      if (bucket.tokens < bits)
        return -1;
    }
    bucket.tokens -= static_cast<u32>(bits);
  }

  if (quota.volume != 0) {
    quota.volume = length >= quota.volume ? 0 : quota.volume - length;
    if (quota.volume == 0)
      pvnd_ctl_notify_quota_reached(flow->node->owner, flow);
  }
  return pvnd_flow_output(flow, port == 0 ? 1 : 0, packet);
}

int policer_get_quota(struct pvnd_flow *flow, struct pvnd_quota *quotas) {
  const struct pvnd_policer_flow *pf = policer_flow(flow);
  for (unsigned d = 0; d < 2; d++) {
    quotas[d].rate.set(pf->quotas[d].rate);
    quotas[d].burst.set(pf->quotas[d].burst);
    quotas[d].volume.set(pf->quotas[d].volume);
  }
  return 0;
}

int policer_install_quota(struct pvnd_flow *flow, const struct pvnd_quota *quotas) {
  struct pvnd_policer_flow *pf = policer_flow(flow);
  for (unsigned d = 0; d < 2; d++) {
    u32 rate = quotas[d].rate.get();
    u32 burst = quotas[d].burst.get();
    struct pvnd_policer_quota &quota = pf->quotas[d];
    // A new rate or burst sets the bucket up full; rate 0 leaves it alone
    // and turns the limit off.
    if (rate != 0 && (rate != quota.rate || burst != quota.burst)) {
      struct pvnd_policer_bucket &bucket = pf->buckets[d];
      u64 bytes = burst > bucket.min_burst ? burst : bucket.min_burst;
      u64 size = static_cast<u64>(rate) * clock_resolution() / USEC_PER_SEC + bytes * 8;
      bucket.rate = rate;
      bucket.size = saturate32(size);
      bucket.tokens = bucket.size;
      bucket.fill_time = saturate32(static_cast<u64>(bucket.size) * USEC_PER_SEC / rate + 1);
      // Full now: a refill from an older time would hand out a second burst.
      bucket.refilled = policer_now();
    }
    quota.rate = rate;
    quota.burst = burst;
    quota.volume = quotas[d].volume.get();
  }
  return 0;
}

constexpr struct pvnd_node_ops policer_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.get_quota = policer_get_quota;
  ops.install_quota = policer_install_quota;
  return ops;
}();

constexpr u16 ETHERNET_PORT = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

constexpr struct pvnd_node_desc policer_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_POLICER;
  desc.ports[0] = ETHERNET_PORT;
  desc.ports[1] = ETHERNET_PORT;
  desc.ops.ctl = &policer_ctl;
  desc.ops.destroy = policer_destroy;
  desc.ops.new_flow = policer_new_flow;
  desc.ops.destroy_flow = policer_destroy_flow;
  desc.ops.input = policer_input;
  desc.ops.mtu = pvnd_node_pass_mtu;
  return desc;
}();

}  // namespace

struct pvnd_node *pvnd_policer_create(struct pvnd_control *owner) {
  auto *pn = static_cast<struct pvnd_policer_node *>(calloc(1, sizeof(struct pvnd_policer_node)));
  if (!pn) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create policer node: %s", strerror(errno));
    return nullptr;
  }
  pvnd_node_setup(&pn->node, &policer_desc, owner);
  pvnd_table_add_node(owner->table, &pn->node);
  return &pn->node;
}

/*
 * Keeps the packets of a flow within the path MTU towards one peer. pvnd_pmtu_report stores how
 * many bytes the path falls short, the deficit, and pmtu_mtu applies it to the MTUs passed between
 * the two ports and derives a TCP MSS per flow. pvnd_pmtu_input uses these results on each frame:
 * it answers unfragmentable packets that are too big with an ICMP error and lowers the MSS in TCP
 * SYNs. The deficit is shared by the node's flows, so a change of it, by report or by expiry,
 * walks the flow list to recompute them.
 */
#include "daemon/nodes/pmtu_node.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inet.h"
#include "log.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"
#include "filter/ipfw_match.h"
#include "filter/ipfw_nat.h"
#include "inet/icmp.h"
#include "inet/stack.h"

namespace {

constexpr u32 ETHER_HEADER = 14;
constexpr u32 IPV4_HEADER = 20;
constexpr u32 IPV6_HEADER = 40;
constexpr u16 ETHERTYPE_IPV4 = 0x0800;
constexpr u16 ETHERTYPE_IPV6 = 0x86dd;
constexpr ssize_t MTU_MAX = 0xffff;
// The part of the control block that is the daemon's tag and survives the
// MSS test.
constexpr size_t TAG_SAVED = 12;
// If the tag grew, clamp_mss would wipe the part it does not save, so the build stops instead.
static_assert(sizeof(struct pvnd_tag) == TAG_SAVED);

// This cast and the next hold only while the embedded node or flow is the first member of its
// struct.
inline struct pvnd_pmtu_node *pmtu_of(struct pvnd_node *node) { return reinterpret_cast<struct pvnd_pmtu_node *>(node); }
inline struct pvnd_pmtu_flow *pflow_of(struct pvnd_flow *flow) { return reinterpret_cast<struct pvnd_pmtu_flow *>(flow); }

inline bool is_group(const u8 *mac) { return (mac[0] & 0x01) != 0; }

// "permit in tcp from any to any tcpflags syn": the segments whose MSS
// option is clamped.
constexpr struct ipfw_rulespec syn_rule = [] {
  struct ipfw_rulespec rule = {};
  rule.head = IPFW_ACTION_PERMIT << IPFW_HEAD_ACTION_SHIFT;
  rule.proto = IPFW_PROTO_TCP;
  rule.match = IPFW_MATCH_TCPFLAGS;
  rule.tcpflags[0] = 0x02;
  return rule;
}();

// The peer address as text for the log lines.
const char *peer_text(const struct pvnd_node *node, char *buffer, socklen_t size) {
  const union pvnd_sockaddr &peer = node->mib.peer;
  const void *address = peer.sa.sa_family == AF_INET6 ? static_cast<const void *>(&peer.sin6.sin6_addr)
                                                      : static_cast<const void *>(&peer.sin.sin_addr);
  if (!inet_ntop(peer.sa.sa_family, address, buffer, size))
    buffer[0] = '\0';
  return buffer;
}

// Counts the reason and, only if someone subscribed to drops on this port, shows them the packet.
// port indexes drop_subs, so it must be a valid port. The -1 is passed on as the result of the
// input operation.
int drop(struct pvnd_flow *flow, unsigned port, struct packet *packet, enum pvnd_pmtu_drop reason) {
  struct pvnd_node *node = flow->node;
  pmtu_of(node)->drops[reason]++;
  if (unlikely(!list_isempty(&node->drop_subs[port])))
    pvnd_ctl_notify_drop(node->owner, flow, port, packet);
  return -1;
}

// Recompute the MTUs of every flow of the node (and of the chains they
// belong to), which sets their MSS values again.
void update_flows(struct pvnd_pmtu_node *pn) {
  struct list *link = pn->flows._next;
  while (link != &pn->flows) {
    // The next link is read before the call, so the walk goes on even if the current flow leaves
    // the list meanwhile.
    struct list *next = link->_next;
    pvnd_flow_update_mtu(&container_of(link, struct pvnd_pmtu_flow, link)->flow);
    link = next;
  }
}

void deficit_expired(struct timer *timer) {
  struct pvnd_pmtu_node *pn = container_of(timer, struct pvnd_pmtu_node, deficit_timer);
  if (pn->deficit == 0)
    return;
  char peer[INET6_ADDRSTRLEN];
  log_msg(2, MOD_PORTVANED, "Forget PMTU deficit for peer %s", peer_text(&pn->node, peer, sizeof peer));
  // The deficit is cleared before the flows are updated, because pmtu_mtu reads it from the node.
  pn->deficit = 0;
  update_flows(pn);
}

void pmtu_destroy(struct pvnd_node *node) {
  struct pvnd_pmtu_node *pn = pmtu_of(node);
  // A timer left pending would fire on freed memory. The purge also precedes free, since
  // pmtu_destroy_flow unlinks flows from the list whose head lies in this node.
  if (timer_ispending(&pn->deficit_timer))
    sched_cancel(node->owner->sched, &pn->deficit_timer);
  pvnd_node_purge(node);
  free(pn);
}

struct pvnd_flow *pmtu_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                const struct pvnd_fid *fid) {
  // calloc leaves both MSS values at 0, which clamp_mss takes as not yet computed.
  auto *pf = static_cast<struct pvnd_pmtu_flow *>(calloc(1, sizeof(struct pvnd_pmtu_flow)));
  if (!pf) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    return nullptr;
  }
  // An equal flow already indexed is for the caller to notice.
  (void)pvnd_flow_init(&pf->flow, node, bssid, client, fid);
  list_insert_tail(&pmtu_of(node)->flows, &pf->link);
  return &pf->flow;
}

void pmtu_destroy_flow(struct pvnd_flow *flow) {
  struct pvnd_pmtu_flow *pf = pflow_of(flow);
  list_remove(&pf->link);
  pvnd_flow_fini(flow);
  free(pf);
}

// An MTU from port 0 loses the deficit on its way to port 1, and one from port 1 gains it on its
// way to port 0. With a deficit of 50, 1500 at port 0 becomes 1450 and 1450 at port 1 becomes
// 1500. The arithmetic is signed, so a deficit larger than the MTU ends at 0 instead of wrapping.
void pmtu_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  struct pvnd_pmtu_flow *pf = pflow_of(flow);
  const ssize_t deficit = pmtu_of(flow->node)->deficit;
  if (port == 0)
    pvnd_flow_output_mtu(flow, 1, std::clamp<ssize_t>(mtu - deficit, 0, MTU_MAX));
  else if (port == 1)
    pvnd_flow_output_mtu(flow, 0, std::clamp<ssize_t>(mtu + deficit, 0, MTU_MAX));
  else
    return;
  // Frames of group flows skip the clamping in pvnd_pmtu_input, so they need no MSS.
  if (is_group(flow->mib.pvnClientMAC))
    return;
  const u32 m = std::min(flow->mib.ports[0].mtu.get(), flow->mib.ports[1].mtu.get());
  // The floor is 1 and not 0, because 0 would switch the clamping off in clamp_mss.
  const u16 mss4 = static_cast<u16>(m > PVND_PMTU_MSS_OVERHEAD4 ? m - PVND_PMTU_MSS_OVERHEAD4 : 1);
  const u16 mss6 = static_cast<u16>(m > PVND_PMTU_MSS_OVERHEAD6 ? m - PVND_PMTU_MSS_OVERHEAD6 : 1);
  if (mss4 == pf->mss4 && mss6 == pf->mss6)
    return;
  pf->mss4 = mss4;
  pf->mss6 = mss6;
  log_msg(2, MOD_PORTVANED, "TCP MSS for flow " PVND_FID_FMT " clamped to %u for IP and %u for IPv6",
          PVND_FID_ARGS(flow->mib.fid), mss4, mss6);
}

// Answer a frame too big for port p with the ICMP error of its IP version
// in place: the answer, with the Ethernet addresses exchanged, leaves by
// port p.
int answer_too_big(struct pvnd_flow *flow, unsigned port, struct packet *packet, bool v6) {
  u8 ether[ETHER_HEADER];
  // The header is copied aside because building the ICMP error may overwrite the room in front of
  // the IP packet.
  memcpy(ether, packet->data, ETHER_HEADER);
  const u32 port_mtu = flow->mib.ports[port].mtu.get();
  // Port MTUs count the Ethernet header while ICMP reports the IP size: a port MTU of 1514 is
  // announced as 1500.
  const u32 mtu = port_mtu > ETHER_HEADER ? port_mtu - ETHER_HEADER : 0;
  packet_pull(packet, ETHER_HEADER);
  int rc = v6 ? inet_encap_icmp6(packet, mtu) : inet_encap_icmp(packet, static_cast<u16>(mtu));
  if (packet_push(packet, ETHER_HEADER) < 0)
    return drop(flow, port, packet, PVND_PMTU_DROP_ERROR);
  if (rc < 0) {
    // No answer: the frame goes to the Drop tap and back to the caller with
    // its Ethernet header again.
    memcpy(packet->data, ether, ETHER_HEADER);
    return drop(flow, port, packet, PVND_PMTU_DROP_ERROR);
  }
  u8 *h = packet->data;
  // The old source becomes the destination and the old destination the source, so the answer goes
  // back to the sender.
  memcpy(h, ether + 6, 6);
  memcpy(h + 6, ether, 6);
  memcpy(h + 12, ether + 12, 2);
  PVND_TAG(packet)->hdrlen = ETHER_HEADER;
  pmtu_of(flow->node)->errors_sent++;
  return pvnd_flow_output(flow, port, packet);
}

// Lower the MSS option of a TCP SYN to the flow's value of the IP version.
void clamp_mss(struct pvnd_pmtu_flow *pf, struct packet *packet, bool v6) {
  u16 mss = v6 ? pf->mss6 : pf->mss4;
  if (mss == 0)
    return;
  u8 saved[TAG_SAVED];
  // ipfw_match gets a zeroed control block, so the daemon's tag, which shares that space, is set
  // aside and restored afterwards. The rest is cleared again so that nothing left by the match
  // reaches the next node.
  memcpy(saved, packet->control, TAG_SAVED);
  memset(packet->control, 0, sizeof packet->control);
  packet_pull(packet, ETHER_HEADER);
  if (ipfw_match(&syn_rule, packet, nullptr, nullptr, 0, nullptr, 0, 1) == 1) {
    if (v6)
      ipfw_tcpmss_ip6(packet, mss);
    else
      ipfw_tcpmss_ip4(packet, mss);
  }
  // The Ethernet header was pulled from the head room, which still has it.
  packet_push(packet, ETHER_HEADER);
  memcpy(packet->control, saved, TAG_SAVED);
  memset(packet->control + TAG_SAVED, 0, sizeof packet->control - TAG_SAVED);
}

}  // namespace

int pvnd_pmtu_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  const unsigned other = port == 0 ? 1 : 0;
  // Returns without drop(), whose per-port subscriber list is not meant for such a port.
  if (port > 1)
    return -1;
  if (is_group(flow->mib.pvnClientMAC))
    return pvnd_flow_output(flow, other, packet);
  const u32 head = packet_headsize(packet);
  if (head < ETHER_HEADER)
    return drop(flow, port, packet, PVND_PMTU_DROP_SHORT);
  const u8 *h = packet->data;
  const u16 type = inet_load16(h + 12);
  bool v6;
  if (type == ETHERTYPE_IPV4) {
    // The first buffer holds the Ethernet header and a whole minimal IP
    // header, or the packet is refused.
    if (head < ETHER_HEADER + IPV4_HEADER)
      return drop(flow, port, packet, PVND_PMTU_DROP_SHORT);
    v6 = false;
    // Without DF the packet may be fragmented further on.
    if (inet_load16(h + ETHER_HEADER + 6) & INET_IP_DF) {
      // The mark records that this packet must not be fragmented. IPv6 packets get it
      // unconditionally below, since routers do not fragment IPv6.
      packet->flags2 |= INET_MARK_DF;
      if (packet->length > flow->mib.ports[port].mtu.get())
        return answer_too_big(flow, port, packet, false);
    }
  } else if (type == ETHERTYPE_IPV6) {
    if (head < ETHER_HEADER + IPV6_HEADER)
      return drop(flow, port, packet, PVND_PMTU_DROP_SHORT);
    v6 = true;
    packet->flags2 |= INET_MARK_DF;
    if (packet->length > flow->mib.ports[port].mtu.get())
      return answer_too_big(flow, port, packet, true);
  } else {
    // Frames that are not IP, such as ARP, have no MSS and no ICMP error, so they cross untouched.
    return pvnd_flow_output(flow, other, packet);
  }
  clamp_mss(pflow_of(flow), packet, v6);
  return pvnd_flow_output(flow, other, packet);
}

// A repeated report replaces the running timer even if the deficit is the same, which extends its
// life. A lifetime of 0 leaves no timer, so the deficit stays until the next report. Flows are
// recomputed only when the value changes.
int pvnd_pmtu_report(struct pvnd_node *node, u32 deficit, u32 lifetime) {
  struct pvnd_pmtu_node *pn = pmtu_of(node);
  const u16 previous = pn->deficit;
  // Capped before the narrowing: 65536 would otherwise be stored as 0.
  pn->deficit = static_cast<u16>(std::min<u32>(deficit, 0xffff));
  struct sched *sched = node->owner->sched;
  if (timer_ispending(&pn->deficit_timer))
    sched_cancel(sched, &pn->deficit_timer);
  if (lifetime != 0)
    sched_add_timer(sched, &pn->deficit_timer, std::min(lifetime, PVND_PMTU_LIFETIME_MAX) * 1000, deficit_expired);
  if (pn->deficit != previous) {
    char peer[INET6_ADDRSTRLEN];
    log_msg(2, MOD_PORTVANED, "Discover PMTU deficit %u byte(s) for peer %s", pn->deficit,
            peer_text(node, peer, sizeof peer));
    update_flows(pn);
  }
  return 0;
}

namespace {

constexpr struct pvnd_node_ops pmtu_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.pmtu_deficit = pvnd_pmtu_report;
  return ops;
}();

constexpr u16 ETHERNET_PORT = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

constexpr struct pvnd_node_desc pmtu_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_PMTU;
  desc.ports[0] = ETHERNET_PORT;
  desc.ports[1] = ETHERNET_PORT;
  desc.ops.ctl = &pmtu_ctl;
  desc.ops.destroy = pmtu_destroy;
  desc.ops.new_flow = pmtu_new_flow;
  desc.ops.destroy_flow = pmtu_destroy_flow;
  desc.ops.input = pvnd_pmtu_input;
  desc.ops.mtu = pmtu_mtu;
  return desc;
}();

}  // namespace

struct pvnd_node *pvnd_pmtu_create(struct pvnd_control *owner, const struct pvnd_node_mib *mib) {
  auto *pn = static_cast<struct pvnd_pmtu_node *>(calloc(1, sizeof(struct pvnd_pmtu_node)));
  if (!pn) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create PMTU node: %s", strerror(errno));
    return nullptr;
  }
  struct pvnd_node *node = &pn->node;
  pvnd_node_setup(node, &pmtu_desc, owner);
  // The list must be valid before the first flow is inserted or the node is released.
  list_init(&pn->flows);
  const union pvnd_sockaddr &peer = mib->peer;
  union pvnd_sockaddr &kept = node->mib.peer;
  if (peer.sa.sa_family == AF_INET) {
    // Only family and address are kept; a port in the given peer is not copied.
    kept.sin.sin_family = AF_INET;
    kept.sin.sin_addr = peer.sin.sin_addr;
  } else if (peer.sa.sa_family == AF_INET6) {
    kept.sin6.sin6_family = AF_INET6;
    kept.sin6.sin6_addr = peer.sin6.sin6_addr;
  } else {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create PMTU node: %s", strerror(EINVAL));
    pvnd_node_release(node);
    // Set after the release, which could itself change errno. The node has not been entered in the
    // tables at this point.
    errno = EINVAL;
    return nullptr;
  }
  pvnd_table_add_node(owner->table, node);
  return node;
}

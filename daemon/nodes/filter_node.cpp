#include "daemon/nodes/filter_node.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "inet.h"
#include "log.h"
#include "daemon/control/control.h"
#include "daemon/core/table.h"
#include "filter/ipfw.h"
#include "filter/macfw.h"
#include "filter/redirect.h"

namespace {

constexpr u32 ETHER_HEADER = 14;
constexpr u16 ETHERTYPE_IP = 0x0800;
constexpr u16 ETHERTYPE_IPV6 = 0x86dd;

inline struct pvnd_filter_node *filter_node(struct pvnd_node *node) {
  return reinterpret_cast<struct pvnd_filter_node *>(node);
}
inline struct pvnd_filter_flow *filter_flow(struct pvnd_flow *flow) {
  return reinterpret_cast<struct pvnd_filter_flow *>(flow);
}
inline struct pvnd_filter_node *node_of(struct pvnd_flow *flow) { return filter_node(flow->node); }

// "permit in tcp from any to any 80": the client segments the redirector
// answers.
constexpr struct ipfw_rulespec portal_rule = [] {
  struct ipfw_rulespec r = {};
  r.proto = IPFW_PROTO_TCP;
  r.dst.nranges = 1;
  r.dst.ranges[0].lo.set(80);
  r.dst.ranges[0].hi.set(80);
  return r;
}();

// ---- Firewalls ----

struct macfw *need_macfw(struct pvnd_filter_node *fn) {
  if (!fn->macfw)
    fn->macfw = macfw_create();
  return fn->macfw;
}

struct ipfw *need_ipfw(struct pvnd_filter_node *fn) {
  if (!fn->ipfw)
    fn->ipfw = ipfw_new(fn->timeouts);
  return fn->ipfw;
}

void expire(struct timer *timer) {
  struct pvnd_filter_node *fn = container_of(timer, struct pvnd_filter_node, expiry);
  if (fn->ipfw)
    ipfw_expire(fn->ipfw);
  sched_add_timer(fn->node.owner->sched, &fn->expiry, PVND_FILTER_EXPIRY, expire);
}

// ---- Node and flows ----

void filter_destroy(struct pvnd_node *node) {
  struct pvnd_filter_node *fn = filter_node(node);
  if (timer_ispending(&fn->expiry))
    sched_cancel(node->owner->sched, &fn->expiry);
  redirect_delete(fn->redirect);
  ipfw_delete(fn->ipfw);
  fn->ipfw = nullptr;
  macfw_delete(fn->macfw);
  pvnd_node_purge(node);
  free(fn);
}

struct pvnd_flow *filter_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                  const struct pvnd_fid *fid) {
  struct pvnd_filter_node *fn = filter_node(node);
  // The MAC firewall is not needed to forward; Install-ACL tries again.
  need_macfw(fn);
  if (!fn->redirect) {
    const struct redirect_config config = {fn->rate, fn->burst};
    fn->redirect = redirect_create(&config);
  }
  struct pvnd_filter_flow *ff = nullptr;
  if (need_ipfw(fn) && fn->redirect)
    ff = static_cast<struct pvnd_filter_flow *>(calloc(1, sizeof(struct pvnd_filter_flow)));
  if (!ff) {
    if (!errno)
      errno = ENOMEM;
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    return nullptr;
  }
  if (!timer_ispending(&fn->expiry) && node->owner->sched)
    sched_add_timer(node->owner->sched, &fn->expiry, PVND_FILTER_EXPIRY, expire);
  // An equal flow already indexed is for the caller to notice.
  (void)pvnd_flow_init(&ff->flow, node, bssid, client, fid);
  ipfw_share_init(&ff->share);
  return &ff->flow;
}

void filter_destroy_flow(struct pvnd_flow *flow) {
  struct pvnd_filter_flow *ff = filter_flow(flow);
  redirect_rule_release(ff->portal);
  ipfw_ruleset_delete(ff->rules);
  macfw_ruleset_delete(ff->acl);
  // Its connections go with it: a flow made again starts an empty share.
  if (node_of(flow)->ipfw)
    ipfw_share_release(node_of(flow)->ipfw, &ff->share);
  ff->portal = nullptr;
  ff->rules = nullptr;
  ff->acl = nullptr;
  pvnd_flow_fini(flow);
  free(ff);
}

void filter_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  if (port == PVND_FILTER_CLIENT) {
    pvnd_flow_output_mtu(flow, PVND_FILTER_NETWORK, mtu);
    pvnd_flow_output_mtu(flow, PVND_FILTER_REJECT_CLIENT, mtu);
  } else if (port == PVND_FILTER_NETWORK) {
    pvnd_flow_output_mtu(flow, PVND_FILTER_CLIENT, mtu);
    pvnd_flow_output_mtu(flow, PVND_FILTER_REJECT_NETWORK, mtu);
  }
}

// Put back the front and the length that a packet had before a stage that
// only took bytes off either end of its one fragment.
void restore(struct packet *packet, const u8 *data, u32 length) {
  packet_push(packet, static_cast<size_t>(packet->data - data));
  if (packet->length < length)
    packet_put(packet, length - packet->length);
  else
    packet_trim(packet, packet->length - length);
}

// The bytes of a client's TCP segment that rules may change: the fixed IP
// header (with IPv4 options) and the TCP header.
struct segment_copy {
  u8 ip[60];
  u8 tcp[60];
  u8 *l3, *l4;  // where they lie in the packet
  u32 ipsize, tcpsize;
};

// Copy a TCP segment's headers before the rules run, so that the redirector
// can answer the segment as the client sent it; false for anything else.
bool segment_save(struct segment_copy *copy, struct packet *packet) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  const bool v6 = packet_headsize(packet) > 0 && (packet->data[0] >> 4) == 6;
  if (!info->l3 && !(v6 ? ipfw_parse_ip6(packet) : ipfw_parse_ip4(packet)))
    return false;
  u32 length;
  copy->l3 = info->l3;
  copy->l4 = ipfw_real_l4(info, &length);
  if (info->proto != IPFW_PROTO_TCP || !copy->l4 || length < 20)
    return false;
  copy->ipsize = v6 ? 40 : (info->l3[0] & 0x0fu) * 4;
  copy->tcpsize = length < sizeof copy->tcp ? length : sizeof copy->tcp;
  memcpy(copy->ip, copy->l3, copy->ipsize);
  memcpy(copy->tcp, copy->l4, copy->tcpsize);
  return true;
}

void segment_restore(const struct segment_copy *copy) {
  memcpy(copy->l3, copy->ip, copy->ipsize);
  memcpy(copy->l4, copy->tcp, copy->tcpsize);
}

// A TCP fragment, first or later, of a parsed packet.
bool tcp_fragment(const struct ipfw_pktinfo *info) {
  if (!info->l3 || info->proto != IPFW_PROTO_TCP)
    return false;
  if ((info->l3[0] >> 4) == 4)
    return (info->frag & (INET_IP_MF | INET_IP_OFFMASK)) != 0;
  return (info->frag & (INET_IP6F_MORE | INET_IP6F_OFFMASK)) != 0;
}

// The redirector's answer to a client segment, addressed back with the
// Ethernet addresses of the request exchanged: 1 answered, 0 refused (the
// packet as it was), -1 not the redirector's. A segment the rules changed
// (copy: as it came, NULL when no rule could change it) is answered as the
// client sent it, and the connection the rules made for it goes: nothing of
// it reaches the network.
int try_redirect(struct pvnd_filter_flow *ff, struct packet *packet, const struct segment_copy *copy) {
  if (!ff->portal)
    return -1;
  // The redirector answers no fragment (a first one to port 80 it refuses
  // and counts), and a later fragment has no port to tell whether it is
  // the redirector's: every fragment of a TCP datagram is refused alike, so
  // that no datagram is split between the sides.
  if (ipfw_match(&portal_rule, packet, nullptr, nullptr, 0, nullptr, 0, 1) != 1)
    return tcp_fragment(ipfw_pktinfo_of(packet)) ? 0 : -1;
  if (copy)
    segment_restore(copy);
  if (ff->rules)
    ipfw_forget_created(node_of(&ff->flow)->ipfw);
  u8 ether[ETHER_HEADER];
  memcpy(ether, packet->data - ETHER_HEADER, ETHER_HEADER);
  const u8 *data = packet->data;
  const u32 length = packet->length;
  // The flow's MTU towards the client counts the Ethernet header; the
  // portal's SYN+ACK offers what an IP packet of it holds.
  const u32 port_mtu = ff->flow.mib.ports[PVND_FILTER_CLIENT].mtu.get();
  const u32 ip_mtu = port_mtu > ETHER_HEADER && port_mtu != 0xffff ? port_mtu - ETHER_HEADER : 0;
  if (redirect_input(ff->portal, packet, ip_mtu) < 0) {
    restore(packet, data, length);
    return 0;
  }
  packet_push(packet, ETHER_HEADER);
  memcpy(packet->data, ether + 6, 6);
  memcpy(packet->data + 6, ether, 6);
  memcpy(packet->data + 12, ether + 12, 2);
  return 1;
}

}  // namespace

int pvnd_filter_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  if (port != PVND_FILTER_CLIENT && port != PVND_FILTER_NETWORK)
    return -1;
  struct pvnd_filter_flow *ff = filter_flow(flow);
  const unsigned across = port == PVND_FILTER_CLIENT ? PVND_FILTER_NETWORK : PVND_FILTER_CLIENT;
  const unsigned reject = port == PVND_FILTER_CLIENT ? PVND_FILTER_REJECT_CLIENT : PVND_FILTER_REJECT_NETWORK;
  // Shorter than an Ethernet header in its first fragment: nothing to judge it by.
  if (packet_headsize(packet) < ETHER_HEADER)
    return pvnd_flow_output(flow, reject, packet);
  u8 source[6];
  memcpy(source, packet->data + 6, 6);

  if (ff->acl) {
    const u32 verdict = macfw_input(ff->acl, packet, flow->mib.ipv4, static_cast<int>(port));
    if (verdict == MACFW_REFUSE)
      return pvnd_flow_output(flow, reject, packet);
    if (verdict == MACFW_CHANGED && memcmp(packet->data, source, 6) == 0)
      return pvnd_flow_output(flow, port, packet);
  }
  const u16 ethertype = inet_load16(packet->data + 12);
  if (ethertype != ETHERTYPE_IP && ethertype != ETHERTYPE_IPV6)
    return pvnd_flow_output(flow, across, packet);

  memset(packet->control, 0, sizeof packet->control);
  u8 ether[ETHER_HEADER];
  memcpy(ether, packet->data, ETHER_HEADER);
  packet_pull(packet, ETHER_HEADER);
  const u8 *v4 = flow->mib.ipv4;
  const u8 *v6 = flow->mib.ipv6[0];
  const u32 v6count = flow->mib.num_ipv6 < PVND_FLOW_IPV6_ADDRS ? flow->mib.num_ipv6 : PVND_FLOW_IPV6_ADDRS;
  bool refused = false;
  unsigned out = across;
  if (port == PVND_FILTER_NETWORK) {
    if (ff->rules)
      refused = ipfw_output(ff->rules, packet, v4, 1, v6, v6count) == IPFW_REFUSE;
  } else {
    struct segment_copy copy;
    // Only rules that change packets need the copy.
    const bool saved = ff->rules && ff->rules->changes && ff->portal && segment_save(&copy, packet);
    const u32 verdict = ff->rules ? ipfw_input(ff->rules, packet, v4, 1, v6, v6count) : 0;
    if (verdict != IPFW_PERMIT && verdict != IPFW_PERMIT_CHANGED) {
      const int answered = try_redirect(ff, packet, saved ? &copy : nullptr);
      if (answered == 1)
        out = PVND_FILTER_CLIENT;
      else
        refused = answered == 0 || verdict == IPFW_REFUSE;
    }
  }
  // A flow without rules of its own still carries the other direction of
  // connections that other flows' rules track (the server's answers on the
  // server's flow): they must see it, or they never become established.
  if (!ff->rules && !refused && out == across && node_of(flow)->ipfw)
    ipfw_track(node_of(flow)->ipfw, 0, packet, port == PVND_FILTER_NETWORK ? 1 : 0);
  if (out == across) {
    packet_push(packet, ETHER_HEADER);
    memcpy(packet->data, ether, ETHER_HEADER);
  }
  PVND_TAG(packet)->hdrlen = ETHER_HEADER;
  return pvnd_flow_output(flow, refused ? reject : out, packet);
}

namespace {

// ---- Control operations ----

int filter_get_ipfw(struct pvnd_node *node, struct ipfw_config *config) {
  const struct pvnd_filter_node *fn = filter_node(node);
  for (u32 i = 0; i < IPFW_TIMEOUTS; ++i)
    config->timeouts[i].set(fn->timeouts[i]);
  return 0;
}

int filter_tune_ipfw(struct pvnd_node *node, const struct ipfw_config *config) {
  struct pvnd_filter_node *fn = filter_node(node);
  if (fn->ipfw) {
    errno = EBUSY;
    return -1;
  }
  for (u32 i = 0; i < IPFW_TIMEOUTS; ++i)
    fn->timeouts[i] = config->timeouts[i].get();
  return 0;
}

int filter_get_macset(struct pvnd_node *node, u32 set, u8 (*macs)[6], u32 capacity) {
  const struct pvnd_filter_node *fn = filter_node(node);
  return fn->macfw ? static_cast<int>(macfw_macset_list(fn->macfw, set, macs, capacity)) : 0;
}

int filter_tune_macset(struct pvnd_node *node, u32 set, const u8 *mac, u32 op) {
  struct macfw *macfw = need_macfw(filter_node(node));
  if (!macfw)
    return -1;
  switch (op) {
    case PVND_SET_REPLACE:
      macfw_macset_clear(macfw, set);
      return mac ? macfw_macset_add(macfw, set, mac) : 0;
    case PVND_SET_ADD:
      return mac ? macfw_macset_add(macfw, set, mac) : 0;
    case PVND_SET_REMOVE:
      if (mac)
        macfw_macset_remove(macfw, set, mac);
      return 0;
    default:
      return 0;
  }
}

int filter_get_hostset(struct pvnd_node *node, u32 set, struct ipfw_hostset_entry *entries, u32 capacity) {
  struct pvnd_filter_node *fn = filter_node(node);
  return fn->ipfw ? static_cast<int>(ipfw_names_get(fn->ipfw, set, entries, capacity)) : 0;
}

int filter_tune_hostset(struct pvnd_node *node, u32 set, const char *host, u32 op) {
  struct ipfw *ipfw = need_ipfw(filter_node(node));
  if (!ipfw)
    return -1;
  const bool name = host && host[0];
  switch (op) {
    case PVND_SET_REPLACE:
      ipfw_names_clear(ipfw, set);
      return name ? ipfw_names_add(ipfw, set, host) : 0;
    case PVND_SET_ADD:
      return name ? ipfw_names_add(ipfw, set, host) : 0;
    case PVND_SET_REMOVE:
      if (name)
        ipfw_names_remove(ipfw, set, host);
      return 0;
    default:
      return 0;
  }
}

int filter_get_tcpip(struct pvnd_node *node, struct tcpip_mib *tcpip) {
  const struct pvnd_filter_node *fn = filter_node(node);
  if (fn->redirect) {
    *tcpip = fn->redirect->mib;
  } else {
    memset(tcpip, 0, sizeof *tcpip);
    tcpip->ip4.version = 4;
    tcpip->ip6.version = 6;
  }
  return 0;
}

int filter_get_tracking(struct pvnd_node *node, struct ipfw_conn_record *conns, u32 capacity) {
  struct pvnd_filter_node *fn = filter_node(node);
  return fn->ipfw ? static_cast<int>(ipfw_conn_list(fn->ipfw, conns, capacity)) : 0;
}

int filter_get_acl(struct pvnd_flow *flow, struct macfw_rulespec *rules, u32 capacity) {
  const struct macfw_ruleset *set = filter_flow(flow)->acl;
  if (!set)
    return 0;
  // Both direction lists are in number order: merged, they are the set's.
  const struct list *pos[2] = {set->rules[0]._next, set->rules[1]._next};
  for (u32 n = 0; n < capacity; ++n) {
    const struct macfw_rule *best = nullptr;
    int from = 0;
    for (int d = 0; d < 2; ++d) {
      if (pos[d] == &set->rules[d])
        continue;
      const struct macfw_rule *r = list_entry(const_cast<struct list *>(pos[d]), struct macfw_rule, link);
      if (!best || r->number < best->number) {
        best = r;
        from = d;
      }
    }
    if (!best)
      break;
    rules[n] = best->record;
    pos[from] = pos[from]->_next;
  }
  return static_cast<int>(macfw_ruleset_count(set));
}

int filter_install_acl(struct pvnd_flow *flow, const struct macfw_rulespec *rules, u32 count, u32 op) {
  struct pvnd_filter_flow *ff = filter_flow(flow);
  if (op == PVND_INSTALL_REPLACE) {
    macfw_ruleset_delete(ff->acl);
    ff->acl = nullptr;
  }
  if (count == 0)
    return 0;
  if (!ff->acl) {
    struct macfw *macfw = need_macfw(node_of(flow));
    if (!macfw || !(ff->acl = macfw_ruleset_new(macfw, 0)))
      return -1;
  }
  for (u32 i = 0; i < count; ++i) {
    struct macfw_rulespec record;
    memcpy(&record, &rules[i], sizeof record);
    if (macfw_ruleset_add(ff->acl, &record) < 0)
      return -1;
  }
  return 0;
}

int filter_get_rules(struct pvnd_flow *flow, struct ipfw_rulespec *rules, u32 capacity) {
  const struct ipfw_ruleset *set = filter_flow(flow)->rules;
  if (!set)
    return 0;
  const u32 count = ipfw_ruleset_count(set);
  for (u32 n = 0; n < count && n < capacity; ++n) {
    const struct ipfw_rulespec *rule = ipfw_ruleset_get(set, n);
    if (rule)
      memcpy(&rules[n], rule, sizeof *rule);
  }
  return static_cast<int>(count);
}

int filter_install_rules(struct pvnd_flow *flow, const struct ipfw_rulespec *rules, u32 count, u32 op) {
  struct pvnd_filter_flow *ff = filter_flow(flow);
  if (op == PVND_INSTALL_REPLACE) {
    ipfw_ruleset_delete(ff->rules);
    ff->rules = nullptr;
  }
  if (count == 0)
    return 0;
  if (!ff->rules) {
    struct ipfw *ipfw = need_ipfw(node_of(flow));
    if (!ipfw || !(ff->rules = ipfw_ruleset_new(ipfw, 0, 0)))
      return -1;
    ipfw_ruleset_share(ff->rules, &ff->share);
  }
  for (u32 i = 0; i < count; ++i) {
    struct ipfw_rulespec rule;
    memcpy(&rule, &rules[i], sizeof rule);
    if (ipfw_ruleset_add(ff->rules, &rule) < 0)
      return -1;
  }
  return 0;
}

// The URL with its NUL, cut to capacity; the URL's length.
int filter_get_url(struct pvnd_flow *flow, char *buffer, u32 capacity) {
  const struct rule_impl *portal = filter_flow(flow)->portal;
  if (!portal)
    return 0;
  const u32 length = portal->url->length;
  if (buffer && capacity)
    memcpy(buffer, redirect_rule_url(portal), length + 1 < capacity ? length + 1 : capacity);
  return static_cast<int>(length);
}

int filter_install_url(struct pvnd_flow *flow, const char *url, u32) {
  struct pvnd_filter_flow *ff = filter_flow(flow);
  struct rule_impl *rule = nullptr;
  if (url && url[0]) {
    struct pvnd_filter_node *fn = node_of(flow);
    if (!fn->redirect) {
      errno = ENOMEM;
      return -1;
    }
    rule = redirect_rule_add(fn->redirect, url);
    if (!rule)
      return -1;
  }
  redirect_rule_release(ff->portal);
  ff->portal = rule;
  return 0;
}

constexpr struct pvnd_node_ops filter_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.get_ipfw = filter_get_ipfw;
  ops.tune_ipfw = filter_tune_ipfw;
  ops.get_macset = filter_get_macset;
  ops.tune_macset = filter_tune_macset;
  ops.get_hostset = filter_get_hostset;
  ops.tune_hostset = filter_tune_hostset;
  ops.get_tcpip = filter_get_tcpip;
  ops.get_tracking = filter_get_tracking;
  ops.get_acl = filter_get_acl;
  ops.install_acl = filter_install_acl;
  ops.get_rules = filter_get_rules;
  ops.install_rules = filter_install_rules;
  ops.get_url = filter_get_url;
  ops.install_url = filter_install_url;
  return ops;
}();

constexpr u16 ETHERNET_PORT = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

constexpr struct pvnd_node_desc filter_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_FILTER;
  for (u16 &port : desc.ports)
    port = ETHERNET_PORT;
  desc.ops.ctl = &filter_ctl;
  desc.ops.destroy = filter_destroy;
  desc.ops.new_flow = filter_new_flow;
  desc.ops.destroy_flow = filter_destroy_flow;
  desc.ops.input = pvnd_filter_input;
  desc.ops.mtu = filter_mtu;
  return desc;
}();

}  // namespace

struct pvnd_node *pvnd_filter_create(struct pvnd_control *owner) {
  auto *fn = static_cast<struct pvnd_filter_node *>(calloc(1, sizeof(struct pvnd_filter_node)));
  if (!fn) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create filter node: %s", strerror(errno));
    return nullptr;
  }
  memcpy(fn->timeouts, ipfw_default_timeouts, sizeof fn->timeouts);
  fn->rate = REDIRECT_RATE;
  fn->burst = REDIRECT_BURST;
  pvnd_node_setup(&fn->node, &filter_desc, owner);
  pvnd_table_add_node(owner->table, &fn->node);
  return &fn->node;
}

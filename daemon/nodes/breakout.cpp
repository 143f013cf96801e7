/*
 * Steers each client's traffic between the tunnel port and the local port by running it through
 * the flow's firewall rule sets. The firewall is made on first need and shared by the flows of a
 * node; each flow owns its rule sets and its share of the tracked connections. An IP frame loses
 * its Ethernet header, is judged, gets the header back and is sent on, copied when both sides are
 * chosen. The keeper sets mark connections while they judge, so the order in which sets are
 * consulted is part of the result. A timer ages the connections from the first flow until the node
 * is destroyed.
 */
#include "daemon/nodes/breakout.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crypto/sha1.h"
#include "inet.h"
#include "log.h"
#include "daemon/control/control.h"
#include "daemon/core/table.h"
#include "filter/ipfw.h"

namespace {

constexpr u32 ETHER_HEADER = 14;
constexpr u16 ETHERTYPE_IPV4 = 0x0800;
constexpr u16 ETHERTYPE_IPV6 = 0x86dd;
constexpr u32 EXPIRY_MS = 1000;

// Default verdicts of the five sets, by enum pvnd_breakout_set.
constexpr u32 set_verdicts[PVND_BREAKOUT_SETS] = {IPFW_PERMIT, IPFW_REFUSE, IPFW_PERMIT, IPFW_REFUSE, IPFW_PERMIT};

// The cast holds because the common node is the first member of pvnd_breakout_node; it must stay
// there. The same goes for the flow in bflow_of.
inline struct pvnd_breakout_node *breakout_of(struct pvnd_node *node) {
  return reinterpret_cast<struct pvnd_breakout_node *>(node);
}
inline struct pvnd_breakout_flow *bflow_of(struct pvnd_flow *flow) {
  return reinterpret_cast<struct pvnd_breakout_flow *>(flow);
}

// A verdict that lets the packet through: a permit rule matched or the
// default is permit, the packet possibly translated on the way.
inline bool permitted(u32 verdict) { return verdict == IPFW_PERMIT || verdict == IPFW_PERMIT_CHANGED; }

// ---- Node-wide firewall ----

struct ipfw *ensure_ipfw(struct pvnd_breakout_node *bn) {
  // The timeouts are handed over only here, at creation, which is why breakout_tune_ipfw refuses
  // to change them once the firewall exists.
  if (!bn->ipfw)
    bn->ipfw = ipfw_new(bn->timeouts);
  return bn->ipfw;
}

// Uses bn->ipfw without a null test, so the timer may run only while the firewall exists:
// breakout_new_flow starts it after ensure_ipfw, and breakout_destroy cancels it before the
// delete. It re-arms itself on each run.
void expiry(struct timer *timer) {
  struct pvnd_breakout_node *bn = container_of(timer, struct pvnd_breakout_node, expiry_timer);
  ipfw_expire(bn->ipfw);
  sched_add_timer(bn->node.owner->sched, &bn->expiry_timer, EXPIRY_MS, expiry);
}

void breakout_destroy(struct pvnd_node *node) {
  struct pvnd_breakout_node *bn = breakout_of(node);
  if (timer_ispending(&bn->expiry_timer))
    sched_cancel(node->owner->sched, &bn->expiry_timer);
  ipfw_delete(bn->ipfw);
  // Cleared at once, so that a breakout_destroy_flow running after this point skips the share
  // release instead of using a deleted firewall.
  bn->ipfw = nullptr;
  pvnd_node_purge(node);
  free(bn);
}

// ---- Flows ----

void breakout_destroy_flow(struct pvnd_flow *flow) {
  struct pvnd_breakout_flow *bf = bflow_of(flow);
  // Bound by reference so that the flow's own pointers are cleared. The sets were given the
  // address of bf->share, which lies inside the flow, so sets and share are both done with before
  // the free below.
  for (struct ipfw_ruleset *&set : bf->sets) {
    ipfw_ruleset_delete(set);
    set = nullptr;
  }
  // Its connections go with it: a flow made again starts an empty share.
  if (struct ipfw *ipfw = breakout_of(flow->node)->ipfw)
    ipfw_share_release(ipfw, &bf->share);
  pvnd_flow_fini(flow);
  free(bf);
}

struct pvnd_flow *breakout_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                    const struct pvnd_fid *fid) {
  struct pvnd_breakout_node *bn = breakout_of(node);
  const u32 zone = pvnd_breakout_zone(client);
  if (!ensure_ipfw(bn)) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(ENOMEM));
    errno = ENOMEM;
    return nullptr;
  }
  // One timer serves the whole node, so later flows find it pending and leave it alone. A firewall
  // made earlier by breakout_tune_hostset has no timer until this point.
  if (!timer_ispending(&bn->expiry_timer))
    sched_add_timer(node->owner->sched, &bn->expiry_timer, EXPIRY_MS, expiry);
  // Zeroed memory leaves all five set pointers null, so the failure path can hand a half-built
  // flow to destroy_flow.
  auto *bf = static_cast<struct pvnd_breakout_flow *>(calloc(1, sizeof(struct pvnd_breakout_flow)));
  if (!bf) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    return nullptr;
  }
  // An equal flow already indexed is for the caller to notice.
  (void)pvnd_flow_init(&bf->flow, node, bssid, client, fid);
  ipfw_share_init(&bf->share);
  // Starts at 1 and so skips the user set, which stays null until breakout_install_rules makes it.
  for (u8 s = PVND_BREAKOUT_TUNNEL_TEST; s < PVND_BREAKOUT_SETS; s++) {
    bf->sets[s] = ipfw_ruleset_new(bn->ipfw, set_verdicts[s], zone);
    if (!bf->sets[s])
      goto fail;
    ipfw_ruleset_share(bf->sets[s], &bf->share);
  }
  for (const struct pvnd_breakout_rule &rule : pvnd_breakout_rules) {
    const struct ipfw_rulespec compiled = pvnd_breakout_rulespec(rule);
    if (ipfw_ruleset_add(bf->sets[rule.set], &compiled) < 0)
      goto fail;
  }
  return &bf->flow;

fail:
  // Saved first, because logging and destroying the flow may overwrite errno before the caller
  // reads it.
  int error = errno ? errno : ENOMEM;
  log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(error));
  node->ops.destroy_flow(&bf->flow);
  errno = error;
  return nullptr;
}

// ---- Data path ----

inline u32 judge_in(struct ipfw_ruleset *set, struct packet *packet) {
  // No addresses of the flow are passed, for IPv4 or IPv6, so the rules get none to compare with.
  return ipfw_input(set, packet, nullptr, 0, nullptr, 0);
}
inline u32 judge_out(struct ipfw_ruleset *set, struct packet *packet) {
  return ipfw_output(set, packet, nullptr, 0, nullptr, 0);
}

// Sides chosen for a frame from the client.
constexpr unsigned SIDE_TUNNEL = 1;
// The sides are bits, so that they can be combined and masked: 1 | 2 = 3 means a copy to each
// side, 0 means drop.
constexpr unsigned SIDE_LOCAL = 2;

constexpr u8 TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_ACK = 0x10;

// A client's SYN that opens a connection (no ACK), parsed by the firewall.
bool opening_syn(struct packet *packet) {
  // Reads what an earlier judgement parsed, so call it only after the packet has been through a
  // rule set. At least 20 bytes of TCP header make the flags at byte 13 readable. Flags 0x02 pass;
  // 0x12 (SYN and ACK) masks to 0x12 and fails; 0xc2 (SYN with the two ECN bits) masks to 0x02 and
  // passes.
  const struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  return info->proto == PVND_BREAKOUT_TCP && info->l4 && info->l4len >= 20 && !info->_pseudo &&
         (info->l4[13] & (TCP_SYN | TCP_ACK)) == TCP_SYN;
}

// The sides of a frame from port 0, in the order of evaluation that the
// tracked connections depend on.
unsigned choose_sides(struct pvnd_breakout_flow *bf, struct packet *packet) {
  struct ipfw_ruleset *const *sets = bf->sets;
  struct ipfw_ruleset *user = sets[PVND_BREAKOUT_USER];
  // Both tests run before any keeper, on the marks that earlier packets left. A keeper's
  // keep-state rule can mark the connection for its side, and a test run after it would see that
  // new mark.
  const u32 a = judge_in(sets[PVND_BREAKOUT_TUNNEL_TEST], packet);
  const u32 c = judge_in(sets[PVND_BREAKOUT_LOCAL_TEST], packet);
  if (a == IPFW_PERMIT) {
    if (c == IPFW_PERMIT)
      return SIDE_TUNNEL | SIDE_LOCAL;
    // The tunnel already carries this connection, but the user set now refuses it: the local side
    // is added if its keeper agrees, and the tunnel side is kept.
    if (user && judge_in(user, packet) == IPFW_REFUSE &&
        permitted(judge_in(sets[PVND_BREAKOUT_LOCAL_KEEPER], packet)))
      return SIDE_TUNNEL | SIDE_LOCAL;
    return SIDE_TUNNEL;
  }
  // Neither test knows a new connection's first SYN, so sides starts at 0. Without a user set u is
  // a permit, the tunnel keeper marks the connection 1, and the result is SIDE_TUNNEL. If the user
  // set refuses the SYN, the local keeper marks it 2 and the result is SIDE_LOCAL.
  unsigned sides = c == IPFW_PERMIT ? SIDE_LOCAL : 0;
  const u32 u = user ? judge_in(user, packet) : IPFW_PERMIT;
  if (permitted(u)) {
    if (permitted(judge_in(sets[PVND_BREAKOUT_TUNNEL_KEEPER], packet)))
      sides |= SIDE_TUNNEL;
    return sides;
  }
  // A connection already broken out stays local when the user set does not permit it; no keeper is
  // asked again.
  if (sides)
    return sides;
  // Only an outright refusal by the user set means local breakout. A verdict that is neither a
  // permit nor a refusal drops the frame.
  if (u == IPFW_REFUSE && permitted(judge_in(sets[PVND_BREAKOUT_LOCAL_KEEPER], packet)))
    return SIDE_LOCAL;
  return 0;
}

// After choose_sides: all sides, or none for a client's SYN whose
// connection found no room in the firewall (its flow's share or the table
// full of connections that may not be evicted). The later segments of an
// untracked connection would go to both sides; such a connection is
// refused as a full table refuses it. Counted and logged by the firewall.
unsigned tracked_or_not_opening(const struct ipfw *ipfw, struct packet *packet, u32 refused_before) {
  // The result is a mask for the chosen sides: 3 leaves them as they are, 0 clears them. An
  // unchanged counter means that no connection was turned away while this packet was judged.
  if (ipfw->conn_refused == refused_before)
    return SIDE_TUNNEL | SIDE_LOCAL;
  return opening_syn(packet) ? 0 : SIDE_TUNNEL | SIDE_LOCAL;
}

// Turn a client's SYN, Ethernet header in front, into the reset a host
// that refuses the connection sends: addresses and ports exchanged, the
// SYN (and any data) acknowledged, no options. l4off: offset of the TCP
// header from the IP header. False when the SYN is not all in the first
// fragment.
bool reset_answer(struct packet *packet, u32 l4off) {
  u8 *frame = packet->data;
  u8 *ip = frame + ETHER_HEADER;
  const bool v6 = (ip[0] >> 4) == 6;
  const u32 end = v6 ? 40u + inet_load16(ip + 4) : inet_load16(ip + 2);
  // The first fragment must hold the TCP header up to its 20 fixed bytes. The answer is written
  // over the old headers and is no longer than they are, so this also bounds the writes below.
  if (packet_headsize(packet) < ETHER_HEADER + l4off + 20 || end < l4off + 20)
    return false;
  const u8 *tcp = ip + l4off;
  const u32 offset = (tcp[12] >> 4) * 4u;
  // Counted from the length in the IP header, not from the frame, so Ethernet padding is not taken
  // for data.
  const u32 data = end - l4off > offset ? end - l4off - offset : 0;
  // SYN and FIN each use one sequence number. Sequence 1000 with an IPv4 length of 45 and two
  // 20-byte headers carries 5 data bytes, so the answer acknowledges 1006, or 1007 with FIN set.
  const u32 ack = inet_load32(tcp + 4) + 1 + data + (tcp[13] & TCP_FIN);
  u8 ports[4];
  memcpy(ports, tcp + 2, 2);
  memcpy(ports + 2, tcp, 2);
  u8 mac[6];
  memcpy(mac, frame, 6);
  memcpy(frame, frame + 6, 6);
  memcpy(frame + 6, mac, 6);
  const u32 asize = v6 ? 16 : 4;
  u8 src[16], dst[16];
  memcpy(src, ip + (v6 ? 24 : 16), asize);
  memcpy(dst, ip + (v6 ? 8 : 12), asize);
  const u32 hlen = v6 ? 40 : 20;
  // Everything needed from the old headers has been copied out by now. Clearing them drops IPv4
  // options and IPv6 extension headers, and leaves the sequence number, window and checksum fields
  // zero.
  memset(ip, 0, hlen + 20);
  if (v6) {
    ip[0] = 0x60;
    inet_store16(ip + 4, 20);
    ip[6] = PVND_BREAKOUT_TCP;
    ip[7] = 64;
    memcpy(ip + 8, src, 16);
    memcpy(ip + 24, dst, 16);
  } else {
    ip[0] = 0x45;
    inet_store16(ip + 2, 40);
    ip[8] = 64;
    ip[9] = PVND_BREAKOUT_TCP;
    memcpy(ip + 12, src, 4);
    memcpy(ip + 16, dst, 4);
    inet_ip_set_checksum(ip, 20);
  }
  u8 *rst = ip + hlen;
  memcpy(rst, ports, 4);
  inet_store32(rst + 8, ack);
  rst[12] = 5 << 4;
  rst[13] = TCP_RST | TCP_ACK;
  const u32 pseudo = v6 ? inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(ip), PVND_BREAKOUT_TCP, 20)
                        : inet_csum_pseudo4(reinterpret_cast<const struct iphdr *>(ip), 20);
  // Computed last, with the other TCP fields filled in and the checksum field itself still zero,
  // as the sum requires.
  inet_store16(rst + 16, static_cast<u16>(~inet_csum(pseudo, rst, 20)));
  // Drops the remaining options and data: 54 bytes are left for IPv4, 74 for IPv6.
  packet_cut(packet, ETHER_HEADER + hlen + 20);
  return packet->length == ETHER_HEADER + hlen + 20;
}

// Put the Ethernet header back in front of a frame that was judged.
inline void restore_header(struct packet *packet) {
  packet_push(packet, ETHER_HEADER);
  memset(packet->control, 0, sizeof packet->control);
  PVND_TAG(packet)->hdrlen = ETHER_HEADER;
}

}  // namespace

// Returns -1 for a frame that is dropped, otherwise the result of the output. The packet itself is
// not freed here on any path.
int pvnd_breakout_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  struct pvnd_breakout_flow *bf = bflow_of(flow);
  if (port > 2 || packet_headsize(packet) < ETHER_HEADER)
    return -1;
  // Only an IP type directly after the two MAC addresses counts. Other frames, such as ARP or
  // VLAN-tagged ones, skip the rule sets and pass between the client and the tunnel; they are
  // never sent to the local side.
  const u16 type = inet_load16(packet->data + 12);
  if (type != ETHERTYPE_IPV4 && type != ETHERTYPE_IPV6) {
    PVND_TAG(packet)->hdrlen = ETHER_HEADER;
    return pvnd_flow_output(flow, port == 0 ? 1 : 0, packet);
  }

  // The rule sets expect the packet to start at its IP header. The control area is cleared so that
  // they do not start from what an earlier stage left there.
  packet_pull(packet, ETHER_HEADER);
  memset(packet->control, 0, sizeof packet->control);
  unsigned sides = 0;
  if (port == 1)
    sides = judge_out(bf->sets[PVND_BREAKOUT_TUNNEL_KEEPER], packet) == IPFW_PERMIT ? SIDE_TUNNEL : 0;
  else if (port == 2)
    sides = judge_out(bf->sets[PVND_BREAKOUT_LOCAL_KEEPER], packet) == IPFW_PERMIT ? SIDE_LOCAL : 0;
  else {
    const struct ipfw *ipfw = bf->sets[PVND_BREAKOUT_TUNNEL_KEEPER]->ipfw;
    // Taken before any set runs, so that a change afterwards can only come from judging this
    // packet.
    const u32 refused = ipfw->conn_refused;
    sides = choose_sides(bf, packet);
    sides &= tracked_or_not_opening(ipfw, packet, refused);
    // A SYN that cannot be tracked is refused at once, as a host refusing
    // the connection does, so that the client does not wait for its
    // connect timeout.
    if (!sides && ipfw->conn_refused != refused && opening_syn(packet)) {
      const struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
      // Taken before restore_header clears the control area, and kept as a distance from the IP
      // header, so it still holds when the start of the packet moves.
      const u32 l4off = static_cast<u32>(info->l4 - info->l3);
      restore_header(packet);
      if (!reset_answer(packet, l4off))
        return -1;
      breakout_of(flow->node)->resets++;
      return pvnd_flow_output(flow, 0, packet);
    }
  }
  restore_header(packet);

  // For returning traffic the keeper only decides between pass and drop, as the client is the one
  // destination.
  if (port != 0)
    return sides ? pvnd_flow_output(flow, 0, packet) : -1;
  switch (sides) {
    case SIDE_TUNNEL:
      return pvnd_flow_output(flow, 1, packet);
    case SIDE_LOCAL:
      return pvnd_flow_output(flow, 2, packet);
    case SIDE_TUNNEL | SIDE_LOCAL:
      // The copy is made of the whole frame, its Ethernet header included.
      if (struct packet *copy = packet_copy(packet)) {
        (void)pvnd_flow_output(flow, 2, copy);
        // Only the copy is released here. If no copy could be made, the tunnel side still gets its
        // frame; the result of the local output is ignored in either case.
        packet_free(copy);
      }
      return pvnd_flow_output(flow, 1, packet);
    default:
      return -1;
  }
}

namespace {

void breakout_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  if (port == 0) {
    pvnd_flow_output_mtu(flow, 1, mtu);
    pvnd_flow_output_mtu(flow, 2, mtu);
  } else if (port == 1 || port == 2) {
    pvnd_flow_output_mtu(flow, 0, mtu);
  }
}

// ---- Control operations ----

int breakout_get_ipfw(struct pvnd_node *node, struct ipfw_config *config) {
  const struct pvnd_breakout_node *bn = breakout_of(node);
  for (u32 i = 0; i < IPFW_TIMEOUTS; i++)
    config->timeouts[i].set(bn->timeouts[i]);
  return 0;
}

// Works only before the first flow and before any breakout_tune_hostset call, since both make the
// firewall; after that it fails with EBUSY.
int breakout_tune_ipfw(struct pvnd_node *node, const struct ipfw_config *config) {
  struct pvnd_breakout_node *bn = breakout_of(node);
  if (bn->ipfw) {
    errno = EBUSY;
    return -1;
  }
  for (u32 i = 0; i < IPFW_TIMEOUTS; i++)
    bn->timeouts[i] = config->timeouts[i].get();
  return 0;
}

int breakout_get_hostset(struct pvnd_node *node, u32 set, struct ipfw_hostset_entry *entries, u32 capacity) {
  struct pvnd_breakout_node *bn = breakout_of(node);
  if (!bn->ipfw)
    return 0;
  return static_cast<int>(ipfw_names_get(bn->ipfw, set, entries, entries ? capacity : 0));
}

int breakout_tune_hostset(struct pvnd_node *node, u32 set, const char *host, u32 op) {
  struct pvnd_breakout_node *bn = breakout_of(node);
  // Made before op is looked at, so even a removal or an unknown op creates the firewall and
  // thereby fixes the timeouts.
  struct ipfw *ipfw = ensure_ipfw(bn);
  if (!ipfw) {
    errno = ENOMEM;
    return -1;
  }
  const bool named = host && host[0] != '\0';
  switch (op) {
    case 0:
      // Op 0 replaces the set: it is emptied first, and without a name it stays empty. Op 1 adds,
      // op 2 removes, and other values succeed without doing anything.
      ipfw_names_clear(ipfw, set);
      return named ? ipfw_names_add(ipfw, set, host) : 0;
    case 1:
      return named ? ipfw_names_add(ipfw, set, host) : 0;
    case 2:
      if (named)
        ipfw_names_remove(ipfw, set, host);
      return 0;
    default:
      return 0;
  }
}

int breakout_get_tracking(struct pvnd_node *node, struct ipfw_conn_record *conns, u32 capacity) {
  struct pvnd_breakout_node *bn = breakout_of(node);
  if (!bn->ipfw)
    return 0;
  return static_cast<int>(ipfw_conn_list(bn->ipfw, conns, conns ? capacity : 0));
}

// Returns the number of rules present, not the number copied: with 5 rules and room for 2, two are
// written and 5 is returned. A caller can thus pass null to learn the size.
int breakout_get_rules(struct pvnd_flow *flow, struct ipfw_rulespec *rules, u32 capacity) {
  const struct ipfw_ruleset *user = bflow_of(flow)->sets[PVND_BREAKOUT_USER];
  if (!user)
    return 0;
  u32 count = 0, total = ipfw_ruleset_count(user);
  for (u32 number = 0; number < total; number++) {
    const struct ipfw_rulespec *compiled = ipfw_ruleset_get(user, number);
    if (!compiled)
      continue;
    if (rules && count < capacity)
      rules[count] = *compiled;
    count++;
  }
  return static_cast<int>(count);
}

// Op 0 drops the old set first; with a count of 0 the flow is then back to having no user set,
// which choose_sides treats as a permit. Other values of op append. When a rule fails to be added,
// those before it stay installed.
int breakout_install_rules(struct pvnd_flow *flow, const struct ipfw_rulespec *rules, u32 count, u32 op) {
  struct pvnd_breakout_flow *bf = bflow_of(flow);
  struct ipfw_ruleset *&user = bf->sets[PVND_BREAKOUT_USER];
  if (op == 0) {
    ipfw_ruleset_delete(user);
    user = nullptr;
  }
  if (count == 0)
    return 0;
  if (!user) {
    // The firewall exists here because breakout_new_flow makes it before any flow. The set gets
    // zone 0, not the client zone of the built-in sets, but counts against the same share.
    user = ipfw_ruleset_new(breakout_of(flow->node)->ipfw, IPFW_PERMIT, 0);
    if (!user) {
      errno = ENOMEM;
      return -1;
    }
    ipfw_ruleset_share(user, &bf->share);
  }
  for (u32 i = 0; i < count; i++) {
    // The records may lie unaligned in the request.
    struct ipfw_rulespec compiled;
    memcpy(&compiled, &rules[i], sizeof compiled);
    if (ipfw_ruleset_add(user, &compiled) < 0)
      return -1;
  }
  return 0;
}

constexpr struct pvnd_node_ops breakout_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.get_ipfw = breakout_get_ipfw;
  ops.tune_ipfw = breakout_tune_ipfw;
  ops.get_hostset = breakout_get_hostset;
  ops.tune_hostset = breakout_tune_hostset;
  ops.get_tracking = breakout_get_tracking;
  ops.get_rules = breakout_get_rules;
  ops.install_rules = breakout_install_rules;
  return ops;
}();

constexpr u16 ETHERNET_PORT = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

// The fourth port keeps its zero type, in step with pvnd_breakout_input, which rejects ports above
// 2.
constexpr struct pvnd_node_desc breakout_desc = [] {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_BREAKOUT;
  desc.ports[0] = ETHERNET_PORT;
  desc.ports[1] = ETHERNET_PORT;
  desc.ports[2] = ETHERNET_PORT;
  desc.ops.ctl = &breakout_ctl;
  desc.ops.destroy = breakout_destroy;
  desc.ops.new_flow = breakout_new_flow;
  desc.ops.destroy_flow = breakout_destroy_flow;
  desc.ops.input = pvnd_breakout_input;
  desc.ops.mtu = breakout_mtu;
  return desc;
}();

}  // namespace

struct ipfw_rulespec pvnd_breakout_rulespec(const struct pvnd_breakout_rule &rule) {
  struct ipfw_rulespec compiled = {};
  // The action and the direction share one byte. Fields not set here, such as addresses and ports,
  // stay zero.
  compiled.head = static_cast<u8>(rule.action << IPFW_HEAD_ACTION_SHIFT | (rule.out ? IPFW_HEAD_OUT : 0));
  compiled.proto = rule.proto;
  compiled.match = rule.match;
  compiled.tcpflags[0] = rule.flags_set;
  compiled.tcpflags[1] = rule.flags_clear;
  u16 options = 0;
  switch (rule.state) {
    case PVND_BREAKOUT_KEEP:
      options = IPFW_OPT_KEEP_STATE;
      break;
    case PVND_BREAKOUT_CHECK:
      options = IPFW_OPT_CHECK_STATE;
      break;
    default:
      // A negated check needs both bits, the check and its negation. The second tunnel test rule,
      // with mark 2 and mask 2, thus asks for a connection not marked as local.
      options = IPFW_OPT_CHECK_STATE | IPFW_OPT_NOT_CHECK_STATE;
      break;
  }
  compiled.options.set(options);
  compiled.mark.set(rule.mark);
  compiled.markmask.set(rule.mask);
  return compiled;
}

// Only the MAC address is hashed, so flows of one client get the same zone whatever their bssid or
// fid. A digest starting 01 02 03 04 gives 0x01020304.
u32 pvnd_breakout_zone(const u8 *client) {
  struct sha1_ctx ctx;
  u8 digest[SHA1_DIGEST_SIZE];
  sha1_init(&ctx);
  sha1_update(&ctx, client, 6);
  sha1_final(&ctx, digest);
  return inet_load32(digest);
}

struct pvnd_node *pvnd_breakout_create(struct pvnd_control *owner) {
  auto *bn = static_cast<struct pvnd_breakout_node *>(calloc(1, sizeof(struct pvnd_breakout_node)));
  if (!bn) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create breakout node: %s", strerror(errno));
    return nullptr;
  }
  pvnd_node_setup(&bn->node, &breakout_desc, owner);
  static_assert(sizeof bn->timeouts == sizeof ipfw_default_timeouts);
  // Each node has its own copy, so tuning one leaves the defaults and other nodes alone. It is
  // filled in before the node enters the table.
  memcpy(bn->timeouts, ipfw_default_timeouts, sizeof bn->timeouts);
  pvnd_table_add_node(owner->table, &bn->node);
  return &bn->node;
}

// Service and Station nodes: the high MAC inside the forwarding core.
#include "daemon/nodes/service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "packet.h"
#include "scheduler.h"
#include "crypto/secure.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"
#include "wlan/frame.h"

namespace {

constexpr u16 ETH_P_EAPOL = 0x888e;
constexpr u16 ETH_P_PREAUTH = 0x88c7;
// The packet's VLAN: the upper 12 bits of its flags.
constexpr u16 PACKET_VLAN_SHIFT = 4;

struct pvnd_service_flow *flow_of_sta(struct dot11_hmac_sta *sta) {
  return container_of(sta, struct pvnd_service_flow, sta);
}
struct pvnd_service_node *node_of_bss(struct dot11_hmac_bss *bss) {
  return container_of(bss, struct pvnd_service_node, bss);
}

// ---- Paths ----

// After the receive chain: management frames out of port 2, data frames
// (now Ethernet) out of port 3 (EAPOL, pre-authentication) or port 1.
int receive_out(struct pvnd_flow *flow, struct packet *packet, bool mgmt) {
  if (mgmt) {
    PVND_TAG(packet)->hdrlen = 24;
    return pvnd_flow_output(flow, 2, packet);
  }
  packet_classify_ether(packet, 0);
  u16 vlan = static_cast<u16>(flow->mib.vlan.get() & 0x0fff);
  packet->flags = static_cast<u16>((packet->flags & ((1u << PACKET_VLAN_SHIFT) - 1)) | vlan << PACKET_VLAN_SHIFT);
  PVND_TAG(packet)->hdrlen = 14;
  u16 type = static_cast<u16>(packet->data[12] << 8 | packet->data[13]);
  return pvnd_flow_output(flow, (type == ETH_P_EAPOL || type == ETH_P_PREAUTH) ? 3 : 1, packet);
}

int transmit_out(struct pvnd_flow *flow, struct packet *packet) {
  PVND_TAG(packet)->hdrlen = 24;
  return pvnd_flow_output(flow, 0, packet);
}

// In the access-point role the frame's address 1 is its Ethernet
// destination, while the flow it came through (which a tunnel node names
// by the frame's source) decides the station record and so the key: an
// Ethernet frame goes on only to the station whose flow it came through,
// and a group-addressed one only through the group's flow, so that no
// wired sender has a frame reach one station under another's key.
bool for_flows_station(struct dot11_hmac_sta *sta, const struct packet *packet) {
  if (!(sta->_impl.bss->mib.flags & DOT11_HMAC_AP) || packet_headsize(packet) < 14)
    return true;
  const u8 *da = packet->data;
  if (dot11_sta_is_group(sta) ? (da[0] & 1) != 0 : memcmp(da, sta->mib.sta, 6) == 0)
    return true;
  log_msg(1, MOD_PORTVANED,
          "%02x:%02x:%02x:%02x:%02x:%02x: Dropping data for %02x:%02x:%02x:%02x:%02x:%02x through the flow of "
          "%02x:%02x:%02x:%02x:%02x:%02x",
          sta->mib.bssid[0], sta->mib.bssid[1], sta->mib.bssid[2], sta->mib.bssid[3], sta->mib.bssid[4],
          sta->mib.bssid[5], da[0], da[1], da[2], da[3], da[4], da[5], sta->mib.sta[0], sta->mib.sta[1],
          sta->mib.sta[2], sta->mib.sta[3], sta->mib.sta[4], sta->mib.sta[5]);
  return false;
}

int service_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  struct dot11_hmac_sta *sta = &pvnd_service_flow_of(flow)->sta;
  switch (port) {
    case 0:
      if (dot11_hmac_rx(sta, packet) != 0)
        return -1;
      return receive_out(flow, packet, false);
    case 1:
    case 3:
      if (!for_flows_station(sta, packet) || dot11_hmac_tx(sta, packet) != 0)
        return -1;
      return transmit_out(flow, packet);
    case 2:
      if (packet_headsize(packet) < 2 || !dot11_fc_is_mgmt(dot11_fc_of(packet->data)))
        return -1;
      if (dot11_hmac_tx_mlme(sta, packet) != 0)
        return -1;
      return transmit_out(flow, packet);
    default:
      return -1;
  }
}

// ---- High-MAC callbacks ----

void on_send(struct dot11_hmac_sta *sta, struct packet *packet) { transmit_out(&flow_of_sta(sta)->flow, packet); }
void on_deliver(struct dot11_hmac_sta *sta, struct packet *packet) {
  receive_out(&flow_of_sta(sta)->flow, packet, false);
}
void on_mlme(struct dot11_hmac_sta *sta, struct packet *packet) { receive_out(&flow_of_sta(sta)->flow, packet, true); }
void on_mic_failure(struct dot11_hmac_sta *sta) {
  struct pvnd_flow *flow = &flow_of_sta(sta)->flow;
  pvnd_ctl_notify_mic_failure(flow->node->owner, flow);
}
void on_timer_start(struct dot11_hmac_bss *bss, struct timer *timer, u32 ms, timer_callback callback) {
  sched_add_timer(node_of_bss(bss)->node.owner->sched, timer, ms, callback);
}
void on_timer_stop(struct dot11_hmac_bss *bss, struct timer *timer) {
  sched_cancel(node_of_bss(bss)->node.owner->sched, timer);
}

constexpr struct dot11_hmac_ops hmac_ops = {on_send, on_deliver, on_mlme, on_mic_failure, on_timer_start,
                                            on_timer_stop};

// ---- MTU ----

void service_mtu(struct pvnd_flow *flow, unsigned port, ssize_t mtu) {
  struct dot11_hmac_sta *sta = &pvnd_service_flow_of(flow)->sta;
  struct dot11_hmac_bss *bss = &pvnd_service_of(flow->node)->bss;
  ssize_t overhead = dot11_hmac_overhead(sta);
  if (port == 0) {
    pvnd_flow_output_mtu(flow, 1, mtu - overhead);
    pvnd_flow_output_mtu(flow, 3, mtu - overhead);
    pvnd_flow_output_mtu(flow, 2, mtu);
    if (mtu > 0 && mtu <= 65535 && bss->mib.tx_mpdu_limit.get() != mtu) {
      struct dot11_hmac_mib mib = bss->mib;
      mib.tx_mpdu_limit.set(static_cast<u16>(mtu));
      dot11_hmac_tune_bss(bss, &mib);
      log_msg(2, MOD_PORTVANED, "Maximum MPDU length limited to %u octets", static_cast<unsigned>(mtu));
    }
    dot11_hmac_update_sta(sta);
  } else if (port == 1 || port == 3) {
    pvnd_flow_output_mtu(flow, 0, mtu + overhead);
  } else {
    pvnd_flow_output_mtu(flow, 0, mtu);
  }
}

// ---- Flows ----

struct pvnd_flow *service_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                   const struct pvnd_fid *fid) {
  auto *sf = static_cast<struct pvnd_service_flow *>(calloc(1, sizeof(struct pvnd_service_flow)));
  if (!sf) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create flow: %s", strerror(errno));
    return nullptr;
  }
  (void)pvnd_flow_init(&sf->flow, node, bssid, client, fid);
  dot11_hmac_init_sta(&pvnd_service_of(node)->bss, &sf->sta, sf->flow.mib.pvnClientMAC);
  return &sf->flow;
}

void service_destroy_flow(struct pvnd_flow *flow) {
  struct pvnd_service_flow *sf = pvnd_service_flow_of(flow);
  dot11_hmac_purge_sta(&sf->sta);
  pvnd_flow_fini(flow);
  secure_memzero(&sf->sta, sizeof sf->sta);
  free(sf);
}

void service_destroy(struct pvnd_node *node) {
  struct pvnd_service_node *sn = pvnd_service_of(node);
  dot11_hmac_fini_bss(&sn->bss);
  pvnd_node_purge(node);
  free(sn);
}

// ---- Control operations ----

int get_hmac(struct pvnd_node *node, struct dot11_hmac_mib *hmac) {
  *hmac = pvnd_service_of(node)->bss.mib;
  return 0;
}

int tune_hmac(struct pvnd_node *node, const struct dot11_hmac_mib *hmac) {
  struct dot11_hmac_bss *bss = &pvnd_service_of(node)->bss;
  u32 threshold = hmac->frag_threshold.get();
  // A threshold that leaves no room for a fragment's body after the header
  // and the cipher bytes cannot be used.
  if (memcmp(hmac->bssid, node->mib.bssid, 6) != 0 || (threshold && threshold < DOT11_HMAC_MIN_FRAG_THRESHOLD)) {
    errno = EINVAL;
    return -1;
  }
  if (bss->mib.associated.get() != 0) {
    errno = EBUSY;
    return -1;
  }
  struct dot11_hmac_mib mib = *hmac;
  mib.associated = bss->mib.associated;  // the live count, not the request's
  struct dot11_hmac_ops ops = bss->ops;
  struct mempool *pool = bss->pool;
  dot11_hmac_init_bss(bss, &mib, &ops, pool);
  return 0;
}

struct dot11_hmac_sta *sta_of(struct pvnd_flow *flow) { return &pvnd_service_flow_of(flow)->sta; }

int get_hsta(struct pvnd_flow *flow, struct dot11_hsta_mib *hsta) {
  memcpy(hsta, &sta_of(flow)->mib, sizeof *hsta);
  return 0;
}

int associate(struct pvnd_flow *flow, const struct dot11_assoc_record *assoc) {
  struct dot11_hsta_mib rec = {};
  u8 f = assoc->flags;
  rec.flags = static_cast<u8>(((f & DOT11_ASSOC_QOS) ? DOT11_HSTA_QOS : 0) | ((f & DOT11_ASSOC_HT) ? DOT11_HSTA_HT : 0) |
                              ((f & DOT11_ASSOC_AMSDU_7935) ? DOT11_HSTA_AMSDU_7935 : 0) |
                              ((f & DOT11_ASSOC_SPP_CAPABLE) ? DOT11_HSTA_SPP_CAPABLE : 0) |
                              ((f & DOT11_ASSOC_SPP_REQUIRED) ? DOT11_HSTA_SPP_REQUIRED : 0));
  dot11_hmac_associate(sta_of(flow), &rec);
  pvnd_flow_update_mtu(flow);
  return 0;
}

int disassociate(struct pvnd_flow *flow, u16 reason) {
  dot11_hmac_disassociate(sta_of(flow), reason);
  return 0;
}

int install_key(struct pvnd_flow *flow, u32 suite, u8 key_index, const u8 *key, u8 key_length) {
  int rc = dot11_hmac_install_key(sta_of(flow), suite, key_index, key, key_length);
  int saved = errno;
  pvnd_flow_update_mtu(flow);
  errno = saved;
  return rc;
}

int activate_key(struct pvnd_flow *flow) {
  dot11_hmac_activate_key(sta_of(flow));
  return 0;
}

int remove_key(struct pvnd_flow *flow, u8 key_index) {
  dot11_hmac_remove_key(sta_of(flow), key_index);
  return 0;
}

// The last PN/TSC sent, big-endian like every body.
int get_key_tsc(struct pvnd_flow *flow, u8 key_index, u8 *tsc) {
  u64 seq = 0;
  if (dot11_hmac_get_key_seq(sta_of(flow), key_index, &seq) != 0)
    return -1;
  for (int i = 0; i < 8; i++)
    tsc[i] = static_cast<u8>(seq >> (56 - 8 * i));
  return 0;
}

constexpr struct pvnd_node_ops service_ctl = [] {
  struct pvnd_node_ops ops = {};
  ops.get_hmac = get_hmac;
  ops.tune_hmac = tune_hmac;
  ops.get_hsta = get_hsta;
  ops.associate = associate;
  ops.disassociate = disassociate;
  ops.install_key = install_key;
  ops.activate_key = activate_key;
  ops.remove_key = remove_key;
  ops.get_key_tsc = get_key_tsc;
  return ops;
}();

constexpr u16 DOT11_PORT = pvnd_port_type(PVND_ENCAP_DOT11, 0, 0);
constexpr u16 ETHERNET_PORT = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

constexpr struct pvnd_node_desc service_desc(u8 type) {
  struct pvnd_node_desc desc = {};
  desc.type = type;
  desc.ports[0] = DOT11_PORT;
  desc.ports[1] = ETHERNET_PORT;
  desc.ports[2] = DOT11_PORT;
  desc.ports[3] = ETHERNET_PORT;
  desc.ops.ctl = &service_ctl;
  desc.ops.destroy = service_destroy;
  desc.ops.new_flow = service_new_flow;
  desc.ops.destroy_flow = service_destroy_flow;
  desc.ops.input = service_input;
  desc.ops.mtu = service_mtu;
  return desc;
}

constexpr struct pvnd_node_desc service_descs[2] = {service_desc(PVND_NODE_SERVICE), service_desc(PVND_NODE_STATION)};

}  // namespace

struct pvnd_node *pvnd_service_new(struct pvnd_control *owner, const u8 *address, u8 type, bool ap) {
  auto *sn = static_cast<struct pvnd_service_node *>(calloc(1, sizeof(struct pvnd_service_node)));
  if (!sn) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create %s node: %s", pvnd_type_name(type), strerror(errno));
    return nullptr;
  }
  struct pvnd_node *node = &sn->node;
  pvnd_node_setup(node, &service_descs[type == PVND_NODE_SERVICE ? 0 : 1], owner);
  memcpy(node->mib.bssid, address, 6);
  struct dot11_hmac_mib mib;
  dot11_hmac_default_mib(&mib, address, ap);
  sn->bss.owner = node;
  dot11_hmac_init_bss(&sn->bss, &mib, &hmac_ops, owner->packet_pool);
  pvnd_table_add_node(owner->table, node);
  return node;
}

namespace {

// Where a packet leaving the flow's port is tapped: the node and port whose
// Output subscribers it meets on the way pvnd_flow_output takes it, up to
// the peer flow or device it leaves for; bounded for a chain that leads
// back to itself. False when it meets none there.
bool output_tap_point(const struct pvnd_flow *flow, unsigned port, const struct pvnd_node **node, unsigned *at) {
  for (unsigned hop = 0; hop < 8 && port < PVND_NODE_PORTS; hop++) {
    if (pvnd_ctl_list_reaches(&flow->node->output_subs[port])) {
      *node = flow->node;
      *at = port;
      return true;
    }
    s8 dest = flow->peer_ports[port];
    if (flow->peers[port] || dest < 0 || !flow->head || flow->head == flow)
      return false;
    flow = flow->head;
    port = static_cast<unsigned>(dest);
  }
  return false;
}

bool same_client(const struct userver_member *a, const struct userver_member *b) {
  return a->peer_len == b->peer_len && memcmp(&a->peer, &b->peer, a->peer_len) == 0;
}

// Whether a list holds a live member of the client of m.
bool has_client(const struct list *list, const struct userver_member *m) {
  list_foreach(pos, list) {
    const struct userver_member *o = container_of(pos, struct userver_member, handle);
    if (!o->_stale && same_client(o, m))
      return true;
  }
  return false;
}

}  // namespace

// The manager joins a node as one client with Output on the management
// and EAPOL ports and the node's Private events (Associated, MIC-Failure
// and the rest it answers); an operator's tap joins Input and Output of one
// port, a listener Delete and Private. So only a client with all three of
// the manager's memberships and no Input tap on either port counts.
bool pvnd_service_managed(const struct pvnd_flow *flow) {
  const struct pvnd_node *mgmt_node, *eapol_node;
  unsigned mgmt, eapol;
  if (flow->node->mib.type != PVND_NODE_SERVICE || !output_tap_point(flow, 2, &mgmt_node, &mgmt) ||
      !output_tap_point(flow, 3, &eapol_node, &eapol) || mgmt_node != eapol_node)
    return false;
  const struct pvnd_node *node = mgmt_node;
  list_foreach(pos, &node->output_subs[mgmt]) {
    const struct userver_member *m = container_of(pos, struct userver_member, handle);
    if (!m->_stale && has_client(&node->output_subs[eapol], m) && has_client(&node->private_subs, m) &&
        !has_client(&node->input_subs[mgmt], m) && !has_client(&node->input_subs[eapol], m))
      return true;
  }
  return false;
}

struct pvnd_node *pvnd_service_create(struct pvnd_control *owner, const u8 *address) {
  return pvnd_service_new(owner, address, PVND_NODE_SERVICE, true);
}

struct pvnd_node *pvnd_station_create(struct pvnd_control *owner, const u8 *address) {
  return pvnd_service_new(owner, address, PVND_NODE_STATION, false);
}

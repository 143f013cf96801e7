// Route offload: recognising the two chain shapes whose flows can bypass
// the daemon, choosing per flow, the XDP entries of radio-head flows with
// their counters, the WLAN-driver hand-over of full-MAC flows and the EAPOL
// packet socket that keeps their authenticator in the loop.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "log.h"
#include "netif.h"
#include "packet.h"
#include "text.h"
#include "daemon/catalogue/dot11_records.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/table.h"
#include "daemon/devices/radiotap.h"
#include "daemon/devices/udpip.h"
#include "daemon/nodes/radio.h"
#include "daemon/nodes/route.h"
#include "xdp/kprog.h"
#include "xdp/pvnd_xdp.h"
#include "xdp/xdp_flow.h"

// MAC_ARGS evaluates its argument six times, so pass a plain array or pointer without side
// effects.
#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// pvnd_route_resolve_offload tries these in order and takes the first that fits. Links may be
// written with either end first, since it normalises its own copies. In the full-MAC shape the
// Service node's ports 2 and 3 must lead to the route as well, but pattern ports 2 and 3 mark no
// pair: the pairing joins the Radio side with the Service node's port 1.
const struct pvnd_route_pattern pvnd_route_offload_patterns[2] = {
    {PVND_ROUTE_OFFLOAD_FULLMAC,
     {{PVND_NODE_ROUTE, PVND_NODE_RADIO, 0, 0, {}},
      {PVND_NODE_RADIO, PVND_NODE_SERVICE, 1, 0, {}},
      {PVND_NODE_SERVICE, PVND_NODE_ROUTE, 1, 1, {}},
      {PVND_NODE_SERVICE, PVND_NODE_ROUTE, 2, 2, {}},
      {PVND_NODE_SERVICE, PVND_NODE_ROUTE, 3, 3, {}}},
     5},
    {PVND_ROUTE_OFFLOAD_RADIOHEAD,
     {{PVND_NODE_ROUTE, PVND_NODE_RADIO, 0, 0, {}},
      {PVND_NODE_RADIO, PVND_NODE_TUNNEL, 1, 1, {}},
      {PVND_NODE_TUNNEL, PVND_NODE_ROUTE, 0, 1, {}}},
     3},
};

// Loads the 16-bit EtherType at offset 12 of the Ethernet header. On a match the jump falls
// through to the accepting return, otherwise it skips one instruction to the return of 0, which
// drops the frame.
const struct sock_filter pvnd_route_eapol_filter[PVND_ROUTE_EAPOL_FILTER_LENGTH] = {
    {BPF_LD | BPF_H | BPF_ABS, 0, 0, 12},
    {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, ETH_P_PAE},
    {BPF_RET | BPF_K, 0, 0, 0xffffffff},
    {BPF_RET | BPF_K, 0, 0, 0},
};

namespace {

// Two 6-byte addresses and the 2-byte EtherType.
constexpr u32 ETHER_HEADER = 14;
// 20 bytes of IPv4 header without options and 8 of UDP.
constexpr u16 IPV4_MTU_LESS = 28;  // outer IPv4 and UDP headers
// 40 bytes of IPv6 header without extension headers and 8 of UDP.
constexpr u16 IPV6_MTU_LESS = 48;  // outer IPv6 and UDP headers

// The cast holds because node is the first field of pvnd_route; pass it a route's node and no
// other kind.
struct pvnd_route *route_of(struct pvnd_node *node) { return reinterpret_cast<struct pvnd_route *>(node); }

u16 type_of(const struct pvnd_port_mib &record) { return record.type.get(); }
// Read, modify and write back, so the other bits of the type word survive a flag change.
void set_bits(struct pvnd_port_mib &record, u16 bits) { record.type.set(static_cast<u16>(record.type.get() | bits)); }
// The complement is computed as int and cut back to 16 bits: clearing 0x30 from 0x0070 leaves
// 0x0040.
void clear_bits(struct pvnd_port_mib &record, u16 bits) {
  record.type.set(static_cast<u16>(record.type.get() & ~bits));
}

// The lowest bit of the first octet marks a group address: 01:80:c2:... is one, 02:00:00:... is
// not.
bool is_group(const u8 *mac) { return (mac[0] & 1) != 0; }

// The member node on the far end of route port p, or NULL.
struct pvnd_node *far_member(struct pvnd_route *route, unsigned p, int *member_port = nullptr) {
  // A port linked to the route itself counts as having no member, as does an unlinked one.
  // member_port is written on success alone, so callers must test the result or preset the
  // variable.
  const struct pvnd_route_end &end = route->portmap[0][p];
  if (end.port < 0 || end.member == 0)
    return nullptr;
  if (member_port)
    *member_port = end.port;
  return route->members[end.member];
}

// The first member flow whose node is of the type, or NULL.
struct pvnd_flow *member_flow_of_type(struct pvnd_route_flow *rf, u8 type) {
  // Entry 0 stands for the route itself and is unused, hence the start at 1; a member without a
  // flow is passed over.
  for (u32 m = 1; m < rf->num_members; m++)
    if (rf->member_flows[m] && rf->member_flows[m]->node->mib.type == type)
      return rf->member_flows[m];
  return nullptr;
}

// Sort key of a link as the chain listing orders them: both ends
// normalised so that A <= B.
void normalise(struct pvnd_route_pattern_link &l) {
  // The ports must move with their types: type 13 port 2 linked to type 5 port 0 becomes 5/0 to
  // 13/2.
  if (l.type_b < l.type_a) {
    std::swap(l.type_a, l.type_b);
    std::swap(l.port_a, l.port_b);
  }
}
// A strict order by type and port of end A, then type and port of end B. Equal links compare false
// both ways, which ends the insertion sort's inner loop on them.
bool link_less(const struct pvnd_route_pattern_link &x, const struct pvnd_route_pattern_link &y) {
  if (x.type_a != y.type_a)
    return x.type_a < y.type_a;
  if (x.port_a != y.port_a)
    return x.port_a < y.port_a;
  if (x.type_b != y.type_b)
    return x.type_b < y.type_b;
  return x.port_b < y.port_b;
}

// Add the growth of one port's offload counters since the snapshot to the
// port records of the device behind route port k, of the route and of the
// flow (entering at k), and to those of the paired port (leaving there).
// XDP entry counters are 32 bits that only grow and wrap (a new entry
// starts from a snapshot of zero): their modular difference counts every
// packet and byte once. Counters derived from the driver's station record
// may also move back a little when the daemon's own share grows: a value
// behind its snapshot (by signed difference) adds nothing and keeps the
// snapshot until it passes it.
void fold(struct pvnd_route_flow *rf, unsigned k, u32 packets, u32 input, u32 output, bool monotonic = true) {
  struct pvnd_route *route = route_of(rf->flow.node);
  auto delta = [monotonic](u32 now, u32 &snapshot) {
    // Unsigned subtraction carries over a wrap: a snapshot of 0xfffffff0 and a reading of 0x10
    // give 32. This holds as long as a counter grows by less than 2^32 between two folds.
    u32 d = now - snapshot;
    // With a snapshot of 100, a reading of 97 adds nothing and leaves 100 in place; a later 103
    // then adds 3. Moving the snapshot back to 97 would count three units twice.
    if (!monotonic && static_cast<s32>(d) < 0)
      return 0u;
    snapshot = now;
    return d;
  };
  u32 dp = delta(packets, rf->stat_snapshot_packets[k]);
  u32 di = delta(input, rf->stat_snapshot_input[k]);
  u32 dout = delta(output, rf->stat_snapshot_output[k]);
  if (!(dp | di | dout))
    return;
  // The entering side adds the same amounts to the totals and to the offload share, so the offload
  // fields are a part of packets_in and bytes_in, not an addition to them.
  auto in = [dp, di](struct pvnd_port_mib &r) {
    r.packets_in.set(r.packets_in.get() + dp);
    r.packets_offload.set(r.packets_offload.get() + dp);
    r.bytes_in.set(r.bytes_in.get() + di);
    r.bytes_offload.set(r.bytes_offload.get() + di);
  };
  // The packet count is the one that entered, while the bytes differ because the headers change on
  // the way: 10 packets may enter with 2000 bytes and leave with 1820.
  auto out = [dp, dout](struct pvnd_port_mib &r) {
    r.packets_out.set(r.packets_out.get() + dp);
    r.bytes_out.set(r.bytes_out.get() + dout);
  };
  // A port may have no device; the route's and the flow's own records are still updated then.
  if (struct pvnd_dev *dev = route->node.devices[k])
    in(dev->mib.port);
  in(route->node.mib.ports[k]);
  in(rf->flow.mib.ports[k]);
  // Without a paired port there is nowhere to book the leaving side, and the counts stop at the
  // entering one.
  s8 p = route->port_pair[k];
  if (p < 0)
    return;
  if (struct pvnd_dev *dev = route->node.devices[p])
    out(dev->mib.port);
  out(route->node.mib.ports[p]);
  out(rf->flow.mib.ports[p]);
}

// Needed whenever a fresh map entry replaces an old one. With an old snapshot of 500 and a new
// count of 3, the modular difference in fold would come out as 4294966799 packets.
void reset_snapshot(struct pvnd_route_flow *rf, unsigned k) {
  rf->stat_snapshot_packets[k] = rf->stat_snapshot_input[k] = rf->stat_snapshot_output[k] = 0;
}

// Whether the station of the flow's radio member is associated: the fast
// path carries only what the low MAC would let through, and the low MAC
// lets no data of a station that is not associated up the chain.
// A member of the Radio type that is not the Radio node (a node type of a
// test) has no low MAC to ask.
bool station_associated(struct pvnd_route_flow *rf) {
  // A flow without a Radio member flow counts as not associated, so pvnd_route_offload installs
  // nothing for it.
  struct pvnd_flow *radio = member_flow_of_type(rf, PVND_NODE_RADIO);
  if (!radio)
    return false;
  // The input operation identifies the real Radio node. The test must come before
  // pvnd_radio_flow_of, whose result is meaningful for that node's flows alone.
  if (radio->node->ops.input != pvnd_radio_input)
    return true;
  const struct dot11_lmac_sta &sta = pvnd_radio_flow_of(radio)->sta;
  // Both conditions are needed: a state bit without a BSS does not count as an association.
  return sta.bss && (sta.state & DOT11_LMAC_ASSOCIATED);
}

// Serves the retry after a failed installation as well as the deferred installation after an
// association. The flow is found from the address of the timer embedded in it, so the timer must
// be cancelled before the flow is freed.
void offload_timer_cb(struct timer *timer) {
  auto *rf = reinterpret_cast<struct pvnd_route_flow *>(reinterpret_cast<u8 *>(timer) -
                                                         offsetof(struct pvnd_route_flow, offload_timer));
  pvnd_route_offload(rf);
}

void print_value(const struct xdp_flow *value) {
  if (log_pass(3, MOD_PORTVANED) && log_stream) {
    xdp_flow_print(log_stream, value);
    fflush(log_stream);
  }
}

// Send a frame on the EAPOL socket, retried when a signal interrupts.
ssize_t send_frame(int fd, const void *data, size_t size) {
  // MSG_DONTWAIT keeps a full socket buffer from stalling the daemon: the call then fails and the
  // frame is not queued for later.
  ssize_t n;
  do
    n = send(fd, data, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

// ---- Chain shape ----

void pvnd_route_resolve_offload(struct pvnd_route *route) {
  // Cleared before anything is matched, so that each early return, and a chain that fits no
  // pattern, leaves the route unpaired and without offload.
  for (s8 &pair : route->port_pair)
    pair = -1;
  route->offload = PVND_ROUTE_OFFLOAD_NONE;
  struct pvnd_chain_link chain[5];
  // The return value counts the links of the whole chain, even those beyond the five that fit the
  // array. A total above 5 thus means a chain larger than the largest pattern.
  int total = pvnd_route_get_links(route, chain, 5, true);
  if (total > 5)
    return;
  for (const struct pvnd_route_pattern &pattern : pvnd_route_offload_patterns) {
    struct pvnd_route_pattern_link links[5];
    // The chain listing comes in canonical order, so the pattern's links are turned the same way
    // round before their ends are compared one to one.
    for (u32 i = 0; i < pattern.count; i++) {
      links[i] = pattern.links[i];
      normalise(links[i]);
    }
    for (u32 i = 1; i < pattern.count; i++)
      for (u32 j = i; j > 0 && link_less(links[j], links[j - 1]); j--)
        std::swap(links[j], links[j - 1]);
    int ports[5];
    u32 num_ports = 0;
    bool matched = true;
    for (u32 i = 0; i < pattern.count && matched; i++) {
      const struct pvnd_route_pattern_link &l = links[i];
      const struct pvnd_chain_link *found = nullptr;
      for (int c = 0; c < total && !found; c++) {
        const struct pvnd_chain_link &x = chain[c];
        // Types must agree on both ends, but ports are compared on member ends alone. A chain that
        // links route port 2 to port 0 of the Radio node still matches the pattern's route port 0.
        if (x.node_a.get() == l.type_a && x.node_b.get() == l.type_b &&
            (l.type_a == PVND_NODE_ROUTE || x.port_a == l.port_a) &&
            (l.type_b == PVND_NODE_ROUTE || x.port_b == l.port_b))
          found = &x;
      }
      if (!found) {
        matched = false;
        break;
      }
      // What is kept is the chain's real route port, not the pattern's number. If route port 2
      // leads to the Radio node and route port 0 to the Service node's port 1, the two values kept
      // are 2 and 0.
      if (l.type_a == PVND_NODE_ROUTE && l.port_a <= 1)
        ports[num_ports++] = found->port_a;
      else if (l.type_b == PVND_NODE_ROUTE && l.port_b <= 1)
        ports[num_ports++] = found->port_b;
    }
    if (!matched)
      continue;
    // Both patterns hold one link with route port 0 and one with route port 1, so a full match has
    // filled two entries.
    assert(num_ports >= 2);
    route->offload = static_cast<int>(pattern.mode);
    // The pairing is written both ways, so the order in which the two ports were found does not
    // matter: 2 and 0 give port_pair[2] = 0 and port_pair[0] = 2.
    route->port_pair[ports[0]] = static_cast<s8>(ports[1]);
    route->port_pair[ports[1]] = static_cast<s8>(ports[0]);
    return;
  }
}

// ---- EAPOL socket ----

int pvnd_route_open_eapol(struct pvnd_route *route) {
  u32 ifindex = 0;
  const char *ifname = "";
  for (unsigned p = 0; p < PVND_NODE_PORTS; p++) {
    int q = -1;
    struct pvnd_node *member = far_member(route, p, &q);
    if (!member)
      continue;
    // Port 0 of the Radio member supplies the interface to bind to and the BSSID, which the
    // receive callback uses both as address filter and as lookup key.
    if (member->mib.type == PVND_NODE_RADIO && q == 0) {
      memcpy(route->eapol_bssid, member->mib.bssid, 6);
      ifindex = member->mib.radio_ifindex.get();
      ifname = member->mib.ifname;
    } else if (member->mib.type == PVND_NODE_SERVICE && q == 3) {
      // Set before a socket exists; the failure path below takes it back through
      // pvnd_route_close_eapol.
      route->eapol_port = static_cast<int>(p);
    }
  }
  int fd = -1;
  if (ifindex != 0 && route->eapol_port >= 0) {
    // A packet socket for ETH_P_ALL is also handed the frames that the host sends out of the
    // interface, which is why the receive callback has to test for PACKET_OUTGOING.
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    struct sock_fprog program = {PVND_ROUTE_EAPOL_FILTER_LENGTH, const_cast<struct sock_filter *>(pvnd_route_eapol_filter)};
    struct sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_ifindex = static_cast<int>(ifindex);
    if (fd < 0) {
      log_msg(1, MOD_PORTVANED, "Failed to create EAPOL socket: %s", strerror(errno));
    } else if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) < 0) {
      log_msg(1, MOD_PORTVANED, "Failed to attach EAPOL filter: %s", strerror(errno));
    } else if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
      log_msg(1, MOD_PORTVANED, "Failed to bind EAPOL socket: %s", strerror(errno));
    } else if (sched_add_reader(route->node.owner->sched, fd, pvnd_route_recv_eapol_cb, route) == 0) {
      route->eapol_sockfd = fd;
      log_msg(1, MOD_PORTVANED, "Created EAPOL socket on interface %s", ifname);
      return 0;
    }
  }
  // The descriptor is stored in the route only after the reader was added, so on failure
  // pvnd_route_close_eapol does not know it and it must be closed here.
  if (fd >= 0)
    close(fd);
  pvnd_route_close_eapol(route);
  // pvnd_route_select_offload reads this mode, so flows selected from now on stay with the daemon.
  route->offload = PVND_ROUTE_OFFLOAD_NONE;
  return -1;
}

void pvnd_route_close_eapol(struct pvnd_route *route) {
  if (route->eapol_sockfd >= 0) {
    // The reader goes before the descriptor is closed; otherwise the scheduler would go on
    // watching a number that the next open may reuse. The -1 stored below makes a second call
    // harmless.
    sched_del_reader(route->node.owner->sched, route->eapol_sockfd);
    close(route->eapol_sockfd);
  }
  route->eapol_sockfd = -1;
  route->eapol_port = -1;
}

void pvnd_route_recv_eapol_cb(void *argument, int fd) {
  auto *route = static_cast<struct pvnd_route *>(argument);
  assert(fd == route->eapol_sockfd);
  struct pvnd_control *state = route->node.owner;
  struct packet *packet = packet_alloc(state->packet_pool, 0);
  // Nothing has been read yet, so the frame stays queued on the socket for a later call.
  if (!packet)
    return;
  struct sockaddr_ll from = {};
  socklen_t length = sizeof from;
  ssize_t n;
  // MSG_TRUNC makes n the real length of the frame even when it exceeds the tailroom, so that
  // packet_put can refuse it. Without the flag a cut frame would look complete.
  do
    n = recvfrom(fd, packet->data, packet_tailroom(packet), MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<struct sockaddr *>(&from), &length);
  while (n < 0 && errno == EINTR);
  // A frame longer than the buffer is dropped rather than passed on cut.
  // Only frames that arrive from the radio speak for its stations: what
  // this host sends out of the interface (its own stack, or a bridge
  // flooding a wired host's frame) may carry any station's address. And a
  // station's EAPOL frames go to its BSS or to the PAE group.
  if (n >= static_cast<ssize_t>(ETHER_HEADER) && from.sll_pkttype != PACKET_OUTGOING &&
      packet_put(packet, static_cast<size_t>(n)) == 0) {
    const u8 *frame = packet->data;
    bool to_us = memcmp(frame, route->eapol_bssid, 6) == 0 || memcmp(frame, PVND_ROUTE_PAE_GROUP, 6) == 0;
    // The EtherType is tested again although the socket has a filter: frames that arrived between
    // the creation of the socket and the attaching of the filter are queued unfiltered.
    if (to_us && frame[12] == (ETH_P_PAE >> 8) && frame[13] == (ETH_P_PAE & 0xff) && route->eapol_port >= 0) {
      PVND_TAG(packet)->hdrlen = ETHER_HEADER;
      // The source address at offset 6 is the station. The lookup may yield another flow of the
      // same chain, so the one that belongs to this route is searched from there, and its node is
      // checked before the frame goes out at the EAPOL port.
      struct pvnd_flow *flow = pvnd_table_find_bss_flow(state->table, route->eapol_bssid, frame + 6);
      struct pvnd_flow *rflow = flow ? pvnd_flow_chain_find(flow, pvnd_node_index(&route->node)) : nullptr;
      if (rflow && rflow->node == &route->node)
        (void)pvnd_flow_output(rflow, static_cast<unsigned>(route->eapol_port), packet);
    }
  }
  // Reached on each path after the allocation, whether the frame was delivered or dropped.
  packet_free(packet);
}

int pvnd_route_offload_input(struct pvnd_route_flow *rf, unsigned port, struct packet *packet) {
  struct pvnd_route *route = route_of(rf->flow.node);
  // Tested ahead of the encapsulation below, which would otherwise refuse the frame if this port
  // carried Ethernet.
  if (static_cast<int>(port) == route->eapol_port) {
    // send_frame takes one contiguous buffer, so a packet in several fragments cannot be passed to
    // it.
    if (packet->fragcount > 1) {
      log_msg(1, MOD_PORTVANED, "Dropping fragmented EAPOL packet %u bytes", static_cast<unsigned>(packet->length));
      return -1;
    }
    if (route->eapol_sockfd < 0)
      return -1;
    return send_frame(route->eapol_sockfd, packet->data, packet->length) < 0 ? -1 : 0;
  }
  // The kernel bridge carries the station's own traffic.
  if (pvnd_port_encap(rf->flow.mib.ports[port]) >= PVND_ENCAP_ETHERNET)
    return -1;
  return 1;
}

// ---- Selection ----

int pvnd_route_select_offload(struct pvnd_route_flow *rf) {
  struct pvnd_route *route = route_of(rf->flow.node);
  struct pvnd_flow *flow = &rf->flow;
  int result = PVND_ROUTE_OFFLOAD_NONE;
  if (route->offload == PVND_ROUTE_OFFLOAD_FULLMAC) {
    // Each paired port must carry the full-MAC flag; one without it ends the search and keeps the
    // flow in the daemon.
    bool passed = true;
    struct pvnd_dev *ether = nullptr;
    for (unsigned p = 0; p < PVND_NODE_PORTS; p++) {
      if (route->port_pair[p] < 0)
        continue;
      const struct pvnd_port_mib &record = route->node.mib.ports[p];
      if (!(type_of(record) & PVND_ROUTE_PORT_FULLMAC)) {
        passed = false;
        break;
      }
      if (pvnd_port_encap(record) == PVND_ENCAP_ETHERNET)
        ether = route->node.devices[p];
    }
    if (passed && ether) {
      struct pvnd_flow *radio = member_flow_of_type(rf, PVND_NODE_RADIO);
      assert(radio && "radio");
      struct pvnd_node *node = radio->node;
      // The kernel can carry the traffic alone only if the radio interface and the far end of the
      // Ethernet device's veth pair sit in the same bridge. With the radio under master 7, a peer
      // under 7 passes; a peer under 9 or without a master does not.
      int master = netif_get_master(node->mib.radio_ifindex.get());
      int peer = netif_is_veth(ether->mib.ifindex.get());
      if (!(master > 0 && peer > 0 && netif_get_master(static_cast<u32>(peer)) == master)) {
        log_msg(1, MOD_PORTVANED,
                "Disabling full-MAC offload for flow " PVND_FID_FMT " since interfaces %s and %s are not bridged",
                PVND_FID_ARGS(flow->mib.fid), node->mib.ifname, ether->mib.name);
        passed = false;
      }
    }
    if (passed)
      result = PVND_ROUTE_OFFLOAD_FULLMAC;
  } else if (route->offload == PVND_ROUTE_OFFLOAD_RADIOHEAD && !is_group(flow->mib.pvnClientMAC)) {
    // Assumed at first and withdrawn by a paired port that lacks the XDP flag. Flows with a group
    // address as client do not get here and stay with the daemon.
    result = PVND_ROUTE_OFFLOAD_RADIOHEAD;
    for (unsigned p = 0; p < PVND_NODE_PORTS; p++)
      if (route->port_pair[p] >= 0 && !(type_of(route->node.mib.ports[p]) & PVND_ROUTE_PORT_XDP))
        result = PVND_ROUTE_OFFLOAD_NONE;
  }
  if (result != PVND_ROUTE_OFFLOAD_NONE)
    log_msg(1, MOD_PORTVANED, "Selecting %s offload for flow " PVND_FID_FMT,
            result == PVND_ROUTE_OFFLOAD_FULLMAC ? "full-MAC" : "radio head", PVND_FID_ARGS(flow->mib.fid));
  // This records the choice and installs nothing; pvnd_route_offload acts on it, and
  // pvnd_route_poll_offload uses it to pick the source of the counters.
  rf->offload = result;
  return result;
}

// ---- Installation ----

void pvnd_route_get_xdp_params(struct pvnd_route_flow *rf, unsigned port, u8 *key, u8 *mac, int *fd) {
  // The two directions mirror each other. From the radio the key is BSSID and client, and the
  // address written is bytes 6 to 11 of the flow id; from the tunnel the key is those bytes and
  // the BSSID, and the address written is the client's. The port needs a radiotap or IP device:
  // without one the encapsulation is NONE and the assertion fails.
  struct pvnd_route *route = route_of(rf->flow.node);
  struct pvnd_flow *flow = &rf->flow;
  struct pvnd_dev *dev = route->node.devices[port];
  *fd = -1;
  u8 encap = dev ? pvnd_dev_encap(dev) : static_cast<u8>(PVND_ENCAP_NONE);
  if (encap == PVND_ENCAP_RADIOTAP) {
    memcpy(key, flow->mib.bssid, 6);
    memcpy(key + 6, flow->mib.pvnClientMAC, 6);
    if (mac)
      memcpy(mac, flow->mib.fid.bytes + 6, 6);
    *fd = pvnd_radiotap_of(dev)->xdp_map_fd;
  } else {
    assert(encap == PVND_ENCAP_IP);
    memcpy(key, flow->mib.fid.bytes + 6, 6);
    memcpy(key + 6, flow->mib.bssid, 6);
    if (mac)
      memcpy(mac, flow->mib.pvnClientMAC, 6);
    *fd = pvnd_udpip_of(dev)->xdp_map_fd;
  }
}

int pvnd_route_install_xdp(struct pvnd_route_flow *rf) {
  struct pvnd_route *route = route_of(rf->flow.node);
  struct pvnd_flow *flow = &rf->flow;
  struct pvnd_dev *radio = nullptr, *tunnel = nullptr;
  // Finds the two ends of the fast path among the route ports flagged for XDP. An IP device counts
  // as the tunnel end only if a Tunnel member is linked behind its port.
  for (unsigned p = 0; p < PVND_NODE_PORTS; p++) {
    struct pvnd_dev *dev = route->node.devices[p];
    if (!dev || !(type_of(route->node.mib.ports[p]) & PVND_ROUTE_PORT_XDP))
      continue;
    struct pvnd_node *member = far_member(route, p);
    if (pvnd_dev_encap(dev) == PVND_ENCAP_RADIOTAP)
      radio = dev;
    else if (pvnd_dev_encap(dev) == PVND_ENCAP_IP && member && member->mib.type == PVND_NODE_TUNNEL)
      tunnel = dev;
  }
  u16 peer_port = flow->mib.tunnel_sport.get();
  // Port 0 means that the peer's UDP port is not known, so no outer header can be built. The -1
  // makes pvnd_route_offload try again later.
  if (!radio || !tunnel || peer_port == 0)
    return -1;

  const union pvnd_sockaddr &inet = route->node.mib.inet;
  const union pvnd_sockaddr &peer = route->node.mib.peer;
  u8 next_hop[6];
  bool ipv4 = inet.sa.sa_family == AF_INET;
  if (ipv4 || inet.sa.sa_family == AF_INET6) {
    // The entry holds a ready Ethernet header, so the next hop's hardware address must be resolved
    // now. A failed lookup is left to the retry timer.
    int resolved = ipv4 ? pvnd_udpip_neigh_ip(tunnel, &peer.sin.sin_addr, next_hop)
                        : pvnd_udpip_neigh_ip6(tunnel, &peer.sin6.sin6_addr, next_hop);
    if (resolved < 0) {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(ipv4 ? AF_INET : AF_INET6, ipv4 ? static_cast<const void *>(&peer.sin.sin_addr) : &peer.sin6.sin6_addr,
                text, sizeof text);
      log_msg(2, MOD_PORTVANED, "Failed to resolve Ethernet host for %s", text);
      return -1;
    }
  } else {
    char text[128];
    log_msg(1, MOD_PORTVANED, "Failed to determine local address for %s",
            sockaddr_format(&peer.sa, 0, text, sizeof text));
    return -1;
  }
  u16 local_port = ntohs(inet.sin.sin_port);  // at the same place in both families
  u16 mtu = tunnel->mib.port.mtu.get();
  u16 less = ipv4 ? IPV4_MTU_LESS : IPV6_MTU_LESS;
  // A device MTU of 1500 leaves 1472 over IPv4 and 1452 over IPv6. An MTU no larger than the
  // headers gives 0 instead of wrapping to a huge value.
  mtu = mtu > less ? static_cast<u16>(mtu - less) : 0;
  const void *local_addr = ipv4 ? static_cast<const void *>(&inet.sin.sin_addr) : &inet.sin6.sin6_addr;
  const void *peer_addr = ipv4 ? static_cast<const void *>(&peer.sin.sin_addr) : &peer.sin6.sin6_addr;
  size_t addr_size = ipv4 ? 4 : 16;

  for (unsigned i = 0; i < PVND_NODE_PORTS; i++) {
    struct pvnd_port_mib &fport = flow->mib.ports[i];
    // A port whose flow record already has the XDP flag keeps its entry and counters, so a retry
    // after a partial failure adds just the missing direction.
    if (!(type_of(route->node.mib.ports[i]) & PVND_ROUTE_PORT_XDP) || (type_of(fport) & PVND_ROUTE_PORT_XDP))
      continue;
    struct pvnd_dev *ingress = route->node.devices[i];
    if (ingress != radio && ingress != tunnel)
      continue;
    bool up = ingress == radio;
    struct pvnd_dev *egress = up ? tunnel : radio;
    u8 key[XDP_FLOW_KEY_SIZE];
    // Zeroed so that the counters start at 0 and the address bytes that IPv4 leaves unused are
    // defined.
    struct xdp_flow value = {};
    int fd;
    pvnd_route_get_xdp_params(rf, i, key, value.mac, &fd);
    int device = pvnd_xdp_lookup_port(egress->mib.ifindex.get());
    if (device < 0) {
      log_msg(1, MOD_PORTVANED, "Failed to resolve XDP device %s: %s", egress->mib.name, strerror(errno));
      return -1;
    }
    // Towards the tunnel the header describes what this host sends; in the other direction source
    // and destination are swapped in the addresses and ports alike, giving the header as it
    // arrives from the peer.
    memcpy(value.shost, up ? tunnel->mib.hwaddr : next_hop, 6);
    memcpy(value.dhost, up ? next_hop : tunnel->mib.hwaddr, 6);
    value.type = htons(ipv4 ? 0x0800 : 0x86dd);
    value.sport = htons(up ? local_port : peer_port);
    value.dport = htons(up ? peer_port : local_port);
    value.mtu = mtu;
    value.device = static_cast<u16>(device);
    memcpy(value.saddr, up ? local_addr : peer_addr, addr_size);
    memcpy(value.daddr, up ? peer_addr : local_addr, addr_size);
    bool fragment = ipv4 && (type_of(route->node.mib.ports[i]) & PVND_ROUTE_PORT_XDP_FRAG);
    if (fragment)
      value.options |= XDP_FLOW_FRAGMENT;
    if (flow->mib.flags.get() & PVND_FLOW_RESEQUENCE)
      value.options |= XDP_FLOW_SEQUENCE;
    log_msg(3, MOD_PORTVANED,
            "Installing XDP entry for flow " PVND_FID_FMT " with key " MAC_FMT " on device %s",
            PVND_FID_ARGS(flow->mib.fid), MAC_ARGS(flow->mib.pvnClientMAC), ingress->mib.name);
    print_value(&value);
    // On failure a direction installed earlier in this loop stays in place with its flag set.
    if (xdp_map_update(fd, key, &value) < 0) {
      log_msg(1, MOD_PORTVANED, "Failed to install XDP flow: %s", strerror(errno));
      return -1;
    }
    // The new entry counts from zero.
    reset_snapshot(rf, i);
    // Set only once the map holds the entry, because polling and removal take this flag as the
    // sign that there is one to read or delete.
    set_bits(fport, PVND_ROUTE_PORT_XDP);
    if (fragment)
      set_bits(fport, PVND_ROUTE_PORT_XDP_FRAG);
    else
      clear_bits(fport, PVND_ROUTE_PORT_XDP_FRAG);
  }
  return 0;
}

void pvnd_route_offload(struct pvnd_route_flow *rf) {
  struct pvnd_route *route = route_of(rf->flow.node);
  struct pvnd_flow *flow = &rf->flow;
  if (rf->offload == PVND_ROUTE_OFFLOAD_FULLMAC) {
    static const struct xdp_flow drop = {};
    for (unsigned i = 0; i < PVND_NODE_PORTS; i++) {
      if (!(type_of(route->node.mib.ports[i]) & PVND_ROUTE_PORT_FULLMAC))
        continue;
      u8 encap = pvnd_port_encap(flow->mib.ports[i]);
      if (encap == PVND_ENCAP_RADIOTAP) {
        u8 key[XDP_FLOW_KEY_SIZE];
        int fd;
        // Without a device there is no map to write to. The port stays unflagged, so it is neither
        // polled nor cleaned up.
        if (!route->node.devices[i])
          continue;
        pvnd_route_get_xdp_params(rf, i, key, nullptr, &fd);
        // Without the entry the radio's frames of the station would still
        // reach the daemon: the flow stays here.
        if (xdp_map_update(fd, key, &drop) < 0) {
          log_msg(1, MOD_PORTVANED, "Failed to install XDP flow: %s", strerror(errno));
          // Takes back the ports flagged so far, which it finds by their flags; the mode is then
          // dropped so that polling does not treat the flow as offloaded.
          pvnd_route_uninstall_xdp(rf);
          rf->offload = PVND_ROUTE_OFFLOAD_NONE;
          return;
        }
        set_bits(flow->mib.ports[i], PVND_ROUTE_PORT_FULLMAC);
      } else if (encap == PVND_ENCAP_ETHERNET) {
        // The Ethernet side needs no map entry; the flag alone makes pvnd_route_poll_offload fold
        // its counters.
        set_bits(flow->mib.ports[i], PVND_ROUTE_PORT_FULLMAC);
      }
    }
    log_msg(2, MOD_PORTVANED, "Flow " PVND_FID_FMT " offloaded to %s", PVND_FID_ARGS(flow->mib.fid), "WLAN driver");
  } else if (rf->offload == PVND_ROUTE_OFFLOAD_RADIOHEAD) {
    // Until the station is associated its frames are the daemon's; its
    // association calls again (pvnd_route_station_changed).
    if (!station_associated(rf))
      return;
    if (pvnd_route_install_xdp(rf) == 0) {
      log_msg(2, MOD_PORTVANED, "Flow " PVND_FID_FMT " offloaded to %s", PVND_FID_ARGS(flow->mib.fid),
              "XDP fast-path");
    } else if (!timer_ispending(&rf->offload_timer)) {
      // The pending check keeps the timer from being queued twice. Retries end when the
      // installation succeeds, when the station is found not associated, or when
      // pvnd_route_uninstall_xdp cancels the timer.
      sched_add_timer(route->node.owner->sched, &rf->offload_timer, PVND_ROUTE_OFFLOAD_RETRY, offload_timer_cb);
    }
  }
}

void pvnd_route_uninstall_xdp(struct pvnd_route_flow *rf) {
  struct pvnd_route *route = route_of(rf->flow.node);
  struct pvnd_flow *flow = &rf->flow;
  // Done first, since a retry that fired later would install the entries again.
  if (timer_ispending(&rf->offload_timer))
    sched_cancel(route->node.owner->sched, &rf->offload_timer);
  // Goes by the flags on the flow's ports and not by rf->offload, so it also cleans up after the
  // mode has changed. Call it while the devices are still attached: without a device the map
  // cannot be reached and the entry's last counts are not folded.
  for (unsigned i = 0; i < PVND_NODE_PORTS; i++) {
    struct pvnd_port_mib &fport = flow->mib.ports[i];
    u8 key[XDP_FLOW_KEY_SIZE];
    int fd;
    if (type_of(fport) & PVND_ROUTE_PORT_FULLMAC) {
      if (pvnd_port_encap(fport) == PVND_ENCAP_RADIOTAP && route->node.devices[i]) {
        pvnd_route_get_xdp_params(rf, i, key, nullptr, &fd);
        (void)xdp_map_delete(fd, key, nullptr);
      }
      clear_bits(fport, PVND_ROUTE_PORT_FULLMAC);
    }
    if (type_of(fport) & PVND_ROUTE_PORT_XDP) {
      // Cleared even if the deletion below fails; a flag left behind would make
      // pvnd_route_install_xdp skip this port.
      clear_bits(fport, PVND_ROUTE_PORT_XDP | PVND_ROUTE_PORT_XDP_FRAG);
      if (!route->node.devices[i])
        continue;
      struct xdp_flow old = {};
      pvnd_route_get_xdp_params(rf, i, key, nullptr, &fd);
      if (xdp_map_delete(fd, key, &old) < 0)
        continue;
      log_msg(3, MOD_PORTVANED, "Uninstalling XDP entry for flow " PVND_FID_FMT " with key " MAC_FMT,
              PVND_FID_ARGS(flow->mib.fid), MAC_ARGS(flow->mib.pvnClientMAC));
      print_value(&old);
      // What the entry forwarded since the last poll is counted still.
      fold(rf, i, old.packets, old.input, old.output);
    }
  }
}

// ---- Counters ----

void pvnd_route_poll_offload(struct pvnd_route_flow *rf) {
  struct pvnd_route *route = route_of(rf->flow.node);
  struct pvnd_flow *flow = &rf->flow;
  u32 packets[PVND_NODE_PORTS], input[PVND_NODE_PORTS], output[PVND_NODE_PORTS];
  // Starting from the snapshots gives a port that is not read below a difference of zero in fold.
  for (unsigned k = 0; k < PVND_NODE_PORTS; k++) {
    packets[k] = rf->stat_snapshot_packets[k];
    input[k] = rf->stat_snapshot_input[k];
    output[k] = rf->stat_snapshot_output[k];
  }
  if (rf->offload == PVND_ROUTE_OFFLOAD_RADIOHEAD) {
    for (unsigned i = 0; i < PVND_NODE_PORTS; i++) {
      if (!(type_of(flow->mib.ports[i]) & PVND_ROUTE_PORT_XDP) || !route->node.devices[i])
        continue;
      u8 key[XDP_FLOW_KEY_SIZE];
      int fd;
      struct xdp_flow value;
      pvnd_route_get_xdp_params(rf, i, key, nullptr, &fd);
      // Returns before anything is folded. The snapshots stay as they were, so the next successful
      // poll picks up the whole growth.
      if (xdp_map_lookup(fd, key, &value) < 0)
        return;
      packets[i] = value.packets;
      input[i] = value.input;
      output[i] = value.output;
    }
  } else if (rf->offload == PVND_ROUTE_OFFLOAD_FULLMAC) {
    struct pvnd_flow *radio = member_flow_of_type(rf, PVND_NODE_RADIO);
    if (!radio)
      return;
    const struct pvnd_node_ops *ctl = radio->node->ops.ctl;
    if (!ctl || !ctl->get_lsta) {
      errno = EOPNOTSUPP;
      return;
    }
    struct dot11_lsta_mib lsta;
    if (ctl->get_lsta(radio, &lsta) < 0)
      return;
    // i becomes the route port on the radio side and j its partner; the driver's received frames
    // enter at i and its transmitted ones at j.
    int i = -1;
    for (unsigned p = 0; p < PVND_NODE_PORTS && i < 0; p++)
      if (route->node.devices[p] && pvnd_dev_encap(route->node.devices[p]) == PVND_ENCAP_RADIOTAP)
        i = static_cast<int>(p);
    if (i < 0 || route->port_pair[i] < 0)
      return;
    int j = route->port_pair[i];
    // The per-frame header difference between the two sides.
    s64 d = static_cast<s64>(flow->mib.ports[i].mtu.get()) - flow->mib.ports[j].mtu.get();
    // What the daemon's own Radio flow has already counted is subtracted from the driver's totals,
    // or those frames would be counted twice.
    const struct pvnd_port_mib &seen = radio->mib.ports[0];
    s64 rx_frags = lsta.rx_frames.get(), tx_frags = lsta.tx_frames.get();
    // Both octet totals get 8 per frame before the comparison: 2 frames with 3000 octets count as
    // 3016.
    s64 rx = static_cast<s64>(lsta.rx_octets.get()) + 8 * rx_frags;
    s64 tx = static_cast<s64>(lsta.tx_octets.get()) + 8 * tx_frags;
    // Yields 0 where the daemon's share is ahead of the driver's total. Larger results keep their
    // low 32 bits, which fold's modular difference expects.
    auto sub0 = [](s64 a, s64 b) { return a > b ? static_cast<u32>(a - b) : 0u; };
    packets[i] = sub0(rx_frags, seen.packets_in.get());
    input[i] = sub0(rx, static_cast<s64>(seen.bytes_in.get()));
    // The driver knows only the radio side's size, so the other side is derived from the MTU
    // difference: with d = 18, 10 packets of 2000 bytes in total leave as 1820. A negative d makes
    // them larger instead.
    output[i] = sub0(input[i], d * packets[i]);
    packets[j] = sub0(tx_frags, seen.packets_out.get());
    output[j] = sub0(tx, static_cast<s64>(seen.bytes_out.get()));
    // Here the radio side is the leaving one, so the entering size is the derived value.
    input[j] = sub0(output[j], d * packets[j]);
  }
  for (unsigned k = 0; k < PVND_NODE_PORTS; k++)
    if (type_of(flow->mib.ports[k]) & (PVND_ROUTE_PORT_FULLMAC | PVND_ROUTE_PORT_XDP))
      fold(rf, k, packets[k], input[k], output[k], rf->offload == PVND_ROUTE_OFFLOAD_RADIOHEAD);
}

// ---- Station state ----

void pvnd_route_station_changed(struct pvnd_flow *member, bool associated) {
  struct pvnd_flow *head = member->head;
  // The destroy operation identifies a route's flow at the head of the chain; the cast below
  // relies on that and on flow being the first field of pvnd_route_flow.
  if (!head || head == member || head->node->ops.destroy != pvnd_route_destroy)
    return;
  auto *rf = reinterpret_cast<struct pvnd_route_flow *>(head);
  if (rf->offload != PVND_ROUTE_OFFLOAD_RADIOHEAD)
    return;
  struct sched *sched = head->node->owner->sched;
  if (!associated) {
    // Every frame of a station that is not associated goes to the daemon,
    // which answers a data frame with a Deauthentication.
    pvnd_route_uninstall_xdp(rf);
    return;
  }
  // The low MAC counts the station as associated once this call returns:
  // the entries follow at the end of the pass.
  if (timer_ispending(&rf->offload_timer))
    sched_cancel(sched, &rf->offload_timer);
  sched_add_yield(sched, &rf->offload_timer, offload_timer_cb);
}

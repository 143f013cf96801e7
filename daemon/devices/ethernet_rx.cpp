// The Ethernet device's receive chain: learn the source address, move the
// frame to the process that owns the flows of its destination (or copy it
// to all of them), remove the 802.1Q tag, find the flow by destination MAC,
// ARP target, IPv6 or IPv4 address (or DHCP client hardware address) and
// VLAN, answer ARP requests and neighbour solicitations for clients in
// proxy mode, and copy group-addressed frames to every flow that wants
// them. Every length is checked against the head fragment before a field
// behind it is read.

#include <netinet/ip6.h>

#include <cassert>
#include <cstring>

#include "clock.h"
#include "inet.h"
#include "log.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/ethernet.h"
#include "fabric/fabric.h"
#include "fabric/fdb.h"
#include "fabric/mdb.h"
#include "filter/ipfw_match.h"

namespace {

constexpr u32 ETHER_HEADER = 14;
constexpr u32 VLAN_HEADER = 4;
constexpr u16 ETHER_TYPE_IPV4 = 0x0800;
constexpr u16 ETHER_TYPE_ARP = 0x0806;
constexpr u16 ETHER_TYPE_VLAN = 0x8100;
constexpr u16 ETHER_TYPE_IPV6 = 0x86dd;

// Shortest frames of each kind that the chain reads into.
constexpr u32 ARP_FRAME = 42;
constexpr u32 IPV4_FRAME = 34;
constexpr u32 IPV6_FRAME = 54;
constexpr u32 ICMP6_ND = 24;  // type, code, checksum, flags and the target address

// DHCP: the BOOTP fixed part up to the client hardware address and in all,
// with the magic cookie.
constexpr u32 BOOTP_CHADDR = 28;
constexpr u32 BOOTP_FIXED = 240;

constexpr u8 BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

inline bool is_group(const u8 *mac) { return (mac[0] & 0x01) != 0; }

inline u16 packet_vlan(const struct packet *packet) { return static_cast<u16>(packet->flags >> PVND_ETHER_VLAN_SHIFT); }

inline u16 nd_mode(const struct pvnd_flow *flow) {
  return static_cast<u16>((flow->mib.flags.get() & PVND_ETHER_ND_MODE_MASK) >> PVND_ETHER_ND_MODE_SHIFT);
}

// Whether a frame with the carried value may reach the flow: every flow
// takes frames from the wire; mode 0 also those of mode-0 flows, mode 1
// those of its own segment.
bool segment_passes(const struct pvnd_flow *flow, u32 carried) {
  if (carried == PVND_ETHER_FROM_WIRE)
    return true;
  switch ((flow->mib.flags.get() & PVND_ETHER_SEGMENT_MASK) >> PVND_ETHER_SEGMENT_SHIFT) {
    case 0:
      return carried == PVND_ETHER_FROM_FLOW;
    case 1:
      return carried == flow->mib.value.get();
    default:
      return false;
  }
}

// A frame shorter than an Ethernet (or 802.1Q) header: counted and logged
// with the short-frame message whatever the configured level, but limited,
// since any neighbour on the wire can send them at line rate: the first
// few, then one a second with the count of those left out.
void short_frame(struct pvnd_dev *dev, const struct packet *packet, bool vlan) {
  struct pvnd_ether *edev = pvnd_ether_of(dev);
  edev->short_frames++;
  dev->mib.port.packets_dropped.add(1);
  const unsigned length = static_cast<unsigned>(packet->length);
  if (vlan)
    userver_log_limited(&edev->log_short, MOD_PORTVANED, "%s: Discarding short Ethernet VLAN frame %u bytes",
                        dev->mib.name, length);
  else
    userver_log_limited(&edev->log_short, MOD_PORTVANED, "%s: Discarding short Ethernet frame %u bytes",
                        dev->mib.name, length);
}

// A frame too short or malformed for the lookup of its type (an IPv4
// header length past the frame, an IPv6 extension header cut short): an
// ordinary frame from the wire, counted without a line.
void unresolved_frame(struct pvnd_dev *dev) {
  pvnd_ether_of(dev)->unresolved++;
  dev->mib.port.packets_dropped.add(1);
}

// The node input step for the port of the flow's node that is attached to
// the device; nothing when the node has none there.
void deliver(struct pvnd_dev *dev, struct pvnd_flow *flow, struct packet *packet) {
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
    if (flow->node->devices[p] == dev) {
      pvnd_flow_input(flow, p, packet);
      return;
    }
  }
}

// A copy of the frame for one of several flows, its destination rewritten
// to a unicast client MAC; a failed copy skips the flow.
void deliver_copy(struct pvnd_dev *dev, struct pvnd_flow *flow, const struct packet *packet) {
  struct packet *copy = packet_copy(packet);
  if (!copy)
    return;
  copy->flags = packet->flags;
  copy->dscp = packet->dscp;
  memcpy(copy->control, packet->control, sizeof copy->control);
  if (!is_group(flow->mib.pvnClientMAC) && packet_headsize(copy) >= 6)
    memcpy(copy->data, flow->mib.pvnClientMAC, 6);
  deliver(dev, flow, copy);
  packet_free(copy);
}

// Remove the 802.1Q tag of a frame whose head fragment holds it.
void vlan_decap(struct packet *frame) {
  assert((size_t)(VLAN_HEADER) <= packet_headsize(frame));
  memmove(frame->data + VLAN_HEADER, frame->data, 12);
  packet_pull(frame, VLAN_HEADER);
}

// What resolving found.
struct resolved {
  struct pvnd_flow *flow;
  u8 kind;
  u32 icmp6;  // offset of the ICMPv6 header of a neighbour-discovery frame
};

// Step 3, the lookup: the flow and the kind of the frame; -1 for a frame
// too short for its type (unhandled).
int resolve(struct pvnd_dev *dev, struct packet *packet, struct resolved *out) {
  struct pvnd_table *table = dev->owner->table;
  const u32 ifindex = dev->mib.ifindex.get();
  const u16 vlan = packet_vlan(packet);
  const u8 *h = packet->data;
  const u32 size = packet_headsize(packet);
  out->flow = nullptr;
  out->kind = PVND_ETHER_PLAIN;
  out->icmp6 = 0;
  if (!is_group(h)) {
    out->flow = pvnd_table_find_client_flow(table, h);
    if (out->flow)
      return 0;
  }
  switch (inet_load16(h + 12)) {
    case ETHER_TYPE_ARP:
      if (size < ARP_FRAME)
        return -1;
      if (inet_load16(h + 14) == 1 && inet_load16(h + 16) == ETHER_TYPE_IPV4 && h[18] == 6 && h[19] == 4) {
        out->kind = PVND_ETHER_ARP;
        out->flow = pvnd_table_find_inet_flow(table, ifindex, vlan, h + 38);
      }
      return 0;

    case ETHER_TYPE_IPV6: {
      if (size < IPV6_FRAME)
        return -1;
      const u8 *ip = h + ETHER_HEADER;
      u32 offset;
      u8 next;
      u16 fragword;
      if (ipfw_ip6_exthdr_skip(ip, size - ETHER_HEADER, &offset, &next, &fragword, nullptr) < 0)
        return -1;
      const u8 *address = ip + 24;
      if (ip[24] == 0xff) {
        // Unfragmented: no fragment header, or one of an atomic fragment.
        const bool whole = (fragword & 0xfff9) == 0;
        out->kind = PVND_ETHER_IP6_GROUP;
        if (whole && next == IPFW_PROTO_ICMPV6 && size - ETHER_HEADER - offset >= ICMP6_ND &&
            (ip[offset] == 135 || ip[offset] == 136)) {
          out->kind = PVND_ETHER_ND;
          out->icmp6 = ETHER_HEADER + offset;
          address = ip + offset + 8;
        }
      }
      out->flow = pvnd_table_find_inet6_flow(table, ifindex, vlan, address);
      return 0;
    }

    case ETHER_TYPE_IPV4: {
      if (size < IPV4_FRAME)
        return -1;
      const u8 *ip = h + ETHER_HEADER;
      const u32 ihl = (ip[0] & 0x0f) * 4u;
      if (ihl < 20 || ETHER_HEADER + ihl > size)
        return -1;
      const u8 *dst = ip + 16;
      if (memcmp(dst, BROADCAST, 4) == 0) {
        // A DHCP reply: UDP from 67 to 68, op 2, its client hardware address
        // inside the frame behind however long an IP header.
        const u32 udp = ETHER_HEADER + ihl;
        const u32 bootp = udp + 8;
        if ((inet_load16(ip + 6) & 0x3fff) == 0 && ip[9] == IPFW_PROTO_UDP && size >= bootp + BOOTP_FIXED &&
            inet_load16(h + udp) == 67 && inet_load16(h + udp + 2) == 68 && h[bootp] == 2) {
          out->kind = PVND_ETHER_DHCP;
          out->flow = pvnd_table_find_client_flow(table, h + bootp + BOOTP_CHADDR);
          if (out->flow)
            return 0;
        }
      } else if (is_group(h) && ip[9] == IPFW_PROTO_ICMP) {
        out->kind = PVND_ETHER_ICMP_GROUP;
      }
      out->flow = pvnd_table_find_inet_flow(table, ifindex, vlan, dst);
      return 0;
    }

    default:
      return 0;
  }
}

// Turn an ARP request into the client's reply in place.
void proxy_arp(struct packet *packet, const u8 *client) {
  u8 *h = packet->data;
  assert(inet_load16(h + 12) == ETHER_TYPE_ARP);
  assert(packet_headsize(packet) >= ETHER_HEADER + 28);
  u8 *arp = h + ETHER_HEADER;
  u8 requester[6], sender_ip[4];
  memcpy(requester, arp + 8, 6);
  memcpy(sender_ip, arp + 14, 4);
  inet_store16(arp + 6, 2);
  memcpy(arp + 18, requester, 6);
  memcpy(arp + 8, client, 6);
  memcpy(arp + 14, arp + 24, 4);
  memcpy(arp + 24, sender_ip, 4);
  memcpy(h, h + 6, 6);
  memcpy(h + 6, client, 6);
}

// Turn a neighbour solicitation into the client's advertisement in place:
// to the solicitor, or to all nodes for duplicate address detection.
void proxy_nd(struct packet *packet, u32 icmp6, const u8 *client) {
  if (packet->fragcount > 1)
    packet_cut(packet, packet_headsize(packet));
  u8 *h = packet->data;
  u8 *ip = h + ETHER_HEADER;
  u8 target[16];
  memcpy(target, h + icmp6 + 8, 16);
  static constexpr u8 unspecified[16] = {};
  static constexpr u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool dad = memcmp(ip + 8, unspecified, 16) == 0;
  memcpy(ip + 24, dad ? all_nodes : ip + 8, 16);
  memcpy(ip + 8, target, 16);
  ip[6] = IPFW_PROTO_ICMPV6;

  // With room for it, the target link-layer address option goes along.
  const u32 base = ETHER_HEADER + 40;
  u32 plen = 32;
  if (base + plen > packet->length && base + plen - packet->length > packet_tailroom(packet))
    plen = 24;
  if (base + plen > packet->length)
    packet_put(packet, base + plen - packet->length);
  assert((size_t)(plen) <= packet_tailsize(packet) - base);
  packet_cut(packet, base + plen);
  u8 *icmp = ip + 40;
  memset(icmp, 0, plen);
  icmp[0] = 136;
  icmp[4] = static_cast<u8>(0x20 | (dad ? 0 : 0x40));
  memcpy(icmp + 8, target, 16);
  if (plen == 32) {
    icmp[24] = 2;
    icmp[25] = 1;
    memcpy(icmp + 26, client, 6);
  }
  inet_store16(ip + 4, static_cast<u16>(plen));
  u32 pseudo = inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(ip), IPFW_PROTO_ICMPV6, plen);
  inet_store16(icmp + 2, static_cast<u16>(~inet_csum(pseudo, icmp, plen)));
  memcpy(h, h + 6, 6);
  memcpy(h + 6, client, 6);
}

// Step 4: the flows of the frame's classes each get a copy; the frame
// itself stays unhandled (-1).
int distribute(struct pvnd_dev *dev, struct packet *packet, u8 kind, u32 carried) {
  struct pvnd_ether *edev = pvnd_ether_of(dev);
  struct pvnd_table *table = dev->owner->table;
  const u32 ifindex = dev->mib.ifindex.get();
  const u16 vlan = packet_vlan(packet);
  const u8 *h = packet->data;
  const u32 size = packet_headsize(packet);
  if (!is_group(h)) {
    if (carried == PVND_ETHER_FROM_WIRE)
      pvnd_ctl_notify_divert(dev->owner, dev, packet);
    return -1;
  }
  const u16 type = inet_load16(h + 12);
  bool multicast = false;
  u8 classes[3];
  u32 nclasses = 0;
  bool local = false;
  if (type == ETHER_TYPE_IPV4 && h[0] == 0x01 && h[1] == 0x00 && h[2] == 0x5e && !(h[3] & 0x80)) {
    if (size < IPV4_FRAME) {
      unresolved_frame(dev);
      return -1;
    }
    const u8 *dst = h + ETHER_HEADER + 16;
    if ((dst[0] & 0xf0) == 0xe0) {
      multicast = true;
      local = dst[0] == 224 && dst[1] == 0 && dst[2] == 0;
    }
  } else if (type == ETHER_TYPE_IPV6 && h[0] == 0x33 && h[1] == 0x33) {
    if (size < IPV6_FRAME) {
      unresolved_frame(dev);
      return -1;
    }
    const u8 *dst = h + ETHER_HEADER + 24;
    static constexpr u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (dst[0] == 0xff) {
      multicast = true;
      local = memcmp(dst, all_nodes, 16) == 0;
    }
  }
  if (multicast && local) {
    if (kind == PVND_ETHER_ICMP_GROUP || kind == PVND_ETHER_IP6_GROUP)
      classes[nclasses++] = 1;
    classes[nclasses++] = 2;
    classes[nclasses++] = 3;
  } else if (multicast) {
    // Nobody here wants this group: the other processes stop sending it.
    if (edev->promisc == 0 && edev->mdb && pvnd_table_match_group(table, ifindex, h) == 0)
      mdb_prune(edev->mdb, h, dev->mib.fabric_port);
    classes[nclasses++] = 3;
  } else {
    if (kind == PVND_ETHER_ARP)
      classes[nclasses++] = 1;
    classes[nclasses++] = 3;
  }
  const u8 skip_kind = multicast ? PVND_ETHER_ND : PVND_ETHER_ARP;
  for (u32 i = 0; i < nclasses; ++i) {
    for (u32 group = 0; group < 2; ++group) {
      struct pvnd_flow *first = multicast ? pvnd_table_find_mcast_flow(table, ifindex, group, classes[i])
                                          : pvnd_table_find_bcast_flow(table, ifindex, group, classes[i]);
      if (!first)
        continue;
      struct pvnd_flow *flow = first;
      do {
        struct pvnd_flow *next = multicast ? pvnd_table_next_mcast_flow(flow) : pvnd_table_next_bcast_flow(flow);
        // The client that sent the frame does not get it back.
        const bool skip = (kind == skip_kind && nd_mode(flow) != 0) || !segment_passes(flow, carried) ||
                          (group == 0 && (flow->mib.vlan.get() & 0x0fff) != vlan) ||
                          memcmp(flow->mib.pvnClientMAC, h + 6, 6) == 0;
        if (!skip)
          deliver_copy(dev, flow, packet);
        flow = next;
      } while (flow != first);
    }
  }
  return -1;
}

}  // namespace

// ---- Receive chain ----

int pvnd_ether_receive(struct pvnd_dev *dev, struct packet *packet, struct pvnd_sock *sock) {
  (void)sock;
  struct pvnd_ether *edev = pvnd_ether_of(dev);
  struct pvnd_control *state = dev->owner;
  struct pvnd_tag *tag = PVND_TAG(packet);
  int row = -1;
  struct resolved found = {};

  switch (tag->step) {
    case PVND_ETHER_RX_WIRE:
    case PVND_ETHER_RX_HAIRPIN: {
      if (packet_headsize(packet) < ETHER_HEADER) {
        short_frame(dev, packet, false);
        return 0;
      }
      const u8 *h = packet->data;
      if (tag->step == PVND_ETHER_RX_WIRE) {
        tag->value = PVND_ETHER_FROM_WIRE;
        if (edev->fdb) {
          fdb_learn(edev->fdb, h + 6, FDB_WIRE);
          if (!is_group(h))
            row = fdb_lookup(edev->fdb, h);
        }
      } else {
        row = tag->index;
      }
      if (state->fabric && edev->fdb && row != static_cast<int>(dev->mib.fabric_port)) {
        if (row >= static_cast<int>(dev->mib.fabric_ports))
          return 0;  // the destination is on the wire
        assert((size_t)(sizeof(uint32_t)) <= packet_headroom(packet));
        packet_push(packet, sizeof(uint32_t));
        inet_store32(packet->data, tag->value);
        struct pvnd_ether_meta meta = {PVND_ETHER_META_RECEIVE, 0};
        assert((size_t)(sizeof meta) <= packet_headroom(packet));
        packet_push(packet, sizeof meta);
        memcpy(packet->data, &meta, sizeof meta);
        const u32 ifindex = dev->mib.ifindex.get();
        if (row >= 0) {
          // A sent packet may hold no data any more: its length is taken first.
          const u32 length = packet->length;
          if (fabric_send(state->fabric, packet, static_cast<u32>(row), ifindex, PVND_ENCAP_ETHERNET) == 0) {
            dev->mib.port.packets_fabric.add(1);
            dev->mib.port.bytes_fabric.add(length - sizeof meta - sizeof(uint32_t));
          }
          packet_pull(packet, sizeof meta + sizeof(uint32_t));
          return 0;
        }
        const u8 *dst = packet->data + sizeof meta + sizeof(uint32_t);
        if (is_group(dst) && memcmp(dst, BROADCAST, 6) != 0) {
          const u8 *ports = nullptr;
          int n = mdb_lookup(edev->mdb, dst, &ports);
          if (n > 0)
            fabric_multicast(state->fabric, packet, ifindex, PVND_ENCAP_ETHERNET,
                             std::span<const u8>(ports, static_cast<size_t>(n)));
        } else {
          fabric_broadcast(state->fabric, packet, ifindex, PVND_ENCAP_ETHERNET);
        }
        assert((size_t)(sizeof(uint32_t) + sizeof meta) <= packet_headsize(packet));
        packet_pull(packet, sizeof meta + sizeof(uint32_t));
      }
    }
      [[fallthrough]];

    case PVND_ETHER_RX_VLAN: {
      packet->flags &= 0x000f;
      const u32 size = packet_headsize(packet);
      if (size < ETHER_HEADER || (inet_load16(packet->data + 12) == ETHER_TYPE_VLAN && size < ETHER_HEADER + 4)) {
        short_frame(dev, packet, true);
        return -1;
      }
      u16 vlan = 0;
      u32 priority = 0;
      if (inet_load16(packet->data + 12) == ETHER_TYPE_VLAN) {
        const u16 tci = inet_load16(packet->data + 14);
        vlan_decap(packet);
        vlan = tci & 0x0fff;
        priority = tci >> 13;
      }
      if (priority != 0) {
        packet_set_priority(packet, priority);
        packet->dscp = static_cast<u8>(priority << 3);
      } else {
        packet_classify_ether(packet, 0);
      }
      packet->flags = static_cast<u16>((packet->flags & 0x000f) | vlan << PVND_ETHER_VLAN_SHIFT);
    }
      [[fallthrough]];

    case PVND_ETHER_RX_RESOLVE: {
      const u32 carried = tag->value;
      if (resolve(dev, packet, &found) < 0) {
        unresolved_frame(dev);
        goto unhandled;
      }
      const u8 *h = packet->data;
      struct pvnd_flow *flow = found.flow;
      if (flow) {
        const u8 *client = flow->mib.pvnClientMAC;
        if (memcmp(h + 6, client, 6) == 0 || (flow->mib.vlan.get() & 0x0fff) != packet_vlan(packet) ||
            !segment_passes(flow, carried))
          goto unhandled;
        const u16 mode = nd_mode(flow);
        const u16 flags = flow->mib.flags.get();
        if (is_group(h) && mode == PVND_ETHER_ND_PROXY) {
          bool answered = false;
          if (found.kind == PVND_ETHER_ARP && inet_load16(h + ETHER_HEADER + 6) == 1) {
            proxy_arp(packet, client);
            answered = true;
          } else if (found.kind == PVND_ETHER_ND && h[found.icmp6] == 135) {
            proxy_nd(packet, found.icmp6, client);
            answered = true;
          }
          if (answered) {
            pvnd_port_count(&dev->mib.port, packet->length, true);
            if (unlikely(log_config.level >= LOG_LEVEL_TRACE) && log_trace_enabled())
              log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Device %s encap %s transmit %u bytes", dev->mib.name,
                      pvnd_encap_name(PVND_ENCAP_ETHERNET), static_cast<unsigned>(packet->length));
            tag->step = PVND_ETHER_TX_TAG;
            pvnd_ether_transmit(dev, packet, flow, nullptr);
            return 0;
          }
        }
        const bool unicast_nd = mode == PVND_ETHER_ND_UNICAST;
        const bool flags_nd = mode == PVND_ETHER_ND_FLAGS;
        if ((found.kind == PVND_ETHER_ND && (unicast_nd || (flags_nd && (flags & PVND_ETHER_NS_UNICAST)))) ||
            (found.kind == PVND_ETHER_DHCP && (flags & PVND_ETHER_DHCP_UNICAST)) ||
            (found.kind == PVND_ETHER_ARP && (unicast_nd || (flags_nd && (flags & PVND_ETHER_ARP_UNICAST)))))
          memcpy(packet->data, client, 6);
        if (is_group(packet->data)) {
          flow = pvnd_table_find_group_flow(state->table, pvnd_node_index(flow->node));
          if (!flow)
            goto unhandled;
        }
        deliver(dev, flow, packet);
        return 0;
      }
      if (!is_group(h)) {
        if (carried == PVND_ETHER_FROM_WIRE)
          pvnd_ctl_notify_divert(state, dev, packet);
        goto unhandled;
      }
      // Members of the group on this interface and VLAN each get a copy.
      struct pvnd_group *first = pvnd_table_find_group(state->table, dev->mib.ifindex.get(), packet_vlan(packet), h);
      if (first) {
        struct pvnd_group *group = first;
        do {
          struct pvnd_group *next = pvnd_table_next_group(group);
          if (segment_passes(group->flow, carried) && memcmp(group->flow->mib.pvnClientMAC, h + 6, 6) != 0)
            deliver_copy(dev, group->flow, packet);
          group = next;
        } while (group != first);
      }
    }
      [[fallthrough]];

    case PVND_ETHER_RX_GROUP:
      if (distribute(dev, packet, found.kind, tag->value) < 0)
        goto unhandled;
      return 0;

    default:
      return 0;
  }

unhandled : {
  const u16 vlan = packet_vlan(packet);
  if (vlan != 0 && pvnd_ether_vlan_insert(packet, vlan, packet_priority(packet)) == 0)
    packet->flags &= 0x000f;
  return -1;
}
}

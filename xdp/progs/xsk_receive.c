// xsk_receive: on the interface of a device that forwards through AF_XDP
// sockets. A frame for the interface's own MAC address goes to the
// socket of its receive queue when input IP reception is on and its
// destination address, IP protocol and (for unfragmented UDP) port are a
// tunnel endpoint of the filter table; any other unicast or multicast
// frame goes there when promiscuous Ethernet reception is on, except the
// broadcast and IPv6 all-nodes frames, which the kernel needs. Everything
// else goes to the kernel; broken IP and UDP headers are dropped.
#include "xdp_abi.h"

MAP_REF(xsk_filter);
MAP_REF(xsk_params);
MAP_REF(xsk_sockets);

#define IPPROTO_GRE 47
#define IPV6_HOPOPTS 0
#define IPV6_ROUTING 43
#define IPV6_FRAGMENT 44
#define IPV6_DSTOPTS 60
#define IPV6_WALK 6

// Element 0 of xsk_params.
struct xsk_params_value {
  u16 queues;     // frames from queues at or above this are not steered
  u16 longest;    // longest frame steered
  u8 mac[6];      // the interface's hardware address
  u8 input_ip;    // input IP reception
  u8 promisc;     // promiscuous Ethernet reception
};
_Static_assert(sizeof(struct xsk_params_value) == 12, "params size");

// Key of xsk_filter.
struct xsk_filter_key {
  u8 address[16];  // IPv4 in the first 4 bytes
  u16 port;        // UDP destination port, network order; 0 otherwise
  u8 protocol;
  u8 family;       // 4 or 6
};
_Static_assert(sizeof(struct xsk_filter_key) == 20, "key size");

INLINE long steer(struct xdp_md *ctx) {
  u32 queue = ctx->rx_queue_index;
  long rc = bpf_redirect_map(&xsk_sockets, queue, XDP_PASS);
  if (rc != 0)
    return rc;
  // A kernel that takes no fall-back action in the flags.
  rc = bpf_redirect_map(&xsk_sockets, queue, 0);
  return rc == XDP_REDIRECT ? XDP_REDIRECT : XDP_PASS;
}

SECTION("xdp") int xsk_receive(struct xdp_md *ctx) {
  u8 *data = (u8 *)(long)ctx->data;
  u8 *end = (u8 *)(long)ctx->data_end;

  if (data + 14 > end)
    return XDP_DROP;
  u32 zero = 0;
  struct xsk_params_value *params = bpf_map_lookup_elem(&xsk_params, &zero);
  if (!params)
    return XDP_PASS;
  if (ctx->rx_queue_index >= params->queues)
    return XDP_PASS;
  if ((u32)(end - data) > params->longest)
    return XDP_PASS;

  int own = 1;
#pragma unroll
  for (int i = 0; i < 6; i++)
    if (data[i] != params->mac[i])
      own = 0;

  if (!own) {
    // Promiscuous Ethernet reception.
    if (!params->promisc)
      return XDP_PASS;
    if ((data[0] & data[1] & data[2] & data[3] & data[4] & data[5]) == 0xff)
      return XDP_PASS;
    if (data[0] == 0x33 && data[1] == 0x33 && data[2] == 0 && data[3] == 0 && data[4] == 0 && data[5] == 1)
      return XDP_PASS;
    return steer(ctx);
  }

  // Input IP reception: tunnel endpoints only.
  if (!params->input_ip)
    return XDP_PASS;
  struct xsk_filter_key key;
  __builtin_memset(&key, 0, sizeof key);
  u16 etype = (u16)(data[12] << 8 | data[13]);
  u8 *ip = data + 14;
  u8 *l4;
  int fragment = 0;
  u8 protocol;
  if (etype == ETH_P_IP) {
    if (ip + 20 > end)
      return XDP_DROP;
    u32 ihl = ip[0] & 0x0f;
    if ((ip[0] >> 4) != 4 || ihl < 5)
      return XDP_DROP;
    if (ihl != 5)
      return XDP_PASS;
    u32 total = (u32)ip[2] << 8 | ip[3];
    if (total < 20)
      return XDP_DROP;
#pragma unroll
    for (int i = 0; i < 4; i++)
      key.address[i] = ip[16 + i];
    protocol = ip[9];
    key.family = 4;
    fragment = (ip[6] & 0x3f) != 0 || ip[7] != 0;
    l4 = ip + 20;
  } else if (etype == ETH_P_IPV6) {
    if (ip + 40 > end)
      return XDP_DROP;
    if ((ip[0] >> 4) != 6)
      return XDP_DROP;
#pragma unroll
    for (int i = 0; i < 16; i++)
      key.address[i] = ip[24 + i];
    key.family = 6;
    u8 next = ip[6];
    u32 off = 40;
    protocol = 0;
#pragma unroll
    for (int i = 0; i < IPV6_WALK; i++) {
      if (next == IPPROTO_UDP || next == IPPROTO_GRE) {
        protocol = next;
        break;
      }
      if (next == IPV6_HOPOPTS || next == IPV6_ROUTING || next == IPV6_DSTOPTS) {
        u8 *h = ip + off;
        if (h + 2 > end)
          return XDP_DROP;
        next = h[0];
        off += ((u32)h[1] + 1) * 8;
      } else if (next == IPV6_FRAGMENT) {
        u8 *h = ip + off;
        if (h + 8 > end)
          return XDP_DROP;
        next = h[0];
        off += 8;
        fragment = 1;
      } else {
        break;
      }
      OPAQUE(off);
      if (off > 2048 * IPV6_WALK)
        return XDP_DROP;
      // The header stepped over must lie inside the frame.
      if (ip + off > end)
        return XDP_DROP;
    }
    l4 = ip + off;
  } else {
    return XDP_PASS;
  }
  key.protocol = protocol;

  if (protocol == IPPROTO_UDP && !fragment) {
    if (l4 + 8 > end)
      return XDP_DROP;
    u32 udplen = (u32)l4[4] << 8 | l4[5];
    if (udplen < 8)
      return XDP_DROP;
    key.port = *(u16 *)(l4 + 2);
  }
  if (!bpf_map_lookup_elem(&xsk_filter, &key))
    return XDP_PASS;
  return steer(ctx);
}

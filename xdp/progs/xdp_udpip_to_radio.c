// xdp_udpip_to_radio: on the interface of a UDP/IP device. A native
// 802.11/UDP tunnel packet that carries a data frame from the distribution
// system, whose addresses 1 and 2 have an entry in the flow map and whose
// outer addresses and ports are the entry's, loses its Ethernet, IP and
// UDP headers, gets a 10-byte radiotap header with the TX flags and is
// redirected through the device map to the radio. Anything else that
// parses goes to the kernel; broken IP and UDP headers are dropped.
#include "xdp_abi.h"

MAP_REF(xdp_device_map);
MAP_REF(xdp_udpip_to_radio_map);

#define RT_OUT_LEN 10

INLINE int equal(const u8 *a, const u8 *b, int n) {
  u8 diff = 0;
#pragma unroll
  for (int i = 0; i < 16; i++)
    if (i < n)
      diff |= a[i] ^ b[i];
  return diff == 0;
}

SECTION("xdp") int xdp_udpip_to_radio(struct xdp_md *ctx) {
  u8 *data = (u8 *)(long)ctx->data;
  u8 *end = (u8 *)(long)ctx->data_end;

  // 1. Ethernet and IP.
  if (data + 14 > end)
    return XDP_DROP;
  u16 etype = (u16)(data[12] << 8 | data[13]);
  u8 *ip = data + 14;
  u8 *udp;
  const u8 *src, *dst;
  int alen;
  if (etype == ETH_P_IP) {
    if (ip + 20 > end)
      return XDP_DROP;
    u32 ihl = ip[0] & 0x0f;
    if ((ip[0] >> 4) != 4 || ihl < 5)
      return XDP_DROP;
    if (ip[9] != IPPROTO_UDP || (ip[6] & 0x3f) || ip[7])
      return XDP_PASS;
    u32 total = (u32)ip[2] << 8 | ip[3];
    if (total != (u32)(end - ip))
      return XDP_PASS;
    if (ihl == 5) {
      u32 sum = 0;
#pragma unroll
      for (int i = 0; i < 20; i += 2)
        sum += (u32)ip[i] << 8 | ip[i + 1];
      sum = (sum & 0xffff) + (sum >> 16);
      sum = (sum & 0xffff) + (sum >> 16);
      if (sum != 0xffff)
        return XDP_DROP;
    }
    udp = ip + ihl * 4;
    src = ip + 12;
    dst = ip + 16;
    alen = 4;
  } else if (etype == ETH_P_IPV6) {
    if (ip + 40 > end)
      return XDP_DROP;
    if ((ip[0] >> 4) != 6)
      return XDP_DROP;
    u32 payload = (u32)ip[4] << 8 | ip[5];
    if (ip[6] != IPPROTO_UDP || payload != (u32)(end - ip - 40))
      return XDP_PASS;
    udp = ip + 40;
    src = ip + 8;
    dst = ip + 24;
    alen = 16;
  } else {
    return XDP_PASS;
  }

  // 2. UDP, then an 802.11 header.
  if (udp + 8 > end)
    return XDP_DROP;
  u32 udplen = (u32)udp[4] << 8 | udp[5];
  if (udplen != (u32)(end - udp))
    return XDP_DROP;
  u8 *wh = udp + 8;
  if (wh + DOT11_HDR_LEN > end)
    return XDP_PASS;

  // 3. A data frame from the distribution system.
  u8 fc0 = wh[0], fc1 = wh[1];
  if ((fc0 & (FC0_VERSION | FC0_TYPE)) != FC0_TYPE_DATA || fc0 == FC0_NULL || fc0 == FC0_QOS_NULL ||
      (fc1 & FC1_DS) != FC1_FROMDS)
    return XDP_PASS;

  // 4. The entry of addresses 1 and 2, for this tunnel.
  u8 key[12];
#pragma unroll
  for (int i = 0; i < 12; i++)
    key[i] = wh[4 + i];
  struct xdp_flow *flow = bpf_map_lookup_elem(&xdp_udpip_to_radio_map, key);
  if (!flow)
    return XDP_PASS;
  if (flow->type == 0)
    return XDP_DROP;
  if (ntohs(flow->type) != etype || *(u16 *)(udp + 0) != flow->sport || *(u16 *)(udp + 2) != flow->dport ||
      !equal(src, flow->saddr, alen) || !equal(dst, flow->daddr, alen))
    return XDP_PASS;

  // 5. Sequence number: cleared for the radio to assign, or kept.
  u16 txflags = RT_TX_NOSEQNO;
  if (flow->options & XDP_FLOW_SEQUENCE) {
    wh[22] &= 0x0f;
    wh[23] = 0;
    txflags = 0;
  }

  // 6. Address 1 becomes the entry's address; the outer headers give way
  // to the radiotap header.
#pragma unroll
  for (int i = 0; i < 6; i++)
    wh[4 + i] = flow->mac[i];
  u32 iplen = (u32)(end - ip);
  int cut = (int)(wh - data) - RT_OUT_LEN;
  if (bpf_xdp_adjust_head(ctx, cut))
    return XDP_DROP;
  data = (u8 *)(long)ctx->data;
  end = (u8 *)(long)ctx->data_end;
  if (data + RT_OUT_LEN > end)
    return XDP_DROP;
  data[0] = 0;
  data[1] = 0;
  data[2] = RT_OUT_LEN;
  data[3] = 0;
  data[4] = 0;
  data[5] = RT_PRESENT_TX_FLAGS >> 8;
  data[6] = 0;
  data[7] = 0;
  data[8] = txflags & 0xff;
  data[9] = txflags >> 8;

  // 7. Counters.
  __sync_fetch_and_add(&flow->packets, 1);
  __sync_fetch_and_add(&flow->input, iplen);
  __sync_fetch_and_add(&flow->output, (u32)(end - data));

  // 8. Out through the device map.
  return (int)bpf_redirect_map(&xdp_device_map, flow->device, 0);
}

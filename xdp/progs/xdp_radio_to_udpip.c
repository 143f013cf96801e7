// xdp_radio_to_udpip: on a Radiotap monitor interface. A station's data
// frame to the distribution system whose addresses 1 and 2 have an entry
// in the flow map is wrapped into the native 802.11/UDP tunnel (a bare
// 802.11 frame as UDP payload over IPv4 or IPv6) and redirected through the
// device map; management frames, frames without an entry and frames over
// the entry's MTU (without the fragment option) go to the kernel and the
// daemon; everything unparsable is dropped.
#include "xdp_abi.h"

MAP_REF(xdp_device_map);
MAP_REF(xdp_radio_to_udpip_map);

// Radiotap headers longer than this are taken as unparsable; it keeps
// every packet offset below the verifier's limit.
#define RT_LEN_MAX 0x7fff
// Present words: at most eight in all.
#define RT_PRESENT_WORDS 8

// Bytes in front of the 802.11 frame on the way out.
#define OUTER4 (14 + 20 + 8)
#define OUTER6 (14 + 40 + 8)

INLINE u16 load_le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
INLINE u32 load_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

INLINE void copy6(u8 *to, const u8 *from) {
#pragma unroll
  for (int i = 0; i < 6; i++)
    to[i] = from[i];
}

// Sum of the ten 16-bit words of an IPv4 header, folded and inverted.
INLINE u16 ipv4_checksum(const u8 *h) {
  u32 sum = 0;
#pragma unroll
  for (int i = 0; i < 20; i += 2)
    sum += (u32)h[i] << 8 | h[i + 1];
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (u16)~sum;
}

SECTION("xdp") int xdp_radio_to_udpip(struct xdp_md *ctx) {
  u8 *data = (u8 *)(long)ctx->data;
  u8 *end = (u8 *)(long)ctx->data_end;

  // 1. Radiotap header and the 802.11 header behind it.
  if (data + 8 > end || data[0] != 0)
    return XDP_DROP;
  u32 rtlen = load_le16(data + 2);
  if (rtlen < 8 || rtlen > RT_LEN_MAX)
    return XDP_DROP;
  OPAQUE(rtlen);
  rtlen &= RT_LEN_MAX;
  u8 *wh = data + rtlen;
  if (wh + DOT11_HDR_LEN > end)
    return XDP_DROP;
  u8 fc0 = wh[0], fc1 = wh[1];
  if (fc0 & FC0_VERSION)
    return XDP_DROP;

  // 2. Frame type.
  u8 type = fc0 & FC0_TYPE;
  if (type == FC0_TYPE_MGMT)
    return XDP_PASS;
  if (type == FC0_TYPE_CTRL)
    return XDP_DROP;
  if (fc0 == FC0_NULL || fc0 == FC0_QOS_NULL)
    return XDP_PASS;

  // 3. Radiotap fields: no TX flags; the FLAGS field behind the present
  // words and an 8-byte aligned TSFT.
  u32 present = load_le32(data + 4);
  if (present & RT_PRESENT_TX_FLAGS)
    return XDP_DROP;
  u32 off = 8;
  u32 word = present;
#pragma unroll
  for (int i = 1; i < RT_PRESENT_WORDS; i++) {
    if (word & RT_PRESENT_EXT) {
      if (off + 4 > rtlen || data + off + 4 > end)
        return XDP_DROP;
      word = load_le32(data + off);
      off += 4;
    }
  }
  if (word & RT_PRESENT_EXT)
    return XDP_DROP;
  u8 flags = 0;
  if (present & RT_PRESENT_FLAGS) {
    if (present & RT_PRESENT_TSFT)
      off = ((off + 7) & ~7u) + 8;
    if (off + 1 > rtlen || data + off + 1 > end)
      return XDP_DROP;
    flags = data[off];
  }
  if (flags & RT_FLAG_BADFCS)
    return XDP_DROP;
  u32 fcs = (flags & RT_FLAG_FCS) ? 4 : 0;

  // 4. To the distribution system only.
  if ((fc1 & FC1_DS) != FC1_TODS)
    return XDP_DROP;

  // 5. The station's entry, by addresses 1 and 2.
  u8 key[12];
#pragma unroll
  for (int i = 0; i < 12; i++)
    key[i] = wh[4 + i];
  struct xdp_flow *flow = bpf_map_lookup_elem(&xdp_radio_to_udpip_map, key);
  if (!flow)
    return XDP_PASS;
  u16 etype = ntohs(flow->type);
  if (etype != ETH_P_IP && etype != ETH_P_IPV6)
    return XDP_DROP;

  // 6. Size and egress.
  u32 frame = (u32)(end - data);
  if (frame < rtlen + fcs + DOT11_HDR_LEN)
    return XDP_DROP;
  u32 dot11len = frame - rtlen - fcs;
  if (dot11len > 0xffff - 48)
    return XDP_DROP;
  // A QoS data frame with the Order bit carries an HT Control field behind
  // its QoS Control; the daemon's low MAC removes it with the Order bit, and
  // drops a frame too short to hold it: that one goes to the daemon.
  u32 htc = 0;
  if (type == FC0_TYPE_DATA && (fc0 & FC0_SUBTYPE_QOS) && (fc1 & FC1_ORDER)) {
    if (wh + QOS_HDR_LEN + HTC_LEN > end || dot11len < QOS_HDR_LEN + HTC_LEN)
      return XDP_PASS;
    htc = HTC_LEN;
  }
  u32 egress = flow->device;
  int to_fragmenter = 0;
  if (dot11len - htc > flow->mtu) {
    if (!(flow->options & XDP_FLOW_FRAGMENT))
      return XDP_PASS;
    egress = 0;
    to_fragmenter = 1;
  }

  // 7. The priority of a QoS data frame (frames of type 3 have none).
  u32 priority = 0;
  if (type == FC0_TYPE_DATA && (fc0 & FC0_SUBTYPE_QOS)) {
    if (wh + DOT11_HDR_LEN + 2 > end)
      return XDP_PASS;
    priority = wh[DOT11_HDR_LEN] & 7;
  }

  // The HT Control field goes: the QoS header moves up over it.
  if (htc) {
    if (wh + QOS_HDR_LEN + HTC_LEN > end)
      return XDP_DROP;
#pragma unroll
    for (int i = QOS_HDR_LEN - 1; i >= 0; i--)
      wh[i + HTC_LEN] = wh[i];
    dot11len -= HTC_LEN;
  }
  // The power-management bit is cleared as the daemon's low MAC does, and
  // the Order bit with the field it announced.
  u8 fc1_out = fc1 & (u8)~FC1_PWRMGT;
  if (htc)
    fc1_out &= (u8)~FC1_ORDER;

  // 8. Room for the outer headers in place of the radiotap header; the FCS
  // goes.
  int v6 = etype == ETH_P_IPV6;
  int outer = v6 ? OUTER6 : OUTER4;
  if (bpf_xdp_adjust_head(ctx, (int)(rtlen + htc) - outer))
    return XDP_DROP;
  if (fcs && bpf_xdp_adjust_tail(ctx, -4))
    return XDP_DROP;
  data = (u8 *)(long)ctx->data;
  end = (u8 *)(long)ctx->data_end;
  if (data + OUTER4 + DOT11_HDR_LEN > end)
    return XDP_DROP;

  // 9. Ethernet, IP and UDP headers.
  if (to_fragmenter) {
#pragma unroll
    for (int i = 0; i < 6; i++)
      data[i] = i == 0 ? 0x02 : 0;
  } else {
    copy6(data, flow->dhost);
  }
  copy6(data + 6, flow->shost);
  data[12] = etype >> 8;
  data[13] = etype & 0xff;
  u32 udplen = 8 + dot11len;
  u8 *udp;
  if (!v6) {
    u8 *ip = data + 14;
    if (ip + 20 + 8 + DOT11_HDR_LEN > end)
      return XDP_DROP;
    u32 total = 20 + udplen;
    u32 id = (flow->packets ^ ((u32)flow->mac[4] << 8 | flow->mac[5])) & 0xffff;
    ip[0] = 0x45;
    ip[1] = (u8)(priority << 5);
    ip[2] = total >> 8;
    ip[3] = total & 0xff;
    ip[4] = id >> 8;
    ip[5] = id & 0xff;
    ip[6] = 0;
    ip[7] = 0;
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    ip[10] = 0;
    ip[11] = 0;
#pragma unroll
    for (int i = 0; i < 4; i++) {
      ip[12 + i] = flow->saddr[i];
      ip[16 + i] = flow->daddr[i];
    }
    u16 sum = ipv4_checksum(ip);
    ip[10] = sum >> 8;
    ip[11] = sum & 0xff;
    udp = ip + 20;
  } else {
    u8 *ip = data + 14;
    if (ip + 40 + 8 + DOT11_HDR_LEN > end)
      return XDP_DROP;
    ip[0] = 0x60 | (u8)(priority << 1);
    ip[1] = 0;
    ip[2] = 0;
    ip[3] = 0;
    ip[4] = udplen >> 8;
    ip[5] = udplen & 0xff;
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
#pragma unroll
    for (int i = 0; i < 16; i++) {
      ip[8 + i] = flow->saddr[i];
      ip[24 + i] = flow->daddr[i];
    }
    udp = ip + 40;
  }
  *(u16 *)(udp + 0) = flow->sport;
  *(u16 *)(udp + 2) = flow->dport;
  udp[4] = udplen >> 8;
  udp[5] = udplen & 0xff;
  udp[6] = 0;
  udp[7] = 0;

  // The 802.11 header: address 2 becomes the entry's address, no duration.
  wh = udp + 8;
  wh[1] = fc1_out;
  wh[2] = 0;
  wh[3] = 0;
  copy6(wh + 10, flow->mac);

  // 10. Counters.
  __sync_fetch_and_add(&flow->packets, 1);
  __sync_fetch_and_add(&flow->input, rtlen + dot11len + htc + 14);
  __sync_fetch_and_add(&flow->output, (u32)(end - data) - 14);

  // 11. Out through the device map.
  return (int)bpf_redirect_map(&xdp_device_map, egress, 0);
}

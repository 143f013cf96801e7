// The Filter node on its own: frames in at its ports and out at the port
// that the MAC firewall, the IP firewall and the redirector choose, seen
// through the node's Output taps; its control operations; removal after
// refused installs with the pools that must then be empty.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "inet.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/control/objreq_node.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/nodes/filter_node.h"
#include "filter/ipfw.h"
#include "filter/ipmap.h"
#include "filter/macfw.h"
#include "filter/redirect.h"
#include "tests/common/daemon_state.h"
#include "tests/common/hex.h"
#include "tests/common/wire.h"

namespace {

using Bytes = std::vector<u8>;

const u8 BSS[6] = {0x02, 0, 0, 0, 0x0b, 1};
const u8 STA[6] = {0x02, 0, 0, 0, 0, 7};
const u8 GW[6] = {0x02, 0, 0, 0, 0, 9};
const u8 CLIENT4[4] = {10, 0, 0, 5}, SERVER4[4] = {198, 51, 100, 7};
const u8 CLIENT6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
const u8 SERVER6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

struct Segment {
  bool v6 = false;
  u16 dport = 80;
  u8 flags = 0x02;
  bool bad_checksum = false;
  u32 trailer = 0;  // bytes behind the IP packet
};

// An Ethernet frame from the station to the gateway with a TCP segment.
Bytes tcp_frame(const Segment &s) {
  const u32 hlen = s.v6 ? 40 : 20;
  Bytes f(14 + hlen + 20 + s.trailer, 0xee);
  memcpy(f.data(), GW, 6);
  memcpy(f.data() + 6, STA, 6);
  inet_store16(f.data() + 12, s.v6 ? 0x86dd : 0x0800);
  u8 *ip = f.data() + 14, *tcp = ip + hlen;
  memset(ip, 0, hlen + 20);
  const u8 *src = s.v6 ? CLIENT6 : CLIENT4, *dst = s.v6 ? SERVER6 : SERVER4;
  const u32 asize = s.v6 ? 16 : 4;
  if (s.v6) {
    ip[0] = 0x60;
    inet_store16(ip + 4, 20);
    ip[6] = 6;
    ip[7] = 64;
    memcpy(ip + 8, src, 16);
    memcpy(ip + 24, dst, 16);
  } else {
    ip[0] = 0x45;
    inet_store16(ip + 2, 40);
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, src, 4);
    memcpy(ip + 16, dst, 4);
    inet_ip_set_checksum(ip, 20);
  }
  inet_store16(tcp, 40000);
  inet_store16(tcp + 2, s.dport);
  inet_store32(tcp + 4, 1000);
  tcp[12] = 0x50;
  tcp[13] = s.flags;
  inet_store16(tcp + 14, 8192);
  u8 pseudo[40] = {};
  memcpy(pseudo, src, asize);
  memcpy(pseudo + asize, dst, asize);
  u32 n = 2 * asize;
  if (s.v6) {
    inet_store32(pseudo + n, 20);
    inet_store32(pseudo + n + 4, 6);
    n += 8;
  } else {
    pseudo[n + 1] = 6;
    inet_store16(pseudo + n + 2, 20);
    n += 4;
  }
  u32 sum = inet_csum(inet_csum(0, pseudo, n), tcp, 20);
  inet_store16(tcp + 16, static_cast<u16>(~sum ^ (s.bad_checksum ? 0x1111 : 0)));
  return f;
}

Bytes ether_frame(u16 type, size_t payload = 46) {
  Bytes f(14 + payload, 0x42);
  memcpy(f.data(), GW, 6);
  memcpy(f.data() + 6, STA, 6);
  inet_store16(f.data() + 12, type);
  return f;
}

// A frame from the station with a TCP segment (flags) or a UDP datagram
// (flags 0xff) of 24 payload bytes to port dport of the server.
Bytes datagram(bool v6, u8 flags, u16 dport) {
  const bool udp = flags == 0xff;
  Bytes l4(udp ? 8 : 20, 0);
  inet_store16(l4.data(), 40000);
  inet_store16(l4.data() + 2, dport);
  if (!udp) {
    l4[12] = 0x50;
    l4[13] = flags;
  }
  l4.insert(l4.end(), 24, 'd');
  if (udp)
    inet_store16(l4.data() + 4, static_cast<u16>(l4.size()));
  const u8 proto = udp ? 17 : 6;
  const u8 *src = v6 ? CLIENT6 : CLIENT4, *dst = v6 ? SERVER6 : SERVER4;
  const size_t asize = v6 ? 16 : 4;
  const u32 sum = sum_words(dst, asize, sum_words(src, asize)) + proto + static_cast<u32>(l4.size());
  inet_store16(l4.data() + (udp ? 6 : 16), static_cast<u16>(~fold(sum_words(l4.data(), l4.size(), sum))));
  Bytes ip(v6 ? 40 : 20, 0);
  if (v6) {
    ip[0] = 0x60;
    inet_store16(ip.data() + 4, static_cast<u16>(l4.size()));
    ip[6] = proto;
    ip[7] = 64;
    memcpy(ip.data() + 8, src, 16);
    memcpy(ip.data() + 24, dst, 16);
  } else {
    ip[0] = 0x45;
    inet_store16(ip.data() + 2, static_cast<u16>(20 + l4.size()));
    ip[8] = 64;
    ip[9] = proto;
    memcpy(ip.data() + 12, src, 4);
    memcpy(ip.data() + 16, dst, 4);
    inet_ip_set_checksum(ip.data(), 20);
  }
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

Bytes framed(const Bytes &ip) {
  Bytes f(14);
  memcpy(f.data(), GW, 6);
  memcpy(f.data() + 6, STA, 6);
  inet_store16(f.data() + 12, (ip[0] >> 4) == 6 ? 0x86dd : 0x0800);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

struct ipfw_rulespec tcp_rule(enum ipfw_action action, bool out = false) {
  struct ipfw_rulespec r;
  memset(&r, 0, sizeof r);
  r.head = static_cast<u8>(action << IPFW_HEAD_ACTION_SHIFT | (out ? IPFW_HEAD_OUT : 0));
  r.proto = 6;
  return r;
}

struct macfw_rulespec acl(enum macfw_action action, int direction, u16 ethertype = 0) {
  struct macfw_rulespec r;
  memset(&r, 0, sizeof r);
  r.head = static_cast<u8>(action << MACFW_HEAD_ACTION_SHIFT | (direction ? MACFW_HEAD_DIR1 : 0));
  r.ethertype.set(ethertype);
  return r;
}

class FilterNode : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_table_state("filter");
    ASSERT_NE(state->server, nullptr);
    pool = packet_pool_new(nullptr);
    saved_config = log_config;
    log_config.level = -3;
    node = pvnd_filter_create(state);
    ASSERT_NE(node, nullptr);
    fn = reinterpret_cast<struct pvnd_filter_node *>(node);
    ctl = node->ops.ctl;
  }
  void TearDown() override {
    if (flow)
      node->ops.destroy_flow(flow);
    pvnd_node_release(node);
    free_table_state(state);
    EXPECT_EQ(mempool_used(pool), 0u) << "packets leaked";
    mempool_delete(pool);
    log_config = saved_config;
  }

  struct pvnd_flow *make_flow() {
    struct pvnd_fid fid;
    memcpy(fid.bytes, BSS, 6);
    memcpy(fid.bytes + 6, STA, 6);
    flow = node->ops.new_flow(node, BSS, STA, &fid);
    return flow;
  }

  // A frame in at a port: the port it left by (-1 none) and the frame.
  std::pair<int, Bytes> send(unsigned port, const Bytes &frame) {
    std::vector<std::unique_ptr<Subscriber>> taps;
    for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
      taps.push_back(std::make_unique<Subscriber>(&node->output_subs[p]));
    struct packet *packet = packet_alloc(pool, static_cast<u32>(frame.size()));
    memcpy(packet->data, frame.data(), frame.size());
    pvnd_flow_input(flow, port, packet);
    packet_free(packet);
    std::pair<int, Bytes> out = {-1, {}};
    for (unsigned p = 0; p < PVND_NODE_PORTS; ++p) {
      auto m = taps[p]->messages();
      EXPECT_LE(m.size(), out.first < 0 ? 1u : 0u) << "port " << p;
      if (!m.empty())
        out = {static_cast<int>(p), Bytes(m[0].begin() + 27, m[0].end())};
    }
    return out;
  }

  void install(const std::vector<struct ipfw_rulespec> &rules, u32 op = PVND_INSTALL_REPLACE) {
    ASSERT_EQ(ctl->install_rules(flow, rules.data(), static_cast<u32>(rules.size()), op), 0);
  }

  struct pvnd_control *state = nullptr;
  struct mempool *pool = nullptr;
  struct log_config saved_config;
  struct pvnd_node *node = nullptr;
  struct pvnd_filter_node *fn = nullptr;
  const struct pvnd_node_ops *ctl = nullptr;
  struct pvnd_flow *flow = nullptr;
};

TEST_F(FilterNode, ConstructorAndEmptyFlowForwardEveryFrameAcross) {
  EXPECT_EQ(node->mib.type, PVND_NODE_FILTER);
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
    EXPECT_EQ(node->mib.ports[p].type.get(), pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
  const auto *slots = reinterpret_cast<void *const *>(ctl);
  for (u32 i = 0; i < PVND_NODE_OPS; i++)
    EXPECT_EQ(slots[i] != nullptr, i >= 19 && i <= 32) << "slot " << i;
  EXPECT_EQ(fn->ipfw, nullptr);
  ASSERT_NE(make_flow(), nullptr);
  EXPECT_NE(fn->ipfw, nullptr);
  EXPECT_NE(fn->macfw, nullptr);
  EXPECT_NE(fn->redirect, nullptr);
  for (const Bytes &frame : {tcp_frame({}), tcp_frame({.v6 = true}), ether_frame(0x0806), ether_frame(0x888e)}) {
    EXPECT_EQ(send(0, frame), std::make_pair(1, frame));
    EXPECT_EQ(send(1, frame), std::make_pair(0, frame));
  }
  // Nothing enters at the reject ports.
  for (unsigned p : {2u, 3u}) {
    struct packet *packet = packet_alloc(pool, 60);
    EXPECT_EQ(pvnd_filter_input(flow, p, packet), -1);
    packet_free(packet);
  }
}

TEST_F(FilterNode, IpVerdictsAndRedirectChooseThePort) {
  ASSERT_NE(make_flow(), nullptr);
  struct Case {
    const char *name;
    std::vector<struct ipfw_rulespec> rules;
    const char *url;
    unsigned in;
    Segment segment;
    int out;
    bool answered;
  };
  const Case cases[] = {
      {"SYN to port 80 with a URL", {}, "http://p.test/", 0, {}, 0, true},
      {"IPv6 SYN to port 80 with a URL", {}, "http://p.test/", 0, {.v6 = true}, 0, true},
      {"port 443 passes", {}, "http://p.test/", 0, {.dport = 443}, 1, false},
      {"a permit rule: no redirect", {tcp_rule(IPFW_ACTION_PERMIT)}, "http://p.test/", 0, {}, 1, false},
      {"a deny rule and a URL: redirect", {tcp_rule(IPFW_ACTION_DENY)}, "http://p.test/", 0, {}, 0, true},
      {"a deny rule without URL", {tcp_rule(IPFW_ACTION_DENY)}, nullptr, 0, {}, 3, false},
      {"denied from the network side", {tcp_rule(IPFW_ACTION_DENY, true)}, "http://p.test/", 1, {}, 2, false},
      {"redirect fails, deny holds", {tcp_rule(IPFW_ACTION_DENY)}, "http://p.test/", 0, {.bad_checksum = true, .trailer = 9}, 3, false},
      // Port 80 never passes while the flow has a URL.
      {"redirect fails, default refused", {}, "http://p.test/", 0, {.bad_checksum = true, .trailer = 9}, 3, false},
      {"bare RST gets no answer", {}, "http://p.test/", 0, {.flags = 0x04}, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    install(c.rules);
    ASSERT_EQ(ctl->install_url(flow, c.url, 0), 0);
    const Bytes frame = tcp_frame(c.segment);
    auto [port, out] = send(c.in, frame);
    EXPECT_EQ(port, c.out);
    if (!c.answered) {
      // Unchanged, trailing bytes included, also after a failed redirect.
      EXPECT_EQ(hex(out.data(), out.size()), hex(frame.data(), frame.size()));
      continue;
    }
    ASSERT_GE(out.size(), 14u + 20 + 20);
    EXPECT_EQ(hex(out.data(), 6), hex(STA, 6));
    EXPECT_EQ(hex(out.data() + 6, 6), hex(GW, 6));
    EXPECT_EQ(inet_load16(out.data() + 12), c.segment.v6 ? 0x86dd : 0x0800);
    const u32 hlen = c.segment.v6 ? 40 : 20;
    EXPECT_EQ(out[14 + hlen + 13], 0x12) << "SYN+ACK";
  }
  struct tcpip_mib mib;
  ASSERT_EQ(ctl->get_tcpip(node, &mib), 0);
  EXPECT_EQ(mib.tcp_passive_opens.get(), 3u);
  EXPECT_EQ(mib.tcp_in_errors.get(), 2u);
}

// The fragments of one datagram from the station leave by one port, for
// every rule set and portal the flow may have: the rules judge each by the
// ports of the first fragment, and the redirector, which answers no
// fragment and cannot tell a later one by its port, lets the rules decide
// alone unless the flow has a portal: then TCP fragments that no rule
// permits are refused, as unanswerable segments to port 80 are.
TEST_F(FilterNode, FragmentsOfADatagramLeaveByOnePort) {
  ASSERT_NE(make_flow(), nullptr);
  struct ipfw_rulespec udp_permit = tcp_rule(IPFW_ACTION_PERMIT);
  udp_permit.proto = 17;
  struct ipfw_rulespec to_443 = tcp_rule(IPFW_ACTION_PERMIT);
  to_443.dst.nranges = 1;
  to_443.dst.ranges[0].lo.set(443);
  to_443.dst.ranges[0].hi.set(443);
  struct ipfw_rulespec keep = tcp_rule(IPFW_ACTION_PASS);
  keep.proto = 0;
  keep.options.set(IPFW_OPT_KEEP_STATE);
  struct Case {
    const char *name;
    std::vector<struct ipfw_rulespec> rules;
    u8 flags;  // 0xff UDP
    u16 dport;
    int port, portal_port;  // where the fragments leave without and with a portal
  };
  const Case cases[] = {
      {"TCP to 80, no rules", {}, 0x10, 80, 1, 3},
      {"TCP to 443, no rules", {}, 0x10, 443, 1, 3},
      {"UDP, no rules", {}, 0xff, 80, 1, 1},
      {"TCP to 80, permitted", {tcp_rule(IPFW_ACTION_PERMIT)}, 0x10, 80, 1, 1},
      {"TCP to 443, permitted by port", {to_443}, 0x10, 443, 1, 1},
      {"TCP to 80, not permitted by port", {to_443}, 0x10, 80, 1, 3},
      {"TCP to 80, denied", {tcp_rule(IPFW_ACTION_DENY)}, 0x10, 80, 3, 3},
      {"TCP to 80, tracked, default", {keep}, 0x10, 80, 1, 3},
      {"UDP, permitted", {udp_permit}, 0xff, 53, 1, 1},
      {"UDP, tracked, default", {keep}, 0xff, 53, 1, 1},
  };
  u32 id = 1;
  for (const Case &c : cases) {
    for (const char *url : {static_cast<const char *>(nullptr), "http://p.test/"}) {
      for (bool v6 : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (url ? ", portal" : "") + (v6 ? ", IPv6" : ", IPv4"));
        install(c.rules);
        ASSERT_EQ(ctl->install_url(flow, url, 0), 0);
        const auto pieces = ip_fragments(datagram(v6, c.flags, c.dport), {c.flags == 0xff ? 8u : 24u}, id++);
        ASSERT_EQ(pieces.size(), 2u);
        for (size_t i = 0; i < pieces.size(); i++) {
          const Bytes frame = framed(pieces[i]);
          auto [port, out] = send(0, frame);
          EXPECT_EQ(port, url ? c.portal_port : c.port) << "fragment " << i;
          EXPECT_EQ(hex(out.data(), out.size()), hex(frame.data(), frame.size())) << "fragment " << i;
        }
      }
    }
  }
}

// The redirector answers the client as it sent its segment, whatever the
// rules before it changed, and the redirected connection leaves no
// tracked connection or translation behind.
TEST_F(FilterNode, RedirectAnswersTheClientAsItSent) {
  ASSERT_NE(make_flow(), nullptr);
  ASSERT_EQ(ctl->install_url(flow, "http://p.test/", 0), 0);
  const u8 NAT4[4] = {192, 0, 2, 1};
  const u8 NAT6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0x01};
  auto nat = [](enum ipfw_action action, const u8 *address, bool v6, u16 port) {
    struct ipfw_rulespec r = tcp_rule(action);
    r.rewrite.family = v6 ? IPFW_FAMILY_IPV6 : IPFW_FAMILY_IPV4;
    memcpy(r.rewrite.addr, address, v6 ? 16 : 4);
    r.rewrite.prefix = v6 ? 128 : 32;
    if (port) {
      r.rewrite.nranges = 1;
      r.rewrite.ranges[0].lo.set(port);
      r.rewrite.ranges[0].hi.set(port);
    }
    return r;
  };
  struct ipfw_rulespec mss = tcp_rule(IPFW_ACTION_REWRITE);
  mss.options.set(IPFW_OPT_TCPMSS);
  mss.tcpmss.set(536);
  struct Case {
    const char *name;
    bool v6;
    std::vector<struct ipfw_rulespec> rules;
  };
  const Case cases[] = {
      {"snat", false, {nat(IPFW_ACTION_SNAT, NAT4, false, 0)}},
      {"snat to a port", false, {nat(IPFW_ACTION_SNAT, NAT4, false, 2000)}},
      {"dnat", false, {nat(IPFW_ACTION_DNAT, NAT4, false, 0)}},
      {"IPv6 snat", true, {nat(IPFW_ACTION_SNAT, NAT6, true, 0)}},
      {"snat then an MSS rewrite", false, {nat(IPFW_ACTION_SNAT, NAT4, false, 0), mss}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    install(c.rules);
    for (u8 flags : {0x02, 0x10}) {
      auto [port, out] = send(0, tcp_frame({.v6 = c.v6, .flags = flags}));
      if (flags == 0x10) {
        EXPECT_EQ(port, 3) << "a lone ACK gets no answer";
        continue;
      }
      ASSERT_EQ(port, 0);
      const u32 hlen = c.v6 ? 40 : 20, asize = c.v6 ? 16 : 4;
      ASSERT_GE(out.size(), 14u + hlen + 20);
      const u8 *ip = out.data() + 14;
      const u8 *src = ip + (c.v6 ? 8 : 12), *tcp = ip + hlen;
      EXPECT_EQ(hex(src, asize), hex(c.v6 ? SERVER6 : SERVER4, asize)) << "from the server the client named";
      EXPECT_EQ(hex(src + asize, asize), hex(c.v6 ? CLIENT6 : CLIENT4, asize)) << "to the client itself";
      EXPECT_EQ(inet_load16(tcp), 80);
      EXPECT_EQ(inet_load16(tcp + 2), 40000);
      EXPECT_EQ(tcp[13], 0x12);
    }
    EXPECT_EQ(ctl->get_tracking(node, nullptr, 0), 0) << "no connection left behind";
    EXPECT_EQ(ipmap_count_ports(fn->ipfw->ipmap) + ipmap_count_ports6(fn->ipfw->ipmap), 0u) << "no mapping left";
  }
  // A segment that a dnat rule sends to another port is no longer the
  // redirector's: it crosses translated. Segments the rules permit are
  // translated and tracked as before.
  install({nat(IPFW_ACTION_DNAT, NAT4, false, 8080)});
  {
    auto [port, out] = send(0, tcp_frame({}));
    EXPECT_EQ(port, 1);
    EXPECT_EQ(hex(out.data() + 14 + 16, 4), hex(NAT4, 4));
    EXPECT_EQ(inet_load16(out.data() + 14 + 22), 8080);
  }
  install({nat(IPFW_ACTION_SNAT, NAT4, false, 0), tcp_rule(IPFW_ACTION_PERMIT)});
  auto [port, out] = send(0, tcp_frame({}));
  EXPECT_EQ(port, 1);
  EXPECT_EQ(hex(out.data() + 14 + 12, 4), hex(NAT4, 4));
  EXPECT_EQ(ctl->get_tracking(node, nullptr, 0), 1) << "the connection of both segments";
}

TEST_F(FilterNode, MacFirewallDecidesFirst) {
  ASSERT_NE(make_flow(), nullptr);
  // A rewrite back to the sender leaves by the port it came in at.
  struct macfw_rulespec back = acl(MACFW_ACTION_REWRITE, 0);
  back.rewrite = MACFW_REWRITE_DST;
  memcpy(back.new_dst, STA, 6);
  struct macfw_rulespec ok = acl(MACFW_ACTION_PERMIT, 0);
  ASSERT_EQ(ctl->install_acl(flow, &back, 1, PVND_INSTALL_REPLACE), 0);
  ASSERT_EQ(ctl->install_acl(flow, &ok, 1, PVND_INSTALL_APPEND), 0);
  auto [port, out] = send(0, tcp_frame({}));
  EXPECT_EQ(port, 0);
  EXPECT_EQ(hex(out.data(), 6), hex(STA, 6));
  // A deny rule that names a destination to learn: the refused frame
  // becomes an ARP probe and leaves across.
  struct macfw_rulespec deny = acl(MACFW_ACTION_DENY, 0);
  memcpy(deny.dst_ip, SERVER4, 4);
  ASSERT_EQ(ctl->install_acl(flow, &deny, 1, PVND_INSTALL_REPLACE), 0);
  std::tie(port, out) = send(0, tcp_frame({}));
  EXPECT_EQ(port, 1);
  ASSERT_EQ(out.size(), 42u);
  EXPECT_EQ(hex(out.data(), 6), "ffffffffffff");
  EXPECT_EQ(inet_load16(out.data() + 12), 0x0806);
  EXPECT_EQ(hex(out.data() + 28, 4), "00000000");
  EXPECT_EQ(hex(out.data() + 38, 4), hex(SERVER4, 4));
  // Within the probe interval the next one is refused to port 3.
  EXPECT_EQ(send(0, tcp_frame({})).first, 3);
  struct macfw_rulespec rules[2];
  EXPECT_EQ(ctl->get_acl(flow, nullptr, 0), 1);
  EXPECT_EQ(ctl->get_acl(flow, rules, 2), 1);
  EXPECT_EQ(hex(rules[0].dst_ip, 4), hex(SERVER4, 4));
  // Status word 0 and no records: no ACL, every frame passes again.
  ASSERT_EQ(ctl->install_acl(flow, nullptr, 0, PVND_INSTALL_REPLACE), 0);
  EXPECT_EQ(ctl->get_acl(flow, nullptr, 0), 0);
  EXPECT_EQ(send(0, tcp_frame({})).first, 1);
}

TEST_F(FilterNode, AclThatKeepsOtherEtherTypesOut) {
  ASSERT_NE(make_flow(), nullptr);
  const Bytes vlan = ether_frame(0x8100), pppoe = ether_frame(0x8864);
  // Without an ACL they cross unfiltered.
  EXPECT_EQ(send(0, vlan).first, 1);
  EXPECT_EQ(send(1, pppoe).first, 0);
  std::vector<struct macfw_rulespec> list;
  for (int d = 0; d < 2; ++d) {
    for (u16 type : {0x0800, 0x86dd, 0x0806, 0x888e})
      list.push_back(acl(MACFW_ACTION_PERMIT, d, type));
    list.push_back(acl(MACFW_ACTION_DENY, d));
  }
  ASSERT_EQ(ctl->install_acl(flow, list.data(), static_cast<u32>(list.size()), PVND_INSTALL_REPLACE), 0);
  EXPECT_EQ(send(0, vlan).first, 3);
  EXPECT_EQ(send(1, pppoe).first, 2);
  EXPECT_EQ(send(1, vlan).first, 2);
  EXPECT_EQ(send(0, tcp_frame({})).first, 1);
  EXPECT_EQ(send(1, tcp_frame({.v6 = true})).first, 0);
  EXPECT_EQ(send(0, ether_frame(0x0806)).first, 1);
  EXPECT_EQ(send(0, ether_frame(0x888e)).first, 1);
  // Get-ACL answers in rule-number order across both directions.
  std::vector<struct macfw_rulespec> got(list.size());
  ASSERT_EQ(ctl->get_acl(flow, got.data(), static_cast<u32>(got.size())), static_cast<int>(list.size()));
  EXPECT_EQ(memcmp(got.data(), list.data(), list.size() * sizeof list[0]), 0);
}

// A list reply of the control server for a flow request.
Bytes flow_reply(struct pvnd_control *state, u32 code, u32 node, const struct pvnd_flow *flow,
                 ssize_t (*handler)(struct pvnd_control *, struct portvaned_msg *, u32)) {
  std::vector<u8> buffer(8192, 0);
  auto *msg = reinterpret_cast<struct portvaned_msg *>(buffer.data());
  msg->code.set(code);
  msg->u.flow_ref.node.set(node);
  msg->u.flow_ref.fid = flow->mib.fid;
  ssize_t n = handler(state, msg, static_cast<u32>(buffer.size()));
  return n < 0 ? Bytes{} : Bytes(buffer.begin(), buffer.begin() + n);
}

TEST_F(FilterNode, ControlOperations) {
  // The firewall configuration may change until the firewall exists.
  struct ipfw_config config;
  ASSERT_EQ(ctl->get_ipfw(node, &config), 0);
  EXPECT_EQ(config.timeouts[0].get(), 68400u);
  config.timeouts[2].set(33);
  EXPECT_EQ(ctl->tune_ipfw(node, &config), 0);
  struct tcpip_mib mib;
  ASSERT_EQ(ctl->get_tcpip(node, &mib), 0);
  EXPECT_EQ(mib.ip4.version, 4);
  EXPECT_EQ(mib.ip6.version, 6);
  EXPECT_EQ(mib.tcp_in_segs.get(), 0u);
  EXPECT_EQ(ctl->get_tracking(node, nullptr, 0), 0);
  EXPECT_EQ(ctl->get_hostset(node, 1, nullptr, 0), 0);
  EXPECT_EQ(ctl->get_macset(node, 1, nullptr, 0), 0);
  ASSERT_NE(make_flow(), nullptr);
  EXPECT_EQ(fn->ipfw->timeouts[IPFW_STATE_UDP_ONEWAY], 33u);
  errno = 0;
  EXPECT_EQ(ctl->tune_ipfw(node, &config), -1);
  EXPECT_EQ(errno, EBUSY);

  // MAC and host sets by the status word.
  EXPECT_EQ(ctl->tune_macset(node, 4, STA, PVND_SET_ADD), 0);
  EXPECT_EQ(ctl->tune_macset(node, 4, GW, PVND_SET_ADD), 0);
  EXPECT_EQ(ctl->get_macset(node, 4, nullptr, 0), 2);
  EXPECT_EQ(ctl->tune_macset(node, 4, GW, PVND_SET_REMOVE), 0);
  EXPECT_EQ(ctl->tune_macset(node, 4, GW, PVND_SET_REPLACE), 0);
  u8 macs[2][6];
  ASSERT_EQ(ctl->get_macset(node, 4, macs, 2), 1);
  EXPECT_EQ(hex(macs[0], 6), hex(GW, 6));
  EXPECT_EQ(ctl->tune_macset(node, MACFW_SETS_MAX + 1, GW, PVND_SET_ADD), -1);
  EXPECT_EQ(ctl->tune_hostset(node, 2, "a.test", PVND_SET_ADD), 0);
  EXPECT_EQ(ctl->tune_hostset(node, 2, "b.test", PVND_SET_ADD), 0);
  EXPECT_EQ(ctl->tune_hostset(node, 2, "", PVND_SET_REPLACE), 0);
  EXPECT_EQ(ctl->get_hostset(node, 2, nullptr, 0), 0);

  // Rules: appended, read back, removed by an empty replacement.
  install({tcp_rule(IPFW_ACTION_PERMIT)});
  install({tcp_rule(IPFW_ACTION_DENY, true)}, PVND_INSTALL_APPEND);
  struct ipfw_rulespec rules[2];
  ASSERT_EQ(ctl->get_rules(flow, rules, 2), 2);
  EXPECT_EQ(rules[1].head, tcp_rule(IPFW_ACTION_DENY, true).head);
  struct ipfw_rulespec bad = tcp_rule(IPFW_ACTION_PERMIT);
  bad.src.family = 77;
  EXPECT_EQ(ctl->install_rules(flow, &bad, 1, PVND_INSTALL_APPEND), -1);
  EXPECT_EQ(ctl->get_rules(flow, nullptr, 0), 2);
  install({});
  EXPECT_EQ(ctl->get_rules(flow, nullptr, 0), 0);

  // Get-URL counts the URL with its NUL, 1 without URL.
  auto url_of = [&] { return flow_reply(state, PVND_MSG_GET_URL, 0, flow, pvnd_ctl_cmd_get_url); };
  Bytes reply = url_of();
  ASSERT_EQ(reply.size(), 13u);
  EXPECT_EQ(inet_load32(reply.data() + 8), 1u);
  EXPECT_EQ(reply[12], 0);
  ASSERT_EQ(ctl->install_url(flow, "http://p.test/", 0), 0);
  reply = url_of();
  ASSERT_EQ(reply.size(), 12u + 15);
  EXPECT_EQ(inet_load32(reply.data() + 8), 15u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data() + 12)), "http://p.test/");
  EXPECT_EQ(reply.back(), 0);
  ASSERT_EQ(ctl->install_url(flow, "", 0), 0);
  EXPECT_EQ(url_of().size(), 13u);
}

// A TCP segment between the station's port 40000 and the server's port 80,
// either way, with its numbers and a checksum that verifies (unless bad).
Bytes conversation(bool v6, bool from_station, u8 flags, u32 seq, u32 ack, bool bad = false) {
  Bytes l4(20, 0);
  inet_store16(l4.data(), from_station ? 40000 : 80);
  inet_store16(l4.data() + 2, from_station ? 80 : 40000);
  inet_store32(l4.data() + 4, seq);
  inet_store32(l4.data() + 8, ack);
  l4[12] = 0x50;
  l4[13] = flags;
  inet_store16(l4.data() + 14, 8192);
  const u8 *station = v6 ? CLIENT6 : CLIENT4, *server = v6 ? SERVER6 : SERVER4;
  const u8 *src = from_station ? station : server, *dst = from_station ? server : station;
  const size_t asize = v6 ? 16 : 4;
  const u32 sum = sum_words(dst, asize, sum_words(src, asize)) + 6 + 20;
  inet_store16(l4.data() + 16, static_cast<u16>(~fold(sum_words(l4.data(), 20, sum)) ^ (bad ? 0x0101 : 0)));
  Bytes ip(v6 ? 40 : 20, 0);
  if (v6) {
    ip[0] = 0x60;
    inet_store16(ip.data() + 4, 20);
    ip[6] = 6;
    ip[7] = 64;
    memcpy(ip.data() + 8, src, 16);
    memcpy(ip.data() + 24, dst, 16);
  } else {
    ip[0] = 0x45;
    inet_store16(ip.data() + 2, 40);
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip.data() + 12, src, 4);
    memcpy(ip.data() + 16, dst, 4);
    inet_ip_set_checksum(ip.data(), 20);
  }
  Bytes f(14 + ip.size() + l4.size());
  memcpy(f.data(), from_station ? GW : STA, 6);
  memcpy(f.data() + 6, from_station ? STA : GW, 6);
  inet_store16(f.data() + 12, v6 ? 0x86dd : 0x0800);
  memcpy(f.data() + 14, ip.data(), ip.size());
  memcpy(f.data() + 14 + ip.size(), l4.data(), l4.size());
  return f;
}

// Two routes: the station's segments enter its own flow at the client
// port, the server's answers the server's flow at the network port, and
// only the station's flow has rules. Its keep-state connections see both
// directions all the same: a handshake makes them established (kept for
// the long timeout), whichever flow carried each segment; a bare answer
// with a wrong checksum does not.
TEST_F(FilterNode, ConnectionsSeeAnswersOnAFlowWithoutRules) {
  const u8 SERVER_MAC[6] = {0x02, 0, 0, 0, 0, 0x55};
  struct pvnd_fid fid;
  memcpy(fid.bytes, BSS, 6);
  memcpy(fid.bytes + 6, SERVER_MAC, 6);
  struct pvnd_flow *server = node->ops.new_flow(node, BSS, SERVER_MAC, &fid);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(make_flow(), nullptr);
  struct ipfw_rulespec keep = tcp_rule(IPFW_ACTION_PERMIT);
  keep.options.set(IPFW_OPT_KEEP_STATE);
  install({keep});
  struct pvnd_flow *station = flow;
  auto via = [&](struct pvnd_flow *f, unsigned port, const Bytes &frame) {
    flow = f;
    const int out = send(port, frame).first;
    flow = station;
    return out;
  };
  auto states = [&] {
    std::vector<struct ipfw_conn_record> records(static_cast<size_t>(ctl->get_tracking(node, nullptr, 0)));
    ctl->get_tracking(node, records.data(), static_cast<u32>(records.size()));
    std::vector<u32> out;
    for (const auto &r : records)
      out.push_back(r.tcp_state.get());
    return out;
  };
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    EXPECT_EQ(via(station, 0, conversation(v6, true, 0x02, 1000, 0)), 1);
    EXPECT_EQ(via(server, 1, conversation(v6, false, 0x12, 5000, 1001, true)), 0) << "passes, changes nothing";
    EXPECT_EQ(via(station, 0, conversation(v6, true, 0x10, 1001, 5001)), 1);
    EXPECT_EQ(states(), std::vector<u32>{1}) << "the SYN-ACK the station's kernel dropped did not count";
    EXPECT_EQ(via(server, 1, conversation(v6, false, 0x12, 5000, 1001)), 0);
    EXPECT_EQ(via(station, 0, conversation(v6, true, 0x10, 1001, 5001)), 1);
    EXPECT_EQ(states(), std::vector<u32>{2});
    // Idle for 70 s, then for the setup timeout past that: still tracked.
    clock_now.sec += 70;
    ipfw_expire(fn->ipfw);
    EXPECT_EQ(states(), std::vector<u32>{2});
    EXPECT_EQ(via(server, 1, conversation(v6, false, 0x18, 5001, 1001)), 0);
    EXPECT_EQ(via(station, 0, conversation(v6, true, 0x11, 1001, 5001)), 1);
    EXPECT_EQ(states(), std::vector<u32>{3});
    clock_now.sec += 60;
    ipfw_expire(fn->ipfw);
    EXPECT_EQ(states(), std::vector<u32>{});
  }
  node->ops.destroy_flow(server);
}

// A flow removed and made again (a station's re-association) starts with
// none of its old connections: they went with the flow, so that each
// cycle cannot leave another share's worth behind.
TEST_F(FilterNode, RemovedFlowTakesItsConnections) {
  ASSERT_NE(make_flow(), nullptr);
  struct ipfw_rulespec keep = tcp_rule(IPFW_ACTION_PERMIT);
  keep.options.set(IPFW_OPT_KEEP_STATE);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    install({keep});
    for (u16 dport : {80, 81, 82})
      EXPECT_EQ(send(0, tcp_frame({.dport = dport})).first, 1);
    EXPECT_EQ(ctl->get_tracking(node, nullptr, 0), 3);
    node->ops.destroy_flow(flow);
    flow = nullptr;
    EXPECT_EQ(ctl->get_tracking(node, nullptr, 0), 0);
    EXPECT_EQ(mempool_used(fn->ipfw->connpools[IPFW_IP4]), 0u);
    ASSERT_NE(make_flow(), nullptr);
  }
}

TEST_F(FilterNode, RemovalAfterRefusedRecordsLeavesEmptyPools) {
  ASSERT_NE(make_flow(), nullptr);
  // The second record names a set id no set can have: the first stays.
  struct macfw_rulespec list[2] = {acl(MACFW_ACTION_PERMIT, 0), acl(MACFW_ACTION_PERMIT, 0)};
  list[0].src_set.set(3);
  list[1].dst_set.set(0x7fffffff);
  errno = 0;
  EXPECT_EQ(ctl->install_acl(flow, list, 2, PVND_INSTALL_REPLACE), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ctl->get_acl(flow, nullptr, 0), 1);
  EXPECT_EQ(mempool_used(fn->macfw->rulepool), 1u);
  ASSERT_EQ(ctl->tune_macset(node, 3, STA, PVND_SET_ADD), 0);
  // An snat rule onto ports below 1024, which cannot serve the segment's
  // port, and one that translates it.
  auto snat = [](u16 lo, u16 hi) {
    struct ipfw_rulespec r = tcp_rule(IPFW_ACTION_SNAT);
    r.rewrite.family = IPFW_FAMILY_IPV4;
    memcpy(r.rewrite.addr, SERVER4, 4);
    r.rewrite.prefix = 32;
    r.rewrite.nranges = 1;
    r.rewrite.ranges[0].lo.set(lo);
    r.rewrite.ranges[0].hi.set(hi);
    return r;
  };
  install({snat(100, 200)});
  EXPECT_EQ(send(0, tcp_frame({.dport = 443})).first, 3);
  install({snat(2000, 2010)});
  auto [port, out] = send(0, tcp_frame({.dport = 443}));
  EXPECT_EQ(port, 1);
  ASSERT_EQ(out.size(), 54u);
  EXPECT_GE(inet_load16(out.data() + 34), 2000);
  EXPECT_LE(inet_load16(out.data() + 34), 2010);
  install({snat(100, 200)}, PVND_INSTALL_APPEND);
  EXPECT_EQ(ctl->get_tracking(node, nullptr, 0), 1);
  ASSERT_EQ(ctl->install_url(flow, "http://p.test/", 0), 0);
  node->ops.destroy_flow(flow);
  flow = nullptr;
  EXPECT_EQ(mempool_used(fn->macfw->rulepool), 0u);
  EXPECT_EQ(mempool_used(fn->ipfw->rulepool), 0u);
  EXPECT_EQ(mempool_used(fn->redirect->rulepool), 0u);
  EXPECT_EQ(hashtable_count(fn->redirect->urls), 0u);
  // The node goes with its last reference; the set address goes with it.
}

}  // namespace

// Frames through the Filter node as a device or chain hands them to a flow
// port: the MAC firewall, the IP firewall with connection tracking and
// NAT, and the portal redirector, on the daemon's own state. Each input
// meets a new Filter node with two flows that share its firewalls, as a
// chain uses them: flow A carries the client's frames in at port 0 (rules
// that deny, keep state and translate source and destination), flow B the
// network's frames in at port 1 (the same translations, whose reverse
// rules turn the replies back, then check-state and denials); for frames
// in at its port 0 flow B's rules decide nothing, so that the redirector
// answers them when it has a portal URL. Recording
// devices on the four ports check what leaves; everything goes at the end
// of the input.
//
// Checks: a frame's length adds up over its buffers; frames in at ports 2
// and 3 are refused and nothing leaves; at most one frame leaves per input
// frame; a frame that left by its side's reject port from a flow without
// ACL keeps its length and Ethernet header; a frame passed across whose
// IPv4 header checksum or TCP, UDP or ICMP checksum was right still has it
// right (NAT keeps them); a redirect answer leaves by port 0 with the
// request's Ethernet addresses exchanged and right checksums, and carries
// none of the request's Cookie or Authorization lines.
//
// Input: a first byte (bits 0-1: number of 528-byte IP rules that follow as
// records; bits 2-3: number of 80-byte ACL records that follow; bit 4: the
// rules and records go to flow B instead of A; bit 5: flow B gets a portal
// URL), then records of a kind byte and a 16-bit big-endian length with
// the bytes:
//  0  a frame into a flow: bit 3 of the kind flow B, bits 4-5 the port,
//     bits 6-7 times 20 bytes in the first buffer (0: one buffer);
//  1  as 0, with the IP lengths and the IPv4, TCP, UDP and ICMP checksums
//     made right first;
//  2  time passing: 16-bit milliseconds, then a pass of the event loop;
//  3  Install-URL on the flow of bit 3 with the bytes as text;
//  4  Tune-MACSet: 32-bit set id, 6-byte address, 8-bit operation;
//  5  the lists: tracking, ACL and rules of both flows, with the 8-bit
//     capacity of the record;
//  6  as 1, with the acknowledgement number of a TCP segment set to answer
//     the redirector's last SYN-ACK first (its sequence numbers are keyed
//     hashes, which the fuzzer cannot guess).
#include <netinet/in.h>
#include <netinet/ip6.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/nodes/filter_node.h"
#include "filter/ipfw.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/nodes.h"
#include "fuzz/common/report.h"
#include "inet.h"
#include "packet.h"
#include "utility/ipfw_text.h"

namespace {

using Bytes = std::vector<u8>;

constexpr int MAX_RECORDS = 64;
constexpr u32 ETHER_HEADER = 14;

const u8 BSSID[6] = {0x02, 0, 0, 0, 0x0b, 1};
const u8 CLIENT[6] = {0x02, 0, 0, 0, 0, 7};
const u8 GATEWAY[6] = {0x02, 0, 0, 0, 0, 9};

// The rules of the two flows, as an operator writes them.
const char *const NAT[] = {
    "dnat in 6 from any to 203.0.113.10 80 dst 10.0.0.9 8080",
    "snat in 17 from any to any src 198.51.100.1 20000-20100",
    "snat in 6 from any to any 5000-5100 src 198.51.100.2 100-200",
    "dnat in 17 from any to 2001:db8:53::1 53 dst fd00::53 5353",
};
const char *const RULES_A[] = {"deny in 6 from any to any 25", "deny in 17 from any to any 6002",
                               "permit in ip from any to any keep-state"};
const char *const RULES_B[] = {"permit out ip from any to any check-state", "deny out 6 from any to any setup",
                               "deny out 17 from any to any 7000-7999"};

// What a device was handed.
struct Sent {
  unsigned port;
  Bytes bytes;
};
std::vector<Sent> sent;
// PVFUZZ_TRACE set: where every frame went.
const bool tracing = getenv("PVFUZZ_TRACE") != nullptr;

struct pvnd_dev devices[4];

int recording_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *, u8 *) {
  u32 total = 0;
  packet_foreach_fragment(f, packet) total += packet_fragsize(f);
  if (total != packet->length)
    pvfuzz::fail("frame length %u but %u bytes in its buffers", packet->length, total);
  Bytes b(packet->length);
  packet_read(packet, 0, packet->length, b.data());
  sent.push_back({static_cast<unsigned>(dev - devices), std::move(b)});
  return 0;
}

void setup_devices(struct pvnd_control *state) { pvfuzz::fake_devices(state, devices, 7800, recording_transmit); }

struct pvnd_flow *make_flow(struct pvnd_node *node, const u8 *client) { return pvfuzz::node_flow(node, BSSID, client); }

void install(struct pvnd_node *node, struct pvnd_flow *flow, const char *const *texts, size_t n) {
  for (size_t i = 0; i < n; i++) {
    struct ipfw_rulespec rule;
    memset(&rule, 0, sizeof rule);
    if (ipfw_rule_compile(&rule, texts[i], 1) != 0)
      pvfuzz::fail("rule does not compile: %s", texts[i]);
    if (node->ops.ctl->install_rules(flow, &rule, 1, PVND_INSTALL_APPEND) < 0)
      pvfuzz::fail("rule refused: %s", texts[i]);
  }
}

// ---- Checksums ----

u32 sum(const u8 *p, size_t n, u32 initial = 0) { return inet_csum(initial, p, static_cast<u32>(n)); }

// The transport part of an unfragmented IP packet without IPv6 extension
// headers: its protocol, offset and length, or false.
bool transport(const Bytes &f, u8 *proto, size_t *offset, size_t *length) {
  if (f.size() < ETHER_HEADER + 20)
    return false;
  const u16 type = inet_load16(&f[12]);
  const u8 *ip = &f[ETHER_HEADER];
  const size_t avail = f.size() - ETHER_HEADER;
  if (type == 0x0800 && ip[0] >> 4 == 4) {
    const size_t ihl = (ip[0] & 0x0fu) * 4u, total = inet_load16(ip + 2);
    if (ihl < 20 || total < ihl || total > avail || (inet_load16(ip + 6) & 0x3fff) != 0)
      return false;
    *proto = ip[9];
    *offset = ETHER_HEADER + ihl;
    *length = total - ihl;
    return true;
  }
  if (type == 0x86dd && avail >= 40 && ip[0] >> 4 == 6) {
    const size_t payload = inet_load16(ip + 4);
    if (payload == 0 || 40 + payload > avail)
      return false;
    *proto = ip[6];
    *offset = ETHER_HEADER + 40;
    *length = payload;
    return true;
  }
  return false;
}

u32 pseudo_sum(const Bytes &f, u8 proto, size_t length) {
  const u8 *ip = &f[ETHER_HEADER];
  if (ip[0] >> 4 == 4) {
    u8 p[12] = {};
    memcpy(p, ip + 12, 8);
    p[9] = proto;
    inet_store16(p + 10, static_cast<u16>(length));
    return sum(p, sizeof p);
  }
  u8 p[40] = {};
  memcpy(p, ip + 8, 32);
  inet_store32(p + 32, static_cast<u32>(length));
  p[39] = proto;
  return sum(p, sizeof p);
}

// Where the transport checksum lies and whether the pseudo header counts.
bool checksum_field(u8 proto, bool v6, size_t length, size_t *at, bool *pseudo) {
  switch (proto) {
    case IPPROTO_TCP:
      *at = 16;
      *pseudo = true;
      return length >= 20;
    case IPPROTO_UDP:
      *at = 6;
      *pseudo = true;
      return length >= 8;
    case IPPROTO_ICMP:
      *at = 2;
      *pseudo = false;
      return !v6 && length >= 8;
    case IPPROTO_ICMPV6:
      *at = 2;
      *pseudo = true;
      return v6 && length >= 8;
    default:
      return false;
  }
}

// -1 no IPv4 header or not whole, else whether its checksum is right.
int ip4_header_ok(const Bytes &f) {
  if (f.size() < ETHER_HEADER + 20 || inet_load16(&f[12]) != 0x0800 || f[ETHER_HEADER] >> 4 != 4)
    return -1;
  const size_t ihl = (f[ETHER_HEADER] & 0x0fu) * 4u;
  if (ihl < 20 || ETHER_HEADER + ihl > f.size())
    return -1;
  return inet_ip_checksum_ok(&f[ETHER_HEADER], static_cast<u32>(ihl)) ? 1 : 0;
}

// -1 nothing to check (no checksum, a UDP datagram without one), else
// whether the transport checksum is right.
int transport_ok(const Bytes &f) {
  u8 proto;
  size_t offset, length, at;
  bool pseudo;
  if (!transport(f, &proto, &offset, &length))
    return -1;
  const bool v6 = f[ETHER_HEADER] >> 4 == 6;
  if (!checksum_field(proto, v6, length, &at, &pseudo))
    return -1;
  if (proto == IPPROTO_UDP && !v6 && inet_load16(&f[offset + at]) == 0)
    return -1;
  const u32 initial = pseudo ? pseudo_sum(f, proto, length) : 0;
  return sum(&f[offset], length, initial) == 0xffff ? 1 : 0;
}

// Lengths and checksums made right, so that the input reaches the
// tracking and translation behind the checks.
void repair(Bytes &f) {
  if (f.size() < ETHER_HEADER + 20 || f.size() - ETHER_HEADER > 0xffff)
    return;
  u8 *ip = &f[ETHER_HEADER];
  const size_t avail = f.size() - ETHER_HEADER;
  const u16 type = inet_load16(&f[12]);
  if (type == 0x0800 && ip[0] >> 4 == 4) {
    const size_t ihl = (ip[0] & 0x0fu) * 4u;
    if (ihl < 20 || ihl > avail)
      return;
    inet_store16(ip + 2, static_cast<u16>(avail));
    inet_ip_set_checksum(ip, static_cast<u32>(ihl));
  } else if (type == 0x86dd && avail >= 40 && ip[0] >> 4 == 6) {
    inet_store16(ip + 4, static_cast<u16>(avail - 40));
  } else {
    return;
  }
  u8 proto;
  size_t offset, length, at;
  bool pseudo;
  if (!transport(f, &proto, &offset, &length) || !checksum_field(proto, ip[0] >> 4 == 6, length, &at, &pseudo))
    return;
  if (proto == IPPROTO_UDP)
    inet_store16(&f[offset + 4], static_cast<u16>(length));
  inet_store16(&f[offset + at], 0);
  const u32 initial = pseudo ? pseudo_sum(f, proto, length) : 0;
  u16 c = static_cast<u16>(~sum(&f[offset], length, initial));
  if (c == 0 && proto == IPPROTO_UDP)
    c = 0xffff;
  inet_store16(&f[offset + at], c);
}

// The acknowledgement that the redirector's last SYN-ACK asks for.
u32 portal_ack;

void remember_answer(const Bytes &f) {
  u8 proto;
  size_t offset, length;
  if (transport(f, &proto, &offset, &length) && proto == IPPROTO_TCP && length >= 20 &&
      (f[offset + 13] & 0x12) == 0x12)
    portal_ack = inet_load32(&f[offset + 4]) + 1;
}

void answer_portal(Bytes &f) {
  u8 proto;
  size_t offset, length;
  if (transport(f, &proto, &offset, &length) && proto == IPPROTO_TCP && length >= 20)
    inet_store32(&f[offset + 8], portal_ack);
}

// ---- Frames ----

void send_frame(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, u8 kind, const Bytes &bytes,
                bool has_acl) {
  if (bytes.empty())
    return;
  struct packet *p = packet_alloc_copy(state->packet_pool, bytes.data(), static_cast<u32>(bytes.size()));
  if (!p)
    return;
  u32 split = ((kind >> 6) & 3) * 20u;
  if (split && split < p->length) {
    struct packet *rest = packet_alloc_copy(state->packet_pool, bytes.data() + split, p->length - split);
    if (rest) {
      packet_trim(p, p->length - split);
      if (packet_append(p, rest) < 0)
        packet_free(rest);
    }
  }
  const bool whole = packet_headsize(p) >= ETHER_HEADER;
  sent.clear();
  const int rc = pvnd_flow_input(flow, port, p);
  packet_free(p);
  if (tracing) {
    pvfuzz::trace("%zu bytes in at port %u: %d, %s %u, %zu bytes", bytes.size(), port, rc,
                  sent.empty() ? "nothing out" : "out at port", sent.empty() ? 0 : sent[0].port,
                  sent.empty() ? 0 : sent[0].bytes.size());
  }

  if (port >= 2) {
    PVFUZZ_CHECK(rc == -1 && sent.empty(), "a frame in at port %u was taken (%d, %zu out)", port, rc, sent.size());
    return;
  }
  PVFUZZ_CHECK(sent.size() <= 1, "%zu frames left for one", sent.size());
  if (sent.empty())
    return;
  const Sent &out = sent[0];
  const unsigned across = port == 0 ? 1 : 0, reject = port == 0 ? 3 : 2;
  if (out.port == reject) {
    // Translations may have been made before a rule refused it, but
    // nothing was taken off or put in front.
    if (!has_acl)
      PVFUZZ_CHECK(out.bytes.size() == bytes.size() &&
                       memcmp(out.bytes.data(), bytes.data(), std::min<size_t>(bytes.size(), ETHER_HEADER)) == 0,
                   "a refused frame of %zu bytes left as %zu bytes", bytes.size(), out.bytes.size());
    return;
  }
  if (!whole)
    pvfuzz::fail("a frame without a whole Ethernet header left by port %u", out.port);
  if (out.port == across) {
    if (ip4_header_ok(bytes) == 1 && ip4_header_ok(out.bytes) == 0)
      pvfuzz::fail("passed across with a wrong IPv4 header checksum");
    if (transport_ok(bytes) == 1 && transport_ok(out.bytes) == 0)
      pvfuzz::fail("passed across with a wrong transport checksum");
    return;
  }
  if (out.port == port && port == 0 && !has_acl) {
    // The redirector's answer.
    PVFUZZ_CHECK(memcmp(&out.bytes[0], &bytes[6], 6) == 0 && memcmp(&out.bytes[6], &bytes[0], 6) == 0,
                 "a redirect answer without the request's addresses exchanged");
    PVFUZZ_CHECK(ip4_header_ok(out.bytes) != 0, "a redirect answer with a wrong IPv4 header checksum");
    PVFUZZ_CHECK(transport_ok(out.bytes) == 1, "a redirect answer with a wrong TCP checksum");
    // The request's credentials never go back in the answer: the URL
    // that the answer names is percent-encoded.
    std::string text(out.bytes.begin(), out.bytes.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    PVFUZZ_CHECK(text.find("cookie:") == std::string::npos && text.find("authorization:") == std::string::npos,
                 "a redirect answer with the request's header lines");
    remember_answer(out.bytes);
    return;
  }
  if (!has_acl)
    pvfuzz::fail("a frame in at port %u left by port %u", port, out.port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setup_devices(pvfuzz::daemon());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct pvnd_control *state = pvfuzz::daemon();
  if (devices[0].owner != state)
    setup_devices(state);
  pvfuzz::Input in(data, size);
  const u8 first = in.u8v();
  portal_ack = 0;

  struct pvnd_node *node = pvnd_filter_create(state);
  if (!node)
    pvfuzz::fail("no filter node");
  for (unsigned p = 0; p < 4; p++)
    (void)pvnd_node_attach(node, p, &devices[p]);
  struct pvnd_flow *fa = make_flow(node, CLIENT);
  struct pvnd_flow *fb = make_flow(node, GATEWAY);
  if (!fa || !fb)
    pvfuzz::fail("no filter flow");
  const struct pvnd_node_ops *ops = node->ops.ctl;
  install(node, fa, NAT, std::size(NAT));
  install(node, fa, RULES_A, std::size(RULES_A));
  install(node, fb, NAT, std::size(NAT));
  install(node, fb, RULES_B, std::size(RULES_B));

  struct pvnd_flow *target = (first & 0x10) ? fb : fa;
  for (unsigned r = 0; r < (first & 3u); r++) {
    struct ipfw_rulespec rule = {};
    std::span<const u8> bytes = in.record(sizeof rule);
    memcpy(&rule, bytes.data(), bytes.size());
    (void)ops->install_rules(target, &rule, 1, PVND_INSTALL_APPEND);
  }
  for (unsigned r = 0; r < ((first >> 2) & 3u); r++) {
    struct macfw_rulespec acl = {};
    std::span<const u8> bytes = in.record(sizeof acl);
    memcpy(&acl, bytes.data(), bytes.size());
    (void)ops->install_acl(target, &acl, 1, PVND_INSTALL_APPEND);
  }
  if (first & 0x20)
    (void)ops->install_url(fb, "http://portal.test/login", 0);
  auto has_acl = [](struct pvnd_flow *flow) {
    return reinterpret_cast<struct pvnd_filter_flow *>(flow)->acl != nullptr;
  };

  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    const u8 kind = in.u8v();
    std::span<const u8> body = in.record(0xffff);
    pvfuzz::Input record(body.data(), body.size());
    struct pvnd_flow *flow = (kind & 0x08) ? fb : fa;
    switch (kind & 0x07) {
      case 0:
      case 1:
      case 6: {
        Bytes frame(body.begin(), body.end());
        if ((kind & 0x07) == 6)
          answer_portal(frame);
        if (kind & 0x07)
          repair(frame);
        send_frame(state, flow, (kind >> 4) & 3, kind, frame, has_acl(flow));
        break;
      }
      case 2:
        pvfuzz::advance_clock(record.u16v());
        pvfuzz::daemon_pass();
        break;
      case 3: {
        std::string url(reinterpret_cast<const char *>(body.data()), body.size());
        (void)ops->install_url(flow, url.c_str(), 0);
        break;
      }
      case 4: {
        const u32 set = record.u32v();
        std::span<const u8> mac = record.bytes(6);
        u8 address[6] = {};
        memcpy(address, mac.data(), mac.size());
        static constexpr u8 none[6] = {};
        (void)ops->tune_macset(node, set, memcmp(address, none, 6) ? address : nullptr, record.u8v());
        break;
      }
      case 5: {
        const u32 capacity = record.u8v();
        std::vector<struct ipfw_conn_record> conns(capacity + 1);
        const int total = ops->get_tracking(node, conns.data(), capacity);
        PVFUZZ_CHECK(total >= 0, "tracking list failed");
        for (struct pvnd_flow *f : {fa, fb}) {
          std::vector<struct macfw_rulespec> acl(capacity + 1);
          std::vector<struct ipfw_rulespec> rules(capacity + 1);
          PVFUZZ_CHECK(ops->get_acl(f, acl.data(), capacity) >= 0, "ACL list failed");
          PVFUZZ_CHECK(ops->get_rules(f, rules.data(), capacity) >= 0, "rule list failed");
        }
        break;
      }
      default:
        break;
    }
  }

  node->ops.destroy_flow(fa);
  node->ops.destroy_flow(fb);
  pvnd_node_release(node);
  pvfuzz::daemon_reset();
  return 0;
}

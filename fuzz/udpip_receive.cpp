// The UDP/IP device's receive chain with every tunnel decapsulation behind
// it. Each input meets a daemon that was just set up through its control
// requests (fuzz/common/ctl.h): a device on the loopback interface, an
// endpoint socket per tunnel protocol and IP version, two tunnel nodes of
// each, and routes with flows between them, so that what a tunnel node
// decapsulates passes a Policer, Shaper or Null node into the other tunnel
// and out of the device again.
//
// Input: records of a kind byte and a 16-bit big-endian length with the
// bytes:
//  0  an IP packet, outer header first, into the chain at the raw socket's
//     step (input checks and reassembly, socket lookup, identification);
//  1  an Ethernet frame into the chain at the AF_XDP step (at least 14
//     bytes; shorter records are skipped, as the kernel delivers no such
//     frame);
//  2  a datagram through a real socket to an endpoint, read by the
//     endpoint's own read callback in a pass of the event loop: endpoint
//     index, source (bit 0: the second peer, bit 1: the endpoint's own
//     address instead of a peer), 16-bit source port, then the payload
//     (UDP payload, or GRE header and frame);
//  3  an ICMP (first byte even) or ICMPv6 (odd) message, without IP
//     header, through a raw socket to the listener of a device (first
//     byte bit 1: the second device);
//  4  time passing: 16-bit big-endian milliseconds, then a pass of the
//     event loop.
// Kind bits on 0 and 1: bit 3, the IP and UDP lengths and checksums are
// made right before the packet goes in; bit 4, the packet goes into the
// second device's chain (the loopback device's otherwise).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/udpip.h"
#include "fuzz/common/ctl.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/repair.h"
#include "fuzz/common/report.h"
#include "inet.h"
#include "inet/stack.h"
#include "log.h"
#include "packet.h"

namespace {

constexpr int MAX_RECORDS = 32;

// Client MAC whose flows the packet traces follow.
constexpr u8 TRACED_CLIENT[6] = {0x02, 0x00, 0x00, PVND_PROTO_VXLAN, 0x00, 0x01};

// A whole, unfragmented GRE packet (IPv4 or IPv6 outer header without
// extension headers), as the chain would take it: the offset of its GRE
// header and its source address; false for anything else.
bool whole_gre(std::span<const u8> b, size_t *gre, const u8 **source, bool *v6) {
  if (b.size() < 20)
    return false;
  if (b[0] >> 4 == 4) {
    size_t ihl = (b[0] & 15u) * 4;
    if (ihl < 20 || b.size() < ihl + 4 || b[9] != IPPROTO_GRE || static_cast<size_t>(b[2] << 8 | b[3]) != b.size() ||
        ((b[6] << 8 | b[7]) & 0x3fff) != 0)
      return false;
    *gre = ihl;
    *source = b.data() + 12;
    *v6 = false;
    return true;
  }
  if (b[0] >> 4 != 6 || b.size() < 44 || b[6] != IPPROTO_GRE || (b[4] << 8 | b[5]) + 40u != b.size())
    return false;
  *gre = 40;
  *source = b.data() + 8;
  *v6 = true;
  return true;
}

// The flows that a GRE packet's input counted: each is the flow of the
// packet's source and of the inner frame's source MAC, read behind the
// checksum, key and sequence number words that the flags announce; a
// packet with source routing or another version reaches none.
struct GreCheck {
  std::vector<std::pair<const pvfuzz::Flow *, u64>> before;
  bool armed = false;
  bool routed = false;
  const u8 *source = nullptr;
  bool v6 = false;
  u8 inner_source[6] = {};
  bool has_inner = false;

  void arm(const pvfuzz::Topology &t, std::span<const u8> bytes) {
    size_t g;
    if (!whole_gre(bytes, &g, &source, &v6))
      return;
    const u8 flags = bytes[g], version = bytes[g + 1] & 7;
    routed = (flags & 0x40) || version != 0;
    const size_t frame = g + 4 + ((flags & 0x80) ? 4 : 0) + ((flags & 0x20) ? 4 : 0) + ((flags & 0x10) ? 4 : 0);
    has_inner = bytes.size() >= frame + 14;
    if (has_inner)
      memcpy(inner_source, bytes.data() + frame + 6, 6);
    struct pvnd_control *c = pvfuzz::daemon();
    for (const pvfuzz::Flow &f : t.flows)
      if (f.from.proto == PVND_PROTO_GRE)
        if (struct pvnd_flow *flow = pvnd_table_find_flow(c->table, &f.fid))
          before.emplace_back(&f, flow->mib.ports[0].packets_in.get());
    armed = true;
  }

  void check() const {
    if (!armed)
      return;
    struct pvnd_control *c = pvfuzz::daemon();
    for (const auto &[f, count] : before) {
      struct pvnd_flow *flow = pvnd_table_find_flow(c->table, &f->fid);
      if (!flow || flow->mib.ports[0].packets_in.get() == count)
        continue;
      const bool fv6 = f->from.peer.sa.sa_family == AF_INET6;
      const void *peer = fv6 ? static_cast<const void *>(&f->from.peer.sin6.sin6_addr) : &f->from.peer.sin.sin_addr;
      PVFUZZ_CHECK(!routed && has_inner && fv6 == v6 && memcmp(peer, source, v6 ? 16 : 4) == 0 &&
                       memcmp(inner_source, f->client, 6) == 0,
                   "a GRE packet reached the flow of client %02x:%02x:%02x:%02x:%02x:%02x, which it does not name",
                   f->client[0], f->client[1], f->client[2], f->client[3], f->client[4], f->client[5]);
    }
  }
};

void push_chain(const pvfuzz::Topology &t, struct pvnd_dev *dev, std::span<const u8> body, s8 step, bool repair) {
  struct pvnd_control *c = pvfuzz::daemon();
  std::vector<u8> bytes(body.begin(), body.end());
  if (repair)
    pvfuzz::repair_ip(bytes, step == PVND_UDPIP_RX_DECAP ? 14 : 0, true);
  GreCheck gre;
  if (step == PVND_UDPIP_RX_INPUT)
    gre.arm(t, bytes);
  struct packet *p = packet_alloc_copy(c->packet_pool, bytes.data(), static_cast<u32>(bytes.size()));
  if (!p)
    return;
  PVND_TAG(p)->step = step;
  PVND_TAG(p)->hdrlen = 0;
  pvnd_udpip_receive(dev, p, nullptr);
  packet_free(p);
  gre.check();
}

// A datagram from a socket of the harness, bound to the source address.
void send_datagram(const pvfuzz::Topology &t, pvfuzz::Input &in) {
  const pvfuzz::Endpoint &e = t.endpoints[in.u8v() % t.endpoints.size()];
  u8 source = in.u8v();
  u16 sport = in.u16v();
  std::span<const u8> payload = in.rest();
  bool v6 = e.address.sa.sa_family == AF_INET6;
  union pvnd_sockaddr from =
      (source & 2) ? e.address : pvfuzz::peer_address(e.proto, v6, source & 1);
  bool gre = e.proto == PVND_PROTO_GRE;
  int fd = socket(v6 ? AF_INET6 : AF_INET, gre ? SOCK_RAW : SOCK_DGRAM, gre ? int{IPPROTO_GRE} : int{IPPROTO_UDP});
  if (fd < 0)
    return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  union pvnd_sockaddr to = e.address;
  if (gre) {
    from.sin.sin_port = 0;
    to.sin.sin_port = 0;
  } else {
    from.sin.sin_port = htons(sport);
  }
  socklen_t len = v6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  if (bind(fd, &from.sa, len) == 0)
    (void)sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT, &to.sa, len);
  close(fd);
  pvfuzz::daemon_pass();
}

void send_icmp(const pvfuzz::Topology &t, pvfuzz::Input &in) {
  u8 which = in.u8v();
  bool v6 = which & 1;
  std::span<const u8> message = in.rest();
  if (message.size() < 4)
    return;
  pvfuzz::Bytes m(message.begin(), message.end());
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0)
    return;
  union pvnd_sockaddr to = t.endpoint(PVND_PROTO_VXLAN, v6, (which >> 1) & 1).address;
  to.sin.sin_port = 0;
  if (!v6) {
    m[2] = m[3] = 0;
    u16 sum = static_cast<u16>(~inet_csum(0, m.data(), static_cast<u32>(m.size())));
    m[2] = static_cast<u8>(sum >> 8);
    m[3] = static_cast<u8>(sum);
  }
  socklen_t len = v6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  (void)sendto(fd, m.data(), m.size(), MSG_DONTWAIT, &to.sa, len);
  close(fd);
  pvfuzz::daemon_pass();
}

// The IP counters of pvn show DEV inet: every packet a device counted as
// delivered, or refused for an error, a truncation or at the header's
// removal, was first counted as received (a reassembled datagram once, for
// fragments that were each received).
void check_inet_counts(struct pvnd_dev *dev) {
  const struct inet_stack *inet = pvnd_udpip_of(dev)->inet;
  for (const struct inet_stats *st : {&inet->stats4, &inet->stats6}) {
    const u64 outcomes = st->in_delivers.get() + st->in_errors.get() + st->in_truncated.get() + st->in_discards.get();
    PVFUZZ_CHECK(outcomes <= st->in_receives.get(),
                 "%s: %llu delivered or refused of %llu received (IPv%d)", dev->mib.name,
                 static_cast<unsigned long long>(outcomes), static_cast<unsigned long long>(st->in_receives.get()),
                 st == &inet->stats4 ? 4 : 6);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::daemon();
  log_config.level = LOG_LEVEL_TRACE;
  memcpy(log_config.trace_mac, TRACED_CLIENT, 6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct pvnd_control *c = pvfuzz::daemon();
  pvfuzz::Topology t = pvfuzz::build_topology();
  struct pvnd_dev *devs[2] = {pvnd_table_find_device(c->table, pvfuzz::side_ifindex(0)),
                              pvnd_table_find_device(c->table, pvfuzz::side_ifindex(1))};
  pvfuzz::Input in(data, size);
  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    u8 kind = in.u8v();
    std::span<const u8> body = in.record(0xffff);
    pvfuzz::Input record(body.data(), body.size());
    switch (kind & 0x07) {
      case 0:
        if (!body.empty())
          push_chain(t, devs[(kind >> 4) & 1], body, PVND_UDPIP_RX_INPUT, kind & 0x08);
        break;
      case 1:
        if (body.size() >= 14)
          push_chain(t, devs[(kind >> 4) & 1], body, PVND_UDPIP_RX_DECAP, kind & 0x08);
        break;
      case 2:
        send_datagram(t, record);
        break;
      case 3:
        send_icmp(t, record);
        break;
      case 4:
        pvfuzz::advance_clock(record.u16v());
        pvfuzz::daemon_pass();
        break;
      default:
        break;
    }
  }
  for (struct pvnd_dev *dev : devs)
    if (dev)
      check_inet_counts(dev);
  pvfuzz::daemon_reset();
  return 0;
}

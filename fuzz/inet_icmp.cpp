// ICMP errors: parsing the path-MTU reports that reach a tunnel endpoint's
// listeners (ICMP with its IPv4 header, ICMPv6 without), and building the
// "fragmentation needed" and "packet too big" errors in place over an
// offending packet from the daemon's pool. A built error must be a whole,
// checksummed error within the size limit.
//
// Input: a kind byte (bits 0-1: 0 parse ICMP, 1 parse ICMPv6, 2 build the
// IPv4 error, 3 build the IPv6 error; bits 2-4: head room taken from the
// packet; bits 5-7: its DSCP), for the builders a 32-bit big-endian MTU,
// then the message or the packet.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "daemon/control/control.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/packet_check.h"
#include "fuzz/common/report.h"
#include "inet.h"
#include "inet/icmp.h"
#include "packet.h"

namespace {

void check_report(const struct inet_icmp_report &r, bool v6) {
  int family = v6 ? AF_INET6 : AF_INET;
  if (r.local.sa.sa_family != family || r.peer.sa.sa_family != family)
    pvfuzz::fail("report with address families %u and %u", r.local.sa.sa_family, r.peer.sa.sa_family);
  if (r.mtu < (v6 ? INET_MIN_MTU6 : INET_MIN_MTU4))
    pvfuzz::fail("report of an MTU of %u", r.mtu);
}

void check_error4(struct packet *p) {
  pvfuzz::check_packet(p, "ICMP error");
  if (p->fragcount != 1 || p->length < 28 || p->length > 576)
    pvfuzz::fail("ICMP error of %u bytes in %u fragments", p->length, p->fragcount);
  const u8 *h = p->data;
  if (h[0] != 0x45 || inet_load16(h + 2) != p->length || !inet_ip_checksum_ok(h, 20))
    pvfuzz::fail("ICMP error with a bad IPv4 header");
  if (inet_csum(0, h + 20, p->length - 20u) != 0xffff || h[20] != 3 || h[21] != 4)
    pvfuzz::fail("ICMP error with a bad ICMP header");
}

void check_error6(struct packet *p) {
  pvfuzz::check_packet(p, "ICMPv6 error");
  if (p->fragcount != 1 || p->length < 48 || p->length > 1280)
    pvfuzz::fail("ICMPv6 error of %u bytes in %u fragments", p->length, p->fragcount);
  const u8 *h = p->data;
  if (h[0] >> 4 != 6 || inet_load16(h + 4) != p->length - 40u || h[6] != IPPROTO_ICMPV6 || h[40] != 2)
    pvfuzz::fail("ICMPv6 error with a bad header");
  u32 sum = inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(h), IPPROTO_ICMPV6, p->length - 40u);
  if (inet_csum(sum, h + 40, p->length - 40u) != 0xffff)
    pvfuzz::fail("ICMPv6 error with a bad checksum");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::daemon();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct pvnd_control *c = pvfuzz::daemon();
  pvfuzz::Input in(data, size);
  u8 kind = in.u8v();
  struct inet_icmp_report report;
  switch (kind & 3) {
    case 0:
    case 1: {
      bool v6 = kind & 1;
      std::span<const u8> m = in.rest();
      std::vector<u8> copy(m.begin(), m.end());  // exactly the message, so that reading past it shows
      int rc = v6 ? inet_icmp6_parse(copy.data(), static_cast<u32>(copy.size()), &report)
                  : inet_icmp_parse(copy.data(), static_cast<u32>(copy.size()), &report);
      if (rc == 0)
        check_report(report, v6);
      break;
    }
    default: {
      bool v6 = (kind & 3) == 3;
      u32 mtu = in.u32v();
      struct packet *p = pvfuzz::make_packet(c->packet_pool, in.rest(), 8u * ((kind >> 2) & 7));
      if (!p)
        break;
      p->dscp = kind >> 5;
      int rc = v6 ? inet_encap_icmp6(p, mtu) : inet_encap_icmp(p, static_cast<u16>(mtu));
      if (rc == 0) {
        if (v6)
          check_error6(p);
        else
          check_error4(p);
      } else {
        pvfuzz::check_packet(p, "refused packet");
      }
      packet_free(p);
      break;
    }
  }
  return 0;
}

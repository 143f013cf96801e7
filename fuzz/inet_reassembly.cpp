// IP input checks, reassembly and fragmentation in the inet stack of a
// UDP/IP device that Add-Device made on the loopback interface, with the
// daemon's packet pool and scheduler (whose timers expire held fragments).
// The device is made once per process; each input starts with a new inet
// stack in it, made as Add-Device makes the device's own.
//
// Input: records of a kind byte and a 16-bit big-endian length with the
// bytes. Kind bits 0-2: 0 an IPv4 packet and 1 an IPv6 packet for input
// (bit 3: the header is removed rather than kept; bits 4-6: head room
// taken from the packet; bit 7: the header's length and checksum made
// right first); 2 time passing (16-bit milliseconds) and a pass
// of the event loop; 3 the interface MTU (16 bits, at least 28); 4 an IPv4
// and 5 an IPv6 packet to fragment, the header kept (bit 3: built from the
// protocol byte and the source and destination addresses in front of the
// payload).
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/control/control.h"
#include "daemon/core/table.h"
#include "daemon/devices/udpip.h"
#include "fuzz/common/ctl.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/packet_check.h"
#include "fuzz/common/repair.h"
#include "fuzz/common/report.h"
#include "inet/stack.h"
#include "packet.h"

namespace {

constexpr int MAX_RECORDS = 64;

void input(struct inet_stack *inet, std::span<const u8> body, u8 kind) {
  std::vector<u8> bytes(body.begin(), body.end());
  if (kind & 0x80)
    pvfuzz::repair_ip(bytes, 0, false);
  struct packet *p = pvfuzz::make_packet(inet->pool, bytes, 8u * ((kind >> 4) & 7));
  if (!p)
    return;
  u32 flags = (kind & 0x08) ? 0 : INET_KEEP_HEADER;
  struct packet *q = p;
  u8 proto = 0;
  int rc;
  if ((kind & 7) == 0) {
    struct in_addr src, dst;
    rc = inet_decap_ip(inet, &q, &proto, &src, &dst, flags);
  } else {
    struct in6_addr src, dst;
    rc = inet_decap_ip6(inet, &q, &proto, &src, &dst, flags);
  }
  if (rc < 0 && q && q != p)
    pvfuzz::fail("a refused packet came back as another packet");
  if (rc == 0 && !q)
    pvfuzz::fail("input passed on no packet");
  pvfuzz::check_packet(q, "input");
  // A packet other than the one passed in means the stack took that one.
  packet_free(q);
}

void fragment(struct inet_stack *inet, pvfuzz::Input &in, u8 kind) {
  bool v6 = (kind & 7) == 5;
  bool build = kind & 0x08;
  u8 proto = 0;
  u8 src[16] = {}, dst[16] = {};
  if (build) {
    proto = in.u8v();
    std::span<const u8> s = in.bytes(v6 ? 16 : 4), d = in.bytes(v6 ? 16 : 4);
    memcpy(src, s.data(), s.size());
    memcpy(dst, d.data(), d.size());
  }
  struct packet *p = pvfuzz::make_packet(inet->pool, in.rest());
  if (!p)
    return;
  u32 flags = build ? 0 : INET_KEEP_HEADER;
  struct inet_queue queue;
  inet_queue_init(&queue);
  int rc = v6 ? inet_txh6_fragment(inet, &queue, p, proto, reinterpret_cast<struct in6_addr *>(src),
                                   reinterpret_cast<struct in6_addr *>(dst), flags)
              : inet_txh_fragment(inet, &queue, p, proto, reinterpret_cast<struct in_addr *>(src),
                                  reinterpret_cast<struct in_addr *>(dst), flags);
  if (rc == 0) {
    pvfuzz::check_packet(p, "fragmented packet");
    list_foreach(pos, &queue.list) {
      struct packet *f = list_entry(pos, struct packet, queue);
      pvfuzz::check_packet(f, "fragment");
      if (f->length > inet->mtu)
        pvfuzz::fail("fragment of %u bytes for an MTU of %u", f->length, inet->mtu);
    }
  } else if (queue.count != 0) {
    pvfuzz::fail("failed fragmentation left %u fragments", queue.count);
  }
  inet_queue_purge(&queue);
  packet_free(p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::daemon();
  std::vector<u8> reply = pvfuzz::daemon_request(pvfuzz::msg_add_device(1, PVND_ENCAP_IP), true);
  if (pvfuzz::reply_code(reply) != PVND_MSG_NEW_DEVICE)
    pvfuzz::fail("Add-Device of the loopback interface failed");
  pvfuzz::daemon_keep_state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct pvnd_control *c = pvfuzz::daemon();
  struct pvnd_dev *dev = pvnd_table_find_device(c->table, 1);
  struct inet_stack *inet = pvnd_udpip_of(dev)->inet;
  pvfuzz::Input in(data, size);
  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    u8 kind = in.u8v();
    std::span<const u8> body = in.record();
    pvfuzz::Input record(body.data(), body.size());
    switch (kind & 7) {
      case 0:
      case 1:
        input(inet, body, kind);
        break;
      case 2:
        pvfuzz::advance_clock(record.u16v());
        pvfuzz::daemon_pass();
        break;
      case 3: {
        u16 mtu = record.u16v();
        inet->mtu = mtu < 28 ? 28 : mtu;
        break;
      }
      case 4:
      case 5:
        fragment(inet, record, kind);
        break;
      default:
        break;
    }
  }
  // The stack goes with what it holds (fragments, their timers), and the
  // next input gets a new one.
  inet_frag_delete(inet);
  inet = inet_frag_create(dev->mib.ifindex.get(), dev->mib.port.mtu.get(), c->packet_pool, nullptr, c->sched);
  if (!inet)
    pvfuzz::fail("the inet stack cannot be made again");
  pvnd_udpip_of(dev)->inet = inet;
  pvfuzz::daemon_settle();
  return 0;
}

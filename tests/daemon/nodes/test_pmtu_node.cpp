// The PMTU node in a real daemon state between two recording Ethernet
// devices: errors for frames too big for their port, the don't-fragment
// mark, MSS clamping, and the deficit with its lifetime on a clock that the
// test drives. Packets are built and read byte by byte here, apart from the
// code under test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/nodes/pmtu_node.h"
#include "inet/stack.h"
#include "tests/common/log_capture.h"
#include "tests/common/wire.h"

namespace {

using Bytes = std::vector<u8>;

// The time that the hooked clock reports. SetUp starts it at 200000 seconds and advance_ms moves
// it; it stands still in between, so timer checks are exact to the millisecond.
struct timespec fake_time;
// Ignores which clock is asked for, so all clocks read through the hook agree with one another.
int fake_gettime(clockid_t, struct timespec *ts) {
  *ts = fake_time;
  return 0;
}

// One transmitted frame, copied out at the moment of transmission because send() frees the packet
// as soon as the input call returns.
struct Sent {
  Bytes bytes;
  u8 flags2;
  u16 hdrlen;
};

// A recording device. The pvnd_dev is embedded so that wire_transmit can get from the device
// pointer it is handed back to the list of frames beside it.
struct Wire {
  struct pvnd_dev dev;
  std::vector<Sent> sent;
};

// Records the frame and leaves the packet alone: it stays with send(), which frees it, so freeing
// it here would free it twice. The 0 reported here is a successful transmission, and send() is
// expected to return 0 for frames that get this far.
int wire_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *, u8 *) {
  Wire *wire = container_of(dev, Wire, dev);
  Sent s;
  s.bytes.resize(packet->length);
  packet_read(packet, 0, packet->length, s.bytes.data());
  s.flags2 = packet->flags2;
  s.hdrlen = PVND_TAG(packet)->hdrlen;
  wire->sent.push_back(std::move(s));
  return 0;
}

// ---- Packets, built apart from the code under test ----

const Bytes CLIENT = {0x02, 0, 0, 0, 0, 7};
const Bytes ROUTER = {0x02, 0, 0, 0, 0x0b, 1};
const Bytes SRC4 = {10, 1, 0, 7}, DST4 = {192, 0, 2, 9};
const Bytes SRC6 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
const Bytes DST6 = {0x20, 0x01, 0x0d, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};

// The parts are copied into the initializer list before the call, so a result may be assigned to
// one of its own parts, as in h = cat({h, payload}).
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// By default the frame runs from CLIENT to ROUTER, whichever port a test sends it into. An answer
// must therefore show CLIENT first and ROUTER second.
Bytes ether(u16 type, const Bytes &payload, const Bytes &dst = ROUTER, const Bytes &src = CLIENT) {
  Bytes h = cat({dst, src, {static_cast<u8>(type >> 8), static_cast<u8>(type)}});
  return cat({h, payload});
}

Bytes ipv4(u8 proto, const Bytes &payload, bool df, const Bytes &src = SRC4, const Bytes &dst = DST4) {
  Bytes h = {0x45, 0, 0, 0, 0x12, 0x34, static_cast<u8>(df ? 0x40 : 0), 0, 64, proto, 0, 0};
  h = cat({h, src, dst});
  // The total length counts the 20 header bytes too. The checksum comes last, when the length and
  // addresses are in place and its own two bytes are still 0.
  put16(h.data() + 2, static_cast<u32>(20 + payload.size()));
  put16(h.data() + 10, static_cast<u16>(~fold(sum_words(h.data(), 20))));
  return cat({h, payload});
}

Bytes ipv6(u8 next, const Bytes &payload, const Bytes &src = SRC6, const Bytes &dst = DST6) {
  Bytes h = {0x60, 0, 0, 0, 0, 0, next, 64};
  // Unlike the IPv4 total length, this field leaves out the 40-byte header. IPv6 has no header
  // checksum to fill in.
  put16(h.data() + 4, static_cast<u32>(payload.size()));
  return cat({h, src, dst, payload});
}

// The pseudo-header sum of an upper-layer packet.
u32 pseudo(const Bytes &src, const Bytes &dst, u8 proto, size_t length) {
  // The sum is of 16-bit words, in which order does not matter, so protocol and length can be
  // added as plain numbers. The result is not folded: it serves as the starting value for the sum
  // over the segment itself.
  u32 s = sum_words(src.data(), src.size());
  s = sum_words(dst.data(), dst.size(), s);
  return s + proto + static_cast<u32>(length);
}

// A TCP segment with the given flags and, when mss is not 0, an MSS option;
// its checksum over the addresses of the IP version.
Bytes tcp(u8 flags, u16 mss, bool v6, size_t data = 0) {
  // Ports 12345 and 80, sequence number 1. The 0x50 gives a header of 5 words, 20 bytes, and the
  // checksum at bytes 16 and 17 is 0 until the end.
  Bytes t = {0x30, 0x39, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  if (mss) {
    // With the option the header is 7 words, 28 bytes. Kind 2 with length 4 carries the value;
    // three no-operation bytes and an end-of-list byte fill the option area up to 8 bytes.
    t[12] = 0x70;
    t = cat({t, {2, 4, static_cast<u8>(mss >> 8), static_cast<u8>(mss), 1, 1, 1, 0}});
  }
  t = cat({t, Bytes(data, 0x5a)});
  const Bytes &s = v6 ? SRC6 : SRC4, &d = v6 ? DST6 : DST4;
  // Must follow the data and the options, since the checksum covers the whole segment. The
  // addresses are the default ones, so a segment put into a packet with other addresses would
  // carry a wrong checksum.
  put16(t.data() + 16, static_cast<u16>(~fold(sum_words(t.data(), t.size(), pseudo(s, d, 6, t.size())))));
  return t;
}

Bytes filler(size_t n) { return Bytes(n, 0xa5); }

// A frame of the given total size: IPv4 or IPv6 with UDP-like filler.
Bytes frame4(size_t size, bool df) { return ether(0x0800, ipv4(17, filler(size - 34), df)); }
// The 54 bytes taken off are 14 of Ethernet and 40 of IPv6 header, so frame6(1500) holds 1446
// bytes of filler. A size below 54 would wrap around.
Bytes frame6(size_t size) { return ether(0x86dd, ipv6(17, filler(size - 54))); }

// The MSS option value of a TCP segment at offset, 0 without one.
u16 mss_of(const Bytes &f, size_t tcp_at) {
  // The upper four bits count 32-bit words: 0x70 gives 7 words, 28 bytes, which leaves 8 bytes of
  // options behind the fixed 20.
  size_t hlen = (f[tcp_at + 12] >> 4) * 4u;
  // An MSS option takes four bytes, so the scan stops when fewer are left, and the reads below
  // stay inside the header.
  for (size_t i = tcp_at + 20; i + 4 <= tcp_at + hlen;) {
    if (f[i] == 0)
      break;
    // A no-operation option is a single byte without a length, so it must be stepped over before a
    // length is read.
    if (f[i] == 1) {
      i++;
      continue;
    }
    if (f[i] == 2)
      return get16(&f[i + 2]);
    // A length below 2 is malformed, and a length of 0 would keep the loop in place for ever;
    // stepping by 2 guarantees progress.
    i += f[i + 1] < 2 ? 2 : f[i + 1];
  }
  return 0;
}

// Takes the addresses from the frame itself: bytes 12 to 19 of an IPv4 header, 8 to 39 of an IPv6
// one. With the stored checksum included, a correct segment folds to 0xffff. The segment is taken
// to reach to the end of the frame, so a padded frame or an IPv4 header with options would not
// fit.
bool tcp_sum_ok(const Bytes &f, size_t ip_at, bool v6) {
  Bytes s(f.begin() + static_cast<long>(ip_at + (v6 ? 8 : 12)), f.begin() + static_cast<long>(ip_at + (v6 ? 24 : 16)));
  Bytes d(f.begin() + static_cast<long>(ip_at + (v6 ? 24 : 16)), f.begin() + static_cast<long>(ip_at + (v6 ? 40 : 20)));
  size_t at = ip_at + (v6 ? 40 : 20);
  return fold(sum_words(&f[at], f.size() - at, pseudo(s, d, 6, f.size() - at))) == 0xffff;
}

constexpr u16 ETH = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

// Each test gets a new node with wires[0] on port 0 and wires[1] on port 1, and one flow for
// CLIENT. Tests push frames in with send(), collect what left with take(), and move time with
// advance_ms().
class PmtuNode : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config = log_config;
    saved_output = log_output;
    log_config.level = 2;
    log_config.modules = LOG_MODULES_ALL;
    log_output = log_capture;
    logged.clear();
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/pvtest-pmtu.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The fake clock is in place and read once before the control state is made, so that timers
    // are never set against the real time.
    fake_time = {200000, 0};
    clock_gettime_hook = fake_gettime;
    clock_update();
    state = pvnd_control_new((dir + "/portvanesock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(state, nullptr);
    // The state may have timers of its own; TearDown compares against this count to find those
    // left behind by the node.
    timers_at_start = timetable_pending(state->sched->timers);
    for (unsigned port = 0; port < 2; port++) {
      Wire &w = wires[port];
      // Only the device is cleared, not the whole Wire: writing zeros over the vector beside it
      // would be undefined. The fields set below have to come after this.
      memset(&w.dev, 0, sizeof w.dev);
      pvnd_dev_init(&w.dev, state);
      w.dev.mib.ifindex.set(9200 + port);
      w.dev.mib.port.type.set(ETH);
      w.dev.mib.port.mtu.set(1500);
      w.dev.transmit = wire_transmit;
    }
    struct pvnd_node_mib mib = {};
    mib.peer.sin.sin_family = AF_INET;
    // The port is set on purpose, so that the constructor test can see it dropped from the node's
    // copy of the peer.
    mib.peer.sin.sin_port = htons(4789);
    inet_pton(AF_INET, "203.0.113.2", &mib.peer.sin.sin_addr);
    node = pvnd_pmtu_create(state, &mib);
    ASSERT_NE(node, nullptr);
    pn = reinterpret_cast<struct pvnd_pmtu_node *>(node);
    ASSERT_EQ(pvnd_node_attach(node, 0, &wires[0].dev), 0);
    ASSERT_EQ(pvnd_node_attach(node, 1, &wires[1].dev), 0);
    flow = new_flow(CLIENT);
    ASSERT_NE(flow, nullptr);
  }

  // The flows go before the node they belong to, and the node before the counts, so that whatever
  // is still counted has leaked. Both counts are read before the state is freed, because the
  // timers and the pool belong to it. The null checks matter when an assertion ended SetUp early.
  void TearDown() override {
    for (struct pvnd_flow *f : flows)
      node->ops.destroy_flow(f);
    if (node)
      pvnd_node_release(node);
    if (state) {
      EXPECT_EQ(timetable_pending(state->sched->timers), timers_at_start) << "timers left behind";
      EXPECT_EQ(mempool_used(state->packet_pool), 0u) << "packets leaked";
      pvnd_control_free(state);
    }
    // The real clock comes back only after the state has gone, and the cached time is refreshed so
    // that later tests do not start from the fake one.
    clock_gettime_hook = clock_gettime;
    clock_update();
    log_config = saved_config;
    log_output = saved_output;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }

  // The flow id is the router's address followed by the client's. The flow is entered in flows, so
  // TearDown destroys it and a test must not; its MTUs are computed at once. A failure returns
  // null and enters nothing.
  struct pvnd_flow *new_flow(const Bytes &client) {
    struct pvnd_fid fid;
    memcpy(fid.bytes, ROUTER.data(), 6);
    memcpy(fid.bytes + 6, client.data(), 6);
    struct pvnd_flow *f = node->ops.new_flow(node, ROUTER.data(), client.data(), &fid);
    if (f) {
      flows.push_back(f);
      pvnd_flow_update_mtu(f);
    }
    return f;
  }

  // Device MTUs of the two ports, recomputed into the flows.
  void device_mtus(u16 mtu0, u16 mtu1) {
    // Changing a device alone does not reach the flows, so both values are set first and then each
    // flow is recomputed. With 1500 and 1400, both ports of a flow come out at 1400.
    wires[0].dev.mib.port.mtu.set(mtu0);
    wires[1].dev.mib.port.mtu.set(mtu1);
    for (struct pvnd_flow *f : flows)
      pvnd_flow_update_mtu(f);
  }

  // back, when given, gets the frame as the caller holds it afterwards.
  int send(struct pvnd_flow *f, unsigned port, const Bytes &bytes, u32 head = 0, Bytes *back = nullptr) {
    // The packet remains the caller's after the input call, whatever the result, and is freed
    // here. A head of 0, or one not below the frame's length, keeps the frame in one buffer.
    struct packet *p = packet_alloc_copy(state->packet_pool, bytes.data(), static_cast<u32>(bytes.size()));
    EXPECT_NE(p, nullptr);
    if (head && head < p->length) {
      // Split after head bytes: the rest goes to a second buffer.
      struct packet *rest = packet_alloc_copy(state->packet_pool, bytes.data() + head, p->length - head);
      // The tail is copied before it is cut off. For a 200-byte frame and a head of 20, rest gets
      // 180 bytes, the trim leaves 20, and the append brings the length back to 200. From then on
      // rest is freed along with p.
      packet_trim(p, p->length - head);
      packet_append(p, rest);
    }
    int rc = pvnd_flow_input(f, port, p);
    if (back) {
      back->resize(p->length);
      packet_read(p, 0, p->length, back->data());
    }
    packet_free(p);
    return rc;
  }

  // The one frame that left since the last call, from the port it left by.
  bool take(Sent &out, int &port) {
    // Both lists are emptied whatever was found, so a stray frame cannot be mistaken for the next
    // one. The result is false for no frame, which leaves out and port untouched, and also for
    // more than one, when they hold the last.
    int found = 0;
    for (int p = 0; p < 2; p++) {
      for (Sent &s : wires[p].sent) {
        out = s;
        port = p;
        found++;
      }
      wires[p].sent.clear();
    }
    return found == 1;
  }

  void advance_ms(u64 ms) {
    fake_time.tv_sec += static_cast<time_t>(ms / 1000);
    fake_time.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    // One carry is enough, since the old nanoseconds and the added remainder are each below a
    // second. From 0.5 s, adding 1700 ms gives one second and 1.2 billion nanoseconds, which
    // becomes 2.2 s.
    if (fake_time.tv_nsec >= 1000000000) {
      fake_time.tv_sec++;
      fake_time.tv_nsec -= 1000000000;
    }
    // The order matters: the cached clock takes the new fake time, the timetable takes its time
    // from the cached clock, and only then are the due timers run.
    clock_update();
    timetable_set_now(state->sched->timers, clock_ms());
    timetable_manage(state->sched->timers);
  }

  std::string dir;
  struct pvnd_control *state = nullptr;
  u32 timers_at_start = 0;
  Wire wires[2];
  struct pvnd_node *node = nullptr;
  struct pvnd_pmtu_node *pn = nullptr;
  struct pvnd_flow *flow = nullptr;
  // Every flow made through new_flow, the default one included; device_mtus and TearDown walk this
  // list.
  std::vector<struct pvnd_flow *> flows;
  struct log_config saved_config;
  log_output_fn saved_output;
};

TEST_F(PmtuNode, ConstructorKeepsTheFamilyAndAddressOfThePeer) {
  EXPECT_EQ(node->mib.type, PVND_NODE_PMTU);
  EXPECT_EQ(node->mib.ports[0].type.get(), ETH);
  EXPECT_EQ(node->mib.ports[1].type.get(), ETH);
  EXPECT_EQ(node->mib.ports[2].type.get(), 0);
  EXPECT_EQ(node->mib.peer.sin.sin_port, 0) << "the port is not kept";
  union pvnd_sockaddr peer = {};
  peer.sin.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.2", &peer.sin.sin_addr);
  EXPECT_EQ(pvnd_table_find_peer_node(state->table, &peer), node);
  ASSERT_NE(node->ops.ctl, nullptr);
  EXPECT_EQ(node->ops.ctl->pmtu_deficit, pvnd_pmtu_report);
  EXPECT_EQ(node->ops.ctl->get_rules, nullptr);

  struct pvnd_node_mib v6 = {};
  // Port, flow label and scope all get values, so the byte-for-byte comparison with a zeroed
  // address holding only family and address fails if one of them is kept.
  v6.peer.sin6.sin6_family = AF_INET6;
  v6.peer.sin6.sin6_port = htons(9);
  v6.peer.sin6.sin6_flowinfo = htonl(0x12345);
  v6.peer.sin6.sin6_scope_id = 3;
  inet_pton(AF_INET6, "2001:db8::9", &v6.peer.sin6.sin6_addr);
  struct pvnd_node *n6 = pvnd_pmtu_create(state, &v6);
  ASSERT_NE(n6, nullptr);
  union pvnd_sockaddr kept = {};
  kept.sin6.sin6_family = AF_INET6;
  kept.sin6.sin6_addr = v6.peer.sin6.sin6_addr;
  EXPECT_EQ(memcmp(&n6->mib.peer, &kept, sizeof kept), 0) << "port, flow label and scope are not kept";
  EXPECT_EQ(pvnd_table_find_peer_node(state->table, &kept), n6);
  // TearDown knows only the fixture's node, so this one is released here.
  pvnd_node_release(n6);

  for (sa_family_t family : {AF_UNSPEC, AF_UNIX, AF_PACKET}) {
    struct pvnd_node_mib bad = {};
    bad.peer.sa.sa_family = family;
    // Log and errno are reset in each round, so that a round cannot pass on what the one before
    // left behind.
    logged.clear();
    errno = 0;
    EXPECT_EQ(pvnd_pmtu_create(state, &bad), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(was_logged("Failed to create PMTU node: Invalid argument"));
  }
}

// Port MTUs 1500 (port 0) and 1400 (port 1): what leaves for each frame.
TEST_F(PmtuNode, FramesByVersionFlagsAndSize) {
  device_mtus(1500, 1400);
  ASSERT_EQ(flow->mib.ports[0].mtu.get(), 1400);
  ASSERT_EQ(flow->mib.ports[1].mtu.get(), 1400);
  // ACROSS is the same bytes out of the other port, ANSWER4 and ANSWER6 are an ICMP error out of
  // the port the frame came in by, and REFUSED is a result of -1 with nothing sent.
  enum Out { ACROSS, ANSWER4, ANSWER6, REFUSED };
  struct {
    const char *what;
    unsigned port;
    Bytes frame;
    Out out;
    // Expected on the frame that leaves, be it the original or the answer: set for IPv6 and for
    // IPv4 with DF, clear for IPv4 without it and for ARP.
    bool df_mark;
  } cases[] = {
      {"IPv4 DF over the MTU", 0, frame4(1500, true), ANSWER4, true},
      {"IPv4 DF over the MTU, from the client", 1, frame4(1401, true), ANSWER4, true},
      {"IPv4 DF at the MTU", 1, frame4(1400, true), ACROSS, true},
      {"IPv4 without DF over the MTU", 0, frame4(1500, false), ACROSS, false},
      {"IPv6 over the MTU", 0, frame6(1500), ANSWER6, true},
      {"IPv6 at the MTU", 1, frame6(1400), ACROSS, true},
      {"ARP", 0, ether(0x0806, filler(1600)), ACROSS, false},
      {"IPv4 header cut short", 0, ether(0x0800, filler(19)), REFUSED, false},
      {"IPv6 header cut short", 1, ether(0x86dd, filler(39)), REFUSED, false},
      {"shorter than an Ethernet header", 0, Bytes{0x10, 0x10}, REFUSED, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int rc = send(flow, c.port, c.frame);
    Sent s;
    int port = -1;
    if (c.out == REFUSED) {
      EXPECT_EQ(rc, -1);
      EXPECT_FALSE(take(s, port));
      continue;
    }
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(take(s, port));
    EXPECT_EQ((s.flags2 & INET_MARK_DF) != 0, c.df_mark);
    if (c.out == ACROSS) {
      EXPECT_EQ(port, static_cast<int>(1 - c.port));
      EXPECT_EQ(s.bytes, c.frame);
      continue;
    }
    // The answer goes back with the Ethernet addresses exchanged.
    EXPECT_EQ(port, static_cast<int>(c.port));
    EXPECT_EQ(s.hdrlen, 14);
    // The smallest IPv4 answer read below is 70 bytes: 14 of Ethernet, 20 of IP, 8 of ICMP and 28
    // quoted. The assertion keeps those reads inside the frame.
    ASSERT_GT(s.bytes.size(), 70u);
    EXPECT_EQ(Bytes(s.bytes.begin(), s.bytes.begin() + 6), CLIENT);
    EXPECT_EQ(Bytes(s.bytes.begin() + 6, s.bytes.begin() + 12), ROUTER);
    const u8 *ip = s.bytes.data() + 14;
    size_t iplen = s.bytes.size() - 14;
    if (c.out == ANSWER4) {
      EXPECT_EQ(get16(s.bytes.data() + 12), 0x0800);
      EXPECT_EQ(fold(sum_words(ip, 20)), 0xffff);
      EXPECT_EQ(Bytes(ip + 12, ip + 16), DST4);
      EXPECT_EQ(Bytes(ip + 16, ip + 20), SRC4);
      // ICMP is protocol 1; type 3 with code 4 says that fragmentation was needed but DF was set.
      EXPECT_EQ(ip[9], 1);
      EXPECT_EQ(ip[20], 3);
      EXPECT_EQ(ip[21], 4);
      // The flow's MTU of 1400 counts the Ethernet header, while the MTU told to an IP sender does
      // not: 1400 - 14 = 1386.
      EXPECT_EQ(get16(ip + 26), 1386);
      EXPECT_EQ(fold(sum_words(ip + 20, iplen - 20)), 0xffff);
      EXPECT_EQ(memcmp(ip + 28, c.frame.data() + 14, 28), 0) << "the offending packet is quoted";
    } else {
      EXPECT_EQ(get16(s.bytes.data() + 12), 0x86dd);
      EXPECT_EQ(Bytes(ip + 8, ip + 24), DST6);
      EXPECT_EQ(Bytes(ip + 24, ip + 40), SRC6);
      // ICMPv6 is next header 58, and its type 2 is Packet Too Big, with a 32-bit MTU field.
      EXPECT_EQ(ip[6], 58);
      EXPECT_EQ(ip[40], 2);
      EXPECT_EQ(get32(ip + 44), 1386u);
      // An ICMPv6 error must fit the minimum IPv6 MTU of 1280, so a long offending packet is
      // quoted only in part.
      EXPECT_LE(iplen, 1280u);
      EXPECT_EQ(fold(sum_words(ip + 40, iplen - 40, pseudo(DST6, SRC6, 58, iplen - 40))), 0xffff);
    }
  }
  // Two IPv4 answers and one IPv6 answer; the three REFUSED cases make up the other count.
  EXPECT_EQ(pn->errors_sent, 3u);
  EXPECT_EQ(pn->drops[PVND_PMTU_DROP_SHORT], 3u);

  // The Ethernet and IP headers must be in the first buffer; an IP header
  // that is whole but split from its Ethernet header is refused.
  EXPECT_EQ(send(flow, 0, frame4(200, true), 20), -1);
  // An IPv6 frame needs 14 + 40 = 54 bytes in the first buffer, so a cut at 40 falls inside the IP
  // header.
  EXPECT_EQ(send(flow, 1, frame6(200), 40), -1);
  // A cut at 34 falls exactly behind the 14 and 20 header bytes, which is the shortest first
  // buffer accepted for IPv4.
  EXPECT_EQ(send(flow, 0, frame4(200, true), 34), 0);
  Sent s;
  int port;
  EXPECT_TRUE(take(s, port));
}

// Each frame is 1500 bytes against an MTU of 1400, IPv4 with DF, so size alone would earn an
// answer. ICMP forbids an error to an unspecified source or about a packet sent to a group.
TEST_F(PmtuNode, FramesThatGetNoAnswerComeBackWhole) {
  device_mtus(1500, 1400);
  const Bytes zero4 = {0, 0, 0, 0}, group4 = {224, 0, 0, 9};
  const Bytes zero6(16, 0);
  Bytes group6 = DST6;
  group6[0] = 0xff;
  struct {
    const char *what;
    Bytes frame;
  } cases[] = {
      {"IPv4 from no address", ether(0x0800, ipv4(17, filler(1466), true, zero4))},
      {"IPv4 to a group", ether(0x0800, ipv4(17, filler(1466), true, SRC4, group4))},
      {"IPv6 from no address", ether(0x86dd, ipv6(17, filler(1446), zero6))},
      {"IPv6 to a group", ether(0x86dd, ipv6(17, filler(1446), SRC6, group6))},
  };
  // A running baseline: each case must raise the error count by exactly one.
  u64 errors = pn->drops[PVND_PMTU_DROP_ERROR];
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes back;
    EXPECT_EQ(send(flow, 0, c.frame, 0, &back), -1);
    EXPECT_EQ(back, c.frame) << "the caller and the Drop tap see the frame as it came";
    EXPECT_EQ(pn->drops[PVND_PMTU_DROP_ERROR], ++errors);
    Sent s;
    int port;
    EXPECT_FALSE(take(s, port));
  }
}

TEST_F(PmtuNode, GroupClientsPassWithoutChecks) {
  // The lowest bit of the first byte, 0x01, marks a group address. The frames below still carry
  // CLIENT as their source; it is the flow's client address that makes the difference.
  struct pvnd_flow *group = new_flow({0x01, 0, 0x5e, 0, 0, 1});
  ASSERT_NE(group, nullptr);
  device_mtus(1500, 1400);
  Bytes big = frame4(1500, true);
  Bytes syn = ether(0x0800, ipv4(6, tcp(0x02, 1460, false), true));
  for (const Bytes *f : {&big, &syn}) {
    EXPECT_EQ(send(group, 0, *f), 0);
    Sent s;
    int port;
    ASSERT_TRUE(take(s, port));
    EXPECT_EQ(port, 1);
    EXPECT_EQ(s.bytes, *f);
    EXPECT_EQ(s.flags2 & INET_MARK_DF, 0);
  }
  auto *pf = reinterpret_cast<struct pvnd_pmtu_flow *>(group);
  EXPECT_EQ(pf->mss4, 0) << "no MSS for group flows";
}

TEST_F(PmtuNode, SynSegmentsGetTheirMssClamped) {
  // Drops what SetUp's own MTU update may have logged, so that the count below covers only the
  // change to 1400.
  logged.clear();
  device_mtus(1500, 1400);
  auto *pf = reinterpret_cast<struct pvnd_pmtu_flow *>(flow);
  // 1400 less 14 of Ethernet, 20 of IPv4 and 20 of TCP header is 1346; with the 40 bytes of an
  // IPv6 header it is 1326.
  EXPECT_EQ(pf->mss4, 1346);
  EXPECT_EQ(pf->mss6, 1326);
  char line[160];
  snprintf(line, sizeof line, "TCP MSS for flow " PVND_FID_FMT " clamped to 1346 for IP and 1326 for IPv6",
           PVND_FID_ARGS(flow->mib.fid));
  EXPECT_TRUE(was_logged(line));
  EXPECT_EQ(count_logged("TCP MSS for flow"), 1u) << "logged when the values change only";

  struct {
    const char *what;
    bool v6;
    u8 flags;
    u16 mss, expect;
  } cases[] = {
      {"SYN 1460", false, 0x02, 1460, 1346},
      {"SYN 1200", false, 0x02, 1200, 1200},
      {"SYN-ACK 1460", false, 0x12, 1460, 1346},
      {"ACK with an MSS option", false, 0x10, 1460, 1460},
      {"IPv6 SYN 1460", true, 0x02, 1460, 1326},
      {"IPv6 SYN 1326", true, 0x02, 1326, 1326},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = c.v6 ? ether(0x86dd, ipv6(6, tcp(c.flags, c.mss, true))) : ether(0x0800, ipv4(6, tcp(c.flags, c.mss, false), false));
    // Both directions are tried, as a SYN from either side is to be clamped.
    for (unsigned in : {0u, 1u}) {
      ASSERT_EQ(send(flow, in, f), 0);
      Sent s;
      int port;
      ASSERT_TRUE(take(s, port));
      EXPECT_EQ(port, static_cast<int>(1 - in));
      EXPECT_EQ(mss_of(s.bytes, c.v6 ? 54 : 34), c.expect);
      // Rewriting the MSS changes the bytes under the TCP checksum, so the checksum has to be
      // corrected with it.
      EXPECT_TRUE(tcp_sum_ok(s.bytes, 14, c.v6));
    }
  }
}

TEST_F(PmtuNode, DeficitLowersTheMtuTowardsTheClientsUntilItExpires) {
  // A second client on the same node shows that a report reaches all flows, not just one.
  struct pvnd_flow *second = new_flow({0x02, 0, 0, 0, 0, 8});
  ASSERT_NE(second, nullptr);
  device_mtus(1500, 1500);
  logged.clear();
  const struct pvnd_node_ops *ctl = node->ops.ctl;
  EXPECT_EQ(ctl->pmtu_deficit(node, 60, 600), 0);
  EXPECT_EQ(pn->deficit, 60);
  for (struct pvnd_flow *f : flows) {
    EXPECT_EQ(f->mib.ports[1].mtu.get(), 1440) << "port 0's MTU less the deficit";
    EXPECT_EQ(f->mib.ports[0].mtu.get(), 1500);
    // The MSS follows the lowered MTU: 1440 - 54 = 1386.
    EXPECT_EQ(reinterpret_cast<struct pvnd_pmtu_flow *>(f)->mss4, 1386);
  }
  EXPECT_EQ(count_logged("Discover PMTU deficit 60 byte(s) for peer 203.0.113.2"), 1u);
  // Frames from the clients are answered for the path that is left.
  EXPECT_EQ(send(flow, 1, frame4(1441, true)), 0);
  Sent s;
  int port;
  ASSERT_TRUE(take(s, port));
  EXPECT_EQ(port, 1);
  // 1440 less the Ethernet header. The frame of 1441 bytes was one byte too long.
  EXPECT_EQ(get16(s.bytes.data() + 14 + 26), 1426);

  // The same deficit again logs nothing new and restarts the lifetime.
  advance_ms(500000);
  EXPECT_EQ(ctl->pmtu_deficit(node, 60, 600), 0);
  EXPECT_EQ(count_logged("Discover PMTU deficit"), 1u);
  // This is 1099 s after the first report, whose 600 s would be long over, but 599 s after the
  // second. One more second reaches the expiry exactly.
  advance_ms(599000);
  EXPECT_EQ(pn->deficit, 60) << "the second report's lifetime runs";
  EXPECT_EQ(count_logged("Forget PMTU deficit"), 0u);
  advance_ms(1000);
  EXPECT_EQ(pn->deficit, 0);
  EXPECT_TRUE(was_logged("Forget PMTU deficit for peer 203.0.113.2"));
  for (struct pvnd_flow *f : flows)
    EXPECT_EQ(f->mib.ports[1].mtu.get(), 1500);

  // Limits: the deficit at most 65535, the lifetime at most 4294967 s; a
  // lifetime of 0 keeps the deficit until the next report.
  EXPECT_EQ(ctl->pmtu_deficit(node, 70000, 5000000), 0);
  EXPECT_EQ(pn->deficit, 65535);
  // 1500 less 65535 stops at 0 instead of wrapping round to a large MTU.
  EXPECT_EQ(flow->mib.ports[1].mtu.get(), 0);
  // 4294967 s is 4294967000 ms, the most whole seconds whose milliseconds fit in 32 bits; the
  // 5000000 s asked for would not.
  EXPECT_EQ(pn->deficit_timer._expires - clock_ms(), 4294967000u);
  EXPECT_EQ(ctl->pmtu_deficit(node, 20, 0), 0);
  // The new report also has to cancel the timer still pending from the one before, or that would
  // later clear the deficit of 20.
  EXPECT_FALSE(timer_ispending(&pn->deficit_timer));
  advance_ms(10000000);
  EXPECT_EQ(pn->deficit, 20);
  EXPECT_EQ(flow->mib.ports[1].mtu.get(), 1480);
}

}  // namespace

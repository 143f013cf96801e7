// ICMP fragmentation-needed and ICMPv6 packet-too-big errors built over the
// offending packet, and the parsing of such reports for a tunnel endpoint.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "inet.h"
#include "inet/icmp.h"
#include "inet/stack.h"
#include "mempool.h"
#include "packet.h"
#include "tests/common/wire.h"

namespace {

using bytes = std::vector<u8>;

// An IPv4 datagram of the given length: UDP (ports 4000 -> 5000) unless
// another protocol and first payload byte are given.
bytes ip4(u32 length, const char *src = "192.0.2.1", const char *dst = "198.51.100.2", u8 proto = 17,
          u8 first = 0) {
  bytes b(length);
  b[0] = 0x45;
  put16(&b[2], length);
  b[8] = 64;
  b[9] = proto;
  inet_pton(AF_INET, src, &b[12]);
  inet_pton(AF_INET, dst, &b[16]);
  // The checksum goes in after all other header fields, while its own two bytes are still zero.
  put16(&b[10], static_cast<u16>(~fold(sum_words(b.data(), 20))));
  // Bytes that change with their position reveal a quote that starts at the wrong offset.
  for (u32 i = 20; i < length; ++i)
    b[i] = static_cast<u8>(i * 3);
  if (proto == 17) {
    put16(&b[20], 4000);
    put16(&b[22], 5000);
  } else {
    // For ICMP this byte is the message type, which decides whether an error may be sent about the
    // packet.
    b[20] = first;
  }
  return b;
}

bytes ip6(u32 length, const char *src = "2001:db8::1", const char *dst = "2001:db8::2", u8 next = 17,
          u8 first = 0) {
  bytes b(length);
  b[0] = 0x60;
  // The IPv6 length field leaves out the 40 bytes of the header, unlike the total length of IPv4.
  put16(&b[4], length - 40);
  b[6] = next;
  b[7] = 64;
  inet_pton(AF_INET6, src, &b[8]);
  inet_pton(AF_INET6, dst, &b[24]);
  for (u32 i = 40; i < length; ++i)
    b[i] = static_cast<u8>(i * 3);
  if (next == 17) {
    put16(&b[40], 4000);
    put16(&b[42], 5000);
  } else {
    b[40] = first;
  }
  return b;
}

// Copies the packet into one flat array, so the tests need not care how many buffers it is spread
// over.
bytes contents(const struct packet *p) {
  bytes b(p->length);
  packet_read(p, 0, p->length, b.data());
  return b;
}

// Owns a pool and checks at the end that no packet is still in use, so a test must free each
// packet it makes, also when an error was refused.
struct pool_holder {
  struct mempool *pool;
  explicit pool_holder(const struct packet_pool_config *config = nullptr) : pool(packet_pool_new(config)) {}
  ~pool_holder() {
    EXPECT_EQ(mempool_used(pool), 0u);
    mempool_delete(pool);
  }
  struct packet *make(const bytes &b) { return packet_alloc_copy(pool, b.data(), static_cast<u32>(b.size())); }
};

// The error is at most 576 bytes: 20 of IPv4 header, 8 of ICMP header and up to 548 of the
// offending packet. A 100-byte packet is quoted whole, giving 128. When 560 bytes fill their
// buffer completely there is no room to grow, so the new headers take 28 bytes from the quote and
// leave 532.
TEST(IcmpError, Ipv4FragmentationNeeded) {
  struct packet_pool_config no_headroom = {2048, 0, 16, 64, 0, 0};
  struct packet_pool_config short_tail = {560, 0, 0, 64, 0, 0};
  struct error_case {
    const char *name;
    const struct packet_pool_config *config;
    u32 length;      // of the offending packet
    u32 want;        // length of the error
    u32 quoted;      // bytes of the offending packet quoted
  } cases[] = {
      {"2000 bytes, room in front", nullptr, 2000, 576, 548},
      {"5000 bytes in three buffers", nullptr, 5000, 576, 548},
      {"short packet", nullptr, 100, 128, 100},
      {"no head room: moved into the tail room", &no_headroom, 2000, 576, 548},
      {"no head room, short tail room: the quote's end is lost", &short_tail, 560, 560, 532},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pool_holder h(c.config);
    bytes orig = ip4(c.length);
    struct packet *p = h.make(orig);
    ASSERT_NE(p, nullptr);
    // DF and DSCP are set beside the packet and not in its header, which has neither, so finding
    // them in the error proves that they come from the packet's marks.
    p->flags2 |= INET_MARK_DF;
    p->dscp = 10;
    ASSERT_EQ(inet_encap_icmp(p, 1400), 0);
    bytes e = contents(p);
    ASSERT_EQ(e.size(), c.want);
    EXPECT_EQ(e[0], 0x45);
    EXPECT_EQ(e[1], 10 << 2);
    EXPECT_EQ(get16(&e[2]), c.want);
    EXPECT_EQ(get16(&e[6]), 0x4000);  // DF from the mark
    EXPECT_EQ(e[8], 64);
    EXPECT_EQ(e[9], 1);
    // A sum that includes a correct checksum folds to 0xffff.
    EXPECT_EQ(fold(sum_words(e.data(), 20)), 0xffff);
    EXPECT_EQ(memcmp(&e[12], &orig[16], 4), 0);  // from the offending destination
    EXPECT_EQ(memcmp(&e[16], &orig[12], 4), 0);  // to its source
    // Type 3 with code 4 is fragmentation needed; the next-hop MTU sits in the last two bytes of
    // the ICMP header, behind two that must be zero.
    EXPECT_EQ(e[20], 3);
    EXPECT_EQ(e[21], 4);
    EXPECT_EQ(get16(&e[24]), 0);
    EXPECT_EQ(get16(&e[26]), 1400);
    EXPECT_EQ(fold(sum_words(&e[20], e.size() - 20)), 0xffff);
    EXPECT_EQ(bytes(e.begin() + 28, e.end()), bytes(orig.begin(), orig.begin() + c.quoted));
    packet_free(p);
  }
}

// The error must fit the IPv6 minimum MTU of 1280, which leaves 1280 - 40 - 8 = 1232 bytes for the
// quote. Packets of 2000 and 1300 bytes are cut, and one of 200 is quoted whole.
TEST(IcmpError, Ipv6PacketTooBig) {
  pool_holder h;
  for (u32 length : {2000u, 1300u, 200u}) {
    SCOPED_TRACE(length);
    bytes orig = ip6(length);
    struct packet *p = h.make(orig);
    p->dscp = 46;
    ASSERT_EQ(inet_encap_icmp6(p, 1280), 0);
    bytes e = contents(p);
    u32 quoted = std::min(length, 1232u);
    ASSERT_EQ(e.size(), quoted + 48);
    EXPECT_LE(e.size(), 1280u);
    // The DSCP fills the upper six bits of the traffic class: 46 << 2 is 0xb8, so the first word
    // is 0x6b800000.
    EXPECT_EQ(get32(&e[0]), 6u << 28 | (46u << 2) << 20);
    EXPECT_EQ(get16(&e[4]), e.size() - 40);
    EXPECT_EQ(e[6], 58);
    EXPECT_EQ(e[7], 64);
    EXPECT_EQ(memcmp(&e[8], &orig[24], 16), 0);
    EXPECT_EQ(memcmp(&e[24], &orig[8], 16), 0);
    EXPECT_EQ(e[40], 2);
    EXPECT_EQ(e[41], 0);
    EXPECT_EQ(get32(&e[44]), 1280u);
    // Checksum over the pseudo-header and the message.
    u32 s = sum_words(&e[8], 32) + static_cast<u32>(e.size() - 40) + 58;
    EXPECT_EQ(fold(sum_words(&e[40], e.size() - 40, s)), 0xffff);
    EXPECT_EQ(bytes(e.begin() + 48, e.end()), bytes(orig.begin(), orig.begin() + quoted));
    packet_free(p);
  }
}

// The echo requests are the counterpart to the ICMP errors: only errors are barred from causing
// another error, not ICMP as a whole.
TEST(IcmpError, NoErrorAboutPacketsThatMustNotGetOne) {
  pool_holder h;
  bytes later_fragment = ip4(600);
  // The offset counts units of 8 bytes, so this fragment starts at byte 800 of its datagram.
  put16(&later_fragment[6], 100);
  // The old checksum must be cleared first, or it would be summed into the new one.
  put16(&later_fragment[10], 0);
  put16(&later_fragment[10], static_cast<u16>(~fold(sum_words(later_fragment.data(), 20))));
  struct refusal {
    const char *name;
    bytes packet;
    bool v6;
    bool refused;
  } cases[] = {
      {"later fragment", later_fragment, false, true},
      {"multicast destination", ip4(600, "192.0.2.1", "239.1.2.3"), false, true},
      {"broadcast destination", ip4(600, "192.0.2.1", "255.255.255.255"), false, true},
      {"unspecified source", ip4(600, "0.0.0.0"), false, true},
      {"multicast source", ip4(600, "224.0.0.9"), false, true},
      {"ICMP error", ip4(600, "192.0.2.1", "198.51.100.2", 1, 3), false, true},
      {"ICMP echo request", ip4(600, "192.0.2.1", "198.51.100.2", 1, 8), false, false},
      {"not IPv4", ip6(600), false, true},
      {"IPv6 multicast source", ip6(1400, "ff02::1"), true, true},
      {"IPv6 unspecified source", ip6(1400, "::"), true, true},
      {"IPv6 multicast destination", ip6(1400, "2001:db8::1", "ff05::2"), true, true},
      {"ICMPv6 error", ip6(1400, "2001:db8::1", "2001:db8::2", 58, 1), true, true},
      {"ICMPv6 echo request", ip6(1400, "2001:db8::1", "2001:db8::2", 58, 128), true, false},
      {"not IPv6", ip4(1400), true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct packet *p = h.make(c.packet);
    int rc = c.v6 ? inet_encap_icmp6(p, 1280) : inet_encap_icmp(p, 500);
    EXPECT_EQ(rc, c.refused ? -1 : 0);
    // The caller keeps the packet after a refusal, so not one byte of it may have changed.
    if (c.refused) {
      EXPECT_EQ(contents(p), c.packet);
    }
    packet_free(p);
  }
}

TEST(IcmpReport, Ipv4ReportNamesOurEndpoint) {
  pool_holder h;
  struct report_case {
    const char *name;
    u16 mtu;
    bool refused;
  } cases[] = {
      {"plain", 1400, false},
      {"the minimum", INET_MIN_MTU4, false},
      {"the largest", 0xffff, false},
      {"below the minimum", INET_MIN_MTU4 - 1, true},
      {"no MTU", 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct packet *p = h.make(ip4(2000, "10.1.2.3", "203.0.113.9"));
    ASSERT_EQ(inet_encap_icmp(p, c.mtu), 0);
    bytes e = contents(p);
    packet_free(p);
    struct inet_icmp_report r;
    if (c.refused) {
      // Cleared so that EINVAL can only come from this call.
      errno = 0;
      EXPECT_EQ(inet_icmp_parse(e.data(), 128, &r), -1);
      EXPECT_EQ(errno, EINVAL);
      continue;
    }
    ASSERT_EQ(inet_icmp_parse(e.data(), 128, &r), 0);
    char text[INET6_ADDRSTRLEN];
    EXPECT_EQ(r.local.sin.sin_family, AF_INET);
    EXPECT_STREQ(inet_ntop(AF_INET, &r.local.sin.sin_addr, text, sizeof text), "10.1.2.3");
    EXPECT_STREQ(inet_ntop(AF_INET, &r.peer.sin.sin_addr, text, sizeof text), "203.0.113.9");
    EXPECT_EQ(ntohs(r.local.sin.sin_port), 4000);
    EXPECT_EQ(ntohs(r.peer.sin.sin_port), 5000);
    EXPECT_EQ(r.ports, 1);
    EXPECT_EQ(r.protocol, 17);
    // Only 100 bytes of the datagram are within the 128 parsed, so this length has to come from
    // the quoted header.
    EXPECT_EQ(r.quoted_length, 2000);
    EXPECT_EQ(r.mtu, c.mtu);
  }
  // A GRE datagram has no ports; a message that is not fragmentation
  // needed, or too short to hold the quoted header, is no report.
  struct packet *p = h.make(ip4(2000, "10.1.2.3", "203.0.113.9", 47));
  ASSERT_EQ(inet_encap_icmp(p, 1400), 0);
  bytes e = contents(p);
  packet_free(p);
  struct inet_icmp_report r;
  ASSERT_EQ(inet_icmp_parse(e.data(), 128, &r), 0);
  EXPECT_EQ(r.ports, 0);
  EXPECT_EQ(r.protocol, 47);
  // The outer header, the ICMP header and the quoted header need 20 + 8 + 20 = 48 bytes; 47 is one
  // too few.
  EXPECT_EQ(inet_icmp_parse(e.data(), 47, &r), -1);
  e[21] = 1;
  EXPECT_EQ(inet_icmp_parse(e.data(), 128, &r), -1);
}

TEST(IcmpReport, Ipv6ReportNamesOurEndpoint) {
  pool_holder h;
  struct packet *p = h.make(ip6(2000, "2001:db8::a", "2001:db8::b"));
  ASSERT_EQ(inet_encap_icmp6(p, 1400), 0);
  bytes e = contents(p);
  packet_free(p);
  struct inet_icmp_report r;
  // A raw ICMPv6 socket gives the message without the IPv6 header.
  ASSERT_EQ(inet_icmp6_parse(&e[40], 56, &r), 0);
  char text[INET6_ADDRSTRLEN];
  EXPECT_EQ(r.local.sin6.sin6_family, AF_INET6);
  EXPECT_STREQ(inet_ntop(AF_INET6, &r.local.sin6.sin6_addr, text, sizeof text), "2001:db8::a");
  EXPECT_STREQ(inet_ntop(AF_INET6, &r.peer.sin6.sin6_addr, text, sizeof text), "2001:db8::b");
  EXPECT_EQ(ntohs(r.local.sin6.sin6_port), 4000);
  EXPECT_EQ(ntohs(r.peer.sin6.sin6_port), 5000);
  EXPECT_EQ(r.ports, 1);
  EXPECT_EQ(r.mtu, 1400u);
  EXPECT_EQ(r.quoted_length, 2000);
  // 48 bytes hold the quoted header but not the ports.
  ASSERT_EQ(inet_icmp6_parse(&e[40], 48, &r), 0);
  EXPECT_EQ(r.ports, 0);
  // The message header and the quoted IPv6 header need 8 + 40 = 48 bytes, and the ports are read
  // only from what follows them.
  EXPECT_EQ(inet_icmp6_parse(&e[40], 47, &r), -1);
  // The MTU has 32 bits and is given as it came; one below the IPv6 minimum
  // is no report.
  for (u32 mtu : {INET_MIN_MTU6, 0x80000000u, 0xffffffffu}) {
    // The checksum is not updated with the MTU, so the parser must accept the message without
    // verifying it.
    inet_store32(&e[44], mtu);
    ASSERT_EQ(inet_icmp6_parse(&e[40], 56, &r), 0) << mtu;
    EXPECT_EQ(r.mtu, mtu);
  }
  for (u32 mtu : {0u, INET_MIN_MTU6 - 1}) {
    inet_store32(&e[44], mtu);
    EXPECT_EQ(inet_icmp6_parse(&e[40], 56, &r), -1) << mtu;
  }

  // The quote of a first fragment: the ports are behind the fragment header;
  // a later fragment has none.
  for (u16 offset : {0, 1448}) {
    SCOPED_TRACE(offset);
    bytes q = ip6(1400);
    // An offset of 1448 is a multiple of 8, so its low three bits are free for flags, and the 1
    // added says that more fragments follow. The 17 moves into this header as the protocol behind
    // it.
    q.insert(q.begin() + 40, {17, 0, static_cast<u8>(offset >> 8), static_cast<u8>(offset | 1), 0, 0, 0, 7});
    q[6] = 44;
    // These bytes stand where a first fragment has its source port; read as one they would give a
    // port that does not exist.
    if (offset) {
      q[48] = 0x12;  // fragment data, not a UDP header
      q[49] = 0x34;
    }
    bytes msg = {2, 0, 0, 0, 0, 0, 0x05, 0x00};
    // The 56 bytes are the IPv6 header, the fragment header and 8 bytes of data, just enough for a
    // UDP header.
    msg.insert(msg.end(), q.begin(), q.begin() + 56);
    ASSERT_EQ(inet_icmp6_parse(msg.data(), static_cast<u32>(msg.size()), &r), 0);
    EXPECT_EQ(r.protocol, 17);
    EXPECT_EQ(r.ports, offset == 0 ? 1 : 0);
    EXPECT_EQ(r.mtu, 1280u);
    if (offset == 0) {
      EXPECT_EQ(ntohs(r.local.sin6.sin6_port), 4000);
    }
  }
}

}  // namespace

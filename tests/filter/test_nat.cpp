// NAT and packet translation: SNAT and DNAT through rule sets, with every
// translated packet checked by tshark (IP, TCP, UDP, ICMP and ICMPv6
// checksums, quoted datagrams included); SNAT addresses against a
// derivation with Python's zlib.crc32; ICMP errors of translated flows;
// the RFC 6296 example of NPTv6; the MSS clamp; the port allocator.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "filter/ipfw.h"
#include "filter/ipfw_nat.h"
#include "filter/ipmap.h"
#include "inet.h"
#include "tests/filter/fw_harness.h"

using namespace fwtest;

namespace {

// The expected SNAT addresses, derived with zlib: CRC-32 from 0 without
// final inversion of the address words fed least significant byte first.
const char kPrelude[] = R"(
import zlib, ipaddress
C, S, R = '10.0.0.5', '203.0.113.7', '192.0.2.254'
C6, S6 = 'fd00::5', '2001:db8:ff::7'
def crc(data, start):
    return zlib.crc32(data, start ^ 0xffffffff) ^ 0xffffffff
def snat4(rewrite, prefix, inside):
    if prefix >= 32:
        return rewrite
    h = crc(ipaddress.IPv4Address(inside).packed[::-1], 0)
    return str(ipaddress.IPv4Address(int(ipaddress.IPv4Address(rewrite)) ^ (h >> prefix)))
def snat6(rewrite, prefix, inside):
    a = ipaddress.IPv6Address(inside).packed
    r = bytearray(ipaddress.IPv6Address(rewrite).packed)
    chain = 0
    for w in range(prefix // 32, 4) if prefix < 128 else []:
        chain = crc(a[4*w:4*w+4][::-1], chain)
        mix = chain >> (prefix % 32) if w == prefix // 32 else chain
        r[4*w:4*w+4] = (int.from_bytes(r[4*w:4*w+4], 'big') ^ mix).to_bytes(4, 'big')
    return str(ipaddress.IPv6Address(bytes(r)))
def addr(text):
    return Raw(ipaddress.ip_address(text).packed)
)";

// The family argument is a flag, not an AF_ constant: nonzero means 16 bytes of IPv6, zero means 4
// bytes of IPv4. The buffer has the IPv6 size, which holds the shorter IPv4 text as well.
std::string addr_text(const u8 *a, int family) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(family ? AF_INET6 : AF_INET, a, text, sizeof text);
  return text;
}

// Source and destination of an IP packet as text, with the ports of TCP
// and UDP: "a:p b:q".
std::string tuple_of(const std::vector<u8> &p) {
  // The version nibble selects the fixed offsets: IPv4 keeps its addresses at 12 and 16, IPv6 at 8
  // and 24. For IPv6 the next header byte is taken as the transport protocol and the ports are
  // read at 40, so the packet must carry no extension headers.
  const int v6 = (p[0] >> 4) == 6;
  const u8 *src = p.data() + (v6 ? 8 : 12), *dst = src + (v6 ? 16 : 4);
  const u8 proto = v6 ? p[6] : p[9];
  std::string out = addr_text(src, v6);
  std::string d = addr_text(dst, v6);
  if (proto == 6 || proto == 17) {
    // The IPv4 header length comes from the packet, in units of 4 bytes. No more than the first 4
    // bytes of the transport header are read, so the function also works on a datagram quoted in
    // an ICMP error and cut to 8 bytes of TCP.
    const u8 *l4 = p.data() + (v6 ? 40 : (p[0] & 15) * 4);
    out += ":" + std::to_string(inet_load16(l4));
    d += ":" + std::to_string(inet_load16(l4 + 2));
  }
  return out + " " + d;
}

// Runs one rule and one packet per row and compares the translated source with the address Python
// derives for the same rewrite prefix and inside address. Each row gets an Engine of its own, so
// exactly one connection record is expected after it.
TEST(Snat, AddressesFollowTheHash) {
  // The prefix lengths cover the branches of the derivation. At /32 and /128 the rewrite address
  // is used as it stands; at /0 the hash replaces all 32 bits; at /25 it is shifted right by 25
  // and fills the low 7. For IPv6, /48 keeps word 0, mixes the hash shifted by 16 into word 1 and
  // the whole chained hash into words 2 and 3, while /100 touches just the low 28 bits of word 3.
  const struct {
    const char *rewrite;
    int prefix;
    const char *inside;
  } rows[] = {
      {"198.51.100.0", 24, "10.0.0.5"},  {"198.51.100.0", 24, "10.0.0.6"},  {"198.51.100.0", 24, "10.200.7.1"},
      {"198.51.0.0", 16, "10.0.0.5"},    {"198.51.100.9", 32, "10.0.0.5"},  {"0.0.0.0", 0, "10.0.0.5"},
      {"198.51.100.128", 25, "172.16.9.9"}, {"2001:db8:100::", 48, "fd00::5"}, {"2001:db8:100::", 48, "fd00::1:5"},
      {"2001:db8:100::", 64, "fd00:1:2:3:4:5:6:7"}, {"2001:db8:100::", 100, "fd00::5"},
      {"2001:db8:100::", 96, "fd00::5"}, {"2001:db8:100::9", 128, "fd00::5"}, {"2001:db8::", 33, "fd00::abcd"},
  };
  std::vector<std::string> exprs;
  for (const auto &r : rows) {
    const bool v6 = strchr(r.rewrite, ':') != nullptr;
    // Two expressions go in per row, so row i finds its packet at index 2 * i and the expected
    // address, as raw bytes in network order, at 2 * i + 1. Building them all first lets a single
    // call to scapy_each serve the whole table.
    exprs.push_back(std::string(v6 ? "IPv6(src='" : "IP(src='") + r.inside + "', dst='" + (v6 ? "2001:db8:ff::7" : "203.0.113.7") +
                    "')/UDP(sport=5000, dport=53)/Raw(b'q')");
    exprs.push_back(std::string("addr(") + (v6 ? "snat6" : "snat4") + "('" + r.rewrite + "', " +
                    std::to_string(r.prefix) + ", '" + r.inside + "'))");
  }
  auto packets = scapy_each(exprs, kPrelude);
  std::vector<std::vector<u8>> translated;
  for (size_t i = 0; i < ARRAY_SIZE(rows); ++i) {
    const auto &r = rows[i];
    Engine e({std::string("snat in ip from any to any src ") + r.rewrite + "/" + std::to_string(r.prefix)});
    std::vector<u8> out;
    // The rule set has a snat rule and no permit rule, so a verdict of 0 is the expected result
    // even though the packet was translated.
    EXPECT_EQ(e.run(packets[2 * i], 0, &out), 0u);
    const bool v6 = (out[0] >> 4) == 6;
    const std::vector<u8> source(out.begin() + (v6 ? 8 : 12), out.begin() + (v6 ? 24 : 16));
    EXPECT_EQ(source, packets[2 * i + 1]) << r.rewrite << "/" << r.prefix << " for " << r.inside;
    translated.push_back(out);
    // The Tracking record shows the translation.
    auto records = e.conns();
    ASSERT_EQ(records.size(), 1u);
    // For IPv4 just the first 4 bytes of snat_addr are compared, since the length comes from
    // source. The port stays 5000 because the rule names no port range and nothing else holds that
    // port on the translated address.
    EXPECT_EQ(std::vector<u8>(records[0].snat_addr, records[0].snat_addr + source.size()), source);
    EXPECT_EQ(records[0].snat_port.get(), 5000);
  }
  EXPECT_EQ(tshark_bad_checksums(translated), "");
}

// A TCP connection through snat, both ways, and a UDP flow without
// checksum: every packet leaves with valid checksums.
TEST(Snat, FlowsBothWays) {
  set_clock(50000);
  // Both rules are written for the outgoing side. No rule mentions the replies, so these can be
  // restored only from the connection that the first packet of each flow created.
  Engine e({"snat in ip from 10.0.0.0/8 to any src 198.51.100.0/24", "snat in ip from fd00::/16 to any src 2001:db8:100::/48"});
  auto packets = scapy_each(
      {
          "IP(src=C, dst=S)/TCP(sport=40000, dport=80, flags='S', options=[('MSS', 1460)])",
          "IP(src=S, dst=snat4('198.51.100.0', 24, C))/TCP(sport=80, dport=40000, flags='SA')",
          "IP(src=C, dst=S)/TCP(sport=40000, dport=80, flags='PA')/Raw(b'GET / HTTP/1.1\\r\\n\\r\\n')",
          "IP(src=C, dst=S)/UDP(sport=6000, dport=9, chksum=0)/Raw(b'no checksum')",
          "IP(src=S, dst=snat4('198.51.100.0', 24, C))/UDP(sport=9, dport=6000, chksum=0)/Raw(b'reply')",
          "IPv6(src=C6, dst=S6)/TCP(sport=40000, dport=443, flags='S')",
          "IPv6(src=S6, dst=snat6('2001:db8:100::', 48, C6))/TCP(sport=443, dport=40000, flags='SA')",
          "IPv6(src=C6, dst=S6)/UDP(sport=7000, dport=53)/Raw(b'v6')",
          "IPv6(src=S6, dst=snat6('2001:db8:100::', 48, C6))/UDP(sport=53, dport=7000)/Raw(b'v6 reply')",
          "IP(src=C, dst=S)/ICMP(type=8, id=7)/Raw(b'ping')",
          "IP(src=S, dst=snat4('198.51.100.0', 24, C))/ICMP(type=0, id=7)/Raw(b'ping')",
      },
      kPrelude);
  // 0 is the direction the "in" rules match, from the inside host to the server; 1 is the way
  // back. The order matters: each reply follows the packet that opens its flow.
  const int directions[] = {0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1};
  std::vector<std::vector<u8>> out(packets.size());
  for (size_t i = 0; i < packets.size(); ++i)
    EXPECT_EQ(e.run(packets[i], directions[i], &out[i]), 0u) << i;
  // The translated addresses are read from the first packet of each family. The replies, however,
  // were addressed with Python's snat4 and snat6, so the two derivations have to agree for the
  // replies to reach C and C6.
  const std::string t4 = addr_text(out[0].data() + 12, 0);
  const std::string t6 = addr_text(out[5].data() + 8, 1);
  const std::vector<std::string> tuples = {
      t4 + ":40000 203.0.113.7:80",
      "203.0.113.7:80 10.0.0.5:40000",
      t4 + ":40000 203.0.113.7:80",
      t4 + ":6000 203.0.113.7:9",
      "203.0.113.7:9 10.0.0.5:6000",
      t6 + ":40000 2001:db8:ff::7:443",
      "2001:db8:ff::7:443 fd00::5:40000",
      t6 + ":7000 2001:db8:ff::7:53",
      "2001:db8:ff::7:53 fd00::5:7000",
      t4 + " 203.0.113.7",
      "203.0.113.7 10.0.0.5",
  };
  for (size_t i = 0; i < tuples.size(); ++i)
    EXPECT_EQ(tuple_of(out[i]), tuples[i]) << i;
  // Offset 26 is the UDP checksum behind a 20-byte IPv4 header. Zero there means that the sender
  // computed none; adjusting it for the new address would give a nonzero value that a receiver
  // would check and reject.
  EXPECT_EQ(inet_load16(out[3].data() + 26), 0) << "a UDP datagram without checksum keeps none";
  EXPECT_EQ(inet_load16(out[4].data() + 26), 0);
  EXPECT_EQ(tshark_bad_checksums(out), "");
  // One mapping per inside endpoint and protocol.
  EXPECT_EQ(ipmap_count_ports(e.fw->ipmap), 2u);
  // IPv6 is counted apart from IPv4. TCP port 40000 and UDP port 7000 make two here, as TCP 40000
  // and UDP 6000 do for IPv4; the second TCP packet reuses its mapping and the ICMP echo takes no
  // port.
  EXPECT_EQ(ipmap_count_ports6(e.fw->ipmap), 2u);
}

// An ICMP error about a translated datagram comes back with the datagram it
// quotes restored: found by the quote, translated by the reverse rule.
TEST(Snat, IcmpErrorsAreRestored) {
  set_clock(50000);
  Engine e({"snat in ip from any to 203.0.113.7 src 198.51.100.0/24",
            "snat in ip from any to 2001:db8:ff::7 src 2001:db8:100::/48",
            "dnat in 6 from any to 203.0.113.10 80 dst 10.1.1.1 8080"});
  // The datagrams that left, translated.
  auto first = scapy_each({"IP(src=C, dst=S)/UDP(sport=5000, dport=53)/Raw(b'query')",
                           "IP(src=C, dst=S)/TCP(sport=40000, dport=80, flags='S')",
                           "IPv6(src=C6, dst=S6)/UDP(sport=5000, dport=53)/Raw(b'query6')",
                           "IP(src=C, dst='203.0.113.10')/TCP(sport=40001, dport=80, flags='S')"},
                          kPrelude);
  // The translated bytes are kept because they become the quotes of the errors below: a router or
  // server sees the datagram after translation, so that is what it would quote.
  std::vector<std::vector<u8>> sent(first.size());
  for (size_t i = 0; i < first.size(); ++i)
    e.run(first[i], 0, &sent[i]);
  // The captured datagrams are added to the Python prelude as the constants Q0 to Q3, which lets
  // the second scapy run wrap exactly the bytes the engine sent instead of rebuilding them. T and
  // T6 are the translated addresses the errors are sent to.
  std::string prelude = kPrelude;
  for (size_t i = 0; i < sent.size(); ++i)
    prelude += "Q" + std::to_string(i) + " = bytes.fromhex('" + hex(sent[i].data(), sent[i].size()) + "')\n";
  prelude += "T = snat4('198.51.100.0', 24, C)\nT6 = snat6('2001:db8:100::', 48, C6)\n";
  auto errors = scapy_each(
      {
          // Port unreachable from the server, quoting the whole datagram.
          "IP(src=S, dst=T)/ICMP(type=3, code=3)/Raw(Q0)",
          // Time exceeded from a router on the way.
          "IP(src=R, dst=T)/ICMP(type=11, code=0)/Raw(Q0)",
          // A quote of 8 bytes of TCP: no room for its checksum.
          "IP(src=R, dst=T)/ICMP(type=3, code=1)/Raw(Q1[:28])",
          "IPv6(src=S6, dst=T6)/ICMPv6DestUnreach(code=4)/Raw(Q2)",
          "IPv6(src='2001:db8:ff::1', dst=T6)/ICMPv6PacketTooBig(mtu=1280)/Raw(Q2)",
          // From the destination of a DNAT.
          "IP(src='10.1.1.1', dst=C)/ICMP(type=3, code=3)/Raw(Q3)",
          // About no connection at all: refused.
          "IP(src=S, dst=T)/ICMP(type=3, code=3)/IP(src=T, dst=S)/UDP(sport=5999, dport=53)",
      },
      prelude);
  const struct {
    u32 verdict;
    const char *outer;   // source and destination of the error
    const char *quoted;  // source and destination of its quote
  } expect[] = {
      {0, "203.0.113.7 10.0.0.5", "10.0.0.5:5000 203.0.113.7:53"},
      {0, "192.0.2.254 10.0.0.5", "10.0.0.5:5000 203.0.113.7:53"},
      {0, "192.0.2.254 10.0.0.5", "10.0.0.5:40000 203.0.113.7:80"},
      {0, "2001:db8:ff::7 fd00::5", "fd00::5:5000 2001:db8:ff::7:53"},
      {0, "2001:db8:ff::1 fd00::5", "fd00::5:5000 2001:db8:ff::7:53"},
      {0, "203.0.113.10 10.0.0.5", "10.0.0.5:40001 203.0.113.10:80"},
      {IPFW_REFUSE, nullptr, nullptr},
  };
  std::vector<std::vector<u8>> good;
  for (size_t i = 0; i < errors.size(); ++i) {
    std::vector<u8> out;
    ASSERT_EQ(e.run(errors[i], 1, &out), expect[i].verdict) << i;
    // A row without an outer tuple is a refused error, so there is no translated packet to inspect
    // or to hand to tshark.
    if (!expect[i].outer)
      continue;
    EXPECT_EQ(tuple_of(out), expect[i].outer) << i;
    const int v6 = (out[0] >> 4) == 6;
    // The quote starts after the outer IP header and the 8-byte ICMP header: 40 + 8 = 48 for IPv6,
    // 20 + 8 = 28 for an IPv4 header without options.
    const size_t quote = v6 ? 48 : (out[0] & 15) * 4u + 8;
    EXPECT_EQ(tuple_of(std::vector<u8>(out.begin() + static_cast<long>(quote), out.end())), expect[i].quoted) << i;
    good.push_back(out);
  }
  EXPECT_EQ(tshark_bad_checksums(good), "");
  // Errors refresh no connection.
  for (const auto &r : e.conns())
    EXPECT_EQ(r.packets_out.get(), 0u);
}

TEST(Dnat, AddressesAndPorts) {
  set_clock(50000);
  // The three rules differ in what they leave open. The first gives one address and no port, so
  // port 80 is kept; the second gives a pool of four addresses, again with port 80; the third
  // gives one address and eleven ports in two ranges.
  Engine e({"dnat in 6 from any to 203.0.113.10 80 dst 10.1.1.1", "dnat in 6 from any to 203.0.113.11 80 dst 10.0.0.0/30",
            "dnat in 6 from any to 203.0.113.12 80 dst 10.1.1.2 8000-8009,9000"});
  std::vector<std::string> exprs;
  for (int i = 0; i < 40; ++i)
    exprs.push_back("IP(src=C, dst='203.0.113.1" + std::to_string(i % 3) + "')/TCP(sport=" + std::to_string(30000 + i) +
                    ", dport=80, flags='S')");
  auto packets = scapy_each(exprs, kPrelude);
  std::set<std::string> spread;
  std::vector<std::vector<u8>> out(packets.size());
  for (size_t i = 0; i < 40; ++i) {
    ASSERT_EQ(e.run(packets[i], 0, &out[i]), 0u);
    const std::string dst = tuple_of(out[i]).substr(tuple_of(out[i]).find(' ') + 1);
    // Offset 22 is the TCP destination port behind a 20-byte IPv4 header; byte 19, used below, is
    // the last byte of the destination address, which must be 0 to 3 to lie in the /30.
    const u16 port = inet_load16(out[i].data() + 22);
    switch (i % 3) {
      case 0:
        EXPECT_EQ(dst, "10.1.1.1:80");
        break;
      case 1:
        EXPECT_EQ(dst.substr(0, 7), "10.0.0.");
        EXPECT_LT(out[i][19], 4);
        EXPECT_EQ(port, 80);
        spread.insert(dst);
        break;
      default:
        EXPECT_TRUE((port >= 8000 && port <= 8009) || port == 9000) << port;
        EXPECT_EQ(dst.substr(0, 9), "10.1.1.2:");
        break;
    }
  }
  // 13 of the 40 SYNs reach the pool rule. This test sets no seed, so it asks for two different
  // addresses rather than for all four, which a run of draws might miss.
  EXPECT_GE(spread.size(), 2u);
  EXPECT_EQ(tshark_bad_checksums(out), "");
}

// A DNAT pool that holds the destination itself: a choice that gives the
// connection its own tuple back is taken like any other, so no new
// connection is refused and every choice gets its even share (within 15%
// over 400 connections; the generator is seeded so that the draws repeat).
TEST(Dnat, PoolHoldingTheDestinationRefusesNothing) {
  set_clock(50000);
  struct Case {
    const char *rule;
    const char *dst;      // of the SYNs
    std::set<std::string> allowed;  // translated destinations
  };
  // The first case varies the address and keeps the port, the second varies the address with port
  // 80 given explicitly, and the third varies the port on a single address. In each of them one
  // allowed result equals the destination the SYN already has.
  const Case cases[] = {
      {"dnat in 6 from any to 10.0.0.1 80 dst 10.0.0.0/30", "10.0.0.1",
       {"10.0.0.0:80", "10.0.0.1:80", "10.0.0.2:80", "10.0.0.3:80"}},
      {"dnat in 6 from any to 10.0.0.1 80 dst 10.0.0.0/31 80", "10.0.0.1", {"10.0.0.0:80", "10.0.0.1:80"}},
      {"dnat in 6 from any to 10.0.0.1 80 dst 10.0.0.1 80-81", "10.0.0.1", {"10.0.0.1:80", "10.0.0.1:81"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rule);
    Engine e({c.rule, "permit in 6 from any to any"});
    const auto packets = scapy_each({"IP(src=C, dst='" + std::string(c.dst) + "')/TCP(sport=1, dport=80, flags='S')"},
                                    kPrelude);
    std::map<std::string, u32> seen;
    std::vector<std::vector<u8>> out(400);
    // Seeding inside the loop starts each case from the same sequence, so its counts don't depend
    // on how many draws the cases before it used.
    srandom(1);
    set_clock(50000);
    for (u32 i = 0; i < out.size(); ++i) {
      std::vector<u8> syn = packets[0];
      // One SYN serves as the template and gets source ports 30000 to 30399 at offset 20, giving
      // 400 distinct connections. Its TCP checksum is not recomputed, so this test looks at tuples
      // and counts and leaves checksums to the others.
      inet_store16(syn.data() + 20, static_cast<u16>(30000 + i));
      // The verdict is the changed one even when the draw returns the original destination: such a
      // connection is treated as translated and must not be refused as a clash with itself.
      ASSERT_EQ(e.run(syn, 0, &out[i]), IPFW_PERMIT_CHANGED) << "SYN " << i;
      const std::string t = tuple_of(out[i]);
      seen[t.substr(t.find(' ') + 1)]++;
    }
    // With four choices this is 100 per destination and 85 to 115 pass; with two it is 200, and
    // 170 to 230 pass.
    const double even = static_cast<double>(out.size()) / static_cast<double>(c.allowed.size());
    for (const auto &dst : c.allowed)
      EXPECT_NEAR(seen[dst], even, 0.15 * even) << dst;
    // The lookups above insert a zero entry for an allowed destination that was never drawn, and
    // that zero already fails the tolerance. What this size check adds is that no destination
    // outside the allowed set turned up.
    EXPECT_EQ(seen.size(), c.allowed.size());
    EXPECT_EQ(e.conns().size(), out.size());
    // Connections translated onto their own tuple are found by it, and go.
    set_clock(50000 + 100);
    ipfw_expire(e.fw);
    EXPECT_EQ(e.conns().size(), 0u);
  }
}

// The allocator, row by row: ports taken beforehand, the inside port, the
// port it gets.
TEST(Portmap, Reserve) {
  struct Range {
    u16 lo, hi;
  };
  // An expected 0 means that no port can be given. The search goes upward from the inside port and
  // wraps within its range before the next range is tried: with 40001 to 40003 taken, inside port
  // 40001 gets 40000, not 50000. Inside ports from 1024 up never get a port below 1024, so 65535
  // wraps to 1024. A low inside port may move up: with 80 to 1023 taken, 80 gets 1024 although 1
  // to 79 are free.
  const struct {
    std::vector<Range> ranges;
    std::vector<Range> taken;
    u16 port, expected;
  } rows[] = {
      {{{1024, 1027}}, {}, 5000, 1024},
      {{{1024, 1027}}, {{1024, 1026}}, 5000, 1027},
      {{{1024, 1027}}, {{1024, 1027}}, 5000, 0},
      {{{1, 65535}}, {}, 40000, 40000},
      {{{1, 65535}}, {{40000, 40000}}, 40000, 40001},
      {{{1, 65535}}, {{40000, 40005}}, 40000, 40006},
      {{{1, 65535}}, {{65535, 65535}}, 65535, 1024},
      {{{40000, 40003}, {50000, 50010}}, {{40001, 40003}}, 40001, 40000},
      {{{40000, 40003}, {50000, 50010}}, {{40000, 40003}}, 40001, 50000},
      {{{1, 65535}}, {}, 80, 80},
      {{{1, 65535}}, {{80, 80}}, 80, 81},
      {{{1, 65535}}, {{80, 1023}}, 80, 1024},
      {{{1, 65535}}, {{1, 79}}, 22, 80},
      {{{10, 20}}, {}, 5, 10},
      {{{100, 200}}, {}, 5000, 0},   // ranges below 1024 only serve inside ports below 1024
      {{{100, 200}}, {}, 150, 150},
      {{{0, 10}}, {}, 0, 1},          // port 0 is never handed out
      {{{2000, 3000}, {4000, 5000}}, {}, 4500, 4500},
      {{{2000, 3000}, {4000, 5000}}, {}, 100, 2000},
      {{{1020, 1030}}, {{1020, 1023}}, 5000, 1024},
      {{{3000, 2000}}, {}, 2500, 0},  // an empty range
      {{}, {}, 80, 0},
  };
  struct mempool_config config = {"test portmap", MEMPOOL_F_MMAP, 16384};
  // Each pool block is one bitmap of 32-bit words, covering 1024 ports. The pool is shared by all
  // rows, so a bitmap left behind by any of them shows in the final count.
  struct mempool *blocks = mempool_new(PORTMAP_BLOCK_WORDS * 4, &config, "portmap");
  for (const auto &r : rows) {
    std::vector<struct ipfw_portrange> ranges;
    for (const auto &x : r.ranges)
      ranges.push_back({be16::of(x.lo), be16::of(x.hi)});
    struct portmap map = {};
    // A range of a single port makes portmap_find_free take exactly that port. The counter is
    // wider than 16 bits because a u16 would wrap from 65535 to 0 and never end the loop for the
    // row that takes port 65535.
    for (const auto &t : r.taken)
      for (u32 p = t.lo; p <= t.hi; ++p)
        ASSERT_EQ(portmap_find_free(&map, blocks, static_cast<u16>(p), static_cast<u16>(p)), p);
    EXPECT_EQ(portmap_reserve(&map, blocks, ranges.data(), static_cast<u32>(ranges.size()), r.port), r.expected)
        << "inside port " << r.port;
    // Everything given back frees every bitmap.
    for (u32 b = 0; b < PORTMAP_BLOCKS; ++b)
      for (u32 p = b * 1024; map.blocks[b] && p < b * 1024 + 1024; ++p)
        if (map.blocks[b][(p >> 5) & 31] & (1u << (p & 31)))
          portmap_release(&map, blocks, static_cast<u16>(p));
    // The release loop tests map.blocks[b] again before each bit, because giving back the last
    // port of a block frees its bitmap and clears the pointer. Port p has its bit in word (p >> 5)
    // & 31 at position p & 31.
    EXPECT_EQ(map.total, 0);
    for (auto *b : map.blocks)
      EXPECT_EQ(b, nullptr);
  }
  // Checked before the pool is deleted: no row may still hold a bitmap, including the rows where
  // the reservation failed.
  EXPECT_EQ(mempool_used(blocks), 0u);
  mempool_delete(blocks);

  // A uniform choice over the union of the ranges.
  const struct ipfw_portrange ranges[] = {{be16::of(10), be16::of(11)}, {be16::of(20), be16::of(20)}};
  std::map<u16, int> seen;
  // The union holds three ports, so each should come up about 1000 times. Drawing a range first
  // and then a port in it would give port 20 about 1500 and ports 10 and 11 about 750 each, which
  // the bound of 800 rejects.
  for (int i = 0; i < 3000; ++i)
    seen[portmap_random(ranges, 2)]++;
  ASSERT_EQ(seen.size(), 3u);
  for (u16 p : {10, 11, 20})
    EXPECT_GT(seen[p], 800) << p;
  // With no ranges there is nothing to choose from, and the result is 0, the value that also means
  // "no port" in portmap_reserve.
  EXPECT_EQ(portmap_random(ranges, 0), 0);
}

// SNAT ports in the engine: unique per translated address, kept for one
// inside endpoint across connections, refused when none is left.
TEST(Snat, Ports) {
  set_clock(50000);
  // Four ports for five inside hosts. Their source port 5000 lies outside the range, so ports are
  // handed out from its lower end: 1024 for the first host up to 1027 for the fourth.
  Engine e({"snat in 6 from any to any src 198.51.100.1 1024-1027"});
  std::vector<std::string> exprs;
  for (int i = 0; i < 5; ++i)
    exprs.push_back("IP(src='10.0.0." + std::to_string(10 + i) + "', dst=S)/TCP(sport=5000, dport=80, flags='S')");
  exprs.push_back("IP(src='10.0.0.10', dst='203.0.113.8')/TCP(sport=5000, dport=80, flags='S')");
  auto packets = scapy_each(exprs, kPrelude);
  for (int i = 0; i < 4; ++i) {
    std::vector<u8> out;
    ASSERT_EQ(e.run(packets[i], 0, &out), 0u);
    EXPECT_EQ(tuple_of(out), "198.51.100.1:" + std::to_string(1024 + i) + " 203.0.113.7:80");
  }
  EXPECT_EQ(e.run(packets[4], 0), IPFW_REFUSE);
  // The same inside endpoint to another server: the same port.
  std::vector<u8> out;
  ASSERT_EQ(e.run(packets[5], 0, &out), 0u);
  EXPECT_EQ(tuple_of(out), "198.51.100.1:1024 203.0.113.8:80");
  EXPECT_EQ(ipmap_count_ports(e.fw->ipmap), 4u);
  EXPECT_EQ(ipmap_count_ips(e.fw->ipmap), 1u);
  // The mapping goes with the last of its connections.
  set_clock(50000 + 60);
  ipfw_expire(e.fw);
  EXPECT_EQ(ipmap_count_ports(e.fw->ipmap), 0u);
  EXPECT_EQ(ipmap_count_ips(e.fw->ipmap), 0u);
}

// Ranges that cannot serve an inside port leave no empty port map behind:
// the firewall can be deleted. Two rules with different addresses keep
// their mappings apart.
TEST(Snat, FailedReservationsLeaveNothing) {
  set_clock(50000);
  {
    // The range lies wholly below 1024, so it cannot serve inside port 5000 but does serve 150.
    // Sending the failing packet first shows that its refusal leaves no entry and does not disturb
    // the reservation that follows.
    Engine e({"snat in 17 from any to any src 198.51.100.1 100-200"});
    auto packets = scapy_each({"IP(src=C, dst=S)/UDP(sport=5000, dport=53)", "IP(src=C, dst=S)/UDP(sport=150, dport=53)"},
                              kPrelude);
    EXPECT_EQ(e.run(packets[0], 0), IPFW_REFUSE);
    EXPECT_EQ(ipmap_count_ips(e.fw->ipmap), 0u);
    EXPECT_EQ(ipmap_count_ports(e.fw->ipmap), 0u);
    std::vector<u8> out;
    EXPECT_EQ(e.run(packets[1], 0, &out), 0u);
    EXPECT_EQ(tuple_of(out), "198.51.100.1:150 203.0.113.7:53");
  }
  {
    Engine e({"snat in 6 from any to 203.0.113.0/24 src 198.51.100.1", "snat in 6 from any to any src 198.51.100.2"});
    auto packets = scapy_each({"IP(src=C, dst=S)/TCP(sport=40000, dport=80, flags='S')",
                               "IP(src=C, dst='8.8.8.8')/TCP(sport=40000, dport=80, flags='S')"},
                              kPrelude);
    std::vector<u8> a, b;
    EXPECT_EQ(e.run(packets[0], 0, &a), 0u);
    EXPECT_EQ(e.run(packets[1], 0, &b), 0u);
    EXPECT_EQ(tuple_of(a), "198.51.100.1:40000 203.0.113.7:80");
    EXPECT_EQ(tuple_of(b), "198.51.100.2:40000 8.8.8.8:80");
    EXPECT_EQ(ipmap_count_ports(e.fw->ipmap), 2u);
    EXPECT_EQ(ipmap_count_ips(e.fw->ipmap), 2u);
  }
}

// RFC 6296: fd01:203:405:1::1234 in fd01:203:405::/48 becomes
// 2001:db8:1:d550::1234 in 2001:db8:1::/48, and back.
TEST(Nptv6, ChecksumNeutral) {
  // The translation is a calculation on the prefix and needs no connection, so the way back has a
  // rule of its own: the "out" rule rewrites the destination with the prefixes swapped. The /56
  // rule covers a prefix that ends inside a 16-bit word.
  Engine e({"nptv6 in ip from fd01:203:405::/48 to any src 2001:db8:1::/48",
            "nptv6 out ip from any to 2001:db8:1::/48 dst fd01:203:405::/48",
            "nptv6 in ip from fd00:1:2:300::/56 to any src 2001:db8:1:200::/56"});
  auto packets = scapy_each(
      {
          "IPv6(src='fd01:203:405:1::1234', dst=S6)/TCP(sport=40000, dport=80, flags='S')",
          "IPv6(src=S6, dst='2001:db8:1:d550::1234')/TCP(sport=80, dport=40000, flags='SA')",
          "IPv6(src='fd00:1:2:3ab::42', dst=S6)/UDP(sport=1, dport=2)/Raw(b'x')",
          "IPv6(src=S6, dst='2001:db8:1:d550::1234')/ICMPv6DestUnreach()/"
          "IPv6(src='2001:db8:1:d550::1234', dst=S6)/UDP(sport=5, dport=6)",
      },
      kPrelude);
  // The last group of each address with a port is the port: "2001:db8:1:2ab:d049::42:1" is
  // 2001:db8:1:2ab:d049::42 with port 1. Under the /56 rule 3ab becomes 2ab, keeping its low byte,
  // and the adjustment d049 lands in the next word, since the fourth is partly prefix.
  const struct {
    int direction;
    const char *tuple;
    const char *quoted;
  } expect[] = {
      {0, "2001:db8:1:d550::1234:40000 2001:db8:ff::7:80", nullptr},
      {1, "2001:db8:ff::7:80 fd01:203:405:1::1234:40000", nullptr},
      {0, "2001:db8:1:2ab:d049::42:1 2001:db8:ff::7:2", nullptr},
      {1, "2001:db8:ff::7 fd01:203:405:1::1234", "fd01:203:405:1::1234:5 2001:db8:ff::7:6"},
  };
  std::vector<std::vector<u8>> out(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(e.run(packets[i], expect[i].direction, &out[i]), 0u) << i;
    EXPECT_EQ(tuple_of(out[i]), expect[i].tuple) << i;
    if (expect[i].quoted) {
      EXPECT_EQ(tuple_of(std::vector<u8>(out[i].begin() + 48, out[i].end())), expect[i].quoted) << i;
    }
    // Nothing but addresses changes.
    EXPECT_EQ(std::vector<u8>(out[i].begin() + 40, out[i].begin() + 48),
              std::vector<u8>(packets[i].begin() + 40, packets[i].begin() + 48))
        << i;
  }
  EXPECT_EQ(tshark_bad_checksums(out), "");

  // The translation itself, on the RFC's numbers.
  u8 a[16], internal[16], external[16];
  inet_pton(AF_INET6, "fd01:203:405:1::1234", a);
  inet_pton(AF_INET6, "fd01:203:405::", internal);
  inet_pton(AF_INET6, "2001:db8:1::", external);
  u16 adjustment;
  // The prefix words sum to 030a inside and 2dba outside in one's complement arithmetic, and 030a
  // minus 2dba is d54f. Added to the subnet word 0001 this gives d550. The translation works in
  // place on a.
  ipfw_npt_adjust(internal, external, 48, &adjustment);
  ipfw_npt_translate(a, external, 48, adjustment);
  EXPECT_EQ(addr_text(a, 1), "2001:db8:1:d550::1234");
}

TEST(Nptv6, OneAddressPerRule) {
  Engine e({});
  // The spec is parsed from a valid rule that rewrites the source, and the flag for the
  // destination is then set by hand. ipfw_ruleset_add itself must refuse the combination; clearing
  // errno first ensures that EINVAL comes from this call.
  struct ipfw_rulespec r = rule("nptv6 in ip from fd00::/48 to fd00::/48 src 2001:db8::/48");
  r.options.set(static_cast<u16>(r.options.get() | IPFW_OPT_REWRITE_DST));
  errno = 0;
  EXPECT_EQ(ipfw_ruleset_add(e.set, &r), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Rewrite, MssClampAndAddresses) {
  // A rewrite rule does not end the evaluation, and later rules see the rewritten packet: port 81
  // becomes 8080, which the permit rule accepts although it does not list 81. The rule for port 82
  // carries an IPv6 address and leaves the IPv4 packet sent to it unchanged.
  Engine e({"rewrite in 6 from any to any tcpmss 1400", "rewrite in 6 from any to any 81 dst 192.0.2.99 8080",
            "rewrite in 6 from any to any 82 src 2001:db8::99", "permit in 6 from any to any 80,8080"});
  // The third packet has a NOP before the MSS option, so the MSS value starts at an odd offset and
  // its two bytes fall into different 16-bit words of the checksum. tshark then shows whether the
  // checksum was adjusted correctly for that case.
  auto packets = scapy_each(
      {
          "IP(src=C, dst=S)/TCP(sport=1, dport=80, flags='S', options=[('MSS', 1460)])",
          "IP(src=C, dst=S)/TCP(sport=1, dport=80, flags='S', options=[('MSS', 1300)])",
          "IP(src=C, dst=S)/TCP(sport=1, dport=80, flags='S', options=[('NOP', None), ('MSS', 9000), ('WScale', 2)])",
          "IP(src=C, dst=S)/TCP(sport=1, dport=80, flags='S')",
          "IPv6(src=C6, dst=S6)/TCP(sport=1, dport=80, flags='S', options=[('MSS', 1440)])",
          "IP(src=C, dst=S)/TCP(sport=1, dport=81, flags='S')",
          "IP(src=C, dst=S)/TCP(sport=1, dport=82, flags='S')",
      },
      kPrelude);
  // The clamp lowers and never raises: 1460 becomes 1400 and 1300 stays. A SYN without the option
  // gets none added. The verdict is the changed one in these cases as well, even where the MSS
  // needed no change.
  const struct {
    u32 verdict;
    int mss;  // -1: none
    const char *tuple;
  } expect[] = {
      {IPFW_PERMIT_CHANGED, 1400, "10.0.0.5:1 203.0.113.7:80"},
      {IPFW_PERMIT_CHANGED, 1300, "10.0.0.5:1 203.0.113.7:80"},
      {IPFW_PERMIT_CHANGED, 1400, "10.0.0.5:1 203.0.113.7:80"},
      {IPFW_PERMIT_CHANGED, -1, "10.0.0.5:1 203.0.113.7:80"},
      {IPFW_PERMIT_CHANGED, 1400, "fd00::5:1 2001:db8:ff::7:80"},
      {IPFW_PERMIT_CHANGED, -1, "10.0.0.5:1 192.0.2.99:8080"},
      // Changed, and no permit rule: the default verdict stays.
      {0, -1, "10.0.0.5:1 203.0.113.7:82"},
  };
  std::vector<std::vector<u8>> out(packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(e.run(packets[i], 0, &out[i]), expect[i].verdict) << i;
    EXPECT_EQ(tuple_of(out[i]), expect[i].tuple) << i;
    const size_t tcp = (out[i][0] >> 4) == 6 ? 40 : 20;
    const u8 *option;
    // The options start 20 bytes into the TCP header, and their length is the data offset times 4
    // minus those 20. Kind 2 is the MSS; its value follows the kind and length bytes. A negative
    // result means the option is absent, and the pointer is then not read.
    const int n = tcp_option_find(out[i].data() + tcp + 20, (out[i][tcp + 12] >> 4) * 4u - 20, 2, &option);
    EXPECT_EQ(n < 0 ? -1 : inet_load16(option + 2), expect[i].mss) << i;
  }
  EXPECT_EQ(tshark_bad_checksums(out), "");
}

}  // namespace

// Packet classification and the tests of one rule against one packet:
// the IPv4 and IPv6 parsers, the extension-header walker and tables of
// rule texts against packets built by scapy, each with its expected
// outcome (1 match, 0 no match, -1 undecidable).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/hostnames.h"
#include "filter/ipfw_match.h"
#include "tests/filter/fw_harness.h"

using namespace fwtest;

namespace {

// Helpers of the scapy programs: the flow's own addresses are 10.0.0.1 and
// 2001:db8::1; other hosts are 10.9.9.9 and 192.0.2.1.
const char kPrelude[] = R"(
def cut(p, n):
    return bytes(p)[:n]
def put(p, off, val):
    b = bytearray(bytes(p)); b[off] = val; return bytes(b)
def v4(src='10.9.9.9', dst='192.0.2.1', **kw):
    return IP(src=src, dst=dst, **kw)
def v6(src='2001:db8:9::9', dst='2001:db8:2::1', **kw):
    return IPv6(src=src, dst=dst, **kw)
def hello(name=None, last=True):
    ext = [TLS_Ext_SupportedGroups(groups=[29])]
    if name is not None:
        sni = TLS_Ext_ServerName(servernames=[ServerName(servername=name)])
        ext = ext + [sni] if last else [sni] + ext
    return TLS(msg=[TLSClientHello(ext=ext)])
def dnstcp(**kw):
    d = bytes(DNS(**kw))
    return Raw(len(d).to_bytes(2, 'big') + d)
def dnsq(*labels, tcp=False, qtype=1):
    d = bytes.fromhex('123401000001000000000000') + b''.join(bytes([len(l)]) + l for l in labels) + b'\0'
    d += qtype.to_bytes(2, 'big') + b'\0\1'
    return Raw(len(d).to_bytes(2, 'big') + d if tcp else d)
def http(host, line='GET / HTTP/1.1'):
    head = line + '\r\n'
    if host is not None:
        head += 'Host: ' + host + '\r\n'
    return Raw((head + 'Accept: */*\r\n\r\n').encode())
)";

// The flow's addresses for every table, and what "assigned" stands for in rules. kV6 is all zero
// until run_table fills it in from text.
const u8 kV4[4] = {10, 0, 0, 1};
u8 kV6[16];

// Both texts are plain pointers that the struct does not own. Literals need no care, but texts
// built at run time must stay alive and unmoved until run_table returns.
struct Case {
  const char *rule;
  const char *packet;  // scapy expression
  int input;           // 1 input direction, 0 output
  int expected;
};

// Run a table; names is the host set of every rule.
void run_table(const std::vector<Case> &cases, struct hostset *names = nullptr) {
  // Rules name a list by number, as in "dnsqnames 1", but the names looked up come from the one
  // set passed here. A table that passes none runs with a null set.
  inet_pton(AF_INET6, "2001:db8::1", kV6);
  std::vector<std::string> exprs;
  for (const auto &c : cases)
    exprs.push_back(c.packet);
  // All expressions go to scapy in one call, and the packets come back in the same order, so
  // packets[i] belongs to cases[i].
  auto packets = scapy_each(exprs, kPrelude);
  Pool pool;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    struct ipfw_rulespec r = rule(c.rule);
    // Each case gets a new packet, because matching stores what it parsed in the packet's own info
    // record and no case may see that of another.
    Packet p = make_packet(pool.pool, packets[i]);
    ASSERT_TRUE(p);
    EXPECT_EQ(ipfw_match(&r, p.get(), names, kV4, 1, kV6, 1, c.input), c.expected)
        << "rule \"" << c.rule << "\" packet " << c.packet << (c.input ? " in" : " out");
  }
}

TEST(IpfwParse, Ip4Headers) {
  // frag is the header's whole flags and offset word: 0x4000 is "don't fragment", 0x2000 "more
  // fragments", and the low 13 bits are the offset in units of 8 bytes. A first fragment has
  // offset 0 and still carries its transport header; with any other offset l4 must be NULL.
  struct Row {
    const char *packet;
    bool ok;
    int l4len;  // -1: l4 is NULL
    u16 frag;
    u8 proto;
  };
  // The payload ends at the total length or at the data, whichever comes first: a length of 30
  // gives 30 - 20 = 10 bytes although 40 follow, and a cut at 50 gives 30 although the header
  // still says 60. Of the broken rows, byte 3 set to 10 makes the total length smaller than the
  // 20-byte header, and the cut at 22 lands inside the options. Rows whose payload is plain data
  // have protocol 0, which scapy leaves there.
  const std::vector<Row> rows = {
      {"v4()/TCP()", true, 20, 0, 6},
      {"v4(flags='DF')/UDP()/Raw(b'x'*5)", true, 13, 0x4000, 17},
      {"v4(options=[IPOption_RR()])/ICMP()", true, 8, 0, 1},
      {"v4(flags='MF', frag=0)/UDP()/Raw(b'x'*8)", true, 16, 0x2000, 17},
      {"v4(frag=3)/Raw(b'x'*8)", true, -1, 3, 0},
      // The total length bounds the payload; the contiguous data bounds it too.
      {"v4(len=30)/Raw(b'x'*40)", true, 10, 0, 0},
      {"cut(v4()/Raw(b'x'*40), 50)", true, 30, 0, 0},
      // Broken headers.
      {"cut(v4()/TCP(), 19)", false, 0, 0, 0},
      {"put(v4()/TCP(), 0, 0x44)", false, 0, 0, 0},     // IHL 4
      {"put(v4()/TCP(), 3, 10)", false, 0, 0, 0},       // total length below the header
      {"put(v4()/TCP(), 0, 0x65)", false, 0, 0, 0},     // version 6
      {"cut(v4(options=[IPOption_RR()])/TCP(), 22)", false, 0, 0, 0},
  };
  std::vector<std::string> exprs;
  for (const auto &r : rows)
    exprs.push_back(r.packet);
  auto packets = scapy_each(exprs, kPrelude);
  Pool pool;
  for (size_t i = 0; i < rows.size(); ++i) {
    Packet p = make_packet(pool.pool, packets[i]);
    u8 *ip = ipfw_parse_ip4(p.get());
    // An assertion, not an expectation: the info record read below means something only after a
    // successful parse. Rows that are refused as planned stop at the continue.
    ASSERT_EQ(ip != nullptr, rows[i].ok) << rows[i].packet;
    if (!ip)
      continue;
    // The record belongs to the packet, and its pointers point into the packet's data, so they are
    // compared with p->data and not with the bytes scapy returned.
    const struct ipfw_pktinfo *info = ipfw_pktinfo_of(p.get());
    EXPECT_EQ(info->l3, p->data) << rows[i].packet;
    EXPECT_EQ(info->frag, rows[i].frag) << rows[i].packet;
    EXPECT_EQ(info->proto, rows[i].proto) << rows[i].packet;
    // A later fragment must give both a null pointer and a zero length, so that code looking at
    // either one finds no transport header.
    if (rows[i].l4len < 0) {
      EXPECT_EQ(info->l4, nullptr) << rows[i].packet;
      EXPECT_EQ(info->l4len, 0) << rows[i].packet;
    } else {
      // The low four bits of the first byte count 32-bit words, so 5 puts the transport header at
      // 20, and a header with options puts it further on.
      EXPECT_EQ(info->l4, p->data + (p->data[0] & 15) * 4) << rows[i].packet;
      EXPECT_EQ(info->l4len, rows[i].l4len) << rows[i].packet;
    }
  }
}

TEST(IpfwParse, Ip6ExtensionHeaders) {
  // offset counts from the start of the IPv6 header to where the walk stops. fragword is the
  // fragment header's offset word with its flag: offset 2 is stored as 2 * 8 = 16, and a first
  // fragment with more to come is 1. Without a fragment header both fragment fields must be 0.
  struct Row {
    const char *packet;
    int offset;  // -1: refused
    u8 nexthdr;
    u16 fragword;
    u32 fragid;
    int l4len;   // for the parser; -1: l4 NULL
  };
  // A header's length byte counts units of 8 bytes beyond the first: hop-by-hop and destination
  // options of 8 bytes each end at 40 + 16 = 56, and so does one hop-by-hop header padded to 16. A
  // length byte of 5 claims (5 + 1) * 8 = 48 bytes where 8 exist, so the packet is refused. The
  // walk does not step over an authentication header: it stops at 40 with protocol 51, and the 32
  // bytes are 12 of that header and 20 of TCP.
  const std::vector<Row> rows = {
      {"v6()/TCP()", 40, 6, 0, 0, 20},
      {"v6()/IPv6ExtHdrHopByHop()/IPv6ExtHdrDestOpt()/UDP()", 56, 17, 0, 0, 8},
      {"v6()/IPv6ExtHdrRouting()/TCP()", 48, 6, 0, 0, 20},
      {"v6()/IPv6ExtHdrHopByHop(options=[PadN(optdata=b'\\0'*10)])/TCP()", 56, 6, 0, 0, 20},
      {"v6()/IPv6ExtHdrFragment(offset=0, m=1, id=0x1234)/UDP()/Raw(b'x'*8)", 48, 17, 1, 0x1234, 16},
      {"v6()/IPv6ExtHdrFragment(offset=2, m=0, id=7, nh=17)/Raw(b'x'*8)", 48, 17, 16, 7, -1},
      // A later fragment carries data, not headers, behind its fragment header.
      {"v6()/IPv6ExtHdrFragment(offset=1, id=9, nh=0)/Raw(b'\\x06\\x00'+b'x'*14)", 48, 0, 8, 9, -1},
      {"v6(nh=135)/Raw(bytes([59, 0]) + b'\\0'*6)", 48, 59, 0, 0, 0},
      {"v6(nh=59)", 40, 59, 0, 0, 0},
      {"v6()/AH()/TCP()", 40, 51, 0, 0, 32},
      // Headers that run past the data or the payload length.
      {"cut(v6()/TCP(), 39)", -1, 0, 0, 0, 0},
      {"v6(nh=0)/Raw(bytes([6, 5]) + b'\\0'*6)", -1, 0, 0, 0, 0},
      {"v6(nh=0)/Raw(b'\\x06')", -1, 0, 0, 0, 0},
      {"v6(nh=44)/Raw(b'\\x06\\0\\0\\0')", -1, 0, 0, 0, 0},
      {"v6(plen=8)/IPv6ExtHdrHopByHop()/IPv6ExtHdrDestOpt()/UDP()", -1, 0, 0, 0, 0},
      // The payload length bounds the walk, not the data.
      {"v6(plen=8)/IPv6ExtHdrDestOpt()/Raw(b'x'*20)", 48, 59, 0, 0, 0},
  };
  std::vector<std::string> exprs;
  for (const auto &r : rows)
    exprs.push_back(r.packet);
  auto packets = scapy_each(exprs, kPrelude);
  Pool pool;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const auto &bytes = packets[i];
    // The outputs start with values no row expects, so one that the walker fails to write shows up
    // as a mismatch, also where the right answer is 0.
    u32 offset = 0xdead;
    u8 next = 0xee;
    u16 word = 0xeeee;
    u32 id = 0xeeeeeeee;
    const int got = ipfw_ip6_exthdr_skip(bytes.data(), static_cast<u32>(bytes.size()), &offset, &next, &word, &id);
    ASSERT_EQ(got, r.offset) << r.packet;
    // Every output is optional.
    EXPECT_EQ(ipfw_ip6_exthdr_skip(bytes.data(), static_cast<u32>(bytes.size()), nullptr, nullptr, nullptr, nullptr),
              r.offset)
        << r.packet;
    // The same bytes go through the packet parser as well, which has to refuse exactly the rows
    // the walker refuses and agree with it on the offset and the protocol.
    Packet p = make_packet(pool.pool, bytes);
    u8 *ip = ipfw_parse_ip6(p.get());
    EXPECT_EQ(ip != nullptr, r.offset >= 0) << r.packet;
    // For refused rows only the return value counts; the outputs are not looked at.
    if (got < 0)
      continue;
    EXPECT_EQ(offset, static_cast<u32>(r.offset)) << r.packet;
    EXPECT_EQ(next, r.nexthdr) << r.packet;
    EXPECT_EQ(word, r.fragword) << r.packet;
    EXPECT_EQ(id, r.fragid) << r.packet;
    const struct ipfw_pktinfo *info = ipfw_pktinfo_of(p.get());
    EXPECT_EQ(info->proto, r.nexthdr) << r.packet;
    if (r.l4len < 0) {
      EXPECT_EQ(info->l4, nullptr) << r.packet;
    } else {
      EXPECT_EQ(info->l4, p->data + r.offset) << r.packet;
      EXPECT_EQ(info->l4len, r.l4len) << r.packet;
    }
  }
}

TEST(IpfwMatch, Ip4) {
  run_table({
      // Direction.
      {"permit in ip from any to any", "v4()/TCP()", 1, 1},
      {"permit in ip from any to any", "v4()/TCP()", 0, 0},
      {"permit out ip from any to any", "v4()/TCP()", 0, 1},
      // Addresses, prefixes, negation, the flow's own addresses.
      {"permit in ip from 10.0.0.0/8 to any", "v4(src='10.1.2.3')/TCP()", 1, 1},
      {"permit in ip from 10.0.0.0/8 to any", "v4(src='11.0.0.1')/TCP()", 1, 0},
      {"permit in ip from !10.0.0.0/8 to any", "v4(src='11.0.0.1')/TCP()", 1, 1},
      {"permit in ip from 0.0.0.0/0 to any", "v4(src='11.0.0.1')/TCP()", 1, 1},
      {"permit in ip from 10.0.0.0/31 to any", "v4(src='10.0.0.1')/TCP()", 1, 1},
      {"permit in ip from 10.0.0.0/31 to any", "v4(src='10.0.0.2')/TCP()", 1, 0},
      {"permit in ip from assigned to any", "v4(src='10.0.0.1')/TCP()", 1, 1},
      {"permit in ip from assigned to any", "v4(src='10.0.0.9')/TCP()", 1, 0},
      {"permit in ip from any to !assigned", "v4(dst='10.0.0.1')/TCP()", 1, 0},
      {"permit in ip from 2001:db8::/32 to any", "v4()/TCP()", 1, 0},
      {"permit in ip from any to 192.0.2.1", "v4()/TCP()", 1, 1},
      {"permit in ip from any to !192.0.2.1", "v4()/TCP()", 1, 0},
      // IP options: a header without options never matches.
      {"permit in ip from any to any ipoptions rr", "v4(options=[IPOption_RR()])/TCP()", 1, 1},
      {"permit in ip from any to any ipoptions rr", "v4()/TCP()", 1, 0},
      {"permit in ip from any to any ipoptions !ssrr", "v4()/TCP()", 1, 0},
      {"permit in ip from any to any ipoptions !ssrr", "v4(options=[IPOption_RR()])/TCP()", 1, 1},
      {"permit in ip from any to any ipoptions !ssrr", "v4(options=[IPOption_SSRR(routers=['1.2.3.4'])])/TCP()", 1,
       0},
      {"permit in ip from any to any ipoptions ts,lsrr",
       "v4(options=[IPOption_LSRR(routers=['1.2.3.4']), IPOption_Timestamp(flg=0)])/TCP()", 1, 1},
      {"permit in ip from any to any ipoptions ts", "v4(options=[IPOption_NOP(), IPOption_RR()])/TCP()", 1, 0},
      // Fragments: only the later ones match "frag".
      {"permit in ip from any to any frag", "v4()/UDP()", 1, 0},
      {"permit in ip from any to any frag", "v4(flags='MF')/UDP()", 1, 0},
      {"permit in ip from any to any frag", "v4(frag=185, proto=17)/Raw(b'x'*20)", 1, 1},
      {"permit in 17 from any to any 53", "v4(frag=185, proto=17)/Raw(b'x'*20)", 1, -1},
      {"permit in 17 from any to any", "v4(frag=185, proto=17)/Raw(b'x'*20)", 1, 1},
      // Protocol.
      {"permit in 17 from any to any", "v4()/TCP()", 1, 0},
      {"permit in 47 from any to any", "v4(proto=47)/Raw(b'x'*4)", 1, 1},
      // UDP ports and short headers.
      {"permit in 17 from any to any 53", "v4()/UDP(dport=53)", 1, 1},
      {"permit in 17 from any to any 53", "v4()/UDP(dport=54)", 1, 0},
      {"permit in 17 from any 1000-2000 to any", "v4()/UDP(sport=1500)", 1, 1},
      {"permit in 17 from any to any 53", "v4(proto=17)/Raw(b'\\0'*7)", 1, -1},
      {"permit in 17 from any to any", "v4(proto=17)/Raw(b'\\0'*7)", 1, 1},
      // ICMP types.
      {"permit in 1 from any to any icmptypes echo reply", "v4()/ICMP(type=0)", 1, 1},
      {"permit in 1 from any to any icmptypes echo reply", "v4()/ICMP(type=8)", 1, 0},
      {"permit in 1 from any to any icmptypes 3-5,8", "v4()/ICMP(type=8)", 1, 1},
      {"permit in ip from any to any icmptypes 0-31", "v4()/ICMP(type=40)", 1, 0},
      {"permit in 1 from any to any icmptypes echo reply", "v4(proto=1)/Raw(b'\\0'*4)", 1, -1},
      {"permit in 1 from any to any", "v4(proto=1)/Raw(b'\\0'*4)", 1, 1},
      // Headers the parser refuses.
      {"permit in ip from any to any", "cut(v4()/TCP(), 19)", 1, -1},
      {"permit in ip from any to any", "put(v4()/TCP(), 0, 0x44)", 1, -1},
      {"permit in ip from any to any", "put(v4()/TCP(), 0, 0x55)", 1, 0},
  });
}

TEST(IpfwMatch, Tcp) {
  // Byte 32 of the packet is byte 12 of the TCP header, whose high four bits give its length in
  // words: 0xf0 claims 60 bytes where 20 exist, and 0x40 claims 16, less than the fixed header, so
  // the options cannot be judged. Byte 43 is the last of four one-byte options; turned into kind 8
  // it has no length byte left, which counts as an absent option and gives 0, not -1. "setup"
  // wants SYN without ACK, "established" either ACK or RST.
  run_table({
      {"permit in 6 from any to any 80", "v4()/TCP(dport=80)", 1, 1},
      {"permit in 6 from any to any 80", "v4()/TCP(dport=81)", 1, 0},
      {"permit in 6 from any 1024-65535 to any 80", "v4()/TCP(sport=40000, dport=80)", 1, 1},
      {"permit in 6 from any 1024-65535 to any 80", "v4()/TCP(sport=80, dport=80)", 1, 0},
      {"permit in 6 from any to any 80,443,8000-8080", "v4()/TCP(dport=8080)", 1, 1},
      {"permit in 6 from any to any setup", "v4()/TCP(flags='S')", 1, 1},
      {"permit in 6 from any to any setup", "v4()/TCP(flags='SA')", 1, 0},
      {"permit in 6 from any to any established", "v4()/TCP(flags='A')", 1, 1},
      {"permit in 6 from any to any established", "v4()/TCP(flags='R')", 1, 1},
      {"permit in 6 from any to any established", "v4()/TCP(flags='S')", 1, 0},
      {"permit in 6 from any to any tcpflags syn,!ack", "v4()/TCP(flags='S')", 1, 1},
      {"permit in 6 from any to any tcpflags syn,!ack", "v4()/TCP(flags='SA')", 1, 0},
      {"permit in 6 from any to any tcpflags fin,psh,urg", "v4()/TCP(flags='FPU')", 1, 1},
      {"permit in 6 from any to any tcpoptions mss", "v4()/TCP(options=[('MSS', 1460)])", 1, 1},
      {"permit in 6 from any to any tcpoptions mss", "v4()/TCP()", 1, 0},
      {"permit in 6 from any to any tcpoptions !ts", "v4()/TCP(options=[('NOP', None), ('Timestamp', (1, 2))])",
       1, 0},
      {"permit in 6 from any to any tcpoptions sack,window",
       "v4()/TCP(options=[('SAck', (1, 2)), ('WScale', 7)])", 1, 1},
      // An option cut by the end of the header is absent.
      {"permit in 6 from any to any tcpoptions ts", "put(v4()/TCP(options=[('NOP', None)]*4), 43, 8)", 1, 0},
      // A data offset past the segment cannot be judged.
      {"permit in 6 from any to any tcpoptions mss", "put(v4()/TCP(), 32, 0xf0)", 1, -1},
      {"permit in 6 from any to any tcpoptions mss", "put(v4()/TCP(), 32, 0x40)", 1, -1},
      // A 19-byte segment passes rules without TCP tests only.
      {"permit in 6 from any to any", "v4(proto=6)/Raw(cut(TCP(dport=80), 19))", 1, 1},
      {"permit in 6 from any to any 80", "v4(proto=6)/Raw(cut(TCP(dport=80), 19))", 1, -1},
      {"permit in 6 from any to any established", "v4(proto=6)/Raw(cut(TCP(dport=80), 19))", 1, -1},
      {"permit in 6 from any to any httphosts 1", "v4(proto=6)/Raw(cut(TCP(dport=80), 19))", 1, -1},
      {"permit in 6 from any to any established", "v4(frag=10, proto=6)/Raw(b'x'*40)", 1, -1},
  });
}

TEST(IpfwMatch, Ip6) {
  // Types from 128 share 16 bits by their low four bits: 129, echo reply, takes bit 16 + 1 = 17,
  // and so does 145, the 0x91 of two rows, which therefore matches "echo reply" but not "echo
  // request" at bit 16. A neighbour solicitation is 24 bytes with its target in the last 16, so a
  // cut at 20 leaves the target unreadable and gives -1. An echo request has no target at all, so
  // even "target any" gives 0.
  run_table({
      {"permit in ip from 2001:db8:9::/48 to any", "v6()/TCP()", 1, 1},
      {"permit in ip from 2001:db8:8::/48 to any", "v6()/TCP()", 1, 0},
      {"permit in ip from 10.0.0.0/8 to any", "v6()/TCP()", 1, 0},
      {"permit in ip from assigned to any", "v6(src='2001:db8::1')/TCP()", 1, 1},
      {"permit in ip from any to !2001:db8:2::1", "v6()/TCP()", 1, 0},
      {"permit out ip from any to any", "v6()/TCP()", 1, 0},
      {"permit in ip from any to any ipoptions !ssrr", "v6()/TCP()", 1, 0},
      {"permit in ip from any to any frag", "v6()/IPv6ExtHdrFragment(offset=0, m=1)/UDP()", 1, 0},
      {"permit in ip from any to any frag", "v6()/IPv6ExtHdrFragment(offset=8, nh=17)/Raw(b'x'*8)", 1, 1},
      {"permit in 17 from any to any 53", "v6()/IPv6ExtHdrFragment(offset=8, nh=17)/Raw(b'x'*8)", 1, -1},
      {"permit in 6 from any to any 80", "v6()/IPv6ExtHdrHopByHop()/IPv6ExtHdrDestOpt()/TCP(dport=80)", 1, 1},
      {"permit in 6 from any to any 80", "v6(nh=0)/Raw(bytes([6, 5]) + b'\\0'*6)", 1, -1},
      {"permit in 17 from any to any 53", "v6()/UDP(dport=53)", 1, 1},
      // ICMPv6 types fold 128-143 onto bits 16-31.
      {"permit in 58 from any to any icmp6types echo reply", "v6()/ICMPv6EchoReply()", 1, 1},
      {"permit in 58 from any to any icmp6types echo reply", "v6(nh=58)/Raw(b'\\x91\\0\\0\\0\\0\\0\\0\\0')", 1, 1},
      {"permit in 58 from any to any icmp6types echo request", "v6(nh=58)/Raw(b'\\x91\\0\\0\\0\\0\\0\\0\\0')", 1, 0},
      {"permit in 58 from any to any icmp6types echo reply", "v6()/ICMPv6EchoRequest()", 1, 0},
      {"permit in 58 from any to any icmp6types 1-4", "v6()/ICMPv6PacketTooBig()/Raw(b'x'*40)", 1, 1},
      {"permit in 58 from any to any icmp6types echo reply", "v6(nh=58)/Raw(b'\\x81\\0\\0\\0')", 1, -1},
      {"permit in 58 from any to any", "v6(nh=58)/Raw(b'\\x81\\0\\0\\0')", 1, 1},
      // Neighbour discovery targets.
      {"permit in 58 from any to any target 2001:db8::/64", "v6()/ICMPv6ND_NS(tgt='2001:db8::5')", 1, 1},
      {"permit in 58 from any to any target 2001:db8::/64", "v6()/ICMPv6ND_NS(tgt='fe80::1')", 1, 0},
      {"permit in 58 from any to any target !2001:db8::/64", "v6()/ICMPv6ND_NA(tgt='fe80::1')", 1, 1},
      {"permit in 58 from any to any target assigned", "v6()/ICMPv6ND_NA(tgt='2001:db8::1')", 1, 1},
      {"permit in 58 from any to any target any", "v6()/ICMPv6EchoRequest(data=b'x'*20)", 1, 0},
      {"permit in 58 from any to any target any", "v6(nh=58)/Raw(cut(ICMPv6ND_NS(), 20))", 1, -1},
      // The target test belongs to IPv6; IPv4 packets ignore it.
      {"permit in ip from any to any target 2001:db8::/64", "v4()/ICMP()", 1, 1},
  });
}

// Host set of the name-list tests.
struct Names {
  // Owned by this object and deleted with it. run_table only borrows the pointer, so the Names
  // object has to outlive the call.
  struct hostset *set = hostset_new();
  explicit Names(std::initializer_list<const char *> names) {
    // An entry with a leading dot stands for the names below it and not for the name itself:
    // ".shop.test" takes web.shop.test but neither shop.test nor badshop.test. An entry without
    // the dot takes that one name.
    for (const char *n : names)
      EXPECT_EQ(hostset_add(set, n), 0);
  }
  ~Names() { hostset_delete(set); }
};

TEST(IpfwMatch, Dns) {
  Names names({".shop.test", "exact.test"});
  // A query type asked for and refused at once is refused by the compiler.
  {
    struct ipfw_rulespec r;
    EXPECT_EQ(ipfw_rule_compile(&r, "permit in 17 from any to any dnsqtype aaaa dnsqtype !aaaa", 1), -1);
  }
  // scapy gives UDP() port 53 on both sides, which the rules without ports need; one side is
  // enough, as the row from port 53 to 999 shows. Sizes are taken to their limits: 11 bytes are
  // one short of the DNS header, four labels of 63 encode to 4 * 64 + 1 = 257 bytes and give -1,
  // and a last label of 61 makes 255, which is still read. Byte 12 is the first of the question,
  // where 0xc0 starts a compression pointer. The TCP prefix 0x0100 announces 256 bytes, more than
  // the segment holds.
  run_table(
      {
          {"permit in 17 from any to any dnsflags rd", "v4()/UDP()/DNS(rd=1, qd=DNSQR(qname='a.test'))", 1, 1},
          {"permit in 17 from any to any dnsflags rd", "v4()/UDP()/DNS(rd=0, qd=DNSQR(qname='a.test'))", 1, 0},
          {"permit in 17 from any to any dnsflags !rd", "v4()/UDP()/DNS(rd=0, qd=DNSQR(qname='a.test'))", 1, 1},
          {"permit in 17 from any to any dnsflags qr,!tc", "v4()/UDP(sport=53, dport=999)/DNS(qr=1, rd=0)", 1, 1},
          {"permit in 17 from any to any dnsflags ra", "v4()/UDP()/DNS(rd=0, ra=1)", 1, 1},
          {"permit in 17 from any to any dnsflags ra", "v4()/UDP()/DNS(rd=0, z=1)", 1, 0},
          // Opcodes 8-15 never match.
          {"permit in 17 from any to any dnsopcodes update", "v4()/UDP()/DNS(opcode=5)", 1, 1},
          {"permit in 17 from any to any dnsopcodes update", "v4()/UDP()/DNS(opcode=0)", 1, 0},
          {"permit in 17 from any to any dnsopcodes 0-7", "v4()/UDP()/DNS(opcode=9)", 1, 0},
          // Query type and name.
          {"permit in 17 from any to any dnsqtype aaaa", "v4()/UDP()/DNS(qd=DNSQR(qname='a.test', qtype=28))", 1, 1},
          {"permit in 17 from any to any dnsqtype aaaa", "v4()/UDP()/DNS(qd=DNSQR(qname='a.test', qtype=1))", 1, 0},
          {"permit in 17 from any to any dnsqtype !aaaa", "v4()/UDP()/DNS(qd=DNSQR(qname='a.test', qtype=1))", 1,
           1},
          {"permit in 17 from any to any dnsqnames 1", "v4()/UDP()/DNS(qd=DNSQR(qname='web.shop.test'))", 1, 1},
          {"permit in 17 from any to any dnsqnames 1", "v4()/UDP()/DNS(qd=DNSQR(qname='shop.test'))", 1, 0},
          {"permit in 17 from any to any dnsqnames 1", "v4()/UDP()/DNS(qd=DNSQR(qname='Exact.TEST'))", 1, 1},
          {"permit in 17 from any to any dnsqnames !1", "v4()/UDP()/DNS(qd=DNSQR(qname='a.b.shop.test'))", 1, 0},
          {"permit in 17 from any to any dnsqnames !1", "v4()/UDP()/DNS(qd=DNSQR(qname='badshop.test'))", 1, 1},
          // No question: an empty name and type 0.
          {"permit in 17 from any to any dnsqnames 1", "v4()/UDP()/DNS(qdcount=0)", 1, 0},
          {"permit in 17 from any to any dnsqtype !a", "v4()/UDP()/DNS(qdcount=0)", 1, 1},
          // Port 53 unless the rule names ports.
          {"permit in 17 from any to any dnsflags rd", "v4()/UDP(sport=1234, dport=5353)/DNS(rd=1)", 1, 0},
          {"permit in 17 from any to any 5353 dnsflags rd", "v4()/UDP(sport=1234, dport=5353)/DNS(rd=1)", 1, 1},
          // Messages the tests cannot read.
          {"permit in 17 from any to any dnsflags rd", "v4()/UDP()/Raw(b'\\0'*11)", 1, -1},
          {"permit in 17 from any to any dnsqtype a",
           "v4()/UDP()/DNS(qdcount=2, qd=DNSQR(qname='a.test')/DNSQR(qname='b.test'))", 1, -1},
          {"permit in 17 from any to any dnsqtype a", "v4()/UDP()/Raw(put(DNS(qd=DNSQR(qname='a.test')), 12, 0xc0))",
           1, -1},
          {"permit in 17 from any to any dnsqnames 1",
           "v4()/UDP()/DNS(qd=DNSQR(qname='.'.join(['x'*63]*4)))", 1, -1},
          {"permit in 17 from any to any dnsqnames !1",
           "v4()/UDP()/DNS(qd=DNSQR(qname='.'.join(['x'*63]*3 + ['x'*61])))", 1, 1},
          // DNS over TCP: the 2-byte length prefix and the whole message.
          {"permit in 6 from any to any dnsqtype aaaa",
           "v4()/TCP(dport=53, flags='PA')/dnstcp(qd=DNSQR(qname='a.test', qtype=28))", 1, 1},
          {"permit in 6 from any to any dnsqnames 1",
           "v4()/TCP(dport=53, flags='PA')/dnstcp(qd=DNSQR(qname='x.shop.test'))", 1, 1},
          {"permit in 6 from any to any dnsqtype aaaa",
           "v4()/TCP(dport=53, flags='PA')/Raw(b'\\x01\\x00' + bytes(DNS(qd=DNSQR(qname='a.test', qtype=28))))", 1,
           -1},
          {"permit in 6 from any to any dnsflags rd", "v4()/TCP(dport=53, flags='S')", 1, -1},
          {"permit in 6 from any to any dnsflags rd", "v4()/TCP(dport=80, flags='PA')/dnstcp(rd=1)", 1, 0},
          {"permit in 6 from any to any dnsflags rd", "v6()/TCP(dport=53, flags='PA')/dnstcp(rd=1)", 1, 1},
      },
      names.set);
}

// The walled garden of a portal: rules that let only the names of a list
// through, over UDP and TCP DNS, TLS and HTTP. A name passes only when the
// name a resolver or server would take is on the list; label bytes that no
// host name holds (a NUL, a dot inside a label, anything but letters,
// digits, "-" and "_") and a NUL in a server name or Host cannot be
// judged, so that a listed name in front of them hides nothing behind.
TEST(IpfwMatch, WalledGardenNames) {
  // The first entry has capitals and a trailing dot, yet the questions in lower case and without
  // the dot must find it, so entries are brought to one form just as the names from packets are.
  // The second entry adds the names below the portal's own.
  Names names({"Portal.TEST.", ".portal.test"});
  // dnsq writes each label behind its own length byte, so a dot or a NUL inside a label stays part
  // of that label on the wire. A name given to scapy as text would be split at its dots.
  const struct {
    const char *labels;  // arguments of dnsq
    int expected;
  } questions[] = {
      {"b'portal', b'test'", 1},
      {"b'PORTAL', b'Test'", 1},
      {"b'www', b'Portal', b'TEST'", 1},
      {"b'_sip', b'_udp', b'portal', b'test'", 1},
      {"b'a-b', b'x9', b'portal', b'test'", 1},
      {"b'tunnel', b'attacker', b'example'", 0},
      {"b'portal', b'test', b'attacker', b'example'", 0},
      // A NUL ends the joined text at a listed name; the resolver reads on.
      {"b'portal', b'test\\0', b'tunnel', b'attacker', b'example'", -1},
      {"b'portal', b'test\\0'", -1},
      {"b'x', b'portal', b'test\\0x', b'example'", -1},
      {"b'\\0', b'portal', b'test'", -1},
      // A dot inside a label joins into a listed suffix that is not one.
      {"b'x.portal', b'test'", -1},
      {"b'tunnel', b'attacker', b'example.portal', b'test'", -1},
      {"b'portal.test'", -1},
      {"b'portal', b'test.'", -1},
      // Bytes no host name holds.
      {"b'\\xff\\xfe', b'portal', b'test'", -1},
      {"b'a b', b'portal', b'test'", -1},
      {"b'a/b', b'portal', b'test'", -1},
      {"b'*', b'portal', b'test'", -1},
      {"b'x\\x7f', b'portal', b'test'", -1},
      {"b'PORTAL', b'TEST\\xc0'", -1},
  };
  std::vector<Case> cases;
  // Keeps the strings alive that the cases only point to. All texts are built in the first loop
  // and their pointers taken in the second, because adding a string could move the others and
  // leave earlier pointers dangling. Nothing may be added to it after that.
  std::vector<std::string> texts;
  texts.reserve(std::size(questions) * 4);
  for (const auto &q : questions) {
    texts.push_back(std::string("v4()/UDP()/dnsq(") + q.labels + ")");
    texts.push_back(std::string("v4()/TCP(dport=53, flags='PA')/dnsq(") + q.labels + ", tcp=True)");
    texts.push_back(std::string("v6()/UDP()/dnsq(") + q.labels + ")");
  }
  size_t t = 0;
  // Walks the texts in the order they were built, three for each question: UDP over IPv4, TCP over
  // IPv4 and UDP over IPv6. Both loops must change together. The third case uses the negated list,
  // so 1 and 0 change places while -1 stays: a name off the list gives 0 for "dnsqnames 1" and 1
  // for "!1", but an unreadable one satisfies neither.
  for (const auto &q : questions) {
    cases.push_back({"permit in 17 from any to any 53 dnsqnames 1", texts[t++].c_str(), 1, q.expected});
    cases.push_back({"permit in 6 from any to any 53 dnsqnames 1", texts[t++].c_str(), 1, q.expected});
    // Nor is a test for names off the list a way around it.
    cases.push_back({"permit in 17 from any to any dnsqnames !1", texts[t++].c_str(), 1,
                     q.expected < 0 ? -1 : 1 - q.expected});
  }
  // The same rule for server names in TLS and HTTP: case, one trailing dot and a port after the
  // Host are ignored, while a NUL gives -1 for the plain and the negated list alike. These rows
  // are literals, so their pointers need no owner.
  const std::vector<Case> others = {
      {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'portal.test')", 1, 1},
      {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'WWW.Portal.test.')", 1, 1},
      {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'attacker.example')", 1, 0},
      {"permit in 6 from any to any tlshosts 1",
       "v4()/TCP(dport=443, flags='PA')/hello(b'portal.test\\0.attacker.example')", 1, -1},
      {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'portal.test\\0')", 1, -1},
      {"permit in 6 from any to any tlshosts !1",
       "v4()/TCP(dport=443, flags='PA')/hello(b'portal.test\\0.attacker.example')", 1, -1},
      {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('portal.test')", 1, 1},
      {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('Www.PORTAL.test.:80')", 1, 1},
      {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('attacker.example')", 1, 0},
      {"permit in 6 from any to any httphosts 1",
       "v4()/TCP(dport=80, flags='PA')/http('portal.test\\0.attacker.example')", 1, -1},
      {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('portal.test\\0')", 1, -1},
      {"permit in 6 from any to any httphosts !1",
       "v4()/TCP(dport=80, flags='PA')/http('portal.test\\0:80')", 1, -1},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  // One run for all cases, while texts and names are both still in scope.
  run_table(cases, names.set);
}

TEST(IpfwMatch, HttpAndTls) {
  // One exact entry and one for the names below a domain, so that both kinds of lookup are tried
  // through Host and through the TLS server name.
  Names names({"shop.test", ".cdn.test"});
  // Without ports in the rule, httphosts looks at port 80 and tlshosts at 443; a port in the rule
  // replaces that. A segment without data differs between them: httphosts gives 0, tlshosts -1. A
  // request or hello that names no host counts as off the list, so the negated test matches. Too
  // long to judge are the Host of 250 + 9 = 259 characters and the server name of 246 + 9 = 255.
  // Byte 43 of the hello, after 5 + 4 + 2 + 32 bytes, is the session id's length, and 200 runs
  // past the record.
  run_table(
      {
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('shop.test')", 1, 1},
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('other.test')", 1, 0},
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('Shop.Test:8080')", 1, 1},
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('a.cdn.test ')", 1, 1},
          // One trailing dot does not hide a name from a suffix entry.
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('a.cdn.test.')", 1, 1},
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('shop.test:123456')", 1,
           0},
          // A Host longer than any host name cannot be judged.
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('a'*250 + '.cdn.test')",
           1, -1},
          {"permit in 6 from any to any httphosts !1", "v4()/TCP(dport=80, flags='PA')/http(None)", 1, 1},
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http(None)", 1, 0},
          {"permit in 6 from any to any httphosts 1",
           "v4()/TCP(dport=80, flags='PA')/http('shop.test', line='GET / HTTP/1.3')", 1, 0},
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='S')", 1, 0},
          {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=8080, flags='PA')/http('shop.test')", 1, 0},
          {"permit in 6 from any to any 8080 httphosts 1", "v4()/TCP(dport=8080, flags='PA')/http('shop.test')", 1,
           1},
          {"permit in 6 from any to any 8080 httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('shop.test')", 1, 0},
          // The Host of a body does not count.
          {"permit in 6 from any to any httphosts 1",
           "v4()/TCP(dport=80, flags='PA')/Raw(b'POST / HTTP/1.1\\r\\n\\r\\nHost: shop.test\\r\\n')", 1, 0},
          {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'shop.test')", 1, 1},
          {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'x.cdn.test', False)",
           1, 1},
          {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'other.test')", 1, 0},
          {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello()", 1, 0},
          {"permit in 6 from any to any tlshosts !1", "v4()/TCP(dport=443, flags='PA')/hello()", 1, 1},
          {"permit in 6 from any to any tlshosts !1", "v4()/TCP(dport=443, flags='PA')/hello(b'shop.test')", 1, 0},
          {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'SHOP.test.')", 1, 1},
          {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='S')", 1, -1},
          {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=8443, flags='PA')/hello(b'shop.test')", 1, 0},
          {"permit in 6 from any to any 8443 tlshosts 1", "v4()/TCP(dport=8443, flags='PA')/hello(b'shop.test')", 1,
           1},
          {"permit in 6 from any to any tlshosts 1",
           "v4()/TCP(dport=443, flags='PA')/put(hello(b'shop.test'), 43, 200)", 1, -1},
          {"permit in 6 from any to any tlshosts 1",
           "v4()/TCP(dport=443, flags='PA')/hello(b'a' * 246 + b'.cdn.test')", 1, -1},
          {"permit in 6 from any to any tlshosts 1",
           "v6()/TCP(dport=443, flags='PA')/hello(b'shop.test')", 1, 1},
      },
      names.set);
}

// Without a host set every name is absent.
TEST(IpfwMatch, NoHostSet) {
  // run_table is called without names, so the matcher gets a null set. The plain test then fails
  // for every name and the negated one passes, which means that a rule with "!1" applies to all
  // readable names until a set exists.
  run_table({
      {"permit in 6 from any to any httphosts 1", "v4()/TCP(dport=80, flags='PA')/http('shop.test')", 1, 0},
      {"permit in 6 from any to any httphosts !1", "v4()/TCP(dport=80, flags='PA')/http('shop.test')", 1, 1},
      {"permit in 6 from any to any tlshosts 1", "v4()/TCP(dport=443, flags='PA')/hello(b'shop.test')", 1, 0},
      {"permit in 17 from any to any dnsqnames !1", "v4()/UDP()/DNS(qd=DNSQR(qname='shop.test'))", 1, 1},
  });
}

// The rule would match any readable packet of its direction, so the 0 comes from the missing data
// alone, and it is 0 and not the -1 of a truncated header. The address arrays are null with counts
// of 0, and the null l3 shows that no header was recorded.
TEST(IpfwMatch, EmptyPacketNeverMatches) {
  Pool pool;
  Packet p = make_packet(pool.pool, {});
  struct ipfw_rulespec r = rule("permit in ip from any to any");
  EXPECT_EQ(ipfw_match(&r, p.get(), nullptr, nullptr, 0, nullptr, 0, 1), 0);
  EXPECT_EQ(ipfw_pktinfo_of(p.get())->l3, nullptr);
}

// Runs the option search on bare bytes, without a packet around them. The result is the length of
// the option found, or -1 when it is absent or cut off; kinds 0 and 1 are single bytes without a
// length.
TEST(IpfwMatch, OptionWalk) {
  struct Row {
    std::vector<u8> options;
    u8 kind;
    // In the first row two padding bytes are stepped over and kind 2 is found with its 4 bytes. In
    // the third the option claims 4 bytes where 3 are left, so it does not count. The zero length
    // must still move the walk on, by 2 bytes, or it would never reach the option behind it.
    int length;
  } rows[] = {
      {{1, 1, 2, 4, 5, 0xb4}, 2, 4},
      {{0, 2, 4, 5, 0xb4}, 2, -1},     // end of list first
      {{2, 4, 5}, 2, -1},              // cut by the end of the area
      {{8, 0, 2, 4, 5, 0xb4}, 2, 4},   // a zero length spans 2 bytes
      {{3}, 3, -1},                    // no length byte
      {{1, 1, 1}, 1, 1},
      {{}, 2, -1},
  };
  // For the empty row data() may be a null pointer, so the search has to look at the size before
  // it reads. The last argument, null here, is optional.
  for (const auto &r : rows)
    EXPECT_EQ(tcp_option_find(r.options.data(), static_cast<u32>(r.options.size()), r.kind, nullptr), r.length)
        << hex(r.options.data(), r.options.size());
}

}  // namespace

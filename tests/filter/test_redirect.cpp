// The captive-portal redirector on its own: percent-encoding and request
// parsing as tables; SYN, request and FIN segments built by scapy and the
// answers checked field by field, their checksums by tshark and the
// sequence number against Python's hashlib; the refusals with the counter
// each one moves; the rate limit; the URL entries shared by rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "filter/redirect.h"
#include "inet.h"
#include "tests/filter/fw_harness.h"

using namespace fwtest;

namespace {

using Bytes = std::vector<u8>;

// The function returns the encoded length without the NUL whether or not it wrote anything, so a
// caller learns from a result not below the capacity that the text stayed as it was. The URL case
// has six reserved characters of three bytes each and eight plain ones, 18 + 8 = 26.
TEST(Redirect, UrlEncodeInPlace) {
  struct {
    const char *text;
    u32 capacity;
    const char *want;
    u32 length;
  } cases[] = {
      {"", 1, "", 0},
      {"aZ09-_.~", 9, "aZ09-_.~", 8},
      {"http://h/a?b=c", 64, "http%3A%2F%2Fh%2Fa%3Fb%3Dc", 26},
      {"a b", 6, "a%20b", 5},
      {"a b", 5, "a b", 5},  // no room for the NUL: unchanged, the length needed
      {"\xff\x01", 7, "%FF%01", 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The buffer is larger than most capacities passed, so the limit tested is the argument and
    // not the array.
    char buffer[64] = {};
    strcpy(buffer, c.text);
    EXPECT_EQ(urlencode(buffer, c.capacity), c.length);
    EXPECT_STREQ(buffer, c.want);
  }
}

// The result is the minor version, or -1 for text that is not an HTTP/1 GET. A refused request
// must stay in the buffer unchanged, while an accepted one is always replaced, by its URL or by an
// empty string when none can be formed, so no header text such as a cookie is left behind.
TEST(Redirect, RequestParsing) {
  struct {
    const char *name;
    const char *request;
    u32 capacity;  // 0: the buffer's size
    // The minor version is the byte after "HTTP/1." less '0', taken as unsigned: 0x80 gives 128 -
    // 48 = 80, where a signed char would give a negative number that looks like a refusal.
    int result;
    const char *url;  // the buffer afterwards
  } cases[] = {
      {"path and host", "GET /a?b=c HTTP/1.1\r\nHost: h\r\n\r\n", 0, 1, "http://h/a?b=c"},
      {"absolute target", "GET http://x.test/y HTTP/1.1\r\nHost: h\r\n", 0, 1, "http://x.test/y"},
      {"host in any case, tabs", "GET\t/p\tHTTP/1.1\nhOsT:\tw.test:8080\n", 0, 1, "http://w.test:8080/p"},
      {"continued host line", "GET /p HTTP/1.1\r\nHost:\r\n  c.test\r\n", 0, 1, "http://c.test/p"},
      {"empty lines do not end the headers", "GET /p HTTP/1.1\r\n\r\n\r\nHost: late.test\r\n", 0, 1,
       "http://late.test/p"},
      {"HTTP/1.0 without host", "GET /p HTTP/1.0\r\n\r\n", 0, 0, "http://dflt:81/p"},
      {"HTTP/1.1 without host", "GET /p HTTP/1.1\r\nCookie: secret\r\n", 0, 1, ""},
      {"target neither URL nor path", "GET * HTTP/1.1\r\nHost: h\r\nAuthorization: Basic c2VjcmV0\r\n", 0, 1, ""},
      {"minor version as written", "GET / HTTP/1.5\r\nHost: h\r\n", 0, 5, "http://h/"},
      {"text not terminated within the capacity", "GET / HTTP/1.1\r\nHost: h\r\n", 10, -1,
       "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"POST", "POST / HTTP/1.1\r\nHost: h\r\n", 0, -1, "POST / HTTP/1.1\r\nHost: h\r\n"},
      {"HTTP/2", "GET / HTTP/2.0\r\nHost: h\r\n", 0, -1, "GET / HTTP/2.0\r\nHost: h\r\n"},
      {"no version", "GET /\r\nHost: h\r\n", 0, -1, "GET /\r\nHost: h\r\n"},
      {"version cut off", "GET /p HTTP/1.", 0, -1, "GET /p HTTP/1."},
      {"version byte above ASCII", "GET /p HTTP/1.\x80\r\nHost: h\r\n", 0, 80, "http://h/p"},
      {"empty", "", 0, -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[256] = {};
    strcpy(buffer, c.request);
    // The last argument stands in for the host only in HTTP/1.0 requests; the HTTP/1.1 case
    // without a Host line expects an empty URL instead.
    EXPECT_EQ(http_parse_request(buffer, c.capacity ? c.capacity : sizeof buffer, "dflt:81"), c.result);
    EXPECT_STREQ(buffer, c.url);
  }
  // The default host makes a URL longer than the request: it must fit with
  // a spare byte.
  const char *host = "[2001:db8:1:2:3:4:5:6]:8080";
  // The URL has 7 + 27 + 2 = 36 characters, so 37 bytes hold it with its NUL. With 36 the URL is
  // dropped, yet the request still counts as parsed and the result stays 0.
  for (u32 capacity : {36u, 37u}) {
    SCOPED_TRACE(capacity);
    char buffer[64] = "GET /p HTTP/1.0\r\n";
    EXPECT_EQ(http_parse_request(buffer, capacity, host), 0);
    EXPECT_STREQ(buffer, capacity == 37 ? "http://[2001:db8:1:2:3:4:5:6]:8080/p" : "");
  }
}

// scapy segments from the client 10.0.0.5 (fd00::5) to the server
// 198.51.100.7 (2001:db8::7).
const char kPrelude[] = R"(
def v4(**kw):
    return IP(src=kw.pop('src', '10.0.0.5'), dst=kw.pop('dst', '198.51.100.7'), **kw)
def v6(**kw):
    return IPv6(src=kw.pop('src', 'fd00::5'), dst=kw.pop('dst', '2001:db8::7'), **kw)
def syn(port=80):
    return TCP(sport=40000, dport=port, flags='S', seq=1000)
def req(ack, text, port=80, flags='PA'):
    return TCP(sport=40000, dport=port, flags=flags, seq=1001, ack=ack) / Raw(text)
)";

// What a test sees of one call. The bytes are filled in for refused segments too; the fields after
// them keep their zeros unless the segment was answered.
struct Answer {
  bool ok = false;
  Bytes bytes;
  u32 seq = 0, ack = 0;
  u8 flags = 0;
  u16 window = 0;
  Bytes options;  // the TCP options
  std::string payload;
};

// One redirector with one rule and a pool of its own, so each test starts with zero counters and a
// full rate limit.
struct Redirector {
  Pool pool;
  struct redirect *r = redirect_create(nullptr);
  struct rule_impl *rule = nullptr;
  explicit Redirector(const char *url = "http://portal.test/login") {
    rule = redirect_rule_add(r, url);
    // A fixed seed replaces the rule's own, because expected_isn() hashes the bytes 1, 2, 3, 4 and
    // could not predict the sequence number otherwise.
    rule->seed = 0x01020304;
  }
  ~Redirector() {
    // The rule goes first: its release still needs the URL table that belongs to the redirector.
    redirect_rule_release(rule);
    redirect_delete(r);
  }
  // The answer to a segment, in a buffer of the pool given (else the
  // redirector's own), the flow's MTU towards the client as given.
  Answer run(const Bytes &segment, u32 mtu = 0, struct mempool *from = nullptr) {
    Packet p = make_packet(from ? from : pool.pool, segment);
    Answer a;
    // The answer is built in the packet that carried the segment, so the same packet is read back
    // below.
    a.ok = redirect_input(rule, p.get(), mtu) == 0;
    a.bytes = bytes_of(p.get());
    if (a.ok && !a.bytes.empty()) {
      // The answers carry neither IPv4 options nor IPv6 extension headers, so the version nibble
      // alone tells where TCP begins.
      const u32 hlen = (a.bytes[0] >> 4) == 6 ? 40 : 20;
      const u8 *tcp = a.bytes.data() + hlen;
      // The upper four bits count 32-bit words: 5 gives the bare header of 20 bytes, 6 gives 24
      // with an MSS option.
      const u32 doff = (tcp[12] >> 4) * 4u;
      a.seq = inet_load32(tcp + 4);
      a.ack = inet_load32(tcp + 8);
      a.flags = tcp[13];
      a.window = inet_load16(tcp + 14);
      a.options.assign(tcp + 20, tcp + doff);
      // The payload runs to the end of the packet and not to the length in the IP header, so stray
      // bytes behind the answer would show up in the comparison.
      a.payload.assign(reinterpret_cast<const char *>(tcp + doff), a.bytes.size() - hlen - doff);
    }
    return a;
  }
};

// The sequence number the redirector must choose, from Python's hashlib.
u32 expected_isn(bool v6) {
  // The hash covers 40 bytes: the seed, the server's address, the client's address, the server's
  // port and the client's port. IPv4 addresses are filled up with zeros at the end to 16 bytes,
  // and the first four bytes of the digest, in network order, are the number.
  const std::string program = std::string(
      "import hashlib, ipaddress\n"
      "def pad(a):\n"
      "    b = ipaddress.ip_address(a).packed\n"
      "    return b + bytes(16 - len(b))\n") +
      "d = hashlib.sha256(bytes([1,2,3,4]) + pad('" + (v6 ? "2001:db8::7" : "198.51.100.7") + "') + pad('" +
      (v6 ? "fd00::5" : "10.0.0.5") + "') + (80).to_bytes(2,'big') + (40000).to_bytes(2,'big')).digest()\n"
      "print(d[:4].hex())\n";
  auto out = scapy(program);
  // Anything but one line of output gives 0, which then fails the comparison with the SYN+ACK
  // instead of reading out of range.
  return out.size() == 1 ? inet_load32(out[0].data()) : 0;
}

// The client's segments are all built before the redirector runs, which works only because the
// sequence number can be computed from the flow and the seed. The SYN, the request and the FIN are
// answered; a wrong acknowledgment and a bare ACK are not.
TEST(Redirect, SynThenRequestAnsweredWithRedirectAndFin) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const u32 isn = expected_isn(v6);
    const std::string ip = v6 ? "v6()" : "v4()";
    // The backslashes are doubled because Python, not C++, must turn them into CR and LF. The
    // request is 21 + 9 + 2 = 32 bytes long, which the acknowledgment below relies on.
    const std::string get = "GET /a?b=c HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n";
    auto packets = scapy_each({ip + "/syn()", ip + "/req(" + std::to_string(isn + 1) + ", b'" + get + "')",
                               ip + "/req(" + std::to_string(isn + 2) + ", b'" + get + "')",
                               ip + "/req(" + std::to_string(isn + 1) + ", b'', flags='A')",
                               ip + "/req(" + std::to_string(isn + 1) + ", b'', flags='FA')"},
                              kPrelude);
    Redirector d;
    Answer synack = d.run(packets[0]);
    ASSERT_TRUE(synack.ok);
    // SYN and ACK.
    EXPECT_EQ(synack.flags, 0x12);
    EXPECT_EQ(synack.seq, isn);
    // The SYN takes one sequence number, so 1000 is acknowledged as 1001.
    EXPECT_EQ(synack.ack, 1001u);
    EXPECT_EQ(synack.window, 2144);
    EXPECT_TRUE(synack.payload.empty());
    EXPECT_TRUE(synack.options.empty()) << "no MTU and no MSS of the client: no MSS option";
    // The same SYN again gets the same number.
    EXPECT_EQ(d.run(packets[0]).seq, isn);

    Answer found = d.run(packets[1]);
    ASSERT_TRUE(found.ok);
    // FIN and ACK: the redirect and the end of the connection travel in one segment, so nothing
    // has to be sent again or remembered.
    EXPECT_EQ(found.flags, 0x11);
    EXPECT_EQ(found.seq, isn + 1);
    EXPECT_EQ(found.ack, 1001u + 32);
    EXPECT_EQ(found.payload,
              "HTTP/1.1 302 Found\r\nLocation: http://portal.test/login?url=http%3A%2F%2Fh%2Fa%3Fb%3Dc\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(tshark_bad_checksums({synack.bytes, found.bytes}), "");
    // Addresses and ports exchanged.
    const u32 a = v6 ? 8 : 12, size = v6 ? 16 : 4, hlen = v6 ? 40 : 20;
    // The first offset is the source address and the one behind it the destination, so each half
    // of the answer is compared with the other half of the request.
    EXPECT_EQ(hex(found.bytes.data() + a, size), hex(packets[1].data() + a + size, size));
    EXPECT_EQ(hex(found.bytes.data() + a + size, size), hex(packets[1].data() + a, size));
    EXPECT_EQ(inet_load16(found.bytes.data() + hlen), 80);
    EXPECT_EQ(inet_load16(found.bytes.data() + hlen + 2), 40000);
    // The hop limit of IPv6 is at byte 7 and the TTL of IPv4 at byte 8.
    EXPECT_EQ(found.bytes[v6 ? 7 : 8], 64);

    EXPECT_FALSE(d.run(packets[2]).ok) << "wrong acknowledgment";
    EXPECT_FALSE(d.run(packets[3]).ok) << "bare ACK";
    Answer fin = d.run(packets[4]);
    ASSERT_TRUE(fin.ok);
    // A lone ACK, since the redirector's own FIN went out with the redirect. The client's FIN
    // takes one number, 1001 + 1.
    EXPECT_EQ(fin.flags, 0x10);
    EXPECT_EQ(fin.ack, 1002u);

    const struct tcpip_mib &m = d.r->mib;
    const struct tcpip_ip_mib &b = v6 ? m.ip6 : m.ip4;
    EXPECT_EQ(b.version, v6 ? 6 : 4);
    // Six segments went in: the SYN twice, the request, the wrong acknowledgment, the bare ACK and
    // the FIN. The two refused ones were still delivered to TCP, so both input counters say 6, and
    // four answers went out.
    EXPECT_EQ(b.in_packets.get(), 6u);
    EXPECT_EQ(b.in_delivers.get(), 6u);
    EXPECT_EQ(b.out_packets.get(), 4u);
    EXPECT_EQ(m.tcp_in_segs.get(), 6u);
    EXPECT_EQ(m.tcp_out_segs.get(), 4u);
    // The repeated SYN counts as an open of its own.
    EXPECT_EQ(m.tcp_passive_opens.get(), 2u);
    // Every segment went through this one rule, so its counters must match the redirector's totals
    // byte for byte.
    EXPECT_EQ(memcmp(&d.rule->mib, &d.r->mib, sizeof m), 0);
  }
}

// The SYN+ACK offers an MSS that an IP packet of the flow's MTU and one
// packet buffer hold, at most the client's own, and a window of two such
// segments (a sender keeps a segment within half the window); tshark reads
// the option and the checksums. With it the client sends a request line of
// 1,300 bytes in one segment, and that segment is answered.
TEST(Redirect, SynAckOffersAnMssThatFits) {
  // The second number is the room kept in front of the packet; the expected values below subtract
  // it from the 2048 bytes.
  struct packet_pool_config config = {2048, 64, 64, 64, 0, 0};
  struct mempool *small = packet_pool_new(&config);
  ASSERT_NE(small, nullptr);
  // The offer is the smallest of the client's MSS, the MTU less headers and the buffer less
  // headers, leaving out whatever is unknown. Headers take 40 bytes with IPv4 and 60 with IPv6: an
  // MTU of 1400 gives 1360 or 1340, and the small buffer gives 2048 - 64 - 40 = 1944.
  const struct {
    const char *what;
    bool v6;
    int client;  // the SYN's MSS option, -1 none
    u32 mtu;
    bool small;  // in a buffer of 2048 bytes
    // Zero means that the SYN+ACK must have no MSS option at all. An MTU of 40 leads there as
    // well, since the headers use all of it, even though the client offered 1460.
    u32 offered;
  } cases[] = {
      {"MTU 1400", false, 1460, 1400, false, 1360},
      {"MTU 1400 over IPv6", true, 1440, 1400, false, 1340},
      {"the client's own is smaller", false, 1200, 1500, false, 1200},
      {"the client's own with no MTU known", false, 1460, 0, false, 1460},
      {"the client's own over IPv6 with no MTU known", true, 8940, 0, false, 8940},
      {"no option of the client", false, -1, 1450, false, 1410},
      {"neither known: the client's default", false, -1, 0, false, 0},
      {"neither known over IPv6", true, -1, 0, false, 0},
      {"a jumbo MTU in a buffer of 2048 bytes", false, 8960, 9000, true, 2048 - 64 - 40},
      {"a jumbo client over IPv6 in a buffer of 2048 bytes", true, 8940, 0, true, 2048 - 64 - 60},
      {"an MTU below the headers", false, 1460, 40, false, 0},
  };
  std::vector<std::string> exprs;
  for (const auto &c : cases)
    exprs.push_back(std::string(c.v6 ? "v6()" : "v4()") + "/TCP(sport=40000, dport=80, flags='S', seq=1000" +
                    (c.client >= 0 ? ", options=[('MSS', " + std::to_string(c.client) + "), ('SAckOK', b'')]"
                                   : std::string()) +
                    ")");
  auto packets = scapy_each(exprs, kPrelude);
  std::vector<Bytes> answers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.what);
    Redirector d;
    Answer a = d.run(packets[i], c.mtu, c.small ? small : nullptr);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.flags, 0x12);
    EXPECT_TRUE(a.payload.empty());
    // An offer of 1360 needs a window of 2720. Without an offer the floor of 2144 applies, which
    // the smallest offer here, 1200, already exceeds.
    EXPECT_EQ(a.window, std::max(2144u, 2 * c.offered));
    if (!c.offered) {
      EXPECT_TRUE(a.options.empty());
      continue;
    }
    // The MSS option alone, kind 2 and length 4: the SACK permission in the client's SYN is not
    // taken up.
    ASSERT_EQ(a.options.size(), 4u);
    EXPECT_EQ(a.options[0], 2);
    EXPECT_EQ(a.options[1], 4);
    EXPECT_EQ(inet_load16(a.options.data() + 2), c.offered);
    answers.push_back(a.bytes);
  }
  const auto shown = tshark_fields(answers, {"tcp.options.mss_val", "tcp.hdr_len"});
  ASSERT_EQ(shown.size(), answers.size());
  // Answers without an option were not kept, so j counts only the cases that have one and must not
  // advance for the others.
  for (size_t i = 0, j = 0; i < std::size(cases); ++i) {
    if (!cases[i].offered)
      continue;
    EXPECT_EQ(shown[j][0], std::to_string(cases[i].offered)) << cases[i].what;
    // 20 bytes of header and 4 of options, so the data offset has to include the option.
    EXPECT_EQ(shown[j][1], "24") << cases[i].what;
    ++j;
  }
  EXPECT_EQ(tshark_bad_checksums(answers), "");

  // A request line of 1,300 bytes in the first segment after the SYN+ACK
  // (an MTU of 1400 lets the client send 1360 bytes a segment).
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string ip = v6 ? "v6()" : "v4()";
    const std::string line = "GET /" + std::string(1300 - 15, 'p') + " HTTP/1.1";
    auto segments = scapy_each({ip + "/TCP(sport=40000, dport=80, flags='S', seq=1000, options=[('MSS', 1460)])",
                                ip + "/req(" + std::to_string(expected_isn(v6) + 1) + ", b'" + line +
                                    "\\r\\nHost: h\\r\\n\\r\\n')"},
                               kPrelude);
    Redirector d;
    Answer synack = d.run(segments[0], 1400, small);
    ASSERT_EQ(synack.options.size(), 4u);
    const u32 mss = inet_load16(synack.options.data() + 2);
    const u32 headers = v6 ? 60 : 40;
    // The request is 1312 bytes with its Host line, below the 1360 offered over IPv4 and the 1340
    // over IPv6; twice that, 2624, also stays within the windows of 2720 and 2680.
    ASSERT_LE(segments[1].size() - headers, mss) << "the request segment fits the MSS offered";
    ASSERT_LE(2 * (segments[1].size() - headers), synack.window) << "and half the window";
    Answer a = d.run(segments[1], 1400, small);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.flags, 0x11);
    // The encoded request URL would push the answer over its size limit, so the portal's URL is
    // sent without the parameter rather than with a truncated one.
    EXPECT_EQ(a.payload, "HTTP/1.1 302 Found\r\nLocation: http://portal.test/login\r\nConnection: close\r\n\r\n");
  }
  mempool_delete(small);
}

// The parameter is appended with '?', or with '&' when the portal's URL already has a query. It is
// left out when there is no URL, when the client asks for the portal itself, and when the answer
// would exceed 536 bytes: 470 letters make it 20 + 10 + 14 + 5 + 487 + 2 + 21 = 559.
TEST(Redirect, LocationsOfTheAnswer) {
  struct {
    const char *name;
    const char *portal;
    std::string request;
    // Without a Host line in HTTP/1.0 the URL is made from the segment's destination: the port is
    // written only when it is not 80, and an IPv6 address gets brackets.
    int port;
    bool v6;
    std::string status;  // the answer's first line
    std::string location;
  } cases[] = {
      {"portal URL with a query", "http://p.test/?x=1", "GET /z HTTP/1.1\\r\\nHost: h\\r\\n", 80, false,
       "HTTP/1.1 302 Found", "http://p.test/?x=1&url=http%3A%2F%2Fh%2Fz"},
      {"request for the portal itself", "http://p.test/", "GET http://p.test/ HTTP/1.1\\r\\n", 80, false,
       "HTTP/1.1 302 Found", "http://p.test/"},
      {"version 1.5 answered as 1.2", "http://p.test/", "GET /z HTTP/1.5\\r\\nHost: h\\r\\n", 80, false,
       "HTTP/1.2 302 Found", "http://p.test/?url=http%3A%2F%2Fh%2Fz"},
      {"HTTP/1.0 to another port", "http://p.test/", "GET /z HTTP/1.0\\r\\n\\r\\n", 8080, false,
       "HTTP/1.0 302 Found", "http://p.test/?url=http%3A%2F%2F198.51.100.7%3A8080%2Fz"},
      {"HTTP/1.0 over IPv6", "http://p.test/", "GET /z HTTP/1.0\\r\\n\\r\\n", 80, true, "HTTP/1.0 302 Found",
       "http://p.test/?url=http%3A%2F%2F%5B2001%3Adb8%3A%3A7%5D%2Fz"},
      {"no URL: the request text stays out", "http://p.test/",
       "GET /z HTTP/1.1\\r\\nCookie: session=secret\\r\\nAuthorization: Basic c2VjcmV0\\r\\n", 80, false,
       "HTTP/1.1 302 Found", "http://p.test/"},
      {"over 536 bytes with the parameter", "http://p.test/",
       "GET /" + std::string(470, 'q') + " HTTP/1.1\\r\\nHost: h\\r\\n", 80, false, "HTTP/1.1 302 Found",
       "http://p.test/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Redirector d(c.portal);
    // A SYN carrying the request is answered with the redirect at once.
    auto packets = scapy_each({std::string(c.v6 ? "v6()" : "v4()") + "/TCP(sport=40000, dport=" +
                               std::to_string(c.port) + ", flags='S', seq=1000)/Raw(b'" + c.request + "')"},
                              kPrelude);
    // No handshake comes first, so no acknowledgment is needed for this answer.
    Answer a = d.run(packets[0]);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.payload, c.status + "\r\nLocation: " + c.location + "\r\nConnection: close\r\n\r\n");
    EXPECT_LE(a.payload.size(), REDIRECT_ANSWER_MAX);
    EXPECT_EQ(tshark_bad_checksums({a.bytes}), "");
  }
}

// Each case moves exactly one reason: a counter of the IP family when the IP layer refuses the
// packet, the TCP error counter for a damaged segment, or neither for an intact segment that
// simply gets no answer, such as a RST.
TEST(Redirect, RefusalsAreCounted) {
  using Field = be32 tcpip_ip_mib::*;
  struct {
    const char *name;
    std::string packet;
    bool v6;
    // A null field means that the packet passed the IP checks, so it is looked for among the
    // delivered ones instead.
    Field field;      // counted in the family's block, or NULL
    bool tcp_error;   // counted as TCP Input Errors
  } cases[] = {
      {"more fragments", "v4(flags='MF')/syn()", false, &tcpip_ip_mib::reasm_failures, false},
      {"later fragment", "v4(frag=10)/syn()", false, &tcpip_ip_mib::reasm_failures, false},
      {"UDP", "v4()/UDP(sport=1, dport=80)", false, &tcpip_ip_mib::unknown_protos, false},
      {"bad header checksum", "v4(chksum=0x1234)/syn()", false, &tcpip_ip_mib::header_errors, false},
      {"total length beyond the packet", "v4(len=80)/syn()", false, &tcpip_ip_mib::short_packets, false},
      {"from 127.0.0.1", "v4(src='127.0.0.1')/syn()", false, &tcpip_ip_mib::header_errors, false},
      {"from 0.0.0.0", "v4(src='0.0.0.0')/syn()", false, &tcpip_ip_mib::header_errors, false},
      {"to multicast", "v4(dst='224.0.0.9')/syn()", false, &tcpip_ip_mib::header_errors, false},
      {"to 240.0.0.1", "v4(dst='240.0.0.1')/syn()", false, &tcpip_ip_mib::header_errors, false},
      {"to 255.255.255.255", "v4(dst='255.255.255.255')/syn()", false, &tcpip_ip_mib::header_errors, false},
      {"from 250.1.2.3", "v4(src='250.1.2.3')/syn()", false, &tcpip_ip_mib::header_errors, false},
      {"bad TCP checksum", "v4()/TCP(sport=40000, dport=80, flags='S', chksum=0x1234)", false, nullptr, true},
      {"short TCP header", "v4(proto=6)/Raw(bytes(12))", false, nullptr, true},
      {"IPv6 from ::1", "v6(src='::1')/syn()", true, &tcpip_ip_mib::header_errors, false},
      {"IPv6 from ::", "v6(src='::')/syn()", true, &tcpip_ip_mib::header_errors, false},
      {"IPv6 to ff02::1", "v6(dst='ff02::1')/syn()", true, &tcpip_ip_mib::header_errors, false},
      {"IPv4-mapped", "v6(dst='::ffff:198.51.100.7')/syn()", true, &tcpip_ip_mib::header_errors, false},
      {"IPv6 fragment", "v6()/IPv6ExtHdrFragment(offset=1, nh=6)/syn()", true, &tcpip_ip_mib::reasm_failures, false},
      {"IPv6 UDP", "v6()/UDP(sport=1, dport=80)", true, &tcpip_ip_mib::unknown_protos, false},
      {"IPv6 trailing bytes", "v6(plen=20)/syn()/Raw(b'xx')", true, &tcpip_ip_mib::short_packets, false},
      {"RST", "v4()/TCP(sport=40000, dport=80, flags='R')", false, nullptr, false},
      {"RST+ACK", "v4()/TCP(sport=40000, dport=80, flags='RA')", false, nullptr, false},
      {"FIN too far", "v4()/TCP(sport=40000, dport=80, flags='FA', ack=123)", false, nullptr, false},
  };
  std::vector<std::string> expressions;
  for (const auto &c : cases)
    expressions.push_back(c.packet);
  auto packets = scapy_each(expressions, kPrelude);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    // A new redirector for each case keeps the counters at zero, so that exactly 1 can be
    // expected.
    Redirector d;
    const Bytes before = packets[i];
    EXPECT_FALSE(d.run(packets[i]).ok);
    // The block is chosen by the family the packet was built for, so a refusal counted under the
    // other family fails the test.
    const struct tcpip_ip_mib &b = c.v6 ? d.r->mib.ip6 : d.r->mib.ip4;
    EXPECT_EQ(b.in_packets.get(), 1u);
    if (c.field)
      EXPECT_EQ((b.*c.field).get(), 1u);
    else
      EXPECT_EQ(b.in_delivers.get(), 1u);
    EXPECT_EQ(d.r->mib.tcp_in_errors.get(), c.tcp_error ? 1u : 0u);
    // Refusals are silent: not even a reset goes back to the client.
    EXPECT_EQ(d.r->mib.tcp_out_segs.get(), 0u);
  }
}

// The clock is set by hand, so no tokens arrive while the loop runs, however slow the machine is.
// A full bucket answers 100 segments, and the 101st is counted as an input discard.
TEST(Redirect, RateLimitsEachRule) {
  set_clock(1000);
  auto packets = scapy_each({"v4()/syn()"}, kPrelude);
  Redirector d;
  int answered = 0;
  for (int i = 0; i < 101; ++i)
    answered += d.run(packets[0]).ok;
  EXPECT_EQ(answered, 100);
  EXPECT_EQ(d.r->mib.ip4.in_discards.get(), 1u);
  // 30 packets a second in the long run.
  clock_now.sec += 1;
  answered = 0;
  // Forty attempts after one second show that only the 30 new tokens are there, not a full bucket
  // again.
  for (int i = 0; i < 40; ++i)
    answered += d.run(packets[0]).ok;
  EXPECT_EQ(answered, 30);
  // Another flow's rule has its own bucket.
  struct rule_impl *other = redirect_rule_add(d.r, "http://portal.test/login");
  Packet p = make_packet(d.pool.pool, packets[0]);
  // The first rule's bucket is empty at this point, so an answer here can only come from a bucket
  // of the second rule's own.
  EXPECT_EQ(redirect_input(other, p.get()), 0);
  // Both rules share one URL entry.
  EXPECT_EQ(other->url, d.rule->url);
  EXPECT_EQ(other->url->refs, 2u);
  // Sharing the URL entry must not extend to the seed, which would give both rules the same
  // sequence numbers for a flow.
  EXPECT_NE(other->seed, d.rule->seed);
  redirect_rule_release(other);
  // The first rule still refers to the entry, so releasing the second only drops a reference.
  EXPECT_EQ(hashtable_count(d.r->urls), 1u);
  clock_update();
}

}  // namespace

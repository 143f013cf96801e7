// Host sets, name lists and the three name readers (DNS question, HTTP
// Host, TLS server name): tables of edge cases, and a generated corpus of
// packets read both by the readers and by tshark, which is the oracle.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "filter/hostnames.h"
#include "filter/ipfw.h"
#include "filter/ipfw_match.h"
#include "tests/filter/fw_harness.h"

using namespace fwtest;

namespace {

// Owns one host set for the length of a test, so it is freed even when an ASSERT returns early. It
// must not be copied, since both copies would delete the same set.
struct Set {
  struct hostset *set = hostset_new();
  ~Set() { hostset_delete(set); }
  // Passes the length along with the bytes, so a name with a NUL inside reaches the lookup whole
  // instead of being cut as a C string.
  int find(const std::string &name) { return hostset_lookup(set, name.data(), name.size()); }
};

// One set goes through its whole life here, and the steps build on each other: the loop stores
// four entries, the table looks names up, the hit counts add up those lookups, and the removals
// start from the same four entries.
TEST(Hostset, SuffixAndCase) {
  Set s;
  const std::string long_name(300, 'a');
  for (const char *name : {".shop.test", "Exact.Test", "trailing.test.", long_name.c_str()})
    ASSERT_EQ(hostset_add(s.set, name), 0);
  // Differs from the stored "Exact.Test" only in case, so it succeeds without a second entry. With
  // the empty name after it, which also returns 0, the count stays at the loop's four.
  ASSERT_EQ(hostset_add(s.set, "exact.test"), 0);  // present already
  ASSERT_EQ(hostset_add(s.set, ""), 0);            // nothing to add
  EXPECT_EQ(hostset_count(s.set), 4u);
  const struct {
    std::string name;
    int found;
  } rows[] = {
      {"web.shop.test", 1},
      {"a.b.shop.test", 1},
      {"WEB.Shop.TEST", 1},
      {"web.shop.test.", 1},   // one trailing dot is no part of the name
      {"shop.test", 0},        // a suffix entry is not the name itself
      {"badshop.test", 0},
      {"exact.test", 1},
      {"sub.exact.test", 0},
      {"trailing.test", 1},
      {"trailing.test..", 0},
      {std::string(253, 'a'), 1},
      {std::string(300, 'a'), 1},  // stored and looked up by 253 characters
      {std::string(252, 'a'), 0},
      {"", 0},
      {".", 0},
      // A NUL does not end the name for whoever reads it next.
      {std::string("exact.test\0.evil", 16), 0},
      {std::string("x.shop.test\0", 12), 0},
      // A name of 254 characters in the readers' 254-byte buffer: looked up
      // by its first 253.
      {std::string(253, 'a') + std::string(1, '\0'), 1},
  };
  // Each row that is found also adds one hit to the entry it matched, so a new row here with found
  // set to 1 changes the totals expected further down.
  for (const auto &r : rows)
    EXPECT_EQ(s.find(r.name), r.found) << r.name.substr(0, 40) << " (" << r.name.size() << ")";

  // Hit counts, in the Hostset records.
  std::vector<struct ipfw_hostset_entry> records(8);
  // There is room for eight records but only four are filled. The return value is the number of
  // entries, which is why the same call with no buffer and a capacity of 0 also gives 4 below.
  ASSERT_EQ(hostset_list(s.set, records.data(), 8), 4u);
  std::map<std::string, u32> hits;
  // Keyed by name, so the checks do not depend on the order in which the set lists its entries.
  for (u32 i = 0; i < 4; ++i)
    hits[records[i].name] = records[i].hits.get();
  // Four rows end in .shop.test and are found: web, a.b, the upper-case spelling and the one with
  // a trailing dot. The rows for shop.test, badshop.test and the name ending in a NUL do not
  // count.
  EXPECT_EQ(hits[".shop.test"], 4u);
  EXPECT_EQ(hits["exact.test"], 1u);
  EXPECT_EQ(hits["trailing.test"], 1u);
  // Three lookups reach this one entry: 253 characters, 300 characters, and 253 followed by a NUL.
  // The row with 252 characters misses and adds nothing.
  EXPECT_EQ(hits[std::string(253, 'a')], 3u);
  EXPECT_EQ(hostset_list(s.set, nullptr, 0), 4u);

  // Removal treats case and one trailing dot as the lookup does, so this spelling takes out the
  // entry stored as "Exact.Test".
  hostset_remove(s.set, "EXACT.test.");
  EXPECT_EQ(s.find("exact.test"), 0);
  // Removing a name that is not in the set changes nothing: four entries less the one removed
  // above leaves three.
  hostset_remove(s.set, "never.added");
  EXPECT_EQ(hostset_count(s.set), 3u);
  hostset_clear(s.set);
  EXPECT_EQ(hostset_count(s.set), 0u);
  EXPECT_EQ(s.find("web.shop.test"), 0);
  // A null set is a valid argument and finds nothing.
  EXPECT_EQ(hostset_lookup(nullptr, "x", 1), 0);
}

// Name lists live while a rule holds them or they hold a name.
TEST(IpfwNames, Lifetime) {
  struct ipfw *fw = ipfw_new(nullptr);
  ASSERT_NE(fw, nullptr);
  std::vector<struct ipfw_hostset_entry> records(4);
  // Asking for an id that was never given a name is no error; it reads as an empty list.
  EXPECT_EQ(ipfw_names_get(fw, 7, records.data(), 4), 0u);
  ASSERT_EQ(ipfw_names_add(fw, 7, "A.test"), 0);
  ASSERT_EQ(ipfw_names_add(fw, 7, "a.test"), 0);
  ASSERT_EQ(ipfw_names_add(fw, 7, "b.test"), 0);
  EXPECT_EQ(ipfw_names_get(fw, 7, nullptr, 0), 2u);
  // With room for one record the call still returns the full count of 2, so a caller can tell that
  // its buffer was too small. Which of the two names comes first is not fixed, so the next check
  // accepts either.
  EXPECT_EQ(ipfw_names_get(fw, 7, records.data(), 1), 2u);
  EXPECT_TRUE(std::string(records[0].name) == "a.test" || std::string(records[0].name) == "b.test");
  ipfw_names_remove(fw, 7, "a.test");
  EXPECT_EQ(ipfw_names_get(fw, 7, nullptr, 0), 1u);
  ipfw_names_clear(fw, 7);
  EXPECT_EQ(ipfw_names_get(fw, 7, nullptr, 0), 0u);

  // A rule takes the list of its id; names added later are seen by it.
  struct ipfw_ruleset *set = ipfw_ruleset_new(fw, 0, 0);
  struct ipfw_rulespec r = rule("deny in 17 from any to any dnsqnames 9");
  // The list with id 9 has no names yet when the rule is added. The rule must hold the list
  // itself, not a copy of its names, for the name added next to count.
  ASSERT_EQ(ipfw_ruleset_add(set, &r), 0);
  ASSERT_EQ(ipfw_names_add(fw, 9, ".blocked.test"), 0);
  // Declared before the packets made from it, so it is destroyed after them.
  Pool pool;
  auto packets = scapy_each({"IP(src='10.0.0.1', dst='10.0.0.53')/UDP(sport=999)/DNS(qd=DNSQR(qname='x.blocked.test'))",
                             "IP(src='10.0.0.1', dst='10.0.0.53')/UDP(sport=999)/DNS(qd=DNSQR(qname='x.free.test'))"});
  Packet blocked = make_packet(pool.pool, packets[0]);
  Packet free = make_packet(pool.pool, packets[1]);
  EXPECT_EQ(ipfw_input(set, blocked.get(), nullptr, 0, nullptr, 0), IPFW_REFUSE);
  // No rule matches this name, so the result has no refuse bit and nothing else set.
  EXPECT_EQ(ipfw_input(set, free.get(), nullptr, 0, nullptr, 0), 0u);
  // Cleared while the rule holds it: the list stays, empty.
  ipfw_names_clear(fw, 9);
  // The same packet goes through the filter again, so its control area is zeroed first; nothing
  // recorded during the previous run may decide this one.
  memset(blocked->control, 0, sizeof blocked->control);
  EXPECT_EQ(ipfw_input(set, blocked.get(), nullptr, 0, nullptr, 0), 0u);
  // This time the full name is added instead of the suffix. The old rule refuses the packet again,
  // which shows that clearing did not cut its tie to the list.
  ASSERT_EQ(ipfw_names_add(fw, 9, "x.blocked.test"), 0);
  memset(blocked->control, 0, sizeof blocked->control);
  EXPECT_EQ(ipfw_input(set, blocked.get(), nullptr, 0, nullptr, 0), IPFW_REFUSE);
  ipfw_ruleset_delete(set);
  // The rule that held the list is gone, but one name is still in it, and that alone keeps the
  // list alive.
  EXPECT_EQ(ipfw_names_get(fw, 9, nullptr, 0), 1u);

  // Ids are capped: a huge id grows nothing.
  EXPECT_EQ(ipfw_names_add(fw, IPFW_NAMES_MAX, "top.test"), 0);
  // Zeroed so that the EINVAL checked below can only come from the call in between.
  errno = 0;
  EXPECT_EQ(ipfw_names_add(fw, IPFW_NAMES_MAX + 1, "x.test"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ipfw_names_add(fw, 0xffffffffu, "x.test"), -1);
  // Reading, removing and clearing with an id out of range are harmless: the read gives 0, and the
  // other two report nothing.
  EXPECT_EQ(ipfw_names_get(fw, 0xffffffffu, nullptr, 0), 0u);
  ipfw_names_remove(fw, 0xffffffffu, "x.test");
  ipfw_names_clear(fw, 0xffffffffu);
  set = ipfw_ruleset_new(fw, 0, 0);
  r = rule("deny in 17 from any to any dnsqnames 65536");
  errno = 0;
  // The rule text is parsed without complaint; the id is checked only when the rule joins a
  // ruleset, which then fails with EINVAL.
  EXPECT_EQ(ipfw_ruleset_add(set, &r), -1);
  EXPECT_EQ(errno, EINVAL);
  ipfw_ruleset_delete(set);
  ipfw_delete(fw);
}

// The result is the length of the whole name, even when less of it was copied, or -1 for a message
// that is refused. Example: labels of 1 and 4 bytes make "a.test", which gives 6.
TEST(Readers, DnsQuestion) {
  auto msg = [](std::vector<u8> question, u16 qdcount = 1) {
    // The 12-byte DNS header: id, flags with only "recursion desired" set, the question count, and
    // three zero counts. The question follows at offset 12, which is also where the compression
    // pointer row points.
    std::vector<u8> m = {0x12, 0x34, 0x01, 0x00, static_cast<u8>(qdcount >> 8), static_cast<u8>(qdcount), 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), question.begin(), question.end());
    return m;
  };
  const struct {
    std::vector<u8> message;
    // Size of the name buffer, with its closing NUL. Labels are copied whole or not at all:
    // "abc.def" in 5 bytes leaves "abc", and in 3 bytes leaves "", while the result is 7 both
    // times.
    u32 size;
    int result;
    // Checked for refused messages too: labels accepted before the bad one stay in the buffer, and
    // the buffer is terminated whatever the result.
    const char *name;
    u16 qtype;
  } rows[] = {
      {msg({1, 'a', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1}), 254, 6, "a.test", 28},
      {msg({0, 0, 1}), 254, 0, "", 1},                                 // the root
      {msg({}, 0), 254, 0, "", 0},                                     // no question
      {msg({1, 'a', 0, 0, 1}, 2), 254, -1, "", 0},                     // two questions
      {msg({1, 'a', 0, 0}), 254, -1, "a", 0},                          // no room for the type
      {msg({1, 'a', 0, 0, 1}), 254, 1, "a", 1},                        // the class may be missing
      {msg({5, 'a', 'b'}), 254, -1, "", 0},                            // label past the end
      {msg({1, 'a'}), 254, -1, "a", 0},                                // no end of the name
      {msg({0xc0, 12, 0, 1}), 254, -1, "", 0},                         // compression pointer
      {msg({64}), 254, -1, "", 0},                                     // label over 63 bytes
      {msg({3, 'a', 'b', 'c', 3, 'd', 'e', 'f', 0, 0, 1}), 5, 7, "abc", 1},  // copied as far as it fits
      {msg({3, 'a', 'b', 'c', 3, 'd', 'e', 'f', 0, 0, 1}), 3, 7, "", 1},
      {std::vector<u8>(11, 0), 254, -1, "", 0},
      // Label bytes: those of host names and service labels, and no others.
      {msg({4, '_', 's', 'I', 'p', 3, 'a', '-', '9', 0, 0, 33}), 254, 8, "_sIp.a-9", 33},
      {msg({1, 'a', 2, 't', 0, 3, 'e', 'v', 'l', 0, 0, 1}), 254, -1, "a", 0},  // a NUL
      {msg({3, 'a', '.', 'b', 1, 't', 0, 0, 1}), 254, -1, "", 0},              // a dot
      {msg({1, 0xff, 1, 't', 0, 0, 1}), 254, -1, "", 0},
      {msg({1, 'a', 1, ' ', 0, 0, 1}), 254, -1, "a", 0},
      {msg({1, '*', 0, 0, 1}), 254, -1, "", 0},
  };
  for (const auto &r : rows) {
    char buffer[256];
    // Filled with a visible byte, so a reader that leaves the buffer untouched cannot pass for one
    // that wrote an empty name.
    memset(buffer, 'X', sizeof buffer);
    // A value that no row expects. The row without a question wants 0, so the reader has to store
    // a type even then. After a refusal the type is not checked.
    u16 qtype = 0xeeee;
    EXPECT_EQ(dns_question(r.message.data(), static_cast<u32>(r.message.size()), &qtype, buffer, r.size), r.result)
        << hex(r.message.data(), r.message.size());
    EXPECT_STREQ(buffer, r.name) << hex(r.message.data(), r.message.size());
    if (r.result >= 0) {
      EXPECT_EQ(qtype, r.qtype) << hex(r.message.data(), r.message.size());
    }
  }
}

// The reader returns the offset of the header's value, behind the colon and any blanks, or -1. In
// the first row the request line takes 16 bytes and "Host: " 6, so the value starts at 22.
TEST(Readers, HttpHeader) {
  const struct {
    const char *text;
    const char *name;
    const char *value;  // NULL: -1
  } rows[] = {
      {"GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n", "Host", "shop.test"},
      {"GET / HTTP/1.0\r\nhost: Shop.Test\r\n\r\n", "Host", "Shop.Test"},
      {"GET / HTTP/1.2\r\nHOST:\t \tx\r\n\r\n", "Host", "x"},
      {"GET / HTTP/1.3\r\nHost: shop.test\r\n\r\n", "Host", nullptr},
      {"GET / HTTP/2.0\r\nHost: shop.test\r\n\r\n", "Host", nullptr},
      {"HTTP/1.1\r\nHost: short.test\r\n\r\n", "Host", "short.test"},       // request line of 8 characters
      {"TTP/1.1\r\nHost: short.test\r\n\r\n", "Host", nullptr},
      {"GET / HTTP/1.1", "Host", nullptr},                                  // no line feed
      {"GET / HTTP/1.1\r\nHost: cut.test", "Host", nullptr},                // header line not ended
      {"GET / HTTP/1.1\r\n Host: folded.test\r\n\r\n", "Host", nullptr},   // continuation line
      {"GET / HTTP/1.1\r\nHostname: a\r\nHost: b\r\n\r\n", "Host", "b"},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", "Host", nullptr},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "Host", ""},
      {"POST / HTTP/1.1\r\n\r\nHost: body.test\r\n", "Host", nullptr},     // the body is not headers
      {"GET / HTTP/1.1\nHost: lf.test\n\n", "Host", "lf.test"},
  };
  for (const auto &r : rows) {
    const std::string text = r.text;
    const int at = http_find_header(reinterpret_cast<const u8 *>(text.data()), static_cast<u32>(text.size()), r.name);
    if (!r.value) {
      EXPECT_EQ(at, -1) << text;
      continue;
    }
    // Must stop the test here: a negative offset cast to size_t would make substr throw.
    ASSERT_GE(at, 0) << text;
    // The reader gives only where the value starts; its end is the first CR or LF from there. For
    // an empty value that is the offset itself, which gives "".
    const size_t end = text.find_first_of("\r\n", static_cast<size_t>(at));
    EXPECT_EQ(text.substr(static_cast<size_t>(at), end - static_cast<size_t>(at)), r.value) << text;
  }
}

// The function returns how many characters to keep and leaves the text alone. A colon followed by
// up to five digits, or by none, is dropped; six digits are not taken for a port. The colons
// inside a bracketed IPv6 address are kept.
TEST(Readers, HostStripPort) {
  const struct {
    const char *text;
    const char *stripped;
  } rows[] = {
      {"shop.test:8080", "shop.test"},   {"shop.test:", "shop.test"},     {"shop.test:65535", "shop.test"},
      {"shop.test:123456", "shop.test:123456"},                           {"shop.test", "shop.test"},
      {"[2001:db8::1]:443", "[2001:db8::1]"}, {"[2001:db8::1]", "[2001:db8::1]"}, {"12345", "12345"},
      {":80", ""},                       {"a:b80", "a:b80"},              {"", ""},
  };
  for (const auto &r : rows)
    EXPECT_EQ(std::string(r.text, host_strip_port(r.text, static_cast<u32>(strlen(r.text)))), r.stripped) << r.text;
}

// ClientHello edge cases from a hand-made record: the offsets below are
// those of a record with an empty session id, one cipher suite and one
// compression method.
std::vector<u8> client_hello(const std::vector<std::vector<u8>> &extensions) {
  // The body starts at offset 9 of the record, behind 5 bytes of record header and 4 of handshake
  // header. So the version is at 9, the random bytes at 11 to 42, the session id length at 43, the
  // cipher suite length at 44 and 45, the compression length at 48, and the extensions' length at
  // 50 and 51. The table patches and cuts by these offsets, so a change here moves them all.
  std::vector<u8> body = {3, 3};
  body.insert(body.end(), 32, 0xaa);
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
  std::vector<u8> ext;
  for (const auto &e : extensions)
    ext.insert(ext.end(), e.begin(), e.end());
  // Written even when there are no extensions, which then gives a length of 0. The "no extensions"
  // row cuts these two bytes off again.
  body.push_back(static_cast<u8>(ext.size() >> 8));
  body.push_back(static_cast<u8>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  // The handshake length has three bytes, of which the top one is fixed at 0, so the body must
  // stay below 65536 bytes. It does not count this 4-byte header, whereas the record length below
  // does.
  std::vector<u8> hs = {1, 0, static_cast<u8>(body.size() >> 8), static_cast<u8>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  std::vector<u8> rec = {22, 3, 1, static_cast<u8>(hs.size() >> 8), static_cast<u8>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Builds a server_name extension with one entry; its three nested lengths each count what lies
// behind them. For "shop.test" n is 9: the entry holds 9 bytes, the list 12, the extension 14, and
// the whole vector is 18 bytes. A type other than 0 marks an entry that is not a host name.
std::vector<u8> sni(const std::string &name, u8 type = 0) {
  const size_t n = name.size();
  std::vector<u8> e(9 + n);
  const u8 head[9] = {0, 0, static_cast<u8>((n + 5) >> 8), static_cast<u8>(n + 5), static_cast<u8>((n + 3) >> 8),
                      static_cast<u8>(n + 3), type, static_cast<u8>(n >> 8), static_cast<u8>(n)};
  memcpy(e.data(), head, sizeof head);
  memcpy(e.data() + 9, name.data(), n);
  return e;
}

TEST(Readers, TlsServerName) {
  const std::vector<u8> other = {0, 10, 0, 4, 0, 2, 0, 29};  // supported groups
  // Takes the vector by value, so each row patches its own copy and "good" stays intact for the
  // others.
  auto with = [](std::vector<u8> v, size_t at, u8 value) {
    v[at] = value;
    return v;
  };
  // Shortens the data but leaves the length fields as they were, so they promise more bytes than
  // the reader is given.
  auto cut = [](std::vector<u8> v, size_t n) {
    v.resize(n);
    return v;
  };
  // 78 bytes: 52 up to the extensions, 8 for the groups and 18 for the name. The name comes last
  // and ends the record, which the rows about the handshake length rely on.
  const std::vector<u8> good = client_hello({other, sni("shop.test")});
  const struct {
    const char *what;
    std::vector<u8> data;
    // The length of the name, 0 when there is none to read, or -1 for broken data. An extension
    // that runs past the message counts as none (0), but a name that runs past its own extension
    // is broken (-1).
    int result;
    // Null for a name too long for the buffer: the result is still the full 300, and only the
    // length of the cut copy is checked.
    const char *name;
  } rows[] = {
      {"server name last", good, 9, "shop.test"},
      {"server name first", client_hello({sni("first.test"), other}), 10, "first.test"},
      {"no server name", client_hello({other}), 0, ""},
      {"no extensions", cut(client_hello({}), good.size() - other.size() - sni("shop.test").size() - 2), 0, ""},
      {"not host_name", client_hello({sni("shop.test", 1)}), 0, ""},
      {"empty server_name", client_hello({{0, 0, 0, 4, 0, 2, 0, 0}}), -1, ""},
      {"name past its extension", client_hello({with(sni("shop.test"), 8, 20)}), -1, ""},
      {"extension past the message", client_hello({with(other, 3, 40)}), 0, ""},
      {"not a handshake", with(good, 0, 23), 0, ""},
      {"not TLS", with(good, 1, 2), 0, ""},
      {"not a ClientHello", with(good, 5, 2), 0, ""},
      {"version 2 client", with(good, 9, 2), 0, ""},
      {"5 bytes", cut(good, 5), -1, ""},
      {"42 bytes", cut(good, 42), -1, ""},
      {"session id past the end", with(good, 43, 200), -1, ""},
      {"cipher suites past the end", with(good, 45, 200), -1, ""},
      {"compression past the end", cut(good, 49), -1, ""},
      // The handshake length counts from behind its 4-byte header: a name
      // that ends the message is inside it.
      {"handshake length exact", good, 9, "shop.test"},
      {"handshake length short", with(good, 8, static_cast<u8>(good[8] - 1)), 0, ""},
      {"long name", client_hello({sni(std::string(300, 'n'))}), 300, nullptr},
      {"a NUL in the name", client_hello({sni(std::string("shop.test\0.evil.test", 20))}), -1, ""},
      {"a NUL ending the name", client_hello({sni(std::string("shop.test\0", 10))}), -1, ""},
      {"a NUL past the buffer", client_hello({sni(std::string(300, 'n') + std::string(1, '\0'))}), -1, ""},
  };
  for (const auto &r : rows) {
    // Not initialised, so the checks below also need the reader to leave a terminated string when
    // it returns 0 or -1.
    char buffer[HOSTNAME_BUFFER];
    EXPECT_EQ(tls_server_name(r.data.data(), static_cast<u32>(r.data.size()), buffer, sizeof buffer), r.result)
        << r.what;
    if (r.name)
      EXPECT_STREQ(buffer, r.name) << r.what;
    else
      EXPECT_EQ(strlen(buffer), HOSTNAME_BUFFER - 1) << r.what;
  }
}

// ---- The corpus against tshark ----

struct Corpus {
  // Parallel to packets: kinds[i] says which reader packets[i] is meant for.
  std::vector<std::string> kinds;
  std::vector<std::vector<u8>> packets;
};

// Runs the generator script and reads its output as pairs of words, a kind and the packet in hex.
// Empty output gives an empty corpus, which the caller catches by its check on the number of
// packets.
Corpus load_corpus() {
  Corpus c;
  const std::string text = capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/filter/names_corpus.py");
  std::istringstream in(text);
  std::string kind, hexdata;
  while (in >> kind >> hexdata) {
    c.kinds.push_back(kind);
    c.packets.push_back(unhex(hexdata));
  }
  return c;
}

// The payload of a TCP or UDP packet from its parsed header.
std::vector<u8> payload_of(struct packet *p) {
  // The high four bits of the first byte are the IP version; 1 here means IPv6.
  const int family = (p->data[0] >> 4) == 6;
  // The parse has to come first, as it fills in the packet info read on the next line.
  EXPECT_TRUE(family ? ipfw_parse_ip6(p) : ipfw_parse_ip4(p));
  const struct ipfw_pktinfo *info = ipfw_pktinfo_of(p);
  // A UDP header is 8 bytes. For TCP the high half of byte 12 gives the header length in 32-bit
  // words, so 0x50 means 5 words, or 20 bytes, and options are skipped too. Whatever is not UDP is
  // read as TCP.
  u32 header = info->proto == IPFW_PROTO_UDP ? 8 : (info->l4[12] >> 4) * 4u;
  return std::vector<u8>(info->l4 + header, info->l4 + info->l4len);
}

TEST(ReadersOracle, AgainstTshark) {
  const Corpus corpus = load_corpus();
  ASSERT_GT(corpus.packets.size(), 100u);
  // tshark's DNS flag fields, beside the rule word of each flag.
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"qr", "dns.flags.response"},       {"aa", "dns.flags.authoritative"}, {"tc", "dns.flags.truncated"},
      {"rd", "dns.flags.recdesired"},     {"ra", "dns.flags.recavail"},      {"ad", "dns.flags.authenticated"},
      {"cd", "dns.flags.checkdisable"},
  };
  // The order matters: these five are columns 0 to 4 of each row, and the flags appended below
  // start at column 5.
  std::vector<std::string> fields = {"dns.qry.name", "dns.qry.type", "dns.flags.opcode", "http.host",
                                     "tls.handshake.extensions_server_name"};
  for (const auto &f : flags)
    fields.push_back(f.second);
  // Sequence analysis is off so that tshark does not mark packets as retransmissions or out of
  // order by comparing them with earlier ones.
  const auto rows = tshark_fields(corpus.packets, fields, "-o tcp.analyze_sequence_numbers:FALSE");
  // Rows and packets are matched by index alone, so one missing row would compare every later
  // packet with the wrong answer.
  ASSERT_EQ(rows.size(), corpus.packets.size());

  Pool pool;
  std::map<std::string, int> compared;  // flag -> packets where tshark showed it set
  for (size_t i = 0; i < corpus.packets.size(); ++i) {
    const auto &row = rows[i];
    const std::string &kind = corpus.kinds[i];
    Packet p = make_packet(pool.pool, corpus.packets[i]);
    // This call also parses the packet, so it must stay ahead of the protocol test on the next
    // line.
    std::vector<u8> payload = payload_of(p.get());
    const bool tcp = ipfw_pktinfo_of(p.get())->proto == IPFW_PROTO_TCP;
    SCOPED_TRACE("packet " + std::to_string(i) + " " + kind);
    char name[HOSTNAME_BUFFER];
    if (kind == "dns") {
      // Over TCP a DNS message is preceded by its length in two bytes, which the reader does not
      // expect; they are skipped here and taken off the length below.
      const u8 *message = payload.data() + (tcp ? 2 : 0);
      const u32 length = static_cast<u32>(payload.size()) - (tcp ? 2 : 0);
      u16 qtype;
      const int n = dns_question(message, length, &qtype, name, sizeof name);
      // Stops the test on a failure, since qtype may then never have been set. It also means that
      // the corpus may hold no question for the root, whose length is 0.
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(name), row[0]);
      EXPECT_EQ(std::to_string(qtype), row[1]);
      // Every flag that tshark shows, through a rule that tests it alone.
      const std::string proto = tcp ? "6" : "17";
      for (size_t f = 0; f < flags.size(); ++f) {
        const std::string &shown = row[5 + f];
        // An empty column means tshark showed no value for this flag, so there is nothing to
        // compare with.
        if (shown.empty())
          continue;
        // The one packet is matched many times, so its control area is zeroed before each rule to
        // start it afresh.
        memset(p->control, 0, sizeof p->control);
        struct ipfw_rulespec r = rule("permit in " + proto + " from any to any dnsflags " + flags[f].first);
        EXPECT_EQ(ipfw_match(&r, p.get(), nullptr, nullptr, 0, nullptr, 0, 1), shown == "1" ? 1 : 0)
            << flags[f].first;
        // Counts only the packets with the flag set; the check after the loop needs these totals.
        compared[flags[f].first] += shown == "1";
      }
      const int opcode = std::stoi(row[2]);
      // Tries one rule per opcode, so the right one has to match and the others have to fail. For
      // opcode 0, the rule for 0 gives 1 and those for 1 to 7 give 0.
      for (int op = 0; op < 8; ++op) {
        memset(p->control, 0, sizeof p->control);
        struct ipfw_rulespec r = rule("permit in " + proto + " from any to any dnsopcodes " + std::to_string(op));
        EXPECT_EQ(ipfw_match(&r, p.get(), nullptr, nullptr, 0, nullptr, 0, 1), op == opcode ? 1 : 0) << op;
      }
    } else if (kind == "http") {
      const int at = http_find_header(payload.data(), static_cast<u32>(payload.size()), "Host");
      ASSERT_GE(at, 0);
      std::string value(reinterpret_cast<const char *>(payload.data()) + at, payload.size() - static_cast<size_t>(at));
      value = value.substr(0, value.find_first_of("\r\n"));
      EXPECT_EQ(value, row[3]);
    } else {
      // Any kind other than dns and http ends up here. Where tshark shows no server name the
      // column is empty, so the reader must return 0 and leave an empty string; a -1 fails.
      const int n = tls_server_name(payload.data(), static_cast<u32>(payload.size()), name, sizeof name);
      EXPECT_EQ(std::string(name), row[4]);
      EXPECT_EQ(n, static_cast<int>(row[4].size()));
    }
  }
  // Keeps the flag checks from passing on nothing: a flag that tshark left out, or showed only as
  // clear, would otherwise go through without its rule ever having had to match.
  for (const auto &f : flags)
    EXPECT_GE(compared[f.first], 2) << "flag " << f.first << " was never seen set";
}

}  // namespace

// The RADIUS client and its NAS owner against FreeRADIUS: a MAC-based
// authorization whose Access-Accept fills the authorization record, the
// accounting session as the server's detail file records it, CoA and
// Disconnect requests sent by radclient, and MS-MPPE keys as the server
// encrypts them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "aaa/radius_auth.h"
#include "aaa/radius_db.h"
#include "radius_harness.h"

using namespace radius_test;

namespace {

// The last octet ties a station to its entry in kUsers: 01 gets the full attribute set, 02 a
// one-second session and 03 a reject. The server sees the address as the User-Name text
// "02-00-00-00-00-01", so an address and its entry must be changed together.
const u8 sta1[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const u8 sta2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const u8 sta3[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

// The tests compare against these values literally, so a change here needs one there too. "010"
// checks that a VLAN is read as a decimal number, giving 10. The two download limits, 3000000 and
// then 2000000, check which one wins. The MPPE keys count upwards, 00 to 1f for send and 20 to 3f
// for receive, so a test can compute the expected byte from its index.
const char *const kUsers = R"("02-00-00-00-00-01" Auth-Type := Accept
	Session-Timeout = 3600,
	Termination-Action = RADIUS-Request,
	Acct-Interim-Interval = 300,
	Filter-Id = "web",
	Tunnel-Type:1 = VLAN,
	Tunnel-Medium-Type:1 = IEEE-802,
	Tunnel-Private-Group-Id:1 = "010",
	Chargeable-User-Identity = "cui-0001",
	State = 0x7374617465,
	Class = "class-1",
	NAS-Filter-Rule = "permit in 6 from 192.0.2.0/24 to any 80,443,8080,8443",
	NAS-Filter-Rule = "permit in 17 from 192.0.2.0/24 1024-65535 to any 53",
	NAS-Filter-Rule = "permit in 6 from 198.51.100.0/24 to 203.0.113.0/24 22",
	NAS-Filter-Rule = "permit in 1 from any to 198.51.100.0/24",
	NAS-Filter-Rule = "deny in 6 from any to 203.0.113.0/24 25,465,587",
	NAS-Filter-Rule = "deny in 17 from any to any 137-139",
	WISPr-Bandwidth-Max-Up = 1000000,
	WISPr-Bandwidth-Max-Down = 3000000,
	WISPr-Redirection-URL = "http://portal.example/",
	Tervaly-Max-Bandwidth-Down = 2000000,
	Tervaly-Max-Volume-Up = 1000000000,
	Tervaly-Max-Volume-Down = 2000000000,
	Tervaly-Captive-Portal = "guest",
	MS-MPPE-Send-Key = 0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f,
	MS-MPPE-Recv-Key = 0x202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f

"02-00-00-00-00-02" Auth-Type := Accept
	Session-Timeout = 1,
	NAS-Filter-Rule = "permit in 6 from any to any 443",
	NAS-Filter-Rule = "deny in ip from any to any"

"02-00-00-00-00-03" Auth-Type := Reject

"eve@example" Auth-Type := Accept
	Session-Timeout = 1800,
	Termination-Action = RADIUS-Request,
	State = 0x6576652d7374617465,
	EAP-Message = 0x03010004,
	MS-MPPE-Send-Key = 0x000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f,
	MS-MPPE-Recv-Key = 0x202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f
)";

struct freeradius_test : ::testing::Test {
  freeradius server;
  void SetUp() override {
    // A machine without FreeRADIUS fails the test instead of skipping it, so the lack of coverage
    // shows. GTEST_FAIL also returns, so start is not tried.
    if (!freeradius::installed())
      GTEST_FAIL() << "freeradius and radclient are not installed (apt-get install freeradius freeradius-utils)";
    ASSERT_TRUE(server.start(kUsers)) << server.log();
  }
  // Registers the filter that the Filter-Id of the first station names. The tests call it before
  // the station is created, so that the name is known when the Access-Accept arrives. The function
  // returns void because the ASSERT macros need that, and a failure in them leaves this helper
  // alone, not the calling test.
  void add_web_filter(nas_owner &nas) {
    struct ipfw_rulespec rules[5];
    const char *texts[] = {"permit in 6 from any to any 8080", "permit in 17 from any to any 67",
                           "permit in 1 from any to any", "deny in 6 from any to any 25", "deny in ip from any to any"};
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(ipfw_rule_compile(&rules[i], texts[i], 0), 0);
    ASSERT_EQ(radius_db_add_filter(nas.db(), "web", rules, 5), 0);
  }
};

// Turns a compiled rule back into text by compiling the candidates in turn and returning the first
// whose struct is the same byte for byte. This relies on ipfw_rule_compile giving identical bytes
// for identical text, padding included. A rule outside the list yields a marker text, so a
// comparison shows which position differs.
std::string rule_text(const struct ipfw_rulespec &rule, const std::vector<std::string> &candidates) {
  for (const auto &text : candidates) {
    struct ipfw_rulespec r;
    if (ipfw_rule_compile(&r, text.c_str(), 0) == 0 && memcmp(&r, &rule, sizeof r) == 0)
      return text;
  }
  return "(unknown rule)";
}

TEST_F(freeradius_test, MacAuthorizationFillsTheRecord) {
  nas_owner nas(server.auth_port, server.acct_port);
  add_web_filter(nas);
  struct radius_db_entry *e = radius_owner_station_new(nas.owner, sta1);
  ASSERT_NE(e, nullptr);
  // The Access-Request and its answer are handled while nas.run is running, and it ends once the
  // condition holds. RADIUS_IDLE is the state of a session whose Access-Accept has been taken in,
  // so the record can be read after this.
  ASSERT_TRUE(nas.run([&] { return e->state == RADIUS_IDLE; })) << nas.counts() << " state " << int(e->state);
  EXPECT_EQ(nas.authorized, 1);
  EXPECT_EQ(nas.stats().bad_message_authenticator, 0u);

  const struct radius_authz &a = e->authz;
  // The list serves twice: as the texts rule_text may recognise and as the expected rules in their
  // order. The first four come from the "web" filter and the other six from NAS-Filter-Rule. The
  // fifth "web" rule, "deny in ip from any to any", is left out on purpose of the list, so if it
  // got into the record it would show up as an unknown rule.
  const std::vector<std::string> candidates = {
      "permit in 6 from any to any 8080",
      "permit in 17 from any to any 67",
      "permit in 1 from any to any",
      "deny in 6 from any to any 25",
      "permit in 6 from 192.0.2.0/24 to any 80,443,8080,8443",
      "permit in 17 from 192.0.2.0/24 1024-65535 to any 53",
      "permit in 6 from 198.51.100.0/24 to 203.0.113.0/24 22",
      "permit in 1 from any to 198.51.100.0/24",
      "deny in 6 from any to 203.0.113.0/24 25,465,587",
      "deny in 17 from any to any 137-139",
  };
  std::vector<std::string> rules;
  for (u32 i = 0; i < a.rule_count; ++i)
    rules.push_back(rule_text(a.rules[i], candidates));
  std::string vlan = std::to_string(radius_authz_vlan(&a));
  // Missing strings become "(none)", so an absent attribute appears as a differing row and not as
  // a null pointer. State and Class are kept with their two-byte header, whose second byte counts
  // the header too: "state" has length 7, so its value is bytes 2 to 6.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"User-Name", a.user_name ? a.user_name : "(none)"},
      {"CUI", a.cui ? a.cui : "(none)"},
      {"Session-Timeout", std::to_string(a.session_timeout)},
      {"Termination-Action", (a.flags & RADIUS_AUTHZ_REAUTH) ? "RADIUS-Request" : "Default"},
      {"Acct-Interim-Interval", std::to_string(a.interim_interval)},
      {"Acct-Authentic", std::to_string(radius_authz_authentic(&a))},
      {"VLAN", vlan},
      {"bandwidth up", std::to_string(a.bandwidth_up)},
      {"bandwidth down", std::to_string(a.bandwidth_down)},
      {"volume up", std::to_string(a.volume_up)},
      {"volume down", std::to_string(a.volume_down)},
      {"redirection URL", a.redirect_url ? a.redirect_url : "(none)"},
      {"captive portal", a.captive_portal ? a.captive_portal : "(none)"},
      {"State", e->state_attr ? std::string(e->state_attr + 2, e->state_attr + e->state_attr[1]) : "(none)"},
      {"Class", e->class_attr ? std::string(e->class_attr + 2, e->class_attr + e->class_attr[1]) : "(none)"},
      {"rules", std::to_string(a.rule_count)},
  };
  printf("Authorization record of 02-00-00-00-00-01:\n");
  for (const auto &row : table)
    printf("  %-22s %s\n", row.first.c_str(), row.second.c_str());
  for (size_t i = 0; i < rules.size(); ++i)
    printf("  %-22s %s\n", ("rule " + std::to_string(i)).c_str(), rules[i].c_str());

  // The rows must stand in the same order as in the table above, because the vectors are compared
  // element by element. Acct-Authentic 3 is the value that the server's detail file prints as
  // "Remote" in the accounting test.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"User-Name", "02-00-00-00-00-01"},
      {"CUI", "cui-0001"},
      {"Session-Timeout", "3600"},
      {"Termination-Action", "RADIUS-Request"},
      {"Acct-Interim-Interval", "300"},
      {"Acct-Authentic", "3"},
      {"VLAN", "10"},
      {"bandwidth up", "1000000"},
      {"bandwidth down", "2000000"},  // the system's own attribute follows WISPr's
      {"volume up", "1000000000"},
      {"volume down", "2000000000"},
      {"redirection URL", "http://portal.example/"},
      {"captive portal", "guest"},
      {"State", "state"},
      {"Class", "class-1"},
      {"rules", "10"},
  };
  EXPECT_EQ(table, expected);
  // Filter-Id "web" gives the room of 4 of its 5 rules; the server sends
  // the six NAS-Filter-Rule texts zero-terminated in two attributes, one
  // rule crossing from the first into the second.
  EXPECT_EQ(rules, candidates);
  // A Session-Timeout in the record must also have armed the timer that ends the session; 3600 s
  // is too long for it to have fired here.
  EXPECT_TRUE(timer_ispending(&e->session_timer));

  // A rejected station ends in INITIALIZE.
  struct radius_db_entry *r = radius_owner_station_new(nas.owner, sta3);
  // Waiting for the request pointer to clear as well as for the state makes sure that the exchange
  // is over before the callbacks are counted and the entry is given up.
  ASSERT_TRUE(nas.run([&] { return r->state == RADIUS_INITIALIZE && r->request == nullptr; }));
  EXPECT_EQ(nas.deauthorized, 1);
  radius_owner_station_gone(nas.owner, r, RADIUS_TERM_USER_REQUEST, 3);
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);
}

TEST_F(freeradius_test, AccountingAsTheServerRecordsIt) {
  nas_owner nas(server.auth_port, server.acct_port);
  add_web_filter(nas);
  struct radius_db_entry *e = radius_owner_station_new(nas.owner, sta1);
  ASSERT_TRUE(nas.run([&] { return e->state == RADIUS_IDLE; })) << nas.counts() << " state " << int(e->state);
  // 5 GiB and a bit in, 300 bytes out.
  nas.counters[1] = {(5ull << 30) + 123, 300, 4000000, 17};
  // Asks for the accounting update now instead of after the 300 s of Acct-Interim-Interval. The
  // counters have to be set before the step, since the Interim-Update reports them.
  e->ev_schedule_now = 1;
  radius_fsm_step(e);
  // Three replies are the Access-Accept and the answers to Start and Interim-Update. Without this
  // wait the station could leave before the update has been recorded.
  ASSERT_TRUE(nas.run([&] { return nas.stats().replies >= 3; })) << "Start and Interim-Update answered";
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);

  // The second station's Session-Timeout of 1 s ends its session.
  struct radius_db_entry *f = radius_owner_station_new(nas.owner, sta2);
  ASSERT_TRUE(nas.run([&] { return f->state == RADIUS_IDLE; }));
  // The wait for RADIUS_IDLE comes first to show that the session was really up; the limit of 4000
  // then leaves room beyond its one-second timeout.
  ASSERT_TRUE(nas.run([&] { return f->state == RADIUS_INITIALIZE; }, 4000));
  // Seven replies are four for the first station (Access-Accept, Start, Interim-Update, Stop) and
  // three for the second (Access-Accept, Start, Stop). Requests equal to replies means nothing is
  // outstanding, so the detail file can be read.
  ASSERT_TRUE(nas.run([&] { return nas.stats().replies >= 7 && nas.stats().requests == nas.stats().replies; }));
  radius_owner_station_gone(nas.owner, f, RADIUS_TERM_USER_REQUEST, 3);

  auto records = detail_records(server.detail());
  printf("Detail records:\n");
  const char *keys[] = {"Acct-Status-Type",   "Acct-Session-Id",      "Acct-Multi-Session-Id",
                        "User-Name",          "Acct-Input-Octets",    "Acct-Input-Gigawords",
                        "Acct-Output-Octets", "Acct-Input-Packets",   "Acct-Terminate-Cause",
                        "Acct-Link-Count",    "Acct-Authentic",       "Class"};
  for (const auto &r : records) {
    printf(" ");
    for (const char *k : keys)
      if (r.count(k))
        printf(" %s=%s", k, r.at(k).c_str());
    printf("\n");
  }
  // Seven replies less the two Access-Accepts leave five accounting records. The check is fatal
  // because the fixed indexes below depend on it, as they do on the order in which the server
  // wrote the records.
  ASSERT_EQ(records.size(), 5u) << server.detail();
  auto &start = records[0], &interim = records[1], &stop = records[2];
  EXPECT_EQ(start.at("Acct-Status-Type"), "Start");
  // A Start reports no usage yet. Absence is tested with count, since at would throw for a missing
  // key.
  EXPECT_EQ(start.count("Acct-Session-Time"), 0u);
  EXPECT_EQ(start.count("Acct-Input-Octets"), 0u);
  EXPECT_EQ(start.at("User-Name"), "02-00-00-00-00-01");
  EXPECT_EQ(start.at("Calling-Station-Id"), "02-00-00-00-00-01");
  EXPECT_EQ(start.at("NAS-Identifier"), "nas-test");
  EXPECT_EQ(start.at("Acct-Authentic"), "Remote");
  // The Class of the Access-Accept comes back in accounting, and the detail file shows it as hex:
  // 63 6c 61 73 73 2d 31 is "class-1".
  EXPECT_EQ(start.at("Class"), "0x636c6173732d31");
  EXPECT_EQ(interim.at("Acct-Status-Type"), "Interim-Update");
  // 5 GiB + 123 bytes: one gigaword of 4 GiB and 1 GiB + 123 bytes.
  EXPECT_EQ(interim.at("Acct-Input-Octets"), "1073741947");
  EXPECT_EQ(interim.at("Acct-Input-Gigawords"), "1");
  EXPECT_EQ(interim.at("Acct-Output-Octets"), "300");
  EXPECT_EQ(interim.at("Acct-Output-Gigawords"), "0");
  EXPECT_EQ(interim.at("Acct-Input-Packets"), "4000000");
  EXPECT_EQ(stop.at("Acct-Status-Type"), "Stop");
  EXPECT_EQ(stop.at("Acct-Terminate-Cause"), "User-Request");
  EXPECT_EQ(stop.at("Acct-Input-Gigawords"), "1");
  for (auto *r : {&start, &interim, &stop}) {
    EXPECT_EQ(r->at("Acct-Session-Id"), start.at("Acct-Session-Id"));
    // With a single session behind it, the multi-session id is the session's own id, and it stays
    // the same from Start to Stop.
    EXPECT_EQ(r->at("Acct-Multi-Session-Id"), start.at("Acct-Session-Id"));
  }
  EXPECT_EQ(records[3].at("Acct-Status-Type"), "Start");
  EXPECT_EQ(records[4].at("Acct-Status-Type"), "Stop");
  EXPECT_EQ(records[4].at("Acct-Terminate-Cause"), "Session-Timeout");
  EXPECT_NE(records[3].at("Acct-Session-Id"), start.at("Acct-Session-Id"));
  EXPECT_EQ(nas.stats().bad_authenticator, 0u);
}

TEST_F(freeradius_test, CoaAndDisconnectFromRadclient) {
  nas_owner nas(server.auth_port, server.acct_port, true);
  add_web_filter(nas);
  struct radius_db_entry *e = radius_owner_station_new(nas.owner, sta1);
  ASSERT_TRUE(nas.run([&] { return e->state == RADIUS_IDLE; })) << nas.counts() << " state " << int(e->state);
  u16 port = radius_owner_coa_port(nas.owner);
  // The third constructor argument turned the CoA listener on; a port of zero would mean there is
  // nothing for radclient to send to.
  ASSERT_NE(port, 0);
  // radclient reads the system dictionary and the vendor file of the server.
  const std::string dict = server.dir.path;
  std::string id = "Calling-Station-Id = \"02-00-00-00-00-01\"\n";

  // What radclient is given, namely its command and the attribute lines, next to the reply code
  // and Error-Cause expected back.
  struct coa_case {
    const char *what;
    const char *type;
    std::string attrs;
    const char *code;
    const char *error;
  };
  // The order matters, because the cases share one session. The first raises the timeout to 7200,
  // which the refused ones must then leave alone; the plain disconnect ends the session, and the
  // last case needs it ended. The session id is copied into the text here, while the session is
  // still live. VLAN 4095 is refused because the 12-bit VLAN id reserves it, leaving 1 to 4094 for
  // use.
  const std::vector<coa_case> cases = {
      {"a new Session-Timeout", "coa", id + "Session-Timeout = 7200\n", "CoA-ACK", ""},
      {"an attribute the NAS does not take", "coa", id + "Reply-Message = \"hi\"\n", "CoA-NAK",
       "Unsupported-Attribute"},
      {"Authorize Only without State", "coa", id + "Service-Type = Authorize-Only\n", "CoA-NAK", "Missing-Attribute"},
      {"tunnel tags that differ", "coa",
       id + "Tunnel-Type:1 = VLAN\nTunnel-Medium-Type:2 = IEEE-802\nTunnel-Private-Group-Id:1 = \"20\"\n", "CoA-NAK",
       "Unsupported-Extension"},
      {"VLAN 4095", "coa",
       id + "Tunnel-Type:1 = VLAN\nTunnel-Medium-Type:1 = IEEE-802\nTunnel-Private-Group-Id:1 = \"4095\"\n",
       "CoA-NAK", "Invalid-Attribute-Value"},
      {"Termination-Action 7", "coa", id + "Termination-Action = 7\n", "CoA-NAK", "Invalid-Attribute-Value"},
      {"an unknown station", "coa", "Calling-Station-Id = \"02-00-00-00-00-09\"\nSession-Timeout = 10\n", "CoA-NAK",
       "Session-Context-Not-Found"},
      {"a session id that does not match", "coa", id + "Acct-Session-Id = \"FFFFFFFF\"\n", "CoA-NAK",
       "Session-Context-Not-Found"},
      {"a disconnect with an unsupported attribute", "disconnect", id + "Session-Timeout = 5\n", "Disconnect-NAK",
       "Unsupported-Attribute"},
      {"a disconnect", "disconnect", id, "Disconnect-ACK", ""},
      {"a disconnect of the ended session", "disconnect",
       "Acct-Session-Id = \"" + std::string(e->session_id) + "\"\n", "Disconnect-NAK", "Session-Context-Not-Found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, so a refusal is measured against what earlier accepted requests
    // left behind, not against the 3600 of the Access-Accept.
    u32 before = e->authz.session_timeout;
    coa_result r;
    std::atomic<bool> done{false};
    // radclient waits for the reply, which the NAS owner can produce only while this thread runs
    // its loop, so the two need separate threads. The atomic flag ends the loop, and r is read
    // after join, when the client thread no longer writes it. The join also comes when the loop
    // times out, because the thread holds references to these locals.
    std::thread client([&] {
      r = radclient(port, c.type, c.attrs, dict);
      done = true;
    });
    nas.run([&] { return done.load(); }, 10000);
    client.join();
    printf("  %-44s %s %s\n", c.what, r.code.c_str(), r.error.c_str());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.error);
    if (std::string(c.code) == "CoA-NAK") {
      EXPECT_EQ(e->authz.session_timeout, before) << "a refused CoA changes nothing";
    }
  }
  EXPECT_EQ(e->state, RADIUS_INITIALIZE) << "the disconnect ended the session";
  EXPECT_EQ(nas.stats().coa_bad_message_authenticator, 0u);
  EXPECT_EQ(nas.stats().coa_bad_authenticator, 0u);
  // The disconnect causes an accounting Stop. Its reply must be in before the file is read, or the
  // last record would still be an earlier one.
  ASSERT_TRUE(nas.run([&] { return nas.stats().requests == nas.stats().replies; }));
  auto records = detail_records(server.detail());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("Acct-Terminate-Cause"), "Admin-Reset");
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);
}

// A station with an EAP client: its Access-Request goes out with the
// client's transaction identifier and identity, and the Access-Accept
// reaches both halves: the EAP side gets success, the EAP-Message, the
// decrypted MS-MPPE keys and the session timeout; the session installs the
// record with Acct-Authentic RADIUS.
TEST_F(freeradius_test, EapClientGetsItsResult) {
  // Without accounting, whose requests would hold identifiers of their own
  // while the count of those in use is checked below.
  nas_owner nas(server.auth_port, server.acct_port, false, false);
  struct radius_client *client = radius_owner_client(nas.owner);
  // kUsers has no entry for this address, so an Access-Accept shows that the server was asked
  // about the identity "eve@example" and not about the MAC address.
  const u8 sta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x04};
  struct radius_db_entry *e = radius_db_create_entry(&client->db, sta, 0);
  ASSERT_NE(e, nullptr);
  struct radius_auth auth{};
  strcpy(auth.pub.identity, "eve@example");
  int notified = 0;
  auth.notify = [](void *arg) { ++*static_cast<int *>(arg); };
  auth.argument = &notified;
  // The identifier is borrowed from the NAS: attaching hands it to the entry, detaching returns
  // it, and radius_nas_end gives it back. A negative value means none was obtained.
  s32 txid = radius_nas_begin(&client->nas);
  ASSERT_GE(txid, 0);
  ASSERT_EQ(radius_db_attach_auth(&client->db, sta, &auth, txid), e);
  auth.entry = e;
  EXPECT_EQ(e->state, RADIUS_AUTHORIZING);

  // An EAP Response (code 2) with identifier 0, length 16 and type 1, Identity. The length covers
  // the five header bytes and the 11 characters of "eve@example", so it must follow any change of
  // the name.
  const u8 identity[] = {2, 0, 0, 16, 1, 'e', 'v', 'e', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e'};
  struct packet *request = packet_alloc(client->db.packets, 256);
  memset(request->data, 0, 20);
  request->data[0] = RADIUS_ACCESS_REQUEST;
  // Cuts the 256 bytes down to the 20-byte RADIUS header (256 - 236), which leaves the rest as
  // room for the attributes appended below.
  packet_trim(request, 236);
  radius_set_length(request, 20);
  radius_add_attr(request, RADIUS_EAP_MESSAGE, identity, sizeof identity);
  // Reserves the 16 bytes without a value: the HMAC covers the whole packet, identifier and length
  // included, so it can't be computed until those are final.
  radius_add_attr(request, RADIUS_MESSAGE_AUTHENTICATOR, nullptr, 16);
  ASSERT_EQ(radius_db_send_eap_request(e, request, 5), 0);
  // The header has one byte for the identifier while txid can be larger, hence the modulo: a txid
  // of 260 would go out as 4.
  EXPECT_EQ(request->data[1], txid % 256) << "the client's own identifier";
  packet_free(request);
  ASSERT_TRUE(nas.run([&] { return auth.pub.aaaSuccess; })) << nas.counts();
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(auth.pub.aaaEapKeyAvailable);
  // The 64-byte key holds the receive key in bytes 0 to 31 and the send key in 32 to 63, so key[0]
  // is 0x20 and key[32] is 0.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(auth.pub.key[i], 0x20 + i) << "MS-MPPE-Recv-Key first";
    EXPECT_EQ(auth.pub.key[32 + i], i);
  }
  EXPECT_EQ(auth.pub.session_timeout, 1800u);
  EXPECT_TRUE(auth.pub.reauth);
  ASSERT_NE(auth.pub.aaaEapReqData, nullptr);
  EXPECT_EQ(auth.pub.aaaEapReqData->length, 4);
  EXPECT_EQ(auth.pub.aaaEapReqData->data[0], 3) << "EAP Success";
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_STREQ(e->authz.user_name, "eve@example");
  EXPECT_EQ(radius_authz_authentic(&e->authz), RADIUS_AUTHENTIC_RADIUS);
  EXPECT_EQ(nas.authorized, 1);

  // Detaching comes first, as it yields the identifier to release. The count of identifiers in use
  // must then be back at zero, which would reveal one that was leaked.
  radius_nas_end(&client->nas, radius_db_detach_auth(e));
  auth.entry = nullptr;
  EXPECT_EQ(client->nas.counters[0], 0u);
  packet_free(auth.pub.aaaEapReqData);
  free(auth.state);
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);
}

// MS-MPPE keys of an Access-Accept, encrypted by the server with the
// Request Authenticator, decrypt to the configured keys.
TEST_F(freeradius_test, MppeKeysDecrypt) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // If the server drops the request, recv gives up after two seconds and returns -1, so the length
  // check fails instead of the test hanging.
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The packet is built by hand so that the test knows the Request Authenticator, a0 to af, which
  // is needed again to decrypt the keys. The two length bytes stay zero until the size is known.
  std::vector<u8> request = {RADIUS_ACCESS_REQUEST, 7, 0, 0};
  for (int i = 0; i < 16; ++i)
    request.push_back(static_cast<u8>(0xa0 + i));
  std::string name = "02-00-00-00-00-01";
  request.push_back(RADIUS_USER_NAME);
  request.push_back(static_cast<u8>(name.size() + 2));
  request.insert(request.end(), name.begin(), name.end());
  request.push_back(RADIUS_MESSAGE_AUTHENTICATOR);
  request.push_back(18);
  // Offset of the Message-Authenticator value: 20 header bytes, 19 for the User-Name attribute and
  // 2 for this attribute's header make 41, and the whole packet comes to 57 bytes.
  u32 mac = static_cast<u32>(request.size());
  request.resize(request.size() + 16);
  // The length must be in place before the HMAC is computed over it. Writing the low byte is
  // enough for a packet of fewer than 256 bytes.
  request[3] = static_cast<u8>(request.size());
  const u8 *secret = reinterpret_cast<const u8 *>(kSecret);
  radius_message_authenticator(request.data(), static_cast<u32>(request.size()), mac, request.data() + 4, secret, 9,
                               request.data() + mac);
  union radius_sockaddr to = loopback(server.auth_port);
  sendto(fd, request.data(), request.size(), 0, &to.sa, sizeof to.in);
  u8 reply[4096];
  ssize_t n = recv(fd, reply, sizeof reply, 0);
  close(fd);
  ASSERT_GT(n, 20);
  struct mempool *pool = packet_pool_new(nullptr);
  struct packet *p = packet_alloc_copy(pool, reply, static_cast<u32>(n));
  const u8 *send = radius_find_attr(p, RADIUS_VENDOR_SPECIFIC, RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY);
  const u8 *recv_key = radius_find_attr(p, RADIUS_VENDOR_SPECIFIC, RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(recv_key, nullptr);
  u8 key[64];
  // The pointer is at the start of the Vendor-Specific attribute: type, length, four bytes of
  // vendor id, vendor type and vendor length, then the value at offset 8. The vendor length counts
  // its own two bytes, hence the - 2. For a 32-byte key the value is a 2-byte salt plus 48
  // encrypted bytes (length byte and key, 33, padded to a multiple of 16), so send[7] is 52 and 50
  // is passed.
  ASSERT_EQ(radius_mppe_decode(send + 8, send[7] - 2u, secret, 9, request.data() + 4, key, 32), 32);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(key[i], i);
  ASSERT_EQ(radius_mppe_decode(recv_key + 8, recv_key[7] - 2u, secret, 9, request.data() + 4, key, 32), 32);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(key[i], 0x20 + i);
  // The wrong Request Authenticator gives garbage or a refusal, never the key.
  u8 other[16] = {};
  int rc = radius_mppe_decode(send + 8, send[7] - 2u, secret, 9, other, key, 64);
  // The key bytes count only when the result is 32, since a refusal or another length already
  // shows that the key was not recovered.
  EXPECT_TRUE(rc < 0 || rc != 32 || key[0] != 0 || key[1] != 1);
  // The packet goes back to its pool before the pool itself is deleted.
  packet_free(p);
  mempool_delete(pool);
}

}  // namespace

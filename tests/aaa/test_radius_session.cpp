// RADIUS sessions against a NAS without transport: the MAC-based
// authorization with its Access-Request, the Access-Accept turned into the
// authorization record, accounting Start, Interim-Update and Stop, expiry
// with and without reauthentication, CoA and Authorize-Only, the cache, EAP
// clients attaching and detaching, and the replies that must fail.
#include <gtest/gtest.h>

#include <string>

#include "aaa/radius_auth.h"
#include "radius_fake.h"

using namespace radius_test;

namespace {

// The fixture holds one session and the reference that keeps it. Tests drive it by setting an
// event flag and stepping the machine, by delivering a reply or by firing a timer, and then look
// at the entry and at the packets the fake recorded.
struct session : ::testing::Test {
  fake_nas nas;
  // Null means there is nothing to release. A test that releases the session itself has to clear
  // or replace this pointer, or TearDown would release it a second time.
  struct radius_db_entry *e = nullptr;

  // Leaves the session in AUTHORIZING with its request sent. Without authentication it passes
  // straight on to IDLE. The switches are set before the entry exists, because the first step
  // already acts on them.
  void start(bool auth = true, bool acct = true) {
    nas.db.auth_enabled = auth;
    nas.db.acct_enabled = acct;
    e = radius_db_create_entry(&nas.db, sta1, 0);
    // A fatal assertion in a helper leaves just the helper; the calling test runs on.
    ASSERT_NE(e, nullptr);
    e->ev_start = 1;
    radius_fsm_step(e);
  }
  void TearDown() override {
    if (e)
      radius_db_release(e);
  }
  // An Access-Accept that authorizes the session; it lands in IDLE.
  void accept(msg m = msg(RADIUS_ACCESS_ACCEPT)) {
    // A reply is matched to a pending request, so the session has to be waiting for one.
    ASSERT_EQ(e->state, RADIUS_AUTHORIZING);
    nas.deliver(e, m);
  }
  // Parses the packet sent last. One step can send several packets, and earlier ones have to be
  // taken from the fake's list.
  std::vector<std::pair<u8, std::vector<u8>>> last_attrs() { return attributes(nas.last()); }
  // Keeps the order of the attributes, so a comparison also fails on a moved, doubled or extra
  // attribute.
  static std::vector<u8> types_of(const std::vector<std::pair<u8, std::vector<u8>>> &attrs) {
    std::vector<u8> types;
    for (const auto &a : attrs)
      types.push_back(a.first);
    return types;
  }
};

TEST_F(session, MacAccessRequestCarriesTheNasAttributes) {
  start();
  EXPECT_EQ(e->state, RADIUS_AUTHORIZING);
  ASSERT_EQ(nas.sent.size(), 1u);
  // A request made by the session itself carries no identifier hint and no transaction id; the EAP
  // test below shows the other case.
  EXPECT_EQ(nas.sent[0].hint, -1);
  EXPECT_FALSE(nas.sent[0].with_txid);
  const auto &bytes = nas.last();
  EXPECT_EQ(bytes[0], RADIUS_ACCESS_REQUEST);
  EXPECT_EQ(std::vector<u8>(bytes.begin() + 4, bytes.begin() + 20), std::vector<u8>(16, 0)) << "left to the transport";
  auto a = last_attrs();
  std::vector<u8> types;
  for (auto &x : a)
    types.push_back(x.first);
  EXPECT_EQ(types, (std::vector<u8>{RADIUS_SERVICE_TYPE, RADIUS_MESSAGE_AUTHENTICATOR, RADIUS_ACCT_SESSION_ID,
                                    RADIUS_NAS_IDENTIFIER, RADIUS_CALLING_STATION_ID, RADIUS_USER_NAME,
                                    RADIUS_CHARGEABLE_USER_IDENTITY}));
  EXPECT_EQ(u32_of(find(a, RADIUS_SERVICE_TYPE)), 10u);
  // The value is zero here because the digest has to be calculated over a packet that holds zeros
  // in this place.
  EXPECT_EQ(*find(a, RADIUS_MESSAGE_AUTHENTICATOR), std::vector<u8>(16, 0));
  EXPECT_EQ(text_of(find(a, RADIUS_ACCT_SESSION_ID)), "00001000");
  EXPECT_EQ(text_of(find(a, RADIUS_NAS_IDENTIFIER)), "nas-test");
  EXPECT_EQ(text_of(find(a, RADIUS_CALLING_STATION_ID)), "02-00-00-00-00-01");
  // With no user name known yet, the station address stands in for it, in the same format as the
  // Calling-Station-Id.
  EXPECT_EQ(text_of(find(a, RADIUS_USER_NAME)), "02-00-00-00-00-01");
  EXPECT_EQ(*find(a, RADIUS_CHARGEABLE_USER_IDENTITY), std::vector<u8>{0}) << "CUI support is announced";
  EXPECT_EQ(memcmp(nas.sent[0].packet->control, sta1, 6), 0) << "the transport finds the station here";
  // The entry points to the very packet that was sent, which lets it discard the request later.
  EXPECT_EQ(e->request, nas.sent[0].packet);
}

TEST_F(session, AcceptInstallsTheRecordAndStartsAccounting) {
  start();
  // The zero byte inside shows that State is handled by its length and not as a C string.
  const std::vector<u8> state = {'s', 't', 0, 1};
  // Several of these depend on each other. Termination-Action 1 needs a State, and the three
  // tunnel attributes belong together through tag 1, which is the first byte of the group's value.
  // Leaving one out makes the reply fail, as the table of failing replies shows.
  accept(msg(RADIUS_ACCESS_ACCEPT)
             .u32v(RADIUS_SESSION_TIMEOUT, 3600)
             .u32v(RADIUS_TERMINATION_ACTION, 1)
             .u32v(RADIUS_ACCT_INTERIM_INTERVAL, 300)
             .attr(RADIUS_STATE, state)
             .attr(RADIUS_CLASS, {'c', 'l'})
             .text(RADIUS_USER_NAME, "alice")
             .text(RADIUS_CHARGEABLE_USER_IDENTITY, "cui-1")
             .tunnel(RADIUS_TUNNEL_TYPE, 1, 13)
             .tunnel(RADIUS_TUNNEL_MEDIUM_TYPE, 1, 6)
             .attr(RADIUS_TUNNEL_PRIVATE_GROUP_ID, {1, '0', '1', '0'})
             .vsa_u32(RADIUS_VENDOR_WISPR, RADIUS_WISPR_BANDWIDTH_MAX_UP, 1000000)
             .vsa_u32(RADIUS_VENDOR_TERVALY, RADIUS_TERVALY_MAX_BANDWIDTH_DOWN, 2000000)
             .vsa_u32(RADIUS_VENDOR_TERVALY, RADIUS_TERVALY_MAX_VOLUME_UP, 5000)
             .vsa_u32(RADIUS_VENDOR_TERVALY, RADIUS_TERVALY_MAX_VOLUME_DOWN, 6000)
             .vsa_text(RADIUS_VENDOR_WISPR, RADIUS_WISPR_REDIRECTION_URL, "http://portal/")
             .vsa_text(RADIUS_VENDOR_TERVALY, RADIUS_TERVALY_CAPTIVE_PORTAL, "cp")
             .text(RADIUS_NAS_FILTER_RULE, "permit in 6 from any to any 80")
             .text(RADIUS_REPLY_MESSAGE, "ignored in an Access-Accept"));
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_EQ(nas.authorized, 1);
  const auto &a = e->authz;
  EXPECT_EQ(a.session_timeout, 3600u);
  EXPECT_EQ(a.interim_interval, 300u);
  EXPECT_TRUE(a.flags & RADIUS_AUTHZ_REAUTH);
  EXPECT_EQ(radius_authz_vlan(&a), 10u) << "the group is decimal: 010 is VLAN 10";
  EXPECT_EQ(radius_authz_authentic(&a), RADIUS_AUTHENTIC_REMOTE);
  // The upload limit came from the WISPr attribute and the download limit from the Tervaly one;
  // both vendors fill the same record.
  EXPECT_EQ(a.bandwidth_up, 1000000u);
  EXPECT_EQ(a.bandwidth_down, 2000000u);
  EXPECT_EQ(a.volume_up, 5000u);
  EXPECT_EQ(a.volume_down, 6000u);
  EXPECT_STREQ(a.redirect_url, "http://portal/");
  EXPECT_STREQ(a.captive_portal, "cp");
  EXPECT_STREQ(a.user_name, "alice");
  EXPECT_STREQ(a.cui, "cui-1");
  ASSERT_EQ(a.rule_count, 1u);
  struct ipfw_rulespec rule;
  ASSERT_EQ(ipfw_rule_compile(&rule, "permit in 6 from any to any 80", 0), 0);
  EXPECT_EQ(memcmp(&a.rules[0], &rule, sizeof rule), 0);
  ASSERT_NE(e->state_attr, nullptr);
  // The entry keeps the complete attribute with type and length in front. The length of 6 counts
  // both, so the value runs from offset 2 to offset 6.
  EXPECT_EQ(std::vector<u8>(e->state_attr + 2, e->state_attr + e->state_attr[1]), state);
  EXPECT_TRUE(timer_ispending(&e->session_timer));
  // The attribute is in seconds and the timer in milliseconds.
  EXPECT_EQ(e->session_timer._expires, 3600000u);
  EXPECT_EQ(e->link, 1u);

  // The tables know the session by its new keys.
  EXPECT_NE(hashtable_lookup(nas.db.by_session_id, "00001000"), nullptr);
  EXPECT_NE(multitable_lookup_key(nas.db.by_user, "alice"), nullptr);
  // The session was first entered under the station address. Taking the name alice has to remove
  // that key, or a lookup would find the session under a name it no longer has.
  EXPECT_EQ(multitable_lookup_key(nas.db.by_user, "02-00-00-00-00-01"), nullptr);
  EXPECT_NE(multitable_lookup_key(nas.db.by_cui, "cui-1"), nullptr);

  // Accounting Start: no session time, no counters; the Class echoed.
  auto s = last_attrs();
  EXPECT_EQ(nas.last()[0], RADIUS_ACCOUNTING_REQUEST);
  EXPECT_EQ(u32_of(find(s, RADIUS_ACCT_STATUS_TYPE)), RADIUS_ACCT_START);
  EXPECT_EQ(text_of(find(s, RADIUS_ACCT_SESSION_ID)), "00001000");
  // The first accounting session gives its own id to the Multi-Session-Id, which then stays the
  // same for later ones.
  EXPECT_EQ(text_of(find(s, RADIUS_ACCT_MULTI_SESSION_ID)), "00001000");
  EXPECT_EQ(text_of(find(s, RADIUS_CLASS)), "cl");
  EXPECT_EQ(u32_of(find(s, RADIUS_ACCT_LINK_COUNT)), 1u);
  EXPECT_EQ(u32_of(find(s, RADIUS_ACCT_AUTHENTIC)), RADIUS_AUTHENTIC_REMOTE);
  EXPECT_EQ(text_of(find(s, RADIUS_USER_NAME)), "alice");
  EXPECT_EQ(text_of(find(s, RADIUS_CHARGEABLE_USER_IDENTITY)), "cui-1");
  EXPECT_NE(find(s, RADIUS_EVENT_TIMESTAMP), nullptr);
  for (u8 t : {RADIUS_ACCT_SESSION_TIME, RADIUS_ACCT_INPUT_OCTETS, RADIUS_ACCT_INPUT_GIGAWORDS,
               RADIUS_ACCT_INPUT_PACKETS, RADIUS_STATE})
    EXPECT_EQ(find(s, t), nullptr) << int(t);
  // A Start has neither session time nor counters, and the State stays out of accounting although
  // the entry holds it.
  EXPECT_EQ(types_of(s), (std::vector<u8>{RADIUS_CLASS, RADIUS_EVENT_TIMESTAMP, RADIUS_ACCT_STATUS_TYPE,
                                          RADIUS_ACCT_SESSION_ID, RADIUS_ACCT_MULTI_SESSION_ID,
                                          RADIUS_ACCT_LINK_COUNT, RADIUS_ACCT_AUTHENTIC, RADIUS_NAS_IDENTIFIER,
                                          RADIUS_CALLING_STATION_ID, RADIUS_USER_NAME,
                                          RADIUS_CHARGEABLE_USER_IDENTITY}));
}

TEST_F(session, InterimAndStopCarryCountersWithGigawords) {
  start();
  accept(msg(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_ACCT_INTERIM_INTERVAL, 120));
  e->ev_schedule = 1;
  radius_fsm_step(e);
  ASSERT_TRUE(timer_ispending(&e->interim_timer));
  EXPECT_EQ(e->interim_timer._expires, 120000u);
  e->ev_schedule = 1;  // a second schedule while it is pending changes nothing
  // The 1 is a marker. Had the second schedule started the timer again, it would read 120000.
  e->interim_timer._expires = 1;
  radius_fsm_step(e);
  EXPECT_EQ(e->interim_timer._expires, 1u);

  // Firing a timer does not move the clock, so the test advances it to get a session time of 120.
  clock_now.sec += 120;
  e->input_packets = 7;
  e->output_packets = 9;
  // 5 GiB is 2^32 + 2^30, which is split into 1 gigaword and 2^30 octets. The value is set on the
  // fake and not on the entry, so it reaches the packet only if the counters are updated before
  // the packet is built.
  nas.next_input_octets = 5ull << 30;  // 5 GiB
  e->output_octets = 1234;
  fake_nas::fire(&e->interim_timer);
  auto i = last_attrs();
  EXPECT_EQ(u32_of(find(i, RADIUS_ACCT_STATUS_TYPE)), RADIUS_ACCT_INTERIM_UPDATE);
  EXPECT_EQ(u32_of(find(i, RADIUS_ACCT_SESSION_TIME)), 120u);
  EXPECT_EQ(u32_of(find(i, RADIUS_ACCT_INPUT_PACKETS)), 7u);
  EXPECT_EQ(u32_of(find(i, RADIUS_ACCT_OUTPUT_PACKETS)), 9u);
  EXPECT_EQ(u32_of(find(i, RADIUS_ACCT_INPUT_OCTETS)), 1u << 30);
  EXPECT_EQ(u32_of(find(i, RADIUS_ACCT_INPUT_GIGAWORDS)), 1u);
  EXPECT_EQ(u32_of(find(i, RADIUS_ACCT_OUTPUT_OCTETS)), 1234u);
  EXPECT_EQ(u32_of(find(i, RADIUS_ACCT_OUTPUT_GIGAWORDS)), 0u);
  EXPECT_GT(nas.counter_updates, 0);
  // Sending an update does not arm the next one. Without a new schedule event the session would
  // send no further updates.
  EXPECT_FALSE(timer_ispending(&e->interim_timer)) << "the next interim waits for SCHEDULE";

  // ev_schedule_now restarts it at 0 ms whatever the interval.
  e->ev_schedule_now = 1;
  radius_fsm_step(e);
  ASSERT_TRUE(timer_ispending(&e->interim_timer));
  EXPECT_EQ(e->interim_timer._expires, 0u);

  // The station leaves: Stop with the cause and the reason code.
  e->terminate_cause = RADIUS_TERM_USER_REQUEST;
  // The cause goes to the accounting server, while the reason code goes both into the Stop and to
  // the deauthorization of the station. Both have to be set before the step, which uses them at
  // once.
  e->reason_code = 8;
  e->ev_deauthorize = 1;
  radius_fsm_step(e);
  EXPECT_EQ(e->state, RADIUS_INITIALIZE);
  auto s = last_attrs();
  EXPECT_EQ(u32_of(find(s, RADIUS_ACCT_STATUS_TYPE)), RADIUS_ACCT_STOP);
  EXPECT_EQ(u32_of(find(s, RADIUS_ACCT_TERMINATE_CAUSE)), RADIUS_TERM_USER_REQUEST);
  EXPECT_EQ(u32_of(find(s, RADIUS_WLAN_REASON_CODE)), 8u);
  // The Stop carries totals of the session and not the difference to the last Interim-Update, so
  // the gigaword appears again.
  EXPECT_EQ(u32_of(find(s, RADIUS_ACCT_INPUT_GIGAWORDS)), 1u);
  EXPECT_EQ(types_of(s),
            (std::vector<u8>{RADIUS_ACCT_TERMINATE_CAUSE, RADIUS_WLAN_REASON_CODE, RADIUS_EVENT_TIMESTAMP,
                             RADIUS_ACCT_STATUS_TYPE, RADIUS_ACCT_SESSION_ID, RADIUS_ACCT_MULTI_SESSION_ID,
                             RADIUS_ACCT_LINK_COUNT, RADIUS_ACCT_AUTHENTIC, RADIUS_ACCT_SESSION_TIME,
                             RADIUS_ACCT_INPUT_PACKETS, RADIUS_ACCT_OUTPUT_PACKETS, RADIUS_ACCT_INPUT_OCTETS,
                             RADIUS_ACCT_OUTPUT_OCTETS, RADIUS_ACCT_INPUT_GIGAWORDS, RADIUS_ACCT_OUTPUT_GIGAWORDS,
                             RADIUS_NAS_IDENTIFIER, RADIUS_CALLING_STATION_ID, RADIUS_USER_NAME}))
      << "no CUI is known, so an Accounting-Request carries none";
  EXPECT_EQ(nas.deauthorized, 1);
  EXPECT_EQ(nas.last_reason, 8);
  // A timer left running would call back into a session whose link count is already 0, which the
  // interim callback answers with an assertion.
  EXPECT_FALSE(timer_ispending(&e->interim_timer));
  EXPECT_FALSE(timer_ispending(&e->session_timer));
  EXPECT_EQ(e->link, 0u);
}

// Without accounting the session still counts its authorizations, so that an
// interim timer started by ev_schedule_now finds link > 0 instead of
// stopping the process on its assertion.
TEST_F(session, InterimWithoutAccountingDoesNotAbort) {
  // Accounting is off, yet the Access-Accept still has to raise the link count to 1 for the
  // callback below.
  start(true, false);
  accept();
  EXPECT_EQ(e->link, 1u);
  size_t before = nas.sent.size();
  e->ev_schedule_now = 1;
  radius_fsm_step(e);
  fake_nas::fire(&e->interim_timer);
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_EQ(nas.sent.size(), before + 1);  // the Interim-Update, as the machine asks
}

// The interim callback needs a running accounting session; without one it
// stops on its assertion, whose text names the condition.
TEST_F(session, InterimWithoutAnAccountingSessionIsAnAssertion) {
  start();
  // The Access-Request is out but unanswered, so no accounting session has begun.
  ASSERT_EQ(e->link, 0u);
  // The statement runs in a child process. The abort does not reach this process, and TearDown
  // still finds a complete session.
  EXPECT_DEATH(radius_db_acct_update_cb(&e->interim_timer), "Assertion `link > 0' failed");
}

// Discarding a pending request gives back the session's reference; one that
// has none left is an assertion naming the session's request.
TEST_F(session, DiscardingARequestWithoutAReferenceIsAnAssertion) {
  start();
  ASSERT_NE(e->request, nullptr);
  // The reference count is overwritten in the child process, so the request here keeps its
  // reference and is released normally. The pattern is a regular expression, hence the escaped
  // parentheses.
  EXPECT_DEATH(
      {
        e->request->_refcount = 0;
        radius_db_discard_request(e);
      },
      "Assertion `!\\(\\(entry->request\\) && \\(entry->request\\)->_refcount == 0\\)' failed");
}

// An expired session that may reauthenticate stays open until the new Access-Accept arrives. Its
// Stop is sent then, directly before the Start of the next accounting session.
TEST_F(session, ExpiryWithReauthenticationStartsANewAccountingSession) {
  start();
  accept(msg(RADIUS_ACCESS_ACCEPT)
             .u32v(RADIUS_SESSION_TIMEOUT, 3600)
             .u32v(RADIUS_TERMINATION_ACTION, 1)
             .attr(RADIUS_STATE, {'S', '1'}));
  // A copy is needed because the entry moves on to another id when the announced one is taken into
  // use.
  std::string announced = e->next_session_id;
  EXPECT_EQ(announced, "00001001");

  // Early firing (the timer wheel rounds) restarts the timer for the rest.
  clock_now.sec += 1800;
  // 1800 of 3600 seconds have passed, so the timer is set again for the remaining 1800000 ms and
  // the state does not change.
  fake_nas::fire(&e->session_timer);
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_EQ(e->session_timer._expires, 1800000u);

  clock_now.sec += 1800;
  fake_nas::fire(&e->session_timer);
  EXPECT_EQ(e->state, RADIUS_AUTHORIZING);
  // The cause is stored now and used later: the packet just sent is the Access-Request, and the
  // Stop follows after the reply.
  EXPECT_EQ(e->terminate_cause, RADIUS_TERM_SESSION_TIMEOUT);
  auto r = last_attrs();
  EXPECT_EQ(nas.last()[0], RADIUS_ACCESS_REQUEST);
  EXPECT_EQ(text_of(find(r, RADIUS_STATE)), "S1");
  // The request names the accounting session that is to come and not the one still open, so the
  // server can match the later Start.
  EXPECT_EQ(text_of(find(r, RADIUS_ACCT_SESSION_ID)), announced);

  // This reply has no attributes, which shows that the restart of accounting depends on the
  // authorization itself.
  accept(msg(RADIUS_ACCESS_ACCEPT));
  // Stop of the old session with cause 5, then Start of the announced one.
  auto stop = attributes(nas.sent[nas.sent.size() - 2].bytes);
  EXPECT_EQ(u32_of(find(stop, RADIUS_ACCT_STATUS_TYPE)), RADIUS_ACCT_STOP);
  EXPECT_EQ(text_of(find(stop, RADIUS_ACCT_SESSION_ID)), "00001000");
  EXPECT_EQ(u32_of(find(stop, RADIUS_ACCT_TERMINATE_CAUSE)), RADIUS_TERM_SESSION_TIMEOUT);
  // The two halves of 1800 seconds add up; the early firing did not start the count again.
  EXPECT_EQ(u32_of(find(stop, RADIUS_ACCT_SESSION_TIME)), 3600u);
  // This name hides the fixture's start() for the rest of the test.
  auto start = last_attrs();
  EXPECT_EQ(u32_of(find(start, RADIUS_ACCT_STATUS_TYPE)), RADIUS_ACCT_START);
  EXPECT_EQ(text_of(find(start, RADIUS_ACCT_SESSION_ID)), announced);
  // The id of the first accounting session ties the two together, and the link count tells that
  // this is the second.
  EXPECT_EQ(text_of(find(start, RADIUS_ACCT_MULTI_SESSION_ID)), "00001000");
  EXPECT_EQ(u32_of(find(start, RADIUS_ACCT_LINK_COUNT)), 2u);
}

TEST_F(session, ExpiryWithoutReauthenticationEndsTheSession) {
  start();
  // Without a Termination-Action the timeout is final: no Access-Request follows, and the session
  // ends with a Stop.
  accept(msg(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_SESSION_TIMEOUT, 60));
  clock_now.sec += 60;
  fake_nas::fire(&e->session_timer);
  EXPECT_EQ(e->state, RADIUS_INITIALIZE);
  EXPECT_EQ(nas.deauthorized, 1);
  EXPECT_EQ(nas.last_reason, 2);
  EXPECT_EQ(u32_of(find(last_attrs(), RADIUS_ACCT_TERMINATE_CAUSE)), RADIUS_TERM_SESSION_TIMEOUT);
}

TEST_F(session, RejectAndNoResponseEndTheAttempt) {
  // Both ways of losing the attempt must leave the same traces, so they run through the same
  // checks.
  for (int no_response = 0; no_response < 2; ++no_response) {
    start();
    // The pointer is saved because the entry clears its own. It is compared by address and not
    // read after the session has discarded the request.
    struct packet *request = e->request;
    if (no_response) {
      e->ev_no_response = 1;
      radius_fsm_step(e);
    } else {
      nas.deliver(e, msg(RADIUS_ACCESS_REJECT));
    }
    EXPECT_EQ(e->state, RADIUS_INITIALIZE);
    EXPECT_EQ(e->request, nullptr);
    EXPECT_EQ(nas.discarded.back(), request);
    EXPECT_EQ(nas.authorized, 0);
    radius_db_release(e);
    e = nullptr;
  }
  // The fake counts over both rounds, one deauthorization for each, although neither session was
  // ever authorized.
  EXPECT_EQ(nas.deauthorized, 2);
  // Releasing the last reference takes the entry out of the table; an entry left here would mean a
  // leaked reference.
  EXPECT_EQ(hashtable_count(nas.db.by_sta), 0u);
}

// Replies that cannot be installed: what they give, for an Access-Accept and
// for a CoA-Request of an authorized session (which keeps its record).
TEST_F(session, RepliesThatFail) {
  // One set of attributes and two expectations. The first is the direct result of processing it as
  // an Access-Accept, the second is the error cause after the same attributes arrive in a
  // CoA-Request.
  struct bad {
    const char *what;
    msg m;
    int accept_result;  // 0: installed
    int coa_result;
  };
  auto base = [](u8 code) { return msg(code); };
  // Unknown attributes are skipped in an Access-Accept but refused with 401 in a CoA, where the
  // server has to learn that its change did not take place. A missing State gives 402 and an
  // invalid value 407. With the medium under tag 0, the group with tag 1 has a type but no medium,
  // which gives 406.
  std::vector<bad> cases = {
      {"unknown attribute", base(RADIUS_ACCESS_ACCEPT).text(RADIUS_REPLY_MESSAGE, "hi"), 0, 401},
      {"unknown vendor", base(RADIUS_ACCESS_ACCEPT).vsa_u32(9, 1, 1), 0, 401},
      {"unknown own type", base(RADIUS_ACCESS_ACCEPT).vsa_u32(RADIUS_VENDOR_TERVALY, 9, 1), 0, 401},
      {"short bandwidth", base(RADIUS_ACCESS_ACCEPT).vsa(RADIUS_VENDOR_WISPR, 7, {1, 2}), 407, 407},
      {"session timeout of 3 bytes", base(RADIUS_ACCESS_ACCEPT).attr(RADIUS_SESSION_TIMEOUT, {1, 2, 3}), 407, 407},
      {"termination action 2", base(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_TERMINATION_ACTION, 2), 407, 407},
      {"reauthentication without State", base(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_TERMINATION_ACTION, 1), 402, 402},
      {"VLAN 4095", base(RADIUS_ACCESS_ACCEPT).text(RADIUS_TUNNEL_PRIVATE_GROUP_ID, "4095"), 407, 407},
      {"VLAN 0x10 is no decimal", base(RADIUS_ACCESS_ACCEPT).text(RADIUS_TUNNEL_PRIVATE_GROUP_ID, "0x10"), 407, 407},
      {"VLAN with a sign", base(RADIUS_ACCESS_ACCEPT).text(RADIUS_TUNNEL_PRIVATE_GROUP_ID, "-1"), 407, 407},
      {"tunnel type other than VLAN", base(RADIUS_ACCESS_ACCEPT).tunnel(RADIUS_TUNNEL_TYPE, 0, 3), 407, 407},
      {"medium other than 802", base(RADIUS_ACCESS_ACCEPT).tunnel(RADIUS_TUNNEL_MEDIUM_TYPE, 0, 1), 407, 407},
      {"medium without the tag",
       base(RADIUS_ACCESS_ACCEPT)
           .tunnel(RADIUS_TUNNEL_TYPE, 1, 13)
           .tunnel(RADIUS_TUNNEL_MEDIUM_TYPE, 0, 6)
           .attr(RADIUS_TUNNEL_PRIVATE_GROUP_ID, {1, '5'}),
       406, 406},
      {"unknown filter", base(RADIUS_ACCESS_ACCEPT).text(RADIUS_FILTER_ID, "nope"), 407, 407},
      {"rule that does not compile", base(RADIUS_ACCESS_ACCEPT).text(RADIUS_NAS_FILTER_RULE, "permit bogus"), 407,
       407},
      {"rule with an option word",
       base(RADIUS_ACCESS_ACCEPT).text(RADIUS_NAS_FILTER_RULE, "permit in ip from any to any keep-state"), 407, 407},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    start();
    if (c.accept_result) {
      // The error itself, processed as INSTALL does (a pool too small for
      // the rule room grown once); a failed reply stores nothing.
      struct packet *p = c.m.packet(nas.packets);
      // Replies are built in the spare pool, so the record in use is not touched. The pool has to
      // be emptied first, or what an earlier attempt left would count against its capacity.
      radius_pool_reset(e->spare);
      int rc = radius_db_process_reply(e, p, e->spare);
      // 506 reports a pool that is too small. The failed pass has counted what it needed, so
      // growing once is enough; the new pointer has to be stored in the entry.
      if (rc == 506) {
        e->spare = radius_pool_grow(e->spare);
        rc = radius_db_process_reply(e, p, e->spare);
      }
      EXPECT_EQ(rc, c.accept_result);
      packet_free(p);
    }
    // The direct call changed nothing in the session, which is still waiting, so the same message
    // can now go through the state machine.
    nas.deliver(e, c.m);
    EXPECT_EQ(e->state, c.accept_result ? RADIUS_INITIALIZE : RADIUS_IDLE);
    // A failed Access-Accept ended this session, so the CoA half needs a new one.
    radius_db_release(e);
    e = nullptr;

    start();
    // The timeout of 500 and the name bob appear in none of the bad replies, so a change to the
    // record would show.
    accept(msg(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_SESSION_TIMEOUT, 500).text(RADIUS_USER_NAME, "bob"));
    size_t sent = nas.sent.size();
    msg coa(RADIUS_COA_REQUEST);
    // The attributes start after the 20 bytes of header and are placed behind a new header with
    // the CoA code. The header has to be brought up to date afterwards, because the packet has
    // grown.
    coa.bytes.insert(coa.bytes.end(), c.m.bytes.begin() + 20, c.m.bytes.end());
    coa.fix();
    nas.deliver(e, coa);
    EXPECT_EQ(e->state, RADIUS_IDLE);
    EXPECT_EQ(e->error_cause, c.coa_result);
    EXPECT_EQ(e->authz.session_timeout, 500u) << "the record is unchanged";
    EXPECT_STREQ(e->authz.user_name, "bob");
    // A CoA that succeeds restarts accounting, so an extra packet here would reveal a partly
    // applied change.
    EXPECT_EQ(nas.sent.size(), sent) << "no accounting restart";
    radius_db_release(e);
    e = nullptr;
  }
}

// An interval below a minute is raised to one; 0 asks for no interim
// updates and arms no interim timer.
TEST_F(session, AcctInterimIntervalBelowAMinuteIsRaised) {
  // Each row is the interval asked for and the one kept. 59 becomes 60, 60 stays, and 0 is not
  // raised, since it switches the updates off.
  const std::pair<u32, u32> rows[] = {{0, 0}, {1, 60}, {59, 60}, {60, 60}, {600, 600}};
  for (const auto &[asked, kept] : rows) {
    SCOPED_TRACE(asked);
    start();
    accept(msg(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_ACCT_INTERIM_INTERVAL, asked));
    EXPECT_EQ(e->state, RADIUS_IDLE);
    EXPECT_EQ(e->authz.interim_interval, kept);
    e->ev_schedule = 1;
    radius_fsm_step(e);
    EXPECT_EQ(timer_ispending(&e->interim_timer), kept != 0);
    // The pointer is not cleared here because start() assigns it next, both in the loop and after
    // it.
    radius_db_release(e);
  }
  // Without accounting the attribute is invalid.
  start(true, false);
  struct packet *p = msg(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_ACCT_INTERIM_INTERVAL, 600).packet(nas.packets);
  // The same 600 was accepted with accounting in the last row. With accounting off it is refused
  // with 407.
  EXPECT_EQ(radius_db_process_reply(e, p, e->spare), 407);
  packet_free(p);
}

TEST_F(session, CoaChangesTheRecordAndKeepsWhatItDoesNotCarry) {
  start();
  // The filter is registered without rules, so applying it later leaves an empty list that can be
  // told from the rule kept before.
  ASSERT_EQ(radius_db_add_filter(&nas.db, "web", nullptr, 0), 0);
  accept(msg(RADIUS_ACCESS_ACCEPT)
             .u32v(RADIUS_SESSION_TIMEOUT, 1000)
             .vsa_u32(RADIUS_VENDOR_TERVALY, RADIUS_TERVALY_MAX_VOLUME_UP, 10000)
             .vsa_text(RADIUS_VENDOR_TERVALY, RADIUS_TERVALY_REDIRECTION_URL, "http://r/")
             .vsa_text(RADIUS_VENDOR_TERVALY, RADIUS_TERVALY_CAPTIVE_PORTAL, "portal")
             .attr(RADIUS_CLASS, {'K'})
             .text(RADIUS_CHARGEABLE_USER_IDENTITY, "c1")
             .text(RADIUS_NAS_FILTER_RULE, "deny in 17 from any to any 53"));
  // The record holds what remains and not what was first granted. 400 of 1000 seconds leave 600,
  // and 4000 of 10000 octets leave 6000.
  clock_now.sec += 400;
  e->input_octets = 4000;
  // The station address only identifies the session. The User-Name is accepted without an error
  // but does not become the session's name.
  nas.deliver(e, msg(RADIUS_COA_REQUEST)
                     .text(RADIUS_USER_NAME, "ignored in a CoA")
                     .text(RADIUS_CALLING_STATION_ID, "02-00-00-00-00-01")
                     .vsa_text(RADIUS_VENDOR_TERVALY, RADIUS_TERVALY_CAPTIVE_PORTAL, "")
                     .vsa_u32(RADIUS_VENDOR_WISPR, RADIUS_WISPR_BANDWIDTH_MAX_DOWN, 64000));
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_EQ(e->error_cause, 0);
  const auto &a = e->authz;
  EXPECT_EQ(a.session_timeout, 600u) << "what is left of it";
  EXPECT_EQ(a.volume_up, 6000u);
  EXPECT_EQ(a.bandwidth_down, 64000u);
  EXPECT_STREQ(a.redirect_url, "http://r/");
  EXPECT_EQ(a.captive_portal, nullptr) << "an empty text clears it";
  EXPECT_STREQ(a.cui, "c1");
  // The Access-Accept carried no name, so the session still goes by its station address.
  EXPECT_STREQ(a.user_name, "02-00-00-00-00-01");
  EXPECT_EQ(a.rule_count, 1u);
  ASSERT_NE(e->class_attr, nullptr);
  // Offset 2 is the first byte of the value, after type and length.
  EXPECT_EQ(e->class_attr[2], 'K');
  // A CoA re-authorizes: the accounting session restarts.
  EXPECT_EQ(u32_of(find(last_attrs(), RADIUS_ACCT_STATUS_TYPE)), RADIUS_ACCT_START);
  // The first authorization counted 1 and this CoA counts 2.
  EXPECT_EQ(e->link, 2u);

  // Rules in a CoA replace the rules.
  nas.deliver(e, msg(RADIUS_COA_REQUEST).text(RADIUS_FILTER_ID, "web"));
  EXPECT_EQ(e->error_cause, 0);
  // The filter without rules replaces the deny rule; had the rules been added to the old ones, one
  // would remain.
  EXPECT_EQ(e->authz.rule_count, 0u);
}

TEST_F(session, AuthorizeOnlyAsksTheServerAgain) {
  start();
  accept();
  // Without a State, or with anything besides identification, it fails.
  nas.deliver(e, msg(RADIUS_COA_REQUEST).u32v(RADIUS_SERVICE_TYPE, 17));
  // Service-Type 17 without a State is refused with 402 and the session stays as it was. The two
  // requests after it check an extra attribute, which gives 401, and another service type, which
  // gives 407.
  EXPECT_EQ(e->error_cause, 402);
  EXPECT_EQ(e->state, RADIUS_IDLE);
  nas.deliver(e, msg(RADIUS_COA_REQUEST).u32v(RADIUS_SERVICE_TYPE, 17).attr(RADIUS_STATE, {'x'}).u32v(27, 5));
  EXPECT_EQ(e->error_cause, 401);
  nas.deliver(e, msg(RADIUS_COA_REQUEST).u32v(RADIUS_SERVICE_TYPE, 2).attr(RADIUS_STATE, {'x'}));
  EXPECT_EQ(e->error_cause, 407);
  EXPECT_EQ(e->state, RADIUS_IDLE);

  nas.use_cache = true;  // Authorize Only goes to the server even with a cached record
  nas.deliver(e, msg(RADIUS_COA_REQUEST)
                     .u32v(RADIUS_SERVICE_TYPE, 17)
                     .attr(RADIUS_STATE, {'S', 'x'})
                     .text(RADIUS_CALLING_STATION_ID, "02-00-00-00-00-01"));
  // 507 is no failure here: the session has moved to AUTHORIZING and its new Access-Request is on
  // the way.
  EXPECT_EQ(e->error_cause, 507);
  EXPECT_EQ(e->state, RADIUS_AUTHORIZING);
  auto r = last_attrs();
  EXPECT_EQ(nas.last()[0], RADIUS_ACCESS_REQUEST);
  EXPECT_EQ(u32_of(find(r, RADIUS_SERVICE_TYPE)), 17u);
  EXPECT_EQ(text_of(find(r, RADIUS_STATE)), "Sx");
  // The State of the CoA went into the request and is not kept in the entry.
  EXPECT_EQ(e->state_attr, nullptr);
}

TEST_F(session, CachedAuthorizationSkipsTheServer) {
  // The switch is set before the session starts, so that the first Access-Accept is stored in the
  // cache.
  nas.use_cache = true;
  start();
  accept(msg(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_SESSION_TIMEOUT, 900).text(RADIUS_USER_NAME, "carol"));
  EXPECT_EQ(nas.cache.size(), 1u);
  e->terminate_cause = RADIUS_TERM_USER_REQUEST;
  e->ev_deauthorize = 1;
  radius_fsm_step(e);
  // Taken after the Stop, so the difference below covers the second start alone.
  size_t sent = nas.sent.size();
  // The same entry is started again from INITIALIZE. An end at the user's request left the cached
  // record in place, so the session can go to IDLE without asking the server.
  e->ev_start = 1;
  radius_fsm_step(e);
  EXPECT_EQ(e->state, RADIUS_IDLE);
  ASSERT_EQ(nas.sent.size(), sent + 1) << "only the accounting Start";
  EXPECT_EQ(nas.last()[0], RADIUS_ACCOUNTING_REQUEST);
  EXPECT_EQ(e->authz.session_timeout, 900u);
  EXPECT_STREQ(e->authz.user_name, "carol");
  // The name comes from the cached record, and the table has to learn it just as it does after a
  // reply.
  EXPECT_NE(multitable_lookup_key(nas.db.by_user, "carol"), nullptr);

  // Admin-Reset revokes the cached record.
  e->terminate_cause = RADIUS_TERM_ADMIN_RESET;
  // The cause decides here: after Admin-Reset the next start must ask the server again, so the
  // record has to go.
  e->ev_disconnect = 1;
  radius_fsm_step(e);
  EXPECT_EQ(e->state, RADIUS_INITIALIZE);
  EXPECT_TRUE(nas.cache.empty());
}

TEST_F(session, LocalAuthorizationWithoutRadiusAuthentication) {
  // No reply is delivered. The first step authorizes the session locally and sends the accounting
  // Start.
  start(false, true);
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_EQ(radius_authz_authentic(&e->authz), RADIUS_AUTHENTIC_REMOTE);
  EXPECT_EQ(u32_of(find(last_attrs(), RADIUS_ACCT_STATUS_TYPE)), RADIUS_ACCT_START);
  // No EAP client attaches.
  struct radius_auth auth{};
  // The session for this station exists, so the refusal comes from the disabled authentication and
  // not from a failed lookup.
  EXPECT_EQ(radius_db_attach_auth(&nas.db, sta1, &auth, 3), nullptr);
}

TEST_F(session, ReplyLargerThanThePoolGrowsIt) {
  // The size has to be set before start(), which creates the entry. At 4 bytes neither the text
  // nor the rule fits, so the reply is processed again after growing.
  nas.db.pool_size = 4;
  start();
  std::string url(200, 'u');
  accept(msg(RADIUS_ACCESS_ACCEPT)
             .vsa_text(RADIUS_VENDOR_WISPR, RADIUS_WISPR_REDIRECTION_URL, url)
             .text(RADIUS_NAS_FILTER_RULE, "permit in ip from any to any"));
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_EQ(e->authz.redirect_url, url);
  // The text takes 200 characters and a terminator, and 201 rounds up to 204. The rule room adds
  // 528, so at least 732 bytes are needed.
  EXPECT_GE(e->pool->capacity, 528u + 204u);
}

TEST_F(session, EapClientAttachesAndDetaches) {
  start();
  struct radius_auth auth{};
  // The identity becomes the session's User-Name when the request is sent, in place of the station
  // address.
  strcpy(auth.pub.identity, "dave@example");
  EXPECT_EQ(radius_db_attach_auth(&nas.db, sta1, &auth, 42), e);
  // Attaching returns the entry with a reference for the client, and the caller stores it. The
  // second reference is the fixture's.
  auth.entry = e;
  EXPECT_EQ(e->refcount, 2u);
  EXPECT_EQ(e->txid, 42);

  msg eap(RADIUS_ACCESS_REQUEST);
  eap.attr(RADIUS_EAP_MESSAGE, {2, 1, 0, 5, 1}).attr(RADIUS_MESSAGE_AUTHENTICATOR, std::vector<u8>(16, 0));
  struct packet *request = packet_alloc(nas.packets, 1024);
  memcpy(request->data, eap.bytes.data(), eap.bytes.size());
  // The last argument is the number of bytes to cut. The message has 20 + 7 + 18 = 45 bytes, so
  // 979 go.
  packet_trim(request, 1024 - static_cast<u32>(eap.bytes.size()));
  ASSERT_EQ(radius_db_send_eap_request(e, request, 77), 0);
  // This gives back the test's own reference. The session still waits for the reply and does not
  // depend on the caller keeping the packet.
  packet_free(request);
  EXPECT_EQ(e->state, RADIUS_AUTHORIZING);
  // The hint given by the client and its transaction id go along with the request, unlike in the
  // request a session makes itself.
  EXPECT_EQ(nas.sent.back().hint, 77);
  EXPECT_TRUE(nas.sent.back().with_txid);
  EXPECT_EQ(text_of(find(last_attrs(), RADIUS_USER_NAME)), "dave@example");
  EXPECT_NE(multitable_lookup_key(nas.db.by_user, "dave@example"), nullptr);

  nas.deliver(e, msg(RADIUS_ACCESS_ACCEPT));
  EXPECT_EQ(e->state, RADIUS_IDLE);
  // The EAP exchange was decided by the RADIUS server, so accounting reports another origin than
  // for an authorization by address.
  EXPECT_EQ(radius_authz_authentic(&e->authz), RADIUS_AUTHENTIC_RADIUS);
  // Detaching gives back the id stored at the attach, drops the client's reference and restores
  // the station address as name and table key. The client is a local variable and is gone when
  // TearDown runs, so it has to be detached here.
  EXPECT_EQ(radius_db_detach_auth(e), 42);
  EXPECT_STREQ(e->authz.user_name, "02-00-00-00-00-01");
  EXPECT_EQ(multitable_lookup_key(nas.db.by_user, "dave@example"), nullptr);
  EXPECT_NE(multitable_lookup_key(nas.db.by_user, "02-00-00-00-00-01"), nullptr);
  EXPECT_EQ(e->refcount, 1u);
}

// Uses no fixture, because here no session may exist. Attaching looks the station up and does not
// create an entry for it.
TEST(session_lookup, AttachWithoutSessionFails) {
  fake_nas nas;
  struct radius_auth auth{};
  EXPECT_EQ(radius_db_attach_auth(&nas.db, sta1, &auth, 1), nullptr);
}

}  // namespace

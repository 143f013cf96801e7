// The low MAC driven by a test owner: the BSS's elements and AID pool,
// scapy-built requests through the receive chain and the answers the low
// MAC gives, the transmit chain's association with tshark's view of what it
// sends, and the request, liveness and inactivity timers on a scripted clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "log.h"

#include "tests/common/log_capture.h"
#include "tests/wlan/dissect.h"
#include "tests/wlan/lmac_owner.h"
#include "wlan/mgmt.h"

using namespace lmac_test;

namespace {

std::map<std::string, std::vector<u8>> &requests() {
  static std::map<std::string, std::vector<u8>> r = scapy_frames("requests");
  return r;
}

class Lmac : public ::testing::Test {
 protected:
  owner o;
  void SetUp() override {
    if (!have_scapy())
      GTEST_FAIL() << "scapy is not available to /usr/bin/python3";
    if (getenv("LMAC_LOG")) {
      log_output = log_stderr;
      log_config.level = 4;
      log_config.modules = LOG_MODULES_ALL;
    }
    ASSERT_EQ(o.init(owner::record()), 0);
  }
  void TearDown() override {
    if (o.pool)
      o.fini();
  }
  const std::vector<u8> &req(const std::string &name) {
    auto it = requests().find(name);
    EXPECT_NE(it, requests().end()) << name;
    static const std::vector<u8> none(24, 0);
    return it == requests().end() ? none : it->second;
  }
  // The high-level side's Authentication and Association answers.
  int answer_auth(u16 transaction, u16 status) {
    struct packet *p = packet_alloc(o.pool, 0);
    dot11_make_auth(p, BSSID, STA, false, 0, transaction, status, nullptr, 0);
    return o.tx(p);
  }
  int answer_assoc(unsigned subtype, u16 status) {
    struct packet *p = packet_alloc(o.pool, 0);
    const u8 ssid[] = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
    const u8 *ies[] = {ssid};
    dot11_make_assoc_resp(p, BSSID, STA, subtype, 0, status, ies, 1);
    return o.tx(p);
  }
  void associate() {
    ASSERT_EQ(o.rx(req("auth_open")), 0);
    ASSERT_EQ(answer_auth(2, 0), 0);
    ASSERT_EQ(o.rx(req("assoc")), 0);
    ASSERT_EQ(answer_assoc(1, 0), 0);
    ASSERT_TRUE(o.associated_now());
    o.clear();
  }
  void expect_consistent() {
    EXPECT_EQ(dot11_aid_count(o.bss.aid_pool), o.bss.mib.associated.get());
    EXPECT_EQ(o.associated_now() ? 1u : 0u, o.bss.mib.associated.get());
  }
};

TEST_F(Lmac, ExtraElementsOwnedDroppedForeignSortedPrivacyFromRsn) {
  o.fini();
  const std::vector<u8> extra = {
      221, 7, 0x00, 0x50, 0xf2, 0x02, 0x01, 0x01, 0x00,  // WMM Parameter: owned
      5, 4, 0, 1, 0, 0,                                  // TIM: owned
      54, 3, 0x12, 0x34, 0x01,                           // Mobility Domain
      48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0,
      0, 6, 'p', 'v', 't', 'e', 's', 't',
      221, 4, 0x00, 0x11, 0x22, 0x01,                    // another vendor element
      7};                                                // stray byte
  ASSERT_EQ(o.init(owner::record(), extra), 0);
  struct packet *t = dot11_lmac_get_template(&o.bss);
  ASSERT_NE(t, nullptr);
  std::vector<u8> ids;
  for (size_t at = DOT11_BEACON_FIXED; at + 2 <= t->length; at += 2u + t->data[at + 1])
    ids.push_back(t->data[at]);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "elements out of order";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 54), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 48), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 221), 2);  // ours WMM and the foreign one
  EXPECT_EQ(o.bss.ies[DOT11_SLOT_OTHER][0], 221);         // the last unmapped one
  EXPECT_TRUE(le16_at(bytes_of(t), 34) & 0x0010);
  EXPECT_TRUE(o.bss.mib.bss_flags & DOT11_BSS_PRIVACY);
  EXPECT_EQ(o.bss.mib.group_cipher.get(), 0x04AC0F00u);
  // Without RSN only the Privacy capability bit goes.
  ASSERT_EQ(dot11_lmac_config_bss(&o.bss, extra.data() + 42, 8), 0);
  EXPECT_FALSE(le16_at(bytes_of(t), 34) & 0x0010);
  EXPECT_TRUE(o.bss.mib.bss_flags & DOT11_BSS_PRIVACY);
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  {
    std::string pcap = testing::TempDir() + "lmac_template.pcap";
    ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, {bytes_of(t)}));
    auto packets = dissect::tshark(pcap);
    ASSERT_EQ(packets.size(), 1u);
    for (const auto &c : packets[0].complaints())
      ADD_FAILURE() << c;
  }
}

TEST_F(Lmac, AidPoolAndRetune) {
  u32 pool[DOT11_AID_WORDS];
  dot11_aid_pool_init(pool);
  for (int a = 1; a <= 3; a++)
    dot11_aid_set(pool, a);
  dot11_aid_clear(pool, 2);
  EXPECT_EQ(dot11_aid_alloc(pool), 2);
  dot11_aid_set(pool, 0);
  dot11_aid_set(pool, 2008);
  EXPECT_EQ(dot11_aid_count(pool), 2u);
  for (int a = 1; a <= 2007; a++)
    dot11_aid_set(pool, a);
  EXPECT_EQ(dot11_aid_alloc(pool), -1);
  // Re-initialising from a record keeps the live associated count.
  associate();
  struct dot11_lmac_mib m = owner::record();
  m.associated.set(0);
  const u8 ssid[] = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
  ASSERT_EQ(dot11_lmac_reinit_bss(&o.bss, &m, ssid, sizeof ssid), 0);
  expect_consistent();
  // Tune-LSTA with a 33-octet SSID changes nothing.
  struct dot11_lsta_mib s = o.sta.mib;
  s.ssid_len = 33;
  EXPECT_EQ(dot11_lmac_set_ssid(&o.sta, &s), -1);
  EXPECT_EQ(o.sta.ssid_ie[1], 0);
}

// Requests and the low MAC's own answers: what went to the radio and
// whether the request went up.
TEST_F(Lmac, RequestsGetTheirAnswers) {
  struct {
    const char *request;
    bool authenticate;     // Open System authentication done first
    u8 bss_flags;          // HT only / VHT only
    bool ht, vht;          // BSS features
    int result;            // of the receive entry
    int answer_subtype;    // -1: nothing sent
    int status;            // of the answer
  } cases[] = {
      {"auth_open", false, 0, false, false, 0, -1, 0},
      {"auth_open_t2", false, 0, false, false, -1, 11, 14},
      {"assoc", true, 0, false, false, 0, -1, 0},
      {"assoc_norates", true, 0, false, false, -1, 1, 18},
      {"assoc_11b", true, 0, false, false, -1, 1, 18},  // lacks basic rates 5.5 and 11
      {"assoc", true, DOT11_BSS_HT_ONLY, true, false, -1, 1, 27},
      {"assoc_ht", true, DOT11_BSS_HT_ONLY, true, false, 0, -1, 0},
      {"assoc_ht", true, DOT11_BSS_VHT_ONLY, true, true, -1, 1, 104},
      {"assoc_vht", true, DOT11_BSS_VHT_ONLY, true, true, 0, -1, 0},
      {"reassoc", true, 0, false, false, 0, -1, 0},
      {"probe_wildcard", false, 0, false, false, -1, 5, -1},
      {"probe_ours", false, 0, false, false, -1, 5, -1},
      {"probe_other", false, 0, false, false, -1, -1, 0},
      {"probe_nossid", false, 0, false, false, -1, -1, 0},
      {"action_ba", false, 0, false, false, 0, -1, 0},
      {"action_spectrum", false, 0, false, false, -1, -1, 0},
      {"action_noack_short", false, 0, false, false, -1, -1, 0},
  };
  std::vector<std::vector<u8>> answers;
  std::vector<int> statuses;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    o.fini();
    struct dot11_lmac_mib m = owner::record();
    m.bss_flags = c.bss_flags;
    lmac_set(&m, LMAC_HT, c.ht);
    lmac_set(&m, LMAC_VHT, c.vht);
    ASSERT_EQ(o.init(m), 0);
    if (c.authenticate) {
      ASSERT_EQ(o.rx(req("auth_open")), 0);
      ASSERT_EQ(answer_auth(2, 0), 0);
    }
    o.clear();
    u32 short_actions = o.bss.drops.short_action;
    EXPECT_EQ(o.rx(req(c.request)), c.result);
    if (c.answer_subtype < 0) {
      EXPECT_TRUE(o.sent.empty());
    } else {
      ASSERT_EQ(o.sent.size(), 1u);
      EXPECT_EQ(subtype_of(o.sent[0].bytes), c.answer_subtype);
      EXPECT_TRUE(o.sent[0].flags & DOT11_LMAC_GENERATED);
      if (c.status >= 0) {
        EXPECT_EQ(le16_at(o.sent[0].bytes, c.answer_subtype == 11 ? 28 : 26), c.status);
      }
      answers.push_back(o.sent[0].bytes);
      statuses.push_back(c.status);
    }
    if (std::string(c.request) == "action_noack_short") {
      EXPECT_EQ(o.bss.drops.short_action, short_actions + 1);
    }
  }
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  std::string pcap = testing::TempDir() + "lmac_answers.pcap";
  ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, answers));
  auto packets = dissect::tshark(pcap);
  ASSERT_EQ(packets.size(), answers.size());
  for (size_t i = 0; i < packets.size(); i++) {
    if (statuses[i] >= 0) {
      EXPECT_EQ(std::stol(packets[i].show("wlan.fixed.status_code"), nullptr, 0), statuses[i]);
    }
    // tshark reports a (Re)Association Response without any element as
    // malformed; a refusal is exactly its 30 bytes of header and fields.
    for (const auto &c : packets[i].complaints())
      if (!(answers[i].size() == 30 && subtype_of(answers[i]) == 1 && c.find("Exception occurred") != std::string::npos))
        ADD_FAILURE() << i << ": " << c;
  }
}

TEST_F(Lmac, HiddenSsidAnswersOnlyItsName) {
  struct dot11_lsta_mib s = o.sta.mib;
  memcpy(s.ssid, "hidden", 6);
  s.ssid_len = 6;
  s.flags.set(DOT11_LSTA_SSID_HIDDEN);
  ASSERT_EQ(dot11_lmac_set_ssid(&o.sta, &s), 0);
  o.rx(req("probe_wildcard"));
  EXPECT_TRUE(o.sent.empty());
  o.rx(req("probe_ours"));
  EXPECT_TRUE(o.sent.empty());
  o.rx(req("probe_hidden"));
  ASSERT_EQ(o.sent.size(), 1u);
  const auto &r = o.sent[0].bytes;
  EXPECT_EQ(r[36], 0);
  EXPECT_EQ(std::string(r.begin() + 38, r.begin() + 44), "hidden");
}

TEST_F(Lmac, ProbeBeforeConfigurationGoesUpAndRemoteResponseConfigures) {
  o.fini();
  ASSERT_EQ(o.init(owner::record(), {}), 0);
  EXPECT_EQ(dot11_lmac_get_template(&o.bss), nullptr);
  EXPECT_EQ(o.rx(req("probe_ours")), 0);
  struct packet *p = packet_alloc(o.pool, 0);
  const u8 ssid[] = {0, 6, 'p', 'v', 't', 'e', 's', 't'}, tim[] = {5, 4, 0, 1, 0, 0};
  const u8 *ies[] = {ssid, tim};
  dot11_make_probe_resp(p, BSSID, STA, 0, 0, ies, 2);
  EXPECT_EQ(o.tx(p), 0);
  EXPECT_EQ(o.refreshes, 1);
  EXPECT_NE(dot11_lmac_get_template(&o.bss), nullptr);
}

// A whole association, the Response as tshark reads it, and what follows.
TEST_F(Lmac, AssociationThroughBothChains) {
  ASSERT_EQ(o.rx(req("auth_open")), 0);
  ASSERT_EQ(answer_auth(2, 0), 0);
  EXPECT_TRUE(o.sta.state & DOT11_LMAC_AUTHENTICATED);
  // The same request again with the Retry bit and the same sequence: a duplicate.
  EXPECT_EQ(o.rx(req("auth_open_retry")), -1);
  // With a new sequence: the cached response goes out again at once, the
  // request goes up marked as a repetition.
  o.clear();
  EXPECT_EQ(o.rx(req("auth_open_seq2")), 0);
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(subtype_of(o.sent[0].bytes), 11);
  EXPECT_TRUE(o.forwarded.back().bytes[1] & 0x08);
  ASSERT_EQ(answer_auth(2, 0), 0);
  o.clear();
  ASSERT_EQ(o.rx(req("assoc_ht")), 0);
  ASSERT_EQ(answer_assoc(1, 0), 0);
  ASSERT_TRUE(o.associated_now());
  EXPECT_EQ(o.sta.mib.aid.get(), 1);
  expect_consistent();
  ASSERT_EQ(o.sent.size(), 1u);
  const auto &resp = o.sent[0].bytes;
  EXPECT_EQ(le16_at(resp, 28), 0xC001);
  std::vector<u8> ids;
  for (size_t at = 30; at + 2 <= resp.size(); at += 2u + resp[at + 1])
    ids.push_back(resp[at]);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), 1), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 90), ids.end());
  // Rates: the station's eight of the twelve.
  EXPECT_EQ(o.sta.mib.num_rates, 12);
  // The same Response again: swallowed, no second association.
  EXPECT_EQ(answer_assoc(1, 0), -1);
  EXPECT_EQ(o.associated_calls, 1);
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  {
    struct packet *d = packet_alloc(o.pool, 0);
    dot11_make_deauth(d, BSSID, STA, false, 3);
    struct packet *n = packet_alloc(o.pool, 0);
    dot11_make_nullfunc(n, BSSID, STA, false, 0);
    std::string pcap = testing::TempDir() + "lmac_assoc.pcap";
    ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, {resp, bytes_of(d), bytes_of(n)}));
    packet_free(d);
    packet_free(n);
    auto packets = dissect::tshark(pcap);
    ASSERT_EQ(packets.size(), 3u);
    for (const auto &p : packets)
      EXPECT_TRUE(p.complaints().empty()) << p.complaints()[0];
    EXPECT_EQ(std::stol(packets[0].show("wlan.fixed.aid"), nullptr, 0) & 0x3fff, 1);
  }
  // A new Association Request ends the association first.
  EXPECT_EQ(o.rx(req("assoc")), 0);
  EXPECT_EQ(o.gone_calls, 1);
  expect_consistent();
}

// The MCS intersection changes only a scratch copy: a retransmitted
// request still equals the cached one and gets the cached response.
TEST_F(Lmac, RetransmittedAssocRequestGetsCachedResponse) {
  o.fini();
  struct dot11_lmac_mib m = owner::record();
  lmac_set(&m, LMAC_HT, 1);
  ASSERT_EQ(o.init(m), 0);
  ASSERT_NE(o.bss.ies[DOT11_SLOT_HT_CAPS], nullptr);
  ASSERT_EQ(o.rx(req("auth_open")), 0);
  ASSERT_EQ(answer_auth(2, 0), 0);
  ASSERT_EQ(o.rx(req("assoc_ht")), 0);
  ASSERT_EQ(answer_assoc(1, 0), 0);
  ASSERT_TRUE(o.associated_now());
  EXPECT_EQ(dot11_frame_compare(o.sta.cached_assoc[0], o.sta.cached_assoc[0]), 0);
  std::vector<u8> again = req("assoc_ht");
  EXPECT_EQ(bytes_of(o.sta.cached_assoc[0]), again);
  again[1] |= 0x08;
  again[22] = 0x70;
  o.clear();
  EXPECT_EQ(o.rx(again), 0);
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(subtype_of(o.sent[0].bytes), 1);
  EXPECT_EQ(le16_at(o.sent[0].bytes, 28), 0xC001);
  EXPECT_TRUE(o.forwarded.back().bytes[1] & 0x08);
}

TEST_F(Lmac, NoFreeAidTellsStatus17AndReason5) {
  for (int a = 1; a <= 2007; a++)
    dot11_aid_set(o.bss.aid_pool, a);
  o.bss.mib.associated.set(0);
  ASSERT_EQ(o.rx(req("auth_open")), 0);
  ASSERT_EQ(answer_auth(2, 0), 0);
  ASSERT_EQ(o.rx(req("assoc")), 0);
  o.clear();
  ASSERT_EQ(answer_assoc(1, 0), 0);
  EXPECT_FALSE(o.associated_now());
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0].bytes.size(), 30u);
  EXPECT_EQ(le16_at(o.sent[0].bytes, 26), 17);
  ASSERT_EQ(o.forwarded.size(), 1u);
  EXPECT_EQ(subtype_of(o.forwarded[0].bytes), 10);
  EXPECT_EQ(le16_at(o.forwarded[0].bytes, 24), 5);
}

std::vector<u8> frame_to(u16 fc, const u8 *to, const u8 *from, std::vector<u8> body) {
  std::vector<u8> f = {static_cast<u8>(fc), static_cast<u8>(fc >> 8), 0, 0};
  f.insert(f.end(), to, to + 6);
  f.insert(f.end(), from, from + 6);
  f.insert(f.end(), BSSID, BSSID + 6);
  f.insert(f.end(), {0, 0});
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// What the transmit chain lets through from the high-level side, before
// and after the station associated, for the station and the group
// pseudo-station.
TEST_F(Lmac, TransmitChainFilters) {
  const u8 group[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, other[6] = {2, 0, 0x5e, 0, 0, 0x99};
  struct dot11_lmac_sta bcast;
  dot11_lmac_init_sta(&o.bss, &bcast, group);
  const std::vector<u8> llc = {0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0};
  struct {
    const char *what;
    bool to_group;
    std::vector<u8> frame;
    int before, after;
  } cases[] = {
      {"data", false, frame_to(0x0208, STA, BSSID, llc), -1, 0},
      {"null", false, frame_to(0x0248, STA, BSSID, {}), -1, -1},
      {"data wrong direction", false, frame_to(0x0108, STA, BSSID, llc), -1, -1},
      {"wrong BSSID", false, frame_to(0x0208, STA, other, llc), -1, -1},
      {"other station", false, frame_to(0x0208, other, BSSID, llc), -1, -1},
      {"block ack action", false, frame_to(0x00d0, STA, BSSID, {3, 0, 1}), -1, -1},
      {"short action", false, frame_to(0x00d0, STA, BSSID, {}), -1, -1},
      {"group data", true, frame_to(0x0208, group, BSSID, llc), -1, 0},
      {"group null", true, frame_to(0x0248, group, BSSID, {}), -1, -1},
      {"group deauth", true, frame_to(0x00c0, group, BSSID, {3, 0}), -1, -1},
  };
  for (int round = 0; round < 2; round++) {
    if (round == 1)
      associate();
    for (const auto &c : cases) {
      struct packet *p = packet_of(o.pool, c.frame);
      EXPECT_EQ(dot11_lmac_tx(c.to_group ? &bcast : &o.sta, p), round ? c.after : c.before) << c.what << " " << round;
      packet_free(p);
    }
  }
  EXPECT_EQ(bcast.mib.tx_group_frames.get(), 1u);
  EXPECT_EQ(o.bss.mib.tx_group_frames.get(), 1u);
  dot11_lmac_purge_sta(&bcast);
}

TEST_F(Lmac, DataFromUnassociatedStationIsAnsweredWithDeauth) {
  std::vector<u8> data = {0x08, 0x01, 0, 0};
  data.insert(data.end(), BSSID, BSSID + 6);
  data.insert(data.end(), STA, STA + 6);
  data.insert(data.end(), BSSID, BSSID + 6);
  data.insert(data.end(), {0, 0, 0xaa, 0xaa, 3, 0, 0, 0, 0x08, 0});
  EXPECT_EQ(o.rx(data), -1);
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(subtype_of(o.sent[0].bytes), 12);
  EXPECT_EQ(le16_at(o.sent[0].bytes, 24), 7);
  associate();
  EXPECT_EQ(o.rx(data), 0);
  std::vector<u8> null(data.begin(), data.begin() + 24);
  null[0] = 0x48;
  o.set_clock(o.now + 5000);
  EXPECT_EQ(o.rx(null), -1);
  EXPECT_EQ(o.sta.mib.last_rx.get(), o.now / 1000);
}

// Request timers on the scripted clock: retransmissions upward, the low
// MAC's own answer after the timeout and the give-up at 8 s.
TEST_F(Lmac, AuthenticationTimerRetransmitsAnswersAndGivesUp) {
  ASSERT_EQ(o.rx(req("auth_open")), 0);
  o.clear();
  o.advance(9000);
  std::vector<u32> ups;
  for (const auto &f : o.forwarded)
    if (subtype_of(f.bytes) == 11) {
      ups.push_back(f.at);
      EXPECT_TRUE(f.bytes[1] & 0x08);
    }
  const std::vector<u32> expected = {200, 400, 800, 1600, 2600, 3600, 4600, 5600, 6600, 7600};
  EXPECT_EQ(ups, expected);
  // Answered with success at 200 ms, deauthenticated at 8 s.
  ASSERT_GE(o.sent.size(), 2u);
  EXPECT_EQ(subtype_of(o.sent[0].bytes), 11);
  EXPECT_EQ(o.sent[0].at, 200u);
  EXPECT_EQ(le16_at(o.sent[0].bytes, 28), 0);
  EXPECT_EQ(subtype_of(o.sent.back().bytes), 12);
  EXPECT_EQ(le16_at(o.sent.back().bytes, 24), 1);
  EXPECT_GE(o.sent.back().at, 8000u);
  EXPECT_EQ(subtype_of(o.forwarded.back().bytes), 12);
  EXPECT_FALSE(o.sta.state & DOT11_LMAC_AUTHENTICATED);
}

TEST_F(Lmac, AbortedAttemptLowersTimeouts) {
  ASSERT_EQ(o.rx(req("auth_open")), 0);
  o.advance(100);
  ASSERT_EQ(o.rx(req("auth_open_seq2")), 0);
  EXPECT_EQ(o.sta.mib.auth_timeout.get(), 49);
  EXPECT_EQ(o.sta.mib.assoc_timeout.get(), 49);
}

TEST_F(Lmac, AssociationTimerAcceptsThenDisassociatesAt8s) {
  ASSERT_EQ(o.rx(req("auth_open")), 0);
  ASSERT_EQ(answer_auth(2, 0), 0);
  ASSERT_EQ(o.rx(req("assoc")), 0);
  o.clear();
  o.advance(300);
  EXPECT_TRUE(o.associated_now());
  expect_consistent();
  o.advance(9000);
  EXPECT_FALSE(o.associated_now());
  expect_consistent();
  ASSERT_FALSE(o.sent.empty());
  EXPECT_EQ(subtype_of(o.sent.back().bytes), 10);
  EXPECT_EQ(le16_at(o.sent.back().bytes, 24), 1);
}

// Deferred requests are never accepted, also when the owner rewrote the
// forwarded packet's control block and pushed a header onto it.
TEST_F(Lmac, DeferredRequestsAreRefusedNeverAccepted) {
  for (const char *name : {"auth_ft", "auth_sae", "assoc_rsn_akm8", "assoc_rsn_akm3"}) {
    SCOPED_TRACE(name);
    o.fini();
    ASSERT_EQ(o.init(owner::record()), 0);
    bool assoc = name[1] == 's';
    if (assoc) {
      ASSERT_EQ(o.rx(req("auth_open")), 0);
      ASSERT_EQ(answer_auth(2, 0), 0);
    }
    ASSERT_EQ(o.rx(req(name)), 0);
    EXPECT_TRUE(o.forwarded.back().flags & DOT11_LMAC_DEFERRED);
    o.clear();
    o.advance(9000);
    EXPECT_FALSE(o.associated_now());
    for (const auto &f : o.sent)
      EXPECT_NE(le16_at(f.bytes, assoc ? 26 : 28), 0) << "accepted";
    ASSERT_FALSE(o.sent.empty());
    EXPECT_EQ(le16_at(o.sent.back().bytes, assoc ? 26 : 28), 1);
    // Every retransmission is the request as it came.
    std::vector<u8> original = req(name);
    for (const auto &f : o.forwarded)
      if (subtype_of(f.bytes) == subtype_of(original)) {
        std::vector<u8> g = f.bytes;
        g[1] &= static_cast<u8>(~0x08);
        EXPECT_EQ(g, original);
      }
  }
}

TEST_F(Lmac, AcceptedAkmsAreNotDeferred) {
  for (const char *name : {"assoc_rsn_akm1", "assoc_rsn_akm2", "assoc_rsn_akm5", "assoc_rsn_akm6"}) {
    SCOPED_TRACE(name);
    o.fini();
    ASSERT_EQ(o.init(owner::record()), 0);
    ASSERT_EQ(o.rx(req("auth_open")), 0);
    ASSERT_EQ(answer_auth(2, 0), 0);
    ASSERT_EQ(o.rx(req(name)), 0);
    EXPECT_FALSE(o.forwarded.back().flags & DOT11_LMAC_DEFERRED);
    o.advance(300);
    EXPECT_TRUE(o.associated_now());
  }
}

TEST_F(Lmac, FtActionOfAssociatedStationIsDeferred) {
  associate();
  ASSERT_EQ(o.rx(req("action_ft")), 0);
  EXPECT_TRUE(o.forwarded.back().flags & DOT11_LMAC_DEFERRED);
  o.clear();
  o.advance(9000);
  for (const auto &f : o.sent)
    EXPECT_NE(subtype_of(f.bytes), 11);
}

TEST_F(Lmac, LivenessProbesThenDisassociation) {
  associate();
  o.advance(290 * 1000);
  EXPECT_TRUE(o.sent.empty());
  o.advance(1000);
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(type_of(o.sent[0].bytes), 2);
  EXPECT_EQ(o.sent[0].bytes[1] & 3, 2);  // FromDS
  // A frame from the station resets the count; one Null goes up for it.
  o.rx(req("probe_other"));
  o.clear();
  o.advance(1000);
  ASSERT_EQ(o.forwarded.size(), 1u);
  EXPECT_EQ(type_of(o.forwarded[0].bytes), 2);
  EXPECT_EQ(o.sta.liveness_count, 0);
  o.clear();
  o.advance(400 * 1000);
  EXPECT_FALSE(o.associated_now());
  size_t nulls = 0;
  for (const auto &f : o.sent)
    nulls += type_of(f.bytes) == 2;
  EXPECT_EQ(nulls, 8u);
  bool disassoc4 = false;
  for (const auto &f : o.sent)
    disassoc4 |= subtype_of(f.bytes) == 10 && type_of(f.bytes) == 0 && le16_at(f.bytes, 24) == 4;
  EXPECT_TRUE(disassoc4);
  expect_consistent();
}

TEST_F(Lmac, InactivityPingThenDisconnect) {
  associate();
  o.sta.mib.max_idle_period.set(0);
  dot11_lmac_start_liveness(&o.sta, 0);
  struct dot11_lsta_mib s = o.sta.mib;
  s.check_interval.set(60);
  ASSERT_EQ(dot11_lmac_set_ssid(&o.sta, &s), 0);
  o.advance(59 * 1000);
  EXPECT_TRUE(o.forwarded.empty());
  o.advance(1000);
  ASSERT_EQ(o.forwarded.size(), 1u);
  EXPECT_EQ(type_of(o.forwarded[0].bytes), 2);
  o.advance(119 * 1000);
  EXPECT_TRUE(o.associated_now());
  o.advance(1000);
  EXPECT_FALSE(o.associated_now());
  ASSERT_FALSE(o.sent.empty());
  EXPECT_EQ(le16_at(o.sent[0].bytes, 24), 8);
}

TEST_F(Lmac, BeaconFollowsPhyAndStatisticsAdd) {
  struct dot11_phy_mib phy;
  memset(&phy, 0, sizeof phy);
  phy.beacon_period.set(100);
  phy.channel = 11;
  phy.dtim_period = 3;
  phy.flags.set(DOT11_PHY_SHORT_SLOT);
  dot11_lmac_update_beacon(&o.bss, &phy);
  std::vector<u8> t = bytes_of(dot11_lmac_get_template(&o.bss));
  EXPECT_EQ(le16_at(t, 32), 100);
  EXPECT_TRUE(le16_at(t, 34) & 0x0400);
  ASSERT_NE(o.bss.ies[DOT11_SLOT_DS], nullptr);
  EXPECT_EQ(o.bss.ies[DOT11_SLOT_DS][2], 11);
  phy.flags.set(0);
  dot11_lmac_update_beacon(&o.bss, &phy);
  EXPECT_FALSE(le16_at(bytes_of(dot11_lmac_get_template(&o.bss)), 34) & 0x0400);

  struct dot11_stats d = {};
  d.rx_fragments = 5;
  d.tx_octets = 1000;
  d.last_rx = o.sta.mib.last_rx.get() + 10;
  d.last_tx = o.sta.mib.last_tx.get() - 10;
  d.signal = -40;
  u32 last_tx = o.sta.mib.last_tx.get();
  dot11_lmac_add_stats(&o.sta, &d);
  dot11_lmac_add_stats(&o.sta, &d);
  EXPECT_EQ(o.sta.mib.rx_frames.get(), 10u);
  EXPECT_EQ(o.bss.mib.tx_octets.get(), 2000u);
  EXPECT_EQ(o.sta.mib.last_rx.get(), d.last_rx);
  EXPECT_EQ(o.sta.mib.last_tx.get(), last_tx);
  EXPECT_EQ(o.sta.mib.signal, -40);
}

TEST_F(Lmac, DisassociationResetsTheRecordButKeepsCodesAndTimeouts) {
  associate();
  struct dot11_lsta_mib s = o.sta.mib;
  s.check_interval.set(60);
  ASSERT_EQ(dot11_lmac_set_ssid(&o.sta, &s), 0);
  o.sta.mib.auth_timeout.set(49);
  dot11_lmac_send_disassoc(&o.sta, 3);
  EXPECT_FALSE(o.associated_now());
  expect_consistent();
  const struct dot11_lsta_mib &m = o.sta.mib;
  EXPECT_EQ(m.aid.get(), 0);
  EXPECT_EQ(m.num_rates, 0);
  EXPECT_EQ(m.rx_frames.get(), 0u);
  EXPECT_EQ(m.flags.get(), 0u);
  EXPECT_EQ(m.check_interval.get(), 0);
  EXPECT_EQ(m.disassoc_reason.get(), 3);
  EXPECT_EQ(m.auth_timeout.get(), 49);
  EXPECT_EQ(m.max_idle_period.get(), 292);
  EXPECT_EQ(memcmp(m.sta, STA, 6), 0);
  EXPECT_EQ(o.gone_calls, 1);
}

TEST_F(Lmac, LongTimerValuesAreCapped) {
  associate();
  dot11_lmac_start_liveness(&o.sta, 0xffffffffu);
  EXPECT_EQ(o.sta.liveness_timer._expires - o.now, 4294967u * 1000);
}

// Misuses that no frame from the air can cause abort with the condition
// that guards them.
TEST_F(Lmac, GuardedMisusesAbort) {
  struct dot11_lmac_sta orphan;
  memset(&orphan, 0, sizeof orphan);
  // A Probe Response in two fragments whose last one is shorter than the
  // owned TIM that the walk cuts out.
  std::vector<u8> head = frame_to(0x0050, STA, BSSID, std::vector<u8>(12, 0));
  head.insert(head.end(), {5, 4, 0, 1, 0, 0});
  struct packet *split = packet_of(o.pool, head);
  struct packet *tail = packet_of(o.pool, {0});
  ASSERT_EQ(packet_append(split, tail), 0);
  struct {
    const char *what;
    std::function<void()> call;
    const char *assertion;
  } cases[] = {
      {"station without a BSS", [&] { dot11_lmac_purge_sta(&orphan); }, "Assertion `bss' failed"},
      {"cut past the last fragment", [&] { dot11_lmac_reduce_ies(split); },
       "Assertion `\\(size_t\\)\\(bytes\\) <= packet_tailsize\\(frame\\)' failed"},
  };
  for (const auto &c : cases)
    EXPECT_DEATH(c.call(), c.assertion) << c.what;
  packet_free(split);
}

}  // namespace

namespace {

// The request with a new sequence number, as a station repeating it sends it.
std::vector<u8> with_seq(std::vector<u8> f, u16 seq) {
  f[1] |= 0x08;
  f[22] = static_cast<u8>(seq << 4);
  f[23] = static_cast<u8>(seq >> 4);
  return f;
}

// The request again, times more, apart ms apart, under new sequence
// numbers from first on; every one goes up.
void repeat(owner &o, const std::vector<u8> &f, unsigned times, u32 apart, u16 first) {
  for (unsigned n = 0; n < times; n++) {
    o.advance(apart);
    ASSERT_EQ(o.rx(with_seq(f, static_cast<u16>(first + n))), 0);
  }
}

// A station that repeats its requests a millisecond or two apart lowers its
// response timeouts no further than the floor, so the high-level side still
// answers first; repeating the request it is associated by changes nothing.
TEST_F(Lmac, RepeatedRequestsLeaveTheManagerItsTime) {
  ASSERT_EQ(o.rx(req("auth_open")), 0);
  repeat(o, req("auth_open"), 5, 1, 100);
  EXPECT_EQ(o.sta.mib.auth_timeout.get(), 20);
  EXPECT_EQ(o.sta.mib.assoc_timeout.get(), 20);
  o.advance(10);
  EXPECT_FALSE(o.sta.state & DOT11_LMAC_AUTHENTICATED) << "answered before the manager";
  ASSERT_EQ(answer_auth(2, 0), 0);
  ASSERT_EQ(o.rx(req("assoc")), 0);
  for (u16 n = 0; n < 5; n++) {
    o.advance(2);
    ASSERT_EQ(o.rx(with_seq(req("assoc"), static_cast<u16>(200 + n))), 0);
  }
  o.advance(10);
  EXPECT_EQ(o.associated_calls, 0) << "associated before the manager answered";
  ASSERT_EQ(answer_assoc(1, 0), 0);
  ASSERT_TRUE(o.associated_now());
  for (u16 n = 0; n < 5; n++) {
    o.clear();
    o.advance(2);
    ASSERT_EQ(o.rx(with_seq(req("assoc"), static_cast<u16>(300 + n))), 0);
    ASSERT_EQ(o.sent.size(), 1u);  // the cached response again
    EXPECT_EQ(subtype_of(o.sent[0].bytes), 1);
  }
  o.advance(1000);
  EXPECT_TRUE(o.associated_now());
  EXPECT_EQ(o.associated_calls, 1);
  EXPECT_EQ(o.gone_calls, 0);
  expect_consistent();
}

// A refused (Re)Association Request leaves nothing that counts as an
// association: the station's data is answered with a Deauthentication with
// reason 7, now and a minute later.
TEST_F(Lmac, RefusedAssociationLetsNoDataUp) {
  struct {
    const char *name;
    std::function<void()> refuse;
  } cases[] = {
      {"manager refuses with status 43",
       [this] {
         ASSERT_EQ(o.rx(req("assoc")), 0);
         ASSERT_EQ(answer_assoc(1, 43), 0);
       }},
      {"low MAC refuses a later request",
       [this] {
         ASSERT_EQ(o.rx(req("assoc")), 0);
         EXPECT_EQ(o.rx(req("assoc_norates")), -1);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    o.fini();
    ASSERT_EQ(o.init(owner::record()), 0);
    ASSERT_EQ(o.rx(req("auth_open")), 0);
    ASSERT_EQ(answer_auth(2, 0), 0);
    c.refuse();
    EXPECT_FALSE(o.associated_now());
    EXPECT_EQ(o.associated_calls, 0);
    for (u32 wait : {0u, 60000u}) {
      o.advance(wait);
      o.clear();
      EXPECT_EQ(o.rx(req("data")), -1);
      ASSERT_EQ(o.sent.size(), 1u);
      EXPECT_EQ(subtype_of(o.sent[0].bytes), 12);
      EXPECT_EQ(le16_at(o.sent[0].bytes, 24), 7);
    }
  }
}

// A group transmitter address is refused before anything else, counted, and
// answered with nothing: a Deauthentication to the group pseudo-station
// would go to every station of the BSS.
TEST_F(Lmac, GroupTransmitterIsDroppedSilently) {
  const u8 group[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct dot11_lmac_sta bcast;
  dot11_lmac_init_sta(&o.bss, &bcast, group);
  unsigned n = 0;
  for (const char *name : {"data_group_ta", "auth_group_ta"}) {
    SCOPED_TRACE(name);
    for (struct dot11_lmac_sta *s : {&bcast, &o.sta}) {
      o.clear();
      struct packet *p = packet_of(o.pool, req(name));
      EXPECT_EQ(dot11_lmac_rx(s, p), -1);
      packet_free(p);
      EXPECT_TRUE(o.sent.empty());
      EXPECT_TRUE(o.forwarded.empty());
      EXPECT_EQ(o.bss.drops.group_transmitter, ++n);
    }
  }
  dot11_lmac_purge_sta(&bcast);
}

// A configuration that does not fit leaves the BSS with its previous
// template, and every element pointer inside it.
TEST_F(Lmac, FailedConfigurationKeepsTheTemplate) {
  std::vector<u8> before = bytes_of(dot11_lmac_get_template(&o.bss));
  std::vector<u8> extra;
  for (int i = 0; i < 12; i++) {
    extra.insert(extra.end(), {221, 255, 0x00, 0x11, 0x22, static_cast<u8>(i)});
    extra.resize(extra.size() + 252, 0x5a);
  }
  EXPECT_EQ(dot11_lmac_config_bss(&o.bss, extra.data(), extra.size()), -1);
  struct packet *t = dot11_lmac_get_template(&o.bss);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(bytes_of(t), before);
  for (unsigned slot = 0; slot < DOT11_IE_SLOTS; slot++) {
    const u8 *e = o.bss.ies[slot];
    if (!e)
      continue;
    SCOPED_TRACE(slot);
    EXPECT_GE(e, t->data + 36);
    EXPECT_LE(e + 2 + e[1], t->data + t->length);
  }
  ASSERT_NE(o.bss.ies[DOT11_SLOT_SSID], nullptr);
  EXPECT_EQ(std::vector<u8>(o.bss.ies[DOT11_SLOT_SSID], o.bss.ies[DOT11_SLOT_SSID] + 8),
            (std::vector<u8>{0, 6, 'p', 'v', 't', 'e', 's', 't'}));
  // The station can still associate against it.
  associate();
}

// The HE intersection at association takes each side's 80+80 MHz maps from
// that side's own offset: a station with 160 and 80+80 MHz maps against a
// BSS with 80+80 MHz only.
TEST_F(Lmac, HeMapsOfEachWidthFromTheirOwnOffset) {
  // The BSS's HE Capabilities: 40/80 and 80+80 MHz, MCS 0-11 on one stream.
  static const u8 ours[28] = {255, 26, 35, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0xfa, 0xff, 0xfa, 0xff, 0xfa, 0xff, 0xfa, 0xff};
  struct {
    const char *request;
    bool he;
  } cases[] = {
      {"assoc_he_8080", true},  // only the 80+80 maps meet
      {"assoc_he_160", false},  // only the 160 maps offer anything, and the BSS has none
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    o.fini();
    ASSERT_EQ(o.init(owner::record()), 0);
    lmac_set(&o.bss.mib, LMAC_HE, 1);
    o.bss.ies[DOT11_SLOT_HE_CAPS] = ours;
    ASSERT_EQ(o.rx(req("auth_open")), 0);
    ASSERT_EQ(answer_auth(2, 0), 0);
    ASSERT_EQ(o.rx(req(c.request)), 0);
    ASSERT_EQ(answer_assoc(1, 0), 0);
    ASSERT_TRUE(o.associated_now());
    EXPECT_EQ(lsta_get(&o.sta.mib, LSTA_HE) != 0, c.he);
    o.bss.ies[DOT11_SLOT_HE_CAPS] = nullptr;
  }
}

// While its request is pending, a station is not associated: its data does
// not go up, and it is not told to go away either.
TEST_F(Lmac, DataOfAPendingStationStaysDown) {
  ASSERT_EQ(o.rx(req("auth_open")), 0);
  ASSERT_EQ(answer_auth(2, 0), 0);
  ASSERT_EQ(o.rx(req("assoc")), 0);
  o.clear();
  EXPECT_EQ(o.rx(req("data")), -1);
  EXPECT_TRUE(o.sent.empty());
  EXPECT_TRUE(o.forwarded.empty());
  ASSERT_EQ(answer_assoc(1, 0), 0);
  EXPECT_EQ(o.rx(req("data")), 0);
}

}  // namespace

namespace {

// Whatever ends an association takes its cached request and response with
// it: a retransmission of the request is not answered with the success of
// an association that no longer exists, it goes up as a new request, and
// the station's data meanwhile is answered with a Deauthentication with
// reason 7. After a Deauthentication the cached Authentication goes too.
TEST_F(Lmac, EndedAssociationLeavesNoCachedSuccess) {
  auto manager_sends = [this](bool deauth, u16 reason) {
    struct packet *p = packet_alloc(o.pool, 0);
    if (deauth)
      dot11_make_deauth(p, BSSID, STA, false, reason);
    else
      dot11_make_disassoc(p, BSSID, STA, false, reason);
    return o.tx(p);
  };
  struct {
    const char *name;
    bool associated;      // the association completes before it ends
    std::function<void()> end;
    bool deauthenticated;
  } cases[] = {
      {"manager disassociates", true, [&] { ASSERT_EQ(manager_sends(false, 8), 0); }, false},
      {"manager deauthenticates", true, [&] { ASSERT_EQ(manager_sends(true, 3), 0); }, true},
      {"manager disassociates a pending station", false, [&] { ASSERT_EQ(manager_sends(false, 8), 0); }, false},
      {"manager deauthenticates a pending station", false, [&] { ASSERT_EQ(manager_sends(true, 3), 0); }, true},
      {"station disassociates", true, [&] { ASSERT_EQ(o.rx(req("disassoc")), 0); }, false},
      {"station deauthenticates", true, [&] { ASSERT_EQ(o.rx(req("deauth")), 0); }, true},
      {"station authenticates anew", true,
       [&] {
         ASSERT_EQ(o.rx(with_seq(req("auth_open"), 500)), 0);
         ASSERT_EQ(answer_auth(2, 0), 0);
       },
       false},
  };
  // A fresh BSS whose station authenticates, asks to associate (and is
  // associated, if the case says so) and then sees the case's end.
  auto run_to_end = [&](const auto &c) {
    o.fini();
    ASSERT_EQ(o.init(owner::record()), 0);
    ASSERT_EQ(o.rx(req("auth_open")), 0);
    ASSERT_EQ(answer_auth(2, 0), 0);
    ASSERT_EQ(o.rx(req("assoc")), 0);
    if (c.associated) {
      ASSERT_EQ(answer_assoc(1, 0), 0);
      ASSERT_TRUE(o.associated_now());
    }
    c.end();
    ASSERT_FALSE(o.associated_now());
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_to_end(c);
    if (HasFatalFailure())
      return;
    expect_consistent();
    o.advance(100);
    // The station still sends its request again, within the cache's life.
    o.clear();
    EXPECT_EQ(o.rx(with_seq(req("assoc"), 600)), 0);
    for (const auto &f : o.sent)
      EXPECT_FALSE(subtype_of(f.bytes) == 1 && le16_at(f.bytes, 26) == 0) << "cached success sent again";
    ASSERT_FALSE(o.forwarded.empty());
    EXPECT_EQ(subtype_of(o.forwarded.back().bytes), 0);
    EXPECT_FALSE(o.forwarded.back().bytes[1] & 0x08) << "went up as a repetition";
    if (c.deauthenticated) {
      // Nor does a repeated Authentication get the cached success.
      o.clear();
      EXPECT_EQ(o.rx(with_seq(req("auth_open"), 601)), 0);
      EXPECT_TRUE(o.sent.empty());
      EXPECT_FALSE(o.forwarded.back().bytes[1] & 0x08) << "went up as a repetition";
    }
  }
  // Between the end and any new request, the station's data is refused
  // with reason 7.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_to_end(c);
    if (HasFatalFailure())
      return;
    o.clear();
    EXPECT_EQ(o.rx(req("data")), -1);
    EXPECT_TRUE(o.forwarded.empty());
    ASSERT_EQ(o.sent.size(), 1u);
    EXPECT_EQ(subtype_of(o.sent[0].bytes), 12);
    EXPECT_EQ(le16_at(o.sent[0].bytes, 24), 7);
  }
}

}  // namespace

namespace {

// A success that the low MAC sent itself (generated), of an Authentication
// or a (Re)Association Response.
int own_successes(const owner &o) {
  int n = 0;
  for (const auto &f : o.sent)
    if ((f.flags & DOT11_LMAC_GENERATED) &&
        ((subtype_of(f.bytes) == 11 && le16_at(f.bytes, 28) == 0) ||
         ((subtype_of(f.bytes) == 1 || subtype_of(f.bytes) == 3) && le16_at(f.bytes, 26) == 0)))
      n++;
  return n;
}

// Where a manager decides every request (a BSS that announces privacy, or
// an open BSS whose owner reports a manager attached), a station that
// repeats its Authentication a millisecond apart brings both timeouts to
// their floor, and still no success goes out that the manager did not
// give, whether it answers after 25, 100 or 500 ms or never.
TEST_F(Lmac, DecidingManagerIsWaitedForHoweverLate) {
  const std::vector<u8> rsn = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0,
                               0, 6, 'p', 'v', 't', 'e', 's', 't'};
  const std::vector<u8> open = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
  struct {
    const char *name;
    const std::vector<u8> &elements;
    bool manager;
    const char *assoc;
  } bsss[] = {
      {"RSN BSS", rsn, false, "assoc_rsn_akm2"},
      {"open BSS with a manager attached", open, true, "assoc"},
  };
  for (const auto &b : bsss) {
    SCOPED_TRACE(b.name);
    for (u32 late : {25u, 100u, 500u, 0u}) {
      SCOPED_TRACE(late ? std::to_string(late) + " ms" : std::string("never"));
      o.fini();
      ASSERT_EQ(o.init(owner::record(), b.elements), 0);
      o.clear();
      o.manager = b.manager;
      o.associated_calls = 0;
      ASSERT_EQ((o.bss.capability & 0x0010) != 0, !b.manager);
      ASSERT_EQ(o.rx(req("auth_open")), 0);
      repeat(o, req("auth_open"), 4, 1, 100);
      EXPECT_TRUE(o.forwarded.back().flags & DOT11_LMAC_DEFERRED);
      ASSERT_EQ(o.sta.mib.auth_timeout.get(), 20);
      ASSERT_EQ(o.sta.mib.assoc_timeout.get(), 20);
      if (!late) {
        o.advance(9000);
        EXPECT_EQ(own_successes(o), 0);
        EXPECT_FALSE(o.sta.state & DOT11_LMAC_AUTHENTICATED);
        continue;
      }
      o.advance(late);
      EXPECT_EQ(own_successes(o), 0) << "Authentication answered before the manager";
      EXPECT_FALSE(o.sta.state & DOT11_LMAC_AUTHENTICATED);
      ASSERT_EQ(answer_auth(2, 0), 0);
      ASSERT_EQ(o.rx(req(b.assoc)), 0);
      EXPECT_TRUE(o.forwarded.back().flags & DOT11_LMAC_DEFERRED);
      o.advance(late);
      EXPECT_EQ(own_successes(o), 0) << "Association accepted before the manager";
      EXPECT_EQ(o.associated_calls, 0);
      ASSERT_EQ(answer_assoc(1, 0), 0);
      EXPECT_TRUE(o.associated_now());
      EXPECT_EQ(o.associated_calls, 1);
      // A silent manager for a later request of the associated station.
      o.clear();
      o.advance(1000);
      EXPECT_EQ(own_successes(o), 0);
    }
    // Never: the association request of an authenticated station is
    // refused after 8 s, never accepted.
    o.fini();
    ASSERT_EQ(o.init(owner::record(), b.elements), 0);
    o.clear();
    o.manager = b.manager;
    o.associated_calls = 0;
    ASSERT_EQ(o.rx(req("auth_open")), 0);
    ASSERT_EQ(answer_auth(2, 0), 0);
    ASSERT_EQ(o.rx(req(b.assoc)), 0);
    EXPECT_TRUE(o.forwarded.back().flags & DOT11_LMAC_DEFERRED);
    o.advance(9000);
    EXPECT_EQ(own_successes(o), 0);
    EXPECT_EQ(o.associated_calls, 0);
  }
}

// In an open BSS the low MAC answers for a silent high-level side only while
// no manager is attached: with none it accepts at its timeout as before; a
// manager attached after the request came gets the retransmissions and
// decides it; once the manager has gone, the low MAC answers again, also
// for a request that came while it was there.
TEST_F(Lmac, OpenBssAnswersOnItsOwnOnlyWithoutAManager) {
  struct {
    const char *name;
    bool before, after;   // a manager is attached when the request comes, and from 5 ms on
    bool own;             // the low MAC accepts on its own
  } cases[] = {
      {"no manager", false, false, true},
      {"manager attached after the request", false, true, false},
      {"manager gone after the request", true, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    o.fini();
    ASSERT_EQ(o.init(owner::record()), 0);
    o.clear();
    o.associated_calls = 0;
    o.manager = c.before;
    ASSERT_EQ(o.rx(req("auth_open")), 0);
    EXPECT_EQ((o.forwarded.back().flags & DOT11_LMAC_DEFERRED) != 0, c.before);
    o.advance(5);
    o.manager = c.after;
    o.advance(300);
    EXPECT_EQ(o.sta.state & DOT11_LMAC_AUTHENTICATED ? 1 : 0, c.own ? 1 : 0);
    EXPECT_EQ(own_successes(o), c.own ? 1 : 0);
    if (!c.own) {
      // Retransmitted up with Retry set, for the manager to answer.
      ASSERT_GE(o.forwarded.size(), 2u);
      EXPECT_EQ(subtype_of(o.forwarded.back().bytes), 11);
      EXPECT_TRUE(o.forwarded.back().bytes[1] & 0x08);
      ASSERT_EQ(answer_auth(2, 0), 0);
    }
    ASSERT_TRUE(o.sta.state & DOT11_LMAC_AUTHENTICATED);
    o.clear();
    ASSERT_EQ(o.rx(req("assoc")), 0);
    o.advance(300);
    EXPECT_EQ(o.associated_now(), !c.after);
    EXPECT_EQ(own_successes(o), c.after ? 0 : 1);
    if (c.after) {
      EXPECT_EQ(o.associated_calls, 0);
      ASSERT_EQ(answer_assoc(1, 0), 0);
    }
    EXPECT_TRUE(o.associated_now());
    EXPECT_EQ(o.associated_calls, 1);
    expect_consistent();
  }
  o.manager = false;
}

// A pending (Re)Association Request that a new Authentication abandons is
// forgotten: a minute later the station's data is answered with a
// Deauthentication with reason 7, and a success the manager still sends
// for the abandoned request associates nothing.
TEST_F(Lmac, AbandonedRequestIsForgotten) {
  struct {
    const char *name;
    std::vector<u8> auth;
    bool answered;   // the manager answers the new Authentication
  } cases[] = {
      {"new Authentication answered", with_seq(req("auth_open"), 700), true},
      {"new Authentication unanswered", with_seq(req("auth_open"), 701), false},
      {"Authentication with a bad transaction", req("auth_open_t2"), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    o.fini();
    ASSERT_EQ(o.init(owner::record()), 0);
    o.associated_calls = 0;
    ASSERT_EQ(o.rx(req("auth_open")), 0);
    ASSERT_EQ(answer_auth(2, 0), 0);
    ASSERT_EQ(o.rx(req("assoc")), 0);
    o.rx(c.auth);
    if (c.answered) {
      ASSERT_EQ(answer_auth(2, 0), 0);
    }
    EXPECT_EQ(o.sta.cached_assoc[0], nullptr);
    EXPECT_FALSE(timer_ispending(&o.sta.assoc_timer));
    o.advance(60000);
    o.clear();
    EXPECT_EQ(o.rx(req("data")), -1);
    ASSERT_EQ(o.sent.size(), 1u);
    EXPECT_EQ(subtype_of(o.sent[0].bytes), 12);
    EXPECT_EQ(le16_at(o.sent[0].bytes, 24), 7);
    EXPECT_EQ(answer_assoc(1, 0), -1);
    EXPECT_FALSE(o.associated_now());
    EXPECT_EQ(o.associated_calls, 0);
    expect_consistent();
  }
}

}  // namespace

namespace {

// Lines logged that contain part.
size_t lines_with(const std::string &part) {
  size_t n = 0;
  for (const auto &l : logged)
    n += l.find(part) != std::string::npos;
  return n;
}

}  // namespace

// Anyone in range with a provisioned address can send Authentication
// frames of a wrong transaction as fast as it likes: every one is still
// answered with status 14, but their lines are a burst and then one a
// second, which says how many it left out.
TEST_F(Lmac, BadAuthTransactionLinesAreLimited) {
  log_output_fn saved_output = log_output;
  struct log_config saved_config = log_config;
  log_output = log_capture;
  log_config.level = 0;  // lines printed at every debug level only
  log_config.modules = LOG_MODULES_ALL;
  logged.clear();
  o.clear();
  constexpr unsigned FLOOD = 1000;
  for (unsigned i = 0; i < FLOOD; i++)
    o.rx(req("auth_open_t2"));
  size_t answered = 0;
  for (const auto &s : o.sent)
    answered += subtype_of(s.bytes) == 11 && le16_at(s.bytes, 28) == 14;
  EXPECT_EQ(answered, FLOOD) << "every frame is still answered";
  size_t burst = lines_with("Bad Auth transaction");
  EXPECT_GE(burst, 1u);
  EXPECT_LE(burst, 10u) << "a line for each frame";
  o.advance(1100);
  o.rx(req("auth_open_t2"));
  EXPECT_EQ(lines_with("Bad Auth transaction"), burst + 1);
  EXPECT_EQ(lines_with("more suppressed"), 1u);
  log_output = saved_output;
  log_config = saved_config;
}

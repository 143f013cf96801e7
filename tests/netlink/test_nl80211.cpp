// The nl80211 library against a simulated nl80211 kernel on the peer seam,
// its reply parsers on hand-built replies, its names against the kernel's
// own header, and its sysfs lookups on a fake tree.
#include "netlink/nl80211.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "log.h"
#include "nl80211_peer.h"
#include "tests/common/log_capture.h"
#include "tests/common/tshark.h"

using namespace nlpeer;

namespace {

// Every test starts with an empty capture of the log, so was_logged can only find lines of that
// test or of its part after the last clear.
class Nl80211 : public ::testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    log_open(nullptr, 7, LOG_MODULES_ALL, 0, log_capture);
  }
  void TearDown() override {
    log_close();
    // The sysfs root is a setting of the whole process. Without this reset, a later test would
    // look for its files in a fake tree that has already been removed.
    nl80211_set_sysfs_root(nullptr);
  }
};

// ---------------------------------------------------------------------------
// Requests against the simulated kernel

struct Open {
  // Bundles a simulated kernel with a handle opened on it. nl is null if the open failed, which
  // the tests that care about it check first.
  Peer peer;
  struct genl *nl = nullptr;
  explicit Open(u32 features = nl80211::PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP, const std::string &pcap = {}) {
    // Has to come before peer.open(), because the library asks for the protocol features while it
    // opens the handle. Recording starts before the open as well, so the capture contains the
    // opening exchange.
    peer.features = features;
    if (!pcap.empty())
      peer.record(pcap);
    nl = peer.open();
  }
};

// A missing attribute gives the two marker bytes DE AD instead of an empty result, so a test can
// tell an absent attribute from one that was sent without a payload.
Bytes payload(const Request &rq, u16 id) {
  const Attr *a = rq.find(id);
  return a ? a->payload : Bytes{0xde, 0xad};
}

TEST_F(Nl80211, OpenReadsTheProtocolFeatures) {
  Open o;
  ASSERT_NE(o.nl, nullptr) << strerror(errno);
  u32 features;
  // The library keeps the feature word at the start of the handle's user area.
  memcpy(&features, genl_userdata(o.nl), 4);
  EXPECT_EQ(features, nl80211::PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP);
  Request rq = o.peer.last(nl80211::CMD_GET_PROTOCOL_FEATURES);
  EXPECT_TRUE(rq.attrs.empty());
  EXPECT_EQ(nl80211_join_group(o.nl, "mlme"), 0);
  EXPECT_EQ(nl80211_join_group(o.nl, "nosuch"), -1);
  EXPECT_GE(nl80211_getfd(o.nl), 0);
}

TEST_F(Nl80211, WiphySplitOrWholeGivesTheSameRecord) {
  Open split;
  // With no features the peer does not offer the split dump, so this handle has to ask for the
  // wiphy in a single reply.
  Open whole(0);
  auto a = std::make_unique<nl80211_wiphy>();
  auto b = std::make_unique<nl80211_wiphy>();
  memset(a.get(), 0x5a, sizeof *a);  // the request zeroes the record
  ASSERT_EQ(nl80211_get_wiphy(split.nl, 5, a.get()), 0) << nl80211_strerror(split.nl);
  ASSERT_EQ(nl80211_get_wiphy(whole.nl, 5, b.get()), 0) << nl80211_strerror(whole.nl);
  // memcmp also compares padding and unused array entries. It can only succeed if the request
  // cleared the whole record, since one of the two was filled with 0x5a before and the other with
  // zeros.
  EXPECT_EQ(memcmp(a.get(), b.get(), sizeof *a), 0);

  Request rs = split.peer.last(nl80211::CMD_GET_WIPHY);
  EXPECT_TRUE(rs.flags & NLM_F_DUMP);
  // The split dump asks with one attribute more and the dump flag. The plain request below has
  // neither.
  EXPECT_EQ(rs.ids(), (std::vector<u16>{nl80211::ATTR_IFINDEX, nl80211::ATTR_SPLIT_WIPHY_DUMP}));
  Request rw = whole.peer.last(nl80211::CMD_GET_WIPHY);
  EXPECT_FALSE(rw.flags & NLM_F_DUMP);
  EXPECT_EQ(rw.ids(), (std::vector<u16>{nl80211::ATTR_IFINDEX}));
  EXPECT_EQ(rw.u32_of(nl80211::ATTR_IFINDEX), 5u);

  const nl80211_wiphy &w = *a;
  EXPECT_STREQ(w.name, "phy0");
  EXPECT_EQ(w.num_bands, 2);
  EXPECT_EQ(w.retry_short, 7);
  EXPECT_EQ(w.retry_long, 4);
  EXPECT_EQ(w.rts_threshold, 0xffffffffu);
  EXPECT_EQ(w.max_ap_assoc_sta, 128u);
  EXPECT_EQ(w.avail_tx_ant, 3u);
  EXPECT_EQ(w.flags, NL80211_WIPHY_AP_UAPSD | NL80211_WIPHY_SK_TX_STATUS | NL80211_WIPHY_PER_IF_TXPOWER |
                         NL80211_WIPHY_STATIC_SMPS | NL80211_WIPHY_AP_CHWIDTH_CHANGE);
  const nl80211_band &b24 = w.bands[0];
  EXPECT_EQ(b24.num_channels, 13);
  // Channels of the 2.4 GHz band lie 5 MHz apart, so index 12 is 2412 + 12 * 5 = 2472 MHz.
  EXPECT_EQ(b24.channels[12].freq, 2472u);
  EXPECT_EQ(b24.channels[12].flags, NL80211_CHAN_NO_IR);
  EXPECT_EQ(b24.channels[0].max_power, 2000u);
  EXPECT_EQ(b24.num_bitrates, 12);
  // Bitrates are in units of 100 kbit/s, so 540 is 54 Mbit/s.
  EXPECT_EQ(b24.bitrates[11].rate, 540u);
  EXPECT_EQ(b24.bitrates[1].flags, NL80211_BITRATE_SHORT_PREAMBLE);
  EXPECT_EQ(b24.bitrates[0].flags, 0);
  EXPECT_EQ(b24.flags, NL80211_BAND_HT);
  EXPECT_EQ(b24.ht_capa, 0x19ef);
  EXPECT_EQ(b24.ampdu_factor, 3);
  EXPECT_EQ(b24.ampdu_density, 6);
  const nl80211_band &b5 = w.bands[1];
  EXPECT_EQ(b5.flags, NL80211_BAND_HT | NL80211_BAND_VHT | NL80211_BAND_HE);
  EXPECT_EQ(b5.vht_capa, 0x338001b2u);
  // The radar mark and the DFS state are separate flags in the same word: the channel needs radar
  // detection, and its state is still "usable", not yet "available".
  EXPECT_EQ(b5.channels[2].flags, NL80211_CHAN_RADAR | NL80211_CHAN_DFS_USABLE);
  // In milliseconds, so one minute of listening before the channel may be used.
  EXPECT_EQ(b5.channels[2].dfs_cac_time, 60000u);
  // The HE data of the AP entry, not of the station entry after it.
  EXPECT_EQ(Bytes(b5.he_mac_capa, b5.he_mac_capa + 6), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(b5.he_phy_capa[10], 0x22);
}

TEST_F(Nl80211, InterfacesOneOrAListFilteredByWiphy) {
  Open o;
  nl80211_iface one;
  ASSERT_EQ(nl80211_get_interface(o.nl, 9, &one), 0);
  EXPECT_EQ(one.ifindex, 9u);
  EXPECT_EQ(one.wiphy, 1u);
  EXPECT_EQ(one.freq, 5180u);
  EXPECT_EQ(one.txpower, 2000u);
  // No interface has index 77 in the simulated kernel, and its ENODEV comes through to the caller.
  EXPECT_EQ(nl80211_get_interface(o.nl, 77, &one), -1);
  EXPECT_EQ(errno, ENODEV);

  // Two of the three interfaces belong to wiphy 0; room for one.
  nl80211_iface list[2] = {};
  // The result is the number of interfaces that match, not the number stored. With room for one it
  // is still 2, and the second entry keeps its zeros, so a caller can see that its array was too
  // small.
  EXPECT_EQ(nl80211_list_interfaces(o.nl, 0, list, 1), 2);
  EXPECT_EQ(list[0].ifindex, 5u);
  EXPECT_EQ(list[1].ifindex, 0u);
  EXPECT_EQ(nl80211_list_interfaces(o.nl, 0, list, 2), 2);
  EXPECT_EQ(list[1].ifindex, 6u);
  EXPECT_EQ(nl80211_list_interfaces(o.nl, 1, list, 2), 1);
  Request rq = o.peer.last(nl80211::CMD_GET_INTERFACE);
  EXPECT_TRUE(rq.flags & NLM_F_DUMP);
  EXPECT_EQ(rq.ids(), (std::vector<u16>{nl80211::ATTR_WIPHY}));

  // A kernel that answers without an interface record.
  o.peer.interfaces.clear();
  o.peer.interfaces.push_back({});
  // A reply without an interface index is not counted as an interface, although the request itself
  // succeeds.
  EXPECT_EQ(nl80211_list_interfaces(o.nl, 3, list, 2), 0);
}

TEST_F(Nl80211, RegulatoryRulesCountryAndFlags) {
  Open o;
  nl80211_reg_rule rules[2];
  // Filled with 'x' and without a terminator, so the NUL that the string comparison needs has to
  // come from the library.
  char country[3] = {'x', 'x', 'x'};
  // As with the interface list, the result counts the rules that exist. Here it is 3 although only
  // 2 fit, so a caller must not use it as an array bound without limiting it to the capacity.
  EXPECT_EQ(nl80211_get_reg(o.nl, rules, 2, country), 3);
  EXPECT_STREQ(country, "DE");
  EXPECT_EQ(rules[0].start_freq, 2400000u);
  EXPECT_EQ(rules[0].flags, 0);
  EXPECT_EQ(rules[1].max_bw, 80000u);
  EXPECT_EQ(rules[1].max_eirp, 2301u);
  EXPECT_EQ(rules[1].flags, NL80211_RULE_AUTO_BW | NL80211_RULE_NO_INDOOR);
  EXPECT_TRUE(o.peer.last(nl80211::CMD_GET_REG).attrs.empty());
  o.peer.rules.resize(1);
  // Three bits of the kernel's rule flags lead to four flags of the library: bit 4 is DFS, bit 16
  // forbids 160 MHz, and bit 7, no initiating radiation, is reported both as NO_IR and as NO_IBSS.
  o.peer.rules[0].flags = (1u << 4) | (1u << 7) | (1u << 16);
  EXPECT_EQ(nl80211_get_reg(o.nl, rules, 2, country), 1);
  EXPECT_EQ(rules[0].flags, NL80211_RULE_DFS | NL80211_RULE_NO_IR | NL80211_RULE_NO_IBSS | NL80211_RULE_NO_160MHZ);
}

TEST_F(Nl80211, InterfaceTypeChannelPowerAndQueues) {
  using namespace nl80211;
  Open o;
  struct {
    // Bit n of flags becomes an empty attribute of type n inside the monitor nest: 0x7e has bits 1
    // to 6 and 0x0a has bits 1 and 3. Bit 0 has no attribute, so 0x01 leaves an empty nest that is
    // sent all the same. For other interface types the flags are ignored and no nest is sent.
    u32 type, flags;
    std::vector<u16> ids;
    std::vector<u16> flag_types;
  } cases[] = {{IFTYPE_MONITOR, 0x7e, {ATTR_IFINDEX, ATTR_IFTYPE, ATTR_MNTR_FLAGS}, {1, 2, 3, 4, 5, 6}},
               {IFTYPE_MONITOR, 0x01, {ATTR_IFINDEX, ATTR_IFTYPE, ATTR_MNTR_FLAGS}, {}},
               {IFTYPE_MONITOR, 0x0a, {ATTR_IFINDEX, ATTR_IFTYPE, ATTR_MNTR_FLAGS}, {1, 3}},
               {IFTYPE_AP, 0x7e, {ATTR_IFINDEX, ATTR_IFTYPE}, {}}};
  for (auto &c : cases) {
    ASSERT_EQ(nl80211_set_iftype(o.nl, 5, c.type, c.flags), 0);
    Request rq = o.peer.last(CMD_SET_INTERFACE);
    EXPECT_EQ(rq.ids(), c.ids);
    EXPECT_EQ(rq.u32_of(ATTR_IFTYPE), c.type);
    if (const Attr *nest = rq.find(ATTR_MNTR_FLAGS)) {
      EXPECT_TRUE(nest->type & NLA_F_NESTED);
      std::vector<u16> got;
      for (auto &a : parse_attrs(nest->payload.data(), nest->payload.size())) {
        // These are flag attributes: being present is the whole message, so a payload would be
        // wrong.
        EXPECT_TRUE(a.payload.empty());
        got.push_back(a.id());
      }
      EXPECT_EQ(got, c.flag_types);
    }
  }
  EXPECT_EQ(o.peer.interfaces[0].iftype, IFTYPE_AP);

  // A centre frequency of 0 means that none was given, and the attribute is left out of the
  // request.
  nl80211_chandef ht20 = {1, 2437, 0, 0};
  ASSERT_EQ(nl80211_set_channel(o.nl, 5, &ht20), 0);
  EXPECT_EQ(o.peer.last(CMD_SET_CHANNEL).ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_WIPHY_FREQ, ATTR_CHANNEL_WIDTH}));
  // The 80 MHz block around 5210 MHz reaches from 5170 to 5250, and the control channel at 5180 is
  // the lowest of its four 20 MHz parts. The second centre is still 0 and is not sent.
  nl80211_chandef vht80 = {3, 5180, 5210, 0};
  ASSERT_EQ(nl80211_set_channel(o.nl, 5, &vht80), 0);
  Request ch = o.peer.last(CMD_SET_CHANNEL);
  EXPECT_EQ(ch.ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_WIPHY_FREQ, ATTR_CHANNEL_WIDTH, ATTR_CENTER_FREQ1}));
  EXPECT_EQ(ch.u32_of(ATTR_CENTER_FREQ1), 5210u);

  // An interface index of 0 makes the request address the wiphy; any other index takes its place.
  // The level is sent with the fixed setting only, so the 2000 of the automatic case never leaves
  // the library.
  struct {
    u32 ifindex, wiphy;
    nl80211_txpower power;
    std::vector<u16> ids;
  } powers[] = {{0, 1, {TX_POWER_AUTOMATIC, 2000}, {ATTR_WIPHY, ATTR_WIPHY_TX_POWER_SETTING}},
                {5, 1, {TX_POWER_FIXED, 1500}, {ATTR_IFINDEX, ATTR_WIPHY_TX_POWER_SETTING, ATTR_WIPHY_TX_POWER_LEVEL}}};
  for (auto &p : powers) {
    ASSERT_EQ(nl80211_set_wiphy(o.nl, p.ifindex, p.wiphy, &p.power), 0);
    Request rq = o.peer.last(CMD_SET_WIPHY);
    EXPECT_EQ(rq.ids(), p.ids);
  }
  EXPECT_EQ(o.peer.last(CMD_SET_WIPHY).u32_of(ATTR_WIPHY_TX_POWER_LEVEL), 1500u);

  // The queue number 0x103 does not fit the one-byte attribute. The other members are sent in a
  // different order than the record holds them: the last one, 47, goes right after the queue, and
  // the 2 goes last.
  nl80211_txq_params vo = {0x103, 2, 3, 7, 47};
  ASSERT_EQ(nl80211_set_txq_params(o.nl, 5, &vo), 0);
  Request txq = o.peer.last(CMD_SET_WIPHY);
  EXPECT_EQ(txq.ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_WIPHY_TXQ_PARAMS}));
  const Attr *outer = txq.find(ATTR_WIPHY_TXQ_PARAMS);
  auto entries = parse_attrs(outer->payload.data(), outer->payload.size());
  ASSERT_EQ(entries.size(), 1u);
  // The queue's attributes are wrapped twice, first in an array entry with number 1 and then in
  // the outer attribute.
  EXPECT_EQ(entries[0].id(), 1);
  auto q = parse_attrs(entries[0].payload.data(), entries[0].payload.size());
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0].payload, Bytes{3});  // only the low byte of the queue
  EXPECT_EQ(q[1].payload, num<u16>(47));
  EXPECT_EQ(q[2].payload, num<u16>(3));
  EXPECT_EQ(q[3].payload, num<u16>(7));
  EXPECT_EQ(q[4].payload, Bytes{2});
}

TEST_F(Nl80211, AccessPointLifecycleAndChosenErrors) {
  using namespace nl80211;
  Open o;
  const Bytes head = {0x80, 0, 0, 0, 1, 2, 3, 4, 5};  // odd lengths need padding
  const Bytes tail = {0xdd, 0x05, 0, 0x50, 0xf2, 2, 1};
  nl80211_chandef chan = {1, 2412, 0, 0};

  // The simulated kernel keeps state: with no access point running, stopping one gives ENETDOWN.
  EXPECT_EQ(nl80211_stop_ap(o.nl, 5), -1);
  EXPECT_EQ(errno, ENETDOWN);
  ASSERT_EQ(nl80211_start_ap(o.nl, 5, head.data(), head.size(), tail.data(), tail.size(), 2, 100, &chan, 1), 0);
  Request start = o.peer.last(CMD_START_AP);
  EXPECT_EQ(start.ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_DTIM_PERIOD, ATTR_BEACON_INTERVAL, ATTR_WIPHY_FREQ,
                                            ATTR_CHANNEL_WIDTH, ATTR_SMPS_MODE, ATTR_BEACON_HEAD, ATTR_BEACON_TAIL}));
  EXPECT_EQ(payload(start, ATTR_BEACON_HEAD), head);
  EXPECT_EQ(payload(start, ATTR_BEACON_TAIL), tail);
  EXPECT_EQ(start.u32_of(ATTR_BEACON_INTERVAL), 100u);
  // The head takes 4 + 9 = 13 bytes padded to 16, the tail 4 + 7 = 11 padded to 12. Without that
  // padding the attribute after an odd-sized one would start at the wrong place.
  EXPECT_EQ(start.raw.size() % 4, 0u);

  // A running access point: its channel cannot be set.
  EXPECT_EQ(nl80211_set_channel(o.nl, 5, &chan), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_STREQ(nl80211_strerror(o.nl), strerror(EBUSY));

  // The lengths decide, not the buffers: 3 of the 9 head bytes are sent, and a tail of length 0
  // still goes out as an empty attribute.
  ASSERT_EQ(nl80211_set_beacon(o.nl, 5, head.data(), 3, tail.data(), 0), 0);
  Request beacon = o.peer.last(CMD_SET_BEACON);
  EXPECT_EQ(beacon.ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_BEACON_HEAD, ATTR_BEACON_TAIL}));
  EXPECT_EQ(payload(beacon, ATTR_BEACON_HEAD), Bytes(head.begin(), head.begin() + 3));
  EXPECT_TRUE(payload(beacon, ATTR_BEACON_TAIL).empty());

  const u8 rates[3] = {0x82, 0x84, 0x8b};
  ASSERT_EQ(nl80211_set_bss(o.nl, 5, true, true, false, 3, true, true, rates, 3), 0);
  Request bss = o.peer.last(CMD_SET_BSS);
  EXPECT_EQ(bss.ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_BSS_SHORT_PREAMBLE, ATTR_BSS_SHORT_SLOT_TIME,
                                          ATTR_BSS_CTS_PROT, ATTR_BSS_HT_OPMODE, ATTR_BSS_BASIC_RATES}));
  // The operation mode is put together from three arguments: protection mode 3 in the low two bits
  // and one bit for each of the two flags, 3 + 0x04 + 0x10 = 0x17.
  EXPECT_EQ(payload(bss, ATTR_BSS_HT_OPMODE), num<u16>(0x17));
  EXPECT_EQ(payload(bss, ATTR_BSS_BASIC_RATES), Bytes(rates, rates + 3));
  // With no rates the attribute is left out altogether instead of being sent empty.
  ASSERT_EQ(nl80211_set_bss(o.nl, 5, false, false, true, 0, false, false, nullptr, 0), 0);
  EXPECT_EQ(o.peer.last(CMD_SET_BSS).find(ATTR_BSS_BASIC_RATES), nullptr);

  // Channel switch: count and block flag, the new beacon, then the beacon
  // during the switch with the countdown offset inside CSA-IES.
  const Bytes csa_tail = {0x25, 3, 1, 11, 5, 0xdd, 1};
  nl80211_chandef next = {1, 2462, 0, 0};
  // The arguments 4 and 5 are the countdown offset and the count. They have to agree with
  // csa_tail: its element 0x25 holds mode 1, channel 11 and the count, and that count is byte 4 of
  // the tail with the value 5.
  ASSERT_EQ(nl80211_switch_channel(o.nl, 5, &next, head.data(), head.size(), tail.data(), tail.size(), head.data(),
                                   head.size(), csa_tail.data(), csa_tail.size(), 4, 5, true),
            0);
  Request csa = o.peer.last(CMD_CHANNEL_SWITCH);
  EXPECT_EQ(csa.ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_WIPHY_FREQ, ATTR_CHANNEL_WIDTH, ATTR_CH_SWITCH_COUNT,
                                          ATTR_CH_SWITCH_BLOCK_TX, ATTR_BEACON_HEAD, ATTR_BEACON_TAIL, ATTR_CSA_IES}));
  EXPECT_EQ(csa.u32_of(ATTR_CH_SWITCH_COUNT), 5u);
  const Attr *ies = csa.find(ATTR_CSA_IES);
  EXPECT_TRUE(ies->type & NLA_F_NESTED);
  auto inner = parse_attrs(ies->payload.data(), ies->payload.size());
  ASSERT_EQ(inner.size(), 3u);
  EXPECT_EQ(inner[0].id(), ATTR_CNTDWN_OFFS_BEACON);
  // The offset travels as a 16-bit number, while the count above is a 32-bit one.
  EXPECT_EQ(inner[0].payload, num<u16>(4));
  EXPECT_EQ(inner[1].payload, head);
  EXPECT_EQ(inner[2].payload, csa_tail);
  EXPECT_EQ(csa.raw.size(), (size_t)(4 + ies->payload.size() + (csa.raw.size() - 4 - ies->payload.size())));
  ASSERT_EQ(nl80211_switch_channel(o.nl, 5, &next, head.data(), 1, tail.data(), 1, head.data(), 1, csa_tail.data(),
                                   1, 0, 1, false),
            0);
  // Blocking is a flag attribute, so false is expressed by leaving it out.
  EXPECT_EQ(o.peer.last(CMD_CHANNEL_SWITCH).find(ATTR_CH_SWITCH_BLOCK_TX), nullptr);

  // Chosen errors with the kernel's extended-acknowledgement text.
  o.peer.errors[CMD_STOP_AP] = EPERM;
  // The peer sends this text with its error, and nl80211_strerror prefers it to the plain text for
  // EPERM.
  o.peer.error_text = "not allowed here";
  EXPECT_EQ(nl80211_stop_ap(o.nl, 5), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_STREQ(nl80211_strerror(o.nl), "not allowed here");
  o.peer.errors.clear();
  // Succeeds because the refused attempt above left the access point running.
  ASSERT_EQ(nl80211_stop_ap(o.nl, 5), 0);
  EXPECT_EQ(nl80211_set_beacon(o.nl, 5, head.data(), head.size(), nullptr, 0), -1);
  EXPECT_EQ(errno, ENETDOWN);
}

TEST_F(Nl80211, StationsAddAuthorizeReadAndDelete) {
  using namespace nl80211;
  Open o;
  nl80211_sta_params sta = {};
  const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(sta.mac, mac, 6);
  sta.aid = 1;
  sta.listen_interval = 10;
  sta.capability = 0x0421;  // ESS, short preamble, short slot
  sta.rates_len = 200;      // more than the array holds
  for (u32 i = 0; i < NL80211_MAX_RATES; i++)
    sta.rates[i] = static_cast<u8>(i + 1);
  // Claims more bytes than ht_capa has. The lengths of all three arrays are cut to the array size,
  // so a wrong length cannot make the request read beyond the record.
  sta.ht_capa_len = 255;
  memset(sta.ht_capa, 0xaa, sizeof sta.ht_capa);
  sta.he_capa_len = 60;
  ASSERT_EQ(nl80211_new_sta(o.nl, 5, &sta), 0) << nl80211_strerror(o.nl);
  Request rq = o.peer.last(CMD_NEW_STATION);
  EXPECT_EQ(rq.ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_MAC, ATTR_STA_AID, ATTR_STA_LISTEN_INTERVAL,
                                         ATTR_STA_CAPABILITY, ATTR_STA_FLAGS2, ATTR_STA_SUPPORTED_RATES,
                                         ATTR_HT_CAPABILITY, ATTR_HE_CAPABILITY}));
  // The attribute is a pair of words, the mask of flags to change and their new values. Bit 2 is
  // short preamble, derived from bit 0x20 of the capability 0x0421.
  EXPECT_EQ(payload(rq, ATTR_STA_FLAGS2), cat({num<u32>(1u << 2), num<u32>(1u << 2)}));
  EXPECT_EQ(payload(rq, ATTR_STA_SUPPORTED_RATES).size(), NL80211_MAX_RATES);
  EXPECT_EQ(payload(rq, ATTR_HT_CAPABILITY), Bytes(NL80211_HT_CAPA_SIZE, 0xaa));
  EXPECT_EQ(payload(rq, ATTR_HE_CAPABILITY).size(), NL80211_HE_CAPA_SIZE);

  // A QoS station without short preamble.
  nl80211_sta_params qos = {};
  qos.mac[0] = 0x04;
  qos.rates_len = 1;
  qos.rates[0] = 0x82;
  qos.qos = 1;
  // The low four bits are the queues, 0x0f, and the service period length is in bits 5 and 6: 0x6f
  // shifted right by 5 is 3. The two go out as separate attributes.
  qos.qos_info = 0x6f;  // all four U-APSD queues, max SP 3
  ASSERT_EQ(nl80211_new_sta(o.nl, 5, &qos), 0);
  Request q = o.peer.last(CMD_NEW_STATION);
  // Bit 3 marks a QoS station. The capability is 0 here, so the short preamble bit is neither in
  // the mask nor in the values.
  EXPECT_EQ(payload(q, ATTR_STA_FLAGS2), cat({num<u32>(1u << 3), num<u32>(1u << 3)}));
  const Attr *wme = q.find(ATTR_STA_WME);
  ASSERT_NE(wme, nullptr);
  auto w = parse_attrs(wme->payload.data(), wme->payload.size());
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].payload, Bytes{0x0f});
  EXPECT_EQ(w[1].payload, Bytes{3});
  // The same address a second time: the station exists already and is not replaced.
  EXPECT_EQ(nl80211_new_sta(o.nl, 5, &qos), -1);
  EXPECT_EQ(errno, EEXIST);

  // The mask and the value name the same single flag, so the station's other flags stay as they
  // are.
  ASSERT_EQ(nl80211_set_sta(o.nl, 5, mac, 1u << STA_FLAG_AUTHORIZED, 1u << STA_FLAG_AUTHORIZED), 0);
  nl80211_station st;
  ASSERT_EQ(nl80211_get_sta(o.nl, 5, mac, &st), 0);
  EXPECT_EQ(o.peer.last(CMD_GET_STATION).ids(), (std::vector<u16>{ATTR_IFINDEX, ATTR_MAC}));
  EXPECT_EQ(Bytes(st.mac, st.mac + 6), Bytes(mac, mac + 6));
  // More than 32 bits can hold, so the value must have come from the 64-bit counter.
  EXPECT_EQ(st.rx_bytes, 5000000000ull);
  EXPECT_EQ(st.tx_bytes, 4242u);
  EXPECT_EQ(st.signal, -42);
  EXPECT_EQ(st.tx_rate.bitrate, 6500000u);
  EXPECT_EQ(st.tx_rate.mcs, 7);
  EXPECT_EQ(st.tx_rate.flags, NL80211_RATE_HT_MCS | NL80211_RATE_SHORT_GI);
  EXPECT_EQ(st.chain_signal[0], -40);
  EXPECT_EQ(st.chain_signal[1], -45);
  // Authorized comes from the nl80211_set_sta call above, the other two from the state in which
  // the simulated kernel keeps the station.
  EXPECT_EQ(st.flags, NL80211_STA_AUTHORIZED | NL80211_STA_ASSOCIATED | NL80211_STA_SHORT_PREAMBLE);
  EXPECT_EQ(st.connected_time, 33u);

  ASSERT_EQ(nl80211_del_sta(o.nl, 5, mac), 0);
  EXPECT_EQ(nl80211_get_sta(o.nl, 5, mac, &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Nl80211, KeysPairwiseAndGroup) {
  using namespace nl80211;
  Open o;
  const u8 sta[6] = {0x02, 1, 2, 3, 4, 5};
  const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  struct {
    const u8 *mac;
    u8 idx;
    // A suite is written as it lies in memory on a little-endian machine, and the selector is the
    // same four bytes in reading order: 0x04AC0F00 becomes 0x000FAC04. Suites with the older WPA
    // prefix 00-50-F2 are sent with the prefix 00-0F-AC, so 0x02F25000 becomes 0x000FAC02.
    u32 suite;
    u32 selector;
    // The broadcast address and a null pointer both stand for a group key, for which no address is
    // sent.
    bool has_mac;
    u8 len;
  } cases[] = {{sta, 0, 0x04AC0F00, 0x000FAC04, true, 16},
               {bcast, 1, 0x02F25000, 0x000FAC02, false, 16},
               {nullptr, 2, 0x04F25000, 0x000FAC04, false, 16},
               {bcast, 4, 0x06AC0F00, 0x000FAC06, false, 16},
               // The largest request: a pairwise TKIP key of 32 bytes.
               {sta, 0, 0x02AC0F00, 0x000FAC02, true, 32},
               {bcast, 1, 0x02AC0F00, 0x000FAC02, false, 32}};
  for (auto &c : cases) {
    nl80211_key key = {};
    key.cipher = c.suite;
    key.seq = 0x0000112233445566ull;
    key.len = c.len;
    memset(key.key, 0x42, c.len);
    ASSERT_EQ(nl80211_new_key(o.nl, 5, c.mac, c.idx, &key), 0) << nl80211_strerror(o.nl);
    Request rq = o.peer.last(CMD_NEW_KEY);
    std::vector<u16> ids = {ATTR_IFINDEX, ATTR_MAC, ATTR_KEY_IDX, ATTR_KEY_CIPHER, ATTR_KEY_SEQ, ATTR_KEY_DATA};
    // The address is the second entry of the list, and erasing it gives the order expected for a
    // group key.
    if (!c.has_mac)
      ids.erase(ids.begin() + 1);
    EXPECT_EQ(rq.ids(), ids);
    EXPECT_EQ(rq.u32_of(ATTR_KEY_CIPHER), c.selector);
    // The sequence counter goes out as 6 bytes with the lowest first; the two upper bytes of the
    // 64-bit value are dropped.
    EXPECT_EQ(payload(rq, ATTR_KEY_SEQ), (Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(payload(rq, ATTR_KEY_DATA), Bytes(c.len, 0x42));
    // The handle's message buffer no longer holds the key.
    EXPECT_EQ(std::search(o.nl->buffer, o.nl->buffer + o.nl->buffer_size, key.key, key.key + c.len),
              o.nl->buffer + o.nl->buffer_size);

    ASSERT_EQ(nl80211_set_key(o.nl, 5, c.mac, c.idx), 0);
    Request set = o.peer.last(CMD_SET_KEY);
    const Attr *types = set.find(ATTR_KEY_DEFAULT_TYPES);
    ASSERT_NE(types, nullptr);
    auto t = parse_attrs(types->payload.data(), types->payload.size());
    ASSERT_EQ(t.size(), 1u);
    // The default type follows the same rule as the address: unicast for a key with a station,
    // multicast for a group key.
    EXPECT_EQ(t[0].id(), c.has_mac ? KEY_DEFAULT_TYPE_UNICAST : KEY_DEFAULT_TYPE_MULTICAST);
    EXPECT_EQ(set.find(ATTR_MAC) != nullptr, c.has_mac);
    EXPECT_NE(set.find(ATTR_KEY_DEFAULT), nullptr);

    // Filled with a pattern so that each value checked below, above all the length 0, must have
    // been written by the call.
    nl80211_key back;
    memset(&back, 0x77, sizeof back);
    ASSERT_EQ(nl80211_get_key(o.nl, 5, c.mac, c.idx, &back), 0);
    // The cipher comes back in the byte order of the suites above but always with the prefix
    // 00-0F-AC. A key added with 0x02F25000 is therefore read back as 0x02AC0F00.
    EXPECT_EQ(back.cipher, __builtin_bswap32(c.selector));
    EXPECT_EQ(back.seq, 0x0000112233445566ull);
    // Only the cipher and the counter are read back; the key bytes are not part of the reply.
    EXPECT_EQ(back.len, 0);
    // Several cases use the same address and index, so each one removes its key again. The failing
    // read confirms that it is gone.
    ASSERT_EQ(nl80211_del_key(o.nl, 5, c.mac, c.idx), 0);
    EXPECT_EQ(nl80211_get_key(o.nl, 5, c.mac, c.idx, &back), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

TEST_F(Nl80211, MlmeEvents) {
  Open o;
  ASSERT_EQ(nl80211_join_group(o.nl, "mlme"), 0);
  nl80211_event ev;
  // The event socket does not block: with nothing queued the call returns at once with EAGAIN.
  EXPECT_EQ(nl80211_recv_event(o.nl, &ev), -1);
  EXPECT_EQ(errno, EAGAIN);
  o.peer.mic_failure(5, {2, 1, 2, 3, 4, 5}, 1);
  ASSERT_EQ(nl80211_recv_event(o.nl, &ev), 0);
  EXPECT_EQ(ev.cmd, nl80211::CMD_MICHAEL_MIC_FAILURE);
  EXPECT_EQ(ev.ifindex, 5u);
  EXPECT_EQ(Bytes(ev.mac, ev.mac + 6), (Bytes{2, 1, 2, 3, 4, 5}));
  o.peer.channel_switched(5, 2462, 1, 2462);
  ASSERT_EQ(nl80211_recv_event(o.nl, &ev), 0);
  EXPECT_EQ(ev.cmd, nl80211::CMD_CH_SWITCH_NOTIFY);
  EXPECT_EQ(ev.freq, 2462u);
  EXPECT_EQ(ev.width, 1u);
  EXPECT_EQ(ev.center_freq1, 2462u);
  // The channel switch carries no address. Zeros here show that the record is cleared for every
  // event and does not keep the address of the failure before it.
  EXPECT_EQ(Bytes(ev.mac, ev.mac + 6), Bytes(6, 0));
}

// tshark's nl80211 dissector reads the recorded requests without complaint.
TEST_F(Nl80211, RecordedRequestsDecodeInTshark) {
  if (system("command -v tshark >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "tshark is not installed";
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/nl80211-pcap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pcap = std::string(dir) + "/requests.pcap";
  {
    // Lives in a block of its own, so that the peer and its recording are gone before tshark opens
    // the file.
    Open o(nl80211::PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP, pcap);
    ASSERT_NE(o.nl, nullptr);
    auto w = std::make_unique<nl80211_wiphy>();
    ASSERT_EQ(nl80211_get_wiphy(o.nl, 5, w.get()), 0);
    nl80211_chandef chan = {1, 2412, 2412, 0};
    ASSERT_EQ(nl80211_set_iftype(o.nl, 5, nl80211::IFTYPE_MONITOR, 0x7e), 0);
    ASSERT_EQ(nl80211_set_channel(o.nl, 5, &chan), 0);
    const u8 head[9] = {0x80, 0, 0, 0, 1, 2, 3, 4, 5};
    const u8 tail[3] = {0x03, 0x01, 0x06};               // DS parameter set
    const u8 csa[5] = {0x25, 0x03, 0x01, 0x0b, 0x03};    // channel switch announcement
    ASSERT_EQ(nl80211_start_ap(o.nl, 5, head, sizeof head, tail, sizeof tail, 1, 100, &chan, 0), 0);
    // tshark reads CSA-IES as elements rather than as the nest it is, so
    // the channel switch stays out of this capture (its nest is checked
    // above).
    (void)csa;
    nl80211_sta_params sta = {};
    sta.mac[0] = 2;
    sta.rates_len = 2;
    sta.qos = 1;
    sta.ht_capa_len = NL80211_HT_CAPA_SIZE;
    ASSERT_EQ(nl80211_new_sta(o.nl, 5, &sta), 0);
    nl80211_key key = {0x04AC0F00, 1, 16, {}};
    ASSERT_EQ(nl80211_new_key(o.nl, 5, sta.mac, 0, &key), 0);
    ASSERT_EQ(nl80211_set_key(o.nl, 5, nullptr, 1), -1);  // no such key: an error reply in the capture
    nl80211_txq_params q = {1, 2, 3, 4, 5};
    ASSERT_EQ(nl80211_set_txq_params(o.nl, 5, &q), 0);
    ASSERT_EQ(nl80211_stop_ap(o.nl, 5), 0);
  }
  // tshark's field values are the numbers it decoded; its display texts
  // differ between versions and are not relied on.
  size_t packets = 0;
  EXPECT_EQ(tshark_problems(pcap, "-Y netlink", &packets), "");
  EXPECT_GT(packets, 0u) << "tshark read no netlink message from " << pcap;
  std::set<long> cmds, attrs;
  for (const auto &row : tshark_pcap_fields(pcap, {"nl80211.cmd", "nl80211.attr_type"}, "-Y netlink")) {
    // A packet can contain a field several times, so each column is split into its values. Base 0
    // lets strtol read both decimal and 0x numbers, whichever tshark prints.
    for (const auto &v : tshark_values(row[0]))
      cmds.insert(strtol(v.c_str(), nullptr, 0));
    for (const auto &v : tshark_values(row[1]))
      attrs.insert(strtol(v.c_str(), nullptr, 0) & NLA_TYPE_MASK);
  }
  // The set holds each number once, so a count of 1 means that the command occurred at least once.
  for (int cmd : {nl80211::CMD_GET_WIPHY, nl80211::CMD_START_AP, nl80211::CMD_NEW_STATION, nl80211::CMD_NEW_KEY})
    EXPECT_EQ(cmds.count(cmd), 1u) << "tshark decoded no nl80211 command " << cmd;
  for (int attr : {nl80211::ATTR_MNTR_FLAGS, nl80211::ATTR_STA_WME, nl80211::ATTR_WIPHY_TXQ_PARAMS})
    EXPECT_EQ(attrs.count(attr), 1u) << "tshark decoded no nl80211 attribute " << attr;
  std::filesystem::remove_all(dir);
}

TEST_F(Nl80211, WriterCountsWhatDoesNotFit) {
  struct {
    u32 capacity;
    u32 value_len;
    // The space that the attribute needs, whether or not it was written: 4 + 5 = 9, padded to 12,
    // also for capacities of 8 and 3. A caller finds out that something did not fit by comparing
    // this length with the capacity.
    u32 length;  // reported after the put
    Bytes written;
  } cases[] = {{12, 5, 12, {9, 0, 7, 0, 1, 2, 3, 4, 5, 0, 0, 0}},
               {8, 5, 12, {9, 0, 7, 0, 1, 2, 3, 4}},  // value cut to the room left
               {3, 5, 12, {0xee, 0xee, 0xee}},        // not even the header fits
               {4, 0, 4, {4, 0, 7, 0}}};
  for (auto &c : cases) {
    // The fill byte makes untouched bytes visible. In the case of capacity 3 all three keep it,
    // and in the first case the padding has to be overwritten with zeros. The cut value still has
    // the full length 9 in its header.
    Bytes buf(c.capacity, 0xee);
    nl80211_writer wr = {buf.data(), c.capacity, 0};
    const u8 value[5] = {1, 2, 3, 4, 5};
    nl80211_put(&wr, 7, value, c.value_len);
    EXPECT_EQ(nla_size(&wr), c.length);
    EXPECT_EQ(buf, c.written);
  }
  // An oversized beacon is refused before anything is sent.
  Open o;
  Bytes huge(70000, 0);
  nl80211_chandef chan = {1, 2412, 0, 0};
  // Compared with the count at the end, which shows that neither of the two calls sent anything.
  size_t before = o.peer.requests().size();
  // 70000 bytes exceed what the 16-bit length of an attribute can express.
  EXPECT_EQ(nl80211_start_ap(o.nl, 5, huge.data(), huge.size(), nullptr, 0, 1, 100, &chan, 0), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // Each part of 40000 bytes would fit an attribute by itself. Together they make more than 80000
  // bytes inside one nest, whose length has 16 bits as well.
  EXPECT_EQ(nl80211_switch_channel(o.nl, 5, &chan, huge.data(), 10, nullptr, 0, huge.data(), 40000, huge.data(), 40000,
                                   0, 1, false),
            -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(o.peer.requests().size(), before);
}

// ---------------------------------------------------------------------------
// Parsers on hand-built replies

struct StaReply {
  nl80211_station st = {};
  // reply points at st in the same object, so a StaReply must not be copied: the copy's reply
  // would still write into the original.
  nl80211_reply reply = {&st, 1, 0, -1};
  // Wraps info as the kernel does in a station message, as a nest behind the station's address, so
  // the cases only have to supply the contents of that nest.
  int parse(const Bytes &info) {
    Bytes attrs = cat({attr(nl80211::ATTR_MAC, Bytes(6, 1)), nest(nl80211::ATTR_STA_INFO, info)});
    return nl80211_parse_station(nl80211::CMD_NEW_STATION, attrs.data(), attrs.size(), &reply);
  }
};

TEST_F(Nl80211, StationByteCountersTakeTheLargerForm) {
  using namespace nl80211;
  Bytes b32 = attr(STA_INFO_RX_BYTES, num<u32>(1000));
  Bytes b64 = attr(STA_INFO_RX_BYTES64, num<u64>(5000000000ull));
  // An attribute of 8 bytes that has no influence on the byte counters. In the bad cases it makes
  // the nest long enough for its own length check, so that the attribute behind it is the one
  // refused.
  Bytes pad = attr(STA_INFO_INACTIVE_TIME, num<u32>(1));
  // The larger of the two counters wins, whatever their order and width: a 64-bit 10 beside a
  // 32-bit 1000 gives 1000. Taking the last one or preferring the 64-bit form would fail one of
  // these cases.
  struct {
    Bytes info;
    u64 want;
  } cases[] = {{cat({b32, b64}), 5000000000ull},
               {cat({b64, b32}), 5000000000ull},
               {cat({attr(STA_INFO_RX_BYTES64, num<u64>(10)), b32}), 1000},
               {cat({b32, pad}), 1000}};
  for (auto &c : cases) {
    StaReply r;
    ASSERT_EQ(r.parse(c.info), 0);
    EXPECT_EQ(r.st.rx_bytes, c.want);
    EXPECT_EQ(r.reply.count, 1u);
  }
  // A STA-INFO nest shorter than 8 bytes, wrong lengths at both levels.
  struct {
    Bytes info;
    // The name in the log is looked up by number among the top-level attributes. RX-PACKETS has
    // the number 9, which is KEY-CIPHER there, while the rate attribute is reported by its bare
    // number.
    const char *line;
  } bad[] = {{attr(99), "Invalid attribute STA-INFO"},
             {cat({pad, attr(STA_INFO_RX_PACKETS, num<u16>(1))}), "Invalid attribute KEY-CIPHER"},
             {cat({pad, nest(STA_INFO_TX_BITRATE, attr(RATE_INFO_MCS, num<u16>(3)))}), "Invalid attribute 2"}};
  for (auto &c : bad) {
    logged.clear();
    StaReply r;
    EXPECT_EQ(r.parse(c.info), -1);
    EXPECT_TRUE(was_logged(c.line)) << c.line << " / " << (logged.empty() ? "" : logged[0]);
  }
}

TEST_F(Nl80211, RateInformation) {
  using namespace nl80211;
  struct {
    Bytes attrs;
    // Bitrate in bit/s, MCS, streams and flags. The attributes count units of 100 kbit/s: 540
    // gives 54000000, and 48040 would give 4804000000, which is more than 32 bits hold and is set
    // to the maximum. From the HE fields only the low bits are used: 0xfe gives a guard interval
    // of 2 and 0xfd a resource unit of 5.
    nl80211_rate want;
  } cases[] = {
      {cat({attr(RATE_INFO_BITRATE, num<u16>(540))}), {54000000, 0, 0, 0}},
      {cat({attr(RATE_INFO_BITRATE32, num<u32>(24020)), attr(RATE_INFO_VHT_MCS, Bytes{9}),
            attr(RATE_INFO_VHT_NSS, Bytes{2}), attr(RATE_INFO_80_MHZ_WIDTH), attr(RATE_INFO_SHORT_GI)}),
       {2402000000u, 9, 2, NL80211_RATE_VHT_MCS | NL80211_RATE_80MHZ | NL80211_RATE_SHORT_GI}},
      {cat({attr(RATE_INFO_BITRATE32, num<u32>(48040)), attr(RATE_INFO_HE_MCS, Bytes{11}),
            attr(RATE_INFO_HE_NSS, Bytes{4}), attr(RATE_INFO_HE_GI, Bytes{0xfe}), attr(RATE_INFO_HE_DCM, Bytes{3}),
            attr(RATE_INFO_HE_RU_ALLOC, Bytes{0xfd}), attr(RATE_INFO_160_MHZ_WIDTH)}),
       {0xffffffffu, 11, 4,
        static_cast<u16>(NL80211_RATE_HE_MCS | (2 << NL80211_RATE_HE_GI_SHIFT) | NL80211_RATE_HE_DCM |
                         (5 << NL80211_RATE_HE_RU_SHIFT) | NL80211_RATE_160MHZ)}},
      {cat({attr(RATE_INFO_5_MHZ_WIDTH), attr(RATE_INFO_10_MHZ_WIDTH), attr(RATE_INFO_40_MHZ_WIDTH),
            attr(RATE_INFO_80P80_MHZ_WIDTH), attr(99, Bytes{1, 2, 3})}),
       {0, 0, 0, NL80211_RATE_5MHZ | NL80211_RATE_10MHZ | NL80211_RATE_40MHZ | NL80211_RATE_80P80MHZ}},
  };
  for (auto &c : cases) {
    nl80211_rate r = {};
    ASSERT_EQ(nl80211_parse_rate(c.attrs.data(), c.attrs.size(), &r), 0);
    EXPECT_EQ(r.bitrate, c.want.bitrate);
    EXPECT_EQ(r.mcs, c.want.mcs);
    EXPECT_EQ(r.nss, c.want.nss);
    EXPECT_EQ(r.flags, c.want.flags);
  }
  // The entries are stored by their position in the run and not by their number: the third one has
  // the number 5 and still lands in chains[2]. After four entries the rest is ignored, which keeps
  // the writes inside the array.
  s8 chains[4] = {};
  Bytes six = cat({attr(0, Bytes{0xf0}), attr(1, Bytes{0xf1}), attr(5, Bytes{0xf2}), attr(2, Bytes{0xf3}),
                   attr(3, Bytes{0xf4}), attr(4, Bytes{0xf5})});
  ASSERT_EQ(nl80211_parse_chain_signal(six.data(), six.size(), chains), 0);
  EXPECT_EQ(Bytes(chains, chains + 4), (Bytes{0xf0, 0xf1, 0xf2, 0xf3}));
}

TEST_F(Nl80211, WiphyEdgesAndLengthErrors) {
  using namespace nl80211;
  auto parse = [](const Bytes &attrs, nl80211_wiphy *w) {
    return nl80211_parse_wiphy(CMD_NEW_WIPHY, attrs.data(), attrs.size(), w);
  };
  // Starts out zeroed and is shared by all the parses below. The later checks on band 0 and on the
  // HE data rely on the earlier parses having left those fields alone.
  auto w = std::make_unique<nl80211_wiphy>();
  // Band 3 is skipped; a frequency of index 64 is skipped.
  Bytes freqs;
  // Makes 65 channels with the numbers 0 to 64, one more than a band holds. The last one kept is
  // number 63 with 5063 MHz.
  for (u16 i = 0; i <= 64; i++)
    append(freqs, nest(i, attr(FREQ_ATTR_FREQ, num<u32>(5000 + i))));
  Bytes rates;
  // Thirteen rates for twelve places, so the one with number 12 is dropped.
  for (u16 i = 0; i <= 12; i++)
    append(rates, nest(i, attr(BITRATE_ATTR_RATE, num<u32>(10 + i))));
  Bytes bands = cat({nest(1, cat({nest(BAND_ATTR_FREQS, freqs), nest(BAND_ATTR_RATES, rates)})),
                     nest(3, nest(BAND_ATTR_FREQS, nest(0, attr(FREQ_ATTR_FREQ, num<u32>(5955)))))});
  ASSERT_EQ(parse(cat({attr(ATTR_WIPHY_NAME, Bytes(20, 'a')), nest(ATTR_WIPHY_BANDS, bands)}), w.get()), 0);
  // Only band 1 was kept, yet the result is 2: num_bands bounds the band index and does not count
  // the bands that were present.
  EXPECT_EQ(w->num_bands, 2);
  EXPECT_EQ(w->bands[1].num_channels, 64);
  EXPECT_EQ(w->bands[1].channels[63].freq, 5063u);
  EXPECT_EQ(w->bands[1].num_bitrates, 12);
  // The name arrives as 20 letters without a NUL. It is cut to 15, which leaves room for a
  // terminator in 16 bytes.
  EXPECT_EQ(strlen(w->name), 15u);
  // DFS states replace each other.
  Bytes dfs = nest(ATTR_WIPHY_BANDS, nest(0, nest(BAND_ATTR_FREQS, nest(0, cat({attr(FREQ_ATTR_DFS_STATE, num<u32>(0)),
                                                                               attr(FREQ_ATTR_DFS_STATE, num<u32>(2))})))));
  ASSERT_EQ(parse(dfs, w.get()), 0);
  // State 0 is "usable" and state 2 "available". Equality with the one flag shows that the second
  // state cleared the first instead of being added to it.
  EXPECT_EQ(w->bands[0].channels[0].flags, NL80211_CHAN_DFS_AVAILABLE);

  // An IFTYPE-DATA entry for the station type only leaves the HE data alone.
  Bytes sta_only = nest(ATTR_WIPHY_BANDS,
                        nest(1, nest(BAND_ATTR_IFTYPE_DATA, nest(1, cat({nest(BAND_IFTYPE_ATTR_IFTYPES, attr(2)),
                                                                         attr(BAND_IFTYPE_ATTR_HE_CAP_MAC, Bytes(6, 9))})))));
  ASSERT_EQ(parse(sta_only, w.get()), 0);
  // The entry lists interface type 2, station, only. The HE data is taken from an entry for the
  // access point type, so neither the band flag nor the bytes change.
  EXPECT_EQ(w->bands[1].flags & NL80211_BAND_HE, 0);
  EXPECT_EQ(w->bands[1].he_mac_capa[0], 0);

  // Each case has one attribute of the wrong size, at the top level or deeper in the nests, and
  // any of them makes the whole parse fail. A flag attribute with a payload counts as wrong, too.
  // The oversized HE PHY field is reported under the name of the IFTYPE-DATA nest around it.
  struct {
    Bytes attrs;
    const char *line;
  } bad[] = {
      {attr(ATTR_WIPHY_RETRY_SHORT, num<u32>(7)), "Invalid attribute WIPHY-RETRY-SHORT"},
      {attr(ATTR_SUPPORT_AP_UAPSD, Bytes{1}), "Invalid attribute SUPPORT-AP-UAPSD"},
      {nest(ATTR_WIPHY_BANDS, nest(0, attr(BAND_ATTR_HT_CAPA, num<u32>(1)))), "Invalid attribute HT-CAPA"},
      {nest(ATTR_WIPHY_BANDS, nest(0, nest(BAND_ATTR_FREQS, nest(0, attr(FREQ_ATTR_FREQ, num<u16>(1)))))),
       "Invalid attribute FREQ"},
      {nest(ATTR_WIPHY_BANDS, nest(0, nest(BAND_ATTR_RATES, nest(0, attr(BITRATE_ATTR_RATE, Bytes{1}))))),
       "Invalid attribute RATE"},
      {nest(ATTR_WIPHY_BANDS, nest(0, nest(BAND_ATTR_IFTYPE_DATA, nest(1, attr(BAND_IFTYPE_ATTR_HE_CAP_PHY, Bytes(12, 1)))))),
       "Invalid attribute IFTYPE-DATA"},
  };
  for (auto &c : bad) {
    logged.clear();
    EXPECT_EQ(parse(c.attrs, w.get()), -1) << c.line;
    EXPECT_TRUE(was_logged(c.line)) << c.line << " / " << (logged.empty() ? "" : logged[0]);
  }
  // Other commands are not wiphy replies.
  EXPECT_EQ(nl80211_parse_wiphy(CMD_NEW_INTERFACE, bad[0].attrs.data(), bad[0].attrs.size(), w.get()), 0);
}

TEST_F(Nl80211, ShortAndTruncatedAttributeRunsEndTheWalk) {
  using namespace nl80211;
  nl80211_event ev;
  // A run whose last attribute claims more bytes than remain.
  Bytes run = cat({attr(ATTR_IFINDEX, num<u32>(3)), Bytes{40, 0, ATTR_MAC, 0, 1, 2}});
  // The second attribute claims 40 bytes where 6 are left. The walk ends there without an error
  // and keeps the index read before it.
  ASSERT_EQ(nl80211_parse_interface(1, run.data(), run.size(), &ev), 0);
  EXPECT_EQ(ev.ifindex, 3u);
  // A length of 2 is less than the attribute's own header, so the walk ends before the first
  // attribute. The index falls back to 0 instead of keeping the 3 from above, because the parser
  // clears the record first.
  Bytes tiny = {2, 0, 3, 0, 9, 9, 9, 9};
  ASSERT_EQ(nl80211_parse_interface(1, tiny.data(), tiny.size(), &ev), 0);
  EXPECT_EQ(ev.ifindex, 0u);
  // In contrast to the two runs above this one is well formed, and only the size is wrong for an
  // address: 5 bytes instead of 6. That is an error and not merely the end of the walk.
  Bytes wrong = attr(ATTR_MAC, Bytes(5, 1));
  EXPECT_EQ(nl80211_parse_interface(1, wrong.data(), wrong.size(), &ev), -1);
  u32 features = 9;
  // The feature word has 32 bits, so a 16-bit one is refused.
  Bytes f = attr(ATTR_PROTOCOL_FEATURES, num<u16>(1));
  EXPECT_EQ(nl80211_parse_features(CMD_GET_PROTOCOL_FEATURES, f.data(), f.size(), &features), -1);
  nl80211_key key = {};
  // One byte more than the 32 that a key record holds, so it is refused before it could be copied
  // past the array.
  Bytes long_key = attr(ATTR_KEY_DATA, Bytes(33, 1));
  EXPECT_EQ(nl80211_parse_key(CMD_NEW_KEY, long_key.data(), long_key.size(), &key), -1);
  EXPECT_TRUE(was_logged("Invalid attribute KEY-DATA"));
  Bytes bad_rule = nest(ATTR_REG_RULES, nest(0, attr(FREQ_RANGE_END, num<u16>(1))));
  nl80211_reg_reply reg = {};
  EXPECT_EQ(nl80211_parse_reg(CMD_GET_REG, bad_rule.data(), bad_rule.size(), &reg), -1);
  // The frequency attribute inside a rule has the number 3 and is logged by that number, not by a
  // name.
  EXPECT_TRUE(was_logged("Invalid attribute 3"));
}

// ---------------------------------------------------------------------------
// Sysfs on a fake tree

struct FakeSysfs {
  std::filesystem::path root;
  FakeSysfs() {
    char dir[] = "/tmp/nl80211-sysfs-XXXXXX";
    root = mkdtemp(dir);
    // From here on the library looks below this directory for everything it would read from sysfs.
    // The setting remains after the tree is removed, until another tree or TearDown replaces it.
    nl80211_set_sysfs_root(root.c_str());
  }
  ~FakeSysfs() { std::filesystem::remove_all(root); }
  // Creates the directories on the way and replaces a file that exists already. The stream is a
  // temporary, so the text is written and the file closed before the call returns.
  void file(const std::string &rel, const std::string &text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  // The directory in which sysfs lists the drivers of the module that serves a phy. Each driver is
  // a symbolic link there, named after its bus and the driver, as in "pci:ath9k".
  std::filesystem::path drivers(const std::string &phy) {
    auto d = root / "class/ieee80211" / phy / "device/driver/module/drivers";
    std::filesystem::create_directories(d);
    return d;
  }
};

TEST_F(Nl80211, PermanentAddressFromSysfs) {
  FakeSysfs fs;
  char name[IF_NAMESIZE];
  // The library turns the index into a name through the running system, although the files come
  // from the fake tree. The path below therefore has to use the real name of interface 1.
  ASSERT_NE(if_indextoname(1, name), nullptr);
  u8 mac[6] = {};
  EXPECT_EQ(nl80211_phy_macaddr(1, mac), -1);  // no phy80211 directory
  fs.file(std::string("class/net/") + name + "/phy80211/macaddress", "00:1b:21:0a:bc:de\n");
  ASSERT_EQ(nl80211_phy_macaddr(1, mac), 0);
  EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0x00, 0x1b, 0x21, 0x0a, 0xbc, 0xde}));
  // The file exists and can be read this time, so the failure comes from parsing its text.
  fs.file(std::string("class/net/") + name + "/phy80211/macaddress", "not an address\n");
  EXPECT_EQ(nl80211_phy_macaddr(1, mac), -1);
  EXPECT_EQ(nl80211_phy_macaddr(0x7ffffff0, mac), -1);  // no such interface
}

TEST_F(Nl80211, DriverDetection) {
  struct {
    std::vector<std::string> files;  // plain files, not links
    // The driver's name is what follows the colon, or the whole link name if there is none. Plain
    // files such as bind are passed over, so a directory with nothing else has no driver. A driver
    // without a known vendor is still a success, with an empty vendor.
    std::string link;
    int rc;
    const char *module;
    const char *vendor;
  } cases[] = {{{}, "pci:ath9k", 0, "mac80211/ath9k", "Qualcomm Atheros"},
               {{}, "usb:foo", 0, "mac80211/foo", ""},
               {{"bind", "uevent"}, "iwlwifi", 0, "mac80211/iwlwifi", "Intel"},
               {{"bind"}, "", -1, "", ""}};
  for (auto &c : cases) {
    FakeSysfs fs;
    auto d = fs.drivers("phy3");
    for (auto &f : c.files)
      std::ofstream(d / f) << "x";
    // The target does not have to exist, since only the name of the link is used.
    if (!c.link.empty())
      std::filesystem::create_directory_symlink("/nonexistent", d / c.link);
    // Filled beforehand so that an empty vendor in the result must have been written by the call.
    char module[32] = "junk", vendor[32] = "junk";
    logged.clear();
    EXPECT_EQ(nl80211_detect_driver("phy3", module, sizeof module, vendor, sizeof vendor), c.rc) << c.link;
    if (c.rc == 0) {
      EXPECT_STREQ(module, c.module);
      EXPECT_STREQ(vendor, c.vendor);
    } else {
      EXPECT_TRUE(was_logged("Failed to detect WLAN subsystem"));
    }
  }
  FakeSysfs fs;
  auto d = fs.drivers("phy0");
  std::filesystem::create_directory_symlink("/x", d / "pci:rt2800usb");
  char module[12], vendor[5];
  ASSERT_EQ(nl80211_detect_driver("phy0", module, sizeof module, vendor, sizeof vendor), 0);
  // The buffers take 11 and 4 characters plus the NUL. Longer names are cut to that and the call
  // still succeeds, so "mac80211/rt2800usb" ends after "rt".
  EXPECT_STREQ(module, "mac80211/rt");
  EXPECT_STREQ(vendor, "Medi");
  logged.clear();
  // This phy has no directory at all, which is reported with the full path and the system's
  // reason, unlike a directory that exists but lists no driver.
  EXPECT_EQ(nl80211_detect_driver("phy9", module, sizeof module, vendor, sizeof vendor), -1);
  std::string want = "Failed to open " + fs.root.string() + "/class/ieee80211/phy9/device/driver/module/drivers/: " +
                     strerror(ENOENT);
  EXPECT_TRUE(was_logged(want)) << want;
}

}  // namespace

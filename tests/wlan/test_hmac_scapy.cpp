// The high MAC against independent references: a station's frames built by
// scapy (sequence wrap, reordering, the 100 ms give-up, Retry duplicates,
// fragments, A-MSDUs, an ADDBA window) through the receive chain, and every
// frame of the transmit chain (QoS and non-QoS data, A-MSDU, fragments,
// CCMP, EAPOL, broadcast) dissected by tshark without a complaint.
#include <cstdio>
#include <map>
#include <sstream>

#include "tests/common/hex.h"
#include "tests/common/shell.h"
#include "tests/wlan/dissect.h"
#include "tests/wlan/hmac_fixture.h"

using namespace hmac_test;

namespace {

constexpr u8 OPEN = DOT11_HMAC_AP | 0x40 | DOT11_HMAC_QOS | DOT11_HMAC_AMSDU;
constexpr u8 RSN = OPEN | DOT11_HMAC_RSN;

bytes ether_of(u16 type, const bytes &body) { return ether(HOST, STA, type, body); }

TEST_F(Hmac, ScapyStationFrames) {
  if (!dissect::have_scapy())
    GTEST_FAIL() << "needs scapy for /usr/bin/python3";
  std::string out = capture("/usr/bin/python3 " PV_SOURCE_DIR
                            "/tests/wlan/hmac_frames.py 02:00:00:00:00:01 02:00:00:00:00:02 02:00:00:00:00:03");
  std::istringstream in(out);
  std::string name, current, frame;
  size_t expected = 0, lines = 0;
  u32 wait = 0;
  struct dot11_hmac_sta *s = nullptr;
  while (in >> name >> expected >> wait >> frame) {
    lines++;
    SCOPED_TRACE(name);
    if (name != current) {
      if (s)
        dot11_hmac_purge_sta(s);
      make_bss(OPEN);
      s = associated(DOT11_HSTA_QOS);
      delivered.clear();
      current = name;
    }
    if (wait)
      advance(wait);
    if (frame != "-")
      rx(s, unhex(frame));
    EXPECT_EQ(delivered.size(), expected);
  }
  EXPECT_GT(lines, 15u) << out;
}

TEST_F(Hmac, TransmittedFramesDissectCleanly) {
  if (!dissect::have_tshark())
    GTEST_FAIL() << "needs tshark";
  make_bss(RSN, 500);
  struct dot11_hmac_sta *s = associated(DOT11_HSTA_QOS | DOT11_HSTA_HT);
  struct dot11_hmac_sta *g = make_sta(BCAST);
  tx(s, ether(STA, HOST, 0x888e, payload(95)));  // EAPOL before any key: unprotected
  advance(0);                                     // out of its accumulator
  install_ccmp(s);
  ASSERT_EQ(dot11_hmac_install_key(g, DOT11_SUITE_CCMP, 1, TK2.data(), 16), 0);
  tx(s, ether(STA, HOST, 0x88b5, payload(200)), 6);                 // CCMP QoS data
  tx(s, ether(STA, HOST, 0x88b5, payload(1200)), 2);                // CCMP fragments
  tx(g, ether(BCAST, HOST, 0x88b5, payload(100)));                  // group, non-QoS
  dot11_hmac_amsdu_supported(s, 0);
  bss.mib.frag_threshold.set(0);
  dot11_hmac_update_sta(s);
  tx(s, ether(STA, HOST, 0x88b5, payload(300, 1)));                 // A-MSDU of two
  tx(s, ether(STA, HOST, 0x88b5, payload(300, 2)));
  advance(0);
  ASSERT_GE(sent.size(), 6u);
  std::string pcap = ::testing::TempDir() + "hmac_tx.pcap";
  ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, sent));
  auto packets = dissect::tshark(pcap);
  ASSERT_EQ(packets.size(), sent.size());
  size_t fragments = 0, amsdus = 0, protectd = 0;
  for (size_t i = 0; i < packets.size(); i++) {
    SCOPED_TRACE(i);
    const auto &p = packets[i];
    auto complaints = p.complaints();
    EXPECT_TRUE(complaints.empty()) << complaints[0];
    fragments += p.show("wlan.fc.frag") == "1";
    amsdus += p.show("wlan.qos.amsdupresent") == "1";
    protectd += p.show("wlan.fc.protected") == "1";
  }
  EXPECT_GE(fragments, 2u);
  EXPECT_EQ(amsdus, 1u);
  EXPECT_EQ(protectd, sent.size() - 1);
  unlink(pcap.c_str());
}

// A hostile station's frames built by scapy, by name.
std::map<std::string, bytes> hostile_frames() {
  std::istringstream in(capture("/usr/bin/python3 " PV_SOURCE_DIR
                                "/tests/wlan/hmac_hostile.py 02:00:00:00:00:01 02:00:00:00:00:02 02:00:00:00:00:03"));
  std::map<std::string, bytes> out;
  std::string name, text;
  while (in >> name >> text)
    out[name] = unhex(text);
  return out;
}

// A transmitter address is individual: To DS data whose address 2 is a group
// address reaches the multicast pseudo-station (authorised on an open BSS,
// and on an RSN BSS once a group key every member holds is in place), and is
// dropped and counted there, plaintext or under the group key.
TEST_F(Hmac, GroupTransmitterIsNeverTheMulticastStation) {
  ASSERT_TRUE(dissect::have_scapy()) << "needs scapy for /usr/bin/python3";
  auto frames = hostile_frames();
  size_t groups = 0;
  for (const auto &[name, frame] : frames) {
    if (name.rfind("group_", 0) != 0)
      continue;
    groups++;
    for (bool rsn : {false, true}) {
      SCOPED_TRACE(name + (rsn ? " under the group key" : " open"));
      make_bss(rsn ? RSN : OPEN);
      struct dot11_hmac_sta *g = make_sta(BCAST);
      bytes f = frame;
      if (rsn) {
        ASSERT_EQ(dot11_hmac_install_key(g, DOT11_SUITE_CCMP, 1, TK2.data(), 16), 0);
        f = ccmp_seal(frame, TK2, 1, 1);
      }
      delivered.clear();
      u32 before = bss.mib.counters.rx_discarded_frames.get();
      EXPECT_EQ(rx(g, f), -1);
      EXPECT_TRUE(delivered.empty());
      EXPECT_EQ(bss.mib.counters.rx_discarded_frames.get(), before + 1);
      dot11_hmac_purge_sta(g);
    }
  }
  EXPECT_EQ(groups, 4u);
}

// Frames parked before a station ever associated stay parked when a key is
// installed and activated for it: Activate-Key does not authorise a station
// that is not associated, and replayed frames meet the association gate
// again. Once it associates (authorised then, as in a fast transition) they
// go on as for any station.
TEST_F(Hmac, FramesOfANeverAssociatedStationStayParked) {
  ASSERT_TRUE(dissect::have_scapy()) << "needs scapy for /usr/bin/python3";
  auto frames = hostile_frames();
  struct Case {
    const char *name;
    bytes frame;
    u16 type;
  } cases[] = {
      {"CCMP data", ccmp_seal(frames["data"], TK, 1, 0), 0x0800},
      {"pre-authentication", frames["preauth"], 0x88c7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make_bss(RSN);
    struct dot11_hmac_sta *s = make_sta();
    delivered.clear();
    EXPECT_EQ(rx(s, c.frame), -1);
    ASSERT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, 0, TK.data(), TK.size()), 0);
    dot11_hmac_activate_key(s);
    EXPECT_FALSE(s->_impl.state & DOT11_STA_AUTHORIZED);
    EXPECT_TRUE(delivered.empty());
    // Associated and given its key, the station's parked frame goes up.
    struct dot11_hsta_mib rec = {};
    rec.flags = DOT11_HSTA_QOS;
    dot11_hmac_associate(s, &rec);
    EXPECT_TRUE(s->_impl.state & DOT11_STA_AUTHORIZED);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0][12] << 8 | delivered[0][13], c.type);
    dot11_hmac_purge_sta(s);
  }
}

// A TKIP MSDU from scapy whose Michael MIC straddles its last two 802.11
// fragments (the last holds 3 bytes), received into a pool whose compacted
// packets keep no minimum in their last buffer: the reassembled MSDU ends in
// a buffer of 3 bytes, and its MIC is checked across the two.
TEST_F(Hmac, TkipMicStraddlingTheLastFragment) {
  ASSERT_TRUE(dissect::have_scapy()) << "needs scapy for /usr/bin/python3";
  mempool_delete(pool);
  const struct packet_pool_config config = {2048, 64, 0, 256, 0, 0};
  pool = packet_pool_new(&config);
  ASSERT_NE(pool, nullptr);
  bytes key(32);
  for (size_t i = 0; i < 32; i++)
    key[i] = static_cast<u8>(0x30 + i * 3);
  bytes body = snap(0x0800, payload(1953 - 8));
  bytes header = make_frame({.seq = 0x150, .msdu = {}});
  header[1] |= 0x40;  // Protected
  std::string json = "{\"tk\":\"" + hex(key.data(), 16) + "\",\"mic_key\":\"" + hex(key.data() + 24, 8) +
                     "\",\"header\":\"" + hex(header.data(), header.size()) + "\",\"msdu\":\"" +
                     hex(body.data(), body.size()) + "\",\"tsc\":1,\"sizes\":[1000,958,3]}";
  std::string path = ::testing::TempDir() + "hmac_tkip_case.json";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs((json + "\n").c_str(), f);
  fclose(f);
  std::istringstream out(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/tkip_scapy.py build < " + path));
  unlink(path.c_str());
  std::vector<bytes> mpdus;
  for (std::string w; out >> w;)
    mpdus.push_back(unhex(w));
  ASSERT_EQ(mpdus.size(), 3u);
  make_bss(RSN);
  struct dot11_hmac_sta *s = associated();
  ASSERT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_TKIP, 0, key.data(), key.size()), 0);
  dot11_hmac_activate_key(s);
  delivered.clear();
  for (const auto &m : mpdus)
    rx(s, m);
  ASSERT_EQ(delivered.size(), 1u) << (logged.empty() ? "" : logged.back());
  EXPECT_EQ(delivered[0], ether_of(0x0800, payload(1953 - 8)));
  EXPECT_EQ(mic_failures, 0u);
  EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_fragments), 3u);
}

}  // namespace

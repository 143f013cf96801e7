// The nl80211 back end against the simulated nl80211 peer, reached through
// the test-only setting as portvaned reaches it, on tap interfaces of a
// namespace of the test's own and a stand-in sysfs tree.
#include "daemon/drivers/drv_nl80211.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "netif.h"
#include "tests/common/left_behind.h"
#include "tests/common/log_capture.h"
#include "tests/common/netns.h"
#include "tests/common/nl80211_server.h"
#include "tests/common/run_program.h"
#include "tests/common/tshark.h"
#include "wlan/frame.h"
#include "wlan/ie.h"
#include "wlan/lmac.h"
#include "wlan/lmac_mib.h"

namespace {

using nlpeer::Bytes;
using nlpeer::Request;
namespace nl = nl80211;

const Bytes kRadioMac = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
const Bytes kStaMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr unsigned kBssInterfaces = 33;

// A beacon template: fixed fields, SSID, rates, DS, TIM, ERP, extended rates.
Bytes beacon_bytes(u8 channel, const std::string &ssid = "pvtest") {
  Bytes b = {0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  b.insert(b.end(), kRadioMac.begin(), kRadioMac.end());
  b.insert(b.end(), kRadioMac.begin(), kRadioMac.end());
  Bytes fixed = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0x01, 0x04};
  b.insert(b.end(), fixed.begin(), fixed.end());
  b.push_back(0);
  b.push_back(static_cast<u8>(ssid.size()));
  b.insert(b.end(), ssid.begin(), ssid.end());
  Bytes rest = {1, 8, 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 3, 1, channel, 5, 4, 0, 1, 0, 0,
                42, 1, 0, 50, 4, 0x30, 0x48, 0x60, 0x6c};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
constexpr size_t kTimAt = 24 + 12 + 2 + 6 + 10 + 3;  // offset of the TIM in beacon_bytes

std::vector<u8> cmds_since(nlpeer::Peer &peer, size_t from) {
  std::vector<u8> out;
  auto all = peer.requests();
  for (size_t i = from; i < all.size(); i++)
    if (all[i].type == nlpeer::kFamily)
      out.push_back(all[i].cmd);
  return out;
}
std::vector<Request> family_requests(nlpeer::Peer &peer, size_t from = 0) {
  std::vector<Request> out;
  auto all = peer.requests();
  for (size_t i = from; i < all.size(); i++)
    if (all[i].type == nlpeer::kFamily)
      out.push_back(all[i]);
  return out;
}

// The radio rig inside the namespace: tap interfaces (the radio and the
// BSS interfaces), the stand-in sysfs, the peer server and the settings.
struct Rig {
  FakeSysfs sysfs{"drv"};
  PeerServer server{"/tmp/pvdrv-peer-" + std::to_string(getpid()) + ".sock"};
  u32 radio = 0;
  u32 other = 0;  // an interface of another wiphy
  std::vector<u32> bss;
  struct mempool *pool = nullptr;
  // What each new session's peer starts from.
  std::function<void(nlpeer::Peer &)> extra;
  std::string pcap;

  Rig() {
    EXPECT_EQ(sh("ip tuntap add mode tap name pvr0 && ip tuntap add mode tap name pvo0"), 0);
    std::string batch;
    for (unsigned i = 0; i < kBssInterfaces; i++)
      batch += "tuntap add mode tap name pvb" + std::to_string(i) + "\n";
    EXPECT_EQ(sh("printf '" + batch + "' | ip -batch -"), 0);
    radio = if_nametoindex("pvr0");
    other = if_nametoindex("pvo0");
    for (unsigned i = 0; i < kBssInterfaces; i++)
      bss.push_back(if_nametoindex(("pvb" + std::to_string(i)).c_str()));
    sysfs.radio("pvr0", "02:00:5e:10:20:30");
    sysfs.driver("phy0", "pci:ath9k");
    setenv(PVND_DRV_PEER_ENV, server.path().c_str(), 1);
    setenv(PVND_DRV_SYSFS_ENV, sysfs.root().c_str(), 1);
    server.setup = [this](nlpeer::Peer &p) {
      if (!pcap.empty())
        p.record(pcap);
      p.interfaces = {{radio, 0, 6, 2437, "pvr0"}, {other, 1, 2, 5180, "pvo0"}};
      for (unsigned i = 0; i < bss.size(); i++)
        p.interfaces.push_back({bss[i], 0, 2, 0, "pvb" + std::to_string(i)});
      if (extra)
        extra(p);
    };
    pool = packet_pool_new(nullptr);
  }
  ~Rig() {
    mempool_delete(pool);
    unsetenv(PVND_DRV_PEER_ENV);
    unsetenv(PVND_DRV_SYSFS_ENV);
  }
  nlpeer::Peer &peer() { return server.peer(server.sessions() - 1); }
  struct pvnd_drv *open(int band = -1) { return pvnd_drv_nl80211_open(radio, band); }
  struct packet *beacon(u8 channel, const std::string &ssid = "pvtest") {
    Bytes b = beacon_bytes(channel, ssid);
    return packet_alloc_copy(pool, b.data(), static_cast<u32>(b.size()));
  }
};

class Nl80211Drv : public NetnsTest {
 protected:
  Nl80211Drv() : NetnsTest("drvnl") {}
  LogCapture log_{4};
};

TEST_F(Nl80211Drv, OpenDescribesTheRadioAndMakesItAMonitor) {
  in_ns([] {
    Rig rig;
    ASSERT_TRUE(rig.server.ok());
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr) << strerror(errno);
    nlpeer::Peer &peer = rig.peer();
    // The server's own handle asks for the features first.
    EXPECT_EQ(cmds_since(peer, 0), (std::vector<u8>{nl::CMD_GET_PROTOCOL_FEATURES, nl::CMD_GET_PROTOCOL_FEATURES,
                                                    nl::CMD_GET_REG,
                                                    nl::CMD_GET_WIPHY, nl::CMD_GET_INTERFACE,
                                                    nl::CMD_SET_INTERFACE}));
    Request set = peer.last(nl::CMD_SET_INTERFACE);
    EXPECT_EQ(set.u32_of(nl::ATTR_IFINDEX), rig.radio);
    EXPECT_EQ(set.u32_of(nl::ATTR_IFTYPE), nl::IFTYPE_MONITOR);
    EXPECT_GE(drv->event_fd, 0);

    const struct dot11_phy_mib &phy = drv->phy;
    EXPECT_EQ(Bytes(phy.mac, phy.mac + 6), kRadioMac);
    EXPECT_EQ(Bytes(drv->lmac.bssid, drv->lmac.bssid + 6), kRadioMac);
    EXPECT_STREQ(phy.manufacturer, "Qualcomm Atheros");
    EXPECT_STREQ(phy.chipset, "mac80211/ath9k");
    EXPECT_EQ(std::string(phy.country, 3), "DE ");
    EXPECT_EQ(std::string(drv->lmac.country, 3), "DE ");
    EXPECT_EQ(lmac_get(&drv->lmac, LMAC_MULTI_DOMAIN), 1u);
    // The radio interface is on 2437 MHz: channel 6 of the 2.4 GHz band.
    EXPECT_EQ(phy.channel, 6);
    EXPECT_EQ(phy.ht_primary_channel, 6);
    EXPECT_EQ(phy.vht_center_channel0, 6);
    EXPECT_EQ(phy.beacon_period.get(), 100);
    EXPECT_EQ(phy.dtim_period, 1);
    EXPECT_EQ(phy.short_retry_limit, 7);
    EXPECT_EQ(phy.long_retry_limit, 4);
    EXPECT_EQ(phy.rts_threshold.get(), 0xffff);
    EXPECT_EQ((phy.flags.get() & DOT11_PHY_TYPE_MASK) >> DOT11_PHY_TYPE_SHIFT, 7u);  // HT
    const u8 rates[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
    ASSERT_EQ(drv->lmac.num_rates, 12);
    EXPECT_EQ(memcmp(drv->lmac.rates, rates, 12), 0);
    for (dot11_bits f : {LMAC_HT, LMAC_ERP, LMAC_OFDM, LMAC_HR_DSSS, LMAC_SHORT_SLOT, LMAC_SHORT_PREAMBLE, LMAC_QOS,
                         LMAC_WMM, LMAC_UAPSD, LMAC_STATIC_SMPS_SUPP})
      EXPECT_EQ(lmac_get(&drv->lmac, f), 1u) << f.last << "/" << unsigned(f.shift);
    EXPECT_EQ(lmac_get(&drv->lmac, LMAC_VHT), 0u);
    EXPECT_EQ(lmac_get(&drv->lmac, LMAC_DYN_SMPS_SUPP), 0u);
    // Channels 1-11 at 20 dBm (12 and 13 are no-IR) and the two usable
    // 5 GHz channels (5260 MHz is a radar channel).
    EXPECT_EQ(drv->lmac.channels[0].first_channel, 1);
    EXPECT_EQ(drv->lmac.channels[0].num_channels, 11);
    EXPECT_EQ(drv->lmac.channels[0].max_power, 20);
    EXPECT_EQ(drv->lmac.channels[1].first_channel, 36);
    EXPECT_EQ(drv->lmac.channels[1].num_channels, 2);
    EXPECT_EQ(drv->lmac.channels[2].num_channels, 0);
    pvnd_drv_destroy(drv);
  });
}

TEST_F(Nl80211Drv, OpenWithBandsAndChosenErrors) {
  in_ns([] {
    Rig rig;
    struct Case {
      const char *what;
      int band;
      std::function<void(nlpeer::Peer &)> setup;
      int error;           // 0: opens
      const char *logged;  // a line that must have been logged
      u8 channel;          // channel in the PHY record when it opens
      u32 phy_type;
    } cases[] = {
        {"no band: the band of the radio's channel", -1, nullptr, 0, nullptr, 6, 7},
        {"band 1 asked for", 1, nullptr, 0, nullptr, 0, 9},
        {"band out of range", 3, nullptr, EOPNOTSUPP, "Frequency band #3 out of range", 0, 0},
        {"a connected client holds 5 GHz", 0,
         [](nlpeer::Peer &p) { p.interfaces.push_back({4242, 0, 2, 5180, "wlan8"}); }, EINVAL,
         "Frequency band #0 unusable", 0, 0},
        {"a connected client holds 2.4 GHz", 1,
         [](nlpeer::Peer &p) { p.interfaces.push_back({4242, 0, 2, 2412, "wlan8"}); }, EINVAL,
         "Frequency band #1 unusable", 0, 0},
        {"a connected client and its own band", 0,
         [](nlpeer::Peer &p) { p.interfaces.push_back({4242, 0, 2, 2412, "wlan8"}); }, 0, nullptr, 0, 7},
        {"monitor mode refused with EPERM", -1, [](nlpeer::Peer &p) { p.errors[nl::CMD_SET_INTERFACE] = EPERM; },
         0, nullptr, 6, 7},
        {"monitor mode refused otherwise", -1,
         [](nlpeer::Peer &p) { p.errors[nl::CMD_SET_INTERFACE] = EBUSY; }, EBUSY, nullptr, 0, 0},
        {"no wiphy", -1, [](nlpeer::Peer &p) { p.errors[nl::CMD_GET_WIPHY] = ENODEV; }, ENODEV, nullptr, 0, 0},
        {"no interface list", -1, [](nlpeer::Peer &p) { p.errors[nl::CMD_GET_INTERFACE] = EPERM; }, EPERM, nullptr, 0,
         0},
    };
    for (auto &c : cases) {
      logged.clear();
      rig.extra = c.setup;
      errno = 0;
      struct pvnd_drv *drv = rig.open(c.band);
      if (c.error) {
        EXPECT_EQ(drv, nullptr) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
      } else {
        ASSERT_NE(drv, nullptr) << c.what << ": " << strerror(errno);
        EXPECT_EQ(drv->phy.channel, c.channel) << c.what;
        EXPECT_EQ((drv->phy.flags.get() & DOT11_PHY_TYPE_MASK) >> DOT11_PHY_TYPE_SHIFT, c.phy_type) << c.what;
      }
      if (c.logged) {
        EXPECT_TRUE(was_logged(c.logged)) << c.what;
      }
      if (c.band == 1 && drv) {
        // 5 GHz: VHT, OFDM rates only, no ERP.
        EXPECT_EQ(lmac_get(&drv->lmac, LMAC_VHT), 1u);
        EXPECT_EQ(lmac_get(&drv->lmac, LMAC_ERP), 0u);
      }
      pvnd_drv_destroy(drv);
    }
    rig.extra = nullptr;
    // An interface without a radio address in sysfs is left to the next back end.
    u32 other = rig.bss[0];
    errno = 0;
    EXPECT_EQ(pvnd_drv_nl80211_open(other, -1), nullptr);
    EXPECT_EQ(errno, ENOENT);
  });
}

TEST_F(Nl80211Drv, TuningChannelPowerAndPostponement) {
  in_ns([] {
    Rig rig;
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr);
    nlpeer::Peer &peer = rig.peer();
    auto tune_channel = [&](u8 channel) {
      struct dot11_phy_mib want = drv->phy;
      want.channel = channel;
      want.ht_primary_channel = channel;
      want.ht_secondary_channel = 0;
      return pvnd_drv_nl80211_tune_phy(drv, &want);
    };
    // Idle radio: SET_CHANNEL on the monitor interface, then the radio is read again.
    size_t mark = peer.requests().size();
    ASSERT_EQ(tune_channel(11), 0);
    EXPECT_EQ(cmds_since(peer, mark), (std::vector<u8>{nl::CMD_GET_INTERFACE, nl::CMD_SET_CHANNEL,
                                                        nl::CMD_GET_WIPHY, nl::CMD_GET_REG}));
    Request set = peer.last(nl::CMD_SET_CHANNEL);
    EXPECT_EQ(set.u32_of(nl::ATTR_IFINDEX), rig.radio);
    EXPECT_EQ(set.u32_of(nl::ATTR_WIPHY_FREQ), 2462u);
    EXPECT_EQ(set.u32_of(nl::ATTR_CHANNEL_WIDTH), 1u);  // 20 MHz HT
    EXPECT_EQ(drv->phy.channel, 11);
    EXPECT_TRUE(was_logged("Setting frequency 2.462 GHz @ 20 MHz on radio pvr0"));

    // Nothing changed: no request at all.
    mark = peer.requests().size();
    ASSERT_EQ(tune_channel(11), 0);
    EXPECT_TRUE(cmds_since(peer, mark).empty());

    // A busy radio postpones the change; the next tuning retries it with
    // the transmit power, even though nothing else changed.
    peer.errors[nl::CMD_SET_CHANNEL] = EBUSY;
    ASSERT_EQ(tune_channel(1), 0);
    EXPECT_TRUE(was_logged("Postponed frequency tuning on busy radio pvr0"));
    peer.errors.clear();
    mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_tune_phy(drv, &drv->phy), 0);
    EXPECT_EQ(cmds_since(peer, mark), (std::vector<u8>{nl::CMD_GET_INTERFACE, nl::CMD_SET_CHANNEL,
                                                        nl::CMD_SET_WIPHY, nl::CMD_GET_WIPHY, nl::CMD_GET_REG}));
    EXPECT_EQ(peer.last(nl::CMD_SET_CHANNEL).u32_of(nl::ATTR_WIPHY_FREQ), 2412u);

    // Other refusals fail the tuning.
    peer.errors[nl::CMD_SET_CHANNEL] = EPERM;
    EXPECT_EQ(tune_channel(6), -1);
    peer.errors.clear();

    // Transmit power: a limit in whole dB, or automatic without a level.
    struct {
      bool automatic;
      s16 power;
      u32 setting;
      bool with_level;
      s32 level;  // mBm
      const char *line;
    } powers[] = {
        {false, 1550, nl::TX_POWER_LIMITED, true, 1500, "Setting transmit power limit 15.00 dBm on radio pvr0"},
        {true, 1550, nl::TX_POWER_AUTOMATIC, false, 0, "Setting transmit power auto 15.00 dBm on radio pvr0"},
        {false, -250, nl::TX_POWER_LIMITED, true, -300, "Setting transmit power limit -3.00 dBm on radio pvr0"}};
    for (auto &p : powers) {
      struct dot11_phy_mib want = drv->phy;
      want.tx_power.set(p.power);
      u32 f = want.flags.get() & ~DOT11_PHY_AUTO_TX_POWER;
      want.flags.set(p.automatic ? f | DOT11_PHY_AUTO_TX_POWER : f);
      logged.clear();
      ASSERT_EQ(pvnd_drv_nl80211_tune_phy(drv, &want), 0);
      Request w = peer.last(nl::CMD_SET_WIPHY);
      EXPECT_EQ(w.u32_of(nl::ATTR_WIPHY_TX_POWER_SETTING), p.setting) << p.line;
      if (p.with_level)
        EXPECT_EQ(static_cast<s32>(w.u32_of(nl::ATTR_WIPHY_TX_POWER_LEVEL)), p.level) << p.line;
      else
        EXPECT_EQ(w.find(nl::ATTR_WIPHY_TX_POWER_LEVEL), nullptr) << p.line;
      EXPECT_TRUE(was_logged(p.line)) << p.line;
      EXPECT_EQ(drv->phy.tx_power.get(), p.power);
    }
    // Protection flags are always taken, without a request.
    struct dot11_phy_mib want = drv->phy;
    want.flags.set(want.flags.get() | DOT11_PHY_ERP_PROTECTION | DOT11_PHY_NON_ERP_PRESENT);
    mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_tune_phy(drv, &want), 0);
    EXPECT_TRUE(cmds_since(peer, mark).empty());
    EXPECT_TRUE(drv->phy.flags.get() & DOT11_PHY_ERP_PROTECTION);
    pvnd_drv_destroy(drv);

    // A connected client interface locks the channel.
    rig.extra = [](nlpeer::Peer &p) { p.interfaces.push_back({4242, 0, 2, 2412, "wlan8"}); };
    drv = rig.open();
    ASSERT_NE(drv, nullptr);
    mark = rig.peer().requests().size();
    ASSERT_EQ(tune_channel(11), 0);
    std::vector<u8> sent = cmds_since(rig.peer(), mark);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), nl::CMD_SET_CHANNEL), 0);
    EXPECT_EQ(drv->phy.channel, 1);
    EXPECT_TRUE(was_logged("Locked frequency 2.412 GHz @ 20 MHz on radio pvr0"));
    pvnd_drv_destroy(drv);
  });
}

// 40 MHz channels: the PHY record's HT primary and secondary channels make
// the channel definition. The centre lies 10 MHz above the primary for a
// secondary channel above it and 10 MHz below for one below, channel n
// being 2407 + 5n MHz on 2.4 GHz and 5000 + 5n MHz on 5 GHz. The reverse
// (a definition back to the two channels) follows the same arithmetic.
TEST_F(Nl80211Drv, FortyMegahertzChannelDefinitions) {
  in_ns([] {
    Rig rig;
    struct Row {
      const char *what;
      int band;
      u8 primary, secondary;
      u32 freq, center;
    } rows[] = {
        {"2.4 GHz, secondary above", 0, 1, 5, 2412, 2422},
        {"2.4 GHz, secondary below", 0, 11, 7, 2462, 2452},
        {"5 GHz, secondary above", 1, 36, 40, 5180, 5190},
        {"5 GHz, secondary below", 1, 48, 44, 5240, 5230},
    };
    constexpr u32 kWidth40 = 2;
    for (size_t i = 0; i < ARRAY_SIZE(rows); i++) {
      const Row &r = rows[i];
      struct pvnd_drv *drv = rig.open(r.band);
      ASSERT_NE(drv, nullptr) << r.what << ": " << strerror(errno);
      nlpeer::Peer &peer = rig.peer();
      struct dot11_phy_mib want = drv->phy;
      want.channel = r.primary;
      want.ht_primary_channel = r.primary;
      want.ht_secondary_channel = r.secondary;
      want.flags.set(want.flags.get() | DOT11_PHY_40MHZ);

      // The idle radio is set to the channel definition.
      ASSERT_EQ(pvnd_drv_nl80211_tune_phy(drv, &want), 0) << r.what;
      Request set = peer.last(nl::CMD_SET_CHANNEL);
      EXPECT_EQ(set.u32_of(nl::ATTR_WIPHY_FREQ), r.freq) << r.what;
      EXPECT_EQ(set.u32_of(nl::ATTR_CHANNEL_WIDTH), kWidth40) << r.what;
      EXPECT_EQ(set.u32_of(nl::ATTR_CENTER_FREQ1), r.center) << r.what;
      // The width attribute alone says 40 MHz: no channel type, no second centre.
      EXPECT_EQ(set.ids(), (std::vector<u16>{nl::ATTR_IFINDEX, nl::ATTR_WIPHY_FREQ, nl::ATTR_CHANNEL_WIDTH,
                                             nl::ATTR_CENTER_FREQ1}))
          << r.what;
      EXPECT_TRUE(was_logged("Setting frequency " + std::to_string(r.freq / 1000) + "." +
                             std::to_string(r.freq % 1000) + " GHz @ 40 MHz on radio pvr0"))
          << r.what;
      // The record keeps the channels as the definition gives them back.
      EXPECT_EQ(drv->phy.channel, r.primary) << r.what;
      EXPECT_EQ(drv->phy.ht_primary_channel, r.primary) << r.what;
      EXPECT_EQ(drv->phy.ht_secondary_channel, r.secondary) << r.what;
      EXPECT_TRUE(drv->phy.flags.get() & DOT11_PHY_40MHZ) << r.what;

      // A BSS starts with the same definition.
      u32 vif = rig.bss[0];
      ASSERT_EQ(pvnd_drv_alloc_bss(drv, vif), 0) << r.what;
      struct packet *beacon = rig.beacon(r.primary);
      ASSERT_EQ(pvnd_drv_nl80211_start_vif(drv, vif, &drv->lmac, beacon), 0) << r.what;
      Request ap = peer.last(nl::CMD_START_AP);
      EXPECT_EQ(ap.u32_of(nl::ATTR_WIPHY_FREQ), r.freq) << r.what;
      EXPECT_EQ(ap.u32_of(nl::ATTR_CHANNEL_WIDTH), kWidth40) << r.what;
      EXPECT_EQ(ap.u32_of(nl::ATTR_CENTER_FREQ1), r.center) << r.what;
      EXPECT_TRUE(was_logged("BSS pvb0: Channel=" + std::to_string(r.freq) + " (" + std::to_string(r.center) +
                             "+0) 40"))
          << r.what;
      pvnd_drv_release_bss(drv, vif);
      packet_free(beacon);

      // A switch reported by the kernel to the band's other row: its
      // centre gives the secondary channel on the other side.
      const Row &o = rows[i ^ 1];
      peer.channel_switched(rig.radio, o.freq, kWidth40, o.center);
      struct pollfd pfd = {drv->event_fd, POLLIN, 0};
      ASSERT_EQ(poll(&pfd, 1, 2000), 1) << r.what;
      EXPECT_EQ(drv->ops.event(drv), PVND_DRV_EVENT_CHANNEL_SWITCH) << r.what;
      EXPECT_EQ(drv->phy.channel, o.primary) << r.what;
      EXPECT_EQ(drv->phy.ht_primary_channel, o.primary) << r.what;
      EXPECT_EQ(drv->phy.ht_secondary_channel, o.secondary) << r.what;
      pvnd_drv_destroy(drv);
    }
  });
}

TEST_F(Nl80211Drv, BssInterfacesStartUpdateAndRelease) {
  in_ns([] {
    Rig rig;
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr);
    nlpeer::Peer &peer = rig.peer();
    u32 vif = rig.bss[0];

    // Allocation: the interface must be of this wiphy.
    EXPECT_EQ(pvnd_drv_alloc_bss(drv, rig.other), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(pvnd_drv_alloc_bss(drv, vif), 0);
    Request ap = peer.last(nl::CMD_SET_INTERFACE);
    EXPECT_EQ(ap.u32_of(nl::ATTR_IFINDEX), vif);
    EXPECT_EQ(ap.u32_of(nl::ATTR_IFTYPE), nl::IFTYPE_AP);

    // Start: four queue settings, START_AP split at the TIM, SET_BSS.
    struct dot11_lmac_mib bss = drv->lmac;
    bss.rates[0] |= 0x80;
    bss.rates[1] |= 0x80;
    struct packet *beacon = rig.beacon(6);
    size_t mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_start_vif(drv, vif, &bss, beacon), 0) << strerror(errno);
    auto rqs = family_requests(peer, mark);
    ASSERT_EQ(rqs.size(), 6u);
    const u32 queues[4] = {2, 3, 1, 0};
    const u16 aifs[4] = {3, 7, 1, 1}, cwmin[4] = {15, 15, 7, 3}, cwmax[4] = {63, 1023, 15, 7},
              txop[4] = {0, 0, 94, 47};
    for (unsigned i = 0; i < 4; i++) {
      ASSERT_EQ(rqs[i].cmd, nl::CMD_SET_WIPHY);
      auto outer = rqs[i].find(nl::ATTR_WIPHY_TXQ_PARAMS);
      ASSERT_NE(outer, nullptr);
      auto inner = nlpeer::parse_attrs(outer->payload.data(), outer->payload.size());
      ASSERT_EQ(inner.size(), 1u);
      auto q = nlpeer::parse_attrs(inner[0].payload.data(), inner[0].payload.size());
      std::map<u16, u32> v;
      for (auto &a : q) {
        u32 x = 0;
        memcpy(&x, a.payload.data(), a.payload.size() < 4 ? a.payload.size() : 4);
        v[a.id()] = x;
      }
      EXPECT_EQ(v[nl::TXQ_ATTR_AC], queues[i]);
      EXPECT_EQ(v[nl::TXQ_ATTR_AIFS], aifs[i]);
      EXPECT_EQ(v[nl::TXQ_ATTR_CWMIN], cwmin[i]);
      EXPECT_EQ(v[nl::TXQ_ATTR_CWMAX], cwmax[i]);
      EXPECT_EQ(v[nl::TXQ_ATTR_TXOP], txop[i]);
    }
    ASSERT_EQ(rqs[4].cmd, nl::CMD_START_AP);
    Bytes tmpl = beacon_bytes(6);
    EXPECT_EQ(rqs[4].find(nl::ATTR_BEACON_HEAD)->payload, Bytes(tmpl.begin(), tmpl.begin() + kTimAt));
    EXPECT_EQ(rqs[4].find(nl::ATTR_BEACON_TAIL)->payload, Bytes(tmpl.begin() + kTimAt + 6, tmpl.end()));
    EXPECT_EQ(rqs[4].u32_of(nl::ATTR_BEACON_INTERVAL), 100u);
    EXPECT_EQ(rqs[4].u32_of(nl::ATTR_DTIM_PERIOD), 1u);
    EXPECT_EQ(rqs[4].u32_of(nl::ATTR_WIPHY_FREQ), 2437u);
    ASSERT_EQ(rqs[5].cmd, nl::CMD_SET_BSS);
    EXPECT_EQ(rqs[5].find(nl::ATTR_BSS_BASIC_RATES)->payload, (Bytes{2, 4}));
    EXPECT_TRUE(netif_get_flags(vif) & IFF_UP);
    EXPECT_EQ(count_logged("BSS pvb0: Beacon["), 1u);
    EXPECT_TRUE(was_logged("BSS pvb0: Channel=2437 (2437+0) 20"));
    EXPECT_TRUE(was_logged("BSS pvb0: Basic-Rates[2]=02 04"));

    // A template without a TIM is refused; the running beacon stays.
    Bytes no_tim = tmpl;
    no_tim.erase(no_tim.begin() + kTimAt, no_tim.begin() + kTimAt + 6);
    struct packet *bad = packet_alloc_copy(rig.pool, no_tim.data(), static_cast<u32>(no_tim.size()));
    EXPECT_EQ(pvnd_drv_nl80211_start_vif(drv, vif, &bss, bad), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(was_logged("TIM IE missing in beacon template"));
    EXPECT_EQ(pvnd_drv_nl80211_update_vif(drv, vif, bad), -1);
    EXPECT_EQ(errno, EINVAL);
    packet_free(bad);
    // A template of more than one buffer fails the same way, without the message.
    Bytes big = tmpl;
    big.resize(3000, 0);
    bad = packet_alloc_copy(rig.pool, big.data(), static_cast<u32>(big.size()));
    ASSERT_GT(bad->fragcount, 1);
    logged.clear();
    EXPECT_EQ(pvnd_drv_nl80211_start_vif(drv, vif, &bss, bad), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(count_logged("TIM IE missing"), 0u);
    packet_free(bad);

    // Update on the same channel: SET_BEACON only for a changed template.
    mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_update_vif(drv, vif, beacon), 0);
    EXPECT_EQ(cmds_since(peer, mark), std::vector<u8>{nl::CMD_SET_BSS});
    EXPECT_EQ(peer.last(nl::CMD_SET_BSS).find(nl::ATTR_BSS_BASIC_RATES), nullptr);
    struct packet *renamed = rig.beacon(6, "pvtest2");
    mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_update_vif(drv, vif, renamed), 0);
    EXPECT_EQ(cmds_since(peer, mark), (std::vector<u8>{nl::CMD_SET_BEACON, nl::CMD_SET_BSS}));
    packet_free(renamed);

    // Unknown and not started interfaces.
    EXPECT_EQ(pvnd_drv_nl80211_update_vif(drv, rig.bss[1], beacon), -1);
    EXPECT_TRUE(was_logged("Unknown BSS interface pvb1"));
    ASSERT_EQ(pvnd_drv_alloc_bss(drv, rig.bss[1]), 0);
    EXPECT_EQ(pvnd_drv_nl80211_update_vif(drv, rig.bss[1], beacon), -1);
    EXPECT_TRUE(was_logged("BSS interface pvb1 is not started"));
    EXPECT_EQ(count_logged("Failed to update BSS on interface pvb1: "), 2u);

    // Release: STOP_AP, the interface goes down, the slot is free again.
    auto *nd = reinterpret_cast<struct pvnd_drv_nl80211 *>(drv);
    EXPECT_EQ(nd->num_bss, 2u);
    mark = peer.requests().size();
    pvnd_drv_release_bss(drv, vif);
    EXPECT_EQ(cmds_since(peer, mark), std::vector<u8>{nl::CMD_STOP_AP});
    EXPECT_FALSE(netif_get_flags(vif) & IFF_UP);
    EXPECT_EQ(nd->num_bss, 1u);
    // A BSS that never started: STOP_AP answers ENETDOWN, which is not logged.
    logged.clear();
    pvnd_drv_release_bss(drv, rig.bss[1]);
    EXPECT_EQ(nd->num_bss, 0u);
    EXPECT_EQ(count_logged("Failed to stop BSS"), 0u);
    // An interface the radio does not hold is ignored: no request, count kept.
    mark = peer.requests().size();
    pvnd_drv_release_bss(drv, rig.bss[1]);
    pvnd_drv_release_bss(drv, 0);
    EXPECT_TRUE(cmds_since(peer, mark).empty());
    EXPECT_EQ(nd->num_bss, 0u);

    // The table holds 32 BSS interfaces.
    for (unsigned i = 0; i < PVND_MAX_VIFS; i++)
      ASSERT_EQ(pvnd_drv_alloc_bss(drv, rig.bss[i]), 0) << i;
    EXPECT_EQ(pvnd_drv_alloc_bss(drv, rig.bss[PVND_MAX_VIFS]), -1);
    EXPECT_TRUE(was_logged("No BSS interfaces available"));
    EXPECT_EQ(nd->num_bss, PVND_MAX_VIFS);
    packet_free(beacon);
    pvnd_drv_destroy(drv);
  });
}

TEST_F(Nl80211Drv, ChannelSwitchWithinAndAcrossBands) {
  in_ns([] {
    Rig rig;
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr);
    nlpeer::Peer &peer = rig.peer();
    u32 vif = rig.bss[0];
    ASSERT_EQ(pvnd_drv_alloc_bss(drv, vif), 0);
    struct packet *beacon = rig.beacon(6);
    ASSERT_EQ(pvnd_drv_nl80211_start_vif(drv, vif, &drv->lmac, beacon), 0);
    auto retune = [&](u8 channel) {
      struct dot11_phy_mib want = drv->phy;
      want.channel = channel;
      want.ht_primary_channel = channel;
      return pvnd_drv_nl80211_tune_phy(drv, &want);
    };

    // Within the band: no SET_CHANNEL while the BSS runs; the update
    // announces the switch with a CSA of count 2 in the running beacon.
    size_t mark = peer.requests().size();
    ASSERT_EQ(retune(11), 0);
    std::vector<u8> sent = cmds_since(peer, mark);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), nl::CMD_SET_CHANNEL), 0);
    EXPECT_EQ(drv->phy.channel, 11);
    struct packet *after = rig.beacon(11);
    mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_update_vif(drv, vif, after), 0);
    EXPECT_EQ(cmds_since(peer, mark), (std::vector<u8>{nl::CMD_CHANNEL_SWITCH, nl::CMD_SET_BSS}));
    EXPECT_TRUE(
        was_logged("Switching frequency from 2.437 GHz @ 20 MHz to 2.462 GHz @ 20 MHz on BSS interface pvb0"));
    Request cs = peer.last(nl::CMD_CHANNEL_SWITCH);
    EXPECT_EQ(cs.u32_of(nl::ATTR_WIPHY_FREQ), 2462u);
    EXPECT_EQ(cs.u32_of(nl::ATTR_CH_SWITCH_COUNT), 2u);
    EXPECT_EQ(cs.find(nl::ATTR_CH_SWITCH_BLOCK_TX), nullptr);
    Bytes next = beacon_bytes(11), old = beacon_bytes(6);
    EXPECT_EQ(cs.find(nl::ATTR_BEACON_HEAD)->payload, Bytes(next.begin(), next.begin() + kTimAt));
    EXPECT_EQ(cs.find(nl::ATTR_BEACON_TAIL)->payload, Bytes(next.begin() + kTimAt + 6, next.end()));
    const nlpeer::Attr *ies = cs.find(nl::ATTR_CSA_IES);
    ASSERT_NE(ies, nullptr);
    std::map<u16, Bytes> csa;
    for (auto &a : nlpeer::parse_attrs(ies->payload.data(), ies->payload.size()))
      csa[a.id()] = a.payload;
    Bytes announcing_tail(old.begin() + kTimAt + 6, old.end());
    Bytes element = {37, 3, 0, 11, 2};
    announcing_tail.insert(announcing_tail.end(), element.begin(), element.end());
    EXPECT_EQ(csa[nl::ATTR_BEACON_HEAD], Bytes(old.begin(), old.begin() + kTimAt));
    EXPECT_EQ(csa[nl::ATTR_BEACON_TAIL], announcing_tail);
    u16 offset = 0;
    memcpy(&offset, csa[nl::ATTR_CNTDWN_OFFS_BEACON].data(), 2);
    ASSERT_LT(offset, announcing_tail.size());
    EXPECT_EQ(offset, announcing_tail.size() - 1);
    EXPECT_EQ(announcing_tail[offset], 2);
    packet_free(after);

    // A refused switch restarts the BSS on the new channel.
    ASSERT_EQ(retune(1), 0);
    peer.errors[nl::CMD_CHANNEL_SWITCH] = EBUSY;
    after = rig.beacon(1);
    mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_update_vif(drv, vif, after), 0);
    EXPECT_EQ(cmds_since(peer, mark), (std::vector<u8>{nl::CMD_CHANNEL_SWITCH, nl::CMD_STOP_AP, nl::CMD_START_AP,
                                                        nl::CMD_SET_BSS}));
    EXPECT_EQ(count_logged("Failed to switch frequency on BSS interface pvb0: "), 1u);
    peer.errors.clear();
    packet_free(after);

    // Across bands: the BSS restarts on the new frequency.
    ASSERT_EQ(retune(36), 0);
    after = rig.beacon(36);
    mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_update_vif(drv, vif, after), 0);
    EXPECT_EQ(cmds_since(peer, mark), (std::vector<u8>{nl::CMD_STOP_AP, nl::CMD_START_AP, nl::CMD_SET_BSS}));
    EXPECT_TRUE(was_logged("Switching frequency band from 2.4 GHz to 5 GHz on BSS interface pvb0"));
    EXPECT_TRUE(was_logged("Restarting BSS on interface pvb0 with frequency 5.180 GHz @ 20 MHz"));
    EXPECT_EQ(peer.last(nl::CMD_START_AP).u32_of(nl::ATTR_WIPHY_FREQ), 5180u);
    EXPECT_TRUE(peer.ap_started[vif]);
    packet_free(after);

    // A failed restart fails the update and keeps the stored channel.
    ASSERT_EQ(retune(40), 0);
    after = rig.beacon(40);
    peer.errors[nl::CMD_START_AP] = EIO;
    peer.errors[nl::CMD_CHANNEL_SWITCH] = EIO;
    EXPECT_EQ(pvnd_drv_nl80211_update_vif(drv, vif, after), -1);
    auto *nd = reinterpret_cast<struct pvnd_drv_nl80211 *>(drv);
    EXPECT_EQ(nd->bss[0].chandef.freq, 5180u);
    EXPECT_EQ(count_logged("Failed to restart BSS on interface pvb0: "), 1u);
    peer.errors.clear();
    packet_free(after);
    packet_free(beacon);
    pvnd_drv_destroy(drv);
  });
}

// A station record as the low MAC keeps it.
struct dot11_lmac_sta station(bool qos_ht) {
  struct dot11_lmac_sta sta;
  memset(&sta, 0, sizeof sta);
  memcpy(sta.mib.sta, kStaMac.data(), 6);
  sta.mib.aid.set(5);
  sta.mib.listen_interval.set(10);
  const u8 rates[] = {0x82, 0x84, 0x8b, 0x96};
  memcpy(sta.mib.rates, rates, sizeof rates);
  sta.mib.num_rates = sizeof rates;
  if (qos_ht) {
    lsta_set(&sta.mib, LSTA_QOS, 1);
    lsta_set(&sta.mib, LSTA_MAX_SP, 2);
    lsta_set(&sta.mib, LSTA_UAPSD_VO, 1);
    u8 ht[28] = {DOT11_IE_HT_CAPS, 26, 0xef, 0x19, 0x1b, 0xff, 0xff};
    EXPECT_EQ(dot11_ie_read_ht_caps(ht, &sta.mib), 0);
  }
  return sta;
}

TEST_F(Nl80211Drv, StationsAndKeys) {
  in_ns([] {
    Rig rig;
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr);
    nlpeer::Peer &peer = rig.peer();
    u32 vif = rig.bss[0];
    ASSERT_EQ(pvnd_drv_alloc_bss(drv, vif), 0);

    // A QoS and HT station: NEW_STATION with the optional parts, then SET_STATION.
    struct dot11_lmac_sta sta = station(true);
    size_t mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_add_sta(drv, vif, &sta), 5);
    EXPECT_EQ(cmds_since(peer, mark), (std::vector<u8>{nl::CMD_NEW_STATION, nl::CMD_SET_STATION}));
    Request ns = peer.last(nl::CMD_NEW_STATION);
    EXPECT_EQ(ns.find(nl::ATTR_MAC)->payload, kStaMac);
    EXPECT_EQ(ns.find(nl::ATTR_STA_SUPPORTED_RATES)->payload, (Bytes{0x82, 0x84, 0x8b, 0x96}));
    u16 aid = 0;
    memcpy(&aid, ns.find(nl::ATTR_STA_AID)->payload.data(), 2);
    EXPECT_EQ(aid, 5);
    ASSERT_NE(ns.find(nl::ATTR_STA_WME), nullptr);
    ASSERT_NE(ns.find(nl::ATTR_HT_CAPABILITY), nullptr);
    EXPECT_EQ(ns.find(nl::ATTR_HT_CAPABILITY)->payload.size(), 26u);
    auto wme = nlpeer::parse_attrs(ns.find(nl::ATTR_STA_WME)->payload.data(), ns.find(nl::ATTR_STA_WME)->payload.size());
    ASSERT_EQ(wme.size(), 2u);
    EXPECT_EQ(wme[0].payload, Bytes{0x01});  // U-APSD on AC_VO
    EXPECT_EQ(wme[1].payload, Bytes{0x02});  // max SP
    EXPECT_TRUE(peer.stations[std::make_pair(vif, kStaMac)].authorized);
    EXPECT_EQ(count_logged("Add STA 02:11:22:33:44:55: HT-Capabilities[26]="), 1u);

    // Station statistics from GET_STATION.
    struct dot11_stats stats;
    ASSERT_EQ(pvnd_drv_nl80211_get_sta(drv, vif, kStaMac.data(), &stats), 0);
    EXPECT_EQ(stats.rx_fragments, 10u);
    EXPECT_EQ(stats.tx_fragments, 11u);
    EXPECT_EQ(stats.rx_octets, 5000000000ull);
    EXPECT_EQ(stats.tx_octets, 4242u);
    EXPECT_EQ(stats.tx_rate, 6500000u);
    EXPECT_EQ(stats.last_tx, 0u);
    EXPECT_EQ(stats.last_rx, static_cast<u32>(clock_now.sec));
    // The last reception in seconds of the cached clock, also after the
    // millisecond reading has wrapped (about 49.7 days of uptime).
    struct clock_time saved = clock_now;
    clock_now = {5000000, 250000};
    peer.sta_inactive_ms = 3500;
    ASSERT_EQ(pvnd_drv_nl80211_get_sta(drv, vif, kStaMac.data(), &stats), 0);
    clock_now = saved;
    peer.sta_inactive_ms = 120;
    EXPECT_EQ(stats.last_rx, 5000000u - 3u);

    // Keys: the pairwise key with the station's MAC, the group key without.
    const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    mark = peer.requests().size();
    ASSERT_EQ(pvnd_drv_nl80211_install_key(drv, vif, kStaMac.data(), 0x04AC0F00, 0, key, 16), 0);
    ASSERT_EQ(pvnd_drv_nl80211_install_key(drv, vif, nullptr, 0x02F25000, 1, key, 16), 0);
    auto rqs = family_requests(peer, mark);
    ASSERT_EQ(rqs.size(), 4u);
    EXPECT_EQ(rqs[0].cmd, nl::CMD_NEW_KEY);
    EXPECT_EQ(rqs[0].find(nl::ATTR_MAC)->payload, kStaMac);
    EXPECT_EQ(rqs[0].u32_of(nl::ATTR_KEY_CIPHER), 0x000FAC04u);
    EXPECT_EQ(rqs[0].find(nl::ATTR_KEY_SEQ)->payload, Bytes(6, 0));
    EXPECT_EQ(rqs[0].find(nl::ATTR_KEY_DATA)->payload, Bytes(key, key + 16));
    EXPECT_EQ(rqs[1].cmd, nl::CMD_SET_KEY);
    EXPECT_NE(rqs[1].find(nl::ATTR_KEY_DEFAULT), nullptr);
    auto types = rqs[1].find(nl::ATTR_KEY_DEFAULT_TYPES);
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(nlpeer::parse_attrs(types->payload.data(), types->payload.size())[0].id(),
              nl::KEY_DEFAULT_TYPE_UNICAST);
    EXPECT_EQ(rqs[2].cmd, nl::CMD_NEW_KEY);
    EXPECT_EQ(rqs[2].find(nl::ATTR_MAC), nullptr);
    EXPECT_EQ(rqs[2].u32_of(nl::ATTR_KEY_CIPHER), 0x000FAC02u);  // the WPA suite as its IEEE counterpart
    types = rqs[3].find(nl::ATTR_KEY_DEFAULT_TYPES);
    EXPECT_EQ(nlpeer::parse_attrs(types->payload.data(), types->payload.size())[0].id(),
              nl::KEY_DEFAULT_TYPE_MULTICAST);
    // A key longer than 32 bytes, or one the peer refuses.
    u8 long_key[33] = {};
    EXPECT_EQ(pvnd_drv_nl80211_install_key(drv, vif, kStaMac.data(), 0x04AC0F00, 0, long_key, 33), -1);
    EXPECT_EQ(errno, EINVAL);
    peer.errors[nl::CMD_SET_KEY] = EINVAL;
    EXPECT_EQ(pvnd_drv_nl80211_install_key(drv, vif, kStaMac.data(), 0x04AC0F00, 0, key, 16), -1);
    peer.errors.clear();
    // The transmit counter of a key, and its removal.
    u64 tsc = 1;
    ASSERT_EQ(pvnd_drv_nl80211_get_key_seq(drv, vif, kStaMac.data(), 0, &tsc), 0);
    EXPECT_EQ(tsc, 0u);
    EXPECT_EQ(pvnd_drv_nl80211_remove_key(drv, vif, kStaMac.data(), 0), 0);
    EXPECT_EQ(pvnd_drv_nl80211_get_key_seq(drv, vif, kStaMac.data(), 0, &tsc), -1);

    // Removal.
    mark = peer.requests().size();
    EXPECT_EQ(pvnd_drv_nl80211_del_sta(drv, vif, kStaMac.data()), 0);
    EXPECT_EQ(cmds_since(peer, mark), std::vector<u8>{nl::CMD_DEL_STATION});
    EXPECT_EQ(peer.stations.size(), 0u);

    // A station with neither QoS nor HT: the mandatory parameters only.
    struct dot11_lmac_sta plain = station(false);
    ASSERT_EQ(pvnd_drv_nl80211_add_sta(drv, vif, &plain), 5);
    std::vector<u16> ids = peer.last(nl::CMD_NEW_STATION).ids();
    EXPECT_EQ(ids, (std::vector<u16>{nl::ATTR_IFINDEX, nl::ATTR_MAC, nl::ATTR_STA_AID, nl::ATTR_STA_LISTEN_INTERVAL,
                                     nl::ATTR_STA_CAPABILITY, nl::ATTR_STA_FLAGS2, nl::ATTR_STA_SUPPORTED_RATES}));

    // Failures remove the station again.
    struct {
      u8 failing;
      const char *line;
    } failures[] = {{nl::CMD_NEW_STATION, "Failed to add station 02:11:22:33:44:55 on pvb0: "},
                    {nl::CMD_SET_STATION, "Failed to authorize station 02:11:22:33:44:55 on pvb0: "}};
    for (auto &f : failures) {
      peer.errors[f.failing] = EPERM;
      mark = peer.requests().size();
      EXPECT_EQ(pvnd_drv_nl80211_add_sta(drv, vif, &plain), -1) << f.line;
      EXPECT_EQ(cmds_since(peer, mark).back(), nl::CMD_DEL_STATION) << f.line;
      EXPECT_EQ(count_logged(f.line), 1u) << f.line;
      peer.errors.clear();
    }
    pvnd_drv_destroy(drv);
  });
}

// The largest HE Capabilities element a station can send: all three MCS map
// pairs and PPE thresholds for 8 streams and 4 RU sizes. Its body after the
// extension identifier is 17 + 12 + 25 = 54 bytes, exactly the room of the
// station parameters, so it goes to the kernel whole, thresholds included.
TEST_F(Nl80211Drv, LargestHeCapabilitiesSentWhole) {
  in_ns([] {
    Rig rig;
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr);
    nlpeer::Peer &peer = rig.peer();
    u32 vif = rig.bss[0];
    ASSERT_EQ(pvnd_drv_alloc_bss(drv, vif), 0);

    struct dot11_mib_he_station_config c = {};
    struct dot11_mib_he_beamforming bf = {};
    struct dot11_mib_he_phy phy = {};
    c.implemented = 1;
    memset(c.rx_mcs_80, 2, 8);
    memset(c.tx_mcs_80, 1, 8);
    memset(c.rx_mcs_160, 1, 8);
    memset(c.tx_mcs_160, 0, 8);
    memset(c.rx_mcs_8080, 0, 8);
    memset(c.tx_mcs_8080, 3, 8);
    phy.channel_width_set = 0x02 | DOT11_HE_WIDTH_160 | DOT11_HE_WIDTH_8080;
    u8 ppe[2 * DOT11_PPE_MAX] = {};
    for (unsigned i = 0; i < DOT11_PPE_MAX; i++) {
      u8 *e = ppe + 2 * i;
      dot11_bits_set(e, PPE_STREAM, i / 4 + 1);
      dot11_bits_set(e, PPE_RU, i % 4);
      dot11_bits_set(e, PPE_PPET16, i % 8);
      dot11_bits_set(e, PPE_PPET8, (i + 3) % 8);
    }
    u8 element[64] = {};
    ASSERT_EQ(dot11_ie_make_he_caps(&c, &bf, &phy, ppe, DOT11_PPE_MAX, element, sizeof element), 2 + 1 + 54);
    struct dot11_lmac_sta sta = station(true);
    ASSERT_EQ(dot11_ie_read_he_caps(element, &sta.mib), 0);

    logged.clear();
    ASSERT_EQ(pvnd_drv_nl80211_add_sta(drv, vif, &sta), 5);
    Request ns = peer.last(nl::CMD_NEW_STATION);
    const nlpeer::Attr *he = ns.find(nl::ATTR_HE_CAPABILITY);
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->payload, Bytes(element + 3, element + 3 + 54));
    EXPECT_EQ(count_logged("too long"), 0u);
    EXPECT_EQ(count_logged("STA 02:11:22:33:44:55: HE-Capabilities[54]="), 1u);
    pvnd_drv_destroy(drv);
  });
}

// The back end's key record is wiped after NEW_KEY and after GET_KEY (whose
// answer may carry the key bytes): no copy of the key is left in the stack
// that its calls used.
TEST_F(Nl80211Drv, KeyRecordsWipedAfterUse) {
  in_ns([] {
    static const u8 kKey[16] = {0xc3, 0x5e, 0x91, 0x0d, 0x7a, 0xe2, 0x48, 0xb6,
                                0x13, 0xfd, 0x6c, 0x29, 0xa4, 0x87, 0x3b, 0xd0};
    namespace lb = left_behind;
    Rig rig;
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr);
    nlpeer::Peer &peer = rig.peer();
    peer.key_data_in_get = true;
    u32 vif = rig.bss[0];
    ASSERT_EQ(pvnd_drv_alloc_bss(drv, vif), 0);

    // The scan finds a copy that a frame leaves behind.
    lb::clear_stack();
    ASSERT_EQ(lb::below_padding([] { return lb::unwiped_copy(kKey, sizeof kKey); }), 0);
    EXPECT_TRUE(lb::on_stack(kKey, sizeof kKey)) << "control";

    for (const u8 *mac : {kStaMac.data(), static_cast<const u8 *>(nullptr)}) {
      const u8 index = mac ? 0 : 1;
      const char *what = mac ? "pairwise" : "group";
      lb::clear_stack();
      ASSERT_EQ(lb::below_padding([&] {
                  return pvnd_drv_nl80211_install_key(drv, vif, mac, 0x04AC0F00, index, kKey, sizeof kKey);
                }),
                0)
          << what;
      EXPECT_FALSE(lb::on_stack(kKey, sizeof kKey)) << what << " NEW_KEY";
      EXPECT_EQ(peer.keys[std::make_tuple(vif, mac ? kStaMac : Bytes{}, index)].data, Bytes(kKey, kKey + 16))
          << what;

      u64 tsc = 1;
      lb::clear_stack();
      ASSERT_EQ(lb::below_padding([&] { return pvnd_drv_nl80211_get_key_seq(drv, vif, mac, index, &tsc); }), 0)
          << what;
      EXPECT_EQ(tsc, 0u) << what;
      EXPECT_FALSE(lb::on_stack(kKey, sizeof kKey)) << what << " GET_KEY";
    }
    pvnd_drv_destroy(drv);
  });
}

TEST_F(Nl80211Drv, MicFailureAndChannelSwitchEvents) {
  in_ns([] {
    Rig rig;
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr);
    nlpeer::Peer &peer = rig.peer();
    u32 vif = rig.bss[0];
    auto wait_readable = [&] {
      struct pollfd pfd = {drv->event_fd, POLLIN, 0};
      return poll(&pfd, 1, 2000) == 1;
    };
    u32 ifindex = 0;
    u8 mac[6];
    EXPECT_EQ(drv->ops.event(drv), -1);  // nothing pending
    EXPECT_EQ(drv->ops.get_mic_failure(drv, &ifindex, mac), -1);

    peer.mic_failure(vif, kStaMac, 1);
    ASSERT_TRUE(wait_readable());
    EXPECT_EQ(drv->ops.event(drv), PVND_DRV_EVENT_MIC_FAILURE);
    ASSERT_EQ(drv->ops.get_mic_failure(drv, &ifindex, mac), 0);
    EXPECT_EQ(ifindex, vif);
    EXPECT_EQ(Bytes(mac, mac + 6), kStaMac);

    // A channel switch on an interface of this wiphy.
    peer.channel_switched(vif, 2462, 1, 2462);
    ASSERT_TRUE(wait_readable());
    EXPECT_EQ(drv->ops.event(drv), PVND_DRV_EVENT_CHANNEL_SWITCH);
    EXPECT_EQ(drv->phy.channel, 11);
    EXPECT_TRUE(was_logged("Frequency switched to 2.462 GHz @ 20 MHz on radio pvr0"));
    EXPECT_EQ(drv->ops.get_mic_failure(drv, &ifindex, mac), -1);
    // The same channel again, and a switch of another wiphy's interface.
    peer.channel_switched(vif, 2462, 1, 2462);
    ASSERT_TRUE(wait_readable());
    EXPECT_EQ(drv->ops.event(drv), -1);
    peer.channel_switched(rig.other, 5200, 1, 5200);
    ASSERT_TRUE(wait_readable());
    EXPECT_EQ(drv->ops.event(drv), -1);
    EXPECT_EQ(drv->phy.channel, 11);
    pvnd_drv_destroy(drv);
  });
}

// tshark's nl80211 dissector decodes what the back end sends for a BSS and
// a station's life, in the order of the operations. (The dissector reads
// the CSA_IES nest of a channel switch as 802.11 elements, so the switch is
// checked against the peer above instead.)
TEST_F(Nl80211Drv, RecordedRequestsDecodeInTshark) {
  if (system("command -v tshark >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "tshark is not installed";
  in_ns([] {
    Rig rig;
    TempDir dir("/tmp/pvdrv-pcap-XXXXXX");
    rig.pcap = dir.path + "/drv.pcap";
    struct pvnd_drv *drv = rig.open();
    ASSERT_NE(drv, nullptr);
    u32 vif = rig.bss[0];
    ASSERT_EQ(pvnd_drv_alloc_bss(drv, vif), 0);
    struct packet *beacon = rig.beacon(6);
    ASSERT_EQ(pvnd_drv_nl80211_start_vif(drv, vif, &drv->lmac, beacon), 0);
    struct dot11_lmac_sta sta = station(true);
    ASSERT_EQ(pvnd_drv_nl80211_add_sta(drv, vif, &sta), 5);
    const u8 key[16] = {};
    ASSERT_EQ(pvnd_drv_nl80211_install_key(drv, vif, kStaMac.data(), 0x04AC0F00, 0, key, 16), 0);
    ASSERT_EQ(pvnd_drv_nl80211_install_key(drv, vif, nullptr, 0x04AC0F00, 1, key, 16), 0);
    ASSERT_EQ(pvnd_drv_nl80211_del_sta(drv, vif, kStaMac.data()), 0);
    pvnd_drv_release_bss(drv, vif);
    pvnd_drv_destroy(drv);
    packet_free(beacon);

    // tshark's decoded command numbers, in the order of the messages; its
    // display texts differ between versions and are not relied on.
    EXPECT_EQ(tshark_problems(rig.pcap, "-Y netlink"), "");
    std::vector<long> seen;
    for (const auto &row : tshark_pcap_fields(rig.pcap, {"nl80211.cmd"}, "-Y netlink"))
      for (const auto &v : tshark_values(row[0]))
        seen.push_back(strtol(v.c_str(), nullptr, 0));
    ASSERT_FALSE(seen.empty()) << "tshark decoded no nl80211 command in " << rig.pcap;
    std::vector<long> order = {nl80211::CMD_SET_INTERFACE, nl80211::CMD_START_AP, nl80211::CMD_SET_BSS,
                               nl80211::CMD_NEW_STATION,   nl80211::CMD_SET_STATION,
                               nl80211::CMD_NEW_KEY,       nl80211::CMD_SET_KEY,
                               nl80211::CMD_NEW_KEY,       nl80211::CMD_SET_KEY,
                               nl80211::CMD_DEL_STATION,   nl80211::CMD_STOP_AP};
    auto at = seen.begin();
    for (long cmd : order) {
      at = std::find(at, seen.end(), cmd);
      ASSERT_NE(at, seen.end()) << "nl80211 command " << cmd << " missing or out of order";
      ++at;
    }
  });
}

}  // namespace

// The Radio node on a Radiotap device (a tap with the Radiotap link type)
// and a driver back end of the test's own, in a network namespace of the
// test's own: the BSS claimed, started, updated and released in the
// driver; template and LMAC tuning; a station that scapy's frames
// authenticate and associate, its keys, counters and transmit headers; and
// the station's removal, which disassociates it first.
#include <malloc.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/control/notify.h"
#include "daemon/nodes/radio.h"
#include "daemon/nodes/route.h"
#include "daemon/nodes/service.h"
#include "tests/common/daemon_state.h"
#include "tests/common/e2e.h"
#include "tests/common/left_behind.h"
#include "tests/common/netns.h"
#include "tests/daemon/radio_fixture.h"
#include "tests/wlan/lmac_frames.h"

using namespace radio_test;

namespace {

const Bytes BSS_MAC(lmac_test::BSSID, lmac_test::BSSID + 6);
const Bytes STA_MAC(lmac_test::STA, lmac_test::STA + 6);
const Bytes SSID_ELEMENT = {0, 6, 'p', 'v', 't', 'e', 's', 't'};

size_t count(const std::vector<std::string> &calls, const std::string &name) {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

class RadioNode : public NetnsTest {
 protected:
  RadioNode() : NetnsTest("pvrn") {}

  struct World {
    State *state;
    struct pvnd_dev *dev;
    struct pvnd_node *node;
    struct pvnd_radio_node *rn;
    int tap;
    u32 bss_ifindex;
  };

  // Runs body in the namespace with the monitor tap, a BSS interface bss0 (a veth)
  // with the scapy frames' BSSID, the device and a Radio node on bss0.
  void with_node(const std::function<void(World &)> &body) {
    in_ns([&] {
      int tap = open_monitor_tap("mon0");
      ASSERT_GE(tap, 0) << strerror(errno);
      ASSERT_EQ(sh("ip link add bss0 address 02:00:5e:00:00:01 type veth peer name bss0p"), 0);
      FakeDriver driver;
      fake_reset(&driver, mac(0x01, 0xaa));
      fake = &driver;
      {
        State state;
        struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_RADIOTAP, if_nametoindex("mon0"));
        ASSERT_NE(dev, nullptr) << strerror(errno);
        u32 ifindex = if_nametoindex("bss0");
        struct pvnd_node *node = pvnd_radio_create(state.get(), ifindex);
        ASSERT_NE(node, nullptr) << strerror(errno);
        World w = {&state, dev, node, pvnd_radio_of(node), tap, ifindex};
        body(w);
      }
      fake = nullptr;
      close(tap);
    });
  }

  static int tune_template(World &w, const Bytes &elements) {
    return w.node->ops.ctl->tune_template(w.node, elements.data(), static_cast<u32>(elements.size()));
  }

  // A frame from the station through the tap, with a bare Radiotap header.
  static void from_station(World &w, const Bytes &frame) {
    Bytes f = cat({radiotap(), frame});
    ASSERT_EQ(write(w.tap, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // The next frame the device sent within timeout_ms whose 802.11 frame
  // control matches fc; empty when none came.
  static Bytes sent_frame(World &w, u16 fc, int timeout_ms = 3000) {
    Bytes found;
    pump_until(w.state->get(), [&] {
      for (const Bytes &f : drain(w.tap)) {
        u32 rtlen = f.size() >= 4 ? static_cast<u32>(f[2] | f[3] << 8) : 0;
        if (found.empty() && f.size() >= rtlen + 2 && static_cast<u16>(f[rtlen] | f[rtlen + 1] << 8) == fc)
          found = f;
      }
      return !found.empty();
    }, timeout_ms);
    return found;
  }
};

TEST_F(RadioNode, CreationFromTheBssInterface) {
  with_node([](World &w) {
    EXPECT_EQ(w.node->mib.type, PVND_NODE_RADIO);
    EXPECT_EQ(w.node->mib.radio_ifindex.get(), w.bss_ifindex);
    EXPECT_STREQ(w.node->mib.ifname, "bss0");
    EXPECT_EQ(Bytes(w.node->mib.bssid, w.node->mib.bssid + 6), BSS_MAC);
    // Without a device: a zeroed PHY record, and no flows.
    struct dot11_phy_mib phy;
    memset(&phy, 0xee, sizeof phy);
    ASSERT_EQ(w.node->ops.ctl->get_phy(w.node, &phy), 0);
    EXPECT_EQ(phy.channel, 0);
    struct pvnd_fid fid = fid_of(BSS_MAC, STA_MAC);
    errno = 0;
    EXPECT_EQ(w.node->ops.new_flow(w.node, BSS_MAC.data(), STA_MAC.data(), &fid), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(tune_template(w, SSID_ELEMENT), -1);
    EXPECT_EQ(errno, EBUSY);
    // An interface without an Ethernet address, and none at all.
    errno = 0;
    EXPECT_EQ(pvnd_radio_create(w.state->get(), if_nametoindex("mon0")), nullptr);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(count_logged("Invalid hw protocol 803 on mon0"), 1u);
    EXPECT_EQ(pvnd_radio_create(w.state->get(), 0x7ffffff0), nullptr);
    EXPECT_EQ(count_logged("Failed get name for ifindex "), 1u);
    EXPECT_EQ(count_logged("Failed to create radio node: "), 2u);
  });
}

// Attach claims the BSS; a template with an SSID starts it, later changes
// update it; detach releases it and a new attach starts it again.
TEST_F(RadioNode, BssLifecycleInTheDriver) {
  with_node([](World &w) {
    ASSERT_EQ(pvnd_node_attach(w.node, 0, w.dev), 0);
    EXPECT_EQ(fake->calls, std::vector<std::string>{"alloc_bss"});
    EXPECT_EQ(fake->ifindexes, std::vector<u32>{w.bss_ifindex});
    struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(w.dev);
    ASSERT_EQ(rdev->nbss, 1u);
    EXPECT_EQ(Bytes(rdev->bss[0], rdev->bss[0] + 6), BSS_MAC);
    EXPECT_FALSE(w.rn->started) << "no SSID, no beacon";

    ASSERT_EQ(tune_template(w, SSID_ELEMENT), 0);
    ASSERT_EQ(count(fake->calls, "start_vif"), 1u);
    const Bytes &beacon = fake->beacons.back();
    ASSERT_GE(beacon.size(), 36u + SSID_ELEMENT.size());
    EXPECT_EQ(beacon[0], 0x80);
    EXPECT_EQ(Bytes(beacon.begin() + 16, beacon.begin() + 22), BSS_MAC);
    EXPECT_NE(std::search(beacon.begin(), beacon.end(), SSID_ELEMENT.begin(), SSID_ELEMENT.end()), beacon.end());
    EXPECT_TRUE(w.rn->started);
    u8 stored[64];
    EXPECT_EQ(w.node->ops.ctl->get_template(w.node, stored, sizeof stored), 8);
    EXPECT_EQ(Bytes(stored, stored + 8), SSID_ELEMENT);

    // Refused templates change nothing, in the driver or in the low MAC:
    // the BSS runs on with the template it had.
    struct Case {
      Bytes elements;
      int error;
      const char *failing;  // the driver slot that refuses, or NULL
    };
    const Case refused[] = {{Bytes(1025, 0), ENOBUFS, nullptr},
                            {{}, EINVAL, nullptr},
                            {{0, 6, 'p', 'v'}, EINVAL, nullptr},
                            {{0, 5, 'o', 't', 'h', 'e', 'r'}, EPERM, "update_vif"}};
    for (const Case &c : refused) {
      fake->fail = c.failing ? c.failing : "";
      errno = 0;
      EXPECT_EQ(tune_template(w, c.elements), -1);
      EXPECT_EQ(errno, c.error);
      fake->fail.clear();
      EXPECT_EQ(w.node->ops.ctl->get_template(w.node, nullptr, 0), 8);
      ASSERT_TRUE(w.rn->ready);
      struct packet *running = dot11_lmac_get_template(&w.rn->bss);
      ASSERT_NE(running, nullptr);
      const Bytes frame(running->data, running->data + running->length);
      EXPECT_NE(std::search(frame.begin(), frame.end(), SSID_ELEMENT.begin(), SSID_ELEMENT.end()), frame.end());
    }

    // A running BSS follows a new template, the device's PHY changes and
    // Tune-LMAC through update_vif.
    const Bytes other = {0, 5, 'o', 't', 'h', 'e', 'r'};
    ASSERT_EQ(tune_template(w, other), 0);
    EXPECT_EQ(fake->calls.back(), "update_vif");
    struct dot11_phy_mib phy;
    ASSERT_EQ(pvnd_radiotap_get_phy(w.dev, &phy), 0);
    phy.channel = 11;
    ASSERT_EQ(pvnd_radiotap_tune_phy(w.dev, &phy), 0);
    EXPECT_EQ(fake->calls.back(), "update_vif") << "the device change reaches the node";
    struct dot11_lmac_mib lmac;
    ASSERT_EQ(w.node->ops.ctl->get_lmac(w.node, &lmac), 0);
    EXPECT_EQ(Bytes(lmac.bssid, lmac.bssid + 6), BSS_MAC);
    ASSERT_EQ(w.node->ops.ctl->tune_lmac(w.node, &lmac), 0);
    EXPECT_EQ(fake->calls.back(), "update_vif");
    lmac.bssid[5] ^= 1;
    errno = 0;
    EXPECT_EQ(w.node->ops.ctl->tune_lmac(w.node, &lmac), -1);
    EXPECT_EQ(errno, EINVAL);

    // Detach releases the BSS and forgets that it ran; attach starts it
    // again rather than updating a BSS the driver no longer runs.
    pvnd_node_detach(w.node, 0);
    EXPECT_EQ(fake->calls.back(), "release_bss");
    EXPECT_EQ(rdev->nbss, 0u);
    EXPECT_FALSE(w.rn->started);
    fake->calls.clear();
    ASSERT_EQ(pvnd_node_attach(w.node, 0, w.dev), 0);
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"alloc_bss", "start_vif"}));

    // An attach whose BSS cannot start leaves nothing claimed.
    pvnd_node_detach(w.node, 0);
    fake->calls.clear();
    fake->fail = "start_vif";
    errno = 0;
    EXPECT_EQ(pvnd_node_attach(w.node, 0, w.dev), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"alloc_bss", "start_vif", "release_bss"}));
    EXPECT_EQ(rdev->nbss, 0u);
    EXPECT_EQ(w.node->devices[0], nullptr);
    fake->fail.clear();
  });
}

// A station authenticates and associates with scapy's frames, gets its
// key, is polled, is sent frames, and leaves when its flow is removed.
TEST_F(RadioNode, StationThroughItsFlow) {
  if (!lmac_test::have_scapy())
    GTEST_FAIL() << "needs scapy";
  auto frames = lmac_test::scapy_frames("requests");
  with_node([&](World &w) {
    ASSERT_EQ(pvnd_node_attach(w.node, 0, w.dev), 0);
    ASSERT_EQ(tune_template(w, SSID_ELEMENT), 0);
    struct pvnd_fid fid = fid_of(BSS_MAC, STA_MAC);
    struct pvnd_flow *flow = w.node->ops.new_flow(w.node, BSS_MAC.data(), STA_MAC.data(), &fid);
    ASSERT_NE(flow, nullptr);
    Subscriber notes(&w.state->get()->private_subs);
    fake->aid = 5;
    (void)drain(w.tap);

    from_station(w, frames["auth_open"]);
    Bytes auth = sent_frame(w, 0x00b0);
    ASSERT_FALSE(auth.empty()) << "the low MAC answers the authentication";
    ASSERT_EQ(auth[2], 10) << "10-byte Radiotap header";
    EXPECT_EQ(auth[4] | auth[5] << 8, 0x8000) << "TX flags present";
    EXPECT_EQ(auth[8] | auth[9] << 8, 0x0010);
    EXPECT_EQ(Bytes(auth.begin() + 14, auth.begin() + 20), STA_MAC);

    from_station(w, frames["assoc"]);
    Bytes resp = sent_frame(w, 0x0010);
    ASSERT_FALSE(resp.empty()) << "the low MAC answers the association";
    EXPECT_EQ(resp[10 + 26] | resp[10 + 27] << 8, 0) << "status";
    EXPECT_EQ(count(fake->calls, "add_sta"), 1u);
    EXPECT_EQ(w.rn->bss.mib.associated.get(), 1);
    EXPECT_EQ(notes.codes(), std::vector<u32>{PVND_MSG_ASSOCIATED});
    struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(w.dev);
    EXPECT_EQ(rdev->phy.non_ht_assoc, 1) << "the PHY state counts the station";

    // No BSS changes while a station is associated.
    struct dot11_lmac_mib lmac;
    ASSERT_EQ(w.node->ops.ctl->get_lmac(w.node, &lmac), 0);
    errno = 0;
    EXPECT_EQ(w.node->ops.ctl->tune_lmac(w.node, &lmac), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(tune_template(w, SSID_ELEMENT), -1);
    EXPECT_EQ(errno, EBUSY);

    // A pairwise key waits for Activate-Key; a second one finds none.
    const struct pvnd_node_ops *ctl = w.node->ops.ctl;
    const Bytes key(16, 0x5a);
    ASSERT_EQ(ctl->install_key(flow, 0x04AC0F00, 0, key.data(), 16), 0);
    EXPECT_EQ(count(fake->calls, "install_key"), 0u);
    ASSERT_EQ(ctl->activate_key(flow), 0);
    ASSERT_EQ(fake->keys.size(), 1u);
    EXPECT_EQ(fake->keys[0], cat({STA_MAC, key}));
    errno = 0;
    EXPECT_EQ(ctl->activate_key(flow), -1);
    EXPECT_EQ(errno, ENOENT);
    u8 tsc[8];
    ASSERT_EQ(ctl->get_key_tsc(flow, 0, tsc), 0);
    EXPECT_EQ(Bytes(tsc, tsc + 8), (Bytes{0, 0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ctl->remove_key(flow, 0), 0);

    // Polling adds the driver's differences to the flow's and the node's
    // totals.
    fake->stats.tx_fragments = 10;
    fake->stats.tx_octets = 1000;
    fake->stats.rx_fragments = 4;
    pvnd_radio_poll(flow);
    fake->stats.tx_fragments = 15;
    pvnd_radio_poll(flow);
    ASSERT_EQ(ctl->get_lmac(w.node, &lmac), 0);
    EXPECT_EQ(lmac.tx_frames.get(), 15u);
    EXPECT_EQ(lmac.tx_octets.get(), 1000u);
    EXPECT_EQ(lmac.rx_frames.get(), 4u);
    struct dot11_lsta_mib lsta;
    ASSERT_EQ(ctl->get_lsta(flow, &lsta), 0);
    EXPECT_EQ(lsta.tx_frames.get(), 15u);
    EXPECT_EQ(lsta.aid.get(), 5);

    // Frames from the chain: a 10-byte header with TX flags, or with the
    // flow's resequence flag an 8-byte one and the sequence number cleared.
    struct Case {
      u16 flags;
      u8 rtlen;
    };
    for (const Case &c : {Case{0, 10}, Case{PVND_FLOW_RESEQUENCE, 8}}) {
      flow->mib.flags.set(c.flags);
      Bytes data = cat({dot11(0x0208, STA_MAC, BSS_MAC, BSS_MAC, 0x123), {0xaa, 0xaa, 3, 0, 0, 0, 8, 0, 1, 2}});
      data[22] = static_cast<u8>(data[22] | 0x03);  // fragment number 3
      struct packet *p = packet_alloc_copy(w.state->pool(), data.data(), static_cast<u32>(data.size()));
      EXPECT_GE(pvnd_flow_input(flow, 1, p), 0);
      packet_free(p);
      Bytes out = sent_frame(w, 0x0208);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[2], c.rtlen);
      if (c.rtlen == 8) {
        EXPECT_EQ(out[8 + 22], 0x03) << "fragment number kept";
        EXPECT_EQ(out[8 + 23], 0x00);
      } else {
        EXPECT_EQ(out[10 + 22], data[22]);
        EXPECT_EQ(out[10 + 23], data[23]);
      }
    }
    flow->mib.flags.set(0);

    // An MTU of 2304 on the radio side is 2296 on the 802.11 side.
    flow->mib.ports[1].mtu.set(PVND_PORT_MTU_NONE);
    w.node->ops.mtu(flow, 0, 2304);
    EXPECT_EQ(flow->mib.ports[1].mtu.get(), 2296);

    // Removing the flow disassociates the station first: the driver's
    // station, the BSS's count and the PHY state's count go, and
    // Disassociated is sent.
    (void)notes.codes();
    fake->calls.clear();
    w.node->ops.destroy_flow(flow);
    EXPECT_EQ(count(fake->calls, "del_sta"), 1u);
    EXPECT_EQ(w.rn->bss.mib.associated.get(), 0);
    EXPECT_EQ(dot11_aid_count(w.rn->bss.aid_pool), 0u);
    EXPECT_EQ(rdev->phy.non_ht_assoc, 0);
    EXPECT_EQ(notes.codes(), std::vector<u32>{PVND_MSG_DISASSOCIATED});
    notes.leave();
    pvnd_node_detach(w.node, 0);
  });
}

// A frame with a group transmitter address reaches the group flow's low MAC
// and is dropped there without an answer: the Deauthentication that a
// unicast station's unassociated data gets would go to every station.
TEST_F(RadioNode, GroupTransmitterGetsNoDeauthentication) {
  ASSERT_TRUE(lmac_test::have_scapy()) << "needs scapy for /usr/bin/python3";
  auto frames = lmac_test::scapy_frames("requests");
  with_node([&](World &w) {
    ASSERT_EQ(pvnd_node_attach(w.node, 0, w.dev), 0);
    ASSERT_EQ(tune_template(w, SSID_ELEMENT), 0);
    const Bytes group(6, 0xff);
    struct pvnd_fid gfid = fid_of(BSS_MAC, group), fid = fid_of(BSS_MAC, STA_MAC);
    struct pvnd_flow *gflow = w.node->ops.new_flow(w.node, BSS_MAC.data(), group.data(), &gfid);
    struct pvnd_flow *flow = w.node->ops.new_flow(w.node, BSS_MAC.data(), STA_MAC.data(), &fid);
    ASSERT_NE(gflow, nullptr);
    ASSERT_NE(flow, nullptr);
    (void)drain(w.tap);
    // Into the flows as the tables hand them over: the group transmitter's
    // frame first, then the unassociated station's data.
    for (const auto &[f, name] : {std::pair{gflow, "data_group_ta"}, std::pair{flow, "data"}}) {
      const Bytes &frame = frames[name];
      struct packet *p = packet_alloc_copy(w.state->pool(), frame.data(), static_cast<u32>(frame.size()));
      PVND_TAG(p)->hdrlen = 0;
      EXPECT_EQ(pvnd_flow_input(f, 0, p), -1) << name;
      packet_free(p);
    }
    std::vector<Bytes> deauths;
    pump_until(w.state->get(), [&] {
      for (const Bytes &f : drain(w.tap)) {
        u32 rtlen = f.size() >= 4 ? static_cast<u32>(f[2] | f[3] << 8) : 0;
        if (f.size() >= rtlen + 10 && f[rtlen] == 0xc0)
          deauths.push_back(Bytes(f.begin() + rtlen + 4, f.begin() + rtlen + 10));
      }
      return !deauths.empty() && deauths.back() == STA_MAC;
    }, 3000);
    ASSERT_FALSE(deauths.empty()) << "the unassociated station's data is answered";
    EXPECT_EQ(deauths, std::vector<Bytes>{STA_MAC}) << "only the unicast station is told to go";
    EXPECT_EQ(w.rn->bss.drops.group_transmitter, 1u);
    w.node->ops.destroy_flow(flow);
    w.node->ops.destroy_flow(gflow);
    pvnd_node_detach(w.node, 0);
  });
}

// An open BSS behind a Radio node and a Service node chained by a route.
// While a manager takes the Service node's management and EAPOL frames
// (one client with Output taps on ports 2 and 3 and the Private events of
// the Service node, or of the route they leave by), the low MAC sends no
// success that the manager did not give to a station that repeats its
// Authentication a millisecond apart, whether the manager answers after
// 25, 100 or 500 ms or never; once the manager has gone, the low MAC
// accepts and associates on its own again. An operator's taps (Input and
// Output of a port, by one client or several, with a listener or not) are
// no manager: the station is authenticated and associated at once.
TEST_F(RadioNode, OpenBssLeavesRequestsToAnAttachedManager) {
  ASSERT_TRUE(lmac_test::have_scapy()) << "needs scapy for /usr/bin/python3";
  auto frames = lmac_test::scapy_frames("requests");
  with_node([&](World &w) {
    struct pvnd_control *state = w.state->get();
    struct pvnd_node *service = pvnd_service_create(state, BSS_MAC.data());
    ASSERT_NE(service, nullptr);
    using e2e::link;
    const u32 r = static_cast<u32>(pvnd_node_index(w.node)), s = static_cast<u32>(pvnd_node_index(service));
    const struct pvnd_chain_link links[] = {link(0, 0, r, 0), link(r, 1, s, 0), link(s, 1, 0, 1), link(s, 2, 0, 2),
                                            link(s, 3, 0, 3)};
    struct pvnd_node *route = pvnd_route_create(state, nullptr, links, 5);
    ASSERT_NE(route, nullptr);
    pvnd_node_release(service);  // the route holds it
    ASSERT_EQ(pvnd_node_attach(route, 0, w.dev), 0) << strerror(errno);
    ASSERT_EQ(tune_template(w, SSID_ELEMENT), 0);
    struct pvnd_fid fid = fid_of(BSS_MAC, STA_MAC);
    struct pvnd_flow *flow = route->ops.new_flow(route, BSS_MAC.data(), STA_MAC.data(), &fid);
    ASSERT_NE(flow, nullptr);
    struct pvnd_flow *sflow = pvnd_flow_chain_find(flow, pvnd_node_index(service));
    ASSERT_NE(sflow, nullptr);
    (void)drain(w.tap);

    // The station ends what it had and authenticates, four repeats a
    // millisecond apart after the first, under fresh sequence numbers.
    u16 seq = 100;
    auto request = [&] {
      from_station(w, cat({dot11(0x00c0, BSS_MAC, STA_MAC, BSS_MAC, seq++), {3, 0}}));
      for (int n = 0; n < 5; n++) {
        if (n)
          usleep(1000);
        from_station(w, lmac_test::renumbered(frames["auth_open"], seq++));
      }
    };
    // The statuses of the Authentication frames sent to the station within
    // ms, or until the first when ms is negative (at most 3 s).
    auto auth_statuses = [&](int ms) {
      std::vector<int> statuses;
      auto collect = [&] {
        for (const Bytes &f : drain(w.tap)) {
          u32 rtlen = f.size() >= 4 ? static_cast<u32>(f[2] | f[3] << 8) : 0;
          if (f.size() >= rtlen + 30 && f[rtlen] == 0xb0)
            statuses.push_back(f[rtlen + 28] | f[rtlen + 29] << 8);
        }
        return ms < 0 && !statuses.empty();
      };
      pump_until(state, collect, ms < 0 ? 3000 : ms);
      return statuses;
    };
    // The manager's success, into the Service flow's management port.
    auto answer = [&] {
      Bytes f = cat({dot11(0x00b0, STA_MAC, BSS_MAC, BSS_MAC), {0, 0, 2, 0, 0, 0}});
      struct packet *p = packet_alloc_copy(w.state->pool(), f.data(), static_cast<u32>(f.size()));
      EXPECT_GE(pvnd_flow_input(sflow, 2, p), 0);
      packet_free(p);
    };

    // The association statuses of the Association Responses sent to the
    // station until the first (at most 3 s).
    auto assoc_statuses = [&] {
      std::vector<int> statuses;
      auto collect = [&] {
        for (const Bytes &f : drain(w.tap)) {
          u32 rtlen = f.size() >= 4 ? static_cast<u32>(f[2] | f[3] << 8) : 0;
          if (f.size() >= rtlen + 28 && f[rtlen] == 0x10)
            statuses.push_back(f[rtlen + 26] | f[rtlen + 27] << 8);
        }
        return !statuses.empty();
      };
      pump_until(state, collect, 3000);
      return statuses;
    };

    // A membership: what a client joins on the node, under the client's name.
    enum Join { output, input, notes };
    struct membership {
      Join join;
      u8 port;
      const char *client;
    };
    const std::vector<membership> manager = {{output, 2, "m"}, {output, 3, "m"}, {notes, 0, "m"}};
    struct {
      const char *name;
      struct pvnd_node *node;   // where the subscriptions are
      std::vector<membership> joins;
      bool manager;
    } cases[] = {
        {"manager on the Service node", service, manager, true},
        {"manager on the route", route, manager, true},
        {"tap on the Service node's port 2 only", service, {{input, 2, "t"}, {output, 2, "t"}}, false},
        {"taps on the Service node's ports 2 and 3",
         service,
         {{input, 2, "t2"}, {output, 2, "t2"}, {input, 3, "t3"}, {output, 3, "t3"}},
         false},
        {"taps on ports 2 and 3 and a listener",
         service,
         {{input, 2, "t2"}, {output, 2, "t2"}, {input, 3, "t3"}, {output, 3, "t3"}, {notes, 0, "l"}},
         false},
        {"one client tapping ports 2 and 3 and listening",
         service,
         {{input, 2, "t"}, {output, 2, "t"}, {input, 3, "t"}, {output, 3, "t"}, {notes, 0, "t"}},
         false},
        {"output on ports 2 and 3 by two clients and a listener",
         service,
         {{output, 2, "a"}, {output, 3, "b"}, {notes, 0, "c"}},
         false},
        {"no manager", nullptr, {}, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::unique_ptr<Subscriber>> taps;
      for (const auto &j : c.joins) {
        struct list *list = j.join == output  ? &c.node->output_subs[j.port]
                            : j.join == input ? &c.node->input_subs[j.port]
                                              : &c.node->private_subs;
        taps.push_back(std::make_unique<Subscriber>(list, j.client));
      }
      if (c.manager) {
        for (int late : {25, 100, 500, 0}) {
          SCOPED_TRACE(late ? std::to_string(late) + " ms" : std::string("never"));
          request();
          EXPECT_EQ(auth_statuses(late ? late : 1000), std::vector<int>{}) << "answered before the manager";
          EXPECT_FALSE(taps[0]->codes().empty()) << "the requests reach the manager";
          if (late) {
            answer();
            EXPECT_EQ(auth_statuses(-1), std::vector<int>{0}) << "the manager's success goes out";
          }
        }
        taps.clear();  // the manager goes
      }
      request();
      EXPECT_EQ(auth_statuses(-1), std::vector<int>{0}) << "the low MAC accepts on its own";
      from_station(w, lmac_test::renumbered(frames["assoc"], seq++));
      EXPECT_EQ(assoc_statuses(), std::vector<int>{0}) << "the low MAC associates on its own";
    }
    pvnd_node_release(route);
  });
}

// The pairwise key that waits for Activate-Key is wiped when it goes to the
// driver, together with the copy made for the call, and when the flow is
// removed while it still waits.
TEST_F(RadioNode, HeldPairwiseKeyWiped) {
  static const u8 kKey[16] = {0x9b, 0x24, 0xe7, 0x51, 0x0c, 0xaf, 0x66, 0x38,
                              0xd2, 0x7e, 0x15, 0xc9, 0x80, 0x4b, 0xf3, 0x2a};
  namespace lb = left_behind;
  with_node([](World &w) {
    // Freed blocks stay mapped, so that the removal check below can read them.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ASSERT_EQ(pvnd_node_attach(w.node, 0, w.dev), 0);
    const struct pvnd_node_ops *ctl = w.node->ops.ctl;
    struct pvnd_fid fid = fid_of(BSS_MAC, STA_MAC);
    struct pvnd_flow *flow = w.node->ops.new_flow(w.node, BSS_MAC.data(), STA_MAC.data(), &fid);
    ASSERT_NE(flow, nullptr);
    struct pvnd_radio_flow *rf = pvnd_radio_flow_of(flow);
    const struct pvnd_radio_key empty = {};

    ASSERT_EQ(ctl->install_key(flow, 0x04AC0F00, 0, kKey, sizeof kKey), 0);
    EXPECT_EQ(Bytes(rf->key.key, rf->key.key + rf->key.length), Bytes(kKey, kKey + 16)) << "held";
    EXPECT_EQ(count(fake->calls, "install_key"), 0u);

    // Activate-Key: the driver gets the key; neither the held record nor the
    // call's copy on the stack keeps it. (The control shows the scan sees a copy.)
    lb::clear_stack();
    ASSERT_EQ(lb::below_padding([] { return lb::unwiped_copy(kKey, sizeof kKey); }), 0);
    EXPECT_TRUE(lb::on_stack(kKey, sizeof kKey)) << "control";
    lb::clear_stack();
    ASSERT_EQ(lb::below_padding([&] { return ctl->activate_key(flow); }), 0);
    EXPECT_FALSE(lb::on_stack(kKey, sizeof kKey)) << "the copy for the driver call";
    ASSERT_EQ(fake->keys.size(), 1u);
    EXPECT_EQ(fake->keys[0], cat({STA_MAC, Bytes(kKey, kKey + 16)}));
    EXPECT_EQ(memcmp(&rf->key, &empty, sizeof empty), 0) << "the held record";

    // A key still held when the flow goes: the freed flow does not keep it.
    // (The control: a block of the same size freed with the key in it.)
    const size_t at = offsetof(struct pvnd_radio_flow, key) + offsetof(struct pvnd_radio_key, key);
    ASSERT_TRUE(lb::freed_block_keeps(sizeof(struct pvnd_radio_flow), at, kKey, sizeof kKey)) << "control";
    ASSERT_EQ(ctl->install_key(flow, 0x04AC0F00, 0, kKey, sizeof kKey), 0);
    const u8 *held = reinterpret_cast<const u8 *>(rf) + at;
    w.node->ops.destroy_flow(flow);
    EXPECT_FALSE(lb::at(held, kKey, sizeof kKey)) << "the removed flow";
    EXPECT_EQ(fake->keys.size(), 1u);
    pvnd_node_detach(w.node, 0);
  });
}

}  // namespace

// The Radiotap device on a tap switched to the Radiotap link type, in a
// network namespace of the test's own: the kernel receive filter with the
// radio's BSS list, the receive chain (bad, short and wrong-version frames,
// the FCS, transmit reports of Null frames, group frames copied per BSS,
// Divert), the transmit chain, the BSS list and the interface state, and
// the radio API over a driver back end of the test's own.
#include <net/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "netif.h"
#include "daemon/control/notify.h"
#include "tests/common/daemon_state.h"
#include "tests/common/netns.h"
#include "tests/daemon/radio_fixture.h"

using namespace radio_test;

namespace {

// ---- Filter patterns (no kernel) ----

TEST(RadiotapFilter, PatternWidensOverTheBssList) {
  struct Case {
    std::vector<Bytes> bss;
    Bytes extra;  // empty: none
    Bytes pattern, mask;
  };
  const Case cases[] = {
      {{}, {}, {0, 0, 0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {{mac(0x10)}, {}, mac(0x10), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {{mac(0x10), mac(0x11)}, {}, mac(0x10), {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
      {{mac(0x10)}, mac(0x12), mac(0x10), {0xff, 0xff, 0xff, 0xff, 0xff, 0xfd}},
      {{}, mac(0x33), mac(0x33), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {{mac(0x10), mac(0x20, 1)}, {}, mac(0x00), {0xff, 0xff, 0xff, 0xff, 0xfe, 0xcf}},
  };
  for (const Case &c : cases) {
    u8 list[PVND_RADIOTAP_MAX_BSS][6];
    for (size_t i = 0; i < c.bss.size(); ++i)
      memcpy(list[i], c.bss[i].data(), 6);
    u8 pattern[6], mask[6];
    pvnd_radiotap_filter_pattern(std::span<const u8[6]>(list, c.bss.size()), c.extra.empty() ? nullptr : c.extra.data(),
                                 pattern, mask);
    EXPECT_EQ(Bytes(pattern, pattern + 6), c.pattern);
    EXPECT_EQ(Bytes(mask, mask + 6), c.mask);
  }
}

// ---- On the tap ----

class RadiotapTap : public NetnsTest {
 protected:
  RadiotapTap() : NetnsTest("pvrt") {}

  // Runs body in the namespace with a tap "mon0" and a Radiotap device on
  // it, opened with the test's driver.
  void with_device(const std::function<void(State &, struct pvnd_dev *, int tap)> &body, bool up = false) {
    in_ns([&] {
      int tap = open_monitor_tap("mon0");
      ASSERT_GE(tap, 0) << strerror(errno);
      if (up) {
        ASSERT_EQ(sh("ip link set mon0 up"), 0);
      }
      FakeDriver driver;
      fake_reset(&driver, mac(0x01, 0xaa));
      fake = &driver;
      {
        State state;
        struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_RADIOTAP, if_nametoindex("mon0"));
        ASSERT_NE(dev, nullptr) << strerror(errno);
        body(state, dev, tap);
      }
      fake = nullptr;
      close(tap);
    });
  }

};

TEST_F(RadiotapTap, CreatedOnTheMonitorInterface) {
  with_device([](State &state, struct pvnd_dev *dev, int) {
    struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
    EXPECT_EQ(pvnd_dev_encap(dev), PVND_ENCAP_RADIOTAP);
    EXPECT_EQ(pvnd_table_find_device(state.table(), if_nametoindex("mon0")), dev);
    EXPECT_GE(rdev->sock._sockfd, 0);
    EXPECT_EQ(rdev->driver, &fake->drv);
    EXPECT_EQ(memcmp(rdev->phy.mib.mac, mac(0x01, 0xaa).data(), 6), 0) << "the PHY state starts from the driver's";
    EXPECT_TRUE(dev->mib.port.type.get() & PVND_PORT_OFFLOAD);
    EXPECT_TRUE(netif_get_flags(dev->mib.ifindex.get()) & IFF_UP);
    // As large as the interface takes, at least the 802.11 frame size.
    int mtu = netif_get_mtu(dev->mib.ifindex.get());
    EXPECT_GE(mtu, 2304);
    EXPECT_EQ(dev->mib.port.mtu.get(), std::min(mtu + 8, 65535));
    EXPECT_TRUE(was_logged("Full-MAC offloading for IEEE 802.11 enabled on device mon0"));
    EXPECT_EQ(count_logged("Created Radiotap device mon0 with driver tun"), 1u);

    // Get-PHY copies the PHY state's record, Get-LMAC the driver's.
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    ASSERT_EQ(pvnd_radiotap_get_phy(dev, &phy), 0);
    EXPECT_EQ(memcmp(&phy, &rdev->phy.mib, sizeof phy), 0);
    ASSERT_EQ(pvnd_radiotap_get_lmac(dev, &lmac), 0);
    EXPECT_EQ(memcmp(&lmac, &fake->drv.lmac, sizeof lmac), 0);

    // Tune-PHY goes through the driver, and its record comes back.
    phy.channel = 11;
    phy.ht_primary_channel = 11;
    ASSERT_EQ(pvnd_radiotap_tune_phy(dev, &phy), 0);
    EXPECT_EQ(rdev->phy.mib.channel, 11);
    fake->result = -1;
    phy.channel = 1;
    EXPECT_EQ(pvnd_radiotap_tune_phy(dev, &phy), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(rdev->phy.mib.channel, 11) << "a refused tuning changes nothing";
    fake->result = 0;

    // A device of another kind has no radio.
    struct pvnd_dev other = {};
    other.mib.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    errno = 0;
    EXPECT_EQ(pvnd_radiotap_get_phy(&other, &phy), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(pvnd_radiotap_alloc_bss(&other, 1, mac(1).data()), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
  });
}

// The kernel filter: frames of other BSSes, control frames and transmit
// reports never reach the socket; broadcast management and Null frames do.
TEST_F(RadiotapTap, KernelFilterKeepsForeignFramesOut) {
  with_device([](State &state, struct pvnd_dev *dev, int tap) {
    struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
    const Bytes a = mac(0x10), b = mac(0x20, 1), sta = mac(0x42);
    ASSERT_EQ(pvnd_radiotap_alloc_bss(dev, 11, a.data()), 0);
    ASSERT_EQ(pvnd_radiotap_alloc_bss(dev, 12, b.data()), 0);
    std::vector<Seen> seen;
    struct pvnd_node *node = make_recorder(state.get(), &seen);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    struct pvnd_fid fa = fid_of(a, sta), fb = fid_of(b, sta);
    ASSERT_NE(node->ops.new_flow(node, a.data(), sta.data(), &fa), nullptr);
    ASSERT_NE(node->ops.new_flow(node, b.data(), sta.data(), &fb), nullptr);

    const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
      const char *what;
      Bytes frame;
      bool reaches_socket;
    };
    const Case cases[] = {
        {"data to BSS a", cat({radiotap(), dot11(FC_DATA_TODS, a, sta, a, 1), body}), true},
        {"data to BSS b", cat({radiotap(), dot11(FC_DATA_TODS, b, sta, b, 2), body}), true},
        {"data to another BSS", cat({radiotap(), dot11(FC_DATA_TODS, mac(0x30, 2), sta, a), body}), false},
        {"data to an unrelated BSS", cat({radiotap(), dot11(FC_DATA_TODS, {6, 0x11, 0x22, 0x33, 0x44, 0x55}, sta, a), body}),
         false},
        {"management to another BSS", cat({radiotap(), dot11(0x00b0, mac(0x30, 2), sta, mac(0x30, 2)), body}), false},
        {"control frame to BSS a", cat({radiotap(), {0xd4, 0, 0, 0}, a}), false},
        {"transmit report of data", cat({radiotap_txflags(0), dot11(FC_DATA_TODS, a, sta, a), body}), false},
        {"broadcast probe request", cat({radiotap(), dot11(FC_PROBE_REQ, BROADCAST, sta, BROADCAST, 3), body}), true},
        {"Null frame to anyone", cat({radiotap(), dot11(FC_NULL_TODS, mac(0x30, 2), sta, mac(0x30, 2))}), true},
    };
    u32 expected = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      u32 before = rdev->sock.mib.packets_in.get();
      ASSERT_EQ(write(tap, c.frame.data(), c.frame.size()), static_cast<ssize_t>(c.frame.size()));
      // A frame the filter passes is read within the pump; one it keeps
      // out is followed by a marker that it passes, read alone.
      const Bytes marker = cat({radiotap(), dot11(FC_NULL_TODS, a, sta, a)});
      ASSERT_EQ(write(tap, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
      u32 want = before + (c.reaches_socket ? 2 : 1);
      EXPECT_TRUE(pump_until(state.get(), [&] { return rdev->sock.mib.packets_in.get() >= want; }, 2000));
      pump_for(state.get(), 20);
      EXPECT_EQ(rdev->sock.mib.packets_in.get(), want);
      expected = want;
    }
    EXPECT_EQ(rdev->sock.mib.packets_in.get(), expected);
    // Unicast data reached the flow of its BSS unchanged, header length in
    // the tag; the broadcast probe request reached both flows as copies
    // with address 1 rewritten; the Null frame to another BSS was dropped.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].bytes, cases[0].frame);
    EXPECT_EQ(seen[0].hdrlen, 8);
    EXPECT_EQ(seen[0].flow, pvnd_table_find_bss_flow(state.table(), a.data(), sta.data()));
    std::vector<Bytes> probes;
    for (const Seen &s : seen)
      if (s.bytes.size() > 8 && s.bytes[8] == 0x40)
        probes.push_back(Bytes(s.bytes.begin() + 12, s.bytes.begin() + 18));
    EXPECT_EQ(probes, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(rdev->drops.foreign_null, 1u);
    pvnd_node_detach(node, 0);
  });
}

// Every frame read is counted on the socket and the device; with a trace
// address set, both receive traces are written for it.
TEST_F(RadiotapTap, ReadFramesCountedAndTraced) {
  with_device([](State &state, struct pvnd_dev *dev, int tap) {
    struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
    // A Null frame passes the filter and is dropped by the chain.
    const Bytes frame = cat({radiotap(), dot11(FC_NULL_TODS, mac(0x30, 2), mac(0x42), mac(0x30, 2))});
    const std::string bytes = std::to_string(frame.size()) + " bytes";
    log_config.level = LOG_LEVEL_TRACE;
    struct Case {
      bool trace_mac;
      size_t traces;
    };
    for (const Case &c : {Case{false, 0}, Case{true, 1}}) {
      SCOPED_TRACE(c.trace_mac ? "trace address set" : "no trace address");
      memset(log_config.trace_mac, 0, sizeof log_config.trace_mac);
      if (c.trace_mac)
        memcpy(log_config.trace_mac, mac(0x42).data(), 6);
      logged.clear();
      const u64 packets = rdev->sock.mib.packets_in.get(), octets = rdev->sock.mib.bytes_in.get();
      const u64 dev_packets = dev->mib.port.packets_in.get(), dev_octets = dev->mib.port.bytes_in.get();
      ASSERT_EQ(write(tap, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      EXPECT_TRUE(pump_until(state.get(), [&] { return rdev->sock.mib.packets_in.get() > packets; }, 2000));
      EXPECT_EQ(rdev->sock.mib.packets_in.get() - packets, 1u);
      EXPECT_EQ(rdev->sock.mib.bytes_in.get() - octets, frame.size());
      EXPECT_EQ(dev->mib.port.packets_in.get() - dev_packets, 1u);
      EXPECT_EQ(dev->mib.port.bytes_in.get() - dev_octets, frame.size());
      EXPECT_EQ(count_logged("Socket mon0 Radiotap receive " + bytes), c.traces);
      EXPECT_EQ(count_logged("Device mon0 encap Radiotap receive " + bytes), c.traces);
    }
  });
}

// Bad-FCS, short and wrong-version frames that the filter passes are
// dropped by the receive chain and counted; the FCS of a good frame is cut.
TEST_F(RadiotapTap, BadFramesAreDroppedAndCounted) {
  with_device([](State &state, struct pvnd_dev *dev, int tap) {
    struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
    const Bytes a = mac(0x10), sta = mac(0x42);
    ASSERT_EQ(pvnd_radiotap_alloc_bss(dev, 11, a.data()), 0);
    std::vector<Seen> seen;
    struct pvnd_node *node = make_recorder(state.get(), &seen);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    struct pvnd_fid fa = fid_of(a, sta);
    ASSERT_NE(node->ops.new_flow(node, a.data(), sta.data(), &fa), nullptr);
    log_config.level = 4;

    const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes fcs = {0xde, 0xad, 0xbe, 0xef};
    const Bytes good = cat({radiotap_flags(0x10), dot11(FC_DATA_TODS, a, sta, a, 7), body, fcs});
    std::vector<Bytes> frames = {
        cat({radiotap_flags(0x50), dot11(FC_DATA_TODS, a, sta, a), body, fcs}),            // bad FCS
        cat({radiotap(0, {}, 1), dot11(FC_DATA_TODS, a, sta, a), body}),                    // version 1
        cat({radiotap(), {0x48, 0x01, 0, 0, 2, 0}}),                                        // Null, cut in address 1
        cat({radiotap(), {0x48, 0x01, 0, 0}, a}),                                          // Null without address 2
        good,
    };
    for (const Bytes &f : frames)
      ASSERT_EQ(write(tap, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    EXPECT_TRUE(pump_until(state.get(), [&] { return !seen.empty(); }, 2000));
    EXPECT_EQ(rdev->drops.bad_fcs, 1u);
    EXPECT_EQ(rdev->drops.bad_version, 1u);
    EXPECT_EQ(rdev->drops.short_frames, 2u);
    EXPECT_EQ(count_logged("mon0: Discarding Radiotap frame "), 1u);
    EXPECT_EQ(count_logged("mon0: Discarding frame with unsupported Radiotap version 1"), 1u);
    EXPECT_EQ(count_logged("mon0: Discarding short Radiotap frame "), 2u);

    // The good frame arrives 4 bytes shorter with its FCS flag cleared.
    ASSERT_EQ(seen.size(), 1u);
    Bytes want = good;
    want.resize(want.size() - 4);
    want[8] = 0;
    EXPECT_EQ(seen[0].bytes, want);
    pvnd_node_detach(node, 0);
  });
}

// Receive-chain cases injected without the kernel: what the filter would
// let through but the chain must still handle.
TEST_F(RadiotapTap, ReceiveChainCases) {
  with_device([](State &state, struct pvnd_dev *dev, int) {
    struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
    const Bytes a = mac(0x10), b = mac(0x20, 1), sta = mac(0x42);
    ASSERT_EQ(pvnd_radiotap_alloc_bss(dev, 11, a.data()), 0);
    ASSERT_EQ(pvnd_radiotap_alloc_bss(dev, 12, b.data()), 0);
    std::vector<Seen> seen;
    struct pvnd_node *node = make_recorder(state.get(), &seen);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    struct pvnd_fid fa = fid_of(a, sta);
    ASSERT_NE(node->ops.new_flow(node, a.data(), sta.data(), &fa), nullptr);
    Subscriber divert(&dev->divert_subs);

    auto receive = [&](const Bytes &frame) {
      struct packet *p = packet_alloc_copy(state.pool(), frame.data(), static_cast<u32>(frame.size()));
      int rc = pvnd_radiotap_receive(dev, p, nullptr);
      packet_free(p);
      return rc;
    };
    // A length field beyond the frame: short.
    Bytes longer = cat({radiotap(), dot11(FC_DATA_TODS, a, sta, a)});
    longer[2] = 200;
    EXPECT_EQ(receive(longer), 0);
    EXPECT_EQ(rdev->drops.short_frames, 1u);
    // A FCS flag with a 20-byte header: 4 bytes shorter, flag cleared.
    Bytes rt20 = radiotap((1u << 1) | (1u << 2) | (1u << 3), {0x10, 0x02, 0x6c, 0x09, 0xa0, 0x00, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(rt20.size(), 20u);
    Bytes fcs_frame = cat({rt20, dot11(FC_DATA_TODS, a, sta, a), {9, 9}, {1, 2, 3, 4}});
    EXPECT_EQ(receive(fcs_frame), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].bytes.size(), fcs_frame.size() - 4);
    EXPECT_EQ(seen[0].bytes[8], 0x00);
    EXPECT_EQ(seen[0].hdrlen, 20);
    // A Null frame that the radio reports acknowledged reaches the flow
    // with addresses 1 and 2 exchanged; one reported failed is dropped.
    seen.clear();
    EXPECT_EQ(receive(cat({radiotap_txflags(0x0000), dot11(0x0248, sta, a, a)})), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Bytes(seen[0].bytes.begin() + 14, seen[0].bytes.begin() + 20), a);
    EXPECT_EQ(Bytes(seen[0].bytes.begin() + 20, seen[0].bytes.begin() + 26), sta);
    EXPECT_EQ(seen[0].bytes[11], 0x01) << "To DS after the turn";
    EXPECT_EQ(receive(cat({radiotap_txflags(0x0001), dot11(0x0248, sta, a, a)})), 0);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(rdev->drops.tx_reports, 1u);
    // A broadcast probe request: a copy for the flow in BSS a (none in b),
    // then the frame itself goes to Divert.
    seen.clear();
    (void)divert.messages();
    EXPECT_EQ(receive(cat({radiotap(), dot11(FC_PROBE_REQ, BROADCAST, sta, BROADCAST)})), -1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(Bytes(seen[0].bytes.begin() + 12, seen[0].bytes.begin() + 18), a);
    EXPECT_EQ(divert.codes(), std::vector<u32>{PVND_MSG_DIVERT});
    // A station without a flow: Divert.
    EXPECT_EQ(receive(cat({radiotap(), dot11(FC_DATA_TODS, b, sta, b)})), -1);
    EXPECT_EQ(divert.codes(), std::vector<u32>{PVND_MSG_DIVERT});
    // A Beacon goes to the PHY state only.
    seen.clear();
    EXPECT_EQ(receive(cat({radiotap(), dot11(FC_BEACON, BROADCAST, mac(0x77, 7), mac(0x77, 7)), Bytes(12, 0)})), 0);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(rdev->drops.beacons, 1u);
    divert.leave();
    pvnd_node_detach(node, 0);
  });
}

// The BSS list, the transmit chain and the interface state.
TEST_F(RadiotapTap, BssListTransmitAndInterfaceState) {
  with_device([](State &state, struct pvnd_dev *dev, int tap) {
    struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
    for (u8 i = 0; i < PVND_RADIOTAP_MAX_BSS; ++i)
      ASSERT_EQ(pvnd_radiotap_alloc_bss(dev, 100u + i, mac(i).data()), 0);
    errno = 0;
    EXPECT_EQ(pvnd_radiotap_alloc_bss(dev, 200, mac(0x99).data()), -1);
    EXPECT_EQ(errno, EBUSY);
    // Releasing one from the middle moves the last into its slot.
    ASSERT_EQ(pvnd_radiotap_release_bss(dev, 105, mac(5).data()), 0);
    EXPECT_EQ(rdev->nbss, PVND_RADIOTAP_MAX_BSS - 1);
    EXPECT_EQ(Bytes(rdev->bss[5], rdev->bss[5] + 6), mac(31));
    // An unknown one leaves the list as it is.
    ASSERT_EQ(pvnd_radiotap_release_bss(dev, 300, mac(0x99).data()), 0);
    EXPECT_EQ(rdev->nbss, PVND_RADIOTAP_MAX_BSS - 1);
    // A driver that refuses a BSS leaves the list alone.
    fake->result = -1;
    EXPECT_EQ(pvnd_radiotap_alloc_bss(dev, 300, mac(0x99).data()), -1);
    EXPECT_EQ(rdev->nbss, PVND_RADIOTAP_MAX_BSS - 1);
    fake->result = 0;

    // The transmit chain sends the frame as it is.
    (void)drain(tap);
    const Bytes frame = cat({radiotap_txflags(0x0010), dot11(0x0208, mac(0x42), mac(1), mac(1)), {1, 2, 3}});
    struct packet *p = packet_alloc_copy(state.pool(), frame.data(), static_cast<u32>(frame.size()));
    EXPECT_EQ(pvnd_radiotap_transmit(dev, p, nullptr, nullptr), static_cast<int>(frame.size())) << strerror(errno);
    packet_free(p);
    ASSERT_TRUE(readable(tap, 1000));
    EXPECT_EQ(drain(tap), std::vector<Bytes>{frame});
    EXPECT_EQ(rdev->sock.mib.packets_out.get(), 1u);
  });
  // The interface was down before: down again after; the driver went.
  in_ns([] {
    int tap = open_monitor_tap("mon1");
    ASSERT_GE(tap, 0);
    FakeDriver driver;
    fake_reset(&driver, mac(1, 0xbb));
    fake = &driver;
    {
      State state;
      u32 ifindex = if_nametoindex("mon1");
      struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_RADIOTAP, ifindex);
      ASSERT_NE(dev, nullptr);
      EXPECT_TRUE(netif_get_flags(ifindex) & IFF_UP);
      pvnd_dev_release(dev);
      EXPECT_FALSE(netif_get_flags(ifindex) & IFF_UP);
      EXPECT_TRUE(driver.destroyed);
    }
    fake = nullptr;
    close(tap);
  });
}

// Interfaces that are no radio: a veth has no Radiotap link type; a tap
// with one is refused by every driver back end, and the device fails with
// the errno of the last one.
TEST_F(RadiotapTap, InterfacesThatAreNoRadio) {
  in_ns([] {
    ASSERT_EQ(sh("ip link add ve0 type veth peer name ve1"), 0);
    int tap = open_monitor_tap("mon2");
    ASSERT_GE(tap, 0);
    State state;
    pvnd_radiotap_probe = pvnd_drv_probe;
    errno = 0;
    EXPECT_EQ(pvnd_dev_create(state.get(), PVND_ENCAP_RADIOTAP, if_nametoindex("ve0")), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(count_logged("Invalid Layer 2 protocol 1 on ve0"), 1u);

    u32 ifindex = if_nametoindex("mon2");
    errno = 0;
    EXPECT_EQ(pvnd_drv_broadcom_open(ifindex, -1), nullptr);
    int last = errno;
    ASSERT_NE(last, 0);
    errno = 0;
    EXPECT_EQ(pvnd_dev_create(state.get(), PVND_ENCAP_RADIOTAP, ifindex), nullptr);
    EXPECT_EQ(errno, last) << strerror(errno);
    EXPECT_EQ(count_logged("Failed to attach to the 802.11 driver: "), 1u);
    EXPECT_EQ(pvnd_table_count_devices(state.table()), 0u);
    EXPECT_FALSE(netif_get_flags(ifindex) & IFF_UP);
    close(tap);
  });
}

}  // namespace

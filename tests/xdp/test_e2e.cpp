// The XDP fast path end to end: a tap switched to the Radiotap link type
// stands for the monitor interface, a veth for the UDP/IP device's
// interface, its peer in a second namespace for the tunnel peer. Frames
// written to the tap leave the veth as native 802.11/UDP datagrams that
// the peer's socket receives; the peer's datagrams appear on the tap
// descriptor behind a 10-byte radiotap header. The entries are written with
// xdp_map_update and their counters move; after the ports go the kernel
// reports no program in either mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "process.h"
#include "tests/common/netns.h"
#include "tests/xdp/e2e_setup.h"
#include "tests/xdp/xdp_harness.h"

using namespace xdptest;

namespace {

class XdpE2E : public NetnsTest {
 protected:
  XdpE2E() : NetnsTest("pvxe-") {}
  void SetUp() override {
    REQUIRE_XDP();
    NetnsTest::SetUp();
    peer_ = name_ + "-b";
    if (peer_.size() > 60)
      peer_ = peer_.substr(peer_.size() - 60);
    sh("ip netns del " + peer_);
    ASSERT_EQ(sh("ip netns add " + peer_), 0);
  }
  void TearDown() override {
    if (!peer_.empty())
      sh("ip netns del " + peer_);
    NetnsTest::TearDown();
  }
  std::string peer_;
};

}  // namespace

// Both directions through both programs: both interfaces in the mode that
// the kernel gives them first (native on this kernel), then both in generic
// mode.
TEST_F(XdpE2E, RadioAndTunnelThroughTheDeviceMap) {
  const std::string peer = peer_;
  in_ns([&] {
    ASSERT_TRUE(private_bpffs());
    E2ESetup net;
    ASSERT_TRUE(net.build(peer));
    pvnd_xdp_load(16, 0);
    ASSERT_TRUE(feature_enabled(FEATURE_XDP));

    for (bool force_generic : {false, true}) {
      SCOPED_TRACE(force_generic ? "generic mode" : "default mode");
      ASSERT_TRUE(net.add_ports(force_generic, force_generic));
      printf("tap attached %s, veth %s\n", net.tap_mode_name().c_str(), net.veth_mode_name().c_str());
      EXPECT_EQ(ip_link_xdp(E2E_TAP), force_generic ? "xdpgeneric" : net.tap_mode_word());
      EXPECT_EQ(ip_link_xdp(E2E_VETH), force_generic ? "xdpgeneric" : net.veth_mode_word());
      ASSERT_TRUE(net.write_entries());

      // Up: a station's frame on the radio reaches the peer as UDP.
      const Bytes frame = E2ESetup::uplink_frame(40);
      ASSERT_EQ(write(net.tap_fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      Bytes got;
      struct sockaddr_in from;
      ASSERT_TRUE(net.peer_receive(&got, &from, 2000)) << "no datagram at the peer";
      EXPECT_EQ(hex(got), hex(E2ESetup::uplink_expected(frame)));
      EXPECT_EQ(ntohs(from.sin_port), E2E_SPORT);
      EXPECT_EQ(from.sin_addr.s_addr, inet_addr(E2E_INET_A));

      // Down: the peer's datagram reaches the radio with a radiotap header.
      const Bytes down = E2ESetup::downlink_frame(40);
      ASSERT_TRUE(net.peer_send(down));
      Bytes radio;
      ASSERT_TRUE(net.tap_receive(&radio, 2000)) << "no frame on the tap";
      EXPECT_EQ(hex(radio), hex(E2ESetup::downlink_expected(down)));

      // The counters of both entries moved, by the bytes each program saw.
      struct xdp_flow up = {}, dn = {};
      ASSERT_EQ(xdp_map_lookup(pvnd_xdp_flow_map_fd(0), E2E_UP_KEY, &up), 0);
      ASSERT_EQ(xdp_map_lookup(pvnd_xdp_flow_map_fd(1), E2E_DOWN_KEY, &dn), 0);
      const u32 dot11 = static_cast<u32>(frame.size()) - 8;
      EXPECT_EQ(up.packets, 1u);
      EXPECT_EQ(up.input, 8 + dot11 + 14);
      EXPECT_EQ(up.output, 20 + 8 + dot11);
      EXPECT_EQ(dn.packets, 1u);
      EXPECT_EQ(dn.input, 20 + 8 + down.size());
      EXPECT_EQ(dn.output, 10 + down.size());

      net.remove_ports();
      for (const char *ifname : {E2E_TAP, E2E_VETH}) {
        EXPECT_EQ(ip_link_xdp(ifname), "") << ifname;
        EXPECT_EQ(bpftool_net_xdp(ifname), "") << ifname;
      }
    }
    pvnd_xdp_unload();
  });
}

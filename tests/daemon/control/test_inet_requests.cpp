// Get-Inet and Tune-Inet through the daemon: an IP device on the loopback
// interface reports its inet parameters and both statistics records, takes
// new parameters, and other devices and interfaces are refused.
#include <net/if.h>

#include <gtest/gtest.h>

#include "daemon/catalogue/ctlmsg.h"
#include "tests/daemon/ctl_harness.h"

using namespace ctltest;

namespace {

class InetRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.start(dir.path, {"-d"})) << daemon.log_text();
    lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
  }
  void TearDown() override { EXPECT_EQ(daemon.stop(), 0) << daemon.log_text(); }

  // Add-Device for the interface with the given encapsulation: the status.
  long add_device(Client &c, u32 ifindex, u8 encap) {
    std::vector<u8> reply;
    // The 152-byte device record: ifindex first, the port type word (the
    // encapsulation in its top three bits) at offset 96.
    Msg m(PVND_MSG_ADD_DEVICE);
    m.b32(ifindex).zeros(92).b16(static_cast<u16>(encap << 13)).zeros(54);
    if (!c.request(m.bytes, reply))
      return -1;
    if (reply.size() == 8)
      return be32_at(reply, 4);
    return be32_at(reply, 0) == PVND_MSG_NEW_DEVICE ? 0 : -1;
  }

  RunDir dir;
  Daemon daemon;
  u32 lo = 0;
};

TEST_F(InetRequests, IpDeviceReportsAndTakesItsParameters) {
  Client c(daemon.socket);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(add_device(c, lo, PVND_ENCAP_IP), 0) << daemon.log_text();

  std::vector<u8> reply;
  ASSERT_TRUE(c.request(Msg(PVND_MSG_GET_INET).b32(lo).bytes, reply));
  ASSERT_EQ(reply.size(), 240u);
  EXPECT_EQ(be32_at(reply, 0), static_cast<u32>(PVND_MSG_INET));
  EXPECT_EQ(reply[8], 64) << "default TTL";
  EXPECT_EQ(be16_at(reply, 10), 600) << "default path-MTU lifetime";
  EXPECT_EQ(be32_at(reply, 12), 1u) << "default reassembly time-out";
  EXPECT_EQ(reply[16], 1) << "IPv4 statistics first";
  EXPECT_EQ(be32_at(reply, 20), lo);
  EXPECT_EQ(reply[128], 2) << "then IPv6";

  EXPECT_EQ(c.status_of(Msg(PVND_MSG_TUNE_INET).b32(lo).b8(32).b8(0).b16(120).b32(5).bytes), 0);
  ASSERT_TRUE(c.request(Msg(PVND_MSG_GET_INET).b32(lo).bytes, reply));
  ASSERT_EQ(reply.size(), 240u);
  EXPECT_EQ(reply[8], 32);
  EXPECT_EQ(be16_at(reply, 10), 120);
  EXPECT_EQ(be32_at(reply, 12), 5u);
}

TEST_F(InetRequests, UnknownDevicesAreRefused) {
  Client c(daemon.socket);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.status_of(Msg(PVND_MSG_GET_INET).b32(lo).bytes), ENOENT);
  EXPECT_EQ(c.status_of(Msg(PVND_MSG_TUNE_INET).b32(lo).b8(32).b8(0).b16(120).b32(5).bytes), ENOENT);
}

}  // namespace

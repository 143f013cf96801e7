// pvn info: the local radio probe through the WLAN driver back ends, run as
// a program in a namespace of the test's own. The radio is a tap switched to
// the Radiotap link type, answered by the simulated nl80211 peer that pvn
// reaches through the test-only setting; a veth is no radio for any back
// end; a missing name is no interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string>

#include "daemon/drivers/drv.h"
#include "tests/common/netns.h"
#include "tests/common/nl80211_server.h"
#include "tests/common/run_program.h"

namespace {

const std::string kPvn = PV_BINARY_DIR "/utility/pvn";

Outcome run_pvn(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) < 0 || pipe2(pe, O_CLOEXEC) < 0)
    return Outcome();
  pid_t pid = spawn_with(kPvn, args, environment("", env), -1, po[1], pe[1]);
  close(po[1]);
  close(pe[1]);
  return collect(pid, po[0], pe[0]);
}

// A tap of the Radiotap link type, held open for the test.
int radiotap_tap(const char *name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0 || ioctl(fd, TUNSETLINK, 803) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class PvnInfo : public NetnsTest {
 protected:
  PvnInfo() : NetnsTest("pvninfo") {}
};

TEST_F(PvnInfo, ProbesTheRadioLocally) {
  in_ns([] {
    int tap = radiotap_tap("pvt0");
    ASSERT_GE(tap, 0) << strerror(errno);
    RUN("ip link add pvveth0 type veth peer name pvveth1");
    u32 ifindex = if_nametoindex("pvt0");
    FakeSysfs sysfs("pvninfo");
    sysfs.radio("pvt0", "02:00:5e:aa:bb:cc");
    sysfs.driver("phy0", "pci:ath9k");
    PeerServer server("/tmp/pvninfo-peer-" + std::to_string(getpid()) + ".sock");
    server.setup = [ifindex](nlpeer::Peer &p) { p.interfaces = {{ifindex, 0, 6, 2437, "pvt0"}}; };
    std::vector<std::string> env = {std::string(PVND_DRV_PEER_ENV) + "=" + server.path(),
                                    std::string(PVND_DRV_SYSFS_ENV) + "=" + sysfs.root()};

    Outcome r = run_pvn({"info", "pvt0"}, env);
    EXPECT_EQ(r.status, 0) << r;
    for (const char *text : {"Station ID: 02:00:5e:aa:bb:cc", "Manufacturer: Qualcomm Atheros",
                             "Chipset/Driver: mac80211/ath9k", "Country: DE"})
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r;
    EXPECT_TRUE(r.err.empty()) << r;
    ASSERT_EQ(server.sessions(), 1u);
    EXPECT_EQ(server.peer(0).last(nl80211::CMD_SET_INTERFACE).u32_of(nl80211::ATTR_IFTYPE),
              nl80211::IFTYPE_MONITOR);

    // A band the radio does not have.
    r = run_pvn({"info", "pvt0", "band", "7"}, env);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, std::string(strerror(EOPNOTSUPP)) + "\n") << r;

    // No back end takes a veth: the last one's errno.
    r = run_pvn({"info", "pvveth0"}, env);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_TRUE(r.out.empty()) << r;
    EXPECT_EQ(r.err, std::string(strerror(EOPNOTSUPP)) + "\n") << r;

    // A name that is no interface.
    r = run_pvn({"info", "pvnosuch0"}, env);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.err, std::string(strerror(ENODEV)) + "\n") << r;
    close(tap);
  });
}

}  // namespace

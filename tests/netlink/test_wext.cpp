// The wireless-extension probe on real interfaces of a namespace (dummy
// interfaces answer the address query but not wireless extensions) and
// against a simulated vendor driver behind the ioctl hook.
#include "netlink/wext.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/common/netns.h"

namespace {

using Bytes = std::vector<u8>;

// Every ioctl the operations issue, passed on to the kernel.
std::vector<unsigned long> g_issued;
int counting_ioctl(int fd, unsigned long request, void *argument) {
  g_issued.push_back(request);
  return ioctl(fd, request, argument);
}

class WextNs : public NetnsTest {
 protected:
  WextNs() : NetnsTest("wext") {}
};

TEST_F(WextNs, RootAddressAndProbeOnRealInterfaces) {
  in_ns([] {
    RUN("ip link add wlan10 type veth peer name pv0 && ip link set wlan10 address 02:11:22:33:44:00");
    RUN("ip link add wlan10x type veth peer name pv1 && ip link set wlan10x address 06:11:22:33:44:01");
    RUN("ip link add wlan10y type veth peer name pv2 && ip link set wlan10y address 06:99:22:33:44:01");
    RUN("ip link add wlan0 type veth peer name pv3 && ip link set wlan0 address 02:11:22:33:44:02");
    RUN("ip link add eth5 type veth peer name pv4");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct {
      const char *name;
      int rc;
      Bytes mac;  // what the output holds afterwards
    } cases[] = {{"wlan10x", 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x00}},
                 {"wlan10y", -1, {0x06, 0x99, 0x22, 0x33, 0x44, 0x01}},  // root differs in bytes 1-4
                 {"wlan0", -1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x02}},    // sixth character is the NUL
                 {"wlan10", 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x00}},    // its own root
                 {"nosuch0", -1, Bytes(6, 0)}};
    for (auto &c : cases) {
      u8 mac[6] = {};
      EXPECT_EQ(wext_get_root_mac(fd, c.name, mac), c.rc) << c.name;
      EXPECT_EQ(Bytes(mac, mac + 6), c.mac) << c.name;
    }
    // No wireless extensions here: refused at the first request.
    for (const char *name : {"wlan10x", "eth5", "lo"}) {
      g_issued.clear();
      wext_ioctl_fn saved = wext_ioctl;
      wext_ioctl = counting_ioctl;
      u8 mac[6] = {};
      EXPECT_EQ(wext_probe(fd, name, mac), -1) << name;
      wext_ioctl = saved;
      EXPECT_EQ(g_issued, std::vector<unsigned long>{WEXT_SIOCGIWNAME}) << name;
    }
    close(fd);
  });
}

// A simulated vendor driver: interfaces with addresses, which of them speak
// wireless extensions, and what its MIB request saw.
struct Driver {
  std::map<std::string, Bytes> macs;
  std::map<std::string, bool> wireless;
  bool mib_answers = true;
  std::string mib_name;
  u16 mib_length = 0;
  std::vector<unsigned long> issued;
};
Driver *g_driver;

int driver_ioctl(int, unsigned long request, void *argument) {
  Driver &d = *g_driver;
  d.issued.push_back(request);
  auto *name = static_cast<const char *>(argument);
  std::string ifname(name, strnlen(name, IFNAMSIZ));
  if (!d.macs.count(ifname)) {
    errno = ENODEV;
    return -1;
  }
  switch (request) {
    case WEXT_SIOCGIWNAME:
      if (!d.wireless[ifname]) {
        errno = EOPNOTSUPP;
        return -1;
      }
      strcpy(static_cast<char *>(argument) + 16, "IEEE 802.11bgn");
      return 0;
    case WEXT_SIOCGIFHWADDR: {
      auto *ifr = static_cast<struct ifreq *>(argument);
      ifr->ifr_hwaddr.sa_family = 1;
      memcpy(ifr->ifr_hwaddr.sa_data, d.macs[ifname].data(), 6);
      return 0;
    }
    case WEXT_SIOCGIWRTLGETMIB: {
      if (!d.mib_answers) {
        errno = EOPNOTSUPP;
        return -1;
      }
      u8 *p = static_cast<u8 *>(argument) + 16;
      void *buffer;
      memcpy(&buffer, p, sizeof buffer);
      memcpy(&d.mib_length, p + 8, 2);
      d.mib_name = static_cast<const char *>(buffer);
      static_cast<u8 *>(buffer)[0] = 11;  // the channel
      u16 answered = 1;
      memcpy(p + 8, &answered, 2);
      return 0;
    }
  }
  errno = EINVAL;
  return -1;
}

class Wext : public ::testing::Test {
 protected:
  Driver driver;
  void SetUp() override {
    driver.macs = {{"wlan10", {0x00, 0xe0, 0x4c, 0x81, 0x96, 0x00}},
                   {"wlan10-va0", {0x02, 0xe0, 0x4c, 0x81, 0x96, 0x01}},
                   {"wlan12-va1", {0x02, 0xe0, 0x4c, 0x81, 0x97, 0x01}},
                   {"wlan12", {0x00, 0xe0, 0x4c, 0x81, 0x96, 0x01}}};
    driver.wireless = {{"wlan10", true}, {"wlan10-va0", true}, {"wlan12-va1", true}};
    g_driver = &driver;
    saved_ = wext_ioctl;
    wext_ioctl = driver_ioctl;
  }
  void TearDown() override { wext_ioctl = saved_; }
  wext_ioctl_fn saved_ = nullptr;
};

TEST_F(Wext, ProbeAgainstTheVendorDriver) {
  u8 mac[6] = {};
  ASSERT_EQ(wext_probe(-1, "wlan10-va0", mac), 0);
  EXPECT_EQ(Bytes(mac, mac + 6), driver.macs["wlan10"]);
  EXPECT_EQ(driver.issued, (std::vector<unsigned long>{WEXT_SIOCGIWNAME, WEXT_SIOCGIFHWADDR, WEXT_SIOCGIFHWADDR,
                                                       WEXT_SIOCGIWRTLGETMIB}));
  // The MIB name with its NUL and the 1-byte answer, rounded up to 16.
  EXPECT_EQ(driver.mib_name, "channel");
  EXPECT_EQ(driver.mib_length, 16);

  struct {
    const char *name;
    bool mib;
    size_t requests;
  } refused[] = {{"wlan12", true, 1},       // no wireless extensions
                 {"wlan12-va1", true, 3},   // its root differs in bytes 1-4
                 {"wlan10-va0", false, 4}}; // the private request is refused
  for (auto &c : refused) {
    driver.issued.clear();
    driver.mib_answers = c.mib;
    EXPECT_EQ(wext_probe(-1, c.name, mac), -1) << c.name;
    EXPECT_EQ(driver.issued.size(), c.requests) << c.name;
  }
}

TEST_F(Wext, MibReadCopiesTheAnswer) {
  u8 out[4] = {0xee, 0xee, 0xee, 0xee};
  EXPECT_EQ(wext_get_mib(-1, "wlan10", "channel", out, sizeof out), 1);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(driver.mib_length, 16);  // 4 + 7 + 1 = 12, rounded to 16
  // The copy happens whatever the result: here the name itself.
  driver.mib_answers = false;
  EXPECT_LT(wext_get_mib(-1, "wlan10", "channel", out, sizeof out), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(memcmp(out, "chan", 4), 0);
  u8 wide[8];
  EXPECT_EQ(wext_ioctl_point(-1, "nosuch", WEXT_SIOCGIWRTLGETMIB, wide, sizeof wide), -1);
  EXPECT_EQ(errno, ENODEV);
}

}  // namespace

// The back-end table and the vendor back ends: real interfaces that are no
// radio (veth, tap, loopback, dummy where the kernel has it) are refused by
// every back end through the real ioctls; simulated Broadcom and Realtek
// drivers behind the ioctl hooks are recognised, and their objects report
// the MAC and the vendor and nothing else.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/drivers/drv.h"
#include "daemon/drivers/drv_nl80211.h"
#include "daemon/drivers/drv_vendor.h"
#include "daemon/drivers/wl.h"
#include "log.h"
#include "netlink/wext.h"
#include "tests/common/log_capture.h"
#include "tests/common/netns.h"
#include "tests/common/nl80211_server.h"

namespace {

using Bytes = std::vector<u8>;

class VendorDrv : public NetnsTest {
 protected:
  VendorDrv() : NetnsTest("drvv") {}
  LogCapture log_{0};
};

TEST_F(VendorDrv, RealInterfacesThatAreNoRadioAreRefused) {
  in_ns([] {
    RUN("ip link add pvveth0 type veth peer name pvveth1 && ip tuntap add mode tap name pvtap0");
    std::vector<std::string> names = {"pvveth0", "pvtap0", "lo"};
    if (sh("ip link add pvdummy0 type dummy") == 0)
      names.push_back("pvdummy0");
    for (auto &name : names) {
      u32 ifindex = if_nametoindex(name.c_str());
      ASSERT_NE(ifindex, 0u) << name;
      for (unsigned i = 0; i < PVND_DRV_BACKENDS; i++) {
        errno = 0;
        EXPECT_EQ(pvnd_drv_backends[i](ifindex, -1), nullptr) << name << " back end " << i;
        EXPECT_NE(errno, 0) << name << " back end " << i;
      }
      errno = 0;
      EXPECT_EQ(pvnd_drv_probe(ifindex, -1), nullptr) << name;
      // The Broadcom back end is the last: its private ioctl is not there.
      EXPECT_EQ(errno, EOPNOTSUPP) << name;
      // The probes themselves, on a socket of the kind the back ends use.
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      u8 mac[6] = {};
      EXPECT_EQ(wl_probe(fd, name.c_str(), mac), -1) << name;
      EXPECT_EQ(wext_probe(fd, name.c_str(), mac), -1) << name;
      close(fd);
    }
    // Nothing is logged for a refusal.
    EXPECT_TRUE(logged.empty());
    // A missing interface.
    EXPECT_EQ(pvnd_drv_probe(999999, -1), nullptr);
  });
}

// A simulated wl driver: the interfaces it serves, its answers and the
// addresses of its "wl<n>" interfaces.
struct WlDriver {
  std::string ifname;
  u32 magic = WL_MAGIC;
  s32 version = 1;
  s32 instance = 3;
  Bytes hwaddr = {0x00, 0x90, 0x4c, 0x11, 0x22, 0x33};
  u16 family = 1;
  std::vector<u32> commands;
};
WlDriver *g_wl = nullptr;

int fake_wl_ioctl(int fd, unsigned long request, void *argument) {
  auto *ifr = static_cast<struct ifreq *>(argument);
  if (request == WL_SIOCDEVPRIVATE && g_wl && g_wl->ifname == ifr->ifr_name) {
    auto *record = reinterpret_cast<struct wl_ioctl_record *>(ifr->ifr_data);
    g_wl->commands.push_back(record->cmd);
    if (record->set || record->len < 4) {
      errno = EINVAL;
      return -1;
    }
    s32 value = record->cmd == WL_GET_MAGIC     ? static_cast<s32>(g_wl->magic)
                : record->cmd == WL_GET_VERSION ? g_wl->version
                : record->cmd == WL_GET_INSTANCE ? g_wl->instance
                                                 : -1;
    memcpy(record->buf, &value, 4);
    return 0;
  }
  if (request == WL_SIOCGIFHWADDR && g_wl && std::string(ifr->ifr_name) == "wl" + std::to_string(g_wl->instance)) {
    ifr->ifr_hwaddr.sa_family = g_wl->family;
    memcpy(ifr->ifr_hwaddr.sa_data, g_wl->hwaddr.data(), 6);
    return 0;
  }
  return ioctl(fd, request, argument);
}

TEST_F(VendorDrv, BroadcomRecognisedThroughItsPrivateIoctl) {
  in_ns([] {
    RUN("ip link add pvwl0 type veth peer name pvwl1");
    u32 ifindex = if_nametoindex("pvwl0");
    wl_ioctl_fn saved = wl_sys_ioctl;
    wl_sys_ioctl = fake_wl_ioctl;
    struct {
      const char *what;
      void (*change)(WlDriver &);
      bool accepted;
      std::vector<u32> commands;
    } cases[] = {
        {"a wl interface", [](WlDriver &) {}, true, {WL_GET_MAGIC, WL_GET_VERSION, WL_GET_INSTANCE}},
        {"version 2", [](WlDriver &d) { d.version = 2; }, true, {WL_GET_MAGIC, WL_GET_VERSION, WL_GET_INSTANCE}},
        {"another magic", [](WlDriver &d) { d.magic = 0x14e46c78; }, false, {WL_GET_MAGIC}},
        {"version 3", [](WlDriver &d) { d.version = 3; }, false, {WL_GET_MAGIC, WL_GET_VERSION}},
        {"a negative version", [](WlDriver &d) { d.version = -1; }, true,
         {WL_GET_MAGIC, WL_GET_VERSION, WL_GET_INSTANCE}},
        {"no wl<n> interface", [](WlDriver &d) { d.instance = -1; }, false,
         {WL_GET_MAGIC, WL_GET_VERSION, WL_GET_INSTANCE}},
        {"a non-Ethernet address", [](WlDriver &d) { d.family = 772; }, false,
         {WL_GET_MAGIC, WL_GET_VERSION, WL_GET_INSTANCE}},
    };
    for (auto &c : cases) {
      WlDriver driver;
      driver.ifname = "pvwl0";
      c.change(driver);
      g_wl = &driver;
      struct pvnd_drv *drv = pvnd_drv_broadcom_open(ifindex, 1);
      EXPECT_EQ(drv != nullptr, c.accepted) << c.what;
      EXPECT_EQ(driver.commands, c.commands) << c.what;
      if (drv) {
        EXPECT_EQ(Bytes(drv->phy.mac, drv->phy.mac + 6), driver.hwaddr) << c.what;
        EXPECT_STREQ(drv->phy.manufacturer, "Broadcom");
      }
      pvnd_drv_destroy(drv);
    }
    // The probe table reaches Broadcom last, after nl80211 and Realtek refused.
    WlDriver driver;
    driver.ifname = "pvwl0";
    g_wl = &driver;
    struct pvnd_drv *drv = pvnd_drv_probe(ifindex, -1);
    ASSERT_NE(drv, nullptr);
    EXPECT_STREQ(drv->phy.manufacturer, "Broadcom");
    pvnd_drv_destroy(drv);
    g_wl = nullptr;
    wl_sys_ioctl = saved;
  });
}

// A simulated Realtek driver behind the wireless-extension hook.
std::string g_rtl;
int fake_wext_ioctl(int fd, unsigned long request, void *argument) {
  auto *name = static_cast<char *>(argument);  // every request starts with the name
  if (!g_rtl.empty() && g_rtl == name) {
    if (request == WEXT_SIOCGIWNAME) {
      strcpy(name + 16, "IEEE 802.11bgn");
      return 0;
    }
    if (request == WEXT_SIOCGIWRTLGETMIB)
      return 0;
  }
  return ioctl(fd, request, argument);
}

TEST_F(VendorDrv, VendorObjectsReportTheRadioAndFailTheRest) {
  in_ns([] {
    RUN("ip link add wlan10 type veth peer name pvrtl1 && ip link set wlan10 address 00:e0:4c:81:92:01");
    u32 ifindex = if_nametoindex("wlan10");
    wext_ioctl_fn saved = wext_ioctl;
    wext_ioctl = fake_wext_ioctl;
    g_rtl = "wlan10";
    struct pvnd_drv *drv = pvnd_drv_probe(ifindex, -1);
    ASSERT_NE(drv, nullptr) << strerror(errno);
    EXPECT_EQ(drv->ops.destroy, pvnd_drv_vendor_destroy);
    // The PHY record holds the MAC and the vendor name only.
    struct dot11_phy_mib phy;
    memset(&phy, 0, sizeof phy);
    const u8 mac[6] = {0x00, 0xe0, 0x4c, 0x81, 0x92, 0x01};
    memcpy(phy.mac, mac, 6);
    strcpy(phy.manufacturer, "Realtek");
    EXPECT_EQ(memcmp(&drv->phy, &phy, sizeof phy), 0);
    struct dot11_lmac_mib lmac;
    memset(&lmac, 0, sizeof lmac);
    EXPECT_EQ(memcmp(&drv->lmac, &lmac, sizeof lmac), 0);
    EXPECT_EQ(drv->event_fd, -1);

    // The radio operations log "UNIMPLEMENTED" and fail; the slots the
    // vendor drivers have nothing for fail quietly with EOPNOTSUPP.
    struct packet *none = nullptr;
    struct dot11_stats stats;
    u64 tsc;
    u32 where;
    u8 sta[6] = {2, 0, 0, 0, 0, 1};
    struct {
      const char *slot;
      std::function<int()> call;
      bool logs;
    } slots[] = {
        {"tune_phy", [&] { return drv->ops.tune_phy(drv, &phy); }, true},
        {"alloc_bss", [&] { return drv->ops.alloc_bss(drv, ifindex); }, true},
        {"start_vif", [&] { return drv->ops.start_vif(drv, ifindex, &lmac, none); }, true},
        {"update_vif", [&] { return drv->ops.update_vif(drv, ifindex, none); }, true},
        {"add_sta", [&] { return drv->ops.add_sta(drv, ifindex, nullptr); }, true},
        {"del_sta", [&] { return drv->ops.del_sta(drv, ifindex, sta); }, true},
        {"get_sta", [&] { return drv->ops.get_sta(drv, ifindex, sta, &stats); }, false},
        {"install_key", [&] { return drv->ops.install_key(drv, ifindex, sta, 0x04AC0F00, 0, sta, 6); }, false},
        {"remove_key", [&] { return drv->ops.remove_key(drv, ifindex, sta, 0); }, false},
        {"get_key_tsc", [&] { return drv->ops.get_key_tsc(drv, ifindex, sta, 0, &tsc); }, false},
        {"event", [&] { return drv->ops.event(drv); }, false},
        {"get_mic_failure", [&] { return drv->ops.get_mic_failure(drv, &where, sta); }, false},
    };
    for (auto &s : slots) {
      logged.clear();
      errno = 0;
      EXPECT_EQ(s.call(), -1) << s.slot;
      EXPECT_EQ(errno, EOPNOTSUPP) << s.slot;
      EXPECT_EQ(count_logged("UNIMPLEMENTED"), s.logs ? 1u : 0u) << s.slot;
    }
    logged.clear();
    drv->ops.release_bss(drv, ifindex);
    EXPECT_EQ(count_logged("UNIMPLEMENTED"), 1u);
    pvnd_drv_destroy(drv);
    pvnd_drv_destroy(nullptr);
    wext_ioctl = saved;
    g_rtl.clear();
  });
}

// A radio that speaks nl80211 is opened by the nl80211 back end even when a
// vendor driver would recognise it too.
TEST_F(VendorDrv, Nl80211ComesFirst) {
  in_ns([] {
    RUN("ip link add pvwl0 type veth peer name pvwl1");
    u32 ifindex = if_nametoindex("pvwl0");
    FakeSysfs sysfs("drvv");
    sysfs.radio("pvwl0", "02:00:5e:00:00:01");
    sysfs.driver("phy0", "usb:brcmsmac");
    PeerServer server("/tmp/pvdrvv-peer-" + std::to_string(getpid()) + ".sock");
    server.setup = [ifindex](nlpeer::Peer &p) { p.interfaces = {{ifindex, 0, 6, 2412, "pvwl0"}}; };
    setenv(PVND_DRV_PEER_ENV, server.path().c_str(), 1);
    setenv(PVND_DRV_SYSFS_ENV, sysfs.root().c_str(), 1);
    WlDriver driver;
    driver.ifname = "pvwl0";
    g_wl = &driver;
    wl_ioctl_fn saved = wl_sys_ioctl;
    wl_sys_ioctl = fake_wl_ioctl;
    struct pvnd_drv *drv = pvnd_drv_probe(ifindex, -1);
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(drv->ops.destroy, pvnd_drv_nl80211_destroy);
    EXPECT_STREQ(drv->phy.manufacturer, "Broadcom");
    EXPECT_STREQ(drv->phy.chipset, "mac80211/brcmsmac");
    EXPECT_TRUE(driver.commands.empty());
    pvnd_drv_destroy(drv);
    g_wl = nullptr;
    wl_sys_ioctl = saved;
    unsetenv(PVND_DRV_PEER_ENV);
    unsetenv(PVND_DRV_SYSFS_ENV);
  });
}

}  // namespace

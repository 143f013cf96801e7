// Broadcom "wl" private ioctl.
#include "daemon/drivers/wl.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace {
// Wraps wl driver commands in an interface request and issues them through a replaceable function
// pointer. The probe asks for the magic number, then the version, and only when both fit reads the
// address, which it takes from the interface named after the driver's instance number.
int system_ioctl(int fd, unsigned long request, void *argument) { return ioctl(fd, request, argument); }
}  // namespace

wl_ioctl_fn wl_sys_ioctl = system_ioctl;

int wl_ioctl(int fd, const char *ifname, u32 cmd, void *buf, u32 len, bool set) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strlcpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name);
  // The record lives on this stack frame, so the request's pointer to it is good only during the
  // ioctl.
  struct wl_ioctl_record record = {cmd, buf, len, static_cast<u8>(set ? 1 : 0)};
  ifr.ifr_data = reinterpret_cast<char *>(&record);
  if (wl_sys_ioctl(fd, WL_SIOCDEVPRIVATE, &ifr) < 0)
    return -1;
  return static_cast<int>(record.len);
}

int wl_get_instance(int fd, const char *ifname) {
  s32 instance = 0;
  if (wl_ioctl(fd, ifname, WL_GET_INSTANCE, &instance, sizeof instance, false) < 0)
    return -1;
  return instance;
}

int wl_get_hwaddr(int fd, const char *ifname, u8 mac[6]) {
  int instance = wl_get_instance(fd, ifname);
  if (instance < 0)
    return -1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  // Instance 1 gives "wl1", whatever name the caller passed in.
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "wl%d", instance);
  if (wl_sys_ioctl(fd, WL_SIOCGIFHWADDR, &ifr) < 0)
    return -1;
  // Only hardware type 1, Ethernet, is accepted, as the copy below takes exactly six address
  // bytes.
  if (ifr.ifr_hwaddr.sa_family != 1) {
    errno = EINVAL;
    return -1;
  }
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}

int wl_probe(int fd, const char *ifname, u8 mac[6]) {
  u32 magic = 0;
  if (wl_ioctl(fd, ifname, WL_GET_MAGIC, &magic, sizeof magic, false) < 0)
    return -1;
  // Private ioctl numbers mean something different in each driver, so a successful call alone does
  // not prove that this is wl.
  if (magic != WL_MAGIC) {
    errno = ENODEV;
    return -1;
  }
  s32 version = 0;
  if (wl_ioctl(fd, ifname, WL_GET_VERSION, &version, sizeof version, false) < 0)
    return -1;
  // Only newer versions are refused: 2 passes, 3 fails with ENODEV.
  if (version > WL_VERSION_MAX) {
    errno = ENODEV;
    return -1;
  }
  return wl_get_hwaddr(fd, ifname, mac);
}

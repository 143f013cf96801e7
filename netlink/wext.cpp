// Wireless-extension probe of the Realtek vendor driver.
#include "netlink/wext.h"

#include <net/if.h>
#include <sys/ioctl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace {

// The kernel's iw_point inside the 16-byte union of struct iwreq.
struct wext_point {
  void *pointer;
  u16 length;
  u16 flags;
};

// The request is 32 bytes: the interface name fills bytes 0 to 15 and the union bytes 16 to 31.
// Which member of the union counts depends on the request number.
struct wext_request {
  char name[IFNAMSIZ];
  union {
    struct wext_point data;
    char name[IFNAMSIZ];  // SIOCGIWNAME's answer
    u8 raw[16];
  } u;
};
// These checks pin the layout that the kernel reads. The length lands at 16 + 8 = 24 only with
// 8-byte pointers, so a 32-bit build stops here.
static_assert(sizeof(wext_request) == 32);
static_assert(offsetof(wext_request, u) == 16);
static_assert(offsetof(wext_request, u.data.length) == 24);

// ioctl is variadic, so its address doesn't fit wext_ioctl_fn; this wrapper has the exact
// signature.
int system_ioctl(int fd, unsigned long request, void *argument) { return ioctl(fd, request, argument); }

// SIOCGIFHWADDR: 0 with an Ethernet address, else -1.
int hwaddr(int fd, const char *ifname, u8 mac[6]) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strlcpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name);
  if (wext_ioctl(fd, WEXT_SIOCGIFHWADDR, &ifr) < 0)
    return -1;
  // Family 1 is ARPHRD_ETHER; for other link types the first six bytes of sa_data need not be an
  // Ethernet address.
  if (ifr.ifr_hwaddr.sa_family != 1) {
    errno = EINVAL;
    return -1;
  }
  memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  return 0;
}

}  // namespace

wext_ioctl_fn wext_ioctl = system_ioctl;

int wext_ioctl_point(int fd, const char *ifname, unsigned long request, void *buffer, u16 length) {
  struct wext_request wrq;
  memset(&wrq, 0, sizeof wrq);
  strlcpy(wrq.name, ifname, sizeof wrq.name);
  wrq.u.data.pointer = buffer;
  wrq.u.data.length = length;
  wrq.u.data.flags = 0;
  int rc = wext_ioctl(fd, request, &wrq);
  if (rc < 0)
    return rc;
  // The driver writes its answer's length over the one passed in, so this can differ from the
  // argument.
  return wrq.u.data.length;
}

int wext_get_root_mac(int fd, const char *ifname, u8 mac[6]) {
  // From here on mac holds the interface's own address, even if a later check returns -1.
  if (hwaddr(fd, ifname, mac) < 0)
    return -1;
  // The length test comes before ifname[5] is read. "wlan10-vxd" passes and gives the root
  // "wlan10"; "wlan0" has only five characters and fails with ENODEV.
  if (strncmp(ifname, "wlan", 4) != 0 || strnlen(ifname, 6) < 6 || !isdigit(static_cast<unsigned char>(ifname[5]))) {
    errno = ENODEV;
    return -1;
  }
  char root[7];
  memcpy(root, ifname, 6);
  root[6] = '\0';
  u8 root_mac[6];
  if (hwaddr(fd, root, root_mac) < 0)
    return -1;
  // Bytes 0 and 5 may differ between an interface and its root.
  if (memcmp(root_mac + 1, mac + 1, 4) != 0) {
    errno = ENODEV;
    return -1;
  }
  memcpy(mac, root_mac, 6);
  return 0;
}

int wext_get_mib(int fd, const char *ifname, const char *mib, void *out, size_t out_len) {
  size_t name_len = strlen(mib);
  // One buffer carries the name in and the value out, so it must hold either. For "channel" and a
  // one-byte value, 1 + 7 + 1 = 9 rounds up to 16.
  size_t size = (out_len + name_len + 1 + 7) & ~size_t(7);
  // The length field is a u16, and a larger size would be cut short by the cast below.
  if (size > 0xffff) {
    errno = EINVAL;
    return -1;
  }
  u8 *buffer = static_cast<u8 *>(calloc(1, size));
  if (!buffer)
    return -1;
  memcpy(buffer, mib, name_len + 1);
  int rc = wext_ioctl_point(fd, ifname, WEXT_SIOCGIWRTLGETMIB, buffer, static_cast<u16>(size));
  // The caller reads errno after a failure, so it is kept across the copy and free. The copy to
  // out happens whatever the result, so out means something only when rc is not negative.
  int err = errno;
  memcpy(out, buffer, out_len);
  free(buffer);
  errno = err;
  return rc;
}

int wext_probe(int fd, const char *ifname, u8 mac[6]) {
  struct wext_request wrq;
  memset(&wrq, 0, sizeof wrq);
  strlcpy(wrq.name, ifname, sizeof wrq.name);
  if (wext_ioctl(fd, WEXT_SIOCGIWNAME, &wrq) < 0)
    return -1;
  if (wext_get_root_mac(fd, ifname, mac) < 0)
    return -1;
  // The value is dropped; only the success of the request counts.
  u8 channel;
  if (wext_get_mib(fd, ifname, "channel", &channel, 1) < 0)
    return -1;
  return 0;
}

// Wireless-extension and interface ioctls that recognise an interface of
// the Realtek vendor driver: it answers the wireless-extension name query,
// shares its Ethernet address with its root interface, and answers the
// vendor's private request that reads a named MIB value. Every operation
// works on a datagram socket that the caller owns.
#pragma once

#include <cstddef>

#include "basetypes.h"

constexpr unsigned long WEXT_SIOCGIWNAME = 0x8B01;
constexpr unsigned long WEXT_SIOCGIFHWADDR = 0x8927;
// The vendor's MIB read: the first device-private ioctl number plus 2.
constexpr unsigned long WEXT_SIOCGIWRTLGETMIB = 0x89F2;

// The ioctl that the operations issue; tests point it at a simulated driver.
typedef int (*wext_ioctl_fn)(int fd, unsigned long request, void *argument);
extern wext_ioctl_fn wext_ioctl;

// Issue request with an iw_point over buffer: the length field of the
// answer, else the ioctl's negative result (errno set).
int wext_ioctl_point(int fd, const char *ifname, unsigned long request, void *buffer, u16 length);
// The interface's Ethernet address, replaced by its root's (the first six
// characters of a name "wlanX<digit>...") when that root shares bytes 1-4:
// 0, or -1.
int wext_get_root_mac(int fd, const char *ifname, u8 mac[6]);
// Read the named MIB through the vendor's private request into out.
int wext_get_mib(int fd, const char *ifname, const char *mib, void *out, size_t out_len);
// 0 when the interface belongs to the vendor driver (mac receives its root
// address), else -1.
int wext_probe(int fd, const char *ifname, u8 mac[6]);

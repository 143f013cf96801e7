// The Broadcom "wl" driver's private ioctl: a command record passed through
// SIOCDEVPRIVATE, and the queries that recognise a wl interface and find
// its hardware address.
#pragma once

#include <cstddef>

#include "basetypes.h"

constexpr unsigned long WL_SIOCDEVPRIVATE = 0x89F0;
constexpr unsigned long WL_SIOCGIFHWADDR = 0x8927;

// Commands.
constexpr u32 WL_GET_MAGIC = 0;
constexpr u32 WL_GET_VERSION = 1;
constexpr u32 WL_GET_INSTANCE = 14;

// The answer of WL_GET_MAGIC, and the newest interface version understood.
constexpr u32 WL_MAGIC = 0x14e46c77;
constexpr s32 WL_VERSION_MAX = 2;

// The command record that the interface request's data pointer points at.
struct wl_ioctl_record {
  u32 cmd;
  void *buf;
  u32 len;
  u8 set;     // 0: get
};
static_assert(offsetof(struct wl_ioctl_record, buf) == 8);
static_assert(offsetof(struct wl_ioctl_record, len) == 16);
static_assert(offsetof(struct wl_ioctl_record, set) == 20);

// The ioctl that the operations issue; tests point it at a simulated driver.
typedef int (*wl_ioctl_fn)(int fd, unsigned long request, void *argument);
extern wl_ioctl_fn wl_sys_ioctl;

// Issue a command on the interface: the record's length field after the
// call, or -1 when the ioctl fails.
int wl_ioctl(int fd, const char *ifname, u32 cmd, void *buf, u32 len, bool set);
// The driver's instance number, or -1.
int wl_get_instance(int fd, const char *ifname);
// The Ethernet address of the driver's "wl<instance>" interface: 0 or -1.
int wl_get_hwaddr(int fd, const char *ifname, u8 mac[6]);
// 0 with the MAC when the interface belongs to the wl driver, else -1.
int wl_probe(int fd, const char *ifname, u8 mac[6]);

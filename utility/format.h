// Small text functions of pvn: a duration in words, a quantity in decimal
// units, the names of the log modules, and the printers of the redirector's
// TCP/IP counters and of a UDP/IP device's IP statistics.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "log.h"
#include "daemon/catalogue/device_records.h"
#include "daemon/catalogue/policy_records.h"
#include "xdp/kprog.h"

// The log module names in bit order; the bits of struct log_config.
inline constexpr const char *log_modules[MOD_COUNT] = {
    "portvaned",  "tervalyd",   "pilotd",      "egressd",       "libwlanmac",  "libtervaly",
    "libkprog",   "libbase",    "libcipher",   "libaddrcfg",    "libradiodrv", "libseclink",
    "libswitchcore", "libnetstack", "libpktfilter", "libaaa",     "libnatprobe", "libipcsock",
};

// Room for the names of every module, each followed by a separator, and
// the NUL.
constexpr size_t log_module_names_size() {
  size_t n = 1;
  for (const char *name : log_modules) {
    while (*name++)
      n++;
    n++;
  }
  return n;
}
constexpr size_t LOG_MODULE_NAMES_SIZE = log_module_names_size();
static_assert(LOG_MODULE_NAMES_SIZE == 187);

// The mask bit of the module whose name equals name exactly, or 0.
u32 log_module_mask(const char *name);

// For every set bit 0-17 in ascending order the module's name and the
// separator, cut to the buffer and terminated. Returns the length of the
// whole text without its last separator (as if nothing was cut), 0 for an
// empty mask.
size_t log_module_names(u32 mask, char separator, char *buffer, size_t size);

// seconds in words that fit in width characters: "1 hour, 1 minute and 1
// second" from a width of 18 on, "1h1m1s" below; the lowest units that do
// not fit are rounded away. Cut to the buffer and terminated; returns
// buffer.
char *duration_format(u32 seconds, u32 width, char *buffer, size_t size);

// size_format with base 1000 and the units "", "k", "M", "G", "T", "P",
// "E": "1.50 k" for 1500, "500 " for 500.
char *size_format_decimal(u64 value, u32 flags, char *buffer, u32 size);

// The redirector's counters, one "%20s: %u" line each; an IP block whose
// version byte is neither 4 nor 6 prints nothing.
void pvn_print_ip_block(const struct tcpip_ip_mib *block);
void pvn_print_tcp_block(const struct tcpip_mib *record);
// The IPv4 block, the IPv6 block, then the TCP counters.
void pvn_print_tcpip(const struct tcpip_mib *record);

// One IP statistics record of a UDP/IP device, one "%20s: " line per
// counter, the discontinuity time as the age of the record in words.
void pvn_show_ipstats(const struct inet_stats *stats);

// ---- Pinned kernel maps (show xdp, dump xdp) ----

// The descriptor of the pinned object at path, or -1; with info, also its
// map information record (failing with -1 when that cannot be read).
int pvn_map_open(const char *path, struct kprog_map_info *info);
// Zero the 80-byte record and read the map information into it.
int pvn_map_info(int fd, struct kprog_map_info *info);
// An element, and the key after key (the first key for a NULL key).
int pvn_map_lookup(int fd, const void *key, void *value);
int pvn_map_next_key(int fd, const void *key, void *next_key);

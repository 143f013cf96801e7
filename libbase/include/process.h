// Process and system helpers: the run, temporary and variable directories,
// daemonising with a locked PID file, the process-wide feature word, and
// queries for random bytes, cache, page and huge page sizes, the CPU count,
// absolute paths, sysctl values and ethtool records.
#pragma once

#include <sys/types.h>

#include <cstdarg>

#include "basetypes.h"

// Directory table, filled by rundirs_init from the environment.
enum rundirs_index {
  RUNDIRS_RUN = 0,  // run directory: control sockets and PID files
  RUNDIRS_TMP = 1,  // temporary directory
  RUNDIRS_VAR = 2,  // variable directory
};
extern const char *rundirs[3];

// Read TMPDIR, VARDIR and RUNDIR once at the start of the program; unusable
// values are reported on standard error and ignored.
void rundirs_init();
// Free the resolved strings and restore the defaults.
void rundirs_fini();

// Fork into the background: 0 in the child, -1 on failure. The parent waits
// until the child stops itself in daemon_ready (exit 0) or exits (its status).
// With a PID file the file is created, locked and holds the child's PID until
// the child exits.
int daemonize(const char *program, const char *pid_file);
// Called by the background child once start-up has succeeded.
int daemon_ready();
// Put /dev/null on descriptors 0, 1 and 2.
int daemon_sanitize_stdio();

// The process-wide feature word and its text.
enum feature_bit {
  FEATURE_AES = 0,
  FEATURE_CRC32C = 1,
  FEATURE_XDP = 2,
  FEATURE_XSK = 3,
  FEATURE_ALU32 = 4,
  FEATURE_JIT = 5,
  FEATURE_FRAGMENT = 6,
  FEATURE_ZEROCOPY = 7,
  FEATURE_FABRIC = 8,
  FEATURE_RADIO = 9,
  FEATURE_SERVICE = 10,
  FEATURE_COUNT = 11,
};
constexpr u32 FEATURE_TEXT_MAX = 110;  // characters of the feature text

int feature_enabled(u32 bit);
void feature_set(u32 bit);
void feature_clear(u32 bit);
// Names of the set features in bit order, separated by single blanks.
const char *feature_text();

// n bytes from /dev/urandom (from random_bytes_hook when one is set): 0,
// or -1 when fewer arrive.
int random_bytes(void *buffer, u32 n);
// A source that takes the place of /dev/urandom, for programs that need the
// same bytes in every run (the fuzz targets); NULL by default.
extern int (*random_bytes_hook)(void *buffer, u32 n);
// Cache line size in bytes, or -1 with errno ENOTSUP; read once.
long cacheline_size();
long page_size();
// Huge page size in bytes from /proc/meminfo, or -1 with errno ENOSYS.
ssize_t hugepage_size();
// The same from another file in the format of /proc/meminfo.
ssize_t hugepage_size_read(const char *meminfo_path);
u32 cpu_count();

// Absolute form of a path whose directory exists (the last component need
// not); newly allocated (free it), or NULL with errno.
char *path_resolve(const char *path);

// Read the first line (without its newline) of the sysctl named by format:
// dots outside conversions separate path components, so "%s" arguments keep
// theirs. out, or NULL with errno.
char *sysctl_read(char *out, u32 size, const char *format, ...) __attribute__((format(printf, 3, 4)));
char *sysctl_vread(char *out, u32 size, const char *format, va_list ap) __attribute__((format(printf, 3, 0)));
// The sysctl as a number (strtol base 0), or the default when it cannot be
// read or is not a number in range.
long sysctl_get_long(const char *format, long default_value, ...) __attribute__((format(printf, 1, 3)));

// The kernel's ethtool records of <linux/ethtool.h>: the 196-byte driver
// information and the 36-byte channel counts.
struct ethtool_drvinfo;
struct ethtool_channels;

// Driver information and channel counts of an interface: the ioctl result,
// or -1 with errno.
int ethtool_get_drvinfo(u32 ifindex, struct ethtool_drvinfo *drvinfo);
int ethtool_get_channels(u32 ifindex, struct ethtool_channels *channels);

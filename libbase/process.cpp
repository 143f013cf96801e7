/*
 * Process-level support: runtime directories, turning into a daemon with a locked PID file,
 * feature flags, and queries to the kernel through /proc, /sys, sysconf and ioctl. Start-up as a
 * daemon is a handshake across a fork: daemonize() returns 0 in the child while the parent stays
 * waiting, and daemon_ready() later stops the child, which the parent takes as success.
 * Directories, the PID file, the feature set and the cache line size live in static variables
 * without locking. Most failures come back as -1 or NULL, many with errno set for the caller.
 */
#include "process.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "text.h"

// ---- Directories ----

static constexpr const char *rundirs_defaults[3] = {"/var/run", "/tmp", "/var"};
const char *rundirs[3] = {"/var/run", "/tmp", "/var"};
static char *rundirs_owned[3];  // the allocated strings among rundirs

// Takes ownership of path, which must come from malloc or be NULL; NULL brings back the built-in
// literal. The previous string is freed, so a pointer read from rundirs[index] earlier must not be
// used after this.
static void rundirs__set(int index, char *path) {
  free(rundirs_owned[index]);
  rundirs_owned[index] = path;
  rundirs[index] = path ? path : rundirs_defaults[index];
}

// The resolved form of a directory that can be read and searched, or NULL
// with errno (ENOTDIR for anything that is not a directory).
static char *rundirs__usable(const char *path) {
  char *real = realpath(path, nullptr);
  if (!real)
    return nullptr;
  struct stat st;
  int err = 0;
  if (stat(real, &st) < 0)
    err = errno;
  else if (!S_ISDIR(st.st_mode))
    err = ENOTDIR;
  else if (access(real, R_OK | X_OK) < 0)
    err = errno;
  // The reason is kept in err because free() may change errno before the caller reads it.
  if (err) {
    free(real);
    errno = err;
    return nullptr;
  }
  return real;
}

// Take the directory named by an environment variable: 1 when it was set and
// usable, 0 when unset, -1 (reported) when unusable.
static int rundirs__from_env(const char *name, int index) {
  const char *value = getenv(name);
  if (!value)
    return 0;
  char *real = rundirs__usable(value);
  if (!real) {
    fprintf(stderr, "Ignoring %s=%s: %s\n", name, value, strerror(errno));
    return -1;
  }
  rundirs__set(index, real);
  return 1;
}

// VARDIR is handled before RUNDIR so that an explicit RUNDIR replaces the directory derived from
// VARDIR. With VARDIR=/data and a usable /data/run, the run directory becomes /data/run unless
// RUNDIR names another usable one. A missing /data/run is passed over without a message.
void rundirs_init() {
  rundirs__from_env("TMPDIR", RUNDIRS_TMP);
  if (rundirs__from_env("VARDIR", RUNDIRS_VAR) > 0) {
    char *run = nullptr;
    if (asprintf(&run, "%s/run", rundirs[RUNDIRS_VAR]) >= 0) {
      char *real = rundirs__usable(run);
      if (real)
        rundirs__set(RUNDIRS_RUN, real);
      free(run);
    }
  }
  rundirs__from_env("RUNDIR", RUNDIRS_RUN);
  // Entries that nothing has set get their default with symbolic links resolved. If realpath()
  // fails it gives NULL, and the literal default stays in place.
  for (int i = 0; i < 3; i++) {
    if (!rundirs_owned[i])
      rundirs__set(i, realpath(rundirs_defaults[i], nullptr));
  }
}

// Afterwards rundirs points at the literals again, so the entries remain valid strings and
// rundirs_init() may be called anew.
void rundirs_fini() {
  for (int i = 0; i < 3; i++)
    rundirs__set(i, nullptr);
}

// ---- Daemon ----

static int daemon_pid_fd = -1;      // the locked PID file, held until exit
static char *daemon_pid_path;       // its path, for removal at exit

// Runs through atexit(), so on exit() or a return from main, but not on _exit() or death by a
// signal. Clearing the descriptor and path makes a second call harmless.
static void daemon__exit_handler() {
  if (daemon_pid_fd >= 0) {
    // Remove the file while the lock is still held.
    unlink(daemon_pid_path);
    close(daemon_pid_fd);
    daemon_pid_fd = -1;
  }
  free(daemon_pid_path);
  daemon_pid_path = nullptr;
}

// For failures in daemonize() before the globals take over fd and path; a negative fd means no PID
// file was asked for, and there is nothing to release.
static void daemon__drop_pid_file(int fd, char *path) {
  if (fd < 0)
    return;
  unlink(path);
  close(fd);
  free(path);
}

// Open whichever of 0, 1 and 2 is closed on /dev/null, so that files opened
// later never land on a standard descriptor.
static int daemon__open_stdio() {
  static constexpr const char *messages[3] = {"Could not sanitize stdin", "Could not sanitize stdout",
                                              "Could not sanitize stderr"};
  // Going upwards matters: open() returns the lowest free descriptor, and as all below fd are open
  // by now, that must be fd itself.
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) {
        close(got);
        errno = EBADF;
      }
      perror(messages[fd]);
      return -1;
    }
  }
  return 0;
}

// The parent's side: wait for the child to stop itself (ready) or to exit.
[[noreturn]] static void daemon__wait_child(pid_t child) {
  for (;;) {
    int status;
    // WUNTRACED makes waitpid() report a stopped child too, which is the signal daemon_ready()
    // sends; without it the parent would wait until the daemon ended.
    if (waitpid(child, &status, WUNTRACED) < 0) {
      if (errno == EINTR)
        continue;
      // No child to wait for (e.g. SIGCHLD ignored and the child gone):
      // start-up did not succeed.
      perror("Could not wait for background process");
      _exit(1);
    }
    if (WIFSTOPPED(status)) {
      kill(child, SIGCONT);
      _exit(0);
    }
    // A child that exits before it is ready hands its status on, so whoever started the program
    // sees the start-up failure. _exit() keeps the parent from running exit handlers that belong
    // to the child's work.
    if (WIFEXITED(status))
      _exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
      _exit(1);
  }
}

// Returns 0 in the child alone; the original process ends inside daemon__wait_child(). A result of
// -1 may arrive in the caller's own process (before or at the fork) or in the child (PID not
// written), and in the latter case the parent is still waiting for the child to exit.
int daemonize(const char *program, const char *pid_file) {
  if (daemon__open_stdio() < 0)
    return -1;

  int fd = -1;
  char *path = nullptr;
  if (pid_file) {
    path = strdup(pid_file);
    if (!path) {
      perror("Could not create PID file");
      return -1;
    }
    // No O_TRUNC here: the lock is not held yet, and truncating would wipe the PID of an instance
    // that is running. O_CLOEXEC keeps programs started later from inheriting the descriptor and
    // with it the lock.
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      perror("Could not create PID file");
      free(path);
      return -1;
    }
    // Locking before the fork lets a conflict be reported to the caller directly. An flock() lock
    // belongs to the open file description, which the child shares, so it survives the parent's
    // exit.
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
      fprintf(stderr, "Another instance of %s is already running\n", program);
      close(fd);
      free(path);
      return -1;
    }
  }

  // Buffered output must not be written twice, by parent and child.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    perror("Could not fork background process");
    daemon__drop_pid_file(fd, path);
    return -1;
  }
  if (child > 0)
    daemon__wait_child(child);

  if (fd >= 0) {
    // Truncate first: a shorter PID must not leave digits of an older one.
    char text[16];
    // Must run in the child, whose PID is the daemon's. Ten digits, the newline and the terminator
    // need 12 bytes, so 16 are enough.
    int len = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
    if (ftruncate(fd, 0) < 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
      perror("Failed to write pid");
      daemon__drop_pid_file(fd, path);
      return -1;
    }
    daemon_pid_fd = fd;
    daemon_pid_path = path;
    // The handler works on the globals, so one registration serves however often daemonize() is
    // called.
    static bool registered;
    if (!registered) {
      registered = true;
      atexit(daemon__exit_handler);
    }
  }
  // The forked child is not a process group leader, which setsid() requires; it leaves the
  // controlling terminal behind.
  setsid();
  // New files lose group write and all access for others: a mode of 0666 becomes 0640.
  umask(027);
  return 0;
}

// Call once initialisation is complete: from here relative paths start at the root and standard
// error is gone. The chdir() comes first so that its failure can still be printed.
int daemon_ready() {
  if (chdir("/") < 0) {
    perror("chdir");
    return -1;
  }
  if (daemon_sanitize_stdio() < 0)
    return -1;
  // The waiting parent sees the stop, resumes us and exits with 0.
  raise(SIGSTOP);
  return 0;
}

// With 0, 1 and 2 closed, open() yields 0 and the two dup() calls yield 1 and 2, each being the
// lowest free number. O_RDWR lets the one description serve input and output.
int daemon_sanitize_stdio() {
  close(0);
  close(1);
  close(2);
  if (open("/dev/null", O_RDWR) != 0)
    return -1;
  if (dup(0) != 1 || dup(0) != 2)
    return -1;
  return 0;
}

// ---- Features ----

static constexpr const char *feature_names[FEATURE_COUNT] = {
    "aes", "crc32c", "xdp", "xsk", "alu32", "jit", "fragment", "zerocopy", "fabric", "radio", "service",
};
static u32 features;
static char features_text[FEATURE_TEXT_MAX + 1];

// Rebuilds the whole text in bit order, whatever the order of the calls: setting bit 2 and then
// bit 0 gives "aes xdp".
static void feature__rebuild() {
  features_text[0] = '\0';
  for (u32 bit = 0; bit < FEATURE_COUNT; bit++) {
    if (!(features & (1u << bit)))
      continue;
    if (features_text[0])
      strlcat(features_text, " ", sizeof features_text);
    strlcat(features_text, feature_names[bit], sizeof features_text);
  }
}

// The range check comes first because shifting a 32-bit value by 32 or more is undefined.
int feature_enabled(u32 bit) { return bit < 32 && (features & (1u << bit)) ? 1 : 0; }

void feature_set(u32 bit) {
  if (bit >= 32)
    return;
  features |= 1u << bit;
  feature__rebuild();
}

void feature_clear(u32 bit) {
  if (bit >= 32)
    return;
  features &= ~(1u << bit);
  feature__rebuild();
}

// Returns the shared buffer, not a copy; the next feature_set() or feature_clear() rewrites it.
const char *feature_text() { return features_text; }

// ---- System queries ----

int (*random_bytes_hook)(void *buffer, u32 n);

// An installed hook replaces the device entirely and its result is returned as is. Otherwise a
// short read counts as failure, though part of the buffer may have been written.
int random_bytes(void *buffer, u32 n) {
  if (random_bytes_hook)
    return random_bytes_hook(buffer, n);
  FILE *fp = fopen("/dev/urandom", "re");
  if (!fp) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBBASE, "Could not open /dev/urandom: %s", strerror(errno));
    return -1;
  }
  size_t got = fread(buffer, 1, n, fp);
  fclose(fp);
  if (got < n) {
    errno = EIO;
    return -1;
  }
  return 0;
}

long cacheline_size() {
  static long cached;  // 0 = not yet read, -1 = not available
  if (cached == 0) {
    // Stored before the attempt, so a failure is remembered as well and the file is tried once per
    // process.
    cached = -1;
    FILE *fp = fopen("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size", "re");
    if (fp) {
      long value;
      if (fscanf(fp, "%ld", &value) == 1 && value > 0)
        cached = value;
      fclose(fp);
    }
  }
  if (cached < 0) {
    errno = ENOTSUP;
    return -1;
  }
  return cached;
}

long page_size() { return sysconf(_SC_PAGESIZE); }

ssize_t hugepage_size_read(const char *meminfo_path) {
  FILE *fp = fopen(meminfo_path, "re");
  ssize_t result = -1;
  if (fp) {
    char line[256];
    while (fgets(line, sizeof line, fp)) {
      ssize_t value;
      char unit;
      // A line such as "Hugepagesize:    2048 kB" gives 2048 and 'k', hence 2048 * 1024 = 2097152
      // bytes. The blank in the format matches any run of spaces.
      if (sscanf(line, "Hugepagesize: %zd %cB", &value, &unit) != 2)
        continue;
      ssize_t scale = unit == 'k' ? 1024 : unit == 'M' ? 1048576 : unit == 'G' ? 1073741824 : 0;
      ssize_t bytes;
      // An unknown unit, a value of zero or less, or an overflow leaves result at -1, which ends
      // as ENOSYS just like an unreadable file.
      if (scale && value > 0 && !__builtin_mul_overflow(value, scale, &bytes))
        result = bytes;
      break;
    }
    fclose(fp);
  }
  if (result < 0)
    errno = ENOSYS;
  return result;
}

ssize_t hugepage_size() { return hugepage_size_read("/proc/meminfo"); }

u32 cpu_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<u32>(n) : 1;
}

// Resolves the directory part but leaves the last component alone, so that it need not exist and
// is not followed if it is a symbolic link. "/foo" stays "/foo", "foo" gains the current
// directory, and "a/b/" resolves "a/b" whole. The caller frees the result.
char *path_resolve(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *last = slash ? slash + 1 : path;
  // "." and ".." name directories that exist: resolve them whole.
  if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0)
    return realpath(path, nullptr);
  char *dir;
  if (!slash)
    dir = strdup(".");
  else if (slash == path)
    dir = strdup("/");
  else
    dir = strndup(path, static_cast<size_t>(slash - path));
  if (!dir)
    return nullptr;
  char *real = realpath(dir, nullptr);
  free(dir);
  if (!real || *last == '\0')
    return real;
  char *result = nullptr;
  size_t n = strlen(real);
  int rc = asprintf(&result, "%s%s%s", real, real[n - 1] == '/' ? "" : "/", last);
  free(real);
  return rc < 0 ? nullptr : result;
}

// Characters that end a printf conversion (its type letter).
static bool sysctl__conversion_end(char c) { return c != '\0' && strchr("diouxXeEfFgGaAcspnm%", c) != nullptr; }

// The dots are translated in the format, before the arguments go in, so an argument keeps its own:
// "net.ipv4.conf.%s.forwarding" with "eth0.5" reads /proc/sys/net/ipv4/conf/eth0.5/forwarding.
// Only the first line is returned, cut to size - 1 characters.
char *sysctl_vread(char *out, u32 size, const char *format, va_list ap) {
  static constexpr char prefix[] = "/proc/sys/";
  constexpr u32 max_name = 118;  // characters after the prefix

  // Dots separate components, except inside conversions ("%.4s").
  char pattern[sizeof prefix + 2 * max_name];
  u32 n = 0;
  for (const char *p = format; *p; p++) {
    if (n + 2 >= sizeof pattern) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    if (*p == '%') {
      pattern[n++] = *p++;
      while (*p && !sysctl__conversion_end(*p) && n + 2 < sizeof pattern)
        pattern[n++] = *p++;
      if (!*p) {
        errno = EINVAL;
        return nullptr;
      }
      pattern[n++] = *p;
    } else {
      pattern[n++] = *p == '.' ? '/' : *p;
    }
  }
  pattern[n] = '\0';

  char path[sizeof prefix + max_name];
  memcpy(path, prefix, sizeof prefix);
  // Writing starts on the prefix's terminator; max_name characters plus a new terminator then fill
  // path exactly.
  int len = vsnprintf(path + sizeof prefix - 1, max_name + 1, pattern, ap);
  if (len < 0 || static_cast<u32>(len) > max_name) {
    errno = ENAMETOOLONG;
    return nullptr;
  }

  FILE *fp = fopen(path, "re");
  if (!fp)
    return nullptr;
  char *line = size ? fgets(out, static_cast<int>(size > INT_MAX ? INT_MAX : size), fp) : nullptr;
  int err = errno;
  fclose(fp);
  if (!line) {
    errno = size ? (err ? err : ENODATA) : EINVAL;
    return nullptr;
  }
  out[strcspn(out, "\n")] = '\0';
  return out;
}

char *sysctl_read(char *out, u32 size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *result = sysctl_vread(out, size, format, ap);
  va_end(ap);
  return result;
}

long sysctl_get_long(const char *format, long default_value, ...) {
  char text[33];  // at most 32 bytes of the value
  va_list ap;
  va_start(ap, default_value);
  char *got = sysctl_vread(text, sizeof text, format, ap);
  va_end(ap);
  if (!got)
    return default_value;
  char *end;
  errno = 0;
  // Base 0 also accepts 0x and a leading 0 for octal. Text after the number is ignored, so "4096
  // 131072 6291456" gives 4096.
  long value = strtol(text, &end, 0);
  if (end == text || errno == ERANGE)
    return default_value;
  return value;
}

// ---- Ethtool ----

// The kernel's layouts (SIOCETHTOOL).
static_assert(sizeof(struct ethtool_drvinfo) == 196);
static_assert(offsetof(struct ethtool_drvinfo, driver) == 4);
static_assert(offsetof(struct ethtool_drvinfo, version) == 36);
static_assert(offsetof(struct ethtool_drvinfo, bus_info) == 100);
static_assert(sizeof(struct ethtool_channels) == 36);
static_assert(offsetof(struct ethtool_channels, max_rx) == 4);
static_assert(offsetof(struct ethtool_channels, rx_count) == 20);
static_assert(offsetof(struct ethtool_channels, combined_count) == 32);

// The record must begin with its command, which tells the kernel what to fill in; the answer is
// written into the same record. The socket is a mere handle for the ioctl and carries no traffic.
static int ethtool__ioctl(u32 ifindex, void *record) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  if (!if_indextoname(ifindex, ifr.ifr_name))
    return -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  ifr.ifr_data = static_cast<char *>(record);
  int rc = ioctl(fd, SIOCETHTOOL, &ifr);
  // Saved because close() may overwrite the error of the ioctl.
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

int ethtool_get_drvinfo(u32 ifindex, struct ethtool_drvinfo *drvinfo) {
  memset(drvinfo, 0, sizeof *drvinfo);
  drvinfo->cmd = ETHTOOL_GDRVINFO;
  return ethtool__ioctl(ifindex, drvinfo);
}

int ethtool_get_channels(u32 ifindex, struct ethtool_channels *channels) {
  memset(channels, 0, sizeof *channels);
  channels->cmd = ETHTOOL_GCHANNELS;
  return ethtool__ioctl(ifindex, channels);
}

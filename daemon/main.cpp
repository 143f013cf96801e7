// portvaned: the data-plane daemon. Parses the command line, optionally
// forks into the background, opens the log, builds the daemon state and
// serves the event loop until SIGINT or SIGTERM.
#include <getopt.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/control/control.h"
#include "log.h"
#include "process.h"
#include "text.h"
#include "xdp/pvnd_xdp.h"
#include "xdp/pvnd_xsk.h"

// Turns the command line into a running daemon and takes it down again. The run directories and
// the exit handler come first, so that any later return from main frees the paths and closes the
// log; option parsing then replaces default paths or ends the run. Going into the background
// precedes the log and the control object, and the signal handlers go in only once that object is
// published. The path strings are file-wide because an exit handler takes no argument.
static constexpr const char PVND_VERSION[] = "3.1.8";
static constexpr const char PVND_NAME[] = "portvaned";
static constexpr const char PVND_SOCK_NAME[] = "portvanesock";
static constexpr const char PVND_PID_NAME[] = "portvaned.pid";

static constexpr u32 DEFAULT_BUFFER_SIZE = 2048;
// Zero is exempt from the one-page minimum of --memory-size and reaches the control object as it
// is.
static constexpr u32 DEFAULT_MEMORY_SIZE = 0;
static constexpr u32 DEFAULT_RING_SIZE = 0;
static constexpr u32 DEFAULT_XDP_FLOWS = 512;

// Paths owned by main and freed by the exit handler.
static char *control_sock_path;
static char *pid_file_path;
// NULL means that no --log-file was given; main then chooses between syslog and stderr.
static char *log_file_path;

static constexpr const char HELP_TITLE[] = "Cirrex data forwarding plane for IEEE 802.11";
// The conversions must match the arguments in print_help by order and type: two strings, four
// unsigned numbers, three strings.
static constexpr const char HELP_FORMAT[] =
    "Usage: portvaned [Options...]\n"
    "Options:\n"
    "\t    --version             Show software version\n"
    "\t    --features            Show software features\n"
    "\t    --license             Show software license\n"
    "\t-B, --daemon              Run as background daemon\n"
    "\t-C, --configure           Start in configure mode\n"
    "\t-S, --control-sock=PATH   Control socket path [%s]\n"
    "\t-P, --pid-file=PATH       Daemon PID lock file [%s]\n"
    "\t-F, --log-file=PATH       Log to file instead of stderr/syslog\n"
    "\t-L, --log-syslog          Log to syslog (default for -B)\n"
    "\t-x, --log-pid             Include daemon PID in log messages\n"
    "\t-t, --log-time            Include timestamp in log messages\n"
    "\t-l, --log-line            Include line number in log messages\n"
    "\t    --buffer-size=SIZE    Packet buffer size [%u]\n"
    "\t    --memory-size=SIZE    Shared packet buffer memory [%u]\n"
    "\t    --ring-size=SIZE      Fabric and XSK socket ring size [%u]\n"
    "\t    --xdp-flows=NUM       Set XDP flow table size [%u]\n"
    "\t    --xdp-fragment=DEV    Set XDP fragmentation offload device\n"
    "\t    --disable-fabric      Disable packet switch fabric\n"
    "\t    --disable-xsk         Disable XSK socket forwarding\n"
    "\t-d, --debug               Increase logging (-dd more verbose)\n"
    "\t-h, --help                Display this help and exit\n"
    "Environment:\n"
    "\tTMPDIR     /tmp           %s\n"
    "\tVARDIR     /var           %s\n"
    "\tRUNDIR     $VARDIR/run    %s\n";

static constexpr const char LICENSE_TEXT[] =
    "MIT License\n"
    "\n"
    "Copyright (c) 2026 The portvaned developers\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

// Long-only options.
enum {
  // Starting at 256 keeps these codes above every character value, so they cannot collide with a
  // short option letter.
  OPT_VERSION = 256,
  OPT_FEATURES,
  OPT_LICENSE,
  OPT_BUFFER_SIZE,
  OPT_MEMORY_SIZE,
  OPT_RING_SIZE,
  OPT_XDP_FLOWS,
  OPT_XDP_FRAGMENT,
  OPT_DISABLE_FABRIC,
  OPT_DISABLE_XSK,
};

// A colon marks the letter before it as taking an argument: S, P and F do.
static constexpr const char SHORT_OPTIONS[] = "BCS:P:F:Lxtldh";
// With a null flag field, getopt_long returns the fourth field, so a long option with a short twin
// lands in the same case of the switch. The all-zero entry ends the table and must stay last.
static constexpr struct option LONG_OPTIONS[] = {
    {"version", no_argument, nullptr, OPT_VERSION},
    {"features", no_argument, nullptr, OPT_FEATURES},
    {"license", no_argument, nullptr, OPT_LICENSE},
    {"daemon", no_argument, nullptr, 'B'},
    {"configure", no_argument, nullptr, 'C'},
    {"control-sock", required_argument, nullptr, 'S'},
    {"pid-file", required_argument, nullptr, 'P'},
    {"log-file", required_argument, nullptr, 'F'},
    {"log-syslog", no_argument, nullptr, 'L'},
    {"log-pid", no_argument, nullptr, 'x'},
    {"log-time", no_argument, nullptr, 't'},
    {"log-line", no_argument, nullptr, 'l'},
    {"buffer-size", required_argument, nullptr, OPT_BUFFER_SIZE},
    {"memory-size", required_argument, nullptr, OPT_MEMORY_SIZE},
    {"ring-size", required_argument, nullptr, OPT_RING_SIZE},
    {"xdp-flows", required_argument, nullptr, OPT_XDP_FLOWS},
    {"xdp-fragment", required_argument, nullptr, OPT_XDP_FRAGMENT},
    {"disable-fabric", no_argument, nullptr, OPT_DISABLE_FABRIC},
    {"disable-xsk", no_argument, nullptr, OPT_DISABLE_XSK},
    {"debug", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The settings that the command line gives.
struct pvnd_options {
  // Fields without an initialiser here become zero or false through the empty braces in main.
  bool daemon;
  bool configure;
  // Consulted only without --daemon; a daemon decides by whether it has a log file.
  bool syslog;
  bool disable_fabric;
  bool disable_xsk;
  int log_options;
  // Starts at 0 and rises by one for each -d, so -dd gives 2.
  int log_level;
  u32 buffer_size = DEFAULT_BUFFER_SIZE;
  u32 memory_size = DEFAULT_MEMORY_SIZE;
  u32 ring_size = DEFAULT_RING_SIZE;
  u32 xdp_flows = DEFAULT_XDP_FLOWS;
  // 0 when no device was named, since a real interface index is never 0.
  u32 fragment_ifindex;
};

// Subtracting one flips the lowest set bit and those below it, so the AND is zero only for a
// single set bit: 2048 & 2047 is 0, while 1536 & 1535 is 1024. Zero would pass that test and is
// excluded first.
static bool is_power_of_two(u64 value) { return value != 0 && (value & (value - 1)) == 0; }

// A size as size_parse reads it, optionally followed by one "B" or "b";
// false when characters are left over, errno is set or it exceeds 32 bits.
static bool parse_size(const char *text, bool byte_suffix, u32 *value) {
  const char *end;
  // Cleared so that the check below sees only an error from this parse, not a stale one.
  errno = 0;
  u64 parsed = size_parse(text, &end);
  if (errno != 0)
    return false;
  if (byte_suffix && (*end == 'B' || *end == 'b'))
    end++;
  // The range is checked before the value is narrowed: 4294967296 would otherwise become 0, which
  // the memory and ring sizes accept.
  if (*end != '\0' || parsed > UINT32_MAX)
    return false;
  *value = static_cast<u32>(parsed);
  return true;
}

// A number as strtoul reads it with base 0.
static bool parse_number(const char *text, u32 *value) {
  char *end;
  errno = 0;
  // strtoul accepts a minus sign and negates the result in unsigned arithmetic: with a 64-bit
  // long, "-18446744073709551615" would come back as 1 and pass the range check.
  if (strchr(text, '-'))
    return false;
  // Base 0 takes the base from the prefix, so "512", "0x200" and "01000" all give 512.
  unsigned long parsed = strtoul(text, &end, 0);
  // An end equal to the start means that no digit was read, as for an empty argument.
  if (end == text || *end != '\0' || errno == ERANGE || parsed > UINT32_MAX)
    return false;
  *value = static_cast<u32>(parsed);
  return true;
}

// The two paths shown reflect any -S and -P placed before the help option, while the sizes are the
// built-in defaults whatever was given.
static void print_help() {
  puts(HELP_TITLE);
  printf(HELP_FORMAT, control_sock_path, pid_file_path, DEFAULT_BUFFER_SIZE, DEFAULT_MEMORY_SIZE, DEFAULT_RING_SIZE,
         DEFAULT_XDP_FLOWS, rundirs[RUNDIRS_TMP], rundirs[RUNDIRS_VAR], rundirs[RUNDIRS_RUN]);
}

// "alu32" and "jit" describe the in-kernel XDP forwarding programs: the
// AF_XDP probe reports its own program's builds in the log only.
static void print_features() {
  // Uses the default flow count and no fragmentation device, so options given before --features do
  // not change its answer.
  pvnd_control_setup_features(DEFAULT_XDP_FLOWS, 0, true, true);
  if (sysctl_get_long("net.ipv4.ip_forward", 0) != 0)
    feature_set(FEATURE_FRAGMENT);
  printf("%s\n", feature_text());
}

// Replace a path setting with the resolved argument.
static bool set_path(char **slot, const char *argument, const char *program) {
  char *resolved = path_resolve(argument);
  if (!resolved) {
    fprintf(stderr, "%s: bad path '%s': %s\n", program, argument, strerror(errno));
    return false;
  }
  // Freed only after the new path has been resolved, so a failure leaves the old setting in place.
  // When an option is repeated, the last argument wins and the earlier one is freed here.
  free(*slot);
  *slot = resolved;
  return true;
}

static void invalid_value(const char *program, const char *option) {
  fprintf(stderr, "%s: invalid value for option '--%s'\n", program, option);
}

// Parse the command line in order: -1 to go on, or the exit status (an
// informational option or an error).
static int parse_options(int argc, char **argv, struct pvnd_options *opts) {
  const char *program = argv[0];
  int c;
  // Each option takes effect as it is met, so an informational option returns before later
  // arguments are checked.
  while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
    switch (c) {
      case OPT_VERSION:
        printf("%s\n", PVND_VERSION);
        return 0;
      case OPT_FEATURES:
        print_features();
        return 0;
      case OPT_LICENSE:
        fputs(LICENSE_TEXT, stdout);
        return 0;
      case 'h':
        print_help();
        return 0;
      case 'B':
        opts->daemon = true;
        break;
      case 'C':
        opts->configure = true;
        break;
      case 'S':
        // set_path has already printed the reason, so the failure only needs the exit status.
        if (!set_path(&control_sock_path, optarg, program))
          return 1;
        break;
      case 'P':
        if (!set_path(&pid_file_path, optarg, program))
          return 1;
        break;
      case 'F':
        if (!set_path(&log_file_path, optarg, program))
          return 1;
        break;
      case 'L':
        opts->syslog = true;
        break;
      case 'x':
        opts->log_options |= LOG_OPT_PID;
        break;
      case 't':
        opts->log_options |= LOG_OPT_TIME;
        break;
      case 'l':
        // The file bit goes along with the line bit, since a line number without its file does not
        // locate anything.
        opts->log_options |= LOG_OPT_FILE | LOG_OPT_LINE;
        break;
      case 'd':
        opts->log_level++;
        break;
      case OPT_BUFFER_SIZE:
        // parse_size must run first, because the other two tests read the value it stores. 512 and
        // 1024 pass, 256 is too small and 1536 is not a power of two.
        if (!parse_size(optarg, true, &opts->buffer_size) || !is_power_of_two(opts->buffer_size) ||
            opts->buffer_size < 512) {
          invalid_value(program, "buffer-size");
          return 1;
        }
        break;
      case OPT_MEMORY_SIZE:
        // Zero or at least one page, and no power of two is asked for: with 4096-byte pages 4096
        // and 5000 pass, 4095 fails.
        if (!parse_size(optarg, true, &opts->memory_size) ||
            (opts->memory_size != 0 && opts->memory_size < static_cast<u64>(page_size()))) {
          invalid_value(program, "memory-size");
          return 1;
        }
        break;
      case OPT_RING_SIZE:
        // No "B" suffix is taken here, unlike for the two sizes above. Zero passes, otherwise 64
        // is accepted and 100 refused.
        if (!parse_size(optarg, false, &opts->ring_size) ||
            (opts->ring_size != 0 && !is_power_of_two(opts->ring_size))) {
          invalid_value(program, "ring-size");
          return 1;
        }
        break;
      case OPT_XDP_FLOWS:
        if (!parse_number(optarg, &opts->xdp_flows)) {
          invalid_value(program, "xdp-flows");
          return 1;
        }
        break;
      case OPT_XDP_FRAGMENT:
        // The name is turned into an index once, at start-up: the device must exist by now, and a
        // later device of the same name is not picked up.
        opts->fragment_ifindex = if_nametoindex(optarg);
        if (opts->fragment_ifindex == 0) {
          fprintf(stderr, "%s: %s: %s\n", program, optarg, strerror(errno));
          return 1;
        }
        break;
      case OPT_DISABLE_FABRIC:
        opts->disable_fabric = true;
        break;
      case OPT_DISABLE_XSK:
        opts->disable_xsk = true;
        break;
      default:  // getopt_long has printed its message
        return 1;
    }
  }
  // Negative, because 0 already means a finished run that succeeded.
  return -1;
}

// Exit handler: releases what start-up set up process-wide.
static void pvnd_exit_cleanup() {
  // Also runs after --version or a rejected option, when nothing has been loaded yet. After a
  // normal run main has freed the control object before this point.
  pvnd_xdp_unload();
  pvnd_xsk_unload();
  rundirs_fini();
  // Closed after the unloading above, so that messages from those steps still have a log to go to.
  log_close();
  // Any of the three may still be NULL after an early exit, which free ignores.
  free(control_sock_path);
  free(pid_file_path);
  free(log_file_path);
  control_sock_path = pid_file_path = log_file_path = nullptr;
}

// Apart from SIGCHLD, each ignored signal would by default end the process. Ignoring SIGPIPE turns
// a write to a closed socket into an EPIPE error, and ignoring SIGCHLD lets the kernel reap
// children without a wait.
static void install_signals() {
  static constexpr int ignored[] = {SIGALRM, SIGHUP, SIGCHLD, SIGPIPE, SIGIO, SIGPROF, SIGUSR1, SIGUSR2, SIGVTALRM};
  struct sigaction action;
  // The flags stay zero, so SA_RESTART is off and a blocking call that a stop signal interrupts
  // can return EINTR.
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  for (int signo : ignored)
    sigaction(signo, &action, nullptr);
  action.sa_handler = pvnd_signal_handler;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Whether the process holds capability cap in its effective set.
static bool has_capability(unsigned cap) {
  // Pid 0 means the calling process. Version 3 of the interface fills two 32-bit words per set,
  // hence the array of two.
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  // A failed query counts as not holding the capability, so the warning then lists the limits.
  if (syscall(SYS_capget, &header, data) < 0)
    return false;
  // Capability 13 is bit 13 of word 0, capability 39 bit 7 of word 1.
  return (data[cap / 32].effective >> (cap % 32)) & 1u;
}

// A daemon started by another user than root starts and takes devices, and
// then fails one request after another; say at once what it cannot do.
static void warn_without_root() {
  if (geteuid() == 0)
    return;
  bool raw = has_capability(CAP_NET_RAW), admin = has_capability(CAP_NET_ADMIN);
  // Each missing capability adds its own clause and a held one adds an empty string. The first
  // number is the effective uid; the two in the advice are the real uid and gid, which can differ
  // from it in a set-uid program.
  log_msg(LOG_LEVEL_WARNING, MOD_PORTVANED,
          "Running as uid %u, not root: %s%sonly pvn run as uid %u or gid %u may change this daemon (root's pvn "
          "is refused); run portvaned as root",
          static_cast<unsigned>(geteuid()),
          raw ? "" : "raw sockets (add sock) fail with \"Operation not permitted\"; ",
          admin ? "" : "XDP and AF_XDP cannot be used; ",
          static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid()));
}

int main(int argc, char **argv) {
  // Must precede the default paths below, which are built from the run directory.
  rundirs_init();
  // Registered before the first allocation; the path pointers are static and so start as NULL,
  // which makes an exit at any later point work.
  atexit(pvnd_exit_cleanup);

  if (asprintf(&control_sock_path, "%s/%s", rundirs[RUNDIRS_RUN], PVND_SOCK_NAME) < 0) {
    // asprintf leaves the pointer undefined when it fails, and the exit handler would free that
    // value.
    control_sock_path = nullptr;
    return 1;
  }
  if (asprintf(&pid_file_path, "%s/%s", rundirs[RUNDIRS_RUN], PVND_PID_NAME) < 0) {
    pid_file_path = nullptr;
    return 1;
  }

  struct pvnd_options opts = {};
  int status = parse_options(argc, argv, &opts);
  // 0 and 1 are both final exit statuses; only -1 goes on to start the daemon.
  if (status >= 0)
    return status;

  // Comes before the log and the control object, so that both are created in the process that goes
  // on running.
  if (opts.daemon && daemonize(PVND_NAME, pid_file_path) < 0)
    return 1;

  // In daemon mode syslog is used exactly when there is no log file.
  bool use_syslog = opts.daemon ? log_file_path == nullptr : opts.syslog;
  int rc;
  // A log file wins over syslog: with both -F and -L, messages go to the file. The first argument
  // of log_open is a path in this case and the program name in the other.
  if (log_file_path)
    rc = log_open(log_file_path, opts.log_level, LOG_MODULES_ALL, opts.log_options, log_file);
  else
    rc = log_open(PVND_NAME, opts.log_level, LOG_MODULES_ALL, opts.log_options, use_syslog ? log_syslog : log_stderr);
  if (rc < 0)
    return 1;

  // The disable options are negated, so without them the call gets true twice, as in
  // print_features.
  pvnd_control_setup_features(opts.xdp_flows, opts.fragment_ifindex, !opts.disable_xsk, !opts.disable_fabric);

  struct pvnd_control *control =
      pvnd_control_new(control_sock_path, opts.buffer_size, opts.memory_size, opts.ring_size, opts.configure);
  // Failure is assumed until the event loop has returned, so each jump to teardown yields 1.
  status = 1;
  // This jump passes the declarations of the two signal sets, which C++ allows only because they
  // have no initialiser.
  if (!control)
    goto teardown;

  // Once the parent has returned, a stop signal may come at any time: hold
  // SIGINT and SIGTERM until their handler is in place, so that even an early
  // one tears down (and removes the PID file) instead of killing the process.
  sigset_t stop_signals, saved_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, &saved_mask);
  // Reported only once the control object exists, so a failure to build it is never announced as
  // ready. On a jump from here the stop signals stay blocked through teardown.
  if (opts.daemon && daemon_ready() < 0)
    goto teardown;
  // Limited to syslog, because a log on stderr still needs its descriptor.
  if (use_syslog && daemon_sanitize_stdio() < 0)
    goto teardown;

  // Published before the handlers go in, so that a signal delivered as soon as the mask is lifted
  // finds the object.
  pvnd_control_current = control;
  install_signals();
  // A stop signal held since the block arrives here, before the event loop starts.
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);

  log_msg(LOG_LEVEL_INFO, MOD_PORTVANED, "Starting portvaned - Tervaly data plane for IEEE 802.11");
  log_msg(LOG_LEVEL_INFO, MOD_PORTVANED, "Version %s", PVND_VERSION);
  warn_without_root();

  pvnd_control_run(control);
  status = 0;

teardown:
  // Cleared before the free, so that a signal arriving during teardown finds NULL and not a freed
  // object.
  pvnd_control_current = nullptr;
  // control is NULL when its creation failed, so this call has to accept NULL.
  pvnd_control_free(control);
  return status;
}

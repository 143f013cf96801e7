// pvn: the control utility of portvaned. Reads the options, finds the
// daemon instance, and executes one command given on the command line or a
// batch of commands read from a file while the daemon is locked. Exit
// status 0 on success, 1 on any failure.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "basetypes.h"
#include "log.h"
#include "process.h"
#include "text.h"
#include "utility/command.h"
#include "utility/executor.h"
#include "utility/grammar.h"
#include "utility/listen.h"
#include "utility/manage.h"
#include "crypto/secure.h"
#include "ipc/uclient.h"

namespace {

constexpr const char PVN_SOCK_NAME[] = "portvanesock";
// Longest batch line with its newline; the buffer of one line.
constexpr size_t PVN_LINE_SIZE = 1024;
// Word slots of a batch line; slot 0 stands for the program name.
constexpr int PVN_WORDS = 32;

constexpr const char PVN_TITLE[] = "pvn - portvane control utility\n";
// The two "%s" are the variable and the run directory in use.
constexpr const char PVN_USAGE[] =
    "Usage: pvn [options] <command|operation>\n"
    "Options:\n"
    "\t-i, --instance=NUM  Connect to portvane instance number [0]\n"
    "\t-p, --pid=PID       Connect to portvane instance by pid\n"
    "\t-c, --file=FILE     Run commands from file in batch mode\n"
    "\t-n, --dry-run       Check command syntax but do not execute\n"
    "\t-q, --quiet         Do not print error messages to stderr\n"
    "\t-d, --debug         Increase debug verbosity (-dd for more))\n"
    "\t-l, --list          List portvane instances and exit\n"
    "\t-h, --help          Display this help and exit\n"
    "Commands:\n"
    "\tpvn configure\n"
    "\tpvn commit\n"
    "\tpvn check\n"
    "\tpvn info <ifname> [band <num>]\n"
    "\tpvn add dev <ifname> encap <radiotap|ethernet|udpip>\n"
    "\tpvn remove <dev>\n"
    "\tpvn show <dev>\n"
    "\tpvn dump devices\n"
    "\tpvn add sock <ip>[:<port>] proto <proto> <dev>\n"
    "\tpvn remove sock <ip>[:<port>] [proto gre]\n"
    "\tpvn show sock <ip>[:<port>] [proto gre]\n"
    "\tpvn show sock ethernet|xsk <dev>\n"
    "\tpvn dump sockets\n"
    "\tpvn add <type> <params> [bind :<port>/<dev> ...]\n"
    "\tpvn remove <node>\n"
    "\tpvn show <node>\n"
    "\tpvn dump nodes\n"
    "\tpvn add flow bssid <bssid> sta <mac> <node>\n"
    "\tpvn remove flow <id>\n"
    "\tpvn show flow <id>\n"
    "\tpvn dump flows\n"
    "Logging:\n"
    "\tpvn show log\n"
    "\tpvn show modules\n"
    "\tpvn tune log level {0-4}\tpvn tune log module [+|-] [<module>...]\n"
    "\tpvn tune log trace [<mac>]Device commands:\n"
    "\tpvn show <udpip> inet\n"
    "\tpvn show <radiotap> phy\n"
    "\tpvn tune <radiotap> phy channel <channel>\n"
    "Node commands:\n"
    "\tpvn show <radio|service|station> mac\n"
    "\tpvn show <filter> redirect\n"
    "\tpvn show <route> chain\n"
    "Flow commands:\n"
    "\tpvn tune flow <id> resequence <0|1>\n"
    "\tpvn tune flow <id> isolation <0|1>\n"
    "\tpvn show <radio|service|station> flow <id> mac\n"
    "\tpvn show <policer|shaper> flow <id> limits\n"
    "\tpvn tune <policer|shaper> flow <id> limit in|out <rate>\n"
    "\tpvn tune <policer|shaper> flow <id> limit in|out <burst>\n"
    "\tpvn tune <policer|shaper> flow <id> limit in|out <volume>\n"
    "\tpvn show <filter|breakout> flow <id> rules\n"
    "\tpvn tune <filter|breakout> flow <id> add <rule>\n"
    "\tpvn tune <filter|breakout> flow <id> clear rules\n"
    "\tpvn show <filter> flow <id> url\n"
    "\tpvn tune <filter> flow <id> url <url>\n"
    "XDP commands:\n"
    "\tpvn show xdp <path> entry <key>\n"
    "\tpvn dump xdp <path>\n"
    "Memory monitoring:\n"
    "\tpvn show memory <name>\n"
    "\tpvn dump memory\n"
    "Operations:\n"
    "\tpvn tap <node:port> [to <ifname>]\n"
    "\tpvn divert <device> [to <ifname>]\n"
    "\tpvn listen [<device|node>]\n"
    "\tpvn manage <route|service> <settings>\n"
    "Node types:\n"
    "\tradio <ifname>\n"
    "\tservice <bssid>\n"
    "\tstation <bssid>\n"
    "\tfilter\n"
    "\tbreakout\n"
    "\ttunnel <ip|ip6>:<port>\n"
    "\tgeneve|vxlan <ip|ip6>[:<port>] [vni <vni>]\n"
    "\tgre <ip|ip6>\n"
    "\tpolicer\n"
    "\tshaper\n"
    "\troute <node>:<port>/<node>:<port> ...\n"
    "Protocols:\n"
    "\tnative\n"
    "\tgeneve\n"
    "\tvxlan\n"
    "\tgre\n"
    "Limits:\n"
    "\trate <number> bps|kbps|Mbps|Gbps\n"
    "\tvolume|burst <number> [kB|MB|GB|kiB|MiB|GiB]\n"
    "\trate|volume|burst none\n"
    "Settings:\n"
    "\tssid <text>\n"
    "\tproto wpa|rsn|rsn256|ft ...\n"
    "\tcipher tkip|ccmp ...\n"
    "\tkey <text>\n"
    "Environment:\n"
    "\tVARDIR     /var           %s\n"
    "\tRUNDIR     $VARDIR/run    %s\n";

struct pvn_options {
  int instance;      // instance number among the running daemons
  u32 pid;           // daemon process ID; 0 = find the instance
  const char *file;  // batch file, "-" for standard input; NULL = single command
  bool dry_run;
  bool quiet;
  int debug;         // log level; batch lines are echoed when not 0
};

// A decimal option argument from 1 or 0 up to INT_MAX, digits only: a sign,
// a blank, another character or a value out of range makes it no number.
bool option_number(const char *text, unsigned long min, unsigned long *value) {
  if (!*text)
    return false;
  unsigned long n = 0;
  for (const char *c = text; *c; ++c) {
    if (*c < '0' || *c > '9')
      return false;
    n = n * 10 + static_cast<unsigned long>(*c - '0');
    if (n > INT_MAX)
      return false;
  }
  *value = n;
  return n >= min;
}

void pvn_usage() {
  fputs(PVN_TITLE, stdout);
  printf(PVN_USAGE, rundirs[RUNDIRS_VAR], rundirs[RUNDIRS_RUN]);
}

// Called for every daemon socket found; non-zero ends the scan.
typedef int (*unix_socket_scan_fn)(u32 pid, void *user);

// Call back with the process ID of every socket in /proc/net/unix whose
// path is directory/base.<decimal pid>, in the order of the file, until a
// callback returns non-zero. That value, 0 at the end of the file, or -1
// when the file cannot be read. The path is compared as text, so that no
// character of the directory can change what matches.
int unix_socket_scan(const char *directory, const char *base, unix_socket_scan_fn callback, void *user) {
  FILE *file = fopen("/proc/net/unix", "re");
  if (!file)
    return -1;
  char *line = nullptr;
  size_t capacity = 0;
  int result = -1;
  if (getline(&line, &capacity, file) >= 0) {
    const std::string prefix = std::string(directory) + "/" + base + ".";
    result = 0;
    ssize_t n;
    while (result == 0 && (n = getline(&line, &capacity, file)) > 0) {
      if (line[n - 1] == '\n')
        line[--n] = '\0';
      // Num: RefCount Protocol Flags Type St Inode Path
      int path = -1;
      if (sscanf(line, "%*x: %*x %*x %*x %*x %*x %*d %n", &path) < 0 || path < 0)
        continue;
      const char *name = line + path;
      if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
        continue;
      const char *digits = name + prefix.size();
      if (*digits < '0' || *digits > '9' || digits[strspn(digits, "0123456789")] != '\0')
        continue;
      errno = 0;
      unsigned long pid = strtoul(digits, nullptr, 10);
      if (errno || pid > UINT32_MAX)
        continue;
      result = callback(static_cast<u32>(pid), user);
    }
  }
  free(line);
  fclose(file);
  return result;
}

// Scan callback: the process ID of instance number *counter.
int pvn_pick_instance(u32 pid, void *user) {
  int *counter = static_cast<int *>(user);
  int result = *counter == 0 ? static_cast<int>(pid) : 0;
  --*counter;
  return result;
}

// Scan callback: one line per instance, numbered from *counter.
int pvn_list_instance(u32 pid, void *user) {
  int *counter = static_cast<int *>(user);
  printf("%d  pid=%u\n", *counter, pid);
  ++*counter;
  return 0;
}

// Split line in place into words: blanks separate words outside quotes, a
// backslash outside quotes takes the next character literally, and single
// or double quotes group (nested quotes of the other kind are kept). At
// most max pointers are stored; the number of words found, or -1 for an
// open quote, a trailing backslash or quotes nested deeper than 32.
int args_split(char *line, char **words, int max) {
  constexpr int QUOTE_DEPTH = 32;
  char quotes[QUOTE_DEPTH];
  int depth = 0;
  bool escape = false;
  char *start = line;  // first character of the current word
  char *out = line;    // where its next character goes
  int count = 0;
  auto end_word = [&] {
    *out = '\0';
    if (count < max)
      words[count] = start;
    ++count;
    start = ++out;
  };
  for (char *p = line; *p; ++p) {
    const char c = *p;
    if (escape) {
      *out++ = c;
      escape = false;
    } else if (c == '\\' && depth == 0) {
      escape = true;
    } else if ((c == ' ' || c == '\t' || c == '\n') && depth == 0) {
      if (out != start)
        end_word();
    } else if (c == '"' || c == '\'') {
      if (depth == 0) {
        quotes[depth++] = c;
      } else if (c == quotes[depth - 1]) {
        if (--depth > 0)
          *out++ = c;
      } else {
        if (depth == QUOTE_DEPTH)
          return -1;
        quotes[depth++] = c;
        *out++ = c;
      }
    } else {
      *out++ = c;
    }
  }
  if (depth || escape)
    return -1;
  if (out != start)
    end_word();
  return count;
}

bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Cut the blanks after the text and return its first non-blank character.
char *trim_blanks(char *line) {
  char *end = line + strlen(line);
  while (end > line && is_blank(end[-1]))
    --end;
  *end = '\0';
  while (is_blank(*line))
    ++line;
  return line;
}

// The message of a failed command: the errno text, or "Invalid command".
const char *pvn_failure() { return errno ? strerror(errno) : "Invalid command"; }

// Commands that only a single command line may carry out.
bool pvn_is_operation(u32 type) {
  return type == PVN_CMD_TAP || type == PVN_CMD_DIVERT || type == PVN_CMD_LISTEN || type == PVN_CMD_MANAGE;
}

// tap, divert, listen and manage.
int pvn_operation(const char *path, const struct pvn_command *command, u32 pid) {
  if (command->type == PVN_CMD_MANAGE)
    return pvn_manage_run(path, command, pid);
  return pvn_listen_run(path, command, pid);
}

// The lines of a batch file, while the daemon is locked: 0 when all ran,
// 1 after the first failure (reported here).
int pvn_batch(FILE *in, const char *name, const char *path, const struct pvn_options &opts) {
  char *line = nullptr;
  size_t capacity = 0;
  size_t number = 0;
  int status = 0;
  ssize_t n;
  errno = 0;
  while ((n = getline(&line, &capacity, in)) >= 0) {
    ++number;
    // A longer line must not run as two commands; a NUL would hide the
    // rest of the line.
    if (static_cast<size_t>(n) >= PVN_LINE_SIZE) {
      fprintf(stderr, "%s: %zu: Line too long\n", name, number);
      status = 1;
      break;
    }
    struct pvn_command command;
    memset(&command, 0, sizeof command);
    char *words[PVN_WORDS] = {};
    bool invalid = memchr(line, '\0', static_cast<size_t>(n)) != nullptr;
    char *text = trim_blanks(line);
    if (text[0] == '#')
      continue;
    char echo[PVN_LINE_SIZE];
    strlcpy(echo, text, sizeof echo);
    int count = args_split(text, words + 1, PVN_WORDS - 1);
    if (count == 0 && !invalid)
      continue;
    if (opts.debug)
      printf("%s%s\n", opts.dry_run ? "check: " : "", echo);
    invalid = invalid || count < 0 || count > PVN_WORDS - 1 || pvn_parse_command(count + 1, words, &command) < 0;
    if (!invalid && (command.type == PVN_CMD_INFO || pvn_is_operation(command.type))) {
      pvn_command_release(&command);
      invalid = true;
    }
    if (invalid) {
      fprintf(stderr, "%s: %zu: Invalid command\n", name, number);
      status = 1;
      break;
    }
    if (!opts.dry_run && pvn_execute(path, &command) < 0) {
      fprintf(stderr, "%s: %zu: %s\n", name, number, pvn_failure());
      pvn_command_release(&command);
      status = 1;
      break;
    }
    pvn_command_release(&command);
    errno = 0;
  }
  if (status == 0 && ferror(in)) {
    fprintf(stderr, "Could not read %s: %s\n", name, strerror(errno ? errno : EIO));
    status = 1;
  }
  free(line);
  return status;
}

// The client whose socket holds the batch's lock, for the signal handler.
struct uclient *volatile pvn_batch_holder = nullptr;
// The signals that end pvn during a batch, and what they did before it.
constexpr int PVN_BATCH_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction pvn_batch_saved[std::size(PVN_BATCH_SIGNALS)];

// A signal that ends pvn in a batch gives the lock back first, then ends
// pvn as the signal would have.
void pvn_batch_signal(int signo) {
  if (struct uclient *holder = pvn_batch_holder)
    uclient_unlock_held_now(holder);
  pvn_batch_holder = nullptr;
  signal(signo, SIG_DFL);
  raise(signo);
}

// The batch's configure record: a lock that the daemon binds to the socket
// of the client returned, kept open to the end of the batch, so that the
// daemon gives it back itself should pvn die without a word. The signals
// that end pvn unlock before pvn goes (those ignored when pvn started stay
// ignored). NULL when the lock was not taken.
struct uclient *pvn_batch_lock(const char *path) {
  struct uclient *holder = uclient_create(path);
  if (!holder)
    return nullptr;
  pvn_batch_holder = holder;
  struct sigaction action = {};
  action.sa_handler = pvn_batch_signal;
  sigfillset(&action.sa_mask);
  for (size_t i = 0; i < std::size(PVN_BATCH_SIGNALS); i++) {
    sigaction(PVN_BATCH_SIGNALS[i], nullptr, &pvn_batch_saved[i]);
    if (pvn_batch_saved[i].sa_handler != SIG_IGN)
      sigaction(PVN_BATCH_SIGNALS[i], &action, nullptr);
  }
  if (uclient_lock_held(holder) == 0)
    return holder;
  int error = errno;
  pvn_batch_holder = nullptr;
  for (size_t i = 0; i < std::size(PVN_BATCH_SIGNALS); i++)
    sigaction(PVN_BATCH_SIGNALS[i], &pvn_batch_saved[i], nullptr);
  uclient_delete(holder);
  errno = error;
  return nullptr;
}

// The batch's commit record: the lock goes back (the result is not looked
// at), and the signals do what they did before.
void pvn_batch_unlock(struct uclient *holder) {
  (void)uclient_unlock_held(holder);
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  pvn_batch_holder = nullptr;
  for (size_t i = 0; i < std::size(PVN_BATCH_SIGNALS); i++)
    sigaction(PVN_BATCH_SIGNALS[i], &pvn_batch_saved[i], nullptr);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  uclient_delete(holder);
}

// Standard error leads to /dev/null, so that no descriptor opened later
// takes its number and receives error text.
void pvn_silence_stderr() {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  if (fd != STDERR_FILENO) {
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
}

int pvn_main(int argc, char **argv) {
  static const struct option long_options[] = {
      {"instance", required_argument, nullptr, 'i'},
      {"pid", required_argument, nullptr, 'p'},
      {"file", required_argument, nullptr, 'c'},
      {"dry-run", no_argument, nullptr, 'n'},
      {"quiet", no_argument, nullptr, 'q'},
      {"debug", no_argument, nullptr, 'd'},
      {"list", no_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  struct pvn_options opts = {};
  // Options end at the first command word: "tune log module -libaaa" is a
  // command, not the options -l, -i and so on.
  int c;
  while ((c = getopt_long(argc, argv, "+i:p:c:nqdlh", long_options, nullptr)) != -1) {
    switch (c) {
    case 'i': {
      unsigned long instance;
      if (!option_number(optarg, 0, &instance)) {
        fprintf(stderr, "Invalid instance number %s\n", optarg);
        return 1;
      }
      opts.instance = static_cast<int>(instance);
      break;
    }
    case 'p': {
      unsigned long pid;
      if (!option_number(optarg, 1, &pid)) {
        fprintf(stderr, "Invalid process ID %s\n", optarg);
        return 1;
      }
      opts.pid = static_cast<u32>(pid);
      break;
    }
    case 'c':
      opts.file = optarg;
      break;
    case 'n':
      opts.dry_run = true;
      break;
    case 'q':
      opts.quiet = true;
      break;
    case 'd':
      ++opts.debug;
      break;
    case 'l': {
      int counter = 0;
      unix_socket_scan(rundirs[RUNDIRS_RUN], PVN_SOCK_NAME, pvn_list_instance, &counter);
      return 0;
    }
    case 'h':
      pvn_usage();
      return 0;
    default:
      return 1;
    }
  }
  if (opts.quiet) {
    pvn_silence_stderr();
    opts.debug = 0;
  }

  struct pvn_command command;
  if (!opts.file) {
    if (optind >= argc) {
      pvn_usage();
      return 1;
    }
    if (pvn_parse_command(argc - optind + 1, argv + optind - 1, &command) < 0) {
      fputs("Invalid command\n", stderr);
      return 1;
    }
    if (command.type == PVN_CMD_INFO) {
      if (opts.dry_run)
        return 0;
      if (pvn_info(&command) < 0) {
        fprintf(stderr, "%s\n", pvn_failure());
        return 1;
      }
      return 0;
    }
  }

  u32 pid = opts.pid;
  if (pid == 0) {
    int counter = opts.instance;
    int found = unix_socket_scan(rundirs[RUNDIRS_RUN], PVN_SOCK_NAME, pvn_pick_instance, &counter);
    pid = found < 1 ? 0 : static_cast<u32>(found);
    if (pid == 0 && !opts.dry_run) {
      fprintf(stderr, "portvaned instance #%d not found\n", opts.instance);
      if (!opts.file)
        pvn_command_release(&command);
      return 1;
    }
  }

  log_open("", opts.debug, LOG_MODULES_ALL, 0, log_stderr);

  char path[108];
  int length = snprintf(path, sizeof path, "%s/%s.%u", rundirs[RUNDIRS_RUN], PVN_SOCK_NAME, pid);
  if ((length < 0 || static_cast<size_t>(length) >= sizeof path) && !opts.dry_run) {
    fprintf(stderr, "Control socket path too long: %s/%s.%u\n", rundirs[RUNDIRS_RUN], PVN_SOCK_NAME, pid);
    if (!opts.file)
      pvn_command_release(&command);
    return 1;
  }

  if (!opts.file) {
    int status = 0;
    if (!opts.dry_run) {
      int result = pvn_is_operation(command.type) ? pvn_operation(path, &command, pid) : pvn_execute(path, &command);
      if (result < 0) {
        fprintf(stderr, "%s\n", pvn_failure());
        status = 1;
      }
    }
    if (command.type == PVN_CMD_MANAGE)
      secure_memzero(command.u.manage.key, sizeof command.u.manage.key);
    pvn_command_release(&command);
    return status;
  }

  // Batch mode: every way out after the lock was taken unlocks again, a
  // signal that ends pvn included.
  const bool from_stdin = strcmp(opts.file, "-") == 0;
  FILE *in = from_stdin ? stdin : fopen(opts.file, "re");
  if (!in) {
    fprintf(stderr, "Could not open %s: %s\n", opts.file, strerror(errno));
    return 1;
  }
  int status = 1;
  if (opts.dry_run) {
    status = pvn_batch(in, from_stdin ? "stdin" : opts.file, path, opts);
  } else if (struct uclient *holder = pvn_batch_lock(path)) {
    status = pvn_batch(in, from_stdin ? "stdin" : opts.file, path, opts);
    pvn_batch_unlock(holder);
  }
  if (!from_stdin)
    fclose(in);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // A key given on the command line leaves argv before anything else runs.
  pvn_manage_hide_key(argc, argv);
  rundirs_init();
  int status = pvn_main(argc, argv);
  rundirs_fini();
  log_close();
  return status;
}

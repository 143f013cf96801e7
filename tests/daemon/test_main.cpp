// The portvaned binary from the outside: informational options, option
// validation, foreground and daemon mode, PID file and signals.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Runs the portvaned binary as a child process and judges it by exit status, output, PID file and
// /proc entries. A test calls start, which forks and executes the binary with a rebuilt
// environment and two pipes. Proc then gathers the output through pump while wait_stderr waits for
// a line or finish waits for the exit. Daemons that detach are no longer children, so their PID
// comes from the PID file and they are watched through alive and wait_gone. SetUp gives each test
// a fresh directory, which TearDown removes after killing the detached daemons recorded in
// background_.
extern char **environ;

namespace {

// Also passed as argv[0], so the error messages expected in OptionValidation begin with exactly
// this path.
const std::string kBinary = PV_BINARY_DIR "/daemon/portvaned";

// Resolves symbolic links and dot segments; a path that cannot be resolved comes back unchanged.
// Needed wherever a path is compared with one that the kernel or the daemon has resolved, such as
// the /proc exe link.
std::string real(const std::string &path) {
  char *r = realpath(path.c_str(), nullptr);
  std::string s = r ? r : path;
  free(r);
  return s;
}

// A file that is missing or unreadable gives an empty string, the same as an empty file. alive
// relies on this for a process that has gone.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// True while pid names a live (not zombie) process.
bool alive(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one that ends it. In "42 (a) b) S 1" the state letter S is two characters after
  // that one.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A started portvaned with pipes on its standard output and error.
struct Proc {
  pid_t pid = -1;
  // The read ends of the pipes; -1 means not open, or closed after end of file.
  int out = -1, err = -1;
  std::string out_text, err_text;
  // The raw wait status, to be read through exit_code. It stays empty until finish has seen the
  // child exit by itself within its time limit.
  std::optional<int> status;

  // Read what is available, waiting at most timeout_ms; false at end of both.
  bool pump(int timeout_ms) {
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    // poll skips negative descriptors, so with both pipes closed this simply sleeps for timeout_ms
    // and returns false. On a plain timeout the result still says whether a pipe is open.
    if (poll(fds, 2, timeout_ms) <= 0)
      return out >= 0 || err >= 0;
    for (int i = 0; i < 2; i++) {
      // A reference, so that closing below also resets the member and later calls skip this pipe.
      int &fd = i == 0 ? out : err;
      // POLLHUP has to count as well: once the writers are gone and the pipe is empty it may be
      // the only event, and the read that returns 0 is what closes our end.
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      char buf[4096];
      // One read of at most 4096 bytes per pipe and call; callers loop to get the rest.
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_text : err_text).append(buf, static_cast<size_t>(n));
      } else {
        close(fd);
        fd = -1;
        fds[i].fd = -1;
      }
    }
    return out >= 0 || err >= 0;
  }

  // Wait until standard error contains text (at most timeout_ms).
  bool wait_stderr(const std::string &text, int timeout_ms = 10000) {
    // Counts 20 ms for each pass, not elapsed time, so the default allows at most 500 passes. A
    // pass ends sooner when output arrives.
    for (int waited = 0; waited < timeout_ms && err_text.find(text) == std::string::npos; waited += 20) {
      // With both pipes at their end the text can no longer arrive, so give up without using the
      // rest of the timeout.
      if (!pump(20) && err_text.find(text) == std::string::npos)
        return false;
    }
    return err_text.find(text) != std::string::npos;
  }

  // Collect the output and the exit status (at most timeout_ms; killed then).
  std::optional<int> finish(int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms && !status; waited += 20) {
      // Reading while waiting keeps a child that writes more than a pipe holds from blocking
      // forever. When both pipes are closed, the same call serves as the 20 ms pause between
      // waitpid attempts.
      pump(20);
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid)
        status = st;
    }
    // After a timeout the child is killed and reaped, but status stays empty. exit_code then gives
    // -1, so a hang cannot pass for an expected exit code.
    if (!status) {
      kill(pid, SIGKILL);
      int st;
      waitpid(pid, &st, 0);
    }
    // Drain what is left; a descendant may still hold the pipes open.
    for (int i = 0; i < 50 && (out >= 0 || err >= 0); i++)
      pump(10);
    return status;
  }

  // Covers tests left early by a failed ASSERT: the child is killed and reaped before the next
  // test starts, and pipes still open are closed.
  ~Proc() {
    if (pid > 0 && !status) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
      close(out);
    if (err >= 0)
      close(err);
  }
};

// Each test runs its daemons on a run directory of its own.
class DaemonTest : public ::testing::Test {
 protected:
  std::string dir_;
  std::vector<pid_t> background_;  // daemons that left their parent

  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/pvtest-daemon.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Kept in resolved form, since the tests compare it with paths that the daemon prints after
    // resolving them.
    dir_ = real(tmpl);
  }
  void TearDown() override {
    // No Proc kills these daemons, so one that outlived a failed test has to be stopped here,
    // before its directory is removed.
    for (pid_t pid : background_) {
      if (alive(pid))
        kill(pid, SIGKILL);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }

  // Start the daemon with RUNDIR set to the test's directory; extra_env
  // entries are "NAME=value".
  void start(Proc &p, const std::vector<std::string> &args, bool ignore_sigchld = false,
             const std::vector<std::string> &extra_env = {}, uid_t as_user = 0) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
      std::string s = *e;
      // The caller's own values are dropped so that they cannot change the default paths under
      // test. rfind with position 0 matches only at the start of the entry.
      if (s.rfind("RUNDIR=", 0) != 0 && s.rfind("VARDIR=", 0) != 0 && s.rfind("TMPDIR=", 0) != 0)
        env.push_back(s);
    }
    env.push_back("RUNDIR=" + dir_);
    // Entries are appended, not merged, so extra_env should not name RUNDIR again: the environment
    // would then hold it twice.
    for (const auto &e : extra_env)
      env.push_back(e);
    // These hold pointers into the strings of env and all. Neither vector may change once its
    // pointers are taken, and both must live until execve. Everything is built before fork, so the
    // child has little left to do.
    std::vector<char *> envp, argv;
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {kBinary};
    all.insert(all.end(), args.begin(), args.end());
    for (auto &a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec drops the original pipe ends in the daemon, while the copies made by dup2 on 1
    // and 2 stay open. It also keeps a second daemon from inheriting the pipes of a first one,
    // which could hold back their end of file.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    p.pid = fork();
    ASSERT_GE(p.pid, 0);
    if (p.pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // An ignored signal stays ignored across execve, so the daemon starts out with SIGCHLD
      // ignored, as it would under a parent that ignores it.
      if (ignore_sigchld)
        signal(SIGCHLD, SIG_IGN);
      // The order matters: once setuid has given up root, the group calls would be refused. The
      // user number also serves as group number, and 0 means that the user is not switched.
      if (as_user != 0 && (setgroups(0, nullptr) < 0 || setgid(as_user) < 0 || setuid(as_user) < 0))
        _exit(126);
      execve(kBinary.c_str(), argv.data(), envp.data());
      // _exit leaves the forked copy without running the test program's exit handlers or flushing
      // its buffers a second time. Code 127 marks a failed execve, 126 a failed change of user.
      _exit(127);
    }
    // The parent must give up its write ends, or pump would never see end of file.
    close(out[1]);
    close(err[1]);
    p.out = out[0];
    p.err = err[0];
  }

  // Run to completion.
  Proc run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {}) {
    Proc p;
    start(p, args, false, extra_env);
    p.finish();
    return p;
  }

  // Wait (bounded) until a daemon that is not our child has exited.
  bool wait_gone(pid_t pid, int timeout_ms = 10000) {
    // waitpid works only for children, so /proc is polled every 10 ms. A zombie that nobody has
    // reaped yet already counts as gone.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (!alive(pid))
        return true;
      usleep(10000);
    }
    return false;
  }
};

// Gives -1 for a timeout and for death by a signal. No real exit code is negative, so neither can
// match an expected 0 or 1.
int exit_code(const std::optional<int> &status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// ---------------------------------------------------------------------------
// Informational options

TEST_F(DaemonTest, VersionAndLicense) {
  Proc v = run({"--version"});
  EXPECT_EQ(exit_code(v.status), 0);
  EXPECT_EQ(v.out_text, "3.1.8\n");

  Proc l = run({"--license"});
  EXPECT_EQ(exit_code(l.status), 0);
  EXPECT_EQ(l.out_text, read_file(PV_SOURCE_DIR "/LICENSE"));
  EXPECT_NE(l.out_text.find("Copyright (c) 2026 The portvaned developers"), std::string::npos);
}

TEST_F(DaemonTest, HelpShowsPathsInCommandLineOrder) {
  mkdir((dir_ + "/var").c_str(), 0755);
  mkdir((dir_ + "/tmp").c_str(), 0755);
  // Has to exist, because a socket or PID path in a missing directory is refused as a bad path, as
  // OptionValidation checks.
  mkdir((dir_ + "/other").c_str(), 0755);
  const std::vector<std::string> env = {"VARDIR=" + dir_ + "/var", "TMPDIR=" + dir_ + "/tmp"};
  // Help prints the paths as set by the options before it. The second case therefore shows its own
  // paths, with "other/../other/pid" resolved to "other/pid", while the third still shows the
  // defaults because -S comes after -h.
  struct Case {
    std::vector<std::string> args;
    std::string sock, pid;
  } cases[] = {
      {{"--help"}, dir_ + "/portvanesock", dir_ + "/portvaned.pid"},
      {{"-S", dir_ + "/other/sock", "-P", dir_ + "/other/../other/pid", "-h"}, dir_ + "/other/sock",
       dir_ + "/other/pid"},
      {{"-h", "-S", dir_ + "/other/sock"}, dir_ + "/portvanesock", dir_ + "/portvaned.pid"},
  };
  for (const auto &c : cases) {
    Proc p = run(c.args, env);
    EXPECT_EQ(exit_code(p.status), 0);
    // The whole text is compared, so a changed option, default value or column in the help output
    // needs the same change here.
    std::string expected =
        "Cirrex data forwarding plane for IEEE 802.11\n"
        "Usage: portvaned [Options...]\n"
        "Options:\n"
        "\t    --version             Show software version\n"
        "\t    --features            Show software features\n"
        "\t    --license             Show software license\n"
        "\t-B, --daemon              Run as background daemon\n"
        "\t-C, --configure           Start in configure mode\n"
        "\t-S, --control-sock=PATH   Control socket path [" +
        c.sock +
        "]\n"
        "\t-P, --pid-file=PATH       Daemon PID lock file [" +
        c.pid +
        "]\n"
        "\t-F, --log-file=PATH       Log to file instead of stderr/syslog\n"
        "\t-L, --log-syslog          Log to syslog (default for -B)\n"
        "\t-x, --log-pid             Include daemon PID in log messages\n"
        "\t-t, --log-time            Include timestamp in log messages\n"
        "\t-l, --log-line            Include line number in log messages\n"
        "\t    --buffer-size=SIZE    Packet buffer size [2048]\n"
        "\t    --memory-size=SIZE    Shared packet buffer memory [0]\n"
        "\t    --ring-size=SIZE      Fabric and XSK socket ring size [0]\n"
        "\t    --xdp-flows=NUM       Set XDP flow table size [512]\n"
        "\t    --xdp-fragment=DEV    Set XDP fragmentation offload device\n"
        "\t    --disable-fabric      Disable packet switch fabric\n"
        "\t    --disable-xsk         Disable XSK socket forwarding\n"
        "\t-d, --debug               Increase logging (-dd more verbose)\n"
        "\t-h, --help                Display this help and exit\n"
        "Environment:\n"
        "\tTMPDIR     /tmp           " +
        dir_ +
        "/tmp\n"
        "\tVARDIR     /var           " +
        dir_ +
        "/var\n"
        "\tRUNDIR     $VARDIR/run    " +
        dir_ + "\n";
    EXPECT_EQ(p.out_text, expected);
  }
}

TEST_F(DaemonTest, FeaturesListsNamesInBitOrder) {
  Proc p = run({"--features"});
  EXPECT_EQ(exit_code(p.status), 0);
  ASSERT_FALSE(p.out_text.empty());
  EXPECT_EQ(p.out_text.back(), '\n');
  std::vector<std::string> words;
  std::istringstream in(p.out_text);
  for (std::string w; in >> w;)
    words.push_back(w);
  // The position in this list is the feature's bit number, so a new name has to go in at the place
  // of its bit, and the loop bound below must grow with the list.
  static const char *const names[] = {"aes",      "crc32c",   "xdp",    "xsk",   "alu32",  "jit",
                                      "fragment", "zerocopy", "fabric", "radio", "service"};
  int last = -1;
  bool fragment = false, fabric = false, radio = false, service = false;
  for (const auto &w : words) {
    int bit = -1;
    for (int i = 0; i < 11; i++)
      if (w == names[i])
        bit = i;
    // Bits must strictly rise, which catches three faults at once. An unknown name keeps bit -1
    // and is never above last, a repeated name equals last, and "xdp jit xsk" gives 2, 5, 3 and
    // fails at the 3.
    ASSERT_GT(bit, last) << "unknown or out-of-order feature " << w;
    last = bit;
    fragment |= w == "fragment";
    fabric |= w == "fabric";
    radio |= w == "radio";
    service |= w == "service";
  }
  // Only these three must be present; other names may be missing without failing the test.
  EXPECT_TRUE(fabric && radio && service);
  // The fragment feature has to be listed exactly when the host forwards IPv4, so the expected
  // result follows the machine the test runs on.
  EXPECT_EQ(fragment, std::stol(read_file("/proc/sys/net/ipv4/ip_forward")) != 0);
}

// ---------------------------------------------------------------------------
// Option values

TEST_F(DaemonTest, OptionValidation) {
  const std::string sizes_msg = "invalid value for option '--";
  // Pairs of near misses mark the limits: a buffer size of 512b passes and 256 fails, 2Ki passes
  // and 2KiBB fails, a ring size of 1Ki passes and 1KiB fails. An empty error shows only that the
  // value was accepted, not which number it was read as.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted (the trailing --version then exits 0)
  } cases[] = {
      {{"--buffer-size=2K"}, sizes_msg + "buffer-size'"},
      {{"--buffer-size=1000"}, sizes_msg + "buffer-size'"},
      {{"--buffer-size=256"}, sizes_msg + "buffer-size'"},
      {{"--buffer-size=2048x"}, sizes_msg + "buffer-size'"},
      {{"--buffer-size=2KiBB"}, sizes_msg + "buffer-size'"},
      {{"--buffer-size="}, sizes_msg + "buffer-size'"},
      {{"--buffer-size=2Ki"}, ""},
      {{"--buffer-size=4KiB"}, ""},
      {{"--buffer-size=2048"}, ""},
      {{"--buffer-size=512b"}, ""},
      {{"--buffer-size=0x800"}, ""},
      {{"--memory-size=4095"}, sizes_msg + "memory-size'"},
      {{"--memory-size=1"}, sizes_msg + "memory-size'"},
      {{"--memory-size=8Gi"}, sizes_msg + "memory-size'"},
      {{"--memory-size=0"}, ""},
      {{"--memory-size=" + std::to_string(sysconf(_SC_PAGESIZE))}, ""},
      {{"--memory-size=16MiB"}, ""},
      {{"--ring-size=3"}, sizes_msg + "ring-size'"},
      {{"--ring-size=1000"}, sizes_msg + "ring-size'"},
      {{"--ring-size=1KiB"}, sizes_msg + "ring-size'"},
      {{"--ring-size=0"}, ""},
      {{"--ring-size=1Ki"}, ""},
      {{"--xdp-flows=12z"}, sizes_msg + "xdp-flows'"},
      {{"--xdp-flows="}, sizes_msg + "xdp-flows'"},
      {{"--xdp-flows=-1"}, sizes_msg + "xdp-flows'"},
      {{"--xdp-flows=99999999999999999999"}, sizes_msg + "xdp-flows'"},
      {{"--xdp-flows=0x10"}, ""},
      {{"--xdp-flows=010"}, ""},
      {{"--xdp-flows=0"}, ""},
      {{"--xdp-fragment=pvnodev0"}, std::string("pvnodev0: ") + strerror(ENODEV)},
      {{"--xdp-fragment=lo"}, ""},
      {{"-S", "/pv-no-such-dir/sock"}, std::string("bad path '/pv-no-such-dir/sock': ") + strerror(ENOENT)},
      {{"--pid-file=/pv-no-such-dir/pid"}, std::string("bad path '/pv-no-such-dir/pid': ") + strerror(ENOENT)},
      {{"-F", "/pv-no-such-dir/log"}, std::string("bad path '/pv-no-such-dir/log': ") + strerror(ENOENT)},
      {{"-S", "newsock", "-P", "pid", "-F", "log"}, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    // Options take effect in order, so --version is reached only if the value before it was
    // accepted. It also ends the run before a daemon would start.
    args.push_back("--version");
    SCOPED_TRACE(args[0]);
    Proc p = run(args);
    if (c.error.empty()) {
      EXPECT_EQ(exit_code(p.status), 0);
      EXPECT_EQ(p.out_text, "3.1.8\n");
      EXPECT_EQ(p.err_text, "");
    } else {
      EXPECT_EQ(exit_code(p.status), 1);
      EXPECT_EQ(p.out_text, "");
      // The full text is compared, so a second message or a usage hint after the error would fail
      // here.
      EXPECT_EQ(p.err_text, kBinary + ": " + c.error + "\n");
    }
  }

  // Options that getopt_long rejects.
  for (const char *bad : {"--no-such-option", "-Q", "--buffer-size"}) {
    SCOPED_TRACE(bad);
    // No --version is added here: after a bare --buffer-size, getopt_long would take it as the
    // value, and the missing argument would go untested.
    Proc p = run({bad});
    EXPECT_EQ(exit_code(p.status), 1);
    // The wording comes from the C library, so the test asks only that something was printed.
    EXPECT_NE(p.err_text, "");
  }
}

// ---------------------------------------------------------------------------
// Foreground daemon and signals

long cpu_ticks(pid_t pid) {
  // Returns user plus system time in clock ticks. The process must still exist, since substr
  // throws on an empty stat text.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The text after the name starts with the state, which is field 3; fields 14 and 15 are the user
  // and system time.
  for (int i = 3; in >> field; i++) {
    if (i == 14)
      utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

TEST_F(DaemonTest, StopSignalsEndForegroundDaemonWithZero) {
  struct Case {
    std::vector<std::string> args;
    int signo;
  } cases[] = {
      {{}, SIGTERM},
      {{}, SIGINT},
      {{"-C"}, SIGTERM},
      {{"-d", "-x", "-t", "-l"}, SIGTERM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.args.empty() ? "" : c.args[0]) << " " << strsignal(c.signo));
    Proc p;
    start(p, c.args);
    // The signal must reach a daemon that is already up; sent right after fork, it could kill the
    // child before the binary has even started.
    ASSERT_TRUE(p.wait_stderr("Version 3.1.8\n")) << p.err_text;
    EXPECT_NE(p.err_text.find("Starting portvaned - Tervaly data plane for IEEE 802.11\n"), std::string::npos);
    kill(p.pid, c.signo);
    // Zero proves an orderly stop, since death by the signal itself would give -1.
    EXPECT_EQ(exit_code(p.finish()), 0) << p.err_text;
  }
}

// Started by another user than root, the daemon runs, and says at once
// what it will not be able to do; as root it says nothing of the kind.
TEST_F(DaemonTest, AStartWithoutRootIsNamedAtOnce) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to start the daemon as another user";
  const char kWarning[] = "not root: raw sockets (add sock) fail with \"Operation not permitted\"; XDP and AF_XDP";
  // mkdtemp makes the directory accessible to its owner alone, so the unprivileged user could not
  // create files in it.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  struct Case {
    uid_t user;
    bool warned;
  } cases[] = {{65534, true}, {0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.user);
    Proc p;
    start(p, {"--xdp-flows=0"}, false, {}, c.user);
    ASSERT_TRUE(p.wait_stderr("Version 3.1.8\n")) << p.err_text;
    // The warning follows the version line; the loop then runs.
    usleep(200000);
    // Output is taken from the pipe only by pump, so the warning would not be in err_text without
    // this call.
    p.pump(100);
    // Compares both ways: user 65534 must get the warning, and root must not.
    EXPECT_EQ(p.err_text.find(kWarning) != std::string::npos, c.warned) << p.err_text;
    if (c.warned) {
      EXPECT_NE(p.err_text.find("run portvaned as root"), std::string::npos) << p.err_text;
    }
    kill(p.pid, SIGTERM);
    EXPECT_EQ(exit_code(p.finish()), 0) << p.err_text;
  }
}

TEST_F(DaemonTest, IgnoredSignalsAndIdleWaitDoNotEndTheDaemon) {
  Proc p;
  start(p, {"-d", "--xdp-flows=0"});
  ASSERT_TRUE(p.wait_stderr("Version 3.1.8\n"));
  EXPECT_NE(p.err_text.find("Using generic forwarding\n"), std::string::npos);
  long before = cpu_ticks(p.pid);
  for (int signo : {SIGALRM, SIGHUP, SIGCHLD, SIGPIPE, SIGIO, SIGPROF, SIGUSR1, SIGUSR2, SIGVTALRM})
    kill(p.pid, signo);
  usleep(500000);
  int st;
  // With WNOHANG, 0 means that the child exists and has not changed state, so none of the signals
  // ended it.
  EXPECT_EQ(waitpid(p.pid, &st, WNOHANG), 0) << "daemon ended on an ignored signal";
  // Waiting for events, not polling: well under a tenth of the wall time.
  EXPECT_LT(cpu_ticks(p.pid) - before, sysconf(_SC_CLK_TCK) / 20);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(exit_code(p.finish()), 0);
}

TEST_F(DaemonTest, SyslogWithoutDaemonModePutsDevNullOnStdio) {
  Proc p;
  start(p, {"-L"});
  std::string fd_dir = "/proc/" + std::to_string(p.pid) + "/fd/";
  auto target = [&](int fd) {
    char buf[256];
    ssize_t n = readlink((fd_dir + std::to_string(fd)).c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length builds the string. A failed call gives an
    // empty string, which never equals "/dev/null".
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  bool sanitized = false;
  // The switch happens at some point after start returns, so it is polled for up to 500 times 10
  // ms, about 5 seconds.
  for (int i = 0; i < 500 && !sanitized; i++) {
    sanitized = target(0) == "/dev/null" && target(1) == "/dev/null" && target(2) == "/dev/null";
    if (!sanitized)
      usleep(10000);
  }
  EXPECT_TRUE(sanitized) << target(0) << " " << target(1) << " " << target(2);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(exit_code(p.finish()), 0);
  EXPECT_EQ(p.err_text, "");  // nothing left for the old standard error
}

// ---------------------------------------------------------------------------
// Daemon mode

TEST_F(DaemonTest, DaemonModeWritesAndLocksPidFile) {
  std::string pid_file = dir_ + "/portvaned.pid";  // the default in the run directory
  {
    // A longer number from an earlier run must not leave digits behind.
    std::ofstream old(pid_file);
    old << "123456789012345\n";
  }
  std::string log = dir_ + "/log";
  Proc parent;
  start(parent, {"-B", "-F", log});
  ASSERT_EQ(exit_code(parent.finish()), 0) << parent.err_text;

  // Read without waiting: the parent may return only after the PID file has been written.
  std::string text = read_file(pid_file);
  ASSERT_FALSE(text.empty());
  pid_t pid = static_cast<pid_t>(std::stol(text));
  // Recorded before any further check, so that TearDown stops the daemon even if a later assertion
  // ends the test.
  background_.push_back(pid);
  EXPECT_EQ(text, std::to_string(pid) + "\n");
  EXPECT_NE(pid, parent.pid);
  EXPECT_TRUE(alive(pid));
  char exe[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
  // Shows that the number in the file belongs to a running portvaned and not to some other
  // process.
  EXPECT_EQ(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0), real(kBinary));

  // Locked: by us it cannot be taken, by a second daemon neither.
  int fd = open(pid_file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file, so this separate open conflicts with the daemon's lock
  // even though it is read-only. LOCK_NB turns the wait into EWOULDBLOCK.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(fd);
  Proc second;
  // Shares only the PID file with the first daemon and has its own log, so the refusal comes from
  // the lock.
  start(second, {"-B", "-P", pid_file, "-F", dir_ + "/log2"});
  EXPECT_EQ(exit_code(second.finish()), 1);
  EXPECT_EQ(second.err_text, "Another instance of portvaned is already running\n");
  // The refused instance must not have emptied or rewritten the file of the running one.
  EXPECT_EQ(read_file(pid_file), text);

  // Logged to the file; the PID file goes when the daemon stops.
  std::string logged;
  // The parent's return does not promise that the log lines are written yet, so the file is read
  // again for up to about 5 seconds.
  for (int i = 0; i < 500 && logged.find("Version 3.1.8") == std::string::npos; i++, usleep(10000))
    logged = read_file(log);
  EXPECT_NE(logged.find("Starting portvaned - Tervaly data plane for IEEE 802.11\n"), std::string::npos);
  kill(pid, SIGTERM);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_FALSE(exists(pid_file));
}

TEST_F(DaemonTest, DaemonModeStartupFailurePassesStatus) {
  // A directory as log file: the background child fails to open its log.
  for (bool ignore_sigchld : {false, true}) {
    SCOPED_TRACE(ignore_sigchld ? "SIGCHLD ignored" : "SIGCHLD default");
    std::string pid_file = dir_ + "/fail.pid";
    Proc p;
    // With SIGCHLD ignored, the kernel discards the status of ended children and waitpid fails
    // with ECHILD. The second pass checks that the failure still reaches the parent's exit code in
    // that case.
    start(p, {"-B", "-P", pid_file, "-F", dir_}, ignore_sigchld);
    EXPECT_EQ(exit_code(p.finish()), 1);
    EXPECT_NE(p.err_text.find("Failed to open " + dir_ + ": " + strerror(EISDIR)), std::string::npos)
        << p.err_text;
    EXPECT_FALSE(exists(pid_file));
  }
}

// A stop signal sent as soon as the parent has returned (also with SIGCHLD
// ignored by whoever started the daemon) still tears down cleanly.
TEST_F(DaemonTest, DaemonModeStopRightAfterStartRemovesPidFile) {
  // The outcome depends on timing, so it is tried ten times, with SIGCHLD ignored in the odd
  // rounds.
  for (int round = 0; round < 10; round++) {
    bool ignore_sigchld = round % 2 == 1;
    SCOPED_TRACE(testing::Message() << "round " << round << (ignore_sigchld ? ", SIGCHLD ignored" : ""));
    std::string pid_file = dir_ + "/early.pid";
    Proc parent;
    start(parent, {"-B", "-P", pid_file, "-F", dir_ + "/log"}, ignore_sigchld);
    ASSERT_EQ(exit_code(parent.finish()), 0) << parent.err_text;
    pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
    background_.push_back(pid);
    EXPECT_TRUE(alive(pid));
    struct stat st;
    ASSERT_EQ(stat(pid_file.c_str(), &st), 0);
    // Clearing the bits 0022 leaves 0640 as it is, while a file readable by others, such as 0644,
    // still fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0640u);  // created 0640 (the test's umask may remove more)
    kill(pid, SIGTERM);
    // Ends the test on failure, because the next round uses the same PID file and would meet the
    // lock of a daemon still running.
    ASSERT_TRUE(wait_gone(pid));
    EXPECT_FALSE(exists(pid_file));
  }
}

}  // namespace

/*
 * Checks the helpers from process.h against the running system: directories taken from the
 * environment, daemonising, the feature word, sysctl and meminfo values, random bytes, path
 * resolution and ethtool queries. Work that would end, detach or reconfigure the calling process
 * runs in a forked child, which hands back its verdict as an exit status that wait_bounded
 * collects. The remaining tests run inside the test process, so they put shared state back
 * afterwards: environment variables, the rundirs table, the feature word, the random hook and the
 * working directory. Tables of cases drive much of this, with expected paths passed through real()
 * because system directories may be symbolic links.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// realpath allocates its result when given a null buffer, hence the free. A path that can't be
// resolved comes back unchanged, and free(nullptr) does nothing.
std::string real(const std::string &path) {
  char *r = realpath(path.c_str(), nullptr);
  std::string s = r ? r : path;
  free(r);
  return s;
}

// A file that is missing or unreadable gives an empty string, not an error; the cache line test
// relies on this to detect an absent sysfs entry.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// A fresh temporary directory, removed (with what the test put in it) at the end.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/pvtest-process.XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Runs also when a failed ASSERT returns early from the test.
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    (void)system(cmd.c_str());
  }
};

// Wait for a child for at most timeout_ms; nullopt when it is still running
// (it is killed then).
std::optional<int> wait_bounded(pid_t pid, int timeout_ms = 10000) {
  // Only the sleeps are counted, so the limit is approximate: 10000 ms means 2000 polls, 5 ms
  // apart.
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return status;
    usleep(5000);
  }
  // SIGKILL can't be caught or ignored, so the blocking waitpid that follows will end, and it
  // reaps the child so that no zombie is left.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Directories from the environment

class RundirsTest : public ::testing::Test {
 protected:
  // The index into this array also selects the entry of saved_, so both must keep the same length
  // and order.
  static constexpr const char *kVars[3] = {"TMPDIR", "VARDIR", "RUNDIR"};
  // An empty optional means the variable was not set, which differs from being set to an empty
  // string.
  std::optional<std::string> saved_[3];
  TempDir dir_;

  void SetUp() override {
    for (int i = 0; i < 3; i++) {
      const char *v = getenv(kVars[i]);
      if (v)
        saved_[i] = v;
      // The value has to be copied before this, since getenv points into the environment that
      // unsetenv changes.
      unsetenv(kVars[i]);
    }
  }
  void TearDown() override {
    // Tests that finish normally have already called rundirs_fini, so it must tolerate a second
    // call. This one covers tests that stop early.
    rundirs_fini();
    for (int i = 0; i < 3; i++) {
      if (saved_[i])
        setenv(kVars[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kVars[i]);
    }
  }
  // rundirs_init with what it wrote to standard error.
  std::string init() {
    testing::internal::CaptureStderr();
    rundirs_init();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(RundirsTest, UnsetEnvironmentGivesResolvedDefaults) {
  EXPECT_EQ(init(), "");
  EXPECT_EQ(rundirs[RUNDIRS_RUN], real("/var/run"));
  EXPECT_EQ(rundirs[RUNDIRS_TMP], real("/tmp"));
  EXPECT_EQ(rundirs[RUNDIRS_VAR], real("/var"));
  // After rundirs_fini the table holds the plain default names again, not their resolved forms.
  rundirs_fini();
  EXPECT_STREQ(rundirs[RUNDIRS_RUN], "/var/run");
  EXPECT_STREQ(rundirs[RUNDIRS_TMP], "/tmp");
  EXPECT_STREQ(rundirs[RUNDIRS_VAR], "/var");
}

TEST_F(RundirsTest, UnusableValuesAreReportedAndIgnored) {
  std::string file = dir_.path + "/plain";
  write_file(file, "x");
  std::string missing = dir_.path + "/missing";
  struct Case {
    const char *var;
    std::string value;
    std::string error;
  } cases[] = {
      {"TMPDIR", file, strerror(ENOTDIR)},
      {"VARDIR", missing, strerror(ENOENT)},
      {"RUNDIR", file, strerror(ENOTDIR)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.var);
    // Start each row with all three variables unset, so that one bad value is the only possible
    // source of a message.
    for (const char *v : kVars)
      unsetenv(v);
    setenv(c.var, c.value.c_str(), 1);
    // For the first row this expects "Ignoring TMPDIR=<dir>/plain: " followed by the ENOTDIR text
    // and a newline. The bad value must leave all three defaults in force.
    EXPECT_EQ(init(), std::string("Ignoring ") + c.var + "=" + c.value + ": " + c.error + "\n");
    EXPECT_EQ(rundirs[RUNDIRS_TMP], real("/tmp"));
    EXPECT_EQ(rundirs[RUNDIRS_VAR], real("/var"));
    EXPECT_EQ(rundirs[RUNDIRS_RUN], real("/var/run"));
    rundirs_fini();
  }
}

TEST_F(RundirsTest, VardirAndRundirPrecedence) {
  std::string withrun = dir_.path + "/withrun";
  std::string norun = dir_.path + "/norun";
  std::string own = dir_.path + "/own";
  mkdir(withrun.c_str(), 0755);
  mkdir((withrun + "/run").c_str(), 0755);
  mkdir(norun.c_str(), 0755);
  mkdir(own.c_str(), 0755);
  // A symbolic link and a "/./" show that the stored forms are resolved.
  std::string link = dir_.path + "/link";
  ASSERT_EQ(symlink(withrun.c_str(), link.c_str()), 0);

  // The rows fix the precedence for the run directory: RUNDIR first, then the "run" subdirectory
  // of VARDIR if it exists, then /var/run. A null input leaves that variable unset.
  struct Case {
    const char *name;
    const char *tmpdir, *vardir, *rundir;
    std::string tmp, var, run;
  } cases[] = {
      {"vardir with run", nullptr, "link", nullptr, real("/tmp"), real(withrun), real(withrun + "/run")},
      {"vardir without run", nullptr, "norun", nullptr, real("/tmp"), real(norun), real("/var/run")},
      {"rundir overrides vardir", nullptr, "link", "own", real("/tmp"), real(withrun), real(own)},
      {"rundir alone", nullptr, nullptr, "own", real("/tmp"), real("/var"), real(own)},
      {"tmpdir", "./own", nullptr, nullptr, real(own), real("/var"), real("/var/run")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *v : kVars)
      unsetenv(v);
    if (c.tmpdir)
      setenv("TMPDIR", (dir_.path + "/" + c.tmpdir).c_str(), 1);
    if (c.vardir)
      setenv("VARDIR", (dir_.path + "/./" + c.vardir).c_str(), 1);
    if (c.rundir)
      setenv("RUNDIR", (dir_.path + "/" + c.rundir).c_str(), 1);
    EXPECT_EQ(init(), "");
    EXPECT_EQ(rundirs[RUNDIRS_TMP], c.tmp);
    EXPECT_EQ(rundirs[RUNDIRS_VAR], c.var);
    EXPECT_EQ(rundirs[RUNDIRS_RUN], c.run);
    // Return to the defaults so that the next row's init doesn't build on this row's result.
    rundirs_fini();
  }
}

// ---------------------------------------------------------------------------
// Daemonising: the parent's exit status follows the child's start-up

enum class ChildEnd { Ready, Exit7, Killed };

// Fork a process that daemonises and whose background child then ends as
// told; returns the status of the process that called daemonize.
std::optional<int> run_daemonize(ChildEnd end, bool ignore_sigchld, const char *pid_file) {
  // The forked process calls daemonize and exits inside it; the switch below runs in the
  // background child that daemonize returns to. wait_bounded therefore sees the status that the
  // waiting parent chose.
  pid_t pid = fork();
  if (pid == 0) {
    // Set before daemonize so that the process waiting for the background child already has the
    // signal ignored when that child ends.
    if (ignore_sigchld)
      signal(SIGCHLD, SIG_IGN);
    // 97 to 99 are not expected by any table row, so a failure in this harness can't pass for a
    // tested result.
    if (daemonize("pvtest", pid_file) < 0)
      _exit(99);
    switch (end) {
      case ChildEnd::Ready:
        if (daemon_ready() < 0)
          _exit(98);
        // _exit skips the exit handlers and stdio buffers inherited from the test runner, which
        // would otherwise run or be flushed a second time.
        _exit(0);
      case ChildEnd::Exit7:
        _exit(7);
      case ChildEnd::Killed:
        raise(SIGKILL);
    }
    _exit(97);
  }
  return wait_bounded(pid);
}

TEST(Daemonize, ParentExitStatusFollowsChild) {
  // An exit code of 7 is passed on, while death by a signal has no exit code and becomes 1. With
  // SIGCHLD ignored the kernel discards the code, so the same exit 7 is also reported as 1.
  struct Case {
    const char *name;
    ChildEnd end;
    bool ignore_sigchld;
    int status;
  } cases[] = {
      {"ready", ChildEnd::Ready, false, 0},
      {"child exits 7", ChildEnd::Exit7, false, 7},
      {"child killed", ChildEnd::Killed, false, 1},
      // With SIGCHLD ignored the exited child is reaped by the kernel; the
      // parent must give up at once instead of waiting forever.
      {"ready, SIGCHLD ignored", ChildEnd::Ready, true, 0},
      {"child exits, SIGCHLD ignored", ChildEnd::Exit7, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto status = run_daemonize(c.end, c.ignore_sigchld, nullptr);
    ASSERT_TRUE(status.has_value()) << "daemonising parent did not exit";
    // WEXITSTATUS has a meaning only after a normal exit, so this is checked first.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
  }
}

TEST(Daemonize, LockedPidFileStopsSecondInstance) {
  TempDir dir;
  std::string path = dir.path + "/pvtest.pid";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so opening the same path again and locking it
  // conflicts with this one, even from a child process.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    _exit(daemonize("pvtest", path.c_str()) < 0 ? 1 : 0);
  }
  // With the parent's write end closed, read returns end of file if the child wrote nothing,
  // instead of blocking.
  close(err[1]);
  // Waiting before reading works because the one-line message fits in the pipe's buffer, so the
  // child can't block on writing it.
  auto status = wait_bounded(pid);
  char buf[256] = {};
  ssize_t n = read(err[0], buf, sizeof buf - 1);
  close(err[0]);
  // Held open until the child has ended, because closing it earlier could release the lock under
  // test.
  close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Another instance of pvtest is already running\n");
  // The file of the running instance stays.
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST(Daemonize, SanitizeStdioPutsDevNullOnStandardDescriptors) {
  // A child is used because the call replaces descriptors 0 to 2, which the test runner needs for
  // its own output.
  pid_t pid = fork();
  if (pid == 0) {
    close(0);  // also works when a descriptor is missing
    if (daemon_sanitize_stdio() < 0)
      _exit(1);
    struct stat null_st;
    if (stat("/dev/null", &null_st) < 0)
      _exit(2);
    // Comparing device numbers shows that each descriptor really is /dev/null, and the access mode
    // must be read-write. Exit code 3 + fd names the failing one: 4 means standard output.
    for (int fd = 0; fd < 3; fd++) {
      struct stat st;
      if (fstat(fd, &st) < 0 || st.st_rdev != null_st.st_rdev || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)
        _exit(3 + fd);
    }
    _exit(0);
  }
  auto status = wait_bounded(pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// ---------------------------------------------------------------------------
// Feature word

void clear_features() {
  // Covers all 32 bits, including those without names, since the feature word is shared by the
  // whole process.
  for (u32 bit = 0; bit < 32; bit++)
    feature_clear(bit);
}

TEST(Features, TextListsSetBitsInOrder) {
  // Text follows bit order, not the order of setting: 8, 0, 2 gives "aes xdp fabric". Bits from 32
  // up must not wrap round: 32 would become 0 and add "aes", 40 would become 8 and add "fabric".
  struct Case {
    std::vector<u32> bits;
    const char *text;
  } cases[] = {
      {{}, ""},
      {{8, 0, 2}, "aes xdp fabric"},
      {{10}, "service"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "aes crc32c xdp xsk alu32 jit fragment zerocopy fabric radio service"},
      {{11, 31}, ""},  // bits without names
      {{32, 40, 2}, "xdp"},  // ignored
  };
  for (const auto &c : cases) {
    clear_features();
    for (u32 bit : c.bits)
      feature_set(bit);
    EXPECT_STREQ(feature_text(), c.text);
    // An unnamed bit such as 11 still counts as enabled although the text leaves it out.
    for (u32 bit : c.bits)
      EXPECT_EQ(feature_enabled(bit), bit < 32 ? 1 : 0) << bit;
  }
  clear_features();
  feature_set(FEATURE_AES);
  feature_set(FEATURE_XDP);
  feature_set(FEATURE_FABRIC);
  feature_clear(FEATURE_XDP);
  EXPECT_STREQ(feature_text(), "aes fabric");
  EXPECT_EQ(feature_enabled(FEATURE_XDP), 0);
  EXPECT_LE(strlen(feature_text()), FEATURE_TEXT_MAX);
  clear_features();
}

// ---------------------------------------------------------------------------
// Sysctl values

TEST(Sysctl, NamesMapToProcSys) {
  // The fallback -7 is not a value this switch holds, so a failed read can't look like a match.
  std::string forward = read_file("/proc/sys/net/ipv4/ip_forward");
  EXPECT_EQ(sysctl_get_long("net.ipv4.ip_forward", -7), std::stol(forward));

  char out[64];
  std::string lo = read_file("/proc/sys/net/ipv4/conf/lo/forwarding");
  // For an empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase stays
  // valid.
  lo.erase(lo.find_last_not_of('\n') + 1);
  ASSERT_NE(sysctl_read(out, sizeof out, "net.ipv4.conf.%s.forwarding", "lo"), nullptr);
  EXPECT_EQ(out, lo);
  // The dot of a precision belongs to the conversion.
  ASSERT_NE(sysctl_read(out, sizeof out, "net.ipv4.conf.%.2s.forwarding", "lox"), nullptr);
  // "%.2s" cuts "lox" to "lo", so this reads the same entry as before.
  EXPECT_EQ(out, lo);
  // The first line, without its newline, cut to the buffer.
  ASSERT_NE(sysctl_read(out, sizeof out, "kernel.ostype"), nullptr);
  EXPECT_STREQ(out, "Linux");
  // Four bytes hold three characters and the terminator; truncation still counts as success.
  ASSERT_NE(sysctl_read(out, 4, "kernel.ostype"), nullptr);
  EXPECT_STREQ(out, "Lin");

  EXPECT_EQ(sysctl_read(out, sizeof out, "net.ipv4.no_such_entry"), nullptr);
  EXPECT_EQ(sysctl_get_long("net.ipv4.no_such_entry", 42), 42);
  EXPECT_EQ(sysctl_get_long("kernel.ostype", 42), 42);  // not a number
  // 200 characters are within the kernel's 255 limit for a file name, so ENAMETOOLONG has to come
  // from sysctl_read's own limit on the built name.
  std::string longname(200, 'a');
  EXPECT_EQ(sysctl_read(out, sizeof out, "net.%s", longname.c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// Run fn in a child process in a network namespace of its own; fn returns the
// child's exit code (0 = pass).
template <typename F>
int in_netns(F fn) {
  // unshare affects only the child, so the test runner keeps its network, and the interfaces made
  // by fn go away with the namespace.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) < 0)
      _exit(100);
    _exit(fn());
  }
  auto status = wait_bounded(pid, 20000);
  // 101 stands for a timeout or death by a signal. It and 100 lie above the small step numbers
  // that the callers' functions return.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 101;
}

TEST(Sysctl, InterfaceNameWithDots) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a network namespace";
  // Dots that come from an argument must stay dots: turning them all into slashes would look for
  // conf/pv/d0t/1. Writing "1" and then "0" rules out a constant answer, and each return code
  // names the step that failed.
  int rc = in_netns([] {
    if (system("ip link add pv.d0t.1 type veth peer name pvd0t2") != 0)
      return 1;
    const char *file = "/proc/sys/net/ipv4/conf/pv.d0t.1/forwarding";
    for (const char *value : {"1", "0"}) {
      int fd = open(file, O_WRONLY);
      if (fd < 0 || write(fd, value, 1) != 1)
        return 2;
      close(fd);
      if (sysctl_get_long("net.ipv4.conf.%s.forwarding", -1, "pv.d0t.1") != atol(value))
        return 3;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// Huge page size, cache line, paths

TEST(SystemQueries, HugepageSizeFromMeminfo) {
  TempDir dir;
  std::string path = dir.path + "/meminfo";
  // Units are powers of 1024: 2048 kB and 2 MB both give 2097152. An unknown unit, a missing
  // Hugepagesize line and a product that overflows, such as the last row, all give -1. Similar
  // names like Hugetlb must not match.
  struct Case {
    const char *text;
    ssize_t size;
  } cases[] = {
      {"MemTotal:       1024 kB\nHugepagesize:       2048 kB\nHugetlb: 0 kB\n", 2097152},
      {"Hugepagesize:       2 MB\n", 2097152},
      {"Hugepagesize:       1 GB\n", 1073741824},
      {"Hugepagesize:       2048 TB\n", -1},
      {"AnonHugePages:       0 kB\n", -1},
      {"Hugepagesize: 9223372036854775807 GB\n", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    // Cleared so that ENOSYS left by an earlier row can't satisfy the check below.
    errno = 0;
    EXPECT_EQ(hugepage_size_read(path.c_str()), c.size);
    if (c.size < 0) {
      EXPECT_EQ(errno, ENOSYS);
    }
  }
  errno = 0;
  EXPECT_EQ(hugepage_size_read((dir.path + "/none").c_str()), -1);
  EXPECT_EQ(errno, ENOSYS);
}

TEST(SystemQueries, CachelineSizeMatchesSysfs) {
  std::string text = read_file("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size");
  long first = cacheline_size();
  // Some systems, virtual machines for example, don't provide this entry; the query must then fail
  // with ENOTSUP.
  if (text.empty()) {
    EXPECT_EQ(first, -1);
    EXPECT_EQ(errno, ENOTSUP);
  } else {
    EXPECT_EQ(first, std::stol(text));
  }
  EXPECT_EQ(cacheline_size(), first);  // cached
}

TEST(SystemQueries, RandomBytesFillTheBuffer) {
  // Both start as zeros, so a call that succeeds without writing leaves them equal and fails the
  // test. Two random 64-byte blocks matching by chance is negligible.
  u8 a[64] = {}, b[64] = {};
  ASSERT_EQ(random_bytes(a, sizeof a), 0);
  ASSERT_EQ(random_bytes(b, sizeof b), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

// A program that sets the hook gets its bytes instead of /dev/urandom's,
// and the kernel's again once the hook is gone.
TEST(SystemQueries, RandomBytesComeFromTheHookWhenOneIsSet) {
  random_bytes_hook = [](void *buffer, u32 n) {
    memset(buffer, 0x5a, n);
    return 0;
  };
  u8 a[16] = {};
  int rc = random_bytes(a, sizeof a);
  // Removed before the assertions, because a failing ASSERT leaves the test and would leave the
  // hook in place for later ones.
  random_bytes_hook = nullptr;
  ASSERT_EQ(rc, 0);
  for (u8 byte : a)
    EXPECT_EQ(byte, 0x5a);
  u8 b[64] = {};
  ASSERT_EQ(random_bytes(b, sizeof b), 0);
  // Single 0x5a bytes may occur by chance; only a buffer made up entirely of them would show that
  // the hook is still used.
  EXPECT_NE(std::count(b, b + sizeof b, 0x5a), static_cast<long>(sizeof b));
}

TEST(PathResolve, Forms) {
  TempDir dir;
  // Resolved because the temporary directory may itself lie behind a symbolic link.
  std::string base = real(dir.path);
  mkdir((dir.path + "/sub").c_str(), 0755);
  ASSERT_EQ(symlink((dir.path + "/sub").c_str(), (dir.path + "/link").c_str()), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);

  // The last component need not exist, but its directory must: "sub/new.sock" resolves,
  // "missing/name" fails. Links in the directory part are followed, so "link/new.sock" ends up
  // under sub.
  struct Case {
    const char *path;
    std::string resolved;  // empty: NULL with ENOENT
  } cases[] = {
      {"name", base + "/name"},
      {"sub/new.sock", base + "/sub/new.sock"},
      {"link/new.sock", base + "/sub/new.sock"},
      {"./sub/../sub/x", base + "/sub/x"},
      {"sub/", base + "/sub"},
      {"sub/..", base},
      {"..", real(dir.path + "/..")},
      {"/name", "/name"},
      {"missing/name", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    char *got = path_resolve(c.path);
    if (c.resolved.empty()) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(errno, ENOENT);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got, c.resolved);
    }
    // The caller owns the returned string; for the failing row this frees a null pointer, which is
    // harmless.
    free(got);
  }
  // Leave the directory before TempDir's destructor removes it, so that later tests don't run in a
  // deleted working directory.
  ASSERT_EQ(chdir(cwd), 0);
}

// ---------------------------------------------------------------------------
// Ethtool

TEST(Ethtool, UnknownInterfaceFails) {
  struct ethtool_drvinfo info;
  struct ethtool_channels channels;
  // The test relies on no interface having an index this large.
  EXPECT_EQ(ethtool_get_drvinfo(0x7ffffff0, &info), -1);
  EXPECT_EQ(ethtool_get_channels(0x7ffffff0, &channels), -1);
}

TEST(Ethtool, VethDriverAndChannels) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a network namespace";
  int rc = in_netns([] {
    // The queue counts differ on purpose: 3 and 2 would expose swapped transmit and receive
    // values.
    if (system("ip link add pvt0 numtxqueues 3 numrxqueues 2 type veth peer name pvt1") != 0)
      return 1;
    struct ethtool_drvinfo info;
    // The name is looked up inside the child because the interface exists only in its namespace.
    if (ethtool_get_drvinfo(if_nametoindex("pvt0"), &info) != 0)
      return 2;
    if (info.cmd != ETHTOOL_GDRVINFO || strcmp(info.driver, "veth") != 0)
      return 3;
    struct ethtool_channels channels;
    if (ethtool_get_channels(if_nametoindex("pvt0"), &channels) != 0)
      return 4;
    if (channels.tx_count != 3 || channels.rx_count != 2)
      return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace

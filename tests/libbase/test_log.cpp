/*
 * Drives the logging functions and compares the exact text that comes out. A test opens the log
 * with a level, a module mask, option bits and an output function, sends messages, then reads what
 * arrived: standard error through err(), a log file through slurp(), syslog through a socket in a
 * forked child. The settings, log_output, log_stream and the clock are shared by the whole
 * process, so the fixture closes the log after each test, and tests that plant a time refresh the
 * clock at the end.
 */
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "clock.h"

namespace {

// Read before any test runs: nothing is set up until log_open.
const bool g_unset_at_start = log_output == nullptr && log_stream == nullptr;

// Defined at the end of the file under a fixed file name and line.
void log_nomem_at_line_93();

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Redirects descriptor 2 to a file in a fresh directory for each test.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pvlog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    err_path = dir + "/stderr";
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Text still buffered in stderr belongs to the old descriptor 2, so it has to leave before
    // dup2 swaps the target.
    fflush(stderr);
    saved_stderr = dup(2);
    ASSERT_GE(saved_stderr, 0);
    ASSERT_EQ(dup2(fd, 2), 2);
    close(fd);
  }
  void TearDown() override {
    log_close();
    fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    unlink(err_path.c_str());
    // rmdir succeeds only on an empty directory, so both files go first. In tests that wrote no
    // log file this unlink simply fails.
    unlink((dir + "/log").c_str());
    rmdir(dir.c_str());
  }
  // What went to standard error since the last call.
  std::string err() {
    fflush(stderr);
    std::string all = slurp(err_path);
    // err_seen is the offset already reported: after a first result of "1\n" it is 2, and the next
    // call starts at byte 2.
    std::string fresh = all.substr(err_seen);
    err_seen = all.size();
    return fresh;
  }
  std::string dir, err_path;
  int saved_stderr = -1;
  size_t err_seen = 0;
};

// Uses the value captured during static initialisation. By now another test may have closed the
// log, which leaves log_output at log_stderr and not null.
TEST_F(Log, NothingBeforeOpen) { EXPECT_TRUE(g_unset_at_start); }

// Which messages pass the level and module gate, and their prefixes.
TEST_F(Log, LevelAndModuleGate) {
  struct {
    int configured;
    u32 modules;
    bool always;
    int level;
    const char *expect;
  } cases[] = {
      {0, LOG_MODULES_ALL, false, 0, "text\n"},
      {0, LOG_MODULES_ALL, false, -1, "WARNING: text\n"},
      {0, LOG_MODULES_ALL, false, -2, "ERROR: text\n"},
      {0, LOG_MODULES_ALL, false, 1, ""},
      {0, LOG_MODULES_ALL, true, 1, "text\n"},
      {3, LOG_MODULES_ALL, false, 3, "text\n"},
      {3, LOG_MODULES_ALL, false, 4, ""},
      {5, LOG_MODULES_ALL, false, 5, "text\n"},
      {-2, LOG_MODULES_ALL, false, 0, "text\n"},  // level 0 and below always pass
      // A cleared module bit silences everything, errors included.
      {5, LOG_MODULES_ALL & ~(1u << MOD_LIBAAA), false, -2, ""},
      {5, LOG_MODULES_ALL & ~(1u << MOD_LIBAAA), true, 1, ""},
      {5, 1u << MOD_LIBAAA, false, -2, "ERROR: text\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "configured " << c.configured << " level " << c.level << " always " << c.always);
    // Opens again without a close in between, so each row also shows that a new log_open replaces
    // the previous settings.
    ASSERT_EQ(log_open(nullptr, c.configured, c.modules, 0, nullptr), 0);
    EXPECT_EQ(log_output, log_stderr);
    EXPECT_EQ(log_stream, stderr);
    if (c.always)
      log_always(MOD_LIBAAA, "%s", "text");
    else
      log_msg(c.level, MOD_LIBAAA, "%s", "text");
    EXPECT_EQ(err(), c.expect);
  }
}

TEST_F(Log, GateEvaluatesNoArgumentsWhenClosed) {
  ASSERT_EQ(log_open(nullptr, 0, LOG_MODULES_ALL, 0, nullptr), 0);
  int evaluated = 0;
  // The increment is a probe: it runs only if the level and module test passes before the
  // arguments are evaluated, as a macro can do and a plain function cannot.
  log_msg(1, MOD_LIBBASE, "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  log_msg(0, MOD_LIBBASE, "%d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  // Closing clears the module mask, so even an error is stopped at the gate and its argument stays
  // unevaluated.
  log_close();
  log_msg(-2, MOD_LIBBASE, "%d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(err(), "1\n");
  EXPECT_EQ(log_output, log_stderr);
  EXPECT_EQ(log_stream, nullptr);
}

TEST_F(Log, AllOptionsPrefix) {
  ASSERT_EQ(log_open(nullptr, 0, LOG_MODULES_ALL, 0x1f, nullptr), 0);
  // Planted after log_open so the stamp is predictable; 5678 microseconds are padded to six
  // digits, giving 1234.005678.
  clock_now = {1234, 5678};
  // The reported position comes from the #line directive above that function's definition. The
  // function must stay on the line directly after the directive, or the number is no longer 93.
  log_nomem_at_line_93();
  std::string line = err();
  std::regex form(R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9]\d )"
                  R"(\d\d:\d\d:\d\d \d{4}\] \[1234\.005678\] \[(\d+)\]: ERROR: mempool\.cpp: 93: )"
                  R"(Memory allocation failed\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, form)) << line;
  // Groups 1 and 2 are the weekday and the month, so the process id is group 3.
  EXPECT_EQ(std::stoi(m[3]), getpid());
  clock_update();
}

TEST_F(Log, EachOptionAlone) {
  struct {
    int options;
    const char *expect;
  } cases[] = {
      {LOG_OPT_TIME, "[4294967295.000042] WARNING: text\n"},  // seconds as unsigned 32 bits
      {LOG_OPT_FILE, "WARNING: source.cpp: text\n"},
      {LOG_OPT_LINE, "WARNING: 7: text\n"},
      {LOG_OPT_FILE | LOG_OPT_LINE, "WARNING: source.cpp: 7: text\n"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(log_open(nullptr, 0, LOG_MODULES_ALL, c.options, nullptr), 0);
    // The seconds need 33 bits; cut to 32 they become 0xffffffff, which prints as 4294967295.
    clock_now = {0x1ffffffffLL, 42};
    // Calls the output function directly to choose file and line freely. The directory part
    // "/a/b/" must not show up in the prefix.
    log_stderr(LOG_LEVEL_WARNING, "/a/b/source.cpp", 7, "%s", "text");
    EXPECT_EQ(err(), c.expect) << "options " << c.options;
  }
  ASSERT_EQ(log_open(nullptr, 0, LOG_MODULES_ALL, LOG_OPT_PID, nullptr), 0);
  log_stderr(0, "x.cpp", 1, "text");
  EXPECT_EQ(err(), "[" + std::to_string(getpid()) + "]: text\n");
  clock_update();
}

int g_fake_sec;
// Has the signature of clock_gettime so it fits the hook. 9000 nanoseconds are 9 microseconds,
// hence ".000009" in the expected stamps.
int fake_clock(clockid_t, struct timespec *ts) {
  ts->tv_sec = g_fake_sec;
  ts->tv_nsec = 9000;
  return 0;
}

TEST_F(Log, TimeStampRefreshesAnUnsetClock) {
  ASSERT_EQ(log_open(nullptr, 0, LOG_MODULES_ALL, LOG_OPT_TIME, nullptr), 0);
  clock_gettime_hook = fake_clock;
  g_fake_sec = 31;
  // A zero clock counts as unset: the first message reads 31 through the hook, the second finds
  // the clock set and prints 31 again although the fake has moved to 32.
  clock_now = {0, 0};
  log_msg(0, MOD_LIBBASE, "a");
  g_fake_sec = 32;  // set clock: not read again
  log_msg(0, MOD_LIBBASE, "b");
  EXPECT_EQ(err(), "[31.000009] a\n[31.000009] b\n");
  // The hook goes back first, so that the refresh after it does not use fake_clock.
  clock_gettime_hook = clock_gettime;
  clock_update();
}

TEST_F(Log, LongPrefixIsCutButNotTheMessage) {
  ASSERT_EQ(log_open(nullptr, 0, LOG_MODULES_ALL, LOG_OPT_FILE | LOG_OPT_LINE, nullptr), 0);
  std::string file = "/dir/" + std::string(300, 'f');
  std::string message(1000, 'm');
  log_stderr(LOG_LEVEL_ERROR, file.c_str(), 5, "%s", message.c_str());
  // "ERROR: " takes 7 of the 255 characters, which leaves 248 of the 300 letters and no room for
  // the line number.
  std::string prefix = ("ERROR: " + std::string(300, 'f')).substr(0, 255);
  EXPECT_EQ(err(), prefix + message + "\n");
}

TEST_F(Log, FileOutput) {
  std::string path = dir + "/log";
  {
    // Existing content shows that log_open appends and does not truncate.
    std::ofstream old(path);
    old << "earlier\n";
  }
  ASSERT_EQ(log_open(path.c_str(), 0, LOG_MODULES_ALL, 0, log_file), 0);
  EXPECT_EQ(log_output, log_file);
  ASSERT_NE(log_stream, nullptr);
  EXPECT_NE(log_stream, stderr);
  int flags = fcntl(fileno(log_stream), F_GETFD);
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));

  log_msg(0, MOD_PORTVANED, "info %d", 1);
  log_msg(-2, MOD_PORTVANED, "failure %s", "two");
  log_msg(3, MOD_PORTVANED, "hidden");
  EXPECT_EQ(slurp(path), "earlier\ninfo 1\nERROR: failure two\n");  // flushed per line
  EXPECT_EQ(err(), "ERROR: failure two\n");

  log_close();
  EXPECT_EQ(log_stream, nullptr);
  EXPECT_EQ(log_output, log_stderr);
  log_msg(-2, MOD_PORTVANED, "after close");
  log_always(MOD_PORTVANED, "after close");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(slurp(path), "earlier\ninfo 1\nERROR: failure two\n");

  // Opening again starts logging again.
  ASSERT_EQ(log_open(nullptr, 0, LOG_MODULES_ALL, 0, nullptr), 0);
  log_msg(0, MOD_PORTVANED, "again");
  EXPECT_EQ(err(), "again\n");
}

TEST_F(Log, OpenFailureFallsBackToStandardError) {
  std::string path = dir + "/missing/log";
  // The directory "missing" does not exist, so the open fails. The call returns -1, yet the level
  // and modules take effect and logging goes on to standard error.
  EXPECT_EQ(log_open(path.c_str(), 0, LOG_MODULES_ALL, 0, log_file), -1);
  EXPECT_EQ(err(), "Failed to open " + path + ": No such file or directory\n");
  EXPECT_EQ(log_output, log_stderr);
  EXPECT_EQ(log_stream, stderr);
  log_msg(0, MOD_LIBBASE, "still here");
  EXPECT_EQ(err(), "still here\n");
}

TEST_F(Log, OpenKeepsTheTraceMacAndMasksModules) {
  const u8 mac[6] = {2, 0, 0, 0, 0, 9};
  memcpy(log_config.trace_mac, mac, 6);
  ASSERT_EQ(log_open(nullptr, 4, 0xffffffff, 0x1f, nullptr), 0);
  EXPECT_EQ(log_config.level, 4);
  EXPECT_EQ(log_config.options, 0x1f);
  // Of the 32 bits asked for, the low 18 are kept.
  EXPECT_EQ(log_config.modules, 0x3ffffu);
  EXPECT_EQ(memcmp(log_config.trace_mac, mac, 6), 0);
  EXPECT_TRUE(log_trace_enabled());
  log_close();
  EXPECT_FALSE(log_trace_enabled());
  EXPECT_EQ(log_config.level, 0);
  EXPECT_EQ(log_config.modules, 0u);
}

// Syslog: the child takes a mount namespace of its own with a socket at
// /dev/log and reports the datagrams it received.
TEST_F(Log, SyslogPrioritiesWithoutPrefix) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // A child does the mounting, because its namespace vanishes with it and the test process keeps
  // its own /dev.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    auto fail = [&](const char *what) {
      dprintf(pipefd[1], "SKIP %s: %s", what, strerror(errno));
      _exit(0);
    };
    // Root may mount in a new mount namespace straight away; another user first needs a user
    // namespace that grants the right.
    if (unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) < 0)
      fail("unshare");
    // Without private propagation the tmpfs over /dev could spread to the mount namespace the
    // child came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
      fail("mount private");
    if (mount("tmpfs", "/dev", "tmpfs", 0, nullptr) < 0)
      fail("mount tmpfs");
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) < 0)
      fail("bind");
    struct timeval tv = {5, 0};
    // If fewer than four datagrams arrive, recv gives up after five seconds and the child still
    // exits.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    log_open("pvlogtest", 5, LOG_MODULES_ALL, LOG_OPT_PID | LOG_OPT_FILE, log_syslog);
    log_msg(5, MOD_LIBBASE, "trace %d", 5);
    log_msg(-2, MOD_LIBBASE, "failure %d", 2);
    log_msg(-1, MOD_LIBBASE, "warning");
    log_msg(0, MOD_LIBBASE, "info");
    for (int i = 0; i < 4; i++) {
      char buf[512];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      dprintf(pipefd[1], "%.*s\n", static_cast<int>(n), buf);
    }
    log_close();
    // _exit skips the fixture's TearDown, which would delete files the parent still needs.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or read would never report the end of the
  // data.
  close(pipefd[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (out.rfind("SKIP", 0) == 0)
    GTEST_SKIP() << out;
  // LOG_USER is 8: debug 15, error 11, warning 12, info 14.
  std::string tag = "pvlogtest\\[" + std::to_string(pid) + "\\]: ";
  std::regex form("<15>.*" + tag + "trace 5\n<11>.*" + tag + "failure 2\n<12>.*" + tag + "warning\n<14>.*" + tag +
                  "info\n");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
  // Errors are copied to standard error, with the line prefix.
  EXPECT_EQ(err(), "[" + std::to_string(pid) + "]: ERROR: test_log.cpp: failure 2\n");
}

}  // namespace

// A call site with a known file and line.
namespace {
#line 93 "libbase/mempool.cpp"
void log_nomem_at_line_93() { log_nomem(MOD_LIBBASE); }
}  // namespace

// What pvn manage does that needs no daemon: the authenticator
// configuration made from the settings, the key rules (64 hexadecimal
// digits are the PSK, passphrases of 8 to 63 printable characters go
// through PBKDF2, published passphrase vectors), where the key comes from
// (standard input, a file, the environment), taking the key out of argv,
// and the owner check of the control socket.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "tests/common/run_program.h"
#include "utility/grammar.h"
#include "utility/manage.h"

namespace {

const u8 kBssid[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

struct pvn_command manage_command(u32 protos, u32 ciphers, const char *ssid = "pvn") {
  struct pvn_command command;
  memset(&command, 0, sizeof command);
  command.type = PVN_CMD_MANAGE;
  command.u.manage.node = 1;
  command.u.manage.protos = protos;
  command.u.manage.ciphers = ciphers;
  strncpy(command.u.manage.ssid, ssid, PVN_SSID_MAX);
  return command;
}

struct dot11_hmac_mib hmac_of(const u8 *bssid) {
  struct dot11_hmac_mib hmac = {};
  memcpy(hmac.bssid, bssid, 6);
  return hmac;
}

std::vector<u32> slots(const u32 *words, size_t n) {
  std::vector<u32> out;
  for (size_t i = 0; i < n && words[i]; i++)
    out.push_back(words[i]);
  return out;
}

constexpr u32 WPA = PVN_MANAGE_WPA, RSN = PVN_MANAGE_RSN, RSN256 = PVN_MANAGE_RSN256, FT = PVN_MANAGE_FT;
constexpr u32 TKIP = PVN_MANAGE_TKIP, CCMP = PVN_MANAGE_CCMP;

TEST(ManageConfig, ProtosAndCiphersGiveTheSuiteLists) {
  struct Case {
    u32 protos, ciphers;
    std::vector<u32> akms;
    std::vector<u32> pairwise;
    u32 group;
  } const cases[] = {
      {0, 0, {}, {}, 0},
      {RSN, CCMP, {DOT11_AKM_PSK}, {DOT11_CIPHER_CCMP}, DOT11_CIPHER_CCMP},
      {WPA, TKIP, {DOT11_AKM_WPA_PSK}, {DOT11_CIPHER_TKIP, DOT11_CIPHER_WPA_TKIP}, DOT11_CIPHER_TKIP},
      {WPA | RSN, CCMP | TKIP,
       {DOT11_AKM_WPA_PSK, DOT11_AKM_PSK},
       {DOT11_CIPHER_CCMP, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_TKIP, DOT11_CIPHER_WPA_TKIP},
       DOT11_CIPHER_TKIP},
      {RSN | FT, CCMP, {DOT11_AKM_PSK, DOT11_AKM_FT_PSK}, {DOT11_CIPHER_CCMP}, DOT11_CIPHER_CCMP},
      {WPA | RSN | RSN256 | FT, CCMP,
       {DOT11_AKM_WPA_PSK, DOT11_AKM_PSK, DOT11_AKM_PSK_SHA256, DOT11_AKM_FT_PSK},
       {DOT11_CIPHER_CCMP, DOT11_CIPHER_WPA_CCMP},
       DOT11_CIPHER_CCMP},
      {RSN256, TKIP, {DOT11_AKM_PSK_SHA256}, {DOT11_CIPHER_TKIP}, DOT11_CIPHER_TKIP},
      {RSN, 0, {DOT11_AKM_PSK}, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "protos " << c.protos << " ciphers " << c.ciphers);
    struct pvn_command command = manage_command(c.protos, c.ciphers, "office");
    struct dot11_hmac_mib hmac = hmac_of(kBssid);
    struct dot11_auth_config config;
    pvn_manage_config(&config, &command, &hmac);
    EXPECT_EQ(slots(config.akm_suites, 8), c.akms);
    EXPECT_EQ(slots(config.pairwise_ciphers, 4), c.pairwise);
    EXPECT_EQ(config.dot11RSNAConfigGroupCipher, c.group);
    EXPECT_EQ((config.options & DOT11_AUTH_OPT_RSN) != 0, c.protos != 0);
    const bool ft = c.protos & FT;
    EXPECT_EQ((config.ft_options & DOT11_AUTH_FT_ENABLED) != 0, ft);
    EXPECT_EQ(config.r0kh_id_length, ft ? 3 : 0);
    if (ft) {
      EXPECT_EQ(memcmp(config.dot11FTR0KeyHolderID, "pvn", 3), 0);
    }
    EXPECT_EQ(config.dot11FTMobilityDomainID, 1);
    EXPECT_EQ(memcmp(config.dot11BSSID, kBssid, 6), 0);
    EXPECT_EQ(config.ssid_length, 6);
    EXPECT_EQ(memcmp(config.dot11DesiredSSID, "office", 6), 0);
    // The template's defaults come along; the PSK is not set here.
    EXPECT_EQ(config.dot11RSNAConfigGroupRekeyTime, 86400u);
    EXPECT_EQ(config.options & 0xef, 0xe4);
    EXPECT_EQ(config.dot11BSSMaxIdlePeriod, 292);
    const u8 zero[32] = {};
    EXPECT_EQ(memcmp(config.dot11RSNAConfigPSKValue, zero, 32), 0);
  }
}

// A configuration of that table is one the authenticator takes once it has
// a key; without one, the PSK AKMs are refused.
TEST(ManageConfig, AuthenticatorTakesTheConfigurationWithAKey) {
  for (u32 protos : {RSN, WPA | RSN, RSN | FT, RSN256}) {
    SCOPED_TRACE(protos);
    struct pvn_command command = manage_command(protos, CCMP);
    struct dot11_hmac_mib hmac = hmac_of(kBssid);
    struct dot11_auth_config config;
    pvn_manage_config(&config, &command, &hmac);
    struct dot11_auth auth;
    EXPECT_EQ(dot11_auth_init(&auth, &config, nullptr, nullptr, nullptr), -1);
    dot11_auth_fini(&auth);
    ASSERT_EQ(pvn_manage_psk(&config, "correct horse", 13), 0);
    EXPECT_EQ(dot11_auth_init(&auth, &config, nullptr, nullptr, nullptr), 0);
    dot11_auth_fini(&auth);
  }
}

// IEEE 802.11 passphrase-to-PSK vectors, through the configuration that
// manage builds, and the 64-digit form of each giving the same PSK.
TEST(ManageKey, PassphraseVectorsAndTheirHexForm) {
  struct Case {
    std::string passphrase, ssid, psk;
  } const cases[] = {
      {"password", "IEEE", "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"},
      {"ThisIsAPassword", "ThisIsASSID", "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
      {std::string(32, 'a'), std::string(32, 'Z'), "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ssid);
    struct pvn_command command = manage_command(RSN, CCMP, c.ssid.c_str());
    struct dot11_hmac_mib hmac = hmac_of(kBssid);
    struct dot11_auth_config config;
    pvn_manage_config(&config, &command, &hmac);
    ASSERT_EQ(pvn_manage_psk(&config, c.passphrase.data(), c.passphrase.size()), 0);
    EXPECT_EQ(hex(config.dot11RSNAConfigPSKValue, 32), c.psk);

    struct dot11_auth_config raw;
    pvn_manage_config(&raw, &command, &hmac);
    ASSERT_EQ(pvn_manage_psk(&raw, c.psk.data(), c.psk.size()), 0);
    EXPECT_EQ(hex(raw.dot11RSNAConfigPSKValue, 32), c.psk);
    std::string upper = c.psk;
    for (char &ch : upper)
      ch = static_cast<char>(toupper(ch));
    ASSERT_EQ(pvn_manage_psk(&raw, upper.data(), upper.size()), 0);
    EXPECT_EQ(hex(raw.dot11RSNAConfigPSKValue, 32), c.psk);
  }
}

TEST(ManageKey, KeysOutsideTheRulesAreRefused) {
  struct Case {
    std::string key;
    int result;
    const char *what;
  } const cases[] = {
      {"1234567", -1, "seven characters"},
      {"12345678", 0, "eight characters"},
      {std::string(63, 'x'), 0, "63 characters"},
      // 64 characters that are not all hexadecimal are no passphrase either:
      // read as one, they were cut to a different key.
      {std::string(63, 'a') + "g", -1, "64 characters, one not hexadecimal"},
      {std::string(64, 'x'), -1, "64 letters"},
      {std::string(65, 'a'), -1, "65 hexadecimal digits"},
      {"", -1, "empty"},
      {"pass\x01word", -1, "a control character"},
      {"pass\xc3\xa9word", -1, "a byte above ASCII"},
      {"with spaces ~ok", 0, "blanks and tilde are printable"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    struct pvn_command command = manage_command(RSN, CCMP);
    struct dot11_hmac_mib hmac = hmac_of(kBssid);
    struct dot11_auth_config config;
    pvn_manage_config(&config, &command, &hmac);
    errno = 0;
    EXPECT_EQ(pvn_manage_psk(&config, c.key.data(), c.key.size()), c.result);
    const u8 zero[32] = {};
    if (c.result < 0) {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(memcmp(config.dot11RSNAConfigPSKValue, zero, 32), 0);
    } else {
      EXPECT_NE(memcmp(config.dot11RSNAConfigPSKValue, zero, 32), 0);
    }
  }
  // A passphrase needs the SSID it is salted with.
  struct pvn_command command = manage_command(RSN, CCMP, "");
  struct dot11_hmac_mib hmac = hmac_of(kBssid);
  struct dot11_auth_config config;
  pvn_manage_config(&config, &command, &hmac);
  EXPECT_EQ(pvn_manage_psk(&config, "password", 8), -1);
  const std::string hex64(64, '7');
  EXPECT_EQ(pvn_manage_psk(&config, hex64.data(), 64), 0);
}

// The grammar keeps a 64-character key whole, without a NUL; the key text
// of that record is the 64 characters and nothing after them.
TEST(ManageKey, SixtyFourCharacterKeyFromTheGrammar) {
  const std::string psk = "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e";
  std::vector<std::string> words = {"", "manage", "node2", "ssid", "IEEE", "key", psk, "proto", "rsn"};
  std::vector<char *> argv;
  for (auto &w : words)
    argv.push_back(w.data());
  struct pvn_command command;
  memset(&command, 0, sizeof command);
  ASSERT_EQ(pvn_parse_command(static_cast<int>(argv.size()), argv.data(), &command), 0);
  ASSERT_EQ(command.type, PVN_CMD_MANAGE);
  char text[PVN_MANAGE_KEY_TEXT];
  ssize_t n = pvn_manage_key_text(command.u.manage.key, sizeof command.u.manage.key, text, sizeof text);
  ASSERT_EQ(n, 64);
  EXPECT_EQ(std::string(text), psk);
}

// A temporary file with the given content, removed at the end.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string &content, mode_t mode = 0600) {
    char tmpl[] = "/tmp/pvn-manage-key.XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      fchmod(fd, mode);
      close(fd);
    }
  }
  ~TempFile() { unlink(path.c_str()); }
};

// The setting as the record holds it: at most 64 bytes.
std::string key_text(const std::string &setting, ssize_t *n) {
  char field[PVN_KEY_MAX] = {};
  memcpy(field, setting.data(), std::min(setting.size(), sizeof field));
  char text[PVN_MANAGE_KEY_TEXT];
  *n = pvn_manage_key_text(field, sizeof field, text, sizeof text);
  return *n >= 0 ? std::string(text, static_cast<size_t>(*n)) : std::string();
}

// A key file is read only when no other user can write it, and not through
// a symbolic link; one that others can read is read with a warning on
// standard error.
TEST(ManageKey, KeyFileThatOthersCanWriteIsRefused) {
  const struct {
    const char *what;
    mode_t mode;
    bool link;      // the setting names a symbolic link to the file
    bool read;      // the key is taken
    bool warning;   // "other users can read" is written
  } cases[] = {
      {"owner only", 0600, false, true, false},
      {"others can read", 0644, false, true, true},
      {"group can read", 0640, false, true, true},
      {"others can write", 0602, false, false, false},
      {"group can write", 0620, false, false, false},
      {"through a symbolic link", 0600, true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file("key file passphrase\n", c.mode);
    std::string setting = "file:" + file.path;
    const std::string link = file.path + ".link";
    if (c.link) {
      ASSERT_EQ(symlink(file.path.c_str(), link.c_str()), 0);
      setting = "file:" + link;
    }
    testing::internal::CaptureStderr();
    ssize_t n;
    const std::string got = key_text(setting, &n);
    const int error = errno;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.read) {
      EXPECT_EQ(got, "key file passphrase");
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_NE(error, 0);
    }
    EXPECT_EQ(err.find("other users can read") != std::string::npos, c.warning) << err;
    unlink(link.c_str());
  }
}

// True while the process is inside the system call of the number.
bool in_syscall(pid_t pid, long number) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  in >> first;
  return first == std::to_string(number);
}

// The key file's path is resolved without following a symbolic link in any
// part of it, and what it names is checked before anything opens it for
// reading: a pipe's writer waiting for a reader is not let in.
TEST(ManageKey, KeyPathThroughLinksAndWhatItNames) {
  char base[] = "/tmp/pvn-manage-path.XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string dir = base;
  const std::string real = dir + "/real", key = real + "/key", fifo = dir + "/fifo";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  {
    int fd = open(key.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "linked passphrase\n", 18), 18);
    close(fd);
  }
  ASSERT_EQ(symlink(real.c_str(), (dir + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("real", (dir + "/relative").c_str()), 0);
  ASSERT_EQ(symlink(key.c_str(), (dir + "/linkfile").c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char *what;
    std::string path;
    std::string message;  // on standard error
    int error;
  } cases[] = {
      {"the file through its real directory", key, "", 0},
      {"a directory that is a link", dir + "/linkdir/key", "Refusing key file " + dir + "/linkdir/key: " + dir +
                                                               "/linkdir is a symbolic link",
       EPERM},
      {"a relative link to the directory", dir + "/relative/key",
       "Refusing key file " + dir + "/relative/key: " + dir + "/relative is a symbolic link", EPERM},
      {"the file itself a link", dir + "/linkfile",
       "Could not open " + dir + "/linkfile: " + strerror(ELOOP), ELOOP},
      {"a pipe", fifo, "Refusing key file " + fifo + ": not a regular file", EPERM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A writer that waits for the pipe's first reader.
    fflush(nullptr);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      alarm(10);
      int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      _exit(fd >= 0 ? 0 : 1);
    }
    EXPECT_TRUE(wait_until([&] { return in_syscall(writer, SYS_openat); }, 5000)) << "the writer does not wait";
    testing::internal::CaptureStderr();
    ssize_t n;
    errno = 0;
    const std::string got = key_text("file:" + c.path, &n);
    const int error = errno;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.error == 0) {
      EXPECT_EQ(got, "linked passphrase") << err;
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(error, c.error) << strerror(error);
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The writer is still waiting: nothing opened the pipe for reading.
    int st = 0;
    EXPECT_FALSE(wait_until([&] { return waitpid(writer, &st, WNOHANG) == writer; }, 300))
        << "the pipe was opened for reading";
    kill(writer, SIGKILL);
    waitpid(writer, &st, 0);
  }
  for (const char *name : {"/linkdir", "/relative", "/linkfile", "/fifo", "/real/key", "/real"})
    remove((dir + name).c_str());
  rmdir(base);
}

// Where the kernel cannot resolve a path without following links (a
// seccomp filter answers the call with ENOSYS here), the key file is
// refused with a message saying why.
TEST(ManageKey, KernelWithoutLinkFreeResolution) {
  TempFile file("no way to read me\n");
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) < 0)
      _exit(2);
    ssize_t n;
    key_text("file:" + file.path, &n);
    _exit(n == -1 && errno == EPERM ? 0 : 1);
  }
  close(out[1]);
  close(err[1]);
  const Outcome o = collect(child, out[0], err[0]);
  ASSERT_NE(o.status, 2) << "no seccomp filter";
  EXPECT_EQ(o.status, 0) << o;
  EXPECT_NE(
      o.err.find("Refusing key file " + file.path + ": this kernel cannot open a path without following symbolic links"),
      std::string::npos)
      << o;
}

// pvn manage at its "key -" prompt on a pseudo-terminal: echo is off while
// the key is typed, and on again however the prompt ends, by a signal
// that ends the program too.
TEST(ManagePrompt, TerminalKeepsEchoWhenASignalEndsThePrompt) {
  const std::string pvn = PV_BINARY_DIR "/utility/pvn";
  const struct {
    const char *what;
    int signo;
    bool typed;  // the terminal's interrupt character, else a signal sent to the process
  } cases[] = {
      {"Ctrl-C typed", SIGINT, true},
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
  };
  TempDir rundir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    // No daemon is needed: the key is read before anything connects.
    const pid_t child = spawn_with(pvn, {"-p", std::to_string(getpid()), "manage", "node1", "ssid", "net", "key", "-",
                                         "proto", "rsn"},
                                   environment(rundir.path), slave, slave, slave, [] {
                                     setsid();
                                     ioctl(0, TIOCSCTTY, 0);
                                   });
    ASSERT_GT(child, 0);
    auto echo_off = [&] {
      struct termios now;
      return tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO);
    };
    const bool prompting = wait_until(echo_off, 5000);
    EXPECT_TRUE(prompting) << "echo never went off";
    if (c.typed) {
      const char interrupt = static_cast<char>(before.c_cc[VINTR]);
      EXPECT_EQ(write(master, &interrupt, 1), 1);
    } else {
      kill(child, c.signo);
    }
    const int st = reap(child, 5000);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.signo) << "wait status " << st;
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << "the terminal was left without echo";
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(slave);
    close(master);
  }
}

TEST(ManageKey, KeyFromFileEnvironmentAndStandardInput) {
  ssize_t n;
  {
    TempFile file("a passphrase from a file\nsecond line\n");
    EXPECT_EQ(key_text("file:" + file.path, &n), "a passphrase from a file");
    TempFile crlf("windows line\r\n");
    EXPECT_EQ(key_text("file:" + crlf.path, &n), "windows line");
    TempFile unterminated("no newline at the end");
    EXPECT_EQ(key_text("file:" + unterminated.path, &n), "no newline at the end");
    TempFile huge(std::string(PVN_MANAGE_KEY_TEXT + 10, 'k'));
    key_text("file:" + huge.path, &n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EINVAL);
  }
  key_text("file:/nonexistent/pvn-key", &n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ENOENT);

  // The variable is read once and gone afterwards, its bytes wiped.
  setenv("PVN_TEST_KEY", "environment passphrase", 1);
  const char *value = getenv("PVN_TEST_KEY");
  EXPECT_EQ(key_text("env:PVN_TEST_KEY", &n), "environment passphrase");
  EXPECT_EQ(getenv("PVN_TEST_KEY"), nullptr);
  EXPECT_EQ(value[0], '\0');
  key_text("env:PVN_TEST_KEY", &n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EINVAL);

  // Standard input: one line, nothing after it taken.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const std::string input = "stdin passphrase\nrest of input\n";
  ASSERT_EQ(write(pipefd[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(pipefd[1]);
  int saved = dup(STDIN_FILENO);
  dup2(pipefd[0], STDIN_FILENO);
  close(pipefd[0]);
  EXPECT_EQ(key_text("-", &n), "stdin passphrase");
  char rest[32] = {};
  EXPECT_EQ(read(STDIN_FILENO, rest, sizeof rest - 1), 14);
  EXPECT_STREQ(rest, "rest of input\n");
  dup2(saved, STDIN_FILENO);
  close(saved);

  // Anything else is the key itself.
  EXPECT_EQ(key_text("plain words", &n), "plain words");
}

TEST(ManageKey, KeyLeavesArgvAtOnce) {
  std::string program = "pvn", d = "-d", manage = "manage", node = "service1", ssid = "ssid", name = "net",
              key = "key", secret = "hunter2hunter2", proto = "proto", rsn = "rsn";
  char *const original = secret.data();
  std::vector<char *> argv = {program.data(), d.data(),      manage.data(), node.data(),  ssid.data(),
                              name.data(),    key.data(),    secret.data(), proto.data(), rsn.data()};
  pvn_manage_hide_key(static_cast<int>(argv.size()), argv.data());
  EXPECT_NE(argv[7], original);
  EXPECT_STREQ(argv[7], "hunter2hunter2");
  EXPECT_EQ(std::string(original, 14), std::string(14, '\0'));
  // The other words stay.
  EXPECT_STREQ(argv[5], "net");
  EXPECT_STREQ(argv[9], "rsn");

  // Only a manage command's key: "key" in another command is left alone.
  std::string listen = "listen", other = "key", word = "word";
  std::vector<char *> other_argv = {program.data(), listen.data(), other.data(), word.data()};
  pvn_manage_hide_key(static_cast<int>(other_argv.size()), other_argv.data());
  EXPECT_EQ(other_argv[3], word.data());
  EXPECT_EQ(word, "word");
}

// Every word the grammar can take as the key leaves argv, also where a
// word "key" is a value: the command still parses to the same settings.
TEST(ManageKey, EveryKeyWordLeavesArgv) {
  const struct {
    const char *what;
    std::vector<std::string> words;  // after "pvn manage node2"
    std::vector<size_t> keys;        // the key words among them
  } cases[] = {
      {"two keys", {"ssid", "net", "key", "FIRSTpass1", "key", "SECONDpass2", "proto", "rsn"}, {3, 5}},
      {"an SSID named key", {"ssid", "key", "key", "SECRETpass3", "proto", "rsn"}, {3}},
      {"a key named ssid, then a key", {"key", "ssid", "key", "OTHERpass4", "proto", "rsn"}, {1, 3}},
      {"a key named key", {"key", "key", "ssid", "net", "proto", "rsn"}, {1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> all = {"pvn", "manage", "node2"};
    all.insert(all.end(), c.words.begin(), c.words.end());
    std::vector<std::string> copy = all;
    std::vector<char *> before, argv;
    for (auto &w : copy)
      before.push_back(w.data());
    for (auto &w : all)
      argv.push_back(w.data());
    struct pvn_command want = {}, got = {};
    ASSERT_EQ(pvn_parse_command(static_cast<int>(before.size()), before.data(), &want), 0);
    std::vector<char *> originals = argv;
    pvn_manage_hide_key(static_cast<int>(argv.size()), argv.data());
    for (size_t k : c.keys) {
      const size_t at = k + 3;
      EXPECT_NE(argv[at], originals[at]) << at;
      EXPECT_EQ(std::string(originals[at], copy[at].size()), std::string(copy[at].size(), '\0')) << at;
    }
    for (size_t i = 0; i < argv.size(); i++)
      if (std::find(c.keys.begin(), c.keys.end(), i - 3) == c.keys.end() || i < 3) {
        EXPECT_EQ(argv[i], originals[i]) << i;
        EXPECT_EQ(std::string(argv[i]), copy[i]) << i;
      }
    ASSERT_EQ(pvn_parse_command(static_cast<int>(argv.size()), argv.data(), &got), 0);
    EXPECT_STREQ(got.u.manage.key, want.u.manage.key);
    EXPECT_STREQ(got.u.manage.ssid, want.u.manage.ssid);
  }
}

// The owner checked is the one of the socket connected to, whatever the
// path says: a socket of another user is refused even with the path's file
// handed to root, one of root is taken even with the file handed to another
// user.
TEST(ManageSocket, KeysGoOnlyToSocketsOfRootOrTheUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to make a socket of another user";
  char dir[] = "/tmp/pvn-manage-sock.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const struct {
    const char *what;
    uid_t creator, file_owner;
    int result;
  } cases[] = {
      {"root's socket", 0, 0, 0},
      {"root's socket, the file given to another user", 0, 65534, 0},
      {"another user's socket, the file given to root", 65534, 0, -1},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string(dir) + "/portvanesock." + std::to_string(n++);
    setfsuid(c.creator);
    int server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setfsuid(0);
    ASSERT_GE(server, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    ASSERT_EQ(bind(server, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun), 0);
    ASSERT_EQ(chown(path.c_str(), c.file_owner, c.file_owner), 0);
    int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun), 0);
    uid_t owner = 12345;
    ASSERT_EQ(pvn_manage_peer_uid(client, &owner), 0) << strerror(errno);
    EXPECT_EQ(owner, c.creator);
    errno = 0;
    EXPECT_EQ(pvn_manage_check_socket(client, path.c_str()), c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, EPERM);
    }
    close(client);
    close(server);
    unlink(path.c_str());
  }
  // An unconnected socket and a plain file have no owner to tell.
  int lone = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(pvn_manage_check_socket(lone, "lone"), -1);
  EXPECT_EQ(errno, EPERM);
  close(lone);
  const std::string file = std::string(dir) + "/file";
  int f = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_EQ(pvn_manage_check_socket(f, file.c_str()), -1);
  close(f);
  unlink(file.c_str());
  rmdir(dir);
}

}  // namespace

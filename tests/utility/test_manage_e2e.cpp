// pvn manage against the real portvaned. Namespace A holds a Python station
// on the native 802.11/UDP tunnel, M the daemon with a Tunnel node and a
// Service node chained by a route, and the pvn manage process. The station
// probes, authenticates and associates through manage; where the
// authenticator runs its handshakes, the keys that the station derives are
// the ones the daemon uses: its CCMP frames are opened by the daemon, and
// the daemon's unicast and group frames by the station's keys.
//
// Besides: the key is neither in /proc/PID/cmdline nor in any log line at
// the highest level; a control socket of another user gets no key; SIGTERM
// and the node's deletion end manage with status 0, the daemon's exit with
// status 1. In-process, on the same daemon: the inactivity reading from the
// flow's receive counter, the Output notification of another node, the
// group flow of the node's own BSSID, the cap on station records and the
// release of stations that never authenticate.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "clock.h"
#include "tests/common/hex.h"
#include "tests/common/shell.h"
#include "tests/wlan/dissect.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/common/e2e.h"
#include "utility/manage.h"
#include "utility/portvanec.h"

using namespace ctltest;

namespace {

using bytes = std::vector<u8>;

const u8 kBssid[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const u8 kSta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const u8 kHost[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
const u8 kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// An unprotected data frame of the station to the host, LLC/SNAP of a local
// experimental type.
bytes data_frame(u16 seq, size_t length) {
  bytes f = {0x08, 0x01, 0, 0};
  f.insert(f.end(), kBssid, kBssid + 6);
  f.insert(f.end(), kSta, kSta + 6);
  f.insert(f.end(), kHost, kHost + 6);
  f.push_back(static_cast<u8>(seq));
  f.push_back(static_cast<u8>(seq >> 8));
  const u8 snap[8] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0xb5};
  f.insert(f.end(), snap, snap + 8);
  for (size_t i = 0; i < length; i++)
    f.push_back(static_cast<u8>(i));
  return f;
}

const std::string kPvn = PV_BINARY_DIR "/utility/pvn";
const std::string kStation = PV_SOURCE_DIR "/tests/utility/manage_station.py";
constexpr u16 STATION_PORT = 40133, TUNNEL_PORT = 5249;
const char *const A = "10.235.1.1", *const MA = "10.235.1.254";
const u8 BSSID2[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
const u8 STA2[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
const char kPassphrase[] = "correct horse battery";
const char kSsid[] = "pvn-e2e";

int run(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

union pvnd_sockaddr sockaddr_of(const char *address, u16 port) {
  union pvnd_sockaddr a = {};
  a.sin.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin.sin_addr);
  a.sin.sin_port = htons(port);
  return a;
}

using e2e::link;

std::string mac_hex(const u8 *m) { return hex(m, 6); }

std::string psk_hex(const std::string &passphrase, const std::string &ssid) {
  struct dot11_auth_config config = {};
  memcpy(config.dot11DesiredSSID, ssid.data(), ssid.size());
  config.ssid_length = static_cast<u8>(ssid.size());
  EXPECT_EQ(pvn_manage_psk(&config, passphrase.data(), passphrase.size()), 0);
  return hex(config.dot11RSNAConfigPSKValue, 32);
}

// One BSS of the daemon: a Tunnel node to the station, a Service node and
// the route that chains them, with the station's flow and a group flow.
// With on_route the route also carries the Service node's management and
// EAPOL ports as its own ports 2 and 3, and manage is given the route.
struct Bss {
  const u8 *bssid;
  const u8 *sta;
  u16 station_port, tunnel_port;
  u32 tunnel = 0, service = 0, route = 0;
  struct pvnd_fid fid = {}, group = {};
  bool on_route = false;
  u32 managed() const { return on_route ? route : service; }
};

int serial;

// A datagram socket of user nobody bound in the place of the daemon's
// socket, whose own file is moved aside and put back at the end. Made in
// the daemon's network namespace, where the socket of a path is looked up.
struct ImpostorSocket {
  std::string path, aside;
  int fd = -1;
  explicit ImpostorSocket(const std::string &p) : path(p), aside(p + ".aside") {
    if (rename(path.c_str(), aside.c_str()) != 0)
      return;
    setfsuid(kNobody);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    setfsuid(0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) != 0) {
      close(fd);
      fd = -1;
    }
  }
  // A datagram has come.
  bool heard() const {
    char b[64];
    return fd >= 0 && recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0;
  }
  ~ImpostorSocket() {
    if (fd >= 0)
      close(fd);
    unlink(path.c_str());
    rename(aside.c_str(), path.c_str());
  }
};

// The text is somewhere in the readable memory of the process.
bool in_memory(pid_t pid, const std::string &text) {
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0)
    return false;
  bool found = false;
  for (std::string line; !found && std::getline(maps, line);) {
    unsigned long long begin = 0, end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) != 3 || perms[0] != 'r' ||
        line.find("[vvar") != std::string::npos || end - begin > (1ull << 30))
      continue;
    std::string region(end - begin, '\0');
    const ssize_t n = pread(mem, region.data(), region.size(), static_cast<off_t>(begin));
    if (n > 0) {
      region.resize(static_cast<size_t>(n));
      found = region.find(text) != std::string::npos;
    }
  }
  close(mem);
  return found;
}

// The process is in a read(2) of its standard input.
bool reading_stdin(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  std::string fd;
  in >> number >> fd;
  return number == SYS_read && fd == "0x0";
}

class ManageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    std::string base = "pvmg" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ns_a = base + "a";
    ns_m = base + "m";
    for (const std::string &ns : {ns_a, ns_m}) {
      ASSERT_EQ(run("ip netns add " + ns), 0) << ns;
      made.push_back(ns);
      ASSERT_EQ(run(in(ns, "ip link set lo up")), 0);
    }
    ASSERT_EQ(run(in(ns_a, "ip link add va type veth peer name ma netns " + ns_m)), 0);
    ASSERT_EQ(run(in(ns_a, "ip addr add " + std::string(A) + "/24 dev va && ip link set dev va up")), 0);
    ASSERT_EQ(run(in(ns_m, "ip addr add " + std::string(MA) + "/24 dev ma && ip link set dev ma up")), 0);
    bool started = false;
    enter(ns_m, [&] {
      if_ma = if_nametoindex("ma");
      // The daemon logs at its highest level too: no key may show there.
      started = daemon.start(dir.path, daemon_options);
      if (started)
        client = pvnc_new(daemon.socket.c_str(), nullptr, nullptr, nullptr);
    });
    ASSERT_TRUE(started) << daemon.log_text();
    ASSERT_NE(client, nullptr);
    struct pvnd_dev_mib dev = {};
    dev.ifindex.set(if_ma);
    dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
  }

  void TearDown() override {
    stop_manage();
    pvnc_free(client);
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    for (const std::string &ns : made)
      run("ip netns del " + ns);
  }

  static std::string in(const std::string &ns, const std::string &cmd) {
    return "ip netns exec " + ns + " sh -c '" + cmd + "'";
  }

  // Run fn with this thread in the namespace.
  void enter(const std::string &ns, const std::function<void()> &fn) {
    e2e::in_namespace(ns, [&] {
      fn();
      return 0;
    });
  }

  void add_bss(Bss &b) {
    struct pvnd_sock_mib tsock = {};
    tsock.addr = sockaddr_of(MA, b.tunnel_port);
    tsock.proto = PVND_PROTO_DOT11_UDP;
    tsock.ifindex.set(if_ma);
    ASSERT_EQ(pvnc_add_socket(client, &tsock), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_node_mib t = {};
    t.type = PVND_NODE_TUNNEL;
    t.peer = sockaddr_of(A, b.station_port);
    t.ifindexes[0].set(if_ma);
    ASSERT_EQ(pvnc_add_node(client, &t, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    b.tunnel = t.index.get();
    struct pvnd_node_mib s = {};
    s.type = PVND_NODE_SERVICE;
    memcpy(s.bssid, b.bssid, 6);
    if (if_wire)
      s.ifindexes[1].set(if_wire);
    ASSERT_EQ(pvnc_add_node(client, &s, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    b.service = s.index.get();
    std::vector<struct pvnd_chain_link> links = {link(0, 0, b.tunnel, 0), link(b.tunnel, 1, b.service, 0),
                                                 link(b.service, 1, 0, 1)};
    if (b.on_route) {
      links.push_back(link(b.service, 2, 0, 2));
      links.push_back(link(b.service, 3, 0, 3));
    }
    struct pvnd_node_mib r = {};
    r.type = PVND_NODE_ROUTE;
    memcpy(r.bssid, b.bssid, 6);
    ASSERT_EQ(pvnc_add_node(client, &r, links.data(), static_cast<u32>(links.size())), 0)
        << strerror(errno) << daemon.log_text();
    b.route = r.index.get();
    struct pvnd_flow_mib f = {};
    f.node = r.index;
    memcpy(f.bssid, b.bssid, 6);
    memcpy(f.pvnClientMAC, b.sta, 6);
    ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
    b.fid = f.fid;
    struct pvnd_flow_mib g = {};
    g.node = r.index;
    memcpy(g.bssid, b.bssid, 6);
    memset(g.pvnClientMAC, 0xff, 6);
    ASSERT_EQ(pvnc_add_flow(client, &g), 0) << strerror(errno) << daemon.log_text();
    b.group = g.fid;
  }

  // Start pvn in M with the words given; its standard error and output go
  // to a log file. stdin_text, when given, is its standard input.
  // With stdin_fd given, that descriptor is its standard input instead.
  void start_manage(const std::vector<std::string> &words, const std::vector<std::string> &env = {},
                    const std::string &stdin_text = "", int stdin_fd = -1) {
    manage_log = dir.path + "/manage-" + std::to_string(serial++) + ".log";
    std::vector<std::string> all = {kPvn, "-p", std::to_string(daemon.pid)};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<std::string> envs;
    for (char **e = ::environ; *e; e++)
      if (strncmp(*e, "RUNDIR=", 7) != 0)
        envs.push_back(*e);
    envs.push_back("RUNDIR=" + dir.path);
    envs.push_back("ASAN_OPTIONS=detect_leaks=1");
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> argv, envp;
    for (auto &a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : envs)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int in_pipe[2];
    ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    enter(ns_m, [&] {
      fflush(nullptr);
      manage_pid = fork();
      if (manage_pid == 0) {
        int fd = open(manage_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (stdin_fd >= 0) {
          setsid();
          dup2(stdin_fd, 0);
        } else {
          dup2(in_pipe[0], 0);
        }
        execve(kPvn.c_str(), argv.data(), envp.data());
        _exit(127);
      }
    });
    close(in_pipe[0]);
    if (!stdin_text.empty()) {
      EXPECT_EQ(write(in_pipe[1], stdin_text.data(), stdin_text.size()), static_cast<ssize_t>(stdin_text.size()));
    }
    close(in_pipe[1]);
    ASSERT_GT(manage_pid, 0);
  }

  bool manage_running() { return wait_until([&] { return count_of(manage_text(), "Authenticator running") > 0; }, 10000); }

  std::string manage_text() const { return read_file(manage_log); }

  // The exit status of manage within the time; -1 when it had to be killed.
  int manage_exit(int timeout_ms = 10000) {
    if (manage_pid <= 0)
      return manage_status;
    int st = 0;
    bool done = wait_until([&] { return waitpid(manage_pid, &st, WNOHANG) == manage_pid; }, timeout_ms);
    if (!done) {
      kill(manage_pid, SIGKILL);
      waitpid(manage_pid, &st, 0);
    }
    manage_pid = -1;
    manage_status = done ? exit_code(st) : -1;
    return manage_status;
  }

  void stop_manage() {
    if (manage_pid > 0) {
      kill(manage_pid, SIGTERM);
      manage_exit();
    }
  }

  std::string station_command(const Bss &b, const std::string &mode, const std::string &psk = "") {
    return "ip netns exec " + ns_a + " /usr/bin/python3 " + kStation + " " + A + " " +
                      std::to_string(b.station_port) + " " + MA + " " + std::to_string(b.tunnel_port) + " " +
                      mac_hex(b.bssid) + " " + mac_hex(b.sta) + " " + hex(b.fid.bytes + 6, 6) + " " +
                      hex(reinterpret_cast<const u8 *>(kSsid), strlen(kSsid)) + " " +
                      hex(reinterpret_cast<const u8 *>(kPassphrase), strlen(kPassphrase)) + " " + mode +
                      (psk.empty() ? "" : " " + psk) + " 2>&1";
  }

  // Run the Python station in A for the BSS: its output lines.
  std::vector<std::string> station(const Bss &b, const std::string &mode, const std::string &psk = "") {
    return station_lines(station_command(b, mode, psk));
  }
  static std::vector<std::string> station_lines(const std::string &command) {
    std::vector<std::string> lines;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
      return lines;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
      std::string s = line;
      if (!s.empty() && s.back() == '\n')
        s.pop_back();
      lines.push_back(s);
    }
    pclose(p);
    return lines;
  }

  static std::vector<std::string> words_of(const std::vector<std::string> &lines, const std::string &first) {
    for (const auto &l : lines) {
      std::istringstream in(l);
      std::vector<std::string> w;
      for (std::string x; in >> x;)
        w.push_back(x);
      if (!w.empty() && w[0] == first)
        return w;
    }
    return {};
  }

  static std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines)
      s += l + "\n";
    return s;
  }

  std::vector<std::string> manage_words(const Bss &b, const std::string &key_setting,
                                        const std::string &protos = "rsn") {
    return {"-ddddd", "manage", "node" + std::to_string(b.managed()), "ssid", kSsid, "proto", protos, "cipher",
            "ccmp", "key", key_setting};
  }

  // None of the secrets in manage's log or the daemon's, both written at
  // the highest level.
  void expect_no_secrets(const std::vector<std::string> &secrets) {
    const std::string log = manage_text(), daemon_log = daemon.log_text();
    for (const std::string &secret : secrets) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(log.find(secret), std::string::npos) << "a key in manage's log at the highest level: " << secret;
      EXPECT_EQ(daemon_log.find(secret), std::string::npos) << "a key in the daemon's log: " << secret;
    }
  }

  RunDir dir;
  Daemon daemon;
  std::vector<std::string> made;
  std::string ns_a, ns_m;
  u32 if_ma = 0;
  // The Ethernet device behind the Service nodes (port 1), when there is one.
  u32 if_wire = 0;
  std::vector<std::string> daemon_options = {"-ddddd"};
  struct pvnc_client *client = nullptr;
  std::string manage_log;
  pid_t manage_pid = -1;
  int manage_status = -1;
};

// Authentication and association through manage, with the key on the
// command line: argv no longer shows it. The station then runs the 4-way
// handshake too, and no log line of manage or of the daemon at the highest
// level holds the passphrase, the PSK, the TK or the GTK.
TEST_F(ManageE2E, StationAssociatesAndTheKeyStaysHidden) {
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, kPassphrase)));
  ASSERT_TRUE(manage_running()) << manage_text() << daemon.log_text();

  const std::string cmdline = read_file("/proc/" + std::to_string(manage_pid) + "/cmdline");
  EXPECT_NE(cmdline.find("manage"), std::string::npos);
  EXPECT_EQ(cmdline.find(kPassphrase), std::string::npos);
  EXPECT_EQ(cmdline.find("horse"), std::string::npos);
  // Nor is the passphrase anywhere in its memory once the PSK is made.
  EXPECT_FALSE(in_memory(manage_pid, kPassphrase)) << "the passphrase is kept for the run";

  auto lines = station(b, "assoc");
  auto auth = words_of(lines, "auth");
  ASSERT_EQ(auth.size(), 2u) << joined(lines) << manage_text();
  EXPECT_EQ(auth[1], "0");
  auto assoc = words_of(lines, "assoc");
  ASSERT_EQ(assoc.size(), 3u) << joined(lines) << manage_text();
  EXPECT_EQ(assoc[1], "0");
  auto probe = words_of(lines, "probe");
  ASSERT_EQ(probe.size(), 3u) << joined(lines);
  EXPECT_EQ(probe[2].substr(0, 4), "3014") << "the RSN element of the BSS";

  // The daemon has the station as associated, on a BSS with RSN.
  struct dot11_hsta_mib hsta;
  ASSERT_EQ(pvnc_get_hsta(client, b.service, &b.fid, &hsta), 0) << strerror(errno);
  EXPECT_EQ(memcmp(hsta.sta, kSta, 6), 0);
  struct dot11_hmac_mib hmac;
  ASSERT_EQ(pvnc_get_hmac(client, b.service, &hmac), 0) << strerror(errno);
  EXPECT_EQ(hmac.associated.get(), 1u);
  EXPECT_TRUE(hmac.flags & DOT11_HMAC_RSN);

  lines = station(b, "keys");
  const auto keys = words_of(lines, "keys");
  ASSERT_EQ(keys.size(), 4u) << joined(lines) << manage_text();

  stop_manage();
  EXPECT_EQ(manage_status, 0) << manage_text();
  const std::string psk = psk_hex(kPassphrase, kSsid);
  expect_no_secrets({kPassphrase, "horse", psk, psk.substr(0, 16), psk.substr(48), keys[1], keys[2]});
  EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();
}

// How manage ends: SIGTERM and the node's deletion with status 0, the
// daemon's exit with status 1; a key source that fails, a socket of
// another user and a node that is no service node end the set-up.
TEST_F(ManageE2E, EndsCleanly) {
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));

  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, "-"), {}, std::string(kPassphrase) + "\n"));
  ASSERT_TRUE(manage_running()) << manage_text();
  kill(manage_pid, SIGTERM);
  EXPECT_EQ(manage_exit(), 0) << manage_text();
  EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();

  // The node's deletion; the key from the environment.
  struct pvnd_node_mib plain = {};
  plain.type = PVND_NODE_SERVICE;
  const u8 plain_bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
  memcpy(plain.bssid, plain_bssid, 6);
  ASSERT_EQ(pvnc_add_node(client, &plain, nullptr, 0), 0) << strerror(errno);
  Bss p = {plain_bssid, kSta, 0, 0};
  p.service = plain.index.get();
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(p, "env:PVN_E2E_KEY"), {"PVN_E2E_KEY=" + std::string(kPassphrase)}));
  ASSERT_TRUE(manage_running()) << manage_text();
  const std::string environ_text = read_file("/proc/" + std::to_string(manage_pid) + "/environ");
  EXPECT_EQ(environ_text.find(kPassphrase), std::string::npos);
  struct pvnd_node_mib gone;
  ASSERT_EQ(pvnc_remove_node(client, p.service, &gone), 0) << strerror(errno);
  EXPECT_EQ(manage_exit(), 0) << manage_text();
  EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();

  // Key sources and keys that do not do.
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, "env:PVN_E2E_NONE")));
  EXPECT_EQ(manage_exit(), 1);
  EXPECT_NE(manage_text().find("Failed to manage service"), std::string::npos) << manage_text();
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, "short")));
  EXPECT_EQ(manage_exit(), 1);
  EXPECT_NE(manage_text().find("Failed to manage service: Invalid argument"), std::string::npos) << manage_text();
  // A node that is no service node.
  ASSERT_NO_FATAL_FAILURE(start_manage({"manage", "node" + std::to_string(b.tunnel), "ssid", kSsid, "proto", "rsn",
                                        "cipher", "ccmp", "key", kPassphrase}));
  EXPECT_EQ(manage_exit(), 1);
  EXPECT_NE(manage_text().find("Failed to manage service"), std::string::npos) << manage_text();

  // The daemon's exit.
  Bss c = {BSSID2, STA2, STATION_PORT + 1, TUNNEL_PORT + 1};
  ASSERT_NO_FATAL_FAILURE(add_bss(c));
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(c, kPassphrase)));
  ASSERT_TRUE(manage_running()) << manage_text();
  // A socket of another user in the daemon's place: no key goes there.
  {
    std::string first = manage_log;
    pid_t running = manage_pid;
    manage_pid = -1;
    std::unique_ptr<ImpostorSocket> impostor;
    enter(ns_m, [&] { impostor = std::make_unique<ImpostorSocket>(daemon.socket); });
    ASSERT_GE(impostor->fd, 0);
    ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, kPassphrase)));
    EXPECT_EQ(manage_exit(), 1);
    EXPECT_NE(manage_text().find("belongs to user 65534"), std::string::npos) << manage_text();
    EXPECT_NE(manage_text().find("Failed to manage service: Operation not permitted"), std::string::npos);
    EXPECT_FALSE(impostor->heard()) << "a request went to the other user's socket";
    manage_pid = running;
    manage_log = first;
  }
  EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  EXPECT_EQ(manage_exit(), 1) << manage_text();
  EXPECT_NE(manage_text().find("No such process"), std::string::npos) << manage_text();
  EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();
}

// What the command line shows of a running manage: no word the grammar
// takes as the key, whether two keys are given or the SSID is the word
// "key".
TEST_F(ManageE2E, NoKeyWordStaysInTheCommandLine) {
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  const struct {
    std::vector<std::string> settings;
    std::vector<std::string> secrets;
  } cases[] = {
      {{"ssid", kSsid, "key", "FIRSTpass1", "key", "SECONDpass2"}, {"FIRSTpass1", "SECONDpass2"}},
      {{"ssid", "key", "key", "SECRETpass3"}, {"SECRETpass3"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.secrets.back());
    std::vector<std::string> words = {"-ddddd", "manage", "node" + std::to_string(b.managed())};
    words.insert(words.end(), c.settings.begin(), c.settings.end());
    words.insert(words.end(), {"proto", "rsn", "cipher", "ccmp"});
    ASSERT_NO_FATAL_FAILURE(start_manage(words));
    ASSERT_TRUE(manage_running()) << manage_text();
    const std::string cmdline = read_file("/proc/" + std::to_string(manage_pid) + "/cmdline");
    EXPECT_NE(cmdline.find("manage"), std::string::npos);
    for (const std::string &secret : c.secrets)
      EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
    stop_manage();
    EXPECT_EQ(manage_status, 0) << manage_text();
  }
}

// "key -" on a terminal: echo is off while manage waits for the key and on
// again once it has it. The key comes first, the connection afterwards: a
// socket of another user put in the daemon's place while manage waits is
// the one connected to, and it is refused and hears nothing.
TEST_F(ManageE2E, KeyFromTheTerminalThenTheSocketConnectedTo) {
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, "-"), {}, "", slave));
  ASSERT_TRUE(wait_until([&] { return reading_stdin(manage_pid); }, 10000)) << manage_text();
  struct termios t;
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_FALSE(t.c_lflag & ECHO) << "echo while the key is typed";
  const std::string line = std::string(kPassphrase) + "\n";
  ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(manage_running()) << manage_text();
  ASSERT_EQ(tcgetattr(master, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO) << "echo is back";
  stop_manage();
  EXPECT_EQ(manage_status, 0) << manage_text();

  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, "-"), {}, "", slave));
  ASSERT_TRUE(wait_until([&] { return reading_stdin(manage_pid); }, 10000)) << manage_text();
  {
    std::unique_ptr<ImpostorSocket> impostor;
    enter(ns_m, [&] { impostor = std::make_unique<ImpostorSocket>(daemon.socket); });
    ASSERT_GE(impostor->fd, 0);
    ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(manage_exit(), 1) << manage_text();
    EXPECT_NE(manage_text().find("belongs to user 65534"), std::string::npos) << manage_text();
    EXPECT_FALSE(impostor->heard()) << "a request went to the other user's socket";
  }
  close(slave);
  close(master);
}

// What a client of the daemon hears on a subscription.
struct Heard {
  std::vector<bytes> frames;
};

const struct pvnc_callbacks heard_callbacks = [] {
  struct pvnc_callbacks cb = {};
  cb.output = [](void *u, u32, const struct pvnd_fid *, u8, u8, struct packet *p) {
    bytes b(p->length);
    packet_read(p, 0, p->length, b.data());
    static_cast<Heard *>(u)->frames.push_back(std::move(b));
  };
  return cb;
}();

bytes ether_frame(const u8 *da, const u8 *sa, const std::string &text) {
  bytes f(da, da + 6);
  f.insert(f.end(), sa, sa + 6);
  f.push_back(0x88);
  f.push_back(0xb5);
  f.insert(f.end(), text.begin(), text.end());
  return f;
}

// Hand an Ethernet frame to the daemon as input of service for fid.
void inject_ethernet(struct pvnc_client *tap, struct mempool *pool, u32 service, const struct pvnd_fid &fid,
                     const bytes &frame) {
  struct packet *pk = packet_alloc(pool, static_cast<u32>(frame.size()));
  ASSERT_NE(pk, nullptr);
  memcpy(pk->data, frame.data(), frame.size());
  EXPECT_GE(pvnc_inject_input(tap, service, &fid, 1, PVND_ENCAP_ETHERNET, pk), 0) << strerror(errno);
  packet_free(pk);
}

// The 4-way handshake through manage and the daemon: the station's keys
// open and seal what the daemon seals and opens, so the TK and GTK that
// manage installed are the station's. RSN with the passphrase from a key
// file; RSN with a PSK of 64 hexadecimal digits on the command line that no
// passphrase gives, the station holding the same PSK; WPA, whose GTK comes
// in a group key handshake under the new TK; and RSN with manage given the
// route node, whose ports 2 and 3 are the Service node's.
enum HandshakeCase { RSN_PASSPHRASE_FILE, RSN_HEX_PSK, WPA_GROUP_HANDSHAKE, RSN_ROUTE_NODE };
class ManageHandshake : public ManageE2E, public ::testing::WithParamInterface<HandshakeCase> {};

// A PSK of the station's own, not derived from kPassphrase.
const char kHexPsk[] = "8c1f0e7d52a3b4c6d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6";

TEST_P(ManageHandshake, InstalledKeysAreTheStations) {
  const bool hex_psk = GetParam() == RSN_HEX_PSK;
  const bool wpa = GetParam() == WPA_GROUP_HANDSHAKE;
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  b.on_route = GetParam() == RSN_ROUTE_NODE;
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  struct mempool *pool = packet_pool_new(nullptr);
  Heard heard;
  struct pvnc_client *tap = nullptr;
  enter(ns_m, [&] { tap = pvnc_new(daemon.socket.c_str(), &heard_callbacks, pool, &heard); });
  ASSERT_NE(tap, nullptr);
  ASSERT_EQ(pvnc_join_output(tap, b.service, 1), 0) << strerror(errno);

  std::string setting;
  if (hex_psk) {
    ASSERT_NE(psk_hex(kPassphrase, kSsid), kHexPsk);
    setting = kHexPsk;
  } else {
    const std::string key_file = dir.path + "/key";
    FILE *k = fopen(key_file.c_str(), "w");
    ASSERT_NE(k, nullptr);
    fprintf(k, "%s\n", kPassphrase);
    fclose(k);
    setting = "file:" + key_file;
  }
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, setting, wpa ? "wpa" : "rsn")));
  ASSERT_TRUE(manage_running()) << manage_text();

  const std::string pcap = dir.path + "/station.pcap";
  FILE *p = popen(
      ("MANAGE_STATION_PCAP=" + pcap + " " + station_command(b, wpa ? "wpa" : "handshake", hex_psk ? kHexPsk : ""))
          .c_str(),
      "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> lines;
  auto next = [&]() -> std::string {
    char line[4096];
    if (!fgets(line, sizeof line, p))
      return "";
    std::string l = line;
    if (!l.empty() && l.back() == '\n')
      l.pop_back();
    lines.push_back(l);
    return l;
  };
  std::string l;
  while (!(l = next()).empty() && l != "sent" && l.rfind("fail", 0) != 0) {
  }
  if (l != "sent") {
    pclose(p);
    pvnc_free(tap);
    mempool_delete(pool);
    FAIL() << joined(lines) << manage_text() << daemon.log_text();
  }
  auto keys = words_of(lines, "keys");
  ASSERT_EQ(keys.size(), 4u) << joined(lines);
  EXPECT_EQ(keys[1].size(), 32u) << "a CCMP temporal key";
  EXPECT_EQ(keys[2].size(), 32u) << "a CCMP group key";
  if (wpa) {
    EXPECT_EQ(words_of(lines, "group"), (std::vector<std::string>{"group", "1"})) << joined(lines);
  }

  // The station's frame, sealed with its TK, leaves the Service node opened.
  const bytes from_station = ether_frame(kHost, kSta, "station under its TK");
  EXPECT_TRUE(wait_until(
      [&] {
        struct pollfd pfd = {pvnc_fd(tap), POLLIN, 0};
        for (int i = 0; i < 100 && poll(&pfd, 1, 0) > 0; i++)
          if (pvnc_process(tap) < 0)
            break;
        for (const auto &f : heard.frames)
          if (f == from_station)
            return true;
        return false;
      },
      3000))
      << heard.frames.size() << " frames" << manage_text();

  // The receive counter that manage's inactivity reading follows moves
  // with the station's frames on this route too.
  struct pvnd_flow_mib flow;
  ASSERT_EQ(pvnc_get_flow(client, &b.fid, &flow), 0) << strerror(errno);
  EXPECT_GE(flow.ports[0].packets_in.get(), 6u) << "probe, authentication, association, 2/4, 4/4, data";

  // The daemon seals a unicast frame with the TK and a group frame with
  // the GTK; the station opens both.
  auto inject = [&](const struct pvnd_fid &fid, const bytes &frame) { inject_ethernet(tap, pool, b.service, fid, frame); };
  const std::string unicast = "host to station under the TK", group = "host to all under the GTK";
  inject(b.fid, ether_frame(kSta, kHost, unicast));
  inject(b.group, ether_frame(kBroadcast, kHost, group));
  while (!(l = next()).empty() && l != "done") {
  }
  pclose(p);
  pvnc_free(tap);
  mempool_delete(pool);
  std::string unicast_hex, group_hex;
  for (const auto &line : lines) {
    if (line.rfind("data unicast ", 0) == 0)
      unicast_hex = line.substr(13);
    if (line.rfind("data group ", 0) == 0)
      group_hex = line.substr(11);
  }
  EXPECT_EQ(unicast_hex, hex(reinterpret_cast<const u8 *>(unicast.data()), unicast.size())) << joined(lines);
  EXPECT_EQ(group_hex, hex(reinterpret_cast<const u8 *>(group.data()), group.size())) << joined(lines);

  // tshark, given only the passphrase and the SSID (or the PSK), follows the
  // captured handshake and opens the data frames of both directions. (It
  // does not take a WPA GTK out of a group key handshake that is itself
  // sealed, so there the group frame is left to the station's check above.)
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  {
    const std::string key = hex_psk ? std::string("\"wpa-psk\",\"") + kHexPsk + "\""
                                    : std::string("\"wpa-pwd\",\"") + kPassphrase + ":" + kSsid + "\"";
    const std::string fields = capture("tshark -n -r '" + pcap + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:" +
                                       key + "' -Y 'data' -T fields -e data.data 2>/dev/null");
    std::vector<std::string> texts = {"station under its TK", unicast};
    if (!wpa)
      texts.push_back(group);
    for (const std::string &text : texts)
      EXPECT_NE(fields.find(hex(reinterpret_cast<const u8 *>(text.data()), text.size())), std::string::npos)
          << text << "\n" << fields;
  }

  stop_manage();
  EXPECT_EQ(manage_status, 0) << manage_text();
  expect_no_secrets({kPassphrase, hex_psk ? kHexPsk : psk_hex(kPassphrase, kSsid), keys[1], keys[2]});
  EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();
}

std::string handshake_name(const ::testing::TestParamInfo<HandshakeCase> &info) {
  static const char *const names[] = {"RsnPassphraseFile", "RsnHexPsk", "WpaGroupHandshake", "RsnRouteNode"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Cases, ManageHandshake,
                         ::testing::Values(RSN_PASSPHRASE_FILE, RSN_HEX_PSK, WPA_GROUP_HANDSHAKE, RSN_ROUTE_NODE),
                         handshake_name);

// A station process whose output is read line by line.
struct StationRun {
  FILE *p = nullptr;
  std::vector<std::string> lines;
  std::string next() {
    char line[4096];
    if (!p || !fgets(line, sizeof line, p))
      return "";
    std::string l = line;
    if (!l.empty() && l.back() == '\n')
      l.pop_back();
    lines.push_back(l);
    return l;
  }
  // Read up to the line (true) or the end of the output (false).
  bool until(const std::string &want) {
    for (std::string l; !(l = next()).empty();)
      if (l == want)
        return true;
    return false;
  }
  std::string value(const std::string &prefix) const {
    for (const auto &l : lines)
      if (l.rfind(prefix, 0) == 0)
        return l.substr(prefix.size());
    return "";
  }
  ~StationRun() {
    if (p)
      pclose(p);
  }
};

// Two BSSs in one daemon, each with its own manage: both stations finish
// their handshakes before either BSS sends, and each BSS's group frame is
// opened by the GTK of its own station.
TEST_F(ManageE2E, TwoBssKeepTheirOwnGroupKeys) {
  Bss bss[2] = {{kBssid, kSta, STATION_PORT, TUNNEL_PORT}, {BSSID2, STA2, STATION_PORT + 1, TUNNEL_PORT + 1}};
  for (Bss &b : bss)
    ASSERT_NO_FATAL_FAILURE(add_bss(b));
  struct mempool *pool = packet_pool_new(nullptr);
  struct pvnc_client *tap = nullptr;
  enter(ns_m, [&] { tap = pvnc_new(daemon.socket.c_str(), nullptr, pool, nullptr); });
  ASSERT_NE(tap, nullptr);
  pid_t managers[2];
  std::string logs[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(bss[i], kPassphrase)));
    ASSERT_TRUE(manage_running()) << manage_text();
    managers[i] = manage_pid;
    logs[i] = manage_log;
    manage_pid = -1;
  }
  StationRun runs[2];
  for (int i = 0; i < 2; i++) {
    runs[i].p = popen(station_command(bss[i], "handshake").c_str(), "r");
    ASSERT_TRUE(runs[i].until("sent")) << joined(runs[i].lines) << read_file(logs[i]);
  }
  EXPECT_NE(runs[0].value("keys ").substr(33, 32), runs[1].value("keys ").substr(33, 32)) << "GTKs of their own";
  const std::string text[2] = {"to the first BSS", "to the second BSS"};
  for (int i = 0; i < 2; i++) {
    inject_ethernet(tap, pool, bss[i].service, bss[i].group, ether_frame(kBroadcast, kHost, text[i]));
    inject_ethernet(tap, pool, bss[i].service, bss[i].fid, ether_frame(bss[i].sta, kHost, text[i]));
  }
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    runs[i].until("done");
    const std::string want = hex(reinterpret_cast<const u8 *>(text[i].data()), text[i].size());
    EXPECT_EQ(runs[i].value("data group "), want) << joined(runs[i].lines);
    EXPECT_EQ(runs[i].value("data unicast "), want) << joined(runs[i].lines);
  }
  pvnc_free(tap);
  mempool_delete(pool);
  for (int i = 0; i < 2; i++) {
    manage_pid = managers[i];
    manage_log = logs[i];
    stop_manage();
    EXPECT_EQ(manage_status, 0) << manage_text();
  }
}

// A group rekey that the station asks for: the group key handshake goes
// through the daemon, the station stays associated, and the new GTK opens
// the next group frames. Then the same station authenticates and
// associates again (its stale authentication replaced, the record kept):
// the GTK's counter in its message 3 is the one that the daemon reports for
// the installed key, so manage read it with the daemon's Get-Key-TSC. The
// station asks for another GTK and leaves the handshake unanswered:
// SIGTERM during that rekey ends manage cleanly.
TEST_F(ManageE2E, GroupRekeyAndSigtermDuringOne) {
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  struct mempool *pool = packet_pool_new(nullptr);
  struct pvnc_client *tap = nullptr;
  enter(ns_m, [&] { tap = pvnc_new(daemon.socket.c_str(), nullptr, pool, nullptr); });
  ASSERT_NE(tap, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, kPassphrase)));
  ASSERT_TRUE(manage_running()) << manage_text();
  u8 gtk_index = 0;
  {
    StationRun run;
    run.p = popen(station_command(b, "rekey").c_str(), "r");
    ASSERT_TRUE(run.until("sent")) << joined(run.lines) << manage_text();
    const auto keys = words_of(run.lines, "keys"), rekey = words_of(run.lines, "rekey");
    ASSERT_EQ(keys.size(), 4u) << joined(run.lines);
    ASSERT_EQ(rekey.size(), 3u) << joined(run.lines);
    EXPECT_NE(rekey[1], keys[2]) << "a new GTK";
    EXPECT_NE(rekey[2], keys[3]) << "under the other key index";
    const std::string text = "under the new GTK";
    const bytes frame = ether_frame(kBroadcast, kHost, text);
    inject_ethernet(tap, pool, b.service, b.group, frame);
    inject_ethernet(tap, pool, b.service, b.fid, ether_frame(kSta, kHost, text));
    run.until("done");
    EXPECT_EQ(run.value("data group "), hex(reinterpret_cast<const u8 *>(text.data()), text.size()))
        << joined(run.lines);
    struct dot11_hmac_mib hmac;
    ASSERT_EQ(pvnc_get_hmac(client, b.service, &hmac), 0);
    EXPECT_EQ(hmac.associated.get(), 1u) << "no station disconnected";
    EXPECT_EQ(manage_text().find("Failed to get key TSC"), std::string::npos) << manage_text();
    // Two more group frames move the new key's counter on.
    for (int i = 0; i < 2; i++)
      inject_ethernet(tap, pool, b.service, b.group, frame);
    ASSERT_EQ(pvnc_sync(tap), 0);
    gtk_index = static_cast<u8>(std::stoul(rekey[2]));
  }
  u64 tsc = 0;
  ASSERT_EQ(pvnc_get_key_tsc(client, b.service, &b.group, gtk_index, &tsc), 0) << strerror(errno);
  EXPECT_GE(tsc, 3u) << "three group frames under the new GTK";
  {
    StationRun run;
    run.p = popen(station_command(b, "hold").c_str(), "r");
    ASSERT_TRUE(run.until("holding")) << joined(run.lines) << manage_text() << daemon.log_text();
    const auto keys = words_of(run.lines, "keys");
    ASSERT_EQ(keys.size(), 4u) << joined(run.lines);
    EXPECT_EQ(keys[3], std::to_string(gtk_index)) << joined(run.lines);
    EXPECT_EQ(run.value("rsc "), std::to_string(tsc)) << "the daemon's counter of the GTK in message 3";
    kill(manage_pid, SIGTERM);
    EXPECT_EQ(manage_exit(), 0) << manage_text();
    EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();
  }
  pvnc_free(tap);
  mempool_delete(pool);
}

// An old Group 2/2 completes no later rekey. The station holds back its
// answer to the first Group 1/2 of a rekey it asked for (the answer to the
// retransmission completes that rekey), asks for another, drops its Group
// 1/2 and sends the held answer instead: manage does not take it, so the
// daemon's group frames stay under the GTK the station has.
TEST_F(ManageE2E, HeldBackGroupAnswerCompletesNoLaterRekey) {
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  struct mempool *pool = packet_pool_new(nullptr);
  struct pvnc_client *tap = nullptr;
  enter(ns_m, [&] { tap = pvnc_new(daemon.socket.c_str(), nullptr, pool, nullptr); });
  ASSERT_NE(tap, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, kPassphrase)));
  ASSERT_TRUE(manage_running()) << manage_text();
  StationRun run;
  run.p = popen(station_command(b, "replay").c_str(), "r");
  const bool replayed = run.until("replayed");
  const std::string text = "under the GTK the station has";
  if (replayed) {
    inject_ethernet(tap, pool, b.service, b.group, ether_frame(kBroadcast, kHost, text));
    run.until("done");
  }
  pvnc_free(tap);
  mempool_delete(pool);
  ASSERT_TRUE(replayed) << joined(run.lines) << manage_text();
  EXPECT_EQ(run.value("data group "), hex(reinterpret_cast<const u8 *>(text.data()), text.size()))
      << joined(run.lines);
  stop_manage();
  EXPECT_EQ(manage_status, 0) << manage_text();
}

// A station with its keys leaves by Deauthentication or Disassociation:
// manage disassociates it in the daemon, removes its pairwise key there and
// releases its record; the same station then starts over on a new record
// and gets keys again.
class ManageLeave : public ManageE2E, public ::testing::WithParamInterface<const char *> {};

TEST_P(ManageLeave, StationIsReleasedAndItsKeyRemoved) {
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, kPassphrase)));
  ASSERT_TRUE(manage_running()) << manage_text();
  const std::string go = dir.path + "/go-" + GetParam();
  StationRun run;
  run.p = popen(("MANAGE_STATION_GO=" + go + " " + station_command(b, GetParam())).c_str(), "r");
  ASSERT_NE(run.p, nullptr);
  for (std::string l = run.next(); l.rfind("rsc ", 0) != 0; l = run.next())
    ASSERT_FALSE(l.empty() || l.rfind("fail", 0) == 0) << joined(run.lines) << manage_text();

  // Message 4 on its way through manage installs the pairwise key.
  u64 tsc = 0;
  EXPECT_TRUE(wait_until([&] { return pvnc_get_key_tsc(client, b.service, &b.fid, 0, &tsc) == 0; }, 3000))
      << "the pairwise key is installed" << manage_text();
  struct dot11_hmac_mib hmac;
  ASSERT_EQ(pvnc_get_hmac(client, b.service, &hmac), 0) << strerror(errno);
  EXPECT_EQ(hmac.associated.get(), 1u);
  const std::string released = "Releasing STA 02:00:00:00:00:02";
  EXPECT_EQ(manage_text().find(released), std::string::npos);

  FILE *f = fopen(go.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_TRUE(run.until("done")) << joined(run.lines);
  EXPECT_FALSE(words_of(run.lines, "left").empty()) << joined(run.lines);
  EXPECT_TRUE(wait_until([&] { return manage_text().find(released) != std::string::npos; }, 5000)) << manage_text();
  ASSERT_EQ(pvnc_get_hmac(client, b.service, &hmac), 0) << strerror(errno);
  EXPECT_EQ(hmac.associated.get(), 0u) << "disassociated in the daemon";
  errno = 0;
  EXPECT_LT(pvnc_get_key_tsc(client, b.service, &b.fid, 0, &tsc), 0) << "the pairwise key removed";
  EXPECT_EQ(count_of(manage_text(), released), 1u) << manage_text();

  // A new record for the same station: keys again.
  const auto lines = station(b, "keys");
  EXPECT_EQ(words_of(lines, "keys").size(), 4u) << joined(lines) << manage_text();
  ASSERT_EQ(pvnc_get_hmac(client, b.service, &hmac), 0) << strerror(errno);
  EXPECT_EQ(hmac.associated.get(), 1u);
  stop_manage();
  EXPECT_EQ(manage_status, 0) << manage_text();
  EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();
}

INSTANTIATE_TEST_SUITE_P(By, ManageLeave, ::testing::Values("deauth", "disassoc"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// `proto wpa rsn cipher ccmp tkip`: a station that knows the passphrase
// associates with RSN CCMP, takes message 1/4, associates again with RSN
// TKIP or with the WPA element and answers the old 1/4 with a 2/4 carrying
// its new element. manage starts it over as a new association: the second
// request is answered, the new handshake gives the station the keys of its
// new suites, and the daemon has its pairwise key. Another station of the
// BSS then completes its handshake, and tshark, given the passphrase, opens
// that station's CCMP frame in the capture.
class ManageRecipher : public ManageE2E, public ::testing::WithParamInterface<const char *> {};

TEST_P(ManageRecipher, StationStartsOverAndOthersStillComplete) {
  const u8 kOther[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x04};
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  Bss other = b;
  other.sta = kOther;
  struct pvnd_flow_mib f = {};
  f.node.set(b.route);
  memcpy(f.bssid, b.bssid, 6);
  memcpy(f.pvnClientMAC, kOther, 6);
  ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
  other.fid = f.fid;
  ASSERT_NO_FATAL_FAILURE(start_manage({"-ddddd", "manage", "node" + std::to_string(b.managed()), "ssid", kSsid,
                                        "proto", "wpa", "rsn", "cipher", "ccmp", "tkip", "key", kPassphrase}));
  ASSERT_TRUE(manage_running()) << manage_text();

  auto lines = station(b, GetParam());
  const auto reassoc = words_of(lines, "reassoc");
  ASSERT_EQ(reassoc.size(), 3u) << joined(lines) << manage_text();
  EXPECT_EQ(reassoc[1], "0") << "status of the second association";
  const auto keys = words_of(lines, "keys");
  ASSERT_EQ(keys.size(), 4u) << joined(lines) << manage_text();
  EXPECT_EQ(keys[1].size(), strcmp(GetParam(), "recipher-tkip") == 0 ? 64u : 32u) << "the new pairwise suite's TK";
  EXPECT_EQ(keys[2].size(), 64u) << "the TKIP group key";
  u64 tsc = 0;
  EXPECT_TRUE(wait_until([&] { return pvnc_get_key_tsc(client, b.service, &b.fid, 0, &tsc) == 0; }, 3000))
      << "the pairwise key is installed" << manage_text();

  const std::string pcap = dir.path + "/other.pcap";
  StationRun run;
  run.p = popen(("MANAGE_STATION_PCAP=" + pcap + " " + station_command(other, "handshake")).c_str(), "r");
  ASSERT_TRUE(run.until("sent")) << joined(run.lines) << manage_text();
  run.until("done");
  pclose(run.p);
  run.p = nullptr;
  EXPECT_TRUE(wait_until([&] { return pvnc_get_key_tsc(client, b.service, &other.fid, 0, &tsc) == 0; }, 3000))
      << manage_text();
  if (dissect::have_tshark()) {
    const std::string fields =
        capture("tshark -n -r '" + pcap + "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                kPassphrase + ":" + kSsid + "\"' -Y 'data' -T fields -e data.data 2>/dev/null");
    const std::string text = "station under its TK";
    EXPECT_NE(fields.find(hex(reinterpret_cast<const u8 *>(text.data()), text.size())), std::string::npos) << fields;
  }
  stop_manage();
  EXPECT_EQ(manage_status, 0) << manage_text();
  EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();
}

INSTANTIATE_TEST_SUITE_P(Then, ManageRecipher, ::testing::Values("recipher-tkip", "recipher-wpa"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).substr(9);
                         });

// The access-point path with manage: behind the Service node the Ethernet
// device on a veth to namespace B, whose kernel has an address of the
// station's subnet. After the handshakes with manage, the station resolves
// the peer by ARP and pings it, every frame of both directions under CCMP;
// tshark, given the passphrase, follows the captured handshake and opens
// the echo requests and replies.
class ManageEthernet : public ManageE2E {
 protected:
  void SetUp() override {
    daemon_options = {"-ddddd", "--memory-size=4194304", "--ring-size=64", "--disable-xsk"};
    ASSERT_NO_FATAL_FAILURE(ManageE2E::SetUp());
    if (IsSkipped())
      return;
    // The forwarding database is shared memory named after the interface.
    wire = "w" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ns_b = ns_m.substr(0, ns_m.size() - 1) + "b";
    ASSERT_EQ(run("ip netns add " + ns_b), 0) << ns_b;
    made.push_back(ns_b);
    ASSERT_EQ(run(in(ns_b, "ip link set lo up")), 0);
    run(in(ns_b, "sysctl -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    ASSERT_EQ(run(in(ns_b, "ip link add vb type veth peer name " + wire + " netns " + ns_m)), 0);
    ASSERT_EQ(run(in(ns_b, "ip addr add " + std::string(kPeerIp) + "/24 dev vb && ip link set dev vb up")), 0);
    // The peer's veth fills in its checksums itself: the device's packet
    // socket would otherwise get its replies with the checksum left to
    // offload.
    ASSERT_EQ(run(in(ns_b, "ethtool -K vb tx off")), 0);
    ASSERT_EQ(run(in(ns_m, "ip link set dev " + wire + " up")), 0);
    enter(ns_m, [&] { if_wire = if_nametoindex(wire.c_str()); });
    ASSERT_NE(if_wire, 0u);
    struct pvnd_dev_mib eth = {};
    eth.ifindex.set(if_wire);
    eth.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
    ASSERT_EQ(pvnc_add_device(client, &eth), 0) << strerror(errno) << daemon.log_text();
  }
  void TearDown() override {
    ManageE2E::TearDown();
    if (!wire.empty())
      run("rm -f /dev/shm/" + wire + " /dev/shm/" + wire + ":*");
  }

  static constexpr const char *kStationIp = "10.51.0.2", *kPeerIp = "10.51.0.1";
  std::string ns_b, wire;
};

TEST_F(ManageEthernet, PingUnderCcmpToTheKernelBehindTheEthernetDevice) {
  Bss b = {kBssid, kSta, STATION_PORT, TUNNEL_PORT};
  ASSERT_NO_FATAL_FAILURE(add_bss(b));
  ASSERT_NO_FATAL_FAILURE(start_manage(manage_words(b, kPassphrase)));
  ASSERT_TRUE(manage_running()) << manage_text() << daemon.log_text();

  const std::string pcap = dir.path + "/ping.pcap";
  const auto lines = station_lines("MANAGE_STATION_PCAP=" + pcap + " MANAGE_STATION_ADDRESSES='" + kStationIp + " " +
                                   kPeerIp + "' " + station_command(b, "ping"));
  ASSERT_EQ(words_of(lines, "keys").size(), 4u) << joined(lines) << manage_text();
  const auto arp = words_of(lines, "arp");
  ASSERT_EQ(arp.size(), 2u) << joined(lines) << daemon.log_text();
  const std::string peer_mac = capture(in(ns_b, "cat /sys/class/net/vb/address"));
  EXPECT_EQ(peer_mac.substr(0, 17), arp[1]) << "the MAC of the peer's veth";
  int pongs = 0;
  for (const auto &l : lines)
    pongs += l.rfind("pong ", 0) == 0;
  EXPECT_EQ(pongs, 3) << joined(lines);

  // Nothing of the station went in the clear: every data frame that is no
  // EAPOL frame of the handshake is protected.
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  {
    const std::string keys = " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                             std::string(kPassphrase) + ":" + kSsid + "\"'";
    const std::string clear =
        capture("tshark -n -r '" + pcap + "' -Y 'wlan.fc.type == 2 && !wlan.fc.protected && !eapol' 2>/dev/null");
    EXPECT_EQ(clear, "") << "data frames in the clear";
    const std::string eapol = capture("tshark -n -r '" + pcap + "'" + keys +
                                      " -Y eapol -T fields -e wlan_rsna_eapol.keydes.msgnr 2>/dev/null");
    EXPECT_EQ(eapol, "1\n2\n3\n4") << "the 4-way handshake";
    const std::string icmp = capture("tshark -n -r '" + pcap + "'" + keys +
                                     " -Y 'wlan.fc.protected && icmp' -T fields -e icmp.type -e icmp.seq 2>/dev/null") +
                             "\n";
    for (const char *want : {"8\t1\n", "0\t1\n", "8\t3\n", "0\t3\n"})
      EXPECT_NE(icmp.find(want), std::string::npos) << want << " in\n" << icmp;
    const std::string arps = capture("tshark -n -r '" + pcap + "'" + keys +
                                     " -Y 'wlan.fc.protected && arp' -T fields -e arp.opcode 2>/dev/null");
    EXPECT_NE(arps.find("2"), std::string::npos) << arps;
  }

  stop_manage();
  EXPECT_EQ(manage_status, 0) << manage_text();
  EXPECT_EQ(manage_text().find("Sanitizer"), std::string::npos) << manage_text();
}

// ---- In-process: a manager on the daemon's Service node ----

class ManageInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.start(dir.path, {"-d"})) << daemon.log_text();
    sched = sched_new();
    pool = packet_pool_new(nullptr);
    test = pvnc_new(daemon.socket.c_str(), nullptr, pool, nullptr);
    ASSERT_NE(test, nullptr);
    memset(&mgr, 0, sizeof mgr);
    mgr_client = pvnc_new(daemon.socket.c_str(), nullptr, pool, &mgr);
    ASSERT_NE(mgr_client, nullptr);
  }
  void TearDown() override {
    if (mgr.stations)
      pvn_manage_fini(&mgr);
    pvnc_free(mgr_client);
    pvnc_free(test);
    mempool_delete(pool);
    sched_delete(sched);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  }

  u32 add_service(const u8 *bssid) {
    struct pvnd_node_mib s = {};
    s.type = PVND_NODE_SERVICE;
    memcpy(s.bssid, bssid, 6);
    EXPECT_EQ(pvnc_add_node(test, &s, nullptr, 0), 0) << strerror(errno);
    return s.index.get();
  }
  struct pvnd_fid add_flow(u32 node, const u8 *bssid, const u8 *client_mac) {
    struct pvnd_flow_mib f = {};
    f.node.set(node);
    memcpy(f.bssid, bssid, 6);
    memcpy(f.pvnClientMAC, client_mac, 6);
    EXPECT_EQ(pvnc_add_flow(test, &f), 0) << strerror(errno);
    return f.fid;
  }
  // With edit given, the configuration is changed before the manager takes
  // it.
  int init(u32 node, const u8 *bssid, void (*edit)(struct dot11_auth_config *) = nullptr) {
    struct pvn_command command;
    memset(&command, 0, sizeof command);
    command.u.manage.protos = PVN_MANAGE_RSN;
    command.u.manage.ciphers = PVN_MANAGE_CCMP;
    strcpy(command.u.manage.ssid, kSsid);
    struct dot11_hmac_mib hmac = {};
    memcpy(hmac.bssid, bssid, 6);
    struct dot11_auth_config config;
    pvn_manage_config(&config, &command, &hmac);
    EXPECT_EQ(pvn_manage_psk(&config, kPassphrase, strlen(kPassphrase)), 0);
    if (edit)
      edit(&config);
    return pvn_manage_init(&mgr, mgr_client, sched, pool, node, &config);
  }
  // An 802.11 management frame from the station to the BSS.
  struct packet *mgmt(u8 subtype, const u8 *sta, const u8 *bssid, const bytes &body) {
    bytes f = {static_cast<u8>(subtype << 4), 0, 0, 0};
    f.insert(f.end(), bssid, bssid + 6);
    f.insert(f.end(), sta, sta + 6);
    f.insert(f.end(), bssid, bssid + 6);
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    struct packet *p = packet_alloc(pool, static_cast<u32>(f.size()));
    memcpy(p->data, f.data(), f.size());
    return p;
  }

  RunDir dir;
  Daemon daemon;
  struct sched *sched = nullptr;
  struct mempool *pool = nullptr;
  struct pvnc_client *test = nullptr;
  struct pvnc_client *mgr_client = nullptr;
  struct pvn_manager mgr;
};

// A configuration the authenticator refuses leaves no PSK in the manager,
// whose object lives until pvn manage exits.
TEST_F(ManageInProcess, RefusedConfigurationLeavesNoKey) {
  const u32 node = add_service(kBssid);
  // Fast BSS Transition without an FT AKM.
  EXPECT_EQ(init(node, kBssid, [](struct dot11_auth_config *c) { c->ft_options |= DOT11_AUTH_FT_ENABLED; }), -1);
  static const u8 zero[32] = {};
  EXPECT_EQ(memcmp(mgr.auth.config.dot11RSNAConfigPSKValue, zero, 32), 0) << "the PSK is still there";
  const std::string psk = psk_hex(kPassphrase, kSsid);
  const u8 *bytes_of_auth = reinterpret_cast<const u8 *>(&mgr.auth);
  EXPECT_EQ(hex(bytes_of_auth, sizeof mgr.auth).find(psk.substr(0, 16)), std::string::npos);
}

// The inactivity of a station is the time since its flow's receive
// counter last moved, read through Get-Flow when asked.
TEST_F(ManageInProcess, InactivityFollowsTheFlowsReceiveCounter) {
  const u32 node = add_service(kBssid);
  const struct pvnd_fid fid = add_flow(node, kBssid, kSta);
  ASSERT_EQ(init(node, kBssid), 0);
  struct pvn_manage_sta *sta = pvn_manage_sta_new(&mgr, &fid, kSta);
  ASSERT_NE(sta, nullptr);
  clock_update();
  u32 seconds = 99;
  ASSERT_EQ(pvn_manage_get_inactivity(&sta->rsna, &seconds), 0);
  EXPECT_EQ(seconds, 0u);
  const s64 start = clock_now.sec;
  clock_now.sec = start + 40;
  ASSERT_EQ(pvn_manage_get_inactivity(&sta->rsna, &seconds), 0);
  EXPECT_EQ(seconds, 40u) << "nothing received";
  // A data frame of the station through the daemon moves the counter.
  bytes frame = data_frame(0x10, 40);
  struct packet *p = packet_alloc(pool, static_cast<u32>(frame.size()));
  memcpy(p->data, frame.data(), frame.size());
  ASSERT_GE(pvnc_inject_input(test, node, &fid, 0, PVND_ENCAP_DOT11, p), 0);
  packet_free(p);
  ASSERT_EQ(pvnc_sync(test), 0);
  clock_now.sec = start + 55;
  ASSERT_EQ(pvn_manage_get_inactivity(&sta->rsna, &seconds), 0);
  EXPECT_EQ(seconds, 0u) << "a frame arrived since the last reading";
  clock_now.sec = start + 70;
  ASSERT_EQ(pvn_manage_get_inactivity(&sta->rsna, &seconds), 0);
  EXPECT_EQ(seconds, 15u);
  clock_update();
}

// Frames of another node are dropped; the group flow is the one of the
// node's own BSSID; records are capped, and those of stations that never
// authenticate are released after a while.
TEST_F(ManageInProcess, StationRecordsAndTheGroupFlow) {
  const u32 other = add_service(BSSID2);
  const struct pvnd_fid other_group = add_flow(other, BSSID2, kBroadcast);
  const u32 node = add_service(kBssid);
  const struct pvnd_fid group = add_flow(node, kBssid, kBroadcast);
  const struct pvnd_fid fid = add_flow(node, kBssid, kSta);
  // The other BSS's group flow is listed last.
  const struct pvnd_fid later_group = add_flow(other, BSSID2, kBroadcast);
  (void)other_group;
  ASSERT_EQ(init(node, kBssid), 0);
  EXPECT_EQ(mgr.group_fid, group);
  EXPECT_NE(mgr.group_fid, later_group);

  // Another node's Output notification: nothing happens.
  struct packet *p = mgmt(11, kSta, kBssid, {0, 0, 1, 0, 0, 0});
  pvn_manage_output(&mgr, other, &fid, 2, PVND_ENCAP_DOT11, p);
  EXPECT_EQ(hashtable_count(mgr.stations), 0u);
  // 23 bytes are too short, 24 are a frame.
  struct packet *short_frame = mgmt(4, kSta, kBssid, {});
  short_frame->length = 23;
  pvn_manage_output(&mgr, node, &fid, 2, PVND_ENCAP_DOT11, short_frame);
  EXPECT_EQ(hashtable_count(mgr.stations), 0u);
  packet_free(short_frame);
  pvn_manage_output(&mgr, node, &fid, 2, PVND_ENCAP_DOT11, p);
  EXPECT_EQ(hashtable_count(mgr.stations), 1u);
  packet_free(p);

  // Many transmitters with frames that authenticate nothing (an unknown
  // algorithm): the table stops at its cap.
  for (u32 i = 0; i < PVN_MANAGE_MAX_STATIONS + 50; i++) {
    u8 sta[6] = {0x02, 0x11, 0, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)};
    struct packet *f = mgmt(11, sta, kBssid, {9, 0, 1, 0, 0, 0});
    pvn_manage_output(&mgr, node, &fid, 2, PVND_ENCAP_DOT11, f);
    packet_free(f);
  }
  EXPECT_EQ(hashtable_count(mgr.stations), PVN_MANAGE_MAX_STATIONS);
  // After the expiry, only the station that authenticated is left.
  timetable_set_now(sched->timers, sched->timers->now + PVN_MANAGE_UNAUTH_MS + 1000);
  timetable_manage(sched->timers);
  EXPECT_EQ(hashtable_count(mgr.stations), 1u);
  struct hashlink *l = hashtable_lookup(mgr.stations, kSta);
  ASSERT_NE(l, nullptr);

  // A MIC failure of another node is not this BSS's; one of its own reaches
  // the countermeasures.
  auto state = [&] { return std::make_tuple(mgr.auth.flags, mgr.auth.cm_state, mgr.auth.last_mic_failure); };
  const auto before = state();
  pvn_manage_mic_failure(&mgr, other, &fid);
  EXPECT_EQ(state(), before);
  pvn_manage_mic_failure(&mgr, node, &fid);
  EXPECT_NE(state(), before);
}

}  // namespace

// Fast BSS Transition through pvn manage against the real portvaned. One
// daemon in namespace M holds two BSSs of one mobility domain (a Tunnel
// node, a Service node and their route each), each managed by its own
// pvn manage with the same SSID and key and the ft protocol. The Python
// station in namespace A derives PMK-R0, PMK-R1 and the PTK itself, runs
// FT Authentication and Reassociation over the air with the first BSS and
// then roams to the second; data passes under the TK after each
// reassociation. A replayed Reassociation Request and a replayed
// Authentication with the same nonces leave the key alone: the daemon's
// transmit PN keeps growing. tshark dissects the FT frames without
// complaints.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "tests/common/shell.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/wlan/dissect.h"
#include "tests/common/e2e.h"
#include "utility/portvanec.h"

using namespace ctltest;

namespace {

using bytes = std::vector<u8>;

const u8 kBssid1[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
const u8 kBssid2[6] = {0x02, 0x00, 0x00, 0x00, 0x03, 0x01};
const u8 kSta[6] = {0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
const u8 kHost[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};

const std::string kPvn = PV_BINARY_DIR "/utility/pvn";
const std::string kStation = PV_SOURCE_DIR "/tests/utility/manage_ft_station.py";
constexpr u16 STATION_PORT = 40153, TUNNEL_PORT = 5269;
const char *const A = "10.235.3.1", *const MA = "10.235.3.254";
const char kPassphrase[] = "fast transition key";
const char kSsid[] = "pvn-ft";

int run(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string in(const std::string &ns, const std::string &cmd) { return "ip netns exec " + ns + " sh -c '" + cmd + "'"; }

union pvnd_sockaddr sockaddr_of(const char *address, u16 port) {
  union pvnd_sockaddr a = {};
  a.sin.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin.sin_addr);
  a.sin.sin_port = htons(port);
  return a;
}

using e2e::link;

std::string text_hex(const std::string &s) { return hex(reinterpret_cast<const u8 *>(s.data()), s.size()); }

bytes ether_frame(const u8 *da, const u8 *sa, const std::string &text) {
  bytes f(14 + text.size());
  memcpy(f.data(), da, 6);
  memcpy(f.data() + 6, sa, 6);
  f[12] = 0x88;
  f[13] = 0xb5;
  memcpy(f.data() + 14, text.data(), text.size());
  return f;
}

// One BSS: a Tunnel node to the station, a Service node, their route, the
// station's flow and a group flow.
struct Bss {
  const u8 *bssid = nullptr;
  u16 station_port = 0, tunnel_port = 0;
  u32 tunnel = 0, service = 0;
  struct pvnd_fid fid = {}, group = {};
  pid_t manage = -1;
  std::string log;
};

// What the test's client hears on the Service nodes' port 1.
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

std::vector<std::string> split(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;)
    w.push_back(x);
  return w;
}

class ManageFt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    if (run("/usr/bin/python3 -c 'import scapy, cryptography.hazmat.primitives.cmac'") != 0)
      GTEST_FAIL() << "no /usr/bin/python3 with scapy and python3-cryptography";
    const std::string base = "pvft" + std::to_string(getpid());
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
    pool = packet_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    enter(ns_m, [&] {
      if_ma = if_nametoindex("ma");
      started = daemon.start(dir.path, {"-ddddd"});
      if (started) {
        client = pvnc_new(daemon.socket.c_str(), nullptr, nullptr, nullptr);
        tap = pvnc_new(daemon.socket.c_str(), &heard_callbacks, pool, &heard);
      }
    });
    ASSERT_TRUE(started) << daemon.log_text();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(tap, nullptr);
    struct pvnd_dev_mib dev = {};
    dev.ifindex.set(if_ma);
    dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
  }

  void TearDown() override {
    for (Bss &b : bss)
      if (b.manage > 0) {
        kill(b.manage, SIGKILL);
        waitpid(b.manage, nullptr, 0);
      }
    pvnc_free(tap);
    pvnc_free(client);
    mempool_delete(pool);
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    for (const std::string &ns : made)
      run("ip netns del " + ns);
  }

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
    ASSERT_EQ(pvnc_add_node(client, &s, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    b.service = s.index.get();
    const std::vector<struct pvnd_chain_link> links = {link(0, 0, b.tunnel, 0), link(b.tunnel, 1, b.service, 0),
                                                       link(b.service, 1, 0, 1)};
    struct pvnd_node_mib r = {};
    r.type = PVND_NODE_ROUTE;
    memcpy(r.bssid, b.bssid, 6);
    ASSERT_EQ(pvnc_add_node(client, &r, links.data(), static_cast<u32>(links.size())), 0)
        << strerror(errno) << daemon.log_text();
    struct pvnd_flow_mib f = {};
    f.node = r.index;
    memcpy(f.bssid, b.bssid, 6);
    memcpy(f.pvnClientMAC, kSta, 6);
    ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
    b.fid = f.fid;
    struct pvnd_flow_mib g = {};
    g.node = r.index;
    memcpy(g.bssid, b.bssid, 6);
    memset(g.pvnClientMAC, 0xff, 6);
    ASSERT_EQ(pvnc_add_flow(client, &g), 0) << strerror(errno) << daemon.log_text();
    b.group = g.fid;
    ASSERT_EQ(pvnc_join_output(tap, b.service, 1), 0) << strerror(errno);
  }

  // pvn manage with the ft protocol for the BSS, in M; output to its log.
  void start_manage(Bss &b) {
    b.log = dir.path + "/manage-node" + std::to_string(b.service) + ".log";
    std::vector<std::string> all = {kPvn, "-p", std::to_string(daemon.pid), "-ddddd", "manage",
                                    "node" + std::to_string(b.service), "ssid", kSsid, "proto", "ft",
                                    "cipher", "ccmp", "key", kPassphrase};
    std::vector<std::string> envs;
    for (char **e = ::environ; *e; e++)
      if (strncmp(*e, "RUNDIR=", 7) != 0)
        envs.push_back(*e);
    envs.push_back("RUNDIR=" + dir.path);
    std::vector<char *> argv, envp;
    for (auto &a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : envs)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    enter(ns_m, [&] {
      fflush(nullptr);
      b.manage = fork();
      if (b.manage == 0) {
        int fd = open(b.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(kPvn.c_str(), argv.data(), envp.data());
        _exit(127);
      }
    });
    ASSERT_GT(b.manage, 0);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(b.log), "Authenticator running") > 0; }, 10000))
        << read_file(b.log);
  }

  // SIGTERM to a manage: its exit status, -1 when it had to be killed.
  int stop_manage(Bss &b) {
    if (b.manage <= 0)
      return -1;
    kill(b.manage, SIGTERM);
    int st = 0;
    bool done = wait_until([&] { return waitpid(b.manage, &st, WNOHANG) == b.manage; }, 10000);
    if (!done) {
      kill(b.manage, SIGKILL);
      waitpid(b.manage, &st, 0);
    }
    b.manage = -1;
    return done ? exit_code(st) : -1;
  }

  std::string station_command(const std::string &pcap, const std::string &mode = "") const {
    std::string cmd = "MANAGE_STATION_PCAP=" + pcap + " ip netns exec " + ns_a + " /usr/bin/python3 " + kStation +
                      " " + A + " " + MA + " " + text_hex(kSsid) + " " + text_hex(kPassphrase) + " " + hex(kSta, 6);
    for (const Bss &b : bss)
      cmd += " " + std::to_string(b.station_port) + " " + std::to_string(b.tunnel_port) + " " + hex(b.bssid, 6) +
             " " + hex(b.fid.bytes + 6, 6);
    return cmd + (mode.empty() ? "" : " " + mode) + " 2>&1";
  }

  // The station's frame of the text has left a Service node.
  bool heard_frame(const bytes &want) {
    return wait_until(
        [&] {
          struct pollfd pfd = {pvnc_fd(tap), POLLIN, 0};
          for (int i = 0; i < 100 && poll(&pfd, 1, 0) > 0; i++)
            if (pvnc_process(tap) < 0)
              break;
          for (const auto &f : heard.frames)
            if (f == want)
              return true;
          return false;
        },
        3000);
  }

  void inject(const Bss &b, const bytes &frame) {
    struct packet *pk = packet_alloc(pool, static_cast<u32>(frame.size()));
    ASSERT_NE(pk, nullptr);
    memcpy(pk->data, frame.data(), frame.size());
    EXPECT_GE(pvnc_inject_input(tap, b.service, &b.fid, 1, PVND_ENCAP_ETHERNET, pk), 0) << strerror(errno);
    packet_free(pk);
  }

  RunDir dir;
  Daemon daemon;
  std::vector<std::string> made;
  std::string ns_a, ns_m;
  u32 if_ma = 0;
  struct mempool *pool = nullptr;
  struct pvnc_client *client = nullptr, *tap = nullptr;
  Heard heard;
  Bss bss[2];
  ManageFt() {
    for (int i = 0; i < 2; i++) {
      bss[i].bssid = i ? kBssid2 : kBssid1;
      bss[i].station_port = static_cast<u16>(STATION_PORT + i);
      bss[i].tunnel_port = static_cast<u16>(TUNNEL_PORT + i);
    }
  }
};

TEST_F(ManageFt, StationRoamsOverTheAirAndReplaysInstallNoKey) {
  for (Bss &b : bss) {
    ASSERT_NO_FATAL_FAILURE(add_bss(b));
    ASSERT_NO_FATAL_FAILURE(start_manage(b));
  }
  const std::string pcap = dir.path + "/ft-station.pcap";
  FILE *p = popen(station_command(pcap).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string all;
  std::vector<unsigned long long> pns;
  std::vector<std::string> tks;
  // Bounded by the station: it gives up on every step after a few seconds.
  for (char line[4096]; fgets(line, sizeof line, p);) {
    std::string l = line;
    if (!l.empty() && l.back() == '\n')
      l.pop_back();
    all += l + "\n";
    auto w = split(l);
    if (w.empty())
      continue;
    if (w[0] == "keys" && w.size() == 4)
      tks.push_back(w[2]);
    if (w[0] == "sent" && w.size() == 2) {
      const int round = std::stoi(w[1]);
      const Bss &b = bss[round == 1 ? 0 : 1];
      const std::string text = "station to host " + w[1];
      EXPECT_TRUE(heard_frame(ether_frame(kHost, kSta, text))) << "round " << round << "\n" << all;
      ASSERT_NO_FATAL_FAILURE(inject(b, ether_frame(kSta, kHost, "host to station " + w[1])));
    }
    if (w[0] == "data" && w.size() == 4) {
      EXPECT_EQ(w[3], text_hex("host to station " + w[1])) << all;
      pns.push_back(std::stoull(w[2]));
    }
  }
  pclose(p);
  ASSERT_NE(all.find("\ndone\n"), std::string::npos) << all << read_file(bss[0].log) << read_file(bss[1].log);
  EXPECT_NE(all.find("reassoc 1 0"), std::string::npos) << all;
  EXPECT_NE(all.find("reassoc 2 0"), std::string::npos) << all;
  ASSERT_EQ(tks.size(), 2u) << all;
  EXPECT_NE(tks[0], tks[1]) << "a PTK of its own per BSS";
  // After the replays the second BSS still sends under the same TK with a
  // larger packet number: no key was installed again.
  ASSERT_EQ(pns.size(), 3u) << all;
  EXPECT_GT(pns[2], pns[1]) << all;

  for (Bss &b : bss)
    EXPECT_EQ(stop_manage(b), 0) << read_file(b.log);
  for (const Bss &b : bss) {
    EXPECT_EQ(read_file(b.log).find("Sanitizer"), std::string::npos) << read_file(b.log);
    EXPECT_EQ(read_file(b.log).find(kPassphrase), std::string::npos) << "the key in manage's log";
  }

  // tshark dissects the FT Authentication and Reassociation frames of both
  // directions: FTE, MDE and the RSN PMKID list, without complaints.
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  const auto packets = dissect::tshark(pcap);
  size_t ft_auth = 0, ft_reassoc = 0;
  for (size_t i = 0; i < packets.size(); i++) {
    const auto &pk = packets[i];
    const std::string subtype = pk.show("wlan.fc.type_subtype");
    const bool auth = subtype == "0x000b" || subtype == "11";
    const bool reassoc = subtype == "0x0002" || subtype == "0x0003" || subtype == "2" || subtype == "3";
    if (!auth && !reassoc)
      continue;
    SCOPED_TRACE("packet " + std::to_string(i + 1) + " subtype " + subtype);
    // The answer to a replayed request is sent again with the Retry bit,
    // which tshark notes; anything else it says is a fault.
    for (const std::string &complaint : pk.complaints())
      EXPECT_TRUE(pk.show("wlan.fc.retry") != "0" && complaint == "_ws.expert.message: Retransmission (retry)")
          << complaint;
    if (auth && pk.show("wlan.fixed.auth.alg") != "2")
      continue;
    for (const char *field : {"wlan.mobility_domain.mdid", "wlan.ft.anonce", "wlan.ft.snonce", "wlan.ft.mic",
                              "wlan.ft.subelem.r0kh_id", "wlan.rsn.pmkid.list"})
      EXPECT_NE(pk.find(field), nullptr) << field;
    EXPECT_EQ(pk.show("wlan.mobility_domain.mdid"), "0x0001");
    (auth ? ft_auth : ft_reassoc)++;
  }
  EXPECT_GE(ft_auth, 4u) << "request and response with each BSS";
  EXPECT_GE(ft_reassoc, 4u) << "request and response with each BSS";
}

// The reassociation deadline runs on manage's scheduler: a station that
// lets it pass after its FT Authentication is dropped, and its late
// Reassociation Request is refused.
TEST_F(ManageFt, ReassociationDeadlinePasses) {
  ASSERT_NO_FATAL_FAILURE(add_bss(bss[0]));
  ASSERT_NO_FATAL_FAILURE(add_bss(bss[1]));
  ASSERT_NO_FATAL_FAILURE(start_manage(bss[0]));
  const std::string out = capture(station_command(dir.path + "/late.pcap", "late"));
  const std::string log = read_file(bss[0].log);
  EXPECT_NE(out.find("auth 1 0\n"), std::string::npos) << out;
  std::vector<std::string> deauth;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("deauth ", 0) == 0)
      deauth = split(l);
  ASSERT_EQ(deauth.size(), 3u) << out << log;
  EXPECT_EQ(deauth[1], "1") << "reason: unspecified";
  // 1000 TU after the Authentication; the station's clock starts when the
  // response arrives, so a little earlier is fine too.
  EXPECT_GE(std::stoi(deauth[2]), 900) << out;
  EXPECT_LE(std::stoi(deauth[2]), 2500) << out;
  EXPECT_NE(log.find("Reassociation deadline timer expired"), std::string::npos) << log;
  // No association follows a deadline that passed.
  EXPECT_EQ(out.find("reassoc 1 0\n"), std::string::npos) << out << log;
  EXPECT_EQ(stop_manage(bss[0]), 0) << read_file(bss[0].log);
}

}  // namespace

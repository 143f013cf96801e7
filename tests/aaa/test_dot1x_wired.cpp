// What a wired 802.1X port may grant, against real peers: wpa_supplicant
// on a veth in a network namespace of the test, the PAE owner with its
// packet socket on the other end in a second namespace, FreeRADIUS on
// loopback as the EAP server and radclient as the dynamic-authorization
// client, and stations forged by scapy on the supplicant's side. An Accept
// the session refuses grants nothing; a Disconnect-Request and an expired
// Session-Timeout take the authorization from the port; forged sources do
// not keep the ports from a real station.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../common/shell.h"
#include "aaa/owners/dot1x_owner.h"
#include "aaa/radius_db.h"
#include "eap_server.h"
#include "radius_harness.h"
#include "wired_link.h"

using namespace radius_test;

namespace {

const char *const kWpaSupplicant = "/usr/sbin/wpa_supplicant";
const char *const kWpaCli = "/usr/sbin/wpa_cli";
const u8 kStation[6] = {0x02, 0xd1, 0x00, 0x00, 0x00, 0x02};
const std::string kMd5 = "  eap=MD5\n  identity=\"alice\"\n  password=\"md5-secret\"\n";

// What the PAE owner reports.
struct port_events {
  int keys = 0;
  std::vector<u16> deauthorized;   // reason codes
  std::vector<u8> status_then;     // the port status when each was reported
  std::vector<u8> codes;           // EAP code of every EAP-Packet sent
  struct dot1x_owner *owner = nullptr;
};

struct dot1x_wired : ::testing::Test {
  eap_server server;
  std::string ns_auth, ns_supp, if_auth, if_supp;
  bool made = false;
  int home = -1;
  pid_t supplicant = -1;
  std::string supp_log;
  port_events events;

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces and packet sockets";
    if (!freeradius::installed() || access(kWpaSupplicant, X_OK) != 0 || access(kWpaCli, X_OK) != 0)
      GTEST_FAIL() << "needs freeradius and wpa_supplicant (apt-get install freeradius wpasupplicant)";
    std::string id = std::to_string(getpid());
    ns_auth = "pvw1xa" + id;
    ns_supp = "pvw1xs" + id;
    if_auth = "w1xa" + id;
    if_supp = "w1xs" + id;
    ASSERT_NO_FATAL_FAILURE(make_wired_link(ns_auth, ns_supp, if_auth, if_supp, "02:d1:00:00:00", made));
    server.extra_users =
        "\"dave\" Cleartext-Password := \"peap-secret\"\n\tFilter-Id = \"no-such-filter\"\n"
        "\"erin\" Cleartext-Password := \"md5-secret\"\n\tSession-Timeout = 2\n";
    ASSERT_TRUE(server.start_eap()) << server.log();
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  }

  void TearDown() override {
    stop_supplicant();
    if (home >= 0)
      close(home);
    if (made) {
      sh("ip netns del " + ns_auth);
      sh("ip netns del " + ns_supp);
    }
  }

  // The owner's packet socket opens inside the authenticator's namespace.
  struct dot1x_owner *make_owner(nas_owner &nas, u32 unauthenticated_ms = 0) {
    struct dot1x_owner_config config{};
    memcpy(config.params, DOT1X_DEFAULT_PARAMS, DOT1X_PARAMS_SIZE);
    config.radius = nas.owner;
    config.sched = nas.sched;
    config.hook_arg = &events;
    config.unauthenticated_ms = unauthenticated_ms;
    config.on_key = [](void *arg, const u8 *, const u8 *, const char *) { static_cast<port_events *>(arg)->keys++; };
    config.on_send = [](void *arg, const u8 *, const u8 *frame, u32 length) {
      if (length > 4 && frame[1] == IEEE8021X_TYPE_EAP_PACKET)
        static_cast<port_events *>(arg)->codes.push_back(frame[4]);
    };
    config.on_deauthorized = [](void *arg, const u8 sta[6], u16 reason) {
      auto *e = static_cast<port_events *>(arg);
      e->deauthorized.push_back(reason);
      struct dot1x_auth *pae = dot1x_owner_port(e->owner, sta);
      e->status_then.push_back(pae ? pae->authPortStatus : 0);
    };
    int fd = open(("/run/netns/" + ns_auth).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    config.ifname = if_auth.c_str();
    struct dot1x_owner *owner = dot1x_owner_new(&config);
    EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
    events.owner = owner;
    return owner;
  }

  std::string ctrl_dir() const { return server.dir.path + "/ctrl"; }

  void start_supplicant(std::string network) {
    for (size_t at; (at = network.find("@D@")) != std::string::npos;)
      network.replace(at, 3, server.dir.path);
    const std::string d = server.dir.path;
    write_file(d + "/wpa.conf", "ctrl_interface=" + ctrl_dir() + "\nap_scan=0\neapol_version=2\nnetwork={\n" +
                                    "  key_mgmt=IEEE8021X\n  eapol_flags=0\n" + network + "}\n");
    supp_log = d + "/wpa.log";
    int out = open(supp_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    supplicant = spawn_with("/usr/sbin/ip",
                            {"netns", "exec", ns_supp, kWpaSupplicant, "-D", "wired", "-i", if_supp, "-c",
                             d + "/wpa.conf", "-dd"},
                            environment(""), -1, out, out);
    close(out);
  }

  void stop_supplicant() {
    if (supplicant > 0)
      end_process(supplicant, 3000);
    supplicant = -1;
  }

  // A field of wpa_cli status.
  std::string status(const std::string &field) {
    std::string s = capture("ip netns exec " + ns_supp + " " + kWpaCli + " -p " + ctrl_dir() + " -i " + if_supp +
                            " status 2>&1");
    std::smatch m;
    if (std::regex_search(s, m, std::regex("(^|\n)" + field + "=([^\n]*)")))
      return m[2];
    return "";
  }

  bool port_in(nas_owner &nas, struct dot1x_owner *owner, u8 state, int timeout_ms) {
    return nas.run(
        [&] {
          struct dot1x_auth *pae = dot1x_owner_port(owner, kStation);
          return pae && pae->pae_state == state;
        },
        timeout_ms);
  }

  // radclient's request, served by the owners while it waits.
  coa_result radclient_while(nas_owner &nas, const char *type, const std::string &attrs) {
    coa_result r;
    std::atomic<bool> done{false};
    std::thread client([&] {
      r = radclient(radius_owner_coa_port(nas.owner), type, attrs, server.dir.path);
      done = true;
    });
    nas.run([&] { return done.load(); }, 10000);
    client.join();
    return r;
  }
};

// FreeRADIUS accepts dave with a Filter-Id that this NAS does not have: the
// session cannot install the Accept, so the station is told EAP-Failure,
// the port never opens and the PEAP MSK goes nowhere.
TEST_F(dot1x_wired, AcceptWithAnUnknownFilterGrantsNothing) {
  nas_owner nas(server.auth_port, server.acct_port, false, false);
  struct dot1x_owner *owner = make_owner(nas);
  ASSERT_NE(owner, nullptr);
  start_supplicant(
      "  eap=PEAP\n  identity=\"dave\"\n  password=\"peap-secret\"\n  ca_cert=\"@D@/ca.pem\"\n"
      "  phase1=\"peaplabel=0\"\n  phase2=\"auth=MSCHAPV2\"\n");
  const struct dot1x_diag &diag = *dot1x_owner_diag(owner);
  ASSERT_TRUE(nas.run([&] { return diag.AuthFailWhileAuthenticating + diag.AuthSuccessWhileAuthenticating > 0; },
                      20000))
      << nas.counts() << "\n" << read_file(supp_log).substr(0, 20000);
  EXPECT_EQ(diag.AuthSuccessWhileAuthenticating, 0u);
  EXPECT_EQ(diag.AuthFailWhileAuthenticating, 1u);
  struct dot1x_auth *pae = dot1x_owner_port(owner, kStation);
  ASSERT_NE(pae, nullptr);
  EXPECT_EQ(pae->pae_state, DOT1X_PAE_HELD);
  EXPECT_NE(pae->authPortStatus, DOT1X_AUTHORIZED);
  EXPECT_EQ(events.keys, 0) << "no MSK for an Accept that was not installed";
  EXPECT_EQ(nas.authorized, 0);
  ASSERT_FALSE(events.codes.empty());
  EXPECT_EQ(events.codes.back(), EAP_CODE_FAILURE) << "the station is told EAP-Failure";
  EXPECT_NE(status("suppPortStatus"), "Authorized");
  stop_supplicant();
  dot1x_owner_delete(owner);
}

// A Disconnect-Request from radclient for an authorized station: the port
// is unauthorized before the Disconnect-ACK goes out, and the station,
// asked again, authenticates again through the same session. An expired
// Session-Timeout (erin's, 2 s) ends the authorization the same way.
TEST_F(dot1x_wired, EndedAuthorizationReachesThePort) {
  nas_owner nas(server.auth_port, server.acct_port, true, false);
  struct dot1x_owner *owner = make_owner(nas);
  ASSERT_NE(owner, nullptr);
  const struct dot1x_diag &diag = *dot1x_owner_diag(owner);
  {
    SCOPED_TRACE("Disconnect-Request");
    start_supplicant(kMd5);
    ASSERT_TRUE(port_in(nas, owner, DOT1X_PAE_AUTHENTICATED, 20000)) << nas.counts();
    const u32 successes = diag.AuthSuccessWhileAuthenticating;
    coa_result r = radclient_while(nas, "disconnect", "Calling-Station-Id = \"02-D1-00-00-00-02\"\n");
    EXPECT_EQ(r.code, "Disconnect-ACK") << r.error;
    ASSERT_EQ(events.deauthorized.size(), 1u);
    EXPECT_EQ(events.deauthorized[0], 1u);
    EXPECT_EQ(events.status_then[0], DOT1X_UNAUTHORIZED) << "the port closed before the ACK";
    ASSERT_TRUE(nas.run([&] { return diag.AuthSuccessWhileAuthenticating > successes; }, 20000)) << nas.counts();
    EXPECT_EQ(dot1x_owner_port(owner, kStation)->authPortStatus, DOT1X_AUTHORIZED);
    EXPECT_EQ(nas.authorized, 2);
    stop_supplicant();
    ASSERT_EQ(dot1x_owner_remove(owner, kStation), 0);
  }
  {
    SCOPED_TRACE("Session-Timeout");
    events.deauthorized.clear();
    events.status_then.clear();
    start_supplicant("  eap=MD5\n  identity=\"erin\"\n  password=\"md5-secret\"\n");
    ASSERT_TRUE(port_in(nas, owner, DOT1X_PAE_AUTHENTICATED, 20000)) << nas.counts();
    ASSERT_TRUE(nas.run([&] { return !events.deauthorized.empty(); }, 8000)) << "the session timeout expired";
    EXPECT_EQ(events.deauthorized[0], 2u);
    EXPECT_EQ(events.status_then[0], DOT1X_UNAUTHORIZED);
    stop_supplicant();
  }
  dot1x_owner_delete(owner);
}

// Forty stations forged by scapy send EAPOL-Start from the supplicant's
// side and never answer: they cannot take every port. The real station
// then gets one and authenticates, and the forged ports that are left are
// reclaimed once their time to authenticate (3 s) has run out.
TEST_F(dot1x_wired, ForgedSourcesDoNotTakeEveryPort) {
  const std::string probe = capture(std::string(kPython) + " -c 'import scapy.all' 2>&1; echo $?");
  if (probe.find_last_not_of("\n") == std::string::npos || probe.substr(probe.find_last_not_of("\n")) != "0")
    GTEST_FAIL() << "scapy is not available to " << kPython << " (apt-get install python3-scapy)";
  nas_owner nas(server.auth_port, server.acct_port, false, false);
  struct dot1x_owner *owner = make_owner(nas, 3000);
  ASSERT_NE(owner, nullptr);
  const std::string script =
      "from scapy.all import Ether, EAPOL, sendp\n"
      "frames = [Ether(src='02:66:00:00:00:%02x' % i, dst='01:80:c2:00:00:03') / EAPOL(version=2, type=1)"
      " for i in range(1, 41)]\n"
      "sendp(frames, iface='" + if_supp + "', verbose=False)\n";
  write_file(server.dir.path + "/forge.py", script);
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread forger([&] {
    rc = sh("ip netns exec " + ns_supp + " " + kPython + " " + server.dir.path + "/forge.py");
    done = true;
  });
  nas.run([&] { return done.load(); }, 20000);
  forger.join();
  ASSERT_EQ(rc, 0);
  const struct dot1x_stats &stats = *dot1x_owner_stats(owner);
  ASSERT_TRUE(nas.run([&] { return stats.EapolStartFramesRx >= 40; }, 5000)) << stats.EapolStartFramesRx;
  u32 held = 0;
  for (int i = 1; i <= 40; i++) {
    const u8 sta[6] = {0x02, 0x66, 0x00, 0x00, 0x00, static_cast<u8>(i)};
    held += dot1x_owner_port(owner, sta) != nullptr;
  }
  printf("  forged stations holding a port: %u, reclaimed %u, refused %u\n", held, dot1x_owner_reclaimed(owner),
         dot1x_owner_refused(owner));
  EXPECT_LE(held, DOT1X_OWNER_PORTS_MAX - DOT1X_OWNER_PORTS_RESERVED);

  start_supplicant(kMd5);
  ASSERT_TRUE(port_in(nas, owner, DOT1X_PAE_AUTHENTICATED, 20000)) << nas.counts();
  EXPECT_TRUE(nas.run([&] { return status("suppPortStatus") == "Authorized"; }, 5000));
  ASSERT_TRUE(nas.run(
      [&] {
        for (int i = 1; i <= 40; i++) {
          const u8 sta[6] = {0x02, 0x66, 0x00, 0x00, 0x00, static_cast<u8>(i)};
          if (dot1x_owner_port(owner, sta))
            return false;
        }
        return true;
      },
      8000))
      << "the forged ports are reclaimed";
  EXPECT_EQ(dot1x_owner_port(owner, kStation)->authPortStatus, DOT1X_AUTHORIZED) << "the real station keeps its port";
  stop_supplicant();
  dot1x_owner_delete(owner);
}

}  // namespace

// What a wired 802.1X port may grant, against real peers: wpa_supplicant
// on a veth in a network namespace of the test, the PAE owner with its
// packet socket on the other end in a second namespace, FreeRADIUS on
// loopback as the EAP server and radclient as the dynamic-authorization
// client, and stations forged by scapy on the supplicant's side. An Accept
// the session refuses grants nothing; a Disconnect-Request and an expired
// Session-Timeout take the authorization from the port, and one that asks
// for reauthentication asks the station again, as a CoA-Request
// Authorize-Only does; every ended session has one Stop with its cause;
// forged sources do not keep the ports from a real station, not even while
// they flood its exchange or answer the requests they cannot see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../common/shell.h"
#include "aaa/radius_db.h"
#include "eap_server.h"
#include "radius_harness.h"
#include "wired_link.h"

using namespace radius_test;

namespace {

const u8 kStation[6] = {0x02, 0xd1, 0x00, 0x00, 0x00, 0x02};
const std::string kMd5 = "  eap=MD5\n  identity=\"alice\"\n  password=\"md5-secret\"\n";

// What the PAE owner reports.
struct port_events {
  int keys = 0;
  std::vector<u16> deauthorized;   // reason codes
  std::vector<u8> status_then;     // the port status when each was reported
  std::vector<u8> codes;           // EAP code of every EAP-Packet sent
  struct dot1x_owner *owner = nullptr;
  // Blind forgers (sources 02:77:00:00:00:xx): whether the last EAP packet
  // sent to each was an identity request, and how often one of them then
  // got something else (its answer was taken and went to the server).
  std::map<u8, bool> forger_asked;
  u32 forger_answers_taken = 0;
};

const u8 kForgerPrefix[5] = {0x02, 0x77, 0x00, 0x00, 0x00};

struct dot1x_wired : wired_link {
  port_events events;

  dot1x_wired() : wired_link("w1x") {
    server.extra_users =
        "\"dave\" Cleartext-Password := \"peap-secret\"\n\tFilter-Id = \"no-such-filter\"\n"
        "\"erin\" Cleartext-Password := \"md5-secret\"\n\tSession-Timeout = 2\n"
        "\"frank\" Cleartext-Password := \"md5-secret\"\n\tSession-Timeout = 3,\n\tTermination-Action = RADIUS-Request\n"
        // The accounting paths: a reauthentication whose first request
        // echoes the State named here is rejected.
        "\"lara\" Cleartext-Password := \"md5-secret\"\n"
        "\"ivy\" Cleartext-Password := \"md5-secret\"\n"
        "\"gina\" Cleartext-Password := \"md5-secret\"\n\tSession-Timeout = 4\n"
        "\"gwen\" State == \"reject-me\", Auth-Type := Reject\n"
        "\"gwen\" Cleartext-Password := \"md5-secret\"\n\tSession-Timeout = 60\n"
        "\"hank\" State == \"reauthenticate\", Auth-Type := Reject\n"
        "\"hank\" Cleartext-Password := \"md5-secret\"\n\tSession-Timeout = 2,\n\tTermination-Action = RADIUS-Request\n";
  }

  // The owner's packet socket opens inside the authenticator's namespace.
  struct dot1x_owner *make_owner(nas_owner &nas, u32 unauthenticated_ms = 0, u8 reauth_max = 2) {
    struct dot1x_owner_config config{};
    memcpy(config.params, DOT1X_DEFAULT_PARAMS, DOT1X_PARAMS_SIZE);
    config.params[4] = reauth_max;
    config.radius = nas.owner;
    config.sched = nas.sched;
    config.hook_arg = &events;
    config.unauthenticated_ms = unauthenticated_ms;
    config.on_key = [](void *arg, const u8 *, const u8 *, const char *) { static_cast<port_events *>(arg)->keys++; };
    config.on_send = [](void *arg, const u8 *sta, const u8 *frame, u32 length) {
      auto *e = static_cast<port_events *>(arg);
      if (length <= 4 || frame[1] != IEEE8021X_TYPE_EAP_PACKET)
        return;
      e->codes.push_back(frame[4]);
      if (memcmp(sta, kForgerPrefix, sizeof kForgerPrefix) != 0)
        return;
      const bool identity = length >= 9 && frame[4] == EAP_CODE_REQUEST && frame[8] == EAP_TYPE_IDENTITY;
      bool &asked = e->forger_asked[sta[5]];
      if (asked && !identity)
        e->forger_answers_taken++;
      asked = identity;
    };
    config.on_deauthorized = [](void *arg, const u8 sta[6], u16 reason) {
      auto *e = static_cast<port_events *>(arg);
      e->deauthorized.push_back(reason);
      struct dot1x_auth *pae = dot1x_owner_port(e->owner, sta);
      e->status_then.push_back(pae ? pae->authPortStatus : 0);
    };
    struct dot1x_owner *owner = open_owner(config);
    events.owner = owner;
    return owner;
  }

  bool port_in(nas_owner &nas, struct dot1x_owner *owner, u8 state, int timeout_ms) {
    return nas.run(
        [&] {
          struct dot1x_auth *pae = dot1x_owner_port(owner, kStation);
          return pae && pae->pae_state == state;
        },
        timeout_ms);
  }

  // Whether scapy runs under the system's Python.
  static bool have_scapy() {
    const std::string probe = capture(std::string(kPython) + " -c 'import scapy.all' 2>&1; echo $?");
    const size_t last = probe.find_last_not_of("\n");
    return last != std::string::npos && probe.substr(last) == "0";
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

// frank's Session-Timeout of 3 s comes with Termination-Action
// RADIUS-Request: at its end the port asks wpa_supplicant again while it
// stays authorized, the new Access-Request echoes the Accept's State, and
// the new Accept renews the authorization; the accounting session of the
// first ends with a Stop for Session-Timeout and a new one starts. Then
// the station stops answering (SIGSTOP): at the next Session-Timeout it is
// asked, says nothing, and loses the port within the PAE's time-outs; the
// session ends with its Stop.
TEST_F(dot1x_wired, SessionTimeoutAsksTheStationAgain) {
  nas_owner nas(server.auth_port, server.acct_port, false, true);
  // One attempt at reauthentication (reAuthMax 1): a silent station is out
  // after one identity request's retransmissions.
  struct dot1x_owner *owner = make_owner(nas, 0, 1);
  ASSERT_NE(owner, nullptr);
  const struct dot1x_diag &diag = *dot1x_owner_diag(owner);
  start_supplicant("  eap=MD5\n  identity=\"frank\"\n  password=\"md5-secret\"\n");
  ASSERT_TRUE(port_in(nas, owner, DOT1X_PAE_AUTHENTICATED, 20000)) << nas.counts();
  struct radius_db_entry *entry = radius_db_find_entry(nas.db(), kStation);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->authz.session_timeout, 3u);
  const std::string first_session = entry->session_id;
  auto identity_requests = [&] {
    return std::count(events.codes.begin(), events.codes.end(), EAP_CODE_REQUEST);
  };
  const auto asked = identity_requests();
  const u32 requests = nas.stats().requests;

  // Asked again at the Session-Timeout, and authorized again.
  ASSERT_TRUE(nas.run([&] { return nas.authorized >= 2; }, 12000))
      << "no second authorization: " << nas.counts() << " reauthentications " << diag.AuthReauthsWhileAuthenticated;
  EXPECT_GE(diag.AuthReauthsWhileAuthenticated, 1u);
  EXPECT_GT(identity_requests(), asked) << "the station was asked again";
  EXPECT_GT(nas.stats().requests, requests + 1) << "the new exchange went to the server";
  EXPECT_TRUE(events.deauthorized.empty()) << "the port closed while the station answered";
  EXPECT_EQ(dot1x_owner_port(owner, kStation)->authPortStatus, DOT1X_AUTHORIZED);
  EXPECT_EQ(entry->state, RADIUS_IDLE);
  EXPECT_NE(std::string(entry->session_id), first_session) << "a new accounting session";
  // The Acct-Terminate-Cause of a session's Stop in the server's detail
  // file, once it is there.
  auto stop_cause = [&](const std::string &session) {
    std::string cause;
    nas.run(
        [&] {
          for (const auto &r : detail_records(server.detail()))
            if (r.count("Acct-Status-Type") && r.at("Acct-Status-Type") == "Stop" &&
                r.at("Acct-Session-Id") == session)
              cause = r.count("Acct-Terminate-Cause") ? r.at("Acct-Terminate-Cause") : "(none)";
          return !cause.empty();
        },
        5000);
    return cause;
  };
  EXPECT_EQ(stop_cause(first_session), "Session-Timeout") << server.detail();

  // A station that does not answer loses its port.
  ASSERT_EQ(kill(supplicant, SIGSTOP), 0);
  const std::string second_session = entry->session_id;
  ASSERT_TRUE(nas.run([&] { return dot1x_owner_port(owner, kStation)->authPortStatus != DOT1X_AUTHORIZED; }, 20000))
      << "the silent station kept its port";
  EXPECT_EQ(entry->state, RADIUS_INITIALIZE) << "the session still holds an authorization";
  EXPECT_EQ(stop_cause(second_session), "Session-Timeout") << "the silent station's session\n" << server.detail();
  kill(supplicant, SIGCONT);
  stop_supplicant();
  dot1x_owner_delete(owner);
}

// Every way a wired session ends, against FreeRADIUS, radclient and
// wpa_supplicant over MD5, each with a user of its own: an EAPOL-Logoff, a
// Disconnect-Request, an expired Session-Timeout, a CoA-Request
// Authorize-Only that the station passes (the session goes on
// re-authorized with the new Accept's Session-Timeout, which then ends
// it), one whose reauthentication the server rejects, and a rejected
// reauthentication at a Session-Timeout with Termination-Action
// RADIUS-Request. The server's detail file then holds exactly one Stop
// for each Start, with the cause of what ended it. Before, the CoA left
// the port open for good, the session waiting with no Session-Timeout
// running, and a rejected reauthentication at the Session-Timeout was
// stopped as Session-Timeout.
TEST_F(dot1x_wired, EverySessionStopsOnceWithItsCause) {
  nas_owner nas(server.auth_port, server.acct_port, true, true);
  struct dot1x_owner *owner = make_owner(nas);
  ASSERT_NE(owner, nullptr);
  const std::string station = "Calling-Station-Id = \"02-D1-00-00-00-02\"\n";
  // The station stops answering: nothing it does afterwards opens a new
  // session (it is killed while stopped).
  auto silence = [&] { ASSERT_EQ(kill(supplicant, SIGSTOP), 0); };
  auto closed = [&](int timeout_ms) {
    return nas.run(
        [&] {
          struct dot1x_auth *pae = dot1x_owner_port(owner, kStation);
          return pae && pae->authPortStatus != DOT1X_AUTHORIZED;
        },
        timeout_ms);
  };
  auto authorize_only = [&](const char *state) {
    const u32 naks = nas.stats().naks;
    radclient_while(nas, "coa", station + "Service-Type = Authorize-Only\nState = \"" + state + "\"\n");
    EXPECT_EQ(nas.stats().naks, naks + 1) << "answered Request-Initiated: " << nas.counts();
  };
  struct row {
    const char *user;
    std::function<void()> end;  // ends the station's authorization
    std::vector<std::string> causes;
  };
  const std::vector<row> rows = {
      {"lara",
       [&] {
         cli("logoff");
         EXPECT_TRUE(closed(5000)) << "EAPOL-Logoff";
       },
       {"User-Request"}},
      {"ivy",
       [&] {
         silence();
         coa_result r = radclient_while(nas, "disconnect", station);
         EXPECT_TRUE(closed(1000)) << "Disconnect-Request " << r.code;
       },
       {"Admin-Reset"}},
      {"erin",
       [&] {
         silence();
         EXPECT_TRUE(closed(8000)) << "Session-Timeout";
       },
       {"Session-Timeout"}},
      {"gina",
       [&] {
         const int authorized = nas.authorized;
         const u32 requests = nas.stats().requests;
         authorize_only("recheck");
         ASSERT_TRUE(nas.run([&] { return nas.authorized > authorized; }, 10000))
             << "the station was not authorized again: " << nas.counts();
         EXPECT_GT(nas.stats().requests, requests + 1) << "the re-check went to the server";
         struct radius_db_entry *entry = radius_db_find_entry(nas.db(), kStation);
         ASSERT_NE(entry, nullptr);
         EXPECT_EQ(entry->state, RADIUS_IDLE);
         EXPECT_EQ(entry->authz.session_timeout, 4u);
         EXPECT_TRUE(timer_ispending(&entry->session_timer)) << "the re-authorized session has its limit";
         EXPECT_TRUE(events.deauthorized.empty()) << "the port closed during the re-check";
         EXPECT_EQ(dot1x_owner_port(owner, kStation)->authPortStatus, DOT1X_AUTHORIZED);
         silence();
         EXPECT_TRUE(closed(10000)) << "the new Session-Timeout did not end the session";
       },
       {"Admin-Reset", "Session-Timeout"}},
      {"gwen",
       [&] {
         authorize_only("reject-me");
         EXPECT_TRUE(closed(10000)) << "the rejected re-check left the port open";
       },
       {"Reauthentication-Failure"}},
      {"hank", [&] { EXPECT_TRUE(closed(10000)) << "the rejected reauthentication left the port open"; },
       {"Reauthentication-Failure"}},
  };
  // The Starts and Stops of a user in the detail file, by session.
  auto records_of = [&](const std::string &user, std::vector<std::string> &starts,
                        std::vector<std::pair<std::string, std::string>> &stops) {
    starts.clear();
    stops.clear();
    for (const auto &r : detail_records(server.detail())) {
      if (!r.count("User-Name") || r.at("User-Name") != user || !r.count("Acct-Status-Type"))
        continue;
      const std::string session = r.count("Acct-Session-Id") ? r.at("Acct-Session-Id") : "";
      if (r.at("Acct-Status-Type") == "Start")
        starts.push_back(session);
      else if (r.at("Acct-Status-Type") == "Stop")
        stops.emplace_back(session, r.count("Acct-Terminate-Cause") ? r.at("Acct-Terminate-Cause") : "(none)");
    }
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.user);
    events.deauthorized.clear();
    start_supplicant(std::string("  eap=MD5\n  identity=\"") + r.user + "\"\n  password=\"md5-secret\"\n");
    ASSERT_TRUE(port_in(nas, owner, DOT1X_PAE_AUTHENTICATED, 20000)) << nas.counts();
    r.end();
    std::vector<std::string> starts;
    std::vector<std::pair<std::string, std::string>> stops;
    nas.run(
        [&] {
          records_of(r.user, starts, stops);
          return stops.size() >= r.causes.size();
        },
        5000);
    kill(supplicant, SIGKILL);
    reap(supplicant, 3000);
    supplicant = -1;
    ASSERT_EQ(dot1x_owner_remove(owner, kStation), 0);
    nas.run([&] { return nas.stats().requests == nas.stats().replies; }, 3000);
    records_of(r.user, starts, stops);
    std::vector<std::string> causes;
    for (const auto &stop : stops)
      causes.push_back(stop.second);
    EXPECT_EQ(causes, r.causes) << server.detail();
    EXPECT_EQ(starts.size(), stops.size()) << "one Stop per Start";
    for (size_t i = 0; i < starts.size() && i < stops.size(); ++i)
      EXPECT_EQ(stops[i].first, starts[i]) << "the Stop of session " << i;
  }
  dot1x_owner_delete(owner);
}

// Forty stations forged by scapy send EAPOL-Start from the supplicant's
// side and never answer: they cannot take every port. The real station
// then gets one and authenticates, and the forged ports that are left are
// reclaimed once their time to authenticate (3 s) has run out.
TEST_F(dot1x_wired, ForgedSourcesDoNotTakeEveryPort) {
  if (!have_scapy())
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

namespace {

// EAPOL-Starts from random unicast sources, as fast as a loop with a short
// pause sends them from the supplicant's side, until the stop file appears
// (at most 120 s). Frames are built as bytes: scapy only sends them.
const char kFlood[] = R"(import os, random, sys, time
from scapy.all import conf
iface, stop = sys.argv[1], sys.argv[2]
s = conf.L2socket(iface=iface)
end = time.time() + 120
pae = bytes.fromhex('0180c2000003')
while not os.path.exists(stop) and time.time() < end:
    for _ in range(50):
        src = bytes([2]) + random.randbytes(5)
        if src != bytes.fromhex('02d100000002'):
            s.send(pae + src + bytes.fromhex('888e02010000') + bytes(42))
    time.sleep(0.01)
)";

// PEAP and EAP-TLS need many round trips, each an answer the station
// prepares while forged EAPOL-Starts from random sources keep arriving:
// the station authenticates all the same, and the flood went on through
// its whole exchange, the forged sources taking each other's ports.
TEST_F(dot1x_wired, AuthenticatesUnderAFloodOfForgedStarts) {
  if (!have_scapy())
    GTEST_FAIL() << "scapy is not available to " << kPython << " (apt-get install python3-scapy)";
  const std::vector<std::pair<const char *, std::string>> methods = {
      {"PEAP/MSCHAPv2",
       "  eap=PEAP\n  identity=\"bob\"\n  password=\"peap-secret\"\n  ca_cert=\"@D@/ca.pem\"\n"
       "  phase1=\"peaplabel=0\"\n  phase2=\"auth=MSCHAPV2\"\n"},
      {"EAP-TLS",
       "  eap=TLS\n  identity=\"tls-client\"\n  ca_cert=\"@D@/ca.pem\"\n  client_cert=\"@D@/client.pem\"\n"
       "  private_key=\"@D@/client.key\"\n"},
  };
  nas_owner nas(server.auth_port, server.acct_port, false, false);
  struct dot1x_owner *owner = make_owner(nas);
  ASSERT_NE(owner, nullptr);
  const struct dot1x_stats &stats = *dot1x_owner_stats(owner);
  const std::string script = server.dir.path + "/flood.py", stop = server.dir.path + "/flood.stop";
  write_file(script, kFlood);
  pid_t flood = spawn_with("/usr/sbin/ip", {"netns", "exec", ns_supp, kPython, script, if_supp, stop},
                           environment(""), -1, -1, -1);
  ASSERT_GT(flood, 0);
  for (const auto &[method, network] : methods) {
    SCOPED_TRACE(method);
    const u32 started = stats.EapolStartFramesRx;
    ASSERT_TRUE(nas.run([&] { return stats.EapolStartFramesRx >= started + 100; }, 20000))
        << "the flood does not arrive: " << stats.EapolStartFramesRx;
    const u32 before = stats.EapolStartFramesRx, reclaimed = dot1x_owner_reclaimed(owner);
    start_supplicant(network);
    const bool authenticated = port_in(nas, owner, DOT1X_PAE_AUTHENTICATED, 40000);
    const u32 during = stats.EapolStartFramesRx - before;
    printf("  %s: %u forged EAPOL-Starts during the exchange, %u ports reclaimed, %u sources refused\n", method,
           during, dot1x_owner_reclaimed(owner) - reclaimed, dot1x_owner_refused(owner));
    EXPECT_TRUE(authenticated) << nas.counts() << "\n" << read_file(supp_log).substr(0, 4000);
    EXPECT_GE(during, 50u) << "the flood did not run through the exchange";
    EXPECT_GT(dot1x_owner_reclaimed(owner), reclaimed) << "the forged sources took no ports";
    EXPECT_TRUE(nas.run([&] { return status("suppPortStatus") == "Authorized"; }, 5000));
    stop_supplicant();
    dot1x_owner_remove(owner, kStation);
  }
  write_file(stop, "");
  reap(flood, 5000);
  dot1x_owner_delete(owner);
}

}  // namespace

namespace {

// Fifty blind forgers on the supplicant's side, each once a second: an
// EAPOL-Start from its own address, then at once a Response/Identity with
// identifier 0, as if it had seen the request sent to it. It writes how
// many answers it sent to the count file when the stop file appears (at
// most 90 s).
const char kBlindForgers[] = R"(import os, sys, time
from scapy.all import conf
iface, stop, count = sys.argv[1], sys.argv[2], sys.argv[3]
s = conf.L2socket(iface=iface)
pae = bytes.fromhex('0180c2000003')
identity = b'forger'
eap = bytes([2, 0, 0, 5 + len(identity), 1]) + identity
start = bytes.fromhex('888e02010000').ljust(46, b'\0')
answer = (bytes.fromhex('888e0200') + len(eap).to_bytes(2, 'big') + eap).ljust(46, b'\0')
sent = 0
end = time.time() + 90
while not os.path.exists(stop) and time.time() < end:
    for i in range(1, 51):
        src = bytes([2, 0x77, 0, 0, 0, i])
        s.send(pae + src + start)
        s.send(pae + src + answer)
        sent += 1
        time.sleep(0.02)
with open(count, 'w') as f:
    f.write(str(sent))
)";

// A default wpa_supplicant authenticates while fifty blind forgers run, and
// their answers are taken no more often than a blind guess of the
// identifier is right (1 in 256). Before, every exchange began with
// identifier 0: twelve forgers held every port that unauthenticated
// stations may have, each answer taken, and the station got none.
TEST_F(dot1x_wired, BlindForgersDoNotKeepAStationOut) {
  if (!have_scapy())
    GTEST_FAIL() << "scapy is not available to " << kPython << " (apt-get install python3-scapy)";
  nas_owner nas(server.auth_port, server.acct_port, false, false);
  struct dot1x_owner *owner = make_owner(nas);
  ASSERT_NE(owner, nullptr);
  const struct dot1x_stats &stats = *dot1x_owner_stats(owner);
  const std::string script = server.dir.path + "/blind.py", stop = server.dir.path + "/blind.stop",
                    count = server.dir.path + "/blind.count";
  write_file(script, kBlindForgers);
  pid_t flood = spawn_with("/usr/sbin/ip", {"netns", "exec", ns_supp, kPython, script, if_supp, stop, count},
                           environment(""), -1, -1, -1);
  ASSERT_GT(flood, 0);
  // Every forger has sent a few times before the station starts.
  EXPECT_TRUE(nas.run([&] { return stats.EapolStartFramesRx >= 150; }, 20000))
      << "the forgers do not arrive: " << stats.EapolStartFramesRx;
  const u32 before = stats.EapolStartFramesRx;
  start_supplicant(kMd5);
  const bool authenticated = port_in(nas, owner, DOT1X_PAE_AUTHENTICATED, 30000);
  const u32 during = stats.EapolStartFramesRx - before;
  EXPECT_TRUE(authenticated) << nas.counts() << "\n" << read_file(supp_log).substr(0, 4000);
  EXPECT_GE(during, 10u) << "the flood did not run while the station authenticated";
  // The forgers go on for a while with the station in.
  nas.run([] { return false; }, 5000);
  EXPECT_EQ(dot1x_owner_port(owner, kStation) ? dot1x_owner_port(owner, kStation)->authPortStatus : 0,
            DOT1X_AUTHORIZED)
      << "the station lost its port to the forgers";
  write_file(stop, "");
  nas.run([&] { return !read_file(count).empty(); }, 5000);
  reap(flood, 5000);
  const double answers = atof(read_file(count).c_str());
  const double guessed = answers / 256;
  printf("  %.0f blind answers, %u taken (a blind guess: %.1f), %u reclaimed, %u refused\n", answers,
         events.forger_answers_taken, guessed, dot1x_owner_reclaimed(owner), dot1x_owner_refused(owner));
  ASSERT_GT(answers, 0) << "the forgers wrote no count";
  // Six standard deviations above a blind guess, and a little room.
  EXPECT_LE(events.forger_answers_taken, guessed + 6 * sqrt(guessed) + 3);
  stop_supplicant();
  dot1x_owner_delete(owner);
}

}  // namespace

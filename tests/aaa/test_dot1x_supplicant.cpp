// The 802.1X port end to end: wpa_supplicant on a wired veth in a network
// namespace of the test, the PAE owner with its packet socket on the other
// end in a second namespace, and FreeRADIUS on loopback as the EAP server
// (EAP-MD5, PEAP/MSCHAPv2, EAP-TLS with certificates made by openssl).
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <netinet/in.h>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "../common/shell.h"
#include "../common/tshark.h"
#include "clock.h"
#include "aaa/radius_db.h"
#include "eap_server.h"
#include "radius_harness.h"
#include "wired_link.h"

using namespace radius_test;

namespace {

const char *const kTshark = "/usr/bin/tshark";

std::string hex(const u8 *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// What the PAE owner reports.
struct port_events {
  std::vector<std::string> msks;
  std::vector<std::string> identities;
  std::vector<std::pair<u32, u8>> sent;  // milliseconds, EAP code of each EAP-Packet sent
};

// An EAP response as it came from the station, and the method it was for.
struct eap_response {
  std::string method;
  std::string bytes;
};

struct dot1x_supplicant : wired_link {
  dot1x_supplicant() : wired_link("d1x") {}

  // A packet socket on the authenticator's end of the link: it sees the
  // station's EAPOL frames as they arrived, beside the owner's own socket.
  int open_wire() {
    return in_auth([&] {
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_PAE));
      struct sockaddr_ll at{};
      at.sll_family = AF_PACKET;
      at.sll_protocol = htons(ETH_P_PAE);
      at.sll_ifindex = static_cast<int>(if_nametoindex(if_auth.c_str()));
      if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0) {
        close(fd);
        fd = -1;
      }
      return fd;
    });
  }

  // The EAP responses that reached the wire socket since the last call.
  static void read_wire(int fd, const std::string &method, std::vector<eap_response> &out) {
    u8 frame[4096];
    struct sockaddr_ll from{};
    socklen_t size = sizeof from;
    for (ssize_t n; (n = recvfrom(fd, frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from),
                                  &size)) >= 0;
         size = sizeof from) {
      // Ethernet header, EAPOL header of type EAP-Packet, EAP Response.
      if (from.sll_pkttype == PACKET_OUTGOING || n < 22 || frame[12] != 0x88 || frame[13] != 0x8e || frame[15] != 0 ||
          frame[18] != 2)
        continue;
      size_t length = static_cast<size_t>(frame[20]) << 8 | frame[21];
      if (length < 4 || 18 + length > static_cast<size_t>(n))
        continue;
      out.push_back({method, std::string(reinterpret_cast<const char *>(frame + 18), length)});
    }
  }

  // The MSK that wpa_supplicant logged with -K.
  std::string supplicant_msk() {
    std::string text = read_file(supp_log);
    std::smatch m;
    std::string last;
    std::regex re("EAP-[A-Z]+: Derived key - hexdump\\(len=64\\):([0-9a-f ]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    last.erase(std::remove(last.begin(), last.end(), ' '), last.end());
    return last;
  }

  static void on_key(void *arg, const u8 *, const u8 *msk, const char *identity) {
    auto *events = static_cast<port_events *>(arg);
    events->msks.push_back(hex(msk, RADIUS_EAP_KEY_SIZE));
    events->identities.push_back(identity ? identity : "");
  }
  static void on_send(void *arg, const u8 *, const u8 *frame, u32 length) {
    auto *events = static_cast<port_events *>(arg);
    if (length > 4 && frame[1] == 0)
      events->sent.push_back({clock_ms(), frame[4]});
  }
};

const u8 kStation[6] = {0x02, 0xd1, 0x00, 0x00, 0x00, 0x02};

void print_counters(const struct dot1x_stats &s, const struct dot1x_diag &d) {
  printf("dot1xAuthStatsTable\n");
  const std::pair<const char *, u32> stats[] = {
      {"EapolFramesRx", s.EapolFramesRx},
      {"EapolFramesTx", s.EapolFramesTx},
      {"EapolStartFramesRx", s.EapolStartFramesRx},
      {"EapolLogoffFramesRx", s.EapolLogoffFramesRx},
      {"EapolRespIdFramesRx", s.EapolRespIdFramesRx},
      {"EapolRespFramesRx", s.EapolRespFramesRx},
      {"EapolReqIdFramesTx", s.EapolReqIdFramesTx},
      {"EapolReqFramesTx", s.EapolReqFramesTx},
      {"InvalidEapolFramesRx", s.InvalidEapolFramesRx},
      {"EapLengthErrorFramesRx", s.EapLengthErrorFramesRx},
      {"LastEapolFrameVersion", s.LastEapolFrameVersion},
  };
  for (const auto &[name, value] : stats)
    printf("  %-36s %u\n", name, value);
  printf("  %-36s %s\n", "LastEapolFrameSource", hex(s.LastEapolFrameSource, 6).c_str());
  printf("dot1xAuthDiagTable\n");
  const std::pair<const char *, u32> diag[] = {
      {"EntersConnecting", d.EntersConnecting},
      {"EapLogoffsWhileConnecting", d.EapLogoffsWhileConnecting},
      {"EntersAuthenticating", d.EntersAuthenticating},
      {"AuthSuccessWhileAuthenticating", d.AuthSuccessWhileAuthenticating},
      {"AuthTimeoutsWhileAuthenticating", d.AuthTimeoutsWhileAuthenticating},
      {"AuthFailWhileAuthenticating", d.AuthFailWhileAuthenticating},
      {"AuthEapStartsWhileAuthenticating", d.AuthEapStartsWhileAuthenticating},
      {"AuthEapLogoffWhileAuthenticating", d.AuthEapLogoffWhileAuthenticating},
      {"AuthReauthsWhileAuthenticated", d.AuthReauthsWhileAuthenticated},
      {"AuthEapStartsWhileAuthenticated", d.AuthEapStartsWhileAuthenticated},
      {"AuthEapLogoffWhileAuthenticated", d.AuthEapLogoffWhileAuthenticated},
      {"BackendResponses", d.BackendResponses},
      {"BackendAccessChallenges", d.BackendAccessChallenges},
      {"BackendOtherRequestsToSupplicant", d.BackendOtherRequestsToSupplicant},
      {"BackendAuthSuccesses", d.BackendAuthSuccesses},
      {"BackendAuthFails", d.BackendAuthFails},
  };
  for (const auto &[name, value] : diag)
    printf("  %-36s %u\n", name, value);
}

struct method_case {
  const char *method;
  std::string network;  // @D@ stands for the server's directory
  bool keys;            // the method derives an MSK
};

// The most EAP bytes that one EAP-Message attribute holds.
constexpr size_t kPieceMax = 253;

// An Access-Request as it went to the server: the values of its
// EAP-Message attributes in order, and the length of the EAP message that
// tshark joined from them.
struct radius_request {
  int frame = 0;
  std::string packet;  // the RADIUS packet as sent
  std::vector<std::string> pieces;
  int eap_length = -1;
};

// The Access-Requests to port in the classic pcap file path (an Ethernet
// capture of loopback), each once: a retransmission (same identifier and
// authenticator) is the same request. Their attributes are read from the
// frames; the joined EAP length is tshark's, by running base on the file.
std::vector<radius_request> read_requests(const std::string &path, u16 port, const std::string &base) {
  std::vector<radius_request> out;
  std::string file = read_file(path);
  const u8 *p = reinterpret_cast<const u8 *>(file.data());
  size_t size = file.size();
  u32 magic = size >= 24 ? p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24 : 0;
  EXPECT_EQ(magic, 0xa1b2c3d4u) << "not a little-endian classic pcap file";
  EXPECT_EQ(size >= 24 ? p[20] : 0, 1) << "not an Ethernet capture";
  if (magic != 0xa1b2c3d4u || p[20] != 1)
    return out;
  std::vector<std::string> seen;
  int frame = 0;
  for (size_t at = 24; at + 16 <= size;) {
    u32 caplen = p[at + 8] | p[at + 9] << 8 | p[at + 10] << 16 | static_cast<u32>(p[at + 11]) << 24;
    const u8 *f = p + at + 16;
    at += 16 + caplen;
    ++frame;
    if (at > size || caplen < 14 + 20 + 8 + 20 || f[12] != 0x08 || f[13] != 0x00)
      continue;
    const u8 *ip = f + 14;
    size_t ihl = (ip[0] & 15) * 4u;
    if (ip[9] != IPPROTO_UDP || 14 + ihl + 8 + 20 > caplen)
      continue;
    const u8 *udp = ip + ihl;
    const u8 *radius = udp + 8;
    size_t length = static_cast<size_t>(radius[2]) << 8 | radius[3];
    if ((udp[2] << 8 | udp[3]) != port || radius[0] != 1 || length < 20 || 14 + ihl + 8 + length > caplen)
      continue;
    std::string key(reinterpret_cast<const char *>(radius + 1), 1);
    key.append(reinterpret_cast<const char *>(radius + 4), 16);
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      continue;
    seen.push_back(key);
    radius_request r;
    r.frame = frame;
    r.packet.assign(reinterpret_cast<const char *>(radius), length);
    for (size_t a = 20; a + 2 <= length && radius[a + 1] >= 2 && a + radius[a + 1] <= length; a += radius[a + 1])
      if (radius[a] == 79)
        r.pieces.emplace_back(reinterpret_cast<const char *>(radius + a + 2), radius[a + 1] - 2u);
    if (!r.pieces.empty())
      out.push_back(r);
  }
  std::istringstream lines(capture(base + "-Y 'radius.code == 1' -T fields -e frame.number -e eap.len 2>/dev/null"));
  std::map<int, int> joined;
  for (std::string line; std::getline(lines, line);) {
    int number = 0, length = -1;
    if (sscanf(line.c_str(), "%d %d", &number, &length) == 2)
      joined[number] = length;
  }
  for (radius_request &r : out)
    if (joined.count(r.frame))
      r.eap_length = joined[r.frame];
  return out;
}

TEST_F(dot1x_supplicant, EachMethodSucceeds) {
  const std::vector<method_case> cases = {
      {"EAP-MD5", "  eap=MD5\n  identity=\"alice\"\n  password=\"md5-secret\"\n", false},
      {"PEAP/MSCHAPv2",
       "  eap=PEAP\n  identity=\"bob\"\n  password=\"peap-secret\"\n  ca_cert=\"@D@/ca.pem\"\n"
       "  phase1=\"peaplabel=0\"\n  phase2=\"auth=MSCHAPV2\"\n",
       true},
      // The client certificate goes in responses of about 1400 bytes.
      {"EAP-TLS",
       "  eap=TLS\n  identity=\"tls-client\"\n  ca_cert=\"@D@/ca.pem\"\n  client_cert=\"@D@/client.pem\"\n"
       "  private_key=\"@D@/client.key\"\n",
       true},
  };
  // tshark keeps the RADIUS exchange of the whole test; a packet socket on
  // the authenticator's end keeps the EAP responses as the station sent them.
  ASSERT_EQ(access(kTshark, X_OK), 0) << "needs tshark (apt-get install tshark) to read the RADIUS exchange";
  std::string pcap = server.dir.path + "/radius.pcap";
  pid_t tshark = spawn_with(kTshark,
                            {"-q", "-i", "lo", "-f", "udp port " + std::to_string(server.auth_port), "-F", "pcap", "-w", pcap},
                            environment(""), -1, -1, -1);
  ASSERT_TRUE(wait_until([&] { return access(pcap.c_str(), F_OK) == 0; }, 10000)) << "tshark made no capture file";
  usleep(500000);
  int wire = open_wire();
  ASSERT_GE(wire, 0) << strerror(errno);
  std::vector<eap_response> responses;

  nas_owner nas(server.auth_port, server.acct_port, false, false);
  port_events events;
  struct dot1x_owner_config config{};
  memcpy(config.params, DOT1X_DEFAULT_PARAMS, DOT1X_PARAMS_SIZE);
  config.radius = nas.owner;
  config.sched = nas.sched;
  config.hook_arg = &events;
  config.on_key = on_key;
  config.on_send = on_send;
  struct dot1x_owner *owner = open_owner(config);
  ASSERT_NE(owner, nullptr);

  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    size_t keys_before = events.msks.size();
    start_supplicant(c.network);
    struct dot1x_auth *pae = nullptr;
    bool done = nas.run(
        [&] {
          read_wire(wire, c.method, responses);
          pae = dot1x_owner_port(owner, kStation);
          return pae && pae->pae_state == DOT1X_PAE_AUTHENTICATED;
        },
        20000);
    ASSERT_TRUE(done) << nas.counts() << "\n" << read_file(supp_log).substr(0, 20000);
    // Let wpa_supplicant take the EAP-Success.
    nas.run([&] { return status("EAP state") == "SUCCESS"; }, 3000);
    read_wire(wire, c.method, responses);
    std::string pae_state = status("Supplicant PAE state"), eap_state = status("EAP state");
    std::string port = status("suppPortStatus");
    printf("  %-16s wpa_cli: Supplicant PAE state=%s EAP state=%s suppPortStatus=%s\n", c.method, pae_state.c_str(),
           eap_state.c_str(), port.c_str());
    EXPECT_EQ(pae_state, "AUTHENTICATED");
    EXPECT_EQ(eap_state, "SUCCESS");
    EXPECT_EQ(port, "Authorized");
    EXPECT_EQ(pae->authPortStatus, DOT1X_AUTHORIZED);
    EXPECT_EQ((pae->params[1] >> DOT1X_PARAM_PORT_STATUS_SHIFT) & 3, DOT1X_AUTHORIZED);
    EXPECT_EQ((pae->params[1] >> DOT1X_PARAM_PORT_CONTROL_SHIFT) & 3, DOT1X_AUTO);
    EXPECT_EQ(pae->params[0], DOT1X_PAE_AUTHENTICATED << 4 | DOT1X_BE_IDLE);
    if (c.keys) {
      ASSERT_EQ(events.msks.size(), keys_before + 1);
      std::string theirs = supplicant_msk();
      printf("  %-16s MSK %s\n", c.method, events.msks.back().c_str());
      EXPECT_EQ(events.msks.back(), theirs) << capture("grep -i 'msk\\|master\\|key' " + supp_log + " | head -40");
    } else {
      EXPECT_EQ(events.msks.size(), keys_before) << "EAP-MD5 derives no MSK";
    }
    stop_supplicant();
    ASSERT_EQ(dot1x_owner_remove(owner, kStation), 0);
  }
  print_counters(*dot1x_owner_stats(owner), *dot1x_owner_diag(owner));
  dot1x_owner_delete(owner);
  close(wire);

  usleep(500000);
  end_process(tshark, 3000);
  std::string auth_port = std::to_string(server.auth_port);
  std::string base = std::string(kTshark) + " -n -r " + pcap + " -d udp.port==" + auth_port +
                     ",radius -o radius.shared_secret:" + kSecret + " ";
  // What our code sent, the Access-Requests, dissects cleanly: nothing
  // malformed, no expert info of warning severity or above but the
  // security advice on EAP-MD5, which is no fault of the exchange.
  const std::string kWarning = "6291456", kSecurityGroup = "167772160";
  const auto rows = tshark_pcap_fields(
      pcap, {"frame.number", "_ws.malformed", "_ws.expert.severity", "_ws.expert.group", "_ws.expert.message"},
      "-d udp.port==" + auth_port + ",radius -o radius.shared_secret:" + kSecret + " -Y 'radius.code == 1'");
  ASSERT_FALSE(rows.empty()) << "tshark read no Access-Request from the capture";
  for (const auto &row : rows) {
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[1], "") << "frame " << row[0] << " is malformed";
    const auto severities = tshark_values(row[2]), groups = tshark_values(row[3]);
    for (size_t i = 0; i < severities.size() && i < groups.size(); ++i)
      EXPECT_FALSE(std::stoul(severities[i]) >= std::stoul(kWarning) && groups[i] != kSecurityGroup)
          << "frame " << row[0] << ": " << row[4];
  }
  // Every Access-Request carries its EAP message in ceil(L / 253)
  // EAP-Message attributes for the length L that tshark joins from them,
  // every piece but the last full, and the pieces in order are the EAP
  // response the station sent.
  std::vector<radius_request> requests = read_requests(pcap, server.auth_port, base);
  ASSERT_FALSE(requests.empty()) << "tshark found no Access-Request with an EAP message in the capture";
  // Each carries a Message-Authenticator that OpenSSL's HMAC-MD5 over the
  // packet (with the attribute's value zeroed) under the secret agrees with.
  ASSERT_EQ(access("/usr/bin/openssl", X_OK), 0) << "needs /usr/bin/openssl for HMAC-MD5";
  for (const radius_request &r : requests) {
    std::string zeroed = r.packet, given;
    for (size_t a = 20; a + 2 <= zeroed.size() && static_cast<u8>(zeroed[a + 1]) >= 2;
         a += static_cast<u8>(zeroed[a + 1]))
      if (zeroed[a] == 80 && zeroed[a + 1] == 18) {
        given = zeroed.substr(a + 2, 16);
        zeroed.replace(a + 2, 16, 16, '\0');
      }
    ASSERT_EQ(given.size(), 16u) << "frame " << r.frame << " has no Message-Authenticator";
    const std::string file = server.dir.path + "/request.bin", mac = server.dir.path + "/request.mac";
    write_file(file, zeroed);
    unlink(mac.c_str());
    ASSERT_EQ(sh(std::string("/usr/bin/openssl dgst -md5 -hmac ") + kSecret + " -binary -out " + mac + " " + file), 0);
    EXPECT_EQ(read_file(mac), given) << "Message-Authenticator of frame " << r.frame;
  }
  std::map<std::string, int> split, over;
  std::vector<bool> matched(responses.size(), false);
  for (const radius_request &r : requests) {
    SCOPED_TRACE("Access-Request in frame " + std::to_string(r.frame));
    ASSERT_FALSE(r.pieces.empty());
    std::string joined;
    for (const std::string &piece : r.pieces)
      joined += piece;
    ASSERT_GE(r.eap_length, 4) << "tshark joined no EAP message from the pieces";
    const size_t length = static_cast<size_t>(r.eap_length);
    EXPECT_EQ(r.pieces.size(), (length + kPieceMax - 1) / kPieceMax) << "EAP length " << length;
    for (size_t i = 0; i + 1 < r.pieces.size(); ++i)
      EXPECT_EQ(r.pieces[i].size(), kPieceMax) << "piece " << i << " of " << r.pieces.size() << " is not full";
    EXPECT_EQ(joined.size(), length) << "the pieces make the whole EAP message";
    // The same response as it came from the station, taken once.
    auto it = std::find_if(responses.begin(), responses.end(), [&](const eap_response &e) {
      return !matched[&e - responses.data()] && e.bytes == joined;
    });
    ASSERT_NE(it, responses.end()) << "the pieces in order are no EAP response the station sent (" << length
                                   << " bytes)";
    matched[it - responses.begin()] = true;
    if (length > kPieceMax)
      ++over[it->method];
    if (r.pieces.size() > 1)
      ++split[it->method];
  }
  for (const auto &c : cases)
    printf("  %-16s Access-Requests with the EAP message in several EAP-Message attributes: %d\n", c.method,
           split[c.method]);
  // EAP-TLS sends the client certificate: responses far beyond one attribute.
  EXPECT_GT(over["EAP-TLS"], 0) << "wpa_supplicant sent no EAP-TLS response over " << kPieceMax
                                << " bytes, though its client certificate should need one";
  EXPECT_GT(split["EAP-TLS"], 0);
}

// One port owner through the ways an authentication ends: a wrong password
// holds the port for quietPeriod, EAPOL-Logoff and EAPOL-Start, a short
// reAuthPeriod, and a server that is gone; the counters after all of them.
TEST_F(dot1x_supplicant, PortLifecycle) {
  nas_owner nas(server.auth_port, server.acct_port, false, false);
  port_events events;
  struct dot1x_owner_config config{};
  // serverTimeout 3 s, quietPeriod 3 s, reAuthMax 2, reAuthPeriod 4 s.
  const u8 params[DOT1X_PARAMS_SIZE] = {0x00, 0x09, 0x03, 0x03, 0x02, 0x00, 0x00, 0x04};
  memcpy(config.params, params, DOT1X_PARAMS_SIZE);
  config.radius = nas.owner;
  config.sched = nas.sched;
  config.hook_arg = &events;
  config.on_key = on_key;
  config.on_send = on_send;
  struct dot1x_owner *owner = open_owner(config);
  ASSERT_NE(owner, nullptr);
  const struct dot1x_diag &diag = *dot1x_owner_diag(owner);
  const struct dot1x_stats &stats = *dot1x_owner_stats(owner);
  struct dot1x_auth *pae = nullptr;
  auto in_state = [&](u8 state) {
    pae = dot1x_owner_port(owner, kStation);
    return pae && pae->pae_state == state;
  };
  const std::string md5 = "  eap=MD5\n  identity=\"alice\"\n  password=\"md5-secret\"\n";

  {
    SCOPED_TRACE("a wrong password");
    start_supplicant("  eap=MD5\n  identity=\"alice\"\n  password=\"not-it\"\n");
    ASSERT_TRUE(nas.run([&] { return in_state(DOT1X_PAE_HELD); }, 15000)) << nas.counts();
    EXPECT_EQ(pae->authPortStatus, DOT1X_UNAUTHORIZED);
    EXPECT_EQ(pae->params[0], DOT1X_PAE_HELD << 4 | DOT1X_BE_IDLE);
    EXPECT_EQ(diag.AuthFailWhileAuthenticating, 1u);
    EXPECT_EQ(diag.BackendAuthFails, 1u);
    ASSERT_FALSE(events.sent.empty());
    EXPECT_EQ(events.sent.back().second, EAP_CODE_FAILURE) << "the server's EAP-Failure reaches the station";
    // Held: the next request to the station waits until quietWhile has run out.
    size_t failure = events.sent.size() - 1;
    ASSERT_TRUE(nas.run([&] { return events.sent.size() > failure + 1; }, 8000));
    u32 held = events.sent[failure + 1].first - events.sent[failure].first;
    printf("  port held for %u ms (quietPeriod 3 s)\n", held);
    EXPECT_EQ(events.sent[failure + 1].second, EAP_CODE_REQUEST);
    EXPECT_GE(held, 2000u);
    EXPECT_LE(held, 4500u);
    nas.run([&] { return status("EAP state") == "FAILURE"; }, 2000);
    EXPECT_NE(status("suppPortStatus"), "Authorized");
    stop_supplicant();
    ASSERT_EQ(dot1x_owner_remove(owner, kStation), 0);
  }
  {
    SCOPED_TRACE("EAPOL-Logoff and EAPOL-Start");
    start_supplicant(md5);
    ASSERT_TRUE(nas.run([&] { return in_state(DOT1X_PAE_AUTHENTICATED); }, 15000)) << nas.counts();
    nas.run([&] { return status("EAP state") == "SUCCESS"; }, 3000);
    u32 logoffs = stats.EapolLogoffFramesRx, starts = stats.EapolStartFramesRx;
    EXPECT_EQ(cli("logoff"), "OK");
    ASSERT_TRUE(nas.run([&] { return stats.EapolLogoffFramesRx == logoffs + 1; }, 5000));
    ASSERT_TRUE(nas.run([&] { return pae->authPortStatus == DOT1X_UNAUTHORIZED; }, 2000));
    EXPECT_EQ(diag.AuthEapLogoffWhileAuthenticated, 1u);
    EXPECT_EQ(cli("logon"), "OK");
    ASSERT_TRUE(nas.run([&] { return in_state(DOT1X_PAE_AUTHENTICATED); }, 15000)) << nas.counts();
    EXPECT_TRUE(nas.run([&] { return status("suppPortStatus") == "Authorized"; }, 3000));
    // An EAPOL-Start on the authorized port starts over.
    u32 successes = diag.BackendAuthSuccesses;
    EXPECT_EQ(cli("reauthenticate"), "OK");
    ASSERT_TRUE(nas.run([&] { return stats.EapolStartFramesRx > starts; }, 5000));
    ASSERT_TRUE(nas.run([&] { return in_state(DOT1X_PAE_AUTHENTICATED) && diag.BackendAuthSuccesses > successes; },
                        15000));
    EXPECT_EQ(diag.AuthEapStartsWhileAuthenticated, 1u);
    stop_supplicant();
    ASSERT_EQ(dot1x_owner_remove(owner, kStation), 0);
  }
  {
    SCOPED_TRACE("reauthentication");
    u8 reauth[DOT1X_PARAMS_SIZE];
    memcpy(reauth, params, sizeof reauth);
    reauth[1] |= DOT1X_PARAM_REAUTH_ENABLED;
    struct dot1x_owner_config c2 = config;
    memcpy(c2.params, reauth, sizeof reauth);
    struct dot1x_owner *second = open_owner(c2);
    // The first owner's socket would see the frames too: it goes for now.
    print_counters(stats, diag);
    struct dot1x_stats before_stats = stats;
    struct dot1x_diag before_diag = diag;
    dot1x_owner_delete(owner);
    owner = nullptr;
    ASSERT_NE(second, nullptr);
    start_supplicant(md5);
    struct dot1x_auth *p2 = nullptr;
    auto authenticated = [&] {
      p2 = dot1x_owner_port(second, kStation);
      return p2 && p2->pae_state == DOT1X_PAE_AUTHENTICATED;
    };
    ASSERT_TRUE(nas.run(authenticated, 15000)) << nas.counts();
    const struct dot1x_diag &d2 = *dot1x_owner_diag(second);
    u32 first = clock_ms();
    ASSERT_TRUE(nas.run([&] { return d2.AuthReauthsWhileAuthenticated >= 1; }, 8000));
    printf("  reauthentication %u ms after the first success (reAuthPeriod 4 s)\n", clock_ms() - first);
    ASSERT_TRUE(nas.run([&] { return authenticated() && d2.BackendAuthSuccesses >= 2; }, 10000)) << nas.counts();
    EXPECT_TRUE(nas.run([&] { return status("suppPortStatus") == "Authorized"; }, 3000));
    stop_supplicant();
    ASSERT_EQ(dot1x_owner_remove(second, kStation), 0);

    SCOPED_TRACE("the server stopped");
    server.stop();
    u32 timeouts = nas.stats().timeouts;
    start_supplicant(md5);
    ASSERT_TRUE(nas.run([&] { return d2.AuthTimeoutsWhileAuthenticating >= 1; }, 20000)) << nas.counts();
    EXPECT_GT(nas.stats().timeouts, timeouts);
    // Retries go on and still end in time-outs; the port stays closed.
    ASSERT_TRUE(nas.run([&] { return d2.AuthTimeoutsWhileAuthenticating >= 2; }, 20000)) << nas.counts();
    p2 = dot1x_owner_port(second, kStation);
    ASSERT_NE(p2, nullptr);
    EXPECT_NE(p2->authPortStatus, DOT1X_AUTHORIZED);
    EXPECT_NE(status("suppPortStatus"), "Authorized");
    stop_supplicant();

    // The counters of both owners together.
    const struct dot1x_stats &s2 = *dot1x_owner_stats(second);
    struct dot1x_stats total = before_stats;
    total.EapolFramesRx += s2.EapolFramesRx;
    total.EapolFramesTx += s2.EapolFramesTx;
    total.EapolStartFramesRx += s2.EapolStartFramesRx;
    total.EapolLogoffFramesRx += s2.EapolLogoffFramesRx;
    total.EapolRespIdFramesRx += s2.EapolRespIdFramesRx;
    total.EapolRespFramesRx += s2.EapolRespFramesRx;
    total.EapolReqIdFramesTx += s2.EapolReqIdFramesTx;
    total.EapolReqFramesTx += s2.EapolReqFramesTx;
    total.InvalidEapolFramesRx += s2.InvalidEapolFramesRx;
    total.EapLengthErrorFramesRx += s2.EapLengthErrorFramesRx;
    total.LastEapolFrameVersion = s2.LastEapolFrameVersion;
    memcpy(total.LastEapolFrameSource, s2.LastEapolFrameSource, 6);
    struct dot1x_diag dtotal = before_diag;
    u32 *to = &dtotal.EntersConnecting;
    const u32 *from = &d2.EntersConnecting;
    for (size_t i = 0; i < sizeof dtotal / sizeof(u32); ++i)
      to[i] += from[i];
    printf("After all runs:\n");
    print_counters(total, dtotal);
    EXPECT_EQ(total.EapolLogoffFramesRx, 1u);
    EXPECT_GE(dtotal.BackendAuthSuccesses, 3u);
    EXPECT_GE(dtotal.BackendAuthFails, 1u);
    EXPECT_EQ(dtotal.BackendAuthFails, dtotal.AuthFailWhileAuthenticating);
    EXPECT_EQ(total.InvalidEapolFramesRx, 0u);
    EXPECT_EQ(total.EapLengthErrorFramesRx, 0u);
    dot1x_owner_delete(second);
  }
  dot1x_owner_delete(owner);
}

}  // namespace

// The authenticator's station engine and management frame handling, driven
// through the test owner with frames that scapy builds; every response is
// dissected by tshark.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "tests/common/hex.h"
#include "tests/common/log_capture.h"
#include "tests/common/shell.h"
#include "tests/wlan/auth_owner.h"
#include "tests/wlan/dissect.h"

namespace {

using auth_test::owner;
using names = std::vector<std::string>;

// The frames of auth_mlme_scapy.py by name; empty without scapy.
const std::map<std::string, std::vector<u8>> &frames() {
  // The script runs once for the whole process and its frames are shared by the tests. The flag
  // also remembers a failed attempt, so a machine without scapy is asked only once.
  static std::map<std::string, std::vector<u8>> built;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (dissect::have_scapy()) {
      std::istringstream in(capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/wlan/auth_mlme_scapy.py"));
      std::string name, hex;
      // The script prints pairs of name and hex digits separated by white space.
      while (in >> name >> hex)
        built[name] = unhex(hex);
    }
  }
  return built;
}

// Looks the name up without inserting it. An unknown name gives an empty frame, not an error, so a
// misspelt name shows up in whatever the test expects next. The reference stays valid because the
// map is not changed once it is built.
const std::vector<u8> &F(const std::string &name) {
  static const std::vector<u8> none;
  auto it = frames().find(name);
  return it == frames().end() ? none : it->second;
}

// The subtype is the high half of the first frame control byte: 0xb0 gives 11, Authentication, and
// 0xc0 gives 12, Deauthentication. The frame must not be empty.
u8 subtype_of(const std::vector<u8> &f) { return static_cast<u8>((f[0] >> 4) & 15); }
bool retry_of(const std::vector<u8> &f) { return f[1] & 0x08; }
// 802.11 fixed fields are little-endian: the bytes 0x28 0x00 read as 40. The caller must make sure
// that at + 1 lies within the frame.
u16 le16_at(const std::vector<u8> &f, size_t at) { return static_cast<u16>(f[at] | f[at + 1] << 8); }
// The status of an Authentication (offset 28) or (Re)Association Response
// (offset 26).
u16 status_of(const std::vector<u8> &f) { return le16_at(f, subtype_of(f) == 11 ? 28 : 26); }

// The process ID keeps test processes that run side by side out of each other's files.
std::string pcap_path(const char *what) {
  return "/tmp/pv_auth_mlme_" + std::to_string(getpid()) + "_" + what + ".pcap";
}

// What tshark says of frames that are as they should be: a frame with the
// Retry bit is noted as a retransmission; a refused (Re)Association
// Response carries no elements, and tshark 4.0 reports the empty element
// list behind the association ID as an exception (its fixed fields dissect
// in full, as the status checks show).
bool expected_note(const std::vector<u8> &f, const std::string &complaint) {
  if (retry_of(f) && complaint == "_ws.expert.message: Retransmission (retry)")
    return true;
  const u8 subtype = subtype_of(f);
  // 30 bytes are the 24-byte header plus capabilities, status and association ID of two bytes
  // each. The exception is excused only for a refusal of exactly that size, so an accepted
  // response with damaged elements still fails.
  return (subtype == 1 || subtype == 3) && f.size() == 30 && status_of(f) != 0 &&
         complaint == "_ws.expert.message: Malformed Packet (Exception occurred)";
}

// Every frame we sent dissected by tshark: no malformed marks, no expert
// complaints; the dissections in order.
std::vector<dissect::packet> dissect_sent(const std::vector<std::vector<u8>> &sent, const char *what) {
  // ASSERT macros need a function returning void, so a failure here is recorded and the function
  // goes on. Callers that index the result have to assert its size first.
  std::string path = pcap_path(what);
  EXPECT_TRUE(dissect::write_pcap(path, dissect::LINKTYPE_IEEE802_11, sent));
  auto packets = dissect::tshark(path);
  unlink(path.c_str());
  EXPECT_EQ(packets.size(), sent.size());
  // Bounded by both sizes, because a mismatch found above does not stop the function.
  for (size_t i = 0; i < packets.size() && i < sent.size(); i++)
    for (const std::string &c : packets[i].complaints())
      EXPECT_TRUE(expected_note(sent[i], c))
          << what << " frame " << i << ": " << c << "\n" << hex(sent[i].data(), sent[i].size());
  return packets;
}

// Logging is global state. The fixture sends it to the capture buffer for the length of a test and
// puts the earlier output, modules and level back afterwards.
class AuthMlme : public testing::Test {
 protected:
  void SetUp() override {
    // Fails before anything is saved; TearDown repeats this condition for that reason.
    if (frames().empty())
      GTEST_FAIL() << "needs scapy for /usr/bin/python3";
    saved_output_ = log_output;
    saved_modules_ = log_config.modules;
    saved_level_ = log_config.level;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 3;
    // The captured lines are shared by all tests of the process, so each test starts with none.
    logged.clear();
  }
  void TearDown() override {
    // SetUp saved nothing in this case. Going on would overwrite the log settings with the null
    // output and zeros the members start with.
    if (frames().empty())
      return;
    log_output = saved_output_;
    log_config.modules = saved_modules_;
    log_config.level = saved_level_;
  }
  log_output_fn saved_output_ = nullptr;
  u32 saved_modules_ = 0;
  s8 saved_level_ = 0;
};

// The messages looked for begin with the BSSID of the test owner.
std::string prefixed(const std::string &text) { return "02:00:5e:10:00:01: " + text; }

// ---------------------------------------------------------------------------
// State-machine cases: a sequence of events and the callbacks each causes.

struct event {
  const char *what;                  // a frame name, or a description
  std::function<void(owner &)> act;  // null: receive the frame named by `what`
  names calls;                       // the callbacks that follow, timers and TSC reads aside
  u8 state;                          // R1KH state afterwards
};

// Each scenario starts with a fresh owner, and its events build on the state the earlier ones
// left.
struct scenario {
  const char *name;
  struct dot11_auth_config config;
  std::vector<event> events;
};

// Feeds the events to one owner and checks after each the callbacks it caused, in order, and the
// state it ended in. Afterwards the whole exchange goes through tshark, so the frames are checked
// as well as the machine.
void play(const scenario &s) {
  SCOPED_TRACE(s.name);
  owner o;
  ASSERT_EQ(o.init(s.config), 0);
  for (const event &e : s.events) {
    SCOPED_TRACE(e.what);
    // The mark is the position in the recorded calls, so the comparison below sees only what this
    // event caused.
    size_t m = o.mark();
    if (e.act)
      e.act(o);
    else
      o.rx(F(e.what));
    EXPECT_EQ(o.names(m), e.calls);
    // Must stop the test, since the next check reads the first station.
    ASSERT_FALSE(o.stations.empty());
    // Names make a failure readable. They are as strict as the numbers, because no two states
    // share a name.
    EXPECT_EQ(dot11_auth_state_name(o.stations[0]->rsna.r1kh_state), std::string(dot11_auth_state_name(e.state)));
    // No run of the engine may still be marked as in progress once the event has been handled.
    EXPECT_EQ(o.auth.running, 0);
  }
  // The owner's pcap holds what the station sent and what we answered, in
  // order; tshark reads all of it.
  std::string path = pcap_path("owner");
  ASSERT_TRUE(o.write_pcap(path));
  auto packets = dissect::tshark(path);
  unlink(path.c_str());
  // The EAPOL frames of the 4-way handshake are Ethernet frames, not in it.
  std::vector<std::vector<u8>> dot11;
  for (const auto &f : o.frames)
    if (!f.ethernet)
      dot11.push_back(f.bytes);
  ASSERT_EQ(packets.size(), dot11.size());
  for (size_t i = 0; i < packets.size(); i++) {
    const auto &f = dot11[i];
    // Offset 10 is the transmitter address, which in a management frame is also the source.
    // Comparing it for each packet shows that the file keeps the order in which frames were
    // recorded.
    EXPECT_EQ(packets[i].show("wlan.sa"), auth_test::mac_text(f.data() + 10)) << i;
    for (const std::string &c : packets[i].complaints())
      EXPECT_TRUE(expected_note(f, c)) << i << ": " << c;
  }
}

struct dot11_rsna *sta1(owner &o) { return o.sta(auth_test::STA1); }

// What the first Authentication causes on a fresh owner with RSN off. The answer goes out last,
// after the old key is gone and the owner knows of the station.
const names kOpenAuth = {"remove_key", "remove_key", "authenticated", "send Auth"};
// For a station that an earlier event has already left in R1_START. One remove_key has gone to
// that event, so only one is left here.
const names kAuthAgain = {"remove_key", "authenticated", "send Auth"};
// The stages are undone in reverse: authorization, association, authentication, and then the key.
// No Deauthentication is sent, because the station itself said goodbye. A station that got less
// far skips the stages it never reached.
const names kTeardown = {"deauthorized", "disassociate", "deauthenticated", "remove_key"};
const names kAbort = {"send Deauth", "deauthorized", "disassociate", "deauthenticated", "remove_key"};

TEST_F(AuthMlme, StateMachineCases) {
  const auto open = auth_test::open_config();
  const auto psk = auth_test::psk_config();
  // Events shared by several scenarios. With a null action the first member is the name of the
  // frame to receive, so it has to match a name from the scapy script.
  const event auth_first = {"auth_open", nullptr, kOpenAuth, DOT11_R1KH_FT_INIT_AUTH};
  // With RSN the first frame also starts the group machine, which installs
  // the first GTK.
  names psk_auth = kOpenAuth;
  psk_auth.insert(psk_auth.begin(), "install_key");
  const event auth_first_psk = {"auth_open", nullptr, psk_auth, DOT11_R1KH_FT_INIT_AUTH};
  // The association starts the 4-way handshake with message 1/4.
  const event assoc_rsn = {"assoc_rsn", nullptr, {"associate", "send AssocResp", "send_ether"},
                           DOT11_R1KH_FT_PTK_START};
  const event auth_again = {"auth_open", nullptr, kAuthAgain, DOT11_R1KH_FT_INIT_AUTH};
  // Without RSN there is no handshake to wait for, so the station is authorized right behind the
  // response.
  const event assoc_open = {"assoc_open", nullptr, {"associate", "send AssocResp", "authorized"},
                            DOT11_R1KH_OPEN_DONE};
  // Cases that refuse a frame mostly end with a new authentication and association, to show that
  // the station isn't stuck. Where the station is thrown out by a bad frame, the Deauthentication
  // and the teardown come before the answer to that frame. The timer pair belongs together: 30 s
  // after authentication alone the station is dropped, while after an association even 60 s cause
  // no callback.
  const scenario cases[] = {
      {"Open System path, then Deauthentication",
       open,
       {auth_first, assoc_open, {"deauth", nullptr, kTeardown, DOT11_R1KH_R1_START}}},
      {"Disassociation tears down the same way",
       open,
       {auth_first, assoc_open, {"disassoc", nullptr, kTeardown, DOT11_R1KH_R1_START}}},
      {"Reauthentication after association",
       open,
       {auth_first,
        assoc_open,
        {"auth_open",
         nullptr,
         {"deauthorized", "disassociate", "deauthenticated", "remove_key", "authenticated", "send Auth"},
         DOT11_R1KH_FT_INIT_AUTH},
        assoc_open}},
      {"Reassociation Request on the Open System path",
       open,
       {auth_first, {"reassoc_open", nullptr, {"associate", "send ReassocResp", "authorized"}, DOT11_R1KH_OPEN_DONE}}},
      {"Association without authentication gets no answer",
       open,
       {{"assoc_open", nullptr, {"remove_key"}, DOT11_R1KH_R1_START}, auth_again, assoc_open}},
      {"RSN association waits in the 4-way handshake",
       psk,
       {auth_first_psk,
        assoc_rsn,
        {"deauth", nullptr, {"disassociate", "deauthenticated", "remove_key"}, DOT11_R1KH_R1_START}}},
      {"Security association timeout without association",
       open,
       {auth_first,
        {"30 s later", [](owner &o) { o.advance(30000); }, {"send Deauth", "deauthenticated", "remove_key"},
         DOT11_R1KH_R1_START}}},
      {"The SA timer is cancelled by the association",
       open,
       {auth_first, assoc_open, {"60 s later", [](owner &o) { o.advance(60000); }, {}, DOT11_R1KH_OPEN_DONE}}},
      {"Disconnect by the owner",
       open,
       {auth_first,
        assoc_open,
        {"dot11_auth_disconnect reason 3", [](owner &o) { dot11_auth_disconnect(sta1(o), 3); },
         {"send Deauth", "deauthorized", "disassociate", "deauthenticated", "remove_key"}, DOT11_R1KH_R1_START}}},
      {"Transaction 3 from an associated station",
       open,
       {auth_first,
        assoc_open,
        {"auth_seq3", nullptr,
         {"send Deauth", "deauthorized", "disassociate", "deauthenticated", "remove_key", "send Auth"},
         DOT11_R1KH_R1_START},
        auth_again,
        assoc_open}},
      {"Transaction 3 from an authenticated station",
       open,
       {auth_first,
        {"auth_seq3", nullptr, {"send Deauth", "deauthenticated", "remove_key", "send Auth"}, DOT11_R1KH_R1_START},
        {"assoc_open", nullptr, {}, DOT11_R1KH_R1_START},
        auth_again,
        assoc_open}},
      {"Bad Reassociation from an authorized station",
       open,
       {auth_first,
        assoc_open,
        {"reassoc_open_wrong_ssid", nullptr,
         {"send Deauth", "deauthorized", "disassociate", "deauthenticated", "remove_key", "send ReassocResp"},
         DOT11_R1KH_R1_START},
        auth_again,
        assoc_open}},
      {"Bad Reassociation during the 4-way handshake",
       psk,
       {auth_first_psk,
        assoc_rsn,
        {"reassoc_wrong_ssid", nullptr,
         {"send Deauth", "disassociate", "deauthenticated", "remove_key", "send ReassocResp"}, DOT11_R1KH_R1_START},
        auth_again,
        assoc_rsn}},
      {"Probe Requests answer without touching the station",
       psk,
       {{"probe_bcast", nullptr, {"install_key", "remove_key", "send ProbeResp"}, DOT11_R1KH_R1_START},
        {"probe_bssid", nullptr, {"send ProbeResp"}, DOT11_R1KH_R1_START}}},
  };
  for (const auto &s : cases)
    play(s);
}

// Each case brings an Open System station to the authorized state, ends it in its own way and
// keeps the Deauthentication for tshark.
TEST_F(AuthMlme, DeauthenticationReasonsAreDissected) {
  // The Deauthentications of the abort cases carry reason 1; the owner's
  // disconnect carries its own; countermeasures make it 24.
  struct {
    const char *what;
    std::function<void(owner &)> act;
    unsigned reason;
  } const cases[] = {
      {"transaction 3 when associated", [](owner &o) { o.rx(F("auth_seq3")); }, 1},
      {"bad reassociation when authorized", [](owner &o) { o.rx(F("reassoc_open_wrong_ssid")); }, 1},
      {"owner's disconnect", [](owner &o) { dot11_auth_disconnect(sta1(o), 3); }, 3},
      {"during countermeasures",
       [](owner &o) {
         // The flag decides the reason, not the argument: a disconnect with 0 still goes out as
         // 24.
         o.auth.flags |= DOT11_AUTH_COUNTERMEASURES;
         dot11_auth_disconnect(sta1(o), 0);
       },
       24},
  };
  std::vector<std::vector<u8>> deauths;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    owner o;
    ASSERT_EQ(o.init(auth_test::open_config()), 0);
    o.rx(F("auth_open"));
    o.rx(F("assoc_open"));
    size_t m = o.mark();
    c.act(o);
    auto sent = o.sent(m);
    // Must hold before the first frame is read. The Deauthentication is the first one sent; in the
    // first two cases a refusal follows it.
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(subtype_of(sent[0]), 12);
    deauths.push_back(sent[0]);
    EXPECT_EQ(o.auth.config.dot11DeauthenticateReason, c.reason);
    // The station starts again.
    o.rx(F("auth_open"));
    o.rx(F("assoc_open"));
    // A disconnect doesn't bar the station. This holds in the last case too, where the
    // countermeasures flag is still set.
    EXPECT_EQ(o.stations[0]->rsna.r1kh_state, DOT11_R1KH_OPEN_DONE);
    EXPECT_TRUE(o.stations[0]->rsna.flags.Authorized);
  }
  auto packets = dissect_sent(deauths, "deauth");
  // The loop below indexes the cases by packet number, so a lost frame has to stop the test here.
  ASSERT_EQ(packets.size(), std::size(cases));
  for (size_t i = 0; i < packets.size(); i++) {
    // Base 0 lets stoul take both decimal and 0x notation, whichever tshark prints for the field.
    EXPECT_EQ(std::stoul(packets[i].show("wlan.fc.type_subtype"), nullptr, 0), 12u) << cases[i].what;
    const auto *reason = packets[i].find("wlan.fixed.reason_code");
    ASSERT_NE(reason, nullptr) << cases[i].what;
    EXPECT_EQ(std::stoul(reason->show, nullptr, 0), cases[i].reason) << cases[i].what;
    EXPECT_EQ(packets[i].show("wlan.da"), "02:00:5e:20:00:01");
    EXPECT_EQ(packets[i].show("wlan.bssid"), "02:00:5e:10:00:01");
  }
}

// ---------------------------------------------------------------------------
// Statuses of Authentication and (Re)Association Requests.

struct dot11_auth_config tkip_config() {
  auto c = auth_test::psk_config();
  c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
  // TKIP is added as a second pairwise cipher beside the one in slot 0, so a station may still
  // choose CCMP while group traffic uses TKIP.
  c.pairwise_ciphers[1] = DOT11_CIPHER_TKIP;
  return c;
}

struct dot11_auth_config wpa_config() {
  auto c = auth_test::psk_config();
  c.dot11RSNAConfigGroupCipher = DOT11_CIPHER_WPA_CCMP;
  // The first slots are replaced, not extended: the BSS now offers the WPA suites where it offered
  // the RSN ones.
  c.pairwise_ciphers[0] = DOT11_CIPHER_WPA_CCMP;
  c.akm_suites[0] = DOT11_AKM_WPA_PSK;
  return c;
}

struct dot11_auth_config ft_config() {
  auto c = auth_test::psk_config();
  // FT-PSK comes second, beside the plain PSK suite of the base configuration.
  c.akm_suites[1] = DOT11_AKM_FT_PSK;
  c.ft_options |= DOT11_AUTH_FT_ENABLED;
  // The key holder ID is counted and has no terminating NUL, so the length below must match the
  // bytes copied.
  memcpy(c.dot11FTR0KeyHolderID, "pvn", 3);
  c.r0kh_id_length = 3;
  return c;
}

// Sends one request per row to a fresh owner and checks the status in three places: in the
// response, in the station's record and in what tshark reads.
TEST_F(AuthMlme, RequestStatuses) {
  const auto open = auth_test::open_config();
  const auto psk = auth_test::psk_config();
  // The same frame can pass or fail by configuration: assoc_wpa is accepted with the WPA suites
  // and gets 42 with the RSN ones. With countermeasures on, assoc_ccmp_tkip_group changes from 0
  // to 46, but assoc_rsn gets 41, so a group cipher that doesn't match is what gets reported
  // there. The transaction number of an answer is the request's plus one: 1 gives 2, and the
  // refused 3 gives 4.
  struct {
    const char *frame;
    struct dot11_auth_config config;
    std::function<void(owner &)> before;  // after the Open System authentication
    bool authenticate;                    // an Open System Authentication first
    u8 subtype;                           // of the response
    u16 status;
    u16 transaction;                      // Authentication responses
  } const cases[] = {
      {"auth_open", psk, nullptr, false, 11, 0, 2},
      {"auth_shared", psk, nullptr, false, 11, 13, 2},
      {"auth_ft", psk, nullptr, false, 11, 13, 2},
      {"auth_seq3", psk, nullptr, false, 11, 14, 4},
      {"assoc_open", open, nullptr, true, 1, 0, 0},
      {"assoc_rsn", psk, nullptr, true, 1, 0, 0},
      {"reassoc_rsn", psk, nullptr, true, 3, 0, 0},
      {"assoc_wpa", wpa_config(), nullptr, true, 1, 0, 0},
      {"assoc_wrong_ssid", psk, nullptr, true, 1, 40, 0},
      {"assoc_no_ssid", psk, nullptr, true, 1, 40, 0},
      {"assoc_no_rsn", psk, nullptr, true, 1, 40, 0},
      {"reassoc_wrong_ssid", psk, nullptr, true, 3, 40, 0},
      {"assoc_tkip_group", psk, nullptr, true, 1, 41, 0},
      {"assoc_tkip_pairwise", psk, nullptr, true, 1, 42, 0},
      {"assoc_wpa", psk, nullptr, true, 1, 42, 0},
      {"assoc_wpa_tkip", psk, nullptr, true, 1, 41, 0},
      {"assoc_akm_8021x", psk, nullptr, true, 1, 43, 0},
      {"assoc_akm_ft_psk", psk, nullptr, true, 1, 43, 0},
      {"assoc_rsn_version2", psk, nullptr, true, 1, 44, 0},
      {"assoc_rsn_two_pairwise", psk, nullptr, true, 1, 40, 0},
      {"assoc_rsn_short", psk, nullptr, true, 1, 40, 0},
      {"assoc_rsn_caps_cut", psk, nullptr, true, 1, 40, 0},
      {"assoc_rsn_pmkid_count_cut", psk, nullptr, true, 1, 40, 0},
      {"assoc_rsn_caps_all", psk, nullptr, true, 1, 0, 0},
      {"assoc_ccmp_tkip_group", tkip_config(), nullptr, true, 1, 0, 0},
      {"assoc_ccmp_tkip_group", tkip_config(), [](owner &o) { o.auth.flags |= DOT11_AUTH_COUNTERMEASURES; }, true,
       1, 46, 0},
      {"assoc_rsn", tkip_config(), [](owner &o) { o.auth.flags |= DOT11_AUTH_COUNTERMEASURES; }, true, 1, 41, 0},
      {"assoc_rsn", ft_config(),
       [](owner &o) { sta1(o)->mib.dot11RSNAAuthenticationSuiteSelected.set(DOT11_AKM_FT_PSK); }, true, 1, 54, 0},
  };
  std::vector<std::vector<u8>> responses;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.frame + std::string(" status ") + std::to_string(c.status));
    owner o;
    ASSERT_EQ(o.init(c.config), 0);
    if (c.authenticate)
      o.rx(F("auth_open"));
    // Runs between authentication and request, so a flag or a selected suite is in place when the
    // request is checked.
    if (c.before)
      c.before(o);
    size_t m = o.mark();
    o.rx(F(c.frame));
    auto sent = o.sent(m);
    ASSERT_FALSE(sent.empty());
    const auto &r = sent.back();
    EXPECT_EQ(subtype_of(r), c.subtype);
    EXPECT_EQ(status_of(r), c.status);
    if (c.subtype == 11) {
      // An Authentication body has algorithm, transaction and status at offsets 24, 26 and 28. The
      // algorithm comes back as sent even when it is refused.
      EXPECT_EQ(le16_at(r, 24), le16_at(F(c.frame), 24));  // algorithm echoed
      EXPECT_EQ(le16_at(r, 26), c.transaction);
    }
    const struct dot11_assoc_record &mib = o.stations[0]->rsna.mib;
    // Authentication, association and reassociation each record their status in a field of their
    // own. Success is recorded too, as 0.
    const u16 recorded = c.subtype == 11 ? mib.dot11AuthenticateFailStatus.get()
                         : c.subtype == 1 ? mib.dot11AssociateFailStatus.get()
                                          : mib.dot11ReassociateFailStatus.get();
    EXPECT_EQ(recorded, c.status);
    // A refusal has no elements; an accepted association carries the BSS
    // Max Idle Period.
    if (c.status != 0) {
      // 24 bytes of header and three fixed fields of two bytes. The size is the same for
      // Authentication and (Re)Association Responses.
      EXPECT_EQ(r.size(), 30u);
    }
    responses.push_back(r);
  }
  auto packets = dissect_sent(responses, "status");
  ASSERT_EQ(packets.size(), std::size(cases));
  for (size_t i = 0; i < packets.size(); i++) {
    const auto *status = packets[i].find("wlan.fixed.status_code");
    ASSERT_NE(status, nullptr) << cases[i].frame;
    EXPECT_EQ(std::stoul(status->show, nullptr, 0), cases[i].status) << cases[i].frame;
  }
}

// Follows what a request selects into the station's record: suites, key descriptor, temporal key
// length and capability flags. An Open System association must leave the suites and the descriptor
// at 0.
TEST_F(AuthMlme, AcceptedRequestsFillTheRecord) {
  struct {
    const char *frame;
    struct dot11_auth_config config;
    u8 desc_type, desc_version, tk_length;
    u32 akm, pairwise, group;
    u8 flags;  // of the association record
  } const cases[] = {
      {"assoc_rsn", auth_test::psk_config(), 2, 2, 16, DOT11_AKM_PSK, DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP,
       DOT11_ASSOC_PROTECTED | DOT11_ASSOC_QOS | DOT11_ASSOC_HT | DOT11_ASSOC_AMSDU_7935},
      {"assoc_wpa", wpa_config(), 254, 2, 16, DOT11_AKM_WPA_PSK, DOT11_CIPHER_WPA_CCMP, DOT11_CIPHER_WPA_CCMP,
       DOT11_ASSOC_PROTECTED | DOT11_ASSOC_QOS},
      {"assoc_ccmp_tkip_group", tkip_config(), 2, 2, 16, DOT11_AKM_PSK, DOT11_CIPHER_CCMP, DOT11_CIPHER_TKIP,
       DOT11_ASSOC_PROTECTED | DOT11_ASSOC_QOS},
      {"assoc_open", auth_test::open_config(), 0, 0, 0, 0, 0, 0, DOT11_ASSOC_QOS | DOT11_ASSOC_HT | DOT11_ASSOC_AMSDU_7935},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.frame);
    owner o;
    ASSERT_EQ(o.init(c.config), 0);
    o.rx(F("auth_open"));
    o.rx(F(c.frame));
    const struct dot11_rsna &r = o.stations[0]->rsna;
    EXPECT_EQ(r.desc_type, c.desc_type);
    EXPECT_EQ(r.desc_version, c.desc_version);
    EXPECT_EQ(r.ptk_tk_length, c.tk_length);
    EXPECT_EQ(r.mib.dot11RSNAAuthenticationSuiteSelected.get(), c.akm);
    EXPECT_EQ(r.mib.dot11RSNAPairwiseCipherSelected.get(), c.pairwise);
    EXPECT_EQ(r.mib.dot11RSNAGroupCipherSelected.get(), c.group);
    // The configuration also holds the selected pairwise cipher, next to the copy in the station's
    // own record.
    EXPECT_EQ(o.auth.config.dot11RSNAPairwiseCipherSelected, c.pairwise);
    EXPECT_EQ(r.mib.flags, c.flags);
    if (c.akm == DOT11_AKM_PSK) {
      EXPECT_TRUE(was_logged(prefixed("STA 02:00:5e:20:00:01 selected authentication 00-0f-ac:2 (PSK) with cipher "
                                      "00-0f-ac:4 (CCMP)")));
    }
    EXPECT_EQ(r.flags.Associated, 1u);
    EXPECT_EQ(o.auth._impl.GNoStations, 1);
    // A descriptor type of 0 marks the Open System case, for which no element is checked.
    // Otherwise the first byte is the element ID: 48 for RSN, 221 for the vendor-specific element
    // that carries WPA.
    if (c.desc_type) {
      ASSERT_NE(r._impl.rsnie, nullptr);
      EXPECT_EQ(r._impl.rsnie[0], c.desc_type == 2 ? 48 : 221);
    }
    // The record heads the station: the owner's Associate body.
    EXPECT_EQ(memcmp(&r, auth_test::STA1, 6), 0);
    // The record begins with the station address in bytes 0 to 5 and the BSSID in bytes 6 to 11.
    // Moving these members would break whoever reads the record as the Associate body.
    EXPECT_EQ(memcmp(reinterpret_cast<const u8 *>(&r) + 6, auth_test::BSSID, 6), 0);
  }
}

// ---------------------------------------------------------------------------
// Retransmissions.

TEST_F(AuthMlme, RetransmissionsAnsweredFromTheCache) {
  // A repeat is answered from the cache only if it has the Retry bit and the first request was
  // accepted. In the other rows the request is processed anew, so the answer has no Retry bit and
  // the callbacks are those of a new request.
  struct {
    const char *what;
    struct dot11_auth_config config;
    std::vector<const char *> before;
    const char *first, *repeat;
    bool from_cache;   // the repeat is answered with a copy, Retry set
    names repeat_calls;
  } const cases[] = {
      {"Authentication with Retry", auth_test::open_config(), {}, "auth_open", "auth_open_retry", true,
       {"send Auth"}},
      {"Association Request with Retry", auth_test::psk_config(), {"auth_open"}, "assoc_rsn", "assoc_rsn_retry", true,
       {"send AssocResp"}},
      // The Open System association is authorized at once, which empties
      // the cache of Authentications but keeps the association one.
      {"Open association with Retry", auth_test::open_config(), {"auth_open"}, "assoc_open", "assoc_open_retry",
       true, {"send AssocResp"}},
      // A refused request is checked again.
      {"refused Association with Retry", auth_test::psk_config(), {"auth_open"}, "assoc_wrong_ssid",
       "assoc_wrong_ssid_retry", false, {"send AssocResp"}},
      {"refused Authentication with Retry", auth_test::psk_config(), {}, "auth_seq3", "auth_seq3_retry", false,
       {"send Auth"}},
      // Without Retry the same Authentication starts the station again.
      {"same Authentication without Retry", auth_test::open_config(), {}, "auth_open", "auth_open", false,
       {"deauthenticated", "remove_key", "authenticated", "send Auth"}},
  };
  std::vector<std::vector<u8>> answers;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    owner o;
    ASSERT_EQ(o.init(c.config), 0);
    for (const char *f : c.before)
      o.rx(F(f));
    size_t m = o.mark();
    o.rx(F(c.first));
    auto first = o.sent(m);
    // The EAPOL message that follows an RSN association goes out as an Ethernet frame and isn't
    // counted here, so there is one response in each row.
    ASSERT_EQ(first.size(), 1u);
    // Kept to show that an answer from the cache doesn't move the state machine.
    const u8 state = o.stations[0]->rsna.r1kh_state;
    m = o.mark();
    // Drops the lines of the first exchange, so the counts below concern the repeat alone.
    logged.clear();
    o.rx(F(c.repeat));
    EXPECT_EQ(o.names(m), c.repeat_calls);
    auto again = o.sent(m);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(retry_of(again.back()), c.from_cache);
    if (c.from_cache) {
      auto expected = first[0];
      // The copy must match the first answer byte for byte apart from the Retry bit, which is 0x08
      // in the second frame control byte.
      expected[1] |= 0x08;
      EXPECT_EQ(again.back(), expected);
      EXPECT_EQ(o.stations[0]->rsna.r1kh_state, state);
      EXPECT_EQ(count_logged(prefixed("Retransmit ")), 1u);
    } else {
      EXPECT_EQ(count_logged(prefixed("Retransmit ")), 0u);
    }
    answers.push_back(again.back());
  }
  // The returned packets aren't needed; the checks inside the function are what counts here.
  dissect_sent(answers, "retransmit");
}

// ---------------------------------------------------------------------------
// Frames that are dropped.

TEST_F(AuthMlme, DroppedFrames) {
  // Overwrites bytes from an offset on and lengthens the frame if they don't fit. One byte at
  // offset 26 of the 26-byte Deauthentication gives 27 bytes: an element ID without its length.
  auto with = [](std::vector<u8> f, size_t at, std::vector<u8> bytes) {
    f.resize(std::max(f.size(), at + bytes.size()));
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<long>(at));
    return f;
  };
  // Also lengthens, with zeros. The Beacon row stretches the 30-byte Authentication to 36, the
  // header plus the 12 bytes of fixed fields a Beacon has, so that the frame is refused for its
  // type and not for its size.
  auto cut = [](std::vector<u8> f, size_t n) {
    f.resize(n);
    return f;
  };
  // Borrows the header of the Deauthentication, turns it into an Action frame (0xd0 is subtype 13)
  // and replaces the body with category and code, 26 bytes in all.
  auto action = [](u8 category, u8 code) {
    std::vector<u8> f = F("deauth");
    f[0] = 0xd0;
    f.resize(24);
    f.push_back(category);
    f.push_back(code);
    return f;
  };
  // In the row for an element past the end, offset 29 is the length byte of the first element. Set
  // to 0x20, it makes the element end at 30 + 32 = 62, one byte beyond the 61 of the frame. The FT
  // Action gets 12 more bytes, room for two addresses; without them it is refused as malformed
  // before FT support matters.
  struct {
    const char *what;
    std::vector<u8> frame;
    const char *message;  // after the BSSID
  } const cases[] = {
      {"short", cut(F("auth_open"), 23), "Discarding short 802.11 frame 23 bytes"},
      {"fixed fields cut", cut(F("auth_open"), 28), "Discarding malformed MLME frame 28 bytes"},
      {"element past the end", with(F("assoc_open"), 29, {0x20}), "Discarding malformed MLME frame 61 bytes"},
      {"element length byte alone", with(F("deauth"), 26, {0x00}), "Discarding malformed MLME frame 27 bytes"},
      {"Authentication to broadcast", F("auth_bcast"),
       "Discarding 802.11 MLME frame 30 bytes to BSSID ff:ff:ff:ff:ff:ff"},
      {"data frame", with(F("deauth"), 0, {0x08}), "Discarding malformed MLME frame 26 bytes"},
      {"Beacon", with(cut(F("auth_open"), 36), 0, {0x80}), "Discarding MLME frame of unknown type 8"},
      {"Action of another category", action(3, 0), "Dropping unsupported action BACK from 02:00:5e:20:00:01"},
      {"FT Action without FT", with(action(6, 1), 26, std::vector<u8>(12, 0)),
       "Dropping unsupported action FT from 02:00:5e:20:00:01"},
      {"FT Action cut short", action(6, 1), "Discarding malformed MLME frame 26 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    owner o;
    ASSERT_EQ(o.init(auth_test::psk_config()), 0);
    // Leaves out what was logged while the owner was set up.
    logged.clear();
    size_t m = o.mark();
    o.rx(auth_test::STA1, c.frame);
    // A dropped frame gets no answer of any kind; the log line is the only trace looked for.
    EXPECT_TRUE(o.sent(m).empty());
    EXPECT_TRUE(was_logged(prefixed(c.message))) << (logged.empty() ? "" : logged.back());
  }

  // A packet in two fragments is refused as a whole.
  owner o;
  ASSERT_EQ(o.init(auth_test::psk_config()), 0);
  struct packet *p = packet_alloc_copy(o.pool, F("auth_open").data(), 30);
  struct packet *tail = packet_alloc_copy(o.pool, F("auth_open").data(), 1);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(tail, nullptr);
  // Chain the second buffer behind the first as a fragment.
  list_insert_tail(&p->frags, &tail->frags);
  p->fragcount = 2;
  // The buffers are chained by hand, so the count and the total have to be set by hand too: two
  // fragments, 30 + 1 bytes.
  p->length = 31;
  logged.clear();
  dot11_auth_recv_mlme(o.sta(auth_test::STA1), p);
  EXPECT_TRUE(was_logged(prefixed("Discarding fragmented MLME frame 31 bytes")));
  EXPECT_TRUE(o.sent().empty());
  // The packet still belongs to the caller after it has been refused, so it is released here.
  packet_free(p);
}

// ---------------------------------------------------------------------------
// The engine on its own.

TEST_F(AuthMlme, Engine) {
  // A run with no stations, no station and RSN/WPA off returns at once.
  {
    owner o;
    ASSERT_EQ(o.init(auth_test::open_config()), 0);
    // Set by hand to see that the run clears it, although there is no station and nothing to
    // start.
    o.auth._impl.GInit = 1;
    dot11_auth_run(&o.auth, nullptr);
    EXPECT_TRUE(o.calls.empty());
    EXPECT_EQ(o.auth.running, 0);
    EXPECT_EQ(o.auth._impl.GInit, 0);
  }
  // A group handshake in progress holds the R1KH machine, even with
  // Disconnect set; it moves once the handshake ends.
  {
    owner o;
    ASSERT_EQ(o.init(auth_test::psk_config()), 0);
    o.rx(F("auth_open"));
    o.rx(F("assoc_rsn"));
    struct dot11_rsna *r = sta1(o);
    // Puts the station into a group handshake without exchanging the messages for it.
    r->gtk_state = DOT11_GTK_REKEYNEGOTIATING;
    size_t m = o.mark();
    dot11_auth_disconnect(r, 2);
    // The request is remembered but not acted on yet: no callback, and the R1KH state stays where
    // it was.
    EXPECT_TRUE(o.names(m).empty());
    EXPECT_EQ(r->r1kh_state, DOT11_R1KH_FT_PTK_START);
    r->gtk_state = DOT11_GTK_IDLE;
    dot11_auth_update(r);
    // Once the group machine is idle, the next update carries out the waiting disconnect with the
    // reason given earlier. There is no "deauthorized", because the 4-way handshake was never
    // completed.
    EXPECT_EQ(o.names(m), (names{"send Deauth", "disassociate", "deauthenticated", "remove_key"}));
    EXPECT_EQ(o.auth.config.dot11DeauthenticateReason, 2);
  }
  // In strict rekey mode every DISCONNECTED asks for a new GTK, also for a
  // station that never reached the station list.
  {
    auto c = auth_test::psk_config();
    c.options |= DOT11_AUTH_OPT_STRICT_REKEY;
    owner o;
    ASSERT_EQ(o.init(c), 0);
    // The request is taken in the same run: with no station listed the
    // rekey installs the other GTK at once.
    o.rx(F("auth_open"));
    // GN is the index of the group key in use and moves between 1 and 2. The restart at the first
    // Authentication has switched it to 2, and the Deauthentication below switches it back to 1.
    EXPECT_EQ(o.auth._impl.GN, 2);  // the stale-authentication restart
    o.rx(F("deauth"));
    EXPECT_EQ(o.auth._impl.GN, 1);
    // The request flag is already cleared, so the rekey was done within the run and isn't left for
    // the next one.
    EXPECT_EQ(o.auth._impl.GTKReKey, 0);
    EXPECT_TRUE(was_logged(prefixed("GTK rekeying triggered by strict rekey mode")));
  }
  // Transitions are logged with the state names.
  {
    owner o;
    ASSERT_EQ(o.init(auth_test::open_config()), 0);
    logged.clear();
    o.rx(F("auth_open"));
    o.rx(F("assoc_open"));
    // The states an Open System station passes through on its way. Only their presence in the log
    // is checked, not their order.
    for (const char *s : {"R1_START", "DISCONNECTED", "FT_INIT_AUTH", "FT_INIT_ASSOC", "OPEN_DONE"})
      EXPECT_TRUE(was_logged(prefixed(std::string("802.11 R1KH 02:00:5e:20:00:01 entering state ") + s))) << s;
    for (const char *s : {"authenticated", "associated", "authorized"})
      EXPECT_TRUE(was_logged(prefixed(std::string("STA 02:00:5e:20:00:01 ") + s))) << s;
    EXPECT_TRUE(was_logged(prefixed("STA 02:00:5e:20:00:01 uses Open System authentication")));
  }
  // One numbering for four machines: every number has one name in exactly
  // one table.
  {
    // The position in the list is the state number. A state added or moved in the enumeration has
    // to be added or moved here as well.
    const char *expected[DOT11_AUTH_STATES] = {
        "", "DISCONNECT", "DISCONNECTED", "R1_START", "FT_INIT_AUTH", "FT_INIT_ASSOC", "FT_INIT_GET_R1_SA",
        "FT_INIT_R1_SA", "FT_PTK_START", "FT_PTK_CALC_NEGOTIATING", "FT_PTK_CALC_NEGOTIATING3", "FT_PTK_INIT_DONE",
        "FT_AUTH", "FT_GET_PMK_R1_SA", "FT_PMK_R1_SA_RECD", "FT_HANDSHAKE_DONE", "OPEN_DONE", "IDLE", "KEYERROR",
        "REKEYESTABLISHED", "REKEYNEGOTIATING", "GTK_INIT", "SETKEYS", "SETKEYSDONE", "COUNTERMEASURES_INIT",
        "COUNTERMEASURES_UPDATE", "COUNTERMEASURES_INVOKE", "COUNTERMEASURES_WAIT", "COUNTERMEASURES_RESUME"};
    for (unsigned s = 0; s < DOT11_AUTH_STATES; s++) {
      EXPECT_STREQ(dot11_auth_state_name(s), expected[s]) << s;
      // Counts the tables that have a handler for this number. Two would mean that machines share
      // a state number, none that the state has no code behind it; number 0 is reserved and
      // belongs to no machine.
      int tables = (dot11_r1kh_states[s].handler != nullptr) + (dot11_gtk_states[s].handler != nullptr) +
                   (dot11_group_states[s].handler != nullptr) + (dot11_countermeasures_states[s].handler != nullptr);
      EXPECT_EQ(tables, s == 0 ? 0 : 1) << s;
    }
  }
}

TEST_F(AuthMlme, BufferShortage) {
  // Buffers that hold an Authentication response but not a Probe Response
  // with the RSN element: the probe goes unanswered with a message, the
  // station's state is what the machines made it.
  owner o;
  // An Authentication response needs 30 of the 48 bytes. A Probe Response uses 36 for header and
  // fixed fields, which leaves 12, too few for the RSN element even before the others are counted.
  const struct packet_pool_config small = {80, 32, 16, 64, 0, 0};  // 48 bytes of frame
  o.pool = packet_pool_new(&small);
  ASSERT_NE(o.pool, nullptr);
  ASSERT_EQ(o.init(auth_test::psk_config()), 0);
  logged.clear();
  size_t m = o.mark();
  o.rx(F("probe_bssid"));
  EXPECT_TRUE(o.sent(m).empty());
  EXPECT_TRUE(was_logged(prefixed("Out of buffer space")));
  m = o.mark();
  o.rx(F("auth_open"));
  // The shortage concerned one response only. The next frame that fits is answered, and the
  // station moves on as usual.
  ASSERT_EQ(o.sent(m).size(), 1u);
  EXPECT_EQ(sta1(o)->r1kh_state, DOT11_R1KH_FT_INIT_AUTH);
  EXPECT_TRUE(sta1(o)->flags.Authenticated);
}

// A station that goes away gets the teardown callbacks for the stages it had reached and no frame,
// since nobody is left to receive one.
TEST_F(AuthMlme, StationEnd) {
  struct {
    const char *what;
    struct dot11_auth_config config;
    std::vector<const char *> before;
    names calls;
  } const cases[] = {
      // An authorized Open System station: the group machine never started.
      {"authorized Open System station", auth_test::open_config(), {"auth_open", "assoc_open"}, kTeardown},
      {"RSN station in the handshake", auth_test::psk_config(), {"auth_open", "assoc_rsn"},
       {"disassociate", "deauthenticated", "remove_key"}},
      {"authenticated station", auth_test::open_config(), {"auth_open"}, {"deauthenticated", "remove_key"}},
      {"station that only probed", auth_test::open_config(), {"probe_bssid"}, {"remove_key"}},
      {"station never heard", auth_test::open_config(), {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    owner o;
    ASSERT_EQ(o.init(c.config), 0);
    // Asked for before any frame, so that the last row, which sends nothing, has a station to drop
    // as well.
    o.sta(auth_test::STA1);
    for (const char *f : c.before)
      o.rx(F(f));
    size_t m = o.mark();
    o.drop(auth_test::STA1);
    EXPECT_EQ(o.names(m), c.calls);
    // Well past the 30 s after which an authenticated station without an association would be
    // dropped, so a timer left behind would fire here.
    o.advance(120000);  // no timer of the record that went away is run
    EXPECT_TRUE(list_isempty(&o.auth.stations));
    EXPECT_EQ(o.auth._impl.GNoStations, 0);
    // Starts at the mark, so it covers both the removal and the 120 s that follow it.
    for (size_t i = m; i < o.calls.size(); i++)
      EXPECT_NE(o.calls[i].name, "send_dot11");
  }
}

}  // namespace

// The 802.1X AKM end to end through the key cache: an authenticator in the
// test owner with a cache whose PAE relays the station's EAP to a RADIUS
// server, either a UDP socket of the test on loopback answering with
// MS-MPPE keys, or FreeRADIUS with wpa_supplicant as the station's EAP side
// on a wired veth in a namespace of the test. The station's 4-way handshake
// is played by eapol_station.py with the PMK taken from the MSK, and a
// later association that names the PMKID is served from the cache without
// EAP. FT over 802.1X takes PMK-R0 from the MSK for the initial mobility
// domain association; a pre-authentication over 0x88C7 through the
// current AP leaves a PMKSA that the next AP serves from the cache. A
// Disconnect-Request revokes the station's cached keys with its
// association.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/ethernet.h>
#include <sched.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <regex>
#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../common/log_capture.h"
#include "../common/shell.h"
#include "aaa/dot1x.h"
#include "aaa/owners/dot1x_owner.h"
#include "aaa/radius_db.h"
#include "eap_server.h"
#include "radius_fake.h"
#include "radius_harness.h"
#include "wired_link.h"
#include "tests/wlan/auth_cache_owner.h"
#include "tests/wlan/auth_cache_pae.h"
#include "tests/wlan/auth_owner.h"
#include "tests/wlan/auth_station.h"
#include "wlan/auth_cache.h"
#include "wlan/auth_keys.h"

namespace {

using auth_test::BSSID;
using auth_test::STA1;
using bytes = std::vector<u8>;

constexpr u32 kSecretLength = 9;
const u8 *secret() { return reinterpret_cast<const u8 *>(radius_test::kSecret); }
constexpr char kIdentity[] = "alice@pvn.test";

bytes md5(const bytes &data) {
  u8 out[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return bytes(out, out + 16);
}

// An MS-MPPE key value as a server encrypts it (RFC 2548).
bytes mppe(const bytes &key, const u8 request_authenticator[16], u8 salt) {
  bytes plain = {static_cast<u8>(key.size())};
  plain.insert(plain.end(), key.begin(), key.end());
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  bytes out = {static_cast<u8>(0x80 | salt), 0x42};
  bytes prev(request_authenticator, request_authenticator + 16);
  prev.insert(prev.end(), out.begin(), out.end());
  for (size_t i = 0; i < plain.size(); i += 16) {
    bytes in(secret(), secret() + kSecretLength);
    in.insert(in.end(), prev.begin(), prev.end());
    bytes b = md5(in);
    for (int j = 0; j < 16; ++j)
      b[j] ^= plain[i + j];
    out.insert(out.end(), b.begin(), b.end());
    prev = b;
  }
  return out;
}

bytes rsn_ie(const bytes &pmkid = {}) {
  bytes e = auth_test::rsn_element(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, DOT11_AKM_8021X);
  if (!pmkid.empty()) {
    e.insert(e.end(), {1, 0});
    e.insert(e.end(), pmkid.begin(), pmkid.end());
    e[1] = static_cast<u8>(e.size() - 2);
  }
  return e;
}

// The authenticator with its cache and the cache's PAE behind a NAS owner;
// the station's 802.11 side and its 4-way handshake.
struct cache_station {
  std::unique_ptr<radius_test::nas_owner> nas;
  std::unique_ptr<auth_test::cache_owner> co;
  auth_test::cache_pae pae;
  auth_test::owner o;
  struct dot11_auth_config config{};
  const u8 *sta = STA1;
  bytes msk;  // what the station takes its PMK from
  void (*adjust)(struct dot11_auth_config &) = nullptr;  // changes to the 802.1X configuration
  bool coa = false;  // the NAS owner listens for CoA and Disconnect requests

  // 0, or -1 when the cache did not come up.
  int start(u16 auth_port, u16 acct_port) {
    nas = std::make_unique<radius_test::nas_owner>(auth_port, acct_port, coa, false);
    config = auth_test::psk_config();
    config.akm_suites[0] = DOT11_AKM_8021X;
    if (adjust)
      adjust(config);
    co = std::make_unique<auth_test::cache_owner>(config);
    if (!nas->owner || !co->ready)
      return -1;
    pae.attach(&co->cache, nas->owner);
    return o.init(config, auth_test::owner::OPS, &co->cache);
  }
  void stop() {
    if (co)
      co->finish({&o});
    pae.finish();
    nas.reset();
  }

  // Authentication and association with elements.
  void associate(const bytes &element) { associate(std::vector<bytes>{element}); }
  void associate(const std::vector<bytes> &elements) {
    o.rx(sta, auth_test::auth_frame(sta));
    o.rx(sta, auth_test::assoc_frame(sta, elements));
  }
  // The EAPOL frames sent to the station since a mark, by EAPOL type.
  std::vector<bytes> sent(size_t from, u8 type) {
    std::vector<bytes> out;
    for (const bytes &f : auth_test::eapol_sent(o, o.sta(sta), from))
      if (f.size() >= 4 && f[1] == type)
        out.push_back(f);
    return out;
  }
  // The owner's call that sent the first EAPOL-Key frame since a mark.
  size_t first_key_call(size_t from) {
    for (size_t i = from; i < o.calls.size(); i++)
      if (o.calls[i].name == "send_ether" && o.calls[i].bytes.size() > 15 && o.calls[i].bytes[15] == 3)
        return i;
    return o.calls.size();
  }
  // The station's 4-way handshake with the first half of the MSK as its
  // PMK, from message 1/4 on; its refusals, then whether the pairwise key
  // that the authenticator installed is the station's.
  std::vector<std::string> four_way(const bytes &element, size_t from, bytes *pmkid = nullptr) {
    auth_test::py_station py;
    const u8 *ap = o.auth._impl.rsnie;
    bytes ap_ie(ap, ap + 2 + ap[1]);
    std::string init = py.ask("init 1 2 " + auth_test::hx(bytes{'x'}) + " " + auth_test::hx(bytes{'p', 'v', 'n'}) +
                              " " + auth_test::hx(bytes(BSSID, BSSID + 6)) + " " +
                              auth_test::hx(bytes(sta, sta + 6)) + " " + auth_test::hx(element) + " " +
                              auth_test::hx(ap_ie));
    EXPECT_EQ(init.rfind("ok ", 0), 0u) << init;
    EXPECT_EQ(py.ask("pmk " + auth_test::hx(bytes(msk.begin(), msk.begin() + 32))).rfind("ok ", 0), 0u);
    std::vector<std::string> refusals = auth_test::exchange(o, py, sta, first_key_call(from));
    auth_test::station_keys k = auth_test::keys_of(py);
    const auth_test::key *pairwise = auth_test::installed(o, o.sta(sta));
    if (!pairwise)
      refusals.push_back("no pairwise key installed");
    else if (pairwise->bytes != k.tk)
      refusals.push_back("the installed key is not the station's");
    if (pmkid)
      *pmkid = k.pmkid;
    return refusals;
  }
  // Association naming a PMKID that must find nothing: a new port, the
  // identity request and no 4-way handshake. The refusals.
  std::vector<std::string> refused_with(const u8 pmkid[16]) {
    std::vector<std::string> refusals;
    const size_t m = o.mark();
    const u32 made = pae.created;
    associate(rsn_ie(bytes(pmkid, pmkid + 16)));
    if (pae.created != made + 1)
      refusals.push_back("no new port: served from the cache");
    std::vector<bytes> eap = sent(m, IEEE8021X_TYPE_EAP_PACKET);
    if (eap.size() != 1 || eap[0].size() < 9 || eap[0][8] != EAP_TYPE_IDENTITY)
      refusals.push_back("the station is not asked who it is");
    if (!sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty())
      refusals.push_back("a 4-way handshake on the cached key");
    return refusals;
  }
  // The cached entry of a PMKID, or null.
  const struct dot11_cache_entry *cached(const u8 *pmkid) {
    struct hashlink *l = hashtable_lookup(co->cache.by_id, pmkid);
    return l ? container_of(l, struct dot11_cache_entry, by_id) : nullptr;
  }
  // Away and back with the PMKID: message 1/4 names it, no PAE is made and
  // no EAP is sent; the handshake completes. The refusals.
  std::vector<std::string> return_with(const u8 pmkid[16]) {
    const u32 made = pae.created;
    o.drop(sta);
    EXPECT_EQ(dot11_r0kh_find(&co->cache, sta), nullptr);
    size_t m = o.mark();
    const bytes element = rsn_ie(bytes(pmkid, pmkid + 16));
    associate(element);
    EXPECT_EQ(pae.created, made);
    EXPECT_TRUE(sent(m, IEEE8021X_TYPE_EAP_PACKET).empty());
    std::vector<bytes> keys = sent(m, IEEE8021X_TYPE_EAPOL_KEY);
    EXPECT_EQ(keys.size(), 1u);
    if (!keys.empty()) {
      EXPECT_NE(auth_test::hx(keys[0]).find("dd14000fac04" + auth_test::hx(bytes(pmkid, pmkid + 16))),
                std::string::npos)
          << "message 1/4 names the cached PMKID";
    }
    std::vector<std::string> refusals = four_way(element, m);
    EXPECT_TRUE(o.sta(sta)->pmksa.flags & DOT11_PMKSA_CACHED);
    return refusals;
  }
};

struct CacheDot1x : ::testing::Test, cache_station {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  union radius_sockaddr address = radius_test::loopback(0);

  void SetUp() override {
    ASSERT_GE(fd, 0);
    bind(fd, &address.sa, sizeof address.in);
    socklen_t len = sizeof address.in;
    getsockname(fd, &address.sa, &len);
    u16 port = ntohs(address.in.sin_port);
    ASSERT_EQ(start(port, port), 0);
    for (int i = 0; i < 64; ++i)
      msk.push_back(static_cast<u8>(0xa0 ^ (i * 7)));
  }
  void TearDown() override {
    stop();
    close(fd);
  }

  // Whether the owner sent no request since it had sent `before`, after
  // serving for ms: retransmissions of answered requests that a loaded
  // machine let the 300 ms timer send are read and not counted.
  bool no_new_request(u32 before, int ms) {
    (void)next_request(ms);
    return nas->stats().requests == before;
  }

  // The next request the owner sends, skipping retransmissions (same
  // identifier and authenticator as one read before).
  bytes next_request(int timeout_ms = 3000) {
    bytes got;
    nas->run(
        [&] {
          u8 buffer[4096];
          ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n < 20)
            return false;
          if (!seen_requests.insert(std::string(reinterpret_cast<const char *>(buffer), 20)).second)
            return false;
          got.assign(buffer, buffer + n);
          return true;
        },
        timeout_ms);
    return got;
  }
  std::set<std::string> seen_requests;
  void answer(const bytes &request, radius_test::msg reply) {
    reply.bytes[1] = request[1];
    reply.attr(RADIUS_MESSAGE_AUTHENTICATOR, bytes(16, 0));
    auto &a = reply.bytes;
    radius_message_authenticator(a.data(), static_cast<u32>(a.size()), static_cast<u32>(a.size() - 16),
                                 request.data() + 4, secret(), kSecretLength, a.data() + a.size() - 16);
    radius_authenticator(a.data(), static_cast<u32>(a.size()), request.data() + 4, secret(), kSecretLength,
                         a.data() + 4);
    union radius_sockaddr to = radius_test::loopback(0);
    socklen_t len = sizeof to.in;
    getsockname(radius_owner_socket_fd(nas->owner, 0), &to.sa, &len);
    to.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, a.data(), a.size(), 0, &to.sa, sizeof to.in);
  }
  // The Access-Accept of a request with the MSK in MS-MPPE keys.
  void accept(const bytes &request, u8 id, const bytes &key, u32 session_timeout) {
    const bytes recv_key(key.begin(), key.begin() + 32), send_key(key.begin() + 32, key.end());
    radius_test::msg reply(RADIUS_ACCESS_ACCEPT);
    reply.attr(RADIUS_EAP_MESSAGE, {EAP_CODE_SUCCESS, id, 0, 4})
        .u32v(RADIUS_SESSION_TIMEOUT, session_timeout)
        .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe(send_key, request.data() + 4, 1))
        .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe(recv_key, request.data() + 4, 2));
    answer(request, reply);
  }
};

// The first association runs EAP through the PAE and RADIUS; the PMK is
// the first half of the MSK and the station's handshake completes with it.
// The second association names the PMKID: the cache serves it, the PAE is
// not made again, no EAP and no RADIUS request follow.
TEST_F(CacheDot1x, EapThenCachedPmksa) {
  if (!auth_test::py_station::available())
    GTEST_FAIL() << "python3-cryptography missing";
  size_t m = o.mark();
  const bytes element = rsn_ie();
  associate(element);
  ASSERT_EQ(pae.created, 1u);
  std::vector<bytes> eap = sent(m, IEEE8021X_TYPE_EAP_PACKET);
  ASSERT_EQ(eap.size(), 1u) << "the identity request";
  ASSERT_GE(eap[0].size(), 9u);
  EXPECT_EQ(eap[0][4], EAP_CODE_REQUEST);
  EXPECT_EQ(eap[0][8], EAP_TYPE_IDENTITY);
  EXPECT_TRUE(sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty()) << "no 4-way before the MSK";

  // The identity response, padded as stations pad short frames.
  const u8 id = eap[0][5];
  const size_t n = strlen(kIdentity);
  bytes response = {2, IEEE8021X_TYPE_EAP_PACKET, 0, static_cast<u8>(5 + n), EAP_CODE_RESPONSE, id, 0,
                    static_cast<u8>(5 + n), EAP_TYPE_IDENTITY};
  response.insert(response.end(), kIdentity, kIdentity + n);
  response.resize(46, 0);
  auth_test::rx_eapol(o, STA1, response);
  bytes request = next_request();
  ASSERT_FALSE(request.empty()) << nas->counts();
  EXPECT_EQ(request[0], RADIUS_ACCESS_REQUEST);

  // Access-Accept with the keys and a session timeout.
  const bytes recv_key(msk.begin(), msk.begin() + 32), send_key(msk.begin() + 32, msk.end());
  radius_test::msg accept(RADIUS_ACCESS_ACCEPT);
  accept.attr(RADIUS_EAP_MESSAGE, {EAP_CODE_SUCCESS, id, 0, 4})
      .u32v(RADIUS_SESSION_TIMEOUT, 7200)
      .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe(send_key, request.data() + 4, 1))
      .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe(recv_key, request.data() + 4, 2));
  answer(request, accept);
  ASSERT_TRUE(nas->run([&] { return !sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty(); })) << nas->counts();
  EXPECT_EQ(sent(m, IEEE8021X_TYPE_EAP_PACKET).back(), (bytes{2, 0, 0, 4, EAP_CODE_SUCCESS, id, 0, 4}));
  EXPECT_EQ(pae.destroyed, 1u) << "the PAE goes once the PMK is derived";
  struct dot11_r0kh *r0kh = dot11_r0kh_find(&co->cache, STA1);
  ASSERT_NE(r0kh, nullptr);
  EXPECT_EQ(r0kh->dot1x, nullptr);

  // The cached PMKSA: the MSK's first half, the station's identity, the
  // server's session timeout.
  ASSERT_EQ(dot11_cache_station_count(&co->cache, STA1), 1u);
  u8 pmkid[16];
  dot11_derive_pmkid(pmkid, msk.data(), BSSID, STA1);
  const struct dot11_cache_entry *e = cached(pmkid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(bytes(e->key, e->key + 32), recv_key);
  EXPECT_STREQ(e->identity, kIdentity);
  EXPECT_EQ(e->lifetime, 7200u);
  EXPECT_EQ(dot11_cache_identity_count(&co->cache, kIdentity), 1u);

  bytes station_pmkid;
  std::vector<std::string> refusals = four_way(element, m, &station_pmkid);
  EXPECT_TRUE(refusals.empty()) << refusals[0];
  EXPECT_EQ(station_pmkid, bytes(pmkid, pmkid + 16)) << "the station's PMKID of the MSK";
  const struct dot1x_stats &s = *auth_test::cache_pae::stats(&co->cache);
  EXPECT_EQ(s.EapolRespIdFramesRx, 1u);
  EXPECT_EQ(s.EapolReqIdFramesTx, 1u);
  EXPECT_EQ(auth_test::cache_pae::diag(&co->cache)->BackendAuthSuccesses, 1u);

  const u32 requests = nas->stats().requests;
  refusals = return_with(pmkid);
  EXPECT_TRUE(refusals.empty()) << refusals[0];
  EXPECT_TRUE(no_new_request(requests, 300)) << "no RADIUS request for the cached PMKSA";
  EXPECT_EQ(s.EapolReqIdFramesTx, 1u);
}

// Association, the identity request and its padded response: the
// Access-Request that reached the server and the EAP identifier.
std::pair<bytes, u8> start_eap(CacheDot1x &t, const u8 *sta, const std::vector<bytes> &elements = {rsn_ie()}) {
  t.sta = sta;
  size_t m = t.o.mark();
  t.associate(elements);
  std::vector<bytes> eap = t.sent(m, IEEE8021X_TYPE_EAP_PACKET);
  if (eap.size() != 1 || eap[0].size() < 9)
    return {{}, 0};
  const u8 id = eap[0][5];
  const size_t n = strlen(kIdentity);
  bytes response = {2, IEEE8021X_TYPE_EAP_PACKET, 0, static_cast<u8>(5 + n), EAP_CODE_RESPONSE, id, 0,
                    static_cast<u8>(5 + n), EAP_TYPE_IDENTITY};
  response.insert(response.end(), kIdentity, kIdentity + n);
  auth_test::rx_eapol(t.o, sta, response);
  return {t.next_request(), id};
}

// A PMKID names a key made for one station and travels in the clear.
// Another station that names it in its association request gets no hit:
// it goes through EAP like any new station, and nothing of the first
// station's entry moves: not its key, not its identity, not its group. The
// first station still returns with its PMKID to a cache hit.
TEST_F(CacheDot1x, PmkidOfAnotherStationFindsNothing) {
  if (!auth_test::py_station::available())
    GTEST_FAIL() << "the station needs python3-cryptography for /usr/bin/python3 (apt-get install python3-cryptography)";
  auto [request, id] = start_eap(*this, STA1);
  ASSERT_FALSE(request.empty()) << nas->counts();
  accept(request, id, msk, 7200);
  ASSERT_TRUE(nas->run([&] { return pae.destroyed == 1; })) << nas->counts();
  u8 pmkid[16];
  dot11_derive_pmkid(pmkid, msk.data(), BSSID, STA1);
  ASSERT_NE(cached(pmkid), nullptr);
  std::vector<std::string> refusals = four_way(rsn_ie(), 0);
  ASSERT_TRUE(refusals.empty()) << refusals[0];

  const u8 other[6] = {0x02, 0x00, 0x5e, 0x66, 0x00, 0x02};
  sta = other;
  EXPECT_EQ(refused_with(pmkid), std::vector<std::string>{}) << "the other station gets a port of its own";
  const struct dot11_cache_entry *e = cached(pmkid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(bytes(e->sta, e->sta + 6), bytes(STA1, STA1 + 6));
  EXPECT_EQ(dot11_cache_station_count(&co->cache, STA1), 1u);
  EXPECT_EQ(dot11_cache_station_count(&co->cache, other), 0u);
  EXPECT_EQ(o.sta(other)->pmksa.identity, nullptr) << "the first station's identity stays its own";
  EXPECT_NE(bytes(o.sta(other)->pmksa.key, o.sta(other)->pmksa.key + 32), bytes(msk.begin(), msk.begin() + 32));
  o.drop(other);

  sta = STA1;
  refusals = return_with(pmkid);
  EXPECT_TRUE(refusals.empty()) << refusals[0];
}

// A Disconnect-Request for a station keyed through the cache: the session
// ends its authorization and the station's record is disconnected with
// the session's reason code, before the Disconnect-ACK. A second one finds
// no authorization to end and is refused.
TEST_F(CacheDot1x, DisconnectEndsTheAssociation) {
  if (!auth_test::py_station::available())
    GTEST_FAIL() << "the station needs python3-cryptography for /usr/bin/python3 (apt-get install python3-cryptography)";
  auto [request, id] = start_eap(*this, STA1);
  ASSERT_FALSE(request.empty()) << nas->counts();
  accept(request, id, msk, 7200);
  ASSERT_TRUE(nas->run([&] { return pae.destroyed == 1; })) << nas->counts();
  std::vector<std::string> refusals = four_way(rsn_ie(), 0);
  ASSERT_TRUE(refusals.empty()) << refusals[0];
  ASSERT_TRUE(o.sta(STA1)->flags.Authorized);

  auto disconnect = [&](u8 identifier) { radius_test::disconnect_station(nas->owner, "02-00-5E-20-00-01", identifier); };
  const size_t m = o.mark();
  const u32 acks = nas->stats().acks, naks = nas->stats().naks;
  disconnect(7);
  EXPECT_EQ(nas->stats().acks, acks + 1);
  EXPECT_EQ(pae.disconnected, 1u);
  bool deauth = false;
  for (size_t i = m; i < o.calls.size(); i++)
    if (o.calls[i].name == "send_dot11" && auth_test::owner::subtype_name(o.calls[i].bytes) == "Deauth") {
      const bytes &d = o.calls[i].bytes;
      deauth = true;
      EXPECT_EQ(d[24] | d[25] << 8, 1) << "the session's reason code";
    }
  EXPECT_TRUE(deauth) << "the station is told";
  EXPECT_FALSE(o.sta(STA1)->flags.Authorized);
  EXPECT_EQ(dot11_cache_station_count(&co->cache, STA1), 0u) << "the revoked PMKSA stays cached";
  disconnect(8);
  EXPECT_EQ(nas->stats().naks, naks + 1) << "nothing left to end";

  // Back with the PMKID of the revoked key: no cache hit, EAP again.
  u8 pmkid[16];
  dot11_derive_pmkid(pmkid, msk.data(), BSSID, STA1);
  o.drop(STA1);
  EXPECT_EQ(refused_with(pmkid), std::vector<std::string>{});
}

// What the server's answer makes of the PMKSA: the lifetime and the
// reauthenticate flag from Session-Timeout and Termination-Action, the
// configured lifetime without them; a reject leaves no PMKSA and no 4-way.
TEST_F(CacheDot1x, ServerAnswers) {
  struct row {
    const char *what;
    u8 code;
    u32 session_timeout;  // 0: none
    int termination;      // -1: none
    u32 lifetime;         // 0: no PMKSA
    bool reauth;
  } rows[] = {
      {"no session timeout", RADIUS_ACCESS_ACCEPT, 0, -1, 43200, true},
      {"timeout, then reauthenticate", RADIUS_ACCESS_ACCEPT, 600, 1, 600, true},
      {"timeout, then end", RADIUS_ACCESS_ACCEPT, 900, 0, 900, false},
      {"reject", RADIUS_ACCESS_REJECT, 0, -1, 0, false},
  };
  u8 station[6] = {0x02, 0x00, 0x5e, 0x20, 0x01, 0x00};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    station[5]++;
    const size_t m = o.mark();
    auto [request, id] = start_eap(*this, station);
    ASSERT_FALSE(request.empty()) << nas->counts();
    const bytes recv_key(msk.begin(), msk.begin() + 32), send_key(msk.begin() + 32, msk.end());
    radius_test::msg reply(r.code);
    reply.attr(RADIUS_EAP_MESSAGE, {r.code == RADIUS_ACCESS_ACCEPT ? EAP_CODE_SUCCESS : EAP_CODE_FAILURE, id, 0, 4});
    if (r.session_timeout)
      reply.u32v(RADIUS_SESSION_TIMEOUT, r.session_timeout);
    // Reauthentication needs the State that the next Access-Request echoes.
    if (r.termination >= 0)
      reply.u32v(RADIUS_TERMINATION_ACTION, static_cast<u32>(r.termination));
    if (r.termination == 1)
      reply.text(RADIUS_STATE, "reauth-1");
    if (r.code == RADIUS_ACCESS_ACCEPT)
      reply.vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe(send_key, request.data() + 4, 1))
          .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe(recv_key, request.data() + 4, 2));
    answer(request, reply);
    ASSERT_TRUE(nas->run([&] { return sent(m, IEEE8021X_TYPE_EAP_PACKET).size() == 2; })) << nas->counts();
    u8 pmkid[16];
    dot11_derive_pmkid(pmkid, msk.data(), BSSID, station);
    const struct dot11_cache_entry *e = cached(pmkid);
    if (!r.lifetime) {
      EXPECT_EQ(sent(m, IEEE8021X_TYPE_EAP_PACKET).back()[4], EAP_CODE_FAILURE);
      EXPECT_EQ(e, nullptr);
      EXPECT_TRUE(sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty());
      EXPECT_NE(dot11_r0kh_find(&co->cache, station)->dot1x, nullptr) << "the port holds the station";
      // The station goes: its port goes with it.
      const u32 gone = pae.destroyed;
      o.drop(station);
      EXPECT_EQ(pae.destroyed, gone + 1);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->lifetime, r.lifetime);
    EXPECT_EQ((e->flags & DOT11_CACHE_ENTRY_REAUTH) != 0, r.reauth);
    EXPECT_EQ(o.sta(station)->pmksa.lifetime, r.lifetime);
    EXPECT_EQ((o.sta(station)->pmksa.flags & DOT11_PMKSA_LIFETIME) != 0, r.reauth);
    EXPECT_EQ(sent(m, IEEE8021X_TYPE_EAPOL_KEY).size(), 1u);
  }
  EXPECT_EQ(pae.created, pae.destroyed) << "every port went";
}

// A Session-Timeout with Termination-Action RADIUS-Request for a station
// keyed through the cache: the cache keeps no port that could ask it
// again, so the authorization ends at the timeout as without
// reauthentication. The station's association and cached key go, and the
// session ends without asking the server to renew it by the station's
// address alone (that would renew an 802.1X authorization without EAP).
TEST_F(CacheDot1x, SessionTimeoutWithoutAPortEndsTheAuthorization) {
  if (!auth_test::py_station::available())
    GTEST_FAIL() << "the station needs python3-cryptography for /usr/bin/python3 (apt-get install python3-cryptography)";
  auto [request, id] = start_eap(*this, STA1);
  ASSERT_FALSE(request.empty()) << nas->counts();
  const bytes recv_key(msk.begin(), msk.begin() + 32), send_key(msk.begin() + 32, msk.end());
  radius_test::msg reply(RADIUS_ACCESS_ACCEPT);
  reply.attr(RADIUS_EAP_MESSAGE, {EAP_CODE_SUCCESS, id, 0, 4})
      .u32v(RADIUS_SESSION_TIMEOUT, 1)
      .u32v(RADIUS_TERMINATION_ACTION, 1)
      .text(RADIUS_STATE, "reauth-1")
      .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe(send_key, request.data() + 4, 1))
      .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe(recv_key, request.data() + 4, 2));
  answer(request, reply);
  ASSERT_TRUE(nas->run([&] { return pae.destroyed == 1; })) << nas->counts();
  std::vector<std::string> refusals = four_way(rsn_ie(), 0);
  ASSERT_TRUE(refusals.empty()) << refusals[0];
  ASSERT_TRUE(o.sta(STA1)->flags.Authorized);
  struct radius_db_entry *entry = radius_db_find_entry(nas->db(), STA1);
  ASSERT_NE(entry, nullptr);
  const u32 requests = nas->stats().requests;
  EXPECT_TRUE(nas->run([&] { return entry->state == RADIUS_INITIALIZE; }, 4000))
      << "the session waits for a reauthentication nobody asks for";
  EXPECT_EQ(nas->stats().requests, requests) << "an Access-Request without EAP at the Session-Timeout";
  EXPECT_EQ(pae.disconnected, 1u);
  EXPECT_FALSE(o.sta(STA1)->flags.Authorized);
  EXPECT_EQ(dot11_cache_station_count(&co->cache, STA1), 0u);
}

// A station that leaves while the server is still deciding: its port goes
// at once, and the late Access-Accept finds nothing to run.
TEST_F(CacheDot1x, StationLeavesDuringEap) {
  auto [request, id] = start_eap(*this, STA1);
  ASSERT_FALSE(request.empty()) << nas->counts();
  o.drop(STA1);
  EXPECT_EQ(pae.destroyed, 1u);
  EXPECT_EQ(dot11_r0kh_find(&co->cache, STA1), nullptr);
  radius_test::msg accept(RADIUS_ACCESS_ACCEPT);
  accept.attr(RADIUS_EAP_MESSAGE, {EAP_CODE_SUCCESS, id, 0, 4})
      .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe(bytes(32, 1), request.data() + 4, 1))
      .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe(bytes(32, 2), request.data() + 4, 2));
  const size_t m = o.mark();
  answer(request, accept);
  nas->run([] { return false; }, 300);
  EXPECT_EQ(auth_test::count_calls(o, "send_ether", m), 0u);
  EXPECT_EQ(dot11_cache_station_count(&co->cache, STA1), 0u);
}

// The element of an id in a frame's element list from an offset, or empty.
bytes element_of(const bytes &f, size_t offset, u8 id) {
  for (size_t at = offset; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2u + f[at + 1])
    if (f[at] == id)
      return bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 2 + f[at + 1]));
  return {};
}

// ---- FT over 802.1X

constexpr char kR0khId[] = "r0kh.pvn";
constexpr u16 kMdid = 0x4d21;

void ft_8021x(struct dot11_auth_config &c) {
  c.akm_suites[0] = DOT11_AKM_FT_8021X;
  c.ft_options |= DOT11_AUTH_FT_ENABLED;
  c.dot11FTMobilityDomainID = kMdid;
  memcpy(c.dot11FTR0KeyHolderID, kR0khId, sizeof kR0khId - 1);
  c.r0kh_id_length = sizeof kR0khId - 1;
}

struct CacheFt : CacheDot1x {
  CacheFt() { adjust = ft_8021x; }
};

// The initial mobility domain association with FT over 802.1X: EAP through
// the cache's PAE, then PMK-R0 and PMKR0Name from the second half of the
// MSK, the PMK-R1 pushed to the station's record. The station derives the
// same chain from the same MSK by its own code, and its 4-way handshake
// with the FT PTK completes.
TEST_F(CacheFt, InitialMobilityDomainAssociation) {
  if (!auth_test::py_station::available())
    GTEST_FAIL() << "python3-cryptography missing";
  const u8 *ap_mde = o.auth._impl.mdie;
  ASSERT_EQ(ap_mde[0], 54);
  const bytes mde(ap_mde, ap_mde + 2 + ap_mde[1]);
  const bytes element = auth_test::rsn_element(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, DOT11_AKM_FT_8021X);
  const size_t m = o.mark();
  auto [request, id] = start_eap(*this, STA1, {element, mde});
  ASSERT_FALSE(request.empty()) << nas->counts();
  std::vector<bytes> mgmt = o.sent(m);
  ASSERT_FALSE(mgmt.empty());
  const bytes resp = mgmt.back();
  ASSERT_EQ(auth_test::owner::subtype_name(resp), "AssocResp");
  EXPECT_EQ(element_of(resp, 30, 54), mde);
  const bytes ftie = element_of(resp, 30, 55);
  ASSERT_FALSE(ftie.empty()) << "the Association Response carries the FTIE";
  EXPECT_TRUE(sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty()) << "no 4-way before the MSK";

  accept(request, id, msk, 3600);
  ASSERT_TRUE(nas->run([&] { return !sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty(); })) << nas->counts();
  EXPECT_EQ(pae.destroyed, 1u) << "the PAE goes once the PMK-R0 is derived";

  // The station's own chain from the second half of the MSK.
  auth_test::py_station py;
  const u8 *ap = o.auth._impl.rsnie;
  const std::string init =
      py.ask("init 3 3 " + auth_test::hx(bytes{'x'}) + " " + auth_test::hx(bytes{'p', 'v', 'n'}) + " " +
             auth_test::hx(bytes(BSSID, BSSID + 6)) + " " + auth_test::hx(bytes(STA1, STA1 + 6)) + " " +
             auth_test::hx(element) + " " + auth_test::hx(bytes(ap, ap + 2 + ap[1])) + " " + auth_test::hx(mde) +
             " " + auth_test::hx(ftie) + " " + auth_test::hx(bytes(kR0khId, kR0khId + sizeof kR0khId - 1)));
  ASSERT_EQ(init.rfind("ok ", 0), 0u) << init;
  std::istringstream chain(py.ask("pmk " + auth_test::hx(bytes(msk.begin() + 32, msk.end()))));
  std::string ok, pmkr0, pmkr0name, pmkr1, pmkr1name;
  chain >> ok >> pmkr0 >> pmkr0name >> pmkr1 >> pmkr1name;
  ASSERT_EQ(ok, "ok");
  ASSERT_EQ(pmkr1name.size(), 32u);

  // The PMK-R0-SA in the cache, found by its PMKR0Name.
  struct hashlink *l = hashtable_lookup(co->cache.by_name, unhex(pmkr0name).data());
  ASSERT_NE(l, nullptr) << "no entry named by the station's PMKR0Name";
  const struct dot11_cache_entry *e = container_of(l, struct dot11_cache_entry, by_name);
  EXPECT_EQ(auth_test::hx(bytes(e->key, e->key + 32)), pmkr0);
  EXPECT_EQ(e->akm, DOT11_AKM_FT_8021X);
  EXPECT_EQ(e->lifetime, 3600u) << "the server's session timeout";
  EXPECT_STREQ(e->identity, kIdentity);
  u8 pmkid[16];
  dot11_derive_pmkid(pmkid, msk.data() + 32, BSSID, STA1);
  EXPECT_EQ(bytes(e->pmkid, e->pmkid + 16), bytes(pmkid, pmkid + 16)) << "PMKID of the XXKey";
  EXPECT_EQ(cached(pmkid), e);

  // The PMK-R1 of this AP in the station's record.
  struct dot11_rsna *rsna = o.sta(STA1);
  EXPECT_EQ(auth_test::hx(bytes(rsna->pmksa.key, rsna->pmksa.key + 32)), pmkr1);
  EXPECT_EQ(auth_test::hx(bytes(rsna->pmksa.pmkr1name, rsna->pmksa.pmkr1name + 16)), pmkr1name);
  EXPECT_EQ(rsna->pmksa.akm, DOT11_AKM_FT_8021X);

  // Message 1/4 names the PMK-R1; the handshake completes with the FT PTK.
  std::vector<std::string> refusals = auth_test::exchange(o, py, STA1, first_key_call(m));
  EXPECT_TRUE(refusals.empty()) << refusals[0];
  const auth_test::key *pairwise = auth_test::installed(o, rsna);
  ASSERT_NE(pairwise, nullptr);
  EXPECT_EQ(pairwise->bytes, auth_test::keys_of(py).tk);
  EXPECT_TRUE(rsna->flags.Authorized);
  EXPECT_EQ(rsna->desc_version, 3);
}

// A Disconnect-Request after the initial mobility domain association: the
// station's PMK-R0-SA leaves the cache with its association, so no R1KH of
// the mobility domain can derive a PMK-R1 from it any more.
TEST_F(CacheFt, DisconnectRemovesThePmkR0) {
  const u8 *ap_mde = o.auth._impl.mdie;
  const bytes mde(ap_mde, ap_mde + 2 + ap_mde[1]);
  const bytes element = auth_test::rsn_element(DOT11_CIPHER_CCMP, DOT11_CIPHER_CCMP, DOT11_AKM_FT_8021X);
  const size_t m = o.mark();
  auto [request, id] = start_eap(*this, STA1, {element, mde});
  ASSERT_FALSE(request.empty()) << nas->counts();
  accept(request, id, msk, 3600);
  ASSERT_TRUE(nas->run([&] { return !sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty(); })) << nas->counts();
  ASSERT_EQ(dot11_cache_station_count(&co->cache, STA1), 1u);
  const u32 acks = nas->stats().acks;
  radius_test::disconnect_station(nas->owner, "02-00-5E-20-00-01", 3);
  EXPECT_EQ(nas->stats().acks, acks + 1);
  EXPECT_EQ(dot11_cache_station_count(&co->cache, STA1), 0u) << "the PMK-R0-SA stays";
  EXPECT_EQ(pae.removed, 1u);
}

// ---- RSN pre-authentication

constexpr u8 AP2[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};

void preauth_8021x(struct dot11_auth_config &c) { c.ft_options |= DOT11_AUTH_FT_PREAUTH; }

bytes mgmt_to(unsigned subtype, const u8 *bssid, const u8 *sta) {
  bytes f(24);
  dot11_make_header(f.data(), bssid, sta, subtype, true);
  return f;
}

// A second authenticator (AP2) shares the cache with the first.
struct CachePreauth : CacheDot1x {
  auth_test::owner o2;
  CachePreauth() {
    adjust = preauth_8021x;
    auth_test::owner::current = &o;
  }
  void SetUp() override {
    CacheDot1x::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    struct dot11_auth_config c2 = config;
    memcpy(c2.dot11BSSID, AP2, 6);
    ASSERT_EQ(o2.init(c2, auth_test::owner::OPS, &co->cache), 0);
  }
  void TearDown() override {
    // The first owner records until the end: the second goes first.
    auth_test::owner::current = &o;
    if (co)
      co->finish({&o, &o2});
    CacheDot1x::TearDown();
  }
  // A station's EAPOL frame on Ethertype 0x88C7 for AP2, through its
  // current AP (the first authenticator).
  void rx_preauth(const bytes &eapol) {
    bytes e(AP2, AP2 + 6);
    e.insert(e.end(), sta, sta + 6);
    e.insert(e.end(), {0x88, 0xc7});
    e.insert(e.end(), eapol.begin(), eapol.end());
    struct packet *p = packet_alloc_copy(o.pool, e.data(), static_cast<u32>(e.size()));
    ASSERT_NE(p, nullptr);
    dot11_auth_recv_tods(o.sta(sta), p);
    packet_free(p);
  }
  // The Ethernet frames of type 0x88C7 sent to the station since a mark.
  std::vector<bytes> preauth_sent(size_t from) {
    std::vector<bytes> out;
    for (size_t i = from; i < o.calls.size(); i++) {
      const bytes &f = o.calls[i].bytes;
      if (o.calls[i].name == "send_ether" && f.size() > 14 && f[12] == 0x88 && f[13] == 0xc7)
        out.push_back(f);
    }
    return out;
  }
};

// The station, associated with the first AP through 802.1X, pre-
// authenticates with AP2 over 0x88C7 through it: the cache's PAE runs EAP
// with frames from AP2's address; the PMKSA goes into the cache for AP2
// and the current association keeps its own. Then the station associates
// with AP2 naming that PMKSA: no PAE, no EAP, no RADIUS; the 4-way
// handshake completes with the pre-authentication's PMK.
TEST_F(CachePreauth, PmksaForTheNextAp) {
  if (!auth_test::py_station::available())
    GTEST_FAIL() << "python3-cryptography missing";
  // The first association, EAP and 4-way handshake.
  size_t m = o.mark();
  auto [request, id] = start_eap(*this, STA1);
  ASSERT_FALSE(request.empty()) << nas->counts();
  accept(request, id, msk, 0);
  ASSERT_TRUE(nas->run([&] { return !sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty(); })) << nas->counts();
  std::vector<std::string> refusals = four_way(rsn_ie(), m);
  ASSERT_TRUE(refusals.empty()) << refusals[0];
  struct dot11_rsna *current = o.sta(STA1);
  const bytes first_pmk(current->pmksa.key, current->pmksa.key + 32);
  ASSERT_EQ(first_pmk, bytes(msk.begin(), msk.begin() + 32));

  // Pre-authentication with AP2.
  bytes msk2(64);
  for (size_t i = 0; i < msk2.size(); ++i)
    msk2[i] = static_cast<u8>(0x3c + 5 * i);
  m = o.mark();
  const u32 requests = nas->stats().requests;
  rx_preauth({2, IEEE8021X_TYPE_EAPOL_START, 0, 0});
  ASSERT_EQ(pae.created, 2u) << "a PAE for the pre-authentication";
  std::vector<bytes> out = preauth_sent(m);
  ASSERT_EQ(out.size(), 1u) << "the identity request";
  ASSERT_GE(out[0].size(), 14u + 9);
  EXPECT_EQ(bytes(out[0].begin(), out[0].begin() + 6), bytes(STA1, STA1 + 6));
  EXPECT_EQ(bytes(out[0].begin() + 6, out[0].begin() + 12), bytes(AP2, AP2 + 6)) << "from the target AP";
  EXPECT_EQ(out[0][18], EAP_CODE_REQUEST);
  EXPECT_EQ(out[0][22], EAP_TYPE_IDENTITY);
  const u8 id2 = out[0][19];
  const size_t n = strlen(kIdentity);
  bytes response = {2, IEEE8021X_TYPE_EAP_PACKET, 0, static_cast<u8>(5 + n), EAP_CODE_RESPONSE, id2, 0,
                    static_cast<u8>(5 + n), EAP_TYPE_IDENTITY};
  response.insert(response.end(), kIdentity, kIdentity + n);
  rx_preauth(response);
  bytes request2 = next_request();
  ASSERT_FALSE(request2.empty()) << nas->counts();
  EXPECT_EQ(nas->stats().requests, requests + 1);
  accept(request2, id2, msk2, 0);
  ASSERT_TRUE(nas->run([&] { return pae.destroyed == 2; })) << nas->counts();
  out = preauth_sent(m);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(bytes(out[1].begin() + 14, out[1].end()), (bytes{2, 0, 0, 4, EAP_CODE_SUCCESS, id2, 0, 4}));
  EXPECT_EQ(bytes(out[1].begin() + 6, out[1].begin() + 12), bytes(AP2, AP2 + 6));
  EXPECT_TRUE(sent(m, IEEE8021X_TYPE_EAPOL_KEY).empty()) << "no handshake with the current AP";
  EXPECT_EQ(bytes(current->pmksa.key, current->pmksa.key + 32), first_pmk) << "the current PMKSA stays";
  EXPECT_TRUE(current->flags.Authorized);

  // The PMKSA for AP2, by its PMKID for AP2.
  u8 pmkid2[16];
  dot11_derive_pmkid(pmkid2, msk2.data(), AP2, STA1);
  const struct dot11_cache_entry *e = cached(pmkid2);
  ASSERT_NE(e, nullptr) << "no PMKSA with AP2's PMKID";
  EXPECT_EQ(bytes(e->key, e->key + 32), bytes(msk2.begin(), msk2.begin() + 32));
  EXPECT_STREQ(e->identity, kIdentity);
  EXPECT_EQ(dot11_cache_station_count(&co->cache, STA1), 2u);

  // The station moves to AP2 and names that PMKSA.
  const u32 requests_before_move = nas->stats().requests;
  auth_test::owner::current = &o2;
  const bytes element = rsn_ie(bytes(pmkid2, pmkid2 + 16));
  bytes auth = mgmt_to(11, AP2, STA1);
  auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
  bytes assoc = mgmt_to(0, AP2, STA1);
  assoc.insert(assoc.end(), {0x31, 0x04, 10, 0});
  assoc.insert(assoc.end(), {0, 3, 'p', 'v', 'n', 1, 4, 0x82, 0x84, 0x8b, 0x96});
  assoc.insert(assoc.end(), element.begin(), element.end());
  const size_t m2 = o2.mark();
  o2.rx(STA1, auth);
  o2.rx(STA1, assoc);
  struct dot11_rsna *next = o2.sta(STA1);
  EXPECT_EQ(pae.created, 2u) << "no PAE for the cached PMKSA";
  std::vector<bytes> at_ap2 = auth_test::eapol_sent(o2, next, m2);
  ASSERT_EQ(at_ap2.size(), 1u);
  EXPECT_EQ(at_ap2[0][1], IEEE8021X_TYPE_EAPOL_KEY) << "message 1/4, no EAP";
  EXPECT_NE(auth_test::hx(at_ap2[0]).find("dd14000fac04" + auth_test::hx(bytes(pmkid2, pmkid2 + 16))),
            std::string::npos)
      << "message 1/4 names AP2's PMKID";
  auth_test::py_station py;
  const u8 *ap = o2.auth._impl.rsnie;
  const std::string init = py.ask("init 1 2 " + auth_test::hx(bytes{'x'}) + " " + auth_test::hx(bytes{'p', 'v', 'n'}) +
                                  " " + auth_test::hx(bytes(AP2, AP2 + 6)) + " " +
                                  auth_test::hx(bytes(STA1, STA1 + 6)) + " " + auth_test::hx(element) + " " +
                                  auth_test::hx(bytes(ap, ap + 2 + ap[1])));
  ASSERT_EQ(init.rfind("ok ", 0), 0u) << init;
  EXPECT_EQ(py.ask("pmk " + auth_test::hx(bytes(msk2.begin(), msk2.begin() + 32))),
            "ok " + auth_test::hx(bytes(pmkid2, pmkid2 + 16)));
  size_t first = m2;
  while (first < o2.calls.size() && o2.calls[first].name != "send_ether")
    first++;
  refusals = auth_test::exchange(o2, py, STA1, first);
  EXPECT_TRUE(refusals.empty()) << refusals[0];
  const auth_test::key *pairwise = auth_test::installed(o2, next);
  ASSERT_NE(pairwise, nullptr);
  EXPECT_EQ(pairwise->bytes, auth_test::keys_of(py).tk);
  EXPECT_TRUE(next->flags.Authorized);
  EXPECT_TRUE(next->pmksa.flags & DOT11_PMKSA_CACHED);
  EXPECT_TRUE(no_new_request(requests_before_move, 300)) << "no RADIUS request for the pre-authenticated PMKSA";
}

// ---- with FreeRADIUS and wpa_supplicant

const char *const kWpaSupplicant = "/usr/sbin/wpa_supplicant";
const char *const kWpaCli = "/usr/sbin/wpa_cli";
const u8 kWiredStation[6] = {0x02, 0xd1, 0x00, 0x00, 0x0c, 0x02};

// wpa_supplicant (PEAP/MSCHAPv2 against FreeRADIUS) is the station's EAP
// side on one end of a veth pair; on the other end a packet socket of the
// test carries its EAPOL frames to and from the authenticator as the
// station's data frames.
struct CacheSupplicant : ::testing::Test, cache_station {
  radius_test::eap_server server;
  std::string ns_auth, ns_supp, if_auth, if_supp;
  bool made = false;
  int home = -1, packet_fd = -1;
  pid_t supplicant = -1;
  std::string supp_log;
  size_t forwarded = 0;  // owner calls already carried to wpa_supplicant

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces and packet sockets";
    if (!radius_test::freeradius::installed() || access(kWpaSupplicant, X_OK) != 0 || access(kWpaCli, X_OK) != 0)
      GTEST_FAIL() << "needs freeradius and wpa_supplicant (apt-get install freeradius wpasupplicant)";
    if (!auth_test::py_station::available())
      GTEST_FAIL() << "python3-cryptography missing";
    sta = kWiredStation;
    std::string id = std::to_string(getpid());
    ns_auth = "pvakca" + id;
    ns_supp = "pvakcs" + id;
    if_auth = "akca" + id;
    if_supp = "akcs" + id;
    ASSERT_NO_FATAL_FAILURE(make_wired_link(ns_auth, ns_supp, if_auth, if_supp, "02:d1:00:00:0c", made));
    ASSERT_TRUE(server.start_eap()) << server.log();
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    coa = true;
    ASSERT_EQ(start(server.auth_port, server.acct_port), 0);
  }
  void TearDown() override {
    if (supplicant > 0)
      end_process(supplicant, 3000);
    if (packet_fd >= 0)
      close(packet_fd);
    stop();
    if (home >= 0)
      close(home);
    if (made) {
      sh("ip netns del " + ns_auth);
      sh("ip netns del " + ns_supp);
    }
  }

  // The EAPOL socket on the authenticator's end of the veth.
  bool open_socket() {
    int ns = open(("/run/netns/" + ns_auth).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
      return false;
    close(ns);
    packet_fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(0x888e));
    struct sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x888e);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(if_auth.c_str()));
    bool ok = packet_fd >= 0 && bind(packet_fd, reinterpret_cast<struct sockaddr *>(&ll), sizeof ll) == 0;
    struct packet_mreq mr{};
    mr.mr_ifindex = ll.sll_ifindex;
    mr.mr_type = PACKET_MR_MULTICAST;
    mr.mr_alen = 6;
    memcpy(mr.mr_address, DOT1X_PAE_GROUP, 6);
    ok = ok && setsockopt(packet_fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
    return setns(home, CLONE_NEWNET) == 0 && ok;
  }

  void start_supplicant(const std::string &network) {
    const std::string d = server.dir.path;
    radius_test::write_file(d + "/wpa.conf", "ctrl_interface=" + d + "/ctrl\nap_scan=0\neapol_version=2\nnetwork={\n" +
                                                 "  key_mgmt=IEEE8021X\n  eapol_flags=0\n" + network + "}\n");
    supp_log = d + "/wpa.log";
    int out = open(supp_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    supplicant = spawn_with("/usr/sbin/ip",
                                         {"netns", "exec", ns_supp, kWpaSupplicant, "-D", "wired", "-i", if_supp,
                                          "-c", d + "/wpa.conf", "-dd", "-K"},
                                         environment(""), -1, out, out);
    close(out);
  }
  std::string status(const std::string &field) {
    std::string s = capture("ip netns exec " + ns_supp + " " + kWpaCli + " -p " + server.dir.path + "/ctrl -i " +
                            if_supp + " status 2>&1");
    std::smatch m;
    if (std::regex_search(s, m, std::regex("(^|\n)" + field + "=([^\n]*)")))
      return m[2];
    return "";
  }
  // The MSK that wpa_supplicant logged with -K.
  bytes supplicant_msk() {
    std::string text = radius_test::read_file(supp_log);
    std::string last;
    std::regex re("EAP-[A-Z]+: Derived key - hexdump\\(len=64\\):([0-9a-f ]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      last = (*it)[1];
    return unhex(last);
  }

  // Carry the authenticator's EAPOL frames (all but EAPOL-Key) to
  // wpa_supplicant and its frames back.
  void pump() {
    for (; forwarded < o.calls.size(); forwarded++) {
      const auth_test::call &c = o.calls[forwarded];
      if (c.name != "send_ether" || c.bytes.size() < 16 || c.bytes[15] == IEEE8021X_TYPE_EAPOL_KEY)
        continue;
      EXPECT_EQ(send(packet_fd, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    }
    for (int i = 0; i < 16; i++) {
      u8 frame[2048];
      ssize_t n = recv(packet_fd, frame, sizeof frame, 0);
      if (n <= 14)
        break;
      if (memcmp(frame + 6, sta, 6) != 0)
        continue;
      auth_test::rx_eapol(o, sta, bytes(frame + 14, frame + n));
    }
  }

  // wpa_supplicant with PEAP/MSCHAPv2 as bob, the association and the
  // exchange carried until the first EAPOL-Key frame is sent; the mark of
  // the association's calls, or o.calls.size() when it did not get there.
  size_t peap_until_four_way(const bytes &element) {
    start_supplicant("  eap=PEAP\n  identity=\"bob\"\n  password=\"peap-secret\"\n  ca_cert=\"" + server.dir.path +
                     "/ca.pem\"\n  phase1=\"peaplabel=0\"\n  phase2=\"auth=MSCHAPV2\"\n");
    EXPECT_TRUE(nas->run([&] { return !status("Supplicant PAE state").empty(); }, 10000))
        << radius_test::read_file(supp_log);
    EXPECT_TRUE(open_socket());
    const size_t m = o.mark();
    forwarded = m;
    associate(element);
    EXPECT_EQ(pae.created, 1u);
    const bool keyed = nas->run(
        [&] {
          pump();
          return first_key_call(m) < o.calls.size();
        },
        20000);
    EXPECT_TRUE(keyed) << nas->counts() << "\n" << radius_test::read_file(supp_log).substr(0, 20000);
    return keyed ? m : o.calls.size();
  }
};

// PEAP/MSCHAPv2 through the cache's PAE: wpa_supplicant reports success,
// its MSK is the one the cache took the PMK from, the station's handshake
// completes with the first half of it; back with the PMKID, the cached
// PMKSA serves without EAP.
TEST_F(CacheSupplicant, PeapThenCachedPmksa) {
  const bytes element = rsn_ie();
  const size_t m = peap_until_four_way(element);
  ASSERT_LT(m, o.calls.size());
  pump();
  nas->run([&] { return status("EAP state") == "SUCCESS"; }, 3000);
  EXPECT_EQ(status("EAP state"), "SUCCESS");
  EXPECT_EQ(status("suppPortStatus"), "Authorized");

  msk = supplicant_msk();
  ASSERT_EQ(msk.size(), 64u) << "wpa_supplicant logged no MSK";
  u8 pmkid[16];
  dot11_derive_pmkid(pmkid, msk.data(), BSSID, sta);
  const struct dot11_cache_entry *e = cached(pmkid);
  ASSERT_NE(e, nullptr) << "no PMKSA of wpa_supplicant's MSK in the cache";
  EXPECT_EQ(bytes(e->key, e->key + 32), bytes(msk.begin(), msk.begin() + 32));
  EXPECT_STREQ(e->identity, "bob");
  printf("  MSK (wpa_supplicant) %s\n  PMKID %s\n", auth_test::hx(msk).c_str(),
         auth_test::hx(bytes(pmkid, pmkid + 16)).c_str());

  std::vector<std::string> refusals = four_way(element, m);
  EXPECT_TRUE(refusals.empty()) << refusals[0];
  const u32 requests = nas->stats().requests;
  refusals = return_with(pmkid);
  EXPECT_TRUE(refusals.empty()) << refusals[0];
  EXPECT_EQ(nas->stats().requests, requests) << "no RADIUS for the cached PMKSA";
}

// radclient sends a Disconnect-Request for the station keyed through the
// cache after PEAP: the Disconnect-ACK comes once its association and its
// cached PMKSA are gone. Back with the PMKID of that PMKSA, the station
// gets no cache hit: wpa_supplicant is asked who it is and runs a new PEAP
// exchange with FreeRADIUS before a 4-way handshake starts.
TEST_F(CacheSupplicant, DisconnectRevokesTheCachedPmksa) {
  const bytes element = rsn_ie();
  size_t m = peap_until_four_way(element);
  ASSERT_LT(m, o.calls.size());
  msk = supplicant_msk();
  ASSERT_EQ(msk.size(), 64u) << "wpa_supplicant logged no MSK";
  std::vector<std::string> refusals = four_way(element, m);
  ASSERT_TRUE(refusals.empty()) << refusals[0];
  u8 pmkid[16];
  dot11_derive_pmkid(pmkid, msk.data(), BSSID, sta);
  ASSERT_NE(cached(pmkid), nullptr);

  radius_test::coa_result r;
  std::atomic<bool> done{false};
  std::thread client([&] {
    r = radius_test::radclient(radius_owner_coa_port(nas->owner), "disconnect",
                               "Calling-Station-Id = \"02-D1-00-00-0C-02\"\n", server.dir.path);
    done = true;
  });
  nas->run([&] { return done.load(); }, 10000);
  client.join();
  EXPECT_EQ(r.code, "Disconnect-ACK") << r.error;
  EXPECT_EQ(cached(pmkid), nullptr) << "the revoked PMKSA is still cached";
  EXPECT_FALSE(o.sta(sta)->flags.Authorized);

  o.drop(sta);
  const u32 requests = nas->stats().requests;
  m = o.mark();
  refusals = refused_with(pmkid);
  EXPECT_TRUE(refusals.empty()) << refusals[0];
  ASSERT_TRUE(nas->run(
      [&] {
        pump();
        return first_key_call(m) < o.calls.size();
      },
      20000))
      << "no new exchange: " << nas->counts();
  EXPECT_GT(nas->stats().requests, requests + 2) << "the new PEAP exchange went to FreeRADIUS";
}

}  // namespace

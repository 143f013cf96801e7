// The 802.1X AKM end to end through the key cache: an authenticator in the
// test owner with a cache whose PAE relays the station's EAP to a RADIUS
// server on loopback (a UDP socket of the test, answering with MS-MPPE
// keys); the station's 4-way handshake is played by eapol_station.py with
// the PMK taken from the MSK, and a later association that names the PMKID
// is served from the cache without EAP.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/log_capture.h"
#include "aaa/dot1x.h"
#include "aaa/radius_db.h"
#include "radius_fake.h"
#include "radius_harness.h"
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

struct CacheDot1x : ::testing::Test {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  union radius_sockaddr address = radius_test::loopback(0);
  std::unique_ptr<radius_test::nas_owner> nas;
  std::unique_ptr<auth_test::cache_owner> co;
  auth_test::cache_pae pae;
  auth_test::owner o;
  struct dot11_auth_config config{};
  bytes msk;

  void SetUp() override {
    ASSERT_GE(fd, 0);
    bind(fd, &address.sa, sizeof address.in);
    socklen_t len = sizeof address.in;
    getsockname(fd, &address.sa, &len);
    u16 port = ntohs(address.in.sin_port);
    nas = std::make_unique<radius_test::nas_owner>(port, port, false, false);
    ASSERT_NE(nas->owner, nullptr);
    config = auth_test::psk_config();
    config.akm_suites[0] = DOT11_AKM_8021X;
    co = std::make_unique<auth_test::cache_owner>(config);
    ASSERT_TRUE(co->ready);
    pae.attach(&co->cache, nas->owner);
    ASSERT_EQ(o.init(config, auth_test::owner::OPS, &co->cache), 0);
    for (int i = 0; i < 64; ++i)
      msk.push_back(static_cast<u8>(0xa0 ^ (i * 7)));
  }
  void TearDown() override {
    co->finish({&o});
    pae.finish();
    nas.reset();
    close(fd);
  }

  bytes next_request(int timeout_ms = 3000) {
    bytes got;
    nas->run(
        [&] {
          u8 buffer[4096];
          ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n > 0)
            got.assign(buffer, buffer + n);
          return n > 0;
        },
        timeout_ms);
    return got;
  }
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

  // Authentication and association with an element.
  void associate(const bytes &element) {
    o.rx(STA1, auth_test::auth_frame(STA1));
    o.rx(STA1, auth_test::assoc_frame(STA1, {element}));
  }
  // The EAPOL frames sent to the station since a mark, by EAPOL type.
  std::vector<bytes> sent(size_t from, u8 type) {
    std::vector<bytes> out;
    for (const bytes &f : auth_test::eapol_sent(o, o.sta(STA1), from))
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
  // The station's 4-way handshake with this PMK, from message 1/4 on; its
  // refusals.
  std::vector<std::string> four_way(auth_test::py_station &py, const bytes &element, size_t from) {
    const u8 *ap = o.auth._impl.rsnie;
    bytes ap_ie(ap, ap + 2 + ap[1]);
    std::string init = py.ask("init 1 2 " + auth_test::hx(bytes{'x'}) + " " + auth_test::hx(bytes{'p', 'v', 'n'}) +
                              " " + auth_test::hx(bytes(BSSID, BSSID + 6)) + " " +
                              auth_test::hx(bytes(STA1, STA1 + 6)) + " " + auth_test::hx(element) + " " +
                              auth_test::hx(ap_ie));
    EXPECT_EQ(init.rfind("ok ", 0), 0u) << init;
    EXPECT_EQ(py.ask("pmk " + auth_test::hx(bytes(msk.begin(), msk.begin() + 32))).rfind("ok ", 0), 0u);
    return auth_test::exchange(o, py, STA1, first_key_call(from));
  }
};

// The first association runs EAP through the PAE and RADIUS; the PMK is
// the first half of the MSK and the station's handshake completes with it.
// The second association names the PMKID: the cache serves it, the PAE is
// not made again, no EAP and no RADIUS request follow.
TEST_F(CacheDot1x, EapThenCachedPmksa) {
  if (!auth_test::py_station::available())
    GTEST_SKIP() << "python3-cryptography missing";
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
  struct hashlink *l = hashtable_lookup(co->cache.by_id, pmkid);
  ASSERT_NE(l, nullptr);
  const struct dot11_cache_entry *e = container_of(l, struct dot11_cache_entry, by_id);
  EXPECT_EQ(bytes(e->key, e->key + 32), recv_key);
  EXPECT_STREQ(e->identity, kIdentity);
  EXPECT_EQ(e->lifetime, 7200u);
  EXPECT_EQ(dot11_cache_identity_count(&co->cache, kIdentity), 1u);

  {
    auth_test::py_station py;
    std::vector<std::string> refusals = four_way(py, element, m);
    EXPECT_TRUE(refusals.empty()) << refusals[0];
    auth_test::station_keys k = auth_test::keys_of(py);
    const auth_test::key *pairwise = auth_test::installed(o, o.sta(STA1));
    ASSERT_NE(pairwise, nullptr) << "the 4-way handshake did not finish";
    EXPECT_EQ(pairwise->bytes, k.tk);
    EXPECT_EQ(k.pmkid, bytes(pmkid, pmkid + 16)) << "the station's PMKID of the MSK";
  }
  const struct dot1x_stats &s = *auth_test::cache_pae::stats(&co->cache);
  EXPECT_EQ(s.EapolRespIdFramesRx, 1u);
  EXPECT_EQ(s.EapolReqIdFramesTx, 1u);
  EXPECT_EQ(auth_test::cache_pae::diag(&co->cache)->BackendAuthSuccesses, 1u);

  // Away and back with the PMKID: no PAE, no EAP, no RADIUS.
  o.drop(STA1);
  EXPECT_EQ(dot11_r0kh_find(&co->cache, STA1), nullptr);
  m = o.mark();
  const bytes cached = rsn_ie(bytes(pmkid, pmkid + 16));
  associate(cached);
  EXPECT_EQ(pae.created, 1u);
  EXPECT_TRUE(sent(m, IEEE8021X_TYPE_EAP_PACKET).empty());
  ASSERT_EQ(sent(m, IEEE8021X_TYPE_EAPOL_KEY).size(), 1u);
  EXPECT_NE(auth_test::hx(sent(m, IEEE8021X_TYPE_EAPOL_KEY)[0]).find("dd14000fac04" + auth_test::hx(bytes(pmkid, pmkid + 16))),
            std::string::npos)
      << "message 1/4 names the cached PMKID";
  {
    auth_test::py_station py;
    std::vector<std::string> refusals = four_way(py, cached, m);
    EXPECT_TRUE(refusals.empty()) << refusals[0];
    auth_test::station_keys k = auth_test::keys_of(py);
    const auth_test::key *pairwise = auth_test::installed(o, o.sta(STA1));
    ASSERT_NE(pairwise, nullptr);
    EXPECT_EQ(pairwise->bytes, k.tk);
  }
  EXPECT_TRUE(o.sta(STA1)->pmksa.flags & DOT11_PMKSA_CACHED);
  EXPECT_TRUE(next_request(300).empty()) << "no RADIUS request for the cached PMKSA";
  EXPECT_EQ(s.EapolReqIdFramesTx, 1u);
}

}  // namespace

// The 802.1X port and its EAP authenticator behind the PAE owner and the
// NAS owner, with the station's frames fed in directly and a UDP socket on
// loopback playing the RADIUS server: what reaches the server of the
// station's responses, what reaches the station of the server's answers,
// retransmissions, and the frames that are refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../common/log_capture.h"
#include "aaa/owners/dot1x_owner.h"
#include "aaa/radius_db.h"
#include "clock.h"
#include "radius_fake.h"
#include "radius_harness.h"
#include "tests/common/death.h"

using namespace radius_test;

namespace {

const u8 *secret() { return reinterpret_cast<const u8 *>(kSecret); }
constexpr u32 kSecretLength = 9;

const u8 kSta[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
const u8 kSta2[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x02};
const u8 kPortMac[6] = {0x02, 0x00, 0x00, 0x00, 0x0b, 0x01};

using bytes = std::vector<u8>;

// An Ethernet frame from a station: EAPOL version 2, type, body, padded
// with zeros to pad bytes in all.
bytes from_station(const u8 sta[6], u8 type, const bytes &body, size_t pad = 0, int declared = -1) {
  bytes f(kPortMac, kPortMac + 6);
  f.insert(f.end(), sta, sta + 6);
  u16 length = static_cast<u16>(declared >= 0 ? declared : static_cast<int>(body.size()));
  f.insert(f.end(), {0x88, 0x8e, 2, type, static_cast<u8>(length >> 8), static_cast<u8>(length)});
  f.insert(f.end(), body.begin(), body.end());
  if (f.size() < pad)
    f.resize(pad, 0);
  return f;
}

bytes eap_response(u8 id, u8 type, const bytes &data) {
  u16 length = static_cast<u16>(5 + data.size());
  bytes e = {EAP_CODE_RESPONSE, id, static_cast<u8>(length >> 8), static_cast<u8>(length), type};
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

std::vector<bytes> attrs_of(const bytes &p, u8 type) {
  std::vector<bytes> out;
  for (size_t i = 20; i + 2 <= p.size() && p[i + 1] >= 2 && i + p[i + 1] <= p.size(); i += p[i + 1])
    if (p[i] == type)
      out.emplace_back(p.begin() + static_cast<long>(i) + 2, p.begin() + static_cast<long>(i) + p[i + 1]);
  return out;
}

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

struct port_fixture : ::testing::Test {
  // The server's socket.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  union radius_sockaddr address = loopback(0);
  std::unique_ptr<nas_owner> nas;
  struct dot1x_owner *owner = nullptr;
  std::vector<std::pair<bytes, bytes>> to_station;  // station, EAPOL frame
  std::vector<bytes> keys;
  u8 params[DOT1X_PARAMS_SIZE];
  u32 answer_ms = 0;  // the owner's default

  void SetUp() override {
    bind(fd, &address.sa, sizeof address.in);
    memcpy(params, DOT1X_DEFAULT_PARAMS, sizeof params);
    // Byte 0 is the port's own record of its states: what the creator puts
    // there does not last.
    params[0] = 0xee;
    make_owners();
  }

  void make_owners() {
    socklen_t len = sizeof address.in;
    getsockname(fd, &address.sa, &len);
    u16 port = ntohs(address.in.sin_port);
    nas = std::make_unique<nas_owner>(port, port, false, false);
    struct dot1x_owner_config config{};
    memcpy(config.params, params, sizeof params);
    config.radius = nas->owner;
    config.sched = nas->sched;
    config.hook_arg = this;
    config.answer_ms = answer_ms;
    config.on_key = [](void *arg, const u8 *, const u8 *msk, const char *) {
      static_cast<port_fixture *>(arg)->keys.emplace_back(msk, msk + RADIUS_EAP_KEY_SIZE);
    };
    config.on_send = [](void *arg, const u8 *sta, const u8 *frame, u32 length) {
      static_cast<port_fixture *>(arg)->to_station.push_back({bytes(sta, sta + 6), bytes(frame, frame + length)});
    };
    owner = dot1x_owner_new(&config);
    ASSERT_NE(owner, nullptr);
  }
  // Both owners again, with other port parameters.
  void remake_owners(const u8 other[DOT1X_PARAMS_SIZE]) {
    dot1x_owner_delete(owner);
    owner = nullptr;
    nas.reset();
    memcpy(params, other, sizeof params);
    make_owners();
  }

  void TearDown() override {
    dot1x_owner_delete(owner);
    nas.reset();
    close(fd);
    log_output = nullptr;
  }

  void input(const bytes &frame) { dot1x_owner_input(owner, frame.data(), static_cast<u32>(frame.size())); }

  // The next request that reaches the server, or an empty one.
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

  // The Message-Authenticator of a reply.
  enum class mac_kind { valid, none, wrong };

  // Answer a request: the reply signed with its Request Authenticator. A
  // wrong Message-Authenticator has one bit flipped before the Response
  // Authenticator is computed over it, so that only it is wrong.
  void answer(const bytes &request, msg reply, mac_kind kind = mac_kind::valid) {
    reply.bytes[1] = request[1];
    if (kind != mac_kind::none)
      reply.attr(RADIUS_MESSAGE_AUTHENTICATOR, bytes(16, 0));
    auto &a = reply.bytes;
    if (kind != mac_kind::none)
      radius_message_authenticator(a.data(), static_cast<u32>(a.size()), static_cast<u32>(a.size() - 16),
                                   request.data() + 4, secret(), kSecretLength, a.data() + a.size() - 16);
    if (kind == mac_kind::wrong)
      a[a.size() - 16] ^= 0x01;
    radius_authenticator(a.data(), static_cast<u32>(a.size()), request.data() + 4, secret(), kSecretLength,
                         a.data() + 4);
    union radius_sockaddr to = loopback(0);
    socklen_t len = sizeof to.in;
    getsockname(radius_owner_socket_fd(nas->owner, 0), &to.sa, &len);
    to.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, a.data(), a.size(), 0, &to.sa, sizeof to.in);
  }

  // EAP-Message pieces of a message, for a reply.
  static msg &with_eap(msg &m, const bytes &eap) {
    for (size_t at = 0; at < eap.size(); at += 253)
      m.attr(RADIUS_EAP_MESSAGE, bytes(eap.begin() + static_cast<long>(at),
                                       eap.begin() + static_cast<long>(std::min(eap.size(), at + 253))));
    return m;
  }

  // The EAP packets sent to a station, EAPOL header checked and removed.
  std::vector<bytes> eap_to(const u8 sta[6]) {
    std::vector<bytes> out;
    for (const auto &[who, frame] : to_station) {
      if (memcmp(who.data(), sta, 6) != 0)
        continue;
      EXPECT_EQ(frame[0], 2);
      EXPECT_EQ(frame[1], IEEE8021X_TYPE_EAP_PACKET);
      EXPECT_EQ(static_cast<size_t>(frame[2] << 8 | frame[3]), frame.size() - 4);
      out.emplace_back(frame.begin() + 4, frame.end());
    }
    return out;
  }
};

// One exchange from EAPOL-Start to the MSK, through every piece of the
// RADIUS half: a padded identity response, a State to echo, a request and
// a response of 600 bytes in EAP-Message pieces, forged replies without or
// with a wrong Message-Authenticator that must not reach the machine, and
// the Access-Accept with the keys.
TEST_F(port_fixture, ExchangeThroughTheRadiusHalf) {
  log_open("test", 3, LOG_MODULES_ALL, 0, log_capture);
  logged.clear();
  input(from_station(kSta, IEEE8021X_TYPE_EAPOL_START, {}, 60));
  struct dot1x_auth *pae = dot1x_owner_port(owner, kSta);
  ASSERT_NE(pae, nullptr);
  // The new port asks at once; the EAPOL-Start then restarts it, and it asks
  // again.
  ASSERT_EQ(eap_to(kSta).size(), 2u);
  const u8 asked = eap_to(kSta)[1][1];
  EXPECT_EQ(eap_to(kSta)[1], (bytes{EAP_CODE_REQUEST, asked, 0, 5, EAP_TYPE_IDENTITY}));
  EXPECT_EQ(dot1x_owner_diag(owner)->AuthEapStartsWhileAuthenticating, 1u);
  EXPECT_EQ(pae->params[0], 0x41) << "AUTHENTICATING, backend REQUEST";
  to_station.clear();

  // Stations pad short frames to 60 bytes: the padding stays out of the
  // Access-Request. The identity is logged with its odd bytes escaped.
  const std::string identity = "al\x01" "ce\"\x7f\xe9";
  bytes id_response = eap_response(asked, EAP_TYPE_IDENTITY, text(identity));
  input(from_station(kSta, IEEE8021X_TYPE_EAP_PACKET, id_response, 60));
  bytes request = next_request();
  ASSERT_FALSE(request.empty()) << nas->counts();
  EXPECT_EQ(attrs_of(request, RADIUS_EAP_MESSAGE), std::vector<bytes>{id_response});
  EXPECT_EQ(attrs_of(request, RADIUS_USER_NAME), std::vector<bytes>{text(identity)});
  EXPECT_TRUE(was_logged("Station 02:00:00:00:0a:01 has EAP Identity \"al\\x01ce\\x22\\x7f\\xe9\""));

  // An Access-Challenge with a State and a 600-byte EAP request.
  bytes big_request = {EAP_CODE_REQUEST, 1, 600 >> 8, 600 & 0xff, 13};
  big_request.resize(600, 0x5a);
  msg challenge(RADIUS_ACCESS_CHALLENGE);
  with_eap(challenge, big_request).text(RADIUS_STATE, "st-1");
  answer(request, challenge);
  ASSERT_TRUE(nas->run([&] { return eap_to(kSta).size() == 1; })) << nas->counts();
  EXPECT_EQ(eap_to(kSta)[0], big_request);

  // The station's 600-byte answer: three pieces in order, the State echoed,
  // a Message-Authenticator that checks out.
  bytes big_response = eap_response(1, 13, bytes(595, 0));
  for (size_t i = 5; i < big_response.size(); ++i)
    big_response[i] = static_cast<u8>(i);
  input(from_station(kSta, IEEE8021X_TYPE_EAP_PACKET, big_response));
  request = next_request();
  ASSERT_FALSE(request.empty());
  std::vector<bytes> pieces = attrs_of(request, RADIUS_EAP_MESSAGE);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 253u);
  EXPECT_EQ(pieces[1].size(), 253u);
  EXPECT_EQ(pieces[2].size(), 94u);
  bytes joined;
  for (const auto &p : pieces)
    joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(joined, big_response);
  EXPECT_EQ(attrs_of(request, RADIUS_STATE), std::vector<bytes>{text("st-1")});
  int offset = radius_message_authenticator_offset(request.data(), static_cast<u32>(request.size()));
  ASSERT_GT(offset, 0);
  u8 mac[16];
  radius_message_authenticator(request.data(), static_cast<u32>(request.size()), static_cast<u32>(offset),
                               request.data() + 4, secret(), kSecretLength, mac);
  EXPECT_EQ(memcmp(mac, request.data() + offset, 16), 0);

  // Replies with an EAP-Message but without a valid Message-Authenticator
  // never reach the EAP machine: the port goes on waiting for its answer,
  // sends nothing to the station and counts no backend outcome.
  struct forged_row {
    const char *what;
    u8 code;
    bytes eap;
    mac_kind kind;
  };
  const std::vector<forged_row> forged_rows = {
      {"Access-Challenge without one", RADIUS_ACCESS_CHALLENGE, {EAP_CODE_REQUEST, 2, 0, 6, 13, 0}, mac_kind::none},
      {"Access-Challenge with a wrong one", RADIUS_ACCESS_CHALLENGE, {EAP_CODE_REQUEST, 2, 0, 6, 13, 0}, mac_kind::wrong},
      {"Access-Accept without one", RADIUS_ACCESS_ACCEPT, {EAP_CODE_SUCCESS, 2, 0, 4}, mac_kind::none},
      {"Access-Accept with a wrong one", RADIUS_ACCESS_ACCEPT, {EAP_CODE_SUCCESS, 2, 0, 4}, mac_kind::wrong},
      {"Access-Reject without one", RADIUS_ACCESS_REJECT, {EAP_CODE_FAILURE, 2, 0, 4}, mac_kind::none},
      {"Access-Reject with a wrong one", RADIUS_ACCESS_REJECT, {EAP_CODE_FAILURE, 2, 0, 4}, mac_kind::wrong},
  };
  const struct dot1x_diag diag_before = *dot1x_owner_diag(owner);
  const u32 tx_before = dot1x_owner_stats(owner)->EapolFramesTx;
  for (const auto &r : forged_rows) {
    SCOPED_TRACE(r.what);
    const u32 dropped = nas->stats().bad_message_authenticator;
    msg forged(r.code);
    with_eap(forged, r.eap);
    answer(request, forged, r.kind);
    ASSERT_TRUE(nas->run([&] { return nas->stats().bad_message_authenticator == dropped + 1; })) << nas->counts();
    EXPECT_EQ(eap_to(kSta).size(), 1u);
    EXPECT_EQ(pae->eap->state, EAP_AAA_IDLE);
    EXPECT_EQ(pae->pae_state, DOT1X_PAE_AUTHENTICATING);
    EXPECT_EQ(pae->be_state, DOT1X_BE_RESPONSE);
    EXPECT_EQ(pae->params[0], 0x42) << "AUTHENTICATING, backend RESPONSE";
    EXPECT_NE(pae->authPortStatus, DOT1X_AUTHORIZED);
    EXPECT_TRUE(keys.empty());
    const struct dot1x_diag &d = *dot1x_owner_diag(owner);
    EXPECT_EQ(d.BackendAccessChallenges, diag_before.BackendAccessChallenges);
    EXPECT_EQ(d.BackendAuthSuccesses, diag_before.BackendAuthSuccesses);
    EXPECT_EQ(d.BackendAuthFails, diag_before.BackendAuthFails);
    EXPECT_EQ(d.AuthFailWhileAuthenticating, diag_before.AuthFailWhileAuthenticating);
    EXPECT_EQ(dot1x_owner_stats(owner)->EapolFramesTx, tx_before);
  }

  // The Access-Accept: EAP-Success to the station, the MSK to the owner.
  bytes recv_key(32), send_key(32);
  for (int i = 0; i < 32; ++i) {
    recv_key[i] = static_cast<u8>(0x80 + i);
    send_key[i] = static_cast<u8>(0x40 + i);
  }
  msg accept(RADIUS_ACCESS_ACCEPT);
  with_eap(accept, {EAP_CODE_SUCCESS, 1, 0, 4})
      .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe(send_key, request.data() + 4, 1))
      .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe(recv_key, request.data() + 4, 2));
  answer(request, accept);
  ASSERT_TRUE(nas->run([&] { return pae->pae_state == DOT1X_PAE_AUTHENTICATED; })) << nas->counts();
  EXPECT_EQ(eap_to(kSta).back(), (bytes{EAP_CODE_SUCCESS, 1, 0, 4}));
  ASSERT_EQ(keys.size(), 1u);
  bytes msk = recv_key;
  msk.insert(msk.end(), send_key.begin(), send_key.end());
  EXPECT_EQ(keys[0], msk) << "MS-MPPE-Recv-Key, then MS-MPPE-Send-Key";
  EXPECT_STREQ(pae->identity, identity.c_str());
  EXPECT_EQ(pae->authPortStatus, DOT1X_AUTHORIZED);
  EXPECT_EQ(pae->params[0], 0x56) << "AUTHENTICATED, backend IDLE";
  EXPECT_EQ(dot1x_param_pae_state(pae->params), DOT1X_PAE_AUTHENTICATED);
  EXPECT_EQ(dot1x_param_be_state(pae->params), DOT1X_BE_IDLE);
  const struct dot1x_stats &s = *dot1x_owner_stats(owner);
  EXPECT_EQ(s.EapolRespIdFramesRx, 1u);
  EXPECT_EQ(s.EapolRespFramesRx, 1u);
  EXPECT_EQ(s.EapolReqIdFramesTx, 2u);
  EXPECT_EQ(s.EapolReqFramesTx, 1u);
  EXPECT_EQ(dot1x_owner_diag(owner)->BackendAccessChallenges, 1u);
  EXPECT_EQ(dot1x_owner_diag(owner)->BackendAuthSuccesses, 1u);

  // An identity longer than 253 characters is cut for User-Name.
  input(from_station(kSta2, IEEE8021X_TYPE_EAPOL_START, {}));
  input(from_station(kSta2, IEEE8021X_TYPE_EAP_PACKET,
                     eap_response(eap_to(kSta2).back()[1], EAP_TYPE_IDENTITY, bytes(300, 'x'))));
  request = next_request();
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(attrs_of(request, RADIUS_USER_NAME), std::vector<bytes>{bytes(253, 'x')});
  EXPECT_EQ(attrs_of(request, RADIUS_EAP_MESSAGE).size(), 2u);
}

// An Access-Accept that the session cannot install grants nothing: the
// station gets an EAP-Failure in place of the server's EAP-Success, the
// port is held unauthorized, no MSK goes out and nothing is authorized.
// The station's next attempt starts its session again, and a clean Accept
// is installed.
TEST_F(port_fixture, RefusedAcceptGrantsNothing) {
  u8 quick[DOT1X_PARAMS_SIZE];
  memcpy(quick, DOT1X_DEFAULT_PARAMS, sizeof quick);
  quick[3] = 1;  // quietPeriod 1 s: the next attempt comes soon
  remake_owners(quick);
  struct row {
    const char *what;
    msg extra;
  };
  const std::vector<row> rows = {
      {"unknown Filter-Id", msg(RADIUS_ACCESS_ACCEPT).text(RADIUS_FILTER_ID, "no-such-filter")},
      {"tunnel tags that differ", msg(RADIUS_ACCESS_ACCEPT)
                                      .tunnel(RADIUS_TUNNEL_TYPE, 1, RADIUS_TUNNEL_VLAN)
                                      .tunnel(RADIUS_TUNNEL_MEDIUM_TYPE, 2, RADIUS_TUNNEL_MEDIUM_802)
                                      .attr(RADIUS_TUNNEL_PRIVATE_GROUP_ID, {1, '5'})},
      {"Termination-Action 1 without State", msg(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_TERMINATION_ACTION, 1)},
      {"Acct-Interim-Interval with accounting off", msg(RADIUS_ACCESS_ACCEPT).u32v(RADIUS_ACCT_INTERIM_INTERVAL, 600)},
      {"malformed NAS-Filter-Rule", msg(RADIUS_ACCESS_ACCEPT).text(RADIUS_NAS_FILTER_RULE, "permit bogus")},
  };
  const bytes recv_key(32, 0x81), send_key(32, 0x42);
  auto accept_with = [&](const bytes &request, const msg &extra, u8 eap_id) {
    msg accept(RADIUS_ACCESS_ACCEPT);
    accept.bytes.insert(accept.bytes.end(), extra.bytes.begin() + 20, extra.bytes.end());
    accept.fix();
    with_eap(accept, {EAP_CODE_SUCCESS, eap_id, 0, 4})
        .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_SEND_KEY, mppe(send_key, request.data() + 4, 1))
        .vsa(RADIUS_VENDOR_MICROSOFT, RADIUS_MS_MPPE_RECV_KEY, mppe(recv_key, request.data() + 4, 2));
    answer(request, accept);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const u8 sta[6] = {0x02, 0x00, 0x00, 0x00, 0x0c, static_cast<u8>(i + 1)};
    const int authorized = nas->authorized, deauthorized = nas->deauthorized;
    input(from_station(sta, IEEE8021X_TYPE_EAPOL_START, {}));
    struct dot1x_auth *pae = dot1x_owner_port(owner, sta);
    ASSERT_NE(pae, nullptr);
    input(from_station(sta, IEEE8021X_TYPE_EAP_PACKET,
                       eap_response(eap_to(sta).back()[1], EAP_TYPE_IDENTITY, text("carol"))));
    bytes request = next_request();
    ASSERT_FALSE(request.empty()) << nas->counts();
    accept_with(request, rows[i].extra, 0);
    ASSERT_TRUE(nas->run([&] { return pae->pae_state != DOT1X_PAE_AUTHENTICATING; })) << nas->counts();
    EXPECT_EQ(pae->pae_state, DOT1X_PAE_HELD);
    EXPECT_EQ(eap_to(sta).back(), (bytes{EAP_CODE_FAILURE, 0, 0, 4}));
    EXPECT_NE(pae->authPortStatus, DOT1X_AUTHORIZED);
    EXPECT_TRUE(keys.empty()) << "no MSK for a refused Accept";
    EXPECT_EQ(nas->authorized, authorized);
    EXPECT_EQ(nas->deauthorized, deauthorized + 1);
    struct radius_db_entry *entry = radius_db_find_entry(nas->db(), sta);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state, RADIUS_INITIALIZE) << "the refused Accept ended the session";

    // After quietPeriod the port asks again; a clean Accept is installed.
    const size_t sent = eap_to(sta).size();
    ASSERT_TRUE(nas->run([&] { return eap_to(sta).size() > sent; }, 4000));
    const bytes ask = eap_to(sta).back();
    ASSERT_EQ(ask[0], EAP_CODE_REQUEST);
    input(from_station(sta, IEEE8021X_TYPE_EAP_PACKET, eap_response(ask[1], EAP_TYPE_IDENTITY, text("carol"))));
    request = next_request();
    ASSERT_FALSE(request.empty()) << nas->counts();
    accept_with(request, msg(RADIUS_ACCESS_ACCEPT), ask[1]);
    ASSERT_TRUE(nas->run([&] { return pae->pae_state == DOT1X_PAE_AUTHENTICATED; })) << nas->counts();
    EXPECT_EQ(pae->authPortStatus, DOT1X_AUTHORIZED);
    EXPECT_EQ(nas->authorized, authorized + 1);
    EXPECT_EQ(entry->state, RADIUS_IDLE);
    EXPECT_EQ(keys.size(), 1u);
    keys.clear();
    ASSERT_EQ(dot1x_owner_remove(owner, sta), 0);
  }
}

// EAP-MD5, a method the server picks.
constexpr u8 kMd5Type = 4;

// Start an exchange for a station up to the server's first challenge: the
// request (identifier 1) is with the station, which prepares its answer.
// The Access-Request of its identity, or an empty one.
bytes challenged(port_fixture &t, const u8 sta[6], const std::string &identity) {
  t.input(from_station(sta, IEEE8021X_TYPE_EAPOL_START, {}));
  t.input(from_station(sta, IEEE8021X_TYPE_EAP_PACKET,
                       eap_response(t.eap_to(sta).back()[1], EAP_TYPE_IDENTITY, text(identity))));
  bytes request = t.next_request();
  if (request.empty())
    return request;
  msg challenge(RADIUS_ACCESS_CHALLENGE);
  port_fixture::with_eap(challenge, {EAP_CODE_REQUEST, 1, 0, 6, kMd5Type, 0}).text(RADIUS_STATE, "st-1");
  t.answer(request, challenge);
  const size_t sent = t.eap_to(sta).size();
  t.nas->run([&] { return t.eap_to(sta).size() > sent; });
  return request;
}

// A flood of EAPOL-Starts from new sources arrives while a station prepares
// its answer to the server's challenge: its port is not taken, its answer
// reaches the server and the Accept authorizes it. Forged sources take the
// ports of other forged sources, never more than their share. A station
// that stops answering for longer than it has to answer is idle again, and
// the next new source takes its port.
TEST_F(port_fixture, ForgedStartsLeaveAnExchangeAlone) {
  answer_ms = 400;
  dot1x_owner_delete(owner);
  owner = nullptr;
  nas.reset();
  make_owners();
  ASSERT_FALSE(challenged(*this, kSta, "alice").empty()) << nas->counts();
  struct dot1x_auth *pae = dot1x_owner_port(owner, kSta);
  ASSERT_NE(pae, nullptr);
  ASSERT_EQ(eap_to(kSta).back()[1], 1) << "the challenge reached the station";
  auto forged = [](u32 i) { return std::array<u8, 6>{0x02, 0x66, 0x00, 0x00, static_cast<u8>(i >> 8), static_cast<u8>(i)}; };
  u32 next = 0;
  auto flood = [&](u32 n) {
    for (u32 i = 0; i < n; ++i, ++next)
      input(from_station(forged(next).data(), IEEE8021X_TYPE_EAPOL_START, {}));
  };
  flood(40);
  EXPECT_EQ(dot1x_owner_port(owner, kSta), pae) << "the station's port was taken in its exchange";
  EXPECT_GT(dot1x_owner_reclaimed(owner), 0u) << "forged ports went to newer forged sources";
  u32 held = 0;
  for (u32 i = 0; i < next; ++i)
    held += dot1x_owner_port(owner, forged(i).data()) != nullptr;
  EXPECT_LE(held + 1, DOT1X_OWNER_PORTS_MAX - DOT1X_OWNER_PORTS_RESERVED);

  // Its answer goes to the server with the State; the Accept opens the port.
  input(from_station(kSta, IEEE8021X_TYPE_EAP_PACKET, eap_response(1, kMd5Type, bytes(17, 3))));
  flood(40);
  bytes request = next_request();
  ASSERT_FALSE(request.empty()) << nas->counts();
  EXPECT_EQ(attrs_of(request, RADIUS_STATE), std::vector<bytes>{text("st-1")});
  EXPECT_EQ(dot1x_owner_port(owner, kSta), pae) << "taken while the server decided";
  msg challenge(RADIUS_ACCESS_CHALLENGE);
  with_eap(challenge, {EAP_CODE_REQUEST, 2, 0, 6, kMd5Type, 0}).text(RADIUS_STATE, "st-2");
  answer(request, challenge);
  ASSERT_TRUE(nas->run([&] { return eap_to(kSta).back()[1] == 2; })) << nas->counts();
  flood(40);
  EXPECT_EQ(dot1x_owner_port(owner, kSta), pae) << "taken while the station prepared its second answer";
  input(from_station(kSta, IEEE8021X_TYPE_EAP_PACKET, eap_response(2, kMd5Type, bytes(17, 4))));
  request = next_request();
  ASSERT_FALSE(request.empty()) << nas->counts();
  msg accept(RADIUS_ACCESS_ACCEPT);
  with_eap(accept, {EAP_CODE_SUCCESS, 2, 0, 4});
  answer(request, accept);
  ASSERT_TRUE(nas->run([&] { return pae->authPortStatus == DOT1X_AUTHORIZED; })) << nas->counts();
  ASSERT_EQ(dot1x_owner_remove(owner, kSta), 0);

  // A station that answered once and then keeps silent is idle once its
  // time to answer has passed.
  ASSERT_FALSE(challenged(*this, kSta2, "bob").empty()) << nas->counts();
  struct dot1x_auth *silent = dot1x_owner_port(owner, kSta2);
  ASSERT_NE(silent, nullptr);
  flood(20);
  EXPECT_EQ(dot1x_owner_port(owner, kSta2), silent) << "taken within its time to answer";
  nas->run([] { return false; }, static_cast<int>(answer_ms) + 100);
  flood(20);
  EXPECT_EQ(dot1x_owner_port(owner, kSta2), nullptr) << "an idle port is reclaimed";
}

// A Disconnect-Request while the station is in its exchange: it is
// acknowledged, the exchange is abandoned (the station's late answer goes
// nowhere, the server's State is forgotten) and the station is asked who
// it is again. Its new exchange starts without State.
TEST_F(port_fixture, DisconnectDuringTheExchange) {
  ASSERT_FALSE(challenged(*this, kSta, "alice").empty()) << nas->counts();
  struct dot1x_auth *pae = dot1x_owner_port(owner, kSta);
  ASSERT_NE(pae, nullptr);
  const size_t sent = eap_to(kSta).size();
  const u32 acks = nas->stats().acks;
  disconnect_station(nas->owner, "02-00-00-00-0A-01", 5);
  EXPECT_EQ(nas->stats().acks, acks + 1) << nas->counts();
  ASSERT_GT(eap_to(kSta).size(), sent);
  const bytes ask = eap_to(kSta).back();
  ASSERT_EQ(ask.size(), 5u);
  EXPECT_EQ(ask[0], EAP_CODE_REQUEST);
  EXPECT_EQ(ask[4], EAP_TYPE_IDENTITY) << "the station is asked again";
  EXPECT_NE(pae->authPortStatus, DOT1X_AUTHORIZED);

  const u32 requests = nas->stats().requests;
  input(from_station(kSta, IEEE8021X_TYPE_EAP_PACKET, eap_response(1, kMd5Type, bytes(17, 3))));
  nas->run([] { return false; }, 200);
  EXPECT_EQ(nas->stats().requests, requests) << "the abandoned exchange's answer reached the server";
  input(from_station(kSta, IEEE8021X_TYPE_EAP_PACKET, eap_response(ask[1], EAP_TYPE_IDENTITY, text("alice"))));
  bytes request = next_request();
  ASSERT_FALSE(request.empty()) << nas->counts();
  EXPECT_TRUE(attrs_of(request, RADIUS_STATE).empty()) << "the ended exchange's State is echoed";
}

// A port that loses its authorization by itself ends its session's too,
// with the cause for the Stop: an EAPOL-Logoff is the user's request, a
// reauthentication the server rejects is a reauthentication failure.
// Before, the session went on authorized, its accounting running, for a
// port that granted nothing.
TEST_F(port_fixture, PortThatLosesItsAuthorizationEndsTheSession) {
  struct row {
    const char *what;
    bool logoff;  // else the station restarts and the server rejects it
    u16 cause;
  };
  const row rows[] = {
      {"EAPOL-Logoff", true, RADIUS_TERM_USER_REQUEST},
      {"rejected reauthentication", false, RADIUS_TERM_REAUTHENTICATION_FAILURE},
  };
  u8 last = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const u8 sta[6] = {0x02, 0x00, 0x00, 0x00, 0x0d, ++last};
    input(from_station(sta, IEEE8021X_TYPE_EAPOL_START, {}));
    input(from_station(sta, IEEE8021X_TYPE_EAP_PACKET,
                       eap_response(eap_to(sta).back()[1], EAP_TYPE_IDENTITY, text("dan"))));
    bytes request = next_request();
    ASSERT_FALSE(request.empty()) << nas->counts();
    msg accept(RADIUS_ACCESS_ACCEPT);
    with_eap(accept, {EAP_CODE_SUCCESS, 0, 0, 4});
    answer(request, accept);
    struct dot1x_auth *pae = dot1x_owner_port(owner, sta);
    ASSERT_NE(pae, nullptr);
    ASSERT_TRUE(nas->run([&] { return pae->authPortStatus == DOT1X_AUTHORIZED; })) << nas->counts();
    struct radius_db_entry *entry = radius_db_find_entry(nas->db(), sta);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->state, RADIUS_IDLE);
    const int deauthorized = nas->deauthorized;
    if (r.logoff) {
      input(from_station(sta, IEEE8021X_TYPE_EAPOL_LOGOFF, {}));
    } else {
      input(from_station(sta, IEEE8021X_TYPE_EAPOL_START, {}));
      const bytes ask = eap_to(sta).back();
      input(from_station(sta, IEEE8021X_TYPE_EAP_PACKET, eap_response(ask[1], EAP_TYPE_IDENTITY, text("dan"))));
      request = next_request();
      ASSERT_FALSE(request.empty()) << nas->counts();
      msg reject(RADIUS_ACCESS_REJECT);
      with_eap(reject, {EAP_CODE_FAILURE, ask[1], 0, 4});
      answer(request, reject);
      ASSERT_TRUE(nas->run([&] { return pae->authPortStatus != DOT1X_AUTHORIZED; })) << nas->counts();
    }
    EXPECT_NE(pae->authPortStatus, DOT1X_AUTHORIZED);
    EXPECT_EQ(entry->state, RADIUS_INITIALIZE) << "the session still holds the authorization";
    EXPECT_EQ(entry->terminate_cause, r.cause);
    EXPECT_EQ(nas->deauthorized, deauthorized + 1);
    ASSERT_EQ(dot1x_owner_remove(owner, sta), 0);
  }
}

// The Calling-Station-Id of a station, as a server names it.
std::string calling(const u8 sta[6]) {
  char name[18];
  snprintf(name, sizeof name, "%02X-%02X-%02X-%02X-%02X-%02X", sta[0], sta[1], sta[2], sta[3], sta[4], sta[5]);
  return name;
}

// A station authenticated through the fake server: it answers the identity
// request with the identifier it was asked with, and the Accept carries
// the attributes of limits. Whether its port opened.
bool authenticate(port_fixture &t, const u8 sta[6], const std::string &identity, const msg &limits) {
  t.input(from_station(sta, IEEE8021X_TYPE_EAPOL_START, {}));
  const std::vector<bytes> asked = t.eap_to(sta);
  if (asked.empty())
    return false;
  const u8 id = asked.back()[1];
  t.input(from_station(sta, IEEE8021X_TYPE_EAP_PACKET, eap_response(id, EAP_TYPE_IDENTITY, text(identity))));
  bytes request = t.next_request();
  if (request.empty())
    return false;
  msg accept(RADIUS_ACCESS_ACCEPT);
  accept.bytes.insert(accept.bytes.end(), limits.bytes.begin() + 20, limits.bytes.end());
  accept.fix();
  port_fixture::with_eap(accept, {EAP_CODE_SUCCESS, id, 0, 4});
  t.answer(request, accept);
  return t.nas->run([&] {
    struct dot1x_auth *pae = dot1x_owner_port(t.owner, sta);
    return pae && pae->authPortStatus == DOT1X_AUTHORIZED;
  });
}

// A reauthentication asked by the Session-Timeout of an authorization with
// Termination-Action RADIUS-Request, or by the server's CoA-Request
// Authorize-Only: the station is asked again while its port stays open,
// its first answer echoes the State of what asked, and the new Accept
// renews the authorization with its own limits. One that the server
// rejects, or that the station ends with EAPOL-Logoff, closes the port, and
// the session ends with the cause of what ended it. Before, the CoA left
// the session waiting for ever with its port open and no limit running,
// and a reauthentication at the Session-Timeout ended with Session-Timeout
// whatever ended it.
TEST_F(port_fixture, ReauthenticationThroughThePort) {
  enum class trigger { session_timeout, coa };
  enum class outcome { accept, reject, logoff };
  struct row {
    const char *what;
    trigger by;
    outcome end;
    u16 cause;  // of the ended session
  };
  const row rows[] = {
      {"Session-Timeout, accepted", trigger::session_timeout, outcome::accept, 0},
      {"Session-Timeout, rejected", trigger::session_timeout, outcome::reject, RADIUS_TERM_REAUTHENTICATION_FAILURE},
      {"Session-Timeout, EAPOL-Logoff", trigger::session_timeout, outcome::logoff, RADIUS_TERM_USER_REQUEST},
      {"CoA Authorize-Only, accepted", trigger::coa, outcome::accept, 0},
      {"CoA Authorize-Only, rejected", trigger::coa, outcome::reject, RADIUS_TERM_REAUTHENTICATION_FAILURE},
      {"CoA Authorize-Only, EAPOL-Logoff", trigger::coa, outcome::logoff, RADIUS_TERM_USER_REQUEST},
  };
  u8 last = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const u8 sta[6] = {0x02, 0x00, 0x00, 0x00, 0x0e, ++last};
    const bool by_timeout = r.by == trigger::session_timeout;
    msg limits(RADIUS_ACCESS_ACCEPT);
    if (by_timeout)
      limits.u32v(RADIUS_SESSION_TIMEOUT, 1).u32v(RADIUS_TERMINATION_ACTION, 1).text(RADIUS_STATE, "st-accept");
    else
      limits.u32v(RADIUS_SESSION_TIMEOUT, 300);
    ASSERT_TRUE(authenticate(*this, sta, "erin", limits)) << nas->counts();
    struct dot1x_auth *pae = dot1x_owner_port(owner, sta);
    struct radius_db_entry *entry = radius_db_find_entry(nas->db(), sta);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->state, RADIUS_IDLE);
    const size_t asked = eap_to(sta).size();
    const int deauthorized = nas->deauthorized, authorized = nas->authorized;
    if (by_timeout) {
      nas->run([&] { return eap_to(sta).size() > asked; }, 3000);
    } else {
      const u32 naks = nas->stats().naks;
      authorize_only(nas->owner, calling(sta), last, "st-coa");
      EXPECT_EQ(nas->stats().naks, naks + 1) << "answered Request-Initiated";
      EXPECT_EQ(entry->error_cause, RADIUS_ERROR_REQUEST_INITIATED);
    }
    ASSERT_GT(eap_to(sta).size(), asked) << "the station is not asked again; session state "
                                         << radius_state_name(entry->state);
    const bytes ask = eap_to(sta).back();
    ASSERT_EQ(ask.size(), 5u);
    EXPECT_EQ(ask[0], EAP_CODE_REQUEST);
    EXPECT_EQ(ask[4], EAP_TYPE_IDENTITY);
    EXPECT_EQ(pae->authPortStatus, DOT1X_AUTHORIZED) << "the port stays open while the station is asked";
    EXPECT_EQ(entry->state, RADIUS_AUTHORIZING);
    if (r.end == outcome::logoff) {
      input(from_station(sta, IEEE8021X_TYPE_EAPOL_LOGOFF, {}));
    } else {
      input(from_station(sta, IEEE8021X_TYPE_EAP_PACKET, eap_response(ask[1], EAP_TYPE_IDENTITY, text("erin"))));
      bytes request = next_request();
      ASSERT_FALSE(request.empty()) << nas->counts();
      EXPECT_EQ(attrs_of(request, RADIUS_STATE), std::vector<bytes>{text(by_timeout ? "st-accept" : "st-coa")})
          << "the State of what asked";
      if (r.end == outcome::accept) {
        msg accept(RADIUS_ACCESS_ACCEPT);
        with_eap(accept, {EAP_CODE_SUCCESS, ask[1], 0, 4}).u32v(RADIUS_SESSION_TIMEOUT, 120);
        answer(request, accept);
        ASSERT_TRUE(nas->run([&] { return nas->authorized > authorized; })) << nas->counts();
      } else {
        msg reject(RADIUS_ACCESS_REJECT);
        with_eap(reject, {EAP_CODE_FAILURE, ask[1], 0, 4});
        answer(request, reject);
        ASSERT_TRUE(nas->run([&] { return pae->authPortStatus != DOT1X_AUTHORIZED; })) << nas->counts();
      }
    }
    if (r.end == outcome::accept) {
      EXPECT_EQ(pae->authPortStatus, DOT1X_AUTHORIZED);
      EXPECT_EQ(entry->state, RADIUS_IDLE);
      EXPECT_EQ(entry->authz.session_timeout, 120u) << "the new Accept's limits";
      EXPECT_TRUE(timer_ispending(&entry->session_timer)) << "its Session-Timeout runs";
      EXPECT_EQ(nas->deauthorized, deauthorized) << "the port closed in between";
    } else {
      EXPECT_NE(pae->authPortStatus, DOT1X_AUTHORIZED);
      EXPECT_EQ(entry->state, RADIUS_INITIALIZE) << "the session still holds the authorization";
      EXPECT_EQ(entry->terminate_cause, r.cause);
      EXPECT_EQ(nas->deauthorized, deauthorized + 1) << "one end of the authorization";
    }
    ASSERT_EQ(dot1x_owner_remove(owner, sta), 0);
  }

  // With no port that can ask the station, the CoA ends the authorization.
  const u8 sta[6] = {0x02, 0x00, 0x00, 0x00, 0x0e, 0x7f};
  ASSERT_TRUE(authenticate(*this, sta, "erin", msg(RADIUS_ACCESS_ACCEPT))) << nas->counts();
  struct radius_db_entry *entry = radius_db_find_entry(nas->db(), sta);
  ASSERT_NE(entry, nullptr);
  radius_owner_clear_port_hook(nas->owner, owner);
  const int deauthorized = nas->deauthorized;
  authorize_only(nas->owner, calling(sta), 0x7f, "st-coa");
  EXPECT_EQ(entry->state, RADIUS_INITIALIZE) << "the session waits for a station nobody asks";
  EXPECT_EQ(nas->deauthorized, deauthorized + 1);
}

// Every exchange starts from a random identifier. A forger that cannot
// see the requests sent to its address restarts its port with EAPOL-Start
// and answers at once: identifier 0 (every exchange's first identifier
// before) or a new guess each time. Its answers reach the server no more
// often than a blind guess of 1 in 256 does, so its port is never in an
// exchange by them.
TEST_F(port_fixture, BlindAnswersAreNotTaken) {
  constexpr u32 kRounds = 512;
  struct row {
    const char *what;
    u8 (*guess)(u32 round);
  };
  const row rows[] = {
      {"identifier 0", [](u32) -> u8 { return 0; }},
      {"a new guess each time", [](u32 round) { return static_cast<u8>(round * 37); }},
  };
  u8 last = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const u8 forger[6] = {0x02, 0x66, 0x00, 0x00, 0x00, ++last};
    std::set<u8> firsts;
    const u32 requests = nas->stats().requests;
    for (u32 i = 0; i < kRounds; ++i) {
      to_station.clear();
      input(from_station(forger, IEEE8021X_TYPE_EAPOL_START, {}));
      ASSERT_FALSE(eap_to(forger).empty());
      firsts.insert(eap_to(forger).back()[1]);
      input(from_station(forger, IEEE8021X_TYPE_EAP_PACKET, eap_response(r.guess(i), EAP_TYPE_IDENTITY, text("x"))));
    }
    const u32 taken = nas->stats().requests - requests;
    // 2 expected; more than 12 happens less than once in a million runs.
    EXPECT_LE(taken, 12u) << "blind answers taken of " << kRounds;
    EXPECT_GE(firsts.size(), 64u) << "distinct first identifiers of " << kRounds << " exchanges";
    ASSERT_EQ(dot1x_owner_remove(owner, forger), 0);
  }
}

// Frames that the port counts and drops without running its machines.
TEST_F(port_fixture, FramesRefused) {
  input(from_station(kSta, IEEE8021X_TYPE_EAPOL_START, {}));
  struct dot1x_auth *pae = dot1x_owner_port(owner, kSta);
  ASSERT_NE(pae, nullptr);
  EXPECT_EQ(dot1x_param_reauth_period(pae->params), 3600) << "0E 10 read big-endian";
  EXPECT_EQ(pae->reAuthWhen, 3600);
  EXPECT_FALSE(dot1x_param_reauth_enabled(pae->params));
  EXPECT_EQ(pae->reauth_state, DOT1X_REAUTH_INITIALIZE);
  const struct dot1x_stats &s = *dot1x_owner_stats(owner);
  struct refused {
    const char *what;
    bytes frame;
    u32 dot1x_stats::*counter;
  };
  bytes three = from_station(kSta, 0, {});
  three.resize(14 + 3);
  const std::vector<refused> cases = {
      {"3 bytes", three, &dot1x_stats::EapLengthErrorFramesRx},
      {"a body longer than the frame", from_station(kSta, 0, {2, 0, 0, 5}, 0, 40),
       &dot1x_stats::EapLengthErrorFramesRx},
      {"EAPOL-Key", from_station(kSta, IEEE8021X_TYPE_EAPOL_KEY, bytes(95, 0)), &dot1x_stats::InvalidEapolFramesRx},
      {"ASF alert", from_station(kSta, IEEE8021X_TYPE_EAPOL_ASF_ALERT, {1, 2}), &dot1x_stats::InvalidEapolFramesRx},
      {"type 9", from_station(kSta, 9, {}), &dot1x_stats::InvalidEapolFramesRx},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    u32 before = s.*c.counter, rx = s.EapolFramesRx;
    u8 state = pae->pae_state, backend = pae->be_state;
    input(c.frame);
    EXPECT_EQ(s.*c.counter, before + 1);
    EXPECT_EQ(s.EapolFramesRx, rx);
    EXPECT_EQ(pae->pae_state, state);
    EXPECT_EQ(pae->be_state, backend);
  }
  // A response shorter than an EAP header is counted by the EAP side.
  u32 before = s.EapLengthErrorFramesRx;
  input(from_station(kSta, IEEE8021X_TYPE_EAP_PACKET, {2, 0, 0, 4}));
  EXPECT_EQ(s.EapLengthErrorFramesRx, before + 1);
  EXPECT_EQ(pae->be_state, DOT1X_BE_IGNORE);
  EXPECT_EQ(pae->params[0], 0x48) << "AUTHENTICATING, backend IGNORE";
}

// A station that answers with the wrong identifier and then not at all:
// the request goes out again every second, five times, and the port gives
// up and starts over.
TEST_F(port_fixture, RetransmissionsEndInTimeout) {
  input(from_station(kSta, IEEE8021X_TYPE_EAPOL_START, {}));
  struct dot1x_auth *pae = dot1x_owner_port(owner, kSta);
  ASSERT_NE(pae, nullptr);
  const bytes asked = eap_to(kSta).back();
  to_station.clear();
  const u8 other = static_cast<u8>(asked[1] + 7);
  input(from_station(kSta, IEEE8021X_TYPE_EAP_PACKET, eap_response(other, EAP_TYPE_IDENTITY, text("bob"))));
  EXPECT_EQ(pae->be_state, DOT1X_BE_IGNORE) << "a response to no request is discarded";
  EXPECT_EQ(pae->eap->state, EAP_IDLE);
  EXPECT_TRUE(next_request(200).empty());
  std::vector<u32> times;
  size_t seen = 0;
  ASSERT_TRUE(nas->run(
      [&] {
        while (eap_to(kSta).size() > seen) {
          times.push_back(clock_ms());
          ++seen;
        }
        return dot1x_owner_diag(owner)->AuthTimeoutsWhileAuthenticating == 1;
      },
      12000));
  std::vector<bytes> sent = eap_to(kSta);
  // Five retransmissions of the request, then the new identity request of
  // the restart (two requests went out before: the new port's and the
  // one after the EAPOL-Start).
  ASSERT_EQ(sent.size(), 6u);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(sent[i], asked) << i;
  EXPECT_EQ(sent[5], (bytes{EAP_CODE_REQUEST, sent[5][1], 0, 5, EAP_TYPE_IDENTITY}));
  ASSERT_EQ(times.size(), 6u);
  // The first may come early: the timer that was running goes on.
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_GE(times[i] - times[i - 1], 900u) << i;
    EXPECT_LE(times[i] - times[i - 1], 1500u) << i;
  }
  EXPECT_EQ(dot1x_owner_stats(owner)->EapolReqIdFramesTx, 8u);
  EXPECT_EQ(pae->authPortStatus, DOT1X_UNAUTHORIZED);
  EXPECT_EQ(pae->params[0], 0x41) << "AUTHENTICATING again, backend REQUEST";
}

}  // namespace

namespace {

// The RADIUS half takes only what RECEIVED accepted: a packet that breaks
// one of its conditions stops on that condition's own assertion. The port
// stops likewise when its stored frame has lost its last reference.
TEST_F(port_fixture, BrokenInvariantsAssert) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct mempool *pool = packet_pool_new(nullptr);
  ASSERT_NE(pool, nullptr);
  struct row {
    const char *what;
    bool identity;  // handed over as aaaIdentity, else as aaaEapRespData
    bytes eap;
    const char *expression;
  };
  const std::vector<row> rows = {
      {"identity in a request", true, {EAP_CODE_REQUEST, 0, 0, 6, EAP_TYPE_IDENTITY, 'a'},
       "hdr->code == EAP_CODE_RESPONSE"},
      {"identity of another type", true, {EAP_CODE_RESPONSE, 0, 0, 6, 4, 'a'}, "resp->type == EAP_TYPE_IDENTITY"},
      {"identity shorter than its header", true, {EAP_CODE_RESPONSE, 0, 0, 4, EAP_TYPE_IDENTITY},
       "ntohs(hdr->length) >= skip"},
      {"identity longer than its packet", true, {EAP_CODE_RESPONSE, 0, 0, 9, EAP_TYPE_IDENTITY, 'a'},
       "ntohs(hdr->length) <= eap->length"},
      {"response that is a request", false, {EAP_CODE_REQUEST, 0, 0, 5, 13}, "hdr->code == EAP_CODE_RESPONSE"},
      {"response shorter than a header and type", false, {EAP_CODE_RESPONSE, 0, 0, 4, 13},
       "ntohs(hdr->length) >= sizeof *hdr + sizeof(struct eap_resp)"},
      {"response longer than its packet", false, {EAP_CODE_RESPONSE, 0, 0, 7, 13},
       "ntohs(hdr->length) <= eap->length"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_DEATH(
        {
          struct radius_auth auth{};
          struct packet *p = packet_alloc_copy(pool, r.eap.data(), static_cast<u32>(r.eap.size()));
          if (r.identity) {
            auth.pub.aaaIdentity = p;
          } else {
            auth.pub.aaaEapRespData = p;
            auth.pub.aaaEapResp = true;
          }
          radius_auth_run(&auth);
        },
        assertion_failed(r.expression));
  }
  input(from_station(kSta, IEEE8021X_TYPE_EAPOL_START, {}));
  struct dot1x_auth *pae = dot1x_owner_port(owner, kSta);
  ASSERT_NE(pae, nullptr);
  EXPECT_DEATH(
      {
        struct packet *p = packet_alloc_copy(pool, "\2\0\0\0", 4);
        p->_refcount = 0;
        pae->eapol = p;
        dot1x_owner_remove(owner, kSta);
      },
      assertion_failed("!((port->eapol) && (port->eapol)->_refcount == 0)"));
  mempool_delete(pool);
}

}  // namespace

// The NAS owner's CoA listener against requests that must not pass: a
// wrong Request Authenticator, no or a wrong Message-Authenticator, an
// Event-Timestamp missing or outside the window, a source that is no
// configured server, another code; a retransmitted or replayed request
// answered again from memory without a second change of the session; a
// CoA-Request Authorize-Only for a session that authorizes itself.
// Requests that cannot be sent.
#include <gtest/gtest.h>

#include <ctime>

#include "radius_fake.h"
#include "radius_harness.h"

using namespace radius_test;

namespace {

const u8 *secret() { return reinterpret_cast<const u8 *>(kSecret); }

// A UDP socket on a loopback address that plays the server.
struct peer_socket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  union radius_sockaddr address;
  explicit peer_socket(u32 host = INADDR_LOOPBACK) {
    address = loopback(0);
    address.in.sin_addr.s_addr = htonl(host);
    bind(fd, &address.sa, sizeof address.in);
    socklen_t len = sizeof address.in;
    getsockname(fd, &address.sa, &len);
  }
  ~peer_socket() { close(fd); }
  u16 port() const { return ntohs(address.in.sin_port); }
  std::vector<u8> receive(union radius_sockaddr *from = nullptr) {
    u8 buffer[4096];
    union radius_sockaddr f{};
    socklen_t len = sizeof f;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, &f.sa, &len);
    if (from)
      *from = f;
    return n > 0 ? std::vector<u8>(buffer, buffer + n) : std::vector<u8>();
  }
};

// Sign a CoA or Disconnect request as a server does.
std::vector<u8> sign_coa(std::vector<u8> p, bool with_mac = true) {
  static const u8 zeros[16] = {};
  u32 mac = 0;
  if (with_mac) {
    p.insert(p.end(), {80, 18});
    mac = static_cast<u32>(p.size());
    p.resize(p.size() + 16);
  }
  p[2] = static_cast<u8>(p.size() >> 8);
  p[3] = static_cast<u8>(p.size());
  memset(p.data() + 4, 0, 16);
  if (with_mac)
    radius_message_authenticator(p.data(), static_cast<u32>(p.size()), mac, zeros, secret(), 9, p.data() + mac);
  radius_authenticator(p.data(), static_cast<u32>(p.size()), zeros, secret(), 9, p.data() + 4);
  return p;
}

// A station authorized by its MAC address: the server's Access-Accept
// with a Session-Timeout of 1000 s, properly signed. NULL when it failed.
struct radius_db_entry *authorize(nas_owner &nas, peer_socket &server, const u8 sta[6]) {
  struct radius_db_entry *e = radius_owner_station_new(nas.owner, sta);
  const u32 sent = nas.stats().requests;
  std::vector<u8> request;
  nas.run([&] {
    request = server.receive();
    return !request.empty();
  });
  EXPECT_GE(request.size(), 20u) << nas.counts() << " " << sent;
  if (!e || request.size() < 20)
    return nullptr;
  msg accept(RADIUS_ACCESS_ACCEPT, request[1]);
  accept.u32v(RADIUS_SESSION_TIMEOUT, 1000).attr(RADIUS_MESSAGE_AUTHENTICATOR, std::vector<u8>(16, 0));
  auto &a = accept.bytes;
  u32 mac = static_cast<u32>(a.size() - 16);
  radius_message_authenticator(a.data(), static_cast<u32>(a.size()), mac, request.data() + 4, secret(), 9,
                               a.data() + mac);
  radius_authenticator(a.data(), static_cast<u32>(a.size()), request.data() + 4, secret(), 9, a.data() + 4);
  union radius_sockaddr to = loopback(0);
  socklen_t len = sizeof to.in;
  getsockname(radius_owner_socket_fd(nas.owner, 0), &to.sa, &len);
  to.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(server.fd, a.data(), a.size(), 0, &to.sa, sizeof to.in);
  EXPECT_TRUE(nas.run([&] { return e->state == RADIUS_IDLE; })) << nas.counts();
  return e->state == RADIUS_IDLE ? e : nullptr;
}

TEST(radius_owner, CoaRequestsThatMustNotPass) {
  peer_socket server;
  nas_owner nas(server.port(), server.port(), true, false);
  struct radius_db_entry *e = authorize(nas, server, sta1);
  ASSERT_NE(e, nullptr);

  const u32 now = static_cast<u32>(time(nullptr));
  auto coa = [&](u32 stamp, u32 timeout) {
    msg m(RADIUS_COA_REQUEST, 9);
    m.text(RADIUS_CALLING_STATION_ID, "02-00-00-00-00-01").u32v(RADIUS_SESSION_TIMEOUT, timeout);
    if (stamp)
      m.u32v(RADIUS_EVENT_TIMESTAMP, stamp);
    return m.bytes;
  };
  struct bad_case {
    const char *what;
    std::vector<u8> bytes;
    u32 host;
    u32 radius_owner_stats::*counter;
  };
  std::vector<u8> wrong_auth = sign_coa(coa(now, 5));
  wrong_auth[4] ^= 1;
  std::vector<u8> wrong_mac = sign_coa(coa(now, 5));
  wrong_mac[wrong_mac.size() - 1] ^= 1;
  // Re-sign the authenticator over the wrong MAC, so only the MAC is wrong.
  {
    static const u8 zeros[16] = {};
    memset(wrong_mac.data() + 4, 0, 16);
    radius_authenticator(wrong_mac.data(), static_cast<u32>(wrong_mac.size()), zeros, secret(), 9,
                         wrong_mac.data() + 4);
  }
  std::vector<u8> access = sign_coa(coa(now, 5));
  access[0] = RADIUS_ACCESS_ACCEPT;
  const std::vector<bad_case> cases = {
      {"wrong Request Authenticator", wrong_auth, INADDR_LOOPBACK, &radius_owner_stats::coa_bad_authenticator},
      {"no Message-Authenticator", sign_coa(coa(now, 5), false), INADDR_LOOPBACK,
       &radius_owner_stats::coa_bad_message_authenticator},
      {"wrong Message-Authenticator", wrong_mac, INADDR_LOOPBACK, &radius_owner_stats::coa_bad_message_authenticator},
      {"no Event-Timestamp", sign_coa(coa(0, 5)), INADDR_LOOPBACK, &radius_owner_stats::coa_bad_timestamp},
      {"Event-Timestamp 10 minutes old", sign_coa(coa(now - 600, 5)), INADDR_LOOPBACK,
       &radius_owner_stats::coa_bad_timestamp},
      {"Event-Timestamp 10 minutes ahead", sign_coa(coa(now + 600, 5)), INADDR_LOOPBACK,
       &radius_owner_stats::coa_bad_timestamp},
      {"a source that is no server", sign_coa(coa(now, 5)), INADDR_LOOPBACK + 1, &radius_owner_stats::coa_dropped},
      {"another code", access, INADDR_LOOPBACK, &radius_owner_stats::coa_dropped},
      {"a length past the datagram", [&] {
         auto b = sign_coa(coa(now, 5));
         b[3] += 1;
         return b;
       }(), INADDR_LOOPBACK, &radius_owner_stats::coa_dropped},
  };
  union radius_sockaddr coa_to = loopback(radius_owner_coa_port(nas.owner));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    peer_socket client(c.host);
    u32 before = nas.stats().*c.counter;
    sendto(client.fd, c.bytes.data(), c.bytes.size(), 0, &coa_to.sa, sizeof coa_to.in);
    ASSERT_TRUE(nas.run([&] { return nas.stats().*c.counter == before + 1; }, 2000)) << nas.counts();
    nas.run([] { return false; }, 50);
    EXPECT_TRUE(client.receive().empty()) << "dropped without an answer";
    EXPECT_EQ(e->authz.session_timeout, 1000u);
    EXPECT_EQ(nas.stats().acks + nas.stats().naks, 0u);
  }

  // A valid CoA is acknowledged with valid authenticators; its
  // retransmission gets the same answer and changes nothing again, also
  // when the answer echoes Proxy-States that make it long.
  peer_socket client;
  struct good_case {
    const char *what;
    u32 timeout;
    int proxy_states;
  };
  const good_case goods[] = {{"plain", 4321, 0}, {"three 253-byte Proxy-States", 4322, 3}};
  u32 link = e->link;
  for (const auto &g : goods) {
    SCOPED_TRACE(g.what);
    std::vector<u8> bytes = coa(now, g.timeout);
    for (int k = 0; k < g.proxy_states; ++k) {
      const std::vector<u8> state(253, static_cast<u8>('a' + k));
      bytes.push_back(RADIUS_PROXY_STATE);
      bytes.push_back(255);
      bytes.insert(bytes.end(), state.begin(), state.end());
    }
    std::vector<u8> good = sign_coa(bytes);
    link++;
    for (int round = 0; round < 2; ++round) {
      sendto(client.fd, good.data(), good.size(), 0, &coa_to.sa, sizeof coa_to.in);
      std::vector<u8> answer;
      ASSERT_TRUE(nas.run(
          [&] {
            answer = client.receive();
            return !answer.empty();
          },
          2000));
      EXPECT_EQ(answer[0], RADIUS_COA_ACK);
      EXPECT_EQ(answer[1], 9);
      u8 expect[16];
      radius_authenticator(answer.data(), static_cast<u32>(answer.size()), good.data() + 4, secret(), 9, expect);
      EXPECT_EQ(memcmp(expect, answer.data() + 4, 16), 0);
      int offset = radius_message_authenticator_offset(answer.data(), static_cast<u32>(answer.size()));
      ASSERT_GT(offset, 0);
      radius_message_authenticator(answer.data(), static_cast<u32>(answer.size()), static_cast<u32>(offset),
                                   good.data() + 4, secret(), 9, expect);
      EXPECT_EQ(memcmp(expect, answer.data() + offset, 16), 0);
      EXPECT_EQ(answer.size(), 20u + 18u + 255u * g.proxy_states) << "every Proxy-State echoed";
      EXPECT_EQ(e->authz.session_timeout, g.timeout);
      EXPECT_EQ(e->link, link) << "one re-authorization, not two";
    }
  }
  EXPECT_EQ(nas.stats().coa_duplicates, 2u);
  EXPECT_EQ(nas.stats().acks, 2u);
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);
}

// Who a Disconnect-Request reaches: every port owner that hooked the NAS
// owner hears of it (a wired owner and a cache's glue share one NAS), and
// it is acknowledged once one of them held the station. With nobody to
// take the access away (no hook, no program hook) it is refused as not
// removable and the session stays. The hook table is bounded.
TEST(radius_owner, DisconnectReachesEveryPortOwner) {
  peer_socket server;
  nas_owner nas(server.port(), server.port(), true, false);
  radius_owner_delete(nas.owner);
  nas.config.on_deauthorized = nullptr;
  nas.owner = radius_owner_new(&nas.config);
  ASSERT_NE(nas.owner, nullptr);

  struct hook {
    int holds;  // what it answers
    std::vector<u16> reasons;
  };
  static constexpr struct radius_owner_port_ops kOps = {
      [](void *arg, struct radius_db_entry *, u16 reason, u32) {
        auto *h = static_cast<hook *>(arg);
        h->reasons.push_back(reason);
        return h->holds;
      },
      nullptr};
  peer_socket client;
  union radius_sockaddr coa_to = loopback(radius_owner_coa_port(nas.owner));
  u8 identifier = 0;
  // The answer's code and Error-Cause (0 when none).
  auto disconnect = [&]() -> std::pair<u8, u32> {
    msg m(RADIUS_DISCONNECT_REQUEST, ++identifier);
    m.text(RADIUS_CALLING_STATION_ID, "02-00-00-00-00-01").u32v(RADIUS_EVENT_TIMESTAMP, static_cast<u32>(time(nullptr)));
    std::vector<u8> request = sign_coa(m.bytes);
    sendto(client.fd, request.data(), request.size(), 0, &coa_to.sa, sizeof coa_to.in);
    std::vector<u8> answer;
    nas.run([&] {
      answer = client.receive();
      return !answer.empty();
    });
    if (answer.empty())
      return {0, 0};
    const auto attrs = attributes(answer);
    const std::vector<u8> *cause = find(attrs, RADIUS_ERROR_CAUSE);
    return {answer[0], cause ? u32_of(cause) : 0};
  };

  struct radius_db_entry *e = authorize(nas, server, sta1);
  ASSERT_NE(e, nullptr);
  {
    SCOPED_TRACE("no hook");
    EXPECT_EQ(disconnect(), (std::pair<u8, u32>{RADIUS_DISCONNECT_NAK, RADIUS_ERROR_SESSION_NOT_REMOVABLE}));
    EXPECT_EQ(e->state, RADIUS_IDLE) << "the session stays";
  }
  hook wired{1, {}}, glue{0, {}};
  ASSERT_EQ(radius_owner_set_port_hook(nas.owner, &kOps, &wired), 0);
  ASSERT_EQ(radius_owner_set_port_hook(nas.owner, &kOps, &glue), 0);
  ASSERT_EQ(radius_owner_set_port_hook(nas.owner, &kOps, &glue), 0) << "the same owner again takes no second slot";
  {
    SCOPED_TRACE("two port owners");
    EXPECT_EQ(disconnect(), (std::pair<u8, u32>{RADIUS_DISCONNECT_ACK, 0}));
    EXPECT_EQ(wired.reasons, std::vector<u16>{1});
    EXPECT_EQ(glue.reasons, std::vector<u16>{1}) << "the second hook did not replace the first";
    EXPECT_EQ(e->state, RADIUS_INITIALIZE);
  }
  {
    SCOPED_TRACE("nothing left to end");
    EXPECT_EQ(disconnect(), (std::pair<u8, u32>{RADIUS_DISCONNECT_NAK, RADIUS_ERROR_SESSION_NOT_FOUND}));
  }
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);

  hook more[RADIUS_OWNER_PORT_HOOKS];
  for (u32 i = 0; i + 2 < RADIUS_OWNER_PORT_HOOKS; ++i)
    EXPECT_EQ(radius_owner_set_port_hook(nas.owner, &kOps, &more[i]), 0);
  errno = 0;
  EXPECT_EQ(radius_owner_set_port_hook(nas.owner, &kOps, &more[RADIUS_OWNER_PORT_HOOKS - 1]), -1);
  EXPECT_EQ(errno, EBUSY);
  radius_owner_clear_port_hook(nas.owner, &glue);
  EXPECT_EQ(radius_owner_set_port_hook(nas.owner, &kOps, &more[RADIUS_OWNER_PORT_HOOKS - 1]), 0);
}

// A Disconnect-Request captured on the server's path and replayed within
// its Event-Timestamp window, after twenty other requests, from the
// server's own socket, from another source port and from the other
// configured server: answered from memory byte for byte, it ends nothing,
// not the station's next session. Before, sixteen other requests pushed it
// out of the reply cache and the replay ended the new session. The memory
// is bounded: past its room, requests no newer than the ones it forgot are
// dropped unanswered (they may have been answered), newer ones are served.
TEST(radius_owner, ReplayedDisconnectEndsNothing) {
  peer_socket server, other_server(INADDR_LOOPBACK + 1);
  nas_owner nas(server.port(), server.port(), true, false);
  radius_owner_delete(nas.owner);
  nas.config.acct_server = other_server.address;
  nas.owner = radius_owner_new(&nas.config);
  ASSERT_NE(nas.owner, nullptr);
  const u8 sta2[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  struct radius_db_entry *e = authorize(nas, server, sta1);
  struct radius_db_entry *e2 = authorize(nas, server, sta2);
  ASSERT_TRUE(e && e2);
  union radius_sockaddr coa_to = loopback(radius_owner_coa_port(nas.owner));
  peer_socket client;
  auto exchange = [&](peer_socket &from, const std::vector<u8> &request) {
    sendto(from.fd, request.data(), request.size(), 0, &coa_to.sa, sizeof coa_to.in);
    std::vector<u8> answer;
    nas.run(
        [&] {
          answer = from.receive();
          return !answer.empty();
        },
        2000);
    return answer;
  };
  // The same through the owner's entry point, without waiting.
  auto direct = [&](const std::vector<u8> &request) {
    radius_owner_input_coa(nas.owner, request.data(), static_cast<u32>(request.size()), &client.address);
    return client.receive();
  };
  auto timeout_attr = [](u32 timeout) {
    const std::vector<u8> m = msg(0).u32v(RADIUS_SESSION_TIMEOUT, timeout).bytes;
    return std::vector<u8>(m.begin() + 20, m.end());
  };
  const std::vector<u8> captured = signed_request(RADIUS_DISCONNECT_REQUEST, "02-00-00-00-00-01", 7);
  const std::vector<u8> acknowledged = exchange(client, captured);
  ASSERT_FALSE(acknowledged.empty());
  EXPECT_EQ(acknowledged[0], RADIUS_DISCONNECT_ACK);
  EXPECT_EQ(e->state, RADIUS_INITIALIZE);
  // The station comes back: a new session.
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);
  e = authorize(nas, server, sta1);
  ASSERT_NE(e, nullptr);
  // Twenty other requests: CoA-Requests for the other station and
  // Disconnect-Requests for stations that have no session.
  for (u8 i = 0; i < 20; ++i) {
    const std::vector<u8> request =
        i % 2 ? signed_request(RADIUS_COA_REQUEST, "02-00-00-00-00-02", i, timeout_attr(900u + i))
              : signed_request(RADIUS_DISCONNECT_REQUEST, "02-00-00-00-01-" + std::to_string(10 + i), i);
    EXPECT_FALSE(direct(request).empty()) << i;
  }
  const int deauthorized = nas.deauthorized;
  struct replay {
    const char *what;
    peer_socket *from;
  };
  peer_socket elsewhere;
  const replay replays[] = {{"from the server's socket", &client},
                            {"from another source port", &elsewhere},
                            {"from the other server", &other_server}};
  for (const replay &r : replays) {
    SCOPED_TRACE(r.what);
    const u32 duplicates = nas.stats().coa_duplicates;
    EXPECT_EQ(exchange(*r.from, captured), acknowledged) << "answered from memory";
    EXPECT_EQ(nas.stats().coa_duplicates, duplicates + 1);
    EXPECT_EQ(e->state, RADIUS_IDLE) << "the replay ended the new session";
    EXPECT_EQ(nas.deauthorized, deauthorized);
  }

  // Past the memory's room within the window: what it forgot is not
  // served again, newer requests are.
  const u32 now = static_cast<u32>(time(nullptr));
  auto coa = [&](u32 stamp, u32 timeout, u8 id) {
    return signed_request(RADIUS_COA_REQUEST, "02-00-00-00-00-02", id, timeout_attr(timeout), stamp);
  };
  const std::vector<u8> oldest = coa(now - 100, 100, 1);
  EXPECT_FALSE(direct(oldest).empty());
  // Newer than it and older than the requests before: the oldest go first.
  u32 served = 0;
  for (u32 i = 0; i < RADIUS_OWNER_COA_MEMORY; ++i)
    served += !direct(coa(now - 99 + i * 98 / RADIUS_OWNER_COA_MEMORY, 2000 + i, static_cast<u8>(i))).empty();
  EXPECT_EQ(served, RADIUS_OWNER_COA_MEMORY);
  struct late {
    const char *what;
    std::vector<u8> request;
    bool served;
  };
  const late lates[] = {{"the forgotten request again", oldest, false},
                        {"a new request as old as it", coa(now - 100, 101, 2), false},
                        {"a newer request", coa(now - 49, 102, 3), true},
                        {"the captured Disconnect-Request, newest of all", captured, true}};
  for (const late &l : lates) {
    SCOPED_TRACE(l.what);
    const u32 timeout = e2->authz.session_timeout, too_old = nas.stats().coa_too_old;
    const std::vector<u8> answer = direct(l.request);
    EXPECT_EQ(!answer.empty(), l.served);
    EXPECT_EQ(nas.stats().coa_too_old, too_old + !l.served);
    if (!l.served) {
      EXPECT_EQ(e2->authz.session_timeout, timeout) << "changed by a request that was not served";
    }
  }
  EXPECT_EQ(e2->authz.session_timeout, 102u);
  EXPECT_EQ(e->state, RADIUS_IDLE);
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);
  radius_owner_station_gone(nas.owner, e2, RADIUS_TERM_USER_REQUEST, 3);
}

// A CoA-Request Authorize-Only for a session that authorizes itself (RADIUS
// authentication off) is granted at once, and the session keeps nothing of
// the request, which goes with its answer: a later CoA installs no State
// from it. Before, the session kept a pointer to the request's State, and
// the next CoA read it from freed memory.
TEST(radius_owner, AuthorizeOnlyForALocalSessionKeepsNothingOfTheRequest) {
  peer_socket server;
  nas_owner nas(server.port(), server.port(), true, false);
  radius_owner_delete(nas.owner);
  nas.config.auth_enabled = 0;
  nas.owner = radius_owner_new(&nas.config);
  ASSERT_NE(nas.owner, nullptr);
  struct radius_db_entry *e = radius_owner_station_new(nas.owner, sta1);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->state, RADIUS_IDLE);
  const u32 link = e->link;
  authorize_only(nas.owner, "02-00-00-00-00-01", 1, "st-coa");
  EXPECT_EQ(e->state, RADIUS_IDLE);
  EXPECT_EQ(e->link, link + 1) << "authorized again";
  EXPECT_EQ(e->state_attr, nullptr);
  const std::vector<u8> timeout = {RADIUS_SESSION_TIMEOUT, 6, 0, 0, 0, 77};
  request_from_server(nas.owner, signed_request(RADIUS_COA_REQUEST, "02-00-00-00-00-01", 2, timeout));
  EXPECT_EQ(e->authz.session_timeout, 77u);
  EXPECT_EQ(e->state_attr, nullptr) << "a State that no request carried";
  radius_owner_station_gone(nas.owner, e, RADIUS_TERM_USER_REQUEST, 3);
}

// With every identifier of the window taken, the Access-Requests of a burst
// of new stations cannot be sent: each of their sessions ends its attempt,
// however many fail in one pass.
TEST(radius_owner, RequestsThatCannotBeSentEndTheirAttempts) {
  peer_socket server;
  nas_owner nas(server.port(), server.port(), false, false);
  // The server stays silent; no retransmission within the test.
  radius_owner_delete(nas.owner);
  nas.config.retransmit_ms = 60000;
  nas.owner = radius_owner_new(&nas.config);
  ASSERT_NE(nas.owner, nullptr);
  constexpr int kWindow = 256, kBurst = 40;
  std::vector<struct radius_db_entry *> entries;
  for (int i = 0; i < kWindow + kBurst; ++i) {
    const u8 sta[6] = {0x02, 0, 0, 0, static_cast<u8>(i >> 8), static_cast<u8>(i)};
    entries.push_back(radius_owner_station_new(nas.owner, sta));
    ASSERT_NE(entries.back(), nullptr);
  }
  EXPECT_EQ(nas.stats().requests, static_cast<u32>(kWindow));
  EXPECT_EQ(nas.stats().send_failures, static_cast<u32>(kBurst));
  EXPECT_TRUE(nas.run([&] { return nas.deauthorized == kBurst; })) << nas.deauthorized;
  for (int i = kWindow; i < kWindow + kBurst; ++i)
    EXPECT_EQ(entries[i]->request, nullptr) << i;
}

}  // namespace

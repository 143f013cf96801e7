// Fuzz target: the key cache's 802.1X path. One authenticator with the
// 802.1X AKM and a key cache whose PAE is the AAA library's IEEE 802.1X
// port behind a NAS owner (no server answers; the script plays it, signing
// its answers as the server would). Stations associate, with or without a
// PMKID (their own, another station's or any), send EAPOL frames that reach
// the R0KH and its PAE, and get Access-Challenges, -Rejects and -Accepts,
// with MS-MPPE keys of the station's own MSK and with whatever attributes
// the script adds, which the session may refuse.
//
// After every step: no more PMKs were derived than Accepts installed (a
// refused Accept grants no key), every cached entry sits in its station's
// group, and a station record that holds a PMK holds its own station's. An
// acknowledged Disconnect-Request leaves no cached key of the station and
// no record of it authorized.
//
// Input: records of op (1 byte), length (1 byte), body; the station is
// (op >> 3) & 3, (op & 7) % 6 picks:
//   0 authentication and association; with body[0] & 1 the RSN element
//     names a PMKID: body[1..16], or with a shorter body the PMKID of
//     station body[1] & 3 (0 without body[1])
//   1 an EAPOL frame from the station, the body as it is
//   2 the EAP Identity response to the last request the station got,
//     the body as the identity
//   3 an answer to the station's pending Access-Request: body[0] % 5 picks
//     Access-Challenge, -Accept, -Reject, -Accept with the station's
//     MS-MPPE keys, or an answer without Message-Authenticator; the rest
//     are attributes
//   4 time passes: body[0] * 100 ms, the authenticator's and the PAEs'
//     timers fire
//   5 the station leaves; with body[0] & 1 the server sends a
//     Disconnect-Request for it instead
// A script ends at a record longer than what remains, or after 64 steps.
// PVFUZZ_TRACE=1 prints the counts after every step.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "aaa/owners/radius_owner.h"
#include "aaa/radius_db.h"
#include "crypto/md5.h"
#include "fuzz/aaa_disconnect.h"
#include "fuzz/common/auth_eapol.h"
#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "scheduler.h"
#include "tests/wlan/auth_cache_owner.h"
#include "tests/wlan/auth_cache_pae.h"
#include "tests/wlan/auth_owner.h"
#include "wlan/auth_cache.h"
#include "wlan/auth_keys.h"
#include "wlan/auth_rsna.h"
#include "wlan/auth_handshake.h"
#include "wlan/tkip.h"

namespace {

using auth_test::BSSID;
using auth_test::owner;
using bytes = std::vector<u8>;

const u8 kSecret[] = "fuzzing-secret";
constexpr u32 kSecretLength = sizeof kSecret - 1;

union radius_sockaddr server() {
  union radius_sockaddr a{};
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(9);
  a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct sched *fuzz_sched() {
  static struct sched *sched = sched_new();
  return sched;
}

void station(u8 index, u8 sta[6]) {
  const u8 base[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x00};
  memcpy(sta, base, 6);
  sta[5] = static_cast<u8>(index + 1);
}

// The MSK the server hands out for a station: its own.
// The timers of the cache's PAEs: a list of its own, so that a timer that
// its PAE cancelled (and then freed) is no longer looked at.
std::vector<struct timer *> &pae_timers() {
  static std::vector<struct timer *> timers;
  return timers;
}

void pae_timer_start(void *, struct timer *t, u32 ms, timer_callback callback) {
  auto &timers = pae_timers();
  if (std::find(timers.begin(), timers.end(), t) == timers.end())
    timers.push_back(t);
  t->callback = callback;
  t->_expires = owner::current->now + ms;
  t->flags = TIMER_PENDING;
}

void pae_timer_stop(void *, struct timer *t) {
  auto &timers = pae_timers();
  timers.erase(std::remove(timers.begin(), timers.end(), t), timers.end());
  t->flags = 0;
}

// The clock moves on: the authenticator's timers and then the PAEs' fire.
void advance(owner &o, u32 ms) {
  o.advance(ms);
  for (unsigned guard = 0; guard < 1000; guard++) {
    struct timer *next = nullptr;
    for (struct timer *t : pae_timers())
      if ((t->flags & TIMER_PENDING) && static_cast<s32>(t->_expires - o.now) <= 0 &&
          (!next || static_cast<s32>(t->_expires - next->_expires) < 0))
        next = t;
    if (!next)
      break;
    pae_timer_stop(nullptr, next);
    next->callback(next);
  }
}

bytes msk_of(const u8 sta[6]) {
  bytes msk(64);
  for (size_t i = 0; i < msk.size(); i++)
    msk[i] = static_cast<u8>(sta[5] * 37 + i * 11);
  return msk;
}

// An MS-MPPE key value as a server encrypts it (RFC 2548).
bytes mppe(const bytes &key, const u8 request_authenticator[16], u8 salt) {
  bytes plain = {static_cast<u8>(key.size())};
  plain.insert(plain.end(), key.begin(), key.end());
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  bytes out = {static_cast<u8>(0x80 | salt), 0x42};
  u8 prev[18];
  memcpy(prev, request_authenticator, 16);
  memcpy(prev + 16, out.data(), 2);
  u32 prev_length = 18;
  for (size_t i = 0; i < plain.size(); i += 16) {
    struct md5_ctx ctx;
    u8 b[16];
    md5_init(&ctx);
    md5_update(&ctx, kSecret, kSecretLength);
    md5_update(&ctx, prev, prev_length);
    md5_final(&ctx, b);
    for (int j = 0; j < 16; ++j)
      b[j] ^= plain[i + j];
    out.insert(out.end(), b, b + 16);
    memcpy(prev, b, 16);
    prev_length = 16;
  }
  return out;
}

void vsa(bytes &reply, u8 type, const bytes &value) {
  reply.insert(reply.end(), {RADIUS_VENDOR_SPECIFIC, static_cast<u8>(value.size() + 8), 0, 0, 0x01, 0x37, type,
                             static_cast<u8>(value.size() + 2)});
  reply.insert(reply.end(), value.begin(), value.end());
}

void answer(struct radius_owner *nas, const u8 sta[6], const u8 *body, u32 length) {
  struct radius_db_entry *entry = radius_db_find_entry(&radius_owner_client(nas)->db, sta);
  if (!entry || !entry->request || length == 0)
    return;
  const struct packet *request = entry->request;
  const u8 pick = body[0] % 5;
  static const u8 codes[] = {RADIUS_ACCESS_CHALLENGE, RADIUS_ACCESS_ACCEPT, RADIUS_ACCESS_REJECT,
                             RADIUS_ACCESS_ACCEPT, RADIUS_ACCESS_ACCEPT};
  bytes reply = {codes[pick], request->data[1], 0, 0};
  reply.resize(20);
  reply.insert(reply.end(), body + 1, body + length);
  const u8 *authenticator = request->data + 4;
  if (pick == 3) {
    const bytes msk = msk_of(sta);
    vsa(reply, RADIUS_MS_MPPE_SEND_KEY, mppe(bytes(msk.begin() + 32, msk.end()), authenticator, 1));
    vsa(reply, RADIUS_MS_MPPE_RECV_KEY, mppe(bytes(msk.begin(), msk.begin() + 32), authenticator, 2));
  }
  if (reply.size() + 18 > RADIUS_MAX_PACKET)
    return;
  u32 mac = 0;
  if (pick != 4) {
    reply.insert(reply.end(), {RADIUS_MESSAGE_AUTHENTICATOR, 18});
    mac = static_cast<u32>(reply.size());
    reply.resize(reply.size() + 16);
  }
  reply[2] = static_cast<u8>(reply.size() >> 8);
  reply[3] = static_cast<u8>(reply.size());
  if (mac)
    radius_message_authenticator(reply.data(), static_cast<u32>(reply.size()), mac, authenticator, kSecret,
                                 kSecretLength, reply.data() + mac);
  radius_authenticator(reply.data(), static_cast<u32>(reply.size()), authenticator, kSecret, kSecretLength,
                       reply.data() + 4);
  const union radius_sockaddr from = server();
  const s32 txid = entry->txid;
  radius_owner_input_reply(nas, txid > 0 ? static_cast<u32>(txid) / 256 : 0, reply.data(),
                           static_cast<u32>(reply.size()), &from);
}

void suite(bytes &b, u32 word) {
  for (int i = 0; i < 4; i++)
    b.push_back(static_cast<u8>(word >> (8 * i)));
}

// The station's RSN element: CCMP, 802.1X, and a PMKID when one is named.
bytes rsn_ie(const u8 *pmkid) {
  bytes e = {48, 0, 1, 0};
  suite(e, DOT11_CIPHER_CCMP);
  e.insert(e.end(), {1, 0});
  suite(e, DOT11_CIPHER_CCMP);
  e.insert(e.end(), {1, 0});
  suite(e, DOT11_AKM_8021X);
  e.insert(e.end(), {0, 0});
  e[1] = static_cast<u8>(e.size() - 2);
  if (pmkid) {
    e.insert(e.end(), {1, 0});
    e.insert(e.end(), pmkid, pmkid + 16);
    e[1] = static_cast<u8>(e.size() - 2);
  }
  return e;
}

bytes mgmt(unsigned subtype, const u8 *sta) {
  bytes f(24);
  dot11_make_header(f.data(), BSSID, sta, subtype, true);
  return f;
}

// Open System authentication, then an association with the element.
void associate(owner &o, const u8 *sta, const bytes &element) {
  bytes a = mgmt(11, sta);
  a.insert(a.end(), {0, 0, 1, 0, 0, 0});
  o.rx(sta, a);
  bytes r = mgmt(0, sta);
  r.insert(r.end(), {0x31, 0x04, 10, 0, 0, 3, 'p', 'v', 'n', 1, 4, 0x82, 0x84, 0x8b, 0x96});
  r.insert(r.end(), element.begin(), element.end());
  o.rx(sta, r);
}

struct dot11_rsna *find_record(owner &o, const u8 sta[6]) {
  for (auto &s : o.stations)
    if (memcmp(s->rsna.mib.sta, sta, 6) == 0)
      return &s->rsna;
  return nullptr;
}

// The invariants after a step.
void check(struct dot11_cache *cache, owner &o, std::set<std::string> &derived, int authorized) {
  for (struct hashlink *l = hashtable_first(cache->by_id); l; l = hashtable_next(cache->by_id, l)) {
    const struct dot11_cache_entry *e = container_of(l, struct dot11_cache_entry, by_id);
    derived.insert(std::string(reinterpret_cast<const char *>(e->pmkid), 16));
    if (dot11_cache_station_count(cache, e->sta) == 0)
      pvfuzz::fail("a cached entry outside its station's group");
  }
  if (derived.size() > static_cast<size_t>(authorized))
    pvfuzz::fail("a PMK derived without an installed Access-Accept");
  static const u8 zeros[32] = {};
  for (auto &s : o.stations) {
    const struct dot11_rsna *rsna = &s->rsna;
    if (rsna->pmksa.akm != DOT11_AKM_8021X || memcmp(rsna->pmksa.key, zeros, 32) == 0)
      continue;
    // The PMK of the 802.1X AKM is the first half of the MSK, and the
    // server gives every station its own.
    if (memcmp(rsna->pmksa.key, msk_of(rsna->mib.sta).data(), 32) != 0)
      pvfuzz::fail("a station record holds another station's PMK");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool trace = getenv("PVFUZZ_TRACE") != nullptr;
  // The ports' EAP identifiers are drawn at random: the same ones in every
  // run of an input.
  pvfuzz::seed_random(0x9e3779b9u);
  struct radius_owner_config config{};
  config.name = "nas-fuzz";
  config.auth_server = server();
  config.acct_server = server();
  config.secret = kSecret;
  config.secret_length = kSecretLength;
  config.auth_enabled = 1;
  config.sched = fuzz_sched();
  int authorized = 0;
  config.hook_arg = &authorized;
  config.on_authorized = [](void *arg, struct radius_db_entry *) { ++*static_cast<int *>(arg); };
  struct radius_owner *nas = radius_owner_new(&config);
  if (!nas)
    pvfuzz::fail("no NAS owner");
  struct dot11_auth_config c = auth_test::psk_config();
  c.akm_suites[0] = DOT11_AKM_8021X;
  {
    auth_test::cache_owner co(c);
    auth_test::cache_pae pae;
    owner o;
    owner::current = &o;
    if (!co.ready)
      pvfuzz::fail("no cache");
    co.cache.timer_start = pae_timer_start;
    co.cache.timer_stop = pae_timer_stop;
    pae_timers().clear();
    pae.attach(&co.cache, nas);
    if (o.init(c, owner::OPS, &co.cache) != 0)
      pvfuzz::fail("no authenticator");
    std::set<std::string> derived;
    size_t at = 0;
    for (unsigned steps = 0; steps < 64 && at + 2 <= size; steps++) {
      const u8 op = data[at];
      const u32 n = data[at + 1];
      if (at + 2 + n > size)
        break;
      const u8 *body = data + at + 2;
      at += 2 + n;
      u8 sta[6];
      station((op >> 3) & 3, sta);
      switch ((op & 7) % 6) {
        case 0: {
          u8 pmkid[16];
          const u8 *named = nullptr;
          if (n && body[0] & 1) {
            if (n >= 17) {
              memcpy(pmkid, body + 1, 16);
            } else {
              u8 whose[6];
              station(n >= 2 ? body[1] & 3 : 0, whose);
              const bytes msk = msk_of(whose);
              dot11_derive_pmkid(pmkid, msk.data(), BSSID, whose);
            }
            named = pmkid;
          }
          associate(o, sta, rsn_ie(named));
          break;
        }
        case 1:
          if (struct dot11_rsna *rsna = find_record(o, sta))
            fuzz_auth::deliver(o, bytes(body, body + n), rsna->mib.sta);
          break;
        case 2: {
          struct dot11_rsna *rsna = find_record(o, sta);
          if (!rsna)
            break;
          int id = -1;
          for (const auth_test::call &call : o.calls)
            if (call.name == "send_ether" && call.rsna == rsna && call.bytes.size() >= 14 + 9 &&
                call.bytes[14 + 1] == 0 && call.bytes[14 + 4] == 1)
              id = call.bytes[14 + 5];
          if (id < 0)
            break;
          const u16 length = static_cast<u16>(5 + n);
          bytes frame = {2, 0, static_cast<u8>(length >> 8), static_cast<u8>(length), 2, static_cast<u8>(id),
                         static_cast<u8>(length >> 8), static_cast<u8>(length), 1};
          frame.insert(frame.end(), body, body + n);
          fuzz_auth::deliver(o, frame, rsna->mib.sta);
          break;
        }
        case 3:
          answer(nas, sta, body, n);
          break;
        case 4:
          advance(o, n ? body[0] * 100u : 100u);
          break;
        case 5:
          if (n && body[0] & 1) {
            const u32 acks = radius_owner_stats(nas)->acks;
            pvfuzz::disconnect_station(nas, sta, kSecret, kSecretLength, server());
            if (radius_owner_stats(nas)->acks != acks) {
              PVFUZZ_CHECK(dot11_cache_station_count(&co.cache, sta) == 0,
                           "an acknowledged Disconnect-Request left the station's keys in the cache");
              struct dot11_rsna *rsna = find_record(o, sta);
              PVFUZZ_CHECK(!rsna || !rsna->flags.Authorized,
                           "an acknowledged Disconnect-Request left the station authorized");
            }
          } else {
            o.drop(sta);
          }
          break;
      }
      check(&co.cache, o, derived, authorized);
      if (trace)
        pvfuzz::trace("op %u station %u: %d Accepts installed, %zu PMKs derived, %u RADIUS requests", (op & 7) % 6,
                      (op >> 3) & 3, authorized, derived.size(), radius_owner_stats(nas)->requests);
    }
    co.finish({&o});
    pae.finish();
  }
  radius_owner_delete(nas);
  return 0;
}

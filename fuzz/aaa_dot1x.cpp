// Fuzz target: EAPOL and EAP receive of the IEEE 802.1X ports behind the PAE
// owner and a NAS owner. Each input builds both owners (no socket for the
// stations, a RADIUS server address where nothing answers) and plays a
// script of records against them; the server's answers are signed as the
// server would sign them, so that they reach the EAP machines.
//
// Input: records of op (1 byte), length (1 byte), body.
//   op & 3 == 0: an EAPOL frame from station (op >> 2) & 3: the body
//                follows the Ethernet header as it is; with op bit 4 an
//                EAP Response answers with the identifier of the port's
//                current request (a station that sees its requests), else
//                with the identifier it holds (a blind one)
//   op & 3 == 1: a RADIUS answer to that station's pending Access-Request:
//                body[0] & 3 picks Access-Challenge, -Accept, -Reject or an
//                answer without Message-Authenticator; the rest are its
//                attributes (EAP-Message pieces and all)
//   op & 3 == 2: time passes: body[0] & 7 seconds, then the timers of the
//                station's port and EAP authenticator fire
//   op & 3 == 3: by body[0] & 3 (0 without a body): the station's port and
//                session go (a later frame makes new ones); the server
//                sends a Disconnect-Request for it; its Session-Timeout
//                expires (the session timer fires when it is pending); the
//                server sends a CoA-Request Authorize-Only for it
// A script ends at a record longer than what remains.
//
// Invariants: a Disconnect-Request that was acknowledged leaves the
// station's port unauthorized; a port is authorized only while its
// session holds an authorization (or asks the station again); a CoA
// Authorize-Only that the session takes asks the station again through its
// port or ends the authorization, never leaves it waiting with the port
// idle. The identifiers that the ports choose come from a generator seeded
// anew for every input, so that a run replays as it was found.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aaa/owners/dot1x_owner.h"
#include "aaa/radius_db.h"
#include "clock.h"
#include "fuzz/aaa_disconnect.h"
#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "process.h"
#include "scheduler.h"

namespace {

const u8 kSecret[] = "fuzzing-secret";
constexpr u32 kSecretLength = sizeof kSecret - 1;
const u8 kPort[6] = {0x02, 0x00, 0x00, 0x00, 0xff, 0x00};

union radius_sockaddr loopback(u16 port) {
  union radius_sockaddr a{};
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(port);
  a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct sched *fuzz_sched() {
  static struct sched *sched = sched_new();
  return sched;
}

void station(u8 index, u8 sta[6]) {
  const u8 base[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x00};
  memcpy(sta, base, 6);
  sta[5] = index;
}

void answer(struct radius_owner *nas, const u8 sta[6], const u8 *body, u32 length) {
  struct radius_db_entry *entry = radius_db_find_entry(&radius_owner_client(nas)->db, sta);
  if (!entry || !entry->request || length == 0)
    return;
  const struct packet *request = entry->request;
  static const u8 codes[] = {RADIUS_ACCESS_CHALLENGE, RADIUS_ACCESS_ACCEPT, RADIUS_ACCESS_REJECT,
                             RADIUS_ACCESS_CHALLENGE};
  u8 pick = body[0] & 3;
  std::vector<u8> reply = {codes[pick], request->data[1], 0, 0};
  reply.resize(20);
  reply.insert(reply.end(), body + 1, body + length);
  u32 mac = 0;
  if (pick != 3) {
    reply.insert(reply.end(), {RADIUS_MESSAGE_AUTHENTICATOR, 18});
    mac = static_cast<u32>(reply.size());
    reply.resize(reply.size() + 16);
  }
  reply[2] = static_cast<u8>(reply.size() >> 8);
  reply[3] = static_cast<u8>(reply.size());
  const u8 *authenticator = request->data + 4;
  if (mac)
    radius_message_authenticator(reply.data(), static_cast<u32>(reply.size()), mac, authenticator, kSecret,
                                 kSecretLength, reply.data() + mac);
  radius_authenticator(reply.data(), static_cast<u32>(reply.size()), authenticator, kSecret, kSecretLength,
                       reply.data() + 4);
  union radius_sockaddr server = loopback(9);
  s32 txid = entry->txid;
  radius_owner_input_reply(nas, txid > 0 ? static_cast<u32>(txid) / 256 : 0, reply.data(),
                           static_cast<u32>(reply.size()), &server);
}

// A port is authorized only while its session holds an authorization:
// IDLE or its SCHEDULE, or AUTHORIZING while the station is asked again.
void check_port(struct dot1x_owner *owner, struct radius_owner *nas, const u8 sta[6]) {
  struct dot1x_auth *pae = dot1x_owner_port(owner, sta);
  struct radius_db_entry *entry = radius_db_find_entry(&radius_owner_client(nas)->db, sta);
  PVFUZZ_CHECK(!pae || pae->authPortStatus != DOT1X_AUTHORIZED || (entry && entry->state != RADIUS_INITIALIZE),
               "a port authorized without its session's authorization");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pvfuzz::seed_random(0x9e3779b9u);
  struct radius_owner_config config{};
  config.name = "nas-fuzz";
  config.auth_server = loopback(9);
  config.acct_server = loopback(9);
  config.secret = kSecret;
  config.secret_length = kSecretLength;
  config.auth_enabled = 1;
  config.sched = fuzz_sched();
  struct radius_owner *nas = radius_owner_new(&config);
  if (!nas)
    return 0;
  struct dot1x_owner_config pconfig{};
  // serverTimeout 3 s, quietPeriod 2 s, reAuthMax 2, reauthentication on
  // every 5 s.
  const u8 params[DOT1X_PARAMS_SIZE] = {0x00, 0x0b, 0x03, 0x02, 0x02, 0x00, 0x00, 0x05};
  memcpy(pconfig.params, params, sizeof params);
  pconfig.radius = nas;
  pconfig.sched = fuzz_sched();
  struct dot1x_owner *owner = dot1x_owner_new(&pconfig);
  if (!owner) {
    radius_owner_delete(nas);
    return 0;
  }

  for (size_t at = 0; at + 2 <= size;) {
    u8 op = data[at];
    u32 length = data[at + 1];
    if (at + 2 + length > size)
      break;
    const u8 *body = data + at + 2;
    at += 2 + length;
    u8 sta[6];
    station((op >> 2) & 3, sta);
    switch (op & 3) {
      case 0: {
        std::vector<u8> frame(kPort, kPort + 6);
        frame.insert(frame.end(), sta, sta + 6);
        frame.insert(frame.end(), {0x88, 0x8e});
        frame.insert(frame.end(), body, body + length);
        struct dot1x_auth *pae = dot1x_owner_port(owner, sta);
        if ((op & 0x10) && pae && pae->eap && pae->eap->currentId >= 0 && frame.size() >= 20 &&
            frame[15] == IEEE8021X_TYPE_EAP_PACKET && frame[18] == EAP_CODE_RESPONSE)
          frame[19] = static_cast<u8>(pae->eap->currentId);
        dot1x_owner_input(owner, frame.data(), static_cast<u32>(frame.size()));
        break;
      }
      case 1:
        answer(nas, sta, body, length);
        break;
      case 2: {
        clock_now.sec += length ? body[0] & 7 : 1;
        struct dot1x_auth *pae = dot1x_owner_port(owner, sta);
        if (pae) {
          // The EAP authenticator's tick may run the PAE, which stays.
          eap_auth_tick(&pae->eap->timer);
          dot1x_auth_tick(&pae->timer);
        }
        break;
      }
      case 3: {
        const u8 what = length ? body[0] & 3 : 0;
        if (what == 1) {
          const u32 acks = radius_owner_stats(nas)->acks;
          pvfuzz::disconnect_station(nas, sta, kSecret, kSecretLength, loopback(9));
          struct dot1x_auth *pae = dot1x_owner_port(owner, sta);
          PVFUZZ_CHECK(radius_owner_stats(nas)->acks == acks || !pae || pae->authPortStatus != DOT1X_AUTHORIZED,
                       "an acknowledged Disconnect-Request left the port authorized");
        } else if (what == 2) {
          struct radius_db_entry *entry = radius_db_find_entry(&radius_owner_client(nas)->db, sta);
          if (entry && timer_ispending(&entry->session_timer)) {
            sched_cancel(fuzz_sched(), &entry->session_timer);
            clock_now.sec += entry->authz.session_timeout;
            entry->session_timer.callback(&entry->session_timer);
          }
        } else if (what == 3) {
          struct radius_db_entry *entry = radius_db_find_entry(&radius_owner_client(nas)->db, sta);
          const bool idle = entry && entry->state == RADIUS_IDLE;
          const u32 naks = radius_owner_stats(nas)->naks;
          pvfuzz::authorize_only_station(nas, sta, kSecret, kSecretLength, loopback(9));
          entry = radius_db_find_entry(&radius_owner_client(nas)->db, sta);
          struct dot1x_auth *pae = dot1x_owner_port(owner, sta);
          const bool taken = idle && radius_owner_stats(nas)->naks == naks + 1 && entry && entry->state != RADIUS_IDLE;
          PVFUZZ_CHECK(!taken || entry->state == RADIUS_INITIALIZE || !pae || pae->pae_state != DOT1X_PAE_AUTHENTICATED,
                       "a CoA Authorize-Only left the session re-authorizing with its port idle");
        } else {
          dot1x_owner_remove(owner, sta);
        }
        break;
      }
    }
    check_port(owner, nas, sta);
  }

  dot1x_owner_delete(owner);
  radius_owner_delete(nas);
  return 0;
}

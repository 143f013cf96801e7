// Fuzz target: RADIUS reply and CoA processing behind a real NAS owner and
// session. Each input builds an owner with one station whose Access-Request
// is pending, answers it with a reply made of the input's attributes (with
// valid or broken authenticators, as the input chooses), then sends a
// CoA-Request or Disconnect-Request of the rest of the input, signed, and
// finally feeds the raw input to both datagram entry points. Invariant: an
// answered CoA or Disconnect request, retransmitted or replayed from
// another port after twenty other requests, is answered from memory and
// changes nothing.
//
// Input: flags (1 byte), reply code (1), length of the reply attributes
// (2, big-endian), reply attributes, CoA attributes.
//   flags bit 0: reply without Message-Authenticator
//   flags bit 1: reply with a wrong Response Authenticator
//   flags bit 2: Disconnect-Request instead of CoA-Request
//   flags bit 3: no CoA
//   flags bit 4: identify the CoA by Acct-Session-Id instead of the station
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "aaa/owners/radius_owner.h"
#include "fuzz/common/report.h"
#include "scheduler.h"
#include "utility/ipfw_text.h"

namespace {

const u8 kSecret[] = "fuzzing-secret";
constexpr u32 kSecretLength = sizeof kSecret - 1;
const u8 kStation[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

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

void finish(std::vector<u8> &p) {
  p[2] = static_cast<u8>(p.size() >> 8);
  p[3] = static_cast<u8>(p.size());
}

void add(std::vector<u8> &p, u8 type, const void *value, size_t length) {
  p.push_back(type);
  p.push_back(static_cast<u8>(length + 2));
  const u8 *v = static_cast<const u8 *>(value);
  p.insert(p.end(), v, v + length);
}

void add_u32(std::vector<u8> &p, u8 type, u32 value) {
  u8 be[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
              static_cast<u8>(value)};
  add(p, type, be, 4);
}

// Append a Message-Authenticator and sign the packet with authenticator in
// place of its authenticator field; the Response (or Request) Authenticator
// goes into the field.
void sign(std::vector<u8> &p, const u8 authenticator[16], bool mac, bool good_authenticator) {
  u32 offset = 0;
  if (mac && p.size() + 18 <= RADIUS_MAX_PACKET) {
    p.push_back(RADIUS_MESSAGE_AUTHENTICATOR);
    p.push_back(18);
    offset = static_cast<u32>(p.size());
    p.resize(p.size() + 16);
  }
  finish(p);
  if (offset)
    radius_message_authenticator(p.data(), static_cast<u32>(p.size()), offset, authenticator, kSecret, kSecretLength,
                                 p.data() + offset);
  radius_authenticator(p.data(), static_cast<u32>(p.size()), authenticator, kSecret, kSecretLength, p.data() + 4);
  if (!good_authenticator)
    p[4] ^= 0x55;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > 8192)
    return 0;
  const u8 flags = data[0];
  static const u8 codes[] = {RADIUS_ACCESS_ACCEPT, RADIUS_ACCESS_REJECT, RADIUS_ACCESS_CHALLENGE,
                             RADIUS_ACCOUNTING_RESPONSE};
  const u8 code = codes[data[1] % 4];
  size_t reply_length = static_cast<size_t>(data[2]) << 8 | data[3];
  const u8 *reply_attrs = data + 4;
  if (reply_length > size - 4)
    reply_length = size - 4;
  if (reply_length > RADIUS_MAX_PACKET - 40)
    reply_length = RADIUS_MAX_PACKET - 40;
  const u8 *coa_attrs = reply_attrs + reply_length;
  size_t coa_length = size - 4 - reply_length;
  if (coa_length > RADIUS_MAX_PACKET - 100)
    coa_length = RADIUS_MAX_PACKET - 100;

  struct radius_owner_config config{};
  config.name = "nas-fuzz";
  config.auth_server = loopback(9);
  config.acct_server = loopback(9);
  config.secret = kSecret;
  config.secret_length = kSecretLength;
  config.coa_bind = loopback(0);
  config.auth_enabled = 1;
  config.acct_enabled = 1;
  config.filter_rules_max = 3;
  config.compile_rule = ipfw_rule_compile;
  config.sched = fuzz_sched();
  struct radius_owner *owner = radius_owner_new(&config);
  if (!owner)
    return 0;
  struct radius_db *db = &radius_owner_client(owner)->db;
  struct ipfw_rulespec rules[4];
  const char *texts[] = {"permit in 6 from any to any 80", "deny in ip from any to any",
                         "permit in 17 from any to any 53", "permit in 1 from any to any"};
  for (int i = 0; i < 4; ++i)
    ipfw_rule_compile(&rules[i], texts[i], 0);
  radius_db_add_filter(db, "web", rules, 4);
  radius_db_add_filter(db, "one", rules, 1);

  struct radius_db_entry *entry = radius_owner_station_new(owner, kStation);
  union radius_sockaddr server = loopback(9);
  if (entry && entry->request) {
    // The reply to the pending Access-Request.
    const struct packet *request = entry->request;
    u8 request_authenticator[16];
    memcpy(request_authenticator, request->data + 4, 16);
    std::vector<u8> reply = {code, request->data[1], 0, 0};
    reply.resize(20);
    reply.insert(reply.end(), reply_attrs, reply_attrs + reply_length);
    sign(reply, request_authenticator, !(flags & 1), !(flags & 2));
    radius_owner_input_reply(owner, 0, reply.data(), static_cast<u32>(reply.size()), &server);

    if (!(flags & 8)) {
      // A CoA or Disconnect request for the session.
      std::vector<u8> coa = {static_cast<u8>(flags & 4 ? RADIUS_DISCONNECT_REQUEST : RADIUS_COA_REQUEST), 7, 0, 0};
      coa.resize(20);
      if (flags & 16) {
        const char *id = entry->session_id;
        add(coa, RADIUS_ACCT_SESSION_ID, id, strlen(id));
      } else {
        add(coa, RADIUS_CALLING_STATION_ID, "02-00-00-00-00-01", 17);
      }
      add_u32(coa, RADIUS_EVENT_TIMESTAMP, static_cast<u32>(time(nullptr)));
      coa.insert(coa.end(), coa_attrs, coa_attrs + coa_length);
      static const u8 zeros[16] = {};
      sign(coa, zeros, true, true);
      union radius_sockaddr from = loopback(9);
      const struct radius_owner_stats *stats = radius_owner_stats(owner);
      const u32 answered = stats->acks + stats->naks;
      radius_owner_input_coa(owner, coa.data(), static_cast<u32>(coa.size()), &from);
      if (stats->acks + stats->naks != answered) {
        // Its retransmission, and a replay from another port after twenty
        // other requests: answered from memory, they act on nothing.
        const u8 state = entry->state;
        const u32 link = entry->link, timeout = entry->authz.session_timeout;
        radius_owner_input_coa(owner, coa.data(), static_cast<u32>(coa.size()), &from);
        for (u32 i = 0; i < 20; ++i) {
          std::vector<u8> other = {RADIUS_DISCONNECT_REQUEST, static_cast<u8>(i), 0, 0};
          other.resize(20);
          add(other, RADIUS_CALLING_STATION_ID, "02-00-00-00-01-00", 17);
          add_u32(other, RADIUS_EVENT_TIMESTAMP, static_cast<u32>(time(nullptr)) - i);
          sign(other, zeros, true, true);
          radius_owner_input_coa(owner, other.data(), static_cast<u32>(other.size()), &from);
        }
        const u32 after = stats->acks + stats->naks, duplicates = stats->coa_duplicates;
        union radius_sockaddr elsewhere = loopback(1700);
        radius_owner_input_coa(owner, coa.data(), static_cast<u32>(coa.size()), &elsewhere);
        PVFUZZ_CHECK(stats->acks + stats->naks == after && stats->coa_duplicates == duplicates + 1 &&
                         entry->state == state && entry->link == link && entry->authz.session_timeout == timeout,
                     "a replayed CoA or Disconnect request acted again");
      }
    }
  }
  // The raw input at both entry points.
  radius_owner_input_reply(owner, 0, data, static_cast<u32>(size), &server);
  radius_owner_input_coa(owner, data, static_cast<u32>(size), &server);

  if (entry)
    radius_owner_station_gone(owner, entry, RADIUS_TERM_USER_REQUEST, 3);
  radius_owner_delete(owner);
  return 0;
}

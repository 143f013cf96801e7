/*
 * Runs the EAP conversation with one station and relays it to a RADIUS server: it asks for the
 * identity itself, then passes responses up as Access-Requests and the server's EAP packets back
 * down. A state machine shares the flags and packets of eap_auth_pub with the 802.1X port and
 * those of radius_auth_pub with the RADIUS half. After each state entered, the RADIUS half and
 * then the port are called, so that both can react before the next transition. Packets pass
 * between the sides by handing over a counted reference.
 */
#include "aaa/eap_auth.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aaa/dot1x.h"
#include "aaa/radius_db.h"
#include "clock.h"
#include "crypto/secure.h"
#include "log.h"
#include "process.h"
#include "text.h"

#define EAP_FMT "EAP Authenticator %02x:%02x:%02x:%02x:%02x:%02x "
#define EAP_ARGS(e) (e)->sta[0], (e)->sta[1], (e)->sta[2], (e)->sta[3], (e)->sta[4], (e)->sta[5]

namespace {

// The position is the numeric state; the empty name at 9 keeps AAA_REQUEST at 10.
constexpr const char *kNames[] = {"",         "INITIALIZE",   "REQUEST_IDENTITY", "DISABLED", "IDLE",
                                  "RETRANSMIT", "RECEIVED",   "DISCARD",          "SEND_REQUEST", "",
                                  "AAA_REQUEST", "AAA_RESPONSE", "AAA_IDLE",       "SUCCESS", "FAILURE",
                                  "TIMEOUT_FAILURE"};
constexpr int kMaxSteps = 100;
// A RADIUS attribute's length byte also counts the two bytes of type and length, which leaves 255
// - 2 for the value.
constexpr u32 kPieceMax = 253;

void release(struct packet **p) {
  assert(!((*p) && (*p)->_refcount == 0));
  packet_free(*p);
  *p = nullptr;
}

// The header and type byte of an EAP packet; what the packet lacks reads
// as zero.
void read_fields(const struct packet *p, struct eap_hdr *hdr, struct eap_resp *resp) {
  u8 bytes[sizeof *hdr + sizeof *resp] = {};
  packet_read(p, 0, p->length < sizeof bytes ? p->length : sizeof bytes, bytes);
  memcpy(hdr, bytes, sizeof *hdr);
  resp->type = bytes[sizeof *hdr];
}

// The header of an EAP packet, when the packet holds one.
bool read_header(const struct packet *p, struct eap_hdr *hdr, u8 *type) {
  // Needs a type byte after the 4-byte header, so an EAP Success or Failure, which is 4 bytes
  // long, is refused. A null packet is refused too; count_request() relies on that when an
  // allocation failed.
  if (!p || p->length < sizeof *hdr + 1)
    return false;
  u8 bytes[5];
  if (packet_read(p, 0, sizeof bytes, bytes) != sizeof bytes)
    return false;
  memcpy(hdr, bytes, sizeof *hdr);
  *type = bytes[4];
  return true;
}

void count_request(struct eap_auth *eap, const struct packet *request) {
  struct eap_hdr hdr;
  u8 type;
  if (!read_header(request, &hdr, &type) || hdr.code != EAP_CODE_REQUEST)
    return;
  if (type == EAP_TYPE_IDENTITY)
    eap->stats->EapolReqIdFramesTx++;
  else
    eap->stats->EapolReqFramesTx++;
}

struct packet *identity_request(struct eap_auth *eap) {
  struct packet *p = packet_alloc(eap->meta, 5);
  if (!p)
    return nullptr;
  p->data[0] = EAP_CODE_REQUEST;
  p->data[1] = static_cast<u8>(eap->currentId);
  p->data[2] = 0;
  p->data[3] = 5;
  p->data[4] = EAP_TYPE_IDENTITY;
  return p;
}

// The identifier of an exchange's first request: random, so that a
// station that does not see the requests sent to it cannot answer them
// (RFC 3748 section 4). Without the system's random source the clock and
// the station address stand in.
s16 first_identifier(const struct eap_auth *eap) {
  u8 id;
  if (random_bytes(&id, 1) < 0) {
    const u64 us = static_cast<u64>(clock_us());
    id = static_cast<u8>(us ^ us >> 8 ^ us >> 16 ^ eap->sta[5] ^ eap->sta[4]);
  }
  return id;
}

void parse_response(struct eap_auth *eap) {
  struct packet *p = eap->pub.eapRespData;
  // Starts as false so that every early return makes next_state() choose DISCARD. The length field
  // must cover the type byte and fit the packet: a field of 20 in a 12-byte packet is refused.
  eap->rxResp = false;
  struct eap_hdr hdr;
  u8 type;
  if (!read_header(p, &hdr, &type) || ntohs(hdr.length) < 5 || ntohs(hdr.length) > p->length) {
    log_msg(3, MOD_LIBAAA, "EAP Authenticator dropping short EAP packet %u bytes", p ? p->length : 0u);
    eap->stats->EapLengthErrorFramesRx++;
    return;
  }
  if (hdr.code != EAP_CODE_RESPONSE)
    return;
  eap->rxResp = true;
  eap->respId = hdr.identifier;
  eap->respMethod = type;
}

void enter(struct eap_auth *eap, u8 state) {
  struct eap_auth_pub *pub = &eap->pub;
  struct radius_auth_pub *aaa = &eap->radius->pub;
  eap->state = state;
  log_msg(2, MOD_LIBAAA, EAP_FMT "entering state %s", EAP_ARGS(eap), eap_state_name(state));
  switch (state) {
    case EAP_INITIALIZE:
      // -1 matches no received identifier and tells REQUEST_IDENTITY to draw a fresh one.
      eap->currentId = -1;
      // Clearing eapRestart releases the PAE from its RESTART state and keeps next_state() from
      // choosing INITIALIZE again and again.
      pub->eapTimeout = pub->eapFail = pub->eapSuccess = pub->eapKeyAvailable = pub->eapRestart = false;
      release(&pub->eapRespData);
      pub->eapKeyData = nullptr;
      pub->identity = nullptr;
      pub->session_timeout = 0;
      break;
    case EAP_REQUEST_IDENTITY:
      eap->currentId =
          eap->currentId < 0 ? first_identifier(eap) : static_cast<s16>((eap->currentId + 1) & 0xff);
      release(&pub->eapReqData);
      pub->eapReqData = identity_request(eap);
      eap->methodTimeout = 1;
      break;
    case EAP_DISABLED:
      break;
    case EAP_SEND_REQUEST:
      eap->retransCount = 0;
      release(&eap->lastReqData);
      eap->lastReqData = pub->eapReqData;
      // A second reference, because dot1x_txReq() gives up the one in eapReqData after sending;
      // this one feeds RETRANSMIT.
      if (eap->lastReqData)
        packet_retain(eap->lastReqData);
      pub->eapResp = false;
      pub->eapReq = true;
      count_request(eap, pub->eapReqData);
      break;
    case EAP_IDLE:
      // At least 1, since next_state() reads 0 in IDLE as expired and would retransmit at once.
      eap->retransWhile = eap->methodTimeout ? eap->methodTimeout : 1;
      break;
    case EAP_RETRANSMIT:
      eap->retransCount++;
      // next_state() uses the same limit to choose between IDLE and TIMEOUT_FAILURE. The two tests
      // must agree, or the machine would wait for an answer to a request it did not resend.
      if (eap->retransCount <= EAP_MAX_RETRANS) {
        release(&pub->eapReqData);
        pub->eapReqData = eap->lastReqData;
        if (pub->eapReqData)
          packet_retain(pub->eapReqData);
        pub->eapReq = true;
        count_request(eap, pub->eapReqData);
      }
      break;
    case EAP_RECEIVED:
      parse_response(eap);
      break;
    case EAP_DISCARD:
      release(&pub->eapRespData);
      pub->eapResp = false;
      // Sends the backend from RESPONSE to IGNORE, where it waits for another answer to the same
      // request.
      pub->eapNoReq = true;
      break;
    case EAP_AAA_REQUEST: {
      if (eap->respMethod == EAP_TYPE_IDENTITY) {
        release(&aaa->aaaIdentity);
        aaa->aaaIdentity = pub->eapRespData;
        // radius_auth_run() uses an identity response twice, for the name and for the message to
        // the server, so it needs two references. The one in eapRespData moves to aaaEapRespData
        // below.
        packet_retain(aaa->aaaIdentity);
        eap->stats->EapolRespIdFramesRx++;
      } else {
        eap->stats->EapolRespFramesRx++;
      }
      release(&aaa->aaaEapRespData);
      aaa->aaaEapRespData = pub->eapRespData;
      pub->eapRespData = nullptr;
      break;
    }
    case EAP_AAA_IDLE:
      // Old verdicts go before the new response is offered; a leftover aaaEapReq would otherwise
      // be taken as the server's answer to it.
      aaa->aaaEapReq = aaa->aaaEapNoReq = aaa->aaaSuccess = aaa->aaaFail = false;
      aaa->aaaEapResp = true;
      break;
    case EAP_AAA_RESPONSE: {
      release(&pub->eapReqData);
      pub->eapReqData = aaa->aaaEapReqData;
      aaa->aaaEapReqData = nullptr;
      // A request too short for its identifier keeps the current one; the
      // station's answer to it is then discarded.
      if (pub->eapReqData && pub->eapReqData->length >= 2) {
        u8 id;
        packet_read(pub->eapReqData, 1, 1, &id);
        // The server numbers its own requests, so the machine adopts that identifier; RECEIVED
        // compares the station's answer with it.
        eap->currentId = id;
      }
      eap->methodTimeout = aaa->aaaMethodTimeout;
      break;
    }
    case EAP_SUCCESS:
      release(&pub->eapReqData);
      pub->eapReqData = aaa->aaaEapReqData;
      aaa->aaaEapReqData = nullptr;
      // The key and the identity are pointers into the RADIUS half, not copies, and end with
      // radius_auth_delete().
      pub->eapKeyData = aaa->key;
      pub->identity = aaa->identity;
      pub->eapKeyAvailable = aaa->aaaEapKeyAvailable;
      pub->session_timeout = aaa->session_timeout;
      pub->reauth = aaa->reauth;
      pub->eapSuccess = true;
      break;
    case EAP_FAILURE:
      release(&pub->eapReqData);
      pub->eapReqData = aaa->aaaEapReqData;
      aaa->aaaEapReqData = nullptr;
      pub->eapFail = true;
      break;
    case EAP_TIMEOUT_FAILURE:
      pub->eapTimeout = true;
      // Left set, it would end the next exchange as soon as that reached AAA_IDLE.
      aaa->aaaTimeout = false;
      break;
  }
}

// The next state, or 0 when the machine stays.
u8 next_state(const struct eap_auth *eap) {
  const struct eap_auth_pub *pub = &eap->pub;
  const struct radius_auth_pub *aaa = &eap->radius->pub;
  // These two tests apply in every state. A disabled port waits in DISABLED, and enabling it is
  // not enough to leave: that takes the eapRestart the PAE raises in RESTART.
  if (pub->eapRestart && pub->portEnabled)
    return EAP_INITIALIZE;
  if (!pub->portEnabled)
    return eap->state == EAP_DISABLED ? 0 : EAP_DISABLED;
  switch (eap->state) {
    case EAP_INITIALIZE:
      return EAP_REQUEST_IDENTITY;
    case EAP_REQUEST_IDENTITY:
    case EAP_AAA_RESPONSE:
      return EAP_SEND_REQUEST;
    case EAP_DISABLED:
      return 0;
    case EAP_SEND_REQUEST:
    case EAP_DISCARD:
      return EAP_IDLE;
    case EAP_IDLE:
      // Expiry comes before the response: an answer that arrives as the count reaches 0 is taken
      // after one more retransmission, provided retries are left, because eapResp stays set.
      if (eap->retransWhile == 0)
        return EAP_RETRANSMIT;
      if (pub->eapResp)
        return EAP_RECEIVED;
      return 0;
    case EAP_RETRANSMIT:
      return eap->retransCount <= EAP_MAX_RETRANS ? EAP_IDLE : EAP_TIMEOUT_FAILURE;
    case EAP_RECEIVED:
      // An answer to an older request normally carries another identifier and ends in DISCARD,
      // while the current request stays open.
      return eap->rxResp && eap->respId == eap->currentId ? EAP_AAA_REQUEST : EAP_DISCARD;
    case EAP_AAA_REQUEST:
      return EAP_AAA_IDLE;
    case EAP_AAA_IDLE:
      if (aaa->aaaSuccess)
        return EAP_SUCCESS;
      if (aaa->aaaFail)
        return EAP_FAILURE;
      if (aaa->aaaTimeout)
        return EAP_TIMEOUT_FAILURE;
      if (aaa->aaaEapReq)
        return EAP_AAA_RESPONSE;
      if (aaa->aaaEapNoReq)
        return EAP_DISCARD;
      return 0;
    // SUCCESS, FAILURE and TIMEOUT_FAILURE rest here until the port restarts or is disabled.
    default:
      return 0;
  }
}

void eap_free(struct eap_auth *eap) {
  release(&eap->lastReqData);
  release(&eap->pub.eapReqData);
  release(&eap->pub.eapRespData);
  radius_auth_delete(eap->radius);
  free(eap);
}

}  // namespace

const char *eap_state_name(u8 state) { return state < ARRAY_SIZE(kNames) ? kNames[state] : ""; }

struct eap_auth *eap_auth_create(struct dot1x_auth *pae, struct radius_client *radius, const u8 sta[6],
                                 struct dot1x_stats *stats, struct mempool *meta) {
  auto *eap = static_cast<struct eap_auth *>(calloc(1, sizeof(struct eap_auth)));
  if (!eap) {
    log_nomem(MOD_LIBAAA);
    return nullptr;
  }
  eap->pae = pae;
  eap->stats = stats;
  eap->meta = meta;
  memcpy(eap->sta, sta, 6);
  eap->currentId = -1;
  eap->radius = radius_auth_create(radius, sta, eap_auth_run_cb, eap);
  if (!eap->radius) {
    free(eap);
    return nullptr;
  }
  return eap;
}

void eap_auth_delete(struct eap_auth *eap) {
  if (!eap)
    return;
  if (eap->pae)
    dot1x_auth_cancel_timer(eap->pae, &eap->timer);
  if (eap->running) {
    // The PAE goes now; the run in progress must not reach it again.
    eap->delete_pending = true;
    eap->pae = nullptr;
    return;
  }
  eap_free(eap);
}

void eap_auth_run(struct eap_auth *eap) {
  eap->running = true;
  int step = 0;
  for (;; ++step) {
    if (step == kMaxSteps) {
      log_always(MOD_LIBAAA, EAP_FMT "did not finish in %d steps", EAP_ARGS(eap), kMaxSteps);
      break;
    }
    u8 next = next_state(eap);
    if (!next)
      break;
    enter(eap, next);
    radius_auth_run(eap->radius);
    // The calls after enter() may lead to eap_auth_delete(), so both fields are checked after each
    // one before pae is used again. When the port itself started this run, its callback returns at
    // once and it reads the flags after the run ends.
    if (eap->delete_pending || !eap->pae)
      break;
    dot1x_auth_run_cb(eap->pae);
    if (eap->delete_pending || !eap->pae)
      break;
  }
  eap->running = false;
  if (eap->delete_pending) {
    log_msg(4, MOD_LIBAAA, "Running EAP Authenticator %02x:%02x:%02x:%02x:%02x:%02x deferred destructor",
            EAP_ARGS(eap));
    eap_free(eap);
    return;
  }
  // The pending check lets the one-second tick run out undisturbed; arming again on every run
  // would push it back, and retransWhile would fall too slowly.
  if (eap->retransWhile != 0 && !timer_ispending(&eap->timer))
    dot1x_auth_start_timer(eap->pae, &eap->timer, 1000, eap_auth_tick);
}

void eap_auth_run_cb(void *argument) {
  auto *eap = static_cast<struct eap_auth *>(argument);
  if (!eap->running)
    eap_auth_run(eap);
}

void eap_auth_tick(struct timer *timer) {
  auto *eap = container_of(timer, struct eap_auth, timer);
  if (eap->retransWhile)
    eap->retransWhile--;
  eap_auth_run_cb(eap);
}

// ---- RADIUS client half ----

struct radius_auth *radius_auth_create(struct radius_client *client, const u8 sta[6], void (*notify)(void *),
                                       void *argument) {
  auto *auth = static_cast<struct radius_auth *>(calloc(1, sizeof(struct radius_auth)));
  if (!auth) {
    log_nomem(MOD_LIBAAA);
    return nullptr;
  }
  auth->client = client;
  memcpy(auth->sta, sta, 6);
  auth->notify = notify;
  auth->argument = argument;
  auth->hint = -1;
  int txid = radius_nas_begin(&client->nas);
  if (txid < 0) {
    free(auth);
    return nullptr;
  }
  auth->entry = radius_db_attach_auth(&client->db, sta, auth, txid);
  if (!auth->entry) {
    radius_nas_end(&client->nas, txid);
    free(auth);
    return nullptr;
  }
  return auth;
}

void radius_auth_delete(struct radius_auth *auth) {
  if (!auth)
    return;
  if (auth->entry) {
    struct radius_db_entry *entry = auth->entry;
    auth->entry = nullptr;
    radius_nas_end(&auth->client->nas, radius_db_detach_auth(entry));
  }
  release(&auth->pub.aaaEapReqData);
  release(&auth->pub.aaaEapRespData);
  release(&auth->pub.aaaIdentity);
  free(auth->state);
  // free() does not erase memory, so the key is wiped first.
  secure_memzero(auth->pub.key, sizeof auth->pub.key);
  free(auth);
}

struct packet *radius_encap_eap(struct mempool *pool, const u8 *eap, u32 length, const u8 *state) {
  u32 pieces = (length + kPieceMax - 1) / kPieceMax;
  // 18 is the Message-Authenticator attribute, 2 bytes of header and 16 of value, and state[1] is
  // the State attribute's own full length. For 300 bytes of EAP without state there are 2 pieces,
  // so 18 + 300 + 4 = 322 bytes follow the header.
  u32 size = RADIUS_HDR_SIZE + 18 + length + 2 * pieces + (state ? state[1] : 0);
  if (size > RADIUS_MAX_PACKET)
    return nullptr;
  struct packet *radius = packet_alloc(pool, size);
  if (!radius)
    return nullptr;
  memset(radius->data, 0, RADIUS_HDR_SIZE);
  radius->data[0] = RADIUS_ACCESS_REQUEST;
  // The buffer is allocated at its final size and then shrunk to the header, so the attributes
  // appended below have their room reserved. The last assertion checks the sum.
  packet_trim(radius, size - RADIUS_HDR_SIZE);
  radius_set_length(radius, RADIUS_HDR_SIZE);
  for (u32 at = 0; at < length; at += kPieceMax) {
    u32 piece = length - at < kPieceMax ? length - at : kPieceMax;
    radius_add_attr(radius, RADIUS_EAP_MESSAGE, eap + at, piece);
  }
  if (state)
    radius_add_raw(radius, state, state[1]);
  radius_add_attr(radius, RADIUS_MESSAGE_AUTHENTICATOR, nullptr, 16);
  const struct radius_hdr *hdr = radius_hdr_of(radius);
  (void)hdr;
  assert(ntohs(hdr->length) == radius->length);
  assert(radius->length == size);
  return radius;
}

void radius_auth_run(struct radius_auth *auth) {
  struct radius_auth_pub *pub = &auth->pub;
  if (pub->aaaIdentity) {
    const struct packet *eap = pub->aaaIdentity;
    struct eap_hdr header;
    struct eap_resp type;
    read_fields(eap, &header, &type);
    const struct eap_hdr *hdr = &header;
    const struct eap_resp *resp = &type;
    (void)resp;
    // These asserts rest on earlier steps: parse_response() has checked code and length, and
    // AAA_REQUEST files only Identity responses here.
    assert(hdr->code == EAP_CODE_RESPONSE);
    assert(resp->type == EAP_TYPE_IDENTITY);
    constexpr u32 skip = sizeof(struct eap_hdr) + sizeof(struct eap_resp);
    assert(ntohs(hdr->length) >= skip);
    assert(ntohs(hdr->length) <= eap->length);
    // A length of 10 leaves 5 identity bytes after the 4-byte header and the type. The clamp
    // bounds both the copy and the index of the closing zero.
    u32 n = ntohs(hdr->length) - skip;
    if (n > RADIUS_IDENTITY_MAX)
      n = RADIUS_IDENTITY_MAX;
    packet_read(eap, skip, n, pub->identity);
    pub->identity[n] = 0;
    char shown[4 * RADIUS_IDENTITY_MAX + 1];
    log_msg(2, MOD_LIBAAA, "Station %02x:%02x:%02x:%02x:%02x:%02x has EAP Identity \"%s\"", auth->sta[0],
            auth->sta[1], auth->sta[2], auth->sta[3], auth->sta[4], auth->sta[5],
            text_escape(pub->identity, shown, sizeof shown));
    release(&pub->aaaIdentity);
  }
  if (pub->aaaEapResp && pub->aaaEapRespData) {
    const struct packet *eap = pub->aaaEapRespData;
    struct eap_hdr header;
    struct eap_resp type;
    read_fields(eap, &header, &type);
    const struct eap_hdr *hdr = &header;
    assert(hdr->code == EAP_CODE_RESPONSE);
    assert(ntohs(hdr->length) >= sizeof *hdr + sizeof(struct eap_resp));
    assert(ntohs(hdr->length) <= eap->length);
    if (auth->entry) {
      // The EAP length bounds the message: what follows it is link padding.
      u32 length = ntohs(hdr->length);
      u8 bytes[RADIUS_MAX_PACKET];
      struct packet *request = nullptr;
      // If no request can be built, the response is dropped without a flag; the port's aWhile
      // timer then ends the wait.
      if (length <= sizeof bytes && packet_read(eap, 0, length, bytes) == length)
        request = radius_encap_eap(auth->client->db.packets, bytes, length, auth->state);
      if (request) {
        radius_db_send_eap_request(auth->entry, request, auth->hint);
        packet_free(request);
      }
    } else {
      // With no entry to send through, next_state() turns this flag into TIMEOUT_FAILURE instead
      // of waiting in AAA_IDLE for an answer.
      pub->aaaTimeout = true;
    }
    release(&pub->aaaEapRespData);
  }
  pub->aaaEapResp = false;
}

// The EAP authenticator of an IEEE 802.1X port: the RFC 4137 authenticator
// machine in pass-through mode. It asks the station for its identity itself
// and relays every other exchange to the AAA server through its RADIUS
// client half, which carries the station's responses in Access-Requests of
// the station's RADIUS session. The transport writes the server's answers
// into the client half and runs this machine through the notify callback.
#pragma once

#include <cstddef>

#include "aaa/radius_auth.h"
#include "basetypes.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"

struct dot1x_auth;
struct dot1x_stats;
struct radius_client;

// EAP header (RFC 3748), big-endian length.
struct eap_hdr {
  u8 code;
  u8 identifier;
  u16 length;
};
static_assert(sizeof(struct eap_hdr) == 4);
static_assert(offsetof(struct eap_hdr, length) == 2);

// The type byte that follows the header of a Request or Response.
struct eap_resp {
  u8 type;
};
static_assert(sizeof(struct eap_resp) == 1);

constexpr u8 EAP_CODE_REQUEST = 1;
constexpr u8 EAP_CODE_RESPONSE = 2;
constexpr u8 EAP_CODE_SUCCESS = 3;
constexpr u8 EAP_CODE_FAILURE = 4;
constexpr u8 EAP_TYPE_IDENTITY = 1;

// Retransmissions of a request before the machine gives up.
constexpr u8 EAP_MAX_RETRANS = 5;

// Machine states; 9 is not used.
enum eap_state : u8 {
  EAP_INITIALIZE = 1,
  EAP_REQUEST_IDENTITY = 2,
  EAP_DISABLED = 3,
  EAP_IDLE = 4,
  EAP_RETRANSMIT = 5,
  EAP_RECEIVED = 6,
  EAP_DISCARD = 7,
  EAP_SEND_REQUEST = 8,
  EAP_AAA_REQUEST = 10,
  EAP_AAA_RESPONSE = 11,
  EAP_AAA_IDLE = 12,
  EAP_SUCCESS = 13,
  EAP_FAILURE = 14,
  EAP_TIMEOUT_FAILURE = 15,
};
const char *eap_state_name(u8 state);

// What the EAP authenticator shares with its PAE.
struct eap_auth_pub {
  struct packet *eapReqData;   // to send to the station, or NULL
  struct packet *eapRespData;  // the station's last EAP packet, or NULL
  const u8 *eapKeyData;        // AAA key material (RADIUS_EAP_KEY_SIZE bytes) or NULL
  const char *identity;        // AAA identity text or NULL
  u32 session_timeout;         // seconds, 0 = none
  bool eapTimeout;
  bool eapFail;
  bool eapSuccess;
  bool eapResp;
  bool eapNoReq;
  bool eapReq;
  bool reauth;  // reauthenticate when the session timeout ends
  bool portEnabled;
  bool eapKeyAvailable;
  bool eapRestart;
};

struct eap_auth {
  struct eap_auth_pub pub;
  struct dot1x_auth *pae;
  struct dot1x_stats *stats;
  struct radius_auth *radius;  // owned
  struct mempool *meta;        // packets of the EAP requests
  struct timer timer;
  u8 state;
  u8 sta[6];
  bool running;
  bool delete_pending;
  struct packet *lastReqData;  // one reference
  s16 currentId;               // -1 = none
  u32 methodTimeout;           // seconds
  u32 retransWhile;            // seconds
  u8 retransCount;
  bool rxResp;
  u8 respId;
  u8 respMethod;
};

struct eap_auth *eap_auth_create(struct dot1x_auth *pae, struct radius_client *radius, const u8 sta[6],
                                 struct dot1x_stats *stats, struct mempool *meta);
void eap_auth_delete(struct eap_auth *eap);
// Run unless it is already running.
void eap_auth_run_cb(void *eap);
void eap_auth_run(struct eap_auth *eap);
void eap_auth_tick(struct timer *timer);

// ---- RADIUS client half ----

// NULL when the window refuses, the station has no session or RADIUS
// authentication is off (the identifier goes back).
struct radius_auth *radius_auth_create(struct radius_client *client, const u8 sta[6], void (*notify)(void *),
                                       void *argument);
void radius_auth_delete(struct radius_auth *auth);
void radius_auth_run(struct radius_auth *auth);

// The Access-Request that carries an EAP packet of length bytes in
// EAP-Message pieces of at most 253 bytes, then the State copy (or none),
// then an empty Message-Authenticator; allocated from pool with room for
// the session's attributes. NULL when it cannot be allocated.
struct packet *radius_encap_eap(struct mempool *pool, const u8 *eap, u32 length, const u8 *state);

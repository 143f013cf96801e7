// The RADIUS client half of an EAP authenticator: what it shares with the
// owner of the RADIUS transport. The EAP side writes the identity and the
// responses; the transport writes the results of each exchange and then
// calls notify.
#pragma once

#include "basetypes.h"
#include "packet.h"

struct radius_client;
struct radius_db_entry;

constexpr u32 RADIUS_IDENTITY_MAX = 253;
constexpr u32 RADIUS_EAP_KEY_SIZE = 64;

struct radius_auth_pub {
  struct packet *aaaEapReqData;    // EAP request from the server (one reference)
  struct packet *aaaEapRespData;   // station's response to relay (one reference)
  struct packet *aaaIdentity;      // station's identity response (one reference)
  char identity[RADIUS_IDENTITY_MAX + 1];
  u8 key[RADIUS_EAP_KEY_SIZE];     // MS-MPPE-Recv-Key then MS-MPPE-Send-Key, 32 bytes each
  bool aaaEapKeyAvailable;
  bool aaaEapReq;
  bool aaaEapNoReq;
  bool aaaEapResp;
  bool aaaSuccess;
  bool aaaFail;
  bool aaaTimeout;
  bool reauth;                     // reauthenticate when the session timeout ends
  u32 session_timeout;             // seconds
  u32 aaaMethodTimeout;            // seconds
};

struct radius_auth {
  struct radius_auth_pub pub;
  struct radius_client *client;
  struct radius_db_entry *entry;   // the session it is attached to, or NULL
  u8 *state;                       // State to echo (type, length, value), or NULL
  u8 sta[6];
  void (*notify)(void *argument);  // runs the EAP authenticator
  void *argument;
  s32 hint;                        // handed to the transport with every request
};

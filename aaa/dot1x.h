// One IEEE 802.1X-2004 authenticator port (PAE) per station: it receives
// the station's EAPOL frames, runs the Authenticator PAE, Backend
// Authentication and Reauthentication Timer machines and exchanges EAP
// packets with its EAP authenticator. It sends nothing and arms no timer by
// itself: both go through the owner's operations. The owner reads the
// outcome from the port variables after each run operation: with keyRun
// and keyAvailable both set, `key` holds the MSK (64 bytes: MS-MPPE-Recv-Key
// then MS-MPPE-Send-Key) and `identity` the EAP identity.
#pragma once

#include <cstddef>

#include "aaa/eap_auth.h"
#include "basetypes.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"

struct radius_client;

// EAPOL header: version, packet type, big-endian body length.
struct ieee8021x_hdr {
  u8 version;
  u8 type;
  u16 length;
};
static_assert(sizeof(struct ieee8021x_hdr) == 4);
static_assert(offsetof(struct ieee8021x_hdr, length) == 2);

constexpr u8 IEEE8021X_TYPE_EAP_PACKET = 0;
constexpr u8 IEEE8021X_TYPE_EAPOL_START = 1;
constexpr u8 IEEE8021X_TYPE_EAPOL_LOGOFF = 2;
constexpr u8 IEEE8021X_TYPE_EAPOL_KEY = 3;
constexpr u8 IEEE8021X_TYPE_EAPOL_ASF_ALERT = 4;

// dot1xAuthStatsTable, IEEE 802.1X-2004 MIB order; shared by the ports of
// one owner.
struct dot1x_stats {
  u32 EapolFramesRx;
  u32 EapolFramesTx;
  u32 EapolStartFramesRx;
  u32 EapolLogoffFramesRx;
  u32 EapolRespIdFramesRx;
  u32 EapolRespFramesRx;
  u32 EapolReqIdFramesTx;
  u32 EapolReqFramesTx;
  u32 InvalidEapolFramesRx;
  u32 EapLengthErrorFramesRx;
  u32 LastEapolFrameVersion;
  u8 LastEapolFrameSource[6];
  u8 pad[2];
};
static_assert(sizeof(struct dot1x_stats) == 13 * 4);
static_assert(offsetof(struct dot1x_stats, InvalidEapolFramesRx) == 8 * 4);
static_assert(offsetof(struct dot1x_stats, LastEapolFrameSource) == 11 * 4);

// dot1xAuthDiagTable, IEEE 802.1X-2004 MIB order.
struct dot1x_diag {
  u32 EntersConnecting;
  u32 EapLogoffsWhileConnecting;
  u32 EntersAuthenticating;
  u32 AuthSuccessWhileAuthenticating;
  u32 AuthTimeoutsWhileAuthenticating;
  u32 AuthFailWhileAuthenticating;
  u32 AuthEapStartsWhileAuthenticating;
  u32 AuthEapLogoffWhileAuthenticating;
  u32 AuthReauthsWhileAuthenticated;
  u32 AuthEapStartsWhileAuthenticated;
  u32 AuthEapLogoffWhileAuthenticated;
  u32 BackendResponses;
  u32 BackendAccessChallenges;
  u32 BackendOtherRequestsToSupplicant;
  u32 BackendAuthSuccesses;
  u32 BackendAuthFails;
};
static_assert(sizeof(struct dot1x_diag) == 16 * 4);
static_assert(offsetof(struct dot1x_diag, BackendResponses) == 11 * 4);

// The owner's operations, in slot order; `user` comes first in each.
struct dot1x_auth_ops {
  // An EAPOL frame, header first, of length bytes; the PAE releases its
  // reference when the call returns.
  void (*send)(void *user, struct packet *frame, u32 length);
  // Run the owner's own machine (ignored while it runs).
  void (*run)(void *user);
  void (*start_timer)(void *user, struct timer *timer, u32 ms, timer_callback callback);
  void (*cancel_timer)(void *user, struct timer *timer);
};

// portControl and portMode.
constexpr u8 DOT1X_FORCE_AUTHORIZED = 1;
constexpr u8 DOT1X_AUTO = 2;
constexpr u8 DOT1X_FORCE_UNAUTHORIZED = 3;
// authPortStatus.
constexpr u8 DOT1X_AUTHORIZED = 1;
constexpr u8 DOT1X_UNAUTHORIZED = 2;

// The 8-byte port parameters. Byte 0 mirrors the PAE state (high 4 bits)
// and the backend state (low 4 bits), 0 before the first run.
constexpr u32 DOT1X_PARAMS_SIZE = 8;
constexpr u8 DOT1X_PARAM_PAE_STATE_SHIFT = 4;  // byte 0
constexpr u8 DOT1X_PARAM_REAUTH_ENABLED = 0x02;  // byte 1
constexpr u8 DOT1X_PARAM_PORT_CONTROL_SHIFT = 2;
constexpr u8 DOT1X_PARAM_PORT_STATUS_SHIFT = 4;
// serverTimeout 30 s, quietPeriod 60 s, reAuthMax 2, reAuthPeriod 3600 s
// (big-endian), reauthentication off, portControl Auto.
constexpr u8 DOT1X_DEFAULT_PARAMS[DOT1X_PARAMS_SIZE] = {0x00, 0x09, 0x1e, 0x3c, 0x02, 0x00, 0x0e, 0x10};

static inline u8 dot1x_param_pae_state(const u8 *p) { return p[0] >> DOT1X_PARAM_PAE_STATE_SHIFT; }
static inline u8 dot1x_param_be_state(const u8 *p) { return p[0] & 0x0f; }
static inline u8 dot1x_param_server_timeout(const u8 *p) { return p[2]; }
static inline u8 dot1x_param_quiet_period(const u8 *p) { return p[3]; }
static inline u8 dot1x_param_reauth_max(const u8 *p) { return p[4]; }
static inline u16 dot1x_param_reauth_period(const u8 *p) { return static_cast<u16>(p[6] << 8 | p[7]); }
static inline bool dot1x_param_reauth_enabled(const u8 *p) { return (p[1] & DOT1X_PARAM_REAUTH_ENABLED) != 0; }

enum dot1x_pae_state : u8 {
  DOT1X_PAE_INITIALIZE = 1,
  DOT1X_PAE_DISCONNECTED = 2,
  DOT1X_PAE_CONNECTING = 3,
  DOT1X_PAE_AUTHENTICATING = 4,
  DOT1X_PAE_AUTHENTICATED = 5,
  DOT1X_PAE_ABORTING = 6,
  DOT1X_PAE_HELD = 7,
  DOT1X_PAE_FORCE_AUTH = 8,
  DOT1X_PAE_FORCE_UNAUTH = 9,
  DOT1X_PAE_RESTART = 10,
};
enum dot1x_be_state : u8 {
  DOT1X_BE_REQUEST = 1,
  DOT1X_BE_RESPONSE = 2,
  DOT1X_BE_SUCCESS = 3,
  DOT1X_BE_FAIL = 4,
  DOT1X_BE_TIMEOUT = 5,
  DOT1X_BE_IDLE = 6,
  DOT1X_BE_INITIALIZE = 7,
  DOT1X_BE_IGNORE = 8,
};
enum dot1x_reauth_state : u8 {
  DOT1X_REAUTH_INITIALIZE = 1,
  DOT1X_REAUTH_REAUTHENTICATE = 2,
};
const char *dot1x_pae_state_name(u8 state);
const char *dot1x_be_state_name(u8 state);
const char *dot1x_reauth_state_name(u8 state);

constexpr int DOT1X_MAX_PASSES = 100;

struct dot1x_auth {
  u8 params[DOT1X_PARAMS_SIZE];
  // Copied from the EAP authenticator after every pass.
  const u8 *key;
  const char *identity;
  u32 session_timeout;
  u8 reauth;
  // Port variables.
  u8 portControl;
  bool portEnabled;
  bool portValid;
  bool keyAvailable;
  bool keyDone;
  bool keyRun;
  struct dot1x_auth_ops ops;
  struct dot1x_stats *stats;
  struct dot1x_diag *diag;
  struct eap_auth *eap;  // owned
  struct timer timer;
  struct packet *eapol;  // stored EAP-Packet frame (one reference) or NULL
  u8 sta[6];
  u32 armed;             // seconds of the last timer arming
  void *user;
  u8 pae_state;
  u8 be_state;
  u8 reauth_state;
  bool authAbort;
  bool authSuccess;
  bool authStart;
  bool initialize;
  bool delete_pending;
  bool running;
  bool eapolLogoff;
  u8 portMode;
  u8 authPortStatus;
  bool reAuthenticate;
  bool authTimeout;
  bool authFail;
  bool eapolStart;
  bool eapolEap;
  u8 reAuthCount;
  u16 reAuthWhen;
  u16 quietWhile;
  u16 aWhile;
};

// A port in INITIALIZE, run once; NULL when memory or the RADIUS client
// half is missing. The creator then sets portControl, portValid and
// portEnabled and runs it again.
struct dot1x_auth *dot1x_auth_new(const struct dot1x_auth_ops *ops, void *user, struct radius_client *radius,
                                  const u8 sta[6], const u8 params[DOT1X_PARAMS_SIZE], struct dot1x_stats *stats,
                                  struct dot1x_diag *diag, struct mempool *meta);
void dot1x_auth_delete(struct dot1x_auth *pae);
// One EAPOL frame without its Ethernet header; the caller keeps its reference.
void dot1x_auth_recv(struct dot1x_auth *pae, struct packet *frame);
void dot1x_auth_run(struct dot1x_auth *pae);
// Run unless it is already running.
void dot1x_auth_run_cb(void *pae);
// Start the port over: through INITIALIZE and DISCONNECTED it goes
// unauthorized at once, drops an exchange in progress and asks the station
// again.
void dot1x_auth_restart(struct dot1x_auth *pae);
void dot1x_txReq(struct dot1x_auth *pae);
void dot1x_auth_tick(struct timer *timer);
void dot1x_auth_start_timer(struct dot1x_auth *pae, struct timer *timer, u32 ms, timer_callback callback);
void dot1x_auth_cancel_timer(struct dot1x_auth *pae, struct timer *timer);

// The MSK when the port has one to hand over (keyRun and keyAvailable), else NULL.
static inline const u8 *dot1x_auth_msk(const struct dot1x_auth *pae) {
  return pae->keyRun && pae->keyAvailable && pae->key ? pae->key : nullptr;
}

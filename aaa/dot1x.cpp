/*
 * Authenticates one station at a port with three coupled state machines: one for the port, one for
 * the exchange with the EAP side and one for periodic reauthentication. A received frame or a
 * timer tick sets flags or counters and then starts a run, which steps the machines in a fixed
 * order until none moves. After a pass that moved, the EAP authenticator and the owner get their
 * turn, and the next pass reads the flags they leave. Calls through dot1x_auth_run_cb() during a
 * run return at once, and a deletion is put off to its end.
 */
#include "aaa/dot1x.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "log.h"

#define PAE_FMT "802.1X PAE %02x:%02x:%02x:%02x:%02x:%02x "
#define PAE_ARGS(p) (p)->sta[0], (p)->sta[1], (p)->sta[2], (p)->sta[3], (p)->sta[4], (p)->sta[5]

namespace {

// The index is the numeric state, so the order must follow the enum values: RESTART comes last
// because it is 10. No state is 0, hence the empty first name.
constexpr const char *kPaeNames[] = {"",        "INITIALIZE", "DISCONNECTED", "CONNECTING", "AUTHENTICATING",
                                     "AUTHENTICATED", "ABORTING", "HELD", "FORCE_AUTH", "FORCE_UNAUTH", "RESTART"};
constexpr const char *kBackendNames[] = {"",     "REQUEST", "RESPONSE",   "SUCCESS", "FAIL",
                                         "TIMEOUT", "IDLE", "INITIALIZE", "IGNORE"};
constexpr const char *kReauthNames[] = {"", "INITIALIZE", "REAUTHENTICATE"};

template <size_t N>
const char *state_name(const char *const (&names)[N], u8 state) {
  return state < N ? names[state] : "";
}

u32 now_seconds() { return static_cast<u32>(clock_now.sec); }

void release_frame(struct dot1x_auth *port) {
  assert(!((port->eapol) && (port->eapol)->_refcount == 0));
  packet_free(port->eapol);
  port->eapol = nullptr;
}

// The EAP side goes first because eap_auth_delete() cancels its timer through this port's
// operations. It accepts null, so dot1x_auth_new() can call this when creating the EAP side
// failed.
void pae_free(struct dot1x_auth *pae) {
  eap_auth_delete(pae->eap);
  pae->eap = nullptr;
  release_frame(pae);
  free(pae);
}

// Byte 0 of the port parameters follows both states at every transition.
void mirror_states(struct dot1x_auth *pae) {
  // AUTHENTICATING (4) with backend REQUEST (1) gives 0x41. Both enums stay below 16, so each
  // state fits its half of the byte.
  pae->params[0] = static_cast<u8>((pae->pae_state & 0x0f) << DOT1X_PARAM_PAE_STATE_SHIFT | (pae->be_state & 0x0f));
}

// ---- Authenticator PAE machine ----

void pae_enter(struct dot1x_auth *pae, u8 state) {
  pae->pae_state = state;
  mirror_states(pae);
  log_msg(2, MOD_LIBAAA, PAE_FMT "entering PAE state %s", PAE_ARGS(pae), dot1x_pae_state_name(state));
  struct eap_auth_pub *eap = &pae->eap->pub;
  struct dot1x_diag *diag = pae->diag;
  switch (state) {
    case DOT1X_PAE_INITIALIZE:
      pae->portMode = DOT1X_AUTO;
      break;
    case DOT1X_PAE_DISCONNECTED:
      pae->authPortStatus = DOT1X_UNAUTHORIZED;
      pae->eapolLogoff = false;
      pae->reAuthCount = 0;
      break;
    case DOT1X_PAE_RESTART:
      // next_state() in the EAP machine answers this flag with INITIALIZE, which clears it. The
      // PAE waits in RESTART until then, so that it does not take old results for new ones.
      eap->eapRestart = true;
      break;
    case DOT1X_PAE_CONNECTING:
      pae->reAuthenticate = false;
      // With a limit of 2, a third entry with no DISCONNECTED or AUTHENTICATED between makes the
      // count 3. A request alone then starts no attempt, and pae_step() goes to DISCONNECTED,
      // which zeroes the count.
      pae->reAuthCount++;
      diag->EntersConnecting++;
      break;
    case DOT1X_PAE_AUTHENTICATING:
      // Leftovers of an earlier attempt must go before authStart lets the backend leave IDLE; an
      // old authFail, for one, would send the new attempt to HELD.
      pae->eapolStart = pae->authSuccess = pae->authFail = pae->authTimeout = false;
      pae->keyRun = pae->keyDone = false;
      pae->authStart = true;
      diag->EntersAuthenticating++;
      break;
    case DOT1X_PAE_AUTHENTICATED:
      pae->authPortStatus = DOT1X_AUTHORIZED;
      pae->reAuthCount = 0;
      break;
    case DOT1X_PAE_ABORTING:
      // The backend answers authAbort by entering INITIALIZE, which clears the flag. ABORTING
      // waits for that, so a new exchange does not start over a backend still busy with the old
      // one.
      pae->authAbort = true;
      pae->keyRun = pae->keyDone = false;
      break;
    case DOT1X_PAE_HELD:
      pae->authPortStatus = DOT1X_UNAUTHORIZED;
      pae->quietWhile = dot1x_param_quiet_period(pae->params);
      pae->eapolLogoff = false;
      break;
    case DOT1X_PAE_FORCE_AUTH:
      pae->authPortStatus = DOT1X_AUTHORIZED;
      pae->portMode = DOT1X_FORCE_AUTHORIZED;
      pae->eapolStart = false;
      log_always(MOD_LIBAAA, "UNIMPLEMENTED: %s", "dot1x_txCannedSuccess");
      break;
    case DOT1X_PAE_FORCE_UNAUTH:
      pae->authPortStatus = DOT1X_UNAUTHORIZED;
      pae->portMode = DOT1X_FORCE_UNAUTHORIZED;
      pae->eapolStart = false;
      log_always(MOD_LIBAAA, "UNIMPLEMENTED: %s", "dot1x_txCannedFail");
      break;
  }
}

// The state a global transition leads to, or 0.
u8 pae_global(const struct dot1x_auth *pae) {
  // A port going back to Auto still has its forced portMode, so it passes through INITIALIZE,
  // which resets portMode and ends this condition. The order is a priority: a disabled port stays
  // in INITIALIZE even when portControl forces it.
  if (pae->portControl == DOT1X_AUTO && pae->portMode != DOT1X_AUTO)
    return DOT1X_PAE_INITIALIZE;
  if (pae->initialize || !pae->portEnabled)
    return DOT1X_PAE_INITIALIZE;
  if (pae->portControl == DOT1X_FORCE_AUTHORIZED && pae->portMode != DOT1X_FORCE_AUTHORIZED)
    return DOT1X_PAE_FORCE_AUTH;
  if (pae->portControl == DOT1X_FORCE_UNAUTHORIZED && pae->portMode != DOT1X_FORCE_UNAUTHORIZED)
    return DOT1X_PAE_FORCE_UNAUTH;
  return 0;
}

// Makes at most one transition and tells whether it did. When a global condition points to the
// state already held, the machine rests there; entering it again on every pass would keep
// dot1x_auth_run() going up to its pass limit.
bool pae_step(struct dot1x_auth *pae) {
  u8 global = pae_global(pae);
  if (global) {
    if (global == pae->pae_state)
      return false;
    pae_enter(pae, global);
    return true;
  }
  const struct eap_auth_pub *eap = &pae->eap->pub;
  struct dot1x_diag *diag = pae->diag;
  u8 next = 0;
  switch (pae->pae_state) {
    case DOT1X_PAE_INITIALIZE:
      next = DOT1X_PAE_DISCONNECTED;
      break;
    case DOT1X_PAE_DISCONNECTED:
      next = DOT1X_PAE_RESTART;
      break;
    case DOT1X_PAE_RESTART:
      if (!eap->eapRestart)
        next = DOT1X_PAE_CONNECTING;
      break;
    case DOT1X_PAE_CONNECTING:
      if ((eap->eapReq && pae->reAuthCount <= dot1x_param_reauth_max(pae->params)) || eap->eapSuccess ||
          eap->eapFail) {
        next = DOT1X_PAE_AUTHENTICATING;
      } else if (pae->eapolLogoff || pae->reAuthCount > dot1x_param_reauth_max(pae->params)) {
        // A bool adds 0 or 1, so the counter moves for a logoff and not when the retry limit alone
        // led here. The sums below work the same way.
        diag->EapLogoffsWhileConnecting += pae->eapolLogoff;
        next = DOT1X_PAE_DISCONNECTED;
      }
      break;
    case DOT1X_PAE_AUTHENTICATING:
      // authSuccess alone is not enough: portValid must be set too. If keyDone comes while
      // portValid is still false, the attempt ends in HELD without touching the failure counter.
      if (pae->authSuccess && pae->portValid) {
        diag->AuthSuccessWhileAuthenticating++;
        next = DOT1X_PAE_AUTHENTICATED;
      } else if (pae->eapolStart || pae->eapolLogoff || pae->authTimeout) {
        diag->AuthTimeoutsWhileAuthenticating += pae->authTimeout;
        diag->AuthEapStartsWhileAuthenticating += pae->eapolStart;
        diag->AuthEapLogoffWhileAuthenticating += pae->eapolLogoff;
        next = DOT1X_PAE_ABORTING;
      } else if (pae->authFail || (pae->keyDone && !pae->portValid)) {
        diag->AuthFailWhileAuthenticating += pae->authFail;
        next = DOT1X_PAE_HELD;
      }
      break;
    case DOT1X_PAE_AUTHENTICATED:
      // RESTART, CONNECTING and AUTHENTICATING leave authPortStatus alone, so the station keeps
      // its access while it authenticates again. A logoff or the loss of portValid goes to
      // DISCONNECTED, which withdraws it.
      if (pae->eapolStart || pae->reAuthenticate) {
        diag->AuthReauthsWhileAuthenticated += pae->reAuthenticate;
        diag->AuthEapStartsWhileAuthenticated += pae->eapolStart;
        next = DOT1X_PAE_RESTART;
      } else if (pae->eapolLogoff || !pae->portValid) {
        diag->AuthEapLogoffWhileAuthenticated += pae->eapolLogoff;
        next = DOT1X_PAE_DISCONNECTED;
      }
      break;
    case DOT1X_PAE_ABORTING:
      if (pae->eapolLogoff && !pae->authAbort)
        next = DOT1X_PAE_DISCONNECTED;
      else if (!pae->eapolLogoff && !pae->authAbort)
        next = DOT1X_PAE_RESTART;
      break;
    case DOT1X_PAE_HELD:
      if (pae->quietWhile == 0)
        next = DOT1X_PAE_RESTART;
      break;
    case DOT1X_PAE_FORCE_AUTH:
      if (pae->eapolStart)
        next = DOT1X_PAE_FORCE_AUTH;
      break;
    case DOT1X_PAE_FORCE_UNAUTH:
      if (pae->eapolStart)
        next = DOT1X_PAE_FORCE_UNAUTH;
      break;
  }
  if (!next)
    return false;
  pae_enter(pae, next);
  return true;
}

// ---- Backend Authentication machine ----

// The stored EAP-Packet frame, without its EAPOL header and the padding
// behind the body, becomes the EAP authenticator's response.
void send_resp_to_server(struct dot1x_auth *port) {
  // The port's reference moves to eapRespData, so the pointer is cleared without a release. For a
  // 46-byte frame with a body length of 9, the pull leaves 42 bytes and the cut 9.
  struct packet *frame = port->eapol;
  if (!frame)
    return;
  assert((size_t)(sizeof(struct ieee8021x_hdr)) <= packet_headsize(port->eapol));
  struct ieee8021x_hdr hdr;
  memcpy(&hdr, frame->data, sizeof hdr);
  packet_pull(frame, sizeof hdr);
  packet_cut(frame, ntohs(hdr.length));
  struct eap_auth_pub *eap = &port->eap->pub;
  packet_free(eap->eapRespData);
  eap->eapRespData = frame;
  port->eapol = nullptr;
}

void be_enter(struct dot1x_auth *pae, u8 state) {
  pae->be_state = state;
  mirror_states(pae);
  log_msg(2, MOD_LIBAAA, PAE_FMT "entering Backend state %s", PAE_ARGS(pae), dot1x_be_state_name(state));
  struct eap_auth_pub *eap = &pae->eap->pub;
  struct dot1x_diag *diag = pae->diag;
  switch (state) {
    case DOT1X_BE_INITIALIZE:
      // The stored frame goes, and with it the news that one arrived: a
      // later request must not take it for its response.
      release_frame(pae);
      pae->eapolEap = false;
      eap->eapNoReq = false;
      pae->authAbort = false;
      break;
    case DOT1X_BE_IDLE:
      pae->authStart = false;
      break;
    case DOT1X_BE_REQUEST:
      diag->BackendOtherRequestsToSupplicant++;
      // Cleared before sending, so that the next eapReq, from a retransmission or a new challenge,
      // brings the backend here again. The counter above thus includes retransmissions.
      eap->eapReq = false;
      dot1x_txReq(pae);
      break;
    case DOT1X_BE_RESPONSE:
      diag->BackendResponses++;
      pae->authTimeout = false;
      pae->eapolEap = false;
      eap->eapNoReq = false;
      eap->eapResp = true;
      // Limits the wait for the server, 30 s by default. The flag and the frame are both in place
      // before the EAP machine takes its next step.
      pae->aWhile = dot1x_param_server_timeout(pae->params);
      send_resp_to_server(pae);
      break;
    case DOT1X_BE_IGNORE:
      eap->eapNoReq = false;
      break;
    case DOT1X_BE_SUCCESS:
      pae->keyRun = true;
      pae->authSuccess = true;
      dot1x_txReq(pae);
      break;
    case DOT1X_BE_FAIL:
      pae->authFail = true;
      dot1x_txReq(pae);
      break;
    case DOT1X_BE_TIMEOUT:
      pae->authTimeout = true;
      break;
  }
}

bool be_step(struct dot1x_auth *pae) {
  if (pae->portControl != DOT1X_AUTO || pae->initialize || pae->authAbort) {
    if (pae->be_state == DOT1X_BE_INITIALIZE)
      return false;
    be_enter(pae, DOT1X_BE_INITIALIZE);
    return true;
  }
  const struct eap_auth_pub *eap = &pae->eap->pub;
  struct dot1x_diag *diag = pae->diag;
  u8 next = 0;
  switch (pae->be_state) {
    case DOT1X_BE_INITIALIZE:
    case DOT1X_BE_SUCCESS:
    case DOT1X_BE_FAIL:
    case DOT1X_BE_TIMEOUT:
      next = DOT1X_BE_IDLE;
      break;
    case DOT1X_BE_IDLE:
      if (eap->eapSuccess && pae->authStart)
        next = DOT1X_BE_SUCCESS;
      else if (eap->eapFail && pae->authStart)
        next = DOT1X_BE_FAIL;
      else if (eap->eapReq && pae->authStart)
        next = DOT1X_BE_REQUEST;
      break;
    case DOT1X_BE_REQUEST:
    case DOT1X_BE_IGNORE:
      if (pae->eapolEap)
        next = DOT1X_BE_RESPONSE;
      else if (eap->eapReq)
        next = DOT1X_BE_REQUEST;
      else if (eap->eapTimeout)
        next = DOT1X_BE_TIMEOUT;
      break;
    case DOT1X_BE_RESPONSE:
      // The expired timer is tested before the server's verdict, so a result first seen when
      // aWhile has reached 0 counts as a timeout.
      if (eap->eapNoReq) {
        next = DOT1X_BE_IGNORE;
      } else if (pae->aWhile == 0) {
        next = DOT1X_BE_TIMEOUT;
      } else if (eap->eapFail) {
        diag->BackendAuthFails++;
        next = DOT1X_BE_FAIL;
      } else if (eap->eapSuccess) {
        diag->BackendAuthSuccesses++;
        next = DOT1X_BE_SUCCESS;
      } else if (eap->eapReq) {
        diag->BackendAccessChallenges++;
        next = DOT1X_BE_REQUEST;
      }
      break;
  }
  if (!next)
    return false;
  be_enter(pae, next);
  return true;
}

// ---- Reauthentication Timer machine ----

void reauth_enter(struct dot1x_auth *pae, u8 state) {
  pae->reauth_state = state;
  log_msg(2, MOD_LIBAAA, PAE_FMT "entering Reauth state %s", PAE_ARGS(pae), dot1x_reauth_state_name(state));
  // INITIALIZE reloads the timer, 3600 s for the default bytes 0x0e 0x10. REAUTHENTICATE lasts one
  // step: it raises the flag for the PAE, and reauth_step() then returns to INITIALIZE.
  if (state == DOT1X_REAUTH_INITIALIZE)
    pae->reAuthWhen = dot1x_param_reauth_period(pae->params);
  else
    pae->reAuthenticate = true;
}

bool reauth_step(struct dot1x_auth *pae) {
  if (pae->portControl != DOT1X_AUTO || pae->initialize || pae->authPortStatus == DOT1X_UNAUTHORIZED ||
      !dot1x_param_reauth_enabled(pae->params)) {
    if (pae->reauth_state == DOT1X_REAUTH_INITIALIZE)
      return false;
    reauth_enter(pae, DOT1X_REAUTH_INITIALIZE);
    return true;
  }
  u8 next = 0;
  if (pae->reauth_state == DOT1X_REAUTH_INITIALIZE) {
    if (pae->reAuthWhen == 0)
      next = DOT1X_REAUTH_REAUTHENTICATE;
  } else {
    next = DOT1X_REAUTH_INITIALIZE;
  }
  if (!next)
    return false;
  reauth_enter(pae, next);
  return true;
}

// portEnabled goes to the EAP side, the rest comes from it. key and identity are borrowed pointers
// into storage on that side: they turn null after EAP INITIALIZE and end with the EAP
// authenticator.
void pae_copy_from_eap(struct dot1x_auth *pae) {
  struct eap_auth_pub *eap = &pae->eap->pub;
  eap->portEnabled = pae->portEnabled;
  pae->keyAvailable = eap->eapKeyAvailable;
  pae->key = eap->eapKeyData;
  pae->session_timeout = eap->session_timeout;
  pae->reauth = eap->reauth;
  pae->identity = eap->identity;
}

// Stops at 0: 30 less 1 is 29, 3 less 5 is 0. A plain 16-bit subtraction would turn the second
// into a wait of 65534 s.
u16 drop(u16 value, u32 elapsed) { return value > elapsed ? static_cast<u16>(value - elapsed) : 0; }

}  // namespace

const char *dot1x_pae_state_name(u8 state) { return state_name(kPaeNames, state); }
const char *dot1x_be_state_name(u8 state) { return state_name(kBackendNames, state); }
const char *dot1x_reauth_state_name(u8 state) { return state_name(kReauthNames, state); }

struct dot1x_auth *dot1x_auth_new(const struct dot1x_auth_ops *ops, void *user, struct radius_client *radius,
                                  const u8 sta[6], const u8 params[DOT1X_PARAMS_SIZE], struct dot1x_stats *stats,
                                  struct dot1x_diag *diag, struct mempool *meta) {
  auto *pae = static_cast<struct dot1x_auth *>(calloc(1, sizeof(struct dot1x_auth)));
  if (!pae) {
    log_nomem(MOD_LIBAAA);
    return nullptr;
  }
  memcpy(pae->params, params, DOT1X_PARAMS_SIZE);
  pae->params[0] = 0;
  pae->params[1] &= 0x3f;
  pae->ops = *ops;
  pae->user = user;
  pae->stats = stats;
  pae->diag = diag;
  pae->initialize = true;
  memcpy(pae->sta, sta, 6);
  // Must come before the first run, whose state entries reach through pae->eap.
  pae->eap = eap_auth_create(pae, radius, sta, stats, meta);
  if (!pae->eap) {
    pae_free(pae);
    return nullptr;
  }
  dot1x_auth_run_cb(pae);
  return pae;
}

// The owner may call this from inside one of its own operations. During a run the port is only
// marked, and dot1x_auth_run() frees it at its end.
void dot1x_auth_delete(struct dot1x_auth *pae) {
  if (!pae)
    return;
  dot1x_auth_cancel_timer(pae, &pae->timer);
  if (pae->running) {
    pae->delete_pending = true;
    return;
  }
  pae_free(pae);
}

void dot1x_auth_recv(struct dot1x_auth *pae, struct packet *frame) {
  struct dot1x_stats *stats = pae->stats;
  struct ieee8021x_hdr hdr;
  // The frame may be longer than its header says, but not shorter: 50 bytes announcing a body of
  // 60 fail, since 4 + 60 exceeds 50. send_resp_to_server() relies on this when it cuts the frame.
  if (frame->length < sizeof hdr || packet_read(frame, 0, sizeof hdr, &hdr) != sizeof hdr ||
      frame->length < sizeof hdr + ntohs(hdr.length)) {
    log_always(MOD_LIBAAA, PAE_FMT "discarding short EAPOL frame %u bytes", PAE_ARGS(pae), frame->length);
    stats->EapLengthErrorFramesRx++;
    return;
  }
  switch (hdr.type) {
    case IEEE8021X_TYPE_EAP_PACKET:
      log_msg(2, MOD_LIBAAA, PAE_FMT "received EAP-Packet", PAE_ARGS(pae));
      // The EAPOL header and the EAP header must lie in one piece for the
      // backend and the EAP parser.
      if (packet_headsize(frame) < sizeof hdr) {
        stats->InvalidEapolFramesRx++;
        return;
      }
      pae->eapolEap = true;
      // Retained before the old frame is released, which keeps it alive even if it is the one
      // already stored. A newer answer replaces one the backend has not taken yet.
      packet_retain(frame);
      release_frame(pae);
      pae->eapol = frame;
      break;
    case IEEE8021X_TYPE_EAPOL_START:
      log_msg(2, MOD_LIBAAA, PAE_FMT "received EAPOL-Start", PAE_ARGS(pae));
      pae->eapolStart = true;
      stats->EapolStartFramesRx++;
      break;
    case IEEE8021X_TYPE_EAPOL_LOGOFF:
      log_msg(2, MOD_LIBAAA, PAE_FMT "received EAPOL-Logoff", PAE_ARGS(pae));
      pae->eapolLogoff = true;
      stats->EapolLogoffFramesRx++;
      break;
    case IEEE8021X_TYPE_EAPOL_KEY:
      log_always(MOD_LIBAAA, PAE_FMT "discarding EAPOL-Key in 802.1X PAE", PAE_ARGS(pae));
      stats->InvalidEapolFramesRx++;
      return;
    case IEEE8021X_TYPE_EAPOL_ASF_ALERT:
      log_msg(2, MOD_LIBAAA, PAE_FMT "received EAPOL-Encapsulated-ASF-Alert", PAE_ARGS(pae));
      stats->InvalidEapolFramesRx++;
      return;
    default:
      log_always(MOD_LIBAAA, PAE_FMT "discarding EAPOL frame of type %d", PAE_ARGS(pae), hdr.type);
      stats->InvalidEapolFramesRx++;
      return;
  }
  // Reached only by the types that set a flag above; a discarded frame neither counts here nor
  // starts a run.
  stats->EapolFramesRx++;
  stats->LastEapolFrameVersion = hdr.version;
  memcpy(stats->LastEapolFrameSource, pae->sta, 6);
  dot1x_auth_run_cb(pae);
}

void dot1x_auth_run(struct dot1x_auth *pae) {
  pae->running = true;
  int pass = 0;
  for (;; ++pass) {
    if (pass == DOT1X_MAX_PASSES) {
      log_always(MOD_LIBAAA, PAE_FMT "did not finish in %d steps", PAE_ARGS(pae), DOT1X_MAX_PASSES);
      break;
    }
    bool moved = pae_step(pae);
    // The |= form steps every machine in each pass, where || would skip the later ones once one
    // had moved. The backend thus sees authStart or authAbort in the pass that set it.
    moved |= be_step(pae);
    moved |= reauth_step(pae);
    pae_copy_from_eap(pae);
    if (!moved)
      break;
    eap_auth_run_cb(pae->eap);
    pae_copy_from_eap(pae);
    if (pae->ops.run)
      pae->ops.run(pae->user);
    if (pae->delete_pending)
      break;
  }
  // Rewrites only bits 2 to 5. With byte 1 at 0x09, portControl Auto (2) and status unauthorized
  // (2), 0x09 & 0xc3 is 0x01, and 0x08 and 0x20 make it 0x29.
  pae->params[1] = static_cast<u8>((pae->params[1] & 0xc3) | (pae->portControl & 3) << DOT1X_PARAM_PORT_CONTROL_SHIFT |
                                   (pae->authPortStatus & 3) << DOT1X_PARAM_PORT_STATUS_SHIFT);
  pae->running = false;
  // The flag holds the machines in INITIALIZE for a whole run and is spent at its end, so the port
  // advances only in a following run.
  pae->initialize = false;
  if (pae->delete_pending) {
    log_msg(4, MOD_LIBAAA, "Running 802.1X PAE %02x:%02x:%02x:%02x:%02x:%02x deferred destructor", PAE_ARGS(pae));
    dot1x_auth_cancel_timer(pae, &pae->timer);
    pae_free(pae);
    return;
  }
  pae->armed = now_seconds();
  dot1x_auth_cancel_timer(pae, &pae->timer);
  // Sleeps until the earliest of the three timers, but at least one second. A stopped timer holds
  // 0 and pulls the wait down to that second: 30, 0 and 3600 give 1 s.
  u32 seconds = pae->aWhile;
  if (pae->quietWhile < seconds)
    seconds = pae->quietWhile;
  if (pae->reAuthWhen < seconds)
    seconds = pae->reAuthWhen;
  if (seconds < 1)
    seconds = 1;
  dot1x_auth_start_timer(pae, &pae->timer, seconds * 1000, dot1x_auth_tick);
}

void dot1x_auth_run_cb(void *argument) {
  auto *pae = static_cast<struct dot1x_auth *>(argument);
  if (!pae->running)
    dot1x_auth_run(pae);
}

void dot1x_auth_restart(struct dot1x_auth *pae) {
  // Two runs are needed: the first stops in INITIALIZE and clears the flag, the second goes on
  // through DISCONNECTED.
  pae->initialize = true;
  dot1x_auth_run_cb(pae);
  dot1x_auth_run_cb(pae);
}

void dot1x_auth_tick(struct timer *timer) {
  auto *pae = container_of(timer, struct dot1x_auth, timer);
  u32 now = now_seconds();
  // The unsigned difference survives a wrap of the 32-bit seconds. If the clock stepped back, say
  // from 100 to 98, the signed view is -2 and counts as no time passed.
  u32 elapsed = now - pae->armed;
  if (static_cast<s32>(elapsed) < 0)
    elapsed = 0;
  pae->aWhile = drop(pae->aWhile, elapsed);
  pae->quietWhile = drop(pae->quietWhile, elapsed);
  pae->reAuthWhen = drop(pae->reAuthWhen, elapsed);
  pae->armed = now;
  dot1x_auth_run_cb(pae);
}

// Sends a copy, because the EAP side keeps the same packet as lastReqData and must not find an
// EAPOL header pushed onto it. The request is then dropped, so it goes out again only after EAP
// RETRANSMIT puts it back.
void dot1x_txReq(struct dot1x_auth *pae) {
  struct eap_auth_pub *eap = &pae->eap->pub;
  if (!eap->eapReqData)
    return;
  struct packet *eapol = packet_copy(eap->eapReqData);
  if (!eapol)
    return;
  log_msg(3, MOD_LIBAAA, PAE_FMT "sending EAP-Packet to supplicant", PAE_ARGS(pae));
  // The length is taken before the push and covers the EAP packet alone: a 5-byte identity request
  // gives length 5 in a 9-byte frame.
  const struct ieee8021x_hdr header = {2, IEEE8021X_TYPE_EAP_PACKET, htons(eapol->length)};
  const struct ieee8021x_hdr *hdr = &header;
  assert((size_t)(sizeof *hdr) <= packet_headroom(eapol));
  packet_push(eapol, sizeof *hdr);
  memcpy(eapol->data, hdr, sizeof *hdr);
  pae->ops.send(pae->user, eapol, eapol->length);
  packet_free(eapol);
  assert(eap->eapReqData->_refcount > 0);
  packet_free(eap->eapReqData);
  eap->eapReqData = nullptr;
  pae->stats->EapolFramesTx++;
}

void dot1x_auth_start_timer(struct dot1x_auth *pae, struct timer *timer, u32 ms, timer_callback callback) {
  pae->ops.start_timer(pae->user, timer, ms, callback);
}

void dot1x_auth_cancel_timer(struct dot1x_auth *pae, struct timer *timer) {
  pae->ops.cancel_timer(pae->user, timer);
}

// TKIP countermeasures and the timers of the authenticator's stations:
// EAPOL-Key retransmission, PMK rekey and the inactivity check.
#include <cassert>

#include "log.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_rsna.h"

namespace {

// A line of the station's authenticator; the arguments name the station
// where the text does.
#define RSNA_LOG(rsna, level, fmt, ...) DOT11_AUTH_LOG((rsna)->auth, level, fmt __VA_OPT__(, ) __VA_ARGS__)

// Moves the authenticator through its TKIP countermeasure states and turns timer expiries into
// flags that the authenticator's run then acts on. Callbacks and failure reports set a flag on the
// authenticator or the station and call dot11_auth_run, while dot11_countermeasures_step picks the
// next state from those flags and hands it to dot11_countermeasures_enter. The timers armed here
// go through one helper that uses the driver's operations. The delay cap keeps seconds times 1000
// within 32 bits: 4294967 gives 4294967000, and one second more would wrap.
constexpr u32 kMaxDelaySeconds = 4294967;
constexpr u32 kMicFailureWindow = 60;  // seconds between two failures that invoke countermeasures
// A reference time that lies a long way back: the first failure after the
// machine starts is never "within 60 s" of it.
constexpr u32 kLongPast = 0x80000000u;

bool rsn_on(const struct dot11_auth *auth) { return (auth->config.options & DOT11_AUTH_OPT_RSN) != 0; }
bool is_tkip(u32 s) { return s == DOT11_CIPHER_TKIP || s == DOT11_CIPHER_WPA_TKIP; }

// Stopping first means that arming again replaces a pending expiry. Without a timer_start
// operation nothing is armed and the caller isn't told.
void arm(struct dot11_auth *auth, struct timer *timer, u32 ms, timer_callback callback) {
  if (auth->ops.timer_stop)
    auth->ops.timer_stop(auth, timer);
  if (auth->ops.timer_start)
    auth->ops.timer_start(auth, timer, ms, callback);
}

}  // namespace

// Makes at most one transition and returns 1 if it made one, 0 when the state is at rest or RSN is
// off. While GInit is set, each call enters INIT again and returns 1.
int dot11_countermeasures_step(struct dot11_auth *auth) {
  if (!rsn_on(auth))
    return 0;
  u8 next = 0;
  if (auth->_impl.GInit) {
    next = DOT11_COUNTERMEASURES_INIT;
  } else {
    switch (auth->cm_state) {
      case 0:
        break;
      case DOT11_COUNTERMEASURES_INIT:
        // With the last failure at second 100, one at 159 invokes countermeasures (59 < 60), while
        // one at 160 only goes to UPDATE, which records the new time.
        if (auth->flags & DOT11_AUTH_MIC_FAILURE)
          next = dot11_auth_now() - auth->last_mic_failure < kMicFailureWindow ? DOT11_COUNTERMEASURES_INVOKE
                                                                               : DOT11_COUNTERMEASURES_UPDATE;
        break;
      case DOT11_COUNTERMEASURES_UPDATE:
      case DOT11_COUNTERMEASURES_RESUME:
        next = DOT11_COUNTERMEASURES_INIT;
        break;
      case DOT11_COUNTERMEASURES_INVOKE:
        next = DOT11_COUNTERMEASURES_WAIT;
        break;
      case DOT11_COUNTERMEASURES_WAIT:
        if (auth->flags & DOT11_AUTH_CM_TIMER_EXPIRED)
          next = DOT11_COUNTERMEASURES_RESUME;
        break;
      default:
        assert(false && "Invalid state");
    }
  }
  if (!next)
    return 0;
  dot11_countermeasures_enter(auth, next);
  return 1;
}

int dot11_countermeasures_INIT(struct dot11_auth *auth) {
  // Only an entry from state 0 backdates the time. Coming back from UPDATE must keep the recorded
  // failure, or a second one could never fall within the window.
  if (auth->cm_state == 0)
    auth->last_mic_failure = dot11_auth_now() - kLongPast;
  return 0;
}

int dot11_countermeasures_UPDATE(struct dot11_auth *auth) {
  log_always(MOD_LIBWLANMAC, DOT11_MAC_FMT ": TKIP MIC failure detected", DOT11_MAC_ARGS(auth->config.dot11BSSID));
  auth->last_mic_failure = dot11_auth_now();
  return 0;
}

int dot11_countermeasures_INVOKE(struct dot11_auth *auth) {
  list_foreach(l, &auth->stations) {
    struct dot11_rsna *rsna = list_entry(l, struct dot11_rsna, link);
    // A TKIP group cipher is enough, even when the station's pairwise cipher is a different one.
    if (is_tkip(rsna->mib.dot11RSNAPairwiseCipherSelected.get()) ||
        is_tkip(rsna->mib.dot11RSNAGroupCipherSelected.get())) {
      RSNA_LOG(rsna, 1, "Disconnecting STA " DOT11_MAC_FMT " due to TKIP countermeasures",
              DOT11_MAC_ARGS(rsna->mib.sta));
      rsna->flags.Disconnect = 1;
    }
  }
  auth->flags |= DOT11_AUTH_COUNTERMEASURES;
  auth->config.dot11RSNATKIPCounterMeasuresInvoked++;
  return 0;
}

int dot11_countermeasures_WAIT(struct dot11_auth *auth) {
  // The expiry sets the flag that lets the step leave WAIT for RESUME.
  arm(auth, &auth->countermeasures_timer, 60000, dot11_auth_countermeasures_cb);
  return 0;
}

int dot11_countermeasures_RESUME(struct dot11_auth *auth) {
  auth->flags = static_cast<u8>(auth->flags & ~DOT11_AUTH_COUNTERMEASURES);
  if (rsn_on(auth))
    dot11_auth_schedule_gtk_rekey(auth, 0);
  return 0;
}

void dot11_auth_mic_failure(struct dot11_auth *auth) {
  auth->flags |= DOT11_AUTH_MIC_FAILURE;
  // A run in progress is not entered again; the flag stays set.
  if (!auth->running)
    dot11_auth_run(auth, nullptr);
}

void dot11_auth_countermeasures_cb(struct timer *timer) {
  struct dot11_auth *auth = container_of(timer, struct dot11_auth, countermeasures_timer);
  auth->flags |= DOT11_AUTH_CM_TIMER_EXPIRED;
  dot11_auth_run(auth, nullptr);
}

void dot11_auth_schedule_pmk_rekey(struct dot11_rsna *rsna, u32 seconds) {
  if (seconds > kMaxDelaySeconds)
    seconds = kMaxDelaySeconds;
  RSNA_LOG(rsna, 1, "Scheduling PMK rekeying in %u sec for STA " DOT11_MAC_FMT, seconds,
          DOT11_MAC_ARGS(rsna->mib.sta));
  arm(rsna->auth, &rsna->pmk_rekey_timer, seconds * 1000, dot11_auth_pmk_rekey_cb);
}

int dot11_auth_schedule_inactivity(struct dot11_rsna *rsna, u32 idle) {
  struct dot11_auth *auth = rsna->auth;
  // The period counts units of 1000 * 1024 microseconds and is rounded to the nearest second: 300
  // gives 307. With idle at 100, the timer is then armed for 207 seconds.
  const u32 limit = static_cast<u32>((u64{auth->config.dot11BSSMaxIdlePeriod} * 1000 * 1024 + 500000) / 1000000);
  if (limit == 0)
    return 0;
  // Returns -1 without arming, so the caller must disconnect the station. Equality counts as
  // expired, which keeps the delay below at one second or more.
  if (idle >= limit)
    return -1;
  u32 seconds = limit - idle;
  if (seconds > kMaxDelaySeconds)
    seconds = kMaxDelaySeconds;
  arm(auth, &rsna->sta_timer, seconds * 1000, dot11_auth_inactivity_cb);
  return 0;
}

void dot11_auth_eapol_timeout_cb(struct timer *timer) {
  struct dot11_rsna *rsna = container_of(timer, struct dot11_rsna, eapol_timer);
  rsna->flags.TimeoutEvt = 1;
  dot11_auth_run(rsna->auth, rsna);
}

void dot11_auth_pmk_rekey_cb(struct timer *timer) {
  struct dot11_rsna *rsna = container_of(timer, struct dot11_rsna, pmk_rekey_timer);
  RSNA_LOG(rsna, 1, "Rekeying PMK for " DOT11_MAC_FMT, DOT11_MAC_ARGS(rsna->mib.sta));
  rsna->flags.ReAuthenticationRequest = 1;
  dot11_auth_run(rsna->auth, rsna);
}

void dot11_auth_inactivity_cb(struct timer *timer) {
  struct dot11_rsna *rsna = container_of(timer, struct dot11_rsna, sta_timer);
  struct dot11_auth *auth = rsna->auth;
  u32 idle = 0;
  // The driver's idle time is preferred; if it is unavailable or fails, the time since last_seen
  // stands in.
  if (!auth->ops.get_inactivity || auth->ops.get_inactivity(rsna, &idle) < 0)
    idle = dot11_auth_now() - rsna->last_seen;
  // A station that was active in the meantime is only given a new timer for the time it has left.
  if (dot11_auth_schedule_inactivity(rsna, idle) < 0) {
    RSNA_LOG(rsna, 1, "Disconnecting STA " DOT11_MAC_FMT " due to inactivity", DOT11_MAC_ARGS(rsna->mib.sta));
    rsna->flags.Disconnect = 1;
    rsna->disconnect_reason = 4;
    if (!auth->running)
      dot11_auth_run(auth, rsna);
  }
}

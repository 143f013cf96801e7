// The timer callbacks of a station that the engine arms for the parts
// built on it.
#include <cassert>

#include "log.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_rsna.h"

// Station timers.
void dot11_auth_sa_timeout_cb(struct timer *timer) {
  struct dot11_rsna *rsna = container_of(timer, struct dot11_rsna, sta_timer);
  DOT11_AUTH_LOG(rsna->auth, 1, "Security association timer expired for STA " DOT11_MAC_FMT,
                 DOT11_MAC_ARGS(rsna->mib.sta));
  rsna->flags.SATimeout = 1;
  dot11_auth_run(rsna->auth, rsna);
}

void dot11_auth_reassoc_deadline_cb(struct timer *timer) {
  struct dot11_rsna *rsna = container_of(timer, struct dot11_rsna, sta_timer);
  DOT11_AUTH_LOG(rsna->auth, 1, "Reassociation deadline timer expired for STA " DOT11_MAC_FMT,
                 DOT11_MAC_ARGS(rsna->mib.sta));
  rsna->flags.DeadlineExpired = 1;
  dot11_auth_run(rsna->auth, rsna);
}

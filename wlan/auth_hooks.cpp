// Where the station engine meets the parts that build on it: Fast BSS
// Transition and the key cache.
//
// Until those parts are built they are inert here: their R1KH states do
// nothing, the FT checks refuse and the key cache adopts nothing. Replace a function here when its part is built.
#include <cassert>

#include "log.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_rsna.h"

// Fast BSS Transition.
int dot11_r1kh_FT_AUTH(struct dot11_rsna *) { return 0; }
int dot11_r1kh_FT_GET_PMK_R1_SA(struct dot11_rsna *) { return 0; }
int dot11_r1kh_FT_PMK_R1_SA_RECD(struct dot11_rsna *) { return 0; }
int dot11_r1kh_FT_HANDSHAKE_DONE(struct dot11_rsna *) { return 0; }
int dot11_auth_check_ftaa(struct dot11_rsna *, const u8 *, const u8 *, const u8 *) { return 13; }
int dot11_auth_check_ft_reassoc(struct dot11_rsna *, const u8 *, const u8 *, const u8 *) { return 43; }
int dot11_auth_recv_ft_action(struct dot11_rsna *, struct packet *, const u8 *, const u8 *, const u8 *) { return 0; }
void dot11_auth_send_ft_action_resp(struct dot11_rsna *, u16, const u8 *const *, size_t) {}
int dot11_generate_ftie(struct dot11_rsna *, const u8 *, const u8 *, int, int, u64, const u8 *const *, size_t,
                        u8 *) {
  return -1;
}

// Key cache.
int dot11_r0kh_adopt_interim(struct dot11_cache *, struct dot11_rsna *, const u8 *, const u8 *) { return -1; }
int dot11_r0kh_attach(struct dot11_cache *, struct dot11_rsna *) { return 0; }
void dot11_r0kh_detach(struct dot11_rsna *) {}
void dot11_cache_age(struct dot11_cache *, struct dot11_rsna *) {}
u8 dot11_r0kh_result(const struct dot11_rsna *) { return 0; }
void dot11_r0kh_clear_result(struct dot11_rsna *, u8) {}
void dot11_r0kh_request_name(struct dot11_rsna *, const u8 *) {}
void dot11_r0kh_recv_eapol(struct dot11_cache *, struct dot11_rsna *, struct packet *) {}
void dot11_r0kh_request_preauth(struct dot11_rsna *) {}
void dot11_r0kh_request_start(struct dot11_rsna *, const u8 *, u32, u32) {}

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

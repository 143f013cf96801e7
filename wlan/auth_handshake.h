// The EAPOL side of the authenticator: the receive entry for a station's
// Ethernet frames, the EAPOL-Key checks, the builder and senders of every
// EAPOL-Key frame, the PSK PMKSA, the group key schedules, TKIP
// countermeasures and the timers of the authenticator and its stations.
// The state handlers themselves are declared with the engine.
#pragma once

#include <cstddef>
#include <span>

#include "basetypes.h"

struct dot11_auth;
struct dot11_rsna;
struct packet;
struct timer;

// The station's Ethernet frame, 14-byte header first: EAPOL, RSN
// pre-authentication or Remote Request Broker. The caller keeps its
// reference; the frame may be edited in place.
void dot11_auth_recv_tods(struct dot11_rsna *rsna, struct packet *frame);

// A new packet holding an EAPOL-Key frame from the authenticator (Ack set),
// with the next replay counter, or null when no buffer is free. Its tail
// room keeps the space the key data encryption needs.
struct packet *dot11_generate_eapol(struct dot11_rsna *rsna, bool secure, bool mic, bool install, bool pairwise,
                                    bool encrypted, u64 rsc, const u8 *nonce, const u8 *const *elements,
                                    size_t count, bool with_gtk, bool with_pmkid);
// Encrypt the key data (with encrypt) and set the MIC: 0, or -1.
int dot11_finalize_eapol(struct dot11_rsna *rsna, struct packet *eapol, bool encrypt);
// Put the Ethernet header in front and hand the frame to the owner.
void dot11_auth_send_eapol(struct dot11_rsna *rsna, struct packet *eapol);
// Hand a frame of the station to the key cache (nothing without one).
void dot11_auth_send_ds(struct dot11_rsna *rsna, struct packet *frame);
// 0 when the frame's MIC is right under the station's KCK, else -1 (logged).
int dot11_auth_verify_mic(struct dot11_rsna *rsna, std::span<const u8> eapol);
// 0 when the frame's key data holds an element equal to the given one,
// else -1 (logged).
int dot11_auth_check_key_data_ie(struct dot11_rsna *rsna, std::span<const u8> eapol, const u8 *element);
// The PMKSA of a PSK AKM without a key cache, by the selected AKM.
void dot11_derive_psk_pmksa(struct dot11_rsna *rsna);

// Group key schedules.
void dot11_auth_schedule_gtk_rekey(struct dot11_auth *auth, u32 seconds);
void dot11_auth_schedule_tsc_check(struct dot11_auth *auth);
void dot11_auth_gtk_rekey_cb(struct timer *timer);
void dot11_auth_tsc_check_cb(struct timer *timer);

// A local Michael MIC failure (the owner's TKIP code rejected a frame).
void dot11_auth_mic_failure(struct dot11_auth *auth);
void dot11_auth_schedule_pmk_rekey(struct dot11_rsna *rsna, u32 seconds);
// Arm the inactivity check for the allowance left after idle seconds: 0,
// or -1 when the station has been idle for the whole allowance.
int dot11_auth_schedule_inactivity(struct dot11_rsna *rsna, u32 idle);
void dot11_auth_countermeasures_cb(struct timer *timer);
void dot11_auth_eapol_timeout_cb(struct timer *timer);
void dot11_auth_inactivity_cb(struct timer *timer);
void dot11_auth_pmk_rekey_cb(struct timer *timer);

// Seconds of the cached clock.
u32 dot11_auth_now();

// Key cache requests of the EAPOL side: a frame of the station for the
// cache's 802.1X and pre-authentication parts, a pre-authentication
// request, and the start of a PMKSA request for this R1KH.
struct dot11_cache;
void dot11_r0kh_recv_eapol(struct dot11_cache *cache, struct dot11_rsna *rsna, struct packet *frame);
void dot11_r0kh_request_preauth(struct dot11_rsna *rsna);
void dot11_r0kh_request_start(struct dot11_rsna *rsna, const u8 *r1kh_id, u32 cipher, u32 akm);

// Low-MAC timers: request timers that retransmit a pending request upwards
// and answer for a silent high-level side, lowering of the timeouts when a
// station gives up early, the expiry of cached responses, and the station
// liveness and BSS-side inactivity checks.
#include <cstddef>
#include <cstring>

#include "wlan/frame.h"
#include "wlan/lmac_impl.h"
#include "wlan/mgmt.h"

namespace {

// An unanswered request is repeated upwards until it is this old; then the exchange fails.
constexpr u32 WINDOW_MS = 8000;
constexpr u32 INTERVAL_MS = 1000;
// Lifetime of a cached response, counted from when it was sent.
constexpr u32 CACHE_MS = 5000;
constexpr u32 ALIVE_S = 2;
// Liveness checks begin this long before the idle period runs out. At one check a second, the
// eight in PROBES just fit.
constexpr u32 PROBE_LEAD_S = 8;
constexpr u8 PROBES = 8;
// Largest number of seconds whose milliseconds fit in 32 bits: 4294967 * 1000 = 4294967000, while
// one second more would wrap to a very short delay.
constexpr u32 SECONDS_CAP = 4294967;
// Lowered response timeouts stay at least this long (TU): below it the low
// MAC would answer before the high-level side could.
constexpr u32 TIMEOUT_FLOOR_TU = 20;

// A callback receives just the timer, which is embedded in the station, so stepping back by the
// field's offset yields the station. The offset must be that of the timer the callback was started
// on.
template <size_t Offset>
struct dot11_lmac_sta *sta_of(struct timer *t) {
  return reinterpret_cast<struct dot11_lmac_sta *>(reinterpret_cast<char *>(t) - Offset);
}

u32 tu_to_ms(u16 tu) { return (static_cast<u32>(tu) * 1024 + 500) / 1000; }
// The period counts units of 1000 TU, or 1.024 s: 300 gives 307 s after rounding. The product
// needs 64 bits, since large periods exceed 32.
u32 idle_to_s(u16 period) { return static_cast<u32>((period * 1024000ull + 500000) / 1000000); }

// A copy of the pending request with Retry set, up to the high-level side.
void retransmit(struct dot11_lmac_sta *sta, const struct packet *req, u32 age) {
  struct packet *copy = packet_copy(req);
  if (!copy)
    return;
  u16 fc = dot11_fc_of(copy->data);
  dot11_put_le16(copy->data, static_cast<u16>(fc | DOT11_FC_RETRY));
  LMAC_LOG(sta->bss, 3, "Retransmit %s from STA " LMAC_MACF " age %u.%02us", dot11_frame_name(fc),
           LMAC_MAC(sta->mib.sta), age / 1000, (age % 1000) / 10);
  sta->bss->ops.forward_frame(sta, copy);
  packet_free(copy);
}

// Tells the station first, then the high-level side. The two closing calls end the state even if
// no packet was available for the frames, whose handling would otherwise have done it.
void disconnect(struct dot11_lmac_sta *sta, u16 disassoc_reason) {
  dot11_lmac_send_disassoc(sta, disassoc_reason);
  dot11_lmac_send_deauth(sta, 3);
  dot11_lmac_recv_deauth(sta, 3);
  dot11_lmac_disassociate(sta);
  dot11_lmac_deauthenticate(sta);
}

u32 cap_ms(u32 seconds) { return (seconds < SECONDS_CAP ? seconds : SECONDS_CAP) * 1000; }

}  // namespace

// No timer drives the expiry; it runs when a management frame arrives and from the liveness and
// inactivity callbacks. The unsigned difference stays right when the millisecond clock wraps. A
// request without a response is left alone, as its own timer deals with it.
void dot11_lmac_update_cache(struct dot11_lmac_sta *sta) {
  u32 now = dot11_lmac_now_ms();
  if (sta->cached_auth[1] && now - sta->auth_resp_time > CACHE_MS) {
    LMAC_LOG(sta->bss, 3, "Purging cached Auth for STA " LMAC_MACF " age %u ms", LMAC_MAC(sta->mib.sta),
             now - sta->auth_resp_time);
    lmac_release(&sta->cached_auth[0]);
    lmac_release(&sta->cached_auth[1]);
  }
  if (sta->cached_assoc[1] && now - sta->assoc_resp_time > CACHE_MS) {
    LMAC_LOG(sta->bss, 3, "Purging cached Assoc-Resp for STA " LMAC_MACF " age %u ms", LMAC_MAC(sta->mib.sta),
             now - sta->assoc_resp_time);
    lmac_release(&sta->cached_assoc[0]);
    lmac_release(&sta->cached_assoc[1]);
  }
}

void dot11_lmac_auth_timeout_cb(struct timer *timer) {
  struct dot11_lmac_sta *sta = sta_of<offsetof(struct dot11_lmac_sta, auth_timer)>(timer);
  struct packet *req = sta->cached_auth[0];
  // The exchange has ended meanwhile; returning without a restart lets the timer rest.
  if (!req)
    return;
  u32 age = dot11_lmac_now_ms() - sta->auth_req_time;
  // The slot may hold an Action frame instead, which has no algorithm or transaction and is never
  // answered from here.
  bool is_auth = dot11_fc_subtype(dot11_fc_of(req->data)) == DOT11_AUTH && req->length >= DOT11_AUTH_FIXED;
  u16 algorithm = is_auth ? dot11_le16(req->data + 24) : 0;
  u16 transaction = is_auth ? static_cast<u16>(dot11_le16(req->data + 26) + 1) : 0;
  // An attached manager decides the request, also one attached since it
  // came (it gets the retransmissions); one gone since leaves it here.
  if (is_auth && !(sta->state & DOT11_LMAC_AUTHENTICATED) && !sta->auth_deferred &&
      age >= tu_to_ms(sta->mib.auth_timeout.get()) && !lmac_manager_attached(sta)) {
    dot11_lmac_send_auth(sta, algorithm, transaction, 0);
    // Sending runs the whole transmit chain, which may release the cached request, so the old
    // pointer must not be used.
    req = sta->cached_auth[0];
    if (!req)
      return;
  }
  // Repetition goes on after a local answer too, so that the high-level side also gets to process
  // the request. Its late response is then swallowed by txh_auth.
  if (age < WINDOW_MS) {
    retransmit(sta, req, age);
    // The wait equals the age, so the age doubles until the one-second cap: a request first
    // repeated at 100 ms is repeated again at 200, 400, 800 and 1600 ms, then each second. At
    // least 1 ms keeps the timer from firing without a pause.
    u32 next = age < INTERVAL_MS ? age : INTERVAL_MS;
    lmac_timer_start(sta, &sta->auth_timer, next ? next : 1, dot11_lmac_auth_timeout_cb);
    return;
  }
  LMAC_LOG(sta->bss, 1, "%s from STA " LMAC_MACF " timed out after %u.%02us", dot11_frame_name(dot11_fc_of(req->data)),
           LMAC_MAC(sta->mib.sta), age / 1000, (age % 1000) / 10);
  if (!is_auth)
    return;
  // The station was already accepted locally, so it has to be removed again; otherwise its request
  // is still open and gets a failure response. The high-level side is told in both cases.
  if (sta->state & DOT11_LMAC_AUTHENTICATED)
    dot11_lmac_send_deauth(sta, 1);
  else
    dot11_lmac_send_auth(sta, algorithm, transaction, 1);
  dot11_lmac_recv_deauth(sta, 1);
}

// Works like dot11_lmac_auth_timeout_cb, on the association slots. A local acceptance also
// requires that the station is authenticated and not yet associated.
void dot11_lmac_assoc_timeout_cb(struct timer *timer) {
  struct dot11_lmac_sta *sta = sta_of<offsetof(struct dot11_lmac_sta, assoc_timer)>(timer);
  struct packet *req = sta->cached_assoc[0];
  if (!req)
    return;
  u32 age = dot11_lmac_now_ms() - sta->assoc_req_time;
  unsigned resp = dot11_fc_subtype(dot11_fc_of(req->data)) == DOT11_REASSOC_REQ ? DOT11_REASSOC_RESP : DOT11_ASSOC_RESP;
  if ((sta->state & (DOT11_LMAC_AUTHENTICATED | DOT11_LMAC_ASSOCIATED)) == DOT11_LMAC_AUTHENTICATED &&
      !sta->assoc_deferred && age >= tu_to_ms(sta->mib.assoc_timeout.get()) && !lmac_manager_attached(sta)) {
    dot11_lmac_send_assoc_resp(sta, resp, 0);
    // The response may have failed in txh_assoc_resp, which then drops the request.
    req = sta->cached_assoc[0];
    if (!req)
      return;
  }
  if (age < WINDOW_MS) {
    retransmit(sta, req, age);
    u32 next = age < INTERVAL_MS ? age : INTERVAL_MS;
    lmac_timer_start(sta, &sta->assoc_timer, next ? next : 1, dot11_lmac_assoc_timeout_cb);
    return;
  }
  LMAC_LOG(sta->bss, 1, "%s from STA " LMAC_MACF " timed out after %u.%02us", dot11_frame_name(dot11_fc_of(req->data)),
           LMAC_MAC(sta->mib.sta), age / 1000, (age % 1000) / 10);
  if (sta->state & DOT11_LMAC_ASSOCIATED)
    dot11_lmac_send_disassoc(sta, 1);
  else
    dot11_lmac_send_assoc_resp(sta, resp, 1);
  dot11_lmac_recv_disassoc(sta, 1);
}

// A running timer without authentication means that the station gave up before it got an answer.
// Half the time it waited becomes the new limit: after 60 ms it is 30 ms, or 29 TU.
void dot11_lmac_auth_aborted(struct dot11_lmac_sta *sta) {
  if (!timer_ispending(&sta->auth_timer) || (sta->state & DOT11_LMAC_AUTHENTICATED))
    return;
  u32 elapsed = dot11_lmac_now_ms() - sta->auth_req_time;
  LMAC_LOG(sta->bss, 1, "Authentication aborted after %u ms by STA " LMAC_MACF, elapsed, LMAC_MAC(sta->mib.sta));
  dot11_lmac_adjust_timeouts(sta, elapsed / 2);
}

void dot11_lmac_assoc_aborted(struct dot11_lmac_sta *sta) {
  if (!timer_ispending(&sta->assoc_timer) || (sta->state & DOT11_LMAC_ASSOCIATED))
    return;
  u32 elapsed = dot11_lmac_now_ms() - sta->assoc_req_time;
  LMAC_LOG(sta->bss, 1, "Association aborted after %u ms by STA " LMAC_MACF, elapsed, LMAC_MAC(sta->mib.sta));
  dot11_lmac_adjust_timeouts(sta, elapsed / 2);
}

// Lowers both timeouts, whichever exchange was aborted, and never raises one. An abort after 30 ms
// asks for 15 TU and gets the floor of 20. The casts lose nothing, as the value is below a 16-bit
// one by then.
void dot11_lmac_adjust_timeouts(struct dot11_lmac_sta *sta, u32 ms) {
  u32 tu = static_cast<u32>((static_cast<u64>(ms) * 1000 + 512) / 1024);
  if (tu < TIMEOUT_FLOOR_TU) {
    tu = TIMEOUT_FLOOR_TU;
    ms = tu_to_ms(static_cast<u16>(tu));
  }
  if (tu < sta->mib.auth_timeout.get()) {
    LMAC_LOG(sta->bss, 1, "Adjusting authentication timeout to %u ms for STA " LMAC_MACF, ms, LMAC_MAC(sta->mib.sta));
    sta->mib.auth_timeout.set(static_cast<u16>(tu));
  }
  if (tu < sta->mib.assoc_timeout.get()) {
    LMAC_LOG(sta->bss, 1, "Adjusting association timeout to %u ms for STA " LMAC_MACF, ms, LMAC_MAC(sta->mib.sta));
    sta->mib.assoc_timeout.set(static_cast<u16>(tu));
  }
}

// The old timer is stopped in any case, so calling this for a station that is not associated or
// has no idle period just switches the check off. A delay of 0 makes the callback run at once and
// work out the real delay.
void dot11_lmac_start_liveness(struct dot11_lmac_sta *sta, u32 seconds) {
  lmac_timer_stop(sta, &sta->liveness_timer);
  if ((sta->state & DOT11_LMAC_ASSOCIATED) && sta->mib.max_idle_period.get() != 0)
    lmac_timer_start(sta, &sta->liveness_timer, cap_ms(seconds), dot11_lmac_send_nullfunc);
}

void dot11_lmac_start_inactivity(struct dot11_lmac_sta *sta, u32 seconds) {
  lmac_timer_stop(sta, &sta->inactivity_timer);
  if ((sta->state & DOT11_LMAC_ASSOCIATED) && sta->mib.check_interval.get() != 0)
    lmac_timer_start(sta, &sta->inactivity_timer, cap_ms(seconds), dot11_lmac_inactivity_cb);
}

void dot11_lmac_send_nullfunc(struct timer *timer) {
  struct dot11_lmac_sta *sta = sta_of<offsetof(struct dot11_lmac_sta, liveness_timer)>(timer);
  struct dot11_lmac_bss *bss = sta->bss;
  dot11_lmac_update_cache(sta);
  u32 idle;
  // The idle time from idle_query is preferred; without that operation, or when it fails, the time
  // since last_rx serves.
  if (!bss->ops.idle_query || bss->ops.idle_query(sta, &idle, nullptr) < 0)
    idle = dot11_lmac_now_s() - sta->mib.last_rx.get();
  u32 d = idle_to_s(sta->mib.max_idle_period.get());
  if (idle <= ALIVE_S || static_cast<u64>(idle) + PROBE_LEAD_S < d) {
    if (sta->liveness_count != 0) {
      // The station answered a check, but rx_chain drops its Null frames, so the high-level side
      // is told through a generated one.
      dot11_lmac_recv_nullfunc(sta);
      sta->liveness_count = 0;
    }
    // Sleep until the checks are due: a period of 300 s with 50 s idle leaves 300 - 50 - 8 = 242
    // s.
    u64 left = static_cast<u64>(idle) + PROBE_LEAD_S < d ? d - idle - PROBE_LEAD_S : 1;
    dot11_lmac_start_liveness(sta, static_cast<u32>(left > 1 ? left : 1));
    return;
  }
  // With a period of 307 s the first check goes out at 299 s idle, and the ninth run, at 307 s,
  // disconnects without sending another.
  if (++sta->liveness_count > PROBES) {
    LMAC_LOG(bss, 1, "Disconnecting STA " LMAC_MACF " due to STA inactivity", LMAC_MAC(sta->mib.sta));
    disconnect(sta, 4);
    return;
  }
  LMAC_LOG(bss, 3, "STA " LMAC_MACF " not heard in %u sec - liveness check #%u", LMAC_MAC(sta->mib.sta), idle,
           sta->liveness_count);
  struct packet *p = packet_alloc(bss->pool, 0);
  if (!p || dot11_make_nullfunc(p, bss->mib.bssid, sta->mib.sta, false, 0) < 0) {
    LMAC_ALWAYS(bss, "Out of buffer space");
  } else {
    dot11_lmac_set_flags(p, DOT11_LMAC_GENERATED);
    dot11_lmac_tx_chain(sta, p, false);
  }
  packet_free(p);
  dot11_lmac_start_liveness(sta, 1);
}

// The counterpart for the high-level side: idle is how long that side has sent nothing to this
// station.
void dot11_lmac_inactivity_cb(struct timer *timer) {
  struct dot11_lmac_sta *sta = sta_of<offsetof(struct dot11_lmac_sta, inactivity_timer)>(timer);
  struct dot11_lmac_bss *bss = sta->bss;
  dot11_lmac_update_cache(sta);
  u32 idle;
  if (!bss->ops.idle_query || bss->ops.idle_query(sta, nullptr, &idle) < 0)
    idle = dot11_lmac_now_s() - sta->mib.last_tx.get();
  u32 i = sta->mib.check_interval.get(), m = bss->mib.inactivity_multiplier;
  // With an interval of 60 s and 45 s idle, look again in 15 s.
  if (idle < i) {
    dot11_lmac_start_inactivity(sta, i - idle);
    return;
  }
  // With an interval of 60 s and a multiplier of 3, pings go up from 60 s idle and the station is
  // disconnected at 180 s. The ping is a Null frame as if from the station, and a reaction to it
  // refreshes last_tx. The product is taken in 64 bits so that it cannot wrap.
  if (static_cast<u64>(idle) < static_cast<u64>(i) * m) {
    LMAC_LOG(bss, 3, "No response to STA " LMAC_MACF " in %u sec - sending Nullfunc ping", LMAC_MAC(sta->mib.sta), idle);
    dot11_lmac_recv_nullfunc(sta);
    if (i)
      dot11_lmac_start_inactivity(sta, i);
    return;
  }
  LMAC_LOG(bss, 1, "Disconnecting STA " LMAC_MACF " due to BSS inactivity", LMAC_MAC(sta->mib.sta));
  disconnect(sta, 8);
}

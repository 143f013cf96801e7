// Station records, the run loop of the authenticator's machines, the R1KH
// transition table with the states that tear a station down or start it
// over, and the station status operations.
#include "wlan/auth_rsna.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "clock.h"
#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/mgmt.h"

namespace {

// The station's address is passed as the first format argument, so each format must contain
// DOT11_MAC_FMT before its other conversions. __VA_OPT__ drops the comma when nothing else
// follows.
#define STA_LOG(rsna, level, fmt, ...) \
  DOT11_AUTH_LOG((rsna)->auth, level, fmt, DOT11_MAC_ARGS((rsna)->mib.sta) __VA_OPT__(, ) __VA_ARGS__)

bool rsn_on(const struct dot11_auth *auth) { return (auth->config.options & DOT11_AUTH_OPT_RSN) != 0; }

void stop_timer(struct dot11_auth *auth, struct timer *timer) {
  if (auth->ops.timer_stop)
    auth->ops.timer_stop(auth, timer);
}

// The record is linked in the authenticator's `stations`.
bool listed(const struct dot11_rsna *rsna) { return rsna->link._next != &rsna->link; }

// Does nothing for a record that is not listed, so it may be called more than once. The removal
// and the counter change together, which keeps GNoStations equal to the length of the list.
void unlist(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  if (!listed(rsna))
    return;
  list_remove(&rsna->link);
  assert(auth->_impl.GNoStations > 0);
  auth->_impl.GNoStations--;
}

void free_rsnie(struct dot11_rsna *rsna) {
  free(rsna->_impl.rsnie);
  rsna->_impl.rsnie = nullptr;
}

void free_identity(struct dot11_rsna *rsna) {
  // The string is wiped over its full length before it is freed, and the pointer is cleared so
  // that a second call finds nothing to do.
  if (rsna->pmksa.identity) {
    secure_memzero(rsna->pmksa.identity, strlen(rsna->pmksa.identity));
    free(rsna->pmksa.identity);
    rsna->pmksa.identity = nullptr;
  }
}

void run_unless_running(struct dot11_auth *auth, struct dot11_rsna *rsna) {
  if (!auth->running)
    dot11_auth_run(auth, rsna);
}

// Picks out a pairwise EAPOL-Key frame that is not a request from the station. It says nothing
// about the MIC, which the callers judge separately.
bool is_key_response(const struct dot11_rsna *rsna) {
  return rsna->flags.EAPOLKeyReceived && rsna->flags.Pair && !rsna->flags.Request;
}

// The station went through Open System authentication and a first
// association: the states from that association on.
bool associated_by_open_system(const struct dot11_rsna *rsna) {
  // FT_INIT_AUTH is left out because the first association has its own transition there. The
  // states of the FT exchange are left out too.
  if (rsna->auth_alg != DOT11_AUTH_ALG_OPEN)
    return false;
  switch (rsna->r1kh_state) {
    case DOT11_R1KH_FT_INIT_ASSOC:
    case DOT11_R1KH_FT_INIT_GET_R1_SA:
    case DOT11_R1KH_FT_INIT_R1_SA:
    case DOT11_R1KH_FT_PTK_START:
    case DOT11_R1KH_FT_PTK_CALC_NEGOTIATING:
    case DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3:
    case DOT11_R1KH_FT_PTK_INIT_DONE:
    case DOT11_R1KH_OPEN_DONE:
      return true;
  }
  return false;
}

}  // namespace

// The index is the state number, so the order of the rows must match the state constants. The four
// machines share one numbering: R1KH has 1 to 16, the empty rows belong to the others, and 0 means
// not started.
const struct dot11_rsna_state_row dot11_r1kh_states[DOT11_AUTH_STATES] = {
    {},
    {"DISCONNECT", dot11_r1kh_DISCONNECT},
    {"DISCONNECTED", dot11_r1kh_DISCONNECTED},
    {"R1_START", dot11_r1kh_R1_START},
    {"FT_INIT_AUTH", dot11_r1kh_FT_INIT_AUTH},
    {"FT_INIT_ASSOC", dot11_r1kh_FT_INIT_ASSOC},
    {"FT_INIT_GET_R1_SA", dot11_r1kh_FT_INIT_GET_R1_SA},
    {"FT_INIT_R1_SA", dot11_r1kh_FT_INIT_R1_SA},
    {"FT_PTK_START", dot11_r1kh_FT_PTK_START},
    {"FT_PTK_CALC_NEGOTIATING", dot11_r1kh_FT_PTK_CALC_NEGOTIATING},
    {"FT_PTK_CALC_NEGOTIATING3", dot11_r1kh_FT_PTK_CALC_NEGOTIATING3},
    {"FT_PTK_INIT_DONE", dot11_r1kh_FT_PTK_INIT_DONE},
    {"FT_AUTH", dot11_r1kh_FT_AUTH},
    {"FT_GET_PMK_R1_SA", dot11_r1kh_FT_GET_PMK_R1_SA},
    {"FT_PMK_R1_SA_RECD", dot11_r1kh_FT_PMK_R1_SA_RECD},
    {"FT_HANDSHAKE_DONE", dot11_r1kh_FT_HANDSHAKE_DONE},
    {"OPEN_DONE", dot11_r1kh_OPEN_DONE},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
};

// Seventeen empty rows put IDLE at state 17, right after the last R1KH state, and REKEYNEGOTIATING
// at 20.
const struct dot11_rsna_state_row dot11_gtk_states[DOT11_AUTH_STATES] = {
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {"IDLE", dot11_gtk_IDLE},
    {"KEYERROR", dot11_gtk_KEYERROR},
    {"REKEYESTABLISHED", dot11_gtk_REKEYESTABLISHED},
    {"REKEYNEGOTIATING", dot11_gtk_REKEYNEGOTIATING},
    {}, {}, {}, {}, {}, {}, {}, {},
};

// These rows take states 21 to 23. Their handlers work on the authenticator, not on one station,
// hence the different row type.
const struct dot11_auth_state_row dot11_group_states[DOT11_AUTH_STATES] = {
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {"GTK_INIT", dot11_group_GTK_INIT},
    {"SETKEYS", dot11_group_SETKEYS},
    {"SETKEYSDONE", dot11_group_SETKEYSDONE},
    {}, {}, {}, {}, {},
};

// The last block of the numbering, states 24 to 28.
const struct dot11_auth_state_row dot11_countermeasures_states[DOT11_AUTH_STATES] = {
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {"COUNTERMEASURES_INIT", dot11_countermeasures_INIT},
    {"COUNTERMEASURES_UPDATE", dot11_countermeasures_UPDATE},
    {"COUNTERMEASURES_INVOKE", dot11_countermeasures_INVOKE},
    {"COUNTERMEASURES_WAIT", dot11_countermeasures_WAIT},
    {"COUNTERMEASURES_RESUME", dot11_countermeasures_RESUME},
};

const char *dot11_auth_state_name(unsigned state) {
  if (state == 0 || state >= DOT11_AUTH_STATES)
    return "";
  // As the numbers do not overlap, at most one table has a handler for a given state. Two loops
  // are needed because station rows and authenticator rows are different types.
  for (const auto *table : {dot11_r1kh_states, dot11_gtk_states})
    if (table[state].handler)
      return table[state].name;
  for (const auto *table : {dot11_group_states, dot11_countermeasures_states})
    if (table[state].handler)
      return table[state].name;
  return "";
}

void dot11_r1kh_enter(struct dot11_rsna *rsna, u8 state) {
  assert(state > 0 && state < DOT11_AUTH_STATES && dot11_r1kh_states[state].handler);
  STA_LOG(rsna, 2, "802.11 R1KH " DOT11_MAC_FMT " entering state %s", dot11_r1kh_states[state].name);
  // The handler runs while r1kh_state still holds the previous state, so code called from it sees
  // where the station came from. A negative result does not stop the transition: it raises
  // Disconnect, which the next step turns into DISCONNECT.
  if (dot11_r1kh_states[state].handler(rsna) < 0)
    rsna->flags.Disconnect = 1;
  rsna->r1kh_state = state;
  // Entering the same state again counts as well. dot11_auth_recv_mlme compares this counter
  // before and after a run to learn whether the request was acted on.
  rsna->_impl.r1kh_entries++;
}

void dot11_gtk_enter(struct dot11_rsna *rsna, u8 state) {
  assert(state > 0 && state < DOT11_AUTH_STATES && dot11_gtk_states[state].handler);
  STA_LOG(rsna, 2, "802.11 RSNA " DOT11_MAC_FMT " entering state %s", dot11_gtk_states[state].name);
  // A failure in the group key machine ends the whole station, because Disconnect is read by the
  // R1KH machine.
  if (dot11_gtk_states[state].handler(rsna) < 0)
    rsna->flags.Disconnect = 1;
  rsna->gtk_state = state;
}

void dot11_group_enter(struct dot11_auth *auth, u8 state) {
  assert(state > 0 && state < DOT11_AUTH_STATES && dot11_group_states[state].handler);
  DOT11_AUTH_LOG(auth, 2, "802.11 Authenticator entering state %s", dot11_group_states[state].name);
  // Authenticator handlers report no failure here, as there is no single station to disconnect.
  dot11_group_states[state].handler(auth);
  auth->group_state = state;
}

void dot11_countermeasures_enter(struct dot11_auth *auth, u8 state) {
  assert(state > 0 && state < DOT11_AUTH_STATES && dot11_countermeasures_states[state].handler);
  DOT11_AUTH_LOG(auth, 2, "802.11 Authenticator entering state %s", dot11_countermeasures_states[state].name);
  dot11_countermeasures_states[state].handler(auth);
  auth->cm_state = state;
}

int dot11_rsna_init(struct dot11_auth *auth, struct dot11_rsna *rsna, const u8 *sta) {
  // An FT authentication over the DS may have left an interim record for this station. Adopting it
  // keeps what that exchange established, so the memset further down must not be reached in this
  // case.
  if (auth->cache && dot11_r0kh_adopt_interim(auth->cache, rsna, auth->config.dot11BSSID, sta) == 0) {
    rsna->auth = auth;
    STA_LOG(rsna, 2, "Using existing RSNA for " DOT11_MAC_FMT " from FT over-the-DS authentication");
    // Authenticated is cleared so that dot11_auth_authenticate does not return early and the
    // authenticated callback is called for the adopted station.
    rsna->flags.Authenticated = 0;
    list_init(&rsna->link);
    dot11_auth_authenticate(rsna);
    if (auth->config.dot11FTReassociationDeadline && auth->ops.timer_start) {
      // The signed difference stays right when the 32-bit clock wraps: a deadline of 5 at clock
      // 0xfffffffb leaves 10 milliseconds. A deadline already passed gives a negative value and
      // the timer is started with 0.
      s32 left = static_cast<s32>(rsna->reassoc_deadline - clock_ms());
      auth->ops.timer_start(auth, &rsna->sta_timer, left > 0 ? static_cast<u32>(left) : 0,
                            dot11_auth_reassoc_deadline_cb);
    }
    return 0;
  }
  // The record is wiped without releasing anything, so it must not own frames, elements or timers
  // when it is passed in.
  memset(rsna, 0, sizeof *rsna);
  memcpy(rsna->mib.sta, sta, 6);
  memcpy(rsna->mib.dot11BSSID, auth->config.dot11BSSID, 6);
  rsna->auth = auth;
  list_init(&rsna->link);
  list_init(&rsna->r1khs_link);
  if (rsn_on(auth))
    rsna->mib.flags |= DOT11_ASSOC_PROTECTED;
  if (auth->cache && dot11_r0kh_attach(auth->cache, rsna) != 0)
    return -1;
  return 0;
}

void dot11_rsna_fini(struct dot11_rsna *rsna) {
  // A record without an authenticator was not initialised, so there is nothing to release.
  if (!rsna || !rsna->auth)
    return;
  struct dot11_auth *auth = rsna->auth;
  // A station whose R1KH machine runs is torn down by the machines, in
  // order (whether the group machine started does not matter: an Open
  // System station has none). One that never started is at most
  // authenticated. When the machines could not finish (a run in progress,
  // a group handshake holding the R1KH machine), the end is reported in
  // order all the same, so that the authenticator keeps no link to a
  // record that goes away.
  if (rsna->r1kh_state != 0) {
    rsna->flags.Disconnected = 1;
    run_unless_running(auth, rsna);
  }
  // The order is fixed by the asserts in these operations: authorization ends first, then
  // association, then authentication. After a complete run of the machines the three flags are
  // already clear and nothing happens here.
  if (rsna->flags.Authorized)
    dot11_auth_deauthorize(rsna);
  if (rsna->flags.Associated)
    dot11_auth_disassociate(rsna);
  if (rsna->flags.Authenticated)
    dot11_auth_deauthenticate(rsna);
  unlist(rsna);
  // The station may still be counted among those a group rekey waits for. That is remembered here,
  // and the group machine is run at the very end, once the record is unlisted and stripped.
  const bool gave_back = rsna->flags.GUpdateStationKeys && auth->_impl.GKeyDoneStations > 0;
  if (gave_back)
    auth->_impl.GKeyDoneStations--;
  rsna->flags.GUpdateStationKeys = 0;

  // The timers are embedded in the record, so they have to be stopped before its memory can go
  // away.
  stop_timer(auth, &rsna->sta_timer);
  stop_timer(auth, &rsna->eapol_timer);
  stop_timer(auth, &rsna->pmk_rekey_timer);
  if (auth->cache)
    dot11_r0kh_detach(rsna);
  for (struct packet **slot : {&rsna->_impl.cached_auth[0], &rsna->_impl.cached_auth[1],
                               &rsna->_impl.cached_assoc[0], &rsna->_impl.cached_assoc[1]})
    dot11_rsna_release_frame(slot);
  free_identity(rsna);
  free_rsnie(rsna);
  secure_memzero(&rsna->pmksa, sizeof rsna->pmksa);
  secure_memzero(rsna->ptk, sizeof rsna->ptk);
  // A rekey that waited for this station alone completes now.
  if (gave_back && auth->_impl.GKeyDoneStations == 0 && !auth->running)
    dot11_auth_run(auth, nullptr);
}

// A reason of 0 lets DISCONNECT work out the reason itself. When a run is already in progress the
// request is not lost, since dot11_rsna_clear_events leaves Disconnect alone.
void dot11_auth_disconnect(struct dot11_rsna *rsna, u16 reason) {
  rsna->flags.Disconnect = 1;
  rsna->disconnect_reason = reason;
  run_unless_running(rsna->auth, rsna);
}

void dot11_auth_update(struct dot11_rsna *rsna) { run_unless_running(rsna->auth, rsna); }

void dot11_rsna_clear_events(struct dot11_rsna *rsna) {
  struct dot11_rsna_flags &f = rsna->flags;
  // These events last for one step of the station. Disconnect, ReAuthenticationRequest, PTKRequest
  // and MICVerified are not among them and stay set until other code clears them.
  f.Init = f.Disconnected = f.AuthReceived = f.AssocReceived = f.ReassocReceived = 0;
  f.EAPOLKeyReceived = f.TimeoutEvt = f.SATimeout = f.DeadlineExpired = 0;
}

namespace {

void clear_group_events(struct dot11_auth *auth) {
  // The counterpart for the authenticator's own events. The flag for active countermeasures is a
  // condition, not an event, and is kept.
  auth->_impl.GInit = 0;
  auth->flags = static_cast<u8>(auth->flags & ~(DOT11_AUTH_MIC_FAILURE | DOT11_AUTH_CM_TIMER_EXPIRED));
}

void group_phase(struct dot11_auth *auth) {
  // Without RSN the group machines are not stepped, but their events are dropped all the same, so
  // a GInit set by a received frame does not linger.
  if (!rsn_on(auth)) {
    clear_group_events(auth);
    return;
  }
  for (;;) {
    int group = dot11_group_step(auth);
    // The option is read again because the step may have changed it.
    if (!rsn_on(auth)) {
      clear_group_events(auth);
      return;
    }
    int countermeasures = dot11_countermeasures_step(auth);
    clear_group_events(auth);
    // The loop goes on until neither machine moves. Events are gone after the first round, so
    // later rounds move on the states and the remaining conditions.
    if (!countermeasures && !group)
      return;
  }
}

int step_station(struct dot11_rsna *rsna) {
  // Both machines see the same events, R1KH first, and the events are cleared after both have
  // looked.
  int moves = dot11_r1kh_step(rsna);
  moves += dot11_gtk_step(rsna);
  dot11_rsna_clear_events(rsna);
  return moves;
}

}  // namespace

// Steps the group machines and the stations over and over until a full pass moves no station. rsna
// may be null; it names a station that must be stepped even when it is not in the list, as before
// its first association.
void dot11_auth_run(struct dot11_auth *auth, struct dot11_rsna *rsna) {
  auth->running = 1;
  for (;;) {
    group_phase(auth);
    int moves = 0;
    for (struct list *l = list_head(&auth->stations), *next; l != &auth->stations; l = next) {
      // The successor is read before the step because a station that enters DISCONNECTED takes
      // itself off the list.
      next = l->_next;
      moves += step_station(list_entry(l, struct dot11_rsna, link));
    }
    if (list_isempty(&auth->stations) && !rsna) {
      // The last station may have just left the list: the group machines
      // see that before the run ends (a rekey that waited for it completes).
      if (moves)
        group_phase(auth);
      break;
    }
    if (rsna) {
      // A station that is also listed is stepped a second time here, but its events were cleared
      // by the first step, so a frame is not handled twice.
      moves += step_station(rsna);
      if (auth->cache)
        dot11_cache_age(auth->cache, rsna);
    }
    // After any move another pass is made, starting with the group machines, since one station's
    // change can complete or request a group rekey.
    if (moves == 0)
      break;
  }
  auth->running = 0;
}

// Makes at most one transition and returns 1 if it did, 0 if not; longer chains come from the loop
// in dot11_auth_run.
int dot11_r1kh_step(struct dot11_rsna *rsna) {
  const struct dot11_auth *auth = rsna->auth;
  const struct dot11_rsna_flags &f = rsna->flags;
  // A station that associates again, at any point after its first
  // association, starts over as a new association: its new element has
  // already replaced the old one, and a group key handshake it was in
  // does not hold that up.
  const bool associates_again = (f.AssocReceived || f.ReassocReceived) && associated_by_open_system(rsna);
  if (!associates_again)
    switch (rsna->gtk_state) {
      // While a group key handshake is under way the R1KH machine stands still. A Disconnect
      // raised meanwhile stays in its flag and is acted on once the group machine has left these
      // states.
      case DOT11_GTK_KEYERROR:
      case DOT11_GTK_REKEYESTABLISHED:
      case DOT11_GTK_REKEYNEGOTIATING:
        return 0;
    }
  const u8 limit = auth->config.dot11RSNAConfigPairwiseUpdateCount;
  u8 next = 0;
  // The order of these tests is a priority: a start beats everything, ending the station beats a
  // new association, and the transitions of the current state are looked at last.
  if (f.Init)
    next = DOT11_R1KH_R1_START;
  else if (f.Disconnect || f.DeadlineExpired || f.SATimeout)
    next = DOT11_R1KH_DISCONNECT;
  else if (f.Disconnected)
    next = DOT11_R1KH_DISCONNECTED;
  else if (associates_again)
    next = DOT11_R1KH_FT_INIT_ASSOC;
  else
    switch (rsna->r1kh_state) {
      case 0:
      case DOT11_R1KH_OPEN_DONE:
        break;
      // These two need no event, so the run loop carries a station from DISCONNECT through
      // DISCONNECTED to R1_START.
      case DOT11_R1KH_DISCONNECT:
        next = DOT11_R1KH_DISCONNECTED;
        break;
      case DOT11_R1KH_DISCONNECTED:
        next = DOT11_R1KH_R1_START;
        break;
      case DOT11_R1KH_R1_START:
        if (f.AuthReceived && rsna->auth_alg == DOT11_AUTH_ALG_OPEN)
          next = DOT11_R1KH_FT_INIT_AUTH;
        else if (f.AuthReceived && (rsna->auth_alg & ~DOT11_AUTH_ALG_DS) == DOT11_AUTH_ALG_FT)
          next = DOT11_R1KH_FT_AUTH;
        break;
      case DOT11_R1KH_FT_INIT_AUTH:
        if (f.AssocReceived || f.ReassocReceived)
          next = DOT11_R1KH_FT_INIT_ASSOC;
        break;
      case DOT11_R1KH_FT_INIT_ASSOC:
        next = rsn_on(auth) ? DOT11_R1KH_FT_INIT_GET_R1_SA : DOT11_R1KH_OPEN_DONE;
        break;
      case DOT11_R1KH_FT_INIT_GET_R1_SA:
        // Without a key holder there is nothing to wait for. With one, the state stays until a
        // result is present, and a failure is tested before a pushed key.
        if (!rsna->r0kh)
          next = DOT11_R1KH_FT_INIT_R1_SA;
        else if (dot11_r0kh_result(rsna) & DOT11_R0KH_RESULT_FAILED)
          next = DOT11_R1KH_DISCONNECT;
        else if (dot11_r0kh_result(rsna) & DOT11_R0KH_RESULT_PUSHED)
          next = DOT11_R1KH_FT_INIT_R1_SA;
        break;
      case DOT11_R1KH_FT_INIT_R1_SA:
        next = DOT11_R1KH_FT_PTK_START;
        break;
      case DOT11_R1KH_FT_PTK_START:
        if (is_key_response(rsna))
          next = DOT11_R1KH_FT_PTK_CALC_NEGOTIATING;
        else if (f.TimeoutEvt)
          next = rsna->ptk_retries > limit ? DOT11_R1KH_DISCONNECT : DOT11_R1KH_FT_PTK_START;
        else if (f.ReAuthenticationRequest)
          next = DOT11_R1KH_FT_INIT_GET_R1_SA;
        break;
      case DOT11_R1KH_FT_PTK_CALC_NEGOTIATING:
        // A new response is taken first by entering the state again. Its event is cleared after
        // this step, so the next pass reaches the MICVerified test and decides on the result.
        if (is_key_response(rsna))
          next = DOT11_R1KH_FT_PTK_CALC_NEGOTIATING;
        else if (f.MICVerified)
          next = f.IEMatch ? DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3 : DOT11_R1KH_DISCONNECT;
        else if (f.TimeoutEvt)  // answered only by 2/4s that failed: counts as unanswered
          next = rsna->ptk_retries > limit ? DOT11_R1KH_DISCONNECT : DOT11_R1KH_FT_PTK_START;
        break;
      case DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3:
        if (is_key_response(rsna) && f.MICVerified)
          next = DOT11_R1KH_FT_PTK_INIT_DONE;
        else if (f.TimeoutEvt)
          next = rsna->ptk_retries > limit ? DOT11_R1KH_DISCONNECT : DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3;
        break;
      case DOT11_R1KH_FT_PTK_INIT_DONE:
      case DOT11_R1KH_FT_HANDSHAKE_DONE:
        // A new authentication goes back to fetching the key, while a request for a fresh PTK
        // keeps the key and starts one state later.
        if (f.ReAuthenticationRequest)
          next = DOT11_R1KH_FT_INIT_GET_R1_SA;
        else if (f.PTKRequest)
          next = DOT11_R1KH_FT_INIT_R1_SA;
        break;
      case DOT11_R1KH_FT_AUTH:
        // The detour through FT_GET_PMK_R1_SA is taken when there is a key holder that has not
        // delivered yet.
        next = rsna->r0kh && !(dot11_r0kh_result(rsna) & DOT11_R0KH_RESULT_PUSHED) ? DOT11_R1KH_FT_GET_PMK_R1_SA
                                                                                 : DOT11_R1KH_FT_PMK_R1_SA_RECD;
        break;
      case DOT11_R1KH_FT_GET_PMK_R1_SA:
        if (dot11_r0kh_result(rsna) & DOT11_R0KH_RESULT_PUSHED)
          next = DOT11_R1KH_FT_PMK_R1_SA_RECD;
        else if (dot11_r0kh_result(rsna) & DOT11_R0KH_RESULT_FAILED)
          next = DOT11_R1KH_DISCONNECT;
        break;
      case DOT11_R1KH_FT_PMK_R1_SA_RECD:
        // MICVerified is cleared for each new request in dot11_auth_recv_mlme, so here it belongs
        // to the reassociation that has just arrived. Without a valid one the station waits until
        // another event, such as DeadlineExpired, ends it.
        if (f.ReassocReceived && f.MICVerified)
          next = DOT11_R1KH_FT_HANDSHAKE_DONE;
        break;
      default:
        assert(false && "Invalid state");
    }
  if (!next)
    return 0;
  dot11_r1kh_enter(rsna, next);
  return 1;
}

int dot11_r1kh_DISCONNECT(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // A reason set by dot11_auth_disconnect wins. Otherwise it is derived from what the station was
  // doing, the 4-way handshake first, then the group handshake, the key holder and the
  // countermeasures.
  u16 reason = rsna->disconnect_reason;
  if (reason == 0) {
    if (rsna->ptk_retries > auth->config.dot11RSNAConfigPairwiseUpdateCount) {
      if (rsna->ptk_responses == 0)
        reason = 15;  // 4-way handshake timeout
      else if (!rsna->flags.MICVerified)
        reason = 14;  // MIC failure
      else if (!rsna->flags.IEMatch)
        reason = 17;  // element in the 4-way handshake differs
      else
        reason = 15;
      auth->config.dot11RSNA4WayHandshakeFailures++;
      rsna->mib.dot11RSNA4WayHandshakeFailures.set(rsna->mib.dot11RSNA4WayHandshakeFailures.get() + 1);
    } else if (rsna->gtk_state == DOT11_GTK_KEYERROR || rsna->_impl.gtk_timeout) {
      reason = 16;  // group key handshake timeout
    } else if (rsna->r0kh && (dot11_r0kh_result(rsna) & DOT11_R0KH_RESULT_FAILED)) {
      reason = 49;  // invalid PMKID
      // A failure left in place would disconnect the station again as soon as its next association
      // reached FT_INIT_GET_R1_SA.
      dot11_r0kh_clear_result(rsna, DOT11_R0KH_RESULT_FAILED);
    } else if (auth->flags & DOT11_AUTH_COUNTERMEASURES) {
      reason = 24;  // cipher suite rejected by policy
    } else {
      reason = 1;
    }
  }
  rsna->_impl.gtk_timeout = 0;
  if (rsna->flags.Authenticated)
    dot11_send_deauth(rsna, reason);
  // Disconnect must be cleared here: it outranks the per-state transitions, so the next step would
  // otherwise choose DISCONNECT again and the run would not end.
  rsna->flags.Disconnect = 0;
  rsna->disconnect_reason = 0;
  return 0;
}

int dot11_r1kh_DISCONNECTED(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // Unlisting does not stop the run for this station when it was passed to dot11_auth_run, which
  // steps it separately.
  unlist(rsna);
  // A station off the list owes no GTK: a rekey waiting for it must not
  // wait until the record is started again.
  if (rsna->flags.GUpdateStationKeys) {
    assert(auth->_impl.GKeyDoneStations > 0);
    auth->_impl.GKeyDoneStations--;
    rsna->flags.GUpdateStationKeys = 0;
  }
  if (auth->config.options & DOT11_AUTH_OPT_STRICT_REKEY) {
    DOT11_AUTH_LOG(auth, 1, "GTK rekeying triggered by strict rekey mode");
    // The departing station knows the current group key. The group machine sees the request on the
    // next pass of the run, which follows because this transition counts as a move.
    auth->_impl.GTKReKey = 1;
  }
  // Each operation asserts that the one before it has taken effect, so the order cannot be
  // changed. They also release the cached frames.
  dot11_auth_deauthorize(rsna);
  dot11_auth_disassociate(rsna);
  dot11_auth_deauthenticate(rsna);
  stop_timer(auth, &rsna->pmk_rekey_timer);
  free_rsnie(rsna);
  return 0;
}

int dot11_r1kh_R1_START(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // Clears what the last association negotiated, so that the next one cannot inherit a suite, an
  // algorithm or a failure status.
  struct dot11_assoc_record &m = rsna->mib;
  m.dot11DisassociateReason.set(0);
  m.dot11DeauthenticateReason.set(0);
  m.dot11AuthenticateFailStatus.set(0);
  m.dot11AssociateFailStatus.set(0);
  m.dot11ReassociateFailStatus.set(0);
  m.auth_alg = 0;
  m.dot11RSNAAuthenticationSuiteRequested.set(0);
  m.dot11RSNAPairwiseCipherRequested.set(0);
  m.dot11RSNAGroupCipherRequested.set(0);
  m.dot11RSNAAuthenticationSuiteSelected.set(0);
  m.dot11RSNAPairwiseCipherSelected.set(0);
  m.dot11RSNAGroupCipherSelected.set(0);
  // The flag and the counter go together: dropping the flag alone would leave a group rekey
  // waiting for a station that will not answer.
  if (rsna->flags.GUpdateStationKeys) {
    assert(auth->_impl.GKeyDoneStations > 0);
    auth->_impl.GKeyDoneStations--;
  }
  rsna->flags.GUpdateStationKeys = 0;
  rsna->flags.PInitAKeys = 0;
  rsna->flags.PTKValid = 0;
  rsna->ptk_retries = rsna->gtk_retries = rsna->ptk_responses = 0;
  // Must come before the wipe of pmksa, which holds the pointer to the identity; afterwards the
  // string could no longer be freed.
  free_identity(rsna);
  secure_memzero(&rsna->pmksa, sizeof rsna->pmksa);
  secure_memzero(rsna->anonce, sizeof rsna->anonce);
  secure_memzero(rsna->snonce, sizeof rsna->snonce);
  secure_memzero(rsna->ptk, sizeof rsna->ptk);
  rsna->auth_alg = 0;
  rsna->desc_type = 0;
  // A result from the previous association would let FT_INIT_GET_R1_SA pass before the new key
  // request is answered.
  if (rsna->r0kh)
    dot11_r0kh_clear_result(rsna, DOT11_R0KH_RESULT_PUSHED);
  rsna->replay_counter = 0;
  rsna->replay_window = 0;
  if (auth->ops.remove_key)
    auth->ops.remove_key(auth, rsna);
  dot11_auth_deauthorize(rsna);
  stop_timer(auth, &rsna->eapol_timer);
  stop_timer(auth, &rsna->sta_timer);
  return 0;
}

void dot11_auth_start_over(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  STA_LOG(rsna, 1, "STA " DOT11_MAC_FMT " associates again - starting over");
  // The disassociation below drops the cached request; the request just
  // accepted stays cached so that its retransmissions are answered.
  struct packet *request = rsna->_impl.cached_assoc[0];
  // The slot is emptied first so that dot11_auth_disassociate finds nothing to free in it. The old
  // response in slot 1 is dropped on purpose, as FT_INIT_ASSOC stores a new one.
  rsna->_impl.cached_assoc[0] = nullptr;
  if (rsn_on(auth) && auth->ops.remove_key)
    auth->ops.remove_key(auth, rsna);
  // Authorization has to end before association. The station remains authenticated and stays in
  // the list, so FT_INIT_ASSOC can associate it again right away.
  dot11_auth_deauthorize(rsna);
  dot11_auth_disassociate(rsna);
  dot11_rsna_release_frame(&rsna->_impl.cached_assoc[0]);
  rsna->_impl.cached_assoc[0] = request;
  // The new handshake hands over the current group key: a rekey does not
  // wait for this station any more, and a group key handshake under the old
  // PTK ends here.
  if (rsna->flags.GUpdateStationKeys) {
    assert(auth->_impl.GKeyDoneStations > 0);
    auth->_impl.GKeyDoneStations--;
  }
  rsna->flags.GUpdateStationKeys = 0;
  rsna->flags.PInitAKeys = 0;
  // The group machine is moved directly because the R1KH machine does not step while a group
  // handshake is open, and the new association would stall after this state.
  if (rsna->gtk_state != 0 && rsna->gtk_state != DOT11_GTK_IDLE)
    dot11_gtk_enter(rsna, DOT11_GTK_IDLE);
  rsna->flags.PTKValid = 0;
  // A request left from the old key would make FT_PTK_INIT_DONE start another handshake as soon as
  // the new one is finished.
  rsna->flags.PTKRequest = 0;
  secure_memzero(rsna->ptk, sizeof rsna->ptk);
  secure_memzero(rsna->anonce, sizeof rsna->anonce);
  secure_memzero(rsna->snonce, sizeof rsna->snonce);
  rsna->ptk_retries = rsna->gtk_retries = rsna->ptk_responses = 0;
  // The key holder has to answer for the new association; the old result must not stand in for it.
  if (rsna->r0kh)
    dot11_r0kh_clear_result(rsna, DOT11_R0KH_RESULT_PUSHED);
  stop_timer(auth, &rsna->eapol_timer);
  stop_timer(auth, &rsna->pmk_rekey_timer);
}

int dot11_r1kh_OPEN_DONE(struct dot11_rsna *rsna) {
  // An open network has no identity to report, hence the null. The timer stopped next was started
  // in FT_INIT_AUTH and would otherwise still run out.
  dot11_auth_authorize(rsna, nullptr);
  stop_timer(rsna->auth, &rsna->sta_timer);
  return 0;
}

void dot11_send_deauth(struct dot11_rsna *rsna, u16 reason) {
  struct dot11_auth *auth = rsna->auth;
  // The reason is recorded before the frame is built, so it is there even when no packet can be
  // had.
  auth->config.dot11DeauthenticateReason = reason;
  rsna->mib.dot11DeauthenticateReason.set(reason);
  struct packet *frame = packet_alloc(auth->meta, 0);
  if (!frame || dot11_make_deauth(frame, &auth->config, &rsna->mib, false, reason) != 0) {
    DOT11_AUTH_LOG(auth, 1, "Out of buffer space");
    packet_free(frame);
    return;
  }
  dot11_auth_send_dot11(rsna, frame);
  packet_free(frame);
}

void dot11_rsna_release_frame(struct packet **slot) {
  // Accepts an empty slot and leaves the slot null, so it can be called on the same slot
  // repeatedly.
  if (*slot) {
    packet_free(*slot);
    *slot = nullptr;
  }
}

void dot11_auth_authenticate(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  if (rsna->flags.Authenticated)
    return;
  // A station that is not authenticated can be neither associated nor authorized; the status
  // operations keep this order in both directions.
  assert(!rsna->flags.Associated);
  assert(!rsna->flags.Authorized);
  STA_LOG(rsna, 2, "STA " DOT11_MAC_FMT " authenticated");
  rsna->flags.Authenticated = 1;
  // The cached-PMKSA flag and the PMKID are written before the callback, so the callback can read
  // them from the association record.
  if (rsna->pmksa.flags & DOT11_PMKSA_CACHED)
    rsna->mib.flags |= DOT11_ASSOC_PMKSA_CACHED;
  else
    rsna->mib.flags &= static_cast<u8>(~DOT11_ASSOC_PMKSA_CACHED);
  memcpy(rsna->mib.dot11RSNAPMKIDUsed, rsna->pmksa.pmkid, sizeof rsna->mib.dot11RSNAPMKIDUsed);
  if (auth->ops.authenticated)
    auth->ops.authenticated(rsna);
}

void dot11_auth_associate(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // A repeated call is harmless and does not reach the callback. A station that really associates
  // anew must be disassociated first, as dot11_auth_start_over does.
  if (rsna->flags.Associated)
    return;
  assert(rsna->flags.Authenticated);
  assert(!rsna->flags.Authorized);
  STA_LOG(rsna, 2, "STA " DOT11_MAC_FMT " associated");
  rsna->flags.Associated = 1;
  if (auth->ops.associate)
    auth->ops.associate(rsna);
}

void dot11_auth_authorize(struct dot11_rsna *rsna, const char *identity) {
  struct dot11_auth *auth = rsna->auth;
  // The cached Authentication frames are released even for a station already authorized, because
  // this stands before the early return.
  dot11_rsna_release_frame(&rsna->_impl.cached_auth[0]);
  dot11_rsna_release_frame(&rsna->_impl.cached_auth[1]);
  if (rsna->flags.Authorized)
    return;
  assert(rsna->flags.Authenticated);
  assert(rsna->flags.Associated);
  STA_LOG(rsna, 2, "STA " DOT11_MAC_FMT " authorized");
  rsna->flags.Authorized = 1;
  const bool cached = rsna->pmksa.flags & DOT11_PMKSA_CACHED;
  // The configuration fields describe the station authorized last, while the same two values in
  // the association record belong to this station.
  auth->config.ft_options = static_cast<u8>(cached ? auth->config.ft_options | DOT11_AUTH_FT_PMKID_CACHED
                                                   : auth->config.ft_options & ~DOT11_AUTH_FT_PMKID_CACHED);
  memcpy(auth->config.dot11RSNAPMKIDUsed, rsna->pmksa.pmkid, sizeof auth->config.dot11RSNAPMKIDUsed);
  rsna->mib.flags = static_cast<u8>(cached ? rsna->mib.flags | DOT11_ASSOC_PMKSA_CACHED
                                           : rsna->mib.flags & ~DOT11_ASSOC_PMKSA_CACHED);
  memcpy(rsna->mib.dot11RSNAPMKIDUsed, rsna->pmksa.pmkid, sizeof rsna->mib.dot11RSNAPMKIDUsed);
  if (auth->ops.authorized)
    auth->ops.authorized(rsna, identity);
}

void dot11_auth_deauthorize(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // Does nothing for a station that is not authorized, so teardown code can call it without a test
  // of its own.
  if (!rsna->flags.Authorized)
    return;
  assert(rsna->flags.Authenticated);
  assert(rsna->flags.Associated);
  STA_LOG(rsna, 2, "STA " DOT11_MAC_FMT " deauthorized");
  rsna->flags.Authorized = 0;
  if (auth->ops.deauthorized)
    auth->ops.deauthorized(rsna);
}

void dot11_auth_disassociate(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // The release stands before the early return, and reject_disassociate relies on that to drop the
  // cached request of a station that is not associated.
  dot11_rsna_release_frame(&rsna->_impl.cached_assoc[0]);
  dot11_rsna_release_frame(&rsna->_impl.cached_assoc[1]);
  if (!rsna->flags.Associated)
    return;
  assert(rsna->flags.Authenticated);
  assert(!rsna->flags.Authorized);
  STA_LOG(rsna, 2, "STA " DOT11_MAC_FMT " disassociated");
  rsna->flags.Associated = 0;
  if (auth->ops.disassociate)
    auth->ops.disassociate(rsna);
}

void dot11_auth_deauthenticate(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // As with disassociation, the cached frames go even when the station is not authenticated, which
  // is what reject_deauthenticate needs.
  dot11_rsna_release_frame(&rsna->_impl.cached_auth[0]);
  dot11_rsna_release_frame(&rsna->_impl.cached_auth[1]);
  if (!rsna->flags.Authenticated)
    return;
  assert(!rsna->flags.Associated);
  assert(!rsna->flags.Authorized);
  STA_LOG(rsna, 2, "STA " DOT11_MAC_FMT " deauthenticated");
  rsna->flags.Authenticated = 0;
  if (auth->ops.deauthenticated)
    auth->ops.deauthenticated(rsna);
}

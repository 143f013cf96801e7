// Group keys: the authenticator's group machine that makes and installs
// the GTK, each station's GTK machine that delivers it in the group key
// handshake, and the rekey schedules by time and by packets.
#include <cassert>
#include <cstring>

#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_keys.h"
#include "wlan/auth_rsna.h"
#include "wlan/print.h"

namespace {

// A line of the station's authenticator; the arguments name the station
// where the text does.
#define RSNA_LOG(rsna, level, fmt, ...) DOT11_AUTH_LOG((rsna)->auth, level, fmt __VA_OPT__(, ) __VA_ARGS__)

// The largest delay whose milliseconds fit a u32: 4294967 * 1000 is 4294967000, while one second
// more would wrap to a delay under a second.
constexpr u32 kMaxDelaySeconds = 4294967;
// The largest 48-bit counter, preset before get_key_tsc is asked. A call that succeeds without
// writing a value then reads as a used-up counter, not as a fresh one.
constexpr u64 kTscUnknown = (u64{1} << 48) - 1;

bool rsn_on(const struct dot11_auth *auth) { return (auth->config.options & DOT11_AUTH_OPT_RSN) != 0; }

// Stops the timer first, so a pending run is replaced and not doubled. Both operations are
// optional; without timer_start the callback is not scheduled.
void arm(struct dot11_auth *auth, struct timer *timer, u32 ms, timer_callback callback) {
  if (auth->ops.timer_stop)
    auth->ops.timer_stop(auth, timer);
  if (auth->ops.timer_start)
    auth->ops.timer_start(auth, timer, ms, callback);
}

// Key indexes count from 1, the slots from 0: index 2 is GTK[1]. An index of 0 would point before
// the array, so GN and GM must be set first.
u8 *gtk_slot(struct dot11_auth *auth, u8 index) { return auth->_impl.GTK[index - 1]; }

// Writes into the slot of the current GN, so a caller sets GN before the call. Stepping GNonce
// first gives each key a nonce of its own under the same GMK.
void new_gtk(struct dot11_auth *auth) {
  dot11_nonce_increment(auth->_impl.GNonce, sizeof auth->_impl.GNonce, auth->_impl.Counter);
  dot11_derive_gtk(gtk_slot(auth, auth->_impl.GN), auth->_impl.GMK, auth->config.dot11BSSID, auth->_impl.GNonce);
}

// The station owed the new GTK: it no longer does.
void key_done(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // The count drops only while the flag is set, so a station is taken off once per rekey. One that
  // got its key through PInitAKeys alone was not counted.
  if (rsna->flags.GUpdateStationKeys) {
    assert(auth->_impl.GKeyDoneStations > 0);
    auth->_impl.GKeyDoneStations--;
  }
  rsna->flags.GUpdateStationKeys = 0;
  rsna->flags.PInitAKeys = 0;
}

}  // namespace

// Makes at most one transition per call; 1 says that a state was entered, 0 that the machine has
// nothing to do.
int dot11_group_step(struct dot11_auth *auth) {
  if (!rsn_on(auth))
    return 0;
  u8 next = 0;
  // GInit overrides every state. While it stays set, each call enters GTK_INIT again.
  if (auth->_impl.GInit) {
    next = DOT11_GROUP_GTK_INIT;
  } else {
    switch (auth->group_state) {
      case 0:
        break;
      case DOT11_GROUP_GTK_INIT:
        next = DOT11_GROUP_SETKEYSDONE;
        break;
      case DOT11_GROUP_SETKEYS:
        // A rekey asked for while one runs waits for it: the other slot
        // holds the key the AP sends with until every station has the new
        // one or has been let go, and a new GTK would overwrite it.
        if (auth->_impl.GKeyDoneStations == 0)
          next = DOT11_GROUP_SETKEYSDONE;
        break;
      case DOT11_GROUP_SETKEYSDONE:
        if (auth->_impl.GTKReKey)
          next = DOT11_GROUP_SETKEYS;
        break;
      default:
        assert(false && "Invalid state");
    }
  }
  if (!next)
    return 0;
  dot11_group_enter(auth, next);
  return 1;
}

// Starts over with both slots wiped, GN 1 and GM 2. No station is owed this first key, so the
// machine moves on to SETKEYSDONE without waiting.
int dot11_group_GTK_INIT(struct dot11_auth *auth) {
  secure_memzero(auth->_impl.GTK, sizeof auth->_impl.GTK);
  auth->_impl.GN = 1;
  auth->_impl.GM = 2;
  auth->_impl.GKeyDoneStations = 0;
  new_gtk(auth);
  return 0;
}

int dot11_group_SETKEYS(struct dot11_auth *auth) {
  // Cleared on entry, so a request that arrives during this rekey stays set and starts another
  // after SETKEYSDONE.
  auth->_impl.GTKReKey = 0;
  // Swaps the slots before the key is made: from GN 1 and GM 2 to GN 2 and GM 1. The new key lands
  // in GTK[1], and GTK[0] keeps the one in use.
  const u8 gn = auth->_impl.GN;
  auth->_impl.GN = auth->_impl.GM;
  auth->_impl.GM = gn;
  new_gtk(auth);
  // GNoStations must equal the length of the stations list, since each flag set below pays for one
  // decrement in key_done. With no stations the count is 0 and the next step goes on to
  // SETKEYSDONE.
  auth->_impl.GKeyDoneStations = auth->_impl.GNoStations;
  list_foreach(l, &auth->stations) list_entry(l, struct dot11_rsna, link)->flags.GUpdateStationKeys = 1;
  return 0;
}

int dot11_group_SETKEYSDONE(struct dot11_auth *auth) {
  const struct dot11_auth_config *c = &auth->config;
  // Method 2 rekeys by time, 3 by packets and 4 by both; other values schedule nothing.
  const unsigned method = (c->options & DOT11_AUTH_OPT_REKEY_MASK) >> 1;
  if (method == 2 || method == 4)
    dot11_auth_schedule_gtk_rekey(auth, c->dot11RSNAConfigGroupRekeyTime);
  if (method == 3 || method == 4)
    dot11_auth_schedule_tsc_check(auth);
  // After a rekey the key is installed only here, once no station is still owed it, so the AP does
  // not switch to it early.
  if (auth->ops.install_key)
    auth->ops.install_key(auth, nullptr, c->dot11RSNAConfigGroupCipher, auth->_impl.GN,
                          gtk_slot(auth, auth->_impl.GN), auth->_impl.key_length);
  return 0;
}

int dot11_gtk_step(struct dot11_rsna *rsna) {
  const struct dot11_auth *auth = rsna->auth;
  if (!rsn_on(auth))
    return 0;
  // In these states the station's machine stands still, even for Init. A pending
  // GUpdateStationKeys stays set and is acted on later.
  switch (rsna->r1kh_state) {
    case DOT11_R1KH_DISCONNECT:
    case DOT11_R1KH_DISCONNECTED:
    case DOT11_R1KH_FT_AUTH:
    case DOT11_R1KH_FT_GET_PMK_R1_SA:
      return 0;
    default:
      // Relies on the FT initiator states being numbered consecutively between these two.
      if (rsna->r1kh_state >= DOT11_R1KH_FT_INIT_AUTH && rsna->r1kh_state <= DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3)
        return 0;
  }
  const struct dot11_rsna_flags &f = rsna->flags;
  u8 next = 0;
  if (f.Init) {
    next = DOT11_GTK_IDLE;
  } else {
    switch (rsna->gtk_state) {
      case 0:
        break;
      case DOT11_GTK_KEYERROR:
      case DOT11_GTK_REKEYESTABLISHED:
        next = DOT11_GTK_IDLE;
        break;
      case DOT11_GTK_IDLE:
        if (f.GUpdateStationKeys || f.PInitAKeys)
          next = DOT11_GTK_REKEYNEGOTIATING;
        break;
      case DOT11_GTK_REKEYNEGOTIATING:
        // The answer must be a group frame, no Request, with a verified MIC. It is tested before
        // the timeout, so an answer wins when both are set.
        if (f.EAPOLKeyReceived && !f.Pair && !f.Request && f.MICVerified)
          next = DOT11_GTK_REKEYESTABLISHED;
        else if (f.TimeoutEvt)
          next = rsna->gtk_retries > auth->config.dot11RSNAConfigGroupUpdateCount ? DOT11_GTK_KEYERROR
                                                                                   : DOT11_GTK_REKEYNEGOTIATING;
        break;
      default:
        assert(false && "Invalid state");
    }
  }
  if (!next)
    return 0;
  dot11_gtk_enter(rsna, next);
  return 1;
}

// Zeroing the retries also marks the next message as the first of a new handshake, which makes
// REKEYNEGOTIATING take a new group_counter.
int dot11_gtk_IDLE(struct dot11_rsna *rsna) {
  if (rsna->auth->ops.timer_stop)
    rsna->auth->ops.timer_stop(rsna->auth, &rsna->eapol_timer);
  rsna->gtk_retries = 0;
  return 0;
}

// Entered for the first message and again for each retry; the GTK's counter is read anew each
// time.
int dot11_gtk_REKEYNEGOTIATING(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // Only answers to the messages of this handshake complete it.
  if (rsna->gtk_retries == 0)
    rsna->_impl.group_counter = rsna->replay_counter + 1;
  // A GTK that a rekey has made but not installed yet has sent nothing:
  // its counter is 0, and the owner, which does not know the key, is not
  // asked for it.
  u64 rsc = 0;
  bool ok = true;
  if (auth->group_state != DOT11_GROUP_SETKEYS) {
    rsc = kTscUnknown;
    ok = auth->ops.get_key_tsc && auth->ops.get_key_tsc(auth, nullptr, auth->_impl.GN, &rsc) >= 0;
  }
  if (!ok) {
    DOT11_AUTH_LOG(auth, 1, "Failed to get GTK TSC");
  } else {
    const bool rsn = rsna->desc_type == DOT11_EAPOL_DESC_RSN;
    struct packet *eapol =
        dot11_generate_eapol(rsna, true, true, false, false, rsn, rsc, auth->_impl.GNonce, nullptr, 0, true, false);
    if (eapol) {
      // Logged before its key data is encrypted: the line names what it carries.
      char text[256], retry[24] = "";
      if (rsna->gtk_retries)
        snprintf(retry, sizeof retry, " [retry %u]", rsna->gtk_retries);
      RSNA_LOG(rsna, 1, "Sending %s Group 1/2 to " DOT11_MAC_FMT "%s",
               dot11_print_eapol_key(eapol->data, eapol->length, text, sizeof text), DOT11_MAC_ARGS(rsna->mib.sta),
               retry);
    }
    if (!eapol || dot11_finalize_eapol(rsna, eapol, true) < 0)
      DOT11_AUTH_LOG(auth, 1, "Out of buffer space");
    else
      dot11_auth_send_eapol(rsna, eapol);
    packet_free(eapol);
  }
  // Counts the attempt and arms the timer even when nothing was sent, so repeated failures also
  // end in KEYERROR. With an update count of 3, the timeout after the fourth attempt finds 4 > 3
  // and gives up.
  rsna->gtk_retries++;
  arm(auth, &rsna->eapol_timer, 1000, dot11_auth_eapol_timeout_cb);
  return 0;
}

int dot11_gtk_REKEYESTABLISHED(struct dot11_rsna *rsna) {
  if (const struct packet *frame = rsna->frame) {
    char text[256];
    RSNA_LOG(rsna, 1, "Received %s Group 2/2 from " DOT11_MAC_FMT,
             dot11_print_eapol_key(frame->data, frame->length, text, sizeof text), DOT11_MAC_ARGS(rsna->mib.sta));
  }
  // The last station to get here brings GKeyDoneStations to 0, which lets the group machine
  // install the key.
  key_done(rsna);
  return 0;
}

int dot11_gtk_KEYERROR(struct dot11_rsna *rsna) {
  // Settles the station's debt before it is disconnected, so a silent station does not hold up the
  // rekey for the others.
  key_done(rsna);
  rsna->flags.Disconnect = 1;
  rsna->_impl.gtk_timeout = 1;
  return 0;
}

void dot11_auth_schedule_gtk_rekey(struct dot11_auth *auth, u32 seconds) {
  if (seconds > kMaxDelaySeconds)
    seconds = kMaxDelaySeconds;
  DOT11_AUTH_LOG(auth, 1, "Scheduling GTK rekeying in %u sec", seconds);
  // Replaces a rekey already scheduled; a delay of 0 therefore brings a timed one forward.
  arm(auth, &auth->gtk_rekey_timer, seconds * 1000, dot11_auth_gtk_rekey_cb);
}

void dot11_auth_schedule_tsc_check(struct dot11_auth *auth) {
  arm(auth, &auth->tsc_check_timer, 60000, dot11_auth_tsc_check_cb);
}

void dot11_auth_gtk_rekey_cb(struct timer *timer) {
  struct dot11_auth *auth = container_of(timer, struct dot11_auth, gtk_rekey_timer);
  // Only asks for the rekey; the group machine takes it up in SETKEYSDONE.
  auth->_impl.GTKReKey = 1;
  dot11_auth_run(auth, nullptr);
}

void dot11_auth_tsc_check_cb(struct timer *timer) {
  struct dot11_auth *auth = container_of(timer, struct dot11_auth, tsc_check_timer);
  u64 counter = kTscUnknown;
  // A failed read is no reason to rekey: the check is simply armed again. With a limit of 1000, a
  // counter of exactly 1000 already triggers.
  if (auth->ops.get_key_tsc && auth->ops.get_key_tsc(auth, nullptr, auth->_impl.GN, &counter) >= 0 &&
      counter >= auth->config.dot11RSNAConfigGroupRekeyPackets) {
    if (rsn_on(auth))
      dot11_auth_schedule_gtk_rekey(auth, 0);
    // The check is not armed again here; SETKEYSDONE does that once the new key is in place.
    return;
  }
  dot11_auth_schedule_tsc_check(auth);
}

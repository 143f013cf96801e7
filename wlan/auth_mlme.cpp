// Management frames of the authenticator: validation, the retransmission
// cache, the (re)association checks, Open System authentication, Probe,
// Deauthentication and Disassociation, the senders of management frames and
// the two R1KH states that answer the initial authentication and
// association.
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/auth_ie.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_rsna.h"
#include "wlan/dot11.h"
#include "wlan/frame.h"
#include "wlan/ie.h"
#include "wlan/mgmt.h"
#include "wlan/print.h"

namespace {

// These are bare subtype numbers as dot11_fc_subtype returns them from the frame control word, so
// they are compared without shifting or masking.
constexpr u8 SUBTYPE_ASSOC_REQ = 0;
constexpr u8 SUBTYPE_REASSOC_REQ = 2;
constexpr u8 SUBTYPE_PROBE_REQ = 4;
constexpr u8 SUBTYPE_DISASSOC = 10;
constexpr u8 SUBTYPE_AUTH = 11;
constexpr u8 SUBTYPE_DEAUTH = 12;
constexpr u8 SUBTYPE_ACTION = 13;
constexpr u8 CATEGORY_FT = 6;
constexpr u8 FT_ACTION_REQUEST = 1;
// Counts 1 + 6 + 6 bytes that follow the category byte. The category is read both as d[ie_offset -
// 1] and as d[24], so the elements of an FT Action frame begin at 25 + 13 = 38.
constexpr size_t FT_ACTION_FIXED = 13;  // action code, station address, target AP address
constexpr u8 IE_SSID = 0;
constexpr u8 IE_HT_CAPS = 45;
constexpr u8 IE_RSN = 48;
constexpr u8 IE_VENDOR = 221;
constexpr u16 CAPABILITY_ESS = 0x0001;
constexpr u16 CAPABILITY_PRIVACY = 0x0010;
constexpr u16 BEACON_INTERVAL = 100;
constexpr u8 BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

bool rsn_on(const struct dot11_auth *auth) { return (auth->config.options & DOT11_AUTH_OPT_RSN) != 0; }
bool ft_on(const struct dot11_auth *auth) { return (auth->config.ft_options & DOT11_AUTH_FT_ENABLED) != 0; }
u16 capability(const struct dot11_auth *auth) {
  return rsn_on(auth) ? CAPABILITY_ESS | CAPABILITY_PRIVACY : CAPABILITY_ESS;
}
// An element field of the authenticator that holds an element.
const u8 *present(const u8 *field) { return field[1] ? field : nullptr; }

// The RSN and the WPA selector of a cipher count as the same kind here, so checks built on these
// helpers compare ciphers without caring which element named them.
bool is_tkip(u32 s) { return s == DOT11_CIPHER_TKIP || s == DOT11_CIPHER_WPA_TKIP; }
bool is_ccmp(u32 s) { return s == DOT11_CIPHER_CCMP || s == DOT11_CIPHER_WPA_CCMP; }
bool is_ft_akm(u32 s) { return s == DOT11_AKM_FT_8021X || s == DOT11_AKM_FT_PSK; }

// The names carry their own leading space and an unknown suite gives an empty string, so the
// result can follow a number in a log format directly.
const char *akm_name(u32 s) {
  switch (s) {
    case DOT11_AKM_PSK: return " (PSK)";
    case DOT11_AKM_WPA_PSK: return " (PSK-WPA)";
    case DOT11_AKM_PSK_SHA256: return " (PSK-SHA256)";
    case DOT11_AKM_FT_PSK: return " (PSK-FT)";
    case DOT11_AKM_8021X: return " (802.1X)";
    case DOT11_AKM_WPA_8021X: return " (802.1X-WPA)";
    case DOT11_AKM_8021X_SHA256: return " (802.1X-SHA256)";
    case DOT11_AKM_FT_8021X: return " (802.1X-FT)";
  }
  return "";
}
const char *cipher_name(u32 s) { return is_tkip(s) ? " (TKIP)" : is_ccmp(s) ? " (CCMP)" : ""; }

// The frame's summary for a log line.
const char *summary(const struct packet *frame, char *buffer, size_t size) {
  return dot11_print_frame(frame->data, packet_headsize(frame), buffer, size);
}

// The length test comes before the four body bytes are read and short-circuits, so an element with
// a shorter body is never read past its end. The caller must have made sure that the two header
// bytes are there.
bool is_wpa_element(const u8 *e) {
  return e[0] == IE_VENDOR && e[1] >= 4 && e[2] == 0x00 && e[3] == 0x50 && e[4] == 0xf2 && e[5] == 1;
}

// dot11_auth_run sets auth->running on entry and clears it on exit. A second loop started from
// inside a handler or callback would clear it while the outer loop still works, so in that case
// the flags just set are left for the outer loop.
void run_unless_running(struct dot11_auth *auth, struct dot11_rsna *rsna) {
  if (!auth->running)
    dot11_auth_run(auth, rsna);
}

// A rejected request ends what the station had. A station that holds more
// than its caches is torn down by its machines, in order, with a
// Deauthentication: the status operations themselves would leave its R1KH
// state behind, or stop the program on a station further along.
void reject_deauthenticate(struct dot11_rsna *rsna) {
  // Disconnect takes the R1KH machine through DISCONNECT, DISCONNECTED and R1_START. DISCONNECT
  // sends the Deauthentication while the station still counts as authenticated, and DISCONNECTED
  // then clears the three status flags in the order their asserts demand.
  if (rsna->flags.Authenticated || rsna->flags.Associated || rsna->flags.Authorized) {
    rsna->flags.Disconnect = 1;
    run_unless_running(rsna->auth, rsna);
  }
  // With Authenticated clear this call just drops the cached Authentication request and response,
  // so a repeat of the rejected frame is checked afresh. If the flag is still set, because a run
  // is in progress or a group handshake holds the R1KH machine, the call is skipped: it would
  // assert on a station that is still associated.
  if (!rsna->flags.Authenticated)
    dot11_auth_deauthenticate(rsna);
}

// A station that is merely authenticated is not torn down here: it keeps its authentication and
// may send a corrected association request. One that is associated or authorized goes through the
// machines and loses its authentication too.
void reject_disassociate(struct dot11_rsna *rsna) {
  if (rsna->flags.Associated || rsna->flags.Authorized) {
    rsna->flags.Disconnect = 1;
    run_unless_running(rsna->auth, rsna);
  }
  // As Associated is clear, this comes down to releasing the two cached association frames.
  if (!rsna->flags.Associated)
    dot11_auth_disassociate(rsna);
}

// The retransmission cache of one kind of request: true when the frame
// repeats the cached request and was answered from the cache.
bool answered_from_cache(struct dot11_rsna *rsna, struct packet *frame, struct packet **slots) {
  // Slot 0 holds the request and slot 1 the response sent for it. A request without a response,
  // such as one that was rejected, counts as a miss. On a miss both slots are emptied and the new
  // request moves into slot 0; send_built fills slot 1 later if the request succeeds.
  if (!slots[0] || !slots[1] || dot11_frame_compare(frame, slots[0]) != 0) {
    dot11_rsna_release_frame(&slots[0]);
    dot11_rsna_release_frame(&slots[1]);
    slots[0] = packet_copy(frame);
    return false;
  }
  char text[256];
  DOT11_AUTH_LOG(rsna->auth, 2, "Retransmit %s to STA " DOT11_MAC_FMT, summary(slots[1], text, sizeof text),
                 DOT11_MAC_ARGS(rsna->mib.sta));
  // The copy is what gets modified and sent, so the cached response stays as it was and can answer
  // further repeats.
  struct packet *copy = packet_copy(slots[1]);
  // The response to an FT Action request went back over the DS: the same
  // frame goes there again, unchanged.
  if (copy && dot11_fc_subtype(dot11_le16(frame->data)) == SUBTYPE_ACTION) {
    dot11_auth_send_ds(rsna, copy);
    packet_free(copy);
    return true;
  }
  // Even when no answer can be sent the result is true: the frame is a repeat, and handling it a
  // second time would disturb a station that has already moved on.
  if (!copy || packet_headsize(copy) < DOT11_MGMT_HDRLEN) {
    DOT11_AUTH_LOG(rsna->auth, 1, "Out of buffer space");
    packet_free(copy);
    return true;
  }
  // Frame control is little-endian, so the Retry bit of the 16-bit word lies in the second byte;
  // the shift by 8 turns the word mask into a mask for that byte.
  copy->data[1] |= DOT11_FC_RETRY >> 8;
  dot11_auth_send_dot11(rsna, copy);
  packet_free(copy);
  return true;
}

// The elements the handling looks at; a later one of a kind replaces an
// earlier one.
struct seen_elements {
  const u8 *ssid = nullptr, *ht = nullptr, *rsn = nullptr, *mde = nullptr, *fte = nullptr;
};

seen_elements scan(const u8 *ies, size_t length) {
  seen_elements s;
  // The first test makes the length byte readable, the second keeps the body inside the buffer.
  // With length 7 and a first element of body length 3, the walk goes from 0 to 5, where 5 + 2 <=
  // 7 still allows an empty element; a cut-off tail ends the loop.
  for (size_t at = 0; at + 2 <= length && at + 2 + ies[at + 1] <= length; at += 2u + ies[at + 1]) {
    const u8 *e = ies + at;
    switch (e[0]) {
      case IE_SSID: s.ssid = e; break;
      case IE_HT_CAPS: s.ht = e; break;
      case IE_RSN: s.rsn = e; break;
      case DOT11_IE_MOBILITY_DOMAIN: s.mde = e; break;
      case DOT11_IE_FAST_BSS_TRANSITION: s.fte = e; break;
      case IE_VENDOR:
        // A WPA element shares the slot of the RSN element, so when a frame has both, the later
        // one counts. Code that needs to know which kind it got looks at the element's first byte.
        if (is_wpa_element(e))
          s.rsn = e;
        break;
    }
  }
  return s;
}

// (Re)Association Request: 0 when accepted, else the status to answer.
u16 check_assoc(struct dot11_rsna *rsna, u16 fc, u8 subtype, const seen_elements &e) {
  struct dot11_auth *auth = rsna->auth;
  const char *name = dot11_frame_name(fc);
  // The SSID is compared first, before any step that changes the station, so a request for another
  // network leaves the suites and the stored element untouched.
  if (!e.ssid || !dot11_ie_equal(e.ssid, auth->_impl.ssid)) {
    DOT11_AUTH_LOG(auth, 1, "Invalid SSID in %s from STA " DOT11_MAC_FMT, name, DOT11_MAC_ARGS(rsna->mib.sta));
    return 40;
  }
  if (rsn_on(auth)) {
    if (!e.rsn) {
      DOT11_AUTH_LOG(auth, 1, "Missing RSN/WPA IE in %s from STA " DOT11_MAC_FMT, name, DOT11_MAC_ARGS(rsna->mib.sta));
      return 40;
    }
    if (is_ft_akm(rsna->mib.dot11RSNAAuthenticationSuiteSelected.get()) &&
        (!e.mde || !dot11_ie_equal(e.mde, auth->_impl.mdie))) {
      DOT11_AUTH_LOG(auth, 1, "Invalid MDIE in %s from STA " DOT11_MAC_FMT, name, DOT11_MAC_ARGS(rsna->mib.sta));
      return 54;
    }
    // This is more than a check: on success it has already replaced the station's stored element,
    // its suites and its descriptor. That is why dot11_auth_recv_mlme calls keep_aside before it
    // gets here.
    if (int status = dot11_auth_check_rsnie(rsna, e.rsn, 0)) {
      DOT11_AUTH_LOG(auth, 1, "Invalid RSN/WPA IE in %s from STA " DOT11_MAC_FMT " status %u", name, DOT11_MAC_ARGS(rsna->mib.sta),
                     status);
      return static_cast<u16>(status);
    }
  }
  // auth_alg was stored when the station's Authentication was accepted and decides which path the
  // association takes. The name picked below is for the log line alone; a desc_type of 254 marks a
  // WPA element and was set by dot11_auth_check_rsnie just above.
  if (rsna->auth_alg == DOT11_AUTH_ALG_OPEN) {
    const char *kind = is_ft_akm(rsna->mib.dot11RSNAAuthenticationSuiteSelected.get()) ? "FT initial"
                       : rsna->desc_type == 254                                     ? "WPA"
                       : rsn_on(auth)                                                ? "RSN"
                                                                                     : "Open System";
    DOT11_AUTH_LOG(auth, 1, "STA " DOT11_MAC_FMT " uses %s authentication", DOT11_MAC_ARGS(rsna->mib.sta), kind);
    return 0;
  }
  // Masking out the DS bit sends FT over the air and FT over the DS to the same check. Such a
  // station must reassociate: a plain Association Request falls through to status 1.
  if ((rsna->auth_alg & ~DOT11_AUTH_ALG_DS) == DOT11_AUTH_ALG_FT && subtype == SUBTYPE_REASSOC_REQ)
    return static_cast<u16>(dot11_auth_check_ft_reassoc(rsna, e.rsn, e.mde, e.fte));
  DOT11_AUTH_LOG(auth, 1, "Invalid %s from STA " DOT11_MAC_FMT, name, DOT11_MAC_ARGS(rsna->mib.sta));
  return 1;
}

// Authentication: 0 when accepted, else the status to answer.
u16 check_auth(struct dot11_rsna *rsna, u16 algorithm, u16 transaction, const seen_elements &e) {
  struct dot11_auth *auth = rsna->auth;
  // A station's request carries transaction 1. Any other number is refused, whatever the
  // algorithm.
  if (transaction != 1) {
    DOT11_AUTH_LOG(auth, 1, "Received Auth with invalid seq %u from " DOT11_MAC_FMT, transaction,
                   DOT11_MAC_ARGS(rsna->mib.sta));
    return 14;
  }
  // Open System authentication is accepted without looking at the elements; the suites are
  // negotiated later, in the association request.
  if (algorithm == DOT11_AUTH_ALG_OPEN)
    return 0;
  // With FT turned off in the configuration an FT request falls through to the unsupported
  // algorithm answer below.
  if (algorithm == DOT11_AUTH_ALG_FT && ft_on(auth)) {
    DOT11_AUTH_LOG(auth, 1, "STA " DOT11_MAC_FMT " uses over-the-air FT authentication", DOT11_MAC_ARGS(rsna->mib.sta));
    return static_cast<u16>(dot11_auth_check_ftaa(rsna, e.rsn, e.mde, e.fte));
  }
  DOT11_AUTH_LOG(auth, 1, "Bad auth algorithm %u from STA " DOT11_MAC_FMT, algorithm, DOT11_MAC_ARGS(rsna->mib.sta));
  return 13;
}

void set_flag(u8 &flags, u8 bit, bool on) { flags = static_cast<u8>(on ? flags | bit : flags & ~bit); }

// What an accepted request sets in a station before the machines see it:
// its element, its association record (suites, algorithm, flags), the
// config's suite statistics and the descriptor. Anyone in range can send a
// request with the station's address, so the station's own are kept aside
// and put back when the machines do not act on it (a reassociation whose
// MIC did not verify, an FT Authentication in the middle of a 4-way
// handshake).
struct rsn_choice {
  // The struct owns this copy. Either put_back moves it into the station, or dot11_auth_recv_mlme
  // frees it.
  u8 *rsnie;  // a copy of the station's element, or null
  struct dot11_assoc_record mib;
  u32 config_suites[6];
  u16 auth_alg;
  u8 desc_type, desc_version, ptk_tk_length;
};

// Saving and restoring both walk this array, so slot i means the same field in both. The pointers
// lead into the live configuration, not into a copy.
std::array<u32 *, 6> config_suites(struct dot11_auth_config *c) {
  return {&c->dot11RSNAGroupCipherRequested, &c->dot11RSNAPairwiseCipherRequested,
          &c->dot11RSNAAuthenticationSuiteRequested, &c->dot11RSNAGroupCipherSelected,
          &c->dot11RSNAPairwiseCipherSelected, &c->dot11RSNAAuthenticationSuiteSelected};
}

// -1 when the copy of the element could not be made.
int keep_aside(struct dot11_rsna *rsna, struct rsn_choice *aside) {
  // The pointer is cleared first because null is also the valid result for a station without an
  // element; the return value alone tells a failed copy. The copy gets the same spare room as the
  // one made in dot11_auth_check_rsnie, so it can take its place fully when put back.
  aside->rsnie = nullptr;
  if (rsna->_impl.rsnie && !(aside->rsnie = dot11_ie_dup(rsna->_impl.rsnie, DOT11_RSNA_RSNIE_EXTRA)))
    return -1;
  aside->mib = rsna->mib;
  const auto fields = config_suites(&rsna->auth->config);
  for (size_t i = 0; i < fields.size(); i++)
    aside->config_suites[i] = *fields[i];
  aside->auth_alg = rsna->auth_alg;
  aside->desc_type = rsna->desc_type;
  aside->desc_version = rsna->desc_version;
  aside->ptk_tk_length = rsna->ptk_tk_length;
  return 0;
}

// Ownership of the element moves to the station, and the pointer left behind is cleared so that
// the caller's later free does not release it twice. The association record goes back as a whole,
// which undoes changes to its flags as well as its suites.
void put_back(struct dot11_rsna *rsna, struct rsn_choice *aside) {
  free(rsna->_impl.rsnie);
  rsna->_impl.rsnie = aside->rsnie;
  aside->rsnie = nullptr;
  rsna->mib = aside->mib;
  const auto fields = config_suites(&rsna->auth->config);
  for (size_t i = 0; i < fields.size(); i++)
    *fields[i] = aside->config_suites[i];
  rsna->auth_alg = aside->auth_alg;
  rsna->desc_type = aside->desc_type;
  rsna->desc_version = aside->desc_version;
  rsna->ptk_tk_length = aside->ptk_tk_length;
}

}  // namespace

// Entry point for a received management frame. It validates the frame, starts machines that have
// not run yet, ends a stale authentication, answers repeats from the cache, checks the request,
// sets event flags and runs the machines, which send the positive answers. Rejections and probe
// answers go out from here. The caller keeps ownership of the frame.
void dot11_auth_recv_mlme(struct dot11_rsna *rsna, struct packet *frame) {
  struct dot11_auth *auth = rsna->auth;
  const unsigned length = frame->length;
  // The inactivity fallback counts from the station's last frame.
  rsna->last_seen = dot11_auth_now();
  // Everything below reads through frame->data, so the whole frame has to lie in one contiguous
  // piece.
  if (frame->fragcount > 1 || packet_headsize(frame) != length) {
    DOT11_AUTH_LOG(auth, 1, "Discarding fragmented MLME frame %u bytes", length);
    return;
  }
  if (length < DOT11_MGMT_HDRLEN) {
    DOT11_AUTH_LOG(auth, 1, "Discarding short 802.11 frame %u bytes", length);
    return;
  }
  const u8 *d = frame->data;
  const u16 fc = dot11_le16(d);
  const u8 subtype = static_cast<u8>(dot11_fc_subtype(fc));
  size_t ie_offset = dot11_ie_offset(fc);
  size_t ie_length = 0;
  // The tests are chained because each one makes the next read possible: the offset must lie
  // inside the frame before the category byte in front of it is read, and for FT the larger offset
  // is checked again.
  bool malformed = !dot11_fc_is_mgmt(fc) || length < ie_offset;
  if (!malformed && subtype == SUBTYPE_ACTION) {
    if (d[ie_offset - 1] == CATEGORY_FT) {
      ie_offset += FT_ACTION_FIXED;
      malformed = length < ie_offset;
    } else {
      // The body of another action category is not a list of elements. Moving the offset to the
      // end leaves an element length of 0, so the frame reaches the switch and is logged there as
      // unsupported.
      ie_offset = length;
    }
  }
  if (!malformed) {
    ie_length = length - ie_offset;
    malformed = !dot11_ie_validate(d + ie_offset, ie_length);
  }
  if (malformed) {
    DOT11_AUTH_LOG(auth, 1, "Discarding malformed MLME frame %u bytes", length);
    return;
  }
  const u8 *addr3 = d + 16;
  // The third address has to name this BSS. The broadcast address is accepted in a Probe Request
  // alone, since a station may probe without knowing the BSS.
  if (memcmp(addr3, auth->config.dot11BSSID, 6) != 0 &&
      !(subtype == SUBTYPE_PROBE_REQ && memcmp(addr3, BROADCAST, 6) == 0)) {
    DOT11_AUTH_LOG(auth, 1, "Discarding 802.11 MLME frame %u bytes to BSSID " DOT11_MAC_FMT, length,
                   DOT11_MAC_ARGS(addr3));
    return;
  }
  if (log_pass(3, MOD_LIBWLANMAC)) {
    char text[256];
    DOT11_AUTH_LOG(auth, 3, "Received %s from " DOT11_MAC_FMT, summary(frame, text, sizeof text),
                   DOT11_MAC_ARGS(rsna->mib.sta));
  }

  // State 0 means that a machine has not started. Both are started before the request is looked
  // at, because R1_START wipes the suites, the algorithm and the nonces and would otherwise erase
  // what the request sets.
  if (auth->group_state == 0)
    auth->_impl.GInit = 1;
  if (rsna->r1kh_state == 0)
    rsna->flags.Init = 1;
  run_unless_running(auth, rsna);

  const bool retry = fc & DOT11_FC_RETRY;
  const u16 algorithm = subtype == SUBTYPE_AUTH ? dot11_le16(d + 24) : 0;
  const u16 transaction = subtype == SUBTYPE_AUTH ? dot11_le16(d + 26) : 0;
  // A fresh first Open System frame restarts the station through DISCONNECTED to R1_START, the
  // state that acts on AuthReceived. Frames with the Retry bit are left out: the restart drops the
  // cached Authentication frames, and a retransmission could then no longer be answered from them.
  if (subtype == SUBTYPE_AUTH && algorithm == DOT11_AUTH_ALG_OPEN && transaction == 1 && !retry) {
    DOT11_AUTH_LOG(auth, 1, "Terminating stale authentication for STA " DOT11_MAC_FMT, DOT11_MAC_ARGS(rsna->mib.sta));
    rsna->flags.Disconnected = 1;
    run_unless_running(auth, rsna);
  }

  const seen_elements e = scan(d + ie_offset, ie_length);
  // A station this BSS still holds that comes back with an FT
  // Authentication under a new SNonce starts over, as an Open System one
  // does above, and before the retransmission cache, whose request the
  // restart would drop; the same SNonce is a replay and changes nothing.
  if (subtype == SUBTYPE_AUTH && algorithm == DOT11_AUTH_ALG_FT && transaction == 1 && !retry && e.fte &&
      e.fte[1] >= 82 &&
      (rsna->r1kh_state == DOT11_R1KH_FT_HANDSHAKE_DONE || rsna->r1kh_state == DOT11_R1KH_FT_PTK_INIT_DONE) &&
      memcmp(e.fte + 52, rsna->snonce, 32) != 0) {
    // The nonce compared occupies bytes 52 to 83 of the element, counted from its id byte. That
    // takes 84 bytes, or a body of 82 after the two header bytes, which is the least length the
    // condition accepts.
    DOT11_AUTH_LOG(auth, 1, "Terminating stale authentication for STA " DOT11_MAC_FMT, DOT11_MAC_ARGS(rsna->mib.sta));
    rsna->flags.Disconnected = 1;
    run_unless_running(auth, rsna);
  }

  const bool ft_action = subtype == SUBTYPE_ACTION && d[24] == CATEGORY_FT;
  // Associations have one pair of slots; Authentication frames and FT Actions share the other. A
  // repeat returns here before any flag of the station changes. On a miss, this frame is now the
  // cached request.
  if (subtype == SUBTYPE_ASSOC_REQ || subtype == SUBTYPE_REASSOC_REQ) {
    if (answered_from_cache(rsna, frame, rsna->_impl.cached_assoc))
      return;
  } else if (subtype == SUBTYPE_AUTH || ft_action) {
    if (answered_from_cache(rsna, frame, rsna->_impl.cached_auth))
      return;
  }

  // The checks of this request have to set these again. A MICVerified left from an earlier frame
  // would let r1kh_step accept a reassociation in FT_PMK_R1_SA_RECD whose MIC was not verified.
  rsna->flags.MICVerified = 0;
  rsna->flags.IEMatch = 0;

  // Only a request that can set the station's element is kept aside for:
  // no copy for a Probe Request, a Disassociation or a Deauthentication.
  const bool request = subtype == SUBTYPE_ASSOC_REQ || subtype == SUBTYPE_REASSOC_REQ || subtype == SUBTYPE_AUTH ||
                       ft_action;
  struct rsn_choice aside = {};
  // On failure the request stays cached without a response, so the station's retransmission counts
  // as a miss and is handled anew.
  if (request && keep_aside(rsna, &aside) < 0) {
    log_nomem(MOD_LIBWLANMAC);
    return;
  }
  bool accepted = false;
  switch (subtype) {
    case SUBTYPE_ASSOC_REQ:
    case SUBTYPE_REASSOC_REQ: {
      const unsigned response = subtype == SUBTYPE_ASSOC_REQ ? 1 : 3;
      if (u16 status = check_assoc(rsna, fc, subtype, e)) {
        // The teardown comes before the answer because R1_START zeroes the failure status fields
        // of the association record; the sender then writes the new status and it stays.
        reject_disassociate(rsna);
        dot11_send_assoc_resp(rsna, response, status, nullptr, 0);
        break;
      }
      rsna->mib.flags |= DOT11_ASSOC_QOS;
      // The third byte of the HT element's body is not needed: ht[2] and ht[3] form the
      // little-endian capability word, so mask 0x08 in ht[3] is bit 11 of that word. The test of
      // ht first keeps a null pointer from being read.
      const bool ht = e.ht && e.ht[1] == 26;
      set_flag(rsna->mib.flags, DOT11_ASSOC_HT, ht);
      set_flag(rsna->mib.flags, DOT11_ASSOC_AMSDU_7935, ht && (e.ht[3] & 0x08));
      if (subtype == SUBTYPE_REASSOC_REQ)
        rsna->flags.ReassocReceived = 1;
      else
        rsna->flags.AssocReceived = 1;
      accepted = true;
      break;
    }
    case SUBTYPE_PROBE_REQ:
      dot11_send_probe_resp(rsna);
      break;
    case SUBTYPE_DISASSOC:
    case SUBTYPE_DEAUTH:
      // Either frame ends both association and authentication, because DISCONNECTED clears the two
      // together. Using Disconnected rather than Disconnect skips the state that would send a
      // Deauthentication back.
      rsna->flags.Disconnected = 1;
      accepted = true;
      break;
    case SUBTYPE_AUTH:
      if (u16 status = check_auth(rsna, algorithm, transaction, e)) {
        reject_deauthenticate(rsna);
        dot11_send_auth(rsna, algorithm, static_cast<u16>(transaction + 1), status, nullptr, 0);
        break;
      }
      // No answer is sent here. R1_START reads auth_alg together with this event to choose between
      // FT_INIT_AUTH and FT_AUTH, so both must be set before the run.
      rsna->flags.AuthReceived = 1;
      rsna->auth_alg = algorithm;
      rsna->mib.auth_alg = static_cast<u8>(algorithm);
      accepted = true;
      break;
    case SUBTYPE_ACTION:
      if (ft_action && d[25] == FT_ACTION_REQUEST && ft_on(auth)) {
        accepted = dot11_auth_recv_ft_action(rsna, frame, e.rsn, e.mde, e.fte) == 1;
        break;
      }
      DOT11_AUTH_LOG(auth, 1, "Dropping unsupported action %s from " DOT11_MAC_FMT, dot11_category_name(d[24]),
                     DOT11_MAC_ARGS(rsna->mib.sta));
      break;
    default:
      DOT11_AUTH_LOG(auth, 1, "Discarding MLME frame of unknown type %u", subtype);
      break;
  }
  if (!accepted) {
    free(aside.rsnie);
    return;
  }

  // The machines read the frame from its elements on; the caller gets it
  // back as it gave it.
  assert((size_t)(ie_offset) <= packet_headsize(frame));
  // The pull and the push further down use the same offset and must stay paired. rsna->frame
  // borrows the packet for the length of the run and is cleared afterwards, so the station keeps
  // no pointer to a frame that belongs to the caller.
  packet_pull(frame, ie_offset);
  rsna->frame = frame;
  // This has to be read before the run. When a run is already in progress the events are still
  // waiting for it, so an unchanged entry count says nothing yet and the station's old values are
  // not put back.
  const bool runs_here = !auth->running;
  // Entries are counted instead of comparing states, because a run can end where it began: a
  // station in FT_PTK_START that associates again may pass through FT_INIT_ASSOC and come back to
  // FT_PTK_START.
  const u32 entered = rsna->_impl.r1kh_entries;
  run_unless_running(auth, rsna);
  rsna->frame = nullptr;
  packet_push(frame, ie_offset);
  // A run that entered no state did not act on the request.
  if (request && runs_here && rsna->_impl.r1kh_entries == entered)
    put_back(rsna, &aside);
  free(aside.rsnie);
}

// Returns 0 or the status to answer, and with ft set insists on an FT key management suite. The
// requested suites are recorded even when the element is refused; the selected ones, the stored
// element and the descriptor change after the last check has passed.
int dot11_auth_check_rsnie(struct dot11_rsna *rsna, const u8 *element, int ft) {
  struct dot11_auth *auth = rsna->auth;
  struct dot11_auth_config *c = &auth->config;
  if (int status = dot11_ie_parse_sta_rsn(element, &rsna->mib))
    return status;
  // The parser reads the suites only; an RSN element that ends inside its
  // capabilities or its PMKID count is malformed, and its stored copy could
  // not take a PMKID later.
  if (element[0] == IE_RSN && dot11_ie_rsn_caps_offset(element) < 0)
    return 40;
  const u32 group = rsna->mib.dot11RSNAGroupCipherRequested.get();
  const u32 pairwise = rsna->mib.dot11RSNAPairwiseCipherRequested.get();
  const u32 akm = rsna->mib.dot11RSNAAuthenticationSuiteRequested.get();
  c->dot11RSNAGroupCipherRequested = group;
  c->dot11RSNAPairwiseCipherRequested = pairwise;
  c->dot11RSNAAuthenticationSuiteRequested = akm;

  // The kinds of cipher must agree, not the exact selectors: a WPA TKIP group passes against a
  // configured RSN TKIP. A group that is neither kind passes when the configured one is neither as
  // well.
  const u32 configured = c->dot11RSNAConfigGroupCipher;
  const bool group_ok = is_ccmp(group)   ? is_ccmp(configured)
                        : is_tkip(group) ? is_tkip(configured)
                                         : !is_ccmp(configured) && !is_tkip(configured);
  if (!group_ok)
    return 41;
  // A zero suite word would match an empty slot of the configuration.
  if (pairwise == 0 || !dot11_auth_config_has_pairwise_cipher(c, pairwise))
    return 42;
  if (akm == 0 || !dot11_auth_config_has_akm_suite(c, akm) || (ft && !is_ft_akm(akm)))
    return 43;
  // TKIP in either role is refused while countermeasures are active, so a station with CCMP
  // pairwise and a TKIP group is turned away too.
  if ((auth->flags & DOT11_AUTH_COUNTERMEASURES) && (is_tkip(pairwise) || is_tkip(group))) {
    DOT11_AUTH_LOG(auth, 1, "Association for STA " DOT11_MAC_FMT " denied due to TKIP countermeasures", DOT11_MAC_ARGS(rsna->mib.sta));
    return 46;
  }
  // The copy is made before the old element is freed, so running out of memory leaves the stored
  // element and the selected suites as they were.
  u8 *copy = dot11_ie_dup(element, DOT11_RSNA_RSNIE_EXTRA);
  if (!copy) {
    log_nomem(MOD_LIBWLANMAC);
    return 1;
  }
  rsna->desc_type = element[0] == IE_RSN ? 2 : 254;
  rsna->ptk_tk_length = is_tkip(pairwise) ? 32 : is_ccmp(pairwise) ? 16 : 0;
  // The FT and SHA-256 suites take version 3 whatever the cipher. Otherwise version 1 needs TKIP
  // in both roles: CCMP pairwise with a TKIP group gives 2.
  if (akm == DOT11_AKM_FT_8021X || akm == DOT11_AKM_FT_PSK || akm == DOT11_AKM_8021X_SHA256 ||
      akm == DOT11_AKM_PSK_SHA256)
    rsna->desc_version = 3;
  else
    rsna->desc_version = is_tkip(pairwise) && is_tkip(group) ? 1 : 2;
  free(rsna->_impl.rsnie);
  rsna->_impl.rsnie = copy;
  c->dot11RSNAAuthenticationSuiteSelected = akm;
  c->dot11RSNAPairwiseCipherSelected = pairwise;
  c->dot11RSNAGroupCipherSelected = group;
  rsna->mib.dot11RSNAAuthenticationSuiteSelected.set(akm);
  rsna->mib.dot11RSNAPairwiseCipherSelected.set(pairwise);
  rsna->mib.dot11RSNAGroupCipherSelected.set(group);
  // A suite word holds the first selector byte in its lowest bits: 0x04ac0f00 prints as
  // 00-0f-ac:4.
  DOT11_AUTH_LOG(auth, 2, "STA " DOT11_MAC_FMT " selected authentication %02x-%02x-%02x:%u%s with cipher %02x-%02x-%02x:%u%s",
          DOT11_MAC_ARGS(rsna->mib.sta), akm & 0xff, (akm >> 8) & 0xff, (akm >> 16) & 0xff, akm >> 24,
          akm_name(akm), pairwise & 0xff, (pairwise >> 8) & 0xff, (pairwise >> 16) & 0xff, pairwise >> 24,
          cipher_name(pairwise));
  return 0;
}

int dot11_r1kh_FT_INIT_AUTH(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  u32 timeout = 30000;
  if (rsn_on(auth)) {
    // The clamp keeps the product in 32 bits: 4294967 * 1000 is 4294967000 and still fits, while
    // 4294968 * 1000 would wrap around to 704 milliseconds.
    u32 seconds = auth->config.dot11RSNAConfigSATimeout;
    timeout = (seconds > 4294967 ? 4294967 : seconds) * 1000;
  }
  dot11_auth_authenticate(rsna);
  // The successful answer is also stored as the cached response. The timer started next is stopped
  // again by OPEN_DONE or R1_START.
  dot11_send_auth(rsna, DOT11_AUTH_ALG_OPEN, 2, 0, nullptr, 0);
  if (auth->ops.timer_start)
    auth->ops.timer_start(auth, &rsna->sta_timer, timeout, dot11_auth_sa_timeout_cb);
  return 0;
}

int dot11_r1kh_FT_INIT_ASSOC(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // dot11_auth_associate returns at once for a station that is still associated, so the old
  // association has to be ended first for the new one to be reported.
  if (rsna->flags.Associated)
    dot11_auth_start_over(rsna);
  if (rsn_on(auth)) {
    assert(rsna->_impl.rsnie);
    secure_memzero(rsna->ptk, sizeof rsna->ptk);
  }
  // A link that points to itself is not in a list. The test keeps a station that associates again
  // from being inserted and counted twice.
  if (rsna->link._next == &rsna->link) {
    list_insert_tail(&auth->stations, &rsna->link);
    auth->_impl.GNoStations++;
  }
  const u8 *elements[3] = {};
  size_t count = 0;
  if (is_ft_akm(rsna->mib.dot11RSNAAuthenticationSuiteSelected.get())) {
    // The array holds pointers, not copies, and has room for the three possible entries: mobility
    // domain, FT element and idle element. An FT element that could not be built is left out.
    elements[count++] = auth->_impl.mdie;
    if (dot11_generate_ftie(rsna, nullptr, nullptr, 0, 0, 0, nullptr, 0, rsna->ftie) > 0)
      elements[count++] = rsna->ftie;
  }
  if (present(auth->_impl.idle))
    elements[count++] = auth->_impl.idle;
  if (rsn_on(auth) && rsna->r0kh) {
    static const u8 none[16] = {};
    // The name asked for comes from the station's own element; without one, 16 zero bytes are
    // passed instead. FT_INIT_GET_R1_SA then waits for the result of this request.
    const u8 *pmkid = dot11_ie_find_pmkids(rsna->_impl.rsnie);
    dot11_r0kh_request_name(rsna, pmkid ? pmkid : none);
    if (pmkid)
      DOT11_AUTH_LOG(auth, 2, "%s %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x requested by STA " DOT11_MAC_FMT,
                     is_ft_akm(rsna->mib.dot11RSNAAuthenticationSuiteSelected.get()) ? "PMKR0Name" : "PMKID",
                     pmkid[0], pmkid[1], pmkid[2], pmkid[3], pmkid[4], pmkid[5], pmkid[6], pmkid[7], pmkid[8],
                     pmkid[9], pmkid[10], pmkid[11], pmkid[12], pmkid[13], pmkid[14], pmkid[15],
                     DOT11_MAC_ARGS(rsna->mib.sta));
  }
  dot11_auth_associate(rsna);
  // ReassocReceived is still set at this point because events are cleared after the station's
  // step, so it tells which kind of response is due.
  dot11_send_assoc_resp(rsna, rsna->flags.ReassocReceived ? 3 : 1, 0, elements, count);
  return 0;
}

void dot11_auth_send_dot11(struct dot11_rsna *rsna, struct packet *frame) {
  struct dot11_auth *auth = rsna->auth;
  if (!auth->ops.send_dot11)
    return;
  if (log_pass(1, MOD_LIBWLANMAC)) {
    char text[256];
    // Address 1 ends at byte 10 of the frame; a shorter frame is logged with the broadcast address
    // instead of reading past its end.
    const u8 *a1 = packet_headsize(frame) >= 10 ? frame->data + 4 : BROADCAST;
    DOT11_AUTH_LOG(auth, 1, "Sending %s to " DOT11_MAC_FMT, summary(frame, text, sizeof text), DOT11_MAC_ARGS(a1));
  }
  auth->ops.send_dot11(rsna, frame);
}

namespace {

// Build a frame into a packet of the authenticator's pool, keep a copy as
// the cached response when asked, send it and drop our reference.
template <typename Build>
void send_built(struct dot11_rsna *rsna, struct packet **cache_slot, Build build) {
  struct dot11_auth *auth = rsna->auth;
  struct packet *frame = packet_alloc(auth->meta, 0);
  if (!frame || build(frame) != 0) {
    DOT11_AUTH_LOG(auth, 1, "Out of buffer space");
    packet_free(frame);
    return;
  }
  // The old response is released before it is replaced, and the cache gets a copy of its own, as
  // the packet sent is freed right below. A failed build returns earlier and leaves the slot
  // alone.
  if (cache_slot) {
    dot11_rsna_release_frame(cache_slot);
    *cache_slot = packet_copy(frame);
  }
  dot11_auth_send_dot11(rsna, frame);
  packet_free(frame);
}

}  // namespace

void dot11_send_auth(struct dot11_rsna *rsna, u16 algorithm, u16 transaction, u16 status,
                     const u8 *const *elements, size_t count) {
  struct dot11_auth *auth = rsna->auth;
  // A success leaves the last recorded failure status in place; R1_START is what resets the
  // station's field.
  if (status) {
    auth->config.dot11AuthenticateFailStatus = status;
    rsna->mib.dot11AuthenticateFailStatus.set(status);
  }
  // An answer to FT over the DS travels as an FT Action response, so it leaves here and does not
  // pass through send_built.
  if (algorithm == DOT11_AUTH_ALG_FT_DS) {
    dot11_auth_send_ft_action_resp(rsna, status, elements, count);
    return;
  }
  // A refusal is not cached, so a repeated request is judged again. The lambda captures by
  // reference, which holds because send_built calls it before returning.
  send_built(rsna, status == 0 ? &rsna->_impl.cached_auth[1] : nullptr, [&](struct packet *frame) {
    return dot11_make_auth(frame, &auth->config, &rsna->mib, false, algorithm, transaction, status, elements,
                           count);
  });
}

void dot11_send_assoc_resp(struct dot11_rsna *rsna, unsigned subtype, u16 status, const u8 *const *elements,
                           size_t count) {
  struct dot11_auth *auth = rsna->auth;
  // Subtype 1 is the Association Response; the other one in use, 3, is counted under the
  // reassociation status.
  if (status && subtype == 1) {
    auth->config.dot11AssociateFailStatus = status;
    rsna->mib.dot11AssociateFailStatus.set(status);
  } else if (status) {
    auth->config.dot11ReassociateFailStatus = status;
    rsna->mib.dot11ReassociateFailStatus.set(status);
  }
  send_built(rsna, status == 0 ? &rsna->_impl.cached_assoc[1] : nullptr, [&](struct packet *frame) {
    return dot11_make_assoc_resp(frame, &auth->config, &rsna->mib, subtype, capability(auth), status, elements,
                                 count);
  });
}

void dot11_send_probe_resp(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // Four slots cover the most that can be added: SSID, RSN, WPA and mobility domain. Elements that
  // are not configured have length 0 and are skipped by present.
  const u8 *elements[4] = {auth->_impl.ssid};
  size_t count = 1;
  if (rsn_on(auth)) {
    for (const u8 *field : {static_cast<const u8 *>(auth->_impl.rsnie), static_cast<const u8 *>(auth->_impl.wpaie)})
      if (present(field))
        elements[count++] = field;
    if (ft_on(auth) && present(auth->_impl.mdie))
      elements[count++] = auth->_impl.mdie;
  }
  send_built(rsna, nullptr, [&](struct packet *frame) {
    return dot11_make_probe_resp(frame, &auth->config, &rsna->mib, capability(auth), BEACON_INTERVAL, elements,
                                 count);
  });
}

// Fast BSS Transition of the authenticator as an R1 key holder: the FT
// element builder, the checks of FT authentication requests and FT
// reassociations, FT Action frames over the DS and the frames that come
// back from the DS, and the four FT states of the R1KH machine.
#include <cassert>
#include <cstring>

#include "clock.h"
#include "crypto/aes_wrap.h"
#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/auth_cache.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_ie.h"
#include "wlan/auth_keys.h"
#include "wlan/auth_rsna.h"
#include "wlan/frame.h"
#include "wlan/ie.h"

namespace {

#define STA_LOG(rsna, level, fmt, ...) \
  DOT11_AUTH_LOG((rsna)->auth, level, fmt, DOT11_MAC_ARGS((rsna)->mib.sta) __VA_OPT__(, ) __VA_ARGS__)

constexpr size_t ETH_HDR = 14;
constexpr size_t MGMT_HDR = 24;
constexpr u8 SUB_R1KH_ID = 1, SUB_GTK = 2, SUB_R0KH_ID = 3;

bool ft_on(const struct dot11_auth *auth) { return (auth->config.ft_options & DOT11_AUTH_FT_ENABLED) != 0; }
bool is_ft_akm(u32 s) { return s == DOT11_AKM_FT_8021X || s == DOT11_AKM_FT_PSK; }
bool is_psk_akm(u32 s) {
  return s == DOT11_AKM_WPA_PSK || s == DOT11_AKM_PSK || s == DOT11_AKM_FT_PSK || s == DOT11_AKM_PSK_SHA256;
}
bool present(const u8 *element) { return element[1] != 0; }

unsigned word(const u8 *n, int i) {
  return static_cast<unsigned>(n[4 * i]) << 24 | n[4 * i + 1] << 16 | n[4 * i + 2] << 8 | n[4 * i + 3];
}

void run_unless_running(struct dot11_auth *auth, struct dot11_rsna *rsna) {
  if (!auth->running)
    dot11_auth_run(auth, rsna);
}

void stop_timer(struct dot11_auth *auth, struct timer *timer) {
  if (auth->ops.timer_stop)
    auth->ops.timer_stop(auth, timer);
}

// A refused request ends what the station had: one that holds more than
// the request is torn down by its machines in order, with a
// Deauthentication, and never by a bare status change.
void refuse(struct dot11_rsna *rsna) {
  if (rsna->flags.Authenticated || rsna->flags.Associated || rsna->flags.Authorized) {
    rsna->flags.Disconnect = 1;
    run_unless_running(rsna->auth, rsna);
  }
  if (!rsna->flags.Authenticated)
    dot11_auth_deauthenticate(rsna);
}

// The record whose request is being relayed from its current AP; an FT
// Action request for this AP is taken only from there, never over the air.
const struct dot11_rsna *relayed = nullptr;

// The station's elements of the frame the machines run with.
const u8 *frame_ftie(const struct dot11_rsna *rsna) {
  const struct packet *f = rsna->frame;
  if (!f)
    return nullptr;
  const u8 *e = dot11_ie_find(f->data, f->length, DOT11_IE_FAST_BSS_TRANSITION, 0);
  return e && e[1] >= DOT11_FTIE_FIXED ? e : nullptr;
}

// The authenticator's RSN element with the name as its PMKID, into out
// (DOT11_AUTH_NAMED_RSNIE_SIZE).
void rsn_with_name(const struct dot11_auth *auth, const u8 *name, u8 *out, size_t size) {
  assert(size >= 4u + auth->_impl.rsnie[1] + DOT11_PMKID_SIZE);
  memset(out, 0, size);
  memcpy(out, auth->_impl.rsnie, 2u + auth->_impl.rsnie[1]);
  dot11_ie_insert_pmkid(out, size - 2u - out[1], name);
}

}  // namespace

int dot11_generate_ftie(struct dot11_rsna *rsna, const u8 *anonce, const u8 *snonce, int with_mic, int with_gtk,
                        u64 rsc, const u8 *const *elements, size_t count, u8 *out) {
  struct dot11_auth *auth = rsna->auth;
  const struct dot11_auth_config *c = &auth->config;
  u8 *p = out;
  memset(out, 0, DOT11_AUTH_MAX_FTIE_SIZE);
  p[0] = DOT11_IE_FAST_BSS_TRANSITION;
  p[3] = with_mic ? static_cast<u8>(count + 1) : 0;
  if (anonce)
    memcpy(p + 20, anonce, 32);
  if (snonce)
    memcpy(p + 52, snonce, 32);
  size_t pos = 84;
  p[pos++] = SUB_R1KH_ID;
  p[pos++] = 6;
  memcpy(p + pos, c->dot11BSSID, 6);
  pos += 6;
  if (with_gtk) {
    const size_t n = auth->_impl.key_length;
    assert(auth->_impl.key_length >= 16);
    assert(auth->_impl.key_length % 8 == 0);
    p[pos++] = SUB_GTK;
    p[pos++] = static_cast<u8>(n + 19);
    p[pos++] = static_cast<u8>(auth->_impl.GN & 3);
    p[pos++] = 0;
    p[pos++] = static_cast<u8>(n);
    for (int i = 0; i < 8; ++i)
      p[pos++] = static_cast<u8>(rsc >> (8 * i));
    memcpy(p + pos, auth->_impl.GTK[auth->_impl.GN - 1], n);
    aes_key_wrap(p + pos, n / 8, rsna->ptk + DOT11_PTK_KEK);
    pos += n + 8;
  }
  p[pos++] = SUB_R0KH_ID;
  p[pos++] = c->r0kh_id_length;
  memcpy(p + pos, c->dot11FTR0KeyHolderID, c->r0kh_id_length);
  pos += c->r0kh_id_length;
  assert(pos <= DOT11_AUTH_MAX_FTIE_SIZE);
  p[1] = static_cast<u8>(pos - 2);
  if (with_mic) {
    u8 mic[16];
    if (dot11_ft_mic(rsna->ptk + DOT11_PTK_KCK, c->dot11BSSID, rsna->mib.sta, p, elements, count, 6, mic) != 0)
      return -1;
    memcpy(p + 4, mic, 16);
    secure_memzero(mic, sizeof mic);
  }
  return static_cast<int>(pos);
}

int dot11_auth_check_ftaa(struct dot11_rsna *rsna, const u8 *rsnie, const u8 *mdie, const u8 *ftie) {
  struct dot11_auth *auth = rsna->auth;
  const struct dot11_auth_config *c = &auth->config;
  if (!ft_on(auth))
    return 13;
  if (!rsnie || !mdie || !ftie) {
    STA_LOG(rsna, 1, "Missing IEs in FTAA request from STA " DOT11_MAC_FMT);
    return 40;
  }
  if (!dot11_ie_equal(mdie, auth->_impl.mdie)) {
    STA_LOG(rsna, 1, "Invalid MDIE in FTAA request from STA " DOT11_MAC_FMT);
    return 54;
  }
  if (ftie[1] < DOT11_FTIE_FIXED ||
      !dot11_ie_match_ftie(ftie, SUB_R0KH_ID, c->dot11FTR0KeyHolderID, c->r0kh_id_length)) {
    STA_LOG(rsna, 1, "Invalid R0KH-ID in FTAA request from STA " DOT11_MAC_FMT);
    return 55;
  }
  if (!dot11_ie_find_pmkids(rsnie)) {
    STA_LOG(rsna, 1, "PMKR0Name missing in FTAA request from STA " DOT11_MAC_FMT);
    return 53;
  }
  if (int status = dot11_auth_check_rsnie(rsna, rsnie, 1)) {
    STA_LOG(rsna, 1, "Invalid RSNIE in FTAA request from STA " DOT11_MAC_FMT " status %u", status);
    return status;
  }
  return 0;
}

int dot11_auth_check_ft_reassoc(struct dot11_rsna *rsna, const u8 *rsnie, const u8 *mdie, const u8 *ftie) {
  struct dot11_auth *auth = rsna->auth;
  const struct dot11_auth_config *c = &auth->config;
  if (!is_ft_akm(rsna->mib.dot11RSNAAuthenticationSuiteSelected.get())) {
    STA_LOG(rsna, 1, "Invalid AKM in FT Reassoc-Req from STA " DOT11_MAC_FMT);
    return 43;
  }
  if (!rsnie || !dot11_ie_has_pmkid(rsnie, rsna->pmksa.pmkr1name)) {
    STA_LOG(rsna, 1, "Invalid PMKR1Name in FT Reassoc-Req from STA " DOT11_MAC_FMT);
    return 53;
  }
  if (!ftie || ftie[1] < DOT11_FTIE_FIXED ||
      !dot11_ie_match_ftie(ftie, SUB_R0KH_ID, c->dot11FTR0KeyHolderID, c->r0kh_id_length) ||
      !dot11_ie_match_ftie(ftie, SUB_R1KH_ID, c->dot11BSSID, 6)) {
    STA_LOG(rsna, 1, "Invalid FTIE in FT Reassoc-Req from STA " DOT11_MAC_FMT);
    return 55;
  }
  u8 mic[16];
  const u8 *elements[2] = {rsna->_impl.rsnie, mdie ? mdie : auth->_impl.mdie};
  const u8 *kck = rsna->ptk + DOT11_PTK_KCK;
  const bool ok = rsna->flags.PTKValid && rsna->_impl.rsnie &&
                  dot11_ft_mic(kck, c->dot11BSSID, rsna->mib.sta, ftie, elements, 2, 5, mic) == 0 &&
                  secure_memcmp(mic, ftie + 4, 16) == 0;
  secure_memzero(mic, sizeof mic);
  rsna->flags.MICVerified = ok;
  if (!ok)
    DOT11_AUTH_LOG(auth, 1, "Invalid MIC in FTIE from " DOT11_MAC_FMT, DOT11_MAC_ARGS(rsna->mib.sta));
  return 0;
}

int dot11_auth_recv_ft_action(struct dot11_rsna *rsna, struct packet *frame, const u8 *rsnie, const u8 *mdie,
                              const u8 *ftie) {
  struct dot11_auth *auth = rsna->auth;
  const u8 *d = frame->data;
  const u8 *sta = d + MGMT_HDR + 2, *target = d + MGMT_HDR + 8;
  if (memcmp(sta, rsna->mib.sta, 6) != 0 || memcmp(d + 10, rsna->mib.sta, 6) != 0) {
    STA_LOG(rsna, 1, "Dropping FT Action request for another station from " DOT11_MAC_FMT);
    return 0;
  }
  if (memcmp(target, auth->config.dot11BSSID, 6) != 0) {
    // Only a station associated here may have this AP speak for it.
    if (!rsna->flags.Associated) {
      STA_LOG(rsna, 1, "Dropping FT Action request from STA " DOT11_MAC_FMT " that is not associated");
      return 0;
    }
    STA_LOG(rsna, 1, "STA " DOT11_MAC_FMT " requests over-the-DS FT authentication with " DOT11_MAC_FMT,
            DOT11_MAC_ARGS(target));
    struct packet *copy = packet_copy(frame);
    if (copy && dot11_encap_rrb(copy) == 0)
      dot11_auth_send_ds(rsna, copy);
    packet_free(copy);
    return 0;
  }
  if (relayed != rsna) {
    STA_LOG(rsna, 1, "Dropping FT Action request from STA " DOT11_MAC_FMT " for its own AP");
    return 0;
  }
  STA_LOG(rsna, 1, "STA " DOT11_MAC_FMT " uses over-the-DS FT authentication");
  // A station this BSS still holds that asks for it again under a new
  // SNonce starts over, as it does over the air, before its request is
  // checked; the same SNonce is a replay and changes nothing. The restart
  // empties the retransmission cache: the request goes back into it, so
  // that a repeat gets the answer to this one.
  if ((rsna->r1kh_state == DOT11_R1KH_FT_HANDSHAKE_DONE || rsna->r1kh_state == DOT11_R1KH_FT_PTK_INIT_DONE) && ftie &&
      ftie[1] >= DOT11_FTIE_FIXED && memcmp(ftie + 52, rsna->snonce, 32) != 0) {
    STA_LOG(rsna, 1, "Terminating stale authentication for STA " DOT11_MAC_FMT);
    struct packet *request = rsna->_impl.cached_auth[0];
    rsna->_impl.cached_auth[0] = nullptr;
    rsna->flags.Disconnected = 1;
    run_unless_running(auth, rsna);
    dot11_rsna_release_frame(&rsna->_impl.cached_auth[0]);
    rsna->_impl.cached_auth[0] = request;
  }
  if (int status = dot11_auth_check_ftaa(rsna, rsnie, mdie, ftie)) {
    refuse(rsna);
    dot11_send_auth(rsna, DOT11_AUTH_ALG_FT_DS, 0, static_cast<u16>(status), nullptr, 0);
    return 0;
  }
  rsna->flags.AuthReceived = 1;
  rsna->auth_alg = DOT11_AUTH_ALG_FT_DS;
  rsna->mib.auth_alg = DOT11_AUTH_ALG_FT;
  return 1;
}

void dot11_auth_send_ft_action_resp(struct dot11_rsna *rsna, u16 status, const u8 *const *elements, size_t count) {
  struct dot11_auth *auth = rsna->auth;
  struct packet *frame = packet_alloc(auth->meta, 0);
  if (!frame || dot11_make_action_ft_resp(frame, rsna->current_ap, rsna->mib.sta, auth->config.dot11BSSID, status,
                                          elements, count) < 0 ||
      dot11_encap_rrb(frame) != 0) {
    DOT11_AUTH_LOG(auth, 1, "Out of buffer space");
    packet_free(frame);
    return;
  }
  // A repeated request is answered with this frame again, unchanged.
  if (status == 0) {
    dot11_rsna_release_frame(&rsna->_impl.cached_auth[1]);
    rsna->_impl.cached_auth[1] = packet_copy(frame);
  }
  dot11_auth_send_ds(rsna, frame);
  packet_free(frame);
}

void dot11_auth_recv_fromds(struct dot11_rsna *rsna, struct packet *frame) {
  struct dot11_auth *auth = rsna->auth;
  const u8 *bssid = auth->config.dot11BSSID;
  if (frame->length < ETH_HDR || packet_headsize(frame) < ETH_HDR) {
    DOT11_AUTH_LOG(auth, 1, "Discarding short Ethernet frame %u bytes", frame->length);
    return;
  }
  const u16 type = dot11_get_be16(frame->data + 12);
  DOT11_AUTH_LOG(auth, 2, "Received Ethernet frame %u bytes of type %04x from " DOT11_MAC_FMT " over the DS",
                 frame->length, type, DOT11_MAC_ARGS(frame->data + 6));
  if ((type == DOT11_ETHERTYPE_EAPOL || type == DOT11_ETHERTYPE_PREAUTH) &&
      memcmp(frame->data, rsna->mib.sta, 6) == 0) {
    packet_set_priority(frame, 7);
    if (auth->ops.send_ether)
      auth->ops.send_ether(rsna, frame);
    return;
  }
  if (type == DOT11_ETHERTYPE_RRB && memcmp(frame->data, bssid, 6) == 0 && dot11_decap_rrb(frame) == 0) {
    u8 *d = frame->data;
    if (memcmp(d + 4, rsna->mib.sta, 6) == 0 && memcmp(d + 10, bssid, 6) == 0 && memcmp(d + 16, bssid, 6) == 0) {
      dot11_auth_send_dot11(rsna, frame);
      return;
    }
    if (memcmp(d + 10, rsna->mib.sta, 6) == 0) {
      memcpy(rsna->current_ap, d + 16, 6);
      memcpy(d + 16, bssid, 6);
      const struct dot11_rsna *outer = relayed;
      relayed = rsna;
      dot11_auth_recv_mlme(rsna, frame);
      relayed = outer;
      return;
    }
  }
  DOT11_AUTH_LOG(auth, 1, "Discarding Ethernet frame from the DS with type %04x", type);
}

int dot11_r1kh_FT_AUTH(struct dot11_rsna *rsna) {
  if (const u8 *ftie = frame_ftie(rsna))
    memcpy(rsna->snonce, ftie + 52, 32);
  const u8 *name = rsna->_impl.rsnie ? dot11_ie_find_pmkids(rsna->_impl.rsnie) : nullptr;
  if (name)
    memcpy(rsna->pmkr0name, name, 16);
  const u8 *n = rsna->pmkr0name;
  STA_LOG(rsna, 2, "STA " DOT11_MAC_FMT " requested PMKR0name %08x%08x%08x%08x", word(n, 0), word(n, 1), word(n, 2),
          word(n, 3));
  if (!rsna->r0kh) {
    dot11_derive_psk_pmksa(rsna);
  } else {
    // A result of an earlier request does not answer this one.
    dot11_r0kh_clear_result(rsna, DOT11_R0KH_RESULT_PUSHED | DOT11_R0KH_RESULT_FAILED);
  }
  return 0;
}

int dot11_r1kh_FT_GET_PMK_R1_SA(struct dot11_rsna *rsna) {
  struct dot11_r0kh *r0kh = rsna->r0kh;
  assert(r0kh);
  assert(rsna->pmkr0name);
  memcpy(r0kh->name, rsna->pmkr0name, 16);
  memcpy(r0kh->r1kh_id, rsna->auth->config.dot11BSSID, 6);
  r0kh->cipher = rsna->mib.dot11RSNAPairwiseCipherSelected.get();
  r0kh->akm = rsna->mib.dot11RSNAAuthenticationSuiteSelected.get();
  r0kh->flags = static_cast<u8>((r0kh->flags & ~(DOT11_R0KH_RESULT_PUSHED | DOT11_R0KH_RESULT_FAILED)) |
                                DOT11_R0KH_REQ_FT);
  return 0;
}

int dot11_r1kh_FT_PMK_R1_SA_RECD(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  const struct dot11_auth_config *c = &auth->config;
  if (rsna->r0kh)
    memcpy(rsna->pmkr0name, rsna->r0kh->name, 16);
  u16 status = 0;
  if (!rsna->_impl.rsnie || !dot11_ie_has_pmkid(rsna->_impl.rsnie, rsna->pmkr0name)) {
    STA_LOG(rsna, 1, "Invalid PMKR0Name in FT Auth from STA " DOT11_MAC_FMT);
    status = 53;
  } else if (rsna->pmksa.cipher != rsna->mib.dot11RSNAPairwiseCipherSelected.get()) {
    STA_LOG(rsna, 1, "Cipher suite mismatch in FT Auth from STA " DOT11_MAC_FMT);
    status = 42;
  }
  if (status) {
    refuse(rsna);
    dot11_send_auth(rsna, rsna->auth_alg, 2, status, nullptr, 0);
    return -1;
  }
  dot11_nonce_increment(rsna->anonce, sizeof rsna->anonce, auth->_impl.Counter);
  dot11_derive_ft_ptk(rsna->ptk, rsna->ptk_tk_length + size_t{32}, rsna->pmksa.key, c->dot11BSSID, rsna->mib.sta,
                      rsna->anonce, rsna->snonce);
  rsna->flags.PTKValid = 1;
  // A new PTK brings a new KCK: the station's Requests count afresh.
  rsna->_impl.request_counter = 0;
  dot11_ie_insert_pmkid(rsna->_impl.rsnie, DOT11_RSNA_RSNIE_EXTRA, rsna->pmksa.pmkr1name);
  u8 rsnie[DOT11_AUTH_NAMED_RSNIE_SIZE];
  rsn_with_name(auth, rsna->pmkr0name, rsnie, sizeof rsnie);
  if (dot11_generate_ftie(rsna, rsna->anonce, rsna->snonce, 0, 0, 0, nullptr, 0, rsna->ftie) < 0)
    return -1;
  dot11_auth_authenticate(rsna);
  const u8 *elements[3] = {rsnie, auth->_impl.mdie, rsna->ftie};
  dot11_send_auth(rsna, rsna->auth_alg, 2, 0, elements, 3);
  if (c->dot11FTReassociationDeadline) {
    u32 d = dot11_reassoc_deadline_ms(c->dot11FTReassociationDeadline);
    // Kept within half the clock's range so that the signed distance to
    // the stored deadline stays positive.
    if (d > 0x7FFFFFFFu)
      d = 0x7FFFFFFFu;
    rsna->reassoc_deadline = clock_ms() + d;
    if (auth->ops.timer_start)
      auth->ops.timer_start(auth, &rsna->sta_timer, d, dot11_auth_reassoc_deadline_cb);
  }
  return 0;
}

int dot11_r1kh_FT_HANDSHAKE_DONE(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // The key goes in under the PMKSA's cipher, its length from the
  // reassociation's element: a station whose selection no longer matches
  // the PMKSA is not given a key.
  if (rsna->mib.dot11RSNAPairwiseCipherSelected.get() != rsna->pmksa.cipher) {
    STA_LOG(rsna, 1, "Pairwise cipher of STA " DOT11_MAC_FMT " differs from its PMKSA's");
    return -1;
  }
  // The response carries GTK[GN]. While a rekey is on its way that key is
  // not installed: it has sent nothing, its counter is 0, and the owner,
  // which does not know it, is not asked.
  u64 rsc = 0;
  if (auth->group_state != DOT11_GROUP_SETKEYS &&
      (!auth->ops.get_key_tsc || auth->ops.get_key_tsc(auth, nullptr, auth->_impl.GN, &rsc) < 0)) {
    DOT11_AUTH_LOG(auth, 1, "Failed to get GTK TSC");
    return -1;
  }
  if (rsna->link._next == &rsna->link) {
    list_insert_tail(&auth->stations, &rsna->link);
    auth->_impl.GNoStations++;
  }
  u8 rsnie[DOT11_AUTH_NAMED_RSNIE_SIZE];
  rsn_with_name(auth, rsna->pmksa.pmkr1name, rsnie, sizeof rsnie);
  const u8 *protected_elements[2] = {rsnie, auth->_impl.mdie};
  if (dot11_generate_ftie(rsna, rsna->anonce, rsna->snonce, 1, 1, rsc, protected_elements, 2, rsna->ftie) < 0)
    return -1;
  const u8 *elements[4] = {rsnie, auth->_impl.mdie, rsna->ftie};
  size_t count = 3;
  if (present(auth->_impl.idle))
    elements[count++] = auth->_impl.idle;
  dot11_send_assoc_resp(rsna, 3, 0, elements, count);
  if (!auth->ops.install_key || auth->ops.install_key(auth, rsna, rsna->pmksa.cipher, 0, rsna->ptk + DOT11_PTK_TK,
                                                      rsna->ptk_tk_length) < 0) {
    STA_LOG(rsna, 1, "Failed to install unicast key for STA " DOT11_MAC_FMT);
    return -1;
  }
  if (!auth->ops.activate_key || auth->ops.activate_key(rsna) < 0) {
    STA_LOG(rsna, 1, "Failed to activate unicast key for STA " DOT11_MAC_FMT);
    return -1;
  }
  dot11_auth_associate(rsna);
  dot11_auth_authorize(rsna, nullptr);
  if (is_psk_akm(rsna->pmksa.akm))
    dot11_auth_schedule_pmk_rekey(
        rsna, static_cast<u32>(u64{rsna->pmksa.lifetime} * auth->config.dot11RSNAConfigPMKReauthThreshold / 100));
  stop_timer(auth, &rsna->sta_timer);
  dot11_auth_schedule_inactivity(rsna, 0);
  return 0;
}

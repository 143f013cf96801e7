// The station's Ethernet frames and the 4-way handshake: EAPOL-Key receive
// with its replay window, the EAPOL-Key builder and senders, the PSK PMKSA
// and the R1KH states from PMKSA acquisition to PTKINITDONE.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/auth_eapol.h"
#include "wlan/auth_handshake.h"
#include "wlan/auth_ie.h"
#include "wlan/auth_keys.h"
#include "wlan/auth_rsna.h"
#include "wlan/frame.h"
#include "wlan/ie.h"
#include "wlan/print.h"

namespace {

// A line of the station's authenticator; the arguments name the station
// where the text does.
#define RSNA_LOG(rsna, level, fmt, ...) DOT11_AUTH_LOG((rsna)->auth, level, fmt __VA_OPT__(, ) __VA_ARGS__)

// Destination at offset 0, source at 6 and the big-endian type at 12, so the EAPOL header of a
// frame begins at byte 14.
constexpr size_t kEthHdr = 14;
constexpr u32 kWpaOui1 = 0x01F25000;  // 00-50-F2 type 1: the WPA element
constexpr u8 kTimeoutInterval = 56;
constexpr u8 kNoName[16] = {};  // a cleared PMKID / PMKR0Name request

bool rsn_on(const struct dot11_auth *auth) { return (auth->config.options & DOT11_AUTH_OPT_RSN) != 0; }
bool is_tkip(u32 s) { return s == DOT11_CIPHER_TKIP || s == DOT11_CIPHER_WPA_TKIP; }
bool is_ft_akm(u32 s) { return s == DOT11_AKM_FT_8021X || s == DOT11_AKM_FT_PSK; }

// A run already under way is not nested. Callers set their flags or lend their frame first and may
// come here from code that the run itself called.
void run_unless_running(struct dot11_auth *auth, struct dot11_rsna *rsna) {
  if (!auth->running)
    dot11_auth_run(auth, rsna);
}

void stop_timer(struct dot11_auth *auth, struct timer *timer) {
  if (auth->ops.timer_stop)
    auth->ops.timer_stop(auth, timer);
}

// The stop comes first so that one retransmission deadline is pending at a time, counted from the
// latest send. Without a timer_start operation no deadline is set at all.
void rearm_eapol_timer(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  stop_timer(auth, &rsna->eapol_timer);
  if (auth->ops.timer_start)
    auth->ops.timer_start(auth, &rsna->eapol_timer, 1000, dot11_auth_eapol_timeout_cb);
}

std::span<const u8> eapol_of(const struct packet *frame) { return {frame->data, frame->length}; }

const char *summary(const struct packet *eapol, char *buffer, size_t size) {
  return dot11_print_eapol_key(eapol->data, eapol->length, buffer, size);
}

// Use the returned pointer and not the buffer: for a first transmission the buffer stays unwritten
// and an empty literal comes back. With retries 2 the result is " [retry 2]", and the largest u8
// value needs 13 bytes with its terminator.
const char *retry_suffix(u8 retries, char *buffer, size_t size) {
  if (retries == 0)
    return "";
  snprintf(buffer, size, " [retry %u]", retries);
  return buffer;
}

// The 32-bit groups of a 16-byte name as the log lines print them.
u32 group32(const u8 *p, int i) {
  // Bytes are joined most significant first, so that the printed hex follows memory order: i = 1
  // reads bytes 4 to 7, and 12 34 56 78 prints as 12345678.
  return u32(p[4 * i]) << 24 | u32(p[4 * i + 1]) << 16 | u32(p[4 * i + 2]) << 8 | p[4 * i + 3];
}

// Rejected frames end here; dot11_auth_rxh_eapol raises the same flag again once a frame has
// passed its checks.
void discard(struct dot11_rsna *rsna) { rsna->flags.EAPOLKeyReceived = 0; }

// Log, finalise and send one handshake message that has been built; the
// packet is the caller's no more afterwards. The line is written before
// the key data is encrypted, so that it names the elements sent.
void send_message(struct dot11_rsna *rsna, struct packet *eapol, const char *name, u8 retries, bool finalize,
                  bool encrypt) {
  // A failed allocation in dot11_generate_eapol arrives here as null. The pairwise senders still
  // count the attempt and arm the EAPOL timer afterwards, so it is handled like a message lost on
  // the air.
  if (!eapol) {
    DOT11_AUTH_LOG(rsna->auth, 1, "Out of buffer space");
    return;
  }
  char text[256], retry[24];
  RSNA_LOG(rsna, 1, "Sending %s %s to " DOT11_MAC_FMT "%s", summary(eapol, text, sizeof text), name,
           DOT11_MAC_ARGS(rsna->mib.sta), retry_suffix(retries, retry, sizeof retry));
  // Message 1/4 skips this step, because there is no PTK yet to compute a MIC with. Message 3/4
  // needs it, and must therefore be built after the PTK has been derived.
  if (finalize && dot11_finalize_eapol(rsna, eapol, encrypt) < 0) {
    DOT11_AUTH_LOG(rsna->auth, 1, "Out of buffer space");
    packet_free(eapol);
    return;
  }
  dot11_auth_send_eapol(rsna, eapol);
  packet_free(eapol);
}

}  // namespace

u32 dot11_auth_now() {
  // A clock of zero seconds and zero microseconds is taken as never read and is updated once here.
  // Otherwise the stored time is returned as it is, so the result is as fresh as the last clock
  // update made elsewhere.
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_now.sec);
}

// Builds the message with its key data in the clear and leaves the MIC and the encryption to
// dot11_finalize_eapol. Each successful call uses up a replay counter value, so a retransmission
// is built anew and not resent. The caller owns the returned packet; null means that no buffer was
// available and that counter and window are unchanged.
struct packet *dot11_generate_eapol(struct dot11_rsna *rsna, bool secure, bool mic, bool install, bool pairwise,
                                    bool encrypted, u64 rsc, const u8 *nonce, const u8 *const *elements,
                                    size_t count, bool with_gtk, bool with_pmkid) {
  struct dot11_auth *auth = rsna->auth;
  struct dot11_eapol_key_fields fields = {};
  fields.desc_type = rsna->desc_type;
  u16 info = static_cast<u16>(rsna->desc_version & DOT11_KEY_INFO_VERSION) | DOT11_KEY_INFO_ACK;
  if (pairwise)
    info |= DOT11_KEY_INFO_PAIRWISE;
  else if (rsna->desc_type == DOT11_EAPOL_DESC_WPA)
    info |= static_cast<u16>((auth->_impl.GN & 3) << DOT11_KEY_INFO_INDEX_SHIFT);
  if (install)
    info |= DOT11_KEY_INFO_INSTALL;
  if (mic)
    info |= DOT11_KEY_INFO_MIC;
  if (secure)
    info |= DOT11_KEY_INFO_SECURE;
  if (encrypted)
    info |= DOT11_KEY_INFO_ENCRYPTED;
  fields.key_info = info;
  fields.key_length = pairwise ? rsna->ptk_tk_length : auth->_impl.key_length;
  fields.nonce = nonce;
  fields.rsc = rsc;
  fields.elements = elements;
  fields.element_count = count;
  // GN counts from 1 while the array counts from 0: GN 2 selects GTK[1]. With GN outside 1 to 2
  // the message is built without a GTK, which also keeps the array index in bounds.
  if (with_gtk && auth->_impl.GN >= 1 && auth->_impl.GN <= 2) {
    fields.gtk = auth->_impl.GTK[auth->_impl.GN - 1];
    fields.gtk_length = auth->_impl.key_length;
    fields.gtk_index = auth->_impl.GN;
  }
  // An FT initial mobility domain association names the PMK-R1 here.
  fields.pmkid = !with_pmkid ? nullptr : is_ft_akm(rsna->pmksa.akm) ? rsna->pmksa.pmkr1name : rsna->pmksa.pmkid;
  const size_t size = dot11_eapol_key_size(&fields);
  // The slack is allocated on top of the written size and trimmed off again below. It then remains
  // as tailroom, into which the key data can grow when it is encrypted.
  struct packet *eapol = packet_alloc(auth->meta, static_cast<u32>(size + DOT11_EAPOL_KEY_DATA_SLACK));
  if (!eapol)
    return nullptr;
  // Counter and window must move together, since a window bit stands for the distance from the
  // newest counter. With 7 as the last counter, an answer to 6 has distance 1; once 8 is sent it
  // has distance 2, and the shift has moved its bit along. The new counter starts with a clear bit
  // 0.
  rsna->replay_counter++;
  rsna->replay_window <<= 1;
  fields.replay_counter = rsna->replay_counter;
  size_t written = dot11_eapol_key_write(std::span<u8>(eapol->data, eapol->length), &fields);
  assert(written == size);
  (void)written;
  packet_trim(eapol, DOT11_EAPOL_KEY_DATA_SLACK);
  assert((size_t)(2 * 8) <= packet_tailroom(eapol));
  return eapol;
}

// Completes a built message in place, using the KCK and KEK parts of the current PTK. It returns
// -1 on failure, and the packet stays the caller's in both cases.
int dot11_finalize_eapol(struct dot11_rsna *rsna, struct packet *eapol, bool encrypt) {
  const size_t length = eapol->length;
  std::span<u8> room(eapol->data, length + packet_tailroom(eapol));
  size_t size = dot11_eapol_key_finalize(room, length, rsna->ptk + DOT11_PTK_KCK, rsna->ptk + DOT11_PTK_KEK,
                                         rsna->auth->_impl.Counter, encrypt);
  if (size == 0)
    return -1;
  // Encryption may change the length of the key data, so the packet is fitted to the size
  // reported: a 200-byte message finalised to 208 bytes takes 8 bytes of tailroom. An equal size
  // needs no change.
  if (size > length)
    packet_put(eapol, size - length);
  else if (size < length)
    packet_trim(eapol, length - size);
  return 0;
}

// Puts the Ethernet header in front of the EAPOL packet and hands it to the driver hook.
// Afterwards eapol->data points at the Ethernet header and no longer at the EAPOL header. The
// caller still has to free the packet and is not told when nothing was sent.
void dot11_auth_send_eapol(struct dot11_rsna *rsna, struct packet *eapol) {
  struct dot11_auth *auth = rsna->auth;
  if (packet_headroom(eapol) < kEthHdr) {
    DOT11_AUTH_LOG(auth, 1, "Out of buffer space");
    return;
  }
  packet_push(eapol, kEthHdr);
  memcpy(eapol->data, rsna->mib.sta, 6);
  memcpy(eapol->data + 6, auth->config.dot11BSSID, 6);
  dot11_put_be16(eapol->data + 12, DOT11_ETHERTYPE_EAPOL);
  packet_set_priority(eapol, 7);
  if (auth->ops.send_ether)
    auth->ops.send_ether(rsna, eapol);
}

// Passes a whole Ethernet frame, header included, to the R0KH behind the cache. Without a cache,
// or with a frame shorter than its header, it returns without a log line.
void dot11_auth_send_ds(struct dot11_rsna *rsna, struct packet *frame) {
  struct dot11_auth *auth = rsna->auth;
  if (!auth->cache || frame->length < kEthHdr)
    return;
  DOT11_AUTH_LOG(auth, 2, "Sending Ethernet frame %u bytes of type %04x to " DOT11_MAC_FMT " over the DS",
                 frame->length, dot11_get_be16(frame->data + 12), DOT11_MAC_ARGS(frame->data));
  dot11_r0kh_recv_eapol(auth->cache, rsna, frame);
}

// Recomputes the MIC over the whole span with the KCK of the current PTK. The span must be cut to
// the exact EAPOL length and hold at least the fixed key header, because key_mic is read from it.
// The comparison does not stop at the first different byte, and the computed value is wiped from
// the stack.
int dot11_auth_verify_mic(struct dot11_rsna *rsna, std::span<const u8> eapol) {
  u8 mic[16];
  int ok = dot11_eapol_key_mic(rsna->ptk + DOT11_PTK_KCK, eapol, mic) == 0 &&
           secure_memcmp(mic, eapol.data() + offsetof(struct dot11_eapol_key, key_mic), sizeof mic) == 0;
  secure_memzero(mic, sizeof mic);
  if (ok)
    return 0;
  RSNA_LOG(rsna, 1, "Invalid MIC in EAPOL-Key from " DOT11_MAC_FMT, DOT11_MAC_ARGS(rsna->mib.sta));
  return -1;
}

int dot11_auth_check_key_data_ie(struct dot11_rsna *rsna, std::span<const u8> eapol, const u8 *element) {
  const u8 *data = eapol.data() + DOT11_EAPOL_KEY_SIZE;
  size_t n = dot11_eapol_key_data_length(eapol.data());
  // A key data length that runs past the frame is treated as no key data. The search then finds
  // nothing and the result is a mismatch, without a read beyond the end.
  if (DOT11_EAPOL_KEY_SIZE + n > eapol.size())
    n = 0;
  // Vendor elements share one id, so the OUI and type must pick out the WPA element among them. A
  // null expected element finds nothing and ends as a mismatch.
  const u8 *found = element ? dot11_ie_find(data, n, element[0], element[0] == DOT11_IE_VENDOR ? kWpaOui1 : 0)
                            : nullptr;
  if (found && dot11_ie_equal(found, element))
    return 0;
  const u8 id = element ? element[0] : 0;
  const char *prefix = id == 48 ? "RSN" : id == DOT11_IE_VENDOR ? "WPA" : id == 54 ? "MD" : id == 55 ? "FT" : "";
  DOT11_AUTH_LOG(rsna->auth, 1, "%sIE mismatch in EAPOL-Key from " DOT11_MAC_FMT, prefix,
                 DOT11_MAC_ARGS(rsna->mib.sta));
  return -1;
}

// Fills the station's PMKSA from the configured PSK, for stations that have no R0KH. With FT the
// stored key is the PMK-R1, otherwise the PMK itself; the later PTK derivation reads sa->key and
// picks its function by sa->akm, so the two must be set together.
void dot11_derive_psk_pmksa(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  const struct dot11_auth_config *c = &auth->config;
  struct dot11_pmksa *sa = &rsna->pmksa;
  const u32 akm = rsna->mib.dot11RSNAAuthenticationSuiteSelected.get();
  const u8 *aa = c->dot11BSSID, *spa = rsna->mib.sta;
  u8 pmk[DOT11_PMK_SIZE];
  dot11_derive_pmk(pmk, c->dot11RSNAConfigPSKValue);
  u32 lifetime = c->dot11RSNAConfigPMKLifetime;
  switch (akm) {
    case DOT11_AKM_FT_PSK: {
      u8 pmkr0[32];
      dot11_derive_pmkid(sa->pmkid, pmk, aa, spa);
      // This call also writes pmkr0name, which the PMKR1Name derivation below takes as input, so
      // the order matters. The PMK-R0 itself lives on the stack and is wiped as soon as the PMK-R1
      // exists.
      dot11_derive_pmkr0(pmkr0, rsna->pmkr0name, c->dot11DesiredSSID, c->ssid_length, c->dot11FTMobilityDomainID,
                         c->dot11FTR0KeyHolderID, c->r0kh_id_length, c->dot11RSNAConfigPSKValue, spa);
      dot11_derive_pmkr1(sa->key, pmkr0, aa, spa);
      dot11_derive_pmkr1name(sa->pmkr1name, rsna->pmkr0name, aa, spa);
      secure_memzero(pmkr0, sizeof pmkr0);
      lifetime = c->dot11FTR0KeyLifetime;
      const u8 *n = rsna->pmkr0name;
      RSNA_LOG(rsna, 1, "PSK R0KH derived PMK-R0 with PMKR0Name %08x%08x%08x%08x for STA " DOT11_MAC_FMT,
               group32(n, 0), group32(n, 1), group32(n, 2), group32(n, 3), DOT11_MAC_ARGS(rsna->mib.sta));
      break;
    }
    case DOT11_AKM_PSK:
      memcpy(sa->key, pmk, sizeof pmk);
      dot11_derive_pmkid(sa->pmkid, pmk, aa, spa);
      memcpy(sa->pmkr1name, sa->pmkid, sizeof sa->pmkid);
      break;
    case DOT11_AKM_WPA_PSK:
      memcpy(sa->key, pmk, sizeof pmk);
      memset(sa->pmkr1name, 0, sizeof sa->pmkr1name);
      break;
    case DOT11_AKM_PSK_SHA256:
      memcpy(sa->key, pmk, sizeof pmk);
      dot11_derive_pmkid_sha256(sa->pmkid, pmk, aa, spa);
      memcpy(sa->pmkr1name, sa->pmkid, sizeof sa->pmkid);
      break;
    default:
      assert(false && "Invalid AKM");
  }
  secure_memzero(pmk, sizeof pmk);
  // A configured lifetime of 0 means practically unlimited and becomes 2147483647. The PMK rekey
  // is scheduled from this value, so a stored 0 would make it due at once.
  sa->lifetime = lifetime ? lifetime : 0x7FFFFFFF;
  // The LIFETIME flag is what makes dot11_r1kh_FT_PTK_INIT_DONE schedule the PMK rekey.
  sa->flags = DOT11_PMKSA_CACHED | DOT11_PMKSA_LIFETIME;
  sa->cipher = rsna->mib.dot11RSNAPairwiseCipherSelected.get();
  sa->akm = akm;
  const bool ft = akm == DOT11_AKM_FT_PSK;
  const u8 *n = ft ? sa->pmkr1name : sa->pmkid;
  RSNA_LOG(rsna, 1, "PSK R0KH derived %s with %s %08x%08x%08x%08x for STA " DOT11_MAC_FMT, ft ? "PMK-R1" : "PMK",
           ft ? "PMKR1Name" : "PMKID", group32(n, 0), group32(n, 1), group32(n, 2), group32(n, 3),
           DOT11_MAC_ARGS(rsna->mib.sta));
}

namespace {

#define STA_DISCARD(rsna, fmt, ...)                                   \
  do {                                                               \
    DOT11_AUTH_LOG((rsna)->auth, 1, fmt __VA_OPT__(, ) __VA_ARGS__); \
    discard(rsna);                                                   \
  } while (0)

// A Request with a verified MIC and a counter above the last one taken.
void handle_request(struct dot11_rsna *rsna, u16 info) {
  struct dot11_auth *auth = rsna->auth;
  const u8 *sta = rsna->mib.sta;
  // The Error bit is looked at before the Pairwise bit, so an error report is not mistaken for a
  // plain rekey request. Under TKIP it counts as a remote MIC failure for both station and
  // authenticator; under other ciphers it leads to a new PTK. The flags set here are acted on by
  // the run that the caller starts next.
  if (info & DOT11_KEY_INFO_ERROR) {
    if (is_tkip(rsna->pmksa.cipher)) {
      log_always(MOD_LIBWLANMAC, DOT11_MAC_FMT ": Remote TKIP MIC error from STA " DOT11_MAC_FMT,
                 DOT11_MAC_ARGS(auth->config.dot11BSSID), DOT11_MAC_ARGS(sta));
      rsna->mib.dot11RSNAStatsTKIPRemoteMICFailures.set(rsna->mib.dot11RSNAStatsTKIPRemoteMICFailures.get() + 1);
      auth->config.dot11RSNAStatsTKIPRemoteMICFailures++;
      auth->flags |= DOT11_AUTH_MIC_FAILURE;
    } else {
      DOT11_AUTH_LOG(auth, 0, "Rekeying PTK due to error report from STA " DOT11_MAC_FMT, DOT11_MAC_ARGS(sta));
      rsna->flags.PTKRequest = 1;
    }
  } else if (info & DOT11_KEY_INFO_PAIRWISE) {
    DOT11_AUTH_LOG(auth, 1, "STA " DOT11_MAC_FMT " requested a new PTK - rekeying", DOT11_MAC_ARGS(sta));
    rsna->flags.PTKRequest = 1;
  } else {
    DOT11_AUTH_LOG(auth, 1, "STA " DOT11_MAC_FMT " requested a new GTK - rekeying", DOT11_MAC_ARGS(sta));
    auth->_impl.GTKReKey = 1;
  }
}

// A pairwise response in FT_PTK_CALC_NEGOTIATING3 must be message 4/4: no
// key data (message 2/4 always carries the station's element) and, for
// RSN, the Secure bit.
bool is_message_4(const struct dot11_rsna *rsna, std::span<const u8> eapol, u16 info) {
  if (dot11_eapol_key_data_length(eapol.data()) != 0)
    return false;
  return rsna->desc_type != DOT11_EAPOL_DESC_RSN || (info & DOT11_KEY_INFO_SECURE);
}

// Checks one EAPOL-Key frame, publishes it through the station's flags and rsna->frame, and runs
// the state machine on it. Requests and responses take separate paths because they are counted
// separately: Requests by the station's own counter, responses by the window of counters we have
// sent. The frame must still carry its Ethernet header and stays the caller's.
void dot11_auth_rxh_eapol(struct dot11_rsna *rsna, struct packet *frame) {
  struct dot11_auth *auth = rsna->auth;
  const u8 *sta = rsna->mib.sta;
  assert((size_t)(kEthHdr) <= packet_headsize(frame));
  packet_pull(frame, kEthHdr);
  size_t length;
  bool mismatch;
  const enum dot11_eapol_key_verdict verdict =
      dot11_eapol_key_check(eapol_of(frame), rsna->desc_type, rsna->desc_version, &length, &mismatch);
  const u8 *f = frame->data;
  const auto *key = reinterpret_cast<const struct dot11_eapol_key *>(f);
  // These verdicts are dealt with before the trim below, as the frame then has no usable EAPOL
  // length. The version and key data length verdicts come after it.
  switch (verdict) {
    case DOT11_EAPOL_KEY_SHORT:
      STA_DISCARD(rsna, "Discarding short EAPOL-Key packet %u bytes", frame->length);
      return;
    case DOT11_EAPOL_KEY_BAD_LENGTH:
      STA_DISCARD(rsna, "Discarding EAPOL-Key with bad length %u", dot11_get_be16(key->body_length));
      return;
    case DOT11_EAPOL_KEY_BAD_DESC_TYPE:
      STA_DISCARD(rsna, "Discarding EAPOL-Key with bad desc type %u", key->desc_type);
      return;
    default:
      break;
  }
  if (mismatch)
    DOT11_AUTH_LOG(auth, 1, "Accepting EAPOL-Key desc type mismatch %u (%u)", key->desc_type, rsna->desc_type);
  assert((size_t)(frame->length - length) <= packet_tailsize(frame));
  // Bytes behind the EAPOL body are cut off, because the MIC is computed over the packet's whole
  // length: a 130-byte packet with an EAPOL length of 121 loses its last 9 bytes.
  packet_trim(frame, frame->length - length);
  if (verdict == DOT11_EAPOL_KEY_BAD_VERSION) {
    STA_DISCARD(rsna, "Discardig EAPOL-Key with bad version %u", dot11_eapol_key_info(f) & DOT11_KEY_INFO_VERSION);
    return;
  }
  if (verdict == DOT11_EAPOL_KEY_BAD_KEY_DATA_LENGTH) {
    STA_DISCARD(rsna, "Discarding EAPOL-Key with bad key data length %u", dot11_eapol_key_data_length(f));
    return;
  }
  const std::span<const u8> eapol = eapol_of(frame);
  const u16 info = dot11_eapol_key_info(f);
  const u64 counter = dot11_get_be64(key->replay_counter);
  const bool request = info & DOT11_KEY_INFO_REQUEST;
  bool mic_ok = false;
  if (request) {
    // Requests answer no message of ours: each must carry a counter above
    // the last Request taken, which moves only once the MIC verified.
    if (!rsna->flags.PTKValid || !(info & DOT11_KEY_INFO_MIC)) {
      STA_DISCARD(rsna, "Discarding EAPOL-Key from " DOT11_MAC_FMT, DOT11_MAC_ARGS(sta));
      return;
    }
    // An equal counter is refused too, so a repeated Request is taken once: after 5, another 5 is
    // dropped and 6 passes.
    if (counter <= rsna->_impl.request_counter) {
      STA_DISCARD(rsna, "Discarding EAPOL-Key from " DOT11_MAC_FMT " with unexpected replay counter %llu",
                  DOT11_MAC_ARGS(sta), static_cast<unsigned long long>(counter));
      return;
    }
    if (dot11_auth_verify_mic(rsna, eapol) < 0) {
      discard(rsna);
      return;
    }
    mic_ok = true;
    rsna->_impl.request_counter = counter;
    handle_request(rsna, info);
  } else if (info & DOT11_KEY_INFO_ACK) {
    STA_DISCARD(rsna, "Discarding EAPOL-Key from " DOT11_MAC_FMT, DOT11_MAC_ARGS(sta));
    return;
  } else {
    // The slot is the distance from the newest counter sent. Slot 0 answers the latest message; a
    // higher slot answers an earlier transmission, which is accepted because the reply may have
    // crossed our retransmission. A negative slot means the counter is not acceptable.
    const int slot = dot11_eapol_replay_slot(rsna->replay_counter, rsna->replay_window, counter);
    if (slot < 0) {
      STA_DISCARD(rsna, "Discarding EAPOL-Key from " DOT11_MAC_FMT " with unexpected replay counter %llu",
                  DOT11_MAC_ARGS(sta), static_cast<unsigned long long>(counter));
      return;
    }
    // A group response answers a Group 1/2 of the group key handshake under
    // way, never a message of an earlier one: the window spans them all.
    if (!(info & DOT11_KEY_INFO_PAIRWISE) &&
        (rsna->gtk_state != DOT11_GTK_REKEYNEGOTIATING || counter < rsna->_impl.group_counter)) {
      STA_DISCARD(rsna, "Discarding EAPOL-Key from " DOT11_MAC_FMT " with unexpected replay counter %llu",
                  DOT11_MAC_ARGS(sta), static_cast<unsigned long long>(counter));
      return;
    }
    // A late duplicate of message 2/4 is also a pairwise response and may still fall inside the
    // window. Without this test it could be taken for the confirmation that ends the handshake.
    if (rsna->r1kh_state == DOT11_R1KH_FT_PTK_CALC_NEGOTIATING3 && (info & DOT11_KEY_INFO_PAIRWISE) &&
        !is_message_4(rsna, eapol, info)) {
      STA_DISCARD(rsna, "Discarding EAPOL-Key from " DOT11_MAC_FMT " that is not Pairwise 4/4", DOT11_MAC_ARGS(sta));
      return;
    }
    if (slot > 0)
      DOT11_AUTH_LOG(auth, 1, "Accepting EAPOL-Key from " DOT11_MAC_FMT " with replay counter %llu",
                     DOT11_MAC_ARGS(sta), static_cast<unsigned long long>(counter));
    // For message 2/4 this normally gives false, since sending 1/4 cleared PTKValid.
    // dot11_r1kh_FT_PTK_CALC_NEGOTIATING derives the PTK during the run and sets MICVerified
    // itself.
    mic_ok = rsna->flags.PTKValid && (info & DOT11_KEY_INFO_MIC) && dot11_auth_verify_mic(rsna, eapol) == 0;
  }
  rsna->flags.EAPOLKeyReceived = 1;
  rsna->flags.Pair = (info & DOT11_KEY_INFO_PAIRWISE) != 0;
  rsna->flags.Request = request;
  rsna->flags.MICVerified = mic_ok;
  rsna->flags.IEMatch = 0;
  if (rsna->flags.Pair && !request)
    rsna->ptk_responses++;
  // The frame is lent for the length of the run and the pointer is cleared after it, since the
  // caller keeps ownership. State functions must copy what they want to keep, as is done with the
  // SNonce.
  rsna->frame = frame;
  run_unless_running(auth, rsna);
  rsna->frame = nullptr;
  if (request)
    return;
  // The response's slot of the replay window is taken only when its MIC
  // holds under the key now in force (message 2/4 is checked by the PTK it
  // has just given), so that a forged frame uses up nothing. Messages sent
  // in the run moved the window: the slot is counted again.
  u8 mic[16];
  if (rsna->flags.PTKValid && (info & DOT11_KEY_INFO_MIC) &&
      dot11_eapol_key_mic(rsna->ptk + DOT11_PTK_KCK, eapol, mic) == 0 &&
      secure_memcmp(mic, key->key_mic, sizeof mic) == 0) {
    // Say 1/4 went out with counter 5 and its answer arrives: if the run sends 3/4 with counter 6,
    // the distance is now 1 and no longer 0. The subtraction is unsigned, and the limit of 32
    // keeps the index within the window.
    const u64 d = rsna->replay_counter - counter;
    if (d < 32)
      dot11_eapol_replay_take(&rsna->replay_window, static_cast<int>(d));
  }
  secure_memzero(mic, sizeof mic);
}

}  // namespace

// Sorts the station's Ethernet frames by type: EAPOL-Key to the handshake, other EAPOL to the
// R0KH, and remote request frames to the MLME receiver. The headers are read directly from
// frame->data, so fragmented frames are refused first. last_seen is updated before the checks, so
// a dropped frame still counts as a sign of life.
void dot11_auth_recv_tods(struct dot11_rsna *rsna, struct packet *frame) {
  struct dot11_auth *auth = rsna->auth;
  rsna->last_seen = dot11_auth_now();
  if (frame->fragcount > 1) {
    DOT11_AUTH_LOG(auth, 1, "Discarding fragmented Ethernet frame %u bytes", frame->length);
    return;
  }
  if (frame->length < kEthHdr) {
    DOT11_AUTH_LOG(auth, 1, "Discarding short Ethernet frame %u bytes", frame->length);
    return;
  }
  const u16 type = dot11_get_be16(frame->data + 12);
  if (rsn_on(auth) && (type == DOT11_ETHERTYPE_EAPOL || type == DOT11_ETHERTYPE_PREAUTH)) {
    // The four bytes are the EAPOL header of version, type and a two-byte length. The type is read
    // below from its second byte, offset 15 of the frame.
    if (frame->length < kEthHdr + 4) {
      DOT11_AUTH_LOG(auth, 1, "Discarding short EAPOL packet %u bytes", static_cast<unsigned>(frame->length - kEthHdr));
      return;
    }
    const u8 eapol_type = frame->data[kEthHdr + 1];
    if (eapol_type == DOT11_EAPOL_TYPE_START && rsna->r0kh) {
      // An EAPOL-Start addressed to our own BSSID asks for a new authentication here; another
      // destination address means pre-authentication with that access point.
      if (memcmp(frame->data, auth->config.dot11BSSID, 6) == 0) {
        RSNA_LOG(rsna, 1,
                "Received EAPOL-Start from " DOT11_MAC_FMT " for %s PMKSA - starting full 802.1X %sauthentication",
                DOT11_MAC_ARGS(rsna->mib.sta),
                (rsna->pmksa.flags & DOT11_PMKSA_CACHED) ? "cached" : "current",
                (dot11_r0kh_result(rsna) & DOT11_R0KH_RESULT_PUSHED) ? "re" : "");
        dot11_r0kh_request_name(rsna, kNoName);
        // Clearing the requested name and the CACHED flag keeps the old PMKSA from being taken as
        // a cached one again, since the station has asked for a full authentication.
        rsna->pmksa.flags = static_cast<u8>(rsna->pmksa.flags & ~DOT11_PMKSA_CACHED);
        rsna->flags.ReAuthenticationRequest = 1;
      } else {
        RSNA_LOG(rsna, 1, "STA " DOT11_MAC_FMT " requests RSN pre-authentication with " DOT11_MAC_FMT,
                 DOT11_MAC_ARGS(rsna->mib.sta), DOT11_MAC_ARGS(frame->data));
        dot11_r0kh_request_name(rsna, kNoName);
        dot11_r0kh_request_preauth(rsna);
      }
      // The run comes before the forwarding, so that the state machine sees the new request before
      // the R0KH gets the Start frame itself.
      run_unless_running(auth, rsna);
      dot11_auth_send_ds(rsna, frame);
    } else if (eapol_type == DOT11_EAPOL_TYPE_KEY) {
      dot11_auth_rxh_eapol(rsna, frame);
    } else if (rsna->r0kh) {
      dot11_auth_send_ds(rsna, frame);
    } else {
      DOT11_AUTH_LOG(auth, 1, "Discarding EAPOL packet of bad type %u", eapol_type);
    }
    return;
  }
  if (type == DOT11_ETHERTYPE_RRB) {
    if (dot11_decap_rrb(frame) == 0)
      dot11_auth_recv_mlme(rsna, frame);
    return;
  }
  DOT11_AUTH_LOG(auth, 1, "Discarding Ethernet frame %u bytes of type %04x", frame->length, type);
}

// With an R0KH this just starts the request for a PMKSA under the selected cipher and AKM; without
// one the PMKSA is complete on return. The EAPOL timer is stopped so that no retransmission from
// an earlier handshake fires in the meantime.
int dot11_r1kh_FT_INIT_GET_R1_SA(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  if (!rsna->r0kh)
    dot11_derive_psk_pmksa(rsna);
  else
    dot11_r0kh_request_start(rsna, auth->config.dot11BSSID, rsna->mib.dot11RSNAPairwiseCipherSelected.get(),
                             rsna->mib.dot11RSNAAuthenticationSuiteSelected.get());
  stop_timer(auth, &rsna->eapol_timer);
  rsna->flags.ReAuthenticationRequest = 0;
  return 0;
}

int dot11_r1kh_FT_INIT_R1_SA(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  // An FT station repeats its RSN element in message 2/4 with the PMKR1Name added. The stored
  // element gets the same name here, otherwise the exact comparison in
  // dot11_r1kh_FT_PTK_CALC_NEGOTIATING would fail.
  if (is_ft_akm(rsna->pmksa.akm) && rsna->_impl.rsnie)
    dot11_ie_insert_pmkid(rsna->_impl.rsnie, DOT11_RSNA_RSNIE_EXTRA, rsna->pmksa.pmkr1name);
  // The ANonce changes once for each handshake and not for each message: retransmissions of 1/4
  // repeat it, so an answer to an earlier copy still leads to the same PTK.
  dot11_nonce_increment(rsna->anonce, sizeof rsna->anonce, auth->_impl.Counter);
  rsna->ptk_retries = 0;
  rsna->flags.PTKRequest = 0;
  // A new handshake brings a new KCK: the station's Requests count afresh.
  rsna->_impl.request_counter = 0;
  return 0;
}

// Sends the ANonce without MIC or encryption, and for RSN also the name of the PMKSA. Each entry
// counts one attempt and restarts the timer, so the first send is logged without a retry suffix.
int dot11_r1kh_FT_PTK_START(struct dot11_rsna *rsna) {
  const bool rsn = rsna->desc_type == DOT11_EAPOL_DESC_RSN;
  struct packet *eapol =
      dot11_generate_eapol(rsna, false, false, false, true, false, 0, rsna->anonce, nullptr, 0, false, rsn);
  send_message(rsna, eapol, "Pairwise 1/4", rsna->ptk_retries, false, false);
  // From here until message 2/4 has given a new PTK, Requests are refused and the receive path
  // verifies no MIC with the old key.
  rsna->flags.PTKValid = 0;
  rsna->ptk_retries++;
  rearm_eapol_timer(rsna);
  return 0;
}

// Takes the SNonce from message 2/4, derives the PTK and then uses it to check that same message.
// The results go out through MICVerified, IEMatch and disconnect_reason; the return value is 0
// even when a check fails. Without a usable frame nothing is changed.
int dot11_r1kh_FT_PTK_CALC_NEGOTIATING(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  const struct packet *frame = rsna->frame;
  if (!frame || frame->length < DOT11_EAPOL_KEY_SIZE)
    return 0;
  const std::span<const u8> eapol = eapol_of(frame);
  char text[256];
  RSNA_LOG(rsna, 1, "Received %s Pairwise 2/4 from " DOT11_MAC_FMT,
           dot11_print_eapol_key(frame->data, frame->length, text, sizeof text), DOT11_MAC_ARGS(rsna->mib.sta));
  memcpy(rsna->snonce, reinterpret_cast<const struct dot11_eapol_key *>(frame->data)->key_nonce, 32);
  const u8 *aa = auth->config.dot11BSSID, *spa = rsna->mib.sta;
  // The 32 bytes are the KCK and KEK, 16 each, in front of the temporal key: a 16-byte key gives
  // 48 bytes and a 32-byte key gives 64.
  const size_t n = rsna->ptk_tk_length + size_t{32};
  switch (rsna->pmksa.akm) {
    case DOT11_AKM_FT_8021X:
    case DOT11_AKM_FT_PSK:
      dot11_derive_ft_ptk(rsna->ptk, n, rsna->pmksa.key, aa, spa, rsna->anonce, rsna->snonce);
      break;
    case DOT11_AKM_8021X_SHA256:
    case DOT11_AKM_PSK_SHA256:
      dot11_derive_ptk_sha256(rsna->ptk, n, rsna->pmksa.key, aa, spa, rsna->anonce, rsna->snonce);
      break;
    default:
      dot11_derive_ptk(rsna->ptk, rsna->pmksa.key, aa, spa, rsna->anonce, rsna->snonce);
      break;
  }
  rsna->flags.PTKValid = 1;
  rsna->flags.MICVerified = dot11_auth_verify_mic(rsna, eapol) == 0;
  // Only an authentic 2/4 starts the count of messages 3/4 afresh: a station
  // with the wrong key that answers every 1/4 would otherwise be sent
  // messages 1/4 for ever instead of running out of retries.
  if (rsna->flags.MICVerified)
    rsna->ptk_retries = 0;
  bool match = rsna->_impl.rsnie && dot11_auth_check_key_data_ie(rsna, eapol, rsna->_impl.rsnie) == 0;
  if (match && is_ft_akm(rsna->pmksa.akm))
    match = dot11_auth_check_key_data_ie(rsna, eapol, auth->_impl.mdie) == 0 &&
            dot11_auth_check_key_data_ie(rsna, eapol, rsna->ftie) == 0;
  rsna->flags.IEMatch = match;
  // An authentic message 2/4 whose elements differ from the association's
  // is a downgrade attempt: it ends the station with reason 17.
  if (rsna->flags.MICVerified && !match)
    rsna->disconnect_reason = 17;
  return 0;
}

// Installs the pairwise key on the first pass, then builds and sends message 3/4. A return of -1
// means that nothing was sent and the retry count and timer are untouched. For RSN the message
// carries the GTK and is encrypted; for WPA it goes out with a MIC but with clear key data and no
// GTK.
int dot11_r1kh_FT_PTK_CALC_NEGOTIATING3(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  const bool rsn = rsna->desc_type == DOT11_EAPOL_DESC_RSN;
  // The PMKSA is the association's: a station whose selection no longer
  // matches it is not given a key.
  if (rsna->mib.dot11RSNAPairwiseCipherSelected.get() != rsna->pmksa.cipher) {
    RSNA_LOG(rsna, 1, "Pairwise cipher of STA " DOT11_MAC_FMT " differs from its PMKSA's", DOT11_MAC_ARGS(rsna->mib.sta));
    return -1;
  }
  // The pairwise key goes in with the first message 3/4 of the handshake
  // only: installing it again for a retransmission could reset its
  // transmit counter under the same key.
  if (rsna->ptk_retries == 0 &&
      (!auth->ops.install_key || auth->ops.install_key(auth, rsna, rsna->pmksa.cipher, 0, rsna->ptk + DOT11_PTK_TK,
                                                       rsna->ptk_tk_length) < 0)) {
    RSNA_LOG(rsna, 1, "Failed to install unicast key for STA " DOT11_MAC_FMT, DOT11_MAC_ARGS(rsna->mib.sta));
    return -1;
  }
  u64 rsc = 0;
  u8 element[DOT11_AUTH_NAMED_RSNIE_SIZE];
  if (rsn) {
    // A GTK that is not installed yet (a rekey is on its way) has sent
    // nothing: its counter is 0 and the owner does not know it.
    if (auth->group_state != DOT11_GROUP_SETKEYS) {
      rsc = (u64{1} << 48) - 1;
      if (!auth->ops.get_key_tsc || auth->ops.get_key_tsc(auth, nullptr, auth->_impl.GN, &rsc) < 0) {
        DOT11_AUTH_LOG(auth, 1, "Failed to get GTK TSC");
        return -1;
      }
    }
    assert(sizeof element >= 4U + auth->_impl.rsnie[1] + DOT11_PMKID_SIZE);
    // The element is copied because the FT branch adds this station's PMKR1Name to it, while the
    // authenticator's own element is shared by its stations. The assertion above reserves room for
    // the 2-byte count and the 16-byte name.
    memcpy(element, auth->_impl.rsnie, 2u + auth->_impl.rsnie[1]);
  } else {
    assert((int)sizeof element >= 2 + auth->_impl.wpaie[1]);
    memcpy(element, auth->_impl.wpaie, 2u + auth->_impl.wpaie[1]);
  }
  const u8 *elements[5] = {element};
  size_t count = 1;
  u8 lifetime[7], deadline[7];
  if (is_ft_akm(rsna->pmksa.akm)) {
    dot11_ie_insert_pmkid(element, sizeof element - 2u - element[1], rsna->pmksa.pmkr1name);
    const u32 values[2] = {rsna->pmksa.lifetime, auth->config.dot11FTReassociationDeadline};
    u8 *ties[2] = {lifetime, deadline};
    for (int i = 0; i < 2; ++i) {
      u8 *t = ties[i];
      t[0] = kTimeoutInterval;
      // The length 5 covers one type byte and a four-byte little-endian value. A key lifetime of
      // 3600, or 0x0E10, gives the bytes 56, 5, 2, 10, 0E, 00, 00, the last four in hex.
      t[1] = 5;
      t[2] = static_cast<u8>(2 - i);  // 2 key lifetime, 1 reassociation deadline
      for (int b = 0; b < 4; ++b)
        t[3 + b] = static_cast<u8>(values[i] >> (8 * b));
    }
    elements[1] = auth->_impl.mdie;
    elements[2] = rsna->ftie;
    elements[3] = lifetime;
    elements[4] = deadline;
    count = 5;
  }
  struct packet *eapol =
      dot11_generate_eapol(rsna, rsn, true, true, true, rsn, rsc, rsna->anonce, elements, count, rsn, false);
  send_message(rsna, eapol, "Pairwise 3/4", rsna->ptk_retries, true, rsn);
  rsna->ptk_retries++;
  rearm_eapol_timer(rsna);
  return 0;
}

// Ends the handshake: the key is activated before the station is authorized, so that traffic is
// not let through ahead of its key. It also runs without a frame, in which case just the log line
// is left out.
int dot11_r1kh_FT_PTK_INIT_DONE(struct dot11_rsna *rsna) {
  struct dot11_auth *auth = rsna->auth;
  if (const struct packet *frame = rsna->frame) {
    char text[256];
    RSNA_LOG(rsna, 1, "Received %s Pairwise 4/4 from " DOT11_MAC_FMT,
             dot11_print_eapol_key(frame->data, frame->length, text, sizeof text), DOT11_MAC_ARGS(rsna->mib.sta));
  }
  if (auth->ops.activate_key)
    auth->ops.activate_key(rsna);
  dot11_auth_authorize(rsna, rsna->pmksa.identity);
  // The identity is needed until the authorization above has used it. It is wiped before being
  // freed, and the pointer is cleared so that a later handshake on this PMKSA does not use or free
  // it again.
  if (rsna->pmksa.identity) {
    secure_memzero(rsna->pmksa.identity, strlen(rsna->pmksa.identity));
    free(rsna->pmksa.identity);
    rsna->pmksa.identity = nullptr;
  }
  // WPA message 3/4 carried no GTK, so the flag is raised for these stations alone; RSN stations
  // got theirs in the handshake.
  if (rsna->desc_type == DOT11_EAPOL_DESC_WPA)
    rsna->flags.PInitAKeys = 1;
  // The product is formed in 64 bits because the unlimited lifetime would overflow 32: 2147483647
  // at a threshold of 70 gives 150323855290, and 1503238552 after the division. A lifetime of
  // 43200 at 70 gives 30240.
  if (rsna->pmksa.flags & DOT11_PMKSA_LIFETIME)
    dot11_auth_schedule_pmk_rekey(
        rsna, static_cast<u32>(u64{rsna->pmksa.lifetime} * auth->config.dot11RSNAConfigPMKReauthThreshold / 100));
  stop_timer(auth, &rsna->eapol_timer);
  stop_timer(auth, &rsna->sta_timer);
  // Both counts start from zero for the next handshake. A leftover retry count would make a later
  // message 3/4 look like a retransmission and skip the key installation.
  rsna->ptk_retries = 0;
  rsna->ptk_responses = 0;
  dot11_auth_schedule_inactivity(rsna, 0);
  return 0;
}

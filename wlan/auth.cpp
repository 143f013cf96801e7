// The authenticator object: configuration checks, its elements and the
// seeds of its group keying.
#include "wlan/auth.h"

#include <cstring>

#include "crypto/secure.h"
#include "log.h"
#include "wlan/auth_ie.h"
#include "wlan/auth_keys.h"

namespace {

// Bits 7 to 5 lie outside the DOT11_AUTH_OPT_* bits (0x10, 0x0e and 0x01), so adding them changes
// no setting. The template's 0xe4 already contains them.
constexpr u8 kOptionFlags = 0xe0;  // reported as implemented

// The two FT suites stand both in their credential list and in kFtAkms. A new suite has to join
// one of the first two lists, or check_config refuses an RSN configuration that has no other.
constexpr u32 kPskAkms[] = {DOT11_AKM_PSK, DOT11_AKM_WPA_PSK, DOT11_AKM_FT_PSK, DOT11_AKM_PSK_SHA256};
constexpr u32 k8021xAkms[] = {DOT11_AKM_8021X, DOT11_AKM_WPA_8021X, DOT11_AKM_FT_8021X, DOT11_AKM_8021X_SHA256};
constexpr u32 kFtAkms[] = {DOT11_AKM_FT_8021X, DOT11_AKM_FT_PSK};

template <size_t N>
bool has_any_akm(const struct dot11_auth_config *config, const u32 (&akms)[N]) {
  for (u32 akm : akms)
    if (dot11_auth_config_has_akm_suite(config, akm))
      return true;
  return false;
}

// Puts the BSSID before the message, so auth->config must be filled in before the first use. auth
// is evaluated six times and should be an expression without side effects. __VA_OPT__ drops the
// comma when the format has no arguments.
#define AUTH_ERROR(auth, fmt, ...)                                                                              \
  log_msg(LOG_LEVEL_ERROR, MOD_LIBWLANMAC, "%02x:%02x:%02x:%02x:%02x:%02x: " fmt, (auth)->config.dot11BSSID[0], \
          (auth)->config.dot11BSSID[1], (auth)->config.dot11BSSID[2], (auth)->config.dot11BSSID[3],            \
          (auth)->config.dot11BSSID[4], (auth)->config.dot11BSSID[5] __VA_OPT__(, ) __VA_ARGS__)

// Stops at the first violated rule. It reads auth->cache as well as the configuration, so
// dot11_auth_init has to set both before the call.
int check_config(struct dot11_auth *auth) {
  const struct dot11_auth_config *c = &auth->config;
  const bool rsn = c->options & DOT11_AUTH_OPT_RSN;
  if (rsn && !has_any_akm(c, kPskAkms) && !has_any_akm(c, k8021xAkms)) {
    AUTH_ERROR(auth, "RSN/WPA requires an RSN/WPA authentication suite");
    return -1;
  }
  if ((c->ft_options & DOT11_AUTH_FT_ENABLED) && !has_any_akm(c, kFtAkms)) {
    AUTH_ERROR(auth, "Fast BSS Transition requires an FT authentication suite");
    return -1;
  }
  // The FT key hierarchy reads the R0KH-ID from its 48-byte field, with FT
  // on or off.
  if (has_any_akm(c, kFtAkms) && c->r0kh_id_length > sizeof c->dot11FTR0KeyHolderID) {
    AUTH_ERROR(auth, "R0KH-ID of %u bytes is longer than 48", static_cast<unsigned>(c->r0kh_id_length));
    return -1;
  }
  // The cache is also null whenever RSN is off, because dot11_auth_init does not keep it then.
  if (!auth->cache) {
    if (has_any_akm(c, k8021xAkms)) {
      AUTH_ERROR(auth, "IEEE 802.1X requires an R0KH/PMKSA cache");
      return -1;
    }
    if (c->ft_options & DOT11_AUTH_FT_PREAUTH) {
      AUTH_ERROR(auth, "RSN Pre-Authentication requires an R0KH/PMKSA cache");
      return -1;
    }
  }
  static const u8 zero[32] = {};
  if (rsn && has_any_akm(c, kPskAkms) && secure_memcmp(c->dot11RSNAConfigPSKValue, zero, sizeof zero) == 0) {
    AUTH_ERROR(auth, "PSK authentication requires a key");
    return -1;
  }
  return 0;
}

// One element into its field. An element larger than its field is refused
// with a message: with many suites of one OUI the WPA element outgrows its
// 34 bytes.
int build_element(struct dot11_auth *auth, dot11_auth_ie_writer writer, const char *name, u8 *field,
                  size_t room) {
  // The writer returns the size of the element, which may be more than room; a negative result
  // means that it failed.
  int size = writer(&auth->config, field, room);
  if (size < 0)
    return -1;
  // The cast is valid only after the negative case has returned, since -1 would become a huge
  // size.
  if (static_cast<size_t>(size) > room) {
    AUTH_ERROR(auth, "The %s element of %d bytes does not fit its %zu bytes", name, size, room);
    // Clearing the field leaves a length of 0, which reads as an absent element, instead of a
    // cut-off one.
    memset(field, 0, room);
    return -1;
  }
  return 0;
}

}  // namespace

int dot11_auth_init(struct dot11_auth *auth, const struct dot11_auth_config *config,
                    const struct dot11_auth_ops *ops, struct dot11_cache *cache, struct mempool *meta) {
  // This must come first, as it would wipe all that is set below. For the same reason config must
  // not point into auth itself.
  memset(auth, 0, sizeof *auth);
  auth->config = *config;
  if (ops)
    auth->ops = *ops;
  auth->meta = meta;
  const bool rsn = auth->config.options & DOT11_AUTH_OPT_RSN;
  auth->cache = rsn ? cache : nullptr;
  list_init(&auth->stations);
  auth->config.options |= kOptionFlags;

  // On failure here or later the copied configuration, with its pre-shared key, stays in auth
  // until dot11_auth_fini wipes it.
  if (check_config(auth) != 0)
    return -1;

  // Each row ties a writer to its field and takes the room from that field, so resizing a field in
  // the header needs no change here.
  struct {
    dot11_auth_ie_writer writer;
    const char *name;
    u8 *field;
    size_t room;
  } const elements[] = {
      {dot11_ie_write_ssid, "SSID", auth->_impl.ssid, sizeof auth->_impl.ssid},
      {dot11_ie_write_rsn, "RSN", auth->_impl.rsnie, sizeof auth->_impl.rsnie},
      {dot11_ie_write_wpa, "WPA", auth->_impl.wpaie, sizeof auth->_impl.wpaie},
      {dot11_ie_write_mde, "Mobility Domain", auth->_impl.mdie, sizeof auth->_impl.mdie},
      {dot11_ie_write_max_idle, "BSS Max Idle Period", auth->_impl.idle, sizeof auth->_impl.idle},
  };
  for (const auto &e : elements)
    if (build_element(auth, e.writer, e.name, e.field, e.room) != 0)
      return -1;

  // Without RSN there is no group key, so the counter, the GMK and key_length keep their zeros.
  if (!rsn)
    return 0;
  if (dot11_init_nonce_counter(auth->_impl.Counter, auth->config.dot11BSSID) != 0 ||
      dot11_derive_gmk(auth->_impl.GMK) != 0)
    return -1;
  // RSN and WPA name the same cipher with different words, for example 0x04AC0F00 and 0x04F25000
  // for CCMP, so both are listed. TKIP needs 32 bytes because its 16-byte key is followed by two
  // 8-byte MIC keys.
  switch (auth->config.dot11RSNAConfigGroupCipher) {
    case DOT11_CIPHER_TKIP:
    case DOT11_CIPHER_WPA_TKIP:
      auth->_impl.key_length = 32;
      break;
    case DOT11_CIPHER_CCMP:
    case DOT11_CIPHER_WPA_CCMP:
      auth->_impl.key_length = 16;
      break;
    default:
      auth->_impl.key_length = 0;
  }
  return 0;
}

void dot11_auth_fini(struct dot11_auth *auth) {
  if (!auth)
    return;
  // The timers are stopped before the keys are wiped, so that no expiry finds wiped keys. All
  // three are passed, whether or not they were started.
  if (auth->ops.timer_stop) {
    auth->ops.timer_stop(auth, &auth->gtk_rekey_timer);
    auth->ops.timer_stop(auth, &auth->tsc_check_timer);
    auth->ops.timer_stop(auth, &auth->countermeasures_timer);
  }
  // Only secrets are wiped. The station list, the cache and the packet pool are not released here
  // and remain with their owners.
  secure_memzero(auth->config.dot11RSNAConfigPSKValue, sizeof auth->config.dot11RSNAConfigPSKValue);
  secure_memzero(auth->_impl.Counter, sizeof auth->_impl.Counter);
  secure_memzero(auth->_impl.GNonce, sizeof auth->_impl.GNonce);
  secure_memzero(auth->_impl.GMK, sizeof auth->_impl.GMK);
  secure_memzero(auth->_impl.GTK, sizeof auth->_impl.GTK);
}

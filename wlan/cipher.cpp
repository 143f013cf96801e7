// Cipher objects: creation by suite word and release. The suite table maps
// each accepted suite word to its kind and key size; the kind table names the
// operations of each kind, which live in their own modules.
#include "wlan/cipher.h"

#include <cstring>

#include "crypto/secure.h"
#include "log.h"

namespace {

// One accepted suite word.
struct dot11_cipher_suite {
  u32 suite;    // suite word
  u8 kind;      // enum dot11_cipher_kind
  u8 key_size;  // bytes of key the suite takes
};

constexpr struct dot11_cipher_suite dot11_cipher_suites[] = {
    {DOT11_SUITE_CCMP, DOT11_CIPHER_CCMP, 16},
    {DOT11_SUITE_WPA_CCMP, DOT11_CIPHER_CCMP, 16},
    {DOT11_SUITE_TKIP, DOT11_CIPHER_TKIP, 32},
    {DOT11_SUITE_WPA_TKIP, DOT11_CIPHER_TKIP, 32},
    {DOT11_SUITE_BIP, DOT11_CIPHER_BIP, 16},
};
static_assert([] {
  for (const auto &s : dot11_cipher_suites)
    if (s.kind >= DOT11_CIPHER_KINDS || s.key_size > DOT11_CIPHER_KEY_SIZE)
      return false;
  return true;
}());

const struct dot11_cipher_suite *dot11_cipher_suite_find(u32 suite) {
  for (const auto &s : dot11_cipher_suites)
    if (s.suite == suite)
      return &s;
  return nullptr;
}

}  // namespace

const struct dot11_cipher_ops *const dot11_cipher_kinds[DOT11_CIPHER_KINDS] = {
    &dot11_tkip_ops,  // DOT11_CIPHER_TKIP
    &dot11_ccmp_ops,  // DOT11_CIPHER_CCMP
    &dot11_bip_ops,   // DOT11_CIPHER_BIP
};

int dot11_cipher_init(struct dot11_cipher *c, const u8 *key, size_t key_size, u8 index, u32 suite, bool spp) {
  // Clearing with the wiping call also removes a key that a careless caller
  // left behind.
  secure_memzero(c, sizeof(*c));
  const struct dot11_cipher_suite *s = dot11_cipher_suite_find(suite);
  if (unlikely(!s)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBWLANMAC, "Invalid 802.11 cipher type %08x", suite);
    errno = EINVAL;
    return -1;
  }
  if (unlikely(key_size != s->key_size)) {
    errno = EINVAL;
    return -1;
  }
  const struct dot11_cipher_ops *ops = dot11_cipher_kinds[s->kind];
  if (unlikely(!ops)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBWLANMAC, "Invalid 802.11 cipher type %08x", suite);
    errno = EOPNOTSUPP;
    return -1;
  }
  memcpy(c->key, key, key_size);
  c->tx_seq = 1;
  c->index = index;
  c->key_size = static_cast<u8>(key_size);
  c->installed = 1;
  c->kind = s->kind;
  memcpy(c->name, ops->name, sizeof(c->name));
  c->header_size = ops->header_size;
  c->trailer_size = ops->trailer_size;
  c->mic_size = ops->mic_size;
  if (unlikely(ops->init(c, spp) < 0)) {
    int error = errno;
    secure_memzero(c, sizeof(*c));
    errno = error;
    return -1;
  }
  return 0;
}

void dot11_cipher_free(struct dot11_cipher *c) {
  if (!c)
    return;
  const struct dot11_cipher_ops *ops = dot11_cipher_ops_of(c);
  if (ops && ops->free)
    ops->free(c);
  secure_memzero(c, sizeof(*c));
}

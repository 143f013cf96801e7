// The 802.11 key hierarchy over HMAC-SHA1, HMAC-SHA256 and SHA-256.
#include "wlan/auth_keys.h"

#include <sys/time.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "crypto/hmac.h"
#include "crypto/pbkdf2.h"
#include "crypto/secure.h"
#include "crypto/sha256.h"
#include "log.h"
#include "process.h"
#include "wlan/auth.h"

// Derives the keys and key names of the hierarchy from two expanders, dot11_prf on HMAC-SHA1 and
// dot11_kdf on HMAC-SHA256. The pairwise path mixes a PMK with both addresses and both nonces into
// a PTK. The FT path goes from PMK-R0 through PMK-R1 to its own PTK, with names hashed alongside.
// The group path expands a random GMK with a nonce. Labels, byte order and field order must match
// the station's computation, or the two sides end up with different keys.
void dot11_prf(u8 *output, size_t output_length, const u8 *key, size_t key_length, const char *label,
               const u8 *data, size_t data_length) {
  u8 digest[20];
  size_t label_size = strlen(label) + 1;  // the terminating NUL is the zero byte
  for (size_t done = 0, i = 0; done < output_length; ++i) {
    struct hmac_sha1_ctx ctx;
    u8 counter = static_cast<u8>(i);
    hmac_sha1_init(&ctx, key, key_length);
    hmac_sha1_update(&ctx, label, label_size);
    hmac_sha1_update(&ctx, data, data_length);
    hmac_sha1_update(&ctx, &counter, 1);
    hmac_sha1_final(&ctx, digest);
    // A 64-byte PTK takes four blocks, the last giving only 4 bytes. The length is not hashed, so
    // a shorter output is a prefix of a longer one.
    size_t n = std::min(sizeof digest, output_length - done);
    memcpy(output + done, digest, n);
    done += n;
  }
  secure_memzero(digest, sizeof digest);
}

void dot11_kdf(u8 *output, size_t output_length, const u8 *key, size_t key_length, const char *label,
               const u8 *context, size_t context_length) {
  u8 digest[32];
  // The length in bits is hashed into every block, so outputs of different lengths are unrelated,
  // not prefixes of each other. 48 bytes are 384 bits, written as 80 01. The 16-bit field limits
  // the output to 8191 bytes.
  const u16 bits = static_cast<u16>(output_length * 8);
  const u8 length_field[2] = {static_cast<u8>(bits), static_cast<u8>(bits >> 8)};
  for (size_t done = 0, i = 1; done < output_length; ++i) {
    struct hmac_sha256_ctx ctx;
    const u8 counter[2] = {static_cast<u8>(i), static_cast<u8>(i >> 8)};
    hmac_sha256_init(&ctx, key, key_length);
    hmac_sha256_update(&ctx, counter, 2);
    // Unlike in dot11_prf, no zero byte follows the label.
    hmac_sha256_update(&ctx, label, strlen(label));
    hmac_sha256_update(&ctx, context, context_length);
    hmac_sha256_update(&ctx, length_field, 2);
    hmac_sha256_final(&ctx, digest);
    size_t n = std::min(sizeof digest, output_length - done);
    memcpy(output + done, digest, n);
    done += n;
  }
  secure_memzero(digest, sizeof digest);
}

void dot11_derive_pmk(u8 *pmk, const u8 *key_material) { memcpy(pmk, key_material, DOT11_PMK_SIZE); }

void dot11_derive_pmkid(u8 *pmkid, const u8 *pmk, const u8 *aa, const u8 *spa) {
  struct hmac_sha1_ctx ctx;
  u8 digest[20];
  hmac_sha1_init(&ctx, pmk, DOT11_PMK_SIZE);
  hmac_sha1_update(&ctx, "PMK Name", 8);
  hmac_sha1_update(&ctx, aa, 6);
  hmac_sha1_update(&ctx, spa, 6);
  hmac_sha1_final(&ctx, digest);
  // The 20-byte digest is cut to its first 16 bytes.
  memcpy(pmkid, digest, DOT11_PMKID_SIZE);
  secure_memzero(digest, sizeof digest);
}

void dot11_derive_pmkid_sha256(u8 *pmkid, const u8 *pmk, const u8 *aa, const u8 *spa) {
  struct hmac_sha256_ctx ctx;
  u8 digest[32];
  hmac_sha256_init(&ctx, pmk, DOT11_PMK_SIZE);
  hmac_sha256_update(&ctx, "PMK Name", 8);
  hmac_sha256_update(&ctx, aa, 6);
  hmac_sha256_update(&ctx, spa, 6);
  hmac_sha256_final(&ctx, digest);
  memcpy(pmkid, digest, DOT11_PMKID_SIZE);
  secure_memzero(digest, sizeof digest);
}

int dot11_derive_gmk(u8 *gmk) {
  if (random_bytes(gmk, DOT11_GMK_SIZE) == 0)
    return 0;
  log_msg(LOG_LEVEL_ERROR, MOD_LIBWLANMAC, "Failed to derive the GMK");
  return -1;
}

int dot11_init_nonce_counter(u8 *counter, const u8 *aa) {
  u8 key[32];
  // On failure the counter is left as it was, and the possibly part-filled key is wiped.
  if (random_bytes(key, sizeof key) != 0) {
    secure_memzero(key, sizeof key);
    log_msg(LOG_LEVEL_ERROR, MOD_LIBWLANMAC, "%02x:%02x:%02x:%02x:%02x:%02x: Failed to initialize the RSNA Nonce counter",
            aa[0], aa[1], aa[2], aa[3], aa[4], aa[5]);
    return -1;
  }
  // AA, then the time of day: seconds and microseconds as two 64-bit
  // big-endian numbers.
  u8 data[6 + 16];
  struct timeval now;
  gettimeofday(&now, nullptr);
  memcpy(data, aa, 6);
  const u64 parts[2] = {static_cast<u64>(now.tv_sec), static_cast<u64>(now.tv_usec)};
  // The first byte of each number takes the shift by 56, the last the shift by 0.
  for (int p = 0; p < 2; ++p)
    for (int b = 0; b < 8; ++b)
      data[6 + 8 * p + b] = static_cast<u8>(parts[p] >> (56 - 8 * b));
  dot11_prf(counter, DOT11_NONCE_SIZE, key, sizeof key, "Init Counter", data, sizeof data);
  secure_memzero(key, sizeof key);
  return 0;
}

// The caller gets the value from before the increment. The counter is one 32-byte big-endian
// number: the loop goes on to the next higher byte only while a byte wraps to 0, so an ending of
// 01 ff becomes 02 00. With all bytes ff it wraps to zero.
void dot11_nonce_increment(u8 *output, size_t n, u8 *counter) {
  assert(n <= DOT11_NONCE_SIZE);
  memcpy(output, counter + DOT11_NONCE_SIZE - n, n);
  for (size_t i = DOT11_NONCE_SIZE; i-- > 0;)
    if (++counter[i] != 0)
      break;
}

// The result depends on nothing but these inputs, so a new group key under the same GMK needs a
// fresh GNonce.
void dot11_derive_gtk(u8 *gtk, const u8 *gmk, const u8 *aa, const u8 *gnonce) {
  u8 data[6 + DOT11_NONCE_SIZE];
  memcpy(data, aa, 6);
  memcpy(data + 6, gnonce, DOT11_NONCE_SIZE);
  dot11_prf(gtk, DOT11_GTK_SIZE, gmk, DOT11_GMK_SIZE, "Group key expansion", data, sizeof data);
}

// Addresses and nonces are sorted separately, each pair compared as big-endian numbers, so both
// sides build the same 76 bytes whichever one they name first. An AA ending in 05 and an SPA
// ending in 03 with equal bytes before put the SPA first, whatever the nonces do.
void dot11_order_addrs_nonces(u8 *output, const u8 *addr1, const u8 *addr2, const u8 *nonce1, const u8 *nonce2) {
  const bool addr_swap = memcmp(addr1, addr2, 6) > 0;
  memcpy(output, addr_swap ? addr2 : addr1, 6);
  memcpy(output + 6, addr_swap ? addr1 : addr2, 6);
  const bool nonce_swap = memcmp(nonce1, nonce2, DOT11_NONCE_SIZE) > 0;
  memcpy(output + 12, nonce_swap ? nonce2 : nonce1, DOT11_NONCE_SIZE);
  memcpy(output + 12 + DOT11_NONCE_SIZE, nonce_swap ? nonce1 : nonce2, DOT11_NONCE_SIZE);
}

void dot11_derive_ptk(u8 *ptk, const u8 *pmk, const u8 *aa, const u8 *spa, const u8 *anonce, const u8 *snonce) {
  u8 data[DOT11_ORDERED_SIZE];
  dot11_order_addrs_nonces(data, aa, spa, anonce, snonce);
  dot11_prf(ptk, DOT11_PTK_SIZE, pmk, DOT11_PMK_SIZE, "Pairwise key expansion", data, sizeof data);
}

// Pass the exact length the cipher uses, for example 48 bytes for CCMP: the KDF hashes the length,
// so a 64-byte result cut to 48 would not match.
void dot11_derive_ptk_sha256(u8 *ptk, size_t ptk_length, const u8 *pmk, const u8 *aa, const u8 *spa,
                             const u8 *anonce, const u8 *snonce) {
  u8 data[DOT11_ORDERED_SIZE];
  dot11_order_addrs_nonces(data, aa, spa, anonce, snonce);
  dot11_kdf(ptk, ptk_length, pmk, DOT11_PMK_SIZE, "Pairwise key expansion", data, sizeof data);
}

void dot11_derive_pmkr0(u8 *pmkr0, u8 *pmkr0name, const u8 *ssid, size_t ssid_length, u16 mdid, const u8 *r0kh_id,
                        size_t r0kh_id_length, const u8 *xxkey, const u8 *s0kh_id) {
  u8 salt[90];
  // The largest case is a 32-byte SSID with a 48-byte R0KH-ID: 1 + 32 + 2 + 1 + 48 + 6 = 90, the
  // whole buffer. The length bytes in front of the two variable fields keep their boundaries
  // distinct.
  size_t len = 1 + ssid_length + 2 + 1 + r0kh_id_length + 6;
  assert(len <= sizeof salt);
  size_t pos = 0;
  salt[pos++] = static_cast<u8>(ssid_length);
  memcpy(salt + pos, ssid, ssid_length);
  pos += ssid_length;
  // Low byte first, the same order dot11_ie_write_mde uses for the mobility domain.
  salt[pos++] = static_cast<u8>(mdid);
  salt[pos++] = static_cast<u8>(mdid >> 8);
  salt[pos++] = static_cast<u8>(r0kh_id_length);
  memcpy(salt + pos, r0kh_id, r0kh_id_length);
  pos += r0kh_id_length;
  memcpy(salt + pos, s0kh_id, 6);
  pos += 6;

  // The first 32 bytes become PMK-R0; the last 16 only salt the hash that makes PMKR0Name, so the
  // name is not computed from the key itself.
  u8 r0_key_data[48];
  dot11_kdf(r0_key_data, sizeof r0_key_data, xxkey, DOT11_PMK_SIZE, "FT-R0", salt, pos);
  memcpy(pmkr0, r0_key_data, DOT11_PMK_SIZE);

  struct sha256_ctx ctx;
  u8 digest[SHA256_DIGEST_SIZE];
  sha256_init(&ctx);
  sha256_update(&ctx, "FT-R0N", 6);
  sha256_update(&ctx, r0_key_data + 32, 16);
  sha256_final(&ctx, digest);
  memcpy(pmkr0name, digest, DOT11_PMKID_SIZE);
  secure_memzero(r0_key_data, sizeof r0_key_data);
  secure_memzero(&ctx, sizeof ctx);
  secure_memzero(digest, sizeof digest);
}

void dot11_derive_pmkr1(u8 *pmkr1, const u8 *pmkr0, const u8 *r1kh_id, const u8 *s1kh_id) {
  u8 context[12];
  memcpy(context, r1kh_id, 6);
  memcpy(context + 6, s1kh_id, 6);
  dot11_kdf(pmkr1, DOT11_PMK_SIZE, pmkr0, DOT11_PMK_SIZE, "FT-R1", context, sizeof context);
}

// Chains from PMKR0Name, not from a key, so the name can be computed without holding PMK-R0 or
// PMK-R1.
void dot11_derive_pmkr1name(u8 *pmkr1name, const u8 *pmkr0name, const u8 *r1kh_id, const u8 *s1kh_id) {
  struct sha256_ctx ctx;
  u8 digest[SHA256_DIGEST_SIZE];
  sha256_init(&ctx);
  sha256_update(&ctx, "FT-R1N", 6);
  sha256_update(&ctx, pmkr0name, DOT11_PMKID_SIZE);
  sha256_update(&ctx, r1kh_id, 6);
  sha256_update(&ctx, s1kh_id, 6);
  sha256_final(&ctx, digest);
  memcpy(pmkr1name, digest, DOT11_PMKID_SIZE);
  secure_memzero(&ctx, sizeof ctx);
  secure_memzero(digest, sizeof digest);
}

void dot11_derive_ft_ptk(u8 *ptk, size_t ptk_length, const u8 *pmkr1, const u8 *bssid, const u8 *sta_addr,
                         const u8 *anonce, const u8 *snonce) {
  u8 context[2 * DOT11_NONCE_SIZE + 12];
  // The order is fixed here, not sorted as for the other PTKs, and SNonce comes first although the
  // parameters list ANonce first.
  memcpy(context, snonce, DOT11_NONCE_SIZE);
  memcpy(context + DOT11_NONCE_SIZE, anonce, DOT11_NONCE_SIZE);
  memcpy(context + 2 * DOT11_NONCE_SIZE, bssid, 6);
  memcpy(context + 2 * DOT11_NONCE_SIZE + 6, sta_addr, 6);
  dot11_kdf(ptk, ptk_length, pmkr1, DOT11_PMK_SIZE, "FT-PTK", context, sizeof context);
}

int dot11_psk_from_passphrase(struct dot11_auth_config *config, const char *passphrase) {
  // An SSID length beyond the 32-byte SSID is refused too: it would read
  // past the field.
  if (config->ssid_length == 0 || config->ssid_length > 32 || strlen(passphrase) < 8)
    return -1;
  // The SSID is the salt, so it must be set before this call, and changing it later means deriving
  // the PSK again.
  pbkdf2_sha1(config->dot11RSNAConfigPSKValue, sizeof config->dot11RSNAConfigPSKValue, passphrase,
              config->dot11DesiredSSID, config->ssid_length, 4096);
  return 0;
}

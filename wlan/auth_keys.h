// The IEEE 802.11 key hierarchy: PRF and KDF, pairwise and group keys, the
// nonce counter and the Fast BSS Transition keys. Plain functions over
// caller-owned buffers; none keeps state or allocates.
//
// PTK layout: KCK bytes 0-15, KEK 16-31, temporal key from 32 (TKIP: Michael
// transmit key 48-55, receive key 56-63). GTK: temporal key from 0 (TKIP:
// Michael transmit key 16-23, receive key 24-31).
#pragma once

#include <cstddef>

#include "basetypes.h"

struct dot11_auth_config;

constexpr size_t DOT11_PMK_SIZE = 32;
constexpr size_t DOT11_PMKID_SIZE = 16;
constexpr size_t DOT11_GMK_SIZE = 32;
constexpr size_t DOT11_GTK_SIZE = 32;
constexpr size_t DOT11_NONCE_SIZE = 32;
constexpr size_t DOT11_PTK_SIZE = 64;
constexpr size_t DOT11_PTK_KCK = 0;   // offsets within a PTK
constexpr size_t DOT11_PTK_KEK = 16;
constexpr size_t DOT11_PTK_TK = 32;
constexpr size_t DOT11_ORDERED_SIZE = 76;  // two addresses and two nonces

// PRF of 802.11: HMAC-SHA1 blocks over label, a zero byte, data and a block
// counter byte, cut to output_length bytes.
void dot11_prf(u8 *output, size_t output_length, const u8 *key, size_t key_length, const char *label,
               const u8 *data, size_t data_length);
// KDF of 802.11: HMAC-SHA256 blocks over a 16-bit counter (from 1), label,
// context and the output length in bits.
void dot11_kdf(u8 *output, size_t output_length, const u8 *key, size_t key_length, const char *label,
               const u8 *context, size_t context_length);

// PMK = the first 32 bytes of the key material (PSK or R0KH key material).
void dot11_derive_pmk(u8 *pmk, const u8 *key_material);
// PMKID = HMAC-SHA1-128(PMK, "PMK Name" || AA || SPA); the second uses SHA-256.
void dot11_derive_pmkid(u8 *pmkid, const u8 *pmk, const u8 *aa, const u8 *spa);
void dot11_derive_pmkid_sha256(u8 *pmkid, const u8 *pmk, const u8 *aa, const u8 *spa);

// 32 random bytes: 0, or -1 (logged) when the random source fails.
int dot11_derive_gmk(u8 *gmk);
// Seed the 32-byte key counter from AA and the time of day: 0 or -1 (logged).
int dot11_init_nonce_counter(u8 *counter, const u8 *aa);
// Copy the last n (at most 32) bytes of the counter, then add one to it.
void dot11_nonce_increment(u8 *output, size_t n, u8 *counter);
// GTK = PRF-256(GMK, "Group key expansion", AA || GNonce).
void dot11_derive_gtk(u8 *gtk, const u8 *gmk, const u8 *aa, const u8 *gnonce);

// min(addr) || max(addr) || min(nonce) || max(nonce) into 76 bytes.
void dot11_order_addrs_nonces(u8 *output, const u8 *addr1, const u8 *addr2, const u8 *nonce1, const u8 *nonce2);
// PTK = PRF-512(PMK, "Pairwise key expansion", ordered AA, SPA, nonces).
void dot11_derive_ptk(u8 *ptk, const u8 *pmk, const u8 *aa, const u8 *spa, const u8 *anonce, const u8 *snonce);
// The same with the SHA-256 KDF and the length the cipher needs.
void dot11_derive_ptk_sha256(u8 *ptk, size_t ptk_length, const u8 *pmk, const u8 *aa, const u8 *spa,
                             const u8 *anonce, const u8 *snonce);

// FT: PMK-R0 and PMKR0Name from XXKey and the salt of SSID, mobility
// domain, R0KH-ID and S0KH-ID (SSID and R0KH-ID together at most 80 bytes).
void dot11_derive_pmkr0(u8 *pmkr0, u8 *pmkr0name, const u8 *ssid, size_t ssid_length, u16 mdid, const u8 *r0kh_id,
                        size_t r0kh_id_length, const u8 *xxkey, const u8 *s0kh_id);
void dot11_derive_pmkr1(u8 *pmkr1, const u8 *pmkr0, const u8 *r1kh_id, const u8 *s1kh_id);
void dot11_derive_pmkr1name(u8 *pmkr1name, const u8 *pmkr0name, const u8 *r1kh_id, const u8 *s1kh_id);
// FT PTK = KDF(PMK-R1, "FT-PTK", SNonce || ANonce || BSSID || STA-ADDR).
void dot11_derive_ft_ptk(u8 *ptk, size_t ptk_length, const u8 *pmkr1, const u8 *bssid, const u8 *sta_addr,
                         const u8 *anonce, const u8 *snonce);

// PSK = PBKDF2-HMAC-SHA1(passphrase, SSID, 4096, 32) into the configuration:
// 0, or -1 (configuration unchanged) for an empty SSID or a passphrase of
// fewer than 8 characters.
int dot11_psk_from_passphrase(struct dot11_auth_config *config, const char *passphrase);

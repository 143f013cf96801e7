// The authenticator's configuration record and the suite words it uses.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "list.h"
#include "scheduler.h"

// Suite words: the four wire bytes of a selector (OUI, then type) read as a
// little-endian number.
constexpr u32 dot11_suite(u32 oui, u8 type) {
  return ((oui >> 16) & 0xff) | (oui & 0xff00) | ((oui & 0xff) << 16) | (u32(type) << 24);
}
constexpr u32 DOT11_OUI_RSN = 0x000FAC;
constexpr u32 DOT11_OUI_WPA = 0x0050F2;
// The OUI part of a suite word, in suite-word form (low 24 bits).
constexpr u32 dot11_suite_oui(u32 suite) { return suite & 0x00ffffffu; }

constexpr u32 DOT11_AKM_8021X = dot11_suite(DOT11_OUI_RSN, 1);
constexpr u32 DOT11_AKM_PSK = dot11_suite(DOT11_OUI_RSN, 2);
constexpr u32 DOT11_AKM_FT_8021X = dot11_suite(DOT11_OUI_RSN, 3);
constexpr u32 DOT11_AKM_FT_PSK = dot11_suite(DOT11_OUI_RSN, 4);
constexpr u32 DOT11_AKM_8021X_SHA256 = dot11_suite(DOT11_OUI_RSN, 5);
constexpr u32 DOT11_AKM_PSK_SHA256 = dot11_suite(DOT11_OUI_RSN, 6);
constexpr u32 DOT11_AKM_WPA_8021X = dot11_suite(DOT11_OUI_WPA, 1);
constexpr u32 DOT11_AKM_WPA_PSK = dot11_suite(DOT11_OUI_WPA, 2);
constexpr u32 DOT11_CIPHER_TKIP = dot11_suite(DOT11_OUI_RSN, 2);
constexpr u32 DOT11_CIPHER_CCMP = dot11_suite(DOT11_OUI_RSN, 4);
constexpr u32 DOT11_CIPHER_WPA_TKIP = dot11_suite(DOT11_OUI_WPA, 2);
constexpr u32 DOT11_CIPHER_WPA_CCMP = dot11_suite(DOT11_OUI_WPA, 4);
static_assert(DOT11_CIPHER_CCMP == 0x04AC0F00 && DOT11_AKM_WPA_PSK == 0x02F25000);

// Bits of `options`.
constexpr u8 DOT11_AUTH_OPT_RSN = 0x10;          // RSN/WPA on
constexpr u8 DOT11_AUTH_OPT_REKEY_MASK = 0x0e;   // GTK rekey method, bits 3 to 1
constexpr u8 DOT11_AUTH_OPT_STRICT_REKEY = 0x01; // new GTK whenever a station leaves
// Bits of `ft_options`.
constexpr u8 DOT11_AUTH_FT_PREAUTH = 0x80;        // RSN pre-authentication
constexpr u8 DOT11_AUTH_FT_PMKID_CACHED = 0x40;   // last PMKID came from a cached PMKSA
constexpr u8 DOT11_AUTH_FT_ENABLED = 0x20;        // Fast BSS Transition
constexpr u8 DOT11_AUTH_FT_OVER_DS = 0x10;        // FT over the DS
constexpr u8 DOT11_AUTH_FT_SPP_CAPABLE = 0x04;    // SPP A-MSDU capable
constexpr u8 DOT11_AUTH_FT_SPP_REQUIRED = 0x02;   // SPP A-MSDU required

// What an authenticator is to do; the owner fills it from a template, the
// authenticator keeps a copy and writes the statistics fields of that copy.
struct dot11_auth_config {
  u8 dot11BSSID[6];                        // authenticator address (AA), R1KH-ID
  u8 dot11DesiredSSID[33];                 // SSID bytes
  u8 ssid_length;                          // 0 to 32
  u16 dot11BSSMaxIdlePeriod;               // units of 1000 TU; 0: no inactivity checks
  u16 dot11DisassociateReason;             // last disassociation reason (not written here)
  u16 dot11DeauthenticateReason;           // reason of the last Deauthentication sent
  u16 dot11AuthenticateFailStatus;         // last non-zero Authentication status
  u16 dot11AssociateFailStatus;            // last non-zero Association Response status
  u16 dot11ReassociateFailStatus;          // last non-zero Reassociation Response status
  u32 dot11RSNAConfigGroupCipher;          // group cipher suite word (TKIP or CCMP)
  u32 dot11RSNAConfigGroupRekeyTime;       // GTK rekey interval, seconds
  u32 dot11RSNAConfigGroupRekeyPackets;    // GTK rekey threshold on the group TSC
  u8 dot11RSNAConfigGroupUpdateCount;      // group key handshake retry limit
  u32 pairwise_ciphers[4];                 // allowed pairwise ciphers, empty slots 0
  u32 akm_suites[8];                       // allowed AKM suites, empty slots 0
  u8 dot11RSNAConfigPairwiseUpdateCount;   // 4-way handshake retry limit
  u8 dot11RSNAConfigPSKValue[32];          // pre-shared key, all zero: none
  u32 dot11RSNAConfigPMKLifetime;          // seconds; 0 means unlimited
  u8 dot11RSNAConfigPMKReauthThreshold;    // percent of the lifetime before a rekey
  u8 dot11RSNAConfigNumberOfPTKSAReplayCounters;  // replay counter field of the RSN capabilities
  u8 pmkid_cache_size;                     // key cache limit per station and identity
  u32 dot11RSNAConfigSATimeout;            // security association timeout, seconds
  u32 dot11RSNAAuthenticationSuiteRequested;  // statistics: AKM requested last
  u32 dot11RSNAPairwiseCipherRequested;       // statistics: pairwise cipher requested
  u32 dot11RSNAGroupCipherRequested;          // statistics: group cipher requested
  u32 dot11RSNAAuthenticationSuiteSelected;   // statistics: AKM selected
  u32 dot11RSNAPairwiseCipherSelected;        // statistics: pairwise cipher selected
  u32 dot11RSNAGroupCipherSelected;           // statistics: group cipher selected
  u8 dot11RSNAPMKIDUsed[16];                  // statistics: PMKID of the last station authorized
  u32 dot11RSNAStatsTKIPRemoteMICFailures;    // statistics: MIC failures reported by stations
  u32 dot11RSNATKIPCounterMeasuresInvoked;    // statistics: countermeasures invoked
  u32 dot11RSNA4WayHandshakeFailures;         // statistics: 4-way handshakes out of retries
  u16 dot11FTMobilityDomainID;             // mobility domain identifier
  u8 dot11FTR0KeyHolderID[48];             // R0KH-ID
  u8 r0kh_id_length;                       // 1 to 48 when FT is used
  u32 dot11FTR0KeyLifetime;                // PMK-R0/R1 lifetime, seconds; 0 unlimited
  u32 dot11FTReassociationDeadline;        // TU; 0 disables it
  u8 options;                              // DOT11_AUTH_OPT_* and rekey method
  u8 ft_options;                           // DOT11_AUTH_FT_*
};

// The configuration template that owners copy: every default filled in,
// no BSSID, SSID, key, ciphers or AKMs.
constexpr struct dot11_auth_config dot11_auth_config_template = [] {
  struct dot11_auth_config c = {};
  c.dot11BSSMaxIdlePeriod = 292;
  c.dot11RSNAConfigGroupRekeyTime = 86400;
  c.dot11RSNAConfigGroupUpdateCount = 3;
  c.dot11RSNAConfigPairwiseUpdateCount = 3;
  c.dot11RSNAConfigPMKLifetime = 43200;
  c.dot11RSNAConfigPMKReauthThreshold = 70;
  c.dot11RSNAConfigNumberOfPTKSAReplayCounters = 3;
  c.pmkid_cache_size = 8;
  c.dot11RSNAConfigSATimeout = 60;
  c.dot11FTMobilityDomainID = 1;
  c.dot11FTR0KeyLifetime = 1209600;
  c.dot11FTReassociationDeadline = 1000;
  c.options = 0xe4;
  c.ft_options = DOT11_AUTH_FT_SPP_CAPABLE;
  return c;
}();

struct dot11_auth;
struct dot11_rsna;
struct dot11_cache;
struct mempool;
struct packet;

// The owner's callbacks, in slot order; an empty slot is skipped.
struct dot11_auth_ops {
  int (*send_ether)(struct dot11_rsna *rsna, struct packet *packet);  // EAPOL or pre-authentication frame
  int (*send_dot11)(struct dot11_rsna *rsna, struct packet *packet);  // management frame
  int (*authenticated)(struct dot11_rsna *rsna);
  int (*deauthenticated)(struct dot11_rsna *rsna);  // the owner may release the station afterwards
  int (*associate)(struct dot11_rsna *rsna);
  int (*disassociate)(struct dot11_rsna *rsna);
  int (*authorized)(struct dot11_rsna *rsna, const char *identity);
  int (*deauthorized)(struct dot11_rsna *rsna);
  // Pairwise key (rsna given, index 0) or group key (rsna null).
  int (*install_key)(struct dot11_auth *auth, struct dot11_rsna *rsna, u32 cipher, u8 index, const u8 *key,
                     size_t key_length);
  int (*activate_key)(struct dot11_rsna *rsna);
  int (*remove_key)(struct dot11_auth *auth, struct dot11_rsna *rsna);
  // The key's 48-bit transmit sequence counter.
  int (*get_key_tsc)(struct dot11_auth *auth, struct dot11_rsna *rsna, u8 index, u64 *counter);
  int (*get_inactivity)(struct dot11_rsna *rsna, u32 *seconds);
  void (*timer_start)(struct dot11_auth *auth, struct timer *timer, u32 ms, timer_callback callback);
  void (*timer_stop)(struct dot11_auth *auth, struct timer *timer);
};

// Bits of `flags` of the authenticator.
constexpr u8 DOT11_AUTH_COUNTERMEASURES = 0x80;     // TKIP countermeasures active
constexpr u8 DOT11_AUTH_CM_TIMER_EXPIRED = 0x40;    // event: countermeasures timer expired
constexpr u8 DOT11_AUTH_MIC_FAILURE = 0x20;         // event: MIC failure reported

// The RSN/WPA authenticator of one BSS.
struct dot11_auth {
  struct dot11_auth_config config;  // own copy
  struct dot11_auth_ops ops;        // copy of the owner's table
  struct dot11_cache *cache;        // key cache; only with RSN/WPA on
  struct mempool *meta;             // packet pool of every frame built here
  struct timer gtk_rekey_timer;     // GTK rekey interval
  struct timer tsc_check_timer;     // check of the group key's counter
  struct timer countermeasures_timer;  // countermeasures hold
  struct list stations;             // associated stations taking part in group keying
  struct {
    u8 ssid[34];   // SSID element (length 0 when absent)
    u8 idle[5];    // BSS Max Idle Period element (length 0 when absent)
    u8 rsnie[64];  // RSN element (length 0 when absent)
    u8 wpaie[34];  // WPA element (length 0 when absent)
    u8 mdie[5];    // Mobility Domain element (length 0 when absent)
    u8 key_length;         // group key length: 32 TKIP, 16 CCMP, else 0
    u8 Counter[32];        // key counter for ANonces and GNonces
    u8 GNonce[32];         // current GNonce
    u8 GMK[32];            // group master key
    u8 GTK[2][32];         // GTK[1] and GTK[2]
    u8 GN, GM;             // index of the current and of the other GTK (1 or 2)
    u8 GTKReKey;           // request for a new GTK
    u8 GInit;              // request to (re)initialise the group machines
    u16 GNoStations;       // stations in `stations`
    u16 GKeyDoneStations;  // stations still to acknowledge the new GTK
  } _impl;
  u8 cm_state;             // countermeasures machine state
  u8 group_state;          // group key machine state
  u8 running;              // set while the state machines run
  u8 flags;                // DOT11_AUTH_COUNTERMEASURES ...
  u32 last_mic_failure;    // cached-clock seconds of the last TKIP MIC failure
};

// Copy and check the configuration, build the elements, seed the key
// counter and the GMK: 0, or -1 with the reason logged.
int dot11_auth_init(struct dot11_auth *auth, const struct dot11_auth_config *config,
                    const struct dot11_auth_ops *ops, struct dot11_cache *cache, struct mempool *meta);
// Cancel the authenticator's timers and wipe its keys; null is ignored.
void dot11_auth_fini(struct dot11_auth *auth);

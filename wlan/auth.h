// The authenticator's configuration record and the suite words it uses.
#pragma once

#include <cstddef>

#include "basetypes.h"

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

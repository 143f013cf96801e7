// The elements of the authenticator: writers that turn its configuration
// into SSID, RSN, WPA, Mobility Domain and BSS Max Idle Period elements, the
// structural check of an RSN element and its PMKID list, the FTIE
// sub-element match, element copies and the configuration's suite tests.
//
// Writer: (configuration, output, space) -> the element's full size, 0 when
// the configuration asks for no such element, -1 when it is invalid for it.
// The element is complete only when the size is at most the space given.
#pragma once

#include <array>
#include <cstddef>

#include "basetypes.h"

struct dot11_auth_config;

constexpr u8 DOT11_IE_MOBILITY_DOMAIN = 54;
constexpr u8 DOT11_IE_FAST_BSS_TRANSITION = 55;
constexpr size_t DOT11_FTIE_FIXED = 82;  // MIC Control, MIC, ANonce, SNonce

typedef int (*dot11_auth_ie_writer)(const struct dot11_auth_config *config, u8 *out, size_t space);

// Nothing written with short space; returns L + 2 then.
int dot11_ie_write_ssid(const struct dot11_auth_config *config, u8 *out, size_t space);
int dot11_ie_write_max_idle(const struct dot11_auth_config *config, u8 *out, size_t space);
int dot11_ie_write_mde(const struct dot11_auth_config *config, u8 *out, size_t space);
// The fields that fit are written with short space; the full size returned.
int dot11_ie_write_rsn(const struct dot11_auth_config *config, u8 *out, size_t space);
int dot11_ie_write_wpa(const struct dot11_auth_config *config, u8 *out, size_t space);
// The builder behind the RSN (wpa 0) and WPA (wpa 1) writers.
int dot11_ie_build_rsn(u8 *out, size_t space, const struct dot11_auth_config *config, int wpa);

// SSID, RSN, Mobility Domain, WPA.
extern const std::array<dot11_auth_ie_writer, 4> dot11_auth_ie_writers;

// Offset of the RSN Capabilities from the element's start, or -1 when the
// element is not a well-formed RSN element. The element holds 2 + L bytes.
int dot11_ie_rsn_caps_offset(const u8 *element);
// 1 when the element's PMKID list holds the 16-byte PMKID, else 0.
int dot11_ie_has_pmkid(const u8 *element, const u8 *pmkid);
// The first PMKID of a non-empty PMKID list, or null.
const u8 *dot11_ie_find_pmkids(const u8 *element);
// Put the PMKID first in the element's list, adding the capabilities and
// the count it lacks within the extra room behind it: 0 or -1 (length
// unchanged).
int dot11_ie_insert_pmkid(u8 *element, size_t extra, const u8 *pmkid);
// 1 when the FTIE has the sub-element with exactly that value, else 0.
int dot11_ie_match_ftie(const u8 *ftie, u8 id, const u8 *value, size_t value_length);
// A zero-filled allocation of L + 2 + extra bytes with a copy of the
// element, or null; freed with free().
u8 *dot11_ie_dup(const u8 *element, size_t extra);

// 1 when the suite is among the configuration's slots (0 matches a free
// slot), else 0.
int dot11_auth_config_has_pairwise_cipher(const struct dot11_auth_config *config, u32 suite);
int dot11_auth_config_has_akm_suite(const struct dot11_auth_config *config, u32 suite);

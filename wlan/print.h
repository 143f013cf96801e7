// One-line text of 802.11 frames and elements for log lines: a frame's name,
// its fixed fields and its elements by name, or one element in detail.
//
// Every function writes into a caller's buffer in the manner of snprintf:
// each part gets the room that is left, lengths add up as if nothing had
// been cut, and the text is always terminated within the buffer (when the
// size is not 0). Build these texts only after the log gate has passed, as
// an argument of log_msg, which evaluates its arguments only then.
#pragma once

#include <cstddef>

#include "basetypes.h"

// Keys that name vendor elements and EAPOL-Key data encapsulations.
constexpr u16 DOT11_KEY_WPA = 512;
constexpr u16 DOT11_KEY_WMM = 513;
constexpr u16 DOT11_KEY_GTK = 514;
constexpr u16 DOT11_KEY_MAC = 515;
constexpr u16 DOT11_KEY_PMKID = 516;
constexpr u16 DOT11_KEY_NONCE = 517;
constexpr u16 DOT11_KEY_LIFETIME = 518;
constexpr u16 DOT11_KEY_ERROR = 519;
constexpr u16 DOT11_KEY_KEYID = 520;
constexpr u16 DOT11_IE_KEYS = 521;

// The key (0-520) that names an element, including elements sharing an id.
u16 dot11_ie_key(const u8 *element);
// Short and long names of an element key; NULL for keys without a name.
const char *dot11_ie_short_name(u16 key);
const char *dot11_ie_long_name(u16 key);

// Detail formatters: (buffer, size, element data, data length) -> length.
size_t dot11_format_hex(char *buffer, size_t size, const u8 *data, size_t length);
size_t dot11_format_ssid(char *buffer, size_t size, const u8 *data, size_t length);
size_t dot11_format_rates(char *buffer, size_t size, const u8 *data, size_t length);
size_t dot11_format_ds(char *buffer, size_t size, const u8 *data, size_t length);
size_t dot11_format_country(char *buffer, size_t size, const u8 *data, size_t length);
size_t dot11_format_erp(char *buffer, size_t size, const u8 *data, size_t length);
size_t dot11_format_ht_caps(char *buffer, size_t size, const u8 *data, size_t length);

// The element list as one text, compact ("SSID,Rates") or long
// ("SSID[0], Supported Rates[1]"); a malformed tail ends it silently.
char *dot11_print_ies(const u8 *elements, size_t length, bool compact, char *buffer, size_t size);
// One element in detail: "%s[%d]: " and its formatter's text.
char *dot11_print_ie(const u8 *element, char *buffer, size_t size);
// An SSID as dot11_format_ssid writes it.
char *dot11_print_ssid(const u8 *ssid, size_t length, char *buffer, size_t size);
// One-line summary of a management frame: name, fixed fields, elements.
char *dot11_print_frame(const u8 *frame, size_t length, char *buffer, size_t size);
// An EAPOL-Key frame of length bytes (EAPOL header first): its key
// information flags and the key data elements that lie inside the frame.
char *dot11_print_eapol_key(const u8 *frame, size_t length, char *buffer, size_t size);

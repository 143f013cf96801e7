// Elements of the authenticator.
#include "wlan/auth_ie.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "wlan/auth.h"
#include "wlan/frame.h"

namespace {

// Turns the authenticator's configuration into elements, and checks, searches and edits received
// or built elements as raw bytes. A writer returns the element's full size even when the space is
// short, so a caller can learn the size it needs. On the reading side, dot11_ie_rsn_caps_offset
// walks the two suite lists, and the PMKID search and insertion start from the offset it returns.
// No state is kept between calls.
inline void put_le16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void put_le32(u8 *p, u32 v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<u8>(v >> (8 * i));
}
inline size_t get_le16(const u8 *p) { return p[0] | (size_t(p[1]) << 8); }

// Writes fields one after another, each only when the space reaches its end.
struct field_writer {
  u8 *out;
  size_t space;
  size_t pos;
  void u16le(u16 v) {
    if (pos + 2 <= space)
      put_le16(out + pos, v);
    // The position advances even when the field did not fit, so the last position is the full
    // size. Later fields then miss too, and the bytes written are an unbroken run from the start.
    pos += 2;
  }
  void suite(u32 v) {
    if (pos + 4 <= space)
      put_le32(out + pos, v);
    pos += 4;
  }
};

}  // namespace

int dot11_ie_write_ssid(const struct dot11_auth_config *config, u8 *out, size_t space) {
  if (config->ssid_length == 0)
    return 0;
  if (config->ssid_length > 32)
    return -1;
  size_t size = 2u + config->ssid_length;
  if (size <= space) {
    out[0] = DOT11_IE_SSID;
    out[1] = config->ssid_length;
    memcpy(out + 2, config->dot11DesiredSSID, config->ssid_length);
  }
  return static_cast<int>(size);
}

int dot11_ie_write_max_idle(const struct dot11_auth_config *config, u8 *out, size_t space) {
  if (config->dot11BSSMaxIdlePeriod == 0)
    return 0;
  if (space >= 5) {
    out[0] = DOT11_IE_MAX_IDLE;
    out[1] = 3;
    put_le16(out + 2, config->dot11BSSMaxIdlePeriod);
    out[4] = 0;
  }
  return 5;
}

int dot11_ie_write_mde(const struct dot11_auth_config *config, u8 *out, size_t space) {
  if (!(config->ft_options & DOT11_AUTH_FT_ENABLED))
    return 0;
  // The R0KH-ID is not written into this element, but an ID outside 1 to 48 bytes still makes the
  // configuration invalid for FT.
  if (config->dot11FTMobilityDomainID == 0 || config->r0kh_id_length < 1 || config->r0kh_id_length > 48)
    return -1;
  if (space >= 5) {
    out[0] = DOT11_IE_MOBILITY_DOMAIN;
    out[1] = 3;
    put_le16(out + 2, config->dot11FTMobilityDomainID);
    out[4] = (config->ft_options & DOT11_AUTH_FT_OVER_DS) ? 0x01 : 0x00;
  }
  return 5;
}

int dot11_ie_build_rsn(u8 *out, size_t space, const struct dot11_auth_config *config, int wpa) {
  const u32 oui = wpa ? dot11_suite(DOT11_OUI_WPA, 0) : dot11_suite(DOT11_OUI_RSN, 0);
  u8 group_type;
  // Both names of a cipher give the same type number, and the element's own OUI is added later.
  // Any other group cipher yields no element.
  switch (config->dot11RSNAConfigGroupCipher) {
    case DOT11_CIPHER_CCMP:
    case DOT11_CIPHER_WPA_CCMP:
      group_type = 4;
      break;
    case DOT11_CIPHER_TKIP:
    case DOT11_CIPHER_WPA_TKIP:
      group_type = 2;
      break;
    default:
      return 0;
  }
  u32 pairwise[4], akms[8];
  u16 n = 0, m = 0;
  // Only suites under the element's own OUI are taken, so one configuration can hold RSN and WPA
  // suites side by side. If either list ends up empty, the element is left out.
  for (u32 s : config->pairwise_ciphers)
    if (dot11_suite_oui(s) == oui)
      pairwise[n++] = s;
  for (u32 s : config->akm_suites)
    if (dot11_suite_oui(s) == oui)
      akms[m++] = s;
  if (n == 0 || m == 0)
    return 0;

  // Starts behind the ID and length bytes, which are filled in last, once the size is known.
  field_writer w{out, space, 2};
  if (wpa)
    w.suite(dot11_suite(DOT11_OUI_WPA, 1));
  w.u16le(1);
  // The suite type sits in the top byte, so little-endian order puts the three OUI bytes first and
  // the type last.
  w.suite(oui | (u32(group_type) << 24));
  w.u16le(n);
  for (u16 i = 0; i < n; ++i)
    w.suite(pairwise[i]);
  w.u16le(m);
  for (u16 i = 0; i < m; ++i)
    w.suite(akms[i]);
  if (!wpa) {
    // The configured value goes into bits 2 to 5: 3 gives 0x000c.
    u16 caps = static_cast<u16>((config->dot11RSNAConfigNumberOfPTKSAReplayCounters << 2) & 0x3c);
    if (config->ft_options & DOT11_AUTH_FT_PREAUTH)
      caps |= 0x0001;
    if (config->ft_options & DOT11_AUTH_FT_SPP_CAPABLE)
      caps |= 0x0400;
    if (config->ft_options & DOT11_AUTH_FT_SPP_REQUIRED)
      caps |= 0x0800;
    w.u16le(caps);
  }
  if (space >= 2) {
    out[0] = wpa ? DOT11_IE_VENDOR : DOT11_IE_RSN;
    // An RSN element with one pairwise cipher and one AKM ends at position 22, so its length byte
    // is 20.
    out[1] = static_cast<u8>(w.pos - 2);
  }
  return static_cast<int>(w.pos);
}

int dot11_ie_write_rsn(const struct dot11_auth_config *config, u8 *out, size_t space) {
  if (!(config->options & DOT11_AUTH_OPT_RSN))
    return 0;
  return dot11_ie_build_rsn(out, space, config, 0);
}

// Depends on the same option as the RSN element; without WPA suites in the configuration the
// builder returns 0.
int dot11_ie_write_wpa(const struct dot11_auth_config *config, u8 *out, size_t space) {
  if (!(config->options & DOT11_AUTH_OPT_RSN))
    return 0;
  return dot11_ie_build_rsn(out, space, config, 1);
}

// The BSS Max Idle Period writer is not in this table, so its element has to be requested
// separately.
const std::array<dot11_auth_ie_writer, 4> dot11_auth_ie_writers = {
    dot11_ie_write_ssid,
    dot11_ie_write_rsn,
    dot11_ie_write_mde,
    dot11_ie_write_wpa,
};

int dot11_ie_rsn_caps_offset(const u8 *element) {
  if (element[0] != DOT11_IE_RSN)
    return -1;
  const size_t len = element[1];
  if (len < 10)
    return -1;
  const size_t n = get_le16(element + 8);
  if (len < 4 * n + 10)
    return -1;
  const size_t m = get_le16(element + 10 + 4 * n);
  if (len < 4 * n + 4 * m + 10)
    return -1;
  const size_t c = 4 * n + 4 * m + 12;
  // The element may end before the capabilities, right after them, or at or beyond the PMKID
  // count, but not halfway through a field. With one suite in each list c is 20: lengths 18, 20
  // and 22 or more pass, 19 and 21 fail. At length 18 the offset returned is the element's end, so
  // callers must check the size before reading there.
  if (len == c - 2 || len == c || len >= c + 2)
    return static_cast<int>(c);
  return -1;
}

const u8 *dot11_ie_find_pmkids(const u8 *element) {
  const int c = dot11_ie_rsn_caps_offset(element);
  if (c < 0)
    return nullptr;
  const size_t size = 2u + element[1];
  const size_t count_at = static_cast<size_t>(c) + 2;
  if (size < count_at + 2)
    return nullptr;
  const size_t count = get_le16(element + count_at);
  if (count == 0 || count_at + 2 + 16 * count > size)
    return nullptr;
  return element + count_at + 2;
}

int dot11_ie_has_pmkid(const u8 *element, const u8 *pmkid) {
  const u8 *list = dot11_ie_find_pmkids(element);
  if (!list)
    return 0;
  // The count lies just before the first PMKID, and dot11_ie_find_pmkids has already checked that
  // the whole list fits.
  const size_t count = get_le16(list - 2);
  for (size_t i = 0; i < count; ++i)
    if (memcmp(list + 16 * i, pmkid, 16) == 0)
      return 1;
  return 0;
}

int dot11_ie_insert_pmkid(u8 *element, size_t extra, const u8 *pmkid) {
  const int c = dot11_ie_rsn_caps_offset(element);
  if (c < 0)
    return -1;
  size_t len = 2u + element[1];
  const bool has_caps = len >= static_cast<size_t>(c) + 2;
  const bool has_count = len >= static_cast<size_t>(c) + 4;
  const size_t count = has_count ? get_le16(element + c + 2) : 0;
  // The worst case is 20 bytes: 2 for capabilities, 2 for the count and 16 for the PMKID. Both
  // checks below come before the first write, so a refusal leaves the element untouched.
  size_t need = (has_caps ? 0 : 2) + (has_count ? 0 : 2) + (count == 0 ? 16 : 0);
  if (need > extra || len + need - 2 > 255)
    return -1;
  if (count > 0 && static_cast<size_t>(c) + 4 + 16 * count > len)
    return -1;

  if (!has_caps) {
    put_le16(element + len, 0);
    len += 2;
  }
  if (!has_count) {
    put_le16(element + len, 0);
    len += 2;
  }
  const size_t pos = static_cast<size_t>(c) + 2;  // the PMKID count
  assert(pos + 2 <= len);
  // A list that already has entries keeps its count and length; the new PMKID replaces the first
  // entry.
  if (count > 0) {
    memcpy(element + pos + 2, pmkid, 16);
  } else {
    // Fields behind an empty list, such as a group management cipher, move back 16 bytes to make
    // room.
    memmove(element + pos + 2 + 16, element + pos + 2, len - (pos + 2));
    put_le16(element + pos, 1);
    memcpy(element + pos + 2, pmkid, 16);
    len += 16;
  }
  element[1] = static_cast<u8>(len - 2);
  return 0;
}

int dot11_ie_match_ftie(const u8 *ftie, u8 id, const u8 *value, size_t value_length) {
  const size_t len = ftie[1];
  if (len <= DOT11_FTIE_FIXED - 1)
    return 0;
  // A length of exactly 82 leaves zero bytes of sub-elements to search.
  const u8 *sub = dot11_ie_find(ftie + 2 + DOT11_FTIE_FIXED, len - DOT11_FTIE_FIXED, id, 0);
  return sub && sub[1] == value_length && memcmp(sub + 2, value, value_length) == 0;
}

u8 *dot11_ie_dup(const u8 *element, size_t extra) {
  const size_t size = 2u + element[1];
  u8 *copy = static_cast<u8 *>(calloc(1, size + extra));
  if (copy)
    memcpy(copy, element, size);
  return copy;
}

int dot11_auth_config_has_pairwise_cipher(const struct dot11_auth_config *config, u32 suite) {
  for (u32 s : config->pairwise_ciphers)
    if (s == suite)
      return 1;
  return 0;
}

int dot11_auth_config_has_akm_suite(const struct dot11_auth_config *config, u32 suite) {
  for (u32 s : config->akm_suites)
    if (s == suite)
      return 1;
  return 0;
}

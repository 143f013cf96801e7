// 802.11 log formatter.
#include "wlan/print.h"

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "wlan/frame.h"

namespace {

// Text appended in the manner of snprintf: length counts everything, the
// buffer holds what fits and stays terminated.
struct text {
  // May be null as long as size is 0, because every write is guarded by size or by length < size.
  char *buffer;
  size_t size;
  // Can grow past size. That is how later parts learn that the buffer is full, and it is the value
  // the formatters return.
  size_t length = 0;

  text(char *b, size_t s) : buffer(b), size(s) {
    if (size)
      buffer[0] = '\0';
  }

  // Once length reaches size, the text is only measured, with a null buffer, so nothing is written
  // past the end. With size 8 and length 5, adding six characters stores two and the terminator,
  // and length becomes 11. The format attribute counts the hidden this pointer as argument 1,
  // hence 2 and 3.
  __attribute__((format(printf, 2, 3))) void add(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n;
    if (length < size)
      n = vsnprintf(buffer + length, size - length, format, ap);
    else
      n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // A negative result is an encoding error. Adding it would wrap the unsigned length.
    if (n > 0)
      length += static_cast<size_t>(n);
  }

  // Room left for a formatter that writes at the end.
  char *tail() { return length < size ? buffer + length : nullptr; }
  // The count includes the terminator's place, so a room of 1 holds no visible character. It is 0
  // exactly when tail() is null, which makes the pair a valid argument for any formatter here.
  size_t room() const { return length < size ? size - length : 0; }
};

using formatter = size_t (*)(char *, size_t, const u8 *, size_t);

// The key is a value of dot11_ie_key: an element id, 256 plus an extension id, or one of the
// DOT11_KEY_ constants.
struct name_pair {
  u16 key;
  const char *short_name;
  const char *long_name;
};

// Order is free, since name_table places each row by its key. If a key appeared twice, the later
// row would win.
constexpr name_pair named[] = {
    {0, "SSID", "SSID"},
    {1, "Rates", "Supported Rates"},
    {2, "FH", "FH Parameter Set"},
    {3, "DS", "DS Parameter Set"},
    {4, "CF", "CF Parameter Set"},
    {5, "TIM", "TIM"},
    {7, "Country", "Country"},
    {8, "HP-Parm", "HP Parameters"},
    {9, "HP-Pat", "HP Pattern Table"},
    {11, "Load", "BSS Load"},
    {12, "EDCA", "EDCA Parameter Set"},
    {32, "Pwr-Con", "Power Constraint"},
    {33, "Pwr-Cap", "Power Capability"},
    {34, "TPC-Req", "TPC Request"},
    {35, "TPC-Rpt", "TPC Report"},
    {36, "Supp-Ch", "Supported Channels"},
    {37, "CSA", "Channel Switch Announcement"},
    {38, "Ms-Req", "Measurement Request"},
    {39, "Ms Rpt", "Measurement Report"},
    {40, "Quiet", "Quiet"},
    {42, "ERP", "ERP Information"},
    {45, "HT-Cap", "HT Capabilities"},
    {46, "QoS", "QoS Capability"},
    {48, "RSN", "RSN"},
    {50, "Ext-Rates", "Extended Supported Rates"},
    {54, "MDE", "Mobility Domain"},
    {55, "FTE", "Fast BSS Transition"},
    {56, "TIE", "Timeout Interval"},
    {61, "HT-Op", "HT Operation"},
    {72, "20/40", "20/40 BSS Coexistence"},
    {74, "OBSS", "Overlapping BSS Scan Params"},
    {76, "MME", "Management MIC"},
    {90, "Max-Idle", "BSS Max Idle Period"},
    {127, "Ext-Cap", "Extended Capabilities"},
    {191, "VHT-Cap", "VHT Capabilities"},
    {192, "VHT-Op", "VHT Operation"},
    {193, "Ext-Ld", "Extended BSS Load"},
    {194, "WCSA", "Wide Bandwidth Channel Switch"},
    {195, "VHT-Pwr", "VHT Tx Power Envelope"},
    {196, "CSA-Wrap", "Channel Switch Wrapper"},
    {197, "AID", "AID"},
    {198, "Quiet-Ch", "Quiet Channel"},
    {199, "Op-Mode", "Operating Mode Notification"},
    {291, "HE-Cap", "HE Capabilities"},
    {292, "HE-Op", "HE Operation"},
    {293, "UORA", "UORA Parameters"},
    {294, "MU-EDCA", "MU EDCA Parameters"},
    {295, "SR", "SR Parameters"},
    {297, "NDP-Fb", "NDP Feedback Report Parameters"},
    {298, "CCA", "BSS Color Switch"},
    {299, "Quet-Per", "Quet Period"},
    {301, "ESS-Rpt", "ESS Report"},
    {302, "OPS", "OPS"},
    {303, "HE-Load", "HE BSS Load"},
    {311, "MBSSID", "MUlti-BSSID Configuration"},
    {313, "Short-List", "Short SSID List"},
    {314, "Known-BSSID", "Known BSSID"},
    {315, "6G-Cap", "6 GHz Capabilities"},
    {316, "UP-MU-Pwr", "UP MU Power Capabilities"},
    {DOT11_KEY_WPA, "WPA", "WPA"},
    {DOT11_KEY_WMM, "WMM", "WMM"},
    {DOT11_KEY_GTK, "GTK", "GTK KDE"},
    {DOT11_KEY_MAC, "MAC-Addr", "MAC Address KDE"},
    {DOT11_KEY_PMKID, "PMKID", "PMKID KDE"},
    {DOT11_KEY_NONCE, "Nonce", "Nonce KDE"},
    {DOT11_KEY_LIFETIME, "Lifetime", "Lifetime KDE"},
    {DOT11_KEY_ERROR, "Error", "Error KDE"},
    {DOT11_KEY_KEYID, "Key-Id", "Key ID KDE"},
};

// Evaluated at compile time, so a key of DOT11_IE_KEYS or more stops the build instead of writing
// out of bounds. Keys without a row stay null, which the callers take as having no name.
constexpr auto name_table(bool long_names) {
  std::array<const char *, DOT11_IE_KEYS> t{};
  for (const auto &n : named)
    t[n.key] = long_names ? n.long_name : n.short_name;
  return t;
}

constexpr auto short_names = name_table(false);
constexpr auto long_names = name_table(true);

// Covers keys 0 to 512 only, fewer than DOT11_IE_KEYS. Keys 513 to 520 have names but no slot
// here, so a lookup must test against this bound and not the name tables' bound.
constexpr u16 FORMATTERS = 513;

// Every slot is filled with the hex dump first, so an entry is never null and an element without
// its own formatter still prints its octets.
constexpr auto formatter_table() {
  std::array<formatter, FORMATTERS> t{};
  for (auto &f : t)
    f = dot11_format_hex;
  t[DOT11_IE_SSID] = dot11_format_ssid;
  t[DOT11_IE_RATES] = dot11_format_rates;
  t[DOT11_IE_EXT_RATES] = dot11_format_rates;
  t[DOT11_IE_DS] = dot11_format_ds;
  t[DOT11_IE_COUNTRY] = dot11_format_country;
  t[DOT11_IE_ERP] = dot11_format_erp;
  t[DOT11_IE_HT_CAPS] = dot11_format_ht_caps;
  return t;
}

constexpr auto formatters = formatter_table();

// Octets as text, every one outside 0x20-0x7e replaced by '.'.
void printable(char *out, const u8 *data, size_t length) {
  // Writes length + 1 octets, so the caller sizes out for the terminator and caps length
  // beforehand.
  for (size_t i = 0; i < length; i++)
    out[i] = (data[i] >= 0x20 && data[i] <= 0x7e) ? static_cast<char>(data[i]) : '.';
  out[length] = '\0';
}

// The two macros go together: six conversions and the six octets that feed them. MACARGS evaluates
// its argument six times, so pass an expression without side effects.
#define MACFMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MACARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

}  // namespace

// Reads the id and length octets unconditionally and looks further only as far as the length octet
// allows. An extension element maps to 256 plus its extension id, so extension id 35 gives 291,
// "HE-Cap". A vendor element with a known OUI and type gets a key from 512 up. Everything else,
// including an extension element of length 0, keeps its plain id.
u16 dot11_ie_key(const u8 *ie) {
  u8 id = ie[0], len = ie[1];
  if (id == DOT11_IE_EXTENSION && len >= 1)
    return static_cast<u16>(256 + ie[2]);
  // Three OUI octets and one type octet must be present before ie[2] to ie[5] are read.
  if (id == DOT11_IE_VENDOR && len >= 4) {
    const u8 *oui = ie + 2;
    u8 type = ie[5];
    if (oui[0] == 0x00 && oui[1] == 0x50 && oui[2] == 0xf2) {
      if (type == 1)
        return DOT11_KEY_WPA;
      if (type == 2)
        return DOT11_KEY_WMM;
    } else if (oui[0] == 0x00 && oui[1] == 0x0f && oui[2] == 0xac) {
      // These types are the key data encapsulations carried in EAPOL-Key frames. They share the
      // vendor element's layout, so the same element walk names them.
      switch (type) {
        case 1: return DOT11_KEY_GTK;
        case 3: return DOT11_KEY_MAC;
        case 4: return DOT11_KEY_PMKID;
        case 6: return DOT11_KEY_NONCE;
        case 7: return DOT11_KEY_LIFETIME;
        case 8: return DOT11_KEY_ERROR;
        case 10: return DOT11_KEY_KEYID;
        default: break;
      }
    }
  }
  return id;
}

// Null has two sources, a key beyond the table and a key inside it without a row. Callers need a
// fallback text for both.
const char *dot11_ie_short_name(u16 key) { return key < DOT11_IE_KEYS ? short_names[key] : nullptr; }
const char *dot11_ie_long_name(u16 key) { return key < DOT11_IE_KEYS ? long_names[key] : nullptr; }

size_t dot11_format_hex(char *buffer, size_t size, const u8 *data, size_t length) {
  text t(buffer, size);
  for (size_t i = 0; i < length; i++)
    t.add("%02x ", data[i]);
  return t.length;
}

// Room for the 32 octets an SSID may have plus the terminator; a longer length is cut to 32 so
// that printable stays inside the array.
size_t dot11_format_ssid(char *buffer, size_t size, const u8 *data, size_t length) {
  char ssid[33];
  printable(ssid, data, length > 32 ? 32 : length);
  text t(buffer, size);
  t.add("\"%s\"", ssid);
  return t.length;
}

// The low seven bits are the rate in units of 500 kb/s, printed unconverted, and the top bit marks
// a basic rate. Octet 0x82 becomes "2B ", which is 1 Mb/s and basic.
size_t dot11_format_rates(char *buffer, size_t size, const u8 *data, size_t length) {
  text t(buffer, size);
  for (size_t i = 0; i < length; i++)
    t.add("%u%s ", data[i] & 0x7fu, (data[i] & 0x80) ? "B" : "");
  return t.length;
}

size_t dot11_format_ds(char *buffer, size_t size, const u8 *data, size_t length) {
  text t(buffer, size);
  if (length >= 1)
    t.add("Channel=%d", data[0]);
  return t.length;
}

// The first three octets are the country string; after them come triples of first channel, number
// of channels and power. Power is signed.
size_t dot11_format_country(char *buffer, size_t size, const u8 *data, size_t length) {
  char code[4];
  printable(code, data, length < 3 ? length : 3);
  text t(buffer, size);
  t.add("Code=%s", code);
  // Only whole triples are read, so a padding octet at the end is ignored. With length 7 the loop
  // prints the triple at 3 and stops at 6, because 6 + 3 exceeds 7.
  for (size_t i = 3; i + 3 <= length; i += 3)
    t.add(" Chan=%u,Num=%u,Pwr=%d", data[i], data[i + 1], static_cast<s8>(data[i + 2]));
  return t.length;
}

// The three flag texts together take 47 characters, so they fit the array with its terminator. A
// new flag text must be counted against the 64.
size_t dot11_format_erp(char *buffer, size_t size, const u8 *data, size_t length) {
  char flags[64] = "";
  if (length >= 1) {
    if (data[0] & 0x01)
      strcat(flags, "Non-ERP present,");
    if (data[0] & 0x02)
      strcat(flags, "Use protection,");
    if (data[0] & 0x04)
      strcat(flags, "Barker preamble,");
  }
  size_t n = strlen(flags);
  // Each flag text ends in a comma, so the last one is turned into a space. Value 0x03 gives
  // "Non-ERP present,Use protection ". Without the test, an empty text would index before the
  // array.
  if (n)
    flags[n - 1] = ' ';
  text t(buffer, size);
  t.add("%s", flags);
  return t.length;
}

// The fixed layout is 26 octets: capabilities at 0, A-MPDU parameters at 2, the MCS set from 3 to
// 18, extended capabilities at 19, beamforming at 21 and antenna selection at 25. Shorter data
// prints nothing, and the later reads need no further checks.
size_t dot11_format_ht_caps(char *buffer, size_t size, const u8 *data, size_t length) {
  text t(buffer, size);
  if (length < 26)
    return t.length;
  u16 cap = dot11_le16(data);
  if (cap & 0x0001)
    t.add("LDPC, ");
  t.add("%s, ", (cap & 0x0002) ? "20/40 MHz" : "20 MHz");
  // Value 3 means SM power save is disabled, so nothing is printed for it.
  unsigned smps = (cap >> 2) & 3;
  if (smps != 3)
    t.add("%s SMPS, ", smps == 0 ? "Static" : "Dynamic");
  if (cap & 0x0010)
    t.add("Greenfield, ");
  if (cap & 0x0020)
    t.add("SGI-20, ");
  if (cap & 0x0040)
    t.add("SGI-40, ");
  if (cap & 0x0080)
    t.add("Tx STBC, ");
  if ((cap >> 8) & 3)
    t.add("Rx STBC-%d, ", (cap >> 8) & 3);
  if (cap & 0x0400)
    t.add("Delayed BA, ");
  t.add("AMSDU=%d, ", (cap & 0x0800) ? 7935 : 3839);
  if (cap & 0x1000)
    t.add("DSSS/CCK 40 MHz, ");
  if (cap & 0x4000)
    t.add("40 MHz intolerant, ");
  if (cap & 0x8000)
    t.add("LSIG protection, ");
  t.add(" AMPDU=%d,%d ", data[2] & 3, (data[2] >> 2) & 7);
  // The MCS part is built whole so that its last space can become "], ".
  char mcs[400];
  // The longest text, with all 76 receive bits and all transmit parts, is 269 characters. It
  // therefore fits the array, and m.length is a valid index below.
  text m(mcs, sizeof mcs);
  m.add("Supp-MCS=[Rx-MCS=");
  for (size_t i = 0; i < 76; i++)
    if (data[3 + i / 8] & (1u << (i % 8)))
      m.add("%zu,", i);
  // Added unconditionally, and every optional part after it also ends in a space, so the character
  // removed below is always a space.
  m.add(" ");
  u8 tx = data[15];
  if (tx & 0x01)
    m.add("Tx-MCS ");
  if (tx & 0x02)
    m.add("Not-equal Tx-SS=%d ", (tx >> 2) & 3);
  if (tx & 0x10)
    m.add("Tx-UEQM ");
  mcs[m.length - 1] = '\0';
  t.add("%s], ", mcs);
  t.add("Ext-caps=%04x, ", dot11_le16(data + 19));
  t.add("Tx-bf=%08x, ", dot11_le32(data + 21));
  t.add("ASEL-caps=%02x", data[25]);
  return t.length;
}

namespace {

// Appends to a text the caller has already begun. The loop condition tests for two octets before
// reading the length octet, then for the whole element: with 5 octets left and a length octet of
// 4, 6 are needed and the walk stops.
void ies_text(text &t, const u8 *ies, size_t length, bool compact) {
  size_t left = length;
  bool first = true;
  while (left >= 2 && static_cast<size_t>(ies[1]) + 2 <= left) {
    if (!first)
      t.add("%s", compact ? "," : ", ");
    first = false;
    u16 key = dot11_ie_key(ies);
    const char *name = compact ? dot11_ie_short_name(key) : dot11_ie_long_name(key);
    // Unnamed vendor elements all print as "Vendor"; an unnamed extension element shows its
    // extension id, as in "<ext-10>", and other elements their id, as in "<200>".
    if (name)
      t.add("%s", name);
    else if (ies[0] == DOT11_IE_VENDOR)
      t.add("Vendor");
    else if (ies[0] == DOT11_IE_EXTENSION)
      t.add("<%s%d>", "ext-", ies[1] >= 1 ? ies[2] : 255);
    else
      t.add("<%s%d>", "", ies[0]);
    if (!compact)
      t.add("[%d]", ies[1]);
    left -= 2u + ies[1];
    ies += 2u + ies[1];
  }
}

char *terminated(char *buffer, size_t size) {
  if (size)
    buffer[size - 1] = '\0';
  return buffer;
}

}  // namespace

char *dot11_print_ies(const u8 *ies, size_t length, bool compact, char *buffer, size_t size) {
  text t(buffer, size);
  ies_text(t, ies, length, compact);
  return terminated(buffer, size);
}

// Takes no frame length, so the caller must ensure that the element's two header octets and the
// ie[1] octets after them are readable.
char *dot11_print_ie(const u8 *ie, char *buffer, size_t size) {
  text t(buffer, size);
  u16 key = dot11_ie_key(ie);
  const char *name = dot11_ie_long_name(key);
  t.add("%s[%d]: ", name ? name : "(null)", ie[1]);
  const u8 *data = ie + 2;
  size_t len = ie[1];
  // The OUI and type are skipped because the key already stands for them. The bracketed length
  // still counts them: a length of 22 leaves 18 octets for the formatter.
  if (ie[0] == DOT11_IE_VENDOR) {
    data = ie + 6;
    len = len > 4 ? len - 4 : 0;
  }
  formatter f = key < FORMATTERS ? formatters[key] : dot11_format_hex;
  // The formatter continues in the same buffer and returns its uncut length, so the sum stays
  // right even when no room was left and it was given a null buffer and size 0.
  t.length += f(t.tail(), t.room(), data, len);
  return terminated(buffer, size);
}

char *dot11_print_ssid(const u8 *ssid, size_t length, char *buffer, size_t size) {
  dot11_format_ssid(buffer, size, ssid, length);
  return terminated(buffer, size);
}

// Works in three steps: the frame's name, the fixed fields chosen by subtype, then the elements
// from offset ies. A case sets ies to 0 to suppress the element list. Frames that are not
// management frames, or end before their elements, get the name alone.
char *dot11_print_frame(const u8 *f, size_t length, char *buffer, size_t size) {
  text t(buffer, size);
  if (length < 2)
    return terminated(buffer, size);
  u16 fc = dot11_fc_of(f);
  t.add("%s", dot11_frame_name(fc));
  size_t ies = dot11_ie_offset(fc);
  if (!dot11_fc_is_mgmt(fc) || length < ies)
    return terminated(buffer, size);
  u8 subtype = dot11_fc_subtype(fc);
  switch (subtype) {
    case DOT11_ASSOC_REQ:
      t.add("(Cap=%04x,Int=%u)", dot11_le16(f + 24), dot11_le16(f + 26));
      break;
    case DOT11_ASSOC_RESP:
    case DOT11_REASSOC_RESP:
      // The two top bits of the AID field are set on the air and are not part of the number:
      // 0xc001 prints as AID 1.
      t.add("(Cap=%04x,Status=%u,AID=%u)", dot11_le16(f + 24), dot11_le16(f + 26), dot11_le16(f + 28) & 0x3fffu);
      break;
    case DOT11_REASSOC_REQ:
      t.add("(Cap=%04x,Int=%u,AP=" MACFMT ")", dot11_le16(f + 24), dot11_le16(f + 26), MACARGS(f + 28));
      break;
    case DOT11_PROBE_RESP: {
      // The timestamp is little-endian, so the second word is the high half. It is widened before
      // the shift, since shifting a 32-bit value by 32 is undefined.
      u64 tsf = static_cast<u64>(dot11_le32(f + 24)) | static_cast<u64>(dot11_le32(f + 28)) << 32;
      t.add("(TSF=%jd,Beacon=%u,Cap=%04x)", static_cast<intmax_t>(tsf), dot11_le16(f + 32), dot11_le16(f + 34));
      break;
    }
    case DOT11_DISASSOC:
    case DOT11_DEAUTH:
      t.add("(Reason=%u)", dot11_le16(f + 24));
      break;
    case DOT11_AUTH: {
      u16 alg = dot11_le16(f + 24);
      if (alg == 0)
        t.add("(Alg=Open");
      else if (alg == 2)
        t.add("(Alg=FTAA");
      else
        t.add("(Alg=%u", alg);
      t.add(",Seq=%u,Status=%u)", dot11_le16(f + 26), dot11_le16(f + 28));
      break;
    }
    case DOT11_ACTION: {
      t.add(":%s", dot11_category_name(f[24]));
      // The body of an action frame depends on its category, so no elements are listed unless the
      // layout is recognised below.
      ies = 0;
      // Category 6 is Fast BSS Transition. The length test comes before f[25] is read, and the
      // limit of 4 keeps the action inside the names array.
      if (f[24] != 6 || length < 26 || f[25] > 4)
        break;
      static constexpr const char *actions[5] = {"", "Req", "Resp", "Confirm", "Ack"};
      u8 action = f[25];
      t.add("-%s", actions[action]);
      // The station address at 26 and the target address at 32 end at octet 38.
      if (length >= 38)
        t.add("(STA=" MACFMT ",Target=" MACFMT, MACARGS(f + 26), MACARGS(f + 32));
      if (action == 1 || action == 3)
        t.add(")");
      else if ((action == 2 || action == 4) && length >= 40)
        t.add(",Status=%u)", dot11_le16(f + 38));
      // Response and Ack carry a two-octet status after the addresses, which moves their elements
      // from 38 to 40.
      ies = (action == 2 || action == 4) ? 40 : 38;
      break;
    }
    case DOT11_ACTION_NOACK:
      ies = 0;
      break;
    default:
      break;
  }
  if (ies != 0 && length > ies) {
    t.add("[");
    ies_text(t, f + ies, length - ies, true);
    t.add("]");
  }
  return terminated(buffer, size);
}

// Offsets count from the four-octet EAPOL header: descriptor type at 4, key information at 5, key
// data length at 97 and key data at 99. Multi-octet fields here are big-endian, unlike those of
// 802.11 frames.
char *dot11_print_eapol_key(const u8 *frame, size_t length, char *buffer, size_t size) {
  text t(buffer, size);
  t.add("EAPOL-Key");
  if (length < 7)
    return terminated(buffer, size);
  u16 info = static_cast<u16>(frame[5] << 8 | frame[6]);
  // Each flag keeps its own column, with '-' when clear. Key information 0x13ca prints as
  // "(PIAMS--C)" and 0x008a as "(P-A-----)".
  auto flag = [&](unsigned bit, char c) { return (info & (1u << bit)) ? c : '-'; };
  t.add("(%c%c%c%c%c%c%c%c)", flag(3, 'P'), flag(6, 'I'), flag(7, 'A'), flag(8, 'M'), flag(9, 'S'), flag(10, 'E'),
        flag(11, 'R'), flag(12, 'C'));
  if (length < 99)
    return terminated(buffer, size);
  // Key data beyond the frame is not shown.
  size_t key_data = static_cast<size_t>(frame[97] << 8 | frame[98]);
  // The subtraction cannot wrap, because lengths below 99 have already returned.
  if (key_data > length - 99)
    key_data = length - 99;
  if (key_data == 0)
    return terminated(buffer, size);
  t.add("[");
  // With the pairwise bit clear and descriptor type 254, which is WPA, the key data is the group
  // key itself and not a list of elements, so it is labelled instead of walked.
  if (!(info & 0x0008) && frame[4] == 254)
    t.add("GTK");
  else
    ies_text(t, frame + 99, key_data, true);
  t.add("]");
  return terminated(buffer, size);
}

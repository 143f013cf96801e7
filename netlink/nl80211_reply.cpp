// nl80211 reply and event parsers, attribute names and sysfs lookups.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "netlink/nl80211.h"
#include "text.h"

using namespace nl80211;

namespace {

// Walk an attribute run: fn(type, payload, length) for each attribute until
// the run ends, an attribute's length does not fit, or fn returns non-zero
// (which is then the result).
template <typename F>
int nl80211__walk(const void *attrs, size_t len, F fn) {
  // The cursor p and the remaining length len move together, so p + len stays at the end of the
  // run. A tail shorter than one 4-byte header ends the walk without an error.
  const u8 *p = static_cast<const u8 *>(attrs);
  while (len >= 4) {
    // The header fields are copied out with memcpy in host byte order, so the run needs no
    // particular alignment.
    u16 alen, type;
    memcpy(&alen, p, 2);
    memcpy(&type, p + 2, 2);
    // A length below 4 could not even cover the header, and one above len would make fn read past
    // the run. Either one stops the walk with 0, so the attributes already handled still count.
    if (alen < 4 || alen > len)
      return 0;
    // The mask drops the two top bits, which netlink uses for the nested and byte-order flags: a
    // type of 0x8003 reaches fn as 3. The length passed on excludes the 4-byte header.
    int rc = fn(static_cast<u16>(type & 0x3fff), p + 4, static_cast<size_t>(alen - 4));
    if (rc)
      return rc;
    // Attributes start at multiples of 4, so a length of 5 carries 1 payload byte and takes a step
    // of 8. The last attribute may come without its padding; ending when step reaches len keeps
    // the unsigned subtraction below from wrapping.
    size_t step = NLA_ALIGN(alen);
    if (step >= len)
      return 0;
    p += step;
    len -= step;
  }
  return 0;
}

u8 get_u8(const u8 *p) { return p[0]; }
// This and the wider readers below copy bytes instead of casting the pointer, because a payload
// need not be aligned for its type. They check no length, so the caller must have tested it first.
u16 get_u16(const u8 *p) {
  u16 v;
  memcpy(&v, p, 2);
  return v;
}
u32 get_u32(const u8 *p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}
// Netlink aligns payloads to 4 bytes only, so a direct 64-bit load could be misaligned.
u64 get_u64(const u8 *p) {
  u64 v;
  memcpy(&v, p, 8);
  return v;
}

// Logs and returns -1, so that a walk callback can return the call itself; the non-zero value ends
// the walk and travels out through any enclosing walks.
int invalid_named(const char *name) {
  log_msg(LOG_LEVEL_ERROR, MOD_LIBRADIODRV, "Invalid attribute %s", name);
  return -1;
}
int invalid_number(u16 type) {
  log_msg(LOG_LEVEL_ERROR, MOD_LIBRADIODRV, "Invalid attribute %u", type);
  return -1;
}

#include "netlink/nl80211_names.inc"

template <size_t N>
const char *table_name(const char *const (&table)[N], u32 type) {
  type &= 0x3fff;
  if (type >= N || !table[type])
    return "??";
  return table[type];
}

}  // namespace

const char *nl80211_attr_name(u32 type) { return table_name(attr_names, type); }
const char *nl80211_band_attr_name(u32 type) { return table_name(band_attr_names, type); }
const char *nl80211_freq_attr_name(u32 type) { return table_name(freq_attr_names, type); }
const char *nl80211_rate_attr_name(u32 type) { return table_name(rate_attr_names, type); }

// ---------------------------------------------------------------------------
// Events, features, interfaces

int nl80211_parse_interface(u8 cmd, const void *attrs, size_t len, void *context) {
  // The command is stored and not tested, unlike in the reply parsers below, so the caller tells
  // events apart by cmd. Clearing the record first makes an attribute that is absent read as 0.
  auto *ev = static_cast<struct nl80211_event *>(context);
  memset(ev, 0, sizeof *ev);
  ev->cmd = cmd;
  return nl80211__walk(attrs, len, [ev](u16 type, const u8 *p, size_t n) {
    // The 32-bit attributes only choose a destination here and share the length check after the
    // switch. The address has another size, so it is checked and copied within its own case.
    u32 *field = nullptr;
    switch (type) {
      case ATTR_IFINDEX: field = &ev->ifindex; break;
      case ATTR_CHANNEL_WIDTH: field = &ev->width; break;
      case ATTR_WIPHY_FREQ: field = &ev->freq; break;
      case ATTR_CENTER_FREQ1: field = &ev->center_freq1; break;
      case ATTR_CENTER_FREQ2: field = &ev->center_freq2; break;
      case ATTR_MAC:
        if (n != 6)
          return -1;
        memcpy(ev->mac, p, 6);
        return 0;
      default: return 0;
    }
    // Field is set whenever this point is reached. A wrong size fails the parse, though fields
    // filled earlier stay in the record.
    if (n != 4)
      return -1;
    *field = get_u32(p);
    return 0;
  });
}

// Another command returns 0 and leaves the caller's word untouched. For the matching command the
// word is cleared first, so a reply without the attribute yields 0 features.
int nl80211_parse_features(u8 cmd, const void *attrs, size_t len, void *context) {
  if (cmd != CMD_GET_PROTOCOL_FEATURES)
    return 0;
  auto *features = static_cast<u32 *>(context);
  *features = 0;
  return nl80211__walk(attrs, len, [features](u16 type, const u8 *p, size_t n) {
    if (type != ATTR_PROTOCOL_FEATURES)
      return 0;
    if (n != 4)
      return -1;
    *features = get_u32(p);
    return 0;
  });
}

int nl80211_parse_iface_reply(u8 cmd, const void *attrs, size_t len, void *context) {
  if (cmd != CMD_NEW_INTERFACE)
    return 0;
  auto *reply = static_cast<struct nl80211_reply *>(context);
  // The interface is gathered in a local record and reaches the caller's array only once the whole
  // message has parsed and passed the filter, so a bad message changes neither the array nor
  // count.
  struct nl80211_iface iface = {};
  int rc = nl80211__walk(attrs, len, [&iface](u16 type, const u8 *p, size_t n) {
    u32 *field = nullptr;
    switch (type) {
      case ATTR_IFTYPE: field = &iface.iftype; break;
      case ATTR_IFINDEX: field = &iface.ifindex; break;
      case ATTR_WIPHY: field = &iface.wiphy; break;
      case ATTR_WIPHY_TX_POWER_LEVEL: field = &iface.txpower; break;
      case ATTR_CHANNEL_WIDTH: field = &iface.width; break;
      case ATTR_WIPHY_FREQ: field = &iface.freq; break;
      case ATTR_CENTER_FREQ1: field = &iface.center_freq1; break;
      case ATTR_CENTER_FREQ2: field = &iface.center_freq2; break;
      default: return 0;
    }
    if (n != 4)
      return invalid_named(nl80211_attr_name(type));
    *field = get_u32(p);
    return 0;
  });
  if (rc)
    return -1;
  // A filter of 1 keeps only interfaces of wiphy 1, while -1 keeps all of them. An interface whose
  // message lacks the wiphy attribute is compared as wiphy 0. A record filtered out is not
  // counted.
  if (reply->filter >= 0 && iface.wiphy != static_cast<u32>(reply->filter))
    return 0;
  // Storing stops at capacity but counting goes on: with room for 4 and 6 matches, 4 are stored
  // and count ends at 6, which tells the caller that the list was cut.
  if (reply->count < reply->capacity)
    static_cast<struct nl80211_iface *>(reply->array)[reply->count] = iface;
  reply->count++;
  return 0;
}

// ---------------------------------------------------------------------------
// Wiphy

namespace {

// Updates the channel in place without clearing it, so attributes for the same channel spread over
// several messages add up.
int parse_freq(const u8 *attrs, size_t len, struct nl80211_channel *ch) {
  return nl80211__walk(attrs, len, [ch](u16 type, const u8 *p, size_t n) {
    // Flag attributes go to the first flag byte unless their case redirects byte to flags2. The
    // numeric attributes return from their own case and never use this pair.
    u8 *byte = &ch->flags;
    u8 bit = 0;
    switch (type) {
      case FREQ_ATTR_FREQ:
      case FREQ_ATTR_MAX_TX_POWER:
      case FREQ_ATTR_DFS_STATE:
      case FREQ_ATTR_DFS_TIME:
      case FREQ_ATTR_DFS_CAC_TIME: {
        if (n != 4)
          return invalid_named(nl80211_freq_attr_name(type));
        u32 v = get_u32(p);
        if (type == FREQ_ATTR_FREQ)
          ch->freq = v;
        else if (type == FREQ_ATTR_MAX_TX_POWER)
          ch->max_power = v;
        else if (type == FREQ_ATTR_DFS_TIME)
          ch->dfs_time = v;
        else if (type == FREQ_ATTR_DFS_CAC_TIME)
          ch->dfs_cac_time = v;
        else if (v <= 2) {
          // The kernel's state number indexes this table: 0 is usable, 1 unavailable and 2
          // available. A larger number is skipped and leaves the earlier state bits as they were.
          static constexpr u8 states[3] = {NL80211_CHAN_DFS_USABLE, NL80211_CHAN_DFS_UNAVAILABLE,
                                           NL80211_CHAN_DFS_AVAILABLE};
          // The three states exclude each other, so the old one is removed before the new one is
          // set. The mask keeps the other bits, such as disabled or radar, which may have been set
          // by attributes that came earlier.
          ch->flags &= static_cast<u8>(~(NL80211_CHAN_DFS_USABLE | NL80211_CHAN_DFS_UNAVAILABLE |
                                         NL80211_CHAN_DFS_AVAILABLE));
          ch->flags |= states[v];
        }
        return 0;
      }
      case FREQ_ATTR_DISABLED: bit = NL80211_CHAN_DISABLED; break;
      case FREQ_ATTR_NO_IR: bit = NL80211_CHAN_NO_IR; break;
      case FREQ_ATTR_RADAR: bit = NL80211_CHAN_RADAR; break;
      case FREQ_ATTR_INDOOR_ONLY: bit = NL80211_CHAN_INDOOR_ONLY; break;
      case FREQ_ATTR_IR_CONCURRENT: bit = NL80211_CHAN_IR_CONCURRENT; break;
      case FREQ_ATTR_NO_HT40_MINUS: byte = &ch->flags2, bit = NL80211_CHAN2_NO_HT40MINUS; break;
      case FREQ_ATTR_NO_HT40_PLUS: byte = &ch->flags2, bit = NL80211_CHAN2_NO_HT40PLUS; break;
      case FREQ_ATTR_NO_80MHZ: byte = &ch->flags2, bit = NL80211_CHAN2_NO_80MHZ; break;
      case FREQ_ATTR_NO_160MHZ: byte = &ch->flags2, bit = NL80211_CHAN2_NO_160MHZ; break;
      case FREQ_ATTR_NO_20MHZ: byte = &ch->flags2, bit = NL80211_CHAN2_NO_20MHZ; break;
      case FREQ_ATTR_NO_10MHZ: byte = &ch->flags2, bit = NL80211_CHAN2_NO_10MHZ; break;
      default: return 0;
    }
    // For these attributes presence is the value, so a payload of any size is an error. Absence
    // never clears a bit.
    if (n != 0)
      return invalid_named(nl80211_freq_attr_name(type));
    *byte |= bit;
    return 0;
  });
}

int parse_bitrate(const u8 *attrs, size_t len, struct nl80211_bitrate *rate) {
  // As for channels, the entry is updated in place. Unknown attributes are skipped, so additions
  // by a newer kernel do not fail the parse.
  return nl80211__walk(attrs, len, [rate](u16 type, const u8 *p, size_t n) {
    if (type == BITRATE_ATTR_RATE) {
      if (n != 4)
        return invalid_named(nl80211_rate_attr_name(type));
      rate->rate = get_u32(p);
    } else if (type == BITRATE_ATTR_2GHZ_SHORTPREAMBLE) {
      if (n != 0)
        return invalid_named(nl80211_rate_attr_name(type));
      rate->flags |= NL80211_BITRATE_SHORT_PREAMBLE;
    }
    return 0;
  });
}

// One interface-type entry: its HE data goes to the band only for the AP type.
int parse_iftype_data(const u8 *attrs, size_t len, struct nl80211_band *band) {
  // Bit t stands for interface type t. The mask is judged after the walk, because the list of
  // types may come after the capability data it applies to.
  u32 types = 0;
  // These spans point into the message being parsed and hold only during this call. A null p means
  // that the attribute was absent; a present but empty one has a non-null p with n of 0.
  struct {
    const u8 *p = nullptr;
    size_t n = 0;
  } mac, phy, mcs, ppe, six;
  int rc = nl80211__walk(attrs, len, [&](u16 type, const u8 *p, size_t n) {
    switch (type) {
      case BAND_IFTYPE_ATTR_IFTYPES:
        // In this nest the attribute type is itself the interface type and the payload is ignored.
        // The range test also keeps the shift within 32 bits.
        return nl80211__walk(p, n, [&types](u16 t, const u8 *, size_t) {
          if (t >= 1 && t <= 12)
            types |= 1u << t;
          return 0;
        });
      case BAND_IFTYPE_ATTR_HE_CAP_MAC:
        // Break leads to the error return after the switch. Data larger than its destination is
        // refused, while shorter data is accepted and padded with zeros by the clearing below.
        if (n > sizeof band->he_mac_capa)
          break;
        mac = {p, n};
        return 0;
      case BAND_IFTYPE_ATTR_HE_CAP_PHY:
        if (n > sizeof band->he_phy_capa)
          break;
        phy = {p, n};
        return 0;
      case BAND_IFTYPE_ATTR_HE_CAP_MCS_SET:
        if (n > sizeof band->he_mcs_set)
          break;
        mcs = {p, n};
        return 0;
      case BAND_IFTYPE_ATTR_HE_CAP_PPE:
        if (n > sizeof band->he_ppe)
          break;
        ppe = {p, n};
        return 0;
      case BAND_IFTYPE_ATTR_HE_6GHZ_CAPA:
        if (n != 2)
          break;
        six = {p, n};
        return 0;
      default: return 0;
    }
    return invalid_named(nl80211_band_attr_name(BAND_ATTR_IFTYPE_DATA));
  });
  if (rc)
    return -1;
  // An entry for other interface types leaves the band as it was, but its attributes have been
  // length-checked all the same.
  if (!(types & (1u << IFTYPE_AP)))
    return 0;
  // Everything is cleared before copying, so a later access-point entry replaces an earlier one
  // whole, and shorter data leaves no old bytes behind it.
  memset(band->he_mac_capa, 0, sizeof band->he_mac_capa);
  memset(band->he_phy_capa, 0, sizeof band->he_phy_capa);
  memset(band->he_mcs_set, 0, sizeof band->he_mcs_set);
  memset(band->he_ppe, 0, sizeof band->he_ppe);
  band->he_6ghz_capa = 0;
  if (mac.p)
    memcpy(band->he_mac_capa, mac.p, mac.n);
  if (phy.p)
    memcpy(band->he_phy_capa, phy.p, phy.n);
  if (mcs.p)
    memcpy(band->he_mcs_set, mcs.p, mcs.n);
  if (ppe.p)
    memcpy(band->he_ppe, ppe.p, ppe.n);
  if (six.p)
    band->he_6ghz_capa = get_u16(six.p);
  // The flag follows this entry alone: one that names the access-point type but brings no HE data
  // takes the flag away again.
  if (mac.p || phy.p || mcs.p || ppe.p || six.p)
    band->flags |= NL80211_BAND_HE;
  else
    band->flags &= static_cast<u8>(~NL80211_BAND_HE);
  return 0;
}

int parse_band(const u8 *attrs, size_t len, struct nl80211_band *band) {
  return nl80211__walk(attrs, len, [band](u16 type, const u8 *p, size_t n) {
    switch (type) {
      case BAND_ATTR_FREQS:
        return nl80211__walk(p, n, [band](u16 index, const u8 *q, size_t m) {
          // The attribute type is the slot in the channel array. A slot beyond the array is
          // skipped with 0, so that the remaining channels and attributes are still read.
          if (index >= NL80211_MAX_CHANNELS)
            return 0;
          // This is the highest index seen plus one, not a count of entries: index 3 arriving
          // first makes it 4. Slots that were never sent stay as the caller left them, so a reader
          // of the array may meet gaps.
          if (band->num_channels < index + 1)
            band->num_channels = static_cast<u8>(index + 1);
          return parse_freq(q, m, &band->channels[index]);
        });
      case BAND_ATTR_RATES:
        return nl80211__walk(p, n, [band](u16 index, const u8 *q, size_t m) {
          if (index >= NL80211_MAX_BITRATES)
            return 0;
          if (band->num_bitrates < index + 1)
            band->num_bitrates = static_cast<u8>(index + 1);
          return parse_bitrate(q, m, &band->bitrates[index]);
        });
      // Each of the HT attributes sets the HT flag by itself, and the VHT ones do likewise, so the
      // flag says that at least one of them came and not that all fields are filled.
      case BAND_ATTR_HT_MCS_SET:
        if (n != sizeof band->ht_mcs_set)
          break;
        memcpy(band->ht_mcs_set, p, n);
        band->flags |= NL80211_BAND_HT;
        return 0;
      case BAND_ATTR_HT_CAPA:
        if (n != 2)
          break;
        band->ht_capa = get_u16(p);
        band->flags |= NL80211_BAND_HT;
        return 0;
      case BAND_ATTR_HT_AMPDU_FACTOR:
      case BAND_ATTR_HT_AMPDU_DENSITY:
        if (n != 1)
          break;
        (type == BAND_ATTR_HT_AMPDU_FACTOR ? band->ampdu_factor : band->ampdu_density) = get_u8(p);
        band->flags |= NL80211_BAND_HT;
        return 0;
      case BAND_ATTR_VHT_MCS_SET:
        if (n != sizeof band->vht_mcs_set)
          break;
        memcpy(band->vht_mcs_set, p, n);
        band->flags |= NL80211_BAND_VHT;
        return 0;
      case BAND_ATTR_VHT_CAPA:
        if (n != 4)
          break;
        band->vht_capa = get_u32(p);
        band->flags |= NL80211_BAND_VHT;
        return 0;
      case BAND_ATTR_IFTYPE_DATA:
        // The entry's index is ignored, because each entry lists the interface types it covers.
        return nl80211__walk(p, n, [band](u16, const u8 *q, size_t m) { return parse_iftype_data(q, m, band); });
      default: return 0;
    }
    return invalid_named(nl80211_band_attr_name(type));
  });
}

}  // namespace

int nl80211_parse_wiphy(u8 cmd, const void *attrs, size_t len, void *context) {
  if (cmd != CMD_NEW_WIPHY)
    return 0;
  // The record is not cleared here: flags are only added and the counts only grow, so a
  // description split over several messages builds up in one record. The caller must therefore
  // pass a zeroed record for the first message.
  auto *w = static_cast<struct nl80211_wiphy *>(context);
  return nl80211__walk(attrs, len, [w](u16 type, const u8 *p, size_t n) {
    // A case selects a 32-bit field, a byte or a flag bit, and sets want to the matching payload
    // size of 4, 1 or 0. A new case must keep the two in step, since the length check below relies
    // on it.
    size_t want = 4;
    u32 *field = nullptr;
    u8 *byte = nullptr;
    u8 *flags = &w->flags;
    u8 bit = 0;
    switch (type) {
      case ATTR_WIPHY: field = &w->wiphy; break;
      case ATTR_WIPHY_NAME:
        // At most 16 bytes are copied and the last is then overwritten with the terminator, so a
        // name of 20 characters keeps its first 15.
        memcpy(w->name, p, n < sizeof w->name ? n : sizeof w->name);
        w->name[sizeof w->name - 1] = '\0';
        return 0;
      case ATTR_WIPHY_BANDS:
        return nl80211__walk(p, n, [w](u16 index, const u8 *q, size_t m) {
          // Bands beyond the record's three are skipped without an error. As with channels,
          // num_bands is the highest index plus one.
          if (index >= NL80211_MAX_BANDS)
            return 0;
          if (w->num_bands < index + 1)
            w->num_bands = static_cast<u8>(index + 1);
          return parse_band(q, m, &w->bands[index]);
        });
      case ATTR_WIPHY_RETRY_SHORT: byte = &w->retry_short, want = 1; break;
      case ATTR_WIPHY_RETRY_LONG: byte = &w->retry_long, want = 1; break;
      case ATTR_WIPHY_COVERAGE_CLASS: byte = &w->coverage_class, want = 1; break;
      case ATTR_WIPHY_RTS_THRESHOLD: field = &w->rts_threshold; break;
      case ATTR_WIPHY_ANTENNA_TX: field = &w->tx_ant; break;
      case ATTR_WIPHY_ANTENNA_RX: field = &w->rx_ant; break;
      case ATTR_WIPHY_ANTENNA_AVAIL_TX: field = &w->avail_tx_ant; break;
      case ATTR_WIPHY_ANTENNA_AVAIL_RX: field = &w->avail_rx_ant; break;
      case ATTR_MAX_AP_ASSOC_STA: field = &w->max_ap_assoc_sta; break;
      // One word carries many kernel features, and only those with a flag in the record are
      // translated. Bits that are unset clear nothing.
      case ATTR_FEATURE_FLAGS: {
        if (n != 4)
          return invalid_named(nl80211_attr_name(type));
        u32 f = get_u32(p);
        if (f & FEATURE_SK_TX_STATUS)
          w->flags |= NL80211_WIPHY_SK_TX_STATUS;
        if (f & FEATURE_VIF_TXPOWER)
          w->flags |= NL80211_WIPHY_PER_IF_TXPOWER;
        if (f & FEATURE_STATIC_SMPS)
          w->flags |= NL80211_WIPHY_STATIC_SMPS;
        if (f & FEATURE_DYNAMIC_SMPS)
          w->flags |= NL80211_WIPHY_DYNAMIC_SMPS;
        if (f & FEATURE_AP_MODE_CHAN_WIDTH_CHANGE)
          w->flags |= NL80211_WIPHY_AP_CHWIDTH_CHANGE;
        return 0;
      }
      case ATTR_SUPPORT_AP_UAPSD: bit = NL80211_WIPHY_AP_UAPSD, want = 0; break;
      case ATTR_SUPPORT_5_MHZ: bit = NL80211_WIPHY_5MHZ, want = 0; break;
      case ATTR_SUPPORT_10_MHZ: flags = &w->flags2, bit = NL80211_WIPHY2_10MHZ, want = 0; break;
      default: return 0;
    }
    if (n != want)
      return invalid_named(nl80211_attr_name(type));
    // With neither a field nor a byte chosen, the attribute is a flag whose presence sets the bit.
    if (field)
      *field = get_u32(p);
    else if (byte)
      *byte = get_u8(p);
    else
      *flags |= bit;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Stations

int nl80211_parse_rate(const void *attrs, size_t len, struct nl80211_rate *rate) {
  // The flags are added to what rate already holds, so the caller must start from a zeroed record.
  return nl80211__walk(attrs, len, [rate](u16 type, const u8 *p, size_t n) {
    u16 flag = 0;
    switch (type) {
      case RATE_INFO_BITRATE:
      case RATE_INFO_BITRATE32: {
        if (n != (type == RATE_INFO_BITRATE ? 2u : 4u))
          return invalid_number(type);
        // The kernel counts in units of 100 kbit/s, so 8667 becomes 866,700,000 bit/s. The product
        // is taken in 64 bits because it can pass 32: 42949 still fits, while 42950 gives
        // 4,295,000,000 and is stored as 0xffffffff. Both forms write the same field, and the
        // later one wins.
        u64 bps = u64(type == RATE_INFO_BITRATE ? get_u16(p) : get_u32(p)) * 100000u;
        rate->bitrate = bps > 0xffffffffu ? 0xffffffffu : static_cast<u32>(bps);
        return 0;
      }
      case RATE_INFO_MCS:
      case RATE_INFO_VHT_MCS:
      case RATE_INFO_HE_MCS:
      case RATE_INFO_VHT_NSS:
      case RATE_INFO_HE_NSS:
      case RATE_INFO_HE_GI:
      case RATE_INFO_HE_DCM:
      case RATE_INFO_HE_RU_ALLOC: {
        if (n != 1)
          return invalid_number(type);
        // The three MCS forms share one field, and the flag set with it tells which scale applies.
        // The multi-bit parts of flags are cleared before they are set, so a repeated attribute
        // replaces its old value: a guard interval of 2 becomes 0x0800 and an RU allocation of 5
        // becomes 0x0280.
        u8 v = get_u8(p);
        if (type == RATE_INFO_MCS)
          rate->mcs = v, rate->flags |= NL80211_RATE_HT_MCS;
        else if (type == RATE_INFO_VHT_MCS)
          rate->mcs = v, rate->flags |= NL80211_RATE_VHT_MCS;
        else if (type == RATE_INFO_HE_MCS)
          rate->mcs = v, rate->flags |= NL80211_RATE_HE_MCS;
        else if (type == RATE_INFO_VHT_NSS || type == RATE_INFO_HE_NSS)
          rate->nss = v;
        else if (type == RATE_INFO_HE_GI)
          rate->flags = static_cast<u16>((rate->flags & ~NL80211_RATE_HE_GI_MASK) |
                                         ((v & 3u) << NL80211_RATE_HE_GI_SHIFT));
        else if (type == RATE_INFO_HE_DCM)
          rate->flags = static_cast<u16>((rate->flags & ~NL80211_RATE_HE_DCM) | ((v & 1u) ? NL80211_RATE_HE_DCM : 0));
        else
          rate->flags = static_cast<u16>((rate->flags & ~NL80211_RATE_HE_RU_MASK) |
                                         ((v & 7u) << NL80211_RATE_HE_RU_SHIFT));
        return 0;
      }
      case RATE_INFO_SHORT_GI: flag = NL80211_RATE_SHORT_GI; break;
      case RATE_INFO_40_MHZ_WIDTH: flag = NL80211_RATE_40MHZ; break;
      case RATE_INFO_80_MHZ_WIDTH: flag = NL80211_RATE_80MHZ; break;
      case RATE_INFO_80P80_MHZ_WIDTH: flag = NL80211_RATE_80P80MHZ; break;
      case RATE_INFO_160_MHZ_WIDTH: flag = NL80211_RATE_160MHZ; break;
      case RATE_INFO_10_MHZ_WIDTH: flag = NL80211_RATE_10MHZ; break;
      case RATE_INFO_5_MHZ_WIDTH: flag = NL80211_RATE_5MHZ; break;
      default: return 0;
    }
    // Only the width and short-guard attributes get here; they carry no payload and set their bit
    // by being present.
    if (n != 0)
      return invalid_number(type);
    rate->flags |= flag;
    return 0;
  });
}

int nl80211_parse_chain_signal(const void *attrs, size_t len, s8 chains[4]) {
  // Chains are filled in order of arrival, not by the attribute's own index. Entries after the
  // fourth are still checked for size but dropped, and missing ones keep the caller's value.
  int i = 0;
  return nl80211__walk(attrs, len, [&](u16 type, const u8 *p, size_t n) {
    if (n != 1)
      return invalid_named(nl80211_attr_name(type));
    if (i < 4)
      chains[i++] = static_cast<s8>(p[0]);
    return 0;
  });
}

namespace {

int parse_sta_info(const u8 *attrs, size_t len, struct nl80211_station *st) {
  return nl80211__walk(attrs, len, [st](u16 type, const u8 *p, size_t n) {
    u32 *field = nullptr;
    u64 *field64 = nullptr;
    switch (type) {
      case STA_INFO_INACTIVE_TIME: field = &st->inactive_time; break;
      case STA_INFO_RX_PACKETS: field = &st->rx_packets; break;
      case STA_INFO_TX_PACKETS: field = &st->tx_packets; break;
      case STA_INFO_TX_RETRIES: field = &st->tx_retries; break;
      case STA_INFO_TX_FAILED: field = &st->tx_failed; break;
      case STA_INFO_CONNECTED_TIME: field = &st->connected_time; break;
      case STA_INFO_EXPECTED_THROUGHPUT: field = &st->expected_throughput; break;
      case STA_INFO_RX_BYTES64: field64 = &st->rx_bytes; break;
      case STA_INFO_TX_BYTES64: field64 = &st->tx_bytes; break;
      case STA_INFO_RX_DURATION: field64 = &st->rx_duration; break;
      case STA_INFO_TX_DURATION: field64 = &st->tx_duration; break;
      case STA_INFO_RX_BYTES:
      case STA_INFO_TX_BYTES: {
        if (n != 4)
          return invalid_named(nl80211_attr_name(type));
        // A reference picks the counter, so both directions share the comparison below.
        u64 &stored = type == STA_INFO_RX_BYTES ? st->rx_bytes : st->tx_bytes;
        // A stored value of 2^32 or more came from the 64-bit form, of which this word holds only
        // the low part: with 5,000,000,000 stored, the word reads 705,032,704 and is ignored.
        u32 v = get_u32(p);
        // The 32-bit form may arrive before or after the 64-bit one: the
        // larger of the two wins.
        if (stored < (u64(1) << 32) && stored < v)
          stored = v;
        return 0;
      }
      // The byte is a signed dBm value, so 0xc4 is read as -60.
      case STA_INFO_SIGNAL:
      case STA_INFO_SIGNAL_AVG:
        if (n != 1)
          return invalid_named(nl80211_attr_name(type));
        (type == STA_INFO_SIGNAL ? st->signal : st->signal_avg) = static_cast<s8>(p[0]);
        return 0;
      case STA_INFO_TX_BITRATE: return nl80211_parse_rate(p, n, &st->tx_rate);
      case STA_INFO_RX_BITRATE: return nl80211_parse_rate(p, n, &st->rx_rate);
      case STA_INFO_CHAIN_SIGNAL: return nl80211_parse_chain_signal(p, n, st->chain_signal);
      case STA_INFO_CHAIN_SIGNAL_AVG: return nl80211_parse_chain_signal(p, n, st->chain_signal_avg);
      case STA_INFO_STA_FLAGS: {
        if (n != 8)
          return invalid_named(nl80211_attr_name(type));
        // The payload is two 32-bit words, the mask and then the set bits. Only the second is
        // read.
        u32 set = get_u32(p + 4);
        st->flags = 0;
        if (set & (1u << STA_FLAG_AUTHORIZED))
          st->flags |= NL80211_STA_AUTHORIZED;
        if (set & 3u)
          st->flags |= NL80211_STA_ASSOCIATED;
        if (set & (1u << STA_FLAG_SHORT_PREAMBLE))
          st->flags |= NL80211_STA_SHORT_PREAMBLE;
        return 0;
      }
      default: return 0;
    }
    // Each case that does not return has set exactly one of the two pointers. The else branch uses
    // field64 without a test, so a new case must keep to this.
    if (field) {
      if (n != 4)
        return invalid_named(nl80211_attr_name(type));
      *field = get_u32(p);
    } else {
      if (n != 8)
        return invalid_named(nl80211_attr_name(type));
      *field64 = get_u64(p);
    }
    return 0;
  });
}

}  // namespace

int nl80211_parse_station(u8 cmd, const void *attrs, size_t len, void *context) {
  if (cmd != CMD_NEW_STATION)
    return 0;
  auto *reply = static_cast<struct nl80211_reply *>(context);
  // Starting from zero matters beyond absent attributes: the rate parser only adds flags, and the
  // 32-bit byte counters are compared with what is already stored.
  struct nl80211_station st = {};
  int rc = nl80211__walk(attrs, len, [&st](u16 type, const u8 *p, size_t n) {
    if (type == ATTR_MAC) {
      if (n != 6)
        return invalid_named(nl80211_attr_name(type));
      memcpy(st.mac, p, 6);
    } else if (type == ATTR_STA_INFO) {
      // A header and one padded value take 8 bytes, so a shorter nest, an empty one included,
      // fails the whole reply.
      if (n < 8)
        return invalid_named(nl80211_attr_name(type));
      return parse_sta_info(p, n, &st);
    }
    return 0;
  });
  if (rc)
    return -1;
  // Counting works as in the interface list, so count may pass capacity, but no filter applies
  // here.
  if (reply->count < reply->capacity)
    static_cast<struct nl80211_station *>(reply->array)[reply->count] = st;
  reply->count++;
  return 0;
}

// ---------------------------------------------------------------------------
// Regulatory rules and keys

int nl80211_parse_reg(u8 cmd, const void *attrs, size_t len, void *context) {
  if (cmd != CMD_GET_REG)
    return 0;
  auto *reply = static_cast<struct nl80211_reg_reply *>(context);
  return nl80211__walk(attrs, len, [reply](u16 type, const u8 *p, size_t n) {
    if (type == ATTR_REG_ALPHA2) {
      // At most two characters are taken, and fewer if the payload is shorter or has an early
      // null. Since all three bytes are cleared first, the country always ends in a null.
      size_t k = strnlen(reinterpret_cast<const char *>(p), n < 2 ? n : 2);
      memset(reply->country, 0, sizeof reply->country);
      memcpy(reply->country, p, k);
      return 0;
    }
    if (type != ATTR_REG_RULES)
      return 0;
    // The outer index of each rule is ignored: rules are stored in order of arrival, continuing
    // from the current count.
    return nl80211__walk(p, n, [reply](u16, const u8 *q, size_t m) {
      struct nl80211_reg_rule rule = {};
      int rc = nl80211__walk(q, m, [&rule](u16 t, const u8 *v, size_t k) {
        u32 *field = nullptr;
        switch (t) {
          case FREQ_RANGE_START: field = &rule.start_freq; break;
          case FREQ_RANGE_END: field = &rule.end_freq; break;
          case FREQ_RANGE_MAX_BW: field = &rule.max_bw; break;
          case POWER_RULE_MAX_ANT_GAIN: field = &rule.max_ant_gain; break;
          case POWER_RULE_MAX_EIRP: field = &rule.max_eirp; break;
          // The flags word leaves field null on purpose. It shares the length check and then goes
          // on to the translation below.
          case REG_RULE_FLAGS: break;
          default: return 0;
        }
        if (k != 4)
          return invalid_number(t);
        u32 value = get_u32(v);
        if (field) {
          *field = value;
          return 0;
        }
        // Kernel bits 0-7 and 11-16, in the record's order; bit 7 fills
        // both the no-initiating-radiation and the no-IBSS flags.
        static constexpr struct {
          u8 bit;
          u16 flag;
        } map[] = {{0, NL80211_RULE_NO_OFDM},       {1, NL80211_RULE_NO_CCK},       {2, NL80211_RULE_NO_INDOOR},
                   {3, NL80211_RULE_NO_OUTDOOR},    {4, NL80211_RULE_DFS},          {5, NL80211_RULE_PTP_ONLY},
                   {6, NL80211_RULE_PTMP_ONLY},     {7, NL80211_RULE_NO_IR},        {7, NL80211_RULE_NO_IBSS},
                   {11, NL80211_RULE_AUTO_BW},      {12, NL80211_RULE_IR_CONCURRENT}, {13, NL80211_RULE_NO_HT40MINUS},
                   {14, NL80211_RULE_NO_HT40PLUS},  {15, NL80211_RULE_NO_80MHZ},    {16, NL80211_RULE_NO_160MHZ}};
        // The flags are rebuilt from the word. A value of 0x90 has bits 4 and 7 set and gives
        // 0x0800 | 0x0100 | 0x0080 = 0x0980.
        rule.flags = 0;
        for (auto &e : map)
          if (value & (1u << e.bit))
            rule.flags |= e.flag;
        return 0;
      });
      // A bad rule ends the parse and is not counted, but the rules before it remain in the
      // caller's array.
      if (rc)
        return -1;
      if (reply->rules.count < reply->rules.capacity)
        static_cast<struct nl80211_reg_rule *>(reply->rules.array)[reply->rules.count] = rule;
      reply->rules.count++;
      return 0;
    });
  });
}

int nl80211_parse_key(u8 cmd, const void *attrs, size_t len, void *context) {
  if (cmd != CMD_NEW_KEY)
    return 0;
  // The record is not cleared here, so an attribute missing from the reply leaves the caller's
  // earlier value in place.
  auto *key = static_cast<struct nl80211_key *>(context);
  return nl80211__walk(attrs, len, [key](u16 type, const u8 *p, size_t n) {
    switch (type) {
      case ATTR_KEY_CIPHER:
        if (n != 4)
          break;
        // The kernel's selector has the first wire byte at the top, while the record keeps it at
        // the bottom. The CCMP suite 0x000fac04 is thus stored as 0x04ac0f00.
        key->cipher = __builtin_bswap32(get_u32(p));
        return 0;
      case ATTR_KEY_SEQ:
        if (n != 6)
          break;
        // The counter arrives as 6 bytes, least significant first, so the loop starts from the
        // last: 01 02 00 00 00 00 gives 0x0201.
        key->seq = 0;
        for (int i = 5; i >= 0; i--)
          key->seq = (key->seq << 8) | p[i];
        return 0;
      case ATTR_KEY_DATA:
        if (n > sizeof key->key)
          break;
        // The size was tested against the array, so it also fits in the one-byte len. Bytes of the
        // array after len are not cleared.
        memcpy(key->key, p, n);
        key->len = static_cast<u8>(n);
        return 0;
      default: return 0;
    }
    return invalid_named(nl80211_attr_name(type));
  });
}

// ---------------------------------------------------------------------------
// Sysfs

namespace {
// Both lookups below build their paths from this one buffer, so a change affects every later call.
char sysfs_root[256] = "/sys";
}

// Null brings back the default root. A root longer than 255 characters is cut to fit.
void nl80211_set_sysfs_root(const char *root) {
  strlcpy(sysfs_root, root ? root : "/sys", sizeof sysfs_root);
}

int nl80211_phy_macaddr(u32 ifindex, u8 mac[6]) {
  char name[IF_NAMESIZE];
  // The sysfs path is keyed by name, so the index is translated first; an index without an
  // interface fails here.
  if (!if_indextoname(ifindex, name))
    return -1;
  char path[512];
  snprintf(path, sizeof path, "%s/class/net/%s/phy80211/macaddress", sysfs_root, name);
  // The "e" mode opens the file close-on-exec, so the descriptor does not leak into programs
  // started meanwhile.
  FILE *f = fopen(path, "re");
  if (!f)
    return -1;
  char line[65];
  // The outcome is kept so that the file is closed on both paths. The line, which still has its
  // newline if it was read whole, goes to mac_parse as it is.
  bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!read)
    return -1;
  return mac_parse(mac, line) == 0 ? 0 : -1;
}

namespace {

struct driver_vendor {
  const char *module;
  const char *vendor;
};

// Names are matched whole, so variants such as "ath9k" and "ath9k_htc" need rows of their own, and
// the order of rows does not matter.
constexpr driver_vendor driver_vendors[] = {
    {"ath5k", "Qualcomm Atheros"},     {"ath9k", "Qualcomm Atheros"},     {"ath9k_htc", "Qualcomm Atheros"},
    {"ath10k", "Qualcomm Atheros"},    {"wcn36xx", "Qualcomm Atheros"},   {"b43", "Broadcom"},
    {"b43legacy", "Broadcom"},         {"brcmsmac", "Broadcom"},          {"iwlwifi", "Intel"},
    {"mwl8k", "Marvell"},              {"p54pci", "Intersil/Conexant"},   {"p54spi", "Intersil/Conexant"},
    {"p54usb", "Intersil/Conexant"},   {"rt61pci", "Mediatek"},           {"rt73usb", "Mediatek"},
    {"rt2400pci", "Mediatek"},         {"rt2500pci", "Mediatek"},         {"rt2500usb", "Mediatek"},
    {"rt2800pci", "Mediatek"},         {"rt2800usb", "Mediatek"},         {"mt76", "Mediatek"},
    {"rtl8192cu", "Realtek"},          {"carl9179", "ZyDAS/Atheros"},     {"zd1211rw", "ZyDAS/Atheros"},
};

// Cuts the text to the buffer and always terminates it. A size of 0 writes nothing, so out is not
// touched then.
void copy_cut(char *out, size_t size, const char *text) {
  if (size)
    snprintf(out, size, "%s", text);
}

}  // namespace

int nl80211_detect_driver(const char *wiphy_name, char *module, size_t module_size, char *vendor,
                          size_t vendor_size) {
  char path[512];
  // The directory read here belongs to the module behind the radio's device, and its entries for
  // drivers are symbolic links. Both failure returns below leave module and vendor unwritten.
  snprintf(path, sizeof path, "%s/class/ieee80211/%s/device/driver/module/drivers/", sysfs_root, wiphy_name);
  DIR *dir = opendir(path);
  if (!dir) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBRADIODRV, "Failed to open %s: %s", path, strerror(errno));
    return -1;
  }
  char entry[256] = "";
  bool found = false;
  // The first symbolic link wins. "." and ".." are directories and so are passed over, and the
  // guard bounds the scan at 4096 entries.
  for (int guard = 0; guard < 4096 && !found; guard++) {
    struct dirent *d = readdir(dir);
    if (!d)
      break;
    bool link = d->d_type == DT_LNK;
    // Some filesystems do not report a type in the directory entry, so it is looked up. The link
    // itself must be examined, because following it would report the type of its target.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      link = fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    if (link) {
      // The name is copied because the entry belongs to the directory stream and is no longer
      // valid after closedir.
      strlcpy(entry, d->d_name, sizeof entry);
      found = true;
    }
  }
  closedir(dir);
  if (!found) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBRADIODRV, "Failed to detect WLAN subsystem");
    return -1;
  }
  // Entries have the form bus:driver, so "pci:ath9k" gives the driver "ath9k" and the module text
  // "mac80211/ath9k". A name without a colon is used whole.
  const char *colon = strchr(entry, ':');
  const char *driver = colon ? colon + 1 : entry;
  if (module_size) {
    snprintf(module, module_size, "mac80211/%s", driver);
  }
  // The vendor is emptied first, so a driver missing from the table still returns 0, with an empty
  // vendor.
  copy_cut(vendor, vendor_size, "");
  for (auto &row : driver_vendors)
    if (strcmp(row.module, driver) == 0) {
      copy_cut(vendor, vendor_size, row.vendor);
      break;
    }
  return 0;
}

// nl80211 driver back end.
#include "daemon/drivers/drv_nl80211.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "clock.h"
#include "crypto/secure.h"
#include "log.h"
#include "netif.h"
#include "text.h"
#include "wlan/frame.h"
#include "wlan/ie.h"
#include "wlan/lmac.h"
#include "wlan/lmac_mib.h"
#include "wlan/phy.h"

using namespace nl80211;

namespace {

// Runs one radio through a generic-netlink session kept in struct pvnd_drv_nl80211. Opening reads
// the wiphy and the country into drv->phy and drv->lmac; tuning then changes those records and,
// while no BSS is allocated, the channel itself. Starting or updating a BSS derives its channel
// and settings from the same records, so the radio is tuned first and its BSSes are updated after.
// An interface must be allocated before it is started and started before it is updated; the stored
// beacon copy marks it as running.
constexpr u32 IFTYPE_STATION = 2;
constexpr u32 CHAN_WIDTH_20_NOHT = 0;
constexpr u32 CHAN_WIDTH_20 = 1;
constexpr u32 CHAN_WIDTH_40 = 2;
constexpr u8 SMPS_STATIC = 1;
constexpr u8 SMPS_DYNAMIC = 2;
constexpr u8 OPER_UP = 6;  // RFC 2863 operational state "up"
// nl80211 band index of 2.4 GHz; the others are 5 GHz (1) and 60 GHz (2).
constexpr unsigned BAND_2GHZ = 0;
constexpr unsigned BAND_5GHZ = 1;
// Channel flags that keep a channel out of the Country triplets.
constexpr u8 CHAN_UNUSABLE = NL80211_CHAN_DISABLED | NL80211_CHAN_NO_IR | NL80211_CHAN_RADAR;
// The body of the HE Capabilities element that a station may pass.
constexpr size_t STA_HE_BODY_MAX = NL80211_HE_CAPA_SIZE;
// The PHY record's flag bits that tuning takes from the wanted record.
constexpr u32 PHY_WIDTH_AND_AUTO = 0xF0000000u;
// These bits follow the wanted record on each successful tune, even when neither channel nor power
// changes. Those that bss_settings_of reads reach the kernel at the next start or update of a BSS.
constexpr u32 PHY_PROTECTION = DOT11_PHY_SHORT_SLOT | DOT11_PHY_BARKER_PREAMBLE | DOT11_PHY_ERP_PROTECTION |
                               DOT11_PHY_NON_ERP_PRESENT | DOT11_PHY_NON_HT_PRESENT | DOT11_PHY_NON_GF_PRESENT |
                               DOT11_PHY_HT_PROT_MASK;

// The cast needs drv to stay the first member of pvnd_drv_nl80211: open hands out &nd->drv, and
// this turns that pointer back into the whole object.
struct pvnd_drv_nl80211 *nl_of(struct pvnd_drv *drv) { return reinterpret_cast<struct pvnd_drv_nl80211 *>(drv); }

const char *width_name(u32 width) {
  static constexpr const char *names[] = {"20", "20", "40", "80", "80+80", "160", "5", "10"};
  return width < ARRAY_SIZE(names) ? names[width] : "??";
}

// Tells width 0 from width 1, which width_name shows alike.
const char *bss_width_name(u32 width) {
  if (width == CHAN_WIDTH_20_NOHT)
    return "20 non-HT";
  return width < 8 ? width_name(width) : "unknown";
}

// An interface's name for log lines: its name, else its index.
struct ifname_text {
  char text[IF_NAMESIZE];
  explicit ifname_text(u32 ifindex) {
    // An interface that has gone away has no name any more, so its number is printed and the log
    // line still says which one was meant.
    if (!if_indextoname(ifindex, text))
      snprintf(text, sizeof text, "%u", ifindex);
  }
};

// Index 0 marks a free slot. Without the early return, a lookup of 0 would match the first unused
// entry and treat it as a BSS.
struct pvnd_drv_nl80211_bss *bss_find(struct pvnd_drv_nl80211 *nd, u32 ifindex) {
  if (ifindex == 0)
    return nullptr;
  for (auto &entry : nd->bss)
    if (entry.ifindex == ifindex)
      return &entry;
  return nullptr;
}

// All four fields count: going from 20 to 40 MHz on the same primary frequency already makes
// update_vif switch the channel.
bool chandef_equal(const struct nl80211_chandef &a, const struct nl80211_chandef &b) {
  return a.width == b.width && a.freq == b.freq && a.center_freq1 == b.center_freq1 &&
         a.center_freq2 == b.center_freq2;
}

// The band whose channel list holds freq; else the first band from index 1
// on that has channels; else 0.
unsigned band_of(const struct nl80211_wiphy *wiphy, u32 freq) {
  // The loops stop at the reported count or at the array size, whichever is smaller. A freq of 0,
  // as on an idle radio, matches no channel and falls through to the second search.
  for (unsigned b = 0; b < wiphy->num_bands && b < NL80211_MAX_BANDS; b++)
    for (unsigned c = 0; c < wiphy->bands[b].num_channels && c < NL80211_MAX_CHANNELS; c++)
      if (freq && wiphy->bands[b].channels[c].freq == freq)
        return b;
  // Starting at index 1 prefers a higher band: an idle radio with both 2.4 and 5 GHz gives 1, and
  // one with 2.4 GHz alone gives 0.
  for (unsigned b = 1; b < wiphy->num_bands && b < NL80211_MAX_BANDS; b++)
    if (wiphy->bands[b].num_channels)
      return b;
  return 0;
}

// A beacon split around its TIM element; the parts point into the frame.
struct beacon_parts {
  const u8 *head;
  size_t head_len;
  const u8 *tail;
  size_t tail_len;
};

// The TIM element itself goes into neither part, since the kernel side builds it for each beacon.
// The parts borrow the packet's memory, so the packet must outlive them and keep its data in
// place. With quiet set, a missing TIM is still an error but is not logged.
int split_beacon(const struct packet *beacon, struct beacon_parts *parts, bool quiet) {
  if (beacon->fragcount > 1) {
    errno = EINVAL;
    return -1;
  }
  int tim = pvnd_drv_nl80211_find_tim(beacon->data, beacon->length);
  if (tim < 0) {
    if (!quiet)
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "TIM IE missing in beacon template");
    errno = EINVAL;
    return -1;
  }
  // Skips the two header bytes and the element's body: a TIM at offset 58 with length 4 puts the
  // tail at 58 + 2 + 4 = 64. find_tim has already checked that the element ends inside the frame,
  // so tail_len cannot wrap below zero.
  size_t after = static_cast<size_t>(tim) + 2 + beacon->data[tim + 1];
  parts->head = beacon->data;
  parts->head_len = static_cast<size_t>(tim);
  parts->tail = beacon->data + after;
  parts->tail_len = beacon->length - after;
  return 0;
}

// A one-buffer copy of a template, so that the back end keeps its own.
struct packet *beacon_copy(const struct packet *beacon) {
  // Templates in several fragments are refused because split_beacon walks one contiguous buffer.
  if (beacon->fragcount > 1) {
    errno = EINVAL;
    return nullptr;
  }
  return packet_copy(beacon);
}

struct bss_settings {
  bool short_preamble, short_slot, cts_prot, non_gf, obss_non_ht;
  u8 ht_prot;
};

// The record's preamble flag has the opposite sense: Barker preamble set means that short
// preambles must not be used. The HT protection field is shifted down to a plain number for the
// netlink attribute.
struct bss_settings bss_settings_of(const struct dot11_phy_mib *phy) {
  u32 f = phy->flags.get();
  return {(f & DOT11_PHY_BARKER_PREAMBLE) == 0,
          (f & DOT11_PHY_SHORT_SLOT) != 0,
          (f & DOT11_PHY_ERP_PROTECTION) != 0,
          (f & DOT11_PHY_NON_GF_PRESENT) != 0,
          (f & DOT11_PHY_NON_HT_PRESENT) != 0,
          static_cast<u8>((f & DOT11_PHY_HT_PROT_MASK) >> DOT11_PHY_HT_PROT_SHIFT)};
}

// Sends the settings held in drv->phy, so the records must be tuned before the call. start_vif
// passes the basic rates; update_vif, which gets no BSS record, passes none.
int set_bss(struct pvnd_drv_nl80211 *nd, u32 ifindex, const u8 *rates, u8 num_rates) {
  struct bss_settings s = bss_settings_of(&nd->drv.phy);
  return nl80211_set_bss(nd->nl, ifindex, s.short_preamble, s.short_slot, s.cts_prot, s.ht_prot, s.non_gf,
                         s.obss_non_ht, rates, num_rates);
}

// A record value other than 1 or 2 turns SMPS off (0).
u8 smps_mode_of(const struct dot11_lmac_mib *lmac) {
  switch (lmac_get(lmac, LMAC_SMPS)) {
    case 1: return SMPS_STATIC;
    case 2: return SMPS_DYNAMIC;
    default: return 0;
  }
}

void log_bss(struct pvnd_drv_nl80211 *nd, const char *name, const struct packet *beacon,
             const struct nl80211_chandef *chandef, const u8 *rates, size_t num_rates) {
  // Formatting a whole beacon as hex is costly, so nothing is done unless level 4 is being logged.
  if (!log_pass(4, MOD_PORTVANED))
    return;
  const struct dot11_phy_mib *phy = &nd->drv.phy;
  // The buffer is static to keep 6 KB off the stack, which makes this function unfit for
  // concurrent calls. It is used for the beacon first and then again for the rates, after the
  // beacon line has been written.
  static char hex[3 * 2048];
  hex_format(beacon->data, beacon->length, 0, hex, sizeof hex);
  log_msg(4, MOD_PORTVANED, "BSS %s: Beacon[%u]=%s", name, beacon->length, hex);
  log_msg(4, MOD_PORTVANED, "BSS %s: Beacon-Interval=%u DTIM-Period=%u", name, phy->beacon_period.get(),
          phy->dtim_period);
  log_msg(4, MOD_PORTVANED, "BSS %s: Channel=%u (%u+%u) %s", name, chandef->freq, chandef->center_freq1,
          chandef->center_freq2, bss_width_name(chandef->width));
  struct bss_settings s = bss_settings_of(phy);
  log_msg(4, MOD_PORTVANED, "BSS %s: Short-Preamble=%u Short-Slot=%u", name, s.short_preamble, s.short_slot);
  log_msg(4, MOD_PORTVANED, "BSS %s: CTS-Prot=%u Non-GF=%u OBSS-Non-HT=%u HT-Prot=%u", name, s.cts_prot, s.non_gf,
          s.obss_non_ht, s.ht_prot);
  if (num_rates) {
    hex_format(rates, static_cast<u32>(num_rates), 0, hex, sizeof hex);
    log_msg(4, MOD_PORTVANED, "BSS %s: Basic-Rates[%zu]=%s", name, num_rates, hex);
  }
}

// Read the wiphy and the regulatory country again and describe the band of
// the copy's channel in the object's records.
int reread_radio(struct pvnd_drv_nl80211 *nd, const struct dot11_phy_mib *copy) {
  // The wiphy description holds the channel tables of all bands, so it lives on the heap for the
  // length of this call.
  auto *wiphy = static_cast<struct nl80211_wiphy *>(calloc(1, sizeof(struct nl80211_wiphy)));
  if (!wiphy) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    return -1;
  }
  char country[3];
  int rc = -1;
  // Both answers must arrive before a record is touched; if either request fails, drv->phy and
  // drv->lmac stay as they were.
  if (nl80211_get_wiphy(nd->nl, nd->ifindex, wiphy) == 0 && nl80211_get_reg(nd->nl, nullptr, 0, country) >= 0) {
    // The band comes from the channel being tuned to, not from the one still in drv->phy, so a
    // move from channel 6 to 36 describes the 5 GHz band. An 'I' in the third country letter
    // admits channels that are allowed indoors only.
    unsigned band = band_of(wiphy, dot11_channel_to_freq(copy->channel));
    pvnd_drv_nl80211_parse_band(wiphy, band, copy->country[2] == 'I', &nd->drv.phy, &nd->drv.lmac);
    pvnd_drv_nl80211_set_country(&nd->drv, country);
    rc = 0;
  }
  // free may change errno, and the caller reports the reason of the failed request.
  int err = errno;
  free(wiphy);
  errno = err;
  return rc;
}

// The entries are positional and must follow the slot order of struct pvnd_drv_ops. Open copies
// the table into each object.
const struct pvnd_drv_ops nl80211_ops = {
    pvnd_drv_nl80211_destroy,      pvnd_drv_nl80211_tune_phy,    pvnd_drv_alloc_bss,
    pvnd_drv_nl80211_start_vif,    pvnd_drv_nl80211_update_vif,  pvnd_drv_release_bss,
    pvnd_drv_nl80211_add_sta,      pvnd_drv_nl80211_del_sta,     pvnd_drv_nl80211_get_sta,
    pvnd_drv_nl80211_install_key,  pvnd_drv_nl80211_remove_key,  pvnd_drv_nl80211_get_key_seq,
    pvnd_drv_nl80211_event,        pvnd_drv_nl80211_get_mic_failure,
};

}  // namespace

// ---------------------------------------------------------------------------
// Records and channels

void pvnd_drv_nl80211_chandef(const struct dot11_phy_mib *phy, const struct dot11_lmac_mib *lmac,
                              struct nl80211_chandef *chandef) {
  // A channel without a 40 MHz partner is its own centre, so center_freq1 starts as the primary
  // frequency. center_freq2 matters for split 80+80 MHz channels, which are not built here.
  u32 freq = dot11_channel_to_freq(phy->channel);
  chandef->freq = freq;
  chandef->center_freq1 = freq;
  chandef->center_freq2 = 0;
  // A record without an HT primary channel uses its plain channel number in the centre
  // calculation.
  u8 primary = phy->ht_primary_channel ? phy->ht_primary_channel : phy->channel;
  u8 secondary = phy->ht_secondary_channel;
  // All three conditions are needed: a 40 MHz flag with no secondary, or with one equal to the
  // primary, falls back to 20 MHz.
  if ((phy->flags.get() & DOT11_PHY_40MHZ) && secondary && secondary != primary) {
    // The 40 MHz channel is centred between the primary and the secondary.
    chandef->width = CHAN_WIDTH_40;
    // Primary 36 (5180 MHz) and secondary 40 (5200 MHz) give a centre of 5190 MHz. The result is
    // the same with the two swapped.
    chandef->center_freq1 = (dot11_channel_to_freq(primary) + dot11_channel_to_freq(secondary)) / 2;
  } else {
    chandef->width = lmac_get(lmac, LMAC_HT) ? CHAN_WIDTH_20 : CHAN_WIDTH_20_NOHT;
  }
}

// The reverse of pvnd_drv_nl80211_chandef: it writes a frequency reported by the kernel into a PHY
// record. Without the 40 MHz flag, or with a centre of 0, the secondary channel is left as it was.
void pvnd_drv_nl80211_set_chan(u32 freq, u32 center_freq1, struct dot11_phy_mib *phy) {
  u8 channel = static_cast<u8>(dot11_freq_to_channel(freq));
  phy->channel = channel;
  phy->ht_primary_channel = channel;
  if ((phy->flags.get() & DOT11_PHY_40MHZ) && center_freq1) {
    // The secondary channel mirrors the primary one around the centre.
    int centre = static_cast<int>(dot11_freq_to_channel(center_freq1));
    // Primary 36 with centre 38 gives 2 * 38 - 36 = 40, and primary 40 with the same centre gives
    // 36. A centre equal to the primary means a 20 MHz channel, so the secondary becomes 0; so
    // does a result that does not fit the one-byte field.
    int secondary = 2 * centre - channel;
    phy->ht_secondary_channel = centre && centre != channel && secondary > 0 && secondary < 256
                                    ? static_cast<u8>(secondary)
                                    : 0;
  }
}

// Returns the offset of the TIM element from the start of the frame, or -1. The first two bytes
// hold the frame control field, which decides where the elements begin, so a shorter frame is
// turned away first.
int pvnd_drv_nl80211_find_tim(const u8 *frame, size_t length) {
  if (length < 2)
    return -1;
  size_t offset = dot11_ie_offset(dot11_fc_of(frame));
  if (offset == 0)
    return -1;
  // Each step needs a whole two-byte header and then a whole body inside the frame; a cut-off
  // element ends the search with -1 instead of a read past the end. An element at offset 36 with
  // length 8 leads on to offset 46.
  for (unsigned guard = 0; offset + 2 <= length && guard < 256; guard++) {
    size_t size = 2u + frame[offset + 1];
    if (offset + size > length)
      return -1;
    if (frame[offset] == DOT11_IE_TIM)
      return static_cast<int>(offset);
    offset += size;
  }
  return -1;
}

// Returns 1 when a station interface holds the radio's channel, so that the channel cannot be
// chosen freely, 0 when none does, and -1 with errno on failure. On 0, chandef is that of the last
// interface listed with a frequency, or all zero when there is none.
int pvnd_drv_nl80211_get_channel(struct genl *nl, u32 wiphy, struct nl80211_chandef *chandef) {
  memset(chandef, 0, sizeof *chandef);
  u32 capacity = PVND_MAX_VIFS + 8;
  struct nl80211_iface *array = nullptr;
  int count = 0;
  // The list may grow while it is read: ask again until it fits.
  for (unsigned tries = 0; tries < 16; tries++) {
    // The old block stays valid when realloc fails, so the result goes into a separate pointer and
    // the old block can still be freed.
    auto *grown = static_cast<struct nl80211_iface *>(realloc(array, capacity * sizeof *array));
    if (!grown) {
      free(array);
      log_nomem(MOD_PORTVANED);
      errno = ENOMEM;
      return -1;
    }
    array = grown;
    count = nl80211_list_interfaces(nl, wiphy, array, capacity);
    if (count < 0) {
      int err = errno;
      free(array);
      errno = err;
      return -1;
    }
    // A count above the capacity means that the list was cut short; the next round asks with room
    // for that many. With room for 40 and a count of 43, the second request has room for 43.
    if (static_cast<u32>(count) <= capacity)
      break;
    capacity = static_cast<u32>(count);
  }
  int rc = 0;
  // After the last try the count may still exceed the array, so the loop is limited to the entries
  // that were allocated.
  u32 n = static_cast<u32>(count) < capacity ? static_cast<u32>(count) : capacity;
  for (u32 i = 0; i < n; i++) {
    const struct nl80211_iface &iface = array[i];
    if (!iface.freq)
      continue;
    *chandef = {iface.width, iface.freq, iface.center_freq1, iface.center_freq2};
    // A station follows the channel of its access point, so its setting outranks the others and
    // ends the search.
    if (iface.iftype == IFTYPE_STATION) {
      rc = 1;
      break;
    }
  }
  free(array);
  return rc;
}

// Fills the records from one band of the wiphy, at open and again after each retune. Channel
// numbers and the third country letter are not set here; callers fill them in. A band index beyond
// the table is read as an empty band: no rates, no HT, no VHT.
void pvnd_drv_nl80211_parse_band(const struct nl80211_wiphy *wiphy, unsigned band, bool indoor,
                                 struct dot11_phy_mib *phy, struct dot11_lmac_mib *lmac) {
  static const struct nl80211_band no_band = {};
  const struct nl80211_band &b = band < NL80211_MAX_BANDS ? wiphy->bands[band] : no_band;
  // 1. PHY record.
  phy->rts_threshold.set(static_cast<u16>(wiphy->rts_threshold > 0xffff ? 0xffff : wiphy->rts_threshold));
  phy->short_retry_limit = wiphy->retry_short;
  phy->long_retry_limit = wiphy->retry_long;
  // 2. Options of the BSS record.
  lmac_set(lmac, LMAC_QOS, 1);
  lmac_set(lmac, LMAC_WMM, 1);
  lmac_set(lmac, LMAC_APSD, 0);
  lmac_set(lmac, LMAC_UAPSD, (wiphy->flags & NL80211_WIPHY_AP_UAPSD) ? 1 : 0);
  lmac_set(lmac, LMAC_STATIC_SMPS_SUPP, (wiphy->flags & NL80211_WIPHY_STATIC_SMPS) ? 1 : 0);
  lmac_set(lmac, LMAC_DYN_SMPS_SUPP, (wiphy->flags & NL80211_WIPHY_DYNAMIC_SMPS) ? 1 : 0);
  // Several of these options are only ever switched on further down. Without the reset, a radio
  // moved from 2.4 to 5 GHz would keep ERP and short slot from its former band.
  for (dot11_bits f : {LMAC_VHT, LMAC_HT, LMAC_ERP, LMAC_OFDM, LMAC_HR_DSSS, LMAC_SHORT_PREAMBLE, LMAC_SHORT_SLOT})
    lmac_set(lmac, f, 0);
  memset(lmac->channels, 0, sizeof lmac->channels);
  lmac->num_rates = 0;
  // 3. Rates, in 500 kbit/s.
  bool hr_dsss = false, ofdm = false, short_preamble = false;
  // Two limits apply: the bitrate table of the band here and the rate array of the record in the
  // loop. Rates that do not fit the record are left out.
  unsigned num_bitrates = b.num_bitrates < NL80211_MAX_BITRATES ? b.num_bitrates : NL80211_MAX_BITRATES;
  for (unsigned i = 0; i < num_bitrates && lmac->num_rates < sizeof lmac->rates; i++) {
    u32 rate = b.bitrates[i].rate;
    // nl80211 counts in 100 kbit/s, so 5.5 Mbit/s arrives as 55 and is stored as 11, and 54 Mbit/s
    // arrives as 540 and is stored as 108.
    lmac->rates[lmac->num_rates++] = static_cast<u8>(rate / 5);
    if (rate == 55 || rate == 110)
      hr_dsss = true;
    if (rate == 60 || rate == 90 || rate == 120 || rate == 180 || rate == 240 || rate == 360 || rate == 480 ||
        rate == 540)
      ofdm = true;
    if (b.bitrates[i].flags & NL80211_BITRATE_SHORT_PREAMBLE)
      short_preamble = true;
  }
  lmac_set(lmac, LMAC_HR_DSSS, hr_dsss);
  lmac_set(lmac, LMAC_OFDM, ofdm);
  // OFDM rates in the 2.4 GHz band are what makes a radio ERP; the same rates at 5 GHz set
  // LMAC_OFDM alone.
  if (band == BAND_2GHZ && ofdm) {
    lmac_set(lmac, LMAC_ERP, 1);
    lmac_set(lmac, LMAC_SHORT_SLOT, 1);
  }
  lmac_set(lmac, LMAC_SHORT_PREAMBLE, short_preamble);
  // 4. HT Capabilities of the band.
  if (b.flags & NL80211_BAND_HT) {
    // The band's values are laid out as a real HT Capabilities element so that the ordinary
    // element reader can fill the record. Bytes not written here, such as the extended
    // capabilities, stay zero.
    u8 ht[2 + 26] = {DOT11_IE_HT_CAPS, 26};
    dot11_put_le16(ht + 2, b.ht_capa);
    // The A-MPDU byte holds the length exponent in bits 0 and 1 and the spacing in bits 2 to 4:
    // factor 3 with density 5 gives 5 << 2 | 3 = 23.
    ht[4] = static_cast<u8>((b.ampdu_density & 7) << 2 | (b.ampdu_factor & 3));
    memcpy(ht + 5, b.ht_mcs_set, 16);
    dot11_ie_read_radio_ht_caps(ht, lmac);
  }
  // 5. VHT Capabilities, outside 2.4 GHz.
  if (band != BAND_2GHZ && (b.flags & NL80211_BAND_VHT)) {
    // Same method as for HT: four bytes of capabilities, then eight of MCS and rate limits, handed
    // to the element reader.
    u8 vht[2 + 12] = {DOT11_IE_VHT_CAPS, 12};
    dot11_put_le32(vht + 2, b.vht_capa);
    memcpy(vht + 6, b.vht_mcs_set, 8);
    dot11_ie_read_radio_vht_caps(vht, lmac);
  }
  // 6. Country triplets over the usable channels of all bands.
  unsigned triplets = 0;
  for (unsigned bi = 0; bi < wiphy->num_bands && bi < NL80211_MAX_BANDS; bi++) {
    // The distance in MHz between neighbours that may share a triplet. Bands other than 2.4 and 5
    // GHz get 0 and are skipped.
    u32 spacing = bi == BAND_2GHZ ? 5 : bi == BAND_5GHZ ? 20 : 0;
    if (!spacing)
      continue;
    const struct nl80211_band &band_i = wiphy->bands[bi];
    // Starts afresh in each band, so that a run of channels cannot continue from one band into the
    // next.
    bool previous_counted = false;
    unsigned num_channels = band_i.num_channels < NL80211_MAX_CHANNELS ? band_i.num_channels : NL80211_MAX_CHANNELS;
    for (unsigned c = 0; c < num_channels; c++) {
      const struct nl80211_channel &ch = band_i.channels[c];
      u32 number = dot11_freq_to_channel(ch.freq);
      bool counted = number != 0 && (ch.flags & CHAN_UNUSABLE) == 0 &&
                     (indoor || (ch.flags & NL80211_CHAN_INDOOR_ONLY) == 0);
      if (counted) {
        // The limit arrives in hundredths of a dBm and the triplet takes whole dBm: 2000 becomes
        // 20.
        u8 power = static_cast<u8>(ch.max_power / 100);
        const struct nl80211_channel *prev = c ? &band_i.channels[c - 1] : nullptr;
        // A channel extends the current triplet when its lower neighbour was usable, lies exactly
        // one step below and has the same power limit. Channels 36, 40, 44 and 48 at 2000 become
        // one triplet {36, 4, 20}; a radar channel 52 after them ends the run.
        if (triplets && previous_counted && prev && ch.freq == prev->freq + spacing &&
            prev->max_power == ch.max_power) {
          lmac->channels[triplets - 1].num_channels++;
        } else if (triplets < ARRAY_SIZE(lmac->channels)) {
          lmac->channels[triplets++] = {static_cast<u8>(number), 1, power};
        }
      }
      previous_counted = counted;
    }
  }
  // 7. PHY type by the first option the band offers.
  u32 type = lmac_get(lmac, LMAC_HE)            ? 14
             : lmac_get(lmac, LMAC_VHT)         ? 9
             : lmac_get(lmac, LMAC_HT)          ? 7
             : lmac_get(lmac, LMAC_ERP)         ? 6
             : lmac_get(lmac, LMAC_OFDM)        ? 4
             : lmac_get(lmac, LMAC_HR_DSSS)     ? 5
                                                : 2;
  // The order of the tests matters, since a band can have several options at once: a 2.4 GHz band
  // with 11 and 54 Mbit/s has HR_DSSS, OFDM and ERP set and must come out as 6, not 4 or 5. The
  // old type bits are cleared first, because the new ones are merely ORed in.
  phy->flags.set((phy->flags.get() & ~DOT11_PHY_TYPE_MASK) | type << DOT11_PHY_TYPE_SHIFT);
}

// Writes the two letters to both records so that they stay alike. The third letter, the
// environment, is left alone because open and tune_phy set it.
void pvnd_drv_nl80211_set_country(struct pvnd_drv *drv, const char country[3]) {
  drv->phy.country[0] = country[0];
  drv->phy.country[1] = country[1];
  drv->lmac.country[0] = country[0];
  drv->lmac.country[1] = country[1];
  // The kernel's world domain "00" is not a country, so multi-domain operation is switched off for
  // it.
  bool valid = country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' && country[1] <= 'Z';
  lmac_set(&drv->lmac, LMAC_MULTI_DOMAIN, valid);
}

// ---------------------------------------------------------------------------
// Handle

struct genl *pvnd_drv_nl80211_connect(void) {
  // An unset or empty variable means the real kernel interface.
  const char *path = getenv(PVND_DRV_PEER_ENV);
  if (!path || !*path)
    return nl80211_open();
  // The peer answers a connection with the two ends of a fresh session.
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The path must fit together with its terminating zero; a longer one is refused, not cut to
  // another path.
  if (strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  strlcpy(addr.sun_path, path, sizeof addr.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return nullptr;
  // A peer that accepts the connection but sends nothing would otherwise block recvmsg, and with
  // it the opening of the radio, for good. After 5 seconds the receive fails.
  struct timeval timeout = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  u8 byte;
  // Over a stream socket, descriptors travel with at least one byte of ordinary data, so one byte
  // is received and its value ignored.
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  // Saved before close can overwrite it; it is meaningful only when recvmsg failed.
  int err = errno;
  close(fd);
  struct cmsghdr *cm = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
  // Exactly two descriptors in one SCM_RIGHTS message are accepted. An orderly close by the peer
  // (n of 0) or another kind of message is reported as ECONNREFUSED, a failed receive with its own
  // errno.
  if (!cm || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS ||
      cm->cmsg_len != CMSG_LEN(2 * sizeof(int))) {
    errno = n < 0 ? err : ECONNREFUSED;
    return nullptr;
  }
  int fds[2];
  // Copied out because the control data need not be aligned for an int array. Both descriptors
  // then go to nl80211_open_peer.
  memcpy(fds, CMSG_DATA(cm), sizeof fds);
  return nl80211_open_peer(fds[0], fds[1]);
}

// ---------------------------------------------------------------------------
// Open and destroy

struct pvnd_drv *pvnd_drv_nl80211_open(u32 ifindex, int band) {
  // Has to come first, since the MAC lookup below already depends on the sysfs root.
  nl80211_set_sysfs_root(getenv(PVND_DRV_SYSFS_ENV));
  u8 mac[6];
  // An interface without a MAC address to be found for its radio is turned down before anything is
  // allocated, and the probe moves on to the next back end.
  if (nl80211_phy_macaddr(ifindex, mac) < 0)
    return nullptr;
  auto *nd = static_cast<struct pvnd_drv_nl80211 *>(calloc(1, sizeof(struct pvnd_drv_nl80211)));
  if (!nd) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to allocate memory");
    errno = ENOMEM;
    return nullptr;
  }
  struct pvnd_drv *drv = &nd->drv;
  drv->ops = nl80211_ops;
  drv->event_fd = -1;
  dot11_phy_mib_template(&drv->phy);
  dot11_lmac_mib_template(&drv->lmac);
  nd->ifindex = ifindex;
  // Needed during open only: what the driver keeps is copied into the records and nd->wiphy, and
  // both exits free it. The variables below are declared ahead of the first goto because C++ does
  // not let a jump skip an initialisation.
  auto *wiphy = static_cast<struct nl80211_wiphy *>(calloc(1, sizeof(struct nl80211_wiphy)));
  char country[3] = {};
  struct nl80211_chandef current;
  int locked;
  unsigned chosen, num_bands;
  if (!wiphy) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to allocate memory");
    errno = ENOMEM;
    goto fail;
  }
  nd->nl = pvnd_drv_nl80211_connect();
  // The "mlme" multicast group carries the MIC failure and channel switch notices that
  // pvnd_drv_nl80211_event reads.
  if (!nd->nl || nl80211_join_group(nd->nl, "mlme") < 0)
    goto fail;
  drv->event_fd = nl80211_getfd(nd->nl);
  if (nl80211_get_reg(nd->nl, nullptr, 0, country) < 0 || nl80211_get_wiphy(nd->nl, ifindex, wiphy) < 0 ||
      nl80211_detect_driver(wiphy->name, drv->phy.chipset, sizeof drv->phy.chipset, drv->phy.manufacturer,
                            sizeof drv->phy.manufacturer) < 0)
    goto fail;
  // Must precede the choice of band: current is the channel in use now, and locked says whether a
  // station interface holds the radio there.
  locked = pvnd_drv_nl80211_get_channel(nd->nl, wiphy->wiphy, &current);
  if (locked < 0)
    goto fail;
  num_bands = wiphy->num_bands < NL80211_MAX_BANDS ? wiphy->num_bands : NL80211_MAX_BANDS;
  chosen = band_of(wiphy, current.freq);
  // Without a preference the radio is described as it stands: the band of the current frequency,
  // or the one band_of falls back to when there is no frequency, and the current channel.
  if (band < 0) {
    u8 channel = static_cast<u8>(dot11_freq_to_channel(current.freq));
    drv->phy.channel = channel;
    drv->phy.ht_primary_channel = channel;
    drv->phy.vht_center_channel0 = channel;
  } else if (static_cast<unsigned>(band) >= num_bands) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Frequency band #%d out of range", band);
    errno = EOPNOTSUPP;
    goto fail;
  } else if (static_cast<unsigned>(band) != chosen && locked == 1) {
    // Another interface is connected as a station in a different band, so the radio cannot leave
    // it. Asking for the band in use is accepted even then.
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Frequency band #%d unusable", band);
    errno = EINVAL;
    goto fail;
  } else {
    chosen = static_cast<unsigned>(band);
  }
  nd->wiphy = wiphy->wiphy;
  memcpy(drv->phy.mac, mac, 6);
  memcpy(drv->lmac.bssid, mac, 6);
  // Indoor is false here and matches the blank third country letter set below: channels for indoor
  // use stay out until a tune asks for them.
  pvnd_drv_nl80211_parse_band(wiphy, chosen, false, &drv->phy, &drv->lmac);
  pvnd_drv_nl80211_set_country(drv, country);
  drv->phy.country[2] = ' ';
  drv->lmac.country[2] = ' ';
  // EPERM is let through, so a caller without the right to change interfaces still gets an object
  // whose records can be read. Any other refusal fails the open.
  if (nl80211_set_iftype(nd->nl, ifindex, IFTYPE_MONITOR, 0) < 0 && errno != EPERM)
    goto fail;
  free(wiphy);
  return drv;
// The shared exit for each failure after the allocation. errno is kept across the cleanup because
// the probe passes it on to its caller.
fail : {
  int err = errno;
  free(wiphy);
  nl80211_close(nd->nl);
  free(nd);
  errno = err;
  return nullptr;
}
}

// Frees the beacon copies, the session and the object. It does not stop BSSes or take interfaces
// down; release_bss does that for each interface. A slot that was allocated but not started has no
// beacon.
void pvnd_drv_nl80211_destroy(struct pvnd_drv *drv) {
  if (!drv)
    return;
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  for (auto &entry : nd->bss)
    if (entry.beacon)
      packet_free(entry.beacon);
  nl80211_close(nd->nl);
  free(nd);
}

// ---------------------------------------------------------------------------
// Tuning

int pvnd_drv_nl80211_tune_phy(struct pvnd_drv *drv, const struct dot11_phy_mib *wanted) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  // Works on a copy, since the channel fields are replaced below by what the radio really uses
  // while the caller's record stays untouched.
  struct dot11_phy_mib copy = *wanted;
  // A tune put off by EBUSY has already stored the wanted channel in drv->phy, so a comparison
  // would find nothing left to do. The flag forces channel and power to be set again; it is
  // cleared here and raised again if the radio is still busy.
  bool postponed = nd->tune_postponed;
  nd->tune_postponed = false;
  ifname_text radio(nd->ifindex);
  bool channel_touched = false, power_touched = false, environment = false;
  // With equal capabilities the channel is not touched. A changed third country letter still calls
  // for a reread, because it decides whether indoor channels count.
  if (!postponed && mib_caps_compare(&drv->phy, &copy) == 0) {
    environment = drv->phy.country[2] != copy.country[2];
  } else {
    struct nl80211_chandef chandef;
    int locked = pvnd_drv_nl80211_get_channel(nd->nl, nd->wiphy, &chandef);
    if (locked < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to set frequency on radio %s: %s", radio.text,
              nl80211_strerror(nd->nl));
      return -1;
    }
    // The station's channel wins over the wanted one. This is not an error: the caller finds the
    // channel really in use in drv->phy afterwards.
    if (locked == 1) {
      log_msg(1, MOD_PORTVANED, "Locked frequency %u.%03u GHz @ %s MHz on radio %s", chandef.freq / 1000,
              chandef.freq % 1000, width_name(chandef.width), radio.text);
    } else if (nd->num_bss) {
      // The running BSSes switch when they are updated.
      pvnd_drv_nl80211_chandef(&copy, &drv->lmac, &chandef);
    } else {
      pvnd_drv_nl80211_chandef(&copy, &drv->lmac, &chandef);
      // Reached only on a radio with no allocated BSS and no station. EBUSY counts as success for
      // now and is made up for by the next call; other errors end the tune before drv->phy is
      // changed.
      if (nl80211_set_channel(nd->nl, nd->ifindex, &chandef) == 0) {
        log_msg(1, MOD_PORTVANED, "Setting frequency %u.%03u GHz @ %s MHz on radio %s", chandef.freq / 1000,
                chandef.freq % 1000, width_name(chandef.width), radio.text);
      } else if (errno == EBUSY) {
        log_msg(1, MOD_PORTVANED, "Postponed frequency tuning on busy radio %s", radio.text);
        nd->tune_postponed = true;
      } else {
        log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to set frequency on radio %s: %s", radio.text,
                nl80211_strerror(nd->nl));
        return -1;
      }
    }
    // Brings the copy into line with the chosen definition: with a station on 5180 MHz, a wanted
    // channel 44 becomes 36.
    pvnd_drv_nl80211_set_chan(chandef.freq, chandef.center_freq1, &copy);
    channel_touched = true;
  }
  u32 wanted_flags = copy.flags.get();
  // The exclusive or leaves the automatic-power bit set when the two records differ in it. A
  // postponed tune sets the power again even if it looks unchanged.
  if (postponed || ((wanted_flags ^ drv->phy.flags.get()) & DOT11_PHY_AUTO_TX_POWER) ||
      copy.tx_power.get() != drv->phy.tx_power.get()) {
    bool automatic = wanted_flags & DOT11_PHY_AUTO_TX_POWER;
    s32 power = copy.tx_power.get();
    // Whole dB, rounded down.
    s32 level = (power >= 0 ? power / 100 : -((-power + 99) / 100)) * 100;
    struct nl80211_txpower setting = {automatic ? TX_POWER_AUTOMATIC : TX_POWER_LIMITED,
                                      static_cast<u32>(level)};
    // For negative levels the sign is taken off before the remainder, so that the fraction prints
    // as digits. A wanted 1750 was rounded to 1700 and prints as 17.00; -150 was rounded to -200
    // and prints as -2.00.
    log_msg(1, MOD_PORTVANED, "Setting transmit power %s %d.%02u dBm on radio %s", automatic ? "auto" : "limit",
            level / 100, static_cast<unsigned>(level < 0 ? -level : level) % 100, radio.text);
    if (nl80211_set_wiphy(nd->nl, 0, nd->wiphy, &setting) < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to set transmit power on radio %s: %s", radio.text,
              nl80211_strerror(nd->nl));
      return -1;
    }
    power_touched = true;
  }
  if (channel_touched || power_touched || environment) {
    // The reread refills the band-dependent parts of both records, and it must come before the
    // assignments below, which put the tuned values on top.
    if (reread_radio(nd, &copy) < 0)
      return -1;
    struct dot11_phy_mib *phy = &drv->phy;
    // Only these flag bits come from the wanted record. The others, such as the PHY type just
    // worked out by parse_band, must survive.
    u32 taken = PHY_WIDTH_AND_AUTO | DOT11_PHY_40MHZ;
    phy->flags.set((phy->flags.get() & ~taken) | (copy.flags.get() & taken));
    phy->channel = copy.channel;
    phy->ht_primary_channel = copy.ht_primary_channel;
    phy->ht_secondary_channel = copy.ht_secondary_channel;
    phy->vht_center_channel0 = copy.vht_center_channel0;
    phy->vht_center_channel1 = copy.vht_center_channel1;
    phy->tx_power = copy.tx_power;
    phy->country[2] = copy.country[2];
    drv->lmac.country[2] = copy.country[2];
  }
  // Done even when nothing else changed: protection depends on the stations and neighbours around
  // the radio, and a change in it alone needs no retune.
  u32 flags = drv->phy.flags.get();
  drv->phy.flags.set((flags & ~PHY_PROTECTION) | (copy.flags.get() & PHY_PROTECTION));
  return 0;
}

// ---------------------------------------------------------------------------
// BSS interfaces

int pvnd_drv_alloc_bss(struct pvnd_drv *drv, u32 ifindex) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  char name[IF_NAMESIZE];
  if (!if_indextoname(ifindex, name)) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get name for ifindex %u: %s", ifindex, strerror(errno));
    return -1;
  }
  struct nl80211_iface iface;
  // An interface of another phy could be switched to AP mode just as well, but its channel would
  // not follow this radio's records, so it is refused. The caller sees EINVAL also when the query
  // itself failed.
  if (nl80211_get_interface(nd->nl, ifindex, &iface) < 0 || iface.wiphy != nd->wiphy) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Interface %s does not belong to phy%u", name, nd->wiphy);
    errno = EINVAL;
    return -1;
  }
  // A second slot for the same interface would make bss_find return just the first one and num_bss
  // count it twice.
  if (bss_find(nd, ifindex)) {
    errno = EEXIST;
    return -1;
  }
  struct pvnd_drv_nl80211_bss *free_entry = nullptr;
  for (auto &entry : nd->bss)
    if (!free_entry && entry.ifindex == 0)
      free_entry = &entry;
  if (!free_entry || nd->num_bss >= PVND_MAX_VIFS) {
    log_msg(1, MOD_PORTVANED, "No BSS interfaces available");
    errno = ENOSPC;
    return -1;
  }
  // The slot is filled only after the kernel has accepted AP mode, so a refusal leaves the table
  // and num_bss unchanged.
  if (nl80211_set_iftype(nd->nl, ifindex, IFTYPE_AP, 0) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to set iftype AP on %s: %s", name, nl80211_strerror(nd->nl));
    return -1;
  }
  memset(free_entry, 0, sizeof *free_entry);
  free_entry->ifindex = ifindex;
  // From here on tune_phy no longer sets the channel itself but leaves the switch to update_vif.
  nd->num_bss++;
  return 0;
}

// Prepares the interface step by step and takes over the beacon copy only at the end, so
// entry->beacon is set only after each step has succeeded.
int pvnd_drv_nl80211_start_vif(struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_mib *bss,
                               const struct packet *beacon) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  ifname_text name(ifindex);
  struct pvnd_drv_nl80211_bss *entry = bss_find(nd, ifindex);
  if (!entry) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Unknown BSS interface %s", name.text);
    errno = ENODEV;
    return -1;
  }
  // The parts point into this copy, not into the caller's packet, because the copy is what stays
  // with the BSS.
  struct packet *copy = beacon_copy(beacon);
  if (!copy)
    return -1;
  struct beacon_parts parts;
  u8 rates[12];
  u8 num_rates = 0;
  struct nl80211_chandef chandef;
  bool started = false;
  static constexpr u32 queues[4] = {2, 3, 1, 0};  // BE, BK, VI, VO
  if (split_beacon(copy, &parts, false) < 0)
    goto fail;
  // Bit 7 marks a basic rate and is removed for the kernel: 0x82 is passed on as 2 (1 Mbit/s),
  // while 0x0c is not basic and is left out.
  for (unsigned i = 0; i < bss->num_rates && i < sizeof bss->rates; i++)
    if (bss->rates[i] & 0x80)
      rates[num_rates++] = bss->rates[i] & 0x7f;
  // nl80211 refuses to start an AP on an interface that is down, so this comes before the netlink
  // requests.
  if (netif_set_flags(ifindex, IFF_UP, IFF_UP) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bring up interface %s: %s", name.text, strerror(errno));
    goto fail;
  }
  // The records hold the access categories in the order BE, BK, VI, VO, while nl80211 numbers them
  // from VO = 0 to BK = 3; the table translates, so index 0 (BE) goes to queue 2.
  for (unsigned ac = 0; ac < 4; ac++) {
    const struct dot11_edca &e = drv->phy.edca[ac];
    struct nl80211_txq_params params = {queues[ac], static_cast<u8>(e.aifsn.get()), e.cw_min.get(),
                                        e.cw_max.get(), e.txop_limit.get()};
    if (nl80211_set_txq_params(nd->nl, ifindex, &params) < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to set TX queue parameters on interface %s: %s", name.text,
              nl80211_strerror(nd->nl));
      goto fail;
    }
  }
  pvnd_drv_nl80211_chandef(&drv->phy, &drv->lmac, &chandef);
  if (nl80211_start_ap(nd->nl, ifindex, parts.head, parts.head_len, parts.tail, parts.tail_len, drv->phy.dtim_period,
                       drv->phy.beacon_period.get(), &chandef, smps_mode_of(bss)) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to start BSS on interface %s: %s", name.text,
            nl80211_strerror(nd->nl));
    goto fail;
  }
  // From this point a failure has to take the AP down again; before it there is nothing in the
  // kernel to stop.
  started = true;
  if (set_bss(nd, ifindex, rates, num_rates) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to configure BSS on interface %s: %s", name.text,
            nl80211_strerror(nd->nl));
    goto fail;
  }
  if (netif_set_operstate(ifindex, OPER_UP) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to enable operational state on interface %s: %s", name.text,
            strerror(errno));
    goto fail;
  }
  log_bss(nd, name.text, copy, &chandef, rates, num_rates);
  // A BSS started a second time gives up its former template only now, when the new one is in use.
  if (entry->beacon)
    packet_free(entry->beacon);
  entry->beacon = copy;
  entry->chandef = chandef;
  return 0;
fail : {
  int err = errno;
  // A BSS that was not running before does not stay half started.
  if (started && !entry->beacon)
    nl80211_stop_ap(nd->nl, ifindex);
  packet_free(copy);
  errno = err;
  return -1;
}
}

// Brings a running BSS to the channel in drv->phy and to the new template. On the same channel
// only a changed beacon is sent; within a band the switch is announced first; a change of band, or
// an announcement that fails, stops and restarts the AP.
int pvnd_drv_nl80211_update_vif(struct pvnd_drv *drv, u32 ifindex, const struct packet *beacon) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  ifname_text name(ifindex);
  struct pvnd_drv_nl80211_bss *entry = bss_find(nd, ifindex);
  struct packet *copy = nullptr;
  struct beacon_parts parts;
  struct nl80211_chandef chandef;
  bool restart = false;
  if (!entry) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Unknown BSS interface %s", name.text);
    errno = ENODEV;
    goto fail;
  }
  // A slot gets its beacon on the first successful start, so none here means that there is nothing
  // to update.
  if (!entry->beacon) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "BSS interface %s is not started", name.text);
    errno = ENETDOWN;
    goto fail;
  }
  copy = beacon_copy(beacon);
  if (!copy || split_beacon(copy, &parts, false) < 0)
    goto fail;
  pvnd_drv_nl80211_chandef(&drv->phy, &drv->lmac, &chandef);
  // The stored definition is what this BSS was last given. tune_phy has changed the records since
  // then, and the difference shows here.
  if (!chandef_equal(chandef, entry->chandef)) {
    const struct nl80211_chandef &old = entry->chandef;
    u8 old_band = dot11_freq_to_band(old.freq), new_band = dot11_freq_to_band(chandef.freq);
    if (old_band != new_band) {
      log_msg(1, MOD_PORTVANED, "Switching frequency band from %s to %s on BSS interface %s",
              dot11_band_name(old_band), dot11_band_name(new_band), name.text);
      restart = true;
    } else {
      log_msg(1, MOD_PORTVANED,
              "Switching frequency from %u.%03u GHz @ %s MHz to %u.%03u GHz @ %s MHz on BSS interface %s",
              old.freq / 1000, old.freq % 1000, width_name(old.width), chandef.freq / 1000, chandef.freq % 1000,
              width_name(chandef.width), name.text);
      // Announce the switch in the running beacon with a CSA element.
      struct packet *current = entry->beacon;
      static const struct dot11_csa_settings csa = {2, 1};
      // The CSA element takes 5 bytes: identifier, length, mode, new channel and count. They are
      // appended in place, so the stored packet needs that much free room; otherwise a restart
      // does the job without an announcement.
      if (current->fragcount > 1 || packet_tailroom(current) < 5) {
        log_msg(1, MOD_PORTVANED, "Insufficient beacon tailroom for CSA element");
        restart = true;
      } else {
        u32 at = current->length;
        int written = dot11_ie_write_csa(&drv->phy, &csa, current->data + at, 5);
        assert(written == 5 && "CSA element is 5 bytes");
        // The length must grow before the split below, so that the tail includes the new element.
        packet_put(current, 5);
        struct beacon_parts announcing;
        int rc = -1;
        if (split_beacon(current, &announcing, true) == 0) {
          // The offset of the count is taken from the start of the tail. With the old beacon 200
          // bytes long and its tail starting at 64, the count lies at 204 in the frame and at 140
          // in the tail.
          u16 count_offset = static_cast<u16>(at + 4 - (announcing.tail - current->data));
          // Two beacons go along: the new template, to be used after the switch, and the old one
          // with the CSA element, to be sent until then.
          rc = nl80211_switch_channel(nd->nl, ifindex, &chandef, parts.head, parts.head_len, parts.tail,
                                      parts.tail_len, announcing.head, announcing.head_len, announcing.tail,
                                      announcing.tail_len, count_offset, csa.count, false);
        }
        // Removes the element again whatever the result was, so that the stored beacon is the
        // plain one if a later step fails.
        packet_trim(current, 5);
        if (rc < 0) {
          log_msg(1, MOD_PORTVANED, "Failed to switch frequency on BSS interface %s: %s", name.text,
                  nl80211_strerror(nd->nl));
          restart = true;
        }
      }
    }
    if (restart) {
      log_msg(1, MOD_PORTVANED, "Restarting BSS on interface %s with frequency %u.%03u GHz @ %s MHz", name.text,
              chandef.freq / 1000, chandef.freq % 1000, width_name(chandef.width));
      // The result is not looked at: what counts is whether the start that follows succeeds.
      nl80211_stop_ap(nd->nl, ifindex);
      if (nl80211_start_ap(nd->nl, ifindex, parts.head, parts.head_len, parts.tail, parts.tail_len,
                           drv->phy.dtim_period, drv->phy.beacon_period.get(), &chandef,
                           smps_mode_of(&drv->lmac)) < 0) {
        log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to restart BSS on interface %s: %s", name.text,
                nl80211_strerror(nd->nl));
        goto fail;
      }
    }
  } else if (copy->length != entry->beacon->length || packet_compare(copy, entry->beacon) != 0) {
    if (nl80211_set_beacon(nd->nl, ifindex, parts.head, parts.head_len, parts.tail, parts.tail_len) < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed update beacon on BSS interface %s: %s", name.text,
              nl80211_strerror(nd->nl));
      goto fail;
    }
  }
  // Sent on each update, even with the same channel and beacon, because the protection bits in
  // drv->phy may have changed on their own.
  if (set_bss(nd, ifindex, nullptr, 0) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to configure BSS on interface %s: %s", name.text,
            nl80211_strerror(nd->nl));
    goto fail;
  }
  log_bss(nd, name.text, copy, &chandef, nullptr, 0);
  // The old template and channel are replaced together, as the next update compares against both.
  packet_free(entry->beacon);
  entry->beacon = copy;
  entry->chandef = chandef;
  return 0;
fail : {
  int err = errno;
  // strerror gets the saved value, since logging may itself change errno.
  log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to update BSS on interface %s: %s", name.text, strerror(err));
  if (copy)
    packet_free(copy);
  errno = err;
  return -1;
}
}

void pvnd_drv_release_bss(struct pvnd_drv *drv, u32 ifindex) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  struct pvnd_drv_nl80211_bss *entry = bss_find(nd, ifindex);
  // An interface that this radio never allocated stays as it is.
  if (!entry)
    return;
  ifname_text name(ifindex);
  // ENETDOWN is expected when the interface is already down and is not logged. No failure stops
  // the release: the slot is freed in any case.
  if (nl80211_stop_ap(nd->nl, ifindex) < 0 && errno != ENETDOWN)
    log_msg(1, MOD_PORTVANED, "Failed to stop BSS on interface %s: %s", name.text, nl80211_strerror(nd->nl));
  if (netif_set_flags(ifindex, 0, IFF_UP) < 0)
    log_msg(1, MOD_PORTVANED, "Failed to take down interface %s: %s", name.text, strerror(errno));
  if (entry->beacon)
    packet_free(entry->beacon);
  // Clearing the entry sets its ifindex to 0, which makes the slot free for alloc_bss. When
  // num_bss falls to 0, tune_phy sets the channel itself again.
  memset(entry, 0, sizeof *entry);
  nd->num_bss--;
}

// ---------------------------------------------------------------------------
// Stations

int pvnd_drv_nl80211_add_sta(struct pvnd_drv *drv, u32 ifindex, const struct dot11_lmac_sta *sta) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  const struct dot11_lsta_mib *mib = &sta->mib;
  const u8 *m = mib->sta;
  ifname_text name(ifindex);
  struct nl80211_sta_params params;
  // A zero length or a clear qos flag means "not offered", so each part that the station lacks is
  // simply left as cleared here.
  memset(&params, 0, sizeof params);
  memcpy(params.mac, m, 6);
  params.aid = mib->aid.get();
  params.listen_interval = mib->listen_interval.get();
  params.capability = dot11_ie_sta_capability(mib);
  // The station's count is cut to the size of the array, so the copy below stays inside it.
  params.rates_len = mib->num_rates < sizeof mib->rates ? mib->num_rates : sizeof mib->rates;
  memcpy(params.rates, mib->rates, params.rates_len);
  // Room for the largest element written here: HE Capabilities with its
  // header and extension identifier.
  u8 buf[3 + STA_HE_BODY_MAX];
  // The elements are written into a scratch buffer and only their bodies or single bytes are taken
  // over. The QoS information is the byte after the two-byte header.
  int n = dot11_ie_write_sta_qos_caps(mib, buf, sizeof buf);
  if (n > 0) {
    assert(n == 3 && "QoS Capability is 3 bytes");
    params.qos_info = buf[2];
    // WMM Information is consulted only for a station without a QoS Capability. Its information
    // byte is the last of 9, after the header, OUI, type, subtype and version.
    params.qos = 1;
  } else if ((n = dot11_ie_write_sta_wmm_info(mib, buf, sizeof buf)) > 0) {
    assert(n == 9 && "WMM Information is 9 bytes");
    params.qos_info = buf[8];
    params.qos = 1;
  }
  // The kernel takes the body without the identifier and length bytes, hence buf + 2.
  if ((n = dot11_ie_write_sta_ht_caps(mib, buf, sizeof buf)) > 0) {
    assert(n == 2 + NL80211_HT_CAPA_SIZE && "HT Capabilities is 28 bytes");
    memcpy(params.ht_capa, buf + 2, NL80211_HT_CAPA_SIZE);
    params.ht_capa_len = NL80211_HT_CAPA_SIZE;
  }
  if ((n = dot11_ie_write_sta_vht_caps(mib, buf, sizeof buf)) > 0) {
    assert(n == 2 + NL80211_VHT_CAPA_SIZE && "VHT Capabilities is 14 bytes");
    memcpy(params.vht_capa, buf + 2, NL80211_VHT_CAPA_SIZE);
    params.vht_capa_len = NL80211_VHT_CAPA_SIZE;
  }
  // HE Capabilities: the body after the extension identifier.
  n = dot11_ie_write_sta_he_caps(mib, nullptr, 0);
  // The call with no buffer just measures. The 3 bytes taken off are identifier, length and
  // extension identifier. A body too long for the kernel's limit is written again without its PPE
  // thresholds, so the station still joins with HE.
  if (n > 3 && static_cast<size_t>(n) - 3 > STA_HE_BODY_MAX) {
    log_msg(LOG_LEVEL_WARNING, MOD_PORTVANED,
            "STA %02x:%02x:%02x:%02x:%02x:%02x: HE-Capabilities[%d] too long, sent without PPE thresholds", m[0],
            m[1], m[2], m[3], m[4], m[5], n - 3);
    n = dot11_ie_write_sta_he_caps_without_ppe(mib, buf, sizeof buf);
  } else if (n > 0) {
    n = dot11_ie_write_sta_he_caps(mib, buf, sizeof buf);
  }
  // Checks the result of either writer once more before copying. An element that still does not
  // fit is left out, and the station is added without HE.
  if (n > 3 && static_cast<size_t>(n) - 3 <= STA_HE_BODY_MAX && static_cast<size_t>(n) <= sizeof buf) {
    memcpy(params.he_capa, buf + 3, static_cast<size_t>(n) - 3);
    params.he_capa_len = static_cast<u8>(n - 3);
  }
  int flags = netif_get_flags(ifindex);
  // Frames do not flow while the interface is not running, so its operational state is raised
  // first. This happens before the station exists, so a failure can return without undoing
  // anything. If the flags cannot be read, the step is skipped.
  if (flags >= 0 && (flags & IFF_RUNNING) == 0 && netif_set_operstate(ifindex, OPER_UP) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to enable operational state on interface %s: %s", name.text,
            strerror(errno));
    return -1;
  }
  if (nl80211_new_sta(nd->nl, ifindex, &params) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to add station %02x:%02x:%02x:%02x:%02x:%02x on %s: %s", m[0],
            m[1], m[2], m[3], m[4], m[5], name.text, nl80211_strerror(nd->nl));
    goto fail;
  }
  // The first value is the mask of flags to change and the second their new state, so no other
  // flag of the station is altered.
  if (nl80211_set_sta(nd->nl, ifindex, m, 1u << STA_FLAG_AUTHORIZED, 1u << STA_FLAG_AUTHORIZED) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to authorize station %02x:%02x:%02x:%02x:%02x:%02x on %s: %s",
            m[0], m[1], m[2], m[3], m[4], m[5], name.text, nl80211_strerror(nd->nl));
    goto fail;
  }
  if (log_pass(4, MOD_PORTVANED)) {
    char hex[3 * 64];
    log_msg(4, MOD_PORTVANED, "STA %02x:%02x:%02x:%02x:%02x:%02x: AID=%u Capability=%04x Listen-Interval=%u", m[0],
            m[1], m[2], m[3], m[4], m[5], params.aid, params.capability, params.listen_interval);
    hex_format(params.rates, params.rates_len, 0, hex, sizeof hex);
    log_msg(4, MOD_PORTVANED, "STA %02x:%02x:%02x:%02x:%02x:%02x: Supported-Rates[%u]=%s", m[0], m[1], m[2], m[3],
            m[4], m[5], params.rates_len, hex);
    if (params.qos) {
      hex_format(&params.qos_info, 1, 0, hex, sizeof hex);
      log_msg(4, MOD_PORTVANED, "STA %02x:%02x:%02x:%02x:%02x:%02x: QoS-Capabilities[%u]=%s", m[0], m[1], m[2],
              m[3], m[4], m[5], 1u, hex);
    }
    if (params.ht_capa_len) {
      hex_format(params.ht_capa, params.ht_capa_len, 0, hex, sizeof hex);
      log_msg(4, MOD_PORTVANED, "Add STA %02x:%02x:%02x:%02x:%02x:%02x: HT-Capabilities[%u]=%s", m[0], m[1], m[2],
              m[3], m[4], m[5], params.ht_capa_len, hex);
    }
    if (params.vht_capa_len) {
      hex_format(params.vht_capa, params.vht_capa_len, 0, hex, sizeof hex);
      log_msg(4, MOD_PORTVANED, "STA %02x:%02x:%02x:%02x:%02x:%02x: VHT-Capabilities[%u]=%s", m[0], m[1], m[2],
              m[3], m[4], m[5], params.vht_capa_len, hex);
    }
    if (params.he_capa_len) {
      hex_format(params.he_capa, params.he_capa_len, 0, hex, sizeof hex);
      log_msg(4, MOD_PORTVANED, "STA %02x:%02x:%02x:%02x:%02x:%02x: HE-Capabilities[%u]=%s", m[0], m[1], m[2],
              m[3], m[4], m[5], params.he_capa_len, hex);
    }
  }
  return params.aid;
// A station that could not be authorised must not stay behind half admitted. errno is kept,
// because the delete may fail as well and the caller needs the first reason.
fail : {
  int err = errno;
  nl80211_del_sta(nd->nl, ifindex, m);
  errno = err;
  return -1;
}
}

int pvnd_drv_nl80211_del_sta(struct pvnd_drv *drv, u32 ifindex, const u8 *mac) {
  return nl80211_del_sta(nl_of(drv)->nl, ifindex, mac);
}

int pvnd_drv_nl80211_get_sta(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, struct dot11_stats *out) {
  struct nl80211_station st;
  if (nl80211_get_sta(nl_of(drv)->nl, ifindex, mac, &st) < 0)
    return -1;
  // Cleared only after the query has succeeded, so on failure the caller's counters keep their old
  // values. Fields without a counterpart in the nl80211 record read as zero.
  memset(out, 0, sizeof *out);
  out->rx_fragments = st.rx_packets;
  out->rx_octets = st.rx_bytes;
  out->tx_fragments = st.tx_packets;
  out->tx_octets = st.tx_bytes;
  out->tx_failed = st.tx_failed;
  out->tx_retries = st.tx_retries;
  // Seconds of the cached clock, as the low MAC keeps them (the millisecond
  // reading wraps after about 49.7 days).
  out->last_rx = static_cast<u32>(clock_now.sec) - st.inactive_time / 1000;
  out->signal = st.signal_avg;
  out->rx_rate = st.rx_rate.bitrate;
  out->tx_rate = st.tx_rate.bitrate;
  out->expected_throughput = st.expected_throughput * 1000;
  return 0;
}

// ---------------------------------------------------------------------------
// Keys

int pvnd_drv_nl80211_install_key(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u32 cipher, u8 key_index,
                                 const u8 *key, size_t key_length) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  // Checked before the copy: a longer key would run past record.key, and its length might not fit
  // the one-byte field.
  if (key_length > NL80211_MAX_KEY) {
    errno = EINVAL;
    return -1;
  }
  struct nl80211_key record;
  memset(&record, 0, sizeof record);
  record.cipher = cipher;
  record.seq = 0;
  record.len = static_cast<u8>(key_length);
  memcpy(record.key, key, key_length);
  int rc = nl80211_new_key(nd->nl, ifindex, mac, key_index, &record);
  int err = errno;
  // The record holds the key in plain form on the stack, so it is wiped on success and on failure
  // alike, before the next request is made.
  secure_memzero(&record, sizeof record);
  // A key must exist before it can be made the default, so the second request is sent only after
  // the first succeeded; err then holds the reason of the last request made.
  if (rc == 0) {
    rc = nl80211_set_key(nd->nl, ifindex, mac, key_index);
    err = errno;
  }
  errno = err;
  return rc < 0 ? -1 : 0;
}

int pvnd_drv_nl80211_remove_key(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u8 key_index) {
  return nl80211_del_key(nl_of(drv)->nl, ifindex, mac, key_index);
}

int pvnd_drv_nl80211_get_key_seq(struct pvnd_drv *drv, u32 ifindex, const u8 *mac, u8 key_index, u64 *tsc) {
  struct nl80211_key record;
  int rc = nl80211_get_key(nl_of(drv)->nl, ifindex, mac, key_index, &record);
  // Saved ahead of the wipe so that the caller gets the reason of the query. On failure *tsc is
  // not written.
  int err = errno;
  if (rc == 0)
    *tsc = record.seq;
  // The answer may contain the key itself and not just its counter, so the whole record is wiped.
  secure_memzero(&record, sizeof record);
  errno = err;
  return rc < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Events

int pvnd_drv_nl80211_event(struct pvnd_drv *drv) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  struct nl80211_event event;
  memset(&event, 0, sizeof event);
  // A failed read or an empty event leaves nd->event as it was, so an earlier MIC failure can
  // still be fetched.
  if (nl80211_recv_event(nd->nl, &event) < 0 || event.cmd == 0)
    return -1;
  // Kept for get_mic_failure, which must be called before the next event is read, since that one
  // takes its place.
  nd->event = event;
  if (event.cmd == CMD_MICHAEL_MIC_FAILURE)
    return PVND_DRV_EVENT_MIC_FAILURE;
  if (event.cmd == CMD_CH_SWITCH_NOTIFY) {
    // The new channel is tried on a copy, so drv->phy changes only if the event proves to concern
    // this radio.
    struct dot11_phy_mib copy = drv->phy;
    pvnd_drv_nl80211_set_chan(event.freq, event.center_freq1, &copy);
    struct nl80211_iface iface;
    // Notices of other radios arrive on the same group, so the interface has to belong to this
    // wiphy. The comparison comes first and spares the query when the records already hold the
    // channel, as after a switch that update_vif asked for.
    if (mib_caps_compare(&copy, &drv->phy) != 0 && nl80211_get_interface(nd->nl, event.ifindex, &iface) == 0 &&
        iface.wiphy == nd->wiphy) {
      ifname_text radio(nd->ifindex);
      log_msg(1, MOD_PORTVANED, "Frequency switched to %u.%03u GHz @ %s MHz on radio %s", event.freq / 1000,
              event.freq % 1000, width_name(event.width), radio.text);
      drv->phy = copy;
      return PVND_DRV_EVENT_CHANNEL_SWITCH;
    }
  }
  // An event that is not reported is forgotten, so get_mic_failure cannot find it.
  nd->event.cmd = 0;
  return -1;
}

// Answers from the stored event without asking the kernel. It does not clear the event, so
// repeated calls give the same result until another event is read; after any other kind of event
// it fails with ENOENT.
int pvnd_drv_nl80211_get_mic_failure(struct pvnd_drv *drv, u32 *ifindex, u8 mac[6]) {
  struct pvnd_drv_nl80211 *nd = nl_of(drv);
  if (nd->event.cmd != CMD_MICHAEL_MIC_FAILURE) {
    errno = ENOENT;
    return -1;
  }
  *ifindex = nd->event.ifindex;
  memcpy(mac, nd->event.mac, 6);
  return 0;
}

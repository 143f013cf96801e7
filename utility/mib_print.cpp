// The MIB status printer: the records are turned into plain views first, in
// the order radio, BSS, station, and the views are then printed block by
// block. Labels are right-aligned in a 22-character column.
#include "utility/mib_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "clock.h"
#include "utility/format.h"
#include "wlan/frame.h"
#include "wlan/lmac_mib.h"
#include "wlan/mib.h"
#include "wlan/print.h"

namespace {

// MACFMT and MACARGS belong together: six conversions and six arguments. MACARGS repeats its
// argument six times, so pass an expression without side effects.
#define MACFMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MACARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// Operation view.
struct dot11_mib_operation {
  // Both names are copied as whole fixed fields and terminated at index 31 by get_operation, so 31
  // characters of text remain at most.
  char manufacturer[32];
  char chipset[32];
  u16 rts_threshold;
  u8 short_retry_limit;
  u8 long_retry_limit;
  s32 tx_power;                 // 0.01 dBm
  bool erp_protection;
  bool barker_preamble;
  u8 ht_protection;             // 0 none, 1 non-member, 2 20 MHz, 3 mixed
  bool pco;
  bool dual_cts;
  bool lsig_protection;
  bool rifs;
  bool non_erp_present;
  bool non_gf_present;
  bool obss_non_ht_present;
  u16 obss_scan_interval;       // seconds
  u8 obss_delay_factor;
  // In a u8 this reaches 2.55% at most; a stored 25 is shown as 0.25%.
  u8 obss_activity_threshold;   // hundredths of a percent
  u16 obss_passive_dwell;       // TU
  u16 obss_active_dwell;
  u16 obss_passive_total;
  u16 obss_active_total;
  bool dsss_cck_40;
  bool coexistence_2040;        // no record carries it
  bool intolerant_40;           // no record carries it
  u16 frag_threshold;
  u16 tx_mpdu_limit;
};

// HT station configuration view.
struct ht_config {
  // One byte per rate: the low seven bits are the MCS index and the top bit is shown as "(B)". A
  // zero byte means MCS 0 in the first place and an empty slot in the later ones.
  u8 mcs[76];
  u8 ampdu_exp;
  // Octets, either 3839 or 7935; one record flag chooses between the two.
  u16 max_amsdu;
  u8 amsdu_protection;          // 0 not supported, 1 capable, 2 required
  u8 mpdu_spacing;
  u8 pco_transition;
  u8 mcs_feedback;
  bool delayed_ba, stbc_control, lsig_txop, pco, htc, rd_responder, mhz40;
};

// VHT station configuration and beamforming views.
struct vht_config {
  // A code that print_vht_config looks up in its table of lengths, not a length in octets.
  u8 max_mpdu;
  u8 ampdu_exp;
  bool htc, txop_ps;
  // One two-bit code per spatial stream, stream 1 first; 3 means that the stream is not supported.
  u8 rx_mcs[8], tx_mcs[8];
  u16 rx_rate, tx_rate;         // Mbit/s
  u16 obss_scans;               // no record carries it
  bool su_bfee, su_bfer, mu_bfee, mu_bfer;
  // Printed only together with the matching role: sounding for su_bfer, bfee_sts for su_bfee.
  u8 sounding, bfee_sts;
};

// An option that a radio implements and may have activated.
struct option_pair {
  // The first flag comes from the capabilities in the low MAC or station record, the second from
  // the flags of the PHY record. An option is printed only if it is implemented; being activated
  // merely adds a star.
  bool implemented, activated;
};

// Legacy, HT and VHT PHY views.
struct phy_view {
  // Index into the type names of print_legacy_phy. It stays 0 without a PHY record, and the type
  // line is then left out.
  u8 type;
  u8 ofdm_channel;
  bool short_preamble, pbcc;
  option_pair dsss_ofdm, short_slot;
  u8 ht_primary, ht_secondary;
  option_pair mhz40, greenfield, sgi20, sgi40, ldpc, stbc_tx, stbc_rx, beamforming;
  // Three different sources: streams in use from the PHY flags, streams supported derived from the
  // receive MCS set, and the transmit maximum from its own capability field.
  u8 streams, streams_supported, tx_streams_max;
  u16 highest_rate;
  u8 smps;
  bool tx_mcs_defined, tx_unequal;
  u8 vht_center0, vht_center1, width;
  u8 vht_width_set;
  option_pair sgi80, sgi160, vht_ldpc, vht_stbc_tx, vht_stbc_rx;
  u8 vht_link_adaptation;
};

struct apsd_view {
  bool vo, vi, bk, be;
  u8 max_sp;
  bool more_data_ack;
};

// pvn_print_mib fills this in steps, later records overwriting earlier ones. A cipher of 0 means
// that none is known, and its line is left out.
struct rsna_view {
  bool enabled;
  u32 group_cipher, pairwise_cipher;
};

// Taken from the high MAC records alone; the station's counters replace those of the BSS when both
// are given.
struct cipher_view {
  u32 tkip_replays, tkip_icv_errors, tkip_local_mic, tkip_remote_mic;
  u32 ccmp_replays, ccmp_decrypt_errors, bip_replays, bip_mic_errors;
};

// ---- Line helpers ----

void label(const char *text) { printf("%22s", text); }

// A label and its value; the value's format is checked at every call.
__attribute__((format(printf, 2, 3))) void line(const char *text, const char *format, ...) {
  // The label is an argument of "%22s" and not a format itself, so a percent sign in it needs no
  // doubling. A label longer than the column is not cut; it pushes the value to the right.
  label(text);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  // The line ends here, so callers leave the newline out of their format.
  printf("\n");
}

const char *enabled(bool on) { return on ? "Enabled" : "Disabled"; }
const char *present(bool on) { return on ? "Present" : "Not present"; }
const char *yes(bool on) { return on ? "Yes" : "No"; }
// The result fills the "%s" of an option's format, so it must be a string even when there is
// nothing to mark.
const char *star(bool on) { return on ? "*" : ""; }

// A power in 0.01 dBm as "%d.%02u", keeping the sign of powers above -1 dBm.
void format_power(char *out, size_t size, s32 power) {
  // Widening before the negation matters for the most negative s32, whose magnitude does not fit
  // in an s32. The sign is printed apart from the digits: -50 gives magnitude 50 and "-0.50",
  // where a plain -50 / 100 would be 0 and lose the minus.
  const u32 magnitude = power < 0 ? static_cast<u32>(-static_cast<s64>(power)) : static_cast<u32>(power);
  // The remainder is padded to two digits: 1705 gives 17 and 05, thus "17.05".
  snprintf(out, size, "%s%u.%02u", power < 0 ? "-" : "", magnitude / 100, magnitude % 100);
}

// Print the names whose flags are set, the first with "" and the others with
// ", " for their "%s".
struct named_flag {
  // For joined this is a printf format with one "%s" in front; the loops that print it as plain
  // text need a name without conversions and with its own trailing space. The two kinds of table
  // cannot be exchanged.
  const char *name;
  bool set;
};
// N is deduced from the array argument, so a table can grow without a count to keep in step. A
// pointer would not be accepted.
template <size_t N>
void joined(const named_flag (&flags)[N]) {
  const char *separator = "";
  for (const auto &f : flags)
    if (f.set) {
      // The name itself is the format here, and the compiler cannot check it. It must hold exactly
      // one "%s", and a literal percent sign would have to be written twice.
      printf(f.name, separator);
      separator = ", ";
    }
  // Printed even when no flag is set, since the caller has already put out the label of this line.
  printf("\n");
}

// The suite type sits in the top byte with the OUI reversed below it: 0x04AC0F00 is 00-0F-AC type
// 4 and 0x02F25000 is 00-50-F2 type 2. Other suites give an empty name, so the caller's line then
// shows its label alone.
const char *cipher_name(u32 suite) {
  switch (suite) {
  case 0x04AC0F00:
  case 0x04F25000:
    return "CCMP";
  case 0x02AC0F00:
  case 0x02F25000:
    return "TKIP";
  default:
    return "";
  }
}

// Reads one capability that both record types keep under their own field descriptors l and s. The
// passed value is the default and survives only when both records are null.
u32 bit(const struct dot11_lmac_mib *lmac, const struct dot11_lsta_mib *lsta, dot11_bits l, dot11_bits s,
        u32 value) {
  if (lmac)
    value = lmac_get(lmac, l);
  // Tested second so that the station's own value wins: with 1 in the low MAC record and 0 in the
  // station's, the result is 0.
  if (lsta)
    value = lsta_get(lsta, s);
  return value;
}

// ---- Views ----

void get_operation(struct dot11_mib_operation *v, const struct dot11_phy_mib *phy,
                   const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                   const struct dot11_lsta_mib *lsta) {
  // The caller hands in a zeroed view. A missing record leaves its fields at zero, and they are
  // printed as such.
  if (phy) {
    memcpy(v->manufacturer, phy->manufacturer, sizeof v->manufacturer);
    memcpy(v->chipset, phy->chipset, sizeof v->chipset);
    // The copied fields may fill all 32 bytes without a NUL, so the last byte is given up for the
    // terminator.
    v->manufacturer[31] = v->chipset[31] = '\0';
    v->rts_threshold = phy->rts_threshold.get();
    v->short_retry_limit = phy->short_retry_limit;
    v->long_retry_limit = phy->long_retry_limit;
    v->tx_power = phy->tx_power.get();
    const u32 f = phy->flags.get();
    // The masked value is converted to bool, so the position of the bit does not matter. With a
    // narrow integer member instead, a high bit would be cut off.
    v->erp_protection = f & DOT11_PHY_ERP_PROTECTION;
    v->barker_preamble = f & DOT11_PHY_BARKER_PREAMBLE;
    // This is a number of several bits, not a flag, so it has to be moved down before it can serve
    // as a table index.
    v->ht_protection = static_cast<u8>((f & DOT11_PHY_HT_PROT_MASK) >> DOT11_PHY_HT_PROT_SHIFT);
    v->pco = f & DOT11_PHY_PCO;
    v->dual_cts = f & DOT11_PHY_DUAL_CTS;
    v->lsig_protection = f & DOT11_PHY_LSIG_TXOP;
    v->rifs = f & DOT11_PHY_RIFS;
    v->non_erp_present = f & DOT11_PHY_NON_ERP_PRESENT;
    v->non_gf_present = f & DOT11_PHY_NON_GF_PRESENT;
    v->obss_non_ht_present = f & DOT11_PHY_NON_HT_PRESENT;
  }
  if (lmac) {
    v->obss_scan_interval = lmac->obss_scan_interval.get();
    v->obss_delay_factor = lmac->obss_delay_factor;
    v->obss_activity_threshold = lmac->obss_activity_threshold;
    v->obss_passive_dwell = lmac->obss_passive_dwell.get();
    v->obss_active_dwell = lmac->obss_active_dwell.get();
    v->obss_passive_total = lmac->obss_passive_total.get();
    v->obss_active_total = lmac->obss_active_total.get();
    // Provisional when a station record is given as well: the last statement of this function then
    // replaces it.
    v->dsss_cck_40 = lmac_get(lmac, LMAC_DSSS_CCK_40);
  }
  if (hmac) {
    v->tx_mpdu_limit = hmac->tx_mpdu_limit.get();
    v->frag_threshold = hmac->frag_threshold.get();
  }
  if (lsta)
    v->dsss_cck_40 = lsta_get(lsta, LSTA_DSSS_CCK_40);
}

void get_ht_config(struct ht_config *v, const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                   const struct dot11_lsta_mib *lsta, const struct dot11_hsta_mib *hsta) {
  // With both records given, the station's copy replaces the whole set; the two sets are not
  // merged.
  if (lmac)
    memcpy(v->mcs, lmac->ht_mcs, sizeof v->mcs);
  if (lsta)
    memcpy(v->mcs, lsta->ht_mcs, sizeof v->mcs);
  v->ampdu_exp = static_cast<u8>(bit(lmac, lsta, LMAC_AMPDU_EXP, LSTA_AMPDU_EXP, 0));
  // One length bit selects 7935 or 3839 octets. Without any record the bit reads 0, so 3839 is
  // shown.
  v->max_amsdu = bit(lmac, lsta, LMAC_AMSDU_7935, LSTA_AMSDU_7935, 0) ? 7935 : 3839;
  v->mpdu_spacing = static_cast<u8>(bit(lmac, lsta, LMAC_MPDU_SPACING, LSTA_MPDU_SPACING, 0));
  v->pco_transition = static_cast<u8>(bit(lmac, lsta, LMAC_PCO_TRANSITION, LSTA_PCO_TRANSITION, 0));
  v->mcs_feedback = static_cast<u8>(bit(lmac, lsta, LMAC_MCS_FEEDBACK, LSTA_MCS_FEEDBACK, 0));
  v->delayed_ba = bit(lmac, lsta, LMAC_HT_DELAYED_BA, LSTA_HT_DELAYED_BA, 0);
  v->lsig_txop = bit(lmac, lsta, LMAC_LSIG_TXOP, LSTA_LSIG_TXOP, 0);
  v->pco = bit(lmac, lsta, LMAC_PCO, LSTA_PCO, 0);
  v->htc = bit(lmac, lsta, LMAC_HTC, LSTA_HTC, 0);
  v->rd_responder = bit(lmac, lsta, LMAC_RD_RESPONDER, LSTA_RD_RESPONDER, 0);
  v->mhz40 = bit(lmac, lsta, LMAC_40MHZ, LSTA_40MHZ, 0);
  // The high MAC decides how A-MSDUs are protected, and for a station how
  // long they may be.
  if (hmac)
    v->amsdu_protection = (hmac->flags & DOT11_HMAC_SPP_REQUIRED) ? 2 : (hmac->flags & DOT11_HMAC_SPP_CAPABLE) ? 1 : 0;
  // Has to come last, as it overrides the length taken from the low MAC records and the protection
  // taken from the BSS. Required is tested before capable, so a record with both bits set counts
  // as required.
  if (hsta) {
    v->max_amsdu = (hsta->flags & DOT11_HSTA_AMSDU_7935) ? 7935 : 3839;
    v->amsdu_protection = (hsta->flags & DOT11_HSTA_SPP_REQUIRED) ? 2 : (hsta->flags & DOT11_HSTA_SPP_CAPABLE) ? 1 : 0;
  }
}

void get_vht_config(struct vht_config *v, const struct dot11_lmac_mib *lmac, const struct dot11_lsta_mib *lsta) {
  v->max_mpdu = static_cast<u8>(bit(lmac, lsta, LMAC_VHT_MAX_MPDU, LSTA_VHT_MAX_MPDU, 0));
  v->ampdu_exp = static_cast<u8>(bit(lmac, lsta, LMAC_VHT_AMPDU_EXP, LSTA_VHT_AMPDU_EXP, 0));
  v->htc = bit(lmac, lsta, LMAC_VHT_HTC, LSTA_VHT_HTC, 0);
  v->txop_ps = bit(lmac, lsta, LMAC_VHT_TXOP_PS, LSTA_VHT_TXOP_PS, 0);
  v->su_bfee = bit(lmac, lsta, LMAC_VHT_SU_BFEE, LSTA_VHT_SU_BFEE, 0);
  v->su_bfer = bit(lmac, lsta, LMAC_VHT_SU_BFER, LSTA_VHT_SU_BFER, 0);
  v->mu_bfee = bit(lmac, lsta, LMAC_VHT_MU_BFEE, LSTA_VHT_MU_BFEE, 0);
  v->mu_bfer = bit(lmac, lsta, LMAC_VHT_MU_BFER, LSTA_VHT_MU_BFER, 0);
  v->sounding = static_cast<u8>(bit(lmac, lsta, LMAC_VHT_SOUNDING, LSTA_VHT_SOUNDING, 0));
  v->bfee_sts = static_cast<u8>(bit(lmac, lsta, LMAC_VHT_BFEE_STS, LSTA_VHT_BFEE_STS, 0));
  // The low MAC and station records are different types with equal fields, so the fields are
  // passed one by one and both types share this code.
  auto maps = [v](const u8 *rx, const be16 &rx_rate, const u8 *tx, const be16 &tx_rate) {
    for (int i = 0; i < 8; i++) {
      // Masking keeps just the two-bit code on which pvn_print_mcs_map relies, where 3 stands for
      // an unsupported stream.
      v->rx_mcs[i] = rx[i] & 3;
      v->tx_mcs[i] = tx[i] & 3;
    }
    v->rx_rate = rx_rate.get();
    v->tx_rate = tx_rate.get();
  };
  if (lmac)
    maps(lmac->vht_rx_mcs, lmac->vht_rx_highest_rate, lmac->vht_tx_mcs, lmac->vht_tx_highest_rate);
  // Runs after the low MAC's maps and overwrites all eight streams and both rates with the
  // station's.
  if (lsta)
    maps(lsta->vht_rx_mcs, lsta->vht_rx_highest_rate, lsta->vht_tx_mcs, lsta->vht_tx_highest_rate);
}

void get_phy(struct phy_view *v, const struct dot11_phy_mib *phy, const struct dot11_lmac_mib *lmac,
             const struct dot11_lsta_mib *lsta) {
  // Without a PHY record both flag words are 0, so every option built below counts as not
  // activated while its implemented half can still be set.
  const u32 f = phy ? phy->flags.get() : 0;
  const u16 vf = phy ? phy->vht_flags.get() : 0;
  if (phy) {
    v->type = static_cast<u8>((f & DOT11_PHY_TYPE_MASK) >> DOT11_PHY_TYPE_SHIFT);
    v->ofdm_channel = phy->channel;
    v->ht_primary = phy->ht_primary_channel;
    v->ht_secondary = phy->ht_secondary_channel;
    v->streams = static_cast<u8>((f & DOT11_PHY_STREAMS_MASK) >> DOT11_PHY_STREAMS_SHIFT);
    v->vht_center0 = phy->vht_center_channel0;
    v->vht_center1 = phy->vht_center_channel1;
    v->width = static_cast<u8>((f & DOT11_PHY_WIDTH_MASK) >> DOT11_PHY_WIDTH_SHIFT);
  }
  // Joins the capability, station before low MAC, with the activation bit of the caller. The bool
  // parameter turns any nonzero masked flag into true.
  auto pair = [&](dot11_bits l, dot11_bits s, bool active) {
    return option_pair{bit(lmac, lsta, l, s, 0) != 0, active};
  };
  v->short_preamble = bit(lmac, lsta, LMAC_SHORT_PREAMBLE, LSTA_SHORT_PREAMBLE, 0);
  v->pbcc = bit(lmac, lsta, LMAC_PBCC, LSTA_PBCC, 0);
  v->dsss_ofdm = pair(LMAC_DSSS_OFDM, LSTA_DSSS_OFDM, f & DOT11_PHY_DSSS_OFDM);
  v->short_slot = pair(LMAC_SHORT_SLOT, LSTA_SHORT_SLOT, f & DOT11_PHY_SHORT_SLOT);
  v->mhz40 = pair(LMAC_40MHZ, LSTA_40MHZ, f & DOT11_PHY_40MHZ);
  v->greenfield = pair(LMAC_GREENFIELD, LSTA_GREENFIELD, f & DOT11_PHY_GREENFIELD);
  v->sgi20 = pair(LMAC_SGI20, LSTA_SGI20, f & DOT11_PHY_SGI20);
  v->sgi40 = pair(LMAC_SGI40, LSTA_SGI40, f & DOT11_PHY_SGI40);
  v->ldpc = pair(LMAC_LDPC, LSTA_LDPC, f & DOT11_PHY_LDPC);
  v->stbc_tx = pair(LMAC_TX_STBC, LSTA_TX_STBC, f & DOT11_PHY_STBC_TX);
  v->stbc_rx = pair(LMAC_RX_STBC, LSTA_RX_STBC, f & DOT11_PHY_STBC_RX);
  v->beamforming = {false, (f & DOT11_PHY_BEAMFORMING) != 0};  // no record says it is implemented
  // The records keep the streams minus one; without them the view stays 0.
  if (lmac || lsta)
    v->tx_streams_max = static_cast<u8>(bit(lmac, lsta, LMAC_TX_MAX_SS, LSTA_TX_MAX_SS, 0) + 1);
  v->smps = static_cast<u8>(bit(lmac, lsta, LMAC_SMPS, LSTA_SMPS, 0));
  v->tx_mcs_defined = bit(lmac, lsta, LMAC_TX_MCS_DEFINED, LSTA_TX_MCS_DEFINED, 0);
  v->tx_unequal = bit(lmac, lsta, LMAC_TX_UEQM, LSTA_TX_UEQM, 0);
  // The supported streams follow from the highest equal-modulation MCS.
  const u8 *mcs = lsta ? lsta->ht_mcs : lmac ? lmac->ht_mcs : nullptr;
  // Same preference as for the MCS set above, so the rate and the set come from the same record.
  if (lsta)
    v->highest_rate = lsta->ht_highest_rate.get();
  else if (lmac)
    v->highest_rate = lmac->ht_highest_rate.get();
  // The null test is part of the loop condition, so without a record nothing is read and
  // streams_supported stays 0.
  for (int i = 0; mcs && i < 76; i++) {
    // The top bit is the "(B)" mark and not part of the index; left in, it would push such an
    // entry over the limit of 32 below.
    const unsigned m = mcs[i] & 0x7f;
    // Eight MCS belong to each stream count: MCS 15 gives 15 / 8 + 1 = 2 streams and MCS 31 gives
    // 4. From 32 on this rule no longer holds; MCS 32 uses one stream but would count as 5. Zero
    // bytes after the first are empty slots, so a set of zeros alone still gives one stream.
    if ((i == 0 || mcs[i] != 0) && m < 32 && m / 8 + 1 > v->streams_supported)
      v->streams_supported = static_cast<u8>(m / 8 + 1);
  }
  v->vht_width_set = static_cast<u8>(bit(lmac, lsta, LMAC_VHT_WIDTH, LSTA_VHT_WIDTH, 0));
  // The VHT activation bits are in the separate 16-bit flag word vf, not in f; mixing the two up
  // would still compile.
  v->sgi80 = pair(LMAC_VHT_SGI80, LSTA_VHT_SGI80, vf & DOT11_PHY_VHT_SGI80);
  v->sgi160 = pair(LMAC_VHT_SGI160, LSTA_VHT_SGI160, vf & DOT11_PHY_VHT_SGI160);
  v->vht_ldpc = pair(LMAC_VHT_RX_LDPC, LSTA_VHT_RX_LDPC, vf & DOT11_PHY_VHT_LDPC);
  v->vht_stbc_tx = pair(LMAC_VHT_TX_STBC, LSTA_VHT_TX_STBC, vf & DOT11_PHY_VHT_STBC_TX);
  v->vht_stbc_rx = pair(LMAC_VHT_RX_STBC_VALID, LSTA_VHT_RX_STBC_VALID, vf & DOT11_PHY_VHT_STBC_RX);
  v->vht_link_adaptation = static_cast<u8>(bit(lmac, lsta, LMAC_VHT_LINK_ADAPT, LSTA_VHT_LINK_ADAPT, 0));
}

// Statistics of the low MAC (LMAC, then LSTA) or of the high MAC (HMAC, then
// HSTA).
void low_stats(struct dot11_stats *s, const struct dot11_lmac_mib *lmac, const struct dot11_lsta_mib *lsta) {
  // The radio's totals. When a station is given too, its block below replaces all of them except
  // associated.
  if (lmac) {
    s->associated = lmac->associated.get();
    s->rx_frames = lmac->rx_frames.get();
    s->tx_frames = lmac->tx_frames.get();
    s->tx_broadcast_frames = lmac->tx_group_frames.get();
    s->tx_failed = lmac->tx_failed.get();
    s->tx_retries = lmac->tx_retries.get();
    s->rx_octets = lmac->rx_octets.get();
    s->tx_octets = lmac->tx_octets.get();
  }
  // Signal, rates, throughput and the times of the last frames exist for a station alone; for a
  // bare radio they stay 0 and their lines are left out.
  if (lsta) {
    s->rx_frames = lsta->rx_frames.get();
    s->tx_frames = lsta->tx_frames.get();
    s->tx_broadcast_frames = lsta->tx_group_frames.get();
    s->tx_failed = lsta->tx_failed.get();
    s->tx_retries = lsta->tx_retries.get();
    s->rx_octets = lsta->rx_octets.get();
    s->tx_octets = lsta->tx_octets.get();
    s->last_rx = lsta->last_rx.get();
    s->signal = lsta->signal;
    s->rx_rate = lsta->rx_rate.get();
    s->last_tx = lsta->last_tx.get();
    s->tx_rate = lsta->tx_rate.get();
    s->expected_throughput = lsta->expected_throughput.get();
  }
}

// Shared by the BSS and the station, whose records embed the same counter structure. Octets, the
// association count and the times lie outside it, so high_stats sets them itself.
void counters(struct dot11_stats *s, const struct dot11_hmac_counters &c) {
  s->rx_fragments = c.rx_fragments.get();
  s->rx_frames = c.rx_frames.get();
  s->rx_amsdu_frames = c.rx_amsdu_frames.get();
  s->rx_amsdu_octets = c.rx_amsdu_octets.get();
  s->tx_fragments = c.tx_fragments.get();
  s->tx_frames = c.tx_frames.get();
  s->tx_broadcast_frames = c.tx_broadcast_frames.get();
  s->tx_amsdu_frames = c.tx_amsdu_frames.get();
  s->tx_amsdu_octets = c.tx_amsdu_octets.get();
  s->rx_duplicate_frames = c.rx_duplicate_frames.get();
  s->rx_discarded_frames = c.rx_discarded_frames.get();
}

void high_stats(struct dot11_stats *s, const struct dot11_hmac_mib *hmac, const struct dot11_hsta_mib *hsta) {
  if (hmac) {
    s->associated = hmac->associated.get();
    counters(s, hmac->counters);
    s->rx_octets = hmac->rx_octets.get();
    s->tx_octets = hmac->tx_octets.get();
  }
  // Replaces the counters and octets of the BSS but leaves associated, which a station record does
  // not supply.
  if (hsta) {
    counters(s, hsta->counters);
    s->rx_octets = hsta->rx_octets.get();
    s->tx_octets = hsta->tx_octets.get();
    s->last_rx = hsta->last_rx.get();
    s->last_tx = hsta->last_tx.get();
  }
}

template <typename T>
void larger(T &a, T b) {
  if (b > a)
    a = b;
}
void later(u32 &a, u32 b) {
  // Compares times by their wrapped difference, so the order survives an overflow of the 32-bit
  // seconds. From 0xFFFFFFF0 to 0x00000010 the difference is 0x20, which is positive, and the
  // second is rightly taken as later. A plain comparison would keep the first.
  if (static_cast<s32>(b - a) > 0)
    a = b;
}

// a = the field-by-field larger of a and b.
void stats_merge(struct dot11_stats *a, const struct dot11_stats *b) {
  // Both layers may count the same frame, so the larger count is taken and not the sum. A field
  // that one side does not fill is 0 there and leaves the other side's value in place.
  larger(a->associated, b->associated);
  larger(a->rx_fragments, b->rx_fragments);
  larger(a->rx_octets, b->rx_octets);
  larger(a->rx_frames, b->rx_frames);
  larger(a->rx_amsdu_frames, b->rx_amsdu_frames);
  larger(a->rx_amsdu_octets, b->rx_amsdu_octets);
  larger(a->tx_fragments, b->tx_fragments);
  larger(a->tx_octets, b->tx_octets);
  larger(a->tx_frames, b->tx_frames);
  larger(a->tx_broadcast_frames, b->tx_broadcast_frames);
  larger(a->rx_duplicate_frames, b->rx_duplicate_frames);
  larger(a->tx_amsdu_frames, b->tx_amsdu_frames);
  larger(a->tx_amsdu_octets, b->tx_amsdu_octets);
  larger(a->tx_failed, b->tx_failed);
  larger(a->tx_retries, b->tx_retries);
  larger(a->rx_discarded_frames, b->rx_discarded_frames);
  // Times need the wrapping comparison of later; larger would choose wrongly around an overflow.
  later(a->last_rx, b->last_rx);
  // A signal of 0 is no reading, not a level above every real one.
  if (a->signal == 0 || (b->signal != 0 && b->signal > a->signal))
    a->signal = b->signal;
  // high_stats sets neither rate nor throughput, so in pvn_print_mib the low MAC's values pass
  // through the merge unchanged.
  larger(a->rx_rate, b->rx_rate);
  later(a->last_tx, b->last_tx);
  larger(a->tx_rate, b->tx_rate);
  larger(a->expected_throughput, b->expected_throughput);
}

void cipher_counters(struct cipher_view *v, const struct dot11_cipher_counters &c) {
  // Overwrites the view and does not add to it, so the last call decides. pvn_print_mib relies on
  // this when it calls it for the BSS and then for the station.
  v->tkip_replays = c.tkip_replays.get();
  v->tkip_icv_errors = c.tkip_icv_errors.get();
  v->tkip_local_mic = c.tkip_mic_failures.get();
  v->ccmp_replays = c.ccmp_replays.get();
  v->ccmp_decrypt_errors = c.ccmp_decrypt_errors.get();
  v->bip_replays = c.bip_replays.get();
  v->bip_mic_errors = c.bip_mic_failures.get();
}

// ---- Blocks ----

void print_station_config(const struct dot11_mib_station_config &c) {
  line("Station ID: ", MACFMT, MACARGS(c.dot11StationID));
  const char *country = c.dot11CountryString;
  // Both characters must be capital ASCII letters. Anything else, including the zeroed field of a
  // missing record, is shown as "00" with an empty environment.
  const bool valid = country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' && country[1] <= 'Z';
  if (valid)
    line("Country: ", "%c%c", country[0], country[1]);
  else
    line("Country: ", "00");
  label("Environment: ");
  if (valid) {
    // The third character of the country string tells where the rules apply; a value without a
    // name here is shown as a number.
    switch (country[2]) {
    case ' ':
      printf("Any");
      break;
    case 'I':
      printf("Indoor");
      break;
    case 'O':
      printf("Outdoor");
      break;
    default:
      // Through u8, because a plain char may be signed and would print bytes from 0x80 on as
      // negative.
      printf("%d", static_cast<u8>(country[2]));
    }
  }
  printf("\n");
  // A period of 0 means that no record supplied one, so the line is left out; the same goes for
  // the DTIM period.
  if (c.dot11BeaconPeriod)
    line("Beacon Period: ", "%u TU", c.dot11BeaconPeriod);
  if (c.dot11DTIMPeriod)
    line("DTIM Period: ", "%u", c.dot11DTIMPeriod);
  label("Supported Rates: ");
  // The second bound stops the loop after twelve entries even if num_rates claims more.
  for (unsigned i = 0; i < c.num_rates && i < 12; i++) {
    const u8 r = c.dot11OperationalRateSet[i];
    // Rates are in units of 500 kbit/s with the top bit marking a basic rate. 0x8B has the low
    // bits 11: 11 / 2 is 5 and the odd unit adds .5, so "5.5(B)" appears.
    const int rate = r & 0x7f;
    printf("%d.%d%s ", rate / 2, (rate & 1) ? 5 : 0, (r & 0x80) ? "(B)" : "");
  }
  printf("\n");
  if (c.ssid_len) {
    char ssid[64];
    dot11_print_ssid(c.dot11DesiredSSID, c.ssid_len, ssid, sizeof ssid);
    line("SSID: ", "%s %s", ssid, (c.options & DOT11_MIB_SSID_HIDDEN) ? "(hidden)" : "");
  }
  // Table order is print order, and each name brings its own separating space.
  static constexpr struct {
    u32 flag;
    const char *name;
  } options[] = {
      {DOT11_MIB_HR_DSSS, "HR "},         {DOT11_MIB_OFDM, "OFDM "},
      {DOT11_MIB_ERP, "ERP "},            {DOT11_MIB_HT, "HT "},
      {DOT11_MIB_VHT, "VHT "},            {DOT11_MIB_QOS, "QoS "},
      {DOT11_MIB_WMM, "WMM "},            {DOT11_MIB_DELAYED_BA, "Delayed-BA "},
      {DOT11_MIB_IMMEDIATE_BA, "Immediate-BA "}, {DOT11_MIB_APSD, "APSD "},
      {DOT11_MIB_UAPSD, "U-APSD "},       {DOT11_MIB_SPECTRUM_MGMT, "Spectrum-Mgmt "},
      {DOT11_MIB_RADIO_MEASUREMENT, "RM "}, {DOT11_MIB_QACK, "QAck "},
      {DOT11_MIB_RSNA, "RSNA "},          {DOT11_MIB_MULTI_DOMAIN, "Multi-Domain "},
      {DOT11_MIB_HT_ONLY, "HT-Only "},    {DOT11_MIB_VHT_ONLY, "VHT-Only "},
  };
  label("Options: ");
  for (const auto &o : options)
    if (c.options & o.flag)
      printf("%s", o.name);
  printf("\n");
  // Built anew on each call because it holds values of this configuration. A code of 0 means
  // nothing to report and gives no line.
  const struct {
    const char *label;
    u16 value;
  } codes[] = {
      {"Association ID: ", c.dot11AssociationID},         {"Deauth Reason: ", c.dot11DeauthenticateReason},
      {"Disassociate Reason: ", c.dot11DisassociateReason}, {"Auth Failure: ", c.dot11AuthenticateFailStatus},
      {"Associate Failure: ", c.dot11AssociateFailStatus},
  };
  for (const auto &code : codes)
    if (code.value)
      line(code.label, "%u", code.value);
}

void print_operation(const struct dot11_mib_operation &o) {
  // The precision repeats the limit of the view, so at most 31 bytes are read here even if the
  // terminator were lost.
  line("Manufacturer: ", "%.31s", o.manufacturer);
  line("Chipset/Driver: ", "%.31s", o.chipset);
  line("RTS Threshold: ", "%u", o.rts_threshold);
  line("Short Retry Limit: ", "%u", o.short_retry_limit);
  line("Long Retry Limit: ", "%u", o.long_retry_limit);
  line("RIFS Mode: ", "%s", enabled(o.rifs));
  line("DSSS-CCK in 40 MHz: ", "%s", enabled(o.dsss_cck_40));
  line("PCO: ", "%s", enabled(o.pco));
  line("40 MHz Intolerant: ", "%s", yes(o.intolerant_40));
  line("20/40 Coexistance: ", "%s", yes(o.coexistence_2040));
  line("OBSS Scan Interval: ", "%us", o.obss_scan_interval);
  line("Width Delay Factor: ", "%u", o.obss_delay_factor);
  // Splits hundredths of a percent: 105 gives 1 and 05, shown as "1.05%".
  line("Scan Activity Thresh: ", "%u.%02u%%", o.obss_activity_threshold / 100u, o.obss_activity_threshold % 100u);
  line("OBSS Passive Dwell: ", "%u TU", o.obss_passive_dwell);
  line("OBSS Active Dwell: ", "%u TU", o.obss_active_dwell);
  line("OBSS Passive Total: ", "%u TU", o.obss_passive_total);
  line("OBSS Active Total: ", "%u TU", o.obss_active_total);
  line("ERP Protection: ", "%s", enabled(o.erp_protection));
  line("Barker Preamble Mode: ", "%s", enabled(o.barker_preamble));
  static constexpr const char *ht_protection[4] = {"None", "Non-Member", "20MHz", "Mixed"};
  // The mask keeps the index within the four names whatever the view holds.
  line("HT Protection: ", "%s", ht_protection[o.ht_protection & 3]);
  line("Dual CTS Protection: ", "%s", enabled(o.dual_cts));
  line("LSIG Protection: ", "%s", enabled(o.lsig_protection));
  line("Non-ERP: ", "%s", present(o.non_erp_present));
  line("Non-Greenfield: ", "%s", present(o.non_gf_present));
  line("OBSS Non-HT: ", "%s", present(o.obss_non_ht_present));
  char power[24];
  format_power(power, sizeof power, o.tx_power);
  line("Transmit Power Level: ", "%s dBm", power);
  line("Fragmentation Thr: ", "%u", o.frag_threshold);
  line("Tx MPDU Limit: ", "%u", o.tx_mpdu_limit);
}

// Expects a low MAC record that is not null; pvn_print_mib tests it before the call.
void print_channels(const struct dot11_lmac_mib *lmac) {
  for (const auto &group : lmac->channels) {
    // The table has a fixed number of groups, and a count of 0 marks an unused one. It is skipped
    // rather than taken as the end, so later groups are still shown.
    if (group.num_channels == 0)
      continue;
    char power[24], text[48];
    // The record's byte holds a signed dBm value: regulatory limits may be
    // below 0 dBm.
    format_power(power, sizeof power, static_cast<s8>(group.max_power) * 100);
    // The power is part of the label, so the label is built first. "Channels @ 30.00 dBm: " has 22
    // characters and just fills the column.
    snprintf(text, sizeof text, "Channels @ %s dBm: ", power);
    label(text);
    const u32 freq = dot11_channel_to_freq(group.first_channel);
    // Channel numbers in the 5 GHz band lie 4 apart, elsewhere 1. A group starting at 36 with 4
    // channels prints 36 40 44 48; one starting at 1 with 11 channels prints 1 to 11.
    const unsigned step = freq >= 5000 && freq <= 5999 ? 4 : 1;
    for (unsigned i = 0; i < group.num_channels; i++)
      printf("%u ", group.first_channel + i * step);
    printf("\n");
  }
}

void print_ht_config(const struct ht_config &h) {
  label("HT MCS Set: ");
  // The first entry is printed even if it is zero, since that is MCS 0; later zeros are empty
  // slots. get_phy uses the same rule when it counts streams.
  for (size_t i = 0; i < sizeof h.mcs; i++)
    if (i == 0 || h.mcs[i] != 0)
      printf("%d%s ", h.mcs[i] & 0x7f, (h.mcs[i] & 0x80) ? "(B)" : "");
  printf("\n");
  static constexpr const char *ampdu[4] = {"8192", "16384", "32768", "65536"};
  // The length doubles with each exponent, starting at 8192, so exponent 2 gives 32768.
  line("Max Rx A-MPDU: ", "%s octets", ampdu[h.ampdu_exp & 3]);
  line("Max A-MSDU: ", "%u octets", h.max_amsdu);
  static constexpr const char *protection[3] = {"Not supported", "Capable", "Required"};
  // With three names a mask would not be enough: a value of 3 or more falls back to the first
  // name.
  line("A-MSDU Protection: ", "%s", protection[h.amsdu_protection > 2 ? 0 : h.amsdu_protection]);
  static constexpr const char *spacing[8] = {"None", "1/4 us", "1/2 us", "1 us", "2 us", "4 us", "8 us", "16 us"};
  line("Min MPDU Spacing: ", "%s", spacing[h.mpdu_spacing & 7]);
  static constexpr const char *transition[4] = {"None", "400 us", "1.5 ms", "5 ms"};
  line("Transition Time: ", "%s", transition[h.pco_transition & 3]);
  // Code 1 has no meaning to show, but its empty entry must stay so that 2 and 3 find their names.
  static constexpr const char *feedback[4] = {"None", "", "Unsolicited", "Both"};
  line("MCS Feedback: ", "%s", feedback[h.mcs_feedback & 3]);
  label("HT Options: ");
  // These names are plain text for "%s" with a trailing space each, not formats for joined.
  const named_flag options[] = {{"Delayed-BA ", h.delayed_ba}, {"STBC-Control ", h.stbc_control},
                                {"LSIG-Prot ", h.lsig_txop},   {"PCO ", h.pco},
                                {"+HTC ", h.htc},              {"RD-Responder ", h.rd_responder},
                                {"BW-40 ", h.mhz40}};
  for (const auto &o : options)
    if (o.set)
      printf("%s", o.name);
  printf("\n");
}

void print_vht_config(const struct vht_config &v) {
  static constexpr const char *mpdu[4] = {"3895", "7991", "11454", ""};
  line("Max MPDU Length: ", "%s octets", mpdu[v.max_mpdu & 3]);
  // 2^(13 + exponent) - 1: exponent 0 gives 8191 octets and exponent 7 gives 1048575. The mask
  // keeps the shift at 20 or less.
  line("VHT Max Rx A-MPDU: ", "%u octets", (1u << (13 + (v.ampdu_exp & 7))) - 1);
  line("VHT Config Options: ", "%s%s", v.htc ? "+HTC" : "", v.txop_ps ? "TXOP-PS" : "");
  // Step 1, because each VHT code adds one MCS: the maps end at MCS 7, 8 or 9.
  pvn_print_mcs_map("VHT Rx", v.rx_mcs, 1);
  line("VHT Max Rx Rate: ", "%u Mbit/s", v.rx_rate);
  pvn_print_mcs_map("VHT Tx", v.tx_mcs, 1);
  line("VHT Max Tx Rate: ", "%u Mbit/s", v.tx_rate);
  line("VHT OBSS Scans: ", "%u", v.obss_scans);
  label("VHT Beamforming: ");
  printf("%s%s%s%s\n", v.su_bfee ? "SU-Rx " : "", v.su_bfer ? "SU-Tx " : "", v.mu_bfee ? "MU-Rx " : "",
         v.mu_bfer ? "MU-Tx " : "");
  // The number of sounding dimensions describes a beamformer and the STS count a beamformee, so
  // each is shown for its role alone.
  if (v.su_bfer)
    line("# VHT Sounding Dims: ", "%u", v.sounding);
  if (v.su_bfee)
    line("# VHT Beamformee STS: ", "%u", v.bfee_sts);
}

void print_he_mac(const struct dot11_mib_he_station_config &c, const struct dot11_mib_he_beamforming &b) {
  label("HE MAC Options: ");
  // Formats for joined: each name starts with the "%s" that takes the separator.
  const named_flag options[] = {
      {"%s+HTC HE", c.htc_he != 0},
      {"%sTWT Requester", c.twt_requester != 0},
      {"%sTWT Responder", c.twt_responder != 0},
      {"%sAll Ack", c.all_ack != 0},
      {"%sTRS", c.trs != 0},
      {"%sBSR", c.bsr != 0},
      {"%sBroadcast TWT", c.broadcast_twt != 0},
      {"%s32-bit BA Bitmap", c.ba_bitmap_32 != 0},
      {"%sMU Cascading", c.mu_cascading != 0},
      {"%sAck-Enabled Aggregation", c.ack_enabled_aggregation != 0},
      {"%sOM Control", c.om_control != 0},
      {"%sOFDMA RA", c.ofdma_ra != 0},
      {"%sA-MSDU Fragmentation", c.amsdu_fragmentation != 0},
      {"%sFlexible TWT Schedule", c.flexible_twt_schedule != 0},
      {"%sRx Control Frame To MultiBSS", c.rx_control_frame_multibss != 0},
      {"%sBSRP BQRP A-MPDU Aggregation", c.bsrp_bqrp_ampdu_aggregation != 0},
      {"%sBQR", c.bqr != 0},
      {"%sPSR Responder ", c.psr_responder != 0},
      {"%sNDP Feedback Report", c.ndp_feedback_report != 0},
      {"%sOPS", c.ops != 0},
      {"%sA-MSDU not under BA in Ack-Enabled A-MPDU", c.amsdu_not_under_ba != 0},
      {"%sHE Subchannel Selective Transmission", c.subchannel_selective_tx != 0},
      {"%sUL 2x996-tone RU ", c.ul_2x996_ru != 0},
      {"%sOM Control UL MU Data Disable Rx", c.om_control_ul_mu_disable_rx != 0},
      {"%sHE and VHT Trigger Frame Rx", c.he_vht_trigger_rx != 0},
      {"%sPartial BSS Color", c.partial_bss_color != 0},
      {"%sCo-Hosted BSS", c.cohosted_bss != 0},
  };
  joined(options);
  line("TXOP RTS Thresh: ", "%u", c.txop_rts_threshold);
  // Only 0 and 2 have a name of their own; the remaining values are shown as optional.
  line("HE TWT Operation: ", "%s", c.twt_operation == 0 ? "Disabled" : c.twt_operation == 2 ? "Required" : "Optional");
  line("HE Link Adaptation: ", "%u", c.link_adaptation);
  // Both fields hold the count minus one. If either is nonzero both are shown, so Rx 3 and Tx 0
  // give "4 Rx 1 Tx"; if both are 0 the line is left out.
  if (c.multi_tid_rx || c.multi_tid_tx)
    line("HE A-MSDU Multi-TID: ", "%u Rx %u Tx", c.multi_tid_rx + 1u, c.multi_tid_tx + 1u);
  line("HE Dyn Frag Level: ", "%u", c.dyn_frag_level);
  static constexpr const char *min_size[4] = {"No limit", "128 octets", "256 octets", "512 octets"};
  // A minimum fragment size has no meaning at fragmentation level 0, so a dash stands in for the
  // code.
  line("Min Fragment Size: ", "%s", c.dyn_frag_level == 0 ? "-" : min_size[c.min_frag_size & 3]);
  label("HE Max Frag MSDUs: ");
  // The count is a power of two: code 3 gives 1 << 3 = 8 MSDUs. Code 7 is tested before the shift
  // because it means no limit and not 128.
  if (c.dyn_frag_level == 0)
    printf("-\n");
  else if (c.max_frag_msdus == 7)
    printf("No restriction\n");
  else
    printf("%u\n", 1u << (c.max_frag_msdus & 7));
  // The extension multiplies the maximum length of the older capabilities instead of giving
  // octets: 2 shows as "4x".
  line("HE Max Rx A-MPDU: ", "%ux", 1u << (c.ampdu_exp_ext & 3));
  // Codes 0 and 1 give 0 and 8 us; 2 and above show 16 us.
  line("Trigger MAC Padding: ", "%u us", c.trigger_mac_padding == 0 ? 0u : c.trigger_mac_padding == 1 ? 8u : 16u);
  // Step 2, because each HE code adds two MCS: the maps end at MCS 7, 9 or 11.
  pvn_print_mcs_map("HE Rx 0-80 MHz", c.rx_mcs_80, 2);
  pvn_print_mcs_map("HE Tx 0-80 MHz", c.tx_mcs_80, 2);
  pvn_print_mcs_map("HE Rx 160 MHz", c.rx_mcs_160, 2);
  pvn_print_mcs_map("HE Tx 160 MHz", c.tx_mcs_160, 2);
  pvn_print_mcs_map("HE Rx 80+80 MHz", c.rx_mcs_8080, 2);
  pvn_print_mcs_map("HE Tx 80+80 MHz", c.tx_mcs_8080, 2);
  label("HE Beamforming: ");
  printf("%s%s%s\n", b.su_beamformee ? "SU-Rx " : "", b.su_beamformer ? "SU-Tx " : "",
         b.mu_beamformer ? "MU-Tx " : "");
  line("HE BF STS 0-80 MHz: ", "%u", b.bfee_sts_80);
  line("HE BF STS 80+ MHz: ", "%u", b.bfee_sts_160);
  line("HE BF Snd 0-80 MHz: ", "%u", b.sounding_80);
  line("HE BF Snd 80+ MHz: ", "%u", b.sounding_160);
  label("HE BF Options: ");
  // Unlike the MAC options above, these are printed as plain text without a separator, so a "%s"
  // in a name would appear literally.
  const named_flag bf[] = {
      {"Ng16-SU-Fb ", b.ng16_su_feedback != 0},          {"Ng16-MU-Fb ", b.ng16_mu_feedback != 0},
      {"Phi4-Psi2-SU-Fb", b.codebook_42_su_feedback != 0}, {"Phi7-Psi5-MU-Fb", b.codebook_75_mu_feedback != 0},
      {"Trig-SU-Fb ", b.triggered_su_feedback != 0},     {"Trig-MU-Fb ", b.triggered_mu_feedback != 0},
      {"Trig-CQI-Fb ", b.triggered_cqi_feedback != 0},   {"Nontrig-CQI-Fb ", b.nontriggered_cqi_feedback != 0},
  };
  for (const auto &o : bf)
    if (o.set)
      printf("%s", o.name);
  printf("\n");
  // The field holds the value minus one. It is counted only for a beamformee, so that a radio
  // without that role shows 0 and not 1.
  line("HE BF Max Nc: ", "%u", b.su_beamformee ? b.max_nc + 1u : 0u);
}

void print_legacy_phy(const struct dot11_mib_station_config &c, const struct phy_view &p) {
  // Indexed by the PHY type masked to four bits, so there must be 16 entries; numbers without a
  // name keep an empty one.
  static constexpr const char *types[16] = {"",     "FHSS", "DSSS", "IR",   "OFDM", "HR-DSSS", "ERP",  "HT",
                                            "DMG",  "VHT",  "TVHT", "S1G",  "CDMG", "CDMG",    "HE",   ""};
  if (p.type)
    line("PHY Type: ", "%s", types[p.type & 15]);
  // The option bits decide which PHY blocks appear, not the current type, so one radio can show
  // several of them.
  if (c.options & DOT11_MIB_HR_DSSS) {
    label("HR PHY Options: ");
    printf("%s%s\n", p.short_preamble ? "Short-Preamble " : "", p.pbcc ? "PBCC " : "");
  }
  if (c.options & DOT11_MIB_OFDM)
    line("OFDM PHY Channel: ", "%u", p.ofdm_channel);
  if (c.options & DOT11_MIB_ERP) {
    label("ERP PHY Options: ");
    if (p.pbcc)
      printf("ERP-PBCC ");
    // An option the radio lacks is left out; a star marks one that is in use, as in "DSSS-OFDM* ".
    if (p.dsss_ofdm.implemented)
      printf("DSSS-OFDM%s ", star(p.dsss_ofdm.activated));
    if (p.short_slot.implemented)
      printf("Short-Slot%s ", star(p.short_slot.activated));
    printf("\n");
  }
}

void pairs(std::initializer_list<std::pair<const char *, option_pair>> list) {
  // The first half of each pair is used as a printf format and needs exactly one "%s", which takes
  // the star or nothing. An activated option that is not marked implemented stays hidden.
  for (const auto &[format, pair] : list)
    if (pair.implemented)
      printf(format, star(pair.activated));
  // Ends the line that the caller opened with its label, also when no option was printed.
  printf("\n");
}

void print_ht_phy(const struct phy_view &p) {
  label("HT PHY Channel(s): ");
  // Channel 0 means unknown and shows a dash. Primary 36 with secondary 40 prints "36+40"; without
  // a secondary only "36" appears.
  if (p.ht_primary)
    printf("%u", p.ht_primary);
  else
    printf("-");
  if (p.ht_secondary)
    printf("+%u", p.ht_secondary);
  printf("\n");
  label("HT PHY Options: ");
  pairs({{"40MHz%s ", p.mhz40},
         {"Greenfield%s ", p.greenfield},
         {"SGI-20%s ", p.sgi20},
         {"SGI-40%s ", p.sgi40},
         {"LDPC%s ", p.ldpc},
         {"STBC-Tx%s ", p.stbc_tx},
         {"STBC-Rx%s ", p.stbc_rx},
         {"Beamforming%s ", p.beamforming}});
  // Streams in use, then streams supported. They come from different records, so either can be 0
  // when its record is missing.
  line("# Spatial Streams: ", "%u/%u", p.streams, p.streams_supported);
  line("Max Tx Streams: ", "%u", p.tx_streams_max);
  if (p.highest_rate)
    line("Max Data Rate: ", "%u", p.highest_rate);
  // Indexed by the code of the records; the empty fourth name covers the unassigned value.
  static constexpr const char *smps[4] = {"Disabled", "Static", "Dynamic", ""};
  line("MIMO Power Save: ", "%s", smps[p.smps & 3]);
  line("Tx MCS Set: ", "%s", p.tx_mcs_defined ? "Defined" : "Not defined");
  line("Tx Uneq Modulation: ", "%s", p.tx_unequal ? "Supported" : "Not supported");
}

void print_vht_phy(const struct phy_view &p) {
  label("VHT PHY Channel(s): ");
  if (p.vht_center0)
    printf("%u", p.vht_center0);
  else
    printf("-");
  // The second centre channel is set for two separate segments; 0 means there is none and nothing
  // follows the first.
  if (p.vht_center1)
    printf("+%u", p.vht_center1);
  printf("\n");
  // Filled up to eight entries to match the mask of three bits below.
  static constexpr const char *widths[8] = {"20", "40", "80", "160", "80+80", "", "", ""};
  line("VHT Channel Width: ", "%s MHz", widths[p.width & 7]);
  static constexpr const char *max_widths[4] = {"80", "160", "80+80", ""};
  // The widest width supported, which has its own code table; the line before it shows the width
  // in use and counts from 20 MHz.
  line("VHT Max Width: ", "%s MHz", max_widths[p.vht_width_set & 3]);
  label("VHT PHY Options: ");
  pairs({{"SGI-80%s ", p.sgi80},
         {"SGI-160%s ", p.sgi160},
         {"LDPC%s ", p.vht_ldpc},
         {"STBC-Tx%s ", p.vht_stbc_tx},
         {"STBC-Rx%s ", p.vht_stbc_rx}});
  static constexpr const char *adaptation[4] = {"None", "", "Unsolicited", "Both"};
  line("VHT Link Adaptation: ", "%s", adaptation[p.vht_link_adaptation & 3]);
}

// The records keep one flag for widths up to 80 MHz and one for those above. Both together are
// shown as one range and neither as a dash.
const char *he_stbc(bool up_to_80, bool above_80) {
  if (up_to_80 && above_80)
    return "0-160 MHz";
  if (up_to_80)
    return "0-80 MHz";
  if (above_80)
    return "160 MHz";
  return "-";
}

void print_he_phy(const struct dot11_mib_he_phy &h, const u8 *ppe, unsigned ppe_count) {
  // Printed as a raw bit mask, since several widths can be set at once; the mask limits it to
  // seven bits.
  line("HE Channel Width: ", "0x%02x", h.channel_width_set & 0x7fu);
  line("Device Class: ", "%u", h.device_class);
  label("HE PHY Options: ");
  const named_flag options[] = {
      {"%sLDPC Coding in Payload", h.ldpc_payload != 0},
      {"%sHE SU PPDU with 1x HE-LTF and 0.8 us GI", h.su_ppdu_1x_ltf_08gi != 0},
      {"%sNDP with 4x HE-LTF and 3.2 us GI", h.ndp_4x_ltf_32gi != 0},
      {"%sDoppler Rx", h.doppler_rx != 0},
      {"%sDoppler Tx", h.doppler_tx != 0},
      {"%sFull Bandwidth UL MU-MIMO", h.full_bw_ul_mu_mimo != 0},
      {"%sPartial Bandwith UL MU-MIMO", h.partial_bw_ul_mu_mimo != 0},
      {"%sRx Partial BW SU in 20 MHz HE MU PPDU", h.rx_partial_bw_su_20mhz != 0},
      {"%sPartial Bandwidth Extended Range", h.partial_bw_er != 0},
      {"%sPartial Bandwidth DL MU-MIMO", h.partial_bw_dl_mu_mimo != 0},
      {"%sPSR-based SR Support", h.psr_sr != 0},
      {"%sPower Boost Factor Support", h.power_boost_factor != 0},
      {"%sHE SU/MU PPDU with 4x HE-LTF and 0.8 us GI", h.su_mu_ppdu_4x_ltf_08gi != 0},
      {"%sHE ER SU PPDU with 4x HE-LTF and 0.8 us GI", h.er_su_ppdu_4x_ltf_08gi != 0},
      {"%s20 MHz in 40 MHz HE PPDU in 2.4 GHz Band", h.mhz20_in_40_2g4 != 0},
      {"%s20 MHz in 160/80+80 MHz HE PPDU", h.mhz20_in_160 != 0},
      {"%s80 MHz in 160/80+80 MHz HE PPDU", h.mhz80_in_160 != 0},
      {"%sHE ER SU PPDU with 1x HE-LTF and 0.8 us GI", h.er_su_ppdu_1x_ltf_08gi != 0},
      {"%sMidamble Tx/Rx 2x and 1x HE-LTF", h.midamble_2x_1x_ltf != 0},
      {"%sLonger than 16 HE-SIG-B OFDM Symbols Support", h.longer_16_sigb != 0},
      {"%sRx 1924-QAM < 242-tone RU Support", h.rx_1024qam_lt242 != 0},
      {"%sTx 1924-QAM < 242-tone RU Support", h.tx_1024qam_lt242 != 0},
      {"%sRx Full BW SU using HE MU PPDU with Compressed HE-SIG-B", h.rx_full_bw_su_compressed_sigb != 0},
      {"%sRx Full BW SU using HE MU PPDU with Non-Compressed HE-SIG-B", h.rx_full_bw_su_noncompressed_sigb != 0},
      {"%sPunctured Sounding Support", h.punctured_sounding != 0},
  };
  joined(options);
  line("Punct Preamble Rx: ", "0x%x", h.punctured_preamble_rx);
  line("HE STBC Rx: ", "%s", he_stbc(h.stbc_rx_80, h.stbc_rx_160));
  line("HE STBC Tx: ", "%s", he_stbc(h.stbc_tx_80, h.stbc_tx_160));
  line("HE Midamble Rx NSTS: ", "%u", h.midamble_max_nsts);
  static constexpr const char *dcm[4] = {"-", "BPSK", "QPSK", "16-QAM"};
  line("DCM Constellation Rx: ", "%s", dcm[h.dcm_rx_constellation & 3]);
  // The stream count is stored minus one. Without a constellation DCM is not supported, and 0 is
  // printed instead of the 1 that the addition would give.
  line("DCM Max NSS Rx: ", "%u", h.dcm_rx_constellation ? h.dcm_rx_nss + 1u : 0u);
  line("DCM Constellation Tx: ", "%s", dcm[h.dcm_tx_constellation & 3]);
  line("DCM Max NSS Tx: ", "%u", h.dcm_tx_constellation ? h.dcm_tx_nss + 1u : 0u);
  // The threshold fields index this table and the next without a mask, so the tables must cover
  // every value that the fields can hold.
  static constexpr const char *rus[4] = {"242", "484", "996", "2x996"};
  static constexpr const char *constellations[8] = {"BPSK", "QPSK", "16-QAM", "64-QAM", "256-QAM", "1024-QAM", "",
                                                     "None"};
  // A null pointer ends the loop at once, whatever the count says.
  for (unsigned i = 0; ppe && i < ppe_count; i++) {
    // Entries are two bytes each, so entry 3 starts at byte 6.
    const u8 *entry = ppe + 2 * i;
    char text[40];
    snprintf(text, sizeof text, "%s-tone %u SS PPET: ", rus[dot11_bits_get(entry, PPE_RU)],
             dot11_bits_get(entry, PPE_STREAM));
    line(text, "%s 8 ms, %s 16 ms", constellations[dot11_bits_get(entry, PPE_PPET8)],
         constellations[dot11_bits_get(entry, PPE_PPET16)]);
  }
}

void print_qos(const struct dot11_phy_mib *phy, const struct dot11_lmac_mib *lmac,
               const struct dot11_lsta_mib *lsta) {
  // Without a low MAC station record the queue parameters of the radio are shown: the PHY record
  // has those for sending, the low MAC record those given for the other direction.
  if (!lsta) {
    if (phy)
      pvn_print_edca(phy->edca, "Tx");
    if (lmac)
      pvn_print_edca(lmac->edca, "Rx");
    // The lines below read lsta, which is null on this path.
    return;
  }
  label("APSD Classes: ");
  printf("%s%s%s%s\n", lsta_get(lsta, LSTA_UAPSD_VO) ? "VO " : "", lsta_get(lsta, LSTA_UAPSD_VI) ? "VI " : "",
         lsta_get(lsta, LSTA_UAPSD_BK) ? "BK " : "", lsta_get(lsta, LSTA_UAPSD_BE) ? "BE " : "");
  line("APSD SP Length: ", "%u", lsta_get(lsta, LSTA_MAX_SP));
  line("APSD More-Data-Ack: ", "%s", yes(lsta_get(lsta, LSTA_MORE_DATA_ACK)));
}

void print_idle(const char *text, u32 last) {
  // A time of 0 means that no frame was recorded; without this test the idle time would come out
  // as the whole clock value.
  if (last == 0)
    return;
  // clock_now is a cached time, so it is refreshed first; a stale value could lie before last and
  // make the unsigned difference wrap to a huge number.
  clock_update();
  // Both are seconds of the same clock: now 1000 and last 940 give "60s".
  line(text, "%us", static_cast<u32>(clock_now.sec) - last);
}

void print_rate(const char *text, u32 rate) {
  // A rate of 0 means that it is not known, not that the link stands still, so there is no line.
  if (rate == 0)
    return;
  char number[32];
  line(text, "%sbit/s", size_format_decimal(rate, 0, number, sizeof number));
}

void print_stats(const struct dot11_stats &s) {
  line("Associated Stations: ", "%u", s.associated);
  print_idle("Rx Idle Time: ", s.last_rx);
  // The cast matches "%llu" on platforms where the 64-bit type is unsigned long.
  line("Rx Octets: ", "%llu", static_cast<unsigned long long>(s.rx_octets));
  line("Rx Fragments: ", "%u", s.rx_fragments);
  line("Rx Frames: ", "%u", s.rx_frames);
  line("Rx A-MSDU Frames: ", "%u", s.rx_amsdu_frames);
  line("Rx A-MSDU Octets: ", "%u", s.rx_amsdu_octets);
  line("Rx Duplicate Frames: ", "%u", s.rx_duplicate_frames);
  line("Rx Discarded Frames: ", "%u", s.rx_discarded_frames);
  // Real levels are negative dBm values, so 0 can serve as the mark for no reading; stats_merge
  // treats it the same way.
  if (s.signal)
    line("Rx Signal Level: ", "%d dBm", s.signal);
  print_rate("Rx Data Rate: ", s.rx_rate);
  print_idle("Tx Idle Time: ", s.last_tx);
  line("Tx Octets: ", "%llu", static_cast<unsigned long long>(s.tx_octets));
  line("Tx Fragments: ", "%u", s.tx_fragments);
  line("Tx Frames: ", "%u", s.tx_frames);
  line("Tx Broadcast Frames: ", "%u", s.tx_broadcast_frames);
  line("Tx A-MSDU Frames: ", "%u", s.tx_amsdu_frames);
  line("Tx A-MSDU Octets: ", "%u", s.tx_amsdu_octets);
  line("Tx Retries: ", "%u", s.tx_retries);
  line("Tx Failed: ", "%u", s.tx_failed);
  print_rate("Tx Data Rate: ", s.tx_rate);
  print_rate("Tx Throughput: ", s.expected_throughput);
}

}  // namespace

// edca must point to four entries in the order best effort, background, video, voice. The prefix
// is cut to two characters.
void pvn_print_edca(const struct dot11_edca *edca, const char *prefix) {
  static constexpr const char *categories[4] = {"BE", "BK", "VI", "VO"};
  for (int ac = 0; ac < 4; ac++) {
    const struct dot11_edca &e = edca[ac];
    const unsigned aifsn = e.aifsn.get(), cw_min = e.cw_min.get(), cw_max = e.cw_max.get(),
                   txop = e.txop_limit.get();
    // Four zeros mean that the category was never set, and it is left out. One nonzero value is
    // enough to show the whole line.
    if (aifsn == 0 && cw_min == 0 && cw_max == 0 && txop == 0)
      continue;
    char text[32];
    // The precisions bound the label, for example "Tx EDCA AC_BE: " with 15 characters, so it fits
    // the buffer whatever prefix is passed.
    snprintf(text, sizeof text, "%.2s EDCA AC_%.2s: ", prefix, categories[ac]);
    line(text, "AIFSN %u CW %u-%u burst %u", aifsn, cw_min, cw_max, txop);
  }
}

// Prints one line per supported stream. map must hold eight bytes with one code each, so packed
// two-bit maps have to be unpacked first.
void pvn_print_mcs_map(const char *map_label, const u8 *map, unsigned step) {
  for (size_t stream = 1; stream <= 8; stream++) {
    const unsigned value = map[stream - 1] & 3;
    // A later stream may still be supported, so the loop goes on instead of stopping here.
    if (value == 3)
      continue;
    char text[40];
    snprintf(text, sizeof text, "%s %zu SS: ", map_label, stream);
    // Code 2 gives 7 + 2 * 1 = MCS 9 with the VHT step and 7 + 2 * 2 = MCS 11 with the HE step.
    line(text, "MCS 0-%u", 7 + value * step);
  }
}

void pvn_print_mib(const struct dot11_phy_mib *phy, const struct dot11_lmac_mib *lmac,
                   const struct dot11_hmac_mib *hmac, const struct dot11_lsta_mib *lsta,
                   const struct dot11_hsta_mib *hsta) {
  // This view and those below must start zeroed, because the functions that fill them write a
  // field only if its record is present.
  struct dot11_mib_station_config config = {};
  // Besides the values to print this yields the option bits that decide which blocks appear
  // further down.
  mib_get_station_config(&config, phy, lmac, hmac, lsta, hsta);
  struct dot11_mib_operation operation = {};
  get_operation(&operation, phy, lmac, hmac, lsta);
  struct ht_config ht = {};
  get_ht_config(&ht, lmac, hmac, lsta, hsta);
  struct vht_config vht = {};
  get_vht_config(&vht, lmac, lsta);
  struct dot11_mib_he_station_config he_config = {};
  mib_get_he_station_config(&he_config, lmac, lsta);
  struct dot11_mib_he_beamforming he_bf = {};
  mib_get_he_beamforming(&he_bf, lmac, lsta);
  struct dot11_mib_he_phy he_phy = {};
  mib_get_he_phy(&he_phy, lmac, lsta);
  struct phy_view phys = {};
  get_phy(&phys, phy, lmac, lsta);
  unsigned ppe_count = 0;
  // The pointer and the count belong together and go to print_he_phy as they are; a null pointer
  // means no thresholds.
  const u8 *ppe = mib_ppe_thresholds(lmac, lsta, &ppe_count);

  struct rsna_view rsna = {};
  // The order of these four steps is the precedence. A later record replaces what an earlier one
  // set, even with a cipher of 0.
  if (lmac) {
    rsna.enabled = lmac->bss_flags & DOT11_BSS_PRIVACY;
    rsna.group_cipher = lmac->group_cipher.get();
  }
  // For a station the privacy bit of the BSS is no longer decisive; its own RSN flag replaces it.
  if (lsta) {
    rsna.enabled = lsta->flags.get() & DOT11_LSTA_RSN;
    rsna.pairwise_cipher = lsta->pairwise_cipher.get();
  }
  if (hmac)
    rsna.group_cipher = hmac->group_cipher.get();
  if (hsta) {
    rsna.group_cipher = hsta->group_cipher.get();
    rsna.pairwise_cipher = hsta->pairwise_cipher.get();
  }
  struct cipher_view ciphers = {};
  if (hmac)
    cipher_counters(&ciphers, hmac->ciphers);
  if (hsta)
    cipher_counters(&ciphers, hsta->ciphers);

  const u32 options = config.options;
  print_station_config(config);
  print_operation(operation);
  // Either station record names its BSS; the high MAC's is preferred when both exist.
  if (lsta || hsta)
    line("AP MAC Address: ", MACFMT, MACARGS(hsta ? hsta->bssid : lsta->bssid));
  // The option bit alone is not enough, since the channel table is in the low MAC record and
  // print_channels reads it without a test.
  if ((options & DOT11_MIB_MULTI_DOMAIN) && lmac)
    print_channels(lmac);
  if (options & DOT11_MIB_HT)
    print_ht_config(ht);
  if (options & DOT11_MIB_VHT)
    print_vht_config(vht);
  if (options & DOT11_MIB_HE)
    print_he_mac(he_config, he_bf);
  // Called without a condition, as the function tests type and option bits for its own lines.
  print_legacy_phy(config, phys);
  if (options & DOT11_MIB_HT)
    print_ht_phy(phys);
  if (options & DOT11_MIB_VHT)
    print_vht_phy(phys);
  if (options & DOT11_MIB_HE)
    print_he_phy(he_phy, ppe, ppe_count);
  if (options & (DOT11_MIB_QOS | DOT11_MIB_WMM))
    print_qos(phy, lmac, lsta);
  if (options & DOT11_MIB_POWER_CAPABILITY) {
    // No record carries the power capability; it shows as zero.
    line("Channel Switch Time: ", "%u TBTT", 0u);
    line("Min Power Capability: ", "%d dBm", 0);
    line("Max Power Capability: ", "%d dBm", 0);
  }
  if (options & DOT11_MIB_NEIGHBOR_REPORT)
    line("RM Neighbor Reports: ", "%s", enabled(false));
  // Without a low MAC station record the algorithm counts as 0 and "Open" is shown; a number other
  // than 0 and 2 leaves the value empty.
  const u8 auth_alg = lsta ? lsta->auth_alg : 0;
  label("Authentication: ");
  printf("%s\n", auth_alg == 0 ? "Open" : auth_alg == 2 ? "Fast BSS transition" : "");
  if (options & DOT11_MIB_RSNA) {
    line("RSNA: ", "%s", enabled(rsna.enabled));
    line("RSNA Preauth: ", "%s", enabled(false));
    if (rsna.group_cipher)
      line("Selected Group: ", "%s", cipher_name(rsna.group_cipher));
    if (rsna.pairwise_cipher)
      line("Selected Cipher: ", "%s", cipher_name(rsna.pairwise_cipher));
    line("Pairwise Ciphers: ", "%s", "");
    line("AKM Suites: ", "%s", "");
  }
  // A PHY record alone has no traffic counters, so the block is then left out instead of showing
  // zeros.
  if (lmac || hmac || lsta || hsta) {
    struct dot11_stats low = {}, high = {};
    low_stats(&low, lmac, lsta);
    high_stats(&high, hmac, hsta);
    // Three cases: high MAC records alone are used as they are, records of both layers are merged
    // field by field, and low MAC records alone need no step, as low already holds them.
    if (!lmac && !lsta)
      low = high;
    else if (hmac || hsta)
      stats_merge(&low, &high);
    print_stats(low);
  }
  // Same condition as for the RSNA lines above; the counters stay 0 if no high MAC record was
  // given.
  if (options & DOT11_MIB_RSNA) {
    line("TKIP Replays: ", "%u", ciphers.tkip_replays);
    line("TKIP ICV Err: ", "%u", ciphers.tkip_icv_errors);
    line("TKIP Local MIC Err: ", "%u", ciphers.tkip_local_mic);
    line("TKIP Remote MIC Err: ", "%u", ciphers.tkip_remote_mic);
    line("CCMP Replays: ", "%u", ciphers.ccmp_replays);
    line("CCMP Decrypt Err: ", "%u", ciphers.ccmp_decrypt_errors);
    line("BIP Replays: ", "%u", ciphers.bip_replays);
    line("BIP MIC Errors: ", "%u", ciphers.bip_mic_errors);
  }
}

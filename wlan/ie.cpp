// Element writers, updaters, readers, RSN parsers, capability information
// and list helpers. HE Capabilities live in ie_he.cpp.
#include "wlan/ie.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "wlan/ie_bits.h"
#include "wlan/lmac_mib.h"

namespace {

// Write an element when the room holds it; its full size.
int put_element(u8 *out, size_t room, u8 id, const u8 *body, size_t length) {
  // The full size comes back even when nothing was written, so a caller can pass a null out to
  // measure, or compare the result with room to detect a short buffer. A 26-byte body gives 28.
  // The length must fit the one-byte length field.
  size_t size = 2 + length;
  if (out && room >= size) {
    out[0] = id;
    out[1] = static_cast<u8>(length);
    memcpy(out + 2, body, length);
  }
  return static_cast<int>(size);
}

// Common failure exit of the readers: -1 with errno set to EINVAL.
int reader_fail() {
  errno = EINVAL;
  return -1;
}

// A capability field of an element body and where the BSS record (ap) and
// the station record (sta) keep it.
struct cap_field {
  u16 ebit;   // first bit in the element body, little-endian bit order
  u8 ewidth;
  dot11_bits ap;
  dot11_bits sta;
};

// Copies each table field from the record into the body; caps_read does the reverse with the same
// table, so the two directions cannot drift apart. Bits without a table entry are left alone,
// which is why callers zero the body first.
template <size_t N>
void caps_write(u8 *body, const void *record, bool station, const cap_field (&table)[N]) {
  for (const auto &f : table)
    ie_bits_put(body, f.ebit, f.ewidth, dot11_bits_get(record, station ? f.sta : f.ap));
}

template <size_t N>
void caps_read(const u8 *body, void *record, bool station, const cap_field (&table)[N]) {
  for (const auto &f : table)
    dot11_bits_set(record, station ? f.sta : f.ap, ie_bits_get(body, f.ebit, f.ewidth));
}

// HT Capabilities (26 bytes of body): capability information 0-15, A-MPDU
// parameters 16-23, MCS set 24-151 (receive bitmask 24-103, highest rate
// 104-113, transmit flags 120-124), extended capabilities 152-167.
constexpr cap_field ht_fields[] = {
    {0, 1, LMAC_LDPC, LSTA_LDPC},
    {1, 1, LMAC_40MHZ, LSTA_40MHZ},
    {4, 1, LMAC_GREENFIELD, LSTA_GREENFIELD},
    {5, 1, LMAC_SGI20, LSTA_SGI20},
    {6, 1, LMAC_SGI40, LSTA_SGI40},
    {7, 1, LMAC_TX_STBC, LSTA_TX_STBC},
    {10, 1, LMAC_HT_DELAYED_BA, LSTA_HT_DELAYED_BA},
    {11, 1, LMAC_AMSDU_7935, LSTA_AMSDU_7935},
    {12, 1, LMAC_DSSS_CCK_40, LSTA_DSSS_CCK_40},
    {15, 1, LMAC_LSIG_TXOP, LSTA_LSIG_TXOP},
    {16, 2, LMAC_AMPDU_EXP, LSTA_AMPDU_EXP},
    {18, 3, LMAC_MPDU_SPACING, LSTA_MPDU_SPACING},
    {104, 10, {LMAC_AT(ht_highest_rate) + 1, 0, 16}, {LSTA_AT(ht_highest_rate) + 1, 0, 16}},
    {120, 1, LMAC_TX_MCS_DEFINED, LSTA_TX_MCS_DEFINED},
    {121, 1, LMAC_TX_RX_NOT_EQUAL, LSTA_TX_RX_NOT_EQUAL},
    {122, 2, LMAC_TX_MAX_SS, LSTA_TX_MAX_SS},
    {124, 1, LMAC_TX_UEQM, LSTA_TX_UEQM},
    {152, 1, LMAC_PCO, LSTA_PCO},
    {153, 2, LMAC_PCO_TRANSITION, LSTA_PCO_TRANSITION},
    {160, 2, LMAC_MCS_FEEDBACK, LSTA_MCS_FEEDBACK},
    {162, 1, LMAC_HTC, LSTA_HTC},
    {163, 1, LMAC_RD_RESPONDER, LSTA_RD_RESPONDER},
};

// The fields the HT and VHT code handles beside the tables.
struct ht_layout {
  // One of these for each record type lets the same HT and VHT functions serve the BSS and the
  // station record. The bit fields are handled by hand because their element form differs from the
  // stored value; the u16 members are byte offsets into the record.
  dot11_bits smps, rx_stbc, rx_stbc_valid, vht_rx_stbc_valid, vht_sounding, vht_bfee_sts, vht_su_bfer,
      vht_su_bfee;
  u16 mcs;       // 76-byte MCS list
  u16 vht_rx;    // 8-byte VHT receive MCS area
  u16 vht_tx;    // 8-byte VHT transmit MCS area
};
// The initializers are positional and must follow the member order of ht_layout; swapping two of
// the same type would still compile.
constexpr ht_layout ap_layout = {LMAC_SMPS,        LMAC_RX_STBC,       LMAC_RX_STBC_VALID, LMAC_VHT_RX_STBC_VALID,
                                 LMAC_VHT_SOUNDING, LMAC_VHT_BFEE_STS, LMAC_VHT_SU_BFER,   LMAC_VHT_SU_BFEE,
                                 LMAC_AT(ht_mcs),   LMAC_AT(vht_rx_mcs), LMAC_AT(vht_tx_mcs)};
constexpr ht_layout sta_layout = {LSTA_SMPS,        LSTA_RX_STBC,       LSTA_RX_STBC_VALID, LSTA_VHT_RX_STBC_VALID,
                                  LSTA_VHT_SOUNDING, LSTA_VHT_BFEE_STS, LSTA_VHT_SU_BFER,   LSTA_VHT_SU_BFEE,
                                  LSTA_AT(ht_mcs),   LSTA_AT(vht_rx_mcs), LSTA_AT(vht_tx_mcs)};

// Body lengths, without the two bytes of identifier and length. The readers demand exactly these
// for the capability elements.
constexpr size_t HT_CAPS_LEN = 26;
constexpr size_t HT_OPER_LEN = 22;
constexpr size_t VHT_CAPS_LEN = 12;
constexpr size_t VHT_OPER_LEN = 5;
constexpr unsigned HT_MCS_BITS = 77;   // MCS 0-76
constexpr unsigned HT_MCS_LIST = 76;

// The receive MCS bitmask of an MCS list: the first entry always counts,
// later ones when not 0; only entries with bit 7 when basic_only.
void mcs_bitmask(const u8 *list, u8 mask[10], bool basic_only) {
  memset(mask, 0, 10);
  for (unsigned i = 0; i < HT_MCS_LIST; i++) {
    u8 e = list[i];
    // A 0 in the first place means MCS 0, while further on it marks an unused entry.
    if (i > 0 && e == 0)
      continue;
    if (basic_only && !(e & 0x80))
      continue;
    unsigned mcs = e & 0x7f;
    // Seven bits can name values up to 127, but the mask has 10 bytes; the limit keeps the index
    // at 76 / 8 = 9 or below. An entry 0x8f is MCS 15 and sets bit 7 of mask[1].
    if (mcs < HT_MCS_BITS)
      mask[mcs / 8] = static_cast<u8>(mask[mcs / 8] | 1u << (mcs % 8));
  }
}

void ht_caps_body(const void *rec, bool station, u8 body[HT_CAPS_LEN]) {
  const ht_layout &l = station ? sta_layout : ap_layout;
  const u8 *r = static_cast<const u8 *>(rec);
  memset(body, 0, HT_CAPS_LEN);
  caps_write(body, rec, station, ht_fields);
  // The record keeps the value plus one, modulo 4: 1 is sent as 0, and an unset 0 is sent as 3.
  // ht_caps_read adds the one back.
  ie_bits_put(body, 2, 2, (dot11_bits_get(rec, l.smps) - 1) & 3);
  // The stream count is shared with VHT, where it may be 4, but this field has two bits, so it is
  // cut to 3. Without the valid bit 0 is sent.
  u32 rx_stbc = dot11_bits_get(rec, l.rx_stbc_valid) ? std::min(dot11_bits_get(rec, l.rx_stbc), 3u) : 0;
  ie_bits_put(body, 8, 2, rx_stbc);
  mcs_bitmask(r + l.mcs, body + 3, false);
}

// Both header bytes are checked before the record is touched, so a rejected element changes
// nothing in it. The exact length also covers every fixed offset read below.
int ht_caps_read(const u8 *ie, void *rec, bool station) {
  if (ie[0] != DOT11_IE_HT_CAPS || ie[1] != HT_CAPS_LEN)
    return reader_fail();
  const ht_layout &l = station ? sta_layout : ap_layout;
  const u8 *body = ie + 2;
  u8 *r = static_cast<u8 *>(rec);
  caps_read(body, rec, station, ht_fields);
  dot11_bits_set(rec, l.smps, (ie_bits_get(body, 2, 2) + 1) & 3);
  u32 rx_stbc = ie_bits_get(body, 8, 2);
  // HT and VHT capabilities share this count, and the larger one stays whichever element is read
  // first: 4 from VHT is not lowered by 3 from HT. Reading again therefore never reduces it.
  dot11_bits_set(rec, l.rx_stbc, std::max(rx_stbc, dot11_bits_get(rec, l.rx_stbc)));
  if (rx_stbc)
    dot11_bits_set(rec, l.rx_stbc_valid, 1);
  u8 *list = r + l.mcs;
  memset(list, 0, HT_MCS_LIST);
  unsigned n = 0;
  // Turns the bitmask into a list in ascending order: two leading bytes of 0xff give entries 0 to
  // 15. The list can hold 76, so the loop also stops when it is full. No entry gets bit 7, the
  // basic mark that mcs_bitmask looks for.
  for (unsigned bit = 0; bit < 80 && n < HT_MCS_LIST; bit++)
    if (body[3 + bit / 8] & (1u << (bit % 8)))
      list[n++] = static_cast<u8>(bit);
  return 0;
}

// VHT Capabilities (12 bytes of body): capability information 0-31, receive
// MCS map 32-47, receive highest rate 48-60, transmit map 64-79, transmit
// highest rate 80-92.
constexpr cap_field vht_fields[] = {
    {0, 2, LMAC_VHT_MAX_MPDU, LSTA_VHT_MAX_MPDU},
    {2, 2, LMAC_VHT_WIDTH, LSTA_VHT_WIDTH},
    {4, 1, LMAC_VHT_RX_LDPC, LSTA_VHT_RX_LDPC},
    {5, 1, LMAC_VHT_SGI80, LSTA_VHT_SGI80},
    {6, 1, LMAC_VHT_SGI160, LSTA_VHT_SGI160},
    {7, 1, LMAC_VHT_TX_STBC, LSTA_VHT_TX_STBC},
    {11, 1, LMAC_VHT_SU_BFER, LSTA_VHT_SU_BFER},
    {12, 1, LMAC_VHT_SU_BFEE, LSTA_VHT_SU_BFEE},
    {19, 1, LMAC_VHT_MU_BFER, LSTA_VHT_MU_BFER},
    {20, 1, LMAC_VHT_MU_BFEE, LSTA_VHT_MU_BFEE},
    {21, 1, LMAC_VHT_TXOP_PS, LSTA_VHT_TXOP_PS},
    {22, 1, LMAC_VHT_HTC, LSTA_VHT_HTC},
    {23, 3, LMAC_VHT_AMPDU_EXP, LSTA_VHT_AMPDU_EXP},
    {26, 2, LMAC_VHT_LINK_ADAPT, LSTA_VHT_LINK_ADAPT},
    {28, 1, LMAC_VHT_RX_ANTENNA, LSTA_VHT_RX_ANTENNA},
    {29, 1, LMAC_VHT_TX_ANTENNA, LSTA_VHT_TX_ANTENNA},
    {48, 13, {LMAC_AT(vht_rx_highest_rate) + 1, 0, 16}, {LSTA_AT(vht_rx_highest_rate) + 1, 0, 16}},
    {80, 13, {LMAC_AT(vht_tx_highest_rate) + 1, 0, 16}, {LSTA_AT(vht_tx_highest_rate) + 1, 0, 16}},
};

// Packs one byte for each of 8 spatial streams into two bits each, stream 1 lowest. The bytes 2, 2
// and six times 3 give 0xfffa. vht_map_to is the inverse.
u16 vht_map_of(const u8 *area) {
  u16 map = 0;
  for (unsigned s = 0; s < 8; s++)
    map = static_cast<u16>(map | (area[s] & 3u) << (2 * s));
  return map;
}

void vht_map_to(u8 *area, u16 map) {
  for (unsigned s = 0; s < 8; s++)
    area[s] = static_cast<u8>((map >> (2 * s)) & 3);
}

// A count that the element carries reduced by one, written only when its
// beamformer or beamformee bit is set.
u32 count_minus_one(u32 count, bool enabled) { return (enabled && count > 0) ? count - 1 : 0; }

void vht_caps_body(const void *rec, bool station, u8 body[VHT_CAPS_LEN]) {
  const ht_layout &l = station ? sta_layout : ap_layout;
  const u8 *r = static_cast<const u8 *>(rec);
  memset(body, 0, VHT_CAPS_LEN);
  caps_write(body, rec, station, vht_fields);
  // Same count as in the HT element, but this field is three bits wide and holds up to 4. It has a
  // valid bit of its own, so one element may announce it without the other.
  u32 rx_stbc = dot11_bits_get(rec, l.vht_rx_stbc_valid) ? std::min(dot11_bits_get(rec, l.rx_stbc), 4u) : 0;
  ie_bits_put(body, 8, 3, rx_stbc);
  // With the beamformee bit set, a count of 4 is sent as 3; with the bit clear, 0 is sent whatever
  // the record holds. The sounding count depends on the beamformer bit in the same way.
  ie_bits_put(body, 13, 3, count_minus_one(dot11_bits_get(rec, l.vht_bfee_sts), dot11_bits_get(rec, l.vht_su_bfee)));
  ie_bits_put(body, 16, 3, count_minus_one(dot11_bits_get(rec, l.vht_sounding), dot11_bits_get(rec, l.vht_su_bfer)));
  // Bytes 4 and 8 are bits 32 and 64 of the body. The highest rates in bits 48 and 80 lie behind
  // the maps and come from the table, so these writes do not touch them.
  dot11_put_le16(body + 4, vht_map_of(r + l.vht_rx));
  dot11_put_le16(body + 8, vht_map_of(r + l.vht_tx));
}

int vht_caps_read(const u8 *ie, void *rec, bool station) {
  if (ie[0] != DOT11_IE_VHT_CAPS || ie[1] != VHT_CAPS_LEN)
    return reader_fail();
  const ht_layout &l = station ? sta_layout : ap_layout;
  const u8 *body = ie + 2;
  u8 *r = static_cast<u8 *>(rec);
  // This must run before the two counts below are read, because they test the beamformee and
  // beamformer bits that it has just stored in the record.
  caps_read(body, rec, station, vht_fields);
  u32 rx_stbc = ie_bits_get(body, 8, 3);
  dot11_bits_set(rec, l.rx_stbc, std::max(rx_stbc, dot11_bits_get(rec, l.rx_stbc)));
  if (rx_stbc)
    dot11_bits_set(rec, l.vht_rx_stbc_valid, 1);
  // The inverse of count_minus_one: 3 in the element becomes 4. When the matching bit is clear the
  // count is set to 0, which also removes an older value.
  dot11_bits_set(rec, l.vht_bfee_sts, dot11_bits_get(rec, l.vht_su_bfee) ? ie_bits_get(body, 13, 3) + 1 : 0);
  dot11_bits_set(rec, l.vht_sounding, dot11_bits_get(rec, l.vht_su_bfer) ? ie_bits_get(body, 16, 3) + 1 : 0);
  vht_map_to(r + l.vht_rx, dot11_le16(body + 4));
  vht_map_to(r + l.vht_tx, dot11_le16(body + 8));
  return 0;
}

// Rates that the Supported and Extended Supported Rates elements may carry.
bool rate_eligible(const struct dot11_lmac_mib *mib, u8 rate) {
  // Rates are in units of 500 kb/s, and bit 7 marks a basic rate, so it is masked off: 0x8c is 12,
  // or 6 Mb/s. The cases are 1 and 2 Mb/s, then 5.5 and 11, then the OFDM rates from 6 to 54.
  switch (rate & 0x7f) {
    case 2: case 4:
      return true;
    case 11: case 22:
      return lmac_get(mib, LMAC_HR_DSSS);
    case 12: case 18: case 24: case 36: case 48: case 72: case 96: case 108:
      return lmac_get(mib, LMAC_OFDM);
    default:
      return false;
  }
}

constexpr u8 SELECTOR_HT = 0xff;   // HT PHY membership selector, basic
constexpr u8 SELECTOR_VHT = 0xfe;  // VHT PHY membership selector, basic

// Split the record's rates between the two elements.
struct rate_split {
  // At most 12 rates and 2 selectors are split, so with 8 entries here no more than 6 reach the
  // extended array.
  u8 supported[8];
  u8 num_supported;
  u8 extended[14];
  u8 num_extended;
};

// Both rate writers call this and each takes its own half, so the two elements always agree for an
// unchanged record. Ineligible rates are dropped before the split and take no place among the
// first 8.
rate_split split_rates(const struct dot11_lmac_mib *mib) {
  rate_split s{};
  u8 eligible[12];
  unsigned n = 0;
  // The limit protects eligible, which holds 12 entries.
  unsigned count = mib->num_rates > 12 ? 12 : mib->num_rates;
  for (unsigned i = 0; i < count; i++)
    if (rate_eligible(mib, mib->rates[i]))
      eligible[n++] = mib->rates[i];
  for (unsigned i = 0; i < n; i++) {
    if (i < 8)
      s.supported[s.num_supported++] = eligible[i];
    else
      s.extended[s.num_extended++] = eligible[i];
  }
  u8 selectors[2];
  unsigned nsel = 0;
  if (lmac_get(mib, LMAC_HT_ONLY))
    selectors[nsel++] = SELECTOR_HT;
  if (lmac_get(mib, LMAC_VHT_ONLY))
    selectors[nsel++] = SELECTOR_VHT;
  // Selectors follow the rates and fill free places in the first element before they spill over.
  // Twelve eligible rates and the HT selector give 8 and 5 entries; four rates and the selector
  // give 5 and none.
  for (unsigned i = 0; i < nsel; i++) {
    if (s.num_supported < 8)
      s.supported[s.num_supported++] = selectors[i];
    else
      s.extended[s.num_extended++] = selectors[i];
  }
  return s;
}

// Must name the same values as the OFDM case of rate_eligible, since one decides what is sent and
// the other what is recognized on receipt.
constexpr bool is_ofdm_rate(unsigned v) {
  return v == 12 || v == 18 || v == 24 || v == 36 || v == 48 || v == 72 || v == 96 || v == 108;
}

// The QoS Info byte of a station (QoS Capability, WMM Information).
constexpr struct {
  // Bit is the lowest position of a field. Nothing starts at 6 because the maximum service period
  // length takes bits 5 and 6.
  unsigned bit;
  dot11_bits field;
} qos_info_bits[] = {
    {0, LSTA_UAPSD_VO}, {1, LSTA_UAPSD_VI}, {2, LSTA_UAPSD_BK}, {3, LSTA_UAPSD_BE},
    {4, LSTA_QACK},     {5, LSTA_MAX_SP},   {7, LSTA_MORE_DATA_ACK},
};

u8 qos_info_of(const struct dot11_lsta_mib *sta) {
  u32 q = 0;
  for (const auto &b : qos_info_bits)
    q |= lsta_get(sta, b.field) << b.bit;
  return static_cast<u8>(q);
}

void qos_info_to(struct dot11_lsta_mib *sta, u8 q) {
  // The shift leaves the bits of higher fields in the value, so this relies on lsta_set keeping
  // only the width of the field.
  for (const auto &b : qos_info_bits)
    lsta_set(sta, b.field, static_cast<u32>(q) >> b.bit);
}

// The three OUI bytes and the type, compared as one block by the WMM reader.
constexpr u8 wmm_oui[4] = {0x00, 0x50, 0xf2, 0x02};

// The common part of the RSN and WPA elements after the OUI and type (WPA).
struct rsn_body {
  // Suite selectors are the four element bytes read in little-endian order, so 00-0f-ac-04 is kept
  // as 0x04ac0f00. The two counts are the entries stored, which may be fewer than the element
  // lists.
  u32 group;
  u32 pairwise[4];
  unsigned num_pairwise;
  u32 akm[8];
  unsigned num_akm;
  bool has_caps;
  u16 caps;
};

// Walks version, group suite, pairwise count and list, AKM count and list, and for RSN the
// capabilities. pos never passes len, so len - pos cannot wrap, and each list is checked against
// what remains before it is read.
int rsn_parse_body(const u8 *b, size_t len, bool rsn, struct rsn_body *out) {
  if (len < 8 || dot11_le16(b) != 1)
    return -1;
  out->group = dot11_le32(b + 2);
  size_t n = dot11_le16(b + 6), pos = 8;
  if (len - pos < 4 * n)
    return -1;
  out->num_pairwise = static_cast<unsigned>(std::min<size_t>(n, 4));
  for (unsigned i = 0; i < out->num_pairwise; i++)
    out->pairwise[i] = dot11_le32(b + pos + 4 * i);
  // Skips all n suites, not just the 4 that were kept; otherwise the AKM count would be read from
  // the middle of a longer list.
  pos += 4 * n;
  if (len - pos < 2)
    return -1;
  size_t m = dot11_le16(b + pos);
  pos += 2;
  if (len - pos < 4 * m)
    return -1;
  out->num_akm = static_cast<unsigned>(std::min<size_t>(m, 8));
  for (unsigned i = 0; i < out->num_akm; i++)
    out->akm[i] = dot11_le32(b + pos + 4 * i);
  pos += 4 * m;
  // Capabilities are optional: with one pairwise and one AKM suite they start at byte 18, so a
  // body of 18 bytes has none and one of 20 does. The WPA form never reports them.
  out->has_caps = rsn && len - pos >= 2;
  out->caps = out->has_caps ? dot11_le16(b + pos) : 0;
  return 0;
}

// Suites are appended, so an RSN and a WPA element can both be read into one configuration, up to
// 4 pairwise and 8 AKM entries; more are dropped and duplicates stay. The group cipher is that of
// the element read last.
void rsn_store(struct dot11_rsn_config *c, const struct rsn_body *p, bool rsn) {
  c->flags |= DOT11_RSN_PRESENT;
  c->group_cipher = p->group;
  for (unsigned i = 0; i < p->num_pairwise && c->num_pairwise < 4; i++)
    c->pairwise[c->num_pairwise++] = p->pairwise[i];
  for (unsigned i = 0; i < p->num_akm && c->num_akm < 8; i++)
    c->akm[c->num_akm++] = p->akm[i];
  if (rsn) {
    c->replay_counter = static_cast<u8>((p->caps >> 2) & 3);
    // Cleared first, so that an RSN element without capabilities, for which caps is 0, does not
    // leave flags from an earlier one. A WPA element does not touch them.
    c->flags = static_cast<u8>(c->flags & ~(DOT11_RSN_PREAUTH | DOT11_RSN_SPP_CAPABLE | DOT11_RSN_SPP_REQUIRED));
    if (p->caps & 0x0001)
      c->flags |= DOT11_RSN_PREAUTH;
    if (p->caps & 0x0400)
      c->flags |= DOT11_RSN_SPP_CAPABLE;
    if (p->caps & 0x0800)
      c->flags |= DOT11_RSN_SPP_REQUIRED;
  }
}

// The length test comes before the four bytes are read, and it also keeps ie[1] - 4u in the WPA
// parsers from wrapping.
bool is_wpa(const u8 *ie) { return ie[0] == DOT11_IE_VENDOR && ie[1] >= 4 && dot11_le32(ie + 2) == DOT11_VENDOR_WPA; }

constexpr u16 STATUS_INVALID_IE = 40;
constexpr u16 STATUS_UNSUPPORTED_RSN_VERSION = 44;

}  // namespace

// Writers of the BSS's elements.

int dot11_ie_write_ds(const struct dot11_lmac_mib *, u8 *out, size_t room) {
  // The channel is a placeholder that dot11_ie_update_ds fills in from the PHY record. The TIM,
  // ERP, HT Operation and VHT Operation writers leave fields for their updaters in the same way.
  const u8 body[1] = {0};
  return put_element(out, room, DOT11_IE_DS, body, sizeof body);
}

int dot11_ie_write_tim(const struct dot11_lmac_mib *, u8 *out, size_t room) {
  // DTIM count, DTIM period, bitmap control and one bitmap byte; dot11_ie_update_tim sets the
  // period.
  const u8 body[4] = {0, 0, 0, 0};
  return put_element(out, room, DOT11_IE_TIM, body, sizeof body);
}

int dot11_ie_write_country(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_MULTI_DOMAIN))
    return 0;
  // The 3-byte country string, up to 16 triplets and one pad byte.
  u8 body[3 + 3 * 16 + 1];
  memcpy(body, mib->country, 3);
  size_t len = 3;
  for (const auto &t : mib->channels) {
    // The first entry without channels ends the list, so used entries must come first in the
    // record.
    if (t.num_channels == 0)
      break;
    body[len++] = t.first_channel;
    body[len++] = t.num_channels;
    body[len++] = t.max_power;
  }
  // The element body has an even length: one triplet gives 6 bytes and needs no pad, two give 9
  // and are padded to 10.
  if (len & 1)
    body[len++] = 0;
  return put_element(out, room, DOT11_IE_COUNTRY, body, len);
}

int dot11_ie_write_erp(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_ERP))
    return 0;
  const u8 body[1] = {0};
  return put_element(out, room, DOT11_IE_ERP, body, sizeof body);
}

int dot11_ie_write_rates(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  rate_split s = split_rates(mib);
  if (s.num_supported == 0)
    return 0;
  return put_element(out, room, DOT11_IE_RATES, s.supported, s.num_supported);
}

int dot11_ie_write_ext_rates(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  rate_split s = split_rates(mib);
  if (s.num_extended == 0)
    return 0;
  return put_element(out, room, DOT11_IE_EXT_RATES, s.extended, s.num_extended);
}

int dot11_ie_write_ht_caps(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_HT))
    return 0;
  u8 body[HT_CAPS_LEN];
  ht_caps_body(mib, false, body);
  return put_element(out, room, DOT11_IE_HT_CAPS, body, sizeof body);
}

int dot11_ie_write_vht_caps(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_VHT))
    return 0;
  u8 body[VHT_CAPS_LEN];
  vht_caps_body(mib, false, body);
  return put_element(out, room, DOT11_IE_VHT_CAPS, body, sizeof body);
}

int dot11_ie_write_ht_oper(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_HT))
    return 0;
  // The first 6 bytes depend on the current channel and stay 0 until dot11_ie_update_ht_oper
  // writes them.
  u8 body[HT_OPER_LEN] = {};
  // Only entries with the basic mark in bit 7 count here, while the capabilities element lists
  // every supported MCS of the same list.
  mcs_bitmask(mib->ht_mcs, body + 6, true);
  dot11_put_le16(body + 16, mib->ht_highest_rate.get() & 0x3ff);
  // The MCS set starts at byte 6, so its transmit flags at bit 96 fall into byte 18.
  body[18] = static_cast<u8>(lmac_get(mib, LMAC_TX_MCS_DEFINED) | lmac_get(mib, LMAC_TX_RX_NOT_EQUAL) << 1 |
                             lmac_get(mib, LMAC_TX_MAX_SS) << 2 | lmac_get(mib, LMAC_TX_UEQM) << 4);
  return put_element(out, room, DOT11_IE_HT_OPER, body, sizeof body);
}

int dot11_ie_write_vht_oper(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_VHT))
    return 0;
  // Width and the two center channels are left to the updater. The last two bytes are the basic
  // MCS map 0xfffc: 0 for one stream, meaning MCS 0 to 7, and 3 for the other seven, meaning no
  // requirement.
  const u8 body[VHT_OPER_LEN] = {0, 0, 0, 0xfc, 0xff};
  return put_element(out, room, DOT11_IE_VHT_OPER, body, sizeof body);
}

int dot11_ie_write_he_oper(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_HE))
    return 0;
  bool six_ghz = lmac_get(mib, LMAC_6GHZ);
  u8 body[17] = {};
  size_t len = six_ghz ? 17 : 12;
  body[0] = DOT11_IE_EXT_HE_OPER;
  // A 24-bit field sent low byte first. With only the co-hosted bit (15) and the 6 GHz bit (17)
  // set it is 0x028000, sent as 00 80 02.
  u32 params = lmac_get(mib, LMAC_HE_TWT_REQUIRED) << 3 | lmac_get(mib, LMAC_HE_TXOP_RTS) << 4 |
               lmac_get(mib, LMAC_HE_COHOSTED) << 15 | static_cast<u32>(six_ghz) << 17;
  body[1] = static_cast<u8>(params);
  body[2] = static_cast<u8>(params >> 8);
  body[3] = static_cast<u8>(params >> 16);
  body[4] = lmac_get(mib, LMAC_HE_PARTIAL_COLOR) ? 0x40 : 0;
  body[5] = 0xfc;
  body[6] = 0xff;
  return put_element(out, room, DOT11_IE_EXTENSION, body, len);
}

int dot11_ie_fill_ac_params(const struct dot11_edca *edca, u8 out[16]) {
  for (unsigned aci = 0; aci < 4; aci++) {
    // The element carries the exponent of CW + 1, so that sum must be a power of two: 15 gives 4
    // and 1023 gives 10, which makes the second byte 0xa4. The limit 0x8000 keeps the exponent at
    // 15, the most that four bits hold.
    u32 cw[2] = {edca[aci].cw_min.get() + 1u, edca[aci].cw_max.get() + 1u};
    u8 ecw[2];
    for (int i = 0; i < 2; i++) {
      if ((cw[i] & (cw[i] - 1)) != 0 || cw[i] > 0x8000) {
        log_msg(LOG_LEVEL_ERROR, MOD_LIBWLANMAC, "Invalid CWmin/CWmax values");
        return -1;
      }
      ecw[i] = static_cast<u8>(__builtin_ctz(cw[i]));
    }
    u8 *ac = out + 4 * aci;
    // AIFSN is in bits 0 to 3 and the access category index in bits 5 and 6: index 2 with AIFSN 3
    // gives 0x43. Bit 4, admission control, is always 0.
    ac[0] = static_cast<u8>((edca[aci].aifsn.get() & 0x0f) | aci << 5);
    ac[1] = static_cast<u8>(ecw[0] | ecw[1] << 4);
    dot11_put_le16(ac + 2, edca[aci].txop_limit.get());
  }
  return 0;
}

int dot11_ie_write_edca(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_QOS))
    return 0;
  u8 body[18] = {};
  // A bad contention window fails the writer before put_element, so out stays untouched. The 16
  // bytes of parameters follow the QoS Info byte and a reserved byte.
  if (dot11_ie_fill_ac_params(mib->edca, body + 2) < 0)
    return -1;
  return put_element(out, room, DOT11_IE_EDCA, body, sizeof body);
}

int dot11_ie_write_wmm_param(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  if (!lmac_get(mib, LMAC_WMM))
    return 0;
  // OUI and type, subtype 1 for the Parameter element, version 1. Byte 6 is the QoS Info with the
  // U-APSD bit in 0x80, byte 7 is reserved, and the parameters start at 8.
  u8 body[24] = {0x00, 0x50, 0xf2, 0x02, 0x01, 0x01};
  body[6] = lmac_get(mib, LMAC_UAPSD) ? 0x80 : 0;
  if (dot11_ie_fill_ac_params(mib->edca, body + 8) < 0)
    return -1;
  return put_element(out, room, DOT11_IE_VENDOR, body, sizeof body);
}

// The writers in this table that are defined above share a contract: 0 when the record does not
// call for the element, -1 when its settings cannot be encoded, and otherwise the full size,
// written or not.
const dot11_ie_writer dot11_ie_writers[DOT11_IE_WRITERS] = {
    dot11_ie_write_ds,       dot11_ie_write_tim,      dot11_ie_write_country,  dot11_ie_write_erp,
    dot11_ie_write_rates,    dot11_ie_write_ext_rates, dot11_ie_write_ht_caps, dot11_ie_write_vht_caps,
    dot11_ie_write_he_caps,  dot11_ie_write_ht_oper,  dot11_ie_write_vht_oper, dot11_ie_write_he_oper,
    dot11_ie_write_edca,     dot11_ie_write_wmm_param,
};

// Updaters.

void dot11_ie_update_ds(const struct dot11_phy_mib *phy, u8 *ie) {
  // Updaters patch an element in place and never change its length. One with another identifier or
  // too short a body is left as it is.
  if (ie[0] == DOT11_IE_DS && ie[1] >= 1)
    ie[2] = phy->channel;
}

void dot11_ie_update_tim(const struct dot11_phy_mib *phy, u8 *ie) {
  if (ie[0] == DOT11_IE_TIM && ie[1] >= 2)
    ie[3] = phy->dtim_period;
}

void dot11_ie_update_erp(const struct dot11_phy_mib *phy, u8 *ie) {
  if (ie[0] != DOT11_IE_ERP || ie[1] < 1)
    return;
  // The flags are read once, so all bits of the element come from the same state.
  u32 f = phy->flags.get();
  ie[2] = static_cast<u8>(((f & DOT11_PHY_NON_ERP_PRESENT) ? 0x01 : 0) | ((f & DOT11_PHY_ERP_PROTECTION) ? 0x02 : 0) |
                          ((f & DOT11_PHY_BARKER_PREAMBLE) ? 0x04 : 0));
}

void dot11_ie_update_ht_oper(const struct dot11_phy_mib *phy, u8 *ie) {
  if (ie[0] != DOT11_IE_HT_OPER || ie[1] < 6)
    return;
  u8 *body = ie + 2;
  u32 f = phy->flags.get();
  u8 primary = phy->ht_primary_channel, secondary = phy->ht_secondary_channel;
  // The secondary channel lies above or below the primary one; 0: none.
  u32 offset = secondary == 0 || secondary == primary ? 0 : (secondary > primary ? 1 : 3);
  // Primary 36 and secondary 40 give offset 1, and with 40 MHz in use the low byte is 0x05. A
  // secondary channel below the primary gives 3. The whole is a little-endian word right behind
  // the primary channel byte.
  u32 info = offset | ((f & DOT11_PHY_40MHZ) ? 1u << 2 : 0) | ((f & DOT11_PHY_RIFS) ? 1u << 3 : 0) |
             ((f & DOT11_PHY_HT_PROT_MASK) >> DOT11_PHY_HT_PROT_SHIFT) << 8 |
             ((f & DOT11_PHY_NON_GF_PRESENT) ? 1u << 10 : 0) | ((f & DOT11_PHY_NON_HT_PRESENT) ? 1u << 12 : 0) |
             ((f & DOT11_PHY_DUAL_CTS) ? 1u << 31 : 0);
  body[0] = primary;
  dot11_put_le32(body + 1, info);
  body[5] = static_cast<u8>(((f & DOT11_PHY_LSIG_TXOP) ? 0x02 : 0) | ((f & DOT11_PHY_PCO) ? 0x04 : 0));
}

void dot11_ie_update_vht_oper(const struct dot11_phy_mib *phy, u8 *ie) {
  if (ie[0] != DOT11_IE_VHT_OPER || ie[1] < 3)
    return;
  u32 width = (phy->flags.get() & DOT11_PHY_WIDTH_MASK) >> DOT11_PHY_WIDTH_SHIFT;
  // The element's value is one less than the PHY's width setting, and 0 is treated like 1:
  // settings 0 and 1 give 0, 2 gives 1 and 3 gives 2.
  ie[2] = static_cast<u8>((width == 0 ? 1 : width) - 1);
  ie[3] = phy->vht_center_channel0;
  ie[4] = phy->vht_center_channel1;
}

void dot11_ie_update_he_oper(const struct dot11_phy_mib *, u8 *) {}

// Station writers.

int dot11_ie_write_sta_qos_caps(const struct dot11_lsta_mib *sta, u8 *out, size_t room) {
  if (!lsta_get(sta, LSTA_QOS))
    return 0;
  const u8 body[1] = {qos_info_of(sta)};
  return put_element(out, room, DOT11_IE_QOS_CAPS, body, sizeof body);
}

int dot11_ie_write_sta_wmm_info(const struct dot11_lsta_mib *sta, u8 *out, size_t room) {
  if (!lsta_get(sta, LSTA_WMM))
    return 0;
  // Same OUI and type as the WMM Parameter element, but subtype 0 marks the Information element.
  // dot11_ie_read_wmm_info expects exactly this layout.
  const u8 body[7] = {0x00, 0x50, 0xf2, 0x02, 0x00, 0x01, qos_info_of(sta)};
  return put_element(out, room, DOT11_IE_VENDOR, body, sizeof body);
}

int dot11_ie_write_sta_ht_caps(const struct dot11_lsta_mib *sta, u8 *out, size_t room) {
  if (!lsta_get(sta, LSTA_HT))
    return 0;
  u8 body[HT_CAPS_LEN];
  ht_caps_body(sta, true, body);
  return put_element(out, room, DOT11_IE_HT_CAPS, body, sizeof body);
}

int dot11_ie_write_sta_vht_caps(const struct dot11_lsta_mib *sta, u8 *out, size_t room) {
  if (!lsta_get(sta, LSTA_VHT))
    return 0;
  u8 body[VHT_CAPS_LEN];
  vht_caps_body(sta, true, body);
  return put_element(out, room, DOT11_IE_VHT_CAPS, body, sizeof body);
}

// Readers.

int dot11_ie_parse_rates(const u8 *ie, u8 rates[12], u8 *count, u8 *flags) {
  if (ie[0] != DOT11_IE_RATES && ie[0] != DOT11_IE_EXT_RATES)
    return reader_fail();
  if (*count > 12)
    return reader_fail();
  // The work is done on a copy, and rates, count and flags are written only at the end, so a
  // failure leaves all three as they were. New entries go behind the existing ones, which joins
  // the two rate elements: 8 and then 4 make 12.
  u8 list[12];
  unsigned n = *count;
  memcpy(list, rates, n);
  u8 f = 0;
  for (unsigned i = 0; i < ie[1]; i++) {
    u8 r = ie[2 + i];
    unsigned v = r & 0x7f;
    // Selectors 127 and 126 share the format of a rate but name a PHY requirement, so they become
    // flags and take no place in the list.
    if (v == 127) {
      f |= DOT11_RATES_HT_SELECTOR;
      continue;
    }
    if (v == 126) {
      f |= DOT11_RATES_VHT_SELECTOR;
      continue;
    }
    // A thirteenth rate rejects the element instead of being cut off. Stored rates keep bit 7, the
    // basic mark.
    if (n == 12)
      return reader_fail();
    list[n++] = r;
    if (v == 11 || v == 22)
      f |= DOT11_RATES_HR_DSSS;
    if (is_ofdm_rate(v))
      f |= DOT11_RATES_OFDM;
  }
  memcpy(rates, list, n);
  *count = static_cast<u8>(n);
  *flags = static_cast<u8>(*flags | f);
  return 0;
}

int dot11_ie_read_rates(const u8 *ie, struct dot11_lsta_mib *sta) {
  // The parser ORs its rate flags into the byte at this offset, so flags set there before remain.
  u8 *flags = reinterpret_cast<u8 *>(sta) + LSTA_AT(flags);
  return dot11_ie_parse_rates(ie, sta->rates, &sta->num_rates, flags);
}

int dot11_ie_read_rsn(const u8 *ie, struct dot11_lsta_mib *sta) {
  struct dot11_assoc_record record;
  // The parser clears only some of the record's flags and sets others, so the record must start
  // out defined.
  memset(&record, 0, sizeof record);
  int status = dot11_ie_parse_sta_rsn(ie, &record);
  if (status != 0) {
    // The status the Association Response is to carry.
    sta->assoc_fail_status.set(static_cast<u16>(status));
    return reader_fail();
  }
  sta->flags.set(sta->flags.get() | DOT11_LSTA_RSN);
  // Only the pairwise choice of the temporary record is kept; the group and AKM suites go with it.
  sta->pairwise_cipher = record.dot11RSNAPairwiseCipherRequested;
  return 0;
}

int dot11_ie_read_ht_caps(const u8 *ie, struct dot11_lsta_mib *sta) {
  if (ht_caps_read(ie, sta, true) < 0)
    return -1;
  // Set only after the whole element was accepted, so the bit vouches for the capability fields
  // beside it. The VHT and radio readers follow the same order.
  lsta_set(sta, LSTA_HT, 1);
  return 0;
}

int dot11_ie_read_vht_caps(const u8 *ie, struct dot11_lsta_mib *sta) {
  if (vht_caps_read(ie, sta, true) < 0)
    return -1;
  lsta_set(sta, LSTA_VHT, 1);
  return 0;
}

int dot11_ie_read_qos_caps(const u8 *ie, struct dot11_lsta_mib *sta) {
  if (ie[0] != DOT11_IE_QOS_CAPS || ie[1] != 1)
    return reader_fail();
  lsta_set(sta, LSTA_QOS, 1);
  qos_info_to(sta, ie[2]);
  return 0;
}

int dot11_ie_read_wmm_info(const u8 *ie, struct dot11_lsta_mib *sta) {
  // The exact length is tested before the later bytes are read. Besides OUI and type it asks for
  // subtype 0 and version 1; ie[8] is then the last byte, the QoS Info.
  if (ie[0] != DOT11_IE_VENDOR || ie[1] != 7 || memcmp(ie + 2, wmm_oui, 4) != 0 || ie[6] != 0 || ie[7] != 1)
    return reader_fail();
  lsta_set(sta, LSTA_WMM, 1);
  qos_info_to(sta, ie[8]);
  return 0;
}

int dot11_ie_read_idle(const u8 *ie, struct dot11_lsta_mib *sta) {
  // The body is a 16-bit period and an options byte. A period of 0 is refused because in the
  // record 0 means that there is none, and dot11_ie_write_idle then omits the element.
  if (ie[0] != DOT11_IE_MAX_IDLE || ie[1] != 3 || dot11_le16(ie + 2) == 0)
    return reader_fail();
  sta->max_idle_period.set(dot11_le16(ie + 2));
  return 0;
}

int dot11_ie_read_radio_ht_caps(const u8 *ie, struct dot11_lmac_mib *mib) {
  if (ht_caps_read(ie, mib, false) < 0)
    return -1;
  lmac_set(mib, LMAC_HT, 1);
  return 0;
}

int dot11_ie_read_radio_vht_caps(const u8 *ie, struct dot11_lmac_mib *mib) {
  if (vht_caps_read(ie, mib, false) < 0)
    return -1;
  lmac_set(mib, LMAC_VHT, 1);
  return 0;
}

// Indexed by slot, not by element identifier, so the order is fixed and null means that no reader
// is called for. Slots that share a reader rely on it to tell the elements apart by their
// identifier.
const dot11_ie_parser dot11_ie_parsers[DOT11_IE_SLOTS] = {
    nullptr,                  // 0 other elements
    nullptr,                  // 1 SSID
    dot11_ie_read_rates,      // 2 Supported Rates
    nullptr,                  // 3 DSSS Parameter Set
    nullptr,                  // 4 TIM
    nullptr,                  // 5 Country
    nullptr,                  // 6 EDCA Parameter Set
    nullptr,                  // 7 ERP
    dot11_ie_read_rates,      // 8 Extended Supported Rates
    dot11_ie_read_rsn,        // 9 RSN
    dot11_ie_read_ht_caps,    // 10 HT Capabilities
    dot11_ie_read_vht_caps,   // 11 VHT Capabilities
    dot11_ie_read_he_caps,    // 12 HE Capabilities
    nullptr,                  // 13 Extended Capabilities
    dot11_ie_read_qos_caps,   // 14 QoS Capability
    nullptr,                  // 15 HT Operation
    nullptr,                  // 16 VHT Operation
    nullptr,                  // 17 HE Operation
    nullptr,                  // 18 BSS Max Idle Period
    dot11_ie_read_rsn,        // 19 WPA
    nullptr,                  // 20 WMM Parameter
    dot11_ie_read_wmm_info,   // 21 WMM Information
};

// RSN and WPA.

int dot11_ie_parse_rsn(const u8 *ie, struct dot11_rsn_config *config) {
  struct rsn_body p;
  if (ie[0] != DOT11_IE_RSN || rsn_parse_body(ie + 2, ie[1], true, &p) < 0)
    return reader_fail();
  rsn_store(config, &p, true);
  return 0;
}

int dot11_ie_parse_wpa(const u8 *ie, struct dot11_rsn_config *config) {
  struct rsn_body p;
  // is_wpa has to come first, as it guarantees the four bytes of OUI and type that are skipped and
  // subtracted here.
  if (!is_wpa(ie) || rsn_parse_body(ie + 6, ie[1] - 4u, false, &p) < 0)
    return reader_fail();
  rsn_store(config, &p, false);
  return 0;
}

// Returns 0 or an 802.11 status code, not -1 and errno. Unlike rsn_parse_body it wants exactly one
// pairwise and one AKM suite, as a station must have made its choice when it associates.
int dot11_ie_parse_sta_rsn(const u8 *ie, struct dot11_assoc_record *record) {
  bool rsn = ie[0] == DOT11_IE_RSN;
  if (!rsn && !is_wpa(ie))
    return STATUS_INVALID_IE;
  const u8 *b = rsn ? ie + 2 : ie + 6;
  size_t len = rsn ? ie[1] : ie[1] - 4u;
  // Version 2, group 4, count 2, pairwise 4, count 2 and AKM 4 make 18 bytes. With that many
  // present, all the fixed offsets below lie inside the element.
  if (len <= 17)
    return STATUS_INVALID_IE;
  if (dot11_le16(b) != 1)
    return STATUS_UNSUPPORTED_RSN_VERSION;
  // With one suite of each kind the body holds exactly version, group,
  // count, pairwise, count and AKM in its first 18 bytes.
  if (dot11_le16(b + 6) != 1 || dot11_le16(b + 12) != 1)
    return STATUS_INVALID_IE;
  record->dot11RSNAGroupCipherRequested.set(dot11_le32(b + 2));
  record->dot11RSNAPairwiseCipherRequested.set(dot11_le32(b + 8));
  record->dot11RSNAAuthenticationSuiteRequested.set(dot11_le32(b + 14));
  record->flags = static_cast<u8>(record->flags & ~(DOT11_ASSOC_SPP_CAPABLE | DOT11_ASSOC_SPP_REQUIRED));
  // The capabilities take bytes 18 and 19. An element that ends before them leaves both SPP flags
  // clear, as they were reset just above.
  if (rsn && len >= 20) {
    u16 caps = dot11_le16(b + 18);
    if (caps & 0x0400)
      record->flags |= DOT11_ASSOC_SPP_CAPABLE;
    if (caps & 0x0800)
      record->flags |= DOT11_ASSOC_SPP_REQUIRED;
  }
  return 0;
}

// Capability information.

u16 dot11_ie_ap_capability(const struct dot11_lmac_mib *mib) {
  // Bit 0 is ESS and always set for an access point. The other bits match the positions in
  // sta_cap_bits.
  u32 cap = 0x0001 | lmac_get(mib, LMAC_SHORT_PREAMBLE) << 5 | lmac_get(mib, LMAC_PBCC) << 6 |
            lmac_get(mib, LMAC_SPECTRUM_MGMT) << 8 | lmac_get(mib, LMAC_QOS) << 9 |
            lmac_get(mib, LMAC_SHORT_SLOT) << 10 | lmac_get(mib, LMAC_APSD) << 11 |
            lmac_get(mib, LMAC_RADIO_MEASUREMENT) << 12 | lmac_get(mib, LMAC_DSSS_OFDM) << 13 |
            lmac_get(mib, LMAC_DELAYED_BA) << 14 | lmac_get(mib, LMAC_IMMEDIATE_BA) << 15;
  return static_cast<u16>(cap);
}

// Changes bit 10 alone, so the short slot setting of the record can be replaced by the one now in
// force on the PHY.
u16 dot11_ie_set_short_slot(u16 capability, const struct dot11_phy_mib *phy) {
  if (phy->flags.get() & DOT11_PHY_SHORT_SLOT)
    return static_cast<u16>(capability | 0x0400);
  return static_cast<u16>(capability & ~0x0400);
}

namespace {

// Capability bits of a station and where its record keeps them; spectrum
// management and radio measurement fill two bits each.
constexpr struct {
  unsigned bit;
  dot11_bits field;
} sta_cap_bits[] = {
    {5, LSTA_SHORT_PREAMBLE}, {6, LSTA_PBCC},       {8, LSTA_SPECTRUM_MGMT},     {9, LSTA_QOS},
    {10, LSTA_SHORT_SLOT},    {11, LSTA_APSD},      {12, LSTA_RADIO_MEASUREMENT}, {13, LSTA_DSSS_OFDM},
    {14, LSTA_DELAYED_BA},    {15, LSTA_IMMEDIATE_BA},
};

}  // namespace

u16 dot11_ie_sta_capability(const struct dot11_lsta_mib *sta) {
  u32 cap = 0;
  // The mask takes the low bit of the two-bit fields; without it their upper bit would spill into
  // the next capability bit.
  for (const auto &b : sta_cap_bits)
    cap |= (lsta_get(sta, b.field) & 1) << b.bit;
  return static_cast<u16>(cap);
}

void dot11_ie_read_capability(u16 capability, struct dot11_lsta_mib *sta) {
  // All ones fill a field of either width, so a two-bit field becomes 3 and its low bit reads back
  // as 1. Fields whose capability bit is clear are set to 0.
  for (const auto &b : sta_cap_bits)
    lsta_set(sta, b.field, (capability >> b.bit) & 1 ? 0xffffu : 0);
}

// BSS Max Idle Period and Channel Switch Announcement.

int dot11_ie_write_idle(const struct dot11_lsta_mib *sta, u8 *out, size_t room) {
  u16 period = sta->max_idle_period.get();
  if (period == 0)
    return 0;
  // The element is 5 bytes long, so room > 4 is enough. The size is returned in either case, as
  // put_element does.
  if (out && room > 4) {
    out[0] = DOT11_IE_MAX_IDLE;
    out[1] = 3;
    dot11_put_le16(out + 2, period);
    out[4] = 0;
  }
  return 5;
}

int dot11_ie_write_csa(const struct dot11_phy_mib *phy, const struct dot11_csa_settings *settings, u8 *out,
                       size_t room) {
  if (!settings->enabled)
    return 0;
  // Switch mode 0, the new channel and the count. The channel comes from phy, so the caller must
  // pass a record that already holds the target.
  const u8 body[3] = {0, phy->channel, settings->count};
  return put_element(out, room, DOT11_IE_CSA, body, sizeof body);
}

// List helpers.

bool dot11_ie_equal(const u8 *a, const u8 *b) { return a[1] == b[1] && memcmp(a, b, 2u + a[1]) == 0; }

// Returns the size the whole list needs, even beyond the buffer, so a result above size means
// truncation. With size 10, elements of 6 and 8 bytes copy 6 and 4 and return 14. Null entries are
// skipped.
size_t dot11_ie_copy_list(u8 *buffer, size_t size, const u8 *const *elements, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; i++) {
    const u8 *e = elements[i];
    if (!e)
      continue;
    size_t n = 2u + e[1];
    if (buffer && total < size)
      memcpy(buffer + total, e, std::min(n, size - total));
    total += n;
  }
  return total;
}

// An insertion sort in place. Returns the number of bytes at the end that do not form a whole
// element; they stay where they are, and 0 means that everything was sorted.
size_t dot11_ie_sort(u8 *elements, size_t length) {
  size_t pos = 0;
  while (length - pos >= 2) {
    size_t n = 2u + elements[pos + 1];
    if (n > length - pos)
      break;
    u8 id = elements[pos];
    // The first earlier element with a larger identifier.
    size_t q = 0;
    // Going past equal identifiers keeps elements with the same one in their original order.
    while (q < pos && elements[q] <= id)
      q += 2u + elements[q + 1];
    // Moves the current element in front of the larger ones and shifts those back by n:
    // identifiers 1, 48, 45 become 1, 45, 48. Everything before pos is sorted again afterwards.
    if (q < pos)
      std::rotate(elements + q, elements + pos, elements + pos + n);
    pos += n;
  }
  return length - pos;
}

// Expects a sorted list and puts the element behind those with an equal or smaller identifier. The
// buffer must have room for n more bytes, and element must not lie in the part that is moved,
// since it is copied after the move. Returns the new length.
size_t dot11_ie_insert(const u8 *element, u8 *elements, size_t length) {
  size_t n = 2u + element[1];
  size_t pos = 0;
  while (length - pos >= 2) {
    size_t m = 2u + elements[pos + 1];
    if (m > length - pos || elements[pos] > element[0])
      break;
    pos += m;
  }
  // An element list with a tail that does not parse gets the new element
  // before that tail.
  memmove(elements + pos + n, elements + pos, length - pos);
  memcpy(elements + pos, element, n);
  return length + n;
}

// HE Capabilities: built from and read into the HE MIB views, with the PPE
// Thresholds field.
#include <cassert>
#include <cerrno>
#include <cstring>

#include "wlan/ie.h"
#include "wlan/ie_bits.h"
#include "wlan/lmac_mib.h"

namespace {

// Body of the element after the extension id: HE MAC Capabilities (6
// bytes, bits 0-47), HE PHY Capabilities (11 bytes, bits 48-135), then the
// HE-MCS maps and the PPE Thresholds field.
constexpr size_t HE_CAPS_FIXED = 17;
// The six MAC bytes take bits 0 to 47, so adding PHY turns a bit number within the PHY
// capabilities into one counted from the start of the body.
constexpr unsigned PHY = 48;
// Bit 103, the top bit of byte 12. It has no row in he_bits because it mirrors no view field: the
// builder sets it once a PPE field has been written, and the parser tests it by itself.
constexpr unsigned PPE_PRESENT_BIT = PHY + 55;
// Compared with the element's length byte, which counts the extension id: 1 + 17 + 4 = 22.
constexpr size_t HE_CAPS_MIN_LEN = 22;  // extension id, capabilities, the 80 MHz maps

enum view_kind : u8 { CONFIG, BF, PHYV };
enum depends : u8 { NONE, SU_BFEE, SU_BFER };

// One row ties a u8 view field to a run of bits in the element. Building and parsing walk the same
// rows, so a changed row changes both directions together.
struct he_bit {
  view_kind view;
  u16 offset;     // of the u8 field in its view
  // Counted from the first MAC capabilities byte, after the extension id.
  u16 ebit;
  u8 ewidth;
  u8 count;       // the element carries the value minus one
  depends dep;    // written and read only with this beamforming role
};

// Each macro supplies a row's first two members, view and offset. The field named must be a u8,
// because it is read and written through a byte pointer.
#define C(f) CONFIG, static_cast<u16>(offsetof(struct dot11_mib_he_station_config, f))
#define B(f) BF, static_cast<u16>(offsetof(struct dot11_mib_he_beamforming, f))
#define P(f) PHYV, static_cast<u16>(offsetof(struct dot11_mib_he_phy, f))

// Bits without a row, such as 24, 33 and 45, go out as zero because the builder starts from a
// zeroed body, and the parser ignores them. Example: bfee_sts_80 at PHY + 34 is bit 82, so it
// fills bits 2 to 4 of byte 10.
constexpr he_bit he_bits[] = {
    {C(htc_he), 0, 1, 0, NONE},
    {C(twt_requester), 1, 1, 0, NONE},
    {C(twt_responder), 2, 1, 0, NONE},
    {C(dyn_frag_level), 3, 2, 0, NONE},
    {C(max_frag_msdus), 5, 3, 0, NONE},
    {C(min_frag_size), 8, 2, 0, NONE},
    {C(trigger_mac_padding), 10, 2, 0, NONE},
    {C(multi_tid_rx), 12, 3, 0, NONE},
    {C(link_adaptation), 15, 2, 0, NONE},
    {C(all_ack), 17, 1, 0, NONE},
    {C(trs), 18, 1, 0, NONE},
    {C(bsr), 19, 1, 0, NONE},
    {C(broadcast_twt), 20, 1, 0, NONE},
    {C(ba_bitmap_32), 21, 1, 0, NONE},
    {C(mu_cascading), 22, 1, 0, NONE},
    {C(ack_enabled_aggregation), 23, 1, 0, NONE},
    {C(om_control), 25, 1, 0, NONE},
    {C(ofdma_ra), 26, 1, 0, NONE},
    {C(ampdu_exp_ext), 27, 2, 0, NONE},
    {C(amsdu_fragmentation), 29, 1, 0, NONE},
    {C(flexible_twt_schedule), 30, 1, 0, NONE},
    {C(rx_control_frame_multibss), 31, 1, 0, NONE},
    {C(bsrp_bqrp_ampdu_aggregation), 32, 1, 0, NONE},
    {C(bqr), 34, 1, 0, NONE},
    {C(psr_responder), 35, 1, 0, NONE},
    {C(ndp_feedback_report), 36, 1, 0, NONE},
    {C(ops), 37, 1, 0, NONE},
    {C(amsdu_not_under_ba), 38, 1, 0, NONE},
    {C(multi_tid_tx), 39, 3, 0, NONE},
    {C(subchannel_selective_tx), 42, 1, 0, NONE},
    {C(ul_2x996_ru), 43, 1, 0, NONE},
    {C(om_control_ul_mu_disable_rx), 44, 1, 0, NONE},
    {P(punctured_sounding), 46, 1, 0, NONE},
    {C(he_vht_trigger_rx), 47, 1, 0, NONE},
    {P(channel_width_set), PHY + 1, 7, 0, NONE},
    {P(punctured_preamble_rx), PHY + 8, 4, 0, NONE},
    {P(device_class), PHY + 12, 1, 0, NONE},
    {P(ldpc_payload), PHY + 13, 1, 0, NONE},
    {P(su_ppdu_1x_ltf_08gi), PHY + 14, 1, 0, NONE},
    {P(midamble_max_nsts), PHY + 15, 2, 0, NONE},
    {P(ndp_4x_ltf_32gi), PHY + 17, 1, 0, NONE},
    {P(stbc_tx_80), PHY + 18, 1, 0, NONE},
    {P(stbc_rx_80), PHY + 19, 1, 0, NONE},
    {P(doppler_tx), PHY + 20, 1, 0, NONE},
    {P(doppler_rx), PHY + 21, 1, 0, NONE},
    {P(full_bw_ul_mu_mimo), PHY + 22, 1, 0, NONE},
    {P(partial_bw_ul_mu_mimo), PHY + 23, 1, 0, NONE},
    {P(dcm_tx_constellation), PHY + 24, 2, 0, NONE},
    {P(dcm_tx_nss), PHY + 26, 1, 0, NONE},
    {P(dcm_rx_constellation), PHY + 27, 2, 0, NONE},
    {P(dcm_rx_nss), PHY + 29, 1, 0, NONE},
    {P(rx_partial_bw_su_20mhz), PHY + 30, 1, 0, NONE},
    {B(su_beamformer), PHY + 31, 1, 0, NONE},
    {B(su_beamformee), PHY + 32, 1, 0, NONE},
    {B(mu_beamformer), PHY + 33, 1, 0, NONE},
    {B(bfee_sts_80), PHY + 34, 3, 1, SU_BFEE},
    {B(bfee_sts_160), PHY + 37, 3, 1, SU_BFEE},
    {B(sounding_80), PHY + 40, 3, 1, SU_BFER},
    {B(sounding_160), PHY + 43, 3, 1, SU_BFER},
    {B(ng16_su_feedback), PHY + 46, 1, 0, NONE},
    {B(ng16_mu_feedback), PHY + 47, 1, 0, NONE},
    {B(codebook_42_su_feedback), PHY + 48, 1, 0, NONE},
    {B(codebook_75_mu_feedback), PHY + 49, 1, 0, NONE},
    {B(triggered_su_feedback), PHY + 50, 1, 0, NONE},
    {B(triggered_mu_feedback), PHY + 51, 1, 0, NONE},
    {B(triggered_cqi_feedback), PHY + 52, 1, 0, NONE},
    {P(partial_bw_er), PHY + 53, 1, 0, NONE},
    {P(partial_bw_dl_mu_mimo), PHY + 54, 1, 0, NONE},
    {P(psr_sr), PHY + 56, 1, 0, NONE},
    {P(power_boost_factor), PHY + 57, 1, 0, NONE},
    {P(su_mu_ppdu_4x_ltf_08gi), PHY + 58, 1, 0, NONE},
    {B(max_nc), PHY + 59, 3, 0, NONE},
    {P(stbc_tx_160), PHY + 62, 1, 0, NONE},
    {P(stbc_rx_160), PHY + 63, 1, 0, NONE},
    {P(er_su_ppdu_4x_ltf_08gi), PHY + 64, 1, 0, NONE},
    {P(mhz20_in_40_2g4), PHY + 65, 1, 0, NONE},
    {P(mhz20_in_160), PHY + 66, 1, 0, NONE},
    {P(mhz80_in_160), PHY + 67, 1, 0, NONE},
    {P(er_su_ppdu_1x_ltf_08gi), PHY + 68, 1, 0, NONE},
    {P(midamble_2x_1x_ltf), PHY + 69, 1, 0, NONE},
    {P(dcm_max_ru), PHY + 70, 2, 0, NONE},
    {P(longer_16_sigb), PHY + 72, 1, 0, NONE},
    {B(nontriggered_cqi_feedback), PHY + 73, 1, 0, NONE},
    {P(tx_1024qam_lt242), PHY + 74, 1, 0, NONE},
    {P(rx_1024qam_lt242), PHY + 75, 1, 0, NONE},
    {P(rx_full_bw_su_compressed_sigb), PHY + 76, 1, 0, NONE},
    {P(rx_full_bw_su_noncompressed_sigb), PHY + 77, 1, 0, NONE},
};

#undef C
#undef B
#undef P

// Base addresses of the three views. A row's byte is of(view)[offset], which lets one loop reach
// fields of three different structs.
struct views {
  u8 *config;
  u8 *bf;
  u8 *phy;
  u8 *of(view_kind k) const { return k == CONFIG ? config : k == BF ? bf : phy; }
};

// Answers from the roles held in bf, so the parser must have stored the roles there before it asks
// about a dependent row.
bool role_present(const struct dot11_mib_he_beamforming *bf, depends dep) {
  return dep == NONE || (dep == SU_BFEE ? bf->su_beamformee : bf->su_beamformer);
}

// Packs eight 2-bit values, index s at bits 2s and 2s + 1. Example: {2, 2, 3, 3, 3, 3, 3, 3} gives
// 0xFFFA. The mask with 3 keeps a larger value from spilling into its neighbours.
u16 map_of(const u8 v[8]) {
  u16 map = 0;
  for (unsigned s = 0; s < 8; s++)
    map = static_cast<u16>(map | (v[s] & 3u) << (2 * s));
  return map;
}

// Inverse of map_of: 0xFFFA gives back 2, 2 and six 3s.
void map_to(u8 v[8], u16 map) {
  for (unsigned s = 0; s < 8; s++)
    v[s] = static_cast<u8>((map >> (2 * s)) & 3);
}

// Least-significant-bit-first writer and reader of the PPE Thresholds field.
struct bit_cursor {
  // Position relative to the pointer given to put and get, so successive calls must pass the same
  // base pointer.
  unsigned bit = 0;
  void put(u8 *out, unsigned width, u32 v) {
    ie_bits_put(out, bit, width, v);
    bit += width;
  }
  u32 get(const u8 *in, unsigned width) {
    u32 v = ie_bits_get(in, bit, width);
    bit += width;
    return v;
  }
};

// Seven header bits, then two 3-bit values for each stream and each RU in the mask, rounded up to
// bytes. Two streams with mask 3 need 7 + 2 * 2 * 6 = 31 bits, so 4 bytes.
unsigned ppe_field_size(unsigned nss, unsigned ru_mask) {
  unsigned bits = 7 + nss * static_cast<unsigned>(__builtin_popcount(ru_mask)) * 6;
  return (bits + 7) / 8;
}

// Builds one two-byte list entry. Both bytes are zeroed first so that no bits of an earlier
// content remain around the four fields.
void ppe_entry(u8 *e, unsigned stream, unsigned ru, unsigned ppet16, unsigned ppet8) {
  e[0] = e[1] = 0;
  dot11_bits_set(e, PPE_STREAM, stream);
  dot11_bits_set(e, PPE_RU, ru);
  dot11_bits_set(e, PPE_PPET16, ppet16);
  dot11_bits_set(e, PPE_PPET8, ppet8);
}

}  // namespace

// Turns the list of two-byte entries into the packed field and returns its size, or 0 if no entry
// has a stream from 1 to 8. The size is returned even when out is null or too small and nothing
// was written, so a caller must compare it with room.
int mib_config_ppe_thresh(const u8 *ppe, unsigned count, u8 *out, size_t room) {
  if (count > DOT11_PPE_MAX)
    count = DOT11_PPE_MAX;
  unsigned nss = 0, mask = 0;
  for (unsigned i = 0; i < count; i++) {
    unsigned stream = dot11_bits_get(ppe + 2 * i, PPE_STREAM);
    // The header stores the stream count minus one in three bits, so only 1 to 8 can be expressed.
    if (stream < 1 || stream > 8)
      continue;
    if (stream > nss)
      nss = stream;
    // The mask is shared by all streams: an RU listed for one stream makes the field carry a pair
    // for that RU in each stream.
    mask |= 1u << dot11_bits_get(ppe + 2 * i, PPE_RU);
  }
  if (nss == 0)
    return 0;
  unsigned size = ppe_field_size(nss, mask);
  if (!out || room < size)
    return static_cast<int>(size);
  // The puts below cover the header and the pairs; the clearing matters for the padding bits after
  // them, such as the last bit of a 31-bit field.
  memset(out, 0, size);
  bit_cursor c;
  c.put(out, 3, nss - 1);
  c.put(out, 4, mask);
  for (unsigned s = 1; s <= nss; s++) {
    for (unsigned ru = 0; ru < 4; ru++) {
      if (!(mask & (1u << ru)))
        continue;
      // A stream and RU combination that the list lacks is sent as 7 and 7. The search runs on
      // after a match, so the last of several duplicate entries wins.
      unsigned ppet16 = 7, ppet8 = 7;
      for (unsigned i = 0; i < count; i++) {
        const u8 *e = ppe + 2 * i;
        if (dot11_bits_get(e, PPE_STREAM) == s && dot11_bits_get(e, PPE_RU) == ru) {
          ppet16 = dot11_bits_get(e, PPE_PPET16);
          ppet8 = dot11_bits_get(e, PPE_PPET8);
        }
      }
      c.put(out, 3, ppet16);
      c.put(out, 3, ppet8);
    }
  }
  unsigned pi = (c.bit + 7) / 8;
  // The size was computed before writing; this checks that the loops wrote as many bytes as
  // ppe_field_size promised.
  assert(pi == size);
  return static_cast<int>(size);
}

// Builds the element in a local buffer and copies it out only if it fits whole. Returns the full
// size with the two header bytes, whether or not it was copied, and 0 if HE is not implemented.
// The ppe list may be null when ppe_count is 0, as it is then not read.
int dot11_ie_make_he_caps(const struct dot11_mib_he_station_config *config,
                          const struct dot11_mib_he_beamforming *bf, const struct dot11_mib_he_phy *phy,
                          const u8 *ppe, unsigned ppe_count, u8 *out, size_t room) {
  if (!config->implemented)
    return 0;
  // Extension id, fixed capabilities, three pairs of 2-byte maps, and space for the PPE field,
  // which takes 25 bytes for eight streams and four RUs (7 + 8 * 4 * 6 = 199 bits).
  u8 body[1 + HE_CAPS_FIXED + 12 + 32] = {};
  body[0] = DOT11_IE_EXT_HE_CAPS;
  u8 *caps = body + 1;
  // The parser writes through the same views type, so it holds plain pointers; the const is cast
  // away here, but this function only reads through them.
  views v = {const_cast<u8 *>(reinterpret_cast<const u8 *>(config)),
             const_cast<u8 *>(reinterpret_cast<const u8 *>(bf)), const_cast<u8 *>(reinterpret_cast<const u8 *>(phy))};
  for (const auto &f : he_bits) {
    u32 value = v.of(f.view)[f.offset];
    // Without its role a dependent field goes out as zero, whatever the view holds. With it, a
    // count of 4 is sent as 3, and a count of 0 stays 0 instead of wrapping to a field of all
    // ones.
    if (!role_present(bf, f.dep))
      value = 0;
    else if (f.count)
      value = value > 0 ? value - 1 : 0;
    ie_bits_put(caps, f.ebit, f.ewidth, value);
  }
  size_t len = 1 + HE_CAPS_FIXED;
  auto put_map = [&](const u8 m[8]) {
    dot11_put_le16(body + len, map_of(m));
    len += 2;
  };
  put_map(config->rx_mcs_80);
  put_map(config->tx_mcs_80);
  // These pairs are present only if the width set announces them, and in this order; the parser
  // uses the same bits to find where the next part starts.
  if (phy->channel_width_set & DOT11_HE_WIDTH_160) {
    put_map(config->rx_mcs_160);
    put_map(config->tx_mcs_160);
  }
  if (phy->channel_width_set & DOT11_HE_WIDTH_8080) {
    put_map(config->rx_mcs_8080);
    put_map(config->tx_mcs_8080);
  }
  int ppe_size = mib_config_ppe_thresh(ppe, ppe_count, body + len, sizeof body - len);
  if (ppe_size > 0) {
    // Set only after a field has been produced, so the bit and the field cannot disagree.
    ie_bits_put(caps, PPE_PRESENT_BIT, 1, 1);
    len += static_cast<size_t>(ppe_size);
  }
  size_t size = 2 + len;
  if (out && room >= size) {
    out[0] = DOT11_IE_EXTENSION;
    // The length byte counts the extension id but not the two header bytes.
    out[1] = static_cast<u8>(len);
    memcpy(out + 2, body, len);
  }
  return static_cast<int>(size);
}

// Decodes the element over copies of the caller's views and stores them only on success, so a
// failure leaves the three views unchanged, with errno set to EINVAL. The list and its count may
// already have been altered by then. Reads are bounded by the element's own length byte, so the
// caller must have checked that this many bytes are present.
int dot11_ie_parse_he_caps(const u8 *ie, struct dot11_mib_he_station_config *config,
                           struct dot11_mib_he_beamforming *bf, struct dot11_mib_he_phy *phy,
                           u8 ppe_out[2 * 32], unsigned *ppe_count) {
  // The length is tested before ie[2] is read, because an empty element has no extension id.
  if (ie[0] != DOT11_IE_EXTENSION || ie[1] < HE_CAPS_MIN_LEN || ie[2] != DOT11_IE_EXT_HE_CAPS) {
    errno = EINVAL;
    return -1;
  }
  const u8 *body = ie + 3;
  // The extension id is taken off, so len and pos both count from body.
  size_t len = ie[1] - 1u;
  struct dot11_mib_he_station_config c = *config;
  struct dot11_mib_he_beamforming b = *bf;
  struct dot11_mib_he_phy p = *phy;
  views v = {reinterpret_cast<u8 *>(&c), reinterpret_cast<u8 *>(&b), reinterpret_cast<u8 *>(&p)};
  // The beamforming roles first: the counts depend on them.
  for (int pass = 0; pass < 2; pass++) {
    for (const auto &f : he_bits) {
      // Pass 0 takes the rows without a role and pass 1 the rest. In pass 1 role_present then sees
      // the roles from this element, not those the caller's view held before.
      if ((f.dep != NONE) != (pass == 1))
        continue;
      u32 value = ie_bits_get(body, f.ebit, f.ewidth);
      // Reverses the builder: a carried 3 becomes 4, and without the role the bits are ignored. A
      // count of 0 with its role set does not survive a round trip, since it is sent as 0 and read
      // as 1.
      if (!role_present(&b, f.dep))
        value = 0;
      else if (f.count)
        value += 1;
      v.of(f.view)[f.offset] = static_cast<u8>(value);
    }
  }
  c.implemented = 1;
  size_t pos = HE_CAPS_FIXED;
  // No length check is needed here: the minimum of 22 leaves 21 bytes after the extension id, the
  // 17 fixed ones and these 4.
  map_to(c.rx_mcs_80, dot11_le16(body + pos));
  map_to(c.tx_mcs_80, dot11_le16(body + pos + 2));
  pos += 4;
  if (p.channel_width_set & DOT11_HE_WIDTH_160) {
    // pos never exceeds len at these checks, so the unsigned subtraction cannot wrap. When a width
    // is not announced its maps keep the caller's values, which dot11_ie_fix_he_caps then
    // overwrites.
    if (len - pos < 4)
      goto fail;
    map_to(c.rx_mcs_160, dot11_le16(body + pos));
    map_to(c.tx_mcs_160, dot11_le16(body + pos + 2));
    pos += 4;
  }
  if (p.channel_width_set & DOT11_HE_WIDTH_8080) {
    if (len - pos < 4)
      goto fail;
    map_to(c.rx_mcs_8080, dot11_le16(body + pos));
    map_to(c.tx_mcs_8080, dot11_le16(body + pos + 2));
    pos += 4;
  }
  *ppe_count = 0;
  // body + 6 is the first PHY byte, so the bit number is made relative to it.
  if (ie_bits_get(body + 6, PPE_PRESENT_BIT - PHY, 1)) {
    if (len - pos < 1)
      goto fail;
    const u8 *field = body + pos;
    // A first byte of 0x19 gives 1 + 1 = 2 streams and RU mask 3, a field of 4 bytes.
    unsigned nss = (field[0] & 7) + 1, mask = (field[0] >> 3) & 15;
    // The whole field is checked once, so the cursor reads below need no checks of their own.
    if (len - pos < ppe_field_size(nss, mask))
      goto fail;
    bit_cursor cur;
    // Skips the 3-bit stream count and the 4-bit mask already taken from the first byte.
    cur.bit = 7;
    unsigned n = 0;
    for (unsigned s = 1; s <= nss; s++) {
      for (unsigned ru = 0; ru < 4; ru++) {
        if (!(mask & (1u << ru)))
          continue;
        unsigned ppet16 = cur.get(field, 3);
        unsigned ppet8 = cur.get(field, 3);
        // Entries beyond the list's capacity are dropped without an error.
        if (n < DOT11_PPE_MAX)
          ppe_entry(ppe_out + 2 * n++, s, ru, ppet16, ppet8);
      }
    }
    *ppe_count = n;
  }
  *config = c;
  *bf = b;
  *phy = p;
  return 0;
fail:
  errno = EINVAL;
  return -1;
}

// Makes dependent fields agree with the widths and beamforming roles, in place. The parser needs
// it afterwards because it leaves the maps of absent widths as they were.
void dot11_ie_fix_he_caps(struct dot11_mib_he_station_config *c, struct dot11_mib_he_beamforming *bf,
                          struct dot11_mib_he_phy *phy) {
  u8 width = phy->channel_width_set;
  // map_of packs eight 3s as 0xFFFF.
  if (!(width & DOT11_HE_WIDTH_160)) {
    memset(c->rx_mcs_160, 3, 8);
    memset(c->tx_mcs_160, 3, 8);
  }
  if (!(width & DOT11_HE_WIDTH_8080)) {
    memset(c->rx_mcs_8080, 3, 8);
    memset(c->tx_mcs_8080, 3, 8);
  }
  if (!bf->su_beamformee) {
    bf->bfee_sts_80 = bf->bfee_sts_160 = 0;
    bf->ng16_su_feedback = bf->ng16_mu_feedback = 0;
    bf->codebook_42_su_feedback = bf->codebook_75_mu_feedback = 0;
    bf->triggered_su_feedback = bf->triggered_mu_feedback = 0;
    bf->max_nc = 0;
  }
  // The MU beamformer role is cleared as well when the SU role is missing.
  if (!bf->su_beamformer) {
    bf->sounding_80 = bf->sounding_160 = 0;
    bf->mu_beamformer = 0;
  }
  // The 160 MHz fields stay if either wide mode is announced, and go only when both are missing.
  if (!(width & (DOT11_HE_WIDTH_160 | DOT11_HE_WIDTH_8080))) {
    bf->bfee_sts_160 = bf->sounding_160 = 0;
    phy->stbc_tx_160 = phy->stbc_rx_160 = 0;
  }
  if (phy->dcm_tx_constellation == 0)
    phy->dcm_tx_nss = 0;
  if (phy->dcm_rx_constellation == 0)
    phy->dcm_rx_nss = 0;
}

namespace {

// HE Capabilities from the views of a BSS record or a station record, with
// the record's PPE thresholds or without them.
int write_he_caps(const struct dot11_lmac_mib *bss, const struct dot11_lsta_mib *sta, bool ppe_thresholds, u8 *out,
                  size_t room) {
  struct dot11_mib_he_station_config c;
  struct dot11_mib_he_beamforming bf;
  struct dot11_mib_he_phy phy;
  // Cleared first, so a field that a getter leaves alone reaches the element as zero and not as
  // stack contents.
  memset(&c, 0, sizeof c);
  memset(&bf, 0, sizeof bf);
  memset(&phy, 0, sizeof phy);
  mib_get_he_station_config(&c, bss, sta);
  mib_get_he_beamforming(&bf, bss, sta);
  mib_get_he_phy(&phy, bss, sta);
  unsigned count = 0;
  // With thresholds off the list is null and the count 0, so the builder adds no PPE field and
  // leaves its presence bit clear.
  const u8 *ppe = ppe_thresholds ? mib_ppe_thresholds(bss, sta, &count) : nullptr;
  return dot11_ie_make_he_caps(&c, &bf, &phy, ppe, count, out, room);
}

}  // namespace

int dot11_ie_write_he_caps(const struct dot11_lmac_mib *mib, u8 *out, size_t room) {
  return write_he_caps(mib, nullptr, true, out, room);
}

int dot11_ie_write_sta_he_caps(const struct dot11_lsta_mib *sta, u8 *out, size_t room) {
  return write_he_caps(nullptr, sta, true, out, room);
}

int dot11_ie_write_sta_he_caps_without_ppe(const struct dot11_lsta_mib *sta, u8 *out, size_t room) {
  return write_he_caps(nullptr, sta, false, out, room);
}

// Starts from the station's current views, lays the element over them, repairs dependent fields
// and stores the result with the new PPE list. If parsing fails it returns before the store, so
// the record keeps its old values.
int dot11_ie_read_he_caps(const u8 *ie, struct dot11_lsta_mib *sta) {
  struct dot11_mib_he_station_config c;
  struct dot11_mib_he_beamforming bf;
  struct dot11_mib_he_phy phy;
  memset(&c, 0, sizeof c);
  memset(&bf, 0, sizeof bf);
  memset(&phy, 0, sizeof phy);
  mib_get_he_station_config(&c, nullptr, sta);
  mib_get_he_beamforming(&bf, nullptr, sta);
  mib_get_he_phy(&phy, nullptr, sta);
  u8 ppe[2 * DOT11_PPE_MAX];
  unsigned count = 0;
  if (dot11_ie_parse_he_caps(ie, &c, &bf, &phy, ppe, &count) < 0)
    return -1;
  // Must come between parsing and storing, or maps from the record's earlier state would be kept
  // for widths the element does not announce.
  dot11_ie_fix_he_caps(&c, &bf, &phy);
  mib_set_station(sta, nullptr, &c, &bf, &phy, ppe, count);
  return 0;
}

// The same sequence as dot11_ie_read_he_caps, applied to a BSS record: the getters get the record
// as their BSS argument and a null station.
int dot11_ie_read_radio_he_caps(const u8 *ie, struct dot11_lmac_mib *mib) {
  struct dot11_mib_he_station_config c;
  struct dot11_mib_he_beamforming bf;
  struct dot11_mib_he_phy phy;
  memset(&c, 0, sizeof c);
  memset(&bf, 0, sizeof bf);
  memset(&phy, 0, sizeof phy);
  mib_get_he_station_config(&c, mib, nullptr);
  mib_get_he_beamforming(&bf, mib, nullptr);
  mib_get_he_phy(&phy, mib, nullptr);
  u8 ppe[2 * DOT11_PPE_MAX];
  unsigned count = 0;
  if (dot11_ie_parse_he_caps(ie, &c, &bf, &phy, ppe, &count) < 0)
    return -1;
  dot11_ie_fix_he_caps(&c, &bf, &phy);
  mib_set_bss(mib, &c, &bf, &phy, ppe, count);
  return 0;
}

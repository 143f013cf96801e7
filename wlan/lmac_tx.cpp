// Low-MAC transmit chain: frames from the BSS to a station, from the
// high-level side or generated here; the association is completed here.
#include <cstring>

#include "wlan/frame.h"
#include "wlan/lmac_impl.h"
#include "wlan/lmac_mib.h"
#include "wlan/mgmt.h"
#include "wlan/print.h"

namespace {

bool generated(const struct packet *f) { return dot11_lmac_flags(f) & DOT11_LMAC_GENERATED; }
// The lowest bit of the first octet marks multicast addresses, the broadcast address among them.
bool group(const u8 *a) { return a[0] & 1; }

// Counts and delivers as the function of this name on the receive side does: 0 leaves sending to a
// waiting caller, -1 means the frame was sent here. The group pseudo-station has a frame counter
// of its own and no octets are counted for it.
int pass(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  if (group(sta->mib.sta)) {
    sta->mib.tx_group_frames.set(sta->mib.tx_group_frames.get() + 1);
    bss->mib.tx_group_frames.set(bss->mib.tx_group_frames.get() + 1);
  } else {
    sta->mib.tx_frames.set(sta->mib.tx_frames.get() + 1);
    bss->mib.tx_frames.set(bss->mib.tx_frames.get() + 1);
    sta->mib.tx_octets.set(sta->mib.tx_octets.get() + frame->length);
    bss->mib.tx_octets.set(bss->mib.tx_octets.get() + frame->length);
  }
  if (caller_waits)
    return 0;
  bss->ops.send_frame(sta, frame);
  return -1;
}

const char *summary(const struct packet *f, char *text, size_t size) {
  return dot11_print_frame(f->data, f->length, text, size);
}

// Option pairs ANDed between station and BSS at association.
struct option_pair {
  dot11_bits sta, bss;
};
constexpr option_pair HT_OPTIONS[] = {
    {LSTA_40MHZ, LMAC_40MHZ},         {LSTA_LDPC, LMAC_LDPC},
    {LSTA_GREENFIELD, LMAC_GREENFIELD}, {LSTA_SGI20, LMAC_SGI20},
    {LSTA_SGI40, LMAC_SGI40},         {LSTA_HT_DELAYED_BA, LMAC_HT_DELAYED_BA},
    {LSTA_AMSDU_7935, LMAC_AMSDU_7935}, {LSTA_DSSS_CCK_40, LMAC_DSSS_CCK_40},
    {LSTA_LSIG_TXOP, LMAC_LSIG_TXOP}, {LSTA_PCO, LMAC_PCO},
    {LSTA_HTC, LMAC_HTC},             {LSTA_RD_RESPONDER, LMAC_RD_RESPONDER},
};
constexpr option_pair VHT_OPTIONS[] = {
    {LSTA_VHT_SGI80, LMAC_VHT_SGI80},       {LSTA_VHT_SGI160, LMAC_VHT_SGI160},
    {LSTA_VHT_RX_LDPC, LMAC_VHT_RX_LDPC},   {LSTA_VHT_TX_STBC, LMAC_VHT_TX_STBC},
    {LSTA_VHT_SU_BFER, LMAC_VHT_SU_BFER},   {LSTA_VHT_SU_BFEE, LMAC_VHT_SU_BFEE},
    {LSTA_VHT_MU_BFER, LMAC_VHT_MU_BFER},   {LSTA_VHT_MU_BFEE, LMAC_VHT_MU_BFEE},
    {LSTA_VHT_TXOP_PS, LMAC_VHT_TXOP_PS},   {LSTA_VHT_HTC, LMAC_VHT_HTC},
    {LSTA_VHT_RX_ANTENNA, LMAC_VHT_RX_ANTENNA}, {LSTA_VHT_TX_ANTENNA, LMAC_VHT_TX_ANTENNA},
};
// Unlike the pairs above, these are graded values, so both sides settle on the smaller one.
constexpr option_pair VHT_LIMITS[] = {
    {LSTA_VHT_MAX_MPDU, LMAC_VHT_MAX_MPDU}, {LSTA_VHT_WIDTH, LMAC_VHT_WIDTH},
    {LSTA_VHT_AMPDU_EXP, LMAC_VHT_AMPDU_EXP}, {LSTA_VHT_LINK_ADAPT, LMAC_VHT_LINK_ADAPT},
    {LSTA_VHT_SOUNDING, LMAC_VHT_SOUNDING}, {LSTA_VHT_BFEE_STS, LMAC_VHT_BFEE_STS},
};
// Applied after the HT, VHT and HE steps, so a feature the BSS has switched off ends up off
// whatever those steps found.
constexpr option_pair FLAGS[] = {
    {LSTA_OFDM, LMAC_OFDM}, {LSTA_ERP, LMAC_ERP}, {LSTA_HT, LMAC_HT}, {LSTA_VHT, LMAC_VHT},
    {LSTA_HE, LMAC_HE},     {LSTA_QOS, LMAC_QOS}, {LSTA_WMM, LMAC_WMM},
};

// Returns the first element with this identifier, or null. An element whose body runs past the end
// stops the search, so the whole body of a result can be read.
const u8 *find_ie(const u8 *ies, size_t length, u8 id) {
  const u8 *e = ies, *end = ies + length;
  while (end - e >= 2 && e + 2 + e[1] <= end) {
    if (e[0] == id)
      return e;
    e += 2 + e[1];
  }
  return nullptr;
}

// HE Capabilities share one identifier with other extended elements and are told apart by the
// first body byte, so a body of at least one byte is required before that is read.
const u8 *find_he_caps(const u8 *ies, size_t length) {
  const u8 *e = ies, *end = ies + length;
  while (end - e >= 2 && e + 2 + e[1] <= end) {
    if (e[0] == DOT11_IE_EXTENSION && e[1] >= 1 && e[2] == DOT11_IE_EXT_HE_CAPS)
      return e;
    e += 2 + e[1];
  }
  return nullptr;
}

// The association procedure for the cached request; 0, or -1 with the
// station record as it was.
int associate(struct dot11_lmac_sta *sta) {
  struct dot11_lmac_bss *bss = sta->bss;
  struct dot11_lsta_mib &m = sta->mib;
  // The steps below write straight into the station record. This copy lets each failure undo them
  // at once.
  const struct dot11_lsta_mib keep = m;
  const struct packet *req = sta->cached_assoc[0];
  // This ID is a proposal placed in the record for the associated operation to see. It is claimed
  // in the pool further down, once that operation has returned the ID to use.
  int aid = dot11_aid_alloc(bss->aid_pool);
  u8 subtype = dot11_fc_subtype(dot11_fc_of(req->data));
  size_t offset = subtype == DOT11_REASSOC_REQ ? 34 : 28;
  // The elements are read from a scratch copy: the MCS intersection
  // changes them, and the cached request must keep comparing equal to a
  // retransmission of it.
  u8 ies[2048];
  // A request shorter than its fixed part gives length 0 here and fails in the next test, before
  // anything is copied.
  size_t length = req->length > offset ? req->length - offset : 0;
  if (aid < 0 || length > sizeof ies || req->length < offset)
    goto fail;
  memcpy(ies, req->data + offset, length);
  m.aid.set(static_cast<u16>(aid));
  // Capability and listen interval are the two fixed fields after the 24-byte header, at 24 and
  // 26.
  m.listen_interval.set(dot11_le16(req->data + 26));
  dot11_ie_read_capability(dot11_le16(req->data + 24), &m);
  {
    const u8 *e = ies, *end = ies + length;
    while (end - e >= 2 && e + 2 + e[1] <= end) {
      // An element without a parser is ignored, but one that its parser rejects fails the whole
      // association.
      dot11_ie_parser parse = dot11_ie_parsers[dot11_ie_order(e)];
      if (parse && parse(e, &m) < 0)
        goto fail;
      e += 2 + e[1];
    }
  }
  // ERP is derived: the station counts as such if its rates include OFDM and the BSS runs ERP. It
  // must follow the parsers, which supply the OFDM flag.
  lsta_set(&m, LSTA_ERP, lsta_get(&m, LSTA_OFDM) && lmac_get(&bss->mib, LMAC_ERP));
  // The station's list is reduced to the rates both sides support and rewritten in table order.
  // The bitmap is built first because the list is then cleared in place. With bits 0, 1 and 4 from
  // the station and 0 and 1 in the BSS, two rates remain.
  if (m.num_rates) {
    u16 have = 0;
    for (unsigned i = 0; i < m.num_rates && i < 12; i++) {
      int bit = dot11_lmac_rate_bit(m.rates[i]);
      if (bit >= 0)
        have = static_cast<u16>(have | 1u << bit);
    }
    unsigned listed = m.num_rates, n = 0;
    memset(m.rates, 0, sizeof m.rates);
    for (unsigned j = 0; j < 12 && n < listed; j++)
      if ((have & bss->supported_rates) & (1u << j))
        m.rates[n++] = dot11_lmac_rates[j];
    m.num_rates = static_cast<u8>(n);
  }
  // The MCS sets are intersected in the scratch element and the result is read back into the
  // record. If no MCS is left in common, the station goes on without HT.
  if (lsta_get(&m, LSTA_HT)) {
    // The cast is sound because the pointer leads into the local array, which is writable.
    u8 *ht = const_cast<u8 *>(find_ie(ies, length, DOT11_IE_HT_CAPS));
    const u8 *ours = bss->ies[DOT11_SLOT_HT_CAPS];
    bool any = false;
    if (ht && ours && ht[1] >= 13 && ours[1] >= 13)
      for (unsigned i = 0; i < 10; i++)
        any |= (ht[5 + i] &= ours[5 + i]) != 0;
    lsta_set(&m, LSTA_HT, any);
    // The first parse stored the station's full set; clear it so that no MCS outside the
    // intersection remains.
    memset(m.ht_mcs, 0, sizeof m.ht_mcs);
    if (any && dot11_ie_read_ht_caps(ht, &m) < 0)
      goto fail;
    // Must follow the second reading, which sets the options from the station's element again.
    for (const auto &o : HT_OPTIONS)
      lsta_set(&m, o.sta, lsta_get(&m, o.sta) & lmac_get(&bss->mib, o.bss));
    // Space-time coding works across the link: the station may transmit with it only if the BSS
    // can receive it, and the other way round below.
    if (!lmac_get(&bss->mib, LMAC_RX_STBC_VALID))
      lsta_set(&m, LSTA_TX_STBC, 0);
    if (!lmac_get(&bss->mib, LMAC_TX_STBC))
      lsta_set(&m, LSTA_RX_STBC, 0);
    u32 feedback = lsta_get(&m, LSTA_MCS_FEEDBACK), limit = lmac_get(&bss->mib, LMAC_MCS_FEEDBACK);
    lsta_set(&m, LSTA_MCS_FEEDBACK, feedback & limit);
  }
  if (lsta_get(&m, LSTA_VHT)) {
    const u8 *vht = find_ie(ies, length, DOT11_IE_VHT_CAPS);
    const u8 *ours = bss->ies[DOT11_SLOT_VHT_CAPS];
    u32 merged = 0xFFFF;
    // The map at byte 10 of our element is what we transmit, the one at byte 6 of the station's is
    // what it receives. A result of 0xFFFF, with each stream marked as unsupported, means nothing
    // in common and turns VHT off.
    if (vht && ours && vht[1] >= 12 && ours[1] >= 12)
      merged = dot11_mcs_map_merge(dot11_le16(ours + 10), dot11_le16(vht + 6)) & 0xFFFF;
    bool keep_vht = merged != 0xFFFF;
    lsta_set(&m, LSTA_VHT, keep_vht);
    memset(m.vht_rx_mcs, 0, sizeof m.vht_rx_mcs);
    memset(m.vht_tx_mcs, 0, sizeof m.vht_tx_mcs);
    m.vht_rx_highest_rate.set(0);
    m.vht_tx_highest_rate.set(0);
    if (keep_vht && dot11_ie_read_vht_caps(vht, &m) < 0)
      goto fail;
    for (const auto &o : VHT_OPTIONS)
      lsta_set(&m, o.sta, lsta_get(&m, o.sta) & lmac_get(&bss->mib, o.bss));
    for (const auto &o : VHT_LIMITS) {
      u32 a = lsta_get(&m, o.sta), b = lmac_get(&bss->mib, o.bss);
      // A station value of 2 against 1 for the BSS gives 1.
      lsta_set(&m, o.sta, a < b ? a : b);
    }
  }
  if (lsta_get(&m, LSTA_HE)) {
    const u8 *he = find_he_caps(ies, length);
    const u8 *ours = bss->ies[DOT11_SLOT_HE_CAPS];
    u32 merged = 0xFFFF;
    if (he && ours) {
      // MCS maps after the identifier extension, 6 bytes of MAC and 11 of
      // PHY capabilities: receive and transmit for up to 80 MHz, then for
      // 160 and for 80+80 MHz when the channel width set announces them.
      // Each side's 80+80 maps follow its 160 MHz maps only when it has
      // them: the offsets are each side's own.
      bool w160 = he[9] & 0x08, w8080 = he[9] & 0x10;
      bool o160 = ours[9] & 0x08, o8080 = ours[9] & 0x10;
      // Size of the maps each side must carry: 4 bytes, plus 4 for each wider mode it announces. A
      // station with both modes needs 12, so its element must be at least 30 bytes long. The 18
      // counts the identifier extension and the capabilities before the maps.
      size_t need = 4u + (w160 ? 4 : 0) + (w8080 ? 4 : 0);
      size_t mine = 4u + (o160 ? 4 : 0) + (o8080 ? 4 : 0);
      if (he[1] >= 18 + need && ours[1] >= 18 + mine) {
        merged = dot11_mcs_map_merge(dot11_le16(he + 20), dot11_le16(ours + 22)) & 0xFFFF;
        // The 80+80 MHz maps move up by 4 bytes when the 160 MHz maps precede them.
        const size_t he_8080 = w160 ? 28 : 24, ours_8080 = o160 ? 28 : 24;
        // A width counts only if both sides have it. Since 0xFFFF stands for nothing in common,
        // the AND stays at 0xFFFF only if no compared width has a common stream, and then HE is
        // turned off.
        if (w160 && o160)
          merged &= dot11_mcs_map_merge(dot11_le16(he + 24), dot11_le16(ours + 26));
        if (w8080 && o8080)
          merged &= dot11_mcs_map_merge(dot11_le16(he + he_8080), dot11_le16(ours + ours_8080 + 2));
      }
    }
    bool keep_he = merged != 0xFFFF;
    lsta_set(&m, LSTA_HE, keep_he);
    memset(reinterpret_cast<u8 *>(&m) + LSTA_HE_MCS, 0, 48);
    if (keep_he && dot11_ie_read_he_caps(he, &m) < 0)
      goto fail;
  }
  for (const auto &o : FLAGS)
    lsta_set(&m, o.sta, lsta_get(&m, o.sta) & lmac_get(&bss->mib, o.bss));
  {
    // Called last, with the negotiated record complete, as it may inspect the station; its result
    // is the association ID. ID 1 is bit 0 of the first pool word and ID 33 is bit 0 of the
    // second.
    int r = bss->ops.associated(sta);
    // An ID outside the pool or one already in use would leave the pool and
    // the associated count disagreeing: refuse it.
    if (r < 1 || r > static_cast<int>(DOT11_AID_MAX) || (bss->aid_pool[(r - 1) / 32] & (1u << ((r - 1) % 32))))
      goto fail;
    dot11_aid_set(bss->aid_pool, r);
    m.aid.set(static_cast<u16>(r));
  }
  // Both idle clocks restart here; otherwise silence from before the association could disconnect
  // the station at the first check.
  m.last_rx.set(dot11_lmac_now_s());
  m.last_tx.set(dot11_lmac_now_s());
  bss->mib.associated.set(static_cast<u16>(bss->mib.associated.get() + 1));
  // The bit must be set before the two timers, which start only for an associated station.
  sta->state |= DOT11_LMAC_ASSOCIATED;
  dot11_lmac_start_liveness(sta, 0);
  dot11_lmac_start_inactivity(sta, 0);
  LMAC_LOG(bss, 1, "STA " LMAC_MACF "%s%s%s%s%s%s associated with AID %u", LMAC_MAC(m.sta),
           lsta_get(&m, LSTA_ERP) ? " ERP" : lsta_get(&m, LSTA_OFDM) ? " OFDM" : "", lsta_get(&m, LSTA_HT) ? " HT" : "",
           lsta_get(&m, LSTA_VHT) ? " VHT" : "", lsta_get(&m, LSTA_HE) ? " HE" : "",
           lsta_get(&m, LSTA_QOS) ? " QoS" : "", lsta_get(&m, LSTA_WMM) ? " WMM" : "", m.aid.get());
  return 0;
fail:
  // Restoring the record is enough: the pool, the associated count and the state bits are changed
  // after the last point that can fail.
  m = keep;
  return -1;
}

// Screens a response from the high-level side against the pending request. On 0 the response goes
// on to the station; on -1 it ends here.
int handle_assoc_resp(struct dot11_lmac_sta *sta, struct packet *frame) {
  struct dot11_lmac_bss *bss = sta->bss;
  const struct packet *req = sta->cached_assoc[0];
  char text[256];
  // The request was forgotten or has expired, so nobody waits for this response.
  if (!req) {
    LMAC_LOG(bss, 2, "Dropping stale %s for " LMAC_MACF, summary(frame, text, sizeof text), LMAC_MAC(sta->mib.sta));
    return -1;
  }
  bool reassoc_req = dot11_fc_subtype(dot11_fc_of(req->data)) == DOT11_REASSOC_REQ;
  bool reassoc_resp = dot11_fc_subtype(dot11_fc_of(frame->data)) == DOT11_REASSOC_RESP;
  if (reassoc_req != reassoc_resp) {
    LMAC_LOG(bss, 3, "Dropping unexpected %s for " LMAC_MACF, summary(frame, text, sizeof text),
             LMAC_MAC(sta->mib.sta));
    return -1;
  }
  // Stopped only after the response is known to match, so that a stray one does not end the
  // retransmission of the pending request.
  lmac_timer_stop(sta, &sta->assoc_timer);
  const u8 *idle = find_ie(frame->data + DOT11_ASSOC_RESP_FIXED, frame->length - DOT11_ASSOC_RESP_FIXED, DOT11_IE_MAX_IDLE);
  // The element body is a 2-byte period and one options byte; a period of 0 is ignored. For a
  // station not yet associated the start below merely stops the timer, and associate starts it.
  if (idle && idle[1] == 3 && dot11_le16(idle + 2) != 0) {
    u16 period = dot11_le16(idle + 2);
    sta->mib.max_idle_period.set(period);
    LMAC_LOG(bss, 3, "Max idle period for STA " LMAC_MACF " set to %u sec", LMAC_MAC(sta->mib.sta),
             static_cast<unsigned>((period * 1024000ull + 500000) / 1000000));
    dot11_lmac_start_liveness(sta, 0);
  }
  // The usual case: the high-level side answered first, and its response is reduced here before
  // txh_assoc_resp adds the BSS elements.
  if (!(sta->state & DOT11_LMAC_ASSOCIATED)) {
    dot11_lmac_reduce_ies(frame);
    return 0;
  }
  // The low MAC has already accepted the station. A success from above then tells it nothing new
  // and is swallowed, while a failure has to take the association back.
  u16 status = dot11_le16(frame->data + 26);
  if (status != 0) {
    LMAC_LOG(bss, 2, "Sending Disassoc to " LMAC_MACF " due to remote Assoc-Resp failure with status %u",
             LMAC_MAC(sta->mib.sta), status);
    dot11_lmac_send_disassoc(sta, 2);
    lmac_forget_assoc(sta);
  } else {
    LMAC_LOG(bss, 3, "Swallowing remote %s from " LMAC_MACF, summary(frame, text, sizeof text), LMAC_MAC(sta->mib.sta));
  }
  return -1;
}

// Common end of responses from above and of those generated here. Success is sent only after
// associate has worked; if something fails on the way, the same frame is turned into a refusal.
int txh_assoc_resp(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  if (!generated(frame) && handle_assoc_resp(sta, frame) < 0)
    return -1;
  dot11_put_le16(frame->data + 24, bss->capability);
  u16 status = dot11_le16(frame->data + 26);
  // A refusal needs no association. The pending request is dropped, so its timer callback finds
  // nothing to answer.
  if (status != 0) {
    bss->mib.assoc_fail_status.set(status);
    sta->mib.assoc_fail_status.set(status);
    if (!(sta->state & DOT11_LMAC_ASSOCIATED))
      lmac_forget_assoc(sta);
    return pass(sta, frame, caller_waits);
  }
  // associate reads the cached request, so a success cannot be handled without one.
  if (!sta->cached_assoc[0])
    return -1;
  bool procedure = false;
  if (dot11_lmac_augment_ies(sta, frame, DOT11_LMAC_MASK_ASSOC) < 0) {
    LMAC_ALWAYS(bss, "Out of buffer space");
  } else if (!(sta->state & DOT11_LMAC_ASSOCIATED) && associate(sta) < 0) {
    procedure = true;
  } else {
    char text[256];
    // Reached also when the station was associated before; associate is then not run a second
    // time.
    dot11_lmac_authenticate(sta);
    // The association ID is sent with its two top bits set: ID 5 goes out as 0xC005.
    dot11_put_le16(frame->data + 28, static_cast<u16>(sta->mib.aid.get() | 0xC000));
    LMAC_LOG(bss, 3, "Augment %s to STA " LMAC_MACF, summary(frame, text, sizeof text), LMAC_MAC(sta->mib.sta));
    // Cached after the ID and the elements are in place, so that rxh_cache can resend it as it is.
    dot11_lmac_cache(&sta->cached_assoc[1], frame);
    sta->assoc_resp_time = dot11_lmac_now_ms();
    return pass(sta, frame, caller_waits);
  }
  if (procedure)
    LMAC_ALWAYS(bss, "Association of STA " LMAC_MACF " failed", LMAC_MAC(sta->mib.sta));
  bss->mib.assoc_fail_status.set(17);
  sta->mib.assoc_fail_status.set(17);
  lmac_forget_assoc(sta);
  // The high-level side may have accepted the station already, so it is told that the station has
  // left.
  dot11_lmac_recv_disassoc(sta, 5);
  dot11_put_le16(frame->data + 26, 17);
  // A refusal carries no elements: cut everything after the fixed fields, including what was just
  // added.
  packet_trim(frame, frame->length - DOT11_ASSOC_RESP_FIXED);
  return pass(sta, frame, caller_waits);
}

// Lets a response through when it answers the pending request. A success is cached and
// authenticates the station; a refusal is passed on uncached.
int txh_auth(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  char text[256];
  if (!generated(frame)) {
    const struct packet *req = sta->cached_auth[0];
    if (!req) {
      LMAC_LOG(bss, 2, "Dropping stale %s for " LMAC_MACF, summary(frame, text, sizeof text), LMAC_MAC(sta->mib.sta));
      return -1;
    }
    bool is_auth = dot11_fc_subtype(dot11_fc_of(req->data)) == DOT11_AUTH && req->length >= DOT11_AUTH_FIXED;
    // The response must name the same algorithm and the next transaction: a request with
    // transaction 1 expects 2. An Action frame in the slot is not answered by an Authentication.
    if (!is_auth || dot11_le16(req->data + 24) != dot11_le16(frame->data + 24) ||
        dot11_le16(frame->data + 26) != static_cast<u16>(dot11_le16(req->data + 26) + 1)) {
      LMAC_LOG(bss, 3, "Dropping unexpected %s for " LMAC_MACF, summary(frame, text, sizeof text),
               LMAC_MAC(sta->mib.sta));
      return -1;
    }
    lmac_timer_stop(sta, &sta->auth_timer);
    // The timer callback has already answered for the high-level side. A late success is swallowed
    // and a late refusal becomes a Deauthentication.
    if (sta->state & DOT11_LMAC_AUTHENTICATED) {
      u16 status = dot11_le16(frame->data + 28);
      if (status != 0) {
        LMAC_LOG(bss, 3, "Sending Deauth to " LMAC_MACF " due to remote Auth failure with status %u",
                 LMAC_MAC(sta->mib.sta), status);
        dot11_lmac_send_deauth(sta, 2);
      } else {
        LMAC_LOG(bss, 3, "Swallowing remote %s from " LMAC_MACF, summary(frame, text, sizeof text),
                 LMAC_MAC(sta->mib.sta));
      }
      return -1;
    }
  }
  if (dot11_le16(frame->data + 28) != 0)
    return pass(sta, frame, caller_waits);
  // Without a pending request there is nothing that a success could answer, so the station must
  // not become authenticated by it.
  if (!sta->cached_auth[0])
    return -1;
  dot11_lmac_cache(&sta->cached_auth[1], frame);
  sta->auth_resp_time = dot11_lmac_now_ms();
  dot11_lmac_authenticate(sta);
  return pass(sta, frame, caller_waits);
}

int txh_probe_resp(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  char text[512];
  // The first response from above supplies the BSS configuration. Once an SSID is stored,
  // send_probe_resp answers requests itself.
  if (!bss->ies[DOT11_SLOT_SSID]) {
    const u8 *ies = frame->data + DOT11_BEACON_FIXED;
    size_t length = frame->length - DOT11_BEACON_FIXED;
    LMAC_LOG(bss, 1, "Configure high-level MAC IEs from remote Probe-Resp: %s",
             dot11_print_ies(ies, length, true, text, sizeof text));
    if (dot11_lmac_config_bss(bss, ies, length) < 0)
      return -1;
    if (bss->ops.beacon_refresh)
      bss->ops.beacon_refresh(bss);
  }
  // First reduce the elements from above, then add our own, so that the station sees the values of
  // this BSS. Beacon interval and capability follow the 8-byte timestamp, at 32 and 34.
  dot11_lmac_reduce_ies(frame);
  dot11_put_le16(frame->data + 32, bss->beacon_interval);
  dot11_put_le16(frame->data + 34, bss->capability);
  if (dot11_lmac_augment_ies(sta, frame, DOT11_LMAC_MASK_PROBE) < 0) {
    LMAC_ALWAYS(bss, "Out of buffer space");
    return -1;
  }
  LMAC_LOG(bss, 3, "Augment %s to STA " LMAC_MACF, summary(frame, text, sizeof text), LMAC_MAC(sta->mib.sta));
  return pass(sta, frame, caller_waits);
}

int txh_action(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  if (frame->length <= 24) {
    sta->bss->drops.short_action++;
    LMAC_LOG(sta->bss, 1, "Discarding malformed MLME %s frame %u bytes", dot11_frame_name(dot11_fc_of(frame->data)),
             frame->length);
    return -1;
  }
  u8 category = frame->data[24];
  if (category == 6) {
    // The exchange is answered: stop repeating the request upwards, and keep the response for a
    // station that asks again.
    lmac_timer_stop(sta, &sta->auth_timer);
    dot11_lmac_cache(&sta->cached_auth[1], frame);
    sta->auth_resp_time = dot11_lmac_now_ms();
    return pass(sta, frame, caller_waits);
  }
  LMAC_LOG(sta->bss, 3, "Dropping Action frame of category %u (%s) to STA " LMAC_MACF, category,
           dot11_category_name(category), LMAC_MAC(sta->mib.sta));
  return -1;
}

int tx_mgmt(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  u16 fc = dot11_fc_of(frame->data);
  u8 subtype = dot11_fc_subtype(fc);
  // As on the receive side, the handlers read and write frame->data by offset and need the frame
  // in one piece.
  if (packet_headsize(frame) < frame->length) {
    LMAC_LOG(bss, 1, "Discarding fragmented MLME %s frame %u bytes", dot11_frame_name(fc), frame->length);
    return -1;
  }
  u32 offset = dot11_ie_offset(fc);
  if (frame->length < offset || (subtype != DOT11_ACTION && subtype != DOT11_ACTION_NOACK &&
                                 !dot11_ie_validate(frame->data + offset, frame->length - offset))) {
    LMAC_LOG(bss, 1, "Discarding malformed MLME %s frame %u bytes", dot11_frame_name(fc), frame->length);
    return -1;
  }
  // A Retry bit from the high-level side says nothing about the air, so the frame starts out, and
  // is cached, without it.
  dot11_put_le16(frame->data, static_cast<u16>(fc & ~DOT11_FC_RETRY));
  char text[256];
  LMAC_LOG(bss, 3, "%s %s to STA " LMAC_MACF, generated(frame) ? "Generate" : "Forward",
           summary(frame, text, sizeof text), LMAC_MAC(sta->mib.sta));
  switch (subtype) {
    case DOT11_ASSOC_RESP:
    case DOT11_REASSOC_RESP: return txh_assoc_resp(sta, frame, caller_waits);
    case DOT11_PROBE_RESP: return txh_probe_resp(sta, frame, caller_waits);
    case DOT11_DISASSOC: {
      u16 reason = dot11_le16(frame->data + 24);
      // Recorded for frames from above too; dot11_lmac_send_disassoc covers just those generated
      // here.
      bss->mib.disassoc_reason.set(reason);
      sta->mib.disassoc_reason.set(reason);
      // A request still pending is refused by it: nothing of it stays.
      dot11_lmac_disassociate(sta);
      lmac_forget_assoc(sta);
      return pass(sta, frame, caller_waits);
    }
    case DOT11_AUTH: return txh_auth(sta, frame, caller_waits);
    case DOT11_DEAUTH: {
      u16 reason = dot11_le16(frame->data + 24);
      bss->mib.deauth_reason.set(reason);
      sta->mib.deauth_reason.set(reason);
      // As when the station deauthenticates: neither exchange stays, so
      // that a repeated request is not answered from the cache.
      dot11_lmac_disassociate(sta);
      lmac_forget_assoc(sta);
      dot11_lmac_deauthenticate(sta);
      lmac_forget_auth(sta);
      return pass(sta, frame, caller_waits);
    }
    case DOT11_ACTION:
    case DOT11_ACTION_NOACK: return txh_action(sta, frame, caller_waits);
    default: return -1;
  }
}

// Build a frame to the station in a pool packet and send it down the chain.
template <typename Build>
void send_generated(struct dot11_lmac_sta *sta, Build build) {
  struct packet *p = packet_alloc(sta->bss->pool, 0);
  if (!p || build(p) < 0) {
    LMAC_ALWAYS(sta->bss, "Out of buffer space");
  } else {
    dot11_lmac_set_flags(p, DOT11_LMAC_GENERATED);
    dot11_lmac_tx_chain(sta, p, false);
  }
  packet_free(p);
}

}  // namespace

// Mirrors dot11_lmac_rx_chain with the address roles swapped: address 1 is the station and address
// 2 the BSSID. The results mean the same.
int dot11_lmac_tx_chain(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  u32 length = frame->length;
  if (length < 16 || packet_headsize(frame) < 16) {
    LMAC_LOG(bss, 1, "Discarding short frame %u bytes", length);
    return -1;
  }
  u16 fc = dot11_fc_of(frame->data);
  if (length < dot11_hdrlen(fc) || packet_headsize(frame) < dot11_hdrlen(fc)) {
    LMAC_LOG(bss, 1, "Discarding short frame %u bytes", length);
    return -1;
  }
  const auto *hdr = reinterpret_cast<const struct dot11_hdr *>(frame->data);
  if (fc & DOT11_FC_VERSION_MASK) {
    LMAC_LOG(bss, 1, "Bad protocol version fc=%#04x", fc);
    return -1;
  }
  bool data = dot11_fc_type(fc) == DOT11_FC_TYPE_DATA;
  // Data to a station must have FromDS set and ToDS clear.
  if (data && (fc & (DOT11_FC_TODS | DOT11_FC_FROMDS)) != DOT11_FC_FROMDS) {
    LMAC_LOG(bss, 1, "Wrong direction fc=%#04x", fc);
    return -1;
  }
  if (memcmp(hdr->addr2, bss->mib.bssid, 6) != 0) {
    LMAC_LOG(bss, 1, "Wrong BSSID " LMAC_MACF, LMAC_MAC(hdr->addr2));
    return -1;
  }
  // The group pseudo-station accepts any group address, as there is one record for all of them; an
  // individual station needs an exact match.
  if (memcmp(hdr->addr1, sta->mib.sta, 6) != 0 && !(group(hdr->addr1) && group(sta->mib.sta))) {
    LMAC_LOG(bss, 1, "Bad STA address " LMAC_MACF, LMAC_MAC(hdr->addr1));
    return -1;
  }
  // Group-addressed management frames may come from here but not from the high-level side.
  if (group(hdr->addr1) && !data && !generated(frame)) {
    LMAC_LOG(bss, 1, "Discarding non-unicast MLME frame %u bytes", length);
    return -1;
  }
  // last_tx measures the high-level side, so frames made here must not count. Otherwise the low
  // MAC's own probes could hide that the other side has gone silent.
  if (!generated(frame))
    sta->mib.last_tx.set(dot11_lmac_now_s());
  switch (dot11_fc_type(fc)) {
    case DOT11_FC_TYPE_CTRL: return -1;
    case DOT11_FC_TYPE_EXT: return pass(sta, frame, caller_waits);
    case DOT11_FC_TYPE_DATA: {
      // The liveness probes of dot11_lmac_send_nullfunc take this way, past the test that drops
      // Null frames.
      if (generated(frame))
        return pass(sta, frame, caller_waits);
      // A Null frame from above has done its work by refreshing last_tx and is not sent to the
      // station.
      bool null = (dot11_fc_subtype(fc) & 7) == 4;
      if (group(sta->mib.sta)) {
        // With no station associated there is nobody to receive group data.
        if (bss->mib.associated.get() == 0) {
          LMAC_LOG(bss, 1, "Dropping broadcast data for nobody len=%u", length);
          return -1;
        }
        return null ? -1 : pass(sta, frame, caller_waits);
      }
      if (!(sta->state & DOT11_LMAC_ASSOCIATED)) {
        LMAC_LOG(bss, 1, "Dropping Class 3 frame to unassociated STA " LMAC_MACF, LMAC_MAC(sta->mib.sta));
        return -1;
      }
      return null ? -1 : pass(sta, frame, caller_waits);
    }
    default: return tx_mgmt(sta, frame, caller_waits);
  }
}

// Entry for the high-level side. Clearing the flags keeps its frames from being treated as
// generated ones, which skip several checks. On 0 the caller sends the frame itself.
int dot11_lmac_tx(struct dot11_lmac_sta *sta, struct packet *frame) {
  dot11_lmac_set_flags(frame, 0);
  return dot11_lmac_tx_chain(sta, frame, true);
}

// A failure is recorded before the frame is built, so it is visible even if no packet is
// available; a success leaves the last failure in place.
void dot11_lmac_send_auth(struct dot11_lmac_sta *sta, u16 algorithm, u16 transaction, u16 status) {
  if (status != 0) {
    sta->bss->mib.auth_fail_status.set(status);
    sta->mib.auth_fail_status.set(status);
  }
  send_generated(sta, [&](struct packet *p) {
    return dot11_make_auth(p, sta->bss, sta, false, algorithm, transaction, status, nullptr, 0);
  });
}

void dot11_lmac_send_assoc_resp(struct dot11_lmac_sta *sta, unsigned subtype, u16 status) {
  struct dot11_lmac_bss *bss = sta->bss;
  if (status != 0) {
    if (subtype == DOT11_REASSOC_RESP) {
      bss->mib.reassoc_fail_status.set(status);
      sta->mib.reassoc_fail_status.set(status);
    } else {
      bss->mib.assoc_fail_status.set(status);
      sta->mib.assoc_fail_status.set(status);
    }
  }
  // The security elements accompany an acceptance only; an absent one stays null in the array.
  const u8 *elements[2] = {status == 0 ? bss->ies[DOT11_SLOT_RSN] : nullptr,
                           status == 0 ? bss->ies[DOT11_SLOT_WPA] : nullptr};
  // The final association ID is written by txh_assoc_resp, after associate has settled it.
  send_generated(sta, [&](struct packet *p) {
    return dot11_make_assoc_resp(p, bss, sta, subtype, 0, status, elements, 2);
  });
}

void dot11_lmac_send_disassoc(struct dot11_lmac_sta *sta, u16 reason) {
  sta->bss->mib.disassoc_reason.set(reason);
  sta->mib.disassoc_reason.set(reason);
  send_generated(sta, [&](struct packet *p) { return dot11_make_disassoc(p, sta->bss, sta, false, reason); });
}

// On its way down tx_mgmt also ends the association and authentication and forgets pending
// requests, so sending this frame changes the station's state.
void dot11_lmac_send_deauth(struct dot11_lmac_sta *sta, u16 reason) {
  sta->bss->mib.deauth_reason.set(reason);
  sta->mib.deauth_reason.set(reason);
  send_generated(sta, [&](struct packet *p) { return dot11_make_deauth(p, sta->bss, sta, false, reason); });
}

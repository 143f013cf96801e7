// Low-MAC receive chain: frames from a station (or built as coming from one)
// on their way to the high-level side.
#include <cstring>
#include <initializer_list>

#include "wlan/frame.h"
#include "wlan/lmac_impl.h"
#include "wlan/lmac_mib.h"
#include "wlan/mgmt.h"
#include "wlan/print.h"

namespace {

constexpr u8 BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The flag is set by recv_generated after a frame is built here, and dot11_lmac_rx clears it, so a
// frame arriving from outside cannot pass for one of ours.
bool generated(const struct packet *f) { return dot11_lmac_flags(f) & DOT11_LMAC_GENERATED; }
void set_fc(struct packet *f, u16 fc) { dot11_put_le16(f->data, fc); }

// A time unit is 1024 microseconds; the 500 rounds to the nearest millisecond. A timeout of 100 TU
// gives (102400 + 500) / 1000 = 102 ms. The widening matters, as the product exceeds 16 bits from
// 64 TU on.
u32 tu_to_ms(u16 tu) { return (static_cast<u32>(tu) * 1024 + 500) / 1000; }

// Last step for a frame that goes up: count it for the station and the BSS, then deliver it. With
// caller_waits the result 0 leaves delivery to the caller; otherwise the frame goes to
// forward_frame here and the result is -1. So -1 means there is nothing left to do with the frame,
// not that it was dropped.
int pass(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  sta->mib.rx_frames.set(sta->mib.rx_frames.get() + 1);
  bss->mib.rx_frames.set(bss->mib.rx_frames.get() + 1);
  sta->mib.rx_octets.set(sta->mib.rx_octets.get() + frame->length);
  bss->mib.rx_octets.set(bss->mib.rx_octets.get() + frame->length);
  if (caller_waits)
    return 0;
  bss->ops.forward_frame(sta, frame);
  return -1;
}

// Header adjustment: -1 drops the frame (a duplicate, or too short for the
// HT Control field it announces).
int rxh_mangle(struct dot11_lmac_sta *sta, struct packet *frame) {
  // A frame made here does not prove that the station is alive. Counting it would reset the idle
  // time that dot11_lmac_send_nullfunc derives from last_rx when no idle_query answers.
  if (!generated(frame))
    sta->mib.last_rx.set(dot11_lmac_now_s());
  u16 fc = dot11_fc_of(frame->data);
  if (dot11_fc_is_mgmt(fc)) {
    // Sequence Control is the last field of the 24-byte management header. An equal value alone is
    // not a duplicate: Retry must be set too, so a fresh frame that happens to carry the same
    // number gets through.
    u16 seq = dot11_le16(frame->data + 22);
    if (seq == sta->last_seq && (fc & DOT11_FC_RETRY)) {
      LMAC_LOG(sta->bss, 3, "Discarding duplicate %s from STA " LMAC_MACF " seq=%04x", dot11_frame_name(fc),
               LMAC_MAC(sta->mib.sta), seq);
      return -1;
    }
    // From here on Retry has another meaning: rxh_cache sets it again when the request equals the
    // cached one. The bit as received must go first, or rxh_assoc_req would take a link-level
    // retry for a repeated request.
    fc &= static_cast<u16>(~DOT11_FC_RETRY);
    sta->last_seq = seq;
  }
  fc &= static_cast<u16>(~DOT11_FC_PWRMGT);
  set_fc(frame, fc);
  // Bit 3 of a data subtype marks the QoS variants.
  bool qos_data = dot11_fc_type(fc) == DOT11_FC_TYPE_DATA && (dot11_fc_subtype(fc) & 8);
  // In management and QoS data frames the Order bit announces a 4-byte HT Control field at the end
  // of the header. It is cut out here, so later steps find the body at the usual offset.
  if ((fc & DOT11_FC_ORDER) && (dot11_fc_is_mgmt(fc) || qos_data)) {
    // The header length without HT Control. For data frames dot11_hdrlen already counts the field
    // when Order is set, hence the subtraction.
    size_t header = dot11_fc_is_mgmt(fc) ? DOT11_MGMT_HDRLEN : dot11_hdrlen(fc) - 4;
    if (packet_headsize(frame) < header + 4) {
      LMAC_LOG(sta->bss, 1, "Discarding short frame %u bytes", frame->length);
      return -1;
    }
    assert((size_t)(4) <= packet_headsize(frame));
    // Order is cleared before the move, so that the shifted header carries the new value. The
    // header then slides 4 bytes towards the body, over HT Control, and the pull drops the 4 stale
    // bytes in front: with a 26-byte QoS header, bytes 0 to 25 land on 4 to 29. The ranges
    // overlap, which is why memmove is used.
    set_fc(frame, static_cast<u16>(fc & ~DOT11_FC_ORDER));
    memmove(frame->data + 4, frame->data, header);
    packet_pull(frame, 4);
  }
  return 0;
}

// The category is the first body byte, after the 24-byte header, so the length is tested before it
// is read. Such frames share the cached_auth slots with Authentication frames.
bool is_ft_action(const struct packet *f) {
  u8 subtype = dot11_fc_subtype(dot11_fc_of(f->data));
  return (subtype == DOT11_ACTION || subtype == DOT11_ACTION_NOACK) && f->length > 24 && f->data[24] == 6;
}

// Repeated requests: resend a cached response, mark the repetition.
void rxh_cache(struct dot11_lmac_sta *sta, struct packet *frame) {
  // Expire old entries first, so that a response past its lifetime is not sent again.
  dot11_lmac_update_cache(sta);
  u8 subtype = dot11_fc_subtype(dot11_fc_of(frame->data));
  struct packet **cache;
  if (subtype == DOT11_ASSOC_REQ || subtype == DOT11_REASSOC_REQ)
    cache = sta->cached_assoc;
  else if (subtype == DOT11_AUTH || is_ft_action(frame))
    cache = sta->cached_auth;
  else
    return;
  // Without a remembered request there is nothing to compare with, and the frame counts as new.
  if (!cache[0])
    return;
  bool equal = dot11_frame_compare(frame, cache[0]) == 0;
  char text[256];
  if (cache[1]) {
    if (equal) {
      LMAC_LOG(sta->bss, 2, "Retransmit cached %s to STA " LMAC_MACF,
               dot11_print_frame(cache[1]->data, cache[1]->length, text, sizeof text), LMAC_MAC(sta->mib.sta));
      // A copy goes out and the cached response stays for further repetitions. It goes straight to
      // send_frame and not through the transmit chain, which would handle it as a new response. If
      // the copy fails, the request still travels on.
      struct packet *copy = packet_copy(cache[1]);
      if (copy) {
        sta->bss->ops.send_frame(sta, copy);
        packet_free(copy);
      }
    } else {
      LMAC_LOG(sta->bss, 3, "Purging non-matching cached %s for STA " LMAC_MACF,
               dot11_print_frame(cache[1]->data, cache[1]->length, text, sizeof text), LMAC_MAC(sta->mib.sta));
      // The station has started something new, so the old response no longer fits. The request in
      // slot 0 is left for the handler to replace.
      lmac_release(&cache[1]);
    }
  }
  // This also applies while no response exists yet: a repeated request that is still pending goes
  // up marked as a repetition.
  if (equal) {
    LMAC_LOG(sta->bss, 3, "Setting Retry bit in %s from STA " LMAC_MACF " for high-level MAC",
             dot11_frame_name(dot11_fc_of(frame->data)), LMAC_MAC(sta->mib.sta));
    set_fc(frame, static_cast<u16>(dot11_fc_of(frame->data) | DOT11_FC_RETRY));
  }
}

// The request's elements: the rates bitmap and the elements the checks need.
struct assoc_elements {
  u16 rates;
  // Kept apart from the bitmap because Extended Supported Rates also fills that, yet does not
  // stand in for the mandatory Supported Rates element.
  bool have_rates;
  const u8 *ht, *vht, *rsn;
};

// The selector is compared as a little-endian word: bytes 00 0F AC 02 read as 0x02AC0F00, so the
// suite type is in the top byte. Types 1, 2, 5 and 6 match; with another one the request is left
// to the high-level side.
bool akm_served(u32 akm) {
  for (u32 n : {1u, 2u, 5u, 6u})
    if (akm == (n << 24 | 0x00AC0F00u))
      return true;
  return false;
}

// Decides whether a request may go up. A request that misses a BSS requirement is refused here; an
// acceptable one is cached, gets a timer and is passed on. The response, from above or from
// dot11_lmac_assoc_timeout_cb, completes the association in the transmit chain.
int rxh_assoc_req(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  u8 subtype = dot11_fc_subtype(dot11_fc_of(frame->data));
  unsigned resp = subtype == DOT11_REASSOC_REQ ? DOT11_REASSOC_RESP : DOT11_ASSOC_RESP;
  // A repetition of the request the station is associated by (marked by the
  // cache step, which resent the response) changes nothing: ending and
  // redoing the association would run the owner's association again.
  if ((sta->state & DOT11_LMAC_ASSOCIATED) && (dot11_fc_of(frame->data) & DOT11_FC_RETRY)) {
    LMAC_LOG(bss, 3, "STA " LMAC_MACF " repeated its request while associated", LMAC_MAC(sta->mib.sta));
    return pass(sta, frame, caller_waits);
  }
  // This comes before the disassociation because it judges the old attempt by its running timer
  // and the ASSOCIATED bit.
  dot11_lmac_assoc_aborted(sta);
  dot11_lmac_disassociate(sta);
  // Elements start after the 24-byte header, capability and listen interval (28); a Reassociation
  // Request also carries the 6-byte address of the current AP (34).
  size_t offset = subtype == DOT11_REASSOC_REQ ? 34 : 28;
  struct assoc_elements el = {};
  const u8 *e = frame->data + offset, *end = frame->data + frame->length;
  // An element is used only if its two header bytes and its whole body lie inside the frame. When
  // an element is repeated, the last HT, VHT or RSN one counts, while rates accumulate.
  while (end - e >= 2 && e + 2 + e[1] <= end) {
    if (e[0] == DOT11_IE_RATES || e[0] == DOT11_IE_EXT_RATES) {
      el.have_rates |= e[0] == DOT11_IE_RATES;
      for (unsigned i = 0; i < e[1]; i++) {
        // A negative bit means a value outside the rate table; it is skipped and does not fail the
        // request.
        int bit = dot11_lmac_rate_bit(e[2 + i]);
        if (bit >= 0)
          el.rates = static_cast<u16>(el.rates | 1u << bit);
      }
    } else if (e[0] == DOT11_IE_HT_CAPS) {
      el.ht = e;
    } else if (e[0] == DOT11_IE_VHT_CAPS) {
      el.vht = e;
    } else if (e[0] == DOT11_IE_RSN) {
      el.rsn = e;
    }
    e += 2 + e[1];
  }
  // The first failed check sets the status and the later ones are skipped, so the station is told
  // the first reason.
  u16 status = 0;
  if (!el.have_rates) {
    LMAC_LOG(bss, 3, "Missing Supported Rates IE in Assoc-Req from STA " LMAC_MACF, LMAC_MAC(sta->mib.sta));
    status = 18;
  } else if (bss->basic_rates & ~el.rates) {
    LMAC_LOG(bss, 3, "Basic rate set not supported by STA " LMAC_MACF, LMAC_MAC(sta->mib.sta));
    status = 18;
  }
  if (status == 0 && lmac_get(&bss->mib, LMAC_HT)) {
    const u8 *oper = bss->ies[DOT11_SLOT_HT_OPER];
    // The supported MCS set starts at byte 5 of HT Capabilities and the basic set at byte 8 of HT
    // Operation. A bit in the basic set that the station lacks refuses it: basic 0x03 against 0x01
    // leaves 0x02. Without a usable HT Operation element nothing is compared.
    if (el.ht && el.ht[1] == 26) {
      for (unsigned i = 0; oper && oper[1] >= 22 && i < 10; i++)
        if (oper[8 + i] & ~el.ht[5 + i]) {
          LMAC_LOG(bss, 3, "HT basic MCS set not supported by STA " LMAC_MACF, LMAC_MAC(sta->mib.sta));
          status = 18;
          break;
        }
    } else if (bss->mib.bss_flags & DOT11_BSS_HT_ONLY) {
      LMAC_LOG(bss, 3, "Required HT features not supported by STA " LMAC_MACF, LMAC_MAC(sta->mib.sta));
      status = 27;
    }
  }
  if (status == 0 && lmac_get(&bss->mib, LMAC_VHT)) {
    const u8 *oper = bss->ies[DOT11_SLOT_VHT_OPER];
    if (el.vht && el.vht[1] == 12) {
      if (oper && oper[1] >= 5) {
        u16 basic = dot11_le16(oper + 5), have = dot11_le16(el.vht + 6);
        for (unsigned i = 0; i < 8; i++) {
          // Each stream has a 2-bit entry where 3 means unsupported and 0 to 2 are growing MCS
          // ranges. Adding 1 modulo 4 turns that into an ordered scale: 3 becomes 0 and 0 becomes
          // 1. So a basic entry of 0 (b = 1) against a station entry of 3 (s = 0) is refused.
          unsigned b = ((basic >> (2 * i)) + 1) & 3, s = ((have >> (2 * i)) + 1) & 3;
          if (s < b) {
            LMAC_LOG(bss, 3, "VHT basic MCS and NSS set not supported by STA " LMAC_MACF, LMAC_MAC(sta->mib.sta));
            status = 18;
            break;
          }
        }
      }
    } else if (bss->mib.bss_flags & DOT11_BSS_VHT_ONLY) {
      LMAC_LOG(bss, 3, "Required VHT features not supported by STA " LMAC_MACF, LMAC_MAC(sta->mib.sta));
      status = 104;
    }
  }
  // A refusal is sent from here and the request neither goes up nor counts as received. In the
  // transmit chain txh_assoc_resp then forgets an older pending request of a station that is not
  // associated.
  if (status != 0) {
    dot11_lmac_send_assoc_resp(sta, resp, status);
    return -1;
  }
  // With privacy on, or when the station asks for a key management suite that akm_served does not
  // list, the low MAC must not accept by itself. An RSN element that fails to parse does not
  // defer.
  bool deferred = lmac_privacy(bss);
  if (!deferred && el.rsn) {
    struct dot11_assoc_record record;
    memset(&record, 0, sizeof record);
    if (dot11_ie_parse_sta_rsn(el.rsn, &record) == 0 && !akm_served(record.dot11RSNAAuthenticationSuiteRequested.get()))
      deferred = true;
  }
  if (deferred || lmac_manager_attached(sta))
    dot11_lmac_set_flags(frame, dot11_lmac_flags(frame) | DOT11_LMAC_DEFERRED);
  dot11_lmac_cache(&sta->cached_assoc[0], frame);
  // Only the lasting reason is stored. An attached manager marks the frame as deferred too, but
  // the timer callback checks for a manager again when it fires, since one may come or go
  // meanwhile.
  sta->assoc_deferred = deferred;
  sta->assoc_req_time = dot11_lmac_now_ms();
  lmac_timer_stop(sta, &sta->assoc_timer);
  // The timer starts before the request goes up. If no response arrives in time, its callback
  // answers or retransmits.
  lmac_timer_start(sta, &sta->assoc_timer, tu_to_ms(sta->mib.assoc_timeout.get()), dot11_lmac_assoc_timeout_cb);
  return pass(sta, frame, caller_waits);
}

// Answers a Probe Request from the BSS configuration and consumes it. Until an SSID is known the
// request goes up instead, and txh_probe_resp learns the configuration from the response.
int send_probe_resp(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  if (!bss->ies[DOT11_SLOT_SSID])
    return pass(sta, frame, caller_waits);
  const u8 *ies = frame->data + DOT11_MGMT_HDRLEN;
  const u8 *ssid = dot11_ie_find(ies, frame->length - DOT11_MGMT_HDRLEN, DOT11_IE_SSID, 0);
  // An SSID stored for this station takes precedence over that of the BSS; length 0 means none is
  // stored.
  const u8 *ours = sta->ssid_ie[1] != 0 ? sta->ssid_ie : bss->ies[DOT11_SLOT_SSID];
  bool hidden = sta->mib.flags.get() & DOT11_LSTA_SSID_HIDDEN;
  // A wildcard request (SSID of length 0) is answered unless the SSID is hidden from this station.
  // A request naming the right SSID is answered in both cases.
  bool answer = ssid && ((ssid[1] == 0 && !hidden) || dot11_ie_equal(ssid, ours));
  if (answer) {
    struct packet *p = packet_alloc(bss->pool, 0);
    if (!p || dot11_make_probe_resp(p, bss, sta, 0, 0, nullptr, 0) < 0 ||
        dot11_lmac_augment_ies(sta, p, DOT11_LMAC_MASK_PROBE_OWN) < 0) {
      LMAC_ALWAYS(bss, "Out of buffer space");
    } else {
      dot11_lmac_set_flags(p, DOT11_LMAC_GENERATED);
      dot11_lmac_tx_chain(sta, p, false);
    }
    packet_free(p);
  } else {
    char text[160];
    LMAC_LOG(bss, 4, "%s SSID %s in Probe-Req from " LMAC_MACF, ssid ? "Unknown" : "Missing",
             ssid ? dot11_print_ssid(ssid + 2, ssid[1], text, sizeof text) : "", LMAC_MAC(sta->mib.sta));
  }
  return -1;
}

int rxh_disassoc(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  dot11_lmac_assoc_aborted(sta);
  dot11_lmac_disassociate(sta);
  // With both slots empty a repeated request is handled as new, and a response still on its way
  // from above is dropped as stale.
  lmac_release(&sta->cached_assoc[0]);
  lmac_release(&sta->cached_assoc[1]);
  return pass(sta, frame, caller_waits);
}

// A new Authentication restarts the station from nothing: the association and the old
// authentication end before the request is looked at, even if it then proves bad.
int rxh_auth(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  u16 algorithm = dot11_le16(frame->data + 24), transaction = dot11_le16(frame->data + 26);
  dot11_lmac_auth_aborted(sta);
  dot11_lmac_disassociate(sta);
  dot11_lmac_deauthenticate(sta);
  // Algorithm 0 (Open System) has one request, with transaction 1. The other algorithms may take
  // several rounds, so their later transactions are let through for the high-level side to judge.
  if (algorithm != 0 || transaction == 1) {
    sta->mib.auth_alg = static_cast<u8>(algorithm);
    bool deferred = algorithm != 0 || lmac_privacy(sta->bss);
    if (deferred || lmac_manager_attached(sta))
      dot11_lmac_set_flags(frame, dot11_lmac_flags(frame) | DOT11_LMAC_DEFERRED);
    dot11_lmac_cache(&sta->cached_auth[0], frame);
    sta->auth_deferred = deferred;
    sta->auth_req_time = dot11_lmac_now_ms();
    lmac_timer_stop(sta, &sta->auth_timer);
    lmac_timer_start(sta, &sta->auth_timer, tu_to_ms(sta->mib.auth_timeout.get()), dot11_lmac_auth_timeout_cb);
    return pass(sta, frame, caller_waits);
  }
  // The pending request, whose timer stopped above, is not answered now.
  lmac_forget_auth(sta);
  log_limited(&sta->bss->bad_auth_log, MOD_LIBWLANMAC, LMAC_MACF ": Bad Auth transaction %u from " LMAC_MACF,
                      LMAC_MAC(sta->bss->mib.bssid), transaction, LMAC_MAC(sta->mib.sta));
  // The refusal answers in sequence: a bad transaction 3 gets a response numbered 4.
  dot11_lmac_send_auth(sta, 0, static_cast<u16>(transaction + 1), 14);
  return -1;
}

// Also reached by frames from dot11_lmac_recv_deauth, so a disconnect decided here leaves the same
// state as one by the station. Both aborted checks run first, while the state bits still tell
// whether an exchange was unfinished.
int rxh_deauth(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  dot11_lmac_assoc_aborted(sta);
  dot11_lmac_auth_aborted(sta);
  dot11_lmac_disassociate(sta);
  dot11_lmac_deauthenticate(sta);
  for (struct packet **p : {&sta->cached_auth[0], &sta->cached_auth[1], &sta->cached_assoc[0], &sta->cached_assoc[1]})
    lmac_release(p);
  return pass(sta, frame, caller_waits);
}

int rxh_action(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  // rx_mgmt skips element validation for Action frames, so the presence of the category byte is
  // checked here.
  if (frame->length <= 24) {
    sta->bss->drops.short_action++;
    LMAC_LOG(sta->bss, 1, "Discarding malformed MLME %s frame %u bytes", dot11_frame_name(dot11_fc_of(frame->data)),
             frame->length);
    return -1;
  }
  u8 category = frame->data[24];
  if (category == 3)
    return pass(sta, frame, caller_waits);
  if (category == 6) {
    // From an associated station this is a request like an Authentication: it takes the same cache
    // slots and timer. It is marked as deferred, so the timer repeats it upwards but does not
    // answer it.
    if (sta->state & DOT11_LMAC_ASSOCIATED) {
      dot11_lmac_set_flags(frame, dot11_lmac_flags(frame) | DOT11_LMAC_DEFERRED);
      dot11_lmac_cache(&sta->cached_auth[0], frame);
      sta->auth_deferred = true;
      sta->auth_req_time = dot11_lmac_now_ms();
      lmac_timer_stop(sta, &sta->auth_timer);
      lmac_timer_start(sta, &sta->auth_timer, tu_to_ms(sta->mib.auth_timeout.get()), dot11_lmac_auth_timeout_cb);
    }
    return pass(sta, frame, caller_waits);
  }
  LMAC_LOG(sta->bss, 4, "Dropping Action frame of category %u (%s) from STA " LMAC_MACF, category,
           dot11_category_name(category), LMAC_MAC(sta->mib.sta));
  return -1;
}

int rx_mgmt(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  u16 fc = dot11_fc_of(frame->data);
  u8 subtype = dot11_fc_subtype(fc);
  // The handlers index frame->data directly, so the whole frame must lie in the first contiguous
  // piece.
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
  char text[256];
  LMAC_LOG(bss, 3, "%s %s from STA " LMAC_MACF, generated(frame) ? "Generate" : "Receive",
           dot11_print_frame(frame->data, frame->length, text, sizeof text), LMAC_MAC(sta->mib.sta));
  // Must run before the handlers, which overwrite or release the cached request that the new one
  // is compared with.
  rxh_cache(sta, frame);
  switch (subtype) {
    case DOT11_ASSOC_REQ:
    case DOT11_REASSOC_REQ: return rxh_assoc_req(sta, frame, caller_waits);
    case DOT11_PROBE_REQ: return send_probe_resp(sta, frame, caller_waits);
    case DOT11_DISASSOC: return rxh_disassoc(sta, frame, caller_waits);
    case DOT11_AUTH: return rxh_auth(sta, frame, caller_waits);
    case DOT11_DEAUTH: return rxh_deauth(sta, frame, caller_waits);
    case DOT11_ACTION:
    case DOT11_ACTION_NOACK: return rxh_action(sta, frame, caller_waits);
    default: return -1;
  }
}

// A frame built as coming from the station, up through the chain.
template <typename Build>
void recv_generated(struct dot11_lmac_sta *sta, Build build) {
  struct packet *p = packet_alloc(sta->bss->pool, 0);
  if (!p || build(p) < 0) {
    LMAC_ALWAYS(sta->bss, "Out of buffer space");
  } else {
    dot11_lmac_set_flags(p, DOT11_LMAC_GENERATED);
    dot11_lmac_rx_chain(sta, p, false);
  }
  packet_free(p);
}

}  // namespace

// Checks that the frame is well formed, then that it belongs to this BSS and station, and then
// dispatches by type. The result is that of pass: 0 leaves the frame to a waiting caller, -1 ends
// its processing.
int dot11_lmac_rx_chain(struct dot11_lmac_sta *sta, struct packet *frame, bool caller_waits) {
  struct dot11_lmac_bss *bss = sta->bss;
  u32 length = frame->length;
  // Sixteen bytes cover frame control, duration and the first two addresses. They are tested first
  // because dot11_hdrlen needs the frame control to work out the full header length.
  if (length < 16 || packet_headsize(frame) < 16 || packet_headsize(frame) < dot11_hdrlen(dot11_fc_of(frame->data)) ||
      length < dot11_hdrlen(dot11_fc_of(frame->data))) {
    LMAC_LOG(bss, 1, "Discarding short frame %u bytes", length);
    return -1;
  }
  u16 fc = dot11_fc_of(frame->data);
  const auto *hdr = reinterpret_cast<const struct dot11_hdr *>(frame->data);
  // A transmitter address is always individual. Taken further, a group
  // address 2 would reach the group pseudo-station, and the answer to it (a
  // Deauthentication) would go to every station of the BSS.
  if (hdr->addr2[0] & 1) {
    bss->drops.group_transmitter++;
    LMAC_LOG(bss, 1, "Discarding frame from group address " LMAC_MACF, LMAC_MAC(hdr->addr2));
    return -1;
  }
  if (fc & DOT11_FC_VERSION_MASK) {
    LMAC_LOG(bss, 1, "Bad protocol version fc=%#04x", fc);
    return -1;
  }
  // Data from a station must have ToDS set and FromDS clear; four-address frames, which have both,
  // are refused as well.
  if (dot11_fc_type(fc) == DOT11_FC_TYPE_DATA && (fc & (DOT11_FC_TODS | DOT11_FC_FROMDS)) != DOT11_FC_TODS) {
    LMAC_LOG(bss, 1, "Wrong direction fc=%#04x", fc);
    return -1;
  }
  if (memcmp(hdr->addr1, BROADCAST, 6) == 0 && !(dot11_fc_is_mgmt(fc) && dot11_fc_subtype(fc) == DOT11_PROBE_REQ)) {
    LMAC_LOG(bss, 1, "Broadcast BSSID not permitted for frame fc=%04x", fc);
    return -1;
  }
  if (memcmp(hdr->addr1, bss->mib.bssid, 6) != 0) {
    LMAC_LOG(bss, 1, "Wrong BSSID " LMAC_MACF, LMAC_MAC(hdr->addr1));
    return -1;
  }
  if (memcmp(hdr->addr2, sta->mib.sta, 6) != 0) {
    LMAC_LOG(bss, 1, "Bad STA address " LMAC_MACF, LMAC_MAC(hdr->addr2));
    return -1;
  }
  if (rxh_mangle(sta, frame) < 0)
    return -1;
  // Read again, as rxh_mangle may have changed the control bits and moved the start of the header.
  // The pointer hdr is not used past this point.
  fc = dot11_fc_of(frame->data);
  switch (dot11_fc_type(fc)) {
    case DOT11_FC_TYPE_CTRL: return -1;
    case DOT11_FC_TYPE_EXT: return pass(sta, frame, caller_waits);
    case DOT11_FC_TYPE_DATA:
      // These are the Null frames of dot11_lmac_recv_nullfunc. They must reach the high-level
      // side, so they skip the test that drops Null frames from the air.
      if (generated(frame))
        return pass(sta, frame, caller_waits);
      if (sta->state & DOT11_LMAC_ASSOCIATED) {
        // The low three bits catch both Null (4) and QoS Null (12). They carry no data, and their
        // one effect here, refreshing last_rx, has already happened.
        if ((dot11_fc_subtype(fc) & 7) == 4)
          return -1;
        return pass(sta, frame, caller_waits);
      }
      // A station whose request is still pending is not told to go away,
      // but nothing of it goes up before it is associated.
      if (sta->cached_assoc[0])
        return -1;
      if (sta->mib.sta[0] & 1)
        return -1;  // never a Deauthentication to a group address
      LMAC_LOG(bss, 3, "Received Class 3 frame from unassociated STA " LMAC_MACF " - sending Deauth",
               LMAC_MAC(sta->mib.sta));
      dot11_lmac_send_deauth(sta, 7);
      return -1;
    default: return rx_mgmt(sta, frame, caller_waits);
  }
}

// Entry for frames from outside. On 0 the caller forwards the frame itself; on -1 it has been
// dropped or answered here.
int dot11_lmac_rx(struct dot11_lmac_sta *sta, struct packet *frame) {
  dot11_lmac_set_flags(frame, 0);
  return dot11_lmac_rx_chain(sta, frame, true);
}

// Tells the high-level side that the station is alive, or prompts it for a reaction, when nothing
// from the station itself would go up.
void dot11_lmac_recv_nullfunc(struct dot11_lmac_sta *sta) {
  recv_generated(sta, [&](struct packet *p) { return dot11_make_nullfunc(p, sta->bss->mib.bssid, sta->mib.sta, true, 0); });
}

// The frame takes the path of a real one through rxh_disassoc, so the local state ends before the
// high-level side hears of it.
void dot11_lmac_recv_disassoc(struct dot11_lmac_sta *sta, u16 reason) {
  recv_generated(sta, [&](struct packet *p) { return dot11_make_disassoc(p, sta->bss, sta, true, reason); });
}

void dot11_lmac_recv_deauth(struct dot11_lmac_sta *sta, u16 reason) {
  recv_generated(sta, [&](struct packet *p) { return dot11_make_deauth(p, sta->bss, sta, true, reason); });
}

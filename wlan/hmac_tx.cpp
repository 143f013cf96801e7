// High MAC transmit chain: an Ethernet frame for one station to the 802.11
// frames that go towards the air, and management frames a manager injects.
#include <cstring>

#include "clock.h"
#include "log.h"
#include "packet.h"
#include "wlan/frame.h"
#include "wlan/hmac_internal.h"

namespace {

// With the EtherType behind it this makes the 8-byte LLC/SNAP header. DOT11_TX_LLC writes it over
// the source address, which already sits right before the type field, so the payload never moves.
constexpr u8 RFC1042[6] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
constexpr u16 ETH_P_EAPOL = 0x888e;
constexpr u16 ETH_P_PREAUTH = 0x88c7;
// The fragment number is the low 4 bits of the sequence control field, so 0 to 15 are the only
// values a fragment can carry.
constexpr unsigned MAX_FRAGMENTS = 16;

bool bss_ap(const struct dot11_hmac_bss *bss) { return (bss->mib.flags & DOT11_HMAC_AP) != 0; }

void tx_count(struct dot11_hmac_sta *sta, be32 dot11_hmac_counters::*field, u32 n) { dot11_count2__(sta, field, n); }

// Step 4: 1 to continue with *next (p, or a finished accumulator with a
// reference for the caller), 0 when p was taken or dropped.
int tx_enagg(struct dot11_hmac_sta *sta, struct packet *p, struct packet **next) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_hmac_bss *bss = s->bss;
  struct dot11_tag *t = DOT11_TAG(p);
  unsigned tid = dot11_tag_tid(t);
  *next = p;
  // All of these bits must be set, on the BSS and on the station, hence the comparison with the
  // whole mask below.
  constexpr u8 bss_need = DOT11_HMAC_AMSDU | DOT11_HMAC_QOS;
  constexpr u8 sta_need = DOT11_HSTA_AMSDU | DOT11_HSTA_HT | DOT11_HSTA_QOS;
  // The range test on tid comes before the shift and before tid indexes amsdu_accums. A frame that
  // fails any of these tests goes on alone, with *next still p.
  if ((bss->mib.flags & bss_need) != bss_need || dot11_sta_is_group(sta) || (sta->mib.flags & sta_need) != sta_need ||
      tid >= DOT11_HMAC_QOS_TIDS || !(s->amsdu_enabled & (1u << tid)))
    return 1;
  u32 m = s->max_amsdu, l = p->length;
  struct packet *acc = s->amsdu_accums[tid];
  // A frame this long cannot share an A-MSDU. With an accumulator waiting it still goes on below,
  // so that the older frames leave first and the order within the TID holds.
  if (l >= m && !acc)
    return 1;
  // Room for the 14-byte subframe header in front, and behind for the up to 3 pad bytes needed if
  // another subframe follows.
  if (packet_headroom(p) < 14 || packet_tailroom(p) < 3) {
    log_always(MOD_LIBWLANMAC, HMAC_FMT "Out of buffer space", HMAC_BSSID(bss));
    return 0;
  }
  // Subframe header: destination, source, then the length in big-endian order. l was read before
  // the push, so it covers neither this header nor any padding.
  packet_push(p, 14);
  memcpy(p->data, t->da, 6);
  memcpy(p->data + 6, t->sa, 6);
  p->data[12] = static_cast<u8>(l >> 8);
  p->data[13] = static_cast<u8>(l);
  int result = 0;
  if (acc) {
    // Each subframe but the last ends on a 4-byte boundary, so the pad is added only once a
    // successor is known. An accumulator of 61 bytes gets 3, one of 64 gets none.
    u32 pad = ((acc->length + 3) & ~3u) - acc->length;
    if (acc->length + pad + p->length <= m) {
      struct packet *last = packet_last(acc);
      packet_put(acc, pad);
      memset(last->data + packet_fragsize(last) - pad, 0, pad);
      // The accumulator needs a reference of its own, because the chain drops the one it holds on
      // p when it returns. A failed append gives this one back.
      packet_retain(p);
      if (packet_append(acc, p) != 0) {
        packet_free(p);
        return 0;
      }
      struct dot11_tag *at = DOT11_TAG(acc);
      dot11_tag_set_counts(at, 1, dot11_tag_msdus(at) + 1);
      at->fclass |= DOT11_CLASS_AMSDU;
      p = nullptr;
    } else {
      *next = dot11_hmac_amsdu_agg(sta, tid);
      // p does not fit: the caller continues with the finished accumulator while p opens a new one
      // in the slot that was just emptied.
      result = 1;
    }
  }
  if (p) {
    packet_retain(p);
    s->amsdu_accums[tid] = p;
  }
  s->amsdu_waiting |= static_cast<u16>(1u << tid);
  // The delay is 0, so an accumulator lasts only until the timer callback runs; frames that arrive
  // before then share it. A pending timer is left alone, as one run serves all TIDs in
  // amsdu_waiting.
  if (!timer_ispending(&s->flush_timer))
    bss->ops.timer_start(bss, &s->flush_timer, 0, dot11_hmac_txh_enagg_cb);
  return result;
}

// Step 8: fragments of p, each run through the rest of the chain.
void tx_enfrag(struct dot11_hmac_sta *sta, struct packet *p, struct dot11_cipher *cipher, u32 room) {
  struct dot11_hmac_bss *bss = sta->_impl.bss;
  struct dot11_tag *t = DOT11_TAG(p);
  u32 hdrlen = t->hdrlen, body = p->length - hdrlen;
  struct list frags;
  list_init(&frags);
  for (unsigned i = 0, off = 0; off < body && i < MAX_FRAGMENTS; i++) {
    // With room 500 a body of 1200 bytes splits into 500, 500 and 200. The sixteenth fragment
    // takes all that remains, even more than room, so that no bytes are lost.
    u32 n = (i == MAX_FRAGMENTS - 1 || body - off <= room) ? body - off : room;
    struct packet *f = packet_select(p, hdrlen + off, n);
    // Nothing is sent until every fragment exists; a failure here drops the whole frame instead of
    // leaving the receiver with part of it.
    if (!f || packet_push(f, hdrlen) != 0) {
      log_always(MOD_LIBWLANMAC, HMAC_FMT "Out of buffer space", HMAC_BSSID(bss));
      packet_free(f);
      packet_free_list(&frags);
      return;
    }
    off += n;
    bool last = off >= body;
    memcpy(f->data, p->data, hdrlen);
    if (!last)
      f->data[1] |= static_cast<u8>(DOT11_FC_MOREFRAGS >> 8);
    f->data[22] = static_cast<u8>((f->data[22] & 0xf0) | i);
    // The copy of the tag gives the fragment the class, addresses, header length and time of p;
    // the lines below change what differs for each fragment.
    memcpy(f->control, p->control, sizeof(struct dot11_tag));
    struct dot11_tag *ft = DOT11_TAG(f);
    ft->seq_ctrl = static_cast<u16>((t->seq_ctrl & 0xfff0) | i);
    if (!last)
      ft->fclass |= DOT11_CLASS_MOREFRAGS;
    // Only the last fragment counts as an MSDU, so the statistics step adds one frame for the set
    // but one fragment for each member.
    dot11_tag_set_counts(ft, 1, last ? 1 : 0);
    // Entering at encryption skips the MIC, which already covers the whole frame, and the
    // fragmentation step, which would otherwise split the piece again.
    ft->step = DOT11_TX_ENCRYPT;
    f->flags = p->flags;
    f->dscp = p->dscp;
    list_insert_tail(&frags, &f->queue);
  }
  while (!list_isempty(&frags)) {
    struct packet *f = list_entry(list_pop_head(&frags), struct packet, queue);
    // The fragments must go out in list order: the sequence step keeps the number until it sees
    // one without More Fragments. Passing direct as false sends each through ops.send.
    dot11_hmac_tx_chain(sta, f, cipher, false);
    packet_free(f);
  }
}

}  // namespace

// Takes the accumulator of a TID out of its slot, and the slot's reference passes to the caller,
// who must free it. Returns null when nothing is held.
struct packet *dot11_hmac_amsdu_agg(struct dot11_hmac_sta *sta, unsigned tid) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct packet *acc = s->amsdu_accums[tid];
  if (!acc)
    return nullptr;
  s->amsdu_accums[tid] = nullptr;
  struct dot11_tag *t = DOT11_TAG(acc);
  // One MSDU alone gains nothing from the A-MSDU form, so its 14-byte subframe header comes off
  // again and it leaves as a plain data frame.
  if (dot11_tag_msdus(t) <= 1) {
    packet_pull(acc, 14);
    t->fclass &= static_cast<u16>(~DOT11_CLASS_AMSDU);
    return acc;
  }
  t->fclass |= DOT11_CLASS_AMSDU;
  memset(bss_ap(s->bss) ? t->sa : t->da, 0, 6);
  packet_normalize(acc);
  return acc;
}

void dot11_hmac_txh_enagg_cb(struct timer *timer) {
  struct dot11_hmac_sta *sta = container_of(timer, struct dot11_hmac_sta, _impl.flush_timer);
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  // The bits are taken and cleared before anything is sent, so a TID that starts to wait during
  // the loop is not wiped out afterwards.
  u16 waiting = s->amsdu_waiting;
  s->amsdu_waiting = 0;
  for (unsigned tid = 0; tid < DOT11_HMAC_QOS_TIDS; tid++) {
    if (!(waiting & (1u << tid)))
      continue;
    struct packet *p = dot11_hmac_amsdu_agg(sta, tid);
    // The bit may outlive its accumulator, as it is not cleared when one is taken elsewhere.
    if (!p)
      continue;
    // LLC and aggregation are already done; starting at the aggregation step would put the packet
    // back into an accumulator.
    DOT11_TAG(p)->step = DOT11_TX_HEADER;
    dot11_hmac_tx_chain(sta, p, nullptr, false);
    packet_free(p);
  }
}

// Returns 0 when p itself has been turned into the finished 802.11 frame and is the caller's to
// send. -1 covers drops, but also frames held for aggregation or already sent as fragments or
// within another packet.
int dot11_hmac_tx(struct dot11_hmac_sta *sta, struct packet *p) {
  memset(p->control, 0, sizeof(struct dot11_tag));
  return dot11_hmac_tx_chain(sta, p, nullptr, true);
}

int dot11_hmac_tx_mlme(struct dot11_hmac_sta *sta, struct packet *p) {
  memset(p->control, 0, sizeof(struct dot11_tag));
  // The frame is checked before its frame control is read. Parsing then fills the tag, and the
  // step is set last so that the chain starts behind the Ethernet and header steps.
  if (dot11_hmac_check_mpdu(sta, p, !bss_ap(sta->_impl.bss)) != 0)
    return -1;
  if (!dot11_fc_is_mgmt(dot11_fc_of(p->data)))
    return -1;
  dot11_hmac_parse_header(p);
  DOT11_TAG(p)->step = DOT11_TX_MLME;
  return dot11_hmac_tx_chain(sta, p, nullptr, true);
}

// Runs p from the step in its tag to the end, each case falling into the next. Callers that enter
// behind the MIC step must pass the cipher themselves, since only that step looks it up. With
// direct set, a finished p is left to the caller and 0 returned; otherwise it goes to ops.send.
int dot11_hmac_tx_chain(struct dot11_hmac_sta *sta, struct packet *p, struct dot11_cipher *cipher, bool direct) {
  struct dot11_hmac_sta_impl *s = &sta->_impl;
  struct dot11_hmac_bss *bss = s->bss;
  struct packet *own = p;
  struct packet *held = nullptr;
  int result = -1;
  bool unicast = !dot11_sta_is_group(sta);
  packet_retain(own);
  struct dot11_tag *t = DOT11_TAG(p);
  switch (t->step) {
    case DOT11_TX_CHECK:
      // The steps below read the Ethernet header straight from p->data, so all 14 bytes must lie
      // in the first piece of the packet.
      if (packet_headsize(p) < 14) {
        log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding short Ethernet frame %u bytes", HMAC_BSSID(bss), p->length);
        goto done;
      }
      if (dot11_is_group(p->data + 6)) {
        log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Invalid multicast Ethernet source address", HMAC_BSSID(bss));
        goto done;
      }
      sta->mib.last_tx.set(static_cast<u32>(clock_now.sec));
      [[fallthrough]];
    case DOT11_TX_CLASSIFY: {
      bool qos = (bss->mib.flags & DOT11_HMAC_QOS) && (sta->mib.flags & DOT11_HSTA_QOS) && unicast;
      unsigned tid = qos ? packet_priority(p) : DOT11_TID_NONQOS;
      t->fclass = static_cast<u16>(2u << DOT11_CLASS_TYPE_SHIFT | tid << DOT11_CLASS_TID_SHIFT);
      // The addresses are saved here because the LLC step overwrites and cuts off the Ethernet
      // header; the subframe and 802.11 headers are built from the tag.
      memcpy(t->da, p->data, 6);
      memcpy(t->sa, p->data + 6, 6);
      dot11_tag_set_counts(t, 1, 1);
      t->time = clock_ms();
    }
      [[fallthrough]];
    case DOT11_TX_GATE: {
      u16 type = static_cast<u16>(p->data[12] << 8 | p->data[13]);
      if (unicast && !(s->state & DOT11_STA_ASSOCIATED)) {
        log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Dropping data for unassociated STA " MAC_FMT " ethertype=%04x len=%u",
                HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta), type, p->length);
        goto done;
      }
      // EAPOL has to pass before authorization, since it carries the very handshake that leads to
      // it.
      if (unicast && !(s->state & DOT11_STA_AUTHORIZED) && type != ETH_P_EAPOL) {
        log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Dropping data for unauthorized STA " MAC_FMT " ethertype=%04x len=%u",
                HMAC_BSSID(bss), MAC_ARGS(sta->mib.sta), type, p->length);
        goto done;
      }
      if (!unicast && bss->mib.associated.get() == 0) {
        log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Dropping broadcast data for nobody ethertype=%04x len=%u",
                HMAC_BSSID(bss), type, p->length);
        goto done;
      }
    }
      [[fallthrough]];
    case DOT11_TX_LLC:
      // Bytes 6 to 11 become the LLC/SNAP prefix and the first 6 go, so a 1514-byte Ethernet frame
      // is 1508 bytes long from here on.
      memcpy(p->data + 6, RFC1042, 6);
      packet_pull(p, 6);
      [[fallthrough]];
    case DOT11_TX_AGG: {
      t->step = DOT11_TX_AGG;
      struct packet *next;
      if (!tx_enagg(sta, p, &next))
        goto done;
      // The chain goes on with the accumulator, so t must follow. As p is no longer own, the end
      // of the chain sends it through ops.send even when direct is set.
      if (next != p) {
        held = next;
        p = next;
        t = DOT11_TAG(p);
      }
    }
      [[fallthrough]];
    case DOT11_TX_HEADER: {
      t->step = DOT11_TX_HEADER;
      bool amsdu = (t->fclass & DOT11_CLASS_AMSDU) != 0;
      bool protect = (bss->mib.flags & DOT11_HMAC_RSN) != 0;
      // Key handshake frames go out in clear until a key is installed. The type sits at bytes 6
      // and 7 behind the LLC prefix; in an A-MSDU those bytes belong to a subframe address, so it
      // is left out.
      if (protect && !amsdu && unicast && !dot11_sta_active_key(sta)->installed && p->length >= 8) {
        u16 type = static_cast<u16>(p->data[6] << 8 | p->data[7]);
        if (type == ETH_P_EAPOL || type == ETH_P_PREAUTH)
          protect = false;
      }
      bool qos = unicast && (sta->mib.flags & DOT11_HSTA_QOS) && (bss->mib.flags & DOT11_HMAC_QOS);
      u32 hdrlen = qos ? 26 : 24;
      if (packet_headroom(p) < hdrlen) {
        log_always(MOD_LIBWLANMAC, HMAC_FMT "Insufficient headroom %zu bytes", HMAC_BSSID(bss),
                   static_cast<size_t>(packet_headroom(p)));
        goto done;
      }
      packet_push(p, hdrlen);
      u8 *h = p->data;
      memset(h, 0, hdrlen);
      // 0x88 is QoS data and 0x08 plain data. In the second byte 0x02 is From DS, 0x01 To DS and
      // 0x40 Protected Frame.
      h[0] = qos ? 0x88 : 0x08;
      h[1] = static_cast<u8>((bss_ap(bss) ? 0x02 : 0x01) | (protect ? 0x40 : 0));
      if (bss_ap(bss)) {
        memcpy(h + 4, t->da, 6);
        memcpy(h + 10, bss->mib.bssid, 6);
        memcpy(h + 16, t->sa, 6);
      } else {
        memcpy(h + 4, bss->mib.bssid, 6);
        memcpy(h + 10, t->sa, 6);
        memcpy(h + 16, t->da, 6);
      }
      if (qos) {
        unsigned tid = dot11_tag_tid(t) & 7;
        h[24] = static_cast<u8>(tid | (amsdu ? 0x80 : 0));
      }
      t->hdrlen = static_cast<u8>(hdrlen);
      if (protect)
        t->fclass |= DOT11_CLASS_PROTECTED;
    }
      [[fallthrough]];
    case DOT11_TX_MLME:
      if ((t->fclass >> DOT11_CLASS_TYPE_SHIFT) == 0) {
        const char *name = dot11_frame_name(dot11_fc_of(p->data));
        // The element check below reads one contiguous buffer, so a chained packet cannot be
        // examined.
        if (p->fragcount > 1) {
          log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding fragmented MLME %s frame %u bytes", HMAC_BSSID(bss), name,
                  p->length);
          goto done;
        }
        u16 fc = dot11_fc_of(p->data);
        u32 ies = dot11_ie_offset(fc), sub = dot11_fc_subtype(fc);
        // The length test comes first, or p->length - ies would wrap. Action frames are exempt
        // from the element check, as their bodies are not plain element lists.
        if (p->length < ies ||
            (sub != DOT11_ACTION && sub != DOT11_ACTION_NOACK && !dot11_ie_validate(p->data + ies, p->length - ies))) {
          log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "Discarding malformed MLME %s frame %u bytes", HMAC_BSSID(bss), name,
                  p->length);
          goto done;
        }
      }
      [[fallthrough]];
    case DOT11_TX_MIC:
      if (t->fclass & DOT11_CLASS_PROTECTED) {
        cipher = dot11_sta_active_key(sta);
        if (!cipher->installed) {
          if (dot11_is_group(p->data + 4))
            log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "No multicast key set", HMAC_BSSID(bss));
          else
            log_msg(1, MOD_LIBWLANMAC, HMAC_FMT "STA " MAC_FMT " has no unicast key set", HMAC_BSSID(bss),
                    MAC_ARGS(sta->mib.sta));
          goto done;
        }
        if (packet_tailroom(p) < cipher->mic_size) {
          log_always(MOD_LIBWLANMAC, HMAC_FMT "Insufficient %s tailroom", HMAC_BSSID(bss), cipher->name);
          goto done;
        }
        // The MIC is computed over the unsplit frame, so this has to come before fragmentation.
        if (dot11_cipher_enmic(cipher, p) != 0)
          goto done;
      }
      [[fallthrough]];
    case DOT11_TX_FRAG: {
      u32 threshold = bss->mib.frag_threshold.get();
      bool data = (t->fclass >> DOT11_CLASS_TYPE_SHIFT) == 2;
      if (unicast && data && !(t->fclass & DOT11_CLASS_AMSDU) && threshold && p->length > threshold) {
        // Each fragment is encrypted by itself and carries its own cipher header and trailer, so
        // these bytes reduce the room for payload. A room of 0 sends the frame whole.
        u32 cbytes = cipher ? cipher->header_size + cipher->trailer_size : 0;
        u32 room = dot11_hmac_frag_room(threshold, t->hdrlen, cbytes);
        if (room) {
          tx_enfrag(sta, p, cipher, room);
          goto done;
        }
      }
    }
      [[fallthrough]];
    case DOT11_TX_ENCRYPT:
      if (cipher) {
        if (packet_headroom(p) < cipher->header_size || packet_tailroom(p) < cipher->trailer_size) {
          log_always(MOD_LIBWLANMAC, HMAC_FMT "Insufficient %s headroom/tailroom", HMAC_BSSID(bss), cipher->name);
          goto done;
        }
        if (dot11_cipher_encrypt(cipher, p) != 0 && cipher->kind != DOT11_CIPHER_BIP)
          goto done;
      }
      // Taken after encryption, so the octet counters include the cipher's bytes.
      t->length = p->length;
      [[fallthrough]];
    case DOT11_TX_SEQ: {
      u16 fc = dot11_fc_of(p->data);
      if (dot11_fc_subtype(fc) != 4) {
        unsigned tid = dot11_tag_tid(t);
        if (tid >= DOT11_HMAC_TIDS)
          tid = DOT11_TID_NONQOS;
        // The counter fills the upper 12 bits, the fragment number the lower 4: 0x0120 with
        // fragment 2 gives 0x0122. Adding 0x10 after the last fragment moves to the next number,
        // and 0xfff0 wraps to 0.
        u16 seq = static_cast<u16>((s->tx_seq[tid] & 0xfff0) | (t->seq_ctrl & 0xf));
        dot11_put_le16(p->data + 22, seq);
        t->seq_ctrl = seq;
        if (!(fc & DOT11_FC_MOREFRAGS))
          s->tx_seq[tid] = static_cast<u16>(s->tx_seq[tid] + 0x10);
      }
    }
      [[fallthrough]];
    case DOT11_TX_STATS:
      if (unicast) {
        tx_count(sta, &dot11_hmac_counters::tx_frames, dot11_tag_msdus(t));
        tx_count(sta, &dot11_hmac_counters::tx_fragments, dot11_tag_frags(t));
        sta->mib.tx_octets.add(t->length);
        bss->mib.tx_octets.add(t->length);
        if (t->fclass & DOT11_CLASS_AMSDU) {
          tx_count(sta, &dot11_hmac_counters::tx_amsdu_frames, 1);
          tx_count(sta, &dot11_hmac_counters::tx_amsdu_octets, static_cast<u32>(t->length - t->hdrlen));
        }
      } else {
        tx_count(sta, &dot11_hmac_counters::tx_broadcast_frames, 1);
      }
      if (direct && p == own)
        result = 0;
      else
        bss->ops.send(sta, p);
      break;
    default:
      break;
  }
done:
  // Every exit passes here once own is retained, which releases both that reference and the one
  // that came with a finished accumulator.
  packet_free(held);
  packet_free(own);
  return result;
}

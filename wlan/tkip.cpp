// TKIP on cipher objects, and the management header builder. The per-MPDU
// RC4 key is phase 2 of the TKIP key mixing over a phase-1 key that depends
// only on the temporal key, the transmitter address and IV32; each direction
// keeps its last phase-1 key, so that it is made once per 65536 frames. RC4
// and the CRC-32 of the ICV run in one pass over the fragments in place.
#include "wlan/tkip.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "crypto/michael.h"
#include "crypto/rc4.h"
#include "crypto/secure.h"
#include "crypto/tkip.h"
#include "log.h"
#include "packet.h"
#include "wlan/cipher.h"
#include "wlan/dot11.h"

// The six bytes of a MAC address for a "%02x:%02x:%02x:%02x:%02x:%02x" format.
#define TKIP_MAC(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

namespace {

// The IV bytes and the key mixing both take tx_seq through this mask, so the sender's header and
// its RC4 key agree on the same 48 bits.
constexpr u64 TSC_MASK = (u64{1} << 48) - 1;
constexpr u8 TKIP_EXT_IV = 0x20;  // Extended IV bit of the key-ID byte

constexpr size_t HDR_ADDR1 = 4;
constexpr size_t HDR_ADDR2 = 10;
constexpr size_t HDR_ADDR3 = 16;
constexpr size_t HDR_QOS = 24;
static_assert(HDR_ADDR1 == offsetof(struct dot11_hdr, addr1) && HDR_ADDR2 == offsetof(struct dot11_hdr, addr2) &&
              HDR_ADDR3 == offsetof(struct dot11_hdr, addr3) && HDR_QOS == sizeof(struct dot11_hdr));

// Frame control travels low byte first: the bytes 88 01 read as 0x0188.
inline u16 tkip_fc(const u8 *hdr) { return static_cast<u16>(hdr[0] | hdr[1] << 8); }

// Bit 0x0080 is the QoS bit of the subtype and counts only together with the data type: 0x0088 is
// QoS data, 0x0008 plain data, and a management frame with that bit set does not pass.
inline bool tkip_is_qos_data(u16 fc) {
  return (fc & (DOT11_FC_TYPE_MASK | 0x0080)) == (DOT11_FC_TYPE_DATA | 0x0080);
}

inline size_t tkip_hdrlen(u16 fc) { return tkip_is_qos_data(fc) ? HDR_QOS + 2 : HDR_QOS; }

// Frames without a QoS control field count as TID 0, so they share that TID's receive counter and
// give priority 0 to Michael. The result is 0 to 15, which bounds the index into rx_seq.
inline unsigned tkip_tid(const u8 *hdr) { return tkip_is_qos_data(tkip_fc(hdr)) ? hdr[HDR_QOS] & 0x0f : 0; }

inline struct dot11_tkip_context *tkip_ctx(struct dot11_cipher *c) {
  return dot11_cipher_context<struct dot11_tkip_context>(c);
}

bool tkip_usable(const struct dot11_cipher *c) { return c->installed && c->kind == DOT11_CIPHER_TKIP; }

// The phase-1 key for a TSC from the transmitter, remade only when IV32 or
// the transmitter differs from what the cached one was made for.
const u16 *tkip_phase1(struct dot11_tkip_p1k *cache, const u8 *temporal_key, const u8 *transmitter, u64 tsc) {
  u32 iv32 = static_cast<u32>(tsc >> 16);
  // IV32 is the TSC without its low 16 bits: TSCs 0x10000 to 0x1ffff share one key and 0x20000
  // makes a new one. The temporal key is not compared, so a changed key needs dot11_tkip_init to
  // empty the cache.
  if (cache->tsc == 0 || static_cast<u32>(cache->tsc >> 16) != iv32 || memcmp(cache->ta, transmitter, 6) != 0) {
    tkip_mix_phase1(cache->p1k, transmitter, temporal_key, iv32);
    memcpy(cache->ta, transmitter, 6);
    // The whole TSC is stored, not just IV32, because IV32 is 0 for the first 65535 frames and the
    // nonzero low bits are then what marks the entry as filled.
    cache->tsc = tsc;
  }
  return cache->p1k;
}

// The RC4 state of one MPDU.
void tkip_rc4(struct rc4 *rc4, struct dot11_tkip_p1k *cache, const u8 *temporal_key, const u8 *transmitter, u64 tsc) {
  u8 key[16];
  // Phase 2 takes the low 16 bits of the TSC, the part that phase 1 leaves out, so the RC4 key
  // changes with each TSC while the phase-1 key stays.
  tkip_mix_phase2(key, tkip_phase1(cache, temporal_key, transmitter, tsc), temporal_key, static_cast<u16>(tsc));
  rc4_init(rc4, key, sizeof(key), 0);
  secure_memzero(key, sizeof(key));
}

// Adapts dot11_tkip_init to the signature of the operations table; the flag has no effect and the
// result is 0.
int dot11_tkip_init_op(struct dot11_cipher *c, bool) {
  dot11_tkip_init(c);
  return 0;
}

// Michael over the pseudo-header and the body of a frame that starts with
// its header, all fragments, stopping short of skip_tail bytes at the end
// (which may span fragments).
void tkip_michael(const struct dot11_cipher *c, const struct packet *frame, size_t skip_tail, u8 *mic,
                  const u8 *pseudo, size_t hdrlen, size_t key_offset) {
  struct michael_ctx ctx;
  michael_init(&ctx, c->key + key_offset);
  michael_update(&ctx, pseudo, 16);
  // The frame must hold at least the header and skip_tail, as the subtraction is unsigned. With
  // fragments of 100 and 60 bytes, a 24-byte header and skip_tail 8, left starts at 128: the first
  // fragment gives 76 bytes, and the second is clipped from 60 to 52.
  size_t left = frame->length - hdrlen - skip_tail;
  packet_foreach_fragment(f, frame) {
    // The header is skipped in the first fragment alone, so it must lie there whole; the callers
    // assert that.
    size_t from = f == frame ? hdrlen : 0;
    size_t n = packet_fragsize(f) - from;
    if (n > left)
      n = left;
    michael_update(&ctx, f->data + from, n);
    left -= n;
  }
  michael_final(&ctx, mic);
}

}  // namespace

const struct dot11_cipher_ops dot11_tkip_ops = {
    "TKIP",
    DOT11_TKIP_HEADER_SIZE,
    DOT11_TKIP_ICV_SIZE,
    DOT11_TKIP_MIC_SIZE,
    dot11_tkip_init_op,
    nullptr,
    dot11_tkip_encrypt,
    dot11_tkip_decrypt,
    dot11_tkip_enmic,
    dot11_tkip_demic,
};
// tkip_ctx lays the structure over the cipher object's fixed context area, so it has to fit there.
static_assert(sizeof(struct dot11_tkip_context) <= DOT11_CIPHER_CONTEXT_SIZE);

// Clearing the context empties both phase-1 caches and drops a pending receive TSC. The key,
// tx_seq and rx_seq are left as they are, so whoever installs a new key has to set those apart
// from this call.
void dot11_tkip_init(struct dot11_cipher *c) {
  secure_memzero(c->context, sizeof(c->context));
  memcpy(c->name, dot11_tkip_ops.name, sizeof(c->name));
  c->header_size = dot11_tkip_ops.header_size;
  c->trailer_size = dot11_tkip_ops.trailer_size;
  c->mic_size = dot11_tkip_ops.mic_size;
}

// The DS bits tell which addresses hold destination and source: 1 and 3 with From DS, 3 and 2 with
// To DS, 1 and 2 with neither. The Michael key follows the From DS bit alone, so a frame with
// neither bit uses the To DS key. Sender and receiver both come through here and so build the same
// 16 bytes.
void dot11_tkip_mic_header(u8 *pseudo, size_t *hdrlen, size_t *key_offset, const struct dot11_hdr *hdr) {
  const u8 *h = reinterpret_cast<const u8 *>(hdr);
  u16 fc = tkip_fc(h);
  const u8 *da, *sa;
  if (fc & DOT11_FC_FROMDS) {
    da = h + HDR_ADDR1;
    sa = h + HDR_ADDR3;
  } else if (fc & DOT11_FC_TODS) {
    da = h + HDR_ADDR3;
    sa = h + HDR_ADDR2;
  } else {
    da = h + HDR_ADDR1;
    sa = h + HDR_ADDR2;
  }
  memcpy(pseudo, da, 6);
  memcpy(pseudo + 6, sa, 6);
  pseudo[12] = static_cast<u8>(tkip_tid(h));
  pseudo[13] = pseudo[14] = pseudo[15] = 0;
  *hdrlen = tkip_hdrlen(fc);
  *key_offset = (fc & DOT11_FC_FROMDS) ? DOT11_TKIP_MIC_KEY_FROMDS : DOT11_TKIP_MIC_KEY_TODS;
}

// The packet must start at the body, behind header and IV. tx_seq is read but not advanced;
// dot11_tkip_encrypt does that once the frame is complete.
void dot11_tkip_encrypt_payload(struct dot11_cipher *c, const u8 *transmitter, struct packet *body, u8 *icv) {
  struct rc4 rc4;
  tkip_rc4(&rc4, &tkip_ctx(c)->tx, c->key, transmitter, c->tx_seq & TSC_MASK);
  u32 crc = 0;
  packet_foreach_fragment(f, body) crc = rc4_encrypt_crc32(&rc4, crc, f->data, packet_fragsize(f));
  // The ICV is sent low byte first: a CRC of 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; i++)
    icv[i] = static_cast<u8>(crc >> (8 * i));
  // The ICV continues the key stream where the last body byte left it, so it has to be encrypted
  // after the fragments and with the same state.
  rc4_crypt(&rc4, icv, DOT11_TKIP_ICV_SIZE);
  secure_memzero(&rc4, sizeof(rc4));
}

// Takes the TSC from the context, where dot11_tkip_decrypt must have put it. The body is decrypted
// in place before the ICV can be judged, so on -1 it already holds the decrypted bytes.
int dot11_tkip_decrypt_payload(struct dot11_cipher *c, const u8 *transmitter, struct packet *body, const u8 *icv) {
  struct dot11_tkip_context *ctx = tkip_ctx(c);
  struct rc4 rc4;
  tkip_rc4(&rc4, &ctx->rx, c->key, transmitter, ctx->rx_tsc);
  u32 crc = 0;
  packet_foreach_fragment(f, body) crc = rc4_decrypt_crc32(&rc4, crc, f->data, packet_fragsize(f));
  u8 received[DOT11_TKIP_ICV_SIZE], computed[DOT11_TKIP_ICV_SIZE];
  memcpy(received, icv, sizeof(received));
  rc4_crypt(&rc4, received, sizeof(received));
  for (int i = 0; i < 4; i++)
    computed[i] = static_cast<u8>(crc >> (8 * i));
  secure_memzero(&rc4, sizeof(rc4));
  return secure_memcmp(received, computed, sizeof(computed)) == 0 ? 0 : -1;
}

int dot11_tkip_encrypt(struct dot11_cipher *c, struct packet *frame) {
  if (unlikely(!tkip_usable(c))) {
    errno = ENOKEY;
    return -1;
  }
  size_t hdrlen = tkip_hdrlen(tkip_fc(frame->data));
  assert((size_t)((3 + 1 + 4)) <= packet_headroom(frame));
  assert((size_t)(hdrlen) <= packet_headsize(frame));
  assert((size_t)(4) <= packet_tailroom(frame));
  // The overhead is 12 bytes, so the longest frame accepted is 65523 bytes. The test comes before
  // the first change, which leaves a refused frame and the counter untouched.
  if (unlikely(frame->length + DOT11_TKIP_HEADER_SIZE + DOT11_TKIP_ICV_SIZE > 0xffff)) {
    errno = EMSGSIZE;
    return -1;
  }

  [[maybe_unused]] int pushed = packet_push(frame, DOT11_TKIP_HEADER_SIZE);
  assert(pushed == 0);
  u8 *hdr = frame->data;
  // The push opened 8 bytes in front of the old header; moving the header down leaves the gap
  // between header and body for the IV. Source and target overlap, hence memmove.
  memmove(hdr, hdr + DOT11_TKIP_HEADER_SIZE, hdrlen);
  u64 tsc = c->tx_seq & TSC_MASK;
  u8 *iv = hdr + hdrlen;
  // For TSC 0x12345 and key index 1 the eight bytes are 23 23 45 60 01 00 00 00. The second byte
  // is derived from TSC1 and carries nothing new: a TSC1 of 0x80 gives 0x20.
  iv[0] = static_cast<u8>(tsc >> 8);                     // TSC1
  iv[1] = static_cast<u8>(((tsc >> 8) | 0x20) & 0x7f);  // WEP seed
  iv[2] = static_cast<u8>(tsc);                          // TSC0
  iv[3] = static_cast<u8>(c->index << 6 | TKIP_EXT_IV);
  for (int i = 0; i < 4; i++)
    iv[4 + i] = static_cast<u8>(tsc >> (16 + 8 * i));  // TSC2-TSC5

  u8 transmitter[6], icv[DOT11_TKIP_ICV_SIZE];
  memcpy(transmitter, hdr + HDR_ADDR2, 6);
  size_t skip = hdrlen + DOT11_TKIP_HEADER_SIZE;
  // Header and IV are hidden during encryption so that the fragment loop sees the body alone, then
  // brought back by the push below.
  [[maybe_unused]] int pulled = packet_pull(frame, skip);
  assert(pulled == 0);
  dot11_tkip_encrypt_payload(c, transmitter, frame, icv);
  pushed = packet_push(frame, skip);
  assert(pushed == 0);

  // The ICV space is added after encryption; earlier, the loop would have taken it for body bytes.
  [[maybe_unused]] int put = packet_put(frame, DOT11_TKIP_ICV_SIZE);
  assert(put == 0);
  struct packet *last = packet_last(frame);
  memcpy(last->data + packet_fragsize(last) - DOT11_TKIP_ICV_SIZE, icv, sizeof(icv));
  // The IV and the key were both made from the old value, so the counter moves last. It must move
  // for each frame sent, because a repeated TSC would repeat the RC4 key.
  c->tx_seq++;
  return 0;
}

int dot11_tkip_decrypt(struct dot11_cipher *c, struct packet *frame) {
  if (unlikely(!tkip_usable(c))) {
    errno = ENOKEY;
    return -1;
  }
  size_t hdrlen = tkip_hdrlen(tkip_fc(frame->data));
  assert((size_t)(hdrlen + (3 + 1 + 4)) <= packet_headsize(frame));
  assert((size_t)(4) <= packet_tailsize(frame));
  assert((size_t)(hdrlen + (3 + 1 + 4) + 4) <= frame->length);
  u8 *hdr = frame->data;
  const u8 *iv = hdr + hdrlen;
  // Without the Extended IV the four bytes after the key ID are not TSC2 to TSC5, so no counter
  // can be read.
  if (unlikely(!(iv[3] & TKIP_EXT_IV))) {
    log_msg(1, MOD_LIBWLANMAC, "%02x:%02x:%02x:%02x:%02x:%02x: ExtIV missing for TKIP cipher",
            TKIP_MAC(hdr + HDR_ADDR1));
    errno = EBADMSG;
    return -1;
  }
  struct dot11_tkip_context *ctx = tkip_ctx(c);
  // iv[1] is left out, as it only repeats bits of TSC1.
  u64 tsc = static_cast<u64>(iv[2]) | static_cast<u64>(iv[0]) << 8;
  for (int i = 0; i < 4; i++)
    tsc |= static_cast<u64>(iv[4 + i]) << (16 + 8 * i);
  unsigned tid = tkip_tid(hdr);
  // An equal TSC is refused too: with the counter at 7, 7 fails and 8 passes. The counter is
  // compared here but moved in dot11_tkip_demic, so MPDUs decrypted before the next MIC check are
  // measured against the same value.
  if (unlikely(tsc <= c->rx_seq[tid])) {
    // No TSC is pending from a refused MPDU.
    ctx->rx_tsc = 0;
    c->tkip_replays++;
    log_msg(1, MOD_LIBWLANMAC,
            "%02x:%02x:%02x:%02x:%02x:%02x: TKIP replay violation from STA %02x:%02x:%02x:%02x:%02x:%02x",
            TKIP_MAC(hdr + HDR_ADDR1), TKIP_MAC(hdr + HDR_ADDR2));
    errno = EBADMSG;
    return -1;
  }
  // Set before decryption, since dot11_tkip_decrypt_payload derives its key from this field.
  ctx->rx_tsc = tsc;

  // The ICV leaves the tail, the header moves up over the IV.
  struct packet *last = packet_last(frame);
  u8 icv[DOT11_TKIP_ICV_SIZE];
  memcpy(icv, last->data + packet_fragsize(last) - DOT11_TKIP_ICV_SIZE, sizeof(icv));
  [[maybe_unused]] int trimmed = packet_trim(frame, DOT11_TKIP_ICV_SIZE);
  assert(trimmed == 0);
  memmove(hdr + DOT11_TKIP_HEADER_SIZE, hdr, hdrlen);
  [[maybe_unused]] int pulled = packet_pull(frame, DOT11_TKIP_HEADER_SIZE);
  assert(pulled == 0);
  // The data start moved by 8 bytes, and the header now begins there.
  hdr = frame->data;

  u8 transmitter[6];
  memcpy(transmitter, hdr + HDR_ADDR2, 6);
  pulled = packet_pull(frame, hdrlen);
  assert(pulled == 0);
  int rc = dot11_tkip_decrypt_payload(c, transmitter, frame, icv);
  // The header is put back before the result is looked at, so a refused frame is also handed back
  // with its header.
  [[maybe_unused]] int pushed = packet_push(frame, hdrlen);
  assert(pushed == 0);
  if (unlikely(rc != 0)) {
    // Forgotten here so that a later MIC check cannot move the receive counter to the TSC of a
    // refused MPDU.
    ctx->rx_tsc = 0;
    c->tkip_icv_errors++;
    log_msg(1, MOD_LIBWLANMAC,
            "%02x:%02x:%02x:%02x:%02x:%02x: TKIP ICV failure from STA %02x:%02x:%02x:%02x:%02x:%02x",
            TKIP_MAC(hdr + HDR_ADDR1), TKIP_MAC(hdr + HDR_ADDR2));
    errno = EBADMSG;
    return -1;
  }
  return 0;
}

int dot11_tkip_enmic(struct dot11_cipher *c, struct packet *frame) {
  if (unlikely(!tkip_usable(c))) {
    errno = ENOKEY;
    return -1;
  }
  u8 pseudo[16];
  size_t hdrlen, key_offset;
  dot11_tkip_mic_header(pseudo, &hdrlen, &key_offset, reinterpret_cast<const struct dot11_hdr *>(frame->data));
  assert((size_t)(hdrlen) <= packet_headsize(frame));
  assert((size_t)(8) <= packet_tailroom(frame));
  if (unlikely(frame->length + DOT11_TKIP_MIC_SIZE > 0xffff)) {
    errno = EMSGSIZE;
    return -1;
  }
  u8 mic[DOT11_TKIP_MIC_SIZE];
  // The MIC is computed before its 8 bytes are added, so nothing has to be skipped at the tail.
  tkip_michael(c, frame, 0, mic, pseudo, hdrlen, key_offset);
  [[maybe_unused]] int put = packet_put(frame, DOT11_TKIP_MIC_SIZE);
  assert(put == 0);
  struct packet *last = packet_last(frame);
  memcpy(last->data + packet_fragsize(last) - DOT11_TKIP_MIC_SIZE, mic, sizeof(mic));
  return 0;
}

int dot11_tkip_demic(struct dot11_cipher *c, struct packet *frame) {
  if (unlikely(!tkip_usable(c))) {
    errno = ENOKEY;
    return -1;
  }
  u8 pseudo[16];
  size_t hdrlen, key_offset;
  const u8 *hdr = frame->data;
  dot11_tkip_mic_header(pseudo, &hdrlen, &key_offset, reinterpret_cast<const struct dot11_hdr *>(hdr));
  assert((size_t)(hdrlen) <= packet_headsize(frame));
  assert((size_t)(hdrlen + 8) <= frame->length);
  struct dot11_tkip_context *ctx = tkip_ctx(c);
  // The pending TSC is taken out at once, so it serves a single MIC check whatever the outcome.
  u64 tsc = ctx->rx_tsc;
  ctx->rx_tsc = 0;

  // The MIC may span the last fragments of a reassembled MSDU.
  u8 received[DOT11_TKIP_MIC_SIZE], mic[DOT11_TKIP_MIC_SIZE];
  // The offset counts from the start of the header: a frame of 160 bytes has its MIC at 152. The
  // MIC is read before packet_cut removes it, and the cut happens for a wrong MIC as well.
  u32 body = frame->length - DOT11_TKIP_MIC_SIZE;
  packet_read(frame, body, DOT11_TKIP_MIC_SIZE, received);
  tkip_michael(c, frame, DOT11_TKIP_MIC_SIZE, mic, pseudo, hdrlen, key_offset);
  packet_cut(frame, body);
  // Returning here leaves rx_seq as it was, so a frame with a wrong MIC cannot push the counter
  // past genuine ones.
  if (unlikely(secure_memcmp(mic, received, sizeof(mic)) != 0)) {
    c->tkip_mic_failures++;
    log_msg(1, MOD_LIBWLANMAC,
            "%02x:%02x:%02x:%02x:%02x:%02x: TKIP MIC failure from STA %02x:%02x:%02x:%02x:%02x:%02x",
            TKIP_MAC(hdr + HDR_ADDR1), TKIP_MAC(hdr + HDR_ADDR2));
    errno = EBADMSG;
    return -1;
  }
  // Only forward: a MIC checked without a decrypted MPDU before it moves
  // nothing.
  unsigned tid = tkip_tid(hdr);
  if (tsc > c->rx_seq[tid])
    c->rx_seq[tid] = tsc;
  return 0;
}

void dot11_make_header(u8 *header, const u8 *bssid, const u8 *station, unsigned subtype, bool from_station) {
  // The mask keeps the subtype within its four bits: subtype 8 gives 0x0080, sent as the bytes 80
  // 00.
  u16 fc = static_cast<u16>(DOT11_FC_TYPE_MGMT | ((subtype << DOT11_FC_SUBTYPE_SHIFT) & DOT11_FC_SUBTYPE_MASK));
  auto *h = reinterpret_cast<struct dot11_hdr *>(header);
  h->frame_control[0] = static_cast<u8>(fc);
  h->frame_control[1] = static_cast<u8>(fc >> 8);
  h->duration[0] = h->duration[1] = 0;
  memcpy(h->addr1, from_station ? bssid : station, 6);
  memcpy(h->addr2, from_station ? station : bssid, 6);
  memcpy(h->addr3, bssid, 6);
  h->seq_ctrl[0] = h->seq_ctrl[1] = 0;
}

// CCMP-128 on cipher objects. The nonce is the priority (TID), the
// transmitter address and the packet number; the AAD is the header with the
// bits that may change on retransmission masked. A frame in one buffer takes
// the one-shot CCM operation, a frame in several fragments the streaming
// ones, fragment by fragment, without copying.
#include "wlan/ccmp.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/ccm.h"
#include "wlan/cipher.h"
#include "wlan/dot11.h"

// The six bytes of a MAC address for a "%02x:%02x:%02x:%02x:%02x:%02x" format.
#define CCMP_MAC(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

namespace {

constexpr u64 PN_MASK = (u64{1} << 48) - 1;
constexpr u8 CCMP_EXT_IV = 0x20;  // Extended IV bit of the key-ID byte

// The fields of a three-address header that CCMP reads.
constexpr size_t HDR_ADDR1 = 4;
constexpr size_t HDR_ADDR2 = 10;
constexpr size_t HDR_SEQ = 22;
constexpr size_t HDR_QOS = 24;
static_assert(HDR_ADDR1 == offsetof(struct dot11_hdr, addr1) && HDR_ADDR2 == offsetof(struct dot11_hdr, addr2) &&
              HDR_SEQ == offsetof(struct dot11_hdr, seq_ctrl) && HDR_QOS == sizeof(struct dot11_hdr));

// Frame-control bits masked in the AAD: the data subtype bits 4-6 in the
// first byte; Retry, Power Management and More Data in the second, and
// Order in a QoS data frame.
constexpr u8 FC0_DATA_SUBTYPE = 0x70;
constexpr u8 FC1_MUTABLE = (DOT11_FC_RETRY | DOT11_FC_PWRMGT | DOT11_FC_MOREDATA) >> 8;
constexpr u8 FC1_PROTECTED = DOT11_FC_PROTECTED >> 8;
constexpr u8 FC1_ORDER = DOT11_FC_ORDER >> 8;
constexpr u8 NONCE_MGMT = 0x10;  // nonce flag of management frames

inline u16 ccmp_fc(const u8 *hdr) { return static_cast<u16>(hdr[0] | hdr[1] << 8); }

inline bool ccmp_is_qos_data(u16 fc) {
  return (fc & (DOT11_FC_TYPE_MASK | 0x0080)) == (DOT11_FC_TYPE_DATA | 0x0080);
}

inline size_t ccmp_hdrlen(u16 fc) { return ccmp_is_qos_data(fc) ? HDR_QOS + 2 : HDR_QOS; }

// The TID by which the replay counter is kept: the QoS TID, else 0.
inline unsigned ccmp_tid(const u8 *hdr) { return ccmp_is_qos_data(ccmp_fc(hdr)) ? hdr[HDR_QOS] & 0x0f : 0; }

inline const struct aes_key *ccmp_key(const struct dot11_cipher *c) {
  return dot11_cipher_context<struct aes_key>(c);
}

// Nonce and AAD of a frame that starts with its header; the AAD length.
size_t ccmp_nonce_aad(const struct dot11_cipher *c, const u8 *hdr, u64 pn, u8 *nonce, u8 *aad) {
  u16 fc = ccmp_fc(hdr);
  bool qos = ccmp_is_qos_data(fc);
  bool mgmt = dot11_fc_is_mgmt(fc);
  nonce[0] = static_cast<u8>((qos ? hdr[HDR_QOS] & 0x0f : 0) | (mgmt ? NONCE_MGMT : 0));
  memcpy(nonce + 1, hdr + HDR_ADDR2, 6);
  for (int i = 0; i < 6; i++)
    nonce[7 + i] = static_cast<u8>(pn >> (8 * (5 - i)));

  aad[0] = mgmt ? hdr[0] : static_cast<u8>(hdr[0] & ~FC0_DATA_SUBTYPE);
  u8 fc1 = static_cast<u8>((hdr[1] & ~FC1_MUTABLE) | FC1_PROTECTED);
  aad[1] = qos ? static_cast<u8>(fc1 & ~FC1_ORDER) : fc1;
  memcpy(aad + 2, hdr + HDR_ADDR1, 18);
  aad[20] = hdr[HDR_SEQ] & 0x0f;  // the fragment number only
  aad[21] = 0;
  if (!qos)
    return 22;
  aad[22] = hdr[HDR_QOS] & static_cast<u8>(c->qos_mask >> 8);
  aad[23] = hdr[HDR_QOS + 1] & static_cast<u8>(c->qos_mask);
  return 24;
}

bool ccmp_usable(const struct dot11_cipher *c) { return c->installed && c->kind == DOT11_CIPHER_CCMP; }

int dot11_ccmp_init_op(struct dot11_cipher *c, bool spp) { return dot11_ccmp_init(c, spp); }

}  // namespace

const struct dot11_cipher_ops dot11_ccmp_ops = {
    "CCMP",
    DOT11_CCMP_HEADER_SIZE,
    DOT11_CCMP_MIC_SIZE,
    0,
    dot11_ccmp_init_op,
    dot11_ccmp_free,
    dot11_ccmp_encrypt,
    dot11_ccmp_decrypt,
    nullptr,
    nullptr,
};

int dot11_ccmp_init(struct dot11_cipher *c, bool spp) {
  secure_memzero(c->context, sizeof(c->context));
  memcpy(c->name, dot11_ccmp_ops.name, sizeof(c->name));
  c->header_size = dot11_ccmp_ops.header_size;
  c->trailer_size = dot11_ccmp_ops.trailer_size;
  c->mic_size = dot11_ccmp_ops.mic_size;
  c->qos_mask = spp ? DOT11_CCMP_QOS_MASK_SPP : DOT11_CCMP_QOS_MASK;
  return ccm_ops.setkey(dot11_cipher_context<struct aes_key>(c), c->key);
}

void dot11_ccmp_free(struct dot11_cipher *c) {
  if (c)
    ccm_ops.wipe(dot11_cipher_context<struct aes_key>(c));
}

int dot11_ccmp_encrypt(struct dot11_cipher *c, struct packet *frame) {
  if (unlikely(!ccmp_usable(c))) {
    errno = ENOKEY;
    return -1;
  }
  size_t hdrlen = ccmp_hdrlen(ccmp_fc(frame->data));
  assert((size_t)((3 + 1 + 4)) <= packet_headroom(frame));
  assert((size_t)(hdrlen) <= packet_headsize(frame));
  assert((size_t)(8) <= packet_tailroom(frame));
  if (unlikely(frame->length + DOT11_CCMP_HEADER_SIZE + DOT11_CCMP_MIC_SIZE > 0xffff)) {
    errno = EMSGSIZE;
    return -1;
  }
  u32 body_size = frame->length - static_cast<u32>(hdrlen);

  // The CCMP header goes between the header and the body.
  [[maybe_unused]] int pushed = packet_push(frame, DOT11_CCMP_HEADER_SIZE);
  assert(pushed == 0);
  u8 *hdr = frame->data;
  memmove(hdr, hdr + DOT11_CCMP_HEADER_SIZE, hdrlen);
  u64 pn = c->tx_seq & PN_MASK;
  u8 *ccmp = hdr + hdrlen;
  ccmp[0] = static_cast<u8>(pn);
  ccmp[1] = static_cast<u8>(pn >> 8);
  ccmp[2] = 0;
  ccmp[3] = static_cast<u8>(c->index << 6 | CCMP_EXT_IV);
  for (int i = 0; i < 4; i++)
    ccmp[4 + i] = static_cast<u8>(pn >> (16 + 8 * i));

  u8 nonce[DOT11_CCMP_NONCE_SIZE], aad[DOT11_CCMP_AAD_MAX];
  size_t aad_size = ccmp_nonce_aad(c, hdr, pn, nonce, aad);
  const struct aes_key *key = ccmp_key(c);
  u8 *body = ccmp + DOT11_CCMP_HEADER_SIZE;
  size_t head_body = packet_headsize(frame) - hdrlen - DOT11_CCMP_HEADER_SIZE;
  bool single = list_isempty(&frame->frags);

  [[maybe_unused]] int put = packet_put(frame, DOT11_CCMP_MIC_SIZE);
  assert(put == 0);
  struct packet *last = packet_last(frame);
  u8 *mic = last->data + packet_fragsize(last) - DOT11_CCMP_MIC_SIZE;
  if (single) {
    ccm_ops.encrypt(key, nonce, sizeof(nonce), aad, aad_size, mic, DOT11_CCMP_MIC_SIZE, body, body_size);
  } else {
    struct ccm_state state;
    ccm_ops.encrypt_start(key, &state, nonce, sizeof(nonce), aad, aad_size, DOT11_CCMP_MIC_SIZE, body_size);
    ccm_ops.encrypt_update(key, &state, body, head_body);
    for (struct packet *f = packet_next(frame, frame); f; f = packet_next(frame, f)) {
      size_t n = packet_fragsize(f) - (f == last ? DOT11_CCMP_MIC_SIZE : 0);
      ccm_ops.encrypt_update(key, &state, f->data, n);
    }
    ccm_ops.encrypt_finish(key, &state, mic, DOT11_CCMP_MIC_SIZE);
  }
  c->tx_seq++;
  return 0;
}

int dot11_ccmp_decrypt(struct dot11_cipher *c, struct packet *frame) {
  if (unlikely(!ccmp_usable(c))) {
    errno = ENOKEY;
    return -1;
  }
  size_t hdrlen = ccmp_hdrlen(ccmp_fc(frame->data));
  assert((size_t)(hdrlen + (3 + 1 + 4)) <= packet_headsize(frame));
  assert((size_t)(8) <= packet_tailsize(frame));
  assert((size_t)(hdrlen + (3 + 1 + 4) + 8) <= frame->length);
  u8 *hdr = frame->data;
  const u8 *ccmp = hdr + hdrlen;
  if (unlikely(!(ccmp[3] & CCMP_EXT_IV))) {
    log_msg(1, MOD_LIBWLANMAC, "%02x:%02x:%02x:%02x:%02x:%02x: ExtIV missing for CCMP cipher",
            CCMP_MAC(hdr + HDR_ADDR1));
    errno = EBADMSG;
    return -1;
  }
  u64 pn = static_cast<u64>(ccmp[0]) | static_cast<u64>(ccmp[1]) << 8;
  for (int i = 0; i < 4; i++)
    pn |= static_cast<u64>(ccmp[4 + i]) << (16 + 8 * i);
  unsigned tid = ccmp_tid(hdr);
  if (unlikely(pn <= c->rx_seq[tid])) {
    c->ccmp_replays++;
    log_msg(1, MOD_LIBWLANMAC,
            "%02x:%02x:%02x:%02x:%02x:%02x: CCMP replay violation from STA %02x:%02x:%02x:%02x:%02x:%02x",
            CCMP_MAC(hdr + HDR_ADDR1), CCMP_MAC(hdr + HDR_ADDR2));
    errno = EBADMSG;
    return -1;
  }

  // The MIC leaves the tail, the header moves up over the CCMP header.
  struct packet *last = packet_last(frame);
  u8 mic[DOT11_CCMP_MIC_SIZE];
  memcpy(mic, last->data + packet_fragsize(last) - DOT11_CCMP_MIC_SIZE, sizeof(mic));
  [[maybe_unused]] int trimmed = packet_trim(frame, DOT11_CCMP_MIC_SIZE);
  assert(trimmed == 0);
  memmove(hdr + DOT11_CCMP_HEADER_SIZE, hdr, hdrlen);
  [[maybe_unused]] int pulled = packet_pull(frame, DOT11_CCMP_HEADER_SIZE);
  assert(pulled == 0);
  hdr = frame->data;

  u8 nonce[DOT11_CCMP_NONCE_SIZE], aad[DOT11_CCMP_AAD_MAX];
  size_t aad_size = ccmp_nonce_aad(c, hdr, pn, nonce, aad);
  const struct aes_key *key = ccmp_key(c);
  u8 *body = hdr + hdrlen;
  size_t head_body = packet_headsize(frame) - hdrlen;
  int rc;
  if (list_isempty(&frame->frags)) {
    rc = ccm_ops.decrypt(key, nonce, sizeof(nonce), aad, aad_size, mic, DOT11_CCMP_MIC_SIZE, body, head_body);
  } else {
    struct ccm_state state;
    ccm_ops.decrypt_start(key, &state, nonce, sizeof(nonce), aad, aad_size, DOT11_CCMP_MIC_SIZE,
                          frame->length - hdrlen);
    ccm_ops.decrypt_update(key, &state, body, head_body);
    for (struct packet *f = packet_next(frame, frame); f; f = packet_next(frame, f))
      ccm_ops.decrypt_update(key, &state, f->data, packet_fragsize(f));
    rc = ccm_ops.decrypt_finish(key, &state, mic, DOT11_CCMP_MIC_SIZE);
  }
  if (unlikely(rc != 0)) {
    c->ccmp_decrypt_errors++;
    log_msg(1, MOD_LIBWLANMAC,
            "%02x:%02x:%02x:%02x:%02x:%02x: CCMP decrypt failure from STA %02x:%02x:%02x:%02x:%02x:%02x",
            CCMP_MAC(hdr + HDR_ADDR1), CCMP_MAC(hdr + HDR_ADDR2));
    errno = EBADMSG;
    return -1;
  }
  c->rx_seq[tid] = pn;
  return 0;
}

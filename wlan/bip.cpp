// BIP, the integrity protocol of group-addressed and protected management
// frames (BIP-CMAC-128): a Management MIC element at the end of the frame
// carries the key index, a 48-bit integrity packet number (IPN) and the first
// 8 bytes of an AES-128-CMAC over the masked frame control, the three
// addresses and the body, the MIC field counted as zero.
#include <cassert>
#include <cstring>

#include "crypto/aes.h"
#include "crypto/aes_cmac.h"
#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/cipher.h"
#include "wlan/dot11.h"

// The six bytes of a MAC address for a "%02x:%02x:%02x:%02x:%02x:%02x" format.
#define BIP_MAC(a) (a)[0], (a)[1], (a)[2], (a)[3], (a)[4], (a)[5]

namespace {

int dot11_bip_init_op(struct dot11_cipher *c, bool) {
  dot11_bip_init(c);
  return 0;
}

// The fixed part of the element and the offsets inside it.
constexpr size_t MME_IPN = 4;
constexpr size_t MME_MIC = 10;
static_assert(MME_IPN == 2 + offsetof(struct ieee80211_mme, ipn));
static_assert(MME_MIC == 2 + sizeof(struct ieee80211_mme));
static_assert(MME_MIC + DOT11_BIP_MIC_SIZE == DOT11_MME_SIZE);

// Frame control bits left out of the MIC: Retry, Power Management, More Data.
constexpr u8 BIP_FC1_MUTABLE = (DOT11_FC_RETRY | DOT11_FC_PWRMGT | DOT11_FC_MOREDATA) >> 8;
static_assert(BIP_FC1_MUTABLE == 0x38);

constexpr u64 IPN_MASK = (u64{1} << 48) - 1;

u64 bip_ipn_read(const u8 *b) {
  u64 ipn = 0;
  for (int i = 5; i >= 0; i--)
    ipn = ipn << 8 | b[i];
  return ipn;
}

void bip_ipn_write(u8 *b, u64 ipn) {
  for (int i = 0; i < 6; i++, ipn >>= 8)
    b[i] = static_cast<u8>(ipn);
}

bool bip_usable(const struct dot11_cipher *c) { return c->installed && c->kind == DOT11_CIPHER_BIP; }

// The MIC over the frame whose first fragment starts with its header: the data
// start is moved past the header for the computation and back.
void bip_frame_mic(const struct dot11_cipher *c, struct packet *frame, u8 *mic) {
  const auto *hdr = reinterpret_cast<const struct dot11_hdr *>(frame->data);
  [[maybe_unused]] int pulled = packet_pull(frame, DOT11_MGMT_HDRLEN);
  assert(pulled == 0);
  dot11_bip_mic(dot11_cipher_context<struct aes_key>(c), hdr, frame, mic);
  [[maybe_unused]] int pushed = packet_push(frame, DOT11_MGMT_HDRLEN);
  assert(pushed == 0);
}

}  // namespace

const struct dot11_cipher_ops dot11_bip_ops = {
    "BIP", 0, 0, DOT11_MME_SIZE, dot11_bip_init_op, nullptr, nullptr, nullptr, dot11_bip_enmic, dot11_bip_demic,
};

void dot11_bip_init(struct dot11_cipher *c) {
  secure_memzero(c->context, sizeof(c->context));
  memcpy(c->name, dot11_bip_ops.name, sizeof(c->name));
  c->mic_size = dot11_bip_ops.mic_size;
  aes_cmac_setkey(dot11_cipher_context<struct aes_key>(c), c->key);
}

void dot11_bip_mic(const struct aes_key *key, const struct dot11_hdr *hdr, const struct packet *body, u8 *mic) {
  u8 aad[20];
  aad[0] = hdr->frame_control[0];
  aad[1] = static_cast<u8>(hdr->frame_control[1] & ~BIP_FC1_MUTABLE);
  memcpy(aad + 2, hdr->addr1, 6);
  memcpy(aad + 8, hdr->addr2, 6);
  memcpy(aad + 14, hdr->addr3, 6);
  struct aes_cmac state;
  aes_cmac_init(&state);
  aes_cmac_update(key, &state, aad, sizeof(aad));
  packet_foreach_fragment(f, body) aes_cmac_update(key, &state, f->data, packet_fragsize(f));
  u8 tag[16];
  aes_cmac_final(key, &state, tag);
  memcpy(mic, tag, DOT11_BIP_MIC_SIZE);
}

int dot11_bip_enmic(struct dot11_cipher *c, struct packet *frame) {
  if (unlikely(!bip_usable(c))) {
    errno = ENOKEY;
    return -1;
  }
  if (unlikely(packet_headsize(frame) < DOT11_MGMT_HDRLEN)) {
    errno = EINVAL;
    return -1;
  }
  const auto *hdr = reinterpret_cast<const struct dot11_hdr *>(frame->data);
  if (unlikely(!dot11_fc_is_mgmt(dot11_fc(hdr)))) {
    log_always(MOD_LIBWLANMAC,
               "%02x:%02x:%02x:%02x:%02x:%02x: BIP signing of non-mgmt frame to STA %02x:%02x:%02x:%02x:%02x:%02x",
               BIP_MAC(hdr->addr2), BIP_MAC(hdr->addr1));
    errno = EINVAL;
    return -1;
  }
  if (unlikely(packet_put(frame, DOT11_MME_SIZE) < 0))
    return -1;
  struct packet *last = packet_last(frame);
  u8 *mme = last->data + packet_fragsize(last) - DOT11_MME_SIZE;
  mme[0] = DOT11_EID_MME;
  mme[1] = DOT11_MME_SIZE - 2;
  mme[2] = c->index;
  mme[3] = 0;
  bip_ipn_write(mme + MME_IPN, c->tx_seq & IPN_MASK);
  memset(mme + MME_MIC, 0, DOT11_BIP_MIC_SIZE);
  bip_frame_mic(c, frame, mme + MME_MIC);
  c->tx_seq++;
  return 0;
}

int dot11_bip_demic(struct dot11_cipher *c, struct packet *frame) {
  if (unlikely(!bip_usable(c))) {
    errno = ENOKEY;
    return -1;
  }
  if (unlikely(packet_headsize(frame) < DOT11_MGMT_HDRLEN)) {
    errno = EINVAL;
    return -1;
  }
  const auto *hdr = reinterpret_cast<const struct dot11_hdr *>(frame->data);
  if (unlikely(!dot11_fc_is_mgmt(dot11_fc(hdr)))) {
    log_always(MOD_LIBWLANMAC,
               "%02x:%02x:%02x:%02x:%02x:%02x: BIP authentication of non-mgmt frame from STA "
               "%02x:%02x:%02x:%02x:%02x:%02x",
               BIP_MAC(hdr->addr1), BIP_MAC(hdr->addr2));
    errno = EINVAL;
    return -1;
  }
  // The element must lie behind the header, within the last fragment.
  struct packet *last = packet_last(frame);
  size_t room = packet_fragsize(last) - (last == frame ? DOT11_MGMT_HDRLEN : 0);
  u8 *mme = room >= DOT11_MME_SIZE ? last->data + packet_fragsize(last) - DOT11_MME_SIZE : nullptr;
  if (unlikely(!mme || mme[0] != DOT11_EID_MME || mme[1] != DOT11_MME_SIZE - 2)) {
    log_always(MOD_LIBWLANMAC,
               "%02x:%02x:%02x:%02x:%02x:%02x: Missing MME for BIP cipher from STA %02x:%02x:%02x:%02x:%02x:%02x",
               BIP_MAC(hdr->addr1), BIP_MAC(hdr->addr2));
    c->bip_mic_failures++;
    errno = EBADMSG;
    return -1;
  }
  u64 ipn = bip_ipn_read(mme + MME_IPN);
  if (unlikely(ipn <= c->rx_seq[0])) {
    log_always(MOD_LIBWLANMAC,
               "%02x:%02x:%02x:%02x:%02x:%02x: BIP replay violation from STA %02x:%02x:%02x:%02x:%02x:%02x rsc %llu "
               "expect %llu",
               BIP_MAC(hdr->addr1), BIP_MAC(hdr->addr2), static_cast<unsigned long long>(ipn),
               static_cast<unsigned long long>(c->rx_seq[0]));
    c->bip_replays++;
    errno = EBADMSG;
    return -1;
  }
  u8 received[DOT11_BIP_MIC_SIZE], mic[DOT11_BIP_MIC_SIZE];
  memcpy(received, mme + MME_MIC, sizeof(received));
  memset(mme + MME_MIC, 0, DOT11_BIP_MIC_SIZE);
  bip_frame_mic(c, frame, mic);
  if (unlikely(secure_memcmp(mic, received, sizeof(mic)) != 0)) {
    // Put the frame back as it came, for whoever sees the drop.
    memcpy(mme + MME_MIC, received, sizeof(received));
    log_msg(1, MOD_LIBWLANMAC,
            "%02x:%02x:%02x:%02x:%02x:%02x: BIP MIC failure from STA %02x:%02x:%02x:%02x:%02x:%02x",
            BIP_MAC(hdr->addr1), BIP_MAC(hdr->addr2));
    c->bip_mic_failures++;
    errno = EBADMSG;
    return -1;
  }
  packet_trim(frame, DOT11_MME_SIZE);
  c->rx_seq[0] = ipn;
  return 0;
}

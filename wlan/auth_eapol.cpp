// EAPOL-Key MIC and key-data encryption, EAPOL-Key frame build and receive
// checks, the FT MIC, the FT Response Action frame and the RRB
// encapsulation.
#include "wlan/auth_eapol.h"

#include <cstring>

#include "crypto/aes_cmac.h"
#include "crypto/aes_wrap.h"
#include "crypto/hmac.h"
#include "crypto/rc4.h"
#include "crypto/secure.h"
#include "log.h"
#include "packet.h"
#include "wlan/auth_keys.h"
#include "wlan/dot11.h"
#include "wlan/frame.h"
#include "wlan/ie.h"
#include "wlan/tkip.h"

namespace {

constexpr size_t kMicOffset = offsetof(struct dot11_eapol_key, key_mic);
constexpr size_t kKeyDataLenOffset = offsetof(struct dot11_eapol_key, key_data_len);
// Fed to a MAC wherever the MIC field itself lies, in EAPOL-Key frames and in the FT element, so a
// frame gives the same result before and after its MIC is filled in.
constexpr u8 kZeroMic[16] = {};
constexpr u8 kOuiRsn[3] = {0x00, 0x0f, 0xac};
constexpr size_t kEthHdr = 14;
constexpr size_t kRrbFrame = kEthHdr + sizeof(struct dot11_rrb_hdr);  // 23
constexpr u8 kSubtypeAction = 13;
constexpr u8 kCategoryFt = 6;

struct dot11_eapol_key *key_of(u8 *frame) { return reinterpret_cast<struct dot11_eapol_key *>(frame); }

// The MAC over the frame with zeros in place of the MIC, by descriptor
// version; the pieces are fed as they lie.
template <typename Feed>
void over_frame(const u8 *frame, size_t key_data_length, Feed feed) {
  feed(frame, kMicOffset);
  feed(kZeroMic, sizeof kZeroMic);
  // Starts at the two-byte key data length, which directly follows the MIC, so the length is
  // authenticated together with the data.
  feed(frame + kKeyDataLenOffset, 2 + key_data_length);
}

}  // namespace

// The frame's own key info selects the algorithm, so a received frame should pass
// dot11_eapol_key_check first, which compares that version with the expected one. Bytes after the
// key data are not covered. On -1 (short frame, key data running past the end, unknown version)
// mic holds 16 zeros.
int dot11_eapol_key_mic(const u8 *kck, std::span<const u8> frame, u8 *mic) {
  memset(mic, 0, 16);
  if (frame.size() < DOT11_EAPOL_KEY_SIZE)
    return -1;
  const u8 *f = frame.data();
  size_t n = dot11_eapol_key_data_length(f);
  if (DOT11_EAPOL_KEY_SIZE + n > frame.size())
    return -1;
  switch (dot11_eapol_key_info(f) & DOT11_KEY_INFO_VERSION) {
  case DOT11_KEY_DESC_MD5_RC4: {
    struct hmac_md5_ctx ctx;
    hmac_md5_init(&ctx, kck, 16);
    over_frame(f, n, [&](const u8 *p, size_t len) { hmac_md5_update(&ctx, p, len); });
    hmac_md5_final(&ctx, mic);
    return 0;
  }
  case DOT11_KEY_DESC_SHA1_AES: {
    struct hmac_sha1_ctx ctx;
    u8 digest[20];
    hmac_sha1_init(&ctx, kck, 16);
    over_frame(f, n, [&](const u8 *p, size_t len) { hmac_sha1_update(&ctx, p, len); });
    hmac_sha1_final(&ctx, digest);
    // HMAC-SHA1 yields 20 bytes and the MIC field holds 16, so the last four are dropped.
    memcpy(mic, digest, 16);
    secure_memzero(digest, sizeof digest);
    return 0;
  }
  case DOT11_KEY_DESC_CMAC_AES: {
    struct aes_key key;
    struct aes_cmac state;
    aes_cmac_setkey(&key, kck);
    aes_cmac_init(&state);
    over_frame(f, n, [&](const u8 *p, size_t len) { aes_cmac_update(&key, &state, p, len); });
    aes_cmac_final(&key, &state, mic);
    secure_memzero(&key, sizeof key);
    return 0;
  }
  default:
    return -1;
  }
}

// Encrypts the key data in place. The span is the whole buffer, not just the frame: AES key wrap
// lengthens the data and needs room behind it. Only key_data_len is updated here; body_length is
// left to dot11_eapol_key_finalize. The counter is used by the RC4 version alone.
int dot11_eapol_encrypt_key_data(const u8 *kek, u8 *counter, std::span<u8> frame) {
  if (frame.size() < DOT11_EAPOL_KEY_SIZE)
    return -1;
  u8 *f = frame.data();
  struct dot11_eapol_key *key = key_of(f);
  size_t n = dot11_eapol_key_data_length(f);
  u8 *data = f + DOT11_EAPOL_KEY_SIZE;
  size_t room = frame.size() - DOT11_EAPOL_KEY_SIZE;
  if (n > room)
    return -1;
  switch (dot11_eapol_key_info(f) & DOT11_KEY_INFO_VERSION) {
  case DOT11_KEY_DESC_MD5_RC4: {
    u8 rc4_key[32];
    struct rc4 state;
    // The IV must be in the frame before the next lines, because the RC4 key is the IV followed by
    // the KEK. It is sent in clear so that the receiver can build the same key.
    dot11_nonce_increment(key->key_iv, sizeof key->key_iv, counter);
    memcpy(rc4_key, key->key_iv, 16);
    memcpy(rc4_key + 16, kek, 16);
    rc4_init(&state, rc4_key, sizeof rc4_key, 256);
    rc4_crypt(&state, data, n);
    secure_memzero(rc4_key, sizeof rc4_key);
    secure_memzero(&state, sizeof state);
    return 0;
  }
  case DOT11_KEY_DESC_SHA1_AES:
  case DOT11_KEY_DESC_CMAC_AES: {
    // Key wrap works on 8-byte blocks and adds one block of its own: 22 bytes of key data are
    // padded to 24 and become 32 when wrapped.
    size_t padded = (n + 7) & ~size_t{7};
    if (padded + 8 > room || padded + 8 > 0xffff)
      return -1;
    // Padding is one 0xdd and then zeros, so 22 bytes get 0xdd at 22 and 0 at 23. A length that is
    // already a multiple of 8 gets none.
    if (padded > n) {
      data[n] = 0xdd;
      memset(data + n + 1, 0, padded - n - 1);
    }
    aes_key_wrap(data, padded / 8, kek);
    // The new length covers padding and the extra block; dot11_eapol_key_finalize reads it back to
    // find the final frame size.
    dot11_put_be16(key->key_data_len, static_cast<u16>(padded + 8));
    return 0;
  }
  default:
    return -1;
  }
}

// Gives the size before encryption. The conditions must stay in step with dot11_eapol_key_write,
// which zeroes and fills exactly this many bytes.
size_t dot11_eapol_key_size(const struct dot11_eapol_key_fields *fields) {
  size_t n = fields->element_count ? dot11_ie_copy_list(nullptr, 0, fields->elements, fields->element_count) : 0;
  // An RSN GTK is wrapped in a KDE with 8 bytes in front: element ID, length, three OUI bytes,
  // type, key index and a reserved byte. A 16-byte GTK thus takes 24 bytes. Under the WPA
  // descriptor the bare key is sent.
  if (fields->gtk)
    n += fields->desc_type == DOT11_EAPOL_DESC_RSN ? 8 + fields->gtk_length : fields->gtk_length;
  if (fields->pmkid)
    n += 2 + 4 + DOT11_PMKID_SIZE;
  return DOT11_EAPOL_KEY_SIZE + n;
}

size_t dot11_eapol_key_write(std::span<u8> out, const struct dot11_eapol_key_fields *fields) {
  size_t size = dot11_eapol_key_size(fields);
  // The body length excludes the 4-byte EAPOL header and has to fit 16 bits. A result of 0 means
  // nothing was written.
  if (size > out.size() || size - 4 > 0xffff || (fields->gtk && fields->gtk_length > 32))
    return 0;
  u8 *f = out.data();
  // Fields not set below, such as the IV and the MIC, and the nonce when none is given, go out as
  // zeros unless dot11_eapol_key_finalize fills them.
  memset(f, 0, size);
  struct dot11_eapol_key *key = key_of(f);
  key->version = 2;
  key->type = DOT11_EAPOL_TYPE_KEY;
  dot11_put_be16(key->body_length, static_cast<u16>(size - 4));
  key->desc_type = fields->desc_type;
  dot11_put_be16(key->key_info, fields->key_info);
  dot11_put_be16(key->key_length, fields->key_length);
  dot11_put_be64(key->replay_counter, fields->replay_counter);
  if (fields->nonce)
    memcpy(key->key_nonce, fields->nonce, sizeof key->key_nonce);
  // The receive sequence counter goes low byte first, unlike the big-endian fields around it:
  // 0x0102 is stored as 02 01 and six zeros.
  for (int i = 0; i < 8; ++i)
    key->key_rsc[i] = static_cast<u8>(fields->rsc >> (8 * i));
  dot11_put_be16(key->key_data_len, static_cast<u16>(size - DOT11_EAPOL_KEY_SIZE));
  u8 *p = f + DOT11_EAPOL_KEY_SIZE;
  if (fields->element_count)
    p += dot11_ie_copy_list(p, size - DOT11_EAPOL_KEY_SIZE, fields->elements, fields->element_count);
  if (fields->gtk) {
    if (fields->desc_type == DOT11_EAPOL_DESC_RSN) {
      *p++ = DOT11_IE_VENDOR;
      *p++ = static_cast<u8>(fields->gtk_length + 6);
      memcpy(p, kOuiRsn, 3);
      p[3] = 1;  // GTK KDE
      // The key ID has two bits; the mask keeps the rest of this byte zero.
      p[4] = fields->gtk_index & 3;
      p[5] = 0;
      p += 6;
    }
    memcpy(p, fields->gtk, fields->gtk_length);
    p += fields->gtk_length;
  }
  if (fields->pmkid) {
    *p++ = DOT11_IE_VENDOR;
    *p++ = 4 + DOT11_PMKID_SIZE;
    memcpy(p, kOuiRsn, 3);
    p[3] = 4;  // PMKID KDE
    memcpy(p + 4, fields->pmkid, DOT11_PMKID_SIZE);
  }
  return size;
}

// The order is fixed: encryption changes the key data and its length, the body length follows from
// that, and the MIC covers all of it, so it comes last. Pass the whole buffer as out, since
// wrapping may grow the frame beyond size. Returns the final size, or 0 on failure.
size_t dot11_eapol_key_finalize(std::span<u8> out, size_t size, const u8 *kck, const u8 *kek, u8 *counter,
                                bool encrypt) {
  if (size < DOT11_EAPOL_KEY_SIZE || size > out.size())
    return 0;
  u8 *f = out.data();
  if (encrypt && dot11_eapol_encrypt_key_data(kek, counter, out) < 0)
    return 0;
  size = DOT11_EAPOL_KEY_SIZE + dot11_eapol_key_data_length(f);
  dot11_put_be16(key_of(f)->body_length, static_cast<u16>(size - 4));
  u8 mic[16];
  if (dot11_eapol_key_mic(kck, std::span<const u8>(f, size), mic) < 0)
    return 0;
  memcpy(key_of(f)->key_mic, mic, sizeof mic);
  return size;
}

enum dot11_eapol_key_verdict dot11_eapol_key_check(std::span<const u8> frame, u8 desc_type, u8 desc_version,
                                                   size_t *length, bool *desc_mismatch) {
  *length = frame.size();
  *desc_mismatch = false;
  if (frame.size() < DOT11_EAPOL_KEY_SIZE)
    return DOT11_EAPOL_KEY_SHORT;
  const u8 *f = frame.data();
  const auto *key = reinterpret_cast<const struct dot11_eapol_key *>(f);
  // The body length leaves out the 4 header bytes, so they are added back to compare with the
  // frame.
  size_t body = dot11_get_be16(key->body_length) + size_t{4};
  if (body > frame.size())
    return DOT11_EAPOL_KEY_BAD_LENGTH;
  // The other known descriptor type is let through with desc_mismatch set, leaving the decision to
  // the caller; an unknown type is refused.
  if (key->desc_type != desc_type) {
    if (key->desc_type != DOT11_EAPOL_DESC_RSN && key->desc_type != DOT11_EAPOL_DESC_WPA)
      return DOT11_EAPOL_KEY_BAD_DESC_TYPE;
    *desc_mismatch = true;
  }
  // The padding after the body is no part of the frame.
  *length = body;
  if ((dot11_eapol_key_info(f) & DOT11_KEY_INFO_VERSION) != desc_version)
    return DOT11_EAPOL_KEY_BAD_VERSION;
  // This also catches a body shorter than the fixed part, as the left side is never below
  // DOT11_EAPOL_KEY_SIZE.
  if (DOT11_EAPOL_KEY_SIZE + dot11_eapol_key_data_length(f) > body)
    return DOT11_EAPOL_KEY_BAD_KEY_DATA_LENGTH;
  return DOT11_EAPOL_KEY_OK;
}

// Returns how far the received counter lies behind replay_counter, or -1 if that slot's bit is set
// in window. With counter 10, a received 8 gives slot 2, refused when window has bit 2 set.
int dot11_eapol_replay_slot(u64 replay_counter, u32 window, u64 received) {
  u64 d = replay_counter - received;
  // A counter ahead of ours wraps to a huge unsigned distance and fails the first test. That test
  // must also come first because shifting a 32-bit window by 32 or more is undefined.
  if (d >= 32 || (window >> d & 1))
    return -1;
  return static_cast<int>(d);
}

int dot11_ft_mic(const u8 *kck, const u8 *ap, const u8 *sta, const u8 *ftie, const u8 *const *elements, size_t count,
                 u8 seq, u8 *mic) {
  size_t ftie_size = 2u + ftie[1];
  // The element needs 2 bytes of MIC control and 16 of MIC, which keeps ftie_size - 20 from going
  // below zero. Its element count includes the FT element itself: two other elements require a 3
  // here. On this failure mic is left untouched.
  if (ftie[1] < 18 || ftie[3] != count + 1)
    return -1;
  memset(mic, 0, 16);
  struct aes_key key;
  struct aes_cmac state;
  aes_cmac_setkey(&key, kck);
  aes_cmac_init(&state);
  // The input order is part of the MIC: station, AP, sequence number, the elements as listed, then
  // the FT element with its MIC zeroed.
  aes_cmac_update(&key, &state, sta, 6);
  aes_cmac_update(&key, &state, ap, 6);
  aes_cmac_update(&key, &state, &seq, 1);
  for (size_t i = 0; i < count; ++i)
    aes_cmac_update(&key, &state, elements[i], 2u + elements[i][1]);
  aes_cmac_update(&key, &state, ftie, 4);
  aes_cmac_update(&key, &state, kZeroMic, sizeof kZeroMic);
  aes_cmac_update(&key, &state, ftie + 20, ftie_size - 20);
  aes_cmac_final(&key, &state, mic);
  secure_memzero(&key, sizeof key);
  return 0;
}

// For a frame that starts empty, returns 0 when everything fitted, else minus the bytes missing: a
// 100-byte response with 60 bytes of tailroom gives -40.
int dot11_make_action_ft_resp(struct packet *frame, const u8 *bssid, const u8 *sta, const u8 *target_ap, u16 status,
                              const u8 *const *elements, size_t count) {
  // 24 bytes of header, category, action, two 6-byte addresses and a 2-byte status.
  constexpr size_t fixed = 40;
  size_t ies = count ? dot11_ie_copy_list(nullptr, 0, elements, count) : 0;
  size_t full = fixed + ies;
  size_t space = packet_tailroom(frame);
  if (space < fixed) {
    packet_put(frame, space);
    return static_cast<int>(frame->length) - static_cast<int>(full);
  }
  size_t grow = space < full ? space : full;
  struct packet *last = packet_last(frame);
  // The write position is taken before packet_put, which moves the end of the data.
  u8 *out = last->data + last->_fragsize;
  if (packet_put(frame, grow) < 0)
    return -1;
  dot11_make_header(out, bssid, sta, kSubtypeAction, false);
  out[24] = kCategoryFt;
  out[25] = 2;  // FT Response
  memcpy(out + 26, sta, 6);
  memcpy(out + 32, target_ap, 6);
  out[38] = static_cast<u8>(status);
  out[39] = static_cast<u8>(status >> 8);
  if (ies)
    dot11_ie_copy_list(out + fixed, grow - fixed, elements, count);
  packet_set_priority(frame, 7);
  return static_cast<int>(frame->length) - static_cast<int>(full);
}

// Turns an FT Action frame into an Ethernet RRB frame in place. All checks come before the first
// change, so a refused frame is left as it was.
int dot11_encap_rrb(struct packet *frame) {
  const size_t length = frame->length;
  const u8 *f = frame->data;
  // The header and the fixed fields of the action must lie in the first
  // fragment.
  bool ok = packet_headsize(frame) >= DOT11_MGMT_HDRLEN + 2;
  u8 action = 0;
  if (ok) {
    u16 fc = static_cast<u16>(f[0] | f[1] << 8);
    action = f[DOT11_MGMT_HDRLEN + 1];
    const unsigned subtype = (fc & DOT11_FC_SUBTYPE_MASK) >> DOT11_FC_SUBTYPE_SHIFT;
    ok = dot11_fc_type(fc) == DOT11_FC_TYPE_MGMT && subtype == kSubtypeAction && length >= dot11_ie_offset(fc) &&
         f[DOT11_MGMT_HDRLEN] == kCategoryFt && action >= 1 && action <= 4;
  }
  // Actions 2 and 4 answer 1 and 3 and carry a 2-byte status after the two addresses, hence 16
  // bytes instead of 14.
  const bool response = action == 2 || action == 4;
  const size_t need = DOT11_MGMT_HDRLEN + (response ? 16u : 14u);
  ok = ok && length >= need && packet_headsize(frame) >= need;
  if (!ok) {
    log_msg(1, MOD_LIBWLANMAC, "Failed to encapsulate RRB frame");
    return -1;
  }
  const size_t body = length - DOT11_MGMT_HDRLEN;
  const auto *h = reinterpret_cast<const struct dot11_hdr *>(f);
  // Copied out first, because the new 23-byte header is written over the old 24-byte one that
  // holds addr3.
  u8 bssid[6], target[6];
  memcpy(bssid, h->addr3, 6);
  memcpy(target, f + DOT11_MGMT_HDRLEN + 8, 6);
  packet_pull(frame, DOT11_MGMT_HDRLEN);
  packet_push(frame, kRrbFrame);
  u8 *e = frame->data;
  // Requests travel from the current AP to the target and responses back, but ap_address below
  // names the current AP both ways.
  memcpy(e, response ? bssid : target, 6);
  memcpy(e + 6, response ? target : bssid, 6);
  dot11_put_be16(e + 12, DOT11_ETHERTYPE_RRB);
  auto *rrb = reinterpret_cast<struct dot11_rrb_hdr *>(e + kEthHdr);
  rrb->packet_type = response ? 1 : 0;
  rrb->length[0] = static_cast<u8>(body);
  rrb->length[1] = static_cast<u8>(body >> 8);
  memcpy(rrb->ap_address, bssid, 6);
  return 0;
}

int dot11_decap_rrb(struct packet *frame) {
  const size_t length = frame->length;
  const u8 *e = frame->data;
  bool ok = packet_headsize(frame) >= kRrbFrame && dot11_get_be16(e + 12) == DOT11_ETHERTYPE_RRB;
  size_t body = 0;
  u8 type = 0;
  if (ok) {
    const auto *rrb = reinterpret_cast<const struct dot11_rrb_hdr *>(e + kEthHdr);
    type = rrb->packet_type;
    body = rrb->length[0] | size_t{rrb->length[1]} << 8;
    // The minimum sizes match those of dot11_encap_rrb, and other packet types are refused. Bytes
    // after the body are tolerated only in a single fragment, where packet_cut removes them.
    ok = length >= body + kRrbFrame && (type == 0 ? body >= 14 : type == 1 ? body >= 16 : false);
    // The header that replaces the 23 bytes needs one more byte in front,
    // and the body up to the station address must lie in this fragment.
    ok = ok && packet_headroom(frame) >= DOT11_MGMT_HDRLEN - kRrbFrame &&
         packet_headsize(frame) >= kRrbFrame + 8 && (frame->fragcount == 1 || body + kRrbFrame == length);
  }
  if (!ok) {
    log_msg(1, MOD_LIBWLANMAC, "Failed to decapsulate RRB frame");
    return -1;
  }
  // Saved before the 24-byte 802.11 header overwrites the RRB header; the station address follows
  // the category and action bytes.
  u8 ap[6], sta[6];
  memcpy(ap, reinterpret_cast<const struct dot11_rrb_hdr *>(e + kEthHdr)->ap_address, 6);
  memcpy(sta, e + kRrbFrame + 2, 6);
  packet_pull(frame, kRrbFrame);
  packet_cut(frame, static_cast<u32>(body));
  packet_push(frame, DOT11_MGMT_HDRLEN);
  dot11_make_header(frame->data, ap, sta, kSubtypeAction, type == 0);
  return 0;
}

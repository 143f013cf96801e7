// Frame-level operations of the authenticator on EAPOL-Key frames and on
// Fast BSS Transition frames: the EAPOL-Key MIC by key descriptor version,
// the encryption of the Key Data field, the layout, build and receive checks
// of EAPOL-Key frames with their replay window, the FT MIC over the elements
// of an FT frame, the FT Response Action builder and the Remote Request
// Broker encapsulation (EtherType 0x890D) that carries FT Action frames
// between access points.
//
// An EAPOL-Key frame here is a buffer that starts with the 4-byte EAPOL
// header; all its multi-byte fields are big-endian except the key RSC.
#pragma once

#include <cstddef>
#include <span>

#include "basetypes.h"

struct packet;

constexpr u16 DOT11_ETHERTYPE_EAPOL = 0x888E;
constexpr u16 DOT11_ETHERTYPE_PREAUTH = 0x88C7;
constexpr u16 DOT11_ETHERTYPE_RRB = 0x890D;

constexpr u8 DOT11_EAPOL_TYPE_START = 1;
constexpr u8 DOT11_EAPOL_TYPE_KEY = 3;
constexpr u8 DOT11_EAPOL_DESC_RSN = 2;
constexpr u8 DOT11_EAPOL_DESC_WPA = 254;

// Key Information bits.
constexpr u16 DOT11_KEY_INFO_VERSION = 0x0007;   // key descriptor version
constexpr u16 DOT11_KEY_INFO_PAIRWISE = 0x0008;  // Key Type
constexpr u16 DOT11_KEY_INFO_INDEX = 0x0030;     // WPA group key index
constexpr unsigned DOT11_KEY_INFO_INDEX_SHIFT = 4;
constexpr u16 DOT11_KEY_INFO_INSTALL = 0x0040;
constexpr u16 DOT11_KEY_INFO_ACK = 0x0080;
constexpr u16 DOT11_KEY_INFO_MIC = 0x0100;
constexpr u16 DOT11_KEY_INFO_SECURE = 0x0200;
constexpr u16 DOT11_KEY_INFO_ERROR = 0x0400;
constexpr u16 DOT11_KEY_INFO_REQUEST = 0x0800;
constexpr u16 DOT11_KEY_INFO_ENCRYPTED = 0x1000;

// Key descriptor versions.
constexpr u8 DOT11_KEY_DESC_MD5_RC4 = 1;
constexpr u8 DOT11_KEY_DESC_SHA1_AES = 2;
constexpr u8 DOT11_KEY_DESC_CMAC_AES = 3;

// EAPOL header and EAPOL-Key body up to the Key Data.
struct dot11_eapol_key {
  u8 version;             // protocol version, 2 when sent
  u8 type;                // packet type, 3 for Key
  u8 body_length[2];      // bytes after this header
  u8 desc_type;           // 2 RSN, 254 WPA
  u8 key_info[2];         // DOT11_KEY_INFO_*
  u8 key_length[2];       // temporal key length
  u8 replay_counter[8];
  u8 key_nonce[32];
  u8 key_iv[16];          // RC4 IV of version 1 key data
  u8 key_rsc[8];          // little-endian
  u8 reserved[8];
  u8 key_mic[16];
  u8 key_data_len[2];
};
static_assert(sizeof(struct dot11_eapol_key) == 99);
static_assert(offsetof(struct dot11_eapol_key, body_length) == 2);
static_assert(offsetof(struct dot11_eapol_key, desc_type) == 4);
static_assert(offsetof(struct dot11_eapol_key, key_info) == 5);
static_assert(offsetof(struct dot11_eapol_key, key_length) == 7);
static_assert(offsetof(struct dot11_eapol_key, replay_counter) == 9);
static_assert(offsetof(struct dot11_eapol_key, key_nonce) == 17);
static_assert(offsetof(struct dot11_eapol_key, key_iv) == 49);
static_assert(offsetof(struct dot11_eapol_key, key_rsc) == 65);
static_assert(offsetof(struct dot11_eapol_key, reserved) == 73);
static_assert(offsetof(struct dot11_eapol_key, key_mic) == 81);
static_assert(offsetof(struct dot11_eapol_key, key_data_len) == 97);

constexpr size_t DOT11_EAPOL_KEY_SIZE = sizeof(struct dot11_eapol_key);
// Room behind the plain key data that its encryption may use: the 0xDD pad
// to a multiple of 8 and the 8 bytes of the key wrap.
constexpr size_t DOT11_EAPOL_KEY_DATA_SLACK = 16;

static inline u16 dot11_get_be16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }
static inline void dot11_put_be16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
static inline u64 dot11_get_be64(const u8 *p) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i)
    v = v << 8 | p[i];
  return v;
}
static inline void dot11_put_be64(u8 *p, u64 v) {
  for (int i = 7; i >= 0; --i, v >>= 8)
    p[i] = static_cast<u8>(v);
}
static inline u16 dot11_eapol_key_info(const u8 *frame) {
  return dot11_get_be16(reinterpret_cast<const struct dot11_eapol_key *>(frame)->key_info);
}
static inline u16 dot11_eapol_key_data_length(const u8 *frame) {
  return dot11_get_be16(reinterpret_cast<const struct dot11_eapol_key *>(frame)->key_data_len);
}

// The EAPOL-Key MIC with the 16-byte KCK into mic (16 bytes): over the frame
// with its MIC field read as zeros, so a received frame is checked in place.
// 0, or -1 with mic zeroed for an unknown descriptor version or a frame
// shorter than its Key Data Length says.
int dot11_eapol_key_mic(const u8 *kck, std::span<const u8> frame, u8 *mic);

// Encrypt the plain Key Data in place with the 16-byte KEK: RC4 with an IV
// drawn from the 32-byte key counter (version 1), AES key wrap (versions 2
// and 3, which set the new Key Data Length). frame spans the frame and the
// room behind it, which must hold DOT11_EAPOL_KEY_DATA_SLACK more bytes than
// the plain frame. 0, or -1 (frame unchanged) for an unknown version or too
// little room. The EAPOL body length is left to the caller.
int dot11_eapol_encrypt_key_data(const u8 *kek, u8 *counter, std::span<u8> frame);

// What an EAPOL-Key frame to send carries; the key data is built from
// elements, the GTK and the PMKID in this order.
struct dot11_eapol_key_fields {
  u8 desc_type;                    // DOT11_EAPOL_DESC_*
  u16 key_info;                    // version and DOT11_KEY_INFO_* bits
  u16 key_length;                  // temporal key length
  u64 replay_counter;
  const u8 *nonce;                 // 32 bytes, or null for zeros
  u64 rsc;                         // key RSC, written little-endian
  const u8 *const *elements;       // copied whole, nulls skipped
  size_t element_count;
  const u8 *gtk;                   // null: no GTK
  size_t gtk_length;
  u8 gtk_index;                    // key ID of the GTK KDE (RSN)
  const u8 *pmkid;                 // null: no PMKID KDE
};

// Size of the plain frame that the fields describe.
size_t dot11_eapol_key_size(const struct dot11_eapol_key_fields *fields);
// Write the plain frame (MIC zero, IV zero) into out: its size, or 0 when
// out is too small. For RSN the GTK goes in a GTK KDE, for WPA bare.
size_t dot11_eapol_key_write(std::span<u8> out, const struct dot11_eapol_key_fields *fields);
// Finish a frame built by dot11_eapol_key_write: optionally encrypt its key
// data with the KEK (the key counter supplies a version-1 IV), set the body
// length, then the MIC with the KCK. out spans the frame and its room; the
// frame's new size, or 0 on failure (unknown version, no room).
size_t dot11_eapol_key_finalize(std::span<u8> out, size_t size, const u8 *kck, const u8 *kek, u8 *counter,
                                bool encrypt);

// Receive checks of an EAPOL-Key frame, in the order they are made.
enum dot11_eapol_key_verdict {
  DOT11_EAPOL_KEY_OK = 0,
  DOT11_EAPOL_KEY_SHORT,             // fewer than 99 bytes
  DOT11_EAPOL_KEY_BAD_LENGTH,        // body length beyond the frame
  DOT11_EAPOL_KEY_BAD_DESC_TYPE,     // neither RSN nor WPA
  DOT11_EAPOL_KEY_BAD_VERSION,       // another descriptor version
  DOT11_EAPOL_KEY_BAD_KEY_DATA_LENGTH,
};
// Check a received frame against the station's descriptor type and version:
// the verdict, *length the frame's length without the padding after its
// body, *desc_mismatch set when the frame's type is the other known one.
enum dot11_eapol_key_verdict dot11_eapol_key_check(std::span<const u8> frame, u8 desc_type, u8 desc_version,
                                                   size_t *length, bool *desc_mismatch);

// The bit of the replay window that a response with this counter takes
// (the distance below the last counter sent, 0 to 31), or -1 when it is out
// of the window or already taken. The caller sets the bit only once the
// frame's MIC has verified.
int dot11_eapol_replay_slot(u64 replay_counter, u32 window, u64 received);
static inline void dot11_eapol_replay_take(u32 *window, int slot) { *window |= 1u << slot; }

// The FT MIC (AES-128-CMAC under the KCK) over the station address, the AP
// address, the transaction sequence number, the elements in order and the
// FTIE with its MIC zeroed, into mic (16 bytes). 0, or -1 with mic untouched
// when the FTIE's element count is not count + 1 or the FTIE is shorter
// than its fixed fields.
int dot11_ft_mic(const u8 *kck, const u8 *ap, const u8 *sta, const u8 *ftie, const u8 *const *elements, size_t count,
                 u8 seq, u8 *mic);

// Build an FT Response Action frame into an empty packet: the packet's new
// length minus the frame's full size, negative when it did not fit.
int dot11_make_action_ft_resp(struct packet *frame, const u8 *bssid, const u8 *sta, const u8 *target_ap, u16 status,
                              const u8 *const *elements, size_t count);

// RRB header between the Ethernet header and the FT Action body.
struct dot11_rrb_hdr {
  u8 packet_type;  // 0 Request or Confirm, 1 Response or ACK
  u8 length[2];    // FT Action body bytes, little-endian
  u8 ap_address[6];
};
static_assert(sizeof(struct dot11_rrb_hdr) == 9);
static_assert(offsetof(struct dot11_rrb_hdr, length) == 1);
static_assert(offsetof(struct dot11_rrb_hdr, ap_address) == 3);

// An 802.11 FT Action frame into an RRB Ethernet frame, and back: 0, or -1
// with the packet unchanged when it is not one.
int dot11_encap_rrb(struct packet *frame);
int dot11_decap_rrb(struct packet *frame);

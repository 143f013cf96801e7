// IEEE 802.11 cipher objects: one installed key with what its cipher suite
// needs (key bytes, sequence counters, framing sizes, error counters and the
// suite's working context), and BIP, the management-frame integrity
// protocol with AES-128-CMAC.
//
// A suite is chosen by its 32-bit suite word: the four selector bytes read
// little-endian, so that 00-0F-AC:4 (CCMP) is 0x04AC0F00. Each cipher kind
// is described by one operations table (struct dot11_cipher_ops) in its own
// module; the kind table in cipher.cpp names them, and the suite table there
// maps every accepted suite word to its kind and key size.
#pragma once

#include <cerrno>
#include <cstddef>
#include <new>

#include "basetypes.h"

struct packet;
struct aes_key;
struct dot11_hdr;

// Accepted suite words.
constexpr u32 DOT11_SUITE_CCMP = 0x04AC0F00;      // 00-0F-AC:4
constexpr u32 DOT11_SUITE_WPA_CCMP = 0x04F25000;  // 00-50-F2:4
constexpr u32 DOT11_SUITE_TKIP = 0x02AC0F00;      // 00-0F-AC:2
constexpr u32 DOT11_SUITE_WPA_TKIP = 0x02F25000;  // 00-50-F2:2
constexpr u32 DOT11_SUITE_BIP = 0x06AC0F00;       // 00-0F-AC:6, BIP-CMAC-128

enum dot11_cipher_kind : u8 {
  DOT11_CIPHER_TKIP = 0,
  DOT11_CIPHER_CCMP = 1,
  DOT11_CIPHER_BIP = 2,
  DOT11_CIPHER_KINDS = 3,
};

constexpr size_t DOT11_CIPHER_KEY_SIZE = 32;
constexpr size_t DOT11_CIPHER_CONTEXT_SIZE = 176;
constexpr unsigned DOT11_CIPHER_TIDS = 16;

// One installed key. It lives inside its owner (a station's key slot, a
// tunnel flow) and is created in place by dot11_cipher_init.
struct dot11_cipher {
  u32 tkip_replays;         // TKIP frames whose TSC was not above the receive counter
  u32 tkip_icv_errors;      // TKIP frames with a wrong ICV
  u32 tkip_mic_failures;    // TKIP MSDUs with a wrong Michael MIC
  u32 reserved;             // never counted
  u32 ccmp_replays;         // CCMP frames whose PN was not above the receive counter
  u32 ccmp_decrypt_errors;  // CCMP frames with a wrong MIC
  u32 bip_replays;          // management frames whose IPN was not above the receive counter
  u32 bip_mic_failures;     // management frames with a wrong or missing MME
  u8 key[DOT11_CIPHER_KEY_SIZE];  // TKIP: temporal key, then the two Michael keys; else 16 bytes
  u64 rx_seq[DOT11_CIPHER_TIDS];  // last PN, TSC or IPN accepted, by TID (BIP uses entry 0)
  u64 tx_seq;               // PN, TSC or IPN of the next protected frame; 1 after creation
  char name[5];             // "CCMP", "TKIP" or "BIP"
  u8 kind;                  // enum dot11_cipher_kind
  u8 installed;             // 1 while the object holds a key
  u8 index;                 // key index, the Key ID of the frames
  u8 header_size;           // bytes inserted after the 802.11 header
  u8 trailer_size;          // bytes appended to the MPDU
  u8 mic_size;              // bytes of integrity code appended to the MSDU or management body
  u8 key_size;              // bytes of key
  alignas(8) u8 context[DOT11_CIPHER_CONTEXT_SIZE];  // the suite's working state
  u16 qos_mask;             // CCMP: mask of the QoS Control bytes in the AAD (first byte high)
};
static_assert(offsetof(struct dot11_cipher, tkip_replays) == 0);
static_assert(offsetof(struct dot11_cipher, ccmp_replays) == 16);
static_assert(offsetof(struct dot11_cipher, bip_mic_failures) == 28);
static_assert(offsetof(struct dot11_cipher, key) == 32);
static_assert(offsetof(struct dot11_cipher, rx_seq) == 64);
static_assert(offsetof(struct dot11_cipher, tx_seq) == 192);
static_assert(offsetof(struct dot11_cipher, name) == 200);
static_assert(offsetof(struct dot11_cipher, key_size) == 211);
static_assert(offsetof(struct dot11_cipher, context) % 8 == 0);

// The suite's working state inside the object's context bytes; every suite
// module keeps one structure there.
template <typename T>
static inline T *dot11_cipher_context(struct dot11_cipher *c) {
  static_assert(sizeof(T) <= DOT11_CIPHER_CONTEXT_SIZE && alignof(T) <= 8);
  return std::launder(reinterpret_cast<T *>(c->context));
}
template <typename T>
static inline const T *dot11_cipher_context(const struct dot11_cipher *c) {
  static_assert(sizeof(T) <= DOT11_CIPHER_CONTEXT_SIZE && alignof(T) <= 8);
  return std::launder(reinterpret_cast<const T *>(c->context));
}

// One per-frame step of a cipher kind: 0, or -1 when the frame is refused.
typedef int (*dot11_cipher_step_fn)(struct dot11_cipher *c, struct packet *frame);

// What one cipher kind does. dot11_cipher_init copies the name and the
// framing sizes into the object and then calls init; an empty per-frame slot
// means the kind has nothing to do at that step.
struct dot11_cipher_ops {
  char name[5];        // suite name for the object and the log
  u8 header_size;      // bytes inserted after the 802.11 header
  u8 trailer_size;     // bytes appended to the MPDU
  u8 mic_size;         // bytes appended to the MSDU or management body
  // Set up the context from the object's key; spp: SPP A-MSDU in force.
  // 0, or -1 with errno.
  int (*init)(struct dot11_cipher *c, bool spp);
  // Release what init set up, before the object is wiped; may be empty.
  void (*free)(struct dot11_cipher *c);
  // Per MPDU: protect a frame for sending, check and strip a received one.
  dot11_cipher_step_fn encrypt;
  dot11_cipher_step_fn decrypt;
  // Per MSDU or management frame: append, check and strip the integrity code.
  dot11_cipher_step_fn enmic;
  dot11_cipher_step_fn demic;
};

extern const struct dot11_cipher_ops dot11_tkip_ops;  // wlan/tkip.h
extern const struct dot11_cipher_ops dot11_ccmp_ops;  // wlan/ccmp.h
extern const struct dot11_cipher_ops dot11_bip_ops;

// The operations of each kind, indexed by enum dot11_cipher_kind; NULL for a
// kind that is not built in.
extern const struct dot11_cipher_ops *const dot11_cipher_kinds[DOT11_CIPHER_KINDS];

// The operations of an installed object's kind, NULL for an empty object.
static inline const struct dot11_cipher_ops *dot11_cipher_ops_of(const struct dot11_cipher *c) {
  if (unlikely(!c->installed || c->kind >= DOT11_CIPHER_KINDS))
    return nullptr;
  return dot11_cipher_kinds[c->kind];
}

// Create the object in place from a key of key_size bytes: 0, or -1 with
// errno (EINVAL for an unknown suite word or a key of the wrong size for its
// suite, EOPNOTSUPP for a suite whose kind is not built in). A failed object
// is left wiped and not installed.
int dot11_cipher_init(struct dot11_cipher *c, const u8 *key, size_t key_size, u8 index, u32 suite, bool spp);
// Release the suite's state and wipe the whole object; NULL is ignored.
void dot11_cipher_free(struct dot11_cipher *c);

// Dispatch one step to the object's kind: its result, 0 when the kind has
// nothing to do at that step (BIP does not encrypt, CCMP has no MSDU
// integrity code), or -1 with ENOKEY for an object without a key, so that an
// empty slot never passes a frame as protected.
template <dot11_cipher_step_fn dot11_cipher_ops::*slot>
static inline int dot11_cipher_step__(struct dot11_cipher *c, struct packet *frame) {
  const struct dot11_cipher_ops *ops = dot11_cipher_ops_of(c);
  if (unlikely(!ops)) {
    errno = ENOKEY;
    return -1;
  }
  return ops->*slot ? (ops->*slot)(c, frame) : 0;
}
static inline int dot11_cipher_encrypt(struct dot11_cipher *c, struct packet *frame) {
  return dot11_cipher_step__<&dot11_cipher_ops::encrypt>(c, frame);
}
static inline int dot11_cipher_decrypt(struct dot11_cipher *c, struct packet *frame) {
  return dot11_cipher_step__<&dot11_cipher_ops::decrypt>(c, frame);
}
static inline int dot11_cipher_enmic(struct dot11_cipher *c, struct packet *frame) {
  return dot11_cipher_step__<&dot11_cipher_ops::enmic>(c, frame);
}
static inline int dot11_cipher_demic(struct dot11_cipher *c, struct packet *frame) {
  return dot11_cipher_step__<&dot11_cipher_ops::demic>(c, frame);
}

// BIP.

// The Management MIC element as BIP writes it: element ID 76, length 16,
// then this record, then the 8-byte MIC; always the last bytes of a frame.
struct ieee80211_mme {
  u8 key_id[2];  // key index, little-endian
  u8 ipn[6];     // integrity packet number, little-endian
};
static_assert(sizeof(struct ieee80211_mme) == 8);
static_assert(offsetof(struct ieee80211_mme, ipn) == 2);

constexpr u8 DOT11_EID_MME = 76;
constexpr size_t DOT11_MME_SIZE = 2 + sizeof(struct ieee80211_mme) + 8;
constexpr size_t DOT11_BIP_MIC_SIZE = 8;

// Set up a BIP object whose key, index and size are set: clear the context,
// name "BIP", 18 bytes of MME, expand the key.
void dot11_bip_init(struct dot11_cipher *c);
// The 8-byte BIP MIC: AES-128-CMAC, truncated, over the frame control with
// Retry, Power Management and More Data cleared, the three addresses, and
// every byte of the packet from its data start (the frame body) on.
void dot11_bip_mic(const struct aes_key *key, const struct dot11_hdr *hdr, const struct packet *body, u8 *mic);
// Append the MME to a management frame with a 24-byte header; the caller
// provides 18 bytes of tail room. 0, or -1.
int dot11_bip_enmic(struct dot11_cipher *c, struct packet *frame);
// Check and strip the MME of a received management frame: 0, or -1 with the
// frame left to the caller to drop.
int dot11_bip_demic(struct dot11_cipher *c, struct packet *frame);

// CCMP-128, the AES-CCM data confidentiality protocol of IEEE 802.11, on a
// cipher object: per MPDU an 8-byte CCMP header after the 802.11 header
// (packet number and key ID) and an 8-byte MIC at the end; the frame's
// header, with its mutable bits masked, is the AAD.
//
// Frames of three addresses only: the header is 26 bytes for a QoS data
// frame, else 24. The high MAC checks lengths and reserves the CCMP overhead
// before calling; these functions assert what it guarantees.
#pragma once

#include <cstddef>

#include "basetypes.h"

struct dot11_cipher;
struct packet;

constexpr size_t DOT11_CCMP_HEADER_SIZE = 8;  // PN0, PN1, reserved, key ID, PN2-PN5
constexpr size_t DOT11_CCMP_MIC_SIZE = 8;
constexpr size_t DOT11_CCMP_NONCE_SIZE = 13;
constexpr size_t DOT11_CCMP_AAD_MAX = 24;

// QoS Control masks of the AAD (first byte high): TID only, or TID and the
// A-MSDU Present bit when SPP A-MSDUs are in force.
constexpr u16 DOT11_CCMP_QOS_MASK = 0x0f00;
constexpr u16 DOT11_CCMP_QOS_MASK_SPP = 0x8f00;

// Set up a CCMP object whose key, index and size are set: clear the context,
// name "CCMP", sizes 8/8/0, the QoS mask from spp, expand the key. The
// result of ccm_setkey: 0, or -1 with errno.
int dot11_ccmp_init(struct dot11_cipher *c, bool spp);
// Wipe the key schedule.
void dot11_ccmp_free(struct dot11_cipher *c);

// Protect one MPDU in place with the next packet number: 8 bytes inserted
// after the header (the caller provides the head room), the body encrypted
// across all fragments, the MIC appended (the caller provides the tail
// room). 0, or -1 with EMSGSIZE when the frame would exceed 65535 bytes.
int dot11_ccmp_encrypt(struct dot11_cipher *c, struct packet *frame);
// Check and decrypt one protected MPDU in place: 0 with the CCMP header and
// the MIC removed and the packet number accepted for the frame's TID; -1
// with EBADMSG when refused (no Extended IV, a replayed packet number, a
// wrong MIC), counted in the object, for the caller to drop.
int dot11_ccmp_decrypt(struct dot11_cipher *c, struct packet *frame);

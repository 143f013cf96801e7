// TKIP, the RC4-based data confidentiality protocol of IEEE 802.11, on a
// cipher object: per MPDU an 8-byte IV / Extended IV after the 802.11 header
// carrying the 48-bit TKIP sequence counter (TSC), the body and a CRC-32 ICV
// encrypted with a per-frame RC4 key from the TKIP key mixing; per MSDU an
// 8-byte Michael MIC keyed by the frame's direction. The receive window of a
// TID moves only when an MSDU's MIC is valid.
//
// Also the builder of the 24-byte management header.
//
// Frames of three addresses only: the header is 26 bytes for a QoS data
// frame, else 24. The high MAC checks lengths and reserves the TKIP overhead
// before calling; these functions assert what it guarantees.
#pragma once

#include <cstddef>

#include "basetypes.h"

struct dot11_cipher;
struct dot11_hdr;
struct packet;

constexpr size_t DOT11_TKIP_HEADER_SIZE = 8;  // IV (3), key ID, Extended IV (4)
constexpr size_t DOT11_TKIP_ICV_SIZE = 4;
constexpr size_t DOT11_TKIP_MIC_SIZE = 8;
constexpr size_t DOT11_TKIP_KEY_SIZE = 32;
// Offsets in the key: temporal key, Michael key of frames from the access
// point (From DS), Michael key of the others.
constexpr size_t DOT11_TKIP_MIC_KEY_FROMDS = 16;
constexpr size_t DOT11_TKIP_MIC_KEY_TODS = 24;

// A phase-1 key and what it was made for; a TSC of 0 marks it empty.
struct dot11_tkip_p1k {
  u16 p1k[5];  // phase-1 key
  u8 ta[6];    // transmitter address
  u64 tsc;     // TSC of the frame it was made for (its upper 32 bits are IV32)
};

// The TKIP working state in the object's context.
struct dot11_tkip_context {
  struct dot11_tkip_p1k tx;  // phase-1 key of the frames sent
  struct dot11_tkip_p1k rx;  // phase-1 key of the frames received
  u64 rx_tsc;                // TSC of the MPDU being received, until its MSDU's MIC is checked
};

// Set up a TKIP object whose key, index and size are set: name "TKIP",
// sizes 8/4/8, an empty context.
void dot11_tkip_init(struct dot11_cipher *c);

// Protect one MPDU in place with the next TSC: 8 bytes inserted after the
// header (the caller provides the head room), the body and the ICV
// encrypted, the ICV appended (the caller provides the tail room). 0, or -1
// with EMSGSIZE when the frame would exceed 65535 bytes.
int dot11_tkip_encrypt(struct dot11_cipher *c, struct packet *frame);
// Check and decrypt one protected MPDU in place: 0 with IV, Extended IV and
// ICV removed and its TSC kept until the MSDU's MIC is checked; -1 with
// EBADMSG when refused (no Extended IV; a TSC not above the TID's receive
// counter, the frame unchanged; a wrong ICV, the frame decrypted), counted in
// the object, for the caller to drop.
int dot11_tkip_decrypt(struct dot11_cipher *c, struct packet *frame);
// Append the Michael MIC to one MSDU held as a data frame (the caller
// provides 8 bytes of tail room): 0, or -1 with EMSGSIZE.
int dot11_tkip_enmic(struct dot11_cipher *c, struct packet *frame);
// Check and strip the MIC of one received MSDU, wherever its fragments
// split the MIC: 0, the TID's receive counter then moved to the TSC of the
// MSDU's last MPDU; -1 with EBADMSG on a wrong MIC, counted, for the caller
// to drop and report.
int dot11_tkip_demic(struct dot11_cipher *c, struct packet *frame);

// The Michael pseudo-header of a frame (DA, SA, priority, three zeros), its
// header length and the offset of its direction's Michael key in the key.
void dot11_tkip_mic_header(u8 *pseudo, size_t *hdrlen, size_t *key_offset, const struct dot11_hdr *hdr);
// Encrypt the packet's bytes from its data start on, all fragments, with the
// RC4 key of the transmit TSC; the encrypted ICV into icv.
void dot11_tkip_encrypt_payload(struct dot11_cipher *c, const u8 *transmitter, struct packet *body, u8 *icv);
// Decrypt the same way with the received TSC and check the received
// (encrypted) ICV: 0 when it matches, else -1.
int dot11_tkip_decrypt_payload(struct dot11_cipher *c, const u8 *transmitter, struct packet *body, const u8 *icv);

// A 24-byte management header of the subtype: frame control subtype << 4,
// duration and sequence control 0; from the access point (address 1 the
// station, address 2 the BSSID) or, with from_station, to it; address 3 the
// BSSID.
void dot11_make_header(u8 *header, const u8 *bssid, const u8 *station, unsigned subtype, bool from_station);

// Builders of the management and Null frames that the MAC generates itself,
// written into an empty packet of one buffer, and the comparison that
// recognises a repeated request.
//
// Every builder grows the packet by min(frame size, tailroom) bytes, zeroes
// what it grew by, writes the header and the fixed fields when they fit and
// then the elements each cut to the room left, and returns the packet's new
// length minus the frame size: 0 for an empty packet that held the whole
// frame, negative when it did not (the caller discards such a frame). The
// BSS argument is any record that begins with the BSSID, the station
// argument any record that begins with the station's address. Element lists
// are arrays of pointers to whole elements; null entries are skipped. All
// builders but the Null builder set the packet's priority to 7.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "packet.h"

// Fixed-part sizes of the generated frames (24-byte header included).
constexpr size_t DOT11_BEACON_FIXED = 36;
constexpr size_t DOT11_AUTH_FIXED = 30;
constexpr size_t DOT11_ASSOC_RESP_FIXED = 30;
constexpr size_t DOT11_REASON_FIXED = 26;
constexpr size_t DOT11_NULLFUNC_SIZE = 24;

// Beacon to the broadcast address: zero timestamp, interval, capability.
int dot11_make_beacon(struct packet *frame, const void *bss, u16 capability, u16 beacon_interval,
                      const u8 *const *elements, size_t count);
int dot11_make_probe_resp(struct packet *frame, const void *bss, const void *sta, u16 capability,
                          u16 beacon_interval, const u8 *const *elements, size_t count);
int dot11_make_auth(struct packet *frame, const void *bss, const void *sta, bool from_station, u16 algorithm,
                    u16 transaction, u16 status, const u8 *const *elements, size_t count);
// subtype 1 (Association Response) or 3 (Reassociation Response); the
// association ID field is 0.
int dot11_make_assoc_resp(struct packet *frame, const void *bss, const void *sta, unsigned subtype, u16 capability,
                          u16 status, const u8 *const *elements, size_t count);
int dot11_make_disassoc(struct packet *frame, const void *bss, const void *sta, bool from_station, u16 reason);
int dot11_make_deauth(struct packet *frame, const void *bss, const void *sta, bool from_station, u16 reason);
// Null data frame, ToDS from the station, else FromDS; sequence control is
// the sequence number shifted by 4. Leaves the priority alone.
int dot11_make_nullfunc(struct packet *frame, const u8 *bssid, const u8 *sta, bool from_station, u16 sequence);

// 0 when two frames are equal but for Retry, duration and sequence control;
// else the first non-zero of the length difference, the frame-control
// difference (first byte * 256 + second, Retry cleared), the addresses'
// memcmp and the memcmp of everything after the header.
int dot11_frame_compare(const struct packet *a, const struct packet *b);

// Radiotap header iterator: visits the fields that the present bitmaps of a
// Radiotap header announce, in bit order, with each field's position and
// size under the standard's alignment rules, and never reads past the
// header or the caller's limit.
//
// Header: version, pad, little-endian 16-bit length, little-endian 32-bit
// present words chained by bit 31 (Ext), then the fields. Bit numbers start
// at 0 in every present word and each word is read with the same table.
#pragma once

#include <cstddef>

#include "basetypes.h"

// Present bits with a meaning of their own in every word.
constexpr u32 RADIOTAP_NAMESPACE = 29;  // next word: Radiotap namespace
constexpr u32 RADIOTAP_VENDOR = 30;     // next word: vendor namespace
constexpr u32 RADIOTAP_EXT = 31;        // another present word follows

// Field numbers of the table (bits of a present word).
enum radiotap_field : u8 {
  RADIOTAP_TSFT = 0,
  RADIOTAP_FLAGS = 1,
  RADIOTAP_RATE = 2,
  RADIOTAP_CHANNEL = 3,
  RADIOTAP_FHSS = 4,
  RADIOTAP_DBM_ANTSIGNAL = 5,
  RADIOTAP_DBM_ANTNOISE = 6,
  RADIOTAP_LOCK_QUALITY = 7,
  RADIOTAP_TX_ATTENUATION = 8,
  RADIOTAP_DB_TX_ATTENUATION = 9,
  RADIOTAP_DBM_TX_POWER = 10,
  RADIOTAP_ANTENNA = 11,
  RADIOTAP_DB_ANTSIGNAL = 12,
  RADIOTAP_DB_ANTNOISE = 13,
  RADIOTAP_RX_FLAGS = 14,
  RADIOTAP_TX_FLAGS = 15,
  RADIOTAP_RTS_RETRIES = 16,
  RADIOTAP_DATA_RETRIES = 17,
  RADIOTAP_MCS = 19,
  RADIOTAP_AMPDU_STATUS = 20,
  RADIOTAP_VHT = 21,
  RADIOTAP_TIMESTAMP = 22,
};

struct radiotap_iter {
  const u8 *field;              // current field's data; NULL after the end or an error
  u32 field_size;               // its size in bytes
  u32 field_index;              // its bit number within its present word
  int error;                    // 0 while iterating; ENOENT at the end; EINVAL, EOPNOTSUPP
  u32 present;                  // bits of the current word not visited yet
  u32 offset;                   // offset of the current field from the start of the header
  u32 limit;                    // bytes from the start of the header that may be read
  const u8 *present_word;       // the present word in use
  const u8 *_header;            // start of the header
};

// Start on a header: 0 with the first field current, or -1 (no current
// field, the reason in errno and in iter->error). EINVAL when the limit or
// the header length is below 8, the header length exceeds the limit, or the
// present words run past the header length.
int radiotap_iter_init(struct radiotap_iter *iter, const void *header, size_t limit);

// The next field: 0 with it current, or -1 with field NULL and the reason in
// error (ENOENT at the normal end). Once error is set every call fails.
int radiotap_iter_next(struct radiotap_iter *iter);

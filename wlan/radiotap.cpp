// Radiotap header iterator.
#include "wlan/radiotap.h"

#include <cerrno>
#include <cstring>

namespace {

struct field_layout {
  u8 align;  // 0: the table has no entry for the bit
  u8 size;
};

// Alignment and size of the fields of bits 0-28.
constexpr field_layout fields[29] = {
    {8, 8},   // 0 TSFT
    {1, 1},   // 1 Flags
    {1, 1},   // 2 Rate
    {2, 4},   // 3 Channel
    {2, 2},   // 4 FHSS
    {1, 1},   // 5 antenna signal, dBm
    {1, 1},   // 6 antenna noise, dBm
    {2, 2},   // 7 lock quality
    {2, 2},   // 8 TX attenuation
    {2, 2},   // 9 dB TX attenuation
    {1, 1},   // 10 TX power, dBm
    {1, 1},   // 11 antenna
    {1, 1},   // 12 antenna signal, dB
    {1, 1},   // 13 antenna noise, dB
    {2, 2},   // 14 RX flags
    {2, 2},   // 15 TX flags
    {1, 1},   // 16 RTS retries
    {1, 1},   // 17 data retries
    {0, 0},   // 18
    {1, 3},   // 19 MCS
    {4, 8},   // 20 A-MPDU status
    {2, 12},  // 21 VHT
    {8, 12},  // 22 timestamp
};

u32 le32_at(const u8 *b) {
  return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8 | static_cast<u32>(b[2]) << 16 |
         static_cast<u32>(b[3]) << 24;
}

int iter_fail(struct radiotap_iter *iter, int error) {
  iter->error = error;
  iter->field = nullptr;
  iter->field_size = 0;
  errno = error;
  return -1;
}

}  // namespace

int radiotap_iter_init(struct radiotap_iter *iter, const void *header, size_t limit) {
  memset(iter, 0, sizeof *iter);
  const u8 *h = static_cast<const u8 *>(header);
  if (limit < 8)
    return iter_fail(iter, EINVAL);
  u32 length = static_cast<u32>(h[2] | h[3] << 8);
  if (length < 8 || length > limit)
    return iter_fail(iter, EINVAL);
  // The fields begin after the first present word without Ext; every word
  // of the chain must lie inside the header.
  u32 off = 4;
  for (;;) {
    if (off + 4 > length)
      return iter_fail(iter, EINVAL);
    u32 word = le32_at(h + off);
    off += 4;
    if (!(word & (1u << RADIOTAP_EXT)))
      break;
  }
  iter->_header = h;
  iter->limit = length;
  iter->present_word = h + 4;
  iter->present = le32_at(h + 4);
  iter->offset = off;
  return radiotap_iter_next(iter);
}

int radiotap_iter_next(struct radiotap_iter *iter) {
  if (iter->error)
    return iter_fail(iter, iter->error);
  iter->offset += iter->field_size;
  iter->field_size = 0;
  iter->field = nullptr;
  for (;;) {
    u32 bit = static_cast<u32>(__builtin_ctz(iter->present | (1u << RADIOTAP_NAMESPACE)));
    if (bit < RADIOTAP_NAMESPACE) {
      const field_layout &f = fields[bit];
      if (f.size == 0)
        return iter_fail(iter, EOPNOTSUPP);
      iter->present &= ~(1u << bit);
      u32 off = (iter->offset + f.align - 1) & ~static_cast<u32>(f.align - 1);
      if (off + f.size > iter->limit)
        return iter_fail(iter, EINVAL);
      iter->offset = off;
      iter->field = iter->_header + off;
      iter->field_size = f.size;
      iter->field_index = bit;
      return 0;
    }
    if (iter->present & (1u << RADIOTAP_VENDOR))
      return iter_fail(iter, EOPNOTSUPP);
    if (!(iter->present & (1u << RADIOTAP_EXT)))
      return iter_fail(iter, ENOENT);
    // init checked that the chain of words with Ext lies inside the header.
    iter->present_word += 4;
    iter->present = le32_at(iter->present_word);
  }
}

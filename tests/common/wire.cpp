/*
 * Reads and writes big-endian fields, computes the Internet checksum by summing and then folding,
 * and uses both to cut an IP packet into fragments. A sum can continue over several pieces through
 * s, provided each piece but the last has an even length.
 */
#include "wire.h"

u32 sum_words(const u8 *p, size_t n, u32 s) {
  for (size_t i = 0; i + 1 < n; i += 2)
    s += static_cast<u32>(p[i] << 8 | p[i + 1]);
  if (n & 1)
    s += static_cast<u32>(p[n - 1]) << 8;
  return s;
}

u16 fold(u32 s) {
  // One pass may carry again: 0x1ffff becomes 0x10000, then 1.
  while (s >> 16)
    s = (s & 0xffff) + (s >> 16);
  return static_cast<u16>(s);
}

void put16(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

u16 get16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }

u32 get32(const u8 *p) { return static_cast<u32>(get16(p)) << 16 | get16(p + 2); }

std::vector<std::vector<u8>> ip_fragments(const std::vector<u8> &whole, std::initializer_list<size_t> cuts, u32 id) {
  const bool v6 = (whole[0] >> 4) == 6;
  const size_t hlen = v6 ? 40 : 20;
  const std::vector<u8> header(whole.begin(), whole.begin() + static_cast<long>(hlen));
  std::vector<size_t> bounds = {0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(whole.size() - hlen);
  std::vector<std::vector<u8>> out;
  for (size_t i = 0; i + 1 < bounds.size(); i++) {
    const auto from = whole.begin() + static_cast<long>(hlen + bounds[i]);
    const auto to = whole.begin() + static_cast<long>(hlen + bounds[i + 1]);
    const bool more = i + 2 < bounds.size();
    std::vector<u8> f = header;
    if (v6) {
      const u8 next = f[6];
      f[6] = 44;
      put16(f.data() + 4, static_cast<u32>(8 + (to - from)));
      // The offset occupies the upper 13 bits in units of 8 bytes, so a byte offset goes in
      // unshifted: 1480 with more to follow becomes 0x05 0xc9.
      const u8 frag[8] = {next, 0, static_cast<u8>(bounds[i] >> 8), static_cast<u8>((bounds[i] & 0xf8) | (more ? 1 : 0)),
                          static_cast<u8>(id >> 24), static_cast<u8>(id >> 16), static_cast<u8>(id >> 8),
                          static_cast<u8>(id)};
      f.insert(f.end(), frag, frag + 8);
    } else {
      put16(f.data() + 2, static_cast<u32>(20 + (to - from)));
      put16(f.data() + 4, id & 0xffff);
      // Here the units sit in the low bits: 1480 gives 185, or 0x20b9 with more to follow.
      put16(f.data() + 6, static_cast<u32>((bounds[i] / 8) | (more ? 0x2000 : 0)));
      // The copied header still holds the old checksum, which must not enter the new sum.
      put16(f.data() + 10, 0);
      put16(f.data() + 10, static_cast<u16>(~fold(sum_words(f.data(), 20))));
    }
    f.insert(f.end(), from, to);
    out.push_back(std::move(f));
  }
  return out;
}

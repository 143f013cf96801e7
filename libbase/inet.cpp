#include "inet.h"

#include <bit>
#include <cstring>

struct inet_csum_impl inet_csum_active = {inet_csum_generic};

// Fold a wide ones'-complement sum into 16 bits, adding the carries back.
static inline u32 inet_csum__fold(u64 sum) {
  while (sum > 0xffff)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u32>(sum);
}

// The ones'-complement sum does not depend on the byte order of the words
// (RFC 1071, 2.B): the data is summed in native order, eight bytes per step
// into a 64-bit accumulator, and the folded result is swapped to network
// order once at the end.
u32 inet_csum_generic(u32 initial, const void *data, u32 length) {
  const u8 *bytes = static_cast<const u8 *>(data);
  u64 acc = 0;
  for (; length >= 8; bytes += 8, length -= 8) {
    u64 word;
    memcpy(&word, bytes, 8);
    acc += (word & 0xffffffffu) + (word >> 32);
  }
  if (length >= 4) {
    u32 word;
    memcpy(&word, bytes, 4);
    acc += word;
    bytes += 4;
    length -= 4;
  }
  if (length >= 2) {
    u16 word;
    memcpy(&word, bytes, 2);
    acc += word;
    bytes += 2;
    length -= 2;
  }
  // An odd last byte is the high-order byte of a word whose low byte is 0.
  if (length)
    acc += std::endian::native == std::endian::little ? bytes[0] : static_cast<u32>(bytes[0]) << 8;
  u32 sum = inet_csum__fold(acc);
  if constexpr (std::endian::native == std::endian::little)
    sum = ((sum & 0xff) << 8) | (sum >> 8);
  return inet_csum__fold(static_cast<u64>(initial) + sum);
}

void inet_csum_select_generic() { inet_csum_active.sum = inet_csum_generic; }

void inet_csum_update(struct inet_csum *state, const void *data, u32 length) {
  if (length == 0)
    return;
  const u8 *bytes = static_cast<const u8 *>(data);
  u32 s = state->sum;
  // Pair the byte left over from the previous piece with this piece's first.
  if (state->pending >= 0) {
    s += static_cast<u32>(state->pending) * 256 + bytes[0];
    if (s > 0xffff)
      s = (s & 0xffff) + 1;
    state->pending = -1;
    bytes++;
    length--;
  }
  if (length & 1)
    state->pending = bytes[length - 1];
  state->sum = static_cast<u16>(inet_csum(s, bytes, length & ~1u));
}

u16 inet_csum_fold(const struct inet_csum *state) {
  if (state->pending < 0)
    return state->sum;
  u32 s = state->sum + static_cast<u32>(state->pending) * 256;
  if (s > 0xffff)
    s = (s & 0xffff) + 1;
  return static_cast<u16>(s);
}

u32 inet_csum_pseudo4(const struct iphdr *header, u16 length) {
  const u8 *h = reinterpret_cast<const u8 *>(header);
  u32 s = length;
  for (unsigned i = 12; i < 20; i += 2)
    s += static_cast<u32>(h[i]) << 8 | h[i + 1];
  s += h[9];
  return inet_csum__fold(s);
}

u32 inet_csum_pseudo6(const struct ip6_hdr *header, u8 next_header, u32 length) {
  const u8 *h = reinterpret_cast<const u8 *>(header);
  u8 pseudo[40];
  memcpy(pseudo, h + 8, 32);
  pseudo[32] = static_cast<u8>(length >> 24);
  pseudo[33] = static_cast<u8>(length >> 16);
  pseudo[34] = static_cast<u8>(length >> 8);
  pseudo[35] = static_cast<u8>(length);
  pseudo[36] = pseudo[37] = pseudo[38] = 0;
  pseudo[39] = next_header ? next_header : h[6];
  return inet_csum(0, pseudo, sizeof(pseudo));
}

void inet_ip_set_checksum(void *header, u32 hlen) {
  u8 *h = static_cast<u8 *>(header);
  h[10] = h[11] = 0;
  inet_store16(h + 10, static_cast<u16>(~inet_csum(0, h, hlen)));
}

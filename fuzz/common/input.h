// Reading a fuzz input: bytes, big-endian numbers and length-prefixed
// records, each read bounded by what is left. Reads past the end give zeros
// or short records, never more than the input holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "basetypes.h"
#include "process.h"

namespace pvfuzz {

class Input {
 public:
  Input(const u8 *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  size_t left() const { return size_; }

  u8 u8v() {
    if (size_ == 0)
      return 0;
    u8 v = *data_;
    data_++;
    size_--;
    return v;
  }
  u16 u16v() { return static_cast<u16>(u8v() << 8 | u8v()); }
  u32 u32v() { return static_cast<u32>(u16v()) << 16 | u16v(); }

  // Up to n bytes (fewer at the end of the input).
  std::span<const u8> bytes(size_t n) {
    if (n > size_)
      n = size_;
    std::span<const u8> out(data_, n);
    data_ += n;
    size_ -= n;
    return out;
  }
  // The rest of the input.
  std::span<const u8> rest() { return bytes(size_); }
  // A record of a 16-bit big-endian length and that many bytes, cut to at
  // most max bytes and to the end of the input.
  std::span<const u8> record(size_t max = 0xffff) {
    size_t n = u16v();
    if (n > max)
      n = max;
    return bytes(n);
  }

 private:
  const u8 *data_;
  size_t size_;
};

// The random source of the daemon's code during one input: the same bytes
// in every run of it, from a generator started at seed, so that what the
// code draws (identifiers, nonces) replays.
inline u32 random_state;
inline int input_random(void *buffer, u32 n) {
  auto *out = static_cast<u8 *>(buffer);
  for (u32 i = 0; i < n; i++) {
    random_state ^= random_state << 13;
    random_state ^= random_state >> 17;
    random_state ^= random_state << 5;
    out[i] = static_cast<u8>(random_state);
  }
  return 0;
}
inline void seed_random(u32 seed) {
  random_state = seed ? seed : 0x9e3779b9u;
  random_bytes_hook = input_random;
}

}  // namespace pvfuzz

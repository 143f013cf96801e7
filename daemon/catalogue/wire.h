// Big-endian integers as they travel in control messages and as the records
// that cross the control socket keep them in memory. A field of type be32 is
// four bytes, most significant first, with no alignment of its own, so that
// a record can be laid over any part of a message buffer and copied byte for
// byte; its value is read and written only through get and set.
#pragma once

#include <cstring>
#include <type_traits>

#include "basetypes.h"

template <typename T>
struct be {
  static_assert(std::is_integral_v<T> && sizeof(T) >= 2 && sizeof(T) <= 8);
  using value_type = T;
  using bits_type = std::make_unsigned_t<T>;

  u8 bytes[sizeof(T)];  // most significant byte first

  constexpr T get() const {
    if (std::is_constant_evaluated()) {
      bits_type v = 0;
      for (size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<bits_type>(static_cast<bits_type>(v << 8) | bytes[i]);
      return static_cast<T>(v);
    }
    bits_type v;
    memcpy(&v, bytes, sizeof v);
    return static_cast<T>(swap(v));
  }

  constexpr void set(T value) {
    auto v = static_cast<bits_type>(value);
    if (std::is_constant_evaluated()) {
      for (size_t i = sizeof(T); i-- > 0; v = static_cast<bits_type>(v >> 8))
        bytes[i] = static_cast<u8>(v);
      return;
    }
    v = swap(v);
    memcpy(bytes, &v, sizeof v);
  }

  // Counters wrap like the unsigned number they hold.
  constexpr void add(T delta) {
    set(static_cast<T>(static_cast<bits_type>(get()) + static_cast<bits_type>(delta)));
  }

  static constexpr be of(T value) {
    be field{};
    field.set(value);
    return field;
  }

  friend constexpr bool operator==(const be &, const be &) = default;

 private:
  static constexpr bits_type swap(bits_type v) {
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
      return v;
    else if constexpr (sizeof(T) == 2)
      return __builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4)
      return __builtin_bswap32(v);
    else
      return __builtin_bswap64(v);
  }
};

using be16 = be<u16>;
using be32 = be<u32>;
using be64 = be<u64>;
using bes16 = be<s16>;

static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(be64) == 8 && alignof(be64) == 1);
static_assert(std::is_trivially_copyable_v<be64> && std::is_standard_layout_v<be64>);
static_assert(be32::of(0x01020304).bytes[0] == 1 && be32::of(0x01020304).bytes[3] == 4);
static_assert(bes16::of(-2).get() == -2);

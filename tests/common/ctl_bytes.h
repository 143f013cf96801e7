// Control messages built byte by byte, for fake daemons and peers in tests:
// a code and a status, then big-endian fields, raw records and padding.
#pragma once

#include <cstddef>
#include <vector>

#include "basetypes.h"

struct Msg {
  std::vector<u8> b;
  explicit Msg(u32 code, u32 status = 0) { u32_(code).u32_(status); }
  Msg &u8_(u8 v) {
    b.push_back(v);
    return *this;
  }
  Msg &u16_(u16 v) { return u8_(static_cast<u8>(v >> 8)).u8_(static_cast<u8>(v)); }
  Msg &u32_(u32 v) { return u16_(static_cast<u16>(v >> 16)).u16_(static_cast<u16>(v)); }
  Msg &raw(const void *p, size_t n) {
    b.insert(b.end(), static_cast<const u8 *>(p), static_cast<const u8 *>(p) + n);
    return *this;
  }
  Msg &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  template <typename T>
  Msg &rec(const T &v) {
    return raw(&v, sizeof v);
  }
  operator std::vector<u8>() const { return b; }
};

// Looking for secrets in memory that the code under test has given up: the
// stack below the caller, where the frames of the calls it just made were,
// and a block it has freed. Reading such memory is outside the language's
// rules; these helpers do it with volatile loads that the compiler keeps,
// and without the address sanitizer's checks, which exist to forbid exactly
// this. (With the sanitizer's fake stacks switched on, frames live
// elsewhere and the stack scan finds nothing; the control case shows it.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "basetypes.h"

namespace left_behind {

// How much stack below the caller is cleared and scanned.
constexpr size_t kDepth = 32768;

// Zero the stack below the caller, so that what a later scan finds was
// left by the calls made in between.
__attribute__((noinline)) inline void clear_stack() {
  volatile u8 area[kDepth];
  for (size_t i = 0; i < kDepth; i++)
    area[i] = 0;
  (void)area[0];
}

// Call f below a padding frame: the scan's own frame later lands where the
// padding was, not on what the frames of f left.
template <typename F>
__attribute__((noinline)) auto below_padding(F &&f) {
  volatile u8 pad[1024];
  pad[0] = 0;
  auto rc = f();
  pad[sizeof pad - 1] = 0;
  return rc;
}

__attribute__((no_sanitize_address)) inline bool holds(const volatile u8 *at, size_t span, const u8 *secret, size_t n) {
  for (size_t i = 0; i + n <= span; i++) {
    size_t k = 0;
    while (k < n && at[i + k] == secret[k])
      k++;
    if (k == n)
      return true;
  }
  return false;
}

// Whether the n bytes of secret lie in the stack below the caller's frame.
// The secret itself must not be on the stack (a static array, say).
__attribute__((noinline, no_sanitize_address)) inline bool on_stack(const u8 *secret, size_t n) {
  const volatile u8 *top = static_cast<const volatile u8 *>(__builtin_frame_address(0));
  const size_t skip = 256;  // this frame's own slots
  return holds(top - (kDepth - 512), kDepth - 512 - skip, secret, n);
}

// Whether the n bytes of secret are still at a place of a freed block.
__attribute__((noinline, no_sanitize_address)) inline bool at(const void *place, const u8 *secret, size_t n) {
  return holds(static_cast<const volatile u8 *>(place), n, secret, n);
}

// The control case: a frame that keeps a copy of the secret and returns
// without wiping it.
__attribute__((noinline)) inline int unwiped_copy(const u8 *secret, size_t n) {
  volatile u8 copy[64];
  for (size_t i = 0; i < n && i < sizeof copy; i++)
    copy[i] = secret[i];
  return copy[0] == secret[0] ? 0 : -1;
}

// The control case of a freed block: a block of this size, the secret
// written at offset, freed unwiped; whether the secret is still there.
__attribute__((noinline)) inline bool freed_block_keeps(size_t size, size_t offset, const u8 *secret, size_t n) {
  auto *block = static_cast<volatile u8 *>(malloc(size));
  if (!block)
    return false;
  for (size_t i = 0; i < n; i++)
    block[offset + i] = secret[i];
  const uintptr_t place = reinterpret_cast<uintptr_t>(block) + offset;
  free(const_cast<u8 *>(block));
  return at(reinterpret_cast<const void *>(place), secret, n);
}

}  // namespace left_behind

// Michael, the TKIP message integrity code of IEEE 802.11.
#pragma once

#include <cstddef>

#include "basetypes.h"

struct michael_ctx {
  u32 l, r;        // the two state words
  u8 partial[4];   // bytes of an incomplete 32-bit word
  u8 count;        // bytes fed so far modulo 256; the low two bits fill partial
};

// L and R start as the key's two little-endian words.
void michael_init(struct michael_ctx *ctx, const u8 *key);
void michael_update(struct michael_ctx *ctx, const void *data, size_t length);
// Pad with 0x5a and zeros to a whole word, run one more zero word, write L
// then R little-endian into the 8-byte MIC, and wipe the context.
void michael_final(struct michael_ctx *ctx, u8 *mic);

// TKIP per-packet key mixing (IEEE 802.11 TKIP): phase 1 mixes the temporal
// key with the transmitter address and the high 32 bits of the sequence
// counter; phase 2 adds the low 16 bits and yields the 16-byte RC4 key.
#pragma once

#include "basetypes.h"

// Phase 1 writes the phase-1 key (P1K): five 16-bit words in host order.
void tkip_mix_phase1(u16 *p1k, const u8 *transmitter, const u8 *temporal_key, u32 iv32);
// The first three key bytes are the WEP-style IV: high IV16 byte,
// (high byte | 0x20) & 0x7f, low IV16 byte.
void tkip_mix_phase2(u8 *rc4_key, const u16 *p1k, const u8 *temporal_key, u16 iv16);

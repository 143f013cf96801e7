// Independent references for building and reading packets in tests:
// big-endian fields and the Internet checksum, written apart from the code
// under test.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "basetypes.h"

// Add the big-endian 16-bit words of p[0..n) to s (an odd last byte is the
// high half of a word).
u32 sum_words(const u8 *p, size_t n, u32 s = 0);
// Fold the carries of a sum into 16 bits.
u16 fold(u32 s);

void put16(u8 *p, u32 v);
u16 get16(const u8 *p);
u32 get32(const u8 *p);

// The fragments of an unfragmented IP packet of either version without
// options or extension headers: its payload cut after each of the offsets
// given (multiples of 8), with identification id.
std::vector<std::vector<u8>> ip_fragments(const std::vector<u8> &whole, std::initializer_list<size_t> cuts,
                                          u32 id = 0x4711);

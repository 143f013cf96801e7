// Making a mutated packet consistent again, so that a target can reach what
// lies behind the checks of lengths and checksums: the IP header's length
// field and (IPv4) checksum and, when asked, the UDP length and checksum.
#pragma once

#include <cstddef>
#include <vector>

#include "basetypes.h"

namespace pvfuzz {

// The IP packet at offset in bytes (nothing happens unless it starts with
// a whole IPv4 or IPv6 header).
void repair_ip(std::vector<u8> &bytes, size_t offset, bool udp);

}  // namespace pvfuzz

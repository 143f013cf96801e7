// Packets for the targets and the structural checks of a packet that every
// packet function must keep: the length is the sum of the fragments, the
// fragment count matches the ring, and every fragment's data, head room and
// tail room lie inside its buffer.
#pragma once

#include <span>

#include "basetypes.h"
#include "packet.h"

namespace pvfuzz {

// A packet from the pool with a copy of bytes (in as many fragments as it
// needs), with take bytes less head room than the pool keeps (more tail
// room instead, in a one-fragment packet); NULL when the pool refuses.
struct packet *make_packet(struct mempool *pool, std::span<const u8> bytes, u32 take = 0);

// Abort when the packet's structure is broken; what names the caller.
void check_packet(const struct packet *p, const char *what);

}  // namespace pvfuzz

// The send window of a NAS: transaction identifiers for the RADIUS client.
// An EAP client holds one identifier for its whole life; the transport uses
// identifiers for the requests it sends on its own. Identifier i travels as
// RADIUS identifier i % 256 on the transport's socket i / 256.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "basetypes.h"

constexpr u32 RADIUS_NAS_SERVERS_MAX = 4;

// A RADIUS server address, IPv4 or IPv6.
union radius_sockaddr {
  struct sockaddr sa;
  struct sockaddr_in in;
  struct sockaddr_in6 in6;
};
static_assert(sizeof(union radius_sockaddr) == 28);

struct radius_nas {
  u16 window;            // W: the window holds (W / 2) x 256 identifiers
  u32 counters[2];       // identifiers in use, kept for two of the owner's statistics
  union radius_sockaddr servers[RADIUS_NAS_SERVERS_MAX];
  u32 server_count;      // servers configured
  u32 current;           // index of the server in use
  s32 last_id;           // the search for a free identifier starts after it
  u32 *ids;              // one bit per identifier, 1 = in use
  u8 closed;             // non-zero: no transactions are accepted
};

// Identifiers of a window setting.
static inline u32 radius_nas_size(u16 window) { return static_cast<u32>(window / 2) * 256; }

// Set up the window with its bitmap (all identifiers free, open); the
// servers are the caller's. 0, or -1 with errno.
int radius_nas_init(struct radius_nas *nas, u16 window);
// Free the bitmap and close the window.
void radius_nas_fini(struct radius_nas *nas);

// A free identifier, now taken, or -1 (silently when the window is closed,
// with a message when every identifier is taken).
int radius_nas_begin(struct radius_nas *nas);
// Give an identifier back; ignored when it is negative or the window closed.
void radius_nas_end(struct radius_nas *nas, int id);

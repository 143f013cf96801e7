// The control server's request dispatch: size checks, the choice of handler
// by code and peer privilege, the Update scan of the Add-Flow list, and the
// conversion of a handler's result into the reply.
#pragma once

#include <sys/types.h>

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"

struct pvnd_control;

// A control handler: takes the state, the message (request in, reply out)
// and the capacity of the buffer that holds it. Returns the length of the
// reply now written over the request; 0 for a bare success (answered with
// Status 0); -1 with errno for a failure. A handler whose reply is longer
// than its request returns the length it needs, without acting and without
// touching the message, when the capacity is smaller.
typedef ssize_t (*pvnd_ctl_handler)(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);

// The codes of the two handler tables: any peer may send codes below 100;
// codes up to 100 have a privileged entry.
constexpr u32 PVND_CTL_ANY_CODES = 100;
constexpr u32 PVND_CTL_PRIVILEGED_CODES = 101;

// Update reports of the Add-Flow list are looked for at most this often,
// and a flow is reported at most once in PVND_CTL_UPDATE_MS.
constexpr u32 PVND_CTL_SCAN_MS = 100;
constexpr u32 PVND_CTL_UPDATE_MS = 1000;

// The control server's request callback. length is the received length,
// capacity the size of the buffer that holds the message, privileged 1 for
// a privileged peer. Returns the length of the reply now in the buffer, or,
// when larger than the capacity, the capacity the handler needs; the
// request is then to be repeated with a buffer of that size.
u32 pvnd_ctl_handle_request(struct pvnd_control *state, struct portvaned_msg *msg, u32 length, u32 capacity,
                            int privileged);

// The Update scan that runs before requests: polls every flow of the
// Add-Flow list and reports those whose counters grew enough. Runs only
// when more than PVND_CTL_SCAN_MS passed since the last scan.
void pvnd_ctl_scan_flows(struct pvnd_control *state);

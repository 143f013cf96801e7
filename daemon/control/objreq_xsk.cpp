// Get-XSK: one statistics record per AF_XDP socket of the daemon.
#include <cerrno>
#include <cstring>

#include "daemon/control/control.h"
#include "daemon/control/objreq.h"
#include "xdp/xsk.h"

// Counts the sockets on the daemon's list to size the reply, then walks the same list again to
// fill it; both walks must meet the same sockets.
constexpr size_t PVND_XSK_REPLY = offsetof(struct portvaned_msg, u.xsk.sockets);
static_assert(PVND_XSK_REPLY == 12);

ssize_t pvnd_ctl_cmd_get_xsk(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  u32 n = 0;
  for (struct xsk *xsk = xsk_first(&state->xsks); xsk; xsk = xsk_next(&state->xsks, xsk))
    n++;
  size_t needed = PVND_XSK_REPLY + static_cast<size_t>(n) * sizeof(struct xsk_mib);
  // A short buffer returns the size needed, with msg still unwritten; with no sockets that is just
  // the 12 header bytes.
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  pvnd_msg_init(msg, PVND_MSG_XSK);
  msg->u.xsk.num_sockets.set(n);
  u32 i = 0;
  for (struct xsk *xsk = xsk_first(&state->xsks); xsk; xsk = xsk_next(&state->xsks, xsk))
    xsk_getmib(xsk, &msg->u.xsk.sockets[i++]);
  return static_cast<ssize_t>(needed);
}

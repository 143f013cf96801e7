// Get-Inet and Tune-Inet: the IP layer parameters and statistics of a
// UDP/IP device.
#include <cerrno>
#include <cstring>

#include "daemon/control/control.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/devices/udpip.h"
#include "daemon/control/objreq.h"
#include "daemon/core/table.h"

ssize_t pvnd_ctl_cmd_get_inet(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  constexpr size_t reply = PVND_MSG_HEADER_SIZE + sizeof(struct pvnd_msg_inet);
  static_assert(reply == 240);
  struct pvnd_dev *dev = pvnd_table_find_device(state->table, msg->u.dev_ref.ifindex.get());
  if (!dev) {
    errno = ENOENT;
    return -1;
  }
  // The records first: a device that is no IP device is refused whatever
  // the capacity.
  struct pvnd_msg_inet inet;
  memset(&inet, 0, sizeof inet);
  if (pvnd_udpip_get_inet(dev, &inet.params) < 0 || pvnd_udpip_get_inet_stats(dev, &inet.stats4, &inet.stats6) < 0)
    return -1;
  if (capacity < reply)
    return static_cast<ssize_t>(reply);
  pvnd_msg_init(msg, PVND_MSG_INET);
  memcpy(&msg->u.inet, &inet, sizeof inet);
  return static_cast<ssize_t>(reply);
}

ssize_t pvnd_ctl_cmd_tune_inet(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_dev *dev = pvnd_table_find_device(state->table, msg->u.tune_inet.ifindex.get());
  if (!dev) {
    errno = ENOENT;
    return -1;
  }
  struct inet_params params;
  memcpy(&params, &msg->u.tune_inet.params, sizeof params);
  return pvnd_udpip_tune_inet(dev, &params) < 0 ? -1 : 0;
}

// Get-Fabric: the statistics of the rings with every other fabric port, in
// host byte order behind the big-endian count.
#include <cerrno>
#include <cstring>
#include <vector>

#include "daemon/control/control.h"
#include "daemon/control/objreq.h"
#include "fabric/fabric.h"

constexpr size_t PVND_FABRIC_REPLY = offsetof(struct portvaned_msg, u.fabric.ports);
static_assert(PVND_FABRIC_REPLY == 12);
// The fabric's own record is the wire record.
static_assert(sizeof(struct fabric_port_stats) == sizeof(struct fabric_port_mib));
static_assert(offsetof(struct fabric_port_stats, rx_packets) == offsetof(struct fabric_port_mib, rx_packets));
static_assert(offsetof(struct fabric_port_stats, return_stalls) == offsetof(struct fabric_port_mib, return_stalls));

ssize_t pvnd_ctl_cmd_get_fabric(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  if (!state->fabric) {
    errno = ENOENT;
    return -1;
  }
  u32 n = fabric_dump_ports(state->fabric, nullptr, 0);
  size_t needed = PVND_FABRIC_REPLY + static_cast<size_t>(n) * sizeof(struct fabric_port_mib);
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  std::vector<struct fabric_port_stats> records(n);
  n = fabric_dump_ports(state->fabric, records.data(), n);
  pvnd_msg_init(msg, PVND_MSG_FABRIC);
  msg->u.fabric.num_ports.set(n);
  if (n)
    memcpy(msg->u.fabric.ports, records.data(), static_cast<size_t>(n) * sizeof records[0]);
  return static_cast<ssize_t>(needed);
}

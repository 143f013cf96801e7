// The daemon's link-event socket: a new MTU on the interface of a device
// changes the device's port MTU and, through it, the port MTUs of the flows
// that pass the device.

#include <linux/rtnetlink.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "list.h"
#include "log.h"
#include "netif.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"

namespace {

// Datagrams read in one call; the descriptor stays readable for the rest,
// so that a burst of link events cannot hold up the other descriptors.
constexpr u32 PVND_NETLINK_READS = 256;

// Whether the device is attached to the node of the flow's chain head (from
// which the port MTUs of the chain are computed) or of one of its members.
bool flow_through_device(const struct pvnd_flow *flow, const struct pvnd_dev *dev) {
  const struct pvnd_flow *head = flow;
  while (head->head && head->head != head)
    head = head->head;
  auto attached = [dev](const struct pvnd_flow *f) {
    for (const struct pvnd_dev *port_dev : f->node->devices)
      if (port_dev == dev)
        return true;
    return false;
  };
  if (attached(head))
    return true;
  list_foreach(pos, &head->chain)
    if (attached(list_entry(pos, const struct pvnd_flow, chain)))
      return true;
  return false;
}

// Re-read the MTU of one device; when it changed, recompute the flows
// through it.
void pvnd_ctl_netlink_device(struct pvnd_control *state, struct pvnd_dev *dev) {
  u16 old_mtu = dev->mib.port.mtu.get();
  if (pvnd_dev_update_mtu(dev) < 0)
    return;
  u16 new_mtu = dev->mib.port.mtu.get();
  if (new_mtu == old_mtu)
    return;
  log_msg(1, MOD_PORTVANED, "Updating flows due to MTU change from %u to %u on device %s", old_mtu, new_mtu,
          dev->mib.name);
  for (struct pvnd_flow *flow = pvnd_table_first_flow(state->table); flow;
       flow = pvnd_table_next_flow(state->table, flow))
    if (flow_through_device(flow, dev))
      pvnd_flow_update_mtu(flow);
}

}  // namespace

void pvnd_ctl_netlink_cb(void *argument, int fd) {
  auto *state = static_cast<struct pvnd_control *>(argument);
  bool lost = false;
  for (u32 reads = 0; reads < PVND_NETLINK_READS; ++reads) {
    if (netif_monitor_read(fd, &state->scratch) < 0) {
      if (errno == EINTR)
        continue;
      if (errno != ENOBUFS)
        break;
      // The socket overflowed: events were dropped, and the MTU changes
      // among them are found by reading every device below.
      lost = true;
      continue;
    }
    u32 count = netif_events_length(&state->scratch);
    for (u32 i = 0; i < count; ++i) {
      const struct netif_event *event = netif_events_get(&state->scratch, i);
      if (event->type != RTM_NEWLINK)
        continue;
      if (struct pvnd_dev *dev = pvnd_table_find_device(state->table, event->ifindex))
        pvnd_ctl_netlink_device(state, dev);
    }
  }
  if (lost) {
    log_msg(LOG_LEVEL_WARNING, MOD_PORTVANED, "Link events were lost; reading the MTU of every device");
    for (struct pvnd_dev *dev = pvnd_table_first_device(state->table); dev;
         dev = pvnd_table_next_device(state->table, dev))
      pvnd_ctl_netlink_device(state, dev);
  }
}

int pvnd_ctl_netlink_open(struct pvnd_control *state) {
  int fd = netif_monitor_open(RTMGRP_LINK);
  if (fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to listen for network events: %s", strerror(errno));
    return -1;
  }
  if (sched_add_reader(state->sched, fd, pvnd_ctl_netlink_cb, state) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  state->netlink_fd = fd;
  return 0;
}

void pvnd_ctl_netlink_close(struct pvnd_control *state) {
  if (state->netlink_fd < 0)
    return;
  if (state->sched)
    sched_del_reader(state->sched, state->netlink_fd);
  close(state->netlink_fd);
  state->netlink_fd = -1;
}

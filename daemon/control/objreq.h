// Handlers of the object requests: memory pools, and (as they arrive) the
// switch fabric, AF_XDP sockets, devices, sockets, nodes, flows, groups and
// the inet state of IP devices. Each follows the handler contract of
// daemon/dispatch.h.
#pragma once

#include <sys/types.h>

#include "basetypes.h"
#include "daemon/catalogue/ctlmsg.h"

struct pvnd_control;
struct pvnd_flow;
struct pvnd_fid;

// A flow that a request names by node index (0: the flow found by the id)
// and flow id: with a node index, that node's flow on the found flow's
// chain. NULL with ENOENT when there is none.
struct pvnd_flow *pvnd_ctl_find_flow(struct pvnd_control *state, u32 node_index, const struct pvnd_fid *fid);

// Get-Mempool: the record and allocation sites of the first registered pool
// whose name begins with the requested name; ENOENT when none.
ssize_t pvnd_ctl_cmd_get_mempool(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// Dump-Mempools: the records of every registered pool, in creation order.
ssize_t pvnd_ctl_cmd_dump_mempools(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// Get-Fabric: one record per fabric port with rings; ENOENT without a fabric.
ssize_t pvnd_ctl_cmd_get_fabric(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_get_xsk(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);

// Devices: Add-Device creates the device through the kind of its
// encapsulation or retains the device of that interface; Remove-Device gives
// back one user (ENODEV when there is no device, EALREADY when it has no
// users left); Tune-Device calls the device's tune operation.
ssize_t pvnd_ctl_cmd_add_device(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_remove_device(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_tune_device(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_get_device(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_dump_devices(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// Sockets by their (normalised) address: Add-Socket has the device make one
// or retains it; Remove-Socket gives back one user (ENOENT, EALREADY).
ssize_t pvnd_ctl_cmd_add_socket(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_remove_socket(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_get_socket(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_dump_sockets(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// Nodes: Add-Node retains a node of equal configuration or builds one of
// the requested type with its ports attached; Remove-Node gives back one
// user (ENOENT, EALREADY).
ssize_t pvnd_ctl_cmd_add_node(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_remove_node(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_get_node(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_dump_nodes(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// Get-Chain: the chain links of a node (slot 0; EOPNOTSUPP without it).
ssize_t pvnd_ctl_cmd_get_chain(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// Flows: Add-Flow creates or reuses the flow of a node for a client and
// tunes it; Remove-Flow gives back one user and destroys the flow with the
// last (ENOENT, EALREADY); Get-Flow and Dump-Flow also restart the counts of
// Update reports.
ssize_t pvnd_ctl_cmd_add_flow(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_remove_flow(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_tune_flow(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_get_flow(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_dump_flows(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// The multicast groups of a flow; Tune-Groups takes its operation from the
// status word (enum pvnd_groups_op).
ssize_t pvnd_ctl_cmd_get_groups(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_tune_groups(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// The quota records of a flow of a node type that polices (EOPNOTSUPP for
// other types).
ssize_t pvnd_ctl_cmd_get_quota(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
ssize_t pvnd_ctl_cmd_install_quota(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);

// Get-Inet: the inet parameters and the IPv4 and IPv6 statistics of a UDP/IP
// device; ENOENT without the device, EOPNOTSUPP for another kind.
ssize_t pvnd_ctl_cmd_get_inet(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);
// Tune-Inet: replaces the inet parameters of a UDP/IP device.
ssize_t pvnd_ctl_cmd_tune_inet(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity);

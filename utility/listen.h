// The long-running operations of pvn: listen prints the daemon's Delete and
// Private events as text lines; tap copies the packets entering and leaving
// a node port, and divert the packets a device diverts, to a local tun/tap
// interface. Each runs until SIGINT or SIGTERM, or until the daemon exits.
#pragma once

#include "basetypes.h"
#include "utility/command.h"
#include "utility/portvanec.h"

// Run a tap (45), divert (46) or listen (47) command against the daemon of
// the control socket at path, whose process ID is pid: 0 when interrupted by
// SIGINT or SIGTERM, -1 otherwise with errno (ESRCH when the daemon exited,
// the error of the failed set-up step or liveness probe).
int pvn_listen_run(const char *path, const struct pvn_command *command, u32 pid);

// Create and bring up the tun/tap interface for a node port (object: a node
// index) or a device (object: its interface index with PVND_OBJECT_DEVICE,
// port 0), of the kind that the port's encapsulation calls for, named name
// or, when name is empty, "node%zu.%u" or "dev%u": its descriptor, or -1
// (EINVAL for a port out of range or an encapsulation without an interface
// kind, ENAMETOOLONG for a name of more than 15 characters).
int pvn_tap_open(struct pvnc_client *client, u32 object, u32 port, const char *name);

// The notification callbacks of the operations; user points to the tap
// descriptor.
void pvn_listen_on_divert(void *user, u32 ifindex, u8 encap, struct packet *packet);
void pvn_listen_on_packet(void *user, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap,
                          struct packet *packet);
void pvn_listen_on_delete_device(void *user, const struct pvnd_dev_mib *device);
void pvn_listen_on_delete_node(void *user, const struct pvnd_node_mib *node);
void pvn_listen_on_delete_flow(void *user, const struct pvnd_flow_mib *flow);
void pvn_listen_on_associated(void *user, u32 node, const struct pvnd_fid *fid);
void pvn_listen_on_disassociated(void *user, u32 node, const struct pvnd_fid *fid, u16 reason);
void pvn_listen_on_mic_failure(void *user, u32 node, const struct pvnd_fid *fid);
void pvn_listen_on_quota(void *user, u32 node, const struct pvnd_fid *fid);
// SIGINT and SIGTERM: ends the wait and notes the signal for the loop;
// while a line is being written it ends the program with status 0.
void pvn_listen_on_signal(int signo);

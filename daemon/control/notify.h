// Subscriptions, notifications and injected packets. A client joins with a
// 7-byte struct portvaned_sub and one end of its own socket pair; the join
// callback files the member on a subscriber list of the daemon, a device or
// a node, and the senders below deliver every notification of that list on
// the member's descriptor without waiting: a subscriber whose socket is full
// loses the message. Privileged clients inject packets into node ports and
// devices with events.
#pragma once

#include "basetypes.h"

struct list;
struct packet;
struct pvnd_control;
struct pvnd_dev;
struct pvnd_flow;
struct pvnd_node;

// Bytes in front of the packet of the node-port and device packet events.
constexpr u32 PVND_PORT_EVENT_PREFIX = 27;
constexpr u32 PVND_DEV_EVENT_PREFIX = 14;

// The control server's join callback: 0 when the member was filed on the
// list that the filter selects, -1 with errno when the filter is refused
// (EBADMSG not 7 bytes, EPERM a packet tap for an unprivileged peer, ENOENT
// no such device or node, EINVAL an event or port that does not fit).
int pvnd_ctl_handle_subscribe(struct pvnd_control *state, struct list *member, const void *filter, u32 length,
                              int privileged);
// The control server's event callback (privileged peers only): an Input,
// Output, Receive or Transmit packet to inject.
void pvnd_ctl_handle_receive(struct pvnd_control *state, const void *data, u32 length);

// Senders. None fails towards its caller; none takes or releases a packet.
void pvnd_ctl_notify_delete_device(struct pvnd_control *state, struct pvnd_dev *device);
void pvnd_ctl_notify_delete_node(struct pvnd_control *state, struct pvnd_node *node);
void pvnd_ctl_notify_delete_flow(struct pvnd_control *state, struct pvnd_node *node, struct pvnd_flow *flow);
// Update: snapshots the flow and every flow towards its chain head and sends
// the head's record.
void pvnd_ctl_notify_flow(struct pvnd_control *state, struct pvnd_flow *flow);
void pvnd_ctl_notify_input(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet);
void pvnd_ctl_notify_output(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet);
void pvnd_ctl_notify_drop(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet);
void pvnd_ctl_notify_divert(struct pvnd_control *state, struct pvnd_dev *device, struct packet *packet);
void pvnd_ctl_notify_channel_switch(struct pvnd_control *state, struct pvnd_dev *device);
void pvnd_ctl_notify_associated(struct pvnd_control *state, struct pvnd_flow *flow);
void pvnd_ctl_notify_disassociated(struct pvnd_control *state, struct pvnd_flow *flow, u16 reason);
void pvnd_ctl_notify_mic_failure(struct pvnd_control *state, struct pvnd_flow *flow);
void pvnd_ctl_notify_quota_reached(struct pvnd_control *state, struct pvnd_flow *flow);

// Whether a member of the subscriber list still reaches its client: no
// notification to it failed for a closed client end, and its descriptor was
// not found connected elsewhere. A client that ended without leaving is
// found out by the first notification that fails to reach it, well before
// the server prunes its members; asking costs no system call.
bool pvnd_ctl_list_reaches(const struct list *list);

// A buffer of prefix free bytes followed by the packet's bytes: the packet's
// own headroom for a single fragment, else the state's scratch buffer. NULL
// (logged) when there is no such room.
u8 *pvnd_ctl_msg_reserve(struct pvnd_control *state, struct packet *packet, u32 prefix);
// An Input, Output or Drop event of a flow port to every member of list.
void pvnd_ctl_notify_packet(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet,
                            struct list *list, u32 code);
// A private flow event (Associated, Disassociated, MIC-Failure,
// Quota-Reached) for the flow and each flow towards its chain head; value
// is the reason code of Disassociated.
void pvnd_ctl_notify_private(struct pvnd_control *state, struct pvnd_flow *flow, u32 code, u16 value);

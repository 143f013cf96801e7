// The Service node (an access point's side of a BSS; its flows are the
// stations associated with it) and the Station node (the client side; its
// flow is the station the node itself is). Both run the high MAC between an
// 802.11 port and Ethernet ports:
//   port 0  802.11    frames to and from the air side
//   port 1  Ethernet  data frames of the station
//   port 2  802.11    management frames: received ones out, frames to send in
//   port 3  Ethernet  EAPOL and pre-authentication frames out; frames to send in
#pragma once

#include "basetypes.h"
#include "daemon/core/node.h"
#include "wlan/hmac.h"

struct pvnd_control;

struct pvnd_service_node {
  struct pvnd_node node;
  struct dot11_hmac_bss bss;
};

struct pvnd_service_flow {
  struct pvnd_flow flow;
  struct dot11_hmac_sta sta;  // the station: the flow's client address
};

static inline struct pvnd_service_node *pvnd_service_of(struct pvnd_node *node) {
  return container_of(node, struct pvnd_service_node, node);
}
static inline struct pvnd_service_flow *pvnd_service_flow_of(struct pvnd_flow *flow) {
  return container_of(flow, struct pvnd_service_flow, flow);
}

// A new node of type 2 (access-point role) or 3 (client role) whose BSSID is
// the address, entered in the tables with one reference; NULL with errno
// (logged) when it cannot be allocated.
struct pvnd_node *pvnd_service_create(struct pvnd_control *owner, const u8 *address);
struct pvnd_node *pvnd_station_create(struct pvnd_control *owner, const u8 *address);
struct pvnd_node *pvnd_service_new(struct pvnd_control *owner, const u8 *address, u8 type, bool ap);

// Whether a manager takes the flow's station now: the management frames
// (port 2) and the EAPOL frames (port 3) each reach an Output subscriber of
// a port they leave by, the node's own or the chain head's port they go on
// through, and one client that is still there holds both, with the node's
// Private events and without an Input tap on either port (an operator's
// tap or listener is no manager). The answer follows
// the manager: its subscriptions go when it leaves, and one that ended
// without leaving is found out by the first notification that fails.
bool pvnd_service_managed(const struct pvnd_flow *flow);

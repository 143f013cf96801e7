// The printers of pvn show and dump: memory pools, devices, sockets, nodes,
// flows with their port counters, and the rate limits of a flow. All output
// goes to standard output; byte counts are shown exactly and scaled.
#pragma once

#include "basetypes.h"
#include "mempool.h"
#include "daemon/catalogue/ctlmsg.h"

void pvn_print_mempool(const struct mempool_mib *pool);
// The counters of a port; continuation lines begin with prefix. No newline
// at the end.
void pvn_print_counters(const struct pvnd_port_mib *port, const char *prefix);
void pvn_print_device(const struct pvnd_dev_mib *device);
void pvn_print_socket(const struct pvnd_sock_mib *socket);
void pvn_print_node(const struct pvnd_node_mib *node);
void pvn_print_flow(const struct pvnd_flow_mib *flow);
// One direction of a quota record, as one line.
void pvn_print_limits(const struct pvnd_quota *quota, const char *name);

// An XDP flow map entry: its 12-byte key (802.11 addresses 1 and 2) and
// its 76-byte value.
void pvn_print_xdp_key(const u8 *key, const void *value);

// Name of a packet socket's link type: "Loopback", "Radiotap", "Ethernet"
// or "Unknown".
const char *pvn_encap_name(u32 link_type);

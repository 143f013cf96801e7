// The Null node: a two-port node that passes every packet of a flow from
// one of its Ethernet ports to the other, unchanged.
#pragma once

struct pvnd_control;
struct pvnd_node;

// A new Null node entered in the tables with one reference; NULL with errno
// (logged) when it cannot be allocated.
struct pvnd_node *pvnd_null_create(struct pvnd_control *owner);

/*
 * Links subscribers to event lists, sends events to them, and feeds packets injected by clients
 * into flows and devices. A subscription filter selects one list, held by a node, a device or the
 * daemon state, and the member is linked there. The notifiers build a message and pass it to
 * pvnd_ctl_send for the object's own list and, for Update, Delete and Private events, also for the
 * global one. Packet events put a prefix directly in front of the packet bytes, using the packet's
 * headroom or state->scratch. Injection goes the other way: the bytes become a packet, are checked
 * against the stated encapsulation, and reach the flow or device only if that has the same one.
 */
#include "daemon/control/notify.h"

#include <cerrno>
#include <cstring>

#include "ipc/userver.h"
#include "wlan/frame.h"
#include "list.h"
#include "log.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"

// Packet events copy only the prefix bytes of a portvaned_msg and let the packet follow directly,
// so each prefix must end exactly where the packet field begins.
static_assert(PVND_PORT_EVENT_PREFIX == offsetof(struct portvaned_msg, u.port_packet.packet));
static_assert(PVND_DEV_EVENT_PREFIX == offsetof(struct portvaned_msg, u.dev_packet.packet));
static_assert(sizeof(struct portvaned_msg) >= PVND_MSG_HEADER_SIZE + sizeof(struct pvnd_flow_mib));

// ---- Subscriptions ----

// The list of a node or a device that a filter selects, or NULL with errno.
static struct list *pvnd_ctl_node_list(struct pvnd_node *node, u16 event, u8 port) {
  // The bound is tested before the port is used as an index. A port without encapsulation is
  // refused for every event, including Update, Delete and Private, whose lists do not depend on
  // the port.
  if (port >= PVND_NODE_PORTS || pvnd_port_encap(node->mib.ports[port]) == PVND_ENCAP_NONE) {
    errno = EINVAL;
    return nullptr;
  }
  switch (event) {
    case PORTVANED_EVENT_INPUT:
      return &node->input_subs[port];
    case PORTVANED_EVENT_OUTPUT:
      return &node->output_subs[port];
    case PORTVANED_EVENT_DROP:
      return &node->drop_subs[port];
    case PORTVANED_EVENT_UPDATE:
      return &node->update_subs;
    case PORTVANED_EVENT_DELETE:
      return &node->delete_subs;
    case PORTVANED_EVENT_PRIVATE:
      return &node->private_subs;
    default:
      errno = EINVAL;
      return nullptr;
  }
}

static struct list *pvnd_ctl_dev_list(struct pvnd_dev *dev, u16 event, u8 port) {
  // A device has no port to choose, so the filter must leave the field at 0.
  if (port != 0) {
    errno = EINVAL;
    return nullptr;
  }
  switch (event) {
    case PORTVANED_EVENT_DIVERT:
      return &dev->divert_subs;
    case PORTVANED_EVENT_DELETE:
      return &dev->delete_subs;
    case PORTVANED_EVENT_PRIVATE:
      return &dev->private_subs;
    default:
      errno = EINVAL;
      return nullptr;
  }
}

// Only Update, Delete and Private have a global list. Packet events must name a node or device,
// and asking for them globally fails with EINVAL.
static struct list *pvnd_ctl_global_list(struct pvnd_control *state, u16 event) {
  switch (event) {
    case PORTVANED_EVENT_UPDATE:
      return &state->update_subs;
    case PORTVANED_EVENT_DELETE:
      return &state->delete_subs;
    case PORTVANED_EVENT_PRIVATE:
      return &state->private_subs;
    default:
      errno = EINVAL;
      return nullptr;
  }
}

// Links the member into the list that the filter selects and returns 0, or returns -1 with errno.
// Linking is the last step, so a refused member is on no list.
int pvnd_ctl_handle_subscribe(struct pvnd_control *state, struct list *member, const void *filter, u32 length,
                              int privileged) {
  if (length != sizeof(struct portvaned_sub) || !filter) {
    userver_log_limited(privileged ? nullptr : &state->log_filter, MOD_PORTVANED,
                        "Discarding short control command %zu bytes", static_cast<size_t>(length));
    errno = EBADMSG;
    return -1;
  }
  // Copied into a local, so that the fields are read from an aligned structure whatever the
  // address of the filter.
  struct portvaned_sub sub;
  memcpy(&sub, filter, sizeof sub);
  u16 event = sub.event.get();
  u32 object = sub.object.get();
  u8 port = sub.port;

  // Packet taps show the traffic itself.
  if (event <= PORTVANED_EVENT_DIVERT && !privileged) {
    // The test goes by number, so a new event that carries packets must be numbered no higher than
    // PORTVANED_EVENT_DIVERT to need privilege. It comes before the lookup, so the answer is EPERM
    // whether or not the object exists.
    errno = EPERM;
    return -1;
  }

  struct list *list;
  // The object field has three forms: 0 for the global lists, the PVND_OBJECT_DEVICE bit joined
  // with an interface index, or else a plain node index. The port is not looked at in the global
  // form.
  if (object == 0) {
    list = pvnd_ctl_global_list(state, event);
    if (!list)
      return -1;
    log_msg(2, MOD_PORTVANED, "Subscribe %s global", pvnd_event_name(event));
  } else if (object & PVND_OBJECT_DEVICE) {
    u32 ifindex = object & ~PVND_OBJECT_DEVICE;
    // The device bit with index 0 names no interface and is answered with ENOENT without a lookup.
    struct pvnd_dev *dev = ifindex ? pvnd_table_find_device(state->table, ifindex) : nullptr;
    if (!dev) {
      errno = ENOENT;
      return -1;
    }
    list = pvnd_ctl_dev_list(dev, event, port);
    if (!list)
      return -1;
    log_msg(2, MOD_PORTVANED, "Subscribe %s %s %zu port %u", pvnd_event_name(event), "device",
            static_cast<size_t>(ifindex), port);
  } else {
    struct pvnd_node *node = pvnd_table_find_node(state->table, object);
    if (!node) {
      errno = ENOENT;
      return -1;
    }
    list = pvnd_ctl_node_list(node, event, port);
    if (!list)
      return -1;
    log_msg(2, MOD_PORTVANED, "Subscribe %s %s %zu port %u", pvnd_event_name(event), "node",
            static_cast<size_t>(object), port);
  }
  // Added at the tail, so members are notified in the order in which they subscribed.
  list_insert_tail(list, member);
  return 0;
}

// Tells whether at least one member is not marked stale. Stale members can still be linked, so a
// list that is not empty may reach nobody.
bool pvnd_ctl_list_reaches(const struct list *list) {
  list_foreach(pos, list) {
    if (!container_of(pos, struct userver_member, handle)->_stale)
      return true;
  }
  return false;
}

// ---- Delivery ----

// One datagram message to every member of a list, without waiting; a member
// that cannot take it loses it. The caller's errno is kept.
static void pvnd_ctl_send(struct pvnd_control *state, struct list *list, const void *msg, u32 length) {
  // pvnd_control_new creates the server last, after the object tables, so state->server can still
  // be NULL when an event occurs.
  if (!state->server || list_isempty(list))
    return;
  // pvnd_ctl_handle_request turns a handler's errno into the Status reply, so a failed send inside
  // a handler must not replace it.
  int saved = errno;
  // The walk does not save the next link, so userver_notify must leave the member linked.
  list_foreach(pos, list) (void)userver_notify(state->server, pos, msg, length);
  errno = saved;
}

// The next flow towards the chain head, or NULL at the head.
static inline struct pvnd_flow *pvnd_ctl_next_towards_head(const struct pvnd_flow *flow) {
  // A flow's head pointer leads one step on, and the chain ends at the flow that points to itself.
  // Without this test the walks below would stay on the last flow forever.
  return flow->head != flow ? flow->head : nullptr;
}

// Reads the device's counters and subscriber list, so it must run before either is released.
void pvnd_ctl_notify_delete_device(struct pvnd_control *state, struct pvnd_dev *device) {
  struct portvaned_msg msg;
  pvnd_msg_init(&msg, PVND_MSG_DELETE_DEVICE);
  memcpy(&msg.u.device, &device->mib, sizeof device->mib);
  u32 length = pvnd_msg_fixed_size(PVND_MSG_DELETE_DEVICE);
  pvnd_ctl_send(state, &device->delete_subs, &msg, length);
  pvnd_ctl_send(state, &state->delete_subs, &msg, length);
}

void pvnd_ctl_notify_delete_node(struct pvnd_control *state, struct pvnd_node *node) {
  struct portvaned_msg msg;
  pvnd_msg_init(&msg, PVND_MSG_DELETE_NODE);
  memcpy(&msg.u.node, &node->mib, sizeof node->mib);
  u32 length = pvnd_msg_fixed_size(PVND_MSG_DELETE_NODE);
  pvnd_ctl_send(state, &node->delete_subs, &msg, length);
  pvnd_ctl_send(state, &state->delete_subs, &msg, length);
}

// A flow has no Delete list of its own; its node's subscribers are told. The node comes from the
// caller rather than from flow->node.
void pvnd_ctl_notify_delete_flow(struct pvnd_control *state, struct pvnd_node *node, struct pvnd_flow *flow) {
  struct portvaned_msg msg;
  pvnd_msg_init(&msg, PVND_MSG_DELETE_FLOW);
  memcpy(&msg.u.flow, &flow->mib, sizeof flow->mib);
  u32 length = pvnd_msg_fixed_size(PVND_MSG_DELETE_FLOW);
  pvnd_ctl_send(state, &node->delete_subs, &msg, length);
  pvnd_ctl_send(state, &state->delete_subs, &msg, length);
}

// Takes a snapshot of every flow from this one to the head and sends the head's counters to the
// subscribers of this flow's node. In a chain A, B, C with C as head, a call for A snapshots all
// three and sends C's counters to the subscribers of A's node.
void pvnd_ctl_notify_flow(struct pvnd_control *state, struct pvnd_flow *flow) {
  struct pvnd_flow *head = flow;
  for (struct pvnd_flow *f = flow; f; f = pvnd_ctl_next_towards_head(f)) {
    pvnd_flow_snapshot(f);
    head = f;
  }
  struct portvaned_msg msg;
  pvnd_msg_init(&msg, PVND_MSG_NEW_FLOW);
  memcpy(&msg.u.flow, &head->mib, sizeof head->mib);
  u32 length = pvnd_msg_fixed_size(PVND_MSG_NEW_FLOW);
  pvnd_ctl_send(state, &flow->node->update_subs, &msg, length);
  pvnd_ctl_send(state, &state->update_subs, &msg, length);
}

// Returns a buffer with room for the prefix, followed directly by the packet's bytes, or NULL
// after logging. A packet in one piece is used in place, which overwrites its headroom but not its
// data. A packet in several pieces is copied into state->scratch, so the result must be sent
// before the scratch array is used again.
u8 *pvnd_ctl_msg_reserve(struct pvnd_control *state, struct packet *packet, u32 prefix) {
  if (!packet_next(packet, packet)) {
    u32 headroom = packet_headroom(packet);
    if (headroom < prefix) {
      log_always(MOD_PORTVANED, "Insufficient headroom %zu bytes", static_cast<size_t>(headroom));
      return nullptr;
    }
    return packet->data - prefix;
  }
  u32 size = prefix + packet->length;
  // The scratch array is set up with one-byte elements, so the element count asked for here is
  // also the size in bytes.
  if (array_reserve(&state->scratch, size) < 0) {
    log_always(MOD_PORTVANED, "Out of buffer space");
    return nullptr;
  }
  auto *buffer = static_cast<u8 *>(array_get(&state->scratch, 0));
  packet_read(packet, 0, packet->length, buffer + prefix);
  return buffer;
}

void pvnd_ctl_notify_packet(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet,
                            struct list *list, u32 code) {
  // Tested before anything is reserved, so that a packet nobody listens to costs no copy. The port
  // test also guards the index into the node's ports below.
  if (!state->server || list_isempty(list) || port >= PVND_NODE_PORTS)
    return;
  u8 *buffer = pvnd_ctl_msg_reserve(state, packet, PVND_PORT_EVENT_PREFIX);
  if (!buffer)
    return;
  // The prefix is built aside: the buffer in front of the packet has no
  // alignment to speak of.
  struct portvaned_msg head;
  pvnd_msg_init(&head, code);
  head.u.port_packet.node.set(flow->node->mib.index.get());
  head.u.port_packet.fid = flow->mib.fid;
  head.u.port_packet.port = static_cast<u8>(port);
  head.u.port_packet.encap = pvnd_port_encap(flow->node->mib.ports[port]);
  head.u.port_packet.priority = static_cast<u8>(packet_priority(packet));
  // Copies the prefix and not the whole structure, because the packet's own bytes begin right
  // behind it and would be overwritten.
  memcpy(buffer, &head, PVND_PORT_EVENT_PREFIX);
  pvnd_ctl_send(state, list, buffer, PVND_PORT_EVENT_PREFIX + packet->length);
}

void pvnd_ctl_notify_input(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  // The port is tested here although pvnd_ctl_notify_packet tests it too, because the address of
  // the list is formed from it before that call. The output and drop forms do the same.
  if (port < PVND_NODE_PORTS)
    pvnd_ctl_notify_packet(state, flow, port, packet, &flow->node->input_subs[port], PVND_MSG_INPUT);
}

void pvnd_ctl_notify_output(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port,
                            struct packet *packet) {
  if (port < PVND_NODE_PORTS)
    pvnd_ctl_notify_packet(state, flow, port, packet, &flow->node->output_subs[port], PVND_MSG_OUTPUT);
}

void pvnd_ctl_notify_drop(struct pvnd_control *state, struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  if (port < PVND_NODE_PORTS)
    pvnd_ctl_notify_packet(state, flow, port, packet, &flow->node->drop_subs[port], PVND_MSG_DROP);
}

void pvnd_ctl_notify_divert(struct pvnd_control *state, struct pvnd_dev *device, struct packet *packet) {
  if (!state->server || list_isempty(&device->divert_subs))
    return;
  u8 *buffer = pvnd_ctl_msg_reserve(state, packet, PVND_DEV_EVENT_PREFIX);
  if (!buffer)
    return;
  struct portvaned_msg head;
  pvnd_msg_init(&head, PVND_MSG_DIVERT);
  // Copied as stored, without get and set, since both fields hold the index in the same form.
  head.u.dev_packet.ifindex = device->mib.ifindex;
  head.u.dev_packet.encap = pvnd_dev_encap(device);
  head.u.dev_packet.priority = static_cast<u8>(packet_priority(packet));
  memcpy(buffer, &head, PVND_DEV_EVENT_PREFIX);
  pvnd_ctl_send(state, &device->divert_subs, buffer, PVND_DEV_EVENT_PREFIX + packet->length);
}

void pvnd_ctl_notify_channel_switch(struct pvnd_control *state, struct pvnd_dev *device) {
  struct portvaned_msg msg;
  pvnd_msg_init(&msg, PVND_MSG_CHANNEL_SWITCH);
  msg.u.dev_ref.ifindex = device->mib.ifindex;
  u32 length = pvnd_msg_fixed_size(PVND_MSG_CHANNEL_SWITCH);
  pvnd_ctl_send(state, &device->private_subs, &msg, length);
  pvnd_ctl_send(state, &state->private_subs, &msg, length);
}

// Sends one Private event for each flow towards the head. The value is used only for
// Disassociated. Node and flow id are written through u.reason for every code, so a code passed
// here must keep them in the same place.
void pvnd_ctl_notify_private(struct pvnd_control *state, struct pvnd_flow *flow, u32 code, u16 value) {
  struct portvaned_msg msg;
  pvnd_msg_init(&msg, code);
  u32 length = pvnd_msg_fixed_size(code);
  if (code == PVND_MSG_DISASSOCIATED)
    msg.u.reason.reason.set(value);
  // One message per flow on the way to the head, each naming its own node,
  // so that a subscriber of any node of the chain hears of it.
  for (struct pvnd_flow *f = flow; f; f = pvnd_ctl_next_towards_head(f)) {
    msg.u.reason.node.set(f->node->mib.index.get());
    msg.u.reason.fid = f->mib.fid;
    pvnd_ctl_send(state, &f->node->private_subs, &msg, length);
    // Inside the loop, so global subscribers get one message per flow: a chain of three flows
    // gives them three.
    pvnd_ctl_send(state, &state->private_subs, &msg, length);
  }
}

void pvnd_ctl_notify_associated(struct pvnd_control *state, struct pvnd_flow *flow) {
  pvnd_ctl_notify_private(state, flow, PVND_MSG_ASSOCIATED, 0);
}

void pvnd_ctl_notify_disassociated(struct pvnd_control *state, struct pvnd_flow *flow, u16 reason) {
  pvnd_ctl_notify_private(state, flow, PVND_MSG_DISASSOCIATED, reason);
}

void pvnd_ctl_notify_mic_failure(struct pvnd_control *state, struct pvnd_flow *flow) {
  pvnd_ctl_notify_private(state, flow, PVND_MSG_MIC_FAILURE, 0);
}

void pvnd_ctl_notify_quota_reached(struct pvnd_control *state, struct pvnd_flow *flow) {
  pvnd_ctl_notify_private(state, flow, PVND_MSG_QUOTA_REACHED, 0);
}

// ---- Injected packets ----

// The header length that the encapsulation gives the packet's first bytes
// (at least 4 of them): 0 when it cannot be told, -1 for an IP packet of
// neither version.
static s32 pvnd_ctl_inject_hdrlen(u8 encap, const u8 *data) {
  switch (encap) {
    case PVND_ENCAP_DOT11:
      // The frame control field is little-endian: bytes 0x88 0x01 give 0x0188.
      return static_cast<s32>(dot11_hdrlen(static_cast<u16>(data[0] | data[1] << 8)));
    case PVND_ENCAP_RADIOTAP:
      // The radiotap header states its own length in bytes 2 and 3, little-endian: 0x12 0x00 means
      // 18. A stated length of 0 makes the caller drop the packet.
      return data[2] | data[3] << 8;
    case PVND_ENCAP_ETHERNET:
      // Two 6-byte addresses and the 2-byte type; a VLAN tag is not counted.
      return 14;
    case PVND_ENCAP_IP:
      switch (data[0] >> 4) {
        case 4: {
          // The low four bits count 32-bit words: 0x45 gives 20 bytes, and 28 with the 8 added
          // below. A count under 5 is raised to the 20-byte minimum, so 0x43 also gives 28.
          s32 ihl = (data[0] & 0xf) * 4;
          return (ihl < 20 ? 20 : ihl) + 8;
        }
        case 6:
          // The fixed 40-byte IPv6 header and the same 8 bytes as for IPv4; extension headers are
          // not followed.
          return 48;
        default:
          return -1;
      }
    default:
      return 0;
  }
}

// The flow of the named node found under the flow id, when its port has
// the given encapsulation.
static struct pvnd_flow *pvnd_ctl_inject_flow(struct pvnd_control *state, const struct pvnd_msg_port_packet *event) {
  u32 node_index = event->node.get();
  if (node_index == 0)
    return nullptr;
  struct pvnd_flow *flow = pvnd_table_find_flow(state->table, &event->fid);
  // The flow id alone may lead to a flow of another node in the same chain, so the named node is
  // then looked for along that chain.
  if (flow && pvnd_node_index(flow->node) != node_index)
    flow = pvnd_flow_chain_find(flow, node_index);
  // event->port is used as an index without a test here: pvnd_ctl_handle_receive has already
  // dropped ports out of range. The encapsulation must match because the header length was worked
  // out from the one in the message.
  if (!flow || pvnd_port_encap(flow->node->mib.ports[event->port]) != event->encap)
    return nullptr;
  return flow;
}

static struct pvnd_dev *pvnd_ctl_inject_device(struct pvnd_control *state, const struct pvnd_msg_dev_packet *event) {
  struct pvnd_dev *dev = pvnd_table_find_device(state->table, event->ifindex.get());
  if (!dev || pvnd_dev_encap(dev) != event->encap)
    return nullptr;
  return dev;
}

static inline bool pvnd_ctl_dev_traced() {
  return unlikely(log_config.level >= LOG_LEVEL_TRACE) && log_trace_enabled();
}

// Takes one injected packet from a client; nothing is sent back, and failures are at most logged.
// From the allocation on, this function owns the packet: each early return frees it, and the paths
// that deliver it end in the packet_free at the bottom.
void pvnd_ctl_handle_receive(struct pvnd_control *state, const void *data, u32 length) {
  const auto *msg = static_cast<const struct portvaned_msg *>(data);
  if (!data || length < portvaned_msg_size(msg, length)) {
    log_always(MOD_PORTVANED, "Discarding short control command %zu bytes", static_cast<size_t>(length));
    return;
  }
  u32 code = msg->code.get();
  u32 fixed = pvnd_msg_fixed_size(code);
  // The bytes are copied into a packet first; only then is its length
  // weighed.
  struct packet *packet = packet_alloc_copy(state->packet_pool, static_cast<const u8 *>(data) + fixed, length - fixed);
  if (!packet) {
    log_always(MOD_PORTVANED, "Out of buffer space");
    return;
  }
  // pvnd_ctl_inject_hdrlen reads up to byte 3 without a test of its own.
  if (packet->length < 4) {
    log_always(MOD_PORTVANED, "Dropping short injected packet %u bytes", static_cast<unsigned>(packet->length));
    packet_free(packet);
    return;
  }
  log_msg(3, MOD_PORTVANED, "Executing control command %s for packet of %u bytes", pvnd_command_name(code),
          static_cast<unsigned>(packet->length));

  u8 port, encap, priority;
  switch (code) {
    case PVND_MSG_INPUT:
    case PVND_MSG_OUTPUT:
      port = msg->u.port_packet.port;
      encap = msg->u.port_packet.encap;
      priority = msg->u.port_packet.priority;
      break;
    case PVND_MSG_RECEIVE:
    case PVND_MSG_TRANSMIT:
      // Device messages carry no port; 0 lets them pass the port test below.
      port = 0;
      encap = msg->u.dev_packet.encap;
      priority = msg->u.dev_packet.priority;
      break;
    default:
      // Other codes end here, which is why the second switch needs no default.
      log_always(MOD_PORTVANED, "Invalid injected packet");
      packet_free(packet);
      return;
  }

  // A port out of range gets length 0 and is dropped below, before anything uses it as an index.
  s32 hdrlen = port < PVND_NODE_PORTS ? pvnd_ctl_inject_hdrlen(encap, packet->data) : 0;
  if (hdrlen < 0) {
    log_always(MOD_PORTVANED, "Invalid IP header on injected packet");
    packet_free(packet);
    return;
  }
  // The header must fit in the packet's first part: a 10-byte Ethernet packet is dropped, as 10 <
  // 14.
  if (hdrlen == 0 || packet_headsize(packet) < static_cast<u32>(hdrlen)) {
    log_always(MOD_PORTVANED, "Invalid injected packet");
    packet_free(packet);
    return;
  }
  priority &= 7;
  PVND_TAG(packet)->hdrlen = static_cast<u16>(hdrlen);
  packet_set_priority(packet, priority);
  // Priority 0 to 7 becomes the DSCP class selector of the same number. A message priority of 13
  // is masked to 5 and gives 40; the largest result is 56, which fits the six bits.
  packet->dscp = static_cast<u8>(priority * 8);

  switch (code) {
    case PVND_MSG_INPUT:
      // When no flow matches, the packet is freed below without a log line.
      if (struct pvnd_flow *flow = pvnd_ctl_inject_flow(state, &msg->u.port_packet))
        pvnd_flow_input(flow, port, packet);
      break;
    case PVND_MSG_OUTPUT:
      if (struct pvnd_flow *flow = pvnd_ctl_inject_flow(state, &msg->u.port_packet))
        pvnd_flow_output(flow, port, packet);
      break;
    case PVND_MSG_RECEIVE:
      if (struct pvnd_dev *dev = pvnd_ctl_inject_device(state, &msg->u.dev_packet); dev && dev->receive) {
        if (pvnd_ctl_dev_traced())
          log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Device %.16s encap %s receive %u bytes", dev->mib.name,
                  pvnd_encap_name(encap), static_cast<unsigned>(packet->length));
        // Counted before the callback, so the length is the injected one whatever the callback
        // does to the packet. The last argument is false for receive and true for transmit.
        pvnd_port_count(&dev->mib.port, packet->length, false);
        dev->receive(dev, packet, nullptr);
      }
      break;
    case PVND_MSG_TRANSMIT:
      if (struct pvnd_dev *dev = pvnd_ctl_inject_device(state, &msg->u.dev_packet); dev && dev->transmit) {
        if (pvnd_ctl_dev_traced())
          log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Device %.16s encap %s transmit %u bytes", dev->mib.name,
                  pvnd_encap_name(encap), static_cast<unsigned>(packet->length));
        pvnd_port_count(&dev->mib.port, packet->length, true);
        // An injected packet brings no transmit parameters, so the device gets a block of zeros.
        u8 param[PVND_TXPARAM_SIZE] = {};
        dev->transmit(dev, packet, nullptr, param);
      }
      break;
  }
  packet_free(packet);
}

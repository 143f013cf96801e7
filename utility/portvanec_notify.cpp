// Subscriptions, notifications and injected packets of the control client.
#include <cerrno>
#include <cstring>

#include "utility/portvanec.h"

// ---- Subscriptions ----

static int pvnc_subscribe(struct pvnc_client *client, bool join, u16 event, u32 object, u8 port) {
  // Join and leave send the same record, so a leave names the same subscription when it is given
  // the same event, object and port.
  struct portvaned_sub sub;
  sub.event.set(event);
  sub.object.set(object);
  sub.port = port;
  return join ? uclient_join(client->ipc, &sub, sizeof sub) : uclient_leave(client->ipc, &sub, sizeof sub);
}

// The interface index is tagged with PVND_OBJECT_DEVICE to mark the object as a device; callers
// pass the bare index.
int pvnc_join_divert(struct pvnc_client *client, u32 ifindex) {
  return pvnc_subscribe(client, true, PORTVANED_EVENT_DIVERT, ifindex | PVND_OBJECT_DEVICE, 0);
}

int pvnc_join_input(struct pvnc_client *client, u32 node, u8 port) {
  return pvnc_subscribe(client, true, PORTVANED_EVENT_INPUT, node, port);
}

int pvnc_join_output(struct pvnc_client *client, u32 node, u8 port) {
  return pvnc_subscribe(client, true, PORTVANED_EVENT_OUTPUT, node, port);
}

int pvnc_leave_output(struct pvnc_client *client, u32 node, u8 port) {
  return pvnc_subscribe(client, false, PORTVANED_EVENT_OUTPUT, node, port);
}

// The object goes out as given, unlike in pvnc_join_divert, so a caller that means a device has to
// set PVND_OBJECT_DEVICE itself.
int pvnc_join_delete(struct pvnc_client *client, u32 object) {
  return pvnc_subscribe(client, true, PORTVANED_EVENT_DELETE, object, 0);
}

int pvnc_leave_delete(struct pvnc_client *client, u32 object) {
  return pvnc_subscribe(client, false, PORTVANED_EVENT_DELETE, object, 0);
}

int pvnc_join_private(struct pvnc_client *client, u32 object) {
  return pvnc_subscribe(client, true, PORTVANED_EVENT_PRIVATE, object, 0);
}

int pvnc_leave_private(struct pvnc_client *client, u32 object) {
  return pvnc_subscribe(client, false, PORTVANED_EVENT_PRIVATE, object, 0);
}

// ---- Notifications ----

// A packet tap of a node port (Input, Output, Drop) to its slot.
static void pvnc_port_packet(struct pvnc_client *client, const struct portvaned_msg *msg,
                             void (*slot)(void *, u32, const struct pvnd_fid *, u8, u8, struct packet *),
                             struct packet *packet) {
  // With an empty slot the packet is left alone; pvnc_process frees it after the dispatch in
  // either case.
  if (!slot)
    return;
  const struct pvnd_msg_port_packet &body = msg->u.port_packet;
  // The slot gets a pointer to this local copy, which ends with the call, so a callback must copy
  // the flow id to keep it.
  struct pvnd_fid fid = body.fid;
  // Only the low three bits count, which keeps the priority within 0 to 7: a byte of 0x0d gives 5.
  packet_set_priority(packet, body.priority & 7);
  slot(client->user, body.node.get(), &fid, body.port, body.encap, packet);
}

// A notification of a flow's private event: node and flow id.
static void pvnc_flow_event(struct pvnc_client *client, const struct portvaned_msg *msg,
                            void (*slot)(void *, u32, const struct pvnd_fid *)) {
  if (!slot)
    return;
  struct pvnd_fid fid = msg->u.flow_ref.fid;
  slot(client->user, msg->u.flow_ref.node.get(), &fid);
}

// A notification that carries a MIB record, copied before the call.
template <typename Record>
static void pvnc_record_event(struct pvnc_client *client, const Record &source,
                              void (*slot)(void *, const Record *)) {
  if (!slot)
    return;
  // The callback sees a copy outside the receive buffer. It lives only for the call, so the
  // callback must not keep the pointer.
  Record record;
  memcpy(&record, &source, sizeof record);
  slot(client->user, &record);
}

// Takes one event from the connection, checks its size, copies a carried packet into the pool and
// calls the callback for its code. Only a failed receive gives -1. A discarded message still
// returns its byte count, so the result does not tell whether a callback ran.
ssize_t pvnc_process(struct pvnc_client *client) {
  // The receive buffer is about to be reused; no reply is left to take.
  client->reply = nullptr;
  client->reply_taken = 0;
  client->reply_size = 0;

  const void *payload = nullptr;
  ssize_t n = uclient_recv_event(client->ipc, &payload);
  if (n < 0)
    return -1;
  // The negative case has returned above, so the cast cannot wrap.
  auto length = static_cast<size_t>(n);
  const auto *msg = static_cast<const struct portvaned_msg *>(payload);
  // This test has to come before the code and the body are read, and before the unsigned
  // subtraction length - fixed below, which would wrap for a message shorter than its fixed part.
  if (length < portvaned_msg_size(msg, length)) {
    log_msg(1, MOD_PORTVANED, "Discarding unknown IPC notification %zu bytes", length);
    return n;
  }
  u32 code = msg->code.get();

  struct packet *packet = nullptr;
  // This relies on the packet codes being contiguous. A new message that carries a packet must lie
  // in this range, or its callback is handed a null packet.
  if (code >= PVND_MSG_INPUT && code <= PVND_MSG_DIVERT) {
    u32 fixed = pvnc_msg_fixed_size(code);
    // What follows the fixed part is the packet data. It is copied whether or not a callback is
    // set for the code.
    if (client->pool)
      packet = packet_alloc_copy(client->pool, static_cast<const u8 *>(payload) + fixed,
                                 static_cast<u32>(length - fixed));
    // A client without a pool ends here too, so it gets none of the packet messages but still
    // receives all the others.
    if (!packet) {
      log_msg(1, MOD_PORTVANED, "Out of buffer space");
      return n;
    }
  }

  const struct pvnc_callbacks &cb = client->callbacks;
  switch (code) {
  // Handled in place because this callback takes an interface index instead of a node, flow id and
  // port.
  case PVND_MSG_DIVERT:
    if (cb.divert) {
      const struct pvnd_msg_dev_packet &body = msg->u.dev_packet;
      packet_set_priority(packet, body.priority & 7);
      cb.divert(client->user, body.ifindex.get(), body.encap, packet);
    }
    break;
  case PVND_MSG_INPUT:
    pvnc_port_packet(client, msg, cb.input, packet);
    break;
  case PVND_MSG_OUTPUT:
    pvnc_port_packet(client, msg, cb.output, packet);
    break;
  case PVND_MSG_DROP:
    pvnc_port_packet(client, msg, cb.drop, packet);
    break;
  // The template takes the record type from the union member, so member and slot must agree or the
  // call does not compile.
  case PVND_MSG_DELETE_DEVICE:
    pvnc_record_event(client, msg->u.device, cb.delete_device);
    break;
  case PVND_MSG_DELETE_NODE:
    pvnc_record_event(client, msg->u.node, cb.delete_node);
    break;
  case PVND_MSG_DELETE_FLOW:
    pvnc_record_event(client, msg->u.flow, cb.delete_flow);
    break;
  case PVND_MSG_NEW_FLOW:
    pvnc_record_event(client, msg->u.flow, cb.new_flow);
    break;
  case PVND_MSG_CHANNEL_SWITCH:
    if (cb.channel_switch)
      cb.channel_switch(client->user, msg->u.dev_ref.ifindex.get());
    break;
  case PVND_MSG_ASSOCIATED:
    pvnc_flow_event(client, msg, cb.associated);
    break;
  case PVND_MSG_DISASSOCIATED:
    // The reason is a further argument, so this one cannot go through pvnc_flow_event.
    if (cb.disassociated) {
      struct pvnd_fid fid = msg->u.reason.fid;
      cb.disassociated(client->user, msg->u.reason.node.get(), &fid, msg->u.reason.reason.get());
    }
    break;
  case PVND_MSG_MIC_FAILURE:
    pvnc_flow_event(client, msg, cb.mic_failure);
    break;
  case PVND_MSG_QUOTA_REACHED:
    pvnc_flow_event(client, msg, cb.quota_reached);
    break;
  default:
    log_msg(1, MOD_PORTVANED, "Discarding unknown IPC notification %u", code);
    break;
  }
  // The callback took a reference of its own if it keeps the packet.
  packet_free(packet);
  return n;
}

// ---- Injection ----

ssize_t pvnc_inject(struct uclient *ipc, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap,
                    struct packet *packet, u32 code) {
  // The prefix is written into the bytes just before the packet data, which saves copying the
  // payload. Without this much headroom, start would point before the buffer.
  if (packet_headroom(packet) < PVNC_INJECT_PREFIX) {
    log_msg(1, MOD_PORTVANED, "Out of buffer space");
    return -1;
  }
  // Prefix and data go out as one piece of memory.
  if (packet->fragcount > 1) {
    errno = EINVAL;
    return -1;
  }
  // The message is built on the stack and copied as bytes, so the place in the headroom needs no
  // particular alignment.
  struct portvaned_msg prefix;
  pvnd_msg_init(&prefix, code);
  struct pvnd_msg_port_packet &body = prefix.u.port_packet;
  body.node.set(node);
  body.fid = *fid;
  body.port = port;
  body.encap = encap;
  body.priority = static_cast<u8>(packet_priority(packet));
  // packet->data and packet->length stay as they were, so the packet still describes the payload
  // alone afterwards. It is not freed here on any path and remains the caller's.
  u8 *start = packet->data - PVNC_INJECT_PREFIX;
  memcpy(start, &prefix, PVNC_INJECT_PREFIX);
  return uclient_send_event(ipc, start, PVNC_INJECT_PREFIX + packet->length);
}

// Fixes the code to PVND_MSG_INPUT and uses the client's own connection; pvnc_inject itself needs
// only a uclient.
ssize_t pvnc_inject_input(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap,
                          struct packet *packet) {
  return pvnc_inject(client->ipc, node, fid, port, encap, packet, PVND_MSG_INPUT);
}

// Node-specific and station requests: target lookup, the slot call and the
// reply, in the shapes the requests share (fixed-size queries, list queries,
// acting requests).
#include "daemon/control/objreq_node.h"

#include <cerrno>
#include <cstring>

#include "crypto/secure.h"
#include "daemon/control/control.h"
#include "daemon/control/objreq.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/radiotap.h"

namespace {

// Sets errno and yields -1 in one expression, so that a handler can refuse a request with a single
// return statement.
ssize_t fail(int error) {
  errno = error;
  return -1;
}

// Size of the message header and so the offset of the body: 8 bytes, since the list replies below
// put their count at +8.
constexpr u32 HEADER = offsetof(struct portvaned_msg, u);

// The node of a node request and its control table; NULL with errno.
const struct pvnd_node_ops *node_ctl(struct pvnd_control *state, u32 index, struct pvnd_node **node) {
  *node = pvnd_table_find_node(state->table, index);
  // From here on the node pointer and the returned table can differ: a node may exist without a
  // table. Callers therefore test the returned table, not the node.
  if (!*node) {
    errno = ENOENT;
    return nullptr;
  }
  if (!(*node)->ops.ctl)
    errno = EOPNOTSUPP;
  return (*node)->ops.ctl;
}

// The flow of a flow request and its node's control table; NULL with errno.
const struct pvnd_node_ops *flow_ctl(struct pvnd_control *state, const struct portvaned_msg *msg,
                                     struct pvnd_flow **flow) {
  // The id is copied to a local, so the lookup works on the copy and not on a pointer into the
  // request buffer.
  struct pvnd_fid fid = msg->u.flow_ref.fid;
  *flow = pvnd_ctl_find_flow(state, msg->u.flow_ref.node.get(), &fid);
  // errno is already ENOENT here, set by pvnd_ctl_find_flow. Only the missing control table below
  // needs a code of its own.
  if (!*flow)
    return nullptr;
  if (!(*flow)->node->ops.ctl)
    errno = EOPNOTSUPP;
  return (*flow)->node->ops.ctl;
}

// The slot of the node type's control table that a request needs; NULL
// with EOPNOTSUPP when the table or the slot is empty.
template <typename Slot>
Slot ctl_slot(const struct pvnd_node_ops *ctl, Slot pvnd_node_ops::*slot) {
  // A NULL table means that node_ctl or flow_ctl has already set errno, and that code must
  // survive: an unknown node stays ENOENT. EOPNOTSUPP is set here only when the table exists but
  // this slot is empty.
  if (ctl && !(ctl->*slot))
    errno = EOPNOTSUPP;
  return ctl ? ctl->*slot : nullptr;
}

// Lookup, table check and slot check in one call. The node may be used only when the result is not
// NULL; on NULL, errno tells which of the steps failed.
template <typename Slot>
Slot node_slot(struct pvnd_control *state, u32 index, struct pvnd_node **node, Slot pvnd_node_ops::*slot) {
  return ctl_slot(node_ctl(state, index, node), slot);
}

// The same for flows. The flow is read through u.flow_ref whichever request this is, so the body
// of each request that comes this way must carry the node index and the flow id at the offsets of
// flow_ref, ahead of its own fields.
template <typename Slot>
Slot flow_slot(struct pvnd_control *state, const struct portvaned_msg *msg, struct pvnd_flow **flow,
               Slot pvnd_node_ops::*slot) {
  return ctl_slot(flow_ctl(state, msg, flow), slot);
}

// A fixed-size query: the slot fills a local record; the reply is the code
// and the record.
template <typename Record>
ssize_t fixed_reply(struct portvaned_msg *msg, u32 capacity, u32 code, const Record &record) {
  constexpr u32 size = HEADER + sizeof(Record);
  // Too small a buffer is no error: the result is the size needed, which exceeds the capacity, and
  // the message is left as it was. A caller must compare the result with its capacity before it
  // reads a reply.
  if (capacity < size)
    return size;
  // Request and reply share this buffer. From here on the request is overwritten, so whatever a
  // query needs from it must have been read before.
  pvnd_msg_init(msg, code);
  memcpy(&msg->u, &record, sizeof record);
  return size;
}

// The slot is a template argument, a pointer to a member of pvnd_node_ops, and so fixes the
// query's type at compile time. The slot runs before the capacity is looked at, so its errors are
// reported even when the buffer is too small.
template <typename Record, auto Slot>
ssize_t node_query(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity, u32 index, u32 code) {
  struct pvnd_node *node;
  const auto query = node_slot(state, index, &node, Slot);
  if (!query)
    return -1;
  Record record;
  // The record is sent whole, padding included. Clearing it first means that bytes the slot leaves
  // alone go out as zero and not as old stack contents.
  memset(&record, 0, sizeof record);
  if (query(node, &record) < 0)
    return -1;
  return fixed_reply(msg, capacity, code, record);
}

// The flow counterpart of node_query. It takes no index, because flow_slot finds the flow from the
// message itself.
template <typename Record, auto Slot>
ssize_t flow_query(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity, u32 code) {
  struct pvnd_flow *flow;
  const auto query = flow_slot(state, msg, &flow, Slot);
  if (!query)
    return -1;
  Record record;
  memset(&record, 0, sizeof record);
  if (query(flow, &record) < 0)
    return -1;
  return fixed_reply(msg, capacity, code, record);
}

// A list query: the count first, then the entries from +12 behind the count
// at +8. fill(buffer, n) calls the slot with a buffer; count() without.
template <typename Count, typename Fill>
ssize_t list_reply(struct portvaned_msg *msg, u32 capacity, u32 code, u32 entry_size, Count count, Fill fill,
                   u32 extra = 0) {
  // The first of two calls to the slot: without a buffer it returns the number of entries, or a
  // negative value with errno set.
  int n = count();
  if (n < 0)
    return -1;
  // Three 6-byte entries need 8 + 4 + 18 = 30 bytes. The product is formed in size_t, so it is not
  // cut to the 32 bits of entry_size on a 64-bit platform. The extra bytes come on top, whatever
  // the entry size.
  size_t needed = HEADER + 4 + static_cast<size_t>(n) * entry_size + extra;
  if (capacity < needed)
    return static_cast<ssize_t>(needed);
  // The request is lost from here on, yet fill runs later. The count and fill functions may
  // therefore use only values that the handler copied out of the message beforehand.
  pvnd_msg_init(msg, code);
  auto *bytes = reinterpret_cast<u8 *>(msg);
  be32 field;
  // The extra bytes are counted as if they were entries, which fits only lists with an entry size
  // of 1.
  field.set(static_cast<u32>(n) + extra);
  memcpy(bytes + HEADER, &field, 4);
  // Clears the entries and the extra bytes behind them. This is what supplies the terminating NUL
  // of Get-URL, and entries that fill leaves untouched read as zero.
  memset(bytes + HEADER + 4, 0, needed - HEADER - 4);
  // An empty list is a valid reply of 12 bytes, and fill is not called for it. Of fill's result
  // only the sign matters: the count sent remains the one from the first call.
  if (n > 0 && fill(bytes + HEADER + 4, static_cast<u32>(n)) < 0)
    return -1;
  return static_cast<ssize_t>(needed);
}

// The device of the device branch of the PHY and LMAC requests; NULL with
// ENOENT when there is none (interface index 0 names none).
struct pvnd_dev *find_device(struct pvnd_control *state, u32 ifindex) {
  // Index 0 is answered here without asking the table, so it ends as ENOENT like an unknown
  // interface.
  struct pvnd_dev *dev = ifindex ? pvnd_table_find_device(state->table, ifindex) : nullptr;
  if (!dev)
    errno = ENOENT;
  return dev;
}

// A device query: the Radiotap device's operation fills the record.
template <typename Record>
ssize_t device_query(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity, u32 ifindex, u32 code,
                     int (*query)(struct pvnd_dev *, Record *)) {
  struct pvnd_dev *dev = find_device(state, ifindex);
  if (!dev)
    return -1;
  Record record;
  memset(&record, 0, sizeof record);
  // The operation gets whatever device has this index. Refusing a device of another kind is left
  // to the operation, whose errno is passed on.
  if (query(dev, &record) < 0)
    return -1;
  return fixed_reply(msg, capacity, code, record);
}

// An object word names either a device or a node. With the PVND_OBJECT_DEVICE bit set, the
// remaining bits are an interface index, and callers must mask the bit off before the lookup;
// without it, the word is a node index.
bool is_device_object(u32 object) { return (object & PVND_OBJECT_DEVICE) != 0; }

}  // namespace

// ---- PHY, LMAC, template ----

ssize_t pvnd_ctl_cmd_get_phy(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  u32 object = msg->u.object_ref.object.get();
  if (is_device_object(object))
    return device_query<struct dot11_phy_mib>(state, msg, capacity, object & ~PVND_OBJECT_DEVICE, PVND_MSG_PHY,
                                              pvnd_radiotap_get_phy);
  return node_query<struct dot11_phy_mib, &pvnd_node_ops::get_phy>(state, msg, capacity, object, PVND_MSG_PHY);
}

// Works on devices only. The field is a plain interface index without the device bit, so it goes
// to the lookup unmasked.
ssize_t pvnd_ctl_cmd_tune_phy(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_dev *dev = find_device(state, msg->u.tune_phy.ifindex.get());
  if (!dev)
    return -1;
  struct dot11_phy_mib phy;
  memcpy(&phy, &msg->u.tune_phy.phy, sizeof phy);
  return pvnd_radiotap_tune_phy(dev, &phy);
}

ssize_t pvnd_ctl_cmd_get_lmac(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  u32 object = msg->u.object_ref.object.get();
  if (is_device_object(object))
    return device_query<struct dot11_lmac_mib>(state, msg, capacity, object & ~PVND_OBJECT_DEVICE, PVND_MSG_LMAC,
                                               pvnd_radiotap_get_lmac);
  return node_query<struct dot11_lmac_mib, &pvnd_node_ops::get_lmac>(state, msg, capacity, object, PVND_MSG_LMAC);
}

ssize_t pvnd_ctl_cmd_tune_lmac(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  // The field is called node but is an object word as in Get-LMAC. The device branch can be read
  // but not tuned, and it is refused before any lookup: even an unknown interface gives
  // EOPNOTSUPP, not ENOENT.
  u32 object = msg->u.tune_lmac.node.get();
  if (is_device_object(object))
    return fail(EOPNOTSUPP);
  struct pvnd_node *node;
  const auto tune_lmac = node_slot(state, object, &node, &pvnd_node_ops::tune_lmac);
  if (!tune_lmac)
    return -1;
  struct dot11_lmac_mib lmac;
  memcpy(&lmac, &msg->u.tune_lmac.lmac, sizeof lmac);
  return tune_lmac(node, &lmac);
}

ssize_t pvnd_ctl_cmd_get_template(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_node *node;
  const auto get_template = node_slot(state, msg->u.node_ref.node.get(), &node, &pvnd_node_ops::get_template);
  if (!get_template)
    return -1;
  // The entries are single bytes, so the count is the template's length: 100 bytes of template
  // make a reply of 112.
  return list_reply(
      msg, capacity, PVND_MSG_TEMPLATE, 1, [&] { return get_template(node, nullptr, 0); },
      [&](u8 *at, u32 n) { return get_template(node, at, n); });
}

ssize_t pvnd_ctl_cmd_tune_template(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_node *node;
  const auto tune_template = node_slot(state, msg->u.tune_template.node.get(), &node, &pvnd_node_ops::tune_template);
  if (!tune_template)
    return -1;
  // The slot gets a pointer into the request buffer, not a copy as the fixed-size tune requests
  // make.
  return tune_template(node, msg->u.tune_template.data, msg->u.tune_template.length.get());
}

// ---- High MAC ----

ssize_t pvnd_ctl_cmd_get_hmac(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  return node_query<struct dot11_hmac_mib, &pvnd_node_ops::get_hmac>(state, msg, capacity,
                                                                      msg->u.node_ref.node.get(), PVND_MSG_HMAC);
}

ssize_t pvnd_ctl_cmd_tune_hmac(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_node *node;
  const auto tune_hmac = node_slot(state, msg->u.tune_hmac.node.get(), &node, &pvnd_node_ops::tune_hmac);
  if (!tune_hmac)
    return -1;
  struct dot11_hmac_mib hmac;
  // Copying the record to a local gives the slot a properly aligned object that is separate from
  // the request buffer.
  memcpy(&hmac, &msg->u.tune_hmac.hmac, sizeof hmac);
  return tune_hmac(node, &hmac);
}

// ---- Filters ----

ssize_t pvnd_ctl_cmd_get_ipfw(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  return node_query<struct ipfw_config, &pvnd_node_ops::get_ipfw>(state, msg, capacity, msg->u.node_ref.node.get(),
                                                                   PVND_MSG_IPFW);
}

ssize_t pvnd_ctl_cmd_tune_ipfw(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_node *node;
  const auto tune_ipfw = node_slot(state, msg->u.tune_ipfw.node.get(), &node, &pvnd_node_ops::tune_ipfw);
  if (!tune_ipfw)
    return -1;
  struct ipfw_config config;
  memcpy(&config, &msg->u.tune_ipfw.config, sizeof config);
  return tune_ipfw(node, &config);
}

ssize_t pvnd_ctl_cmd_get_macset(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_node *node;
  const auto get_macset = node_slot(state, msg->u.set_ref.node.get(), &node, &pvnd_node_ops::get_macset);
  if (!get_macset)
    return -1;
  // Read before list_reply, because fill uses it after the reply has overwritten the request body.
  u32 set = msg->u.set_ref.set.get();
  return list_reply(
      msg, capacity, PVND_MSG_MACSET, 6, [&] { return get_macset(node, set, nullptr, 0); },
      [&](u8 *at, u32 n) { return get_macset(node, set, reinterpret_cast<u8(*)[6]>(at), n); });
}

ssize_t pvnd_ctl_cmd_tune_macset(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  const struct pvnd_msg_tune_macset &req = msg->u.tune_macset;
  struct pvnd_node *node;
  const auto tune_macset = node_slot(state, req.node.get(), &node, &pvnd_node_ops::tune_macset);
  if (!tune_macset)
    return -1;
  // An all-zero address stands for no address: the slot then gets NULL. The address
  // 00:00:00:00:00:00 itself can therefore not be named in a request.
  static const u8 zero[6] = {};
  u8 mac[6];
  memcpy(mac, req.mac, 6);
  // The status word of the request's header is no result here but an argument, handed to the slot
  // unchanged.
  return tune_macset(node, req.set.get(), memcmp(mac, zero, 6) ? mac : nullptr, msg->status.get());
}

ssize_t pvnd_ctl_cmd_get_hostset(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_node *node;
  const auto get_hostset = node_slot(state, msg->u.set_ref.node.get(), &node, &pvnd_node_ops::get_hostset);
  if (!get_hostset)
    return -1;
  // Kept in a local for the same reason as in Get-Macset: fill needs it after the request is gone.
  u32 set = msg->u.set_ref.set.get();
  return list_reply(
      msg, capacity, PVND_MSG_HOSTSET, sizeof(struct ipfw_hostset_entry),
      [&] { return get_hostset(node, set, nullptr, 0); },
      [&](u8 *at, u32 n) { return get_hostset(node, set, reinterpret_cast<struct ipfw_hostset_entry *>(at), n); });
}

ssize_t pvnd_ctl_cmd_tune_hostset(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_msg_tune_hostset &req = msg->u.tune_hostset;
  struct pvnd_node *node;
  const auto tune_hostset = node_slot(state, req.node.get(), &node, &pvnd_node_ops::tune_hostset);
  if (!tune_hostset)
    return -1;
  u32 length = req.length.get();
  // The length counts the terminating NUL, and the last byte is forced to be one. The 4 bytes
  // "a.b" with NUL stay as they are, while "a.bc" without one becomes "a.b". Length 0 writes
  // nothing and gives the slot NULL for the name.
  if (length)
    req.name[length - 1] = '\0';
  return tune_hostset(node, req.set.get(), length ? req.name : nullptr, msg->status.get());
}

ssize_t pvnd_ctl_cmd_get_tracking(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_node *node;
  const auto get_tracking = node_slot(state, msg->u.node_ref.node.get(), &node, &pvnd_node_ops::get_tracking);
  if (!get_tracking)
    return -1;
  return list_reply(
      msg, capacity, PVND_MSG_TRACKING, sizeof(struct ipfw_conn_record),
      [&] { return get_tracking(node, nullptr, 0); },
      [&](u8 *at, u32 n) { return get_tracking(node, reinterpret_cast<struct ipfw_conn_record *>(at), n); });
}

ssize_t pvnd_ctl_cmd_get_tcpip(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  return node_query<struct tcpip_mib, &pvnd_node_ops::get_tcpip>(state, msg, capacity, msg->u.node_ref.node.get(),
                                                                  PVND_MSG_TCPIP);
}

// ---- Stations ----

ssize_t pvnd_ctl_cmd_get_lsta(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  return flow_query<struct dot11_lsta_mib, &pvnd_node_ops::get_lsta>(state, msg, capacity, PVND_MSG_LSTA);
}

ssize_t pvnd_ctl_cmd_tune_lsta(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow *flow;
  const auto tune_lsta = flow_slot(state, msg, &flow, &pvnd_node_ops::tune_lsta);
  if (!tune_lsta)
    return -1;
  struct dot11_lsta_mib lsta;
  memcpy(&lsta, &msg->u.tune_lsta.lsta, sizeof lsta);
  // The slot's result is the handler's result: a negative value reports failure through errno, as
  // in the other acting requests.
  return tune_lsta(flow, &lsta);
}

ssize_t pvnd_ctl_cmd_get_hsta(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  return flow_query<struct dot11_hsta_mib, &pvnd_node_ops::get_hsta>(state, msg, capacity, PVND_MSG_HSTA);
}

ssize_t pvnd_ctl_cmd_associate(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow *flow;
  const auto associate = flow_slot(state, msg, &flow, &pvnd_node_ops::associate);
  if (!associate)
    return -1;
  struct dot11_assoc_record assoc;
  memcpy(&assoc, &msg->u.associate.assoc, sizeof assoc);
  return associate(flow, &assoc);
}

ssize_t pvnd_ctl_cmd_disassociate(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow *flow;
  const auto disassociate = flow_slot(state, msg, &flow, &pvnd_node_ops::disassociate);
  if (!disassociate)
    return -1;
  // The reason is taken out of the message by value, so the slot receives a plain number and no
  // part of the request.
  return disassociate(flow, msg->u.reason.reason.get());
}

ssize_t pvnd_ctl_cmd_install_key(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_msg_install_key &req = msg->u.install_key;
  // Held in a local because the slot is given req.key in place; the wipe below then covers the
  // length that the request came with.
  u8 length = req.key_length;
  struct pvnd_flow *flow;
  // Uses flow_ctl and tests the slot by hand instead of returning early through flow_slot. Each
  // outcome, an unknown flow included, has to reach the wipe at the end.
  const struct pvnd_node_ops *ctl = flow_ctl(state, msg, &flow);
  ssize_t rc;
  if (!ctl)
    rc = -1;
  else if (!ctl->install_key)
    rc = fail(EOPNOTSUPP);
  else
    rc = ctl->install_key(flow, req.suite.get(), req.key_index, req.key, length);
  // The key bytes leave no copy in the request buffer, whatever the outcome.
  int saved = errno;
  secure_memzero(req.key, length);
  // The wipe comes between the failure and the return, and a call may change errno. Restoring it
  // keeps the code that belongs to rc.
  errno = saved;
  return rc;
}

ssize_t pvnd_ctl_cmd_activate_key(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow *flow;
  const auto activate_key = flow_slot(state, msg, &flow, &pvnd_node_ops::activate_key);
  if (!activate_key)
    return -1;
  return activate_key(flow);
}

ssize_t pvnd_ctl_cmd_remove_key(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow *flow;
  const auto remove_key = flow_slot(state, msg, &flow, &pvnd_node_ops::remove_key);
  if (!remove_key)
    return -1;
  return remove_key(flow, msg->u.key_ref.key_index);
}

ssize_t pvnd_ctl_cmd_get_key_tsc(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_flow *flow;
  const auto get_key_tsc = flow_slot(state, msg, &flow, &pvnd_node_ops::get_key_tsc);
  if (!get_key_tsc)
    return -1;
  u8 tsc[8] = {};
  // This slot takes a key index besides the flow, so flow_query does not fit and its steps are
  // written out. The index must be read here, before the reply takes over the buffer.
  if (get_key_tsc(flow, msg->u.key_ref.key_index, tsc) < 0)
    return -1;
  constexpr u32 size = HEADER + sizeof(struct pvnd_msg_key_tsc);
  // As in fixed_reply, the size is checked after the slot has succeeded, so a missing key slot is
  // reported whatever the capacity.
  if (capacity < size)
    return size;
  pvnd_msg_init(msg, PVND_MSG_KEY_TSC);
  memcpy(&msg->u.key_tsc.tsc, tsc, 8);
  return size;
}

// ---- Access lists, rules, URL ----

ssize_t pvnd_ctl_cmd_get_acl(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_flow *flow;
  const auto get_acl = flow_slot(state, msg, &flow, &pvnd_node_ops::get_acl);
  if (!get_acl)
    return -1;
  return list_reply(
      msg, capacity, PVND_MSG_ACL, sizeof(struct macfw_rulespec), [&] { return get_acl(flow, nullptr, 0); },
      [&](u8 *at, u32 n) { return get_acl(flow, reinterpret_cast<struct macfw_rulespec *>(at), n); });
}

ssize_t pvnd_ctl_cmd_install_acl(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow *flow;
  const auto install_acl = flow_slot(state, msg, &flow, &pvnd_node_ops::install_acl);
  if (!install_acl)
    return -1;
  const struct pvnd_msg_install_acl &req = msg->u.install_acl;
  // The rules are passed in place with their count, and the status word goes along as the last
  // argument, as in Tune-Macset.
  return install_acl(flow, req.rules, req.num_rules.get(), msg->status.get());
}

ssize_t pvnd_ctl_cmd_get_rules(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_flow *flow;
  const auto get_rules = flow_slot(state, msg, &flow, &pvnd_node_ops::get_rules);
  if (!get_rules)
    return -1;
  return list_reply(
      msg, capacity, PVND_MSG_RULES, sizeof(struct ipfw_rulespec), [&] { return get_rules(flow, nullptr, 0); },
      [&](u8 *at, u32 n) { return get_rules(flow, reinterpret_cast<struct ipfw_rulespec *>(at), n); });
}

ssize_t pvnd_ctl_cmd_install_rules(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow *flow;
  const auto install_rules = flow_slot(state, msg, &flow, &pvnd_node_ops::install_rules);
  if (!install_rules)
    return -1;
  const struct pvnd_msg_install_rules &req = msg->u.install_rules;
  return install_rules(flow, req.rules, req.num_rules.get(), msg->status.get());
}

// Get-URL: the count holds the length with the terminating NUL.
ssize_t pvnd_ctl_cmd_get_url(struct pvnd_control *state, struct portvaned_msg *msg, u32 capacity) {
  struct pvnd_flow *flow;
  const auto get_url = flow_slot(state, msg, &flow, &pvnd_node_ops::get_url);
  if (!get_url)
    return -1;
  // The slot counts the URL without its NUL; the extra 1 adds it. A URL of 10 characters gives
  // count 11 and a reply of 8 + 4 + 10 + 1 = 23 bytes, while length 0 gives count 1 and a lone
  // NUL. The last byte is the one that list_reply cleared, since fill is offered only 10.
  return list_reply(
      msg, capacity, PVND_MSG_URL, 1, [&] { return get_url(flow, nullptr, 0); },
      [&](u8 *at, u32 n) { return get_url(flow, reinterpret_cast<char *>(at), n); }, 1);
}

ssize_t pvnd_ctl_cmd_install_url(struct pvnd_control *state, struct portvaned_msg *msg, u32) {
  struct pvnd_flow *flow;
  const auto install_url = flow_slot(state, msg, &flow, &pvnd_node_ops::install_url);
  if (!install_url)
    return -1;
  struct pvnd_msg_install_url &req = msg->u.install_url;
  u32 length = req.length.get();
  // The same forced termination as in Tune-Hostset: the last byte counted by the length becomes
  // NUL, and length 0 passes NULL.
  if (length)
    req.url[length - 1] = '\0';
  // The last argument is a constant 0, so unlike for access lists and rules the status word of the
  // request has no effect.
  return install_url(flow, length ? req.url : nullptr, 0);
}

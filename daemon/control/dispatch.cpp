/*
 * Answers control requests by running a handler that writes its reply over the request in the same
 * buffer. Two lists of codes and handlers are checked and expanded at compile time into arrays
 * indexed by code, one open to any peer and one that needs privilege. pvnd_ctl_handle_request
 * tests the length, then the code, then the permission, runs the Update scan and calls the
 * handler. A positive result goes back as a length; anything else becomes a Status message. The
 * scan walks state->flows, paces itself by state->last_flow_scan and reports through
 * pvnd_ctl_notify_flow.
 */
#include "daemon/control/dispatch.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "list.h"
#include "log.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/control/notify.h"
#include "daemon/control/objreq.h"
#include "daemon/control/objreq_node.h"

namespace {

// One entry of a handler table. A request whose entry has no handler yet
// is refused like a request without an entry.
struct pvnd_ctl_entry {
  u32 code;
  pvnd_ctl_handler handler;
};

// Requests that any peer may send: queries that change nothing.
constexpr pvnd_ctl_entry any_peer_entries[] = {
    {PVND_MSG_GET_MEMPOOL, pvnd_ctl_cmd_get_mempool},
    {PVND_MSG_DUMP_MEMPOOLS, pvnd_ctl_cmd_dump_mempools},
    {PVND_MSG_GET_FABRIC, pvnd_ctl_cmd_get_fabric},
    {PVND_MSG_GET_XSK, pvnd_ctl_cmd_get_xsk},
    {PVND_MSG_GET_DEVICE, pvnd_ctl_cmd_get_device},
    {PVND_MSG_DUMP_DEVICES, pvnd_ctl_cmd_dump_devices},
    {PVND_MSG_GET_SOCKET, pvnd_ctl_cmd_get_socket},
    {PVND_MSG_DUMP_SOCKETS, pvnd_ctl_cmd_dump_sockets},
    {PVND_MSG_GET_NODE, pvnd_ctl_cmd_get_node},
    {PVND_MSG_DUMP_NODES, pvnd_ctl_cmd_dump_nodes},
    {PVND_MSG_GET_FLOW, pvnd_ctl_cmd_get_flow},
    {PVND_MSG_DUMP_FLOW, pvnd_ctl_cmd_dump_flows},
    {PVND_MSG_GET_GROUPS, pvnd_ctl_cmd_get_groups},
    {PVND_MSG_GET_CHAIN, pvnd_ctl_cmd_get_chain},
    {PVND_MSG_GET_INET, pvnd_ctl_cmd_get_inet},
    {PVND_MSG_GET_PHY, pvnd_ctl_cmd_get_phy},
    {PVND_MSG_GET_LMAC, pvnd_ctl_cmd_get_lmac},
    {PVND_MSG_GET_TEMPLATE, pvnd_ctl_cmd_get_template},
    {PVND_MSG_GET_HMAC, pvnd_ctl_cmd_get_hmac},
    {PVND_MSG_GET_IPFW, pvnd_ctl_cmd_get_ipfw},
    {PVND_MSG_GET_MACSET, pvnd_ctl_cmd_get_macset},
    {PVND_MSG_GET_HOSTSET, pvnd_ctl_cmd_get_hostset},
    {PVND_MSG_GET_TRACKING, pvnd_ctl_cmd_get_tracking},
    {PVND_MSG_GET_TCPIP, pvnd_ctl_cmd_get_tcpip},
    {PVND_MSG_GET_LSTA, pvnd_ctl_cmd_get_lsta},
    {PVND_MSG_GET_HSTA, pvnd_ctl_cmd_get_hsta},
    {PVND_MSG_GET_KEY_TSC, pvnd_ctl_cmd_get_key_tsc},
    {PVND_MSG_GET_QUOTA, pvnd_ctl_cmd_get_quota},
    {PVND_MSG_GET_ACL, pvnd_ctl_cmd_get_acl},
    {PVND_MSG_GET_RULES, pvnd_ctl_cmd_get_rules},
    {PVND_MSG_GET_URL, pvnd_ctl_cmd_get_url},
};

// Requests of privileged peers only: they add, remove, tune, install or act.
constexpr pvnd_ctl_entry privileged_entries[] = {
    {PVND_MSG_ADD_DEVICE, pvnd_ctl_cmd_add_device},
    {PVND_MSG_REMOVE_DEVICE, pvnd_ctl_cmd_remove_device},
    {PVND_MSG_TUNE_DEVICE, pvnd_ctl_cmd_tune_device},
    {PVND_MSG_ADD_SOCKET, pvnd_ctl_cmd_add_socket},
    {PVND_MSG_REMOVE_SOCKET, pvnd_ctl_cmd_remove_socket},
    {PVND_MSG_ADD_NODE, pvnd_ctl_cmd_add_node},
    {PVND_MSG_REMOVE_NODE, pvnd_ctl_cmd_remove_node},
    {PVND_MSG_ADD_FLOW, pvnd_ctl_cmd_add_flow},
    {PVND_MSG_REMOVE_FLOW, pvnd_ctl_cmd_remove_flow},
    {PVND_MSG_TUNE_FLOW, pvnd_ctl_cmd_tune_flow},
    {PVND_MSG_TUNE_GROUPS, pvnd_ctl_cmd_tune_groups},
    {PVND_MSG_TUNE_INET, pvnd_ctl_cmd_tune_inet},
    {PVND_MSG_TUNE_PHY, pvnd_ctl_cmd_tune_phy},
    {PVND_MSG_TUNE_LMAC, pvnd_ctl_cmd_tune_lmac},
    {PVND_MSG_TUNE_TEMPLATE, pvnd_ctl_cmd_tune_template},
    {PVND_MSG_TUNE_HMAC, pvnd_ctl_cmd_tune_hmac},
    {PVND_MSG_TUNE_IPFW, pvnd_ctl_cmd_tune_ipfw},
    {PVND_MSG_TUNE_MACSET, pvnd_ctl_cmd_tune_macset},
    {PVND_MSG_TUNE_HOSTSET, pvnd_ctl_cmd_tune_hostset},
    {PVND_MSG_TUNE_LSTA, pvnd_ctl_cmd_tune_lsta},
    {PVND_MSG_ASSOCIATE, pvnd_ctl_cmd_associate},
    {PVND_MSG_DISASSOCIATE, pvnd_ctl_cmd_disassociate},
    {PVND_MSG_INSTALL_KEY, pvnd_ctl_cmd_install_key},
    {PVND_MSG_ACTIVATE_KEY, pvnd_ctl_cmd_activate_key},
    {PVND_MSG_REMOVE_KEY, pvnd_ctl_cmd_remove_key},
    {PVND_MSG_INSTALL_QUOTA, pvnd_ctl_cmd_install_quota},
    {PVND_MSG_INSTALL_ACL, pvnd_ctl_cmd_install_acl},
    {PVND_MSG_INSTALL_RULES, pvnd_ctl_cmd_install_rules},
    {PVND_MSG_INSTALL_URL, pvnd_ctl_cmd_install_url},
};

// Every entry names a request of the catalogue below the table's size, once.
template <size_t M>
constexpr bool pvnd_ctl_entries_valid(const pvnd_ctl_entry (&entries)[M], u32 codes) {
  for (size_t i = 0; i < M; i++) {
    // The bound is tested first, so that a code too large for the table yields false before it is
    // used as an index into the catalogue.
    u32 code = entries[i].code;
    if (code >= codes || !(pvnd_msg_catalogue[code].kinds & PVND_KIND_REQUEST))
      return false;
    // Compares with the earlier entries only, which is enough to find any pair. A duplicate would
    // otherwise go unnoticed, since pvnd_ctl_table would let the later handler replace the earlier
    // one.
    for (size_t j = 0; j < i; j++)
      if (entries[j].code == code)
        return false;
  }
  return true;
}

// True when no code stands in both lists. The lookup tries the any-peer table first, so a code in
// both would be served without privilege and its privileged entry would never be reached.
template <size_t M, size_t K>
constexpr bool pvnd_ctl_entries_disjoint(const pvnd_ctl_entry (&a)[M], const pvnd_ctl_entry (&b)[K]) {
  for (const auto &x : a)
    for (const auto &y : b)
      if (x.code == y.code)
        return false;
  return true;
}

static_assert(pvnd_ctl_entries_valid(any_peer_entries, PVND_CTL_ANY_CODES));
// The sizes differ by one: code 100 passes here, as 100 < 101, but would stop the build in the
// any-peer list, whose codes end at 99.
static_assert(pvnd_ctl_entries_valid(privileged_entries, PVND_CTL_PRIVILEGED_CODES));
static_assert(pvnd_ctl_entries_disjoint(any_peer_entries, privileged_entries));

// Spreads a list into an array of N slots. The slots start out null, and those no entry fills stay
// null, which the lookup reads as "no handler".
template <u32 N, size_t M>
constexpr std::array<pvnd_ctl_handler, N> pvnd_ctl_table(const pvnd_ctl_entry (&entries)[M]) {
  std::array<pvnd_ctl_handler, N> table{};
  for (const auto &entry : entries)
    table[entry.code] = entry.handler;
  return table;
}

constexpr auto any_peer_table = pvnd_ctl_table<PVND_CTL_ANY_CODES>(any_peer_entries);
constexpr auto privileged_table = pvnd_ctl_table<PVND_CTL_PRIVILEGED_CODES>(privileged_entries);

// The handler for a code and peer, or NULL.
pvnd_ctl_handler pvnd_ctl_handler_for(u32 code, int privileged) {
  // An empty slot here falls through to the privileged table. An unprivileged peer gets NULL for a
  // privileged code and for an unlisted one alike, so the caller answers both with EPERM.
  if (code < PVND_CTL_ANY_CODES && any_peer_table[code])
    return any_peer_table[code];
  if (code < PVND_CTL_PRIVILEGED_CODES && privileged)
    return privileged_table[code];
  return nullptr;
}

// A counter is due for a report when it grew by more than 1/128 of the
// value last reported.
inline bool pvnd_ctl_counter_due(u64 current, u64 last) { return (current - last) * 256 > last * 2; }

}  // namespace

void pvnd_ctl_scan_flows(struct pvnd_control *state) {
  // The comparison is strict: a gap of exactly 100 ms does not scan yet, 101 ms does.
  if (!(clock_ms() - state->last_flow_scan > PVND_CTL_SCAN_MS))
    return;
  // The next link is saved before the body runs, so a flow may leave the list during its own turn.
  // The flow is still read after poll, so poll must not free it.
  list_foreach_safe(pos, tmp, &state->flows) {
    struct pvnd_flow *flow = list_entry(pos, struct pvnd_flow, flows_link);
    struct pvnd_node *node = flow->node;
    if (node->ops.poll)
      node->ops.poll(flow);
    // Tested after poll, so that flows nobody has subscribed to are polled as well.
    if (list_isempty(&node->update_subs) || !(clock_ms() - flow->reported > PVND_CTL_UPDATE_MS))
      continue;
    for (u32 port = 0; port < PVND_NODE_PORTS; port++) {
      const struct pvnd_port_mib &counters = flow->mib.ports[port];
      const struct pvnd_flow_snapshot &last = flow->snapshot[port];
      // With 12800 bytes last reported, growth of 100 gives 25600 > 25600 and is not due, while
      // 101 gives 25856 and is. After a last value of 0, a single byte is enough.
      if (pvnd_ctl_counter_due(counters.bytes_in.get(), last.bytes_in) ||
          pvnd_ctl_counter_due(counters.bytes_out.get(), last.bytes_out)) {
        pvnd_ctl_notify_flow(state, flow);
        // One message carries the counters of all ports, so the first port that is due settles the
        // flow.
        break;
      }
    }
  }
  // The clock is read again, so the pause counts from the end of the scan and a slow scan does not
  // make the next one due at once.
  state->last_flow_scan = clock_ms();
}

u32 pvnd_ctl_handle_request(struct pvnd_control *state, struct portvaned_msg *msg, u32 length, u32 capacity,
                            int privileged) {
  // Even a refusal needs room for its Status reply.
  if (!msg || capacity < PVND_MSG_HEADER_SIZE)
    return PVND_MSG_HEADER_SIZE;

  int status;
  // The code is read only once the length has passed. In each refusal below, an unprivileged
  // peer's log line goes through the limiter kept for that cause, while a privileged peer passes
  // none.
  if (length < portvaned_msg_size(msg, length)) {
    userver_log_limited(privileged ? nullptr : &state->log_short, MOD_PORTVANED,
                        "Discarding short control command %zu bytes", static_cast<size_t>(length));
    status = EBADMSG;
  } else if (u32 code = msg->code.get(); code >= PVND_MSG_CODES) {
    userver_log_limited(privileged ? nullptr : &state->log_unknown, MOD_PORTVANED,
                        "Discarding unknown control command %zu bytes", static_cast<size_t>(length));
    status = EBADMSG;
  } else if (pvnd_ctl_handler handler = pvnd_ctl_handler_for(code, privileged); !handler) {
    userver_log_limited(privileged ? nullptr : &state->log_denied, MOD_PORTVANED,
                        "Permission denied for control command %s", pvnd_command_name(code));
    status = EPERM;
  } else {
    log_msg(2, MOD_PORTVANED, "Executing control command %s", pvnd_command_name(code));
    // Reached only when a handler was found, so refused requests cause no polling.
    pvnd_ctl_scan_flows(state);
    // Cleared here, after the scan, so that a handler that fails without
    // saying why is answered with EINVAL and not with a notification's error.
    errno = 0;
    ssize_t result = handler(state, msg, capacity);
    // A result above the capacity is passed on as it is, to ask for a larger buffer. Without the
    // clamp, 4294967312 would be cut to 16 and look like a short finished reply.
    if (result > 0)
      return result > UINT32_MAX ? UINT32_MAX : static_cast<u32>(result);
    if (result == 0) {
      status = 0;
    } else {
      status = errno ? errno : EINVAL;
      userver_log_limited(privileged ? nullptr : &state->log_failed, MOD_PORTVANED, "Control command %s failed: %s",
                          pvnd_command_name(code), strerror(status));
    }
  }
  // Bare success and every failure end here, with the request overwritten. The capacity test at
  // the top guarantees the room.
  pvnd_msg_init(msg, PVND_MSG_STATUS);
  msg->status.set(static_cast<u32>(status));
  return PVND_MSG_HEADER_SIZE;
}

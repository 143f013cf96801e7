/*
 * Client side of the portvaned control protocol: an operation packs its arguments into one
 * request, sends it over the uclient IPC connection, checks the code of the reply and then reads
 * the reply body piece by piece. The client object holds a single request array and a single reply
 * cursor shared by these operations, so starting another request discards whatever was left
 * unread. Fixed-size results are copied out to the caller, while lists and the URL are returned as
 * pointers into the IPC client's buffer and should be used before the next request. Failures are
 * reported through errno, with -1 or a null pointer as the result.
 */
#include "utility/portvanec.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "text.h"

// ---- Object ----

struct pvnc_client *pvnc_new(const char *path, const struct pvnc_callbacks *callbacks, struct mempool *pool,
                             void *user) {
  // The zeroed allocation also starts the reply cursor as empty, so a take before the first reply
  // finds nothing to read.
  auto *client = static_cast<struct pvnc_client *>(calloc(1, sizeof(struct pvnc_client)));
  if (!client) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    return nullptr;
  }
  array_init(&client->request, 1);
  // The pool is only remembered here; pvnc_destroy does not release it, so it stays with the
  // caller.
  client->pool = pool;
  // Callbacks are optional. The user pointer is stored only along with them, so without callbacks
  // it stays null.
  if (callbacks) {
    client->callbacks = *callbacks;
    client->user = user;
  }
  client->ipc = uclient_create(path);
  if (!client->ipc) {
    // The cleanup can overwrite errno, so the reason the connection failed is kept aside and put
    // back for the caller.
    int error = errno;
    pvnc_destroy(client);
    errno = error;
    return nullptr;
  }
  return client;
}

// Needs a non-null client, because its members are used at once; pvnc_free is the variant that
// accepts null. The request array and the IPC connection belong to the client and go with it,
// which also ends the life of records still pointing into a reply.
void pvnc_destroy(struct pvnc_client *client) {
  array_purge(&client->request);
  uclient_delete(client->ipc);
  free(client);
}

void pvnc_free(struct pvnc_client *client) {
  if (client)
    pvnc_destroy(client);
}

// ---- Building and reading messages ----

static inline struct portvaned_msg *pvnc_request_msg(struct pvnc_client *client) {
  return static_cast<struct portvaned_msg *>(array_get(&client->request, 0));
}

// With both counters at zero nothing remains, so a later take of one or more bytes fails with
// EBADMSG instead of reading old data. This runs before a request is sent and again when a body
// has been read to its end.
static inline void pvnc_cursor_reset(struct pvnc_client *client) {
  client->reply = nullptr;
  client->reply_taken = 0;
  client->reply_size = 0;
}

// Start a request of the code: the header alone, with the status word (the
// operation of Install requests), whatever an earlier request left.
static int pvnc_begin(struct pvnc_client *client, u32 code, u32 status) {
  if (array_reserve(&client->request, PVND_MSG_HEADER_SIZE) < 0) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    return -1;
  }
  // The reserve only makes sure there is room for the header. Setting the length cuts off the body
  // of a longer earlier request, or of one abandoned halfway by a failed append.
  client->request.length = PVND_MSG_HEADER_SIZE;
  // Fetched after the reserve, when the storage is known to hold a whole header.
  struct portvaned_msg *msg = pvnc_request_msg(client);
  memset(msg, 0, PVND_MSG_HEADER_SIZE);
  msg->code.set(code);
  msg->status.set(status);
  return 0;
}

// Adds n bytes at the end of the request under construction, or n zero bytes when bytes is null.
// Call it after pvnc_begin and before pvnc_response, in the order the fields have in the message
// body.
int pvnc_append(struct pvnc_client *client, const void *bytes, size_t n) {
  // The old length is both the size so far and the offset where the new bytes go, so it must be
  // read before the array grows.
  u32 old = array_length(&client->request);
  // Nothing longer than one datagram can be sent; refuse it before growing.
  if (n > UMSG_PAYLOAD_MAX - (old < UMSG_PAYLOAD_MAX ? old : UMSG_PAYLOAD_MAX)) {
    errno = EMSGSIZE;
    return -1;
  }
  if (array_reserve(&client->request, old + static_cast<u32>(n)) < 0) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    return -1;
  }
  // array_reserve zeroed the new bytes.
  if (bytes && n)
    memcpy(array_get(&client->request, old), bytes, n);
  return 0;
}

// Sends the finished request and accepts only a reply carrying the given code. On success the
// cursor stands at the first body byte; on failure it stays empty, so a caller that ignores the
// error cannot read an earlier reply.
int pvnc_response(struct pvnc_client *client, u32 code) {
  const struct portvaned_msg *msg = pvnc_request_msg(client);
  u32 len = array_length(&client->request);
  // The length worked out from the message's own content must match the bytes collected, which
  // catches a request whose count or length field disagrees with the data appended after it.
  assert((size_t)len == portvaned_msg_size(msg, len));
  pvnc_cursor_reset(client);

  const void *data = nullptr;
  ssize_t n = uclient_request(client->ipc, msg, len, &data);
  if (n < 0)
    return -1;
  auto size = static_cast<size_t>(n);
  const auto *reply = static_cast<const struct portvaned_msg *>(data);
  // The reply must be as long as its own content says before its fields are relied on.
  if (size < portvaned_msg_size(reply, size)) {
    log_always(MOD_PORTVANED, "Short IPC response %zu bytes", size);
    errno = EBADMSG;
    return -1;
  }
  u32 got = reply->code.get();
  // A status message with a nonzero word is the daemon's error, and that word becomes errno. A
  // zero status goes on to the code check: it is success for operations that expect
  // PVND_MSG_STATUS and an unexpected reply for those waiting for data.
  if (got == PVND_MSG_STATUS && reply->status.get() != 0) {
    errno = static_cast<int>(reply->status.get());
    return -1;
  }
  if (got != code) {
    log_always(MOD_PORTVANED, "Unexpected IPC response %u", got);
    errno = EBADMSG;
    return -1;
  }
  // The reply lies in the IPC client's own buffer.
  client->reply = const_cast<u8 *>(static_cast<const u8 *>(data)) + PVND_MSG_HEADER_SIZE;
  client->reply_taken = 0;
  client->reply_size = static_cast<u32>(size - PVND_MSG_HEADER_SIZE);
  return 0;
}

// Cannot wrap below zero, because pvnc_take refuses to move past the end of the body.
static inline u32 pvnc_remaining(const struct pvnc_client *client) {
  return client->reply_size - client->reply_taken;
}

static inline u8 *pvnc_cursor(const struct pvnc_client *client) { return client->reply + client->reply_taken; }

// Copies the next n bytes of the reply to dst and moves on, or only skips them when dst is null. A
// request for more than remains changes neither dst nor the cursor. With 12 bytes left, taking 8
// leaves 4, and a further take of 8 then fails with EBADMSG.
int pvnc_take(struct pvnc_client *client, void *dst, size_t n) {
  if (n > pvnc_remaining(client)) {
    errno = EBADMSG;
    return -1;
  }
  if (dst && n)
    memcpy(dst, pvnc_cursor(client), n);
  // Reaching the end clears the cursor pointer but not the bytes it pointed at, so a caller that
  // needs their address has to fetch it before this take.
  client->reply_taken += static_cast<u32>(n);
  if (client->reply_taken == client->reply_size)
    pvnc_cursor_reset(client);
  return 0;
}

namespace {

// One field of a request body.
struct pvnc_field {
  const void *bytes;  // NULL: that many zero bytes
  size_t size;
};

template <typename T>
constexpr pvnc_field field(const T &value) {
  // Keeps the address of the value, not a copy, so the value has to live until pvnc_call has
  // appended it. The size is that of the whole object, so a record goes out exactly as it lies in
  // memory.
  return {&value, sizeof value};
}

}  // namespace

// Build a request of the fields in order, send it and check the reply code.
static int pvnc_call(struct pvnc_client *client, u32 code, u32 status, std::initializer_list<pvnc_field> fields,
                     u32 reply_code) {
  // A failed step leaves a partial request behind, which does no harm because the next pvnc_begin
  // cuts it back to the header.
  if (pvnc_begin(client, code, status) < 0)
    return -1;
  for (const pvnc_field &f : fields)
    if (pvnc_append(client, f.bytes, f.size) < 0)
      return -1;
  return pvnc_response(client, reply_code);
}

static int pvnc_take_u32(struct pvnc_client *client, u32 *value) {
  // Read into a local first, so *value is left alone when the body is too short.
  be32 field;
  if (pvnc_take(client, &field, sizeof field) < 0)
    return -1;
  *value = field.get();
  return 0;
}

// count records of the reply body at the cursor: the count, with *records
// at the first one (NULL for none), or -1 when the body is shorter.
template <typename T>
static int pvnc_take_records(struct pvnc_client *client, u32 count, const T **records) {
  // Computed in 64 bits because the count comes from the reply: 0x10000000 records of 16 bytes
  // would wrap to 0 in 32 bits and pass the check below.
  u64 size = static_cast<u64>(count) * sizeof(T);
  if (size > pvnc_remaining(client)) {
    errno = EBADMSG;
    return -1;
  }
  *records = count ? reinterpret_cast<const T *>(pvnc_cursor(client)) : nullptr;
  // Must come after the pointer is stored, since skipping the last records of the body resets the
  // cursor. It cannot fail here, as the size was checked above.
  pvnc_take(client, nullptr, static_cast<size_t>(size));
  return static_cast<int>(count);
}

// A list reply of an object kind: u32 count, 4 reserved bytes, the records.
template <typename T>
static int pvnc_take_list(struct pvnc_client *client, const T **records) {
  u32 count;
  // The two words put the first record 8 bytes into the body. pvnc_take_counted is for replies
  // whose records start after 4.
  if (pvnc_take_u32(client, &count) < 0 || pvnc_take(client, nullptr, 4) < 0)
    return -1;
  return pvnc_take_records(client, count, records);
}

// A list reply that must hold exactly one record, copied out.
template <typename T>
static int pvnc_take_one(struct pvnc_client *client, T *out) {
  u32 count;
  if (pvnc_take_u32(client, &count) < 0)
    return -1;
  // An empty list is treated as a malformed reply as well, so out is written only when there is
  // one definite answer.
  if (count != 1) {
    errno = EBADMSG;
    return -1;
  }
  if (pvnc_take(client, nullptr, 4) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

// A list reply without the reserved word: u32 count, then the records.
template <typename T>
static int pvnc_take_counted(struct pvnc_client *client, const T **records) {
  u32 count;
  if (pvnc_take_u32(client, &count) < 0)
    return -1;
  return pvnc_take_records(client, count, records);
}

// ---- IPC operations ----

int pvnc_hold(struct pvnc_client *client) { return uclient_lock(client->ipc); }
int pvnc_release(struct pvnc_client *client) { return uclient_unlock(client->ipc); }
// Turns the nonzero-for-success result of uclient_sync into the 0 or -1 used by the other
// operations.
int pvnc_sync(struct pvnc_client *client) { return uclient_sync(client->ipc) ? 0 : -1; }
int pvnc_get_log(struct pvnc_client *client, struct log_config *out) { return uclient_get_log(client->ipc, out); }
int pvnc_set_log(struct pvnc_client *client, const struct log_config *config) {
  return uclient_set_log(client->ipc, config);
}

// ---- Memory pools ----

int pvnc_get_mempool(struct pvnc_client *client, const char *name, struct mempool_mib *pool,
                     const struct mempool_site **sites) {
  // The terminating NUL is counted, so "abc" travels as length 4 and four bytes, while a null name
  // sends length 0 and no bytes.
  size_t size = name ? strlen(name) + 1 : 0;
  // Checked before the cast below, so that a huge length cannot be cut down to 32 bits and look
  // small.
  if (size > UMSG_PAYLOAD_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  be32 length = be32::of(static_cast<u32>(size));
  if (pvnc_call(client, PVND_MSG_GET_MEMPOOL, 0, {field(length), {name, size}}, PVND_MSG_MEMPOOL) < 0)
    return -1;
  u32 count;
  if (pvnc_take(client, pool, sizeof *pool) < 0 || pvnc_take_u32(client, &count) < 0)
    return -1;
  return pvnc_take_records(client, count, sites);
}

int pvnc_dump_mempools(struct pvnc_client *client, const struct mempool_mib **records) {
  if (pvnc_call(client, PVND_MSG_DUMP_MEMPOOLS, 0, {}, PVND_MSG_MEMPOOLS) < 0)
    return -1;
  return pvnc_take_counted(client, records);
}

// ---- Devices ----

int pvnc_add_device(struct pvnc_client *client, struct pvnd_dev_mib *device) {
  // The record goes both ways: it is the request body, and on success it is overwritten with the
  // one the daemon returns. On failure the caller's copy is unchanged.
  if (pvnc_call(client, PVND_MSG_ADD_DEVICE, 0, {field(*device)}, PVND_MSG_NEW_DEVICE) < 0)
    return -1;
  return pvnc_take(client, device, sizeof *device);
}

int pvnc_get_device(struct pvnc_client *client, u32 ifindex, struct pvnd_dev_mib *out) {
  be32 index = be32::of(ifindex);
  if (pvnc_call(client, PVND_MSG_GET_DEVICE, 0, {field(index)}, PVND_MSG_DEVICES) < 0)
    return -1;
  // A single device comes back under the same code as a dump, as a list, hence the check for
  // exactly one record.
  return pvnc_take_one(client, out);
}

int pvnc_remove_device(struct pvnc_client *client, u32 ifindex, struct pvnd_dev_mib *out) {
  be32 index = be32::of(ifindex);
  if (pvnc_call(client, PVND_MSG_REMOVE_DEVICE, 0, {field(index)}, PVND_MSG_DELETE_DEVICE) < 0)
    return -1;
  // Unlike the get reply, this one is the bare record with no count in front, so it is taken
  // directly. The socket, node and flow operations follow the same split.
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_dump_devices(struct pvnc_client *client, const struct pvnd_dev_mib **records) {
  if (pvnc_call(client, PVND_MSG_DUMP_DEVICES, 0, {}, PVND_MSG_DEVICES) < 0)
    return -1;
  return pvnc_take_list(client, records);
}

// ---- Sockets ----

// The caller's address in a zeroed 28-byte field, for the length of its
// family.
static union pvnd_sockaddr pvnc_sockaddr(const struct sockaddr *address) {
  union pvnd_sockaddr field;
  // Cleared first so that the bytes beyond a short address are defined: an IPv4 address fills 16
  // of the 28 bytes and the other 12 are sent as zeros.
  memset(&field, 0, sizeof field);
  size_t n = sockaddr_len(address);
  // The copy is capped at the field size, so a longer address is cut rather than written past the
  // union.
  memcpy(&field, address, n < sizeof field ? n : sizeof field);
  return field;
}

int pvnc_add_socket(struct pvnc_client *client, struct pvnd_sock_mib *socket) {
  if (pvnc_call(client, PVND_MSG_ADD_SOCKET, 0, {field(*socket)}, PVND_MSG_NEW_SOCKET) < 0)
    return -1;
  return pvnc_take(client, socket, sizeof *socket);
}

int pvnc_get_socket(struct pvnc_client *client, const struct sockaddr *address, struct pvnd_sock_mib *out) {
  union pvnd_sockaddr addr = pvnc_sockaddr(address);
  if (pvnc_call(client, PVND_MSG_GET_SOCKET, 0, {field(addr)}, PVND_MSG_SOCKETS) < 0)
    return -1;
  return pvnc_take_one(client, out);
}

int pvnc_remove_socket(struct pvnc_client *client, const struct sockaddr *address, struct pvnd_sock_mib *out) {
  union pvnd_sockaddr addr = pvnc_sockaddr(address);
  if (pvnc_call(client, PVND_MSG_REMOVE_SOCKET, 0, {field(addr)}, PVND_MSG_DELETE_SOCKET) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_dump_sockets(struct pvnc_client *client, const struct pvnd_sock_mib **records) {
  if (pvnc_call(client, PVND_MSG_DUMP_SOCKETS, 0, {}, PVND_MSG_SOCKETS) < 0)
    return -1;
  return pvnc_take_list(client, records);
}

// ---- Nodes ----

int pvnc_add_node(struct pvnc_client *client, struct pvnd_node_mib *node, const struct pvnd_chain_link *links,
                  u32 link_count) {
  be32 count = be32::of(link_count);
  // The links follow their count directly. With a link_count of 0 this field is empty and the
  // request ends after the count.
  pvnc_field linked = {links, static_cast<size_t>(link_count) * sizeof *links};
  if (pvnc_call(client, PVND_MSG_ADD_NODE, 0, {field(*node), field(count), linked}, PVND_MSG_NEW_NODE) < 0)
    return -1;
  return pvnc_take(client, node, sizeof *node);
}

int pvnc_get_node(struct pvnc_client *client, u32 node, struct pvnd_node_mib *out) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_NODE, 0, {field(index)}, PVND_MSG_NODES) < 0)
    return -1;
  return pvnc_take_one(client, out);
}

int pvnc_remove_node(struct pvnc_client *client, u32 node, struct pvnd_node_mib *out) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_REMOVE_NODE, 0, {field(index)}, PVND_MSG_DELETE_NODE) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_dump_nodes(struct pvnc_client *client, const struct pvnd_node_mib **records) {
  if (pvnc_call(client, PVND_MSG_DUMP_NODES, 0, {}, PVND_MSG_NODES) < 0)
    return -1;
  return pvnc_take_list(client, records);
}

// ---- Flows ----

int pvnc_add_flow(struct pvnc_client *client, struct pvnd_flow_mib *flow) {
  if (pvnc_call(client, PVND_MSG_ADD_FLOW, 0, {field(*flow)}, PVND_MSG_NEW_FLOW) < 0)
    return -1;
  return pvnc_take(client, flow, sizeof *flow);
}

int pvnc_tune_flow(struct pvnc_client *client, struct pvnd_flow_mib *flow) {
  // Answered with the same code as an add, so the caller's record is refreshed with the returned
  // flow.
  if (pvnc_call(client, PVND_MSG_TUNE_FLOW, 0, {field(*flow)}, PVND_MSG_NEW_FLOW) < 0)
    return -1;
  return pvnc_take(client, flow, sizeof *flow);
}

int pvnc_get_flow(struct pvnc_client *client, const struct pvnd_fid *fid, struct pvnd_flow_mib *out) {
  if (pvnc_call(client, PVND_MSG_GET_FLOW, 0, {field(*fid)}, PVND_MSG_FLOWS) < 0)
    return -1;
  return pvnc_take_one(client, out);
}

int pvnc_remove_flow(struct pvnc_client *client, const struct pvnd_fid *fid, struct pvnd_flow_mib *out) {
  if (pvnc_call(client, PVND_MSG_REMOVE_FLOW, 0, {field(*fid)}, PVND_MSG_DELETE_FLOW) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_dump_flows(struct pvnc_client *client, const struct pvnd_flow_mib **records) {
  if (pvnc_call(client, PVND_MSG_DUMP_FLOW, 0, {}, PVND_MSG_FLOWS) < 0)
    return -1;
  return pvnc_take_list(client, records);
}

// ---- Chains and IP ----

int pvnc_get_chain(struct pvnc_client *client, u32 node, const struct pvnd_chain_link **links) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_CHAIN, 0, {field(index)}, PVND_MSG_CHAIN) < 0)
    return -1;
  return pvnc_take_counted(client, links);
}

int pvnc_get_inet(struct pvnc_client *client, u32 ifindex, struct inet_params *params, struct inet_stats *ipv4,
                  struct inet_stats *ipv6) {
  be32 index = be32::of(ifindex);
  if (pvnc_call(client, PVND_MSG_GET_INET, 0, {field(index)}, PVND_MSG_INET) < 0)
    return -1;
  // The parts are taken in body order, parameters, IPv4, then IPv6. If the body ends early, the
  // outputs already taken have been written although the call returns -1.
  if (pvnc_take(client, params, sizeof(struct inet_params)) < 0 || pvnc_take(client, ipv4, sizeof *ipv4) < 0)
    return -1;
  return pvnc_take(client, ipv6, sizeof *ipv6);
}

// ---- 802.11 records ----

int pvnc_get_phy(struct pvnc_client *client, u32 id, struct dot11_phy_mib *out) {
  be32 object = be32::of(id);
  if (pvnc_call(client, PVND_MSG_GET_PHY, 0, {field(object)}, PVND_MSG_PHY) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_get_device_phy(struct pvnc_client *client, u32 ifindex, struct dot11_phy_mib *out) {
  // The flag marks the id as an interface index, so interface 5 is asked for as 5 |
  // PVND_OBJECT_DEVICE through the ordinary get.
  return pvnc_get_phy(client, ifindex | PVND_OBJECT_DEVICE, out);
}

int pvnc_tune_phy(struct pvnc_client *client, u32 ifindex, const struct dot11_phy_mib *phy) {
  // This request carries the plain index, so the flag is cleared in case the caller passes an id
  // that already has it.
  be32 index = be32::of(ifindex & ~PVND_OBJECT_DEVICE);
  return pvnc_call(client, PVND_MSG_TUNE_PHY, 0, {field(index), field(*phy)}, PVND_MSG_STATUS);
}

int pvnc_get_lmac(struct pvnc_client *client, u32 id, struct dot11_lmac_mib *out) {
  be32 object = be32::of(id);
  if (pvnc_call(client, PVND_MSG_GET_LMAC, 0, {field(object)}, PVND_MSG_LMAC) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_get_device_lmac(struct pvnc_client *client, u32 ifindex, struct dot11_lmac_mib *out) {
  return pvnc_get_lmac(client, ifindex | PVND_OBJECT_DEVICE, out);
}

int pvnc_get_hmac(struct pvnc_client *client, u32 node, struct dot11_hmac_mib *out) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_HMAC, 0, {field(index)}, PVND_MSG_HMAC) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_tune_hmac(struct pvnc_client *client, u32 node, const struct dot11_hmac_mib *hmac) {
  be32 index = be32::of(node);
  // Four zero bytes after the node index put the record 8 bytes into the body; the PHY request
  // above has no such gap.
  return pvnc_call(client, PVND_MSG_TUNE_HMAC, 0, {field(index), {nullptr, 4}, field(*hmac)}, PVND_MSG_STATUS);
}

int pvnc_get_tcpip(struct pvnc_client *client, u32 node, struct tcpip_mib *out) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_TCPIP, 0, {field(index)}, PVND_MSG_TCPIP) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_get_lsta(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, struct dot11_lsta_mib *out) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_LSTA, 0, {field(index), field(*fid)}, PVND_MSG_LSTA) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

int pvnc_get_hsta(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, struct dot11_hsta_mib *out) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_HSTA, 0, {field(index), field(*fid)}, PVND_MSG_HSTA) < 0)
    return -1;
  return pvnc_take(client, out, sizeof *out);
}

// ---- Stations and keys ----

int pvnc_associate(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid,
                   const struct dot11_assoc_record *assoc) {
  be32 index = be32::of(node);
  return pvnc_call(client, PVND_MSG_ASSOCIATE, 0, {field(index), field(*fid), field(*assoc)}, PVND_MSG_STATUS);
}

int pvnc_disassociate(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u16 reason) {
  be32 index = be32::of(node);
  // The reason is sent as two big-endian bytes at the end of the body, not widened to a 32-bit
  // word like the node index.
  be16 code = be16::of(reason);
  return pvnc_call(client, PVND_MSG_DISASSOCIATE, 0, {field(index), field(*fid), field(code)}, PVND_MSG_STATUS);
}

int pvnc_install_key(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u32 suite, u8 key_index,
                     const u8 *key, size_t key_length) {
  // The key length travels in one byte.
  if (key_length > 0xff) {
    errno = EINVAL;
    return -1;
  }
  be32 index = be32::of(node);
  be32 word = be32::of(suite);
  // The check above keeps this cast exact: 255 still fits, whereas 256 would have been sent as 0
  // with the key bytes still following.
  u8 length = static_cast<u8>(key_length);
  return pvnc_call(client, PVND_MSG_INSTALL_KEY, 0,
                   {field(index), field(*fid), field(word), field(key_index), field(length), {key, key_length}},
                   PVND_MSG_STATUS);
}

int pvnc_activate_key(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid) {
  be32 index = be32::of(node);
  return pvnc_call(client, PVND_MSG_ACTIVATE_KEY, 0, {field(index), field(*fid)}, PVND_MSG_STATUS);
}

int pvnc_remove_key(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u8 key_index) {
  be32 index = be32::of(node);
  return pvnc_call(client, PVND_MSG_REMOVE_KEY, 0, {field(index), field(*fid), field(key_index)}, PVND_MSG_STATUS);
}

int pvnc_get_key_tsc(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u8 key_index, u64 *counter) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_KEY_TSC, 0, {field(index), field(*fid), field(key_index)}, PVND_MSG_KEY_TSC) <
      0)
    return -1;
  // Big-endian like every body.
  be64 tsc;
  if (pvnc_take(client, &tsc, sizeof tsc) < 0)
    return -1;
  *counter = tsc.get();
  return 0;
}

// ---- Quotas ----

int pvnc_get_quota(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, struct pvnd_quota out[2]) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_QUOTA, 0, {field(index), field(*fid)}, PVND_MSG_QUOTA) < 0)
    return -1;
  // Both quotas are copied in one piece. The size is spelled out because an array parameter is
  // really a pointer, so sizeof out would give the size of that pointer.
  return pvnc_take(client, out, 2 * sizeof *out);
}

int pvnc_install_quota(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid,
                       const struct pvnd_quota quota[2]) {
  be32 index = be32::of(node);
  return pvnc_call(client, PVND_MSG_INSTALL_QUOTA, 0, {field(index), field(*fid), {quota, 2 * sizeof *quota}},
                   PVND_MSG_STATUS);
}

// ---- Firewall rules and URL ----

int pvnc_get_rules(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid,
                   const struct ipfw_rulespec **rules) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_RULES, 0, {field(index), field(*fid)}, PVND_MSG_RULES) < 0)
    return -1;
  return pvnc_take_counted(client, rules);
}

int pvnc_install_rules(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid,
                       const struct ipfw_rulespec *rules, u32 count) {
  // The daemon serves only this socket while locked, so the set is
  // replaced as a whole before any packet sees a part of it.
  uclient_lock(client->ipc);
  be32 index = be32::of(node);
  int result = 0;
  u32 done = 0;
  // The body runs at least once, so a count of 0 still sends one replace with no rules, which
  // empties the set. Larger sets go out in parts: with a count of twice PVNC_RULES_PER_MESSAGE
  // plus one, the parts hold the maximum, the maximum and then 1 rule.
  do {
    u32 n = count - done < PVNC_RULES_PER_MESSAGE ? count - done : PVNC_RULES_PER_MESSAGE;
    be32 num = be32::of(n);
    // Only the first part replaces the old set. Sending a later part as a replace would throw away
    // the rules before it.
    u32 op = done ? PVND_INSTALL_APPEND : PVND_INSTALL_REPLACE;
    pvnc_field part = {n ? rules + done : nullptr, static_cast<size_t>(n) * sizeof *rules};
    if (pvnc_call(client, PVND_MSG_INSTALL_RULES, op, {field(index), field(*fid), field(num), part},
                  PVND_MSG_STATUS) < 0) {
      result = -1;
      break;
    }
    done += n;
  } while (done < count);
  // Unlocking talks to the IPC client again and can change errno, so the error of the failed part
  // is saved around it.
  int error = errno;
  uclient_unlock(client->ipc);
  errno = error;
  return result;
}

// Returns a string inside the reply buffer, not an allocation, so the caller must not free it and
// should copy it to keep it past the next request.
const char *pvnc_get_url(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid) {
  be32 index = be32::of(node);
  if (pvnc_call(client, PVND_MSG_GET_URL, 0, {field(index), field(*fid)}, PVND_MSG_URL) < 0)
    return nullptr;
  u32 length;
  if (pvnc_take_u32(client, &length) < 0)
    return nullptr;
  // Checked before the write below, which would otherwise land outside the reply body.
  if (length > pvnc_remaining(client)) {
    errno = EBADMSG;
    return nullptr;
  }
  if (length == 0)
    return "";
  // Taken before the skip, because consuming the rest of the body resets the cursor.
  auto *text = reinterpret_cast<char *>(pvnc_cursor(client));
  // The last counted byte is forced to NUL so the result is a terminated string whatever was sent.
  // For "abc" with length 4 this rewrites the NUL already at index 3.
  text[length - 1] = '\0';
  pvnc_take(client, nullptr, length);
  return text;
}

int pvnc_install_url(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, const char *text) {
  // As with pool names, the NUL is included: "abc" gives 4, and a null text gives length 0 with no
  // bytes after it.
  size_t size = text ? strlen(text) + 1 : 0;
  if (size > UMSG_PAYLOAD_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  be32 index = be32::of(node);
  be32 length = be32::of(static_cast<u32>(size));
  return pvnc_call(client, PVND_MSG_INSTALL_URL, 0, {field(index), field(*fid), field(length), {text, size}},
                   PVND_MSG_STATUS);
}

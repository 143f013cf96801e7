// The control client library of pvn: typed access to the daemon's control
// protocol over one IPC client. Every request that pvn makes is one function
// that builds the message, sends it, checks the reply's size, code and
// status and hands back the reply's records. The same client subscribes to
// events, reads the notifications that follow and dispatches them to
// callbacks, and injects packets into node ports.
//
// Functions return 0 (or the number of records for the list functions) on
// success and -1 with errno on failure: the IPC client's error (EMSGSIZE,
// EAGAIN after the request time-out, EPERM for a refused request, the
// socket's errors), the daemon's status word for a request it refused, or
// EBADMSG for a reply that is short, of the wrong code or not the one record
// asked for. Records returned by pointer lie in the IPC client's receive
// buffer and stay valid until the next request or notification on the same
// client, or until it is destroyed. MIB records travel as they are, their
// integers big-endian.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "array.h"
#include "basetypes.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "daemon/catalogue/ctlmsg.h"
#include "ipc/uclient.h"

// Notification callbacks, one per kind of notification; every slot may be
// empty. Each receives the client's user data first. Records and flow ids
// point to the reader's own copies, valid until the callback returns; a
// callback that keeps a packet takes a reference of its own.
struct pvnc_callbacks {
  // Divert (45): a packet the daemon could not place on the device.
  void (*divert)(void *user, u32 ifindex, u8 encap, struct packet *packet);
  // Input (42), Output (43), Drop (44): packet taps of a node port.
  void (*input)(void *user, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap, struct packet *packet);
  void (*output)(void *user, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap, struct packet *packet);
  void (*drop)(void *user, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap, struct packet *packet);
  // Delete-Device (12), Delete-Node (27), Delete-Flow (34): the record of the
  // object that went.
  void (*delete_device)(void *user, const struct pvnd_dev_mib *device);
  void (*delete_node)(void *user, const struct pvnd_node_mib *node);
  void (*delete_flow)(void *user, const struct pvnd_flow_mib *flow);
  // New-Flow (32), also the Update notification of a flow's counters.
  void (*new_flow)(void *user, const struct pvnd_flow_mib *flow);
  // Channel-Switch (102) of a radio device.
  void (*channel_switch)(void *user, u32 ifindex);
  // Private station events.
  void (*associated)(void *user, u32 node, const struct pvnd_fid *fid);
  void (*disassociated)(void *user, u32 node, const struct pvnd_fid *fid, u16 reason);
  void (*mic_failure)(void *user, u32 node, const struct pvnd_fid *fid);
  void (*quota_reached)(void *user, u32 node, const struct pvnd_fid *fid);
};
constexpr u32 PVNC_CALLBACKS = 13;
static_assert(sizeof(struct pvnc_callbacks) == PVNC_CALLBACKS * sizeof(void (*)()));

struct pvnc_client {
  struct pvnc_callbacks callbacks;  // all empty unless given at creation
  struct uclient *ipc;              // the IPC client of the daemon's socket
  struct mempool *pool;             // packets of tap notifications; may be NULL
  struct array request;             // bytes of the message being built, header first
  u8 *reply;                        // cursor: the reply body (after the 8-byte header), NULL when empty
  u32 reply_taken;                  // bytes of the body already taken
  u32 reply_size;                   // bytes of the body
  void *user;                       // handed to every callback
};

// Object.
struct pvnc_client *pvnc_new(const char *path, const struct pvnc_callbacks *callbacks, struct mempool *pool,
                             void *user);
void pvnc_destroy(struct pvnc_client *client);
// As pvnc_destroy; NULL is ignored.
void pvnc_free(struct pvnc_client *client);
// The descriptor on which notifications arrive.
static inline int pvnc_fd(const struct pvnc_client *client) { return uclient_getfd(client->ipc); }

// Message building and reading.
// Append n bytes to the request (n zero bytes for NULL): 0, or -1 when the
// buffer cannot grow.
int pvnc_append(struct pvnc_client *client, const void *bytes, size_t n);
// Send the request and check that the reply is complete and of the expected
// code (a Status reply of an error fails with that error): 0 with the reply
// cursor at its body, or -1.
int pvnc_response(struct pvnc_client *client, u32 code);
// Take the next n bytes of the reply body, copied unless dst is NULL: 0, or
// -1 when fewer remain.
int pvnc_take(struct pvnc_client *client, void *dst, size_t n);
// Header plus fixed body of a code; 8 for codes above 106.
constexpr u32 pvnc_msg_fixed_size(u32 code) { return pvnd_msg_fixed_size(code); }

// IPC operations.
int pvnc_hold(struct pvnc_client *client);
int pvnc_release(struct pvnc_client *client);
int pvnc_sync(struct pvnc_client *client);
int pvnc_get_log(struct pvnc_client *client, struct log_config *out);
int pvnc_set_log(struct pvnc_client *client, const struct log_config *config);

// Requests. "count" functions return the number of records and point
// *records at the first one.

// Get-Mempool of the first pool whose name starts with name (NULL: the
// first pool): count of allocation-site records.
int pvnc_get_mempool(struct pvnc_client *client, const char *name, struct mempool_mib *pool,
                     const struct mempool_site **sites);
int pvnc_dump_mempools(struct pvnc_client *client, const struct mempool_mib **records);

int pvnc_add_device(struct pvnc_client *client, struct pvnd_dev_mib *device);
int pvnc_get_device(struct pvnc_client *client, u32 ifindex, struct pvnd_dev_mib *out);
int pvnc_remove_device(struct pvnc_client *client, u32 ifindex, struct pvnd_dev_mib *out);
int pvnc_dump_devices(struct pvnc_client *client, const struct pvnd_dev_mib **records);

int pvnc_add_socket(struct pvnc_client *client, struct pvnd_sock_mib *socket);
int pvnc_get_socket(struct pvnc_client *client, const struct sockaddr *address, struct pvnd_sock_mib *out);
int pvnc_remove_socket(struct pvnc_client *client, const struct sockaddr *address, struct pvnd_sock_mib *out);
int pvnc_dump_sockets(struct pvnc_client *client, const struct pvnd_sock_mib **records);

int pvnc_add_node(struct pvnc_client *client, struct pvnd_node_mib *node, const struct pvnd_chain_link *links,
                  u32 link_count);
int pvnc_get_node(struct pvnc_client *client, u32 node, struct pvnd_node_mib *out);
int pvnc_remove_node(struct pvnc_client *client, u32 node, struct pvnd_node_mib *out);
int pvnc_dump_nodes(struct pvnc_client *client, const struct pvnd_node_mib **records);

int pvnc_add_flow(struct pvnc_client *client, struct pvnd_flow_mib *flow);
int pvnc_tune_flow(struct pvnc_client *client, struct pvnd_flow_mib *flow);
int pvnc_get_flow(struct pvnc_client *client, const struct pvnd_fid *fid, struct pvnd_flow_mib *out);
int pvnc_remove_flow(struct pvnc_client *client, const struct pvnd_fid *fid, struct pvnd_flow_mib *out);
int pvnc_dump_flows(struct pvnc_client *client, const struct pvnd_flow_mib **records);

int pvnc_get_chain(struct pvnc_client *client, u32 node, const struct pvnd_chain_link **links);
// params may be NULL.
int pvnc_get_inet(struct pvnc_client *client, u32 ifindex, struct inet_params *params, struct inet_stats *ipv4,
                  struct inet_stats *ipv6);

// PHY and low MAC of a radio node (id: node index) or of a device (id: the
// interface index with PVND_OBJECT_DEVICE); the device forms add the bit.
int pvnc_get_phy(struct pvnc_client *client, u32 id, struct dot11_phy_mib *out);
int pvnc_get_device_phy(struct pvnc_client *client, u32 ifindex, struct dot11_phy_mib *out);
int pvnc_tune_phy(struct pvnc_client *client, u32 ifindex, const struct dot11_phy_mib *phy);
int pvnc_get_lmac(struct pvnc_client *client, u32 id, struct dot11_lmac_mib *out);
int pvnc_get_device_lmac(struct pvnc_client *client, u32 ifindex, struct dot11_lmac_mib *out);
int pvnc_get_hmac(struct pvnc_client *client, u32 node, struct dot11_hmac_mib *out);
int pvnc_tune_hmac(struct pvnc_client *client, u32 node, const struct dot11_hmac_mib *hmac);
int pvnc_get_tcpip(struct pvnc_client *client, u32 node, struct tcpip_mib *out);
int pvnc_get_lsta(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, struct dot11_lsta_mib *out);
int pvnc_get_hsta(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, struct dot11_hsta_mib *out);

// Station requests.
int pvnc_associate(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid,
                   const struct dot11_assoc_record *assoc);
int pvnc_disassociate(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u16 reason);
// key_length at most 255 (else EINVAL).
int pvnc_install_key(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u32 suite, u8 key_index,
                     const u8 *key, size_t key_length);
int pvnc_activate_key(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid);
int pvnc_remove_key(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u8 key_index);
// The counter as the daemon's station code wrote its 8 bytes.
int pvnc_get_key_tsc(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u8 key_index, u64 *counter);

// Quota record: input, then output direction.
int pvnc_get_quota(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, struct pvnd_quota out[2]);
int pvnc_install_quota(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid,
                       const struct pvnd_quota quota[2]);

// IP firewall rules of a flow.
int pvnc_get_rules(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid,
                   const struct ipfw_rulespec **rules);
// Replaces the flow's rule set (0 rules clear it). A set larger than one
// datagram goes as successive requests, the first replacing and the others
// appending, under one IPC lock.
int pvnc_install_rules(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid,
                       const struct ipfw_rulespec *rules, u32 count);
constexpr u32 PVNC_RULES_PER_MESSAGE =
    (UMSG_PAYLOAD_MAX - pvnc_msg_fixed_size(PVND_MSG_INSTALL_RULES)) / sizeof(struct ipfw_rulespec);
static_assert(PVNC_RULES_PER_MESSAGE == 7);

// Captive-portal URL of a flow: the text in the reply ("" for none), or NULL.
const char *pvnc_get_url(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid);
// text NULL: none.
int pvnc_install_url(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, const char *text);

// Notifications and injection.

// Read one notification and dispatch it: the length of the message read
// (also for one that was logged and dropped), or -1 when nothing could be
// read.
ssize_t pvnc_process(struct pvnc_client *client);

// Subscriptions; 0 or -1. The object of the Delete and Private forms is
// passed as it is: 0 for all, a node index, or a device's interface index
// with PVND_OBJECT_DEVICE.
int pvnc_join_divert(struct pvnc_client *client, u32 ifindex);
int pvnc_join_input(struct pvnc_client *client, u32 node, u8 port);
int pvnc_join_output(struct pvnc_client *client, u32 node, u8 port);
int pvnc_leave_output(struct pvnc_client *client, u32 node, u8 port);
int pvnc_join_delete(struct pvnc_client *client, u32 object);
int pvnc_leave_delete(struct pvnc_client *client, u32 object);
int pvnc_join_private(struct pvnc_client *client, u32 object);
int pvnc_leave_private(struct pvnc_client *client, u32 object);

// The 27 bytes in front of an injected packet's data.
constexpr u32 PVNC_INJECT_PREFIX = pvnc_msg_fixed_size(PVND_MSG_INPUT);
static_assert(PVNC_INJECT_PREFIX == 27);

// Inject a one-fragment packet into a node port as an Input message, without
// reply. The prefix is written into the packet's head-room, which must hold
// at least 27 bytes; the packet stays the caller's. The send's result, or -1
// (EMSGSIZE when prefix and packet exceed one datagram).
ssize_t pvnc_inject_input(struct pvnc_client *client, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap,
                          struct packet *packet);
ssize_t pvnc_inject(struct uclient *ipc, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap,
                    struct packet *packet, u32 code);

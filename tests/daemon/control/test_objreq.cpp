// The object request handlers on a daemon state of the test's own: user and
// reference counts of devices, sockets, nodes and flows, the log lines of
// their Add and Remove requests, the lengths returned for buffers that are
// too small, flow groups and the quota requests. Device kinds are small
// ones of the test, entered in the kind registry for the time of a test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/nodes/null.h"
#include "daemon/nodes/policer.h"
#include "daemon/control/objreq.h"
#include "daemon/control/objreq_node.h"
#include "daemon/core/table.h"
#include "ipc/userver.h"
#include "tests/common/daemon_state.h"
#include "tests/common/log_capture.h"

namespace {

// ---- Device kinds of the test ----

// A device on no real interface; sockets on request when the kind has
// them, and one static socket of its own when asked for.
struct test_dev {
  // Must stay the first member: the daemon hands back a pvnd_dev pointer and test_dev_destroy
  // casts it to the whole test_dev.
  struct pvnd_dev dev;
  struct pvnd_sock own;  // the static socket, when own_socket
  // Set by test_create for interfaces 500 to 999. It tells test_dev_destroy whether own was ever
  // initialised and so has to be purged.
  bool own_socket;
};

// Destruction happens inside the daemon's release paths, so the destroy callbacks count it here
// for the tests to check. SetUp puts both counters back to 0.
u32 destroyed_devices;
u32 deleted_sockets;

// Serves both kinds of the test. The static socket lives in the same allocation as the device, so
// it is purged first, then the device, and one free releases both.
void test_dev_destroy(struct pvnd_dev *dev) {
  auto *t = reinterpret_cast<struct test_dev *>(dev);
  if (t->own_socket)
    pvnd_sock_purge(&t->own);
  pvnd_dev_purge(dev);
  free(t);
  destroyed_devices++;
}

// A queue count of 0 stands for a setting the kind rejects. It returns before the record is
// touched, so a failed tune leaves the earlier value in place.
int test_dev_tune(struct pvnd_dev *dev, const struct pvnd_dev_mib *mib) {
  if (mib->rx_queues == 0) {
    errno = ERANGE;
    return -1;
  }
  dev->mib.rx_queues = mib->rx_queues;
  return 0;
}

// Runs when Add-Socket finds no socket at the address. The errno set here has to reach the
// requester unchanged, which SocketUsersAndReferences checks with the Geneve record.
struct pvnd_sock *test_newsock(struct pvnd_dev *dev, const union pvnd_sockaddr *addr, u8 proto) {
  if (proto == PVND_PROTO_GENEVE) {  // a kind that refuses one protocol
    errno = EPROTONOSUPPORT;
    return nullptr;
  }
  auto *sock = static_cast<struct pvnd_sock *>(calloc(1, sizeof(struct pvnd_sock)));
  // The final true marks a socket that was made on request and is counted: after Add-Socket its
  // _refcount is 1. The static socket in test_create passes false and stays at -1.
  pvnd_sock_init(sock, dev, addr, sizeof *addr, proto, true);
  return sock;
}

// Counterpart of test_newsock: the purge undoes pvnd_sock_init before the memory goes. The static
// socket must not come here, because it is not an allocation of its own.
void test_delsock(struct pvnd_sock *sock) {
  pvnd_sock_purge(sock);
  free(sock);
  deleted_sockets++;
}

// The interface number selects the behaviour: below 500 a plain device, 500 to 999 one with a
// static socket, from 1000 on a failure. The failure comes before anything is allocated, so there
// is nothing to undo.
struct pvnd_dev *test_create(struct pvnd_control *state, u32 ifindex, const struct pvnd_dev_desc *desc) {
  if (ifindex >= 1000) {  // no such interface
    errno = ENODEV;
    return nullptr;
  }
  auto *t = static_cast<struct test_dev *>(calloc(1, sizeof(struct test_dev)));
  pvnd_dev_setup(&t->dev, desc, state);
  t->dev.mib.ifindex.set(ifindex);
  snprintf(t->dev.mib.name, sizeof t->dev.mib.name, "test%u", ifindex);
  t->dev.mib.port.mtu.set(1514);
  // The interface number is set before the device enters the table, where the tests and handlers
  // later look it up by that number.
  pvnd_table_add_device(state->table, &t->dev);
  // Interfaces from 500 on come with a socket of their own.
  if (ifindex >= 500) {
    t->own_socket = true;
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<u16>(ifindex));
    sin.sin_addr.s_addr = htonl(0x7f000001);
    pvnd_sock_init(&t->own, &t->dev, &sin, sizeof sin, PVND_PROTO_DOT11_UDP, false);
  }
  return &t->dev;
}

// Declared ahead because each descriptor holds the address of its create function, and that
// function passes the address of the descriptor on to test_create.
struct pvnd_dev *ether_create(struct pvnd_control *state, u32 ifindex);
struct pvnd_dev *ip_create(struct pvnd_control *state, u32 ifindex);

// Leaves tune, _newsock and _delsock null. The tests use this kind for the EOPNOTSUPP answers to
// Tune-Device and Add-Socket.
constexpr struct pvnd_dev_desc ether_kind = [] {
  struct pvnd_dev_desc d = {};
  d.encap = PVND_ENCAP_ETHERNET;
  d.create = ether_create;
  d.destroy = test_dev_destroy;
  return d;
}();

// The full kind: it can be tuned and makes sockets on request. _newsock and _delsock belong
// together, since test_delsock frees what test_newsock allocated.
constexpr struct pvnd_dev_desc ip_kind = [] {
  struct pvnd_dev_desc d = {};
  d.encap = PVND_ENCAP_IP;
  d.create = ip_create;
  d.tune = test_dev_tune;
  d.destroy = test_dev_destroy;
  d._newsock = test_newsock;
  d._delsock = test_delsock;
  return d;
}();

struct pvnd_dev *ether_create(struct pvnd_control *state, u32 ifindex) {
  return test_create(state, ifindex, &ether_kind);
}
struct pvnd_dev *ip_create(struct pvnd_control *state, u32 ifindex) { return test_create(state, ifindex, &ip_kind); }

// ---- A node type with two IP ports of different tunnel protocols ----

void mixed_destroy(struct pvnd_node *node) {
  // Also the destroy slot of rec_desc. It fits both node types because the tests allocate their
  // nodes with plain calloc and keep no further state in them.
  pvnd_node_purge(node);
  free(node);
}
// The ids and addresses come from the caller, and pvnd_flow_init ties the new flow to the node.
// The record types of the control slot test use it too, while Add-Flow on a mixed_desc node fails
// before a flow comes about.
struct pvnd_flow *mixed_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                 const struct pvnd_fid *fid) {
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
  pvnd_flow_init(flow, node, bssid, client, fid);
  return flow;
}
// Reverses mixed_new_flow: pvnd_flow_fini has to run while the flow's memory is still valid, hence
// before free.
void mixed_destroy_flow(struct pvnd_flow *flow) {
  pvnd_flow_fini(flow);
  free(flow);
}
// Both ports carry IP but name different tunnel protocols, VXLAN and GRE.
// FlowsHeldElsewhereAndFlowFailures needs that conflict to make Add-Flow fail with EINVAL.
constexpr struct pvnd_node_desc mixed_desc = [] {
  struct pvnd_node_desc d = {};
  d.type = PVND_NODE_VXLAN;
  d.ports[0] = pvnd_port_type(PVND_ENCAP_IP, 4, PVND_PROTO_VXLAN);
  d.ports[1] = pvnd_port_type(PVND_ENCAP_IP, 4, PVND_PROTO_GRE);
  d.ops.destroy = mixed_destroy;
  d.ops.new_flow = mixed_new_flow;
  d.ops.destroy_flow = mixed_destroy_flow;
  return d;
}();

// ---- Requests ----

typedef ssize_t (*handler_fn)(struct pvnd_control *, struct portvaned_msg *, u32);

// A message buffer: the request is built in it and the reply replaces it.
struct Message {
  // Aligned to 8 because msg() views the bytes as a portvaned_msg. The size is also the default
  // capacity that run passes to a handler.
  alignas(8) u8 bytes[16384];
  struct portvaned_msg *msg() { return reinterpret_cast<struct portvaned_msg *>(bytes); }
  // Zero-filling matters: a field that a test does not set reads as 0, and the whole buffers can
  // be compared with memcmp. The status field carries the operation for requests such as
  // Tune-Groups.
  explicit Message(u32 code, u32 status = 0) {
    memset(bytes, 0, sizeof bytes);
    pvnd_msg_init(msg(), code);
    msg()->status.set(status);
  }
  // After a handler ran this is the code of the reply, or still that of the request when nothing
  // was written, which is how tests tell the two apart.
  u32 code() { return msg()->code.get(); }
};

// The three addresses differ in the last byte alone. Tests need separate clients because the same
// client and BSSID give the same flow id, even on two nodes.
const u8 CLIENT[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 OTHER_CLIENT[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
const u8 THIRD_CLIENT[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x77};

// Gives each test a fresh daemon state and calls the handlers directly, without a dispatcher. The
// helpers build a request, pass it through run and check the code of a successful reply.
class ObjectRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_table_state("objreq");
    ASSERT_NE(state->server, nullptr);
    // Registration returns the descriptor that was there before. All three are kept, as the
    // registry outlives the test and TearDown has to put them back.
    saved_ether = pvnd_dev_register_kind(PVND_ENCAP_ETHERNET, &ether_kind);
    saved_ip = pvnd_dev_register_kind(PVND_ENCAP_IP, &ip_kind);
    // Emptying this entry makes a Radiotap device a valid request that this daemon cannot serve,
    // the EOPNOTSUPP case of AddDeviceFailuresChangeNothing.
    saved_radiotap = pvnd_dev_register_kind(PVND_ENCAP_RADIOTAP, nullptr);
    saved_output = log_output;
    saved_config = log_config;
    // Log lines go to the capture that was_logged and logged read. The configuration was copied as
    // a whole before, so the changes to modules and level below can be undone in one assignment.
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 1;
    logged.clear();
    destroyed_devices = 0;
    deleted_sockets = 0;
    clock_update();
  }
  // googletest calls this even after a failed ASSERT ended the test early, so the process-wide
  // registry and log settings do not leak into the next test. The state is freed while the kinds
  // of the test are still registered.
  void TearDown() override {
    free_table_state(state);
    pvnd_dev_register_kind(PVND_ENCAP_ETHERNET, saved_ether);
    pvnd_dev_register_kind(PVND_ENCAP_IP, saved_ip);
    pvnd_dev_register_kind(PVND_ENCAP_RADIOTAP, saved_radiotap);
    log_output = saved_output;
    log_config = saved_config;
  }

  // Run a handler as the dispatcher does: errno cleared, the result, and
  // errno when it failed (0 otherwise).
  ssize_t run(handler_fn handler, Message &m, u32 capacity = sizeof(Message::bytes)) {
    // Clearing errno first keeps a value left by an earlier call from being taken for this
    // handler's error.
    errno = 0;
    ssize_t result = handler(state, m.msg(), capacity);
    // Overwritten by each request, so a test has to check error before it sends another one. After
    // a loop it belongs to the last request of the loop.
    error = result < 0 ? errno : 0;
    return result;
  }

  // A success returns 160, the 8-byte message header plus a device record of 152. The
  // encapsulation travels in the port type, with the address family and protocol left 0.
  ssize_t add_device(u32 ifindex, u8 encap) {
    Message m(PVND_MSG_ADD_DEVICE);
    m.msg()->u.device.ifindex.set(ifindex);
    m.msg()->u.device.port.type.set(pvnd_port_type(encap, 0, 0));
    ssize_t r = run(pvnd_ctl_cmd_add_device, m);
    if (r > 0) {
      // The helpers use EXPECT and not ASSERT because a googletest ASSERT returns without a value
      // and cannot stand in a function that returns one.
      EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_NEW_DEVICE));
      EXPECT_EQ(m.msg()->u.device.ifindex.get(), ifindex);
    }
    return r;
  }
  // Works for Get-Device as well as Remove-Device, although the code is always that of the latter:
  // both read the same dev_ref, and calling the handler directly means no dispatch by code takes
  // place.
  ssize_t dev_request(handler_fn handler, u32 ifindex, u32 capacity = sizeof(Message::bytes)) {
    Message m(PVND_MSG_REMOVE_DEVICE);
    m.msg()->u.dev_ref.ifindex.set(ifindex);
    return run(handler, m, capacity);
  }

  // Add-Node of a record; the index of the node in the reply, or -1.
  long add_node(u8 type, std::initializer_list<std::pair<unsigned, u32>> ports = {}, u32 param = 0, u8 flags = 0) {
    // The pairs in ports are port number and interface: {{1, 5}} attaches port 1 to device 5.
    // Ports not listed keep interface 0 and stay unattached.
    Message m(PVND_MSG_ADD_NODE);
    struct pvnd_node_mib &mib = m.msg()->u.add_node.node;
    mib.type = type;
    mib.flags = flags;
    mib.param.set(param);
    for (auto [port, ifindex] : ports)
      mib.ifindexes[port].set(ifindex);
    if (run(pvnd_ctl_cmd_add_node, m) < 0)
      return -1;
    EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_NEW_NODE));
    // Equal requests return the index of the node that exists, so a caller can tell a retained
    // node from a new one by comparing indexes.
    return m.msg()->u.node.index.get();
  }
  // Shared by Remove-Node and Get-Node, which both name the node by index in node_ref.
  ssize_t node_request(handler_fn handler, u32 index, u32 capacity = sizeof(Message::bytes)) {
    Message m(PVND_MSG_REMOVE_NODE);
    m.msg()->u.node_ref.node.set(index);
    return run(handler, m, capacity);
  }

  // Add-Flow of the client on a node; the flow id of the reply.
  bool add_flow(u32 node, const u8 *client, struct pvnd_fid *fid, u16 vlan = 0) {
    // The flow id is not part of the request; the daemon derives it and the reply reports it. With
    // the same client on the same node, a second call yields the same id and just adds a user.
    Message m(PVND_MSG_ADD_FLOW);
    m.msg()->u.flow.node.set(node);
    memcpy(m.msg()->u.flow.pvnClientMAC, client, 6);
    m.msg()->u.flow.vlan.set(vlan);
    if (run(pvnd_ctl_cmd_add_flow, m) < 0)
      return false;
    EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_NEW_FLOW));
    // Callers that expect a failure or do not need the id pass nullptr.
    if (fid)
      *fid = m.msg()->u.flow.fid;
    return true;
  }
  // The id alone names the flow; no node is given.
  ssize_t fid_request(handler_fn handler, const struct pvnd_fid &fid, u32 capacity = sizeof(Message::bytes)) {
    Message m(PVND_MSG_REMOVE_FLOW);
    m.msg()->u.fid = fid;
    return run(handler, m, capacity);
  }

  // These three look objects up straight in the state's table, so tests can inspect counts without
  // sending a request. They return null once the object has left the table.
  struct pvnd_dev *device(u32 ifindex) { return pvnd_table_find_device(state->table, ifindex); }
  struct pvnd_node *node(u32 index) { return pvnd_table_find_node(state->table, index); }
  struct pvnd_flow *flow(const struct pvnd_fid &fid) {
    // The lookup works on a copy, so the caller's const id cannot be altered through the pointer.
    struct pvnd_fid id = fid;
    return pvnd_table_find_flow(state->table, &id);
  }

  struct pvnd_control *state = nullptr;
  int error = 0;
  const struct pvnd_dev_desc *saved_ether, *saved_ip, *saved_radiotap;
  log_output_fn saved_output;
  struct log_config saved_config;
};

// ---- Devices ----

TEST_F(ObjectRequests, DeviceUsersAndReferences) {
  // Collects the Delete messages that the state sends out. They are separate from the
  // Delete-Device reply, which the requester gets even if the device lives on.
  Subscriber deletes(&state->delete_subs);
  ASSERT_EQ(add_device(5, PVND_ENCAP_ETHERNET), 160);
  EXPECT_TRUE(was_logged("Created device 5 encap Ethernet"));
  ASSERT_EQ(add_device(5, PVND_ENCAP_ETHERNET), 160);
  EXPECT_TRUE(was_logged("Retained device 5 encap Ethernet"));
  // All users together account for one reference: two Add-Device requests give 2 users but a
  // _refcount of 1. Further references come from nodes and sockets.
  EXPECT_EQ(device(5)->users, 2u);
  EXPECT_EQ(device(5)->_refcount, 1);
  // Another encapsulation on the same interface.
  EXPECT_EQ(add_device(5, PVND_ENCAP_IP), -1);
  EXPECT_EQ(error, EEXIST);

  // Users go from 2 to 1, so the log says Released and the device stays.
  EXPECT_EQ(dev_request(pvnd_ctl_cmd_remove_device, 5), 160);
  EXPECT_TRUE(was_logged("Released device 5 encap Ethernet"));
  ASSERT_NE(device(5), nullptr);

  // A node attached to the device holds it beyond its last user.
  long n = add_node(PVND_NODE_NULL, {{1, 5}});
  ASSERT_GT(n, 0);
  EXPECT_EQ(device(5)->_refcount, 2);
  Message m(PVND_MSG_REMOVE_DEVICE);
  m.msg()->u.dev_ref.ifindex.set(5);
  // Takes the last user and its reference: _refcount goes from 2 to 1, and the remaining one is
  // the node's. The requester is told Deleted all the same.
  EXPECT_EQ(run(pvnd_ctl_cmd_remove_device, m), 160);
  EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_DELETE_DEVICE));
  EXPECT_EQ(m.msg()->u.device.ifindex.get(), 5u);
  EXPECT_TRUE(was_logged("Deleted device 5 encap Ethernet"));
  ASSERT_NE(device(5), nullptr);
  // EALREADY means the device exists but has no users left to remove; ENODEV, further down, means
  // it is gone from the table.
  EXPECT_EQ(dev_request(pvnd_ctl_cmd_remove_device, 5), -1);
  EXPECT_EQ(error, EALREADY);
  // Get-Device still answers for a device without users. Its 168 bytes are 16 for the header and
  // the record count plus one record of 152.
  EXPECT_EQ(dev_request(pvnd_ctl_cmd_get_device, 5), 168);
  // Subscribers hear of the deletion when the device is really destroyed, not when its last user
  // leaves.
  EXPECT_TRUE(deletes.codes().empty());

  // The node goes, and the device with it.
  EXPECT_EQ(node_request(pvnd_ctl_cmd_remove_node, static_cast<u32>(n)), 352);
  EXPECT_EQ(device(5), nullptr);
  EXPECT_EQ(destroyed_devices, 1u);
  // The order is part of the check: the node is reported first, and releasing its port then drops
  // the last reference on the device.
  EXPECT_EQ(deletes.codes(), (std::vector<u32>{PVND_MSG_DELETE_NODE, PVND_MSG_DELETE_DEVICE}));
  EXPECT_EQ(dev_request(pvnd_ctl_cmd_remove_device, 5), -1);
  EXPECT_EQ(error, ENODEV);
  EXPECT_EQ(dev_request(pvnd_ctl_cmd_get_device, 5), -1);
  EXPECT_EQ(error, ENODEV);
}

TEST_F(ObjectRequests, AddDeviceFailuresChangeNothing) {
  struct {
    u32 ifindex;
    u8 encap;
    int error;
  } cases[] = {
      {7, PVND_ENCAP_DOT11, EINVAL},       // no device has this encapsulation
      {7, PVND_ENCAP_NONE, EINVAL},
      {7, PVND_ENCAP_RADIOTAP, EOPNOTSUPP},  // no such kind in this daemon
      {1001, PVND_ENCAP_ETHERNET, ENODEV},   // the constructor's own errno
  };
  // Interface 7 is free and would be accepted by test_create, so the first three refusals can come
  // from nothing but the encapsulation.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ifindex << " encap " << int(c.encap));
    EXPECT_EQ(add_device(c.ifindex, c.encap), -1);
    EXPECT_EQ(error, c.error);
  }
  // A refused request must leave neither a device in the table nor a log line that claims one was
  // created.
  EXPECT_EQ(pvnd_table_count_devices(state->table), 0u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(ObjectRequests, TuneAndDumpDevices) {
  ASSERT_GT(add_device(3, PVND_ENCAP_ETHERNET), 0);
  ASSERT_GT(add_device(4, PVND_ENCAP_IP), 0);
  struct {
    u32 ifindex;
    u8 rx_queues;
    ssize_t result;
    int error;
  } cases[] = {
      {4, 6, 160, 0},
      {4, 0, -1, ERANGE},      // the kind's own failure
      {3, 6, -1, EOPNOTSUPP},  // a kind that cannot be tuned
      {9, 6, -1, ENODEV},
  };
  // The order of the cases matters: device 4 is first tuned to 6 and then refused 0, and the check
  // after the loop finds 6 still in place.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ifindex);
    Message m(PVND_MSG_TUNE_DEVICE);
    m.msg()->u.device.ifindex.set(c.ifindex);
    m.msg()->u.device.rx_queues = c.rx_queues;
    EXPECT_EQ(run(pvnd_ctl_cmd_tune_device, m), c.result);
    EXPECT_EQ(error, c.error);
    if (c.result > 0) {
      EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_NEW_DEVICE));
      EXPECT_EQ(m.msg()->u.device.rx_queues, 6);
    }
  }
  EXPECT_TRUE(was_logged("Tuned device 4 encap IP"));
  EXPECT_EQ(device(4)->mib.rx_queues, 6);

  Message dump(PVND_MSG_DUMP_DEVICES);
  // Two records need 16 + 2 * 152 = 320 bytes. With room for 100 the handler returns 320 and
  // writes nothing, so the caller can retry with a buffer of that size.
  EXPECT_EQ(run(pvnd_ctl_cmd_dump_devices, dump, 100), 16 + 2 * 152);
  EXPECT_EQ(dump.code(), static_cast<u32>(PVND_MSG_DUMP_DEVICES));  // untouched
  ASSERT_EQ(run(pvnd_ctl_cmd_dump_devices, dump), 16 + 2 * 152);
  EXPECT_EQ(dump.code(), static_cast<u32>(PVND_MSG_DEVICES));
  EXPECT_EQ(dump.msg()->u.devices.num_mibs.get(), 2u);
  // The order of a dump is not promised, so the test adds the two interface numbers: 3 + 4 = 7 in
  // either order.
  u32 a = dump.msg()->u.devices.mibs[0].ifindex.get(), b = dump.msg()->u.devices.mibs[1].ifindex.get();
  EXPECT_EQ(a + b, 7u);
}

// ---- Sockets ----

struct pvnd_sock_mib sock_record(u32 ifindex, u8 proto, u16 port) {
  struct pvnd_sock_mib mib = {};
  mib.addr.sin.sin_family = AF_INET;
  mib.addr.sin.sin_port = htons(port);
  mib.addr.sin.sin_addr.s_addr = htonl(0x7f000001);
  mib.proto = proto;
  mib.ifindex.set(ifindex);
  return mib;
}

TEST_F(ObjectRequests, SocketUsersAndReferences) {
  ASSERT_GT(add_device(4, PVND_ENCAP_IP), 0);
  ASSERT_GT(add_device(3, PVND_ENCAP_ETHERNET), 0);
  // Success is 88 bytes, the 8-byte header and a socket record of 80, both for a new socket and
  // for a retained one.
  auto add = [&](const struct pvnd_sock_mib &mib) {
    Message m(PVND_MSG_ADD_SOCKET);
    m.msg()->u.socket = mib;
    ssize_t r = run(pvnd_ctl_cmd_add_socket, m);
    if (r > 0) {
      EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_NEW_SOCKET));
    }
    return r;
  };
  // Sends just the address of the record: Get-Socket and Remove-Socket identify a socket by it,
  // without interface or protocol.
  auto by_address = [&](handler_fn handler, const struct pvnd_sock_mib &mib, u32 capacity = 16384) {
    Message m(PVND_MSG_REMOVE_SOCKET);
    m.msg()->u.sockaddr = mib.addr;
    return run(handler, m, capacity);
  };

  const auto vxlan = sock_record(4, PVND_PROTO_VXLAN, 4789);
  ASSERT_EQ(add(vxlan), 88);
  EXPECT_TRUE(was_logged("Created socket test4 inet 127.0.0.1:4789 proto 802.3/VXLAN")) << logged.back();
  ASSERT_EQ(add(vxlan), 88);
  EXPECT_TRUE(was_logged("Retained socket test4 inet 127.0.0.1:4789 proto 802.3/VXLAN"));
  struct pvnd_sock *sock = pvnd_table_find_socket(state->table, &vxlan.addr);
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(sock->users, 2u);
  EXPECT_EQ(sock->_refcount, 1);
  // One reference for the users of device 4 and one for the socket. It drops back to 1 when the
  // socket is deleted below.
  EXPECT_EQ(device(4)->_refcount, 2);  // the socket holds its device

  struct {
    const char *name;
    struct pvnd_sock_mib mib;
    int error;
  } refused[] = {
      {"another protocol", sock_record(4, PVND_PROTO_DOT11_UDP, 4789), EEXIST},
      {"another device", [&] {
         // Same address and protocol as the existing socket, but on device 3. An address belongs
         // to one socket, so this is EEXIST and not a second socket.
         auto m = vxlan;
         m.ifindex.set(3);
         return m;
       }(), EEXIST},
      {"no such device", sock_record(9, PVND_PROTO_VXLAN, 4790), ENODEV},
      {"static sockets only", sock_record(3, PVND_PROTO_VXLAN, 4790), EOPNOTSUPP},
      {"refused by the kind", sock_record(4, PVND_PROTO_GENEVE, 6081), EPROTONOSUPPORT},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add(c.mib), -1);
    EXPECT_EQ(error, c.error);
  }
  // None of the refused requests may leave a socket behind, nor may any of them remove the first.
  EXPECT_EQ(pvnd_table_count_sockets(state->table), 1u);

  EXPECT_EQ(by_address(pvnd_ctl_cmd_get_socket, vxlan, 95), 96);
  EXPECT_EQ(by_address(pvnd_ctl_cmd_get_socket, vxlan), 96);
  // One byte short of 88. The needed length comes back as a positive result, but the user must not
  // be taken, or a retry with a larger buffer would remove two.
  EXPECT_EQ(by_address(pvnd_ctl_cmd_remove_socket, vxlan, 87), 88);
  EXPECT_EQ(sock->users, 2u);
  EXPECT_EQ(by_address(pvnd_ctl_cmd_remove_socket, vxlan), 88);
  EXPECT_TRUE(was_logged("Released socket test4 inet 127.0.0.1:4789 proto 802.3/VXLAN"));
  // The second user was the last, so this frees the socket through test_delsock. The pointer sock
  // is stale from here on.
  EXPECT_EQ(by_address(pvnd_ctl_cmd_remove_socket, vxlan), 88);
  EXPECT_TRUE(was_logged("Deleted socket test4 inet 127.0.0.1:4789 proto 802.3/VXLAN"));
  EXPECT_EQ(deleted_sockets, 1u);
  EXPECT_EQ(device(4)->_refcount, 1);
  EXPECT_EQ(by_address(pvnd_ctl_cmd_remove_socket, vxlan), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(by_address(pvnd_ctl_cmd_get_socket, vxlan), -1);
  EXPECT_EQ(error, ENOENT);

  // GRE endpoints are keyed without their port.
  ASSERT_EQ(add(sock_record(4, PVND_PROTO_GRE, 1234)), 88);
  // Added with port 1234 yet found with IPPROTO_GRE in the port field, which shows that the port
  // given to Add-Socket does not become part of the key.
  EXPECT_EQ(by_address(pvnd_ctl_cmd_get_socket, sock_record(4, PVND_PROTO_GRE, IPPROTO_GRE)), 96);
}

TEST_F(ObjectRequests, StaticSocketsCountUsersOnly) {
  ASSERT_GT(add_device(600, PVND_ENCAP_IP), 0);
  const auto own = sock_record(600, PVND_PROTO_DOT11_UDP, 600);
  // Present before any Add-Socket, because test_create set it up together with device 600.
  struct pvnd_sock *sock = pvnd_table_find_socket(state->table, &own.addr);
  ASSERT_NE(sock, nullptr);
  for (int i = 0; i < 2; i++) {
    Message m(PVND_MSG_ADD_SOCKET);
    m.msg()->u.socket = own;
    ASSERT_EQ(run(pvnd_ctl_cmd_add_socket, m), 88);
  }
  EXPECT_EQ(sock->users, 2u);
  // Add-Socket counts users on a static socket but leaves its _refcount at -1. Its lifetime is
  // that of the device.
  EXPECT_EQ(sock->_refcount, -1);
  // Two users were added and three removals are tried: users go 2, 1, 0, and the third fails. The
  // error checked after the loop is the one of that third request.
  for (int i = 0; i < 3; i++) {
    Message m(PVND_MSG_REMOVE_SOCKET);
    m.msg()->u.sockaddr = own.addr;
    EXPECT_EQ(run(pvnd_ctl_cmd_remove_socket, m), i < 2 ? 88 : -1);
  }
  EXPECT_EQ(error, EALREADY);
  EXPECT_EQ(sock->_refcount, -1);
  // Losing the last user does not take a static socket out of the table, and test_delsock is not
  // called for it. That is why the extra removal gives EALREADY and not ENOENT.
  EXPECT_EQ(pvnd_table_find_socket(state->table, &own.addr), sock);
  EXPECT_EQ(deleted_sockets, 0u);
}

// ---- Nodes ----

TEST_F(ObjectRequests, NodeUsersAndEqualConfigurations) {
  ASSERT_GT(add_device(3, PVND_ENCAP_ETHERNET), 0);
  long a = add_node(PVND_NODE_NULL, {{0, 3}});
  ASSERT_EQ(a, 1);
  EXPECT_TRUE(was_logged("Created node 1 type Null"));
  // A second Add-Node with an equal configuration joins the existing node instead of making a
  // twin: the index stays 1 and the users rise to 2.
  EXPECT_EQ(add_node(PVND_NODE_NULL, {{0, 3}}), a);
  EXPECT_TRUE(was_logged("Retained node 1 type Null"));
  EXPECT_EQ(node(1)->users, 2u);
  EXPECT_EQ(node(1)->_refcount, 1);
  // Another parameter or type makes another node.
  EXPECT_EQ(add_node(PVND_NODE_NULL, {{0, 3}}, 9), 2);
  EXPECT_EQ(add_node(PVND_NODE_POLICER, {}, 0, pvnNodePromisc), 3);
  EXPECT_TRUE(was_logged("Created node 3 type Policer"));
  EXPECT_EQ(node(3)->mib.flags & pvnNodePromisc, pvnNodePromisc);

  // Of the two users this takes the first, and node 1 stays. The next request takes the second and
  // the index stops resolving.
  EXPECT_EQ(node_request(pvnd_ctl_cmd_remove_node, 1), 352);
  EXPECT_TRUE(was_logged("Released node 1 type Null"));
  EXPECT_EQ(node_request(pvnd_ctl_cmd_remove_node, 1), 352);
  EXPECT_TRUE(was_logged("Deleted node 1 type Null"));
  EXPECT_EQ(node(1), nullptr);
  EXPECT_EQ(node_request(pvnd_ctl_cmd_remove_node, 1), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(node_request(pvnd_ctl_cmd_get_node, 1), -1);
  EXPECT_EQ(error, ENOENT);
  // The device went back to its own user's reference.
  EXPECT_EQ(device(3)->_refcount, 2);  // node 2 still holds it
}

TEST_F(ObjectRequests, AddNodeFailuresLeaveNoNodeBehind) {
  ASSERT_GT(add_device(3, PVND_ENCAP_ETHERNET), 0);
  ASSERT_GT(add_device(4, PVND_ENCAP_IP), 0);
  Subscriber deletes(&state->delete_subs);
  struct {
    const char *name;
    u8 type;
    std::vector<std::pair<unsigned, u32>> ports;
    int error;
  } cases[] = {
      {"no such device", PVND_NODE_NULL, {{0, 3}, {1, 77}}, ENODEV},
      {"port not in use", PVND_NODE_NULL, {{2, 3}}, EINVAL},
      {"encapsulation mismatch", PVND_NODE_POLICER, {{0, 4}}, EINVAL},
      {"one device on two ports", PVND_NODE_NULL, {{0, 3}, {1, 3}}, EBUSY},
      {"type out of range", PVND_NODE_TYPES, {}, EINVAL},
      {"radio node without a BSS interface", PVND_NODE_RADIO, {}, ENXIO},
      {"PMTU node without an IP peer", PVND_NODE_PMTU, {}, EINVAL},
  };
  // The seven cases share one state, so a leftover from one would show in the next as a wrong
  // count.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Message m(PVND_MSG_ADD_NODE);
    m.msg()->u.add_node.node.type = c.type;
    for (auto [port, ifindex] : c.ports)
      m.msg()->u.add_node.node.ifindexes[port].set(ifindex);
    EXPECT_EQ(run(pvnd_ctl_cmd_add_node, m), -1);
    EXPECT_EQ(error, c.error);
    // Holds for each refusal, also for those where port 0 names device 3 and the trouble is with
    // port 1: a reference taken for the first port has to be given back.
    EXPECT_EQ(pvnd_table_count_nodes(state->table), 0u);
    EXPECT_EQ(device(3)->_refcount, 1);
  }
  // Nodes that were made and given up told the Delete subscribers.
  EXPECT_EQ(deletes.codes().size(), 4u);
}

// ---- Lengths needed for small buffers ----

TEST_F(ObjectRequests, SmallBuffersGetTheLengthNeededAndNothingChanges) {
  // Two users of everything, so that the Remove requests that fit take one.
  struct pvnd_fid fid, other;
  // Added once, outside the loop, because no case below removes it. It carries the socket and
  // makes the second record of Dump-Devices.
  ASSERT_GT(add_device(4, PVND_ENCAP_IP), 0);
  for (int i = 0; i < 2; i++) {
    ASSERT_GT(add_device(3, PVND_ENCAP_ETHERNET), 0);
    ASSERT_EQ(add_node(PVND_NODE_POLICER, {{0, 3}}), 1);
    ASSERT_TRUE(add_flow(1, CLIENT, &fid));
    Message m(PVND_MSG_ADD_SOCKET);
    m.msg()->u.socket = sock_record(4, PVND_PROTO_VXLAN, 4789);
    ASSERT_EQ(run(pvnd_ctl_cmd_add_socket, m), 88);
  }
  // A second node and flow make the dumps return two records, so their lengths prove that the
  // record size is multiplied.
  ASSERT_EQ(add_node(PVND_NODE_NULL), 2);
  ASSERT_TRUE(add_flow(2, OTHER_CLIENT, &other));  // one id per client and BSSID
  const u8 group[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
  // Without a joined group Get-Groups would have nothing to report. One group makes the reply 12 +
  // 6 = 18 bytes.
  ASSERT_EQ(pvnd_flow_join_group(flow(fid), group), 0);
  const auto vxlan = sock_record(4, 0, 4789);

  // The lengths follow a pattern: Remove replies are 8 bytes plus one record, Get and Dump replies
  // 16 plus their records. For a node of 344 bytes that is 352, 360 and, for a dump of two, 16 +
  // 688 = 704.
  struct {
    const char *name;
    handler_fn handler;
    std::function<void(Message &)> build;
    u32 needed;
  } cases[] = {
      {"Remove-Device", pvnd_ctl_cmd_remove_device, [](Message &m) { m.msg()->u.dev_ref.ifindex.set(3); }, 160},
      {"Get-Device", pvnd_ctl_cmd_get_device, [](Message &m) { m.msg()->u.dev_ref.ifindex.set(3); }, 168},
      {"Dump-Devices", pvnd_ctl_cmd_dump_devices, [](Message &) {}, 16 + 2 * 152},
      {"Remove-Socket", pvnd_ctl_cmd_remove_socket, [&](Message &m) { m.msg()->u.sockaddr = vxlan.addr; }, 88},
      {"Get-Socket", pvnd_ctl_cmd_get_socket, [&](Message &m) { m.msg()->u.sockaddr = vxlan.addr; }, 96},
      {"Dump-Sockets", pvnd_ctl_cmd_dump_sockets, [](Message &) {}, 16 + 80},
      {"Remove-Node", pvnd_ctl_cmd_remove_node, [](Message &m) { m.msg()->u.node_ref.node.set(1); }, 352},
      {"Get-Node", pvnd_ctl_cmd_get_node, [](Message &m) { m.msg()->u.node_ref.node.set(1); }, 360},
      {"Dump-Nodes", pvnd_ctl_cmd_dump_nodes, [](Message &) {}, 16 + 2 * 344},
      {"Remove-Flow", pvnd_ctl_cmd_remove_flow, [&](Message &m) { m.msg()->u.fid = fid; }, 416},
      {"Get-Flow", pvnd_ctl_cmd_get_flow, [&](Message &m) { m.msg()->u.fid = fid; }, 424},
      {"Dump-Flow", pvnd_ctl_cmd_dump_flows, [](Message &) {}, 16 + 2 * 408},
      {"Get-Groups", pvnd_ctl_cmd_get_groups, [&](Message &m) { m.msg()->u.fid = fid; }, 12 + 6},
      {"Get-Quota", pvnd_ctl_cmd_get_quota,
       [&](Message &m) {
         // Get-Quota is the one case here that names both the node and the flow.
         m.msg()->u.flow_ref.node.set(1);
         m.msg()->u.flow_ref.fid = fid;
       },
       32},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The code of the Status message is none of the replies expected here, so a reply written too
    // early would show in the comparison.
    Message m(PVND_MSG_STATUS);
    c.build(m);
    // Kept aside before the first call, both to prove the request was not altered and to repeat it
    // from the same bytes.
    Message copy = m;
    EXPECT_EQ(run(c.handler, m, c.needed - 1), static_cast<ssize_t>(c.needed));
    EXPECT_EQ(memcmp(copy.bytes, m.bytes, sizeof m.bytes), 0) << "the request was changed";
    Message again = copy;
    // A buffer of exactly the needed size has to be enough, so the limit is tested from both
    // sides: needed - 1 fails to fit, needed fits.
    EXPECT_EQ(run(c.handler, again, c.needed), static_cast<ssize_t>(c.needed));
  }
  // The Remove requests that fitted took one user each.
  EXPECT_EQ(device(3)->users, 1u);
  EXPECT_EQ(pvnd_table_find_socket(state->table, &vxlan.addr)->users, 1u);
  EXPECT_EQ(node(1)->users, 1u);
  EXPECT_EQ(flow(fid)->users, 1u);
}

// ---- Flows ----

TEST_F(ObjectRequests, FlowUsersAndTheirLogLines) {
  ASSERT_EQ(add_node(PVND_NODE_NULL), 1);
  // Subscribes at the node and not at the state: this list receives the Delete messages of the
  // node's flows.
  Subscriber deletes(&node(1)->delete_subs);
  struct pvnd_fid fid, again;
  ASSERT_TRUE(add_flow(1, CLIENT, &fid, 7));
  struct pvnd_fid expected;
  // The expected id is computed from the node's record and the client, without the VLAN. That is
  // why the Add-Flow with VLAN 8 below still meets the flow made with VLAN 7.
  pvnd_flow_fid(&expected, &node(1)->mib, CLIENT, 0);
  EXPECT_EQ(fid, expected);
  char line[64];
  snprintf(line, sizeof line, PVND_FID_FMT, PVND_FID_ARGS(fid));
  const std::string id = line;
  EXPECT_TRUE(was_logged("Created flow " + id));
  ASSERT_TRUE(add_flow(1, CLIENT, &again, 8));
  EXPECT_EQ(again, fid);
  EXPECT_TRUE(was_logged("Retained flow " + id));
  ASSERT_NE(flow(fid), nullptr);
  EXPECT_EQ(flow(fid)->users, 2u);
  EXPECT_EQ(flow(fid)->mib.vlan.get(), 8);  // each Add-Flow tunes the flow
  EXPECT_EQ(flow(fid)->mib.node.get(), 1u);
  EXPECT_TRUE(list_isempty(&state->flows));  // its traffic goes through the daemon
  // Tuning re-indexes the flow: its Delete-Flow, and no more.
  EXPECT_EQ(deletes.codes(), (std::vector<u32>{PVND_MSG_DELETE_FLOW, PVND_MSG_DELETE_FLOW}));

  EXPECT_EQ(fid_request(pvnd_ctl_cmd_remove_flow, fid), 416);
  EXPECT_TRUE(was_logged("Released flow " + id));
  EXPECT_EQ(fid_request(pvnd_ctl_cmd_remove_flow, fid), 416);
  EXPECT_TRUE(was_logged("Deleted flow " + id));
  EXPECT_EQ(flow(fid), nullptr);
  // Lists one message and not three: codes() returns what has arrived since it was last called.
  EXPECT_EQ(deletes.codes(), (std::vector<u32>{PVND_MSG_DELETE_FLOW}));
  EXPECT_EQ(fid_request(pvnd_ctl_cmd_remove_flow, fid), -1);
  EXPECT_EQ(error, ENOENT);
  // The flow's hold on its node ended with it; what is left is the one reference for the node's
  // users.
  EXPECT_EQ(node(1)->_refcount, 1);
}

TEST_F(ObjectRequests, FlowsHeldElsewhereAndFlowFailures) {
  ASSERT_EQ(add_node(PVND_NODE_NULL), 1);
  // The parameter 5 is there to keep the request from matching node 1, which would return index 1
  // again.
  ASSERT_EQ(add_node(PVND_NODE_NULL, {}, 5), 2);
  struct pvnd_fid fid;
  pvnd_flow_fid(&fid, &node(1)->mib, CLIENT, 0);

  // A flow that traffic made has no users to remove.
  struct pvnd_flow *made = node(1)->ops.new_flow(node(1), node(1)->mib.bssid, CLIENT, &fid);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(fid_request(pvnd_ctl_cmd_remove_flow, fid), -1);
  EXPECT_EQ(error, EALREADY);
  EXPECT_EQ(flow(fid), made);
  // Add-Flow adopts it.
  ASSERT_TRUE(add_flow(1, CLIENT, nullptr));
  // Add-Flow finds the flow by its id and gives it a first user instead of making a second one. It
  // is logged as Created, not Retained, since it had no users before.
  EXPECT_EQ(made->users, 1u);
  EXPECT_TRUE(was_logged(std::string("Created flow ") + [&] {
    // Static so that the text outlives the lambda; the string is put together after the lambda has
    // returned.
    static char t[32];
    return pvnd_fid_format(&fid, t, sizeof t);
  }()));

  // The id node 1 gives another client belongs to a flow of node 2.
  struct pvnd_fid taken;
  pvnd_flow_fid(&taken, &node(1)->mib, OTHER_CLIENT, 0);
  // Puts the id that node 1 would compute for this client on a flow of node 2. Add-Flow on node 1
  // must then refuse, because the flow it finds belongs to another node.
  struct pvnd_flow *theirs = node(2)->ops.new_flow(node(2), node(2)->mib.bssid, OTHER_CLIENT, &taken);
  // Taken just before the failing request, so that the comparison below shows whether the refused
  // Add-Flow kept a reference on node 1.
  s32 refs = node(1)->_refcount;
  EXPECT_FALSE(add_flow(1, OTHER_CLIENT, nullptr));
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(flow(taken), theirs);
  EXPECT_EQ(node(1)->_refcount, refs);

  EXPECT_FALSE(add_flow(9, CLIENT, nullptr));
  EXPECT_EQ(error, ENOENT);

  // Two IP ports with different tunnel protocols give no flow id.
  auto *mixed = static_cast<struct pvnd_node *>(calloc(1, sizeof(struct pvnd_node)));
  pvnd_node_setup(mixed, &mixed_desc, state);
  pvnd_table_add_node(state->table, mixed);
  EXPECT_FALSE(add_flow(static_cast<u32>(pvnd_node_index(mixed)), CLIENT, nullptr));
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(mixed->_refcount, 1);

  // Offloaded ports put the flow on the list that the daemon polls.
  node(2)->mib.ports[1].type.set(static_cast<u16>(node(2)->mib.ports[1].type.get() | PVND_PORT_OFFLOAD));
  struct pvnd_fid polled;
  ASSERT_TRUE(add_flow(2, THIRD_CLIENT, &polled));
  ASSERT_FALSE(list_isempty(&state->flows));
  // The list links flows through flows_link, so list_entry leads from the list element back to the
  // flow that contains it.
  EXPECT_EQ(list_entry(list_head(&state->flows), struct pvnd_flow, flows_link), flow(polled));
  EXPECT_EQ(fid_request(pvnd_ctl_cmd_remove_flow, polled), 416);
  // Removing the last user must also take the flow off the polled list, or the list would point to
  // freed memory.
  EXPECT_TRUE(list_isempty(&state->flows));
  // This flow has no users, so Remove-Flow would answer EALREADY. The test gives it back through
  // the node's own slot.
  node(2)->ops.destroy_flow(theirs);
}

TEST_F(ObjectRequests, TuneGetAndDumpFlows) {
  ASSERT_EQ(add_node(PVND_NODE_NULL), 1);
  struct pvnd_fid a, b;
  ASSERT_TRUE(add_flow(1, CLIENT, &a));
  ASSERT_TRUE(add_flow(1, OTHER_CLIENT, &b));
  // Counters move; Get-Flow and Dump-Flow report them and snapshot them.
  struct pvnd_flow *fa = flow(a);
  // Stands in for traffic. The counters are set directly, and each request below has to copy the
  // current value into the snapshot.
  fa->mib.ports[0].bytes_in.set(5000);
  fa->mib.ports[1].bytes_out.set(4000);

  Message tune(PVND_MSG_TUNE_FLOW);
  tune.msg()->u.flow.fid = a;
  tune.msg()->u.flow.vlan.set(42);
  tune.msg()->u.flow.value.set(0x1234);
  EXPECT_EQ(run(pvnd_ctl_cmd_tune_flow, tune), 416);
  EXPECT_EQ(tune.code(), static_cast<u32>(PVND_MSG_NEW_FLOW));
  EXPECT_EQ(tune.msg()->u.flow.vlan.get(), 42);
  EXPECT_EQ(fa->mib.value.get(), 0x1234u);
  // Tune-Flow takes a snapshot too, like the requests that read: bytes_in was 5000 when its reply
  // was built.
  EXPECT_EQ(fa->snapshot[0].bytes_in, 5000u);
  char line[64];
  EXPECT_TRUE(was_logged(std::string("Tuned flow ") + pvnd_fid_format(&a, line, sizeof line)));
  Message missing(PVND_MSG_TUNE_FLOW);
  // Tune-Flow changes existing flows; unlike Add-Flow it makes none when the lookup fails.
  EXPECT_EQ(run(pvnd_ctl_cmd_tune_flow, missing), -1);
  EXPECT_EQ(error, ENOENT);

  fa->mib.ports[0].bytes_in.set(6000);
  Message get(PVND_MSG_GET_FLOW);
  get.msg()->u.fid = a;
  // A single flow comes back in the form of a list: 16 bytes with a count of 1, then one record of
  // 408.
  ASSERT_EQ(run(pvnd_ctl_cmd_get_flow, get), 424);
  EXPECT_EQ(get.code(), static_cast<u32>(PVND_MSG_FLOWS));
  EXPECT_EQ(get.msg()->u.flows.num_mibs.get(), 1u);
  EXPECT_EQ(get.msg()->u.flows.mibs[0].fid, a);
  EXPECT_EQ(get.msg()->u.flows.mibs[0].ports[0].bytes_in.get(), 6000u);
  // The snapshot has moved from 5000 to 6000, the value that this reply reported.
  EXPECT_EQ(fa->snapshot[0].bytes_in, 6000u);
  // By the id with its halves exchanged too.
  struct pvnd_fid swapped;
  // The id is 12 bytes. Exchanging bytes 0 to 5 with 6 to 11 gives the same flow seen from the
  // other side, and the lookup accepts both forms.
  memcpy(swapped.bytes, a.bytes + 6, 6);
  memcpy(swapped.bytes + 6, a.bytes, 6);
  Message by_swapped(PVND_MSG_GET_FLOW);
  by_swapped.msg()->u.fid = swapped;
  EXPECT_EQ(run(pvnd_ctl_cmd_get_flow, by_swapped), 424);

  fa->mib.ports[1].bytes_out.set(9000);
  Message dump(PVND_MSG_DUMP_FLOW);
  ASSERT_EQ(run(pvnd_ctl_cmd_dump_flows, dump), 16 + 2 * 408);
  EXPECT_EQ(dump.msg()->u.flows.num_mibs.get(), 2u);
  // The dump snapshots the flows it lists, not just the one a request names.
  EXPECT_EQ(fa->snapshot[1].bytes_out, 9000u);
}

TEST_F(ObjectRequests, TuneGroupsOperations) {
  ASSERT_EQ(add_node(PVND_NODE_NULL), 1);
  struct pvnd_fid fid;
  ASSERT_TRUE(add_flow(1, CLIENT, &fid));
  // Two IPv4 multicast addresses, which begin with 01:00:5e, and one of IPv6, which begins with
  // 33:33.
  const u8 g1[6] = {0x01, 0x00, 0x5e, 0, 0, 1}, g2[6] = {0x01, 0x00, 0x5e, 0, 0, 2}, g3[6] = {0x33, 0x33, 0, 0, 0, 3};
  auto tune = [&](u32 op, std::vector<const u8 *> groups) {
    // The operation travels in the status field of the header, and the addresses follow the flow
    // id and their number.
    Message m(PVND_MSG_TUNE_GROUPS, op);
    m.msg()->u.tune_groups.fid = fid;
    m.msg()->u.tune_groups.num_groups.set(static_cast<u32>(groups.size()));
    for (size_t i = 0; i < groups.size(); i++)
      memcpy(m.msg()->u.tune_groups.groups[i], groups[i], 6);
    return run(pvnd_ctl_cmd_tune_groups, m);
  };
  auto groups = [&] {
    Message m(PVND_MSG_GET_GROUPS);
    m.msg()->u.fid = fid;
    ssize_t n = run(pvnd_ctl_cmd_get_groups, m);
    std::vector<u8> last;
    std::vector<std::vector<u8>> out;
    // An empty result stands for a failed request too, so a flow without groups reads as an empty
    // list.
    if (n < 12 || m.code() != PVND_MSG_GROUPS)
      return out;
    // Twelve bytes come before the addresses, and each address takes 6: two groups make 24.
    EXPECT_EQ(static_cast<size_t>(n), 12 + 6 * m.msg()->u.groups.num_macs.get());
    for (u32 i = 0; i < m.msg()->u.groups.num_macs.get(); i++)
      out.emplace_back(m.msg()->u.groups.macs[i], m.msg()->u.groups.macs[i] + 6);
    return out;
  };
  auto mac = [](const u8 *m) { return std::vector<u8>(m, m + 6); };

  // g1 is given twice but listed once, so joining a group again adds nothing. The list keeps the
  // order of joining.
  EXPECT_EQ(tune(PVND_GROUPS_JOIN, {g1, g2, g1}), 0);
  EXPECT_EQ(groups(), (std::vector<std::vector<u8>>{mac(g1), mac(g2)}));
  EXPECT_EQ(tune(PVND_GROUPS_LEAVE, {g1}), 0);
  EXPECT_EQ(groups(), (std::vector<std::vector<u8>>{mac(g2)}));
  // Replace drops the earlier g2 and takes the new list in the order given, g3 before g1.
  EXPECT_EQ(tune(PVND_GROUPS_REPLACE, {g3, g1}), 0);
  EXPECT_EQ(groups(), (std::vector<std::vector<u8>>{mac(g3), mac(g1)}));
  EXPECT_EQ(tune(7, {g2}), 0);  // an unknown operation does nothing
  EXPECT_EQ(groups().size(), 2u);
  // Replacing with no groups is how a requester clears the list.
  EXPECT_EQ(tune(PVND_GROUPS_REPLACE, {}), 0);
  EXPECT_TRUE(groups().empty());
  Message m(PVND_MSG_GET_GROUPS);
  ASSERT_EQ(run(pvnd_ctl_cmd_get_groups, m), -1);
  EXPECT_EQ(error, ENOENT);
}

// ---- Quotas ----

TEST_F(ObjectRequests, QuotaRequestsReachThePolicerOfTheNamedFlow) {
  ASSERT_EQ(add_node(PVND_NODE_POLICER), 1);
  ASSERT_EQ(add_node(PVND_NODE_NULL), 2);
  struct pvnd_fid police, plain;
  ASSERT_TRUE(add_flow(1, CLIENT, &police));
  // A different client is needed here: CLIENT on node 2 would have the id that already belongs to
  // the flow of node 1.
  ASSERT_TRUE(add_flow(2, OTHER_CLIENT, &plain));

  // Fills one field in each of two quotas, the rate in the first and the volume in the second, so
  // that reading them back also shows that the two are not mixed up.
  auto install = [&](u32 node_index, const struct pvnd_fid &fid) {
    Message m(PVND_MSG_INSTALL_QUOTA);
    m.msg()->u.install_quota.node.set(node_index);
    m.msg()->u.install_quota.fid = fid;
    m.msg()->u.install_quota.quotas[0].rate.set(2000000);
    m.msg()->u.install_quota.quotas[1].volume.set(1 << 20);
    return run(pvnd_ctl_cmd_install_quota, m);
  };
  // Node 0 in a request leaves the node to be found from the flow id. A node that is named must be
  // one the flow passes through: node 2 exists, but asking it about the flow of node 1 gives
  // ENOENT.
  struct {
    const char *name;
    u32 node;
    const struct pvnd_fid *fid;
    ssize_t result;
    int error;
  } cases[] = {
      {"the node's flow", 1, &police, 0, 0},
      {"the flow found by the id", 0, &police, 0, 0},
      {"a node outside the flow's chain", 2, &police, -1, ENOENT},
      {"a node without quotas", 2, &plain, -1, EOPNOTSUPP},
      {"no such node", 9, &police, -1, ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install(c.node, *c.fid), c.result);
    EXPECT_EQ(error, c.error);
    Message m(PVND_MSG_GET_QUOTA);
    m.msg()->u.flow_ref.node.set(c.node);
    m.msg()->u.flow_ref.fid = *c.fid;
    // Get-Quota has to agree with Install-Quota on each outcome, with a reply of 32 bytes on
    // success. The error checked next is that of this second request.
    EXPECT_EQ(run(pvnd_ctl_cmd_get_quota, m), c.result == 0 ? 32 : -1);
    EXPECT_EQ(error, c.error);
    if (c.result == 0) {
      EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_QUOTA));
      EXPECT_EQ(m.msg()->u.quota.quotas[0].rate.get(), 2000000u);
      EXPECT_EQ(m.msg()->u.quota.quotas[1].volume.get(), 1u << 20);
    }
  }
}

// ---- Inet ----

// Get-Inet of a device that is no IP device is refused with EOPNOTSUPP
// even when the buffer is too small for the reply: the records are read
// before the length is weighed.
TEST_F(ObjectRequests, GetInetRefusesOtherDevicesWhateverTheCapacity) {
  ASSERT_GT(add_device(3, PVND_ENCAP_ETHERNET), 0);
  // The same device is asked with ample and with short buffers, and the answer must not turn into
  // a positive length. A missing device gives ENOENT here, where Get-Device gives ENODEV.
  struct {
    u32 ifindex;
    u32 capacity;
    int error;
  } cases[] = {
      {3, 16384, EOPNOTSUPP}, {3, 240, EOPNOTSUPP}, {3, 239, EOPNOTSUPP},
      {3, 12, EOPNOTSUPP},    {9, 16384, ENOENT},   {9, 12, ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ifindex << " capacity " << c.capacity);
    Message m(PVND_MSG_GET_INET);
    m.msg()->u.dev_ref.ifindex.set(c.ifindex);
    EXPECT_EQ(run(pvnd_ctl_cmd_get_inet, m, c.capacity), -1);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_GET_INET));  // untouched
  }
}

// ---- Node-specific and station requests ----

// A node type whose control slots record what the handlers pass them.
struct Seen {
  // Kept in a global because the slots are plain function pointers and have no argument for a
  // test's own data. A count of 0 proves that a handler refused before it reached the slot.
  int calls = 0;
  u32 set = 0;
  bool none = false;  // no MAC, host name or URL
  u8 mac[6] = {};
  std::string text;
  u32 op = 0;
  u32 count = 0;
  u32 first = 0;      // first byte of the first entry
  u32 index = 0;      // key index or reason
} seen;

// The fill pattern lets the test check the first and the last byte of the record, so a reply that
// copies too little is noticed.
int rec_get_phy(struct pvnd_node *, struct dot11_phy_mib *phy) {
  seen.calls++;
  memset(phy, 0x5a, sizeof *phy);
  return 0;
}
// Uses another byte than rec_get_phy, so a handler that called the wrong slot would fail the
// check.
int rec_get_hmac(struct pvnd_node *, struct dot11_hmac_mib *hmac) {
  seen.calls++;
  memset(hmac, 0x6b, sizeof *hmac);
  return 0;
}
// Returns the number of MACs in the set whether or not it wrote them; with null macs it just
// counts. Each address is filled with its position: 1 for the first, 2 for the second.
int rec_get_macset(struct pvnd_node *, u32 set, u8 (*macs)[6], u32 capacity) {
  seen.calls++;
  seen.set = set;
  for (u32 i = 0; macs && i < capacity; i++)
    memset(macs[i], static_cast<int>(i + 1), 6);
  return 2;
}
int rec_tune_macset(struct pvnd_node *, u32 set, const u8 *mac, u32 op) {
  seen.calls++;
  seen.set = set;
  seen.none = !mac;
  // The address is copied, since the checks run after the handler has returned and the pointer is
  // good for the call only.
  if (mac)
    memcpy(seen.mac, mac, 6);
  seen.op = op;
  return 0;
}
// Reads host as a C string and so depends on the handler to end it with a NUL within the given
// length.
int rec_tune_hostset(struct pvnd_node *, u32 set, const char *host, u32 op) {
  seen.calls++;
  seen.set = set;
  seen.none = !host;
  seen.text = host ? host : "";
  seen.op = op;
  return 0;
}
int rec_disassociate(struct pvnd_flow *, u16 reason) {
  seen.calls++;
  seen.index = reason;
  return 0;
}
// Writes eight different bytes, 0xf0 to 0xf7, so that a reply in the wrong order or at the wrong
// offset is caught.
int rec_get_key_tsc(struct pvnd_flow *, u8 key_index, u8 *tsc) {
  seen.calls++;
  seen.index = key_index;
  for (int i = 0; i < 8; i++)
    tsc[i] = static_cast<u8>(0xf0 + i);
  return 0;
}
int rec_install_acl(struct pvnd_flow *, const struct macfw_rulespec *rules, u32 count, u32 op) {
  seen.calls++;
  seen.count = count;
  // With a count of 0 there is no first rule, and the pointer is not read.
  seen.first = count ? reinterpret_cast<const u8 *>(rules)[0] : 0;
  seen.op = op;
  return 0;
}
int rec_get_url(struct pvnd_flow *, char *buffer, u32 capacity) {
  seen.calls++;
  if (buffer)
    memcpy(buffer, "http://a.b", std::min<u32>(capacity, 10));
  return 10;
}
// The last argument is not recorded. The text is read up to its NUL, as in rec_tune_hostset.
int rec_install_url(struct pvnd_flow *, const char *url, u32) {
  seen.calls++;
  seen.none = !url;
  seen.text = url ? url : "";
  return 0;
}

// The LMAC slots are left null on purpose of the Get-LMAC case, which expects EOPNOTSUPP from a
// type that has slots but not this one.
constexpr struct pvnd_node_ops rec_ctl = [] {
  struct pvnd_node_ops o = {};
  o.get_phy = rec_get_phy;
  o.get_hmac = rec_get_hmac;
  o.get_macset = rec_get_macset;
  o.tune_macset = rec_tune_macset;
  o.tune_hostset = rec_tune_hostset;
  o.disassociate = rec_disassociate;
  o.get_key_tsc = rec_get_key_tsc;
  o.install_acl = rec_install_acl;
  o.get_url = rec_get_url;
  o.install_url = rec_install_url;
  return o;
}();
// Borrows the node and flow functions of the mixed type, which do plain allocation. What sets it
// apart is ctl, the table of slots that a Null node lacks.
constexpr struct pvnd_node_desc rec_desc = [] {
  struct pvnd_node_desc d = {};
  d.type = PVND_NODE_FILTER;
  d.ports[0] = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
  d.ops.ctl = &rec_ctl;
  d.ops.destroy = mixed_destroy;
  d.ops.new_flow = mixed_new_flow;
  d.ops.destroy_flow = mixed_destroy_flow;
  return d;
}();

TEST_F(ObjectRequests, NodeAndFlowRequestsPassTheirFieldsToTheSlot) {
  ASSERT_GT(add_device(3, PVND_ENCAP_ETHERNET), 0);
  auto *rec = static_cast<struct pvnd_node *>(calloc(1, sizeof(struct pvnd_node)));
  pvnd_node_setup(rec, &rec_desc, state);
  pvnd_table_add_node(state->table, rec);
  const u32 n = static_cast<u32>(pvnd_node_index(rec));
  // Index 0 must not occur, since in flow requests it means that no node is named.
  ASSERT_NE(n, 0u);
  ASSERT_TRUE(add_flow(n, CLIENT, nullptr));
  // At this point the state holds one flow, so the first in the table is the one just added.
  const struct pvnd_fid fid = pvnd_table_first_flow(state->table)->mib.fid;
  const long plain = add_node(PVND_NODE_NULL);  // a type without control slots
  ASSERT_GT(plain, 0);
  // Object requests use one number for nodes and devices: with the PVND_OBJECT_DEVICE bit set, the
  // rest is an interface number, here 3.
  const u32 device = PVND_OBJECT_DEVICE | 3;

  // Returns a builder for the message. The index is captured by value because the builder is
  // called after node_at has returned.
  auto node_at = [](u32 index) { return [index](Message &m) { m.msg()->u.node_ref.node.set(index); }; };
  // Reaches the variable part that follows the fixed fields: offset 20 for a host name, 28 for a
  // URL or the rules.
  auto bytes_at = [](Message &m, size_t offset) { return m.bytes + offset; };
  struct Case {
    const char *name;
    handler_fn handler;
    // build fills the request before the call; check looks at the reply and at seen after it, and
    // may be empty.
    std::function<void(Message &)> build;
    u32 capacity;
    ssize_t result;
    int error;
    // Tells refusals before the slot, 0, from requests that ran it once or, for replies of
    // variable length, twice.
    int calls;  // slot calls
    std::function<void(Message &)> check;
  } cases[] = {
      {"Get-PHY of the node", pvnd_ctl_cmd_get_phy, node_at(n), 16384, 144, 0, 1,
       [](Message &m) {
         EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_PHY));
         EXPECT_EQ(m.bytes[8], 0x5a);
         // Byte 143 is the last of a reply of 144, so the record fills bytes 8 to 143.
         EXPECT_EQ(m.bytes[143], 0x5a);
       }},
      {"Get-PHY of object 0x80000000", pvnd_ctl_cmd_get_phy, node_at(PVND_OBJECT_DEVICE), 16384, -1, ENOENT, 0, {}},
      {"Get-PHY of a missing device", pvnd_ctl_cmd_get_phy, node_at(PVND_OBJECT_DEVICE | 9), 16384, -1, ENOENT, 0, {}},
      {"Get-PHY of a device that is no radio", pvnd_ctl_cmd_get_phy, node_at(device), 16384, -1, EOPNOTSUPP, 0, {}},
      {"Get-LMAC of the node: empty slot", pvnd_ctl_cmd_get_lmac, node_at(n), 16384, -1, EOPNOTSUPP, 0, {}},
      {"Tune-LMAC of a device", pvnd_ctl_cmd_tune_lmac, node_at(device), 16384, -1, EOPNOTSUPP, 0, {}},
      {"Tune-PHY of a missing device", pvnd_ctl_cmd_tune_phy, node_at(9), 16384, -1, ENOENT, 0, {}},
      {"Get-HMAC of a type without slots", pvnd_ctl_cmd_get_hmac, node_at(static_cast<u32>(plain)), 16384, -1,
       EOPNOTSUPP, 0, {}},
      {"Get-HMAC of a missing node", pvnd_ctl_cmd_get_hmac, node_at(99), 16384, -1, ENOENT, 0, {}},
      {"Get-HMAC too small: the size after the slot ran", pvnd_ctl_cmd_get_hmac, node_at(n), 135, 136, 0, 1,
       [](Message &m) { EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_STATUS)); }},
      {"Get-HMAC", pvnd_ctl_cmd_get_hmac, node_at(n), 136, 136, 0, 1,
       [](Message &m) {
         EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_HMAC));
         EXPECT_EQ(m.bytes[135], 0x6b);
       }},
      {"Get-MACSet too small", pvnd_ctl_cmd_get_macset,
       [&](Message &m) {
         // Two MACs need 12 + 2 * 6 = 24 bytes. At 23 the handler has asked the slot for the
         // number, returns 24 and does not call it again.
         node_at(n)(m);
         m.msg()->u.set_ref.set.set(7);
       },
       23, 24, 0, 1, [](Message &) { EXPECT_EQ(seen.set, 7u); }},
      {"Get-MACSet", pvnd_ctl_cmd_get_macset,
       [&](Message &m) {
         node_at(n)(m);
         m.msg()->u.set_ref.set.set(7);
       },
       24, 24, 0, 2,
       [](Message &m) {
         EXPECT_EQ(seen.set, 7u);
         EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_MACSET));
         EXPECT_EQ(m.msg()->u.macset.num_macs.get(), 2u);
         // Byte 12 begins the first MAC, filled with 1, and byte 23 ends the second, filled with
         // 2, so both arrived whole and in order.
         EXPECT_EQ(m.bytes[12], 1);
         EXPECT_EQ(m.bytes[23], 2);
       }},
      {"Tune-MACSet with a MAC", pvnd_ctl_cmd_tune_macset,
       [&](Message &m) {
         node_at(n)(m);
         m.msg()->status.set(PVND_SET_REMOVE);
         m.msg()->u.tune_macset.set.set(3);
         memcpy(m.msg()->u.tune_macset.mac, CLIENT, 6);
       },
       16384, 0, 0, 1,
       [](Message &) {
         EXPECT_EQ(seen.set, 3u);
         EXPECT_FALSE(seen.none);
         EXPECT_EQ(memcmp(seen.mac, CLIENT, 6), 0);
         EXPECT_EQ(seen.op, static_cast<u32>(PVND_SET_REMOVE));
       }},
      {"Tune-MACSet with an all-zero MAC", pvnd_ctl_cmd_tune_macset,
       [&](Message &m) {
         node_at(n)(m);
         // The address is left at zero, and the slot has to receive a null pointer for it and not
         // six zero bytes.
         m.msg()->status.set(PVND_SET_REPLACE);
       },
       16384, 0, 0, 1,
       [](Message &) {
         EXPECT_TRUE(seen.none);
         EXPECT_EQ(seen.op, static_cast<u32>(PVND_SET_REPLACE));
       }},
      {"Tune-Hostset with a name", pvnd_ctl_cmd_tune_hostset,
       [&](Message &m) {
         node_at(n)(m);
         m.msg()->status.set(PVND_SET_ADD);
         m.msg()->u.tune_hostset.set.set(2);
         // Six bytes cover "a.test" and leave out the X. The handler puts the NUL on the last of
         // the six, so the slot sees "a.tes".
         m.msg()->u.tune_hostset.length.set(6);
         memcpy(bytes_at(m, 20), "a.testX", 7);  // the last byte of the 6 is not NUL
       },
       16384, 0, 0, 1,
       [](Message &) {
         EXPECT_FALSE(seen.none);
         EXPECT_EQ(seen.text, "a.tes");
         EXPECT_EQ(seen.set, 2u);
         EXPECT_EQ(seen.op, static_cast<u32>(PVND_SET_ADD));
       }},
      {"Tune-Hostset without a name", pvnd_ctl_cmd_tune_hostset,
       [&](Message &m) {
         node_at(n)(m);
         // The name is in the buffer but the length stays 0, and it is the length that decides:
         // the slot gets null.
         memcpy(bytes_at(m, 20), "a.test", 7);
       },
       16384, 0, 0, 1, [](Message &) { EXPECT_TRUE(seen.none); }},
      {"Disassociate", pvnd_ctl_cmd_disassociate,
       [&](Message &m) {
         // No node is set, so the handler has to find it through the flow id.
         m.msg()->u.reason.fid = fid;
         m.msg()->u.reason.reason.set(0x1234);
       },
       16384, 0, 0, 1, [](Message &) { EXPECT_EQ(seen.index, 0x1234u); }},
      {"Disassociate of a node outside the chain", pvnd_ctl_cmd_disassociate,
       [&](Message &m) {
         // The node exists, but the flow does not pass through it. The request fails before any
         // slot is looked at.
         m.msg()->u.reason.node.set(static_cast<u32>(plain));
         m.msg()->u.reason.fid = fid;
       },
       16384, -1, ENOENT, 0, {}},
      {"Get-Key-TSC", pvnd_ctl_cmd_get_key_tsc,
       [&](Message &m) {
         m.msg()->u.key_ref.node.set(n);
         m.msg()->u.key_ref.fid = fid;
         m.msg()->u.key_ref.key_index = 2;
       },
       16, 16, 0, 1,
       [](Message &m) {
         EXPECT_EQ(seen.index, 2u);
         EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_KEY_TSC));
         for (int i = 0; i < 8; i++)
           EXPECT_EQ(m.bytes[8 + i], 0xf0 + i) << i;
       }},
      {"Install-ACL", pvnd_ctl_cmd_install_acl,
       [&](Message &m) {
         // The handler passes the operation on from the status field as it is.
         m.msg()->status.set(2);
         m.msg()->u.install_acl.fid = fid;
         m.msg()->u.install_acl.num_rules.set(2);
         // Marks the first byte of the first rule; if the slot sees 0x77, the handler handed it
         // the right start of the array.
         m.bytes[28] = 0x77;
       },
       16384, 0, 0, 1,
       [](Message &) {
         EXPECT_EQ(seen.count, 2u);
         EXPECT_EQ(seen.first, 0x77u);
         EXPECT_EQ(seen.op, 2u);
       }},
      {"Get-URL too small", pvnd_ctl_cmd_get_url, [&](Message &m) { m.msg()->u.flow_ref.fid = fid; }, 22, 23, 0, 1,
       {}},
      {"Get-URL", pvnd_ctl_cmd_get_url, [&](Message &m) { m.msg()->u.flow_ref.fid = fid; }, 23, 23, 0, 2,
       [](Message &m) {
         EXPECT_EQ(m.code(), static_cast<u32>(PVND_MSG_URL));
         // The length counts the NUL: 10 characters and 1 make 11, and with 12 bytes before the
         // text the reply is 23.
         EXPECT_EQ(m.msg()->u.url.length.get(), 11u);
         EXPECT_EQ(std::string(m.msg()->u.url.url), "http://a.b");
       }},
      {"Install-URL", pvnd_ctl_cmd_install_url,
       [&](Message &m) {
         m.msg()->u.install_url.fid = fid;
         // Five bytes cover "http:". The last one becomes the NUL, which leaves "http" for the
         // slot.
         m.msg()->u.install_url.length.set(5);
         memcpy(bytes_at(m, 28), "http://", 7);
       },
       16384, 0, 0, 1,
       [](Message &) {
         EXPECT_FALSE(seen.none);
         EXPECT_EQ(seen.text, "http");
       }},
      {"Install-URL without a URL", pvnd_ctl_cmd_install_url,
       [&](Message &m) {
         m.msg()->u.install_url.fid = fid;
         memcpy(bytes_at(m, 28), "http://", 7);
       },
       16384, 0, 0, 1, [](Message &) { EXPECT_TRUE(seen.none); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Message m(PVND_MSG_STATUS);
    c.build(m);
    // Reset after build and right before the handler, so the record holds the slot calls of this
    // case alone.
    seen = Seen();
    EXPECT_EQ(run(c.handler, m, c.capacity), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(seen.calls, c.calls);
    if (c.check)
      c.check(m);
  }
}

}  // namespace

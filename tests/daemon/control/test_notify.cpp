// Subscriptions, notifications and injected packets. The filter and size
// checks run against the portvaned binary; what needs objects runs against
// the daemon state in a child process that holds a few nodes, flows and a
// device of a test type, served on its control socket as the daemon serves
// it, and driven from here through the IPC client.
#include <sys/socket.h>

#include "tests/daemon/ctl_harness.h"
#include "list.h"
#include "log.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"
#include "tests/common/log_capture.h"

using namespace ctltest;

namespace {

bool root() { return geteuid() == 0; }

std::vector<u8> input_event(u32 code, u32 node, const struct pvnd_fid &fid, u8 port, u8 encap, u8 priority,
                            const std::vector<u8> &packet) {
  Msg m(code);
  m.b32(node).raw(fid.bytes, 12).b8(port).b8(encap).b8(priority).raw(packet.data(), packet.size());
  return m.bytes;
}
std::vector<u8> device_event(u32 code, u32 ifindex, u8 encap, u8 priority, const std::vector<u8> &packet) {
  Msg m(code);
  m.b32(ifindex).b8(encap).b8(priority).raw(packet.data(), packet.size());
  return m.bytes;
}

// A packet of n bytes whose first bytes are given.
std::vector<u8> packet_of(size_t n, std::initializer_list<u8> first = {}) {
  std::vector<u8> p(n);
  for (size_t i = 0; i < n; i++)
    p[i] = static_cast<u8>(0x40 + i);
  size_t i = 0;
  for (u8 b : first)
    if (i < n)
      p[i++] = b;
  return p;
}

class Notify : public ::testing::Test {
 protected:
  RunDir dir_;
};

// ---------------------------------------------------------------------------
// Against the binary

TEST_F(Notify, SubscriptionFiltersOfAnyObject) {
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {"-dd"}));
  const std::string refused = "failed to join multicast group: ";
  struct Case {
    const char *what;
    std::vector<u8> filter;
    bool accepted;
    std::string logged;
  } cases[] = {
      {"6 bytes", {0, 4, 0, 0, 0, 0}, false, "Discarding short control command 6 bytes"},
      {"8 bytes", {0, 4, 0, 0, 0, 0, 0, 0}, false, "Discarding short control command 8 bytes"},
      {"Update of all", sub_filter(PORTVANED_EVENT_UPDATE, 0, 0), true, "Subscribe Update global"},
      {"Delete of all, port ignored", sub_filter(PORTVANED_EVENT_DELETE, 0, 9), true, "Subscribe Delete global"},
      {"Private of all", sub_filter(PORTVANED_EVENT_PRIVATE, 0, 0), true, "Subscribe Private global"},
      {"Input of all", sub_filter(PORTVANED_EVENT_INPUT, 0, 0), false, refused + strerror(EINVAL)},
      {"Divert of all", sub_filter(PORTVANED_EVENT_DIVERT, 0, 0), false, refused + strerror(EINVAL)},
      {"unknown event", sub_filter(7, 0, 0), false, refused + strerror(EINVAL)},
      {"missing node", sub_filter(PORTVANED_EVENT_UPDATE, 5, 0), false, refused + strerror(ENOENT)},
      {"missing device", sub_filter(PORTVANED_EVENT_DELETE, PVND_OBJECT_DEVICE | 1, 0), false,
       refused + strerror(ENOENT)},
      {"device without index", sub_filter(PORTVANED_EVENT_DELETE, PVND_OBJECT_DEVICE, 0), false,
       refused + strerror(ENOENT)},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Client c(d.socket);
    ASSERT_TRUE(c.ok());
    size_t before = d.log_count(k.logged + "\n");
    EXPECT_EQ(c.join(k.filter), k.accepted);
    EXPECT_TRUE(d.wait_count(k.logged + "\n", before + 1)) << d.log_text();
  }
  EXPECT_EQ(d.stop(), 0);
}

TEST_F(Notify, UnprivilegedPeerMayNotTapPackets) {
  if (!root())
    GTEST_SKIP() << "needs root to run a client as another user";
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {}));
  int rc = run_as(kNobody, kNobody, [&]() -> int {
    Client c(d.socket);
    if (!c.ok())
      return 1;
    for (u16 tap : {PORTVANED_EVENT_INPUT, PORTVANED_EVENT_OUTPUT, PORTVANED_EVENT_DROP, PORTVANED_EVENT_DIVERT})
      if (c.join(sub_filter(tap, 1, 0)))
        return 2 + tap;
    if (!c.join(sub_filter(PORTVANED_EVENT_UPDATE, 0, 0)))
      return 10;
    if (!c.join(sub_filter(PORTVANED_EVENT_DELETE, 0, 0)))
      return 11;
    // Injected packets of an unprivileged peer are not even looked at.
    if (!c.inject(input_event(PVND_MSG_INPUT, 1, {}, 0, PVND_ENCAP_ETHERNET, 0, packet_of(1))))
      return 12;
    return uclient_sync(c.client) ? 0 : 13;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d.log_count(std::string("failed to join multicast group: ") + strerror(EPERM) + "\n"), 4u);
  EXPECT_FALSE(d.log_has("Dropping short injected packet"));
  EXPECT_EQ(d.stop(), 0);
}

TEST_F(Notify, InjectedPacketsAreCheckedBeforeDelivery) {
  Daemon d;
  ASSERT_TRUE(d.start(dir_.path, {"-ddd"}));
  Client c(d.socket);
  ASSERT_TRUE(c.ok());
  const struct pvnd_fid fid = {};
  auto in = [&](u8 port, u8 encap, const std::vector<u8> &packet) {
    return input_event(PVND_MSG_INPUT, 1, fid, port, encap, 0, packet);
  };
  const std::string invalid = "Invalid injected packet";
  const std::string bad_ip = "Invalid IP header on injected packet";
  const std::string none;  // dropped without a word: no flow takes it
  struct Case {
    const char *what;
    std::vector<u8> event;
    std::string logged;
  } cases[] = {
      {"Input shorter than its fixed part", Msg(PVND_MSG_INPUT).zeros(18).bytes,
       "Discarding short control command 26 bytes"},
      {"Receive shorter than its fixed part", Msg(PVND_MSG_RECEIVE).zeros(5).bytes,
       "Discarding short control command 13 bytes"},
      {"3-byte packet", in(0, PVND_ENCAP_ETHERNET, packet_of(3)), "Dropping short injected packet 3 bytes"},
      {"empty packet", Msg(PVND_MSG_TRANSMIT).b32(1).b8(3).b8(0).bytes, "Dropping short injected packet 0 bytes"},
      {"not a packet event", Msg(PVND_MSG_GET_MEMPOOL).b32(0).zeros(8).bytes, invalid},
      {"Ethernet 13", in(0, PVND_ENCAP_ETHERNET, packet_of(13)), invalid},
      {"Ethernet 14", in(0, PVND_ENCAP_ETHERNET, packet_of(14)), none},
      {"IPv4 IHL 3 in 27", in(1, PVND_ENCAP_IP, packet_of(27, {0x43})), invalid},
      {"IPv4 IHL 3 in 28", in(1, PVND_ENCAP_IP, packet_of(28, {0x43})), none},
      {"IPv4 IHL 6 in 31", in(1, PVND_ENCAP_IP, packet_of(31, {0x46})), invalid},
      {"IPv4 IHL 6 in 32", in(1, PVND_ENCAP_IP, packet_of(32, {0x46})), none},
      {"IPv6 in 47", in(1, PVND_ENCAP_IP, packet_of(47, {0x60})), invalid},
      {"IPv6 in 48", in(1, PVND_ENCAP_IP, packet_of(48, {0x60})), none},
      {"IP version 5", in(1, PVND_ENCAP_IP, packet_of(60, {0x50})), bad_ip},
      {"Radiotap length 0", in(0, PVND_ENCAP_RADIOTAP, packet_of(40, {0, 0, 0, 0})), invalid},
      {"Radiotap 12 in 11", in(0, PVND_ENCAP_RADIOTAP, packet_of(11, {0, 0, 12, 0})), invalid},
      {"Radiotap 12 in 12", in(0, PVND_ENCAP_RADIOTAP, packet_of(12, {0, 0, 12, 0})), none},
      {"802.11 data in 23", in(0, PVND_ENCAP_DOT11, packet_of(23, {0x08, 0x00})), invalid},
      {"802.11 data in 24", in(0, PVND_ENCAP_DOT11, packet_of(24, {0x08, 0x00})), none},
      {"802.11 4-address data in 29", in(0, PVND_ENCAP_DOT11, packet_of(29, {0x08, 0x03})), invalid},
      {"802.11 4-address QoS data with order in 35", in(0, PVND_ENCAP_DOT11, packet_of(35, {0x88, 0x83})), invalid},
      {"802.11 4-address QoS data with order in 36", in(0, PVND_ENCAP_DOT11, packet_of(36, {0x88, 0x83})), none},
      {"802.11 ACK in 10", in(0, PVND_ENCAP_DOT11, packet_of(10, {0xd4, 0x00})), none},
      {"802.11 RTS in 15", in(0, PVND_ENCAP_DOT11, packet_of(15, {0xb4, 0x00})), invalid},
      {"port 4", in(4, PVND_ENCAP_ETHERNET, packet_of(64)), invalid},
      {"no encapsulation", in(0, PVND_ENCAP_NONE, packet_of(64)), invalid},
      {"encapsulation 5", in(0, 5, packet_of(64)), invalid},
      {"Output Ethernet 13", input_event(PVND_MSG_OUTPUT, 1, fid, 0, PVND_ENCAP_ETHERNET, 0, packet_of(13)), invalid},
      {"Receive Ethernet 13", device_event(PVND_MSG_RECEIVE, 1, PVND_ENCAP_ETHERNET, 0, packet_of(13)), invalid},
      {"Transmit Ethernet 14", device_event(PVND_MSG_TRANSMIT, 1, PVND_ENCAP_ETHERNET, 0, packet_of(14)), none},
  };
  const std::string lines[] = {invalid, bad_ip, "Dropping short injected packet", "Discarding short control command"};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<size_t> before;
    for (const auto &l : lines)
      before.push_back(d.log_count(l));
    size_t executed = d.log_count("Executing control command ");
    ASSERT_TRUE(c.inject(k.event));
    ASSERT_TRUE(uclient_sync(c.client));  // served after the event
    std::string log = d.log_text();
    for (size_t i = 0; i < std::size(lines); i++) {
      bool expected = !k.logged.empty() && k.logged.rfind(lines[i], 0) == 0;
      EXPECT_EQ(count_of(log, lines[i]), before[i] + (expected ? 1 : 0)) << lines[i];
    }
    if (!k.logged.empty()) {
      EXPECT_NE(log.find(k.logged + "\n"), std::string::npos) << k.logged;
    }
    // Only packets that were copied are announced at level 3.
    bool copied = k.logged.rfind("Dropping", 0) != 0 && k.logged.rfind("Discarding", 0) != 0;
    EXPECT_EQ(count_of(log, "Executing control command "), executed + (copied ? 1 : 0));
  }
  EXPECT_TRUE(d.log_has("Executing control command Input for packet of 28 bytes\n"));
  EXPECT_EQ(d.stop(), 0);
}

// The datagram's bytes are copied into a packet before its length is
// weighed: with no buffer to copy into, a short packet is reported as out
// of buffer space. In-process, on a state that has only a packet pool:
// neither case reaches a table.
TEST_F(Notify, InjectedBytesAreCopiedBeforeTheyAreWeighed) {
  // Buffers with no room for data: only an empty packet can be made.
  const struct packet_pool_config dry = {48, 32, 16, 16, 0, 0};
  const std::string dropped = "Dropping short injected packet";
  const std::string no_buffer = "Out of buffer space";
  struct Case {
    const char *what;
    bool buffers;
    size_t bytes;
    std::string logged;
  } cases[] = {
      {"3 bytes", true, 3, dropped + " 3 bytes"},
      {"3 bytes, no buffers", false, 3, no_buffer},
      {"no bytes, no buffers", false, 0, dropped + " 0 bytes"},
      {"64 bytes, no buffers", false, 64, no_buffer},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    struct pvnd_control state = {};
    state.packet_pool = packet_pool_new(k.buffers ? nullptr : &dry);
    ASSERT_NE(state.packet_pool, nullptr);
    {
      LogCapture capture(3);
      std::vector<u8> event = input_event(PVND_MSG_INPUT, 1, {}, 0, PVND_ENCAP_ETHERNET, 0, packet_of(k.bytes));
      pvnd_ctl_handle_receive(&state, event.data(), static_cast<u32>(event.size()));
      EXPECT_EQ(logged, std::vector<std::string>{k.logged});
    }
    EXPECT_EQ(state.packet_pool->mib.memUsedObjects, 0u) << "the packet went back";
    mempool_delete(state.packet_pool);
  }
}

// ---------------------------------------------------------------------------
// The daemon state with objects of a test type.
//
// Nodes 1 ("head") and 2 ("member") and 3 ("spare") of a two-port type:
// port 0 Ethernet, port 1 IP. Flows: H of node 1 and M of node 2 share the
// flow id kChain and form a route chain whose head is H; V of node 1 is
// removed on request; P of node 1 is on the Add-Flow list and polled, its
// bytes-in counter taken from a value that the test sets. Device 4242
// (Ethernet) diverts what it receives.
//
// The node's input forwards a packet out of its other port after writing
// the packet's header length (2 bytes) and DSCP into its last 3 bytes;
// packets that begin with a command byte act instead.

constexpr u32 kDevice = 4242;
constexpr u8 CMD_REMOVE_FLOW = 0xde;   // remove flow V
constexpr u8 CMD_REMOVE_NODE = 0xdf;   // release the spare node
constexpr u8 CMD_DISASSOC = 0xd1;      // Disassociated with reason 7
constexpr u8 CMD_NO_HEADROOM = 0xa7;   // output with 16 bytes of headroom
constexpr u8 CMD_SET_POLL = 0xb0;      // (device) the next 8 bytes: P's bytes in at the next poll
constexpr u8 CMD_CHANNEL = 0xc5;       // (device) Channel-Switch

constexpr struct pvnd_fid kChain = {{0x02, 0x01, 0xc0, 0x00, 0x02, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
constexpr struct pvnd_fid kVictim = {{0x02, 0x01, 0xc0, 0x00, 0x02, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x66}};
constexpr struct pvnd_fid kPolled = {{0x02, 0x01, 0xc0, 0x00, 0x02, 0x03, 0x00, 0x11, 0x22, 0x33, 0x44, 0x77}};

struct Fixture {
  struct pvnd_control *state;
  struct pvnd_node *nodes[4];  // by index; 0 unused
  struct pvnd_flow *head, *member, *victim, *polled;
  u64 poll_bytes;
  u32 polls;
};
Fixture fx;

void fx_destroy_node(struct pvnd_node *node) {
  pvnd_node_purge(node);
  for (auto &n : fx.nodes)
    if (n == node)
      n = nullptr;
  free(node);
}

void fx_destroy_flow(struct pvnd_flow *flow) {
  pvnd_flow_fini(flow);
  if (flow == fx.victim)
    fx.victim = nullptr;
  free(flow);
}

int fx_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  switch (packet->data[0]) {
    case CMD_REMOVE_FLOW:
      if (fx.victim)
        fx.victim->node->ops.destroy_flow(fx.victim);
      return 0;
    case CMD_REMOVE_NODE:
      if (fx.nodes[3])
        pvnd_node_release(fx.nodes[3]);
      return 0;
    case CMD_DISASSOC:
      pvnd_ctl_notify_disassociated(flow->node->owner, flow, 7);
      return 0;
    case CMD_NO_HEADROOM:
      if (packet_push(packet, packet_headroom(packet) - 16) < 0)
        return -1;
      return pvnd_flow_output(flow, port ^ 1, packet);
    default: {
      u8 *tail = packet->data + packet->length - 3;
      tail[0] = static_cast<u8>(PVND_TAG(packet)->hdrlen >> 8);
      tail[1] = static_cast<u8>(PVND_TAG(packet)->hdrlen);
      tail[2] = packet->dscp;
      return pvnd_flow_output(flow, port ^ 1, packet);
    }
  }
}

void fx_poll(struct pvnd_flow *flow) {
  flow->mib.value.set(++fx.polls);
  flow->mib.ports[0].bytes_in.set(fx.poll_bytes);
}

const struct pvnd_node_desc fx_desc = {
    PVND_NODE_NULL,
    {pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0), pvnd_port_type(PVND_ENCAP_IP, 4, 0), 0, 0},
    {nullptr, fx_destroy_node, nullptr, nullptr, nullptr, nullptr, fx_destroy_flow, nullptr, fx_input, nullptr,
     fx_poll},
};

int fx_receive(struct pvnd_dev *dev, struct packet *packet, struct pvnd_sock *) {
  if (packet->data[0] == CMD_SET_POLL && packet->length >= 9) {
    u64 v = 0;
    for (int i = 1; i <= 8; i++)
      v = v << 8 | packet->data[i];
    fx.poll_bytes = v;
  } else if (packet->data[0] == CMD_CHANNEL) {
    pvnd_ctl_notify_channel_switch(dev->owner, dev);
  } else {
    pvnd_ctl_notify_divert(dev->owner, dev, packet);
  }
  return 0;
}

void fx_destroy_device(struct pvnd_dev *dev) {
  pvnd_dev_purge(dev);
  free(dev);
}

struct pvnd_flow *fx_flow(struct pvnd_node *node, const struct pvnd_fid &fid) {
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
  static const u8 bssid[6] = {0x02, 0, 0, 0, 0, 1};
  pvnd_flow_init(flow, node, bssid, fid.bytes + 6, &fid);
  for (auto &p : flow->peer_ports)
    p = -1;  // no peer and no hop to a chain head: out of a port is a drop
  return flow;
}

// The child: builds the fixture and serves it until SIGTERM.
[[noreturn]] void fx_serve(const std::string &dir, int level) {
  log_open((dir + "/fixture.log").c_str(), level, LOG_MODULES_ALL, 0, log_file);
  fx.state = pvnd_control_new((dir + "/portvanesock").c_str(), 2048, 0, 0, 0);
  if (!fx.state)
    _exit(2);
  for (int i = 1; i <= 3; i++) {
    auto *node = static_cast<struct pvnd_node *>(calloc(1, sizeof(struct pvnd_node)));
    pvnd_node_setup(node, &fx_desc, fx.state);
    pvnd_table_add_node(fx.state->table, node);
    fx.nodes[pvnd_node_index(node)] = node;
  }
  if (!fx.nodes[1] || !fx.nodes[2] || !fx.nodes[3])
    _exit(3);
  fx.head = fx_flow(fx.nodes[1], kChain);
  fx.member = fx_flow(fx.nodes[2], kChain);
  pvnd_flow_chain_join(fx.head, fx.member);
  fx.member->head = fx.head;
  fx.victim = fx_flow(fx.nodes[1], kVictim);
  fx.polled = fx_flow(fx.nodes[1], kPolled);
  list_insert_tail(&fx.state->flows, &fx.polled->flows_link);

  auto *dev = static_cast<struct pvnd_dev *>(calloc(1, sizeof(struct pvnd_dev)));
  pvnd_dev_init(dev, fx.state);
  dev->mib.ifindex.set(kDevice);
  snprintf(dev->mib.name, sizeof dev->mib.name, "pvtest0");
  dev->mib.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
  dev->receive = fx_receive;
  dev->destroy = fx_destroy_device;
  pvnd_table_add_device(fx.state->table, dev);

  pvnd_control_current = fx.state;
  struct sigaction action = {};
  action.sa_handler = pvnd_signal_handler;
  sigaction(SIGTERM, &action, nullptr);
  pvnd_control_run(fx.state);
  pvnd_control_current = nullptr;
  // The member flow is not in the flow index (its id is the head's).
  fx_destroy_flow(fx.member);
  pvnd_control_free(fx.state);
  log_close();
  _exit(0);
}

class FlowNotify : public ::testing::Test {
 protected:
  RunDir dir_;
  pid_t pid_ = -1;
  std::string socket_;

  void start(int level = 2) {
    fflush(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0)
      fx_serve(dir_.path, level);
    socket_ = dir_.path + "/portvanesock." + std::to_string(pid_);
    ASSERT_TRUE(wait_until([&] { return is_socket(socket_); }, 10000));
  }
  std::string log() const { return read_file(dir_.path + "/fixture.log"); }
  int stop() {
    if (pid_ <= 0)
      return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000);
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return done ? exit_code(status) : -1;
  }
  void TearDown() override { EXPECT_EQ(stop(), 0) << log(); }
};

// No notification within a short while.
bool quiet(Client &c, int timeout_ms = 300) {
  std::vector<u8> n;
  return !c.notification(n, timeout_ms);
}

TEST_F(FlowNotify, SubscriptionFiltersOfNodesAndDevices) {
  start();
  const u32 dev = PVND_OBJECT_DEVICE | kDevice;
  struct Case {
    const char *what;
    u16 event;
    u32 object;
    u8 port;
    bool accepted;
  } cases[] = {
      {"Input on a port in use", PORTVANED_EVENT_INPUT, 1, 0, true},
      {"Drop on the IP port", PORTVANED_EVENT_DROP, 2, 1, true},
      {"Output on a port not in use", PORTVANED_EVENT_OUTPUT, 1, 2, false},
      {"Output on port 4", PORTVANED_EVENT_OUTPUT, 1, 4, false},
      {"Update of a node", PORTVANED_EVENT_UPDATE, 1, 0, true},
      {"Delete on a port not in use", PORTVANED_EVENT_DELETE, 1, 3, false},
      {"Private of a node, port 1", PORTVANED_EVENT_PRIVATE, 3, 1, true},
      {"Divert of a node", PORTVANED_EVENT_DIVERT, 1, 0, false},
      {"a node that is not there", PORTVANED_EVENT_UPDATE, 9, 0, false},
      {"Divert of a device", PORTVANED_EVENT_DIVERT, dev, 0, true},
      {"Divert of a device, port 1", PORTVANED_EVENT_DIVERT, dev, 1, false},
      {"Delete of a device", PORTVANED_EVENT_DELETE, dev, 0, true},
      {"Private of a device", PORTVANED_EVENT_PRIVATE, dev, 0, true},
      {"Input of a device", PORTVANED_EVENT_INPUT, dev, 0, false},
      {"Update of a device", PORTVANED_EVENT_UPDATE, dev, 0, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    Client c(socket_);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.join(sub_filter(k.event, k.object, k.port)), k.accepted);
  }
  EXPECT_NE(log().find("Subscribe Input node 1 port 0\n"), std::string::npos) << log();
  EXPECT_NE(log().find("Subscribe Divert device 4242 port 0\n"), std::string::npos);

  if (root()) {
    int rc = run_as(kNobody, kNobody, [&]() -> int {
      Client c(socket_);
      if (!c.ok())
        return 1;
      if (c.join(sub_filter(PORTVANED_EVENT_INPUT, 1, 0)))
        return 2;
      if (c.join(sub_filter(PORTVANED_EVENT_DIVERT, dev, 0)))
        return 3;
      if (!c.join(sub_filter(PORTVANED_EVENT_UPDATE, 1, 0)))
        return 4;
      return c.join(sub_filter(PORTVANED_EVENT_DELETE, dev, 0)) ? 0 : 5;
    });
    EXPECT_EQ(rc, 0);
  }
}

// The 27-byte prefix of a packet event and the packet after it.
struct PortEvent {
  u32 code, node;
  struct pvnd_fid fid;
  u8 port, encap, priority;
  std::vector<u8> packet;
};
PortEvent port_event(const std::vector<u8> &m) {
  PortEvent e = {};
  if (m.size() < 27)
    return e;
  e.code = be32_at(m, 0);
  e.node = be32_at(m, 8);
  memcpy(e.fid.bytes, &m[12], 12);
  e.port = m[24];
  e.encap = m[25];
  e.priority = m[26];
  e.packet.assign(m.begin() + 27, m.end());
  return e;
}

TEST_F(FlowNotify, PacketTapsOfAnInjectedPacket) {
  start();
  Client taps(socket_);
  ASSERT_TRUE(taps.ok());
  ASSERT_TRUE(taps.join(sub_filter(PORTVANED_EVENT_INPUT, 1, 0)));
  ASSERT_TRUE(taps.join(sub_filter(PORTVANED_EVENT_OUTPUT, 1, 1)));
  ASSERT_TRUE(taps.join(sub_filter(PORTVANED_EVENT_DROP, 1, 1)));
  Client c(socket_);
  ASSERT_TRUE(c.ok());

  std::vector<u8> packet = packet_of(40);
  ASSERT_TRUE(c.inject(input_event(PVND_MSG_INPUT, 1, kChain, 0, PVND_ENCAP_ETHERNET, 5, packet)));
  std::vector<u8> m;
  ASSERT_TRUE(taps.notification(m));
  PortEvent e = port_event(m);
  EXPECT_EQ(m.size(), 27u + 40u);
  EXPECT_EQ(e.code, PVND_MSG_INPUT);
  EXPECT_EQ(e.node, 1u);
  EXPECT_EQ(e.fid, kChain);
  EXPECT_EQ(e.port, 0);
  EXPECT_EQ(e.encap, PVND_ENCAP_ETHERNET);
  EXPECT_EQ(e.priority, 5);
  EXPECT_EQ(e.packet, packet);

  // Forwarded out of port 1 with the header length of Ethernet (14) and
  // DSCP 5 x 8 in its last bytes; with nowhere to go it is dropped there.
  std::vector<u8> forwarded = packet;
  forwarded[37] = 0;
  forwarded[38] = 14;
  forwarded[39] = 40;
  for (u32 code : {PVND_MSG_OUTPUT, PVND_MSG_DROP}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(taps.notification(m));
    e = port_event(m);
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.node, 1u);
    EXPECT_EQ(e.port, 1);
    EXPECT_EQ(e.encap, PVND_ENCAP_IP);
    EXPECT_EQ(e.priority, 5);
    EXPECT_EQ(e.packet, forwarded);
  }

  // An IPv4 header with IHL 3 counts as 20 bytes, plus 8.
  ASSERT_TRUE(taps.join(sub_filter(PORTVANED_EVENT_OUTPUT, 1, 0)));
  ASSERT_TRUE(c.inject(input_event(PVND_MSG_INPUT, 1, kChain, 1, PVND_ENCAP_IP, 9, packet_of(30, {0x43}))));
  ASSERT_TRUE(taps.notification(m));
  e = port_event(m);
  EXPECT_EQ(e.code, PVND_MSG_OUTPUT);
  EXPECT_EQ(e.port, 0);
  EXPECT_EQ(e.priority, 1);  // priorities are 0-7
  ASSERT_EQ(e.packet.size(), 30u);
  EXPECT_EQ(e.packet[27], 0);
  EXPECT_EQ(e.packet[28], 28);
  EXPECT_EQ(e.packet[29], 8);

  // Node 0, a node outside the chain, a port of another encapsulation, a
  // flow id that is not there: nothing reaches a node.
  const struct pvnd_fid unknown = {{9}};
  std::vector<u8> missed[] = {
      input_event(PVND_MSG_INPUT, 0, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet),
      input_event(PVND_MSG_INPUT, 3, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet),
      input_event(PVND_MSG_INPUT, 1, kChain, 0, PVND_ENCAP_IP, 0, packet_of(40, {0x45})),
      input_event(PVND_MSG_INPUT, 1, unknown, 0, PVND_ENCAP_ETHERNET, 0, packet),
  };
  for (const auto &event : missed)
    ASSERT_TRUE(c.inject(event));
  ASSERT_TRUE(uclient_sync(c.client));
  EXPECT_TRUE(quiet(taps));

  // Output injected on port 1 leaves as if the node had sent it: no Input.
  ASSERT_TRUE(c.inject(input_event(PVND_MSG_OUTPUT, 1, kChain, 1, PVND_ENCAP_IP, 0, packet_of(28, {0x45}))));
  ASSERT_TRUE(taps.notification(m));
  EXPECT_EQ(port_event(m).code, PVND_MSG_OUTPUT);
  EXPECT_EQ(port_event(m).packet, packet_of(28, {0x45}));
  ASSERT_TRUE(taps.notification(m));
  EXPECT_EQ(port_event(m).code, PVND_MSG_DROP);
  EXPECT_TRUE(quiet(taps));
}

TEST_F(FlowNotify, TapWithoutHeadroomSendsNothing) {
  start();
  Client taps(socket_);
  ASSERT_TRUE(taps.ok());
  ASSERT_TRUE(taps.join(sub_filter(PORTVANED_EVENT_OUTPUT, 1, 1)));
  Client c(socket_);
  ASSERT_TRUE(c.inject(
      input_event(PVND_MSG_INPUT, 1, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet_of(40, {CMD_NO_HEADROOM}))));
  ASSERT_TRUE(uclient_sync(c.client));
  EXPECT_TRUE(quiet(taps));
  EXPECT_NE(log().find("Insufficient headroom 16 bytes\n"), std::string::npos) << log();
}

TEST_F(FlowNotify, DivertAndChannelSwitchOfADevice) {
  start();
  const u32 dev = PVND_OBJECT_DEVICE | kDevice;
  Client divert(socket_), device_private(socket_), global_private(socket_);
  ASSERT_TRUE(divert.join(sub_filter(PORTVANED_EVENT_DIVERT, dev, 0)));
  ASSERT_TRUE(device_private.join(sub_filter(PORTVANED_EVENT_PRIVATE, dev, 0)));
  ASSERT_TRUE(global_private.join(sub_filter(PORTVANED_EVENT_PRIVATE, 0, 0)));
  Client c(socket_);

  // One fragment (written in front of the packet) and several (copied).
  for (size_t size : {60u, 3000u}) {
    SCOPED_TRACE(size);
    std::vector<u8> packet = packet_of(size);
    ASSERT_TRUE(c.inject(device_event(PVND_MSG_RECEIVE, kDevice, PVND_ENCAP_ETHERNET, 2, packet)));
    std::vector<u8> m;
    ASSERT_TRUE(divert.notification(m));
    ASSERT_EQ(m.size(), 14 + size);
    EXPECT_EQ(be32_at(m, 0), PVND_MSG_DIVERT);
    EXPECT_EQ(be32_at(m, 4), 0u);
    EXPECT_EQ(be32_at(m, 8), kDevice);
    EXPECT_EQ(m[12], PVND_ENCAP_ETHERNET);
    EXPECT_EQ(m[13], 2);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), m.begin() + 14));
  }
  // A device of another encapsulation is not the target.
  ASSERT_TRUE(c.inject(device_event(PVND_MSG_RECEIVE, kDevice, PVND_ENCAP_RADIOTAP, 0, packet_of(60, {0, 0, 8, 0}))));
  ASSERT_TRUE(uclient_sync(c.client));
  EXPECT_TRUE(quiet(divert));

  ASSERT_TRUE(c.inject(device_event(PVND_MSG_RECEIVE, kDevice, PVND_ENCAP_ETHERNET, 0, packet_of(20, {CMD_CHANNEL}))));
  for (Client *sub : {&device_private, &global_private}) {
    std::vector<u8> m;
    ASSERT_TRUE(sub->notification(m));
    ASSERT_EQ(m.size(), 12u);
    EXPECT_EQ(be32_at(m, 0), PVND_MSG_CHANNEL_SWITCH);
    EXPECT_EQ(be32_at(m, 8), kDevice);
  }
  EXPECT_TRUE(quiet(divert, 100));
}

// A subscriber that does not read loses notifications; the daemon goes on
// serving everyone else without waiting for it.
TEST_F(FlowNotify, SubscriberThatDoesNotReadLosesNotifications) {
  start(0);
  const u32 dev = PVND_OBJECT_DEVICE | kDevice;
  Client stuck(socket_), reader(socket_);
  ASSERT_TRUE(stuck.join(sub_filter(PORTVANED_EVENT_DIVERT, dev, 0)));
  ASSERT_TRUE(reader.join(sub_filter(PORTVANED_EVENT_DELETE, 1, 0)));
  Client c(socket_);
  constexpr int kSent = 3000;
  std::vector<u8> event = device_event(PVND_MSG_RECEIVE, kDevice, PVND_ENCAP_ETHERNET, 0, packet_of(1000));
  auto start_time = std::chrono::steady_clock::now();
  for (int i = 0; i < kSent; i++)
    ASSERT_TRUE(c.inject(event));
  ASSERT_TRUE(uclient_sync(c.client));
  // Another subscriber is still served at once.
  ASSERT_TRUE(c.inject(input_event(PVND_MSG_INPUT, 1, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet_of(20, {CMD_REMOVE_FLOW}))));
  std::vector<u8> m;
  ASSERT_TRUE(reader.notification(m));
  EXPECT_EQ(be32_at(m, 0), PVND_MSG_DELETE_FLOW);
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(20));

  int received = 0;
  while (received <= kSent && stuck.notification(m, 200)) {
    EXPECT_EQ(m.size(), 1014u);
    received++;
  }
  EXPECT_GT(received, 0);
  EXPECT_LT(received, kSent) << "the queue of the subscriber never filled";
}

TEST_F(FlowNotify, DeleteNotificationsOfFlowsAndNodes) {
  start();
  Client node_delete(socket_), spare_delete(socket_), global_delete(socket_);
  ASSERT_TRUE(node_delete.join(sub_filter(PORTVANED_EVENT_DELETE, 1, 0)));
  ASSERT_TRUE(spare_delete.join(sub_filter(PORTVANED_EVENT_DELETE, 3, 0)));
  ASSERT_TRUE(global_delete.join(sub_filter(PORTVANED_EVENT_DELETE, 0, 0)));
  Client c(socket_);

  ASSERT_TRUE(c.inject(input_event(PVND_MSG_INPUT, 1, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet_of(20, {CMD_REMOVE_FLOW}))));
  for (Client *sub : {&node_delete, &global_delete}) {
    std::vector<u8> m;
    ASSERT_TRUE(sub->notification(m));
    ASSERT_EQ(m.size(), 416u);
    EXPECT_EQ(be32_at(m, 0), PVND_MSG_DELETE_FLOW);
    EXPECT_EQ(0, memcmp(&m[8], kVictim.bytes, 12));
    EXPECT_EQ(be32_at(m, 20), 1u);
  }
  EXPECT_TRUE(quiet(spare_delete, 100));

  ASSERT_TRUE(c.inject(input_event(PVND_MSG_INPUT, 1, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet_of(20, {CMD_REMOVE_NODE}))));
  for (Client *sub : {&spare_delete, &global_delete}) {
    std::vector<u8> m;
    ASSERT_TRUE(sub->notification(m));
    ASSERT_EQ(m.size(), 352u);
    EXPECT_EQ(be32_at(m, 0), PVND_MSG_DELETE_NODE);
    EXPECT_EQ(be32_at(m, 8), 3u);
  }
  EXPECT_TRUE(quiet(node_delete, 100));
  // The node and its subscriptions are gone; a new one to it is refused.
  EXPECT_FALSE(c.join(sub_filter(PORTVANED_EVENT_DELETE, 3, 0)));
}

TEST_F(FlowNotify, ChainEventsNameTheHeadOrEveryFlow) {
  start();
  Client member_update(socket_), global_update(socket_);
  Client member_private(socket_), head_private(socket_), global_private(socket_);
  ASSERT_TRUE(member_update.join(sub_filter(PORTVANED_EVENT_UPDATE, 2, 0)));
  ASSERT_TRUE(global_update.join(sub_filter(PORTVANED_EVENT_UPDATE, 0, 0)));
  ASSERT_TRUE(member_private.join(sub_filter(PORTVANED_EVENT_PRIVATE, 2, 0)));
  ASSERT_TRUE(head_private.join(sub_filter(PORTVANED_EVENT_PRIVATE, 1, 0)));
  ASSERT_TRUE(global_private.join(sub_filter(PORTVANED_EVENT_PRIVATE, 0, 0)));
  Client c(socket_);

  // Disassociated of the member: once per flow towards the head, each with
  // its own node index.
  ASSERT_TRUE(c.inject(input_event(PVND_MSG_INPUT, 2, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet_of(20, {CMD_DISASSOC}))));
  std::vector<u8> m;
  for (u32 node : {2u, 1u}) {
    SCOPED_TRACE(node);
    ASSERT_TRUE(global_private.notification(m));
    ASSERT_EQ(m.size(), 26u);
    EXPECT_EQ(be32_at(m, 0), PVND_MSG_DISASSOCIATED);
    EXPECT_EQ(be32_at(m, 8), node);
    EXPECT_EQ(0, memcmp(&m[12], kChain.bytes, 12));
    EXPECT_EQ(be16_at(m, 24), 7);
  }
  ASSERT_TRUE(member_private.notification(m));
  EXPECT_EQ(be32_at(m, 8), 2u);
  ASSERT_TRUE(head_private.notification(m));
  EXPECT_EQ(be32_at(m, 8), 1u);
  EXPECT_TRUE(quiet(global_private, 100));
  EXPECT_TRUE(quiet(member_private, 100));
  EXPECT_TRUE(quiet(head_private, 100));

  // Traffic of the member after a second: an Update with the head's record.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(c.inject(input_event(PVND_MSG_INPUT, 2, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet_of(100))));
  for (Client *sub : {&member_update, &global_update}) {
    ASSERT_TRUE(sub->notification(m));
    ASSERT_EQ(m.size(), 416u);
    EXPECT_EQ(be32_at(m, 0), PVND_MSG_NEW_FLOW);
    EXPECT_EQ(0, memcmp(&m[8], kChain.bytes, 12));
    EXPECT_EQ(be32_at(m, 20), 1u) << "not the head's record";
    EXPECT_EQ(be32_at(m, 8 + 184 + 24 + 4), 0u) << "the head saw no traffic";
  }
  // Reported: the next packet within the second is not.
  ASSERT_TRUE(c.inject(input_event(PVND_MSG_INPUT, 2, kChain, 0, PVND_ENCAP_ETHERNET, 0, packet_of(100))));
  ASSERT_TRUE(uclient_sync(c.client));
  EXPECT_TRUE(quiet(member_update));
}

// The Update scan before requests: P's bytes in, as its poll reads them,
// are reported when they grew by more than 1/128 and a second has passed;
// the polls so far are in the record's per-flow value.
TEST_F(FlowNotify, UpdateScanBeforeRequests) {
  start();
  Client update(socket_);
  ASSERT_TRUE(update.join(sub_filter(PORTVANED_EVENT_UPDATE, 1, 0)));
  Client c(socket_);
  auto set_poll = [&](u64 bytes) {
    Msg m(PVND_MSG_RECEIVE);
    m.b32(kDevice).b8(PVND_ENCAP_ETHERNET).b8(0).b8(CMD_SET_POLL).b32(static_cast<u32>(bytes >> 32));
    m.b32(static_cast<u32>(bytes)).zeros(8);
    ASSERT_TRUE(c.inject(m.bytes));
  };
  auto request = [&] {
    std::vector<u8> reply;
    ASSERT_TRUE(c.request(Msg(PVND_MSG_DUMP_MEMPOOLS).bytes, reply));
  };
  auto expect_update = [&](u64 bytes, u32 polls) {
    std::vector<u8> m;
    ASSERT_TRUE(update.notification(m));
    ASSERT_EQ(m.size(), 416u);
    EXPECT_EQ(be32_at(m, 0), PVND_MSG_NEW_FLOW);
    EXPECT_EQ(0, memcmp(&m[8], kPolled.bytes, 12));
    EXPECT_EQ(be32_at(m, 8 + 40), polls) << "scans so far";
    u64 in = static_cast<u64>(be32_at(m, 8 + 184 + 24)) << 32 | be32_at(m, 8 + 184 + 28);
    EXPECT_EQ(in, bytes);
  };
  const auto second = std::chrono::milliseconds(1100);

  // From snapshots of 0 any traffic is due.
  set_poll(1280);
  std::this_thread::sleep_for(second);
  request();
  expect_update(1280, 1);
  // 10 more bytes are exactly 1/128: not due.
  set_poll(1290);
  std::this_thread::sleep_for(second);
  request();
  EXPECT_TRUE(quiet(update));
  // 11 more are.
  set_poll(1291);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  request();
  expect_update(1291, 3);
  // Within 100 ms of a scan a request does not scan; within a second of a
  // report a flow is not reported.
  set_poll(5000);
  request();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  request();
  EXPECT_TRUE(quiet(update));
  std::this_thread::sleep_for(second);
  request();
  expect_update(5000, 5);
}

}  // namespace

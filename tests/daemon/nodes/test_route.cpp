// The Route node in a daemon state of the test's own: Add-Node with chain
// links, Add-Flow wiring a flow through every member, traffic injected at
// the route's ports and leaving by the other port, Get-Chain, malformed
// chains, adopted member flows, forwarded requests and repeated Add-Node
// requests. Members are Null, Policer and Shaper nodes; devices are
// Ethernet devices of the test that record what they transmit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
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
#include "daemon/nodes/route.h"
#include "daemon/nodes/shaper_node.h"
#include "daemon/control/notify.h"
#include "daemon/control/objreq.h"
#include "daemon/core/table.h"
#include "ipc/userver.h"

namespace {

// ---- Log capture ----

std::vector<std::string> logged;
void log_capture(int, const char *, int, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logged.emplace_back(text);
}
bool was_logged(const std::string &line) {
  for (const auto &l : logged)
    if (l == line)
      return true;
  return false;
}

// ---- A subscriber as the control server files it ----

class Subscriber {
 public:
  explicit Subscriber(struct list *list) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds_), 0);
    member_ = static_cast<struct userver_member *>(calloc(1, sizeof(struct userver_member)));
    member_->fd = fds_[0];
    list_init(&member_->link);
    list_insert_tail(list, &member_->handle);
  }
  ~Subscriber() {
    if (!list_isempty(&member_->handle))
      list_remove(&member_->handle);
    close(fds_[0]);
    close(fds_[1]);
    free(member_);
  }
  Subscriber(const Subscriber &) = delete;
  Subscriber &operator=(const Subscriber &) = delete;
  // Codes of the notifications received so far.
  std::vector<u32> codes() {
    std::vector<u32> out;
    u8 buffer[8192];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < static_cast<ssize_t>(sizeof(struct umsghdr) + 4))
        break;
      out.push_back(reinterpret_cast<const struct portvaned_msg *>(buffer + sizeof(struct umsghdr))->code.get());
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  struct userver_member *member_;
};

size_t count_code(const std::vector<u32> &codes, u32 code) {
  size_t n = 0;
  for (u32 c : codes)
    n += c == code;
  return n;
}

// ---- An Ethernet device that records what it transmits ----

struct Wire {
  struct pvnd_dev dev;
  std::vector<std::vector<u8>> sent;
};

int wire_transmit(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *, u8 *) {
  Wire *wire = container_of(dev, Wire, dev);
  std::vector<u8> bytes(packet->length);
  packet_read(packet, 0, packet->length, bytes.data());
  wire->sent.push_back(std::move(bytes));
  return 0;
}

constexpr u16 ETH = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
const u8 CLIENT[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// ---- A node type of the test with one IP port ----

void ip_destroy(struct pvnd_node *node) {
  pvnd_node_purge(node);
  free(node);
}
constexpr struct pvnd_node_desc ip_desc = [] {
  struct pvnd_node_desc d = {};
  d.type = PVND_NODE_PMTU;
  d.ports[0] = pvnd_port_type(PVND_ENCAP_IP, 4, 0);
  d.ops.destroy = ip_destroy;
  return d;
}();

// ---- Messages ----

typedef ssize_t (*handler_fn)(struct pvnd_control *, struct portvaned_msg *, u32);

struct Message {
  alignas(8) u8 bytes[8192];
  struct portvaned_msg *msg() { return reinterpret_cast<struct portvaned_msg *>(bytes); }
  explicit Message(u32 code) {
    memset(bytes, 0, sizeof bytes);
    pvnd_msg_init(msg(), code);
  }
};

struct Link {
  u32 node_a;
  u8 port_a;
  u32 node_b;
  u8 port_b;
};

class Route : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_output = log_output;
    saved_config = log_config;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 1;
    logged.clear();
    char tmpl[] = "/tmp/pvtest-route.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    clock_update();
    state = pvnd_control_new((dir + "/portvanesock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(state, nullptr);
    const u16 mtus[] = {1514, 1400, 1514, 1514};
    for (unsigned i = 0; i < 4; i++) {
      Wire &w = wires[i];
      memset(&w.dev, 0, sizeof w.dev);
      pvnd_dev_init(&w.dev, state);
      w.dev.mib.ifindex.set(9300 + i);
      snprintf(w.dev.mib.name, sizeof w.dev.mib.name, "wire%u", i);
      w.dev.mib.port.type.set(ETH);
      w.dev.mib.port.mtu.set(mtus[i]);
      w.dev.transmit = wire_transmit;
      // The table holds the device's first reference.
      pvnd_table_add_device(state->table, &w.dev);
    }
  }
  void TearDown() override {
    if (state) {
      EXPECT_EQ(mempool_used(state->packet_pool), 0u) << "packets leaked";
      pvnd_control_free(state);
    }
    log_output = saved_output;
    log_config = saved_config;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }

  ssize_t run(handler_fn handler, Message &m, u32 capacity = sizeof(Message::bytes)) {
    errno = 0;
    ssize_t result = handler(state, m.msg(), capacity);
    error = result < 0 ? (errno ? errno : EINVAL) : 0;
    return result;
  }

  // Add-Node of a member type; its index.
  u32 add_member(u8 type) {
    Message m(PVND_MSG_ADD_NODE);
    m.msg()->u.add_node.node.type = type;
    // Members of one type differ by their parameter, so that none is retained.
    m.msg()->u.add_node.node.param.set(++serial);
    EXPECT_GT(run(pvnd_ctl_cmd_add_node, m), 0);
    return m.msg()->u.node.index.get();
  }

  // Add-Node of a route: its index, or 0 with error set.
  u32 add_route(const std::vector<Link> &links, std::initializer_list<std::pair<unsigned, u32>> ports = {}) {
    Message m(PVND_MSG_ADD_NODE);
    struct pvnd_msg_add_node &req = m.msg()->u.add_node;
    req.node.type = PVND_NODE_ROUTE;
    for (auto [port, ifindex] : ports)
      req.node.ifindexes[port].set(ifindex);
    req.num_links.set(static_cast<u32>(links.size()));
    for (size_t i = 0; i < links.size(); i++) {
      req.links[i].node_a.set(links[i].node_a);
      req.links[i].port_a = links[i].port_a;
      req.links[i].node_b.set(links[i].node_b);
      req.links[i].port_b = links[i].port_b;
    }
    if (run(pvnd_ctl_cmd_add_node, m) < 0)
      return 0;
    EXPECT_EQ(m.msg()->code.get(), static_cast<u32>(PVND_MSG_NEW_NODE));
    return m.msg()->u.node.index.get();
  }

  ssize_t remove_node(u32 index) {
    Message m(PVND_MSG_REMOVE_NODE);
    m.msg()->u.node_ref.node.set(index);
    return run(pvnd_ctl_cmd_remove_node, m);
  }

  // Add-Flow of the client on a node; the flow found under the reply's id.
  struct pvnd_flow *add_flow(u32 node_index) {
    Message m(PVND_MSG_ADD_FLOW);
    m.msg()->u.flow.node.set(node_index);
    memcpy(m.msg()->u.flow.pvnClientMAC, CLIENT, 6);
    if (run(pvnd_ctl_cmd_add_flow, m) < 0)
      return nullptr;
    fid = m.msg()->u.flow.fid;
    return pvnd_table_find_flow(state->table, &fid);
  }

  ssize_t remove_flow(const struct pvnd_flow *flow) {
    Message m(PVND_MSG_REMOVE_FLOW);
    m.msg()->u.fid = flow->mib.fid;
    return run(pvnd_ctl_cmd_remove_flow, m);
  }

  // Inject a frame into a port of a node's flow, as pvn's Input does.
  void inject(u32 node_index, u8 port, const std::vector<u8> &frame) {
    Message m(PVND_MSG_INPUT);
    struct pvnd_msg_port_packet &event = m.msg()->u.port_packet;
    event.node.set(node_index);
    event.fid = fid;
    event.port = port;
    event.encap = PVND_ENCAP_ETHERNET;
    memcpy(event.packet, frame.data(), frame.size());
    pvnd_ctl_handle_receive(state, m.bytes, static_cast<u32>(offsetof(struct pvnd_msg_port_packet, packet) + 8 +
                                                              frame.size()));
  }

  static std::vector<u8> frame(u32 length, u8 seed) {
    std::vector<u8> f(length);
    for (u32 i = 0; i < length; i++)
      f[i] = static_cast<u8>(seed + i * 7);
    memcpy(f.data(), CLIENT, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
  }

  struct pvnd_node *node(u32 index) { return pvnd_table_find_node(state->table, index); }
  struct pvnd_route *route(u32 index) { return reinterpret_cast<struct pvnd_route *>(node(index)); }

  std::string dir;
  struct pvnd_control *state = nullptr;
  Wire wires[4];
  struct pvnd_fid fid = {};
  int error = 0;
  u32 serial = 0;
  log_output_fn saved_output;
  struct log_config saved_config;
};

// ---- Building and forwarding ----

TEST_F(Route, OneChainCarriesTrafficBothWaysThroughEveryMember) {
  u32 a = add_member(PVND_NODE_NULL), b = add_member(PVND_NODE_POLICER), c = add_member(PVND_NODE_SHAPER);
  // The first member's device comes with its node; the last one is named
  // by the request.
  ASSERT_EQ(pvnd_node_attach(node(a), 0, &wires[0].dev), 0);
  u32 r = add_route({{0, 0, a, 0}, {a, 1, b, 0}, {b, 1, c, 0}, {c, 1, 0, 1}}, {{1, 9301}});
  ASSERT_NE(r, 0u) << strerror(error);
  EXPECT_TRUE(was_logged("Created node " + std::to_string(r) + " type Route"));
  struct pvnd_route *rt = route(r);
  EXPECT_EQ(rt->node.mib.type, PVND_NODE_ROUTE);
  EXPECT_EQ(rt->num_members, 4u);
  EXPECT_EQ(rt->node.mib.ports[0].type.get(), ETH);
  EXPECT_EQ(rt->node.mib.ports[1].type.get(), ETH);
  EXPECT_EQ(rt->node.mib.ports[2].type.get(), 0);
  EXPECT_EQ(rt->node.mib.ifindexes[0].get(), 9300u);  // taken from the member
  EXPECT_EQ(rt->node.mib.ifindexes[1].get(), 9301u);  // attached through to the member
  EXPECT_EQ(node(c)->devices[1], &wires[1].dev);
  EXPECT_EQ(rt->attached, 2u);
  EXPECT_EQ(node(a)->_refcount, 2);  // its user and the route

  Subscriber deletes(&state->delete_subs);
  struct pvnd_flow *flow = add_flow(r);
  ASSERT_NE(flow, nullptr) << strerror(error);
  deletes.codes();  // Add-Flow's tuning re-indexes the flow with a Delete-Flow
  EXPECT_EQ(flow->node, &rt->node);
  EXPECT_EQ(pvnd_table_count_flows(state->table), 1u);
  struct pvnd_flow *members[3];
  u32 indexes[3] = {a, b, c};
  for (int i = 0; i < 3; i++) {
    members[i] = pvnd_flow_chain_find(flow, indexes[i]);
    ASSERT_NE(members[i], nullptr);
    EXPECT_EQ(members[i]->head, flow);
    EXPECT_EQ(members[i]->mib.fid, flow->mib.fid);
    EXPECT_EQ(memcmp(members[i]->mib.pvnClientMAC, CLIENT, 6), 0);
  }
  EXPECT_EQ(members[0]->peers[0], nullptr);
  EXPECT_EQ(members[0]->peer_ports[0], 0);
  EXPECT_EQ(members[0]->peers[1], members[1]);
  EXPECT_EQ(members[2]->peers[1], nullptr);
  EXPECT_EQ(members[2]->peer_ports[1], 1);
  // The smaller device MTU reaches both route ports through the chain.
  EXPECT_EQ(flow->mib.ports[0].mtu.get(), 1400);
  EXPECT_EQ(flow->mib.ports[1].mtu.get(), 1400);
  EXPECT_EQ(members[1]->mib.ports[0].mtu.get(), 1400);

  std::vector<u8> there = frame(300, 1), back = frame(64, 9);
  inject(r, 0, there);
  inject(r, 1, back);
  ASSERT_EQ(wires[1].sent.size(), 1u);
  EXPECT_EQ(wires[1].sent[0], there);
  ASSERT_EQ(wires[0].sent.size(), 1u);
  EXPECT_EQ(wires[0].sent[0], back);
  EXPECT_EQ(flow->mib.ports[0].packets_in.get(), 1u);
  EXPECT_EQ(flow->mib.ports[1].packets_out.get(), 1u);
  EXPECT_EQ(flow->mib.ports[1].bytes_out.get(), 300u);
  EXPECT_EQ(flow->mib.ports[0].bytes_out.get(), 64u);
  for (struct pvnd_flow *mf : members) {
    EXPECT_EQ(mf->mib.ports[0].packets_in.get(), 1u);
    EXPECT_EQ(mf->mib.ports[1].packets_in.get(), 1u);
  }

  // Removing the route flow takes every member flow with it.
  ASSERT_GT(remove_flow(flow), 0);
  EXPECT_EQ(pvnd_table_count_flows(state->table), 0u);
  EXPECT_EQ(count_code(deletes.codes(), PVND_MSG_DELETE_FLOW), 1u);
  for (u32 i : indexes)
    EXPECT_EQ(node(i)->_refcount, 2) << "member " << i;

  // Removing the route lets go of the members and of the member port it
  // attached itself, not of the one that came with the member.
  ASSERT_GT(remove_node(r), 0);
  EXPECT_EQ(node(r), nullptr);
  EXPECT_EQ(node(c)->devices[1], nullptr);
  EXPECT_EQ(node(a)->devices[0], &wires[0].dev);
  for (u32 i : indexes)
    EXPECT_EQ(node(i)->_refcount, 1) << "member " << i;
}

TEST_F(Route, AdoptedMemberFlowIsRestoredUnwired) {
  u32 a = add_member(PVND_NODE_NULL), b = add_member(PVND_NODE_POLICER);
  u32 r = add_route({{0, 0, a, 0}, {a, 1, b, 0}, {b, 1, 0, 1}}, {{0, 9300}, {1, 9301}});
  ASSERT_NE(r, 0u);
  struct pvnd_flow *own = add_flow(b);
  ASSERT_NE(own, nullptr);
  Subscriber deletes(&state->delete_subs);
  struct pvnd_flow *flow = add_flow(r);
  ASSERT_NE(flow, nullptr) << strerror(error);
  // The route flow holds the id; the policer's flow is its member flow now.
  EXPECT_NE(flow, own);
  EXPECT_EQ(pvnd_flow_chain_find(flow, b), own);
  EXPECT_EQ(own->head, flow);
  EXPECT_EQ(pvnd_flow_chain_find(flow, a)->peers[1], own);
  EXPECT_EQ(pvnd_table_count_flows(state->table), 1u);
  // One for the adopted flow leaving the tables, one from Add-Flow's tuning.
  EXPECT_EQ(count_code(deletes.codes(), PVND_MSG_DELETE_FLOW), 2u);
  std::vector<u8> f = frame(100, 3);
  inject(r, 0, f);
  ASSERT_EQ(wires[1].sent.size(), 1u);
  EXPECT_EQ(wires[1].sent[0], f);
  EXPECT_EQ(own->mib.ports[0].packets_in.get(), 1u);

  ASSERT_GT(remove_flow(flow), 0);
  // Only the adopted flow is left, in the tables and on its own again.
  EXPECT_EQ(pvnd_table_count_flows(state->table), 1u);
  EXPECT_EQ(pvnd_table_find_flow(state->table, &fid), own);
  EXPECT_EQ(own->head, nullptr);
  EXPECT_EQ(own->peers[1], nullptr);
  EXPECT_TRUE(list_isempty(&own->chain));
  EXPECT_EQ(node(a)->_refcount, 2);  // the null member's flow is gone
  ASSERT_GT(remove_flow(own), 0);
  EXPECT_EQ(pvnd_table_count_flows(state->table), 0u);
}

TEST_F(Route, TeardownWithLiveChainAndAdoptedFlowFreesEverything) {
  u32 a = add_member(PVND_NODE_NULL), b = add_member(PVND_NODE_SHAPER);
  u32 r = add_route({{0, 0, a, 0}, {a, 1, b, 0}, {b, 1, 0, 1}}, {{0, 9300}, {1, 9301}});
  ASSERT_NE(r, 0u);
  ASSERT_NE(add_flow(a), nullptr);
  ASSERT_NE(add_flow(r), nullptr);
  // TearDown frees the tables with the route flow, its member flows and the
  // adopted flow still alive; the sanitizers see what is left behind.
}

TEST_F(Route, RouteWithoutMembersHasOnlyItsOwnFlow) {
  u32 r = add_route({});
  ASSERT_NE(r, 0u) << strerror(error);
  struct pvnd_flow *flow = add_flow(r);
  ASSERT_NE(flow, nullptr);
  EXPECT_TRUE(list_isempty(&flow->chain));
  EXPECT_EQ(reinterpret_cast<struct pvnd_route_flow *>(flow)->offload, PVND_ROUTE_OFFLOAD_NONE);
  ASSERT_GT(remove_flow(flow), 0);
}

// ---- Malformed chains ----

TEST_F(Route, MalformedChainsAreRefusedAndLeaveNothingBehind) {
  u32 a = add_member(PVND_NODE_NULL), b = add_member(PVND_NODE_NULL), c = add_member(PVND_NODE_NULL),
      d = add_member(PVND_NODE_NULL), f = add_member(PVND_NODE_NULL), g = add_member(PVND_NODE_NULL);
  struct pvnd_node *ip = static_cast<struct pvnd_node *>(calloc(1, sizeof(struct pvnd_node)));
  pvnd_node_setup(ip, &ip_desc, state);
  pvnd_table_add_node(state->table, ip);
  u32 e = static_cast<u32>(pvnd_node_index(ip));
  u32 other_route = add_route({{0, 0, a, 0}});
  ASSERT_NE(other_route, 0u);
  const u8 bss1[6] = {0x02, 0, 0, 0, 0, 1}, bss2[6] = {0x02, 0, 0, 0, 0, 2};
  memcpy(node(f)->mib.bssid, bss1, 6);
  memcpy(node(g)->mib.bssid, bss2, 6);
  auto n = [](u32 i) { return std::to_string(i); };
  struct {
    const char *name;
    std::vector<Link> links;
    std::string message;
  } cases[] = {
      {"invalid port", {{0, 0, b, 5}}, "Invalid port 5"},
      {"invalid route port", {{0, 4, b, 0}}, "Invalid port 4"},
      {"no such node", {{0, 0, 99, 0}}, "Node 99 does not exist"},
      {"port not in use", {{0, 0, b, 2}}, "Port 2 does not exist on node " + n(b)},
      {"member port twice", {{0, 0, b, 0}, {b, 0, 0, 1}}, "Malformed route chain: excessive links"},
      {"route port twice", {{0, 0, b, 0}, {0, 0, c, 0}}, "Malformed route chain: excessive links"},
      {"port linked to itself", {{b, 0, b, 0}}, "Malformed route chain: excessive links"},
      {"too many nodes", {{b, 0, c, 0}, {d, 0, a, 1}}, "Malformed route chain: missing links"},
      {"conflicting BSSIDs", {{f, 0, g, 0}},
       "Conflicting node BSSIDs 02:00:00:00:00:01 and 02:00:00:00:00:02"},
      {"encapsulation mismatch", {{b, 1, e, 0}},
       "Port encapsulation mismatch between node " + n(b) + " port 1 and node " + n(e) + " port 0"},
      {"route as member", {{0, 0, other_route, 0}},
       "Node " + n(other_route) + " is a route node and cannot be a route member"},
      // Chains that would pass a packet round without end.
      {"two members linked on both ports beside a path", {{0, 0, b, 0}, {b, 1, 0, 1}, {c, 0, d, 0}, {c, 1, d, 1}},
       "Malformed route chain: loop"},
      {"three-member ring", {{b, 1, c, 0}, {c, 1, d, 0}, {d, 1, b, 0}}, "Malformed route chain: loop"},
      {"member linked to itself", {{0, 0, b, 0}, {b, 1, 0, 1}, {c, 0, c, 1}}, "Malformed route chain: loop"},
      {"member no route port reaches", {{0, 0, b, 0}, {b, 1, 0, 1}, {c, 0, d, 0}},
       "Malformed route chain: node " + n(c) + " not reachable from the route ports"},
  };
  u32 nodes = pvnd_table_count_nodes(state->table);
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    logged.clear();
    EXPECT_EQ(add_route(t.links), 0u);
    EXPECT_EQ(error, EINVAL);
    EXPECT_TRUE(was_logged(t.message));
    EXPECT_TRUE(was_logged("Failed to create route node: Invalid argument"));
    EXPECT_EQ(pvnd_table_count_nodes(state->table), nodes);
    for (u32 i : {a, b, c, d, e, f, g})
      EXPECT_EQ(node(i)->_refcount, i == a ? 2 : 1) << "node " << i;
  }
  EXPECT_EQ(node(other_route)->_refcount, 1);
  // A refused looping chain leaves no route behind: no node of the type
  // exists but the other route, and its members stay unwired, so a frame
  // injected into one of them goes through it once and is dropped.
  for (struct pvnd_node *i = pvnd_table_first_node(state->table); i; i = pvnd_table_next_node(state->table, i))
    if (i->mib.type == PVND_NODE_ROUTE) {
      EXPECT_EQ(pvnd_node_index(i), other_route);
    }
  for (u32 member : {c, b}) {
    SCOPED_TRACE(member);
    struct pvnd_flow *flow = add_flow(member);
    ASSERT_NE(flow, nullptr) << strerror(error);
    EXPECT_EQ(flow->head, nullptr);
    EXPECT_EQ(flow->peers[1], nullptr);
    inject(member, 0, frame(80, 5));
    EXPECT_EQ(flow->mib.ports[0].packets_in.get(), 1u);
    EXPECT_EQ(flow->mib.ports[1].packets_in.get(), 0u);
    ASSERT_GT(remove_flow(flow), 0);
  }
  // One BSSID is taken by the route, which then still accepts BSSID-less members.
  u32 r = add_route({{0, 0, f, 0}, {f, 1, b, 0}});
  ASSERT_NE(r, 0u);
  EXPECT_EQ(memcmp(node(r)->mib.bssid, bss1, 6), 0);
}

// ---- Get-Chain ----

TEST_F(Route, GetChainListsEachMemberLinkOnceInCanonicalOrder) {
  u32 a = add_member(PVND_NODE_NULL), b = add_member(PVND_NODE_POLICER);
  // Given out of order and from the far ends; route ports 2 and 3 are
  // linked to each other.
  u32 r = add_route({{0, 1, b, 1}, {b, 0, a, 1}, {0, 2, 0, 3}, {a, 0, 0, 0}});
  ASSERT_NE(r, 0u) << strerror(error);
  EXPECT_EQ(route(r)->portmap[0][2].member, 0);
  EXPECT_EQ(route(r)->portmap[0][2].port, 3);
  EXPECT_EQ(route(r)->portmap[0][3].port, 2);

  Message m(PVND_MSG_GET_CHAIN);
  m.msg()->u.node_ref.node.set(r);
  // A short buffer gets the length that the reply needs, with nothing written.
  EXPECT_EQ(run(pvnd_ctl_cmd_get_chain, m, 20), 48);
  EXPECT_EQ(m.msg()->code.get(), static_cast<u32>(PVND_MSG_GET_CHAIN));
  ASSERT_EQ(run(pvnd_ctl_cmd_get_chain, m), 48);
  EXPECT_EQ(m.msg()->code.get(), static_cast<u32>(PVND_MSG_CHAIN));
  ASSERT_EQ(m.msg()->u.chain.num_links.get(), 3u);
  const Link expected[] = {{0, 0, a, 0}, {0, 1, b, 1}, {a, 1, b, 0}};
  for (int i = 0; i < 3; i++) {
    const struct pvnd_chain_link &l = m.msg()->u.chain.links[i];
    EXPECT_EQ(l.node_a.get(), expected[i].node_a) << i;
    EXPECT_EQ(l.port_a, expected[i].port_a) << i;
    EXPECT_EQ(l.node_b.get(), expected[i].node_b) << i;
    EXPECT_EQ(l.port_b, expected[i].port_b) << i;
  }
  // The listing with fewer records than links counts them all and fills
  // only what it was given; by types the route is 13.
  struct pvnd_chain_link links[3];
  memset(links, 0xee, sizeof links);
  EXPECT_EQ(pvnd_route_get_links(route(r), links, 1, true), 3);
  EXPECT_EQ(links[0].node_a.get(), static_cast<u32>(PVND_NODE_NULL));
  EXPECT_EQ(links[0].node_b.get(), static_cast<u32>(PVND_NODE_ROUTE));
  EXPECT_EQ(links[1].port_a, 0xee);

  // A node type without the slot.
  Message other(PVND_MSG_GET_CHAIN);
  other.msg()->u.node_ref.node.set(a);
  EXPECT_EQ(run(pvnd_ctl_cmd_get_chain, other), -1);
  EXPECT_EQ(error, EOPNOTSUPP);
  other.msg()->u.node_ref.node.set(999);
  EXPECT_EQ(run(pvnd_ctl_cmd_get_chain, other), -1);
  EXPECT_EQ(error, ENOENT);
}

// ---- Repeated Add-Node ----

TEST_F(Route, RepeatedRequestRetainsTheSameRoute) {
  u32 a = add_member(PVND_NODE_NULL), b = add_member(PVND_NODE_SHAPER);
  ASSERT_EQ(pvnd_node_attach(node(a), 0, &wires[0].dev), 0);
  // The request has a route-to-route link, which Get-Chain leaves out, and
  // names no device for port 0, which the route takes from its member.
  const std::vector<Link> links = {{0, 0, a, 0}, {a, 1, b, 0}, {b, 1, 0, 1}, {0, 2, 0, 3}};
  u32 r = add_route(links, {{1, 9301}});
  ASSERT_NE(r, 0u);
  u32 nodes = pvnd_table_count_nodes(state->table);
  logged.clear();
  EXPECT_EQ(add_route(links, {{1, 9301}}), r);
  EXPECT_TRUE(was_logged("Retained node " + std::to_string(r) + " type Route"));
  // The links in another order are the same request.
  EXPECT_EQ(add_route({{0, 2, 0, 3}, {b, 1, 0, 1}, {b, 0, a, 1}, {0, 0, a, 0}}, {{1, 9301}}), r);
  EXPECT_EQ(pvnd_table_count_nodes(state->table), nodes);
  EXPECT_EQ(node(r)->users, 3u);
  EXPECT_EQ(node(r)->_refcount, 1);
  // Another device is another request.
  u32 other = add_route(links, {{1, 9302}});
  EXPECT_EQ(other, 0u);  // the member port already holds 9301
  EXPECT_EQ(error, EBUSY);

  // A route that only its flow still holds is retained for its new first user.
  struct pvnd_flow *flow = add_flow(r);
  ASSERT_NE(flow, nullptr);
  for (int i = 0; i < 3; i++)
    ASSERT_GT(remove_node(r), 0);
  EXPECT_EQ(node(r)->users, 0u);
  EXPECT_EQ(node(r)->_refcount, 1);
  logged.clear();
  EXPECT_EQ(add_route(links, {{1, 9301}}), r);
  EXPECT_TRUE(was_logged("Created node " + std::to_string(r) + " type Route"));
  EXPECT_EQ(node(r)->users, 1u);
  EXPECT_EQ(node(r)->_refcount, 2);
  ASSERT_GT(remove_flow(flow), 0);
  EXPECT_EQ(node(r)->_refcount, 1);
  ASSERT_GT(remove_node(r), 0);
  EXPECT_EQ(node(r), nullptr);
  EXPECT_EQ(node(a)->_refcount, 1);
  EXPECT_EQ(node(b)->_refcount, 1);
}

// ---- Forwarded requests ----

TEST_F(Route, RequestsGoToTheMembersThatServeThem) {
  u32 a = add_member(PVND_NODE_NULL), b = add_member(PVND_NODE_POLICER), c = add_member(PVND_NODE_SHAPER);
  u32 r = add_route({{0, 0, a, 0}, {a, 1, b, 0}, {b, 1, c, 0}, {c, 1, 0, 1}});
  ASSERT_NE(r, 0u);
  struct pvnd_flow *flow = add_flow(r);
  ASSERT_NE(flow, nullptr);
  // Install-Quota on the route reaches both the policer and the shaper.
  Message install(PVND_MSG_INSTALL_QUOTA);
  install.msg()->u.install_quota.node.set(r);
  install.msg()->u.install_quota.fid = fid;
  install.msg()->u.install_quota.quotas[0].rate.set(8000000);
  install.msg()->u.install_quota.quotas[0].burst.set(20000);
  EXPECT_EQ(run(pvnd_ctl_cmd_install_quota, install), 0) << strerror(error);
  for (u32 i : {b, c}) {
    struct pvnd_flow *mf = pvnd_flow_chain_find(flow, i);
    struct pvnd_quota q[2] = {};
    ASSERT_EQ(mf->node->ops.ctl->get_quota(mf, q), 0);
    EXPECT_EQ(q[0].rate.get(), 8000000u) << "member " << i;
  }
  Message get(PVND_MSG_GET_QUOTA);
  get.msg()->u.flow_ref.node.set(r);
  get.msg()->u.flow_ref.fid = fid;
  EXPECT_EQ(run(pvnd_ctl_cmd_get_quota, get), 32);
  EXPECT_EQ(get.msg()->u.quota.quotas[0].rate.get(), 8000000u);

  // Slots that no member has.
  const struct pvnd_node_ops *ctl = node(r)->ops.ctl;
  struct dot11_phy_mib phy;
  errno = 0;
  EXPECT_EQ(ctl->get_phy(node(r), &phy), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(ctl->activate_key(flow), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(ctl->remove_key(flow, 1), 0);
  u8 tsc[8];
  EXPECT_EQ(ctl->get_key_tsc(flow, 0, tsc), -1);
  ASSERT_GT(remove_flow(flow), 0);
}

}  // namespace

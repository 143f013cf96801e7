// The Route node in the real portvaned, driven through the control client
// library: a route over a Null and a Policer node built by one Add-Node and
// retained by the same request again, its chain read back, one Add-Flow
// wiring the member flows, a frame injected at route port 0 heard leaving
// route port 1 unchanged, Remove-Flow leaving no member flow, and a route
// refused as a member of another route.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packet.h"
#include "tests/common/e2e.h"
#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"

using namespace ctltest;
using e2e::link;
using Bytes = std::vector<u8>;

namespace {

const u8 CLIENT[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x41};

struct Heard {
  std::vector<Bytes> outputs;  // Output taps, in order
  std::vector<u32> nodes;      // node of each
  std::vector<u8> ports;       // port of each
};

const struct pvnc_callbacks recorder = [] {
  struct pvnc_callbacks cb = {};
  cb.output = [](void *u, u32 node, const struct pvnd_fid *, u8 port, u8, struct packet *p) {
    auto *heard = static_cast<Heard *>(u);
    Bytes b(p->length);
    packet_read(p, 0, p->length, b.data());
    heard->outputs.push_back(std::move(b));
    heard->nodes.push_back(node);
    heard->ports.push_back(port);
  };
  return cb;
}();

class RouteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.start(dir.path, {"-d"})) << daemon.log_text();
    pool = packet_pool_new(nullptr);
    client = pvnc_new(daemon.socket.c_str(), &recorder, pool, &heard);
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    pvnc_free(client);
    mempool_delete(pool);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  }

  // Nodes of one type differ by their parameter.
  u32 add_node(u8 type, u32 param = 0) {
    struct pvnd_node_mib n = {};
    n.type = type;
    n.param.set(param);
    EXPECT_EQ(pvnc_add_node(client, &n, nullptr, 0), 0) << strerror(errno);
    return n.index.get();
  }
  // 0 with errno when refused.
  u32 add_route(const std::vector<struct pvnd_chain_link> &links) {
    struct pvnd_node_mib n = {};
    n.type = PVND_NODE_ROUTE;
    if (pvnc_add_node(client, &n, links.data(), static_cast<u32>(links.size())) < 0)
      return 0;
    return n.index.get();
  }
  bool hear(const std::function<bool()> &condition, int timeout_ms = 5000) {
    return wait_until(
        [&] {
          struct pollfd pfd = {pvnc_fd(client), POLLIN, 0};
          for (int i = 0; i < 1000 && poll(&pfd, 1, 0) > 0; i++)
            if (pvnc_process(client) < 0)
              break;
          return condition();
        },
        timeout_ms);
  }

  RunDir dir;
  Daemon daemon;
  struct mempool *pool = nullptr;
  struct pvnc_client *client = nullptr;
  Heard heard;
};

TEST_F(RouteE2E, OneRequestBuildsTheChainAndOneFlowCarriesTraffic) {
  u32 a = add_node(PVND_NODE_NULL), b = add_node(PVND_NODE_POLICER);
  const std::vector<struct pvnd_chain_link> links = {link(0, 0, a, 0), link(a, 1, b, 0), link(b, 1, 0, 1),
                                                     link(0, 2, 0, 3)};
  u32 r = add_route(links);
  ASSERT_NE(r, 0u) << strerror(errno) << daemon.log_text();
  // The same request again finds the same route.
  EXPECT_EQ(add_route({link(b, 1, 0, 1), link(0, 2, 0, 3), link(0, 0, a, 0), link(a, 1, b, 0)}), r);
  ASSERT_TRUE(daemon.wait_log("Retained node " + std::to_string(r) + " type Route")) << daemon.log_text();
  const struct pvnd_node_mib *nodes;
  EXPECT_EQ(pvnc_dump_nodes(client, &nodes), 3);

  const struct pvnd_chain_link *chain;
  ASSERT_EQ(pvnc_get_chain(client, r, &chain), 3) << strerror(errno);
  EXPECT_EQ(chain[0].node_a.get(), 0u);
  EXPECT_EQ(chain[0].node_b.get(), a);
  EXPECT_EQ(chain[1].node_b.get(), b);
  EXPECT_EQ(chain[1].port_a, 1);
  EXPECT_EQ(chain[2].node_a.get(), a);
  EXPECT_EQ(pvnc_get_chain(client, a, &chain), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);

  struct pvnd_flow_mib f = {};
  f.node.set(r);
  memcpy(f.pvnClientMAC, CLIENT, 6);
  ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno);
  struct pvnd_fid fid = f.fid;
  const struct pvnd_flow_mib *flows;
  EXPECT_EQ(pvnc_dump_flows(client, &flows), 1);  // the member flows are not indexed

  ASSERT_EQ(pvnc_join_output(client, r, 1), 0);
  Bytes frame(200);
  for (size_t i = 0; i < frame.size(); i++)
    frame[i] = static_cast<u8>(i * 13 + 5);
  memcpy(frame.data(), CLIENT, 6);
  struct packet *p = packet_alloc(pool, static_cast<u32>(frame.size()));
  ASSERT_NE(p, nullptr);
  memcpy(p->data, frame.data(), frame.size());
  ASSERT_GE(pvnc_inject_input(client, r, &fid, 0, PVND_ENCAP_ETHERNET, p), 0) << strerror(errno);
  packet_free(p);
  ASSERT_TRUE(hear([&] { return !heard.outputs.empty(); })) << daemon.log_text();
  EXPECT_EQ(heard.outputs[0], frame);
  EXPECT_EQ(heard.nodes[0], r);
  EXPECT_EQ(heard.ports[0], 1);

  struct pvnd_flow_mib mib;
  ASSERT_EQ(pvnc_get_flow(client, &fid, &mib), 0);
  EXPECT_EQ(mib.ports[0].packets_in.get(), 1u);
  EXPECT_EQ(mib.ports[1].packets_out.get(), 1u);
  EXPECT_EQ(mib.ports[1].bytes_out.get(), frame.size());

  ASSERT_EQ(pvnc_remove_flow(client, &fid, nullptr), 0) << strerror(errno);
  EXPECT_EQ(pvnc_dump_flows(client, &flows), 0);
  // Two users of the route; after both Removes the members are alone again.
  ASSERT_EQ(pvnc_remove_node(client, r, nullptr), 0);
  ASSERT_EQ(pvnc_remove_node(client, r, nullptr), 0);
  EXPECT_EQ(pvnc_dump_nodes(client, &nodes), 2);
}

TEST_F(RouteE2E, RouteAsMemberOfAnotherRouteIsRefused) {
  u32 a = add_node(PVND_NODE_NULL);
  u32 r = add_route({link(0, 0, a, 0)});
  ASSERT_NE(r, 0u);
  EXPECT_EQ(add_route({link(0, 0, r, 0)}), 0u);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(daemon.wait_log("Node " + std::to_string(r) + " is a route node and cannot be a route member"))
      << daemon.log_text();
  const struct pvnd_node_mib *nodes;
  EXPECT_EQ(pvnc_dump_nodes(client, &nodes), 2);
}

// A member whose users are gone lives on in its route; at the stop the
// daemon tears each route down before the members it holds, whatever the
// order of its node table (several routes, so that the order varies). The
// sanitizer build sees any member released after it was freed.
TEST_F(RouteE2E, StopTearsDownRoutesWhoseMembersWereRemoved) {
  std::vector<u32> routes;
  for (u32 i = 0; i < 16; i++) {
    u32 policer = add_node(PVND_NODE_POLICER, i), shaper = add_node(PVND_NODE_SHAPER, i);
    u32 r = add_route({link(0, 0, policer, 0), link(policer, 1, shaper, 0)});
    ASSERT_NE(r, 0u) << strerror(errno) << daemon.log_text();
    ASSERT_EQ(pvnc_remove_node(client, shaper, nullptr), 0) << strerror(errno);
    routes.push_back(r);
  }
  // One route also carries a flow.
  struct pvnd_flow_mib f = {};
  f.node.set(routes[0]);
  memcpy(f.pvnClientMAC, CLIENT, 6);
  ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno);
  const struct pvnd_node_mib *nodes;
  EXPECT_EQ(pvnc_dump_nodes(client, &nodes), 48);
  pvnc_free(client);
  client = nullptr;
  EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  EXPECT_EQ(daemon.log_count("ERROR"), 0u) << daemon.log_text();
}

}  // namespace

// The control client library against the real portvaned: object requests,
// packets injected into Null and Policer nodes and what comes out of their
// taps, Update, Delete and Private notifications, the user counts of nodes
// and flows, and what an unprivileged client may and may not do. Each test
// runs its own daemon on its own run directory.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "packet.h"
#include "tests/common/pvnc_peer.h"
#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"

using namespace ctltest;
using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr u8 ETHERNET = PVND_ENCAP_ETHERNET;
const u8 CLIENT[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

// ---- What a client hears ----

struct Tap {
  u32 node;
  struct pvnd_fid fid;
  u8 port;
  u8 encap;
  Bytes bytes;
};

struct Heard {
  std::vector<Tap> inputs, outputs, drops;
  std::vector<struct pvnd_flow_mib> updates, deleted_flows;
  std::vector<struct pvnd_node_mib> deleted_nodes;
  std::vector<struct pvnd_fid> quota_reached;
};

Tap tap_of(u32 node, const struct pvnd_fid *fid, u8 port, u8 encap, struct packet *p) {
  Tap t{node, *fid, port, encap, Bytes(p->length)};
  packet_read(p, 0, p->length, t.bytes.data());
  return t;
}

const struct pvnc_callbacks recorder = [] {
  struct pvnc_callbacks cb = {};
  cb.input = [](void *u, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap, struct packet *p) {
    static_cast<Heard *>(u)->inputs.push_back(tap_of(node, fid, port, encap, p));
  };
  cb.output = [](void *u, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap, struct packet *p) {
    static_cast<Heard *>(u)->outputs.push_back(tap_of(node, fid, port, encap, p));
  };
  cb.drop = [](void *u, u32 node, const struct pvnd_fid *fid, u8 port, u8 encap, struct packet *p) {
    static_cast<Heard *>(u)->drops.push_back(tap_of(node, fid, port, encap, p));
  };
  cb.new_flow = [](void *u, const struct pvnd_flow_mib *f) { static_cast<Heard *>(u)->updates.push_back(*f); };
  cb.delete_flow = [](void *u, const struct pvnd_flow_mib *f) {
    static_cast<Heard *>(u)->deleted_flows.push_back(*f);
  };
  cb.delete_node = [](void *u, const struct pvnd_node_mib *n) {
    static_cast<Heard *>(u)->deleted_nodes.push_back(*n);
  };
  cb.quota_reached = [](void *u, u32, const struct pvnd_fid *fid) {
    static_cast<Heard *>(u)->quota_reached.push_back(*fid);
  };
  return cb;
}();

// A client of the daemon with a record of what it heard.
struct Peer : PvncPeer<Heard> {
  explicit Peer(const std::string &socket) : PvncPeer(socket, &recorder) {}
};

// Bytes 0, 1, 2... of a frame of the given length, with a seed.
Bytes frame(size_t length, u8 seed = 0) {
  Bytes b(length);
  for (size_t i = 0; i < length; i++)
    b[i] = static_cast<u8>(seed + i * 7);
  return b;
}

struct pvnd_node_mib node_record(u8 type, u32 param = 0) {
  struct pvnd_node_mib mib = {};
  mib.type = type;
  mib.param.set(param);
  return mib;
}

struct pvnd_flow_mib flow_record(u32 node, const u8 *client = CLIENT) {
  struct pvnd_flow_mib mib = {};
  mib.node.set(node);
  memcpy(mib.pvnClientMAC, client, 6);
  return mib;
}

std::string fid_text(const struct pvnd_fid &fid) {
  char text[32];
  return pvnd_fid_format(&fid, text, sizeof text);
}

class DaemonRequests : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.start(dir.path, {"-d"})) << daemon.log_text(); }
  void TearDown() override { EXPECT_EQ(daemon.stop(), 0) << daemon.log_text(); }

  // A node of the type and a flow on it for CLIENT: the node index and the
  // flow id.
  void node_and_flow(Peer &peer, u8 type, u32 *node, struct pvnd_fid *fid) {
    struct pvnd_node_mib n = node_record(type);
    ASSERT_EQ(pvnc_add_node(peer.get(), &n, nullptr, 0), 0) << strerror(errno);
    *node = n.index.get();
    struct pvnd_flow_mib f = flow_record(*node);
    ASSERT_EQ(pvnc_add_flow(peer.get(), &f), 0) << strerror(errno);
    *fid = f.fid;
  }

  RunDir dir;
  Daemon daemon;
};

// ---------------------------------------------------------------------------
// Null node

TEST_F(DaemonRequests, NullNodeCarriesInjectedPacketsToTheOtherPortByteForByte) {
  Peer peer(daemon.socket);
  ASSERT_TRUE(peer.ok());
  u32 node;
  struct pvnd_fid fid;
  node_and_flow(peer, PVND_NODE_NULL, &node, &fid);
  for (u8 port : {0, 1}) {
    ASSERT_EQ(pvnc_join_output(peer.get(), node, port), 0);
    ASSERT_EQ(peer.join(PORTVANED_EVENT_DROP, node, port), 0);
  }
  ASSERT_EQ(pvnc_join_input(peer.get(), node, 0), 0);

  // Port 0 to port 1, and back.
  std::vector<Bytes> east, west;
  for (size_t length : {14, 60, 333, 1514})
    east.push_back(frame(length, static_cast<u8>(length)));
  for (size_t length : {64, 1000})
    west.push_back(frame(length, 0x80));
  for (const Bytes &b : east)
    ASSERT_TRUE(peer.inject(node, fid, 0, b));
  for (const Bytes &b : west)
    ASSERT_TRUE(peer.inject(node, fid, 1, b));
  ASSERT_TRUE(peer.hear([&] { return peer.heard.outputs.size() == east.size() + west.size(); }));

  std::vector<Bytes> out1, out0;
  for (const Tap &t : peer.heard.outputs) {
    EXPECT_EQ(t.node, node);
    EXPECT_EQ(t.fid, fid);
    EXPECT_EQ(t.encap, ETHERNET);
    (t.port == 1 ? out1 : out0).push_back(t.bytes);
  }
  EXPECT_EQ(out1, east);
  EXPECT_EQ(out0, west);
  EXPECT_EQ(peer.heard.inputs.size(), east.size());
  // Without devices every packet ends on the Drop tap of the port it left.
  ASSERT_TRUE(peer.hear([&] { return peer.heard.drops.size() == east.size() + west.size(); }));
  std::vector<Bytes> drop1, drop0;
  for (const Tap &t : peer.heard.drops)
    (t.port == 1 ? drop1 : drop0).push_back(t.bytes);
  EXPECT_EQ(drop1, east);
  EXPECT_EQ(drop0, west);

  // Get-Flow counts what went through.
  struct pvnd_flow_mib mib;
  ASSERT_EQ(pvnc_get_flow(peer.get(), &fid, &mib), 0);
  u64 east_bytes = 0, west_bytes = 0;
  for (const Bytes &b : east)
    east_bytes += b.size();
  for (const Bytes &b : west)
    west_bytes += b.size();
  EXPECT_EQ(mib.ports[0].packets_in.get(), east.size());
  EXPECT_EQ(mib.ports[0].bytes_in.get(), east_bytes);
  EXPECT_EQ(mib.ports[1].packets_out.get(), east.size());
  EXPECT_EQ(mib.ports[1].bytes_out.get(), east_bytes);
  EXPECT_EQ(mib.ports[1].packets_in.get(), west.size());
  EXPECT_EQ(mib.ports[0].bytes_out.get(), west_bytes);
  struct pvnd_node_mib n;
  ASSERT_EQ(pvnc_get_node(peer.get(), node, &n), 0);
  EXPECT_EQ(n.ports[0].packets_in.get(), east.size());
  EXPECT_EQ(n.ports[0].packets_out.get(), west.size());

  // After leaving the Output tap of port 1 only its Drop tap tells.
  ASSERT_EQ(pvnc_leave_output(peer.get(), node, 1), 0);
  ASSERT_TRUE(peer.inject(node, fid, 0, frame(100)));
  ASSERT_TRUE(peer.hear([&] { return peer.heard.drops.size() == east.size() + west.size() + 1; }));
  EXPECT_EQ(peer.heard.outputs.size(), east.size() + west.size());
}

TEST_F(DaemonRequests, UpdatesAfterASecondAndMoreThanOne128th) {
  Peer peer(daemon.socket);
  u32 node;
  struct pvnd_fid fid;
  node_and_flow(peer, PVND_NODE_NULL, &node, &fid);
  ASSERT_EQ(peer.join(PORTVANED_EVENT_UPDATE, 0, 0), 0);
  ASSERT_EQ(peer.join(PORTVANED_EVENT_UPDATE, node, 0), 0);
  // 12800 bytes in and out, reported by Get-Flow: the snapshot.
  for (int i = 0; i < 10; i++)
    ASSERT_TRUE(peer.inject(node, fid, 0, frame(1280)));
  struct pvnd_flow_mib mib;
  ASSERT_TRUE(wait_until(
      [&] { return pvnc_get_flow(peer.get(), &fid, &mib) == 0 && mib.ports[0].bytes_in.get() == 12800; }, 3000));
  auto sent = Clock::now();

  // Within the second: nothing, however much traffic.
  ASSERT_TRUE(peer.inject(node, fid, 0, frame(1500)));
  peer.drain(200);
  if (Clock::now() - sent < std::chrono::milliseconds(900)) {
    EXPECT_TRUE(peer.heard.updates.empty());
  }
  // Growth of no more than 1/128 of the snapshot is not enough, after the
  // second either. Get-Flow takes the snapshot again.
  ASSERT_EQ(pvnc_get_flow(peer.get(), &fid, &mib), 0);
  u64 base = mib.ports[0].bytes_in.get();
  ASSERT_EQ(base, 14300u);
  peer.heard.updates.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // 14300 / 128 = 111.7: a 111-byte frame is not enough, one more is.
  ASSERT_TRUE(peer.inject(node, fid, 0, frame(111)));
  peer.drain(300);
  EXPECT_TRUE(peer.heard.updates.empty());
  ASSERT_TRUE(peer.inject(node, fid, 0, frame(14)));
  // One report to each list that the client joined, of the flow's record.
  ASSERT_TRUE(peer.hear([&] { return peer.heard.updates.size() == 2; }));
  for (const auto &u : peer.heard.updates) {
    EXPECT_EQ(u.fid, fid);
    EXPECT_EQ(u.ports[0].bytes_in.get(), base + 111 + 14);
  }
  // And nothing for the next second.
  ASSERT_TRUE(peer.inject(node, fid, 0, frame(1514)));
  peer.drain(300);
  EXPECT_EQ(peer.heard.updates.size(), 2u);
}

// ---------------------------------------------------------------------------
// Policer

TEST_F(DaemonRequests, PolicerHoldsABurstToItsBucketAndTrafficToItsRate) {
  Peer peer(daemon.socket);
  u32 node;
  struct pvnd_fid fid;
  node_and_flow(peer, PVND_NODE_POLICER, &node, &fid);
  ASSERT_EQ(pvnc_join_output(peer.get(), node, 1), 0);
  ASSERT_EQ(peer.join(PORTVANED_EVENT_DROP, node, 1), 0);
  ASSERT_EQ(peer.join(PORTVANED_EVENT_DROP, node, 0), 0);

  // 1 Mbit/s with a bucket of ten 1514-byte frames (1500 bytes counted).
  constexpr u32 RATE = 1000000;
  struct pvnd_quota quota[2] = {};
  quota[0].rate.set(RATE);
  quota[0].burst.set(10 * 1500);
  auto start = Clock::now();
  ASSERT_EQ(pvnc_install_quota(peer.get(), node, &fid, quota), 0);
  struct pvnd_quota read[2];
  ASSERT_EQ(pvnc_get_quota(peer.get(), node, &fid, read), 0);
  EXPECT_EQ(memcmp(read, quota, sizeof quota), 0);

  auto counts = [&](u32 *in, u32 *out) {
    struct pvnd_flow_mib mib;
    ASSERT_EQ(pvnc_get_flow(peer.get(), &fid, &mib), 0);
    *in = mib.ports[0].packets_in.get();
    *out = mib.ports[1].packets_out.get();
  };

  // A burst of 30 frames at once: the bucket's ten, and what the time since
  // the bucket was set up earned (12 ms a frame).
  for (int i = 0; i < 30; i++)
    ASSERT_TRUE(peer.inject(node, fid, 0, frame(1514, static_cast<u8>(i))));
  u32 in = 0, out = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        counts(&in, &out);
        return in == 30;
      },
      3000));
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  EXPECT_GE(out, 10u);
  EXPECT_LE(out, 10u + static_cast<u32>(took / 12000) + 1);
  peer.hear([&] { return peer.heard.outputs.size() >= out && peer.heard.drops.size() >= out; }, 2000);
  EXPECT_EQ(peer.heard.outputs.size(), out);
  // The passed frames leave port 1 without a device: its Drop tap. Frames
  // over the rate are dropped without a report.
  EXPECT_EQ(peer.heard.drops.size(), out);
  for (const Tap &t : peer.heard.drops)
    EXPECT_EQ(t.port, 1);

  // Then frames of 1000 bytes counted every 4 ms, twice the rate, with a
  // bucket of five 1500-byte frames: what passes is what the time allows.
  quota[0].burst.set(5 * 1500);
  ASSERT_EQ(pvnc_install_quota(peer.get(), node, &fid, quota), 0);
  u32 in0, out0;
  counts(&in0, &out0);
  auto installed = Clock::now();
  constexpr int FRAMES = 150;
  auto first = Clock::now();
  for (int i = 0; i < FRAMES; i++) {
    ASSERT_TRUE(peer.inject(node, fid, 0, frame(1014, static_cast<u8>(i))));
    peer.drain();
    std::this_thread::sleep_until(first + std::chrono::milliseconds(4 * (i + 1)));
  }
  auto last = Clock::now() - std::chrono::milliseconds(4);
  ASSERT_TRUE(wait_until(
      [&] {
        counts(&in, &out);
        return in - in0 == FRAMES;
      },
      3000));
  auto done = Clock::now();
  auto usec = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  // At most the bucket (and the clock resolution's worth) and the rate over
  // the whole time; at least the rate over the sending time, less one frame
  // and some scheduling slack.
  const double bits = (out - out0) * 8000.0;
  EXPECT_LE(bits, 5 * 1500 * 8 + 1 + RATE * (usec(done - installed) + 20000) / 1e6);
  EXPECT_GE(bits, RATE * (usec(last - first) - 20000) / 1e6 - 8000);
  EXPECT_LT(out - out0, static_cast<u32>(FRAMES * 3 / 4)) << "not policed";
}

TEST_F(DaemonRequests, PolicerVolumeAndTheFramesThatCannotBeInjected) {
  Peer peer(daemon.socket);
  u32 node;
  struct pvnd_fid fid;
  node_and_flow(peer, PVND_NODE_POLICER, &node, &fid);
  ASSERT_EQ(pvnc_join_private(peer.get(), 0), 0);
  ASSERT_EQ(pvnc_join_output(peer.get(), node, 0), 0);
  struct pvnd_quota quota[2] = {};
  quota[1].volume.set(3000);
  ASSERT_EQ(pvnc_install_quota(peer.get(), node, &fid, quota), 0);
  for (int i = 0; i < 4; i++)
    ASSERT_TRUE(peer.inject(node, fid, 1, frame(1514)));
  ASSERT_TRUE(peer.hear([&] { return peer.heard.outputs.size() == 4; }));
  ASSERT_EQ(peer.heard.quota_reached.size(), 1u);
  EXPECT_EQ(peer.heard.quota_reached[0], fid);
  struct pvnd_quota left[2];
  ASSERT_EQ(pvnc_get_quota(peer.get(), node, &fid, left), 0);
  EXPECT_EQ(left[1].volume.get(), 0u);

  // A frame shorter than its Ethernet header never reaches the node: the
  // daemon refuses it on injection and counts nothing. A bare header passes.
  ASSERT_TRUE(peer.inject(node, fid, 1, frame(10)));
  ASSERT_TRUE(daemon.wait_log("Invalid injected packet"));
  ASSERT_TRUE(peer.inject(node, fid, 1, frame(14)));
  ASSERT_TRUE(peer.hear([&] { return peer.heard.outputs.size() == 5; }));
  struct pvnd_flow_mib mib;
  ASSERT_EQ(pvnc_get_flow(peer.get(), &fid, &mib), 0);
  EXPECT_EQ(mib.ports[1].packets_in.get(), 5u);
  EXPECT_EQ(peer.heard.quota_reached.size(), 1u);
}

// ---------------------------------------------------------------------------
// Users and references

TEST_F(DaemonRequests, AddRetainsRemoveReleasesAndLingeringObjectsGiveEalready) {
  Peer peer(daemon.socket);
  ASSERT_EQ(pvnc_join_delete(peer.get(), 0), 0);
  struct pvnd_node_mib n = node_record(PVND_NODE_NULL);
  ASSERT_EQ(pvnc_add_node(peer.get(), &n, nullptr, 0), 0);
  u32 node = n.index.get();
  struct pvnd_node_mib again = node_record(PVND_NODE_NULL);
  ASSERT_EQ(pvnc_add_node(peer.get(), &again, nullptr, 0), 0);
  EXPECT_EQ(again.index.get(), node);
  std::string node_line = " node " + std::to_string(node) + " type Null\n";
  EXPECT_TRUE(daemon.wait_log("Created" + node_line));
  EXPECT_TRUE(daemon.wait_log("Retained" + node_line));

  struct pvnd_flow_mib f = flow_record(node), f2 = flow_record(node);
  ASSERT_EQ(pvnc_add_flow(peer.get(), &f), 0);
  ASSERT_EQ(pvnc_add_flow(peer.get(), &f2), 0);
  EXPECT_EQ(f2.fid, f.fid);
  const struct pvnd_fid fid = f.fid;
  std::string flow_line = " flow " + fid_text(fid) + "\n";
  EXPECT_TRUE(daemon.wait_log("Created" + flow_line));
  EXPECT_TRUE(daemon.wait_log("Retained" + flow_line));

  // The node's two users go; its flow still holds it.
  struct pvnd_node_mib removed;
  ASSERT_EQ(pvnc_remove_node(peer.get(), node, &removed), 0);
  EXPECT_EQ(removed.index.get(), node);
  EXPECT_TRUE(daemon.wait_log("Released" + node_line));
  ASSERT_EQ(pvnc_remove_node(peer.get(), node, &removed), 0);
  EXPECT_TRUE(daemon.wait_log("Deleted" + node_line));
  EXPECT_EQ(pvnc_remove_node(peer.get(), node, &removed), -1);
  EXPECT_EQ(errno, EALREADY);
  EXPECT_EQ(pvnc_get_node(peer.get(), node, &removed), 0);
  peer.drain(100);
  EXPECT_TRUE(peer.heard.deleted_nodes.empty());

  // The flow's two users go, and the node with its last one.
  struct pvnd_flow_mib gone;
  ASSERT_EQ(pvnc_remove_flow(peer.get(), &fid, &gone), 0);
  EXPECT_TRUE(daemon.wait_log("Released" + flow_line));
  peer.heard.deleted_flows.clear();  // Add-Flow tunes, which re-indexes
  ASSERT_EQ(pvnc_remove_flow(peer.get(), &fid, &gone), 0);
  EXPECT_EQ(gone.fid, fid);
  EXPECT_TRUE(daemon.wait_log("Deleted" + flow_line));
  ASSERT_TRUE(peer.hear([&] { return peer.heard.deleted_nodes.size() == 1; }));
  EXPECT_EQ(peer.heard.deleted_nodes[0].index.get(), node);
  ASSERT_FALSE(peer.heard.deleted_flows.empty());
  EXPECT_EQ(peer.heard.deleted_flows.back().fid, fid);

  EXPECT_EQ(pvnc_remove_node(peer.get(), node, &removed), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(pvnc_remove_flow(peer.get(), &fid, &gone), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A request is retained as an existing node only when every parameter that
// makes a node different is the same: two networks to one peer are two
// tunnel nodes, each keeping its own network identifier.
TEST_F(DaemonRequests, NodesThatDifferInAnyParameterAreDifferentNodes) {
  Peer peer(daemon.socket);
  auto tunnel = [](u8 type, const char *address, u32 vni) {
    struct pvnd_node_mib mib = node_record(type);
    mib.peer.sin.sin_family = AF_INET;
    mib.peer.sin.sin_port = htons(type == PVND_NODE_GENEVE ? 6081 : 4789);
    inet_pton(AF_INET, address, &mib.peer.sin.sin_addr);
    mib.vni.set(vni);
    return mib;
  };
  auto promisc = [](struct pvnd_node_mib mib) {
    mib.flags = pvnNodePromisc;
    return mib;
  };
  const struct {
    struct pvnd_node_mib request;
    int same_as;  // the earlier case whose node comes back, -1: a new node
  } cases[] = {
      {tunnel(PVND_NODE_VXLAN, "10.9.0.2", 5), -1},
      {tunnel(PVND_NODE_VXLAN, "10.9.0.2", 6), -1},
      {tunnel(PVND_NODE_VXLAN, "10.9.0.2", 5), 0},
      {tunnel(PVND_NODE_VXLAN, "10.9.0.3", 5), -1},
      {tunnel(PVND_NODE_GENEVE, "10.9.0.2", 5), -1},
      {tunnel(PVND_NODE_GENEVE, "10.9.0.2", 6), -1},
      {tunnel(PVND_NODE_GENEVE, "10.9.0.2", 6), 5},
      // GRE and the native tunnel carry no network identifier: one node.
      {tunnel(PVND_NODE_GRE, "10.9.0.2", 0), -1},
      {tunnel(PVND_NODE_GRE, "10.9.0.2", 7), 7},
      {tunnel(PVND_NODE_TUNNEL, "10.9.0.2", 0), -1},
      {tunnel(PVND_NODE_TUNNEL, "10.9.0.2", 7), 9},
      {node_record(PVND_NODE_NULL), -1},
      {promisc(node_record(PVND_NODE_NULL)), -1},
      {promisc(node_record(PVND_NODE_NULL)), 12},
      {node_record(PVND_NODE_NULL, 1), -1},
  };
  std::vector<u32> nodes;
  for (size_t i = 0; i < std::size(cases); i++) {
    struct pvnd_node_mib n = cases[i].request;
    ASSERT_EQ(pvnc_add_node(peer.get(), &n, nullptr, 0), 0) << "case " << i << ": " << strerror(errno);
    u32 index = n.index.get();
    if (cases[i].same_as < 0) {
      for (u32 earlier : nodes)
        EXPECT_NE(index, earlier) << "case " << i;
    } else {
      EXPECT_EQ(index, nodes[static_cast<size_t>(cases[i].same_as)]) << "case " << i;
    }
    nodes.push_back(index);
    struct pvnd_node_mib got;
    ASSERT_EQ(pvnc_get_node(peer.get(), index, &got), 0);
    const u8 type = cases[i].request.type;
    const u32 vni = type == PVND_NODE_VXLAN || type == PVND_NODE_GENEVE ? cases[i].request.vni.get() : 0;
    EXPECT_EQ(got.vni.get(), vni) << "case " << i;
    EXPECT_EQ(got.flags & pvnNodePromisc, cases[i].request.flags & pvnNodePromisc) << "case " << i;
  }
  // The headers carry 24 bits of network identifier: a larger one would go
  // out cut and never match what comes in.
  for (u8 type : {PVND_NODE_VXLAN, PVND_NODE_GENEVE}) {
    struct pvnd_node_mib n = tunnel(type, "10.9.0.4", 0x01000005);
    EXPECT_EQ(pvnc_add_node(peer.get(), &n, nullptr, 0), -1) << int(type);
    EXPECT_EQ(errno, EINVAL);
    n = tunnel(type, "10.9.0.4", 0xffffff);
    EXPECT_EQ(pvnc_add_node(peer.get(), &n, nullptr, 0), 0) << int(type);
  }
}

// ---------------------------------------------------------------------------
// Unprivileged clients

TEST_F(DaemonRequests, UnprivilegedClientHearsEventsButMayNotTapOrInject) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  Peer peer(daemon.socket);
  u32 node;
  struct pvnd_fid fid;
  node_and_flow(peer, PVND_NODE_POLICER, &node, &fid);
  ASSERT_EQ(pvnc_join_output(peer.get(), node, 1), 0);
  struct pvnd_quota quota[2] = {};
  quota[0].volume.set(100);
  ASSERT_EQ(pvnc_install_quota(peer.get(), node, &fid, quota), 0);

  // The child tells when it has subscribed and tried what it may not do;
  // then it waits for an Update, the Quota-Reached and the Delete-Flow.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(go[1]);
    if (setgroups(0, nullptr) < 0 || setgid(kNobody) < 0 || setuid(kNobody) < 0)
      _exit(100);
    auto body = [&]() -> int {
      Peer p(daemon.socket);
      if (!p.ok())
        return 1;
      // Update, Delete and Private, of the node and of all objects. (The
      // data path reports only flows whose node has Update subscribers.)
      if (p.join(PORTVANED_EVENT_UPDATE, node, 0) != 0 || p.join(PORTVANED_EVENT_UPDATE, 0, 0) != 0 ||
          pvnc_join_delete(p.get(), node) != 0 || pvnc_join_private(p.get(), 0) != 0)
        return 2;
      // Taps and injection are not for it.
      if (pvnc_join_output(p.get(), node, 1) != -1 || pvnc_join_input(p.get(), node, 0) != -1 ||
          p.join(PORTVANED_EVENT_DROP, node, 1) != -1)
        return 3;
      p.inject(node, fid, 0, frame(1514));
      // Queries are served, changes refused.
      struct pvnd_flow_mib mib;
      if (pvnc_get_flow(p.get(), &fid, &mib) != 0)
        return 4;
      struct pvnd_quota q[2] = {};
      if (pvnc_install_quota(p.get(), node, &fid, q) != -1 || errno != EPERM)
        return 5;
      struct pvnd_node_mib n = node_record(PVND_NODE_NULL);
      if (pvnc_add_node(p.get(), &n, nullptr, 0) != -1 || errno != EPERM)
        return 6;
      if (pvnc_remove_flow(p.get(), &fid, &mib) != -1 || errno != EPERM)
        return 7;
      if (write(ready[1], "r", 1) != 1)
        return 8;
      char c;
      if (read(go[0], &c, 1) != 1)
        return 9;
      p.hear(
          [&] {
            return !p.heard.updates.empty() && !p.heard.quota_reached.empty() && !p.heard.deleted_flows.empty();
          },
          5000);
      if (p.heard.updates.empty())
        return 10;
      if (p.heard.quota_reached.empty())
        return 11;
      if (p.heard.deleted_flows.empty())
        return 12;
      return p.heard.outputs.empty() && p.heard.inputs.empty() ? 0 : 13;
    };
    _exit(body());
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  bool child_ready = read(ready[0], &c, 1) == 1;
  EXPECT_TRUE(child_ready);

  // Nothing that the child tried changed anything.
  struct pvnd_flow_mib mib;
  ASSERT_EQ(pvnc_get_flow(peer.get(), &fid, &mib), 0);
  EXPECT_EQ(mib.ports[0].packets_in.get(), 0u);
  struct pvnd_quota now[2];
  ASSERT_EQ(pvnc_get_quota(peer.get(), node, &fid, now), 0);
  EXPECT_EQ(now[0].volume.get(), 100u);
  const struct pvnd_node_mib *nodes;
  EXPECT_EQ(pvnc_dump_nodes(peer.get(), &nodes), 1);
  peer.drain(100);
  EXPECT_TRUE(peer.heard.outputs.empty());

  // An Update (a second after Get-Flow), the Quota-Reached, the Delete.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(peer.inject(node, fid, 0, frame(1514)));
  ASSERT_TRUE(peer.hear([&] { return peer.heard.outputs.size() == 1; }));
  ASSERT_EQ(pvnc_remove_flow(peer.get(), &fid, &mib), 0);
  EXPECT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(go[1]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failed step";
  EXPECT_TRUE(daemon.log_has("Permission denied for control command Install-Quota\n"));
}

// ---------------------------------------------------------------------------
// Every request of the library that the daemon answers

TEST_F(DaemonRequests, EveryRequestOfTheLibraryThatTheDaemonServes) {
  Peer peer(daemon.socket);
  struct pvnc_client *c = peer.get();
  u32 node, policer;
  struct pvnd_fid fid, pfid;
  node_and_flow(peer, PVND_NODE_NULL, &node, &fid);
  {
    struct pvnd_node_mib n = node_record(PVND_NODE_POLICER);
    ASSERT_EQ(pvnc_add_node(c, &n, nullptr, 0), 0);
    policer = n.index.get();
    const u8 other[6] = {0x02, 0, 0, 0, 0, 0x99};
    struct pvnd_flow_mib f = flow_record(policer, other);
    ASSERT_EQ(pvnc_add_flow(c, &f), 0);
    pfid = f.fid;
  }
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(4789);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto *sa = reinterpret_cast<const struct sockaddr *>(&sin);
  struct pvnd_fid missing = {};
  missing.bytes[0] = 0x02;

  struct {
    struct mempool_mib pool;
    const struct mempool_site *sites;
    const struct mempool_mib *pools;
  } pools;
  struct pvnd_dev_mib dev = {};
  struct pvnd_sock_mib sock = {};
  struct pvnd_node_mib nmib = {};
  struct pvnd_flow_mib fmib = {};
  const struct pvnd_dev_mib *devs;
  const struct pvnd_sock_mib *socks;
  const struct pvnd_node_mib *nodes;
  const struct pvnd_flow_mib *flows;
  struct pvnd_quota quota[2] = {};

  struct log_config config = {};

  struct {
    const char *name;
    std::function<int()> call;
    int result;  // 0, a record count, or -1 with the errno below
    int error;
  } cases[] = {
      {"Sync", [&] { return pvnc_sync(c); }, 0, 0},
      {"Get-Log", [&] { return pvnc_get_log(c, &config) == 0 && config.level == 1 ? 0 : -1; }, 0, 0},
      {"Set-Log", [&] { return pvnc_set_log(c, &config); }, 0, 0},
      {"Hold", [&] { return pvnc_hold(c); }, 0, 0},
      {"Sync while held", [&] { return pvnc_sync(c); }, -1, EPERM},
      {"Release", [&] { return pvnc_release(c); }, 0, 0},
      {"Get-Mempool", [&] { return pvnc_get_mempool(c, "control.cpp:pvnd_group", &pools.pool, &pools.sites); }, 0, 0},
      {"Get-Mempool unknown", [&] { return pvnc_get_mempool(c, "no such pool", &pools.pool, &pools.sites); }, -1,
       ENOENT},
      {"Dump-Mempools", [&] { return pvnc_dump_mempools(c, &pools.pools) > 0 ? 1 : -1; }, 1, 0},
      // An interface index that names no interface.
      {"Add-Device", [&] {
         dev.ifindex.set(0x7ffffff0);
         dev.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
         return pvnc_add_device(c, &dev);
       }, -1, ENXIO},
      {"Add-Device of no kind", [&] {
         dev.port.type.set(pvnd_port_type(PVND_ENCAP_DOT11, 0, 0));
         return pvnc_add_device(c, &dev);
       }, -1, EINVAL},
      {"Get-Device", [&] { return pvnc_get_device(c, 1, &dev); }, -1, ENODEV},
      {"Remove-Device", [&] { return pvnc_remove_device(c, 1, &dev); }, -1, ENODEV},
      {"Dump-Devices", [&] { return pvnc_dump_devices(c, &devs); }, 0, 0},
      {"Add-Socket", [&] {
         memcpy(&sock.addr, &sin, sizeof sin);
         sock.proto = PVND_PROTO_VXLAN;
         sock.ifindex.set(1);
         return pvnc_add_socket(c, &sock);
       }, -1, ENODEV},
      {"Get-Socket", [&] { return pvnc_get_socket(c, sa, &sock); }, -1, ENOENT},
      {"Remove-Socket", [&] { return pvnc_remove_socket(c, sa, &sock); }, -1, ENOENT},
      {"Dump-Sockets", [&] { return pvnc_dump_sockets(c, &socks); }, 0, 0},
      {"Add-Node", [&] {
         nmib = node_record(PVND_NODE_NULL, 77);
         return pvnc_add_node(c, &nmib, nullptr, 0);
       }, 0, 0},
      {"Add-Node port without device", [&] {
         nmib = node_record(PVND_NODE_NULL);
         nmib.ifindexes[0].set(1);
         return pvnc_add_node(c, &nmib, nullptr, 0);
       }, -1, ENODEV},
      {"Get-Node", [&] { return pvnc_get_node(c, node, &nmib) == 0 && nmib.index.get() == node ? 0 : -1; }, 0, 0},
      {"Get-Node unknown", [&] { return pvnc_get_node(c, 999, &nmib); }, -1, ENOENT},
      {"Dump-Nodes", [&] { return pvnc_dump_nodes(c, &nodes); }, 3, 0},
      {"Remove-Node", [&] { return pvnc_remove_node(c, node + 2, &nmib); }, 0, 0},
      {"Remove-Node unknown", [&] { return pvnc_remove_node(c, 999, &nmib); }, -1, ENOENT},
      {"Add-Flow unknown node", [&] {
         fmib = flow_record(999);
         return pvnc_add_flow(c, &fmib);
       }, -1, ENOENT},
      {"Tune-Flow", [&] {
         fmib = flow_record(node);
         fmib.fid = fid;
         fmib.vlan.set(12);
         return pvnc_tune_flow(c, &fmib) == 0 && fmib.vlan.get() == 12 ? 0 : -1;
       }, 0, 0},
      {"Tune-Flow unknown", [&] {
         fmib.fid = missing;
         return pvnc_tune_flow(c, &fmib);
       }, -1, ENOENT},
      {"Get-Flow", [&] { return pvnc_get_flow(c, &fid, &fmib) == 0 && fmib.vlan.get() == 12 ? 0 : -1; }, 0, 0},
      {"Get-Flow unknown", [&] { return pvnc_get_flow(c, &missing, &fmib); }, -1, ENOENT},
      {"Dump-Flow", [&] { return pvnc_dump_flows(c, &flows); }, 2, 0},
      {"Install-Quota", [&] {
         quota[0].rate.set(5000000);
         return pvnc_install_quota(c, policer, &pfid, quota);
       }, 0, 0},
      {"Get-Quota",
       [&] { return pvnc_get_quota(c, policer, &pfid, quota) == 0 && quota[0].rate.get() == 5000000 ? 0 : -1; }, 0,
       0},
      {"Get-Quota of a Null flow", [&] { return pvnc_get_quota(c, node, &fid, quota); }, -1, EOPNOTSUPP},
      {"Install-Quota of a Null flow", [&] { return pvnc_install_quota(c, node, &fid, quota); }, -1, EOPNOTSUPP},
      {"Remove-Flow", [&] { return pvnc_remove_flow(c, &pfid, &fmib) == 0 && fmib.fid == pfid ? 0 : -1; }, 0, 0},
      {"Remove-Flow unknown", [&] { return pvnc_remove_flow(c, &pfid, &fmib); }, -1, ENOENT},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    errno = 0;
    EXPECT_EQ(k.call(), k.result);
    if (k.result < 0) {
      EXPECT_EQ(errno, k.error) << strerror(errno);
    }
  }
}

TEST_F(DaemonRequests, GroupsOfAFlowAndRepliesLongerThanADatagram) {
  Peer peer(daemon.socket);
  u32 node;
  struct pvnd_fid fid;
  node_and_flow(peer, PVND_NODE_NULL, &node, &fid);
  // The library has no functions for the groups of a flow: raw requests.
  Client raw(daemon.socket);
  ASSERT_TRUE(raw.ok());
  auto tune = [&](u32 op, std::vector<u8> last_bytes) {
    Msg m(PVND_MSG_TUNE_GROUPS, op);
    m.raw(&fid, sizeof fid).b32(static_cast<u32>(last_bytes.size()));
    for (u8 b : last_bytes)
      m.b8(0x01).b8(0x00).b8(0x5e).b8(0).b8(0).b8(b);
    return raw.status_of(m.bytes);
  };
  auto groups = [&] {
    std::vector<u8> reply;
    std::vector<u8> last;
    if (!raw.request(Msg(PVND_MSG_GET_GROUPS).raw(&fid, sizeof fid).bytes, reply) || reply.size() < 12 ||
        be32_at(reply, 0) != PVND_MSG_GROUPS)
      return std::vector<u8>{0xff};
    for (u32 i = 0; i < be32_at(reply, 8) && 12 + 6 * (i + 1) <= reply.size(); i++)
      last.push_back(reply[12 + 6 * i + 5]);
    return last;
  };
  EXPECT_EQ(tune(PVND_GROUPS_JOIN, {1, 2, 3}), 0);
  EXPECT_EQ(groups(), (std::vector<u8>{1, 2, 3}));
  EXPECT_EQ(tune(PVND_GROUPS_LEAVE, {2}), 0);
  EXPECT_EQ(groups(), (std::vector<u8>{1, 3}));
  EXPECT_EQ(tune(PVND_GROUPS_REPLACE, {}), 0);
  EXPECT_EQ(groups(), std::vector<u8>{});
  EXPECT_TRUE(daemon.wait_log("left multicast group 01:00:5e:00:00:03"));

  // Twenty nodes do not fit one datagram: the reply comes in fragments.
  for (u32 i = 1; i < 20; i++) {
    struct pvnd_node_mib n = node_record(PVND_NODE_POLICER, i);
    ASSERT_EQ(pvnc_add_node(peer.get(), &n, nullptr, 0), 0);
  }
  const struct pvnd_node_mib *nodes;
  ASSERT_EQ(pvnc_dump_nodes(peer.get(), &nodes), 20);
  u32 sum = 0;
  for (int i = 0; i < 20; i++)
    sum += nodes[i].index.get();
  EXPECT_EQ(sum, 20u * 21 / 2);
}

}  // namespace

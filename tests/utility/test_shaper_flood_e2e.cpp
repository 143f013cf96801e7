// Floods through Shapers and Policers of the real portvaned, driven through
// the control client library: frames of the smallest sizes, over all eight
// priorities, injected as fast as the daemon takes them. What the daemon
// holds stays within the shapers' memory bound, the shaped traffic leaves
// at its rate, the memory comes back once the flood is over, and frames
// without payload pay for a minimum frame each. Each case runs its own
// daemon on its own run directory.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "packet.h"
#include "shaper.h"
#include "tests/common/pvnc_peer.h"
#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"

using namespace ctltest;
using Clock = std::chrono::steady_clock;

namespace {

struct Nothing {};
const struct pvnc_callbacks no_callbacks = {};

struct Peer : PvncPeer<Nothing> {
  explicit Peer(const std::string &socket) : PvncPeer(socket, &no_callbacks, 5000) {}
};

// Bytes behind the Ethernet header that a minimum frame (60 bytes) carries.
constexpr u32 MIN_PAYLOAD = 46;
constexpr u32 MIB = 1u << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A shaped or policed flow: its node and flow id.
struct Target {
  u32 node;
  struct pvnd_fid fid;
};

class FloodE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.start(dir.path, {"-d"})) << daemon.log_text();
    peer = std::make_unique<Peer>(daemon.socket);
    ASSERT_TRUE(peer->ok());
    pool = packet_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override {
    for (struct packet *p : frames)
      packet_free(p);
    mempool_delete(pool);
    peer.reset();
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  }

  u32 add_node(u32 type) {
    struct pvnd_node_mib n = {};
    n.type = type;
    EXPECT_EQ(pvnc_add_node(peer->get(), &n, nullptr, 0), 0) << strerror(errno);
    return n.index.get();
  }
  Target add_flow(u32 node, u8 client) {
    struct pvnd_flow_mib f = {};
    f.node.set(node);
    const u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, client};
    memcpy(f.pvnClientMAC, mac, 6);
    EXPECT_EQ(pvnc_add_flow(peer->get(), &f), 0) << strerror(errno);
    return {node, f.fid};
  }
  // Rate bit/s for the traffic entering on port 0.
  void install(const Target &t, u32 rate) {
    struct pvnd_quota quota[2] = {};
    quota[0].rate.set(rate);
    EXPECT_EQ(pvnc_install_quota(peer->get(), t.node, &t.fid, quota), 0) << strerror(errno);
  }

  // Frames that left the flow through port 1.
  u64 frames_out(const Target &t) {
    struct pvnd_flow_mib mib;
    EXPECT_EQ(pvnc_get_flow(peer->get(), &t.fid, &mib), 0);
    return mib.ports[1].packets_out.get();
  }

  // The daemon's resident bytes, -1 when unknown.
  long rss() const {
    FILE *fp = fopen(("/proc/" + std::to_string(daemon.pid) + "/status").c_str(), "r");
    if (!fp)
      return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, fp))
      if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
        break;
    fclose(fp);
    return kb < 0 ? -1 : kb * 1024;
  }

  // Frames of length bytes with priorities 0 to 7, built once.
  void build_frames(u32 length) {
    for (struct packet *p : frames)
      packet_free(p);
    frames.clear();
    for (u32 prio = 0; prio < 8; prio++) {
      struct packet *p = packet_alloc(pool, length);
      ASSERT_NE(p, nullptr);
      memset(p->data, 0, length);
      const u8 header[14] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31, 0x02, 0, 0, 0, 0x0b, 1, 0x08, 0x00};
      memcpy(p->data, header, length < 14 ? length : 14);
      packet_set_priority(p, prio);
      frames.push_back(p);
    }
  }

  // Inject the frames into port 0 of the targets in turn, as fast as the
  // daemon takes them (the sends block while its queue is full), for the
  // given seconds; every 50 ms sample runs. Frames offered per target.
  template <typename Sample>
  u64 flood(const std::vector<Target> &targets, double seconds, Sample sample) {
    u64 sent = 0;
    auto start = Clock::now(), next = start;
    for (u64 i = 0;; i++) {
      if ((i & 255) == 0) {
        auto now = Clock::now();
        if (now >= next) {
          sample(seconds_since(start));
          next = now + std::chrono::milliseconds(50);
        }
        if (std::chrono::duration<double>(now - start).count() >= seconds)
          break;
      }
      const Target &t = targets[i % targets.size()];
      struct packet *p = frames[(i / targets.size()) % frames.size()];
      if (pvnc_inject_input(peer->get(), t.node, &t.fid, 0, PVND_ENCAP_ETHERNET, p) >= 0)
        sent++;
    }
    return sent / targets.size();
  }

  RunDir dir;
  Daemon daemon;
  std::unique_ptr<Peer> peer;
  struct mempool *pool = nullptr;
  std::vector<struct packet *> frames;
};

// ---------------------------------------------------------------------------
// The memory of a flood, and its return

struct FloodCase {
  const char *name;
  u32 rate;   // bit/s of each flow
  u32 flows;  // flooded at once
};

class ShaperFlood : public FloodE2E, public ::testing::WithParamInterface<FloodCase> {};

// The adversary floods its flows with minimum frames over all priorities,
// for 10 s. The daemon grows by at most the shapers' memory bound (a few
// MB besides), the frames leave at the rate, and within 10 s of the end the
// daemon is back within a few MB of where it started. Before, at 100 Mbit/s
// the daemon grew by a gigabyte and kept it.
TEST_P(ShaperFlood, HoldsBoundedMemoryLeavesAtTheRateAndGivesItBack) {
  const FloodCase &c = GetParam();
  const u32 node = add_node(PVND_NODE_SHAPER);
  std::vector<Target> targets;
  for (u32 i = 0; i < c.flows; i++)
    targets.push_back(add_flow(node, static_cast<u8>(0x31 + i)));
  // Unshaped traffic first: how many frames the daemon takes a second, and
  // its own start-up memory (the first pool block, socket buffers) in the
  // baseline. The flood's frames are the smallest ones, unless the daemon
  // takes too few of those for the rate: then the smallest that put each
  // flow at 1.5 times its rate.
  build_frames(14 + MIN_PAYLOAD);
  const double pps = static_cast<double>(flood(targets, 0.5, [](double) {})) / 0.5;
  const u32 payload = std::max<u32>(MIN_PAYLOAD, static_cast<u32>(1.5 * c.rate / (8 * pps)) + 1);
  ASSERT_LE(payload, 1500u) << "the daemon takes " << pps << " frames a second per flow, too few to flood "
                            << c.rate << " bit/s";
  build_frames(14 + payload);
  for (const auto &target : targets)
    install(target, c.rate);
  usleep(500000);
  const long before = rss();
  ASSERT_GT(before, 0) << "no VmRSS for the daemon";

  std::vector<u64> out_at_1s;
  long most = before;
  const u64 offered = flood(targets, 10.0, [&](double t) {
    most = std::max(most, rss());
    if (t >= 1.0 && out_at_1s.empty())
      for (const auto &target : targets)
        out_at_1s.push_back(frames_out(target));
  });
  const auto end = Clock::now();
  std::vector<u64> out_at_end;
  for (const auto &target : targets)
    out_at_end.push_back(frames_out(target));
  const double measured = 10.0 - 1.0 + seconds_since(end);
  most = std::max(most, rss());

  const double allowed_pps = c.rate / (payload * 8.0);
  printf("%s: %.0f frames/s of %u bytes offered per flow, %.0f allowed; daemon grew by %.1f MB\n", c.name,
         offered / 10.0, payload + 14, allowed_pps, static_cast<double>(most - before) / MIB);
  EXPECT_LE(most - before, static_cast<long>(c.flows) * SHAPER_MEMORY_LIMIT + 8l * MIB);
  ASSERT_EQ(out_at_1s.size(), targets.size());
  for (size_t i = 0; i < targets.size(); i++) {
    SCOPED_TRACE(testing::Message() << "flow " << i);
    const double pps = static_cast<double>(out_at_end[i] - out_at_1s[i]) / measured;
    if (static_cast<double>(offered) / 10.0 > 1.2 * allowed_pps)
      EXPECT_NEAR(pps / allowed_pps, 1.0, 0.05) << pps << " frames/s left";
    else
      EXPECT_LE(pps / allowed_pps, 1.05) << pps << " frames/s left";
  }

  // Back within a few MB once the queues have drained.
  const auto over = Clock::now();
  long now = rss();
  while (now > before + 4l * MIB && seconds_since(over) < 10.0) {
    usleep(100000);
    now = rss();
  }
  EXPECT_LE(now, before + 4l * MIB) << "still " << static_cast<double>(now - before) / MIB << " MB above after "
                                    << seconds_since(over) << " s";
}

INSTANTIATE_TEST_SUITE_P(Flows, ShaperFlood,
                         ::testing::Values(FloodCase{"one flow at 10 Mbit/s", 10000000, 1},
                                           FloodCase{"one flow at 100 Mbit/s", 100000000, 1},
                                           FloodCase{"four flows at 10 Mbit/s", 10000000, 4}),
                         [](const auto &info) {
                           return std::to_string(info.param.flows) + "x" +
                                  std::to_string(info.param.rate / 1000000) + "Mbit";
                         });

// ---------------------------------------------------------------------------
// Tiny frames

struct TinyCase {
  const char *name;
  u32 type;     // node type
  u32 payload;  // bytes behind the Ethernet header
};

class TinyFrames : public FloodE2E, public ::testing::WithParamInterface<TinyCase> {};

// Frames without payload, or with one byte of it, cost a minimum frame's
// 46 bytes each at a 10 Mbit/s Policer or Shaper: at most about 27,000 of
// them pass a second, whatever is offered. Before, they passed for free.
TEST_P(TinyFrames, PassNoMoreThanTheMinimumChargeAllows) {
  const TinyCase &c = GetParam();
  constexpr u32 RATE = 10000000;
  constexpr double SECONDS = 2.0;
  const u32 node = add_node(c.type);
  const Target target = add_flow(node, 0x31);
  install(target, RATE);
  build_frames(14 + c.payload);
  const u64 offered = flood({target}, SECONDS, [](double) {});
  const u64 passed = frames_out(target);
  const double per_frame = MIN_PAYLOAD * 8.0;
  // The rate for the flood's time and the time of the request that counted,
  // plus the bucket the flow started with: at most 100 ms of the rate, or
  // a whole frame's burst.
  const double bucket = std::max(RATE / 10.0, 1514 * 8.0) + RATE * clock_resolution() / 1e6;
  const double allowed = (RATE * (SECONDS + 0.05) + bucket) / per_frame;
  printf("%s: %.0f frames/s offered, %llu passed, %.0f allowed\n", c.name, offered / SECONDS,
         static_cast<unsigned long long>(passed), allowed);
  EXPECT_GT(static_cast<double>(offered), 1.5 * allowed) << "the flood was not above the rate";
  EXPECT_LE(static_cast<double>(passed), allowed);
  EXPECT_GE(static_cast<double>(passed), RATE * SECONDS / per_frame * 0.9);
}

INSTANTIATE_TEST_SUITE_P(Nodes, TinyFrames,
                         ::testing::Values(TinyCase{"policer, no payload", PVND_NODE_POLICER, 0},
                                           TinyCase{"policer, 1 byte", PVND_NODE_POLICER, 1},
                                           TinyCase{"shaper, no payload", PVND_NODE_SHAPER, 0},
                                           TinyCase{"shaper, 1 byte", PVND_NODE_SHAPER, 1}),
                         [](const auto &info) {
                           return std::string(info.param.type == PVND_NODE_POLICER ? "Policer" : "Shaper") +
                                  std::to_string(info.param.payload) + "Bytes";
                         });

}  // namespace

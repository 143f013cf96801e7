// The Shaper node in the real portvaned, driven through the control client
// library: frames injected over the rate leave later, in order and with
// their Ethernet header, paced by the daemon's scheduler; the volume runs
// out as frames leave; rate 0 lets every waiting frame go at once; and a
// flow removed with frames waiting sends none of them. Each test runs its
// own daemon on its own run directory.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packet.h"
#include "tests/common/pvnc_peer.h"
#include "tests/daemon/ctl_harness.h"
#include "utility/portvanec.h"

using namespace ctltest;
using Bytes = std::vector<u8>;
using Clock = std::chrono::steady_clock;

namespace {

const u8 CLIENT[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};

struct Heard {
  std::vector<Bytes> outputs;           // Output taps of port 1, in order
  std::vector<Clock::time_point> when;  // when each was read
  std::vector<struct pvnd_fid> quota_reached;
};

const struct pvnc_callbacks recorder = [] {
  struct pvnc_callbacks cb = {};
  cb.output = [](void *u, u32, const struct pvnd_fid *, u8, u8, struct packet *p) {
    auto *heard = static_cast<Heard *>(u);
    Bytes b(p->length);
    packet_read(p, 0, p->length, b.data());
    heard->outputs.push_back(std::move(b));
    heard->when.push_back(Clock::now());
  };
  cb.quota_reached = [](void *u, u32, const struct pvnd_fid *fid) {
    static_cast<Heard *>(u)->quota_reached.push_back(*fid);
  };
  return cb;
}();

// A client of the daemon with a record of what it heard.
struct Peer : PvncPeer<Heard> {
  explicit Peer(const std::string &socket) : PvncPeer(socket, &recorder, 5000) {}
};

// An Ethernet frame of length bytes whose payload starts with its number.
Bytes frame(size_t length, u8 seq) {
  Bytes b(length);
  const u8 header[14] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31, 0x02, 0, 0, 0, 0x0b, 1, 0x08, 0x00};
  memcpy(b.data(), header, 14);
  for (size_t i = 14; i < length; i++)
    b[i] = static_cast<u8>(seq + i);
  b[14] = seq;
  return b;
}

// 100 kbit/s: the bucket is one frame's burst (1514 bytes), so of 1514-byte
// frames (1500 bytes shaped) one leaves at once and each further one needs
// 120 ms of tokens.
constexpr u32 RATE = 100000;
constexpr size_t FRAME = 1514;

class ShaperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.start(dir.path, {"-d"})) << daemon.log_text();
    peer = std::make_unique<Peer>(daemon.socket);
    ASSERT_TRUE(peer->ok());
    struct pvnd_node_mib n = {};
    n.type = PVND_NODE_SHAPER;
    ASSERT_EQ(pvnc_add_node(peer->get(), &n, nullptr, 0), 0) << strerror(errno);
    node = n.index.get();
    struct pvnd_flow_mib f = {};
    f.node.set(node);
    memcpy(f.pvnClientMAC, CLIENT, 6);
    ASSERT_EQ(pvnc_add_flow(peer->get(), &f), 0) << strerror(errno);
    fid = f.fid;
    ASSERT_EQ(pvnc_join_output(peer->get(), node, 1), 0);
  }
  void TearDown() override {
    peer.reset();
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  }

  void install(u32 rate, u32 volume) {
    struct pvnd_quota quota[2] = {};
    quota[0].rate.set(rate);
    quota[0].volume.set(volume);
    ASSERT_EQ(pvnc_install_quota(peer->get(), node, &fid, quota), 0) << strerror(errno);
  }

  RunDir dir;
  Daemon daemon;
  std::unique_ptr<Peer> peer;
  u32 node = 0;
  struct pvnd_fid fid = {};
};

TEST_F(ShaperE2E, FramesOverTheRateLeaveLaterInOrderAndTheVolumeCountsThem) {
  ASSERT_EQ(pvnc_join_private(peer->get(), 0), 0);
  install(RATE, 3000);
  struct pvnd_quota read[2];
  ASSERT_EQ(pvnc_get_quota(peer->get(), node, &fid, read), 0);
  EXPECT_EQ(read[0].rate.get(), RATE);
  EXPECT_EQ(read[0].burst.get(), 0u);
  EXPECT_EQ(read[0].volume.get(), 3000u);
  EXPECT_EQ(read[1].rate.get(), 0u);

  std::vector<Bytes> sent;
  auto start = Clock::now();
  for (u8 i = 0; i < 4; i++) {
    sent.push_back(frame(FRAME, i));
    ASSERT_TRUE(peer->inject(node, fid, 0, sent.back()));
  }
  ASSERT_TRUE(peer->hear([&] { return peer->heard.outputs.size() == 4; })) << peer->heard.outputs.size();
  // Each frame as it came, header and all, in order.
  for (size_t i = 0; i < 4; i++)
    EXPECT_EQ(peer->heard.outputs[i], sent[i]) << i;
  // The bucket never holds two frames' tokens and the shaper's timer comes
  // every 100 ms, so the last two frames leave on two ticks at least.
  auto last = std::chrono::duration_cast<std::chrono::milliseconds>(peer->heard.when[3] - start).count();
  EXPECT_GE(last, 200);

  // The volume ran out as the second frame left: its length was what was
  // left. Frames pass on, uncounted.
  ASSERT_TRUE(peer->hear([&] { return !peer->heard.quota_reached.empty(); }));
  EXPECT_EQ(peer->heard.quota_reached.size(), 1u);
  EXPECT_EQ(peer->heard.quota_reached[0], fid);
  ASSERT_EQ(pvnc_get_quota(peer->get(), node, &fid, read), 0);
  EXPECT_EQ(read[0].volume.get(), 0u);
  struct pvnd_flow_mib mib;
  ASSERT_EQ(pvnc_get_flow(peer->get(), &fid, &mib), 0);
  EXPECT_EQ(mib.ports[0].packets_in.get(), 4u);
  EXPECT_EQ(mib.ports[1].packets_out.get(), 4u);
  EXPECT_EQ(mib.ports[1].bytes_out.get(), 4u * FRAME);
}

TEST_F(ShaperE2E, RateZeroReleasesTheWaitingFramesAtOnce) {
  install(RATE, 0);
  // Queue 0 holds 12500 bytes of memory at this rate, six frames of a
  // header and a 2048-byte buffer each: one more frame leaves on the burst
  // and one waits for tokens.
  constexpr u8 WAITING = 8;
  for (u8 i = 0; i < WAITING; i++)
    ASSERT_TRUE(peer->inject(node, fid, 0, frame(FRAME, i)));
  // The first frame leaves on the burst; the others leave one per timer
  // tick at most, which would take most of a second.
  ASSERT_TRUE(peer->hear([&] { return peer->heard.outputs.size() >= 1; }));
  // The daemon sends the waiting frames while it handles the request, so
  // they are all heard once its reply has come.
  install(0, 0);
  peer->drain();
  ASSERT_EQ(peer->heard.outputs.size(), WAITING);
  for (u8 i = 0; i < WAITING; i++)
    EXPECT_EQ(peer->heard.outputs[i][14], i);
  // Unshaped from now on.
  for (u8 i = 0; i < 10; i++)
    ASSERT_TRUE(peer->inject(node, fid, 0, frame(FRAME, 20 + i)));
  ASSERT_TRUE(peer->hear([&] { return peer->heard.outputs.size() == WAITING + 10u; }));
}

TEST_F(ShaperE2E, RemovingTheFlowDropsWhatWaits) {
  install(RATE, 0);
  for (u8 i = 0; i < 10; i++)
    ASSERT_TRUE(peer->inject(node, fid, 0, frame(FRAME, i)));
  ASSERT_TRUE(peer->hear([&] { return peer->heard.outputs.size() >= 1; }));
  struct pvnd_flow_mib mib;
  ASSERT_EQ(pvnc_remove_flow(peer->get(), &fid, &mib), 0) << strerror(errno);
  peer->drain();
  size_t heard = peer->heard.outputs.size();
  ASSERT_LT(heard, 10u);
  // Long enough for every frame to have left had the flow stayed.
  peer->drain(1500);
  peer->drain(0);
  EXPECT_EQ(peer->heard.outputs.size(), heard);
  EXPECT_EQ(pvnc_get_flow(peer->get(), &fid, &mib), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

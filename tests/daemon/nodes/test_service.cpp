// The Service and Station nodes on their own: what the constructors build,
// the control operations (Tune-HMAC refusals, Install-Key errors, the
// big-endian Key-TSC), which port each kind of frame leaves through, and
// the MTU of the ports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/nodes/service.h"
#include "tests/common/daemon_state.h"
#include "tests/common/hex.h"
#include "tests/common/shell.h"
#include "tests/wlan/dissect.h"
#include "tests/wlan/hmac_fixture.h"
#include "wlan/cipher.h"

namespace {

const u8 BSS[6] = {0x02, 0, 0, 0, 0x0b, 1};
const u8 STA[6] = {0x02, 0, 0, 0, 0, 7};
const u8 HOST[6] = {0x02, 0, 0, 0, 0, 9};
const u8 TK[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    state = new_table_state("service");
    pool = packet_pool_new(nullptr);
    state->packet_pool = pool;
    state->sched = sched_new();
    state_sched = state->sched;
    saved_config = log_config;
    log_config.level = -3;
    clock_now = {1000, 0};
  }
  void TearDown() override {
    for (auto *f : flows)
      f->node->ops.destroy_flow(f);
    for (auto *n : nodes)
      pvnd_node_release(n);
    free_table_state(state);
    sched_delete(state_sched);
    EXPECT_EQ(mempool_used(pool), 0u) << "packets leaked";
    mempool_delete(pool);
    log_config = saved_config;
    clock_update();
  }

  struct pvnd_node *node(bool ap = true) {
    struct pvnd_node *n = ap ? pvnd_service_create(state, BSS) : pvnd_station_create(state, BSS);
    EXPECT_NE(n, nullptr);
    nodes.push_back(n);
    return n;
  }

  struct pvnd_flow *flow_of(struct pvnd_node *n) {
    struct pvnd_fid fid;
    memcpy(fid.bytes, BSS, 6);
    memcpy(fid.bytes + 6, STA, 6);
    struct pvnd_flow *f = n->ops.new_flow(n, BSS, STA, &fid);
    flows.push_back(f);
    return f;
  }

  static void associate(struct pvnd_flow *f, u8 flags) {
    struct dot11_assoc_record rec = {};
    rec.flags = flags;
    ASSERT_EQ(f->node->ops.ctl->associate(f, &rec), 0);
  }

  // A frame into a port: the input's result.
  int send(struct pvnd_flow *f, unsigned port, const std::vector<u8> &bytes) {
    struct packet *p = packet_alloc(pool, static_cast<u32>(bytes.size()));
    memcpy(p->data, bytes.data(), bytes.size());
    int rc = pvnd_flow_input(f, port, p);
    packet_free(p);
    return rc;
  }

  static u64 out(const struct pvnd_flow *f, unsigned port) { return f->mib.ports[port].packets_out.get(); }

  // A data frame of the station with an RFC 1042 header of the type.
  static std::vector<u8> data_frame(u16 type, u16 seq) {
    std::vector<u8> b = {0x08, 0x01, 0, 0};
    b.insert(b.end(), BSS, BSS + 6);
    b.insert(b.end(), STA, STA + 6);
    b.insert(b.end(), HOST, HOST + 6);
    b.insert(b.end(), {static_cast<u8>(seq), static_cast<u8>(seq >> 8), 0xaa, 0xaa, 3, 0, 0, 0});
    b.push_back(static_cast<u8>(type >> 8));
    b.push_back(static_cast<u8>(type));
    b.resize(b.size() + 40, 0x55);
    return b;
  }

  // A management frame of the subtype between the BSS and the station.
  static std::vector<u8> mgmt_frame(u8 subtype, bool from_station) {
    std::vector<u8> b = {static_cast<u8>(subtype << 4), 0, 0, 0};
    const u8 *a1 = from_station ? BSS : STA, *a2 = from_station ? STA : BSS;
    b.insert(b.end(), a1, a1 + 6);
    b.insert(b.end(), a2, a2 + 6);
    b.insert(b.end(), BSS, BSS + 6);
    b.insert(b.end(), {0, 0});
    if (subtype == 11)  // Authentication: algorithm, sequence, status
      b.insert(b.end(), {0, 0, 2, 0, 0, 0});
    return b;
  }

  struct pvnd_control *state = nullptr;
  struct sched *state_sched = nullptr;
  struct mempool *pool = nullptr;
  std::vector<struct pvnd_node *> nodes;
  std::vector<struct pvnd_flow *> flows;
  struct log_config saved_config;
};

TEST_F(Service, ConstructorsAndDefaultRecord) {
  struct {
    bool ap;
    u8 type, flags;
  } cases[] = {{true, PVND_NODE_SERVICE, 0xf2}, {false, PVND_NODE_STATION, 0x72}};
  for (const auto &c : cases) {
    struct pvnd_node *n = node(c.ap);
    EXPECT_EQ(n->mib.type, c.type);
    EXPECT_EQ(n->mib.ports[0].type.get(), pvnd_port_type(PVND_ENCAP_DOT11, 0, 0));
    EXPECT_EQ(n->mib.ports[3].type.get(), pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
    struct dot11_hmac_mib mib;
    ASSERT_EQ(n->ops.ctl->get_hmac(n, &mib), 0);
    EXPECT_EQ(memcmp(mib.bssid, BSS, 6), 0);
    EXPECT_EQ(mib.flags, c.flags);
    EXPECT_EQ(mib.tx_mpdu_limit.get(), 65535);
    EXPECT_EQ(mib.frag_threshold.get(), 65535);
    EXPECT_EQ(mib.associated.get(), 0);
    EXPECT_EQ(n->ops.ctl->get_lmac, nullptr);
  }
}

TEST_F(Service, TuneHmacRefusalsAndLiveCount) {
  struct pvnd_node *n = node();
  struct pvnd_flow *f = flow_of(n);
  struct dot11_hmac_mib mib;
  n->ops.ctl->get_hmac(n, &mib);
  struct {
    const char *name;
    void (*edit)(struct dot11_hmac_mib &);
    int error;
  } refused[] = {
      {"other BSSID", [](struct dot11_hmac_mib &m) { m.bssid[5] ^= 1; }, EINVAL},
      {"threshold without room", [](struct dot11_hmac_mib &m) { m.frag_threshold.set(42); }, EINVAL},
  };
  for (const auto &c : refused) {
    struct dot11_hmac_mib m = mib;
    c.edit(m);
    errno = 0;
    EXPECT_EQ(n->ops.ctl->tune_hmac(n, &m), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  associate(f, 0x20);
  errno = 0;
  EXPECT_EQ(n->ops.ctl->tune_hmac(n, &mib), -1);
  EXPECT_EQ(errno, EBUSY);
  ASSERT_EQ(n->ops.ctl->disassociate(f, 3), 0);
  struct dot11_hmac_mib m = mib;
  m.counters.rx_frames.set(77);
  m.associated.set(5);  // not taken: the count is the node's own
  m.frag_threshold.set(43);
  ASSERT_EQ(n->ops.ctl->tune_hmac(n, &m), 0);
  n->ops.ctl->get_hmac(n, &mib);
  EXPECT_EQ(mib.counters.rx_frames.get(), 77u);
  EXPECT_EQ(mib.associated.get(), 0);
  EXPECT_EQ(mib.frag_threshold.get(), 43);
}

TEST_F(Service, InstallKeyErrorsAndBigEndianKeyTsc) {
  struct pvnd_node *n = node();
  struct pvnd_flow *f = flow_of(n);
  associate(f, 0x20);
  errno = 0;
  EXPECT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  u8 tsc[8];
  EXPECT_EQ(n->ops.ctl->get_key_tsc(f, 0, tsc), -1);
  ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK, 16), 0);
  ASSERT_EQ(n->ops.ctl->activate_key(f), 0);
  std::vector<u8> eth(HOST, HOST + 6);
  eth.insert(eth.begin(), STA, STA + 6);
  eth.insert(eth.end(), {0x08, 0x00});
  eth.resize(100, 1);
  memcpy(eth.data(), STA, 6);
  memcpy(eth.data() + 6, HOST, 6);
  for (int i = 0; i < 258; i++)
    send(f, 1, eth);
  EXPECT_EQ(out(f, 0), 258u);
  ASSERT_EQ(n->ops.ctl->get_key_tsc(f, 0, tsc), 0);
  const u8 expected[8] = {0, 0, 0, 0, 0, 0, 1, 2};
  EXPECT_EQ(memcmp(tsc, expected, 8), 0);
}

TEST_F(Service, FramesLeaveByKind) {
  struct pvnd_node *n = node();
  struct dot11_hmac_mib mib;
  n->ops.ctl->get_hmac(n, &mib);
  mib.flags &= static_cast<u8>(~DOT11_HMAC_RSN);
  ASSERT_EQ(n->ops.ctl->tune_hmac(n, &mib), 0);
  struct pvnd_flow *f = flow_of(n);
  associate(f, 0);
  f->mib.vlan.set(12);
  // EAPOL to port 3, IP to port 1, a received management frame to port 2.
  send(f, 0, data_frame(0x888e, 0x10));
  EXPECT_EQ(out(f, 3), 1u);
  send(f, 0, data_frame(0x0800, 0x20));
  EXPECT_EQ(out(f, 1), 1u);
  send(f, 0, mgmt_frame(4, true));
  EXPECT_EQ(out(f, 2), 1u);
  // Into port 2: a data frame is refused, a management frame goes out of
  // port 0.
  EXPECT_EQ(send(f, 2, data_frame(0x0800, 0x30)), -1);
  EXPECT_EQ(out(f, 0), 0u);
  send(f, 2, mgmt_frame(11, false));
  EXPECT_EQ(out(f, 0), 1u);
  // A management frame whose address 2 is not the BSSID is refused.
  send(f, 2, mgmt_frame(11, true));
  EXPECT_EQ(out(f, 0), 1u);
}

TEST_F(Service, PortZeroMtuLimitsTheMac) {
  struct pvnd_node *n = node();
  struct pvnd_flow *f = flow_of(n);
  associate(f, 0x20);
  ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK, 16), 0);
  n->ops.mtu(f, 0, 1500);
  struct dot11_hmac_mib mib;
  n->ops.ctl->get_hmac(n, &mib);
  EXPECT_EQ(mib.tx_mpdu_limit.get(), 1500);
  struct dot11_hmac_sta *sta = &pvnd_service_flow_of(f)->sta;
  EXPECT_EQ(dot11_hmac_overhead(sta), 36u);
  EXPECT_EQ(sta->_impl.max_amsdu, 1458);
}

}  // namespace

namespace {

// Activate-Key for a station that never associated authorises nothing: the
// frame it had parked (a pre-authentication frame) does not leave port 3
// until the station associates, as in a fast transition, where the key is
// activated first.
TEST_F(Service, ActivateKeyBeforeAssociationWaitsForIt) {
  struct pvnd_node *n = node();
  struct pvnd_flow *f = flow_of(n);
  EXPECT_EQ(send(f, 0, data_frame(0x88c7, 0x10)), -1);
  ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK, 16), 0);
  EXPECT_EQ(n->ops.ctl->activate_key(f), 0);
  EXPECT_EQ(out(f, 1) + out(f, 3), 0u);
  associate(f, 0x20);
  EXPECT_EQ(out(f, 3), 1u);
}

}  // namespace

namespace {

// The frames of tests/wlan/hmac_hostile.py for this test's addresses, by
// name; empty without scapy.
std::map<std::string, std::vector<u8>> hostile_frames() {
  std::map<std::string, std::vector<u8>> out;
  if (!dissect::have_scapy())
    return out;
  std::istringstream in(capture("/usr/bin/python3 " PV_SOURCE_DIR
                                "/tests/wlan/hmac_hostile.py 02:00:00:00:0b:01 02:00:00:00:00:07 02:00:00:00:00:09"));
  std::string name, text;
  while (in >> name >> text)
    out[name] = unhex(text);
  return out;
}

const std::vector<u8> TK_BYTES(TK, TK + 16);
const std::vector<u8> TK2_BYTES = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                   0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// One frame sent by anyone in range with a keyed station's address and a
// sequence number ahead, unprotected or protected under a key the station
// does not hold, leaves the station's own CCMP frames that follow it all
// delivered, whatever the frame is.
TEST_F(Service, ForeignFrameAheadLeavesTheStationsTrafficAlone) {
  auto frames = hostile_frames();
  ASSERT_FALSE(frames.empty()) << "needs scapy for /usr/bin/python3";
  const struct {
    const char *kind;
    bool sealed;   // protected under another key, with PN 100
    bool first;    // before the station's first frame of the TID
  } cases[] = {{"ahead_ipv4", false, false}, {"ahead_eapol", false, false}, {"ahead_fragment", false, false},
               {"ahead_amsdu", false, false}, {"ahead_ipv4", true, false},  {"ahead_near", true, false},
               {"ahead_near", false, false},  {"ahead_ipv4", true, true},   {"ahead_ipv4", false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.sealed ? " under another key" : "") + (c.first ? " first" : ""));
    ASSERT_EQ(frames.count(c.kind), 1u);
    struct pvnd_node *n = node();
    struct pvnd_flow *f = flow_of(n);
    associate(f, 0x20);
    ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK, 16), 0);
    ASSERT_EQ(n->ops.ctl->activate_key(f), 0);
    const std::vector<u8> foreign = c.sealed ? hmac_test::ccmp_seal(frames[c.kind], TK2_BYTES, 100, 0) : frames[c.kind];
    if (c.first)
      send(f, 0, foreign);
    send(f, 0, hmac_test::ccmp_seal(frames["victim_0"], TK_BYTES, 1, 0));
    ASSERT_EQ(out(f, 1), 1u);
    if (!c.first)
      send(f, 0, foreign);
    EXPECT_EQ(out(f, 1), 1u) << "the foreign frame went up";
    // The reorder timeout passes: a held foreign frame gives up no gap.
    clock_now.sec += 1;
    dot11_hmac_rxh_deseq_cb(&pvnd_service_flow_of(f)->sta._impl.reorder_timer);
    for (u64 i = 1; i < 5; i++)
      send(f, 0, hmac_test::ccmp_seal(frames["victim_" + std::to_string(i)], TK_BYTES, i + 1, 0));
    EXPECT_EQ(out(f, 1), 5u) << "the station's own frames were dropped";
  }
}

// The station's own protected frames ahead of the window are still held
// and released in order: trying them under the key changes nothing of it.
TEST_F(Service, OwnProtectedFramesAheadAreReordered) {
  auto frames = hostile_frames();
  ASSERT_FALSE(frames.empty()) << "needs scapy for /usr/bin/python3";
  struct pvnd_node *n = node();
  struct pvnd_flow *f = flow_of(n);
  associate(f, 0x20);
  ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK, 16), 0);
  ASSERT_EQ(n->ops.ctl->activate_key(f), 0);
  const struct {
    unsigned victim;
    u64 out;   // port 1's count after it
  } order[] = {{0, 1}, {2, 1}, {4, 1}, {1, 3}, {3, 5}};
  for (const auto &o : order) {
    SCOPED_TRACE(o.victim);
    send(f, 0, hmac_test::ccmp_seal(frames["victim_" + std::to_string(o.victim)], TK_BYTES, o.victim + 1, 0));
    EXPECT_EQ(out(f, 1), o.out);
  }
  // A replay of a frame already delivered, far ahead by its sequence
  // number, opens under no key: its PN is spent.
  std::vector<u8> replay = hmac_test::ccmp_seal(frames["victim_0"], TK_BYTES, 1, 0);
  std::vector<u8> ahead = frames["ahead_ipv4"];
  replay[22] = ahead[22];
  replay[23] = ahead[23];
  send(f, 0, replay);
  send(f, 0, hmac_test::ccmp_seal(frames["ahead_near"], TK_BYTES, 6, 0));
  EXPECT_EQ(out(f, 1), 5u) << "held";
  clock_now.sec += 1;
  dot11_hmac_rxh_deseq_cb(&pvnd_service_flow_of(f)->sta._impl.reorder_timer);
  EXPECT_EQ(out(f, 1), 6u) << "the replay moved the window past the frame held";
}

// Removing a key drops the activation held for it: a key installed after
// the removal and never activated authorises nothing at the association,
// and data under it stays parked until it is activated.
TEST_F(Service, RemovedKeyTakesItsHeldActivation) {
  auto frames = hostile_frames();
  ASSERT_FALSE(frames.empty()) << "needs scapy for /usr/bin/python3";
  struct pvnd_node *n = node();
  struct pvnd_flow *f = flow_of(n);
  ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK, 16), 0);
  ASSERT_EQ(n->ops.ctl->activate_key(f), 0);
  ASSERT_EQ(n->ops.ctl->remove_key(f, 0), 0);
  ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK2_BYTES.data(), 16), 0);
  associate(f, 0x20);
  EXPECT_FALSE(pvnd_service_flow_of(f)->sta._impl.state & DOT11_STA_AUTHORIZED);
  send(f, 0, hmac_test::ccmp_seal(frames["victim_0"], TK2_BYTES, 1, 0));
  EXPECT_EQ(out(f, 1), 0u) << "data under a key never activated went up";
  ASSERT_EQ(n->ops.ctl->activate_key(f), 0);
  EXPECT_TRUE(pvnd_service_flow_of(f)->sta._impl.state & DOT11_STA_AUTHORIZED);
  send(f, 0, hmac_test::ccmp_seal(frames["victim_1"], TK2_BYTES, 2, 0));
  EXPECT_EQ(out(f, 1), 2u);
}

}  // namespace

namespace {

// The adversary of a keyed station: anyone in range, without its key, who
// sees every frame and may send any frame with the station's addresses.
enum class Move {
  none,
  forged_chain,        // count frames, each with the next expected sequence number
  forged_then_moved,   // one such frame, then the station's next frame captured and re-sent count numbers on
  moved_only,          // the station's frame captured and re-sent count numbers on, without the forgery
  unprotected_ahead,   // an unprotected IPv4 frame count numbers on, before the pairwise key goes in
  eapol_ahead,         // the same as an EAPOL frame
  old_key_moved,       // the station's last frame under the key before a rekey, re-sent count numbers on
};

// A QoS data frame (TID 0) of the station with sequence number seq, an RFC
// 1042 header of the type and a body marked with seq; sealed by OpenSSL's
// CCM under key with the PN when key is set.
std::vector<u8> qos_frame(u16 seq, u16 type, const std::vector<u8> *key, u64 pn) {
  std::vector<u8> b = {0x88, 0x01, 0, 0};
  b.insert(b.end(), BSS, BSS + 6);
  b.insert(b.end(), STA, STA + 6);
  b.insert(b.end(), HOST, HOST + 6);
  u16 sc = static_cast<u16>(seq << 4);
  b.insert(b.end(), {static_cast<u8>(sc), static_cast<u8>(sc >> 8), 0, 0, 0xaa, 0xaa, 3, 0, 0, 0});
  b.push_back(static_cast<u8>(type >> 8));
  b.push_back(static_cast<u8>(type));
  for (int i = 0; i < 40; i++)
    b.push_back(static_cast<u8>(seq + i));
  return key ? hmac_test::ccmp_seal(b, *key, pn, 0) : b;
}

// A frame with its sequence number (outside the CCMP integrity check) set.
std::vector<u8> renumbered(std::vector<u8> f, u16 seq) {
  u16 sc = static_cast<u16>(seq << 4);
  f[22] = static_cast<u8>(sc);
  f[23] = static_cast<u8>(sc >> 8);
  return f;
}

// For a station holding a pairwise key, no frame of the adversary moves its
// TID's reorder window: of the station's 3000 CCMP frames (sequence numbers
// 1 to 3000, after its EAPOL frame with number 0 before the key) every one
// leaves port 1, whatever the adversary sends 10 frames in, or right after
// a rekey at the 1500th frame (the key and its PNs change, the sequence
// numbers go on). Forged frames are sealed under a key the station does
// not hold, or are the station's own next frame with one payload byte
// changed.
TEST_F(Service, AdversaryNeverMovesAKeyedStationsWindow) {
  const std::vector<u8> foreign(16, 0x5a);
  const struct {
    const char *name;
    Move move;
    unsigned count;
    bool tampered;  // forged frames are the station's own with a byte changed
    bool rekey;
  } rows[] = {
      {"control", Move::none, 0, false, false},
      {"control with a rekey", Move::none, 0, false, true},
      {"1 forged exact-next frame", Move::forged_chain, 1, false, false},
      {"100 forged exact-next frames", Move::forged_chain, 100, false, false},
      {"1000 forged exact-next frames", Move::forged_chain, 1000, false, false},
      {"100 tampered exact-next frames", Move::forged_chain, 100, true, false},
      {"forgery, then the captured frame 500 on", Move::forged_then_moved, 500, false, false},
      {"forgery, then the captured frame 1500 on", Move::forged_then_moved, 1500, false, false},
      {"forgery, then the captured frame 2000 on", Move::forged_then_moved, 2000, false, false},
      {"the captured frame 2000 on alone", Move::moved_only, 2000, false, false},
      {"unprotected frame 2000 on before the key", Move::unprotected_ahead, 2000, false, false},
      {"unprotected EAPOL 2000 on before the key", Move::eapol_ahead, 2000, false, false},
      {"1 forged exact-next frame after a rekey", Move::forged_chain, 1, false, true},
      {"100 forged exact-next frames after a rekey", Move::forged_chain, 100, false, true},
      {"1000 forged exact-next frames after a rekey", Move::forged_chain, 1000, false, true},
      {"100 tampered exact-next frames after a rekey", Move::forged_chain, 100, true, true},
      {"forgery, then the captured frame 500 on after a rekey", Move::forged_then_moved, 500, false, true},
      {"forgery, then the captured frame 1500 on after a rekey", Move::forged_then_moved, 1500, false, true},
      {"forgery, then the captured frame 2000 on after a rekey", Move::forged_then_moved, 2000, false, true},
      {"unprotected frame 2000 on between install and activation", Move::unprotected_ahead, 2000, false, true},
      {"the last frame under the key before re-sent 500 on", Move::old_key_moved, 500, false, true},
      {"the last frame under the key before re-sent 2000 on", Move::old_key_moved, 2000, false, true},
  };
  constexpr unsigned FRAMES = 3000, REKEY_AT = 1500;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    struct pvnd_node *n = node();
    struct pvnd_flow *f = flow_of(n);
    associate(f, 0x20);
    const unsigned at = row.rekey ? REKEY_AT : 10;
    auto victim = [&](unsigned i) {
      bool second = row.rekey && i >= REKEY_AT;
      return qos_frame(static_cast<u16>(1 + i), 0x0800, second ? &TK2_BYTES : &TK_BYTES,
                       second ? i - REKEY_AT + 1 : i + 1);
    };
    auto unprotected = [&] {
      if (row.move == Move::unprotected_ahead || row.move == Move::eapol_ahead)
        send(f, 0, qos_frame(static_cast<u16>(row.count), row.move == Move::eapol_ahead ? 0x888e : 0x0800,
                             nullptr, 0));
    };
    if (!row.rekey)
      unprotected();
    send(f, 0, qos_frame(0, 0x888e, nullptr, 0));
    EXPECT_EQ(out(f, 3), row.move == Move::eapol_ahead && !row.rekey ? 2u : 1u) << "the station's EAPOL frame";
    ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK, 16), 0);
    ASSERT_EQ(n->ops.ctl->activate_key(f), 0);
    for (unsigned i = 0; i < FRAMES; i++) {
      if (i == at) {
        if (row.rekey) {
          ASSERT_EQ(n->ops.ctl->install_key(f, DOT11_SUITE_CCMP, 0, TK2_BYTES.data(), 16), 0);
          unprotected();
          ASSERT_EQ(n->ops.ctl->activate_key(f), 0);
        }
        auto forged = [&](unsigned k) {
          if (!row.tampered)
            return qos_frame(static_cast<u16>(1 + at + k), 0x0800, &foreign, 1000 + k);
          std::vector<u8> g = victim(at + k);
          g[40] ^= 1;
          return g;
        };
        if (row.move == Move::old_key_moved)
          send(f, 0, renumbered(victim(at - 1), static_cast<u16>(at + row.count)));
        if (row.move == Move::forged_chain)
          for (unsigned k = 0; k < row.count; k++)
            send(f, 0, forged(k));
        if (row.move == Move::forged_then_moved || row.move == Move::moved_only) {
          if (row.move == Move::forged_then_moved)
            send(f, 0, forged(0));
          send(f, 0, victim(i));
          send(f, 0, renumbered(victim(i), static_cast<u16>(1 + i + row.count)));
          continue;
        }
      }
      send(f, 0, victim(i));
    }
    EXPECT_EQ(out(f, 1), FRAMES) << "the station's own frames were dropped";
    f->node->ops.destroy_flow(f);
    flows.pop_back();
  }
}

}  // namespace

namespace {

const u8 STA_Y[6] = {0x02, 0, 0, 0, 0, 8};
const u8 GROUP[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const u8 MULTICAST[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// A wired sender picks the flow an Ethernet frame enters (a tunnel node
// names it by the frame's source) and writes its destination: whatever
// the pair, a frame leaves port 0 only to the station whose flow it came
// through, under that station's own key, and a group-addressed frame only
// through the group's flow under the group key. Each frame that leaves is
// opened by OpenSSL with the key of the station it is addressed to.
TEST_F(Service, WiredFramesReachOnlyTheirFlowsStation) {
  const std::vector<u8> key_y(16, 0x77), gtk(16, 0x33);
  struct pvnd_node *n = node();
  Subscriber air(&n->output_subs[0]);
  auto flow_for = [&](const u8 *client) {
    struct pvnd_fid fid;
    memcpy(fid.bytes, BSS, 6);
    memcpy(fid.bytes + 6, client, 6);
    struct pvnd_flow *f = n->ops.new_flow(n, BSS, client, &fid);
    flows.push_back(f);
    return f;
  };
  struct pvnd_flow *x = flow_for(STA), *y = flow_for(STA_Y), *g = flow_for(GROUP);
  associate(x, 0x20);
  associate(y, 0x20);
  ASSERT_EQ(n->ops.ctl->install_key(x, DOT11_SUITE_CCMP, 0, TK, 16), 0);
  ASSERT_EQ(n->ops.ctl->activate_key(x), 0);
  ASSERT_EQ(n->ops.ctl->install_key(y, DOT11_SUITE_CCMP, 0, key_y.data(), 16), 0);
  ASSERT_EQ(n->ops.ctl->activate_key(y), 0);
  ASSERT_EQ(n->ops.ctl->install_key(g, DOT11_SUITE_CCMP, 1, gtk.data(), 16), 0);
  const struct {
    const char *name;
    struct pvnd_flow *flow;
    const u8 *da;
    unsigned port;
    bool leaves;
  } rows[] = {
      {"X's frame through X's flow", x, STA, 1, true},
      {"Y's frame through Y's flow", y, STA_Y, 1, true},
      {"Y's frame through X's flow", x, STA_Y, 1, false},
      {"X's frame through Y's flow", y, STA, 1, false},
      {"Y's EAPOL frame through X's flow", x, STA_Y, 3, false},
      {"another host's frame through X's flow", x, HOST, 1, false},
      {"a broadcast through X's flow", x, GROUP, 1, false},
      {"a multicast through X's flow", x, MULTICAST, 1, false},
      {"a broadcast through the group's flow", g, GROUP, 1, true},
      {"a multicast through the group's flow", g, MULTICAST, 1, true},
      {"X's frame through the group's flow", g, STA, 1, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    (void)air.messages();
    std::vector<u8> eth(row.da, row.da + 6);
    eth.insert(eth.end(), HOST, HOST + 6);
    eth.insert(eth.end(), {0x08, 0x00});
    eth.resize(80, 0x42);
    // Head room for the tap's notification in front of the frame.
    struct packet *p = packet_alloc(pool, static_cast<u32>(eth.size() + 64));
    ASSERT_EQ(packet_pull(p, 64), 0);
    memcpy(p->data, eth.data(), eth.size());
    pvnd_flow_input(row.flow, row.port, p);
    packet_free(p);
    auto sent = air.messages();
    EXPECT_EQ(sent.size(), row.leaves ? 1u : 0u);
    if (!row.leaves || sent.size() != 1)
      continue;
    std::vector<u8> frame(sent[0].begin() + PVND_PORT_EVENT_PREFIX, sent[0].end());
    ASSERT_GE(frame.size(), 24u);
    EXPECT_EQ(memcmp(frame.data() + 4, row.da, 6), 0) << "address 1";
    const std::vector<u8> &key = row.flow == g ? gtk : row.flow == y ? key_y : TK_BYTES;
    EXPECT_FALSE(hmac_test::ccmp_open(frame, key).empty()) << "the addressee's key opens it";
  }
}

}  // namespace

// Management frame builders: their bytes against scapy's construction of
// the same frames, tshark's dissection of them, truncation in short packets
// and the comparison of repeated requests.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/wlan/dissect.h"
#include "tests/wlan/lmac_frames.h"
#include "wlan/mgmt.h"

using namespace lmac_test;

namespace {

// Each test gets a fresh pool, since gtest builds a new fixture object for every TEST_F. Packets
// are freed in the test body, while the pool still exists: TearDown deletes it.
class Mgmt : public ::testing::Test {
 protected:
  struct mempool *pool = nullptr;
  void SetUp() override { pool = packet_pool_new(nullptr); }
  void TearDown() override { mempool_delete(pool); }
  struct packet *empty() { return packet_alloc(pool, 0); }
};

const u8 SSID_IE[] = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
const u8 RATES_IE[] = {1, 4, 0x82, 0x84, 0x8b, 0x96};
// The null entry counts towards the element count but adds no bytes: a count of 3 yields 8 + 6 =
// 14 bytes, which with the 30 fixed ones makes the 44-byte case of FramesThatDoNotFit. IES + 1
// starts at the null, IES + 2 at the Rates.
const u8 *const IES[] = {SSID_IE, nullptr, RATES_IE};

// Every builder, with the name of the scapy frame it must equal.
std::map<std::string, std::vector<u8>> build_all(struct mempool *pool) {
  std::map<std::string, std::vector<u8>> out;
  auto run = [&](const char *name, auto make) {
    struct packet *p = packet_alloc(pool, 0);
    int r = make(p);
    EXPECT_EQ(r, 0) << name;
    // Null function frames are expected at priority 0, the management frames at 7. The choice
    // hangs on the first four letters of the name, so a further null frame needs a name that
    // starts with "null".
    EXPECT_EQ(packet_priority(p), strncmp(name, "null", 4) == 0 ? 0u : 7u) << name;
    out[name] = bytes_of(p);
    packet_free(p);
  };
  run("beacon", [](struct packet *p) { return dot11_make_beacon(p, BSSID, 0x0411, 100, IES, 3); });
  run("probe_resp", [](struct packet *p) { return dot11_make_probe_resp(p, BSSID, STA, 0x0401, 100, IES, 3); });
  run("auth", [](struct packet *p) { return dot11_make_auth(p, BSSID, STA, false, 0, 2, 0, nullptr, 0); });
  run("auth_14", [](struct packet *p) { return dot11_make_auth(p, BSSID, STA, false, 0, 3, 14, nullptr, 0); });
  run("auth_from_sta", [](struct packet *p) { return dot11_make_auth(p, BSSID, STA, true, 0, 1, 0, nullptr, 0); });
  run("assoc_resp_17", [](struct packet *p) { return dot11_make_assoc_resp(p, BSSID, STA, 1, 0x0401, 17, IES + 2, 1); });
  run("reassoc_resp_rates",
      [](struct packet *p) { return dot11_make_assoc_resp(p, BSSID, STA, 3, 0x0401, 0, IES + 1, 2); });
  run("disassoc", [](struct packet *p) { return dot11_make_disassoc(p, BSSID, STA, false, 8); });
  run("deauth_from_sta", [](struct packet *p) { return dot11_make_deauth(p, BSSID, STA, true, 3); });
  run("null_from_sta", [](struct packet *p) { return dot11_make_nullfunc(p, BSSID, STA, true, 5); });
  run("null_to_sta", [](struct packet *p) { return dot11_make_nullfunc(p, BSSID, STA, false, 0); });
  return out;
}

TEST_F(Mgmt, BuildersEqualScapy) {
  if (!have_scapy())
    GTEST_FAIL() << "scapy is not available to /usr/bin/python3";
  auto ours = build_all(pool);
  auto theirs = scapy_frames("builders");
  // Equal sizes plus the lookup of each of our names make the two sets of names equal. The lookup
  // also has to precede theirs[name], whose operator[] would insert an empty vector for an unknown
  // name.
  ASSERT_EQ(theirs.size(), ours.size());
  for (const auto &[name, bytes] : ours) {
    ASSERT_TRUE(theirs.count(name)) << name;
    EXPECT_EQ(bytes, theirs[name]) << name;
  }
}

TEST_F(Mgmt, TsharkDissectsBuiltFramesCleanly) {
  if (!dissect::have_tshark())
    GTEST_FAIL() << "tshark is not installed";
  auto ours = build_all(pool);
  std::vector<std::vector<u8>> frames;
  std::vector<std::string> names;
  // std::map iterates in key order, so index i means the same frame in names, frames and the
  // dissected packets. The lambda `at` relies on this too, and needs a name that is a key of the
  // map.
  for (const auto &[name, bytes] : ours) {
    names.push_back(name);
    frames.push_back(bytes);
  }
  std::string pcap = testing::TempDir() + "mgmt_builders.pcap";
  ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, frames));
  auto packets = dissect::tshark(pcap);
  ASSERT_EQ(packets.size(), frames.size());
  for (size_t i = 0; i < packets.size(); i++)
    EXPECT_TRUE(packets[i].complaints().empty()) << names[i] << ": " << packets[i].complaints()[0];
  auto at = [&](const std::string &name) { return packets[std::distance(ours.begin(), ours.find(name))]; };
  // Base 0 lets stol read decimal and 0x-prefixed text alike. An absent field becomes -1, which
  // none of the checks below expects, so it fails as a mismatch.
  auto num = [&](const std::string &name, const std::string &field) {
    std::string s = at(name).show(field);
    return s == "(none)" ? -1L : std::stol(s, nullptr, 0);
  };
  EXPECT_EQ(num("auth_14", "wlan.fixed.status_code"), 14);
  EXPECT_EQ(num("auth_14", "wlan.fixed.auth_seq"), 3);
  EXPECT_EQ(num("assoc_resp_17", "wlan.fixed.status_code"), 17);
  EXPECT_EQ(num("disassoc", "wlan.fixed.reason_code"), 8);
  EXPECT_EQ(at("beacon").show("wlan.ssid"), "70:76:74:65:73:74");
  EXPECT_EQ(num("beacon", "wlan.fixed.capabilities.ess"), 1);
  EXPECT_EQ(num("null_from_sta", "wlan.fc.ds"), 1);
  EXPECT_EQ(num("null_from_sta", "wlan.seq"), 5);
}

// Short packets: the packet grows to its tailroom, the new bytes are zero
// but for what fitted, and the result is negative.
TEST_F(Mgmt, FramesThatDoNotFit) {
  // A negative result is minus the number of bytes that were missing. The fixed part takes 24
  // bytes of header and 6 of authentication body, the elements 14: with room for 33, 3 element
  // bytes fit and 11 are missing; with 38, the 8 of the SSID fit and the 6 of the Rates are
  // missing.
  struct {
    u32 room;
    size_t count;
    int result;
    size_t length;
  } cases[] = {
      {29, 0, -1, 29},   // not even the fixed part: nothing written
      {30, 0, 0, 30},    // exactly the fixed part
      {33, 3, -11, 33},  // SSID cut after 3 bytes, Rates not copied
      {38, 3, -6, 38},   // SSID whole, Rates gone
      {44, 3, 0, 44},
  };
  for (const auto &c : cases) {
    struct packet *p = packet_with_room(pool, c.room);
    ASSERT_EQ(packet_tailroom(p), c.room);
    // Stale bytes behind the data must not survive into the frame.
    memset(p->data, 0xee, c.room);
    int r = dot11_make_auth(p, BSSID, STA, false, 0, 2, 0, IES, c.count);
    EXPECT_EQ(r, c.result) << c.room;
    ASSERT_EQ(p->length, c.length) << c.room;
    std::vector<u8> b = bytes_of(p);
    if (c.room < 30) {
      EXPECT_EQ(std::vector<u8>(c.length, 0), b);
    } else {
      EXPECT_EQ(b[0], 0xb0);
      EXPECT_EQ(b[26], 2);
      for (size_t i = 30; i < b.size(); i++) {
        const u8 all[] = {0, 6, 'p', 'v', 't', 'e', 's', 't', 1, 4, 0x82, 0x84, 0x8b, 0x96};
        EXPECT_EQ(b[i], all[i - 30]) << c.room << " byte " << i;
      }
    }
    packet_free(p);
  }
}

TEST_F(Mgmt, CompareIgnoresRetryDurationAndSequence) {
  struct packet *a = empty(), *b = empty();
  dot11_make_auth(a, BSSID, STA, true, 0, 1, 0, nullptr, 0);
  dot11_make_auth(b, BSSID, STA, true, 0, 1, 0, nullptr, 0);
  b->data[1] |= 0x08;  // Retry
  b->data[2] = 0x3a;   // duration
  b->data[22] = 0x70;  // sequence
  EXPECT_EQ(dot11_frame_compare(a, b), 0);
  struct {
    size_t offset;
    // Offset 1 is another flag in the byte that holds Retry; 4, 12 and 21 lie in the three
    // addresses; 24 and 29 are the first and last byte of the body.
    u8 xorv;
  } differ[] = {{1, 0x10}, {4, 1}, {12, 1}, {21, 0x80}, {24, 1}, {29, 1}};
  for (const auto &d : differ) {
    b->data[d.offset] ^= d.xorv;
    EXPECT_NE(dot11_frame_compare(a, b), 0) << d.offset;
    // The same XOR undoes the change, so each offset is tested by itself and b equals a again for
    // the length check.
    b->data[d.offset] ^= d.xorv;
  }
  // b now has 31 bytes against 30 in a, with an equal start: the shorter frame orders first.
  packet_put(b, 1);
  b->data[30] = 0;
  EXPECT_LT(dot11_frame_compare(a, b), 0);
  packet_free(a);
  packet_free(b);
}

}  // namespace

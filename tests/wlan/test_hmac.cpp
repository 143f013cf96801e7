// The high MAC: station state and keys, the receive chain (reordering,
// duplicates, decryption, defragmentation, A-MSDU, port control) and the
// transmit chain (encapsulation, aggregation, fragmentation, protection),
// with OpenSSL's AES-CCM as the reference for protected frames.
#include "tests/wlan/hmac_fixture.h"

#include <alloca.h>

#include <cstring>
#include <functional>

#include "wlan/frame.h"
#include "wlan/hmac_internal.h"

using namespace hmac_test;

namespace {

size_t lines_with(const std::string &part) {
  size_t n = 0;
  for (const auto &l : logged)
    n += l.find(part) != std::string::npos;
  return n;
}

// BSS flags: the access point with QoS, SPP A-MSDU and A-MSDU aggregation,
// with and without RSN.
constexpr u8 OPEN = DOT11_HMAC_AP | 0x40 | DOT11_HMAC_QOS | DOT11_HMAC_AMSDU | DOT11_HMAC_SPP_CAPABLE;
constexpr u8 RSN = OPEN | DOT11_HMAC_RSN;
const bytes TK3 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};

// The Ethernet frame the MAC makes of frame_spec's default addresses.
bytes ether_of(u16 type, const bytes &body) { return ether(HOST, STA, type, body); }

}  // namespace

// ---- Station state and records ----

TEST_F(Hmac, OverheadAndMaximumAmsdu) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = make_sta();
  struct {
    u8 flags;
    u32 suite;
    u16 limit, threshold;
    u32 overhead, max_amsdu;
  } cases[] = {
      {DOT11_HSTA_QOS, 0, 0, 0, 20, 3839},
      {DOT11_HSTA_AMSDU_7935, 0, 0, 0, 18, 7935},
      {DOT11_HSTA_PROTECTED, DOT11_SUITE_TKIP, 1500, 0, 38, 0},
      {DOT11_HSTA_PROTECTED | DOT11_HSTA_QOS, DOT11_SUITE_CCMP, 1500, 0, 36, 1458},
      {DOT11_HSTA_PROTECTED, DOT11_SUITE_WPA_CCMP, 65535, 1000, 34, 958},
      {DOT11_HSTA_PROTECTED, 0x01020304, 65535, 1000, 38, 954},
  };
  for (const auto &c : cases) {
    s->mib.flags = c.flags;
    s->mib.pairwise_cipher.set(c.suite);
    bss.mib.tx_mpdu_limit.set(c.limit);
    bss.mib.frag_threshold.set(c.threshold);
    EXPECT_EQ(dot11_hmac_overhead(s), c.overhead) << int(c.flags);
    EXPECT_EQ(dot11_hmac_max_amsdu(&bss.mib, s), c.max_amsdu) << int(c.flags);
  }
}

TEST_F(Hmac, AssociationSetsFlagsAndDisassociationClears) {
  make_bss(RSN);
  struct dot11_hmac_sta *s = associated(DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_SPP_CAPABLE);
  EXPECT_EQ(s->mib.flags, DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_SPP_CAPABLE | DOT11_HSTA_PROTECTED |
                              DOT11_HSTA_AMSDU);
  EXPECT_EQ(bss.mib.associated.get(), 1);
  EXPECT_FALSE(s->_impl.state & DOT11_STA_AUTHORIZED);  // RSN: not at association
  EXPECT_TRUE(was_logged("02:00:00:00:00:01: STA 02:00:00:00:00:02 HT QoS SPP-A-MSDU associated"));
  dot11_hmac_disassociate(s, 8);
  EXPECT_EQ(bss.mib.associated.get(), 0);
  EXPECT_EQ(s->mib.flags, 0);
  EXPECT_EQ(bss.mib.disassoc_reason.get(), 8);
  EXPECT_EQ(s->mib.disassoc_reason.get(), 8);
}

TEST_F(Hmac, KeyRequestsAndRefusals) {
  make_bss(RSN);
  struct dot11_hmac_sta *s = associated();
  // A key of the wrong size or an unknown suite is refused with -1.
  EXPECT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, 0, TK.data(), 5), -1);
  EXPECT_EQ(dot11_hmac_install_key(s, 0x01020304, 0, TK.data(), 16), -1);
  install_ccmp(s);
  u64 seq = 99;
  EXPECT_EQ(dot11_hmac_get_key_seq(s, 0, &seq), 0);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(dot11_hmac_get_key_seq(s, 1, &seq), -1);
  EXPECT_TRUE(s->_impl.state & DOT11_STA_AUTHORIZED);
  // A group key of index 0 or 3 is refused.
  struct dot11_hmac_sta *group = make_sta(BCAST);
  for (u8 index : {0, 3}) {
    EXPECT_EQ(dot11_hmac_install_key(group, DOT11_SUITE_CCMP, index, TK.data(), 16), -1);
    EXPECT_TRUE(lines_with("Invalid key index " + std::to_string(index)));
  }
  EXPECT_EQ(dot11_hmac_install_key(group, DOT11_SUITE_CCMP, 1, TK.data(), 16), 0);
  EXPECT_EQ(bss.mib.group_cipher.get(), DOT11_SUITE_CCMP);
  EXPECT_TRUE(group->_impl.state & DOT11_STA_AUTHORIZED);
  // A refused group key of the other index leaves key 1 active.
  EXPECT_EQ(dot11_hmac_install_key(group, DOT11_SUITE_CCMP, 2, TK.data(), 5), -1);
  EXPECT_TRUE(dot11_sta_active_key(group)->installed);
  EXPECT_EQ(dot11_sta_active_key(group)->index, 1);
  // A second pairwise install replaces the inactive slot; activation swaps.
  struct dot11_cipher *first_active = dot11_sta_active_key(s);
  EXPECT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, 0, TK2.data(), 16), 0);
  EXPECT_EQ(dot11_sta_active_key(s), first_active);
  dot11_hmac_activate_key(s);
  EXPECT_NE(dot11_sta_active_key(s), first_active);
  EXPECT_FALSE(first_active->installed);
  dot11_hmac_activate_key(s);  // no new key: the active slot stays
  EXPECT_NE(dot11_sta_active_key(s), first_active);
  dot11_hmac_remove_key(s, 0);
  EXPECT_FALSE(dot11_sta_active_key(s)->installed);
}

// ---- Receive: open frames, reordering and duplicates ----

TEST_F(Hmac, ReceivesOpenFramesAsEthernet) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = associated();
  bytes body = payload(100);
  EXPECT_EQ(rx(s, make_frame({.seq = 0x10, .msdu = snap(0x0800, body)})), 0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], ether_of(0x0800, body));
  // Without RFC 1042 the MSDU leaves as IEEE 802.3 with its length.
  EXPECT_EQ(rx(s, make_frame({.seq = 0x20, .msdu = body})), 0);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], ether_of(100, body));
  EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_frames), 2u);
  EXPECT_EQ(s->mib.rx_octets.get(), 2u * (26 + 100) + 8);
}

TEST_F(Hmac, ReorderingSequences) {
  struct Case {
    const char *name;
    std::vector<u16> seqs;      // sequence numbers in arrival order
    u32 wait;                   // ms to advance afterwards
    std::vector<u16> expected;  // first payload bytes delivered, in order
    u32 discarded, duplicates;
  };
  const Case cases[] = {
      {"wrap", {4094, 4095, 0, 1}, 0, {4094 & 0xff, 4095 & 0xff, 0, 1}, 0, 0},
      {"hole filled", {1, 3, 4, 2}, 0, {1, 2, 3, 4}, 0, 0},
      {"give up after 100 ms", {1, 3, 4}, 101, {1, 3, 4}, 1, 0},
      {"behind the window", {5, 6, 5, 4}, 0, {5, 6}, 0, 2},
      {"held duplicate", {1, 3, 3, 2}, 0, {1, 2, 3}, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make_bss(OPEN);
    struct dot11_hmac_sta *s = associated();
    delivered.clear();
    for (u16 n : c.seqs)
      rx(s, make_frame({.seq = static_cast<u16>(n << 4), .tid = 5, .msdu = snap(0x0800, {static_cast<u8>(n)})}));
    if (c.wait)
      advance(c.wait);
    std::vector<u16> got;
    for (const auto &d : delivered)
      got.push_back(d.back());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_discarded_frames), c.discarded);
    EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_duplicate_frames), c.duplicates);
    dot11_hmac_purge_sta(s);
  }
}

TEST_F(Hmac, GiveUpTimingAndWindow) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = associated();
  rx(s, make_frame({.seq = 0x10, .tid = 0, .msdu = snap(0x0800, {1})}));
  rx(s, make_frame({.seq = 0x30, .tid = 0, .msdu = snap(0x0800, {3})}));
  advance(99);
  EXPECT_EQ(delivered.size(), 1u);  // still waiting for 2
  advance(1);
  EXPECT_EQ(delivered.size(), 2u);
  // A window of 64: the 65th held frame gives up the gap at once.
  delivered.clear();
  for (u16 n = 5; n < 5 + 65; n++)
    rx(s, make_frame({.seq = static_cast<u16>(n << 4), .tid = 0, .msdu = snap(0x0800, {static_cast<u8>(n)})}));
  EXPECT_EQ(delivered.size(), 65u);
  EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_discarded_frames), 2u);
  // An ADDBA Request with buffer size 8 on TID 2 narrows that TID's window.
  bytes addba = {0xd0, 0x00, 0, 0};
  addba.insert(addba.end(), BSSID, BSSID + 6);
  addba.insert(addba.end(), STA, STA + 6);
  addba.insert(addba.end(), BSSID, BSSID + 6);
  addba.insert(addba.end(), {0x00, 0x00, 3, 0, 1});
  u16 params = static_cast<u16>(8 << 6 | 2 << 2 | 1);
  addba.insert(addba.end(), {static_cast<u8>(params), static_cast<u8>(params >> 8), 0, 0, 0, 0, 0});
  EXPECT_EQ(rx(s, addba), -1);
  ASSERT_EQ(mlme.size(), 1u);
  EXPECT_EQ(s->_impl.reorder[2].window, 8);
  delivered.clear();
  rx(s, make_frame({.seq = 0x10, .tid = 2, .msdu = snap(0x0800, {1})}));
  for (u16 n = 3; n < 3 + 9; n++)
    rx(s, make_frame({.seq = static_cast<u16>(n << 4), .tid = 2, .msdu = snap(0x0800, {static_cast<u8>(n)})}));
  EXPECT_EQ(delivered.size(), 10u);
}

TEST_F(Hmac, NonQosDuplicates) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = associated(0);
  bytes msdu = snap(0x0800, {1, 2});
  EXPECT_EQ(rx(s, make_frame({.seq = 0x50, .tid = -1, .msdu = msdu})), 0);
  EXPECT_EQ(rx(s, make_frame({.seq = 0x50, .tid = -1, .retry = true, .msdu = msdu})), -1);
  EXPECT_EQ(rx(s, make_frame({.seq = 0x50, .tid = -1, .msdu = msdu})), 0);  // no Retry: accepted
  EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_duplicate_frames), 1u);
}

TEST_F(Hmac, NullFramesTurnAround) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = associated();
  bytes null = make_frame({.seq = 0x10, .tid = -1, .msdu = {}});
  null[0] = 0x48;
  EXPECT_EQ(rx(s, null), -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][1] & 0x03, 0x02);  // From DS now
  EXPECT_EQ(bytes(sent[0].begin() + 4, sent[0].begin() + 10), bytes(STA, STA + 6));
}

TEST_F(Hmac, HeaderChecks) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = associated();
  bytes good = make_frame({.seq = 0x10, .msdu = snap(0x0800, {1})});
  struct {
    const char *log;
    std::function<void(bytes &)> edit;
  } cases[] = {
      {"Discarding short MPDU frame", [](bytes &f) { f.resize(20); }},
      {"Bad protocol version", [](bytes &f) { f[0] |= 1; }},
      {"Discarding control frame", [](bytes &f) { f[0] = 0xd4; }},
      {"Wrong direction", [](bytes &f) { f[1] = 0x02; }},
      {"Wrong BSSID", [](bytes &f) { f[4] ^= 0x40; }},
      {"Bad STA address", [](bytes &f) { f[10] ^= 0x40; }},
      {"Discarding protected management frame", [](bytes &f) { f[0] = 0x40, f[1] = 0x40; }},
  };
  for (const auto &c : cases) {
    bytes f = good;
    c.edit(f);
    logged.clear();
    EXPECT_EQ(rx(s, f), -1) << c.log;
    EXPECT_EQ(lines_with(c.log), 1u) << c.log;
  }
  EXPECT_TRUE(delivered.empty());
}

// ---- Parking and port control ----

TEST_F(Hmac, ParkingBeforeAssociation) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = make_sta();
  for (u16 n = 0; n < 17; n++)
    rx(s, make_frame({.seq = static_cast<u16>(n << 4), .tid = -1, .msdu = snap(0x0800, {static_cast<u8>(n)})}));
  EXPECT_EQ(s->_impl.parked_frames, 16u);
  EXPECT_EQ(lines_with("Discarding frame from unassociated STA"), 1u);
  struct dot11_hsta_mib rec = {};
  dot11_hmac_associate(s, &rec);
  ASSERT_EQ(delivered.size(), 16u);
  for (u8 n = 0; n < 16; n++)
    EXPECT_EQ(delivered[n].back(), n + 1);
  // A parked frame older than 1000 ms is released by the timer.
  struct dot11_hmac_sta *t = make_sta(OTHER);
  bytes f = make_frame({.seq = 0x10, .tid = -1, .msdu = snap(0x0800, {1})});
  memcpy(f.data() + 10, OTHER, 6);
  rx(t, f);
  EXPECT_EQ(t->_impl.parked_frames, 1u);
  advance(1000);
  EXPECT_EQ(t->_impl.parked_frames, 0u);
}

TEST_F(Hmac, RsnPortControl) {
  make_bss(RSN);
  struct dot11_hmac_sta *s = associated();
  bytes ip = snap(0x0800, payload(40)), eapol = snap(0x888e, payload(20));
  // Associated, not authorised: EAPOL passes, IP is parked.
  EXPECT_EQ(rx(s, make_frame({.seq = 0x10, .msdu = eapol})), 0);
  EXPECT_EQ(rx(s, make_frame({.seq = 0x20, .msdu = ip})), -1);
  install_ccmp(s, TK, 0, false);
  EXPECT_EQ(rx(s, make_frame({.seq = 0x30, .msdu = ip, .key = &TK, .pn = 1})), -1);
  EXPECT_EQ(s->_impl.parked_frames, 2u);
  dot11_hmac_activate_key(s);
  // On authorisation only the protected parked frame comes through.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], ether_of(0x0800, payload(40)));
  EXPECT_EQ(lines_with("Dropping unencrypted data"), 1u);
  // Authorised: unprotected data never reaches the wired side; EAPOL does.
  EXPECT_EQ(rx(s, make_frame({.seq = 0x40, .msdu = ip})), -1);
  EXPECT_EQ(rx(s, make_frame({.seq = 0x50, .msdu = eapol})), 0);
  EXPECT_EQ(lines_with("Dropping unencrypted data"), 2u);
}

// ---- Protected frames, key changes and replays ----

TEST_F(Hmac, CcmpReceiveAndKeyChange) {
  make_bss(RSN);
  struct dot11_hmac_sta *s = associated();
  install_ccmp(s);
  bytes ip = snap(0x0800, payload(64));
  EXPECT_EQ(rx(s, make_frame({.seq = 0x10, .msdu = ip, .key = &TK, .pn = 5})), 0);
  EXPECT_EQ(delivered.back(), ether_of(0x0800, payload(64)));
  // Replay of PN 5 refused and counted.
  EXPECT_EQ(rx(s, make_frame({.seq = 0x20, .msdu = ip, .key = &TK, .pn = 5})), -1);
  EXPECT_EQ(s->mib.ciphers.ccmp_replays.get(), 1u);
  // A new key with the same index in the inactive slot: frames under it pass
  // the trial decryption, frames under the active key go on decrypting, and
  // the failed trial counts nothing.
  ASSERT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, 0, TK2.data(), 16), 0);
  EXPECT_EQ(rx(s, make_frame({.seq = 0x30, .msdu = ip, .key = &TK2, .pn = 1})), 0);
  EXPECT_EQ(rx(s, make_frame({.seq = 0x40, .msdu = ip, .key = &TK, .pn = 6})), 0);
  EXPECT_EQ(s->mib.ciphers.ccmp_decrypt_errors.get(), 0u);
  EXPECT_EQ(s->mib.ciphers.ccmp_replays.get(), 1u);
  // A forged frame is refused and counted once.
  bytes bad = make_frame({.seq = 0x50, .msdu = ip, .key = &TK, .pn = 7});
  bad[40] ^= 1;
  EXPECT_EQ(rx(s, bad), -1);
  EXPECT_EQ(s->mib.ciphers.ccmp_decrypt_errors.get(), 1u);
  EXPECT_EQ(bss.mib.ciphers.ccmp_decrypt_errors.get(), 1u);
}

// The stack below the caller, painted over and then searched: what the
// callee chains of one call in between left there.
constexpr size_t STACK_SCAN = 64 * 1024;
__attribute__((noinline)) void paint_stack() {
  u8 area[STACK_SCAN];
  explicit_bzero(area, sizeof area);
}
__attribute__((noinline)) bool stack_holds(const bytes &needle) {
  u8 *area = static_cast<u8 *>(alloca(STACK_SCAN));
  asm volatile("" : : "r"(area) : "memory");  // its contents are what the stack holds
  return memmem(area, STACK_SCAN, needle.data(), needle.size()) != nullptr;
}

// A trial decryption under the inactive key (while a key change is under
// way) leaves no copy of that key or its schedule on the stack: it saves
// only the counters it restores.
TEST_F(Hmac, TrialDecryptionLeavesNoKeyOnTheStack) {
  make_bss(RSN);
  struct dot11_hmac_sta *s = associated();
  install_ccmp(s);
  ASSERT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, 0, TK2.data(), 16), 0);
  bytes ip = snap(0x0800, payload(64));
  bytes under_active = make_frame({.seq = 0x10, .msdu = ip, .key = &TK, .pn = 1});
  bytes under_new = make_frame({.seq = 0x20, .msdu = ip, .key = &TK2, .pn = 1});
  for (const bytes *f : {&under_active, &under_new}) {
    paint_stack();
    EXPECT_EQ(rx(s, *f), 0);
    EXPECT_FALSE(stack_holds(TK2)) << (f == &under_active ? "failed trial" : "passed trial");
  }
  EXPECT_EQ(delivered.size(), 2u);
}

// Reinstalling the key in use (a replayed handshake message) keeps its
// transmit counter and its replay window.
TEST_F(Hmac, ReinstallingTheActiveKeyKeepsItsCounters) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "pairwise");
    make_bss(RSN);
    struct dot11_hmac_sta *s = associated();
    install_ccmp(s);
    struct dot11_hmac_sta *g = make_sta(BCAST);
    ASSERT_EQ(dot11_hmac_install_key(g, DOT11_SUITE_CCMP, 1, TK2.data(), 16), 0);
    struct dot11_hmac_sta *target = group ? g : s;
    bytes eth = ether(group ? BCAST : STA, HOST, 0x0800, payload(50));
    sent.clear();
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(tx(target, eth), 0);
    u64 seq = 0;
    u8 index = group ? 1 : 0;
    ASSERT_EQ(dot11_hmac_get_key_seq(target, index, &seq), 0);
    EXPECT_EQ(seq, 3u);
    bytes ip = snap(0x0800, payload(30));
    if (!group) {
      EXPECT_EQ(rx(s, make_frame({.seq = 0x10, .msdu = ip, .key = &TK, .pn = 10})), 0);
    }
    // The replayed installation.
    if (group) {
      ASSERT_EQ(dot11_hmac_install_key(g, DOT11_SUITE_CCMP, 1, TK2.data(), 16), 0);
    } else {
      ASSERT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, 0, TK.data(), 16), 0);
      dot11_hmac_activate_key(s);
    }
    ASSERT_EQ(dot11_hmac_get_key_seq(target, index, &seq), 0);
    EXPECT_EQ(seq, 3u);
    EXPECT_EQ(tx(target, eth), 0);
    EXPECT_EQ(sent.back()[(group ? 24 : 26)], 4);  // PN 4, not a reused 1
    if (!group) {
      EXPECT_EQ(rx(s, make_frame({.seq = 0x20, .msdu = ip, .key = &TK, .pn = 10})), -1);
      EXPECT_EQ(s->mib.ciphers.ccmp_replays.get(), 1u);
    }
    dot11_hmac_purge_sta(g);
    dot11_hmac_purge_sta(s);
  }
}

// ---- Fragments ----

TEST_F(Hmac, FragmentsAreBoundToOneKey) {
  bytes whole = snap(0x0800, payload(300));
  bytes part1(whole.begin(), whole.begin() + 150), part2(whole.begin() + 150, whole.end());
  struct Case {
    const char *name;
    const bytes *k1, *k2;  // keys of the two fragments, NULL: unprotected
    u64 pn2;
    bool rekey, reassoc;   // between the fragments
    bool delivered;
  };
  const Case cases[] = {
      {"open", nullptr, nullptr, 0, false, false, true},
      {"protected", &TK, &TK, 2, false, false, true},
      {"plaintext then protected", nullptr, &TK, 2, false, false, false},
      {"protected then plaintext", &TK, nullptr, 0, false, false, false},
      {"mixed keys", &TK, &TK2, 2, false, false, false},
      {"PN gap", &TK, &TK, 3, false, false, false},
      {"across a rekey of the same slot", &TK2, &TK3, 2, true, false, false},
      {"across a reassociation", &TK, &TK, 2, false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make_bss(OPEN);
    struct dot11_hmac_sta *s = associated();
    install_ccmp(s);
    // The second key in the inactive slot under the same key ID.
    ASSERT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, 0, TK2.data(), 16), 0);
    delivered.clear();
    EXPECT_EQ(rx(s, make_frame({.seq = 0x70, .more = true, .msdu = part1, .key = c.k1, .pn = 1})), -1);
    if (c.rekey) {
      ASSERT_EQ(dot11_hmac_install_key(s, DOT11_SUITE_CCMP, 0, TK3.data(), 16), 0);
    }
    if (c.reassoc) {
      dot11_hmac_disassociate(s, 3);
      struct dot11_hsta_mib rec = {};
      rec.flags = DOT11_HSTA_QOS;
      dot11_hmac_associate(s, &rec);
    }
    rx(s, make_frame({.seq = 0x71, .msdu = part2, .key = c.k2, .pn = c.pn2}));
    if (c.delivered) {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0], ether_of(0x0800, payload(300)));
      EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_fragments), 2u);
    } else {
      EXPECT_TRUE(delivered.empty());
    }
    dot11_hmac_purge_sta(s);
  }
}

// ---- A-MSDU ----

TEST_F(Hmac, AmsduSubframes) {
  auto subframe = [](const u8 *da, const u8 *sa, const bytes &msdu) {
    bytes b(da, da + 6);
    b.insert(b.end(), sa, sa + 6);
    b.push_back(static_cast<u8>(msdu.size() >> 8));
    b.push_back(static_cast<u8>(msdu.size()));
    b.insert(b.end(), msdu.begin(), msdu.end());
    while (b.size() % 4)
      b.push_back(0);
    return b;
  };
  bytes m1 = snap(0x0800, payload(33, 1)), m2 = snap(0x0800, payload(40, 2));
  struct Case {
    const char *name;
    u8 bss_flags, sta_flags;
    u32 pairwise;
    bool spoofed, rfc1042_first;
    size_t delivered;
    bool empty_first = false;  // a subframe of length 0 in front
  };
  const Case cases[] = {
      {"two subframes", OPEN, DOT11_HSTA_QOS, 0, false, false, 2},
      {"foreign source dropped", OPEN, DOT11_HSTA_QOS, 0, true, false, 1},
      {"RFC 1042 first", OPEN, DOT11_HSTA_QOS, 0, false, true, 0},
      {"RFC 1042 first with SPP", OPEN, DOT11_HSTA_QOS | DOT11_HSTA_SPP_CAPABLE, 0, false, true, 2},
      {"TKIP", OPEN, DOT11_HSTA_QOS, DOT11_SUITE_TKIP, false, false, 0},
      {"not allowed", OPEN | DOT11_HMAC_SPP_REQUIRED, DOT11_HSTA_QOS, 0, false, false, 0},
      {"empty subframe first", OPEN, DOT11_HSTA_QOS, 0, false, false, 2, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make_bss(c.bss_flags);
    struct dot11_hmac_sta *s = associated(c.sta_flags);
    s->mib.pairwise_cipher.set(c.pairwise);
    delivered.clear();
    bytes body = c.rfc1042_first ? subframe(snap(0, {}).data(), STA, m1) : subframe(HOST, STA, m1);
    bytes second = subframe(HOST, c.spoofed ? OTHER : STA, m2);
    body.insert(body.end(), second.begin(), second.end());
    if (c.empty_first) {
      bytes empty = subframe(HOST, STA, {});
      body.insert(body.begin(), empty.begin(), empty.end());
    }
    size_t no_llc = lines_with("Discarding frame without LLC header 0 bytes");
    rx(s, make_frame({.seq = 0x10, .tid = 1, .amsdu = true, .msdu = body}));
    EXPECT_EQ(delivered.size(), c.delivered);
    EXPECT_EQ(lines_with("Discarding frame without LLC header 0 bytes") - no_llc, c.empty_first ? 1u : 0u);
    EXPECT_EQ(lines_with("Out of buffer space"), 0u);
    if (c.spoofed) {
      EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_discarded_frames), 1u);
    }
    if (c.delivered == 2 && !c.rfc1042_first) {
      EXPECT_EQ(delivered[0], ether_of(0x0800, payload(33, 1)));
      EXPECT_EQ(delivered[1], ether_of(0x0800, payload(40, 2)));
      EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_amsdu_frames), 1u);
      EXPECT_EQ(counter(s, &dot11_hmac_counters::rx_frames), 2u);
    }
    dot11_hmac_purge_sta(s);
  }
}

// ---- Transmit ----

TEST_F(Hmac, TransmitsDataFrames) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = associated();
  bytes body = payload(100);
  EXPECT_EQ(tx(s, ether(STA, HOST, 0x0800, body), 5), 0);
  ASSERT_EQ(sent.size(), 1u);
  const bytes &f = sent[0];
  ASSERT_EQ(f.size(), 26u + 8 + 100);
  EXPECT_EQ(f[0], 0x88);
  EXPECT_EQ(f[1], 0x02);
  EXPECT_EQ(bytes(f.begin() + 4, f.begin() + 10), bytes(STA, STA + 6));
  EXPECT_EQ(bytes(f.begin() + 10, f.begin() + 16), bytes(BSSID, BSSID + 6));
  EXPECT_EQ(bytes(f.begin() + 16, f.begin() + 22), bytes(HOST, HOST + 6));
  EXPECT_EQ(f[24], 5);
  EXPECT_EQ(bytes(f.begin() + 26, f.end()), snap(0x0800, body));
  EXPECT_EQ(tx(s, ether(STA, HOST, 0x0800, body), 5), 0);
  EXPECT_EQ(dot11_le16(sent[1].data() + 22), 0x10);  // next sequence number on TID 5
  // Refusals: short frame, group source, unassociated station.
  EXPECT_EQ(tx(s, bytes(10)), -1);
  EXPECT_EQ(tx(s, ether(STA, BCAST, 0x0800, body)), -1);
  struct dot11_hmac_sta *t = make_sta(OTHER);
  EXPECT_EQ(tx(t, ether(OTHER, HOST, 0x0800, body)), -1);
  EXPECT_EQ(lines_with("Dropping data for unassociated STA"), 1u);
}

TEST_F(Hmac, TransmitsProtectedFramesOpenSslOpens) {
  make_bss(RSN);
  struct dot11_hmac_sta *s = associated();
  // EAPOL leaves unprotected while no key is active, IP is refused.
  EXPECT_EQ(tx(s, ether(STA, HOST, 0x888e, payload(20))), 0);
  EXPECT_EQ(sent.back()[1] & 0x40, 0);
  EXPECT_EQ(tx(s, ether(STA, HOST, 0x0800, payload(20))), -1);
  install_ccmp(s);
  for (unsigned n : {1u, 100u, 1400u}) {
    EXPECT_EQ(tx(s, ether(STA, HOST, 0x0800, payload(n))), 0);
    bytes plain = ccmp_open(sent.back(), TK);
    ASSERT_FALSE(plain.empty()) << n;
    EXPECT_EQ(bytes(plain.begin() + 26, plain.end()), snap(0x0800, payload(n)));
  }
  EXPECT_EQ(tx(s, ether(STA, HOST, 0x888e, payload(20))), 0);
  EXPECT_EQ(sent.back()[1] & 0x40, 0x40);  // protected once a key is active
}

// Group-addressed data needs an associated station, leaves with a 24-byte
// header from the BSSID and, on an RSN BSS, under the active group key.
TEST_F(Hmac, BroadcastDataToTheGroup) {
  for (bool rsn : {false, true}) {
    SCOPED_TRACE(rsn ? "RSN" : "open");
    make_bss(rsn ? RSN : OPEN);
    struct dot11_hmac_sta *g = make_sta(BCAST);
    bytes eth = ether(BCAST, HOST, 0x0800, payload(60));
    size_t nobody = lines_with("Dropping broadcast data for nobody ethertype=0800 len=74");
    EXPECT_EQ(tx(g, eth), -1);
    EXPECT_EQ(lines_with("Dropping broadcast data for nobody ethertype=0800 len=74") - nobody, 1u);
    struct dot11_hmac_sta *s = associated();
    if (rsn) {
      size_t nokey = lines_with("No multicast key set");
      EXPECT_EQ(tx(g, eth), -1);
      EXPECT_EQ(lines_with("No multicast key set") - nokey, 1u);
      ASSERT_EQ(dot11_hmac_install_key(g, DOT11_SUITE_CCMP, 2, TK2.data(), 16), 0);
    }
    sent.clear();
    ASSERT_EQ(tx(g, eth), 0);
    ASSERT_EQ(sent.size(), 1u);
    bytes f = sent[0];
    EXPECT_EQ(f[0], 0x08);  // Data, no QoS Control even for a QoS BSS
    EXPECT_EQ(f[1], rsn ? 0x42 : 0x02);
    EXPECT_EQ(bytes(f.begin() + 4, f.begin() + 10), bytes(BCAST, BCAST + 6));
    EXPECT_EQ(bytes(f.begin() + 10, f.begin() + 16), bytes(BSSID, BSSID + 6));
    EXPECT_EQ(bytes(f.begin() + 16, f.begin() + 22), bytes(HOST, HOST + 6));
    if (rsn) {
      EXPECT_EQ(f[24 + 3], 2 << 6 | 0x20);  // key ID 2, Extended IV
      f = ccmp_open(f, TK2);
      ASSERT_FALSE(f.empty());
    }
    EXPECT_EQ(bytes(f.begin() + 24, f.end()), snap(0x0800, payload(60)));
    EXPECT_EQ(counter(g, &dot11_hmac_counters::tx_broadcast_frames), 1u);
    EXPECT_EQ(bss.mib.counters.tx_broadcast_frames.get(), 1u);
    EXPECT_EQ(counter(g, &dot11_hmac_counters::tx_frames), 0u);
    dot11_hmac_purge_sta(g);
    dot11_hmac_purge_sta(s);
  }
}

TEST_F(Hmac, AggregatesAmsdus) {
  make_bss(OPEN);
  struct dot11_hmac_sta *s = associated(DOT11_HSTA_QOS | DOT11_HSTA_HT);
  dot11_hmac_amsdu_supported(s, 0);
  bytes a = ether(STA, HOST, 0x0800, payload(300, 1)), b = ether(STA, HOST, 0x0800, payload(301, 2));
  EXPECT_EQ(tx(s, a), -1);
  EXPECT_EQ(tx(s, b), -1);
  EXPECT_TRUE(sent.empty());
  advance(0);
  ASSERT_EQ(sent.size(), 1u);
  const bytes &f = sent[0];
  EXPECT_EQ(f[24], 0x80);  // A-MSDU present
  EXPECT_EQ(bytes(f.begin() + 16, f.begin() + 22), bytes(6, 0));  // source field zero
  size_t first = 14 + 8 + 300;
  EXPECT_EQ(f.size(), 26 + ((first + 3) & ~3u) + 14 + 8 + 301);
  EXPECT_EQ(counter(s, &dot11_hmac_counters::tx_amsdu_frames), 1u);
  EXPECT_EQ(counter(s, &dot11_hmac_counters::tx_frames), 2u);
  // The receive chain of a peer takes it apart again.
  // A single frame leaves as a normal QoS Data frame after the flush timer.
  sent.clear();
  EXPECT_EQ(tx(s, a), -1);
  advance(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][24], 0x00);
  EXPECT_EQ(sent[0].size(), 26u + 8 + 300);
}

TEST_F(Hmac, FragmentsAtTheThreshold) {
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect ? "CCMP" : "open");
    make_bss(protect ? RSN : OPEN, 500);
    struct dot11_hmac_sta *s = associated(0);
    if (protect)
      install_ccmp(s);
    sent.clear();
    bytes body = payload(1500);
    EXPECT_EQ(tx(s, ether(STA, HOST, 0x0800, body)), -1);
    ASSERT_GE(sent.size(), 4u);
    bytes joined;
    for (size_t i = 0; i < sent.size(); i++) {
      bytes f = protect ? ccmp_open(sent[i], TK) : sent[i];
      ASSERT_FALSE(f.empty());
      EXPECT_LE(sent[i].size(), 500u);
      EXPECT_EQ(dot11_le16(f.data() + 22), i);  // one sequence number, fragments 0, 1, ...
      EXPECT_EQ((f[1] & 0x04) != 0, i + 1 < sent.size());
      joined.insert(joined.end(), f.begin() + 24, f.end());
    }
    EXPECT_EQ(joined, snap(0x0800, body));
    EXPECT_EQ(counter(s, &dot11_hmac_counters::tx_frames), 1u);
    EXPECT_EQ(counter(s, &dot11_hmac_counters::tx_fragments), sent.size());
    dot11_hmac_purge_sta(s);
  }
}

// The frames of the transmit chain of a client come out of the receive chain
// of its access point unchanged, in the open and under CCMP.
TEST_F(Hmac, ClientToAccessPointRoundTrip) {
  make_bss(RSN);
  struct dot11_hmac_sta *ap_sta = associated();
  install_ccmp(ap_sta);
  struct dot11_hmac_bss client_bss;
  struct dot11_hmac_mib mib;
  dot11_hmac_default_mib(&mib, BSSID, false);
  mib.flags |= DOT11_HMAC_RSN;
  dot11_hmac_init_bss(&client_bss, &mib, &bss.ops, pool);
  auto *me = new dot11_hmac_sta;
  dot11_hmac_init_sta(&client_bss, me, STA);
  stations.push_back(me);
  struct dot11_hsta_mib rec = {};
  rec.flags = DOT11_HSTA_QOS;
  dot11_hmac_associate(me, &rec);
  install_ccmp(me);
  for (unsigned n : {0u, 1u, 700u, 1500u}) {
    bytes eth = ether(HOST, STA, 0x0800, payload(n, static_cast<u8>(n)));
    sent.clear();
    EXPECT_EQ(tx(me, eth, 3), 0);
    if (sent.empty())
      break;
    EXPECT_EQ(rx(ap_sta, sent[0]), 0) << n;
    EXPECT_EQ(delivered.back(), eth);
  }
  // The client's BSS ends with the test.
  dot11_hmac_purge_sta(me);
  stations.pop_back();
  delete me;
}

// A TKIP MSDU whose ICV holds but whose Michael MIC does not is reported
// through the mic_failure callback, counted, and dropped; with the right
// Michael key the same traffic passes.
TEST_F(Hmac, TkipMichaelFailureIsReported) {
  bytes key(32), wrong(32);
  for (size_t i = 0; i < 32; i++)
    key[i] = wrong[i] = static_cast<u8>(i * 5 + 1);
  wrong[30] ^= 0x01;  // the Michael key of frames towards the access point
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "right key" : "wrong Michael key");
    make_bss(RSN);
    struct dot11_hmac_sta *ap_sta = associated();
    ASSERT_EQ(dot11_hmac_install_key(ap_sta, DOT11_SUITE_TKIP, 0, key.data(), key.size()), 0);
    dot11_hmac_activate_key(ap_sta);
    struct dot11_hmac_bss client_bss;
    struct dot11_hmac_mib mib;
    dot11_hmac_default_mib(&mib, BSSID, false);
    dot11_hmac_init_bss(&client_bss, &mib, &bss.ops, pool);
    struct dot11_hmac_sta me;
    dot11_hmac_init_sta(&client_bss, &me, STA);
    struct dot11_hsta_mib rec = {};
    rec.flags = DOT11_HSTA_QOS;
    dot11_hmac_associate(&me, &rec);
    const bytes &k = good ? key : wrong;
    ASSERT_EQ(dot11_hmac_install_key(&me, DOT11_SUITE_TKIP, 0, k.data(), k.size()), 0);
    dot11_hmac_activate_key(&me);
    sent.clear();
    delivered.clear();
    mic_failures = 0;
    ASSERT_EQ(tx(&me, ether(HOST, STA, 0x0800, payload(120))), 0);
    EXPECT_EQ(rx(ap_sta, sent[0]), good ? 0 : -1);
    EXPECT_EQ(delivered.size(), good ? 1u : 0u);
    EXPECT_EQ(mic_failures, good ? 0u : 1u);
    EXPECT_EQ(ap_sta->mib.ciphers.tkip_mic_failures.get(), good ? 0u : 1u);
    dot11_hmac_purge_sta(&me);
    dot11_hmac_purge_sta(ap_sta);
  }
}

// ---- Reordering under the key ----

// The station's CCMP frames on TID 0, number n with sequence number n and
// PN n, in an arrival order with frames of the station captured and re-sent
// with their sequence number (which the integrity check does not cover)
// moved: every frame of the station leaves once, in sequence order, and no
// copy leaves. A negative step is the station's frame -n re-sent as
// sequence number "to".
TEST_F(Hmac, CapturedFramesNeverTakeTheStationsPlace) {
  const struct {
    const char *name;
    std::vector<std::pair<int, u16>> steps;  // frame, or (-frame, sequence number it is re-sent as)
    unsigned frames;                         // the station's frames 1..frames, all sent
  } rows[] = {
      {"in order", {{1, 0}, {2, 0}, {3, 0}}, 3},
      {"held frame re-sent further on in the window", {{1, 0}, {3, 0}, {-3, 5}, {2, 0}, {4, 0}, {5, 0}}, 5},
      {"held frame re-sent as the next expected", {{1, 0}, {3, 0}, {-3, 2}, {2, 0}, {4, 0}}, 4},
      {"held frame re-sent beyond the ring", {{1, 0}, {3, 0}, {-3, 1500}, {2, 0}, {4, 0}}, 4},
      {"delivered frame re-sent as the next expected", {{1, 0}, {-1, 2}, {2, 0}, {3, 0}}, 3},
      {"delivered frame re-sent beyond the ring", {{1, 0}, {-1, 2000}, {2, 0}}, 2},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    make_bss(RSN);
    struct dot11_hmac_sta *s = associated();
    install_ccmp(s);
    delivered.clear();
    auto frame = [](unsigned n) {
      return make_frame({.seq = static_cast<u16>(n << 4), .tid = 0, .msdu = snap(0x0800, payload(40, static_cast<u8>(n))),
                         .key = &TK, .pn = n});
    };
    for (const auto &[n, to] : row.steps) {
      bytes f = frame(static_cast<unsigned>(n < 0 ? -n : n));
      if (n < 0) {
        f[22] = static_cast<u8>(to << 4);
        f[23] = static_cast<u8>(to >> 4);
      }
      rx(s, f);
    }
    advance(200);  // gaps given up
    std::vector<bytes> expected;
    for (unsigned n = 1; n <= row.frames; n++)
      expected.push_back(ether_of(0x0800, payload(40, static_cast<u8>(n))));
    EXPECT_EQ(delivered, expected);
    dot11_hmac_purge_sta(s);
  }
}

// A new pairwise key starts the station's reordering afresh: a window that
// frames under the key before placed does not make the first frames under
// the new one be behind it, whether the new key goes into the slot of the
// key before or the other one.
TEST_F(Hmac, NewPairwiseKeyStartsReorderingAfresh) {
  for (int keys : {2, 3}) {
    SCOPED_TRACE(keys);
    make_bss(RSN);
    struct dot11_hmac_sta *s = associated();
    install_ccmp(s);
    delivered.clear();
    for (u16 n = 100; n < 104; n++)
      rx(s, make_frame({.seq = static_cast<u16>(n << 4), .msdu = snap(0x0800, payload(40)), .key = &TK, .pn = n}));
    install_ccmp(s, TK2);
    const bytes *last = &TK2;
    if (keys == 3) {
      install_ccmp(s, TK3);
      last = &TK3;
    }
    for (u16 n = 1; n < 4; n++)
      rx(s, make_frame({.seq = static_cast<u16>(n << 4), .msdu = snap(0x0800, payload(40)), .key = last, .pn = n}));
    EXPECT_EQ(delivered.size(), 7u);
    dot11_hmac_purge_sta(s);
  }
}

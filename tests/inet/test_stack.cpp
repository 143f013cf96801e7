// The IP layer of a UDP/IP device: input checks, reassembly of IPv4 and IPv6
// fragments with its bounds and expiry timer, and fragmentation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "inet/stack.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"
#include "tests/common/wire.h"

namespace {

using bytes = std::vector<u8>;

// ---- Independent datagram builders ----

void ip_checksum(u8 *h) {
  // IHL counts 32-bit words, so options are summed too: 0x46 gives 24 bytes. The field is zeroed
  // first, which lets this be called again after a header was changed.
  u32 ihl = (h[0] & 15u) * 4;
  put16(h + 10, 0);
  put16(h + 10, static_cast<u16>(~fold(sum_words(h, ihl))));
}

constexpr u8 SRC4[4] = {192, 0, 2, 1};
constexpr u8 DST4[4] = {198, 51, 100, 2};
constexpr u8 SRC6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 DST6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// An IPv4 UDP datagram with payload bytes of a pattern (and options).
bytes udp4(u32 payload, u16 id, const bytes &options = {}, u8 seed = 0) {
  // Options must come in multiples of 4 bytes, as IHL counts words: 4 bytes of them make ihl 24
  // and a first byte of 0x46. 40 bytes is the most that fits.
  u32 ihl = 20 + static_cast<u32>(options.size());
  bytes b(ihl + 8 + payload);
  b[0] = static_cast<u8>(0x40 | ihl / 4);
  put16(&b[2], static_cast<u32>(b.size()));
  put16(&b[4], id);
  b[8] = 64;
  b[9] = 17;
  memcpy(&b[12], SRC4, 4);
  memcpy(&b[16], DST4, 4);
  std::copy(options.begin(), options.end(), b.begin() + 20);
  ip_checksum(b.data());
  u8 *u = &b[ihl];
  put16(u, 4000);
  put16(u + 2, 5000);
  put16(u + 4, 8 + payload);
  // Another seed changes the payload but not the IP header, which the overlap test uses to tell
  // whose bytes were kept.
  for (u32 i = 0; i < payload; ++i)
    u[8 + i] = static_cast<u8>(i * 7 + seed);
  u32 s = sum_words(&b[12], 8) + 17 + 8 + payload;
  put16(u + 6, static_cast<u16>(~fold(sum_words(u, 8 + payload, s))));
  return b;
}

// The fragment of an IPv4 datagram holding data bytes [start, end); options
// only in the fragment at offset 0.
bytes frag4(const bytes &d, u32 start, u32 end, bool more) {
  u32 ihl = (d[0] & 15u) * 4;
  u32 hl = start == 0 ? ihl : 20;
  bytes f(hl + end - start);
  memcpy(f.data(), d.data(), 20);
  if (hl > 20)
    memcpy(&f[20], &d[20], hl - 20);
  f[0] = static_cast<u8>(0x40 | hl / 4);
  put16(&f[2], static_cast<u32>(f.size()));
  // The field counts units of 8 bytes, so start must be a multiple of 8: 1480 with more to come
  // gives 185 | 0x2000 = 0x20b9.
  put16(&f[6], (start / 8) | (more ? 0x2000 : 0));
  memcpy(&f[hl], &d[ihl + start], end - start);
  ip_checksum(f.data());
  return f;
}

// An IPv6 UDP datagram.
bytes udp6(u32 payload, u8 seed = 0) {
  bytes b(40 + 8 + payload);
  b[0] = 0x60;
  put16(&b[4], 8 + payload);
  b[6] = 17;
  b[7] = 64;
  memcpy(&b[8], SRC6, 16);
  memcpy(&b[24], DST6, 16);
  u8 *u = &b[40];
  put16(u, 4000);
  put16(u + 2, 5000);
  put16(u + 4, 8 + payload);
  for (u32 i = 0; i < payload; ++i)
    u[8 + i] = static_cast<u8>(i * 5 + seed);
  u32 s = sum_words(&b[8], 32) + 17 + 8 + payload;
  put16(u + 6, static_cast<u16>(~fold(sum_words(u, 8 + payload, s))));
  return b;
}

// The fragment of an IPv6 datagram holding bytes [start, end) of its
// payload, with extension headers of its own in front of the fragment header.
bytes frag6(const bytes &d, u32 start, u32 end, bool more, u32 id, const bytes &ext = {}) {
  bytes f(40 + ext.size() + 8 + end - start);
  memcpy(f.data(), d.data(), 40);
  put16(&f[4], static_cast<u32>(f.size() - 40));
  // 44 announces the fragment header directly, 0 a hop-by-hop header. In the second case the
  // caller's ext bytes must themselves lead on to 44.
  f[6] = ext.empty() ? 44 : 0;
  std::copy(ext.begin(), ext.end(), f.begin() + 40);
  u8 *fh = &f[40 + ext.size()];
  fh[0] = d[6];
  // An offset that is a multiple of 8 has its low three bits clear, so the byte offset goes in
  // unshifted beside the more flag: 1448 becomes 1449.
  put16(fh + 2, start | (more ? 1 : 0));
  fh[4] = static_cast<u8>(id >> 24);
  fh[5] = static_cast<u8>(id >> 16);
  fh[6] = static_cast<u8>(id >> 8);
  fh[7] = static_cast<u8>(id);
  memcpy(fh + 8, &d[40 + start], end - start);
  return f;
}

// ---- Fixture: a stack on a driven clock ----

s64 fake_ms;
// Answers in place of clock_gettime(), whatever clock is asked for: 5000999 ms becomes 5000 s and
// 999000000 ns. The tests call clock_update() after changing fake_ms so that the new time is
// picked up.
int fake_clock(clockid_t, struct timespec *ts) {
  ts->tv_sec = fake_ms / 1000;
  ts->tv_nsec = (fake_ms % 1000) * 1000000;
  return 0;
}

// Held means that the stack kept or swallowed the packet, which includes duplicates and fragments
// of a discarded IPv6 datagram. Refused means that it left the packet with the caller.
enum class fate { delivered, held, refused };

// Each test gets a pool, a scheduler and a stack with an MTU of 1500, on a clock that stands still
// until advance() is called, so timeouts can be checked to the millisecond without waiting.
struct InetStack : ::testing::Test {
  struct mempool *pool = nullptr;
  struct sched *sched = nullptr;
  struct inet_stack *inet = nullptr;

  void SetUp() override {
    fake_ms = 5000000;
    // The hook and the first update come before the scheduler and the stack are made, so that
    // neither starts from the real time.
    clock_gettime_hook = fake_clock;
    clock_update();
    pool = packet_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
    sched = sched_new();
    ASSERT_NE(sched, nullptr);
    inet = inet_frag_create(7, 1500, pool, nullptr, sched);
    ASSERT_NE(inet, nullptr);
  }
  void TearDown() override {
    // The stack goes before the scheduler and the pool it was created with. The leak check sits in
    // between, when its held fragments must have been given back.
    inet_frag_delete(inet);
    // Nothing the stack held or made is left behind.
    EXPECT_EQ(mempool_used(pool), 0u);
    sched_delete(sched);
    mempool_delete(pool);
    // The hook is global; later tests in this process would otherwise keep the frozen time.
    clock_gettime_hook = clock_gettime;
    clock_update();
  }

  // Let time pass and run the timers that fall due.
  void advance(u32 ms) {
    fake_ms += ms;
    clock_update();
    // The timetable is told the time separately; without this step timetable_manage() would still
    // work with the old one.
    timetable_set_now(sched->timers, clock_ms());
    timetable_manage(sched->timers);
  }

  struct packet *make(const bytes &b) {
    struct packet *p = packet_alloc_copy(pool, b.data(), static_cast<u32>(b.size()));
    EXPECT_NE(p, nullptr);
    return p;
  }

  // Give one packet to the input step, header kept; a delivered packet goes
  // to *out (released by the caller), a refused one is released here.
  fate feed(const bytes &b, bool v6, struct packet **out = nullptr) {
    struct packet *p = make(b);
    struct packet *q = p;
    int rc = v6 ? inet_decap_ip6(inet, &q, nullptr, nullptr, nullptr, INET_KEEP_HEADER)
                : inet_decap_ip(inet, &q, nullptr, nullptr, nullptr, INET_KEEP_HEADER);
    // After delivery p may no longer be valid, since q can be a packet put together from several
    // fragments; from here on q is the one to free.
    if (rc == 0) {
      if (out)
        *out = q;
      else
        packet_free(q);
      return fate::delivered;
    }
    if (q) {
      EXPECT_EQ(q, p);
      packet_free(q);
      return fate::refused;
    }
    return fate::held;
  }

  static bytes contents(const struct packet *p) {
    bytes b(p->length);
    packet_read(p, 0, p->length, b.data());
    return b;
  }
};

// A fragment list and the order in which its fragments arrive.
struct arrival_case {
  const char *name;
  std::vector<std::pair<u32, u32>> pieces;  // data ranges of the fragments
  std::vector<int> order;                   // arrival order by index
};

// ---- IPv4 reassembly ----

TEST_F(InetStack, Ipv4ReassemblesWhateverTheOrder) {
  const u32 payload = 3000;  // 3008 data bytes behind the IP header
  // In each list the last arrival is the one that completes the datagram. A new case must keep to
  // that, as the loop expects "held" for all arrivals before it. A full fragment has 1480 data
  // bytes (1500 - 20), which leaves 48 for the third.
  const arrival_case cases[] = {
      {"in order", {{0, 1480}, {1480, 2960}, {2960, 3008}}, {0, 1, 2}},
      {"last first middle", {{0, 1480}, {1480, 2960}, {2960, 3008}}, {2, 0, 1}},
      {"reverse", {{0, 1480}, {1480, 2960}, {2960, 3008}}, {2, 1, 0}},
      {"middle last first", {{0, 1480}, {1480, 2960}, {2960, 3008}}, {1, 2, 0}},
      {"duplicate first", {{0, 1480}, {1480, 2960}, {2960, 3008}}, {0, 0, 2, 1}},
      {"duplicate last", {{0, 1480}, {1480, 2960}, {2960, 3008}}, {2, 0, 2, 1}},
      {"overlapping same data", {{0, 1480}, {1000, 2000}, {1480, 3008}}, {0, 1, 2}},
      {"fragment inside another", {{0, 1480}, {8, 16}, {1480, 3008}}, {0, 1, 2}},
      {"inside one, arriving last", {{0, 1480}, {1480, 3008}, {64, 128}}, {1, 2, 0}},
      {"many small", {{0, 512}, {512, 1024}, {1024, 1536}, {1536, 2048}, {2048, 3008}}, {3, 1, 4, 0, 2}},
  };
  u16 id = 100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes d = udp4(payload, ++id);
    u32 data_end = payload + 8;
    struct packet *out = nullptr;
    for (size_t i = 0; i < c.order.size(); ++i) {
      auto [s, e] = c.pieces[c.order[i]];
      fate f = feed(frag4(d, s, e, e < data_end), false, &out);
      ASSERT_EQ(f, i + 1 == c.order.size() ? fate::delivered : fate::held) << "arrival " << i;
    }
    // Compared with its header, so the total length, the offset field and the checksum must be as
    // they were before fragmentation.
    EXPECT_EQ(contents(out), d);
    EXPECT_TRUE(out->flags2 & INET_MARK_FRAGMENT);
    packet_free(out);
    EXPECT_EQ(inet->age4.count, 0u);
    EXPECT_EQ(multitable_total(inet->frags4), 0u);
  }
  // One success per case and no failure: duplicates and overlaps are not counted as failures for
  // IPv4.
  EXPECT_EQ(inet->stats4.in_reasm_oks.get(), std::size(cases));
  EXPECT_EQ(inet->stats4.in_reasm_fails.get(), 0u);
}

TEST_F(InetStack, EveryArrivalOrderCompletesOnTheLastFragment) {
  // Five fragments, and four with one of them arriving twice, in every order.
  const std::vector<std::pair<u32, u32>> pieces = {{0, 600}, {600, 1200}, {1200, 1800}, {1800, 2400}, {2400, 3008}};
  // next_permutation() needs a sorted start to reach all orders, and it treats equal indexes as
  // the same: 120 orders for the first set and 60 for each of the others.
  const std::vector<std::vector<int>> sets = {{0, 1, 2, 3, 4}, {0, 1, 2, 3, 3}, {0, 0, 1, 2, 3}};
  for (bool v6 : {false, true}) {
    u32 id = 0;
    for (const auto &set : sets) {
      std::vector<int> order = set;
      do {
        ++id;
        SCOPED_TRACE(::testing::Message() << (v6 ? "IPv6" : "IPv4") << " id " << id);
        bytes d = v6 ? udp6(3000) : udp4(3000, static_cast<u16>(id));
        // With four pieces, piece 3 is sent as the last fragment and the datagram ends at 2400.
        // The result is then a shortened d, which is why its length is checked below and not its
        // contents.
        u32 last = set.back() == 4 ? 3008 : 2400;
        struct packet *out = nullptr;
        std::vector<bool> seen(5);
        for (size_t i = 0; i < order.size(); ++i) {
          auto [s, e] = pieces[order[i]];
          bool more = e < last;
          bytes f = v6 ? frag6(d, s, e, more, id) : frag4(d, s, e, more);
          // A piece completes the datagram if it is new and the others are all there: 4 seen
          // before it in the five-piece set, 3 in the other two. In the order 0, 0, 1, 2, 3 the
          // fifth arrival finds 3 seen and completes.
          bool completes = !seen[order[i]] && std::count(seen.begin(), seen.end(), true) == 3 + (set.back() == 4);
          seen[order[i]] = true;
          ASSERT_EQ(feed(f, v6, &out), completes ? fate::delivered : fate::held) << "arrival " << i;
          // A duplicate still to come after completion would open a new group that cannot finish,
          // so it is not sent.
          if (completes)
            break;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->length, (v6 ? 40u : 20u) + last);
        packet_free(out);
        // A fresh stack for the next order.
        inet_frag_delete(inet);
        inet = inet_frag_create(7, 1500, pool, nullptr, sched);
      } while (std::next_permutation(order.begin(), order.end()));
    }
  }
}

TEST_F(InetStack, Ipv4OverlapKeepsTheEarlierOffsetsData) {
  bytes d = udp4(2000, 9);
  bytes other = udp4(2000, 9, {}, 0x55);  // same header, other payload bytes
  struct packet *out = nullptr;
  EXPECT_EQ(feed(frag4(d, 0, 1480, true), false), fate::held);
  // Bytes 1000-1487 with other data: only 1480-1487 are new.
  EXPECT_EQ(feed(frag4(other, 1000, 1488, true), false), fate::held);
  EXPECT_EQ(feed(frag4(d, 1480, 2008, false), false, &out), fate::delivered);
  bytes want = d;
  // Bytes 1480 to 1487 come from the fragment that starts at 1000, because it begins before the
  // one at 1480. Its bytes 1000 to 1479 lose in the same way to the fragment at 0. The 20 skips
  // the IP header.
  std::copy(other.begin() + 20 + 1480, other.begin() + 20 + 1488, want.begin() + 20 + 1480);
  EXPECT_EQ(contents(out), want);
  packet_free(out);
}

TEST_F(InetStack, Ipv4OptionsOfTheFirstFragmentAreRemoved) {
  const bytes options = {0x94, 0x04, 0x00, 0x00};  // router alert
  bytes d = udp4(2500, 77, options);
  struct packet *out = nullptr;
  EXPECT_EQ(feed(frag4(d, 1480, 2508, false), false), fate::held);
  EXPECT_EQ(feed(frag4(d, 0, 1480, true), false, &out), fate::delivered);
  // The result has to equal the datagram built without options: IHL 5, a total length of 2528
  // instead of 2532, and a checksum that matches.
  EXPECT_EQ(contents(out), udp4(2500, 77));
  packet_free(out);
}

TEST_F(InetStack, Ipv4DatagramThatCannotFitIsRefused) {
  // A last fragment at offset 65528 would make a datagram beyond 65535 bytes.
  bytes d = udp4(100, 5);
  // 100 data bytes at offset 65528 end at 65628. The checksum is redone after the offset changes;
  // otherwise a refusal could come from the bad checksum and would say nothing about the length.
  bytes f = frag4(d, 0, 100, false);
  put16(&f[6], 65528 / 8);
  ip_checksum(f.data());
  EXPECT_EQ(feed(f, false), fate::refused);
  EXPECT_EQ(inet->stats4.in_errors.get(), 1u);
  EXPECT_EQ(inet->age4.count, 0u);
}

TEST_F(InetStack, GroupLimitRefusesThe257thFragment) {
  bytes d = udp4(4000, 42);
  // Pieces of 8 bytes, all with the more flag, so the group cannot complete. INET_FRAG_GROUP_MAX
  // is 256 here, hence the next offset of 256 * 8; the 4008 data bytes have room for all 257.
  for (u32 i = 0; i < INET_FRAG_GROUP_MAX; ++i)
    ASSERT_EQ(feed(frag4(d, i * 8, i * 8 + 8, true), false), fate::held) << i;
  EXPECT_EQ(feed(frag4(d, 256 * 8, 257 * 8, true), false), fate::refused);
  EXPECT_EQ(inet->stats4.in_reasm_fails.get(), 1u);
  EXPECT_EQ(inet->age4.count, INET_FRAG_GROUP_MAX);  // the group stays
}

// ---- IPv6 reassembly ----

TEST_F(InetStack, Ipv6ReassemblesWhateverTheOrder) {
  // An IPv6 fragment has 48 header bytes, which leaves 1452 of 1500, rounded down to 1448; the
  // last one carries 112.
  const arrival_case cases[] = {
      {"in order", {{0, 1448}, {1448, 2896}, {2896, 3008}}, {0, 1, 2}},
      {"last first middle", {{0, 1448}, {1448, 2896}, {2896, 3008}}, {2, 0, 1}},
      {"reverse", {{0, 1448}, {1448, 2896}, {2896, 3008}}, {2, 1, 0}},
      {"exact duplicate is dropped alone", {{0, 1448}, {1448, 2896}, {2896, 3008}}, {1, 1, 0, 2}},
  };
  u32 id = 0x1000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes d = udp6(3000);
    struct packet *out = nullptr;
    ++id;
    for (size_t i = 0; i < c.order.size(); ++i) {
      auto [s, e] = c.pieces[c.order[i]];
      fate f = feed(frag6(d, s, e, e < 3008, id), true, &out);
      ASSERT_EQ(f, i + 1 == c.order.size() ? fate::delivered : fate::held) << "arrival " << i;
    }
    EXPECT_EQ(contents(out), d);
    EXPECT_TRUE(out->flags2 & INET_MARK_FRAGMENT);
    packet_free(out);
    EXPECT_EQ(inet->age6.count, 0u);
  }
  EXPECT_EQ(inet->stats6.in_reasm_oks.get(), std::size(cases));
}

TEST_F(InetStack, Ipv6OverlapDiscardsTheWholeDatagram) {
  // RFC 5722: an overlap discards the datagram, and its fragments still to
  // come, until the reassembly timeout; an exact duplicate does not.
  bytes d = udp6(3000);
  const u32 id = 0xabcd;
  EXPECT_EQ(feed(frag6(d, 0, 1448, true, id), true), fate::held);
  EXPECT_EQ(feed(frag6(d, 1448, 2896, true, id), true), fate::held);
  EXPECT_EQ(feed(frag6(d, 1440, 1456, true, id), true), fate::held);  // overlaps both
  // These are the two fragments held before and the one that overlapped them. feed() still calls
  // the third one held, because the stack took it over instead of returning it.
  EXPECT_EQ(inet->stats6.in_reasm_fails.get(), 3u);
  // Only the marker of the discarded datagram stays.
  EXPECT_EQ(inet->age6.count, 1u);
  EXPECT_EQ(mempool_used(pool), 1u);
  // The rest of it, resent whole, completes nothing.
  EXPECT_EQ(feed(frag6(d, 0, 1448, true, id), true), fate::held);
  EXPECT_EQ(feed(frag6(d, 1448, 2896, true, id), true), fate::held);
  EXPECT_EQ(feed(frag6(d, 2896, 3008, false, id), true), fate::held);
  EXPECT_EQ(inet->stats6.in_reasm_oks.get(), 0u);
  EXPECT_EQ(inet->stats6.in_reasm_fails.get(), 6u);
  EXPECT_EQ(inet->age6.count, 1u);
  // Other datagrams are not affected.
  struct packet *out = nullptr;
  EXPECT_EQ(feed(frag6(d, 1448, 3008, false, id + 1), true), fate::held);
  EXPECT_EQ(feed(frag6(d, 0, 1448, true, id + 1), true, &out), fate::delivered);
  EXPECT_EQ(contents(out), d);
  packet_free(out);
  // After the timeout the identification may be used again.
  advance(1000);
  EXPECT_EQ(inet->age6.count, 0u);
  EXPECT_EQ(feed(frag6(d, 1448, 3008, false, id), true), fate::held);
  EXPECT_EQ(feed(frag6(d, 0, 1448, true, id), true, &out), fate::delivered);
  EXPECT_EQ(contents(out), d);
  packet_free(out);
}

TEST_F(InetStack, Ipv6ExtensionHeadersInFrontOfTheFragmentHeaderAreRemoved) {
  const bytes hop_by_hop = {44, 0, 1, 4, 0, 0, 0, 0};  // next header: fragment; PadN
  bytes d = udp6(2000);
  struct packet *out = nullptr;
  EXPECT_EQ(feed(frag6(d, 1448, 2008, false, 9, hop_by_hop), true), fate::held);
  // The held fragment is [fixed header][fragment header][data].
  struct packet *held = list_entry(list_head(&inet->age6.list), struct packet, queue);
  // The fixed header arrived with 0 for hop-by-hop; with that header cut out, it must name the
  // fragment header.
  EXPECT_EQ(held->data[6], 44);
  EXPECT_EQ(held->data[40], 17);
  EXPECT_EQ(held->length, 48u + 560u);
  EXPECT_EQ(feed(frag6(d, 0, 1448, true, 9, hop_by_hop), true, &out), fate::delivered);
  EXPECT_EQ(contents(out), d);
  packet_free(out);
}

TEST_F(InetStack, Ipv6BadFragmentsAreRefused) {
  bytes d = udp6(3000);
  // Not the last fragment, but not a multiple of 8 bytes long.
  EXPECT_EQ(feed(frag6(d, 0, 1447, true, 3), true), fate::refused);
  // An extension header running past the packet.
  bytes f = frag6(d, 0, 1448, true, 4, {44, 200, 0, 0, 0, 0, 0, 0});
  // The length byte 200 claims (200 + 1) * 8 = 1608 bytes, while 1464 follow the fixed header.
  EXPECT_EQ(feed(f, true), fate::refused);
  EXPECT_EQ(inet->stats6.in_errors.get(), 2u);
  EXPECT_EQ(inet->age6.count, 0u);
}

// ---- Expiry and bounds ----

TEST_F(InetStack, HeldFragmentsExpireByTimer) {
  // The first fragment comes at 0 ms and the second at 600. At 999 both are held, at 1000 the
  // first goes and at 1600 the second. Each datagram has its own deadline, so the timer has to run
  // again after the first expiry.
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    struct inet_queue *age = v6 ? &inet->age6 : &inet->age4;
    struct inet_stats *st = v6 ? &inet->stats6 : &inet->stats4;
    bytes f = v6 ? frag6(udp6(3000), 0, 1448, true, 1) : frag4(udp4(3000, 1), 0, 1480, true);
    EXPECT_EQ(feed(f, v6), fate::held);
    advance(600);
    bytes g = v6 ? frag6(udp6(3000), 0, 1448, true, 2) : frag4(udp4(3000, 2), 0, 1480, true);
    EXPECT_EQ(feed(g, v6), fate::held);
    advance(399);
    EXPECT_EQ(age->count, 2u);
    advance(1);  // the first is 1000 ms old
    EXPECT_EQ(age->count, 1u);
    EXPECT_EQ(st->in_reasm_fails.get(), 1u);
    advance(600);  // and now the second
    EXPECT_EQ(age->count, 0u);
    EXPECT_EQ(st->in_reasm_fails.get(), 2u);
    EXPECT_EQ(mempool_used(pool), 0u);
  }
}

TEST_F(InetStack, LongerTimeoutTakesEffectForHeldFragments) {
  struct inet_params params = {64, 0, be16::of(600), be32::of(3)};
  EXPECT_EQ(feed(frag4(udp4(3000, 1), 0, 1480, true), false), fate::held);
  // Set while the fragment is already held: its age is measured against the new limit of 3
  // seconds, so it lasts until 3000 ms instead of 1000.
  inet_set_params(inet, &params);
  advance(2999);
  EXPECT_EQ(inet->age4.count, 1u);
  advance(1);
  EXPECT_EQ(inet->age4.count, 0u);
}

// Without the fixture, the fake clock is installed and removed here. With no scheduler there is no
// timer, and old fragments are dropped when the next one arrives.
TEST(InetStackNoTimer, ExpiryOnArrivalWithoutScheduler) {
  fake_ms = 100000;
  clock_gettime_hook = fake_clock;
  clock_update();
  struct mempool *pool = packet_pool_new(nullptr);
  struct inet_stack *inet = inet_frag_create(1, 1500, pool, nullptr, nullptr);
  ASSERT_NE(inet, nullptr);
  // Nothing is freed here because each call is expected to return -1 with the fragment held;
  // inet_frag_delete() below releases those that are left.
  auto give = [&](const bytes &b) {
    struct packet *p = packet_alloc_copy(pool, b.data(), static_cast<u32>(b.size()));
    return inet_decap_ip(inet, &p, nullptr, nullptr, nullptr, INET_KEEP_HEADER);
  };
  EXPECT_EQ(give(frag4(udp4(3000, 1), 0, 1480, true)), -1);
  fake_ms += 999;
  clock_update();
  EXPECT_EQ(give(frag4(udp4(3000, 2), 0, 1480, true)), -1);
  EXPECT_EQ(inet->age4.count, 2u);
  fake_ms += 1;
  clock_update();
  // The first fragment is now 1000 ms old. This arrival removes it and takes its place, so the
  // count stays at 2 and one failure is recorded.
  EXPECT_EQ(give(frag4(udp4(3000, 3), 0, 1480, true)), -1);
  EXPECT_EQ(inet->age4.count, 2u);
  EXPECT_EQ(inet->stats4.in_reasm_fails.get(), 1u);
  inet_frag_delete(inet);
  EXPECT_EQ(mempool_used(pool), 0u);
  mempool_delete(pool);
  clock_gettime_hook = clock_gettime;
  clock_update();
}

TEST_F(InetStack, FloodOfIncompleteDatagramsStaysWithinTheBound) {
  // A sender that never completes its datagrams cannot take more than the
  // bound; the oldest datagrams make room, and a complete one still passes.
  inet_frag_set_limits(inet, 16, 0);
  // None of the 500 datagrams gets its last 48 bytes, so none can complete; the bound is checked
  // after each of them.
  for (u16 id = 0; id < 500; ++id) {
    bytes d = udp4(3000, id);
    ASSERT_EQ(feed(frag4(d, 0, 1480, true), false), fate::held);
    ASSERT_EQ(feed(frag4(d, 1480, 2960, true), false), fate::held);
    ASSERT_LE(inet->age4.count, 16u);
    ASSERT_LE(mempool_used(pool), 16u);
  }
  // 1000 fragments went in and 16 are still held; the 984 pushed out each count as a failure.
  EXPECT_EQ(inet->stats4.in_reasm_fails.get(), 1000u - 16u);
  bytes d = udp4(3000, 9999);
  struct packet *out = nullptr;
  EXPECT_EQ(feed(frag4(d, 1480, 3008, false), false), fate::held);
  EXPECT_EQ(feed(frag4(d, 0, 1480, true), false, &out), fate::delivered);
  EXPECT_EQ(contents(out), d);
  packet_free(out);

  // The byte bound works the same way, for IPv6 too.
  inet_frag_set_limits(inet, 0, 8 * 1500);
  // A fragment here is a packet of 1496 bytes. Eight of them take 11968 of the 12000 allowed and a
  // ninth would go over, hence the count of 8 at the end.
  for (u32 id = 0; id < 100; ++id) {
    ASSERT_EQ(feed(frag6(udp6(3000), 0, 1448, true, id), true), fate::held);
    ASSERT_LE(inet->age6.bytes, 8u * 1500u);
  }
  EXPECT_EQ(inet->age6.count, 8u);
}

// ---- Input checks ----

TEST_F(InetStack, Ipv4InputChecks) {
  struct check_case {
    const char *name;
    void (*spoil)(bytes &);
    fate want;
    be32 inet_stats::*counter;
  };
  // The checksum is redone for the version and total length cases, so that it is not a second
  // reason to refuse them. "bad checksum" changes the TTL and leaves the sum alone. A packet
  // shorter than its total length has a counter of its own, in_truncated.
  const check_case cases[] = {
      {"version 6", [](bytes &b) { b[0] = 0x65; ip_checksum(b.data()); }, fate::refused, &inet_stats::in_errors},
      {"IHL below 5", [](bytes &b) { b[0] = 0x44; }, fate::refused, &inet_stats::in_errors},
      {"IHL beyond the packet", [](bytes &b) { b.resize(30); b[0] = 0x4f; }, fate::refused, &inet_stats::in_errors},
      {"bad checksum", [](bytes &b) { b[8] = 63; }, fate::refused, &inet_stats::in_errors},
      {"total below IHL", [](bytes &b) { put16(&b[2], 12); ip_checksum(b.data()); }, fate::refused,
       &inet_stats::in_errors},
      {"truncated", [](bytes &b) { b.resize(b.size() - 1); }, fate::refused, &inet_stats::in_truncated},
      {"short", [](bytes &b) { b.resize(19); }, fate::refused, &inet_stats::in_errors},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes b = udp4(100, 1);
    c.spoil(b);
    // Several cases share a counter, so the increase is checked and not the value.
    u32 before = (inet->stats4.*c.counter).get();
    EXPECT_EQ(feed(b, false), c.want);
    EXPECT_EQ((inet->stats4.*c.counter).get(), before + 1);
  }
  EXPECT_EQ(inet->stats4.in_receives.get(), std::size(cases));
  EXPECT_EQ(inet->stats4.in_delivers.get(), 0u);
}

TEST_F(InetStack, SurplusBeyondTotalLengthIsCutEvenAcrossBuffers) {
  // A datagram of 100 bytes at the start of a packet of three buffers.
  bytes d = udp4(72, 3);
  bytes wire = d;
  wire.resize(5000, 0xee);
  struct packet *p = make(wire);
  // Makes sure that the test covers its case: with fewer buffers, the 4900 surplus bytes would not
  // reach across several of them.
  ASSERT_GE(p->fragcount, 3u);
  struct packet *q = p;
  ASSERT_EQ(inet_decap_ip(inet, &q, nullptr, nullptr, nullptr, INET_KEEP_HEADER), 0);
  EXPECT_EQ(contents(q), d);
  packet_free(q);
}

TEST_F(InetStack, HeaderRemovedWithoutKeepFlag) {
  bytes d = udp4(50, 1);
  struct packet *p = make(d);
  u8 proto = 0;
  struct in_addr src, dst;
  // With flags of 0 the header is cut off, and what the caller still needs from it comes back
  // through the three pointers; the tests that keep the header pass null for them.
  ASSERT_EQ(inet_decap_ip(inet, &p, &proto, &src, &dst, 0), 0);
  EXPECT_EQ(proto, 17);
  EXPECT_EQ(memcmp(&src, SRC4, 4), 0);
  EXPECT_EQ(memcmp(&dst, DST4, 4), 0);
  EXPECT_EQ(contents(p), bytes(d.begin() + 20, d.end()));
  packet_free(p);

  bytes d6 = udp6(50);
  p = make(d6);
  struct in6_addr src6, dst6;
  ASSERT_EQ(inet_decap_ip6(inet, &p, &proto, &src6, &dst6, 0), 0);
  EXPECT_EQ(proto, 17);
  EXPECT_EQ(memcmp(&src6, SRC6, 16), 0);
  EXPECT_EQ(contents(p), bytes(d6.begin() + 40, d6.end()));
  packet_free(p);
}

TEST_F(InetStack, Ipv6InputChecks) {
  bytes b = udp6(100);
  b[0] = 0x40;
  EXPECT_EQ(feed(b, true), fate::refused);
  EXPECT_EQ(inet->stats6.in_errors.get(), 1u);
  b = udp6(100);
  b.pop_back();
  EXPECT_EQ(feed(b, true), fate::refused);
  EXPECT_EQ(inet->stats6.in_truncated.get(), 1u);
  // An atomic fragment (offset 0, no more) loses its fragment header.
  bytes d = udp6(100);
  struct packet *out = nullptr;
  EXPECT_EQ(feed(frag6(d, 0, 108, false, 5), true, &out), fate::delivered);
  EXPECT_EQ(contents(out), d);
  packet_free(out);
}

// ---- Fragmentation ----

struct fragment_view {
  u32 offset;  // bytes
  u32 size;    // data bytes
  bool more;
  u32 id;
};

// The low 13 bits of the field are the offset in units of 8. The size is taken with the real IHL,
// so options do not count as data. Both views read f->data directly, so the headers must lie there
// in one piece.
fragment_view view4(const struct packet *f) {
  u16 field = get16(f->data + 6);
  return {(field & 0x1fffu) * 8, f->length - (f->data[0] & 15u) * 4, (field & 0x2000) != 0, get16(f->data + 4)};
}
// The offset is already in bytes once the low three bits are masked off. Positions 42 to 47 are
// right only if the fragment header directly follows the fixed header.
fragment_view view6(const struct packet *f) {
  u16 field = get16(f->data + 42);
  u32 id = static_cast<u32>(f->data[44]) << 24 | f->data[45] << 16 | f->data[46] << 8 | f->data[47];
  return {field & 0xfff8u, f->length - 48u, (field & 1) != 0, id};
}

TEST_F(InetStack, Ipv4FragmentsToTheMtu) {
  bytes d = udp4(2972, 0);  // 3000 bytes in all
  struct packet *p = make(d);
  struct inet_queue q;
  inet_queue_init(&q);
  ASSERT_EQ(inet_txh_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER), 0);
  ASSERT_EQ(q.count, 3u);
  // 3000 bytes less the header leave 2980: twice 1480, then 20. 1480 fills the MTU exactly and is
  // a multiple of 8.
  const u32 want_offsets[] = {0, 185 * 8, 370 * 8}, want_sizes[] = {1480, 1480, 20};
  u32 i = 0;
  list_foreach(pos, &q.list) {
    struct packet *f = list_entry(pos, struct packet, queue);
    fragment_view v = view4(f);
    EXPECT_EQ(v.offset, want_offsets[i]);
    EXPECT_EQ(v.size, want_sizes[i]);
    EXPECT_EQ(v.more, i < 2);
    EXPECT_EQ(v.id, 1u);
    EXPECT_EQ(fold(sum_words(f->data, 20)), 0xffff);
    EXPECT_TRUE(f->flags2 & INET_MARK_FRAGMENT);
    EXPECT_LE(f->length, 1500u);
    ++i;
  }
  // Our own reassembly gives the datagram back.
  struct packet *out = nullptr;
  while (struct packet *f = inet_queue_pop(&q)) {
    struct packet *g = f;
    int rc = inet_decap_ip(inet, &g, nullptr, nullptr, nullptr, INET_KEEP_HEADER);
    if (rc == 0)
      out = g;
  }
  ASSERT_NE(out, nullptr);
  bytes want = d;
  put16(&want[4], 1);  // the identification it got
  ip_checksum(want.data());
  EXPECT_EQ(contents(out), want);
  packet_free(out);
  // Every packet gets the next identification, fragmented or not.
  bytes small = udp4(100, 0);
  struct packet *s = make(small);
  ASSERT_EQ(inet_txh_fragment(inet, &q, s, 0, nullptr, nullptr, INET_KEEP_HEADER), 0);
  // A packet within the MTU is changed in place and nothing is queued; it still belongs to the
  // caller.
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(get16(s->data + 4), 2u);
  EXPECT_EQ(fold(sum_words(s->data, 20)), 0xffff);
  // The identification wraps past 0, which a raw socket would replace.
  inet->ip_id = 0xffff;
  // ip_id holds the next number to use: 0xffff goes out as it is, and the packet after it gets 1.
  for (u16 want_id : {0xffff, 1}) {
    ASSERT_EQ(inet_txh_fragment(inet, &q, s, 0, nullptr, nullptr, INET_KEEP_HEADER), 0);
    EXPECT_EQ(get16(s->data + 4), want_id);
  }
  packet_free(s);
  packet_free(p);
  // One large packet and the small one three times make 4 requests, and 3 fragments plus 3 small
  // packets make 6 transmits. The fragments have two headers more than the packet they came from,
  // so their octets are 3000 + 40.
  EXPECT_EQ(inet->stats4.out_requests.get(), 4u);
  EXPECT_EQ(inet->stats4.out_frag_reqds.get(), 1u);
  EXPECT_EQ(inet->stats4.out_frag_oks.get(), 1u);
  EXPECT_EQ(inet->stats4.out_frag_creates.get(), 3u);
  EXPECT_EQ(inet->stats4.out_transmits.get(), 6u);
  EXPECT_EQ(inet->stats4.out_octets.get(), 3000u + 2u * 20u + 3u * 128u);
}

TEST_F(InetStack, Ipv4BuiltHeaderCarriesDfMarkAndOptionsStayInFirstFragment) {
  // Header built here: DF from the packet's mark.
  bytes payload(1000, 0x11);
  struct packet *p = make(payload);
  p->flags2 |= INET_MARK_DF;
  p->dscp = 46;
  struct inet_queue q;
  inet_queue_init(&q);
  struct in_addr src, dst;
  memcpy(&src, SRC4, 4);
  memcpy(&dst, DST4, 4);
  // Protocol and addresses are given here, and flags of 0 make the function put a 20-byte header
  // in front: 1000 bytes become 1020, which fits the MTU, so nothing is queued.
  ASSERT_EQ(inet_txh_fragment(inet, &q, p, 47, &src, &dst, 0), 0);
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(p->length, 1020u);
  EXPECT_EQ(p->data[0], 0x45);
  EXPECT_EQ(p->data[1], 46 << 2);
  EXPECT_EQ(get16(p->data + 6), 0x4000);
  EXPECT_EQ(p->data[8], 64);
  EXPECT_EQ(p->data[9], 47);
  EXPECT_EQ(fold(sum_words(p->data, 20)), 0xffff);
  packet_free(p);

  // A DF packet above the MTU is still fragmented, the fragments without DF;
  // options go into the first fragment only.
  bytes d = udp4(2000, 0, {0x94, 0x04, 0, 0});
  d[6] = 0x40;
  ip_checksum(d.data());
  p = make(d);
  p->flags2 |= INET_MARK_DF;
  ASSERT_EQ(inet_txh_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER), 0);
  ASSERT_EQ(q.count, 2u);
  struct packet *first = list_entry(list_head(&q.list), struct packet, queue);
  struct packet *second = list_entry(list_tail(&q.list), struct packet, queue);
  EXPECT_EQ(first->data[0], 0x46);
  EXPECT_EQ(second->data[0], 0x45);
  EXPECT_EQ(get16(first->data + 6), 0x2000 | 0);
  // The first header has 24 bytes, which leaves 1476, rounded down to 1472. The second fragment
  // takes the other 536 behind a plain 20-byte header, at offset 1472 / 8 = 184.
  EXPECT_EQ(view4(first).size, 1472u);
  EXPECT_EQ(get16(second->data + 6), 1472u / 8);
  EXPECT_EQ(view4(second).size, 2008u - 1472u);
  EXPECT_FALSE(first->flags2 & INET_MARK_DF);
  inet_queue_purge(&q);
  packet_free(p);
}

TEST_F(InetStack, Ipv6FragmentsToTheMtu) {
  bytes d = udp6(2952);  // 3000 bytes in all
  struct packet *p = make(d);
  struct inet_queue q;
  inet_queue_init(&q);
  ASSERT_EQ(inet_txh6_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER), 0);
  ASSERT_EQ(q.count, 3u);
  const u32 want_sizes[] = {1448, 1448, 64};
  u32 i = 0, offset = 0;
  list_foreach(pos, &q.list) {
    struct packet *f = list_entry(pos, struct packet, queue);
    fragment_view v = view6(f);
    EXPECT_EQ(v.offset, offset);
    EXPECT_EQ(v.size, want_sizes[i]);
    EXPECT_EQ(v.more, i < 2);
    // IPv6 numbering starts at 0 in a fresh stack, where IPv4 numbering starts at 1.
    EXPECT_EQ(v.id, 0u);
    EXPECT_EQ(f->data[6], 44);
    EXPECT_EQ(f->data[40], 17);
    EXPECT_EQ(get16(f->data + 4), v.size + 8);
    offset += v.size;
    ++i;
  }
  struct packet *out = nullptr;
  while (struct packet *f = inet_queue_pop(&q)) {
    struct packet *g = f;
    if (inet_decap_ip6(inet, &g, nullptr, nullptr, nullptr, INET_KEEP_HEADER) == 0)
      out = g;
  }
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(contents(out), d);
  packet_free(out);
  // The next datagram gets the next identification.
  ASSERT_EQ(inet_txh6_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER), 0);
  // The first call left p whole, so the same packet can be fragmented a second time.
  EXPECT_EQ(view6(list_entry(list_head(&q.list), struct packet, queue)).id, 1u);
  inet_queue_purge(&q);
  packet_free(p);
}

TEST(InetStackPool, FragmentationAbandonedWhenBuffersRunOut) {
  struct packet_pool_config config = {2048, 32, 16, 8, 8, PACKET_POOL_SHARED};
  struct mempool *pool = packet_pool_new(&config);
  ASSERT_NE(pool, nullptr);
  struct inet_stack *inet = inet_frag_create(1, 1280, pool, nullptr, nullptr);
  bytes d = udp4(8000, 0);
  struct packet *p = packet_alloc_copy(pool, d.data(), static_cast<u32>(d.size()));
  ASSERT_NE(p, nullptr);  // 5 buffers; 3 left for 7 fragments
  // Counted in the pool of buffers, since those are what runs out. The number must be the same
  // after the failure, so the fragments already built have to be released while p stays with the
  // caller.
  u32 used = mempool_used(pool->_buffers);
  struct inet_queue q;
  inet_queue_init(&q);
  EXPECT_EQ(inet_txh_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER), -1);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(mempool_used(pool->_buffers), used);
  EXPECT_EQ(inet->stats4.out_frag_fails.get(), 1u);
  packet_free(p);
  inet_frag_delete(inet);
  mempool_delete(pool);
}

TEST(InetStackPool, MtuTooSmallForAFragmentFailsInsteadOfLooping) {
  struct mempool *pool = packet_pool_new(nullptr);
  // 40 bytes leave no room for IPv6 fragment data behind 48 header bytes,
  // and 28 none for a first IPv4 fragment with 40 bytes of options.
  struct inet_stack *inet = inet_frag_create(1, 40, pool, nullptr, nullptr);
  struct inet_queue q;
  inet_queue_init(&q);
  bytes d6 = udp6(100);
  struct packet *p = packet_alloc_copy(pool, d6.data(), static_cast<u32>(d6.size()));
  EXPECT_EQ(inet_txh6_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(inet->stats6.out_frag_fails.get(), 1u);
  packet_free(p);
  inet_frag_delete(inet);

  inet = inet_frag_create(1, 28, pool, nullptr, nullptr);
  // Forty option bytes of value 1, the no-operation option, give the longest IPv4 header, 60
  // bytes.
  bytes d4 = udp4(100, 1, bytes(40, 1));
  p = packet_alloc_copy(pool, d4.data(), static_cast<u32>(d4.size()));
  EXPECT_EQ(inet_txh_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(q.count, 0u);
  packet_free(p);
  // Without options 8 bytes fit behind each header.
  d4 = udp4(100, 1);
  p = packet_alloc_copy(pool, d4.data(), static_cast<u32>(d4.size()));
  EXPECT_EQ(inet_txh_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER), 0);
  // 28 - 20 leaves 8 data bytes per fragment, so 108 bytes make 13 full fragments and one of 4.
  EXPECT_EQ(q.count, 14u);
  inet_queue_purge(&q);
  packet_free(p);
  inet_frag_delete(inet);
  EXPECT_EQ(mempool_used(pool), 0u);
  mempool_delete(pool);
}

TEST(InetStackCreate, RefusesTinyMtu) {
  struct mempool *pool = packet_pool_new(nullptr);
  // An IPv4 header of 20 bytes and the smallest fragment step of 8 make 28, so 27 is refused and
  // 28 accepted.
  EXPECT_EQ(inet_frag_create(1, 27, pool, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  struct inet_stack *inet = inet_frag_create(3, 28, pool, nullptr, nullptr);
  ASSERT_NE(inet, nullptr);
  EXPECT_EQ(inet->params.ttl, 64);
  EXPECT_EQ(inet->params.pmtu_lifetime.get(), 600);
  EXPECT_EQ(inet->params.reasm_timeout.get(), 1u);
  // 1 and 2 tell the two families apart here; they are not the version numbers of the IP header.
  EXPECT_EQ(inet->stats4.version, 1);
  EXPECT_EQ(inet->stats6.version, 2);
  EXPECT_EQ(inet->stats6.ifindex.get(), 3u);
  inet_frag_delete(inet);
  inet_frag_delete(nullptr);
  mempool_delete(pool);
}

}  // namespace

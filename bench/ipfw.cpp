// The IP firewall engine against plain baselines in the same run:
// - rule sets of 10, 1,000 and 10,000 rules over a fixed mix of IPv4 and
//   IPv6 packets, every packet walking every rule, against a linear scan of
//   the same rules reduced to their address, protocol and port tests;
// - connection tracking at 1,000 and 1,000,000 connections: bytes per
//   connection and the cost of finding one, against std::unordered_map;
// - new SNAT connections per second with 50,000 mappings in use, against
//   new connections that are only tracked;
// - a segment of an established TCP connection, against the same steps
//   with the connection update as it was before a connection had to show
//   a real exchange (kept here as a copy).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "filter/ipfw.h"
#include "filter/ipmap.h"
#include "inet.h"
#include "packet.h"

namespace {

struct mempool *bench_pool() {
  static struct mempool *pool = [] {
    struct packet_pool_config config = {2048, 64, 64, 64, 0, 0};
    return packet_pool_new(&config);
  }();
  return pool;
}

// ---- Packets ----

// An IPv4 or IPv6 header with a TCP, UDP or ICMP header behind it.
std::vector<u8> make_ip(int family, u8 proto, u16 sport, u16 dport, u8 flags, u32 payload) {
  const u32 l4 = proto == 6 ? 20 : 8;
  const u32 hlen = family ? 40 : 20;
  std::vector<u8> p(hlen + l4 + payload, 0);
  if (family == 0) {
    p[0] = 0x45;
    inet_store16(&p[2], static_cast<u16>(p.size()));
    p[8] = 64;
    p[9] = proto;
    inet_pton(AF_INET, "10.0.0.5", &p[12]);
    inet_pton(AF_INET, "203.0.113.7", &p[16]);
    inet_ip_set_checksum(p.data(), 20);
  } else {
    p[0] = 0x60;
    inet_store16(&p[4], static_cast<u16>(l4 + payload));
    p[6] = proto == 1 ? 58 : proto;
    p[7] = 64;
    inet_pton(AF_INET6, "fd00::5", &p[8]);
    inet_pton(AF_INET6, "2001:db8:ff::7", &p[24]);
  }
  u8 *h = &p[hlen];
  if (proto == 1) {
    h[0] = family ? 128 : 8;
  } else {
    inet_store16(h, sport);
    inet_store16(h + 2, dport);
    if (proto == 6) {
      h[12] = 5 << 4;
      h[13] = flags;
    } else {
      inet_store16(h + 4, static_cast<u16>(8 + payload));
    }
  }
  return p;
}

struct packet *to_packet(const std::vector<u8> &bytes) {
  struct packet *p = packet_alloc(bench_pool(), static_cast<u32>(bytes.size()));
  memcpy(p->data, bytes.data(), bytes.size());
  return p;
}

// The fixed mix: TCP SYN and data, UDP to port 53, ICMP echo, for both families.
std::vector<struct packet *> &packet_mix() {
  static std::vector<struct packet *> mix = [] {
    std::vector<struct packet *> m;
    for (int family = 0; family < 2; ++family) {
      m.push_back(to_packet(make_ip(family, 6, 40000, 80, 0x02, 0)));
      m.push_back(to_packet(make_ip(family, 6, 40000, 443, 0x18, 200)));
      m.push_back(to_packet(make_ip(family, 17, 5353, 53, 0, 40)));
      m.push_back(to_packet(make_ip(family, 1, 0, 0, 0, 56)));
    }
    return m;
  }();
  return mix;
}

// ---- Rule sets ----

// Rule i of n: a deny of one port pair that no packet of the mix uses,
// alternately TCP and UDP, with a source prefix for every fourth; the last
// rule permits everything. Every packet walks the whole list.
struct ipfw_rulespec bench_rule(u32 i, u32 n) {
  struct ipfw_rulespec r;
  memset(&r, 0, sizeof r);
  if (i + 1 == n)
    return r;
  r.head = IPFW_ACTION_DENY << IPFW_HEAD_ACTION_SHIFT;
  r.proto = i % 2 ? 17 : 6;
  r.src.nranges = 1;
  r.src.ranges[0].lo.set(static_cast<u16>(1000 + i % 30000));
  r.src.ranges[0].hi.set(static_cast<u16>(1000 + i % 30000));
  r.dst.nranges = 1;
  r.dst.ranges[0].lo.set(static_cast<u16>(i % 30000 + 2000));
  r.dst.ranges[0].hi.set(static_cast<u16>(i % 30000 + 2100));
  return r;
}

// The baseline: the same tests as plain host-order numbers, first match wins.
struct plain_rule {
  u8 proto;
  bool deny;
  u16 slo, shi, dlo, dhi;
};

int plain_scan(const std::vector<plain_rule> &rules, const u8 *ip) {
  const bool v6 = (ip[0] >> 4) == 6;
  const u8 proto = v6 ? ip[6] : ip[9];
  const u8 *l4 = ip + (v6 ? 40 : (ip[0] & 15) * 4);
  const bool ports = proto == 6 || proto == 17;
  const u16 sport = ports ? inet_load16(l4) : 0, dport = ports ? inet_load16(l4 + 2) : 0;
  for (const auto &r : rules) {
    if (r.proto && r.proto != proto)
      continue;
    if (r.slo && (sport < r.slo || sport > r.shi))
      continue;
    if (r.dlo && (dport < r.dlo || dport > r.dhi))
      continue;
    return r.deny ? 1 : 2;
  }
  return 0;
}

void BM_RuleSet_Ipfw(benchmark::State &state) {
  const u32 n = static_cast<u32>(state.range(0));
  clock_update();
  struct ipfw *fw = ipfw_new(nullptr);
  struct ipfw_ruleset *set = ipfw_ruleset_new(fw, 0, 0);
  for (u32 i = 0; i < n; ++i) {
    struct ipfw_rulespec r = bench_rule(i, n);
    ipfw_ruleset_add(set, &r);
  }
  auto &mix = packet_mix();
  u64 sum = 0;
  for (auto _ : state) {
    for (struct packet *p : mix) {
      memset(p->control, 0, sizeof p->control);
      sum += ipfw_input(set, p, nullptr, 0, nullptr, 0);
    }
  }
  if (sum != static_cast<u64>(state.iterations()) * mix.size() * IPFW_PERMIT)
    state.SkipWithError("a packet was not permitted");
  state.SetItemsProcessed(static_cast<s64>(state.iterations() * mix.size()));
  state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations() * mix.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ipfw_ruleset_delete(set);
  ipfw_delete(fw);
}

void BM_RuleSet_PlainScan(benchmark::State &state) {
  const u32 n = static_cast<u32>(state.range(0));
  std::vector<plain_rule> rules;
  for (u32 i = 0; i < n; ++i) {
    struct ipfw_rulespec r = bench_rule(i, n);
    rules.push_back({r.proto, ipfw_rule_action(&r) == IPFW_ACTION_DENY, r.src.ranges[0].lo.get(),
                     r.src.ranges[0].hi.get(), r.dst.ranges[0].lo.get(), r.dst.ranges[0].hi.get()});
  }
  auto &mix = packet_mix();
  u64 sum = 0;
  for (auto _ : state)
    for (struct packet *p : mix)
      sum += static_cast<u64>(plain_scan(rules, p->data));
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<s64>(state.iterations() * mix.size()));
  state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations() * mix.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- Connection tracking ----

// One UDP packet whose addresses and ports are rewritten in place for
// connection i.
struct flow_packet {
  struct packet *p = to_packet(make_ip(0, 17, 0, 53, 0, 16));
  void set(u32 i) {
    u8 *ip = p->data;
    ip[12] = 10;
    ip[13] = static_cast<u8>(i >> 16);
    ip[14] = static_cast<u8>(i >> 8);
    ip[15] = static_cast<u8>(i);
    inet_store16(ip + 20, static_cast<u16>(1024 + (i & 0x3fff)));
    memset(p->control, 0, sizeof p->control);
  }
};

// The same key for the baseline map, built from the packet bytes.
using flow_key = std::array<u8, 20>;
struct flow_key_hash {
  size_t operator()(const flow_key &k) const {
    u64 h = 1469598103934665603ull;
    for (u8 b : k)
      h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
flow_key key_of(const u8 *ip) {
  flow_key k{};
  memcpy(&k[0], ip + 16, 4);
  memcpy(&k[4], ip + 12, 4);
  memcpy(&k[8], ip + 22, 2);
  memcpy(&k[10], ip + 20, 2);
  k[16] = ip[9];
  return k;
}
// What a tracked connection holds besides its key, for the baseline.
struct flow_state {
  u8 state, flags[2];
  u32 packets[2], lastuse, mark;
};

// Bytes allocated through it, for the baseline's size per entry.
size_t counted_bytes = 0;
template <typename T>
struct counting_allocator {
  using value_type = T;
  counting_allocator() = default;
  template <typename U>
  counting_allocator(const counting_allocator<U> &) {}
  T *allocate(size_t n) {
    counted_bytes += n * sizeof(T);
    return static_cast<T *>(::operator new(n * sizeof(T)));
  }
  void deallocate(T *p, size_t n) {
    counted_bytes -= n * sizeof(T);
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const counting_allocator<U> &) const { return true; }
};
using flow_map = std::unordered_map<flow_key, flow_state, flow_key_hash, std::equal_to<flow_key>,
                                    counting_allocator<std::pair<const flow_key, flow_state>>>;

// A firewall tracking n UDP connections, made once per size.
struct tracked {
  struct ipfw *fw;
  struct ipfw_ruleset *set;
  flow_packet packet;
  explicit tracked(u32 n) {
    clock_update();
    fw = ipfw_new(nullptr);
    set = ipfw_ruleset_new(fw, 0, 0);
    struct ipfw_rulespec keep;
    memset(&keep, 0, sizeof keep);
    keep.options.set(IPFW_OPT_KEEP_STATE);
    ipfw_ruleset_add(set, &keep);
    for (u32 i = 0; i < n; ++i) {
      packet.set(i);
      ipfw_input(set, packet.p, nullptr, 0, nullptr, 0);
    }
  }
  double bytes_per_conn(u32 n) const {
    const double pools = static_cast<double>(fw->connpools[0]->mib.memPoolSize) + fw->keypools[0]->mib.memPoolSize;
    const double table = static_cast<double>(fw->conntables[0]->nbuckets) * sizeof(void *);
    return (pools + table) / n;
  }
};

tracked &tracked_of(u32 n) {
  static std::unordered_map<u32, std::unique_ptr<tracked>> made;
  auto &t = made[n];
  if (!t)
    t = std::make_unique<tracked>(n);
  return *t;
}

void BM_Conntrack_Lookup_Ipfw(benchmark::State &state) {
  const u32 n = static_cast<u32>(state.range(0));
  tracked &t = tracked_of(n);
  if (ipfw_conn_list(t.fw, nullptr, 0) != n)
    state.SkipWithError("connections missing");
  u32 i = 0, found = 0;
  for (auto _ : state) {
    t.packet.set(i);
    ipfw_parse_ip4(t.packet.p);
    found += ipfw_conn_lookup(t.fw, 0, t.packet.p, 0, 0) != nullptr;
    i = (i + 7919) % n;
  }
  if (found != state.iterations())
    state.SkipWithError("a connection was not found");
  state.counters["bytes/conn"] = t.bytes_per_conn(n);
}

void BM_Conntrack_Lookup_UnorderedMap(benchmark::State &state) {
  const u32 n = static_cast<u32>(state.range(0));
  counted_bytes = 0;
  flow_map map;
  flow_packet packet;
  for (u32 i = 0; i < n; ++i) {
    packet.set(i);
    map[key_of(packet.p->data)] = flow_state{};
  }
  u32 i = 0, found = 0;
  for (auto _ : state) {
    packet.set(i);
    found += map.find(key_of(packet.p->data)) != map.end();
    i = (i + 7919) % n;
  }
  if (found != state.iterations())
    state.SkipWithError("a connection was not found");
  state.counters["bytes/conn"] = static_cast<double>(counted_bytes) / n;
}

// ---- New SNAT connections ----

// Connections per second from new inside endpoints through an snat rule
// while 50,000 others hold their mappings; the baseline tracks the same
// connections without translating them. Each batch of new connections is
// removed again outside the timing.
template <bool snat>
void BM_NewConnections(benchmark::State &state) {
  constexpr u32 live = 50000, batch = 1000;
  clock_update();
  struct ipfw *fw = ipfw_new(nullptr);
  struct ipfw_ruleset *set = ipfw_ruleset_new(fw, 0, 0);
  struct ipfw_rulespec r;
  memset(&r, 0, sizeof r);
  if (snat) {
    r.head = IPFW_ACTION_SNAT << IPFW_HEAD_ACTION_SHIFT;
    r.rewrite.family = IPFW_FAMILY_IPV4;
    inet_pton(AF_INET, "198.51.100.0", r.rewrite.addr);
    r.rewrite.prefix = 24;
  } else {
    r.head = IPFW_ACTION_PASS << IPFW_HEAD_ACTION_SHIFT;
    r.options.set(IPFW_OPT_KEEP_STATE);
  }
  ipfw_ruleset_add(set, &r);
  flow_packet packet;
  u8 server[4];
  inet_pton(AF_INET, "203.0.113.7", server);
  auto fresh = [&](u32 i) {
    packet.set(i);
    // The packet may have been translated: put the destination back.
    memcpy(packet.p->data + 16, server, 4);
    inet_store16(packet.p->data + 22, 53);
    return ipfw_input(set, packet.p, nullptr, 0, nullptr, 0);
  };
  for (u32 i = 0; i < live; ++i)
    fresh(i);
  u32 next = live;
  for (auto _ : state) {
    for (u32 k = 0; k < batch; ++k)
      fresh(next + k);
    state.PauseTiming();
    // The batch: the newest connections of state 4, with their mappings.
    for (u32 k = 0; k < batch; ++k)
      ipfw_conn_delete(fw, list_entry(list_tail(&fw->connlists[IPFW_IP4][IPFW_STATE_UDP_ONEWAY]), struct ipfw_conn, link));
    next += batch;
    if (next > (1u << 23))
      next = live;
    state.ResumeTiming();
  }
  if (ipfw_conn_list(fw, nullptr, 0) != live || (snat && ipmap_count_ports(fw->ipmap) != live))
    state.SkipWithError("connections or mappings lost");
  state.SetItemsProcessed(static_cast<s64>(state.iterations() * batch));
  state.counters["mappings"] = snat ? ipmap_count_ports(fw->ipmap) : 0;
  ipfw_ruleset_delete(set);
  ipfw_delete(fw);
}

// ---- Established connections ----

// A TCP segment between client i (10.0.x.y:port) and the server's port 80,
// with its numbers and a checksum that verifies.
struct packet *tcp_segment(u32 i, bool from_client, u8 flags, u32 seq, u32 ack) {
  std::vector<u8> bytes = make_ip(0, 6, 0, 0, flags, 0);
  u8 *ip = bytes.data(), *tcp = ip + 20;
  u8 client[4] = {10, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)}, server[4];
  inet_pton(AF_INET, "203.0.113.7", server);
  memcpy(ip + 12, from_client ? client : server, 4);
  memcpy(ip + 16, from_client ? server : client, 4);
  inet_ip_set_checksum(ip, 20);
  const u16 port = static_cast<u16>(1024 + (i & 0x3fff));
  inet_store16(tcp, from_client ? port : 80);
  inet_store16(tcp + 2, from_client ? 80 : port);
  inet_store32(tcp + 4, seq);
  inet_store32(tcp + 8, ack);
  inet_store16(tcp + 14, 8192);
  const u32 pseudo = inet_csum_pseudo4(reinterpret_cast<const struct iphdr *>(ip), 20);
  inet_store16(tcp + 16, static_cast<u16>(~inet_csum(pseudo, tcp, 20)));
  return to_packet(bytes);
}

// n connections established by their handshakes through a keep-state
// rule, and an ACK of each; the segments are judged by an empty rule set,
// which only updates the connection.
struct established {
  struct ipfw *fw;
  struct ipfw_ruleset *keep, *empty;
  std::vector<struct packet *> acks;
  explicit established(u32 n) {
    clock_update();
    fw = ipfw_new(nullptr);
    keep = ipfw_ruleset_new(fw, 0, 0);
    empty = ipfw_ruleset_new(fw, 0, 0);
    struct ipfw_rulespec r;
    memset(&r, 0, sizeof r);
    r.options.set(IPFW_OPT_KEEP_STATE);
    ipfw_ruleset_add(keep, &r);
    for (u32 i = 0; i < n; ++i) {
      struct packet *steps[3] = {tcp_segment(i, true, 0x02, 1000, 0), tcp_segment(i, false, 0x12, 5000, 1001),
                                 tcp_segment(i, true, 0x10, 1001, 5001)};
      for (int k = 0; k < 3; ++k) {
        memset(steps[k]->control, 0, sizeof steps[k]->control);
        (k == 1 ? ipfw_output : ipfw_input)(keep, steps[k], nullptr, 0, nullptr, 0);
        packet_free(steps[k]);
      }
      acks.push_back(tcp_segment(i, true, 0x18, 1001, 5001));
    }
  }
  bool all_established() const {
    u32 n = 0;
    list_foreach(pos, &fw->connlists[IPFW_IP4][IPFW_STATE_TCP_ESTABLISHED])++ n;
    return n == acks.size();
  }
};

established &established_of(u32 n) {
  static std::unordered_map<u32, std::unique_ptr<established>> made;
  auto &e = made[n];
  if (!e)
    e = std::make_unique<established>(n);
  return *e;
}

// Before a connection had to show a real exchange: the TCP update of the
// engine as it was, with the move to the end of its state's list.
void update_before(struct ipfw *fw, struct ipfw_conn *conn, const struct ipfw_pktinfo *info, int direction,
                   u32 now) {
  const u8 before = conn->state;
  if (info->l4 && info->l4len >= 20) {
    const u8 flags = info->l4[13];
    conn->tcpflags[direction] |= flags;
    u8 state = conn->state;
    if (flags & 0x02)
      state = IPFW_STATE_TCP_SETUP;
    else if (flags & 0x05)
      state = IPFW_STATE_TCP_CLOSING;
    else if ((flags & 0x10) && !(conn->tcpflags[direction] & 0x01) && conn->packets[1 - direction])
      state = IPFW_STATE_TCP_ESTABLISHED;
    conn->state = state;
  }
  conn->packets[direction]++;
  conn->lastuse = now;
  list_remove(&conn->link);
  list_insert_tail(&fw->connlists[conn->iptype][conn->state], &conn->link);
  if (conn->share && conn->state != before) {
    list_remove(&conn->sharelink);
    list_insert_tail(&conn->share->conns[conn->state], &conn->sharelink);
  }
}

// One segment of an established connection through ipfw_input with an
// empty rule set: parse, fragment test, lookup, update.
inline u32 established_now(established &e, struct packet *p) {
  memset(p->control, 0, sizeof p->control);
  return ipfw_input(e.empty, p, nullptr, 0, nullptr, 0);
}

// The baseline: the same steps for the same segment, with the update as
// it was.
inline u32 established_before(established &e, struct packet *p) {
  memset(p->control, 0, sizeof p->control);
  if (packet_headsize(p) == 0 || (p->data[0] >> 4) != 4)
    return e.empty->verdict;
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(p);
  if (!info->l3 && !ipfw_parse_ip4(p))
    return IPFW_REFUSE;
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  const u32 now = static_cast<u32>(clock_now.sec);
  e.fw->created = nullptr;
  struct ipfw_embedded emb;
  const bool fragment = ipfw_is_later_fragment(info, 0) || (info->frag & INET_IP_MF);
  const bool error = ipfw_icmp_error(info, 0, &emb);
  u32 verdict = e.empty->verdict;
  list_foreach(pos, &e.empty->lists[0]) verdict = IPFW_REFUSE;
  if (!fragment && !error)
    if (struct ipfw_conn *conn = ipfw_conn_lookup(e.fw, 0, p, 0, 0))
      update_before(e.fw, conn, info, 0, now);
  if (info->_pseudo)
    verdict = IPFW_REFUSE;
  return verdict;
}

// Both side by side: blocks of segments through each in turn, the order
// of the two swapped every iteration, so that a machine whose load changes
// during the run slows both alike. Reported: ns per segment of each and
// their ratio.
void BM_Established_SideBySide(benchmark::State &state) {
  using clock = std::chrono::steady_clock;
  established &e = established_of(static_cast<u32>(state.range(0)));
  if (!e.all_established())
    state.SkipWithError("handshakes did not establish");
  const size_t n = e.acks.size();
  constexpr u32 block = 512;
  size_t i = 0;
  u64 sum = 0;
  double spent[2] = {0, 0};
  u64 turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const int which = static_cast<int>((turn + k) & 1);
      const auto start = clock::now();
      for (u32 b = 0; b < block; ++b) {
        sum += which ? established_before(e, e.acks[i]) : established_now(e, e.acks[i]);
        i = (i + 7919) % n;
      }
      spent[which] += std::chrono::duration<double, std::nano>(clock::now() - start).count();
    }
    ++turn;
  }
  benchmark::DoNotOptimize(sum);
  if (!e.all_established())
    state.SkipWithError("a connection left the established state");
  const double segments = static_cast<double>(state.iterations()) * block;
  state.counters["now ns"] = spent[0] / segments;
  state.counters["before ns"] = spent[1] / segments;
  state.counters["now/before"] = spent[1] > 0 ? spent[0] / spent[1] : 0;
}

}  // namespace

BENCHMARK(BM_RuleSet_Ipfw)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RuleSet_PlainScan)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Conntrack_Lookup_Ipfw)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_Conntrack_Lookup_UnorderedMap)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_NewConnections<true>)->Name("BM_NewConnections_Snat")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewConnections<false>)->Name("BM_NewConnections_TrackOnly")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Established_SideBySide)->Arg(1000)->Arg(50000);

BENCHMARK_MAIN();

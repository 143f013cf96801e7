// TCP connection tracking of the firewall engine against a stranger and a
// model host that answers as a host stack does. The stranger, outside,
// sends segments of any flags, numbers, payload size and checksum to the
// host's ports, two of them open and two closed; the host, inside, drops
// segments with a wrong checksum, resets what reaches a closed port or no
// connection, answers a SYN on an open port with a SYN-ACK and takes a
// connection only when the stranger acknowledges that exactly. The host
// answers at once, twice, one move late or never. Both travel through
// rule sets that track what either side opens, with small bounds.
//
// Invariants: a connection the engine holds established (never evicted,
// the long timeout) is one the host really took; the books of the tables
// and the share agree; and at the end a genuine client's new connection is
// tracked and established, unless the share holds nothing but such real
// connections.
//
// Input: moves of 5 or 11 bytes. [0] TCP flags; [1] bits 0-1 the
// stranger's port, 2-3 the host's port (0, 1 open), 4 IPv6, 5 a wrong
// checksum, 6-7 the host's answer (at once, twice, late, never); [2] bits
// 0-2 payload bytes, bit 6 a minute passes first, bit 7 raw numbers:
// [3..10] sequence and acknowledgement numbers, else [3], [4] signed
// offsets from the numbers of the host's last answer on that tuple.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/common/report.h"
#include "fuzz/filter_fuzz.h"
#include "inet.h"

namespace {

constexpr u8 FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;
constexpr u16 OUTSIDE_PORTS[4] = {1024, 2048, 40000, 65535};
constexpr u16 INSIDE_PORTS[4] = {80, 443, 81, 9};  // the first two open
const u8 HOST4[4] = {10, 0, 0, 1}, STRANGER4[4] = {203, 0, 113, 5};
const u8 HOST6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const u8 STRANGER6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

struct Segment {
  bool v6;
  bool from_host;
  u16 sport, dport;
  u8 flags;
  u32 seq, ack;
  u32 data;
  bool bad;
};

// The host's end of one tuple.
struct Tcb {
  enum { CLOSED, SYN_RCVD, ESTABLISHED } state = CLOSED;
  u32 snd_nxt = 0, rcv_nxt = 0;
  bool taken = false;           // the host once took the connection
  u32 seen_seq = 0, seen_ack = 0;  // numbers of its last answer
};

struct Model {
  struct mempool *pool;
  struct ipfw *fw;
  struct ipfw_ruleset *set;
  struct ipfw_share share;
  Tcb tcbs[2][4][4];  // family, stranger's port, host's port
  std::vector<Segment> late;
  u32 isn = 0x10000;

  Model() {
    pvfuzz::report_setup();
    clock_now.sec = 1000;
    clock_now.usec = 0;
    pvfuzz::discard_log(5);
    struct packet_pool_config config = {4096, 64, 64, 64, 0, 0};
    pool = packet_pool_new(&config);
    fw = ipfw_new(nullptr);
    fw->conn_limit = 24;
    fw->share_limit = 16;
    set = ipfw_ruleset_new(fw, IPFW_PERMIT, 0);
    ipfw_share_init(&share);
    ipfw_ruleset_share(set, &share);
    fuzzfw::Rule in = fuzzfw::Rule(IPFW_ACTION_PASS, false, 6).opt(IPFW_OPT_KEEP_STATE);
    fuzzfw::Rule out = fuzzfw::Rule(IPFW_ACTION_PASS, true, 6).opt(IPFW_OPT_KEEP_STATE);
    if (ipfw_ruleset_add(set, &in.r) < 0 || ipfw_ruleset_add(set, &out.r) < 0)
      __builtin_trap();
  }

  void reset() {
    clock_now.sec += 10 * 68400;
    ipfw_expire(fw);
    PVFUZZ_CHECK(mempool_used(fw->connpools[0]) + mempool_used(fw->connpools[1]) == 0, "connections left");
    for (auto &f : tcbs)
      for (auto &o : f)
        for (Tcb &t : o)
          t = Tcb();
    late.clear();
  }

  // The segment through the rule set: the host's in the input direction,
  // the stranger's in the output direction.
  void pass(const Segment &s, bool checked = true) {
    const u32 hlen = s.v6 ? 40 : 20, size = hlen + 20 + s.data;
    struct packet *p = packet_alloc(pool, size);
    if (!p)
      __builtin_trap();
    memset(p->control, 0, sizeof p->control);
    u8 *ip = p->data, *tcp = ip + hlen;
    memset(ip, 0, size);
    const u8 *host = s.v6 ? HOST6 : HOST4, *stranger = s.v6 ? STRANGER6 : STRANGER4;
    const u8 *src = s.from_host ? host : stranger, *dst = s.from_host ? stranger : host;
    const u32 asize = s.v6 ? 16 : 4;
    if (s.v6) {
      ip[0] = 0x60;
      inet_store16(ip + 4, static_cast<u16>(20 + s.data));
      ip[6] = 6;
      ip[7] = 64;
      memcpy(ip + 8, src, 16);
      memcpy(ip + 24, dst, 16);
    } else {
      ip[0] = 0x45;
      inet_store16(ip + 2, static_cast<u16>(size));
      ip[8] = 64;
      ip[9] = 6;
      memcpy(ip + 12, src, 4);
      memcpy(ip + 16, dst, 4);
      inet_ip_set_checksum(ip, 20);
    }
    inet_store16(tcp, s.sport);
    inet_store16(tcp + 2, s.dport);
    inet_store32(tcp + 4, s.seq);
    inet_store32(tcp + 8, s.ack);
    tcp[12] = 5 << 4;
    tcp[13] = s.flags;
    inet_store16(tcp + 14, 8192);
    memset(tcp + 20, 'd', s.data);
    u8 pseudo[40] = {};
    memcpy(pseudo, src, asize);
    memcpy(pseudo + asize, dst, asize);
    inet_store16(pseudo + 2 * asize + 2, static_cast<u16>(20 + s.data));
    pseudo[2 * asize + 1] = 6;
    const u32 sum = inet_csum(inet_csum(0, pseudo, 2 * asize + 4), tcp, 20 + s.data);
    inet_store16(tcp + 16, static_cast<u16>(~sum ^ (s.bad ? 0x0404 : 0)));
    if (s.from_host)
      ipfw_input(set, p, nullptr, 0, nullptr, 0);
    else
      ipfw_output(set, p, nullptr, 0, nullptr, 0);
    packet_free(p);
    if (checked)
      check();
  }

  // Every established connection is one the host took; the books agree.
  void check() {
    PVFUZZ_CHECK(fuzzfw::books_agree(fw, {&share}), "the books of the table and the share disagree");
    for (int f = 0; f < 2; ++f)
      list_foreach(pos, &fw->connlists[f][IPFW_STATE_TCP_ESTABLISHED]) {
        const struct ipfw_conn *conn = list_entry(pos, struct ipfw_conn, link);
        u8 *key = const_cast<u8 *>(conn->key.data);
        const u16 outside = inet_load16(ipfw_key_port(key, f, 0)), inside = inet_load16(ipfw_key_port(key, f, 1));
        // The genuine client's own connection, opened from the inside.
        if (f == 0 && outside == 7000 && inside == 5000)
          continue;
        const Tcb *t = tcb(f, outside, inside);
        PVFUZZ_CHECK(t && t->taken, "established without a connection the host took: %s port %u -> host port %u",
                     f ? "IPv6" : "IPv4", outside, inside);
      }
  }

  Tcb *tcb(int f, u16 outside, u16 inside) {
    for (int o = 0; o < 4; ++o)
      for (int i = 0; i < 4; ++i)
        if (OUTSIDE_PORTS[o] == outside && INSIDE_PORTS[i] == inside)
          return &tcbs[f][o][i];
    return nullptr;
  }

  // What the host answers to the stranger's segment s, if anything.
  bool answer(const Segment &s, Tcb &t, bool open, Segment *reply) {
    if (s.bad)
      return false;
    *reply = {s.v6, true, s.dport, s.sport, 0, 0, 0, 0, false};
    const u32 length = s.data + ((s.flags & SYN) ? 1 : 0) + ((s.flags & FIN) ? 1 : 0);
    if (s.flags & RST) {
      if (t.state != Tcb::CLOSED && s.seq == t.rcv_nxt)
        t.state = Tcb::CLOSED;
      return false;
    }
    auto refuse = [&] {
      if (s.flags & ACK) {
        reply->flags = RST;
        reply->seq = s.ack;
      } else {
        reply->flags = RST | ACK;
        reply->ack = s.seq + length;
      }
      return true;
    };
    if (!open)
      return refuse();
    switch (t.state) {
      case Tcb::CLOSED:
        if ((s.flags & (SYN | ACK)) == SYN) {
          t.state = Tcb::SYN_RCVD;
          t.rcv_nxt = s.seq + 1;
          t.snd_nxt = (isn += 0x01000193) + 1;
          reply->flags = SYN | ACK;
          reply->seq = t.snd_nxt - 1;
          reply->ack = t.rcv_nxt;
          return true;
        }
        return (s.flags & ACK) ? refuse() : false;
      case Tcb::SYN_RCVD:
        if (s.flags & SYN) {
          reply->flags = SYN | ACK;
          reply->seq = t.snd_nxt - 1;
          reply->ack = t.rcv_nxt;
          return true;
        }
        if (!(s.flags & ACK))
          return false;
        if (s.ack != t.snd_nxt)
          return refuse();
        if (s.seq != t.rcv_nxt)
          return false;
        t.state = Tcb::ESTABLISHED;
        t.taken = true;
        [[fallthrough]];
      case Tcb::ESTABLISHED:
        if (!(s.flags & SYN) && s.seq == t.rcv_nxt)
          t.rcv_nxt += length;
        else if (!(s.flags & SYN) && length == 0)
          return false;
        if (length == 0 && !(s.flags & SYN))
          return false;
        reply->flags = ACK;
        reply->seq = t.snd_nxt;
        reply->ack = t.rcv_nxt;
        return true;
    }
    return false;
  }

  void move(const u8 *m, bool raw) {
    const u8 o = m[1] & 3, i = (m[1] >> 2) & 3;
    const bool v6 = m[1] & 0x10;
    Tcb &t = tcbs[v6][o][i];
    Segment s = {v6, false, OUTSIDE_PORTS[o], INSIDE_PORTS[i], m[0], 0, 0, m[2] & 7u, (m[1] & 0x20) != 0};
    if (raw) {
      s.seq = inet_load32(m + 3);
      s.ack = inet_load32(m + 7);
    } else {
      s.seq = t.seen_ack + static_cast<u32>(static_cast<s32>(static_cast<s8>(m[3])));
      s.ack = t.seen_seq + static_cast<u32>(static_cast<s32>(static_cast<s8>(m[4])));
    }
    if (m[2] & 0x40) {
      clock_now.sec += 61;
      ipfw_expire(fw);
      check();
    }
    // The host takes the segment as it leaves the rules.
    pass(s, false);
    Segment reply;
    const bool answered = answer(s, t, i < 2, &reply);
    check();
    // What was held back from the move before arrives now.
    std::vector<Segment> due;
    due.swap(late);
    for (const Segment &r : due)
      pass(r);
    if (!answered)
      return;
    t.seen_seq = reply.seq;
    t.seen_ack = reply.ack;
    switch (m[1] >> 6) {
      case 0:
        pass(reply);
        break;
      case 1:
        pass(reply);
        pass(reply);
        break;
      case 2:
        late.push_back(reply);
        break;
      default:
        break;
    }
  }

  // A genuine client behind the host opens a connection of its own: it is
  // tracked and established, unless the share holds only connections the
  // host really took.
  void genuine() {
    const u32 refused = fw->conn_refused;
    const Segment syn = {false, true, 5000, 7000, SYN, 100, 0, 0, false};
    const Segment synack = {false, false, 7000, 5000, SYN | ACK, 900, 101, 0, false};
    const Segment ack = {false, true, 5000, 7000, ACK, 101, 901, 0, false};
    for (const Segment &s : {syn, synack, ack})
      pass(s);
    bool established = false;
    list_foreach(pos, &fw->connlists[0][IPFW_STATE_TCP_ESTABLISHED]) {
      const struct ipfw_conn *conn = list_entry(pos, struct ipfw_conn, link);
      established |= inet_load16(ipfw_key_port(const_cast<u8 *>(conn->key.data), 0, 1)) == 5000;
    }
    if (established)
      return;
    PVFUZZ_CHECK(fw->conn_refused != refused, "a genuine connection was tracked but not established");
    for (const u8 state : ipfw_evict_order)
      PVFUZZ_CHECK(list_isempty(&share.conns[state]), "a genuine connection was refused with room to evict");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Model model;
  model.reset();
  for (size_t at = 0; at + 5 <= size;) {
    const bool raw = data[at + 2] & 0x80;
    if (raw && at + 11 > size)
      break;
    model.move(data + at, raw);
    at += raw ? 11 : 5;
  }
  model.genuine();
  return 0;
}

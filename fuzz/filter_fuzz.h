// Engine state behind the firewall fuzz targets: one firewall with rule
// sets that use every part of the engine (state, marks, NAT, NPTv6, MSS
// clamp, host tests), built once, fed every input in both directions, its
// clock moved and its connections expired now and then.
#pragma once

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "clock.h"
#include "filter/hostnames.h"
#include "filter/ipfw.h"
#include "filter/ipfw_match.h"
#include "log.h"
#include "packet.h"

namespace fuzzfw {

struct Rule {
  struct ipfw_rulespec r;
  Rule(enum ipfw_action action, bool out, u8 proto) {
    memset(&r, 0, sizeof r);
    r.head = static_cast<u8>(action << IPFW_HEAD_ACTION_SHIFT | (out ? IPFW_HEAD_OUT : 0));
    r.proto = proto;
  }
  Rule &opt(u16 bits) {
    r.options.set(static_cast<u16>(r.options.get() | bits));
    return *this;
  }
  Rule &mark(u32 value, u32 mask) {
    r.mark.set(value);
    r.markmask.set(mask);
    return *this;
  }
  Rule &match(u8 bits) {
    r.match |= bits;
    return *this;
  }
  static void addr(struct ipfw_addrspec &b, const char *text, u8 prefix) {
    const bool v6 = strchr(text, ':') != nullptr;
    b.family = v6 ? IPFW_FAMILY_IPV6 : IPFW_FAMILY_IPV4;
    inet_pton(v6 ? AF_INET6 : AF_INET, text, b.addr);
    b.prefix = prefix;
  }
  static void range(struct ipfw_addrspec &b, u16 lo, u16 hi) {
    b.ranges[b.nranges].lo.set(lo);
    b.ranges[b.nranges].hi.set(hi);
    b.nranges++;
  }
  Rule &src(const char *text, u8 prefix) {
    addr(r.src, text, prefix);
    return *this;
  }
  Rule &dst(const char *text, u8 prefix) {
    addr(r.dst, text, prefix);
    return *this;
  }
  Rule &dport(u16 lo, u16 hi) {
    range(r.dst, lo, hi);
    return *this;
  }
  Rule &rewrite(const char *text, u8 prefix) {
    addr(r.rewrite, text, prefix);
    return *this;
  }
  Rule &rport(u16 lo, u16 hi) {
    range(r.rewrite, lo, hi);
    return *this;
  }
};

// Every log line of the firewall is formatted, and thrown away.
inline void sink(int, const char *, int, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
}

// The bounds hold and the books of the tables and shares agree: no family
// holds more connections or fragment records than its limit, every
// connection of a family is on the list of its state, and every share's
// count is the number of connections on its lists, each naming it, and at
// most the share limit.
inline bool books_agree(struct ipfw *fw, std::initializer_list<const struct ipfw_share *> shares) {
  for (int f = 0; f < 2; ++f) {
    if ((fw->conn_limit && mempool_used(fw->connpools[f]) > fw->conn_limit) ||
        (fw->frag_limit && mempool_used(fw->fragpools[f]) > fw->frag_limit))
      return false;
    u32 listed = 0;
    for (u32 state = 0; state < IPFW_STATES; ++state)
      list_foreach(pos, &fw->connlists[f][state]) {
        const struct ipfw_conn *conn = list_entry(pos, struct ipfw_conn, link);
        if (conn->iptype != f || conn->state != state)
          return false;
        ++listed;
      }
    if (listed != mempool_used(fw->connpools[f]))
      return false;
  }
  for (const struct ipfw_share *share : shares) {
    u32 n = 0;
    for (u32 state = 0; state < IPFW_STATES; ++state)
      list_foreach(pos, &share->conns[state]) {
        const struct ipfw_conn *conn = list_entry(pos, struct ipfw_conn, sharelink);
        if (conn->share != share || conn->state != state)
          return false;
        ++n;
      }
    if (n != share->count || (fw->share_limit && n > fw->share_limit))
      return false;
  }
  return true;
}

struct Engine {
  struct mempool *pool;
  struct ipfw *fw;
  struct ipfw_ruleset *set;
  struct ipfw_ruleset *zoned;  // a second set in another zone, default refuse
  struct ipfw_share shares[2];  // of set and zoned
  u32 inputs = 0;
  const u8 v4[4] = {10, 0, 0, 1};
  u8 v6[16];

  Engine() {
    clock_now.sec = 1000;
    clock_now.usec = 0;
    log_config.level = 5;
    log_config.modules = LOG_MODULES_ALL;
    log_output = sink;
    struct packet_pool_config config = {16384, 64, 64, 64, 0, 0};
    pool = packet_pool_new(&config);
    fw = ipfw_new(nullptr);
    // Small bounds, the shares' together above the table's: both evict.
    fw->conn_limit = 600;
    fw->share_limit = 400;
    fw->frag_limit = 64;
    set = ipfw_ruleset_new(fw, 0, 0);
    zoned = ipfw_ruleset_new(fw, IPFW_REFUSE, 7);
    for (int i = 0; i < 2; ++i)
      ipfw_share_init(&shares[i]);
    ipfw_ruleset_share(set, &shares[0]);
    ipfw_ruleset_share(zoned, &shares[1]);
    inet_pton(AF_INET6, "2001:db8::1", v6);
    ipfw_names_add(fw, 1, ".blocked.test");
    ipfw_names_add(fw, 1, "exact.test");

    Rule rules[] = {
        Rule(IPFW_ACTION_PASS, false, 0).opt(IPFW_OPT_KEEP_STATE).mark(1, 1),
        Rule(IPFW_ACTION_DENY, false, 17).opt(IPFW_OPT_DNS | IPFW_OPT_DNSOPCODES),
        Rule(IPFW_ACTION_DENY, false, 6).opt(IPFW_OPT_HTTPHOSTS),
        Rule(IPFW_ACTION_DENY, false, 6).opt(IPFW_OPT_TLSHOSTS),
        Rule(IPFW_ACTION_REWRITE, false, 6).opt(IPFW_OPT_TCPMSS),
        Rule(IPFW_ACTION_DNAT, false, 6).dst("203.0.113.10", 32).dport(80, 80).rewrite("10.1.1.0", 30).rport(8000, 8010),
        Rule(IPFW_ACTION_DNAT, false, 17).dst("2001:db8:53::", 48).rewrite("2001:db8:54::", 64),
        Rule(IPFW_ACTION_SNAT, false, 0).src("10.0.0.0", 8).rewrite("198.51.100.0", 24).rport(1024, 1100),
        Rule(IPFW_ACTION_SNAT, false, 0).src("fd00::", 16).rewrite("2001:db8:100::", 48),
        Rule(IPFW_ACTION_NPTV6, false, 0).src("fd01:203:405::", 48).rewrite("2001:db8:1::", 48).opt(IPFW_OPT_REWRITE_SRC),
        Rule(IPFW_ACTION_NPTV6, true, 0).dst("2001:db8:1::", 48).rewrite("fd01:203:405::", 48).opt(IPFW_OPT_REWRITE_DST),
        Rule(IPFW_ACTION_REWRITE, true, 17).rewrite("192.0.2.9", 32).rport(99, 99).opt(IPFW_OPT_REWRITE_SRC),
        Rule(IPFW_ACTION_PERMIT, false, 1).match(IPFW_MATCH_ICMPTYPES),
        Rule(IPFW_ACTION_PASS, false, 17).opt(IPFW_OPT_KEEP_STATE).mark(4, 4),
        Rule(IPFW_ACTION_PERMIT, false, 0).match(IPFW_MATCH_IPOPTIONS | IPFW_MATCH_FRAG),
        Rule(IPFW_ACTION_PERMIT, false, 6).match(IPFW_MATCH_TCPOPTIONS | IPFW_MATCH_ESTABLISHED),
        Rule(IPFW_ACTION_PERMIT, false, 58).opt(IPFW_OPT_ICMP6TYPES | IPFW_OPT_TARGET),
        Rule(IPFW_ACTION_PERMIT, true, 0).opt(IPFW_OPT_CHECK_STATE).mark(1, 1),
        Rule(IPFW_ACTION_DENY, true, 0).opt(IPFW_OPT_CHECK_STATE | IPFW_OPT_NOT_CHECK_STATE).mark(2, 2),
    };
    // The tests of some rules.
    rules[1].r.dnsflags[0].set(IPFW_DNS_QNAME | 0x0080);
    rules[1].r.dnsflags[1].set(IPFW_DNS_QTYPE);
    rules[1].r.dnsqtype.set(28);
    rules[1].r.dnsopcodes = 0x01;
    rules[1].r.names.set(1);
    rules[2].r.httphosts[0] = 1;
    rules[2].r.names.set(1);
    rules[3].r.tlshosts[1] = 1;
    rules[3].r.names.set(1);
    rules[4].r.tcpmss.set(1200);
    rules[12].r.icmptypes.set(0x0900);
    rules[13].r.src.family = IPFW_FAMILY_ASSIGNED;
    rules[14].r.ipopts[0] = IPFW_IPOPT_RR;
    rules[14].r.ipopts[1] = IPFW_IPOPT_SSRR;
    rules[15].r.tcpopts[0] = IPFW_TCPOPT_MSS;
    rules[15].r.tcpopts[1] = IPFW_TCPOPT_TS;
    rules[16].r.icmp6types.set(0x00018000);
    rules[16].r.target.family = IPFW_FAMILY_ASSIGNED;
    for (auto &rule : rules)
      if (ipfw_ruleset_add(set, &rule.r) < 0)
        __builtin_trap();
    Rule keep = Rule(IPFW_ACTION_PERMIT, false, 0).opt(IPFW_OPT_KEEP_STATE);
    Rule check = Rule(IPFW_ACTION_PERMIT, true, 0).opt(IPFW_OPT_CHECK_STATE);
    if (ipfw_ruleset_add(zoned, &keep.r) < 0 || ipfw_ruleset_add(zoned, &check.r) < 0)
      __builtin_trap();
  }

  // A packet with a copy of the bytes (cut to what a buffer holds).
  struct packet *packet(const u8 *data, size_t size) {
    const u32 n = size < 16000 ? static_cast<u32>(size) : 16000;
    struct packet *p = packet_alloc(pool, n);
    if (p) {
      memcpy(p->data, data, n);
      memset(p->control, 0, sizeof p->control);
    }
    return p;
  }

  // The bytes through both rule sets in both directions; the clock moves on
  // and connections expire every so often.
  void run(const u8 *data, size_t size) {
    for (int direction = 0; direction < 2; ++direction) {
      struct ipfw_ruleset *s = direction ? zoned : set;
      for (int out = 0; out < 2; ++out) {
        struct packet *p = packet(data, size);
        if (!p)
          return;
        if (out)
          ipfw_output(s, p, v4, 1, v6, 1);
        else
          ipfw_input(s, p, v4, 1, v6, 1);
        packet_free(p);
      }
    }
    if (!books_agree(fw, {&shares[0], &shares[1]}))
      __builtin_trap();
    // Now and then a minute passes, and once in a while a day, so that
    // every state expires and the pools are used again.
    if (++inputs % 512 == 0) {
      struct ipfw_conn_record records[4];
      ipfw_conn_list(fw, records, 4);
      clock_now.sec += inputs % 8192 == 0 ? 68400 : 61;
      ipfw_expire(fw);
    }
  }
};

}  // namespace fuzzfw

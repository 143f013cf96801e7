// NAS-Filter-Rule (RFC 4849) collection: the texts of a packet's
// NAS-Filter-Rule attributes compiled into binary firewall rules. Without a
// zero byte in any of the values every attribute is one rule; with one, the
// values form one text of zero-terminated rules that may span attributes,
// and the end of the last attribute ends the last rule.
//
// The rule compiler belongs to the control utility, above this library: the
// owner of the NAS hands it in as a function (ipfw_rule_compile), which the
// collector calls in its restricted mode (permit and deny rules only).
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "packet.h"

// Compiles one rule text: the signature of ipfw_rule_compile. 0 or -1.
typedef int (*radius_rule_compile_fn)(struct ipfw_rulespec *rule, const char *text, int extended);

constexpr u32 RADIUS_FILTER_TEXT_SIZE = 1024;

struct radius_filter_rules {
  char text[RADIUS_FILTER_TEXT_SIZE];  // pending partial rule at the start
  u16 used;                            // length of the pending partial rule
  u16 processed;                       // NAS-Filter-Rule attributes consumed
  u16 total;                           // NAS-Filter-Rule attributes in the packet
  u8 split;                            // 1: some value holds a zero byte
};
static_assert(sizeof(struct radius_filter_rules) == 1032);
static_assert(offsetof(struct radius_filter_rules, used) == 1024);
static_assert(offsetof(struct radius_filter_rules, processed) == 1026);
static_assert(offsetof(struct radius_filter_rules, total) == 1028);
static_assert(offsetof(struct radius_filter_rules, split) == 1030);

// Zero the collector and count the packet's NAS-Filter-Rule attributes.
void radius_filter_rules_init(struct radius_filter_rules *collector, const struct packet *p);

// Feed one attribute: the number of complete rules it yields (0 for any
// other type), copying them to rules while fewer than room were written by
// this call; -1 when a rule does not compile (or no compiler is given) or
// the collected text would overflow.
int radius_filter_rules_add(struct radius_filter_rules *collector, const u8 *attr, struct ipfw_rulespec *rules,
                            u32 room, radius_rule_compile_fn compile);

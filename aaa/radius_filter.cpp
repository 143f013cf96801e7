/*
 * Turns the NAS-Filter-Rule attributes of one packet into compiled rules, one attribute at a time.
 * The init pass settles two facts that later calls rest on: how many such attributes there are and
 * whether one of them holds a zero byte. The add call must then see them in packet order, since it
 * joins their texts and finds the last one by counting.
 */
#include "aaa/radius_filter.h"

#include <cstring>

#include "aaa/radius_proto.h"

void radius_filter_rules_init(struct radius_filter_rules *collector, const struct packet *p) {
  memset(collector, 0, sizeof *collector);
  struct radius_attrs attrs = radius_attrs_of(p);
  radius_foreach_attr(attr, &attrs) {
    if (attr[0] != RADIUS_NAS_FILTER_RULE)
      continue;
    if (collector->total < 0xffff)
      collector->total++;
    if (memchr(attr + 2, 0, attr[1] - 2u))
      collector->split = 1;
  }
}

// Compile one zero-terminated rule text; copy it out when there is room.
static int radius_filter__compile(const char *text, struct ipfw_rulespec *rules, u32 room, u32 *written,
                                  radius_rule_compile_fn compile) {
  struct ipfw_rulespec rule;
  if (!compile || compile(&rule, text, 0) != 0)
    return -1;
  if (*written < room) {
    rules[*written] = rule;
    ++*written;
  }
  return 0;
}

int radius_filter_rules_add(struct radius_filter_rules *collector, const u8 *attr, struct ipfw_rulespec *rules,
                            u32 room, radius_rule_compile_fn compile) {
  if (attr[0] != RADIUS_NAS_FILTER_RULE)
    return 0;
  u32 length = attr[1] - 2u;
  u32 written = 0;
  if (!collector->split) {
    char text[RADIUS_MAX_VALUE + 1];
    memcpy(text, attr + 2, length);
    text[length] = '\0';
    return radius_filter__compile(text, rules, room, &written, compile) < 0 ? -1 : 1;
  }

  if (collector->processed >= collector->total)
    return 0;
  // The extra byte keeps room for the terminator that the last attribute gets.
  if (collector->used + length + 1 >= RADIUS_FILTER_TEXT_SIZE)
    return -1;
  char *text = collector->text;
  memcpy(text + collector->used, attr + 2, length);
  u32 end = collector->used + length;
  collector->processed++;
  if (collector->processed == collector->total)
    text[end++] = '\0';

  // With "permit a", a zero and "per" in one attribute and "mit b" in the next, the first call
  // yields one rule and keeps "per" with used at 3; the second completes "permit b".
  int count = 0;
  u32 start = 0;
  for (u32 i = 0; i < end; ++i) {
    if (text[i] != '\0')
      continue;
    if (i > start) {
      if (radius_filter__compile(text + start, rules, room, &written, compile) < 0)
        return -1;
      count++;
    }
    start = i + 1;
  }
  // The text after the last terminator waits for the next attribute.
  memmove(text, text + start, end - start);
  collector->used = static_cast<u16>(end - start);
  return count;
}

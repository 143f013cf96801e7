// The MAC firewall with access lists as Install-ACL brings them. The input
// is: a byte with the default verdict (low 2 bits) and the number of records
// (bits 4-7, at most 8), that many 80-byte records (cut inputs are padded
// with zeros), then steps of an operation byte and a length byte: bits 0-1
// of the operation are 0 or 1 for a frame of that direction (the next
// length bytes), 2 to add and 3 to remove an address of a MAC set (set id
// byte and 6 address bytes); bits 2-7 move the clock on by that many
// seconds. Verdicts must be one of the firewall's, a frame must stay
// inside its buffer, and deleting the rule set and the firewall must leave
// both pools empty without an assertion.
#include <cstring>
#include <vector>

#include "clock.h"
#include "filter/macfw.h"
#include "log.h"
#include "packet.h"

namespace {

void fail(const char *what) {
  fprintf(stderr, "filter_macfw: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static struct mempool *pool = [] {
    clock_now.sec = 1000;
    log_config.level = -3;
    struct packet_pool_config config = {256, 32, 16, 64, 0, 0};
    return packet_pool_new(&config);
  }();
  if (size < 1)
    return 0;
  const u32 verdict = data[0] & 3;
  const u32 count = (data[0] >> 4) > 8 ? 8 : data[0] >> 4;
  size_t at = 1;
  struct macfw *fw = macfw_create();
  if (!fw)
    return 0;
  struct macfw_ruleset *set = macfw_ruleset_new(fw, verdict);
  u32 added = 0;
  for (u32 i = 0; i < count; ++i) {
    struct macfw_rulespec record;
    memset(&record, 0, sizeof record);
    const size_t n = size - at < sizeof record ? size - at : sizeof record;
    memcpy(&record, data + at, n);
    at += n;
    const int number = macfw_ruleset_add(set, &record);
    if (number < 0)
      continue;
    if (static_cast<u32>(number) != added++)
      fail("rule numbers out of order");
  }
  if (macfw_ruleset_count(set) != added)
    fail("rule count");
  for (u32 n = 0; n < added; ++n)
    if (!macfw_ruleset_get(set, n))
      fail("installed rule not found");
  const u8 flow_ip[4] = {10, 0, 0, 10};
  for (int steps = 0; at + 2 <= size && steps < 64; ++steps) {
    const u8 op = data[at], length = data[at + 1];
    at += 2;
    clock_now.sec += op >> 2;
    const size_t n = size - at < length ? size - at : length;
    if ((op & 3) < 2) {
      struct packet *packet = packet_alloc_copy(pool, data + at, static_cast<u32>(n));
      if (packet) {
        const u32 v = macfw_input(set, packet, flow_ip, op & 1);
        if (v > MACFW_CHANGED && v != verdict)
          fail("verdict");
        if (packet->fragcount == 1 && packet_headroom(packet) + packet->length + packet_tailroom(packet) >
                                          packet_pool_bufsize(pool))
          fail("frame outside its buffer");
        packet_free(packet);
      }
    } else if (n >= 7) {
      if ((op & 3) == 2)
        macfw_macset_add(fw, data[at], data + at + 1);
      else
        macfw_macset_remove(fw, data[at], data + at + 1);
    }
    at += n;
  }
  macfw_ruleset_delete(set);
  if (mempool_used(fw->rulepool) != 0)
    fail("rules left after the rule set");
  macfw_delete(fw);
  return 0;
}

/*
 * Filters Ethernet frames by an ordered rule list per direction, and fills in the hardware
 * addresses of rules that give an IPv4 address by watching ARP and sending probes. macfw_input
 * runs a frame past the rules of its direction until one permits or denies it or the default
 * verdict applies; rewrites take effect at once, so later rules see the new addresses. The frame
 * then feeds macfw_learn, and a refused one may be turned into an ARP probe for an address still
 * pending. Address sets and rule memory belong to a struct macfw shared by its rule sets, which
 * must be deleted before it.
 */
#include "filter/macfw.h"

#include <arpa/inet.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "inet.h"
#include "log.h"

namespace {

constexpr u16 ETHERTYPE_ARP = 0x0806;
constexpr u8 ARP_TESTS = 0x7f;
constexpr u8 BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr u8 FULL_MASK[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Offsets in an Ethernet/IPv4 ARP frame.
constexpr u32 ARP_OP = 20;
// The ARP part follows the 14-byte Ethernet header: 14 + 8 = 22 here, and the last field ends at
// 38 + 4 = 42.
constexpr u32 ARP_SHA = 22;
constexpr u32 ARP_SPA = 28;
constexpr u32 ARP_THA = 32;
constexpr u32 ARP_TPA = 38;

u32 macfw_now() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_now.sec);
}

bool is_zero(const u8 *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i])
      return false;
  return true;
}

// An Ethernet/IPv4 ARP packet of at least 42 bytes in the first fragment.
bool is_ether_arp(const struct packet *packet) {
  const u8 *f = packet->data;
  // The length test comes first, so that the loads behind it stay inside the first fragment. Then
  // come hardware type 1 (Ethernet), protocol IPv4, and address lengths 6 and 4.
  return packet_headsize(packet) >= MACFW_ARP_FRAME && inet_load16(f + 12) == ETHERTYPE_ARP &&
         inet_load16(f + 14) == 1 && inet_load16(f + 16) == 0x0800 && f[18] == 6 && f[19] == 4;
}

// ---- Sets ----

// The set of an id, made on first use when create is set; NULL with errno.
struct macfw_set *set_slot(struct macfw *macfw, u32 id, bool create) {
  if (id > MACFW_SETS_MAX) {
    errno = EINVAL;
    return nullptr;
  }
  if (id >= array_length(&macfw->sets)) {
    // Without create a missing set is an ordinary answer, and errno stays as it was.
    if (!create)
      return nullptr;
    if (array_reserve(&macfw->sets, id + 1) < 0) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  auto *set = static_cast<struct macfw_set *>(array_get(&macfw->sets, id));
  // A null table marks an unused id, so slots added by array_reserve have to be zeroed. Rules keep
  // the table pointer rather than the slot, which could move when the array grows.
  if (!set->table && create) {
    set->table = hashtable_new(6, 0, static_cast<int>(offsetof(macfw_mac, addr) - offsetof(macfw_mac, link)),
                               offsetof(macfw_mac, link), false, false, &hashtable_fixed_params);
    if (!set->table) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  return set->table ? set : nullptr;
}

// Every address of a table back to the pool.
void set_empty(struct macfw *macfw, struct hashtable *table) {
  for (struct hashlink *link = hashtable_first(table); link;) {
    struct hashlink *next = hashtable_next(table, link);
    hashtable_remove(table, link);
    mempool_release_meta(macfw->macpool, container_of(link, struct macfw_mac, link));
    link = next;
  }
}

// Take a reference on a set: its table, or NULL with errno.
struct hashtable *set_take(struct macfw *macfw, u32 id) {
  struct macfw_set *set = set_slot(macfw, id, true);
  if (!set)
    return nullptr;
  set->refs++;
  return set->table;
}

// Drop a reference; the last one deletes the set.
void set_drop(struct macfw *macfw, u32 id) {
  struct macfw_set *set = set_slot(macfw, id, false);
  assert(set && set->refs > 0);
  if (--set->refs == 0) {
    set_empty(macfw, set->table);
    hashtable_delete(set->table);
    // The slot stays in the array; with a null table, the next set_slot call with create starts
    // afresh.
    set->table = nullptr;
  }
}

bool in_set(struct hashtable *table, const u8 *mac) { return hashtable_lookup(table, mac) != nullptr; }

}  // namespace

// ---- Firewall ----

struct macfw *macfw_create() {
  auto *macfw = static_cast<struct macfw *>(calloc(1, sizeof(struct macfw)));
  if (!macfw) {
    log_nomem(MOD_LIBPKTFILTER);
    errno = ENOMEM;
    return nullptr;
  }
  array_init(&macfw->sets, sizeof(struct macfw_set));
  struct mempool_config pool = {"struct macfw_rule", MEMPOOL_F_MMAP, 16384};
  macfw->rulepool = mempool_new(sizeof(struct macfw_rule), &pool, "struct macfw_rule");
  memcpy(pool.name, "struct macfw_mac", sizeof "struct macfw_mac");
  macfw->macpool = mempool_new(sizeof(struct macfw_mac), &pool, "struct macfw_mac");
  if (!macfw->rulepool || !macfw->macpool) {
    macfw_delete(macfw);
    errno = ENOMEM;
    return nullptr;
  }
  return macfw;
}

void macfw_delete(struct macfw *macfw) {
  if (!macfw)
    return;
  // Rules hold set references and live in the rule pool: a rule set still
  // alive would point into freed memory.
  assert(!macfw->rulepool || mempool_used(macfw->rulepool) == 0);
  for (u32 id = 0; id < array_length(&macfw->sets); ++id) {
    auto *set = static_cast<struct macfw_set *>(array_get(&macfw->sets, id));
    if (set->table) {
      set_empty(macfw, set->table);
      hashtable_delete(set->table);
    }
  }
  array_purge(&macfw->sets);
  assert(!macfw->macpool || mempool_used(macfw->macpool) == 0);
  mempool_delete(macfw->rulepool);
  mempool_delete(macfw->macpool);
  free(macfw);
}

int macfw_macset_add(struct macfw *macfw, u32 id, const u8 *mac) {
  struct macfw_set *set = set_slot(macfw, id, true);
  if (!set)
    return -1;
  // An equal address is already there: replacing it with itself would
  // change nothing but the reference count.
  if (in_set(set->table, mac))
    return 0;
  auto *entry = static_cast<struct macfw_mac *>(mempool_zalloc(macfw->macpool));
  if (!entry) {
    // A set made just for this address has no reference yet and would stay behind with nobody to
    // drop it; a set already in use is kept.
    if (set->refs == 0) {
      hashtable_delete(set->table);
      set->table = nullptr;
    }
    errno = ENOMEM;
    return -1;
  }
  hashlink_init(&entry->link);
  memcpy(entry->addr, mac, 6);
  struct hashlink *replaced = hashtable_insert(set->table, &entry->link);
  assert(!replaced);
  (void)replaced;
  // The added address holds a reference too, given back by macfw_macset_remove, so a set can be
  // filled before a rule names it. A duplicate has returned above without taking one.
  set->refs++;
  return 0;
}

void macfw_macset_remove(struct macfw *macfw, u32 id, const u8 *mac) {
  struct macfw_set *set = set_slot(macfw, id, false);
  if (!set)
    return;
  struct hashlink *link = hashtable_lookup(set->table, mac);
  if (!link)
    return;
  hashtable_remove(set->table, link);
  mempool_release_meta(macfw->macpool, container_of(link, struct macfw_mac, link));
  // This comes last because dropping the final reference deletes the table used above.
  set_drop(macfw, id);
}

void macfw_macset_clear(struct macfw *macfw, u32 id) {
  struct macfw_set *set = set_slot(macfw, id, false);
  if (set)
    set_empty(macfw, set->table);
}

u32 macfw_macset_list(const struct macfw *macfw, u32 id, u8 (*macs)[6], u32 capacity) {
  struct macfw_set *set = set_slot(const_cast<struct macfw *>(macfw), id, false);
  if (!set)
    return 0;
  u32 n = 0;
  for (struct hashlink *link = hashtable_first(set->table); link && n < capacity;
       link = hashtable_next(set->table, link))
    memcpy(macs[n++], container_of(link, struct macfw_mac, link)->addr, 6);
  // The full count is returned even when capacity cut the copy short: with 10 addresses and room
  // for 4, 4 are written and 10 returned.
  return hashtable_count(set->table);
}

// ---- Rule sets ----

struct macfw_ruleset *macfw_ruleset_new(struct macfw *macfw, u32 default_verdict) {
  auto *set = static_cast<struct macfw_ruleset *>(calloc(1, sizeof(struct macfw_ruleset)));
  if (!set) {
    log_nomem(MOD_LIBPKTFILTER);
    errno = ENOMEM;
    return nullptr;
  }
  set->verdict = default_verdict;
  set->macfw = macfw;
  for (int d = 0; d < 2; ++d) {
    list_init(&set->rules[d]);
    list_init(&set->pending[d]);
    list_init(&set->learn[d]);
  }
  return set;
}

// Also used for a rule whose setup failed. It therefore removes all five links, in a list or not,
// which list_init must have prepared, and drops a set reference only when the table pointer shows
// that one was taken.
static void macfw_rule_free(struct macfw *macfw, struct macfw_rule *rule) {
  list_remove(&rule->link);
  for (int d = 0; d < 2; ++d) {
    list_remove(&rule->pending_links[d]);
    list_remove(&rule->learn_links[d]);
  }
  if (rule->src_set)
    set_drop(macfw, rule->record.src_set.get());
  if (rule->dst_set)
    set_drop(macfw, rule->record.dst_set.get());
  mempool_release_meta(macfw->rulepool, rule);
}

void macfw_ruleset_delete(struct macfw_ruleset *set) {
  if (!set)
    return;
  for (struct list &l : set->rules)
    while (!list_isempty(&l))
      macfw_rule_free(set->macfw, list_entry(list_head(&l), struct macfw_rule, link));
  free(set);
}

int macfw_ruleset_add(struct macfw_ruleset *set, const struct macfw_rulespec *record) {
  struct macfw *macfw = set->macfw;
  const u32 src_id = record->src_set.get(), dst_id = record->dst_set.get();
  if (src_id > MACFW_SETS_MAX || dst_id > MACFW_SETS_MAX) {
    errno = EINVAL;
    return -1;
  }
  auto *rule = static_cast<struct macfw_rule *>(mempool_zalloc(macfw->rulepool));
  if (!rule) {
    errno = ENOMEM;
    return -1;
  }
  list_init(&rule->link);
  for (int d = 0; d < 2; ++d) {
    list_init(&rule->pending_links[d]);
    list_init(&rule->learn_links[d]);
  }
  rule->record = *record;
  rule->number = set->next;
  if ((src_id && !(rule->src_set = set_take(macfw, src_id))) ||
      (dst_id && !(rule->dst_set = set_take(macfw, dst_id)))) {
    // What was taken goes back: the rule and a source set reference.
    const int saved = errno;
    macfw_rule_free(macfw, rule);
    errno = saved;
    return -1;
  }
  const int d = (record->head & MACFW_HEAD_DIR1) ? 1 : 0;
  // A source address is learned from ARP seen in the rule's own direction d and kept pending under
  // 1 - d; for the destination it is the other way round. A direction 1 rule with only src_ip
  // lands in pending[0] and learn[1]; a rule with both addresses is in all four lists.
  if (!is_zero(record->src_ip, 4)) {
    list_insert_tail(&set->pending[1 - d], &rule->pending_links[1 - d]);
    list_insert_tail(&set->learn[d], &rule->learn_links[d]);
  }
  if (!is_zero(record->dst_ip, 4)) {
    list_insert_tail(&set->pending[d], &rule->pending_links[d]);
    list_insert_tail(&set->learn[1 - d], &rule->learn_links[1 - d]);
  }
  list_insert_tail(&set->rules[d], &rule->link);
  return static_cast<int>(set->next++);
}

// The record is the rule's own copy, so it shows addresses that macfw_learn has filled in since,
// and the pointer is good only while the rule set lives.
const struct macfw_rulespec *macfw_ruleset_get(const struct macfw_ruleset *set, u32 number) {
  for (const struct list &l : set->rules) {
    list_foreach(pos, &l) {
      const struct macfw_rule *rule = list_entry(pos, struct macfw_rule, link);
      if (rule->number == number)
        return &rule->record;
    }
  }
  return nullptr;
}

// ---- Matching ----

// An address test: in the set when the rule names one, else equal under
// the mask; then inverted when the rule negates it.
static bool address_holds(struct hashtable *table, const u8 *frame_addr, const u8 *addr, const u8 *mask,
                          bool negate) {
  bool holds;
  if (table) {
    holds = in_set(table, frame_addr);
  } else {
    holds = true;
    // Only bits set in the mask count: ff:ff:ff:00:00:00 compares the first three bytes, and an
    // all-zero mask accepts every address.
    for (int i = 0; i < 6; ++i)
      holds &= ((frame_addr[i] ^ addr[i]) & mask[i]) == 0;
  }
  return holds != negate;
}

// Returns 1 for a match, 0 for none, and -1 when the frame cannot be tested: too short for an
// Ethernet header, or not a complete Ethernet/IPv4 ARP packet although the rule has ARP tests.
// macfw_input refuses the frame on -1, without learning or probing.
int macfw_match(const struct macfw_rule *rule, const struct packet *packet, const u8 *flow_ip, int direction) {
  if (packet_headsize(packet) < MACFW_ETHER_HEADER)
    return -1;
  const struct macfw_rulespec &s = rule->record;
  if (((s.head & MACFW_HEAD_DIR1) ? 1 : 0) != direction)
    return 0;
  const u8 *f = packet->data;
  if (!address_holds(rule->dst_set, f, s.dst, s.dst_mask, (s.head & MACFW_HEAD_NOT_DST) != 0))
    return 0;
  if (!address_holds(rule->src_set, f + 6, s.src, s.src_mask, (s.head & MACFW_HEAD_NOT_SRC) != 0))
    return 0;
  const u16 ethertype = inet_load16(f + 12);
  if (s.ethertype.get() != 0 && s.ethertype.get() != ethertype)
    return 0;
  // ARP tests bind ARP frames only: a rule that has them still matches another frame that passed
  // the checks so far.
  if (ethertype != ETHERTYPE_ARP || ((s.arp_tests[0] | s.arp_tests[1]) & ARP_TESTS) == 0)
    return 1;
  if (!is_ether_arp(packet))
    return -1;
  const u8 tests = s.arp_tests[0] | s.arp_tests[1];
  if (tests & MACFW_ARP_OP) {
    const u16 op = inet_load16(f + ARP_OP);
    // arp_ops has one bit per opcode: 0x0006 admits 1 (request) and 2 (reply). Opcodes above 15
    // have no bit, and testing for them first keeps the shift in range.
    if (op > 15 || !(s.arp_ops.get() & (1u << op)))
      return 0;
  }
  static const u8 zero_ip[4] = {};
  const u8 *own = flow_ip ? flow_ip : zero_ip;
  const struct {
    u8 bit;
    const u8 *field;
    const u8 *value;
    u32 size;
  } fields[] = {
      {MACFW_ARP_SHA, f + ARP_SHA, s.arp_sha, 6},     {MACFW_ARP_SPA, f + ARP_SPA, s.arp_spa, 4},
      {MACFW_ARP_SPA_FLOW, f + ARP_SPA, own, 4},      {MACFW_ARP_THA, f + ARP_THA, s.arp_tha, 6},
      {MACFW_ARP_TPA, f + ARP_TPA, s.arp_tpa, 4},     {MACFW_ARP_TPA_FLOW, f + ARP_TPA, own, 4},
  };
  for (const auto &t : fields) {
    if (!(tests & t.bit))
      continue;
    const bool equal = memcmp(t.field, t.value, t.size) == 0;
    // A bit in arp_tests[0] accepts an equal field, one in arp_tests[1] an unequal field, and both
    // together either outcome. With the bit only in arp_tests[1], an equal field is looked up in
    // arp_tests[0], the bit is clear there, and the rule does not match.
    if (!(s.arp_tests[equal ? 0 : 1] & t.bit))
      return 0;
  }
  return 1;
}

// ---- Learning and probing ----

static void macfw_learn(struct macfw_ruleset *set, const struct packet *packet, int x) {
  if (list_isempty(&set->learn[x]) || !is_ether_arp(packet))
    return;
  const u8 *sha = packet->data + ARP_SHA;
  const u8 *spa = packet->data + ARP_SPA;
  // A zero sender address, such as the sender IP of an ARP probe, gives no binding to learn.
  if (is_zero(sha, 6) || is_zero(spa, 4))
    return;
  list_foreach(pos, &set->learn[x]) {
    // pos points to learn_links[x]; stepping back x elements reaches element 0, whose offset in
    // the rule is fixed.
    struct macfw_rule *rule = container_of(pos - x, struct macfw_rule, learn_links[0]);
    struct macfw_rulespec &s = rule->record;
    const bool own_side = ((s.head & MACFW_HEAD_DIR1) ? 1 : 0) == x;
    const u8 *ip = own_side ? s.src_ip : s.dst_ip;
    u8 *addr = own_side ? s.src : s.dst;
    u8 *mask = own_side ? s.src_mask : s.dst_mask;
    // An address already known is left alone. The rule stays in learn[x], so a host that changes
    // its hardware address is followed.
    if (memcmp(ip, spa, 4) != 0 || memcmp(addr, sha, 6) == 0)
      continue;
    memcpy(addr, sha, 6);
    memcpy(mask, FULL_MASK, 6);
    // The address is resolved and needs no more probes; 1 - x is the pending list
    // macfw_ruleset_add chose for it. Only a pending link changes, so the walk over learn[x] is
    // not disturbed.
    list_remove(&rule->pending_links[1 - x]);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, spa, text, sizeof text);
    log_msg(3, MOD_LIBPKTFILTER, "RESOLVE %s -> %02x:%02x:%02x:%02x:%02x:%02x", text, sha[0], sha[1], sha[2],
            sha[3], sha[4], sha[5]);
  }
}

// A rule is probed at most once per interval: never probed, or its last
// probe at least MACFW_PROBE_INTERVAL seconds ago.
static bool probe_due(const struct macfw_rule *rule, u32 now) {
  return rule->probed == 0 || now - rule->probed >= MACFW_PROBE_INTERVAL;
}

// Turn the frame into an ARP probe for the first due rule of the pending
// list of direction x: 0, or -1 when none was made. A probed rule goes to
// the end of the list, so that the pending rules take turns.
static int macfw_resolve(struct macfw_ruleset *set, int x, struct packet *packet) {
  const u32 now = macfw_now();
  struct macfw_rule *rule = nullptr;
  list_foreach(pos, &set->pending[x]) {
    struct macfw_rule *r = container_of(pos - x, struct macfw_rule, pending_links[0]);
    if (probe_due(r, now)) {
      rule = r;
      break;
    }
  }
  if (!rule)
    return -1;
  // The probe is made in one buffer: a frame of one fragment with room
  // behind it for the whole ARP packet.
  if (packet->fragcount > 1 || packet_headsize(packet) < MACFW_ETHER_HEADER ||
      packet_headsize(packet) + packet_tailroom(packet) < MACFW_ARP_FRAME)
    return -1;
  u8 *f = packet->data;
  const bool own_side = ((rule->record.head & MACFW_HEAD_DIR1) ? 1 : 0) == x;
  const u8 *ask = own_side ? rule->record.dst_ip : rule->record.src_ip;
  if (!own_side) {
    // The frame's destination becomes the probe's sender here. A group address, with the lowest
    // bit of its first byte set, cannot be a sender, so a broadcast frame gives up before anything
    // in it is changed.
    if (f[0] & 0x01)
      return -1;
    memcpy(f + 6, f, 6);
  }
  // Cut to the 14-byte header, then grown by 28 bytes to 42. Each of those 28 bytes is written
  // below, so nothing of the old payload goes out.
  packet_cut(packet, MACFW_ETHER_HEADER);
  if (packet_put(packet, MACFW_ARP_FRAME - MACFW_ETHER_HEADER) < 0)
    return -1;
  f = packet->data;
  memcpy(f, BROADCAST, 6);
  inet_store16(f + 12, ETHERTYPE_ARP);
  inet_store16(f + 14, 1);
  inet_store16(f + 16, 0x0800);
  f[18] = 6;
  f[19] = 4;
  inet_store16(f + ARP_OP, 1);
  memcpy(f + ARP_SHA, f + 6, 6);
  // A zero sender IP makes this an ARP probe, which gives its receivers no binding to store.
  memset(f + ARP_SPA, 0, 4);
  memset(f + ARP_THA, 0, 6);
  memcpy(f + ARP_TPA, ask, 4);
  // 0 means never probed, so a time of 0 is stored as 1. Both pending lists share this field: a
  // rule waiting for both its addresses gets one probe per interval, not two.
  rule->probed = now ? now : 1;
  list_remove(&rule->pending_links[x]);
  list_insert_tail(&set->pending[x], &rule->pending_links[x]);
  return 0;
}

// A refused frame: an ARP probe when one is due (changed into it), else
// refused, also after a rewrite changed it.
static u32 macfw_probe(struct macfw_ruleset *set, struct packet *packet, int x) {
  if (macfw_resolve(set, x, packet) == 0 || macfw_resolve(set, 1 - x, packet) == 0)
    return MACFW_CHANGED;
  return MACFW_REFUSE;
}

u32 macfw_input(struct macfw_ruleset *set, struct packet *packet, const u8 *flow_ip, int x) {
  bool changed = false;
  list_foreach(pos, &set->rules[x]) {
    struct macfw_rule *rule = list_entry(pos, struct macfw_rule, link);
    const int m = macfw_match(rule, packet, flow_ip, x);
    if (m < 0)
      return MACFW_REFUSE;
    if (m == 0)
      continue;
    rule->hits++;
    const struct macfw_rulespec &s = rule->record;
    switch (macfw_rule_action(&s)) {
      case MACFW_ACTION_PERMIT:
        macfw_learn(set, packet, x);
        return changed ? MACFW_CHANGED : MACFW_PERMIT;
      case MACFW_ACTION_DENY:
        // Learning comes first: the probe overwrites the frame, and an address learned from it
        // need not be asked for any more.
        macfw_learn(set, packet, x);
        return macfw_probe(set, packet, x);
      case MACFW_ACTION_REWRITE:
        // macfw_match has made sure that the 14-byte header lies in the first fragment, so these
        // 12 bytes can be written.
        if (s.rewrite & MACFW_REWRITE_DST)
          memcpy(packet->data, s.new_dst, 6);
        if (s.rewrite & MACFW_REWRITE_SRC)
          memcpy(packet->data + 6, s.new_src, 6);
        changed = true;
        break;
      case MACFW_ACTION_CONTINUE:
        break;
    }
  }
  macfw_learn(set, packet, x);
  // Any other default verdict is returned as it is, unless a rewrite has touched the frame, which
  // the caller must be told.
  if (set->verdict != MACFW_REFUSE)
    return changed ? MACFW_CHANGED : set->verdict;
  return macfw_probe(set, packet, x);
}

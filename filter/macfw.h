// The MAC firewall: per-flow rule sets over Ethernet frames that test the
// link-layer addresses (by mask or by numbered MAC set), the EtherType and
// the contents of ARP packets, may rewrite the addresses, and learn the MAC
// address behind an IPv4 address that a rule names. While such an address
// is unknown, a frame that the rule set refuses is turned into an ARP probe
// for it (sender IPv4 address 0.0.0.0), and the ARP traffic that answers
// fills the rule's address in.
//
// One struct macfw belongs to a Filter node and keeps the rule and address
// pools and the MAC sets that all its flows share; each flow owns one rule
// set, installed as 80-byte struct macfw_rulespec records. Direction 0 is
// a frame entering the Filter node at its client port, 1 at its network
// port. Everything runs on the daemon's one thread; time is the seconds of
// the cached clock.
//
// The rule sets of a Filter flow pass every frame that no rule refuses,
// 802.1Q, PPPoE and other EtherTypes included; an operator who wants only
// IP, ARP and EAPOL to cross installs, per direction, permit rules for
// EtherTypes 0x0800, 0x86DD, 0x0806 and 0x888E followed by a deny rule with
// EtherType 0 and zero masks (matching every frame).
#pragma once

#include "array.h"
#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "hashtable.h"
#include "list.h"
#include "mempool.h"
#include "packet.h"

// Verdicts of macfw_input; any other value is the rule set's default.
constexpr u32 MACFW_REFUSE = 1;
constexpr u32 MACFW_PERMIT = 2;
constexpr u32 MACFW_CHANGED = 3;  // addresses rewritten, or the frame became an ARP probe

// Highest MAC set id; larger ids are refused, so that a record cannot make
// the set array grow without bound.
constexpr u32 MACFW_SETS_MAX = 65535;

// Seconds between two probes for the same rule.
constexpr u32 MACFW_PROBE_INTERVAL = 30;

// Bytes of an Ethernet header and of an Ethernet/IPv4 ARP frame.
constexpr u32 MACFW_ETHER_HEADER = 14;
constexpr u32 MACFW_ARP_FRAME = 42;

// An address of a MAC set.
struct macfw_mac {
  struct hashlink link;  // in the set's table
  u8 addr[6];
};

// A numbered MAC set: NULL table for an unused id.
struct macfw_set {
  struct hashtable *table;  // struct macfw_mac by address
  u32 refs;                 // rules that name it, and addresses added to it
};

struct macfw {
  struct mempool *rulepool;  // struct macfw_rule
  struct mempool *macpool;   // struct macfw_mac
  struct array sets;         // struct macfw_set by id
};

struct macfw_rule {
  struct list link;                 // in the rule list of its direction
  struct list pending_links[2];     // in the rule set's pending list of that direction
  struct list learn_links[2];       // in the rule set's learn list of that direction
  struct macfw_rulespec record;       // as installed, updated by learning
  struct hashtable *src_set;        // table of the source set, NULL when it names none
  struct hashtable *dst_set;        // table of the destination set
  u32 hits;                         // times it matched
  u32 number;                       // rule number in installation order
  u32 probed;                       // seconds of its last ARP probe, 0 = never
};

struct macfw_ruleset {
  u32 verdict;               // default verdict
  struct macfw *macfw;       // the firewall it belongs to
  struct list rules[2];      // by direction, in installation order
  struct list pending[2];    // rules whose address is probed on refusals in that direction
  struct list learn[2];      // rules that learn from ARP frames of that direction
  u32 next;                  // number of the next rule added
};

// A firewall with empty pools and no sets, or NULL with errno.
struct macfw *macfw_create();
// Frees the sets with their addresses, the pools and the firewall; every
// rule set must be gone. NULL is ignored.
void macfw_delete(struct macfw *macfw);

// Add an address to a set, creating the set on first use: 0, or -1 with
// errno (EINVAL for an id above MACFW_SETS_MAX, ENOMEM).
int macfw_macset_add(struct macfw *macfw, u32 set, const u8 *mac);
// Remove an address when present; the reference it held goes with it.
void macfw_macset_remove(struct macfw *macfw, u32 set, const u8 *mac);
// Remove every address; the set stays.
void macfw_macset_clear(struct macfw *macfw, u32 set);
// The number of addresses in the set; the first capacity of them copied.
u32 macfw_macset_list(const struct macfw *macfw, u32 set, u8 (*macs)[6], u32 capacity);

struct macfw_ruleset *macfw_ruleset_new(struct macfw *macfw, u32 default_verdict);
// Frees every rule and the rule set; NULL is ignored.
void macfw_ruleset_delete(struct macfw_ruleset *set);
// Append a rule: its number, or -1 with errno (EINVAL for a set id above
// MACFW_SETS_MAX, ENOMEM); nothing stays behind of a refused rule.
int macfw_ruleset_add(struct macfw_ruleset *set, const struct macfw_rulespec *record);
// The rule with that number, or NULL.
const struct macfw_rulespec *macfw_ruleset_get(const struct macfw_ruleset *set, u32 number);
// The number of rules added: they are 0 to this - 1.
static inline u32 macfw_ruleset_count(const struct macfw_ruleset *set) { return set->next; }

// One frame through the rules of a direction; flow_ip is the flow's IPv4
// address (4 bytes, network order). The verdict.
u32 macfw_input(struct macfw_ruleset *set, struct packet *packet, const u8 *flow_ip, int direction);

// One rule against a frame: 1 match, 0 none, -1 the frame is too short or
// no Ethernet/IPv4 ARP packet for the rule's ARP tests.
int macfw_match(const struct macfw_rule *rule, const struct packet *packet, const u8 *flow_ip, int direction);

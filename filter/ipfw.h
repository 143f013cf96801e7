// The IP firewall engine: ordered rule sets over the packets of a flow, and
// the state that rules ask for: tracked connections with idle timeouts and
// marks, NAT translations, and fragment records that let the later
// fragments of a datagram be judged by the ports of its first fragment.
//
// One struct ipfw belongs to a Filter or Breakout node and is shared by all
// rule sets of that node; each flow owns its rule sets. The node calls
// ipfw_input for packets in the input direction, ipfw_output for the
// others, and ipfw_expire once a second. Everything runs on the daemon's
// one thread; time is the seconds of the cached clock.
#pragma once

#include "array.h"
#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "filter/ipfw_match.h"
#include "hashtable.h"
#include "list.h"
#include "mempool.h"
#include "packet.h"

struct hostset;
struct ipmap;

// Verdicts of ipfw_input and ipfw_output; any other value is the rule
// set's default.
constexpr u32 IPFW_REFUSE = 1;
constexpr u32 IPFW_PERMIT = 2;
constexpr u32 IPFW_PERMIT_CHANGED = 3;  // permitted after a rule changed the packet

// Families, as array index.
constexpr int IPFW_IP4 = 0;
constexpr int IPFW_IP6 = 1;

// Connection states, index of connlists and timeouts.
enum ipfw_state : u8 {
  IPFW_STATE_NEW = 0,          // new, or a protocol without a state machine
  IPFW_STATE_TCP_SETUP = 1,    // a SYN was seen
  IPFW_STATE_TCP_ESTABLISHED = 2,
  IPFW_STATE_TCP_CLOSING = 3,  // FIN or RST seen
  IPFW_STATE_UDP_ONEWAY = 4,
  IPFW_STATE_UDP_TWOWAY = 5,
  IPFW_STATE_ICMP = 6,
  IPFW_STATES = 7,
};

// The states whose connections a full table or share evicts, first to
// last, each oldest use first: none of them has been seen both ways yet
// (or, for ICMP, its state says nothing of that). Established TCP and
// two-way UDP are never evicted: a table full of them refuses new ones.
constexpr u8 ipfw_evict_order[] = {IPFW_STATE_NEW, IPFW_STATE_TCP_CLOSING, IPFW_STATE_TCP_SETUP,
                                   IPFW_STATE_UDP_ONEWAY, IPFW_STATE_ICMP};

// Highest name-list id; larger ids are refused.
constexpr u32 IPFW_NAMES_MAX = 65535;

// The bounds every firewall starts with: tracked connections and fragment
// records per family. Whatever sends packets through a node can make state
// (the Breakout keepers track every TCP and UDP exchange of either side),
// so the state is bounded: the daemon grows by about 10 MB for a full
// table of IPv4 connections and by under 1 MB for the fragment records.
// A full table makes room by evicting the oldest connection that has not
// been seen both ways (ipfw_evict_order), and the oldest fragment record.
constexpr u32 IPFW_CONN_LIMIT = 65536;
constexpr u32 IPFW_FRAG_LIMIT = 4096;
// Most connections of one share (a flow: one client) over both families,
// so that one client, or strangers writing to it, cannot take the table.
constexpr u32 IPFW_SHARE_LIMIT = IPFW_CONN_LIMIT / 8;

// Key data of connections and fragments: two addresses, then 12 bytes.
// Connection: outside, inside, outside port, inside port, zone, protocol.
// Fragment: destination, source, identification, zone, protocol.
constexpr u32 IPFW_KEY_SIZE[2] = {2 * 4 + 12, 2 * 16 + 12};

struct ipfw_conn;

// What one owner of rule sets (a flow) holds in the connection table: its
// connections by state, oldest use first, so that a full share evicts its
// own before it takes anything from others. The owner embeds it and
// releases it (ipfw_share_release) before it goes.
struct ipfw_share {
  struct list conns[IPFW_STATES];  // struct ipfw_conn by sharelink
  u32 count;                       // its connections, both families
  u32 evicted;                     // its connections evicted to make room for its own
};

// A key entered in a connection table: a connection's own key or one of
// its NAT keys.
struct ipfw_key {
  struct hashlink link;
  struct ipfw_conn *conn;  // the connection it belongs to
  u8 data[IPFW_KEY_SIZE[1]];
};

// What a TCP connection has shown of its two ends, by direction (0 input,
// 1 output), so that only a real exchange makes it established.
struct ipfw_tcp {
  u32 isn[2];  // with IPFW_TCP_SYN, IPFW_TCP_SYNACK: the end's initial sequence number + 1
  u32 seq[2];  // with IPFW_TCP_SEEN: sequence number behind the end's last plain segment
  u32 ack[2];  // with IPFW_TCP_SEEN: acknowledgement number of that segment
  u32 hs;      // IPFW_TCP_* bits
};
// Bits of ipfw_tcp.hs; the per-end bits are shifted by the direction.
constexpr u32 IPFW_TCP_SYN = 0x01;     // the end opened with a SYN
constexpr u32 IPFW_TCP_SYNACK = 0x04;  // the end answered the other's SYN with a SYN-ACK acknowledging it
constexpr u32 IPFW_TCP_SEEN = 0x10;    // a plain segment of the end (ACK, no SYN, FIN or RST)
constexpr u32 IPFW_TCP_FIN = 0x40;     // the end sent a FIN
constexpr u32 IPFW_TCP_DONE = 0x100;   // both ends took part in a real exchange
constexpr u32 IPFW_TCP_RESET = 0x200;  // a RST was seen: closing until a new SYN
static_assert(sizeof(struct ipfw_tcp) == 28);

struct ipfw_conn {
  struct list link;              // in connlists[iptype][state]
  struct list sharelink;         // in share->conns[state] while it has a share
  struct ipfw_share *share;      // the owner of the rule set that made it; NULL: none
  u8 iptype;                     // IPFW_IP4, IPFW_IP6
  u8 state;                      // enum ipfw_state
  u8 natslot[2];                 // key slot (0 outside, 1 inside) that the DNAT, SNAT key replaced
  u8 tcpflags[2];                // flag bytes seen, input and output direction
  u8 natbase[2];                 // the DNAT, SNAT key was built on the other NAT key
  u32 packets[2];                // input, output direction
  u32 lastuse;                   // seconds of the cached clock
  u32 mark;
  struct ipfw_tcp tcp;           // TCP only: what the two ends have shown
  struct ipfw_key *natkeys[2];   // DNAT, SNAT; NULL until made
  struct ipfw_key key;           // its own key
};

struct ipfw_frag {
  struct list link;       // in fraglist
  struct hashlink hlink;  // in fragtables[family]
  u8 family;
  u16 dport, sport;       // ports of the first fragment, network order
  u32 lastuse;
  u8 key[IPFW_KEY_SIZE[1]];
};

struct ipfw_rule {
  struct list link;             // in its rule list
  struct ipfw_rulespec rule_record;  // as installed (reverse rules: built at installation)
  struct hostset *names;        // host set of the rule's name list; NULL for reverse rules
  u16 adjust;                   // NPTv6 checksum adjustment
  u32 hits;                     // times its action ran
  u32 number;
};

// A name list: the host set behind an id and the rules that hold it.
struct ipfw_names {
  struct hostset *set;  // NULL for an unused id
  u32 holders;
};

struct ipfw {
  struct ipmap *ipmap;
  struct mempool *rulepool;
  struct mempool *connpools[2];
  struct mempool *fragpools[2];
  struct mempool *keypools[2];
  struct hashtable *conntables[2];  // own and NAT keys
  struct hashtable *fragtables[2];
  struct array namelists;           // struct ipfw_names by id
  struct list fraglists[2];         // per family, oldest use first
  struct list connlists[2][IPFW_STATES];  // per family and state, oldest use first
  u32 timeouts[IPFW_STATES];
  u32 conn_limit;                   // most connections per family; 0 = no limit
  u32 frag_limit;                   // most fragment records per family; 0 = no limit
  u32 share_limit;                  // most connections of one share; 0 = no limit
  u32 conn_refused;                 // connections not made: nothing could be evicted
  u32 frag_refused;                 // first fragments refused: no record could be had
  u32 conn_evicted;                 // connections evicted before their time to make room
  u32 frag_evicted;                 // fragment records evicted before their time
  u32 reported[4];                  // conn_refused, conn_evicted, frag_refused, frag_evicted when last logged
  struct ipfw_conn *created;        // made by the last evaluation; NULL: none, or gone since
};

struct ipfw_ruleset {
  u32 verdict;              // default verdict
  struct ipfw *ipfw;
  struct list lists[4];     // direction * 2 + family
  u32 next;                 // number of the next rule added
  u32 zone;                 // part of every key built for its packets
  struct ipfw_share *share; // what the connections it makes count against; NULL: the table only
  bool changes;             // a rule may change packets (rewrite, translation)
};

// A firewall with the five timeouts of config (TCP established, TCP setup
// and closing, UDP, ICMP, other; NULL: 68400, 60, 300, 300, 60), or NULL.
struct ipfw *ipfw_new(const u32 *config);
// Deletes every connection and fragment record, then the firewall; all
// rule sets must be gone. NULL is ignored.
void ipfw_delete(struct ipfw *ipfw);
// Delete the connections and fragment records that have been idle too long;
// log the refusals of the bounds when there were new ones.
void ipfw_expire(struct ipfw *ipfw);

struct ipfw_ruleset *ipfw_ruleset_new(struct ipfw *ipfw, u32 default_verdict, u32 zone);
// The connections that set makes from now on count against share.
static inline void ipfw_ruleset_share(struct ipfw_ruleset *set, struct ipfw_share *share) { set->share = share; }
// An empty share.
void ipfw_share_init(struct ipfw_share *share);
// Delete the share's connections, with their translations; the share may
// then go.
void ipfw_share_release(struct ipfw *ipfw, struct ipfw_share *share);
void ipfw_ruleset_delete(struct ipfw_ruleset *set);
// Install a rule: its number, or -1 with errno (EINVAL for a malformed
// record, ENOMEM).
int ipfw_ruleset_add(struct ipfw_ruleset *set, const struct ipfw_rulespec *rule_record);
// The rule with that number, or NULL.
const struct ipfw_rulespec *ipfw_ruleset_get(const struct ipfw_ruleset *set, u32 number);
// The number the next rule will get: the rules are 0 to this - 1.
static inline u32 ipfw_ruleset_count(const struct ipfw_ruleset *set) { return set->next; }

// 0 when the record is one the engine can run, else -1 with EINVAL.
int ipfw_rulespec_check(const struct ipfw_rulespec *rule_record);

u32 ipfw_input(struct ipfw_ruleset *set, struct packet *packet, const u8 *v4list, u32 v4count, const u8 *v6list,
               u32 v6count);
u32 ipfw_output(struct ipfw_ruleset *set, struct packet *packet, const u8 *v4list, u32 v4count, const u8 *v6list,
                u32 v6count);
// direction 0 input, 1 output; family 0 IPv4, 1 IPv6.
u32 ipfw_process(struct ipfw_ruleset *set, struct packet *packet, const u8 *list, u32 count, int direction,
                 int family);

// Update the tracked connection of a packet that a caller forwards without
// rules of its own (its flow has none), so that a connection sees both of
// its directions whichever flow carries them; direction 0 input, 1 output,
// zone that of the rule sets that track. 1 when a connection was updated.
u32 ipfw_track(struct ipfw *ipfw, u32 zone, struct packet *packet, int direction);

// Delete the connection that the last ipfw_input or ipfw_output call made,
// with its translations: for a caller that answers the packet itself and
// sends nothing on. Nothing when that call made none.
void ipfw_forget_created(struct ipfw *ipfw);

// The number of tracked connections; the first max of them as Tracking
// records, state by state.
u32 ipfw_conn_list(struct ipfw *ipfw, struct ipfw_conn_record *records, u32 max);

// Name lists.
int ipfw_names_add(struct ipfw *ipfw, u32 id, const char *name);
void ipfw_names_remove(struct ipfw *ipfw, u32 id, const char *name);
void ipfw_names_clear(struct ipfw *ipfw, u32 id);
u32 ipfw_names_get(struct ipfw *ipfw, u32 id, struct ipfw_hostset_entry *records, u32 max);

// ---- Internal, shared with the NAT code ----

// Connection of the packet, looked up by its key (ICMP errors by the
// datagram they quote); NULL when none.
struct ipfw_conn *ipfw_conn_lookup(struct ipfw *ipfw, u32 zone, struct packet *packet, int direction, int family);
// A new connection of the packet, counted against share (NULL: the table
// only); a full share or family table first evicts (ipfw_evict_order).
// NULL when nothing could be evicted or the key cannot be built.
struct ipfw_conn *ipfw_conn_create(struct ipfw *ipfw, u32 zone, struct packet *packet, int direction,
                                   struct ipfw_share *share);
void ipfw_conn_delete(struct ipfw *ipfw, struct ipfw_conn *conn);
void ipfw_frag_delete(struct ipfw *ipfw, struct ipfw_frag *frag);

// Key slots: address and port positions of the outside (slot 0) and the
// inside (slot 1) in key data of a family.
static inline u8 *ipfw_key_addr(u8 *data, int family, int slot) { return data + slot * (family ? 16 : 4); }
static inline u8 *ipfw_key_port(u8 *data, int family, int slot) { return data + (family ? 32 : 8) + slot * 2; }
static inline u32 ipfw_key_zone(const u8 *data, int family) {
  u32 zone;
  __builtin_memcpy(&zone, data + (family ? 36 : 12), 4);
  return zone;
}
static inline u8 ipfw_key_proto(const u8 *data, int family) { return data[family ? 40 : 16]; }

// The translated (untranslated = 0) or untranslated address and port of
// the DNAT (which 0) or SNAT (which 1) slot; the port in host order.
void ipfw_get_mapping(const struct ipfw_conn *conn, u8 *address, u16 *port, int which, int untranslated);

// Text of a connection or fragment for log lines, into buffer.
void ipfw_conn_format(const struct ipfw_conn *conn, char *buffer, size_t size);
void ipfw_frag_format(const struct ipfw_frag *frag, char *buffer, size_t size);
// The protocol's name, or its number in decimal (static buffer).
const char *ipfw_proto_name(u8 proto);

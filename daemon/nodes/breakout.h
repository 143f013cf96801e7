// The Breakout node: decides per flow and per packet whether a client's IP
// traffic goes through the tunnel (port 1) to the client's home network,
// breaks out locally (port 2) or both, and filters what comes back from
// each side. Port 0 is the client side; all three ports carry Ethernet
// frames, port 3 is not used.
//
// Every flow has five rule sets on the node's IP firewall: the user set
// (Install-Rules), which picks the side of new connections, and four built
// in: the tunnel and local tests, which recognise packets of connections
// already carried by a side, and the tunnel and local keepers, which mark
// the tracked connection with the side that carries it and judge the
// traffic coming back from their side. The built-in sets share the client
// zone, so the connections their keep-state rules make are found by their
// check-state rules. Frames from the client are judged in the input
// direction; frames coming back from the tunnel and local sides are judged
// by their keeper in the output direction, where the keepers' out rules
// let the return traffic of marked connections through, mark connections
// opened from that side, and record and filter their resets.
//
// Connection marks: 1 carried by the tunnel, 2 broken out locally, 4 the
// tunnel side sent a reset, 8 the local side sent a reset.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "daemon/core/node.h"
#include "filter/ipfw.h"
#include "scheduler.h"

struct ipfw;
struct ipfw_ruleset;
struct pvnd_control;

// The flow's rule sets, in their order.
enum pvnd_breakout_set : u8 {
  PVND_BREAKOUT_USER = 0,
  PVND_BREAKOUT_TUNNEL_TEST = 1,
  PVND_BREAKOUT_TUNNEL_KEEPER = 2,
  PVND_BREAKOUT_LOCAL_TEST = 3,
  PVND_BREAKOUT_LOCAL_KEEPER = 4,
  PVND_BREAKOUT_SETS = 5,
};

// Connection-mark bits of the built-in rules.
constexpr u32 PVND_BREAKOUT_MARK_TUNNEL = 1;
constexpr u32 PVND_BREAKOUT_MARK_LOCAL = 2;
constexpr u32 PVND_BREAKOUT_MARK_TUNNEL_RESET = 4;
constexpr u32 PVND_BREAKOUT_MARK_LOCAL_RESET = 8;

// How a built-in rule uses the connection state.
enum pvnd_breakout_state : u8 {
  PVND_BREAKOUT_KEEP = 0,       // keep-state mark/mask
  PVND_BREAKOUT_CHECK = 1,      // check-state mark/mask
  PVND_BREAKOUT_NOT_CHECK = 2,  // negated check-state mark/mask
};

// One built-in rule: addresses any, no ports.
struct pvnd_breakout_rule {
  u8 set;        // enum pvnd_breakout_set, one of the four built-in sets
  u8 action;     // enum ipfw_action: permit, deny or pass
  bool out;      // direction "out"
  u8 proto;      // 0 any, 6 TCP, 17 UDP
  u8 match;      // IPFW_MATCH_* tests
  u8 flags_set;  // TCP flags that must be set (with IPFW_MATCH_TCPFLAGS)
  u8 flags_clear;  // TCP flags that must be clear
  u8 state;      // enum pvnd_breakout_state
  u32 mark;
  u32 mask;
};

// The built-in rules, set by set in installation order.
constexpr u32 PVND_BREAKOUT_BUILTIN_RULES = 18;
constexpr u8 PVND_BREAKOUT_TCP = 6;
constexpr u8 PVND_BREAKOUT_UDP = 17;
constexpr u8 PVND_BREAKOUT_RST = 0x04;
constexpr u32 PVND_BREAKOUT_ALL = 0xffffffff;
// The built-in rules: which side carries a connection (marks 1 and 2),
// and the resets each side sent (marks 4 and 8).
inline constexpr struct pvnd_breakout_rule pvnd_breakout_rules[PVND_BREAKOUT_BUILTIN_RULES] = {
    // set, action, out, proto, match, flags set, flags clear, state, mark, mask
    {PVND_BREAKOUT_TUNNEL_TEST, IPFW_ACTION_PERMIT, false, 0, 0, 0, 0, PVND_BREAKOUT_CHECK, 1, 1},
    {PVND_BREAKOUT_TUNNEL_TEST, IPFW_ACTION_PERMIT, false, PVND_BREAKOUT_TCP, IPFW_MATCH_ESTABLISHED, 0, 0, PVND_BREAKOUT_NOT_CHECK, 2, 2},
    {PVND_BREAKOUT_TUNNEL_KEEPER, IPFW_ACTION_PERMIT, true, 0, 0, 0, 0, PVND_BREAKOUT_CHECK, 1, 1},
    {PVND_BREAKOUT_TUNNEL_KEEPER, IPFW_ACTION_PERMIT, false, PVND_BREAKOUT_TCP, IPFW_MATCH_SETUP, 0, 0, PVND_BREAKOUT_KEEP, 1, PVND_BREAKOUT_ALL},
    {PVND_BREAKOUT_TUNNEL_KEEPER, IPFW_ACTION_PERMIT, true, PVND_BREAKOUT_TCP, IPFW_MATCH_TCPFLAGS, 0, PVND_BREAKOUT_RST, PVND_BREAKOUT_KEEP, 1, PVND_BREAKOUT_ALL},
    {PVND_BREAKOUT_TUNNEL_KEEPER, IPFW_ACTION_PERMIT, true, PVND_BREAKOUT_UDP, 0, 0, 0, PVND_BREAKOUT_KEEP, 1, PVND_BREAKOUT_ALL},
    {PVND_BREAKOUT_TUNNEL_KEEPER, IPFW_ACTION_PASS, true, PVND_BREAKOUT_TCP, IPFW_MATCH_TCPFLAGS, PVND_BREAKOUT_RST, 0, PVND_BREAKOUT_KEEP, 4, 4},
    {PVND_BREAKOUT_TUNNEL_KEEPER, IPFW_ACTION_DENY, true, PVND_BREAKOUT_TCP, IPFW_MATCH_TCPFLAGS, PVND_BREAKOUT_RST, 0, PVND_BREAKOUT_NOT_CHECK, 8, 8},
    {PVND_BREAKOUT_TUNNEL_KEEPER, IPFW_ACTION_DENY, false, PVND_BREAKOUT_TCP, 0, 0, 0, PVND_BREAKOUT_CHECK, 4, 4},
    {PVND_BREAKOUT_LOCAL_TEST, IPFW_ACTION_PERMIT, false, 0, 0, 0, 0, PVND_BREAKOUT_CHECK, 2, 2},
    {PVND_BREAKOUT_LOCAL_TEST, IPFW_ACTION_PERMIT, false, PVND_BREAKOUT_TCP, IPFW_MATCH_ESTABLISHED, 0, 0, PVND_BREAKOUT_NOT_CHECK, 1, 1},
    {PVND_BREAKOUT_LOCAL_KEEPER, IPFW_ACTION_PERMIT, true, 0, 0, 0, 0, PVND_BREAKOUT_CHECK, 2, 2},
    {PVND_BREAKOUT_LOCAL_KEEPER, IPFW_ACTION_PERMIT, false, PVND_BREAKOUT_TCP, IPFW_MATCH_SETUP, 0, 0, PVND_BREAKOUT_KEEP, 2, PVND_BREAKOUT_ALL},
    {PVND_BREAKOUT_LOCAL_KEEPER, IPFW_ACTION_PERMIT, true, PVND_BREAKOUT_TCP, IPFW_MATCH_TCPFLAGS, 0, PVND_BREAKOUT_RST, PVND_BREAKOUT_KEEP, 2, PVND_BREAKOUT_ALL},
    {PVND_BREAKOUT_LOCAL_KEEPER, IPFW_ACTION_PERMIT, true, PVND_BREAKOUT_UDP, 0, 0, 0, PVND_BREAKOUT_KEEP, 2, PVND_BREAKOUT_ALL},
    {PVND_BREAKOUT_LOCAL_KEEPER, IPFW_ACTION_PASS, true, PVND_BREAKOUT_TCP, IPFW_MATCH_TCPFLAGS, PVND_BREAKOUT_RST, 0, PVND_BREAKOUT_KEEP, 8, 8},
    {PVND_BREAKOUT_LOCAL_KEEPER, IPFW_ACTION_DENY, true, PVND_BREAKOUT_TCP, IPFW_MATCH_TCPFLAGS, PVND_BREAKOUT_RST, 0, PVND_BREAKOUT_NOT_CHECK, 4, 4},
    {PVND_BREAKOUT_LOCAL_KEEPER, IPFW_ACTION_DENY, false, PVND_BREAKOUT_TCP, 0, 0, 0, PVND_BREAKOUT_CHECK, 8, 8},
};

// The binary record of a built-in rule.
struct ipfw_rulespec pvnd_breakout_rulespec(const struct pvnd_breakout_rule &rule);

struct pvnd_breakout_node {
  struct pvnd_node node;              // common part, type 12
  u32 timeouts[IPFW_TIMEOUTS];        // IP firewall idle timeouts in seconds, by enum ipfw_timeout
  struct ipfw *ipfw;                  // made by the first flow or Tune-Hostset; NULL before
  struct timer expiry_timer;          // once a second ipfw_expire, from the first flow on
  u32 resets;                         // client SYNs answered with a reset: no room to track them
};

struct pvnd_breakout_flow {
  struct pvnd_flow flow;
  struct ipfw_ruleset *sets[PVND_BREAKOUT_SETS];  // by enum pvnd_breakout_set; the user set NULL until installed
  struct ipfw_share share;                        // the connections its sets track, bounded apart from other flows'
};

// Add-Node's constructor of node type 12: the node entered in the tables
// with one reference, or NULL with errno after logging.
struct pvnd_node *pvnd_breakout_create(struct pvnd_control *owner);

// The connection zone of a client: the first 4 bytes of the SHA-1 digest
// of its MAC address, big-endian.
u32 pvnd_breakout_zone(const u8 *client);

// The input operation, exposed for the tests.
int pvnd_breakout_input(struct pvnd_flow *flow, unsigned port, struct packet *packet);

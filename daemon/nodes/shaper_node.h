// The Shaper node: a two-port node like the Null node that shapes each
// direction of each flow to a rate. Packets over the rate wait in the eight
// priority CoDel queues of the direction's shaper and leave when its token
// bucket allows, instead of being dropped as by the Policer. A data volume
// per direction is counted down as packets leave, with Quota-Reached when
// it is used up. Limits are read and set per flow with Get-Quota and
// Install-Quota.
#pragma once

#include "basetypes.h"
#include "shaper.h"
#include "daemon/core/node.h"

// Bucket sizes and the CoDel maxpacket never go below one Ethernet frame.
constexpr u32 PVND_SHAPER_MIN_BURST = 1514;
// The Ethernet header, which is off the packet while it is shaped and is
// counted neither by the bucket nor by the volume.
constexpr u32 PVND_SHAPER_HEADER = 14;

// The limits of one direction, as installed; 0 means no limit for rate and
// volume.
struct pvnd_shaper_quota {
  u32 rate;    // bits per second
  u32 burst;   // bytes
  u32 volume;  // bytes still left
};

// Drop reasons of a Shaper node and their names, in one table. Packets that
// a shaper refuses at a full queue or drops by CoDel are counted by that
// shaper (shaper_drops), not here.
enum pvnd_shaper_drop : u32 {
  PVND_SHAPER_DROP_SHORT,  // first fragment shorter than the Ethernet header
  PVND_SHAPER_DROPS,
};
inline constexpr const char *pvnd_shaper_drop_names[PVND_SHAPER_DROPS] = {"short"};

struct pvnd_shaper_node {
  struct pvnd_node node;
  u64 drops[PVND_SHAPER_DROPS];  // packets dropped, by reason
};

// Direction d is the traffic entering on port d; its shaper's context is d.
struct pvnd_shaper_flow {
  struct pvnd_flow flow;
  struct pvnd_shaper_quota quotas[2];
  struct shaper shapers[2];
  u64 drops[PVND_SHAPER_DROPS];  // packets of this flow dropped, by reason
};

// A new Shaper node entered in the tables with one reference; NULL with
// errno (logged) when it cannot be allocated.
// queue_memory bounds what the queues of each shaped direction of each
// flow hold (codel_truesize); 0 takes SHAPER_MEMORY_LIMIT. The node's record
// keeps the value given, which is part of its identity.
struct pvnd_node *pvnd_shaper_create(struct pvnd_control *owner, u32 queue_memory = 0);

// The input slot: a packet entering on port p takes the Ethernet header off
// and passes through the shaper of direction p when that direction has a
// rate. 0 or -1 (queued, dropped, or the result of the hop out).
int pvnd_shaper_input(struct pvnd_flow *flow, unsigned port, struct packet *packet);

// A packet that leaves the flow through port q, straight from the input or
// after it waited: counts the volume of the direction it came from, puts
// the Ethernet header back and hands it on; the result of pvnd_flow_output.
int pvnd_shaper_output(struct pvnd_flow *flow, unsigned port, struct packet *packet);

// The Policer node: a two-port node like the Null node that limits each
// direction of each flow by a token bucket (packets over the rate are
// dropped) and counts down a data volume per direction, reporting
// Quota-Reached when it is used up. Limits are read and set per flow with
// Get-Quota and Install-Quota.
#pragma once

#include "basetypes.h"
#include "daemon/core/node.h"

// Bucket sizes never go below one full Ethernet frame.
constexpr u32 PVND_POLICER_MIN_BURST = 1514;
// Bytes of the Ethernet header that policing does not count.
constexpr u32 PVND_POLICER_HEADER = 14;
// Bytes that a frame costs the bucket at least: the payload of a minimum
// Ethernet frame, so that the rate bounds the frames too.
constexpr u32 PVND_POLICER_MIN_CHARGE = 46;

// The limits of one direction; 0 means no limit for rate and volume.
struct pvnd_policer_quota {
  u32 rate;    // bits per second
  u32 burst;   // bytes, as installed
  u32 volume;  // bytes still left
};

// The token bucket of one direction.
struct pvnd_policer_bucket {
  u32 rate;       // bits per second
  u32 fill_time;  // microseconds to fill the empty bucket
  u32 refilled;   // microsecond clock (low 32 bits) of the last refill
  u32 size;       // bits
  u32 tokens;     // bits
  u32 min_burst;  // bytes
};

// Drop reasons of a Policer node and their names, in one table.
enum pvnd_policer_drop : u32 {
  PVND_POLICER_DROP_SHORT,  // shorter than its Ethernet header
  PVND_POLICER_DROPS,
};
inline constexpr const char *pvnd_policer_drop_names[PVND_POLICER_DROPS] = {"short"};

struct pvnd_policer_node {
  struct pvnd_node node;
  u64 drops[PVND_POLICER_DROPS];  // packets dropped, by reason
};

// Direction d is the traffic entering on port d.
struct pvnd_policer_flow {
  struct pvnd_flow flow;
  struct pvnd_policer_quota quotas[2];
  struct pvnd_policer_bucket buckets[2];
  u64 drops[PVND_POLICER_DROPS];  // packets of this flow dropped, by reason
};

// A new Policer node entered in the tables with one reference; NULL with
// errno (logged) when it cannot be allocated.
struct pvnd_node *pvnd_policer_create(struct pvnd_control *owner);

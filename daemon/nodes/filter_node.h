// The Filter node: four Ethernet ports between a station's side (port 0)
// and the network (port 1), with a reject port for each side (3 for what
// port 0 brought in, 2 for port 1). Per flow it runs the MAC firewall, the
// IP firewall with connection tracking and NAT, and hands the client's TCP
// segments to port 80 to the captive-portal redirector when the flow has a
// portal URL; the redirector's answer leaves by port 0. Frames that are
// neither IPv4 nor IPv6 (ARP, EAPOL, but also 802.1Q and PPPoE) cross after
// the MAC firewall without IP filtering; filter/macfw.h shows the ACL that
// keeps them out.
//
// The firewalls and the redirector belong to the node and are shared by
// its flows; rule sets and portal rules belong to the flows.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "daemon/core/node.h"
#include "filter/ipfw.h"
#include "scheduler.h"

struct ipfw;
struct ipfw_ruleset;
struct macfw;
struct macfw_ruleset;
struct redirect;
struct rule_impl;

// Ports.
constexpr unsigned PVND_FILTER_CLIENT = 0;
constexpr unsigned PVND_FILTER_NETWORK = 1;
constexpr unsigned PVND_FILTER_REJECT_NETWORK = 2;  // refused frames that came in at port 1
constexpr unsigned PVND_FILTER_REJECT_CLIENT = 3;   // refused frames that came in at port 0

// Milliseconds between two expiry runs of the IP firewall.
constexpr u32 PVND_FILTER_EXPIRY = 1000;

struct pvnd_filter_node {
  struct pvnd_node node;
  u32 timeouts[IPFW_TIMEOUTS];  // IP firewall configuration, seconds
  u32 rate;                     // redirector: packets per second
  u32 burst;                    // redirector: packets at once
  struct macfw *macfw;          // made with the first flow or Tune-MACSet
  struct ipfw *ipfw;            // made with the first flow or Tune-Hostset
  struct redirect *redirect;    // made with the first flow
  struct timer expiry;          // runs ipfw_expire once a second
};

struct pvnd_filter_flow {
  struct pvnd_flow flow;
  struct macfw_ruleset *acl;    // Install-ACL
  struct ipfw_ruleset *rules;   // Install-Rules
  struct rule_impl *portal;     // Install-URL
  struct ipfw_share share;      // the connections its rules track, bounded apart from other flows'
};

// A new Filter node entered in the tables with one reference; NULL with
// errno (logged) when it cannot be allocated.
struct pvnd_node *pvnd_filter_create(struct pvnd_control *owner);

// The node's input operation: a frame of the flow arriving at port.
int pvnd_filter_input(struct pvnd_flow *flow, unsigned port, struct packet *packet);

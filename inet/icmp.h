// ICMP "fragmentation needed" and ICMPv6 "packet too big" errors: building
// them in place over the offending packet, and reading the reports that
// reach a tunnel endpoint's listening sockets.
#pragma once

#include <netinet/in.h>

#include "basetypes.h"
#include "packet.h"

// Smallest MTUs a report may lower a path to.
constexpr u32 INET_MIN_MTU4 = 68;
constexpr u32 INET_MIN_MTU6 = 1280;
// The smallest IPv4 path MTU that a report may set: hosts do not go below
// it (a smaller reported MTU is taken at this floor), so that one forged
// report cannot shrink a path to where TCP and IPv6 inner traffic fail.
constexpr u32 INET_PMTU_FLOOR4 = 552;

// Turn a packet that starts with an IPv4 header into the ICMP destination
// unreachable error, code 4, reporting mtu, from its destination back to its
// source; the quote is the packet's start and the error at most 576 bytes.
// TTL 64, DF when the packet carries the don't-fragment mark. -1 with EINVAL
// (packet unchanged) when no error may be sent about it: a malformed header,
// a fragment other than the first, a source that is not a unicast host, a
// group destination, or an ICMP error packet. The caller then drops it.
int inet_encap_icmp(struct packet *packet, u16 mtu);

// The same as an ICMPv6 packet-too-big error (type 2, hop limit 64) of at
// most 1280 bytes. Refused for an unspecified or multicast source, a
// multicast destination (it would be the error's source) and ICMPv6 errors.
int inet_encap_icmp6(struct packet *packet, u32 mtu);

union inet_sockaddr {
  struct sockaddr sa;
  struct sockaddr_in sin;
  struct sockaddr_in6 sin6;
};

// What a path-MTU report says about one of our datagrams. The quoted
// datagram is one we sent: its source is our endpoint, its destination the
// peer.
struct inet_icmp_report {
  union inet_sockaddr local;  // our endpoint: quoted source address and port
  union inet_sockaddr peer;   // the peer: quoted destination address and port
  u32 mtu;                    // next-hop MTU as reported, at least INET_MIN_MTU4 / INET_MIN_MTU6
  u16 quoted_length;          // the quoted datagram's length by its header
  u8 protocol;                // its upper-layer protocol (after IPv6 extension headers)
  u8 ports;                   // 1 when the ports come from a quoted UDP header, else 0
};

// Parse a message from a raw ICMP socket (outer IPv4 header first) that
// reports fragmentation needed. 0, or -1 with EINVAL when it is not such a
// report, is too short to name our endpoint or gives an MTU below the IPv4
// minimum (none at all included), which no path may have.
int inet_icmp_parse(const void *message, u32 size, struct inet_icmp_report *report);

// Parse a message from a raw ICMPv6 socket (no IPv6 header) that reports
// packet too big; an MTU below the IPv6 minimum is no report either. The
// ports need the quote's UDP header: read at least 56 bytes (more when the
// quote carries extension headers).
int inet_icmp6_parse(const void *message, u32 size, struct inet_icmp_report *report);

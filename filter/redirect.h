// The captive-portal redirector: a stateless TCP responder that answers a
// client's web request, on behalf of any server, with "302 Found" and the
// portal URL, the requested URL carried in its "url" parameter. It turns
// the client's segment into the answer in the same buffer: a SYN+ACK for a
// SYN, and for the segment with the request line the whole HTTP answer with
// FIN. No connection is remembered; the initial sequence number is a keyed
// hash of the addresses and ports, so the request segment can be checked
// against it.
//
// One struct redirect belongs to a Filter node; every flow with a portal URL
// holds one struct rule_impl of it. The counters of the 128-byte TCPIP
// record are kept per rule and for the whole redirector.
#pragma once

#include "basetypes.h"
#include "daemon/catalogue/policy_records.h"
#include "hashtable.h"
#include "mempool.h"
#include "packet.h"

// Defaults and bounds of the configuration.
constexpr u32 REDIRECT_RATE = 30;           // answered packets per second
constexpr u32 REDIRECT_BURST = 100;         // packets at once
constexpr u32 REDIRECT_BURST_MAX = 4294967;  // burst * 1000 fits 32 bits
// The answer's HTTP text is at most this long with the url parameter.
constexpr u32 REDIRECT_ANSWER_MAX = 536;
// Fixed bytes of the HTTP answer around the portal URL, without and with
// the url parameter.
constexpr u32 REDIRECT_ANSWER_FIXED = 53;
constexpr u32 REDIRECT_ANSWER_PARAM = 58;
// The default host text: an IPv6 address in brackets and ":65535".
constexpr u32 REDIRECT_HOST_MAX = 54;

struct redirect_config {
  u32 rate;   // packets per second; 0 counts as 1
  u32 burst;  // packets
};

// A portal URL, shared by the rules that name it.
struct redirect_url {
  struct hashlink link;  // in the redirector's URL table
  u32 refs;              // rules holding it
  u32 length;            // characters, without the NUL
  char text[];           // NUL-terminated
};

struct redirect;

// One flow's portal rule.
struct rule_impl {
  struct tcpip_mib mib;        // this rule's counters
  struct redirect *redirect;   // the redirector it belongs to
  struct redirect_url *url;
  u32 level;                   // leaky bucket, in 1/1000 packets
  u32 last;                    // millisecond clock of the last packet
  u32 seed;                    // key of the sequence-number hash
};

struct redirect {
  struct tcpip_mib mib;        // node-wide counters
  u32 rate;
  u32 burst;
  struct hashtable *urls;      // struct redirect_url by text
  struct mempool *rulepool;    // struct rule_impl
  u32 seed;                    // next rule's seed
  u32 ipid;                    // identification of the next IPv4 answer
};

// A redirector (NULL config: rate 30, burst 100), or NULL with errno.
struct redirect *redirect_create(const struct redirect_config *config);
// The flows' rules must be released first. NULL is ignored.
void redirect_delete(struct redirect *redirect);
// A rule for a non-empty URL, or NULL with errno.
struct rule_impl *redirect_rule_add(struct redirect *redirect, const char *url);
// NULL is ignored.
void redirect_rule_release(struct rule_impl *rule);
static inline const char *redirect_rule_url(const struct rule_impl *rule) { return rule->url->text; }

// Turn a TCP segment of the client, starting with its IP header, into the
// answer addressed back to the client: 0, or -1 when there is none. The
// control block holds the packet's firewall classification or is cleared.
// After -1 the packet may have lost its headers at the front and bytes at
// the end; its data is otherwise as it came. mtu is the flow's MTU towards
// the client (0: unknown): the SYN+ACK's MSS option fits it, what one
// packet buffer holds and the client's own MSS, and its window holds two
// such segments (with neither the MTU nor the client's MSS known it has
// no option).
int redirect_input(struct rule_impl *rule, struct packet *packet, u32 mtu = 0);

// Percent-encode the NUL-terminated text in place: every byte but ASCII
// letters, digits and "-_.~" becomes "%XX". The encoded length; when it
// does not fit capacity with its NUL, the text stays as it is.
u32 urlencode(char *text, u32 capacity);

// Read an HTTP GET request (NUL-terminated in buffer, capacity bytes) and
// write the requested URL over its start: an absolute target as it is,
// else "http://" + the Host header (or, for HTTP/1.0 without one, the
// default host) + the path. Where no URL can be formed, or it would not fit,
// the buffer becomes the empty text. The minor HTTP version, or -1 for
// anything but a GET request line of HTTP/1.x (the buffer then unchanged).
int http_parse_request(char *buffer, u32 capacity, const char *default_host);

/*
 * Supports the control protocol with compile-time layout checks, message sizing, number-to-name
 * lookup, flow ids and text for sockets. The catalogue drives the checks, the size rule and the
 * command names, so a body struct whose size drifts from its entry stops the build. The flow id
 * functions share one layout: bytes 0 to 5 stand for the peer side and bytes 6 to 11 for the
 * client. pvnd_flow_fid picks the builder from a node's ports and peer address, and two frame
 * functions swap the client half into and out of a frame.
 */
#include "daemon/catalogue/ctlmsg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "crypto/sha256.h"
#include "hashtable.h"
#include "text.h"

// ---- Catalogue and body layouts agree ----

namespace {

// Holds for a message of fixed length: the struct fills the fixed part exactly, and count_size 0
// tells portvaned_msg_size that no list follows.
template <typename Body>
constexpr bool body_is(u32 code) {
  const pvnd_msg_desc &d = pvnd_msg_catalogue[code];
  return sizeof(Body) == d.fixed && d.count_size == 0;
}

// Holds for a message that ends in a list. The catalogue counts count_offset from the start of the
// message and offsetof from the start of the body, so the header size is added before comparing.
template <typename Body, typename Element>
constexpr bool list_is(u32 code, size_t count_offset, u8 count_size = 4) {
  const pvnd_msg_desc &d = pvnd_msg_catalogue[code];
  return sizeof(Body) == d.fixed && d.count_offset == PVND_MSG_HEADER_SIZE + count_offset &&
         d.count_size == count_size && d.element_size == sizeof(Element);
}

// portvaned_msg_size reads the count as soon as the fixed part is there, so a count field reaching
// past that part would be read from bytes beyond len.
constexpr bool counts_inside_fixed_part() {
  for (const pvnd_msg_desc &d : pvnd_msg_catalogue)
    if (d.count_size != 0 && d.count_offset + d.count_size > PVND_MSG_HEADER_SIZE + d.fixed)
      return false;
  return true;
}

// A name may have 16 characters at most: anything but the terminator at index 16 fails the check.
constexpr bool names_fit() {
  for (const pvnd_msg_desc &d : pvnd_msg_catalogue)
    for (u32 n = 0; d.name[n] != '\0'; ++n)
      if (n >= 16)
        return false;
  return true;
}

typedef u8 mac_address[6];

}  // namespace

static_assert(counts_inside_fixed_part());
static_assert(names_fit());

static_assert(list_is<pvnd_msg_get_mempool, char>(PVND_MSG_GET_MEMPOOL, offsetof(pvnd_msg_get_mempool, length)));
static_assert(list_is<pvnd_msg_mempool, mempool_site>(PVND_MSG_MEMPOOL, offsetof(pvnd_msg_mempool, num_sites)));
static_assert(list_is<pvnd_msg_mempools, mempool_mib>(PVND_MSG_MEMPOOLS, offsetof(pvnd_msg_mempools, num_pools)));
static_assert(list_is<pvnd_msg_fabric, fabric_port_mib>(PVND_MSG_FABRIC, offsetof(pvnd_msg_fabric, num_ports)));
static_assert(list_is<pvnd_msg_xsk, xsk_mib>(PVND_MSG_XSK, offsetof(pvnd_msg_xsk, num_sockets)));
static_assert(body_is<pvnd_dev_mib>(PVND_MSG_ADD_DEVICE) && body_is<pvnd_dev_mib>(PVND_MSG_NEW_DEVICE) &&
              body_is<pvnd_dev_mib>(PVND_MSG_DELETE_DEVICE) && body_is<pvnd_dev_mib>(PVND_MSG_TUNE_DEVICE));
static_assert(body_is<pvnd_msg_dev_ref>(PVND_MSG_REMOVE_DEVICE) && body_is<pvnd_msg_dev_ref>(PVND_MSG_GET_DEVICE));
static_assert(list_is<pvnd_msg_devices, pvnd_dev_mib>(PVND_MSG_DEVICES, offsetof(pvnd_msg_devices, num_mibs)));
// sizeof alone misses a field that moved within an unchanged total, so offsets are pinned as well.
static_assert(offsetof(pvnd_msg_devices, mibs) == 8);
static_assert(body_is<pvnd_sock_mib>(PVND_MSG_ADD_SOCKET) && body_is<pvnd_sock_mib>(PVND_MSG_NEW_SOCKET) &&
              body_is<pvnd_sock_mib>(PVND_MSG_DELETE_SOCKET));
static_assert(body_is<pvnd_sockaddr>(PVND_MSG_REMOVE_SOCKET) && body_is<pvnd_sockaddr>(PVND_MSG_GET_SOCKET));
static_assert(list_is<pvnd_msg_sockets, pvnd_sock_mib>(PVND_MSG_SOCKETS, offsetof(pvnd_msg_sockets, num_mibs)));
static_assert(offsetof(pvnd_msg_sockets, mibs) == 8);
static_assert(list_is<pvnd_msg_add_node, pvnd_chain_link>(PVND_MSG_ADD_NODE, offsetof(pvnd_msg_add_node, num_links)));
static_assert(offsetof(pvnd_msg_add_node, links) == 348);
static_assert(body_is<pvnd_node_mib>(PVND_MSG_NEW_NODE) && body_is<pvnd_node_mib>(PVND_MSG_DELETE_NODE));
static_assert(body_is<pvnd_msg_node_ref>(PVND_MSG_REMOVE_NODE) && body_is<pvnd_msg_node_ref>(PVND_MSG_GET_NODE));
static_assert(list_is<pvnd_msg_nodes, pvnd_node_mib>(PVND_MSG_NODES, offsetof(pvnd_msg_nodes, num_mibs)));
static_assert(offsetof(pvnd_msg_nodes, mibs) == 8);
static_assert(body_is<pvnd_flow_mib>(PVND_MSG_ADD_FLOW) && body_is<pvnd_flow_mib>(PVND_MSG_NEW_FLOW) &&
              body_is<pvnd_flow_mib>(PVND_MSG_DELETE_FLOW) && body_is<pvnd_flow_mib>(PVND_MSG_TUNE_FLOW));
static_assert(body_is<pvnd_fid>(PVND_MSG_REMOVE_FLOW) && body_is<pvnd_fid>(PVND_MSG_GET_FLOW) &&
              body_is<pvnd_fid>(PVND_MSG_GET_GROUPS));
static_assert(list_is<pvnd_msg_flows, pvnd_flow_mib>(PVND_MSG_FLOWS, offsetof(pvnd_msg_flows, num_mibs)));
static_assert(offsetof(pvnd_msg_flows, mibs) == 8);
static_assert(list_is<pvnd_msg_tune_groups, mac_address>(PVND_MSG_TUNE_GROUPS, offsetof(pvnd_msg_tune_groups, num_groups)));
static_assert(list_is<pvnd_msg_macs, mac_address>(PVND_MSG_GROUPS, offsetof(pvnd_msg_macs, num_macs)));
static_assert(list_is<pvnd_msg_macs, mac_address>(PVND_MSG_MACSET, offsetof(pvnd_msg_macs, num_macs)));
static_assert(body_is<pvnd_msg_port_packet>(PVND_MSG_INPUT) && body_is<pvnd_msg_port_packet>(PVND_MSG_OUTPUT) &&
              body_is<pvnd_msg_port_packet>(PVND_MSG_DROP));
static_assert(offsetof(pvnd_msg_port_packet, fid) == 4 && offsetof(pvnd_msg_port_packet, port) == 16 &&
              offsetof(pvnd_msg_port_packet, encap) == 17 && offsetof(pvnd_msg_port_packet, priority) == 18);
static_assert(body_is<pvnd_msg_dev_packet>(PVND_MSG_DIVERT) && body_is<pvnd_msg_dev_packet>(PVND_MSG_RECEIVE) &&
              body_is<pvnd_msg_dev_packet>(PVND_MSG_TRANSMIT));
static_assert(offsetof(pvnd_msg_dev_packet, encap) == 4 && offsetof(pvnd_msg_dev_packet, priority) == 5);
static_assert(body_is<pvnd_msg_node_ref>(PVND_MSG_GET_CHAIN));
static_assert(list_is<pvnd_msg_chain, pvnd_chain_link>(PVND_MSG_CHAIN, offsetof(pvnd_msg_chain, num_links)));
static_assert(body_is<pvnd_msg_dev_ref>(PVND_MSG_GET_INET));
static_assert(body_is<pvnd_msg_tune_inet>(PVND_MSG_TUNE_INET) && offsetof(pvnd_msg_tune_inet, params) == 4);
static_assert(body_is<pvnd_msg_inet>(PVND_MSG_INET) && offsetof(pvnd_msg_inet, stats4) == 8 &&
              offsetof(pvnd_msg_inet, stats6) == 120);
static_assert(body_is<pvnd_msg_object_ref>(PVND_MSG_GET_PHY) && body_is<pvnd_msg_object_ref>(PVND_MSG_GET_LMAC));
static_assert(body_is<pvnd_msg_tune_phy>(PVND_MSG_TUNE_PHY) && offsetof(pvnd_msg_tune_phy, phy) == 4);
static_assert(body_is<dot11_phy_mib>(PVND_MSG_PHY));
static_assert(body_is<pvnd_msg_tune_lmac>(PVND_MSG_TUNE_LMAC) && offsetof(pvnd_msg_tune_lmac, lmac) == 8);
static_assert(body_is<dot11_lmac_mib>(PVND_MSG_LMAC));
static_assert(body_is<pvnd_msg_node_ref>(PVND_MSG_GET_TEMPLATE));
static_assert(list_is<pvnd_msg_tune_template, u8>(PVND_MSG_TUNE_TEMPLATE, offsetof(pvnd_msg_tune_template, length)));
static_assert(list_is<pvnd_msg_template, u8>(PVND_MSG_TEMPLATE, offsetof(pvnd_msg_template, length)));
static_assert(body_is<pvnd_msg_node_ref>(PVND_MSG_GET_HMAC));
static_assert(body_is<pvnd_msg_tune_hmac>(PVND_MSG_TUNE_HMAC) && offsetof(pvnd_msg_tune_hmac, hmac) == 8);
static_assert(body_is<dot11_hmac_mib>(PVND_MSG_HMAC));
static_assert(body_is<pvnd_msg_node_ref>(PVND_MSG_GET_IPFW));
static_assert(body_is<pvnd_msg_tune_ipfw>(PVND_MSG_TUNE_IPFW) && offsetof(pvnd_msg_tune_ipfw, config) == 4);
static_assert(body_is<ipfw_config>(PVND_MSG_IPFW));
static_assert(body_is<pvnd_msg_set_ref>(PVND_MSG_GET_MACSET) && body_is<pvnd_msg_set_ref>(PVND_MSG_GET_HOSTSET));
static_assert(body_is<pvnd_msg_tune_macset>(PVND_MSG_TUNE_MACSET) && offsetof(pvnd_msg_tune_macset, mac) == 8);
static_assert(list_is<pvnd_msg_tune_hostset, char>(PVND_MSG_TUNE_HOSTSET, offsetof(pvnd_msg_tune_hostset, length)));
static_assert(list_is<pvnd_msg_hostset, ipfw_hostset_entry>(PVND_MSG_HOSTSET, offsetof(pvnd_msg_hostset, num_entries)));
static_assert(body_is<pvnd_msg_node_ref>(PVND_MSG_GET_TRACKING));
static_assert(list_is<pvnd_msg_tracking, ipfw_conn_record>(PVND_MSG_TRACKING, offsetof(pvnd_msg_tracking, num_conns)));
static_assert(body_is<pvnd_msg_node_ref>(PVND_MSG_GET_TCPIP));
static_assert(body_is<tcpip_mib>(PVND_MSG_TCPIP));
static_assert(body_is<pvnd_msg_flow_ref>(PVND_MSG_GET_LSTA) && offsetof(pvnd_msg_flow_ref, fid) == 4);
static_assert(body_is<pvnd_msg_tune_lsta>(PVND_MSG_TUNE_LSTA) && offsetof(pvnd_msg_tune_lsta, lsta) == 16);
static_assert(body_is<dot11_lsta_mib>(PVND_MSG_LSTA));
static_assert(body_is<pvnd_msg_flow_ref>(PVND_MSG_GET_HSTA));
static_assert(body_is<dot11_hsta_mib>(PVND_MSG_HSTA));
static_assert(body_is<pvnd_msg_associate>(PVND_MSG_ASSOCIATE) && offsetof(pvnd_msg_associate, assoc) == 16);
static_assert(body_is<pvnd_msg_reason>(PVND_MSG_DISASSOCIATE) && offsetof(pvnd_msg_reason, reason) == 16);
// The key length is a one-byte count, the one list here that overrides the default of 4.
static_assert(list_is<pvnd_msg_install_key, u8>(PVND_MSG_INSTALL_KEY, offsetof(pvnd_msg_install_key, key_length), 1));
static_assert(offsetof(pvnd_msg_install_key, suite) == 16 && offsetof(pvnd_msg_install_key, key_index) == 20);
static_assert(body_is<pvnd_msg_flow_ref>(PVND_MSG_ACTIVATE_KEY));
static_assert(body_is<pvnd_msg_key_ref>(PVND_MSG_REMOVE_KEY) && body_is<pvnd_msg_key_ref>(PVND_MSG_GET_KEY_TSC));
static_assert(body_is<pvnd_msg_key_tsc>(PVND_MSG_KEY_TSC));
static_assert(body_is<pvnd_msg_flow_ref>(PVND_MSG_GET_QUOTA));
static_assert(body_is<pvnd_msg_install_quota>(PVND_MSG_INSTALL_QUOTA) && offsetof(pvnd_msg_install_quota, quotas) == 16);
static_assert(body_is<pvnd_msg_quota>(PVND_MSG_QUOTA));
static_assert(body_is<pvnd_msg_flow_ref>(PVND_MSG_GET_ACL));
static_assert(list_is<pvnd_msg_install_acl, macfw_rulespec>(PVND_MSG_INSTALL_ACL, offsetof(pvnd_msg_install_acl, num_rules)));
static_assert(list_is<pvnd_msg_acl, macfw_rulespec>(PVND_MSG_ACL, offsetof(pvnd_msg_acl, num_rules)));
static_assert(body_is<pvnd_msg_flow_ref>(PVND_MSG_GET_RULES));
static_assert(list_is<pvnd_msg_install_rules, ipfw_rulespec>(PVND_MSG_INSTALL_RULES,
                                                            offsetof(pvnd_msg_install_rules, num_rules)));
static_assert(list_is<pvnd_msg_rules, ipfw_rulespec>(PVND_MSG_RULES, offsetof(pvnd_msg_rules, num_rules)));
static_assert(body_is<pvnd_msg_flow_ref>(PVND_MSG_GET_URL));
static_assert(list_is<pvnd_msg_install_url, char>(PVND_MSG_INSTALL_URL, offsetof(pvnd_msg_install_url, length)));
static_assert(list_is<pvnd_msg_url, char>(PVND_MSG_URL, offsetof(pvnd_msg_url, length)));
static_assert(body_is<pvnd_msg_dev_ref>(PVND_MSG_CHANNEL_SWITCH));
static_assert(body_is<pvnd_msg_flow_ref>(PVND_MSG_ASSOCIATED) && body_is<pvnd_msg_reason>(PVND_MSG_DISASSOCIATED) &&
              body_is<pvnd_msg_flow_ref>(PVND_MSG_MIC_FAILURE) && body_is<pvnd_msg_flow_ref>(PVND_MSG_QUOTA_REACHED));
static_assert(sizeof(portvaned_msg) == PVND_MSG_HEADER_SIZE + 480);

// ---- Size rule ----

size_t portvaned_msg_size(const struct portvaned_msg *msg, size_t len) {
  // The answer grows as bytes arrive: the bare header until the code can be read, then header plus
  // fixed part, and the list too once len covers the count. While the fixed part is incomplete the
  // result is larger than len, so the caller has to ask again with more bytes.
  if (len < sizeof msg->code)
    return PVND_MSG_HEADER_SIZE;
  u32 code = msg->code.get();
  // An unknown code has no catalogue entry to index, so it counts as a bare header.
  if (code >= PVND_MSG_CODES)
    return PVND_MSG_HEADER_SIZE;
  const pvnd_msg_desc &d = pvnd_msg_catalogue[code];
  u64 size = PVND_MSG_HEADER_SIZE + d.fixed;
  if (d.count_size != 0 && len >= size) {
    const u8 *at = reinterpret_cast<const u8 *>(msg) + d.count_offset;
    u64 count;
    if (d.count_size == 1) {
      count = at[0];
    } else {
      be32 field;
      memcpy(&field, at, sizeof field);
      count = field.get();
    }
    // At most 2^32 x 528 plus the fixed part: no 64-bit wrap.
    size += count * d.element_size;
  }
  // Where size_t has 32 bits, a large count can exceed it; the clamp keeps a wrapped, small size
  // from passing for a complete message.
  return size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size);
}

// Clears only the bytes that pvnd_msg_fixed_size gives for the code, so list elements behind them
// keep their old content and the caller must fill them. The code is set after the memset, which
// would otherwise wipe it.
struct portvaned_msg *pvnd_msg_init(struct portvaned_msg *msg, u32 code) {
  memset(msg, 0, pvnd_msg_fixed_size(code));
  msg->code.set(code);
  return msg;
}

// ---- Names ----

namespace {

template <size_t N>
const char *name_of(const char *const (&names)[N], u32 number, const char *unknown) {
  return number < N ? names[number] : unknown;
}

constexpr const char *encap_names[] = {"", "IEEE 802.11", "Radiotap", "Ethernet", "IP"};
constexpr const char *proto_names[] = {"Unspec", "802.11/UDP", "802.3/VXLAN", "802.3/Geneve", "802.3/GRE"};
constexpr const char *type_names[] = {"Null",   "Radio", "Service", "Station", "Policer", "Shaper",   "Tunnel",
                                      "Geneve", "VXLAN", "GRE",     "PMTU",    "Filter",  "Breakout", "Route"};
constexpr const char *event_names[] = {"Input", "Output", "Drop", "Divert", "Update", "Delete", "Private"};
// Names are found by position. These asserts catch a missing or extra name but not two in the
// wrong order, so a new one must go at the index of its number.
static_assert(ARRAY_SIZE(type_names) == PVND_NODE_TYPES);
static_assert(ARRAY_SIZE(event_names) == PORTVANED_EVENTS);

}  // namespace

const char *pvnd_encap_name(u32 encap) { return name_of(encap_names, encap, "Unknown encap"); }
const char *pvnd_proto_name(u32 proto) { return name_of(proto_names, proto, "Unknown proto"); }
const char *pvnd_type_name(u32 type) { return name_of(type_names, type, "Unknown type"); }
const char *pvnd_event_name(u32 event) { return name_of(event_names, event, "Unknown event type"); }

// The fallback text has 23 characters, more than the 16 that names_fit allows a catalogue name, so
// a buffer or column sized for 16 does not hold it.
const char *pvnd_command_name(u32 code) {
  return code < PVND_MSG_CODES ? pvnd_msg_catalogue[code].name : "Unknown control command";
}

// ---- Flow id ----

char *pvnd_fid_format(const struct pvnd_fid *fid, char *buffer, size_t size) {
  if (size != 0)
    snprintf(buffer, size, PVND_FID_FMT, PVND_FID_ARGS(*fid));
  return buffer;
}

namespace {

// The lowest bit of the first byte marks a group address, which covers multicast and broadcast
// alike.
bool is_group(const u8 *mac) { return (mac[0] & 0x01) != 0; }

// Client half: the client MAC, or for a group client 0x03, 0x00 and value.
void fid_client_half(struct pvnd_fid *out, const u8 *client, u32 value) {
  if (!is_group(client)) {
    memcpy(out->bytes + 6, client, 6);
    return;
  }
  // 0x03 is the group bit plus the locally administered bit, so this half still passes is_group.
  // All group clients with the same value share one half, whichever group they name.
  out->bytes[6] = 0x03;
  out->bytes[7] = 0x00;
  be32 v = be32::of(value);
  memcpy(out->bytes + 8, v.bytes, 4);
}

}  // namespace

// second must not point at the first six bytes of out, which are overwritten before it is read.
void pvnd_fid_macs(struct pvnd_fid *out, const u8 *first, const u8 *second) {
  memcpy(out->bytes, first, 6);
  memcpy(out->bytes + 6, second, 6);
}

// For a unicast client the second half is the first six bytes of SHA-256 over bssid and client, so
// the same pair gives the same id again, while the client gets another half under another bssid.
// value counts for group clients only.
void pvnd_fid_derive(struct pvnd_fid *out, const u8 *bssid, const u8 *client, u32 value) {
  u8 peer[6];
  memcpy(peer, bssid, 6);  // bssid may be out itself
  if (is_group(client)) {
    fid_client_half(out, client, value);
  } else {
    struct sha256_ctx ctx;
    u8 digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, bssid, 6);
    sha256_update(&ctx, client, 6);
    sha256_final(&ctx, digest);
    // Set the locally administered bit and clear the group bit, so the half reads as a unicast MAC
    // and cannot equal a group client's half: 0x4d becomes 0x4e.
    digest[0] = static_cast<u8>((digest[0] | 0x02) & ~0x01);
    memcpy(out->bytes + 6, digest, 6);
  }
  // Written from the saved copy, because memcpy may not copy out onto itself.
  memcpy(out->bytes, peer, 6);
}

// The four address bytes fit whole behind 0x02 and the protocol, so different peers or protocols
// give different ids. The leading 0x02 makes the first half look like a locally administered
// unicast MAC.
void pvnd_fid_inet(struct pvnd_fid *out, const u8 *client, const u8 *ipv4_address, u8 protocol, u32 value) {
  out->bytes[0] = 0x02;
  out->bytes[1] = protocol;
  memcpy(out->bytes + 2, ipv4_address, 4);
  fid_client_half(out, client, value);
}

// Sixteen address bytes cannot fit into four, so each half of the address is hashed and the
// results are folded; two peers can therefore share an id. With h1 = 0x11112222 and h2 =
// 0x33334444, high is 0x1111 and low is 0x3333 ^ 0x2222 = 0x1111. The protocol enters through the
// hashes, and byte 1 stays 0.
void pvnd_fid_inet6(struct pvnd_fid *out, const u8 *client, const u8 *ipv6_address, u8 protocol, u32 value) {
  u32 h1 = hash_murmur3(ipv6_address, 8, protocol);
  u32 h2 = hash_murmur3(ipv6_address + 8, 8, protocol);
  be16 high = be16::of(static_cast<u16>(h1 >> 16));
  be16 low = be16::of(static_cast<u16>((h2 >> 16) ^ (h1 & 0xffff)));
  out->bytes[0] = 0x02;
  out->bytes[1] = 0x00;
  memcpy(out->bytes + 2, high.bytes, 2);
  memcpy(out->bytes + 4, low.bytes, 2);
  fid_client_half(out, client, value);
}

// Builds the flow id for a client of this node and returns 0, or -1 with errno set to EINVAL and
// out untouched. A protocol of 0 leaves the choice to the node's IP ports; with no such port it
// becomes PVND_PROTO_UNSPEC.
int pvnd_flow_fid(struct pvnd_fid *out, const struct pvnd_node_mib *node, const u8 *client, u8 protocol) {
  int chosen = -1;
  for (const struct pvnd_port_mib &port : node->ports) {
    if (pvnd_port_encap(port) != PVND_ENCAP_IP)
      continue;
    int proto = pvnd_port_proto(port);
    if (protocol != 0) {
      if (proto == protocol) {
        chosen = proto;
        break;
      }
    } else if (chosen < 0) {
      chosen = proto;
    } else if (proto != chosen) {
      // With no protocol given, the IP ports must agree: 2 and 2 give 2, but 2 and 3 leave no
      // single answer.
      errno = EINVAL;
      return -1;
    }
  }
  if (protocol != 0)
    chosen = protocol;
  else if (chosen < 0)
    chosen = PVND_PROTO_UNSPEC;

  u32 index = node->index.get();
  // These ids come from the node's bssid, so the peer address is not looked at.
  if (chosen == PVND_PROTO_UNSPEC || chosen == PVND_PROTO_DOT11_UDP) {
    pvnd_fid_derive(out, node->bssid, client, index);
    return 0;
  }
  // Higher protocol numbers, and peers that are neither IPv4 nor IPv6, fall through to EINVAL.
  if (chosen <= PVND_PROTO_GRE) {
    auto proto = static_cast<u8>(chosen);
    if (node->peer.sa.sa_family == AF_INET) {
      pvnd_fid_inet(out, client, reinterpret_cast<const u8 *>(&node->peer.sin.sin_addr), proto, index);
      return 0;
    }
    if (node->peer.sa.sa_family == AF_INET6) {
      pvnd_fid_inet6(out, client, node->peer.sin6.sin6_addr.s6_addr, proto, index);
      return 0;
    }
  }
  errno = EINVAL;
  return -1;
}

// Replaces the client's address in an 802.11 header with the client half of the flow id. Offsets 4
// and 10 are the first two address fields. If the first does not match, the second is overwritten
// without a check, so the caller must know that the address is in one of them and that the frame
// has at least 16 bytes.
void pvnd_fid_addr_to_tunnel(const struct pvnd_fid *fid, const u8 *address, u8 *frame) {
  if (is_group(address))
    return;
  u8 *target = memcmp(frame + 4, address, 6) == 0 ? frame + 4 : frame + 10;
  memcpy(target, fid->bytes + 6, 6);
}

// Reverses pvnd_fid_addr_to_tunnel, so it searches for the flow id's half and puts the real
// address back. Group addresses are left alone in both directions.
void pvnd_fid_addr_from_tunnel(const struct pvnd_fid *fid, const u8 *address, u8 *frame) {
  if (is_group(address))
    return;
  u8 *target = memcmp(frame + 4, fid->bytes + 6, 6) == 0 ? frame + 4 : frame + 10;
  memcpy(target, address, 6);
}

// Maps all group addresses to one key, so they share a single lookup entry. The result points
// either to static storage or to the caller's own mac, and in the second case is valid only as
// long as that is.
const u8 *pvnd_mac_key(const u8 *mac) {
  static constexpr u8 group_key[6] = {0x01, 0, 0, 0, 0, 0};
  return is_group(mac) ? group_key : mac;
}

// ---- Chain links ----

void pvnd_chain_links_sort(struct pvnd_chain_link *links, size_t count) {
  // Turn each link so that the lower node comes first, moving the ports along with their nodes:
  // node 7 port 1 to node 3 port 2 becomes node 3 port 2 to node 7 port 1. This must precede the
  // sort, so that a link described from either end gets the same key.
  for (size_t i = 0; i < count; ++i) {
    struct pvnd_chain_link &l = links[i];
    if (l.node_a.get() > l.node_b.get()) {
      std::swap(l.node_a, l.node_b);
      std::swap(l.port_a, l.port_b);
    }
  }
  auto key = [](const struct pvnd_chain_link &l) {
    return std::tuple(l.node_a.get(), l.port_a, l.node_b.get(), l.port_b);
  };
  std::sort(links, links + count,
            [&](const struct pvnd_chain_link &a, const struct pvnd_chain_link &b) { return key(a) < key(b); });
}

// ---- Socket addresses ----

union pvnd_sockaddr *pvnd_sockaddr_normalize(union pvnd_sockaddr *address, u8 protocol) {
  // GRE has no ports, so the port field gets the fixed value 47, the GRE protocol number. Two GRE
  // addresses that differed only in that field are then equal; other families stay as they are.
  if (protocol != PVND_PROTO_GRE)
    return address;
  if (address->sa.sa_family == AF_INET)
    address->sin.sin_port = htons(IPPROTO_GRE);
  else if (address->sa.sa_family == AF_INET6)
    address->sin6.sin6_port = htons(IPPROTO_GRE);
  return address;
}

u8 pvnd_proto_ipproto(u8 protocol) { return protocol == PVND_PROTO_GRE ? IPPROTO_GRE : IPPROTO_UDP; }

namespace {

// snprintf after the text already in buffer, cut to the buffer size.
__attribute__((format(printf, 3, 4))) void append(char *buffer, size_t size, const char *format, ...) {
  // Stop when no character fits beside the terminator. With size 8, a text of 7 gets nothing more,
  // and a text of 5 gets at most two characters.
  size_t have = strnlen(buffer, size);
  if (have + 1 >= size)
    return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(buffer + have, size - have, format, ap);
  va_end(ap);
}

const char *link_type_name(u16 type) {
  // These are the Linux ARPHRD_ hardware type numbers.
  switch (type) {
    case 772:
      return "Loopback";
    case 803:
      return "Radiotap";
    case 1:
      return "Ethernet";
    default:
      return "Unknown";
  }
}

}  // namespace

char *pvnd_sock_describe(const struct pvnd_sock_mib *socket, char *buffer, size_t size) {
  if (size == 0)
    return buffer;
  // append looks for the end of the existing text, so the buffer must start out terminated.
  buffer[0] = '\0';
  // The precision stops the read at the end of the field, so a name that fills it needs no
  // terminator.
  append(buffer, size, "%.*s ", static_cast<int>(sizeof socket->ifname), socket->ifname);
  const union pvnd_sockaddr &addr = socket->addr;
  switch (addr.sa.sa_family) {
    case AF_PACKET: {
      u16 type;
      // Byte 8 of a Linux sockaddr_ll is sll_hatype, in host order.
      memcpy(&type, addr.bytes + 8, sizeof type);
      append(buffer, size, "%s", link_type_name(type));
      break;
    }
    case AF_XDP: {
      u32 queue;
      // Byte 8 of a sockaddr_xdp is sxdp_queue_id.
      memcpy(&queue, addr.bytes + 8, sizeof queue);
      append(buffer, size, "XDP queue %u", queue);
      break;
    }
    case AF_INET:
    case AF_INET6: {
      char text[64];
      // For GRE the port field carries no real port, so it is left out of the text.
      u32 flags = socket->proto == PVND_PROTO_GRE ? SOCKADDR_FORMAT_NOPORT : 0;
      sockaddr_format(&addr.sa, flags, text, sizeof text);
      append(buffer, size, "inet %s proto %s", text, pvnd_proto_name(socket->proto));
      break;
    }
    default:
      break;
  }
  return buffer;
}

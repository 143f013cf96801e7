// RADIUS packets and attributes (RFC 2865, 2866, 5176): the header, the
// codes and attribute types the client uses, the attribute walker that every
// reader goes through, the builders that append attributes, and the names of
// attributes for log lines.
#pragma once

#include <cstddef>

#include "basetypes.h"
#include "packet.h"

// Packet codes.
enum radius_code : u8 {
  RADIUS_ACCESS_REQUEST = 1,
  RADIUS_ACCESS_ACCEPT = 2,
  RADIUS_ACCESS_REJECT = 3,
  RADIUS_ACCOUNTING_REQUEST = 4,
  RADIUS_ACCOUNTING_RESPONSE = 5,
  RADIUS_ACCESS_CHALLENGE = 11,
  RADIUS_STATUS_SERVER = 12,
  RADIUS_DISCONNECT_REQUEST = 40,
  RADIUS_DISCONNECT_ACK = 41,
  RADIUS_DISCONNECT_NAK = 42,
  RADIUS_COA_REQUEST = 43,
  RADIUS_COA_ACK = 44,
  RADIUS_COA_NAK = 45,
};

// Attribute types.
enum radius_attr_type : u8 {
  RADIUS_USER_NAME = 1,
  RADIUS_NAS_IP_ADDRESS = 4,
  RADIUS_SERVICE_TYPE = 6,
  RADIUS_FRAMED_IP_ADDRESS = 8,
  RADIUS_FILTER_ID = 11,
  RADIUS_REPLY_MESSAGE = 18,
  RADIUS_STATE = 24,
  RADIUS_CLASS = 25,
  RADIUS_VENDOR_SPECIFIC = 26,
  RADIUS_SESSION_TIMEOUT = 27,
  RADIUS_TERMINATION_ACTION = 29,
  RADIUS_CALLED_STATION_ID = 30,
  RADIUS_CALLING_STATION_ID = 31,
  RADIUS_NAS_IDENTIFIER = 32,
  RADIUS_PROXY_STATE = 33,
  RADIUS_ACCT_STATUS_TYPE = 40,
  RADIUS_ACCT_DELAY_TIME = 41,
  RADIUS_ACCT_INPUT_OCTETS = 42,
  RADIUS_ACCT_OUTPUT_OCTETS = 43,
  RADIUS_ACCT_SESSION_ID = 44,
  RADIUS_ACCT_AUTHENTIC = 45,
  RADIUS_ACCT_SESSION_TIME = 46,
  RADIUS_ACCT_INPUT_PACKETS = 47,
  RADIUS_ACCT_OUTPUT_PACKETS = 48,
  RADIUS_ACCT_TERMINATE_CAUSE = 49,
  RADIUS_ACCT_MULTI_SESSION_ID = 50,
  RADIUS_ACCT_LINK_COUNT = 51,
  RADIUS_ACCT_INPUT_GIGAWORDS = 52,
  RADIUS_ACCT_OUTPUT_GIGAWORDS = 53,
  RADIUS_EVENT_TIMESTAMP = 55,
  RADIUS_NAS_PORT_TYPE = 61,
  RADIUS_TUNNEL_TYPE = 64,
  RADIUS_TUNNEL_MEDIUM_TYPE = 65,
  RADIUS_TUNNEL_CLIENT_ENDPOINT = 66,
  RADIUS_TUNNEL_SERVER_ENDPOINT = 67,
  RADIUS_EAP_MESSAGE = 79,
  RADIUS_MESSAGE_AUTHENTICATOR = 80,
  RADIUS_TUNNEL_PRIVATE_GROUP_ID = 81,
  RADIUS_ACCT_INTERIM_INTERVAL = 85,
  RADIUS_CHARGEABLE_USER_IDENTITY = 89,
  RADIUS_NAS_FILTER_RULE = 92,
  RADIUS_NAS_IPV6_ADDRESS = 95,
  RADIUS_FRAMED_IPV6_PREFIX = 97,
  RADIUS_ERROR_CAUSE = 101,
  RADIUS_FRAMED_IPV6_ADDRESS = 168,
  RADIUS_MOBILITY_DOMAIN_ID = 177,
  RADIUS_WLAN_REASON_CODE = 185,
  RADIUS_WLAN_PAIRWISE_CIPHER = 186,
  RADIUS_WLAN_GROUP_CIPHER = 187,
  RADIUS_WLAN_AKM_SUITE = 188,
  RADIUS_WLAN_RF_BAND = 190,
};

// Highest attribute type that the dictionary names.
constexpr u32 RADIUS_DICT_MAX = 190;

// Vendors and their attribute types.
constexpr u32 RADIUS_VENDOR_MICROSOFT = 311;
constexpr u8 RADIUS_MS_MPPE_SEND_KEY = 16;
constexpr u8 RADIUS_MS_MPPE_RECV_KEY = 17;
constexpr u32 RADIUS_VENDOR_WISPR = 14122;
constexpr u8 RADIUS_WISPR_REDIRECTION_URL = 4;
constexpr u8 RADIUS_WISPR_BANDWIDTH_MAX_UP = 7;
constexpr u8 RADIUS_WISPR_BANDWIDTH_MAX_DOWN = 8;
// The system's own vendor: the enterprise number set aside for documentation
// until the system has one of its own.
constexpr u32 RADIUS_VENDOR_TERVALY = 32473;
constexpr u8 RADIUS_TERVALY_REDIRECTION_URL = 1;
constexpr u8 RADIUS_TERVALY_MAX_BANDWIDTH_UP = 2;
constexpr u8 RADIUS_TERVALY_MAX_BANDWIDTH_DOWN = 3;
constexpr u8 RADIUS_TERVALY_MAX_VOLUME_UP = 4;
constexpr u8 RADIUS_TERVALY_MAX_VOLUME_DOWN = 5;
constexpr u8 RADIUS_TERVALY_CAPTIVE_PORTAL = 6;

// Service-Type values.
constexpr u8 RADIUS_SERVICE_CALL_CHECK = 10;
constexpr u8 RADIUS_SERVICE_AUTHORIZE_ONLY = 17;

// Acct-Status-Type values.
constexpr u32 RADIUS_ACCT_START = 1;
constexpr u32 RADIUS_ACCT_STOP = 2;
constexpr u32 RADIUS_ACCT_INTERIM_UPDATE = 3;

// Acct-Authentic values.
constexpr u32 RADIUS_AUTHENTIC_RADIUS = 1;
constexpr u32 RADIUS_AUTHENTIC_LOCAL = 2;
constexpr u32 RADIUS_AUTHENTIC_REMOTE = 3;

// Acct-Terminate-Cause values that the client itself uses.
constexpr u16 RADIUS_TERM_USER_REQUEST = 1;
constexpr u16 RADIUS_TERM_LOST_CARRIER = 2;
constexpr u16 RADIUS_TERM_IDLE_TIMEOUT = 4;
constexpr u16 RADIUS_TERM_SESSION_TIMEOUT = 5;
constexpr u16 RADIUS_TERM_ADMIN_RESET = 6;
constexpr u16 RADIUS_TERM_NAS_REQUEST = 10;
constexpr u16 RADIUS_TERM_REAUTHENTICATION_FAILURE = 20;

// Error-Cause values (RFC 5176).
constexpr u16 RADIUS_ERROR_UNSUPPORTED_ATTRIBUTE = 401;
constexpr u16 RADIUS_ERROR_MISSING_ATTRIBUTE = 402;
constexpr u16 RADIUS_ERROR_NAS_IDENTIFICATION_MISMATCH = 403;
constexpr u16 RADIUS_ERROR_INVALID_REQUEST = 404;
constexpr u16 RADIUS_ERROR_UNSUPPORTED_SERVICE = 405;
constexpr u16 RADIUS_ERROR_UNSUPPORTED_EXTENSION = 406;
constexpr u16 RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE = 407;
constexpr u16 RADIUS_ERROR_SESSION_NOT_FOUND = 503;
constexpr u16 RADIUS_ERROR_SESSION_NOT_REMOVABLE = 504;
constexpr u16 RADIUS_ERROR_RESOURCES_UNAVAILABLE = 506;
constexpr u16 RADIUS_ERROR_REQUEST_INITIATED = 507;

// Tunnel attribute values (RFC 2868, 3580).
constexpr u32 RADIUS_TUNNEL_VLAN = 13;
constexpr u32 RADIUS_TUNNEL_MEDIUM_802 = 6;

// The fixed header of every packet.
struct radius_hdr {
  u8 code;                // RADIUS_*
  u8 identifier;          // matches replies to requests
  u16 length;             // whole packet, big-endian
  u8 authenticator[16];   // request or response authenticator
};
static_assert(sizeof(struct radius_hdr) == 20);
static_assert(offsetof(struct radius_hdr, identifier) == 1);
static_assert(offsetof(struct radius_hdr, length) == 2);
static_assert(offsetof(struct radius_hdr, authenticator) == 4);

constexpr u32 RADIUS_HDR_SIZE = 20;
constexpr u32 RADIUS_MAX_PACKET = 4096;
constexpr u32 RADIUS_MAX_VALUE = 253;

// Attribute header; the value follows.
struct radius_attr {
  u8 type;
  u8 length;  // including these two bytes
};
static_assert(sizeof(struct radius_attr) == 2);

// Vendor-Specific value: vendor, then one sub-attribute.
struct radius_vsa {
  u8 vendor[4];      // big-endian
  u8 vendor_type;
  u8 vendor_length;  // including vendor_type and vendor_length
};
static_assert(sizeof(struct radius_vsa) == 6);

static inline struct radius_hdr *radius_hdr_of(struct packet *p) {
  return reinterpret_cast<struct radius_hdr *>(p->data);
}
static inline const struct radius_hdr *radius_hdr_of(const struct packet *p) {
  return reinterpret_cast<const struct radius_hdr *>(p->data);
}
u16 radius_length(const struct packet *p);
void radius_set_length(struct packet *p, u16 length);

static inline u32 radius_get_u32(const u8 *p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}
static inline void radius_put_u32(u8 *p, u32 value) {
  p[0] = static_cast<u8>(value >> 24);
  p[1] = static_cast<u8>(value >> 16);
  p[2] = static_cast<u8>(value >> 8);
  p[3] = static_cast<u8>(value);
}

// ---- Walking attributes ----

// The attribute bytes of a packet: from offset 20 to the smaller of the
// header's length and the packet's (an empty range for a short packet).
struct radius_attrs {
  const u8 *begin;
  const u8 *end;
};
struct radius_attrs radius_attrs_of(const struct packet *p);

// The attribute after cursor (NULL = the first), or NULL when the rest holds
// no complete attribute: the walk stops at an attribute shorter than 2 bytes
// or longer than what remains.
const u8 *radius_attr_next(const struct radius_attrs *attrs, const u8 *cursor);

#define radius_foreach_attr(attr, attrs) \
  for (const u8 *attr = radius_attr_next((attrs), nullptr); attr; attr = radius_attr_next((attrs), attr))

// The Vendor-Specific attribute's vendor and its first sub-attribute's type
// and value, or -1 when the attribute is no well-formed Vendor-Specific.
int radius_vsa_parse(const u8 *attr, u32 *vendor, u8 *vendor_type, const u8 **value, u32 *length);

// The first attribute of this type (for type 26, of this vendor and vendor
// type, with a vendor length that fits), or NULL.
const u8 *radius_find_attr(const struct packet *p, u8 type, u32 vendor = 0, u8 vendor_type = 0);

// ---- Values ----

// The 32-bit value of an attribute of length 6: 0, or -1.
int radius_attr_u32(const u8 *attr, u32 *value);
// The number that the text after skip value bytes holds (at most 31
// characters, all of them digits of the base; base 0 = automatic: decimal,
// 0x hexadecimal, 0 octal): 0, or -1 when no text is left, a character is
// not a digit or the value exceeds 32 bits.
int radius_attr_number(const u8 *attr, u32 skip, int base, u32 *value);

// ---- Building ----
// The caller has made the packet large enough: each builder asserts the room.

void radius_add_attr(struct packet *p, u8 type, const void *value, u32 length);
void radius_add_u32(struct packet *p, u8 type, u32 value);
// A text without its terminator, cut to 253 bytes.
void radius_add_text(struct packet *p, u8 type, const char *text);
// The station address as "%02X-%02X-%02X-%02X-%02X-%02X".
void radius_add_station(struct packet *p, u8 type, const u8 sta[6]);
// Bytes appended as they are (zeros for NULL), e.g. a stored attribute.
void radius_add_raw(struct packet *p, const void *bytes, u32 length);

// ---- Names ----

// The dictionary name of an attribute type (191 entries, 51 named), or NULL.
const char *radius_dict_name(u8 type);

// The attribute's name for log lines (callers use 32-byte buffers): by
// vendor for type 26, else the dictionary name or "<type>". Returns buffer.
const char *radius_attr_name(const u8 *attr, char *buffer, u32 size);
// The name of an attribute type alone.
const char *radius_type_name(u8 type, char *buffer, u32 size);

/*
 * Reads and builds RADIUS packets in place and turns attribute types into names for logging.
 * Readers take bounds from radius_attrs_of and step with radius_attr_next, which checks an
 * attribute's length before handing it out; the value parsers rely on that check and look only at
 * the attribute's own length byte. Builders append at the packet's end and then rewrite the
 * header's length field, so the 20-byte header has to be in place before the first attribute is
 * added.
 */
#include "aaa/radius_proto.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "text.h"

u16 radius_length(const struct packet *p) {
  u16 length;
  memcpy(&length, p->data + 2, 2);
  return ntohs(length);
}

void radius_set_length(struct packet *p, u16 length) {
  u16 be = htons(length);
  memcpy(p->data + 2, &be, 2);
}

struct radius_attrs radius_attrs_of(const struct packet *p) {
  u32 size = packet_headsize(p);
  if (size < RADIUS_HDR_SIZE)
    return {p->data, p->data};
  u32 length = radius_length(p);
  if (length > size)
    length = size;
  // A header length below 20 would put end before begin, and the unsigned remainder in
  // radius_attr_next would become huge. Raising it to 20 gives an empty range instead.
  if (length < RADIUS_HDR_SIZE)
    length = RADIUS_HDR_SIZE;
  return {p->data + RADIUS_HDR_SIZE, p->data + length};
}

// The cursor must be NULL or a pointer this function returned for the same range: its length byte
// was then already checked, so next lands at most on end.
const u8 *radius_attr_next(const struct radius_attrs *attrs, const u8 *cursor) {
  const u8 *next = cursor ? cursor + cursor[1] : attrs->begin;
  size_t rest = static_cast<size_t>(attrs->end - next);
  // The order matters: next[1] may be read only once two bytes are known to remain. A length below
  // 2 has to end the walk, since a length of 0 would keep the cursor in place forever.
  if (rest < 2 || next[1] < 2 || next[1] > rest)
    return nullptr;
  return next;
}

// The outputs are written only on success, and value points into the attribute rather than to a
// copy.
int radius_vsa_parse(const u8 *attr, u32 *vendor, u8 *vendor_type, const u8 **value, u32 *length) {
  if (attr[0] != RADIUS_VENDOR_SPECIFIC || attr[1] < 2 + sizeof(struct radius_vsa))
    return -1;
  const u8 *vsa = attr + 2;
  u32 vlen = vsa[5];
  // The 6 covers the attribute header (2) and the vendor number (4). An attribute of length 12
  // leaves room for a vendor length of up to 6, which means 4 value bytes. A smaller vendor length
  // is accepted, and the bytes after it are ignored.
  if (vlen < 2 || vlen > static_cast<u32>(attr[1]) - 6)
    return -1;
  *vendor = radius_get_u32(vsa);
  *vendor_type = vsa[4];
  *value = vsa + 6;
  *length = vlen - 2;
  return 0;
}

const u8 *radius_find_attr(const struct packet *p, u8 type, u32 vendor, u8 vendor_type) {
  struct radius_attrs attrs = radius_attrs_of(p);
  radius_foreach_attr(attr, &attrs) {
    if (attr[0] != type)
      continue;
    // The vendor arguments count only for type 26; for other types the first match wins. A
    // malformed Vendor-Specific attribute is passed over and the search goes on.
    if (type != RADIUS_VENDOR_SPECIFIC)
      return attr;
    u32 v;
    u8 vt;
    const u8 *value;
    u32 length;
    if (radius_vsa_parse(attr, &v, &vt, &value, &length) == 0 && v == vendor && vt == vendor_type)
      return attr;
  }
  return nullptr;
}

int radius_attr_u32(const u8 *attr, u32 *value) {
  if (attr[1] != 6)
    return -1;
  *value = radius_get_u32(attr + 2);
  return 0;
}

static int radius__digit(char c, u32 base) {
  u32 d;
  if (c >= '0' && c <= '9')
    d = static_cast<u32>(c - '0');
  else if (c >= 'a' && c <= 'f')
    d = static_cast<u32>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    d = static_cast<u32>(c - 'A' + 10);
  else
    return -1;
  // Letters are decoded as hexadecimal first and then held against the base, so 'a' is refused in
  // base 10 and '8' in base 8.
  return d < base ? static_cast<int>(d) : -1;
}

int radius_attr_number(const u8 *attr, u32 skip, int base, u32 *value) {
  if (attr[1] < 2 + skip)
    return -1;
  u32 n = attr[1] - 2 - skip;
  if (n == 0 || n > 31)
    return -1;
  const char *text = reinterpret_cast<const char *>(attr + 2 + skip);
  u32 b = static_cast<u32>(base);
  u32 i = 0;
  // "0x1F" gives 31, "017" gives 15 and "0" is octal zero. The prefix is recognized only for base
  // 0; with an explicit base 16 the 'x' is refused as a digit.
  if (base == 0) {
    b = 10;
    if (n > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      b = 16;
      i = 2;
    } else if (text[0] == '0') {
      b = 8;
    }
  }
  // Catches a bare "0x", which has a prefix but no digits.
  if (i == n)
    return -1;
  u64 v = 0;
  for (; i < n; ++i) {
    int d = radius__digit(text[i], b);
    if (d < 0)
      return -1;
    v = v * b + static_cast<u32>(d);
    // Checked after every digit, so v is at most 32 bits wide before the next multiplication and
    // the 64-bit product can't overflow. Leading zeros do no harm.
    if (v > 0xffffffffu)
      return -1;
  }
  *value = static_cast<u32>(v);
  return 0;
}

// The value may be NULL to append zeros, which the caller can fill in later. The limit of 253
// keeps length + 2 within the one-byte length field.
void radius_add_attr(struct packet *p, u8 type, const void *value, u32 length) {
  assert(length <= RADIUS_MAX_VALUE);
  // Taken before packet_put extends the packet, because this is where the new attribute starts.
  u32 at = p->length;
  int rc = packet_put(p, length + 2);
  assert(rc == 0);
  (void)rc;
  p->data[at] = type;
  p->data[at + 1] = static_cast<u8>(length + 2);
  if (value)
    memcpy(p->data + at + 2, value, length);
  else
    memset(p->data + at + 2, 0, length);
  radius_set_length(p, p->length);
}

void radius_add_u32(struct packet *p, u8 type, u32 value) {
  u8 be[4];
  radius_put_u32(be, value);
  radius_add_attr(p, type, be, 4);
}

void radius_add_text(struct packet *p, u8 type, const char *text) {
  size_t n = strnlen(text, RADIUS_MAX_VALUE);
  radius_add_attr(p, type, text, static_cast<u32>(n));
}

void radius_add_station(struct packet *p, u8 type, const u8 sta[6]) {
  // Twelve hex digits, five dashes and the terminator make 18; the attribute carries the first 17.
  char text[18];
  snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", sta[0], sta[1], sta[2], sta[3], sta[4], sta[5]);
  radius_add_attr(p, type, text, 17);
}

// Adds no type or length bytes, so the input must already contain them if the attribute walk is to
// get past it.
void radius_add_raw(struct packet *p, const void *bytes, u32 length) {
  u32 at = p->length;
  int rc = packet_put(p, length);
  assert(rc == 0);
  (void)rc;
  if (bytes)
    memcpy(p->data + at, bytes, length);
  else
    memset(p->data + at, 0, length);
  radius_set_length(p, p->length);
}

// ---- Names ----

namespace {

struct dict_row {
  u8 type;
  const char *name;
};

constexpr dict_row radius_dict_rows[] = {
    {1, "User-Name"},
    {4, "NAS-IP-Address"},
    {6, "Service-Type"},
    {8, "Framed-IP-Address"},
    {11, "Filter-Id"},
    {18, "Reply-Message"},
    {24, "State"},
    {25, "Class"},
    {26, "Vendor-Specific"},
    {27, "Session-Timeout"},
    {29, "Termination-Action"},
    {30, "Called-Station-Id"},
    {31, "Calling-Station-Id"},
    {32, "NAS-Identifier"},
    {33, "Proxy-State"},
    {40, "Acct-Status-Type"},
    {41, "Acct-Delay-Time"},
    {42, "Acct-Input-Octets"},
    {43, "Acct-Output-Octets"},
    {44, "Acct-Session-Id"},
    {45, "Acct-Authentic"},
    {46, "Acct-Session-Time"},
    {47, "Acct-Input-Packets"},
    {48, "Acct-Output-Packets"},
    {49, "Acct-Terminate-Cause"},
    {50, "Acct-Multi-Session-Id"},
    {51, "Acct-Link-Count"},
    {52, "Acct-Input-Gigawords"},
    {53, "Acct-Output-Gigawords"},
    {55, "Event-Timestamp"},
    {61, "NAS-Port-Type"},
    {64, "Tunnel-Type"},
    {65, "Tunnel-Medium-Type"},
    {66, "Tunnel-Client-Endpoint"},
    {67, "Tunnel-Server-Endpoint"},
    {79, "EAP-Message"},
    {80, "Message-Authenticator"},
    {81, "Tunnel-Private-Group-ID"},
    {85, "Acct-Interim-Interval"},
    {89, "Chargeable-User-Identity"},
    {92, "NAS-Filter-Rule"},
    {95, "NAS-IPv6-Address"},
    {97, "Framed-IPv6-Prefix"},
    {101, "Error-Cause"},
    {168, "Framed-IPv6-Address"},
    {177, "Mobility-Domain-Id"},
    {185, "WLAN-Reason-Code"},
    {186, "WLAN-Pairwise-Cipher"},
    {187, "WLAN-Group-Cipher"},
    {188, "WLAN-AKM-Suite"},
    {190, "WLAN-RF-Band"},
};
static_assert(ARRAY_SIZE(radius_dict_rows) == 51);

struct dict_table {
  const char *names[RADIUS_DICT_MAX + 1];
};

// Turns the rows into an array indexed by type, making lookup a single access; types without a row
// stay nullptr. It runs at compile time, where a row with a type above RADIUS_DICT_MAX is an
// out-of-bounds write and stops the build.
constexpr dict_table radius_dict_build() {
  dict_table t{};
  for (const auto &row : radius_dict_rows)
    t.names[row.type] = row.name;
  return t;
}

constexpr dict_table radius_dict = radius_dict_build();

constexpr u32 radius_dict_count() {
  u32 n = 0;
  for (const char *name : radius_dict.names)
    n += name != nullptr;
  return n;
}
// Two rows with the same type would share one slot and bring the count to 50. A new row needs both
// counts of 51 raised.
static_assert(radius_dict_count() == 51, "every row names a distinct type");

}  // namespace

const char *radius_dict_name(u8 type) { return type <= RADIUS_DICT_MAX ? radius_dict.names[type] : nullptr; }

const char *radius_type_name(u8 type, char *buffer, u32 size) {
  const char *name = radius_dict_name(type);
  if (name)
    snprintf(buffer, size, "%s", name);
  else
    snprintf(buffer, size, "<%u>", type);
  return buffer;
}

const char *radius_attr_name(const u8 *attr, char *buffer, u32 size) {
  if (attr[0] != RADIUS_VENDOR_SPECIFIC)
    return radius_type_name(attr[0], buffer, size);
  u32 vendor;
  u8 vt;
  const u8 *value;
  u32 length;
  // Vendor 0 matches no case below, so a malformed attribute gets the generic name and vt is not
  // read.
  if (radius_vsa_parse(attr, &vendor, &vt, &value, &length) < 0)
    vendor = 0;
  // Stays nullptr when a case has already formatted a numbered name into buffer; the final copy is
  // then skipped.
  const char *name = nullptr;
  switch (vendor) {
    case RADIUS_VENDOR_MICROSOFT:
      if (vt == RADIUS_MS_MPPE_SEND_KEY)
        name = "MS-MPPE-Send-Key";
      else if (vt == RADIUS_MS_MPPE_RECV_KEY)
        name = "MS-MPPE-Recv-Key";
      else
        snprintf(buffer, size, "MS-<%d>", vt);
      break;
    case RADIUS_VENDOR_WISPR:
      if (vt == RADIUS_WISPR_REDIRECTION_URL)
        name = "WISPr-Redirection-URL";
      else if (vt == RADIUS_WISPR_BANDWIDTH_MAX_UP)
        name = "WISPr-Bandwidth-Max-Up";
      else if (vt == RADIUS_WISPR_BANDWIDTH_MAX_DOWN)
        name = "WISPr-Bandwidth-Max-Down";
      else
        snprintf(buffer, size, "WISPr-<%u>", vt);
      break;
    case RADIUS_VENDOR_TERVALY: {
      // Indexed by vendor type, with slot 0 unused. Types 1 to 6 have names, while 0 and 7 upward
      // are printed as numbers.
      static constexpr const char *own[] = {nullptr,
                                            "Tervaly-Redirection-URL",
                                            "Tervaly-Max-Bandwidth-Up",
                                            "Tervaly-Max-Bandwidth-Down",
                                            "Tervaly-Max-Volume-Up",
                                            "Tervaly-Max-Volume-Down",
                                            "Tervaly-Captive-Portal"};
      if (vt >= 1 && vt < ARRAY_SIZE(own))
        name = own[vt];
      else
        snprintf(buffer, size, "Tervaly-<%u>", vt);
      break;
    }
    default:
      name = "Vendor-Specific";
      break;
  }
  if (name)
    snprintf(buffer, size, "%s", name);
  return buffer;
}

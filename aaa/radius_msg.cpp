// RADIUS messages of a session: Access-Requests and Accounting-Requests with
// the NAS's attributes, and Access-Accepts and CoA-Requests turned into the
// session's authorization record.
#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "aaa/radius_auth.h"
#include "aaa/radius_db.h"
#include "clock.h"
#include "log.h"
#include "text.h"

static u32 radius_msg__now() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_now.sec);
}

// A packet of size bytes' room whose data is the bare header of code.
static struct packet *radius_msg__alloc(struct radius_db *db, u32 size, u8 code) {
  struct packet *p = packet_alloc(db->packets, size);
  if (!p)
    return nullptr;
  packet_trim(p, size - RADIUS_HDR_SIZE);
  memset(p->data, 0, RADIUS_HDR_SIZE);
  p->data[0] = code;
  radius_set_length(p, RADIUS_HDR_SIZE);
  return p;
}

// Bytes a text takes as an attribute: type, length and at most RADIUS_MAX_VALUE characters, so
// "ap1" needs 5. Null and empty texts give 0, which the callers also read as a sign to leave the
// attribute out.
static u32 radius_msg__text_size(const char *text) {
  size_t n = text ? strnlen(text, RADIUS_MAX_VALUE) : 0;
  return n ? static_cast<u32>(n) + 2 : 0;
}

// Appends the attributes common to both kinds of request. The full size is summed and checked
// first, so a return of -1 leaves the packet unchanged and still owned by the caller. The sum must
// match the additions below one for one: a new attribute has to be counted in both places.
int radius_db_complete_request(struct radius_db_entry *entry, struct packet *request) {
  struct radius_db *db = entry->db;
  assert(request->fragcount == 1);
  bool access = radius_hdr_of(request)->code == RADIUS_ACCESS_REQUEST;
  const char *cui = entry->authz.cui && entry->authz.cui[0] ? entry->authz.cui : nullptr;

  // The 19 is the Calling-Station-Id: 2 bytes of type and length and 17 characters for a six-byte
  // address written as hex pairs with separators.
  u32 need = radius_msg__text_size(db->name) + 19 + radius_msg__text_size(entry->authz.user_name);
  if (cui)
    need += radius_msg__text_size(cui);
  else if (access)
    need += 3;
  list_foreach(link, &entry->framed_ipv4) need += 6;
  list_foreach(link, &entry->framed_ipv6) need += 18;
  if (access && entry->state_attr)
    need += entry->state_attr[1];
  need += array_length(&entry->extra_attrs);
  if (packet_tailroom(request) < need || request->length + need > RADIUS_MAX_PACKET)
    return -1;

  if (radius_msg__text_size(db->name))
    radius_add_text(request, RADIUS_NAS_IDENTIFIER, db->name);
  radius_add_station(request, RADIUS_CALLING_STATION_ID, entry->sta);
  if (radius_msg__text_size(entry->authz.user_name))
    radius_add_text(request, RADIUS_USER_NAME, entry->authz.user_name);
  // An Access-Request without a known identity still carries the attribute with a single value
  // byte, the way RFC 4372 lets a NAS ask the server for one. Accounting-Requests leave it out.
  if (cui)
    radius_add_text(request, RADIUS_CHARGEABLE_USER_IDENTITY, cui);
  else if (access)
    radius_add_attr(request, RADIUS_CHARGEABLE_USER_IDENTITY, nullptr, 1);
  list_foreach(link, &entry->framed_ipv4) {
    auto *node = container_of(link, struct radius_framed_addr, list);
    radius_add_attr(request, RADIUS_FRAMED_IP_ADDRESS, node->addr, 4);
  }
  list_foreach(link, &entry->framed_ipv6) {
    auto *node = container_of(link, struct radius_framed_addr, list);
    radius_add_attr(request, RADIUS_FRAMED_IPV6_ADDRESS, node->addr, 16);
  }
  if (access && entry->state_attr)
    radius_add_raw(request, entry->state_attr, entry->state_attr[1]);
  if (array_length(&entry->extra_attrs))
    radius_add_raw(request, entry->extra_attrs._buffer, array_length(&entry->extra_attrs));
  // The transport finds the station of a request here.
  memcpy(request->control, entry->sta, 6);
  assert(radius_length(request) == request->length);
  return 0;
}

struct packet *radius_db_build_access_request(struct radius_db_entry *entry) {
  struct radius_db *db = entry->db;
  u32 id_length = static_cast<u32>(strlen(entry->next_session_id));
  // 44 is the 20-byte header, 6 bytes of Service-Type and 18 of Message-Authenticator. A session
  // id adds its length plus 2, so an id of 16 characters makes 62. The assert below holds the
  // additions to this sum.
  u32 size = id_length ? 46 + id_length : 44;
  struct packet *p = radius_msg__alloc(db, size, RADIUS_ACCESS_REQUEST);
  if (!p)
    return nullptr;
  log_msg(2, MOD_LIBAAA, "RADIUS NAS %s sending Access-Request for station " RADIUS_MAC_FMT, db->name,
          RADIUS_MAC_ARGS(entry->sta));
  radius_add_u32(p, RADIUS_SERVICE_TYPE, entry->service_type);
  // Only the 16 bytes of space matter at this point: the value is a digest over the whole packet,
  // which is not complete until the common attributes are in.
  radius_add_attr(p, RADIUS_MESSAGE_AUTHENTICATOR, nullptr, 16);
  if (id_length)
    radius_add_text(p, RADIUS_ACCT_SESSION_ID, entry->next_session_id);
  assert(radius_length(p) == size);
  if (radius_db_complete_request(entry, p) < 0) {
    packet_free(p);
    return nullptr;
  }
  return p;
}

// Builds one Accounting-Request, hands it to the send operation and frees the packet on each path
// after the allocation. 0 means only that the request was handed over, -1 that it could not be
// built. A terminate_cause or reason_code of 0 leaves that attribute out.
int radius_db_send_acct_request(struct radius_db_entry *entry, u32 status, u16 terminate_cause, u16 reason_code) {
  struct radius_db *db = entry->db;
  static const char *const names[] = {"", "Start", "Stop", "Interim-Update"};
  log_msg(2, MOD_LIBAAA, "RADIUS NAS %s sending Accounting-Request[%s] for station " RADIUS_MAC_FMT, db->name,
          status < ARRAY_SIZE(names) ? names[status] : "", RADIUS_MAC_ARGS(entry->sta));
  u32 ids = static_cast<u32>(strlen(entry->session_id) + strlen(entry->multi_session_id));
  // 48 is the 20-byte header, four 6-byte numbers (time, status, link count, authentic) and 2
  // bytes of type and length for each of the two session ids. Statuses other than Start add seven
  // 6-byte counters, 42 bytes, which makes 90. The asserts further down fail when an attribute is
  // added without adjusting this.
  u32 size = (status == RADIUS_ACCT_START ? 48 : 90) + ids;
  if (terminate_cause)
    size += 6;
  if (reason_code)
    size += 6;
  if (entry->class_attr)
    size += entry->class_attr[1];
  struct packet *p = radius_msg__alloc(db, size, RADIUS_ACCOUNTING_REQUEST);
  if (!p)
    return -1;
  if (terminate_cause)
    radius_add_u32(p, RADIUS_ACCT_TERMINATE_CAUSE, terminate_cause);
  if (reason_code)
    radius_add_u32(p, RADIUS_WLAN_REASON_CODE, reason_code);
  if (entry->class_attr)
    radius_add_raw(p, entry->class_attr, entry->class_attr[1]);
  radius_add_u32(p, RADIUS_EVENT_TIMESTAMP, static_cast<u32>(time(nullptr)));
  radius_add_u32(p, RADIUS_ACCT_STATUS_TYPE, status);
  radius_add_attr(p, RADIUS_ACCT_SESSION_ID, entry->session_id, static_cast<u32>(strlen(entry->session_id)));
  radius_add_attr(p, RADIUS_ACCT_MULTI_SESSION_ID, entry->multi_session_id,
                  static_cast<u32>(strlen(entry->multi_session_id)));
  radius_add_u32(p, RADIUS_ACCT_LINK_COUNT, entry->link);
  radius_add_u32(p, RADIUS_ACCT_AUTHENTIC, entry->acct_authentic);
  if (status != RADIUS_ACCT_START) {
    radius_add_u32(p, RADIUS_ACCT_SESSION_TIME, radius_msg__now() - entry->acct_start);
    radius_add_u32(p, RADIUS_ACCT_INPUT_PACKETS, entry->input_packets);
    radius_add_u32(p, RADIUS_ACCT_OUTPUT_PACKETS, entry->output_packets);
    // The octet attributes are 32 bits wide, so the 64-bit counters go out as a low half and a
    // count of wraps: 5368709120 octets become 1073741824 octets and 1 gigaword.
    radius_add_u32(p, RADIUS_ACCT_INPUT_OCTETS, static_cast<u32>(entry->input_octets));
    radius_add_u32(p, RADIUS_ACCT_OUTPUT_OCTETS, static_cast<u32>(entry->output_octets));
    radius_add_u32(p, RADIUS_ACCT_INPUT_GIGAWORDS, static_cast<u32>(entry->input_octets >> 32));
    radius_add_u32(p, RADIUS_ACCT_OUTPUT_GIGAWORDS, static_cast<u32>(entry->output_octets >> 32));
  }
  assert(radius_length(p) == p->length);
  assert(p->length == size);
  if (radius_db_complete_request(entry, p) < 0) {
    packet_free(p);
    return -1;
  }
  db->ops.send(db->user, p, -1, nullptr);
  packet_free(p);
  return 0;
}

// ---- Reply processing ----

// "<what> RADIUS attribute <name>[<value bytes>]=<value in hexadecimal>",
// always logged.
static void radius_msg__log_attr(const char *what, const u8 *attr) {
  if (!log_pass_always(MOD_LIBAAA))
    return;
  char name[32];
  char value[3 * RADIUS_MAX_VALUE + 1];
  hex_format(attr + 2, attr[1] - 2u, 0, value, sizeof value);
  log_always(MOD_LIBAAA, "%s RADIUS attribute %s[%u]=%s", what, radius_attr_name(attr, name, sizeof name),
             attr[1] - 2u, value);
}

// The text of an attribute value with a terminator, cut at a zero byte.
static void radius_msg__value_text(const u8 *value, u32 length, char *text) {
  memcpy(text, value, length);
  text[length] = '\0';
}

// The tunnel tag and value of a Tunnel-Type or Tunnel-Medium-Type attribute
// (tag byte, then a 24-bit value): 0, or -1.
static int radius_msg__tunnel_value(const u8 *attr, u32 *tag, u32 *value) {
  // Length 6 covers type, length, tag and three value bytes, and is checked before they are read.
  // The bytes 1, 0, 0, 13 give tag 1 and value 13.
  if (attr[1] != 6 || attr[2] > 31)
    return -1;
  *tag = attr[2];
  *value = static_cast<u32>(attr[3]) << 16 | static_cast<u32>(attr[4]) << 8 | attr[5];
  return 0;
}

// The VLAN of a Tunnel-Private-Group-ID: an optional tag byte (at most 31),
// then a decimal number of 1 to 4094 (RFC 3580). 0, or -1.
static int radius_msg__tunnel_group(const u8 *attr, u32 *tag, u32 *vlan) {
  if (attr[1] < 3)
    return -1;
  // ASCII digits start at 48, so a first byte of at most 31 cannot belong to the number. "100"
  // gives tag 0 and VLAN 100; a byte 1 followed by "100" gives tag 1 and VLAN 100.
  u32 skip = attr[2] <= 31 ? 1 : 0;
  *tag = skip ? attr[2] : 0;
  if (radius_attr_number(attr, skip, 10, vlan) < 0 || *vlan < 1 || *vlan > 4094)
    return -1;
  return 0;
}

// Keep a text of the current record in the new pool; the station's own name
// and an EAP identity are kept by reference, as they outlive any pool.
static const char *radius_msg__keep_name(const struct radius_db_entry *entry, const char *name,
                                         struct radius_pool *pool) {
  if (!name || name == entry->own_name)
    return name;
  // This tests the address, not the text: a name pointing anywhere into the identity buffer of the
  // current authentication counts. Other names are copied, since they may live in the pool of the
  // old record.
  if (entry->auth && name >= entry->auth->pub.identity &&
      name < entry->auth->pub.identity + sizeof entry->auth->pub.identity)
    return name;
  return radius_pool_strdup(pool, name);
}

// Copies the whole attribute with its type and length bytes, so that it can later be added raw to
// a request. Null stays null.
static const u8 *radius_msg__keep_attr(const u8 *attr, struct radius_pool *pool) {
  return attr ? static_cast<const u8 *>(radius_pool_copy(pool, attr, attr[1])) : nullptr;
}

// Step 3: the VLAN of the Tunnel attributes: 0, or an Error-Cause.
static int radius_msg__tunnel(const struct radius_db_entry *entry, const struct radius_attrs *attrs,
                              struct radius_authz *rec) {
  int err = 0;
  // -1 marks an attribute not seen, a value no real tag (0 to 31) can have. A repeated attribute
  // overwrites the earlier tag.
  s32 tags[3] = {-1, -1, -1};  // Tunnel-Type, Tunnel-Medium-Type, Tunnel-Private-Group-ID
  u32 vlan = 0;
  char name[32];
  radius_foreach_attr(attr, attrs) {
    u32 tag, value;
    switch (attr[0]) {
      case RADIUS_TUNNEL_TYPE:
        if (radius_msg__tunnel_value(attr, &tag, &value) == 0 && value == RADIUS_TUNNEL_VLAN) {
          tags[0] = static_cast<s32>(tag);
          log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS attribute %s:%u=VLAN", RADIUS_MAC_ARGS(entry->sta),
                  radius_attr_name(attr, name, sizeof name), tag);
        } else {
          radius_msg__log_attr("Invalid", attr);
          err = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
        }
        break;
      case RADIUS_TUNNEL_MEDIUM_TYPE:
        if (radius_msg__tunnel_value(attr, &tag, &value) == 0 && value == RADIUS_TUNNEL_MEDIUM_802) {
          tags[1] = static_cast<s32>(tag);
          log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS attribute %s:%u=IEEE-802", RADIUS_MAC_ARGS(entry->sta),
                  radius_attr_name(attr, name, sizeof name), tag);
        } else {
          radius_msg__log_attr("Invalid", attr);
          err = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
        }
        break;
      case RADIUS_TUNNEL_PRIVATE_GROUP_ID:
        if (radius_msg__tunnel_group(attr, &tag, &value) == 0) {
          tags[2] = static_cast<s32>(tag);
          vlan = value;
          log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS attribute %s:%u=\"%u\"", RADIUS_MAC_ARGS(entry->sta),
                  radius_attr_name(attr, name, sizeof name), tag, value);
        } else {
          radius_msg__log_attr("Invalid", attr);
          err = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
        }
        break;
      default:
        break;
    }
  }
  if (err)
    return err;
  // Without a Tunnel-Type the other two are ignored and the VLAN bits already in rec stay; for a
  // CoA-Request these are the ones of the current record.
  if (tags[0] < 0)
    return 0;
  // A missing attribute fails here too: tags 1, 1 and -1 are a mismatch. Only a complete trio with
  // one common tag sets the VLAN.
  if (tags[0] != tags[1] || tags[1] != tags[2]) {
    log_always(MOD_LIBAAA, "Tag mismatch in RADIUS Tunnel attributes");
    return RADIUS_ERROR_UNSUPPORTED_EXTENSION;
  }
  rec->flags = static_cast<u16>((rec->flags & ~RADIUS_AUTHZ_VLAN_MASK) |
                                ((vlan & 0xfff) << RADIUS_AUTHZ_VLAN_SHIFT));
  return 0;
}

// A Vendor-Specific attribute of an Access-Accept or a CoA-Request: 0, or an
// Error-Cause.
static int radius_msg__vsa(const struct radius_db_entry *entry, const u8 *attr, bool coa, struct radius_authz *rec,
                           struct radius_pool *pool, const char **redirect, const char **portal) {
  // Vendor and type pick a destination, either a number in rec or one of the caller's two text
  // pointers, and the shared code at the end stores the value there. What has no destination is
  // unsupported: ignored in an Access-Accept, an error in a CoA-Request.
  u32 vendor;
  u8 vt;
  const u8 *value;
  u32 length;
  char name[32];
  if (radius_vsa_parse(attr, &vendor, &vt, &value, &length) < 0) {
    // The vendor is read again because parsing failed. Its four bytes follow type and length,
    // hence the minimum of 6. A malformed attribute of a vendor handled here is an error even in
    // an Access-Accept; one of another vendor counts as merely unsupported.
    u32 v = attr[1] >= 6 ? radius_get_u32(attr + 2) : 0;
    if (v == RADIUS_VENDOR_MICROSOFT || v == RADIUS_VENDOR_WISPR || v == RADIUS_VENDOR_TERVALY) {
      radius_msg__log_attr("Invalid", attr);
      return RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
    }
    radius_msg__log_attr("Unsupported", attr);
    return coa ? RADIUS_ERROR_UNSUPPORTED_ATTRIBUTE : 0;
  }
  u32 *number = nullptr;
  const char **text = nullptr;
  if (vendor == RADIUS_VENDOR_WISPR) {
    if (vt == RADIUS_WISPR_BANDWIDTH_MAX_UP)
      number = &rec->bandwidth_up;
    else if (vt == RADIUS_WISPR_BANDWIDTH_MAX_DOWN)
      number = &rec->bandwidth_down;
    else if (vt == RADIUS_WISPR_REDIRECTION_URL)
      text = redirect;
  } else if (vendor == RADIUS_VENDOR_TERVALY) {
    switch (vt) {
      case RADIUS_TERVALY_REDIRECTION_URL: text = redirect; break;
      case RADIUS_TERVALY_MAX_BANDWIDTH_UP: number = &rec->bandwidth_up; break;
      case RADIUS_TERVALY_MAX_BANDWIDTH_DOWN: number = &rec->bandwidth_down; break;
      case RADIUS_TERVALY_MAX_VOLUME_UP: number = &rec->volume_up; break;
      case RADIUS_TERVALY_MAX_VOLUME_DOWN: number = &rec->volume_down; break;
      case RADIUS_TERVALY_CAPTIVE_PORTAL: text = portal; break;
      default: break;
    }
  } else if (vendor == RADIUS_VENDOR_MICROSOFT && (vt == RADIUS_MS_MPPE_SEND_KEY || vt == RADIUS_MS_MPPE_RECV_KEY)) {
    return 0;  // key material, for the transport
  }
  if (number) {
    if (length != 4) {
      radius_msg__log_attr("Invalid", attr);
      return RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
    }
    *number = radius_get_u32(value);
    log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS VSA %s=%u", RADIUS_MAC_ARGS(entry->sta),
            radius_attr_name(attr, name, sizeof name), *number);
    return 0;
  }
  if (text) {
    *text = radius_pool_strndup(pool, reinterpret_cast<const char *>(value), length);
    log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS VSA %s=\"%s\"", RADIUS_MAC_ARGS(entry->sta),
            radius_attr_name(attr, name, sizeof name), *text ? *text : "");
    return 0;
  }
  radius_msg__log_attr("Unsupported", attr);
  return coa ? RADIUS_ERROR_UNSUPPORTED_ATTRIBUTE : 0;
}

// Builds the new record in rec and the pool and touches the entry only after the last check, so a
// failed reply leaves the session with its old record. The result is 0 or an Error-Cause. The pool
// must live as long as the entry uses the record, whose texts and rules point into it, and the old
// pool must last until the return, as kept values are read from it.
int radius_db_process_reply(struct radius_db_entry *entry, const struct packet *reply, struct radius_pool *pool) {
  struct radius_db *db = entry->db;
  const bool coa = radius_hdr_of(reply)->code == RADIUS_COA_REQUEST;
  const bool accept = !coa;
  const struct radius_authz *cur = &entry->authz;
  struct radius_attrs attrs = radius_attrs_of(reply);
  char name[32];

  // 1. The starting record.
  struct radius_authz rec{};
  if (coa) {
    rec.bandwidth_up = cur->bandwidth_up;
    rec.bandwidth_down = cur->bandwidth_down;
    rec.interim_interval = cur->interim_interval;
    rec.flags = cur->flags;
    rec.rule_count = cur->rule_count;
    if (cur->session_timeout) {
      // A limit carries over as what is left of it: a timeout of 3600 s after 1000 s becomes 2600.
      // A used-up limit becomes 1 and not 0, since 0 stands for no limit.
      u32 elapsed = radius_msg__now() - entry->acct_start;
      rec.session_timeout = cur->session_timeout > elapsed ? cur->session_timeout - elapsed : 1;
    }
    // The narrowing cast is reached only when the 64-bit counter is below the 32-bit limit, so it
    // loses nothing: 1000 with 400 used leaves 600.
    if (cur->volume_up)
      rec.volume_up = entry->input_octets < cur->volume_up ? cur->volume_up - static_cast<u32>(entry->input_octets) : 1;
    if (cur->volume_down)
      rec.volume_down =
          entry->output_octets < cur->volume_down ? cur->volume_down - static_cast<u32>(entry->output_octets) : 1;
  } else {
    u32 authentic = entry->auth    ? RADIUS_AUTHENTIC_RADIUS
                    : entry->local ? RADIUS_AUTHENTIC_LOCAL
                                   : RADIUS_AUTHENTIC_REMOTE;
    radius_authz_set_authentic(&rec, authentic);
  }

  // 2. Room for the rules.
  struct radius_filter_rules collector;
  // The first run over the attributes only counts rules, so that one array can be allocated for
  // them. Each NAS-Filter-Rule text is compiled even so, which lets a malformed rule fail the
  // reply before the pool is used.
  radius_filter_rules_init(&collector, reply);
  u32 room = 0;
  bool new_rules = false;
  radius_foreach_attr(attr, &attrs) {
    if (attr[0] == RADIUS_FILTER_ID) {
      // The size of the named filter is not looked up yet, so each Filter-Id reserves the maximum.
      // With a maximum of 32, two of them and three explicit rules give a room of 67.
      room += db->filter_rules_max;
      // Set even for a Filter-Id with an empty value, which yields no rules. A CoA-Request with
      // just that therefore clears the rules of the session.
      new_rules = true;
    } else if (attr[0] == RADIUS_NAS_FILTER_RULE) {
      int n = radius_filter_rules_add(&collector, attr, nullptr, 0, db->ops.compile_rule);
      if (n < 0) {
        log_always(MOD_LIBAAA, "Malformed RADIUS attribute NAS-Filter-Rule");
        return RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
      }
      room += static_cast<u32>(n);
      new_rules = true;
    }
  }
  // rule_count has 16 bits. Capping room bounds count as well, so the cast in step 5 cannot
  // truncate.
  if (room > 0xffff)
    room = 0xffff;
  struct ipfw_rulespec *rules = nullptr;
  if (room)
    rules = static_cast<struct ipfw_rulespec *>(radius_pool_alloc(pool, room * sizeof(struct ipfw_rulespec)));
  // Without an array the second run must not write rules, and a room of 0 ensures that for both
  // kinds of rule attribute.
  if (!rules)
    room = 0;

  // 3. Tunnel attributes.
  int err = radius_msg__tunnel(entry, &attrs, &rec);
  if (err)
    return err;

  // 4. Every attribute.
  const char *user = nullptr, *cui = nullptr, *redirect = nullptr, *portal = nullptr;
  bool has_redirect = false, has_portal = false;
  const u8 *state = nullptr, *klass = nullptr;
  u32 count = 0;
  // The counting run has used the collector up: with processed equal to total, split texts would
  // yield nothing more. It has to start again from zero.
  radius_filter_rules_init(&collector, reply);
  radius_foreach_attr(attr, &attrs) {
    const u8 *value = attr + 2;
    u32 length = attr[1] - 2u;
    u32 number;
    int rc = 0;
    switch (attr[0]) {
      case RADIUS_USER_NAME:
        if (accept)
          user = radius_pool_strndup(pool, reinterpret_cast<const char *>(value), length);
        break;
      case RADIUS_CHARGEABLE_USER_IDENTITY:
        if (accept)
          cui = radius_pool_strndup(pool, reinterpret_cast<const char *>(value), length);
        break;
      case RADIUS_FILTER_ID: {
        char filter[RADIUS_MAX_VALUE + 1];
        radius_msg__value_text(value, length, filter);
        if (!filter[0])
          break;
        log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS %s=\"%s\"", RADIUS_MAC_ARGS(entry->sta),
                radius_attr_name(attr, name, sizeof name), filter);
        // A filter may have more rules than take allows, and count then advances by take alone, so
        // it cannot pass room and left cannot wrap. With 40 left, a maximum of 32 and a filter of
        // 50 rules, 32 are kept.
        u32 left = room - count;
        u32 take = db->filter_rules_max < left ? db->filter_rules_max : left;
        int n = radius_db_find_filter(db, filter, rules ? rules + count : nullptr, take);
        if (n < 0) {
          log_always(MOD_LIBAAA, "%s \"%s\" not found", radius_attr_name(attr, name, sizeof name), filter);
          rc = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
          break;
        }
        if (rules && static_cast<u32>(n) > take)
          log_msg(LOG_LEVEL_WARNING, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS %s \"%s\": %u of %d rules kept",
                  RADIUS_MAC_ARGS(entry->sta), radius_attr_name(attr, name, sizeof name), filter, take, n);
        count += static_cast<u32>(n) < take ? static_cast<u32>(n) : take;
        break;
      }
      case RADIUS_STATE:
        state = radius_msg__keep_attr(attr, pool);
        break;
      case RADIUS_CLASS:
        klass = radius_msg__keep_attr(attr, pool);
        break;
      case RADIUS_VENDOR_SPECIFIC: {
        // The handler writes through copies of the pointers, so a changed address shows that this
        // attribute carried a text. The flags then tell a text that was sent, even an empty one,
        // from none at all; in a CoA-Request the first replaces or removes the current value and
        // the second keeps it.
        const char *url = redirect, *text = portal;
        rc = radius_msg__vsa(entry, attr, coa, &rec, pool, &url, &text);
        if (url != redirect) {
          redirect = url;
          has_redirect = true;
        }
        if (text != portal) {
          portal = text;
          has_portal = true;
        }
        break;
      }
      case RADIUS_SESSION_TIMEOUT:
        if (radius_attr_u32(attr, &number) < 0) {
          radius_msg__log_attr("Invalid", attr);
          rc = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
          break;
        }
        rec.session_timeout = number;
        log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS attribute %s=%d", RADIUS_MAC_ARGS(entry->sta),
                radius_attr_name(attr, name, sizeof name), static_cast<int>(number));
        break;
      case RADIUS_TERMINATION_ACTION:
        // Only 0 (default) and 1 (RADIUS-Request) are accepted. 1 sets the re-authentication flag,
        // which makes a State attribute mandatory in step 7.
        if (radius_attr_u32(attr, &number) < 0 || number > 1) {
          radius_msg__log_attr("Invalid", attr);
          rc = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
          break;
        }
        rec.flags = static_cast<u16>(number ? rec.flags | RADIUS_AUTHZ_REAUTH : rec.flags & ~RADIUS_AUTHZ_REAUTH);
        log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS attribute %s=%s", RADIUS_MAC_ARGS(entry->sta),
                radius_attr_name(attr, name, sizeof name), number ? "Request" : "Default");
        break;
      case RADIUS_ACCT_INTERIM_INTERVAL:
        if (!db->acct_enabled || radius_attr_u32(attr, &number) < 0) {
          radius_msg__log_attr("Invalid", attr);
          rc = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
          break;
        }
        // 0 asks for no interim updates. Servers should not ask for less
        // than a minute (RFC 2869): a shorter interval is raised to 60 s
        // instead of failing the whole reply.
        if (number > 0 && number < 60) {
          log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS attribute %s=%u raised to 60", RADIUS_MAC_ARGS(entry->sta),
                  radius_attr_name(attr, name, sizeof name), number);
          number = 60;
        }
        rec.interim_interval = number;
        log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS attribute %s=%u", RADIUS_MAC_ARGS(entry->sta),
                radius_attr_name(attr, name, sizeof name), number);
        break;
      case RADIUS_NAS_FILTER_RULE: {
        if (log_pass(2, MOD_LIBAAA)) {
          char text[RADIUS_MAX_VALUE + 1];
          printable_copy(value, length, '.', text);
          log_msg(2, MOD_LIBAAA, RADIUS_MAC_FMT ": RADIUS attribute %s=\"%s\"", RADIUS_MAC_ARGS(entry->sta),
                  radius_attr_name(attr, name, sizeof name), text);
        }
        u32 left = room - count;
        // Named and explicit rules share one array in the order of their attributes. The result
        // also counts rules that found no room, hence the clamp before count moves.
        int n = radius_filter_rules_add(&collector, attr, rules ? rules + count : nullptr, left,
                                        db->ops.compile_rule);
        if (n < 0) {
          log_always(MOD_LIBAAA, "Malformed RADIUS attribute NAS-Filter-Rule");
          rc = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
          break;
        }
        count += static_cast<u32>(n) < left ? static_cast<u32>(n) : left;
        break;
      }
      // These are known but change nothing here; the Tunnel attributes were already handled in
      // step 3. They are listed so that a CoA-Request carrying them is not refused as unsupported.
      case RADIUS_NAS_IP_ADDRESS:
      case RADIUS_FRAMED_IP_ADDRESS:
      case RADIUS_CALLING_STATION_ID:
      case RADIUS_NAS_IDENTIFIER:
      case RADIUS_PROXY_STATE:
      case RADIUS_ACCT_SESSION_ID:
      case RADIUS_EVENT_TIMESTAMP:
      case RADIUS_TUNNEL_TYPE:
      case RADIUS_TUNNEL_MEDIUM_TYPE:
      case RADIUS_EAP_MESSAGE:
      case RADIUS_MESSAGE_AUTHENTICATOR:
      case RADIUS_TUNNEL_PRIVATE_GROUP_ID:
      case RADIUS_NAS_IPV6_ADDRESS:
      case RADIUS_FRAMED_IPV6_ADDRESS:
        break;
      default:
        radius_msg__log_attr("Unsupported", attr);
        if (coa)
          rc = RADIUS_ERROR_UNSUPPORTED_ATTRIBUTE;
        break;
    }
    // The loop goes on after an error, so that the remaining attributes are checked and logged as
    // well; the last error is the one kept.
    if (rc)
      err = rc;
  }

  // 5. and 6. Rules, and what a CoA-Request keeps of the current record.
  if (coa && !new_rules) {
    // The rules are copied into the new pool, not shared, so that the new record does not depend
    // on the storage of the old one.
    rec.rule_count = cur->rule_count;
    rec.rules = cur->rule_count ? static_cast<struct ipfw_rulespec *>(radius_pool_copy(
                                      pool, cur->rules, cur->rule_count * sizeof(struct ipfw_rulespec)))
                                : nullptr;
  } else {
    rec.rule_count = static_cast<u16>(count);
    rec.rules = count ? rules : nullptr;
  }
  if (coa) {
    if (!state)
      state = radius_msg__keep_attr(entry->state_attr, pool);
    if (!klass)
      klass = radius_msg__keep_attr(entry->class_attr, pool);
    if (!has_redirect)
      redirect = radius_msg__keep_name(entry, cur->redirect_url, pool);
    else if (redirect && !redirect[0])
      redirect = nullptr;
    if (!has_portal)
      portal = radius_msg__keep_name(entry, cur->captive_portal, pool);
    else if (portal && !portal[0])
      portal = nullptr;
    cui = radius_msg__keep_name(entry, cur->cui, pool);
  }
  // A missing name falls back to the current one for both kinds of message. In a CoA-Request that
  // is the only outcome, as its User-Name is not taken over above.
  if (!user)
    user = radius_msg__keep_name(entry, cur->user_name, pool);
  rec.redirect_url = redirect;
  rec.captive_portal = portal;
  rec.user_name = user;
  rec.cui = cui;

  // 7. Result.
  if (!radius_pool_fits(pool))
    return RADIUS_ERROR_RESOURCES_UNAVAILABLE;
  // RFC 2865 has the NAS return State in the Access-Request that follows such a session. For a
  // CoA-Request, flag and State may both come from the current values. This test precedes the one
  // for attribute errors, so its code wins when both apply.
  if ((rec.flags & RADIUS_AUTHZ_REAUTH) && !state) {
    log_always(MOD_LIBAAA, "Missing RADIUS attribute State");
    return RADIUS_ERROR_MISSING_ATTRIBUTE;
  }
  if (err)
    return err;
  // Nothing can fail from here on. The names are unkeyed while the entry still holds the old
  // record and keyed again once the new one is in place, so the order of these steps matters.
  radius_db__unkey_names(entry);
  entry->authz = rec;
  entry->state_attr = state;
  entry->class_attr = klass;
  radius_db__key_names(entry);
  return 0;
}

// Checks a CoA-Request that only asks for a new authorization, so attributes that would set limits
// or rules are errors here. It never returns 0: the good outcome is Request-Initiated, which RFC
// 5176 puts in the negative reply while the NAS sends an Access-Request. Only then is *state set;
// it points into the request and must be copied to outlive the packet.
int radius_db_check_authorize_only(const u8 **state, const struct packet *request) {
  struct radius_attrs attrs = radius_attrs_of(request);
  const u8 *found = nullptr;
  int err = 0;
  radius_foreach_attr(attr, &attrs) {
    u32 number;
    switch (attr[0]) {
      case RADIUS_USER_NAME:
      case RADIUS_NAS_IP_ADDRESS:
      case RADIUS_FRAMED_IP_ADDRESS:
      case RADIUS_CALLING_STATION_ID:
      case RADIUS_NAS_IDENTIFIER:
      case RADIUS_PROXY_STATE:
      case RADIUS_ACCT_SESSION_ID:
      case RADIUS_EVENT_TIMESTAMP:
      case RADIUS_MESSAGE_AUTHENTICATOR:
      case RADIUS_CHARGEABLE_USER_IDENTITY:
      case RADIUS_NAS_IPV6_ADDRESS:
      case RADIUS_FRAMED_IPV6_ADDRESS:
        break;
      case RADIUS_SERVICE_TYPE:
        if (radius_attr_u32(attr, &number) < 0 || number != RADIUS_SERVICE_AUTHORIZE_ONLY) {
          radius_msg__log_attr("Invalid", attr);
          err = RADIUS_ERROR_INVALID_ATTRIBUTE_VALUE;
        }
        break;
      case RADIUS_STATE:
        found = attr;
        break;
      default:
        radius_msg__log_attr("Unsupported", attr);
        err = RADIUS_ERROR_UNSUPPORTED_ATTRIBUTE;
        break;
    }
  }
  if (!found) {
    log_always(MOD_LIBAAA, "Missing RADIUS attribute State in CoA-Request");
    return RADIUS_ERROR_MISSING_ATTRIBUTE;
  }
  if (err)
    return err;
  *state = found;
  return RADIUS_ERROR_REQUEST_INITIATED;
}

// Installs a given record after copying its texts and rules to the pool. When the pool is too
// small, the result is the negative count of missing bytes: 512 used and 600 needed give -88. The
// entry is unchanged in that case, so the caller can try again with a larger pool.
int radius_authz_copy(struct radius_db_entry *entry, const struct radius_authz *record, struct radius_pool *pool) {
  struct radius_authz rec = *record;
  rec.rules = record->rule_count ? static_cast<struct ipfw_rulespec *>(radius_pool_copy(
                                       pool, record->rules, record->rule_count * sizeof(struct ipfw_rulespec)))
                                 : nullptr;
  rec.redirect_url = record->redirect_url ? radius_pool_strdup(pool, record->redirect_url) : nullptr;
  rec.captive_portal = record->captive_portal ? radius_pool_strdup(pool, record->captive_portal) : nullptr;
  rec.cui = record->cui ? radius_pool_strdup(pool, record->cui) : nullptr;
  // A record without a name leaves the entry its current one, which may stay a shared pointer; a
  // name in the record is copied.
  rec.user_name = record->user_name ? radius_pool_strdup(pool, record->user_name)
                                    : radius_msg__keep_name(entry, entry->authz.user_name, pool);
  if (!radius_pool_fits(pool))
    return static_cast<int>(radius_pool_used(pool)) - static_cast<int>(radius_pool_needed(pool));
  radius_db__unkey_names(entry);
  entry->authz = rec;
  radius_db__key_names(entry);
  return 0;
}

// nl80211 requests: one command of the "nl80211" family per radio
// operation, with a fixed list of attributes.
#include "netlink/nl80211.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "crypto/secure.h"

using namespace nl80211;

// ---------------------------------------------------------------------------
// Attribute writer

void nl80211_put(struct nl80211_writer *wr, u16 type, const void *value, u32 length) {
  u32 total = 4 + length;
  // Tested in this order because length may already exceed capacity, and the unsigned difference
  // would then wrap. A header that does not fit whole is not written at all.
  if (wr->length < wr->capacity && wr->capacity - wr->length >= 4) {
    u32 room = wr->capacity - wr->length;
    u8 *p = wr->buffer + wr->length;
    u16 len16 = static_cast<u16>(total);
    memcpy(p, &len16, 2);
    memcpy(p + 2, &type, 2);
    u32 n = length < room - 4 ? length : room - 4;
    if (n)
      memcpy(p + 4, value, n);
    // The stored length excludes the padding: a one-byte value has length 5 but takes 8 bytes. The
    // padding is zeroed so that no stale stack bytes are sent.
    u32 pad = NLA_ALIGN(total) - total;
    u32 left = room - 4 - n;
    memset(p + 4 + n, 0, pad < left ? pad : left);
  }
  wr->length += NLA_ALIGN(total);
}

void nl80211_put_u8(struct nl80211_writer *wr, u16 type, u8 value) { nl80211_put(wr, type, &value, 1); }
void nl80211_put_u16(struct nl80211_writer *wr, u16 type, u16 value) { nl80211_put(wr, type, &value, 2); }
void nl80211_put_u32(struct nl80211_writer *wr, u16 type, u32 value) { nl80211_put(wr, type, &value, 4); }
void nl80211_put_flag(struct nl80211_writer *wr, u16 type) { nl80211_put(wr, type, nullptr, 0); }

// Writes a header of length 4 and returns its offset, which nl80211_nest_end needs to fill in the
// real length once the content is known.
u32 nl80211_nest_start(struct nl80211_writer *wr, u16 type) {
  u32 start = wr->length;
  nl80211_put(wr, static_cast<u16>(type | NLA_F_NESTED), nullptr, 0);
  return start;
}

void nl80211_nest_end(struct nl80211_writer *wr, u32 start) {
  // After an overflow the content is incomplete and the header may lie outside the buffer, so it
  // is left alone; the excess length still marks the failure.
  if (start + 4 > wr->capacity || wr->length > wr->capacity)
    return;
  // The length counts from the nest's own header up to the current end, so nothing else may be
  // added between the last child and this call.
  u16 len16 = static_cast<u16>(wr->length - start);
  memcpy(wr->buffer + start, &len16, 2);
}

void nl80211_put_chandef(struct nl80211_writer *wr, const struct nl80211_chandef *chandef) {
  nl80211_put_u32(wr, ATTR_WIPHY_FREQ, chandef->freq);
  nl80211_put_u32(wr, ATTR_CHANNEL_WIDTH, chandef->width);
  // A centre frequency of 0 means not given and is left out. The four attributes take at most 32
  // bytes, which callers count on when sizing buffers.
  if (chandef->center_freq1)
    nl80211_put_u32(wr, ATTR_CENTER_FREQ1, chandef->center_freq1);
  if (chandef->center_freq2)
    nl80211_put_u32(wr, ATTR_CENTER_FREQ2, chandef->center_freq2);
}

u32 nl80211_cipher_selector(u32 suite) {
  // The WPA-OUI suites travel as their IEEE counterparts.
  if (suite == 0x02F25000u)
    return 0x000FAC02u;
  if (suite == 0x04F25000u)
    return 0x000FAC04u;
  // The suite is held with its selector bytes reversed, so swapping restores the order: 0x04AC0F00
  // becomes 0x000FAC04.
  return __builtin_bswap32(suite);
}

namespace {

// The lowest bit of the first byte marks a group address. NULL also counts as not unicast, so
// callers can pass it for group keys.
bool is_unicast(const u8 *mac) { return mac && (mac[0] & 1) == 0; }

// A request whose attributes are fixed parts (from one stack buffer) and
// variable blobs sent in place, each padded to a multiple of 4 bytes.
struct pieced_request {
  // wr points into this object's own fixed array, so the object must not be copied. The pieces
  // refer to that array and to the caller's blobs, which must stay unchanged until send returns.
  static constexpr u32 FIXED = 192;
  u8 fixed[FIXED];
  struct nl80211_writer wr = {fixed, FIXED, 0};
  struct iovec pieces[GENL_MAX_PIECES];
  u32 count = 0;
  u32 segment = 0;  // start of the fixed bytes not yet handed out as a piece
  u32 total = 0;    // attribute bytes of the whole request
  // Once set it stays set, so callers can add everything without checks and learn of a failure
  // from send.
  bool overflow = false;

  void add(const void *base, size_t length) {
    // Empty pieces are dropped, so absent padding or an empty blob uses none of the 16 slots.
    if (!length)
      return;
    if (count == GENL_MAX_PIECES) {
      overflow = true;
      return;
    }
    pieces[count++] = {const_cast<void *>(base), length};
    total += static_cast<u32>(length);
  }
  void flush_fixed() {
    // nl80211_put counts bytes it could not store, so a length past capacity means that the fixed
    // part was cut.
    if (wr.length > wr.capacity) {
      overflow = true;
      return;
    }
    add(fixed + segment, wr.length - segment);
    // The next piece starts here, which keeps fixed bytes and blobs in the order in which they
    // were added.
    segment = wr.length;
  }
  // A blob attribute: its header among the fixed bytes, its value in place.
  void blob(u16 type, const void *value, size_t length) {
    // The 4-byte header and the value together must fit the 16-bit attribute length.
    if (length > 0xffff - 4) {
      overflow = true;
      return;
    }
    u32 total_len = static_cast<u32>(4 + length);
    u16 len16 = static_cast<u16>(total_len);
    if (wr.length + 4 > wr.capacity) {
      overflow = true;
      return;
    }
    memcpy(fixed + wr.length, &len16, 2);
    memcpy(fixed + wr.length + 2, &type, 2);
    wr.length += 4;
    // Hands out the header, with any fixed attributes before it, as one piece, so that the value
    // follows it directly on the wire.
    flush_fixed();
    add(value, length);
    // Static because the piece keeps a pointer to it after this function returns. Three bytes
    // suffice: a 5-byte value gives 9, padded to 12.
    static const u8 zeros[3] = {0, 0, 0};
    add(zeros, NLA_ALIGN(total_len) - total_len);
  }
  int send(struct genl *nl, u8 cmd) {
    // Picks up fixed attributes added after the last blob; with none left, the empty piece is
    // dropped.
    flush_fixed();
    if (overflow) {
      errno = EMSGSIZE;
      return -1;
    }
    return genl_request_iov(nl, pieces, count, cmd, 0, nullptr, nullptr);
  }
};

// For commands whose outcome is just the acknowledgement. One that returns data needs a parser, so
// it calls genl_request itself.
int simple(struct genl *nl, const struct nl80211_writer &wr, size_t size, u8 cmd) {
  // Every buffer is sized for its largest attribute set, so a length beyond it means that an
  // attribute was added without enlarging the array.
  assert(wr.length <= size && "len <= sizeof buf");
  return genl_request(nl, wr.buffer, wr.length, cmd, 0, nullptr, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle

static struct genl *nl80211__features(struct genl *nl) {
  // The request's result is ignored on purpose: the user area starts zeroed, so if it fails the
  // features read as 0 and nl80211_get_wiphy uses the plain request.
  if (nl)
    genl_request(nl, nullptr, 0, CMD_GET_PROTOCOL_FEATURES, 0, nl80211_parse_features, genl_userdata(nl));
  return nl;
}

// The 4 bytes of user area hold the u32 feature mask that nl80211_get_wiphy reads back.
struct genl *nl80211_open(void) { return nl80211__features(genl_open("nl80211", 4)); }

struct genl *nl80211_open_peer(int request_fd, int event_fd) {
  return nl80211__features(genl_open_peer("nl80211", 4, request_fd, event_fd));
}

void nl80211_close(struct genl *nl) { genl_close(nl); }
const char *nl80211_strerror(const struct genl *nl) { return genl_strerror(nl); }
int nl80211_join_group(struct genl *nl, const char *group) { return genl_join_group(nl, group); }
int nl80211_getfd(const struct genl *nl) { return genl_getfd(nl); }

int nl80211_recv_event(struct genl *nl, struct nl80211_event *event) {
  // The same event record is passed for every notification in the datagram.
  return genl_dispatch_events(nl, nl80211_parse_interface, event);
}

// ---------------------------------------------------------------------------
// Get requests

int nl80211_get_wiphy(struct genl *nl, u32 ifindex, struct nl80211_wiphy *wiphy) {
  u32 features;
  memcpy(&features, genl_userdata(nl), 4);
  // With this feature the description arrives as a dump of several messages, so the request needs
  // both the split attribute and the dump flag.
  bool split = features & PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP;
  u8 buf[16];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  if (split)
    nl80211_put_flag(&wr, ATTR_SPLIT_WIPHY_DUMP);
  assert(wr.length <= sizeof buf && "len <= sizeof buf");
  // Zeroed once, before the request, because the parser may run for several messages that all go
  // into this one record.
  memset(wiphy, 0, sizeof *wiphy);
  return genl_request(nl, buf, wr.length, CMD_GET_WIPHY, split ? GENL_REQUEST_DUMP : 0, nl80211_parse_wiphy,
                      wiphy);
}

int nl80211_get_interface(struct genl *nl, u32 ifindex, struct nl80211_iface *iface) {
  u8 buf[8];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  struct nl80211_reply reply = {iface, 1, 0, -1};
  if (genl_request(nl, buf, wr.length, CMD_GET_INTERFACE, 0, nl80211_parse_iface_reply, &reply) < 0)
    return -1;
  // The exchange can succeed without delivering an interface, so an empty result is turned into an
  // error here.
  if (reply.count == 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int nl80211_list_interfaces(struct genl *nl, u32 wiphy, struct nl80211_iface *array, u32 capacity) {
  u8 buf[8];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_WIPHY, wiphy);
  // The mask keeps the value non-negative, so it cannot be mistaken for the -1 that the other
  // requests pass in this field.
  struct nl80211_reply reply = {array, capacity, 0, static_cast<s32>(wiphy & 0x7fffffff)};
  if (genl_request(nl, buf, wr.length, CMD_GET_INTERFACE, GENL_REQUEST_DUMP, nl80211_parse_iface_reply, &reply) < 0)
    return -1;
  return static_cast<int>(reply.count);
}

int nl80211_get_reg(struct genl *nl, struct nl80211_reg_rule *rules, u32 capacity, char country[3]) {
  struct nl80211_reg_reply reply = {{rules, capacity, 0, -1}, {0, 0, 0}};
  // Cleared up front, so after a failure the caller finds zeros and not an earlier country; the
  // reply's code is copied only on success.
  memset(country, 0, 3);
  if (genl_request(nl, nullptr, 0, CMD_GET_REG, 0, nl80211_parse_reg, &reply) < 0)
    return -1;
  memcpy(country, reply.country, 3);
  return static_cast<int>(reply.rules.count);
}

int nl80211_get_sta(struct genl *nl, u32 ifindex, const u8 mac[6], struct nl80211_station *station) {
  u8 buf[20];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  nl80211_put(&wr, ATTR_MAC, mac, 6);
  memset(station, 0, sizeof *station);
  struct nl80211_reply reply = {station, 1, 0, -1};
  if (genl_request(nl, buf, wr.length, CMD_GET_STATION, 0, nl80211_parse_station, &reply) < 0)
    return -1;
  // A reply without a station record is not a station.
  if (reply.count == 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Interface, channel and wiphy settings

int nl80211_set_iftype(struct genl *nl, u32 ifindex, u32 iftype, u32 monitor_flags) {
  u8 buf[48];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  nl80211_put_u32(&wr, ATTR_IFTYPE, iftype);
  // The flags nest goes out for monitor mode alone. Each set bit from 1 to 6 becomes a flag
  // attribute of that number, so 0x06 gives attributes 1 and 2, and bit 0 is ignored. At most 8 +
  // 8 + 4 + 6 * 4 = 44 bytes are used.
  if (iftype == IFTYPE_MONITOR) {
    u32 nest = nl80211_nest_start(&wr, ATTR_MNTR_FLAGS);
    for (u16 bit = 1; bit <= 6; bit++)
      if (monitor_flags & (1u << bit))
        nl80211_put_flag(&wr, bit);
    nl80211_nest_end(&wr, nest);
  }
  return simple(nl, wr, sizeof buf, CMD_SET_INTERFACE);
}

int nl80211_set_channel(struct genl *nl, u32 ifindex, const struct nl80211_chandef *chandef) {
  // Exactly the largest case: 8 for the interface and 32 for a channel with both centre
  // frequencies.
  u8 buf[40];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  nl80211_put_chandef(&wr, chandef);
  return simple(nl, wr, sizeof buf, CMD_SET_CHANNEL);
}

int nl80211_switch_channel(struct genl *nl, u32 ifindex, const struct nl80211_chandef *chandef,
                           const void *head, size_t head_len, const void *tail, size_t tail_len,
                           const void *csa_head, size_t csa_head_len, const void *csa_tail,
                           size_t csa_tail_len, u16 count_offset, u8 count, bool block_tx) {
  // Four blobs take at most three pieces each, 12 of the 16, and the fixed bytes come to at most
  // 80 of 192.
  pieced_request rq;
  nl80211_put_u32(&rq.wr, ATTR_IFINDEX, ifindex);
  nl80211_put_chandef(&rq.wr, chandef);
  // The count is a u8 parameter but travels as a 32-bit attribute.
  nl80211_put_u32(&rq.wr, ATTR_CH_SWITCH_COUNT, count);
  if (block_tx)
    nl80211_put_flag(&rq.wr, ATTR_CH_SWITCH_BLOCK_TX);
  rq.blob(ATTR_BEACON_HEAD, head, head_len);
  rq.blob(ATTR_BEACON_TAIL, tail, tail_len);
  // The nest's length covers the padded beacon parts that follow its header.
  u64 nest_len = 4 + 8 + 4 + NLA_ALIGN(csa_head_len) + 4 + NLA_ALIGN(csa_tail_len);
  if (nest_len > 0xffff) {
    errno = EMSGSIZE;
    return -1;
  }
  // The nest spans several pieces, so nl80211_nest_end cannot measure it: wr counts only the fixed
  // bytes. Its length is computed instead as header 4, offset attribute 8 and two blobs with
  // headers and padding; blobs of 50 and 21 bytes give 4 + 8 + 56 + 28 = 96.
  u16 nest_len16 = static_cast<u16>(nest_len);
  u16 nest_type = ATTR_CSA_IES | NLA_F_NESTED;
  if (rq.wr.length + 4 <= rq.wr.capacity) {
    memcpy(rq.fixed + rq.wr.length, &nest_len16, 2);
    memcpy(rq.fixed + rq.wr.length + 2, &nest_type, 2);
  }
  // Advanced even when the header did not fit, so the next flush sees the overflow and send
  // refuses the request.
  rq.wr.length += 4;
  // From here to the last blob the attributes must match the sum in nest_len; adding or dropping
  // one means changing that sum too.
  nl80211_put_u16(&rq.wr, ATTR_CNTDWN_OFFS_BEACON, count_offset);
  rq.blob(ATTR_BEACON_HEAD, csa_head, csa_head_len);
  rq.blob(ATTR_BEACON_TAIL, csa_tail, csa_tail_len);
  return rq.send(nl, CMD_CHANNEL_SWITCH);
}

int nl80211_set_wiphy(struct genl *nl, u32 ifindex, u32 wiphy, const struct nl80211_txpower *txpower) {
  u8 buf[24];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  // Interface index 0 means none, and the radio is then addressed by its wiphy number.
  if (ifindex)
    nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  else
    nl80211_put_u32(&wr, ATTR_WIPHY, wiphy);
  nl80211_put_u32(&wr, ATTR_WIPHY_TX_POWER_SETTING, txpower->setting);
  // Automatic power has no level to send, so txpower->level is not read in that case.
  if (txpower->setting != TX_POWER_AUTOMATIC)
    nl80211_put_u32(&wr, ATTR_WIPHY_TX_POWER_LEVEL, txpower->level);
  return simple(nl, wr, sizeof buf, CMD_SET_WIPHY);
}

int nl80211_set_txq_params(struct genl *nl, u32 ifindex, const struct nl80211_txq_params *params) {
  u8 buf[56];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  u32 outer = nl80211_nest_start(&wr, ATTR_WIPHY_TXQ_PARAMS);
  // The outer nest is a list, and 1 is the number of its single entry.
  u32 inner = nl80211_nest_start(&wr, 1);
  nl80211_put_u8(&wr, TXQ_ATTR_AC, static_cast<u8>(params->ac));
  nl80211_put_u16(&wr, TXQ_ATTR_TXOP, params->txop);
  nl80211_put_u16(&wr, TXQ_ATTR_CWMIN, params->cwmin);
  nl80211_put_u16(&wr, TXQ_ATTR_CWMAX, params->cwmax);
  nl80211_put_u8(&wr, TXQ_ATTR_AIFS, params->aifs);
  // Both nests end at the same byte, 56: the inner one starts at 12 and gets length 44, the outer
  // one starts at 8 and gets 48.
  nl80211_nest_end(&wr, inner);
  nl80211_nest_end(&wr, outer);
  return simple(nl, wr, sizeof buf, CMD_SET_WIPHY);
}

// ---------------------------------------------------------------------------
// Access point

int nl80211_start_ap(struct genl *nl, u32 ifindex, const void *head, size_t head_len, const void *tail,
                     size_t tail_len, u32 dtim_period, u32 beacon_interval,
                     const struct nl80211_chandef *chandef, u8 smps_mode) {
  pieced_request rq;
  nl80211_put_u32(&rq.wr, ATTR_IFINDEX, ifindex);
  nl80211_put_u32(&rq.wr, ATTR_DTIM_PERIOD, dtim_period);
  nl80211_put_u32(&rq.wr, ATTR_BEACON_INTERVAL, beacon_interval);
  // Channel and SMPS mode are optional: a NULL chandef or a mode of 0 sends no attribute.
  if (chandef)
    nl80211_put_chandef(&rq.wr, chandef);
  if (smps_mode)
    nl80211_put_u8(&rq.wr, ATTR_SMPS_MODE, smps_mode);
  rq.blob(ATTR_BEACON_HEAD, head, head_len);
  rq.blob(ATTR_BEACON_TAIL, tail, tail_len);
  return rq.send(nl, CMD_START_AP);
}

int nl80211_set_beacon(struct genl *nl, u32 ifindex, const void *head, size_t head_len, const void *tail,
                       size_t tail_len) {
  pieced_request rq;
  nl80211_put_u32(&rq.wr, ATTR_IFINDEX, ifindex);
  // Both parts are sent even when empty; an empty one is a bare header of length 4.
  rq.blob(ATTR_BEACON_HEAD, head, head_len);
  rq.blob(ATTR_BEACON_TAIL, tail, tail_len);
  return rq.send(nl, CMD_SET_BEACON);
}

int nl80211_stop_ap(struct genl *nl, u32 ifindex) {
  u8 buf[8];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  return simple(nl, wr, sizeof buf, CMD_STOP_AP);
}

int nl80211_set_bss(struct genl *nl, u32 ifindex, bool short_preamble, bool short_slot, bool cts_prot,
                    u8 ht_protection, bool non_greenfield, bool obss_non_ht, const u8 *basic_rates,
                    u8 num_basic_rates) {
  u8 buf[80];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  nl80211_put_u8(&wr, ATTR_BSS_SHORT_PREAMBLE, short_preamble);
  nl80211_put_u8(&wr, ATTR_BSS_SHORT_SLOT_TIME, short_slot);
  nl80211_put_u8(&wr, ATTR_BSS_CTS_PROT, cts_prot);
  // Packs the fields into one word: protection in bits 0 and 1, then bit 2 and bit 4. Protection 1
  // with non_greenfield alone gives 5.
  u16 opmode = static_cast<u16>((ht_protection & 3u) | (non_greenfield ? 4u : 0u) | (obss_non_ht ? 0x10u : 0u));
  nl80211_put_u16(&wr, ATTR_BSS_HT_OPMODE, opmode);
  // No attribute is sent for an empty rate list, and a longer one is cut to NL80211_MAX_RATES to
  // stay within the buffer.
  if (num_basic_rates)
    nl80211_put(&wr, ATTR_BSS_BASIC_RATES, basic_rates,
                num_basic_rates < NL80211_MAX_RATES ? num_basic_rates : NL80211_MAX_RATES);
  return simple(nl, wr, sizeof buf, CMD_SET_BSS);
}

// ---------------------------------------------------------------------------
// Stations

static u32 clamp(u8 length, u32 size) { return length < size ? length : size; }

int nl80211_new_sta(struct genl *nl, u32 ifindex, const struct nl80211_sta_params *params) {
  u8 buf[220];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  nl80211_put(&wr, ATTR_MAC, params->mac, 6);
  nl80211_put_u16(&wr, ATTR_STA_AID, params->aid);
  nl80211_put_u16(&wr, ATTR_STA_LISTEN_INTERVAL, params->listen_interval);
  nl80211_put_u16(&wr, ATTR_STA_CAPABILITY, params->capability);
  u32 flags = 0;
  // Bit 5 of the capability field announces short preamble, which is passed on as a station flag.
  if (params->capability & (1u << 5))
    flags |= 1u << STA_FLAG_SHORT_PREAMBLE;
  if (params->qos)
    flags |= 1u << STA_FLAG_WME;
  // The first word selects the flags to change and the second gives their values. Using the same
  // value for both switches on the flags that apply and leaves the rest unmentioned.
  u32 update[2] = {flags, flags};
  nl80211_put(&wr, ATTR_STA_FLAGS2, update, sizeof update);
  // Every count is clamped to its array: a count from a frame never reads
  // beyond the record.
  nl80211_put(&wr, ATTR_STA_SUPPORTED_RATES, params->rates, clamp(params->rates_len, sizeof params->rates));
  if (params->qos) {
    u32 nest = nl80211_nest_start(&wr, ATTR_STA_WME);
    // The low four bits are the queue set and bits 5 and 6 the service period length: 0x2F gives
    // queues 0x0F and length 1.
    nl80211_put_u8(&wr, STA_WME_UAPSD_QUEUES, params->qos_info & 0x0f);
    nl80211_put_u8(&wr, STA_WME_MAX_SP, (params->qos_info >> 5) & 3);
    nl80211_nest_end(&wr, nest);
  }
  // Capabilities are optional: a length of 0 leaves the attribute out, unlike the rates above,
  // which are sent even when empty.
  if (params->ht_capa_len)
    nl80211_put(&wr, ATTR_HT_CAPABILITY, params->ht_capa, clamp(params->ht_capa_len, sizeof params->ht_capa));
  if (params->vht_capa_len)
    nl80211_put(&wr, ATTR_VHT_CAPABILITY, params->vht_capa, clamp(params->vht_capa_len, sizeof params->vht_capa));
  if (params->he_capa_len)
    nl80211_put(&wr, ATTR_HE_CAPABILITY, params->he_capa, clamp(params->he_capa_len, sizeof params->he_capa));
  return simple(nl, wr, sizeof buf, CMD_NEW_STATION);
}

int nl80211_set_sta(struct genl *nl, u32 ifindex, const u8 mac[6], u32 mask, u32 set) {
  u8 buf[32];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  nl80211_put(&wr, ATTR_MAC, mac, 6);
  // Only flags in mask are changed, each to its bit in set; a bit in mask but not in set clears
  // that flag.
  u32 update[2] = {mask, set};
  nl80211_put(&wr, ATTR_STA_FLAGS2, update, sizeof update);
  return simple(nl, wr, sizeof buf, CMD_SET_STATION);
}

int nl80211_del_sta(struct genl *nl, u32 ifindex, const u8 mac[6]) {
  u8 buf[20];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  nl80211_put(&wr, ATTR_MAC, mac, 6);
  return simple(nl, wr, sizeof buf, CMD_DEL_STATION);
}

// ---------------------------------------------------------------------------
// Keys

// The message buffer of the handle held key bytes: wipe it.
static void nl80211__wipe(struct genl *nl) { secure_memzero(nl->buffer, nl->buffer_size); }

int nl80211_new_key(struct genl *nl, u32 ifindex, const u8 *mac, u8 key_idx, const struct nl80211_key *key) {
  // IFINDEX 8, MAC 12, KEY-IDX 8, KEY-CIPHER 8, KEY-SEQ 12, KEY-DATA 4 + 32.
  u8 buf[84];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  // Without a unicast address no MAC is sent, and the key is then a group key of the interface.
  if (is_unicast(mac))
    nl80211_put(&wr, ATTR_MAC, mac, 6);
  nl80211_put_u8(&wr, ATTR_KEY_IDX, key_idx);
  nl80211_put_u32(&wr, ATTR_KEY_CIPHER, nl80211_cipher_selector(key->cipher));
  u8 seq[6];
  // The counter is sent lowest byte first: 0x010203 becomes 03 02 01 00 00 00.
  for (int i = 0; i < 6; i++)
    seq[i] = static_cast<u8>(key->seq >> (8 * i));
  nl80211_put(&wr, ATTR_KEY_SEQ, seq, sizeof seq);
  nl80211_put(&wr, ATTR_KEY_DATA, key->key, clamp(key->len, sizeof key->key));
  int rc = simple(nl, wr, sizeof buf, CMD_NEW_KEY);
  int err = errno;
  // A plain memset of a buffer that is not read again could be optimised away, so the secure
  // variant is used.
  secure_memzero(buf, sizeof buf);
  // An error message can echo the whole request, so the receive buffer may hold the key although
  // it was only sent. This runs on success and failure alike.
  nl80211__wipe(nl);
  errno = err;
  return rc;
}

int nl80211_set_key(struct genl *nl, u32 ifindex, const u8 *mac, u8 key_idx) {
  u8 buf[44];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  // Decides both whether the MAC is sent and which default type is set below, so the two cannot
  // disagree.
  bool unicast = is_unicast(mac);
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  if (unicast)
    nl80211_put(&wr, ATTR_MAC, mac, 6);
  nl80211_put_u8(&wr, ATTR_KEY_IDX, key_idx);
  nl80211_put_flag(&wr, ATTR_KEY_DEFAULT);
  // The nest holds one flag, so the message is at most 8 + 12 + 8 + 4 + 8 = 40 bytes.
  u32 nest = nl80211_nest_start(&wr, ATTR_KEY_DEFAULT_TYPES);
  nl80211_put_flag(&wr, unicast ? KEY_DEFAULT_TYPE_UNICAST : KEY_DEFAULT_TYPE_MULTICAST);
  nl80211_nest_end(&wr, nest);
  return simple(nl, wr, sizeof buf, CMD_SET_KEY);
}

int nl80211_del_key(struct genl *nl, u32 ifindex, const u8 *mac, u8 key_idx) {
  u8 buf[28];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  if (is_unicast(mac))
    nl80211_put(&wr, ATTR_MAC, mac, 6);
  nl80211_put_u8(&wr, ATTR_KEY_IDX, key_idx);
  return simple(nl, wr, sizeof buf, CMD_DEL_KEY);
}

int nl80211_get_key(struct genl *nl, u32 ifindex, const u8 *mac, u8 key_idx, struct nl80211_key *key) {
  u8 buf[28];
  struct nl80211_writer wr = {buf, sizeof buf, 0};
  nl80211_put_u32(&wr, ATTR_IFINDEX, ifindex);
  if (is_unicast(mac))
    nl80211_put(&wr, ATTR_MAC, mac, 6);
  nl80211_put_u8(&wr, ATTR_KEY_IDX, key_idx);
  assert(wr.length <= sizeof buf && "len <= sizeof buf");
  // Cleared first, so no old key material remains in the record if the request fails before a
  // reply is parsed.
  memset(key, 0, sizeof *key);
  int rc = genl_request(nl, buf, wr.length, CMD_GET_KEY, 0, nl80211_parse_key, key);
  int err = errno;
  // The reply with the key passed through this buffer. The copy in key stays for the caller, who
  // has to wipe it after use.
  nl80211__wipe(nl);
  errno = err;
  return rc;
}

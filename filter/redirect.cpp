#include "filter/redirect.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "crypto/sha256.h"
#include "filter/ipfw_match.h"
#include "inet.h"
#include "log.h"
#include "process.h"

namespace {

constexpr u8 TCP_FIN = 0x01;
constexpr u8 TCP_SYN = 0x02;
constexpr u8 TCP_RST = 0x04;
constexpr u8 TCP_ACK = 0x10;
constexpr u16 TCP_WINDOW = 2144;
constexpr u8 TCP_OPT_MSS = 2;

// The answer's HTTP text around the location.
constexpr char STATUS_LINE[] = "HTTP/1.1 302 Found\r\nLocation: ";
constexpr char TRAILER[] = "\r\nConnection: close\r\n\r\n";
constexpr u32 STATUS_SIZE = sizeof STATUS_LINE - 1;
constexpr u32 TRAILER_SIZE = sizeof TRAILER - 1;
constexpr u32 PARAM_SIZE = 5;  // "?url="
static_assert(STATUS_SIZE + TRAILER_SIZE == REDIRECT_ANSWER_FIXED);
static_assert(STATUS_SIZE + PARAM_SIZE + TRAILER_SIZE == REDIRECT_ANSWER_PARAM);

u32 now_ms() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return clock_ms();
}

// What a segment and its answer need to know of each other.
struct segment {
  bool v6;
  u8 src[16];  // the client, IPv4 in the first 4 bytes, then zeros
  u8 dst[16];  // the server the client asked for
  u8 sport[2];
  u8 dport[2];
  u8 flags;
  u16 mss;       // the client's MSS option, 0 without one
  u32 next_seq;  // sequence number of the answer
  u32 next_ack;  // acknowledgment number of the answer
  u32 room;      // bytes one buffer holds from the IP header on
  u32 mtu;       // the flow's MTU towards the client, 0 unknown
};

// Add n to a counter of the IP block of the family, in the rule and in the
// redirector.
void count_ip(struct rule_impl *rule, bool v6, be32 tcpip_ip_mib::*field, u32 n = 1) {
  for (struct tcpip_mib *mib : {&rule->mib, &rule->redirect->mib}) {
    // Through a named reference: the member pointer applied to the
    // conditional itself reached a copy here.
    struct tcpip_ip_mib &block = v6 ? mib->ip6 : mib->ip4;
    (block.*field).add(n);
  }
}

void count_tcp(struct rule_impl *rule, be32 tcpip_mib::*field) {
  for (struct tcpip_mib *mib : {&rule->mib, &rule->redirect->mib})
    (mib->*field).add(1);
}

void mib_init(struct tcpip_mib *mib) {
  memset(mib, 0, sizeof *mib);
  mib->ip4.version = 4;
  mib->ip6.version = 6;
}

// Addresses that no answer may come from or go to.
bool bogon4(const u8 *a) {
  const u32 v = inet_load32(a);
  return v == 0 || (v >> 28) == 0xe || (v >> 28) == 0xf || (v >> 24) == 127;
}

bool bogon6(const u8 *a) {
  static const u8 zero[16] = {};
  static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1))
    return true;
  return a[0] == 0xff || memcmp(a, mapped, 12) == 0;
}

// The leaky bucket of the rule: false when the packet is over the rate.
bool rate_ok(struct rule_impl *rule) {
  const struct redirect *r = rule->redirect;
  const u32 now = now_ms();
  u32 elapsed = now - rule->last;
  const u32 most = 0xffffffffu / r->rate;
  if (elapsed > most)
    elapsed = most;
  rule->last = now;
  const u32 drained = r->rate * elapsed;
  rule->level = rule->level > drained ? rule->level - drained : 0;
  if (rule->level >= r->burst * 1000)
    return false;
  rule->level += 1000;
  return true;
}

int receive_ip4(struct rule_impl *rule, struct packet *packet, struct segment *seg) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  u8 *ip = info->l3 ? info->l3 : ipfw_parse_ip4(packet);
  if (packet->fragcount > 1) {
    count_ip(rule, false, &tcpip_ip_mib::in_discards);
    return -1;
  }
  if (!ip) {
    count_ip(rule, false, &tcpip_ip_mib::header_errors);
    return -1;
  }
  const u32 hlen = (ip[0] & 0x0fu) * 4;
  const u32 total = inet_load16(ip + 2);
  if (inet_load16(ip + 6) & (INET_IP_MF | INET_IP_OFFMASK)) {
    count_ip(rule, false, &tcpip_ip_mib::reasm_failures);
    return -1;
  }
  if (ip[9] != IPFW_PROTO_TCP) {
    count_ip(rule, false, &tcpip_ip_mib::unknown_protos);
    return -1;
  }
  if (!inet_ip_checksum_ok(ip, hlen)) {
    count_ip(rule, false, &tcpip_ip_mib::header_errors);
    return -1;
  }
  if (total > packet->length) {
    count_ip(rule, false, &tcpip_ip_mib::short_packets);
    return -1;
  }
  if (bogon4(ip + 12) || bogon4(ip + 16)) {
    count_ip(rule, false, &tcpip_ip_mib::header_errors);
    return -1;
  }
  seg->v6 = false;
  memset(seg->src, 0, sizeof seg->src);
  memset(seg->dst, 0, sizeof seg->dst);
  memcpy(seg->src, ip + 12, 4);
  memcpy(seg->dst, ip + 16, 4);
  packet_cut(packet, total);
  packet_pull(packet, hlen);
  count_ip(rule, false, &tcpip_ip_mib::in_delivers);
  return 0;
}

int receive_ip6(struct rule_impl *rule, struct packet *packet, struct segment *seg) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  u8 *ip = info->l3 ? info->l3 : ipfw_parse_ip6(packet);
  if (packet->fragcount > 1) {
    count_ip(rule, true, &tcpip_ip_mib::in_discards);
    return -1;
  }
  if (!ip) {
    count_ip(rule, true, &tcpip_ip_mib::header_errors);
    return -1;
  }
  if (info->frag & (INET_IP6F_OFFMASK | INET_IP6F_MORE)) {
    count_ip(rule, true, &tcpip_ip_mib::reasm_failures);
    return -1;
  }
  if (info->proto != IPFW_PROTO_TCP) {
    count_ip(rule, true, &tcpip_ip_mib::unknown_protos);
    return -1;
  }
  if (packet->length > 40u + inet_load16(ip + 4)) {
    count_ip(rule, true, &tcpip_ip_mib::short_packets);
    return -1;
  }
  if (bogon6(ip + 8) || bogon6(ip + 24)) {
    count_ip(rule, true, &tcpip_ip_mib::header_errors);
    return -1;
  }
  seg->v6 = true;
  memcpy(seg->src, ip + 8, 16);
  memcpy(seg->dst, ip + 24, 16);
  const u32 l4off = info->_l4off, l4len = info->_l4size;
  packet_pull(packet, l4off);
  packet_cut(packet, l4len);
  count_ip(rule, true, &tcpip_ip_mib::in_delivers);
  return 0;
}

// The pseudo-header sum of a TCP segment of length bytes from a to b.
u32 pseudo_sum(bool v6, const u8 *a, const u8 *b, u32 length) {
  u8 pseudo[40];
  u32 n;
  if (v6) {
    memcpy(pseudo, a, 16);
    memcpy(pseudo + 16, b, 16);
    inet_store32(pseudo + 32, length);
    inet_store32(pseudo + 36, IPFW_PROTO_TCP);
    n = 40;
  } else {
    memcpy(pseudo, a, 4);
    memcpy(pseudo + 4, b, 4);
    pseudo[8] = 0;
    pseudo[9] = IPFW_PROTO_TCP;
    inet_store16(pseudo + 10, static_cast<u16>(length));
    n = 12;
  }
  return inet_csum(0, pseudo, n);
}

u32 initial_sequence(const struct rule_impl *rule, const struct segment *seg) {
  u8 seed[4];
  inet_store32(seed, rule->seed);
  struct sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, seed, 4);
  sha256_update(&ctx, seg->dst, 16);
  sha256_update(&ctx, seg->src, 16);
  sha256_update(&ctx, seg->dport, 2);
  sha256_update(&ctx, seg->sport, 2);
  u8 digest[32];
  sha256_final(&ctx, digest);
  return inet_load32(digest);
}

// The MSS that the SYN+ACK offers: what an IP packet of the flow's MTU
// holds and what one buffer holds, so that a request line of any length up
// to that comes in its first segment; never above the client's own, which
// bounds what its link carries. 0 (no option, the client's default) with
// neither the MTU nor the client's MSS known, or no room for a byte.
u32 offered_mss(const struct segment *seg) {
  if (!seg->mss && !seg->mtu)
    return 0;
  const u32 headers = seg->v6 ? 60 : 40;
  u32 size = seg->room;
  if (seg->mtu && seg->mtu < size)
    size = seg->mtu;
  u32 mss = size > headers ? size - headers : 0;
  if (seg->mss && seg->mss < mss)
    mss = seg->mss;
  return std::min(mss, 0xffffu);
}

// Put the TCP and IP headers in front of the payload and count the answer;
// the first optsize bytes of the payload are TCP options.
void transmit(struct rule_impl *rule, struct packet *packet, const struct segment *seg, u8 flags,
              u32 optsize = 0, u16 window = TCP_WINDOW) {
  const u32 tcplen = packet->length + 20;
  packet_push(packet, 20);
  u8 *tcp = packet->data;
  memcpy(tcp, seg->dport, 2);
  memcpy(tcp + 2, seg->sport, 2);
  inet_store32(tcp + 4, seg->next_seq);
  inet_store32(tcp + 8, seg->next_ack);
  tcp[12] = static_cast<u8>((5 + optsize / 4) << 4);
  tcp[13] = flags | TCP_ACK;
  inet_store16(tcp + 14, window);
  inet_store32(tcp + 16, 0);
  const u32 sum = inet_csum(pseudo_sum(seg->v6, seg->dst, seg->src, tcplen), tcp, tcplen);
  inet_store16(tcp + 16, static_cast<u16>(~sum));
  count_tcp(rule, &tcpip_mib::tcp_out_segs);

  count_ip(rule, seg->v6, &tcpip_ip_mib::out_packets);
  if (seg->v6) {
    packet_push(packet, 40);
    u8 *ip = packet->data;
    inet_store32(ip, 6u << 28);
    inet_store16(ip + 4, static_cast<u16>(tcplen));
    ip[6] = IPFW_PROTO_TCP;
    ip[7] = 64;
    memcpy(ip + 8, seg->dst, 16);
    memcpy(ip + 24, seg->src, 16);
  } else {
    packet_push(packet, 20);
    u8 *ip = packet->data;
    ip[0] = 0x45;
    ip[1] = 0;
    inet_store16(ip + 2, static_cast<u16>(tcplen + 20));
    inet_store16(ip + 4, static_cast<u16>(rule->redirect->ipid++));
    inet_store16(ip + 6, 0);
    ip[8] = 64;
    ip[9] = IPFW_PROTO_TCP;
    inet_store16(ip + 10, 0);
    memcpy(ip + 12, seg->dst, 4);
    memcpy(ip + 16, seg->src, 4);
    inet_ip_set_checksum(ip, 20);
  }
  count_ip(rule, seg->v6, &tcpip_ip_mib::out_delivers);
  count_ip(rule, seg->v6, &tcpip_ip_mib::out_octets, packet->length);
}

// The payload (the start of an HTTP request) becomes the 302 answer.
int answer_request(struct rule_impl *rule, struct packet *packet, struct segment *seg) {
  char host[REDIRECT_HOST_MAX + 1];
  char text[INET6_ADDRSTRLEN];
  inet_ntop(seg->v6 ? AF_INET6 : AF_INET, seg->dst, text, sizeof text);
  const u16 dport = inet_load16(seg->dport);
  int n = snprintf(host, sizeof host, seg->v6 ? "[%s]" : "%s", text);
  if (dport != 80 && n > 0 && static_cast<u32>(n) < sizeof host)
    snprintf(host + n, sizeof host - static_cast<u32>(n), ":%u", dport);

  const struct redirect_url *url = rule->url;
  char *payload = reinterpret_cast<char *>(packet->data);
  const u32 length = packet->length;
  const u32 tailroom = packet_tailroom(packet);
  // The payload is terminated behind its last byte, or in its place when
  // the buffer ends there; that byte is put back when nothing is answered.
  const u32 end = tailroom > 0 ? length : length - 1;
  const char saved = payload[end];
  payload[end] = '\0';
  const u32 room = length + tailroom;
  const int version = room < url->length + REDIRECT_ANSWER_FIXED
                          ? -1
                          : http_parse_request(payload, room, host);
  if (version < 0) {
    payload[end] = saved;
    return -1;
  }

  u32 total;
  if (strcmp(payload, url->text) != 0) {
    const u32 encoded = urlencode(payload, room);
    const u32 limit = std::min(room, REDIRECT_ANSWER_MAX);
    const bool param = encoded != 0 && strlen(payload) == encoded &&
                       url->length + REDIRECT_ANSWER_PARAM + encoded <= limit;
    if (param) {
      // The encoded text moves to its place behind the location's start.
      const u32 at = STATUS_SIZE + url->length + PARAM_SIZE;
      memmove(payload + at, payload, encoded);
      memcpy(payload + STATUS_SIZE, url->text, url->length);
      memcpy(payload + STATUS_SIZE + url->length, strchr(url->text, '?') ? "&url=" : "?url=", PARAM_SIZE);
      memcpy(payload + at + encoded, TRAILER, TRAILER_SIZE);
      total = at + encoded + TRAILER_SIZE;
    } else {
      memcpy(payload + STATUS_SIZE, url->text, url->length);
      memcpy(payload + STATUS_SIZE + url->length, TRAILER, TRAILER_SIZE);
      total = STATUS_SIZE + url->length + TRAILER_SIZE;
    }
  } else {
    memcpy(payload + STATUS_SIZE, url->text, url->length);
    memcpy(payload + STATUS_SIZE + url->length, TRAILER, TRAILER_SIZE);
    total = STATUS_SIZE + url->length + TRAILER_SIZE;
  }
  memcpy(payload, STATUS_LINE, STATUS_SIZE);
  payload[7] = static_cast<char>('0' + std::min(version, 2));
  if (total > length)
    packet_put(packet, total - length);
  else
    packet_trim(packet, length - total);
  transmit(rule, packet, seg, TCP_ACK | TCP_FIN);
  return 0;
}

int receive_tcp(struct rule_impl *rule, struct packet *packet, struct segment *seg) {
  count_tcp(rule, &tcpip_mib::tcp_in_segs);
  const u8 *tcp = packet->data;
  const u32 length = packet->length;
  const u32 doff = length >= 20 ? (tcp[12] >> 4) * 4u : 0;
  if (length < 20 || doff < 20 || doff > length ||
      inet_csum(pseudo_sum(seg->v6, seg->src, seg->dst, length), tcp, length) != 0xffff) {
    count_tcp(rule, &tcpip_mib::tcp_in_errors);
    return -1;
  }
  const u32 payload = length - doff;
  memcpy(seg->sport, tcp, 2);
  memcpy(seg->dport, tcp + 2, 2);
  seg->flags = tcp[13];
  const u32 seq = inet_load32(tcp + 4), ack = inet_load32(tcp + 8);
  seg->next_ack = seq + payload;
  seg->next_seq = ack;
  const u8 *mss = nullptr;
  seg->mss = tcp_option_find(tcp + 20, doff - 20, TCP_OPT_MSS, &mss) == 4 ? inet_load16(mss + 2) : 0;
  packet_pull(packet, doff);
  const u32 isn = initial_sequence(rule, seg);

  switch (seg->flags & (TCP_FIN | TCP_SYN | TCP_RST | TCP_ACK)) {
    case TCP_SYN:
      count_tcp(rule, &tcpip_mib::tcp_passive_opens);
      seg->next_seq = isn;
      seg->next_ack += 1;
      if (payload)
        return answer_request(rule, packet, seg);
      // The MSS option goes where the (empty) payload is. A sender keeps
      // its segments within half the largest window it was offered: the
      // window holds two of them.
      if (const u32 offer = offered_mss(seg); offer && packet_put(packet, 4) == 0) {
        packet->data[0] = TCP_OPT_MSS;
        packet->data[1] = 4;
        inet_store16(packet->data + 2, static_cast<u16>(offer));
        transmit(rule, packet, seg, TCP_SYN, 4, static_cast<u16>(std::clamp(2 * offer, u32{TCP_WINDOW}, 0xffffu)));
        return 0;
      }
      transmit(rule, packet, seg, TCP_SYN);
      return 0;
    case TCP_ACK:
      if (!payload || ack - isn != 1)
        return -1;
      return answer_request(rule, packet, seg);
    case TCP_ACK | TCP_FIN:
      if (ack - isn > REDIRECT_ANSWER_MAX)
        return -1;
      seg->next_ack += 1;
      if (payload)
        return answer_request(rule, packet, seg);
      transmit(rule, packet, seg, 0);
      return 0;
    case TCP_RST:
    case TCP_RST | TCP_ACK:
      return -1;
    default:
      if (payload)
        return answer_request(rule, packet, seg);
      transmit(rule, packet, seg, seg->flags & TCP_SYN);
      return 0;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\r' || c == '\n'; }
bool ends_word(char c) { return c == '\0' || is_blank(c) || is_eol(c); }

// The length of the word at p.
u32 word_length(const char *p) {
  u32 n = 0;
  while (!ends_word(p[n]))
    ++n;
  return n;
}

// The next word on the line from p (blanks skipped), or NULL at its end.
const char *next_word(const char *p) {
  while (is_blank(*p))
    ++p;
  return ends_word(*p) ? nullptr : p;
}

bool starts_with(const char *p, const char *prefix, bool any_case) {
  for (; *prefix; ++p, ++prefix) {
    if (*p == '\0')
      return false;
    const char a = any_case && *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
    const char b = any_case && *prefix >= 'A' && *prefix <= 'Z' ? static_cast<char>(*prefix - 'A' + 'a') : *prefix;
    if (a != b)
      return false;
  }
  return true;
}

// "http://" + host + path at the start of the buffer, or the empty text
// when that would not fit capacity with a spare byte. host lies either in
// the buffer behind the path, or elsewhere (external).
void compose(char *buffer, u32 capacity, const char *host, u32 hlen, bool external, const char *path, u32 plen) {
  if (hlen + plen + 8 > capacity) {
    buffer[0] = '\0';
    return;
  }
  char *p = const_cast<char *>(path);
  if (external) {
    memmove(buffer + 7 + hlen, p, plen);
    memcpy(buffer + 7, host, hlen);
  } else {
    // Host next to the path, swapped into order, then moved to its place.
    memmove(p + plen, host, hlen);
    std::rotate(p, p + plen, p + plen + hlen);
    memmove(buffer + 7, p, hlen + plen);
  }
  memcpy(buffer, "http://", 7);
  buffer[7 + hlen + plen] = '\0';
}

}  // namespace

// ---- Text ----

u32 urlencode(char *text, u32 capacity) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const u32 length = static_cast<u32>(strlen(text));
  u32 encoded = length;
  for (u32 i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~'))
      encoded += 2;
  }
  if (capacity < encoded + 1)
    return encoded;
  text[encoded] = '\0';
  // From the end, so that nothing is overwritten before it is read.
  for (u32 i = length, o = encoded; i > 0;) {
    const unsigned char c = static_cast<unsigned char>(text[--i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      text[--o] = static_cast<char>(c);
    } else {
      text[--o] = HEX[c & 0x0f];
      text[--o] = HEX[c >> 4];
      text[--o] = '%';
    }
  }
  return encoded;
}

int http_parse_request(char *buffer, u32 capacity, const char *default_host) {
  if (strnlen(buffer, capacity) == capacity)
    return -1;
  // Request line.
  const char *p = buffer;
  const char *method = next_word(p);
  if (!method || !starts_with(method, "GET", false))
    return -1;
  const char *target = next_word(method + word_length(method));
  if (!target)
    return -1;
  const char *proto = next_word(target + word_length(target));
  if (!proto || !starts_with(proto, "HTTP/1.", false))
    return -1;
  const int version = static_cast<unsigned char>(proto[7]) - '0';
  if (version < 0)
    return -1;
  const u32 tlen = word_length(target);
  if (starts_with(target, "http://", false)) {
    memmove(buffer, target, tlen);
    buffer[tlen] = '\0';
    return version;
  }
  const bool path = target[0] == '/';

  // Header lines; a line starting with a blank continues the one before.
  p = proto + word_length(proto);
  bool want_host = false;  // the last header line was "Host:" without a value
  while (path) {
    while (*p && !is_eol(*p))
      ++p;
    while (is_eol(*p))
      ++p;
    if (!*p)
      break;
    const char *host = nullptr;
    if (is_blank(*p)) {
      if (want_host)
        host = next_word(p);
    } else {
      want_host = false;
      if (starts_with(p, "host:", true)) {
        host = next_word(p + word_length(p));
        want_host = host == nullptr;
      }
    }
    if (host) {
      compose(buffer, capacity, host, word_length(host), false, target, tlen);
      return version;
    }
    p += word_length(p);
  }
  if (path && starts_with(proto, "HTTP/1.0", false)) {
    compose(buffer, capacity, default_host, static_cast<u32>(strlen(default_host)), true, target, tlen);
    return version;
  }
  // No URL: the request text must not end up in a redirect.
  buffer[0] = '\0';
  return version;
}

// ---- Redirector ----

struct redirect *redirect_create(const struct redirect_config *config) {
  auto *r = static_cast<struct redirect *>(calloc(1, sizeof(struct redirect)));
  if (!r) {
    log_nomem(MOD_LIBPKTFILTER);
    errno = ENOMEM;
    return nullptr;
  }
  mib_init(&r->mib);
  r->rate = config ? config->rate : REDIRECT_RATE;
  r->burst = config ? config->burst : REDIRECT_BURST;
  if (r->rate == 0)
    r->rate = 1;
  if (r->burst > REDIRECT_BURST_MAX)
    r->burst = REDIRECT_BURST_MAX;
  constexpr int key = static_cast<int>(offsetof(redirect_url, text)) - static_cast<int>(offsetof(redirect_url, link));
  r->urls = hashtable_new(0, 0, key, offsetof(redirect_url, link), true, true, &hashtable_string_params);
  struct mempool_config pool = {"struct rule_impl", MEMPOOL_F_MMAP, 16384};
  r->rulepool = mempool_new(sizeof(struct rule_impl), &pool, "struct rule_impl");
  if (!r->urls || !r->rulepool || random_bytes(&r->seed, sizeof r->seed) < 0) {
    redirect_delete(r);
    errno = ENOMEM;
    return nullptr;
  }
  return r;
}

void redirect_delete(struct redirect *r) {
  if (!r)
    return;
  assert(!r->rulepool || mempool_used(r->rulepool) == 0);
  assert(!r->urls || hashtable_count(r->urls) == 0);
  mempool_delete(r->rulepool);
  hashtable_delete(r->urls);
  free(r);
}

struct rule_impl *redirect_rule_add(struct redirect *r, const char *text) {
  const size_t length = strlen(text);
  if (length == 0 || length > 0xffff) {
    errno = EINVAL;
    return nullptr;
  }
  struct redirect_url *url = nullptr;
  if (struct hashlink *link = hashtable_lookup(r->urls, text)) {
    url = container_of(link, struct redirect_url, link);
  } else {
    url = static_cast<struct redirect_url *>(calloc(1, sizeof(struct redirect_url) + length + 1));
    if (!url) {
      log_nomem(MOD_LIBPKTFILTER);
      errno = ENOMEM;
      return nullptr;
    }
    hashlink_init(&url->link);
    url->length = static_cast<u32>(length);
    memcpy(url->text, text, length + 1);
    hashtable_insert(r->urls, &url->link);
  }
  auto *rule = static_cast<struct rule_impl *>(mempool_zalloc(r->rulepool));
  if (!rule) {
    if (url->refs == 0) {
      hashtable_remove(r->urls, &url->link);
      free(url);
    }
    errno = ENOMEM;
    return nullptr;
  }
  url->refs++;
  mib_init(&rule->mib);
  rule->redirect = r;
  rule->url = url;
  rule->last = now_ms();
  rule->seed = r->seed++;
  return rule;
}

void redirect_rule_release(struct rule_impl *rule) {
  if (!rule)
    return;
  struct redirect *r = rule->redirect;
  if (--rule->url->refs == 0) {
    hashtable_remove(r->urls, &rule->url->link);
    free(rule->url);
  }
  mempool_release_meta(r->rulepool, rule);
}

int redirect_input(struct rule_impl *rule, struct packet *packet, u32 mtu) {
  if (packet_headsize(packet) == 0 || (packet->data[0] >> 4) == 0)
    return -1;
  struct segment seg;
  seg.room = packet_headsize(packet) + packet_tailroom(packet);
  seg.mtu = mtu;
  const bool v6 = (packet->data[0] >> 4) == 6;
  count_ip(rule, v6, &tcpip_ip_mib::in_packets);
  count_ip(rule, v6, &tcpip_ip_mib::in_octets, packet->length);
  if (!rate_ok(rule)) {
    count_ip(rule, v6, &tcpip_ip_mib::in_discards);
    return -1;
  }
  if ((v6 ? receive_ip6 : receive_ip4)(rule, packet, &seg) < 0)
    return -1;
  return receive_tcp(rule, packet, &seg);
}

#include "filter/ipfw.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "clock.h"
#include "filter/hostnames.h"
#include "filter/ipfw_nat.h"
#include "filter/ipmap.h"
#include "inet.h"
#include "log.h"
#include "text.h"

// ---- Time ----

static u32 ipfw_now() {
  if (clock_now.sec == 0 && clock_now.usec == 0)
    clock_update();
  return static_cast<u32>(clock_now.sec);
}

// ---- Text ----

const char *ipfw_proto_name(u8 proto) {
  static constexpr struct {
    u8 number;
    const char *name;
  } names[] = {
      {0, "ipv6-hopts"}, {1, "icmp"},      {2, "igmp"},        {4, "ip-over-ip"}, {6, "tcp"},
      {8, "egp"},        {12, "pup"},      {17, "udp"},        {22, "idp"},       {29, "tp"},
      {33, "dccp"},      {41, "ipv6"},     {43, "ipv6-route"}, {44, "ipv6-frag"}, {46, "rsvp"},
      {47, "gre"},       {50, "ipv6-esp"}, {51, "ipv6-ah"},    {58, "icmpv6"},    {59, "ipv6-none"},
      {60, "ipv6-dopts"}, {92, "mtp"},     {103, "pim"},       {108, "comp"},     {132, "sctp"},
      {136, "udplite"},
  };
  for (const auto &n : names)
    if (n.number == proto)
      return n.name;
  static char number[4];
  snprintf(number, sizeof number, "%u", proto);
  return number;
}

static inline bool ipfw_has_ports(u8 proto) { return proto == IPFW_PROTO_TCP || proto == IPFW_PROTO_UDP; }

// "proto a:p <-> b:q", "proto [a]:p <-> [b]:q" or "proto a <-> b"; the length written.
static size_t ipfw_tuple_format(char *buffer, size_t size, int family, u8 proto, const u8 *a, u16 pa, const u8 *b,
                                u16 pb) {
  char ta[INET6_ADDRSTRLEN], tb[INET6_ADDRSTRLEN];
  inet_ntop(family ? AF_INET6 : AF_INET, a, ta, sizeof ta);
  inet_ntop(family ? AF_INET6 : AF_INET, b, tb, sizeof tb);
  int n;
  if (!ipfw_has_ports(proto))
    n = snprintf(buffer, size, "%s %s <-> %s", ipfw_proto_name(proto), ta, tb);
  else if (family == 0)
    n = snprintf(buffer, size, "%s %s:%u <-> %s:%u", ipfw_proto_name(proto), ta, pa, tb, pb);
  else
    n = snprintf(buffer, size, "%s [%s]:%u <-> [%s]:%u", ipfw_proto_name(proto), ta, pa, tb, pb);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// Append to a text of length used in buffer, snprintf style.
static size_t ipfw_append(char *buffer, size_t size, size_t used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
static size_t ipfw_append(char *buffer, size_t size, size_t used, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(used < size ? buffer + used : nullptr, used < size ? size - used : 0, format, args);
  va_end(args);
  return used + (n < 0 ? 0 : static_cast<size_t>(n));
}

void ipfw_conn_format(const struct ipfw_conn *conn, char *buffer, size_t size) {
  const int f = conn->iptype;
  u8 *data = const_cast<u8 *>(conn->key.data);
  const u8 proto = ipfw_key_proto(data, f);
  size_t used = ipfw_tuple_format(buffer, size, f, proto, ipfw_key_addr(data, f, 0),
                                  inet_load16(ipfw_key_port(data, f, 0)), ipfw_key_addr(data, f, 1),
                                  inet_load16(ipfw_key_port(data, f, 1)));
  for (int which = 0; which < 2; ++which) {
    if (!conn->natkeys[which])
      continue;
    u8 addr[16];
    u16 port;
    ipfw_get_mapping(conn, addr, &port, which, 0);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(f ? AF_INET6 : AF_INET, addr, text, sizeof text);
    const bool brackets = f && port != 0;
    char porttext[8] = "";
    if (port)
      snprintf(porttext, sizeof porttext, ":%u", port);
    used = ipfw_append(buffer, size, used, " %s %s%s%s%s", which ? "snat" : "dnat", brackets ? "[" : "", text,
                       brackets ? "]" : "", porttext);
  }
  static constexpr const char *states[] = {"", " setup", " established", " closing"};
  if (conn->state >= IPFW_STATE_TCP_SETUP && conn->state <= IPFW_STATE_TCP_CLOSING)
    used = ipfw_append(buffer, size, used, "%s", states[conn->state]);
  if (conn->mark)
    ipfw_append(buffer, size, used, " mark %#x", conn->mark);
}

void ipfw_frag_format(const struct ipfw_frag *frag, char *buffer, size_t size) {
  const int f = frag->family;
  u8 *data = const_cast<u8 *>(frag->key);
  const u32 asize = f ? 16 : 4;
  u32 id;
  memcpy(&id, data + 2 * asize, 4);
  size_t used = ipfw_append(buffer, size, 0, "frag id %#x ", id);
  ipfw_tuple_format(used < size ? buffer + used : nullptr, used < size ? size - used : 0, f, data[2 * asize + 8],
                    data, ntohs(frag->dport), data + asize, ntohs(frag->sport));
}

// ---- Keys ----

// The connection key of a packet travelling in direction (0 input: the
// source is the inside), from its IP header at l3 and its L4 header. TCP
// and UDP need their ports: at least need bytes of L4 header; false when
// they are missing.
static bool ipfw_key_build(u8 *key, int family, u32 zone, const u8 *l3, u8 proto, const u8 *l4, u32 l4len,
                           u32 need_tcp, u32 need_udp, int direction) {
  const u32 size = family ? 16 : 4;
  const u8 *src = l3 + (family ? 8 : 12);
  const u8 *dst = src + size;
  memset(key, 0, IPFW_KEY_SIZE[family]);
  if (ipfw_has_ports(proto)) {
    if (!l4 || l4len < (proto == IPFW_PROTO_TCP ? need_tcp : need_udp))
      return false;
    memcpy(ipfw_key_port(key, family, 0), l4 + (direction == 0 ? 2 : 0), 2);
    memcpy(ipfw_key_port(key, family, 1), l4 + (direction == 0 ? 0 : 2), 2);
  }
  memcpy(ipfw_key_addr(key, family, 0), direction == 0 ? dst : src, size);
  memcpy(ipfw_key_addr(key, family, 1), direction == 0 ? src : dst, size);
  memcpy(key + 2 * size + 4, &zone, 4);
  key[2 * size + 8] = proto;
  return true;
}

// The key by which a packet finds its connection: its own, or for an ICMP
// error the key of the quoted datagram, which travelled the other way
// (*quoted set). False when none can be built.
static bool ipfw_packet_key(u8 *key, const struct ipfw_pktinfo *info, int family, u32 zone, int direction,
                            bool *quoted) {
  struct ipfw_embedded emb;
  *quoted = false;
  if (ipfw_icmp_error(info, family, &emb)) {
    *quoted = true;
    return ipfw_key_build(key, family, zone, emb.l3, emb.proto, emb.l4, emb.l4len, 4, 4, 1 - direction);
  }
  return ipfw_key_build(key, family, zone, info->l3, info->proto, info->l4, info->l4len, 20, 8, direction);
}

static struct ipfw_conn *ipfw_conn_find(struct ipfw *ipfw, const u8 *key, int family) {
  if (hashtable_count(ipfw->conntables[family]) == 0)
    return nullptr;
  struct hashlink *link = hashtable_lookup(ipfw->conntables[family], key);
  return link ? container_of(link, struct ipfw_key, link)->conn : nullptr;
}

struct ipfw_conn *ipfw_conn_lookup(struct ipfw *ipfw, u32 zone, struct packet *packet, int direction, int family) {
  const struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  u8 key[IPFW_KEY_SIZE[1]];
  bool quoted;
  if (!info->l3 || !ipfw_packet_key(key, info, family, zone, direction, &quoted))
    return nullptr;
  return ipfw_conn_find(ipfw, key, family);
}

void ipfw_get_mapping(const struct ipfw_conn *conn, u8 *address, u16 *port, int which, int untranslated) {
  const int f = conn->iptype;
  const int slot = conn->natslot[which];
  const struct ipfw_key *key = conn->natkeys[which];
  if (untranslated)
    key = conn->natbase[which] ? conn->natkeys[!which] : &conn->key;
  u8 *data = const_cast<u8 *>(key->data);
  memcpy(address, ipfw_key_addr(data, f, slot), f ? 16 : 4);
  *port = inet_load16(ipfw_key_port(data, f, slot));
}

// ---- Connections ----

// The oldest connection that a full table or share may evict: by state in
// ipfw_evict_order, oldest use first. lists are the per-state lists of the
// table of one family (by link) or of a share (by sharelink).
static struct ipfw_conn *ipfw_evictable(struct list *lists, bool by_share) {
  for (const u8 state : ipfw_evict_order) {
    if (list_isempty(&lists[state]))
      continue;
    struct list *oldest = list_head(&lists[state]);
    return by_share ? list_entry(oldest, struct ipfw_conn, sharelink) : list_entry(oldest, struct ipfw_conn, link);
  }
  return nullptr;
}

// Make room for one more connection of family f and share: evict the
// share's oldest evictable one when the share is full, and the family's
// when its table is full and the share's victim was of another family.
// False, evicting nothing, when a full share or table holds nothing that
// may be evicted.
static bool ipfw_conn_room(struct ipfw *ipfw, int f, struct ipfw_share *share) {
  struct ipfw_conn *share_victim = nullptr, *table_victim = nullptr;
  if (share && ipfw->share_limit && share->count >= ipfw->share_limit) {
    share_victim = ipfw_evictable(share->conns, true);
    if (!share_victim)
      return false;
  }
  if (ipfw->conn_limit && mempool_used(ipfw->connpools[f]) >= ipfw->conn_limit &&
      !(share_victim && share_victim->iptype == f)) {
    table_victim = ipfw_evictable(ipfw->connlists[f], false);
    if (!table_victim)
      return false;
  }
  if (share_victim) {
    share->evicted++;
    ipfw->conn_evicted++;
    ipfw_conn_delete(ipfw, share_victim);
  }
  if (table_victim) {
    ipfw->conn_evicted++;
    ipfw_conn_delete(ipfw, table_victim);
  }
  return true;
}

static void ipfw_share_link(struct ipfw_conn *conn) {
  if (conn->share)
    list_insert_tail(&conn->share->conns[conn->state], &conn->sharelink);
}

static void ipfw_share_unlink(struct ipfw_conn *conn) {
  if (conn->share)
    list_remove(&conn->sharelink);
}

void ipfw_share_init(struct ipfw_share *share) {
  for (struct list &l : share->conns)
    list_init(&l);
  share->count = 0;
  share->evicted = 0;
}

void ipfw_share_release(struct ipfw *ipfw, struct ipfw_share *share) {
  for (struct list &l : share->conns)
    while (!list_isempty(&l))
      ipfw_conn_delete(ipfw, list_entry(list_head(&l), struct ipfw_conn, sharelink));
}

struct ipfw_conn *ipfw_conn_create(struct ipfw *ipfw, u32 zone, struct packet *packet, int direction,
                                   struct ipfw_share *share) {
  if (packet_headsize(packet) == 0)
    return nullptr;
  const int version = packet->data[0] >> 4;
  if (version != 4 && version != 6)
    return nullptr;
  const int f = version == 6 ? IPFW_IP6 : IPFW_IP4;
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !(f ? ipfw_parse_ip6(packet) : ipfw_parse_ip4(packet)))
    return nullptr;
  // An ICMP error belongs to the connection it quotes; it opens none.
  struct ipfw_embedded emb;
  if (ipfw_icmp_error(info, f, &emb))
    return nullptr;
  u8 key[IPFW_KEY_SIZE[1]];
  if (!ipfw_key_build(key, f, zone, info->l3, info->proto, info->l4, info->l4len, 20, 8, direction))
    return nullptr;
  if (!ipfw_conn_room(ipfw, f, share)) {
    ipfw->conn_refused++;
    return nullptr;
  }
  auto *conn = static_cast<struct ipfw_conn *>(mempool_zalloc(ipfw->connpools[f]));
  if (!conn)
    return nullptr;
  memcpy(conn->key.data, key, IPFW_KEY_SIZE[f]);
  conn->iptype = static_cast<u8>(f);
  conn->state = IPFW_STATE_NEW;
  conn->lastuse = ipfw_now();
  conn->key.conn = conn;
  conn->share = share;
  if (share)
    share->count++;
  hashlink_init(&conn->key.link);
  list_insert_tail(&ipfw->connlists[f][IPFW_STATE_NEW], &conn->link);
  ipfw_share_link(conn);
  hashtable_insert(ipfw->conntables[f], &conn->key.link);
  ipfw->created = conn;
  if (log_pass(3, MOD_LIBPKTFILTER)) {
    char text[256];
    ipfw_conn_format(conn, text, sizeof text);
    log_msg(3, MOD_LIBPKTFILTER, "CREATE %s", text);
  }
  return conn;
}

void ipfw_conn_delete(struct ipfw *ipfw, struct ipfw_conn *conn) {
  const int f = conn->iptype;
  if (ipfw->created == conn)
    ipfw->created = nullptr;
  if (log_pass(3, MOD_LIBPKTFILTER)) {
    char text[256];
    ipfw_conn_format(conn, text, sizeof text);
    log_msg(3, MOD_LIBPKTFILTER, "DELETE %s", text);
  }
  // The SNAT key first: it may be built on the DNAT key.
  if (struct ipfw_key *snat = conn->natkeys[1]) {
    const u8 proto = ipfw_key_proto(conn->key.data, f);
    if (ipfw_has_ports(proto)) {
      u8 untranslated[16], translated[16];
      u16 oldport, newport;
      ipfw_get_mapping(conn, untranslated, &oldport, 1, 1);
      ipfw_get_mapping(conn, translated, &newport, 1, 0);
      u8 mapkey[IPMAP_MAPKEY_SIZE[1]], protokey[IPMAP_PROTOKEY_SIZE[1]];
      ipmap_mapping_key(mapkey, f, oldport, proto, ipfw_key_zone(conn->key.data, f), untranslated, translated);
      ipmap_protomap_key(protokey, f, proto, translated);
      ipmap_release_any(&ipfw->ipmap->halves[f], mapkey, protokey);
    }
    hashtable_remove(ipfw->conntables[f], &snat->link);
    mempool_release_meta(ipfw->keypools[f], snat);
    conn->natkeys[1] = nullptr;
  }
  if (struct ipfw_key *dnat = conn->natkeys[0]) {
    // A translation onto the connection's own tuple is found by its own key.
    if (hashlink_used(&dnat->link))
      hashtable_remove(ipfw->conntables[f], &dnat->link);
    mempool_release_meta(ipfw->keypools[f], dnat);
    conn->natkeys[0] = nullptr;
  }
  list_remove(&conn->link);
  if (conn->share) {
    list_remove(&conn->sharelink);
    conn->share->count--;
  }
  hashtable_remove(ipfw->conntables[f], &conn->key.link);
  mempool_release_meta(ipfw->connpools[f], conn);
}

void ipfw_frag_delete(struct ipfw *ipfw, struct ipfw_frag *frag) {
  if (log_pass(3, MOD_LIBPKTFILTER)) {
    char text[256];
    ipfw_frag_format(frag, text, sizeof text);
    log_msg(3, MOD_LIBPKTFILTER, "DELETE %s", text);
  }
  list_remove(&frag->link);
  hashtable_remove(ipfw->fragtables[frag->family], &frag->hlink);
  mempool_release_meta(ipfw->fragpools[frag->family], frag);
}

// Whether a full table or share may evict connections of state.
static constexpr bool ipfw_state_evictable(u8 state) {
  for (const u8 s : ipfw_evict_order)
    if (s == state)
      return true;
  return false;
}

// Move a connection to the end of the list of its state. Its share's lists
// are ordered only for eviction: a connection that stays in a state never
// evicted keeps its place there.
static void ipfw_conn_touch(struct ipfw *ipfw, struct ipfw_conn *conn, u8 before, u32 now) {
  conn->lastuse = now;
  list_remove(&conn->link);
  list_insert_tail(&ipfw->connlists[conn->iptype][conn->state], &conn->link);
  if (conn->state != before || ipfw_state_evictable(conn->state)) {
    ipfw_share_unlink(conn);
    ipfw_share_link(conn);
  }
}

// ---- TCP ----

constexpr u8 TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_ACK = 0x10;

// Bytes of a TCP segment from its header on, as its IP header gives them;
// 0 when the header claims less than the 20 bytes of a TCP header.
static u32 ipfw_tcp_length(const struct ipfw_pktinfo *info, const u8 *tcp, int family) {
  const u8 *l3 = info->l3;
  const u32 off = static_cast<u32>(tcp - l3);
  const u32 ipend = family ? 40u + inet_load16(l3 + 4) : inet_load16(l3 + 2);
  return ipend >= off + 20 ? ipend - off : 0;
}

// Whether the TCP checksum of a segment verifies, over its whole length as
// the IP header gives it, across the packet's fragments. A segment that is
// not all there does not verify.
static bool ipfw_tcp_checksum_ok(const struct packet *packet, const struct ipfw_pktinfo *info, int family) {
  u32 contiguous;
  const u8 *tcp = ipfw_real_l4(info, &contiguous);
  if (!tcp)
    return false;
  const u8 *l3 = info->l3;
  const u32 length = ipfw_tcp_length(info, tcp, family);
  if (length == 0)
    return false;
  const u32 pseudo = family ? inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(l3), IPFW_PROTO_TCP, length)
                            : inet_csum_pseudo4(reinterpret_cast<const struct iphdr *>(l3), static_cast<u16>(length));
  if (contiguous >= length)
    return inet_csum(pseudo, tcp, length) == 0xffff;
  // The rest of the segment lies in the later fragments of the packet.
  struct inet_csum state = {static_cast<u16>(pseudo), -1};
  inet_csum_update(&state, tcp, contiguous);
  u32 left = length - contiguous;
  for (const struct packet *f = packet_next(packet, packet); f && left; f = packet_next(packet, f)) {
    const u32 n = packet_fragsize(f) < left ? packet_fragsize(f) : left;
    inet_csum_update(&state, f->data, n);
    left -= n;
  }
  return left == 0 && inet_csum_fold(&state) == 0xffff;
}

// How far apart the numbers of the two ends of a connection picked up in
// mid-stream may be: what one end has sent and the other not yet
// acknowledged, in flight or queued.
constexpr u32 IPFW_TCP_WINDOW = 1u << 24;

static inline bool ipfw_seq_near(u32 a, u32 b) {
  const s32 d = static_cast<s32>(a - b);
  return d >= -static_cast<s32>(IPFW_TCP_WINDOW) && d <= static_cast<s32>(IPFW_TCP_WINDOW);
}

// The TCP tracking of a connection after one segment in direction: the new
// state (unchanged when the segment changes nothing) and the handshake
// record in *next. Established needs a real exchange: one end's SYN, the
// other end's SYN-ACK acknowledging it, then the first end's ACK of that,
// next in sequence after its SYN; or, picked up in mid-stream, plain
// segments of both ends whose numbers agree. A RST or FIN never counts
// towards it, and after a RST nothing but a new SYN does. data: the bytes
// of payload the segment carries.
static u8 ipfw_tcp_next(const struct ipfw_conn *conn, const u8 *tcp, u32 data, int direction,
                        struct ipfw_tcp *next) {
  const u8 flags = tcp[13];
  const u32 seq = inet_load32(tcp + 4), ack = inet_load32(tcp + 8);
  const int other = 1 - direction;
  *next = conn->tcp;
  struct ipfw_tcp &t = *next;
  // A reset first, whatever else the segment carries: the receiver takes
  // it as one.
  if (flags & TCP_RST) {
    t.hs = (t.hs | IPFW_TCP_RESET) & ~IPFW_TCP_DONE;
    return IPFW_STATE_TCP_CLOSING;
  }
  if (flags & TCP_SYN) {
    if (!(flags & TCP_ACK)) {
      // A new opening: whatever came before is forgotten.
      t = {};
      t.isn[direction] = seq + 1;
      t.hs = IPFW_TCP_SYN << direction;
    } else if ((t.hs & (IPFW_TCP_SYN << other)) && ack == t.isn[other]) {
      t.isn[direction] = seq + 1;
      t.hs |= IPFW_TCP_SYNACK << direction;
    }
    return IPFW_STATE_TCP_SETUP;
  }
  if (flags & TCP_FIN) {
    t.hs |= IPFW_TCP_FIN << direction;
    return IPFW_STATE_TCP_CLOSING;
  }
  if (!(flags & TCP_ACK) || (t.hs & IPFW_TCP_RESET))
    return conn->state;
  if (!(t.hs & IPFW_TCP_DONE)) {
    if ((t.hs & (IPFW_TCP_SYNACK << other)) && ack == t.isn[other] && seq == t.isn[direction]) {
      t.hs |= IPFW_TCP_DONE;
    } else {
      // Mid-stream: this end's numbers against the other end's last ones.
      if ((t.hs & (IPFW_TCP_SEEN << other)) && !(t.hs & (IPFW_TCP_FIN | IPFW_TCP_FIN << 1)) &&
          ipfw_seq_near(ack, t.seq[other]) && ipfw_seq_near(seq, t.ack[other]))
        t.hs |= IPFW_TCP_DONE;
      t.seq[direction] = seq + data;
      t.ack[direction] = ack;
      t.hs |= IPFW_TCP_SEEN << direction;
    }
  }
  if ((t.hs & IPFW_TCP_DONE) && !(t.hs & (IPFW_TCP_FIN << direction)))
    return IPFW_STATE_TCP_ESTABLISHED;
  return conn->state;
}

// The state update by one packet in direction. A TCP segment that would
// change what is known of its connection must carry a good checksum, or it
// changes nothing at all: the receiver drops it, so it is no part of the
// conversation. Segments of an established connection that leave it so
// are not checked.
static void ipfw_conn_update(struct ipfw *ipfw, struct ipfw_conn *conn, const struct packet *packet,
                             const struct ipfw_pktinfo *info, int direction, int family, u32 now) {
  const u8 before = conn->state;
  switch (info->proto) {
    case IPFW_PROTO_UDP:
      conn->state = conn->packets[0] && conn->packets[1] ? IPFW_STATE_UDP_TWOWAY : IPFW_STATE_UDP_ONEWAY;
      break;
    case IPFW_PROTO_ICMP:
    case IPFW_PROTO_ICMPV6:
      conn->state = IPFW_STATE_ICMP;
      break;
    case IPFW_PROTO_TCP:
      if (info->l4 && info->l4len >= 20) {
        const u8 flags = info->l4[13];
        if (conn->state != IPFW_STATE_TCP_ESTABLISHED || (flags & (TCP_SYN | TCP_RST | TCP_FIN))) {
          struct ipfw_tcp next;
          const u32 length = info->_pseudo ? 0 : ipfw_tcp_length(info, info->l4, family);
          const u32 offset = (info->l4[12] >> 4) * 4u;
          const u32 data = length > offset ? length - offset : 0;
          const u8 state = ipfw_tcp_next(conn, info->l4, data, direction, &next);
          if (state != conn->state || memcmp(&next, &conn->tcp, sizeof next) != 0) {
            if (info->_pseudo || !ipfw_tcp_checksum_ok(packet, info, family))
              return;
            conn->tcp = next;
          }
          if (state != conn->state) {
            conn->state = state;
            if (log_pass(3, MOD_LIBPKTFILTER)) {
              char text[256];
              ipfw_conn_format(conn, text, sizeof text);
              log_msg(3, MOD_LIBPKTFILTER, "UPDATE %s", text);
            }
          }
        }
        conn->tcpflags[direction] |= flags;
      }
      break;
    default:
      break;
  }
  conn->packets[direction]++;
  ipfw_conn_touch(ipfw, conn, before, now);
}

// ---- Fragments ----

static void ipfw_frag_key(u8 *key, const struct ipfw_pktinfo *info, int family, u32 zone) {
  const u32 size = family ? 16 : 4;
  const u8 *src = info->l3 + (family ? 8 : 12);
  memset(key, 0, IPFW_KEY_SIZE[family]);
  memcpy(key, src + size, size);
  memcpy(key + size, src, size);
  memcpy(key + 2 * size, &info->id, 4);
  memcpy(key + 2 * size + 4, &zone, 4);
  key[2 * size + 8] = info->proto;
}

// Judge every fragment of a tracked TCP or UDP datagram by the ports of its
// first fragment: point l4 at a pseudo header of them. False when a first
// fragment cannot be tracked (the packet is refused).
static bool ipfw_frag_track(struct ipfw *ipfw, struct ipfw_pktinfo *info, int family, u32 zone, u32 now,
                            u8 pseudo[20]) {
  const bool later = ipfw_is_later_fragment(info, family);
  const bool more = family == 0 ? (info->frag & INET_IP_MF) != 0 : (info->frag & INET_IP6F_MORE) != 0;
  if (!later && !more)
    return true;
  if (info->proto != IPFW_PROTO_TCP && info->proto != IPFW_PROTO_UDP)
    return true;
  const u32 need = info->proto == IPFW_PROTO_TCP ? 20 : 8;
  u8 key[IPFW_KEY_SIZE[1]];
  ipfw_frag_key(key, info, family, zone);
  struct ipfw_frag *frag = nullptr;
  if (hashtable_count(ipfw->fragtables[family]) != 0)
    if (struct hashlink *link = hashtable_lookup(ipfw->fragtables[family], key))
      frag = container_of(link, struct ipfw_frag, hlink);
  if (!frag) {
    if (later)
      return true;  // matched without L4 header
    if (!info->l4 || info->l4len < need)
      return false;
    // A full table makes room with its oldest record: a datagram's
    // fragments come close together, a stale record helps nobody.
    if (ipfw->frag_limit && mempool_used(ipfw->fragpools[family]) >= ipfw->frag_limit) {
      ipfw->frag_evicted++;
      ipfw_frag_delete(ipfw, list_entry(list_head(&ipfw->fraglists[family]), struct ipfw_frag, link));
    }
    frag = static_cast<struct ipfw_frag *>(mempool_zalloc(ipfw->fragpools[family]));
    if (!frag) {
      ipfw->frag_refused++;
      return false;
    }
    memcpy(frag->key, key, sizeof frag->key);
    frag->family = static_cast<u8>(family);
    memcpy(&frag->sport, info->l4, 2);
    memcpy(&frag->dport, info->l4 + 2, 2);
    frag->lastuse = now;
    list_init(&frag->link);
    list_insert_tail(&ipfw->fraglists[family], &frag->link);
    hashlink_init(&frag->hlink);
    hashtable_insert(ipfw->fragtables[family], &frag->hlink);
    if (log_pass(3, MOD_LIBPKTFILTER)) {
      char text[256];
      ipfw_frag_format(frag, text, sizeof text);
      log_msg(3, MOD_LIBPKTFILTER, "CREATE %s", text);
    }
  }
  memset(pseudo, 0, 20);
  memcpy(pseudo, &frag->sport, 2);
  memcpy(pseudo + 2, &frag->dport, 2);
  if (info->proto == IPFW_PROTO_TCP)
    pseudo[12] = 5 << 4;
  else
    pseudo[5] = 8;
  info->l4 = pseudo;
  info->l4len = static_cast<u16>(need);
  info->_pseudo = 1;
  list_remove(&frag->link);
  if (more) {
    frag->lastuse = now;
    list_insert_tail(&ipfw->fraglists[family], &frag->link);
  } else {
    // The last fragment: the next expiry removes the record.
    frag->lastuse = now - 4;
    list_insert_head(&ipfw->fraglists[family], &frag->link);
  }
  return true;
}

// ---- Name lists ----

static struct ipfw_names *ipfw_names_slot(struct ipfw *ipfw, u32 id, bool create) {
  if (id > IPFW_NAMES_MAX) {
    errno = EINVAL;
    return nullptr;
  }
  if (id >= array_length(&ipfw->namelists)) {
    if (!create)
      return nullptr;
    if (array_reserve(&ipfw->namelists, id + 1) < 0) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  auto *names = static_cast<struct ipfw_names *>(array_get(&ipfw->namelists, id));
  if (!names->set && create)
    names->set = hostset_new();
  return names->set || !create ? names : nullptr;
}

// A list that no rule holds and that has no name goes.
static void ipfw_names_gc(struct ipfw_names *names) {
  if (names && names->set && names->holders == 0 && hostset_count(names->set) == 0) {
    hostset_delete(names->set);
    names->set = nullptr;
  }
}

static struct hostset *ipfw_names_hold(struct ipfw *ipfw, u32 id) {
  struct ipfw_names *names = ipfw_names_slot(ipfw, id, true);
  if (!names)
    return nullptr;
  names->holders++;
  return names->set;
}

static void ipfw_names_release(struct ipfw *ipfw, u32 id) {
  struct ipfw_names *names = ipfw_names_slot(ipfw, id, false);
  assert(names && names->holders > 0);
  names->holders--;
  ipfw_names_gc(names);
}

int ipfw_names_add(struct ipfw *ipfw, u32 id, const char *name) {
  struct ipfw_names *names = ipfw_names_slot(ipfw, id, true);
  if (!names)
    return -1;
  const int rc = hostset_add(names->set, name);
  ipfw_names_gc(names);
  return rc;
}

void ipfw_names_remove(struct ipfw *ipfw, u32 id, const char *name) {
  struct ipfw_names *names = ipfw_names_slot(ipfw, id, false);
  if (!names || !names->set)
    return;
  hostset_remove(names->set, name);
  ipfw_names_gc(names);
}

void ipfw_names_clear(struct ipfw *ipfw, u32 id) {
  struct ipfw_names *names = ipfw_names_slot(ipfw, id, false);
  if (!names || !names->set)
    return;
  hostset_clear(names->set);
  ipfw_names_gc(names);
}

u32 ipfw_names_get(struct ipfw *ipfw, u32 id, struct ipfw_hostset_entry *records, u32 max) {
  struct ipfw_names *names = ipfw_names_slot(ipfw, id, false);
  return names && names->set ? hostset_list(names->set, records, max) : 0;
}

// ---- Firewall ----

struct ipfw *ipfw_new(const u32 *config) {
  auto *ipfw = static_cast<struct ipfw *>(calloc(1, sizeof(struct ipfw)));
  if (!ipfw) {
    log_nomem(MOD_LIBPKTFILTER);
    errno = ENOMEM;
    return nullptr;
  }
  const u32 *t = config ? config : ipfw_default_timeouts;
  const u32 timeouts[IPFW_STATES] = {t[IPFW_TIMEOUT_OTHER], t[IPFW_TIMEOUT_TCP_TRANSIENT],
                                     t[IPFW_TIMEOUT_TCP_ESTABLISHED], t[IPFW_TIMEOUT_TCP_TRANSIENT],
                                     t[IPFW_TIMEOUT_UDP], t[IPFW_TIMEOUT_UDP], t[IPFW_TIMEOUT_ICMP]};
  memcpy(ipfw->timeouts, timeouts, sizeof timeouts);
  ipfw->conn_limit = IPFW_CONN_LIMIT;
  ipfw->frag_limit = IPFW_FRAG_LIMIT;
  ipfw->share_limit = IPFW_SHARE_LIMIT;
  for (int f = 0; f < 2; ++f) {
    list_init(&ipfw->fraglists[f]);
    for (struct list &l : ipfw->connlists[f])
      list_init(&l);
  }
  array_init(&ipfw->namelists, sizeof(struct ipfw_names));

  struct mempool_config pool = {"struct ipfw_rule", MEMPOOL_F_MMAP, 65536};
  ipfw->ipmap = ipmap_new();
  ipfw->rulepool = mempool_new(sizeof(struct ipfw_rule), &pool, "struct ipfw_rule");
  bool ok = ipfw->ipmap && ipfw->rulepool;
  static constexpr const char *names[3][2] = {
      {"ipfw_conn", "struct ipfw_conn"}, {"ipfw_frag", "struct ipfw_frag"}, {"ipfw_key", "struct ipfw_key"}};
  // Keys of neighbouring addresses and ports differ in a few bytes only:
  // they need a hash that mixes every byte into every bit.
  struct hashtable_params params = hashtable_fixed_params;
  params.seed = 0;
  params.hash = hash_murmur3;
  for (int f = 0; f < 2 && ok; ++f) {
    strlcpy(pool.name, names[0][f], sizeof pool.name);
    ipfw->connpools[f] = mempool_new(sizeof(struct ipfw_conn), &pool, "struct ipfw_conn");
    strlcpy(pool.name, names[1][f], sizeof pool.name);
    ipfw->fragpools[f] = mempool_new(sizeof(struct ipfw_frag), &pool, "struct ipfw_frag");
    strlcpy(pool.name, names[2][f], sizeof pool.name);
    ipfw->keypools[f] = mempool_new(sizeof(struct ipfw_key), &pool, "struct ipfw_key");
    ipfw->conntables[f] = hashtable_new(IPFW_KEY_SIZE[f], 0,
                                        static_cast<int>(offsetof(ipfw_key, data) - offsetof(ipfw_key, link)),
                                        offsetof(ipfw_key, link), false, false, &params);
    ipfw->fragtables[f] = hashtable_new(IPFW_KEY_SIZE[f], 0,
                                        static_cast<int>(offsetof(ipfw_frag, key) - offsetof(ipfw_frag, hlink)),
                                        offsetof(ipfw_frag, hlink), false, false, &params);
    ok = ipfw->connpools[f] && ipfw->fragpools[f] && ipfw->keypools[f] && ipfw->conntables[f] &&
         ipfw->fragtables[f];
  }
  if (!ok) {
    ipfw_delete(ipfw);
    errno = ENOMEM;
    return nullptr;
  }
  return ipfw;
}

void ipfw_delete(struct ipfw *ipfw) {
  if (!ipfw)
    return;
  for (int f = 0; f < 2; ++f) {
    for (struct list &l : ipfw->connlists[f])
      while (!list_isempty(&l))
        ipfw_conn_delete(ipfw, list_entry(list_head(&l), struct ipfw_conn, link));
    while (!list_isempty(&ipfw->fraglists[f]))
      ipfw_frag_delete(ipfw, list_entry(list_head(&ipfw->fraglists[f]), struct ipfw_frag, link));
  }
  if (ipfw->ipmap) {
    assert(ipmap_count_ips(ipfw->ipmap) == 0);
    assert(ipmap_count_ips6(ipfw->ipmap) == 0);
    assert(ipmap_count_ports(ipfw->ipmap) == 0);
    assert(ipmap_count_ports6(ipfw->ipmap) == 0);
  }
  assert(!ipfw->rulepool || mempool_used(ipfw->rulepool) == 0);
  for (int f = 0; f < 2; ++f) {
    assert(!ipfw->connpools[f] || mempool_used(ipfw->connpools[f]) == 0);
    assert(!ipfw->fragpools[f] || mempool_used(ipfw->fragpools[f]) == 0);
    assert(!ipfw->keypools[f] || mempool_used(ipfw->keypools[f]) == 0);
    hashtable_delete(ipfw->conntables[f]);
    hashtable_delete(ipfw->fragtables[f]);
    mempool_delete(ipfw->connpools[f]);
    mempool_delete(ipfw->fragpools[f]);
    mempool_delete(ipfw->keypools[f]);
  }
  mempool_delete(ipfw->rulepool);
  ipmap_delete(ipfw->ipmap);
  for (u32 id = 0; id < array_length(&ipfw->namelists); ++id)
    hostset_delete(static_cast<struct ipfw_names *>(array_get(&ipfw->namelists, id))->set);
  array_purge(&ipfw->namelists);
  free(ipfw);
}

void ipfw_expire(struct ipfw *ipfw) {
  const u32 now = ipfw_now();
  for (int f = 0; f < 2; ++f) {
    for (u32 state = 0; state < IPFW_STATES; ++state) {
      struct list *l = &ipfw->connlists[f][state];
      while (!list_isempty(l)) {
        struct ipfw_conn *conn = list_entry(list_head(l), struct ipfw_conn, link);
        if (now - conn->lastuse < ipfw->timeouts[state])
          break;
        ipfw_conn_delete(ipfw, conn);
      }
    }
    while (!list_isempty(&ipfw->fraglists[f])) {
      struct ipfw_frag *frag = list_entry(list_head(&ipfw->fraglists[f]), struct ipfw_frag, link);
      if (static_cast<s32>(now - frag->lastuse) <= 3)
        break;
      ipfw_frag_delete(ipfw, frag);
    }
  }
  const u32 counts[4] = {ipfw->conn_refused, ipfw->conn_evicted, ipfw->frag_refused, ipfw->frag_evicted};
  if (memcmp(counts, ipfw->reported, sizeof counts) != 0) {
    memcpy(ipfw->reported, counts, sizeof counts);
    log_msg(LOG_LEVEL_WARNING, MOD_LIBPKTFILTER,
            "State bound reached: %u connections not tracked and %u evicted (at most %u per family, %u per flow), "
            "%u first fragments refused and %u fragment records evicted (at most %u records per family)",
            ipfw->conn_refused, ipfw->conn_evicted, ipfw->conn_limit, ipfw->share_limit, ipfw->frag_refused,
            ipfw->frag_evicted, ipfw->frag_limit);
  }
}

void ipfw_forget_created(struct ipfw *ipfw) {
  if (ipfw->created)
    ipfw_conn_delete(ipfw, ipfw->created);
}

u32 ipfw_conn_list(struct ipfw *ipfw, struct ipfw_conn_record *records, u32 max) {
  const u32 now = ipfw_now();
  u32 n = 0;
  for (u32 state = 0; state < IPFW_STATES; ++state) {
    // IPv4 before IPv6 within each state.
    for (int family = 0; family < 2; ++family) list_foreach(pos, &ipfw->connlists[family][state]) {
      if (n < max) {
        const struct ipfw_conn *conn = list_entry(pos, struct ipfw_conn, link);
        const int f = conn->iptype;
        const u32 size = f ? 16 : 4;
        u8 *data = const_cast<u8 *>(conn->key.data);
        struct ipfw_conn_record *r = &records[n];
        memset(r, 0, sizeof *r);
        memcpy(r->inside, ipfw_key_addr(data, f, 1), size);
        memcpy(r->outside, ipfw_key_addr(data, f, 0), size);
        r->inside_port.set(inet_load16(ipfw_key_port(data, f, 1)));
        r->outside_port.set(inet_load16(ipfw_key_port(data, f, 0)));
        u16 port;
        if (conn->natkeys[0]) {
          ipfw_get_mapping(conn, r->dnat_addr, &port, 0, 0);
          r->dnat_port.set(port);
        }
        if (conn->natkeys[1]) {
          ipfw_get_mapping(conn, r->snat_addr, &port, 1, 0);
          r->snat_port.set(port);
        }
        r->protocol = ipfw_key_proto(data, f);
        r->family.set(static_cast<u32>(f));
        r->tcp_state.set(conn->state >= IPFW_STATE_TCP_SETUP && conn->state <= IPFW_STATE_TCP_CLOSING ? conn->state
                                                                                                   : 0);
        r->mark.set(conn->mark);
        r->packets_in.set(conn->packets[0]);
        r->packets_out.set(conn->packets[1]);
        r->idle.set(now - conn->lastuse);
      }
      ++n;
    }
  }
  return n;
}

// ---- Rule sets ----

struct ipfw_ruleset *ipfw_ruleset_new(struct ipfw *ipfw, u32 default_verdict, u32 zone) {
  auto *set = static_cast<struct ipfw_ruleset *>(calloc(1, sizeof(struct ipfw_ruleset)));
  if (!set) {
    log_nomem(MOD_LIBPKTFILTER);
    errno = ENOMEM;
    return nullptr;
  }
  set->verdict = default_verdict;
  set->ipfw = ipfw;
  set->zone = zone;
  for (struct list &l : set->lists)
    list_init(&l);
  return set;
}

static inline bool ipfw_is_reverse(const struct ipfw_rulespec *rule_record) {
  const enum ipfw_action a = ipfw_rule_action(rule_record);
  return a == IPFW_ACTION_DNAT_REV || a == IPFW_ACTION_SNAT_REV;
}

static void ipfw_rule_free(struct ipfw *ipfw, struct ipfw_rule *rule) {
  list_remove(&rule->link);
  if (!ipfw_is_reverse(&rule->rule_record))
    ipfw_names_release(ipfw, rule->rule_record.names.get());
  mempool_release_meta(ipfw->rulepool, rule);
}

void ipfw_ruleset_delete(struct ipfw_ruleset *set) {
  if (!set)
    return;
  for (struct list &l : set->lists)
    while (!list_isempty(&l))
      ipfw_rule_free(set->ipfw, list_entry(list_head(&l), struct ipfw_rule, link));
  free(set);
}

static bool ipfw_zero(const u8 *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i])
      return false;
  return true;
}

static bool ipfw_block_ok(const struct ipfw_addrspec *block) {
  if (!ipfw_zero(block->reserved1, sizeof block->reserved1) || !ipfw_zero(block->reserved150, sizeof block->reserved150))
    return false;
  if (block->nranges > IPFW_MAX_RANGES)
    return false;
  switch (block->family) {
    case IPFW_FAMILY_ANY:
    case IPFW_FAMILY_ASSIGNED:
      return block->prefix <= 128;
    case IPFW_FAMILY_IPV4:
      return block->prefix <= 32;
    case IPFW_FAMILY_IPV6:
      return block->prefix <= 128;
    default:
      return false;
  }
}

int ipfw_rulespec_check(const struct ipfw_rulespec *rule_record) {
  const u16 options = rule_record->options.get();
  const enum ipfw_action action = ipfw_rule_action(rule_record);
  bool ok = action <= IPFW_ACTION_NPTV6 && rule_record->reserved3 == 0 && ipfw_zero(rule_record->reserved6, 2) &&
            rule_record->reserved509 == 0 && !(rule_record->match & 0x80) && !(options & 0xf000) && rule_record->names.get() <= IPFW_NAMES_MAX;
  ok = ok && ipfw_block_ok(&rule_record->src) && ipfw_block_ok(&rule_record->dst) && ipfw_block_ok(&rule_record->rewrite);
  const struct ipfw_targetspec &target = rule_record->target;
  ok = ok && (target.family == IPFW_FAMILY_ANY || target.family == IPFW_FAMILY_ASSIGNED ||
              target.family == IPFW_FAMILY_IPV6) &&
       target.prefix <= 128 && ipfw_zero(target.reserved1, 3) && ipfw_zero(target.reserved21, 3);

  // One family: IPv4 and IPv6 blocks do not mix.
  bool v4 = false, v6 = false;
  for (const struct ipfw_addrspec *b : {&rule_record->src, &rule_record->dst, &rule_record->rewrite}) {
    v4 |= b->family == IPFW_FAMILY_IPV4;
    v6 |= b->family == IPFW_FAMILY_IPV6;
  }
  ok = ok && !(v4 && v6);
  // keep-state and check-state exclude each other; the negation needs check-state.
  ok = ok && !((options & IPFW_OPT_KEEP_STATE) && (options & (IPFW_OPT_CHECK_STATE | IPFW_OPT_NOT_CHECK_STATE)));
  ok = ok && (!(options & IPFW_OPT_NOT_CHECK_STATE) || (options & IPFW_OPT_CHECK_STATE));

  const struct ipfw_addrspec &rw = rule_record->rewrite;
  switch (action) {
    case IPFW_ACTION_REWRITE:
      ok = ok && (options & (IPFW_OPT_TCPMSS | IPFW_OPT_REWRITE_DST | IPFW_OPT_REWRITE_SRC));
      break;
    case IPFW_ACTION_DNAT:
    case IPFW_ACTION_SNAT:
      ok = ok && (rw.family == IPFW_FAMILY_IPV4 || rw.family == IPFW_FAMILY_IPV6);
      break;
    case IPFW_ACTION_NPTV6: {
      // One address per rule: a single adjustment cannot serve two prefixes.
      const u16 both = IPFW_OPT_REWRITE_DST | IPFW_OPT_REWRITE_SRC;
      const u16 which = options & both;
      ok = ok && rw.family == IPFW_FAMILY_IPV6 && rw.prefix >= 24 && rw.prefix <= 64 && rw.nranges == 0 &&
           which != 0 && which != both;
      const struct ipfw_addrspec &old = which == IPFW_OPT_REWRITE_SRC ? rule_record->src : rule_record->dst;
      ok = ok && old.family == IPFW_FAMILY_IPV6 && old.prefix >= rw.prefix;
      break;
    }
    default:
      break;
  }
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int ipfw_ruleset_add(struct ipfw_ruleset *set, const struct ipfw_rulespec *rule_record) {
  if (ipfw_rulespec_check(rule_record) < 0)
    return -1;
  struct ipfw *ipfw = set->ipfw;
  bool v4 = false, v6 = false;
  for (const struct ipfw_addrspec *b : {&rule_record->src, &rule_record->dst, &rule_record->rewrite}) {
    v4 |= b->family == IPFW_FAMILY_IPV4;
    v6 |= b->family == IPFW_FAMILY_IPV6;
  }
  const int dir = (rule_record->head & IPFW_HEAD_OUT) ? 1 : 0;
  const enum ipfw_action action = ipfw_rule_action(rule_record);
  if (action >= IPFW_ACTION_REWRITE)
    set->changes = true;
  struct ipfw_rule *made[4];
  u32 nmade = 0;
  for (int f = 0; f < 2; ++f) {
    if ((f == 0 && v6) || (f == 1 && v4))
      continue;
    auto *rule = static_cast<struct ipfw_rule *>(mempool_zalloc(ipfw->rulepool));
    if (!rule)
      goto fail;
    list_init(&rule->link);
    rule->rule_record = *rule_record;
    // An snat rule given no ranges translates to any port; its copy says so.
    if (action == IPFW_ACTION_SNAT && rule->rule_record.rewrite.nranges == 0) {
      rule->rule_record.rewrite.nranges = 1;
      rule->rule_record.rewrite.ranges[0].lo.set(1);
      rule->rule_record.rewrite.ranges[0].hi.set(65535);
    }
    rule->number = set->next;
    rule->names = ipfw_names_hold(ipfw, rule_record->names.get());
    if (!rule->names) {
      mempool_release_meta(ipfw->rulepool, rule);
      goto fail;
    }
    if (action == IPFW_ACTION_NPTV6) {
      const struct ipfw_addrspec &old = (rule_record->options.get() & IPFW_OPT_REWRITE_DST) ? rule_record->dst : rule_record->src;
      ipfw_npt_adjust(old.addr, rule_record->rewrite.addr, rule_record->rewrite.prefix, &rule->adjust);
    }
    list_insert_tail(&set->lists[dir * 2 + f], &rule->link);
    made[nmade++] = rule;

    if (action != IPFW_ACTION_DNAT && action != IPFW_ACTION_SNAT)
      continue;
    // The reverse rule restores the untranslated side of replies. It is
    // built on the rule as given: the range that an snat copy gets would
    // keep it from the ICMP errors that quote datagrams without ports.
    auto *rev = static_cast<struct ipfw_rule *>(mempool_zalloc(ipfw->rulepool));
    if (!rev)
      goto fail;
    list_init(&rev->link);
    struct ipfw_rulespec &r = rev->rule_record;
    const bool dnat = action == IPFW_ACTION_DNAT;
    r.head = static_cast<u8>((dnat ? IPFW_ACTION_DNAT_REV : IPFW_ACTION_SNAT_REV) << IPFW_HEAD_ACTION_SHIFT);
    if (!dir)
      r.head |= IPFW_HEAD_OUT;
    r.proto = rule_record->proto;
    if (dnat) {
      r.src = rule_record->rewrite;
      r.dst = rule_record->src;
      if (rule_record->head & IPFW_HEAD_NOT_SRC)
        r.head |= IPFW_HEAD_NOT_DST;
    } else {
      r.src = rule_record->dst;
      r.dst = rule_record->rewrite;
      if (rule_record->head & IPFW_HEAD_NOT_DST)
        r.head |= IPFW_HEAD_NOT_SRC;
    }
    r.rewrite = rule_record->rewrite;
    rev->number = set->next;
    list_insert_head(&set->lists[(1 - dir) * 2 + f], &rev->link);
    made[nmade++] = rev;
  }
  return static_cast<int>(set->next++);

fail:
  while (nmade > 0)
    ipfw_rule_free(ipfw, made[--nmade]);
  errno = ENOMEM;
  return -1;
}

const struct ipfw_rulespec *ipfw_ruleset_get(const struct ipfw_ruleset *set, u32 number) {
  for (const struct list &l : set->lists) {
    list_foreach(pos, &l) {
      const struct ipfw_rule *rule = list_entry(pos, struct ipfw_rule, link);
      if (rule->number == number && !ipfw_is_reverse(&rule->rule_record))
        return &rule->rule_record;
    }
  }
  return nullptr;
}

// ---- Processing ----

typedef void (*ipfw_nat_fn)(struct packet *packet, const u8 *address, u16 port);
static constexpr ipfw_nat_fn ipfw_nat_dst[2] = {ipfw_nat_dst4, ipfw_nat_dst6};
static constexpr ipfw_nat_fn ipfw_nat_src[2] = {ipfw_nat_src4, ipfw_nat_src6};

// The connection of the packet as the rules see it: looked up once and
// kept until a rule changes the packet's addresses.
struct ipfw_seen {
  struct ipfw_conn *conn;
  bool looked;   // conn holds the result of a lookup
  bool quoted;   // the packet is an ICMP error of that connection
};

static struct ipfw_conn *ipfw_seen_lookup(struct ipfw *ipfw, struct ipfw_seen *seen, const struct ipfw_pktinfo *info,
                                          u32 zone, int direction, int family) {
  if (!seen->looked) {
    u8 key[IPFW_KEY_SIZE[1]];
    seen->conn = ipfw_packet_key(key, info, family, zone, direction, &seen->quoted)
                     ? ipfw_conn_find(ipfw, key, family)
                     : nullptr;
    seen->looked = true;
  }
  return seen->conn;
}

static inline void ipfw_seen_forget(struct ipfw_seen *seen) {
  seen->conn = nullptr;
  seen->looked = false;
}

u32 ipfw_process(struct ipfw_ruleset *set, struct packet *packet, const u8 *list, u32 count, int direction,
                 int family) {
  struct ipfw *ipfw = set->ipfw;
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !(family ? ipfw_parse_ip6(packet) : ipfw_parse_ip4(packet)))
    return IPFW_REFUSE;
  const u32 now = ipfw_now();
  u32 verdict = set->verdict;
  bool modified = false, denied = false;
  ipfw->created = nullptr;
  struct ipfw_seen seen = {nullptr, false, false};
  u8 pseudo[20];

  if (!ipfw_frag_track(ipfw, info, family, set->zone, now, pseudo)) {
    verdict = IPFW_REFUSE;
    goto out;
  }
  {
    struct ipfw_embedded emb;
    const bool error = ipfw_icmp_error(info, family, &emb);
    const int input = 1 - direction;
    list_foreach(pos, &set->lists[direction * 2 + family]) {
      struct ipfw_rule *rule = list_entry(pos, struct ipfw_rule, link);
      const struct ipfw_rulespec *rule_record = &rule->rule_record;
      // Long lists are walked faster with the next rule on its way: its
      // head and its destination block.
      __builtin_prefetch(pos->_next);
      __builtin_prefetch(reinterpret_cast<const char *>(pos->_next) + offsetof(struct ipfw_rule, rule_record.dst));
      const enum ipfw_action action = ipfw_rule_action(rule_record);
      const bool quoted = error && (action == IPFW_ACTION_DNAT_REV || action == IPFW_ACTION_SNAT_REV);
      // The protocol decides most rules at once; the matchers would come
      // to the same answer after the address tests.
      if (!quoted && rule_record->proto != 0 && rule_record->proto != info->proto)
        continue;
      int m;
      if (quoted)
        m = ipfw_match_quoted(rule_record, &emb, family, list, count, input);
      else if (family == 0)
        m = ipfw_match_ip4(rule_record, packet, rule->names, list, count, input);
      else
        m = ipfw_match_ip6(rule_record, packet, rule->names, list, count, input);
      if (m < 0) {
        verdict = IPFW_REFUSE;
        goto out;
      }
      if (m == 0)
        continue;

      const u16 options = rule_record->options.get();
      if (options & IPFW_OPT_KEEP_STATE) {
        struct ipfw_conn *conn = ipfw_seen_lookup(ipfw, &seen, info, set->zone, direction, family);
        if (!conn && !seen.quoted)
          conn = seen.conn = ipfw_conn_create(ipfw, set->zone, packet, direction, set->share);
        if (conn && !seen.quoted)
          conn->mark = (conn->mark & ~rule_record->markmask.get()) | rule_record->mark.get();
      } else if (options & IPFW_OPT_CHECK_STATE) {
        struct ipfw_conn *conn = ipfw_seen_lookup(ipfw, &seen, info, set->zone, direction, family);
        const bool holds = conn && (conn->mark & rule_record->markmask.get()) == rule_record->mark.get();
        if (holds == ((options & IPFW_OPT_NOT_CHECK_STATE) != 0))
          continue;
      }
      rule->hits++;

      switch (action) {
        case IPFW_ACTION_PERMIT:
          verdict = IPFW_PERMIT;
          goto decided;
        case IPFW_ACTION_DENY:
          verdict = IPFW_REFUSE;
          modified = false;
          denied = true;
          goto decided;
        case IPFW_ACTION_PASS:
          break;
        case IPFW_ACTION_REWRITE: {
          if (options & IPFW_OPT_TCPMSS)
            (family ? ipfw_tcpmss_ip6 : ipfw_tcpmss_ip4)(packet, rule_record->tcpmss.get());
          const struct ipfw_addrspec &rw = rule_record->rewrite;
          const u8 *address = rw.family == (family ? IPFW_FAMILY_IPV6 : IPFW_FAMILY_IPV4) ? rw.addr : nullptr;
          const u16 port = rw.nranges ? rw.ranges[0].lo.get() : 0;
          if (options & IPFW_OPT_REWRITE_DST)
            ipfw_nat_dst[family](packet, address, port);
          if (options & IPFW_OPT_REWRITE_SRC)
            ipfw_nat_src[family](packet, address, port);
          modified = true;
          ipfw_seen_forget(&seen);
          break;
        }
        case IPFW_ACTION_DNAT:
        case IPFW_ACTION_SNAT: {
          const int which = action == IPFW_ACTION_SNAT;
          struct ipfw_conn *conn = ipfw_seen_lookup(ipfw, &seen, info, set->zone, direction, family);
          if (!conn && !seen.quoted)
            conn = seen.conn = ipfw_conn_create(ipfw, set->zone, packet, direction, set->share);
          // An ICMP error is translated like the connection it quotes, never
          // given a translation of its own.
          bool ok = conn != nullptr;
          if (ok && !conn->natkeys[which])
            ok = !seen.quoted && ipfw_conn_nat(ipfw, conn, rule_record, direction, which) == 0;
          else if (ok)
            ok = conn->natslot[which] == (which ^ direction);
          if (!ok) {
            verdict = IPFW_REFUSE;
            goto out;
          }
          u8 address[16];
          u16 port;
          ipfw_get_mapping(conn, address, &port, which, 0);
          (which ? ipfw_nat_src : ipfw_nat_dst)[family](packet, address, port);
          modified = true;
          break;
        }
        case IPFW_ACTION_DNAT_REV:
        case IPFW_ACTION_SNAT_REV: {
          const int which = action == IPFW_ACTION_SNAT_REV;
          struct ipfw_conn *conn = ipfw_seen_lookup(ipfw, &seen, info, set->zone, direction, family);
          if (!conn || !conn->natkeys[which]) {
            verdict = IPFW_REFUSE;
            goto out;
          }
          u8 address[16];
          u16 port;
          ipfw_get_mapping(conn, address, &port, which, 1);
          (which ? ipfw_nat_dst : ipfw_nat_src)[family](packet, address, port);
          modified = true;
          break;
        }
        case IPFW_ACTION_NPTV6:
          if (family == 1) {
            const struct ipfw_addrspec &rw = rule_record->rewrite;
            if (options & IPFW_OPT_REWRITE_DST)
              ipfw_npt_dst6(packet, rw.addr, rw.prefix, rule->adjust);
            if (options & IPFW_OPT_REWRITE_SRC)
              ipfw_npt_src6(packet, rw.addr, rw.prefix, rule->adjust);
            modified = true;
            ipfw_seen_forget(&seen);
          }
          break;
      }
    }
  }
decided:
  if (modified && verdict == IPFW_PERMIT)
    verdict = IPFW_PERMIT_CHANGED;
  // A refused packet never reaches the other side, so it leaves the
  // connection as it was; an ICMP error is not part of the conversation
  // it reports on.
  if (!denied) {
    struct ipfw_conn *conn = ipfw_seen_lookup(ipfw, &seen, info, set->zone, direction, family);
    if (conn && !seen.quoted)
      ipfw_conn_update(ipfw, conn, packet, info, direction, family, now);
  }
out:
  // The next rule set may have another zone and so other fragment records:
  // it must see the real L4 header of a first fragment, as parsed.
  if (info->_pseudo) {
    u32 length;
    info->l4 = ipfw_real_l4(info, &length);
    info->l4len = static_cast<u16>(length);
    info->_pseudo = 0;
  }
  return verdict;
}

u32 ipfw_input(struct ipfw_ruleset *set, struct packet *packet, const u8 *v4list, u32 v4count, const u8 *v6list,
               u32 v6count) {
  set->ipfw->created = nullptr;
  if (packet_headsize(packet) == 0)
    return set->verdict;
  switch (packet->data[0] >> 4) {
    case 4:
      return ipfw_process(set, packet, v4list, v4count, 0, IPFW_IP4);
    case 6:
      return ipfw_process(set, packet, v6list, v6count, 0, IPFW_IP6);
    default:
      return set->verdict;
  }
}

u32 ipfw_output(struct ipfw_ruleset *set, struct packet *packet, const u8 *v4list, u32 v4count, const u8 *v6list,
                u32 v6count) {
  set->ipfw->created = nullptr;
  if (packet_headsize(packet) == 0)
    return set->verdict;
  switch (packet->data[0] >> 4) {
    case 4:
      return ipfw_process(set, packet, v4list, v4count, 1, IPFW_IP4);
    case 6:
      return ipfw_process(set, packet, v6list, v6count, 1, IPFW_IP6);
    default:
      return set->verdict;
  }
}

u32 ipfw_track(struct ipfw *ipfw, u32 zone, struct packet *packet, int direction) {
  if (packet_headsize(packet) == 0)
    return 0;
  const int version = packet->data[0] >> 4;
  if (version != 4 && version != 6)
    return 0;
  const int family = version == 6 ? IPFW_IP6 : IPFW_IP4;
  if (hashtable_count(ipfw->conntables[family]) == 0)
    return 0;
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !(family ? ipfw_parse_ip6(packet) : ipfw_parse_ip4(packet)))
    return 0;
  // Fragments carry no flags and, but for the first, no ports.
  if (ipfw_is_later_fragment(info, family) ||
      (family == 0 ? (info->frag & INET_IP_MF) != 0 : (info->frag & INET_IP6F_MORE) != 0))
    return 0;
  u8 key[IPFW_KEY_SIZE[1]];
  bool quoted;
  if (!ipfw_packet_key(key, info, family, zone, direction, &quoted) || quoted)
    return 0;
  struct ipfw_conn *conn = ipfw_conn_find(ipfw, key, family);
  if (!conn)
    return 0;
  ipfw_conn_update(ipfw, conn, packet, info, direction, family, ipfw_now());
  return 1;
}

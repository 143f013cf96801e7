#include "filter/ipfw_nat.h"

#include <cstdlib>
#include <cstring>

#include "filter/ipfw.h"
#include "filter/ipfw_match.h"
#include "filter/ipmap.h"
#include "inet.h"
#include "log.h"

// ---- Checksums ----

// Fold a sum of 16-bit words into 16 bits.
static inline u32 ipfw_fold(u32 sum) {
  while (sum > 0xffff)
    sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// RFC 1624: the checksum at ck after data whose folded sum was old_sum
// became data whose sum is new_sum. A UDP checksum of 0 (none) stays 0,
// and a computed 0 is sent as 0xffff.
static void ipfw_csum_update(u8 *ck, u32 old_sum, u32 new_sum, bool udp) {
  const u16 check = inet_load16(ck);
  if (udp && check == 0)
    return;
  const u32 sum = ipfw_fold((~check & 0xffffu) + (~old_sum & 0xffffu) + new_sum);
  u16 result = static_cast<u16>(~sum);
  if (udp && result == 0)
    result = 0xffff;
  inet_store16(ck, result);
}

// Replace an address of size bytes, updating the checksums that cover it.
static void ipfw_replace_addr(u8 *field, const u8 *address, u32 size, u8 *ck1, bool udp1, u8 *ck2) {
  const u32 old_sum = inet_csum(0, field, size), new_sum = inet_csum(0, address, size);
  if (ck1)
    ipfw_csum_update(ck1, old_sum, new_sum, udp1);
  if (ck2)
    ipfw_csum_update(ck2, old_sum, new_sum, false);
  memcpy(field, address, size);
}

static void ipfw_replace_port(u8 *field, u16 port, u8 *ck, bool udp) {
  const u16 old = inet_load16(field);
  if (old == port)
    return;
  if (ck)
    ipfw_csum_update(ck, old, port, udp);
  inet_store16(field, port);
}

static inline bool ipfw_icmp4_is_error(u8 type) { return type == 3 || type == 4 || type == 5 || type == 11; }
static inline bool ipfw_icmp6_is_error(u8 type) { return type >= 1 && type <= 4; }

// Where a packet's own TCP or UDP header of len bytes keeps the port to
// rewrite (the destination's or the source's) and its checksum; nothing for
// another protocol or a header too short.
struct ipfw_l4_fields {
  u8 *ck = nullptr;    // L4 checksum
  u8 *port = nullptr;  // port to rewrite
  bool udp = false;    // a UDP checksum (0 means none)
};

static struct ipfw_l4_fields ipfw_l4_fields_of(u8 proto, u8 *l4, u32 len, bool dst) {
  struct ipfw_l4_fields f;
  if ((proto == IPFW_PROTO_TCP && len >= 20) || (proto == IPFW_PROTO_UDP && len >= 8)) {
    f.udp = proto == IPFW_PROTO_UDP;
    f.ck = l4 + (f.udp ? 6 : 16);
    f.port = l4 + (dst ? 2 : 0);
  }
  return f;
}

// Rewrite the address field of size bytes and the port where they differ,
// with the checksums that cover them.
static void ipfw_rewrite(u8 *field, u32 size, const u8 *address, u16 port, const struct ipfw_l4_fields &f,
                         u8 *ip_ck) {
  if (address && memcmp(field, address, size) != 0)
    ipfw_replace_addr(field, address, size, f.ck, f.udp, ip_ck);
  if (port && f.port)
    ipfw_replace_port(f.port, port, f.ck, f.udp);
}

// ---- IPv4 rewriters ----

// The datagram quoted by an ICMP error of len bytes at icmp: the outer
// destination's change is the quoted source's (outer_dst), the outer
// source's the quoted destination's. The quoted header and L4 checksums
// are updated where the quote holds them, and the ICMP checksum by the
// change of the quote's sum.
static void ipfw_nat4_quoted(u8 *icmp, u32 len, const u8 *address, u16 port, bool outer_dst) {
  u8 *q = icmp + 8;
  const u32 qlen = len - 8;
  const u32 hlen = (q[0] & 0x0fu) * 4;
  if ((q[0] >> 4) != 4 || hlen < 20 || hlen > qlen)
    return;
  const u32 region = hlen + (qlen - hlen < 20 ? qlen - hlen : 20);
  const u32 before = inet_csum(0, q, region);

  u8 *l4 = (inet_load16(q + 6) & INET_IP_OFFMASK) ? nullptr : q + hlen;
  const u32 l4len = qlen - hlen;
  u8 *ck = nullptr, *pfield = nullptr;
  bool udp = false;
  if (l4 && l4len >= 4 && (q[9] == IPFW_PROTO_TCP || q[9] == IPFW_PROTO_UDP)) {
    pfield = l4 + (outer_dst ? 0 : 2);
    if (q[9] == IPFW_PROTO_TCP && l4len >= 18)
      ck = l4 + 16;
    if (q[9] == IPFW_PROTO_UDP && l4len >= 8) {
      ck = l4 + 6;
      udp = true;
    }
  }
  ipfw_rewrite(q + (outer_dst ? 12 : 16), 4, address, port, {ck, pfield, udp}, q + 10);
  ipfw_csum_update(icmp + 2, before, inet_csum(0, q, region), false);
}

static void ipfw_nat4(struct packet *packet, const u8 *address, u16 port, bool dst) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !ipfw_parse_ip4(packet))
    return;
  u8 *ip = info->l3;
  u32 len;
  u8 *l4 = ipfw_real_l4(info, &len);
  struct ipfw_l4_fields f;
  if (l4) {
    f = ipfw_l4_fields_of(info->proto, l4, len, dst);
    if (info->proto == IPFW_PROTO_ICMP && len >= 8 + 20 && ipfw_icmp4_is_error(l4[0]))
      ipfw_nat4_quoted(l4, len, address, port, dst);
  }
  ipfw_rewrite(ip + (dst ? 16 : 12), 4, address, port, f, ip + 10);
}

void ipfw_nat_dst4(struct packet *packet, const u8 *address, u16 port) { ipfw_nat4(packet, address, port, true); }
void ipfw_nat_src4(struct packet *packet, const u8 *address, u16 port) { ipfw_nat4(packet, address, port, false); }

// ---- IPv6 rewriters ----

static void ipfw_nat6_quoted(u8 *icmp, u32 len, const u8 *address, u16 port, bool outer_dst) {
  u8 *q = icmp + 8;
  const u32 qlen = len - 8;
  if ((q[0] >> 4) != 6)
    return;
  u8 next;
  u16 word;
  const int off = ipfw_ip6_exthdr_skip(q, qlen, nullptr, &next, &word, nullptr);
  const u32 region = off < 0 ? 40 : (qlen < static_cast<u32>(off) + 20 ? qlen : static_cast<u32>(off) + 20);
  const u32 before = inet_csum(0, q, region);

  u8 *l4 = off >= 0 && !(word & INET_IP6F_OFFMASK) ? q + off : nullptr;
  const u32 l4len = off >= 0 ? qlen - static_cast<u32>(off) : 0;
  u8 *ck = nullptr, *pfield = nullptr;
  bool udp = false;
  if (l4 && l4len >= 4) {
    switch (next) {
      case IPFW_PROTO_TCP:
        pfield = l4 + (outer_dst ? 0 : 2);
        if (l4len >= 18)
          ck = l4 + 16;
        break;
      case IPFW_PROTO_UDP:
        pfield = l4 + (outer_dst ? 0 : 2);
        if (l4len >= 8) {
          ck = l4 + 6;
          udp = true;
        }
        break;
      case IPFW_PROTO_ICMPV6:
        ck = l4 + 2;
        break;
      default:
        break;
    }
  }
  ipfw_rewrite(q + (outer_dst ? 8 : 24), 16, address, port, {ck, pfield, udp}, nullptr);
  ipfw_csum_update(icmp + 2, before, inet_csum(0, q, region), false);
}

static void ipfw_nat6(struct packet *packet, const u8 *address, u16 port, bool dst) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !ipfw_parse_ip6(packet))
    return;
  u8 *ip = info->l3;
  u32 len;
  u8 *l4 = ipfw_real_l4(info, &len);
  struct ipfw_l4_fields f;
  if (l4) {
    f = ipfw_l4_fields_of(info->proto, l4, len, dst);
    // ICMPv6 sums the pseudo-header, so an address change reaches it too.
    if (info->proto == IPFW_PROTO_ICMPV6 && len >= 8) {
      f.ck = l4 + 2;
      if (len >= 8 + 40 && ipfw_icmp6_is_error(l4[0]))
        ipfw_nat6_quoted(l4, len, address, port, dst);
    }
  }
  ipfw_rewrite(ip + (dst ? 24 : 8), 16, address, port, f, nullptr);
}

void ipfw_nat_dst6(struct packet *packet, const u8 *address, u16 port) { ipfw_nat6(packet, address, port, true); }
void ipfw_nat_src6(struct packet *packet, const u8 *address, u16 port) { ipfw_nat6(packet, address, port, false); }

// ---- NPTv6 ----

// Copy the first length bits of from into to, keeping the rest of to.
static void ipfw_copy_prefix(u8 *to, const u8 *from, u32 length) {
  const u32 bytes = length / 8;
  memcpy(to, from, bytes);
  if (length % 8) {
    const u8 mask = static_cast<u8>(0xff00u >> (length % 8));
    to[bytes] = static_cast<u8>((from[bytes] & mask) | (to[bytes] & ~mask));
  }
}

void ipfw_npt_adjust(const u8 *address, const u8 *prefix_address, u32 prefix_length, u16 *adjustment) {
  u8 a[16] = {}, p[16] = {};
  ipfw_copy_prefix(a, address, prefix_length);
  ipfw_copy_prefix(p, prefix_address, prefix_length);
  const u32 sa = inet_csum(0, a, 16), sp = inet_csum(0, p, 16);
  *adjustment = static_cast<u16>(ipfw_fold(sa + (~sp & 0xffffu)));
}

void ipfw_npt_translate(u8 *address, const u8 *prefix_address, u32 prefix_length, u16 adjustment) {
  ipfw_copy_prefix(address, prefix_address, prefix_length);
  int word = 3;
  if (prefix_length > 48) {
    word = -1;
    for (int w = 4; w < 8 && word < 0; ++w)
      if (inet_load16(address + 2 * w) != 0xffff)
        word = w;
    if (word < 0)
      return;
  }
  u32 v = ipfw_fold(inet_load16(address + 2 * word) + static_cast<u32>(adjustment));
  if (v == 0xffff)
    v = 0;
  inet_store16(address + 2 * word, static_cast<u16>(v));
}

// Translate the outer address at offset outer and, in an ICMPv6 error, the
// quoted address at offset quoted when it carries the same prefix.
static void ipfw_npt6(struct packet *packet, const u8 *prefix, u32 length, u16 adjustment, u32 outer,
                      u32 quoted) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !ipfw_parse_ip6(packet))
    return;
  u8 *address = info->l3 + outer;
  u32 len;
  u8 *l4 = ipfw_real_l4(info, &len);
  if (l4 && info->proto == IPFW_PROTO_ICMPV6 && len >= 8 + 40 && ipfw_icmp6_is_error(l4[0]) &&
      (l4[8] >> 4) == 6) {
    u8 *q = l4 + 8 + quoted;
    if (ipfw_prefix_equal(q, address, length))
      ipfw_npt_translate(q, prefix, length, adjustment);
  }
  ipfw_npt_translate(address, prefix, length, adjustment);
}

void ipfw_npt_dst6(struct packet *packet, const u8 *prefix_address, u32 prefix_length, u16 adjustment) {
  ipfw_npt6(packet, prefix_address, prefix_length, adjustment, 24, 8);
}

void ipfw_npt_src6(struct packet *packet, const u8 *prefix_address, u32 prefix_length, u16 adjustment) {
  ipfw_npt6(packet, prefix_address, prefix_length, adjustment, 8, 24);
}

// ---- MSS clamp ----

int tcp_mss_clamp(u8 *tcp, u32 length, u16 mss) {
  if (length < 20)
    return 0;
  const u32 doff = (tcp[12] >> 4) * 4u;
  if (doff < 20 || doff > length)
    return 0;
  const u8 *option;
  if (tcp_option_find(tcp + 20, doff - 20, 2, &option) != 4)
    return 0;
  u8 *value = tcp + (option - tcp) + 2;
  if (inet_load16(value) <= mss)
    return 0;
  // The value may sit at an odd offset: sum the whole words around it.
  const u32 off = static_cast<u32>(value - tcp);
  const u32 start = off & ~1u, end = (off + 3) & ~1u;
  const u32 before = inet_csum(0, tcp + start, end - start);
  inet_store16(value, mss);
  ipfw_csum_update(tcp + 16, before, inet_csum(0, tcp + start, end - start), false);
  return 1;
}

static void ipfw_tcpmss(struct packet *packet, u16 mss, int family) {
  struct ipfw_pktinfo *info = ipfw_pktinfo_of(packet);
  if (!info->l3 && !(family == 0 ? ipfw_parse_ip4(packet) : ipfw_parse_ip6(packet)))
    return;
  u32 len;
  u8 *tcp = ipfw_real_l4(info, &len);
  if (tcp && info->proto == IPFW_PROTO_TCP && len >= 20)
    tcp_mss_clamp(tcp, len, mss);
}

void ipfw_tcpmss_ip4(struct packet *packet, u16 mss) { ipfw_tcpmss(packet, mss, 0); }
void ipfw_tcpmss_ip6(struct packet *packet, u16 mss) { ipfw_tcpmss(packet, mss, 1); }

// ---- NAT keys ----

static constexpr auto ipfw_crc_table = [] {
  struct {
    u32 v[256];
  } t{};
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k)
      c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t.v[i] = c;
  }
  return t;
}();

u32 ipfw_nat_crc32(u32 crc, const u8 *word) {
  for (int i = 3; i >= 0; --i)
    crc = ipfw_crc_table.v[(crc ^ word[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

// Every port, for an snat rule given no ranges.
static const struct ipfw_portrange ipfw_all_ports = {be16::of(1), be16::of(65535)};

// The SNAT address of an untranslated address: the rewrite address with
// the bits after the prefix mixed with a hash of the untranslated address,
// so that one inside host always appears with the same address.
static void ipfw_snat_address(u8 *out, const struct ipfw_addrspec *rewrite, const u8 *untranslated, int family) {
  if (family == 0) {
    memcpy(out, rewrite->addr, 4);
    if (rewrite->prefix >= 32)
      return;
    const u32 h = ipfw_nat_crc32(0, untranslated);
    inet_store32(out, inet_load32(rewrite->addr) ^ (h >> rewrite->prefix));
    return;
  }
  memcpy(out, rewrite->addr, 16);
  if (rewrite->prefix >= 128)
    return;
  u32 chain = 0;
  for (u32 w = rewrite->prefix / 32; w < 4; ++w) {
    chain = ipfw_nat_crc32(chain, untranslated + 4 * w);
    const u32 mix = w == rewrite->prefix / 32 ? chain >> (rewrite->prefix % 32) : chain;
    inet_store32(out + 4 * w, inet_load32(out + 4 * w) ^ mix);
  }
}

// The DNAT address: the rewrite address with random bits after the prefix.
static void ipfw_dnat_address(u8 *out, const struct ipfw_addrspec *rewrite, int family) {
  const u32 bits = family == 0 ? 32 : 128;
  memcpy(out, rewrite->addr, bits / 8);
  const u32 prefix = rewrite->prefix < bits ? rewrite->prefix : bits;
  if (prefix == bits)
    return;
  u8 noise[16];
  for (u32 i = 0; i < bits / 8; ++i)
    noise[i] = static_cast<u8>(random());
  u8 keep[16];
  memcpy(keep, out, bits / 8);
  memcpy(out, noise, bits / 8);
  ipfw_copy_prefix(out, keep, prefix);
}

// The next DNAT choice after one whose tuple is taken (the connection's own,
// when the pool holds the destination): the next address of the pool, or
// for a pool of one address the next port of the ranges. False when the
// pool offers no other choice.
static bool ipfw_dnat_next(u8 *address, u16 *port, const struct ipfw_addrspec *rewrite, u32 nranges, bool ports,
                           int family) {
  const u32 bits = family == 0 ? 32 : 128;
  if (rewrite->prefix < bits) {
    // One up in the bits after the prefix, wrapping within them.
    for (int i = static_cast<int>(bits / 8) - 1; i >= 0 && ++address[i] == 0; --i) {
    }
    ipfw_copy_prefix(address, rewrite->addr, rewrite->prefix);
    return true;
  }
  if (!ports || nranges == 0)
    return false;
  u32 total = 0;
  for (u32 i = 0; i < nranges; ++i)
    if (rewrite->ranges[i].hi.get() >= rewrite->ranges[i].lo.get())
      total += rewrite->ranges[i].hi.get() - rewrite->ranges[i].lo.get() + 1u;
  if (total < 2)
    return false;
  for (u32 i = 0; i < nranges; ++i) {
    const u16 lo = rewrite->ranges[i].lo.get(), hi = rewrite->ranges[i].hi.get();
    if (hi < lo || *port < lo || *port > hi)
      continue;
    if (*port < hi) {
      ++*port;
      return true;
    }
    // The low end of the next range that holds ports, wrapping.
    for (u32 k = 1; k <= nranges; ++k) {
      const struct ipfw_portrange &next = rewrite->ranges[(i + k) % nranges];
      if (next.hi.get() >= next.lo.get()) {
        *port = next.lo.get();
        return true;
      }
    }
  }
  return false;
}

// Whether a DNAT rule offers more than one choice: addresses after its
// prefix, or more than one port in its ranges.
static bool ipfw_dnat_choices(const struct ipfw_addrspec *rewrite, u32 nranges, bool ports, int family) {
  if (rewrite->prefix < (family == 0 ? 32u : 128u))
    return true;
  u32 total = 0;
  for (u32 i = 0; ports && i < nranges; ++i)
    if (rewrite->ranges[i].hi.get() >= rewrite->ranges[i].lo.get())
      total += rewrite->ranges[i].hi.get() - rewrite->ranges[i].lo.get() + 1u;
  return total > 1;
}

// Most DNAT choices tried for one connection.
static constexpr u32 IPFW_DNAT_TRIES = 16;

int ipfw_conn_nat(struct ipfw *ipfw, struct ipfw_conn *conn, const struct ipfw_rulespec *rule_record, int direction,
                  int which) {
  const char *kind = which ? "SNAT" : "DNAT";
  if (conn->natkeys[which]) {
    if (log_pass_always(MOD_LIBPKTFILTER)) {
      char text[256];
      ipfw_conn_format(conn, text, sizeof text);
      log_always(MOD_LIBPKTFILTER, "Cannot %s %s", kind, text);
    }
    return -1;
  }
  const int f = conn->iptype;
  const u32 size = f ? 16 : 4;
  auto *key = static_cast<struct ipfw_key *>(mempool_alloc(ipfw->keypools[f]));
  if (!key)
    return -1;
  const bool on_other = conn->natkeys[!which] != nullptr;
  const struct ipfw_key *base = on_other ? conn->natkeys[!which] : &conn->key;
  const int slot = (which ? 1 : 0) ^ direction;
  memcpy(key->data, base->data, IPFW_KEY_SIZE[f]);
  u8 *addr = ipfw_key_addr(key->data, f, slot);
  u8 *pfield = ipfw_key_port(key->data, f, slot);
  const u8 proto = ipfw_key_proto(key->data, f);
  const bool ports = proto == IPFW_PROTO_TCP || proto == IPFW_PROTO_UDP;
  const struct ipfw_addrspec *rewrite = &rule_record->rewrite;
  const u32 nranges = rewrite->nranges < IPFW_MAX_RANGES ? rewrite->nranges : IPFW_MAX_RANGES;

  u8 untranslated[16], translated[16];
  memcpy(untranslated, addr, size);
  const u16 oldport = inet_load16(pfield);
  u16 newport = oldport;
  u8 mapkey[IPMAP_MAPKEY_SIZE[1]], protokey[IPMAP_PROTOKEY_SIZE[1]];
  if (which) {
    ipfw_snat_address(translated, rewrite, untranslated, f);
    if (ports) {
      ipmap_mapping_key(mapkey, f, oldport, proto, ipfw_key_zone(key->data, f), untranslated, translated);
      ipmap_protomap_key(protokey, f, proto, translated);
      const struct ipfw_portrange *ranges = nranges ? rewrite->ranges : &ipfw_all_ports;
      newport = ipmap_get(&ipfw->ipmap->halves[f], mapkey, protokey, ranges, nranges ? nranges : 1, oldport);
      if (newport == 0) {
        mempool_release_meta(ipfw->keypools[f], key);
        return -1;
      }
    }
  } else {
    ipfw_dnat_address(translated, rewrite, f);
    if (ports && nranges) {
      newport = portmap_random(rewrite->ranges, nranges);
      if (newport == 0) {
        mempool_release_meta(ipfw->keypools[f], key);
        return -1;
      }
    }
  }
  key->conn = conn;
  // A translation onto a tuple that another connection holds would send
  // that connection's packets here: DNAT draws again (the last tries walk
  // the pool in order, so that a nearly full pool still finds its free
  // choice), SNAT, whose address and port follow the inside endpoint,
  // refuses it. A DNAT choice equal to the connection's own tuple (the
  // pool holds the destination) is as good as any other: the connection's
  // own keys find it, so the NAT key stays out of the table.
  for (u32 tries = 1;; ++tries) {
    memcpy(addr, translated, size);
    inet_store16(pfield, newport);
    hashlink_init(&key->link);
    struct hashlink *taken = hashtable_insert(ipfw->conntables[f], &key->link);
    if (!taken)
      break;
    hashtable_insert(ipfw->conntables[f], taken);
    if (!which && container_of(taken, struct ipfw_key, link)->conn == conn) {
      hashlink_init(&key->link);
      break;
    }
    bool again = !which && tries < IPFW_DNAT_TRIES;
    if (again && tries < IPFW_DNAT_TRIES / 2 && ipfw_dnat_choices(rewrite, nranges, ports, f)) {
      ipfw_dnat_address(translated, rewrite, f);
      if (ports && nranges)
        newport = portmap_random(rewrite->ranges, nranges);
    } else if (again) {
      again = ipfw_dnat_next(translated, &newport, rewrite, nranges, ports, f);
    }
    if (!again) {
      if (which && ports)
        ipmap_release_any(&ipfw->ipmap->halves[f], mapkey, protokey);
      mempool_release_meta(ipfw->keypools[f], key);
      return -1;
    }
  }
  conn->natkeys[which] = key;
  conn->natslot[which] = static_cast<u8>(slot);
  conn->natbase[which] = on_other;
  if (log_pass(3, MOD_LIBPKTFILTER)) {
    char text[256];
    ipfw_conn_format(conn, text, sizeof text);
    log_msg(3, MOD_LIBPKTFILTER, "%s %s", kind, text);
  }
  return 0;
}

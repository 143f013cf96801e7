/*
 * Keeps the daemon's devices, sockets, nodes, flows and group memberships findable by several keys
 * at once. Each kind except the group records has one primary index that releases its objects when
 * cleared; the remaining indexes are secondary views through further links in the same object. An
 * add function enters the object in the primary index first and then in the views its contents
 * call for, and the matching del function undoes both. Entry keys are read or built from the live
 * object, so the fields behind a key have to stay unchanged while the object is linked. Lookups
 * build the same key bytes from their arguments and step back from the link found to the object
 * around it.
 */
#include "daemon/core/table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "text.h"
#include "crypto/md5.h"
#include "daemon/control/notify.h"

#ifndef AF_XDP
#define AF_XDP 44
#endif

namespace {

// ---- Keys ----

inline bool mac_is_group(const u8 *mac) { return (mac[0] & 0x01) != 0; }

// The family byte of a socket address: the low 8 bits of its family field.
inline u8 family_byte(const union pvnd_sockaddr *addr) { return static_cast<u8>(addr->sa.sa_family & 0xff); }

// Key lengths in bytes. Each has to equal what the matching key builder writes: INET_KEY is 4 + 2
// + 4 = 10 and INET6_KEY is 4 + 2 + 16 = 22. The lookup functions also size their stack buffers
// with these values.
constexpr u32 FID_KEY = 12;
constexpr u32 INET_KEY = 10;   // ifindex, VLAN, IPv4 address
constexpr u32 INET6_KEY = 22;  // ifindex, VLAN, IPv6 address
constexpr u32 BSS_KEY = 12;    // BSSID, client MAC
constexpr u32 MAC_KEY = 6;
constexpr u32 PEER_KEY = 17;   // family, address zero-padded
// Nominal length only: sock_hash and sock_compare ignore the length they are given and reduce the
// address to its significant bytes themselves.
constexpr u32 SOCK_KEY = 28;
constexpr u32 SOCK_INET_KEY = 5;
constexpr u32 SOCK_INET6_KEY = 17;
constexpr u32 GROUP_KEY = 12;  // group MAC, VLAN, ifindex
constexpr u32 MATCH_KEY = 8;   // group MAC bytes 2-5, ifindex

// Flow ids: symmetric in their two halves, so that a lookup finds a flow
// under its id and under its id with the halves exchanged.
u32 fid_hash(const void *key, u32, u32 seed) {
  // XOR does not depend on operand order, and both halves use the same seed, so A|B and B|A give
  // the same value and land in the same bucket. Hashing all 12 bytes in one run would lose that.
  const u8 *b = static_cast<const u8 *>(key);
  return hash_fnv1a(b, 6, seed) ^ hash_fnv1a(b + 6, 6, seed);
}

// Returns 0 for equal and 1 for different, with no ordering, as the index only needs equality. For
// an entry A|B and a key B|A the first memcmp fails, then A is compared with the key's second half
// and B with its first, which gives 0.
int fid_compare(const void *entry_key, const void *key, u32) {
  const u8 *a = static_cast<const u8 *>(entry_key);
  const u8 *b = static_cast<const u8 *>(key);
  if (memcmp(a, b, 12) == 0)
    return 0;
  return memcmp(a, b + 6, 6) == 0 && memcmp(a + 6, b, 6) == 0 ? 0 : 1;
}

// Socket addresses: family byte with address and port for IP, the interface
// index for packet and AF_XDP sockets, the family alone otherwise.
u32 sockaddr_key(const union pvnd_sockaddr *addr, u8 *out) {
  // The buffer must hold 19 bytes, the IPv6 case: 1 family + 16 address + 2 port. The return value
  // is the number of bytes written; bytes beyond it are left unset, so callers must not read them.
  out[0] = family_byte(addr);
  switch (out[0]) {
    case AF_INET:
      memcpy(out + 1, &addr->bytes[4], 4);
      memcpy(out + 5, &addr->bytes[2], 2);
      return 7;
    case AF_INET6:
      // The address starts at byte 8 of an IPv6 socket address and the port at byte 2. Flow
      // information and scope id are left out, so two addresses that differ only there count as
      // the same socket.
      memcpy(out + 1, &addr->bytes[8], 16);
      memcpy(out + 17, &addr->bytes[2], 2);
      return 19;
    case AF_PACKET:
    case AF_XDP:
      // Bytes 4 to 7 hold the interface index in both layouts. The protocol of a packet socket and
      // the queue id of an AF_XDP socket do not take part, so each family has one key per
      // interface.
      memcpy(out + 1, &addr->bytes[4], 4);
      return 5;
    default:
      return 1;
  }
}

// Hashes the reduced form that sock_compare also uses. Both have to ignore the same bytes, or two
// addresses that compare equal could fall into different buckets and never meet.
u32 sock_hash(const void *key, u32, u32 seed) {
  u8 bytes[19];
  u32 n = sockaddr_key(static_cast<const union pvnd_sockaddr *>(key), bytes);
  return hash_fnv1a(bytes, n, seed);
}

int sock_compare(const void *entry_key, const void *key, u32) {
  u8 a[19], b[19];
  u32 na = sockaddr_key(static_cast<const union pvnd_sockaddr *>(entry_key), a);
  u32 nb = sockaddr_key(static_cast<const union pvnd_sockaddr *>(key), b);
  // The lengths are compared first, so the memcmp covers only bytes that both calls wrote.
  return na == nb && memcmp(a, b, na) == 0 ? 0 : 1;
}

// Key builders. The field argument is the start of the object (the key
// offset of these indexes points there), except for the IPv6 flow index,
// whose field is the address of the link's own IPv6 slot.
const struct pvnd_flow *flow_of(const void *field) { return static_cast<const struct pvnd_flow *>(field); }

// Shared by the entry key functions and the lookups, which keeps the layout identical on both
// sides: ifindex at 0, VLAN at 4, address at 6. Pass 4 or 16 as size, with a buffer of 6 + size
// bytes.
void inet_key(u8 *out, const be32 &ifindex, const be16 &vlan, const u8 *addr, u32 size) {
  memcpy(out, ifindex.bytes, 4);
  memcpy(out + 4, vlan.bytes, 2);
  memcpy(out + 6, addr, size);
}

const void *inet_flow_key(const void *field, void *storage, u32, u32) {
  const struct pvnd_flow *flow = flow_of(field);
  inet_key(static_cast<u8 *>(storage), flow->mib.eth_ifindex, flow->mib.vlan, flow->mib.ipv4, 4);
  return storage;
}

const void *inet6_flow_key(const void *field, void *storage, u32, u32 index) {
  const auto *slot = static_cast<const u8 *>(field);
  // The field points at one address slot, so the flow is found by stepping back over the slots
  // before it and then over the offset of the array. For index 3 that is 48 bytes plus
  // offsetof(mib.ipv6). The 16 here has to match the stride given to the index in pvnd_table_new.
  const auto *flow = reinterpret_cast<const struct pvnd_flow *>(slot - offsetof(struct pvnd_flow, mib.ipv6) -
                                                                 static_cast<size_t>(index) * 16);
  inet_key(static_cast<u8 *>(storage), flow->mib.eth_ifindex, flow->mib.vlan, slot, 16);
  return storage;
}

// Both addresses pass through pvnd_mac_key before they are copied. Lookups and stored entries go
// through this one function, so they always agree on the form of the MAC.
void bss_key(u8 *out, const u8 *bssid, const u8 *sta) {
  memcpy(out, pvnd_mac_key(bssid), 6);
  memcpy(out + 6, pvnd_mac_key(sta), 6);
}

const void *bss_flow_key(const void *field, void *storage, u32, u32) {
  const struct pvnd_flow *flow = flow_of(field);
  bss_key(static_cast<u8 *>(storage), flow->mib.bssid, flow->mib.pvnClientMAC);
  return storage;
}

const void *client_flow_key(const void *field, void *storage, u32, u32) {
  memcpy(storage, pvnd_mac_key(flow_of(field)->mib.pvnClientMAC), 6);
  return storage;
}

void peer_key(u8 *out, const union pvnd_sockaddr *addr) {
  // Clearing first gives the shorter keys a defined tail: an IPv4 key is the family byte, 4
  // address bytes and 12 zero bytes. The whole key is compared with memcmp, so leftover bytes
  // would make equal peers differ.
  memset(out, 0, PEER_KEY);
  out[0] = family_byte(addr);
  if (out[0] == AF_INET)
    memcpy(out + 1, &addr->sin.sin_addr, 4);
  else if (out[0] == AF_INET6)
    memcpy(out + 1, &addr->sin6.sin6_addr, 16);
}

const void *peer_node_key(const void *field, void *storage, u32, u32) {
  peer_key(static_cast<u8 *>(storage), &static_cast<const struct pvnd_node *>(field)->mib.peer);
  return storage;
}

// Reads the address as IPv4 without checking the family. That holds because pvnd_table_add_socket
// enters only AF_INET sockets in this index; the IPv6 version below relies on the same split.
const void *inet_sock_key(const void *field, void *storage, u32, u32) {
  const auto *sock = static_cast<const struct pvnd_sock *>(field);
  u8 *out = static_cast<u8 *>(storage);
  out[0] = sock->mib.proto;
  memcpy(out + 1, &sock->mib.addr.sin.sin_addr, 4);
  return storage;
}

const void *inet6_sock_key(const void *field, void *storage, u32, u32) {
  const auto *sock = static_cast<const struct pvnd_sock *>(field);
  u8 *out = static_cast<u8 *>(storage);
  out[0] = sock->mib.proto;
  memcpy(out + 1, &sock->mib.addr.sin6.sin6_addr, 16);
  return storage;
}

void group_key(u8 *out, const u8 *mac, const be16 &vlan, const be32 &ifindex) {
  memcpy(out, mac, 6);
  memcpy(out + 6, vlan.bytes, 2);
  memcpy(out + 8, ifindex.bytes, 4);
}

// VLAN and ifindex come from the flow that owns the membership, not from the group record.
// group->flow must therefore be set before the record is indexed and stay valid until it has been
// removed.
const void *group_index_key(const void *field, void *storage, u32, u32) {
  const auto *group = static_cast<const struct pvnd_group *>(field);
  group_key(static_cast<u8 *>(storage), group->mac, group->flow->mib.vlan, group->flow->mib.eth_ifindex);
  return storage;
}

// Leaves out the first two MAC bytes and the VLAN: 01:00:5e:01:02:03 gives 5e 01 02 03 followed by
// the ifindex. Group MACs that share those four bytes on one device fall together and are counted
// together.
void match_key(u8 *out, const u8 *mac, const be32 &ifindex) {
  memcpy(out, mac + 2, 4);
  memcpy(out + 4, ifindex.bytes, 4);
}

const void *group_match_key(const void *field, void *storage, u32, u32) {
  const auto *group = static_cast<const struct pvnd_group *>(field);
  match_key(static_cast<u8 *>(storage), group->mac, group->flow->mib.eth_ifindex);
  return storage;
}

// ---- Release actions of table destruction ----

void release_flow(void *, void *object) {
  auto *flow = static_cast<struct pvnd_flow *>(object);
  if (flow->node && flow->node->ops.destroy_flow)
    flow->node->ops.destroy_flow(flow);
}

void release_node(void *, void *object) { pvnd_node_release(static_cast<struct pvnd_node *>(object)); }

void release_sock(void *, void *object) { pvnd_sock_release(static_cast<struct pvnd_sock *>(object)); }

void release_dev(void *, void *object) { pvnd_dev_release(static_cast<struct pvnd_dev *>(object)); }

// ---- Index construction ----

// 64 buckets, doubling, a random seed.
struct hashtable_params index_params(hashtable_hash_fn hash = nullptr, hashtable_compare_fn compare = nullptr,
                                     hashtable_key_fn key = nullptr, hashtable_release_fn release = nullptr) {
  // Starts from the library's fixed parameters and overrides what differs. A missing compare
  // function becomes a plain memcmp, while a null hash, key or release is handed on as it is.
  struct hashtable_params p = hashtable_fixed_params;
  p.initial_order = 6;
  p.seed = 0;
  p.hash = hash;
  p.compare = compare ? compare : hashtable_memcmp;
  p.key = key;
  p.release = release;
  return p;
}

// Offset from a link to a key field, both named by their offset in the object.
constexpr int rel(size_t key, size_t link) { return static_cast<int>(key) - static_cast<int>(link); }

// An index that holds one entry per key; inserting an equal key displaces the older entry and
// returns its link. The stride matters only where one object carries an array of links with an
// array of keys beside it.
struct hashtable *unique(u32 length, size_t key, size_t link, const struct hashtable_params &p, u32 stride = 0) {
  return hashtable_new(length, stride, rel(key, link), static_cast<u32>(link), false, false, &p);
}

// An index in which objects with equal keys share one entry: the head of the group sits in the
// hash table and the other members hang on its ring.
struct multitable *grouped(u32 length, size_t key, size_t link, const struct hashtable_params &p) {
  return multitable_new(length, rel(key, link), static_cast<u32>(link), false, false, &p);
}

template <typename T>
T *entry(struct hashlink *link, size_t offset) {
  // NULL has to be passed through before the subtraction, otherwise a failed lookup would turn
  // into a non-null pointer that belongs to no object.
  return link ? reinterpret_cast<T *>(reinterpret_cast<char *>(link) - offset) : nullptr;
}

template <typename T>
T *group_entry(struct multitable_link *link, size_t offset) {
  return link ? reinterpret_cast<T *>(reinterpret_cast<char *>(link) - offset) : nullptr;
}

// A grouped-index entry is linked when it heads its group or sits on a ring.
bool multi_linked(const struct multitable_link *link) {
  // Both tests are needed: a lone head has an empty ring, and a member that is not the head is
  // absent from the hash table.
  return hashlink_used(&link->_hlink) || !list_isempty(&link->ring);
}

void clear(struct multitable *t) {
  if (t)
    multitable_clear(t);
}
void clear(struct hashtable *t) {
  if (t)
    hashtable_clear(t);
}

// A route holds a reference on each of its members, which all existed
// before it and so have lower indexes; a member whose users are gone lives
// on that reference alone. Releasing the nodes newest first lets every
// route drop its members' references before the table drops the users'
// reference of each member: a member that only its route held is destroyed
// with the route and has left the index when its own index comes. The walk
// costs one lookup per index ever given out.
void release_nodes_newest_first(struct pvnd_table *table) {
  if (!table->nodes)
    return;
  // Indexes are handed out from 1 upwards, so the loop ends before 0. The count is checked again
  // on each turn because releasing a route can also take its members out, and an empty index ends
  // the walk early.
  for (u32 index = table->node_counter; index > 0 && hashtable_count(table->nodes) > 0; index--) {
    struct pvnd_node *node = pvnd_table_find_node(table, index);
    if (!node)
      continue;
    // The node is unlinked before its reference is dropped, since the release may free it.
    // Unlinking also keeps the later clear of the index from releasing the same node a second
    // time.
    hashtable_remove(table->nodes, &node->_link);
    pvnd_node_release(node);
  }
}

}  // namespace

// ---- Creation and destruction ----

struct pvnd_table *pvnd_table_new(struct pvnd_control *owner) {
  // Zeroed memory leaves each index pointer NULL until it is created and makes the node counter
  // start at 0. If an index cannot be created, the cleanup relies on those NULLs.
  auto *table = static_cast<struct pvnd_table *>(calloc(1, sizeof(struct pvnd_table)));
  if (!table) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    return nullptr;
  }
  table->owner = owner;
  array_init(&table->links, sizeof(struct pvnd_chain_link));

  using F = struct pvnd_flow;
  using N = struct pvnd_node;
  using S = struct pvnd_sock;
  using D = struct pvnd_dev;
  using G = struct pvnd_group;
  bool ok = true;
  // Records a failure without stopping, so all the constructors run and the result is tested once
  // at the end.
  auto check = [&ok](auto *index) {
    ok = ok && index;
    return index;
  };

  // The indexes of flow ids, node indexes, sockets and devices are the only ones given a release
  // action. The others must not get one, or an object linked in two of them would be released
  // twice.
  table->flows = check(unique(FID_KEY, offsetof(F, mib.fid), offsetof(F, _fid_link),
                              index_params(fid_hash, fid_compare, nullptr, release_flow)));
  table->inet_flows = check(unique(INET_KEY, 0, offsetof(F, _inet_link), index_params(nullptr, nullptr, inet_flow_key)));
  // One flow may be entered several times here, once per IPv6 address. The stride of 16 moves from
  // one address slot to the next in step with the links.
  table->inet6_flows = check(unique(INET6_KEY, offsetof(F, mib.ipv6), offsetof(F, _inet6_links),
                                    index_params(nullptr, nullptr, inet6_flow_key), 16));
  table->bss_flows = check(grouped(BSS_KEY, 0, offsetof(F, _bss_link), index_params(nullptr, nullptr, bss_flow_key)));
  table->client_flows =
      check(grouped(MAC_KEY, 0, offsetof(F, _client_link), index_params(nullptr, nullptr, client_flow_key)));
  // The class is not part of the key: it selects the table, and the key is the 4-byte Ethernet
  // ifindex alone.
  for (u32 i = 0; i < PVND_CLASS_INDEXES; ++i) {
    table->mcast_flows[i] = check(grouped(4, offsetof(F, mib.eth_ifindex), offsetof(F, _mcast_link), index_params()));
    table->bcast_flows[i] = check(grouped(4, offsetof(F, mib.eth_ifindex), offsetof(F, _bcast_link), index_params()));
  }
  table->group_flows = check(grouped(4, offsetof(F, mib.node), offsetof(F, _group_link), index_params()));
  table->nodes = check(unique(4, offsetof(N, mib.index), offsetof(N, _link),
                              index_params(nullptr, nullptr, nullptr, release_node)));
  table->digests = check(unique(16, offsetof(N, digest), offsetof(N, _digest_link), index_params()));
  table->peers = check(grouped(PEER_KEY, 0, offsetof(N, _peer_link), index_params(nullptr, nullptr, peer_node_key)));
  table->sockets = check(unique(SOCK_KEY, offsetof(S, mib.addr), offsetof(S, _link),
                                index_params(sock_hash, sock_compare, nullptr, release_sock)));
  table->dev_sockets = check(grouped(4, offsetof(S, mib.ifindex), offsetof(S, _dev_link), index_params()));
  // The IPv4 and IPv6 socket indexes share the link _inet_link, so a socket can be in only one of
  // them. Its address family decides which.
  table->inet_sockets =
      check(grouped(SOCK_INET_KEY, 0, offsetof(S, _inet_link), index_params(nullptr, nullptr, inet_sock_key)));
  table->inet6_sockets =
      check(grouped(SOCK_INET6_KEY, 0, offsetof(S, _inet_link), index_params(nullptr, nullptr, inet6_sock_key)));
  table->devices = check(unique(4, offsetof(D, mib.ifindex), offsetof(D, _link),
                                index_params(nullptr, nullptr, nullptr, release_dev)));
  table->groups = check(grouped(GROUP_KEY, 0, offsetof(G, _group_link), index_params(nullptr, nullptr, group_index_key)));
  table->group_matches =
      check(grouped(MATCH_KEY, 0, offsetof(G, _match_link), index_params(nullptr, nullptr, group_match_key)));
  if (!ok) {
    log_nomem(MOD_PORTVANED);
    pvnd_table_free(table);
    // Set after the cleanup, which may itself change errno.
    errno = ENOMEM;
    return nullptr;
  }
  return table;
}

void pvnd_table_free(struct pvnd_table *table) {
  if (!table)
    return;
  // Flows go first (their release destroys them and drops their node
  // references), then nodes (detaching their devices), then sockets and
  // devices; the group records left with the flows.
  for (u32 i = 0; i < PVND_CLASS_INDEXES; ++i)
    clear(table->mcast_flows[i]);
  for (u32 i = 0; i < PVND_CLASS_INDEXES; ++i)
    clear(table->bcast_flows[i]);
  clear(table->group_flows);
  clear(table->client_flows);
  clear(table->bss_flows);
  clear(table->inet6_flows);
  clear(table->inet_flows);
  clear(table->flows);
  clear(table->peers);
  clear(table->digests);
  release_nodes_newest_first(table);
  clear(table->nodes);
  clear(table->dev_sockets);
  clear(table->inet_sockets);
  clear(table->inet6_sockets);
  clear(table->sockets);
  clear(table->devices);
  clear(table->groups);
  clear(table->group_matches);

  // The tables are deleted only after all of them have been cleared. A release action that reaches
  // into another index during the clearing still finds that index allocated.
  for (u32 i = 0; i < PVND_CLASS_INDEXES; ++i) {
    multitable_delete(table->mcast_flows[i]);
    multitable_delete(table->bcast_flows[i]);
  }
  multitable_delete(table->group_flows);
  multitable_delete(table->client_flows);
  multitable_delete(table->bss_flows);
  hashtable_delete(table->inet6_flows);
  hashtable_delete(table->inet_flows);
  hashtable_delete(table->flows);
  multitable_delete(table->peers);
  hashtable_delete(table->digests);
  hashtable_delete(table->nodes);
  multitable_delete(table->dev_sockets);
  multitable_delete(table->inet_sockets);
  multitable_delete(table->inet6_sockets);
  hashtable_delete(table->sockets);
  hashtable_delete(table->devices);
  multitable_delete(table->groups);
  multitable_delete(table->group_matches);
  array_purge(&table->links);
  free(table);
}

// ---- Devices ----

struct pvnd_dev *pvnd_table_find_device(struct pvnd_table *table, u32 ifindex) {
  be32 key = be32::of(ifindex);
  return entry<struct pvnd_dev>(hashtable_lookup(table->devices, key.bytes), offsetof(struct pvnd_dev, _link));
}

struct pvnd_dev *pvnd_table_add_device(struct pvnd_table *table, struct pvnd_dev *dev) {
  // Returning the device itself lets the caller tell "already linked" from a displaced device,
  // which is a different pointer.
  if (hashlink_used(&dev->_link))
    return dev;
  return entry<struct pvnd_dev>(hashtable_insert(table->devices, &dev->_link), offsetof(struct pvnd_dev, _link));
}

void pvnd_table_del_device(struct pvnd_table *table, struct pvnd_dev *dev) {
  // A device that is not in the index, for example one displaced by a newer device with the same
  // ifindex, is not announced as deleted.
  if (!hashtable_remove(table->devices, &dev->_link))
    return;
  pvnd_ctl_notify_delete_device(table->owner, dev);
}

// ---- Sockets ----

struct pvnd_sock *pvnd_table_find_socket(struct pvnd_table *table, const union pvnd_sockaddr *addr) {
  return entry<struct pvnd_sock>(hashtable_lookup(table->sockets, addr), offsetof(struct pvnd_sock, _link));
}

struct pvnd_sock *pvnd_table_find_dev_socket(struct pvnd_table *table, u32 ifindex) {
  be32 key = be32::of(ifindex);
  return group_entry<struct pvnd_sock>(multitable_lookup_key(table->dev_sockets, key.bytes),
                                       offsetof(struct pvnd_sock, _dev_link));
}

struct pvnd_sock *pvnd_table_find_socket_inet(struct pvnd_table *table, u8 proto, const u8 *addr4) {
  // The protocol goes to byte 0 and the address follows it, the same layout as in inet_sock_key.
  u8 key[SOCK_INET_KEY] = {proto};
  memcpy(key + 1, addr4, 4);
  return group_entry<struct pvnd_sock>(multitable_lookup_key(table->inet_sockets, key),
                                       offsetof(struct pvnd_sock, _inet_link));
}

struct pvnd_sock *pvnd_table_find_socket_inet6(struct pvnd_table *table, u8 proto, const u8 *addr6) {
  u8 key[SOCK_INET6_KEY] = {proto};
  memcpy(key + 1, addr6, 16);
  return group_entry<struct pvnd_sock>(multitable_lookup_key(table->inet6_sockets, key),
                                       offsetof(struct pvnd_sock, _inet_link));
}

struct pvnd_sock *pvnd_table_add_socket(struct pvnd_table *table, struct pvnd_sock *sock) {
  // The second test covers a socket that lost its place in the address index to an equal address.
  // It is still linked in the device index, and adding it again would link it there twice.
  if (hashlink_used(&sock->_link) || multi_linked(&sock->_dev_link))
    return sock;
  struct pvnd_sock *displaced =
      entry<struct pvnd_sock>(hashtable_insert(table->sockets, &sock->_link), offsetof(struct pvnd_sock, _link));
  multitable_insert(table->dev_sockets, &sock->_dev_link);
  u8 family = family_byte(&sock->mib.addr);
  if (family == AF_INET)
    multitable_insert(table->inet_sockets, &sock->_inet_link);
  else if (family == AF_INET6)
    multitable_insert(table->inet6_sockets, &sock->_inet_link);
  // The displaced socket has left only the address index. It stays in the device and protocol
  // indexes until pvnd_table_del_socket is called for it.
  return displaced;
}

void pvnd_table_del_socket(struct pvnd_table *table, struct pvnd_sock *sock) {
  // A socket displaced from the address index still sits in the others.
  hashtable_remove(table->sockets, &sock->_link);
  multitable_remove(table->dev_sockets, &sock->_dev_link);
  // The family has to be the one the socket was added with, as it decides which table _inet_link
  // is removed from. Unlike the removal of devices, nodes and flows, this one sends no
  // notification itself.
  u8 family = family_byte(&sock->mib.addr);
  if (family == AF_INET)
    multitable_remove(table->inet_sockets, &sock->_inet_link);
  else if (family == AF_INET6)
    multitable_remove(table->inet6_sockets, &sock->_inet_link);
}

// ---- Nodes ----

void pvnd_node_digest(const struct pvnd_node_mib *mib, const struct pvnd_chain_link *links, u32 count, u8 *digest) {
  struct md5_ctx ctx;
  md5_init(&ctx);
  switch (mib->type) {
    case PVND_NODE_SERVICE:
    case PVND_NODE_STATION:
      md5_update(&ctx, mib->bssid, 6);
      md5_update(&ctx, mib->radio_ifindex.bytes, 4);
      break;
    case PVND_NODE_RADIO:
      md5_update(&ctx, mib->radio_ifindex.bytes, 4);
      break;
    case PVND_NODE_SHAPER:
      md5_update(&ctx, mib->queue_memory.bytes, 4);
      break;
    case PVND_NODE_TUNNEL:
    case PVND_NODE_GENEVE:
    case PVND_NODE_VXLAN:
    case PVND_NODE_GRE:
    case PVND_NODE_PMTU: {
      // The family decides the length; the field holds at most 28 bytes.
      size_t length = std::min<size_t>(sockaddr_len(&mib->peer.sa), sizeof mib->peer);
      md5_update(&ctx, mib->peer.bytes, length);
      // One peer may carry several networks, one node each.
      if (mib->type == PVND_NODE_GENEVE || mib->type == PVND_NODE_VXLAN)
        md5_update(&ctx, mib->vni.bytes, 4);
      break;
    }
    case PVND_NODE_ROUTE:
      // Each link adds 4 + 1 + 4 + 1 = 10 bytes, in array order. The same links in another order
      // give another digest, so both the registering and the searching side need the canonical
      // order.
      for (u32 i = 0; i < count; ++i) {
        md5_update(&ctx, links[i].node_a.bytes, 4);
        md5_update(&ctx, &links[i].port_a, 1);
        md5_update(&ctx, links[i].node_b.bytes, 4);
        md5_update(&ctx, &links[i].port_b, 1);
      }
      break;
    default:
      break;
  }
  md5_update(&ctx, mib->ifindexes, sizeof mib->ifindexes);
  md5_update(&ctx, mib->param.bytes, 4);
  // The type is hashed as well, so two types that use the same fields, such as GRE and PMTU, do
  // not collide on equal peers.
  md5_update(&ctx, &mib->type, 1);
  // Promiscuous and plain multicast forwarding are different nodes too.
  const u8 promisc = mib->flags & pvnNodePromisc;
  // The flags are masked first, so their other bits may differ between two records that are still
  // treated as equal.
  md5_update(&ctx, &promisc, 1);
  md5_final(&ctx, digest);
}

struct pvnd_node *pvnd_table_find_node(struct pvnd_table *table, u32 index) {
  be32 key = be32::of(index);
  return entry<struct pvnd_node>(hashtable_lookup(table->nodes, key.bytes), offsetof(struct pvnd_node, _link));
}

void pvnd_table_add_node(struct pvnd_table *table, struct pvnd_node *node) {
  if (hashlink_used(&node->_link))
    return;
  // The counter is raised before use, so the first node gets index 1. The index is the key of the
  // insert that follows and has to be set before it.
  node->mib.index.set(++table->node_counter);
  hashtable_insert(table->nodes, &node->_link);
  u8 family = family_byte(&node->mib.peer);
  // Nodes without an IP peer are kept out; their key would be little more than the family byte and
  // would gather unrelated nodes in one group.
  if (family == AF_INET || family == AF_INET6)
    multitable_insert(table->peers, &node->_peer_link);
}

// Runs in two passes over get_chain: the first asks for the number of links, the second fills the
// scratch array. Without get_chain the digest covers the record alone and the result is still 0.
// On -1 the node keeps its earlier digest and index entry, because nothing has been changed by
// then.
int pvnd_table_register_node(struct pvnd_table *table, struct pvnd_node *node) {
  const struct pvnd_node_ops *ctl = node->ops.ctl;
  u32 count = 0;
  table->links.length = 0;
  if (ctl && ctl->get_chain) {
    int n = ctl->get_chain(node, nullptr, 0);
    count = n > 0 ? static_cast<u32>(n) : 0;
    if (count) {
      if (array_reserve(&table->links, count) < 0) {
        log_nomem(MOD_PORTVANED);
        errno = ENOMEM;
        return -1;
      }
      n = ctl->get_chain(node, static_cast<struct pvnd_chain_link *>(array_get(&table->links, 0)), count);
      // The second answer is capped at the space reserved. If the first call reports 3 and the
      // second 5, 3 links are used; if the second reports 2, only 2 are.
      count = n > 0 ? std::min(static_cast<u32>(n), count) : 0;
    }
  } else {
    errno = EOPNOTSUPP;
  }
  // The digest is the key of this index, so the node has to leave before the digest is rewritten.
  // Otherwise it would remain in the bucket of its old value. This also makes it possible to
  // register a node again after its configuration has changed.
  hashtable_remove(table->digests, &node->_digest_link);
  pvnd_node_digest(&node->mib, count ? static_cast<const struct pvnd_chain_link *>(array_get(&table->links, 0)) : nullptr,
                   count, node->digest);
  table->links.length = 0;
  hashtable_insert(table->digests, &node->_digest_link);
  return 0;
}

struct pvnd_node *pvnd_table_find_equal_node(struct pvnd_table *table, const struct pvnd_node_mib *mib,
                                             struct pvnd_chain_link *links, u32 count) {
  // Sorts the caller's array in place, so its order is changed on return. For the digests to
  // match, get_chain has to report a node's links in this same order.
  if (links && count)
    pvnd_chain_links_sort(links, count);
  u8 digest[16];
  pvnd_node_digest(mib, links, links ? count : 0, digest);
  return entry<struct pvnd_node>(hashtable_lookup(table->digests, digest), offsetof(struct pvnd_node, _digest_link));
}

struct pvnd_node *pvnd_table_find_peer_node(struct pvnd_table *table, const union pvnd_sockaddr *addr) {
  u8 key[PEER_KEY];
  // For a family other than IPv4 and IPv6 the result is NULL, since pvnd_table_add_node enters no
  // such node.
  peer_key(key, addr);
  return group_entry<struct pvnd_node>(multitable_lookup_key(table->peers, key), offsetof(struct pvnd_node, _peer_link));
}

void pvnd_table_del_node(struct pvnd_table *table, struct pvnd_node *node) {
  if (!hashtable_remove(table->nodes, &node->_link))
    return;
  // A node may have no digest entry or no IP peer, so both removals have to accept a link that was
  // never inserted. The node is only unlinked here, not freed.
  hashtable_remove(table->digests, &node->_digest_link);
  multitable_remove(table->peers, &node->_peer_link);
  pvnd_ctl_notify_delete_node(table->owner, node);
}

// ---- Flows ----

struct pvnd_flow *pvnd_table_find_flow(struct pvnd_table *table, const struct pvnd_fid *fid) {
  return entry<struct pvnd_flow>(hashtable_lookup(table->flows, fid->bytes), offsetof(struct pvnd_flow, _fid_link));
}

struct pvnd_flow *pvnd_table_find_bss_flow(struct pvnd_table *table, const u8 *bssid, const u8 *sta) {
  u8 key[BSS_KEY];
  bss_key(key, bssid, sta);
  // This is the flow added last for the pair, because new entries become the head;
  // pvnd_table_next_bss_flow leads to the older ones.
  return group_entry<struct pvnd_flow>(multitable_lookup_key(table->bss_flows, key),
                                       offsetof(struct pvnd_flow, _bss_link));
}

struct pvnd_flow *pvnd_table_find_client_flow(struct pvnd_table *table, const u8 *mac) {
  // New flows are appended, so the head is the oldest flow of this client until
  // pvnd_table_requeue_flow moves another to the front.
  return group_entry<struct pvnd_flow>(multitable_lookup_key(table->client_flows, pvnd_mac_key(mac)),
                                       offsetof(struct pvnd_flow, _client_link));
}

struct pvnd_flow *pvnd_table_find_inet_flow(struct pvnd_table *table, u32 ifindex, u16 vlan, const u8 *addr4) {
  u8 key[INET_KEY];
  inet_key(key, be32::of(ifindex), be16::of(vlan), addr4, 4);
  return entry<struct pvnd_flow>(hashtable_lookup(table->inet_flows, key), offsetof(struct pvnd_flow, _inet_link));
}

struct pvnd_flow *pvnd_table_find_inet6_flow(struct pvnd_table *table, u32 ifindex, u16 vlan, const u8 *addr6) {
  u8 key[INET6_KEY];
  inet_key(key, be32::of(ifindex), be16::of(vlan), addr6, 16);
  struct hashlink *link = hashtable_lookup(table->inet6_flows, key);
  // Each of the eight links records its own position in the flow.
  return link ? reinterpret_cast<struct pvnd_flow *>(reinterpret_cast<char *>(link) - link->offset) : nullptr;
}

// Head flow of class index 4 x group + class for an Ethernet ifindex.
static struct pvnd_flow *find_class_flow(struct multitable *const *indexes, size_t link_offset, u32 ifindex,
                                         u32 group, u32 cls) {
  // These limits keep the table number within the eight tables: the largest is 4 * 1 + 3 = 7.
  if (group > 1 || cls > 3)
    return nullptr;
  be32 key = be32::of(ifindex);
  return group_entry<struct pvnd_flow>(multitable_lookup_key(indexes[4 * group + cls], key.bytes), link_offset);
}

struct pvnd_flow *pvnd_table_find_mcast_flow(struct pvnd_table *table, u32 ifindex, u32 group, u32 mclass) {
  return find_class_flow(table->mcast_flows, offsetof(struct pvnd_flow, _mcast_link), ifindex, group, mclass);
}

struct pvnd_flow *pvnd_table_find_bcast_flow(struct pvnd_table *table, u32 ifindex, u32 group, u32 bclass) {
  return find_class_flow(table->bcast_flows, offsetof(struct pvnd_flow, _bcast_link), ifindex, group, bclass);
}

struct pvnd_flow *pvnd_table_find_group_flow(struct pvnd_table *table, u32 node_index) {
  be32 key = be32::of(node_index);
  return group_entry<struct pvnd_flow>(multitable_lookup_key(table->group_flows, key.bytes),
                                       offsetof(struct pvnd_flow, _group_link));
}

// The record has to be complete before the call: id, client MAC, flags, addresses, node and groups
// all decide where the flow is entered.
struct pvnd_flow *pvnd_table_add_flow(struct pvnd_table *table, struct pvnd_flow *flow) {
  // While the flow index is being cleared nothing may be added to it. Returning the flow itself
  // tells the caller that it was not indexed.
  if (hashtable_clearing(table->flows))
    return flow;
  // The lookup matches both orientations, so a flow whose id has its halves exchanged is a
  // duplicate too. The existing flow is returned and the new one stays out of all the indexes.
  struct pvnd_flow *other = pvnd_table_find_flow(table, &flow->mib.fid);
  if (other)
    return other;
  hashtable_insert(table->flows, &flow->_fid_link);

  const u8 *client = flow->mib.pvnClientMAC;
  const u32 group = mac_is_group(client) ? 1 : 0;
  const u16 flags = flow->mib.flags.get();
  // The table numbers are stored in the flow so that removal uses the tables chosen here, even if
  // the flags change later. A group client MAC with multicast class 2 gives 4 * 1 + 2 = 6; a
  // unicast MAC with the same class gives 2.
  flow->_mcast_index = static_cast<u8>(4 * group + ((flags & PVND_FLOW_MCAST_MASK) >> PVND_FLOW_MCAST_SHIFT));
  flow->_bcast_index = static_cast<u8>(4 * group + ((flags & PVND_FLOW_BCAST_MASK) >> PVND_FLOW_BCAST_SHIFT));

  multitable_insert(table->bss_flows, &flow->_bss_link);
  multitable_append(table->client_flows, &flow->_client_link);
  multitable_insert(table->mcast_flows[flow->_mcast_index], &flow->_mcast_link);
  multitable_insert(table->bcast_flows[flow->_bcast_index], &flow->_bcast_link);
  if (group)
    multitable_insert(table->group_flows, &flow->_group_link);
  static constexpr u8 zero4[4] = {};
  // An all-zero address means that the flow has no IPv4 address. Indexing it would make such flows
  // on one device and VLAN displace each other.
  if (memcmp(flow->mib.ipv4, zero4, 4) != 0)
    hashtable_insert(table->inet_flows, &flow->_inet_link);  // the newest flow owns the address
  // The record's own count is capped at the number of slots so that the loop stays inside both
  // arrays. A count of 3 links slots 0 to 2.
  u32 count = std::min<u32>(flow->mib.num_ipv6, PVND_FLOW_IPV6_ADDRS);
  for (u32 i = 0; i < count; ++i)
    hashtable_insert(table->inet6_flows, &flow->_inet6_links[i]);
  list_foreach(pos, &flow->groups)
    pvnd_table_add_group(table, list_entry(pos, struct pvnd_group, link));
  return nullptr;
}

void pvnd_table_del_flow(struct pvnd_table *table, struct pvnd_flow *flow) {
  // Only an indexed flow is taken apart and announced, so a second call does nothing.
  if (!hashtable_remove(table->flows, &flow->_fid_link))
    return;
  hashtable_remove(table->inet_flows, &flow->_inet_link);
  // All slots are visited, whether or not they were filled, so the removal has to accept unused
  // links. The same holds for _inet_link when the flow has no IPv4 address or a newer flow has
  // taken it over.
  for (auto &link : flow->_inet6_links)
    hashtable_remove(table->inet6_flows, &link);
  multitable_remove(table->bss_flows, &flow->_bss_link);
  multitable_remove(table->client_flows, &flow->_client_link);
  multitable_remove(table->mcast_flows[flow->_mcast_index], &flow->_mcast_link);
  multitable_remove(table->bcast_flows[flow->_bcast_index], &flow->_bcast_link);
  multitable_remove(table->group_flows, &flow->_group_link);
  // pvnd_table_del_group touches only the index links of a record and not its place in the flow's
  // list, so the walk can go on after each call.
  list_foreach(pos, &flow->groups)
    pvnd_table_del_group(table, list_entry(pos, struct pvnd_group, link));
  pvnd_ctl_notify_delete_flow(table->owner, flow->node, flow);
}

void pvnd_table_requeue_flow(struct pvnd_table *table, struct pvnd_flow *flow) {
  struct multitable_link *link = &flow->_client_link;
  if (hashlink_used(&link->_hlink) || list_isempty(&link->ring))
    return;  // the head already, or in no group
  // Removing and inserting again puts the flow at the head of its client's group: a ring A, B, C
  // becomes C, A, B when C is requeued. pvnd_table_find_client_flow then returns C.
  multitable_remove(table->client_flows, link);
  multitable_insert(table->client_flows, link);
}

// ---- Groups ----

void pvnd_table_add_group(struct pvnd_table *table, struct pvnd_group *group) {
  // One test covers both indexes, because a record is always added to and removed from them
  // together.
  if (multi_linked(&group->_group_link))
    return;
  multitable_insert(table->groups, &group->_group_link);
  cmultitable_insert(table->group_matches, &group->_match_link);
}

void pvnd_table_del_group(struct pvnd_table *table, struct pvnd_group *group) {
  multitable_remove(table->groups, &group->_group_link);
  cmultitable_remove(table->group_matches, &group->_match_link);
}

struct pvnd_group *pvnd_table_find_group(struct pvnd_table *table, u32 ifindex, u16 vlan, const u8 *mac) {
  u8 key[GROUP_KEY];
  // Here the VLAN and all six MAC bytes take part, unlike in pvnd_table_match_group.
  group_key(key, mac, be16::of(vlan), be32::of(ifindex));
  return group_entry<struct pvnd_group>(multitable_lookup_key(table->groups, key),
                                        offsetof(struct pvnd_group, _group_link));
}

u32 pvnd_table_match_group(struct pvnd_table *table, u32 ifindex, const u8 *mac) {
  u8 key[MATCH_KEY];
  match_key(key, mac, be32::of(ifindex));
  struct multitable_link *head = multitable_lookup_key(table->group_matches, key);
  // The head of the group carries the member count, so no ring has to be walked. The cast relies
  // on the entries having been added with cmultitable_insert. Two memberships of one MAC on the
  // same device but in VLANs 10 and 20 give 2, while pvnd_table_find_group tells them apart.
  return head ? container_of(head, struct cmultitable_link, link)->_count : 0;
}

// ---- Counts and walks ----

u32 pvnd_table_count_devices(const struct pvnd_table *table) { return hashtable_count(table->devices); }
// Counts the address index, so a displaced socket that remains in the other indexes is not
// included. The socket walk below passes over it in the same way.
u32 pvnd_table_count_sockets(const struct pvnd_table *table) { return hashtable_count(table->sockets); }
u32 pvnd_table_count_nodes(const struct pvnd_table *table) { return hashtable_count(table->nodes); }
u32 pvnd_table_count_flows(const struct pvnd_table *table) { return hashtable_count(table->flows); }

struct pvnd_dev *pvnd_table_first_device(const struct pvnd_table *table) {
  return entry<struct pvnd_dev>(hashtable_first(table->devices), offsetof(struct pvnd_dev, _link));
}
// Continues from the link inside the current object, which therefore has to be still indexed when
// the next one is fetched. The other three walks work alike.
struct pvnd_dev *pvnd_table_next_device(const struct pvnd_table *table, const struct pvnd_dev *dev) {
  return entry<struct pvnd_dev>(hashtable_next(table->devices, &dev->_link), offsetof(struct pvnd_dev, _link));
}
struct pvnd_sock *pvnd_table_first_socket(const struct pvnd_table *table) {
  return entry<struct pvnd_sock>(hashtable_first(table->sockets), offsetof(struct pvnd_sock, _link));
}
struct pvnd_sock *pvnd_table_next_socket(const struct pvnd_table *table, const struct pvnd_sock *sock) {
  return entry<struct pvnd_sock>(hashtable_next(table->sockets, &sock->_link), offsetof(struct pvnd_sock, _link));
}
struct pvnd_node *pvnd_table_first_node(const struct pvnd_table *table) {
  return entry<struct pvnd_node>(hashtable_first(table->nodes), offsetof(struct pvnd_node, _link));
}
struct pvnd_node *pvnd_table_next_node(const struct pvnd_table *table, const struct pvnd_node *node) {
  return entry<struct pvnd_node>(hashtable_next(table->nodes, &node->_link), offsetof(struct pvnd_node, _link));
}
struct pvnd_flow *pvnd_table_first_flow(const struct pvnd_table *table) {
  return entry<struct pvnd_flow>(hashtable_first(table->flows), offsetof(struct pvnd_flow, _fid_link));
}
struct pvnd_flow *pvnd_table_next_flow(const struct pvnd_table *table, const struct pvnd_flow *flow) {
  return entry<struct pvnd_flow>(hashtable_next(table->flows, &flow->_fid_link), offsetof(struct pvnd_flow, _fid_link));
}

/*
 * Queries and changes network interfaces, routes and neighbours through rtnetlink messages and
 * interface ioctls, and turns kernel notifications into event records. A netlink query builds its
 * request in place, sends it on a socket of its own, gathers the reply in a buffer and then walks
 * first the messages and then the attributes inside them, with small functions that return true to
 * stop. No state lives between calls; the one long-lived object is the monitor descriptor, which
 * the caller opens once, reads again and again, and closes. Cleanup steps keep errno, so that the
 * caller sees the failure that mattered.
 */
#include "netif.h"

#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log.h"

// The kernel's netlink records that the helpers read and build.
static_assert(sizeof(struct nlmsghdr) == 16);
static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(offsetof(struct ifinfomsg, ifi_index) == 4);
static_assert(offsetof(struct ifinfomsg, ifi_flags) == 8);
static_assert(sizeof(struct ifaddrmsg) == 8);
static_assert(offsetof(struct ifaddrmsg, ifa_index) == 4);
static_assert(sizeof(struct rtmsg) == 12);
static_assert(sizeof(struct ndmsg) == 12);
static_assert(offsetof(struct ndmsg, ndm_ifindex) == 4);
static_assert(offsetof(struct ndmsg, ndm_state) == 8);
static_assert(offsetof(struct ndmsg, ndm_type) == 11);
static_assert(sizeof(struct rtattr) == 4);

// 16 and 16 + 16 = 32 are both multiples of 4, so the link attributes begin right after the fixed
// headers with no padding to account for.
static constexpr size_t NETIF_NLMSG_HDRLEN = sizeof(struct nlmsghdr);
static constexpr size_t NETIF_LINK_HDRLEN = NETIF_NLMSG_HDRLEN + sizeof(struct ifinfomsg);

// Close a descriptor without disturbing errno.
static void netif__close(int fd) {
  // Callers close on their way out of a failure and then return -1, so an errno set by close
  // itself would hide the real cause.
  int saved = errno;
  close(fd);
  errno = saved;
}

// Walk a run of attributes while a well-formed one remains; fn(type,
// payload, payload length) returns true to stop. Returns whether it stopped.
template <typename F>
static bool netif__walk_attrs(const void *attributes, size_t length, F fn) {
  const u8 *p = static_cast<const u8 *>(attributes);
  while (length >= sizeof(struct rtattr)) {
    // The header is copied out instead of being read through a cast, so the run may start at any
    // alignment.
    struct rtattr rta;
    memcpy(&rta, p, sizeof rta);
    // A length below 4 would make the payload length wrap and, at 0, keep the walk on the same
    // spot for ever; a length beyond the run would let fn read past its end.
    if (rta.rta_len < sizeof rta || rta.rta_len > length)
      return false;
    // The mask removes the nested and byte-order flag bits, so that fn can compare the type with
    // the plain constants.
    if (fn(static_cast<u16>(rta.rta_type & NLA_TYPE_MASK), p + sizeof rta, rta.rta_len - sizeof rta))
      return true;
    // Attributes are padded to 4 bytes, but the last one may come without its padding. With 7
    // bytes left and rta_len 7 the step is 8, and subtracting it would wrap length, so the walk
    // ends here instead.
    size_t step = RTA_ALIGN(rta.rta_len);
    if (step >= length)
      return false;
    p += step;
    length -= step;
  }
  return false;
}

// Walk the well-formed messages of a reply; fn(message) returns true to stop.
template <typename F>
static void netif__walk_messages(const void *reply, size_t length, F fn) {
  const u8 *p = static_cast<const u8 *>(reply);
  while (length >= NETIF_NLMSG_HDRLEN) {
    // The cast needs an aligned message. The callers pass buffers aligned for nlmsghdr or taken
    // from malloc, and each step is a multiple of 4.
    const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(p);
    // A bad length ends the walk without an error; the messages already handed to fn stand.
    if (nlh->nlmsg_len < NETIF_NLMSG_HDRLEN || nlh->nlmsg_len > length)
      return;
    if (fn(nlh))
      return;
    size_t step = NLMSG_ALIGN(nlh->nlmsg_len);
    if (step >= length)
      return;
    p += step;
    length -= step;
  }
}

// Append one attribute to a request built in a buffer with room for it.
static void netif__put_attr(struct nlmsghdr *nlh, u16 type, const void *data, size_t length) {
  // The attribute goes to the aligned end of the message, and nlmsg_len then grows by the padded
  // size, which keeps the next append aligned. One payload byte after a 32-byte message gives
  // rta_len 5, three pad bytes and a new message length of 40.
  u8 *at = reinterpret_cast<u8 *>(nlh) + NLMSG_ALIGN(nlh->nlmsg_len);
  struct rtattr rta;
  rta.rta_len = static_cast<u16>(RTA_LENGTH(length));
  rta.rta_type = type;
  memcpy(at, &rta, sizeof rta);
  memcpy(at + sizeof rta, data, length);
  // Request buffers start uninitialised and netif__init_request clears just the headers, so the
  // pad bytes have to be written here.
  memset(at + sizeof rta + length, 0, RTA_SPACE(length) - RTA_LENGTH(length));
  nlh->nlmsg_len = static_cast<u32>(NLMSG_ALIGN(nlh->nlmsg_len) + RTA_SPACE(length));
}

static void netif__init_request(struct nlmsghdr *nlh, u16 type, u16 flags, size_t header_size) {
  // Only the headers are cleared and counted. This has to come before any netif__put_attr, which
  // finds its place from nlmsg_len.
  memset(nlh, 0, NLMSG_LENGTH(header_size));
  nlh->nlmsg_len = static_cast<u32>(NLMSG_LENGTH(header_size));
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  // A constant will do because replies are not matched by sequence number: a transaction has its
  // socket to itself.
  nlh->nlmsg_seq = 0;
  nlh->nlmsg_pid = static_cast<u32>(getpid());
}

// A bound NETLINK_ROUTE socket with the 1-second receive time-out.
static int netif__rtnl_socket() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0)
    return -1;
  // The limit applies to each recv and not to the whole exchange. When it runs out, recv fails
  // with EAGAIN, and the transaction fails instead of hanging on a reply that never comes.
  struct timeval timeout = {1, 0};
  struct sockaddr_nl local;
  // A port id left at 0 lets the kernel choose a unique one, so several sockets of one process do
  // not collide. With no groups set, multicast notifications stay out of the reply.
  memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
      bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0) {
    netif__close(fd);
    return -1;
  }
  return fd;
}

static ssize_t netif__send(int fd, const struct nlmsghdr *request) {
  // The number of bytes comes from nlmsg_len, so all attributes must have been appended by now. A
  // signal only causes another try.
  ssize_t sent;
  do
    sent = send(fd, request, request->nlmsg_len, 0);
  while (sent < 0 && errno == EINTR);
  return sent;
}

// The transaction behind netif_rtnl_transact. When needed is given and the
// first datagram of the reply does not fit in the buffer, *needed receives
// its size and the call fails with EMSGSIZE, so that the caller can retry
// with a buffer that holds it.
static ssize_t netif__transact(const struct nlmsghdr *request, void *buffer, size_t size, size_t *needed) {
  int fd = netif__rtnl_socket();
  if (fd < 0)
    return -1;
  // The request goes out before the first recv writes to the buffer. This order lets
  // netif_route_lookup and neigh_lookup_in build the request in the same memory that receives the
  // reply; afterwards such a request is overwritten and cannot be sent again.
  if (netif__send(fd, request) < 0) {
    netif__close(fd);
    return -1;
  }
  u8 *base = static_cast<u8 *>(buffer);
  size_t total = 0;
  int err = 0;
  bool done = false;
  // Datagrams are placed one after another until a terminator, a single-part answer or a full
  // buffer ends the reply. A size of 0 reads nothing and returns 0.
  while (!done && total < size) {
    size_t room = size - total;
    ssize_t r;
    do
      r = recv(fd, base + total, room, MSG_TRUNC);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      err = errno;
      break;
    }
    // With MSG_TRUNC the result is the datagram's size even when it was cut.
    bool truncated = static_cast<size_t>(r) > room;
    // Only the bytes that reached the buffer may be parsed, although r can be larger.
    size_t got = truncated ? room : static_cast<size_t>(r);
    if (truncated && total == 0 && needed) {
      *needed = static_cast<size_t>(r);
      err = EMSGSIZE;
      break;
    }
    // Every message of the read decides whether the reply goes on. A
    // message cut by the end of a full buffer ends the reply; a cut or bad
    // message anywhere else makes the reply malformed.
    bool cut_allowed = truncated && total > 0;
    // Counts the bytes of whole messages accepted from this read. The terminators leave the loop
    // before it moves, so NLMSG_DONE and NLMSG_ERROR are not part of the returned size.
    size_t offset = 0;
    bool malformed = got < NETIF_NLMSG_HDRLEN && !cut_allowed;
    bool end = false;   // a terminating message (not part of the reply) was met
    bool last = false;  // a message of a single-part reply was met
    while (!end && !malformed && got - offset >= NETIF_NLMSG_HDRLEN) {
      const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(base + total + offset);
      if (nlh->nlmsg_len < NETIF_NLMSG_HDRLEN || nlh->nlmsg_len > got - offset) {
        // Suppose needed is null, the buffer has 100 bytes and the first datagram holds two
        // 80-byte messages. The first is accepted, the second claims 80 with 20 left and ends the
        // reply, and the call returns 80. Had the very first message been cut, nothing usable
        // would be there and the call would fail.
        if (truncated && (offset > 0 || cut_allowed))
          end = true;
        else
          malformed = true;
        break;
      }
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(int))) {
          malformed = true;
          break;
        }
        // The kernel sends a negative errno, so -19 becomes errno 19. Zero is a plain
        // acknowledgement, which ends the reply without an error.
        int error;
        memcpy(&error, NLMSG_DATA(nlh), sizeof error);
        if (error != 0)
          err = -error;
        end = true;
        break;
      }
      if (nlh->nlmsg_type == NLMSG_DONE) {
        end = true;
        break;
      }
      // No NLMSG_DONE follows a message without NLM_F_MULTI, so another recv would only wait for
      // the time-out. NLMSG_NOOP is left out because it answers nothing.
      if (nlh->nlmsg_type != NLMSG_NOOP && !(nlh->nlmsg_flags & NLM_F_MULTI))
        last = true;
      // The last message may lack its padding: with 45 bytes left and a length of 45 the step is
      // 48, and offset stops at got rather than passing it.
      size_t step = NLMSG_ALIGN(nlh->nlmsg_len);
      offset = step < got - offset ? offset + step : got;
    }
    if (malformed) {
      // A reply that cannot be parsed is reported as ENOBUFS, and what earlier reads delivered is
      // given up with it.
      err = ENOBUFS;
      break;
    }
    done = end || last || truncated;
    total += offset;  // a truncated read fills the buffer: the rest is not read
  }
  netif__close(fd);
  if (err) {
    errno = err;
    return -1;
  }
  return static_cast<ssize_t>(total);
}

ssize_t netif_rtnl_transact(const struct nlmsghdr *request, void *buffer, size_t size) {
  // Without a needed pointer, a first datagram that is too large is cut back to its whole messages
  // instead of being refused with EMSGSIZE. The result counts message bytes, so a bare
  // acknowledgement gives 0.
  return netif__transact(request, buffer, size, nullptr);
}

bool netif_find_attr(const void *attributes, size_t length, struct netif_attr *out) {
  // out->size goes in as the buffer's capacity and comes out as the full payload length, so a
  // larger value than before tells of a cut. With room for 4 bytes and a 10-byte payload, 4 are
  // copied and size becomes 10. When nothing matches, out is left as it was.
  u16 wanted = static_cast<u16>(out->type & NLA_TYPE_MASK);
  return netif__walk_attrs(attributes, length, [&](u16 type, const u8 *payload, size_t payload_length) {
    if (type != wanted)
      return false;
    // With a capacity of 0 the copy is skipped, so a caller can ask for the length alone and give
    // no buffer.
    size_t n = payload_length < out->size ? payload_length : out->size;
    if (n)
      memcpy(out->buffer, payload, n);
    out->size = payload_length;
    return true;
  });
}

// ---- Links ----

int netif_query_link(u32 ifindex, netif_link_fn callback, void *argument) {
  // Returns the callback's first nonzero result, -1 on failure, or 2 when no message matched or
  // the callback gave 0 for those that did. A callback should therefore not use 2 for a meaning of
  // its own.
  struct {
    struct nlmsghdr nlh;
    struct ifinfomsg ifi;
  } request;
  netif__init_request(&request.nlh, RTM_GETLINK, NLM_F_REQUEST, sizeof request.ifi);
  request.ifi.ifi_family = AF_UNSPEC;
  request.ifi.ifi_index = static_cast<int>(ifindex);

  alignas(struct nlmsghdr) u8 stack[NETIF_RTNL_BUFFER_SIZE];
  u8 *buffer = stack;
  u8 *heap = nullptr;
  size_t needed = 0;
  ssize_t n = netif__transact(&request.nlh, stack, sizeof stack, &needed);
  if (n < 0 && errno == EMSGSIZE && needed > sizeof stack) {
    // A link with many alternative names or a long alias: read it whole.
    heap = static_cast<u8 *>(malloc(needed));
    if (!heap) {
      log_nomem(MOD_LIBBASE);
      errno = ENOMEM;
      return -1;
    }
    buffer = heap;
    // There is no third try: if the link has grown since and its first message no longer fits
    // whole, this fails with ENOBUFS.
    n = netif__transact(&request.nlh, heap, needed, nullptr);
  }
  if (n < 0) {
    // The second transaction may be the one that failed, so heap can be set here; free must not
    // replace its errno.
    int saved = errno;
    free(heap);
    errno = saved;
    return -1;
  }
  int result = 2;
  netif__walk_messages(buffer, static_cast<size_t>(n), [&](const struct nlmsghdr *nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK || nlh->nlmsg_len < NETIF_LINK_HDRLEN)
      return false;
    struct ifinfomsg ifi;
    memcpy(&ifi, NLMSG_DATA(nlh), sizeof ifi);
    // Replies about another index are passed over, so the callback sees attributes of the
    // requested link only.
    if (static_cast<u32>(ifi.ifi_index) != ifindex)
      return false;
    const u8 *attributes = reinterpret_cast<const u8 *>(nlh) + NETIF_LINK_HDRLEN;
    // The attributes point into the reply buffer, which is gone when this function returns, so the
    // callback has to copy what it wants to keep.
    int r = callback(attributes, nlh->nlmsg_len - NETIF_LINK_HDRLEN, argument);
    if (r == 0)
      return false;
    result = r;
    return true;
  });
  free(heap);
  return result;
}

namespace {
// Takes the caller's buffer into netif__link_attr_cb and the outcome back. The separate found flag
// is needed because attr.size still holds the capacity when nothing matched.
struct link_attr_query {
  struct netif_attr attr;
  bool found;
};
}  // namespace

static int netif__link_attr_cb(const void *attributes, size_t length, void *argument) {
  auto *q = static_cast<struct link_attr_query *>(argument);
  q->found = netif_find_attr(attributes, length, &q->attr);
  // The walk stops at the requested link whether or not it has the attribute; 1 also keeps this
  // apart from the 2 that means no link was seen.
  return 1;
}

ssize_t netif_get_link_attr(u32 ifindex, u16 type, void *buffer, size_t size) {
  struct link_attr_query q = {{type, buffer, size}, false};
  int r = netif_query_link(ifindex, netif__link_attr_cb, &q);
  if (r < 0)
    return -1;
  // A missing link, a missing attribute and an empty payload all read as 0. Otherwise the full
  // payload length is returned, which can exceed size.
  if (r == 2 || !q.found)
    return 0;
  return static_cast<ssize_t>(q.attr.size);
}

static int netif__link_u32(u32 ifindex, u16 type) {
  u32 value;
  ssize_t n = netif_get_link_attr(ifindex, type, &value, sizeof value);
  // Exactly four bytes are accepted. An absent attribute comes back as 0 bytes, so a link without
  // IFLA_MASTER gives -1, the same as a failed query.
  if (n != static_cast<ssize_t>(sizeof value))
    return -1;
  return static_cast<int>(value);
}

int netif_get_rx_queues(u32 ifindex) { return netif__link_u32(ifindex, IFLA_NUM_RX_QUEUES); }
int netif_get_tx_queues(u32 ifindex) { return netif__link_u32(ifindex, IFLA_NUM_TX_QUEUES); }
int netif_get_master(u32 ifindex) { return netif__link_u32(ifindex, IFLA_MASTER); }

// Looks for IFLA_LINK and a link kind of "veth"; the result is the peer
// index once both are known.
static int netif__veth_cb(const void *attributes, size_t length, void *argument) {
  int *result = static_cast<int *>(argument);
  *result = -1;
  // The two attributes may come in either order, so both are remembered and the pair is tested
  // after each attribute. If one is missing, the result stays -1.
  const u8 *link = nullptr;
  bool veth = false;
  netif__walk_attrs(attributes, length, [&](u16 type, const u8 *payload, size_t payload_length) {
    if (type == IFLA_LINK && payload_length == 4) {
      link = payload;
    } else if (type == IFLA_LINKINFO) {
      netif__walk_attrs(payload, payload_length, [&](u16 info, const u8 *kind, size_t kind_length) {
        // The five bytes include the terminating NUL, so a longer kind that merely begins with
        // "veth" does not match.
        if (info == IFLA_INFO_KIND && kind_length == 5 && memcmp(kind, "veth", 5) == 0)
          veth = true;
        return info == IFLA_INFO_KIND;
      });
    }
    if (link && veth) {
      memcpy(result, link, 4);
      return true;
    }
    return false;
  });
  return 1;
}

int netif_is_veth(u32 ifindex) {
  // The result is the peer's index and not a yes or no; -1 stands for another kind of link as well
  // as for a failure. The callback returns 1 without exception, so any other value means that it
  // was not run.
  int result = -1;
  if (netif_query_link(ifindex, netif__veth_cb, &result) != 1)
    return -1;
  return result;
}

// ---- Routes and neighbours ----

int netif_route_lookup(void *gateway, void *prefsrc, const void *destination, u32 address_length,
                       int family, u32 ifindex) {
  // The length bounds the copy into the 16-byte wanted below as well as the address copies to the
  // caller.
  if (address_length != 4 && address_length != 16) {
    errno = EINVAL;
    return -1;
  }
  alignas(struct nlmsghdr) u8 buffer[NETIF_RTNL_BUFFER_SIZE];
  struct nlmsghdr *nlh = reinterpret_cast<struct nlmsghdr *>(buffer);
  netif__init_request(nlh, RTM_GETROUTE, NLM_F_REQUEST, sizeof(struct rtmsg));
  struct rtmsg *rtm = static_cast<struct rtmsg *>(NLMSG_DATA(nlh));
  rtm->rtm_family = static_cast<u8>(family);
  // The full length, 4 * 8 = 32 or 16 * 8 = 128, asks for the route to this one address rather
  // than to a network.
  rtm->rtm_dst_len = static_cast<u8>(address_length * 8);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_flags = RTM_F_LOOKUP_TABLE;
  netif__put_attr(nlh, RTA_DST, destination, address_length);
  netif__put_attr(nlh, RTA_OIF, &ifindex, sizeof ifindex);

  // The destination is set aside, so that gateway or prefsrc may share its memory.
  u8 wanted[16];
  memcpy(wanted, destination, address_length);
  ssize_t n = netif_rtnl_transact(nlh, buffer, sizeof buffer);
  if (n < 0)
    return -1;
  int result = -1;
  netif__walk_messages(buffer, static_cast<size_t>(n), [&](const struct nlmsghdr *reply) {
    if (reply->nlmsg_type != RTM_NEWROUTE || reply->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
      return false;
    struct rtmsg route;
    memcpy(&route, NLMSG_DATA(reply), sizeof route);
    if (route.rtm_family != family || route.rtm_dst_len != address_length * 8)
      return false;
    // A directly connected destination has no RTA_GATEWAY, and its next hop is the destination
    // itself, so that is the default. An all-zero prefsrc means that the route named none.
    memcpy(gateway, wanted, address_length);
    memset(prefsrc, 0, address_length);
    const u8 *attributes = reinterpret_cast<const u8 *>(reply) + NLMSG_LENGTH(sizeof(struct rtmsg));
    netif__walk_attrs(attributes, reply->nlmsg_len - NLMSG_LENGTH(sizeof(struct rtmsg)),
                      [&](u16 type, const u8 *payload, size_t length) {
                        if (length == address_length && type == RTA_GATEWAY)
                          memcpy(gateway, payload, length);
                        else if (length == address_length && type == RTA_PREFSRC)
                          memcpy(prefsrc, payload, length);
                        return false;
                      });
    result = 0;
    return true;
  });
  // No usable route message came. The outputs have not been written in this case.
  if (result < 0)
    errno = ENOENT;
  return result;
}

int netif_get_route4(struct in_addr *gateway, struct in_addr *prefsrc, const struct in_addr *destination,
                     u32 ifindex) {
  return netif_route_lookup(gateway, prefsrc, destination, 4, AF_INET, ifindex);
}

int netif_get_route6(struct in6_addr *gateway, struct in6_addr *prefsrc,
                     const struct in6_addr *destination, u32 ifindex) {
  return netif_route_lookup(gateway, prefsrc, destination, 16, AF_INET6, ifindex);
}

namespace {
int neigh_lookup_in(u8 mac[6], const void *address, u32 address_length, int family, u32 ifindex, u16 states) {
  if (address_length != 4 && address_length != 16) {
    errno = EINVAL;
    return -1;
  }
  alignas(struct nlmsghdr) u8 buffer[NETIF_RTNL_BUFFER_SIZE];
  struct nlmsghdr *nlh = reinterpret_cast<struct nlmsghdr *>(buffer);
  // The dump flag makes the kernel list entries instead of answering for one address, so the reply
  // may span many messages and the match is made below.
  netif__init_request(nlh, RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, sizeof(struct ndmsg));
  struct ndmsg *ndm = static_cast<struct ndmsg *>(NLMSG_DATA(nlh));
  ndm->ndm_family = static_cast<u8>(family);
  ndm->ndm_ifindex = static_cast<int>(ifindex);
  netif__put_attr(nlh, NDA_DST, address, address_length);
  // The kernel then dumps the entries of this interface only, so that the
  // entries of other links neither fill the buffer nor match.
  netif__put_attr(nlh, NDA_IFINDEX, &ifindex, sizeof ifindex);

  u8 wanted[16];
  memcpy(wanted, address, address_length);
  ssize_t n = netif_rtnl_transact(nlh, buffer, sizeof buffer);
  if (n < 0)
    return -1;
  int result = -1;
  netif__walk_messages(buffer, static_cast<size_t>(n), [&](const struct nlmsghdr *reply) {
    if (reply->nlmsg_type != RTM_NEWNEIGH || reply->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
      return false;
    struct ndmsg entry;
    memcpy(&entry, NLMSG_DATA(reply), sizeof entry);
    // The index is compared too: a kernel that ignores the filter dumps
    // every interface.
    if (entry.ndm_family != family || static_cast<u32>(entry.ndm_ifindex) != ifindex)
      return false;
    if (entry.ndm_type != RTN_UNICAST && entry.ndm_type != RTN_LOCAL && entry.ndm_type != RTN_ANYCAST)
      return false;
    // The states are bits, and one in common is enough. Neither caller's mask has the incomplete
    // or failed states, in which no valid address is known.
    if (!(entry.ndm_state & states))
      return false;
    // An entry is judged after all its attributes were seen, so their order does not matter.
    bool dst = false;
    const u8 *lladdr = nullptr;
    const u8 *attributes = reinterpret_cast<const u8 *>(reply) + NLMSG_LENGTH(sizeof(struct ndmsg));
    netif__walk_attrs(attributes, reply->nlmsg_len - NLMSG_LENGTH(sizeof(struct ndmsg)),
                      [&](u16 type, const u8 *payload, size_t length) {
                        if (type == NDA_DST)
                          dst = length == address_length && memcmp(payload, wanted, length) == 0;
                        else if (type == NDA_LLADDR && length == 6)
                          lladdr = payload;
                        return false;
                      });
    static constexpr u8 zero[6] = {};
    // An entry without a six-byte link address, or with one of all zeros, is no answer; the walk
    // goes on and mac stays untouched.
    if (!dst || !lladdr || memcmp(lladdr, zero, 6) == 0)
      return false;
    memcpy(mac, lladdr, 6);
    result = 0;
    return true;
  });
  if (result < 0)
    errno = ENOENT;
  return result;
}
}  // namespace

int netif_neigh_lookup(u8 mac[6], const void *address, u32 address_length, int family, u32 ifindex) {
  // Accepts entries whose address is confirmed or needs no confirmation.
  return neigh_lookup_in(mac, address, address_length, family, ifindex, NUD_REACHABLE | NUD_NOARP | NUD_PERMANENT);
}

int netif_neigh_usable(u8 mac[6], const void *address, u32 address_length, int family, u32 ifindex) {
  // Also accepts entries whose address is known but whose reachability is not confirmed at
  // present, for callers that would rather send than wait.
  return neigh_lookup_in(mac, address, address_length, family, ifindex,
                         NUD_REACHABLE | NUD_NOARP | NUD_PERMANENT | NUD_STALE | NUD_DELAY | NUD_PROBE);
}

int netif_get_neigh4(u8 mac[6], const struct in_addr *address, u32 ifindex) {
  return netif_neigh_lookup(mac, address, 4, AF_INET, ifindex);
}

int netif_get_neigh6(u8 mac[6], const struct in6_addr *address, u32 ifindex) {
  return netif_neigh_lookup(mac, address, 16, AF_INET6, ifindex);
}

ssize_t netif_set_operstate(u32 ifindex, u8 state) {
  struct {
    struct nlmsghdr nlh;
    struct ifinfomsg ifi;
    u8 attributes[RTA_SPACE(1)];
  } request;
  // 16 + 16 + 8 bytes with no padding between them: the attribute that netif__put_attr places at
  // byte 32 falls exactly on attributes.
  static_assert(sizeof request == 40);
  // The acknowledgement is asked for so that a refused change is reported;
  // the kernel handles the request before send returns, so it is waiting.
  netif__init_request(&request.nlh, RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, sizeof request.ifi);
  request.ifi.ifi_family = AF_UNSPEC;
  request.ifi.ifi_index = static_cast<int>(ifindex);
  netif__put_attr(&request.nlh, IFLA_OPERSTATE, &state, 1);
  alignas(struct nlmsghdr) u8 reply[256];
  // An acknowledgement leaves no message bytes, so success is 0 here and only a negative result
  // means refusal.
  if (netif_rtnl_transact(&request.nlh, reply, sizeof reply) < 0)
    return -1;
  // Success is the request's length, 40, and not 0.
  return request.nlh.nlmsg_len;
}

// ---- ioctl ----

// An AF_INET datagram socket and the interface name of ifindex in ifr.
static int netif__ioctl_socket(u32 ifindex, struct ifreq *ifr) {
  // The name is looked up before the socket is opened, so an unknown index leaves nothing to
  // close. The caller owns the returned descriptor.
  memset(ifr, 0, sizeof *ifr);
  if (!if_indextoname(ifindex, ifr->ifr_name))
    return -1;
  return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// One ioctl on a fresh socket; ifr holds the argument (the name is filled
// in) and receives the result.
template <typename F>
static int netif__ioctl(u32 ifindex, unsigned long request, F fill, struct ifreq *ifr) {
  int fd = netif__ioctl_socket(ifindex, ifr);
  if (fd < 0)
    return -1;
  // This must follow netif__ioctl_socket, which clears the whole of ifr before it writes the name.
  fill(ifr);
  int rc = ioctl(fd, request, ifr);
  netif__close(fd);
  return rc < 0 ? -1 : 0;
}

static void netif__nofill(struct ifreq *) {}

int netif_get_flags(u32 ifindex) {
  struct ifreq ifr;
  if (netif__ioctl(ifindex, SIOCGIFFLAGS, netif__nofill, &ifr) < 0)
    return -1;
  // The field is a signed short. Without the cast, a set 0x8000 bit would give a negative result
  // that looks like a failure.
  return static_cast<u16>(ifr.ifr_flags);
}

int netif_set_flags(u32 ifindex, u32 value, u32 mask) {
  struct ifreq ifr;
  int fd = netif__ioctl_socket(ifindex, &ifr);
  if (fd < 0)
    return -1;
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    u32 old = static_cast<u16>(ifr.ifr_flags);
    // Bits outside mask keep their old value and bits of value outside mask are ignored: old
    // 0x1002 with value 1 and mask 1 gives 0x1003.
    ifr.ifr_flags = static_cast<short>((value & mask) | (old & ~mask));
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  netif__close(fd);
  return rc < 0 ? -1 : 0;
}

int netif_get_mtu(u32 ifindex) {
  struct ifreq ifr;
  if (netif__ioctl(ifindex, SIOCGIFMTU, netif__nofill, &ifr) < 0)
    return -1;
  return ifr.ifr_mtu;
}

int netif_set_mtu(u32 ifindex, u32 mtu) {
  struct ifreq ifr;
  return netif__ioctl(
      ifindex, SIOCSIFMTU, [mtu](struct ifreq *r) { r->ifr_mtu = static_cast<int>(mtu); }, &ifr);
}

int netif_get_hwaddr(struct sockaddr *address, u32 ifindex) {
  struct ifreq ifr;
  if (netif__ioctl(ifindex, SIOCGIFHWADDR, netif__nofill, &ifr) < 0)
    return -1;
  // The whole sockaddr is copied, so the caller also gets the hardware type in its family field.
  memcpy(address, &ifr.ifr_hwaddr, sizeof ifr.ifr_hwaddr);
  return 0;
}

int netif_set_hwaddr(u32 ifindex, const struct sockaddr *address) {
  struct ifreq ifr;
  return netif__ioctl(
      ifindex, SIOCSIFHWADDR,
      [address](struct ifreq *r) { memcpy(&r->ifr_hwaddr, address, sizeof r->ifr_hwaddr); }, &ifr);
}

int netif_set_addr4(u32 ifindex, const struct in_addr *address) {
  struct ifreq ifr;
  return netif__ioctl(
      ifindex, SIOCSIFADDR,
      [address](struct ifreq *r) {
        // The address is built in its own type and copied over the generic sockaddr of the
        // request. sin_addr is taken as it is, in network byte order.
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr = *address;
        memcpy(&r->ifr_addr, &sin, sizeof sin);
      },
      &ifr);
}

// ---- Events ----

int netif_monitor_open(u32 groups) {
  // Unlike netif__rtnl_socket this sets no receive time-out; netif_monitor_read never waits in the
  // first place. The caller owns the descriptor.
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0)
    return -1;
  struct sockaddr_nl local;
  memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  // The groups are a bit mask, and the kernel sends the notifications of each group whose bit is
  // set.
  local.nl_groups = groups;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0) {
    netif__close(fd);
    return -1;
  }
  return fd;
}

// Copy a name attribute into a record's 16-byte name, cut to 15 characters.
static void netif__copy_name(char name[16], const u8 *payload, size_t length) {
  // The payload need not end in a NUL, so the search stops at its length. A 20-character label
  // keeps its first 15 characters and gets a NUL as the 16th byte.
  size_t n = strnlen(reinterpret_cast<const char *>(payload), length);
  if (n > 15)
    n = 15;
  memcpy(name, payload, n);
  name[n] = '\0';
}

// The record of one link or address message, or false for other messages.
static bool netif__event_record(const struct nlmsghdr *nlh, struct netif_event *event) {
  // Cleared first, so that a message without a name or an address leaves those fields zero rather
  // than stale.
  memset(event, 0, sizeof *event);
  event->type = nlh->nlmsg_type;
  if (nlh->nlmsg_type == RTM_NEWLINK || nlh->nlmsg_type == RTM_DELLINK) {
    if (nlh->nlmsg_len < NETIF_LINK_HDRLEN)
      return false;
    struct ifinfomsg ifi;
    memcpy(&ifi, NLMSG_DATA(nlh), sizeof ifi);
    event->ifindex = static_cast<u32>(ifi.ifi_index);
    event->flags = ifi.ifi_flags;
    event->family = ifi.ifi_family;
    netif__walk_attrs(reinterpret_cast<const u8 *>(nlh) + NETIF_LINK_HDRLEN, nlh->nlmsg_len - NETIF_LINK_HDRLEN,
                      [&](u16 type, const u8 *payload, size_t length) {
                        if (type == IFLA_IFNAME)
                          netif__copy_name(event->ifname, payload, length);
                        return false;
                      });
    return true;
  }
  if (nlh->nlmsg_type == RTM_NEWADDR || nlh->nlmsg_type == RTM_DELADDR) {
    size_t header = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
    if (nlh->nlmsg_len < header)
      return false;
    struct ifaddrmsg ifa;
    memcpy(&ifa, NLMSG_DATA(nlh), sizeof ifa);
    event->ifindex = ifa.ifa_index;
    event->flags = ifa.ifa_flags;
    event->family = ifa.ifa_family;
    netif__walk_attrs(reinterpret_cast<const u8 *>(nlh) + header, nlh->nlmsg_len - header,
                      [&](u16 type, const u8 *payload, size_t length) {
                        if (type == IFA_LABEL) {
                          netif__copy_name(event->ifname, payload, length);
                        } else if (type == IFA_ADDRESS || type == IFA_LOCAL) {
                          // When both attributes are present, the later one stays. Clearing first
                          // keeps the tail of a longer earlier address out of the result; an IPv4
                          // address fills the first 4 bytes and leaves 12 zero.
                          memset(event->address, 0, sizeof event->address);
                          memcpy(event->address, payload, length < 16 ? length : 16);
                        }
                        return false;
                      });
    return true;
  }
  return false;
}

int netif_monitor_read(int fd, struct array *events) {
  // The list is emptied even if the read then fails. A null events is allowed: the datagram is
  // consumed and its messages are counted.
  if (events)
    events->length = 0;
  // The size of the pending datagram first, so that a link message of any
  // size (many alternative names, a long alias) is read whole.
  alignas(struct nlmsghdr) u8 stack[8192];
  ssize_t r;
  do
    r = recv(fd, stack, sizeof stack, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
  while (r < 0 && errno == EINTR);
  // With nothing pending this is EAGAIN, which a caller that polls has to expect.
  if (r < 0)
    return -1;
  u8 *buffer = stack;
  size_t size = sizeof stack;
  u8 *heap = nullptr;
  if (static_cast<size_t>(r) > size) {
    heap = static_cast<u8 *>(malloc(static_cast<size_t>(r)));
    if (heap) {
      buffer = heap;
      size = static_cast<size_t>(r);
    } else {
      log_nomem(MOD_LIBBASE);  // the datagram is taken and dropped below
    }
  }
  // The datagram must leave the queue even when malloc failed, or the next call would peek at the
  // same one again. It is then cut to the 8192 bytes of stack.
  do
    r = recv(fd, buffer, size, MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    int saved = errno;
    free(heap);
    errno = saved;
    return -1;
  }
  if (static_cast<size_t>(r) > size)
    r = static_cast<ssize_t>(size);
  int count = 0;
  u32 records = 0;
  netif__walk_messages(buffer, static_cast<size_t>(r), [&](const struct nlmsghdr *nlh) {
    // Messages that yield no record count too, so the returned number can be larger than the
    // number of records stored.
    count++;
    struct netif_event event;
    if (!events || !netif__event_record(nlh, &event))
      return false;
    // The records lie back to back whatever the element size.
    u64 bytes = static_cast<u64>(records + 1) * sizeof event;
    // Rounded up to whole elements: an element size equal to sizeof event needs records + 1
    // elements, a size of 1 needs that many times sizeof event. The element size must not be 0.
    u64 elements = (bytes + events->element_size - 1) / events->element_size;
    if (elements > UINT32_MAX || array_reserve(events, static_cast<u32>(elements)) < 0)
      return false;  // this record is skipped; the next message is read
    // The start is fetched again after each reserve, since growing may move the storage. A skipped
    // record does not advance records, so no gap is left.
    memcpy(static_cast<u8 *>(array_get(events, 0)) + static_cast<size_t>(records) * sizeof event, &event, sizeof event);
    records++;
    return false;
  });
  free(heap);
  return count;
}

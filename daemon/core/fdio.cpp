#include "daemon/core/fdio.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "packet.h"

// Largest datagram one packet describes.
constexpr u32 FDIO_PACKET_MAX = 0xffff;

// Room a posted packet offers: its tail room less the tail room the pool
// keeps free behind the data.
static inline size_t pvnd_fdio_room(const struct pvnd_fdio *fdio, const struct packet *p) {
  u32 room = packet_tailroom(p);
  u32 keep = packet_pool_tailroom(fdio->pool);
  return room > keep ? room - keep : 0;
}

static inline void pvnd_fdio_post(struct pvnd_fdio *fdio, u32 slot, struct packet *p) {
  fdio->iov[slot].iov_base = p->data;
  fdio->iov[slot].iov_len = pvnd_fdio_room(fdio, p);
  fdio->count++;
  fdio->bytes += p->length;
}

void pvnd_fdio_refill(struct pvnd_fdio *fdio) {
  while (fdio->count < PVND_FDIO_SLOTS) {
    struct packet *p = packet_alloc(fdio->pool, 0);
    if (!p)
      return;
    list_insert_tail(&fdio->queue, &p->queue);
    pvnd_fdio_post(fdio, fdio->count, p);
  }
}

void pvnd_fdio_init(struct pvnd_fdio *fdio, struct mempool *pool) {
  list_init(&fdio->queue);
  fdio->count = 0;
  fdio->bytes = 0;
  fdio->truncated = 0;
  fdio->pool = pool;
  pvnd_fdio_refill(fdio);
}

void pvnd_fdio_fini(struct pvnd_fdio *fdio) {
  packet_free_list(&fdio->queue);
  fdio->count = 0;
  fdio->bytes = 0;
  fdio->pool = nullptr;
}

// The first n posted bytes leave the set as one packet; the buffers taken
// are replaced at the head of the set so that the vector keeps matching it.
static struct packet *pvnd_detach_packet(struct pvnd_fdio *fdio, u32 n) {
  if (n == 0) {
    pvnd_fdio_refill(fdio);
    errno = ENODATA;
    return nullptr;
  }
  struct packet *result = nullptr;
  u32 remaining = n;
  u32 taken = 0;
  while (remaining && !list_isempty(&fdio->queue)) {
    struct packet *frag = list_entry(list_pop_head(&fdio->queue), struct packet, queue);
    fdio->count--;
    fdio->bytes -= frag->length;
    u32 len = static_cast<u32>(remaining < fdio->iov[taken].iov_len ? remaining : fdio->iov[taken].iov_len);
    assert((size_t)(len) <= packet_tailroom(frag));
    packet_put(frag, len);
    if (!result)
      result = frag;
    else
      packet_append(result, frag);
    remaining -= len;
    taken++;
  }
  packet_set_priority(result, 0);

  for (u32 slot = taken; slot-- > 0;) {
    struct packet *p = packet_alloc(fdio->pool, 0);
    if (!p) {
      // Slots 0 to slot stay empty: move the posted ones down to slot 0.
      u32 empty = slot + 1;
      memmove(&fdio->iov[0], &fdio->iov[empty], (PVND_FDIO_SLOTS - empty) * sizeof fdio->iov[0]);
      break;
    }
    list_insert_head(&fdio->queue, &p->queue);
    fdio->iov[slot].iov_base = p->data;
    fdio->iov[slot].iov_len = pvnd_fdio_room(fdio, p);
    fdio->count++;
    fdio->bytes += p->length;
  }
  pvnd_fdio_refill(fdio);
  return result;
}

struct packet *pvnd_fdio_recv(int fd, struct pvnd_fdio *fdio, void *name, socklen_t *namelen, struct msghdr *msg) {
  struct msghdr local;
  if (!msg) {
    memset(&local, 0, sizeof local);
    msg = &local;
  }
  msg->msg_name = name;
  msg->msg_namelen = name && namelen ? *namelen : 0;
  msg->msg_iov = fdio->iov;
  msg->msg_iovlen = fdio->count;
  ssize_t n;
  do
    n = recvmsg(fd, msg, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return nullptr;
  if (namelen)
    *namelen = msg->msg_namelen;
  // A datagram longer than the posted room arrives cut: it is dropped, never
  // passed on as if it were whole. The buffers stay posted.
  if ((msg->msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > FDIO_PACKET_MAX) {
    fdio->truncated++;
    errno = EMSGSIZE;
    return nullptr;
  }
  return pvnd_detach_packet(fdio, static_cast<u32>(n));
}

// One vector entry per fragment; -1 with ENOBUFS beyond 32.
static int pvnd_fdio_iovec(struct iovec *iov, const struct packet *packet) {
  if (packet->fragcount > PVND_FDIO_SLOTS) {
    errno = ENOBUFS;
    return -1;
  }
  int n = 0;
  packet_foreach_fragment(frag, packet) {
    iov[n].iov_base = frag->data;
    iov[n].iov_len = packet_fragsize(frag);
    n++;
  }
  return n;
}

ssize_t pvnd_fdio_send(int fd, const struct packet *packet, const void *name, socklen_t namelen) {
  struct iovec iov[PVND_FDIO_SLOTS];
  int n = pvnd_fdio_iovec(iov, packet);
  if (n < 0)
    return -1;
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = const_cast<void *>(name);
  msg.msg_namelen = name ? namelen : 0;
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  ssize_t sent;
  do
    sent = sendmsg(fd, &msg, MSG_DONTWAIT);
  while (sent < 0 && errno == EINTR);
  return sent;
}

#include "daemon/core/fdio.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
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
  fdio->nmore = 0;
  fdio->more = nullptr;
  fdio->pool = pool;
  pvnd_fdio_refill(fdio);
}

int pvnd_fdio_init_batch(struct pvnd_fdio *fdio, struct mempool *pool, u32 sets) {
  pvnd_fdio_init(fdio, pool);
  if (sets > PVND_FDIO_BATCH)
    sets = PVND_FDIO_BATCH;
  if (sets <= 1)
    return 0;
  auto *more = static_cast<struct pvnd_fdio *>(calloc(sets - 1, sizeof(struct pvnd_fdio)));
  if (!more) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    return -1;
  }
  for (u32 i = 0; i < sets - 1; ++i)
    pvnd_fdio_init(&more[i], pool);
  fdio->more = more;
  fdio->nmore = sets - 1;
  return 0;
}

void pvnd_fdio_fini(struct pvnd_fdio *fdio) {
  for (u32 i = 0; i < fdio->nmore; ++i)
    pvnd_fdio_fini(&fdio->more[i]);
  free(fdio->more);
  fdio->more = nullptr;
  fdio->nmore = 0;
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

// A datagram of n bytes read into the set, whose header came back with
// flags: the packet, or NULL with errno as pvnd_fdio_recv reports it. A
// cut datagram counts in *truncated.
static struct packet *pvnd_fdio_take(struct pvnd_fdio *fdio, size_t n, int flags, u32 *truncated) {
  // A datagram longer than the posted room arrives cut: it is dropped, never
  // passed on as if it were whole. The buffers stay posted.
  if ((flags & MSG_TRUNC) || n > FDIO_PACKET_MAX) {
    (*truncated)++;
    errno = EMSGSIZE;
    return nullptr;
  }
  return pvnd_detach_packet(fdio, static_cast<u32>(n));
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
  return pvnd_fdio_take(fdio, static_cast<size_t>(n), msg->msg_flags, &fdio->truncated);
}

int pvnd_fdio_recv_batch(int fd, struct pvnd_fdio *fdio, struct mmsghdr *msgs, struct packet **packets, u32 n) {
  if (n == 0)
    return 0;
  // The sets that have room posted take the datagrams in turn; a set left
  // short by a dry pool is made up first.
  struct pvnd_fdio *sets[PVND_FDIO_BATCH];
  u32 used = 0;
  for (u32 i = 0; i <= fdio->nmore && used < n && used < PVND_FDIO_BATCH; ++i) {
    struct pvnd_fdio *set = i == 0 ? fdio : &fdio->more[i - 1];
    if (set->count < PVND_FDIO_SLOTS)
      pvnd_fdio_refill(set);
    if (set->count > 0)
      sets[used++] = set;
  }
  if (used == 0)
    sets[used++] = fdio;  // no room anywhere: the datagram is read as cut
  for (u32 i = 0; i < used; ++i) {
    msgs[i].msg_hdr.msg_iov = sets[i]->iov;
    msgs[i].msg_hdr.msg_iovlen = sets[i]->count;
    msgs[i].msg_len = 0;
  }
  int got;
  do
    got = recvmmsg(fd, msgs, used, MSG_DONTWAIT, nullptr);
  while (got < 0 && errno == EINTR);
  if (got < 0)
    return -1;
  for (int i = 0; i < got; ++i)
    packets[i] = pvnd_fdio_take(sets[i], msgs[i].msg_len, msgs[i].msg_hdr.msg_flags, &fdio->truncated);
  return got;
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

// ---- Send queues ----

static void pvnd_fdio_flush_cb(struct timer *timer) {
  (void)pvnd_fdio_flush(container_of(timer, struct pvnd_fdio_txq, flush));
}

void pvnd_fdio_txq_init(struct pvnd_fdio_txq *txq, struct sched *sched, int fd) {
  memset(txq, 0, sizeof *txq);
  txq->sched = sched;
  txq->fd = fd;
}

void pvnd_fdio_txq_fini(struct pvnd_fdio_txq *txq) {
  (void)pvnd_fdio_flush(txq);
  if (txq->sched)
    sched_cancel(txq->sched, &txq->flush);
  txq->fd = -1;
}

// The outcome of one datagram: counted, and told to the callback with
// errno kept for the caller.
static void pvnd_fdio_outcome(struct pvnd_fdio_txq *txq, const struct packet *packet, int error) {
  if (error)
    txq->refused++;
  else
    txq->sent++;
  if (txq->sent_cb) {
    int saved = errno;
    txq->sent_cb(txq, packet, error);
    errno = saved;
  }
}

ssize_t pvnd_fdio_queue(struct pvnd_fdio_txq *txq, struct packet *packet, const void *name, socklen_t namelen) {
  int refusal = 0;
  if (packet->fragcount > PVND_FDIO_SLOTS)
    refusal = ENOBUFS;
  else if (name && namelen > PVND_FDIO_NAME_SIZE)
    refusal = EINVAL;
  if (refusal) {
    pvnd_fdio_outcome(txq, packet, refusal);
    errno = refusal;
    return -1;
  }
  // Outside the scheduler's passes nothing would flush the queue: the
  // datagram leaves now, behind any that wait.
  if (!txq->sched || !txq->sched->running) {
    if (txq->count)
      (void)pvnd_fdio_flush(txq);
    ssize_t sent = pvnd_fdio_send(txq->fd, packet, name, namelen);
    pvnd_fdio_outcome(txq, packet, sent < 0 ? errno : 0);
    return sent;
  }
  u32 i = txq->count++;
  packet_retain(packet);
  txq->packets[i] = packet;
  txq->namelens[i] = name ? namelen : 0;
  if (name)
    memcpy(txq->names[i], name, namelen);
  if (txq->count == PVND_FDIO_BATCH)
    (void)pvnd_fdio_flush(txq);
  else if (!timer_ispending(&txq->flush))
    sched_add_yield(txq->sched, &txq->flush, pvnd_fdio_flush_cb);
  return 0;
}

u32 pvnd_fdio_flush(struct pvnd_fdio_txq *txq) {
  u32 count = txq->count;
  if (count == 0)
    return 0;
  struct mmsghdr msgs[PVND_FDIO_BATCH];
  struct iovec iov[PVND_FDIO_BATCH * PVND_FDIO_SLOTS];
  struct iovec *next = iov;
  for (u32 i = 0; i < count; ++i) {
    int n = pvnd_fdio_iovec(next, txq->packets[i]);
    assert(n >= 0);  // checked when queued
    struct msghdr *h = &msgs[i].msg_hdr;
    memset(h, 0, sizeof *h);
    h->msg_name = txq->namelens[i] ? txq->names[i] : nullptr;
    h->msg_namelen = txq->namelens[i];
    h->msg_iov = next;
    h->msg_iovlen = static_cast<size_t>(n);
    msgs[i].msg_len = 0;
    next += n;
  }
  // A partial send goes on with the rest; the datagram at which the kernel
  // stopped with an error is refused and the next call starts behind it.
  u32 refused = 0;
  u32 done = 0;
  while (done < count) {
    int sent = sendmmsg(txq->fd, msgs + done, count - done, MSG_DONTWAIT);
    txq->calls++;
    if (sent > 0) {
      for (u32 i = done; i < done + static_cast<u32>(sent); ++i)
        pvnd_fdio_outcome(txq, txq->packets[i], 0);
      done += static_cast<u32>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      // A call that sent nothing and gave no error would stop here again.
      pvnd_fdio_outcome(txq, txq->packets[done], sent < 0 ? errno : EIO);
      refused++;
      done++;
    }
  }
  // The buffers go back to their pool; the queue is empty before, should a
  // release lead to another datagram.
  struct packet *packets[PVND_FDIO_BATCH];
  memcpy(packets, txq->packets, count * sizeof packets[0]);
  memset(txq->packets, 0, count * sizeof packets[0]);
  txq->count = 0;
  for (u32 i = 0; i < count; ++i)
    packet_free(packets[i]);
  return refused;
}

#include "xdp/xsk.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <net/if.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "daemon/catalogue/device_records.h"
#include "xdp/kprog.h"

namespace {

constexpr u32 RX_CHUNK = 64;  // packets wrapped before they are delivered

inline bool traced() { return unlikely(log_config.level >= LOG_LEVEL_TRACE); }

// Index words are shared with the kernel: a full barrier before a store
// that publishes, and after a load that reads the other side.
inline void publish(u32 *word, u32 value) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
inline u32 observe(const u32 *word) {
  u32 value = __atomic_load_n(word, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return value;
}

inline u64 *addr_slot(struct xsk_ring *r, u32 index) { return static_cast<u64 *>(r->entries) + (index & r->mask); }
inline struct xsk_desc *desc_slot(struct xsk_ring *r, u32 index) {
  return static_cast<struct xsk_desc *>(r->entries) + (index & r->mask);
}

// Offset of the data from the UMEM base that an address names.
inline u64 addr_offset(u64 addr) { return (addr & XSK_ADDR_BASE_MASK) + (addr >> XSK_ADDR_OFFSET_SHIFT); }
inline u32 addr_base_part(u64 addr) { return static_cast<u32>(addr & XSK_ADDR_BASE_MASK); }
inline u32 addr_off_part(u64 addr) { return static_cast<u32>(addr >> XSK_ADDR_OFFSET_SHIFT); }

// The buffer that holds the data at offset off from the UMEM base.
inline u8 *buffer_at(const struct xsk *xsk, u64 off) {
  u64 ind = off & ~static_cast<u64>(xsk->bufsize - 1);
  assert(ind < xsk->buffers->mib.memBlockSize);
  return xsk->base + ind;
}

void return_buffer(struct xsk *xsk, u64 addr) { mempool_release_meta(xsk->buffers, buffer_at(xsk, addr_offset(addr))); }

void schedule_yield(struct xsk *xsk) {
  if (!timer_ispending(&xsk->yield))
    sched_add_yield(xsk->sched, &xsk->yield, xsk_yield_cb);
}

u64 monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
}

// Size, map and note one ring; -1 with errno.
int map_ring(struct xsk *xsk, struct xsk_ring *r, int option, const struct xsk_ring_offset *off, size_t entry,
             u64 pgoff, bool producer) {
  u32 slots = xsk->slots;
  if (setsockopt(xsk->fd, XSK_SOL_XDP, option, &slots, sizeof slots) < 0)
    return -1;
  size_t size = off->desc + static_cast<size_t>(slots) * entry;
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, xsk->fd, static_cast<off_t>(pgoff));
  if (map == MAP_FAILED)
    return -1;
  u8 *m = static_cast<u8 *>(map);
  r->map = map;
  r->map_size = size;
  r->entries = m + off->desc;
  r->producer = reinterpret_cast<u32 *>(m + off->producer);
  r->consumer = reinterpret_cast<u32 *>(m + off->consumer);
  r->flags = reinterpret_cast<u32 *>(m + off->flags);
  r->mask = slots - 1;
  if (producer) {
    r->local = r->published = observe(r->producer);
    r->cached = observe(r->consumer);
  } else {
    r->local = observe(r->consumer);
    r->cached = observe(r->producer);
  }
  return 0;
}

void unmap_ring(struct xsk_ring *r) {
  if (r->map)
    munmap(r->map, r->map_size);
  r->map = nullptr;
}

// The cache lines of the next n entries of a ring, of entry bytes each:
// the other side wrote (or reads) them on another CPU, and the loads of a
// batch overlap instead of stalling one after the other.
void prefetch_entries(const struct xsk_ring *r, size_t entry, u32 n, bool write) {
  const u8 *base = static_cast<const u8 *>(r->entries);
  const u32 step = static_cast<u32>(64 / entry);
  for (u32 i = 0; i < n; i += step) {
    const u8 *at = base + ((r->local + i) & r->mask) * entry;
    if (write)
      __builtin_prefetch(at, 1);
    else
      __builtin_prefetch(at, 0);
  }
}

void producer_sync(struct xsk_ring *r) {
  publish(r->producer, r->local);
  r->published = r->local;
  r->cached = observe(r->consumer);
}

// Give free buffers to the kernel until the fill ring is full.
void xsk_fill(struct xsk *xsk) {
  struct xsk_ring *r = &xsk->fill;
  producer_sync(r);
  if (r->local == r->cached)
    xsk->fill_empty++;
  prefetch_entries(r, sizeof(u64), xsk->slots - (r->local - r->cached), true);
  bool wrote = false;
  while (r->local - r->cached < xsk->slots) {
    void *buffer = mempool_alloc(xsk->buffers);
    if (!buffer) {
      // Out of buffers: the next pass tries again.
      schedule_yield(xsk);
      break;
    }
    u64 addr = static_cast<u64>(static_cast<u8 *>(buffer) - xsk->base);
    *addr_slot(r, r->local) = addr;
    r->local++;
    xsk->filled++;
    wrote = true;
    if (traced())
      log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "XDP socket %s write fill ring: addr=%llx+%u", xsk->ifname,
              static_cast<unsigned long long>(addr_base_part(addr)), addr_off_part(addr));
  }
  if (wrote) {
    publish(r->producer, r->local);
    r->published = r->local;
  }
}

// Return every completed Tx buffer to the pool.
void xsk_reclaim(struct xsk *xsk) {
  struct xsk_ring *r = &xsk->completion;
  r->cached = observe(r->producer);
  if (r->local == r->cached)
    goto out;
  prefetch_entries(r, sizeof(u64), std::min(r->cached - r->local, xsk->slots), false);
  while (r->local != r->cached) {
    u64 addr = *addr_slot(r, r->local);
    r->local++;
    if (traced())
      log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "XDP socket %s read completion ring: addr=%llx+%u", xsk->ifname,
              static_cast<unsigned long long>(addr_base_part(addr)), addr_off_part(addr));
    return_buffer(xsk, addr);
    if (xsk->outstanding > 0)
      xsk->outstanding--;
  }
  publish(r->consumer, r->local);
out:
  if (xsk->tx.local != xsk->tx.published)
    schedule_yield(xsk);
}

void close_fds(struct xsk *xsk) {
  for (u32 i = 0; i < xsk->nfds; i++)
    if (xsk->fds[i] >= 0) {
      close(xsk->fds[i]);
      xsk->fds[i] = -1;
    }
}

// Undo a partial creation: nothing has reached the kernel's rings yet.
void destroy_partial(struct xsk *xsk) {
  unmap_ring(&xsk->rx);
  unmap_ring(&xsk->tx);
  unmap_ring(&xsk->fill);
  unmap_ring(&xsk->completion);
  if (xsk->fd >= 0)
    close(xsk->fd);
  free(xsk);
}

void xsk_retry_cb(struct timer *timer) {
  struct xsk *xsk = list_entry(timer, struct xsk, retry);
  schedule_yield(xsk);
}

// The next pass after XSK_KICK_RETRY_MS, unless one is already due then.
void schedule_retry(struct xsk *xsk) {
  if (!timer_ispending(&xsk->retry))
    sched_add_timer(xsk->sched, &xsk->retry, XSK_KICK_RETRY_MS, xsk_retry_cb);
}

// Entries read so far are given back and the kernel's producer read again
// once the Rx ring's known entries are used up: whether any are left.
bool rx_refresh(struct xsk_ring *r) {
  if (r->local == r->cached) {
    publish(r->consumer, r->local);
    r->cached = observe(r->producer);
  }
  return r->local != r->cached;
}

// The scheduler's probe: frames wait in the Rx ring. It only looks, so a
// plain acquire load does; the read that takes the frames fences.
int xsk_rx_probe(void *argument) {
  const struct xsk_ring *r = &static_cast<const struct xsk *>(argument)->rx;
  return r->local != r->cached || r->local != __atomic_load_n(r->producer, __ATOMIC_ACQUIRE);
}

bool is_power_of_two(u64 n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

struct xsk *xsk_create(u32 ifindex, const struct xsk_config *config, struct list *list, const int *fds, u32 nfds,
                       struct sched *sched, struct mempool *pool) {
  const struct xsk_config c = config ? *config : XSK_CONFIG_DEFAULT;
  if (!is_power_of_two(c.slots)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Invalid XDP ring size %zu", static_cast<size_t>(c.slots));
    errno = EINVAL;
    return nullptr;
  }
  struct mempool *buffers = mempool_getbuffers(pool);
  if (!buffers) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "No packet buffer pool found");
    errno = EINVAL;
    return nullptr;
  }
  u32 bufsize = buffers->mib.memObjectSize;
  if (!is_power_of_two(bufsize)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffer size must be a power of two");
    errno = EINVAL;
    return nullptr;
  }
  if (!(buffers->mib.memFlags & MEMPOOL_F_SINGLE)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffers pool must be static");
    errno = EINVAL;
    return nullptr;
  }
  if (!(buffers->mib.memFlags & MEMPOOL_F_SHARED)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffers pool must be shared");
    errno = EINVAL;
    return nullptr;
  }
  assert(mempool_getfd(buffers) >= 0);
  assert(mempool_lookup(buffers, 0) != NULL);

  auto *xsk = static_cast<struct xsk *>(calloc(1, sizeof(struct xsk) + nfds * sizeof(int)));
  if (!xsk) {
    log_nomem(MOD_LIBSWITCHCORE);
    errno = ENOMEM;
    return nullptr;
  }
  xsk->fd = -1;
  xsk->queue = c.queue;
  xsk->slots = c.slots;
  xsk->batch = std::min(c.batch ? c.batch : 1, c.slots);
  xsk->directions = c.directions & (XSK_DIR_RX | XSK_DIR_TX);
  xsk->ifindex = ifindex;
  if (!if_indextoname(ifindex, xsk->ifname))
    snprintf(xsk->ifname, sizeof xsk->ifname, "%u", ifindex);
  xsk->pool = pool;
  xsk->buffers = buffers;
  xsk->base = static_cast<u8 *>(mempool_lookup(buffers, 0));
  xsk->bufsize = bufsize;
  xsk->bufshift = static_cast<u32>(__builtin_ctz(bufsize));
  xsk->bufcount = buffers->mib.memTotalObjects;
  xsk->headroom = packet_pool_headroom(pool);
  xsk->sched = sched;
  xsk->refcount = 1;
  list_init(&xsk->ports);
  list_init(&xsk->link);
  for (u32 i = 0; i < nfds; i++)
    xsk->fds[i] = -1;
  xsk->nfds = nfds;

  int error;
  xsk->fd = socket(XSK_AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (xsk->fd < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to create XDP socket: %s", strerror(error));
    destroy_partial(xsk);
    errno = error;
    return nullptr;
  }

  {
    struct xsk_umem_reg reg = {};
    reg.addr = reinterpret_cast<uintptr_t>(xsk->base);
    reg.len = buffers->mib.memBlockSize;
    reg.chunk_size = bufsize;
    reg.headroom = xsk->headroom;
    int rc = -1;
    if (!(c.flags & XSK_CONFIG_ALIGNED)) {
      reg.flags = XSK_UMEM_UNALIGNED_CHUNKS;
      rc = setsockopt(xsk->fd, XSK_SOL_XDP, XSK_OPT_UMEM_REG, &reg, sizeof reg);
      if (rc == 0)
        xsk->flags |= XSK_F_UNALIGNED;
    }
    if (rc < 0) {
      reg.flags = 0;
      rc = setsockopt(xsk->fd, XSK_SOL_XDP, XSK_OPT_UMEM_REG, &reg, sizeof reg);
    }
    if (rc < 0) {
      error = errno;
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to register XDP UMEM: %s", strerror(error));
      destroy_partial(xsk);
      errno = error;
      return nullptr;
    }
  }

  {
    struct xsk_mmap_offsets off = {};
    socklen_t optlen = sizeof off;
    if (getsockopt(xsk->fd, XSK_SOL_XDP, XSK_OPT_MMAP_OFFSETS, &off, &optlen) < 0) {
      error = errno;
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to get XDP mmap offsets: %s", strerror(error));
      destroy_partial(xsk);
      errno = error;
      return nullptr;
    }
    struct step {
      bool wanted;
      struct xsk_ring *ring;
      int option;
      const struct xsk_ring_offset *offset;
      size_t entry;
      u64 pgoff;
      bool producer;
      const char *message;
    };
    const step steps[] = {
        {true, &xsk->fill, XSK_OPT_UMEM_FILL_RING, &off.fill, sizeof(u64), XSK_PGOFF_FILL_RING, true,
         "Failed to create XDP fill ring: %s"},
        {true, &xsk->completion, XSK_OPT_UMEM_COMPLETION_RING, &off.completion, sizeof(u64),
         XSK_PGOFF_COMPLETION_RING, false, "Failed to create XDP completion ring: %s"},
        {(xsk->directions & XSK_DIR_RX) != 0, &xsk->rx, XSK_OPT_RX_RING, &off.rx, sizeof(struct xsk_desc),
         XSK_PGOFF_RX_RING, false, "Failed to create XDP Rx ring: %s"},
        {(xsk->directions & XSK_DIR_TX) != 0, &xsk->tx, XSK_OPT_TX_RING, &off.tx, sizeof(struct xsk_desc),
         XSK_PGOFF_TX_RING, true, "Failed to create XDP Tx ring: %s"},
    };
    for (const step &s : steps) {
      if (!s.wanted)
        continue;
      if (map_ring(xsk, s.ring, s.option, s.offset, s.entry, s.pgoff, s.producer) < 0) {
        error = errno;
        log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, s.message, strerror(error));
        destroy_partial(xsk);
        errno = error;
        return nullptr;
      }
    }
  }

  if (xsk->directions & XSK_DIR_TX) {
    // One send takes the whole ring where the kernel lets it: fewer
    // system calls, and the peer's CPU woken once per pass, not per 32.
    u32 budget = xsk->slots;
    (void)setsockopt(xsk->fd, XSK_SOL_XDP, XSK_OPT_MAX_TX_BUDGET, &budget, sizeof budget);
  }

  xsk->addr.family = XSK_AF_XDP;
  xsk->addr.flags = XSK_BIND_USE_NEED_WAKEUP;
  xsk->addr.ifindex = ifindex;
  xsk->addr.queue = c.queue;
  xsk->addr.shared_umem_fd = 0;
  {
    // A queue that another socket is leaving may be busy for a moment.
    u64 start = monotonic_ms();
    for (;;) {
      if (bind(xsk->fd, reinterpret_cast<const struct sockaddr *>(&xsk->addr), sizeof xsk->addr) == 0)
        break;
      error = errno;
      if (error == EBUSY && monotonic_ms() - start < XSK_BIND_BUSY_MS) {
        struct timespec pause = {0, XSK_BIND_RETRY_MS * 1000000L};
        nanosleep(&pause, nullptr);
        continue;
      }
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to bind XDP socket: %s", strerror(error));
      destroy_partial(xsk);
      errno = error;
      return nullptr;
    }
  }

  if (sched_add_reader(sched, xsk->fd, xsk_interrupt_cb, xsk) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to listen on XDP socket");
    destroy_partial(xsk);
    errno = error;
    return nullptr;
  }
  // Frames in the Rx ring are seen without asking the kernel: a busy
  // socket is read again without a wait in between.
  if (xsk->directions & XSK_DIR_RX)
    (void)sched_set_reader_probe(sched, xsk->fd, xsk_rx_probe);
  if (list)
    list_insert_tail(list, &xsk->link);
  for (u32 i = 0; i < nfds; i++)
    xsk->fds[i] = fds[i];
  if (xsk->directions & XSK_DIR_RX)
    xsk_fill(xsk);
  return xsk;
}

void xsk_retain(struct xsk *xsk) { xsk->refcount++; }

void xsk_release(struct xsk *xsk) {
  if (xsk && --xsk->refcount == 0)
    xsk_delete(xsk);
}

void xsk_set_program(struct xsk *xsk, u32 mode) {
  xsk->xdp_attached = true;
  xsk->xdp_mode = mode;
}

void xsk_delete(struct xsk *xsk) {
  assert(list_isempty(&xsk->ports));
  sched_del_reader(xsk->sched, xsk->fd);
  close(xsk->fd);
  xsk->fd = -1;

  // The rings stay mapped after the close: every buffer named in them that
  // the kernel held goes back to the pool.
  if (xsk->rx.map) {
    struct xsk_ring *r = &xsk->rx;
    r->cached = observe(r->producer);
    for (u32 n = 0; r->local != r->cached && n < xsk->slots; n++) {
      struct xsk_desc desc = *desc_slot(r, r->local);
      r->local++;
      if (traced())
        log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "XDP socket %s read Rx ring: addr=%llx+%u len=%u options=%x",
                xsk->ifname, static_cast<unsigned long long>(addr_base_part(desc.addr)), addr_off_part(desc.addr),
                desc.len, desc.options);
      return_buffer(xsk, desc.addr);
      xsk->rx_dropped++;
      if (xsk->filled > 0)
        xsk->filled--;
    }
  }
  {
    struct xsk_ring *r = &xsk->fill;
    for (u32 n = 0; xsk->filled > 0 && n < xsk->slots; n++) {
      r->local--;
      u64 addr = *addr_slot(r, r->local);
      if (traced())
        log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "XDP socket %s revert fill ring: addr=%llx+%u", xsk->ifname,
                static_cast<unsigned long long>(addr_base_part(addr)), addr_off_part(addr));
      return_buffer(xsk, addr);
      xsk->filled--;
    }
  }
  if (xsk->completion.map)
    xsk_reclaim(xsk);
  if (xsk->tx.map) {
    struct xsk_ring *r = &xsk->tx;
    for (u32 n = 0; xsk->outstanding > 0 && n < xsk->slots; n++) {
      r->local--;
      struct xsk_desc desc = *desc_slot(r, r->local);
      if (traced())
        log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "XDP socket %s revert Tx ring: addr=%llx+%u len=%u options=%x",
                xsk->ifname, static_cast<unsigned long long>(addr_base_part(desc.addr)), addr_off_part(desc.addr),
                desc.len, desc.options);
      return_buffer(xsk, desc.addr);
      xsk->outstanding--;
    }
  }
  assert(xsk->filled == 0);
  sched_cancel(xsk->sched, &xsk->yield);
  sched_cancel(xsk->sched, &xsk->retry);
  list_remove(&xsk->link);
  unmap_ring(&xsk->rx);
  unmap_ring(&xsk->tx);
  unmap_ring(&xsk->fill);
  unmap_ring(&xsk->completion);
  close_fds(xsk);
  if (xsk->xdp_attached)
    (void)kprog_xdp_detach(xsk->ifindex, xsk->xdp_mode);
  free(xsk);
}

struct xsk *xsk_first(struct list *list) {
  if (list_isempty(list))
    return nullptr;
  return list_entry(list->_next, struct xsk, link);
}

struct xsk *xsk_next(struct list *list, struct xsk *xsk) {
  if (xsk->link._next == list)
    return nullptr;
  return list_entry(xsk->link._next, struct xsk, link);
}

void xsk_getmib(struct xsk *xsk, struct xsk_mib *mib) {
  memset(mib, 0, sizeof *mib);
  mib->ifindex.set(xsk->ifindex);
  mib->queue.set(static_cast<u16>(xsk->queue));
  mib->rings = static_cast<u8>(((xsk->directions & XSK_DIR_RX) ? XSK_MIB_RX : 0) |
                               ((xsk->directions & XSK_DIR_TX) ? XSK_MIB_TX : 0));
  mib->ring_slots.set(xsk->slots);
  mib->batch.set(xsk->batch);
  mib->buffer_size.set(xsk->bufsize);
  mib->buffer_count.set(xsk->bufcount);
  if (xsk->directions & XSK_DIR_RX)
    mib->fill_level.set(xsk->fill.local - xsk->fill.cached);
  if (xsk->directions & XSK_DIR_TX)
    mib->tx_level.set(xsk->tx.local - xsk->tx.cached);
  u32 rx_dropped = xsk->rx_dropped, rx_invalid = 0, tx_invalid = xsk->tx_unsendable;
  struct xsk_kernel_stats stats = {};
  socklen_t length = sizeof stats;
  if (xsk->fd >= 0 && getsockopt(xsk->fd, XSK_SOL_XDP, XSK_OPT_STATISTICS, &stats, &length) == 0) {
    rx_dropped += static_cast<u32>(stats.rx_dropped);
    rx_invalid = static_cast<u32>(stats.rx_invalid_descs);
    tx_invalid += static_cast<u32>(stats.tx_invalid_descs);
  }
  if (xsk->flags & XSK_F_UNALIGNED) {
    u32 options = 0;
    length = sizeof options;
    if (getsockopt(xsk->fd, XSK_SOL_XDP, XSK_OPT_OPTIONS, &options, &length) == 0 &&
        (options & XSK_OPTIONS_ZEROCOPY))
      mib->options |= XSK_MIB_ZEROCOPY;
  }
  mib->rx_packets.set(xsk->rx_packets);
  mib->rx_dropped.set(rx_dropped);
  mib->rx_invalid.set(rx_invalid);
  mib->tx_packets.set(xsk->tx_packets);
  mib->tx_ring_full.set(xsk->tx_ring_full);
  mib->tx_invalid.set(tx_invalid);
  mib->fill_empty.set(xsk->fill_empty);
}

// ---- Ports ----

void xsk_init_port(struct xsk_port *port) {
  port->xsk = nullptr;
  port->recv = nullptr;
  list_init(&port->link);
}

void xsk_attach_port(struct xsk *xsk, struct xsk_port *port, xsk_recv_fn recv) {
  assert(!port->xsk);
  xsk_retain(xsk);
  port->xsk = xsk;
  port->recv = recv;
  if (recv)
    list_insert_head(&xsk->ports, &port->link);
  else
    list_insert_tail(&xsk->ports, &port->link);
}

void xsk_detach_port(struct xsk_port *port) {
  struct xsk *xsk = port->xsk;
  if (!xsk)
    return;
  list_remove(&port->link);
  list_init(&port->link);
  port->xsk = nullptr;
  port->recv = nullptr;
  xsk_release(xsk);
}

// ---- Data path ----

void xsk_interrupt_cb(void *argument, int fd) {
  (void)fd;
  auto *xsk = static_cast<struct xsk *>(argument);
  if (!(xsk->directions & XSK_DIR_RX))
    return;
  struct xsk_ring *r = &xsk->rx;
  struct packet *packets[RX_CHUNK];
  u32 taken = 0;
  xsk_retain(xsk);
  while (taken < xsk->batch) {
    u32 n = 0;
    u32 want = std::min(xsk->batch - taken, RX_CHUNK);
    bool stop = false;
    rx_refresh(r);
    prefetch_entries(r, sizeof(struct xsk_desc), std::min(r->cached - r->local, want), false);
    while (n < want) {
      if (!rx_refresh(r)) {
        stop = true;
        break;
      }
      struct xsk_desc desc = *desc_slot(r, r->local);
      r->local++;
      if (traced())
        log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "XDP socket %s read Rx ring: addr=%llx+%u len=%u options=%x",
                xsk->ifname, static_cast<unsigned long long>(addr_base_part(desc.addr)), addr_off_part(desc.addr),
                desc.len, desc.options);
      u64 off = addr_offset(desc.addr);
      // Another CPU has just written the frame: its first lines are on
      // their way while the rest of the chunk's descriptors are read.
      __builtin_prefetch(xsk->base + off);
      __builtin_prefetch(xsk->base + off + 64);
      u64 ind = off & ~static_cast<u64>(xsk->bufsize - 1);
      assert(ind < xsk->buffers->mib.memBlockSize);
      u32 data = static_cast<u32>(off - ind);
      assert(data + desc.len <= xsk->buffers->mib.memObjectSize);
      if (xsk->filled > 0)
        xsk->filled--;
      struct packet *packet = packet_wrap(xsk->pool, xsk->base + ind, xsk->bufsize, data, desc.len, 0, nullptr, nullptr);
      if (!packet) {
        mempool_release_meta(xsk->buffers, xsk->base + ind);
        xsk->rx_dropped++;
        stop = true;
        break;
      }
      packets[n++] = packet;
    }
    taken += n;
    publish(r->consumer, r->local);
    r->cached = observe(r->producer);
    xsk_fill(xsk);
    if (xsk->directions & XSK_DIR_TX)
      xsk_reclaim(xsk);
    schedule_yield(xsk);

    for (u32 i = 0; i < n; i++) {
      struct packet *packet = packets[i];
      xsk->rx_packets++;
      struct list *pos = xsk->ports._next;
      while (pos != &xsk->ports) {
        struct xsk_port *port = list_entry(pos, struct xsk_port, link);
        pos = pos->_next;
        if (!port->recv)
          break;  // ports without a callback are at the tail
        if (port->recv(port, packet) == 1)
          break;
      }
      packet_free(packet);
    }
    if (stop)
      break;
  }
  if (taken > 1 && taken < xsk->batch && xsk->fd >= 0)
    sched_defer_reader(xsk->sched, xsk->fd, XSK_RX_GATHER_US);
  xsk_release(xsk);
}

// The packet as xsk_send takes it: made one fragment, and itself when its
// buffer is of the own pool with no release callback, else a copy there.
// NULL when it stays in several fragments or cannot be copied.
static struct packet *xsk_frame_of(struct packet *packet) {
  packet_normalize(packet);
  if (packet->fragcount > 1)
    return nullptr;
  if (packet_origin(packet) != PACKET_ORIGIN_LOCAL || packet->release)
    return packet_copy(packet);
  return packet;
}

ssize_t xsk_send_packet(struct xsk *xsk, struct packet *packet) {
  struct packet *frame = xsk_frame_of(packet);
  if (!frame)
    return -1;
  const u32 length = frame->length;
  int rc = xsk_send(xsk, frame);
  if (frame != packet)
    packet_free(frame);
  return rc < 0 ? -1 : static_cast<ssize_t>(length);
}

int xsk_send(struct xsk *xsk, struct packet *packet) {
  assert(packet->data != NULL);
  bool own = (xsk->directions & XSK_DIR_TX) && packet->fragcount == 1 && packet->pool == xsk->pool &&
             !packet->release && packet_origin(packet) == PACKET_ORIGIN_LOCAL && packet->buffer >= xsk->base &&
             static_cast<u64>(packet->buffer - xsk->base) < xsk->buffers->mib.memBlockSize &&
             packet->length <= xsk->bufsize;
  if (!own) {
    xsk->tx_unsendable++;
    errno = EINVAL;
    return -1;
  }
  struct xsk_ring *r = &xsk->tx;
  if (r->local - r->cached == xsk->slots || r->local - r->published >= XSK_TX_PUBLISH)
    producer_sync(r);
  if (r->local - r->cached >= xsk->slots) {
    xsk->tx_ring_full++;
    errno = ENOBUFS;
    return -1;
  }
  const bool unaligned = (xsk->flags & XSK_F_UNALIGNED) != 0;
  const u32 length = packet->length;
  u8 *buffer;
  u32 offset;
  // Another holder of the packet would find its data gone: that packet is
  // sent from a copy, and only a packet whose caller holds the one
  // reference gives its buffer to the kernel.
  const bool shared = packet->_refcount > 1;
  if (shared) {
    buffer = static_cast<u8 *>(mempool_alloc(xsk->buffers));
    if (!buffer) {
      xsk->tx_unsendable++;
      errno = ENOBUFS;
      return -1;
    }
    offset = unaligned ? std::min(packet_headroom(packet), xsk->bufsize - length) : 0;
    memcpy(buffer + offset, packet->data, length);
    xsk->tx_copies++;
  } else {
    buffer = packet->buffer;
    offset = packet_headroom(packet);
    if (!unaligned && offset != 0) {
      memmove(buffer, packet->data, length);
      offset = 0;
    }
  }
  if (!unaligned)
    assert(offset == 0);
  u64 addr = static_cast<u64>(buffer - xsk->base);
  if (unaligned)
    addr |= static_cast<u64>(offset) << XSK_ADDR_OFFSET_SHIFT;
  struct xsk_desc *desc = desc_slot(r, r->local);
  desc->addr = addr;
  desc->len = length;
  desc->options = 0;
  if (traced())
    log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "XDP socket %s write Tx ring: addr=%llx+%u len=%u options=%x",
            xsk->ifname, static_cast<unsigned long long>(addr_base_part(addr)), addr_off_part(addr), length, 0u);
  r->local++;
  schedule_yield(xsk);
  if (!shared) {
    // The ring owns the buffer now.
    packet->data = nullptr;
    packet->buffer = nullptr;
    packet->_fragsize = 0;
    packet->_tailroom = 0;
    packet->length = 0;
  }
  xsk->outstanding++;
  xsk->tx_packets++;
  return 0;
}

void xsk_yield_cb(struct timer *timer) {
  struct xsk *xsk = list_entry(timer, struct xsk, yield);
  if (xsk->directions & XSK_DIR_RX) {
    xsk_fill(xsk);
    if (observe(xsk->fill.flags) & XSK_RING_NEED_WAKEUP)
      (void)recvfrom(xsk->fd, nullptr, 0, MSG_DONTWAIT, nullptr, nullptr);
  }
  if (!(xsk->directions & XSK_DIR_TX))
    return;
  xsk_reclaim(xsk);
  struct xsk_ring *r = &xsk->tx;
  producer_sync(r);
  // Only a socket with descriptors that the kernel has not taken yet is
  // woken: copy mode never clears the Tx ring's wake-up flag. One send
  // takes up to the socket's Tx budget.
  if (r->cached != r->published && (observe(r->flags) & XSK_RING_NEED_WAKEUP)) {
    const u32 before = r->cached;
    int error = 0;
    if (sendto(xsk->fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0) < 0)
      error = errno;
    r->cached = observe(r->consumer);
    // Left over: the budget ran out, the send memory is held by frames in
    // flight, or the device was busy. After progress the next pass sends
    // again; without, a timer does, so that the loop does not spin while
    // the frames in flight complete. A device that refuses outright waits
    // for the next packet.
    if (r->cached != r->published) {
      if (r->cached != before)
        schedule_yield(xsk);
      else if (error == EAGAIN || error == EBUSY || error == ENOBUFS || error == EINTR)
        schedule_retry(xsk);
    }
  }
  // Frames the kernel has taken complete after this pass, on the CPU that
  // frees them: a timer comes back for their buffers when no traffic does.
  // Descriptors it has not taken wait for a send.
  const u32 unsent = r->published - r->cached;
  if (xsk->outstanding > unsent && !timer_ispending(&xsk->yield))
    schedule_retry(xsk);
}

int xsk_probe() {
  int fd = socket(XSK_AF_XDP, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  long page = sysconf(_SC_PAGESIZE);
  size_t size = std::max<size_t>(page > 0 ? static_cast<size_t>(page) : 4096, 2048);
  int result = 1;
  void *area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area != MAP_FAILED) {
    struct xsk_umem_reg reg = {};
    reg.addr = reinterpret_cast<uintptr_t>(area);
    reg.len = size;
    reg.chunk_size = 2048;
    if (setsockopt(fd, XSK_SOL_XDP, XSK_OPT_UMEM_REG, &reg, sizeof reg) == 0)
      result = 3;
    munmap(area, size);
  }
  close(fd);
  return result;
}

// The rings between two fabric ports: sending packets as descriptors,
// receiving and delivering them, and the return of buffers to their home
// pool. Index words are 32-bit words shared with one other process; they are
// stored and loaded as sequentially consistent atomics, which gives the full
// barriers that order the slots behind them. No lock and no read-modify-write
// touches shared memory.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "fabric.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"

namespace {

constexpr u32 PUBLISH_MARK = 32;  // unpublished entries that force a publication

u32 index_load(const u32 *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void index_store(u32 *word, u32 value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

// The peer broke the ring rules (indices no ring can have): logged once,
// and the port is closed when the callback that found it ends.
void port_fault(struct fabric *fab, struct fabric_port *p, const char *what) {
  if (p->faulty)
    return;
  p->faulty = true;
  log_always(MOD_LIBSWITCHCORE, "Fabric port #%u closes port #%u: %s", static_cast<u32>(fab->port), p->index, what);
}

// Close a port found faulty, at a point where nothing more uses its state.
void close_if_faulty(struct fabric *fab, struct fabric_port *p) {
  if (p->fab && p->faulty)
    fabric_close_port(fab, static_cast<u32>(p - fab->ports));
}

// Producer view: publish the local index, then refresh the cached consumer.
// False when the peer's consumer index is ahead of the producer or further
// behind than the ring holds; the cached value then stays.
bool producer_sync(struct fabric_ring *r) {
  if (r->local != r->published) {
    index_store(r->producer, r->local);
    r->published = r->local;
  }
  u32 consumer = index_load(r->consumer);
  if (r->local - consumer > r->size)
    return false;
  r->cached = consumer;
  return true;
}

// Consumer view: publish the local index, then refresh the cached producer.
// False when the peer's producer index is behind the consumer or further
// ahead than the ring holds; the cached value then stays.
bool consumer_sync(struct fabric_ring *r) {
  if (index_load(r->consumer) != r->local)
    index_store(r->consumer, r->local);
  u32 producer = index_load(r->producer);
  if (producer - r->local > r->size)
    return false;
  r->cached = producer;
  return true;
}

struct fabric_desc *desc_slot(const struct fabric_ring *r, u32 i) {
  return reinterpret_cast<struct fabric_desc *>(r->entries) + (i & r->mask);
}
u32 *return_slot(const struct fabric_ring *r, u32 i) { return reinterpret_cast<u32 *>(r->entries) + (i & r->mask); }

// Own buffers lent out, each to one port: only that port may name it in a
// descriptor or a return entry, so that no other port can bring it home
// while the borrower still uses it.
bool lent_to(const struct fabric *fab, u32 i, u32 port) { return fab->lent[i] == port + 1; }
void lent_set(struct fabric *fab, u32 i, u32 port) { fab->lent[i] = static_cast<u16>(port + 1); }
void lent_clear(struct fabric *fab, u32 i) { fab->lent[i] = 0; }

bool deferred_empty(const struct fabric_port *p) { return p->deferred_count == 0; }
// False when the stack cannot take the index (no memory, or a peer that made
// this process hold more of its buffers than its pool has).
bool deferred_push(struct fabric_port *p, u32 index) {
  if (!p->deferred && !(p->deferred = static_cast<u32 *>(malloc(sizeof(u32) * p->peer_count))))
    return false;
  if (p->deferred_count >= p->peer_count)
    return false;
  p->deferred[p->deferred_count++] = index;
  return true;
}
u32 deferred_pop(struct fabric_port *p) { return p->deferred[--p->deferred_count]; }

void queue_completion(struct fabric *fab, struct fabric_port *p) {
  if (!timer_ispending(&p->completion))
    sched_add_yield(fab->sched, &p->completion, fabric_complete_port);
}

// Drop a reference that a buffer held; a count that would reach 0 means the
// peer's accounting is wrong, and the drop is skipped.
bool drop_buffer_ref(struct fabric *fab) {
  if (fab->refcount <= 1)
    return false;
  fab->refcount--;
  return true;
}

// Write one return entry; false when the return ring stays full or the
// peer is faulty.
bool return_write(struct fabric *fab, struct fabric_port *p, u32 index) {
  struct fabric_ring *r = &p->recv_ret;
  if (p->faulty)
    return false;
  if ((r->local - r->cached == r->size || r->local - r->published >= PUBLISH_MARK) && !producer_sync(r)) {
    port_fault(fab, p, "impossible return consumer index");
    return false;
  }
  if (r->local - r->cached >= r->size)
    return false;
  *return_slot(r, r->local) = index;
  r->local++;
  return true;
}

// Give an own buffer back to the own pool after it came home.
void own_buffer_home(struct fabric *fab, u32 index) {
  lent_clear(fab, index);
  mempool_release_meta(fab->buffers, fab->base + (static_cast<size_t>(index) << fab->bshift));
}

// Wrap the buffer that a descriptor names; NULL when it names none that may
// be taken (the caller counts the drop) or when the wrap failed (the buffer
// then went home already).
struct packet *desc_wrap(struct fabric *fab, const struct fabric_port *from, const struct fabric_desc *d) {
  u32 home = d->buffer >> 24;
  u32 index = d->buffer & 0xffffff;
  u32 length = d->extent & 0xffff;
  u32 offset = (d->extent >> 16) & 0x7fff;
  if (home == static_cast<u32>(fab->port)) {
    if (index >= fab->bufcount || offset + length > fab->bufsize || !lent_to(fab, index, from->index))
      return nullptr;
    u8 *buffer = fab->base + (static_cast<size_t>(index) << fab->bshift);
    lent_clear(fab, index);
    drop_buffer_ref(fab);
    struct packet *f = packet_wrap(fab->packet_pool, buffer, fab->bufsize, offset, length, PACKET_ORIGIN_LOCAL,
                                   nullptr, nullptr);
    if (!f)
      mempool_release_meta(fab->buffers, buffer);
    return f;
  }
  if (home >= fab->nports)
    return nullptr;
  struct fabric_port *h = &fab->ports[home];
  if (!h->peer_base || index >= h->peer_count || offset + length > h->peer_bufsize)
    return nullptr;
  u8 *buffer = h->peer_base + (static_cast<size_t>(index) << h->peer_shift);
  fab->refcount++;
  h->held++;
  struct packet *f = packet_wrap(fab->packet_pool, buffer, h->peer_bufsize, offset, length,
                                 static_cast<u16>(home + 1), fabric_complete_cb, h);
  if (!f)
    fabric_complete_cb(buffer, h);
  return f;
}

// Find the fabric socket of a channel key.
struct fabric_socket *socket_find(struct fabric *fab, u32 key) {
  auto *base = static_cast<struct fabric_socket *>(fab->sockets._buffer);
  u32 lo = 0, hi = array_length(&fab->sockets);
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (base[mid].key < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < array_length(&fab->sockets) && base[lo].key == key ? &base[lo] : nullptr;
}

void deliver_port(struct fabric *fab, struct fabric_port *p, struct list *list) {
  struct fabric_socket *sock = nullptr;
  u32 last = 0;
  while (!list_isempty(list)) {
    struct packet *packet = list_entry(list_pop_head(list), struct packet, queue);
    u32 key;
    memcpy(&key, packet->control, sizeof key);
    if (!sock || key != last) {
      sock = socket_find(fab, key);
      last = key;
    }
    if (sock) {
      p->counters[FABRIC_RX_PACKETS]++;
      sock->callback(sock->object, packet, p->index);
    } else {
      // The sending port has a device on this channel and this one none:
      // the daemons of the fabric were configured differently.
      p->counters[FABRIC_RX_UNCLAIMED]++;
      userver_log_limited(&fab->log_unclaimed, MOD_LIBSWITCHCORE,
                          "Fabric port #%u dropped a packet from port #%u for interface %u class %u: no device "
                          "here has opened that channel (every daemon of the fabric needs the same devices)",
                          static_cast<u32>(fab->port), p->index, key & 0xffffff, key >> 24);
    }
    packet_free(packet);
  }
}

// Read the receive ring of a port, at most batch packets, and deliver them.
void fabric_recv(struct fabric *fab, struct fabric_port *p) {
  struct fabric_ring *r = &p->recv_desc;
  struct list done;
  list_init(&done);
  struct packet *building = nullptr;
  u32 packets = 0;
  bool more_left = false;
  for (;;) {
    if (!building && packets >= fab->batch) {
      more_left = true;
      break;
    }
    if (r->local == r->cached) {
      // A peer that announces more descriptors than a ring holds, or fewer
      // than were read, is faulty: nothing past what the ring can contain
      // is read.
      if (!consumer_sync(r)) {
        port_fault(fab, p, "impossible descriptor producer index");
        break;
      }
      if (r->local == r->cached)
        break;
    }
    struct fabric_desc d = *desc_slot(r, r->local);
    r->local++;
    p->counters[FABRIC_RX_DESCS]++;
    bool more = (d.extent & FABRIC_DESC_MORE) != 0;
    log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE,
            "Port %u read recv ring: channel=%x port=%u index=%u offset=%u length=%u%c", fab->port, d.channel,
            d.buffer >> 24, d.buffer & 0xffffff, (d.extent >> 16) & 0x7fff, d.extent & 0xffff, more ? '+' : ' ');
    struct packet *f = desc_wrap(fab, p, &d);
    if (f && building && packet_append(building, f) < 0) {
      packet_free(f);
      f = nullptr;
    }
    if (!f) {
      p->counters[FABRIC_RX_DROPPED]++;
      // Discard the rest of the packet: its buffers go home as usual.
      while (more && r->local != r->cached) {
        d = *desc_slot(r, r->local);
        r->local++;
        p->counters[FABRIC_RX_DESCS]++;
        more = (d.extent & FABRIC_DESC_MORE) != 0;
        struct packet *g = desc_wrap(fab, p, &d);
        packet_free(g);
      }
      packet_free(building);
      building = nullptr;
      break;
    }
    if (!building)
      building = f;
    if (!more) {
      memcpy(building->control, &d.channel, sizeof d.channel);
      list_insert_tail(&done, &building->queue);
      building = nullptr;
      packets++;
    }
  }
  // A packet cut short by an end of the visible ring is incomplete only when
  // the peer broke the rule that whole packets are published.
  if (building) {
    p->counters[FABRIC_RX_DROPPED]++;
    packet_free(building);
  }
  if (!p->faulty && !consumer_sync(r))
    port_fault(fab, p, "impossible descriptor producer index");
  if (!p->faulty && more_left && r->local != r->cached && !timer_ispending(&p->recv_timer))
    sched_add_timer(fab->sched, &p->recv_timer, 0, fabric_recv_timer_cb);
  deliver_port(fab, p, &done);
}

// Take back own buffers from the return part of the ring towards a port.
void fabric_reclaim_port(struct fabric *fab, struct fabric_port *p) {
  struct fabric_ring *r = &p->send_ret;
  if (!r->entries || p->faulty)
    return;
  // Every walk ends at the cached producer, which is never more than a
  // ring ahead.
  for (;;) {
    if (r->local == r->cached) {
      if (!consumer_sync(r)) {
        port_fault(fab, p, "impossible return producer index");
        return;
      }
      if (r->local == r->cached)
        break;
    }
    u32 index = *return_slot(r, r->local);
    r->local++;
    log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "Port %u read completion ring: index=%u", fab->port, index);
    if (index >= fab->bufcount || !lent_to(fab, index, p->index) || !drop_buffer_ref(fab)) {
      fab->bad_returns++;
      continue;
    }
    own_buffer_home(fab, index);
  }
  if (!consumer_sync(r))
    port_fault(fab, p, "impossible return producer index");
}

void fabric_kick_port(struct fabric *fab, struct fabric_port *p) {
  if (p->faulty)
    return;
  if (p->send_desc.entries && !producer_sync(&p->send_desc))
    port_fault(fab, p, "impossible descriptor consumer index");
  if (p->recv_ret.entries && !producer_sync(&p->recv_ret))
    port_fault(fab, p, "impossible return consumer index");
  if (p->sendfd < 0)
    return;
  u64 one = 1;
  while (write(p->sendfd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

void fabric_reclaim_lent(struct fabric *fab, u32 port) {
  for (u32 i = 0; i < fab->bufcount; i++)
    if (lent_to(fab, i, port) && drop_buffer_ref(fab))
      own_buffer_home(fab, i);
}

// ---- Sending ----

int fabric_send(struct fabric *fab, struct packet *packet, u32 port, u32 ifindex, u32 cls) {
  if (port >= fab->nports || !fab->ports[port].send_map || fab->ports[port].faulty)
    return -1;
  fabric_hold(fab);
  struct fabric_port *p = &fab->ports[port];
  struct fabric_ring *r = &p->send_desc;
  int rc = -1;
  u32 key = (ifindex & 0xffffff) | (cls << 24);
  u32 k = 0;
  const u32 own = static_cast<u32>(fab->port);
  bool third = false;  // a fragment wraps a buffer of neither this port nor the destination

  packet_foreach_fragment(f, packet) {
    u32 origin = packet_origin(f);
    u8 *base = fab->base;
    u32 count = fab->bufcount;
    u32 shift = fab->bshift;
    if (f->pool != fab->packet_pool || !f->buffer)
      goto refused;
    if (origin != PACKET_ORIGIN_LOCAL) {
      if (origin - 1 == own || origin - 1 >= fab->nports || !fab->ports[origin - 1].peer_base)
        goto refused;
      if (origin - 1 != port)
        third = true;
      base = fab->ports[origin - 1].peer_base;
      count = fab->ports[origin - 1].peer_count;
      shift = fab->ports[origin - 1].peer_shift;
    }
    if (f->buffer < base || static_cast<size_t>(f->buffer - base) >> shift >= count ||
        f->data - f->buffer >= 0x8000)
      goto refused;
    k++;
  }

  if (k == 1) {
    if ((r->local - r->cached == r->size || r->local - r->published >= PUBLISH_MARK) && !producer_sync(r))
      goto faulty;
    if (r->local - r->cached >= r->size)
      goto full;
  } else {
    if (k > r->size)
      goto full;
    // A stale consumer is refreshed whenever the packet does not fit, so that
    // a ring that the receiver has emptied meanwhile takes it.
    if ((r->local - r->cached + k - 1 >= r->size || r->local - r->published >= PUBLISH_MARK) && !producer_sync(r))
      goto faulty;
    if (r->local - r->cached + k - 1 >= r->size)
      goto full;
  }

  {
    // Another holder of the packet would find its data gone: a shared
    // packet is sent from a copy in the own pool and stays as it is; only
    // a packet whose caller holds the one reference gives its buffers away.
    // A buffer of a third port goes on as a copy too: its home lent it to
    // this port and takes it back only from here.
    struct packet *source = packet;
    if (packet->_refcount > 1 || third) {
      source = packet_copy(packet);
      if (!source)
        goto refused;
    }
    u32 i = 0;
    packet_foreach_fragment(f, source) {
      u32 origin = packet_origin(f);
      u32 home = origin == PACKET_ORIGIN_LOCAL ? own : origin - 1u;
      struct fabric_port *h = origin == PACKET_ORIGIN_LOCAL ? nullptr : &fab->ports[home];
      u8 *base = h ? h->peer_base : fab->base;
      u32 shift = h ? h->peer_shift : fab->bshift;
      u32 index = static_cast<u32>(static_cast<size_t>(f->buffer - base) >> shift) & 0xffffff;
      u32 offset = static_cast<u32>(f->data - f->buffer);
      struct fabric_desc *d = desc_slot(r, r->local);
      d->channel = key;
      d->buffer = index | home << 24;
      d->extent = packet_fragsize(f) | offset << 16 | (++i < k ? FABRIC_DESC_MORE : 0);
      r->local++;
      if (h) {
        // Passed on: the reference that held it goes with it.
        h->held--;
        drop_buffer_ref(fab);
      } else {
        lent_set(fab, index, port);
        fab->refcount++;
      }
      f->data = nullptr;
      f->buffer = nullptr;
      f->_fragsize = 0;
      f->_tailroom = 0;
      f->origin = PACKET_ORIGIN_LOCAL;
      f->release = nullptr;
      f->release_arg = nullptr;
    }
    source->length = 0;
    if (source != packet)
      packet_free(source);
  }
  p->counters[FABRIC_TX_DESCS] += k;
  p->counters[FABRIC_TX_PACKETS]++;
  rc = 0;
  goto out;

refused:
  p->counters[FABRIC_TX_REFUSED]++;
  goto out;
faulty:
  port_fault(fab, p, "impossible descriptor consumer index");
  close_if_faulty(fab, p);
  fabric_drop(fab);
  return -1;
full:
  p->counters[FABRIC_TX_RING_FULL]++;
out:
  queue_completion(fab, p);
  fabric_drop(fab);
  return rc;
}

void fabric_multicast(struct fabric *fab, struct packet *packet, u32 ifindex, u32 cls, std::span<const u8> ports) {
  for (u8 port : ports) {
    if (port >= fab->nports || !fab->ports[port].fab)
      continue;
    struct packet *copy = packet_copy(packet);
    if (!copy)
      continue;
    fabric_send(fab, copy, port, ifindex, cls);
    packet_free(copy);
  }
}

void fabric_broadcast(struct fabric *fab, struct packet *packet, u32 ifindex, u32 cls) {
  for (u32 port = 0; port < fab->nports; port++) {
    if (!fab->ports[port].fab || port == static_cast<u32>(fab->port))
      continue;
    struct packet *copy = packet_copy(packet);
    if (!copy)
      continue;
    fabric_send(fab, copy, port, ifindex, cls);
    packet_free(copy);
  }
}

// ---- Callbacks ----

// A held buffer that will not go home (its port is faulty, or the deferred
// stack cannot take it): its reference is settled now.
void held_abandon(struct fabric *fab, struct fabric_port *h) {
  h->held--;
  drop_buffer_ref(fab);
}

void fabric_complete_cb(void *buffer, void *port_state) {
  auto *h = static_cast<struct fabric_port *>(port_state);
  struct fabric *fab = h->fab;
  // The home port closed meanwhile, or a new holder of the number maps
  // another pool: the buffer has no way home, and the pool it lies in stays
  // mapped only until the last such buffer is released.
  u8 *b = static_cast<u8 *>(buffer);
  if (!fab || !h->peer_base || b < h->peer_base ||
      static_cast<size_t>(b - h->peer_base) >> h->peer_shift >= h->peer_count) {
    fabric_retired_release(h->owner, b);
    return;
  }
  u32 index = static_cast<u32>(static_cast<size_t>(b - h->peer_base) >> h->peer_shift);
  if (h->faulty) {
    held_abandon(fab, h);
    queue_completion(fab, h);  // which closes the port
    return;
  }
  if (deferred_empty(h) && return_write(fab, h, index)) {
    log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "Port %u write fill ring: index=%u", fab->port, index);
    h->held--;
    drop_buffer_ref(fab);
  } else {
    if (deferred_empty(h)) {
      if (h->faulty) {
        held_abandon(fab, h);
        queue_completion(fab, h);
        return;
      }
      log_always(MOD_LIBSWITCHCORE, "Fill ring stall on fabric port #%u", h->index);
      fabric_kick_port(fab, h);
      h->counters[FABRIC_RETURN_STALLS]++;
    }
    if (!deferred_push(h, index)) {
      h->counters[FABRIC_RX_DROPPED]++;  // it never goes home
      held_abandon(fab, h);
    }
  }
  queue_completion(fab, h);
}

void fabric_complete_port(struct timer *timer) {
  struct fabric_port *p = container_of(timer, struct fabric_port, completion);
  struct fabric *fab = p->fab;
  if (!fab)
    return;
  fabric_hold(fab);
  while (!deferred_empty(p)) {
    u32 index = p->deferred[p->deferred_count - 1];
    if (!return_write(fab, p, index))
      break;
    deferred_pop(p);
    log_msg(LOG_LEVEL_TRACE, MOD_LIBSWITCHCORE, "Port %u write fill ring: index=%u", fab->port, index);
    p->held--;
    drop_buffer_ref(fab);
  }
  fabric_reclaim_port(fab, p);
  fabric_kick_port(fab, p);
  if (!p->faulty && !deferred_empty(p) && !timer_ispending(&p->completion))
    sched_add_timer(fab->sched, &p->completion, 0, fabric_complete_port);
  close_if_faulty(fab, p);
  fabric_drop(fab);
}

void fabric_interrupt_cb(void *port_state, int fd) {
  auto *p = static_cast<struct fabric_port *>(port_state);
  u64 value;
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
  struct fabric *fab = p->fab;
  if (!fab)
    return;
  fabric_hold(fab);
  fabric_reclaim_port(fab, p);
  if (p->recv_desc.entries && !p->faulty)
    fabric_recv(fab, p);
  close_if_faulty(fab, p);
  fabric_drop(fab);
}

void fabric_recv_timer_cb(struct timer *timer) {
  struct fabric_port *p = container_of(timer, struct fabric_port, recv_timer);
  struct fabric *fab = p->fab;
  if (!fab || !p->recv_desc.entries)
    return;
  fabric_hold(fab);
  if (!p->faulty)
    fabric_recv(fab, p);
  close_if_faulty(fab, p);
  fabric_drop(fab);
}

void fabric_poll_port(struct fabric *fab, u32 port) {
  struct fabric_port *p = &fab->ports[port];
  if (!p->fab)
    return;
  if (timer_ispending(&p->completion))
    sched_cancel(fab->sched, &p->completion);
  fabric_complete_port(&p->completion);
  if (p->fab && p->recv_desc.entries) {
    fabric_hold(fab);
    fabric_reclaim_port(fab, p);
    if (!p->faulty)
      fabric_recv(fab, p);
    close_if_faulty(fab, p);
    fabric_drop(fab);
  }
}

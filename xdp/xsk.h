// AF_XDP sockets (log module libswitchcore): one socket per interface queue
// whose UMEM is the daemon's shared packet-buffer pool, so that a received
// frame becomes a packet around the very buffer the kernel wrote and a
// packet built in such a buffer is sent by handing the buffer to the
// kernel. Devices attach port records to receive from a socket and call
// xsk_send in their transmit chains. Everything runs on the scheduler
// thread: a read callback per socket and a once-per-pass callback that
// refills, reclaims and wakes the kernel.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "basetypes.h"
#include "list.h"
#include "scheduler.h"

struct mempool;
struct packet;
struct sched;

// The kernel's AF_XDP interface, as far as it is used here.
constexpr int XSK_AF_XDP = 44;
constexpr int XSK_SOL_XDP = 283;

// Socket options of level XSK_SOL_XDP.
constexpr int XSK_OPT_MMAP_OFFSETS = 1;
constexpr int XSK_OPT_RX_RING = 2;
constexpr int XSK_OPT_TX_RING = 3;
constexpr int XSK_OPT_UMEM_REG = 4;
constexpr int XSK_OPT_UMEM_FILL_RING = 5;
constexpr int XSK_OPT_UMEM_COMPLETION_RING = 6;
constexpr int XSK_OPT_STATISTICS = 7;
constexpr int XSK_OPT_OPTIONS = 8;
// Descriptors one send takes from the Tx ring in copy mode (32 by default,
// at most the ring's slots); kernels before 6.17 do not have it.
constexpr int XSK_OPT_MAX_TX_BUDGET = 9;

// Bind flags, the UMEM flag and the ring flag.
constexpr u16 XSK_BIND_USE_NEED_WAKEUP = 1u << 3;
constexpr u32 XSK_UMEM_UNALIGNED_CHUNKS = 1u << 0;
constexpr u32 XSK_RING_NEED_WAKEUP = 1u << 0;
constexpr u32 XSK_OPTIONS_ZEROCOPY = 1u << 0;

// mmap page offsets of the four rings.
constexpr u64 XSK_PGOFF_RX_RING = 0;
constexpr u64 XSK_PGOFF_TX_RING = 0x80000000ull;
constexpr u64 XSK_PGOFF_FILL_RING = 0x100000000ull;
constexpr u64 XSK_PGOFF_COMPLETION_RING = 0x180000000ull;

// With unaligned chunks, bits 48-63 of an address carry the data offset.
constexpr u32 XSK_ADDR_OFFSET_SHIFT = 48;
constexpr u64 XSK_ADDR_BASE_MASK = (1ull << XSK_ADDR_OFFSET_SHIFT) - 1;

struct xsk_sockaddr {
  u16 family;         // XSK_AF_XDP
  u16 flags;          // XSK_BIND_*
  u32 ifindex;
  u32 queue;
  u32 shared_umem_fd;
};
static_assert(sizeof(struct xsk_sockaddr) == 16);
static_assert(offsetof(struct xsk_sockaddr, ifindex) == 4);
static_assert(offsetof(struct xsk_sockaddr, queue) == 8);

struct xsk_umem_reg {
  u64 addr;        // start of the UMEM
  u64 len;         // bytes
  u32 chunk_size;
  u32 headroom;
  u32 flags;       // XSK_UMEM_UNALIGNED_CHUNKS
  u32 tx_metadata_len;
};
static_assert(sizeof(struct xsk_umem_reg) == 32);
static_assert(offsetof(struct xsk_umem_reg, chunk_size) == 16);
static_assert(offsetof(struct xsk_umem_reg, flags) == 24);

struct xsk_ring_offset {
  u64 producer;
  u64 consumer;
  u64 desc;
  u64 flags;
};
struct xsk_mmap_offsets {
  struct xsk_ring_offset rx, tx, fill, completion;
};
static_assert(sizeof(struct xsk_mmap_offsets) == 128);

// Rx and Tx ring entries; the fill and completion rings hold bare u64
// addresses.
struct xsk_desc {
  u64 addr;
  u32 len;
  u32 options;
};
static_assert(sizeof(struct xsk_desc) == 16);

// XDP_STATISTICS as far as it is read (the first 24 bytes).
struct xsk_kernel_stats {
  u64 rx_dropped;
  u64 rx_invalid_descs;
  u64 tx_invalid_descs;
};
static_assert(sizeof(struct xsk_kernel_stats) == 24);

// What a socket is made for; a missing config means XSK_CONFIG_DEFAULT.
struct xsk_config {
  u32 queue;       // interface queue
  u32 directions;  // XSK_DIR_RX, XSK_DIR_TX
  u32 flags;       // XSK_CONFIG_ALIGNED
  u32 slots;       // ring slots, a power of two, for all four rings
  u32 batch;       // most frames taken from the Rx ring per readiness; 0 means 1
};
constexpr u32 XSK_DIR_TX = 1u << 0;
constexpr u32 XSK_DIR_RX = 1u << 1;
constexpr u32 XSK_CONFIG_ALIGNED = 1u << 0;  // register the UMEM with aligned chunks only
constexpr struct xsk_config XSK_CONFIG_DEFAULT = {0, XSK_DIR_RX | XSK_DIR_TX, 0, 512, 32};

// Socket flag: the UMEM is registered with unaligned chunks.
constexpr u32 XSK_F_UNALIGNED = 0x80;

// Tx descriptors queued before the producer is published.
constexpr u32 XSK_TX_PUBLISH = 32;
// How long a bind is retried while the queue is busy, and the pause between tries.
constexpr u32 XSK_BIND_BUSY_MS = 1000;
constexpr u32 XSK_BIND_RETRY_MS = 10;
// A pass that found more than one frame but fewer than a batch leaves the
// Rx ring for this long before it is read again, so that frames gather:
// each pass costs a send and the wake-up of the receiver's CPU, whatever
// it carries. A lone frame is read at once.
constexpr u32 XSK_RX_GATHER_US = 50;
// A send that the kernel could take nothing of (its send memory held by
// frames in flight, a busy device) is tried again after this long, and
// the buffers of frames in flight are reclaimed after this long when no
// traffic comes to do it.
constexpr u32 XSK_KICK_RETRY_MS = 1;

// The process's view of one ring.
struct xsk_ring {
  void *map;        // the mapping
  size_t map_size;
  void *entries;    // u64 addresses or struct xsk_desc
  u32 *producer;
  u32 *consumer;
  u32 *flags;
  u32 local;        // producer rings: next slot to write; consumer rings: next slot to read
  u32 cached;       // the other side's index as last read
  u32 published;    // producer rings: the value last stored in the producer word
  u32 mask;
};

struct xsk_port;

// Receive callback of a port record: 1 when it took the packet, else 0.
typedef int (*xsk_recv_fn)(struct xsk_port *port, struct packet *packet);

// Inside a device: how it receives from a socket.
struct xsk_port {
  struct xsk *xsk;       // NULL when detached
  struct list link;      // in the socket's ports
  xsk_recv_fn recv;      // NULL for a port that only sends
};

struct xsk {
  // Configuration.
  u32 queue;
  u32 slots;
  u32 batch;
  u32 directions;          // XSK_DIR_*
  u32 ifindex;
  char ifname[16];
  u32 flags;               // XSK_F_UNALIGNED
  // Resources.
  int fd;
  struct xsk_sockaddr addr;  // the address bound
  struct mempool *pool;      // the packet pool
  struct mempool *buffers;   // its shared buffer pool: the UMEM
  u8 *base;                  // buffer 0: UMEM address 0
  u32 bufsize;
  u32 bufshift;
  u32 bufcount;
  u32 headroom;              // the packet pool's headroom, registered with the UMEM
  struct sched *sched;
  struct xsk_ring fill, completion, rx, tx;
  // Buffers held by the kernel: given through the fill ring and not yet
  // back through the Rx ring; frames in the Tx ring not yet completed.
  u32 filled;
  u32 outstanding;
  // Counters.
  u32 rx_packets;
  u32 rx_dropped;
  u32 tx_packets;
  u32 tx_ring_full;
  u32 tx_unsendable;
  u32 fill_empty;
  u32 tx_copies;             // packets sent from a copy, their buffer being shared
  struct timer yield;        // the once-per-pass callback
  struct timer retry;        // a send tried again, completions reclaimed: XSK_KICK_RETRY_MS
  struct list ports;         // attached port records, those with a receive callback first
  struct list link;          // in a socket list
  u32 refcount;
  u32 xdp_mode;              // attachment mode of the interface's program attached here, 0 for none
  bool xdp_attached;         // this socket's process attached the interface's program
  u32 nfds;                  // kept descriptors
  int fds[];
};

// Statistics record of one socket (one element of the XSK reply).
struct xsk_mib;

// A socket bound to (ifindex, config->queue) over the packet pool's shared
// buffer pool, appended to list when given, keeping a copy of the
// descriptors (closed at deletion); NULL after logging.
struct xsk *xsk_create(u32 ifindex, const struct xsk_config *config, struct list *list, const int *fds, u32 nfds,
                       struct sched *sched, struct mempool *pool);
void xsk_retain(struct xsk *xsk);
// The last release deletes the socket. NULL is ignored.
void xsk_release(struct xsk *xsk);
void xsk_delete(struct xsk *xsk);

static inline u32 xsk_getifindex(const struct xsk *xsk) { return xsk->ifindex; }
static inline int xsk_getfd(const struct xsk *xsk) { return xsk->fd; }
static inline const struct xsk_sockaddr *xsk_getaddr(const struct xsk *xsk) { return &xsk->addr; }
// The i-th kept descriptor, -1 beyond the count.
static inline int xsk_getmapfd(const struct xsk *xsk, u32 i) { return i < xsk->nfds ? xsk->fds[i] : -1; }
// Record that this process attached the interface's program in mode
// (a KPROG_XDP_*_MODE flag, 0 for the kernel's default): the socket's
// deletion detaches it in that mode.
void xsk_set_program(struct xsk *xsk, u32 mode);

// Iterate a socket list; NULL at the end.
struct xsk *xsk_first(struct list *list);
struct xsk *xsk_next(struct list *list, struct xsk *xsk);

void xsk_getmib(struct xsk *xsk, struct xsk_mib *mib);

void xsk_init_port(struct xsk_port *port);
// Takes a reference; a port with a receive callback goes to the head of
// the socket's ports, one without to the tail.
void xsk_attach_port(struct xsk *xsk, struct xsk_port *port, xsk_recv_fn recv);
// Unlinks the port and drops its reference (possibly deleting the socket).
void xsk_detach_port(struct xsk_port *port);

// Queue a packet on the Tx ring: 0, or -1 (not one fragment of this
// socket's pool, or the ring is full) with the packet left as it was.
// The buffer goes to the kernel only when the caller's reference is the
// packet's only one; a packet that another holder shares is sent from a
// copy in a fresh buffer and stays whole.
int xsk_send(struct xsk *xsk, struct packet *packet);
// Send any packet of the caller's: made one fragment, and sent from a copy
// in the own pool when its buffer is another's or has a release callback.
// The bytes queued, or -1 when it was not (several fragments, no copy,
// refused by xsk_send); the caller keeps its packet either way.
ssize_t xsk_send_packet(struct xsk *xsk, struct packet *packet);

// 0 no AF_XDP, 1 sockets only, 3 sockets and UMEM registration.
int xsk_probe();

void xsk_interrupt_cb(void *xsk, int fd);
void xsk_yield_cb(struct timer *timer);

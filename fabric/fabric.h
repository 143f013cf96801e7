// Packet switch fabric between sibling daemon processes on one host. Each
// process is one port; every pair of ports is joined by two shared-memory
// rings (one per direction) of 12-byte descriptors that name buffers by
// (home port, buffer index), each with a return part on which buffers go back
// to their home pool. Ports find each other through abstract UNIX datagram
// sockets and a 16-byte control datagram that carries the descriptors of the
// pools, rings and event descriptors. Abstract names carry no permissions, so
// a port sends descriptors only to a socket whose holder the kernel has named
// (credentials on a datagram it sent) as of the own user or root.
#pragma once

#include <csignal>
#include <span>

#include "array.h"
#include "basetypes.h"
#include "ipc/userver.h"
#include "scheduler.h"

struct mempool;
struct packet;

constexpr size_t FABRIC_NAME_MAX = 96;
constexpr u32 FABRIC_MAX_FDS = 3;

struct fabric_config {
  char name[FABRIC_NAME_MAX];  // part of every socket and shared-memory name; "fabric"
  u32 slots;                   // descriptor slots per ring, a power of two; 512
  u32 batch;                   // packets taken from a ring per wake-up; 32
  u32 ports;                   // port numbers; 0 = FABRIC_SIZE, else online processors
};

// Control datagram, four host-order words.
enum fabric_command : u32 {
  FABRIC_OPEN = 0,
  FABRIC_CLOSE = 1,
  FABRIC_CLOSED = 2,
  FABRIC_REFUSED = 3,
  FABRIC_SOCKET_REQUEST = 4,
  FABRIC_SOCKET_REPLY = 5,
};

struct fabric_msg {
  u32 command;
  u32 port;   // the sender's port number
  u32 value;  // Open: buffer size; Refused: errno; Socket-Request: channel key
  u32 count;  // Open: buffer count
};
static_assert(sizeof(struct fabric_msg) == 16);
static_assert(offsetof(struct fabric_msg, port) == 4);
static_assert(offsetof(struct fabric_msg, value) == 8);
static_assert(offsetof(struct fabric_msg, count) == 12);

// Ring descriptor, three host-order words.
struct fabric_desc {
  u32 channel;  // bits 0-23 interface index, 24-31 class
  u32 buffer;   // bits 0-23 buffer index, 24-31 home port
  u32 extent;   // bits 0-15 length, 16-30 offset, 31 more
};
static_assert(sizeof(struct fabric_desc) == 12);
static_assert(offsetof(struct fabric_desc, buffer) == 4);
static_assert(offsetof(struct fabric_desc, extent) == 8);

constexpr u32 FABRIC_DESC_MORE = 0x80000000u;

// Statistics of the rings with one other port (the Fabric reply's record;
// host byte order).
struct fabric_port_stats {
  u8 port;
  u8 peer;
  u16 ring_slots;
  u16 batch;
  u16 buffer_size;
  u32 buffer_count;
  u32 rx_packets;
  u32 rx_descs;
  u32 rx_dropped;
  u32 rx_unclaimed;
  u32 tx_packets;
  u32 tx_descs;
  u32 tx_refused;
  u32 tx_ring_full;
  u32 return_stalls;
};
static_assert(sizeof(struct fabric_port_stats) == 48);
static_assert(offsetof(struct fabric_port_stats, ring_slots) == 2);
static_assert(offsetof(struct fabric_port_stats, buffer_size) == 6);
static_assert(offsetof(struct fabric_port_stats, buffer_count) == 8);
static_assert(offsetof(struct fabric_port_stats, rx_packets) == 12);
static_assert(offsetof(struct fabric_port_stats, tx_packets) == 28);
static_assert(offsetof(struct fabric_port_stats, return_stalls) == 44);

// Counters of struct fabric_port, in the order of the statistics record.
enum fabric_counter {
  FABRIC_RX_PACKETS,
  FABRIC_RX_DESCS,
  FABRIC_RX_DROPPED,
  FABRIC_RX_UNCLAIMED,
  FABRIC_TX_PACKETS,
  FABRIC_TX_DESCS,
  FABRIC_TX_REFUSED,
  FABRIC_TX_RING_FULL,
  FABRIC_RETURN_STALLS,
  FABRIC_COUNTERS,
};

// Process-local view of one part of a ring object. A producer view keeps the
// published and the local producer index and the cached consumer index; a
// consumer view the cached producer index and the local consumer index.
struct fabric_ring {
  u8 *entries;
  u32 *producer;
  u32 *consumer;
  u32 published;  // producer: last value stored in the shared word
  u32 local;      // producer: next slot to write; consumer: next slot to read
  u32 cached;     // producer: consumer word last read; consumer: producer word last read
  u32 size;
  u32 mask;
};

// State towards one other port; all zero with both event descriptors -1
// while no ring exists.
struct fabric_port {
  struct fabric *fab;            // NULL while no ring exists with this port
  struct fabric *owner;          // the handle this state belongs to, always set
  void *send_map;                // ring object this process writes towards the peer
  struct fabric_ring send_desc;  // descriptor producer
  struct fabric_ring send_ret;   // return consumer (own buffers coming home)
  void *recv_map;                // ring object the peer writes towards this process
  struct fabric_ring recv_desc;  // descriptor consumer
  struct fabric_ring recv_ret;   // return producer (the peer's buffers going home)
  struct timer recv_timer;       // continues a receive after a full batch
  struct timer completion;       // once-per-pass completion and its 0-ms retry
  u32 *deferred;                 // stack of foreign buffer indices waiting for a return slot,
                                 // kept here and not in the buffers the peer can write
  u32 deferred_count;            // entries on it (at most peer_count)
  int sendfd;                    // written to wake the peer
  int recvfd;                    // the peer's event descriptor, read for new work
  u8 *peer_base;                 // the peer's mapped buffer pool
  u32 peer_bufsize;
  u32 peer_count;
  u32 peer_shift;
  u32 index;                     // the peer's port number
  u32 held;                      // buffers of this peer's pool that this process holds
  int pidfd;                     // the peer's process, readable once it exits; -1 when unknown
  bool faulty;                   // the peer broke the ring rules; closed at the end of the callback
  u32 counters[FABRIC_COUNTERS];
};

// The pool of a closed port that packets here still wrap: mapped until the
// last of its buffers is released.
struct fabric_retired {
  u8 *base;
  size_t bytes;
  u32 held;  // buffers of it that packets here still wrap, each a reference
};

// An attach to one lower port: an autobound socket (a name no one else can
// hold) connected to the socket that holds the lower port's control name.
struct fabric_attach {
  struct fabric *fab;
  int fd;              // -1 while idle (no attach in progress)
  u32 port;            // the lower port
  u32 state;           // enum in fabric.cpp: what the attach waits for
  u32 failures;        // attaches to this port that failed in a row (the first is logged)
  int ringfd;          // the own ring's memory file until the Open that carries it is sent; -1
  bool unsent;         // the datagram of this state waits for room in the holder's queue
  struct timer timer;  // gives up when the holder does not answer
  struct timer retry;  // sends the waiting datagram again
};

typedef void (*fabric_socket_fn)(void *object, struct packet *packet, u32 port);

struct fabric_socket {
  u32 key;  // bits 0-23 interface index, 24-31 class
  u32 count;
  int fds[FABRIC_MAX_FDS];
  fabric_socket_fn callback;
  void *object;
};

struct fabric {
  struct array sockets;         // struct fabric_socket, sorted by key
  struct mempool *packet_pool;
  struct mempool *buffers;      // the packet pool's shared buffer pool
  struct sched *sched;
  char name[FABRIC_NAME_MAX];
  sigset_t sigmask;             // taken while waiting for a peer's answer
  u8 *base;                     // buffer 0 of the own pool
  int poolfd;
  int controlfd;
  int requestfd;
  int probefd;                  // datagram socket that tests whether a peer's name is bound
  u32 bshift;
  u32 bufsize;
  u32 bufcount;
  int port;                     // own port number, -1 until attached
  u32 refcount;
  u32 slots;
  u32 batch;
  u32 nports;
  u32 refused_msgs;             // control datagrams refused (credentials, identity)
  u32 request_key;              // key of the last socket request, echoed by its answer
  struct userver_log_limit log_strangers;  // lines that datagrams of other users cause
  struct userver_log_limit log_own;        // lines that refused datagrams of our user cause
  struct userver_log_limit log_unclaimed;  // lines of received packets for channels not open here
  u32 bad_returns;              // return entries naming no own buffer lent to the returning port
  u16 *lent;                    // per own buffer: 1 + the port it is lent to, 0 while at home
  struct timer liveness;        // once a second: closes the rings of ports that went away
  struct fabric_attach *attaches;  // [nports], one per lower port, each on its own
  bool started;                 // fabric_create is done: later attaches come from the liveness timer
  struct fabric_retired *retired;  // pools of closed ports still in use here
  u32 nretired;
  struct fabric_port *ports;    // [nports]
};

// Attach the process as the first free port: NULL after logging the reason.
struct fabric *fabric_create(struct sched *sched, struct mempool *packet_pool, const struct fabric_config *config);
// NULL-safe; closes the sockets and drops the creator's reference.
void fabric_release(struct fabric *fab);
static inline int fabric_getport(const struct fabric *fab) { return fab->port; }
u32 fabric_count_peers(const struct fabric *fab);

int fabric_socket_open(struct fabric *fab, u32 ifindex, u32 cls, fabric_socket_fn callback, void *object,
                       const int *fds, u32 count);
void fabric_socket_close(struct fabric *fab, u32 ifindex, u32 cls);
int fabric_socket_request(struct fabric *fab, u32 port, u32 ifindex, u32 cls, int *fds, u32 max);
u32 fabric_dump_ports(const struct fabric *fab, struct fabric_port_stats *records, u32 max);

// Data path.
int fabric_send(struct fabric *fab, struct packet *packet, u32 port, u32 ifindex, u32 cls);
void fabric_multicast(struct fabric *fab, struct packet *packet, u32 ifindex, u32 cls, std::span<const u8> ports);
void fabric_broadcast(struct fabric *fab, struct packet *packet, u32 ifindex, u32 cls);

// Ring set-up (used by the control protocol).
size_t fabric_ring_size(u32 slots);
int fabric_open_send(struct fabric *fab, u32 port, int *memfd);
int fabric_open_recv(struct fabric *fab, u32 port, u32 bufsize, u32 bufcount, int poolfd, int ringfd, int eventfd);
void fabric_close_port(struct fabric *fab, u32 port);
// Bring home every own buffer lent to a port whose rings close.
void fabric_reclaim_lent(struct fabric *fab, u32 port);

// Release a buffer of a retired pool (the last one unmaps the pool).
void fabric_retired_release(struct fabric *fab, u8 *buffer);
// Settle the reference of a held buffer of the peer that will not go home.
void held_abandon(struct fabric *fab, struct fabric_port *h);

// Callbacks.
void fabric_interrupt_cb(void *port_state, int fd);
void fabric_recv_timer_cb(struct timer *timer);
void fabric_complete_cb(void *buffer, void *port_state);
void fabric_complete_port(struct timer *timer);

// Build a handle for a given port number without sockets, and join two such
// handles of one process directly through the ring set-up (tests, benchmarks;
// after a fork the two handles may live in two processes).
struct fabric *fabric_create_local(struct sched *sched, struct mempool *packet_pool, const struct fabric_config *config,
                                   u32 port);
int fabric_join_local(struct fabric *a, struct fabric *b);
// Run a port's completion work and read its receive ring once, as the
// scheduler would on a wake-up.
void fabric_poll_port(struct fabric *fab, u32 port);

// Tests: called by the start-up's wait for the lower ports' answers before
// each wait, to let model peers move there. NULL normally.
extern void (*fabric_start_hook)(struct fabric *fab);

// Reference count of the handle; the last drop frees it.
static inline void fabric_hold(struct fabric *fab) { fab->refcount++; }
void fabric_drop(struct fabric *fab);

// daemon/control owns the daemon state and the control server: dispatch,
// object and inet requests, notifications and packet injection.
//
// The daemon state of portvaned: built once at start-up, served by the event
// loop until SIGINT or SIGTERM, then torn down.
#pragma once

#include <csignal>

#include "array.h"
#include "basetypes.h"
#include "scheduler.h"
#include "ipc/userver.h"
#include "list.h"

struct fabric;
struct mempool;
struct pvnd_table;
struct sched;

// One per process, allocated zeroed by pvnd_control_new.
struct pvnd_control {
  struct pvnd_table *table;    // the object tables; owned
  struct mempool *packet_pool; // packet buffers; owned
  struct timer pool_timer;     // once a second: the packet pool gives idle blocks back
  struct mempool *group_pool;  // struct pvnd_group records of joined multicast groups; owned
  struct fabric *fabric;       // the switch fabric port, NULL without a fabric; owned
  struct sched *sched;         // the event loop; owned
  struct list xsks;            // the AF_XDP sockets (struct xsk), shared by the devices of an interface
  u32 ring_size;               // --ring-size: fabric and AF_XDP ring slots
  struct array scratch;        // link-event records and copies of fragmented packets (bytes)
  struct userver *server;      // the control server on the control socket; owned
  struct list update_subs;     // global subscribers to Update events
  struct list delete_subs;     // global subscribers to Delete events
  struct list private_subs;    // global subscribers to Private events
  struct list flows;           // flows put on the list by Add-Flow, oldest first (pvnd_flow.flows_link)
  int netlink_fd;              // link-event socket, -1 when not open
  u32 last_flow_scan;          // millisecond clock of the last Update scan of the Add-Flow list
  int wake_fd;                 // eventfd that a stop request makes readable; -1 when not open
  volatile sig_atomic_t stopping;  // set by pvnd_control_stop, never cleared
  // Lines that unprivileged peers' requests cause: short, unknown, refused
  // and failed requests, and short subscription filters.
  struct userver_log_limit log_short, log_unknown, log_denied, log_failed, log_filter;
};

// The state that the signal handler stops; set by main while it exists.
extern struct pvnd_control *volatile pvnd_control_current;

// Process-wide feature set-up: checksum implementation, XDP programs, the
// AF_XDP probe, fabric, radio and service.
void pvnd_control_setup_features(u32 xdp_flows, u32 fragment_ifindex, bool xsk_enabled, bool fabric_enabled);

// Build the daemon state: scheduler, packet pool, group pool, object tables
// and, last, the control server on "<control_sock>.<pid>", locked once when
// configure is set. NULL after logging and releasing what was built.
struct pvnd_control *pvnd_control_new(const char *control_sock, u32 buffer_size, u32 memory_size, u32 ring_size,
                                      u8 configure);
// Serve the control socket once (until unlocked when started locked), then
// the event loop until pvnd_control_stop; the result is not used by main.
int pvnd_control_run(struct pvnd_control *control);
// Release the control server's lock and stop the event loop; safe in a
// signal handler.
void pvnd_control_stop(struct pvnd_control *control);
// Tear down; NULL is ignored.
void pvnd_control_free(struct pvnd_control *control);

// Handler of SIGINT and SIGTERM.
void pvnd_signal_handler(int signo);

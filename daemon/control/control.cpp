#include "daemon/control/control.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "inet.h"
#include "ipc/userver.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "process.h"
#include "scheduler.h"
#include "text.h"
#include "crypto/aes.h"
#include "fabric/fabric.h"
#include "daemon/core/device.h"
#include "daemon/control/dispatch.h"
#include "daemon/core/node.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"
#include "xdp/pvnd_xdp.h"
#include "xdp/pvnd_xsk.h"

struct pvnd_control *volatile pvnd_control_current;

void pvnd_control_setup_features(u32 xdp_flows, u32 fragment_ifindex, bool xsk_enabled, bool fabric_enabled) {
  inet_csum_select_generic();
  log_msg(1, MOD_PORTVANED, "AES implementation: %s", aes_select());
  if (xdp_flows != 0)
    pvnd_xdp_load(xdp_flows, fragment_ifindex);
  if (xsk_enabled)
    pvnd_xsk_probe();
  if (fabric_enabled)
    feature_set(FEATURE_FABRIC);
  feature_set(FEATURE_RADIO);
  feature_set(FEATURE_SERVICE);
  clock_update();
  srand(clock_ms());
}

// A stop request leaves the wake-up descriptor readable, so that a stop that
// arrives outside the scheduler's wait still ends the next pass.
static void pvnd_control_wake_cb(void *argument, int fd) {
  auto *control = static_cast<struct pvnd_control *>(argument);
  eventfd_t value;
  (void)eventfd_read(fd, &value);
  if (control->stopping)
    sched_stop(control->sched);
}

// Packet pool geometry: room kept in front of and behind the data of a new
// packet, and the packet headers that the first block is sized for.
constexpr u32 PVND_PACKET_HEADROOM = 96;
constexpr u32 PVND_PACKET_TAILROOM = 16;
constexpr u32 PVND_PACKET_HEADERS = 256;

// The control server's callbacks, with the daemon state as user data.
static u32 pvnd_ctl_request_cb(void *user, void *buffer, u32 length, u32 capacity, int privileged) {
  return pvnd_ctl_handle_request(static_cast<struct pvnd_control *>(user), static_cast<struct portvaned_msg *>(buffer),
                                 length, capacity, privileged);
}
static void pvnd_ctl_event_cb(void *user, const void *buffer, u32 length) {
  pvnd_ctl_handle_receive(static_cast<struct pvnd_control *>(user), buffer, length);
}
static int pvnd_ctl_join_cb(void *user, struct list *member, const void *filter, u32 length, int privileged) {
  return pvnd_ctl_handle_subscribe(static_cast<struct pvnd_control *>(user), member, filter, length, privileged);
}
static constexpr struct userver_ops pvnd_ctl_server_ops = {pvnd_ctl_request_cb, pvnd_ctl_event_cb, pvnd_ctl_join_cb,
                                                           nullptr};

// Period of the packet pool's trim: a burst's blocks go back within it
// once idle, and the blocks of bursts that come faster stay mapped.
constexpr u32 PVND_POOL_TRIM_MS = 1000;

static void pvnd_control_pool_timer_cb(struct timer *timer) {
  struct pvnd_control *control = container_of(timer, struct pvnd_control, pool_timer);
  mempool_trim(control->packet_pool);
  sched_add_timer(control->sched, &control->pool_timer, PVND_POOL_TRIM_MS, pvnd_control_pool_timer_cb);
}

// The packet pool: dynamic, or with a separate shared buffer pool of
// memory_size bytes.
static struct mempool *pvnd_control_packet_pool(u32 buffer_size, u32 memory_size) {
  struct packet_pool_config config = {};
  config.buffer_size = buffer_size;
  config.headroom = PVND_PACKET_HEADROOM;
  config.tailroom = PVND_PACKET_TAILROOM;
  config.header_count = PVND_PACKET_HEADERS;
  if (memory_size != 0) {
    config.buffer_count = memory_size / buffer_size;
    config.flags = PACKET_POOL_SHARED;
  }
  struct mempool *pool = packet_pool_new(&config);
  if (!pool) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create packet buffer pool: %s", strerror(errno));
    return nullptr;
  }
  if (const struct mempool *buffers = mempool_getbuffers(pool)) {
    char size[32];
    log_msg(1, MOD_PORTVANED, "Packet buffer size is %zu bytes with %sB of shared memory%s",
            static_cast<size_t>(buffers->mib.memObjectSize),
            size_format_binary(buffers->mib.memBlockSize, 0, size, sizeof size),
            (buffers->mib.memFlags & MEMPOOL_F_HUGE) ? " (hugepages)" : "");
  } else {
    log_msg(1, MOD_PORTVANED, "Packet buffer size is %zu bytes with dynamic pool size",
            static_cast<size_t>(packet_pool_bufsize(pool)));
  }
  return pool;
}

// Join the switch fabric and pin the process to the CPU of its port.
static int pvnd_control_join_fabric(struct pvnd_control *control, u32 ring_size) {
  struct fabric_config config = {};
  snprintf(config.name, sizeof config.name, "fabric");
  config.slots = ring_size;
  config.batch = 32;
  config.ports = 0;
  control->fabric = fabric_create(control->sched, control->packet_pool, &config);
  if (!control->fabric && errno == EADDRNOTAVAIL) {
    // Other users hold the port names: serve without the fabric (and
    // without AF_XDP forwarding, whose queues are the fabric's ports).
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Running without the packet forwarding fabric");
    feature_clear(FEATURE_FABRIC);
    feature_clear(FEATURE_XSK);
    return 0;
  }
  if (!control->fabric)
    return -1;
  log_msg(1, MOD_PORTVANED, "Packet forwarding fabric ring size is %zu", static_cast<size_t>(ring_size));
  u32 port = static_cast<u32>(fabric_getport(control->fabric));
  if (port < cpu_count()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (port < 1024)
      CPU_SET(port, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0)
      log_msg(1, MOD_PORTVANED, "CPU affinity set to #%u", port);
    else
      log_always(MOD_PORTVANED, "Failed to set CPU affinity to #%u: %s", port, strerror(errno));
  }
  return 0;
}

struct pvnd_control *pvnd_control_new(const char *control_sock, u32 buffer_size, u32 memory_size, u32 ring_size,
                                      u8 configure) {
  auto *control = static_cast<struct pvnd_control *>(calloc(1, sizeof(struct pvnd_control)));
  if (!control) {
    log_nomem(MOD_PORTVANED);
    return nullptr;
  }
  list_init(&control->xsks);
  list_init(&control->update_subs);
  list_init(&control->delete_subs);
  list_init(&control->private_subs);
  list_init(&control->flows);
  list_init(&control->pool_timer.link);
  array_init(&control->scratch, 1);
  control->netlink_fd = -1;
  control->wake_fd = -1;
  control->ring_size = ring_size;
  control->last_flow_scan = clock_ms();

  control->sched = sched_new();
  if (!control->sched)
    goto fail;

  control->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (control->wake_fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create wake-up descriptor: %s", strerror(errno));
    goto fail;
  }
  if (sched_add_reader(control->sched, control->wake_fd, pvnd_control_wake_cb, control) < 0)
    goto fail;

  control->packet_pool = pvnd_control_packet_pool(buffer_size, memory_size);
  if (!control->packet_pool)
    goto fail;
  sched_add_timer(control->sched, &control->pool_timer, PVND_POOL_TRIM_MS, pvnd_control_pool_timer_cb);

  if (ring_size == 0 || memory_size == 0) {
    feature_clear(FEATURE_FABRIC);
    feature_clear(FEATURE_XSK);
  }

  if (feature_enabled(FEATURE_FABRIC) && pvnd_control_join_fabric(control, ring_size) < 0)
    goto fail;

  if (buffer_size < 2048)
    feature_clear(FEATURE_XSK);
  else if (feature_enabled(FEATURE_XSK))
    feature_clear(FEATURE_XDP);
  log_msg(1, MOD_PORTVANED, "Using %s",
          feature_enabled(FEATURE_XDP)   ? "XDP in-kernel offloading"
          : feature_enabled(FEATURE_XSK) ? "XDP socket forwarding (XSK)"
                                         : "generic forwarding");

  control->group_pool = mempool_new(sizeof(struct pvnd_group), nullptr, "struct pvnd_group");
  if (!control->group_pool) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create object memory pool: %s", strerror(errno));
    goto fail;
  }

  control->table = pvnd_table_new(control);
  if (!control->table)
    goto fail;

  if (pvnd_ctl_netlink_open(control) < 0)
    goto fail;

  control->server = userver_create(control_sock, static_cast<u32>(getpid()), configure ? 1 : 0,
                                   &pvnd_ctl_server_ops, control);
  if (!control->server)
    goto fail;
  if (sched_add_reader(control->sched, userver_getfd(control->server), userver_input_cb, control->server) < 0)
    goto fail;
  userver_set_sched(control->server, control->sched);

  return control;

fail:
  pvnd_control_free(control);
  return nullptr;
}

int pvnd_control_run(struct pvnd_control *control) {
  // Served with every signal blocked, as the scheduler serves its
  // callbacks: signals reach the daemon only inside the server's locked
  // wait, so that a stop can never slip in between the lock test and that
  // wait. Started locked, this returns once a client or a stop unlocks.
  sigset_t all, saved;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &saved);
  if (!control->stopping)
    userver_process(control->server);
  sigprocmask(SIG_SETMASK, &saved, nullptr);

  // sched_run also returns when a caught signal interrupts its wait; only a
  // stop request ends the daemon. A stop taken in the locked wait ends it
  // before the loop is entered.
  int rc = 0;
  while (!control->stopping) {
    rc = sched_run(control->sched);
    if (rc < 0 && errno != EINTR) {
      log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Event loop failed: %s", strerror(errno));
      break;
    }
  }
  return rc;
}

void pvnd_control_stop(struct pvnd_control *control) {
  int saved = errno;
  control->stopping = 1;
  if (control->server)
    userver_unlock(control->server);
  sched_stop(control->sched);
  if (control->wake_fd >= 0) {
    u64 one = 1;  // write(2) is async-signal-safe
    ssize_t n = write(control->wake_fd, &one, sizeof one);
    (void)n;
  }
  errno = saved;
}

void pvnd_control_free(struct pvnd_control *control) {
  if (!control)
    return;
  // The socket file goes first, so that no client finds a daemon that no
  // longer answers; the objects go while the server can still tell their
  // Delete subscribers.
  if (control->server)
    userver_unlink(control->server);
  pvnd_table_free(control->table);
  control->table = nullptr;
  if (control->server && control->sched)
    sched_del_reader(control->sched, userver_getfd(control->server));
  userver_delete(control->server);
  control->server = nullptr;
  fabric_release(control->fabric);
  control->fabric = nullptr;
  if (control->sched && timer_ispending(&control->pool_timer))
    sched_cancel(control->sched, &control->pool_timer);
  mempool_delete(control->packet_pool);
  mempool_delete(control->group_pool);
  if (control->wake_fd >= 0) {
    if (control->sched)
      sched_del_reader(control->sched, control->wake_fd);
    close(control->wake_fd);
  }
  // The link-event reader leaves the scheduler with it.
  if (control->netlink_fd >= 0 && control->sched)
    sched_del_reader(control->sched, control->netlink_fd);
  sched_delete(control->sched);
  array_purge(&control->scratch);
  if (control->netlink_fd >= 0)
    close(control->netlink_fd);
  free(control);
}

void pvnd_signal_handler(int signo) {
  struct pvnd_control *control = pvnd_control_current;
  if ((signo == SIGINT || signo == SIGTERM) && control)
    pvnd_control_stop(control);
}

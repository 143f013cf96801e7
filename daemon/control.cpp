#include "daemon/control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "inet.h"
#include "log.h"
#include "process.h"
#include "scheduler.h"

struct pvnd_control *volatile pvnd_control_current;

void pvnd_control_setup_features(u32 xdp_flows, u32 fragment_ifindex, bool xsk_enabled, bool fabric_enabled) {
  inet_csum_select_generic();
  if (xdp_flows != 0) {
    // The XDP programs are loaded here with the flow table size and the
    // fragmentation device; success sets the "xdp" feature.
    (void)fragment_ifindex;
  }
  if (xsk_enabled) {
    // The AF_XDP probe runs here; support sets the "xsk" feature.
  }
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

struct pvnd_control *pvnd_control_new(const char *control_sock, u32 buffer_size, u32 memory_size, u32 ring_size,
                                      u8 configure) {
  auto *control = static_cast<struct pvnd_control *>(calloc(1, sizeof(struct pvnd_control)));
  if (!control) {
    log_nomem(MOD_PORTVANED);
    return nullptr;
  }
  list_init(&control->update_subs);
  list_init(&control->delete_subs);
  list_init(&control->private_subs);
  list_init(&control->flows);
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

  // The packet pool is created here from the buffer size and, for shared
  // packet memory, the memory size.

  if (ring_size == 0 || memory_size == 0) {
    feature_clear(FEATURE_FABRIC);
    feature_clear(FEATURE_XSK);
  }

  // The switch fabric is joined here when "fabric" is set, and the process
  // pinned to the CPU of its fabric port.

  if (buffer_size < 2048)
    feature_clear(FEATURE_XSK);
  else if (feature_enabled(FEATURE_XSK))
    feature_clear(FEATURE_XDP);
  log_msg(1, MOD_PORTVANED, "Using %s",
          feature_enabled(FEATURE_XDP)   ? "XDP in-kernel offloading"
          : feature_enabled(FEATURE_XSK) ? "XDP socket forwarding (XSK)"
                                         : "generic forwarding");

  // The group pool is created here, then the object tables.

  // The link-event socket is opened and registered here.

  // The control server is created here on control_sock, locked when
  // configure is set, and registered with the scheduler.
  (void)control_sock;
  (void)configure;

  return control;

fail:
  pvnd_control_free(control);
  return nullptr;
}

int pvnd_control_run(struct pvnd_control *control) {
  // The control server serves once here, blocking while it is locked.

  // sched_run also returns when a caught signal interrupts its wait; only a
  // stop request ends the daemon.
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
  // The control server's lock is released here.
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
  // The control socket file is removed here, then the object tables, the
  // control server and the fabric are released, then the packet pool and
  // the group pool are deleted.
  if (control->wake_fd >= 0) {
    if (control->sched)
      sched_del_reader(control->sched, control->wake_fd);
    close(control->wake_fd);
  }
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

#include "utility/listen.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mempool.h"
#include "packet.h"
#include "utility/proc_watch.h"

namespace {

// The interface kind for the encapsulation of a port: tun or tap mode and
// the link type set on it (-1: none).
struct pvn_tap_kind {
  short mode;  // IFF_TAP or IFF_TUN; 0: no interface for this encapsulation
  int link;    // ARPHRD_* for TUNSETLINK
};
constexpr struct pvn_tap_kind pvn_tap_kinds[] = {
    {0, -1},                               // none: the port is not in use
    {IFF_TAP, ARPHRD_IEEE80211},           // IEEE 802.11
    {IFF_TAP, ARPHRD_IEEE80211_RADIOTAP},  // Radiotap
    {IFF_TAP, ARPHRD_ETHER},               // Ethernet
    {IFF_TUN, -1},                         // IP
};
static_assert(sizeof pvn_tap_kinds / sizeof pvn_tap_kinds[0] == PVND_ENCAP_IP + 1);
static_assert(ARPHRD_IEEE80211 == 801 && ARPHRD_IEEE80211_RADIOTAP == 803 && ARPHRD_ETHER == 1);

// Fragments of one tapped frame. A notification's packet is copied into
// buffers of the default pool (2048 bytes less head and tail room), so a
// 64 KiB frame has fewer than 40 of them.
constexpr int PVN_TAP_FRAGMENTS = 64;

// Notifications taken per wait before the exit watch is looked at again.
constexpr int PVN_LISTEN_BATCH = 64;

// Seconds that a wait without notifications lasts before the liveness probe.
constexpr time_t PVN_LISTEN_PROBE_S = 1;

// Set by SIGINT and SIGTERM. The waits of the IPC client inside a request
// let signals in too; one taken there ends the request with EINTR, and this
// tells the loop that the request failed for a stop.
volatile sig_atomic_t pvn_listen_interrupted;

// The signal mask of the waits while the operation runs (signals are
// blocked outside them), or NULL.
const sigset_t *pvn_listen_wait_mask;

// Set while a line is written with signals let in.
volatile sig_atomic_t pvn_listen_writing;

// A stop request: taken by the handler, or SIGINT or SIGTERM pending. A
// wait that finds a descriptor ready returns without letting a pending
// signal in, so while notifications keep coming only this sees one.
bool pvn_listen_stopping() {
  if (pvn_listen_interrupted)
    return true;
  sigset_t pending;
  return sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

// Write one frame, gathered from its fragments, to the tun/tap descriptor;
// a frame that cannot be written is dropped.
void pvn_tap_write(int fd, const struct packet *packet) {
  if (fd < 0)
    return;
  struct iovec iov[PVN_TAP_FRAGMENTS];
  int count = 0;
  packet_foreach_fragment(frag, packet) {
    if (count == PVN_TAP_FRAGMENTS)
      return;
    iov[count].iov_base = frag->data;
    iov[count].iov_len = packet_fragsize(frag);
    count++;
  }
  while (writev(fd, iov, count) < 0 && errno == EINTR) {
  }
}

// One line of an event; standard output may be a pipe, so each line goes
// out at once. SIGINT and SIGTERM are let in while the line is written, and
// one taken then ends the program (see pvn_listen_on_signal), so that a
// reader that stalls cannot keep it from stopping. After a stop request no
// line is written.
__attribute__((format(printf, 1, 2))) void pvn_listen_print(const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0)
    return;
  const size_t size = static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
  size_t done = 0;
  sigset_t blocked;
  // Each pass writes or waits once; a line needs very few of them.
  for (int pass = 0; done < size && pass < 1000 && !pvn_listen_stopping(); pass++) {
    pvn_listen_writing = 1;
    if (pvn_listen_wait_mask)
      sigprocmask(SIG_SETMASK, pvn_listen_wait_mask, &blocked);
    ssize_t n = write(STDOUT_FILENO, line + done, size - done);
    int error = errno;
    if (n < 0 && error == EAGAIN) {
      // Output made non-blocking by someone else: wait until it takes more.
      struct pollfd pfd = {STDOUT_FILENO, POLLOUT, 0};
      poll(&pfd, 1, -1);
    }
    if (pvn_listen_wait_mask)
      sigprocmask(SIG_SETMASK, &blocked, nullptr);
    pvn_listen_writing = 0;
    if (n < 0 && error != EINTR && error != EAGAIN)
      return;
    if (n > 0)
      done += static_cast<size_t>(n);
  }
}

// Print "<what>: <errno text>" to standard error and close fd, keeping errno.
int pvn_tap_fail(int fd, const char *what) {
  int error = errno;
  if (what)
    perror(what);
  if (fd >= 0)
    close(fd);
  errno = error;
  return -1;
}

// Bring the interface up, the flags it has otherwise kept.
int pvn_tap_up(struct ifreq *ifr) {
  int sock = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    perror("Failed to create socket");
    return -1;
  }
  int result = ioctl(sock, SIOCGIFFLAGS, ifr);
  if (result == 0) {
    ifr->ifr_flags = static_cast<short>(ifr->ifr_flags | IFF_UP);
    result = ioctl(sock, SIOCSIFFLAGS, ifr);
  }
  if (result < 0)
    perror("Failed to bring up interface");
  int error = errno;
  close(sock);
  errno = error;
  return result;
}

constexpr struct pvnc_callbacks pvn_listen_callbacks = {
    pvn_listen_on_divert,         // Divert
    pvn_listen_on_packet,         // Input
    pvn_listen_on_packet,         // Output
    nullptr,                      // Drop
    pvn_listen_on_delete_device,  // Delete-Device
    pvn_listen_on_delete_node,    // Delete-Node
    pvn_listen_on_delete_flow,    // Delete-Flow
    nullptr,                      // New-Flow
    nullptr,                      // Channel-Switch
    pvn_listen_on_associated,     // Associated
    pvn_listen_on_disassociated,  // Disassociated
    pvn_listen_on_mic_failure,    // MIC-Failure
    pvn_listen_on_quota,          // Quota-Reached
};

// Subscribe for the command, opening the tap interface first where it has
// one: 0 or -1.
int pvn_listen_join(struct pvnc_client *client, const struct pvn_command *command, int *tap) {
  switch (command->type) {
  case PVN_CMD_DIVERT: {
    const auto &divert = command->u.divert;
    *tap = pvn_tap_open(client, divert.ifindex | PVND_OBJECT_DEVICE, 0, divert.ifname);
    if (*tap < 0)
      return -1;
    return pvnc_join_divert(client, divert.ifindex);
  }
  case PVN_CMD_LISTEN:
    if (pvnc_join_delete(client, command->u.listen.object) < 0)
      return -1;
    return pvnc_join_private(client, command->u.listen.object);
  case PVN_CMD_TAP: {
    const auto &tap_command = command->u.tap;
    *tap = pvn_tap_open(client, tap_command.node, tap_command.port, tap_command.ifname);
    if (*tap < 0)
      return -1;
    const auto port = static_cast<u8>(tap_command.port);
    if (pvnc_join_input(client, tap_command.node, port) < 0)
      return -1;
    return pvnc_join_output(client, tap_command.node, port);
  }
  default:
    errno = EINVAL;
    return -1;
  }
}

// Wait for notifications and the daemon's exit until a signal, the exit or
// a failed liveness probe: 0 after a signal, else -1 with errno.
int pvn_listen_loop(struct pvnc_client *client, int watch, pid_t pid, const sigset_t *mask) {
  const int events = pvnc_fd(client);
  // The daemon may have gone before the watch was open.
  if (watch >= 0 && kill(pid, 0) < 0 && errno == ESRCH)
    return -1;
  for (;;) {
    if (pvn_listen_stopping())
      return 0;
    // Any descriptor number: a watch without a descriptor is left out.
    struct pollfd fds[2] = {{events, POLLIN, 0}, {watch, POLLIN, 0}};
    struct timespec timeout = {PVN_LISTEN_PROBE_S, 0};
    int ready = ppoll(fds, 2, &timeout, mask);
    if (ready < 0)
      return errno == EINTR ? 0 : -1;
    const bool notified = ready > 0 && fds[0].revents != 0;
    if (notified) {
      // Whatever has queued up, a bounded batch at a time; a discarded
      // message (the rest of one whose tail the daemon dropped) ends the
      // batch like an empty descriptor.
      for (int i = 0; i < PVN_LISTEN_BATCH; i++) {
        if (pvnc_process(client) >= 0)
          continue;
        if (errno == EINTR)
          return 0;
        break;
      }
    }
    if (watch >= 0) {
      if (ready > 0 && fds[1].revents != 0) {
        errno = ESRCH;
        return -1;
      }
    } else if (kill(pid, 0) < 0 && errno == ESRCH) {
      return -1;
    }
    // A probe given up for a stop request ends the operation like the stop.
    if (!notified && pvnc_sync(client) < 0)
      return pvn_listen_stopping() ? 0 : -1;
  }
}

}  // namespace

// ---- Callbacks ----

void pvn_listen_on_divert(void *user, u32, u8, struct packet *packet) {
  pvn_tap_write(*static_cast<int *>(user), packet);
}

void pvn_listen_on_packet(void *user, u32, const struct pvnd_fid *, u8, u8, struct packet *packet) {
  pvn_tap_write(*static_cast<int *>(user), packet);
}

void pvn_listen_on_delete_device(void *, const struct pvnd_dev_mib *device) {
  pvn_listen_print("Device dev%u deleted\n", device->ifindex.get());
}

void pvn_listen_on_delete_node(void *, const struct pvnd_node_mib *node) {
  pvn_listen_print("Node node%zu deleted\n", static_cast<size_t>(node->index.get()));
}

void pvn_listen_on_delete_flow(void *, const struct pvnd_flow_mib *flow) {
  pvn_listen_print("Flow " PVND_FID_FMT " deleted\n", PVND_FID_ARGS(flow->fid));
}

void pvn_listen_on_associated(void *, u32 node, const struct pvnd_fid *fid) {
  pvn_listen_print("Client with flow " PVND_FID_FMT " associated on node %zu\n", PVND_FID_ARGS(*fid),
                   static_cast<size_t>(node));
}

void pvn_listen_on_disassociated(void *, u32 node, const struct pvnd_fid *fid, u16 reason) {
  if (reason)
    pvn_listen_print("Client with flow " PVND_FID_FMT " disassociated on node %zu with reason code %u\n",
                     PVND_FID_ARGS(*fid), static_cast<size_t>(node), static_cast<unsigned>(reason));
  else
    pvn_listen_print("Client with flow " PVND_FID_FMT " disassociated on node %zu by client request\n",
                     PVND_FID_ARGS(*fid), static_cast<size_t>(node));
}

void pvn_listen_on_mic_failure(void *, u32 node, const struct pvnd_fid *fid) {
  pvn_listen_print("IEEE 802.11 MIC failure on node %zu for flow " PVND_FID_FMT "\n", static_cast<size_t>(node),
                   PVND_FID_ARGS(*fid));
}

void pvn_listen_on_quota(void *, u32 node, const struct pvnd_fid *fid) {
  pvn_listen_print("Data volume reached on node %zu for flow " PVND_FID_FMT "\n", static_cast<size_t>(node),
                   PVND_FID_ARGS(*fid));
}

// A stop request that comes while a line is written ends the program at
// once: the write may wait for a reader for ever, and nothing else is in
// progress then that the end of the process does not finish (the tun/tap
// interface goes with its descriptor, the subscriptions with the socket).
void pvn_listen_on_signal(int) {
  pvn_listen_interrupted = 1;
  if (pvn_listen_writing)
    _exit(0);
}

// ---- Tap interface ----

int pvn_tap_open(struct pvnc_client *client, u32 object, u32 port, const char *name) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  if (name && strlen(name) >= IFNAMSIZ) {
    fprintf(stderr, "Interface name %s is longer than %d characters\n", name, IFNAMSIZ - 1);
    errno = ENAMETOOLONG;
    return -1;
  }
  const bool device = object & PVND_OBJECT_DEVICE;
  if (!device && port >= PVND_NODE_PORTS) {
    errno = EINVAL;
    return -1;
  }
  u8 encap = PVND_ENCAP_NONE;
  int length = -1;
  bool found = false;
  if (!device) {
    struct pvnd_node_mib node;
    if (pvnc_get_node(client, object, &node) == 0) {
      encap = pvnd_port_encap(node.ports[port]);
      length = snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "node%zu.%u", static_cast<size_t>(object), port);
      found = true;
    }
  }
  if (!found) {
    int error = errno;
    struct pvnd_dev_mib dev;
    if (pvnc_get_device(client, device ? object & ~PVND_OBJECT_DEVICE : 0, &dev) < 0) {
      // A node that is not there is reported as such.
      if (!device)
        errno = error;
      return -1;
    }
    encap = pvnd_port_encap(dev.port);
    length = snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "dev%u", dev.ifindex.get());
  }
  if (name && name[0]) {
    memcpy(ifr.ifr_name, name, strlen(name) + 1);
  } else if (length < 0 || length >= IFNAMSIZ) {
    fprintf(stderr, "Interface name for node%zu.%u is longer than %d characters\n", static_cast<size_t>(object),
            port, IFNAMSIZ - 1);
    errno = ENAMETOOLONG;
    return -1;
  }
  if (encap >= sizeof pvn_tap_kinds / sizeof pvn_tap_kinds[0] || pvn_tap_kinds[encap].mode == 0) {
    errno = EINVAL;
    return -1;
  }
  const struct pvn_tap_kind &kind = pvn_tap_kinds[encap];

  int fd = open("/dev/net/tun", O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return pvn_tap_fail(-1, "Failed to open /dev/net/tun");
  // Created afresh or not at all: an interface of that name that exists
  // already (a persistent tun/tap above all, which would otherwise be
  // attached, changed and left behind) belongs to someone else.
  ifr.ifr_flags = static_cast<short>(kind.mode | IFF_NO_PI | IFF_TUN_EXCL);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    if (errno != EBUSY)
      return pvn_tap_fail(fd, "Failed to create tap device");
    fprintf(stderr, "Failed to create tap device: interface %s exists already\n", ifr.ifr_name);
    errno = EEXIST;
    return pvn_tap_fail(fd, nullptr);
  }
  if (kind.link >= 0 && ioctl(fd, TUNSETLINK, static_cast<unsigned long>(kind.link)) < 0) {
    fprintf(stderr, "Failed to set encapsulation %u: %s\n", static_cast<unsigned>(kind.link), strerror(errno));
    return pvn_tap_fail(fd, nullptr);
  }
  if (pvn_tap_up(&ifr) < 0)
    return pvn_tap_fail(fd, nullptr);
  return fd;
}

// ---- The operation ----

int pvn_listen_run(const char *path, const struct pvn_command *command, u32 pid) {
  int tap = -1;
  struct mempool *pool = packet_pool_new(nullptr);
  if (!pool)
    return -1;
  struct pvnc_client *client = pvnc_new(path, &pvn_listen_callbacks, pool, &tap);
  int result = -1;
  int watch = -1;
  if (client && pvn_listen_join(client, command, &tap) == 0) {
    pvn_listen_interrupted = 0;
    struct sigaction action = {}, old_int, old_term;
    action.sa_handler = pvn_listen_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
    sigset_t all, mask;
    sigfillset(&all);
    fflush(stdout);
    sigprocmask(SIG_BLOCK, &all, &mask);
    pvn_listen_wait_mask = &mask;

    watch = proc_watch_exit(static_cast<pid_t>(pid));
    result = pvn_listen_loop(client, watch, static_cast<pid_t>(pid), &mask);

    // A signal still pending is taken by the handler of the loop before the old
    // ones return.
    int error = errno;
    pvn_listen_wait_mask = nullptr;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    errno = error;
  }
  int error = errno;
  if (watch >= 0)
    close(watch);
  pvnc_free(client);
  mempool_delete(pool);
  if (tap >= 0)
    close(tap);
  errno = error;
  return result;
}

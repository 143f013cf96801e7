// Fabric ports: attaching as the first free port number, the control
// datagrams over abstract UNIX sockets with which ports open rings and pass
// descriptors, the fabric sockets (channels), liveness of the peers, the
// statistics and the teardown.
//
// Control datagrams are taken only from processes of the daemon's own user
// (or root), and only when the port number they carry is in range, is not the
// own one and is the number of the socket name they were sent from; anything
// else is refused with every descriptor that came closed. An attaching port
// sends its descriptors only after the holder of the lower port's name has
// answered as such a process (see the attach below).
#include "fabric.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "clock.h"
#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "process.h"

namespace {

void netif_name(u32 ifindex, char *name) {
  if (!if_indextoname(ifindex, name))
    snprintf(name, IF_NAMESIZE, "%u", ifindex);
}

constexpr u32 WAIT_SECONDS = 4;
constexpr u32 LIVENESS_MS = 1000;
// How long a start-up waits for the attaches to the lower ports: those that
// take longer (a silent holder) go on from the event loop.
constexpr u32 START_WAIT_MS = 600;
// How long a socket request waits for its answer, the event loop held.
constexpr u32 REQUEST_WAIT_MS = 500;
// An attach datagram that found the holder's queue full is sent again this
// often from the event loop, each time waiting at most ATTACH_ROOM_MS for
// room (a slot freed in a flooded queue goes to whoever sends first).
constexpr u32 ATTACH_RETRY_MS = 10;
constexpr u32 ATTACH_ROOM_MS = 2;

// A send that failed only because the receiver's queue (or the own send
// buffer) is full: a reason to send again, never a refusal.
bool send_full(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

struct fabric_rx {
  struct fabric_msg msg;
  int fds[FABRIC_MAX_FDS];
  u32 nfds;
  struct sockaddr_un from;
  socklen_t fromlen;
  struct ucred cred;
  bool have_cred;
};

void close_fds(int *fds, u32 count) {
  for (u32 i = 0; i < count; i++)
    if (fds[i] >= 0) {
      close(fds[i]);
      fds[i] = -1;
    }
}

void port_reset(struct fabric_port *p) {
  struct fabric *owner = p->owner;
  memset(p, 0, sizeof *p);
  p->owner = owner;
  p->sendfd = -1;
  p->recvfd = -1;
  p->pidfd = -1;
}

u32 log2u(u32 v) { return static_cast<u32>(__builtin_ctz(v)); }
bool pow2(u64 v) { return v && !(v & (v - 1)); }

size_t cache_line() {
  long l = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
  if (l <= 0)
    return 64;
  return l < 4 ? 4 : static_cast<size_t>(l);
}

// Set up the two views of a mapped ring object; consumer-side flags say
// which part this process reads.
void ring_views(void *map, u32 slots, struct fabric_ring *desc, struct fabric_ring *ret) {
  size_t L = cache_line();
  u8 *m = static_cast<u8 *>(map);
  struct fabric_ring *views[2] = {desc, ret};
  u8 *starts[2] = {m, m + 2 * L + 12 * static_cast<size_t>(slots)};
  for (int i = 0; i < 2; i++) {
    struct fabric_ring *r = views[i];
    r->producer = reinterpret_cast<u32 *>(starts[i]);
    r->consumer = reinterpret_cast<u32 *>(starts[i] + L);
    r->entries = starts[i] + 2 * L;
    r->size = slots;
    r->mask = slots - 1;
    u32 prod = __atomic_load_n(r->producer, __ATOMIC_SEQ_CST);
    u32 cons = __atomic_load_n(r->consumer, __ATOMIC_SEQ_CST);
    // Producer views use (published, local, cached consumer); consumer views
    // (local consumer, cached producer). Each view is used one way only.
    r->published = prod;
    r->local = prod;
    r->cached = cons;
  }
}

constexpr int FIXED_SIZE_SEALS = F_SEAL_SHRINK | F_SEAL_GROW;

// Fix the size of a memory file before it goes to another process, so that
// nobody can make a mapping of it fault: 0, or -1 with errno.
int seal_size(int fd) {
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals >= 0 && (seals & FIXED_SIZE_SEALS) == FIXED_SIZE_SEALS)
    return 0;
  return fcntl(fd, F_ADD_SEALS, FIXED_SIZE_SEALS | F_SEAL_SEAL);
}

// What a peer's descriptor must be: memory only as a memory file whose size
// nobody can change any more, the event descriptor only as an eventfd. NULL
// when it is, else what is wrong with it.
const char *memory_refusal(int fd, u64 min_size, u64 exact_size) {
  struct stat st;
  int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
    return "not a memory file";
  if ((seals & FIXED_SIZE_SEALS) != FIXED_SIZE_SEALS)
    return "not sealed against shrinking and growing";
  if (static_cast<u64>(st.st_size) < min_size || (exact_size && static_cast<u64>(st.st_size) != exact_size))
    return "smaller than announced";
  return nullptr;
}

const char *event_refusal(int fd) {
  char path[32], link[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n < 0)
    return "not an open descriptor";
  link[n] = '\0';
  return strcmp(link, "anon_inode:[eventfd]") == 0 ? nullptr : "not an eventfd";
}

void consumer_view(struct fabric_ring *r) {
  u32 prod = __atomic_load_n(r->producer, __ATOMIC_SEQ_CST);
  r->local = __atomic_load_n(r->consumer, __ATOMIC_SEQ_CST);
  r->cached = prod;
  r->published = 0;
}

// The port number of a fabric socket name.
int name_port(const struct fabric *fab, const struct sockaddr_un *from, socklen_t len, u32 *port) {
  size_t n = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
  if (n < 2 || from->sun_path[0] != '\0')
    return -1;
  const char *s = from->sun_path + 1;
  n--;
  size_t name_len = strlen(fab->name);
  if (n <= name_len || memcmp(s, fab->name, name_len) != 0)
    return -1;
  size_t i = name_len;
  u64 v = 0;
  size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 10) {
    v = v * 10 + static_cast<u64>(s[i] - '0');
    i++;
    digits++;
  }
  if (!digits || v > 0xffffffffu)
    return -1;
  std::string_view rest(s + i, n - i);
  if (rest != ".control" && rest != ".request")
    return -1;
  *port = static_cast<u32>(v);
  return 0;
}

// An address the kernel gave a socket that did not bind one (autobind):
// a NUL and five hex digits. No one can take it while its socket lives.
bool autobound(const struct sockaddr_un *from, socklen_t len) {
  size_t n = len > offsetof(struct sockaddr_un, sun_path) ? len - offsetof(struct sockaddr_un, sun_path) : 0;
  if (n < 2 || n > 9 || from->sun_path[0] != '\0')
    return false;
  for (size_t i = 1; i < n; i++)
    if (!((from->sun_path[i] >= '0' && from->sun_path[i] <= '9') || (from->sun_path[i] >= 'a' && from->sun_path[i] <= 'f')))
      return false;
  return true;
}

// The kernel named the sender of a datagram as root or the own user.
bool cred_trusted(const struct fabric_rx *rx) {
  return rx->have_cred && (rx->cred.uid == 0 || rx->cred.uid == geteuid());
}

// Whether the datagram is an attach step: an Open from an autobound socket
// of a port above the own one (only higher ports attach to a lower one).
bool attach_sender(const struct fabric *fab, const struct fabric_rx *rx) {
  return rx->msg.command == FABRIC_OPEN && autobound(&rx->from, rx->fromlen) && fab->port >= 0 &&
         rx->msg.port > static_cast<u32>(fab->port) && rx->msg.port < fab->nports;
}

// A socket request from the autobound socket that a port makes for it.
bool request_sender(const struct fabric *fab, const struct fabric_rx *rx) {
  return rx->msg.command == FABRIC_SOCKET_REQUEST && autobound(&rx->from, rx->fromlen) &&
         rx->msg.port < fab->nports && rx->msg.port != static_cast<u32>(fab->port);
}

// 0 when the datagram may be acted on, else the errno of the refusal.
int peer_check(const struct fabric *fab, const struct fabric_rx *rx) {
  if (!cred_trusted(rx))
    return EACCES;
  if (attach_sender(fab, rx) || request_sender(fab, rx))
    return 0;
  u32 named;
  if (rx->msg.port >= fab->nports || rx->msg.port == static_cast<u32>(fab->port) ||
      name_port(fab, &rx->from, rx->fromlen, &named) < 0 || named != rx->msg.port)
    return EPERM;
  return 0;
}

// A process to watch: its pidfd, or -1 (no pid, or no pidfds here).
int open_pidfd(const struct fabric_rx *rx) {
  if (!rx->have_cred || rx->cred.pid <= 0)
    return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, rx->cred.pid, 0));
}

void fabric_control_cb(void *argument, int fd);
void fabric_liveness_cb(struct timer *timer);
void fabric_attach_cb(void *argument, int fd);
void fabric_attach_timeout(struct timer *timer);
void fabric_attach_retry(struct timer *timer);
void fabric_peer_exit_cb(void *argument, int fd);

// What an attach to a lower port waits for.
enum attach_state : u32 {
  ATTACH_IDLE = 0,
  ATTACH_HOLDER,  // the answer to an Open without descriptors: the kernel names the holder
  ATTACH_OPEN,    // the lower port's Open with its descriptors
};

// How a step of an attach ended.
enum attach_result {
  ATTACH_PENDING,    // waiting for the next answer
  ATTACH_DONE,       // rings open in both directions
  ATTACH_DENIED,     // a port of ours refused or broke the protocol
  ATTACH_UNTRUSTED,  // the holder of the name is not of our user, or did not answer
};

}  // namespace

static void attach_finish(struct fabric_attach *a, enum attach_result result);

// ---- Addresses and datagrams ----

socklen_t fabric_addr(const struct fabric *fab, struct sockaddr_un *addr, u32 port, const char *kind) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  char path[FABRIC_NAME_MAX + 32];
  int n = snprintf(path, sizeof path, "%c%s%u.%s", 0, fab->name, port, kind);
  size_t rest = n > 1 ? static_cast<size_t>(n) - 1 : 0;
  if (rest > 107)
    rest = 107;
  memcpy(addr->sun_path, path, rest + 1);
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + rest);
}

// A datagram socket with a name the kernel gives it (autobind: one no one
// can take beforehand) that is passed the senders' credentials. -1 with
// errno.
static int autobound_socket() {
  const sa_family_t family = AF_UNIX;
  int one = 1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  if (bind(fd, reinterpret_cast<const struct sockaddr *>(&family), sizeof family) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// An autobound socket connected to the control socket of a port: only that
// socket can send to it. -1 with errno.
static int fabric_connect_port(struct fabric *fab, u32 port) {
  struct sockaddr_un to;
  socklen_t len = fabric_addr(fab, &to, port, "control");
  int fd = autobound_socket();
  if (fd < 0)
    return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), len) < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Wait until one of fds is readable or the deadline (on clock_ms) passes,
// the signals that sigmask leaves open let through: ppoll's result, 0 at
// the deadline. Any descriptor number serves.
static int fabric_wait(struct pollfd *fds, size_t count, u32 deadline, const sigset_t *sigmask) {
  clock_update();
  s32 left = static_cast<s32>(deadline - clock_ms());
  if (left <= 0)
    return 0;
  struct timespec wait = {left / 1000, (left % 1000) * 1000000L};
  return ppoll(fds, static_cast<nfds_t>(count), &wait, sigmask);
}

// Send one datagram to addr; a connected socket sends to its peer, and addr
// only names it in the log (a name could meanwhile be held by another).
// The send never waits: a peer whose queue is full misses the datagram.
// limit bounds the failure lines (NULL: each is logged); a connected
// socket's sender sends again when the queue is full, so that failure is
// left to it to log.
int fabric_send_msg(int fd, const struct sockaddr_un *addr, socklen_t addrlen, const struct fabric_msg *msg,
                    const int *fds, u32 count, bool connected = false, struct userver_log_limit *limit = nullptr) {
  struct iovec iov = {const_cast<struct fabric_msg *>(msg), sizeof *msg};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * FABRIC_MAX_FDS)] = {};
  struct msghdr mh = {};
  if (!connected) {
    mh.msg_name = const_cast<struct sockaddr_un *>(addr);
    mh.msg_namelen = addrlen;
  }
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (count) {
    mh.msg_control = control;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
  }
  while (sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    if (errno == EINTR)
      continue;
    int error = errno;
    if (!connected || !send_full(error))
      userver_log_limited(limit, MOD_LIBSWITCHCORE, "Failed to send data to %c%.107s: %s", '@', addr->sun_path + 1,
                          strerror(error));
    errno = error;
    return -1;
  }
  return 0;
}

// Read one datagram with its descriptors and the sender's credentials.
static int fabric_read_msg(int fd, struct fabric_rx *rx, struct userver_log_limit *limit = nullptr) {
  memset(rx, 0, sizeof *rx);
  for (int &f : rx->fds)
    f = -1;
  int error = 0;
  {
    struct iovec iov = {&rx->msg, sizeof rx->msg};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * FABRIC_MAX_FDS) +
                                         CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr mh = {};
    mh.msg_name = &rx->from;
    mh.msg_namelen = sizeof rx->from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      error = errno;
      goto fail;
    }
    rx->fromlen = mh.msg_namelen;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET)
        continue;
      if (c->cmsg_type == SCM_RIGHTS) {
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
          int f;
          memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
          if (rx->nfds < FABRIC_MAX_FDS)
            rx->fds[rx->nfds++] = f;
          else
            close(f);
        }
      } else if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
        memcpy(&rx->cred, CMSG_DATA(c), sizeof rx->cred);
        rx->have_cred = true;
      }
    }
    if (static_cast<size_t>(n) < sizeof rx->msg || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      close_fds(rx->fds, rx->nfds);
      rx->nfds = 0;
      error = EMSGSIZE;
      goto fail;
    }
  }
  return static_cast<int>(rx->nfds);
fail:
  userver_log_limited(limit, MOD_LIBSWITCHCORE, "Failed to read data from UNIX socket: %s", strerror(error));
  errno = error;
  return -1;
}

// Open with the own pool, the ring towards port and its event descriptor:
// from the attach socket to the lower port's control socket it is connected
// to when attaching, from fd to the sender's address when answering.
static int fabric_send_open(struct fabric *fab, u32 port, int ringfd, int fd, const struct sockaddr_un *to = nullptr,
                            socklen_t tolen = 0) {
  struct sockaddr_un addr;
  socklen_t len = fabric_addr(fab, &addr, port, "control");
  if (to) {
    addr = *to;
    len = tolen;
  }
  struct fabric_msg msg = {FABRIC_OPEN, static_cast<u32>(fab->port), fab->bufsize, fab->bufcount};
  int fds[3] = {fab->poolfd, ringfd, fab->ports[port].sendfd};
  return fabric_send_msg(fd, &addr, len, &msg, fds, 3, !to);
}

// Answer a datagram from the control socket. The answer to a socket request
// carries the request's key in its last word. Only processes of ours with
// an abstract name (a bound fabric name or an autobound one) are answered:
// an answer to a stranger helps nobody but the stranger and makes its flood
// cost twice, and a path name would be looked up at send time, following
// whatever links its owner planted, so none is ever sent to.
static void fabric_answer(struct fabric *fab, const struct fabric_rx *rx, u32 command, u32 value, const int *fds,
                          u32 count, u32 word = 0) {
  if (rx->fromlen <= offsetof(struct sockaddr_un, sun_path) + 1)
    return;  // an unnamed sender cannot be answered
  if (!cred_trusted(rx) || rx->from.sun_path[0] != '\0')
    return;
  if (rx->msg.command == FABRIC_SOCKET_REQUEST)
    word = rx->msg.count;
  struct fabric_msg msg = {command, static_cast<u32>(fab->port), value, word};
  fabric_send_msg(fab->controlfd, &rx->from, rx->fromlen, &msg, fds, count, false, &fab->log_own);
}

// ---- Rings ----

size_t fabric_ring_size(u32 slots) { return 16 * static_cast<size_t>(slots) + 4 * cache_line(); }

int fabric_open_send(struct fabric *fab, u32 port, int *memfd) {
  struct fabric_port *p = &fab->ports[port];
  char name[96];
  int efd = -1, mfd = -1, error;
  void *map;
  size_t size = fabric_ring_size(fab->slots);
  if (p->send_map) {
    error = EEXIST;
    goto fail;
  }
  efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to create interrupt fd: %s", strerror(error));
    goto fail;
  }
  snprintf(name, sizeof name, "%.64s%u.ring%u", fab->name, static_cast<u32>(fab->port), port);
  mfd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to create shared memory object %s: %s", name,
            strerror(error));
    goto fail;
  }
  if (ftruncate(mfd, static_cast<off_t>(size)) < 0 || seal_size(mfd) < 0) {
    error = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to initialize shared memory object %s: %s", name,
            strerror(error));
    goto fail;
  }
  map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
  if (map == MAP_FAILED) {
    error = errno;
    log_msg(1, MOD_LIBSWITCHCORE, "Failed to map shared memory send ring: %s", strerror(error));
    goto fail;
  }
  p->send_map = map;
  ring_views(map, fab->slots, &p->send_desc, &p->send_ret);
  consumer_view(&p->send_ret);
  p->fab = fab;
  p->index = port;
  p->sendfd = efd;
  *memfd = mfd;
  log_msg(3, MOD_LIBSWITCHCORE, "Fabric port #%u opened port #%u for sending", static_cast<u32>(fab->port), port);
  return 0;
fail:
  if (efd >= 0)
    close(efd);
  if (mfd >= 0)
    close(mfd);
  log_msg(1, MOD_LIBSWITCHCORE, "Failed to open fabric port #%u for sending: %s", port, strerror(error));
  errno = error;
  return -1;
}

int fabric_open_recv(struct fabric *fab, u32 port, u32 bufsize, u32 bufcount, int poolfd, int ringfd, int eventfd) {
  struct fabric_port *p = &fab->ports[port];
  size_t pool_bytes = static_cast<size_t>(bufsize) * bufcount;
  size_t ring_bytes = fabric_ring_size(fab->slots);
  void *pool = MAP_FAILED, *ring = MAP_FAILED;
  int error;
  if (bufsize < 1 || bufsize > 65535 || !pow2(bufsize) || bufcount < 1 || bufcount > 0xffffff ||
      static_cast<u64>(bufsize) * bufcount > 0xffffffffu) {
    error = EINVAL;
    goto fail;
  }
  if (p->recv_map) {
    error = EEXIST;
    goto fail;
  }
  // The peer's objects must be as large as announced before they are mapped
  // and sealed so that they stay so (a file made shorter later would fault
  // on access); its event descriptor must be one.
  {
    const char *what = "buffer pool";
    const char *why = memory_refusal(poolfd, pool_bytes, 0);
    if (!why) {
      what = "ring";
      why = memory_refusal(ringfd, ring_bytes, ring_bytes);
    }
    if (!why) {
      what = "event descriptor";
      why = event_refusal(eventfd);
    }
    if (why) {
      log_always(MOD_LIBSWITCHCORE, "Refused the %s of fabric port #%u: %s", what, port, why);
      error = EINVAL;
      goto fail;
    }
  }
  pool = mmap(nullptr, pool_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_HUGETLB, poolfd, 0);
  if (pool == MAP_FAILED)
    pool = mmap(nullptr, pool_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, poolfd, 0);
  if (pool == MAP_FAILED) {
    error = errno;
    log_always(MOD_LIBSWITCHCORE, "Failed to map shared memory packet buffer: %s", strerror(error));
    goto fail;
  }
  ring = mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, ringfd, 0);
  if (ring == MAP_FAILED) {
    error = errno;
    log_always(MOD_LIBSWITCHCORE, "Failed to map shared memory recv ring: %s", strerror(error));
    goto fail;
  }
  if (sched_add_reader(fab->sched, eventfd, fabric_interrupt_cb, p) < 0) {
    error = errno ? errno : EINVAL;
    log_always(MOD_LIBSWITCHCORE, "Failed to listen on interrupt fd");
    goto fail;
  }
  p->recv_map = ring;
  ring_views(ring, fab->slots, &p->recv_desc, &p->recv_ret);
  consumer_view(&p->recv_desc);
  p->recvfd = eventfd;
  p->peer_base = static_cast<u8 *>(pool);
  p->peer_bufsize = bufsize;
  p->peer_count = bufcount;
  p->peer_shift = log2u(bufsize);
  p->index = port;
  p->fab = fab;
  log_msg(3, MOD_LIBSWITCHCORE, "Fabric port #%u opened port #%u for receiving", static_cast<u32>(fab->port), port);
  return 0;
fail:
  if (pool != MAP_FAILED)
    munmap(pool, pool_bytes);
  if (ring != MAP_FAILED)
    munmap(ring, ring_bytes);
  log_always(MOD_LIBSWITCHCORE, "Failed to open fabric port #%u for receving: %s", port, strerror(error));
  errno = error;
  return -1;
}

// Keep a closed port's pool mapped for the held buffers that packets here
// still wrap; false when it cannot be recorded (their references are then
// settled, and the pool unmapped when the caller goes on).
static bool retire_pool(struct fabric *fab, u8 *base, size_t bytes, u32 held) {
  auto *grown = static_cast<struct fabric_retired *>(
      realloc(fab->retired, sizeof(struct fabric_retired) * (fab->nretired + 1)));
  if (!grown) {
    fab->refcount -= fab->refcount > held ? held : fab->refcount - 1;
    return false;
  }
  fab->retired = grown;
  fab->retired[fab->nretired++] = {base, bytes, held};
  return true;
}

void fabric_retired_release(struct fabric *fab, u8 *buffer) {
  for (u32 i = 0; i < fab->nretired; i++) {
    struct fabric_retired *r = &fab->retired[i];
    if (buffer < r->base || buffer >= r->base + r->bytes)
      continue;
    if (--r->held == 0) {
      munmap(r->base, r->bytes);
      *r = fab->retired[--fab->nretired];
    }
    fabric_drop(fab);
    return;
  }
}

void fabric_close_port(struct fabric *fab, u32 port) {
  struct fabric_port *p = &fab->ports[port];
  size_t ring_bytes = fabric_ring_size(fab->slots);
  if (p->peer_base) {
    log_msg(3, MOD_LIBSWITCHCORE, "Fabric port #%u closed communication with port #%u", static_cast<u32>(fab->port),
            port);
    // Buffers of the peer that packets here still wrap keep its pool mapped
    // until the last of them is released; the returns waiting on the
    // deferred stack are in no packet and are settled now.
    size_t bytes = static_cast<size_t>(p->peer_bufsize) * p->peer_count;
    for (u32 i = 0; i < p->deferred_count && p->held; i++)
      held_abandon(fab, p);
    if (p->held == 0 || !retire_pool(fab, p->peer_base, bytes, p->held))
      munmap(p->peer_base, bytes);
  }
  // Own buffers lent to the port can no longer come back: they are home.
  if (p->send_map)
    fabric_reclaim_lent(fab, port);
  free(p->deferred);
  if (p->sendfd >= 0)
    close(p->sendfd);
  if (timer_ispending(&p->recv_timer))
    sched_cancel(fab->sched, &p->recv_timer);
  if (timer_ispending(&p->completion))
    sched_cancel(fab->sched, &p->completion);
  if (p->recvfd >= 0) {
    sched_del_reader(fab->sched, p->recvfd);
    close(p->recvfd);
  }
  if (p->pidfd >= 0) {
    sched_del_reader(fab->sched, p->pidfd);
    close(p->pidfd);
  }
  if (p->send_map)
    munmap(p->send_map, ring_bytes);
  if (p->recv_map)
    munmap(p->recv_map, ring_bytes);
  port_reset(p);
}

// ---- Handle ----

static struct fabric *fabric_alloc(struct sched *sched, struct mempool *packet_pool,
                                   const struct fabric_config *config) {
  struct fabric_config c = {};
  if (config)
    c = *config;
  else
    c.slots = 512, c.batch = 32;
  if (!c.name[0])
    snprintf(c.name, sizeof c.name, "fabric");
  c.name[93] = '\0';
  struct mempool *buffers = packet_pool ? mempool_getbuffers(packet_pool) : nullptr;
  if (!buffers) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "No packet buffer pool found");
    return nullptr;
  }
  u32 size = buffers->mib.memObjectSize;
  u32 count = buffers->mib.memTotalObjects;
  if (size < 4) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffer size must be at least %zu bytes", size_t{4});
    return nullptr;
  }
  if (!pow2(size)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffer size must be a power of two");
    return nullptr;
  }
  if (!(buffers->mib.memFlags & MEMPOOL_F_SINGLE)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffers pool must be static");
    return nullptr;
  }
  if (!(buffers->mib.memFlags & MEMPOOL_F_SHARED) || mempool_getfd(buffers) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffers pool must be shared");
    return nullptr;
  }
  if (count >= 0x1000000) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffer pool size is limited to %u buffers", 16777215u);
    return nullptr;
  }
  if (size >= 0x10000) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffer size is limited to %u bytes", 65535u);
    return nullptr;
  }
  if (static_cast<u64>(size) * count > 0xffffffffu) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Packet buffer shared memory is limited to %zu bytes",
            size_t{4294967295u});
    return nullptr;
  }
  if (seal_size(mempool_getfd(buffers)) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to seal the packet buffer pool: %s", strerror(errno));
    return nullptr;
  }
  u8 *base = static_cast<u8 *>(mempool_lookup(buffers, 0));
  if (!base || count == 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "No packet buffer pool found");
    return nullptr;
  }
  if (c.slots == 0 || !pow2(c.slots)) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Invalid shared memory ring size %zu", static_cast<size_t>(c.slots));
    return nullptr;
  }
  long nports = c.ports;
  if (nports == 0) {
    const char *env = getenv("FABRIC_SIZE");
    nports = env ? strtol(env, nullptr, 10) : static_cast<long>(cpu_count());
  }
  if (nports < 1 || nports > 256) {
    nports = 64;
    log_always(MOD_LIBSWITCHCORE, "Failed to determine switch fabric scale, using default %ld", nports);
  }
  auto *fab = static_cast<struct fabric *>(calloc(1, sizeof(struct fabric) + sizeof(struct fabric_port) * nports));
  u16 *lent = static_cast<u16 *>(calloc(count, sizeof(u16)));
  auto *attaches = static_cast<struct fabric_attach *>(calloc(static_cast<size_t>(nports), sizeof(struct fabric_attach)));
  if (!fab || !lent || !attaches) {
    free(fab);
    free(lent);
    free(attaches);
    log_nomem(MOD_LIBSWITCHCORE);
    return nullptr;
  }
  array_init(&fab->sockets, sizeof(struct fabric_socket));
  fab->packet_pool = packet_pool;
  fab->buffers = buffers;
  fab->sched = sched;
  snprintf(fab->name, sizeof fab->name, "%s", c.name);
  fab->base = base;
  fab->poolfd = mempool_getfd(buffers);
  fab->controlfd = -1;
  fab->requestfd = -1;
  fab->probefd = -1;
  fab->bshift = log2u(size);
  fab->bufsize = size;
  fab->bufcount = count;
  fab->port = -1;
  fab->refcount = 1;
  fab->slots = c.slots;
  fab->batch = c.batch == 0 ? 1 : (c.batch > c.slots ? c.slots : c.batch);
  fab->nports = static_cast<u32>(nports);
  fab->lent = lent;
  fab->ports = reinterpret_cast<struct fabric_port *>(fab + 1);
  fab->attaches = attaches;
  for (u32 i = 0; i < fab->nports; i++) {
    fab->ports[i].owner = fab;
    port_reset(&fab->ports[i]);
    attaches[i].fab = fab;
    attaches[i].fd = -1;
    attaches[i].ringfd = -1;
    attaches[i].port = i;
  }
  return fab;
}

static void fabric_delete__(struct fabric *fab) {
  assert(fab->controlfd < 0 && fab->requestfd < 0);
  for (u32 i = 0; i < fab->nports; i++)
    fabric_close_port(fab, i);
  if (timer_ispending(&fab->liveness))
    sched_cancel(fab->sched, &fab->liveness);
  if (fab->probefd >= 0)
    close(fab->probefd);
  // Every retired buffer holds a reference: none is left by now.
  for (u32 i = 0; i < fab->nretired; i++)
    munmap(fab->retired[i].base, fab->retired[i].bytes);
  free(fab->retired);
  array_purge(&fab->sockets);
  free(fab->lent);
  free(fab->attaches);
  free(fab);
}

void fabric_drop(struct fabric *fab) {
  if (--fab->refcount == 0)
    fabric_delete__(fab);
}

void fabric_release(struct fabric *fab) {
  if (!fab)
    return;
  if (fab->controlfd >= 0) {
    sched_del_reader(fab->sched, fab->controlfd);
    close(fab->controlfd);
    fab->controlfd = -1;
  }
  if (fab->requestfd >= 0) {
    close(fab->requestfd);
    fab->requestfd = -1;
  }
  if (timer_ispending(&fab->liveness))
    sched_cancel(fab->sched, &fab->liveness);
  for (u32 i = 0; i < fab->nports; i++)
    if (fab->attaches[i].fd >= 0)
      attach_finish(&fab->attaches[i], ATTACH_UNTRUSTED);
  fabric_drop(fab);
}

// ---- Attaching to a lower port ----
//
// Each attach has a socket of its own, autobound (no one can take its name
// beforehand) and connected to the socket that holds the lower port's
// control name, so that everything it sends goes to that socket even if the
// name changes hands, and only that socket can answer. An Open without
// descriptors comes first; its answer carries the holder's credentials,
// checked by the kernel. Only a holder of the own user or root gets the Open
// with the descriptors, and its Open with its own descriptors completes the
// rings. Each step runs from the attach socket's read callback; a peer that
// does not answer within the wait is given up and tried again by the
// liveness timer. The attaches to different lower ports run side by side,
// so that a name a stranger holds delays no other port.

static const char *const attach_state_names[] = {"idle", "holder", "open"};

// Move the attach to another state (logged at debug level).
static void attach_move(struct fabric_attach *a, enum attach_state to) {
  log_msg(4, MOD_LIBSWITCHCORE, "Fabric port #%u attach to port #%u: %s -> %s", static_cast<u32>(a->fab->port),
          a->port, attach_state_names[a->state], attach_state_names[to]);
  a->state = to;
}

// Watch the process of a peer whose rings just opened: its exit closes
// them at once, before a new holder of its number could be taken for it.
static void watch_peer(struct fabric *fab, u32 port, const struct fabric_rx *rx) {
  struct fabric_port *p = &fab->ports[port];
  if (p->pidfd >= 0 || !p->fab || (rx->have_cred && rx->cred.pid == getpid()))
    return;
  int fd = open_pidfd(rx);
  if (fd < 0)
    return;
  if (sched_add_reader(fab->sched, fd, fabric_peer_exit_cb, p) < 0) {
    close(fd);
    return;
  }
  p->pidfd = fd;
}

// End the attach; anything but success closes what it opened.
static void attach_finish(struct fabric_attach *a, enum attach_result result) {
  struct fabric *fab = a->fab;
  u32 p = a->port;
  if (a->fd >= 0) {
    sched_del_reader(fab->sched, a->fd);
    close(a->fd);
    a->fd = -1;
  }
  if (timer_ispending(&a->timer))
    sched_cancel(fab->sched, &a->timer);
  if (timer_ispending(&a->retry))
    sched_cancel(fab->sched, &a->retry);
  if (a->ringfd >= 0) {
    close(a->ringfd);
    a->ringfd = -1;
  }
  a->unsent = false;
  if (a->state != ATTACH_IDLE)
    attach_move(a, ATTACH_IDLE);
  if (result == ATTACH_DONE) {
    if (fab->started || a->failures)
      log_msg(1, MOD_LIBSWITCHCORE, "Fabric port #%u attached port #%u again", static_cast<u32>(fab->port), p);
    a->failures = 0;
    return;
  }
  fabric_close_port(fab, p);
  a->failures++;
}

// Whether a failure of this attach is logged: the first of a row, so that
// a name retried once a second fills no log.
static bool attach_logs(const struct fabric_attach *a) { return a->failures == 0; }

// A holder that the attach does not trust.
static enum attach_result attach_untrusted(struct fabric_attach *a, const char *why, const struct fabric_rx *rx) {
  if (attach_logs(a))
    log_always(MOD_LIBSWITCHCORE, "Fabric port #%u not attached to port #%u: %s (pid %d uid %d); no descriptor sent",
               static_cast<u32>(a->fab->port), a->port, why, rx && rx->have_cred ? rx->cred.pid : -1,
               rx && rx->have_cred ? static_cast<int>(rx->cred.uid) : -1);
  return ATTACH_UNTRUSTED;
}

// Send the datagram that the attach's state calls for through the attach
// socket: the Open without descriptors to learn the holder, then the Open
// with them. 0 when it went; 1 when the holder's queue is full (it goes
// again from the retry timer, or from the start-up's wait); -1 when it
// failed otherwise (errno).
static int attach_transmit(struct fabric_attach *a) {
  struct fabric *fab = a->fab;
  int rc;
  if (a->state == ATTACH_HOLDER) {
    struct sockaddr_un to;
    socklen_t tolen = fabric_addr(fab, &to, a->port, "control");
    struct fabric_msg hello = {FABRIC_OPEN, static_cast<u32>(fab->port), fab->bufsize, fab->bufcount};
    rc = fabric_send_msg(a->fd, &to, tolen, &hello, nullptr, 0, true, attach_logs(a) ? nullptr : &fab->log_own);
  } else {
    rc = fabric_send_open(fab, a->port, a->ringfd, a->fd);
  }
  if (rc == 0) {
    a->unsent = false;
    if (a->ringfd >= 0) {
      close(a->ringfd);
      a->ringfd = -1;
    }
    if (timer_ispending(&a->retry))
      sched_cancel(fab->sched, &a->retry);
    return 0;
  }
  if (!send_full(errno))
    return -1;
  a->unsent = true;
  if (!timer_ispending(&a->retry))
    sched_add_timer(fab->sched, &a->retry, ATTACH_RETRY_MS, fabric_attach_retry);
  return 1;
}

// An attach datagram that cannot be sent (not for a full queue): the
// holder is tried again later.
static enum attach_result attach_unsendable(struct fabric_attach *a) {
  if (attach_logs(a))
    log_always(MOD_LIBSWITCHCORE, "Fabric port #%u not attached to port #%u: %s", static_cast<u32>(a->fab->port),
               a->port, strerror(errno));
  return ATTACH_UNTRUSTED;
}

#define attach_error(a, ...)                                  \
  do {                                                        \
    if (attach_logs(a))                                       \
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, __VA_ARGS__); \
  } while (0)

// One answer of the lower port on the attach socket.
static enum attach_result attach_step(struct fabric_attach *a, struct fabric_rx *rx) {
  struct fabric *fab = a->fab;
  u32 p = a->port;
  struct sockaddr_un addr;
  fabric_addr(fab, &addr, p, "control");
  if (!cred_trusted(rx))
    return attach_untrusted(a, "its holder is of another user", rx);
  if (peer_check(fab, rx) != 0 || rx->msg.port != p) {
    attach_error(a, "Unexpected fabric port from %c%.107s got %u expected %u", '@', addr.sun_path + 1, rx->msg.port,
                 p);
    return ATTACH_DENIED;
  }
  if (rx->msg.command == FABRIC_REFUSED) {
    attach_error(a, "Fabric port #%u attach denied: %s", p, strerror(static_cast<int>(rx->msg.value)));
    return ATTACH_DENIED;
  }
  if (rx->msg.command != FABRIC_OPEN) {
    attach_error(a, "Unexpected fabric command from %c%.107s got %u expected %u", '@', addr.sun_path + 1,
                 rx->msg.command, 0u);
    return ATTACH_DENIED;
  }
  u32 expected = a->state == ATTACH_HOLDER ? 0 : 3;
  if (rx->nfds != expected) {
    attach_error(a, "Unexpected fabric fds from %c%.107s got %d expected %zu", '@', addr.sun_path + 1,
                 static_cast<int>(rx->nfds), static_cast<size_t>(expected));
    return ATTACH_DENIED;
  }
  if (a->state == ATTACH_HOLDER) {
    // The holder is ours: now it may have the descriptors. A full queue
    // only delays them.
    if (fabric_open_send(fab, p, &a->ringfd) < 0)
      return ATTACH_DENIED;
    attach_move(a, ATTACH_OPEN);
    if (attach_transmit(a) < 0)
      return attach_unsendable(a);
    return ATTACH_PENDING;
  }
  if (fabric_open_recv(fab, p, rx->msg.value, rx->msg.count, rx->fds[0], rx->fds[1], rx->fds[2]) < 0)
    return ATTACH_DENIED;
  close(rx->fds[0]);
  close(rx->fds[1]);
  rx->nfds = 0;
  watch_peer(fab, p, rx);
  return ATTACH_DONE;
}

// Start attaching to lower port p: ATTACH_PENDING, or how it ended at once
// (a name that no socket holds ends it quietly).
static enum attach_result attach_begin(struct fabric *fab, u32 p) {
  struct fabric_attach *a = &fab->attaches[p];
  struct sockaddr_un to;
  socklen_t tolen = fabric_addr(fab, &to, p, "control");
  a->fd = autobound_socket();
  if (a->fd < 0) {
    if (attach_logs(a))
      log_always(MOD_LIBSWITCHCORE, "Failed to bind UNIX attach socket: %s", strerror(errno));
    attach_finish(a, ATTACH_UNTRUSTED);
    return ATTACH_UNTRUSTED;
  }
  if (connect(a->fd, reinterpret_cast<struct sockaddr *>(&to), tolen) < 0) {
    int error = errno;
    if (error != ECONNREFUSED && attach_logs(a))
      log_always(MOD_LIBSWITCHCORE, "Fabric port #%u not attached to port #%u: %s", static_cast<u32>(fab->port), p,
                 strerror(error));
    attach_finish(a, ATTACH_UNTRUSTED);
    return ATTACH_UNTRUSTED;
  }
  if (sched_add_reader(fab->sched, a->fd, fabric_attach_cb, a) < 0) {
    attach_finish(a, ATTACH_UNTRUSTED);
    return ATTACH_UNTRUSTED;
  }
  attach_move(a, ATTACH_HOLDER);
  sched_add_timer(fab->sched, &a->timer, WAIT_SECONDS * 1000, fabric_attach_timeout);
  if (attach_transmit(a) < 0) {
    enum attach_result result = attach_unsendable(a);
    attach_finish(a, result);
    return result;
  }
  return ATTACH_PENDING;
}

// Read and act on one answer on the attach socket.
static enum attach_result attach_read(struct fabric_attach *a) {
  struct fabric_rx rx;
  if (fabric_read_msg(a->fd, &rx, &a->fab->log_own) < 0) {
    if (errno == EAGAIN)
      return ATTACH_PENDING;
    enum attach_result result = attach_untrusted(a, "its holder's answer failed", nullptr);
    attach_finish(a, result);
    return result;
  }
  enum attach_result result = attach_step(a, &rx);
  close_fds(rx.fds, rx.nfds);
  if (result != ATTACH_PENDING)
    attach_finish(a, result);
  return result;
}

namespace {

void fabric_attach_cb(void *argument, int) {
  auto *a = static_cast<struct fabric_attach *>(argument);
  struct fabric *fab = a->fab;
  fabric_hold(fab);
  attach_read(a);
  fabric_drop(fab);
}

void fabric_attach_timeout(struct timer *timer) {
  struct fabric_attach *a = container_of(timer, struct fabric_attach, timer);
  attach_untrusted(a, a->unsent ? "its holder's queue stayed full" : "its holder did not answer", nullptr);
  attach_finish(a, ATTACH_UNTRUSTED);
}

// Send the waiting attach datagram again, waiting a little for room in the
// holder's queue.
void fabric_attach_retry(struct timer *timer) {
  struct fabric_attach *a = container_of(timer, struct fabric_attach, retry);
  struct fabric *fab = a->fab;
  if (a->fd < 0 || !a->unsent)
    return;
  fabric_hold(fab);
  clock_update();
  const u32 deadline = clock_ms() + ATTACH_ROOM_MS;
  int rc = 1;
  struct pollfd room = {a->fd, POLLOUT, 0};
  while (rc == 1 && fabric_wait(&room, 1, deadline, &fab->sigmask) > 0)
    rc = attach_transmit(a);
  if (rc < 0)
    attach_finish(a, attach_unsendable(a));
  else if (rc == 1 && !timer_ispending(&a->retry))
    sched_add_timer(fab->sched, &a->retry, ATTACH_RETRY_MS, fabric_attach_retry);
  fabric_drop(fab);
}

void fabric_peer_exit_cb(void *argument, int) {
  auto *p = static_cast<struct fabric_port *>(argument);
  struct fabric *fab = p->fab;
  if (!fab)
    return;
  fabric_hold(fab);
  log_always(MOD_LIBSWITCHCORE, "Fabric port #%u lost port #%u", static_cast<u32>(fab->port), p->index);
  fabric_close_port(fab, p->index);
  fabric_drop(fab);
}

}  // namespace

void (*fabric_start_hook)(struct fabric *fab);

// The attaches to the lower ports at start-up, side by side, waited for
// here (the scheduler does not run yet) for at most START_WAIT_MS; those
// still waiting then go on from the event loop. -1 when a port of ours
// refused, or a signal came.
static int fabric_attach_lower(struct fabric *fab) {
  for (u32 p = 0; p < static_cast<u32>(fab->port); p++)
    attach_begin(fab, p);
  clock_update();
  const u32 deadline = clock_ms() + START_WAIT_MS;
  std::vector<struct pollfd> fds;
  std::vector<struct fabric_attach *> waiting;
  for (;;) {
    fds.clear();
    waiting.clear();
    for (u32 p = 0; p < static_cast<u32>(fab->port); p++)
      if (fab->attaches[p].fd >= 0) {
        short events = static_cast<short>(POLLIN | (fab->attaches[p].unsent ? POLLOUT : 0));
        fds.push_back({fab->attaches[p].fd, events, 0});
        waiting.push_back(&fab->attaches[p]);
      }
    if (fds.empty())
      return 0;
    if (fabric_start_hook)
      fabric_start_hook(fab);
    int n = fabric_wait(fds.data(), fds.size(), deadline, &fab->sigmask);
    if (n < 0 && errno == EINTR) {
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Fabric attach interrupted");
      return -1;
    }
    if (n <= 0)
      return 0;
    for (size_t i = 0; i < fds.size(); i++) {
      struct fabric_attach *a = waiting[i];
      // Room in the holder's queue: the waiting datagram goes now.
      if ((fds[i].revents & POLLOUT) && a->fd >= 0 && a->unsent && attach_transmit(a) < 0)
        attach_finish(a, attach_unsendable(a));
      if ((fds[i].revents & ~POLLOUT) && a->fd >= 0 && attach_read(a) == ATTACH_DENIED)
        return -1;
    }
  }
}

static bool fabric_name_bound(struct fabric *fab, u32 port) {
  struct sockaddr_un addr;
  socklen_t len = fabric_addr(fab, &addr, port, "control");
  if (fab->probefd < 0)
    return true;
  return connect(fab->probefd, reinterpret_cast<struct sockaddr *>(&addr), len) == 0 || errno != ECONNREFUSED;
}

// Every port number is held: count the holders that answer as processes of
// ours (a datagram that they refuse carries their credentials), waiting at
// most START_WAIT_MS for all. A probe that finds a holder's queue full goes
// when there is room.
static u32 fabric_count_members(struct fabric *fab) {
  std::vector<struct pollfd> fds;
  // A port number no one has: every member refuses it.
  struct fabric_msg probe = {FABRIC_SOCKET_REQUEST, fab->nports, 0, 0};
  auto send_probe = [&](int fd) { return send(fd, &probe, sizeof probe, MSG_DONTWAIT | MSG_NOSIGNAL); };
  for (u32 p = 0; p < fab->nports; p++) {
    struct sockaddr_un to;
    socklen_t len = fabric_addr(fab, &to, p, "control");
    int fd = autobound_socket();
    if (fd < 0)
      break;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&to), len) < 0) {
      close(fd);
      continue;
    }
    if (send_probe(fd) < 0) {
      if (send_full(errno))
        fds.push_back({fd, POLLOUT, 0});
      else
        close(fd);
      continue;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  u32 members = 0;
  clock_update();
  const u32 deadline = clock_ms() + START_WAIT_MS;
  while (!fds.empty()) {
    if (fabric_wait(fds.data(), fds.size(), deadline, &fab->sigmask) <= 0)
      break;
    for (size_t i = 0; i < fds.size();) {
      struct fabric_rx rx;
      bool done = false;
      if (fds[i].events == POLLOUT) {
        if (fds[i].revents && send_probe(fds[i].fd) >= 0)
          fds[i].events = POLLIN;
        else if (fds[i].revents && !send_full(errno))
          done = true;
      } else if (fds[i].revents && fabric_read_msg(fds[i].fd, &rx, &fab->log_strangers) >= 0) {
        close_fds(rx.fds, rx.nfds);
        members += cred_trusted(&rx);
        done = true;
      }
      fds[i].revents = 0;
      if (!done) {
        i++;
        continue;
      }
      close(fds[i].fd);
      fds[i] = fds.back();
      fds.pop_back();
    }
  }
  for (const struct pollfd &f : fds)
    close(f.fd);
  return members;
}

// Bind the control and request names of the first port number whose two
// names are both free. 0, or -1 after logging why none could be had.
static int fabric_bind_port(struct fabric *fab) {
  struct sockaddr_un addr;
  socklen_t len;
  for (u32 port = 0; port < fab->nports; port++) {
    if (fab->controlfd < 0)
      fab->controlfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fab->controlfd < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to create UNIX control socket: %s", strerror(errno));
      return -1;
    }
    len = fabric_addr(fab, &addr, port, "control");
    if (bind(fab->controlfd, reinterpret_cast<struct sockaddr *>(&addr), len) < 0) {
      if (errno == EADDRINUSE)
        continue;
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to bind UNIX control socket: %s", strerror(errno));
      return -1;
    }
    fab->requestfd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fab->requestfd < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to create UNIX request socket: %s", strerror(errno));
      return -1;
    }
    len = fabric_addr(fab, &addr, port, "request");
    if (bind(fab->requestfd, reinterpret_cast<struct sockaddr *>(&addr), len) == 0) {
      fab->port = static_cast<int>(port);
      return 0;
    }
    int error = errno;
    close(fab->requestfd);
    fab->requestfd = -1;
    if (error != EADDRINUSE) {
      log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to bind UNIX request socket: %s", strerror(error));
      return -1;
    }
    // Another process holds the request name of a free number: this number
    // is left to it, and its control name given back.
    log_always(MOD_LIBSWITCHCORE, "Fabric port #%u skipped: another process holds %c%.107s", port, '@',
               addr.sun_path + 1);
    close(fab->controlfd);
    fab->controlfd = -1;
  }
  log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to bind UNIX control socket: %s", strerror(EADDRINUSE));
  u32 members = fabric_count_members(fab);
  if (members < fab->nports) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE,
            "No switch fabric port is free: %u of %u port numbers are held by processes that are not fabric ports "
            "of this user",
            fab->nports - members, fab->nports);
    errno = EADDRNOTAVAIL;
  } else {
    errno = EADDRINUSE;
  }
  return -1;
}

struct fabric *fabric_create(struct sched *sched, struct mempool *packet_pool, const struct fabric_config *config) {
  struct fabric *fab = fabric_alloc(sched, packet_pool, config);
  if (!fab)
    return nullptr;
  int one = 1;
  int error = 0;
  if (sigprocmask(SIG_BLOCK, nullptr, &fab->sigmask) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to get signal mask: %s", strerror(errno));
    goto fail;
  }
  if (fabric_bind_port(fab) < 0) {
    error = errno;
    goto fail;
  }
  // The senders' credentials come with every datagram.
  setsockopt(fab->controlfd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  setsockopt(fab->requestfd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  fab->probefd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sched_add_reader(sched, fab->controlfd, fabric_control_cb, fab) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Failed to listen on UNIX control socket");
    goto fail;
  }
  log_msg(1, MOD_LIBSWITCHCORE, "Attached port #%d to switch fabric", fab->port);
  // A port of ours that refuses fails the attach; a name that a stranger
  // holds, or whose holder is silent, is left to the liveness timer.
  if (fabric_attach_lower(fab) < 0)
    goto fail;
  fab->started = true;
  sched_add_timer(sched, &fab->liveness, LIVENESS_MS, fabric_liveness_cb);
  return fab;
fail:
  fabric_release(fab);
  errno = error ? error : EPROTO;
  return nullptr;
}

struct fabric *fabric_create_local(struct sched *sched, struct mempool *packet_pool, const struct fabric_config *config,
                                   u32 port) {
  struct fabric *fab = fabric_alloc(sched, packet_pool, config);
  if (fab && port >= fab->nports) {
    fabric_release(fab);
    return nullptr;
  }
  if (fab)
    fab->port = static_cast<int>(port);
  return fab;
}

int fabric_join_local(struct fabric *a, struct fabric *b) {
  u32 pa = static_cast<u32>(a->port), pb = static_cast<u32>(b->port);
  int ra = -1, rb = -1, ea = -1, eb = -1;
  // Each port number must name a port of the other handle, and not its own.
  if (pa == pb || pb >= a->nports || pa >= b->nports) {
    errno = EINVAL;
    return -1;
  }
  if (fabric_open_send(a, pb, &ra) < 0)
    return -1;
  if (fabric_open_send(b, pa, &rb) < 0)
    goto fail;
  // Each receiving side keeps its copy of the event descriptor only when
  // its ring opened; a refused copy is closed here.
  ea = dup(a->ports[pb].sendfd);
  if (ea < 0 || fabric_open_recv(b, pa, a->bufsize, a->bufcount, a->poolfd, ra, ea) < 0)
    goto fail;
  ea = -1;
  eb = dup(b->ports[pa].sendfd);
  if (eb < 0 || fabric_open_recv(a, pb, b->bufsize, b->bufcount, b->poolfd, rb, eb) < 0)
    goto fail;
  close(ra);
  close(rb);
  return 0;
fail:
  for (int fd : {ra, rb, ea, eb})
    if (fd >= 0)
      close(fd);
  fabric_close_port(a, pb);
  fabric_close_port(b, pa);
  return -1;
}

u32 fabric_count_peers(const struct fabric *fab) {
  u32 n = 0;
  for (u32 i = 0; i < fab->nports; i++)
    n += fab->ports[i].fab != nullptr;
  return n;
}

// ---- Control socket ----

namespace {

// An Open with descriptors. The answer goes from the request socket, or to
// an attach socket (which takes datagrams only from the control socket it is
// connected to) from the control socket.
void serve_open(struct fabric *fab, struct fabric_rx *rx, bool attach) {
  u32 peer = rx->msg.port;
  // The sender holds that number now, so an earlier holder is gone (it may
  // have restarted before its exit was noticed): rings still open with it
  // are stale and closed as when a peer dies.
  if (fab->ports[peer].fab) {
    log_msg(1, MOD_LIBSWITCHCORE, "Fabric port #%u replaces a stale port #%u", static_cast<u32>(fab->port), peer);
    fabric_close_port(fab, peer);
  }
  int ringfd = -1;
  bool kept_event = false;
  if (fabric_open_recv(fab, peer, rx->msg.value, rx->msg.count, rx->fds[0], rx->fds[1], rx->fds[2]) < 0) {
    fabric_answer(fab, rx, FABRIC_REFUSED, static_cast<u32>(errno), nullptr, 0);
  } else {
    kept_event = true;
    if (fabric_open_send(fab, peer, &ringfd) < 0) {
      int error = errno;
      fabric_close_port(fab, peer);
      kept_event = false;  // closed with the port
      fabric_answer(fab, rx, FABRIC_REFUSED, static_cast<u32>(error), nullptr, 0);
    } else if (fabric_send_open(fab, peer, ringfd, attach ? fab->controlfd : fab->requestfd, &rx->from,
                                rx->fromlen) < 0) {
      fabric_close_port(fab, peer);
      kept_event = false;
    } else {
      watch_peer(fab, peer, rx);
    }
  }
  close(rx->fds[0]);
  close(rx->fds[1]);
  if (!kept_event)
    close(rx->fds[2]);
  if (ringfd >= 0)
    close(ringfd);
}

void fabric_control_cb(void *argument, int fd) {
  auto *fab = static_cast<struct fabric *>(argument);
  struct fabric_rx rx;
  if (fabric_read_msg(fd, &rx, &fab->log_strangers) < 0)
    return;
  int bad = peer_check(fab, &rx);
  if (bad) {
    fab->refused_msgs++;
    userver_log_limited(cred_trusted(&rx) ? &fab->log_own : &fab->log_strangers, MOD_LIBSWITCHCORE,
                        "Refused fabric command %u for port #%u from pid %d uid %d: %s", rx.msg.command, rx.msg.port,
                        rx.have_cred ? rx.cred.pid : -1, rx.have_cred ? static_cast<int>(rx.cred.uid) : -1,
                        strerror(bad));
    close_fds(rx.fds, rx.nfds);
    fabric_answer(fab, &rx, FABRIC_REFUSED, static_cast<u32>(bad), nullptr, 0);
    return;
  }
  switch (rx.msg.command) {
    case FABRIC_OPEN: {
      bool attach = attach_sender(fab, &rx);
      if (rx.nfds == 0) {
        // An attaching port learns who holds this name before it sends
        // any descriptor: the answer carries our credentials.
        fabric_answer(fab, &rx, FABRIC_OPEN, fab->bufsize, nullptr, 0, fab->bufcount);
        return;
      }
      if (rx.nfds < 3) {
        close_fds(rx.fds, rx.nfds);
        fabric_answer(fab, &rx, FABRIC_REFUSED, EBADMSG, nullptr, 0);
        return;
      }
      serve_open(fab, &rx, attach);
      return;
    }
    case FABRIC_CLOSE:
      close_fds(rx.fds, rx.nfds);
      fabric_close_port(fab, rx.msg.port);
      fabric_answer(fab, &rx, FABRIC_CLOSED, 0, nullptr, 0);
      return;
    case FABRIC_SOCKET_REQUEST: {
      close_fds(rx.fds, rx.nfds);
      struct fabric_socket *s = nullptr;
      auto *base = static_cast<struct fabric_socket *>(fab->sockets._buffer);
      for (u32 i = 0; i < array_length(&fab->sockets); i++)
        if (base[i].key == rx.msg.value)
          s = &base[i];
      if (s)
        fabric_answer(fab, &rx, FABRIC_SOCKET_REPLY, 0, s->fds, s->count);
      else
        fabric_answer(fab, &rx, FABRIC_REFUSED, ENOENT, nullptr, 0);
      return;
    }
    default:
      userver_log_limited(&fab->log_own, MOD_LIBSWITCHCORE, "Unknown fabric control command %u from port #%u",
                          rx.msg.command, rx.msg.port);
      close_fds(rx.fds, rx.nfds);
      return;
  }
}

// A port whose control name is no longer bound has gone (a process that
// exits never sends Close; its exit is seen at once when its process is
// watched): its rings are closed so that nothing more is sent to it and a
// new holder of the number can attach. Every lower port without rings whose
// name is bound is attached anew, each on its own.
void fabric_liveness_cb(struct timer *timer) {
  struct fabric *fab = container_of(timer, struct fabric, liveness);
  fabric_hold(fab);
  for (u32 i = 0; i < fab->nports; i++) {
    if (i == static_cast<u32>(fab->port))
      continue;
    struct fabric_port *p = &fab->ports[i];
    bool attaching = fab->attaches[i].fd >= 0;
    if (p->fab && !attaching) {
      if (!fabric_name_bound(fab, i)) {
        log_always(MOD_LIBSWITCHCORE, "Fabric port #%u lost port #%u", static_cast<u32>(fab->port), i);
        fabric_close_port(fab, i);
      }
    } else if (!p->fab && !attaching && i < static_cast<u32>(fab->port) && fab->controlfd >= 0 &&
               fabric_name_bound(fab, i)) {
      attach_begin(fab, i);
    }
  }
  if (fab->controlfd >= 0)
    sched_add_timer(fab->sched, &fab->liveness, LIVENESS_MS, fabric_liveness_cb);
  fabric_drop(fab);
}

int fabric_socket_cmp(const void *key, const void *element) {
  u32 a = *static_cast<const u32 *>(key);
  u32 b = static_cast<const struct fabric_socket *>(element)->key;
  return a < b ? -1 : a > b;
}

}  // namespace

// ---- Fabric sockets ----

int fabric_socket_open(struct fabric *fab, u32 ifindex, u32 cls, fabric_socket_fn callback, void *object,
                       const int *fds, u32 count) {
  char ifname[IF_NAMESIZE + 16];
  netif_name(ifindex, ifname);
  int error = 0;
  u32 key = ifindex | cls << 24;
  struct fabric_socket entry = {};
  struct fabric_socket *slot;
  if (count > FABRIC_MAX_FDS || cls > 255 || ifindex > 0xffffff) {
    error = E2BIG;
    goto fail;
  }
  if (array_grow(&fab->sockets, array_length(&fab->sockets) + 1) < 0) {
    error = ENOMEM;
    goto fail;
  }
  entry.key = key;
  entry.count = count;
  for (u32 i = 0; i < FABRIC_MAX_FDS; i++)
    entry.fds[i] = i < count ? fds[i] : -1;
  entry.callback = callback;
  entry.object = object;
  slot = static_cast<struct fabric_socket *>(binsert(&entry, fab->sockets._buffer, array_length(&fab->sockets),
                                                     sizeof entry, fabric_socket_cmp));
  if (!slot) {
    error = EEXIST;
    goto fail;
  }
  *slot = entry;
  fab->sockets.length++;
  log_msg(2, MOD_LIBSWITCHCORE, "Opened fabric socket for %s/%u on port #%u", ifname, cls,
          static_cast<u32>(fab->port));
  return 0;
fail:
  log_always(MOD_LIBSWITCHCORE, "Failed to open fabric socket for %s/%u: %s", ifname, cls, strerror(error));
  errno = error;
  return -1;
}

void fabric_socket_close(struct fabric *fab, u32 ifindex, u32 cls) {
  u32 key = ifindex | cls << 24;
  auto *base = static_cast<struct fabric_socket *>(fab->sockets._buffer);
  u32 n = array_length(&fab->sockets);
  for (u32 i = 0; i < n; i++) {
    if (base[i].key != key)
      continue;
    bremove(i, base, n, sizeof *base);
    fab->sockets.length--;
    char ifname[IF_NAMESIZE + 16];
    netif_name(ifindex, ifname);
    log_msg(2, MOD_LIBSWITCHCORE, "Closed fabric socket for %s/%u on port #%u", ifname, cls,
            static_cast<u32>(fab->port));
    return;
  }
}

// The request goes from a socket of its own, connected to the other port's
// control socket, so that no one else can answer it or fill its queue; the
// answer must come from a process of ours and carry the request's key (an
// answer to an earlier request is dropped). The wait holds the caller for
// at most REQUEST_WAIT_MS.
int fabric_socket_request(struct fabric *fab, u32 port, u32 ifindex, u32 cls, int *fds, u32 max) {
  if (port >= fab->nports || port == static_cast<u32>(fab->port) || fab->controlfd < 0) {
    errno = EINVAL;
    return -1;
  }
  struct sockaddr_un addr;
  fabric_addr(fab, &addr, port, "control");
  if (++fab->request_key == 0)
    fab->request_key = 1;
  const u32 key = fab->request_key;
  struct fabric_msg msg = {FABRIC_SOCKET_REQUEST, static_cast<u32>(fab->port), ifindex | cls << 24, key};
  int fd = fabric_connect_port(fab, port);
  if (fd < 0) {
    int error = errno;
    log_always(MOD_LIBSWITCHCORE, "Failed to send data to %c%.107s: %s", '@', addr.sun_path + 1, strerror(error));
    errno = error;
    return -1;
  }
  struct fabric_rx rx;
  clock_update();
  const u32 deadline = clock_ms() + REQUEST_WAIT_MS;
  // A full queue at the other port is no refusal: the request goes again
  // when there is room, within the same wait.
  while (fabric_send_msg(fd, &addr, 0, &msg, nullptr, 0, true) < 0) {
    int error = errno;
    struct pollfd room = {fd, POLLOUT, 0};
    int n = send_full(error) ? fabric_wait(&room, 1, deadline, &fab->sigmask) : -1;
    if (n > 0)
      continue;
    if (n < 0 && send_full(error))
      error = errno;
    if (send_full(error) || error == EINTR)
      log_always(MOD_LIBSWITCHCORE, "Failed to send data to %c%.107s: %s", '@', addr.sun_path + 1,
                 strerror(error));
    close(fd);
    errno = error;
    return -1;
  }
  for (;;) {
    struct pollfd wait = {fd, POLLIN, 0};
    int n = fabric_wait(&wait, 1, deadline, &fab->sigmask);
    if (n <= 0) {
      int error = n == 0 ? EAGAIN : errno;
      log_always(MOD_LIBSWITCHCORE, "Failed to read data from UNIX socket: %s", strerror(error));
      close(fd);
      errno = error;
      return -1;
    }
    if (fabric_read_msg(fd, &rx) < 0)
      continue;
    if (cred_trusted(&rx) && rx.msg.count == key)
      break;
    close_fds(rx.fds, rx.nfds);
  }
  close(fd);
  int error = EPROTO;
  if (rx.msg.command == FABRIC_REFUSED) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Fabric port #%u request denied: %s", port,
            strerror(static_cast<int>(rx.msg.value)));
    error = static_cast<int>(rx.msg.value);
  } else if (rx.msg.command != FABRIC_SOCKET_REPLY) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Unexpected fabric command from %c%.107s got %u expected %u", '@',
            addr.sun_path + 1, rx.msg.command, 5u);
  } else if (rx.msg.port != port) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBSWITCHCORE, "Unexpected fabric port from %c%.107s got %u expected %u", '@',
            addr.sun_path + 1, rx.msg.port, port);
  } else {
    u32 n = rx.nfds < max ? rx.nfds : max;
    for (u32 i = 0; i < n; i++)
      fds[i] = rx.fds[i];
    close_fds(rx.fds + n, rx.nfds - n);
    return static_cast<int>(n);
  }
  close_fds(rx.fds, rx.nfds);
  errno = error;
  return -1;
}

u32 fabric_dump_ports(const struct fabric *fab, struct fabric_port_stats *records, u32 max) {
  u32 n = 0;
  for (u32 i = 0; i < fab->nports; i++) {
    const struct fabric_port *p = &fab->ports[i];
    if (!p->fab)
      continue;
    if (n < max) {
      struct fabric_port_stats *r = &records[n];
      memset(r, 0, sizeof *r);
      r->port = static_cast<u8>(fab->port);
      r->peer = static_cast<u8>(i);
      r->ring_slots = static_cast<u16>(fab->slots);
      r->batch = static_cast<u16>(fab->batch);
      r->buffer_size = static_cast<u16>(p->peer_bufsize);
      r->buffer_count = p->peer_count;
      memcpy(&r->rx_packets, p->counters, sizeof p->counters);
    }
    n++;
  }
  return n;
}

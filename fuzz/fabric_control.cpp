// A member's start-up against a model of port 0 and strangers that flood.
// Port 0 is a datagram socket of this harness bound to port 0's control
// name: it reads one datagram at a time when the input says so and answers
// the member's (those with this process's credentials) correctly, twice,
// with a refusal, wrongly, late or never. Strangers are sockets that send
// with the credentials of another user (uid 65534, which root may claim):
// they fill port 0's queue and the member's own queues and never read. The
// input moves the model and the strangers before the start, within the
// start-up's wait for port 0 (through fabric_start_hook) and between passes
// of the member's event loop after it, the clock moved on as it says.
//
// Invariants: the start-up fails only when port 0 answered other than once
// and correctly (a refusal of a port of ours); a full queue never ends it.
// Nothing ever reaches a stranger. A member that started is joined with
// port 0 once port 0 answers correctly and the strangers stop, within a
// bounded number of passes and liveness periods.
//
// Input: a count byte (steps run before the start), then steps of an
// opcode byte and, for some, an argument byte:
//   0: the strangers fill port 0's queue
//   1: port 0 reads one datagram (a slot frees); the member's are kept
//   2: port 0 answers the oldest kept datagram correctly
//   3: ... twice
//   4: ... with Refused (errno = argument)
//   5: ... wrongly (argument: another command, another port number, other
//      descriptors)
//   6: ... never (it is dropped)
//   7: strangers write to the member (argument: fill its control queue,
//      fill its request queue, an Open with descriptors claiming port 0,
//      a socket request)
//   8: time passes: 5 x (argument + 1) ms, then a pass
//   9: a pass of the member's event loop
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fabric/fabric.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "mempool.h"
#include "packet.h"
#include "scheduler.h"

namespace {

using pvfuzz::advance_clock;
using pvfuzz::fail;

constexpr u32 BUFSIZE = 256;
constexpr u32 BUFCOUNT = 64;
constexpr u32 SLOTS = 16;
constexpr u32 PORTS = 2;
constexpr int STRANGERS = 3;
constexpr uid_t STRANGER_UID = 65534;
constexpr size_t MAX_STEPS = 256;

struct sched *loop;
struct mempool *pool;
// Port 0's descriptors as a port of ours sends them with its Open.
int model_pool = -1, model_ring = -1, model_event = -1;

// A datagram of the member that port 0 read and has not answered yet.
struct kept {
  struct fabric_msg msg;
  u32 nfds;
  struct sockaddr_un from;
  socklen_t fromlen;
};

struct world {
  std::string name;
  int port0 = -1;                 // the model's socket, bound to port 0's control name
  int strangers[STRANGERS] = {-1, -1, -1};
  std::deque<kept> pending;       // the member's datagrams read, oldest first
  bool broke = false;             // port 0 answered other than once and correctly
  struct fabric *member = nullptr;
  pvfuzz::Input *in = nullptr;
  size_t steps = 0;
};
world *current;

void quiet(int, const char *, int, const char *, ...) {}

socklen_t abstract(const std::string &name, struct sockaddr_un *a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  memcpy(a->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
}

int sealed_memfd(size_t size) {
  int fd = memfd_create("model", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) < 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) < 0)
    fail("cannot make the model's memory: %s", strerror(errno));
  return fd;
}

// The queue length of the datagram sockets made while it is set (the
// shared set-up raises it for the control socket): short, so that a flood
// fills a queue within a few sends, as on a host with the default.
constexpr const char *QLEN = "/proc/sys/net/unix/max_dgram_qlen";
char shared_length[16] = "512";

void set_queue_length(const char *length) {
  int fd = open(QLEN, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!write(fd, length, strlen(length));
    close(fd);
  }
}

void setup() {
  static bool done;
  if (done)
    return;
  done = true;
  pvfuzz::setup_process();
  log_output = quiet;
  if (int fd = open(QLEN, O_RDONLY | O_CLOEXEC); fd >= 0) {
    ssize_t n = read(fd, shared_length, sizeof shared_length - 1);
    shared_length[n > 0 ? n : 0] = '\0';
    close(fd);
  }
  loop = sched_new();
  struct packet_pool_config pc = {BUFSIZE, 32, 0, 128, BUFCOUNT, PACKET_POOL_SHARED};
  pool = packet_pool_new(&pc);
  if (!loop || !pool)
    fail("set-up failed");
  model_pool = sealed_memfd(static_cast<size_t>(BUFSIZE) * BUFCOUNT);
  model_ring = sealed_memfd(fabric_ring_size(SLOTS));
  model_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// One datagram; creds NULL sends none (the kernel then adds this process's
// own when the receiver asks for them).
ssize_t send_dgram(int fd, const struct sockaddr_un *to, socklen_t tolen, const struct fabric_msg &msg,
                   const int *fds, u32 nfds, const struct ucred *creds) {
  struct iovec iov = {const_cast<struct fabric_msg *>(&msg), sizeof msg};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3) + CMSG_SPACE(sizeof(struct ucred))] = {};
  struct msghdr mh = {};
  mh.msg_name = const_cast<struct sockaddr_un *>(to);
  mh.msg_namelen = tolen;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (nfds || creds) {
    mh.msg_control = control;
    mh.msg_controllen = (nfds ? CMSG_SPACE(sizeof(int) * nfds) : 0) + (creds ? CMSG_SPACE(sizeof *creds) : 0);
    struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
    if (nfds) {
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
      memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
      c = CMSG_NXTHDR(&mh, c);
    }
    if (creds) {
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_CREDENTIALS;
      c->cmsg_len = CMSG_LEN(sizeof *creds);
      memcpy(CMSG_DATA(c), creds, sizeof *creds);
    }
  }
  return sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
}

struct ucred stranger_creds() { return {getpid(), STRANGER_UID, STRANGER_UID}; }

// The strangers send to name until its queue is full (bounded).
void flood(world &w, const std::string &name, const struct fabric_msg &msg, bool with_fds = false) {
  struct sockaddr_un to;
  socklen_t len = abstract(name, &to);
  struct ucred creds = stranger_creds();
  int fds[3] = {model_pool, model_ring, model_event};
  for (int s = 0; s < STRANGERS; s++)
    for (int i = 0; i < 64; i++)
      if (send_dgram(w.strangers[s], &to, len, msg, fds, with_fds ? 3 : 0, &creds) < 0)
        break;
}

// Port 0 reads one datagram: the member's are kept, descriptors closed.
void model_read(world &w) {
  kept k = {};
  struct iovec iov = {&k.msg, sizeof k.msg};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8) + CMSG_SPACE(sizeof(struct ucred))];
  struct msghdr mh = {};
  mh.msg_name = &k.from;
  mh.msg_namelen = sizeof k.from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t n = recvmsg(w.port0, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0)
    return;
  k.fromlen = mh.msg_namelen;
  bool ours = false;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET)
      continue;
    if (c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; i++) {
        int f;
        memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
        close(f);
        k.nfds++;
      }
    } else if (c->cmsg_type == SCM_CREDENTIALS) {
      struct ucred cr;
      memcpy(&cr, CMSG_DATA(c), sizeof cr);
      ours = cr.uid == geteuid();
    }
  }
  if (ours && n == sizeof k.msg)
    w.pending.push_back(k);
}

// Port 0's answer to a kept datagram: how a port of ours answers it, or a
// variation of it (which breaks the protocol).
void model_answer(world &w, int how, u8 arg) {
  if (w.pending.empty())
    return;
  kept k = w.pending.front();
  w.pending.pop_front();
  struct fabric_msg answer = {FABRIC_OPEN, 0, BUFSIZE, BUFCOUNT};
  int fds[3] = {model_pool, model_ring, model_event};
  u32 nfds = k.nfds >= 3 ? 3 : 0;  // the hello gets none, the Open with descriptors port 0's
  int copies = 1;
  switch (how) {
    case 2:
      break;
    case 3:
      copies = 2;
      w.broke = true;
      break;
    case 4:
      answer = {FABRIC_REFUSED, 0, arg, 0};
      nfds = 0;
      w.broke = true;
      break;
    case 5:
      if (arg % 3 == 0)
        answer.command = 1 + arg / 3 % 5;
      else if (arg % 3 == 1)
        answer.port = 1 + arg / 3 % 4;
      else
        nfds = nfds ? arg / 3 % 3 : 1 + arg / 3 % 3;
      w.broke = true;
      break;
    default:
      return;  // never answered
  }
  if (k.msg.command != FABRIC_OPEN) {
    // Not an attach step: a port of ours refuses a stray command it gets.
    answer = {FABRIC_REFUSED, 0, EPERM, 0};
    nfds = 0;
  }
  for (int i = 0; i < copies; i++)
    send_dgram(w.port0, &k.from, k.fromlen, answer, fds, nfds, nullptr);
}

void pass(struct sched *s) {
  static struct timer stop;
  if (!timer_ispending(&stop))
    sched_add_timer(s, &stop, 0, [](struct timer *) { sched_stop(loop); });
  sched_run(s);
}

void member_writes(world &w, u8 arg) {
  std::string control = w.name + "1.control", request = w.name + "1.request";
  switch (arg % 4) {
    case 0:
      flood(w, control, {FABRIC_OPEN, 0, BUFSIZE, BUFCOUNT});
      break;
    case 1:
      flood(w, request, {FABRIC_OPEN, 0, BUFSIZE, BUFCOUNT});
      break;
    case 2:
      flood(w, control, {FABRIC_OPEN, 0, BUFSIZE, BUFCOUNT}, true);
      break;
    default:
      flood(w, control, {FABRIC_SOCKET_REQUEST, 0, 5, 1});
      break;
  }
}

// One step of the input: its opcode, or -1 at the end.
int step(world &w, bool started) {
  if (w.in->empty() || w.steps >= MAX_STEPS)
    return -1;
  w.steps++;
  u8 op = w.in->u8v() % 10;
  switch (op) {
    case 0:
      flood(w, w.name + "0.control", {FABRIC_OPEN, 1, BUFSIZE, BUFCOUNT});
      break;
    case 1:
      model_read(w);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      model_answer(w, op, op >= 4 ? w.in->u8v() : 0);
      break;
    case 7:
      member_writes(w, w.in->u8v());
      break;
    case 8:
      advance_clock(5 * (w.in->u8v() + 1u));
      if (started)
        pass(loop);
      break;
    default:
      if (started)
        pass(loop);
      break;
  }
  return op;
}

// Within the start-up's wait: steps until the member has something to act
// on; a pass step, or the end of the input, ends the wait (the rest of it
// skipped, so that nothing waits in real time).
void start_hook(struct fabric *fab) {
  world &w = *current;
  for (;;) {
    std::vector<struct pollfd> fds;
    for (u32 p = 0; p < static_cast<u32>(fab->port); p++)
      if (fab->attaches[p].fd >= 0)
        fds.push_back({fab->attaches[p].fd, static_cast<short>(POLLIN | (fab->attaches[p].unsent ? POLLOUT : 0)), 0});
    if (fds.empty() || poll(fds.data(), fds.size(), 0) != 0)
      return;
    int op = step(w, false);
    if (op >= 0 && op != 9)
      continue;
    advance_clock(1000);
    return;
  }
}

// Nothing reached a stranger.
void check_strangers(world &w) {
  for (int s : w.strangers) {
    char b[64];
    if (recv(s, b, sizeof b, MSG_DONTWAIT) >= 0)
      fail("a stranger received a datagram");
  }
}

void teardown(world &w) {
  fabric_release(w.member);
  for (int i = 0; i < 8; i++)
    pass(loop);  // the timers of the released handle are gone
  if (w.port0 >= 0) {
    w.pending.clear();
    for (;;) {
      kept k;
      struct iovec iov = {&k.msg, sizeof k.msg};
      alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8) + CMSG_SPACE(sizeof(struct ucred))];
      struct msghdr mh = {};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      if (recvmsg(w.port0, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) < 0)
        break;
      for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
          for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); i++) {
            int f;
            memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
            close(f);
          }
    }
    close(w.port0);
  }
  for (int s : w.strangers)
    if (s >= 0)
      close(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  static unsigned serial;
  pvfuzz::Input in(data, size);
  world w;
  w.in = &in;
  w.name = "fzc" + std::to_string(getpid()) + "n" + std::to_string(serial++) + "x";
  // Port 0 and the strangers; the member's sockets too get short queues.
  set_queue_length("10");
  int one = 1;
  struct sockaddr_un a;
  socklen_t alen = abstract(w.name + "0.control", &a);
  w.port0 = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (w.port0 < 0 || bind(w.port0, reinterpret_cast<struct sockaddr *>(&a), alen) < 0 ||
      setsockopt(w.port0, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0)
    fail("cannot bind port 0's model: %s", strerror(errno));
  const sa_family_t family = AF_UNIX;
  for (int &s : w.strangers) {
    s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<const struct sockaddr *>(&family), sizeof family) < 0)
      fail("cannot make a stranger: %s", strerror(errno));
  }
  // Claiming another user's credentials takes root; without it the
  // strangers' datagrams would count as ours.
  const bool strangers_act = geteuid() == 0;
  if (!strangers_act)
    in = pvfuzz::Input(nullptr, 0);

  u8 before = in.u8v() % 16;
  for (u8 i = 0; i < before && step(w, false) >= 0; i++) {
  }
  struct fabric_config c = {};
  snprintf(c.name, sizeof c.name, "%s", w.name.c_str());
  c.slots = SLOTS;
  c.batch = 32;
  c.ports = PORTS;
  current = &w;
  fabric_start_hook = start_hook;
  w.member = fabric_create(loop, pool, &c);
  fabric_start_hook = nullptr;
  set_queue_length(shared_length);
  if (!w.member) {
    if (!w.broke)
      fail("the start-up ended without a refusal of port 0");
    teardown(w);
    return 0;
  }
  if (fabric_getport(w.member) != 1)
    fail("the member took port %d", fabric_getport(w.member));
  while (step(w, true) >= 0) {
  }
  check_strangers(w);
  // Port 0 now answers every datagram correctly and the strangers are
  // still: the member joins within a bounded number of liveness periods.
  for (int round = 0; round < 64 && fabric_count_peers(w.member) == 0; round++) {
    for (int i = 0; i < 32; i++)
      model_read(w);
    while (!w.pending.empty())
      model_answer(w, 2, 0);
    pass(loop);
    advance_clock(round % 8 == 7 ? 1000 : 10);
    pass(loop);
  }
  if (fabric_count_peers(w.member) != 1)
    fail("the member never joined port 0");
  check_strangers(w);
  teardown(w);
  return 0;
}

#include "utility/proc_watch.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "basetypes.h"

namespace {

// Where the filter finds its fields in a connector message: the netlink
// header, the connector header and the process event right after it.
constexpr u32 NL_TYPE = offsetof(struct nlmsghdr, nlmsg_type);
constexpr u32 NL_PORT = offsetof(struct nlmsghdr, nlmsg_pid);
constexpr u32 CN_AT = NLMSG_LENGTH(0);
constexpr u32 CN_IDX = CN_AT + offsetof(struct cn_msg, id) + offsetof(struct cb_id, idx);
constexpr u32 CN_VAL = CN_AT + offsetof(struct cn_msg, id) + offsetof(struct cb_id, val);
constexpr u32 EV_AT = CN_AT + sizeof(struct cn_msg);
constexpr u32 EV_WHAT = EV_AT + offsetof(struct proc_event, what);
constexpr u32 EV_EXIT_PID = EV_AT + offsetof(struct proc_event, event_data.exit.process_pid);
static_assert(NL_TYPE == 4 && NL_PORT == 12);
static_assert(CN_AT == 16 && sizeof(struct cn_msg) == 20);
static_assert(CN_IDX == 16 && CN_VAL == 20);
static_assert(EV_WHAT == 36 && EV_EXIT_PID == 52);

// The subscription: netlink header, connector header and the 32-bit
// operation, 40 bytes in one write.
constexpr u32 PROC_WATCH_REQUEST_SIZE = NLMSG_LENGTH(sizeof(struct cn_msg) + sizeof(u32));
static_assert(PROC_WATCH_REQUEST_SIZE == 40);

constexpr u32 PROC_WATCH_FILTER_LENGTH = 14;

// Accept the whole message when every test holds, else drop it. Classic
// filters load half words and words in network order, so each constant is
// the host value as those bytes read big-endian.
void proc_watch_filter(struct sock_filter (&code)[PROC_WATCH_FILTER_LENGTH], pid_t pid) {
  constexpr u8 LDH = BPF_LD | BPF_H | BPF_ABS, LDW = BPF_LD | BPF_W | BPF_ABS, JEQ = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr u8 RET = BPF_RET | BPF_K;
  // Instruction 12 accepts, 13 drops; each test jumps to 13 when it fails.
  const struct sock_filter program[PROC_WATCH_FILTER_LENGTH] = {
      BPF_STMT(LDH, NL_TYPE),
      BPF_JUMP(JEQ, htons(NLMSG_DONE), 0, 11),
      BPF_STMT(LDW, NL_PORT),
      BPF_JUMP(JEQ, htonl(0), 0, 9),
      BPF_STMT(LDW, CN_IDX),
      BPF_JUMP(JEQ, htonl(CN_IDX_PROC), 0, 7),
      BPF_STMT(LDW, CN_VAL),
      BPF_JUMP(JEQ, htonl(CN_VAL_PROC), 0, 5),
      BPF_STMT(LDW, EV_WHAT),
      BPF_JUMP(JEQ, htonl(proc_event::PROC_EVENT_EXIT), 0, 3),
      BPF_STMT(LDW, EV_EXIT_PID),
      BPF_JUMP(JEQ, htonl(static_cast<u32>(pid)), 0, 1),
      BPF_STMT(RET, 0xffffffffu),
      BPF_STMT(RET, 0),
  };
  memcpy(code, program, sizeof program);
}

int proc_watch_open(int fd, pid_t pid) {
  struct sock_filter code[PROC_WATCH_FILTER_LENGTH];
  proc_watch_filter(code, pid);
  struct sock_fprog program = {PROC_WATCH_FILTER_LENGTH, code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) < 0)
    return -1;
  struct sockaddr_nl local = {};
  local.nl_family = AF_NETLINK;
  local.nl_groups = CN_IDX_PROC;
  local.nl_pid = 0;
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0)
    return -1;
  u8 request[PROC_WATCH_REQUEST_SIZE] = {};
  struct nlmsghdr nl = {};
  nl.nlmsg_len = PROC_WATCH_REQUEST_SIZE;
  nl.nlmsg_type = NLMSG_DONE;
  struct cn_msg cn = {};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.len = sizeof(u32);
  const u32 op = PROC_CN_MCAST_LISTEN;
  memcpy(request, &nl, sizeof nl);
  memcpy(request + CN_AT, &cn, sizeof cn);
  memcpy(request + EV_AT, &op, sizeof op);
  ssize_t n;
  do
    n = write(fd, &request, sizeof request);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return -1;
  if (n != static_cast<ssize_t>(sizeof request)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

int proc_watch_exit(pid_t pid) {
  if (pid < 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0)
    return -1;
  if (proc_watch_open(fd, pid) < 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

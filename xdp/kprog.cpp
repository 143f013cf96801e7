/*
 * Drives the kernel's BPF and XDP interfaces directly, through bpf(2) and a route netlink socket.
 * Maps are opened first, because loading a program writes their descriptors into a copy of its
 * instructions; the descriptor of the loaded program then goes to the attach call, which binds it
 * to an interface. Device maps are searched and filled slot by slot with interface indexes. The
 * state kept in user space is the descriptor in a map definition, the rest lives in the kernel.
 * Failure paths preserve errno across cleanup, since it carries the reason to the caller.
 */
#include "xdp/kprog.h"

#include <linux/bpf.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netif.h"

namespace {

// bpf(2) commands.
enum kprog_cmd : int {
  KPROG_CMD_MAP_CREATE = 0,
  KPROG_CMD_MAP_LOOKUP = 1,
  KPROG_CMD_MAP_UPDATE = 2,
  KPROG_CMD_MAP_DELETE = 3,
  KPROG_CMD_MAP_NEXT_KEY = 4,
  KPROG_CMD_PROG_LOAD = 5,
  KPROG_CMD_OBJ_PIN = 6,
  KPROG_CMD_OBJ_GET = 7,
  KPROG_CMD_OBJ_GET_INFO = 15,
};
// Taking both sides as int lets enumerators of two different enum types be compared without mixing
// the types.
constexpr bool same(int a, int b) { return a == b; }
// The build stops here if a number differs from the kernel header's.
static_assert(same(KPROG_CMD_MAP_CREATE, BPF_MAP_CREATE) && same(KPROG_CMD_MAP_LOOKUP, BPF_MAP_LOOKUP_ELEM) &&
              same(KPROG_CMD_MAP_UPDATE, BPF_MAP_UPDATE_ELEM) && same(KPROG_CMD_MAP_DELETE, BPF_MAP_DELETE_ELEM) &&
              same(KPROG_CMD_MAP_NEXT_KEY, BPF_MAP_GET_NEXT_KEY) && same(KPROG_CMD_PROG_LOAD, BPF_PROG_LOAD) &&
              same(KPROG_CMD_OBJ_PIN, BPF_OBJ_PIN) && same(KPROG_CMD_OBJ_GET, BPF_OBJ_GET) &&
              same(KPROG_CMD_OBJ_GET_INFO, BPF_OBJ_GET_INFO_BY_FD));
static_assert(same(KPROG_MAP_HASH, BPF_MAP_TYPE_HASH) && same(KPROG_MAP_ARRAY, BPF_MAP_TYPE_ARRAY) &&
              same(KPROG_MAP_DEVMAP, BPF_MAP_TYPE_DEVMAP) && same(KPROG_MAP_XSKMAP, BPF_MAP_TYPE_XSKMAP));
static_assert(same(KPROG_PROG_XDP, BPF_PROG_TYPE_XDP));
static_assert(KPROG_XDP_UPDATE_IF_NOEXIST == XDP_FLAGS_UPDATE_IF_NOEXIST && KPROG_XDP_SKB_MODE == XDP_FLAGS_SKB_MODE &&
              KPROG_XDP_DRV_MODE == XDP_FLAGS_DRV_MODE && KPROG_XDP_HW_MODE == XDP_FLAGS_HW_MODE);
static_assert(same(KPROG_XDP_ATTACHED_DRV, XDP_ATTACHED_DRV) && same(KPROG_XDP_ATTACHED_SKB, XDP_ATTACHED_SKB) &&
              same(KPROG_XDP_ATTACHED_HW, XDP_ATTACHED_HW) && same(KPROG_XDP_ATTACHED_MULTI, XDP_ATTACHED_MULTI));

// The attribute block of the commands, 120 bytes, zeroed before use.
constexpr u32 KPROG_ATTR_SIZE = 120;
// Each structure lays out the leading fields of one group of commands as the kernel expects them;
// fields not named here stay zero.
union kprog_attr {
  struct {  // map create
    u32 map_type;
    u32 key_size;
    u32 value_size;
    u32 max_entries;
    u32 map_flags;
  } create;
  struct {  // element commands
    u32 map_fd;
    // Fills bytes 4 to 7, because the kernel aligns the 64-bit key to 8 bytes.
    u32 pad;
    u64 key;
    u64 value;  // value, or the next-key buffer
    u64 flags;
  } elem;
  struct {  // program load
    u32 prog_type;
    u32 insn_cnt;
    u64 insns;
    u64 license;
    u32 log_level;
    u32 log_size;
    u64 log_buf;
  } load;
  struct {  // pin and get
    u64 pathname;
    u32 bpf_fd;
    u32 file_flags;
  } obj;
  struct {  // object information
    u32 bpf_fd;
    u32 info_len;
    u64 info;
  } info;
  // Sets the size of the union: the largest structure, for program load, takes 40 bytes, and the
  // other 80 are passed as zeros.
  u8 bytes[KPROG_ATTR_SIZE];
};
static_assert(sizeof(union kprog_attr) == KPROG_ATTR_SIZE);
// These checks tie the fields to the offsets of the kernel's own union, so a field inserted or
// moved above fails at build time and not as a strange EINVAL.
static_assert(offsetof(union kprog_attr, create.max_entries) == offsetof(union bpf_attr, max_entries));
static_assert(offsetof(union kprog_attr, create.map_flags) == offsetof(union bpf_attr, map_flags));
static_assert(offsetof(union kprog_attr, elem.key) == offsetof(union bpf_attr, key));
static_assert(offsetof(union kprog_attr, elem.value) == offsetof(union bpf_attr, value));
static_assert(offsetof(union kprog_attr, elem.flags) == offsetof(union bpf_attr, flags));
static_assert(offsetof(union kprog_attr, load.insns) == offsetof(union bpf_attr, insns));
static_assert(offsetof(union kprog_attr, load.license) == offsetof(union bpf_attr, license));
static_assert(offsetof(union kprog_attr, load.log_level) == offsetof(union bpf_attr, log_level));
static_assert(offsetof(union kprog_attr, load.log_size) == offsetof(union bpf_attr, log_size));
static_assert(offsetof(union kprog_attr, load.log_buf) == offsetof(union bpf_attr, log_buf));
static_assert(offsetof(union kprog_attr, obj.bpf_fd) == offsetof(union bpf_attr, bpf_fd));
static_assert(offsetof(union kprog_attr, info.info_len) == offsetof(union bpf_attr, info.info_len));
static_assert(offsetof(union kprog_attr, info.info) == offsetof(union bpf_attr, info.info));
static_assert(sizeof(struct kprog_insn) == sizeof(struct bpf_insn));
static_assert(offsetof(struct bpf_map_info, key_size) == offsetof(struct kprog_map_info, key_size));
static_assert(offsetof(struct bpf_map_info, value_size) == offsetof(struct kprog_map_info, value_size));
static_assert(offsetof(struct bpf_map_info, max_entries) == offsetof(struct kprog_map_info, max_entries));
static_assert(offsetof(struct bpf_prog_info, jited_prog_len) == KPROG_PROG_INFO_JITED_LEN);
static_assert(offsetof(struct bpf_prog_info, id) == KPROG_PROG_INFO_ID);
static_assert(sizeof(struct bpf_prog_info) >= KPROG_PROG_INFO_SIZE);

// Going through uintptr_t widens a 32-bit address with zeros, the form in which the kernel takes
// user pointers.
u64 ptr(const void *p) { return static_cast<u64>(reinterpret_cast<uintptr_t>(p)); }

// The size passed is the full block. A kernel that knows fewer bytes accepts it as long as the
// rest are zero, and unused fields of a command must be zero too, so callers clear the block
// before filling it.
int sys_bpf(int cmd, union kprog_attr *attr) {
  return static_cast<int>(syscall(__NR_bpf, cmd, attr, KPROG_ATTR_SIZE));
}

// The value field has a different role per command: output for a lookup, input for an update, the
// next key's buffer for a key walk, null for a delete. The kernel writes through it for lookups
// and walks despite the const in the signature.
int elem_cmd(int cmd, int fd, const void *key, const void *value, u64 flags) {
  union kprog_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.elem.map_fd = static_cast<u32>(fd);
  attr.elem.key = ptr(key);
  attr.elem.value = ptr(value);
  attr.elem.flags = flags;
  return sys_bpf(cmd, &attr);
}

// The pin path of a definition that asks for one, else false.
bool pin_path(const struct kprog_map_def *def, char (&path)[KPROG_PIN_PATH_MAX + 1]) {
  if (!(def->flags & KPROG_MAP_PIN) || def->name[0] == '\0')
    return false;
  int n = snprintf(path, sizeof path, KPROG_PIN_FORMAT, def->name);
  // snprintf returns the length it needed, so a result of sizeof path or more means the path was
  // cut. A cut path is refused, as it could name another file to unlink or pin.
  return n > 0 && static_cast<size_t>(n) < sizeof path;
}

// Key and value sizes of a device map, and its entry count.
int devmap_check(int fd, u32 *max_entries) {
  struct kprog_map_info info;
  memset(&info, 0, sizeof info);
  if (kprog_obj_get_info(fd, &info, sizeof info) < 0)
    return -1;
  // The callers read and write keys and values as single u32 variables; a map with 8-byte values
  // would make a lookup write past them.
  if (info.key_size != 4 || info.value_size != 4) {
    errno = EOPNOTSUPP;
    return -1;
  }
  *max_entries = info.max_entries;
  return 0;
}

// close may set errno itself, which would hide the failure that led here.
void close_keep_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

// ---- bpf(2) commands ----

int kprog_map_create(u32 type, u32 key_size, u32 value_size, u32 max_entries) {
  // No map flags are set. The new descriptor belongs to the caller.
  union kprog_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.create.map_type = type;
  attr.create.key_size = key_size;
  attr.create.value_size = value_size;
  attr.create.max_entries = max_entries;
  return sys_bpf(KPROG_CMD_MAP_CREATE, &attr);
}

// The kernel writes as many bytes as the map's value size, so the buffer must be at least that
// long.
int kprog_map_lookup(int fd, const void *key, void *value) {
  return elem_cmd(KPROG_CMD_MAP_LOOKUP, fd, key, value, 0);
}

int kprog_map_update(int fd, const void *key, const void *value, u64 flags) {
  return elem_cmd(KPROG_CMD_MAP_UPDATE, fd, key, value, flags);
}

int kprog_map_delete(int fd, const void *key) { return elem_cmd(KPROG_CMD_MAP_DELETE, fd, key, nullptr, 0); }

// A key that is not in the map yields the first key, and the last key yields ENOENT;
// kprog_devmap_find starts its walk with such an absent key.
int kprog_map_next_key(int fd, const void *key, void *next_key) {
  return elem_cmd(KPROG_CMD_MAP_NEXT_KEY, fd, key, next_key, 0);
}

// The three log arguments go together: without a log they are null, 0 and 0, as the kernel refuses
// a log level that comes without a buffer. The pointers need to stay valid just for the call,
// since the kernel copies the instructions.
int kprog_prog_load(u32 type, const struct kprog_insn *insns, u32 insn_count, const char *license, char *log,
                    u32 log_size, u32 log_level) {
  union kprog_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.load.prog_type = type;
  attr.load.insn_cnt = insn_count;
  attr.load.insns = ptr(insns);
  attr.load.license = ptr(license);
  attr.load.log_level = log_level;
  attr.load.log_size = log_size;
  attr.load.log_buf = ptr(log);
  return sys_bpf(KPROG_CMD_PROG_LOAD, &attr);
}

// The path must lie in a BPF file system. The pin holds its own reference, so the object outlives
// the descriptor until the path is unlinked.
int kprog_obj_pin(const char *path, int fd) {
  union kprog_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.obj.pathname = ptr(path);
  attr.obj.bpf_fd = static_cast<u32>(fd);
  return sys_bpf(KPROG_CMD_OBJ_PIN, &attr);
}

int kprog_obj_get(const char *path) {
  union kprog_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.obj.pathname = ptr(path);
  return sys_bpf(KPROG_CMD_OBJ_GET, &attr);
}

// The kernel also reads the buffer, for instance the array pointers and lengths inside
// bpf_prog_info, so it has to be cleared beforehand, as both callers here do.
int kprog_obj_get_info(int fd, void *info, u32 length) {
  union kprog_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.info.bpf_fd = static_cast<u32>(fd);
  attr.info.info_len = length;
  attr.info.info = ptr(info);
  return sys_bpf(KPROG_CMD_OBJ_GET_INFO, &attr);
}

// ---- Maps and programs ----

int kprog_map_open(struct kprog_map_def *def) {
  // A descriptor of 0 or more counts as open, so a definition has to start with a negative fd.
  // Opening twice gives the same map.
  if (def->fd >= 0)
    return def->fd;
  def->fd = kprog_map_create(def->type, def->key_size, def->value_size, def->max_entries);
  if (def->fd < 0)
    return -1;
  char path[KPROG_PIN_PATH_MAX + 1];
  if (pin_path(def, path)) {
    // Pinning is a best effort: its failure does not fail the open, and errno is put back. The old
    // path is unlinked first because a pin onto an existing name is refused.
    int saved = errno;
    (void)unlink(path);
    (void)kprog_obj_pin(path, def->fd);
    errno = saved;
  }
  return def->fd;
}

// The pin is removed along with the descriptor, since it would otherwise keep the map alive. A
// definition that is not open comes back unchanged.
int kprog_map_close(struct kprog_map_def *def) {
  if (def->fd < 0)
    return def->fd;
  char path[KPROG_PIN_PATH_MAX + 1];
  if (pin_path(def, path))
    (void)unlink(path);
  int result = close(def->fd);
  // Reset even when close fails, so the next kprog_map_open creates a new, empty map.
  def->fd = -1;
  return result;
}

int kprog_program_load(const struct kprog_program *program, const struct kprog_map_binding *bindings,
                       u32 binding_count, char *log, u32 log_size) {
  // The log is made a valid empty string up front, for the failures that return before the kernel
  // writes to it.
  if (log_size)
    log[0] = '\0';
  if (!program->insns || program->insn_count == 0) {
    errno = EINVAL;
    return -1;
  }
  // The patches go into a copy, so the program description stays unpatched and can be loaded again
  // with other bindings.
  auto *insns = static_cast<struct kprog_insn *>(malloc(program->insn_count * sizeof(struct kprog_insn)));
  if (!insns) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(insns, program->insns, program->insn_count * sizeof(struct kprog_insn));
  for (u32 i = 0; i < program->reloc_count; i++) {
    const struct kprog_reloc *reloc = &program->relocs[i];
    const struct kprog_map_binding *binding = nullptr;
    if (reloc->insn >= 0 && static_cast<u32>(reloc->insn) < program->insn_count) {
      // Before patching, the immediate holds an index into the program's map names. With imm 1,
      // map_names[1] is looked up among the bindings, and a match with fd 7, addend 0 and shift 0
      // turns the immediate into 7. The patch overwrites the index, so an instruction can take
      // just one relocation.
      s32 index = insns[reloc->insn].imm;
      if (index >= 0 && static_cast<u32>(index) < program->map_count) {
        const char *name = program->map_names[index];
        for (u32 b = 0; b < binding_count && !binding; b++)
          if (strcmp(bindings[b].name, name) == 0)
            binding = &bindings[b];
      }
    }
    // One exit covers an instruction out of range, a bad map index and a name without a binding;
    // the program is not loaded with a map left unresolved.
    if (!binding) {
      free(insns);
      errno = EINVAL;
      return -1;
    }
    // The sum is made in 64 bits so that it cannot overflow. Fd 7 with addend 1 and shift 4 gives
    // 8 << 4, or 128; a shift outside 0 to 31 would be undefined and yields 0 instead.
    s64 value = static_cast<s64>(reloc->addend) + binding->fd;
    insns[reloc->insn].imm =
        reloc->shift >= 32 || reloc->shift < 0 ? 0 : static_cast<s32>(static_cast<u32>(value) << reloc->shift);
  }
  int fd = kprog_prog_load(KPROG_PROG_XDP, insns, program->insn_count, program->license, log, log_size,
                           log_size ? 1 : 0);
  // The verifier fails a program that it accepts when the log of its walk
  // outgrew the buffer at some point, even though the final log is short:
  // such a load is repeated without a log.
  if (fd < 0 && errno == ENOSPC && log_size)
    fd = kprog_prog_load(KPROG_PROG_XDP, insns, program->insn_count, program->license, nullptr, 0, 0);
  int saved = errno;
  free(insns);
  errno = saved;
  return fd;
}

// The buffer must hold KPROG_PROG_INFO_SIZE bytes, whatever its type.
int kprog_prog_get_info(int fd, void *info) {
  memset(info, 0, KPROG_PROG_INFO_SIZE);
  return kprog_obj_get_info(fd, info, KPROG_PROG_INFO_SIZE);
}

// ---- Device maps ----

int kprog_devmap_find(int fd, u32 ifindex) {
  u32 max_entries;
  if (devmap_check(fd, &max_entries) < 0)
    return -1;
  // The start key lies outside the map's range, so the walk begins at its first key. Slots whose
  // lookup fails, such as empty ones, are passed over.
  u32 key = 0xFFFFFFFFu, next;
  // A device map has at most max_entries keys; the bound keeps a map that
  // keeps answering from looping.
  for (u64 steps = 0; steps <= max_entries && kprog_map_next_key(fd, &key, &next) == 0; steps++) {
    u32 value;
    if (kprog_map_lookup(fd, &next, &value) == 0 && value == ifindex)
      return static_cast<int>(next);
    key = next;
  }
  // Set after the loop because the last failed call may have left another errno; an interface that
  // was not found thus reads as ENOENT.
  errno = ENOENT;
  return -1;
}

int kprog_devmap_add(int fd, u32 ifindex) {
  u32 max_entries;
  if (devmap_check(fd, &max_entries) < 0)
    return -1;
  // Takes the first slot that is free or already holds the interface: with interface 3 in slot 0
  // and slot 1 empty, adding 3 returns 0 and adding 7 returns 1. The key is returned as an int
  // with negatives meaning failure, hence the upper bound.
  for (u32 key = 0; key < max_entries && key <= 0x7fffffffu; key++) {
    u32 value;
    if (kprog_map_lookup(fd, &key, &value) == 0) {
      if (value == ifindex)
        return static_cast<int>(key);
      continue;
    }
    if (errno != ENOENT)
      return -1;  // a key that cannot be read is neither taken nor known free
    if (kprog_map_update(fd, &key, &ifindex, 0) < 0)
      return -1;
    return static_cast<int>(key);
  }
  // No slot was free, which the caller sees as ENOMEM.
  errno = ENOMEM;
  return -1;
}

int kprog_devmap_remove(int fd, u32 key) { return kprog_map_delete(fd, &key); }

// ---- XDP attachment ----

int kprog_xdp_attach(u32 ifindex, int fd, u32 flags) {
  // The message as it goes out: two 16-byte headers, then the IFLA_XDP attribute nesting the
  // descriptor and the flags. The flags come last so that a shorter length simply leaves them off.
  struct request {
    struct nlmsghdr nlh;
    struct ifinfomsg ifi;
    struct rtattr xdp;
    struct rtattr fd_attr;
    s32 fd;
    struct rtattr flags_attr;
    u32 flags;
  };
  static_assert(sizeof(struct request) == 52);
  static_assert(offsetof(struct request, flags_attr) == 44);

  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0)
    return -1;
  struct sockaddr_nl local;
  memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  socklen_t local_len = sizeof local;
  // Limits the wait for the reply to one second; after that recv fails and the attach returns -1.
  struct timeval timeout = {1, 0};
  // The address is bound with port 0, so the kernel picks one; getsockname fetches it for the
  // comparison with the reply.
  if (bind(sock, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0 ||
      getsockname(sock, reinterpret_cast<struct sockaddr *>(&local), &local_len) < 0 ||
      setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0) {
    close_keep_errno(sock);
    return -1;
  }

  struct request req;
  memset(&req, 0, sizeof req);
  const u32 length = flags ? 52 : 44;
  req.nlh.nlmsg_len = length;
  req.nlh.nlmsg_type = RTM_SETLINK;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.nlh.nlmsg_seq = static_cast<u32>(rand());
  req.ifi.ifi_family = AF_UNSPEC;
  req.ifi.ifi_index = static_cast<int>(ifindex);
  req.xdp.rta_type = IFLA_XDP | NLA_F_NESTED;
  // The nested attribute covers itself and its contents from offset 32 on: 20 bytes with flags, 12
  // without.
  req.xdp.rta_len = static_cast<u16>(length - offsetof(struct request, xdp));
  req.fd_attr.rta_type = IFLA_XDP_FD;
  req.fd_attr.rta_len = 8;
  // A descriptor of -1 asks the kernel to remove the program, which is how kprog_xdp_detach uses
  // this function.
  req.fd = fd;
  req.flags_attr.rta_type = IFLA_XDP_FLAGS;
  req.flags_attr.rta_len = 8;
  req.flags = flags;

  ssize_t n;
  do
    n = send(sock, &req, length, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    close_keep_errno(sock);
    return -1;
  }

  // Large enough for an error reply that echoes the request: 16 bytes of header, 4 of error code
  // and the 52 of the message.
  alignas(struct nlmsghdr) u8 reply[72];
  do
    n = recv(sock, reply, sizeof reply, 0);
  while (n < 0 && errno == EINTR);
  int result = -1;
  if (n >= 0) {
    struct nlmsghdr nlh = {};
    if (n >= static_cast<ssize_t>(sizeof nlh))
      memcpy(&nlh, reply, sizeof nlh);
    // The reply must be an error message for this socket's port and this sequence number, long
    // enough to hold its code at bytes 16 to 19. Something else is reported as EINVAL, without
    // waiting for another message.
    if (n < 16 || nlh.nlmsg_len < 16 || nlh.nlmsg_len > static_cast<u32>(n) || nlh.nlmsg_pid != local.nl_pid ||
        nlh.nlmsg_seq != req.nlh.nlmsg_seq || nlh.nlmsg_type != NLMSG_ERROR || nlh.nlmsg_len < 20) {
      errno = EINVAL;
    } else {
      s32 error;
      memcpy(&error, reply + 16, sizeof error);
      // The kernel acknowledges with an error message of code 0. Failures are negative errno
      // values: -16 sets errno to 16, EBUSY.
      if (error == 0)
        result = 0;
      else
        errno = error < 0 ? -error : EINVAL;
    }
  }
  close_keep_errno(sock);
  return result;
}

// The mask lets just the mode bits of the argument through. The other flag is set in each request,
// so the flags attribute is sent even for mode 0.
int kprog_xdp_detach(u32 ifindex, u32 mode) {
  return kprog_xdp_attach(ifindex, -1, KPROG_XDP_UPDATE_IF_NOEXIST | (mode & KPROG_XDP_MODES));
}

// Returns how a program is attached, with KPROG_XDP_ATTACHED_NONE when the link reports nothing,
// or -1 when the link cannot be read. The program id is optional and is 0 when none is found.
int kprog_xdp_query(u32 ifindex, u32 *prog_id) {
  u8 nested[256];
  ssize_t n = netif_get_link_attr(ifindex, IFLA_XDP, nested, sizeof nested);
  if (n < 0)
    return -1;
  // The length is capped at the buffer, so the attribute search stays within it even if a larger
  // size is returned.
  size_t length = static_cast<size_t>(n) < sizeof nested ? static_cast<size_t>(n) : sizeof nested;
  u8 attached = 0;
  struct netif_attr a = {IFLA_XDP_ATTACHED, &attached, sizeof attached};
  if (!netif_find_attr(nested, length, &a))
    attached = KPROG_XDP_ATTACHED_NONE;
  if (prog_id) {
    u32 id = 0;
    struct netif_attr p = {IFLA_XDP_PROG_ID, &id, sizeof id};
    if (!netif_find_attr(nested, length, &p)) {
      // With programs in several modes only the per-mode ids are given.
      static constexpr u16 per_mode[] = {IFLA_XDP_DRV_PROG_ID, IFLA_XDP_SKB_PROG_ID, IFLA_XDP_HW_PROG_ID};
      // The first id present wins, in the order driver, generic, hardware.
      for (u16 type : per_mode) {
        struct netif_attr m = {type, &id, sizeof id};
        if (netif_find_attr(nested, length, &m))
          break;
      }
    }
    *prog_id = id;
  }
  return attached;
}

// Turns the result of kprog_xdp_query into the mode argument of kprog_xdp_detach. No program,
// several modes or a failed query give 0, which names no mode.
u32 kprog_xdp_mode_flag(int attached) {
  switch (attached) {
    case KPROG_XDP_ATTACHED_DRV:
      return KPROG_XDP_DRV_MODE;
    case KPROG_XDP_ATTACHED_SKB:
      return KPROG_XDP_SKB_MODE;
    case KPROG_XDP_ATTACHED_HW:
      return KPROG_XDP_HW_MODE;
    default:
      return 0;
  }
}

// ---- Flow map elements ----

int xdp_map_update(int fd, const void *key, const void *value) { return kprog_map_update(fd, key, value, 0); }

// The old value has to be read first, as the delete discards it. If that read fails, for instance
// on a missing key, nothing is deleted; a null old_value skips the read.
int xdp_map_delete(int fd, const void *key, void *old_value) {
  if (old_value && kprog_map_lookup(fd, key, old_value) < 0)
    return -1;
  return kprog_map_delete(fd, key);
}

int xdp_map_lookup(int fd, const void *key, void *value) { return kprog_map_lookup(fd, key, value); }

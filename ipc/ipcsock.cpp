/*
 * Sends and receives control messages as datagrams on UNIX sockets, with credentials and
 * descriptors alongside, and tells which socket names are in use or left over. The sender cuts a
 * long message into pieces, but the receiver takes a single datagram per call, so joining the
 * pieces is up to its caller. The sweep judges a leftover by its file name and the /proc entry of
 * the process named there, while the name check lets the kernel look the name up through a
 * connect. No state is kept between calls.
 */
#include "ipc/ipcsock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

// Room for the credentials and a handful of descriptors. Descriptors beyond
// that are discarded by the kernel (MSG_CTRUNC) and never reach this process.
constexpr u32 IPCSOCK_MAX_FDS = 16;
constexpr size_t IPCSOCK_CONTROL_SIZE = CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * IPCSOCK_MAX_FDS);

ssize_t ipcsock_recv(int sock, struct umsghdr *header, void *buffer, u32 size, u32 timeout, const sigset_t *mask,
                     struct sockaddr_un *peer, socklen_t *peer_len, struct ucred *cred, int *fd) {
  if (timeout) {
    struct pollfd pfd = {sock, POLLIN, 0};
    struct timespec ts = {static_cast<time_t>(timeout), 0};
    // ppoll installs the mask and starts waiting in one step, so a signal that only this mask lets
    // in cannot slip by just before the wait. EINTR is passed on here, whereas the receive below
    // retries it.
    int ready = ppoll(&pfd, 1, &ts, mask);
    if (ready < 0)
      return -1;
    if (ready == 0) {
      errno = EAGAIN;
      return -1;
    }
  }

  struct iovec iov[2] = {{header, sizeof *header}, {buffer, size}};
  alignas(struct cmsghdr) char control[IPCSOCK_CONTROL_SIZE];
  struct sockaddr_un from;
  memset(&from, 0, sizeof from);
  struct msghdr msg = {};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = iov;
  // Without payload room only the header is offered, so a datagram with any payload is marked
  // truncated and ends in EMSGSIZE.
  msg.msg_iovlen = size ? 2 : 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;

  ssize_t n;
  do
    n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return -1;

  // Keep the first passed descriptor when the caller wants one; close all
  // others, whatever the datagram was.
  int kept = -1;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET)
      continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      if (cred)
        memcpy(cred, CMSG_DATA(c), sizeof *cred);
    } else if (c->cmsg_type == SCM_RIGHTS) {
      // The length covers the control header too. With 16 header bytes and two descriptors it is
      // 24, and (24 - 16) / 4 gives 2.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; i++) {
        int passed;
        memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        if (fd && kept < 0)
          kept = passed;
        else
          close(passed);
      }
    }
  }

  // This check comes after the loop because the kernel has already installed the passed
  // descriptors, even for a malformed datagram. On this path fd and peer stay unwritten, but cred
  // may already have been filled.
  if (n < static_cast<ssize_t>(sizeof *header) || (msg.msg_flags & MSG_TRUNC)) {
    if (kept >= 0)
      close(kept);
    errno = EMSGSIZE;
    return -1;
  }
  if (fd)
    *fd = kept;
  if (peer)
    memcpy(peer, &from, sizeof from);
  if (peer_len)
    *peer_len = msg.msg_namelen;
  return n;
}

ssize_t ipcsock_send(int sock, u8 type, u8 flags, u16 seq, const void *data, u32 length,
                     const struct sockaddr_un *peer, socklen_t peer_len, const struct ucred *cred, int fd,
                     int msg_flags) {
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int))];
  size_t control_len = 0;
  memset(control, 0, sizeof control);
  if (cred) {
    auto *c = reinterpret_cast<struct cmsghdr *>(control);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof *cred);
    memcpy(CMSG_DATA(c), cred, sizeof *cred);
    // Advance by the padded size, not cmsg_len, so that the next control header is aligned.
    control_len += CMSG_SPACE(sizeof *cred);
  }
  if (fd >= 0) {
    auto *c = reinterpret_cast<struct cmsghdr *>(control + control_len);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    control_len += CMSG_SPACE(sizeof fd);
  }

  const char *bytes = static_cast<const char *>(data);
  u32 offset = 0;
  ssize_t sent = 0;
  // The body runs at least once, so an empty message still sends its header. A length of 5000
  // gives 4092 bytes with MORE, then 908 without it.
  do {
    u32 piece = length - offset < UMSG_PAYLOAD_MAX ? length - offset : UMSG_PAYLOAD_MAX;
    struct umsghdr header = {type, flags, seq};
    if (offset + piece < length)
      header.flags |= UMSG_MORE;
    struct iovec iov[2] = {{&header, sizeof header}, {const_cast<char *>(bytes + offset), piece}};
    struct msghdr msg = {};
    msg.msg_name = const_cast<struct sockaddr_un *>(peer);
    msg.msg_namelen = peer ? (peer_len ? peer_len : sizeof *peer) : 0;
    msg.msg_iov = iov;
    msg.msg_iovlen = piece ? 2 : 1;
    msg.msg_control = control_len ? control : nullptr;
    msg.msg_controllen = control_len;
    ssize_t n;
    do
      n = sendmsg(sock, &msg, MSG_NOSIGNAL | msg_flags);
    while (n < 0 && errno == EINTR);
    if (n < 0)
      return -1;
    offset += piece;
    sent++;
  } while (offset < length);
  return sent;
}

// The program of a process, from its /proc entry: 0, or -1 with errno.
static int ipcsock_exe(const char *pid, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%s/exe", pid);
  ssize_t n = readlink(link, out, size - 1);
  if (n < 0)
    return -1;
  out[n] = '\0';
  return 0;
}

// A decimal process ID of at most ten digits that fits 32 bits.
static bool ipcsock_is_pid(const char *text) {
  // Ten digits cannot overflow the conversion below, which then refuses values such as 4294967296.
  if (!*text || strlen(text) > 10)
    return false;
  for (const char *p = text; *p; p++)
    if (*p < '0' || *p > '9')
      return false;
  return strtoull(text, nullptr, 10) <= UINT32_MAX;
}

void ipcsock_sweep(const char *path) {
  char dir[PATH_MAX];
  const char *slash = strrchr(path, '/');
  const char *base;
  if (slash) {
    // For /run/ctl the directory is /run and the base ctl; for /ctl the length is 0 and the root
    // is used.
    size_t len = static_cast<size_t>(slash - path);
    if (len >= sizeof dir)
      return;
    memcpy(dir, path, len);
    dir[len] = '\0';
    if (len == 0)
      strcpy(dir, "/");
    base = slash + 1;
  } else {
    strcpy(dir, ".");
    base = path;
  }
  size_t base_len = strlen(base);

  char self[PATH_MAX];
  // Without our own program's path there is nothing to compare with, so nothing is removed.
  if (ipcsock_exe("self", self, sizeof self) < 0)
    return;

  DIR *d = opendir(dir);
  if (!d)
    return;
  while (struct dirent *e = readdir(d)) {
    // With base ctl, the entry ctl.812 passes and ctl itself does not, as its next character is
    // the terminator.
    if (strncmp(e->d_name, base, base_len) != 0 || e->d_name[base_len] != '.')
      continue;
    const char *pid = e->d_name + base_len + 1;
    if (!ipcsock_is_pid(pid))
      continue;
    char entry[PATH_MAX];
    if (snprintf(entry, sizeof entry, "%s/%s", dir, e->d_name) >= static_cast<int>(sizeof entry))
      continue;
    // Some file systems report no entry type; lstat then decides, without following a symbolic
    // link.
    if (e->d_type != DT_SOCK) {
      struct stat st;
      if (e->d_type != DT_UNKNOWN || lstat(entry, &st) < 0 || !S_ISSOCK(st.st_mode))
        continue;
    }
    char exe[PATH_MAX];
    if (ipcsock_exe(pid, exe, sizeof exe) < 0) {
      // Only ENOENT counts as a process that is gone. Any other error, such as a denied
      // permission, leaves the socket in place.
      if (errno != ENOENT)
        continue;
    } else if (strcmp(exe, self) == 0) {
      continue;
    }
    if (unlink(entry) == 0)
      log_msg(1, MOD_LIBIPCSOCK, "Removed stale UNIX socket %s", entry);
  }
  closedir(d);
}

int ipcsock_name_probe(int probe, const struct sockaddr_un *name, socklen_t name_len) {
  // An address with no name bytes, or one longer than the structure, counts as not bound.
  if (name_len <= offsetof(struct sockaddr_un, sun_path) || name_len > sizeof *name)
    return 0;
  int result;
  // Connecting a datagram socket only sets its peer and sends nothing.
  if (connect(probe, reinterpret_cast<const struct sockaddr *>(name), name_len) == 0) {
    result = 1;
  } else {
    switch (errno) {
    case EPERM:       // bound, and connected to another socket
    case EPROTOTYPE:  // bound by a socket of another type
      result = 1;
      break;
    case ECONNREFUSED:  // no socket of this name, or a path without its socket
    case ENOENT:
    case ENOTDIR:
      result = 0;
      break;
    default:
      return -1;
    }
  }
  // Drop the connection, so that the probe holds nothing of the socket.
  struct sockaddr unspec = {};
  unspec.sa_family = AF_UNSPEC;
  int error = errno;
  (void)connect(probe, &unspec, sizeof unspec);
  errno = error;
  return result;
}

int ipcsock_name_bound(const struct sockaddr_un *name, socklen_t name_len) {
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0)
    return -1;
  int result = ipcsock_name_probe(probe, name, name_len);
  // close may change errno, which the caller needs when the result is -1.
  int error = errno;
  close(probe);
  errno = error;
  return result;
}

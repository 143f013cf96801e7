/*
 * Runs blocking request and reply exchanges with the generic netlink bus and reads notifications
 * from a second, non-blocking socket. A request goes out through genl_send under a new sequence
 * number; genl_recv then reads datagrams until the acknowledgement, the end of a dump or a
 * failure, and hands messages of the wanted type to a callback. Family and group names are
 * resolved over the same path, by asking the controller. Buffer, sequence number and saved error
 * are shared through the handle, so exchanges on one handle must follow one another, and a
 * callback must not start a new one on it.
 */
#include "netlink/genl.h"

#include <linux/genetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log.h"

#ifndef NETLINK_EXT_ACK
#define NETLINK_EXT_ACK 11
#endif

// The kernel's records that the handle builds and reads.
static_assert(sizeof(struct nlmsghdr) == 16);
static_assert(offsetof(struct nlmsghdr, nlmsg_type) == 4);
static_assert(offsetof(struct nlmsghdr, nlmsg_flags) == 6);
static_assert(offsetof(struct nlmsghdr, nlmsg_seq) == 8);
static_assert(offsetof(struct nlmsghdr, nlmsg_pid) == 12);
static_assert(sizeof(struct genlmsghdr) == 4);
static_assert(sizeof(struct nlmsgerr) == 20);
static_assert(sizeof(struct nlattr) == 4);

static constexpr size_t GENL_HDRLEN_TOTAL = NLMSG_HDRLEN + GENL_HDRLEN;  // 20
// An error message: header, error code and the echoed request header.
static constexpr size_t GENL_ERRLEN = NLMSG_HDRLEN + sizeof(struct nlmsgerr);  // 36
// Most datagrams thrown away when the request socket is brought back in step.
static constexpr int GENL_DRAIN_LIMIT = 4096;

// Walk a run of attributes while a well-formed one remains; fn(type,
// payload, length) returns true to stop.
template <typename F>
static void genl__walk_attrs(const void *attributes, size_t length, F fn) {
  const u8 *p = static_cast<const u8 *>(attributes);
  while (length >= NLA_HDRLEN) {
    // The header is copied out because p carries no alignment guarantee of its own.
    struct nlattr nla;
    memcpy(&nla, p, sizeof nla);
    // A length below 4 could keep the walk from advancing, and one above the remainder would read
    // past the run. Either ends the walk silently, so the caller just sees the attributes before
    // it.
    if (nla.nla_len < NLA_HDRLEN || nla.nla_len > length)
      return;
    // The mask strips the nested and byte-order flag bits, so callbacks can compare with plain
    // attribute numbers.
    if (fn(static_cast<u16>(nla.nla_type & NLA_TYPE_MASK), p + NLA_HDRLEN, static_cast<size_t>(nla.nla_len - NLA_HDRLEN)))
      return;
    // Attributes start on multiples of 4: one with nla_len 6 occupies 8 bytes. The last one may
    // come without its padding, so a step that reaches or passes the end stops here, before the
    // unsigned length could wrap.
    size_t step = NLA_ALIGN(nla.nla_len);
    if (step >= length)
      return;
    p += step;
    length -= step;
  }
}

// A string attribute of at most max bytes whose text equals name.
static bool genl__name_equals(const u8 *payload, size_t length, size_t max, const char *name) {
  if (length > max)
    return false;
  // The text ends at its first zero byte or at length, so an unterminated payload is still
  // compared within its bounds: "abc" matches as 3 bytes or as 4 with the terminator.
  size_t n = strnlen(reinterpret_cast<const char *>(payload), length);
  return n == strlen(name) && memcmp(payload, name, n) == 0;
}

// For failures detected here rather than by a system call: the handle's saved error and errno are
// set to the same code.
static void genl__fail(struct genl *h, int err) {
  h->error = err;
  errno = err;
}

// Allocate the handle, its buffer and user area as one zeroed block.
static struct genl *genl__alloc(size_t userdata_size) {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0)
    return nullptr;
  // The handle's size is rounded up to a multiple of 16 (200 becomes 208), so the buffer behind it
  // is aligned well enough for genl_recv to read message headers in place.
  size_t head = (sizeof(struct genl) + 15) & ~static_cast<size_t>(15);
  size_t buffer = static_cast<size_t>(page);
  // Checked by subtraction, since the sum of the three sizes could itself wrap and yield a block
  // that is too small.
  if (userdata_size > SIZE_MAX - head - buffer) {
    errno = ENOMEM;
    return nullptr;
  }
  u8 *block = static_cast<u8 *>(calloc(1, head + buffer + userdata_size));
  if (!block) {
    log_nomem(MOD_LIBRADIODRV);
    errno = ENOMEM;
    return nullptr;
  }
  struct genl *h = reinterpret_cast<struct genl *>(block);
  h->local.nl_family = AF_NETLINK;
  h->kernel.nl_family = AF_NETLINK;
  h->family = GENL_ID_CTRL;
  // Zero is a valid descriptor, so the zeroed fields must become -1; otherwise closing a
  // half-opened handle would close descriptor 0.
  h->fd = -1;
  h->event_fd = -1;
  h->buffer_size = static_cast<u32>(buffer);
  h->buffer = block + head;
  h->_userdata = block + head + buffer;
  return h;
}

void genl_close(struct genl *handle) {
  if (!handle)
    return;
  // Callers close a handle while reporting an error, so errno is kept across the cleanup.
  int saved = errno;
  if (handle->fd >= 0)
    close(handle->fd);
  if (handle->event_fd >= 0)
    close(handle->event_fd);
  // The buffer and the user area are part of this block, so a pointer from genl_userdata ends its
  // life here too.
  free(handle);
  errno = saved;
}

void *genl_userdata(struct genl *handle) { return handle->_userdata; }

int genl_getfd(const struct genl *handle) { return handle->event_fd; }

// The result may point into the handle: it changes with the next receive and is gone after
// genl_close.
const char *genl_strerror(const struct genl *handle) {
  if (handle->error_message[0])
    return handle->error_message;
  return strerror(handle->error);
}

// Pieces go out exactly as given. Padding each attribute to a multiple of 4 is the caller's job,
// because only the sum of the lengths enters the header.
ssize_t genl_send(struct genl *handle, u16 type, u8 command, u16 flags, const struct iovec *pieces,
                  u32 count) {
  if (count > GENL_MAX_PIECES) {
    genl__fail(handle, ENOBUFS);
    return -1;
  }
  size_t length = GENL_HDRLEN_TOTAL;
  for (u32 i = 0; i < count; i++) {
    // length stays at or below UINT32_MAX through the loop, so the subtraction cannot wrap and the
    // total fits the 32-bit nlmsg_len.
    if (pieces[i].iov_len > UINT32_MAX - length) {
      genl__fail(handle, EMSGSIZE);
      return -1;
    }
    length += pieces[i].iov_len;
  }
  // Advanced only after the size checks, so a rejected message uses up no number. genl_recv
  // compares replies on the request socket with this value.
  handle->seq++;
  struct nlmsghdr nlh;
  nlh.nlmsg_len = static_cast<u32>(length);
  nlh.nlmsg_type = type;
  nlh.nlmsg_flags = flags;
  nlh.nlmsg_seq = handle->seq;
  nlh.nlmsg_pid = handle->local.nl_pid;
  struct genlmsghdr gnlh;
  gnlh.cmd = command;
  gnlh.version = 1;
  gnlh.reserved = 0;

  // Two entries more than the piece limit, for the netlink and the generic netlink header.
  struct iovec iov[GENL_MAX_PIECES + 2];
  iov[0] = {&nlh, sizeof nlh};
  iov[1] = {&gnlh, sizeof gnlh};
  for (u32 i = 0; i < count; i++)
    iov[i + 2] = pieces[i];
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  // A connected peer socket needs no destination, so the name stays NULL there.
  if (!handle->_peer) {
    msg.msg_name = &handle->kernel;
    msg.msg_namelen = sizeof handle->kernel;
  }
  msg.msg_iov = iov;
  msg.msg_iovlen = count + 2;
  ssize_t sent;
  do
    sent = sendmsg(handle->fd, &msg, 0);
  while (sent < 0 && errno == EINTR);
  // errno still holds the code from sendmsg here, so only the saved error has to be set.
  if (sent < 0) {
    handle->error = errno;
    return -1;
  }
  // Tells genl_recv whether to keep reading after the reply until the acknowledgement arrives. It
  // is set only once the message is really out.
  handle->_ack_pending = (flags & NLM_F_ACK) != 0;
  return sent;
}

// Answer a message that asks for an acknowledgement: an NLMSG_ERROR of
// error 0 that echoes its header.
static void genl__ack(struct genl *h, const struct nlmsghdr *request) {
  struct {
    struct nlmsghdr nlh;
    struct nlmsgerr err;
  } ack;
  static_assert(sizeof ack == GENL_ERRLEN);
  memset(&ack, 0, sizeof ack);
  ack.nlh.nlmsg_len = sizeof ack;
  ack.nlh.nlmsg_type = NLMSG_ERROR;
  ack.nlh.nlmsg_seq = request->nlmsg_seq;
  ack.nlh.nlmsg_pid = h->local.nl_pid;
  ack.err.error = 0;
  memcpy(&ack.err.msg, request, sizeof ack.err.msg);
  struct iovec iov = {&ack, sizeof ack};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  if (!h->_peer) {
    msg.msg_name = &h->kernel;
    msg.msg_namelen = sizeof h->kernel;
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t r;
  // Sent without blocking and with the result dropped: a full queue loses this acknowledgement
  // instead of stalling the receive loop that called.
  do
    r = sendmsg(h->fd, &msg, MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
}

// Read the extended-acknowledgement attributes from offset on.
static void genl__ext_ack(struct genl *h, const struct nlmsghdr *nlh, size_t offset) {
  // Also keeps the unsigned subtraction below from wrapping when the message ends before its
  // attributes would start.
  if (offset >= nlh->nlmsg_len)
    return;
  const u8 *base = reinterpret_cast<const u8 *>(nlh);
  genl__walk_attrs(base + offset, nlh->nlmsg_len - offset, [h](u16 type, const u8 *payload, size_t length) {
    if (type == NLMSGERR_ATTR_MSG) {
      size_t n = strnlen(reinterpret_cast<const char *>(payload), length);
      // Longer text is cut to 127 bytes, which leaves room for the terminator.
      if (n > GENL_ERROR_MESSAGE_SIZE - 1)
        n = GENL_ERROR_MESSAGE_SIZE - 1;
      memcpy(h->error_message, payload, n);
      h->error_message[n] = '\0';
    } else if (type == NLMSGERR_ATTR_OFFS && length == 4) {
      memcpy(&h->error_offset, payload, 4);
    }
    // The walk goes on after a match, so text and offset are both picked up in whichever order
    // they come.
    return false;
  });
}

// After a failed exchange, throw away what is still queued on the request
// socket (the rest of that reply or dump), so that the next request reads
// its own reply and not one left over from this one.
static void genl__drain(struct genl *h) {
  int saved = errno;
  for (int i = 0; i < GENL_DRAIN_LIMIT; i++) {
    ssize_t r = recv(h->fd, h->buffer, h->buffer_size, MSG_DONTWAIT | MSG_TRUNC);
    // An empty queue ends the loop with EAGAIN. EINTR only costs one round, and the round limit
    // bounds the loop if data keeps arriving.
    if (r < 0 && errno != EINTR)
      break;
  }
  errno = saved;
}

// Three outcomes are tracked apart. A failure stops reading at once, while an interrupted dump or
// a bad callback result is only remembered, so the exchange is still read to its end and the
// socket stays in step. When several apply, failure wins over interruption, and interruption over
// a bad reply.
int genl_recv(struct genl *handle, int fd, u16 type, genl_parse_fn callback, void *context) {
  struct genl *h = handle;
  // Cleared first, so that after this call the error, offset and text belong to this exchange
  // alone.
  h->error = 0;
  h->error_offset = 0;
  h->error_message[0] = '\0';
  bool request = fd == h->fd;
  bool interrupted = false;
  bool bad = false;
  int failure = 0;
  bool finished = false;
  while (!finished) {
    struct sockaddr_nl from;
    memset(&from, 0, sizeof from);
    struct iovec iov = {h->buffer, h->buffer_size};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t r;
    // The request socket waits for its reply. The event socket must not block, so with nothing
    // queued the read fails with EAGAIN, which becomes the saved error.
    do
      r = recvmsg(fd, &msg, request ? 0 : MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      failure = errno;
      break;
    }
    // A datagram larger than the buffer has lost its tail, so none of it is parsed.
    if (msg.msg_flags & MSG_TRUNC) {
      failure = EMSGSIZE;
      break;
    }
    if (!h->_peer) {
      // Only port 0 is the kernel. Datagrams from other senders are skipped and the next one is
      // read; a peer's connected socket needs no such check.
      if (msg.msg_namelen != sizeof from) {
        failure = EADDRNOTAVAIL;
        break;
      }
      if (from.nl_pid != 0)
        continue;  // not from the kernel
    }
    size_t length = static_cast<size_t>(r);
    // This includes an empty datagram, where r is 0.
    if (length < NLMSG_HDRLEN) {
      failure = EBADMSG;
      break;
    }
    bool multi = false;
    size_t offset = 0;
    // One datagram may hold several messages. offset never passes length, so the difference cannot
    // wrap, and messages after an acknowledgement in the same datagram are still handled.
    while (!failure && length - offset >= NLMSG_HDRLEN) {
      const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(h->buffer + offset);
      // Leaves offset where it is, so the rest of the datagram is logged below as trailing bytes.
      if (nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > length - offset)
        break;
      // Notifications answer no request, so the number is checked on the request socket only.
      if (request && nlh->nlmsg_seq != h->seq) {
        log_always(MOD_LIBRADIODRV, "Netlink sequence number mismatch: got %u expect %u", nlh->nlmsg_seq, h->seq);
        failure = EBADMSG;
        break;
      }
      if (nlh->nlmsg_flags & NLM_F_MULTI)
        multi = true;
      if (nlh->nlmsg_flags & NLM_F_DUMP_INTR)
        interrupted = true;
      if (nlh->nlmsg_flags & NLM_F_ACK)
        genl__ack(h, nlh);
      switch (nlh->nlmsg_type) {
        case NLMSG_NOOP:
          break;
        case NLMSG_ERROR: {
          // Shorter than 36 bytes, the message cannot hold the error code and the echoed header
          // that are copied next.
          if (nlh->nlmsg_len < GENL_ERRLEN) {
            failure = EMSGSIZE;
            break;
          }
          struct nlmsgerr err;
          memcpy(&err, NLMSG_DATA(nlh), sizeof err);
          finished = true;
          // This break leaves the switch only; finished ends the outer loop after the datagram.
          // Failures below likewise go through the loop conditions.
          if (err.error == 0)
            break;  // the acknowledgement
          failure = -err.error;
          // The attributes follow the echoed request, or only its header
          // when the kernel capped the echo.
          size_t echoed = (nlh->nlmsg_flags & NLM_F_CAPPED) ? NLMSG_HDRLEN : NLMSG_ALIGN(err.msg.nlmsg_len);
          // The echoed length comes from the message. A value below a header's size is raised to
          // 16, so the attributes are never looked for inside the echoed header.
          if (echoed < NLMSG_HDRLEN)
            echoed = NLMSG_HDRLEN;
          // For an echoed request of 28 bytes the attributes start at 16 + 4 + 28 = 48; with a
          // capped echo, at 16 + 4 + 16 = 36.
          genl__ext_ack(h, nlh, NLMSG_HDRLEN + sizeof(int) + echoed);
          break;
        }
        case NLMSG_DONE: {
          finished = true;
          // A dump that failed on the way carries the error in its end.
          int err = 0;
          // An end message without the 4-byte code counts as success, since err stays 0.
          if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof err))
            memcpy(&err, NLMSG_DATA(nlh), sizeof err);
          if (err < 0) {
            failure = -err;
            genl__ext_ack(h, nlh, NLMSG_LENGTH(sizeof err));
          }
          break;
        }
        case NLMSG_OVERRUN:
          failure = ENOBUFS;
          break;
        default:
          if (nlh->nlmsg_type == type && nlh->nlmsg_len >= GENL_HDRLEN_TOTAL) {
            struct genlmsghdr gnlh;
            memcpy(&gnlh, NLMSG_DATA(nlh), sizeof gnlh);
            // The callback gets a pointer into the shared buffer, valid only until the next
            // datagram is read, so it must copy what it wants to keep.
            if (callback(gnlh.cmd, h->buffer + offset + GENL_HDRLEN_TOTAL, nlh->nlmsg_len - GENL_HDRLEN_TOTAL,
                         context) < 0)
              bad = true;
          }
          break;
      }
      // The last message may lack its padding: with 37 bytes left and a 37-byte message the
      // aligned step is 40, so offset becomes length instead of passing it.
      size_t step = NLMSG_ALIGN(nlh->nlmsg_len);
      offset = step < length - offset ? offset + step : length;
    }
    if (failure)
      break;
    if (offset < length)
      log_always(MOD_LIBRADIODRV, "Received netlink message with %zd bytes trailing garbage",
                 static_cast<ssize_t>(length - offset));
    // The event socket is read once. On the request socket a multi-part
    // reply goes on until its end, and a request that asked for an
    // acknowledgement is answered until that arrives.
    if (!request || (!multi && !h->_ack_pending))
      finished = true;
  }
  // Cleared on success and failure alike, so the mark cannot carry over to a later request sent
  // without NLM_F_ACK.
  if (request)
    h->_ack_pending = false;
  if (failure) {
    h->error = failure;
    if (request)
      genl__drain(h);
    return -1;
  }
  // The callback has already seen the messages of this dump, but they may not form a consistent
  // whole; EINTR tells the caller to discard them and ask again.
  if (interrupted) {
    h->error = EINTR;
    return -1;
  }
  if (bad) {
    h->error = EINVAL;
    return -1;
  }
  return 0;
}

// Each request asks for an acknowledgement, which gives genl_recv a definite end even for commands
// without a reply.
int genl_request_iov(struct genl *handle, const struct iovec *pieces, u32 count, u8 command, u32 flags,
                     genl_parse_fn callback, void *context) {
  u16 nlflags = NLM_F_REQUEST | NLM_F_ACK;
  if (flags & GENL_REQUEST_DUMP)
    nlflags |= NLM_F_DUMP;
  if (genl_send(handle, static_cast<u16>(handle->family), command, nlflags, pieces, count) < 0 ||
      genl_recv(handle, handle->fd, static_cast<u16>(handle->family), callback, context) < 0) {
    // genl_recv leaves its result in the saved error only, so errno is set from it here, after any
    // draining.
    errno = handle->error;
    return -1;
  }
  return 0;
}

int genl_request(struct genl *handle, const void *attributes, size_t length, u8 command, u32 flags,
                 genl_parse_fn callback, void *context) {
  // The cast only satisfies struct iovec; sending does not write through it. With length 0 no
  // piece is passed, so attributes may then be NULL.
  struct iovec piece = {const_cast<void *>(attributes), length};
  return genl_request_iov(handle, &piece, length ? 1 : 0, command, flags, callback, context);
}

// Send a controller request with one attribute and read its reply.
static int genl__ctrl_request(struct genl *h, u16 attr_type, const void *data, size_t length,
                              genl_parse_fn callback, void *context) {
  // Keeps header, value and padding within the 16-bit attribute length.
  if (length > 0xffff - NLA_HDRLEN - 4) {
    genl__fail(h, EINVAL);
    return -1;
  }
  struct nlattr nla;
  nla.nla_len = static_cast<u16>(NLA_HDRLEN + length);
  nla.nla_type = attr_type;
  static constexpr u8 padding[4] = {};
  struct iovec pieces[3] = {
      {&nla, sizeof nla},
      {const_cast<void *>(data), length},
      {const_cast<u8 *>(padding), static_cast<size_t>(NLA_ALIGN(nla.nla_len) - nla.nla_len)},
  };
  // A 2-byte family ID gives nla_len 6 and a third piece of 2 zero bytes; the 8 bytes of "nl80211"
  // with its terminator give 12 and need no padding.
  if (genl_send(h, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK, pieces, pieces[2].iov_len ? 3 : 2) < 0)
    return -1;
  return genl_recv(h, h->fd, GENL_ID_CTRL, callback, context);
}

namespace {
struct family_query {
  const char *name;
  int id;  // -1 until found
};
struct group_query {
  const char *name;
  int id;  // -1 until found
};
}  // namespace

// Accepts a reply only if it carries both the requested name and an ID. The ID is widened from u16
// to int, so -1 can stand for "not seen".
static int genl__family_cb(u8 command, const void *attributes, size_t length, void *context) {
  auto *q = static_cast<struct family_query *>(context);
  if (command != CTRL_CMD_NEWFAMILY)
    return -1;
  bool named = false;
  int id = -1;
  genl__walk_attrs(attributes, length, [&](u16 type, const u8 *payload, size_t n) {
    if (type == CTRL_ATTR_FAMILY_NAME)
      named = genl__name_equals(payload, n, GENL_NAMSIZ, q->name);
    else if (type == CTRL_ATTR_FAMILY_ID && n == 2) {
      u16 value;
      memcpy(&value, payload, 2);
      id = value;
    }
    return false;
  });
  if (!named || id < 0)
    return -1;
  q->id = id;
  return 0;
}

// Resolve the family of a fresh handle; the handle is closed on failure.
static struct genl *genl__resolve_family(struct genl *h, const char *family) {
  struct family_query q = {family, -1};
  // The result is judged by q.id rather than by the return value. If no ID came and no error was
  // saved, the family counts as unknown.
  genl__ctrl_request(h, CTRL_ATTR_FAMILY_NAME, family, strlen(family) + 1, genl__family_cb, &q);
  if (q.id >= 0) {
    h->family = static_cast<u32>(q.id);
    return h;
  }
  int err = h->error ? h->error : ENOENT;
  log_msg(1, MOD_LIBRADIODRV, "Failed to get family ID for %s: %s", family, strerror(err));
  // err was taken beforehand because this frees the handle that holds the saved error.
  genl_close(h);
  errno = err;
  return nullptr;
}

// Creates and binds both sockets, then resolves the family. Each step runs only if the one before
// succeeded, and errors meet in one place that logs, closes what exists and restores errno.
struct genl *genl_open(const char *family, size_t userdata_size) {
  struct genl *h = genl__alloc(userdata_size);
  if (!h)
    return nullptr;
  const char *failed = nullptr;
  int one = 1;
  socklen_t length = sizeof h->local;
  h->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (h->fd < 0) {
    failed = "Failed to create netlink request socket: %s";
  } else if ((h->event_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_GENERIC)) < 0) {
    failed = "Failed to create netlink event socket: %s";
  } else if (bind(h->fd, reinterpret_cast<struct sockaddr *>(&h->local), sizeof h->local) < 0) {
    failed = "Failed to bind netlink request socket: %s";
  } else if (bind(h->event_fd, reinterpret_cast<struct sockaddr *>(&h->local), sizeof h->local) < 0) {
    failed = "Failed to bind netlink event socket: %s";
  } else {
    // Extended acknowledgements carry the kernel's reason for an error.
    setsockopt(h->fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    setsockopt(h->event_fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    // Must follow both binds: they pass port 0 so that the kernel picks a port for each socket.
    // Had local been filled in before the second bind, that one would ask for the port already
    // taken.
    if (getsockname(h->fd, reinterpret_cast<struct sockaddr *>(&h->local), &length) < 0)
      failed = "Failed to connect netlink socket: %s";
  }
  if (failed) {
    int err = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_LIBRADIODRV, failed, strerror(err));
    genl_close(h);
    errno = err;
    return nullptr;
  }
  if (length != sizeof h->local || h->local.nl_family != AF_NETLINK) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBRADIODRV, "Netlink protocol unsupported");
    genl_close(h);
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return genl__resolve_family(h, family);
}

struct genl *genl_open_peer(const char *family, size_t userdata_size, int request_fd, int event_fd) {
  struct genl *h = genl__alloc(userdata_size);
  if (!h) {
    // The descriptors belong to this call even when it fails, so they are closed here, with errno
    // kept.
    int err = errno;
    close(request_fd);
    close(event_fd);
    errno = err;
    return nullptr;
  }
  h->fd = request_fd;
  h->event_fd = event_fd;
  h->_peer = true;
  return genl__resolve_family(h, family);
}

// Walks three levels: the groups attribute, its entries, whose type is ignored, and the name and
// ID within each entry.
static int genl__group_cb(u8 command, const void *attributes, size_t length, void *context) {
  auto *q = static_cast<struct group_query *>(context);
  if (command != CTRL_CMD_NEWFAMILY)
    return -1;
  genl__walk_attrs(attributes, length, [&](u16 type, const u8 *payload, size_t n) {
    if (type != CTRL_ATTR_MCAST_GROUPS)
      return false;
    genl__walk_attrs(payload, n, [&](u16, const u8 *group, size_t group_length) {
      bool named = false;
      int id = -1;
      genl__walk_attrs(group, group_length, [&](u16 t, const u8 *p, size_t l) {
        if (t == CTRL_ATTR_MCAST_GRP_NAME)
          named = genl__name_equals(p, l, GENL_NAMSIZ, q->name);
        else if (t == CTRL_ATTR_MCAST_GRP_ID && l == 4)
          memcpy(&id, p, 4);
        return false;
      });
      // Decided after the whole entry is read, because name and ID may come in either order. A
      // true result stops the walk at the first match.
      if (named && id >= 0)
        q->id = id;
      return q->id >= 0;
    });
    return true;
  });
  // A family without the group is a valid answer: the group is unknown,
  // which the caller reports as ENOENT.
  return 0;
}

int genl_resolve_group(struct genl *handle, const char *group) {
  struct group_query q = {group, -1};
  // The controller takes the family ID as a 2-byte attribute. The local outlives the exchange,
  // which ends before this function returns.
  u16 id = static_cast<u16>(handle->family);
  int rc = genl__ctrl_request(handle, CTRL_ATTR_FAMILY_ID, &id, sizeof id, genl__group_cb, &q);
  if (q.id >= 0)
    return q.id;
  // The exchange itself succeeded, so no error is saved yet; otherwise the one from the exchange
  // is kept.
  if (rc == 0)
    handle->error = ENOENT;
  errno = handle->error;
  return -1;
}

int genl_join_group(struct genl *handle, const char *group) {
  int id = genl_resolve_group(handle, group);
  if (id < 0)
    return -1;
  if (handle->_peer)
    return 0;  // a peer sends its notifications on the event socket as it is
  // Membership goes to the event socket, so notifications do not mix with replies on the request
  // socket.
  if (setsockopt(handle->event_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &id, sizeof id) < 0) {
    handle->error = errno;
    return -1;
  }
  return 0;
}

// One call handles one accepted datagram, which may carry several notifications and so call
// callback several times.
int genl_dispatch_events(struct genl *handle, genl_parse_fn callback, void *context) {
  return genl_recv(handle, handle->event_fd, static_cast<u16>(handle->family), callback, context);
}

// A small synchronous client of the generic netlink bus. One handle is
// bound to one family, resolved by name when the handle is opened. It owns a
// blocking request socket, on which every request is sent and its replies
// and acknowledgement are read before the call returns, and a non-blocking
// event socket that joins the family's multicast groups and that the caller
// serves from the scheduler.
//
// The handle talks either to the kernel over netlink sockets (genl_open) or
// to a peer at the far end of two connected datagram sockets, such as a
// socket pair (genl_open_peer). Such a peer receives the same messages and
// answers with the same netlink messages as the kernel would: family and
// group resolution through the controller (family 16), replies, dumps,
// acknowledgements and errors on the request socket, notifications on the
// event socket. Only addressing differs: nothing is sent to or checked
// against a netlink address, and joining a group only resolves it.
#pragma once

#include <linux/netlink.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "basetypes.h"

// Most attribute pieces in one message.
constexpr u32 GENL_MAX_PIECES = 16;
// Room for the text of the kernel's extended acknowledgement.
constexpr u32 GENL_ERROR_MESSAGE_SIZE = 128;
// genl_request flags: ask for a dump.
constexpr u32 GENL_REQUEST_DUMP = 0x01;

// Called with each reply or notification of the family: its command and its
// attribute run. A negative result reports a bad reply.
typedef int (*genl_parse_fn)(u8 command, const void *attributes, size_t length, void *context);

struct genl {
  struct sockaddr_nl local;    // address of the request socket (port ID from the kernel)
  struct sockaddr_nl kernel;   // destination of every message: port 0, no groups
  int error;                   // errno of the last failure, 0 after success
  u32 error_offset;            // offset reported by the kernel's extended acknowledgement
  char error_message[GENL_ERROR_MESSAGE_SIZE];  // text of that acknowledgement, empty when none
  u32 family;                  // family ID; 16 (the controller) until resolved
  int fd;                      // request socket, -1 until created
  int event_fd;                // event socket (non-blocking), -1 until created
  u32 buffer_size;             // size of the message buffer: the page size
  u32 seq;                     // sequence number, incremented before every message sent
  u8 *buffer;                  // message buffer; receives every datagram
  u8 *_userdata;               // caller-sized area after the buffer
  bool _peer;                  // the sockets reach a peer over connected sockets, not the kernel
  bool _ack_pending;           // the last message sent asked for an acknowledgement
};

// A handle for the family, with a zeroed user area of userdata_size bytes;
// NULL with errno (ENOENT for a family that the kernel does not know).
struct genl *genl_open(const char *family, size_t userdata_size);
// The same over two connected datagram sockets whose far ends a peer serves;
// the handle owns both descriptors from the call on (also when it fails).
struct genl *genl_open_peer(const char *family, size_t userdata_size, int request_fd, int event_fd);
// Close both sockets and free the handle; NULL is ignored.
void genl_close(struct genl *handle);

void *genl_userdata(struct genl *handle);
// The event socket, for the scheduler.
int genl_getfd(const struct genl *handle);

// Send one message of the given type (family ID) with the pieces back to
// back after the headers: bytes sent, or -1 with the saved error set
// (ENOBUFS for more than GENL_MAX_PIECES pieces, nothing sent).
ssize_t genl_send(struct genl *handle, u16 type, u8 command, u16 flags, const struct iovec *pieces,
                  u32 count);
// Read the reply on fd (the request socket: until the acknowledgement or
// the end of the dump; the event socket: one datagram) and hand every
// message of the expected type to callback. 0, or -1 with the saved error
// set: the kernel's error, EINTR for an interrupted dump, EINVAL when the
// callback reported a bad reply, EBADMSG for a reply to another request.
int genl_recv(struct genl *handle, int fd, u16 type, genl_parse_fn callback, void *context);

// Send a command of the handle's family (flags GENL_REQUEST_DUMP asks for a
// dump; a length of 0 sends no attributes) and read its replies: 0, or -1
// with errno set to the saved error.
int genl_request(struct genl *handle, const void *attributes, size_t length, u8 command, u32 flags,
                 genl_parse_fn callback, void *context);
int genl_request_iov(struct genl *handle, const struct iovec *pieces, u32 count, u8 command, u32 flags,
                     genl_parse_fn callback, void *context);

// The ID of the family's multicast group of that name, or -1 (saved error
// and errno ENOENT when the family has no such group).
int genl_resolve_group(struct genl *handle, const char *group);
// Resolve the group and add the event socket to it: 0 or -1.
int genl_join_group(struct genl *handle, const char *group);

// Read the event socket once and hand every notification of the family to
// callback; as genl_recv (-1 with EAGAIN when nothing is pending).
int genl_dispatch_events(struct genl *handle, genl_parse_fn callback, void *context);

// The kernel's extended-acknowledgement text when there is one, else the
// text of the saved error.
const char *genl_strerror(const struct genl *handle);

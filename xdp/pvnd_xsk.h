// AF_XDP forwarding: the program xsk_receive on a device's interface
// decides per frame whether it goes to the daemon's AF_XDP socket of the
// frame's receive queue or to the kernel, steered by three maps made per
// interface: the socket map of the queues, the parameter element with the
// interface MAC and the reception switches, and the filter table of tunnel
// endpoints. The process on fabric port 0 makes the maps and attaches the
// program; the others get the map descriptors from it.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "basetypes.h"
#include "xdp/kprog.h"

// The program builds, generated from the compiled objects; a build that
// was not compiled has no instructions.
extern const struct kprog_program xsk_receive;
extern const struct kprog_program xsk_receive_alu32;

// The three map descriptors, in the order in which they are handed over.
enum pvnd_xsk_map : u32 {
  PVND_XSK_SOCKETS = 0,
  PVND_XSK_PARAMS = 1,
  PVND_XSK_FILTER = 2,
  PVND_XSK_MAPS = 3,
};

constexpr u32 PVND_XSK_FILTER_ENTRIES = 64;
constexpr u8 PVND_XSK_FILTER_VALUE = 255;

// Element 0 of xsk_params.
struct xsk_params_value {
  u16 queues;    // frames from queues at or above this are not steered
  u16 longest;   // longest frame steered
  u8 mac[6];     // the interface's hardware address
  u8 input_ip;   // input IP reception: 0/1
  u8 promisc;    // promiscuous Ethernet reception: 0/1
};
static_assert(sizeof(struct xsk_params_value) == 12);
static_assert(offsetof(struct xsk_params_value, longest) == 2);
static_assert(offsetof(struct xsk_params_value, mac) == 4);
static_assert(offsetof(struct xsk_params_value, input_ip) == 10);
static_assert(offsetof(struct xsk_params_value, promisc) == 11);

// Key of xsk_filter.
struct xsk_filter_key {
  u8 address[16];  // IPv4 in the first 4 bytes, the rest 0
  u16 port;        // UDP destination port in network order; 0 for other protocols and for fragments
  u8 protocol;     // IP protocol
  u8 family;       // 4 or 6
};
static_assert(sizeof(struct xsk_filter_key) == 20);
static_assert(offsetof(struct xsk_filter_key, port) == 16);
static_assert(offsetof(struct xsk_filter_key, protocol) == 18);
static_assert(offsetof(struct xsk_filter_key, family) == 19);

// Make the three maps for an interface (0: none, the MAC stays zero) with
// queues sockets and the longest frame steered; 0 or -1 (logged, nothing kept).
int pvnd_xsk_create_maps(u32 ifindex, u32 queues, u32 longest, int fds[PVND_XSK_MAPS]);
// Load a build of xsk_receive over the maps: its descriptor or -1.
int pvnd_xsk_load(const struct kprog_program *build, const int fds[PVND_XSK_MAPS], char *log, u32 log_size);
// Start-up probe: sets "xsk" and "zerocopy" when the kernel forwards
// through AF_XDP sockets.
void pvnd_xsk_probe();
// Exit counterpart of the probe; it has nothing to release.
void pvnd_xsk_unload();
// Maps, program and attachment on an interface (fabric port 0): the map
// descriptors in fds and the attachment mode in *mode (a KPROG_XDP_*_MODE
// flag, 0 when the kernel did not say); 0 or -1 (logged, nothing kept).
int pvnd_xsk_attach(u32 ifindex, u32 queues, u32 longest, int fds[PVND_XSK_MAPS], u32 *mode = nullptr);
// Enter a socket into the socket map at its queue.
int pvnd_xsk_bind_queue(int sockets_fd, u32 queue, int socket_fd);
// The reception switches of the parameter element.
int pvnd_xsk_set_input_ip(int params_fd, bool on);
int pvnd_xsk_set_promisc(int params_fd, bool on);
// A tunnel endpoint in the filter table (and, for UDP with fragments, its
// port-0 key), or out of it.
int pvnd_xsk_enable_forwarding(int filter_fd, const struct sockaddr *address, u8 protocol, bool fragments);
int pvnd_xsk_disable_forwarding(int filter_fd, const struct sockaddr *address, u8 protocol, bool fragments);
// The filter key of an endpoint: 0, or -1 with EINVAL for a family other
// than IPv4 and IPv6.
int pvnd_xsk_filter_key(struct xsk_filter_key *key, const struct sockaddr *address, u8 protocol);

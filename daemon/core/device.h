// The common part of every device (UDP/IP, Radiotap, Ethernet) and of every
// tunnel or packet socket. A device kind embeds struct pvnd_dev at the start
// of its own object, a socket kind struct pvnd_sock; the kind's static
// description (struct pvnd_dev_desc) gives its encapsulation, link overhead,
// operation slots and constructor, and the kind registry maps a device
// encapsulation to that description for Add-Device.
#pragma once

#include "basetypes.h"
#include "hashtable.h"
#include "list.h"
#include "multitable.h"
#include "daemon/catalogue/ctlmsg.h"

struct packet;
struct pvnd_control;
struct xsk_port;
struct pvnd_flow;
struct pvnd_node;
struct pvnd_sock;

// Bytes of the per-port transmit parameter that a flow hands to the device's
// transmit chain; its content belongs to the device kind.
constexpr u32 PVND_TXPARAM_SIZE = 12;

struct pvnd_dev {
  struct pvnd_dev_mib mib;      // interface, queues, fabric port, driver, port record
  struct list divert_subs;      // subscribers to Divert events
  struct list delete_subs;      // subscribers to Delete events
  struct list private_subs;     // subscribers to Private events
  s32 xdp_port;                 // XDP port number, -1 when none
  struct pvnd_control *owner;   // the daemon state
  struct hashlink _link;        // device index by interface index
  struct list nodes[PVND_NODE_PORTS];  // attached nodes: list p holds the nodes attached on their port p
  s32 _refcount;                // references; the device is destroyed at 0
  u32 users;                    // Add-Device requests that named the device
  u16 overhead;                 // bytes added to the interface MTU to give the port MTU
  void (*fabric_recv)(struct pvnd_dev *dev, struct packet *packet, u32 port);  // the fabric channel's callback

  // Operation slots, filled by the device kind.
  // Tune-Device; NULL makes the request fail with EOPNOTSUPP.
  int (*tune)(struct pvnd_dev *dev, const struct pvnd_dev_mib *mib);
  // The last reference went: unindex, release resources, pvnd_dev_purge, free.
  void (*destroy)(struct pvnd_dev *dev);
  // A node attaches to the device or detaches from it.
  int (*attach)(struct pvnd_dev *dev, struct pvnd_node *node);
  void (*detach)(struct pvnd_dev *dev, struct pvnd_node *node);
  // Receive chain: a packet read by one of the device's sockets (or NULL).
  int (*receive)(struct pvnd_dev *dev, struct packet *packet, struct pvnd_sock *sock);
  // Transmit chain: a packet leaving a flow port (flow NULL for injected
  // packets) with that port's transmit parameter (PVND_TXPARAM_SIZE bytes).
  // It does not consume the caller's reference.
  int (*transmit)(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *flow, u8 *param);
  // Sockets made on request; a device without them has static sockets only.
  struct pvnd_sock *(*_newsock)(struct pvnd_dev *dev, const union pvnd_sockaddr *addr, u8 proto);
  void (*_delsock)(struct pvnd_sock *sock);
};

struct pvnd_sock {
  struct pvnd_sock_mib mib;          // address, tunnel protocol, device, counters
  struct pvnd_dev *device;           // the owning device
  struct hashlink _link;             // socket index by address
  struct multitable_link _dev_link;  // device-socket index by the device's interface index
  struct multitable_link _inet_link; // inet or inet6 socket index by protocol and address
  int _sockfd;                       // the socket descriptor, -1 when none
  s32 _refcount;                     // 1 for a socket made on request, -1 for a static one
  u32 users;                         // Add-Socket requests that named the socket
};

// The device's encapsulation (enum pvnd_encap), from its port record.
static inline u8 pvnd_dev_encap(const struct pvnd_dev *dev) { return pvnd_port_encap(dev->mib.port); }

static inline void pvnd_dev_retain(struct pvnd_dev *dev) { dev->_refcount++; }

// Drop one reference; the device's destroy operation runs at 0. NULL is ignored.
static inline void pvnd_dev_release(struct pvnd_dev *dev) {
  if (dev && --dev->_refcount == 0 && dev->destroy)
    dev->destroy(dev);
}

// Drop one reference of a socket made on request; at 0 its device removes it.
// Static sockets (count -1) and NULL are left alone.
static inline void pvnd_sock_release(struct pvnd_sock *sock) {
  if (!sock || sock->_refcount < 0)
    return;
  if (--sock->_refcount == 0 && sock->device && sock->device->_delsock)
    sock->device->_delsock(sock);
}

static inline void pvnd_sock_retain(struct pvnd_sock *sock) {
  if (sock->_refcount >= 0)
    sock->_refcount++;
}

// ---- Device kinds ----

// Constructor of a device kind: the device bound to the interface and
// registered in the tables with one reference, or NULL with errno.
typedef struct pvnd_dev *(*pvnd_dev_create_fn)(struct pvnd_control *state, u32 ifindex);

// The static description that a device kind's file ends in. pvnd_dev_setup
// copies it into a new device; the registry finds it by encapsulation.
struct pvnd_dev_desc {
  u8 encap;                    // enum pvnd_encap: 2 Radiotap, 3 Ethernet, 4 IP
  u16 overhead;                // link overhead: port MTU = interface MTU + overhead
  pvnd_dev_create_fn create;   // the constructor that Add-Device calls
  // The operation slots, as in struct pvnd_dev.
  int (*tune)(struct pvnd_dev *dev, const struct pvnd_dev_mib *mib);
  void (*destroy)(struct pvnd_dev *dev);
  int (*attach)(struct pvnd_dev *dev, struct pvnd_node *node);
  void (*detach)(struct pvnd_dev *dev, struct pvnd_node *node);
  int (*receive)(struct pvnd_dev *dev, struct packet *packet, struct pvnd_sock *sock);
  int (*transmit)(struct pvnd_dev *dev, struct packet *packet, struct pvnd_flow *flow, u8 *param);
  struct pvnd_sock *(*_newsock)(struct pvnd_dev *dev, const union pvnd_sockaddr *addr, u8 proto);
  void (*_delsock)(struct pvnd_sock *sock);
};

// The kind of a device encapsulation: NULL with EINVAL for an encapsulation
// that no device kind can have (only Radiotap, Ethernet and IP can), with
// EOPNOTSUPP when that kind is not part of this daemon.
const struct pvnd_dev_desc *pvnd_dev_find_kind(u32 encap);
// Make desc the kind of its encapsulation, or with desc NULL remove the
// kind of encap; returns the kind it replaced (NULL when none). The kinds
// built into the daemon are registered from the start.
const struct pvnd_dev_desc *pvnd_dev_register_kind(u32 encap, const struct pvnd_dev_desc *desc);
// Add-Device's constructor call: the kind's constructor for the
// encapsulation, or NULL with the errno of pvnd_dev_find_kind or of the
// constructor.
struct pvnd_dev *pvnd_dev_create(struct pvnd_control *state, u32 encap, u32 ifindex);

// ---- Devices ----

// Copy the encapsulation, link overhead and slots of a description into a
// device that the kind allocated zeroed, then pvnd_dev_init.
void pvnd_dev_setup(struct pvnd_dev *dev, const struct pvnd_dev_desc *desc, struct pvnd_control *owner);
// Set up the common part of a zeroed device: empty subscriber and node
// lists, an unlinked index link, the owner, XDP port -1, one receive and one
// transmit queue, and reference count 1, so that a constructor that fails
// later gives the device up with pvnd_dev_release.
void pvnd_dev_init(struct pvnd_dev *dev, struct pvnd_control *owner);
// Bind the device to an interface: name, hardware address, link type check
// (EOPNOTSUPP), driver, queue counts and port MTU; 0 or -1 with errno.
int pvnd_dev_open(struct pvnd_dev *dev, u32 ifindex);
// Re-read the interface MTU into the port MTU (plus the link overhead,
// 0xffff at most); 0 or -1 with errno.
int pvnd_dev_update_mtu(struct pvnd_dev *dev);

// AF_XDP modes of a device's socket: receives on, transmits on, or both.
enum pvnd_xsk_mode : u8 {
  PVND_XSK_NONE = 0,
  PVND_XSK_RX = 1,
  PVND_XSK_TX = 2,
  PVND_XSK_FORWARDING = 3,
};
// The mode in which this process's fabric port uses the device's queues
// when the "xsk" feature is on: NONE when the port number is not below
// either queue count.
enum pvnd_xsk_mode pvnd_dev_xsk_mode(const struct pvnd_dev *dev);
// "forwarding", "reception" or "transmission"; "none" for NONE.
const char *pvnd_xsk_mode_name(enum pvnd_xsk_mode mode);

// Receive callback of a device kind's AF_XDP port: 1 when it took the
// frame, 0 when it leaves it to the AF_XDP layer.
typedef int (*pvnd_xsk_recv_fn)(struct xsk_port *port, struct packet *packet);
// Callback of a device's fabric channel: a packet from fabric port port.
typedef void (*pvnd_fabric_recv_fn)(struct pvnd_dev *dev, struct packet *packet, u32 port);
// Fabric port number and count, the fabric channel and, with the "xsk"
// feature, the device's AF_XDP socket; 0 or -1 with errno. Called by the
// UDP/IP and Ethernet constructors after pvnd_dev_open.
int pvnd_dev_setup_xsk(struct pvnd_dev *dev, struct xsk_port *xsk, pvnd_xsk_recv_fn xsk_recv,
                       pvnd_fabric_recv_fn fabric_recv);
// Call the dev_changed slot of every attached node with its port.
void pvnd_dev_notify_nodes(struct pvnd_dev *dev);
// The device when it is not NULL and has that encapsulation, else NULL with
// EOPNOTSUPP: the entry check of the device kinds' request functions.
struct pvnd_dev *pvnd_dev_check_encap(struct pvnd_dev *dev, u32 encap);
// Last step of a device's destruction (reference count 0): unindexes it if
// its kind has not (Delete-Device), and unlinks the Divert, Delete and
// Private subscribers, which stay the control server's.
void pvnd_dev_purge(struct pvnd_dev *dev);

// ---- Sockets ----

// Initialise a socket of dev and index it. A dynamic socket (made on
// request; the device needs _newsock and _delsock) starts with one
// reference and holds one reference to the device; a static one has
// reference count -1. The record gets the protocol, the device's interface
// index and name, and length bytes of address. Returns what
// pvnd_table_add_socket returns: NULL, or the socket of equal address that
// the new one displaced from the socket index.
struct pvnd_sock *pvnd_sock_init(struct pvnd_sock *sock, struct pvnd_dev *dev, const void *addr, u32 length,
                                 u8 proto, bool dynamic);
// Last step of a socket's destruction: unindex, close _sockfd, and for a
// dynamic socket (reference count 0) release the device.
void pvnd_sock_purge(struct pvnd_sock *sock);
// Add-Socket's creation call: the device's _newsock, or NULL with
// EOPNOTSUPP for a device with static sockets only.
struct pvnd_sock *pvnd_dev_new_socket(struct pvnd_dev *dev, const union pvnd_sockaddr *addr, u8 proto);

// ---- Link events ----

// Open the link-event socket (link multicast group) and serve it with
// pvnd_ctl_netlink_cb: 0, or -1 with errno after logging.
int pvnd_ctl_netlink_open(struct pvnd_control *state);
// Stop serving and close the link-event socket; call before the scheduler
// is deleted. Safe when it is not open.
void pvnd_ctl_netlink_close(struct pvnd_control *state);
// Read callback of the link-event socket (argument: the daemon state): a
// new MTU on a device's interface recomputes the port MTUs of every flow.
void pvnd_ctl_netlink_cb(void *argument, int fd);

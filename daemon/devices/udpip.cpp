// The UDP/IP device object: creation and destruction, the endpoint sockets
// with the raw transmit sockets and ICMP listeners that the first endpoint
// of an address family brings, the inet requests, and the kind's
// description. The receive chain is in dev_udpip_rx.cpp, the transmit chain
// and the ICMP listeners in dev_udpip_tx.cpp.

#include "daemon/devices/udpip.h"

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "process.h"
#include "scheduler.h"
#include "text.h"
#include "daemon/control/control.h"
#include "fabric/fabric.h"
#include "daemon/core/table.h"
#include "inet/stack.h"
#include "xdp/pvnd_xdp.h"
#include "xdp/pvnd_xsk.h"

namespace {

void close_fd(int *fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Stop serving a listener and close it.
void close_listener(struct pvnd_udpip_dev *udev, int *fd) {
  if (*fd < 0)
    return;
  sched_del_reader(udev->dev.owner->sched, *fd);
  close_fd(fd);
}

const char *address_text(const union pvnd_sockaddr *address, char *text, u32 size) {
  return sockaddr_format(&address->sa, 0, text, size);
}

// The IPv4 ICMP listener: Destination Unreachable only.
int open_icmp(struct pvnd_udpip_dev *udev) {
  const char *name = udev->dev.mib.name;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create ICMP socket: %s", strerror(errno));
    return -1;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strnlen(name, 16))) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bind ICMP socket to %s: %s", name, strerror(errno));
    close(fd);
    return -1;
  }
  struct icmp_filter filter = {~(1u << ICMP_DEST_UNREACH)};
  if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to set ICMP socket filter: %s", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The ICMPv6 listener: Packet Too Big only.
int open_icmp6(struct pvnd_udpip_dev *udev) {
  const char *name = udev->dev.mib.name;
  int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create ICMPv6 socket: %s", strerror(errno));
    return -1;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strnlen(name, 16))) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bind ICMPv6 socket to %s: %s", name, strerror(errno));
    close(fd);
    return -1;
  }
  struct icmp6_filter filter;
  for (u32 &word : filter.icmp6_filt)
    word = ~0u;
  filter.icmp6_filt[0] = ~(1u << ICMP6_PACKET_TOO_BIG);
  if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to set ICMPv6 socket filter: %s", strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// A UDP endpoint bound to the address, shared with sibling processes.
int open_udp(const union pvnd_sockaddr *address) {
  int family = address->sa.sa_family;
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create UDP socket: %s", strerror(errno));
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to enable UDP fan-out: %s", strerror(errno));
    close(fd);
    return -1;
  }
  socklen_t length = sizeof address->sin;
  if (family == AF_INET6) {
    length = sizeof address->sin6;
    if (setsockopt(fd, IPPROTO_UDP, UDP_NO_CHECK6_RX, &one, sizeof one) < 0)
      log_msg(1, MOD_PORTVANED, "Failed to disable UDP/IPv6 checksums: %s", strerror(errno));
    // An IPv6 endpoint carries IPv6 only: IPv4 peers would otherwise
    // arrive with mapped addresses under an IPv6 outer header.
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (bind(fd, &address->sa, length) < 0) {
    char text[64];
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bind socket to %s: %s", address_text(address, text, sizeof text),
            strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- Raw sockets ----

int pvnd_udpip_open_raw(const union pvnd_sockaddr *address, const char *ifname, int protocol) {
  int family = address->sa.sa_family;
  int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create raw socket: %s", strerror(errno));
    return -1;
  }
  // A raw socket has no port: the kernel takes the protocol for it.
  union pvnd_sockaddr local = *address;
  socklen_t length = family == AF_INET6 ? sizeof local.sin6 : sizeof local.sin;
  if (family == AF_INET6)
    local.sin6.sin6_port = 0;
  else
    local.sin.sin_port = 0;
  if (bind(fd, &local.sa, length) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bind raw socket: %s", strerror(errno));
    close(fd);
    return -1;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, static_cast<socklen_t>(strnlen(ifname, 16))) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to bind raw socket to %s: %s", ifname, strerror(errno));
    close(fd);
    return -1;
  }
  // The transmit chain fragments to the interface MTU and the PMTU nodes
  // act on path reports, so the kernel is to send what it is given up to
  // the interface MTU. With "don't" the kernel still applies a path MTU it
  // learned for the destination: it then refuses the datagrams above it
  // (for IPv6 all of them, for IPv4 those with DF) and answers them with an
  // ICMP error of its own. "Interface" ignores the learned path MTU and
  // leaves the DF bit of the header as it is; older kernels without it get
  // "don't".
  const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = family == AF_INET6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  int value = family == AF_INET6 ? IPV6_PMTUDISC_INTERFACE : IP_PMTUDISC_INTERFACE;
  int rc = setsockopt(fd, level, name, &value, sizeof value);
  if (rc < 0 && errno == EINVAL) {
    value = family == AF_INET6 ? IPV6_PMTUDISC_DONT : IP_PMTUDISC_DONT;
    rc = setsockopt(fd, level, name, &value, sizeof value);
  }
  if (rc < 0)
    log_msg(1, MOD_PORTVANED, "Failed to disable path MTU discovery: %s", strerror(errno));
  return fd;
}

// ---- Endpoint sockets ----

struct pvnd_sock *pvnd_udpip_add_socket(struct pvnd_dev *dev, const union pvnd_sockaddr *address, u8 protocol) {
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
  int family = address->sa.sa_family;
  if (family != AF_INET && family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return nullptr;
  }
  union pvnd_sockaddr bound = *address;
  if (family == AF_INET6)
    bound.sin6.sin6_scope_id = dev->mib.ifindex.get();

  int fd;
  sched_reader_callback callback;
  switch (protocol) {
    case PVND_PROTO_DOT11_UDP:
    case PVND_PROTO_VXLAN:
    case PVND_PROTO_GENEVE:
      fd = open_udp(&bound);
      callback = pvnd_udpip_recv_udp_cb;
      break;
    case PVND_PROTO_GRE:
      fd = pvnd_udpip_open_raw(&bound, dev->mib.name, IPPROTO_GRE);
      callback = pvnd_udpip_recv_raw_cb;
      break;
    default:
      errno = EOPNOTSUPP;
      return nullptr;
  }
  if (fd < 0)
    return nullptr;

  union pvnd_sockaddr local = {};
  socklen_t length = sizeof local;
  if (getsockname(fd, &local.sa, &length) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to get local tunnel address: %s", strerror(errno));
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  pvnd_sockaddr_normalize(&local, protocol);
  // With AF_XDP the endpoint's frames are steered to the AF_XDP socket.
  struct xsk *xsk = pvnd_udpip_xsk(udev);
  const bool fragments = (dev->mib.port.type.get() & PVND_UDPIP_F_XSK_FRAGMENT) != 0;
  if (xsk && pvnd_xsk_enable_forwarding(xsk_getmapfd(xsk, PVND_XSK_FILTER), &local.sa,
                                        pvnd_proto_ipproto(protocol), fragments) < 0) {
    int saved = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to enable tunnel address in XSK socket: %s", strerror(saved));
    close(fd);
    errno = saved;
    return nullptr;
  }

  // The first endpoint of its family brings the raw transmit socket and the
  // ICMP listener of that family.
  int *rawfd = family == AF_INET6 ? &udev->raw6fd : &udev->rawfd;
  int *icmpfd = family == AF_INET6 ? &udev->icmp6fd : &udev->icmpfd;
  int newraw = -1, newicmp = -1;
  struct pvnd_sock *sock = nullptr;
  struct sched *sched = dev->owner->sched;
  if (*rawfd < 0) {
    newraw = pvnd_udpip_open_raw(&bound, dev->mib.name, IPPROTO_RAW);
    if (newraw < 0)
      goto fail;
    newicmp = family == AF_INET6 ? open_icmp6(udev) : open_icmp(udev);
    if (newicmp < 0)
      goto fail;
    if (sched_add_reader(sched, newicmp, family == AF_INET6 ? pvnd_udpip_recv_icmp6_cb : pvnd_udpip_recv_icmp_cb,
                         dev) < 0)
      goto fail;
    if (family == AF_INET6) {
      log_msg(1, MOD_PORTVANED, "Opening IPv6 raw socket on %s", dev->mib.name);
      log_msg(1, MOD_PORTVANED, "Opening ICMPv6 listening socket on %s", dev->mib.name);
    } else {
      log_msg(1, MOD_PORTVANED, "Opening IP raw socket on %s", dev->mib.name);
      log_msg(1, MOD_PORTVANED, "Opening ICMP listening socket on %s", dev->mib.name);
    }
  }

  sock = static_cast<struct pvnd_sock *>(calloc(1, sizeof *sock));
  if (!sock) {
    log_nomem(MOD_PORTVANED);
    errno = ENOMEM;
    goto fail;
  }
  if (sched_add_reader(sched, fd, callback, sock) < 0)
    goto fail;
  (void)pvnd_sock_init(sock, dev, &local, sizeof local, protocol, true);
  sock->_sockfd = fd;
  if (family == AF_INET6)
    udev->nsock6++;
  else
    udev->nsock4++;
  if (newraw >= 0) {
    *rawfd = newraw;
    *icmpfd = newicmp;
    (family == AF_INET6 ? &udev->raw6q : &udev->rawq)->fd = newraw;
  }
  return sock;

fail : {
  int saved = errno;
  if (xsk)
    (void)pvnd_xsk_disable_forwarding(xsk_getmapfd(xsk, PVND_XSK_FILTER), &local.sa, pvnd_proto_ipproto(protocol),
                                      fragments);
  if (newicmp >= 0)
    sched_del_reader(sched, newicmp);
  close_fd(&newicmp);
  close_fd(&newraw);
  close(fd);
  free(sock);
  errno = saved;
  return nullptr;
}
}

void pvnd_udpip_remove_socket(struct pvnd_sock *sock) {
  struct pvnd_dev *dev = sock->device;
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
  if (struct xsk *xsk = pvnd_udpip_xsk(udev))
    (void)pvnd_xsk_disable_forwarding(xsk_getmapfd(xsk, PVND_XSK_FILTER), &sock->mib.addr.sa,
                                      pvnd_proto_ipproto(sock->mib.proto),
                                      (dev->mib.port.type.get() & PVND_UDPIP_F_XSK_FRAGMENT) != 0);
  bool v6 = sock->mib.addr.sa.sa_family == AF_INET6;
  u16 *count = v6 ? &udev->nsock6 : &udev->nsock4;
  if (*count > 0 && --*count == 0) {
    int *icmpfd = v6 ? &udev->icmp6fd : &udev->icmpfd;
    if (*icmpfd >= 0) {
      log_msg(1, MOD_PORTVANED, v6 ? "Closing ICMPv6 listening socket on %s" : "Closing ICMP listening socket on %s",
              dev->mib.name);
      close_listener(udev, icmpfd);
      // What waits for the raw socket leaves before it closes.
      pvnd_fdio_txq_fini(v6 ? &udev->raw6q : &udev->rawq);
      close_fd(v6 ? &udev->raw6fd : &udev->rawfd);
    }
  }
  if (sock->_sockfd >= 0)
    sched_del_reader(dev->owner->sched, sock->_sockfd);
  // The purge closes the descriptor and may release the device's last
  // reference: nothing of the device is touched after it.
  pvnd_sock_purge(sock);
  free(sock);
}

// ---- Device ----

struct pvnd_dev *pvnd_udpip_create(struct pvnd_control *state, u32 ifindex) {
  auto *udev = static_cast<struct pvnd_udpip_dev *>(calloc(1, sizeof(struct pvnd_udpip_dev)));
  if (!udev) {
    log_nomem(MOD_PORTVANED);
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create device: %s", strerror(ENOMEM));
    errno = ENOMEM;
    return nullptr;
  }
  struct pvnd_dev *dev = &udev->dev;
  udev->rawfd = udev->raw6fd = udev->icmpfd = udev->icmp6fd = -1;
  udev->xdp_map_fd = -1;
  udev->xsk_sock._sockfd = -1;
  pvnd_dev_setup(dev, &pvnd_udpip_desc, state);
  xsk_init_port(&udev->xsk_port);
  pvnd_fdio_txq_init(&udev->rawq, state->sched, -1);
  pvnd_fdio_txq_init(&udev->raw6q, state->sched, -1);
  for (struct pvnd_fdio_txq *q : {&udev->rawq, &udev->raw6q}) {
    q->sent_cb = pvnd_udpip_raw_sent;
    q->user = udev;
  }
  if (pvnd_fdio_init_batch(&udev->fdio, state->packet_pool, PVND_UDPIP_RECV_BATCH) < 0)
    goto fail;

  if (pvnd_dev_open(dev, ifindex) < 0)
    goto fail;
  // One device per interface: another one would share the interface's
  // AF_XDP socket and displace this one's entries in the device and socket
  // indexes.
  if (state->table && pvnd_table_find_device(state->table, ifindex)) {
    errno = EEXIST;
    goto fail;
  }
  udev->inet = inet_frag_create(ifindex, dev->mib.port.mtu.get(), state->packet_pool, nullptr, state->sched);
  if (!udev->inet)
    goto fail;
  if (pvnd_dev_setup_xsk(dev, &udev->xsk_port, pvnd_udpip_recv_xsk_cb, pvnd_udpip_recv_fabric_cb) < 0)
    goto fail;
  // With AF_XDP the program steers the device's tunnel traffic to the
  // socket, which the XDP queue socket stands for in the tables.
  if (struct xsk *xsk = pvnd_udpip_xsk(udev)) {
    (void)pvnd_xsk_set_input_ip(xsk_getmapfd(xsk, PVND_XSK_PARAMS), true);
    (void)pvnd_sock_init(&udev->xsk_sock, dev, xsk_getaddr(xsk), sizeof(struct xsk_sockaddr), 0, false);
  }
  // With the "xdp" feature, fabric port 0 attaches the in-kernel forwarding
  // program and keeps its flow map, through which route nodes install
  // entries.
  if (feature_enabled(FEATURE_XDP) && dev->mib.fabric_port == 0) {
    udev->xdp_map_fd = pvnd_xdp_add_port(&xdp_udpip_to_radio, ifindex);
    if (udev->xdp_map_fd >= 0) {
      log_msg(1, MOD_PORTVANED, "XDP in-kernel forwarding (UDP/IP) enabled on device %s", dev->mib.name);
      dev->mib.port.type.set(static_cast<u16>(dev->mib.port.type.get() | PVND_PORT_XDP));
    }
  }

  if (dev->mib.port.type.get() & PVND_PORT_FABRIC) {
    udev->rx_recip = pvnd_udpip_recip(dev->mib.fabric_ports);
    udev->tx_recip = pvnd_udpip_recip(dev->mib.tx_queues);
  }
  pvnd_table_add_device(state->table, dev);
  log_msg(1, MOD_PORTVANED, "Created %s device %s with driver %s version %s and %u/%u queue(s)",
          pvnd_encap_name(PVND_ENCAP_IP), dev->mib.name, dev->mib.driver, dev->mib.version, dev->mib.rx_queues,
          dev->mib.tx_queues);
  return dev;

fail : {
  int saved = errno;
  log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to create device: %s", strerror(saved));
  pvnd_dev_release(dev);
  errno = saved;
  return nullptr;
}
}

void pvnd_udpip_destroy(struct pvnd_dev *dev) {
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
  if (dev->owner->fabric && (dev->mib.port.type.get() & PVND_PORT_FABRIC))
    fabric_socket_close(dev->owner->fabric, dev->mib.ifindex.get(), PVND_ENCAP_IP);
  // The XDP program leaves the interface, and AF_XDP reception stops.
  if (dev->mib.port.type.get() & PVND_PORT_XDP) {
    pvnd_xdp_remove_port(dev->mib.ifindex.get());
    dev->mib.port.type.set(static_cast<u16>(dev->mib.port.type.get() & ~PVND_PORT_XDP));
    udev->xdp_map_fd = -1;
  }
  if (struct xsk *xsk = pvnd_udpip_xsk(udev)) {
    (void)pvnd_xsk_set_input_ip(xsk_getmapfd(xsk, PVND_XSK_PARAMS), false);
    pvnd_sock_purge(&udev->xsk_sock);
  }
  close_listener(udev, &udev->icmpfd);
  close_listener(udev, &udev->icmp6fd);
  if (dev->owner && dev->owner->sched)
    sched_cancel(dev->owner->sched, &udev->partial_timer);
  xsk_detach_port(&udev->xsk_port);
  // Sockets hold the device, so these are closed already unless the
  // device never got an endpoint of the family.
  pvnd_fdio_txq_fini(&udev->rawq);
  pvnd_fdio_txq_fini(&udev->raw6q);
  close_fd(&udev->rawfd);
  close_fd(&udev->raw6fd);
  inet_frag_delete(udev->inet);
  udev->inet = nullptr;
  if (dev->owner && dev->owner->table)
    pvnd_table_del_device(dev->owner->table, dev);
  pvnd_fdio_fini(&udev->fdio);
  pvnd_dev_purge(dev);
  free(udev);
}

// ---- Inet requests ----

int pvnd_udpip_get_inet(struct pvnd_dev *dev, struct inet_params *params) {
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_IP))
    return -1;
  memcpy(params, &pvnd_udpip_of(dev)->inet->params, sizeof *params);
  return 0;
}

int pvnd_udpip_tune_inet(struct pvnd_dev *dev, const struct inet_params *params) {
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_IP))
    return -1;
  inet_set_params(pvnd_udpip_of(dev)->inet, params);
  return 0;
}

int pvnd_udpip_get_inet_stats(struct pvnd_dev *dev, struct inet_stats *ipv4, struct inet_stats *ipv6) {
  if (!pvnd_dev_check_encap(dev, PVND_ENCAP_IP))
    return -1;
  const struct inet_stack *inet = pvnd_udpip_of(dev)->inet;
  memcpy(ipv4, &inet->stats4, sizeof *ipv4);
  memcpy(ipv6, &inet->stats6, sizeof *ipv6);
  return 0;
}

// ---- Description ----

constexpr struct pvnd_dev_desc pvnd_udpip_make_desc() {
  struct pvnd_dev_desc desc = {};
  desc.encap = PVND_ENCAP_IP;
  desc.overhead = 0;
  desc.create = pvnd_udpip_create;
  desc.destroy = pvnd_udpip_destroy;
  desc.receive = pvnd_udpip_receive;
  desc.transmit = pvnd_udpip_transmit;
  desc._newsock = pvnd_udpip_add_socket;
  desc._delsock = pvnd_udpip_remove_socket;
  return desc;
}

constinit const struct pvnd_dev_desc pvnd_udpip_desc = pvnd_udpip_make_desc();

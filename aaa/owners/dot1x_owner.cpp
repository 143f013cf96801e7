#include "aaa/owners/dot1x_owner.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "aaa/radius_db.h"
#include "crypto/secure.h"
#include "log.h"

namespace {

constexpr u32 kEthHeader = 14;
constexpr u32 kFrameMax = 2048;

}  // namespace

struct dot1x_owner_port {
  struct dot1x_owner *owner;
  u8 sta[6];
  bool used;
  bool key_given;        // on_key was called for this authentication
  bool running;          // inside the owner's run operation
  struct dot1x_auth *pae;
  struct radius_db_entry *entry;
};

struct dot1x_owner {
  struct dot1x_owner_config config;
  int fd;
  int ifindex;
  u8 mac[6];
  struct mempool *packets;
  struct dot1x_stats stats;
  struct dot1x_diag diag;
  u32 send_failures;
  struct dot1x_owner_port ports[DOT1X_OWNER_PORTS_MAX];
};

namespace {

void port_send(void *user, struct packet *frame, u32 length) {
  auto *port = static_cast<struct dot1x_owner_port *>(user);
  struct dot1x_owner *owner = port->owner;
  u8 buffer[kFrameMax];
  if (length + kEthHeader > sizeof buffer || packet_read(frame, 0, length, buffer + kEthHeader) != length) {
    owner->send_failures++;
    return;
  }
  if (owner->config.on_send)
    owner->config.on_send(owner->config.hook_arg, port->sta, buffer + kEthHeader, length);
  if (owner->fd < 0)
    return;
  memcpy(buffer, port->sta, 6);
  memcpy(buffer + 6, owner->mac, 6);
  buffer[12] = DOT1X_ETHERTYPE >> 8;
  buffer[13] = DOT1X_ETHERTYPE & 0xff;
  struct sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(DOT1X_ETHERTYPE);
  to.sll_ifindex = owner->ifindex;
  to.sll_halen = 6;
  memcpy(to.sll_addr, port->sta, 6);
  if (sendto(owner->fd, buffer, length + kEthHeader, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0)
    owner->send_failures++;
}

void port_run(void *user) {
  auto *port = static_cast<struct dot1x_owner_port *>(user);
  if (port->running)
    return;
  port->running = true;
  struct dot1x_auth *pae = port->pae;
  struct dot1x_owner *owner = port->owner;
  if (pae) {
    const u8 *msk = dot1x_auth_msk(pae);
    if (!pae->keyRun)
      port->key_given = false;
    if (msk && !port->key_given) {
      port->key_given = true;
      if (owner->config.on_key)
        owner->config.on_key(owner->config.hook_arg, port->sta, msk, pae->identity);
    }
  }
  port->running = false;
}

void port_start_timer(void *user, struct timer *timer, u32 ms, timer_callback callback) {
  auto *port = static_cast<struct dot1x_owner_port *>(user);
  sched_add_timer(port->owner->config.sched, timer, ms, callback);
}

void port_cancel_timer(void *user, struct timer *timer) {
  auto *port = static_cast<struct dot1x_owner_port *>(user);
  sched_cancel(port->owner->config.sched, timer);
}

constexpr struct dot1x_auth_ops kOps = {port_send, port_run, port_start_timer, port_cancel_timer};

struct dot1x_owner_port *find_port(struct dot1x_owner *owner, const u8 sta[6]) {
  for (auto &port : owner->ports)
    if (port.used && memcmp(port.sta, sta, 6) == 0)
      return &port;
  return nullptr;
}

struct dot1x_owner_port *new_port(struct dot1x_owner *owner, const u8 sta[6]) {
  struct dot1x_owner_port *port = nullptr;
  for (auto &p : owner->ports)
    if (!p.used) {
      port = &p;
      break;
    }
  if (!port) {
    log_msg(1, MOD_LIBAAA, "802.1X owner has no room for station %02x:%02x:%02x:%02x:%02x:%02x", sta[0], sta[1],
            sta[2], sta[3], sta[4], sta[5]);
    return nullptr;
  }
  struct radius_client *client = radius_owner_client(owner->config.radius);
  struct radius_db_entry *entry = radius_db_create_entry(&client->db, sta, 0);
  if (!entry)
    return nullptr;
  *port = {};
  port->owner = owner;
  port->used = true;
  port->entry = entry;
  memcpy(port->sta, sta, 6);
  port->pae = dot1x_auth_new(&kOps, port, client, sta, owner->config.params, &owner->stats, &owner->diag,
                             owner->packets);
  if (!port->pae) {
    radius_owner_station_gone(owner->config.radius, entry, RADIUS_TERM_NAS_REQUEST, 0);
    *port = {};
    return nullptr;
  }
  // A wired port: no key handshake follows the authentication.
  port->pae->portControl = DOT1X_AUTO;
  port->pae->portValid = true;
  port->pae->portEnabled = true;
  dot1x_auth_run_cb(port->pae);
  return port;
}

void remove_port(struct dot1x_owner_port *port) {
  struct dot1x_owner *owner = port->owner;
  struct dot1x_auth *pae = port->pae;
  port->pae = nullptr;
  dot1x_auth_delete(pae);
  if (port->entry)
    radius_owner_station_gone(owner->config.radius, port->entry, RADIUS_TERM_USER_REQUEST, 0);
  *port = {};
}

void owner_read_cb(void *argument, int fd) {
  auto *owner = static_cast<struct dot1x_owner *>(argument);
  // Bounded: what one wake-up delivers.
  for (int i = 0; i < 64; ++i) {
    u8 buffer[kFrameMax];
    struct sockaddr_ll from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from),
                         &fromlen);
    if (n < 0)
      return;
    if (from.sll_pkttype == PACKET_OUTGOING)
      continue;
    dot1x_owner_input(owner, buffer, static_cast<u32>(n));
  }
}

int open_socket(struct dot1x_owner *owner, const char *ifname) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(DOT1X_ETHERTYPE));
  if (fd < 0)
    return -1;
  struct ifreq ifr{};
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
    goto fail;
  owner->ifindex = ifr.ifr_ifindex;
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0)
    goto fail;
  memcpy(owner->mac, ifr.ifr_hwaddr.sa_data, 6);
  {
    struct sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(DOT1X_ETHERTYPE);
    at.sll_ifindex = owner->ifindex;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at) < 0)
      goto fail;
    struct packet_mreq mreq{};
    mreq.mr_ifindex = owner->ifindex;
    mreq.mr_type = PACKET_MR_MULTICAST;
    mreq.mr_alen = 6;
    memcpy(mreq.mr_address, DOT1X_PAE_GROUP, 6);
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0)
      goto fail;
  }
  return fd;
fail:
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

}  // namespace

struct dot1x_owner *dot1x_owner_new(const struct dot1x_owner_config *config) {
  auto *owner = static_cast<struct dot1x_owner *>(calloc(1, sizeof(struct dot1x_owner)));
  if (!owner)
    return nullptr;
  owner->config = *config;
  owner->fd = -1;
  owner->packets = packet_pool_new(nullptr);
  if (!owner->packets) {
    free(owner);
    return nullptr;
  }
  if (config->ifname) {
    owner->fd = open_socket(owner, config->ifname);
    if (owner->fd < 0 || sched_add_reader(config->sched, owner->fd, owner_read_cb, owner) < 0) {
      log_msg(LOG_LEVEL_ERROR, MOD_LIBAAA, "802.1X owner cannot listen on %s: %s", config->ifname, strerror(errno));
      dot1x_owner_delete(owner);
      return nullptr;
    }
  }
  return owner;
}

void dot1x_owner_delete(struct dot1x_owner *owner) {
  if (!owner)
    return;
  for (auto &port : owner->ports)
    if (port.used)
      remove_port(&port);
  if (owner->fd >= 0) {
    sched_del_reader(owner->config.sched, owner->fd);
    close(owner->fd);
  }
  mempool_delete(owner->packets);
  free(owner);
}

void dot1x_owner_input(struct dot1x_owner *owner, const u8 *frame, u32 length) {
  if (length < kEthHeader || (frame[12] << 8 | frame[13]) != DOT1X_ETHERTYPE)
    return;
  const u8 *sta = frame + 6;
  if (sta[0] & 1)
    return;
  struct dot1x_owner_port *port = find_port(owner, sta);
  if (!port)
    port = new_port(owner, sta);
  if (!port || !port->pae)
    return;
  struct packet *p = packet_alloc_copy(owner->packets, frame + kEthHeader, length - kEthHeader);
  if (!p)
    return;
  dot1x_auth_recv(port->pae, p);
  packet_free(p);
}

struct dot1x_auth *dot1x_owner_port(struct dot1x_owner *owner, const u8 sta[6]) {
  struct dot1x_owner_port *port = find_port(owner, sta);
  return port ? port->pae : nullptr;
}

int dot1x_owner_remove(struct dot1x_owner *owner, const u8 sta[6]) {
  struct dot1x_owner_port *port = find_port(owner, sta);
  if (!port)
    return -1;
  remove_port(port);
  return 0;
}

const struct dot1x_stats *dot1x_owner_stats(const struct dot1x_owner *owner) { return &owner->stats; }
const struct dot1x_diag *dot1x_owner_diag(const struct dot1x_owner *owner) { return &owner->diag; }
u32 dot1x_owner_send_failures(const struct dot1x_owner *owner) { return owner->send_failures; }

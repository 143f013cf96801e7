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
#include "clock.h"
#include "crypto/secure.h"
#include "log.h"

namespace {

constexpr u32 kEthHeader = 14;
constexpr u32 kFrameMax = 2048;
constexpr u32 kUnauthenticatedMs = 60000;
constexpr u32 kAnswerMs = 5000;

}  // namespace

struct dot1x_owner_port {
  struct dot1x_owner *owner;
  u8 sta[6];
  bool used;
  bool key_given;        // on_key was called for this authentication
  bool running;          // inside the owner's run operation
  bool was_authorized;   // authorized after the last run
  u32 since;             // cached-clock ms when the port last began without authorization
  bool answered;         // the station answered the last EAP request sent to it
  bool answered_any;     // it answered one since the last identity request
  bool reauthenticating; // asked again for its session (Session-Timeout, CoA)
  bool logoff;           // it sent EAPOL-Logoff since it was authorized
  bool ending;           // the port is ending its session's authorization
  u8 request_id;         // identifier of the last EAP request sent
  u32 request_at;        // cached-clock ms when it was sent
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
  u32 reclaimed;          // ports taken back from unauthenticated stations
  u32 refused;            // sources that got no port
  struct timer reclaim_timer;  // the next unauthenticated port's deadline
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
  const u8 *eapol = buffer + kEthHeader;
  if (length >= 9 && eapol[1] == IEEE8021X_TYPE_EAP_PACKET && eapol[4] == EAP_CODE_REQUEST) {
    port->answered = false;
    port->request_id = eapol[5];
    port->request_at = clock_ms();
    // An identity request starts a new exchange.
    if (eapol[8] == EAP_TYPE_IDENTITY)
      port->answered_any = false;
  }
  if (owner->config.on_send)
    owner->config.on_send(owner->config.hook_arg, port->sta, eapol, length);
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

void arm_reclaim(struct dot1x_owner *owner);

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
    // A port that lost its authorization (logoff, a failed
    // reauthentication) has the bounded time again to authenticate.
    const bool now_authorized = pae->authPortStatus == DOT1X_AUTHORIZED;
    if (port->was_authorized && !now_authorized) {
      port->since = clock_ms();
      arm_reclaim(owner);
      // The session ends what the port no longer grants: its accounting
      // stops with the cause of what ended it. The station's logoff and the
      // server's rejection (HELD) say so themselves; a reauthentication
      // that the station left unanswered ends with the cause of what asked
      // for it (its session recorded that), any other with a failure.
      if (!port->ending && port->entry) {
        u16 cause = RADIUS_TERM_REAUTHENTICATION_FAILURE, reason = 23;
        if (port->logoff) {
          cause = RADIUS_TERM_USER_REQUEST;
          reason = 3;
        } else if (port->reauthenticating && pae->pae_state != DOT1X_PAE_HELD && port->entry->terminate_cause) {
          cause = port->entry->terminate_cause;
          reason = port->entry->reason_code;
        }
        port->ending = true;
        radius_owner_station_unauthorized(owner->config.radius, port->entry, cause, reason);
        port->ending = false;
      }
      port->reauthenticating = port->logoff = false;
    }
    if (port->reauthenticating && pae->pae_state == DOT1X_PAE_AUTHENTICATED)
      port->reauthenticating = false;
    port->was_authorized = now_authorized;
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

void remove_port(struct dot1x_owner_port *port);

bool authorized(const struct dot1x_owner_port *port) {
  return port->pae && port->pae->authPortStatus == DOT1X_AUTHORIZED;
}

// A port whose station takes part in an EAP exchange within its
// time-outs: the server is deciding, or the station answered the last
// request, or it answered one of this exchange and the last is younger
// than the time a station has to answer. A source that only sends
// EAPOL-Start never answers.
bool in_exchange(const struct dot1x_owner_port *port) {
  const struct dot1x_auth *pae = port->pae;
  if (!pae || (pae->pae_state != DOT1X_PAE_AUTHENTICATING && pae->pae_state != DOT1X_PAE_CONNECTING))
    return false;
  if (pae->be_state == DOT1X_BE_RESPONSE || port->answered)
    return true;
  const u32 answer_ms = port->owner->config.answer_ms ? port->owner->config.answer_ms : kAnswerMs;
  return port->answered_any && clock_ms() - port->request_at < answer_ms;
}

// The oldest idle unauthenticated port, or NULL: ports in an exchange are
// never taken.
struct dot1x_owner_port *oldest_unauthenticated(struct dot1x_owner *owner) {
  struct dot1x_owner_port *oldest = nullptr;
  const u32 now = clock_ms();
  for (auto &p : owner->ports)
    if (p.used && !authorized(&p) && p.pae && !in_exchange(&p) &&
        (!oldest || static_cast<s32>(now - p.since) > static_cast<s32>(now - oldest->since)))
      oldest = &p;
  return oldest;
}

struct dot1x_owner_port *new_port(struct dot1x_owner *owner, const u8 sta[6]) {
  struct dot1x_owner_port *port = nullptr;
  u32 unauthenticated = 0;
  for (auto &p : owner->ports) {
    if (!p.used) {
      if (!port)
        port = &p;
    } else if (!authorized(&p)) {
      unauthenticated++;
    }
  }
  // The new station is unauthenticated too: beyond the share of
  // unauthenticated ports, or without a free one, the oldest of them goes.
  if (!port || unauthenticated >= DOT1X_OWNER_PORTS_MAX - DOT1X_OWNER_PORTS_RESERVED) {
    struct dot1x_owner_port *old = oldest_unauthenticated(owner);
    if (old) {
      log_msg(1, MOD_LIBAAA, "802.1X owner reclaims the port of unauthenticated station " RADIUS_MAC_FMT,
              RADIUS_MAC_ARGS(old->sta));
      owner->reclaimed++;
      remove_port(old);
      port = old;
    } else if (port && unauthenticated >= DOT1X_OWNER_PORTS_MAX - DOT1X_OWNER_PORTS_RESERVED) {
      port = nullptr;
    }
  }
  if (!port) {
    owner->refused++;
    log_msg(1, MOD_LIBAAA, "802.1X owner has no room for station " RADIUS_MAC_FMT, RADIUS_MAC_ARGS(sta));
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
  port->since = clock_ms();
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
  arm_reclaim(owner);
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

u32 unauthenticated_ms(const struct dot1x_owner *owner) {
  return owner->config.unauthenticated_ms ? owner->config.unauthenticated_ms : kUnauthenticatedMs;
}

// Reclaim the ports whose time to authenticate has run out, and wait for
// the next deadline.
void reclaim_cb(struct timer *timer) {
  auto *owner = container_of(timer, struct dot1x_owner, reclaim_timer);
  const u32 now = clock_ms(), bound = unauthenticated_ms(owner);
  for (auto &p : owner->ports)
    if (p.used && !authorized(&p) && now - p.since >= bound) {
      log_msg(1, MOD_LIBAAA, "802.1X owner reclaims the port of station " RADIUS_MAC_FMT ": not authenticated in %u ms",
              RADIUS_MAC_ARGS(p.sta), bound);
      owner->reclaimed++;
      remove_port(&p);
    }
  arm_reclaim(owner);
}

void arm_reclaim(struct dot1x_owner *owner) {
  const u32 now = clock_ms(), bound = unauthenticated_ms(owner);
  bool any = false;
  u32 wait = bound;
  for (auto &p : owner->ports)
    if (p.used && !authorized(&p)) {
      const u32 age = now - p.since;
      const u32 left = age >= bound ? 0 : bound - age;
      if (!any || left < wait)
        wait = left;
      any = true;
    }
  sched_cancel(owner->config.sched, &owner->reclaim_timer);
  if (any)
    sched_add_timer(owner->config.sched, &owner->reclaim_timer, wait, reclaim_cb);
}

// The session of a station ended its authorization: an authorized port goes
// unauthorized at once (through INITIALIZE and DISCONNECTED) and asks the
// station again. A port in an exchange abandons it the same way (the
// session ended under it: what the server answers to it grants nothing),
// unless the exchange's own answer ended it, which EAP tells the station.
int port_deauthorized(void *arg, struct radius_db_entry *entry, u16 reason, u32 flags) {
  auto *owner = static_cast<struct dot1x_owner *>(arg);
  struct dot1x_owner_port *port = find_port(owner, entry->sta);
  if (!port || port->entry != entry)
    return 0;
  struct dot1x_auth *pae = port->pae;
  const bool was_authorized = authorized(port);
  const bool exchanging =
      pae && (pae->pae_state == DOT1X_PAE_CONNECTING || pae->pae_state == DOT1X_PAE_AUTHENTICATING);
  if (port->ending || (!was_authorized && (!exchanging || (flags & RADIUS_OWNER_DEAUTH_EXCHANGE))))
    return 1;
  log_msg(1, MOD_LIBAAA, "802.1X owner %s the port of station " RADIUS_MAC_FMT,
          was_authorized ? "deauthorizes" : "abandons the exchange on", RADIUS_MAC_ARGS(port->sta));
  port->ending = true;
  dot1x_auth_restart(pae);
  port->ending = false;
  port->reauthenticating = port->logoff = false;
  port->since = clock_ms();
  arm_reclaim(owner);
  if (was_authorized && owner->config.on_deauthorized)
    owner->config.on_deauthorized(owner->config.hook_arg, port->sta, reason);
  return 1;
}

// The session asks for reauthentication (its Session-Timeout, the server's
// CoA-Request Authorize-Only): the port asks the station again and stays
// authorized while it answers; the PAE's time-outs and reAuthMax bound the
// wait.
int port_reauthenticate(void *arg, struct radius_db_entry *entry) {
  auto *owner = static_cast<struct dot1x_owner *>(arg);
  struct dot1x_owner_port *port = find_port(owner, entry->sta);
  if (!port || port->entry != entry || !authorized(port))
    return 0;
  log_msg(1, MOD_LIBAAA, "802.1X owner reauthenticates station " RADIUS_MAC_FMT, RADIUS_MAC_ARGS(port->sta));
  port->reauthenticating = true;
  port->pae->reAuthenticate = true;
  dot1x_auth_run_cb(port->pae);
  return 1;
}

constexpr struct radius_owner_port_ops kPortHooks = {port_deauthorized, port_reauthenticate};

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
  if (radius_owner_set_port_hook(config->radius, &kPortHooks, owner) < 0) {
    log_msg(LOG_LEVEL_ERROR, MOD_LIBAAA, "802.1X owner cannot hook the ports of NAS %s: %s",
            radius_owner_client(config->radius)->db.name, strerror(errno));
    mempool_delete(owner->packets);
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
  radius_owner_clear_port_hook(owner->config.radius, owner);
  sched_cancel(owner->config.sched, &owner->reclaim_timer);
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
  const u8 *eapol = frame + kEthHeader;
  if (length >= kEthHeader + 6 && eapol[1] == IEEE8021X_TYPE_EAP_PACKET && eapol[4] == EAP_CODE_RESPONSE &&
      eapol[5] == port->request_id && !port->answered)
    port->answered = port->answered_any = true;
  else if (length >= kEthHeader + 4 && eapol[1] == IEEE8021X_TYPE_EAPOL_LOGOFF && authorized(port))
    port->logoff = true;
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
u32 dot1x_owner_reclaimed(const struct dot1x_owner *owner) { return owner->reclaimed; }
u32 dot1x_owner_refused(const struct dot1x_owner *owner) { return owner->refused; }

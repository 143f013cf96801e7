/*
 * Runs the kernel side of the forwarding: it creates a device map and two flow maps, loads one XDP
 * program per direction against them, and attaches those programs to interfaces. Loading has a
 * fixed order, since programs are bound to descriptors of open maps and the fragmentation port
 * must take device key 0 before any other port is added. Adding a port needs its program loaded;
 * it enters the interface in the device map, attaches the program and hands back the flow map
 * descriptor for the caller to use. The static tables of maps, slots and ports are the shared
 * state, and unloading undoes them in reverse, also after a load that failed halfway.
 */
#include "xdp/pvnd_xdp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "netif.h"
#include "process.h"

namespace {

enum map_index { MAP_DEVICES = 0, MAP_RADIO_TO_UDPIP = 1, MAP_UDPIP_TO_RADIO = 2, MAP_COUNT = 3 };

// Entries stand in map_index order. The flow maps' size of 0 is replaced in pvnd_xdp_load before
// they are opened.
struct kprog_map_def xdp_maps[MAP_COUNT] = {
    {KPROG_MAP_DEVMAP, 4, 4, PVND_XDP_DEVICES, "devices", KPROG_MAP_PIN, -1},
    {KPROG_MAP_HASH, XDP_FLOW_KEY_SIZE, sizeof(struct xdp_flow), 0, "radio_to_udpip", KPROG_MAP_PIN, -1},
    {KPROG_MAP_HASH, XDP_FLOW_KEY_SIZE, sizeof(struct xdp_flow), 0, "udpip_to_radio", KPROG_MAP_PIN, -1},
};

// The names under which the programs reference the maps.
constexpr const char *DEVICE_MAP_NAME = "xdp_device_map";
constexpr const char *RADIO_TO_UDPIP_MAP_NAME = "xdp_radio_to_udpip_map";
constexpr const char *UDPIP_TO_RADIO_MAP_NAME = "xdp_udpip_to_radio_map";

// One program: its two builds, its flow map and its descriptor.
struct xdp_slot {
  // Also the identity of the slot: pvnd_xdp_add_port finds it by this pointer, even when the ALU32
  // build is the one loaded.
  const struct kprog_program *plain;
  const struct kprog_program *alu32;
  struct kprog_map_def *map;
  int fd;  // -1 when not loaded
};

// The order is part of the interface: pvnd_xdp_flow_map_fd takes an index into this table.
xdp_slot xdp_slots[2] = {
    {&xdp_radio_to_udpip, &xdp_radio_to_udpip_alu32, &xdp_maps[MAP_RADIO_TO_UDPIP], -1},
    {&xdp_udpip_to_radio, &xdp_udpip_to_radio_alu32, &xdp_maps[MAP_UDPIP_TO_RADIO], -1},
};

// An interface with a program attached, and the mode flag it went in with.
struct xdp_port {
  u32 ifindex;  // 0 for a free record
  u32 mode;     // KPROG_XDP_DRV_MODE, KPROG_XDP_SKB_MODE, or 0 when the kernel did not say
};
xdp_port xdp_ports[PVND_XDP_DEVICES];

constexpr u32 VERIFIER_LOG_SIZE = 256 * 1024;
constexpr rlim_t MEMLOCK_MIN = 1024 * 1024;

// Index 0 marks free records, so it is refused here rather than matching the first free one.
xdp_port *find_port(u32 ifindex) {
  for (xdp_port &port : xdp_ports)
    if (port.ifindex == ifindex && ifindex != 0)
      return &port;
  return nullptr;
}

// The record of a port, or a free one for it; NULL when all are taken.
xdp_port *claim_port(u32 ifindex) {
  // Nothing is written to a free record here; the caller fills it in once the attachment has
  // succeeded, so a failure leaves it free.
  if (xdp_port *port = find_port(ifindex))
    return port;
  for (xdp_port &port : xdp_ports)
    if (port.ifindex == 0)
      return &port;
  return nullptr;
}

void raise_memlock() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_MEMLOCK, &limit) < 0)
    return;
  // Soft and hard limit get the same floor, which keeps soft at or below hard: 64 KiB for both
  // becomes 1 MiB for both, while larger or unlimited values stay.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < MEMLOCK_MIN)
    limit.rlim_cur = MEMLOCK_MIN;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < MEMLOCK_MIN)
    limit.rlim_max = MEMLOCK_MIN;
  (void)setrlimit(RLIMIT_MEMLOCK, &limit);
}

void write_verifier_log(const char *log) {
  if (log && log[0] && log_stream) {
    fputs(log, log_stream);
    fflush(log_stream);
  }
}

// The fragmentation port on the veth DEV and its peer: true when the
// kernel will fragment for the programs.
bool setup_fragment_port(u32 ifindex) {
  const int peer = netif_is_veth(ifindex);
  if (peer <= 0)
    return false;
  const u32 p = static_cast<u32>(peer);
  struct sockaddr hw;
  memset(&hw, 0, sizeof hw);
  hw.sa_family = ARPHRD_ETHER;
  struct in_addr inet;
  inet_pton(AF_INET, PVND_XDP_FRAG_INET, &inet);
  // Frames redirected to the peer arrive on DEV, where the kernel routes and fragments them. Both
  // ends need the large MTU because these frames are the ones that exceed a flow's MTU.
  if (netif_set_mtu(ifindex, 65535) < 0 || netif_set_mtu(p, 65535) < 0)
    return false;
  memcpy(hw.sa_data, PVND_XDP_FRAG_HWADDR, 6);
  if (netif_set_hwaddr(ifindex, &hw) < 0)
    return false;
  memcpy(hw.sa_data, PVND_XDP_FRAG_PEER_HWADDR, 6);
  if (netif_set_hwaddr(p, &hw) < 0)
    return false;
  if (netif_set_flags(ifindex, IFF_UP, IFF_UP) < 0 || netif_set_flags(p, IFF_UP, IFF_UP) < 0)
    return false;
  if (netif_set_addr4(ifindex, &inet) < 0)
    return false;
  // The key must be exactly 0, because the radio program redirects oversized frames to key 0. Any
  // other key, or -1, means that fragmentation cannot be offered.
  if (kprog_devmap_add(xdp_maps[MAP_DEVICES].fd, p) != 0)
    return false;
  char name[IF_NAMESIZE];
  if (!if_indextoname(ifindex, name))
    return false;
  // DEV must forward, and must accept packets whose source is one of the host's own addresses, as
  // the outer source of a tunnel is.
  return sysctl_get_long("net.ipv4.conf.%s.forwarding", 0, name) != 0 &&
         sysctl_get_long("net.ipv4.conf.%s.accept_local", 0, name) != 0;
}

// Detach one mode; then, while the kernel still reports a program, detach
// in the mode it reports (a program in both modes takes two rounds). 0 when
// none is left (or the interface is gone), else -1 with the error of the
// last detach that failed.
int detach_all(u32 ifindex, u32 mode) {
  // EBUSY stands in for the case where each detach succeeds and yet a program is still reported at
  // the end.
  int error = kprog_xdp_detach(ifindex, mode) < 0 ? errno : EBUSY;
  for (int round = 0; round < 3; round++) {
    const int attached = kprog_xdp_query(ifindex, nullptr);
    // A vanished interface took its programs with it, so that counts as detached.
    if (attached < 0)
      return errno == ENODEV ? 0 : -1;
    if (attached == KPROG_XDP_ATTACHED_NONE)
      return 0;
    // Several programs give no single mode flag, so generic goes first and native in later rounds.
    // With native and generic attached and mode native, the call above removes native, round 0
    // finds and removes generic, and round 1 sees none and returns 0.
    u32 left = kprog_xdp_mode_flag(attached);
    if (attached == KPROG_XDP_ATTACHED_MULTI)
      left = round == 0 ? KPROG_XDP_SKB_MODE : KPROG_XDP_DRV_MODE;
    if (kprog_xdp_detach(ifindex, left) < 0)
      error = errno;
  }
  // The last round may have detached something after its query, so the state is read once more.
  if (kprog_xdp_query(ifindex, nullptr) == KPROG_XDP_ATTACHED_NONE)
    return 0;
  errno = error;
  return -1;
}

}  // namespace

void pvnd_xdp_load(u32 flows, u32 fragment_ifindex) {
  if (!xdp_radio_to_udpip.insns || !xdp_udpip_to_radio.insns) {
    log_msg(1, MOD_PORTVANED, "In-kernel XDP forwarding is not part of this build");
    return;
  }
  raise_memlock();

  xdp_maps[MAP_RADIO_TO_UDPIP].max_entries = flows;
  xdp_maps[MAP_UDPIP_TO_RADIO].max_entries = flows;
  for (struct kprog_map_def &def : xdp_maps)
    if (kprog_map_open(&def) < 0) {
      pvnd_xdp_unload();
      return;
    }

  // Done while the device map is still empty, so that the peer gets key 0. A failure here only
  // costs the fragmentation feature.
  const bool fragment = fragment_ifindex != 0 && setup_fragment_port(fragment_ifindex);

  const u32 log_size = log_config.level >= 1 ? VERIFIER_LOG_SIZE : 0;
  char *log = log_size ? static_cast<char *>(malloc(log_size)) : nullptr;
  // Without a buffer the programs are loaded with no verifier log instead of failing.
  const u32 log_room = log ? log_size : 0;

  const struct kprog_map_binding bindings[MAP_COUNT] = {
      {DEVICE_MAP_NAME, xdp_maps[MAP_DEVICES].fd},
      {RADIO_TO_UDPIP_MAP_NAME, xdp_maps[MAP_RADIO_TO_UDPIP].fd},
      {UDPIP_TO_RADIO_MAP_NAME, xdp_maps[MAP_UDPIP_TO_RADIO].fd},
  };
  bool alu32 = true, jit = true;
  for (xdp_slot &slot : xdp_slots) {
    // The ALU32 build is tried first and the plain one is the fallback, per program. A single
    // fallback withholds the ALU32 feature for both.
    int fd = slot.alu32->insns ? kprog_program_load(slot.alu32, bindings, MAP_COUNT, log, log_room) : -1;
    if (fd < 0) {
      alu32 = false;
      if (log_config.level >= 4) {
        log_msg(4, MOD_PORTVANED, "Failed to load 32-bit XDP program %s: %s", slot.alu32->name, strerror(errno));
        write_verifier_log(log);
      }
      fd = kprog_program_load(slot.plain, bindings, MAP_COUNT, log, log_room);
    }
    if (fd < 0) {
      log_msg(1, MOD_PORTVANED, "Failed to load XDP program %s: %s", slot.plain->name, strerror(errno));
      if (log_config.level >= 1)
        write_verifier_log(log);
      free(log);
      pvnd_xdp_unload();
      return;
    }
    slot.fd = fd;
    u8 info[KPROG_PROG_INFO_SIZE];
    if (kprog_prog_get_info(fd, info) == 0) {
      u32 jited;
      memcpy(&jited, info + KPROG_PROG_INFO_JITED_LEN, sizeof jited);
      // Length 0 means the kernel interprets the program; one such program withholds the JIT
      // feature.
      if (jited == 0)
        jit = false;
    }
  }
  free(log);

  log_msg(1, MOD_PORTVANED, "In-kernel XDP forwarding tables loaded with %zu entries", static_cast<size_t>(flows));
  feature_set(FEATURE_XDP);
  if (alu32) {
    log_msg(1, MOD_PORTVANED, "In-kernel XDP forwarding paths use ALU32 instructions");
    feature_set(FEATURE_ALU32);
  }
  if (jit) {
    log_msg(1, MOD_PORTVANED, "In-kernel XDP forwarding paths were JIT-compiled");
    feature_set(FEATURE_JIT);
  }
  if (fragment) {
    log_msg(1, MOD_PORTVANED, "In-kernel native IP fragmentation enabled");
    feature_set(FEATURE_FRAGMENT);
  }
}

void pvnd_xdp_unload() {
  // Detaching comes first: an attached program is held by its interface and would keep running
  // after its descriptor is closed.
  for (xdp_port &port : xdp_ports)
    if (port.ifindex) {
      (void)detach_all(port.ifindex, port.mode);
      port = {};
    }
  for (xdp_slot &slot : xdp_slots)
    if (slot.fd >= 0) {
      close(slot.fd);
      slot.fd = -1;
    }
  for (struct kprog_map_def &def : xdp_maps)
    (void)kprog_map_close(&def);
  feature_clear(FEATURE_XDP);
  feature_clear(FEATURE_ALU32);
  feature_clear(FEATURE_JIT);
}

int pvnd_xdp_add_port(const struct kprog_program *program, u32 ifindex) {
  xdp_slot *slot = nullptr;
  for (xdp_slot &s : xdp_slots)
    if (program == s.plain)
      slot = &s;
  if (!slot || slot->fd < 0) {
    errno = ENOENT;
    return -1;
  }
  char name[IF_NAMESIZE];
  if (!if_indextoname(ifindex, name))
    snprintf(name, sizeof name, "%u", ifindex);
  if (kprog_devmap_add(xdp_maps[MAP_DEVICES].fd, ifindex) < 0) {
    log_msg(1, MOD_PORTVANED, "Failed to add XDP device port %s: %s", name, strerror(errno));
    return -1;
  }
  xdp_port *port = claim_port(ifindex);
  if (!port) {
    errno = ENOMEM;
    log_msg(1, MOD_PORTVANED, "Failed to attach XDP program %s to device %s: %s", program->name, name,
            strerror(errno));
    return -1;
  }
  u32 flags = 0;
  // Flags 0 leaves the mode to the kernel; generic mode is requested only when that fails.
  if (kprog_xdp_attach(ifindex, slot->fd, 0) < 0) {
    flags = KPROG_XDP_SKB_MODE;
    if (kprog_xdp_attach(ifindex, slot->fd, flags) < 0) {
      log_msg(1, MOD_PORTVANED, "Failed to attach XDP program %s to device %s: %s", program->name, name,
              strerror(errno));
      return -1;
    }
  }
  // The kernel's default mode depends on the driver: ask which one it was.
  u32 mode = flags;
  if (mode == 0)
    mode = kprog_xdp_mode_flag(kprog_xdp_query(ifindex, nullptr));
  port->ifindex = ifindex;
  port->mode = mode;
  // The descriptor stays owned by the map table and is closed by pvnd_xdp_unload.
  return slot->map->fd;
}

void pvnd_xdp_remove_port(u32 ifindex) {
  // Leaving the device map first stops the programs on other ports from redirecting frames to this
  // interface.
  if (xdp_maps[MAP_DEVICES].fd >= 0) {
    int key = kprog_devmap_find(xdp_maps[MAP_DEVICES].fd, ifindex);
    if (key >= 0)
      (void)kprog_devmap_remove(xdp_maps[MAP_DEVICES].fd, static_cast<u32>(key));
  }
  xdp_port *port = find_port(ifindex);
  // An interface without a record is still detached, starting with the kernel's default mode.
  const u32 mode = port ? port->mode : 0;
  if (port)
    *port = {};
  if (detach_all(ifindex, mode) < 0) {
    char name[IF_NAMESIZE];
    if (!if_indextoname(ifindex, name))
      snprintf(name, sizeof name, "%u", ifindex);
    log_msg(LOG_LEVEL_WARNING, MOD_PORTVANED, "Failed to detach XDP program from device %s: %s", name,
            strerror(errno));
  }
}

int pvnd_xdp_lookup_port(u32 ifindex) {
  if (xdp_maps[MAP_DEVICES].fd < 0) {
    errno = ENOENT;
    return -1;
  }
  // The result is the key that a flow entry carries in its device field to send frames out of this
  // interface.
  return kprog_devmap_find(xdp_maps[MAP_DEVICES].fd, ifindex);
}

int pvnd_xdp_port_mode(u32 ifindex) {
  const xdp_port *port = find_port(ifindex);
  // -1 means no record, whereas 0 is a recorded port whose mode is unknown.
  return port ? static_cast<int>(port->mode) : -1;
}

int pvnd_xdp_device_map_fd() { return xdp_maps[MAP_DEVICES].fd; }

// Slot 0 is radio to UDP/IP and slot 1 the reverse; a closed map also gives -1.
int pvnd_xdp_flow_map_fd(u32 slot) { return slot < 2 ? xdp_slots[slot].map->fd : -1; }

/*
 * Decides at start-up whether AF_XDP forwarding is usable, and per interface sets up and steers
 * the receive program. Attaching goes in a fixed order: the three maps, then the program loaded
 * over their descriptors, then the attachment, with a failure undoing the earlier steps.
 * Afterwards control runs only through the maps: sockets are entered by queue, reception switches
 * are flipped in the parameter element, and tunnel endpoints are entered in or deleted from the
 * filter table. No state is kept here between calls; the descriptors belong to the caller, and
 * failing calls report through errno.
 */
#include "xdp/pvnd_xsk.h"

#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "netif.h"
#include "process.h"
#include "text.h"
#include "xdp/xsk.h"

namespace {

constexpr u32 VERIFIER_LOG_SIZE = 256 * 1024;

// Indexed by enum pvnd_xsk_map; pvnd_xsk_load pairs each name with the descriptor in the same
// slot.
constexpr const char *MAP_NAMES[PVND_XSK_MAPS] = {"xsk_sockets", "xsk_params", "xsk_filter"};

// Slots are reset to -1, so a partly filled array can be passed and a second call closes nothing
// twice.
void close_maps(int fds[PVND_XSK_MAPS]) {
  for (u32 i = 0; i < PVND_XSK_MAPS; i++)
    if (fds[i] >= 0) {
      close(fds[i]);
      fds[i] = -1;
    }
}

// The buffer comes zeroed from calloc, so an empty first byte means that the load wrote no log.
void write_verifier_log(const char *log) {
  if (log && log[0] && log_stream) {
    fputs(log, log_stream);
    fflush(log_stream);
  }
}

// The ALU32 build without a log, else the plain build with a log when the
// log level asks for one: the descriptor, whether it is the ALU32 build,
// and -1 after the message (format with the program name and the error).
int load_program(const int fds[PVND_XSK_MAPS], bool *alu32, const char *message) {
  // A failure here is silent because the plain build is still to be tried; only its failure is
  // reported.
  int fd = xsk_receive_alu32.insns ? pvnd_xsk_load(&xsk_receive_alu32, fds, nullptr, 0) : -1;
  *alu32 = fd >= 0;
  if (fd >= 0)
    return fd;
  // At level 0 no buffer is allocated. A failed allocation does not stop the load either, it only
  // goes without a log.
  const u32 log_size = log_config.level >= 1 ? VERIFIER_LOG_SIZE : 0;
  char *log = log_size ? static_cast<char *>(calloc(1, log_size)) : nullptr;
  fd = xsk_receive.insns ? pvnd_xsk_load(&xsk_receive, fds, log, log ? log_size : 0) : -1;
  if (fd < 0) {
    // No load was tried in this case, so errno would otherwise hold an unrelated value.
    if (!xsk_receive.insns)
      errno = ENOENT;
    int error = errno;
    log_msg(1, MOD_PORTVANED, message, xsk_receive.name ? xsk_receive.name : "xsk_receive", strerror(error));
    if (log_config.level >= 1)
      write_verifier_log(log);
    errno = error;
  }
  free(log);
  return fd;
}

// Reads the whole element, changes one byte and writes it back, so that the queue count, the
// longest length, the MAC and the other switch survive. The byte is the switch's offset in
// xsk_params_value, 10 for input_ip and 11 for promisc.
int update_params(int params_fd, u32 byte, bool on, const char *format) {
  u32 zero = 0;
  struct xsk_params_value value;
  if (kprog_map_lookup(params_fd, &zero, &value) < 0)
    return -1;
  u8 *bytes = reinterpret_cast<u8 *>(&value);
  bytes[byte] = on ? 1 : 0;
  if (kprog_map_update(params_fd, &zero, &value, 0) < 0)
    return -1;
  // The caller passes only a map descriptor, so the stored MAC is what identifies the interface in
  // the log.
  const u8 *m = value.mac;
  log_msg(2, MOD_PORTVANED, format, on ? "en" : "dis", m[0], m[1], m[2], m[3], m[4], m[5]);
  return 0;
}

const char *endpoint_text(const struct sockaddr *address, u8 protocol, char *text, u32 size) {
  return sockaddr_format(address, protocol == IPPROTO_UDP ? 0 : SOCKADDR_FORMAT_NOPORT, text, size);
}

}  // namespace

int pvnd_xsk_filter_key(struct xsk_filter_key *key, const struct sockaddr *address, u8 protocol) {
  // A hash map compares keys byte for byte, so the 12 address bytes that IPv4 leaves unused must
  // be zero for a lookup to match.
  memset(key, 0, sizeof *key);
  u16 port;
  if (address->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(address);
    memcpy(key->address, &in->sin_addr, 4);
    key->family = 4;
    port = in->sin_port;
  } else if (address->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
    memcpy(key->address, &in6->sin6_addr, 16);
    key->family = 6;
    port = in6->sin6_port;
  } else {
    errno = EINVAL;
    return -1;
  }
  key->protocol = protocol;
  // The port stays in network order, as sockaddr holds it. An IPv4 UDP endpoint thus gives 4
  // address bytes, 12 zero bytes, the port, protocol 17 and family 4; another protocol gives port
  // 0 whatever the sockaddr says.
  key->port = protocol == IPPROTO_UDP ? port : 0;
  return 0;
}

int pvnd_xsk_create_maps(u32 ifindex, u32 queues, u32 longest, int fds[PVND_XSK_MAPS]) {
  // Done before anything can fail, so that each error exit leaves either -1 or an open descriptor
  // in a slot.
  for (u32 i = 0; i < PVND_XSK_MAPS; i++)
    fds[i] = -1;
  struct xsk_params_value params = {};
  params.queues = static_cast<u16>(queues);
  // The field has 16 bits: a length of 70000 is stored as 65535 rather than wrapping to 4464.
  params.longest = static_cast<u16>(longest > 0xffff ? 0xffff : longest);
  if (ifindex != 0) {
    struct sockaddr hw;
    if (netif_get_hwaddr(&hw, ifindex) < 0)
      return -1;
    memcpy(params.mac, hw.sa_data, 6);
  }
  int error;
  // The kernel refuses a map without entries, so 0 queues still makes one slot; params.queues
  // stays 0.
  fds[PVND_XSK_SOCKETS] = kprog_map_create(KPROG_MAP_XSKMAP, 4, 4, queues ? queues : 1);
  if (fds[PVND_XSK_SOCKETS] < 0) {
    error = errno;
    log_msg(1, MOD_PORTVANED, "Failed to create XSK socket map: %s", strerror(error));
    goto fail;
  }
  fds[PVND_XSK_PARAMS] = kprog_map_create(KPROG_MAP_ARRAY, 4, sizeof params, 1);
  if (fds[PVND_XSK_PARAMS] >= 0) {
    u32 zero = 0;
    // If the element cannot be written, the slot goes back to -1 with errno kept, and the check
    // below handles it like a failed creation.
    if (kprog_map_update(fds[PVND_XSK_PARAMS], &zero, &params, 0) < 0) {
      error = errno;
      close(fds[PVND_XSK_PARAMS]);
      fds[PVND_XSK_PARAMS] = -1;
      errno = error;
    }
  }
  if (fds[PVND_XSK_PARAMS] < 0) {
    error = errno;
    log_msg(1, MOD_PORTVANED, "Failed to create XSK parameter map: %s", strerror(error));
    goto fail;
  }
  fds[PVND_XSK_FILTER] = kprog_map_create(KPROG_MAP_HASH, sizeof(struct xsk_filter_key), 1, PVND_XSK_FILTER_ENTRIES);
  if (fds[PVND_XSK_FILTER] < 0) {
    error = errno;
    log_msg(1, MOD_PORTVANED, "Failed to create XSK IP filter table: %s", strerror(error));
    goto fail;
  }
  return 0;
fail:
  close_maps(fds);
  errno = error;
  return -1;
}

int pvnd_xsk_load(const struct kprog_program *build, const int fds[PVND_XSK_MAPS], char *log, u32 log_size) {
  const struct kprog_map_binding bindings[PVND_XSK_MAPS] = {
      {MAP_NAMES[PVND_XSK_SOCKETS], fds[PVND_XSK_SOCKETS]},
      {MAP_NAMES[PVND_XSK_PARAMS], fds[PVND_XSK_PARAMS]},
      {MAP_NAMES[PVND_XSK_FILTER], fds[PVND_XSK_FILTER]},
  };
  return kprog_program_load(build, bindings, PVND_XSK_MAPS, log, log_size);
}

// A positive xsk_probe result alone is not enough: the features are set only after maps were made
// and the program was loaded over them. Nothing is attached, and the trial's descriptors are
// closed again.
void pvnd_xsk_probe() {
  int probe = xsk_probe();
  if (probe == 0)
    return;
  int fds[PVND_XSK_MAPS];
  if (pvnd_xsk_create_maps(0, 1, 2048, fds) < 0)
    return;
  bool alu32 = false;
  int prog = load_program(fds, &alu32, "Failed to load XSK program %s: %s");
  if (prog < 0) {
    close_maps(fds);
    return;
  }
  bool jit = false;
  u8 info[KPROG_PROG_INFO_SIZE];
  if (kprog_prog_get_info(prog, info) == 0) {
    // The info is a plain byte buffer, so the field is copied out instead of read through a cast
    // pointer. A nonzero length means that the kernel holds native code for the program.
    u32 jited;
    memcpy(&jited, info + KPROG_PROG_INFO_JITED_LEN, sizeof jited);
    jit = jited != 0;
  }
  close(prog);
  close_maps(fds);

  if (probe == 3) {
    log_msg(1, MOD_PORTVANED, "Zero-copy XSK forwarding supported");
    feature_set(FEATURE_ZEROCOPY);
  } else {
    log_msg(1, MOD_PORTVANED, "Memory-mapped XSK forwarding supported");
  }
  feature_set(FEATURE_XSK);
  // "alu32" and "jit" name the builds of the in-kernel XDP forwarding
  // programs (their loader sets them); the AF_XDP program's builds are
  // only reported here.
  if (alu32)
    log_msg(1, MOD_PORTVANED, "In-kernel XSK forwarding paths use ALU32 instructions");
  if (jit)
    log_msg(1, MOD_PORTVANED, "In-kernel XSK forwarding paths were JIT-compiled");
}

void pvnd_xsk_unload() {}

int pvnd_xsk_attach(u32 ifindex, u32 queues, u32 longest, int fds[PVND_XSK_MAPS], u32 *mode) {
  if (pvnd_xsk_create_maps(ifindex, queues, longest, fds) < 0)
    return -1;
  bool alu32 = false;
  int prog = load_program(fds, &alu32, "Failed to load XDP program %s: %s");
  if (prog < 0) {
    int error = errno;
    close_maps(fds);
    errno = error;
    return -1;
  }
  u32 flags = 0;
  // Flags 0 leave the mode to the kernel; generic mode is asked for only when that attempt fails.
  if (kprog_xdp_attach(ifindex, prog, 0) < 0) {
    flags = KPROG_XDP_SKB_MODE;
    if (kprog_xdp_attach(ifindex, prog, flags) < 0) {
      // Saved first, since the name lookup, the logging and the closes may change errno.
      int error = errno;
      char name[IF_NAMESIZE];
      if (!if_indextoname(ifindex, name))
        snprintf(name, sizeof name, "%u", ifindex);
      log_msg(1, MOD_PORTVANED, "Failed to attach XDP program %s to device %s: %s", xsk_receive.name, name,
              strerror(error));
      close(prog);
      close_maps(fds);
      errno = error;
      return -1;
    }
  }
  // The attachment keeps the program.
  close(prog);
  if (mode) {
    // The kernel's default mode depends on the driver: ask which it was,
    // so that the detach names the same mode.
    *mode = flags ? flags : kprog_xdp_mode_flag(kprog_xdp_query(ifindex, nullptr));
  }
  return 0;
}

int pvnd_xsk_bind_queue(int sockets_fd, u32 queue, int socket_fd) {
  // Socket map values are 4 bytes wide and hold the descriptor on update; the queue number is the
  // key.
  u32 value = static_cast<u32>(socket_fd);
  if (kprog_map_update(sockets_fd, &queue, &value, 0) < 0) {
    int error = errno;
    log_msg(1, MOD_PORTVANED, "Failed to bind XSK socket to queue %u: %s", queue, strerror(error));
    errno = error;
    return -1;
  }
  return 0;
}

int pvnd_xsk_set_input_ip(int params_fd, bool on) {
  return update_params(params_fd, offsetof(struct xsk_params_value, input_ip), on,
                       "XSK input IP reception %sabled for %02x:%02x:%02x:%02x:%02x:%02x");
}

int pvnd_xsk_set_promisc(int params_fd, bool on) {
  return update_params(params_fd, offsetof(struct xsk_params_value, promisc), on,
                       "XSK promiscuous Ethernet reception %sabled for %02x:%02x:%02x:%02x:%02x:%02x");
}

int pvnd_xsk_enable_forwarding(int filter_fd, const struct sockaddr *address, u8 protocol, bool fragments) {
  struct xsk_filter_key key;
  if (pvnd_xsk_filter_key(&key, address, protocol) < 0)
    return -1;
  const u8 value = PVND_XSK_FILTER_VALUE;
  if (kprog_map_update(filter_fd, &key, &value, 0) < 0)
    return -1;
  // Only the first fragment of a UDP datagram carries the ports, so later ones need a key with
  // port 0. If it cannot be entered, the endpoint's own key is withdrawn so that the pair is not
  // left half made.
  if (protocol == IPPROTO_UDP && fragments) {
    struct xsk_filter_key any = key;
    any.port = 0;
    if (kprog_map_update(filter_fd, &any, &value, 0) < 0) {
      int error = errno;
      (void)kprog_map_delete(filter_fd, &key);
      errno = error;
      return -1;
    }
  }
  char text[64];
  log_msg(2, MOD_PORTVANED, "XSK socket enabled forwarding for %s %s",
          endpoint_text(address, protocol, text, sizeof text), ipproto_name(protocol));
  return 0;
}

int pvnd_xsk_disable_forwarding(int filter_fd, const struct sockaddr *address, u8 protocol, bool fragments) {
  struct xsk_filter_key key;
  if (pvnd_xsk_filter_key(&key, address, protocol) < 0)
    return -1;
  int rc = kprog_map_delete(filter_fd, &key);
  // This delete decides the result; the walk below normally ends with an error of its own, so
  // errno is kept here and restored at the end.
  int error = errno;
  if (protocol == IPPROTO_UDP && fragments) {
    // The fragment key stays while another UDP endpoint of the address does.
    bool other = false;
    struct xsk_filter_key at, next;
    const void *cursor = nullptr;
    // The endpoint's own key is already deleted, so a match is another one. With ports 5000 and
    // 5001 on one address, removing 5000 finds 5001 and keeps the port-0 key; removing 5001 then
    // meets only the port-0 key, which the test skips, and deletes it. The count allows 64 entries
    // plus the call that reports the end, and bounds the walk should it restart because the table
    // changed meanwhile.
    for (u32 n = 0; n <= PVND_XSK_FILTER_ENTRIES && kprog_map_next_key(filter_fd, cursor, &next) == 0; n++) {
      if (next.family == key.family && next.protocol == protocol && next.port != 0 &&
          memcmp(next.address, key.address, sizeof key.address) == 0) {
        other = true;
        break;
      }
      // The cursor needs its own copy, because next is overwritten by the following call.
      at = next;
      cursor = &at;
    }
    if (!other) {
      struct xsk_filter_key any = key;
      any.port = 0;
      (void)kprog_map_delete(filter_fd, &any);
    }
  }
  char text[64];
  log_msg(2, MOD_PORTVANED, "XSK socket disabled forwarding for %s %s",
          endpoint_text(address, protocol, text, sizeof text), ipproto_name(protocol));
  errno = error;
  return rc < 0 ? -1 : 0;
}

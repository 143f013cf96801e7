#include "fuzz/common/daemon.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>

#include "clock.h"
#include "inet.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/control/control.h"
#include "daemon/core/table.h"
#include "fuzz/common/report.h"
#include "ipc/ipcsock.h"
#include "ipc/userver.h"
#include "list.h"
#include "log.h"
#include "mempool.h"
#include "netif.h"
#include "process.h"
#include "scheduler.h"
#include "xdp/kprog.h"
#include "xdp/pvnd_xdp.h"

namespace pvfuzz {

namespace {

bool netns;
u32 veth_ifindex;
u64 clock_offset_ms;
// PVFUZZ_TRACE set: every request and its reply on the report stream.
bool tracing = getenv("PVFUZZ_TRACE") != nullptr;

int fuzz_clock(clockid_t clock, struct timespec *ts) {
  if (clock_gettime(clock, ts) < 0)
    return -1;
  u64 ns = static_cast<u64>(ts->tv_nsec) + (clock_offset_ms % 1000) * 1000000;
  ts->tv_sec += static_cast<time_t>(clock_offset_ms / 1000 + ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

// Every message is formatted, so that a bad argument shows, and dropped.
void log_sink(int, const char *, int, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
}

// The tables' hash seeds (and every other random byte the daemon asks
// for) come from a fixed stream that starts over at each request: what an
// input does (the order in which the tables walk their objects included)
// is then the same in the run that found it and the one that replays it,
// and a table costs no open of /dev/urandom.
int fixed_random(void *buffer, u32 n) {
  u32 x = 0x9e3779b9u;
  auto *out = static_cast<u8 *>(buffer);
  for (u32 i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<u8>(x);
  }
  return 0;
}

void write_sysctl(const char *path, const char *value) {
  FILE *f = fopen(path, "we");
  if (!f)
    return;
  fputs(value, f);
  fclose(f);
}

struct pvnd_control *state;
char rundir[64];
// Packets and group records in use when the daemon has no objects.
u32 packets_at_rest, groups_at_rest;

// The subscriptions made through daemon_join: the member and the harness's
// end of its socket pair.
std::vector<std::pair<struct userver_member *, int>> joined;

void teardown() {
  if (!state)
    return;
  daemon_drain();
  for (auto &[member, fd] : joined)
    close(fd);
  joined.clear();
  drop_members(state->server);
  pvnd_control_free(state);
  state = nullptr;
  rmdir(rundir);
}

// Each in-kernel forwarding program stays attached, in generic mode, to an
// interface of its own that no device uses (an ifb device, or a bridge
// where the kernel has no ifb), and out of the device map. A device that
// attaches the program and detaches it again then only counts the kernel's
// references up and down: without a holder the first attachment and the
// last detachment rebuild the kernel's XDP dispatcher and patch its code,
// each waiting for an RCU grace period, tens of milliseconds per input.
void hold_xdp_programs() {
  if (!netns || !feature_enabled(FEATURE_XDP))
    return;
  const struct kprog_program *programs[] = {&xdp_udpip_to_radio, &xdp_radio_to_udpip};
  for (size_t i = 0; i < std::size(programs); i++) {
    std::string name = "pvhold" + std::to_string(i);
    std::string add = "ip link add " + name + " type ifb >/dev/null 2>&1 || ip link add " + name +
                      " type bridge >/dev/null 2>&1";
    u32 ifindex = system(add.c_str()) == 0 ? if_nametoindex(name.c_str()) : 0;
    if (!ifindex || pvnd_xdp_add_port(programs[i], ifindex) < 0)
      continue;
    int key = kprog_devmap_find(pvnd_xdp_device_map_fd(), ifindex);
    if (key >= 0)
      (void)kprog_devmap_remove(pvnd_xdp_device_map_fd(), static_cast<u32>(key));
  }
}

bool is_reply(u32 code) { return code < PVND_MSG_CODES && (pvnd_msg_catalogue[code].kinds & PVND_KIND_REPLY); }
bool is_notification(u32 code) {
  return code < PVND_MSG_CODES && (pvnd_msg_catalogue[code].kinds & PVND_KIND_NOTIFY);
}

void timer_stop_cb(struct timer *) {
  if (state)
    sched_stop(state->sched);
}

}  // namespace

void setup_process() {
  static bool done;
  if (done)
    return;
  done = true;
  report_setup();
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
    netns = true;
    netif_set_flags(1, IFF_UP, IFF_UP);
    netif_set_mtu(1, 1500);
    // Datagram queues deep enough for a batch of IPC messages.
    write_sysctl("/proc/sys/net/unix/max_dgram_qlen", "512");
    // IPv6 test addresses on the loopback interface, and a second device:
    // one end of a veth pair with the tunnel endpoints of its side, its
    // peers' addresses on the other end.
    std::string cmd = "ip -6 addr add fd00::1/128 dev lo nodad";
    for (int i = 0; i < 8; i++)
      cmd += " && ip -6 addr add fd00::" + std::to_string(10 + i) + "/128 dev lo nodad";
    cmd += " && ip link add pvf0 type veth peer name pvf1 && ip link set pvf0 up && ip link set pvf1 up && "
           "ip addr add 10.99.0.1/24 dev pvf0 && ip -6 addr add fd01::1/64 dev pvf0 nodad";
    for (int i = 0; i < 8; i++)
      cmd += " && ip addr add 10.99.0." + std::to_string(12 + i) + "/32 dev pvf1 && ip -6 addr add fd01::" +
             std::to_string(10 + i) + "/128 dev pvf1 nodad";
    cmd += " >/dev/null 2>&1";
    if (system(cmd.c_str()) == 0)
      veth_ifindex = if_nametoindex("pvf0");
  }
  random_bytes_hook = fixed_random;
  clock_gettime_hook = fuzz_clock;
  clock_update();
  log_open("fuzz", 4, LOG_MODULES_ALL, LOG_OPT_FILE | LOG_OPT_LINE, log_sink);
}

bool private_netns() { return netns; }
u32 second_device() { return veth_ifindex; }

void advance_clock(u32 ms) {
  clock_offset_ms += ms;
  clock_update();
}

struct pvnd_control *daemon() {
  if (state)
    return state;
  setup_process();
  snprintf(rundir, sizeof rundir, "/tmp/pvfuzz.XXXXXX");
  if (!mkdtemp(rundir))
    fail("cannot make a run directory: %s", strerror(errno));
  std::string path = std::string(rundir) + "/portvanesock";
  // The defaults of portvaned's command line.
  pvnd_control_setup_features(512, 0, true, true);
  state = pvnd_control_new(path.c_str(), 2048, 0, 0, 0);
  if (!state)
    fail("the daemon state cannot be built: %s", strerror(errno));
  hold_xdp_programs();
  packets_at_rest = mempool_used(state->packet_pool);
  groups_at_rest = mempool_used(state->group_pool);
  atexit(teardown);
  return state;
}

void drop_members(struct userver *server) {
  list_foreach_safe(pos, tmp, &server->members) {
    struct userver_member *member = container_of(pos, struct userver_member, link);
    list_remove(&member->handle);
    list_remove(&member->link);
    if (member->fd >= 0)
      close(member->fd);
    free(member);
  }
}

namespace {

// Devices and sockets of a set-up that daemon_settle keeps.
u32 devices_kept, sockets_kept;

void drop_subscriptions(struct pvnd_control *c) {
  daemon_drain();
  for (auto &[member, fd] : joined)
    close(fd);
  joined.clear();
  drop_members(c->server);
}

// What is left once the objects of an input went.
void check_rest(struct pvnd_control *c) {
  if (!list_isempty(&c->flows))
    fail("flows are left on the Add-Flow list after every object went");
  if (!list_isempty(&c->update_subs) || !list_isempty(&c->delete_subs) || !list_isempty(&c->private_subs))
    fail("subscribers are left on a global list after every member went");
  // Nothing may keep a packet or a group record once every object is gone.
  if (mempool_used(c->packet_pool) != packets_at_rest)
    fail("%d packets are left in the pool after every object went",
         static_cast<int>(mempool_used(c->packet_pool) - packets_at_rest));
  if (mempool_used(c->group_pool) != groups_at_rest)
    fail("%d group records are left after every flow went",
         static_cast<int>(mempool_used(c->group_pool) - groups_at_rest));
}

}  // namespace

void daemon_reset() {
  struct pvnd_control *c = daemon();
  drop_subscriptions(c);
  pvnd_table_free(c->table);
  c->table = nullptr;
  c->table = pvnd_table_new(c);
  if (!c->table)
    fail("the tables cannot be built again");
  check_rest(c);
}

void daemon_keep_state() {
  struct pvnd_control *c = daemon();
  devices_kept = pvnd_table_count_devices(c->table);
  sockets_kept = pvnd_table_count_sockets(c->table);
  packets_at_rest = mempool_used(c->packet_pool);
  groups_at_rest = mempool_used(c->group_pool);
}

void daemon_settle() {
  struct pvnd_control *c = daemon();
  drop_subscriptions(c);
  if (u32 n = pvnd_table_count_nodes(c->table))
    fail("%u nodes are left after the input's objects went", n);
  if (u32 n = pvnd_table_count_flows(c->table))
    fail("%u flows are left after the input's objects went", n);
  if (pvnd_table_count_devices(c->table) != devices_kept || pvnd_table_count_sockets(c->table) != sockets_kept)
    fail("%u devices and %u sockets after the input, %u and %u before", pvnd_table_count_devices(c->table),
         pvnd_table_count_sockets(c->table), devices_kept, sockets_kept);
  c->table->node_counter = 0;
  check_rest(c);
}

void daemon_pass() {
  struct pvnd_control *c = daemon();
  static struct timer stop;
  if (!timer_ispending(&stop))
    sched_add_timer(c->sched, &stop, 0, timer_stop_cb);
  sched_run(c->sched);
}

std::vector<u8> daemon_request(std::span<const u8> request, bool privileged) {
  struct pvnd_control *c = daemon();
  const u32 length = static_cast<u32>(request.size() < UMSG_PAYLOAD_MAX ? request.size() : UMSG_PAYLOAD_MAX);
  u32 capacity = UMSG_PAYLOAD_MAX;
  for (int round = 0;; round++) {
    // Exactly the capacity, so that a handler writing past it is caught.
    std::vector<u8> buffer(capacity, 0xa5);
    if (length)
      memcpy(buffer.data(), request.data(), length);
    u32 reply = c->server->ops.request(c->server->user, buffer.data(), length, capacity, privileged);
    if (reply <= capacity) {
      buffer.resize(reply);
      if (reply < PVND_MSG_HEADER_SIZE)
        fail("reply of %u bytes to a request of %u bytes", reply, length);
      const auto *msg = reinterpret_cast<const struct portvaned_msg *>(buffer.data());
      u32 code = msg->code.get();
      if (!is_reply(code))
        fail("reply code %u is not a reply", code);
      if (portvaned_msg_size(msg, reply) > reply)
        fail("reply %s of %u bytes is shorter than its size rule (%zu)", pvnd_command_name(code), reply,
             portvaned_msg_size(msg, reply));
      if (tracing)
        trace("%s (%u bytes): %s %s", length >= 4 ? pvnd_command_name(inet_load32(request.data())) : "?", length,
              pvnd_command_name(code), code == PVND_MSG_STATUS ? strerror(static_cast<int>(msg->status.get())) : "");
      return buffer;
    }
    // A handler that wants more room once more after it got what it asked
    // for makes the IPC server grow its buffer without end.
    if (round >= 1)
      fail("the handler asked for %u bytes after it was given %u", reply, capacity);
    capacity = reply;
  }
}

void daemon_event(std::span<const u8> event) {
  struct pvnd_control *c = daemon();
  size_t length = event.size() < UMSG_PAYLOAD_MAX ? event.size() : UMSG_PAYLOAD_MAX;
  std::vector<u8> buffer(event.begin(), event.begin() + static_cast<long>(length));
  c->server->ops.event(c->server->user, buffer.data(), static_cast<u32>(length));
}

int daemon_join(std::span<const u8> filter, bool privileged) {
  struct pvnd_control *c = daemon();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
    return -1;
  u32 length = static_cast<u32>(filter.size() < UMSG_PAYLOAD_MAX ? filter.size() : UMSG_PAYLOAD_MAX);
  auto *member = static_cast<struct userver_member *>(calloc(1, sizeof(struct userver_member) + length));
  member->peer.sun_family = AF_UNIX;
  snprintf(member->peer.sun_path + 1, sizeof member->peer.sun_path - 1, "pvfuzz-%zu", joined.size());
  member->peer_len = sizeof member->peer;
  member->fd = pair[1];
  member->filter_len = length;
  if (length)
    memcpy(member->filter, filter.data(), length);
  list_init(&member->handle);
  list_init(&member->link);
  errno = 0;
  int result = c->server->ops.join(c->server->user, &member->handle, member->filter, length, privileged);
  if (result < 0) {
    if (!list_isempty(&member->handle))
      fail("a refused subscription was filed");
    close(pair[0]);
    close(pair[1]);
    free(member);
    return -1;
  }
  list_insert_tail(&c->server->members, &member->link);
  joined.emplace_back(member, pair[0]);
  return 0;
}

void daemon_drain() {
  static std::vector<u8> message;
  u8 datagram[UMSG_DATAGRAM_SIZE + 64];
  for (auto &[member, fd] : joined) {
    message.clear();
    for (int i = 0; i < 100000; i++) {
      ssize_t n = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT);
      if (n < 0)
        break;
      if (n < static_cast<ssize_t>(sizeof(struct umsghdr)) || n > static_cast<ssize_t>(UMSG_DATAGRAM_SIZE))
        fail("notification datagram of %zd bytes", n);
      struct umsghdr header;
      memcpy(&header, datagram, sizeof header);
      if (header.flags & UMSG_NAK) {
        // The end of a message that lost its tail.
        message.clear();
        continue;
      }
      message.insert(message.end(), datagram + sizeof header, datagram + n);
      if (header.flags & UMSG_MORE)
        continue;
      if (message.size() < PVND_MSG_HEADER_SIZE)
        fail("notification of %zu bytes", message.size());
      const auto *msg = reinterpret_cast<const struct portvaned_msg *>(message.data());
      u32 code = msg->code.get();
      if (!is_notification(code))
        fail("notification code %u is not a notification", code);
      if (portvaned_msg_size(msg, message.size()) > message.size())
        fail("notification %s of %zu bytes is shorter than its size rule", pvnd_command_name(code), message.size());
      message.clear();
    }
  }
}

u32 reply_code(const std::vector<u8> &reply) {
  return reply.size() >= 8 ? reinterpret_cast<const struct portvaned_msg *>(reply.data())->code.get() : 0;
}
u32 reply_status(const std::vector<u8> &reply) {
  return reply.size() >= 8 ? reinterpret_cast<const struct portvaned_msg *>(reply.data())->status.get() : 0;
}

}  // namespace pvfuzz

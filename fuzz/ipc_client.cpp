// IPC framing, client side: pvn's IPC client and control client library
// against a daemon socket that the harness plays. Each input is one
// operation of the client with the datagrams that the "daemon" has queued
// for it beforehand; the records of a successful reply go through pvn's
// printers, notifications through the client's dispatch to callbacks.
//
// Input: an operation byte, then records of a route byte, a flags byte, a
// sequence byte and a 16-bit big-endian length with the payload (at most
// 5000 bytes). Route bit 7 sends the datagram on the notification socket
// (sequence number as given), else as a reply (sequence number: the
// operation's own plus the signed sequence byte); bits 0-2 are the
// datagram's type. After the records the harness queues one acknowledged
// reply of the right sequence number and one complete notification, so
// that no operation waits for a datagram that does not come.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/catalogue/ctlmsg.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/report.h"
#include "inet/stack.h"
#include "ipc/ipcsock.h"
#include "ipc/uclient.h"
#include "mempool.h"
#include "packet.h"
#include "utility/format.h"
#include "utility/portvanec.h"
#include "utility/printers.h"

namespace {

constexpr int MAX_RECORDS = 8;  // with the two below, within the default datagram queue of 10
// Also what ends the polling loops in run once the socket is empty, because EAGAIN does not break
// them.
constexpr int MAX_EVENTS = 32;

// Filled in by setup and read again by its exit handler, as is path, so both must outlive every
// input.
char dir[64];
std::string path;
// Stays -1 until setup has made the socket, and so doubles as the flag that setup has run.
int server_fd = -1;
struct mempool *pool;
// Volatile, so that the compiler must keep the store, and with it the reads that lead up to it.
volatile u32 sink;

// Reads every one of the n bytes, so that a sanitizer build reports a pointer or length from the
// client that goes beyond valid memory. With n of 0 nothing is read.
void touch(const void *data, size_t n) {
  const u8 *p = static_cast<const u8 *>(data);
  u32 sum = 0;
  for (size_t i = 0; i < n; i++)
    sum += p[i];
  sink = sink + sum;
}

void touch_packet(struct packet *packet) {
  u8 bytes[256];
  // At most the first 256 bytes are looked at; only the n bytes that packet_read reports are
  // summed, as the rest of the buffer is uninitialised.
  u32 n = packet_read(packet, 0, sizeof bytes, bytes);
  touch(bytes, n);
}

void cb_divert(void *, u32, u8, struct packet *packet) { touch_packet(packet); }
void cb_port(void *, u32, const struct pvnd_fid *fid, u8, u8, struct packet *packet) {
  touch(fid, sizeof *fid);
  touch_packet(packet);
}
void cb_delete_device(void *, const struct pvnd_dev_mib *d) { pvn_print_device(d); }
void cb_delete_node(void *, const struct pvnd_node_mib *n) { pvn_print_node(n); }
void cb_flow(void *, const struct pvnd_flow_mib *f) { pvn_print_flow(f); }
void cb_ifindex(void *, u32 ifindex) { sink = sink + ifindex; }
void cb_fid(void *, u32, const struct pvnd_fid *fid) { touch(fid, sizeof *fid); }
void cb_reason(void *, u32, const struct pvnd_fid *fid, u16 reason) {
  touch(fid, sizeof *fid);
  sink = sink + reason;
}

// The entries are matched to members by position. Several slots share one function or signature,
// so two swapped entries can still compile; keep the order of struct pvnc_callbacks.
constexpr struct pvnc_callbacks callbacks = {cb_divert,  cb_port, cb_port, cb_port,   cb_delete_device,
                                             cb_delete_node, cb_flow, cb_flow, cb_ifindex, cb_fid,
                                             cb_reason,  cb_fid,  cb_fid};

// Runs once per process: later calls return at the first test, and the socket, directory and pool
// then serve all inputs.
void setup() {
  if (server_fd >= 0)
    return;
  pvfuzz::setup_process();
  snprintf(dir, sizeof dir, "/tmp/pvfuzz-client.XXXXXX");
  // mkdtemp overwrites the X characters in dir, so path can only be built after it.
  if (!mkdtemp(dir))
    pvfuzz::fail("mkdtemp: %s", strerror(errno));
  path = std::string(dir) + "/portvanesock";
  server_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (server_fd < 0 || bind(server_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0)
    pvfuzz::fail("daemon socket: %s", strerror(errno));
  // 4 MiB each way. The FORCE options need CAP_NET_ADMIN; the results are ignored, so an ordinary
  // user goes on with the default sizes.
  int size = 4 << 20;
  setsockopt(server_fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  setsockopt(server_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  pool = packet_pool_new(nullptr);
  // The lambda captures nothing, as atexit takes a plain function pointer, and works on the
  // globals. The socket's name is unlinked first because rmdir only removes an empty directory.
  atexit([] {
    close(server_fd);
    unlink(path.c_str());
    rmdir(dir);
    mempool_delete(pool);
  });
}

// A datagram from the daemon's socket to the client, or on its pair.
void send_datagram(struct uclient *ipc, bool notify, u8 type, u8 flags, u16 seq, std::span<const u8> payload) {
  struct umsghdr header = {type, flags, seq};
  // Header and payload are gathered into one datagram. The const_cast is needed because iovec has
  // no const form; sendmsg only reads the bytes.
  struct iovec iov[2] = {{&header, sizeof header}, {const_cast<u8 *>(payload.data()), payload.size()}};
  struct msghdr msg = {};
  struct sockaddr_un to = {};
  socklen_t to_len = sizeof to;
  // A reply goes out from the unconnected server socket and needs the client's address, which is
  // asked of the client's own descriptor. A notification is written to the other end of the
  // client's pair and needs no address.
  if (!notify) {
    getsockname(ipc->fd, reinterpret_cast<struct sockaddr *>(&to), &to_len);
    msg.msg_name = &to;
    msg.msg_namelen = to_len;
  }
  msg.msg_iov = iov;
  // An empty payload leaves the second element out, so the datagram is the bare header.
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  (void)sendmsg(notify ? ipc->notify_peer_fd : server_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Reads until recv fails, normally with EAGAIN. An empty datagram returns 0 and must not stop the
// loop, hence the test for >= 0.
void drain(int fd) {
  static u8 datagram[64 * 1024];
  for (int i = 0; i < 100000 && recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) >= 0; i++) {
  }
}

// A failed dump gives a negative count, so the loop body never runs and the caller's records
// pointer, perhaps never set, is not read.
template <typename Record, typename Print>
void print_all(int count, const Record *records, Print print) {
  for (int i = 0; i < count; i++)
    print(&records[i]);
}

// Performs one operation, chosen by the remainder of op: 24 selects case 0 again, and 47 gives 23,
// the default case. Failures are ordinary outcomes here, as the queued replies may be malformed;
// only results reported as good are read.
void run(struct pvnc_client *client, u8 op) {
  static const struct pvnd_fid fid = {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01}};
  struct uclient *ipc = client->ipc;
  const void *reply = nullptr;
  switch (op % 24) {
    case 0: {
      struct portvaned_msg msg;
      pvnd_msg_init(&msg, PVND_MSG_DUMP_NODES);
      ssize_t n = uclient_request(ipc, &msg, PVND_MSG_HEADER_SIZE, &reply);
      if (n > 0)
        touch(reply, static_cast<size_t>(n));
      break;
    }
    case 1:
      (void)uclient_sync(ipc);
      break;
    case 2:
      (void)pvnc_hold(client);
      break;
    case 3:
      (void)pvnc_release(client);
      break;
    case 4: {
      struct log_config config;
      if (pvnc_get_log(client, &config) == 0) {
        // The module bits come from the reply; formatting them is the exercise, and the text is
        // dropped.
        char names[LOG_MODULE_NAMES_SIZE];
        log_module_names(config.modules, ' ', names, sizeof names);
      }
      break;
    }
    case 5:
      (void)pvnc_join_input(client, 1, 0);
      break;
    case 6:
      (void)pvnc_leave_delete(client, 0);
      break;
    case 7:
      for (int i = 0; i < MAX_EVENTS; i++) {
        ssize_t n = uclient_recv_event(ipc, &reply);
        // EAGAIN and a result of 0 go on to the next round; any other error ends the loop.
        if (n < 0 && errno != EAGAIN)
          break;
        if (n > 0)
          touch(reply, static_cast<size_t>(n));
      }
      break;
    case 8: {
      const struct pvnd_dev_mib *records;
      int n = pvnc_dump_devices(client, &records);
      print_all(n, records, pvn_print_device);
      break;
    }
    case 9: {
      const struct pvnd_sock_mib *records;
      int n = pvnc_dump_sockets(client, &records);
      print_all(n, records, pvn_print_socket);
      break;
    }
    case 10: {
      const struct pvnd_node_mib *records;
      int n = pvnc_dump_nodes(client, &records);
      print_all(n, records, pvn_print_node);
      break;
    }
    case 11: {
      const struct pvnd_flow_mib *records;
      int n = pvnc_dump_flows(client, &records);
      print_all(n, records, pvn_print_flow);
      break;
    }
    case 12: {
      const struct mempool_mib *records;
      int n = pvnc_dump_mempools(client, &records);
      print_all(n, records, pvn_print_mempool);
      break;
    }
    case 13: {
      struct mempool_mib mib;
      const struct mempool_site *sites;
      int n = pvnc_get_mempool(client, "control.cpp:packet", &mib, &sites);
      // Zero sites still come with a filled mib, so 0 counts as success here; touch then reads
      // nothing.
      if (n >= 0) {
        pvn_print_mempool(&mib);
        touch(sites, static_cast<size_t>(n) * sizeof *sites);
      }
      break;
    }
    case 14: {
      const struct pvnd_chain_link *links;
      int n = pvnc_get_chain(client, 1, &links);
      // The count must be tested before the cast: -1 as a size_t would make touch run far out of
      // bounds.
      if (n > 0)
        touch(links, static_cast<size_t>(n) * sizeof *links);
      break;
    }
    case 15: {
      struct inet_params params;
      struct inet_stats v4, v6;
      if (pvnc_get_inet(client, 1, &params, &v4, &v6) == 0) {
        pvn_show_ipstats(&v4);
        pvn_show_ipstats(&v6);
      }
      break;
    }
    case 16: {
      const struct ipfw_rulespec *rules;
      int n = pvnc_get_rules(client, 1, &fid, &rules);
      if (n > 0)
        touch(rules, static_cast<size_t>(n) * sizeof *rules);
      break;
    }
    case 17:
      // strlen walks to the terminator, so a URL handed out without one shows up as an overread.
      if (const char *url = pvnc_get_url(client, 1, &fid))
        touch(url, strlen(url));
      break;
    case 18: {
      struct pvnd_quota quota[2];
      if (pvnc_get_quota(client, 1, &fid, quota) == 0) {
        pvn_print_limits(&quota[0], "in");
        pvn_print_limits(&quota[1], "out");
      }
      break;
    }
    case 19: {
      struct pvnd_dev_mib mib;
      if (pvnc_get_device(client, 1, &mib) == 0)
        pvn_print_device(&mib);
      break;
    }
    case 20: {
      struct pvnd_flow_mib mib;
      if (pvnc_get_flow(client, &fid, &mib) == 0)
        pvn_print_flow(&mib);
      break;
    }
    case 21: {
      // Serves as both request and result, so it is zeroed before the type is set, unlike the
      // structs that are only filled in.
      struct pvnd_node_mib mib = {};
      mib.type = PVND_NODE_POLICER;
      if (pvnc_add_node(client, &mib, nullptr, 0) == 0)
        pvn_print_node(&mib);
      break;
    }
    case 22:
      for (int i = 0; i < MAX_EVENTS; i++)
        if (pvnc_process(client) < 0 && errno != EAGAIN)
          break;
      break;
    default: {
      struct tcpip_mib mib;
      if (pvnc_get_tcpip(client, 1, &mib) == 0)
        pvn_print_tcpip(&mib);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Does nothing if LLVMFuzzerInitialize has run; it covers a driver that calls only this
  // function.
  setup();
  struct pvnc_client *client = pvnc_new(path.c_str(), &callbacks, pool, nullptr);
  if (!client)
    pvfuzz::fail("client: %s", strerror(errno));
  struct uclient *ipc = client->ipc;
  pvfuzz::Input in(data, size);
  u8 op = in.u8v();
  // The replies are queued before the request exists, so its number is predicted from the client's
  // counter. The cast wraps 65535 to 0.
  const u16 next = static_cast<u16>(ipc->seq + 1);
  for (int n = 0; n < MAX_RECORDS && !in.empty(); n++) {
    u8 route = in.u8v();
    u8 flags = in.u8v();
    // Signed, so that replies can be early or late: byte 0xff is -1, which turns next 5 into 4. On
    // a notification the same byte becomes 65535.
    s8 delta = static_cast<s8>(in.u8v());
    std::span<const u8> payload = in.record(5000);
    bool notify = route & 0x80;
    u16 seq = notify ? static_cast<u16>(delta) : static_cast<u16>(next + delta);
    send_datagram(ipc, notify, route & 0x07, flags, seq, payload);
  }
  // What ends every wait: a reply of the right number, a whole notification.
  struct portvaned_msg status;
  pvnd_msg_init(&status, PVND_MSG_STATUS);
  std::span<const u8> status_bytes(reinterpret_cast<const u8 *>(&status), PVND_MSG_HEADER_SIZE);
  // Queued after the input's records, so the client meets those first. Neither this datagram nor
  // the next sets UMSG_MORE, so each is complete in itself.
  send_datagram(ipc, false, UMSG_TYPE_REQUEST, UMSG_ACK, next, status_bytes);
  send_datagram(ipc, true, UMSG_TYPE_REQUEST, 0, 0, status_bytes);

  // Client and daemon share this one thread, so nothing can be answered during the call; all
  // datagrams must be queued by now.
  run(client, op);

  // The server socket outlives the input; requests left in it would pile up and fill its queue for
  // later clients.
  drain(server_fd);
  pvnc_free(client);
  return 0;
}

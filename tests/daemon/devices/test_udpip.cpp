// The UDP/IP device: endpoint sockets, the receive chain from real UDP and
// raw sockets to the flows of a test node type, Divert of what it cannot
// place, reassembly, the transmit chain with fragmentation and next hops,
// bursts read and sent in batches, and path-MTU reports from the kernel
// and forged ones. Interfaces live in
// network namespaces that the tests make (root only); the chain cases that
// need no socket run on the loopback interface without privileges.

#include "daemon/devices/udpip.h"
#include "fabric/fabric.h"
#include "process.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <linux/icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "inet.h"
#include "log.h"
#include "packet.h"
#include "scheduler.h"
#include "text.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/control/notify.h"
#include "daemon/core/table.h"
#include "daemon/nodes/tunnel.h"
#include "inet/stack.h"
#include "ipc/uclient.h"
#include "ipc/userver.h"
#include "tests/common/daemon_state.h"
#include "tests/common/log_capture.h"
#include "tests/common/shell.h"
#include "tests/common/death.h"

namespace {

// recvmmsg calls made on the descriptor watched_fd.
int watched_fd = -1;
int watched_reads = 0;

}  // namespace

// The test's recvmmsg stands in front of the C library's and counts the
// batched reads of one descriptor.
extern "C" int recvmmsg(int fd, struct mmsghdr *msgs, unsigned int n, int flags, struct timespec *timeout) {
  using recvmmsg_fn = int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *);
  static recvmmsg_fn real = reinterpret_cast<recvmmsg_fn>(dlsym(RTLD_NEXT, "recvmmsg"));
  if (fd >= 0 && fd == watched_fd)
    watched_reads++;
  return real(fd, msgs, n, flags, timeout);
}

namespace {

using Bytes = std::vector<u8>;

std::string mac_text(const u8 *mac) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// ---- Packet builders (big-endian fields, checksums computed here) ----

void put16(Bytes &b, size_t at, u16 v) {
  b[at] = static_cast<u8>(v >> 8);
  b[at + 1] = static_cast<u8>(v);
}

u32 sum16(const u8 *p, size_t n, u32 sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
  if (n & 1)
    sum += static_cast<u32>(p[n - 1] << 8);
  return sum;
}

u16 fold(u32 sum) {
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(~sum);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes filler(size_t n, u8 seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<u8>(seed + i * 7);
  return b;
}

struct V4 {
  u8 a[4];
};
V4 v4(const char *text) {
  V4 v;
  inet_pton(AF_INET, text, v.a);
  return v;
}
struct V6 {
  u8 a[16];
};
V6 v6(const char *text) {
  V6 v;
  inet_pton(AF_INET6, text, v.a);
  return v;
}

// An IPv4 packet; frag is the flags-and-offset field.
Bytes ipv4(u8 proto, V4 src, V4 dst, const Bytes &payload, u16 frag = 0, u16 id = 0, u8 tos = 0) {
  Bytes h(20, 0);
  h[0] = 0x45;
  h[1] = tos;
  put16(h, 2, static_cast<u16>(20 + payload.size()));
  put16(h, 4, id);
  put16(h, 6, frag);
  h[8] = 64;
  h[9] = proto;
  memcpy(&h[12], src.a, 4);
  memcpy(&h[16], dst.a, 4);
  put16(h, 10, fold(sum16(h.data(), 20)));
  return cat({h, payload});
}

Bytes ipv6(u8 next, V6 src, V6 dst, const Bytes &payload) {
  Bytes h(40, 0);
  h[0] = 0x60;
  put16(h, 4, static_cast<u16>(payload.size()));
  h[6] = next;
  h[7] = 64;
  memcpy(&h[8], src.a, 16);
  memcpy(&h[24], dst.a, 16);
  return cat({h, payload});
}

// A UDP header and payload; the checksum over the IPv6 pseudo-header when
// both addresses are given, else 0.
Bytes udp(u16 sport, u16 dport, const Bytes &payload, const V6 *src6 = nullptr, const V6 *dst6 = nullptr) {
  Bytes u(8, 0);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<u16>(8 + payload.size()));
  Bytes d = cat({u, payload});
  if (src6 && dst6) {
    u32 sum = sum16(src6->a, 16, sum16(dst6->a, 16));
    sum += static_cast<u32>(d.size()) + IPPROTO_UDP;
    u16 c = fold(sum16(d.data(), d.size(), sum));
    put16(d, 6, c ? c : 0xffff);
  }
  return d;
}

Bytes mac(u8 last, u8 first = 0x02) { return {first, 0x10, 0x20, 0x30, 0x40, last}; }

Bytes ether(const Bytes &dst, const Bytes &src, u16 type, const Bytes &payload) {
  Bytes e = cat({dst, src, {static_cast<u8>(type >> 8), static_cast<u8>(type)}});
  return cat({e, payload});
}

// An inner IPv4 frame with the given DSCP.
Bytes inner_frame(const Bytes &src, u8 dscp, size_t size = 64) {
  Bytes ip(size, 0);
  ip[0] = 0x45;
  ip[1] = static_cast<u8>(dscp << 2);
  return ether(mac(0xee), src, 0x0800, ip);
}

// A native 802.11 QoS data frame from the DS.
Bytes dot11(const Bytes &addr1, const Bytes &addr2, u8 tid, const Bytes &body = filler(40), u8 version = 0) {
  Bytes f = {static_cast<u8>(0x88 | version), 0x02, 0, 0};
  f = cat({f, addr1, addr2, mac(0x99), {0x10, 0x00, tid, 0x00}, body});
  return f;
}

Bytes vxlan(const Bytes &inner) { return cat({{0x08, 0, 0, 0, 0, 0, 0x2a, 0}, inner}); }
Bytes geneve(u8 optwords, const Bytes &inner) {
  Bytes g = {optwords, 0, 0x65, 0x58, 0, 0, 0x2a, 0};
  g.insert(g.end(), optwords * 4u, 0xab);
  return cat({g, inner});
}
// A GRE header with the checksum bit and the other flag bits of the first
// byte (0x20 key, 0x10 sequence number, which each add a word), and the
// version.
Bytes gre(bool checksum, const Bytes &inner, u8 flags = 0, u8 version = 0) {
  Bytes g = {static_cast<u8>((checksum ? 0x80 : 0) | flags), version, 0x65, 0x58};
  if (checksum)
    g.insert(g.end(), {0, 0, 0, 0});
  if (flags & 0x20)
    g.insert(g.end(), {0x02, 0x00, 0x5e, 0x01});  // a key that reads like the start of an address
  if (flags & 0x10)
    g.insert(g.end(), {0x00, 0x00, 0x00, 0x07});
  return cat({g, inner});
}

struct pvnd_fid fid_inet(const Bytes &client, V4 peer, u8 proto) {
  struct pvnd_fid fid;
  pvnd_fid_inet(&fid, client.data(), peer.a, proto, 0);
  return fid;
}
struct pvnd_fid fid_inet6(const Bytes &client, V6 peer, u8 proto) {
  struct pvnd_fid fid;
  pvnd_fid_inet6(&fid, client.data(), peer.a, proto, 0);
  return fid;
}
struct pvnd_fid fid_macs(const Bytes &a, const Bytes &b) {
  struct pvnd_fid fid;
  pvnd_fid_macs(&fid, a.data(), b.data());
  return fid;
}

struct packet *packet_of(struct mempool *pool, const Bytes &bytes) {
  return packet_alloc_copy(pool, bytes.data(), static_cast<u32>(bytes.size()));
}

// ---- A test node type: records what reaches its flows and its PMTU slot ----

struct Seen {
  unsigned port;
  Bytes bytes;
  u16 hdrlen;
  u32 priority;
  u8 flags2;
  std::vector<const u8 *> frags;  // data of each fragment
};

struct Recorder {
  std::vector<Seen> seen;
  int result = 0;  // what the input operation returns
  bool echo = false;  // send each IPv4/UDP packet back out of its port, to its sender
  std::vector<std::pair<u32, u32>> deficits;
};

struct tnode {
  struct pvnd_node node;
  Recorder *rec;
};

int tnode_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  auto *t = reinterpret_cast<struct tnode *>(flow->node);
  Seen s;
  s.port = port;
  s.bytes.resize(packet->length);
  packet_read(packet, 0, packet->length, s.bytes.data());
  s.hdrlen = PVND_TAG(packet)->hdrlen;
  s.priority = packet_priority(packet);
  s.flags2 = packet->flags2;
  packet_foreach_fragment(f, packet) s.frags.push_back(f->data);
  t->rec->seen.push_back(std::move(s));
  u8 *h = packet->data;
  if (t->rec->echo && packet_headsize(packet) >= 28 && h[0] == 0x45 && h[9] == IPPROTO_UDP) {
    // Addresses and ports exchanged; the raw socket fills in the checksum.
    for (int i = 0; i < 4; ++i)
      std::swap(h[12 + i], h[16 + i]);
    std::swap(h[20], h[22]);
    std::swap(h[21], h[23]);
    return pvnd_flow_output(flow, port, packet);
  }
  return t->rec->result;
}

int tnode_pmtu(struct pvnd_node *node, u32 deficit, u32 lifetime) {
  reinterpret_cast<struct tnode *>(node)->rec->deficits.emplace_back(deficit, lifetime);
  return 0;
}

constexpr struct pvnd_node_ops pmtu_ops = [] {
  struct pvnd_node_ops ops = {};
  ops.pmtu_deficit = tnode_pmtu;
  return ops;
}();
constexpr struct pvnd_node_ops plain_ops = {};

struct pvnd_node *make_node(struct pvnd_control *state, Recorder *rec, u8 proto,
                            const union pvnd_sockaddr *peer = nullptr, bool pmtu_slot = false) {
  struct pvnd_node_desc desc = {};
  desc.type = peer ? PVND_NODE_PMTU : PVND_NODE_TUNNEL;
  desc.ports[0] = pvnd_port_type(PVND_ENCAP_IP, 0, proto);
  desc.ops.ctl = pmtu_slot ? &pmtu_ops : &plain_ops;
  desc.ops.destroy = test_node_free;
  desc.ops.new_flow = test_flow_new;
  desc.ops.destroy_flow = test_flow_free;
  desc.ops.input = tnode_input;
  auto *t = static_cast<struct tnode *>(calloc(1, sizeof(struct tnode)));
  t->rec = rec;
  pvnd_node_setup(&t->node, &desc, state);
  if (peer)
    memcpy(&t->node.mib.peer, peer, sizeof *peer);
  pvnd_table_add_node(state->table, &t->node);
  return &t->node;
}

struct pvnd_flow *make_flow(struct pvnd_node *node, const struct pvnd_fid &fid, const Bytes &bssid = mac(0xb5),
                            const Bytes &client = mac(0xc1)) {
  return node->ops.new_flow(node, bssid.data(), client.data(), &fid);
}

union pvnd_sockaddr sockaddr4(const char *addr, u16 port) {
  union pvnd_sockaddr a = {};
  a.sin.sin_family = AF_INET;
  a.sin.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin.sin_addr);
  return a;
}
union pvnd_sockaddr sockaddr6(const char *addr, u16 port) {
  union pvnd_sockaddr a = {};
  a.sin6.sin6_family = AF_INET6;
  a.sin6.sin6_port = htons(port);
  inet_pton(AF_INET6, addr, &a.sin6.sin6_addr);
  return a;
}
u16 port_of(const struct pvnd_sock *sock) { return ntohs(sock->mib.addr.sin.sin_port); }

// ---- The daemon state ----

// A daemon state with the UDP/IP kind registered.
class State : public ControlState {
 public:
  // memory and ring sizes other than 0 give a shared buffer pool and, with
  // the "fabric" feature set, a fabric port.
  explicit State(u32 memory = 0, u32 ring = 0)
      : ControlState("udpip", memory, ring, [] {
          const struct pvnd_dev_desc *saved = pvnd_dev_register_kind(PVND_ENCAP_IP, &pvnd_udpip_desc);
          return [saved] { pvnd_dev_register_kind(PVND_ENCAP_IP, saved); };
        }) {}
};

// Run body inside one pass of the daemon's scheduler, as a timer's
// callback, and let the pass end.
void run_in_pass(struct pvnd_control *state, const std::function<void()> &body) {
  static const std::function<void()> *current;
  current = &body;
  pump_sched = state->sched;
  struct timer timer = {};
  sched_add_timer(state->sched, &timer, 0, [](struct timer *) {
    (*current)();
    sched_stop(pump_sched);
  });
  sched_run(state->sched);
}

bool readable(int fd, int timeout_ms = 0) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

// A Divert subscriber of the device in a process of its own, joined
// through the control socket; it passes every notification back through a
// pipe.
class DivertWatch {
 public:
  bool start(struct pvnd_control *state, u32 ifindex) {
    state_ = state;
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
      return false;
    std::string path = state->server->path;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      struct uclient *c = uclient_create(path.c_str());
      u8 filter[7] = {0, PORTVANED_EVENT_DIVERT};
      u32 object = PVND_OBJECT_DEVICE | ifindex;
      for (int i = 0; i < 4; i++)
        filter[2 + i] = static_cast<u8>(object >> (24 - 8 * i));
      if (!c || uclient_join(c, filter, sizeof filter) < 0) {
        (void)!write(p[1], "f", 1);
        _exit(1);
      }
      (void)!write(p[1], "j", 1);
      for (int idle = 0; idle < 10000; idle += 5) {
        const void *payload;
        ssize_t n = uclient_recv_event(c, &payload);
        if (n >= 0) {
          u32 length = static_cast<u32>(n);
          (void)!write(p[1], &length, sizeof length);
          (void)!write(p[1], payload, length);
          idle = 0;
          continue;
        }
        usleep(5000);
      }
      _exit(0);
    }
    close(p[1]);
    fd_ = p[0];
    char c = 0;
    if (!pump_until(state, [&] { return readable(fd_); }, 5000) || read(fd_, &c, 1) != 1)
      return false;
    return c == 'j';
  }
  // The next notification within timeout_ms.
  bool next(Bytes &out, int timeout_ms = 2000) {
    if (!pump_until(state_, [&] { return readable(fd_); }, timeout_ms))
      return false;
    u32 length = 0;
    if (read(fd_, &length, sizeof length) != sizeof length)
      return false;
    out.resize(length);
    size_t got = 0;
    while (got < length) {
      ssize_t n = read(fd_, out.data() + got, length - got);
      if (n <= 0)
        return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  ~DivertWatch() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
      close(fd_);
  }

 private:
  struct pvnd_control *state_ = nullptr;
  pid_t pid_ = -1;
  int fd_ = -1;
};

// ---- Rows of the fabric and the transmit queues ----

TEST(UdpipRows, HashAndRowWithoutDivision) {
  struct {
    Bytes id;
    u32 hash;
  } hashes[] = {
      {{0, 0, 0, 1, 0, 0}, 0xe78e},
      {{0, 0, 0, 0, 0, 1}, 0xe78e},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xfffe},
      {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x20c0},
  };
  for (const auto &c : hashes)
    EXPECT_EQ(pvnd_udpip_flow_hash(c.id.data()), c.hash) << mac_text(c.id.data());

  // The multiplication gives h mod n for every 16-bit h and n up to 255.
  for (u32 n = 1; n <= 255; n++) {
    u32 recip = pvnd_udpip_recip(n);
    u32 wrong = 0;
    for (u32 h = 0; h <= 0xffff; h++)
      wrong += pvnd_udpip_row(h, recip, n) != h % n;
    ASSERT_EQ(wrong, 0u) << "n = " << n;
  }
  EXPECT_EQ(pvnd_udpip_recip(1), 0u);
  EXPECT_EQ(pvnd_udpip_row(7, pvnd_udpip_recip(3), 3), 1u);
}

TEST(UdpipRows, TransmitQueueOwner) {
  struct mempool *pool = packet_pool_new(nullptr);
  ASSERT_NE(pool, nullptr);
  auto *udev = static_cast<struct pvnd_udpip_dev *>(calloc(1, sizeof(struct pvnd_udpip_dev)));
  struct pvnd_flow flow = {};
  memcpy(flow.mib.fid.bytes, "\x02\x11\x22\x33\x44\x55", 6);  // hash 0x20c0
  struct {
    u8 own;
    u8 queues;
    u16 origin;
    u32 row;
  } cases[] = {
      {0, 4, 2, 1},                           // a buffer of fabric port 1 goes home
      {0, 4, PACKET_ORIGIN_LOCAL, 0},         // an own queue
      {3, 4, PACKET_ORIGIN_FOREIGN, 3},
      {5, 4, PACKET_ORIGIN_LOCAL, 0x20c0 % 4},  // no own queue: the flow's row
      {5, 3, 7, 0x20c0 % 3},                  // an owner without a queue of its own
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "own " << +c.own << " queues " << +c.queues << " origin " << c.origin);
    udev->dev.mib.fabric_port = c.own;
    udev->dev.mib.tx_queues = c.queues;
    udev->tx_recip = pvnd_udpip_recip(c.queues);
    struct packet *p = packet_alloc(pool, 0);
    p->origin = c.origin;
    EXPECT_EQ(pvnd_udpip_tx_row(udev, p, &flow), c.row);
    p->origin = PACKET_ORIGIN_LOCAL;
    packet_free(p);
  }
  free(udev);
  mempool_delete(pool);
}

// ---- The chain on the loopback interface (no sockets, no privileges) ----

class UdpipChain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(state.get(), nullptr);
    dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("lo"));
    ASSERT_NE(dev, nullptr) << strerror(errno);
  }
  // Run a packet through the receive chain from step with the socket.
  int receive(const Bytes &bytes, s8 step, struct pvnd_sock *sock, u16 hdrlen) {
    struct packet *p = packet_of(state.pool(), bytes);
    PVND_TAG(p)->step = step;
    PVND_TAG(p)->hdrlen = hdrlen;
    int rc = pvnd_udpip_receive(dev, p, sock);
    packet_free(p);
    return rc;
  }
  State state;
  struct pvnd_dev *dev = nullptr;
};

TEST_F(UdpipChain, CreatedOnTheInterface) {
  EXPECT_EQ(pvnd_dev_encap(dev), PVND_ENCAP_IP);
  EXPECT_EQ(pvnd_table_find_device(state.table(), if_nametoindex("lo")), dev);
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
  EXPECT_EQ(udev->rawfd, -1);
  EXPECT_EQ(udev->icmpfd, -1);
  EXPECT_EQ(udev->fdio.count, PVND_FDIO_SLOTS);
  EXPECT_EQ(udev->inet->sched, state.get()->sched) << "held fragments expire by timer";
  EXPECT_EQ(count_logged("Created IP device lo with driver "), 1u);

  // An interface that is not there: nothing is created.
  logged.clear();
  errno = 0;
  EXPECT_EQ(pvnd_dev_create(state.get(), PVND_ENCAP_IP, 0x7ffffff0), nullptr);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(count_logged("Failed to create device: "), 1u);
  EXPECT_EQ(pvnd_table_count_devices(state.table()), 1u);

  // Without an endpoint of its family a packet cannot leave.
  struct packet *p = packet_of(state.pool(), ipv4(17, v4("127.0.0.1"), v4("127.0.0.2"), udp(1, 2, filler(20))));
  EXPECT_EQ(pvnd_udpip_transmit(dev, p, nullptr, nullptr), -1);
  packet_free(p);

  // A device of another kind offers none of the services.
  struct pvnd_dev other = {};
  other.mib.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
  union pvnd_sockaddr peer = sockaddr4("192.0.2.1", 0);
  struct inet_params params;
  u8 m[6];
  struct in_addr a = {};
  errno = 0;
  EXPECT_EQ(pvnd_udpip_resolve(&other, nullptr, &peer, PVND_PROTO_VXLAN), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(pvnd_udpip_get_inet(&other, &params), -1);
  EXPECT_EQ(pvnd_udpip_neigh_ip(&other, &a, m), -1);
  EXPECT_EQ(pvnd_udpip_get_inet(dev, &params), 0);
  EXPECT_EQ(params.pmtu_lifetime.get(), 600);
}

// Datagrams that the kernel's UDP input did not check (AF_XDP frames and
// injected packets) are counted once, in the counter of what happened to
// them: one whose checksum does not verify (as a kernel peer with transmit
// checksum offload leaves it over veth: the pseudo-header sum only) is an
// input error and not also delivered.
TEST_F(UdpipChain, UncheckedDatagramsAreCountedOnce) {
  const V4 peer = v4("127.0.0.9"), self = v4("127.0.0.1");
  const V6 peer6 = v6("::9"), self6 = v6("::1");
  const Bytes body = vxlan(inner_frame(mac(0x61), 0));
  // An IPv4 UDP datagram whose checksum field holds what offload leaves.
  auto partial4 = [&]() {
    Bytes d = udp(7, 4789, body);
    u32 pseudo = sum16(peer.a, 4, sum16(self.a, 4)) + IPPROTO_UDP + static_cast<u32>(d.size());
    put16(d, 6, static_cast<u16>(~fold(pseudo)));
    return ipv4(17, peer, self, d);
  };
  Bytes bad6 = udp(7, 4789, body, &peer6, &self6);
  bad6[6] ^= 0x40;
  Bytes long4 = udp(7, 4789, body);
  put16(long4, 4, static_cast<u16>(long4.size() + 8));
  struct Case {
    const char *what;
    Bytes bytes;
    s8 step;
    bool v6;
    u64 errors, truncated, delivers;
    bool reported;  // logged as a checksum left to transmit offload
    u64 receives = 1;
  };
  const Case cases[] = {
      {"AF_XDP frame, partial checksum", ether(Bytes(6, 0), mac(0x42), 0x0800, partial4()), PVND_UDPIP_RX_DECAP, false,
       1, 0, 0, true},
      {"raw IPv4, partial checksum", partial4(), PVND_UDPIP_RX_INPUT, false, 1, 0, 0, false},
      {"AF_XDP frame, IPv6, bad checksum", ether(Bytes(6, 0), mac(0x42), 0x86dd, ipv6(17, peer6, self6, bad6)),
       PVND_UDPIP_RX_DECAP, true, 1, 0, 0, false},
      {"UDP length beyond the packet", ipv4(17, peer, self, long4), PVND_UDPIP_RX_INPUT, false, 0, 1, 0, false},
      {"no checksum", ipv4(17, peer, self, udp(7, 4789, body)), PVND_UDPIP_RX_INPUT, false, 0, 0, 1, false},
      {"IPv6, checksum verifies", ipv6(17, peer6, self6, udp(7, 4789, body, &peer6, &self6)), PVND_UDPIP_RX_INPUT, true,
       0, 0, 1, false},
      // Injected through the control socket: no socket, the chain's first
      // step; an error is counted against a packet counted in.
      {"injected, partial checksum", partial4(), PVND_UDPIP_RX_PARSE, false, 1, 0, 0, false},
      {"injected, IPv6, bad checksum", ipv6(17, peer6, self6, bad6), PVND_UDPIP_RX_PARSE, true, 1, 0, 0, false},
      {"injected, no checksum", ipv4(17, peer, self, udp(7, 4789, body)), PVND_UDPIP_RX_PARSE, false, 0, 0, 1,
       false},
  };
  struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    struct inet_stats *st = k.v6 ? &udev->inet->stats6 : &udev->inet->stats4;
    u64 errors = st->in_errors.get(), truncated = st->in_truncated.get(), delivers = st->in_delivers.get();
    u64 receives = st->in_receives.get();
    udev->partial_logged = false;
    receive(k.bytes, k.step, nullptr, k.step == PVND_UDPIP_RX_PARSE ? (k.v6 ? 40 : 20) : 0);
    EXPECT_EQ(st->in_receives.get() - receives, k.receives);
    EXPECT_EQ(st->in_errors.get() - errors, k.errors);
    EXPECT_EQ(st->in_truncated.get() - truncated, k.truncated);
    EXPECT_EQ(st->in_delivers.get() - delivers, k.delivers);
    EXPECT_EQ(udev->partial_logged, k.reported);
  }
}

// Identification by tunnel protocol, for packets that a socket of that
// protocol read (the receive chain's step 4).
TEST_F(UdpipChain, IdentificationByTunnelProtocol) {
  Recorder rec;
  struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_UNSPEC);
  ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
  const V4 peer = v4("192.0.2.7"), self = v4("192.0.2.1");
  const V6 peer6 = v6("2001:db8::7"), self6 = v6("2001:db8::1");
  const Bytes sta = mac(0x51), bss = mac(0xb5), client = mac(0x61);
  make_flow(node, fid_macs(sta, bss));
  for (u8 proto : {PVND_PROTO_VXLAN, PVND_PROTO_GENEVE, PVND_PROTO_GRE}) {
    make_flow(node, fid_inet(client, peer, proto));
    make_flow(node, fid_inet6(client, peer6, proto));
  }

  auto over_udp = [&](const Bytes &payload) { return ipv4(17, peer, self, udp(5000, 6000, payload)); };
  auto over_udp6 = [&](const Bytes &payload) { return ipv6(17, peer6, self6, udp(5000, 6000, payload)); };
  const Bytes frame = inner_frame(client, 46);  // DSCP 46: priority 6
  struct Case {
    const char *what;
    u8 proto;
    Bytes packet;
    u16 hdrlen;
    bool delivered;
    u32 priority;
  } cases[] = {
      {"native QoS data, TID 5", PVND_PROTO_DOT11_UDP, over_udp(dot11(sta, bss, 5)), 20, true, 5},
      {"native frame of 802.11 version 1", PVND_PROTO_DOT11_UDP, over_udp(dot11(sta, bss, 5, filler(40), 1)), 20,
       false, 0},
      {"native frame shorter than its header", PVND_PROTO_DOT11_UDP, over_udp(Bytes(20, 0x88)), 20, false, 0},
      {"native frame of an unknown station", PVND_PROTO_DOT11_UDP, over_udp(dot11(mac(0x52), bss, 0)), 20, false,
       0},
      {"VXLAN", PVND_PROTO_VXLAN, over_udp(vxlan(frame)), 20, true, 6},
      {"VXLAN over IPv6", PVND_PROTO_VXLAN, over_udp6(vxlan(frame)), 40, true, 6},
      {"VXLAN of an unknown client", PVND_PROTO_VXLAN, over_udp(vxlan(inner_frame(mac(0x62), 0))), 20, false, 0},
      {"VXLAN without a whole inner header", PVND_PROTO_VXLAN, over_udp(vxlan(Bytes(13, 0))), 20, false, 0},
      {"Geneve without options", PVND_PROTO_GENEVE, over_udp(geneve(0, frame)), 20, true, 6},
      {"Geneve with two option words", PVND_PROTO_GENEVE, over_udp(geneve(2, frame)), 20, true, 6},
      {"Geneve with two option words read as none", PVND_PROTO_GENEVE,
       over_udp(cat({{0, 0, 0x65, 0x58, 0, 0, 0x2a, 0}, Bytes(8, 0xab), frame})), 20, false, 0},
      {"Geneve over IPv6", PVND_PROTO_GENEVE, over_udp6(geneve(1, frame)), 40, true, 6},
      {"GRE", PVND_PROTO_GRE, ipv4(47, peer, self, gre(false, frame)), 20, true, 6},
      {"GRE with a checksum", PVND_PROTO_GRE, ipv4(47, peer, self, gre(true, frame)), 20, true, 6},
      {"GRE over IPv6", PVND_PROTO_GRE, ipv6(47, peer6, self6, gre(false, frame)), 40, true, 6},
      {"GRE shorter than its header", PVND_PROTO_GRE, ipv4(47, peer, self, {0, 0}), 20, false, 0},
      // The optional fields that the flags announce come before the frame.
      {"GRE with a key", PVND_PROTO_GRE, ipv4(47, peer, self, gre(false, frame, 0x20)), 20, true, 6},
      {"GRE with a key and a sequence number", PVND_PROTO_GRE, ipv4(47, peer, self, gre(false, frame, 0x30)), 20,
       true, 6},
      {"GRE with a checksum, a key and a sequence number", PVND_PROTO_GRE,
       ipv4(47, peer, self, gre(true, frame, 0x30)), 20, true, 6},
      {"GRE over IPv6 with a sequence number", PVND_PROTO_GRE, ipv6(47, peer6, self6, gre(false, frame, 0x10)), 40,
       true, 6},
      {"GRE with a key, cut within it", PVND_PROTO_GRE, ipv4(47, peer, self, {0x20, 0, 0x65, 0x58, 0x02}), 20, false,
       0},
      // Source routing and other versions are not GRE as the nodes speak it.
      {"GRE with routing", PVND_PROTO_GRE, ipv4(47, peer, self, gre(false, frame, 0x40)), 20, false, 0},
      {"GRE of version 1", PVND_PROTO_GRE, ipv4(47, peer, self, gre(false, frame, 0, 1)), 20, false, 0},
      {"no tunnel protocol", PVND_PROTO_UNSPEC, over_udp(vxlan(frame)), 20, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rec.seen.clear();
    struct pvnd_sock sock = {};
    sock.mib.proto = c.proto;
    int rc = receive(c.packet, PVND_UDPIP_RX_IDENTIFY, &sock, c.hdrlen);
    EXPECT_EQ(rc, c.delivered ? 0 : -1);
    ASSERT_EQ(rec.seen.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(rec.seen[0].bytes, c.packet) << "the outer headers stay, the flow id is gone";
      EXPECT_EQ(rec.seen[0].hdrlen, c.hdrlen);
      EXPECT_EQ(rec.seen[0].priority, c.priority);
      EXPECT_EQ(rec.seen[0].port, 0u);
    }
  }

  // A step beyond the chain is dropped; step 7 is unhandled.
  EXPECT_EQ(receive(over_udp(vxlan(frame)), 8, nullptr, 20), 0);
  EXPECT_EQ(receive(over_udp(vxlan(frame)), PVND_UDPIP_RX_UNHANDLED, nullptr, 20), -1);
  EXPECT_TRUE(rec.seen.empty());
}

// A group-addressed native frame reaches only the first group flow of the
// BSS (in table order) whose node takes it.
TEST_F(UdpipChain, GroupFramesReachTheFirstAcceptingFlow) {
  const Bytes bss = mac(0xb5), broadcast(6, 0xff);
  Recorder recs[4];
  struct pvnd_node *nodes[4];
  for (int i = 0; i < 4; i++) {
    nodes[i] = make_node(state.get(), &recs[i], PVND_PROTO_DOT11_UDP);
    if (i != 3) {  // the last node is not attached to the device
      ASSERT_EQ(pvnd_node_attach(nodes[i], 0, dev), 0);
    }
    struct pvnd_fid fid;
    pvnd_fid_derive(&fid, bss.data(), broadcast.data(), static_cast<u32>(i + 1));
    ASSERT_NE(make_flow(nodes[i], fid, bss, broadcast), nullptr);
  }
  // The table order of the group flows of the BSS.
  std::vector<int> order;
  struct pvnd_flow *head = pvnd_table_find_bss_flow(state.table(), bss.data(), broadcast.data());
  ASSERT_NE(head, nullptr);
  struct pvnd_flow *f = head;
  do {
    for (int i = 0; i < 4; i++)
      if (f->node == nodes[i])
        order.push_back(i);
    f = pvnd_table_next_bss_flow(f);
  } while (f != head);
  ASSERT_EQ(order.size(), 4u);

  struct pvnd_sock sock = {};
  sock.mib.proto = PVND_PROTO_DOT11_UDP;
  const Bytes packet = ipv4(17, v4("192.0.2.7"), v4("192.0.2.1"), udp(1, 2, dot11(broadcast, bss, 0)));
  auto deliveries = [&] {
    std::vector<size_t> n;
    for (const Recorder &r : recs)
      n.push_back(r.seen.size());
    return n;
  };
  auto clear = [&] {
    for (Recorder &r : recs)
      r.seen.clear();
  };

  // Everyone refuses but the last attached node in table order.
  int last_attached = -1;
  for (int i : order)
    if (i != 3)
      last_attached = i;
  for (int i = 0; i < 3; i++)
    recs[i].result = i == last_attached ? 0 : -1;
  EXPECT_EQ(receive(packet, PVND_UDPIP_RX_IDENTIFY, &sock, 20), 0);
  std::vector<size_t> expected(4, 0);
  for (int i = 0; i < 3; i++)
    expected[i] = 1;  // each attached node was offered a copy up to the one that took it
  EXPECT_EQ(deliveries(), expected);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(recs[i].seen[0].bytes, packet);

  // The first attached node in table order takes it: nobody else sees it.
  clear();
  int first_attached = order[0] == 3 ? order[1] : order[0];
  for (int i = 0; i < 3; i++)
    recs[i].result = 0;
  EXPECT_EQ(receive(packet, PVND_UDPIP_RX_IDENTIFY, &sock, 20), 0);
  expected.assign(4, 0);
  expected[first_attached] = 1;
  EXPECT_EQ(deliveries(), expected);

  // Nobody takes it: unhandled.
  clear();
  for (int i = 0; i < 3; i++)
    recs[i].result = -1;
  EXPECT_EQ(receive(packet, PVND_UDPIP_RX_IDENTIFY, &sock, 20), -1);
  // A BSS without group flows.
  EXPECT_EQ(receive(ipv4(17, v4("192.0.2.7"), v4("192.0.2.1"), udp(1, 2, dot11(broadcast, mac(0xb6), 0))),
                    PVND_UDPIP_RX_IDENTIFY, &sock, 20),
            -1);
}

// A packet that the same device of another process passed on resumes the
// receive chain at forwarding, with the header length and flag byte of
// its meta header.
TEST_F(UdpipChain, FabricPacketsResumeTheChain) {
  Recorder rec;
  struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_VXLAN);
  ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
  const Bytes client = mac(0x61);
  struct pvnd_fid fid = fid_inet(client, v4("192.0.2.7"), PVND_PROTO_VXLAN);
  make_flow(node, fid);
  const Bytes outer = ipv4(17, v4("192.0.2.7"), v4("192.0.2.1"), udp(1, 4789, vxlan(inner_frame(client, 0))));
  Bytes id(fid.bytes, fid.bytes + 12);

  struct packet *p = packet_of(state.pool(), cat({{0x80 | 20, 0x03}, id, outer}));
  p->origin = 2;  // a buffer of fabric port 1
  u32 in = dev->mib.port.packets_in.get();
  pvnd_udpip_recv_fabric_cb(dev, p, 1);
  p->origin = PACKET_ORIGIN_LOCAL;
  packet_free(p);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].bytes, outer);
  EXPECT_EQ(rec.seen[0].hdrlen, 20);
  EXPECT_EQ(rec.seen[0].flags2, 0x03);
  EXPECT_EQ(dev->mib.port.packets_fabric.get(), 1u);
  EXPECT_EQ(dev->mib.port.packets_in.get(), in + 1);

  // The transmit direction resumes at AF_XDP transmission: here the raw
  // socket, which a device without IPv4 endpoints does not have.
  p = packet_of(state.pool(), cat({{20 + 14, 0}, ether(mac(1), mac(2), 0x0800, outer)}));
  u32 out = dev->mib.port.packets_out.get();
  pvnd_udpip_recv_fabric_cb(dev, p, 1);
  packet_free(p);
  EXPECT_EQ(dev->mib.port.packets_out.get(), out + 1);
  EXPECT_EQ(dev->mib.port.packets_fabric.get(), 2u);

  // What the other process wrote is not trusted: a packet too short for
  // its meta header, for the flow id of the receive direction or for the
  // Ethernet and IP headers of the transmit direction, and a received
  // packet in a buffer that the sending port does not own, are dropped
  // before they are read.
  const Bytes ip4 = ipv4(17, v4("192.0.2.7"), v4("192.0.2.1"), udp(1, 4789, Bytes(8)));
  const Bytes eth4 = ether(mac(1), mac(2), 0x0800, ip4);
  Bytes ip6_short = ether(mac(1), mac(2), 0x86dd, Bytes(30));
  ip6_short[14] = 0x60;
  struct {
    const char *name;
    Bytes bytes;
    u16 origin;
    bool short_frame;
  } refused[] = {
      {"empty", {}, 2, true},
      {"meta only in part", {0x80}, 2, true},
      {"receive without a whole flow id", cat({{0x80 | 20, 0}, Bytes(id.begin(), id.begin() + 11)}), 2, true},
      {"transmit without a whole IPv4 header", cat({{34, 0}, Bytes(eth4.begin(), eth4.begin() + 33)}), 2, true},
      {"transmit without a whole IPv6 header", cat({{54, 0}, ip6_short}), 2, true},
      {"receive in a buffer of another port", cat({{0x80 | 20, 0}, id, outer}), 3, false},
      {"receive in an own buffer of ours", cat({{0x80 | 20, 0}, id, outer}), PACKET_ORIGIN_LOCAL, false},
  };
  for (const auto &c : refused) {
    const u32 shorts = pvnd_udpip_of(dev)->drops[PVND_UDPIP_DROP_SHORT_FRAME];
    const u32 fabric = dev->mib.port.packets_fabric.get();
    const size_t seen = rec.seen.size();
    const u32 sent = dev->mib.port.packets_out.get();
    p = c.bytes.empty() ? packet_alloc(state.pool(), 0) : packet_of(state.pool(), c.bytes);
    ASSERT_NE(p, nullptr);
    p->origin = c.origin;
    pvnd_udpip_recv_fabric_cb(dev, p, 1);
    p->origin = PACKET_ORIGIN_LOCAL;
    packet_free(p);
    EXPECT_EQ(rec.seen.size(), seen) << c.name;
    EXPECT_EQ(dev->mib.port.packets_out.get(), sent) << c.name;
    EXPECT_EQ(dev->mib.port.packets_fabric.get(), fabric) << c.name;
    EXPECT_EQ(pvnd_udpip_of(dev)->drops[PVND_UDPIP_DROP_SHORT_FRAME], shorts + (c.short_frame ? 1 : 0)) << c.name;
  }
}

// A packet of the bytes with no head room in front of them.
struct packet *packet_without_headroom(struct mempool *pool, const Bytes &bytes) {
  const u32 length = static_cast<u32>(bytes.size());
  struct packet *p = packet_alloc(pool, length);
  if (!p)
    return nullptr;
  packet_push(p, packet_headroom(p));
  packet_cut(p, length);
  memcpy(p->data, bytes.data(), length);
  return p;
}

// Each invariant of the chains that a caller breaks stops the daemon on
// its own assertion.
TEST_F(UdpipChain, BrokenInvariantsAssert) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes client = mac(0x61);
  const Bytes outer = ipv4(17, v4("192.0.2.7"), v4("192.0.2.1"), udp(1, 4789, vxlan(inner_frame(client, 0))));
  struct row {
    const char *what;
    std::function<void()> call;
    const char *expression;
  };
  const std::vector<row> rows = {
      {"flow id pushed without head room",
       [&] {
         struct pvnd_sock sock = {};
         sock.mib.proto = PVND_PROTO_VXLAN;
         struct packet *p = packet_without_headroom(state.pool(), outer);
         PVND_TAG(p)->step = PVND_UDPIP_RX_IDENTIFY;
         PVND_TAG(p)->hdrlen = 20;
         pvnd_udpip_receive(dev, p, &sock);
       },
       "(size_t)(sizeof *fid) <= packet_headroom(packet)"},
      {"flow id not in the head fragment",
       [&] {
         struct packet *p = packet_of(state.pool(), Bytes(6, 0x02));
         PVND_TAG(p)->step = PVND_UDPIP_RX_FORWARD;
         pvnd_udpip_receive(dev, p, nullptr);
       },
       "(size_t)(sizeof *fid) <= packet_headsize(packet)"},
      {"meta header pushed without head room",
       [&] {
         struct packet *p = packet_without_headroom(state.pool(), outer);
         pvnd_udpip_fabric_handoff(dev, p, 1, true);
       },
       "(size_t)(sizeof *meta) <= packet_headroom(packet)"},
      {"Ethernet header not in the head fragment",
       [&] {
         struct packet *p = packet_of(state.pool(), Bytes(10, 0x45));
         PVND_TAG(p)->step = PVND_UDPIP_TX_DECAP;
         pvnd_udpip_transmit(dev, p, nullptr, nullptr);
       },
       "(size_t)(14) <= packet_headsize(packet)"},
      {"Ethernet header without a next hop",
       [&] {
         struct packet *p = packet_of(state.pool(), outer);
         PVND_TAG(p)->step = PVND_UDPIP_TX_HEADER;
         pvnd_udpip_transmit(dev, p, nullptr, nullptr);
       },
       "dhost"},
      {"ICMP message on another descriptor", [&] { pvnd_udpip_recv_icmp_cb(dev, 0); }, "sockfd == udev->icmpfd"},
      {"ICMPv6 message on another descriptor", [&] { pvnd_udpip_recv_icmp6_cb(dev, 0); },
       "sockfd == udev->icmp6fd"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_DEATH(r.call(), assertion_failed(r.expression));
  }
}

// ---- Network namespaces (root) ----
// Each test makes its namespaces with `ip netns add` and runs its body in a
// forked child that entered the first of them; the child's failures print
// as usual and its exit status reports them.

class UdpipNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = "pvu-" + std::to_string(getpid()) + "-" + info->name();
    if (prefix_.size() > 50)
      prefix_.resize(50);
  }
  void TearDown() override {
    for (const std::string &n : made_)
      sh("ip netns del " + n);
  }

  // A namespace of the test for a role ("a", "b", "r").
  std::string ns(const std::string &role) { return prefix_ + "-" + role; }
  void make(std::initializer_list<const char *> roles) {
    for (const char *role : roles) {
      std::string n = ns(role);
      sh("ip netns del " + n);
      ASSERT_EQ(sh("ip netns add " + n), 0);
      made_.push_back(n);
      ASSERT_EQ(sh("ip -n " + n + " link set lo up"), 0);
    }
  }
  // Run a command in a namespace of the test; true on success.
  bool run(const std::string &role, const std::string &cmd) {
    int rc = sh("ip netns exec " + ns(role) + " " + cmd);
    EXPECT_EQ(rc, 0) << role << ": " << cmd;
    return rc == 0;
  }
  // A veth pair between two namespaces, up, with addresses.
  void link(const std::string &a, const std::string &name_a, const std::string &b, const std::string &name_b,
            std::initializer_list<const char *> addrs_a, std::initializer_list<const char *> addrs_b, int mtu = 1500) {
    ASSERT_EQ(sh("ip link add " + name_a + " netns " + ns(a) + " mtu " + std::to_string(mtu) + " type veth peer name " +
                 name_b + " netns " + ns(b) + " mtu " + std::to_string(mtu)),
              0);
    for (const char *addr : addrs_a)
      ASSERT_TRUE(run(a, std::string("ip addr add ") + addr + " dev " + name_a + " nodad"));
    for (const char *addr : addrs_b)
      ASSERT_TRUE(run(b, std::string("ip addr add ") + addr + " dev " + name_b + " nodad"));
    ASSERT_TRUE(run(a, "ip link set " + name_a + " up"));
    ASSERT_TRUE(run(b, "ip link set " + name_b + " up"));
  }

  // Run fn in a child that entered namespace a.
  template <typename F>
  void in_ns(F fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open(("/run/netns/" + ns("a")).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) < 0) {
        fprintf(stderr, "cannot enter %s: %s\n", ns("a").c_str(), strerror(errno));
        _exit(3);
      }
      close(fd);
      fn();
      fflush(stdout);
      fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
      // The child ends without the exit-time leak check.
      if (__lsan_do_recoverable_leak_check())
        _exit(2);
#endif
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    bool ended = false;
    for (int waited = 0; waited < 120000; waited += 10) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      usleep(10000);
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the test body did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the test body failed in namespace " << ns("a");
  }

  // A socket made in another namespace of the test (from the child).
  int socket_in(const std::string &role, int domain, int type, int protocol) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns(role)).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
      fd = socket(domain, type | SOCK_CLOEXEC, protocol);
      if (setns(self, CLONE_NEWNET) < 0)
        abort();
    }
    if (self >= 0)
      close(self);
    if (target >= 0)
      close(target);
    return fd;
  }
  // A UDP socket of another namespace bound to the address.
  int udp_in(const std::string &role, const union pvnd_sockaddr &addr) {
    int fd = socket_in(role, addr.sa.sa_family, SOCK_DGRAM, 0);
    socklen_t length = addr.sa.sa_family == AF_INET6 ? sizeof addr.sin6 : sizeof addr.sin;
    if (fd < 0 || bind(fd, &addr.sa, length) < 0) {
      ADD_FAILURE() << "udp_in: " << strerror(errno);
      return -1;
    }
    return fd;
  }

  std::string prefix_;
  std::vector<std::string> made_;
};

// The outer headers that the device rebuilds for a datagram of a UDP
// socket carry no checksums.
Bytes as_rebuilt(Bytes packet) {
  if (packet[0] >> 4 == 4 && packet[9] == IPPROTO_UDP)
    put16(packet, 10, 0);
  else if (packet[0] >> 4 == 6 && packet[6] == IPPROTO_UDP)
    put16(packet, 46, 0);
  return packet;
}

void send_to(int fd, const Bytes &data, const union pvnd_sockaddr &to) {
  socklen_t length = to.sa.sa_family == AF_INET6 ? sizeof to.sin6 : sizeof to.sin;
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, &to.sa, length), static_cast<ssize_t>(data.size()))
      << strerror(errno);
}

// Receive one datagram within timeout_ms; empty when none came.
Bytes recv_from(int fd, union pvnd_sockaddr *from = nullptr, int timeout_ms = 2000) {
  if (!readable(fd, timeout_ms))
    return {};
  Bytes b(70000);
  union pvnd_sockaddr sender = {};
  socklen_t length = sizeof sender;
  ssize_t n = recvfrom(fd, b.data(), b.size(), MSG_DONTWAIT, &sender.sa, &length);
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (from)
    *from = sender;
  return b;
}

// Endpoint sockets: the raw transmit socket and the ICMP listener of a
// family come with its first endpoint and go with its last.
TEST_F(UdpipNetns, EndpointSocketsAndListeners) {
  make({"a"});
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("lo"));
    ASSERT_NE(dev, nullptr);
    struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);

    union pvnd_sockaddr any = sockaddr4("127.0.0.1", 0);
    struct pvnd_sock *native = pvnd_dev_new_socket(dev, &any, PVND_PROTO_DOT11_UDP);
    ASSERT_NE(native, nullptr) << strerror(errno);
    EXPECT_NE(port_of(native), 0) << "the kernel's port is recorded";
    EXPECT_EQ(pvnd_table_find_socket(state.table(), &native->mib.addr), native);
    int raw = udev->rawfd, icmp = udev->icmpfd;
    ASSERT_GE(raw, 0);
    ASSERT_GE(icmp, 0);
    EXPECT_EQ(count_logged("Opening IP raw socket on lo"), 1u);
    EXPECT_EQ(count_logged("Opening ICMP listening socket on lo"), 1u);
    // The listener passes only Destination Unreachable.
    struct icmp_filter filter;
    socklen_t length = sizeof filter;
    ASSERT_EQ(getsockopt(icmp, SOL_RAW, ICMP_FILTER, &filter, &length), 0);
    EXPECT_EQ(filter.data, ~(1u << 3));

    union pvnd_sockaddr gre_addr = sockaddr4("127.0.0.1", 0);
    struct pvnd_sock *gre4 = pvnd_dev_new_socket(dev, &gre_addr, PVND_PROTO_GRE);
    ASSERT_NE(gre4, nullptr) << strerror(errno);
    EXPECT_EQ(port_of(gre4), IPPROTO_GRE) << "a GRE endpoint carries port 47";
    EXPECT_EQ(udev->rawfd, raw);
    EXPECT_EQ(udev->nsock4, 2);

    union pvnd_sockaddr any6 = sockaddr6("::1", 0);
    struct pvnd_sock *geneve6 = pvnd_dev_new_socket(dev, &any6, PVND_PROTO_GENEVE);
    ASSERT_NE(geneve6, nullptr) << strerror(errno);
    ASSERT_GE(udev->raw6fd, 0);
    ASSERT_GE(udev->icmp6fd, 0);
    struct icmp6_filter filter6;
    length = sizeof filter6;
    ASSERT_EQ(getsockopt(udev->icmp6fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter6, &length), 0);
    EXPECT_TRUE(ICMP6_FILTER_WILLPASS(ICMP6_PACKET_TOO_BIG, &filter6));
    EXPECT_TRUE(ICMP6_FILTER_WILLBLOCK(ICMP6_DST_UNREACH, &filter6));
    EXPECT_TRUE(ICMP6_FILTER_WILLBLOCK(ICMP6_ECHO_REQUEST, &filter6));
    EXPECT_EQ(count_logged("Opening ICMPv6 listening socket on lo"), 1u);

    // Refused requests open nothing.
    struct {
      union pvnd_sockaddr addr;
      u8 proto;
      int error;
      const char *log;
    } refused[] = {
        {sockaddr4("127.0.0.1", 4789), PVND_PROTO_UNSPEC, EOPNOTSUPP, nullptr},
        {sockaddr4("127.0.0.1", 4789), 5, EOPNOTSUPP, nullptr},
        {sockaddr4("192.0.2.99", 4789), PVND_PROTO_VXLAN, EADDRNOTAVAIL, "Failed to bind socket to 192.0.2.99:4789: "},
        {sockaddr4("192.0.2.99", 0), PVND_PROTO_GRE, EADDRNOTAVAIL, "Failed to bind raw socket: "},
    };
    u32 sockets = pvnd_table_count_sockets(state.table());
    for (const auto &r : refused) {
      logged.clear();
      errno = 0;
      EXPECT_EQ(pvnd_dev_new_socket(dev, &r.addr, r.proto), nullptr);
      EXPECT_EQ(errno, r.error);
      if (r.log) {
        EXPECT_EQ(count_logged(r.log), 1u) << r.log;
      }
    }
    EXPECT_EQ(pvnd_table_count_sockets(state.table()), sockets);

    // The last IPv4 endpoint takes the listener and the raw socket along.
    logged.clear();
    pvnd_sock_release(gre4);
    EXPECT_EQ(udev->rawfd, raw);
    pvnd_sock_release(native);
    EXPECT_EQ(udev->rawfd, -1);
    EXPECT_EQ(udev->icmpfd, -1);
    EXPECT_EQ(count_logged("Closing ICMP listening socket on lo"), 1u);
    EXPECT_GE(udev->raw6fd, 0) << "the IPv6 ones stay";
    EXPECT_EQ(fcntl(icmp, F_GETFD), -1) << "the listener is closed";
    native = pvnd_dev_new_socket(dev, &any, PVND_PROTO_VXLAN);
    ASSERT_NE(native, nullptr);
    EXPECT_GE(udev->rawfd, 0);
    EXPECT_GE(udev->icmpfd, 0);
    EXPECT_EQ(count_logged("Opening ICMP listening socket on lo"), 1u);
    pvnd_sock_release(native);
    pvnd_sock_release(geneve6);
    EXPECT_EQ(udev->raw6fd, -1);
    EXPECT_EQ(udev->icmp6fd, -1);
    EXPECT_EQ(dev->_refcount, 1);
  });
}

// Endpoint selection for tunnel nodes by address scope.
TEST_F(UdpipNetns, EndpointSelectionByScope) {
  make({"a", "b"});
  link("a", "a0", "b", "b0", {"192.168.1.10/24", "203.0.113.5/24", "203.0.113.6/24", "fd00::5/64"}, {});
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("a0"));
    ASSERT_NE(dev, nullptr);
    auto add = [&](union pvnd_sockaddr addr, u8 proto) {
      struct pvnd_sock *s = pvnd_dev_new_socket(dev, &addr, proto);
      EXPECT_NE(s, nullptr) << strerror(errno);
      return s;
    };
    struct pvnd_sock *private4 = add(sockaddr4("192.168.1.10", 4789), PVND_PROTO_VXLAN);
    struct pvnd_sock *any4 = add(sockaddr4("0.0.0.0", 4789), PVND_PROTO_VXLAN);
    struct pvnd_sock *gre_global = add(sockaddr4("203.0.113.5", 0), PVND_PROTO_GRE);
    struct pvnd_sock *gre_global2 = add(sockaddr4("203.0.113.6", 0), PVND_PROTO_GRE);
    struct pvnd_sock *ula = add(sockaddr6("fd00::5", 4789), PVND_PROTO_VXLAN);
    ASSERT_FALSE(testing::Test::HasFailure());

    struct {
      union pvnd_sockaddr peer;
      u8 proto;
      struct pvnd_sock *expected;
    } cases[] = {
        {sockaddr4("8.8.8.8", 4789), PVND_PROTO_VXLAN, private4},
        {sockaddr4("127.0.0.1", 4789), PVND_PROTO_VXLAN, any4},
        {sockaddr4("169.254.1.1", 4789), PVND_PROTO_VXLAN, any4},
        {sockaddr4("10.0.0.1", 4789), PVND_PROTO_VXLAN, private4},
        {sockaddr4("10.0.0.1", 0), PVND_PROTO_GRE, nullptr},  // only global GRE endpoints
        {sockaddr4("198.51.100.1", 0), PVND_PROTO_GRE, gre_global},  // the earliest added of a scope
        {sockaddr4("8.8.8.8", 0), PVND_PROTO_GENEVE, nullptr},
        {sockaddr6("2001:db8::1", 4789), PVND_PROTO_VXLAN, ula},
        {sockaddr6("fe80::1", 4789), PVND_PROTO_VXLAN, nullptr},
    };
    for (const auto &c : cases) {
      char text[64];
      SCOPED_TRACE(sockaddr_format(&c.peer.sa, 0, text, sizeof text));
      EXPECT_EQ(pvnd_udpip_resolve(dev, nullptr, &c.peer, c.proto), c.expected);
    }
    // A local address names its endpoint; one of no endpoint finds none.
    union pvnd_sockaddr peer = sockaddr4("8.8.8.8", 4789);
    union pvnd_sockaddr local = sockaddr4("203.0.113.6", 1234);
    EXPECT_EQ(pvnd_udpip_resolve(dev, &local, &peer, PVND_PROTO_GRE), gre_global2);
    local = sockaddr4("203.0.113.6", 4789);
    EXPECT_EQ(pvnd_udpip_resolve(dev, &local, &peer, PVND_PROTO_VXLAN), nullptr);
    union pvnd_sockaddr family0 = {};
    EXPECT_EQ(pvnd_udpip_resolve(dev, &family0, &peer, PVND_PROTO_VXLAN), private4);
  });
}

// Tunnel traffic from real UDP and raw sockets lands in the posted
// buffers, is identified and reaches its flow; what the chain cannot place
// reaches the device's Divert subscribers.
TEST_F(UdpipNetns, ReceiveFromSocketsToFlows) {
  make({"a", "b"});
  link("a", "a0", "b", "b0", {"198.51.100.1/24", "2001:db8:1::1/64"}, {"198.51.100.2/24", "2001:db8:1::2/64"});
  in_ns([&] {
    State state;
    u32 ifindex = if_nametoindex("a0");
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, ifindex);
    ASSERT_NE(dev, nullptr);
    struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
    union pvnd_sockaddr a_native = sockaddr4("198.51.100.1", 0), a_vxlan = sockaddr4("0.0.0.0", 4789),
                        a_geneve6 = sockaddr6("2001:db8:1::1", 6081), a_gre = sockaddr4("198.51.100.1", 0),
                        a_gre6 = sockaddr6("2001:db8:1::1", 0);
    struct pvnd_sock *native = pvnd_dev_new_socket(dev, &a_native, PVND_PROTO_DOT11_UDP);
    struct pvnd_sock *vx = pvnd_dev_new_socket(dev, &a_vxlan, PVND_PROTO_VXLAN);
    struct pvnd_sock *gen6 = pvnd_dev_new_socket(dev, &a_geneve6, PVND_PROTO_GENEVE);
    struct pvnd_sock *gre4 = pvnd_dev_new_socket(dev, &a_gre, PVND_PROTO_GRE);
    struct pvnd_sock *gre6 = pvnd_dev_new_socket(dev, &a_gre6, PVND_PROTO_GRE);
    ASSERT_TRUE(native && vx && gen6 && gre4 && gre6) << strerror(errno);

    Recorder rec;
    struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_UNSPEC);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    const V4 b4 = v4("198.51.100.2");
    const V6 b6 = v6("2001:db8:1::2");
    const Bytes sta = mac(0x51), bss = mac(0xb5), client = mac(0x61);
    make_flow(node, fid_macs(sta, bss));
    make_flow(node, fid_inet(client, b4, PVND_PROTO_VXLAN));
    make_flow(node, fid_inet6(client, b6, PVND_PROTO_GENEVE));
    make_flow(node, fid_inet(client, b4, PVND_PROTO_GRE));
    make_flow(node, fid_inet6(client, b6, PVND_PROTO_GRE));

    int udp4 = udp_in("b", sockaddr4("198.51.100.2", 5555));
    int udp6 = udp_in("b", sockaddr6("2001:db8:1::2", 5556));
    int raw4 = socket_in("b", AF_INET, SOCK_RAW, IPPROTO_GRE);
    int raw6 = socket_in("b", AF_INET6, SOCK_RAW, IPPROTO_GRE);
    ASSERT_TRUE(udp4 >= 0 && udp6 >= 0 && raw4 >= 0 && raw6 >= 0);

    const Bytes frame = inner_frame(client, 46, 200);
    union pvnd_sockaddr vx_to = sockaddr4("198.51.100.1", 4789), gre_to = sockaddr4("198.51.100.1", 0),
                        gre6_to = sockaddr6("2001:db8:1::1", 0);
    struct Case {
      const char *what;
      int fd;
      Bytes payload;
      union pvnd_sockaddr to;
      struct pvnd_sock *sock;
      Bytes outer;  // what the flow receives
      u16 hdrlen;
      u32 pushed;   // header bytes the device put in front of the posted buffer
      u32 priority;
    } cases[] = {
        {"native over UDP", udp4, dot11(sta, bss, 3), native->mib.addr, native,
         ipv4(17, b4, v4("198.51.100.1"), udp(5555, port_of(native), dot11(sta, bss, 3))), 20, 28, 3},
        {"VXLAN to an endpoint of the unspecified address", udp4, vxlan(frame), vx_to, vx,
         ipv4(17, b4, v4("0.0.0.0"), udp(5555, 4789, vxlan(frame))), 20, 28, 6},
        {"Geneve over UDP/IPv6", udp6, geneve(1, frame), gen6->mib.addr, gen6,
         ipv6(17, b6, v6("2001:db8:1::1"), udp(5556, 6081, geneve(1, frame))), 40, 48, 6},
        {"GRE over IPv6 raw", raw6, gre(false, frame), gre6_to, gre6,
         ipv6(47, b6, v6("2001:db8:1::1"), gre(false, frame)), 40, 40, 6},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      rec.seen.clear();
      const u8 *posted = static_cast<const u8 *>(udev->fdio.iov[0].iov_base);
      u32 in = c.sock->mib.packets_in.get(), dev_in = dev->mib.port.packets_in.get();
      u64 bytes = c.sock->mib.bytes_in.get();
      // The kernel checked and reassembled what a socket reads: the IP
      // counters take it as received and delivered.
      const struct inet_stats *st = c.hdrlen == 40 ? &udev->inet->stats6 : &udev->inet->stats4;
      const u64 receives = st->in_receives.get(), octets = st->in_octets.get(), delivers = st->in_delivers.get();
      const u32 errors = st->in_errors.get();
      send_to(c.fd, c.payload, c.to);
      ASSERT_TRUE(pump_until(state.get(), [&] { return !rec.seen.empty(); }, 2000));
      ASSERT_EQ(rec.seen.size(), 1u);
      const Seen &s = rec.seen[0];
      EXPECT_EQ(s.bytes, as_rebuilt(c.outer));
      EXPECT_EQ(s.hdrlen, c.hdrlen);
      EXPECT_EQ(s.priority, c.priority);
      ASSERT_EQ(s.frags.size(), 1u);
      EXPECT_EQ(s.frags[0] + c.pushed, posted) << "the datagram stays where the kernel wrote it";
      EXPECT_EQ(c.sock->mib.packets_in.get(), in + 1);
      EXPECT_EQ(c.sock->mib.bytes_in.get(), bytes + c.outer.size());
      EXPECT_EQ(dev->mib.port.packets_in.get(), dev_in + 1);
      EXPECT_EQ(st->in_receives.get(), receives + 1);
      EXPECT_EQ(st->in_octets.get(), octets + c.outer.size());
      EXPECT_EQ(st->in_delivers.get(), delivers + 1);
      EXPECT_EQ(st->in_errors.get(), errors);
    }

    // An IPv4 raw socket delivers the header: it passes the input checks
    // and reaches the flow as the kernel delivered it; a datagram longer
    // than one buffer spans two posted buffers.
    const u64 receives4 = udev->inet->stats4.in_receives.get(), delivers4 = udev->inet->stats4.in_delivers.get();
    for (size_t size : {200u, 3000u}) {
      SCOPED_TRACE(size);
      rec.seen.clear();
      const u8 *posted0 = static_cast<const u8 *>(udev->fdio.iov[0].iov_base);
      const u8 *posted1 = static_cast<const u8 *>(udev->fdio.iov[1].iov_base);
      Bytes payload = gre(true, inner_frame(client, 0, size));
      send_to(raw4, payload, gre_to);
      ASSERT_TRUE(pump_until(state.get(), [&] { return !rec.seen.empty(); }, 2000));
      const Seen &s = rec.seen[0];
      ASSERT_EQ(s.bytes.size(), 20 + payload.size());
      EXPECT_EQ(Bytes(s.bytes.begin() + 20, s.bytes.end()), payload);
      EXPECT_EQ(Bytes(s.bytes.begin() + 12, s.bytes.begin() + 16), Bytes(b4.a, b4.a + 4));
      EXPECT_EQ(s.hdrlen, 20);
      EXPECT_EQ(s.frags[0], posted0);
      EXPECT_EQ(s.frags.size(), size > 1000 ? 2u : 1u);
      if (s.frags.size() == 2) {
        EXPECT_EQ(s.frags[1], posted1);
      }
    }
    EXPECT_EQ(udev->inet->stats4.in_receives.get(), receives4 + 2) << "counted once, by the input checks";
    EXPECT_EQ(udev->inet->stats4.in_delivers.get(), delivers4 + 2);

    // What the chain cannot place goes to the Divert subscribers with its
    // outer headers.
    DivertWatch divert;
    ASSERT_TRUE(divert.start(state.get(), ifindex));
    struct {
      const char *what;
      int fd;
      Bytes payload;
      union pvnd_sockaddr to;
      Bytes outer;
    } unplaced[] = {
        {"an 802.11 frame of version 2", udp4, dot11(sta, bss, 0, filler(40), 2), native->mib.addr,
         ipv4(17, b4, v4("198.51.100.1"), udp(5555, port_of(native), dot11(sta, bss, 0, filler(40), 2)))},
        {"VXLAN of a client without a flow", udp4, vxlan(inner_frame(mac(0x77), 0)), vx_to,
         ipv4(17, b4, v4("0.0.0.0"), udp(5555, 4789, vxlan(inner_frame(mac(0x77), 0))))},
    };
    for (const auto &u : unplaced) {
      SCOPED_TRACE(u.what);
      rec.seen.clear();
      send_to(u.fd, u.payload, u.to);
      Bytes m;
      ASSERT_TRUE(divert.next(m));
      ASSERT_EQ(m.size(), PVND_DEV_EVENT_PREFIX + u.outer.size());
      EXPECT_EQ(m[3], PVND_MSG_DIVERT);
      EXPECT_EQ(ntohl(*reinterpret_cast<const u32 *>(&m[8])), ifindex);
      EXPECT_EQ(m[12], PVND_ENCAP_IP);
      EXPECT_EQ(Bytes(m.begin() + PVND_DEV_EVENT_PREFIX, m.end()), as_rebuilt(u.outer));
      EXPECT_TRUE(rec.seen.empty());
    }
    close(udp4);
    close(udp6);
    close(raw4);
    close(raw6);
  });
}

// Reassembly in the receive chain (packets that reach it as fragments:
// AF_XDP frames and injected ones), learning of the peer's source MAC, and
// the expiry of held fragments by timer.
TEST_F(UdpipNetns, ReassemblyLearningAndExpiry) {
  make({"a"});
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("lo"));
    ASSERT_NE(dev, nullptr);
    struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
    union pvnd_sockaddr e4 = sockaddr4("127.0.0.1", 4789), e6 = sockaddr6("::1", 4789);
    ASSERT_NE(pvnd_dev_new_socket(dev, &e4, PVND_PROTO_VXLAN), nullptr);
    ASSERT_NE(pvnd_dev_new_socket(dev, &e6, PVND_PROTO_VXLAN), nullptr);
    Recorder rec;
    struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_VXLAN);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    const Bytes client = mac(0x61);
    const V4 peer = v4("127.0.0.9");
    const V6 peer6 = v6("::9"), self6 = v6("::1");
    ASSERT_NE(make_flow(node, fid_inet(client, peer, PVND_PROTO_VXLAN)), nullptr);
    struct pvnd_flow *flow6 = make_flow(node, fid_inet6(client, peer6, PVND_PROTO_VXLAN));
    ASSERT_NE(flow6, nullptr);

    auto deliver = [&](const Bytes &bytes, s8 step) {
      struct packet *p = packet_of(state.pool(), bytes);
      PVND_TAG(p)->step = step;
      int rc = pvnd_udpip_receive(dev, p, nullptr);
      packet_free(p);
      return rc;
    };

    // A 3000-byte IPv4 datagram in three fragments, arriving last, first,
    // middle.
    Bytes datagram = ipv4(17, peer, v4("127.0.0.1"), udp(7, 4789, vxlan(inner_frame(client, 0, 2950))), 0, 0x1234);
    ASSERT_EQ(datagram.size(), 3000u);
    Bytes body(datagram.begin() + 20, datagram.end());
    auto frag4 = [&](size_t offset, size_t size, bool more) {
      Bytes part(body.begin() + offset, body.begin() + offset + size);
      return ipv4(17, peer, v4("127.0.0.1"), part, static_cast<u16>(offset / 8 | (more ? 0x2000 : 0)), 0x1234);
    };
    EXPECT_EQ(deliver(frag4(2960, 20, false), PVND_UDPIP_RX_INPUT), 0);
    EXPECT_EQ(deliver(frag4(0, 1480, true), PVND_UDPIP_RX_INPUT), 0);
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(deliver(frag4(1480, 1480, true), PVND_UDPIP_RX_INPUT), 0);
    ASSERT_EQ(rec.seen.size(), 1u);
    Bytes joined = datagram;
    put16(joined, 10, 0);
    put16(joined, 10, fold(sum16(joined.data(), 20)));
    EXPECT_EQ(rec.seen[0].bytes, joined);
    EXPECT_EQ(rec.seen[0].flags2 & INET_MARK_FRAGMENT, INET_MARK_FRAGMENT);
    EXPECT_EQ(udev->inet->stats4.in_reasm_oks.get(), 1u);

    // The same over IPv6, in AF_XDP frames: the Ethernet header goes, and
    // the peer's source MAC is learned into the flow port's parameter.
    rec.seen.clear();
    Bytes udp6payload = udp(7, 4789, vxlan(inner_frame(client, 0, 1938)), &peer6, &self6);
    const Bytes peer_mac = mac(0x42);
    auto frag6 = [&](size_t offset, size_t size, bool more) {
      Bytes fh = {17, 0, static_cast<u8>((offset | (more ? 1 : 0)) >> 8), static_cast<u8>(offset | (more ? 1 : 0)),
                  0, 0, 0x56, 0x78};
      Bytes part(udp6payload.begin() + offset, udp6payload.begin() + offset + size);
      return ether(Bytes(6, 0), peer_mac, 0x86dd, ipv6(44, peer6, self6, cat({fh, part})));
    };
    memset(flow6->txparams[0], 0xaa, PVND_TXPARAM_SIZE);
    EXPECT_EQ(deliver(frag6(1000, udp6payload.size() - 1000, false), PVND_UDPIP_RX_DECAP), 0);
    EXPECT_EQ(deliver(frag6(0, 1000, true), PVND_UDPIP_RX_DECAP), 0);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].bytes, ipv6(17, peer6, self6, udp6payload));
    EXPECT_EQ(rec.seen[0].hdrlen, 40);
    EXPECT_EQ(Bytes(flow6->txparams[0], flow6->txparams[0] + 6), Bytes(6, 0)) << "the next hop is resolved again";
    EXPECT_EQ(Bytes(flow6->txparams[0] + 6, flow6->txparams[0] + 12), peer_mac);
    // The same source MAC again keeps the resolved next hop.
    memset(flow6->txparams[0], 0xbb, 6);
    rec.seen.clear();
    EXPECT_EQ(deliver(ether(Bytes(6, 0), peer_mac, 0x86dd, ipv6(17, peer6, self6, udp6payload)), PVND_UDPIP_RX_DECAP),
              0);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(flow6->txparams[0][0], 0xbb);
    // A frame of another EtherType, and an IP packet whose header does not
    // verify, are unhandled.
    EXPECT_EQ(deliver(ether(Bytes(6, 0), peer_mac, 0x0806, filler(28)), PVND_UDPIP_RX_DECAP), -1);
    Bytes bad = datagram;
    bad[10] ^= 1;
    EXPECT_EQ(deliver(bad, PVND_UDPIP_RX_INPUT), -1);
    EXPECT_EQ(udev->inet->stats4.in_errors.get(), 1u);

    // A fragment left alone expires by the timer after the reassembly
    // timeout, with no later fragment to find it.
    u32 fails = udev->inet->stats4.in_reasm_fails.get();
    clock_update();  // the arrival time, as a read callback would see it
    u32 arrival = clock_ms();
    EXPECT_EQ(deliver(frag4(0, 1480, true), PVND_UDPIP_RX_INPUT), 0);
    EXPECT_EQ(udev->inet->age4.count, 1u);
    pump_for(state.get(), 300);
    if (static_cast<s32>(clock_ms() - arrival) < 900) {
      EXPECT_EQ(udev->inet->age4.count, 1u) << "not before the timeout";
    }
    EXPECT_TRUE(pump_until(state.get(), [&] { return udev->inet->age4.count == 0; }, 3000));
    EXPECT_GE(static_cast<s32>(clock_ms() - arrival), 1000);
    EXPECT_EQ(udev->inet->stats4.in_reasm_fails.get(), fails + 1);
  });
}

struct timespec held_clock;
int held_gettime(clockid_t, struct timespec *ts) {
  *ts = held_clock;
  return 0;
}

// A destination whose next hop does not resolve (loopback keeps no
// neighbour entries) is looked up once per hold, however many packets and
// fragments go to it, each with a fresh zeroed parameter as injected ones
// have; its packets leave through the raw socket all the same.
TEST_F(UdpipNetns, FailedNextHopsAreHeld) {
  make({"a"});
  ASSERT_TRUE(run("a", "ip link set lo mtu 1500"));
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("lo"));
    ASSERT_NE(dev, nullptr);
    struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
    union pvnd_sockaddr e4 = sockaddr4("127.0.0.1", 7000), e6 = sockaddr6("::1", 7000);
    ASSERT_NE(pvnd_dev_new_socket(dev, &e4, PVND_PROTO_DOT11_UDP), nullptr) << strerror(errno);
    ASSERT_NE(pvnd_dev_new_socket(dev, &e6, PVND_PROTO_DOT11_UDP), nullptr) << strerror(errno);
    int peer = udp_in("a", sockaddr4("0.0.0.0", 9000));
    int peer6 = udp_in("a", sockaddr6("::1", 9000));
    ASSERT_TRUE(peer >= 0 && peer6 >= 0);

    held_clock = {5000, 0};
    clock_gettime_hook = held_gettime;
    clock_update();
    auto at = [&](u32 ms) {
      held_clock = {5000 + ms / 1000, static_cast<long>(ms % 1000) * 1000000};
      clock_update();
    };
    auto send = [&](const Bytes &bytes) {
      struct packet *p = packet_of(state.pool(), bytes);
      u8 param[PVND_TXPARAM_SIZE] = {};
      int rc = pvnd_udpip_transmit(dev, p, nullptr, param);
      packet_free(p);
      return rc;
    };
    const V4 self = v4("127.0.0.1"), other = v4("127.0.0.2");
    const V6 self6 = v6("::1");
    Bytes payload = filler(100), big = filler(2972, 7);

    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(send(ipv4(17, self, other, udp(7000, 9000, payload))), 0);
      EXPECT_EQ(recv_from(peer), payload) << "packet " << i;
    }
    EXPECT_EQ(udev->neigh_lookups, 1u) << "one lookup for five packets";
    EXPECT_EQ(send(ipv4(17, self, self, udp(7000, 9000, big))), 0);
    EXPECT_EQ(recv_from(peer), big);
    EXPECT_EQ(udev->inet->stats4.out_frag_creates.get(), 3u);
    EXPECT_EQ(udev->neigh_lookups, 2u) << "one lookup for three fragments";
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(send(ipv6(17, self6, self6, udp(7000, 9000, payload, &self6, &self6))), 0);
      EXPECT_EQ(recv_from(peer6), payload);
    }
    EXPECT_EQ(udev->neigh_lookups, 3u) << "the IPv6 destination is held apart";

    // Looked up again once the hold has passed, then held anew.
    at(PVND_UDPIP_NEIGH_HOLD_MS - 1);
    EXPECT_EQ(send(ipv4(17, self, other, udp(7000, 9000, payload))), 0);
    EXPECT_EQ(udev->neigh_lookups, 3u);
    at(PVND_UDPIP_NEIGH_HOLD_MS);
    EXPECT_EQ(send(ipv4(17, self, other, udp(7000, 9000, payload))), 0);
    EXPECT_EQ(send(ipv4(17, self, other, udp(7000, 9000, payload))), 0);
    EXPECT_EQ(udev->neigh_lookups, 4u);
    EXPECT_EQ(recv_from(peer), payload) << "held or not, the packets leave";

    // More failed destinations than entries: the oldest give way, the rest
    // stay held.
    at(3 * PVND_UDPIP_NEIGH_HOLD_MS);
    constexpr u32 extra = 4;
    auto nth = [](u32 i) {
      V4 d = v4("127.0.1.0");
      d.a[3] = static_cast<u8>(i + 1);
      return d;
    };
    u64 before = udev->neigh_lookups;
    for (u32 i = 0; i < PVND_UDPIP_NEIGH_MISSES + extra; ++i)
      EXPECT_EQ(send(ipv4(17, self, nth(i), udp(7000, 9000, payload))), 0);
    EXPECT_EQ(udev->neigh_lookups, before + PVND_UDPIP_NEIGH_MISSES + extra);
    for (u32 i = extra; i < PVND_UDPIP_NEIGH_MISSES + extra; ++i)
      EXPECT_EQ(send(ipv4(17, self, nth(i), udp(7000, 9000, payload))), 0);
    EXPECT_EQ(udev->neigh_lookups, before + PVND_UDPIP_NEIGH_MISSES + extra);
    EXPECT_EQ(send(ipv4(17, self, nth(0), udp(7000, 9000, payload))), 0);
    EXPECT_EQ(udev->neigh_lookups, before + PVND_UDPIP_NEIGH_MISSES + extra + 1) << "replaced";

    clock_gettime_hook = clock_gettime;
    clock_update();
    close(peer);
    close(peer6);
  });
}

// Bursts: more datagrams than one readiness reads wait in an endpoint
// socket; each readiness reads its 16 with one call, the node sends every
// datagram back, and the transmit side sends a pass's datagrams together
// through a raw socket whose buffer fills part way through (a slow qdisc
// holds what it sends, charged to the socket).
TEST_F(UdpipNetns, BurstsAreReadAndSentInBatches) {
  make({"a", "b"});
  link("a", "a0", "b", "b0", {"198.51.100.1/24"}, {"198.51.100.2/24"});
  std::string b0_mac = capture("ip netns exec " + ns("b") + " cat /sys/class/net/b0/address");
  ASSERT_EQ(b0_mac.size(), 17u);
  ASSERT_TRUE(run("a", "ip neigh replace 198.51.100.2 lladdr " + b0_mac + " dev a0 nud permanent"));
  ASSERT_TRUE(run("a", "tc qdisc add dev a0 root tbf rate 1mbit burst 1600 limit 1000000"));
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("a0"));
    ASSERT_NE(dev, nullptr);
    struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
    union pvnd_sockaddr endpoint = sockaddr4("198.51.100.1", 4789);
    struct pvnd_sock *vx = pvnd_dev_new_socket(dev, &endpoint, PVND_PROTO_VXLAN);
    ASSERT_NE(vx, nullptr) << strerror(errno);
    Recorder rec;
    rec.echo = true;
    struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_VXLAN);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    const Bytes client = mac(0x61);
    ASSERT_NE(make_flow(node, fid_inet(client, v4("198.51.100.2"), PVND_PROTO_VXLAN)), nullptr);
    int peer = udp_in("b", sockaddr4("198.51.100.2", 5555));
    ASSERT_GE(peer, 0);
    int sndbuf = 32 << 10;
    ASSERT_EQ(setsockopt(udev->rawfd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    const u32 used = mempool_used(state.pool());

    // 40 datagrams wait before the daemon looks; byte 34 of each inner
    // frame is its number.
    constexpr u32 total = 40;
    constexpr size_t at_peer = 8 + 34, at_node = 28 + 8 + 34;
    for (u32 i = 0; i < total; ++i) {
      Bytes frame = inner_frame(client, 0, 1000);
      frame[34] = static_cast<u8>(i);
      send_to(peer, vxlan(frame), endpoint);
    }
    ASSERT_TRUE(readable(vx->_sockfd, 2000));
    usleep(100000);  // the rest of the burst reaches the socket
    watched_fd = vx->_sockfd;
    watched_reads = 0;
    ASSERT_TRUE(pump_until(state.get(), [&] { return rec.seen.size() >= total; }, 3000));
    watched_fd = -1;
    EXPECT_EQ(watched_reads, 3) << "16, 16 and 8 datagrams, one call each";
    ASSERT_EQ(rec.seen.size(), total);
    for (u32 i = 0; i < total; ++i)
      EXPECT_EQ(rec.seen[i].bytes[at_node], i) << "in the order they arrived";
    EXPECT_EQ(vx->mib.packets_in.get(), total);
    EXPECT_EQ(dev->mib.port.packets_in.get(), total);
    EXPECT_EQ(dev->mib.port.packets_out.get(), total);

    // The kernel took some and refused the rest; each pass's datagrams left
    // with one call per batch, and one more after each refusal.
    const struct pvnd_fdio_txq &q = udev->rawq;
    EXPECT_EQ(q.count, 0u) << "nothing waits past the pass";
    EXPECT_EQ(q.sent + q.refused, total);
    EXPECT_GT(q.sent, 0u);
    EXPECT_GT(q.refused, 0u) << "the socket's buffer did not fill";
    // What the kernel took counts on the endpoint it leaves from; what it
    // refused is the IPv4 layer's Out Discards.
    EXPECT_EQ(vx->mib.packets_out.get(), q.sent);
    struct inet_stats ip4, ip6;
    ASSERT_EQ(pvnd_udpip_get_inet_stats(dev, &ip4, &ip6), 0);
    EXPECT_EQ(ip4.out_discards.get(), q.refused);
    EXPECT_EQ(ip6.out_discards.get(), 0u);
    EXPECT_GE(q.calls, 3u);
    EXPECT_LE(q.calls, 3u + q.refused);
    // What was sent reaches the peer, in order.
    std::vector<u8> numbers;
    while (numbers.size() < q.sent) {
      Bytes b = recv_from(peer, nullptr, 3000);
      if (b.empty())
        break;
      ASSERT_GT(b.size(), at_peer);
      numbers.push_back(b[at_peer]);
    }
    EXPECT_EQ(numbers.size(), q.sent);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
    EXPECT_EQ(numbers.front(), 0u);
    EXPECT_EQ(mempool_used(state.pool()), used) << "every buffer is back in the pool";

    // Datagrams still waiting when the last endpoint of their family goes
    // leave before its raw socket closes.
    run_in_pass(state.get(), [&] {
      for (u8 i = 0; i < 3; ++i) {
        struct packet *p =
            packet_of(state.pool(), ipv4(17, v4("198.51.100.1"), v4("198.51.100.2"), udp(4789, 5555, {i, i, i})));
        EXPECT_EQ(pvnd_udpip_transmit(dev, p, nullptr, nullptr), 0);
        packet_free(p);
      }
      EXPECT_EQ(udev->rawq.count, 3u);
      pvnd_sock_release(vx);
      EXPECT_EQ(udev->rawfd, -1);
      EXPECT_EQ(udev->rawq.count, 0u);
      EXPECT_FALSE(timer_ispending(&udev->rawq.flush));
    });
    for (u8 i = 0; i < 3; ++i)
      EXPECT_EQ(recv_from(peer), Bytes({i, i, i}));
    EXPECT_EQ(mempool_used(state.pool()), used);
    close(peer);
  });
}

// Datagrams that the kernel refuses on the raw sockets: each counts in the
// Out Discards of its IP version and on no endpoint, and the log names the
// first refusal of each kind (IP version and error) however often another
// kind recurs, without a line for every one.
TEST_F(UdpipNetns, RefusedDatagramsAreDiscardsAndLoggedByKind) {
  make({"a", "b"});
  link("a", "a0", "b", "b0", {"198.51.100.1/24", "2001:db8:61::1/64"}, {"198.51.100.2/24"});
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("a0"));
    ASSERT_NE(dev, nullptr);
    union pvnd_sockaddr endpoint = sockaddr4("198.51.100.1", 4789), endpoint6 = sockaddr6("2001:db8:61::1", 4789);
    struct pvnd_sock *vx = pvnd_dev_new_socket(dev, &endpoint, PVND_PROTO_VXLAN);
    struct pvnd_sock *vx6 = pvnd_dev_new_socket(dev, &endpoint6, PVND_PROTO_VXLAN);
    ASSERT_NE(vx, nullptr) << strerror(errno);
    ASSERT_NE(vx6, nullptr) << strerror(errno);
    const V4 self = v4("198.51.100.1");
    const V6 self6 = v6("2001:db8:61::1");
    const struct {
      const char *what;
      Bytes datagram;
      s8 step;       // where the chain starts
      u32 count;     // times it is sent
      const char *line;
    } cases[] = {
        // Past the fragmentation step, above the interface MTU.
        {"too long", ipv4(17, self, v4("198.51.100.2"), udp(40000, 4789, filler(1600))), PVND_UDPIP_TX_RAW, 40,
         "Failed to send IPv4 datagram to 198.51.100.2 on a0: Message too long"},
        // To the link's broadcast address.
        {"broadcast", ipv4(17, self, v4("198.51.100.255"), udp(40000, 4789, filler(100))), PVND_UDPIP_TX_FRAGMENT, 1,
         "Failed to send IPv4 datagram to 198.51.100.255 on a0: Permission denied"},
        // Towards a network without a route.
        {"no route", ipv6(17, self6, v6("2001:db8:99::1"), udp(40000, 4789, filler(100))), PVND_UDPIP_TX_FRAGMENT, 1,
         "Failed to send IPv6 datagram to 2001:db8:99::1 on a0: Network is unreachable"},
    };
    logged.clear();
    u32 v4_refused = 0, v6_refused = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      for (u32 i = 0; i < c.count; ++i) {
        struct packet *p = packet_of(state.pool(), c.datagram);
        ASSERT_NE(p, nullptr);
        PVND_TAG(p)->step = c.step;
        EXPECT_EQ(pvnd_udpip_transmit(dev, p, nullptr, nullptr), -1);
        packet_free(p);
      }
      (c.datagram[0] >> 4 == 6 ? v6_refused : v4_refused) += c.count;
      EXPECT_GE(count_logged(c.line), 1u) << "the first of its kind";
      if (c.count > 1) {
        EXPECT_LT(count_logged(c.line), c.count) << "limited";
      }
    }
    struct inet_stats ip4, ip6;
    ASSERT_EQ(pvnd_udpip_get_inet_stats(dev, &ip4, &ip6), 0);
    EXPECT_EQ(ip4.out_discards.get(), v4_refused);
    EXPECT_EQ(ip6.out_discards.get(), v6_refused);
    EXPECT_EQ(vx->mib.packets_out.get(), 0u);
    EXPECT_EQ(vx6->mib.packets_out.get(), 0u);

    // What the kernel takes still counts on its endpoint.
    struct packet *p = packet_of(state.pool(), ipv4(17, self, v4("198.51.100.2"), udp(4789, 5555, filler(100))));
    EXPECT_EQ(pvnd_udpip_transmit(dev, p, nullptr, nullptr), 0);
    packet_free(p);
    EXPECT_EQ(vx->mib.packets_out.get(), 1u);
    ASSERT_EQ(pvnd_udpip_get_inet_stats(dev, &ip4, &ip6), 0);
    EXPECT_EQ(ip4.out_discards.get(), v4_refused);
    pvnd_sock_release(vx);
    pvnd_sock_release(vx6);
  });
}

// ---- Transmit and path MTU: a daemon namespace, a router and a peer ----
// a0 198.51.100.1, 2001:db8:1::1 -- r0 .254, ::fe [router] r1 203.0.113.254,
// 2001:db8:2::fe -- b0 203.0.113.2, 2001:db8:2::2; the second link has an
// MTU of 1300.

class UdpipRouted : public UdpipNetns {
 protected:
  void SetUp() override {
    UdpipNetns::SetUp();
    if (IsSkipped())
      return;
    make({"a", "r", "b"});
    link("a", "a0", "r", "r0", {"198.51.100.1/24", "2001:db8:1::1/64"}, {"198.51.100.254/24", "2001:db8:1::fe/64"});
    link("r", "r1", "b", "b0", {"203.0.113.254/24", "2001:db8:2::fe/64"}, {"203.0.113.2/24", "2001:db8:2::2/64"}, 1300);
    ASSERT_TRUE(run("a", "ip route add default via 198.51.100.254"));
    ASSERT_TRUE(run("a", "ip -6 route add default via 2001:db8:1::fe"));
    ASSERT_TRUE(run("b", "ip route add default via 203.0.113.254"));
    ASSERT_TRUE(run("b", "ip -6 route add default via 2001:db8:2::fe"));
    ASSERT_TRUE(run("r", "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 "
                         "net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0"));
    r0_mac_ = capture("ip netns exec " + ns("r") + " cat /sys/class/net/r0/address");
    ASSERT_EQ(r0_mac_.size(), 17u);
  }
  std::string r0_mac_;
};

// A JSON field of the first object that an `ip -j` command prints.
std::string ip_json(const std::string &cmd, const std::string &field) {
  return capture(cmd + " | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(d[0].get(\"" + field +
                 "\", \"\") if d else \"\")'");
}

// A counter of /proc/net/snmp in a namespace of the test.
std::string snmp_of(const std::string &ns, const std::string &group, const std::string &name) {
  return capture("ip netns exec " + ns + " cat /proc/net/snmp | /usr/bin/python3 -c 'import sys\n"
                 "rows = [l.split() for l in sys.stdin if l.startswith(\"" + group + ":\")]\n"
                 "print(dict(zip(rows[0], rows[1])).get(\"" + name + "\", \"\"))'");
}

// True when the neighbour entry that `ip -j <args>` shows is reachable.
bool reachable(const std::string &args) {
  return ip_json("ip -j " + args, "state").find("REACHABLE") != std::string::npos;
}

TEST_F(UdpipRouted, TransmitWithNextHopsAndFragments) {
  auto snmp = [&](const char *role, const char *group, const char *name) { return snmp_of(ns(role), group, name); };
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("a0"));
    ASSERT_NE(dev, nullptr);
    struct pvnd_udpip_dev *udev = pvnd_udpip_of(dev);
    union pvnd_sockaddr e_native = sockaddr4("198.51.100.1", 7000), e_vx = sockaddr4("0.0.0.0", 4789),
                        e_vx6 = sockaddr6("2001:db8:1::1", 4789);
    struct pvnd_sock *native = pvnd_dev_new_socket(dev, &e_native, PVND_PROTO_DOT11_UDP);
    struct pvnd_sock *vx = pvnd_dev_new_socket(dev, &e_vx, PVND_PROTO_VXLAN);
    struct pvnd_sock *vx6 = pvnd_dev_new_socket(dev, &e_vx6, PVND_PROTO_VXLAN);
    ASSERT_TRUE(native && vx && vx6) << strerror(errno);
    Recorder rec;
    struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_UNSPEC);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    struct pvnd_flow *flow = make_flow(node, fid_macs(mac(1), mac(2)));
    ASSERT_NE(flow, nullptr);

    const V4 a = v4("198.51.100.1"), b = v4("203.0.113.2"), r = v4("198.51.100.254");
    const V6 a6 = v6("2001:db8:1::1"), r6 = v6("2001:db8:1::fe");
    int peer_b = udp_in("b", sockaddr4("203.0.113.2", 9000));
    int peer_r = udp_in("r", sockaddr4("198.51.100.254", 9000));
    int peer_r6 = udp_in("r", sockaddr6("2001:db8:1::fe", 9000));
    ASSERT_TRUE(peer_b >= 0 && peer_r >= 0 && peer_r6 >= 0);

    auto output = [&](const Bytes &bytes) {
      struct packet *p = packet_of(state.pool(), bytes);
      int rc = pvnd_flow_output(flow, 0, p);
      packet_free(p);
      return rc;
    };
    u8 *param = flow->txparams[0];

    // A datagram of the native endpoint to the peer behind the router
    // leaves from that endpoint, counted there. The first one resolves no
    // next hop (the kernel has no neighbour entry yet) and leaves all the
    // same.
    Bytes payload = filler(200);
    u32 failed_at = clock_ms();
    EXPECT_EQ(output(ipv4(17, a, b, udp(7000, 9000, payload))), 0);
    union pvnd_sockaddr from;
    EXPECT_EQ(recv_from(peer_b, &from), payload);
    EXPECT_EQ(from.sin.sin_addr.s_addr, sockaddr4("198.51.100.1", 0).sin.sin_addr.s_addr);
    EXPECT_EQ(ntohs(from.sin.sin_port), 7000);
    EXPECT_EQ(native->mib.packets_out.get(), 1u);
    EXPECT_EQ(native->mib.bytes_out.get(), 228u);
    EXPECT_EQ(vx->mib.packets_out.get(), 0u);

    // Once the kernel has the gateway's neighbour entry, the next hop
    // resolves into the flow port's parameter: the MAC of the route's
    // gateway, as the kernel has them.
    ASSERT_EQ(ip_json("ip -j route get 203.0.113.2 oif a0", "gateway"), "198.51.100.254");
    ASSERT_TRUE(pump_until(state.get(), [&] { return reachable("neigh show 198.51.100.254 dev a0"); }, 3000));
    // The failed lookup of the first datagram holds that destination for a
    // while; serve the daemon until the hold has passed, so that the next
    // datagram looks it up again.
    ASSERT_TRUE(pump_until(
        state.get(), [&] { return !clock_before(clock_ms(), failed_at + PVND_UDPIP_NEIGH_HOLD_MS); },
        static_cast<int>(PVND_UDPIP_NEIGH_HOLD_MS) + 1000));
    std::string kernel_mac = ip_json("ip -j neigh show 198.51.100.254 dev a0", "lladdr");
    EXPECT_EQ(kernel_mac, r0_mac_);
    memset(param, 0, PVND_TXPARAM_SIZE);
    EXPECT_EQ(output(ipv4(17, a, b, udp(4789, 9000, payload))), 0);
    EXPECT_EQ(recv_from(peer_b), payload);
    EXPECT_EQ(mac_text(param), kernel_mac);
    EXPECT_EQ(vx->mib.packets_out.get(), 1u) << "the endpoint of the unspecified address and that port";
    u8 m[6] = {};
    struct in_addr dst;
    memcpy(&dst, r.a, 4);
    EXPECT_EQ(pvnd_udpip_neigh_ip(dev, &dst, m), 0) << "a direct route: the destination itself";
    EXPECT_EQ(mac_text(m), kernel_mac);
    inet_pton(AF_INET, "198.51.100.77", &dst);
    EXPECT_EQ(pvnd_udpip_neigh_ip(dev, &dst, m), -1) << "no neighbour entry";
    // A resolved next hop is used as it is.
    memset(param, 0x02, 6);
    EXPECT_EQ(output(ipv4(17, a, r, udp(7000, 9000, payload))), 0);
    EXPECT_EQ(recv_from(peer_r), payload);
    EXPECT_EQ(param[5], 0x02);

    // 3000 bytes on a 1500-byte MTU leave as three fragments, which the
    // router's kernel joins again.
    memset(param, 0, PVND_TXPARAM_SIZE);
    u32 before = native->mib.packets_out.get();
    Bytes big = filler(2972, 3);
    EXPECT_EQ(output(ipv4(17, a, r, udp(7000, 9000, big))), 0);
    EXPECT_EQ(recv_from(peer_r), big);
    EXPECT_EQ(udev->inet->stats4.out_frag_reqds.get(), 1u);
    EXPECT_EQ(udev->inet->stats4.out_frag_creates.get(), 3u);
    EXPECT_EQ(native->mib.packets_out.get(), before + 3) << "every fragment counts on its endpoint";
    EXPECT_EQ(snmp("r", "Ip", "ReasmOKs"), "1") << "the router joined fragments";

    // The same over IPv6: fragments of 1448 data bytes behind a fragment
    // header, and the neighbour of the IPv6 gateway.
    Bytes big6 = filler(2952, 5);
    EXPECT_EQ(output(ipv6(17, a6, r6, udp(4789, 9000, big6, &a6, &r6))), 0);
    EXPECT_EQ(recv_from(peer_r6), big6);
    EXPECT_EQ(udev->inet->stats6.out_frag_creates.get(), 3u);
    EXPECT_EQ(vx6->mib.packets_out.get(), 3u);
    ASSERT_TRUE(pump_until(state.get(), [&] { return reachable("-6 neigh show 2001:db8:1::fe dev a0"); }, 3000));
    struct in6_addr dst6;
    inet_pton(AF_INET6, "2001:db8:2::2", &dst6);
    EXPECT_EQ(pvnd_udpip_neigh_ip6(dev, &dst6, m), 0);
    EXPECT_EQ(mac_text(m), ip_json("ip -j -6 neigh show 2001:db8:1::fe dev a0", "lladdr"));

    // A packet of neither IP version does not leave.
    EXPECT_EQ(output(Bytes(40, 0x50)), -1);
    close(peer_b);
    close(peer_r);
    close(peer_r6);
  });
}

// ICMP and ICMPv6 reports reach the PMTU nodes of the peer that the quoted
// datagram went to, when the quote is a datagram that one of the device's
// tunnel nodes could have sent to that peer and the MTU is one a path may
// have; an IPv4 MTU below what hosts accept is taken at that floor.
TEST_F(UdpipRouted, PathMtuReportsReachThePeersPmtuNodes) {
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, if_nametoindex("a0"));
    ASSERT_NE(dev, nullptr);
    union pvnd_sockaddr e4 = sockaddr4("198.51.100.1", 7000), e6 = sockaddr6("2001:db8:1::1", 4789);
    ASSERT_NE(pvnd_dev_new_socket(dev, &e4, PVND_PROTO_DOT11_UDP), nullptr);
    ASSERT_NE(pvnd_dev_new_socket(dev, &e6, PVND_PROTO_VXLAN), nullptr);
    struct inet_params params;
    ASSERT_EQ(pvnd_udpip_get_inet(dev, &params), 0);
    params.pmtu_lifetime.set(30);
    ASSERT_EQ(pvnd_udpip_tune_inet(dev, &params), 0);

    // PMTU nodes of the peers and of the router that sends the reports; a
    // node of the peer without the slot is passed over.
    Recorder peer4, peer4_port, router4, peer6, router6, plain;
    union pvnd_sockaddr b4 = sockaddr4("203.0.113.2", 0), b4_port = sockaddr4("203.0.113.2", 9000),
                        r4 = sockaddr4("198.51.100.254", 0), b6 = sockaddr6("2001:db8:2::2", 0),
                        r6 = sockaddr6("2001:db8:1::fe", 0);
    make_node(state.get(), &peer4, 0, &b4, true);
    make_node(state.get(), &plain, 0, &b4, false);
    make_node(state.get(), &peer4_port, 0, &b4_port, true);
    make_node(state.get(), &router4, 0, &r4, true);
    make_node(state.get(), &peer6, 0, &b6, true);
    make_node(state.get(), &router6, 0, &r6, true);

    // The tunnel nodes that send to the peers: a native Tunnel towards the
    // radio head 203.0.113.2:9000 from the endpoint of port 7000, and a
    // VXLAN node towards [2001:db8:2::2]:9000, whose flow's datagrams leave
    // from the flow's own source port.
    union pvnd_sockaddr head4 = sockaddr4("203.0.113.2", 9000), far6 = sockaddr6("2001:db8:2::2", 9000);
    struct pvnd_node *tunnel = pvnd_tunnel_create(state.get(), &head4, 0);
    struct pvnd_node *vxlan = pvnd_vxlan_create(state.get(), &far6, 42);
    ASSERT_TRUE(tunnel && vxlan);
    ASSERT_EQ(pvnd_node_attach(tunnel, 0, dev), 0);
    ASSERT_EQ(pvnd_node_attach(vxlan, 0, dev), 0);
    struct pvnd_flow *vflow = make_flow(vxlan, fid_macs(mac(3), mac(4)));
    ASSERT_NE(vflow, nullptr);
    const u16 vport = vflow->mib.tunnel_sport.get();
    ASSERT_GE(vport, 0x8000);
    const u16 unused = static_cast<u16>(vport == 0xc123 ? 0xc124 : 0xc123);

    Recorder rec;
    struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_UNSPEC);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    struct pvnd_flow *flow = make_flow(node, fid_macs(mac(1), mac(2)));
    auto output = [&](const Bytes &bytes, bool df) {
      struct packet *p = packet_of(state.pool(), bytes);
      if (df)
        p->flags2 |= INET_MARK_DF;
      int rc = pvnd_flow_output(flow, 0, p);
      packet_free(p);
      return rc;
    };
    using Deficits = std::vector<std::pair<u32, u32>>;

    // The kernel of the router: 1400 bytes with DF set do not fit the link
    // of MTU 1300 to the peer.
    const V4 a = v4("198.51.100.1"), b = v4("203.0.113.2");
    const V6 a6 = v6("2001:db8:1::1"), bb6 = v6("2001:db8:2::2");
    EXPECT_EQ(output(ipv4(17, a, b, udp(7000, 9000, filler(1372)), 0x4000), true), 0);
    ASSERT_TRUE(pump_until(state.get(), [&] { return !peer4.deficits.empty(); }, 3000));
    EXPECT_EQ(peer4.deficits, (Deficits{{200, 30}}));
    EXPECT_EQ(peer4_port.deficits, (Deficits{{200, 30}})) << "the peer's port plays no part";
    EXPECT_TRUE(router4.deficits.empty()) << "the sender of the report is not the peer";
    EXPECT_EQ(output(ipv6(17, a6, bb6, udp(vport, 9000, filler(1352), &a6, &bb6)), false), 0);
    ASSERT_TRUE(pump_until(state.get(), [&] { return !peer6.deficits.empty(); }, 3000));
    EXPECT_EQ(peer6.deficits, (Deficits{{200, 30}}));
    EXPECT_TRUE(router6.deficits.empty());

    // Forged reports from the router. A report counts only when its quote
    // is a datagram of our endpoint and its MTU is one a path may have; the
    // last report of each run is sound and shows that the ones before it
    // were passed over.
    int icmp = socket_in("r", AF_INET, SOCK_RAW, IPPROTO_ICMP);
    int icmp6 = socket_in("r", AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    ASSERT_TRUE(icmp >= 0 && icmp6 >= 0);
    auto report4 = [](u16 mtu, V4 src, u16 sport, u8 proto, u16 dport = 9000) {
      Bytes quote = ipv4(proto, src, v4("203.0.113.2"), udp(sport, dport, {}), 0x4000);
      Bytes m = cat({{3, 4, 0, 0, 0, 0, static_cast<u8>(mtu >> 8), static_cast<u8>(mtu)}, quote});
      put16(m, 2, fold(sum16(m.data(), m.size())));
      return m;
    };
    struct {
      const char *what;
      Bytes message;
    } forged4[] = {
        {"ports not ours", report4(1300, a, 7001, 17)},
        {"a destination port not the radio head's", report4(1300, a, 7000, 17, 9001)},
        {"a source port in the upper half", report4(1300, a, 0xc123, 17, 7000)},
        {"a source address not ours", report4(1300, v4("198.51.100.9"), 7000, 17)},
        {"a protocol not ours", report4(1300, a, 7000, 6)},
        {"an MTU below 68", report4(60, a, 7000, 17)},
        {"no MTU", report4(0, a, 7000, 17)},
        {"an MTU without a deficit", report4(1500, a, 7000, 17)},
        {"the largest MTU", report4(0xffff, a, 7000, 17)},
        {"sound", report4(1200, a, 7000, 17)},
    };
    peer4.deficits.clear();
    union pvnd_sockaddr to4 = sockaddr4("198.51.100.1", 0);
    for (const auto &f : forged4)
      send_to(icmp, f.message, to4);
    ASSERT_TRUE(pump_until(state.get(), [&] { return !peer4.deficits.empty(); }, 3000));
    pump_for(state.get(), 50);
    EXPECT_EQ(peer4.deficits, (Deficits{{300, 30}}));
    EXPECT_TRUE(router4.deficits.empty());

    // An MTU that a path may have but hosts do not go below is taken at
    // their floor: one report shrinks the path to 552 bytes, not to 68.
    for (u16 mtu : {68, 300, 551, 552}) {
      SCOPED_TRACE(mtu);
      peer4.deficits.clear();
      send_to(icmp, report4(mtu, a, 7000, 17), to4);
      ASSERT_TRUE(pump_until(state.get(), [&] { return !peer4.deficits.empty(); }, 3000));
      EXPECT_EQ(peer4.deficits, (Deficits{{1500 - 552, 30}}));
    }

    auto report6 = [&](u32 mtu, u16 sport, bool fragment) {
      Bytes transport = udp(sport, 9000, {}, &a6, &bb6);
      Bytes quote = fragment ? ipv6(44, a6, bb6, cat({{17, 0, 0, 1, 0, 0, 0, 9}, transport}))
                             : ipv6(17, a6, bb6, transport);
      return cat({{2, 0, 0, 0, static_cast<u8>(mtu >> 24), static_cast<u8>(mtu >> 16), static_cast<u8>(mtu >> 8),
                   static_cast<u8>(mtu)},
                  quote});
    };
    struct {
      const char *what;
      Bytes message;
    } forged6[] = {
        {"ports not ours", report6(1300, 4790, false)},
        // The VXLAN endpoint's own port: VXLAN datagrams leave from their
        // flow's port, and no flow of the peer uses this one.
        {"the endpoint's port", report6(1300, 4789, false)},
        {"a source port no flow uses", report6(1300, unused, false)},
        {"an MTU below 1280", report6(1000, vport, false)},
        {"an MTU of 68", report6(68, vport, false)},
        // The field has 32 bits: no MTU beyond the device's makes a deficit.
        {"an MTU of 2^31", report6(0x80000000u, vport, false)},
        {"an MTU of 2^31 + 1500", report6(0x800005dcu, vport, false)},
        {"the largest MTU", report6(0xffffffffu, vport, false)},
        {"an MTU above the device's", report6(9000, vport, false)},
        {"the first fragment of one of our datagrams", report6(1280, vport, true)},
    };
    peer6.deficits.clear();
    union pvnd_sockaddr to6 = sockaddr6("2001:db8:1::1", 0);
    for (const auto &f : forged6)
      send_to(icmp6, f.message, to6);
    ASSERT_TRUE(pump_until(state.get(), [&] { return !peer6.deficits.empty(); }, 3000));
    pump_for(state.get(), 50);
    EXPECT_EQ(peer6.deficits, (Deficits{{220, 30}}));
    EXPECT_TRUE(router6.deficits.empty());
    EXPECT_TRUE(plain.deficits.empty());

    // The port goes with its flow: a report quoting it is then no longer
    // one of the device's datagrams.
    vxlan->ops.destroy_flow(vflow);
    peer6.deficits.clear();
    send_to(icmp6, report6(1300, vport, false), to6);
    send_to(icmp, report4(1200, a, 7000, 17), to4);
    ASSERT_TRUE(pump_until(state.get(), [&] { return !peer4.deficits.empty(); }, 3000));
    pump_for(state.get(), 50);
    EXPECT_TRUE(peer6.deficits.empty());
    close(icmp);
    close(icmp6);
    pvnd_node_detach(tunnel, 0);
    pvnd_node_detach(vxlan, 0);
    pvnd_node_release(tunnel);
    pvnd_node_release(vxlan);
  });
}

}  // namespace

// Two daemon processes on one fabric in namespace a, both with the device on
// a0: the kernel delivers a peer's tunnel datagrams to port 0's socket, and
// the flow's row belongs to port 1, which receives them through the fabric
// and gives them to its flow.
TEST_F(UdpipNetns, TunnelTrafficOfAnotherRowIsHandedToItsPort) {
  make({"a", "b"});
  link("a", "a0", "b", "b0", {"198.51.100.1/24"}, {"198.51.100.2/24"});
  in_ns([&] {
    feature_set(FEATURE_FABRIC);
    constexpr int N = 5;
    const Bytes bss = mac(0xb5);
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    // Station addresses are tried until one whose flow falls on row 1.
    auto row_sta = [&](struct pvnd_udpip_dev *udev) {
      for (int i = 0; i < 64; i++) {
        struct pvnd_fid fid = fid_macs(mac(static_cast<u8>(0x40 + i)), bss);
        if (pvnd_udpip_rx_row(udev, &fid) == 1)
          return mac(static_cast<u8>(0x40 + i));
      }
      return Bytes();
    };
    fflush(nullptr);
    pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
      char c;
      if (read(go[0], &c, 1) != 1)
        _exit(3);
      int rc = 0;
      {
        State state(1 << 20, 64);
        if (!state.get() || !state.get()->fabric || fabric_getport(state.get()->fabric) != 1)
          _exit(4);
        u32 ifindex = if_nametoindex("a0");
        struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, ifindex);
        if (!dev || dev->mib.fabric_ports != 2 || dev->mib.fabric_port != 1)
          _exit(5);
        Recorder rec;
        struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_UNSPEC);
        pvnd_node_attach(node, 0, dev);
        Bytes sta = row_sta(pvnd_udpip_of(dev));
        struct pvnd_flow *flow = make_flow(node, fid_macs(sta, bss));
        if (!flow || write(ready[1], "r", 1) != 1)
          _exit(6);
        pump_until(state.get(), [&] { return rec.seen.size() >= N; }, 5000);
        bool ok = rec.seen.size() == N && flow->mib.ports[0].packets_in.get() == N &&
                  dev->mib.port.packets_fabric.get() == N;
        for (const auto &seen : rec.seen)
          ok = ok && seen.bytes.size() == 20 + 8 + dot11(sta, bss, 3).size();
        rc = ok ? 0 : 7;
        pump_for(state.get(), 300);  // the buffers go home
      }
      _exit(rc);
    }
    State state(1 << 20, 64);
    ASSERT_NE(state.get(), nullptr);
    ASSERT_NE(state.get()->fabric, nullptr);
    EXPECT_EQ(fabric_getport(state.get()->fabric), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(pump_until(state.get(), [&] { return fabric_count_peers(state.get()->fabric) == 1; }, 6000));
    u32 ifindex = if_nametoindex("a0");
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, ifindex);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->mib.fabric_ports, 2u);
    EXPECT_TRUE(dev->mib.port.type.get() & PVND_PORT_FABRIC);
    union pvnd_sockaddr a_native = sockaddr4("198.51.100.1", 0);
    struct pvnd_sock *native = pvnd_dev_new_socket(dev, &a_native, PVND_PROTO_DOT11_UDP);
    ASSERT_NE(native, nullptr);
    Recorder rec;
    struct pvnd_node *node = make_node(state.get(), &rec, PVND_PROTO_UNSPEC);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    Bytes sta = row_sta(pvnd_udpip_of(dev));
    ASSERT_FALSE(sta.empty());
    struct pvnd_flow *flow = make_flow(node, fid_macs(sta, bss));
    ASSERT_NE(flow, nullptr);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    int udp4 = udp_in("b", sockaddr4("198.51.100.2", 5555));
    ASSERT_GE(udp4, 0);
    for (int i = 0; i < N; i++)
      send_to(udp4, dot11(sta, bss, 3), native->mib.addr);
    struct fabric_port_stats rec1 = {};
    ASSERT_TRUE(pump_until(
        state.get(),
        [&] {
          fabric_dump_ports(state.get()->fabric, &rec1, 1);
          return rec1.tx_packets >= N;
        },
        3000));
    int status = -1;
    pump_until(state.get(), [&] { return waitpid(second, &status, WNOHANG) == second; }, 8000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process status " << status;
    EXPECT_TRUE(rec.seen.empty()) << "port 0 does not serve the flow itself";
    EXPECT_EQ(flow->mib.ports[0].packets_in.get(), 0u);
    EXPECT_EQ(native->mib.packets_in.get(), static_cast<u32>(N));
    EXPECT_EQ(dev->mib.port.packets_fabric.get(), static_cast<u32>(N));
    fabric_dump_ports(state.get()->fabric, &rec1, 1);
    EXPECT_EQ(rec1.peer, 1u);
    EXPECT_EQ(rec1.tx_packets, static_cast<u32>(N));
    EXPECT_EQ(rec1.tx_ring_full, 0u);
    close(udp4);
    feature_clear(FEATURE_FABRIC);
  });
}

// AF_XDP sockets and the xsk_receive program against the kernel: both
// builds pass the verifier; BPF_PROG_TEST_RUN over scapy's frames gives
// each case's verdict with a real socket in the queue map; on a veth pair
// in network namespaces (copy mode) a peer's kernel socket reaches the Rx
// ring while ping is still answered by the kernel, our frames reach the
// peer's socket, and ss shows the socket on its queue; the socket's edge
// rows (ring size, a busy queue, batch 0, packets it cannot send, shared
// packets, buffers held by the kernel at deletion, drop counters).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "inet.h"
#include "log.h"
#include "mempool.h"
#include "netif.h"
#include "packet.h"
#include "scheduler.h"
#include "daemon/catalogue/device_records.h"
#include "tests/common/log_capture.h"
#include "tests/common/netns.h"
#include "tests/common/shell.h"
#include "tests/xdp/xdp_harness.h"
#include "xdp/pvnd_xsk.h"
#include "xdp/xsk.h"

using namespace xdptest;

namespace {

#define XSK_A "pvk0"
#define XSK_B "pvk1"
#define XSK_INET_A "10.7.0.1"
#define XSK_INET_B "10.7.0.2"
constexpr u16 XSK_PORT_A = 4789;
constexpr u16 XSK_PORT_B = 5555;

const std::string kFrames = std::string(PV_SOURCE_DIR) + "/tests/xdp/xsk_frames.py";

bool xsk_built() { return xsk_receive.insns && xsk_receive_alu32.insns; }

#define REQUIRE_XSK()                                                              \
  do {                                                                             \
    if (geteuid() != 0)                                                            \
      GTEST_SKIP() << "needs root for bpf(2), AF_XDP and namespaces";              \
    if (!xsk_built())                                                              \
      GTEST_FAIL() << "the AF_XDP program was not built: needs clang with the eBPF target"; \
  } while (0)

std::string mac_text(const u8 *m) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

// A socket of a family made inside the namespace ns.
int socket_in(const std::string &ns, int domain, int type, int protocol) {
  int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int other = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (own >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0) {
    fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (setns(own, CLONE_NEWNET) < 0) {
      close(fd);
      fd = -1;
    }
  }
  if (own >= 0)
    close(own);
  if (other >= 0)
    close(other);
  return fd;
}

// Frames that a port record took, as bytes.
// Frames that a port record saw, as bytes; a refusing record leaves each
// to the next one.
struct Taker {
  struct xsk_port port;
  std::vector<Bytes> frames;
  static Taker *of(struct xsk_port *p) { return reinterpret_cast<Taker *>(reinterpret_cast<u8 *>(p) - offsetof(Taker, port)); }
  static int see(struct xsk_port *p, struct packet *packet) {
    Bytes b(packet->length);
    packet_read(packet, 0, packet->length, b.data());
    of(p)->frames.push_back(b);
    return 1;
  }
  static int take(struct xsk_port *p, struct packet *packet) { return see(p, packet); }
  static int refuse(struct xsk_port *p, struct packet *packet) { return see(p, packet) - 1; }
};

// Read every datagram waiting on a socket: how many there were.
int datagrams_waiting(int fd) {
  char b[2048];
  int n = 0;
  while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0)
    n++;
  return n;
}

bool wait_for(const std::function<bool()> &done, int timeout_ms = 3000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (done())
      return true;
    usleep(10000);
  }
  return done();
}

struct sched *stop_sched;
void stop_cb(struct timer *) { sched_stop(stop_sched); }

// The veth XSK_A (here) and XSK_B (in the peer namespace), a shared packet
// pool of 2048-byte buffers and a scheduler.
struct Net {
  std::string peer;
  u32 ifindex = 0, peer_ifindex = 0;
  u8 mac[6] = {}, peer_mac[6] = {};
  struct mempool *pool = nullptr;
  struct sched *sched = nullptr;
  int maps[PVND_XSK_MAPS] = {-1, -1, -1};
  u32 mode = 0;

  ~Net() {
    for (int fd : maps)
      if (fd >= 0)
        close(fd);
    if (ifindex)
      (void)kprog_xdp_detach(ifindex, mode);
    sched_delete(sched);
    mempool_delete(pool);
  }

  bool build(const std::string &peer_ns, u32 queues = 1, u32 buffers = 512) {
    peer = peer_ns;
    const std::string q = " numtxqueues " + std::to_string(queues) + " numrxqueues " + std::to_string(queues);
    const std::string in_peer = "ip netns exec " + peer + " ";
    if (sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link add " XSK_A + q + " type veth peer name " XSK_B +
           q + " && ip link set " XSK_B " netns " + peer + " && ip addr add " XSK_INET_A "/24 dev " XSK_A +
           " && ip link set " XSK_A " up && ip link set lo up && " + in_peer +
           "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && " + in_peer + "ip addr add " XSK_INET_B "/24 dev " XSK_B +
           " && " + in_peer + "ip link set " XSK_B " up") != 0)
      return false;
    ifindex = if_nametoindex(XSK_A);
    struct sockaddr hw;
    if (!ifindex || netif_get_hwaddr(&hw, ifindex) < 0)
      return false;
    memcpy(mac, hw.sa_data, 6);
    std::string text = capture("ip netns exec " + peer + " cat /sys/class/net/" XSK_B "/address");
    unsigned m[6];
    if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
      return false;
    for (int i = 0; i < 6; i++)
      peer_mac[i] = static_cast<u8>(m[i]);
    peer_ifindex = static_cast<u32>(std::stoul(capture("ip netns exec " + peer + " cat /sys/class/net/" XSK_B "/ifindex")));
    struct packet_pool_config config = {2048, 96, 16, 256, buffers, PACKET_POOL_SHARED};
    pool = packet_pool_new(&config);
    sched = sched_new();
    return pool && sched;
  }

  u32 used() const { return mempool_used(mempool_getbuffers(pool)); }

  // The program on the interface with its maps (queues sockets).
  bool attach(u32 queues = 1) { return pvnd_xsk_attach(ifindex, queues, 2048 - 112, maps, &mode) == 0; }

  struct xsk *open(u32 slots = 64, u32 batch = 32, u32 queue = 0, u32 flags = 0) {
    struct xsk_config c = {queue, XSK_DIR_RX | XSK_DIR_TX, flags, slots, batch};
    return xsk_create(ifindex, &c, nullptr, nullptr, 0, sched, pool);
  }

  void run(int ms) {
    struct timer t = {};
    stop_sched = sched;
    sched_add_timer(sched, &t, static_cast<u32>(ms), stop_cb);
    sched_run(sched);
    sched_cancel(sched, &t);
  }
  // Serve the scheduler until the condition holds (at most timeout_ms).
  bool run_until(const std::function<bool()> &done, int timeout_ms = 2000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (done())
        return true;
      run(10);
    }
    return done();
  }

  // The program attached and a socket on queue 0 that receives the UDP
  // endpoint XSK_INET_A:XSK_PORT_A (its fragments too when asked), the
  // endpoint in *local; NULL when a step fails.
  struct xsk *open_endpoint(struct sockaddr_in *local, bool fragments) {
    *local = {};
    local->sin_family = AF_INET;
    local->sin_port = htons(XSK_PORT_A);
    inet_pton(AF_INET, XSK_INET_A, &local->sin_addr);
    if (!attach())
      return nullptr;
    struct xsk *xsk = open();
    if (xsk && (pvnd_xsk_bind_queue(maps[PVND_XSK_SOCKETS], 0, xsk_getfd(xsk)) < 0 ||
                pvnd_xsk_set_input_ip(maps[PVND_XSK_PARAMS], true) < 0 ||
                pvnd_xsk_enable_forwarding(maps[PVND_XSK_FILTER], reinterpret_cast<struct sockaddr *>(local), 17,
                                           fragments) < 0)) {
      xsk_release(xsk);
      xsk = nullptr;
    }
    return xsk;
  }

  // A UDP socket of the peer on XSK_INET_B:XSK_PORT_B, or -1.
  int peer_udp_socket() const {
    int fd = socket_in(peer, AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(XSK_PORT_B);
    inet_pton(AF_INET, XSK_INET_B, &at.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at) < 0) {
      close(fd);
      fd = -1;
    }
    return fd;
  }

  // A raw frame from the peer's side of the veth.
  bool peer_send_frame(const Bytes &frame) {
    int fd = socket_in(peer, AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
      return false;
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(peer_ifindex);
    to.sll_halen = 6;
    memcpy(to.sll_addr, frame.data(), 6);
    ssize_t n = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    close(fd);
    return n == static_cast<ssize_t>(frame.size());
  }

  // An Ethernet, IPv4 and UDP frame from the peer to us (or the reverse).
  Bytes udp_frame(bool to_us, u16 sport, u16 dport, size_t payload) const {
    Bytes f(14 + 20 + 8 + payload, 0);
    memcpy(f.data(), to_us ? mac : peer_mac, 6);
    memcpy(f.data() + 6, to_us ? peer_mac : mac, 6);
    f[12] = 0x08;
    u8 *ip = f.data() + 14;
    ip[0] = 0x45;
    inet_store16(ip + 2, static_cast<u16>(20 + 8 + payload));
    ip[8] = 64;
    ip[9] = 17;
    inet_pton(AF_INET, to_us ? XSK_INET_B : XSK_INET_A, ip + 12);
    inet_pton(AF_INET, to_us ? XSK_INET_A : XSK_INET_B, ip + 16);
    inet_ip_set_checksum(ip, 20);
    inet_store16(ip + 20, sport);
    inet_store16(ip + 22, dport);
    inet_store16(ip + 24, static_cast<u16>(8 + payload));
    for (size_t i = 0; i < payload; i++)
      f[42 + i] = static_cast<u8>('a' + i % 26);
    return f;
  }

  struct packet *packet_of(const Bytes &frame) const {
    struct packet *p = packet_alloc(pool, static_cast<u32>(frame.size()));
    if (p)
      memcpy(p->data, frame.data(), frame.size());
    return p;
  }

  // One UDP frame of ours to the peer's socket, queued on the Tx ring.
  bool send_frame(struct xsk *xsk) const {
    struct packet *p = packet_of(udp_frame(false, XSK_PORT_A, XSK_PORT_B, 40));
    if (!p)
      return false;
    int sent = xsk_send(xsk, p);
    packet_free(p);
    return sent == 0;
  }

  // Serve the scheduler until n datagrams have reached socket s: *got
  // says how many did.
  bool peer_receives(int s, int n, int *got) {
    *got = 0;
    return run_until([&] {
      *got += datagrams_waiting(s);
      return *got == n;
    });
  }

  int set_params(bool input_ip, bool promisc) {
    return pvnd_xsk_set_input_ip(maps[PVND_XSK_PARAMS], input_ip) | pvnd_xsk_set_promisc(maps[PVND_XSK_PARAMS], promisc);
  }
};

// One BPF_PROG_TEST_RUN on a queue of an interface: the verdict or -1.
int run_on_queue(int prog, const Bytes &in, u32 ifindex, u32 queue) {
  struct xdp_md ctx = {};
  ctx.data_end = static_cast<u32>(in.size());
  ctx.ingress_ifindex = ifindex;
  ctx.rx_queue_index = queue;
  union bpf_attr attr;
  memset(&attr, 0, sizeof attr);
  Bytes out(8192);
  attr.test.prog_fd = static_cast<u32>(prog);
  attr.test.data_in = reinterpret_cast<uintptr_t>(in.data());
  attr.test.data_size_in = static_cast<u32>(in.size());
  attr.test.data_out = reinterpret_cast<uintptr_t>(out.data());
  attr.test.data_size_out = static_cast<u32>(out.size());
  attr.test.ctx_in = reinterpret_cast<uintptr_t>(&ctx);
  attr.test.ctx_size_in = sizeof ctx;
  attr.test.repeat = 1;
  if (syscall(__NR_bpf, BPF_PROG_TEST_RUN, &attr, sizeof attr) < 0)
    return -1;
  return static_cast<int>(attr.test.retval);
}

class XskTest : public NetnsTest {
 protected:
  XskTest() : NetnsTest("pvxk-") {}
  void SetUp() override {
    REQUIRE_XSK();
    NetnsTest::SetUp();
    peer_ = name_ + "-b";
    if (peer_.size() > 60)
      peer_ = peer_.substr(peer_.size() - 60);
    sh("ip netns del " + peer_);
    ASSERT_EQ(sh("ip netns add " + peer_), 0);
  }
  void TearDown() override {
    if (!peer_.empty())
      sh("ip netns del " + peer_);
    NetnsTest::TearDown();
  }
  std::string peer_;
};

}  // namespace

TEST(XskProgram, BothBuildsPassTheVerifier) {
  REQUIRE_XSK();
  int fds[PVND_XSK_MAPS];
  ASSERT_EQ(pvnd_xsk_create_maps(0, 4, 1936, fds), 0);
  for (const struct kprog_program *build : {&xsk_receive, &xsk_receive_alu32}) {
    std::vector<char> log(1 << 20);
    int prog = pvnd_xsk_load(build, fds, log.data(), static_cast<u32>(log.size()));
    EXPECT_GE(prog, 0) << build->name << ": " << strerror(errno) << "\n" << log.data();
    if (prog >= 0)
      close(prog);
  }
  for (int fd : fds)
    close(fd);
}

// Filter keys from socket addresses, and the port-0 fragment key that the
// second UDP endpoint of an address keeps.
TEST(XskProgram, FilterKeysAndFragmentKeys) {
  REQUIRE_XSK();
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(4789);
  inet_pton(AF_INET, "10.7.0.1", &a.sin_addr);
  struct xsk_filter_key key;
  ASSERT_EQ(pvnd_xsk_filter_key(&key, reinterpret_cast<struct sockaddr *>(&a), 17), 0);
  EXPECT_EQ(hex(Bytes(reinterpret_cast<u8 *>(&key), reinterpret_cast<u8 *>(&key) + 20)),
            "0a070001000000000000000000000000" "12b5" "11" "04");
  ASSERT_EQ(pvnd_xsk_filter_key(&key, reinterpret_cast<struct sockaddr *>(&a), 47), 0);
  EXPECT_EQ(key.port, 0);
  struct sockaddr other = {};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(pvnd_xsk_filter_key(&key, &other, 17), -1);
  EXPECT_EQ(errno, EINVAL);

  int fds[PVND_XSK_MAPS];
  ASSERT_EQ(pvnd_xsk_create_maps(0, 1, 1936, fds), 0);
  int filter = fds[PVND_XSK_FILTER];
  auto keys = [&] {
    int n = 0;
    struct xsk_filter_key k, next;
    const void *cursor = nullptr;
    while (n < 100 && kprog_map_next_key(filter, cursor, &next) == 0) {
      k = next;
      cursor = &k;
      n++;
    }
    return n;
  };
  struct sockaddr_in b = a;
  b.sin_port = htons(6081);
  ASSERT_EQ(pvnd_xsk_enable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&a), 17, true), 0);
  ASSERT_EQ(pvnd_xsk_enable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&b), 17, true), 0);
  EXPECT_EQ(keys(), 3);  // two ports and the shared fragment key
  ASSERT_EQ(pvnd_xsk_disable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&a), 17, true), 0);
  EXPECT_EQ(keys(), 2);  // the other endpoint keeps the fragment key
  ASSERT_EQ(pvnd_xsk_disable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&b), 17, true), 0);
  EXPECT_EQ(keys(), 0);

  // The table holds 64 endpoints; the next one is refused.
  struct sockaddr_in e = a;
  for (u32 i = 0; i < PVND_XSK_FILTER_ENTRIES; i++) {
    e.sin_port = htons(static_cast<u16>(10000 + i));
    ASSERT_EQ(pvnd_xsk_enable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&e), 17, false), 0) << i;
  }
  e.sin_port = htons(9999);
  EXPECT_EQ(pvnd_xsk_enable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&e), 17, false), -1);
  EXPECT_EQ(keys(), 64);
  for (int fd : fds)
    close(fd);
}

// The verdict table: frames from scapy on queue 0 of a two-queue veth
// whose queue 0 has a socket in the map; REDIRECT means it was steered.
TEST_F(XskTest, ReceiveProgramVerdicts) {
  const std::string peer = peer_;
  in_ns([&] {
    Net net;
    ASSERT_TRUE(net.build(peer, 2));
    ASSERT_EQ(pvnd_xsk_create_maps(net.ifindex, 2, 1936, net.maps), 0);
    struct xsk *xsk = net.open();
    ASSERT_NE(xsk, nullptr);
    ASSERT_EQ(pvnd_xsk_bind_queue(net.maps[PVND_XSK_SOCKETS], 0, xsk_getfd(xsk)), 0);

    std::map<std::string, Bytes> frames;
    std::istringstream in(capture("/usr/bin/python3 " + kFrames + " " + mac_text(net.mac)));
    for (std::string name, h; in >> name >> h;)
      frames[name] = unhex(h);
    ASSERT_EQ(frames.size(), 18u);

    struct sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4789);
    inet_pton(AF_INET, "10.7.0.1", &v4.sin_addr);
    struct sockaddr_in gre = v4;
    gre.sin_port = htons(47);
    struct sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(4789);
    inet_pton(AF_INET6, "fd00::1", &v6.sin6_addr);
    int filter = net.maps[PVND_XSK_FILTER];
    ASSERT_EQ(pvnd_xsk_enable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&v4), 17, false), 0);
    ASSERT_EQ(pvnd_xsk_enable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&v6), 17, false), 0);
    ASSERT_EQ(pvnd_xsk_enable_forwarding(filter, reinterpret_cast<struct sockaddr *>(&gre), 47, false), 0);

    enum : int { DROP = 1, PASS = 2, REDIRECT = 4 };
    struct {
      const char *frame;
      bool input_ip, promisc, fragment_keys;
      u32 queue, queues;
      int verdict;
    } cases[] = {
        {"v4_udp", true, false, false, 0, 2, REDIRECT},
        {"v4_udp", false, false, false, 0, 2, PASS},  // input IP reception off
        {"v4_udp", true, false, false, 1, 2, PASS},   // queue 1 has no socket
        {"v4_udp", true, false, false, 1, 1, PASS},   // a queue at the queue count
        {"v4_udp_other_port", true, false, false, 0, 2, PASS},
        {"v4_options", true, false, false, 0, 2, PASS},
        {"v4_gre", true, false, false, 0, 2, REDIRECT},
        {"v4_first_fragment", true, false, false, 0, 2, PASS},
        {"v4_later_fragment", true, false, false, 0, 2, PASS},
        {"v4_first_fragment", true, false, true, 0, 2, REDIRECT},
        {"v4_later_fragment", true, false, true, 0, 2, REDIRECT},
        {"v4_cut_header", true, false, false, 0, 2, DROP},
        {"v4_bad_udp_length", true, false, false, 0, 2, DROP},
        {"v6_udp", true, false, false, 0, 2, REDIRECT},
        {"v6_hbh_udp", true, false, false, 0, 2, REDIRECT},
        {"v6_hbh_fragment_udp", true, false, false, 0, 2, PASS},
        {"v6_hbh_fragment_udp", true, false, true, 0, 2, REDIRECT},
        {"v6_cut_fragment", true, false, false, 0, 2, DROP},
        {"v6_cut_hbh", true, false, false, 0, 2, DROP},  // hop-by-hop header longer than the frame
        {"arp_to_us", true, true, false, 0, 2, PASS},
        {"other_unicast", true, false, false, 0, 2, PASS},
        {"other_unicast", true, true, false, 0, 2, REDIRECT},
        {"all_nodes", true, true, false, 0, 2, PASS},
        {"other_multicast", true, true, false, 0, 2, REDIRECT},
        {"broadcast", true, true, false, 0, 2, PASS},
    };
    for (const struct kprog_program *build : {&xsk_receive_alu32, &xsk_receive}) {
      int prog = pvnd_xsk_load(build, net.maps, nullptr, 0);
      ASSERT_GE(prog, 0) << build->name;
      for (const auto &c : cases) {
        SCOPED_TRACE(std::string(build->name) + " " + c.frame + " queue " + std::to_string(c.queue) + "/" +
                     std::to_string(c.queues) + (c.input_ip ? " ip" : "") + (c.promisc ? " promisc" : "") +
                     (c.fragment_keys ? " fragment keys" : ""));
        ASSERT_EQ(net.set_params(c.input_ip, c.promisc), 0);
        u32 zero = 0;
        struct xsk_params_value params;
        ASSERT_EQ(kprog_map_lookup(net.maps[PVND_XSK_PARAMS], &zero, &params), 0);
        params.queues = static_cast<u16>(c.queues);
        ASSERT_EQ(kprog_map_update(net.maps[PVND_XSK_PARAMS], &zero, &params, 0), 0);
        if (c.fragment_keys) {
          for (auto *a : {reinterpret_cast<struct sockaddr *>(&v4), reinterpret_cast<struct sockaddr *>(&v6)}) {
            ASSERT_EQ(pvnd_xsk_enable_forwarding(filter, a, 17, true), 0);
          }
        }
        EXPECT_EQ(run_on_queue(prog, frames.at(c.frame), net.ifindex, c.queue), c.verdict);
        if (c.fragment_keys) {
          // Back to the endpoint keys alone.
          for (auto *a : {reinterpret_cast<struct sockaddr *>(&v4), reinterpret_cast<struct sockaddr *>(&v6)}) {
            struct xsk_filter_key any;
            pvnd_xsk_filter_key(&any, a, 17);
            any.port = 0;
            ASSERT_EQ(kprog_map_delete(filter, &any), 0);
          }
        }
      }
      close(prog);
    }
    xsk_release(xsk);
  });
}

// Copy mode on a veth: the peer's datagram to the endpoint comes through
// the Rx ring and ping is answered by the kernel; our frame reaches the
// peer's socket; ss lists the socket on its queue.
TEST_F(XskTest, VethCopyModeReceiveAndSend) {
  const std::string peer = peer_;
  in_ns([&] {
    Net net;
    ASSERT_TRUE(net.build(peer));
    const u32 start = net.used();
    struct sockaddr_in local;
    struct xsk *xsk = net.open_endpoint(&local, true);
    ASSERT_NE(xsk, nullptr);
    Taker taker;
    xsk_init_port(&taker.port);
    xsk_attach_port(xsk, &taker.port, Taker::take);
    xsk_release(xsk);  // the port holds the socket

    // ss: the socket on queue 0 of the interface, where the kernel has
    // AF_XDP socket diagnostics (ss prints its header alone without them).
    std::string ss = capture("ss --xdp -a -e 2>&1");
    if (ss.find('\n') != std::string::npos) {
      EXPECT_NE(ss.find(XSK_A), std::string::npos) << ss;
      EXPECT_NE(ss.find("q:0"), std::string::npos) << ss;
    } else {
      printf("this kernel has no AF_XDP socket diagnostics: ss lists no socket\n");
    }

    // A kernel socket of the peer sends to the endpoint.
    int s = net.peer_udp_socket();
    ASSERT_GE(s, 0);
    const char text[] = "through the Rx ring";
    ASSERT_EQ(sendto(s, text, sizeof text, 0, reinterpret_cast<struct sockaddr *>(&local), sizeof local),
              static_cast<ssize_t>(sizeof text));
    ASSERT_TRUE(net.run_until([&] { return !taker.frames.empty(); })) << "nothing on the Rx ring";
    const Bytes &f = taker.frames[0];
    ASSERT_EQ(f.size(), 14 + 20 + 8 + sizeof text);
    EXPECT_EQ(memcmp(f.data(), net.mac, 6), 0);
    EXPECT_EQ(inet_load16(f.data() + 14 + 22), XSK_PORT_A);
    EXPECT_EQ(memcmp(f.data() + 42, text, sizeof text), 0);

    // ping goes to the kernel, which answers.
    EXPECT_EQ(sh("ip netns exec " + peer + " ping -c 1 -W 2 " XSK_INET_A), 0);

    // Our frame reaches the peer's socket.
    struct packet *p = net.packet_of(net.udp_frame(false, XSK_PORT_A, XSK_PORT_B, 40));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(xsk_send(xsk, p), 0);
    EXPECT_EQ(p->length, 0);  // the ring has its buffer
    packet_free(p);
    char got[128];
    ASSERT_TRUE(net.run_until([&] {
      struct pollfd pf = {s, POLLIN, 0};
      return poll(&pf, 1, 0) > 0;
    })) << "the peer received nothing";
    ssize_t n = recv(s, got, sizeof got, 0);
    ASSERT_EQ(n, 40);
    EXPECT_EQ(got[0], 'a');
    close(s);

    // Every buffer comes home once the socket goes: those of the fill
    // ring, the received one and the sent one.
    ASSERT_TRUE(net.run_until([&] { return xsk->outstanding == 0; }));
    struct xsk_mib mib;
    xsk_getmib(xsk, &mib);
    EXPECT_EQ(mib.rx_packets.get(), 1u);
    EXPECT_EQ(mib.tx_packets.get(), 1u);
    EXPECT_EQ(mib.rings, XSK_MIB_RX | XSK_MIB_TX);
    xsk_detach_port(&taker.port);
    EXPECT_EQ(net.used(), start);
  });
}

// A pass that takes several frames leaves the Rx ring alone for a moment,
// so that frames gather; a lone frame leaves it as it was, so that sparse
// traffic is read at once. Seen from a yield of the same pass.
struct PassProbe {
  struct xsk_port port;
  struct sched *sched = nullptr;
  struct timer yield = {};
  int frames = 0;
  std::vector<unsigned> deferred;  // readers deferred at the end of each pass
  static PassProbe *of(struct xsk_port *p) {
    return reinterpret_cast<PassProbe *>(reinterpret_cast<u8 *>(p) - offsetof(PassProbe, port));
  }
  static int take(struct xsk_port *p, struct packet *) {
    PassProbe *probe = of(p);
    probe->frames++;
    if (!timer_ispending(&probe->yield))
      sched_add_yield(probe->sched, &probe->yield, [](struct timer *t) {
        PassProbe *self = reinterpret_cast<PassProbe *>(reinterpret_cast<u8 *>(t) - offsetof(PassProbe, yield));
        self->deferred.push_back(self->sched->ndeferred);
      });
    return 1;
  }
};

TEST_F(XskTest, SeveralFramesInAPassGatherTheNextALoneFrameDoesNot) {
  const std::string peer = peer_;
  in_ns([&] {
    Net net;
    ASSERT_TRUE(net.build(peer));
    struct sockaddr_in local;
    struct xsk *xsk = net.open_endpoint(&local, false);
    ASSERT_NE(xsk, nullptr);
    PassProbe probe;
    probe.sched = net.sched;
    xsk_init_port(&probe.port);
    xsk_attach_port(xsk, &probe.port, PassProbe::take);
    int s = net.peer_udp_socket();
    ASSERT_GE(s, 0);
    auto ring_holds = [&](u32 n) {
      return wait_for([&] { return __atomic_load_n(xsk->rx.producer, __ATOMIC_ACQUIRE) - xsk->rx.local >= n; });
    };
    const struct { int frames; unsigned deferred; } rows[] = {{5, 1}, {1, 0}};
    for (const auto &row : rows) {
      probe.frames = 0;
      probe.deferred.clear();
      for (int i = 0; i < row.frames; i++)
        ASSERT_EQ(sendto(s, "f", 1, 0, reinterpret_cast<struct sockaddr *>(&local), sizeof local), 1);
      ASSERT_TRUE(ring_holds(static_cast<u32>(row.frames))) << "the frames did not reach the Rx ring";
      ASSERT_TRUE(net.run_until([&] { return probe.frames == row.frames; }));
      ASSERT_FALSE(probe.deferred.empty());
      EXPECT_EQ(probe.deferred[0], row.deferred) << row.frames << " frames in one pass";
      EXPECT_TRUE(net.run_until([&] { return net.sched->ndeferred == 0; })) << "the deferral did not run out";
    }
    close(s);
    xsk_detach_port(&probe.port);
    xsk_release(xsk);
  });
}

// More frames queued in one pass than one send takes (the kernel's copy
// mode sends 32 per call unless the socket's budget says more): every one
// reaches the peer without further traffic to move them.
TEST_F(XskTest, FramesBeyondOneSendsBudgetAllLeave) {
  const std::string peer = peer_;
  in_ns([&] {
    Net net;
    ASSERT_TRUE(net.build(peer, 1, 1024));
    const u32 start = net.used();
    struct xsk *xsk = net.open(256);
    ASSERT_NE(xsk, nullptr);
    // The smallest budget, where the kernel has one.
    u32 budget = 32;
    if (setsockopt(xsk_getfd(xsk), XSK_SOL_XDP, XSK_OPT_MAX_TX_BUDGET, &budget, sizeof budget) < 0)
      printf("this kernel has no Tx budget option: one send takes 32 descriptors\n");
    int s = net.peer_udp_socket();
    ASSERT_GE(s, 0);
    int size = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    constexpr int frames = 200;
    for (int i = 0; i < frames; i++)
      ASSERT_TRUE(net.send_frame(xsk)) << "frame " << i;
    int got = 0;
    ASSERT_TRUE(net.peer_receives(s, frames, &got)) << got << " of " << frames << " frames reached the peer";
    close(s);
    ASSERT_TRUE(net.run_until([&] { return xsk->outstanding == 0; }));
    xsk_release(xsk);
    EXPECT_EQ(net.used(), start);
  });
}

// A frame queued while the link is down stays in the Tx ring without the
// loop trying again and again; the next frame after the link comes back
// takes it along.
TEST_F(XskTest, FrameQueuedOnADownLinkWaitsQuietlyForTheNext) {
  const std::string peer = peer_;
  in_ns([&] {
    Net net;
    ASSERT_TRUE(net.build(peer));
    const u32 start = net.used();
    struct xsk *xsk = net.open();
    ASSERT_NE(xsk, nullptr);
    int s = net.peer_udp_socket();
    ASSERT_GE(s, 0);
    ASSERT_EQ(sh("ip link set " XSK_A " down"), 0);
    ASSERT_TRUE(net.send_frame(xsk));
    net.run(50);
    EXPECT_FALSE(timer_ispending(&xsk->retry)) << "the loop keeps trying a down link";
    EXPECT_FALSE(timer_ispending(&xsk->yield));
    ASSERT_EQ(sh("ip link set " XSK_A " up && ip netns exec " + peer + " ip link set " XSK_B " up"), 0);
    ASSERT_TRUE(net.send_frame(xsk));
    int got = 0;
    EXPECT_TRUE(net.peer_receives(s, 2, &got)) << got << " of 2 frames reached the peer";
    close(s);
    ASSERT_TRUE(net.run_until([&] { return xsk->outstanding == 0; }));
    xsk_release(xsk);
    EXPECT_EQ(net.used(), start);
  });
}

// The socket's rows: ring size 1000, a busy queue, batch 0, packets that
// cannot be sent, a shared packet, buffers held by the kernel at deletion
// and the drop counters against XDP_STATISTICS.
TEST_F(XskTest, SocketRows) {
  const std::string peer = peer_;
  in_ns([&] {
    Net net;
    ASSERT_TRUE(net.build(peer));
    const u32 start = net.used();
    log_output_fn saved = log_output;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 1;
    logged.clear();

    struct xsk_config bad = {0, XSK_DIR_RX, 0, 1000, 32};
    EXPECT_EQ(xsk_create(net.ifindex, &bad, nullptr, nullptr, 0, net.sched, net.pool), nullptr);
    EXPECT_TRUE(was_logged("Invalid XDP ring size 1000"));

    // A pool without a shared buffer pool is refused.
    struct mempool *plain = packet_pool_new(nullptr);
    EXPECT_EQ(xsk_create(net.ifindex, nullptr, nullptr, nullptr, 0, net.sched, plain), nullptr);
    EXPECT_TRUE(was_logged("No packet buffer pool found"));
    mempool_delete(plain);

    ASSERT_TRUE(net.attach());
    ASSERT_EQ(net.set_params(false, true), 0);  // every unicast frame to the socket
    struct xsk *xsk = net.open(8, 0);
    ASSERT_NE(xsk, nullptr);
    EXPECT_EQ(xsk->batch, 1u);
    ASSERT_EQ(pvnd_xsk_bind_queue(net.maps[PVND_XSK_SOCKETS], 0, xsk_getfd(xsk)), 0);

    // A second socket on the busy queue gives up after about a second.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(net.open(8), nullptr);
    EXPECT_EQ(errno, EBUSY);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 3000);
    EXPECT_TRUE(was_logged("Failed to bind XDP socket: Device or resource busy"));
    log_output = saved;

    // A record that refuses every frame goes first (attached last, at the
    // head); each frame then reaches the taker.
    Taker taker, refuser, sender;
    xsk_init_port(&taker.port);
    xsk_init_port(&refuser.port);
    xsk_init_port(&sender.port);
    xsk_attach_port(xsk, &taker.port, Taker::take);
    xsk_attach_port(xsk, &sender.port, nullptr);  // sends only: at the tail
    xsk_attach_port(xsk, &refuser.port, Taker::refuse);
    xsk_release(xsk);  // the ports hold the socket

    // Twenty frames on an 8-slot socket: 8 land, the kernel drops 12.
    Bytes frame = net.udp_frame(true, 1000, 2000, 30);
    frame[0] ^= 0x40;  // not our own address: steered by promiscuous reception
    for (int i = 0; i < 20; i++)
      ASSERT_TRUE(net.peer_send_frame(frame));
    ASSERT_TRUE(wait_for([&] {
      struct xsk_kernel_stats st = {};
      socklen_t len = sizeof st;
      getsockopt(xsk_getfd(xsk), XSK_SOL_XDP, XSK_OPT_STATISTICS, &st, &len);
      return st.rx_dropped == 12;
    }));
    struct xsk_kernel_stats st = {};
    socklen_t len = sizeof st;
    ASSERT_EQ(getsockopt(xsk_getfd(xsk), XSK_SOL_XDP, XSK_OPT_STATISTICS, &st, &len), 0);
    struct xsk_mib mib;
    xsk_getmib(xsk, &mib);
    EXPECT_EQ(mib.rx_dropped.get(), static_cast<u32>(st.rx_dropped));
    EXPECT_EQ(mib.rx_invalid.get(), static_cast<u32>(st.rx_invalid_descs));

    // A frame that finds no packet header is our own drop, counted on top
    // of the kernel's (its buffer goes home: see the deletion below). The
    // header pool is held at its present size and emptied for one read.
    net.pool->mib.memFlags |= MEMPOOL_F_SINGLE;
    static u8 spare[64];
    std::vector<struct packet *> hoard;
    for (struct packet *h; hoard.size() < 100000 &&
                           (h = packet_wrap(net.pool, spare, sizeof spare, 0, 0, 0, nullptr, nullptr)) != nullptr;)
      hoard.push_back(h);
    xsk_interrupt_cb(xsk, xsk_getfd(xsk));
    for (struct packet *h : hoard)
      packet_free(h);
    net.pool->mib.memFlags &= ~MEMPOOL_F_SINGLE;
    EXPECT_TRUE(taker.frames.empty());
    ASSERT_EQ(getsockopt(xsk_getfd(xsk), XSK_SOL_XDP, XSK_OPT_STATISTICS, &st, &len), 0);
    EXPECT_EQ(st.rx_dropped, 12u);
    xsk_getmib(xsk, &mib);
    EXPECT_EQ(mib.rx_dropped.get(), static_cast<u32>(st.rx_dropped) + 1) << "ours on top of the kernel's";
    EXPECT_EQ(mib.rx_packets.get(), 0u);

    // Batch 0: one frame per readiness.
    xsk_interrupt_cb(xsk, xsk_getfd(xsk));
    EXPECT_EQ(taker.frames.size(), 1u);
    xsk_interrupt_cb(xsk, xsk_getfd(xsk));
    EXPECT_EQ(taker.frames.size(), 2u);
    EXPECT_EQ(taker.frames[0], frame);
    EXPECT_EQ(refuser.frames.size(), 2u);
    // No record takes it: counted as received and released.
    xsk_detach_port(&taker.port);
    xsk_interrupt_cb(xsk, xsk_getfd(xsk));
    EXPECT_EQ(refuser.frames.size(), 3u);
    xsk_getmib(xsk, &mib);
    EXPECT_EQ(mib.rx_packets.get(), 3u);

    // Not sendable: two fragments, a foreign buffer, another pool.
    Bytes big(3000, 7);
    struct packet *two = packet_alloc_copy(net.pool, big.data(), static_cast<u32>(big.size()));
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->fragcount, 2);
    EXPECT_EQ(xsk_send(xsk, two), -1);
    packet_free(two);
    static u8 foreign[2048];
    struct packet *wrapped = packet_wrap(net.pool, foreign, sizeof foreign, 64, 100, 0, nullptr, nullptr);
    EXPECT_EQ(xsk_send(xsk, wrapped), -1);
    packet_free(wrapped);
    struct packet_pool_config other_config = {2048, 96, 16, 16, 16, PACKET_POOL_SHARED};
    struct mempool *other = packet_pool_new(&other_config);
    struct packet *alien = packet_alloc(other, 100);
    EXPECT_EQ(xsk_send(xsk, alien), -1);
    packet_free(alien);
    mempool_delete(other);
    xsk_getmib(xsk, &mib);
    EXPECT_EQ(mib.tx_invalid.get(), 3u);
    EXPECT_EQ(mib.tx_packets.get(), 0u);

    // A packet that another holder shares goes from a copy and stays whole.
    struct packet *shared = net.packet_of(net.udp_frame(false, 1, 2, 20));
    packet_retain(shared);
    EXPECT_EQ(xsk_send(xsk, shared), 0);
    EXPECT_EQ(shared->length, 14 + 20 + 8 + 20);
    EXPECT_NE(shared->data, nullptr);
    EXPECT_EQ(xsk->tx_copies, 1u);
    packet_free(shared);
    packet_free(shared);

    // Deleting with frames in the Rx ring, buffers in the fill ring and a
    // frame queued on the Tx ring returns every buffer.
    struct packet *queued = net.packet_of(net.udp_frame(false, 1, 2, 20));
    EXPECT_EQ(xsk_send(xsk, queued), 0);
    packet_free(queued);
    EXPECT_GT(net.used(), start);
    xsk_detach_port(&refuser.port);
    xsk_detach_port(&sender.port);
    EXPECT_EQ(net.used(), start);
  });
}

// The socket that holds the program's attachment detaches it in the mode
// that attached it: native on a veth, generic when a generic program was
// there first (which a detach in the default mode would leave behind).
TEST_F(XskTest, ProgramLeavesInTheModeThatAttachedIt) {
  const std::string peer = peer_;
  in_ns([&] {
    Net net;
    ASSERT_TRUE(net.build(peer));
    for (bool generic_first : {false, true}) {
      SCOPED_TRACE(generic_first ? "generic program there first" : "nothing there");
      int held = -1;
      int held_maps[PVND_XSK_MAPS] = {-1, -1, -1};
      if (generic_first) {
        ASSERT_EQ(pvnd_xsk_create_maps(net.ifindex, 1, 1936, held_maps), 0);
        held = pvnd_xsk_load(&xsk_receive, held_maps, nullptr, 0);
        ASSERT_GE(held, 0);
        ASSERT_EQ(kprog_xdp_attach(net.ifindex, held, KPROG_XDP_SKB_MODE), 0);
      }
      int maps[PVND_XSK_MAPS];
      u32 mode = 0;
      ASSERT_EQ(pvnd_xsk_attach(net.ifindex, 1, 1936, maps, &mode), 0);
      EXPECT_EQ(mode, generic_first ? KPROG_XDP_SKB_MODE : KPROG_XDP_DRV_MODE);
      EXPECT_EQ(kprog_xdp_query(net.ifindex, nullptr),
                generic_first ? KPROG_XDP_ATTACHED_SKB : KPROG_XDP_ATTACHED_DRV);
      struct xsk_config c = {0, XSK_DIR_RX | XSK_DIR_TX, 0, 64, 32};
      struct xsk *xsk = xsk_create(net.ifindex, &c, nullptr, maps, PVND_XSK_MAPS, net.sched, net.pool);
      ASSERT_NE(xsk, nullptr);
      xsk_set_program(xsk, mode);
      xsk_release(xsk);
      EXPECT_EQ(kprog_xdp_query(net.ifindex, nullptr), KPROG_XDP_ATTACHED_NONE);
      if (held >= 0)
        close(held);
      for (int fd : held_maps)
        if (fd >= 0)
          close(fd);
    }
  });
}

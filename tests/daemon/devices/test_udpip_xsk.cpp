// The UDP/IP device on AF_XDP sockets: a frame too short for its Ethernet
// header is dropped and counted by the chain; through portvaned on a veth
// pair (copy mode), crafted UDP frames with a bad length or checksum are
// dropped and counted in the inet statistics while the buffer pool stays
// whole; and two daemon processes of one fabric on a two-queue veth each
// bind their queue, the second with the maps it got from the first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mempool.h"
#include "netif.h"
#include "packet.h"
#include "daemon/catalogue/ctlmsg.h"
#include "daemon/core/node.h"
#include "daemon/devices/udpip.h"
#include "tests/common/netns.h"
#include "tests/common/shell.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/fabric/flooder.h"
#include "xdp/pvnd_xsk.h"

using namespace ctltest;

namespace {

using Bytes = std::vector<u8>;

#define XV_A "pvq0"
#define XV_B "pvq1"
#define XV_INET_A "10.6.0.1"
#define XV_INET_B "10.6.0.2"

Bytes unhex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<u8>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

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

// Add-Device IP on an interface: the status.
long add_device(Client &c, u32 ifindex) {
  std::vector<u8> reply;
  Msg m(PVND_MSG_ADD_DEVICE);
  m.b32(ifindex).zeros(92).b16(static_cast<u16>(PVND_ENCAP_IP << 13)).zeros(54);
  if (!c.request(m.bytes, reply))
    return -1;
  if (reply.size() == 8)
    return be32_at(reply, 4);
  return be32_at(reply, 0) == PVND_MSG_NEW_DEVICE ? 0 : -1;
}

// Add-Socket of a tunnel endpoint (IPv4 or IPv6 by the address): the status.
long add_socket(Client &c, u32 ifindex, const char *address, u16 port, u8 proto) {
  struct pvnd_sock_mib mib = {};
  if (strchr(address, ':')) {
    mib.addr.sin6.sin6_family = AF_INET6;
    mib.addr.sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &mib.addr.sin6.sin6_addr);
  } else {
    mib.addr.sin.sin_family = AF_INET;
    mib.addr.sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &mib.addr.sin.sin_addr);
  }
  mib.proto = proto;
  mib.ifindex.set(ifindex);
  std::vector<u8> reply;
  if (!c.request(Msg(PVND_MSG_ADD_SOCKET).raw(&mib, sizeof mib).bytes, reply))
    return -1;
  if (reply.size() == 8)
    return be32_at(reply, 4);
  return be32_at(reply, 0) == PVND_MSG_NEW_SOCKET ? 0 : -1;
}

// The XSK reply's records (host copies of the big-endian fields we read).
struct XskRecord {
  u32 ifindex, queue, rings, received, dropped, sent;
};
std::vector<XskRecord> get_xsk(Client &c) {
  std::vector<u8> reply;
  std::vector<XskRecord> out;
  if (!c.request(Msg(PVND_MSG_GET_XSK).bytes, reply) || reply.size() < 12 || be32_at(reply, 0) != PVND_MSG_XSK)
    return out;
  u32 n = be32_at(reply, 8);
  if (reply.size() != 12 + 60 * static_cast<size_t>(n))
    return out;
  for (u32 i = 0; i < n; i++) {
    size_t at = 12 + 60 * static_cast<size_t>(i);
    out.push_back({be32_at(reply, at), be16_at(reply, at + 4), reply[at + 7], be32_at(reply, at + 32),
                   be32_at(reply, at + 36), be32_at(reply, at + 44)});
  }
  return out;
}

// Objects handed out by the daemon's packet buffer pool; -1 when unknown.
long buffers_used(Client &c) {
  std::vector<u8> reply;
  if (!c.request(Msg(PVND_MSG_DUMP_MEMPOOLS).bytes, reply) || reply.size() < 12 || be32_at(reply, 0) != PVND_MSG_MEMPOOLS)
    return -1;
  u32 n = be32_at(reply, 8);
  for (u32 i = 0; i < n && 12 + 80 * (i + 1) <= reply.size(); i++) {
    struct mempool_mib mib;
    memcpy(&mib, reply.data() + 12 + 80 * i, sizeof mib);
    if (strstr(mib.memName, "buffer") && (mib.memFlags & MEMPOOL_F_SHARED))
      return mib.memUsedObjects;
  }
  return -1;
}

// The IPv4 and IPv6 statistics of Get-Inet: in_truncated, in_errors and
// (the low word of) in_delivers of each.
struct InetErrors {
  u32 truncated4, errors4, truncated6, errors6, delivers4, delivers6;
};
bool inet_errors(Client &c, u32 ifindex, InetErrors *e) {
  std::vector<u8> reply;
  if (!c.request(Msg(PVND_MSG_GET_INET).b32(ifindex).bytes, reply) || reply.size() != 240)
    return false;
  const size_t stats4 = 16, stats6 = 128;
  e->errors4 = be32_at(reply, stats4 + 24);
  e->truncated4 = be32_at(reply, stats4 + 28);
  e->delivers4 = be32_at(reply, stats4 + 52);
  e->errors6 = be32_at(reply, stats6 + 24);
  e->truncated6 = be32_at(reply, stats6 + 28);
  e->delivers6 = be32_at(reply, stats6 + 52);
  return true;
}


// Requests built on the catalogue's own records.
struct Requests {
  Client &c;
  alignas(8) u8 buffer[4096];
  struct portvaned_msg *msg(u32 code) {
    memset(buffer, 0, sizeof buffer);
    return pvnd_msg_init(reinterpret_cast<struct portvaned_msg *>(buffer), code);
  }
  // The reply's body in out; false on a failure.
  bool request(u32 length, void *out = nullptr, size_t out_length = 0) {
    std::vector<u8> reply;
    if (!c.request(std::vector<u8>(buffer, buffer + length), reply) || reply.size() < 8 || be32_at(reply, 0) == 0)
      return false;
    if (out)
      memcpy(out, reply.data() + 8, std::min(out_length, reply.size() - 8));
    return true;
  }
  bool add_node(const struct pvnd_node_mib &node, const std::vector<struct pvnd_chain_link> &links, u32 *index) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_NODE);
    m->u.add_node.node = node;
    m->u.add_node.num_links.set(static_cast<u32>(links.size()));
    if (!links.empty())
      memcpy(m->u.add_node.links, links.data(), links.size() * sizeof(struct pvnd_chain_link));
    struct pvnd_node_mib reply = {};
    bool ok = request(static_cast<u32>(offsetof(struct portvaned_msg, u.add_node.links) +
                                       links.size() * sizeof(struct pvnd_chain_link)),
                      &reply, sizeof reply);
    *index = reply.index.get();
    return ok;
  }
  bool add_flow(u32 node, const u8 *client) {
    struct portvaned_msg *m = msg(PVND_MSG_ADD_FLOW);
    m->u.flow.node.set(node);
    memcpy(m->u.flow.pvnClientMAC, client, 6);
    return request(8 + sizeof(struct pvnd_flow_mib));
  }
};

struct pvnd_chain_link chain_link(u32 a, u8 pa, u32 b, u8 pb) {
  struct pvnd_chain_link l = {};
  l.node_a.set(a);
  l.port_a = pa;
  l.node_b.set(b);
  l.port_b = pb;
  return l;
}

struct pvnd_node_mib vxlan_node(const char *peer, u32 vni) {
  struct pvnd_node_mib n = {};
  n.type = PVND_NODE_VXLAN;
  n.vni.set(vni);
  n.peer.sin.sin_family = AF_INET;
  n.peer.sin.sin_port = htons(4789);
  inet_pton(AF_INET, peer, &n.peer.sin.sin_addr);
  return n;
}

class UdpipXsk : public NetnsTest {
 protected:
  UdpipXsk() : NetnsTest("pvxu-") {}
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for AF_XDP and namespaces";
    if (!xsk_receive.insns)
      GTEST_FAIL() << "the AF_XDP program was not built: needs clang with the eBPF target";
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
  // The veth pair in this namespace and the peer's, with queues queues.
  bool build(u32 queues) {
    const std::string q = " numtxqueues " + std::to_string(queues) + " numrxqueues " + std::to_string(queues);
    const std::string in_peer = "ip netns exec " + peer_ + " ";
    return sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link add " XV_A + q + " type veth peer name " XV_B +
              q + " && ip link set " XV_B " netns " + peer_ + " && ip addr add " XV_INET_A "/24 dev " XV_A +
              " && ip link set " XV_A " up && ip link set lo up && " + in_peer + "ip addr add " XV_INET_B
              "/24 dev " XV_B " && " + in_peer + "ip link set " XV_B " up") == 0;
  }
  bool peer_send_frame(const Bytes &frame) {
    int fd = socket_in(peer_, AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
      return false;
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = std::stoi(capture("ip netns exec " + peer_ + " cat /sys/class/net/" XV_B "/ifindex"));
    to.sll_halen = 6;
    memcpy(to.sll_addr, frame.data(), 6);
    ssize_t n = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    close(fd);
    return n == static_cast<ssize_t>(frame.size());
  }
  std::vector<std::string> daemon_args() const {
    return {"-d", "--memory-size=8M", "--ring-size=256", "--xdp-flows=0"};
  }
  // daemon started in dir without the fabric, forwarding through XSK.
  void start_xsk(Daemon &daemon, const RunDir &dir) const {
    std::vector<std::string> args = daemon_args();
    args.push_back("--disable-fabric");
    ASSERT_TRUE(daemon.start(dir.path, args)) << daemon.log_text();
    ASSERT_TRUE(daemon.wait_log("Using XDP socket forwarding (XSK)")) << daemon.log_text();
  }
  // XV_A added through c with XSK forwarding and a VXLAN socket on XV_INET_A.
  static void add_vxlan_device(Daemon &daemon, Client &c, u32 ifindex) {
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(add_device(c, ifindex), 0) << daemon.log_text();
    ASSERT_TRUE(daemon.wait_log("XSK forwarding enabled on device " XV_A)) << daemon.log_text();
    ASSERT_EQ(add_socket(c, ifindex, XV_INET_A, 4789, PVND_PROTO_VXLAN), 0) << daemon.log_text();
  }
  std::string peer_;
};

}  // namespace

// A frame shorter than an Ethernet header that reaches the chain is
// dropped and counted, not asserted on.
TEST(UdpipXskChain, ShortFrameIsDroppedAndCounted) {
  struct packet_pool_config config = {2048, 96, 16, 16, 16, PACKET_POOL_SHARED};
  struct mempool *pool = packet_pool_new(&config);
  ASSERT_NE(pool, nullptr);
  auto *udev = static_cast<struct pvnd_udpip_dev *>(calloc(1, sizeof(struct pvnd_udpip_dev)));
  for (u32 length : {0u, 6u, 13u}) {
    struct packet *p = packet_alloc(pool, length);
    ASSERT_NE(p, nullptr);
    memset(p->data, 0xff, length);
    PVND_TAG(p)->step = PVND_UDPIP_RX_DECAP;
    EXPECT_EQ(pvnd_udpip_receive(&udev->dev, p, nullptr), 0);
    EXPECT_EQ(p->_refcount, 1);
    packet_free(p);
  }
  EXPECT_EQ(udev->drops[PVND_UDPIP_DROP_SHORT_FRAME], 3u);
  EXPECT_EQ(mempool_used(mempool_getbuffers(pool)), 0u);
  free(udev);
  mempool_delete(pool);
}

// Crafted UDP frames to an IPv4 and an IPv6 endpoint through portvaned: a
// UDP length beyond the IP payload, a wrong checksum and a frame cut short
// of its IP length are dropped and counted; one cut inside its UDP header
// never reaches the ring; good frames and zero checksums pass the checks;
// the pool gets every buffer back. (A veth carries no frame shorter than
// an Ethernet header: those are the in-process case above.)
TEST_F(UdpipXsk, CraftedFramesAreDroppedAndCounted) {
  in_ns([&] {
    ASSERT_TRUE(build(1));
    RunDir dir;
    Daemon daemon;
    ASSERT_NO_FATAL_FAILURE(start_xsk(daemon, dir));
    Client c(daemon.socket);
    const u32 ifindex = if_nametoindex(XV_A);
    ASSERT_NO_FATAL_FAILURE(add_vxlan_device(daemon, c, ifindex));
    ASSERT_EQ(sh("sysctl -qw net.ipv6.conf." XV_A ".disable_ipv6=0 && ip addr add fd00:6::1/64 dev " XV_A " nodad"), 0);
    ASSERT_EQ(add_socket(c, ifindex, "fd00:6::1", 4789, PVND_PROTO_VXLAN), 0) << daemon.log_text();
    const long start = buffers_used(c);
    ASSERT_GE(start, 0);

    struct sockaddr hw;
    ASSERT_EQ(netif_get_hwaddr(&hw, ifindex), 0);
    char mac[18];
    const u8 *m = reinterpret_cast<const u8 *>(hw.sa_data);
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    const std::string script =
        "from scapy.all import *\n"
        "def f(v6=False, **u):\n"
        "  ip = IPv6(src='fd00:6::2', dst='fd00:6::1') if v6 else IP(src='" XV_INET_B "', dst='" XV_INET_A "')\n"
        "  p = Ether(dst='" + std::string(mac) + "', src='02:00:00:00:00:02')/ip/"
        "UDP(sport=7000, dport=4789, **u)/VXLAN(vni=5)/Ether(dst='02:00:00:00:00:08', src='02:00:00:00:00:07')/Raw(b'x'*40)\n"
        "  return bytes(p)\n"
        "def spoil(b, at, zero=False):\n"
        "  b = bytearray(b)\n"
        "  b[at] = 0 if zero else b[at] ^ 0x55\n"
        "  b[at + 1] = 0 if zero else b[at + 1]\n"
        "  return bytes(b)\n"
        "good = f(); good6 = f(True)\n"
        "frames = (('good', good), ('long', f(len=300)), ('badsum', spoil(good, 40)), ('zerosum', spoil(good, 40, True)),\n"
        "  ('good6', good6), ('long6', f(True, len=300)), ('badsum6', spoil(good6, 60)), ('zerosum6', spoil(good6, 60, True)),\n"
        "  ('cut', good[:60]), ('cut6', good6[:80]), ('udpcut', good[:38]))\n"
        "for name, b in frames:\n"
        "  print(name, b.hex())\n";
    std::map<std::string, Bytes> frames;
    std::istringstream in(capture("/usr/bin/python3 -c \"" + script + "\""));
    for (std::string name, h; in >> name >> h;)
      frames[name] = unhex(h);
    ASSERT_EQ(frames.size(), 11u);

    InetErrors before = {}, after = {};
    ASSERT_TRUE(inet_errors(c, ifindex, &before));
    for (auto &[name, frame] : frames)
      ASSERT_TRUE(peer_send_frame(frame)) << name;
    ASSERT_TRUE(wait_until(
        [&] {
          auto records = get_xsk(c);
          return records.size() == 1 && records[0].received == 10;
        },
        3000))
        << daemon.log_text();
    ASSERT_TRUE(inet_errors(c, ifindex, &after));
    EXPECT_EQ(after.truncated4 - before.truncated4, 2u) << "the UDP length beyond the payload, the cut datagram";
    EXPECT_EQ(after.errors4 - before.errors4, 1u) << "the wrong checksum";
    EXPECT_EQ(after.truncated6 - before.truncated6, 2u)
        << "the UDP length beyond the IPv6 payload, the cut datagram";
    EXPECT_EQ(after.errors6 - before.errors6, 1u) << "the wrong IPv6 checksum";
    EXPECT_EQ(after.delivers4 - before.delivers4, 2u) << "only the good frame and the zero checksum";
    EXPECT_EQ(after.delivers6 - before.delivers6, 2u) << "only the good IPv6 frame and the zero checksum";
    EXPECT_TRUE(wait_until([&] { return buffers_used(c) == start; }, 2000))
        << buffers_used(c) << " buffers in use, " << start << " at the start";
    auto records = get_xsk(c);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ifindex, ifindex);
    EXPECT_EQ(records[0].queue, 0u);
    EXPECT_EQ(records[0].rings, 3u);
    EXPECT_EQ(records[0].dropped, 0u);
    EXPECT_EQ(records[0].received, 10u) << "a frame cut inside its UDP header stays out of the ring";

    // The program stays while the socket does, and leaves with it, in the
    // mode that attached it.
    EXPECT_NE(kprog_xdp_query(ifindex, nullptr), KPROG_XDP_ATTACHED_NONE);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    EXPECT_EQ(kprog_xdp_query(ifindex, nullptr), KPROG_XDP_ATTACHED_NONE);
  });
}

// A kernel VXLAN device in the peer namespace, with UDP checksums on and
// the veth's transmit checksum offload as it comes: whether the kernel
// leaves the outer checksums partial or not, each datagram that reaches the
// AF_XDP socket is counted once, as an input error or as delivered.
TEST_F(UdpipXsk, KernelVxlanPeerDatagramsAreCountedOnce) {
  in_ns([&] {
    ASSERT_TRUE(build(1));
    const std::string in_peer = "ip netns exec " + peer_ + " ";
    ASSERT_EQ(sh(in_peer + "ip link add pvvx type vxlan id 5 dev " XV_B " local " XV_INET_B " remote " XV_INET_A
                           " dstport 4789 udpcsum && " +
                 in_peer + "ip link set pvvx up"),
              0)
        << "the kernel's vxlan device and iproute2 are needed";
    RunDir dir;
    Daemon daemon;
    ASSERT_NO_FATAL_FAILURE(start_xsk(daemon, dir));
    Client c(daemon.socket);
    const u32 ifindex = if_nametoindex(XV_A);
    ASSERT_NO_FATAL_FAILURE(add_vxlan_device(daemon, c, ifindex));

    InetErrors before = {}, after = {};
    ASSERT_TRUE(inet_errors(c, ifindex, &before));
    auto received = [&] {
      auto records = get_xsk(c);
      return records.size() == 1 ? records[0].received : 0u;
    };
    const u32 start = received();
    // Inner Ethernet frames written to the peer's VXLAN device go out as
    // datagrams to our endpoint.
    int fd = socket_in(peer_, AF_PACKET, SOCK_RAW, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = std::stoi(capture(in_peer + "cat /sys/class/net/pvvx/ifindex"));
    to.sll_halen = 6;
    Bytes frame = unhex("0200000000080200000000070800");
    frame.resize(14 + 46, 0x45);
    const u32 n = 20;
    for (u32 i = 0; i < n; i++)
      ASSERT_EQ(sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(frame.size()));
    close(fd);
    ASSERT_TRUE(wait_until([&] { return received() - start >= n; }, 5000))
        << received() - start << " datagrams reached the socket\n"
        << daemon.log_text();
    ASSERT_TRUE(inet_errors(c, ifindex, &after));
    const u32 errors = after.errors4 - before.errors4, delivers = after.delivers4 - before.delivers4;
    EXPECT_EQ(errors + delivers, received() - start) << errors << " input errors, " << delivers << " delivered";
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  });
}

// Packets given to the device's transmit chain leave through the AF_XDP
// socket with the next hop's MAC: one datagram whole, a longer one as IP
// fragments that the peer's kernel reassembles.
TEST_F(UdpipXsk, TransmitLeavesThroughTheSocket) {
  in_ns([&] {
    ASSERT_TRUE(build(1));
    RunDir dir;
    Daemon daemon;
    std::vector<std::string> args = daemon_args();
    args.push_back("--disable-fabric");
    // A Tx ring that the fragments of one large datagram overflow in one pass.
    constexpr u32 ring = 2;
    args.push_back("--ring-size=" + std::to_string(ring));
    ASSERT_TRUE(daemon.start(dir.path, args)) << daemon.log_text();
    Client c(daemon.socket);
    ASSERT_TRUE(c.ok());
    const u32 ifindex = if_nametoindex(XV_A);
    ASSERT_EQ(add_device(c, ifindex), 0) << daemon.log_text();
    ASSERT_EQ(add_socket(c, ifindex, XV_INET_A, 4789, PVND_PROTO_VXLAN), 0) << daemon.log_text();
    const std::string peer_mac = capture("ip netns exec " + peer_ + " cat /sys/class/net/" XV_B "/address");
    ASSERT_EQ(sh("ip neigh replace " XV_INET_B " lladdr " + peer_mac + " dev " XV_A), 0);
    const long start = buffers_used(c);

    int s = socket_in(peer_, AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_in b = {};
    b.sin_family = AF_INET;
    b.sin_port = htons(5555);
    inet_pton(AF_INET, XV_INET_B, &b.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&b), sizeof b), 0);

    u32 sent_before = 0;
    // The fragments that find the ring full leave through the raw socket.
    // The buffers of a full ring come back with the next transmission, so
    // that row is not the last.
    const struct {
      size_t payload;
      u32 frames;  // fragments on the wire
    } rows[] = {{100, 1}, {4000, 3}, {2900, 2}};
    for (const auto &row : rows) {
      const size_t payload = row.payload;
      SCOPED_TRACE(payload);
      const std::string script = "from scapy.all import *\n"
                                 "print(bytes(IP(src='" XV_INET_A "', dst='" XV_INET_B "')/UDP(sport=4789, dport=5555)/"
                                 "Raw((bytes(range(256))*16)[:" + std::to_string(payload) + "])).hex())\n";
      Bytes packet = unhex(capture("/usr/bin/python3 -c \"" + script + "\""));
      ASSERT_EQ(packet.size(), 28 + payload);
      ASSERT_TRUE(c.inject(Msg(PVND_MSG_TRANSMIT).b32(ifindex).b8(PVND_ENCAP_IP).b8(0).raw(packet.data(), packet.size()).bytes));
      std::vector<u8> got(4096);
      ASSERT_TRUE(wait_until(
          [&] {
            ssize_t n = recv(s, got.data(), got.size(), MSG_DONTWAIT);
            if (n < 0)
              return false;
            got.resize(static_cast<size_t>(n));
            return true;
          },
          3000))
          << daemon.log_text();
      ASSERT_EQ(got.size(), payload);
      EXPECT_EQ(memcmp(got.data(), packet.data() + 28, payload), 0);
      auto records = get_xsk(c);
      ASSERT_EQ(records.size(), 1u);
      if (row.frames <= ring) {
        EXPECT_EQ(records[0].sent - sent_before, row.frames);
      } else {
        EXPECT_LT(records[0].sent - sent_before, row.frames);
      }
      sent_before = records[0].sent;
    }
    close(s);
    EXPECT_TRUE(wait_until([&] { return buffers_used(c) == start; }, 2000))
        << buffers_used(c) << " buffers in use, " << start << " at the start";
  });
}

// A VXLAN route through portvaned with both devices on AF_XDP: datagrams
// from the peer's kernel socket on one interface leave re-encapsulated on
// the other, through both AF_XDP sockets, with the inner frame intact.
TEST_F(UdpipXsk, VxlanRouteForwardsBetweenTwoSockets) {
  in_ns([&] {
    const std::string in_peer = "ip netns exec " + peer_ + " ";
    ASSERT_EQ(sh("ip link add pvra type veth peer name pvrb && ip link set pvrb netns " + peer_ +
                 " && ip addr add 10.6.1.1/24 dev pvra && ip link set pvra up && ip link add pvsa type veth peer name"
                 " pvsb && ip link set pvsb netns " + peer_ + " && ip addr add 10.6.2.1/24 dev pvsa && ip link set pvsa"
                 " up && ip link set lo up && " + in_peer + "ip addr add 10.6.1.2/24 dev pvrb && " + in_peer +
                 "ip link set pvrb up && " + in_peer + "ip addr add 10.6.2.2/24 dev pvsb && " + in_peer +
                 "ip link set pvsb up"),
              0);
    // The peer's kernel leaves UDP checksums to a veth's offload, which
    // AF_XDP frames do not carry: its datagrams get whole checksums, as on
    // a wire.
    ASSERT_EQ(sh(in_peer + "ethtool -K pvrb tx off"), 0);
    const std::string mac_b = capture(in_peer + "cat /sys/class/net/pvsb/address");
    ASSERT_EQ(sh("ip neigh replace 10.6.2.2 lladdr " + mac_b + " dev pvsa"), 0);
    RunDir dir;
    Daemon daemon;
    std::vector<std::string> args = daemon_args();
    args.push_back("--disable-fabric");
    ASSERT_TRUE(daemon.start(dir.path, args)) << daemon.log_text();
    Client c(daemon.socket);
    ASSERT_TRUE(c.ok());
    const u32 va = if_nametoindex("pvra"), vb = if_nametoindex("pvsa");
    ASSERT_EQ(add_device(c, va), 0) << daemon.log_text();
    ASSERT_EQ(add_device(c, vb), 0) << daemon.log_text();
    ASSERT_EQ(add_socket(c, va, "10.6.1.1", 4789, PVND_PROTO_VXLAN), 0) << daemon.log_text();
    ASSERT_EQ(add_socket(c, vb, "10.6.2.1", 4789, PVND_PROTO_VXLAN), 0) << daemon.log_text();
    Requests r{c, {}};
    u32 a = 0, b = 0, route = 0;
    ASSERT_TRUE(r.add_node(vxlan_node("10.6.1.2", 11), {}, &a)) << daemon.log_text();
    ASSERT_TRUE(r.add_node(vxlan_node("10.6.2.2", 22), {}, &b)) << daemon.log_text();
    struct pvnd_node_mib rn = {};
    rn.type = PVND_NODE_ROUTE;
    rn.ifindexes[0].set(va);
    rn.ifindexes[1].set(vb);
    ASSERT_TRUE(r.add_node(rn, {chain_link(0, 0, a, 0), chain_link(a, 1, b, 1), chain_link(b, 0, 0, 1)}, &route))
        << daemon.log_text();
    static constexpr u8 client[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x01};
    ASSERT_TRUE(r.add_flow(route, client)) << daemon.log_text();
    const long start = buffers_used(c);

    int in = socket_in(peer_, AF_INET, SOCK_DGRAM, 0), out = socket_in(peer_, AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(4789);
    inet_pton(AF_INET, "10.6.2.2", &at.sin_addr);
    ASSERT_EQ(bind(out, reinterpret_cast<struct sockaddr *>(&at), sizeof at), 0);
    struct sockaddr_in to = at;
    inet_pton(AF_INET, "10.6.1.1", &to.sin_addr);

    constexpr int N = 50;
    int got = 0, intact = 0;
    for (int i = 0; i < N; i++) {
      // VXLAN header with VNI 11, then an inner Ethernet frame of the client.
      Bytes d(8 + 14 + 100);
      d[0] = 0x08;
      d[6] = 11;
      for (size_t k = 8; k < d.size(); k++)
        d[k] = static_cast<u8>(k * 7 + i);
      memcpy(d.data() + 8, "\x02\x00\x5e\x77\x00\x09", 6);
      memcpy(d.data() + 14, client, 6);
      d[20] = 0x88;
      d[21] = 0xb5;
      ASSERT_EQ(sendto(in, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
                static_cast<ssize_t>(d.size()));
      Bytes e(2048);
      if (!wait_until(
              [&] {
                ssize_t n = recv(out, e.data(), e.size(), MSG_DONTWAIT);
                if (n < 0)
                  return false;
                e.resize(static_cast<size_t>(n));
                return true;
              },
              i == 0 ? 3000 : 500))
        continue;
      got++;
      intact += e.size() == d.size() && e[4] == 0 && e[5] == 0 && e[6] == 22 &&
                memcmp(e.data() + 8, d.data() + 8, d.size() - 8) == 0;
    }
    EXPECT_EQ(got, N) << daemon.log_text();
    EXPECT_EQ(intact, got);
    auto records = get_xsk(c);
    ASSERT_EQ(records.size(), 2u);
    for (const XskRecord &x : records) {
      if (x.ifindex == va)
        EXPECT_EQ(x.received, static_cast<u32>(N));
      else
        EXPECT_EQ(x.sent, static_cast<u32>(got));
    }
    EXPECT_TRUE(wait_until([&] { return buffers_used(c) == start; }, 2000))
        << buffers_used(c) << " buffers in use, " << start << " at the start";
    close(in);
    close(out);
  });
}

// --disable-xsk: no probe, generic forwarding, and a device without an
// AF_XDP socket (Get-XSK answers with no record).
TEST_F(UdpipXsk, DisabledXskGivesGenericForwarding) {
  in_ns([&] {
    ASSERT_TRUE(build(1));
    RunDir dir;
    Daemon daemon;
    std::vector<std::string> args = daemon_args();
    args.push_back("--disable-xsk");
    ASSERT_TRUE(daemon.start(dir.path, args)) << daemon.log_text();
    ASSERT_TRUE(daemon.wait_log("Using generic forwarding")) << daemon.log_text();
    EXPECT_FALSE(daemon.log_has("XSK forwarding supported"));
    Client c(daemon.socket);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(add_device(c, if_nametoindex(XV_A)), 0) << daemon.log_text();
    std::vector<u8> reply;
    ASSERT_TRUE(c.request(Msg(PVND_MSG_GET_XSK).bytes, reply));
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(be32_at(reply, 0), static_cast<u32>(PVND_MSG_XSK));
    EXPECT_EQ(be32_at(reply, 8), 0u);
    EXPECT_EQ(kprog_xdp_query(if_nametoindex(XV_A), nullptr), KPROG_XDP_ATTACHED_NONE);
  });
}

// Two daemons of one fabric on a veth with two queues: fabric port 0
// attaches the program and makes the maps; port 1 gets them through the
// socket request, binds queue 1 and receives that queue's traffic.
TEST_F(UdpipXsk, SecondFabricPortGetsTheMapsAndItsQueue) {
  in_ns([&] {
    ASSERT_TRUE(build(2));
    RunDir dir0, dir1;
    Daemon d0, d1;
    std::vector<std::string> env = {"FABRIC_SIZE=2"};
    ASSERT_TRUE(d0.start(dir0.path, daemon_args(), env)) << d0.log_text();
    ASSERT_TRUE(d0.wait_log("Attached port #0")) << d0.log_text();
    ASSERT_TRUE(d1.start(dir1.path, daemon_args(), env)) << d1.log_text();
    ASSERT_TRUE(d1.wait_log("Attached port #1")) << d1.log_text();
    const u32 ifindex = if_nametoindex(XV_A);
    Client c0(d0.socket), c1(d1.socket);
    ASSERT_TRUE(c0.ok() && c1.ok());
    ASSERT_EQ(add_device(c0, ifindex), 0) << d0.log_text();
    ASSERT_EQ(add_device(c1, ifindex), 0) << d1.log_text();
    ASSERT_TRUE(d1.wait_log("XSK forwarding enabled on device " XV_A)) << d1.log_text();
    ASSERT_EQ(add_socket(c0, ifindex, XV_INET_A, 4789, PVND_PROTO_VXLAN), 0) << d0.log_text();
    ASSERT_EQ(add_socket(c1, ifindex, XV_INET_A, 4789, PVND_PROTO_VXLAN), 0) << d1.log_text();

    // Datagrams of many flows from the peer's kernel: the veth spreads
    // them over both queues.
    int sent = 0;
    for (int i = 0; i < 32; i++) {
      int s = socket_in(peer_, AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(s, 0);
      struct sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons(4789);
      inet_pton(AF_INET, XV_INET_A, &to.sin_addr);
      char payload[64] = {0x08};
      for (int k = 0; k < 4; k++)
        sent += sendto(s, payload, sizeof payload, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) > 0;
      close(s);
    }
    ASSERT_EQ(sent, 128);
    u32 got0 = 0, got1 = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          auto r0 = get_xsk(c0), r1 = get_xsk(c1);
          got0 = r0.size() == 1 ? r0[0].received : 0;
          got1 = r1.size() == 1 ? r1[0].received : 0;
          return got0 + got1 >= 128;
        },
        5000))
        << got0 << " + " << got1 << "\n"
        << d0.log_text() << d1.log_text();
    auto r0 = get_xsk(c0), r1 = get_xsk(c1);
    ASSERT_EQ(r0.size(), 1u);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r0[0].queue, 0u);
    EXPECT_EQ(r1[0].queue, 1u);
    EXPECT_GT(r1[0].received, 0u) << "queue 1 got nothing";
    EXPECT_GT(r0[0].received, 0u) << "queue 0 got nothing";
    EXPECT_EQ(d0.stop(), 0);
    EXPECT_EQ(d1.stop(), 0);
  });
}

// The device record of ifindex (the Devices reply to Get-Device); false
// when unknown.
bool device_record(Client &c, u32 ifindex, struct pvnd_dev_mib *mib) {
  std::vector<u8> reply;
  const size_t at = offsetof(struct portvaned_msg, u.devices.mibs);
  if (!c.request(Msg(PVND_MSG_GET_DEVICE).b32(ifindex).bytes, reply) || reply.size() < at + sizeof *mib ||
      be32_at(reply, 8) != 1)
    return false;
  memcpy(mib, reply.data() + at, sizeof *mib);
  return true;
}

// In Discards of the IPv4 statistics of Get-Inet, or -1.
long inet_discards4(Client &c, u32 ifindex) {
  std::vector<u8> reply;
  if (!c.request(Msg(PVND_MSG_GET_INET).b32(ifindex).bytes, reply) || reply.size() != 240)
    return -1;
  return be32_at(reply, 16 + 44);
}

// Two daemons of one fabric forward VXLAN through a Route over AF_XDP on
// veths with two queues, the Route's flow held by fabric port 0 (its row).
// Configured in port 1 only, the datagrams that port 1's queue receives
// are passed on to port 0, which has no flow for them: each is counted as
// an In Discard of port 0's device and logged, a burst of lines and then
// one a second. Configured alike in both, as the README says, everything
// that the peer sends arrives at the far peer, and nothing is discarded.
TEST_F(UdpipXsk, AFlowPassedOnToADaemonWithoutItIsCountedAndLogged) {
  in_ns([&] {
    const std::string in_peer = "ip netns exec " + peer_ + " ";
    // The peer address whose flow row is port 0 of two.
    std::string peer_a;
    for (int host = 2; host < 40 && peer_a.empty(); host++) {
      const std::string a = "10.6.1." + std::to_string(host);
      u8 id[6] = {0x02, PVND_PROTO_VXLAN};
      inet_pton(AF_INET, a.c_str(), id + 2);
      if (pvnd_udpip_row(pvnd_udpip_flow_hash(id), pvnd_udpip_recip(2), 2) == 0)
        peer_a = a;
    }
    ASSERT_FALSE(peer_a.empty());
    const std::string q = " numtxqueues 2 numrxqueues 2";
    ASSERT_EQ(sh("ip link add pvra" + q + " type veth peer name pvrb" + q + " && ip link set pvrb netns " + peer_ +
                 " && ip addr add 10.6.1.1/24 dev pvra && ip link set pvra up && ip link add pvsa" + q +
                 " type veth peer name pvsb" + q + " && ip link set pvsb netns " + peer_ +
                 " && ip addr add 10.6.2.1/24 dev pvsa && ip link set pvsa up && ip link set lo up && " + in_peer +
                 "ip addr add " + peer_a + "/24 dev pvrb && " + in_peer + "ip link set pvrb up && " + in_peer +
                 "ip addr add 10.6.2.2/24 dev pvsb && " + in_peer + "ip link set pvsb up"),
              0);
    ASSERT_EQ(sh(in_peer + "ethtool -K pvrb tx off"), 0);
    const std::string mac_b = capture(in_peer + "cat /sys/class/net/pvsb/address");
    ASSERT_EQ(sh("ip neigh replace 10.6.2.2 lladdr " + mac_b + " dev pvsa"), 0);
    const u32 va = if_nametoindex("pvra"), vb = if_nametoindex("pvsa");
    RunDir dir0, dir1;
    Daemon d0, d1;
    const std::vector<std::string> env = {"FABRIC_SIZE=2"};
    ASSERT_TRUE(d0.start(dir0.path, daemon_args(), env)) << d0.log_text();
    ASSERT_TRUE(d0.wait_log("Attached port #0")) << d0.log_text();
    ASSERT_TRUE(d1.start(dir1.path, daemon_args(), env)) << d1.log_text();
    ASSERT_TRUE(d1.wait_log("Attached port #1")) << d1.log_text();
    Client c0(d0.socket), c1(d1.socket);
    ASSERT_TRUE(c0.ok() && c1.ok());
    // The devices and sockets in both (port 0 makes the AF_XDP maps that
    // port 1 asks for); the Route in port 1 only.
    for (Client *c : {&c0, &c1}) {
      ASSERT_EQ(add_device(*c, va), 0) << d0.log_text() << d1.log_text();
      ASSERT_EQ(add_device(*c, vb), 0) << d0.log_text() << d1.log_text();
      ASSERT_EQ(add_socket(*c, va, "10.6.1.1", 4789, PVND_PROTO_VXLAN), 0);
      ASSERT_EQ(add_socket(*c, vb, "10.6.2.1", 4789, PVND_PROTO_VXLAN), 0);
    }
    static constexpr u8 client[6] = {0x02, 0x00, 0x5e, 0x77, 0x00, 0x01};
    auto add_route = [&](Daemon &d, Client &c) {
      Requests r{c, {}};
      u32 a = 0, b = 0, route = 0;
      ASSERT_TRUE(r.add_node(vxlan_node(peer_a.c_str(), 11), {}, &a)) << d.log_text();
      ASSERT_TRUE(r.add_node(vxlan_node("10.6.2.2", 22), {}, &b)) << d.log_text();
      struct pvnd_node_mib rn = {};
      rn.type = PVND_NODE_ROUTE;
      rn.ifindexes[0].set(va);
      rn.ifindexes[1].set(vb);
      ASSERT_TRUE(r.add_node(rn, {chain_link(0, 0, a, 0), chain_link(a, 1, b, 1), chain_link(b, 0, 0, 1)}, &route))
          << d.log_text();
      ASSERT_TRUE(r.add_flow(route, client)) << d.log_text();
    };
    add_route(d1, c1);

    int out = socket_in(peer_, AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(out, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(4789);
    inet_pton(AF_INET, "10.6.2.2", &at.sin_addr);
    ASSERT_EQ(bind(out, reinterpret_cast<struct sockaddr *>(&at), sizeof at), 0);
    // VXLAN datagrams of the client from 64 source ports (the veth spreads
    // them over both queues); how many reached the far peer.
    auto send_and_count = [&]() -> int {
      struct sockaddr_in to = at;
      inet_pton(AF_INET, "10.6.1.1", &to.sin_addr);
      int sent = 0;
      for (int i = 0; i < 64; i++) {
        int s = socket_in(peer_, AF_INET, SOCK_DGRAM, 0);
        if (s < 0)
          continue;
        Bytes d(8 + 14 + 64);
        d[0] = 0x08;
        d[6] = 11;
        memcpy(d.data() + 8, "\x02\x00\x5e\x77\x00\x09", 6);
        memcpy(d.data() + 14, client, 6);
        d[20] = 0x88;
        d[21] = 0xb5;
        sent += sendto(s, d.data(), d.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) > 0;
        close(s);
      }
      EXPECT_EQ(sent, 64);
      int got = 0;
      Bytes e(2048);
      while (wait_until([&] { return recv(out, e.data(), e.size(), MSG_DONTWAIT) >= 0; }, 1000))
        got++;
      return got;
    };

    const int got = send_and_count();
    struct pvnd_dev_mib m0 = {}, m1 = {};
    ASSERT_TRUE(device_record(c1, va, &m1));
    ASSERT_GT(m1.port.packets_fabric.get(), 0u) << "port 1 passed nothing on: its queue got nothing";
    EXPECT_TRUE(wait_until(
        [&] { return device_record(c0, va, &m0) && m0.port.packets_fabric.get() == m1.port.packets_fabric.get(); },
        2000));
    EXPECT_EQ(inet_discards4(c0, va), static_cast<long>(m0.port.packets_fabric.get()))
        << "each packet passed on to port 0 is an In Discard there\n"
        << d0.log_text();
    const std::string line = "pvra: Dropped a packet that fabric port #1 passed on for flow";
    EXPECT_GE(d0.log_count(line), 1u) << d0.log_text();
    EXPECT_LE(d0.log_count(line), USERVER_LOG_BURST + 2u) << d0.log_text();
    EXPECT_LT(got, 64) << "port 0 forwarded without the flow";

    // The same Route in port 0 as well: everything arrives.
    add_route(d0, c0);
    const long discards = inet_discards4(c0, va);
    EXPECT_EQ(send_and_count(), 64) << d0.log_text() << d1.log_text();
    EXPECT_EQ(inet_discards4(c0, va), discards);
    close(out);
    EXPECT_EQ(d0.stop(), 0);
    EXPECT_EQ(d1.stop(), 0);
  });
}

// An AF_XDP device added to fabric port 1 while a process of another user
// floods port 0's control name, then every fabric name, and never reads:
// port 1's request for the maps finds port 0's queue full and goes again
// within its wait, so the add succeeds during the flood.
TEST_F(UdpipXsk, ADeviceAddOnPort1SucceedsDuringAFlood) {
  in_ns([&] {
    ASSERT_TRUE(build(2));
    RunDir dir0, dir1;
    Daemon d0, d1;
    const std::vector<std::string> env = {"FABRIC_SIZE=2"};
    ASSERT_TRUE(d0.start(dir0.path, daemon_args(), env)) << d0.log_text();
    ASSERT_TRUE(d0.wait_log("Attached port #0")) << d0.log_text();
    ASSERT_TRUE(d1.start(dir1.path, daemon_args(), env)) << d1.log_text();
    ASSERT_TRUE(d1.wait_log("Attached port #1")) << d1.log_text();
    const u32 ifindex = if_nametoindex(XV_A);
    Client c0(d0.socket), c1(d1.socket);
    ASSERT_TRUE(c0.ok() && c1.ok());
    ASSERT_EQ(add_device(c0, ifindex), 0) << d0.log_text();
    struct Case {
      const char *what;
      std::vector<std::string> names;
    };
    const Case cases[] = {{"port 0's control name", {"fabric0.control"}},
                          {"every fabric name", fabric_test::every_name("fabric", 2)}};
    size_t enabled = 0;
    for (const auto &k : cases) {
      SCOPED_TRACE(k.what);
      fabric_test::Flooder flood;
      ASSERT_TRUE(flood.start(k.names));
      EXPECT_EQ(add_device(c1, ifindex), 0) << d1.log_text();
      EXPECT_TRUE(d1.wait_count("XSK forwarding enabled on device " XV_A, ++enabled)) << d1.log_text();
      flood.stop();
      std::vector<u8> reply;
      ASSERT_TRUE(c1.request(Msg(PVND_MSG_REMOVE_DEVICE).b32(ifindex).bytes, reply));
      ASSERT_GE(reply.size(), 8u);
      EXPECT_EQ(be32_at(reply, 4), 0u) << d1.log_text();
    }
    EXPECT_FALSE(d1.log_has("request denied")) << d1.log_text();
    EXPECT_EQ(d0.stop(), 0);
    EXPECT_EQ(d1.stop(), 0);
  });
}

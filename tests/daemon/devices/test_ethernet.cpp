// The Ethernet device on a veth pair between two network namespaces that
// the tests make (root only): the peer namespace's kernel, with arping,
// ndisc6, ping and tshark, is the independent reference. The daemon side
// runs in a child that entered namespace "a"; a test node type records
// what reaches its flows and answers ICMP echo requests for its clients.

#include "daemon/devices/ethernet.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "inet.h"
#include "log.h"
#include "netif.h"
#include "packet.h"
#include "process.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "fabric/fabric.h"
#include "fabric/fdb.h"
#include "fabric/mdb.h"
#include "tests/common/daemon_state.h"
#include "tests/common/e2e.h"
#include "tests/common/log_capture.h"
#include "tests/common/netns.h"
#include "tests/common/shell.h"
#include "xdp/pvnd_xsk.h"
#include "xdp/xsk.h"

namespace {

using Bytes = std::vector<u8>;

Bytes mac(u8 last) { return {0x02, 0x10, 0x20, 0x30, 0x40, last}; }
const Bytes CLIENT = mac(0xc1);
const Bytes CLIENT2 = mac(0xc2);

std::string mac_text(const Bytes &m) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

Bytes from_hex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Bytes ether(const Bytes &dst, const Bytes &src, u16 type, size_t payload, u8 fill = 0) {
  Bytes e = dst;
  e.insert(e.end(), src.begin(), src.end());
  e.push_back(static_cast<u8>(type >> 8));
  e.push_back(static_cast<u8>(type));
  e.resize(14 + payload, fill);
  return e;
}

Bytes tagged(Bytes frame, u16 tci) {
  Bytes tag = {0x81, 0x00, static_cast<u8>(tci >> 8), static_cast<u8>(tci)};
  frame.insert(frame.begin() + 12, tag.begin(), tag.end());
  return frame;
}

Bytes ipv4_addr(const char *text) {
  Bytes a(4);
  inet_pton(AF_INET, text, a.data());
  return a;
}

// Who has target, tell sender.
Bytes arp_request(const Bytes &sender, const char *sender_ip, const char *target_ip) {
  Bytes f = ether(Bytes(6, 0xff), sender, 0x0806, 28);
  const Bytes head = {0, 1, 0x08, 0, 6, 4, 0, 1};
  std::copy(head.begin(), head.end(), f.begin() + 14);
  std::copy(sender.begin(), sender.end(), f.begin() + 22);
  Bytes s = ipv4_addr(sender_ip), t = ipv4_addr(target_ip);
  std::copy(s.begin(), s.end(), f.begin() + 28);
  std::copy(t.begin(), t.end(), f.begin() + 38);
  return f;
}

// An ICMP echo request with 32 bytes of data.
Bytes echo_request(const Bytes &dst, const Bytes &src, const char *from, const char *to) {
  Bytes f = ether(dst, src, 0x0800, 20 + 8 + 32, 0x61);
  u8 *ip = f.data() + 14;
  memset(ip, 0, 28);
  ip[0] = 0x45;
  inet_store16(ip + 2, 60);
  ip[8] = 64;
  ip[9] = 1;
  Bytes s = ipv4_addr(from), t = ipv4_addr(to);
  memcpy(ip + 12, s.data(), 4);
  memcpy(ip + 16, t.data(), 4);
  inet_store16(ip + 10, static_cast<u16>(~inet_csum(0, ip, 20)));
  u8 *icmp = ip + 20;
  icmp[0] = 8;
  inet_store16(icmp + 4, 0x77);
  inet_store16(icmp + 6, 1);
  inet_store16(icmp + 2, static_cast<u16>(~inet_csum(0, icmp, 40)));
  return f;
}

// ---- A test node type: records and answers echo requests ----

struct Recorder {
  std::vector<Bytes> seen;
  bool echo = false;  // answer ICMP and ICMPv6 echo requests from the client's addresses
};

struct tnode {
  struct pvnd_node node;
  Recorder *rec;
};

// Turn an echo request into the client's reply in place: 1 when it was one.
int make_echo_reply(struct packet *packet, const u8 *client) {
  u8 *h = packet->data;
  u32 size = packet_headsize(packet);
  if (size < 14 + 28)
    return 0;
  u16 type = inet_load16(h + 12);
  if (type == 0x0800 && (h[14] & 0x0f) == 5 && h[23] == 1 && h[34] == 8) {
    u8 *ip = h + 14;
    for (int i = 0; i < 4; i++)
      std::swap(ip[12 + i], ip[16 + i]);
    u8 *icmp = ip + 20;
    u32 len = inet_load16(ip + 2) - 20;
    if (14 + 20 + len > size)
      return 0;
    icmp[0] = 0;
    inet_store16(icmp + 2, 0);
    inet_store16(icmp + 2, static_cast<u16>(~inet_csum(0, icmp, len)));
  } else if (type == 0x86dd && size >= 14 + 48 && h[20] == 58 && h[54] == 128) {
    u8 *ip = h + 14;
    for (int i = 0; i < 16; i++)
      std::swap(ip[8 + i], ip[24 + i]);
    u8 *icmp = ip + 40;
    u32 len = inet_load16(ip + 4);
    if (14 + 40 + len > size)
      return 0;
    icmp[0] = 129;
    inet_store16(icmp + 2, 0);
    u32 pseudo = inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(ip), 58, len);
    inet_store16(icmp + 2, static_cast<u16>(~inet_csum(pseudo, icmp, len)));
  } else {
    return 0;
  }
  memcpy(h, h + 6, 6);
  memcpy(h + 6, client, 6);
  return 1;
}

int tnode_input(struct pvnd_flow *flow, unsigned port, struct packet *packet) {
  auto *t = reinterpret_cast<struct tnode *>(flow->node);
  Bytes b(packet->length);
  packet_read(packet, 0, packet->length, b.data());
  t->rec->seen.push_back(std::move(b));
  if (t->rec->echo && make_echo_reply(packet, flow->mib.pvnClientMAC))
    return pvnd_flow_output(flow, port, packet);
  return 0;
}

constexpr struct pvnd_node_ops plain_ops = {};

struct pvnd_node *make_node(struct pvnd_control *state, Recorder *rec) {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_NULL;
  desc.ports[0] = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
  desc.ops.ctl = &plain_ops;
  desc.ops.destroy = test_node_free;
  desc.ops.new_flow = test_flow_new;
  desc.ops.destroy_flow = test_flow_free;
  desc.ops.input = tnode_input;
  auto *t = static_cast<struct tnode *>(calloc(1, sizeof(struct tnode)));
  t->rec = rec;
  pvnd_node_setup(&t->node, &desc, state);
  pvnd_table_add_node(state->table, &t->node);
  return &t->node;
}

// A flow of the client with the addresses, VLAN and flag bits, indexed.
struct pvnd_flow *make_flow(struct pvnd_node *node, const Bytes &client, const char *ipv4, const char *ipv6,
                            u16 vlan, u16 set_flags, u32 segment = 0) {
  struct pvnd_fid fid;
  const Bytes bss = mac(0xb5);
  pvnd_fid_macs(&fid, bss.data(), client.data());
  struct pvnd_flow *flow = node->ops.new_flow(node, bss.data(), client.data(), &fid);
  if (!flow)
    return nullptr;
  struct pvnd_flow_mib mib = flow->mib;
  if (ipv4)
    inet_pton(AF_INET, ipv4, mib.ipv4);
  if (ipv6) {
    inet_pton(AF_INET6, ipv6, mib.ipv6[0]);
    mib.num_ipv6 = 1;
  }
  mib.vlan.set(vlan);
  mib.value.set(segment);
  mib.flags.set(static_cast<u16>(mib.flags.get() | set_flags));
  pvnd_flow_tune(flow, &mib);
  return flow;
}

// Flag bits of the tests' flows.
constexpr u16 PROXY = 3 << PVND_ETHER_ND_MODE_SHIFT;
constexpr u16 BCAST_CLASS_3 = 0x0600;

// ---- The daemon state ----

class State : public ControlState {
 public:
  explicit State(u32 memory = 0, u32 ring = 0) : ControlState("ether", memory, ring) {}
};

// A shell command started in the background; its output goes to a file.
class Background {
 public:
  explicit Background(const std::string &cmd) {
    char tmpl[] = "/tmp/pvtest-ether-out.XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fd);
  }
  ~Background() {
    // Asked to end first, so that a capture program ends its helpers too.
    if (pid_ > 0 && !done_)
      kill(pid_, SIGTERM);
    for (int i = 0; i < 300 && pid_ > 0 && !done(); i++)
      usleep(10000);
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(path_.c_str());
  }
  bool done() {
    if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_)
      done_ = true;
    return done_;
  }
  // The exit status once done (-1 before, or after a signal).
  int status() const { return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  std::string output() const { return capture("cat " + path_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  std::string path_;
};

// Run a command while the daemon serves its descriptors: exit status and output.
std::pair<int, std::string> run_pumping(struct pvnd_control *state, const std::string &cmd, int timeout_ms = 15000) {
  Background job(cmd);
  pump_until(state, [&] { return job.done(); }, timeout_ms);
  return {job.status(), job.output()};
}

// ---- Namespaces ----

class EtherNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string id = std::to_string(getpid());
    prefix_ = "pve-" + id + "-" + info->name();
    if (prefix_.size() > 50)
      prefix_.resize(50);
    // Interface names carry the process id: the forwarding databases are
    // shared memory named after them.
    ifa_ = "ea" + id;
    ifb_ = "eb" + id;
    for (const char *role : {"a", "b"}) {
      std::string n = ns(role);
      sh("ip netns del " + n);
      ASSERT_EQ(sh("ip netns add " + n), 0);
      made_.push_back(n);
      ASSERT_EQ(sh("ip -n " + n + " link set lo up"), 0);
    }
    ASSERT_EQ(sh("ip link add " + ifa_ + " netns " + ns("a") + " type veth peer name " + ifb_ + " netns " + ns("b")),
              0);
    ASSERT_EQ(sh(inb("sysctl -w net.ipv6.conf." + ifb_ + ".accept_dad=1")), 0);
    ASSERT_EQ(sh(inb("ip addr add 10.9.0.1/24 dev " + ifb_)), 0);
    ASSERT_EQ(sh(inb("ip addr add fd00:9::1/64 dev " + ifb_ + " nodad")), 0);
    ASSERT_EQ(sh(inb("ip link set " + ifb_ + " up")), 0);
  }
  void TearDown() override {
    for (const std::string &n : made_)
      sh("ip netns del " + n);
    sh("rm -f /dev/shm/" + ifa_ + "*");
  }

  std::string ns(const std::string &role) const { return prefix_ + "-" + role; }
  // A command run in namespace b.
  std::string inb(const std::string &cmd) const { return "ip netns exec " + ns("b") + " " + cmd; }

  // Run fn in a child that entered namespace a.
  void in_ns(const std::function<void()> &fn) { run_in_netns(ns("a"), fn, 180000); }

  // A packet socket on b's end of the veth, made from inside namespace a.
  int peer_socket() { return e2e::packet_socket_in(ns("b"), ifb_.c_str()); }

  // The device on a's end of the veth.
  struct pvnd_dev *device(State &state) {
    u32 ifindex = if_nametoindex(ifa_.c_str());
    struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_ETHERNET, ifindex);
    EXPECT_NE(dev, nullptr) << strerror(errno);
    // The kernel starts the veth's queue once the link is up.
    for (int i = 0; i < 300 && !(netif_get_flags(dev ? dev->mib.ifindex.get() : 0) & IFF_RUNNING); i++)
      usleep(10000);
    return dev;
  }

  std::string prefix_, ifa_, ifb_;
  std::vector<std::string> made_;
};

// Frames that b's socket read within ms whose source is src.
std::vector<Bytes> read_from(int fd, const Bytes &src, int ms) {
  std::vector<Bytes> out;
  for (int waited = 0; waited < ms; waited += 10) {
    u8 buffer[2048];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      if (n >= 14 && memcmp(buffer + 6, src.data(), 6) == 0)
        out.emplace_back(buffer, buffer + n);
    usleep(10000);
  }
  return out;
}

// A frame through the receive chain from the given step: its result and
// the frame as the chain left it.
std::pair<int, Bytes> receive(struct pvnd_dev *dev, struct mempool *pool, const Bytes &frame, s8 step = 0) {
  struct packet *p = packet_alloc_copy(pool, frame.data(), static_cast<u32>(frame.size()));
  PVND_TAG(p)->step = step;
  int rc = pvnd_ether_receive(dev, p, nullptr);
  Bytes left(p->length);
  packet_read(p, 0, p->length, left.data());
  packet_free(p);
  return {rc, left};
}

}  // namespace

// Creation brings the interface up and promiscuous, joins the fan-out group
// and logs the device; destruction takes IFF_UP back when it was not set.
TEST_F(EtherNetns, CreationSetsTheInterfaceUpAndDestructionRestoresIt) {
  in_ns([&] {
    State state;
    ASSERT_NE(state.get(), nullptr);
    u32 ifindex = if_nametoindex(ifa_.c_str());
    ASSERT_EQ(netif_get_flags(ifindex) & IFF_UP, 0);
    struct pvnd_dev *dev = device(state);
    ASSERT_NE(dev, nullptr);
    int flags = netif_get_flags(ifindex);
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_TRUE(flags & IFF_PROMISC);
    EXPECT_EQ(pvnd_table_find_device(state.get()->table, ifindex), dev);
    EXPECT_EQ(count_logged("Created Ethernet device " + ifa_), 1u);
    EXPECT_EQ(dev->mib.port.mtu.get(), 1514);
    pvnd_dev_release(dev);
    EXPECT_EQ(pvnd_table_find_device(state.get()->table, ifindex), nullptr);
    EXPECT_EQ(netif_get_flags(ifindex) & IFF_UP, 0);
    // An interface that is not Ethernet is refused.
    logged.clear();
    errno = 0;
    EXPECT_EQ(pvnd_dev_create(state.get(), PVND_ENCAP_ETHERNET, 0x7fffffff), nullptr);
    EXPECT_EQ(count_logged("Failed to create device"), 1u);
  });
}

// Proxy ARP and proxy neighbour advertisements as the peer's kernel sees
// them: arping, ndisc6 and ping get answers from the client's MAC, the
// neighbour tables hold it, and the peer's own duplicate address detection
// for the client's address fails.
TEST_F(EtherNetns, ProxyArpAndNeighbourAdvertisementReachThePeerKernel) {
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = device(state);
    ASSERT_NE(dev, nullptr);
    Recorder rec;
    rec.echo = true;
    struct pvnd_node *node = make_node(state.get(), &rec);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    struct pvnd_flow *flow = make_flow(node, CLIENT, "10.9.0.50", "fd00:9::50", 0, PROXY);
    ASSERT_NE(flow, nullptr);
    const std::string client = mac_text(CLIENT);

    auto [rc, out] = run_pumping(state.get(), inb("arping -c 2 -w 4 -i " + ifb_ + " 10.9.0.50"));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(lower(out).find(client), std::string::npos) << out;
    std::tie(rc, out) = run_pumping(state.get(), inb("ping -c 2 -W 2 10.9.0.50"));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(capture(inb("ip neigh show 10.9.0.50 dev " + ifb_)).find(client), std::string::npos);

    std::tie(rc, out) = run_pumping(state.get(), inb("ndisc6 -1 -r 3 fd00:9::50 " + ifb_));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(lower(out).find(client), std::string::npos) << out;
    std::tie(rc, out) = run_pumping(state.get(), inb("ping -6 -c 2 -W 2 fd00:9::50"));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(capture(inb("ip -6 neigh show fd00:9::50 dev " + ifb_)).find(client), std::string::npos);
    // Neither the requests nor the solicitations reached the client; the
    // echo requests did.
    for (const Bytes &seen : rec.seen) {
      u16 type = static_cast<u16>(seen[12] << 8 | seen[13]);
      EXPECT_NE(type, 0x0806);
      if (type == 0x86dd && seen.size() > 54 && seen[20] == 58) {
        EXPECT_NE(seen[54], 135);
      }
    }
    EXPECT_GE(rec.seen.size(), 4u);

    // The peer configures the client's address itself: its duplicate
    // address detection gets our advertisement.
    ASSERT_EQ(sh(inb("ip -6 addr add fd00:9::50/64 dev " + ifb_)), 0);
    std::string addrs;
    pump_until(
        state.get(),
        [&] {
          addrs = capture(inb("ip -6 addr show dev " + ifb_));
          return addrs.find("dadfailed") != std::string::npos;
        },
        5000);
    EXPECT_NE(addrs.find("dadfailed"), std::string::npos) << addrs;
  });
}

// VLAN: tagged frames from the peer (this kernel has no VLAN
// sub-interfaces, so its packet socket writes them) reach a flow of that
// VLAN with the veth's VLAN offloads on and off; what we send back carries
// the flow's VLAN id and the priority of the frame it answers, as tshark
// on the peer's end reads them.
TEST_F(EtherNetns, TaggedFramesWithOffloadsOnAndOff) {
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = device(state);
    ASSERT_NE(dev, nullptr);
    Recorder rec;
    rec.echo = true;
    struct pvnd_node *node = make_node(state.get(), &rec);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    ASSERT_NE(make_flow(node, CLIENT, "10.7.0.50", nullptr, 7, PROXY), nullptr);
    int peer = peer_socket();
    ASSERT_GE(peer, 0);
    const Bytes me = mac(0x01);
    const u16 tci = 5 << 13 | 7;

    for (const char *offload : {"on", "off"}) {
      std::string k = std::string(" rxvlan ") + offload + " txvlan " + offload;
      EXPECT_EQ(sh("ethtool -K " + ifa_ + k), 0) << offload;
      EXPECT_EQ(sh(inb("ethtool -K " + ifb_ + k)), 0) << offload;
      size_t before = rec.seen.size();
      // tshark is capturing once it has written its file's header; it
      // prints the fields of each tagged frame as it goes.
      char dir[] = "/tmp/pvtest-vlan-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      const std::string pcap = std::string(dir) + "/vlan.pcap";
      Background shark(inb("tshark -l -i " + ifb_ + " -a duration:30 -f vlan -w " + pcap +
                           " -P -T fields -e vlan.id -e vlan.priority -e eth.src"));
      ASSERT_TRUE(pump_until(state.get(), [&] { return shark.done() || access(pcap.c_str(), F_OK) == 0; }, 20000));
      ASSERT_FALSE(shark.done()) << "tshark ended before capturing on " << ifb_ << ":\n" << shark.output();
      for (const Bytes &frame : {tagged(arp_request(me, "10.7.0.1", "10.7.0.50"), tci),
                                 tagged(echo_request(CLIENT, me, "10.7.0.1", "10.7.0.50"), tci)})
        ASSERT_EQ(send(peer, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
      pump_for(state.get(), 300);
      // The echo request reached the client untagged, the ARP request not.
      ASSERT_EQ(rec.seen.size(), before + 1) << offload;
      EXPECT_EQ(rec.seen.back(), echo_request(CLIENT, me, "10.7.0.1", "10.7.0.50")) << offload;
      const std::string reply = "7\t5\t" + mac_text(CLIENT);
      std::string lines;
      auto replies = [&] {
        lines = shark.output();
        int n = 0;
        for (size_t at = 0; (at = lines.find(reply, at)) != std::string::npos; at++)
          n++;
        return n;
      };
      pump_until(state.get(), [&] { return replies() >= 2 || shark.done(); }, 20000);
      pump_for(state.get(), 300);  // room for a reply too many to show
      EXPECT_EQ(replies(), 2) << offload << ":\n" << lines;
      std::filesystem::remove_all(dir);
    }
    close(peer);
  });
}

// One neighbour on the wire sending malformed frames at line rate: the
// ordinary 60-byte frames whose headers the lookup cannot read (an IPv4
// header length past the frame, an IPv6 extension header cut short, to a
// unicast or a group address) are counted and write no line; frames under
// 14 bytes keep their line, the first few and then one a second with the
// count of those left out. Either kind leaves the chain as before.
TEST_F(EtherNetns, MalformedFramesAreCountedAndTheirLinesBounded) {
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = device(state);
    ASSERT_NE(dev, nullptr);
    Recorder rec;
    struct pvnd_node *node = make_node(state.get(), &rec);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    ASSERT_NE(make_flow(node, CLIENT, "10.9.0.50", "fd00:9::50", 0, 0), nullptr);
    const Bytes peer = mac(0x01), nobody = mac(0x77), group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09};
    const Bytes six = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    auto ipv4_ihl15 = [&](const Bytes &to) {
      Bytes f = ether(to, peer, 0x0800, 46);
      f[14] = 0x4f;
      return f;
    };
    // Hop-by-hop options whose length runs past the frame.
    auto ipv6_cut = [&](const Bytes &to) {
      Bytes f = ether(to, peer, 0x86dd, 46);
      f[14] = 0x60;
      f[14 + 6] = 0;     // next header: hop-by-hop
      f[14 + 40] = 17;
      f[14 + 41] = 200;  // 1608 bytes of options
      if (to[0] & 1)
        f[14 + 24] = 0xff;
      return f;
    };
    const Bytes kinds[] = {ipv4_ihl15(nobody), ipv4_ihl15(group), ipv4_ihl15(CLIENT2), ipv6_cut(nobody),
                           ipv6_cut(six)};
    for (const Bytes &f : kinds) {
      ASSERT_EQ(f.size(), 60u);
      auto [rc, left] = receive(dev, state.pool(), f);
      EXPECT_EQ(rc, -1) << f.size();
      EXPECT_EQ(left, f) << "unhandled frames leave as they came";
    }
    logged.clear();
    const u32 unresolved = pvnd_ether_of(dev)->unresolved, shorts = pvnd_ether_of(dev)->short_frames;
    const u32 n = 100000;
    const auto start = std::chrono::steady_clock::now();
    for (u32 i = 0; i < n; i++) {
      if (i % 1000 == 0)
        clock_update();
      if (i % 10 == 9) {
        (void)receive(dev, state.pool(), Bytes(1 + i % 13, 0x02));
      } else {
        (void)receive(dev, state.pool(), kinds[i % std::size(kinds)]);
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(pvnd_ether_of(dev)->unresolved - unresolved, n - n / 10);
    EXPECT_EQ(pvnd_ether_of(dev)->short_frames - shorts, n / 10);
    EXPECT_EQ(rec.seen.size(), 0u);
    // The burst, then at most one a second.
    EXPECT_LE(logged.size(), 5u + static_cast<size_t>(seconds) + 1) << logged.size() << " lines";
    EXPECT_EQ(count_logged(ifa_ + ": Discarding short Ethernet frame "), logged.size());
    EXPECT_GE(logged.size(), 5u);
  });
}

// The receive chain's own checks, with frames handed in directly: short
// frames dropped with their message or left unhandled, a tagged frame that
// nobody takes leaves with its tag, unknown unicast from the wire goes to
// Divert, DHCP replies (scapy) reach the client's flow by chaddr whatever
// the IP header length.
TEST_F(EtherNetns, ReceiveChainChecks) {
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = device(state);
    ASSERT_NE(dev, nullptr);
    Recorder rec, dhcp_rec;
    struct pvnd_node *node = make_node(state.get(), &rec);
    ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
    ASSERT_NE(make_flow(node, CLIENT, "10.9.0.50", "fd00:9::50", 0, 0), nullptr);
    struct pvnd_node *dhcp_node = make_node(state.get(), &dhcp_rec);
    ASSERT_EQ(pvnd_node_attach(dhcp_node, 0, dev), 0);
    ASSERT_NE(make_flow(dhcp_node, CLIENT2, nullptr, nullptr, 0, PVND_ETHER_DHCP_UNICAST), nullptr);
    Subscriber divert(&dev->divert_subs);
    const Bytes peer = mac(0x01), nobody = mac(0x77), bcast(6, 0xff);
    struct {
      const char *name;
      Bytes frame;
      int rc;
      const char *message;  // logged with the device name in front, or NULL
      bool diverted;
    } cases[] = {
        {"13 bytes", Bytes(13, 0x02), 0, ": Discarding short Ethernet frame 13 bytes", false},
        {"tagged 17 bytes", Bytes(17, 0), -1, ": Discarding short Ethernet VLAN frame 17 bytes", false},
        // Too short for the lookup of their type: counted, not logged.
        {"ARP 41 bytes", ether(bcast, peer, 0x0806, 27), -1, nullptr, false},
        {"IPv4 33 bytes", ether(nobody, peer, 0x0800, 19), -1, nullptr, false},
        {"IPv6 53 bytes", ether(nobody, peer, 0x86dd, 39), -1, nullptr, false},
        {"tagged unknown unicast", tagged(ether(nobody, peer, 0x88b5, 46), 0xa007), -1, nullptr, true},
        {"unknown unicast", ether(nobody, peer, 0x88b5, 46), -1, nullptr, true},
        {"to the client", ether(CLIENT, peer, 0x88b5, 46), 0, nullptr, false},
        {"from the client to itself", ether(CLIENT, CLIENT, 0x88b5, 46), -1, nullptr, false},
        {"client on another VLAN", tagged(ether(CLIENT, peer, 0x88b5, 46), 9), -1, nullptr, false},
    };
    cases[1].frame = Bytes(17, 0);
    memcpy(cases[1].frame.data(), bcast.data(), 6);
    cases[1].frame[12] = 0x81;
    for (const auto &c : cases) {
      logged.clear();
      size_t seen = rec.seen.size();
      auto [rc, left] = receive(dev, state.pool(), c.frame);
      EXPECT_EQ(rc, c.rc) << c.name;
      if (c.message) {
        EXPECT_TRUE(was_logged(ifa_ + c.message)) << c.name;
      } else {
        EXPECT_EQ(count_logged(ifa_ + ": Discarding"), 0u) << c.name;
      }
      if (c.rc < 0) {
        EXPECT_EQ(left, c.frame) << c.name << ": unhandled frames leave as they came";
      }
      EXPECT_EQ(divert.codes().size(), c.diverted ? 1u : 0u) << c.name;
      EXPECT_EQ(rec.seen.size(), seen + (c.rc == 0 && !c.message && c.frame.size() > 17 ? 1 : 0)) << c.name;
    }
    EXPECT_EQ(pvnd_ether_of(dev)->short_frames, 2u);
    EXPECT_EQ(pvnd_ether_of(dev)->unresolved, 3u);

    // From the fabric, headers written by another process: one too short
    // for its meta header, for the tag word of a received frame or for the
    // Ethernet header of a transmitted one is dropped and counted.
    const Bytes frame = ether(CLIENT, peer, 0x88b5, 46);
    auto after = [](Bytes head, const Bytes &rest, size_t n) {
      head.insert(head.end(), rest.begin(), rest.begin() + static_cast<long>(n));
      return head;
    };
    struct {
      const char *name;
      Bytes bytes;
    } from_fabric[] = {
        {"meta in part", {0x8e}},
        {"receive without its tag word", {0x8e, 0, 0, 0, 0}},
        {"transmit without its Ethernet header", after({0x0e, 0}, frame, 13)},
    };
    for (const auto &c : from_fabric) {
      const u32 shorts = pvnd_ether_of(dev)->short_frames;
      const size_t seen = rec.seen.size();
      struct packet *p = packet_alloc_copy(state.pool(), c.bytes.data(), static_cast<u32>(c.bytes.size()));
      ASSERT_NE(p, nullptr);
      pvnd_ether_recv_fabric_cb(dev, p, 1);
      packet_free(p);
      EXPECT_EQ(pvnd_ether_of(dev)->short_frames, shorts + 1) << c.name;
      EXPECT_EQ(rec.seen.size(), seen) << c.name;
    }
    // A whole received frame from the fabric, as the wire gave it to the
    // other process, reaches the client's node.
    {
      const size_t seen = rec.seen.size();
      Bytes bytes = after({0x8e, 0, 0, 0, 0, 0}, frame, frame.size());
      inet_store32(bytes.data() + 2, PVND_ETHER_FROM_WIRE);
      struct packet *p = packet_alloc_copy(state.pool(), bytes.data(), static_cast<u32>(bytes.size()));
      ASSERT_NE(p, nullptr);
      pvnd_ether_recv_fabric_cb(dev, p, 1);
      packet_free(p);
      EXPECT_EQ(rec.seen.size(), seen + 1);
    }

    // DHCP replies from a server on the wire.
    std::string lines = capture("/usr/bin/python3 " PV_SOURCE_DIR "/tests/daemon/devices/ether_packets.py dhcp " +
                                mac_text(CLIENT2) + " " + mac_text(peer));
    int n = 0;
    for (size_t at = 0; at < lines.size();) {
      size_t end = lines.find('\n', at);
      if (end == std::string::npos)
        end = lines.size();
      std::string line = lines.substr(at, end - at);
      at = end + 1;
      char name[32], verdict[16];
      ASSERT_EQ(sscanf(line.c_str(), "%31s %15s", name, verdict), 2) << line;
      Bytes frame = from_hex(line.substr(line.rfind(' ') + 1));
      size_t before = dhcp_rec.seen.size();
      receive(dev, state.pool(), frame);
      n++;
      if (std::string(verdict) == "client") {
        ASSERT_EQ(dhcp_rec.seen.size(), before + 1) << name;
        EXPECT_EQ(Bytes(dhcp_rec.seen.back().begin(), dhcp_rec.seen.back().begin() + 6), CLIENT2) << name;
        EXPECT_EQ(Bytes(dhcp_rec.seen.back().begin() + 6, dhcp_rec.seen.back().end()),
                  Bytes(frame.begin() + 6, frame.end()))
            << name;
      } else {
        EXPECT_EQ(dhcp_rec.seen.size(), before) << name;
      }
    }
    EXPECT_EQ(n, 4);
    divert.leave();
  });
}

// Hairpin: a frame that a flow sends to another client of the interface is
// delivered and does not leave; a broadcast is delivered and sent out; a
// frame for the flow's own client leaves.
TEST_F(EtherNetns, HairpinBetweenClientsOfOneInterface) {
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = device(state);
    ASSERT_NE(dev, nullptr);
    Recorder rec1, rec2;
    struct pvnd_node *n1 = make_node(state.get(), &rec1);
    struct pvnd_node *n2 = make_node(state.get(), &rec2);
    ASSERT_EQ(pvnd_node_attach(n1, 0, dev), 0);
    ASSERT_EQ(pvnd_node_attach(n2, 0, dev), 0);
    // Both flows take broadcasts: the sender's own does not come back to it.
    struct pvnd_flow *f1 = make_flow(n1, CLIENT, nullptr, nullptr, 0, BCAST_CLASS_3);
    struct pvnd_flow *f2 = make_flow(n2, CLIENT2, nullptr, nullptr, 0, BCAST_CLASS_3);
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    int peer = peer_socket();
    ASSERT_GE(peer, 0);
    read_from(peer, CLIENT, 100);
    struct pvnd_ether *edev = pvnd_ether_of(dev);

    struct {
      const char *name;
      Bytes dst;
      bool leaves;
    } cases[] = {{"unicast to the other client", CLIENT2, false}, {"broadcast", Bytes(6, 0xff), true}};
    for (const auto &c : cases) {
      size_t before = rec2.seen.size();
      u32 sent = edev->esock.mib.packets_out.get();
      Bytes frame = ether(c.dst, CLIENT, 0x88b5, 50, 0x5a);
      struct packet *p = packet_alloc_copy(state.pool(), frame.data(), static_cast<u32>(frame.size()));
      EXPECT_EQ(pvnd_flow_output(f1, 0, p), 0) << c.name;
      packet_free(p);
      ASSERT_EQ(rec2.seen.size(), before + 1) << c.name;
      EXPECT_EQ(rec2.seen.back(), (c.leaves ? ether(CLIENT2, CLIENT, 0x88b5, 50, 0x5a) : frame)) << c.name;
      EXPECT_EQ(edev->esock.mib.packets_out.get(), sent + (c.leaves ? 1 : 0)) << c.name;
      std::vector<Bytes> wire = read_from(peer, CLIENT, 300);
      EXPECT_EQ(wire.size(), c.leaves ? 1u : 0u) << c.name;
      if (c.leaves && !wire.empty()) {
        EXPECT_EQ(wire[0], frame) << c.name;
      }
    }
    EXPECT_TRUE(rec1.seen.empty()) << "a flow does not get its own frames back";
    // A frame for the sending flow's own client is for no other client: it
    // leaves on the wire and does not enter the flow again.
    {
      u32 sent = edev->esock.mib.packets_out.get();
      Bytes frame = ether(CLIENT, mac(0xee), 0x88b5, 50);
      struct packet *p = packet_alloc_copy(state.pool(), frame.data(), static_cast<u32>(frame.size()));
      EXPECT_EQ(pvnd_flow_output(f1, 0, p), 0);
      packet_free(p);
      EXPECT_TRUE(rec1.seen.empty()) << "the flow got its own frame back";
      EXPECT_EQ(edev->esock.mib.packets_out.get(), sent + 1);
      EXPECT_EQ(read_from(peer, mac(0xee), 300).size(), 1u);
    }
    // A flow of segment mode 2 never takes the hairpin: its frame to the
    // other client leaves on the wire.
    struct pvnd_flow_mib mib = f1->mib;
    mib.flags.set(static_cast<u16>(mib.flags.get() | 2 << PVND_ETHER_SEGMENT_SHIFT));
    pvnd_flow_tune(f1, &mib);
    size_t before = rec2.seen.size();
    Bytes frame = ether(CLIENT2, CLIENT, 0x88b5, 50);
    struct packet *p = packet_alloc_copy(state.pool(), frame.data(), static_cast<u32>(frame.size()));
    EXPECT_EQ(pvnd_flow_output(f1, 0, p), 0);
    packet_free(p);
    EXPECT_EQ(rec2.seen.size(), before);
    EXPECT_EQ(read_from(peer, CLIENT, 300).size(), 1u);
    close(peer);
  });
}

// The host's own frames on the device's interface are neither learned nor
// delivered; frames from the peer are learned as on the wire.
TEST_F(EtherNetns, FramesTheHostSendsAreIgnored) {
  in_ns([&] {
    feature_set(FEATURE_FABRIC);
    {
      State state(1 << 20, 64);
      ASSERT_NE(state.get(), nullptr);
      ASSERT_NE(state.get()->fabric, nullptr);
      struct pvnd_dev *dev = device(state);
      ASSERT_NE(dev, nullptr);
      struct pvnd_ether *edev = pvnd_ether_of(dev);
      ASSERT_NE(edev->fdb, nullptr);
      Recorder rec;
      struct pvnd_node *node = make_node(state.get(), &rec);
      ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
      ASSERT_NE(make_flow(node, CLIENT, "10.9.0.60", nullptr, 0, 0), nullptr);
      ASSERT_EQ(sh("ip addr add 10.9.0.2/24 dev " + ifa_), 0);
      ASSERT_EQ(sh("ip neigh replace 10.9.0.60 lladdr " + mac_text(CLIENT) + " dev " + ifa_ + " nud permanent"), 0);
      run_pumping(state.get(), "ping -c 3 -i 0.2 -W 1 10.9.0.60");
      pump_for(state.get(), 200);
      EXPECT_TRUE(rec.seen.empty()) << rec.seen.size() << " frames of the host were delivered";
      EXPECT_EQ(fdb_lookup(edev->fdb, dev->mib.hwaddr), -1) << "the host's MAC was learned";
      // The peer's frames are learned as seen on the wire and delivered.
      auto [rc, out] = run_pumping(state.get(), inb("ping -c 2 -i 0.2 -W 1 10.9.0.2"));
      EXPECT_EQ(rc, 0) << out;
      std::string peer_mac = capture(inb("cat /sys/class/net/" + ifb_ + "/address"));
      Bytes pm(6);
      ASSERT_EQ(sscanf(peer_mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &pm[0], &pm[1], &pm[2], &pm[3], &pm[4],
                       &pm[5]),
                6);
      EXPECT_EQ(fdb_lookup(edev->fdb, pm.data()), static_cast<int>(FDB_WIRE));
      pvnd_node_detach(node, 0);
    }
    feature_clear(FEATURE_FABRIC);
  });
}

// Group membership follows flows into the multicast database: a joined
// group is wanted by this port, pruned again when the last member leaves.
TEST_F(EtherNetns, GroupJoinAndLeaveReachTheMulticastDatabase) {
  in_ns([&] {
    feature_set(FEATURE_FABRIC);
    {
      State state(1 << 20, 64);
      ASSERT_NE(state.get()->fabric, nullptr);
      struct pvnd_dev *dev = device(state);
      ASSERT_NE(dev, nullptr);
      struct mdb *mdb = pvnd_ether_of(dev)->mdb;
      ASSERT_NE(mdb, nullptr);
      Recorder rec;
      struct pvnd_node *node = make_node(state.get(), &rec);
      ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
      struct pvnd_flow *a = make_flow(node, CLIENT, nullptr, nullptr, 0, 0);
      struct pvnd_flow *b = make_flow(node, CLIENT2, nullptr, nullptr, 0, 0);
      const u8 group[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
      const u8 *ports = nullptr;
      ASSERT_GE(mdb_prune(mdb, group, dev->mib.fabric_port), 0);
      EXPECT_EQ(mdb_lookup(mdb, group, &ports), 0);
      ASSERT_EQ(pvnd_flow_join_group(a, group), 0);
      ASSERT_EQ(pvnd_flow_join_group(b, group), 0);
      EXPECT_EQ(mdb_lookup(mdb, group, &ports), 1);
      pvnd_flow_leave_group(a, group);
      EXPECT_EQ(mdb_lookup(mdb, group, &ports), 1) << "another member still wants it";
      pvnd_flow_leave_group(b, nullptr);
      EXPECT_EQ(mdb_lookup(mdb, group, &ports), 0);
      // A group frame that nobody here wants is pruned on receipt.
      ASSERT_EQ(pvnd_flow_join_group(a, group), 0);
      Bytes frame = ether(Bytes(group, group + 6), mac(1), 0x0800, 40);
      frame[14] = 0x45;
      frame[30] = 239, frame[31] = 1, frame[32] = 2, frame[33] = 3;
      Bytes other = frame;
      other[5] = 0x09, other[33] = 9;
      receive(dev, state.pool(), other);
      EXPECT_EQ(mdb_lookup(mdb, other.data(), &ports), 0);
      EXPECT_EQ(mdb_lookup(mdb, group, &ports), 1);
      // The group's member gets its frame through the group record.
      size_t before = rec.seen.size();
      receive(dev, state.pool(), frame);
      EXPECT_EQ(rec.seen.size(), before + 1);
      EXPECT_EQ(pvnd_ether_group_add(nullptr, group), -1);
      // A node that wants all multicast clears this port's prunes while it
      // is attached.
      Recorder all;
      struct pvnd_node *promisc = make_node(state.get(), &all);
      promisc->mib.flags |= pvnNodePromisc;
      logged.clear();
      ASSERT_EQ(pvnd_node_attach(promisc, 0, dev), 0);
      EXPECT_TRUE(was_logged("Promiscuous multicast forwarding enabled on Ethernet device " + ifa_));
      EXPECT_EQ(pvnd_ether_of(dev)->promisc, 1u);
      EXPECT_EQ(mdb_lookup(mdb, other.data(), &ports), 1);
      // Tuning the flag of an attached node moves the device's count with
      // it, both ways.
      struct pvnd_node_mib tuned = {};
      pvnd_node_update(promisc, &tuned);
      EXPECT_EQ(pvnd_ether_of(dev)->promisc, 0u);
      tuned.flags = pvnNodePromisc;
      pvnd_node_update(promisc, &tuned);
      EXPECT_EQ(pvnd_ether_of(dev)->promisc, 1u);
      logged.clear();
      pvnd_node_detach(promisc, 0);
      EXPECT_TRUE(was_logged("Promiscuous multicast forwarding disabled on Ethernet device " + ifa_));
      EXPECT_EQ(pvnd_ether_of(dev)->promisc, 0u);
      // A node attached plain and tuned promiscuous leaves without a trace.
      tuned.flags = 0;
      pvnd_node_update(promisc, &tuned);
      ASSERT_EQ(pvnd_node_attach(promisc, 0, dev), 0);
      EXPECT_EQ(pvnd_ether_of(dev)->promisc, 0u);
      tuned.flags = pvnNodePromisc;
      pvnd_node_update(promisc, &tuned);
      EXPECT_EQ(pvnd_ether_of(dev)->promisc, 1u);
      pvnd_node_detach(promisc, 0);
      EXPECT_EQ(pvnd_ether_of(dev)->promisc, 0u);
      pvnd_node_detach(node, 0);
    }
    feature_clear(FEATURE_FABRIC);
  });
}

// Two daemon processes serve one veth in one fan-out group: the kernel
// spreads the peer's frames over both sockets, and the frames for a client
// whose MAC the second process learned by transmitting reach that process,
// through the fabric when the first one read them: each exactly once.
TEST_F(EtherNetns, TwoProcessesShareTheInterfaceThroughTheFabric) {
  in_ns([&] {
    feature_set(FEATURE_FABRIC);
    constexpr int K = 48;
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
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
        struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_ETHERNET, if_nametoindex(ifa_.c_str()));
        if (!dev || dev->mib.fabric_port != 1 || dev->mib.fabric_ports != 2 || !pvnd_ether_of(dev)->fdb)
          _exit(5);
        Recorder rec;
        struct pvnd_node *node = make_node(state.get(), &rec);
        pvnd_node_attach(node, 0, dev);
        struct pvnd_flow *flow = make_flow(node, CLIENT, nullptr, nullptr, 0, 2 << PVND_ETHER_SEGMENT_SHIFT);
        // Transmitting records the client's MAC as this process's.
        Bytes hello = ether(Bytes(6, 0xff), CLIENT, 0x88b5, 46);
        struct packet *p = packet_alloc_copy(state.pool(), hello.data(), static_cast<u32>(hello.size()));
        pvnd_flow_output(flow, 0, p);
        packet_free(p);
        if (fdb_lookup(pvnd_ether_of(dev)->fdb, CLIENT.data()) != 1 || write(ready[1], "r", 1) != 1)
          _exit(6);
        pump_until(state.get(), [&] { return rec.seen.size() >= K; }, 8000);
        pump_for(state.get(), 300);
        std::vector<int> times(K, 0);
        for (const Bytes &seen : rec.seen)
          if (seen.size() >= 14 + 28 + 2 && seen[23] == 17)
            times[seen[42] % K]++;
        for (int t : times)
          if (t != 1)
            rc = 7;
        if (rec.seen.size() != K)
          rc = 8;
        if (rc)
          fprintf(stderr, "second process: %zu frames delivered, %u read from the socket, %u from the fabric\n",
                  rec.seen.size(), pvnd_ether_of(dev)->esock.mib.packets_in.get(),
                  dev->mib.port.packets_fabric.get());
        pump_for(state.get(), 300);  // the buffers go home
      }
      _exit(rc);
    }
    {
      State state(1 << 20, 64);
      ASSERT_NE(state.get(), nullptr);
      ASSERT_NE(state.get()->fabric, nullptr);
      ASSERT_EQ(write(go[1], "g", 1), 1);
      ASSERT_TRUE(pump_until(state.get(), [&] { return fabric_count_peers(state.get()->fabric) == 1; }, 6000));
      struct pvnd_dev *dev = device(state);
      ASSERT_NE(dev, nullptr);
      EXPECT_EQ(dev->mib.fabric_ports, 2u);
      Recorder rec;
      struct pvnd_node *node = make_node(state.get(), &rec);
      ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
      ASSERT_NE(make_flow(node, CLIENT2, nullptr, nullptr, 0, 0), nullptr);
      char c;
      bool up = pump_until(
          state.get(),
          [&] {
            struct pollfd pfd = {ready[0], POLLIN, 0};
            return poll(&pfd, 1, 0) == 1;
          },
          6000);
      ASSERT_TRUE(up);
      ASSERT_EQ(read(ready[0], &c, 1), 1);
      int peer = peer_socket();
      ASSERT_GE(peer, 0);
      const Bytes me = mac(0x01);
      for (int i = 0; i < K; i++) {
        // UDP datagrams of distinct ports, so that the kernel's flow hash
        // spreads them over the two sockets.
        Bytes f = ether(CLIENT, me, 0x0800, 20 + 8 + 2);
        u8 *ip = f.data() + 14;
        ip[0] = 0x45;
        inet_store16(ip + 2, 30);
        ip[8] = 64;
        ip[9] = 17;
        memcpy(ip + 12, ipv4_addr("10.9.0.1").data(), 4);
        memcpy(ip + 16, ipv4_addr("10.9.0.50").data(), 4);
        inet_store16(ip + 10, static_cast<u16>(~inet_csum(0, ip, 20)));
        inet_store16(ip + 20, static_cast<u16>(20000 + i * 37));
        inet_store16(ip + 22, 9);
        inet_store16(ip + 24, 10);
        ip[28] = static_cast<u8>(i);
        ASSERT_EQ(send(peer, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
        if (i % 8 == 7)
          pump_for(state.get(), 20);
      }
      // The rings close as soon as the second process exits: their counts
      // are read while it runs.
      int status = -1;
      struct fabric_port_stats ring = {};
      size_t rings = 0;
      pump_until(
          state.get(),
          [&] {
            struct fabric_port_stats now = {};
            if (fabric_dump_ports(state.get()->fabric, &now, 1) == 1) {
              ring = now;
              rings = 1;
            }
            return waitpid(second, &status, WNOHANG) == second;
          },
          12000);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process status " << status;
      for (const Bytes &seen : rec.seen)
        EXPECT_NE(Bytes(seen.begin(), seen.begin() + 6), CLIENT) << "this process does not serve the client";
      // What this process read for the client went over the fabric.
      ASSERT_EQ(rings, 1u);
      EXPECT_GT(ring.tx_packets, 0u) << "the kernel gave this process none of the frames";
      EXPECT_LT(ring.tx_packets, static_cast<u32>(K)) << "nor the other one";
      // The device counts the bytes of the frames it handed over (whatever
      // else the peer's kernel sent comes along): each between a bare
      // header and a full frame.
      const u64 handed = dev->mib.port.packets_fabric.get();
      EXPECT_GT(handed, 0u);
      EXPECT_GE(dev->mib.port.bytes_fabric.get(), handed * 14);
      EXPECT_LE(dev->mib.port.bytes_fabric.get(), handed * 1518);
      EXPECT_EQ(fdb_lookup(pvnd_ether_of(dev)->fdb, CLIENT.data()), 1);
      close(peer);
      pvnd_node_detach(node, 0);
    }
    feature_clear(FEATURE_FABRIC);
  });
}

// The process that sends a frame: the owner of its buffer, else this one
// when it has a transmit queue, else the one of the source MAC's hash.
TEST_F(EtherNetns, TransmitRowsFollowBufferOwnerQueueAndHash) {
  in_ns([&] {
    State state;
    struct pvnd_dev *dev = device(state);
    ASSERT_NE(dev, nullptr);
    struct pvnd_ether *edev = pvnd_ether_of(dev);
    dev->mib.tx_queues = 2;
    edev->tx_recip = 0x80000000u;  // floor((2^32 - 1) / 2) + 1
    const Bytes src = {0x02, 0xab, 0xcd, 0xef, 0x12, 0x34};
    // The hash as written: both products' halves summed, folded to 16 bits.
    u64 a = 0x02abcdefull * 0x9E3779B9ull, b = 0x1234ull * 0x9E3779B9ull;
    u32 h = static_cast<u32>(a) + static_cast<u32>(a >> 32) + static_cast<u32>(b) + static_cast<u32>(b >> 32);
    h = (h ^ (h >> 16)) & 0xffff;
    EXPECT_EQ(pvnd_ether_mac_hash(src.data()), h);
    struct {
      u8 own;
      u16 origin;
      int row;
    } cases[] = {
        {3, 0, static_cast<int>(h % 2)},  // own buffer, no own queue: the hash's row
        {3, 2, 1},                        // a buffer of port 1 goes home
        {1, 2, -1},                       // ... unless it is this process's own
        {0, 0, -1},                       // a process with a queue sends itself
        {3, 7, static_cast<int>(h % 2)},  // an owner without a queue: the hash's row
    };
    Bytes frame = ether(Bytes(6, 0xff), src, 0x88b5, 40);
    for (const auto &c : cases) {
      dev->mib.fabric_port = c.own;
      struct packet *p = packet_alloc_copy(state.pool(), frame.data(), static_cast<u32>(frame.size()));
      p->origin = c.origin;
      EXPECT_EQ(pvnd_ether_tx_row(edev, p), c.row) << "own " << int(c.own) << " origin " << c.origin;
      p->origin = 0;
      packet_free(p);
    }
    dev->mib.fabric_port = 0;
    dev->mib.tx_queues = 1;
  });
}

// ---- AF_XDP ----

namespace {

// Whether this kernel and build can forward through AF_XDP sockets.
bool xsk_available() { return xsk_receive.insns && xsk_probe() > 0; }

// Buffers handed out by the daemon's shared buffer pool (the UMEM).
u32 buffers_used(const State &state) { return mempool_used(mempool_getbuffers(state.pool())); }

// The peer's own MAC address.
Bytes peer_mac(const std::string &in_b, const std::string &ifname) {
  std::string text = capture(in_b + "cat /sys/class/net/" + ifname + "/address");
  Bytes m;
  for (size_t i = 0; i + 1 < text.size() && m.size() < 6; i += 3)
    m.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return m;
}

bool is_echo_reply_from(const Bytes &f, const char *from) {
  return f.size() >= 14 + 28 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[34] == 0 &&
         Bytes(f.begin() + 26, f.begin() + 30) == ipv4_addr(from);
}

}  // namespace

// With the "xsk" feature the program steers the frames for the clients into
// the Rx ring, and what the device sends leaves through the Tx ring; without
// it the packet socket does both. Either way the peer's kernel resolves and
// pings the client (arping, ping) and answers the client's echo requests,
// and deleting the device gives every buffer back.
TEST_F(EtherNetns, FramesPassTheAfXdpRingsOrThePacketSocket) {
  if (geteuid() == 0 && !xsk_available())
    ADD_FAILURE() << "needs AF_XDP sockets from the kernel and the AF_XDP program (built with clang's eBPF target)";
  for (bool xsk : {true, false}) {
    SCOPED_TRACE(xsk ? "xsk on" : "xsk off");
    if (xsk && !xsk_available())
      continue;  // the packet socket is still checked
    in_ns([&] {
      if (xsk)
        feature_set(FEATURE_XSK);
      State state(1 << 20, 64);
      ASSERT_NE(state.get(), nullptr);
      ASSERT_EQ(feature_enabled(FEATURE_XSK) != 0, xsk);
      const u32 start = buffers_used(state);
      struct pvnd_dev *dev = device(state);
      ASSERT_NE(dev, nullptr);
      struct pvnd_ether *edev = pvnd_ether_of(dev);
      struct xsk *sock = pvnd_ether_xsk(edev);
      ASSERT_EQ(sock != nullptr, xsk);
      EXPECT_EQ(count_logged("XSK forwarding enabled on device " + ifa_), xsk ? 1u : 0u);
      if (xsk) {
        // The xdp socket object stands for the AF_XDP socket in the index.
        union pvnd_sockaddr addr = {};
        memcpy(&addr, xsk_getaddr(sock), sizeof(struct xsk_sockaddr));
        EXPECT_EQ(pvnd_table_find_socket(state.get()->table, &addr), &edev->xsock);
      }
      Recorder rec;
      rec.echo = true;
      struct pvnd_node *node = make_node(state.get(), &rec);
      ASSERT_EQ(pvnd_node_attach(node, 0, dev), 0);
      struct pvnd_flow *flow = make_flow(node, CLIENT, "10.9.0.50", nullptr, 0, PROXY);
      ASSERT_NE(flow, nullptr);
      const std::string client = mac_text(CLIENT);

      auto [rc, out] = run_pumping(state.get(), inb("arping -c 2 -w 4 -i " + ifb_ + " 10.9.0.50"));
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(lower(out).find(client), std::string::npos) << out;
      std::tie(rc, out) = run_pumping(state.get(), inb("ping -c 3 -W 2 10.9.0.50"));
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(capture(inb("ip neigh show 10.9.0.50 dev " + ifb_)).find(client), std::string::npos);

      // The client pings the peer.
      const Bytes peer = peer_mac("ip netns exec " + ns("b") + " ", ifb_);
      ASSERT_EQ(peer.size(), 6u);
      for (int i = 0; i < 3; i++) {
        Bytes request = echo_request(peer, CLIENT, "10.9.0.50", "10.9.0.1");
        struct packet *p = packet_alloc_copy(state.pool(), request.data(), static_cast<u32>(request.size()));
        ASSERT_NE(p, nullptr);
        pvnd_flow_output(flow, 0, p);
        packet_free(p);
      }
      auto replies = [&] {
        return std::count_if(rec.seen.begin(), rec.seen.end(), [](const Bytes &f) { return is_echo_reply_from(f, "10.9.0.1"); });
      };
      EXPECT_TRUE(pump_until(state.get(), [&] { return replies() >= 3; }, 4000)) << replies() << " replies";

      // 3 echo requests of the peer and 3 replies to the client came
      // through the Rx ring, and 2 ARP and 3 echo replies and 3 requests
      // left through the Tx ring; broadcasts stay with the packet socket.
      const u32 unicast_in = 6, out_frames = 8;
      if (xsk) {
        EXPECT_GE(edev->xsock.mib.packets_in.get(), unicast_in);
        EXPECT_GE(sock->rx_packets, unicast_in);
        EXPECT_GE(edev->xsock.mib.packets_out.get(), out_frames);
        EXPECT_GE(sock->tx_packets, out_frames);
        EXPECT_EQ(edev->esock.mib.packets_out.get(), 0u);
      } else {
        EXPECT_EQ(edev->xsock.mib.packets_in.get(), 0u);
        EXPECT_GE(edev->esock.mib.packets_in.get(), unicast_in);
        EXPECT_GE(edev->esock.mib.packets_out.get(), out_frames);
      }

      pvnd_node_detach(node, 0);
      pvnd_dev_release(dev);
      pump_for(state.get(), 50);
      EXPECT_EQ(buffers_used(state), start) << "buffers kept after the device went";
      if (xsk) {
        EXPECT_TRUE(list_isempty(&state.get()->xsks));
      }
    });
  }
}

// Through AF_XDP a frame's buffer goes to the kernel only when no other
// holder of the packet remains; a shared packet is sent from a copy and
// stays whole, as does a frame in another process's buffer, which the
// device copies into its own. Every frame reaches the peer.
TEST_F(EtherNetns, AfXdpOutputHandsOverOnlyUnsharedBuffers) {
  if (geteuid() == 0 && !xsk_available())
    GTEST_FAIL() << "needs AF_XDP sockets from the kernel and the AF_XDP program (built with clang's eBPF target)";
  in_ns([&] {
    feature_set(FEATURE_XSK);
    State state(1 << 20, 64);
    ASSERT_NE(state.get(), nullptr);
    struct pvnd_dev *dev = device(state);
    ASSERT_NE(dev, nullptr);
    struct xsk *sock = pvnd_ether_xsk(pvnd_ether_of(dev));
    ASSERT_NE(sock, nullptr);
    int peer = peer_socket();
    ASSERT_GE(peer, 0);
    const u32 start = buffers_used(state);
    struct {
      const char *what;
      bool shared;
      u16 origin;
      bool handed_over;  // the packet's buffer went to the kernel
      u32 ring_copies;   // copies that the socket made
    } cases[] = {
        {"own, unshared", false, 0, true, 0},
        {"own, shared", true, 0, false, 1},
        {"another process's buffer", false, 2, false, 0},
    };
    u8 n = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const Bytes src = mac(static_cast<u8>(0x70 + n++));
      Bytes frame = ether(Bytes(6, 0xff), src, 0x88b5, 60, 0x5a);
      struct packet *p = packet_alloc_copy(state.pool(), frame.data(), static_cast<u32>(frame.size()));
      ASSERT_NE(p, nullptr);
      p->origin = c.origin;
      if (c.shared)
        packet_retain(p);
      const u32 copies = sock->tx_copies, sent = sock->tx_packets;
      PVND_TAG(p)->step = PVND_ETHER_TX_TAG;
      EXPECT_EQ(pvnd_ether_transmit(dev, p, nullptr, nullptr), 0);
      EXPECT_EQ(sock->tx_packets, sent + 1);
      EXPECT_EQ(sock->tx_copies, copies + c.ring_copies);
      if (c.handed_over) {
        EXPECT_EQ(p->length, 0u);
      } else {
        ASSERT_EQ(p->length, frame.size());
        Bytes left(p->length);
        packet_read(p, 0, p->length, left.data());
        EXPECT_EQ(left, frame);
      }
      p->origin = 0;
      if (c.shared)
        packet_free(p);
      packet_free(p);
      pump_for(state.get(), 50);
      std::vector<Bytes> got = read_from(peer, src, 200);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], frame);
    }
    EXPECT_EQ(pvnd_ether_of(dev)->esock.mib.packets_out.get(), 0u);
    pump_for(state.get(), 50);
    EXPECT_EQ(buffers_used(state), start) << "the completion ring gave every buffer back";
    close(peer);
    pvnd_dev_release(dev);
  });
}

// One device per interface: an Ethernet device and a UDP/IP device would
// share the interface's AF_XDP socket and their socket objects would have
// equal addresses, so the second is refused and the first keeps its entries.
TEST_F(EtherNetns, SecondDeviceOnTheInterfaceIsRefused) {
  if (geteuid() == 0 && !xsk_available())
    GTEST_FAIL() << "needs AF_XDP sockets from the kernel and the AF_XDP program (built with clang's eBPF target)";
  in_ns([&] {
    feature_set(FEATURE_XSK);
    State state(1 << 20, 64);
    ASSERT_NE(state.get(), nullptr);
    const u32 ifindex = if_nametoindex(ifa_.c_str());
    for (auto [first, second] : {std::pair<u8, u8>{PVND_ENCAP_ETHERNET, PVND_ENCAP_IP},
                                 std::pair<u8, u8>{PVND_ENCAP_IP, PVND_ENCAP_ETHERNET}}) {
      SCOPED_TRACE(std::string(pvnd_encap_name(first)) + " first");
      struct pvnd_dev *dev = pvnd_dev_create(state.get(), first, ifindex);
      ASSERT_NE(dev, nullptr) << strerror(errno);
      ASSERT_NE(dev->mib.port.type.get() & PVND_PORT_XSK, 0);
      struct xsk *sock = xsk_first(&state.get()->xsks);
      ASSERT_NE(sock, nullptr);
      union pvnd_sockaddr addr = {};
      memcpy(&addr, xsk_getaddr(sock), sizeof(struct xsk_sockaddr));
      struct pvnd_sock *indexed = pvnd_table_find_socket(state.get()->table, &addr);
      ASSERT_NE(indexed, nullptr);
      logged.clear();
      errno = 0;
      EXPECT_EQ(pvnd_dev_create(state.get(), second, ifindex), nullptr);
      EXPECT_EQ(errno, EEXIST);
      EXPECT_EQ(count_logged("Failed to create device: File exists"), 1u);
      EXPECT_EQ(pvnd_table_find_device(state.get()->table, ifindex), dev);
      EXPECT_EQ(pvnd_table_find_socket(state.get()->table, &addr), indexed);
      EXPECT_EQ(indexed->device, dev);
      pvnd_dev_release(dev);
      EXPECT_TRUE(list_isempty(&state.get()->xsks));
    }
  });
}

// A full-MAC route (Radio and Service members) in the real portvaned: its
// EAPOL packet socket on the radio's BSS interface, with the filter that
// tcpdump compiles for EtherType 0x888E, carries the stations' EAPOL
// frames from the air to the route's EAPOL port and the authenticator's
// frames back; frames of other types, frames that the host sends out of the
// interface (its own stack, or a bridge flooding a wired host's frame with
// a station's address) and frames to other destinations are not taken. The
// flow is handed to the WLAN driver (the radio's XDP entry then drops the
// station's frames in the kernel) and the no-offload flag takes it back.
#include "tests/utility/offload_fixture.h"

#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/packet_diag.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "packet.h"
#include "daemon/nodes/route.h"

using namespace offload_test;

namespace {

// The classic BPF programs of the packet sockets bound to ifindex in the
// calling thread's namespace, as the kernel reports them (sock_diag).
std::vector<std::vector<struct sock_filter>> packet_filters(u32 ifindex) {
  std::vector<std::vector<struct sock_filter>> out;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0)
    return out;
  struct {
    struct nlmsghdr h;
    struct packet_diag_req r;
  } req = {};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = AF_PACKET;
  req.r.pdiag_show = PACKET_SHOW_INFO | PACKET_SHOW_FILTER;
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool done = send(fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req);
  std::vector<char> buf(1 << 16);
  for (int reads = 0; !done && reads < 1000; reads++) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0)
      break;
    for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf.data()); NLMSG_OK(h, static_cast<u32>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct packet_diag_msg)))
        continue;
      int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(struct packet_diag_msg)));
      auto *a = reinterpret_cast<struct nlattr *>(static_cast<char *>(NLMSG_DATA(h)) +
                                                  NLMSG_ALIGN(sizeof(struct packet_diag_msg)));
      bool here = false;
      std::vector<struct sock_filter> program;
      for (; left >= static_cast<int>(sizeof *a) && a->nla_len >= sizeof *a && a->nla_len <= left;
           left -= NLA_ALIGN(a->nla_len), a = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(a) +
                                                                                 NLA_ALIGN(a->nla_len))) {
        const char *value = reinterpret_cast<const char *>(a) + NLA_HDRLEN;
        const size_t size = a->nla_len - NLA_HDRLEN;
        if (a->nla_type == PACKET_DIAG_INFO && size >= sizeof(struct packet_diag_info)) {
          struct packet_diag_info info;
          memcpy(&info, value, sizeof info);
          here = info.pdi_index == ifindex;
        } else if (a->nla_type == PACKET_DIAG_FILTER) {
          program.resize(size / sizeof(struct sock_filter));
          memcpy(program.data(), value, program.size() * sizeof(struct sock_filter));
        }
      }
      if (here)
        out.push_back(program);
    }
  }
  close(fd);
  return out;
}

const Bytes BSS(lmac_test::BSSID, lmac_test::BSSID + 6);
const Bytes STA(lmac_test::STA, lmac_test::STA + 6);
constexpr u16 NO_OFFLOAD = 0x4000;

struct Heard {
  std::vector<Bytes> outputs;
  std::vector<u8> ports;
};

const struct pvnc_callbacks recorder = [] {
  struct pvnc_callbacks cb = {};
  cb.output = [](void *u, u32, const struct pvnd_fid *, u8 port, u8, struct packet *p) {
    auto *heard = static_cast<Heard *>(u);
    Bytes b(p->length);
    packet_read(p, 0, p->length, b.data());
    heard->outputs.push_back(std::move(b));
    heard->ports.push_back(port);
  };
  return cb;
}();

// Frames by scapy, one hex line each: EAPOL-Start and an EAPOL-Key frame of
// the station to its BSS, the same to the PAE group, an EAPOL frame to some
// other station, an ARP request and an IP datagram of the station.
std::vector<Bytes> scapy_frames() {
  std::string script =
      "from scapy.layers.l2 import Ether, ARP\n"
      "from scapy.layers.eap import EAPOL\n"
      "from scapy.layers.inet import IP, UDP\n"
      "from scapy.packet import Raw\n"
      "sta, bss = '02:00:5e:00:00:42', '02:00:5e:00:00:01'\n"
      "fs = [Ether(src=sta, dst=bss) / EAPOL(version=2, type=1),\n"
      "      Ether(src=sta, dst=bss) / EAPOL(version=2, type=3) / Raw(bytes(range(95))),\n"
      "      Ether(src=sta, dst='01:80:c2:00:00:03') / EAPOL(version=1, type=1),\n"
      "      Ether(src=sta, dst='02:00:5e:77:77:77') / EAPOL(version=2, type=1),\n"
      "      Ether(src=sta, dst='ff:ff:ff:ff:ff:ff') / ARP(hwsrc=sta, psrc='10.1.1.2', pdst='10.1.1.1'),\n"
      "      Ether(src=sta, dst=bss) / IP(src='10.1.1.2', dst='10.1.1.1') / UDP(dport=9) / Raw(b'x' * 20)]\n"
      "for f in fs:\n"
      "    print(bytes(f).hex())\n";
  std::string path = "/tmp/pvfullmac-" + std::to_string(getpid()) + ".py";
  FILE *f = fopen(path.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  std::vector<Bytes> out;
  std::istringstream in(capture("/usr/bin/python3 " + path));
  std::string hex;
  while (in >> hex)
    out.push_back(lmac_test::unhex(hex));
  unlink(path.c_str());
  return out;
}

class FullMacOffload : public OffloadFixture {
 protected:
  // The BSS interface in a bridge with the veth wb, whose peer wh in B is
  // a wired host; the bridge forwards the PAE group address too.
  void extra_setup() override {
    ASSERT_EQ(run(in(ns_m, "ip link add br0 type bridge && ip link set pvb0 master br0 && "
                           "echo 8 > /sys/class/net/br0/bridge/group_fwd_mask && "
                           "ip link add wb type veth peer name wh netns " + ns_b + " && ip link set wb master br0 && "
                           "ip link set wb up && ip link set pvb0 up && ip link set br0 up")),
              0);
    ASSERT_EQ(run(in(ns_b, "ip link set wh up")), 0);
    // The Ethernet device's veth et0; its peer et0p in the bridge or not.
    ASSERT_EQ(run(in(ns_m, "ip link add et0 type veth peer name et0p && ip link set et0 up && ip link set et0p up" +
                               std::string(ether_bridged ? " && ip link set et0p master br0" : ""))),
              0);
  }

  void TearDown() override {
    pvnc_free(listener);
    listener = nullptr;
    if (bss_tap >= 0)
      close(bss_tap);
    OffloadFixture::TearDown();
    if (pool)
      mempool_delete(pool);
  }

  // The radio device, the Radio and Service nodes, the route; the flow.
  void build() {
    {
      // The BSS interface's own descriptor: what it reads is what the
      // host sends out of it, what it writes arrives from the radio.
      InNamespace there(ns_m);
      bss_tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      struct ifreq ifr = {};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      strcpy(ifr.ifr_name, "pvb0");
      ASSERT_TRUE(bss_tap >= 0 && ioctl(bss_tap, TUNSETIFF, &ifr) == 0) << strerror(errno);
      // Buffers that hold the largest injected packet in one.
      static constexpr struct packet_pool_config big = {8192, 64, 16, 64, 0, 0};
      pool = packet_pool_new(&big);
      listener = pvnc_new(daemon.socket.c_str(), &recorder, pool, &heard);
      ASSERT_NE(listener, nullptr);
    }
    add_device(if_mon, PVND_ENCAP_RADIOTAP);
    ASSERT_TRUE(server.wait_sessions(1));
    radio = add_radio();
    u32 if_et0 = 0;
    if (with_ether) {
      InNamespace there(ns_m);
      if_et0 = if_nametoindex("et0");
    }
    if (with_ether)
      add_device(if_et0, PVND_ENCAP_ETHERNET);
    struct pvnd_node_mib s = {};
    s.type = PVND_NODE_SERVICE;
    memcpy(s.bssid, BSS.data(), 6);
    ASSERT_EQ(pvnc_add_node(client, &s, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    service = s.index.get();
    std::vector<struct pvnd_chain_link> links = {link(0, 0, radio, 0), link(radio, 1, service, 0),
                                                 link(service, 1, 0, 1), link(service, 2, 0, 2)};
    if (eapol_link)
      links.push_back(link(service, 3, 0, 3));
    struct pvnd_node_mib r = {};
    r.type = PVND_NODE_ROUTE;
    r.ifindexes[1].set(if_et0);
    ASSERT_EQ(pvnc_add_node(client, &r, links.data(), static_cast<u32>(links.size())), 0)
        << strerror(errno) << daemon.log_text();
    route = r.index.get();
    if (eapol_link) {
      ASSERT_EQ(pvnc_join_output(listener, route, 3), 0) << strerror(errno);
    }
    struct pvnd_flow_mib f = {};
    f.node = r.index;
    memcpy(f.pvnClientMAC, STA.data(), 6);
    ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
    fid = f.fid;
    snprintf(fid_text, sizeof fid_text, PVND_FID_FMT, PVND_FID_ARGS(fid));
  }

  // Output notifications of the route that arrive within the wait.
  void listen(int timeout_ms) {
    wait_until(
        [&] {
          struct pollfd pfd = {pvnc_fd(listener), POLLIN, 0};
          for (int i = 0; i < 1000 && poll(&pfd, 1, 0) > 0; i++)
            if (pvnc_process(listener) < 0)
              break;
          return false;
        },
        timeout_ms);
  }

  // Frames that the daemon sends out of the BSS interface within the
  // wait, EAPOL only.
  std::vector<Bytes> sent_eapol(int timeout_ms) {
    std::vector<Bytes> out;
    wait_until(
        [&] {
          u8 buffer[4096];
          for (int i = 0; i < 100; i++) {
            ssize_t n = read(bss_tap, buffer, sizeof buffer);
            if (n <= 0)
              break;
            if (n >= 14 && buffer[12] == 0x88 && buffer[13] == 0x8e)
              out.emplace_back(buffer, buffer + n);
          }
          return false;
        },
        timeout_ms);
    return out;
  }

  // A frame into the route's EAPOL port (the daemon's buffers hold 2048
  // bytes: a longer frame is a fragmented packet there).
  void inject(const Bytes &frame) {
    struct packet *p = lmac_test::packet_of(pool, frame);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->fragcount, 1);
    EXPECT_GE(pvnc_inject_input(client, route, &fid, 3, PVND_ENCAP_ETHERNET, p), 0) << strerror(errno);
    packet_free(p);
  }

  void tune_flags(u16 flags) {
    struct pvnd_flow_mib f = {};
    ASSERT_EQ(pvnc_get_flow(client, &fid, &f), 0) << strerror(errno);
    f.flags.set(flags);
    ASSERT_EQ(pvnc_tune_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
  }

  Bytes up_key() const {
    Bytes k = BSS;
    k.insert(k.end(), STA.begin(), STA.end());
    return k;
  }
  Bytes radio_entry() const {
    for (const Entry &e : bpftool_dump("/sys/fs/bpf/radio_to_udpip"))
      if (e.key == up_key())
        return e.value;
    return {};
  }

  bool eapol_link = true;     // the Service node's port 3 linked to route port 3
  bool with_ether = false;    // an Ethernet device on et0 behind route port 1
  bool ether_bridged = true;  // et0's peer in the BSS interface's bridge
  u32 radio = 0, service = 0, route = 0;
  struct pvnd_fid fid = {};
  char fid_text[32] = {};
  int bss_tap = -1;
  struct mempool *pool = nullptr;
  struct pvnc_client *listener = nullptr;
  Heard heard;
};

// The filter: tcpdump's program for 'ether proto 0x888e', except that it
// accepts the whole frame; and the daemon's socket on the interface runs it.
TEST_F(FullMacOffload, FilterIsTcpdumpsForTheEapolType) {
  if (run("which tcpdump") != 0)
    GTEST_FAIL() << "needs tcpdump";
  std::string text = capture("tcpdump -i lo -dd 'ether proto 0x888e' 2>/dev/null");
  std::vector<std::vector<unsigned long>> program;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long code, jt, jf, k;
    if (sscanf(line.c_str(), " { %lx, %lu, %lu, %lx }", &code, &jt, &jf, &k) == 4)
      program.push_back({code, jt, jf, k});
  }
  ASSERT_EQ(program.size(), PVND_ROUTE_EAPOL_FILTER_LENGTH) << text;
  for (u32 i = 0; i < PVND_ROUTE_EAPOL_FILTER_LENGTH; i++) {
    SCOPED_TRACE(i);
    const struct sock_filter &ours = pvnd_route_eapol_filter[i];
    EXPECT_EQ(ours.code, program[i][0]);
    EXPECT_EQ(ours.jt, program[i][1]);
    EXPECT_EQ(ours.jf, program[i][2]);
    if (i == 2)
      EXPECT_EQ(ours.k, 0xffffffffu) << "accepts the whole frame";
    else
      EXPECT_EQ(ours.k, program[i][3]);
  }

  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_TRUE(daemon.log_has("Created EAPOL socket on interface pvb0")) << daemon.log_text();
  // The kernel's own report of the packet sockets on the interface (its
  // socket diagnostics, not a tool's text): one runs the program.
  std::vector<struct sock_filter> want(PVND_ROUTE_EAPOL_FILTER_LENGTH);
  for (u32 i = 0; i < PVND_ROUTE_EAPOL_FILTER_LENGTH; i++)
    want[i] = {static_cast<u16>(program[i][0]), static_cast<u8>(program[i][1]), static_cast<u8>(program[i][2]),
               i == 2 ? 0xffffffffu : static_cast<u32>(program[i][3])};
  std::vector<std::vector<struct sock_filter>> filters;
  {
    InNamespace in_m(ns_m);
    ASSERT_TRUE(in_m.ok);
    const u32 ifindex = if_nametoindex("pvb0");
    ASSERT_NE(ifindex, 0u);
    filters = packet_filters(ifindex);
  }
  ASSERT_FALSE(filters.empty()) << "the kernel reports no packet socket on pvb0";
  auto same = [&](const std::vector<struct sock_filter> &f) {
    return f.size() == want.size() && std::equal(f.begin(), f.end(), want.begin(), [](const auto &x, const auto &y) {
             return x.code == y.code && x.jt == y.jt && x.jf == y.jf && x.k == y.k;
           });
  };
  EXPECT_TRUE(std::any_of(filters.begin(), filters.end(), same))
      << filters.size() << " packet sockets on pvb0, none with the EAPOL program";
}

TEST_F(FullMacOffload, EapolFromTheRadioReachesTheRoutePortAndBack) {
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_TRUE(daemon.log_has("Created EAPOL socket on interface pvb0")) << daemon.log_text();
  ASSERT_TRUE(daemon.log_has("Selecting full-MAC offload for flow " + std::string(fid_text))) << daemon.log_text();
  ASSERT_TRUE(daemon.log_has("Flow " + std::string(fid_text) + " offloaded to WLAN driver")) << daemon.log_text();
  // The radio's frames of the station are dropped in the kernel: an
  // all-zero entry under its key.
  EXPECT_EQ(radio_entry(), Bytes(76, 0));

  // From the radio: the EAPOL frames to the BSS and to the PAE group reach
  // the route's EAPOL port as they came; the rest does not.
  std::vector<Bytes> frames = scapy_frames();
  ASSERT_EQ(frames.size(), 6u);
  for (const Bytes &f : frames)
    ASSERT_EQ(write(bss_tap, f.data(), f.size()), static_cast<ssize_t>(f.size())) << strerror(errno);
  listen(1000);
  ASSERT_EQ(heard.outputs.size(), 3u) << daemon.log_text();
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(heard.ports[i], 3);
    EXPECT_EQ(xdptest::hex(heard.outputs[i]), xdptest::hex(frames[i]));
  }
  struct pvnd_flow_mib flow = {};
  ASSERT_EQ(pvnc_get_flow(client, &fid, &flow), 0);
  EXPECT_EQ(flow.ports[3].packets_out.get(), 3u);

  // What the host sends out of the interface is not the station's, even
  // with its address: the host's own stack (scapy's sendp) and the bridge
  // flooding a wired host's frame out of the BSS interface.
  heard.outputs.clear();
  ASSERT_EQ(run(in(ns_m, "/usr/bin/python3 -c \"from scapy.all import *; "
                         "sendp(Ether(src=\\\"02:00:5e:00:00:42\\\", dst=\\\"01:80:c2:00:00:03\\\") / "
                         "EAPOL(version=2, type=1), iface=\\\"pvb0\\\", verbose=0)\"")),
            0);
  ASSERT_EQ(run(in(ns_b, "/usr/bin/python3 -c \"from scapy.all import *; "
                         "sendp([Ether(src=\\\"02:00:5e:00:00:42\\\", dst=d) / EAPOL(version=2, type=1) "
                         "for d in (\\\"01:80:c2:00:00:03\\\", \\\"02:00:5e:00:00:01\\\")], iface=\\\"wh\\\", "
                         "verbose=0)\"")),
            0);
  // Both reached the BSS interface's wire (its descriptor reads them).
  std::vector<Bytes> out = sent_eapol(1000);
  EXPECT_GE(out.size(), 2u);
  listen(500);
  EXPECT_TRUE(heard.outputs.empty()) << heard.outputs.size();

  // To the radio: a one-fragment EAPOL frame entering the EAPOL port leaves
  // on the interface as it is; a fragmented one is dropped.
  Bytes key = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x42, 0x02, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x88, 0x8e,
               0x02, 0x03, 0x00, 0x05, 0x02, 0x00, 0x8a, 0x00, 0x10};
  ASSERT_NO_FATAL_FAILURE(inject(key));
  out = sent_eapol(1000);
  ASSERT_EQ(out.size(), 1u) << daemon.log_text();
  EXPECT_EQ(xdptest::hex(out[0]), xdptest::hex(key));
  Bytes big = key;
  big.resize(3000, 0x5a);
  ASSERT_NO_FATAL_FAILURE(inject(big));
  EXPECT_TRUE(daemon.wait_log("Dropping fragmented EAPOL packet 3000 bytes")) << daemon.log_text();
  EXPECT_TRUE(sent_eapol(500).empty());

  // The no-offload flag takes the flow back: the radio's entry goes.
  ASSERT_NO_FATAL_FAILURE(tune_flags(NO_OFFLOAD));
  EXPECT_TRUE(radio_entry().empty());
  ASSERT_NO_FATAL_FAILURE(tune_flags(0));
  EXPECT_EQ(daemon.log_count("Flow " + std::string(fid_text) + " offloaded to WLAN driver"), 2u);
  EXPECT_EQ(radio_entry(), Bytes(76, 0));
}

// The driver's station counters (the simulated peer reports 10 frames and
// 5000000000 bytes received, 11 frames and 4242 bytes sent) less what
// passed the daemon reach the flow as offloaded traffic.
TEST_F(FullMacOffload, DriverCountersReachTheFlow) {
  ASSERT_NO_FATAL_FAILURE(build());
  struct dot11_hmac_mib hmac;
  ASSERT_EQ(pvnc_get_hmac(client, service, &hmac), 0);
  hmac.flags &= static_cast<u8>(~DOT11_HMAC_RSN);
  ASSERT_EQ(pvnc_tune_hmac(client, service, &hmac), 0) << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(associate());
  usleep(200 * 1000);
  struct pvnd_flow_mib f = {};
  ASSERT_EQ(pvnc_get_flow(client, &fid, &f), 0);
  // On the radio's port every frame counts once: those the daemon saw
  // (the station's requests and their answers) and the driver's rest; the
  // driver's octets count 8 bytes more per frame, and a poll's difference
  // is 32 bits wide.
  const struct pvnd_port_mib &radio_port = f.ports[0];
  EXPECT_EQ(radio_port.packets_in.get(), 10u);
  EXPECT_EQ(radio_port.packets_out.get(), 11u);
  EXPECT_GT(radio_port.packets_offload.get(), 0u);
  EXPECT_LT(radio_port.packets_offload.get(), 10u);
  EXPECT_EQ(radio_port.bytes_in.get(), static_cast<u32>(5000000000ull + 8 * 10));
  EXPECT_EQ(radio_port.bytes_out.get(), 4242u + 8 * 11);
  // The offloaded frames left on the Ethernet side (the daemon's own went
  // to the management port).
  EXPECT_EQ(f.ports[1].packets_out.get(), radio_port.packets_offload.get());
}

// With an Ethernet device on the station side, the flow goes to the WLAN
// driver only when the radio's interface and the veth's peer are ports of
// one bridge (the kernel then carries the station's traffic).
class FullMacEthernet : public FullMacOffload, public ::testing::WithParamInterface<bool> {
 protected:
  FullMacEthernet() {
    with_ether = true;
    ether_bridged = GetParam();
  }
};

TEST_P(FullMacEthernet, SelectionFollowsTheBridge) {
  ASSERT_NO_FATAL_FAILURE(build());
  const std::string disabled =
      "Disabling full-MAC offload for flow " + std::string(fid_text) + " since interfaces pvb0 and et0 are not bridged";
  EXPECT_EQ(daemon.log_has(disabled), !GetParam()) << daemon.log_text();
  EXPECT_EQ(daemon.log_has("Selecting full-MAC offload for flow " + std::string(fid_text)), GetParam());
  EXPECT_EQ(daemon.log_has("Flow " + std::string(fid_text) + " offloaded to WLAN driver"), GetParam());
  EXPECT_EQ(radio_entry().empty(), !GetParam());
  struct pvnd_flow_mib flow = {};
  ASSERT_EQ(pvnc_get_flow(client, &fid, &flow), 0);
  EXPECT_EQ((flow.ports[1].type.get() & 0x40) != 0, GetParam()) << "the Ethernet port";
  // Unbridged, tuning decides again, as unbridged.
  size_t before = daemon.log_count(disabled);
  ASSERT_NO_FATAL_FAILURE(tune_flags(0));
  EXPECT_EQ(daemon.log_count(disabled), GetParam() ? 0u : before + 1);
}

INSTANTIATE_TEST_SUITE_P(Bridge, FullMacEthernet, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Bridged" : "NotBridged"; });

// A chain whose Service node's EAPOL port is not linked to the route is no
// full-MAC chain: no socket, no offload.
TEST_F(FullMacOffload, ChainWithoutEapolPortIsNotOffloaded) {
  eapol_link = false;
  ASSERT_NO_FATAL_FAILURE(build());
  EXPECT_FALSE(daemon.log_has("Created EAPOL socket")) << daemon.log_text();
  EXPECT_FALSE(daemon.log_has("Selecting full-MAC offload")) << daemon.log_text();
  EXPECT_TRUE(radio_entry().empty());
  EXPECT_EQ(capture(in(ns_m, "ss -0 -b 2>/dev/null")).find("*:pvb0"), std::string::npos);
}

// Without the radio's XDP entry the station's frames would still reach
// the daemon: a daemon without XDP flow maps keeps the flow, and says why.
class FullMacWithoutXdp : public FullMacOffload {
 protected:
  FullMacWithoutXdp() { daemon_args = {"-ddd", "--xdp-flows=0"}; }
};

TEST_F(FullMacWithoutXdp, FlowStaysInTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(build());
  ASSERT_TRUE(daemon.log_has("Selecting full-MAC offload for flow " + std::string(fid_text))) << daemon.log_text();
  EXPECT_TRUE(daemon.log_has("Failed to install XDP flow: ")) << daemon.log_text();
  EXPECT_FALSE(daemon.log_has("offloaded to WLAN driver")) << daemon.log_text();
  struct pvnd_flow_mib flow = {};
  ASSERT_EQ(pvnc_get_flow(client, &fid, &flow), 0);
  for (unsigned p = 0; p < PVND_NODE_PORTS; p++)
    EXPECT_EQ(flow.ports[p].type.get() & 0x40, 0) << p;
  // Its EAPOL frames to the radio go the ordinary way, not out of the
  // route's packet socket.
  ASSERT_NO_FATAL_FAILURE(inject(Bytes(3000, 0x5a)));
  EXPECT_FALSE(daemon.wait_log("Dropping fragmented EAPOL packet", 500));
}

}  // namespace

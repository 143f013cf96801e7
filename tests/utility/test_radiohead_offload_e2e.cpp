// A radio-head route (Radio and Tunnel members) in the real portvaned with
// the XDP fast path: the flow's two entries are installed once the tunnel
// peer's port is known and its next hop resolves, the kernel then carries
// the station's data between the Radiotap tap and the veth without the
// daemon, the entries are what bpftool reads from the pinned maps, their
// counters reach Get-Flow (a wrap past 2^32 counted once), and the
// no-offload flag takes the flow back into the daemon and out again; over
// an IPv4 and an IPv6 tunnel (MTU less 28 and 48).
#include "tests/utility/offload_fixture.h"

#include <netinet/udp.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <cstdio>

#include "tests/wlan/dissect.h"
#include "xdp/kprog.h"
#include "xdp/xdp_flow.h"

using namespace offload_test;

namespace {

const Bytes BSS(lmac_test::BSSID, lmac_test::BSSID + 6);
const Bytes STA(lmac_test::STA, lmac_test::STA + 6);
// The flow flag that turns offload off.
constexpr u16 NO_OFFLOAD = 0x4000;
const Bytes DEST = {0x02, 0x00, 0x5e, 0xbb, 0x00, 0x09};
// The tunnel's addresses over IPv6 (the fixture's MB and B over IPv4).
const char *const MB6 = "fd00:237::fe";
const char *const B6 = "fd00:237::1";

// A socket address of either family from its text.
union pvnd_sockaddr address_of(const char *text, u16 port) {
  union pvnd_sockaddr a = {};
  if (strchr(text, ':')) {
    a.sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6.sin6_addr);
    a.sin6.sin6_port = htons(port);
  } else {
    a = sockaddr_of(text, port);
  }
  return a;
}
socklen_t length_of(const union pvnd_sockaddr &a) {
  return a.sa.sa_family == AF_INET6 ? sizeof a.sin6 : sizeof a.sin;
}

void put(Bytes &b, const Bytes &p) { b.insert(b.end(), p.begin(), p.end()); }

// The station's data frame to the distribution system, n payload bytes.
Bytes uplink(size_t n, u8 fill) {
  Bytes f = {0x08, 0x01, 0x3a, 0x01};
  put(f, BSS);
  put(f, STA);
  put(f, DEST);
  f.insert(f.end(), {0x10, 0x00, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0xb5});
  f.insert(f.end(), n, fill);
  return f;
}
// A data frame from the distribution system as the tunnel peer sends it:
// address 1 is the client half of the flow id.
Bytes downlink(const struct pvnd_fid &fid, size_t n, u8 fill) {
  Bytes f = {0x08, 0x02, 0x00, 0x00};
  f.insert(f.end(), fid.bytes + 6, fid.bytes + 12);
  put(f, BSS);
  put(f, DEST);
  f.insert(f.end(), {0x20, 0x00, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0xb5});
  f.insert(f.end(), n, fill);
  return f;
}

// The parameter: the tap's program in generic mode, and the tunnel's
// family. A program of the test's own held there in generic mode makes the
// native attachment fail, and the daemon's program takes its place in
// generic mode.
struct Mode {
  bool generic;
  bool v6;
};

class RadioHeadOffload : public OffloadFixture, public ::testing::WithParamInterface<Mode> {
 protected:
  // The tunnel's two ends; the IPv6 ones get their addresses before the
  // daemon starts.
  virtual Mode mode() const { return GetParam(); }
  bool v6() const { return mode().v6; }
  const char *local() const { return v6() ? MB6 : MB; }
  const char *remote() const { return v6() ? B6 : B; }
  void extra_setup() override {
    if (!v6())
      return;
    ASSERT_EQ(run(in(ns_b, "sysctl -qw net.ipv6.conf.vb.disable_ipv6=0 && ip addr add " + std::string(B6) +
                               "/64 dev vb nodad")),
              0);
    ASSERT_EQ(run(in(ns_m, "sysctl -qw net.ipv6.conf.mb.disable_ipv6=0 && ip addr add " + std::string(MB6) +
                               "/64 dev mb nodad")),
              0);
  }

  void TearDown() override {
    if (held >= 0)
      close(held);
    OffloadFixture::TearDown();
  }

  void hold_generic() {
    // r0 = XDP_PASS; exit
    static const struct kprog_insn pass[] = {{0xb7, 0x00, 0, 2}, {0x95, 0x00, 0, 0}};
    held = kprog_prog_load(KPROG_PROG_XDP, pass, 2, "GPL", nullptr, 0, 0);
    ASSERT_GE(held, 0) << strerror(errno);
    InNamespace there(ns_m);
    ASSERT_EQ(kprog_xdp_attach(if_mon, held, KPROG_XDP_SKB_MODE), 0) << strerror(errno);
  }

  // The devices, nodes and route; the flow added.
  void build(bool generic, const Bytes &client_mac = STA) {
    if (generic) {
      ASSERT_NO_FATAL_FAILURE(hold_generic());
    }
    add_device(if_mon, PVND_ENCAP_RADIOTAP);
    ASSERT_TRUE(server.wait_sessions(1));
    add_device(if_mb, PVND_ENCAP_IP);
    struct pvnd_sock_mib sock = {};
    sock.addr = address_of(local(), LOCAL_PORT);
    sock.proto = PVND_PROTO_DOT11_UDP;
    sock.ifindex.set(if_mb);
    ASSERT_EQ(pvnc_add_socket(client, &sock), 0) << strerror(errno) << daemon.log_text();
    radio = add_radio();
    struct pvnd_node_mib t = {};
    t.type = PVND_NODE_TUNNEL;
    t.peer = address_of(remote(), PEER_PORT);
    t.ifindexes[0].set(if_mb);
    ASSERT_EQ(pvnc_add_node(client, &t, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    const std::vector<struct pvnd_chain_link> links = {link(0, 0, radio, 0), link(radio, 1, t.index.get(), 1),
                                                       link(t.index.get(), 0, 0, 1)};
    struct pvnd_node_mib r = {};
    r.type = PVND_NODE_ROUTE;
    ASSERT_EQ(pvnc_add_node(client, &r, links.data(), static_cast<u32>(links.size())), 0)
        << strerror(errno) << daemon.log_text();
    route = r.index.get();
    struct pvnd_flow_mib f = {};
    f.node = r.index;
    memcpy(f.pvnClientMAC, client_mac.data(), 6);
    ASSERT_EQ(pvnc_add_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
    fid = f.fid;
    snprintf(fid_text, sizeof fid_text, PVND_FID_FMT, PVND_FID_ARGS(fid));

    peer = socket_in(ns_b, v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    const union pvnd_sockaddr b = address_of(remote(), PEER_PORT);
    ASSERT_EQ(bind(peer, &b.sa, length_of(b)), 0) << strerror(errno);
    if (v6()) {
      // The fast path sends UDP checksum 0 over IPv6 too, which a tunnel
      // end (like the daemon's own sockets) accepts.
      int one = 1;
      ASSERT_EQ(setsockopt(peer, IPPROTO_UDP, UDP_NO_CHECK6_RX, &one, sizeof one), 0) << strerror(errno);
    }
  }

  void peer_send(const Bytes &payload) {
    const union pvnd_sockaddr a = address_of(local(), LOCAL_PORT);
    ASSERT_EQ(sendto(peer, payload.data(), payload.size(), 0, &a.sa, length_of(a)),
              static_cast<ssize_t>(payload.size()))
        << strerror(errno);
  }
  // The next datagram at the peer within the wait, or empty.
  Bytes peer_receive(int timeout_ms = 2000) {
    struct pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
      return {};
    u8 buffer[4096];
    ssize_t n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
  }
  // The next data frame at the peer within the wait, or empty.
  Bytes peer_data(int timeout_ms = 2000) {
    for (int i = 0; i < 50; i++) {
      Bytes d = peer_receive(timeout_ms);
      if (d.empty() || (d[0] & 0x0c) == 0x08)
        return d;
    }
    return {};
  }
  // Downlink frames on the tap within the wait, with a 10-byte Radiotap
  // header and the station as address 1.
  Bytes tap_downlink(int timeout_ms = 2000) {
    return air_frame(
        [](const Bytes &b) {
          size_t rt = b.size() >= 4 ? static_cast<size_t>(b[2] | b[3] << 8) : 0;
          return b.size() >= rt + 24 && b[rt] == 0x08 && b[rt + 1] == 0x02 &&
                 Bytes(b.begin() + static_cast<long>(rt) + 4, b.begin() + static_cast<long>(rt) + 10) == STA;
        },
        timeout_ms);
  }

  // The tunnel peer plays the station's remote MAC: it answers the
  // authentication and association requests that the low MAC passes up
  // the tunnel (its first frames also teach the flow the peer's port).
  void answer_requests(u16 assoc_status = 0) {
    bool auth = false, assoc = false;
    for (int i = 0; i < 40 && !(auth && assoc); i++) {
      Bytes d = peer_receive(500);
      if (d.size() < 24)
        continue;
      u8 subtype = d[0] & 0xf0;
      Bytes f;
      if ((d[0] & 0x0c) != 0 || (subtype != 0xb0 && subtype != 0x00))
        continue;
      f = {static_cast<u8>(subtype == 0xb0 ? 0xb0 : 0x10), 0x00, 0x00, 0x00};
      f.insert(f.end(), d.begin() + 10, d.begin() + 16);  // the station as the tunnel names it
      put(f, BSS);
      put(f, BSS);
      f.insert(f.end(), {0x00, 0x00});
      if (subtype == 0xb0)
        f.insert(f.end(), {0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
      else if (assoc_status == 0)
        f.insert(f.end(), {0x21, 0x04, 0x00, 0x00, 0x01, 0xc0, 0x01, 0x04, 0x82, 0x84, 0x8b, 0x96});
      else
        f.insert(f.end(), {0x21, 0x04, static_cast<u8>(assoc_status), static_cast<u8>(assoc_status >> 8), 0, 0});
      ASSERT_NO_FATAL_FAILURE(peer_send(f));
      (subtype == 0xb0 ? auth : assoc) = true;
    }
    ASSERT_TRUE(auth && assoc) << daemon.log_text();
  }

  // The route flow's record; Get-Flow polls the offload counters first
  // when more than 100 ms passed since the last poll.
  struct pvnd_flow_mib get_flow() {
    usleep(150 * 1000);
    struct pvnd_flow_mib f = {};
    EXPECT_EQ(pvnc_get_flow(client, &fid, &f), 0) << strerror(errno);
    return f;
  }
  void tune_flags(u16 flags) {
    struct pvnd_flow_mib f = get_flow();
    f.flags.set(flags);
    ASSERT_EQ(pvnc_tune_flow(client, &f), 0) << strerror(errno) << daemon.log_text();
  }

  // The entry under key in a pinned flow map, by bpftool; empty when none.
  static Bytes entry(const std::string &map, const Bytes &key) {
    for (const Entry &e : bpftool_dump("/sys/fs/bpf/" + map))
      if (e.key == key)
        return e.value;
    return {};
  }
  // The device map key that holds an interface, by bpftool; -1 when none.
  static int device_key(u32 ifindex) {
    for (const Entry &e : bpftool_dump("/sys/fs/bpf/devices"))
      if (e.key.size() == 4 && e.value.size() == 4 && memcmp(e.value.data(), &ifindex, 4) == 0)
        return static_cast<int>(e.key[0] | e.key[1] << 8);
    return -1;
  }
  Bytes up_key() const {
    Bytes k = BSS;
    put(k, STA);
    return k;
  }
  Bytes down_key() const {
    Bytes k(fid.bytes + 6, fid.bytes + 12);
    put(k, BSS);
    return k;
  }

  u32 radio = 0, route = 0;
  struct pvnd_fid fid = {};
  char fid_text[32] = {};
  int peer = -1;
  int held = -1;
};

// Counters of an entry value.
u32 counter(const Bytes &value, size_t offset) {
  if (value.size() < offset + 4)
    return ~0u;  // no entry
  u32 v = 0;
  memcpy(&v, value.data() + offset, 4);
  return v;
}

TEST_P(RadioHeadOffload, KernelCarriesTheFlowAndItsCountersReachTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(build(GetParam().generic));
  const std::string tap_mode = capture(in(ns_m, "ip -d link show dev mon0 2>/dev/null | grep -o \" xdp[a-z]* \"| tr -d \" \""));
  printf("XDP on the tap: %s\n", tap_mode.c_str());
  if (GetParam().generic) {
    EXPECT_EQ(tap_mode, "xdpgeneric");
  }
  ASSERT_TRUE(daemon.wait_log("Selecting radio head offload for flow " + std::string(fid_text)))
      << daemon.log_text();
  // The tunnel peer's port is unknown yet: nothing installed.
  usleep(1200 * 1000);
  EXPECT_FALSE(daemon.log_has("offloaded to XDP fast-path")) << daemon.log_text();
  EXPECT_TRUE(entry("radio_to_udpip", up_key()).empty());

  ASSERT_NO_FATAL_FAILURE(associate());
  // The peer's answers teach the flow its port; a data frame from it
  // reaches the station through the daemon. The next hop resolves once the
  // kernel knows it.
  ASSERT_NO_FATAL_FAILURE(answer_requests());
  ASSERT_NO_FATAL_FAILURE(peer_send(downlink(fid, 20, 0x11)));
  EXPECT_FALSE(tap_downlink().empty()) << daemon.log_text();
  ASSERT_EQ(run(in(ns_m, std::string(v6() ? "ping -6" : "ping") + " -c1 -W2 " + remote())), 0);
  ASSERT_TRUE(daemon.wait_log("Flow " + std::string(fid_text) + " offloaded to XDP fast-path", 4000))
      << daemon.log_text();
  EXPECT_TRUE(daemon.log_has("Installing XDP entry for flow " + std::string(fid_text) +
                             " with key 02:00:5e:00:00:42 on device mon0"));
  EXPECT_TRUE(daemon.log_has("Installing XDP entry for flow " + std::string(fid_text) +
                             " with key 02:00:5e:00:00:42 on device mb"));

  // The entries as bpftool reads them from the pinned maps, byte for byte.
  struct pvnd_dev_mib mb = {};
  ASSERT_EQ(pvnc_get_device(client, if_mb, &mb), 0);
  int mb_key = device_key(if_mb), mon_key = device_key(if_mon);
  ASSERT_GE(mb_key, 0);
  ASSERT_GE(mon_key, 0);
  struct xdp_flow up = {}, down = {};
  memcpy(up.mac, fid.bytes + 6, 6);
  memcpy(up.shost, mac_mb.data(), 6);
  memcpy(up.dhost, mac_vb.data(), 6);
  const int family = v6() ? AF_INET6 : AF_INET;
  up.type = htons(v6() ? 0x86dd : 0x0800);
  up.sport = htons(LOCAL_PORT);
  up.dport = htons(PEER_PORT);
  up.mtu = static_cast<u16>(mb.port.mtu.get() - (v6() ? 48 : 28));
  up.device = static_cast<u16>(mb_key);
  inet_pton(family, local(), up.saddr);
  inet_pton(family, remote(), up.daddr);
  memcpy(down.mac, STA.data(), 6);
  memcpy(down.shost, mac_vb.data(), 6);
  memcpy(down.dhost, mac_mb.data(), 6);
  down.type = up.type;
  down.sport = htons(PEER_PORT);
  down.dport = htons(LOCAL_PORT);
  down.mtu = up.mtu;
  down.device = static_cast<u16>(mon_key);
  inet_pton(family, remote(), down.saddr);
  inet_pton(family, local(), down.daddr);
  auto bytes = [](const struct xdp_flow &v) {
    return Bytes(reinterpret_cast<const u8 *>(&v), reinterpret_cast<const u8 *>(&v) + sizeof v);
  };
  EXPECT_EQ(xdptest::hex(entry("radio_to_udpip", up_key())), xdptest::hex(bytes(up)));
  EXPECT_EQ(xdptest::hex(entry("udpip_to_radio", down_key())), xdptest::hex(bytes(down)));
  // The counts start when the daemon's own frames to the peer are over.
  for (int i = 0; i < 30 && !peer_receive(500).empty(); i++) {
  }
  struct pvnd_flow_mib before = get_flow();
  EXPECT_EQ(before.ports[0].type.get() & 0x20, 0x20);
  EXPECT_EQ(before.ports[1].type.get() & 0x20, 0x20);

  // Up: frames written into the tap leave the veth as UDP, as tshark in
  // the peer namespace sees them.
  const std::string pcap = dir.path + "/peer.pcap";
  pid_t shark = fork();
  if (shark == 0) {
    // Data frames only (frame control 0x08): the filter's byte offset
    // counts from the IPv6 header, whose upper layer it cannot index.
    const char *filter = v6() ? "ip6 and udp and ip6[48] == 0x08" : "udp and udp[8] == 0x08";
    execlp("ip", "ip", "netns", "exec", ns_b.c_str(), "tshark", "-q", "-i", "vb", "-f", filter, "-c", "3", "-a",
           "duration:20", "-w", pcap.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(shark, 0);
  // tshark is capturing once its file exists.
  ASSERT_TRUE(wait_until([&] { return access(pcap.c_str(), F_OK) == 0; }, 15000));
  usleep(300 * 1000);
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 3; i++) {
    sent.push_back(uplink(40 + i, static_cast<u8>(0x40 + i)));
    ASSERT_NO_FATAL_FAILURE(on_air(sent.back()));
  }
  for (size_t i = 0; i < 3; i++)
    EXPECT_FALSE(peer_data().empty()) << i;
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return waitpid(shark, &status, WNOHANG) == shark; }, 20000));
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  {
    auto packets = dissect::parse_pdml(
        capture("tshark -n -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -r '" + pcap + "' -T pdml 2>/dev/null"));
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < packets.size(); i++) {
      SCOPED_TRACE(i);
      const auto &p = packets[i];
      EXPECT_EQ(p.show("eth.src"), capture("ip netns exec " + ns_m + " cat /sys/class/net/mb/address"));
      EXPECT_EQ(p.show("eth.dst"), capture("ip netns exec " + ns_b + " cat /sys/class/net/vb/address"));
      EXPECT_EQ(p.show("udp.srcport"), std::to_string(LOCAL_PORT));
      EXPECT_EQ(p.show("udp.dstport"), std::to_string(PEER_PORT));
      const size_t dot11 = sent[i].size();
      if (v6()) {
        EXPECT_EQ(p.show("ipv6.src"), MB6);
        EXPECT_EQ(p.show("ipv6.dst"), B6);
        EXPECT_EQ(p.show("ipv6.plen"), std::to_string(8 + dot11));
        EXPECT_EQ(p.show("udp.checksum"), "0x0000") << "no UDP checksum from the fast path";
      } else {
        EXPECT_EQ(p.show("ip.src"), MB);
        EXPECT_EQ(p.show("ip.dst"), B);
        EXPECT_EQ(p.show("ip.checksum.status"), "1") << "IPv4 checksum";
        EXPECT_EQ(p.show("ip.len"), std::to_string(20 + 8 + dot11));
      }
      EXPECT_EQ(p.show("udp.length"), std::to_string(8 + dot11));
      const auto *payload = p.find("data.data");
      if (payload) {
        Bytes want = sent[i];
        want[2] = want[3] = 0;
        memcpy(&want[10], fid.bytes + 6, 6);
        std::string got = payload->value;
        EXPECT_EQ(got, xdptest::hex(want));
      }
      auto complaints = p.complaints();
      // tshark calls a zero UDP checksum over IPv6 illegal; that is the
      // tunnel's zero-checksum mode, nothing else may be wrong.
      if (v6())
        std::erase_if(complaints, [](const std::string &c) { return c.find("checksum") != std::string::npos; });
      EXPECT_TRUE(complaints.empty()) << complaints[0];
    }
  }

  // Down: the peer's datagrams reach the tap behind a 10-byte Radiotap
  // header, the station as address 1.
  for (size_t i = 0; i < 2; i++) {
    Bytes frame = downlink(fid, 30 + i, static_cast<u8>(0x70 + i));
    ASSERT_NO_FATAL_FAILURE(peer_send(frame));
    Bytes got = tap_downlink();
    ASSERT_FALSE(got.empty()) << i;
    Bytes want = {0, 0, 10, 0, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00};
    put(want, frame);
    memcpy(&want[14], STA.data(), 6);
    EXPECT_EQ(xdptest::hex(got), xdptest::hex(want));
  }

  // Get-Flow counts what the kernel forwarded: the entries' counters.
  Bytes up_now = entry("radio_to_udpip", up_key()), down_now = entry("udpip_to_radio", down_key());
  ASSERT_EQ(up_now.size(), 76u);
  ASSERT_EQ(down_now.size(), 76u);
  EXPECT_EQ(counter(up_now, 64), 3u);
  EXPECT_EQ(counter(down_now, 64), 2u);
  struct pvnd_flow_mib after = get_flow();
  EXPECT_EQ(after.ports[0].packets_offload.get() - before.ports[0].packets_offload.get(), 3u);
  EXPECT_EQ(after.ports[0].packets_in.get() - before.ports[0].packets_in.get(), 3u);
  EXPECT_EQ(after.ports[0].bytes_offload.get() - before.ports[0].bytes_offload.get(), counter(up_now, 68));
  EXPECT_EQ(after.ports[1].packets_out.get() - before.ports[1].packets_out.get(), 3u);
  EXPECT_EQ(after.ports[1].bytes_out.get() - before.ports[1].bytes_out.get(), counter(up_now, 72));
  EXPECT_EQ(after.ports[1].packets_offload.get() - before.ports[1].packets_offload.get(), 2u);
  EXPECT_EQ(after.ports[0].packets_out.get() - before.ports[0].packets_out.get(), 2u);
  EXPECT_EQ(after.ports[0].bytes_out.get() - before.ports[0].bytes_out.get(), counter(down_now, 72));
  // ... and so do the route node's and the devices' port records.
  struct pvnd_dev_mib mon = {};
  ASSERT_EQ(pvnc_get_device(client, if_mon, &mon), 0);
  EXPECT_GE(mon.port.packets_offload.get(), 3u);

  // A counter that wraps past 2^32 is counted once: the input byte counter
  // set just below the wrap, then taken past it by one frame.
  int map = kprog_obj_get("/sys/fs/bpf/radio_to_udpip");
  ASSERT_GE(map, 0) << strerror(errno);
  struct xdp_flow value = {};
  ASSERT_EQ(xdp_map_lookup(map, up_key().data(), &value), 0);
  const u32 near = 0xffffffe0u;
  const u64 base = after.ports[0].bytes_in.get() - value.input;  // what the entry had not yet counted
  value.input = near;
  ASSERT_EQ(xdp_map_update(map, up_key().data(), &value), 0);
  struct pvnd_flow_mib set = get_flow();
  EXPECT_EQ(set.ports[0].bytes_in.get(), base + near);
  const Bytes big = uplink(100, 0x55);
  ASSERT_NO_FATAL_FAILURE(on_air(big));
  EXPECT_FALSE(peer_data().empty());
  ASSERT_EQ(xdp_map_lookup(map, up_key().data(), &value), 0);
  const u32 frame_in = 8 + static_cast<u32>(big.size()) + 14;
  EXPECT_EQ(value.input, static_cast<u32>(near + frame_in)) << "wrapped";
  struct pvnd_flow_mib wrapped = get_flow();
  EXPECT_EQ(wrapped.ports[0].bytes_in.get(), base + near + frame_in);
  close(map);

  // The no-offload flag removes both entries; the flow goes on in the
  // daemon, which now carries the station's frame to the peer itself.
  ASSERT_NO_FATAL_FAILURE(tune_flags(NO_OFFLOAD));
  EXPECT_TRUE(entry("radio_to_udpip", up_key()).empty());
  EXPECT_TRUE(entry("udpip_to_radio", down_key()).empty());
  EXPECT_TRUE(daemon.log_has("Uninstalling XDP entry for flow " + std::string(fid_text) +
                             " with key 02:00:5e:00:00:42"));
  struct pvnd_flow_mib off = get_flow();
  EXPECT_EQ(off.ports[0].type.get() & 0x30, 0);
  EXPECT_EQ(off.ports[1].type.get() & 0x30, 0);
  ASSERT_NO_FATAL_FAILURE(on_air(uplink(44, 0x66)));
  Bytes carried = peer_data();
  ASSERT_FALSE(carried.empty()) << daemon.log_text();
  EXPECT_EQ(Bytes(carried.begin() + 10, carried.begin() + 16), Bytes(fid.bytes + 6, fid.bytes + 12));
  struct pvnd_flow_mib user = get_flow();
  EXPECT_EQ(user.ports[0].packets_in.get(), off.ports[0].packets_in.get() + 1);
  EXPECT_EQ(user.ports[0].packets_offload.get(), off.ports[0].packets_offload.get());

  // Cleared and tuned again, the flow is offloaded anew; the new entries
  // count from zero and each frame is counted once.
  ASSERT_NO_FATAL_FAILURE(tune_flags(0));
  ASSERT_TRUE(daemon.wait_count("Flow " + std::string(fid_text) + " offloaded to XDP fast-path", 2)) << daemon.log_text();
  EXPECT_EQ(daemon.log_count("Selecting radio head offload for flow " + std::string(fid_text)), 2u);
  EXPECT_EQ(counter(entry("radio_to_udpip", up_key()), 64), 0u);
  ASSERT_NO_FATAL_FAILURE(on_air(uplink(44, 0x77)));
  EXPECT_FALSE(peer_data().empty());
  struct pvnd_flow_mib again = get_flow();
  EXPECT_EQ(again.ports[0].packets_in.get(), user.ports[0].packets_in.get() + 1);
  EXPECT_EQ(again.ports[0].packets_offload.get(), user.ports[0].packets_offload.get() + 1);

  // Removing the flow removes its entries.
  struct pvnd_flow_mib removed;
  ASSERT_EQ(pvnc_remove_flow(client, &fid, &removed), 0) << strerror(errno);
  EXPECT_TRUE(bpftool_dump("/sys/fs/bpf/radio_to_udpip").empty());
  EXPECT_TRUE(bpftool_dump("/sys/fs/bpf/udpip_to_radio").empty());
}

// Selection without traffic: the tap's mode does not matter.
class RadioHeadSelection : public RadioHeadOffload {
 protected:
  Mode mode() const override { return {false, false}; }
};

// A flow of a group client address stays in the daemon.
TEST_F(RadioHeadSelection, GroupClientIsNotOffloaded) {
  ASSERT_NO_FATAL_FAILURE(build(false, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07}));
  usleep(300 * 1000);
  EXPECT_FALSE(daemon.log_has("Selecting radio head offload")) << daemon.log_text();
  EXPECT_TRUE(bpftool_dump("/sys/fs/bpf/radio_to_udpip").empty());
}

// What one frame of the station drew: every datagram at the tunnel peer
// and every frame on the air within the wait, without the Radiotap header
// and with what differs between two runs of one path zeroed (Duration,
// which only the fast path zeroes, and the sequence number that the
// daemon counts on with each frame it sends).
struct Drawn {
  std::vector<Bytes> peer, air;
};
Bytes comparable(Bytes f) {
  if (f.size() >= 4)
    f[2] = f[3] = 0;
  if (f.size() >= 24 && (f[0] & 0x0c) == 0)
    f[22] = f[23] = 0;
  return f;
}
std::string text_of(const std::vector<Bytes> &frames) {
  std::string s;
  for (const Bytes &f : frames)
    s += xdptest::hex(f) + "\n";
  return s;
}

// The station's frames through the offloaded flow and through the daemon's
// own path (the same flow with offload off): the tunnel peer receives the
// same bytes and the air carries the same answers, row by row; a station
// that left (its Disassociation) loses the fast path, so its next data
// frame reaches the peer through neither and draws a Deauthentication in
// both, and gets the fast path back with its next association.
class RadioHeadStation : public RadioHeadOffload {
 protected:
  Mode mode() const override { return {false, false}; }

  // The station's data frame to the distribution system: frame control,
  // what follows address 3 and the sequence control (QoS Control, HT
  // Control), then the payload behind LLC/SNAP of the EtherType.
  static Bytes station_frame(u8 fc0, u8 fc1, const Bytes &extra, u16 ethertype, const Bytes &payload) {
    Bytes f = {fc0, fc1, 0x3a, 0x01};
    put(f, BSS);
    put(f, STA);
    put(f, DEST);
    f.insert(f.end(), {0x20, 0x01});
    put(f, extra);
    if (fc0 == 0x48 || fc0 == 0xc8)
      return f;
    f.insert(f.end(), {0xaa, 0xaa, 0x03, 0, 0, 0, static_cast<u8>(ethertype >> 8), static_cast<u8>(ethertype)});
    put(f, payload);
    return f;
  }

  // Everything the peer and the air got until both were quiet for 400 ms.
  Drawn gather() {
    Drawn d;
    for (int i = 0; i < 40; i++) {
      bool any = false;
      for (Bytes b = peer_receive(0); !b.empty() && d.peer.size() < 20; b = peer_receive(0)) {
        d.peer.push_back(comparable(b));
        any = true;
      }
      u8 buffer[4096];
      for (ssize_t n = read(tap, buffer, sizeof buffer); n > 4 && d.air.size() < 20;
           n = read(tap, buffer, sizeof buffer)) {
        const size_t rt = static_cast<size_t>(buffer[2] | buffer[3] << 8);
        if (static_cast<size_t>(n) > rt)
          d.air.push_back(comparable(Bytes(buffer + rt, buffer + n)));
        any = true;
      }
      if (!any && i > 0) {
        struct pollfd p[2] = {{peer, POLLIN, 0}, {tap, POLLIN, 0}};
        if (poll(p, 2, 400) == 0)
          break;
      } else {
        usleep(20 * 1000);
      }
    }
    return d;
  }
  Drawn send(const Bytes &frame) {
    (void)gather();
    EXPECT_NO_FATAL_FAILURE(on_air(frame));
    return gather();
  }

  // The table, in order; the station is associated at the start and
  // again at the end. With the flow offloaded the fast path must be seen
  // carrying what it may carry.
  std::vector<Drawn> run_table(bool offloaded) {
    std::vector<Drawn> rows;
    const Bytes htc = {0x03, 0x00, 0x00, 0x00};
    auto fill = [](size_t n, u8 b) { return Bytes(n, b); };
    const std::vector<Bytes> associated = {
        station_frame(0x08, 0x01, {}, 0x88b5, fill(40, 0x41)),                        // plain data
        station_frame(0x88, 0x01, {0x05, 0x00}, 0x88b5, fill(41, 0x42)),              // QoS data
        station_frame(0x88, 0x81, cat2({0x06, 0x00}, htc), 0x88b5, fill(42, 0x43)),   // QoS data, HT Control
        station_frame(0x08, 0x11, {}, 0x88b5, fill(43, 0x44)),                        // power management
        station_frame(0x88, 0x91, cat2({0x01, 0x00}, htc), 0x88b5, fill(44, 0x45)),   // both
        station_frame(0x08, 0x81, {}, 0x88b5, fill(45, 0x46)),                        // Order bit, no QoS
        station_frame(0x48, 0x11, {}, 0, {}),                                         // null data
        station_frame(0xc8, 0x01, {0x00, 0x00}, 0, {}),                               // QoS null data
        station_frame(0x08, 0x01, {}, 0x888e, {0x01, 0x01, 0x00, 0x00}),              // EAPOL-Start
    };
    for (const Bytes &f : associated)
      rows.push_back(send(f));
    // Seven frames went by the fast path (the two null frames are the daemon's).
    if (offloaded) {
      EXPECT_EQ(counter(entry("radio_to_udpip", up_key()), 64), 7u) << daemon.log_text();
    } else {
      EXPECT_TRUE(entry("radio_to_udpip", up_key()).empty());
    }
    // The station leaves; its entries go with it.
    rows.push_back(send(lmac_test::scapy_frames("requests")["disassoc"]));
    EXPECT_TRUE(entry("radio_to_udpip", up_key()).empty()) << "a departed station keeps its uplink entry";
    EXPECT_TRUE(entry("udpip_to_radio", down_key()).empty()) << "a departed station keeps its downlink entry";
    const Bytes departed = station_frame(0x08, 0x01, {}, 0x88b5, fill(46, 0x47));
    rows.push_back(send(departed));
    // Back again: the low MAC answers the requests itself, and the peer's
    // answers end their retransmission up the tunnel.
    const size_t installed = daemon.log_count("Flow " + std::string(fid_text) + " offloaded to XDP fast-path");
    EXPECT_NO_FATAL_FAILURE(associate());
    EXPECT_NO_FATAL_FAILURE(answer_requests());
    (void)gather();
    if (offloaded) {
      EXPECT_TRUE(daemon.wait_count("Flow " + std::string(fid_text) + " offloaded to XDP fast-path", installed + 1))
          << daemon.log_text();
    }
    rows.push_back(send(station_frame(0x88, 0x01, {0x03, 0x00}, 0x88b5, fill(47, 0x48))));
    if (offloaded) {
      EXPECT_EQ(counter(entry("radio_to_udpip", up_key()), 64), 1u) << "the fast path after re-association";
    } else {
      EXPECT_TRUE(entry("radio_to_udpip", up_key()).empty());
    }
    return rows;
  }
  static Bytes cat2(Bytes a, const Bytes &b) {
    put(a, b);
    return a;
  }
};

TEST_F(RadioHeadStation, SameFramesAndAnswersThroughTheFastPathAndTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(build(false));
  ASSERT_NO_FATAL_FAILURE(associate());
  ASSERT_NO_FATAL_FAILURE(answer_requests());
  ASSERT_NO_FATAL_FAILURE(peer_send(downlink(fid, 20, 0x11)));
  EXPECT_FALSE(tap_downlink().empty()) << daemon.log_text();
  ASSERT_EQ(run(in(ns_m, "ping -c1 -W2 " + std::string(B))), 0);
  ASSERT_TRUE(daemon.wait_log("Flow " + std::string(fid_text) + " offloaded to XDP fast-path", 4000))
      << daemon.log_text();

  const std::vector<Drawn> fast = run_table(true);
  ASSERT_NO_FATAL_FAILURE(tune_flags(NO_OFFLOAD));
  EXPECT_TRUE(entry("radio_to_udpip", up_key()).empty());
  const std::vector<Drawn> own = run_table(false);
  ASSERT_EQ(fast.size(), own.size());
  const char *const names[] = {"plain",   "QoS",      "QoS HT Control", "power management", "QoS HT Control PM",
                               "Order",   "null",     "QoS null",       "EAPOL",            "Disassociation",
                               "departed", "re-associated"};
  ASSERT_EQ(fast.size(), std::size(names));
  for (size_t i = 0; i < fast.size(); i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(text_of(fast[i].peer), text_of(own[i].peer)) << "at the tunnel peer";
    EXPECT_EQ(text_of(fast[i].air), text_of(own[i].air)) << "on the air";
  }
  // What each row must have drawn in both.
  for (const std::vector<Drawn> *rows : {&fast, &own}) {
    SCOPED_TRACE(rows == &fast ? "offloaded" : "offload off");
    for (size_t i = 0; i < 6; i++) {
      SCOPED_TRACE(names[i]);
      ASSERT_EQ((*rows)[i].peer.size(), 1u);
      const Bytes &got = (*rows)[i].peer[0];
      EXPECT_EQ(got[1] & 0x10, 0) << "power-management bit";
      EXPECT_EQ(Bytes(got.begin() + 10, got.begin() + 16), Bytes(fid.bytes + 6, fid.bytes + 12));
    }
    // The HT Control field and the Order bit are gone; the Order bit of a
    // non-QoS frame stays.
    EXPECT_EQ((*rows)[2].peer[0][1], 0x01);
    EXPECT_EQ(Bytes((*rows)[2].peer[0].begin() + 26, (*rows)[2].peer[0].begin() + 29), (Bytes{0xaa, 0xaa, 0x03}));
    EXPECT_EQ((*rows)[4].peer[0][1], 0x01);
    EXPECT_EQ((*rows)[5].peer[0][1], 0x81);
    EXPECT_TRUE((*rows)[6].peer.empty());
    EXPECT_TRUE((*rows)[7].peer.empty());
    EXPECT_EQ((*rows)[8].peer.size(), 1u) << "EAPOL";
    const Drawn &departed = (*rows)[10];
    EXPECT_TRUE(departed.peer.empty()) << text_of(departed.peer);
    ASSERT_EQ(departed.air.size(), 1u) << text_of(departed.air);
    EXPECT_EQ(departed.air[0][0], 0xc0) << "a Deauthentication";
    EXPECT_EQ(Bytes(departed.air[0].begin() + 4, departed.air[0].begin() + 10), STA);
    EXPECT_EQ((*rows)[11].peer.size(), 1u) << "after re-association";
  }
}

// Every way a station leaves the associated state takes its flow off the
// fast path in both directions, and its next association puts it back:
// its own Deauthentication, the remote MAC's Disassociation or
// Deauthentication through the tunnel, and the low MAC's own decision when
// the remote MAC refuses an association that the low MAC had answered for
// it. Departed, its data frame reaches the peer by no path and draws a
// Deauthentication, and the peer's data frame for it reaches no air.
TEST_F(RadioHeadStation, EveryDepartureTakesTheFastPathAway) {
  ASSERT_NO_FATAL_FAILURE(build(false));
  ASSERT_NO_FATAL_FAILURE(associate());
  ASSERT_NO_FATAL_FAILURE(answer_requests());
  ASSERT_NO_FATAL_FAILURE(peer_send(downlink(fid, 20, 0x11)));
  EXPECT_FALSE(tap_downlink().empty()) << daemon.log_text();
  ASSERT_EQ(run(in(ns_m, "ping -c1 -W2 " + std::string(B))), 0);
  const std::string offloaded = "Flow " + std::string(fid_text) + " offloaded to XDP fast-path";
  ASSERT_TRUE(daemon.wait_log(offloaded, 4000)) << daemon.log_text();

  // A management frame of the remote MAC to the station, reason 3.
  auto remote = [&](u8 subtype) {
    Bytes f = {subtype, 0x00, 0x00, 0x00};
    f.insert(f.end(), fid.bytes + 6, fid.bytes + 12);
    put(f, BSS);
    put(f, BSS);
    f.insert(f.end(), {0x00, 0x00, 0x03, 0x00});
    return f;
  };
  struct {
    const char *name;
    std::function<void()> depart;
  } departures[] = {
      {"its Deauthentication", [&] { EXPECT_NO_FATAL_FAILURE(on_air(lmac_test::scapy_frames("requests")["deauth"])); }},
      {"the remote Disassociation", [&] { EXPECT_NO_FATAL_FAILURE(peer_send(remote(0xa0))); }},
      {"the remote Deauthentication", [&] { EXPECT_NO_FATAL_FAILURE(peer_send(remote(0xc0))); }},
      {"a refused association",
       [&] {
         EXPECT_NO_FATAL_FAILURE(associate());
         EXPECT_NO_FATAL_FAILURE(answer_requests(17));
         EXPECT_TRUE(daemon.wait_log("due to remote Assoc-Resp failure with status 17")) << daemon.log_text();
       }},
  };
  for (const auto &d : departures) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(counter(entry("radio_to_udpip", up_key()), 64), 0u) << "installed before the departure";
    ASSERT_FALSE(entry("udpip_to_radio", down_key()).empty());
    d.depart();
    (void)gather();
    EXPECT_TRUE(entry("radio_to_udpip", up_key()).empty());
    EXPECT_TRUE(entry("udpip_to_radio", down_key()).empty());
    Drawn up = send(station_frame(0x08, 0x01, {}, 0x88b5, Bytes(40, 0x51)));
    EXPECT_TRUE(up.peer.empty()) << text_of(up.peer);
    ASSERT_EQ(up.air.size(), 1u) << text_of(up.air);
    EXPECT_EQ(up.air[0][0], 0xc0) << "a Deauthentication";
    ASSERT_NO_FATAL_FAILURE(peer_send(downlink(fid, 30, 0x52)));
    EXPECT_TRUE(tap_downlink(800).empty()) << "the peer's frame reached the departed station";

    // Back again; the new entries count from zero.
    const size_t installed = daemon.log_count(offloaded);
    ASSERT_NO_FATAL_FAILURE(associate());
    ASSERT_NO_FATAL_FAILURE(answer_requests());
    ASSERT_TRUE(daemon.wait_count(offloaded, installed + 1, 15000)) << daemon.log_text();
    (void)gather();
    Drawn again = send(station_frame(0x08, 0x01, {}, 0x88b5, Bytes(40, 0x53)));
    EXPECT_EQ(again.peer.size(), 1u);
    EXPECT_TRUE(again.air.empty()) << text_of(again.air);
    EXPECT_EQ(counter(entry("radio_to_udpip", up_key()), 64), 1u) << "by the fast path";
    ASSERT_NO_FATAL_FAILURE(peer_send(downlink(fid, 30, 0x54)));
    EXPECT_FALSE(tap_downlink().empty());
    EXPECT_EQ(counter(entry("udpip_to_radio", down_key()), 64), 1u) << "by the fast path";
    // The next round starts from fresh entries.
    ASSERT_NO_FATAL_FAILURE(tune_flags(NO_OFFLOAD));
    ASSERT_NO_FATAL_FAILURE(tune_flags(0));
    ASSERT_TRUE(daemon.wait_count(offloaded, installed + 2, 15000)) << daemon.log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(TapMode, RadioHeadOffload,
                         ::testing::Values(Mode{false, false}, Mode{true, false}, Mode{false, true}),
                         [](const auto &info) {
                           return std::string(info.param.generic ? "Generic" : "Default") +
                                  (info.param.v6 ? "IPv6" : "");
                         });

}  // namespace

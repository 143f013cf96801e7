// A station on the native 802.11/UDP tunnel and a kernel peer behind a
// Service node and a VXLAN node of the real portvaned: namespace A holds
// the station's UDP endpoint, M the daemon, B a kernel VXLAN device. The
// test plays the manager (Associate, keys). A route flow takes its id from
// its route port 0 member, so each direction has a route of its own:
// - station to peer: Tunnel -> Service -> VXLAN. The station's frames carry
//   that route flow's id as addresses 1 and 2, as the native tunnel's rule
//   requires (the daemon puts the station's own address back in address 2
//   before the Service node sees the frame, so CCMP frames are sealed, by
//   OpenSSL, with that address).
// - peer to station: VXLAN -> Service -> Tunnel. A VXLAN frame names its
//   flow by outer source and inner source MAC, and member flows take the
//   route flow's client, so the peer answers with the station's MAC as the
//   inner source: the reverse route's Service flow is then the station's.
// Open and CCMP frames pass both ways unchanged (a replay and an
// unprotected frame on the RSN BSS do not); what reaches the station is
// opened by OpenSSL and decrypted and dissected cleanly by tshark.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/hex.h"
#include "tests/common/e2e.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/wlan/dissect.h"
#include "tests/utility/station_route.h"
#include "tests/wlan/hmac_fixture.h"
#include "utility/portvanec.h"

using namespace ctltest;
using namespace e2e;
using hmac_test::bytes;

namespace {

constexpr u32 VNI = 4300;
constexpr u16 STATION_PORT = 40123, TUNNEL_PORT = 5247;
const u8 MAC_B[6] = {0x02, 0x00, 0x5e, 0xbb, 0x00, 0x07};
const char *const A = "10.234.1.1", *const MA = "10.234.1.254", *const MB = "10.234.2.254", *const B = "10.234.2.1";
constexpr u16 ETH_LOCAL = 0x88b5;

int serial;

class ServiceRouteE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    std::string base = "pvsr" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ns_a = base + "a";
    ns_m = base + "m";
    ns_b = base + "b";
    for (const std::string &ns : {ns_a, ns_m, ns_b})
      ASSERT_NO_FATAL_FAILURE(add_namespace(made, ns));
    ASSERT_EQ(sh(in(ns_a, veth_to("va", "ma", ns_m))), 0);
    ASSERT_EQ(sh(in(ns_b, veth_to("vb", "mb", ns_m))), 0);
    ASSERT_EQ(sh(in(ns_a, address_up(A + std::string("/24"), "va"))), 0);
    ASSERT_EQ(sh(in(ns_b, address_up(B + std::string("/24"), "vb"))), 0);
    ASSERT_EQ(sh(in(ns_m, address_up(MA + std::string("/24"), "ma") + " && " +
                              address_up(MB + std::string("/24"), "mb"))),
              0);
    const std::string vx_up = " && ip link set dev vx addrgenmode none && ip link set dev vx up";
    ASSERT_EQ(sh(in(ns_b, vxlan_add(MAC_B, VNI, B, MB) + vx_up)), 0);
    bool started = false;
    in_namespace(ns_m, [&] {
      if_ma = if_nametoindex("ma");
      if_mb = if_nametoindex("mb");
      started = daemon.start(dir.path, {"-d"});
      if (started)
        client = pvnc_new(daemon.socket.c_str(), nullptr, nullptr, nullptr);
      return 0;
    });
    ASSERT_TRUE(started) << daemon.log_text();
    ASSERT_NE(client, nullptr);
  }

  void TearDown() override {
    if (station >= 0)
      close(station);
    if (wire_b >= 0)
      close(wire_b);
    pvnc_free(client);
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    remove_namespaces(made);
  }

  void configure(bool rsn) {
    for (u32 ifindex : {if_ma, if_mb}) {
      struct pvnd_dev_mib dev = {};
      dev.ifindex.set(ifindex);
      dev.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
      ASSERT_EQ(pvnc_add_device(client, &dev), 0) << strerror(errno) << daemon.log_text();
    }
    struct pvnd_sock_mib tsock = {};
    tsock.addr = sockaddr_of(MA, TUNNEL_PORT);
    tsock.proto = PVND_PROTO_DOT11_UDP;
    tsock.ifindex.set(if_ma);
    ASSERT_EQ(pvnc_add_socket(client, &tsock), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_sock_mib vsock = {};
    vsock.addr = sockaddr_of(MB, 4789);
    vsock.proto = PVND_PROTO_VXLAN;
    vsock.ifindex.set(if_mb);
    ASSERT_EQ(pvnc_add_socket(client, &vsock), 0) << strerror(errno) << daemon.log_text();

    struct pvnd_node_mib t = {};
    t.type = PVND_NODE_TUNNEL;
    t.peer = sockaddr_of(A, STATION_PORT);
    t.ifindexes[0].set(if_ma);
    ASSERT_EQ(pvnc_add_node(client, &t, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_node_mib s = {};
    s.type = PVND_NODE_SERVICE;
    memcpy(s.bssid, hmac_test::BSSID, 6);
    ASSERT_EQ(pvnc_add_node(client, &s, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    service = s.index.get();
    struct pvnd_node_mib v = {};
    v.type = PVND_NODE_VXLAN;
    v.peer = sockaddr_of(B, 4789);
    v.vni.set(VNI);
    v.ifindexes[0].set(if_mb);
    ASSERT_EQ(pvnc_add_node(client, &v, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    if (!rsn) {
      ASSERT_NO_FATAL_FAILURE(station_route::open_service(client, service));
    }
    u32 tn = t.index.get(), vn = v.index.get();
    tunnel = tn;
    vxlan = vn;
    // Route port 0 is the tunnel, so that the flow id follows the tunnel's
    // rule; the VXLAN member leaves through its own device.
    const std::vector<struct pvnd_chain_link> links = {link(0, 0, tn, 0), link(tn, 1, service, 0),
                                                       link(service, 1, vn, 1)};
    ASSERT_NO_FATAL_FAILURE(station_route::add_route_flow(client, daemon, links, hmac_test::BSSID, hmac_test::BSSID,
                                                          hmac_test::STA, &fid));

    ASSERT_NO_FATAL_FAILURE(
        station_route::associate(client, daemon, service, &fid, rsn ? hmac_test::TK.data() : nullptr));

    station = socket_in(ns_a, AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(station, 0);
    union pvnd_sockaddr self = sockaddr_of(A, STATION_PORT);
    ASSERT_EQ(bind(station, &self.sa, sizeof self.sin), 0) << strerror(errno);
    wire_b = packet_socket_in(ns_b, "vx");
    ASSERT_GE(wire_b, 0) << strerror(errno);
  }

  // The route that carries the peer's answers: VXLAN member at route port
  // 0, the Service node, the tunnel leaving through its own device. Its
  // Service flow is a station record of its own for the same station,
  // associated and keyed the same; only this one sends to the station.
  void reverse_route(bool rsn) {
    const std::vector<struct pvnd_chain_link> links = {link(0, 0, vxlan, 0), link(vxlan, 1, service, 1),
                                                       link(service, 0, tunnel, 1)};
    ASSERT_NO_FATAL_FAILURE(
        station_route::add_route_flow(client, daemon, links, nullptr, hmac_test::BSSID, hmac_test::STA, &back));
    ASSERT_NO_FATAL_FAILURE(
        station_route::associate(client, daemon, service, &back, rsn ? hmac_test::TK.data() : nullptr));
  }

  // The station's frame as it goes on the tunnel: the flow id as addresses
  // 1 and 2.
  void send_frame(bytes frame) {
    memcpy(frame.data() + 4, fid.bytes, 6);
    memcpy(frame.data() + 10, fid.bytes + 6, 6);
    union pvnd_sockaddr to = sockaddr_of(MA, TUNNEL_PORT);
    ASSERT_EQ(sendto(station, frame.data(), frame.size(), 0, &to.sa, sizeof to.sin),
              static_cast<ssize_t>(frame.size()))
        << strerror(errno);
  }

  // The frames that arrived at B's VXLAN device within the wait.
  std::vector<bytes> heard_at_b(size_t want, int timeout_ms) {
    std::vector<bytes> got;
    wait_until(
        [&] {
          for (int i = 0; i < 1000; i++) {
            u8 buffer[2048];
            struct sockaddr_ll from = {};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(wire_b, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr *>(&from), &length);
            if (n < 0)
              break;
            if (from.sll_pkttype != PACKET_OUTGOING && n >= 14 && buffer[12] == (ETH_LOCAL >> 8) &&
                buffer[13] == (ETH_LOCAL & 0xff))
              got.emplace_back(buffer, buffer + n);
          }
          return got.size() >= want;
        },
        timeout_ms);
    return got;
  }

  RunDir dir;
  Daemon daemon;
  std::vector<std::string> made;
  std::string ns_a, ns_m, ns_b;
  u32 if_ma = 0, if_mb = 0, service = 0, tunnel = 0, vxlan = 0;
  struct pvnd_fid back = {};
  struct pvnc_client *client = nullptr;
  struct pvnd_fid fid = {};
  int station = -1, wire_b = -1;
};

TEST_P(ServiceRouteE2E, StationFramesReachTheVxlanPeer) {
  const bool rsn = GetParam();
  {
    ASSERT_NO_FATAL_FAILURE(configure(rsn));
    std::vector<bytes> expected;
    std::vector<bytes> frames;
    for (u64 n = 1; n <= 4; n++) {
      bytes body = hmac_test::payload(80 + n, static_cast<u8>(n));
      frames.push_back(hmac_test::make_frame({.seq = static_cast<u16>(n << 4),
                                              .msdu = hmac_test::snap(ETH_LOCAL, body),
                                              .key = rsn ? &hmac_test::TK : nullptr,
                                              .pn = n,
                                              .da = MAC_B}));
      expected.push_back(hmac_test::ether(MAC_B, hmac_test::STA, ETH_LOCAL, body));
    }
    for (const auto &f : frames)
      send_frame(f);
    if (rsn) {
      send_frame(frames[0]);  // replayed as it was: behind the reorder window
      // A new sequence number with an old packet number: the replay check.
      send_frame(hmac_test::make_frame({.seq = 0x80,
                                        .msdu = hmac_test::snap(ETH_LOCAL, hmac_test::payload(20)),
                                        .key = &hmac_test::TK,
                                        .pn = 2,
                                        .da = MAC_B}));
      send_frame(hmac_test::make_frame(
          {.seq = 0x90, .msdu = hmac_test::snap(ETH_LOCAL, hmac_test::payload(30)), .da = MAC_B}));  // unprotected
    }
    std::vector<bytes> got = heard_at_b(expected.size() + 1, 3000);
    ASSERT_EQ(got.size(), expected.size()) << daemon.log_text();
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_EQ(got[i], expected[i]) << i;
    struct dot11_hsta_mib hsta;
    ASSERT_EQ(pvnc_get_hsta(client, service, &fid, &hsta), 0) << strerror(errno);
    EXPECT_EQ(hsta.counters.rx_frames.get(), 4u);
    if (rsn) {
      EXPECT_EQ(hsta.counters.rx_duplicate_frames.get(), 1u);
      EXPECT_EQ(hsta.ciphers.ccmp_replays.get(), 1u);
    }
    ASSERT_NO_FATAL_FAILURE(reverse_route(rsn));
    // A VXLAN frame names its flow by the outer source and the inner source
    // MAC, and a route flow's member flows take the route flow's client:
    // the peer answers with the station's MAC as inner source, so that the
    // reverse route's flow, and its Service flow, is the station's.
    std::vector<bytes> answers;
    for (int n = 0; n < 3; n++) {
      bytes eth = hmac_test::ether(hmac_test::STA, hmac_test::STA, ETH_LOCAL, hmac_test::payload(70 + n, 0x40));
      ASSERT_EQ(send(wire_b, eth.data(), eth.size(), 0), static_cast<ssize_t>(eth.size())) << strerror(errno);
      answers.push_back(eth);
    }
    std::vector<bytes> at_station;
    wait_until(
        [&] {
          u8 buffer[2048];
          ssize_t n = recv(station, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0)
            at_station.emplace_back(buffer, buffer + n);
          return at_station.size() >= answers.size();
        },
        3000);
    ASSERT_EQ(at_station.size(), answers.size()) << daemon.log_text();
    for (size_t i = 0; i < at_station.size(); i++) {
      SCOPED_TRACE(i);
      bytes f = at_station[i];
      ASSERT_GE(f.size(), 26u);
      EXPECT_EQ(bytes(f.begin() + 4, f.begin() + 10), bytes(hmac_test::STA, hmac_test::STA + 6));
      EXPECT_EQ(bytes(f.begin() + 10, f.begin() + 16), bytes(hmac_test::BSSID, hmac_test::BSSID + 6));
      if (rsn) {
        f = hmac_test::ccmp_open(f, hmac_test::TK);
        ASSERT_FALSE(f.empty()) << "OpenSSL refused the frame";
      }
      size_t hdrlen = (f[0] & 0x80) ? 26 : 24;
      bytes body(f.begin() + static_cast<long>(hdrlen), f.end());
      EXPECT_EQ(body, hmac_test::snap(ETH_LOCAL, hmac_test::payload(70 + i, 0x40)));
    }
    // tshark, given the temporal key, decrypts and dissects them cleanly.
    ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
    {
      std::string pcap = dir.path + "/station.pcap";
      ASSERT_TRUE(dissect::write_pcap(pcap, dissect::LINKTYPE_IEEE802_11, at_station));
      std::string tk = hex(hmac_test::TK.data(), hmac_test::TK.size());
      auto packets = dissect::parse_pdml(capture("tshark -n -r '" + pcap +
                                                 "' -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"tk\",\"" +
                                                 tk + "\"' -T pdml 2>/dev/null"));
      ASSERT_EQ(packets.size(), at_station.size());
      for (size_t i = 0; i < packets.size(); i++) {
        const auto *data = packets[i].find("data.data");
        ASSERT_NE(data, nullptr) << i;
        bytes want = hmac_test::payload(70 + i, 0x40);
        EXPECT_EQ(data->value, hex(want.data(), want.size())) << i;
        auto complaints = packets[i].complaints();
        EXPECT_TRUE(complaints.empty()) << complaints[0];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protection, ServiceRouteE2E, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "ccmp" : "open"); });

}  // namespace

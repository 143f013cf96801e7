// The access-point path as operators run it, in the real portvaned driven
// through the client library: a station on the native 802.11/UDP tunnel,
// a Tunnel and a Service node on one route, and the Ethernet device on a
// veth with a kernel namespace behind it that has its own addresses.
// Namespace A holds the station: a tap interface with the station's MAC
// and address, whose frames the test carries over the tunnel as 802.11
// data frames (CCMP-sealed and opened by OpenSSL on the BSS with keys), so
// that the station's own kernel answers ping and TCP; M holds the daemon;
// B the peer kernel on the wire. Ping and TCP run both ways, open and
// CCMP; the station's MAC is learned in the forwarding database, and a
// frame from the wire for a MAC nobody has goes to Divert.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fabric/fdb.h"
#include "tests/common/e2e.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/utility/station_route.h"
#include "tests/wlan/hmac_fixture.h"
#include "utility/portvanec.h"

using namespace ctltest;
using namespace e2e;
using hmac_test::bytes;

namespace {

constexpr u16 STATION_PORT = 40123, TUNNEL_PORT = 5247;
const char *const A = "10.235.1.1", *const MA = "10.235.1.254";
const char *const STATION_IP = "10.51.0.2", *const PEER_IP = "10.51.0.1";
const u8 NOBODY[6] = {0x02, 0x00, 0x5e, 0x77, 0x77, 0x77};

struct Diverted {
  int frames = 0;
  u32 ifindex = 0;
  bool nobody = false;
};

const struct pvnc_callbacks divert_recorder = [] {
  struct pvnc_callbacks cb = {};
  cb.divert = [](void *user, u32 ifindex, u8, struct packet *p) {
    auto *d = static_cast<Diverted *>(user);
    d->frames++;
    d->ifindex = ifindex;
    u8 dst[6];
    if (packet_read(p, 0, 6, dst) == 6 && memcmp(dst, NOBODY, 6) == 0)
      d->nobody = true;
  };
  return cb;
}();

int serial;

class EtherAccessPoint : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    std::string id = std::to_string(getpid()) + "x" + std::to_string(serial++);
    std::string base = "pvap" + id;
    ns_a = base + "a";
    ns_m = base + "m";
    ns_b = base + "b";
    // The forwarding database is shared memory named after the interface.
    wire = "w" + id;
    for (const std::string &ns : {ns_a, ns_m, ns_b}) {
      ASSERT_NO_FATAL_FAILURE(add_namespace(made, ns));
      sh(in(ns, "sysctl -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"));
    }
    ASSERT_EQ(sh(in(ns_a, veth_to("va", "ma", ns_m))), 0);
    ASSERT_EQ(sh(in(ns_b, veth_to("vb", wire, ns_m))), 0);
    ASSERT_EQ(sh(in(ns_a, address_up(A + std::string("/24"), "va"))), 0);
    ASSERT_EQ(sh(in(ns_b, address_up(PEER_IP + std::string("/24"), "vb"))), 0);
    // The peer's veth computes its checksums itself: a packet socket gets
    // the frames of a veth that leaves them to offload with the checksum
    // not yet filled in.
    ASSERT_EQ(sh(in(ns_b, "ethtool -K vb tx off")), 0);
    ASSERT_EQ(sh(in(ns_m, address_up(MA + std::string("/24"), "ma"))), 0);

    // The station's kernel behind a tap interface in A.
    tap = in_namespace(ns_a, [] {
      int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      struct ifreq ifr = {};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      strcpy(ifr.ifr_name, "st");
      if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        fd = -1;
      }
      return fd;
    });
    ASSERT_GE(tap, 0) << strerror(errno);
    ASSERT_EQ(sh(in(ns_a, "ip link set st address " + mac_text(hmac_test::STA) + " && ip addr add " +
                               std::string(STATION_IP) + "/24 dev st && ip link set st up")),
              0);

    in_namespace(ns_m, [&] {
      if_ma = if_nametoindex("ma");
      if_wire = if_nametoindex(wire.c_str());
      bool started = daemon.start(dir.path, {"-d", "--memory-size=4194304", "--ring-size=64", "--disable-xsk"});
      if (started)
        client = pvnc_new(daemon.socket.c_str(), &divert_recorder, pool, &diverted);
      return started ? 0 : -1;
    });
    ASSERT_NE(client, nullptr) << daemon.log_text();
  }

  void TearDown() override {
    if (station >= 0)
      close(station);
    if (tap >= 0)
      close(tap);
    if (wire_b >= 0)
      close(wire_b);
    pvnc_free(client);
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    remove_namespaces(made);
    mempool_delete(pool);
    sh("rm -f /dev/shm/" + wire + " /dev/shm/" + wire + ":*");
  }

  void configure(bool rsn) {
    struct pvnd_dev_mib udp = {};
    udp.ifindex.set(if_ma);
    udp.port.type.set(pvnd_port_type(PVND_ENCAP_IP, 0, 0));
    ASSERT_EQ(pvnc_add_device(client, &udp), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_dev_mib eth = {};
    eth.ifindex.set(if_wire);
    eth.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
    ASSERT_EQ(pvnc_add_device(client, &eth), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_sock_mib tsock = {};
    tsock.addr = sockaddr_of(MA, TUNNEL_PORT);
    tsock.proto = PVND_PROTO_DOT11_UDP;
    tsock.ifindex.set(if_ma);
    ASSERT_EQ(pvnc_add_socket(client, &tsock), 0) << strerror(errno) << daemon.log_text();

    struct pvnd_node_mib t = {};
    t.type = PVND_NODE_TUNNEL;
    t.peer = sockaddr_of(A, STATION_PORT);
    t.ifindexes[0].set(if_ma);
    ASSERT_EQ(pvnc_add_node(client, &t, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    struct pvnd_node_mib s = {};
    s.type = PVND_NODE_SERVICE;
    memcpy(s.bssid, hmac_test::BSSID, 6);
    s.ifindexes[1].set(if_wire);
    ASSERT_EQ(pvnc_add_node(client, &s, nullptr, 0), 0) << strerror(errno) << daemon.log_text();
    u32 service = s.index.get();
    if (!rsn) {
      ASSERT_NO_FATAL_FAILURE(station_route::open_service(client, service));
    }
    // Route port 0 is the tunnel, route port 1 the Service node's Ethernet
    // port, so that the route takes the Ethernet device on its port 1: the
    // device finds the route flow by the station's MAC and the route hands
    // the frame to its Service flow.
    const std::vector<struct pvnd_chain_link> links = {
        link(0, 0, t.index.get(), 0), link(t.index.get(), 1, service, 0), link(0, 1, service, 1)};
    ASSERT_NO_FATAL_FAILURE(station_route::add_route_flow(client, daemon, links, hmac_test::BSSID, hmac_test::BSSID,
                                                          hmac_test::STA, &fid));
    ASSERT_NO_FATAL_FAILURE(
        station_route::associate(client, daemon, service, &fid, rsn ? hmac_test::TK.data() : nullptr));
    key = rsn ? &hmac_test::TK : nullptr;

    station = in_namespace(ns_a, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
    ASSERT_GE(station, 0);
    union pvnd_sockaddr self = sockaddr_of(A, STATION_PORT);
    ASSERT_EQ(bind(station, &self.sa, sizeof self.sin), 0) << strerror(errno);
    wire_b = packet_socket_in(ns_b, "vb");
    ASSERT_GE(wire_b, 0);
    ASSERT_EQ(pvnc_join_divert(client, if_wire), 0) << strerror(errno);
  }

  // A frame the station's kernel wrote to the tap goes on the tunnel as
  // the station's 802.11 data frame, addresses 1 and 2 the flow id.
  void to_tunnel(const u8 *eth, size_t size) {
    if (size < 14)
      return;
    bytes body(eth + 14, eth + size);
    u16 type = static_cast<u16>(eth[12] << 8 | eth[13]);
    bytes frame = hmac_test::make_frame(
        {.seq = static_cast<u16>(seq++ << 4), .msdu = hmac_test::snap(type, body), .key = key, .pn = pn++, .da = eth});
    memcpy(frame.data() + 4, fid.bytes, 6);
    memcpy(frame.data() + 10, fid.bytes + 6, 6);
    union pvnd_sockaddr to = sockaddr_of(MA, TUNNEL_PORT);
    if (sendto(station, frame.data(), frame.size(), 0, &to.sa, sizeof to.sin) == static_cast<ssize_t>(frame.size()))
      sent++;
  }

  // An 802.11 data frame from the daemon goes to the station's kernel as
  // Ethernet frames (one per MSDU).
  void to_tap(bytes f) {
    // On the tunnel addresses 1 and 2 carry the flow id; a frame for the
    // station was sealed with the station's own address as address 1.
    if (!(f[4] & 0x01))
      memcpy(&f[4], hmac_test::STA, 6);
    if (f[1] & 0x40) {
      if (!key)
        return;
      f = hmac_test::ccmp_open(f, *key);
      if (f.empty()) {
        refused++;
        return;
      }
    }
    size_t hdrlen = (f[0] & 0x80) ? 26 : 24;
    if (f.size() < hdrlen + 8)
      return;
    received++;
    auto deliver = [&](const u8 *da, const u8 *sa, const u8 *msdu, size_t n) {
      if (n < 8)
        return;
      bytes eth(da, da + 6);
      eth.insert(eth.end(), sa, sa + 6);
      eth.insert(eth.end(), msdu + 6, msdu + n);
      if (write(tap, eth.data(), eth.size()) < 0)
        return;
    };
    if ((f[0] & 0x80) && (f[24] & 0x80)) {
      for (size_t at = hdrlen; at + 14 <= f.size();) {
        size_t n = static_cast<size_t>(f[at + 12] << 8 | f[at + 13]);
        if (at + 14 + n > f.size())
          break;
        deliver(&f[at], &f[at + 6], &f[at + 14], n);
        at += (14 + n + 3) & ~static_cast<size_t>(3);
      }
      return;
    }
    deliver(&f[4], &f[16], &f[hdrlen], f.size() - hdrlen);
  }

  // Carry the station's frames both ways and read notifications until the
  // condition holds or the time is up.
  bool relay_until(const std::function<bool()> &done, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
      if (done())
        return true;
      struct pollfd fds[3] = {{tap, POLLIN, 0}, {station, POLLIN, 0}, {pvnc_fd(client), POLLIN, 0}};
      if (poll(fds, 3, 5) <= 0)
        continue;
      u8 buffer[4096];
      for (int i = 0; i < 64; i++) {
        ssize_t n = read(tap, buffer, sizeof buffer);
        if (n <= 0)
          break;
        to_tunnel(buffer, static_cast<size_t>(n));
      }
      for (int i = 0; i < 64; i++) {
        ssize_t n = recv(station, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
          break;
        to_tap(bytes(buffer, buffer + n));
      }
      if (fds[2].revents & POLLIN)
        pvnc_process(client);
    }
    return done();
  }

  // Run a command in a namespace while the station's frames are carried:
  // its exit status and output.
  std::pair<int, std::string> run_relaying(const std::string &ns, const std::string &cmd, int timeout_ms = 20000) {
    char tmpl[] = "/tmp/pvtest-ap-out.XXXXXX";
    int fd = mkstemp(tmpl);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/bin/sh", "sh", "-c", in(ns, cmd).c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fd);
    int status = 0;
    bool ended = relay_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    std::string out = capture(std::string("cat ") + tmpl);
    unlink(tmpl);
    return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  RunDir dir;
  Daemon daemon;
  std::vector<std::string> made;
  std::string ns_a, ns_m, ns_b, wire;
  u32 if_ma = 0, if_wire = 0;
  struct mempool *pool = packet_pool_new(nullptr);
  struct pvnc_client *client = nullptr;
  struct pvnd_fid fid = {};
  const bytes *key = nullptr;
  Diverted diverted;
  int station = -1, tap = -1, wire_b = -1;
  u16 seq = 1;
  u64 pn = 1;
  u32 sent = 0, received = 0, refused = 0;
};

constexpr const char *TCP_SERVER =
    "/usr/bin/python3 -c \"import socket\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((\\\"0.0.0.0\\\", 7007))\n"
    "s.listen(1)\n"
    "s.settimeout(15)\n"
    "c, _ = s.accept()\n"
    "c.sendall(c.recv(100).upper())\n"
    "c.close()\"";

std::string tcp_client(const char *host) {
  return std::string("/usr/bin/python3 -c \"import socket, time\n"
                     "for i in range(50):\n"
                     "  try:\n"
                     "    c = socket.create_connection((\\\"") +
         host +
         "\\\", 7007), timeout=5)\n"
         "    break\n"
         "  except OSError:\n"
         "    time.sleep(0.1)\n"
         "c.sendall(b\\\"over the air\\\")\n"
         "print(c.recv(100).decode())\"";
}

TEST_P(EtherAccessPoint, PingAndTcpBothWaysThroughTheStationTunnel) {
  const bool rsn = GetParam();
  ASSERT_NO_FATAL_FAILURE(configure(rsn));

  // The station speaks first: its frames make it known on the wire.
  auto [rc, out] = run_relaying(ns_a, std::string("ping -c 3 -W 2 ") + PEER_IP);
  EXPECT_EQ(rc, 0) << out << daemon.log_text();
  std::tie(rc, out) = run_relaying(ns_b, std::string("ping -c 3 -W 2 ") + STATION_IP);
  EXPECT_EQ(rc, 0) << out;

  // TCP, a server on each side.
  for (const auto &[server_ns, client_ns, host] :
       {std::make_tuple(ns_b, ns_a, PEER_IP), std::make_tuple(ns_a, ns_b, STATION_IP)}) {
    char tmpl[] = "/tmp/pvtest-ap-srv.XXXXXX";
    int fd = mkstemp(tmpl);
    fflush(nullptr);
    pid_t server = fork();
    if (server == 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/bin/sh", "sh", "-c", in(server_ns, TCP_SERVER).c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(fd);
    std::tie(rc, out) = run_relaying(client_ns, tcp_client(host));
    EXPECT_EQ(rc, 0) << host << ": " << out << capture(std::string("cat ") + tmpl);
    EXPECT_NE(out.find("OVER THE AIR"), std::string::npos) << host << ": " << out;
    int status = 0;
    relay_until([&] { return waitpid(server, &status, WNOHANG) == server; }, 5000);
    if (waitpid(server, &status, WNOHANG) == 0) {
      kill(server, SIGKILL);
      waitpid(server, &status, 0);
    }
    unlink(tmpl);
  }
  EXPECT_GT(sent, 0u);
  EXPECT_GT(received, 0u);
  EXPECT_EQ(refused, 0u) << "OpenSSL refused frames of the BSS";

  // The station's MAC is in the interface's forwarding database as this
  // daemon's own (fabric port 0).
  struct fdb *fdb = fdb_create(wire.c_str());
  ASSERT_NE(fdb, nullptr);
  EXPECT_EQ(fdb_lookup(fdb, hmac_test::STA), 0);
  fdb_delete(fdb);

  // A frame from the wire for a MAC that nobody has goes to Divert.
  bytes frame = hmac_test::ether(NOBODY, hmac_test::HOST, 0x88b5, hmac_test::payload(50));
  ASSERT_EQ(send(wire_b, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size())) << strerror(errno);
  EXPECT_TRUE(relay_until([&] { return diverted.nobody; }, 3000)) << diverted.frames << " frames diverted";
  EXPECT_EQ(diverted.ifindex, if_wire);
}

INSTANTIATE_TEST_SUITE_P(Protection, EtherAccessPoint, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "ccmp" : "open"); });

}  // namespace

// A station on the air and a kernel VXLAN peer behind a Radio node, a
// Service node and a VXLAN node of the real portvaned, in one route. The
// radio is a tap switched to the Radiotap link type in namespace M, where
// the daemon runs; the daemon opens it through the WLAN driver layer, whose
// nl80211 back end talks to the simulated nl80211 peer (the test-only
// setting) and reads the stand-in sysfs. Namespace B holds the kernel VXLAN
// device. pvn batch files set up the devices, the nodes, the route and the
// station's flow. The test writes the station's frames (built by scapy) to
// the tap and reads what the daemon sends from it; it plays the manager for
// the Service node's station (Associate) and for the keys.
//
// What it shows: the BSS starts (START_AP's head and tail re-joined dissect
// as a Beacon of the SSID), the station authenticates and associates with
// the low MAC (NEW_STATION, then SET_STATION authorising it), its data
// reaches the kernel peer as Ethernet frames, pvn shows the radio, the
// nodes and the station, keys reach the driver (NEW_KEY, SET_KEY, DEL_KEY),
// pvn tunes the channel with no BSS (SET_CHANNEL) and with one running
// (CHANNEL_SWITCH), and removing the flow disassociates the station in the
// driver (DEL_STATION) before it goes; tshark decodes what the peer got.
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/nl80211_server.h"
#include "tests/common/e2e.h"
#include "tests/common/hex.h"
#include "tests/daemon/ctl_harness.h"
#include "tests/utility/station_route.h"
#include "tests/wlan/dissect.h"
#include "tests/wlan/lmac_frames.h"
#include "daemon/drivers/drv.h"
#include "tests/common/stdout_capture.h"
#include "utility/mib_print.h"
#include "utility/portvanec.h"

using namespace ctltest;
using namespace e2e;

namespace {

using Bytes = std::vector<u8>;

constexpr u32 VNI = 4310;
constexpr u16 ETH_LOCAL = 0x88b5;
const u8 MAC_B[6] = {0x02, 0x00, 0x5e, 0xbb, 0x00, 0x09};
const char *const MB = "10.235.2.254", *const B = "10.235.2.1";
const Bytes BSS(lmac_test::BSSID, lmac_test::BSSID + 6);
const Bytes STA(lmac_test::STA, lmac_test::STA + 6);

// The station's data frames, by scapy: To DS, to the peer's MAC.
std::vector<Bytes> scapy_data(size_t n) {
  std::string script =
      "from scapy.layers.dot11 import Dot11\n"
      "from scapy.layers.l2 import LLC, SNAP\n"
      "from scapy.packet import Raw\n"
      "for i in range(" + std::to_string(n) + "):\n"
      "    f = Dot11(type=2, subtype=0, FCfield='to-DS', addr1='02:00:5e:00:00:01', addr2='02:00:5e:00:00:42',\n"
      "              addr3='02:00:5e:bb:00:09', SC=(100 + i) << 4) / LLC(dsap=0xaa, ssap=0xaa, ctrl=3) / \\\n"
      "        SNAP(OUI=0, code=0x88b5) / Raw(bytes([i] * (60 + i)))\n"
      "    print(bytes(f).hex())\n";
  std::string path = "/tmp/pvradio-e2e-" + std::to_string(getpid()) + ".py";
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

// pvn's output against the records the daemon returns, printed here from
// fetches made just before and just after pvn runs: every line that the two
// fetches print alike is in pvn's output at the same place, and pvn prints
// no more lines. Lines that differ between the fetches are counters of the
// running radio; idle times can fall back, so they are not compared.
void expect_prints_records(const std::function<std::string()> &run_pvn,
                           const std::function<std::string()> &fetch_and_print) {
  std::vector<std::string> before = lines_of(fetch_and_print());
  std::string out = run_pvn();
  std::vector<std::string> after = lines_of(fetch_and_print());
  std::vector<std::string> got = lines_of(out);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back(), "rc=0") << out;
  got.pop_back();
  ASSERT_EQ(before.size(), after.size());
  ASSERT_EQ(got.size(), before.size()) << out;
  size_t stable = 0;
  for (size_t i = 0; i < got.size(); i++) {
    if (before[i] != after[i] || before[i].find("Idle Time") != std::string::npos)
      continue;
    stable++;
    EXPECT_EQ(got[i], before[i]) << "line " << i;
  }
  EXPECT_GT(stable, got.size() / 2) << "too few stable lines to compare";
}

// A flow id as pvn prints it: 24 hex digits in byte order, a dash after
// the twelfth.
bool fid_of(const std::string &text, struct pvnd_fid *fid) {
  if (text.size() != 25 || text[12] != '-')
    return false;
  const std::string digits = text.substr(0, 12) + text.substr(13);
  for (size_t i = 0; i < 12; i++) {
    char *end = nullptr;
    const std::string pair = digits.substr(2 * i, 2);
    fid->bytes[i] = static_cast<u8>(strtoul(pair.c_str(), &end, 16));
    if (*end != 0)
      return false;
  }
  return true;
}

// The element with this ID in the elements from the offset on (with its
// header), or nothing.
Bytes element(const Bytes &frame, size_t from, u8 id) {
  for (size_t at = from; at + 2 <= frame.size() && at + 2 + frame[at + 1] <= frame.size(); at += 2 + frame[at + 1])
    if (frame[at] == id)
      return Bytes(frame.begin() + at, frame.begin() + at + 2 + frame[at + 1]);
  return {};
}

// A netlink message without its top-level attribute of that type.
Bytes without_attr(const Bytes &message, u16 type) {
  Bytes out(message.begin(), message.begin() + 20);
  for (size_t at = 20; at + 4 <= message.size();) {
    const u16 length = static_cast<u16>(message[at] | message[at + 1] << 8);
    const u16 id = static_cast<u16>((message[at + 2] | message[at + 3] << 8) & 0x3fff);
    const size_t step = std::min<size_t>((length + 3u) & ~3u, message.size() - at);
    if (length < 4)
      break;
    if (id != type)
      out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                 message.begin() + static_cast<std::ptrdiff_t>(at + step));
    at += step;
  }
  const u32 total = static_cast<u32>(out.size());
  memcpy(out.data(), &total, 4);
  return out;
}

// Copy a LINKTYPE_NETLINK capture with the CSA_IES attribute taken out of
// every CHANNEL_SWITCH request; the number of requests changed, or -1.
int without_csa_ies(const std::string &from, const std::string &to) {
  FILE *in = fopen(from.c_str(), "rb");
  if (!in)
    return -1;
  FILE *out = fopen(to.c_str(), "wb");
  u8 global[24];
  int changed = -1;
  if (out && fread(global, sizeof global, 1, in) == 1 && fwrite(global, sizeof global, 1, out) == 1) {
    changed = 0;
    u32 record[4];
    while (changed >= 0 && fread(record, sizeof record, 1, in) == 1) {
      Bytes data(record[2]);
      if (fread(data.data(), 1, data.size(), in) != data.size()) {
        changed = -1;
        break;
      }
      // Cooked header (16 bytes), then the netlink message.
      if (data.size() >= 36) {
        u16 type, flags;
        memcpy(&type, data.data() + 20, 2);
        memcpy(&flags, data.data() + 22, 2);
        if (type == nlpeer::kFamily && (flags & NLM_F_REQUEST) && data[32] == nl80211::CMD_CHANNEL_SWITCH) {
          Bytes message = without_attr(Bytes(data.begin() + 16, data.end()), nl80211::ATTR_CSA_IES);
          data.resize(16);
          data.insert(data.end(), message.begin(), message.end());
          changed++;
        }
      }
      record[2] = record[3] = static_cast<u32>(data.size());
      if (fwrite(record, sizeof record, 1, out) != 1 || fwrite(data.data(), 1, data.size(), out) != data.size())
        changed = -1;
    }
  }
  fclose(in);
  if (out && fclose(out) != 0)
    changed = -1;
  return changed;
}

// The raw bytes (hex) of the value that tshark decoded for the first
// attribute of that type.
std::string value_after_type(const dissect::packet &packet, u16 type) {
  const auto &fields = packet.fields;
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i].name != "nl80211.attr_type" || fields[i].show != std::to_string(type))
      continue;
    for (size_t j = i + 1; j < fields.size(); j++)
      if (fields[j].name.rfind("nl80211.", 0) == 0 && fields[j].name != "nl80211.attr_type")
        return fields[j].value;
    break;
  }
  return "(none)";
}

int serial;

class RadioRouteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for network namespaces";
    if (!lmac_test::have_scapy())
      GTEST_FAIL() << "needs scapy";
    std::string base = "pvrr" + std::to_string(getpid()) + "x" + std::to_string(serial++);
    ns_m = base + "m";
    ns_b = base + "b";
    for (const std::string &ns : {ns_m, ns_b})
      ASSERT_NO_FATAL_FAILURE(add_namespace(made, ns));
    ASSERT_EQ(sh(in(ns_b, veth_to("vb", "vmb", ns_m))), 0);
    ASSERT_EQ(sh(in(ns_b, address_up(B + std::string("/24"), "vb"))), 0);
    ASSERT_EQ(sh(in(ns_m, address_up(MB + std::string("/24"), "vmb"))), 0);
    const std::string vx_up = " && ip link set dev vx addrgenmode none && ip link set dev vx up";
    ASSERT_EQ(sh(in(ns_b, vxlan_add(MAC_B, VNI, B, MB) + vx_up)), 0);
    // The BSS interface, with the scapy frames' BSSID.
    ASSERT_EQ(sh(in(ns_m, "ip tuntap add mode tap name pvb0 && ip link set pvb0 address 02:00:5e:00:00:01")), 0);

    bool tapped = false, started = false;
    in_namespace(ns_m, [&] {
      tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
      struct ifreq ifr = {};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      strcpy(ifr.ifr_name, "mon0");
      tapped = tap >= 0 && ioctl(tap, TUNSETIFF, &ifr) == 0 &&
               ioctl(tap, TUNSETLINK, static_cast<unsigned long>(ARPHRD_IEEE80211_RADIOTAP)) == 0;
      if_mon = if_nametoindex("mon0");
      if_bss = if_nametoindex("pvb0");
      if_mb = if_nametoindex("vmb");
      sysfs.radio("mon0", "02:00:5e:10:20:30");
      sysfs.driver("phy0", "pci:ath9k");
      server.setup = [this](nlpeer::Peer &p) {
        p.record(pcap);
        p.interfaces = {{if_mon, 0, 6, 2437, "mon0"}, {if_bss, 0, 2, 0, "pvb0"}};
      };
      started = tapped && daemon.start(dir.path, {"-d"},
                                       {std::string(PVND_DRV_PEER_ENV) + "=" + server.path(),
                                        std::string(PVND_DRV_SYSFS_ENV) + "=" + sysfs.root()});
      // Clients bind their own sockets in the daemon's namespace, where the
      // replies go.
      if (started) {
        client = pvnc_new(daemon.socket.c_str(), nullptr, nullptr, nullptr);
        raw = std::make_unique<Client>(daemon.socket);
      }
      return 0;
    });
    ASSERT_TRUE(tapped) << strerror(errno);
    ASSERT_TRUE(started) << daemon.log_text();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(raw->ok());
  }

  void TearDown() override {
    if (wire_b >= 0)
      close(wire_b);
    pvnc_free(client);
    raw.reset();
    if (daemon.pid > 0) {
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    }
    if (tap >= 0)
      close(tap);
    remove_namespaces(made);
  }

  // pvn in the daemon's namespace: its standard output and error.
  std::string pvn(const std::string &args) {
    return capture("ip netns exec " + ns_m + " env RUNDIR=" + dir.path + " " PV_BINARY_DIR "/utility/pvn " + args +
                   " 2>&1; echo rc=$?");
  }
  // A pvn batch file of these lines, run in the daemon's namespace.
  std::string batch(const std::string &name, const std::string &text) {
    const std::string path = dir.path + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
      return "cannot write " + path;
    fputs(text.c_str(), f);
    fclose(f);
    return pvn("--file " + path);
  }

  // A frame of the station on the air, behind a bare Radiotap header.
  void on_air(const Bytes &frame) {
    Bytes f = {0, 0, 8, 0, 0, 0, 0, 0};
    f.insert(f.end(), frame.begin(), frame.end());
    ASSERT_EQ(write(tap, f.data(), f.size()), static_cast<ssize_t>(f.size())) << strerror(errno);
  }
  // The first frame the daemon sends to the air within the wait whose
  // frame control is fc, without its Radiotap header.
  Bytes from_air(u16 fc, int timeout_ms = 3000) {
    Bytes found;
    wait_until(
        [&] {
          u8 buffer[4096];
          for (int i = 0; i < 100; i++) {
            ssize_t n = read(tap, buffer, sizeof buffer);
            if (n <= 0)
              break;
            u32 rtlen = n >= 4 ? static_cast<u32>(buffer[2] | buffer[3] << 8) : 0;
            if (found.empty() && static_cast<u32>(n) >= rtlen + 2 &&
                static_cast<u16>(buffer[rtlen] | buffer[rtlen + 1] << 8) == fc)
              found.assign(buffer + rtlen, buffer + n);
          }
          return !found.empty();
        },
        timeout_ms);
    return found;
  }

  RunDir dir;
  Daemon daemon;
  FakeSysfs sysfs{"radioe2e"};
  std::string pcap = dir.path + "/peer.pcap";
  PeerServer server{"/tmp/pvradio-e2e-peer-" + std::to_string(getpid()) + ".sock"};
  std::vector<std::string> made;
  std::string ns_m, ns_b;
  u32 if_mon = 0, if_bss = 0, if_mb = 0;
  int tap = -1, wire_b = -1;
  struct pvnc_client *client = nullptr;
  std::unique_ptr<Client> raw;
};

TEST_F(RadioRouteE2E, StationAssociatesAndReachesTheVxlanPeer) {
  // A veth is no radio: Add-Device fails with EOPNOTSUPP, the errno that
  // the last driver back end also leaves on it.
  struct pvnd_dev_mib veth = {};
  veth.ifindex.set(if_mb);
  veth.port.type.set(pvnd_port_type(PVND_ENCAP_RADIOTAP, 0, 0));
  errno = 0;
  EXPECT_EQ(pvnc_add_device(client, &veth), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);

  // The devices, by a pvn batch file: the radio, and the IP device with a
  // VXLAN endpoint.
  const std::string dev = "dev" + std::to_string(if_mon), ip_dev = "dev" + std::to_string(if_mb);
  std::string out = batch("devices",
                          "add dev mon0 encap radiotap\n"
                          "add dev vmb encap udpip\n"
                          "add sock " + std::string(MB) + ":4789 proto vxlan " + ip_dev + "\n");
  ASSERT_EQ(lines_of(out), (std::vector<std::string>{dev, ip_dev, std::string(MB) + ":4789", "rc=0"}))
      << out << daemon.log_text();
  ASSERT_TRUE(server.wait_sessions(1));
  nlpeer::Peer &peer = server.peer(0);
  const union pvnd_sockaddr vaddr = sockaddr_of(MB, 4789);
  struct pvnd_sock_mib vsock = {};
  ASSERT_EQ(pvnc_get_socket(client, &vaddr.sa, &vsock), 0) << strerror(errno);
  EXPECT_EQ(vsock.proto, PVND_PROTO_VXLAN);
  EXPECT_EQ(vsock.ifindex.get(), if_mb);

  // Tuning the channel with no BSS running sets the radio's channel, to
  // 11 and back to 6, where it started.
  auto count_of = [&](u8 cmd) {
    size_t n = 0;
    for (const auto &req : peer.requests())
      n += req.type == nlpeer::kFamily && req.cmd == cmd;
    return n;
  };
  for (auto [channel, freq] : {std::pair<u32, u32>{11, 2462}, {6, 2437}}) {
    SCOPED_TRACE(channel);
    const size_t sets = count_of(nl80211::CMD_SET_CHANNEL);
    std::string tuned = pvn("tune " + dev + " phy channel " + std::to_string(channel));
    EXPECT_NE(tuned.find("rc=0"), std::string::npos) << tuned << daemon.log_text();
    EXPECT_EQ(count_of(nl80211::CMD_SET_CHANNEL), sets + 1);
    nlpeer::Request set_channel = peer.last(nl80211::CMD_SET_CHANNEL);
    EXPECT_EQ(set_channel.u32_of(nl80211::ATTR_IFINDEX), if_mon);
    EXPECT_EQ(set_channel.u32_of(nl80211::ATTR_WIPHY_FREQ), freq) << daemon.log_text();
    EXPECT_EQ(peer.last(nl80211::CMD_CHANNEL_SWITCH).cmd, 0u);
    tuned = pvn("show " + dev + " phy");
    EXPECT_NE(tuned.find("    OFDM PHY Channel: " + std::to_string(channel) + "\n"), std::string::npos) << tuned;
  }

  // The nodes, the route and the station's flow, by a second batch file:
  // the Radio node on the BSS interface, the Service node of the BSS, the
  // VXLAN node to the kernel peer.
  const std::string sta_text = "02:00:5e:00:00:42", bss_text = "02:00:5e:00:00:01";
  out = batch("nodes", "add radio pvb0 bind :0/" + dev + "\n" +
                           "add service " + bss_text + "\n" +
                           "add vxlan " + B + " vni " + std::to_string(VNI) + " bind :0/" + ip_dev + "\n" +
                           "add route :0/node1:0 node1:1/node2:0 node2:1/node3:1\n" +
                           "add flow bssid " + bss_text + " sta " + sta_text + " node4\n");
  std::vector<std::string> added = lines_of(out);
  ASSERT_EQ(added.size(), 6u) << out << daemon.log_text();
  EXPECT_EQ(std::vector<std::string>(added.begin(), added.begin() + 4),
            (std::vector<std::string>{"node1", "node2", "node3", "node4"}));
  EXPECT_EQ(added[5], "rc=0");
  const u32 radio_node = 1, service = 2;
  const std::string fid_text = added[4];
  struct pvnd_fid fid = {};
  ASSERT_TRUE(fid_of(fid_text, &fid)) << out;
  struct pvnd_flow_mib flow = {};
  ASSERT_EQ(pvnc_get_flow(client, &fid, &flow), 0) << strerror(errno);
  EXPECT_EQ(Bytes(flow.pvnClientMAC, flow.pvnClientMAC + 6), STA);
  EXPECT_EQ(Bytes(flow.bssid, flow.bssid + 6), BSS);

  // The SSID by Tune-Template, and the Service node open: pvn has no
  // command for either.
  ASSERT_NO_FATAL_FAILURE(station_route::open_service(client, service));
  const Bytes ssid = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
  EXPECT_EQ(raw->status_of(Msg(PVND_MSG_TUNE_TEMPLATE).b32(radio_node).b32(8).raw(ssid.data(), 8).bytes), 0)
      << daemon.log_text();

  // The BSS started: START_AP's head and tail make a Beacon of the SSID.
  nlpeer::Request start = peer.last(nl80211::CMD_START_AP);
  ASSERT_EQ(start.cmd, nl80211::CMD_START_AP) << daemon.log_text();
  EXPECT_EQ(start.u32_of(nl80211::ATTR_IFINDEX), if_bss);
  const nlpeer::Attr *head = start.find(nl80211::ATTR_BEACON_HEAD);
  const nlpeer::Attr *tail = start.find(nl80211::ATTR_BEACON_TAIL);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(tail, nullptr);
  Bytes beacon = head->payload;
  beacon.insert(beacon.end(), tail->payload.begin(), tail->payload.end());
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  {
    ASSERT_TRUE(dissect::write_pcap(dir.path + "/beacon.pcap", dissect::LINKTYPE_IEEE802_11, {beacon}));
    auto packets = dissect::tshark(dir.path + "/beacon.pcap");
    ASSERT_EQ(packets.size(), 1u);
    const auto *subtype = packets[0].find("wlan.fc.type_subtype");
    ASSERT_NE(subtype, nullptr);
    EXPECT_TRUE(subtype->show == "8" || subtype->show == "0x0008") << subtype->show;
    const auto *name = packets[0].find("wlan.ssid");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->show == "pvtest" || name->show == "70:76:74:65:73:74") << name->show;
    auto complaints = packets[0].complaints();
    EXPECT_TRUE(complaints.empty()) << complaints[0];
  }

  // Authentication and association with the low MAC, by scapy's frames.
  auto frames = lmac_test::scapy_frames("requests");
  ASSERT_NO_FATAL_FAILURE(on_air(frames["auth_open"]));
  Bytes auth = from_air(0x00b0);
  ASSERT_GE(auth.size(), 30u) << daemon.log_text();
  EXPECT_EQ(Bytes(auth.begin() + 4, auth.begin() + 10), STA);
  EXPECT_EQ(auth[28] | auth[29] << 8, 0) << "status";
  ASSERT_NO_FATAL_FAILURE(on_air(frames["assoc"]));
  Bytes resp = from_air(0x0010);
  ASSERT_GE(resp.size(), 30u) << daemon.log_text();
  EXPECT_EQ(resp[26] | resp[27] << 8, 0) << "status";
  u16 aid = static_cast<u16>((resp[28] | resp[29] << 8) & 0x3fff);
  EXPECT_GE(aid, 1);
  struct dot11_lsta_mib lsta;
  ASSERT_EQ(pvnc_get_lsta(client, radio_node, &fid, &lsta), 0) << strerror(errno);
  EXPECT_EQ(lsta.aid.get(), aid);
  // The driver got the station, then authorised it.
  std::vector<u8> sta_cmds;
  for (const auto &req : peer.requests())
    if (req.type == nlpeer::kFamily &&
        (req.cmd == nl80211::CMD_NEW_STATION || req.cmd == nl80211::CMD_SET_STATION || req.cmd == nl80211::CMD_DEL_STATION))
      sta_cmds.push_back(req.cmd);
  EXPECT_EQ(sta_cmds, (std::vector<u8>{nl80211::CMD_NEW_STATION, nl80211::CMD_SET_STATION}));

  // The manager associates the Service node's station; then the data
  // reaches the kernel peer.
  struct dot11_assoc_record assoc = {};
  ASSERT_EQ(pvnc_associate(client, service, &fid, &assoc), 0) << strerror(errno) << daemon.log_text();
  wire_b = packet_socket_in(ns_b, "vx");
  ASSERT_GE(wire_b, 0) << strerror(errno);
  std::vector<Bytes> data = scapy_data(3);
  ASSERT_EQ(data.size(), 3u);
  for (const Bytes &d : data)
    ASSERT_NO_FATAL_FAILURE(on_air(d));
  std::vector<Bytes> got;
  wait_until(
      [&] {
        u8 buffer[2048];
        struct sockaddr_ll from = {};
        socklen_t length = sizeof from;
        for (int i = 0; i < 100; i++) {
          ssize_t n = recvfrom(wire_b, buffer, sizeof buffer, 0, reinterpret_cast<struct sockaddr *>(&from), &length);
          if (n < 0)
            break;
          if (from.sll_pkttype != PACKET_OUTGOING && n >= 14 && buffer[12] == (ETH_LOCAL >> 8) &&
              buffer[13] == (ETH_LOCAL & 0xff))
            got.emplace_back(buffer, buffer + n);
        }
        return got.size() >= data.size();
      },
      3000);
  ASSERT_EQ(got.size(), data.size()) << daemon.log_text();
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    Bytes want(MAC_B, MAC_B + 6);
    want.insert(want.end(), STA.begin(), STA.end());
    want.push_back(ETH_LOCAL >> 8);
    want.push_back(ETH_LOCAL & 0xff);
    want.insert(want.end(), 60 + i, static_cast<u8>(i));
    EXPECT_EQ(got[i], want);
  }

  // pvn against the running daemon.
  auto has = [](const std::string &text, const std::string &line) {
    return text.find(line) != std::string::npos || (line == "\nrc=0" && text == "rc=0");
  };
  out = pvn("show " + dev + " phy");
  EXPECT_TRUE(has(out, "\nrc=0")) << out;
  EXPECT_TRUE(has(out, "          Station ID: 02:00:5e:10:20:30\n")) << out;
  EXPECT_TRUE(has(out, "      Chipset/Driver: mac80211/ath9k\n")) << out;
  EXPECT_TRUE(has(out, "    OFDM PHY Channel: 6\n")) << out;
  out = pvn("show node" + std::to_string(radio_node) + " mac");
  EXPECT_TRUE(has(out, "          Station ID: 02:00:5e:00:00:01\n")) << out;
  EXPECT_TRUE(has(out, " Associated Stations: 1\n")) << out;
  // The Service node has no PHY record: its HMAC block all the same.
  out = pvn("show node" + std::to_string(service) + " mac");
  EXPECT_TRUE(has(out, "\nrc=0")) << out;
  EXPECT_TRUE(has(out, " Associated Stations: 1\n")) << out;
  for (u32 node : {radio_node, service}) {
    out = pvn("show node" + std::to_string(node) + " flow " + fid_text + " mac");
    EXPECT_TRUE(has(out, "\nrc=0")) << out;
    EXPECT_TRUE(has(out, "          Station ID: 02:00:5e:00:00:42\n")) << out;
  }

  // Field for field: what pvn prints is what the daemon's records hold.
  expect_prints_records([&] { return pvn("show " + dev + " phy"); }, [&] {
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    EXPECT_EQ(pvnc_get_device_phy(client, if_mon, &phy), 0) << strerror(errno);
    EXPECT_EQ(pvnc_get_device_lmac(client, if_mon, &lmac), 0) << strerror(errno);
    return printed([&] { pvn_print_mib(&phy, &lmac, nullptr, nullptr, nullptr); });
  });
  expect_prints_records([&] { return pvn("show node" + std::to_string(radio_node) + " mac"); }, [&] {
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    EXPECT_EQ(pvnc_get_phy(client, radio_node, &phy), 0) << strerror(errno);
    EXPECT_EQ(pvnc_get_lmac(client, radio_node, &lmac), 0) << strerror(errno);
    return printed([&] { pvn_print_mib(&phy, &lmac, nullptr, nullptr, nullptr); });
  });
  expect_prints_records([&] { return pvn("show node" + std::to_string(service) + " mac"); }, [&] {
    struct dot11_hmac_mib hmac;
    EXPECT_EQ(pvnc_get_hmac(client, service, &hmac), 0) << strerror(errno);
    return printed([&] { pvn_print_mib(nullptr, nullptr, &hmac, nullptr, nullptr); });
  });
  std::string radio_flow = "show node" + std::to_string(radio_node) + " flow " + fid_text + " mac";
  expect_prints_records([&] { return pvn(radio_flow); }, [&] {
    struct dot11_lsta_mib lsta;
    EXPECT_EQ(pvnc_get_lsta(client, radio_node, &fid, &lsta), 0) << strerror(errno);
    return printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, &lsta, nullptr); });
  });
  std::string service_flow = "show node" + std::to_string(service) + " flow " + fid_text + " mac";
  expect_prints_records([&] { return pvn(service_flow); }, [&] {
    struct dot11_hsta_mib hsta;
    EXPECT_EQ(pvnc_get_hsta(client, service, &fid, &hsta), 0) << strerror(errno);
    return printed([&] { pvn_print_mib(nullptr, nullptr, nullptr, nullptr, &hsta); });
  });
  // Keys through the Radio node reach the driver as NEW_KEY, then SET_KEY
  // making them the default: the station's pairwise key only at
  // Activate-Key, for its MAC; a group key (on the BSS's group flow) at
  // once, without a MAC, as the default multicast key; the WPA-OUI suite
  // goes as the IEEE suite's selector. Remove-Key deletes the pairwise key.
  out = pvn("add flow bssid " + bss_text + " sta ff:ff:ff:ff:ff:ff node4");
  std::vector<std::string> group_lines = lines_of(out);
  ASSERT_EQ(group_lines.size(), 2u) << out << daemon.log_text();
  struct pvnd_fid group = {};
  ASSERT_TRUE(fid_of(group_lines[0], &group)) << out;
  Bytes pairwise(16), group_key(32);
  for (size_t i = 0; i < group_key.size(); i++) {
    group_key[i] = static_cast<u8>(0xa0 + i);
    if (i < pairwise.size())
      pairwise[i] = static_cast<u8>(0x10 + i);
  }
  using nl80211::CMD_NEW_KEY, nl80211::CMD_SET_KEY, nl80211::CMD_DEL_KEY;
  // The key requests of the peer from the n-th request on (station polls
  // may come between them).
  auto key_requests_from = [&](size_t n) {
    std::vector<nlpeer::Request> out, all = peer.requests();
    for (size_t i = n; i < all.size(); i++)
      if (all[i].type == nlpeer::kFamily &&
          (all[i].cmd == CMD_NEW_KEY || all[i].cmd == CMD_SET_KEY || all[i].cmd == CMD_DEL_KEY))
        out.push_back(all[i]);
    return out;
  };
  const size_t sent_before = peer.requests().size();
  ASSERT_EQ(pvnc_install_key(client, radio_node, &fid, DOT11_SUITE_CCMP, 0, pairwise.data(), 16), 0)
      << strerror(errno) << daemon.log_text();
  EXPECT_TRUE(key_requests_from(sent_before).empty()) << "a pairwise key waits for Activate-Key";
  ASSERT_EQ(pvnc_activate_key(client, radio_node, &fid), 0) << strerror(errno) << daemon.log_text();
  errno = 0;
  EXPECT_EQ(pvnc_activate_key(client, radio_node, &fid), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(pvnc_install_key(client, radio_node, &group, DOT11_SUITE_WPA_TKIP, 1, group_key.data(), 32), 0)
      << strerror(errno) << daemon.log_text();
  ASSERT_EQ(pvnc_remove_key(client, radio_node, &fid, 0), 0) << strerror(errno);
  struct key_request {
    u8 cmd;
    bool pairwise;   // with the station's MAC
    u8 index;
    u32 cipher;      // NEW_KEY: the suite selector
    Bytes data;      // NEW_KEY: the key bytes
    u16 default_type;  // SET_KEY: the flag in KEY_DEFAULT_TYPES
  };
  const std::vector<key_request> wanted = {
      {CMD_NEW_KEY, true, 0, 0x000fac04, pairwise, 0},
      {CMD_SET_KEY, true, 0, 0, {}, nl80211::KEY_DEFAULT_TYPE_UNICAST},
      {CMD_NEW_KEY, false, 1, 0x000fac02, group_key, 0},
      {CMD_SET_KEY, false, 1, 0, {}, nl80211::KEY_DEFAULT_TYPE_MULTICAST},
      {CMD_DEL_KEY, true, 0, 0, {}, 0},
  };
  const std::vector<nlpeer::Request> key_requests = key_requests_from(sent_before);
  ASSERT_EQ(key_requests.size(), wanted.size()) << daemon.log_text();
  for (size_t i = 0; i < wanted.size(); i++) {
    SCOPED_TRACE(i);
    const key_request &w = wanted[i];
    const nlpeer::Request &r = key_requests[i];
    EXPECT_EQ(r.cmd, w.cmd);
    std::vector<u16> ids = {nl80211::ATTR_IFINDEX};
    if (w.pairwise)
      ids.push_back(nl80211::ATTR_MAC);
    ids.push_back(nl80211::ATTR_KEY_IDX);
    if (w.cmd == CMD_NEW_KEY)
      ids.insert(ids.end(), {nl80211::ATTR_KEY_CIPHER, nl80211::ATTR_KEY_SEQ, nl80211::ATTR_KEY_DATA});
    if (w.cmd == CMD_SET_KEY)
      ids.insert(ids.end(), {nl80211::ATTR_KEY_DEFAULT, nl80211::ATTR_KEY_DEFAULT_TYPES});
    ASSERT_EQ(r.ids(), ids);
    EXPECT_EQ(r.u32_of(nl80211::ATTR_IFINDEX), if_bss);
    if (w.pairwise) {
      EXPECT_EQ(r.find(nl80211::ATTR_MAC)->payload, STA);
    }
    EXPECT_EQ(r.find(nl80211::ATTR_KEY_IDX)->payload, Bytes{w.index});
    if (w.cmd == CMD_NEW_KEY) {
      EXPECT_EQ(r.u32_of(nl80211::ATTR_KEY_CIPHER), w.cipher);
      EXPECT_EQ(r.find(nl80211::ATTR_KEY_SEQ)->payload, Bytes(6, 0));
      EXPECT_EQ(r.find(nl80211::ATTR_KEY_DATA)->payload, w.data);
    }
    if (w.cmd == CMD_SET_KEY) {
      EXPECT_TRUE(r.find(nl80211::ATTR_KEY_DEFAULT)->payload.empty());
      const Bytes &types = r.find(nl80211::ATTR_KEY_DEFAULT_TYPES)->payload;
      const std::vector<nlpeer::Attr> flags = nlpeer::parse_attrs(types.data(), types.size());
      ASSERT_EQ(flags.size(), 1u);
      EXPECT_EQ(flags[0].id(), w.default_type);
      EXPECT_TRUE(flags[0].payload.empty());
    }
  }

  // Tuning while the BSS runs, to 11 and back to 6: the driver switches
  // the running BSS's channel with CHANNEL_SWITCH, announcing it for two
  // beacons; show then prints the new channel.
  for (auto [channel, freq] : {std::pair<u8, u32>{11, 2462}, {6, 2437}}) {
    SCOPED_TRACE(static_cast<int>(channel));
    const size_t switches = count_of(nl80211::CMD_CHANNEL_SWITCH), sets = count_of(nl80211::CMD_SET_CHANNEL);
    out = pvn("tune " + dev + " phy channel " + std::to_string(channel));
    EXPECT_TRUE(has(out, "\nrc=0")) << out << daemon.log_text();
    EXPECT_EQ(count_of(nl80211::CMD_CHANNEL_SWITCH), switches + 1) << daemon.log_text();
    EXPECT_EQ(count_of(nl80211::CMD_SET_CHANNEL), sets);
    nlpeer::Request csa = peer.last(nl80211::CMD_CHANNEL_SWITCH);
    EXPECT_EQ(csa.ids(), (std::vector<u16>{nl80211::ATTR_IFINDEX, nl80211::ATTR_WIPHY_FREQ, nl80211::ATTR_CHANNEL_WIDTH,
                                           nl80211::ATTR_CENTER_FREQ1, nl80211::ATTR_CH_SWITCH_COUNT,
                                           nl80211::ATTR_BEACON_HEAD, nl80211::ATTR_BEACON_TAIL,
                                           nl80211::ATTR_CSA_IES}));
    EXPECT_EQ(csa.u32_of(nl80211::ATTR_IFINDEX), if_bss);
    EXPECT_EQ(csa.u32_of(nl80211::ATTR_WIPHY_FREQ), freq);
    EXPECT_EQ(csa.u32_of(nl80211::ATTR_CH_SWITCH_COUNT), 2u);
    // The beacon after the switch names the new channel (DS Parameter Set).
    const nlpeer::Attr *after = csa.find(nl80211::ATTR_BEACON_HEAD);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(element(after->payload, 36, 3), (Bytes{3, 1, channel}));
    // The beacon during the switch, nested attributes of CSA_IES: the
    // count offset points at the count byte of its Channel Switch
    // Announcement in its tail.
    const nlpeer::Attr *ies = csa.find(nl80211::ATTR_CSA_IES);
    ASSERT_NE(ies, nullptr);
    EXPECT_TRUE(ies->type & NLA_F_NESTED);
    const std::vector<nlpeer::Attr> during = nlpeer::parse_attrs(ies->payload.data(), ies->payload.size());
    ASSERT_EQ(during.size(), 3u);
    EXPECT_EQ(during[0].id(), nl80211::ATTR_CNTDWN_OFFS_BEACON);
    EXPECT_EQ(during[1].id(), nl80211::ATTR_BEACON_HEAD);
    EXPECT_EQ(during[2].id(), nl80211::ATTR_BEACON_TAIL);
    ASSERT_EQ(during[0].payload.size(), 2u);
    const u16 offset = static_cast<u16>(during[0].payload[0] | during[0].payload[1] << 8);
    const Bytes &csa_tail = during[2].payload;
    ASSERT_GE(offset, 4u);
    ASSERT_LT(offset, csa_tail.size());
    EXPECT_EQ(Bytes(csa_tail.begin() + offset - 4, csa_tail.begin() + offset + 1), (Bytes{37, 3, 0, channel, 2}));
    out = pvn("show " + dev + " phy");
    EXPECT_TRUE(has(out, "    OFDM PHY Channel: " + std::to_string(channel) + "\n")) << out;
    EXPECT_TRUE(has(out, "   HT PHY Channel(s): " + std::to_string(channel) + "\n")) << out;
  }

  // Driver events: a MIC failure reported for the station becomes the
  // MIC-Failure notification of its flows on the radio; a channel switch
  // the Channel-Switch notification, with the new channel in the record.
  ASSERT_TRUE(raw->join(sub_filter(PORTVANED_EVENT_PRIVATE, 0, 0)));
  peer.mic_failure(if_bss, STA, 1);
  std::vector<u32> codes;
  std::vector<u8> note;
  while (raw->notification(note, 1000))
    codes.push_back(be32_at(note, 0));
  EXPECT_NE(std::find(codes.begin(), codes.end(), PVND_MSG_MIC_FAILURE), codes.end()) << daemon.log_text();
  EXPECT_TRUE(has(daemon.log_text(), "Michael MIC failure detected for 02:00:5e:00:00:42 on interface " +
                                         std::to_string(if_bss)));
  peer.channel_switched(if_bss, 2412, 1, 2412);
  codes.clear();
  while (raw->notification(note, 1000))
    codes.push_back(be32_at(note, 0));
  EXPECT_NE(std::find(codes.begin(), codes.end(), PVND_MSG_CHANNEL_SWITCH), codes.end()) << daemon.log_text();
  out = pvn("show " + dev + " phy");
  EXPECT_TRUE(has(out, "    OFDM PHY Channel: 1\n")) << out;

  // Removing the flow disassociates the station in the driver first.
  struct pvnd_flow_mib removed;
  ASSERT_EQ(pvnc_remove_flow(client, &fid, &removed), 0) << strerror(errno) << daemon.log_text();
  EXPECT_EQ(peer.last(nl80211::CMD_DEL_STATION).cmd, nl80211::CMD_DEL_STATION) << daemon.log_text();
  struct dot11_lmac_mib lmac;
  ASSERT_EQ(pvnc_get_lmac(client, radio_node, &lmac), 0);
  EXPECT_EQ(lmac.associated.get(), 0);

  // The device's own PHY record, and a device that is no radio.
  struct dot11_phy_mib phy;
  ASSERT_EQ(pvnc_get_device_phy(client, if_mon, &phy), 0) << strerror(errno);
  EXPECT_EQ(phy.channel, 1);
  EXPECT_EQ(phy.ht_primary_channel, 1);
  errno = 0;
  EXPECT_EQ(pvnc_get_device_phy(client, if_mb, &phy), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(pvnc_get_device_phy(client, 0, &phy), -1);
  EXPECT_EQ(errno, ENOENT);

  // tshark's nl80211 dissector decodes the recorded requests with the
  // attributes and values as sent, and every recorded message cleanly. It
  // reads the payload of CSA_IES as 802.11 elements although the
  // attribute is nested (its nested attributes are checked above), so the
  // messages are checked for complaints in a copy of the capture whose
  // CHANNEL_SWITCH requests have no CSA_IES.
  ASSERT_TRUE(dissect::have_tshark()) << "needs tshark (apt-get install tshark)";
  {
    auto packets = dissect::tshark(pcap);
    std::vector<nlpeer::Request> requests = peer.requests();
    std::vector<const dissect::packet *> dissected;
    for (const auto &packet : packets)
      if (packet.show("netlink.hdr_flags.request") == "1")
        dissected.push_back(&packet);
    ASSERT_EQ(dissected.size(), requests.size());
    for (size_t i = 0; i < requests.size(); i++) {
      SCOPED_TRACE(i);
      const nlpeer::Request &r = requests[i];
      const dissect::packet &d = *dissected[i];
      if (r.type != nlpeer::kFamily)
        continue;
      EXPECT_EQ(d.show("nl80211.cmd"), std::to_string(r.cmd));
      std::vector<std::string> types;
      for (const auto *f : d.all("nl80211.attr_type"))
        types.push_back(f->show);
      std::vector<std::string> sent_types;
      for (const auto &a : r.attrs)
        sent_types.push_back(std::to_string(a.id()));
      EXPECT_EQ(types, sent_types);
    }
    // The key requests: every attribute value as sent (flags and nests
    // aside).
    for (const nlpeer::Request &r : key_requests) {
      SCOPED_TRACE(static_cast<int>(r.cmd));
      const dissect::packet *d = nullptr;
      for (size_t i = 0; i < requests.size() && !d; i++)
        if (requests[i].raw == r.raw)
          d = dissected[i];
      ASSERT_NE(d, nullptr);
      for (const auto &a : r.attrs) {
        if (a.payload.empty() || (a.type & NLA_F_NESTED))
          continue;
        EXPECT_EQ(value_after_type(*d, a.id()), hex(a.payload.data(), a.payload.size())) << "attribute " << a.id();
      }
    }
    const std::string stripped_pcap = dir.path + "/without-csa-ies.pcap";
    EXPECT_GE(without_csa_ies(pcap, stripped_pcap), 2);
    auto stripped = dissect::tshark(stripped_pcap);
    ASSERT_EQ(stripped.size(), packets.size());
    for (size_t i = 0; i < stripped.size(); i++) {
      auto complaints = stripped[i].complaints();
      EXPECT_TRUE(complaints.empty()) << i << ": " << complaints[0];
    }
  }
}


// The real pvn manage on an open BSS: while it runs, the low MAC sends no
// success that it did not give to a station that repeats its
// Authentication a millisecond apart, whether it answers after 25, 100 or
// 500 ms (held stopped that long) or never; once it has gone, killed or
// ended by SIGTERM, the low MAC accepts on its own after its timeout again.
TEST_F(RadioRouteE2E, OpenBssWaitsForTheRunningManager) {
  const std::string dev = "dev" + std::to_string(if_mon), bss_text = "02:00:5e:00:00:01";
  std::string out = batch("devices", "add dev mon0 encap radiotap\n");
  ASSERT_EQ(lines_of(out), (std::vector<std::string>{dev, "rc=0"})) << out << daemon.log_text();
  ASSERT_TRUE(server.wait_sessions(1));
  out = batch("nodes", "add radio pvb0 bind :0/" + dev + "\n" +
                           "add service " + bss_text + "\n" +
                           "add route :0/node1:0 node1:1/node2:0\n" +
                           "add flow bssid " + bss_text + " sta 02:00:5e:00:00:42 node3\n");
  ASSERT_EQ(lines_of(out).size(), 5u) << out << daemon.log_text();
  const u32 radio_node = 1, service = 2;
  ASSERT_NO_FATAL_FAILURE(station_route::open_service(client, service));
  const Bytes ssid = {0, 6, 'p', 'v', 't', 'e', 's', 't'};
  ASSERT_EQ(raw->status_of(Msg(PVND_MSG_TUNE_TEMPLATE).b32(radio_node).b32(8).raw(ssid.data(), 8).bytes), 0)
      << daemon.log_text();

  auto frames = lmac_test::scapy_frames("requests");
  u16 seq = 100;
  // The station ends what it had and authenticates, four repeats a
  // millisecond apart after the first.
  auto request = [&] {
    Bytes deauth = {0xc0, 0, 0, 0};
    for (const Bytes *a : {&BSS, &STA, &BSS})
      deauth.insert(deauth.end(), a->begin(), a->end());
    deauth.insert(deauth.end(), {0, 0, 3, 0});
    ASSERT_NO_FATAL_FAILURE(on_air(lmac_test::renumbered(deauth, seq++)));
    for (int n = 0; n < 5; n++) {
      if (n)
        usleep(1000);
      ASSERT_NO_FATAL_FAILURE(on_air(lmac_test::renumbered(frames["auth_open"], seq++)));
    }
  };
  auto status_of = [](const Bytes &auth) { return auth.size() >= 30 ? auth[28] | auth[29] << 8 : -1; };

  ASSERT_NO_FATAL_FAILURE(request());
  EXPECT_EQ(status_of(from_air(0x00b0)), 0) << "no manager: the low MAC accepts" << daemon.log_text();

  const std::string pvn_path = PV_BINARY_DIR "/utility/pvn", pid_text = std::to_string(daemon.pid);
  const std::string rundir = "RUNDIR=" + dir.path;
  int runs = 0;
  auto start_manage = [&](std::string *log) {
    *log = dir.path + "/manage-" + std::to_string(runs++) + ".log";
    std::vector<std::string> words = {pvn_path, "-p", pid_text, "-ddd", "manage", "node" + std::to_string(service),
                                      "ssid", "pvtest"};
    std::vector<std::string> env;
    for (char **e = ::environ; *e; e++)
      if (strncmp(*e, "RUNDIR=", 7) != 0)
        env.push_back(*e);
    env.push_back(rundir);
    std::vector<char *> argv, envp;
    for (auto &w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    in_namespace(ns_m, [&] {
      fflush(nullptr);
      pid = fork();
      if (pid == 0) {
        int fd = open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(pvn_path.c_str(), argv.data(), envp.data());
        _exit(127);
      }
      return 0;
    });
    return pid;
  };
  // The process stopped by SIGSTOP (state T in its stat line).
  auto stopped = [](pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    return at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'T';
  };
  auto ended = [](pid_t pid) {
    int status = 0;
    bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    return done;
  };

  for (int end_signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(end_signal == SIGKILL ? "manager killed" : "manager ended by SIGTERM");
    std::string log;
    pid_t manage = start_manage(&log);
    ASSERT_GT(manage, 0);
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("Authenticator running") != std::string::npos; }, 10000))
        << read_file(log) << daemon.log_text();
    for (int late : {25, 100, 500, 0}) {
      SCOPED_TRACE(late ? std::to_string(late) + " ms" : std::string("never"));
      ASSERT_EQ(kill(manage, SIGSTOP), 0);
      ASSERT_TRUE(wait_until([&] { return stopped(manage); }, 3000));
      ASSERT_NO_FATAL_FAILURE(request());
      Bytes early = from_air(0x00b0, late ? late : 1000);
      EXPECT_TRUE(early.empty()) << "Authentication answered with status " << status_of(early)
                                 << " while the manager was stopped";
      ASSERT_EQ(kill(manage, SIGCONT), 0);
      if (late) {
        EXPECT_EQ(status_of(from_air(0x00b0)), 0) << "the manager's success" << read_file(log);
      }
      // The manager's answers to the repeats and retransmissions go out.
      (void)from_air(0x0000, 300);
    }
    ASSERT_EQ(kill(manage, end_signal), 0);
    ASSERT_TRUE(ended(manage)) << read_file(log);
    ASSERT_NO_FATAL_FAILURE(request());
    EXPECT_EQ(status_of(from_air(0x00b0)), 0) << "the manager has gone: the low MAC accepts" << daemon.log_text();
  }
}

}  // namespace

// Full-MAC selection of the Route node in a daemon state of the test's own,
// against real interfaces in a network namespace of the test: a route of a
// Radio and a Service node (node types of the test with those type numbers
// and ports) between a Radiotap device with an XDP flow map of the test and
// an Ethernet device on a veth. The flow goes to the WLAN driver only when
// the radio's interface and the veth's peer are ports of one bridge, and
// only when the radio's drop entry could be written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"
#include "packet.h"
#include "daemon/control/control.h"
#include "daemon/core/device.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/radiotap.h"
#include "daemon/nodes/route.h"
#include "xdp/kprog.h"
#include "xdp/xdp_flow.h"
#include "tests/common/shell.h"

namespace {

std::vector<std::string> logged;
void log_capture(int, const char *, int, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  logged.emplace_back(text);
}
bool was_logged(const std::string &line) {
  for (const auto &l : logged)
    if (l.find(line) != std::string::npos)
      return true;
  return false;
}

const u8 BSSID[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
const u8 CLIENT[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x42};

// Member node types of the test: the Radio and Service type numbers and
// their port encapsulations, a plain flow each.
void member_destroy(struct pvnd_node *node) {
  pvnd_node_purge(node);
  free(node);
}
struct pvnd_flow *member_newflow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                 const struct pvnd_fid *fid) {
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
  (void)pvnd_flow_init(flow, node, bssid, client, fid);
  return flow;
}
void member_destroyflow(struct pvnd_flow *flow) {
  pvnd_flow_fini(flow);
  free(flow);
}
constexpr struct pvnd_node_desc member_desc(u8 type) {
  struct pvnd_node_desc d = {};
  d.type = type;
  if (type == PVND_NODE_RADIO) {
    d.ports[0] = pvnd_port_type(PVND_ENCAP_RADIOTAP, 0, 0);
    d.ports[1] = pvnd_port_type(PVND_ENCAP_DOT11, 0, 0);
  } else {
    d.ports[0] = pvnd_port_type(PVND_ENCAP_DOT11, 0, 0);
    d.ports[1] = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
    d.ports[2] = pvnd_port_type(PVND_ENCAP_DOT11, 0, 0);
    d.ports[3] = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);
  }
  d.ops.destroy = member_destroy;
  d.ops.new_flow = member_newflow;
  d.ops.destroy_flow = member_destroyflow;
  return d;
}
constexpr struct pvnd_node_desc radio_desc = member_desc(PVND_NODE_RADIO);
constexpr struct pvnd_node_desc service_desc = member_desc(PVND_NODE_SERVICE);

struct pvnd_chain_link link(u32 a, u8 pa, u32 b, u8 pb) {
  struct pvnd_chain_link l = {};
  l.node_a.set(a);
  l.port_a = pa;
  l.node_b.set(b);
  l.port_b = pb;
  return l;
}

struct Case {
  const char *name;
  bool bridged;   // the veth's peer in the radio interface's bridge
  bool map;       // the radio device has a flow map
  bool offloaded;
  const char *message;
};

class RouteFullMac : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a network namespace and bpf(2)";
    ns = "pvrfm" + std::to_string(getpid());
    sh("ip netns del " + ns);
    ASSERT_EQ(sh("ip netns add " + ns), 0);
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(there, CLONE_NEWNET), 0) << strerror(errno);
    close(there);
    // wlan0 stands for the radio's interface, eth0 for the Ethernet
    // device's veth with its peer eth0p.
    ASSERT_EQ(sh("ip link add br0 type bridge && ip link add wlan0 type veth peer name wlan0p && "
                 "ip link add eth0 type veth peer name eth0p && ip link set wlan0 master br0 && "
                 "ip link set br0 up && ip link set wlan0 up && ip link set eth0 up && ip link set eth0p up"),
              0);
    if (GetParam().bridged) {
      ASSERT_EQ(sh("ip link set eth0p master br0"), 0);
    }

    saved_output = log_output;
    saved_config = log_config;
    log_output = log_capture;
    log_config.modules = LOG_MODULES_ALL;
    log_config.level = 3;
    logged.clear();
    char tmpl[] = "/tmp/pvtest-rfm.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    clock_update();
    state = pvnd_control_new((dir + "/portvanesock").c_str(), 2048, 0, 0, 0);
    ASSERT_NE(state, nullptr);

    memset(&radiotap, 0, sizeof radiotap);
    pvnd_dev_init(&radiotap.dev, state);
    radiotap.dev.mib.ifindex.set(9500);
    strcpy(radiotap.dev.mib.name, "mon0");
    radiotap.dev.mib.port.type.set(pvnd_port_type(PVND_ENCAP_RADIOTAP, 0, 0) | PVND_ROUTE_PORT_FULLMAC);
    radiotap.xdp_map_fd = GetParam().map ? kprog_map_create(KPROG_MAP_HASH, 12, sizeof(struct xdp_flow), 16) : -1;
    if (GetParam().map) {
      ASSERT_GE(radiotap.xdp_map_fd, 0) << strerror(errno);
    }
    pvnd_table_add_device(state->table, &radiotap.dev);
    memset(&ether, 0, sizeof ether);
    pvnd_dev_init(&ether, state);
    ether.mib.ifindex.set(if_nametoindex("eth0"));
    strcpy(ether.mib.name, "eth0");
    ether.mib.port.type.set(pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0) | PVND_ROUTE_PORT_FULLMAC);
    pvnd_table_add_device(state->table, &ether);

    auto *radio = static_cast<struct pvnd_node *>(calloc(1, sizeof(struct pvnd_node)));
    pvnd_node_setup(radio, &radio_desc, state);
    memcpy(radio->mib.bssid, BSSID, 6);
    radio->mib.radio_ifindex.set(if_nametoindex("wlan0"));
    strcpy(radio->mib.ifname, "wlan0");
    pvnd_table_add_node(state->table, radio);
    auto *service = static_cast<struct pvnd_node *>(calloc(1, sizeof(struct pvnd_node)));
    pvnd_node_setup(service, &service_desc, state);
    pvnd_table_add_node(state->table, service);
    u32 r = static_cast<u32>(pvnd_node_index(radio)), s = static_cast<u32>(pvnd_node_index(service));
    const struct pvnd_chain_link links[] = {link(0, 0, r, 0), link(r, 1, s, 0), link(s, 1, 0, 1), link(s, 2, 0, 2),
                                            link(s, 3, 0, 3)};
    route = pvnd_route_create(state, nullptr, links, 5);
    ASSERT_NE(route, nullptr);
    // The route holds the members now.
    pvnd_node_release(radio);
    pvnd_node_release(service);
    ASSERT_EQ(pvnd_node_attach(route, 0, &radiotap.dev), 0) << strerror(errno);
    ASSERT_EQ(pvnd_node_attach(route, 1, &ether), 0) << strerror(errno);
  }

  void TearDown() override {
    if (state) {
      if (route)
        pvnd_node_release(route);
      pvnd_control_free(state);
    }
    if (radiotap.xdp_map_fd >= 0)
      close(radiotap.xdp_map_fd);
    if (saved_output)
      log_output = saved_output;
    log_config = saved_config;
    if (home >= 0) {
      EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
      close(home);
      sh("ip netns del " + ns);
    }
    if (!dir.empty())
      sh("rm -rf '" + dir + "'");
  }

  std::string ns, dir;
  int home = -1;
  log_output_fn saved_output = nullptr;
  struct log_config saved_config = {};
  struct pvnd_control *state = nullptr;
  struct pvnd_radiotap_dev radiotap;
  struct pvnd_dev ether;
  struct pvnd_node *route = nullptr;
};

TEST_P(RouteFullMac, HandsTheFlowToTheDriverOnlyWhenBridged) {
  const Case &c = GetParam();
  EXPECT_TRUE(was_logged("Created EAPOL socket on interface wlan0"));
  struct pvnd_fid fid;
  pvnd_fid_macs(&fid, BSSID, CLIENT);
  struct pvnd_flow *flow = route->ops.new_flow(route, BSSID, CLIENT, &fid);
  ASSERT_NE(flow, nullptr);
  char text[32];
  snprintf(text, sizeof text, PVND_FID_FMT, PVND_FID_ARGS(fid));
  const std::string fid_text = text;
  auto *rf = reinterpret_cast<struct pvnd_route_flow *>(flow);
  EXPECT_EQ(rf->offload, c.offloaded ? PVND_ROUTE_OFFLOAD_FULLMAC : PVND_ROUTE_OFFLOAD_NONE);
  EXPECT_EQ(was_logged("Flow " + fid_text + " offloaded to WLAN driver"), c.offloaded);
  EXPECT_EQ(was_logged("Disabling full-MAC offload for flow " + fid_text +
                       " since interfaces wlan0 and eth0 are not bridged"),
            !c.bridged);
  if (c.message) {
    EXPECT_TRUE(was_logged(c.message));
  }
  // The radio's drop entry: all zero under the BSSID and the client.
  u8 key[12];
  memcpy(key, BSSID, 6);
  memcpy(key + 6, CLIENT, 6);
  struct xdp_flow value;
  memset(&value, 0xff, sizeof value);
  if (c.map) {
    EXPECT_EQ(xdp_map_lookup(radiotap.xdp_map_fd, key, &value) == 0, c.offloaded);
    if (c.offloaded) {
      static const struct xdp_flow zero = {};
      EXPECT_EQ(memcmp(&value, &zero, sizeof value), 0);
    }
  }
  for (unsigned p = 0; p < 2; p++)
    EXPECT_EQ((flow->mib.ports[p].type.get() & PVND_ROUTE_PORT_FULLMAC) != 0, c.offloaded) << p;
  // An offloaded flow's station traffic is the bridge's: refused on the
  // Ethernet port.
  struct packet *packet = packet_alloc(state->packet_pool, 0);
  ASSERT_NE(packet, nullptr);
  ASSERT_EQ(packet_put(packet, 60), 0);
  memset(packet->data, 0, 60);
  if (c.offloaded) {
    EXPECT_EQ(pvnd_route_input(flow, 1, packet), -1);
  }
  packet_free(packet);
  if (c.offloaded) {
    // The EAPOL port (route port 3) sends on the EAPOL socket: 0 when the
    // frame left (it arrives on the far end of wlan0), -1 otherwise, never a
    // byte count.
    ASSERT_EQ(sh("ip link set wlan0p up"), 0);
    ASSERT_TRUE(wait_link_ready("wlan0")) << "wlan0 never came up";
    ASSERT_TRUE(wait_link_ready("wlan0p")) << "wlan0p never came up";
    int far = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_PAE));
    ASSERT_GE(far, 0) << strerror(errno);
    struct sockaddr_ll at = {};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_PAE);
    at.sll_ifindex = static_cast<int>(if_nametoindex("wlan0p"));
    ASSERT_EQ(bind(far, reinterpret_cast<struct sockaddr *>(&at), sizeof at), 0) << strerror(errno);
    struct EapolCase {
      const char *name;
      std::vector<u32> fragments;  // data bytes per fragment
      int result;
      const char *message;
    };
    const EapolCase rows[] = {
        {"one fragment", {99}, 0, nullptr},
        {"longer than the interface MTU", {1600}, -1, nullptr},
        {"two fragments", {60, 40}, -1, "Dropping fragmented EAPOL packet 100 bytes"},
    };
    for (const auto &row : rows) {
      SCOPED_TRACE(row.name);
      struct packet *frame = nullptr;
      for (u32 size : row.fragments) {
        struct packet *f = packet_alloc(state->packet_pool, 0);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(packet_put(f, size), 0);
        memset(f->data, 0x5a, size);
        if (!frame) {
          memcpy(f->data, CLIENT, 6);
          memcpy(f->data + 6, BSSID, 6);
          f->data[12] = ETH_P_PAE >> 8;
          f->data[13] = ETH_P_PAE & 0xff;
          frame = f;
        } else {
          ASSERT_EQ(packet_append(frame, f), 0);
        }
      }
      logged.clear();
      EXPECT_EQ(pvnd_route_input(flow, 3, frame), row.result);
      if (row.message) {
        EXPECT_TRUE(was_logged(row.message));
      }
      u8 got[2048];
      ssize_t n = -1;
      // A frame that left is waited for up to 2 s; one that must not is
      // looked for 100 ms.
      const int tries = row.result == 0 ? 1000 : 50;
      for (int i = 0; i < tries && n < 0; i++) {
        n = recv(far, got, sizeof got, 0);
        if (n < 0)
          usleep(2000);
      }
      if (row.result == 0) {
        ASSERT_EQ(n, static_cast<ssize_t>(frame->length));
        EXPECT_EQ(memcmp(got, frame->data, static_cast<size_t>(n)), 0);
      } else {
        EXPECT_LT(n, 0) << "nothing left";
      }
      packet_free(frame);
    }
    close(far);
  }
  pvnd_route_destroyflow(flow);
  if (c.map) {
    EXPECT_NE(xdp_map_lookup(radiotap.xdp_map_fd, key, &value), 0) << "the entry went with the flow";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups, RouteFullMac,
    ::testing::Values(Case{"Bridged", true, true, true, nullptr}, Case{"NotBridged", false, true, false, nullptr},
                      Case{"BridgedWithoutMap", true, false, false, "Failed to install XDP flow: "}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

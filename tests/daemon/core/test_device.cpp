// The device and socket core: the kind registry, binding a device to a real
// interface, the AF_XDP mode choice, sockets, and the link-event callback
// that follows MTU changes into the flows. Interfaces that the tests change
// live in network namespaces that the tests make (root only).

#include "daemon/core/device.h"

#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "process.h"
#include "scheduler.h"
#include "daemon/control/control.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "tests/common/daemon_state.h"
#include "tests/common/log_capture.h"
#include "tests/common/netns.h"
#include "tests/common/shell.h"

namespace {

// ---- Shell references ----

// A field of `ip -j link show dev <name>`, printed by Python.
std::string ip_link(const std::string &name, const std::string &field) {
  return capture("ip -j link show dev " + name +
                 " | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0][\"" + field + "\"])'");
}

// The value of a "key: value" line of an ethtool report.
std::string ethtool_field(const std::string &args, const std::string &key) {
  return capture("ethtool " + args + " 2>/dev/null | sed -n 's/^" + key + ":[[:space:]]*//p' | tail -n 1");
}

std::string mac_text(const u8 *mac) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// ---- Test device kinds ----
// One description per device encapsulation, built like a real kind: the
// constructor sets the common part up from the description, binds it to the
// interface, sets up the fabric port and enters it in the tables.

struct test_dev {
  struct pvnd_dev dev;
};

struct test_sock {
  struct pvnd_sock sock;
};

u32 destroyed;  // devices destroyed

void test_dev_destroy(struct pvnd_dev *dev) {
  pvnd_table_del_device(dev->owner->table, dev);
  pvnd_dev_purge(dev);
  destroyed++;
  free(dev);
}

struct pvnd_sock *test_newsock(struct pvnd_dev *dev, const union pvnd_sockaddr *addr, u8 proto) {
  auto *s = static_cast<struct test_sock *>(calloc(1, sizeof(struct test_sock)));
  if (!s)
    return nullptr;
  pvnd_sock_init(&s->sock, dev, addr, sizeof *addr, proto, true);
  s->sock._sockfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return &s->sock;
}

void test_delsock(struct pvnd_sock *sock) {
  pvnd_sock_purge(sock);
  free(sock);
}

struct pvnd_dev *test_dev_make(struct pvnd_control *state, u32 ifindex, const struct pvnd_dev_desc *desc) {
  auto *t = static_cast<struct test_dev *>(calloc(1, sizeof(struct test_dev)));
  if (!t) {
    errno = ENOMEM;
    return nullptr;
  }
  struct pvnd_dev *dev = &t->dev;
  pvnd_dev_setup(dev, desc, state);
  if (pvnd_dev_open(dev, ifindex) < 0 || pvnd_dev_setup_xsk(dev, nullptr, nullptr, nullptr) < 0) {
    int saved = errno;
    pvnd_dev_release(dev);
    errno = saved;
    return nullptr;
  }
  pvnd_table_add_device(state->table, dev);
  return dev;
}

extern const struct pvnd_dev_desc radiotap_kind, ether_kind, ip_kind;

struct pvnd_dev *radiotap_create(struct pvnd_control *state, u32 ifindex) {
  return test_dev_make(state, ifindex, &radiotap_kind);
}
struct pvnd_dev *ether_create(struct pvnd_control *state, u32 ifindex) {
  return test_dev_make(state, ifindex, &ether_kind);
}
struct pvnd_dev *ip_create(struct pvnd_control *state, u32 ifindex) {
  return test_dev_make(state, ifindex, &ip_kind);
}

constexpr struct pvnd_dev_desc make_kind(u8 encap, u16 overhead, pvnd_dev_create_fn create) {
  struct pvnd_dev_desc desc = {};
  desc.encap = encap;
  desc.overhead = overhead;
  desc.create = create;
  desc.destroy = test_dev_destroy;
  desc._newsock = test_newsock;
  desc._delsock = test_delsock;
  return desc;
}
const struct pvnd_dev_desc radiotap_kind = make_kind(PVND_ENCAP_RADIOTAP, 8, radiotap_create);
const struct pvnd_dev_desc ether_kind = make_kind(PVND_ENCAP_ETHERNET, 14, ether_create);
const struct pvnd_dev_desc ip_kind = make_kind(PVND_ENCAP_IP, 0, ip_create);

// ---- A two-port Ethernet node type whose flows pass MTUs across ----

struct test_node {
  struct pvnd_node node;
  std::vector<unsigned> *changed;  // ports of dev_changed calls
};

void node_dev_changed(struct pvnd_node *node, unsigned port) {
  auto *t = reinterpret_cast<struct test_node *>(node);
  if (t->changed)
    t->changed->push_back(port);
}

struct pvnd_flow *node_new_flow(struct pvnd_node *node, const u8 *bssid, const u8 *client,
                                const struct pvnd_fid *fid) {
  auto *flow = static_cast<struct pvnd_flow *>(calloc(1, sizeof(struct pvnd_flow)));
  if (flow)
    pvnd_flow_init(flow, node, bssid, client, fid);
  return flow;
}

constexpr u16 ETH = pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0);

constexpr struct pvnd_node_desc make_node_desc() {
  struct pvnd_node_desc desc = {};
  desc.type = PVND_NODE_NULL;
  desc.ports[0] = ETH;
  desc.ports[1] = ETH;
  desc.ops.destroy = test_node_free;
  desc.ops.dev_changed = node_dev_changed;
  desc.ops.new_flow = node_new_flow;
  desc.ops.destroy_flow = test_flow_free;
  desc.ops.mtu = pvnd_node_pass_mtu;
  return desc;
}
const struct pvnd_node_desc node_desc = make_node_desc();

struct test_node *make_node(struct pvnd_control *state) {
  auto *t = static_cast<struct test_node *>(calloc(1, sizeof(struct test_node)));
  pvnd_node_setup(&t->node, &node_desc, state);
  pvnd_table_add_node(state->table, &t->node);
  return t;
}

struct pvnd_flow *make_flow(struct pvnd_node *node, u8 n) {
  static const u8 bss[6] = {0x02, 0, 0, 0, 0x0b, 1};
  u8 client[6] = {0x02, 0, 0, 0, 0, n};
  struct pvnd_fid fid;
  memcpy(fid.bytes, bss, 6);
  memcpy(fid.bytes + 6, client, 6);
  struct pvnd_flow *flow = node->ops.new_flow(node, bss, client, &fid);
  pvnd_flow_update_mtu(flow);
  return flow;
}

// ---- The daemon state ----

// A daemon state built by pvnd_control_new on a control socket in a
// directory of its own, with the device kinds registered and the log
// captured.
class DeviceState {
 public:
  DeviceState() : log_(1) {
    char tmpl[] = "/tmp/pvtest-device.XXXXXX";
    if (mkdtemp(tmpl))
      dir_ = tmpl;
    destroyed = 0;
    for (const struct pvnd_dev_desc *kind : {&radiotap_kind, &ether_kind, &ip_kind})
      saved_kinds_.push_back(pvnd_dev_register_kind(kind->encap, kind));
    state_ = pvnd_control_new((dir_ + "/portvanesock").c_str(), 2048, 0, 0, 0);
  }
  ~DeviceState() {
    if (state_) {
      pvnd_ctl_netlink_close(state_);
      pvnd_control_free(state_);
    }
    size_t i = 0;
    for (const struct pvnd_dev_desc *kind : {&radiotap_kind, &ether_kind, &ip_kind})
      pvnd_dev_register_kind(kind->encap, saved_kinds_[i++]);
    if (!dir_.empty())
      sh("rm -rf " + dir_);
  }
  struct pvnd_control *get() const { return state_; }
  struct pvnd_table *table() const { return state_->table; }

 private:
  LogCapture log_;
  std::string dir_;
  struct pvnd_control *state_ = nullptr;
  std::vector<const struct pvnd_dev_desc *> saved_kinds_;
};

// ---- Kind registry ----

TEST(DeviceKinds, LookupByEncapsulation) {
  struct {
    u32 encap;
    int error;  // of a lookup before the test kinds are registered
  } cases[] = {
      {PVND_ENCAP_NONE, EINVAL},      {PVND_ENCAP_DOT11, EINVAL},      {5, EINVAL}, {7, EINVAL}, {0x100, EINVAL},
      {PVND_ENCAP_RADIOTAP, EOPNOTSUPP}, {PVND_ENCAP_ETHERNET, EOPNOTSUPP}, {PVND_ENCAP_IP, EOPNOTSUPP},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.encap);
    const struct pvnd_dev_desc *saved = nullptr;
    if (c.error == EOPNOTSUPP)  // make room for the case even when a real kind is built in
      saved = pvnd_dev_register_kind(c.encap, nullptr);
    errno = 0;
    EXPECT_EQ(pvnd_dev_find_kind(c.encap), nullptr);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    EXPECT_EQ(pvnd_dev_create(nullptr, c.encap, 1), nullptr);
    EXPECT_EQ(errno, c.error);
    if (c.error == EOPNOTSUPP)
      pvnd_dev_register_kind(c.encap, saved);
  }

  // A registered kind is found under its encapsulation only, and removing it
  // hands it back.
  const struct pvnd_dev_desc *saved = pvnd_dev_register_kind(PVND_ENCAP_ETHERNET, &ether_kind);
  EXPECT_EQ(pvnd_dev_find_kind(PVND_ENCAP_ETHERNET), &ether_kind);
  EXPECT_NE(pvnd_dev_find_kind(PVND_ENCAP_IP), &ether_kind);
  EXPECT_EQ(pvnd_dev_register_kind(PVND_ENCAP_ETHERNET, saved), &ether_kind);
}

// ---- Devices on the loopback interface (no privileges needed) ----

class DeviceCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(state.get(), nullptr); }
  DeviceState state;
};

TEST_F(DeviceCore, IpDeviceOnLoopback) {
  u32 lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, lo);
  ASSERT_NE(dev, nullptr) << strerror(errno);
  EXPECT_EQ(pvnd_table_find_device(state.table(), lo), dev);
  EXPECT_EQ(dev->mib.ifindex.get(), lo);
  EXPECT_STREQ(dev->mib.name, "lo");
  EXPECT_EQ(mac_text(dev->mib.hwaddr), "00:00:00:00:00:00");
  EXPECT_EQ(pvnd_dev_encap(dev), PVND_ENCAP_IP);
  // 65536 bytes do not fit the 16-bit port MTU: no limit.
  long mtu = strtol(capture("cat /sys/class/net/lo/mtu").c_str(), nullptr, 10);
  EXPECT_EQ(dev->mib.port.mtu.get(), mtu >= 0xffff ? 0xffff : mtu);
  // The loopback driver answers no channel query; its netlink counts are 1.
  EXPECT_EQ(dev->mib.rx_queues, 1);
  EXPECT_EQ(dev->mib.tx_queues, 1);
  EXPECT_EQ(dev->mib.fabric_port, 0);
  EXPECT_EQ(dev->mib.fabric_ports, 1);
  EXPECT_EQ(dev->mib.port.type.get() & PVND_PORT_FABRIC, 0);
  EXPECT_EQ(dev->xdp_port, -1);
  EXPECT_EQ(dev->_refcount, 1);

  // Wrong kinds for the loopback interface, and an interface that is gone.
  struct {
    u32 encap;
    u32 ifindex;
    int error;
    std::string log;
  } failures[] = {
      {PVND_ENCAP_RADIOTAP, lo, EOPNOTSUPP, "Invalid Layer 2 protocol 772 on lo"},
      {PVND_ENCAP_ETHERNET, 0x7ffffff0, ENXIO, "Failed to get name for ifindex 2147483632: "},
  };
  for (const auto &f : failures) {
    logged.clear();
    errno = 0;
    EXPECT_EQ(pvnd_dev_create(state.get(), f.encap, f.ifindex), nullptr);
    EXPECT_EQ(errno, f.error);
    EXPECT_EQ(count_logged(f.log), 1u) << f.log;
  }
  EXPECT_EQ(destroyed, 2u) << "a failed constructor gives its device up";
  EXPECT_EQ(pvnd_table_count_devices(state.table()), 1u);

  EXPECT_EQ(pvnd_dev_check_encap(dev, PVND_ENCAP_IP), dev);
  for (struct pvnd_dev *d : {dev, static_cast<struct pvnd_dev *>(nullptr)}) {
    errno = 0;
    EXPECT_EQ(pvnd_dev_check_encap(d, PVND_ENCAP_RADIOTAP), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
}

TEST_F(DeviceCore, SocketsAndReferences) {
  u32 lo = if_nametoindex("lo");
  struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_IP, lo);
  ASSERT_NE(dev, nullptr);

  union pvnd_sockaddr addr = {};
  addr.sin.sin_family = AF_INET;
  addr.sin.sin_port = htons(4789);
  addr.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // A socket made on request holds its device.
  struct pvnd_sock *sock = pvnd_dev_new_socket(dev, &addr, PVND_PROTO_VXLAN);
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(sock->_refcount, 1);
  EXPECT_EQ(dev->_refcount, 2);
  EXPECT_EQ(pvnd_table_find_socket(state.table(), &addr), sock);
  EXPECT_EQ(pvnd_table_find_dev_socket(state.table(), lo), sock);
  u8 any4[4];
  memcpy(any4, &addr.sin.sin_addr, 4);
  EXPECT_EQ(pvnd_table_find_socket_inet(state.table(), PVND_PROTO_VXLAN, any4), sock);
  EXPECT_EQ(sock->mib.ifindex.get(), lo);
  EXPECT_STREQ(sock->mib.ifname, "lo");
  EXPECT_EQ(sock->mib.proto, PVND_PROTO_VXLAN);
  EXPECT_EQ(memcmp(&sock->mib.addr, &addr, sizeof addr), 0);
  int fd = sock->_sockfd;
  ASSERT_GE(fd, 0);

  // A static socket takes no device reference and is never released.
  struct test_sock fixed = {};
  union pvnd_sockaddr packet_addr = {};
  packet_addr.sa.sa_family = AF_PACKET;
  memcpy(&packet_addr.bytes[4], &lo, 4);
  EXPECT_EQ(pvnd_sock_init(&fixed.sock, dev, &packet_addr, 12, PVND_PROTO_UNSPEC, false), nullptr);
  EXPECT_EQ(fixed.sock._refcount, -1);
  EXPECT_EQ(fixed.sock._sockfd, -1);
  EXPECT_EQ(dev->_refcount, 2);
  pvnd_sock_release(&fixed.sock);
  EXPECT_EQ(pvnd_table_find_socket(state.table(), &packet_addr), &fixed.sock);
  pvnd_sock_purge(&fixed.sock);
  EXPECT_EQ(pvnd_table_find_socket(state.table(), &packet_addr), nullptr);
  EXPECT_EQ(dev->_refcount, 2);

  // The device outlives its last user while the socket holds it; the
  // socket's last reference removes the socket, closes its descriptor and
  // destroys the device.
  pvnd_dev_release(dev);
  EXPECT_EQ(destroyed, 0u);
  EXPECT_EQ(pvnd_table_find_device(state.table(), lo), dev);
  pvnd_sock_release(sock);
  EXPECT_EQ(destroyed, 1u);
  EXPECT_EQ(pvnd_table_find_socket(state.table(), &addr), nullptr);
  EXPECT_EQ(pvnd_table_find_device(state.table(), lo), nullptr);
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(DeviceCore, StaticSocketsOnly) {
  // A kind without socket slots makes no socket on request.
  struct pvnd_dev_desc desc = ip_kind;
  desc._newsock = nullptr;
  desc._delsock = nullptr;
  struct test_dev t = {};
  pvnd_dev_setup(&t.dev, &desc, state.get());
  union pvnd_sockaddr addr = {};
  addr.sin.sin_family = AF_INET;
  errno = 0;
  EXPECT_EQ(pvnd_dev_new_socket(&t.dev, &addr, PVND_PROTO_DOT11_UDP), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(DeviceCore, NodesSubscribersAndPurge) {
  // An Ethernet device accepts the loopback link type.
  u32 lo = if_nametoindex("lo");
  struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_ETHERNET, lo);
  ASSERT_NE(dev, nullptr) << strerror(errno);

  // Only attached nodes hear of a change, each with the port it uses.
  std::vector<unsigned> changed_a, changed_b;
  struct test_node *a = make_node(state.get());
  struct test_node *b = make_node(state.get());
  a->changed = &changed_a;
  b->changed = &changed_b;
  ASSERT_EQ(pvnd_node_attach(&a->node, 1, dev), 0) << strerror(errno);
  pvnd_dev_notify_nodes(dev);
  EXPECT_EQ(changed_a, std::vector<unsigned>{1});
  EXPECT_TRUE(changed_b.empty());
  pvnd_node_detach(&a->node, 1);
  pvnd_dev_notify_nodes(dev);
  EXPECT_EQ(changed_a.size(), 1u);

  // The last reference unindexes the device and lets its subscribers go
  // without freeing them. The members are bare links, not the control
  // server's records, so the server is kept out of the Delete notification.
  struct list members[3];
  struct list *lists[3] = {&dev->divert_subs, &dev->delete_subs, &dev->private_subs};
  for (int i = 0; i < 3; ++i) {
    list_init(&members[i]);
    list_insert_tail(lists[i], &members[i]);
  }
  struct userver *server = state.get()->server;
  state.get()->server = nullptr;
  pvnd_dev_release(dev);
  state.get()->server = server;
  EXPECT_EQ(destroyed, 1u);
  EXPECT_EQ(pvnd_table_find_device(state.table(), lo), nullptr);
  for (struct list &m : members)
    EXPECT_TRUE(list_isempty(&m));
}

// ---- AF_XDP mode and fabric port ----

TEST(DeviceXsk, ModeByFabricPortAndQueues) {
  struct {
    u8 fabric_port, rx, tx;
    enum pvnd_xsk_mode mode;
  } cases[] = {
      {0, 1, 1, PVND_XSK_FORWARDING}, {3, 2, 4, PVND_XSK_TX}, {1, 2, 1, PVND_XSK_RX},
      {4, 2, 4, PVND_XSK_NONE},       {1, 1, 1, PVND_XSK_NONE}, {7, 8, 8, PVND_XSK_FORWARDING},
  };
  for (const auto &c : cases) {
    struct pvnd_dev dev = {};
    dev.mib.fabric_port = c.fabric_port;
    dev.mib.rx_queues = c.rx;
    dev.mib.tx_queues = c.tx;
    EXPECT_EQ(pvnd_dev_xsk_mode(&dev), c.mode) << unsigned(c.fabric_port) << " " << unsigned(c.rx) << "/"
                                                << unsigned(c.tx);
  }
  EXPECT_STREQ(pvnd_xsk_mode_name(PVND_XSK_FORWARDING), "forwarding");
  EXPECT_STREQ(pvnd_xsk_mode_name(PVND_XSK_RX), "reception");
  EXPECT_STREQ(pvnd_xsk_mode_name(PVND_XSK_TX), "transmission");
}

TEST(DeviceXsk, AloneWithoutFabricOrXsk) {
  int xsk = feature_enabled(FEATURE_XSK);
  struct pvnd_dev dev = {};
  pvnd_dev_setup(&dev, &ether_kind, nullptr);
  dev.mib.fabric_ports = 9;
  dev.mib.port.type.set(static_cast<u16>(dev.mib.port.type.get() | PVND_PORT_FABRIC));

  feature_clear(FEATURE_XSK);
  EXPECT_EQ(pvnd_dev_setup_xsk(&dev, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(dev.mib.fabric_port, 0);
  EXPECT_EQ(dev.mib.fabric_ports, 1);
  EXPECT_EQ(dev.mib.port.type.get() & (PVND_PORT_FABRIC | PVND_PORT_XSK), 0);
  EXPECT_EQ(pvnd_dev_encap(&dev), PVND_ENCAP_ETHERNET);

  // Asked for AF_XDP forwarding, a daemon without AF_XDP sockets says so
  // rather than forwarding some other way.
  feature_set(FEATURE_XSK);
  errno = 0;
  EXPECT_EQ(pvnd_dev_setup_xsk(&dev, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(dev.mib.port.type.get() & PVND_PORT_XSK, 0);
  if (xsk)
    feature_set(FEATURE_XSK);
  else
    feature_clear(FEATURE_XSK);
}

// ---- Namespaces ----
// Each test makes its own (see tests/common/netns.h).

class DeviceNetns : public NetnsTest {
 protected:
  DeviceNetns() : NetnsTest("pvdev-") {}
};

TEST_F(DeviceNetns, RecordMatchesKernel) {
  in_ns([] {
    RUN("ip link add pva numtxqueues 5 numrxqueues 3 type veth peer name pvb");
    RUN("ip link set pva address 02:11:22:33:44:55 mtu 1400");
    RUN("ip link add pvbr numtxqueues 3 numrxqueues 2 type bridge");
    RUN("ip link set pvbr mtu 1280");
    DeviceState state;
    ASSERT_NE(state.get(), nullptr);

    // veth answers the ethtool channel query; the bridge does not, and its
    // netlink queue counts are used instead.
    struct {
      const char *name;
      u8 rx, tx;
    } cases[] = {{"pva", 3, 5}, {"pvbr", 2, 3}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      u32 ifindex = if_nametoindex(c.name);
      ASSERT_NE(ifindex, 0u);
      struct pvnd_dev *dev = pvnd_dev_create(state.get(), PVND_ENCAP_ETHERNET, ifindex);
      ASSERT_NE(dev, nullptr) << strerror(errno);
      EXPECT_EQ(pvnd_table_find_device(state.table(), ifindex), dev);
      EXPECT_EQ(std::to_string(dev->mib.ifindex.get()), ip_link(c.name, "ifindex"));
      EXPECT_EQ(dev->mib.name, ip_link(c.name, "ifname"));
      EXPECT_EQ(mac_text(dev->mib.hwaddr), ip_link(c.name, "address"));
      EXPECT_EQ(std::to_string(dev->mib.port.mtu.get() - 14), ip_link(c.name, "mtu"));
      EXPECT_EQ(dev->mib.driver, ethtool_field(std::string("-i ") + c.name, "driver"));
      EXPECT_EQ(dev->mib.version, ethtool_field(std::string("-i ") + c.name, "version"));
      EXPECT_NE(dev->mib.driver[0], '\0');
      EXPECT_EQ(dev->mib.rx_queues, c.rx);
      EXPECT_EQ(dev->mib.tx_queues, c.tx);
      EXPECT_EQ(dev->mib.port.type.get(), pvnd_port_type(PVND_ENCAP_ETHERNET, 0, 0));
      EXPECT_EQ(dev->mib.fabric_ports, 1);
    }
    EXPECT_EQ(ethtool_field("-l pva", "RX"), "3");
    EXPECT_EQ(ethtool_field("-l pva", "TX"), "5");

    // A Radiotap device needs a Radiotap interface.
    logged.clear();
    errno = 0;
    EXPECT_EQ(pvnd_dev_create(state.get(), PVND_ENCAP_RADIOTAP, if_nametoindex("pvb")), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(count_logged("Invalid Layer 2 protocol 1 on pvb"), 1u);
    EXPECT_EQ(pvnd_table_count_devices(state.table()), 2u);

    // The port MTU is the interface MTU plus the link overhead, at most
    // 0xffff.
    struct pvnd_dev *dev = pvnd_table_find_device(state.table(), if_nametoindex("pva"));
    ASSERT_NE(dev, nullptr);
    struct {
      u32 mtu;
      u16 port_mtu;
    } mtus[] = {{65520, 65534}, {65521, 0xffff}, {65534, 0xffff}, {68, 82}};
    for (const auto &m : mtus) {
      RUN("ip link set pva mtu " + std::to_string(m.mtu));
      EXPECT_EQ(pvnd_dev_update_mtu(dev), 0);
      EXPECT_EQ(dev->mib.port.mtu.get(), m.port_mtu) << m.mtu;
    }

    // An interface that went away keeps the MTU it had.
    struct pvnd_dev *bridge = pvnd_table_find_device(state.table(), if_nametoindex("pvbr"));
    ASSERT_NE(bridge, nullptr);
    RUN("ip link del pvbr");
    logged.clear();
    u16 before = bridge->mib.port.mtu.get();
    EXPECT_EQ(pvnd_dev_update_mtu(bridge), -1);
    EXPECT_EQ(count_logged("Failed to get MTU on interface pvbr: "), 1u);
    EXPECT_EQ(bridge->mib.port.mtu.get(), before);
  });
}

struct sched *stopping_sched;  // stopped by the timer of LinkEventsUpdateFlows

// Wait until the link-event socket has something to read.
bool readable(int fd, int timeout_ms = 2000) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST_F(DeviceNetns, LinkEventsUpdateFlows) {
  in_ns([] {
    RUN("ip link add pva type veth peer name pvb");
    RUN("ip link add pvc type veth peer name pvd");
    DeviceState state;
    ASSERT_NE(state.get(), nullptr);
    if (state.get()->netlink_fd < 0) {
      ASSERT_EQ(pvnd_ctl_netlink_open(state.get()), 0) << strerror(errno);
    }
    int fd = state.get()->netlink_fd;
    ASSERT_GE(fd, 0);

    // A node with the device pva on port 0 and two flows through it; a
    // second device pvc has no node.
    struct pvnd_dev *pva = pvnd_dev_create(state.get(), PVND_ENCAP_ETHERNET, if_nametoindex("pva"));
    struct pvnd_dev *pvc = pvnd_dev_create(state.get(), PVND_ENCAP_ETHERNET, if_nametoindex("pvc"));
    ASSERT_NE(pva, nullptr);
    ASSERT_NE(pvc, nullptr);
    struct test_node *node = make_node(state.get());
    ASSERT_EQ(pvnd_node_attach(&node->node, 0, pva), 0);
    struct pvnd_flow *flows[2] = {make_flow(&node->node, 1), make_flow(&node->node, 2)};
    for (struct pvnd_flow *flow : flows) {
      ASSERT_NE(flow, nullptr);
      EXPECT_EQ(flow->mib.ports[0].mtu.get(), 1514);
      EXPECT_EQ(flow->mib.ports[1].mtu.get(), 1514);
    }
    // Drain the events of the set-up.
    while (readable(fd, 0))
      pvnd_ctl_netlink_cb(state.get(), fd);

    // Events that change no device MTU leave every flow alone: a flow port
    // MTU marked by hand stays as it is.
    const char *unchanged[] = {
        "ip link set pvb mtu 1300",     // not a device
        "ip link set pva multicast off",  // a device, same MTU
        "ip link set pva txqueuelen 500",
        "ip link set pvc mtu 1400",     // a device without flows: its own MTU follows
    };
    for (const char *cmd : unchanged) {
      SCOPED_TRACE(cmd);
      for (struct pvnd_flow *flow : flows)
        flow->mib.ports[1].mtu.set(777);
      logged.clear();
      RUN(cmd);
      ASSERT_TRUE(readable(fd));
      pvnd_ctl_netlink_cb(state.get(), fd);
      EXPECT_FALSE(readable(fd, 0)) << "the callback reads every pending event";
      EXPECT_EQ(pva->mib.port.mtu.get(), 1514);
      // The flows through pva are left alone by pvc's change too.
      bool pvc_changed = strstr(cmd, "pvc") != nullptr;
      for (struct pvnd_flow *flow : flows)
        EXPECT_EQ(flow->mib.ports[1].mtu.get(), 777);
      EXPECT_EQ(count_logged("Updating flows due to MTU change"), pvc_changed ? 1u : 0u);
    }
    EXPECT_EQ(pvc->mib.port.mtu.get(), 1414);
    EXPECT_EQ(count_logged("Updating flows due to MTU change from 1514 to 1414 on device pvc"), 1u);

    // A node on pvc with a flow, and a member flow of a node without
    // devices chained behind it, recomputed with its chain head.
    struct test_node *other = make_node(state.get());
    ASSERT_EQ(pvnd_node_attach(&other->node, 0, pvc), 0);
    struct pvnd_flow *on_pvc = make_flow(&other->node, 3);
    struct test_node *member_node = make_node(state.get());
    struct pvnd_flow *member = make_flow(&member_node->node, 4);
    ASSERT_TRUE(on_pvc && member);
    member->head = on_pvc;
    pvnd_flow_chain_join(on_pvc, member);
    auto mark = [&](std::initializer_list<struct pvnd_flow *> marked) {
      for (struct pvnd_flow *flow : marked)
        for (struct pvnd_port_mib &port : flow->mib.ports)
          port.mtu.set(777);
    };

    // A new MTU on pva: the device's port MTU and both ports of every flow
    // through it follow; the flows through pvc are not recomputed.
    logged.clear();
    mark({on_pvc, member});
    RUN("ip link set pva mtu 1300");
    ASSERT_TRUE(readable(fd));
    pvnd_ctl_netlink_cb(state.get(), fd);
    EXPECT_EQ(pva->mib.port.mtu.get(), 1314);
    for (struct pvnd_flow *flow : flows) {
      EXPECT_EQ(flow->mib.ports[0].mtu.get(), 1314);
      EXPECT_EQ(flow->mib.ports[1].mtu.get(), 1314);
    }
    EXPECT_EQ(count_logged("Updating flows due to MTU change from 1514 to 1314 on device pva"), 1u);
    EXPECT_EQ(on_pvc->mib.ports[0].mtu.get(), 777);
    EXPECT_EQ(member->mib.ports[0].mtu.get(), 777);

    // And the other way round: pvc's chain, its member included.
    mark({flows[0], flows[1]});
    RUN("ip link set pvc mtu 1200");
    ASSERT_TRUE(readable(fd));
    pvnd_ctl_netlink_cb(state.get(), fd);
    EXPECT_EQ(on_pvc->mib.ports[0].mtu.get(), 1214);
    EXPECT_EQ(on_pvc->mib.ports[1].mtu.get(), 1214);
    EXPECT_EQ(member->mib.ports[0].mtu.get(), 0xffff) << "reset with its chain";
    for (struct pvnd_flow *flow : flows)
      EXPECT_EQ(flow->mib.ports[0].mtu.get(), 777);
    member->head = nullptr;

    // Through the scheduler as the daemon serves it.
    logged.clear();
    RUN("ip link set pva mtu 1500");
    ASSERT_TRUE(readable(fd));
    struct timer stop = {};
    stopping_sched = state.get()->sched;
    sched_add_timer(state.get()->sched, &stop, 200, [](struct timer *) { sched_stop(stopping_sched); });
    sched_run(state.get()->sched);
    EXPECT_EQ(pva->mib.port.mtu.get(), 1514);
    EXPECT_EQ(flows[0]->mib.ports[1].mtu.get(), 1514);

    // An overflowing socket drops events, the MTU change among them; every
    // device is read again, so the change is not lost.
    int small = 1;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    for (int i = 0; i < 32; ++i)
      RUN("ip link set pvb txqueuelen " + std::to_string(100 + i));
    RUN("ip link set pva mtu 1360");
    logged.clear();
    pvnd_ctl_netlink_cb(state.get(), fd);
    EXPECT_EQ(pva->mib.port.mtu.get(), 1374);
    EXPECT_EQ(flows[1]->mib.ports[1].mtu.get(), 1374);
    EXPECT_EQ(count_logged("Updating flows due to MTU change from 1514 to 1374 on device pva"), 1u);
    EXPECT_EQ(count_logged("Link events were lost"), 1u);
    EXPECT_FALSE(readable(fd, 0));
  });
}

}  // namespace

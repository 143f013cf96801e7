// Start-up loading of the XDP fast path, its ports and its fragmentation
// port, each in a network namespace and a BPF file system of its own: the
// pinned maps and the features, what the kernel reports attached before
// and after a port goes (in both modes), and the flow entry printer.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "log.h"
#include "process.h"
#include "tests/common/log_capture.h"
#include "tests/common/netns.h"
#include "tests/xdp/xdp_harness.h"

using namespace xdptest;

namespace {

// Calls the loader and port functions directly in the test process and compares what they return
// and log with what the kernel, ip and bpftool report. The fixture's in_child gives each body a
// fresh namespace, its own BPF file system and an emptied log, and the bodies then load, add or
// remove ports, and unload. The loader's state is global to the process: the feature flags, the
// map descriptors and the pins last from pvnd_xdp_load to pvnd_xdp_unload, so ports and flow
// printing are checked between the two.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The result starts zeroed, so a map that cannot be opened or queried yields zeros for the
// caller's comparisons instead of stray bytes.
struct kprog_map_info pinned_info(const char *path) {
  struct kprog_map_info info;
  memset(&info, 0, sizeof info);
  int fd = kprog_obj_get(path);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(kprog_obj_get_info(fd, &info, sizeof info), 0);
    close(fd);
  }
  return info;
}

// Empties the record before redirecting the output, so later searches see only messages logged
// from here on.
void capture_log(int level) {
  logged.clear();
  log_output = log_capture;
  log_config.level = static_cast<s8>(level);
  log_config.modules = LOG_MODULES_ALL;
}

class PvndXdp : public NetnsTest {
 protected:
  PvndXdp() : NetnsTest("pvxdp-") {}
  void SetUp() override {
    REQUIRE_XDP();
    NetnsTest::SetUp();
  }
  // Run body in the namespace with a BPF file system of its own and the
  // log captured at level 1.
  void in_child(const std::function<void()> &body) {
    // An ASSERT inside this lambda returns from the lambda alone, which is enough: without a
    // private BPF file system the body does not run, and no pins are made elsewhere.
    in_ns([&] {
      ASSERT_TRUE(private_bpffs());
      capture_log(1);
      body();
    });
  }
};

}  // namespace

TEST_F(PvndXdp, LoadingPinsTheMapsAndSetsTheFeatures) {
  in_child([] {
    // The second argument is the interface index for the fragmentation port; 0 names none, which
    // is why the fragment feature must stay off below.
    pvnd_xdp_load(33, 0);
    EXPECT_TRUE(feature_enabled(FEATURE_XDP));
    EXPECT_TRUE(feature_enabled(FEATURE_ALU32));
    // Whether the programs are compiled depends on the host's setting, so the expected flag and
    // message follow it. Values other than 0 count as on.
    const bool jit = capture("cat /proc/sys/net/core/bpf_jit_enable") != "0";
    EXPECT_EQ(feature_enabled(FEATURE_JIT) != 0, jit);
    EXPECT_FALSE(feature_enabled(FEATURE_FRAGMENT));
    EXPECT_TRUE(was_logged("In-kernel XDP forwarding tables loaded with 33 entries"));
    EXPECT_TRUE(was_logged("In-kernel XDP forwarding paths use ALU32 instructions"));
    EXPECT_EQ(was_logged("In-kernel XDP forwarding paths were JIT-compiled"), jit);

    // Both flow maps take their size from the load call, 33 here, while the devices map has 256
    // entries whatever the flow count.
    const struct {
      const char *path;
      u32 type, key, value, entries;
    } pins[] = {{"/sys/fs/bpf/devices", KPROG_MAP_DEVMAP, 4, 4, 256},
                {"/sys/fs/bpf/radio_to_udpip", KPROG_MAP_HASH, 12, 76, 33},
                {"/sys/fs/bpf/udpip_to_radio", KPROG_MAP_HASH, 12, 76, 33}};
    for (const auto &p : pins) {
      SCOPED_TRACE(p.path);
      struct kprog_map_info info = pinned_info(p.path);
      EXPECT_EQ(info.type, p.type);
      EXPECT_EQ(info.key_size, p.key);
      EXPECT_EQ(info.value_size, p.value);
      EXPECT_EQ(info.max_entries, p.entries);
    }
    EXPECT_GE(pvnd_xdp_device_map_fd(), 0);

    // Unloading must remove the pins as well as close the descriptors, since a pin alone keeps a
    // map alive. The descriptors then read as -1, because 0 would be a valid one.
    pvnd_xdp_unload();
    for (const auto &p : pins)
      EXPECT_FALSE(exists(p.path)) << p.path;
    EXPECT_FALSE(feature_enabled(FEATURE_XDP));
    EXPECT_EQ(pvnd_xdp_device_map_fd(), -1);
    EXPECT_EQ(pvnd_xdp_flow_map_fd(0), -1);

    // A map that cannot be made leaves nothing behind and says nothing.
    logged.clear();
    // The kernel refuses a hash map with no entries, so a flow count of 0 forces the failure.
    pvnd_xdp_load(0, 0);
    EXPECT_FALSE(feature_enabled(FEATURE_XDP));
    EXPECT_FALSE(exists("/sys/fs/bpf/devices"));
    // The streamed logged[0] is evaluated only when the check fails, which is when the log has an
    // element to show.
    EXPECT_TRUE(logged.empty()) << logged[0];
  });
}

TEST_F(PvndXdp, PortsDetachInTheirModeAndLeaveNoProgram) {
  in_child([] {
    // pvx1's peer has the largest MTU, which native XDP on a veth refuses.
    RUN("ip link add pvx0 type veth peer name pvy0 && ip link add pvx1 type veth peer name pvy1 && "
        "ip link set pvy1 mtu 65535 && ip link set pvx1 mtu 65535 && "
        "for i in pvx0 pvy0 pvx1 pvy1; do ip link set $i up; done");
    pvnd_xdp_load(8, 0);
    ASSERT_TRUE(feature_enabled(FEATURE_XDP));
    const struct {
      const char *ifname;
      int mode;
      const char *ip_word;
    } ports[] = {{"pvx0", KPROG_XDP_DRV_MODE, "xdp"}, {"pvx1", KPROG_XDP_SKB_MODE, "xdpgeneric"}};
    for (const auto &p : ports) {
      SCOPED_TRACE(p.ifname);
      const u32 ifindex = if_nametoindex(p.ifname);
      // Adding a port returns the descriptor of the flow map that belongs to the program's slot:
      // slot 1 for xdp_udpip_to_radio, slot 0 for xdp_radio_to_udpip.
      EXPECT_EQ(pvnd_xdp_add_port(&xdp_udpip_to_radio, ifindex), pvnd_xdp_flow_map_fd(1));
      EXPECT_EQ(pvnd_xdp_port_mode(ifindex), p.mode);
      EXPECT_EQ(ip_link_xdp(p.ifname), p.ip_word);
      EXPECT_NE(bpftool_net_xdp(p.ifname), "");
      // The key has to be found before removal; afterwards the lookup must fail with ENOENT, and
      // errno is checked before another library call can change it.
      const int key = pvnd_xdp_lookup_port(ifindex);
      EXPECT_GE(key, 0);
      pvnd_xdp_remove_port(ifindex);
      EXPECT_EQ(kprog_xdp_query(ifindex, nullptr), KPROG_XDP_ATTACHED_NONE);
      EXPECT_EQ(ip_link_xdp(p.ifname), "");
      EXPECT_EQ(bpftool_net_xdp(p.ifname), "");
      EXPECT_EQ(pvnd_xdp_lookup_port(ifindex), -1);
      EXPECT_EQ(errno, ENOENT);
      EXPECT_EQ(pvnd_xdp_port_mode(ifindex), -1);
    }

    // Slot 0's program goes to radio interfaces; other builds are no slot.
    const u32 pvx0 = if_nametoindex("pvx0");
    EXPECT_EQ(pvnd_xdp_add_port(&xdp_radio_to_udpip, pvx0), pvnd_xdp_flow_map_fd(0));
    pvnd_xdp_remove_port(pvx0);
    // Cleared so that the ENOENT below can only come from the refused call.
    errno = 0;
    EXPECT_EQ(pvnd_xdp_add_port(&xdp_radio_to_udpip_alu32, pvx0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ip_link_xdp("pvx0"), "");

    // A program that someone else attached in generic mode goes too.
    Loaded other(&xdp_udpip_to_radio);
    // Attached through the kernel call and not through pvnd_xdp_add_port, so the removal below has
    // no port of its own to go by.
    ASSERT_EQ(kprog_xdp_attach(pvx0, other.prog, KPROG_XDP_SKB_MODE), 0);
    pvnd_xdp_remove_port(pvx0);
    EXPECT_EQ(ip_link_xdp("pvx0"), "");

    // An interface that is gone cannot be a port.
    logged.clear();
    RUN("ip tuntap add pvd0 mode tap");
    // The index is taken while the interface exists, since its name can no longer be resolved
    // after the deletion.
    const u32 gone = if_nametoindex("pvd0");
    RUN("ip link del pvd0");
    EXPECT_EQ(pvnd_xdp_add_port(&xdp_udpip_to_radio, gone), -1);
    EXPECT_EQ(count_logged("Failed to add XDP device port"), 1u);

    // An interface held by someone else's XDP link refuses both modes: the
    // failure is logged, the device map entry stays, the link is untouched.
    {
      union bpf_attr attr;
      // The kernel rejects a bpf call whose unused attribute bytes are not zero.
      memset(&attr, 0, sizeof attr);
      attr.link_create.prog_fd = static_cast<u32>(other.prog);
      attr.link_create.target_ifindex = pvx0;
      attr.link_create.attach_type = BPF_XDP;
      // The link exists as long as its descriptor is open. No mode flag is set, so the veth takes
      // the program natively, which is what the query below expects to find unchanged.
      int link = static_cast<int>(syscall(__NR_bpf, BPF_LINK_CREATE, &attr, sizeof attr));
      ASSERT_GE(link, 0) << strerror(errno);
      logged.clear();
      EXPECT_EQ(pvnd_xdp_add_port(&xdp_udpip_to_radio, pvx0), -1);
      EXPECT_EQ(count_logged("Failed to attach XDP program xdp_udpip_to_radio to device pvx0: "), 1u);
      EXPECT_GE(pvnd_xdp_lookup_port(pvx0), 0);
      EXPECT_EQ(kprog_xdp_query(pvx0, nullptr), KPROG_XDP_ATTACHED_DRV);
      // Closing the last descriptor destroys the link and detaches its program, leaving pvx0 free
      // for the steps that follow.
      close(link);
      EXPECT_EQ(ip_link_xdp("pvx0"), "");
    }

    // A port whose interface went first leaves quietly.
    RUN("ip link add pvz0 type veth peer name pvz1");
    const u32 pvz0 = if_nametoindex("pvz0");
    ASSERT_GE(pvnd_xdp_add_port(&xdp_udpip_to_radio, pvz0), 0);
    RUN("ip link del pvz0");
    logged.clear();
    // The program went with the interface, so there is nothing left to detach; the call only has
    // to forget the port, without logging a failure.
    pvnd_xdp_remove_port(pvz0);
    EXPECT_EQ(count_logged("Failed to detach"), 0u);
    EXPECT_EQ(pvnd_xdp_port_mode(pvz0), -1);

    // Unloading detaches what is still attached.
    ASSERT_GE(pvnd_xdp_add_port(&xdp_udpip_to_radio, pvx0), 0);
    pvnd_xdp_unload();
    EXPECT_EQ(ip_link_xdp("pvx0"), "");
  });
}

TEST_F(PvndXdp, FragmentationPort) {
  in_child([] {
    RUN("ip link add pvf0 type veth peer name pvf1 && ip link add pvf2 type veth peer name pvf3 && "
        "ip tuntap add pvd0 mode tap && sysctl -qw net.ipv4.conf.pvf0.forwarding=1 && "
        "sysctl -qw net.ipv4.conf.pvf0.accept_local=1");
    // The rows cover the three outcomes: pvf0 has forwarding and accept_local set and gets both
    // port and feature, pvf2 lacks the two sysctls and gets the port alone, and pvd0 is a tap
    // without a peer and gets neither.
    const struct {
      const char *dev, *peer;
      bool fragment;
      bool port;
    } cases[] = {{"pvf0", "pvf1", true, true}, {"pvf2", "pvf3", false, true}, {"pvd0", nullptr, false, false}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.dev);
      logged.clear();
      // Without this, a flag left from the row before could pass for one set by this load.
      feature_clear(FEATURE_FRAGMENT);
      pvnd_xdp_load(8, if_nametoindex(c.dev));
      ASSERT_TRUE(feature_enabled(FEATURE_XDP));
      EXPECT_EQ(feature_enabled(FEATURE_FRAGMENT) != 0, c.fragment);
      EXPECT_EQ(was_logged("In-kernel native IP fragmentation enabled"), c.fragment);
      if (c.port) {
        EXPECT_EQ(pvnd_xdp_lookup_port(if_nametoindex(c.peer)), 0) << "the peer is device map key 0";
        // ip's JSON fields, not its text layout.
        auto link = [](const char *ifname, const char *expr) {
          // expr is Python evaluated on the interface's JSON object d, so a boolean comes back as
          // the word True.
          return capture(std::string("ip -j link show dev ") + ifname +
                         " | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin)[0]; print(" + expr + ")'");
        };
        EXPECT_EQ(link(c.dev, "d[\"mtu\"]"), "65535");
        EXPECT_EQ(link(c.dev, "d[\"address\"]"), "02:00:00:00:00:00");
        EXPECT_EQ(link(c.dev, "\"UP\" in d[\"flags\"]"), "True");
        EXPECT_EQ(link(c.peer, "d[\"mtu\"]"), "65535");
        EXPECT_EQ(link(c.peer, "d[\"address\"]"), "02:00:00:00:00:01");
        EXPECT_NE(capture(std::string("ip -o -4 addr show dev ") + c.dev).find("inet 169.254.0.1/"),
                  std::string::npos);
        // The sysctls are read, never written.
        EXPECT_EQ(capture(std::string("sysctl -n net.ipv4.conf.") + c.dev + ".forwarding"),
                  c.fragment ? "1" : "0");
      } else {
        // Key 0 is the one a fragmentation port would take, so a failed lookup there shows that
        // none was added. ifindex is written only on success.
        u32 key = 0, ifindex;
        EXPECT_EQ(kprog_map_lookup(pvnd_xdp_device_map_fd(), &key, &ifindex), -1) << "no port";
      }
      // Unloading within the loop gives the next row an empty device map, where key 0 is free
      // again.
      pvnd_xdp_unload();
    }
  });
}

TEST_F(PvndXdp, FlowEntryPrinter) {
  in_child([] {
    RUN("ip tuntap add pvp0 mode tap && ip tuntap add pvp1 mode tap");
    pvnd_xdp_load(8, 0);
    ASSERT_TRUE(feature_enabled(FEATURE_XDP));
    // Keys are handed out from 0 upwards in an empty map, which fixes the device numbers in the
    // expected text.
    const int key0 = kprog_devmap_add(pvnd_xdp_device_map_fd(), if_nametoindex("pvp0"));
    const int key1 = kprog_devmap_add(pvnd_xdp_device_map_fd(), if_nametoindex("pvp1"));
    ASSERT_EQ(key0, 0);
    ASSERT_EQ(key1, 1);
    RUN("ip link del pvp1");  // its key names an interface that is gone

    struct xdp_flow v4 = {};
    const u8 mac[6] = {0x02, 0x99, 0, 0, 0x12, 0x34}, shost[6] = {0xaa, 1, 2, 3, 4, 5},
             dhost[6] = {0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x0f};
    memcpy(v4.mac, mac, 6);
    memcpy(v4.shost, shost, 6);
    memcpy(v4.dhost, dhost, 6);
    v4.options = XDP_FLOW_FRAGMENT | XDP_FLOW_SEQUENCE;
    v4.type = htons(0x0800);
    // The ports and the type are stored in network byte order, mtu and the counters in host order;
    // the expected text shows 5000, so the printer has to convert.
    v4.sport = htons(5000);
    v4.dport = htons(6000);
    v4.mtu = 1500;
    v4.device = 0;
    inet_pton(AF_INET, "10.1.0.1", v4.saddr);
    inet_pton(AF_INET, "10.2.0.2", v4.daddr);
    v4.packets = 3;
    // Above 2147483647, so printing it as a signed number would give a negative value.
    v4.input = 4000000000u;
    v4.output = 5;
    // Starts as a copy of the IPv4 entry; the IPv6 addresses fill all 16 bytes, so nothing of the
    // old ones remains.
    struct xdp_flow v6 = v4;
    v6.type = htons(0x86DD);
    v6.options = XDP_FLOW_SEQUENCE;
    v6.device = 1;
    inet_pton(AF_INET6, "fd00::1", v6.saddr);
    inet_pton(AF_INET6, "fd00::2", v6.daddr);
    struct xdp_flow zero = {};
    // No interface was added under key 7, so the name must come out empty.
    zero.device = 7;

    // The stream's buffer and size are only valid once it is flushed or closed, so the string is
    // built after fclose. The caller owns the buffer and frees it.
    auto print = [](const struct xdp_flow &flow) {
      char *text = nullptr;
      size_t size = 0;
      FILE *f = open_memstream(&text, &size);
      xdp_flow_print(f, &flow);
      fclose(f);
      std::string s(text, size);
      free(text);
      return s;
    };
    EXPECT_EQ(print(v4),
              "     mac: 02:99:00:00:12:34\n"
              "   shost: aa:01:02:03:04:05\n"
              "   dhost: bb:cc:dd:ee:ff:0f\n"
              "    type: 0800\n"
              "     mtu: 1500\n"
              "   sport: 5000\n"
              "   dport: 6000\n"
              "   saddr: 10.1.0.1\n"
              "   daddr: 10.2.0.2\n"
              "  device: 0 (pvp0)\n"
              " options: fragment sequence\n"
              " packets: 3\n"
              "   input: 4000000000\n"
              "  output: 5\n");
    const std::string six = print(v6);
    EXPECT_NE(six.find("    type: 86dd\n"), std::string::npos) << six;
    // Key 1 belonged to the deleted pvp1, so the number is printed with empty parentheses. The
    // search string spans several lines to fix their order too.
    EXPECT_NE(six.find("   saddr: fd00::1\n   daddr: fd00::2\n  device: 1 ()\n options: sequence\n"),
              std::string::npos)
        << six;
    const std::string none = print(zero);
    EXPECT_NE(none.find("    type: 0000\n"), std::string::npos) << none;
    // A type of 0 prints both addresses blank but keeps the space after the colon, whereas an
    // empty options line ends right at its colon.
    EXPECT_NE(none.find("   saddr: \n   daddr: \n  device: 7 ()\n options:\n"), std::string::npos) << none;
    // pvp0 still exists at this point, so the empty name in the last check comes from the missing
    // pin and not from a missing interface.
    pvnd_xdp_unload();
    // Without the pinned device map the name is empty.
    EXPECT_NE(print(v4).find("  device: 0 ()\n"), std::string::npos);
  });
}

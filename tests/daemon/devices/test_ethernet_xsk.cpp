// The Ethernet device in portvaned on a veth pair (copy mode): with AF_XDP
// the frames that the peer's kernel sends to other MAC addresses arrive
// through the interface's AF_XDP socket; started with --disable-xsk the
// daemon attaches no program and the packet socket reads them. A neighbour
// flooding malformed frames has them counted without growing the log.
#include <fcntl.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "netif.h"
#include "daemon/catalogue/ctlmsg.h"
#include "tests/common/netns.h"
#include "tests/common/shell.h"
#include "tests/daemon/ctl_harness.h"
#include "xdp/kprog.h"
#include "xdp/pvnd_xsk.h"

using namespace ctltest;

namespace {

#define EX_A "pvx0"
#define EX_B "pvx1"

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

// Add-Device Ethernet on an interface: the status.
long add_ethernet(Client &c, u32 ifindex) {
  std::vector<u8> reply;
  Msg m(PVND_MSG_ADD_DEVICE);
  m.b32(ifindex).zeros(92).b16(static_cast<u16>(PVND_ENCAP_ETHERNET << 13)).zeros(54);
  if (!c.request(m.bytes, reply))
    return -1;
  if (reply.size() == 8)
    return be32_at(reply, 4);
  return be32_at(reply, 0) == PVND_MSG_NEW_DEVICE ? 0 : -1;
}

// Frames that the XSK reply counts as received on the interface; -1
// without a record for it.
long xsk_received(Client &c, u32 ifindex) {
  std::vector<u8> reply;
  if (!c.request(Msg(PVND_MSG_GET_XSK).bytes, reply) || reply.size() < 12 || be32_at(reply, 0) != PVND_MSG_XSK)
    return -1;
  u32 n = be32_at(reply, 8);
  for (u32 i = 0; i < n && 12 + 60 * (i + 1) <= reply.size(); i++) {
    size_t at = 12 + 60 * static_cast<size_t>(i);
    if (be32_at(reply, at) == ifindex)
      return be32_at(reply, at + 32);
  }
  return -1;
}

// Packets that the device's port record counts as input; -1 when unknown.
// The Devices reply: header, count and 4 reserved bytes, then the record.
// The device's record of Get-Device; false when there is none.
bool device_record(Client &c, u32 ifindex, struct pvnd_dev_mib *mib) {
  std::vector<u8> reply;
  constexpr size_t RECORD_AT = 16;
  if (!c.request(Msg(PVND_MSG_GET_DEVICE).b32(ifindex).bytes, reply) || reply.size() < RECORD_AT + sizeof(pvnd_dev_mib) ||
      be32_at(reply, 0) != PVND_MSG_DEVICES)
    return false;
  memcpy(mib, reply.data() + RECORD_AT, sizeof *mib);
  return true;
}

long device_input(Client &c, u32 ifindex) {
  struct pvnd_dev_mib mib;
  return device_record(c, ifindex, &mib) ? static_cast<long>(mib.port.packets_in.get()) : -1;
}

long device_dropped(Client &c, u32 ifindex) {
  struct pvnd_dev_mib mib;
  return device_record(c, ifindex, &mib) ? static_cast<long>(mib.port.packets_dropped.get()) : -1;
}

class EtherXsk : public NetnsTest {
 protected:
  EtherXsk() : NetnsTest("pvxe-") {}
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
  bool build() {
    sh("ip link del " EX_A);
    return sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip link add " EX_A " type veth peer name " EX_B
              " && ip link set " EX_B " netns " + peer_ + " && ip link set lo up && ip netns exec " + peer_ +
              " ip link set " EX_B " up") == 0;
  }
  // Frames from the peer to a MAC address that is not the interface's.
  int peer_send(int count) {
    int fd = socket_in(peer_, AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
      return -1;
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = std::stoi(capture("ip netns exec " + peer_ + " cat /sys/class/net/" EX_B "/ifindex"));
    to.sll_halen = 6;
    int sent = 0;
    for (int i = 0; i < count; i++) {
      u8 frame[60] = {0x02, 0x10, 0x20, 0x30, 0x40, 0xc1, 0x02, 0x10, 0x20, 0x30, 0x40, 0x01, 0x88, 0xb5};
      frame[14] = static_cast<u8>(i);
      memcpy(to.sll_addr, frame, 6);
      sent += sendto(fd, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) ==
              static_cast<ssize_t>(sizeof frame);
    }
    close(fd);
    return sent;
  }
  // Frames from the peer as they are, in bursts that the daemon reads
  // before the next one goes (so that no queue drops any); the number sent.
  long peer_flood(Client &c, u32 ifindex, const std::vector<std::vector<u8>> &frames, long count) {
    int fd = socket_in(peer_, AF_PACKET, SOCK_RAW, 0);
    if (fd < 0)
      return -1;
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = std::stoi(capture("ip netns exec " + peer_ + " cat /sys/class/net/" EX_B "/ifindex"));
    to.sll_halen = 6;
    const long base = device_input(c, ifindex);
    long sent = 0;
    while (sent < count) {
      for (int i = 0; i < 128 && sent < count; i++) {
        const std::vector<u8> &f = frames[static_cast<size_t>(sent) % frames.size()];
        memcpy(to.sll_addr, f.data(), 6);
        if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) ==
            static_cast<ssize_t>(f.size()))
          sent++;
      }
      if (!wait_until([&] { return device_input(c, ifindex) - base >= sent; }, 5000))
        break;
    }
    close(fd);
    return sent;
  }
  std::string peer_;
};

}  // namespace

// 100,000 ordinary 60-byte frames whose headers the receive chain cannot
// read for their type (an IPv4 header length of 60 bytes, an IPv6
// extension header that runs past the frame, to unicast and group
// addresses) reach the device and are counted as its input, and the log
// grows by no line for them.
TEST_F(EtherXsk, MalformedFramesFromANeighbourLeaveTheLogAlone) {
  in_ns([&] {
    ASSERT_TRUE(build());
    RunDir dir;
    Daemon daemon;
    ASSERT_TRUE(daemon.start(dir.path, {"--xdp-flows=0", "--disable-xsk"})) << daemon.log_text();
    Client c(daemon.socket);
    ASSERT_TRUE(c.ok());
    const u32 ifindex = if_nametoindex(EX_A);
    ASSERT_EQ(add_ethernet(c, ifindex), 0) << daemon.log_text();
    ASSERT_TRUE(wait_until([&] { return (netif_get_flags(ifindex) & IFF_RUNNING) != 0; }, 3000));
    const std::vector<u8> src = {0x02, 0x10, 0x20, 0x30, 0x40, 0x01};
    auto frame = [&](std::vector<u8> dst, u16 type) {
      std::vector<u8> f = dst;
      f.insert(f.end(), src.begin(), src.end());
      f.push_back(static_cast<u8>(type >> 8));
      f.push_back(static_cast<u8>(type));
      f.resize(60);
      if (type == 0x0800) {
        f[14] = 0x4f;  // header length 60 bytes
      } else {
        f[14] = 0x60;
        f[14 + 6] = 0;    // hop-by-hop options
        f[14 + 41] = 200;  // 1608 bytes of them
        if (dst[0] & 1)
          f[14 + 24] = 0xff;
      }
      return f;
    };
    const std::vector<std::vector<u8>> frames = {
        frame({0x02, 0x10, 0x20, 0x30, 0x40, 0xc1}, 0x0800), frame({0x01, 0x00, 0x5e, 0x00, 0x00, 0x09}, 0x0800),
        frame({0x02, 0x10, 0x20, 0x30, 0x40, 0xc2}, 0x86dd), frame({0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 0x86dd)};
    usleep(200 * 1000);
    const std::string before = daemon.log_text();
    const long sent = peer_flood(c, ifindex, frames, 100000);
    EXPECT_EQ(sent, 100000) << "the daemon read " << device_input(c, ifindex);
    const std::string after = daemon.log_text();
    ASSERT_GE(after.size(), before.size());
    const std::string grown = after.substr(before.size());
    EXPECT_LE(std::count(grown.begin(), grown.end(), '\n'), 2) << grown.substr(0, 2000);
    EXPECT_EQ(grown.find("Discarding"), std::string::npos) << grown.substr(0, 2000);
    // Each is counted where the device's record shows its drops.
    EXPECT_EQ(device_dropped(c, ifindex), 100000);
    EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
  });
}

TEST_F(EtherXsk, FramesArriveThroughTheSocketUnlessDisabled) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "--disable-xsk" : "xsk");
    in_ns([&] {
      ASSERT_TRUE(build());
      RunDir dir;
      Daemon daemon;
      std::vector<std::string> args = {"-d", "--memory-size=8M", "--ring-size=256", "--xdp-flows=0"};
      if (disabled)
        args.push_back("--disable-xsk");
      ASSERT_TRUE(daemon.start(dir.path, args)) << daemon.log_text();
      ASSERT_TRUE(daemon.wait_log(disabled ? "Using generic forwarding" : "Using XDP socket forwarding (XSK)"))
          << daemon.log_text();
      Client c(daemon.socket);
      ASSERT_TRUE(c.ok());
      const u32 ifindex = if_nametoindex(EX_A);
      ASSERT_EQ(add_ethernet(c, ifindex), 0) << daemon.log_text();
      EXPECT_EQ(daemon.log_has("XSK forwarding enabled on device " EX_A), !disabled) << daemon.log_text();
      EXPECT_EQ(kprog_xdp_query(ifindex, nullptr) == KPROG_XDP_ATTACHED_NONE, disabled);
      // The veth's queue starts once both ends are up.
      ASSERT_TRUE(wait_until([&] { return (netif_get_flags(ifindex) & IFF_RUNNING) != 0; }, 3000));
      // Every frame reaches the device. On a loaded machine the kernel may
      // hand the first ones to the stack (and so to the packet socket)
      // while it brings the program and the socket in: bursts go until the
      // socket has carried 16, at most 20 of them.
      long sent = 0;
      for (int burst = 0; burst < (disabled ? 1 : 20); ++burst) {
        ASSERT_EQ(peer_send(16), 16);
        sent += 16;
        ASSERT_TRUE(wait_until([&] { return device_input(c, ifindex) >= sent; }, 3000))
            << device_input(c, ifindex) << " of " << sent << "\n"
            << daemon.log_text();
        if (disabled || xsk_received(c, ifindex) >= 16)
          break;
      }
      if (disabled)
        EXPECT_EQ(xsk_received(c, ifindex), -1);
      else
        EXPECT_GE(xsk_received(c, ifindex), 16) << "after " << sent << " frames";
      EXPECT_EQ(daemon.stop(), 0) << daemon.log_text();
    });
  }
}

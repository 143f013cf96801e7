// The kernel as an independent peer of the IP layer, in a network namespace
// of the test's own: it reassembles the fragments we make, we reassemble the
// fragments it makes, and it accepts the ICMP errors we build.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "inet/icmp.h"
#include "inet/stack.h"
#include "mempool.h"
#include "packet.h"
#include "tests/common/wire.h"

namespace {

using bytes = std::vector<u8>;

// Byte i is i * 13 + seed modulo 256, so seed 7 gives 7, 20, 33. As 13 is odd, the values repeat
// only after 256 bytes, and data put back at a wrong offset shows up unless the shift is a
// multiple of 256.
bytes pattern(u32 n, u8 seed) {
  bytes b(n);
  for (u32 i = 0; i < n; ++i)
    b[i] = static_cast<u8>(i * 13 + seed);
  return b;
}

// A UDP datagram between two loopback endpoints, with correct checksums.
bytes udp_datagram(bool v6, u16 sport, u16 dport, const bytes &payload) {
  u32 hl = v6 ? 40 : 20;
  bytes b(hl + 8 + payload.size());
  u32 udp_length = static_cast<u32>(8 + payload.size());
  u32 pseudo;
  if (v6) {
    b[0] = 0x60;
    put16(&b[4], udp_length);
    b[6] = 17;
    b[7] = 64;
    inet_pton(AF_INET6, "::1", &b[8]);
    inet_pton(AF_INET6, "::1", &b[24]);
    // The pseudo-header sum stays unfolded here because it is the starting value for the sum over
    // the UDP part below.
    pseudo = sum_words(&b[8], 32) + 17 + udp_length;
  } else {
    b[0] = 0x45;
    put16(&b[2], static_cast<u32>(b.size()));
    b[8] = 64;
    b[9] = 17;
    inet_pton(AF_INET, "127.0.0.1", &b[12]);
    inet_pton(AF_INET, "127.0.0.1", &b[16]);
    // Comes after the other header fields are set and while bytes 10 and 11 are still zero, since
    // the checksum is defined over a header with that field zero.
    put16(&b[10], static_cast<u16>(~fold(sum_words(b.data(), 20))));
    pseudo = sum_words(&b[12], 8) + 17 + udp_length;
  }
  u8 *u = &b[hl];
  put16(u, sport);
  put16(u + 2, dport);
  put16(u + 4, udp_length);
  std::copy(payload.begin(), payload.end(), u + 8);
  u16 c = static_cast<u16>(~fold(sum_words(u, udp_length, pseudo)));
  // A computed checksum of 0 is sent as 0xffff, because a zero field means "no checksum" in UDP.
  put16(u + 6, c ? c : 0xffff);
  return b;
}

// A timeout (0) and a poll error (-1) both give false. The returned events are not looked at, so
// an error state on the socket counts as ready too.
bool wait_readable(int fd, short events = POLLIN, int ms = 2000) {
  struct pollfd p = {fd, events, 0};
  return poll(&p, 1, ms) == 1;
}

// SetUp moves the test into a fresh network namespace with loopback up, and TearDown moves it
// back, so the ports and MTU used here do not reach the host or the next test. A home of -1 and a
// null pool tell TearDown which steps were not reached.
struct NetnsKernel : ::testing::Test {
  int home = -1;  // the namespace the test came from
  int lo = 0;
  struct mempool *pool = nullptr;
  std::vector<int> fds;

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a network namespace";
    // Must be opened before unshare(): afterwards this path names the new namespace, and TearDown
    // could not find the way back.
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home, 0);
    if (unshare(CLONE_NEWNET) < 0) {
      close(home);
      // The test is still in its original namespace, so TearDown must not call setns().
      home = -1;
      GTEST_SKIP() << "cannot make a network namespace: " << strerror(errno);
    }
    lo = static_cast<int>(if_nametoindex("lo"));
    ASSERT_GT(lo, 0);
    // Loopback is down in a new namespace; bringing it up also gives it its loopback addresses.
    set_lo(true, 0);
    pool = packet_pool_new(nullptr);
    ASSERT_NE(pool, nullptr);
  }
  void TearDown() override {
    for (int fd : fds)
      close(fd);
    if (pool) {
      EXPECT_EQ(mempool_used(pool), 0u);
      mempool_delete(pool);
    }
    if (home >= 0) {
      EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
      close(home);
    }
  }

  // A failed call is recorded as a test failure; its negative value is returned but not stored, so
  // TearDown does not try to close it.
  int keep(int fd) {
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0)
      fds.push_back(fd);
    return fd;
  }

  void set_lo(bool up, int mtu) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    if (mtu) {
      ifr.ifr_mtu = mtu;
      EXPECT_EQ(ioctl(fd, SIOCSIFMTU, &ifr), 0) << strerror(errno);
    }
    // ifr_mtu and ifr_flags share a union, so the flags have to be read after the MTU was set.
    // IFF_UP is added to what was read, which keeps the other flags.
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    if (up)
      ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << strerror(errno);
    close(fd);
  }

  // A UDP socket bound to the loopback address and port.
  int udp_socket(bool v6, u16 port) {
    int fd = keep(socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    union inet_sockaddr a = address(v6, port);
    EXPECT_EQ(bind(fd, &a.sa, sizeof a), 0) << strerror(errno);
    return fd;
  }
  static union inet_sockaddr address(bool v6, u16 port, const char *text = nullptr) {
    union inet_sockaddr a = {};
    if (v6) {
      a.sin6.sin6_family = AF_INET6;
      a.sin6.sin6_port = htons(port);
      inet_pton(AF_INET6, text ? text : "::1", &a.sin6.sin6_addr);
    } else {
      a.sin.sin_family = AF_INET;
      a.sin.sin_port = htons(port);
      inet_pton(AF_INET, text ? text : "127.0.0.1", &a.sin.sin_addr);
    }
    return a;
  }

  // Send an IP packet as it stands through a raw IP socket.
  void send_raw(bool v6, const bytes &b) {
    // IPPROTO_RAW makes the kernel take the IP header from the buffer. For IPv4 it still fills in
    // the total length and the checksum, and replaces an identification of 0.
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    ASSERT_GE(fd, 0) << strerror(errno);
    union inet_sockaddr to = {};
    to.sa.sa_family = static_cast<sa_family_t>(v6 ? AF_INET6 : AF_INET);
    if (v6)
      memcpy(&to.sin6.sin6_addr, &b[24], 16);
    else
      memcpy(&to.sin.sin_addr, &b[16], 4);
    ssize_t n = sendto(fd, b.data(), b.size(), 0, &to.sa, sizeof to);
    EXPECT_EQ(n, static_cast<ssize_t>(b.size())) << strerror(errno);
    close(fd);
  }

  // A packet socket that sees what arrives on the loopback interface.
  int capture_socket() {
    // SOCK_DGRAM strips the link-layer header, so byte 0 of what is received is the first byte of
    // the IP header, as the filters expect.
    int fd = keep(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = lo;
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll), 0);
    return fd;
  }

  // The IP packets received on the loopback interface (not the copies of
  // what leaves) that the filter accepts, until none comes for a while.
  template <typename F>
  std::vector<bytes> capture(int fd, F accept, size_t at_least) {
    std::vector<bytes> out;
    // Waits up to 2000 ms for a packet until at_least were accepted, then stops after 200 ms of
    // silence. The result can therefore hold more than asked or, after a timeout, fewer. The limit
    // of 1000 rounds ends the loop if unrelated traffic does not stop.
    for (int rounds = 0; rounds < 1000 && wait_readable(fd, POLLIN, out.size() >= at_least ? 200 : 2000); ++rounds) {
      bytes b(65536);
      struct sockaddr_ll from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
      if (n <= 0)
        break;
      b.resize(static_cast<size_t>(n));
      // A packet sent over loopback shows up twice, leaving and arriving; without the type check
      // each fragment would be collected twice.
      if (from.sll_pkttype != PACKET_OUTGOING && accept(b))
        out.push_back(b);
    }
    return out;
  }

  struct packet *make(const bytes &b) { return packet_alloc_copy(pool, b.data(), static_cast<u32>(b.size())); }
  static bytes contents(const struct packet *p) {
    bytes b(p->length);
    packet_read(p, 0, p->length, b.data());
    return b;
  }
};

TEST_F(NetnsKernel, KernelReassemblesOurFragments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    u16 port = v6 ? 6006 : 6004;
    int rx = udp_socket(v6, port);
    bytes payload = pattern(5000, v6 ? 7 : 3);
    struct inet_stack *inet = inet_frag_create(static_cast<u32>(lo), 1280, pool, nullptr, nullptr);
    ASSERT_NE(inet, nullptr);
    struct packet *p = make(udp_datagram(v6, 7000, port, payload));
    struct inet_queue q;
    inet_queue_init(&q);
    int rc = v6 ? inet_txh6_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER)
                : inet_txh_fragment(inet, &q, p, 0, nullptr, nullptr, INET_KEEP_HEADER);
    ASSERT_EQ(rc, 0);
    // There are 5008 bytes behind the IP header. At an MTU of 1280 an IPv4 fragment carries 1256
    // of them (1260 rounded down to a multiple of 8), which makes 4 fragments; an IPv6 one carries
    // 1280 - 48 = 1232, which makes 5.
    ASSERT_EQ(q.count, v6 ? 5u : 4u);
    // Out of order: the last fragment first, then the rest backwards.
    std::vector<bytes> frags;
    while (struct packet *f = inet_queue_pop(&q)) {
      frags.push_back(contents(f));
      EXPECT_LE(f->length, 1280u);
      packet_free(f);
    }
    std::reverse(frags.begin(), frags.end());
    for (const bytes &f : frags)
      send_raw(v6, f);
    ASSERT_TRUE(wait_readable(rx));
    bytes got(65536);
    ssize_t n = recv(rx, got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(payload.size()));
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, payload);
    packet_free(p);
    inet_frag_delete(inet);
  }
}

TEST_F(NetnsKernel, WeReassembleKernelFragmentsByteForByte) {
  // The lowered MTU is what makes the kernel fragment 4008 bytes; 1280 is also the least that IPv6
  // allows.
  set_lo(true, 1280);
  int cap = capture_socket();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    u16 port = v6 ? 6106 : 6104;
    int rx = udp_socket(v6, port);
    int tx = udp_socket(v6, 7100);
    // With path MTU discovery off, the kernel fragments the datagram itself and leaves the IPv4
    // don't-fragment bit clear, which the expected header below relies on.
    int off = v6 ? IPV6_PMTUDISC_DONT : IP_PMTUDISC_DONT;
    ASSERT_EQ(setsockopt(tx, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &off, sizeof off), 0);
    bytes payload = pattern(4000, v6 ? 1 : 2);
    union inet_sockaddr to = address(v6, port);
    ASSERT_EQ(sendto(tx, payload.data(), payload.size(), 0, &to.sa, sizeof to), static_cast<ssize_t>(payload.size()));

    // The fragments as they arrive on the interface.
    auto is_fragment = [v6](const bytes &b) {
      // Next header 44 is the fragment header. For IPv4 the mask 0x3fff takes the more-fragments
      // bit and the offset: the first fragment has 0x2000, the last a non-zero offset, an
      // unfragmented datagram 0.
      if (v6)
        return b.size() >= 48 && (b[0] >> 4) == 6 && b[6] == 44;
      return b.size() >= 20 && (b[0] >> 4) == 4 && b[9] == 17 && (get16(&b[6]) & 0x3fff) != 0;
    };
    std::vector<bytes> frags = capture(cap, is_fragment, 4);
    ASSERT_GE(frags.size(), 4u);
    // The kernel's own reassembly delivers the payload.
    ASSERT_TRUE(wait_readable(rx));
    bytes got(65536);
    ASSERT_EQ(recv(rx, got.data(), got.size(), MSG_DONTWAIT), static_cast<ssize_t>(payload.size()));

    // The datagram the kernel fragmented: its header as the first fragment
    // carries it, unfragmented, with the UDP header and the payload.
    const bytes *first = nullptr;
    // Offset 0 marks the first fragment. IPv6 keeps the offset in the upper 13 bits of its field,
    // IPv4 in the lower 13.
    for (const bytes &f : frags)
      if ((v6 ? get16(&f[42]) & 0xfff8 : get16(&f[6]) & 0x1fff) == 0)
        first = &f;
    ASSERT_NE(first, nullptr);
    u32 hl = v6 ? 40 : 20;
    bytes want;
    want.reserve(hl + 8 + payload.size());
    want.insert(want.end(), first->begin(), first->begin() + hl);
    // The UDP header starts at byte 48 in IPv6, behind the 40-byte fixed header and the 8-byte
    // fragment header, and at byte 20 in IPv4.
    want.insert(want.end(), first->begin() + (v6 ? 48 : 20), first->begin() + (v6 ? 56 : 28));
    want.insert(want.end(), payload.begin(), payload.end());
    // Undo what fragmenting changed. For IPv6 the payload length becomes 4008 and the next header
    // goes from 44 to 17; for IPv4 the total length becomes 4028, and the checksum is zeroed
    // before it is summed anew.
    if (v6) {
      put16(&want[4], static_cast<u32>(want.size() - 40));
      want[6] = 17;
    } else {
      put16(&want[2], static_cast<u32>(want.size()));
      put16(&want[6], 0);
      put16(&want[10], 0);
      put16(&want[10], static_cast<u16>(~fold(sum_words(want.data(), 20))));
    }
    // Whose UDP checksum the kernel computed over the whole datagram.
    u32 pseudo = v6 ? sum_words(&want[8], 32) + 17 + 4008 : sum_words(&want[12], 8) + 17 + 4008;
    // Summed with its own checksum field included, a correct datagram folds to 0xffff.
    EXPECT_EQ(fold(sum_words(&want[hl], 4008, pseudo)), 0xffff);

    struct inet_stack *inet = inet_frag_create(static_cast<u32>(lo), 1280, pool, nullptr, nullptr);
    ASSERT_NE(inet, nullptr);
    for (bool reverse : {false, true}) {
      SCOPED_TRACE(reverse ? "reverse order" : "arrival order");
      std::vector<bytes> order = frags;
      if (reverse)
        std::reverse(order.begin(), order.end());
      struct packet *out = nullptr;
      for (size_t i = 0; i < order.size(); ++i) {
        struct packet *f = make(order[i]);
        int rc = v6 ? inet_decap_ip6(inet, &f, nullptr, nullptr, nullptr, INET_KEEP_HEADER)
                    : inet_decap_ip(inet, &f, nullptr, nullptr, nullptr, INET_KEEP_HEADER);
        // A held fragment gives -1 and a null pointer, as the stack has taken it over. The one
        // that completes the datagram gives 0, and f then points to the whole datagram.
        ASSERT_EQ(rc, i + 1 == order.size() ? 0 : -1) << "fragment " << i;
        if (rc == 0)
          out = f;
        else
          ASSERT_EQ(f, nullptr);
      }
      EXPECT_EQ(contents(out), want);
      packet_free(out);
    }
    inet_frag_delete(inet);
  }
}

// A datagram is sent, caught on loopback, turned into a path MTU error by our code and sent back;
// the sender's error queue then shows what the kernel read from it.
TEST_F(NetnsKernel, KernelAcceptsOurPathMtuErrors) {
  int cap = capture_socket();
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // The sender asks for path MTU discovery and for error reports.
    const char *peer = v6 ? "::1" : "127.0.0.2";
    u16 port = v6 ? 6206 : 6204;
    int rx = keep(socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // For IPv4 the peer address differs from the sender's, so the last comparison can tell the two
    // apart; IPv6 has a single loopback address.
    union inet_sockaddr at = address(v6, port, peer);
    ASSERT_EQ(bind(rx, &at.sa, sizeof at), 0);
    int tx = udp_socket(v6, 7200);
    int on = 1, pmtu = v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
    ASSERT_EQ(setsockopt(tx, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on), 0);
    ASSERT_EQ(setsockopt(tx, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &pmtu,
                         sizeof pmtu), 0);
    ASSERT_EQ(connect(tx, &at.sa, sizeof at), 0);
    bytes payload = pattern(1400, 9);
    ASSERT_EQ(send(tx, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    auto is_ours = [&](const bytes &b) {
      // Loopback keeps its large default MTU in this test, so the datagram arrives in one piece of
      // 1428 bytes for IPv4 or 1448 for IPv6.
      u32 hl = v6 ? 40 : 20;
      return b.size() == hl + 8 + payload.size() && (b[0] >> 4) == (v6 ? 6 : 4) && get16(&b[hl]) == 7200;
    };
    std::vector<bytes> seen = capture(cap, is_ours, 1);
    ASSERT_EQ(seen.size(), 1u);

    // Turn the datagram into the error and give it to the kernel.
    struct packet *p = make(seen[0]);
    u32 mtu = v6 ? 1280 : 1000;
    ASSERT_EQ(v6 ? inet_encap_icmp6(p, mtu) : inet_encap_icmp(p, static_cast<u16>(mtu)), 0);
    send_raw(v6, contents(p));
    packet_free(p);

    // A queued error raises POLLERR, not POLLIN.
    ASSERT_TRUE(wait_readable(tx, POLLERR));
    u8 data[2048], control[512];
    struct iovec iov = {data, sizeof data};
    union inet_sockaddr from = {};
    struct msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_GE(recvmsg(tx, &msg, MSG_ERRQUEUE | MSG_DONTWAIT), 0) << strerror(errno);
    const struct sock_extended_err *ee = nullptr;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR))
        ee = reinterpret_cast<const struct sock_extended_err *>(CMSG_DATA(c));
    ASSERT_NE(ee, nullptr);
    // Type 2 code 0 is "packet too big" in ICMPv6, type 3 code 4 is "fragmentation needed" in
    // ICMP. The kernel reports both as EMSGSIZE, with the MTU from the message in ee_info.
    EXPECT_EQ(ee->ee_errno, static_cast<u32>(EMSGSIZE));
    EXPECT_EQ(ee->ee_origin, v6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(ee->ee_type, v6 ? 2 : 3);
    EXPECT_EQ(ee->ee_code, v6 ? 0 : 4);
    EXPECT_EQ(ee->ee_info, mtu);
    // The report came from the peer, the quoted destination.
    const struct sockaddr *offender = SO_EE_OFFENDER(ee);
    char text[INET6_ADDRSTRLEN] = "";
    if (v6)
      inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(offender)->sin6_addr, text, sizeof text);
    else
      inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(offender)->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, peer);
  }
}

}  // namespace

// The Internet checksum: RFC 1071, a bytewise reference, the streaming form,
// the pseudo-headers, and packets that the kernel itself verifies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "inet.h"

namespace {

// Word by word, exactly as RFC 1071 describes the sum.
u32 reference_sum(u32 initial, const u8 *data, size_t length) {
  u64 s = initial;
  for (size_t i = 0; i + 1 < length; i += 2)
    s += static_cast<u32>(data[i]) << 8 | data[i + 1];
  if (length & 1)
    s += static_cast<u32>(data[length - 1]) << 8;
  while (s > 0xffff)
    s = (s & 0xffff) + (s >> 16);
  return static_cast<u32>(s);
}

TEST(InetCsum, KnownSums) {
  struct {
    std::vector<u8> data;
    u32 initial, sum;
  } cases[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0, 0xddf2},  // RFC 1071's example
      {{}, 0, 0},
      {{}, 0x12345, 0x2346},  // length 0: the initial sum, folded
      {{0x12}, 0, 0x1200},    // an odd byte is the high byte
      {{0x00, 0x01}, 0xffff, 0x0001},
      {{0xff, 0xff, 0xff, 0xff}, 0, 0xffff},  // never folds to 0 once non-zero
      {{0x12, 0x34, 0x56}, 0xffffffffu, reference_sum(0xffffffffu, (const u8 *)"\x12\x34\x56", 3)},
  };
  for (auto &c : cases)
    EXPECT_EQ(inet_csum_generic(c.initial, c.data.data(), static_cast<u32>(c.data.size())), c.sum)
        << "length " << c.data.size() << ", initial " << c.initial;
}

TEST(InetCsum, MatchesReferenceOverLengthsAlignmentsAndInitials) {
  std::mt19937 rng(1071);
  std::vector<u8> buffer(65536 + 16);
  for (auto &b : buffer)
    b = static_cast<u8>(rng());
  // All-ones data stresses the carries.
  std::vector<u8> ones(65535 + 8, 0xff);
  const u32 initials[] = {0, 1, 0xffff, 0x10000, 0xfffffffe, 0xffffffff};
  for (int round = 0; round < 2000; round++) {
    size_t length = round < 100 ? static_cast<size_t>(round) : rng() % 2000;
    if (round % 500 == 499)
      length = 65535;
    size_t offset = rng() % 8;
    u32 initial = round % 3 ? initials[rng() % 6] : static_cast<u32>(rng());
    const std::vector<u8> &data = round % 7 ? buffer : ones;
    ASSERT_EQ(inet_csum_generic(initial, data.data() + offset, static_cast<u32>(length)),
              reference_sum(initial, data.data() + offset, length))
        << "length " << length << ", offset " << offset << ", initial " << initial;
  }
}

// Pieces of any sizes (odd ones pairing their last byte with the next
// piece's first) give the sum of the whole.
TEST(InetCsum, StreamingMatchesWhole) {
  std::mt19937 rng(1624);
  for (int round = 0; round < 500; round++) {
    size_t length = rng() % 300;
    std::vector<u8> data(length);
    for (auto &b : data)
      b = static_cast<u8>(rng() % 4 ? rng() : 0xff);
    u16 initial = static_cast<u16>(round % 2 ? rng() : 0);
    struct inet_csum state = {initial, -1};
    for (size_t done = 0; done < length;) {
      // Mostly 1- and 2-byte pieces, some empty and some longer.
      size_t kind = rng() % 8;
      size_t n = kind < 3 ? 1 : kind < 6 ? 2 : kind == 6 ? 0 : rng() % 40;
      n = std::min(n, length - done);
      inet_csum_update(&state, data.data() + done, static_cast<u32>(n));
      done += n;
    }
    ASSERT_EQ(inet_csum_fold(&state), reference_sum(initial, data.data(), length))
        << "length " << length << ", initial " << initial;
  }
}

TEST(InetCsum, StreamingEdges) {
  struct inet_csum state = {0x1234, -1};
  inet_csum_update(&state, nullptr, 0);
  EXPECT_EQ(inet_csum_fold(&state), 0x1234);  // no data: the initial sum

  const u8 bytes[] = {0xab, 0xcd, 0xef};
  state = {0, -1};
  inet_csum_update(&state, bytes, 1);
  EXPECT_EQ(state.pending, 0xab);
  EXPECT_EQ(inet_csum_fold(&state), 0xab00);
  inet_csum_update(&state, bytes + 1, 2);  // 0xab pairs with 0xcd
  EXPECT_EQ(state.pending, 0xef);
  EXPECT_EQ(inet_csum_fold(&state), 0xabcd + 0xef00 - 0xffff);
}

// Every summing routine goes through the active implementation, and
// selecting the generic one puts it back.
u32 counted_calls;
u32 counting_sum(u32 initial, const void *data, u32 length) {
  counted_calls++;
  return inet_csum_generic(initial, data, length);
}

TEST(InetCsum, ActiveImplementation) {
  u8 header[40] = {0x60};
  struct inet_csum state = {0, -1};
  counted_calls = 0;
  inet_csum_active.sum = counting_sum;
  inet_csum_update(&state, header, 3);
  inet_csum_pseudo6(reinterpret_cast<const struct ip6_hdr *>(header), 17, 8);
  u32 calls = counted_calls;
  inet_csum_select_generic();
  EXPECT_EQ(calls, 2u);
  counted_calls = 0;
  inet_csum_update(&state, header, 3);
  EXPECT_EQ(counted_calls, 0u);
}

TEST(InetCsum, Pseudo4) {
  struct iphdr ip = {};
  ip.protocol = IPPROTO_UDP;
  ip.tot_len = htons(1000);  // not used: the caller gives the transport length
  inet_pton(AF_INET, "192.0.2.1", &ip.saddr);
  inet_pton(AF_INET, "198.51.100.200", &ip.daddr);
  u8 pseudo[12];
  memcpy(pseudo, &ip.saddr, 4);
  memcpy(pseudo + 4, &ip.daddr, 4);
  pseudo[8] = 0;
  pseudo[9] = IPPROTO_UDP;
  pseudo[10] = 0x01;
  pseudo[11] = 0x23;
  EXPECT_EQ(inet_csum_pseudo4(&ip, 0x0123), reference_sum(0, pseudo, 12));
}

TEST(InetCsum, Pseudo6NextHeader) {
  struct ip6_hdr ip6 = {};
  ip6.ip6_nxt = IPPROTO_TCP;
  inet_pton(AF_INET6, "2001:db8::1", &ip6.ip6_src);
  inet_pton(AF_INET6, "2001:db8:ffff::abcd", &ip6.ip6_dst);
  u8 pseudo[40] = {};
  memcpy(pseudo, &ip6.ip6_src, 16);
  memcpy(pseudo + 16, &ip6.ip6_dst, 16);
  pseudo[33] = 0x01;  // length 0x00012345
  pseudo[34] = 0x23;
  pseudo[35] = 0x45;
  pseudo[39] = IPPROTO_TCP;
  EXPECT_EQ(inet_csum_pseudo6(&ip6, 0, 0x12345), reference_sum(0, pseudo, 40));
  pseudo[39] = IPPROTO_UDP;
  EXPECT_EQ(inet_csum_pseudo6(&ip6, IPPROTO_UDP, 0x12345), reference_sum(0, pseudo, 40));
}

// Packet builders: our checksums, the UDP one summed over the header and the
// payload fed in pieces split at odd offsets.
u16 udp_checksum(u32 pseudo, const u8 *udp, size_t length) {
  struct inet_csum state = {static_cast<u16>(pseudo), -1};
  size_t first = std::min<size_t>(length, 3), second = std::min<size_t>(length - first, 8);
  inet_csum_update(&state, udp, static_cast<u32>(first));
  inet_csum_update(&state, udp + first, static_cast<u32>(second));
  inet_csum_update(&state, udp + first + second, static_cast<u32>(length - first - second));
  u16 c = static_cast<u16>(~inet_csum_fold(&state));
  return c ? c : 0xffff;
}

enum corruption { INTACT, BAD_IP_HEADER, BAD_UDP };

std::vector<u8> udp4_packet(const char *src, const char *dst, u16 port, const std::string &payload, corruption bad) {
  std::vector<u8> p(sizeof(struct iphdr) + sizeof(struct udphdr) + payload.size());
  auto *ip = reinterpret_cast<struct iphdr *>(p.data());
  auto *udp = reinterpret_cast<struct udphdr *>(p.data() + sizeof(*ip));
  ip->version = 4;
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<u16>(p.size()));
  ip->id = htons(0x4242);
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  inet_pton(AF_INET, src, &ip->saddr);
  inet_pton(AF_INET, dst, &ip->daddr);
  ip->check = htons(static_cast<u16>(~inet_csum(0, ip, sizeof(*ip))));
  u16 ulen = static_cast<u16>(sizeof(*udp) + payload.size());
  udp->source = htons(40000);
  udp->dest = htons(port);
  udp->len = htons(ulen);
  memcpy(udp + 1, payload.data(), payload.size());
  udp->check = htons(udp_checksum(inet_csum_pseudo4(ip, ulen), reinterpret_cast<u8 *>(udp), ulen));
  if (bad == BAD_IP_HEADER)
    ip->check ^= htons(0x0100);
  if (bad == BAD_UDP)
    udp->check ^= htons(0x0100);
  return p;
}

std::vector<u8> udp6_packet(const char *src, const char *dst, u16 port, const std::string &payload, corruption bad) {
  std::vector<u8> p(sizeof(struct ip6_hdr) + sizeof(struct udphdr) + payload.size());
  auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p.data());
  auto *udp = reinterpret_cast<struct udphdr *>(p.data() + sizeof(*ip6));
  u16 ulen = static_cast<u16>(sizeof(*udp) + payload.size());
  ip6->ip6_flow = htonl(6u << 28);
  ip6->ip6_plen = htons(ulen);
  ip6->ip6_nxt = IPPROTO_UDP;
  ip6->ip6_hlim = 64;
  inet_pton(AF_INET6, src, &ip6->ip6_src);
  inet_pton(AF_INET6, dst, &ip6->ip6_dst);
  udp->source = htons(40000);
  udp->dest = htons(port);
  udp->len = htons(ulen);
  memcpy(udp + 1, payload.data(), payload.size());
  udp->check = htons(udp_checksum(inet_csum_pseudo6(ip6, 0, ulen), reinterpret_cast<u8 *>(udp), ulen));
  if (bad == BAD_UDP)
    udp->check ^= htons(0x0100);
  return p;
}

TEST(InetCsum, OwnIpv4HeaderSumsToAllOnes) {
  auto p = udp4_packet("192.0.2.7", "192.0.2.9", 9, "x", INTACT);
  EXPECT_EQ(inet_csum(0, p.data(), 20), 0xffffu);
}

// A network namespace made for one test, removed at its end.
class Netns {
 public:
  explicit Netns(const char *tag) {
    static int serial;
    name_ = "pvcsum-" + std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    ok_ = run("ip netns add " + name_) && run("ip -n " + name_ + " link set lo up");
  }
  ~Netns() { run("ip netns del " + name_ + " 2>/dev/null"); }
  bool ok() const { return ok_; }

  // Run fn in a child that has entered the namespace; returns the child's
  // report, empty on success.
  std::string run_inside(const std::function<std::string()> &fn) {
    int fds[2];
    if (pipe(fds) < 0)
      return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string report;
      int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) < 0)
        report = std::string("cannot enter namespace: ") + strerror(errno);
      else
        report = fn();
      ssize_t n = write(fds[1], report.data(), report.size());
      (void)n;
      _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
      report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
      report += " (child did not exit normally)";
    return report;
  }

 private:
  static bool run(const std::string &command) { return system(command.c_str()) == 0; }
  std::string name_;
  bool ok_ = false;
};

// Keep the child on one CPU so that the kernel handles its packets in the
// order in which they were sent.
void pin_to_current_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpu = sched_getcpu();
  if (cpu >= 0) {
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
  }
}

// Read the datagrams that arrive on sock and compare them with expected, in
// order; nothing more may follow.
std::string expect_datagrams(int sock, const std::vector<std::string> &expected) {
  for (auto &want : expected) {
    struct pollfd pfd = {sock, POLLIN, 0};
    if (poll(&pfd, 1, 2000) != 1)
      return "datagram \"" + want + "\" did not arrive";
    char buffer[256];
    ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
    std::string got(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    if (got != want)
      return "got \"" + got + "\" where \"" + want + "\" was expected";
  }
  struct pollfd pfd = {sock, POLLIN, 0};
  if (poll(&pfd, 1, 100) != 0)
    return "an extra datagram arrived";
  return "";
}

struct probe {
  std::string payload;
  corruption bad;
};

const std::vector<probe> probes4 = {
    {"good-1", INTACT}, {"bad-udp", BAD_UDP}, {"good-2", INTACT}, {"bad-ip", BAD_IP_HEADER}, {"good-3", INTACT}};

// Through a raw socket the kernel rewrites the IPv4 header checksum but
// verifies the UDP checksum on receipt: the corrupted one is dropped.
TEST(InetCsumKernel, RawSocketUdpOverLoopback) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for network namespaces and raw sockets";
  Netns ns("raw");
  ASSERT_TRUE(ns.ok()) << "cannot create a network namespace";
  std::string report = ns.run_inside([]() -> std::string {
    pin_to_current_cpu();
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    int one = 1;
    if (udp < 0 || raw < 0 || setsockopt(raw, IPPROTO_IP, IP_HDRINCL, &one, sizeof(one)) < 0)
      return std::string("socket: ") + strerror(errno);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(udp, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
        getsockname(udp, reinterpret_cast<sockaddr *>(&addr), &len) < 0)
      return std::string("bind: ") + strerror(errno);
    u16 port = ntohs(addr.sin_port);
    std::vector<std::string> expected;
    for (auto &p : probes4) {
      if (p.bad == BAD_IP_HEADER)
        continue;  // rewritten by the kernel on this path
      auto packet = udp4_packet("127.0.0.1", "127.0.0.1", port, p.payload, p.bad);
      if (sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0)
        return std::string("sendto: ") + strerror(errno);
      if (p.bad == INTACT)
        expected.push_back(p.payload);
    }
    return expect_datagrams(udp, expected);
  });
  EXPECT_EQ(report, "");
}

// Written to a tun device, a packet is received as if from the wire: the
// kernel verifies the IPv4 header checksum as well as the UDP checksums of
// IPv4 and IPv6.
TEST(InetCsumKernel, TunReceivesOnlyCorrectChecksums) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for network namespaces and tun devices";
  if (access("/dev/net/tun", R_OK | W_OK) != 0)
    GTEST_FAIL() << "needs tun devices from the kernel: no /dev/net/tun";
  Netns ns("tun");
  ASSERT_TRUE(ns.ok()) << "cannot create a network namespace";
  std::string report = ns.run_inside([]() -> std::string {
    pin_to_current_cpu();
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    struct ifreq ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strcpy(ifr.ifr_name, "pvcsum0");
    if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) < 0)
      return std::string("tun: ") + strerror(errno);
    if (system("ip addr add 192.0.2.1/24 dev pvcsum0 && ip addr add 2001:db8::1/64 dev pvcsum0 nodad && "
               "ip link set pvcsum0 up") != 0)
      return "cannot configure the tun device";
    int udp4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int udp6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &a4.sin_addr);
    struct sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &a6.sin6_addr);
    socklen_t l4 = sizeof(a4), l6 = sizeof(a6);
    if (udp4 < 0 || udp6 < 0 || bind(udp4, reinterpret_cast<sockaddr *>(&a4), sizeof(a4)) < 0 ||
        bind(udp6, reinterpret_cast<sockaddr *>(&a6), sizeof(a6)) < 0 ||
        getsockname(udp4, reinterpret_cast<sockaddr *>(&a4), &l4) < 0 ||
        getsockname(udp6, reinterpret_cast<sockaddr *>(&a6), &l6) < 0)
      return std::string("udp sockets: ") + strerror(errno);

    // An IPv6 address can take a moment to become local after the link comes
    // up: wait until a correct warm-up datagram is delivered (bounded).
    bool ready = false;
    for (int i = 0; i < 40 && !ready; i++) {
      auto warm = udp6_packet("2001:db8::2", "2001:db8::1", ntohs(a6.sin6_port), "warm-up", INTACT);
      if (write(tun, warm.data(), warm.size()) != static_cast<ssize_t>(warm.size()))
        return std::string("tun write: ") + strerror(errno);
      struct pollfd pfd = {udp6, POLLIN, 0};
      if (poll(&pfd, 1, 50) == 1) {
        char drain[64];
        while (recv(udp6, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        ready = true;
      }
    }
    if (!ready)
      return "IPv6 address never became usable";

    std::vector<std::string> expected4, expected6;
    for (auto &p : probes4) {
      // Odd payload lengths exercise the pending byte.
      std::string payload = p.payload + "-odd";
      auto packet = udp4_packet("192.0.2.2", "192.0.2.1", ntohs(a4.sin_port), payload, p.bad);
      if (write(tun, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
        return std::string("tun write: ") + strerror(errno);
      if (p.bad == INTACT)
        expected4.push_back(payload);
    }
    for (auto &p : probes4) {
      if (p.bad == BAD_IP_HEADER)
        continue;  // IPv6 has no header checksum
      auto packet = udp6_packet("2001:db8::2", "2001:db8::1", ntohs(a6.sin6_port), p.payload, p.bad);
      if (write(tun, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
        return std::string("tun write: ") + strerror(errno);
      if (p.bad == INTACT)
        expected6.push_back(p.payload);
    }
    std::string r4 = expect_datagrams(udp4, expected4);
    if (!r4.empty())
      return "IPv4: " + r4;
    std::string r6 = expect_datagrams(udp6, expected6);
    return r6.empty() ? "" : "IPv6: " + r6;
  });
  EXPECT_EQ(report, "");
}

}  // namespace

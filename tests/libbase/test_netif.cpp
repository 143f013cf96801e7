/*
 * Checks the network interface helpers against a live kernel by comparing what they return with
 * what the ip and ethtool commands report for the same links. A kernel-backed test builds veth
 * pairs or bridges with shell commands inside its own namespace, turns a link name into an index,
 * calls a helper, and compares the answer with text that Python extracts from ip's JSON. The
 * attribute parser is instead fed hand-built byte runs, and the failure test uses an index with no
 * link behind it. Monitor tests open their socket before making the change they wait for, since
 * netlink does not deliver events to a socket that subscribed later.
 */
#include "netif.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/common/netns.h"
#include "tests/common/shell.h"

namespace {

// ---------------------------------------------------------------------------
// JSON references

// Evaluate a Python expression over the JSON that `ip -j <args>` prints; d
// is the parsed document.
std::string ip_json(const std::string &args, const std::string &expr) {
  // The expression sits inside single quotes for the shell, so it must not contain a single quote
  // itself; callers write Python strings with double quotes. The result is printed text, which is
  // why numeric results are compared through std::to_string.
  return capture("ip -j " + args + " | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(" +
                 expr + ")'");
}

// Six pairs of hex digits, five colons and the terminator make the 18 characters. The digits are
// lower case with leading zeros, the form ip prints, so the two can be compared as strings.
std::string mac_text(const u8 *mac) {
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// The buffer has the IPv6 text size, which is large enough for IPv4 too. inet_ntop returns NULL on
// an unsupported family, and "?" stands in because a std::string cannot be built from NULL.
std::string addr_text(int family, const void *address) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(family, address, text, sizeof text) ? text : "?";
}

// Returns 0 when the name is unknown. The lookup happens in the network namespace of the calling
// process, so it belongs inside the in_ns body that created the link.
u32 ifindex_of(const char *name) { return if_nametoindex(name); }

// Operational states of <linux/if.h>, which clashes with <net/if.h>.
constexpr u8 OPER_DORMANT = 5;
constexpr u8 OPER_UP = 6;

// ---------------------------------------------------------------------------
// Namespaces: each test makes its own (see tests/common/netns.h).

class NetifNetns : public NetnsTest {
 protected:
  NetifNetns() : NetnsTest("pvnetif-") {}
};

// ---------------------------------------------------------------------------
// Attribute runs

std::vector<u8> attr(u16 type, const std::vector<u8> &payload) {
  // An attribute starts with two 16-bit fields in host byte order, the length and then the type,
  // followed by the payload at offset 4.
  std::vector<u8> out(4 + payload.size());
  // The length covers header and payload but not the padding: a payload of 5 bytes gives 9 here,
  // although the attribute occupies 12 bytes in the run.
  u16 len = static_cast<u16>(out.size());
  memcpy(out.data(), &len, 2);
  memcpy(out.data() + 2, &type, 2);
  memcpy(out.data() + 4, payload.data(), payload.size());
  // Rounds up to a multiple of four with zero bytes so that the next attribute starts aligned: (9
  // + 3) & ~3 is 12.
  out.resize((out.size() + 3) & ~size_t(3), 0);
  return out;
}

// Plain concatenation is enough to form a valid run because attr has already padded its parts to
// four bytes.
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> out;
  for (auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The run is 32 bytes long: type 3 at offset 0 (9 bytes padded to 12), type 18 at offset 12 (12
// bytes) and type 4 at offset 24 (8 bytes). The cases look for the first, the middle and the last
// of them, and for a type that is not there.
TEST(NetifFindAttr, FindsCopiesAndReportsPayloadLength) {
  std::vector<u8> run = cat({attr(3, {'e', 't', 'h', '0', 0}), attr(NLA_F_NESTED | 18, {1, 2, 3, 4, 5, 6, 7, 8}),
                             attr(4, {0xdc, 0x05, 0, 0})});
  struct Case {
    u16 type;
    size_t room;
    bool found;
    size_t payload;
    std::vector<u8> copied;
  } cases[] = {
      {3, 16, true, 5, {'e', 't', 'h', '0', 0}},
      {4, 4, true, 4, {0xdc, 0x05, 0, 0}},
      {18, 3, true, 8, {1, 2, 3}},      // nested bit ignored; copy cut to the room
      {18, 0, true, 8, {}},             // size only
      {5, 16, false, 16, {}},           // absent: size unchanged
  };
  for (const auto &c : cases) {
    u8 buffer[16] = {};
    // The size field works in both directions: going in it is the room in the buffer, coming out
    // it is the full payload length. For type 18 with room 3, three bytes are copied but size
    // becomes 8, so a caller can detect a cut copy.
    struct netif_attr a = {c.type, c.room ? buffer : nullptr, c.room};
    EXPECT_EQ(netif_find_attr(run.data(), run.size(), &a), c.found) << c.type;
    EXPECT_EQ(a.size, c.payload) << c.type;
    EXPECT_EQ(std::vector<u8>(buffer, buffer + c.copied.size()), c.copied) << c.type;
  }

  // A malformed length stops the walk: what follows is not found, and
  // nothing is read beyond the run.
  std::vector<u8> bad = run;
  // On a little-endian machine this changes the length from 9 to 200, more than the 32 bytes
  // present. Type 4 is still intact at offset 24, but the walk can no longer reach it.
  bad[0] = 200;  // the first attribute claims more than the run holds
  struct netif_attr a = {4, nullptr, 0};
  EXPECT_FALSE(netif_find_attr(bad.data(), bad.size(), &a));
  // Ten bytes hold the 9 bytes of the first attribute and one byte of its padding. The padded step
  // of 12 would pass the end, so the walk has to stop there instead of computing a negative
  // remainder.
  std::vector<u8> cut(run.begin(), run.begin() + 10);  // second attribute cut short
  a = {18, nullptr, 0};
  EXPECT_FALSE(netif_find_attr(cut.data(), cut.size(), &a));
  a = {3, nullptr, 0};
  // Three bytes are fewer than one attribute header, so not even a length and type may be read.
  EXPECT_FALSE(netif_find_attr(run.data(), 3, &a));
}

// This test does not use the namespace fixture, so it runs in whatever namespace and with whatever
// privileges the test program has. That is why the last check accepts EPERM beside ENODEV.
TEST(NetifUnknownIndex, EveryHelperFails) {
  // The value is positive as a signed int, so it passes as an ordinary index, and it lies far
  // above the indexes the kernel hands out to new links.
  const u32 none = 0x7ffffff0;
  struct sockaddr sa;
  struct in_addr v4 = {htonl(0x0a000001)};
  u8 mac[6];
  errno = 0;
  EXPECT_EQ(netif_get_flags(none), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(netif_set_flags(none, IFF_UP, IFF_UP), -1);
  EXPECT_EQ(netif_get_mtu(none), -1);
  EXPECT_EQ(netif_set_mtu(none, 1400), -1);
  EXPECT_EQ(netif_get_hwaddr(&sa, none), -1);
  EXPECT_EQ(netif_set_hwaddr(none, &sa), -1);
  EXPECT_EQ(netif_set_addr4(none, &v4), -1);
  // Cleared again so that the next check sees the error of the link query and not the one left by
  // the calls above. The two paths report differently: ENXIO from the flags helper, ENODEV from
  // the query.
  errno = 0;
  EXPECT_EQ(netif_query_link(none, [](const void *, size_t, void *) { return 1; }, nullptr), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(netif_get_link_attr(none, IFLA_MTU, nullptr, 0), -1);
  EXPECT_EQ(netif_get_rx_queues(none), -1);
  EXPECT_EQ(netif_get_tx_queues(none), -1);
  EXPECT_EQ(netif_get_master(none), -1);
  EXPECT_EQ(netif_is_veth(none), -1);
  EXPECT_EQ(netif_get_neigh4(mac, &v4, none), -1);
  // The kernel refuses the change (no such device, or not permitted): that
  // is reported, not the bytes that were sent.
  errno = 0;
  EXPECT_EQ(netif_set_operstate(none, OPER_UP), -1);
  EXPECT_TRUE(errno == ENODEV || errno == EPERM) << strerror(errno);
}

// ---------------------------------------------------------------------------
// Links: what the helpers read equals what ip and ethtool report

// The interface flags that `ip -j link` lists by name and SIOCGIFFLAGS holds.
const std::map<std::string, int> kFlagNames = {
    {"UP", IFF_UP},           {"BROADCAST", IFF_BROADCAST}, {"LOOPBACK", IFF_LOOPBACK},
    {"POINTOPOINT", IFF_POINTOPOINT}, {"NOARP", IFF_NOARP}, {"PROMISC", IFF_PROMISC},
    {"ALLMULTI", IFF_ALLMULTI}, {"MASTER", IFF_MASTER},   {"SLAVE", IFF_SLAVE},
    {"MULTICAST", IFF_MULTICAST},
};

// The flags of kFlagNames that ip shows for the interface.
int ip_flags(const std::string &dev) {
  // Joined with single spaces, for example "BROADCAST MULTICAST UP", which the loop below splits
  // again.
  std::string names = ip_json("link show dev " + dev, "\" \".join(d[0][\"flags\"])");
  int flags = 0;
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find(' ', start);
    // The last name has no space after it, so its end is the end of the string. For "LOOPBACK UP"
    // the pieces start at 0 and 9; after the second, start becomes 12, past the 11 characters, and
    // the loop ends. An empty string yields 0.
    if (end == std::string::npos)
      end = names.size();
    auto it = kFlagNames.find(names.substr(start, end - start));
    // Names without an entry in the table, such as LOWER_UP, are skipped; known_flags drops the
    // matching bits from the other side of the comparison.
    if (it != kFlagNames.end())
      flags |= it->second;
    start = end + 1;
  }
  return flags;
}

// Reduces a flag word to the bits in kFlagNames, so that bits like IFF_RUNNING, which ip_flags
// does not translate, cannot make the two sides differ.
int known_flags(int flags) {
  int mask = 0;
  for (auto &[name, bit] : kFlagNames)
    mask |= bit;
  return flags & mask;
}

// Four links cover the variants: a loopback, a free veth end, a veth end inside a bridge, and the
// bridge itself. The loop runs the common comparisons on them, and the part after it checks queue
// counts, peers and masters, where the expected values differ by link.
TEST_F(NetifNetns, LinkAttributesMatchIpAndEthtool) {
  in_ns([] {
    RUN("ip link set lo up");
    // The two queue counts differ on purpose: with equal numbers, a helper that mixed up receive
    // and transmit would go unnoticed.
    RUN("ip link add va numtxqueues 5 numrxqueues 3 type veth peer name vb");
    RUN("ip link add br0 type bridge");
    // With vb in the bridge and va outside it, both outcomes of the master query occur: the index
    // of br0 for vb and -1 for va.
    RUN("ip link set vb master br0");
    RUN("ip link set va mtu 1400 address 02:11:22:33:44:55 up");
    RUN("ip link set vb up");
    RUN("ip link set br0 up");
    RUN("ip link set va promisc on");
    for (const char *dev : {"lo", "va", "vb", "br0"}) {
      SCOPED_TRACE(dev);
      u32 ifindex = ifindex_of(dev);
      ASSERT_NE(ifindex, 0u);
      int flags = netif_get_flags(ifindex);
      ASSERT_GE(flags, 0);
      EXPECT_EQ(known_flags(flags), ip_flags(dev));
      EXPECT_EQ(std::to_string(netif_get_mtu(ifindex)), ip_json(std::string("link show dev ") + dev, "d[0][\"mtu\"]"));

      struct sockaddr hw;
      ASSERT_EQ(netif_get_hwaddr(&hw, ifindex), 0);
      std::string type = ip_json(std::string("link show dev ") + dev, "d[0][\"link_type\"]");
      EXPECT_EQ(hw.sa_family, type == "loopback" ? ARPHRD_LOOPBACK : ARPHRD_ETHER);
      EXPECT_EQ(mac_text(reinterpret_cast<const u8 *>(hw.sa_data)),
                ip_json(std::string("link show dev ") + dev, "d[0][\"address\"]"));

      // Without -d, ip leaves the queue counts out of its output.
      std::string details = std::string("-d link show dev ") + dev;
      EXPECT_EQ(std::to_string(netif_get_rx_queues(ifindex)), ip_json(details, "d[0][\"num_rx_queues\"]"));
      EXPECT_EQ(std::to_string(netif_get_tx_queues(ifindex)), ip_json(details, "d[0][\"num_tx_queues\"]"));

      // The link attribute reader: the name with its terminator.
      char name[IFNAMSIZ] = {};
      // The returned length includes the terminating zero: 3 for "va", 4 for "br0".
      EXPECT_EQ(netif_get_link_attr(ifindex, IFLA_IFNAME, name, sizeof name), ssize_t(strlen(dev) + 1));
      EXPECT_STREQ(name, dev);
      // With room for one byte the result is still the full length, as in netif_find_attr, so
      // truncation shows as a result larger than the buffer.
      EXPECT_EQ(netif_get_link_attr(ifindex, IFLA_IFNAME, name, 1), ssize_t(strlen(dev) + 1));
    }
    u32 va = ifindex_of("va"), vb = ifindex_of("vb"), br = ifindex_of("br0"), lo = ifindex_of("lo");
    EXPECT_TRUE(netif_get_flags(va) & IFF_PROMISC);

    // ethtool's channel maxima of a veth are its queue counts.
    std::string channels = capture("ethtool -l va");
    // The pattern is anchored at the maxima heading because ethtool prints a second RX and TX
    // block with the current settings further down.
    EXPECT_TRUE(std::regex_search(channels, std::regex("Pre-set maximums:\\s+RX:\\s+3\\s+TX:\\s+5\\s")))
        << "ethtool -l shows no maxima of 3 and 5 queues:\n" << channels;
    EXPECT_EQ(netif_get_rx_queues(va), 3);
    EXPECT_EQ(netif_get_tx_queues(va), 5);

    // veth peers and masters; other kinds are no veth.
    EXPECT_EQ(netif_is_veth(va), int(vb));
    EXPECT_EQ(netif_is_veth(vb), int(va));
    EXPECT_EQ(netif_is_veth(br), -1);
    EXPECT_EQ(netif_is_veth(lo), -1);
    EXPECT_EQ(netif_get_master(vb), int(br));
    EXPECT_EQ(ip_json("link show dev vb", "d[0][\"master\"]"), "br0");
    // A link without a master gives -1, the same value as an unknown index.
    EXPECT_EQ(netif_get_master(va), -1);
  });
}

TEST_F(NetifNetns, SettersChangeWhatIpReports) {
  in_ns([] {
    RUN("ip link add va type veth peer name vb");
    u32 va = ifindex_of("va");
    int before = netif_get_flags(va);
    ASSERT_GE(before, 0);
    // The later checks compare against this starting value, which must be a link that is still
    // down for the IFF_UP steps to mean anything.
    ASSERT_FALSE(before & IFF_UP);

    // Only the bits of the mask change.
    ASSERT_EQ(netif_set_flags(va, IFF_UP | IFF_PROMISC, IFF_UP), 0);
    int after = netif_get_flags(va);
    // The arguments are the values and then the mask. IFF_PROMISC was given as a value but is not
    // in the mask, so it must stay clear. IFF_RUNNING is left out because the kernel derives it
    // from the link's state rather than from what was set.
    EXPECT_EQ(after & ~IFF_RUNNING, (before | IFF_UP) & ~IFF_RUNNING);
    EXPECT_EQ(known_flags(after), ip_flags("va"));
    // Both bits are in the mask but the value holds just one of them, so promiscuous mode goes on
    // and ALLMULTI stays off, while IFF_UP, outside the mask, survives.
    ASSERT_EQ(netif_set_flags(va, IFF_PROMISC, IFF_PROMISC | IFF_ALLMULTI), 0);
    EXPECT_EQ(netif_get_flags(va) & (IFF_UP | IFF_PROMISC | IFF_ALLMULTI), IFF_UP | IFF_PROMISC);
    EXPECT_EQ(known_flags(netif_get_flags(va)), ip_flags("va"));
    // A value of 0 clears both masked bits, which brings the link back to its starting flags.
    ASSERT_EQ(netif_set_flags(va, 0, IFF_UP | IFF_PROMISC), 0);
    EXPECT_EQ(netif_get_flags(va) & ~IFF_RUNNING, before & ~IFF_RUNNING);

    ASSERT_EQ(netif_set_mtu(va, 1280), 0);
    EXPECT_EQ(ip_json("link show dev va", "d[0][\"mtu\"]"), "1280");
    EXPECT_EQ(netif_set_mtu(va, 10), -1);  // below the minimum
    EXPECT_EQ(errno, EINVAL);

    struct sockaddr hw;
    // Reading the address first fills in sa_family with the link's hardware type, which the kernel
    // expects to match when the address is set. Just the six address bytes are then replaced.
    ASSERT_EQ(netif_get_hwaddr(&hw, va), 0);
    // The first byte 0x02 marks a locally administered unicast address; one with the lowest bit
    // set would be multicast and be refused.
    const u8 mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
    memcpy(hw.sa_data, mac, 6);
    ASSERT_EQ(netif_set_hwaddr(va, &hw), 0);
    EXPECT_EQ(ip_json("link show dev va", "d[0][\"address\"]"), mac_text(mac));

    struct in_addr a4;
    inet_pton(AF_INET, "10.61.0.7", &a4);
    ASSERT_EQ(netif_set_addr4(va, &a4), 0);
    EXPECT_EQ(ip_json("-4 addr show dev va", "d[0][\"addr_info\"][0][\"local\"]"), "10.61.0.7");

    // Operational state: with both ends up the link is UP; it can be made
    // dormant and up again.
    RUN("ip link set va up");
    RUN("ip link set vb up");
    // The kernel updates the operational state some time after the link comes up, so this polls,
    // with 200 pauses of 10 ms, about two seconds plus the time of the ip calls.
    for (int i = 0; i < 200 && ip_json("link show dev va", "d[0][\"operstate\"]") != "UP"; i++)
      usleep(10000);
    // The starting state matters: the kernel accepts a request for DORMANT from a link that is UP
    // or UNKNOWN and otherwise leaves the state as it is.
    ASSERT_EQ(ip_json("link show dev va", "d[0][\"operstate\"]"), "UP");
    // On success the setter returns the number of bytes sent, not 0. The 40 bytes equal a 16-byte
    // nlmsghdr, a 16-byte ifinfomsg and one attribute padded to 8.
    EXPECT_EQ(netif_set_operstate(va, OPER_DORMANT), 40);
    EXPECT_EQ(ip_json("link show dev va", "d[0][\"operstate\"]"), "DORMANT");
    EXPECT_EQ(netif_set_operstate(va, OPER_UP), 40);
    EXPECT_EQ(ip_json("link show dev va", "d[0][\"operstate\"]"), "UP");
  });
}

// ---------------------------------------------------------------------------
// The transaction

struct LinkDump {
  struct nlmsghdr nlh;
  struct ifinfomsg ifi;
};

// A request for the whole link table: NLM_F_DUMP asks for a list, and the zeroed ifinfomsg names
// no family and no index. The memset also clears the sequence number and port id.
LinkDump link_dump_request() {
  LinkDump r;
  memset(&r, 0, sizeof r);
  r.nlh.nlmsg_len = sizeof r;
  r.nlh.nlmsg_type = RTM_GETLINK;
  r.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  return r;
}

// The messages of a reply: (type, length) of each, and whether they tile it.
std::vector<std::pair<u16, u32>> messages(const u8 *buffer, size_t n, bool *tiles) {
  std::vector<std::pair<u16, u32>> out;
  size_t off = 0;
  while (n - off >= sizeof(struct nlmsghdr)) {
    const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(buffer + off);
    // A length shorter than the header, or longer than what is left, ends the walk with off still
    // before n, so the reply is reported as not tiled.
    if (nlh->nlmsg_len < sizeof *nlh || nlh->nlmsg_len > n - off)
      break;
    out.emplace_back(nlh->nlmsg_type, nlh->nlmsg_len);
    // The length recorded above is the unpadded one, but the next message starts at the following
    // multiple of four.
    off += NLMSG_ALIGN(nlh->nlmsg_len);
  }
  *tiles = off >= n;
  return out;
}

// The monotonic clock keeps measured durations and deadlines unaffected when the system time is
// changed.
double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Runs the raw netlink exchange through its outcomes: a complete dump, a dump cut by a small
// buffer, a buffer too small for one message, an acknowledgement, and a kernel error.
TEST_F(NetifNetns, TransactionReadsEveryMessageOfEachRead) {
  in_ns([] {
    // Two pairs and the loopback give at least five messages, enough for a buffer sized for about
    // two of them to cut the list visibly.
    RUN("ip link add d0 type veth peer name d1");
    RUN("ip link add d2 type veth peer name d3");
    std::string count = ip_json("link show", "len(d)");

    // A dump whose last entries and NLMSG_DONE share one datagram ends at
    // once instead of waiting for the receive time-out.
    alignas(8) u8 buffer[65536];
    LinkDump req = link_dump_request();
    double start = now_s();
    ssize_t n = netif_rtnl_transact(&req.nlh, buffer, sizeof buffer);
    double took = now_s() - start;
    ASSERT_GT(n, 0) << strerror(errno);
    EXPECT_LT(took, 0.9) << "waited for the 1 s receive time-out";
    bool tiles;
    auto msgs = messages(buffer, n, &tiles);
    EXPECT_TRUE(tiles);
    // The message count equals the number of links, and the types below are link messages
    // throughout, so the closing NLMSG_DONE is not part of what the caller gets.
    EXPECT_EQ(std::to_string(msgs.size()), count);
    for (auto &[type, len] : msgs)
      EXPECT_EQ(type, RTM_NEWLINK);

    // A buffer that fills up ends the reply after its last whole message.
    size_t small = msgs[0].second + msgs[1].second + 100;
    n = netif_rtnl_transact(&req.nlh, buffer, small);
    ASSERT_GT(n, 0) << strerror(errno);
    EXPECT_LE(size_t(n), small);
    auto cut = messages(buffer, n, &tiles);
    EXPECT_TRUE(tiles);
    // The exact count is left open; what matters is that something whole arrived and that the list
    // is shorter than the full dump.
    EXPECT_GE(cut.size(), 1u);
    EXPECT_LT(cut.size(), msgs.size());

    // Not even one message fits: malformed.
    EXPECT_EQ(netif_rtnl_transact(&req.nlh, buffer, 64), -1);
    EXPECT_EQ(errno, ENOBUFS);

    // A plain acknowledgement is 0 bytes; an error is the kernel's.
    struct {
      struct nlmsghdr nlh;
      struct ifinfomsg ifi;
      // One attribute: a 4-byte header and the 4-byte MTU. The three members add up to 16 + 16 + 8
      // = 40 bytes without gaps, so sizeof can serve as the message length.
      u8 attr[8];
    } set;
    memset(&set, 0, sizeof set);
    set.nlh.nlmsg_len = sizeof set;
    set.nlh.nlmsg_type = RTM_SETLINK;
    // NLM_F_ACK makes the kernel answer a successful change as well. Without it success would
    // produce no reply for the transaction to read.
    set.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    set.ifi.ifi_index = int(ifindex_of("d0"));
    u16 alen = 8, atype = IFLA_MTU;
    u32 mtu = 1234;
    memcpy(set.attr, &alen, 2);
    memcpy(set.attr + 2, &atype, 2);
    memcpy(set.attr + 4, &mtu, 4);
    EXPECT_EQ(netif_rtnl_transact(&set.nlh, buffer, sizeof buffer), 0);
    // Reading the MTU back shows that the 0 above meant a completed change and not merely an empty
    // reply.
    EXPECT_EQ(netif_get_mtu(ifindex_of("d0")), 1234);
    // The request is the same except for the index, so the failure can be put down to the missing
    // device.
    set.ifi.ifi_index = 0x7ffffff0;
    EXPECT_EQ(netif_rtnl_transact(&set.nlh, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENODEV);
  });
}

// ---------------------------------------------------------------------------
// Routes and neighbours

TEST_F(NetifNetns, RouteLookupsMatchIpRouteGet) {
  in_ns([] {
    RUN("ip link add va type veth peer name vb");
    RUN("ip link add vc type veth peer name vd");
    RUN("ip addr add 10.77.0.1/24 dev va");
    // nodad skips duplicate address detection, so the address can serve as a source at once
    // instead of staying tentative for a while.
    RUN("ip addr add 2001:db8:77::1/64 dev va nodad");
    RUN("ip addr add 10.78.0.1/24 dev vc");
    // Addresses and link states come before the routes: the kernel refuses a gateway it cannot
    // reach through a connected network, and a src that is not a local address.
    for (const char *d : {"va", "vb", "vc", "vd"})
      RUN(std::string("ip link set ") + d + " up");
    RUN("ip route add 10.88.0.0/16 via 10.77.0.254 dev va");
    // The source belongs to vc, not to va, so finding it in the answer proves that it came from
    // the route and was not picked from the outgoing link.
    RUN("ip route add 10.89.0.0/16 via 10.77.0.253 dev va src 10.78.0.1");
    RUN("ip -6 route add 2001:db8:99::/48 via 2001:db8:77::fe dev va");

    struct Case {
      const char *dst;
      const char *dev;
      const char *gateway;  // expected next hop
      const char *prefsrc;  // expected preferred source
    } cases[] = {
        {"10.77.0.9", "va", "10.77.0.9", "10.77.0.1"},      // direct: the destination itself
        {"10.88.3.4", "va", "10.77.0.254", "10.77.0.1"},    // through the gateway
        {"10.89.3.4", "va", "10.77.0.253", "10.78.0.1"},    // with a source of the route
        {"2001:db8:77::9", "va", "2001:db8:77::9", "2001:db8:77::1"},
        {"2001:db8:99::5", "va", "2001:db8:77::fe", "2001:db8:77::1"},
        {"fe80::1234", "vc", "fe80::1234", nullptr},        // link-local through the given link
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.dst);
      int family = strchr(c.dst, ':') ? AF_INET6 : AF_INET;
      u32 alen = family == AF_INET ? 4 : 16;
      u8 dst[16], gw[16], src[16];
      ASSERT_EQ(inet_pton(family, c.dst, dst), 1);
      // The non-zero fill shows bytes the lookup left alone. For the case without a preferred
      // source, the zeros expected below must have been written by the helper.
      memset(gw, 0xee, sizeof gw);
      memset(src, 0xee, sizeof src);
      ASSERT_EQ(netif_route_lookup(gw, src, dst, alen, family, ifindex_of(c.dev)), 0) << strerror(errno);
      EXPECT_EQ(addr_text(family, gw), c.gateway);
      u8 zero[16] = {};
      if (c.prefsrc) {
        EXPECT_EQ(addr_text(family, src), c.prefsrc);
      } else {
        EXPECT_EQ(memcmp(src, zero, alen), 0) << addr_text(family, src);
      }

      // The kernel's own answer for the same lookup.
      std::string get = std::string(family == AF_INET6 ? "-6 " : "") + "route get " + c.dst + " oif " + c.dev;
      // ip prints no gateway for a directly connected destination, so the destination stands in,
      // which is the helper's convention as well.
      EXPECT_EQ(addr_text(family, gw), ip_json(get, "d[0].get(\"gateway\", d[0][\"dst\"])"));
      if (c.prefsrc) {
        EXPECT_EQ(addr_text(family, src), ip_json(get, "d[0][\"prefsrc\"]"));
      }
    }

    // The typed wrappers.
    struct in_addr d4, g4, s4;
    // The wrappers fix family and address length; the addresses are new ones inside the two
    // gateway routes, so the answers must again be the gateways.
    inet_pton(AF_INET, "10.88.1.1", &d4);
    ASSERT_EQ(netif_get_route4(&g4, &s4, &d4, ifindex_of("va")), 0);
    EXPECT_EQ(addr_text(AF_INET, &g4), "10.77.0.254");
    struct in6_addr d6, g6, s6;
    inet_pton(AF_INET6, "2001:db8:99::1", &d6);
    ASSERT_EQ(netif_get_route6(&g6, &s6, &d6, ifindex_of("va")), 0);
    EXPECT_EQ(addr_text(AF_INET6, &g6), "2001:db8:77::fe");

    // No route through a link that is down: the kernel's error.
    RUN("ip link set vc down");
    // The address lies in vc's own network, which was reachable until the link went down. Which
    // error comes back is left open; it just has to be set.
    inet_pton(AF_INET, "10.78.0.9", &d4);
    errno = 0;
    EXPECT_EQ(netif_get_route4(&g4, &s4, &d4, ifindex_of("vc")), -1);
    EXPECT_NE(errno, 0);
  });
}

// Two lookups are compared on the same entries. netif_neigh_lookup accepts permanent, reachable
// and noarp; netif_neigh_usable also accepts stale, delay and probe, where the address is known
// but not currently confirmed. Both refuse failed and incomplete entries and an all-zero address
// with ENOENT.
TEST_F(NetifNetns, NeighbourLookupUsesOnlyTheGivenLinkAndUsableStates) {
  in_ns([] {
    RUN("ip link add va type veth peer name vb");
    RUN("ip link add vc type veth peer name vd");
    for (const char *d : {"va", "vb", "vc", "vd"})
      RUN(std::string("ip link set ") + d + " up");
    RUN("ip addr add 10.77.0.1/24 dev va");

    struct Case {
      const char *address;
      const char *state;   // nud state given to ip
      const char *lladdr;  // NULL: no link-layer address
      bool usable;
      bool sendable;  // found by netif_neigh_usable
    } cases[] = {
        {"10.77.0.2", "permanent", "02:00:00:00:00:02", true, true},
        {"10.77.0.3", "reachable", "02:00:00:00:00:03", true, true},
        {"10.77.0.4", "noarp", "02:00:00:00:00:04", true, true},
        {"10.77.0.5", "stale", "02:00:00:00:00:05", false, true},
        {"10.77.0.6", "delay", "02:00:00:00:00:06", false, true},
        {"10.77.0.7", "probe", "02:00:00:00:00:07", false, true},
        {"10.77.0.8", "permanent", "00:00:00:00:00:00", false, false},  // all-zero address
        {"10.77.0.9", "failed", "02:00:00:00:00:09", false, false},
        {"10.77.0.10", "incomplete", nullptr, false, false},
        {"2001:db8::2", "permanent", "02:00:00:00:06:02", true, true},
        {"2001:db8::3", "stale", "02:00:00:00:06:03", false, true},
    };
    u32 va = ifindex_of("va");
    // The whole table is filled before the first lookup, so a lookup has to pick its address among
    // the others. Kernel timers move delay and probe entries on to other states, so nothing slow
    // belongs between this loop and the next.
    for (const auto &c : cases) {
      std::string cmd = std::string("ip neigh replace ") + c.address + " dev va nud " + c.state;
      if (c.lladdr)
        cmd += std::string(" lladdr ") + c.lladdr;
      RUN(cmd);
    }
    for (const auto &c : cases) {
      SCOPED_TRACE(c.address);
      int family = strchr(c.address, ':') ? AF_INET6 : AF_INET;
      u8 a[16], mac[6] = {};
      inet_pton(family, c.address, a);
      u8 sent[6] = {};
      int any = netif_neigh_usable(sent, a, family == AF_INET ? 4 : 16, family, va);
      if (c.sendable) {
        EXPECT_EQ(any, 0);
        EXPECT_EQ(mac_text(sent), c.lladdr);
      } else {
        EXPECT_EQ(any, -1);
        EXPECT_EQ(errno, ENOENT);
      }
      int rc = netif_neigh_lookup(mac, a, family == AF_INET ? 4 : 16, family, va);
      // For stale, delay and probe this is where the two lookups part: the call above succeeded
      // and this one must fail.
      if (!c.usable) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(errno, ENOENT);
        continue;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(mac_text(mac), c.lladdr);
      // "nud all" is needed because ip hides noarp entries by default.
      EXPECT_EQ(mac_text(mac), ip_json(std::string("neigh show ") + c.address + " dev va nud all", "d[0][\"lladdr\"]"));
    }
    // An entry of another link is not found through this one.
    u8 mac[6];
    struct in_addr a4;
    inet_pton(AF_INET, "10.77.0.2", &a4);
    EXPECT_EQ(netif_get_neigh4(mac, &a4, ifindex_of("vc")), -1);
    EXPECT_EQ(errno, ENOENT);

    // The same IPv6 link-local next hop on two links with different MACs:
    // each link gives its own.
    RUN("ip neigh replace fe80::1 dev va lladdr 02:00:00:00:aa:01 nud permanent");
    RUN("ip neigh replace fe80::1 dev vc lladdr 02:00:00:00:cc:01 nud permanent");
    struct in6_addr ll;
    inet_pton(AF_INET6, "fe80::1", &ll);
    for (const char *dev : {"va", "vc"}) {
      SCOPED_TRACE(dev);
      ASSERT_EQ(netif_get_neigh6(mac, &ll, ifindex_of(dev)), 0);
      EXPECT_EQ(mac_text(mac), ip_json(std::string("-6 neigh show fe80::1 dev ") + dev, "d[0][\"lladdr\"]"));
    }
    // Fixed values this time, so that the two links are shown to give different addresses without
    // relying on ip's answer.
    ASSERT_EQ(netif_get_neigh6(mac, &ll, va), 0);
    EXPECT_EQ(mac_text(mac), "02:00:00:00:aa:01");
    ASSERT_EQ(netif_get_neigh6(mac, &ll, ifindex_of("vc")), 0);
    EXPECT_EQ(mac_text(mac), "02:00:00:00:cc:01");
    EXPECT_EQ(netif_get_neigh6(mac, &ll, ifindex_of("vb")), -1);
  });
}

// Puts 300 entries on va and five on vc, then looks up the five. A lookup that gave up after the
// first buffer of a mixed table could miss them.
TEST_F(NetifNetns, NeighbourEntriesOfOtherLinksDoNotCrowdOutTheLookup) {
  in_ns([] {
    RUN("ip link add va type veth peer name vb");
    RUN("ip link add vc type veth peer name vd");
    for (const char *d : {"va", "vc"})
      RUN(std::string("ip link set ") + d + " up");
    RUN("ip addr add 10.70.255.254/16 dev va");
    RUN("ip addr add 10.71.0.254/24 dev vc");
    // Far more than one request buffer of entries on va, a few on vc.
    std::string batch;
    for (int i = 0; i < 300; i++) {
      char line[128];
      snprintf(line, sizeof line, "neigh add 10.70.%d.%d dev va lladdr 02:00:00:00:%02x:%02x nud permanent\n",
               i / 200, i % 200 + 1, i / 256, i % 256);
      batch += line;
    }
    for (int i = 1; i <= 5; i++) {
      char line[128];
      // The last MAC byte repeats the host number, which the lookup loop uses as its expected
      // value.
      snprintf(line, sizeof line, "neigh add 10.71.0.%d dev vc lladdr 02:00:00:00:cc:%02x nud permanent\n", i, i);
      batch += line;
    }
    // One batch file replaces 305 separate runs of ip, and the process id in its name keeps
    // concurrent test runs apart.
    std::string path = "/tmp/pvnetif-neigh-" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(batch.c_str(), f);
    // Closing flushes the buffered text, so it has to happen before ip reads the file.
    fclose(f);
    int rc = sh("ip -batch " + path);
    // Removed before the result is checked, because a failing ASSERT returns at once and would
    // leave the file behind.
    unlink(path.c_str());
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(ip_json("neigh show dev va", "len(d)"), "300");

    for (int i = 1; i <= 5; i++) {
      SCOPED_TRACE(i);
      char text[32];
      snprintf(text, sizeof text, "10.71.0.%d", i);
      struct in_addr a;
      inet_pton(AF_INET, text, &a);
      u8 mac[6];
      ASSERT_EQ(netif_get_neigh4(mac, &a, ifindex_of("vc")), 0);
      EXPECT_EQ(mac[5], i);
    }
  });
}

// ---------------------------------------------------------------------------
// Link events

// Wait up to timeout_ms for the monitor and collect its records until one
// satisfies pred; false when none did.
template <typename P>
bool wait_event(int fd, P pred, u32 element_size = sizeof(struct netif_event), int timeout_ms = 3000) {
  struct array events;
  array_init(&events, element_size);
  bool found = false;
  double deadline = now_s() + timeout_ms / 1000.0;
  while (!found && now_s() < deadline) {
    // Polling in steps of 100 ms lets the loop look at the deadline again even when nothing
    // arrives.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    // Drains the socket until a read fails, normally because nothing is pending. After a match,
    // unread messages stay queued for the next call, but further records of the same read are
    // discarded, so callers wait for events in the order they caused them.
    while (!found && netif_monitor_read(fd, &events) >= 0) {
      for (u32 i = 0; i < netif_events_length(&events) && !found; i++)
        found = pred(*netif_events_get(&events, i));
    }
  }
  array_purge(&events);
  return found;
}

TEST_F(NetifNetns, MonitorReportsLinkAndAddressEvents) {
  in_ns([] {
    RUN("ip link add va type veth peer name vb");
    u32 va = ifindex_of("va");
    int fd = netif_monitor_open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct array events;
    array_init(&events, sizeof(struct netif_event));
    // The socket was opened after the pair was created, so that creation is not in its queue, and
    // an empty queue must return at once instead of blocking.
    EXPECT_EQ(netif_monitor_read(fd, &events), -1);  // nothing pending
    EXPECT_EQ(errno, EAGAIN);

    // The daemon reads into a byte array; a record array works the same.
    for (u32 element_size : {u32(sizeof(struct netif_event)), 1u}) {
      SCOPED_TRACE(element_size);
      // The two rounds need different values: setting an MTU that the link already has changes
      // nothing and would cause no event to wait for.
      u32 mtu = element_size == 1 ? 1300 : 1310;
      RUN("ip link set va mtu " + std::to_string(mtu));
      EXPECT_TRUE(wait_event(
          fd,
          [&](const struct netif_event &e) {
            return e.type == RTM_NEWLINK && e.ifindex == va && strcmp(e.ifname, "va") == 0 &&
                   e.flags == u32(netif_get_flags(va)) && e.family == AF_UNSPEC && netif_get_mtu(va) == int(mtu);
          },
          element_size));
    }

    // An IPv4 address message carries a label, and the event reports it as its name: "va:x" rather
    // than "va", while the index still identifies the link. IPv6 addresses have no label, hence
    // the empty name expected further down.
    RUN("ip addr add 10.5.0.1/24 dev va label va:x");
    u8 v4[4] = {10, 5, 0, 1};
    EXPECT_TRUE(wait_event(fd, [&](const struct netif_event &e) {
      return e.type == RTM_NEWADDR && e.ifindex == va && e.family == AF_INET && strcmp(e.ifname, "va:x") == 0 &&
             memcmp(e.address, v4, 4) == 0;
    }));
    RUN("ip addr add 2001:db8:5::1/64 dev va nodad");
    u8 v6[16];
    inet_pton(AF_INET6, "2001:db8:5::1", v6);
    EXPECT_TRUE(wait_event(fd, [&](const struct netif_event &e) {
      return e.type == RTM_NEWADDR && e.ifindex == va && e.family == AF_INET6 && memcmp(e.address, v6, 16) == 0 &&
             e.ifname[0] == '\0';
    }));
    RUN("ip addr del 10.5.0.1/24 dev va");
    EXPECT_TRUE(wait_event(fd, [&](const struct netif_event &e) {
      return e.type == RTM_DELADDR && e.ifindex == va && memcmp(e.address, v4, 4) == 0;
    }));
    RUN("ip link del va");
    EXPECT_TRUE(wait_event(fd, [&](const struct netif_event &e) {
      return e.type == RTM_DELLINK && e.ifindex == va && strcmp(e.ifname, "va") == 0;
    }));

    // Draining without records still counts the messages.
    RUN("ip link add br0 type bridge");
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    EXPECT_GT(netif_monitor_read(fd, nullptr), 0);

    // Several events in a row arrive one per read, each in an emptied array.
    struct array bytes;
    array_init(&bytes, 1);
    // Empties the queue of what creating br0 left behind, so that the counts below come from the
    // two MTU changes.
    while (netif_monitor_read(fd, nullptr) >= 0) {
    }
    RUN("ip link set br0 mtu 1400");
    RUN("ip link set br0 mtu 1401");
    u32 reads = 0, records = 0;
    for (int i = 0; i < 100 && records < 2; i++) {
      // At most 100 waits of 50 ms, so missing events end the loop after about five seconds and
      // fail the counts instead of hanging.
      if (poll(&p, 1, 50) != 1)
        continue;
      while (netif_monitor_read(fd, &bytes) > 0) {
        reads++;
        // With an element size of 1 the array length is in bytes, so it must be a whole number of
        // records. Without emptying between reads, earlier records would be counted again.
        EXPECT_EQ(array_length(&bytes), netif_events_length(&bytes) * sizeof(struct netif_event));
        for (u32 k = 0; k < netif_events_length(&bytes); k++)
          records += netif_events_get(&bytes, k)->ifindex == ifindex_of("br0");
      }
    }
    EXPECT_GE(records, 2u);
    EXPECT_GE(reads, 2u);
    array_purge(&bytes);
    array_purge(&events);
    close(fd);
  });
}

TEST_F(NetifNetns, MonitorReadsLinkMessagesLargerThanAPage) {
  in_ns([] {
    RUN("ip link add va type veth peer name vb");
    u32 va = ifindex_of("va");
    // Alternative names and an alias make the link message several pages.
    std::string path = "/tmp/pvnetif-alt-" + std::to_string(getpid());
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // A name has 123 characters, below the kernel's limit of 127. With terminator and attribute
    // header it takes 128 bytes, so 60 names fill 7680 bytes, well over a 4096-byte page.
    for (int i = 0; i < 60; i++)
      fprintf(f, "link property add dev va altname a%02d%s\n", i, std::string(120, 'x').c_str());
    fprintf(f, "link set dev va alias %s\n", std::string(250, 'y').c_str());
    fclose(f);
    int rc = sh("ip -batch " + path);
    unlink(path.c_str());
    ASSERT_EQ(rc, 0);
    // No buffer and no room: this asks for the size alone and confirms that the message really is
    // larger than a page before the tests below rely on it.
    ssize_t props = netif_get_link_attr(va, IFLA_PROP_LIST, nullptr, 0);
    EXPECT_GT(props, 4096);
    // The link query itself reads such a message whole.
    EXPECT_EQ(std::to_string(netif_get_tx_queues(va)), ip_json("-d link show dev va", "d[0][\"num_tx_queues\"]"));
    EXPECT_EQ(netif_is_veth(va), int(ifindex_of("vb")));
    char alias[300] = {};
    // 250 characters and the terminator.
    EXPECT_EQ(netif_get_link_attr(va, IFLA_IFALIAS, alias, sizeof alias), 251);
    EXPECT_EQ(std::string(alias), std::string(250, 'y'));

    int fd = netif_monitor_open(RTMGRP_LINK);
    ASSERT_GE(fd, 0);
    // Any link change makes the kernel send the link's description again, alternative names and
    // alias included, so this small change yields the large message.
    RUN("ip link set va mtu 1280");
    EXPECT_TRUE(wait_event(fd, [&](const struct netif_event &e) {
      return e.type == RTM_NEWLINK && e.ifindex == va && strcmp(e.ifname, "va") == 0;
    })) << "the large RTM_NEWLINK was lost";
    EXPECT_EQ(netif_get_mtu(va), 1280);
    close(fd);
  });
}

}  // namespace

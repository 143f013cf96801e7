// The pvn command grammar: every command form with the record fields that
// its executor reads, and the command lines that must be refused (syntax,
// ports of four-port nodes, numbers beyond their fields, texts beyond their
// fields).
#include "utility/grammar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/if_xdp.h>
#include <net/if.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "utility/ipfw_text.h"

namespace {

// FID and FID_BYTES are the same flow identifier as text and as bytes, and must be changed
// together: two groups of six hex octets, where the dash adds no byte, give the 12 bytes that
// is_fid and the XDP key check compare.
constexpr const char FID[] = "0a0b0c0d0e0f-a1a2a3a4a5a6";
constexpr u8 FID_BYTES[12] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};

// Parses the words after a program name; the record is released by the
// destructor.
struct parsed {
  // Owns the characters that pointers refers to, so it must not grow, shrink or move once the
  // addresses are taken; a short string keeps its text inside the string object itself. For the
  // same reason a parsed is built in place and not copied: a copy would also release the command
  // twice.
  std::vector<std::string> texts;
  // Has no terminating null pointer as the argv of main has, so the parser has to go by the count
  // passed with it.
  std::vector<char *> pointers;
  struct pvn_command command;
  // 0 for an accepted command line and -1 for a refused one; the destructor decides by it whether
  // the command holds anything to release.
  int result;

  explicit parsed(std::vector<std::string> words) : texts(std::move(words)) {
    // The parser takes a main-style vector whose first element is the program name, so an empty
    // word list still passes a count of 1. The insertion shifts the elements and may reallocate,
    // and therefore has to come before the addresses are collected.
    texts.insert(texts.begin(), "pvn");
    // By reference, since data() of a loop copy would dangle after each round.
    for (std::string &text : texts)
      pointers.push_back(text.data());
    // With this fill, checks for defaults (a VNI of 0, a band of -1, an empty interface name, a
    // null link array) can pass only if the parser wrote those values, not because the memory
    // happened to be zero.
    memset(&command, 0x5a, sizeof command);  // the parser zeroes it
    result = pvn_parse_command(static_cast<int>(pointers.size()), pointers.data(), &command);
  }
  ~parsed() {
    // A refused command must have freed its own links by the time the parser returns;
    // FailedRouteReleasesLinks holds it to that.
    if (result == 0)
      pvn_command_release(&command);
  }
};

// Writes the words for failure messages with brackets around each, so that empty words and blanks
// inside a word stay visible: {"show", "packet buffers"} gives "[show] [packet buffers]", {""}
// gives "[]" and an empty list gives an empty string.
std::string join(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &word : words) {
    // Even an empty word adds its brackets, so out is empty here for the first word alone and the
    // separator is right without an index.
    if (!out.empty())
      out += ' ';
    out += '[';
    out += word;
    out += ']';
  }
  return out;
}

u32 ipv4(const union pvnd_sockaddr &address) {
  return ntohl(address.sin.sin_addr.s_addr);
}
// Serves IPv6 addresses too, although it reads the IPv4 member: on Linux sin_port and sin6_port
// lie at the same offset, right after the family.
u16 port(const union pvnd_sockaddr &address) {
  return ntohs(address.sin.sin_port);
}
// inet_ntop writes the compressed lower-case form, so expected texts have to be spelled that way,
// as "fe80::1". The returned pointer is into the local buffer and is copied into the string before
// the buffer goes.
std::string ipv6(const union pvnd_sockaddr &address) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &address.sin6.sin6_addr, text, sizeof text);
}
bool is_fid(const struct pvnd_fid &fid) {
  return memcmp(fid.bytes, FID_BYTES, 12) == 0;
}
// The text must give six hex octets separated by colons, as the comparison covers all six bytes of
// expected.
bool is_mac(const u8 *mac, const char *text) {
  u8 expected[6];
  sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &expected[0], &expected[1], &expected[2], &expected[3],
         &expected[4], &expected[5]);
  return memcmp(mac, expected, 6) == 0;
}

using check_fn = std::function<void(const struct pvn_command &)>;

// One command line without the program name, the command type it must yield and a check of the
// record's fields. The check is called after the parse has succeeded, while the record is still
// held.
struct accepted_case {
  std::vector<std::string> words;
  u32 type;
  check_fn check;
};

// For commands whose type says everything. The test calls check without asking whether it is set,
// and calling an empty std::function would throw.
const check_fn nothing = [](const struct pvn_command &) {};

// Matches the cases that name node3 and FID; it serves as a complete check for commands without
// further arguments and as the first step of those that have some.
void node_flow_ref(const struct pvn_command &c) {
  EXPECT_EQ(c.u.node_flow.node, 3u);
  EXPECT_TRUE(is_fid(c.u.node_flow.fid));
}

// The rows follow the groups of the command language, and each pins down one form, default or
// limit; a new command type needs a row here or AcceptedCommands fails. In the listen rows a
// device is told from a node by bit 31: dev3 becomes 0x80000003, while node5 stays 5.
std::vector<accepted_case> accepted_cases() {
  // The index differs between hosts and namespaces, so it is looked up. The lambdas capture it by
  // value because they run after this function has returned.
  const u32 lo = if_nametoindex("lo");
  const std::string fid = FID;
  return {
      {{"configure"}, PVN_CMD_CONFIGURE, nothing},
      {{"commit"}, PVN_CMD_COMMIT, nothing},
      {{"check"}, PVN_CMD_CHECK, nothing},
      {{"info", "lo", "band", "2"}, PVN_CMD_INFO,
       [lo](const auto &c) {
         EXPECT_EQ(c.u.info.ifindex, lo);
         EXPECT_EQ(c.u.info.band, 2);
       }},
      {{"info", "nosuchif0"}, PVN_CMD_INFO,
       [](const auto &c) {
         // An unknown interface name is still a valid info command and yields index 0, whereas
         // listen refuses the same name. A band that is not given reads -1, which keeps it apart
         // from band 0.
         EXPECT_EQ(c.u.info.ifindex, 0u);
         EXPECT_EQ(c.u.info.band, -1);
       }},
      {{"show", "modules"}, PVN_CMD_SHOW_MODULES, nothing},
      {{"show", "log"}, PVN_CMD_SHOW_LOG, nothing},
      {{"tune", "log", "level", "3"}, PVN_CMD_TUNE_LOG,
       [](const auto &c) {
         EXPECT_EQ(c.u.log.level, 3);
         // A level alone must leave the modules as they are; the OR checks in one comparison that
         // both words are 0.
         EXPECT_EQ(c.u.log.modules_set | c.u.log.modules_mask, 0u);
       }},
      {{"tune", "log", "level", "4"}, PVN_CMD_TUNE_LOG, [](const auto &c) { EXPECT_EQ(c.u.log.level, 4); }},
      {{"tune", "log", "module", "-libbase", "libipcsock"}, PVN_CMD_TUNE_LOG,
       [](const auto &c) {
         EXPECT_EQ(c.u.log.level, -1);
         // The minus sign applies to the names after it as well: bits 7 and 17 are in the mask and
         // neither is in the set, which marks both modules for switching off.
         EXPECT_EQ(c.u.log.modules_set, 0u);
         EXPECT_EQ(c.u.log.modules_mask, 1u << 7 | 1u << 17);
       }},
      {{"tune", "log", "module", "libbase"}, PVN_CMD_TUNE_LOG,
       [](const auto &c) {
         EXPECT_EQ(c.u.log.modules_set, 1u << 7);
         // Names without a sign replace the whole selection, hence the full mask; with a sign the
         // mask holds just the named modules.
         EXPECT_EQ(c.u.log.modules_mask, 0xffffffffu);
       }},
      {{"tune", "log", "module", "+", "libaaa", "portvaned"}, PVN_CMD_TUNE_LOG,
       [](const auto &c) {
         EXPECT_EQ(c.u.log.modules_set, 1u << 15 | 1u);
         // After a plus sign the named modules appear in both words, here bits 15 and 0, or
         // 0x8001, and modules outside the mask are not touched.
         EXPECT_EQ(c.u.log.modules_mask, 1u << 15 | 1u);
       }},
      {{"tune", "log", "trace"}, PVN_CMD_TUNE_LOG,
       [](const auto &c) {
         // Trace is a form of its own and does not show up as a level: the field keeps the value
         // for "not given".
         EXPECT_EQ(c.u.log.level, -1);
         EXPECT_TRUE(is_mac(c.u.log.trace_mac, "00:00:00:00:00:00"));
       }},
      {{"tune", "log", "trace", "00:11:22:33:44:55"}, PVN_CMD_TUNE_LOG,
       [](const auto &c) { EXPECT_TRUE(is_mac(c.u.log.trace_mac, "00:11:22:33:44:55")); }},
      {{"show", "memory", "packet buffers"}, PVN_CMD_SHOW_MEMORY,
       [](const auto &c) { EXPECT_STREQ(c.u.name.name, "packet buffers"); }},
      {{"dump", "memory"}, PVN_CMD_DUMP_MEMORY, nothing},
      {{"add", "dev", "lo", "encap", "ethernet"}, PVN_CMD_ADD_DEVICE,
       [lo](const auto &c) {
         EXPECT_EQ(c.u.device.mib.ifindex.get(), lo);
         // The same shift gives the values of the next two rows: radiotap is 2 << 13 = 0x4000 and
         // udpip is 4 << 13 = 0x8000.
         EXPECT_EQ(c.u.device.mib.port.type.get(), 0x6000);  // encapsulation 3 in bits 15-13
       }},
      {{"add", "dev", "lo", "encap", "radiotap"}, PVN_CMD_ADD_DEVICE,
       [](const auto &c) { EXPECT_EQ(c.u.device.mib.port.type.get(), 0x4000); }},
      {{"add", "dev", "lo", "encap", "udpip"}, PVN_CMD_ADD_DEVICE,
       [](const auto &c) { EXPECT_EQ(c.u.device.mib.port.type.get(), 0x8000); }},
      {{"remove", "dev7"}, PVN_CMD_REMOVE_DEVICE, [](const auto &c) { EXPECT_EQ(c.u.device.mib.ifindex.get(), 7u); }},
      {{"remove", "lo"}, PVN_CMD_REMOVE_DEVICE, [lo](const auto &c) { EXPECT_EQ(c.u.device.mib.ifindex.get(), lo); }},
      {{"show", "dev7"}, PVN_CMD_SHOW_DEVICE, [](const auto &c) { EXPECT_EQ(c.u.device.mib.ifindex.get(), 7u); }},
      {{"dump", "devices"}, PVN_CMD_DUMP_DEVICES, nothing},
      {{"add", "sock", "10.0.0.1:4789", "proto", "vxlan", "dev3"}, PVN_CMD_ADD_SOCKET,
       [](const auto &c) {
         EXPECT_EQ(c.u.socket.mib.addr.sa.sa_family, AF_INET);
         EXPECT_EQ(ipv4(c.u.socket.mib.addr), 0x0a000001u);
         EXPECT_EQ(port(c.u.socket.mib.addr), 4789);
         EXPECT_EQ(c.u.socket.mib.proto, PVND_PROTO_VXLAN);
         EXPECT_EQ(c.u.socket.mib.ifindex.get(), 3u);
       }},
      {{"add", "sock", "10.0.0.1", "proto", "gre", "dev3"}, PVN_CMD_ADD_SOCKET,
       [](const auto &c) {
         // GRE has no ports, so adding leaves the field 0. Removing names no device, and there the
         // same address with proto gre carries 47, the IP protocol number of GRE, in the port
         // field.
         EXPECT_EQ(port(c.u.socket.mib.addr), 0);
         EXPECT_EQ(c.u.socket.mib.proto, PVND_PROTO_GRE);
       }},
      {{"add", "sock", "[fe80::1]:65535", "proto", "udp", "dev3"}, PVN_CMD_ADD_SOCKET,
       [](const auto &c) {
         // Brackets separate the address from the port, as both contain or follow a colon; without
         // a port a plain IPv6 address is accepted, as the geneve row shows. 65535 is the largest
         // port, and RejectedCommands has 65536.
         EXPECT_EQ(c.u.socket.mib.addr.sa.sa_family, AF_INET6);
         EXPECT_EQ(ipv6(c.u.socket.mib.addr), "fe80::1");
         EXPECT_EQ(port(c.u.socket.mib.addr), 65535);
         EXPECT_EQ(c.u.socket.mib.proto, PVND_PROTO_DOT11_UDP);
       }},
      // The native tunnel's protocol by either of its names.
      {{"add", "sock", "10.0.0.1:5246", "proto", "native", "dev3"}, PVN_CMD_ADD_SOCKET,
       [](const auto &c) {
         EXPECT_EQ(port(c.u.socket.mib.addr), 5246);
         EXPECT_EQ(c.u.socket.mib.proto, PVND_PROTO_DOT11_UDP);
       }},
      {{"add", "sock", "2001:db8::2", "proto", "geneve", "lo"}, PVN_CMD_ADD_SOCKET,
       [lo](const auto &c) {
         EXPECT_EQ(c.u.socket.mib.proto, PVND_PROTO_GENEVE);
         EXPECT_EQ(c.u.socket.mib.ifindex.get(), lo);
       }},
      {{"remove", "sock", "10.0.0.1:4789"}, PVN_CMD_REMOVE_SOCKET,
       [](const auto &c) { EXPECT_EQ(port(c.u.socket.mib.addr), 4789); }},
      {{"remove", "sock", "10.0.0.1", "proto", "gre"}, PVN_CMD_REMOVE_SOCKET,
       [](const auto &c) { EXPECT_EQ(port(c.u.socket.mib.addr), 47); }},
      {{"show", "sock", "[2001:db8::1]:6081"}, PVN_CMD_SHOW_SOCKET,
       [](const auto &c) {
         EXPECT_EQ(ipv6(c.u.socket.mib.addr), "2001:db8::1");
         EXPECT_EQ(port(c.u.socket.mib.addr), 6081);
       }},
      {{"show", "sock", "ethernet", "dev5"}, PVN_CMD_SHOW_SOCKET,
       [](const auto &c) {
         // The socket address is a link-layer one here, copied out of the raw bytes into a local
         // of its own type so that neither alignment nor aliasing matters.
         struct sockaddr_ll sll;
         memcpy(&sll, c.u.socket.mib.addr.bytes, sizeof sll);
         EXPECT_EQ(sll.sll_family, AF_PACKET);
         EXPECT_EQ(sll.sll_protocol, 0);
         EXPECT_EQ(sll.sll_ifindex, 5);
       }},
      {{"show", "sock", "xsk", "dev5"}, PVN_CMD_SHOW_SOCKET,
       [](const auto &c) {
         // An XDP socket is named by its interface as well, but the family and the layout differ
         // from the packet socket of the row before.
         struct sockaddr_xdp sxdp;
         memcpy(&sxdp, c.u.socket.mib.addr.bytes, sizeof sxdp);
         EXPECT_EQ(sxdp.sxdp_family, AF_XDP);
         EXPECT_EQ(sxdp.sxdp_ifindex, 5u);
       }},
      {{"dump", "sockets"}, PVN_CMD_DUMP_SOCKETS, nothing},
      {{"add", "radio", "lo"}, PVN_CMD_ADD_NODE,
       [lo](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_RADIO);
         // The flag comes with the node type; no word of the command asks for it.
         EXPECT_EQ(c.u.node.mib.flags, pvnNodePromisc);
         EXPECT_EQ(c.u.node.mib.radio_ifindex.get(), lo);
       }},
      {{"add", "service", "02:00:00:00:00:01"}, PVN_CMD_ADD_NODE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_SERVICE);
         EXPECT_TRUE(is_mac(c.u.node.mib.bssid, "02:00:00:00:00:01"));
       }},
      {{"add", "station", "02:00:00:00:00:02"}, PVN_CMD_ADD_NODE,
       [](const auto &c) { EXPECT_EQ(c.u.node.mib.type, PVND_NODE_STATION); }},
      {{"add", "policer"}, PVN_CMD_ADD_NODE, [](const auto &c) { EXPECT_EQ(c.u.node.mib.type, PVND_NODE_POLICER); }},
      {{"add", "shaper"}, PVN_CMD_ADD_NODE, [](const auto &c) { EXPECT_EQ(c.u.node.mib.type, PVND_NODE_SHAPER); }},
      {{"add", "tunnel", "10.0.0.2:5000"}, PVN_CMD_ADD_NODE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_TUNNEL);
         EXPECT_EQ(ipv4(c.u.node.mib.peer), 0x0a000002u);
         // The port has to be written out for this node type: without it the command is refused,
         // while geneve and vxlan fill in theirs.
         EXPECT_EQ(port(c.u.node.mib.peer), 5000);
       }},
      {{"add", "geneve", "[fe80::2]:7000", "vni", "5"}, PVN_CMD_ADD_NODE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_GENEVE);
         EXPECT_EQ(ipv6(c.u.node.mib.peer), "fe80::2");
         EXPECT_EQ(port(c.u.node.mib.peer), 7000);
         EXPECT_EQ(c.u.node.mib.vni.get(), 5u);
       }},
      {{"add", "geneve", "10.0.0.3"}, PVN_CMD_ADD_NODE,
       [](const auto &c) { EXPECT_EQ(port(c.u.node.mib.peer), 6081); }},
      {{"add", "vxlan", "10.0.0.2"}, PVN_CMD_ADD_NODE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_VXLAN);
         // The registered VXLAN port stands in for a missing one, as 6081 does for Geneve, and a
         // missing VNI is 0. The largest VNI is 2^24 - 1 = 16777215, in the row below; one more is
         // refused.
         EXPECT_EQ(port(c.u.node.mib.peer), 4789);
         EXPECT_EQ(c.u.node.mib.vni.get(), 0u);
       }},
      {{"add", "vxlan", "10.0.0.2", "vni", "16777215"}, PVN_CMD_ADD_NODE,
       [](const auto &c) { EXPECT_EQ(c.u.node.mib.vni.get(), 16777215u); }},
      {{"add", "gre", "10.0.0.4"}, PVN_CMD_ADD_NODE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_GRE);
         EXPECT_EQ(ipv4(c.u.node.mib.peer), 0x0a000004u);
         EXPECT_EQ(port(c.u.node.mib.peer), 0);
       }},
      {{"add", "pmtu", "2001:db8::9"}, PVN_CMD_ADD_NODE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_PMTU);
         EXPECT_EQ(ipv6(c.u.node.mib.peer), "2001:db8::9");
       }},
      {{"add", "filter", "bind", ":0/dev2", ":0/dev3", ":3/dev4"}, PVN_CMD_ADD_NODE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_FILTER);
         EXPECT_EQ(c.u.node.mib.ifindexes[0].get(), 2u) << "the first bind of a port wins";
         // A port without a bind must read 0, which tells it from a bound one.
         EXPECT_EQ(c.u.node.mib.ifindexes[1].get(), 0u);
         EXPECT_EQ(c.u.node.mib.ifindexes[3].get(), 4u);
       }},
      {{"add", "breakout"}, PVN_CMD_ADD_NODE, [](const auto &c) { EXPECT_EQ(c.u.node.mib.type, PVND_NODE_BREAKOUT); }},
      {{"add", "route", ":0/node3:0", "node3:1/node4:0", "node4:1/:1", "bind", ":1/dev9"}, PVN_CMD_ADD_NODE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node.mib.type, PVND_NODE_ROUTE);
         // An assertion, because the lines below index the array and must not run past a shorter
         // one.
         ASSERT_EQ(c.u.node.num_links, 3u);
         const struct pvnd_chain_link *links = c.u.node.links;
         // An end written without a node gets index 0 and means the node being added, whose own
         // index is not known until the daemon has created it. So ":0/node3:0" runs from the new
         // route's port 0 to port 0 of node 3.
         EXPECT_EQ(links[0].node_a.get(), 0u);
         EXPECT_EQ(links[0].port_a, 0);
         EXPECT_EQ(links[0].node_b.get(), 3u);
         EXPECT_EQ(links[1].node_a.get(), 3u);
         EXPECT_EQ(links[1].port_a, 1);
         EXPECT_EQ(links[1].node_b.get(), 4u);
         EXPECT_EQ(links[2].node_b.get(), 0u);
         EXPECT_EQ(links[2].port_b, 1);
         EXPECT_EQ(c.u.node.mib.ifindexes[1].get(), 9u);
       }},
      {{"remove", "node4"}, PVN_CMD_REMOVE_NODE, [](const auto &c) { EXPECT_EQ(c.u.node.mib.index.get(), 4u); }},
      {{"show", "node4"}, PVN_CMD_SHOW_NODE, [](const auto &c) { EXPECT_EQ(c.u.node.mib.index.get(), 4u); }},
      {{"dump", "nodes"}, PVN_CMD_DUMP_NODES, nothing},
      {{"add", "flow", "bssid", "02:00:00:00:00:01", "sta", "00:11:22:33:44:55", "node2"}, PVN_CMD_ADD_FLOW,
       [](const auto &c) {
         EXPECT_TRUE(is_mac(c.u.flow.mib.bssid, "02:00:00:00:00:01"));
         EXPECT_TRUE(is_mac(c.u.flow.mib.pvnClientMAC, "00:11:22:33:44:55"));
         EXPECT_EQ(c.u.flow.mib.node.get(), 2u);
         // A unicast station gets this flag alone. The next row's address has the group bit, the
         // lowest bit of its first octet, and adds 0x1e00: two adjacent two-bit classes of 3, in
         // bits 9 to 12, make 0x9e00.
         EXPECT_EQ(c.u.flow.mib.flags.get(), 0x8000);
       }},
      {{"add", "flow", "bssid", "02:00:00:00:00:01", "sta", "01:00:5e:00:00:01", "node2"}, PVN_CMD_ADD_FLOW,
       [](const auto &c) { EXPECT_EQ(c.u.flow.mib.flags.get(), 0x9e00) << "group client: both classes 3"; }},
      {{"remove", "flow", fid}, PVN_CMD_REMOVE_FLOW, [](const auto &c) { EXPECT_TRUE(is_fid(c.u.flow.mib.fid)); }},
      {{"show", "flow", fid}, PVN_CMD_SHOW_FLOW, [](const auto &c) { EXPECT_TRUE(is_fid(c.u.flow.mib.fid)); }},
      {{"dump", "flows"}, PVN_CMD_DUMP_FLOWS, nothing},
      {{"show", "xdp", "/sys/fs/bpf/flows", "entry", fid}, PVN_CMD_SHOW_XDP_ENTRY,
       [](const auto &c) {
         EXPECT_STREQ(c.u.map_entry.path, "/sys/fs/bpf/flows");
         // The length follows from how the key is written: a flow identifier gives 12 bytes, a MAC
         // address 6 as in the next row.
         EXPECT_EQ(c.u.map_entry.key_length, 12u);
         EXPECT_EQ(memcmp(c.u.map_entry.key, FID_BYTES, 12), 0);
       }},
      {{"show", "xdp", "./maps/x", "entry", "00:11:22:33:44:55"}, PVN_CMD_SHOW_XDP_ENTRY,
       [](const auto &c) {
         EXPECT_STREQ(c.u.map_entry.path, "./maps/x");
         EXPECT_EQ(c.u.map_entry.key_length, 6u);
         EXPECT_TRUE(is_mac(c.u.map_entry.key, "00:11:22:33:44:55"));
       }},
      {{"dump", "xdp", "./maps/x"}, PVN_CMD_DUMP_XDP, [](const auto &c) { EXPECT_STREQ(c.u.map.path, "./maps/x"); }},
      {{"show", "dev3", "inet"}, PVN_CMD_SHOW_DEVICE_INET, [](const auto &c) { EXPECT_EQ(c.u.device_ref.ifindex, 3u); }},
      {{"show", "dev3", "inet6"}, PVN_CMD_SHOW_DEVICE_INET6,
       [](const auto &c) { EXPECT_EQ(c.u.device_ref.ifindex, 3u); }},
      {{"show", "dev3", "phy"}, PVN_CMD_SHOW_DEVICE_PHY, [](const auto &c) { EXPECT_EQ(c.u.device_ref.ifindex, 3u); }},
      {{"tune", "dev3", "phy", "channel", "255"}, PVN_CMD_TUNE_DEVICE_CHANNEL,
       [](const auto &c) {
         EXPECT_EQ(c.u.device_ref.ifindex, 3u);
         // The highest channel that is accepted; 256 is among the refused commands.
         EXPECT_EQ(c.u.device_ref.channel, 255u);
       }},
      {{"show", "node3", "mac"}, PVN_CMD_SHOW_NODE_MAC, [](const auto &c) { EXPECT_EQ(c.u.node.mib.index.get(), 3u); }},
      {{"show", "node3", "chain"}, PVN_CMD_SHOW_NODE_CHAIN,
       [](const auto &c) { EXPECT_EQ(c.u.node.mib.index.get(), 3u); }},
      {{"show", "node3", "redirect"}, PVN_CMD_SHOW_NODE_REDIRECT,
       [](const auto &c) { EXPECT_EQ(c.u.node.mib.index.get(), 3u); }},
      {{"show", "node3", "flow", fid, "mac"}, PVN_CMD_SHOW_FLOW_MAC, node_flow_ref},
      {{"show", "node3", "flow", fid, "limits"}, PVN_CMD_SHOW_FLOW_LIMITS, node_flow_ref},
      {{"tune", "flow", fid, "resequence", "y"}, PVN_CMD_TUNE_FLOW,
       [](const auto &c) {
         EXPECT_TRUE(is_fid(c.u.flow_ref.fid));
         EXPECT_EQ(c.u.flow_ref.selector, PVN_FLOW_SELECT_RESEQUENCE);
         EXPECT_EQ(c.u.flow_ref.value, 1u);
       }},
      {{"tune", "flow", fid, "isolation", "7"}, PVN_CMD_TUNE_FLOW,
       [](const auto &c) {
         EXPECT_EQ(c.u.flow_ref.selector, PVN_FLOW_SELECT_ISOLATION);
         // The argument is a switch, so 7 is stored as 1 just like "y", and "N" is stored as 0.
         EXPECT_EQ(c.u.flow_ref.value, 1u);
       }},
      {{"tune", "flow", fid, "resequence", "N"}, PVN_CMD_TUNE_FLOW,
       [](const auto &c) { EXPECT_EQ(c.u.flow_ref.value, 0u); }},
      {{"tune", "node3", "flow", fid, "limit", "in", "rate", "1.5", "Mbps"}, PVN_CMD_TUNE_FLOW_RATE,
       [](const auto &c) {
         node_flow_ref(c);
         EXPECT_EQ(c.u.node_flow.limit.direction, PVN_DIRECTION_IN);
         // Rate units are decimal and the number may have a fraction: 1.5 * 1000000. Results
         // beyond 32 bits stop at the maximum, so 5 Gbps gives 4294967295 and not the 705032704
         // that wrapping would leave.
         EXPECT_EQ(c.u.node_flow.limit.value, 1500000u);
       }},
      {{"tune", "node3", "flow", fid, "limit", "out", "rate", "none"}, PVN_CMD_TUNE_FLOW_RATE,
       [](const auto &c) {
         EXPECT_EQ(c.u.node_flow.limit.direction, PVN_DIRECTION_OUT);
         // "none" is stored as 0, and so is a rate below one bit per second, as the row with 0.4
         // shows.
         EXPECT_EQ(c.u.node_flow.limit.value, 0u);
       }},
      {{"tune", "node3", "flow", fid, "limit", "in", "rate", "5", "Gbps"}, PVN_CMD_TUNE_FLOW_RATE,
       [](const auto &c) { EXPECT_EQ(c.u.node_flow.limit.value, 4294967295u); }},
      {{"tune", "node3", "flow", fid, "limit", "in", "rate", "2.5", "kbps"}, PVN_CMD_TUNE_FLOW_RATE,
       [](const auto &c) { EXPECT_EQ(c.u.node_flow.limit.value, 2500u); }},
      {{"tune", "node3", "flow", fid, "limit", "in", "rate", "0.4"}, PVN_CMD_TUNE_FLOW_RATE,
       [](const auto &c) { EXPECT_EQ(c.u.node_flow.limit.value, 0u); }},
      {{"tune", "node3", "flow", fid, "limit", "in", "burst", "64", "kiB"}, PVN_CMD_TUNE_FLOW_BURST,
       [](const auto &c) { EXPECT_EQ(c.u.node_flow.limit.value, 65536u); }},
      {{"tune", "node3", "flow", fid, "limit", "out", "burst", "1500"}, PVN_CMD_TUNE_FLOW_BURST,
       [](const auto &c) { EXPECT_EQ(c.u.node_flow.limit.value, 1500u); }},
      {{"tune", "node3", "flow", fid, "limit", "in", "volume", "1", "GB"}, PVN_CMD_TUNE_FLOW_VOLUME,
       [](const auto &c) { EXPECT_EQ(c.u.node_flow.limit.value, 1000000000u); }},
      {{"tune", "node3", "flow", fid, "limit", "in", "volume", "2", "gib"}, PVN_CMD_TUNE_FLOW_VOLUME,
       [](const auto &c) { EXPECT_EQ(c.u.node_flow.limit.value, 2147483648u); }},
      {{"show", "node3", "flow", fid, "rules"}, PVN_CMD_SHOW_FLOW_RULES, node_flow_ref},
      {{"tune", "node3", "flow", fid, "add", "rule", "deny in 6 from any to 10.0.0.1 80"}, PVN_CMD_ADD_FLOW_RULE,
       [](const auto &c) {
         node_flow_ref(c);
         struct ipfw_rulespec expected;
         ASSERT_EQ(ipfw_rule_compile(&expected, "deny in 6 from any to 10.0.0.1 80", 0), 0);
         // The expected rule comes from compiling the same text directly, so the row does not
         // depend on the rule's layout. The comparison includes padding, which means that both
         // sides have to fill the record completely.
         EXPECT_EQ(memcmp(&c.u.node_flow.rule, &expected, sizeof expected), 0);
       }},
      {{"tune", "node3", "flow", fid, "clear", "rules"}, PVN_CMD_CLEAR_FLOW_RULES, node_flow_ref},
      {{"show", "node3", "flow", fid, "url"}, PVN_CMD_SHOW_FLOW_URL, node_flow_ref},
      {{"tune", "node3", "flow", fid, "url", "http://portal.example/login"}, PVN_CMD_TUNE_FLOW_URL,
       [](const auto &c) {
         node_flow_ref(c);
         EXPECT_STREQ(c.u.node_flow.url, "http://portal.example/login");
       }},
      {{"tap", "node3:1"}, PVN_CMD_TAP,
       [](const auto &c) {
         EXPECT_EQ(c.u.tap.node, 3u);
         EXPECT_EQ(c.u.tap.port, 1u);
         // An empty name records that no interface was asked for.
         EXPECT_STREQ(c.u.tap.ifname, "");
       }},
      {{"tap", "node3:3", "to", std::string(15, 't')}, PVN_CMD_TAP,
       [](const auto &c) {
         EXPECT_EQ(c.u.tap.port, 3u);
         // 15 characters are the longest Linux interface name, since its 16 bytes include the
         // terminating zero; 16 characters are refused.
         EXPECT_EQ(std::string(c.u.tap.ifname), std::string(15, 't'));
       }},
      {{"tap", ":2"}, PVN_CMD_TAP,
       [](const auto &c) {
         EXPECT_EQ(c.u.tap.node, 0u);
         EXPECT_EQ(c.u.tap.port, 2u);
       }},
      {{"divert", "dev3"}, PVN_CMD_DIVERT, [](const auto &c) { EXPECT_EQ(c.u.divert.ifindex, 3u); }},
      {{"divert", "lo", "to", "mytap"}, PVN_CMD_DIVERT,
       [lo](const auto &c) {
         EXPECT_EQ(c.u.divert.ifindex, lo);
         EXPECT_STREQ(c.u.divert.ifname, "mytap");
       }},
      {{"listen"}, PVN_CMD_LISTEN, [](const auto &c) { EXPECT_EQ(c.u.listen.object, 0u); }},
      {{"listen", "dev3"}, PVN_CMD_LISTEN, [](const auto &c) { EXPECT_EQ(c.u.listen.object, 0x80000003u); }},
      {{"listen", "node5"}, PVN_CMD_LISTEN, [](const auto &c) { EXPECT_EQ(c.u.listen.object, 5u); }},
      {{"manage", "node2", "ssid", "Test Net", "proto", "wpa", "rsn", "cipher", "ccmp", "key", "secret passphrase"},
       PVN_CMD_MANAGE,
       [](const auto &c) {
         EXPECT_EQ(c.u.manage.node, 2u);
         EXPECT_STREQ(c.u.manage.ssid, "Test Net");
         // Protocols and ciphers are bit sets: wpa and rsn together give 3. The next row gives
         // rsn256 and ft as 0x0c, without the bit of the earlier wpa, and tkip next to ccmp as
         // 0x10 | 0x20 = 0x30.
         EXPECT_EQ(c.u.manage.protos, 3u);
         EXPECT_EQ(c.u.manage.ciphers, 0x20u);
         EXPECT_STREQ(c.u.manage.key, "secret passphrase");
       }},
      {{"manage", "node2", "proto", "wpa", "proto", "rsn256", "ft", "cipher", "tkip", "ccmp"}, PVN_CMD_MANAGE,
       [](const auto &c) {
         EXPECT_EQ(c.u.manage.protos, 0x0cu) << "a later group replaces an earlier one";
         EXPECT_EQ(c.u.manage.ciphers, 0x30u);
       }},
      {{"manage", "node2", "ssid", std::string(32, 's'), "key", std::string(64, 'k')}, PVN_CMD_MANAGE,
       [](const auto &c) {
         EXPECT_EQ(std::string(c.u.manage.ssid), std::string(32, 's'));
         // A key of this length leaves no room for a terminating zero, so the length is passed
         // explicitly; reading it as a C string would run past the field. The 32-character SSID
         // above still has its terminator.
         EXPECT_EQ(std::string(c.u.manage.key, 64), std::string(64, 'k')) << "64 characters fill the field";
       }},
  };
}

TEST(PvnGrammar, AcceptedCommands) {
  u32 covered = 0;
  // One bit per command type, which works as long as there are fewer than 64 of them: the shifts
  // below are undefined from 64 on.
  u64 types = 0;
  for (const accepted_case &c : accepted_cases()) {
    SCOPED_TRACE(join(c.words));
    parsed p(c.words);
    // Stops the whole test at the first refused command, because the record of a failed parse has
    // no fields worth checking; the trace names the command line.
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.command.type, c.type);
    c.check(p.command);
    types |= u64{1} << c.type;
    ++covered;
  }
  // The types are numbered from 0 without gaps, so full coverage is a run of ones: three types
  // would give (1 << 3) - 1 = 7. A type added to the grammar without a row above leaves a zero
  // bit.
  EXPECT_EQ(types, (u64{1} << PVN_COMMAND_TYPES) - 1) << "every command type has an accepted form";
  EXPECT_GT(covered, 0u);
}

TEST(PvnGrammar, RejectedCommands) {
  const std::string fid = FID;
  // Most rows are one step away from an accepted command, so keep a single fault in each or the
  // refusal proves nothing about it. The numbers are picked to look valid if they were cut to
  // their field: port 65616 would become 80, channel 256 would become 0 and VNI 4294967296 would
  // become 0.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"  \t "},
      {"configure", "now"},
      {"show"},
      {"frobnicate"},
      {"info"},
      {"show", "memory"},
      {"tune", "flow", fid, "resequence", "yes"},
      {"tune", "flow", fid, "isolation"},
      {"add", "sock", "10.0.0.1:47", "proto", "gre", "dev3"},  // gre only without a port
      {"add", "sock", "10.0.0.1", "proto", "udp"},
      {"add", "sock", "10.0.0.1", "dev3"},
      {"remove", "sock", "10.0.0.1"},
      {"remove", "sock", "10.0.0.1", "proto", "vxlan"},
      {"show", "sock", "ethernet", "node3"},
      {"tune", "log", "module", "nosuchmodule"},
      {"tune", "log", "module", "libbase", "LIBAAA"},
      {"tune", "log", "module", "+"},
      {"tune", "log", "module", "libbase+libaaa"},
      {"tune", "log"},
      {"tune", "log", "level", "5"},  // the trace level comes with tune log trace
      {"tune", "log", "level", "9"},
      {"tune", "log", "level", "127"},
      {"add", "tunnel", "10.0.0.2"},  // the tunnel needs its port
      {"add", "geneve", "[fe80::2", "vni", "5"},
      {"add", "geneve", "10.0.0.2:", "vni", "5"},
      {"add", "vxlan", "10.0.0.2", "vni"},
      {"add", "route"},
      {"add", "route", ":0/node3:0", "node3:1"},
      {"add", "filter", "bind"},
      {"add", "filter", "bind", ":0/node2"},
      {"add", "dev", "lo", "encap", "dot11"},
      {"add", "flow", "bssid", "02:00:00:00:00:01", "sta", "00:11:22:33:44:55"},
      {"add", "service", "02:00:00:00:00"},
      {"show", "node3", "flow", fid},
      {"show", "xdp", "./maps/x", "entry", "node3"},
      {"tune", "node3", "flow", fid, "limit", "in", "rate", "1.5Mbps"},  // units are separate words
      {"tune", "node3", "flow", fid, "limit", "in", "rate", "1", "kB"},  // a size unit for a rate
      {"tune", "node3", "flow", fid, "limit", "sideways", "rate", "1"},
      {"tune", "node3", "flow", fid, "add", "rule", "pass in ip from any to any keep-state"},  // not restricted
      {"tune", "node3", "flow", fid, "url", "ftp://portal.example/"},
      {"listen", "dev3", "node3"},
      {"listen", "nosuchif0"},
      {"divert", "node3"},
      {"manage", "node2"},
      {"manage", "node2", "proto"},
      {"manage", "dev2", "ssid", "x"},
      // Ports of a four-port node are 0 to 3.
      {"tap", "node3:4"},
      {"tap", "node3:4294967295"},
      {"add", "filter", "bind", ":4/dev2"},
      {"add", "route", ":0/node3:7"},
      {"add", "route", ":9/node3:0"},
      // Numbers beyond the field they go to.
      {"add", "sock", "10.0.0.1:65536", "proto", "udp", "dev3"},
      {"add", "tunnel", "10.0.0.2:70000"},
      {"show", "sock", "10.0.0.1:65616"},
      {"tune", "log", "level", "128"},
      {"tune", "log", "level", "200"},
      {"tune", "dev3", "phy", "channel", "256"},
      {"add", "vxlan", "10.0.0.2", "vni", "16777216"},
      {"add", "geneve", "10.0.0.2", "vni", "4294967296"},
      {"info", "lo", "band", "2147483648"},
      {"add", "tunnel", "192.168.100.1001:80"},  // the address run is longer than an address
      {"tune", "node3", "flow", fid, "add", "rule", "deny in 256 from any to any"},
      {"tune", "node3", "flow", fid, "add", "rule", "deny in 6 from any to any 65616"},
      // Texts beyond the field they go to.
      {"tap", "node3:1", "to", std::string(16, 't')},
      {"divert", "dev3", "to", std::string(16, 'd')},
      {"manage", "node2", "ssid", std::string(33, 's')},
      {"manage", "node2", "key", std::string(65, 'k')},
      {"show", "memory", std::string(256, 'm')},
      {"dump", "xdp", std::string(256, '/')},
      {"tune", "node3", "flow", fid, "url", "http://" + std::string(249, 'u')},
  };
  for (const auto &words : cases) {
    parsed p(words);
    // Does not stop at the first accepted line, so one run reports them all; the joined words
    // identify the row since there is no trace here.
    EXPECT_EQ(p.result, -1) << join(words);
  }
}

// A failed add-route command leaves no link array behind (the sanitizer
// build reports a leak otherwise), and the parse result of the parser
// itself tells a syntax error from acceptance.
TEST(PvnGrammar, FailedRouteReleasesLinks) {
  // The fault, port 5 of a four-port node, stands at the very end, when two links have already
  // been read and there is an array to free.
  parsed p({"add", "route", ":0/node3:0", "node3:1/node4:0", "bind", ":5/dev2"});
  EXPECT_EQ(p.result, -1);
  // Because parsed fills the record with 0x5a, a null pointer here was written by the parser. The
  // destructor releases nothing for this result, so an array still held would leak.
  EXPECT_EQ(p.command.u.node.links, nullptr);

  std::string words[] = {"add", "route", ":0/node3:0"};
  // The lexer is given the words without a program name, unlike pvn_parse_command; the strings are
  // modifiable and outlive the parse.
  char *pointers[] = {words[0].data(), words[1].data(), words[2].data()};
  struct pvn_lexer lexer;
  // Zeroed by the caller on this path, since pvn_parse is called directly and the zeroing is
  // otherwise seen to by pvn_parse_command.
  struct pvn_command command = {};
  pvn_lexer_init(3, pointers, &lexer);
  EXPECT_EQ(pvn_parse(&lexer, &command), PVN_PARSE_ACCEPTED);
  EXPECT_EQ(command.u.node.num_links, 1u);
  pvn_command_release(&command);
  // Release clears the pointer as well as freeing the array, so the record does not keep a stale
  // address.
  EXPECT_EQ(command.u.node.links, nullptr);
  // Releasing a null command must be accepted and do nothing.
  pvn_command_release(nullptr);
}

}  // namespace

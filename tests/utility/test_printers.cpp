// The printers of pvn show and dump and the text functions beside them:
// golden output of every record printer (port counters with their labels,
// devices, sockets of each address family, nodes, flows, limits, memory
// pools, TCP/IP and IP statistics), durations in words, decimal sizes and
// the log module names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/if_packet.h>
#include <linux/if_xdp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "clock.h"
#include "tests/common/stdout_capture.h"
#include "utility/format.h"
#include "utility/printers.h"

namespace {

// Returns a zeroed port record with just its type word and MTU filled in. The flags are ORed onto
// the word that pvnd_port_type packs, so one call can give both the encapsulation and the offload,
// XDP or fabric bits. An MTU of 0 means none: the expected texts of such ports have no MTU part.
struct pvnd_port_mib port(u8 encap, u8 ipver, u8 proto, u8 flags, u16 mtu) {
  struct pvnd_port_mib p = {};
  p.type.set(static_cast<u16>(pvnd_port_type(encap, ipver, proto) | flags));
  p.mtu.set(mtu);
  return p;
}

// Sets the receive and transmit pairs and leaves the offload, fabric and dropped counters as they
// are, so a case that needs those sets them itself. Byte counts are 64 bits wide, packet counts
// 32.
void counters(struct pvnd_port_mib &p, u64 in, u32 pin, u64 out, u32 pout) {
  p.bytes_in.set(in);
  p.packets_in.set(pin);
  p.bytes_out.set(out);
  p.packets_out.set(pout);
}

// Clears the whole union before filling the IPv4 part, so nothing of an earlier, longer address
// stays behind. The number is given in host order and stored in network order, as a socket address
// requires.
void set_ipv4(union pvnd_sockaddr &a, const char *text, u16 number) {
  memset(&a, 0, sizeof a);
  a.sin.sin_family = AF_INET;
  a.sin.sin_port = htons(number);
  inet_pton(AF_INET, text, &a.sin.sin_addr);
}

// Works like set_ipv4. The clearing also leaves the scope ID at zero, which is why a link-local
// address such as fe80::1 is expected without an interface suffix.
void set_ipv6(union pvnd_sockaddr &a, const char *text, u16 number) {
  memset(&a, 0, sizeof a);
  a.sin6.sin6_family = AF_INET6;
  a.sin6.sin6_port = htons(number);
  inet_pton(AF_INET6, text, &a.sin6.sin6_addr);
}

// Indents of the continuation lines. 12 is the column after a padded name such as "dev7"; 16 adds
// the four characters of a port label like "[0] ". A flow ID has 25 characters and two spaces
// after it, which makes 27, and a port label below a flow leads to 31.
const std::string I12(12, ' '), I16(16, ' '), I27(27, ' '), I31(31, ' ');

// One case of a table. The closure is stored here and runs later, inside check, so whatever it
// captures by reference must still exist and hold its final values at that time.
struct golden {
  const char *name;
  std::function<void()> print;
  std::string expected;
};

// Runs the closure, captures what it writes to standard output and compares the whole text, so a
// stray space or a missing newline fails too. The expectation does not end the test; the remaining
// cases still run and the name tells which one failed.
void check(const golden &g) {
  EXPECT_EQ(printed(g.print), g.expected) << g.name;
}

TEST(PvnPrinters, PortCounters) {
  // The expected texts end without a newline because pvn_print_counters leaves its last line open;
  // the record printers that call for ports end it. The prefix argument stands before every line
  // except the first, as the "> " of the first case shows.
  const golden cases[] = {
      {"IP with version, protocol and MTU",
       [] {
         auto p = port(PVND_ENCAP_IP, 6, PVND_PROTO_DOT11_UDP, 0, 1500);
         // 1536 / 1024 gives 1.50 KiB. 5000000 / 1048576 is 4.768, and the expected 4.76 shows
         // that digits are cut off, not rounded.
         counters(p, 1536, 3, 5000000, 4000);
         pvn_print_counters(&p, "> ");
       },
       "Encap: IPv6  Proto: 802.11/UDP  MTU: 1500\n"
       "> Rx bytes: 1536 (1.50 KiB)  Rx packets: 3\n"
       "> Tx bytes: 5000000 (4.76 MiB)  Tx packets: 4000"},
      {"version only shown for IP, no MTU",
       [] {
         // The IP version 4 is stored in the type word, yet the expected first line is a plain
         // "Encap: Ethernet": the version is added for IP encapsulation alone, and with protocol 0
         // and MTU 0 nothing follows it.
         auto p = port(PVND_ENCAP_ETHERNET, 4, 0, 0, 0);
         pvn_print_counters(&p, "");
       },
       "Encap: Ethernet\nRx bytes: 0 (0 B)  Rx packets: 0\nTx bytes: 0 (0 B)  Tx packets: 0"},
      {"offload and XDP bits together label Off",
       [] {
         // Offload and XDP traffic share one pair of counters and the flags only choose the label.
         // With both bits set the label is "Off"; the next case sets XDP alone and gets "XDP".
         auto p = port(PVND_ENCAP_RADIOTAP, 0, 0, PVND_PORT_OFFLOAD | PVND_PORT_XDP, 0);
         p.bytes_offload.set(999);
         p.packets_offload.set(9);
         pvn_print_counters(&p, "");
       },
       "Encap: Radiotap\nRx bytes: 0 (0 B)  Rx packets: 0\nTx bytes: 0 (0 B)  Tx packets: 0\n"
       "Off bytes: 999 (999 B)  Off packets: 9"},
      {"XDP and fabric counters",
       [] {
         // The fabric bit adds a line with counters of its own, below the XDP line. IP
         // encapsulation with version 0 is printed as "IP" without a number.
         auto p = port(PVND_ENCAP_IP, 0, 0, PVND_PORT_XDP | PVND_PORT_FABRIC, 0);
         p.bytes_offload.set(1024);
         p.packets_offload.set(1);
         // 2^40 is exactly 1.00 TiB and does not fit 32 bits, so a byte count narrowed on the way
         // would show. The packet count below is the largest 32-bit value and would come out as -1
         // if printed as signed.
         p.bytes_fabric.set(u64{1} << 40);
         p.packets_fabric.set(4294967295u);
         pvn_print_counters(&p, "");
       },
       "Encap: IP\nRx bytes: 0 (0 B)  Rx packets: 0\nTx bytes: 0 (0 B)  Tx packets: 0\n"
       "XDP bytes: 1024 (1.00 KiB)  XDP packets: 1\n"
       "Fab bytes: 1099511627776 (1.00 TiB)  Fab packets: 4294967295"},
      {"a device's drops, once it has any",
       [] {
         auto p = port(PVND_ENCAP_ETHERNET, 0, 0, 0, 1514);
         counters(p, 6000, 100, 0, 0);
         // Drops are appended to the Rx line once the counter is above zero; the other cases leave
         // it at 0 and expect no such text. 6000 / 1024 is 5.859, cut to 5.85.
         p.packets_dropped.set(100000);
         pvn_print_counters(&p, "");
       },
       "Encap: Ethernet  MTU: 1514\nRx bytes: 6000 (5.85 KiB)  Rx packets: 100  Rx dropped: 100000\n"
       "Tx bytes: 0 (0 B)  Tx packets: 0"},
      {"unknown encapsulation",
       [] {
         // A value that has no name must give the fallback text, with the counter lines still
         // following it.
         auto p = port(7, 0, 0, 0, 0);
         pvn_print_counters(&p, "");
       },
       "Encap: Unknown encap\nRx bytes: 0 (0 B)  Rx packets: 0\nTx bytes: 0 (0 B)  Tx packets: 0"},
  };
  for (const golden &g : cases)
    check(g);
}

TEST(PvnPrinters, Devices) {
  const golden cases[] = {
      {"device with interface",
       [] {
         struct pvnd_dev_mib d = {};
         d.ifindex.set(7);
         strcpy(d.name, "eth0");
         strcpy(d.driver, "veth");
         strcpy(d.version, "1.0");
         d.rx_queues = 4;
         d.tx_queues = 2;
         d.fabric_port = 1;
         // port() returns a complete record, so this assignment replaces all counters of d.port.
         // The call to counters has to come after it, otherwise its values would be lost.
         d.port = port(PVND_ENCAP_ETHERNET, 0, 0, 0, 1514);
         counters(d.port, 2048, 2, 0, 0);
         pvn_print_device(&d);
       },
       "dev7        Iface: eth0\n" + I12 + "Driver: veth  Ver: 1.0\n" + I12 +
           "Rx queues: 4  Tx queues: 2  Fabric port: 1\n" + I12 + "Encap: Ethernet  MTU: 1514\n" + I12 +
           "Rx bytes: 2048 (2.00 KiB)  Rx packets: 2\n" + I12 + "Tx bytes: 0 (0 B)  Tx packets: 0\n"},
      {"device without name, full-width texts cut at their fields",
       [] {
         struct pvnd_dev_mib d = {};
         // "dev1234567890" has 13 characters and overruns the 12-column name field. Two spaces
         // still separate it from the next text, and the lines below keep their indent of 12.
         d.ifindex.set(1234567890);
         // Both texts fill their 32 bytes and leave no room for a terminating NUL, so the printer
         // has to stop at the field size by itself. The 'X' put into the reserved bytes must not
         // turn up in the output.
         memset(d.driver, 'd', sizeof d.driver);
         memset(d.version, 'v', sizeof d.version);
         d.reserved94[0] = 'X';
         d.port = port(PVND_ENCAP_RADIOTAP, 0, 0, 0, 0);
         pvn_print_device(&d);
       },
       "dev1234567890  Driver: " + std::string(32, 'd') + "  Ver: " + std::string(32, 'v') + "\n" + I12 +
           "Rx queues: 0  Tx queues: 0  Fabric port: 0\n" + I12 + "Encap: Radiotap\n" + I12 +
           "Rx bytes: 0 (0 B)  Rx packets: 0\n" + I12 + "Tx bytes: 0 (0 B)  Tx packets: 0\n"},
  };
  for (const golden &g : cases)
    check(g);
}

TEST(PvnPrinters, Sockets) {
  // The part that all socket cases share. It starts with the newline that ends the address line,
  // so each case spells out just its first line.
  const std::string counters_text =
      "\n" + I12 + "Rx bytes: 100 (100 B)  Rx packets: 1\n" + I12 + "Tx bytes: 0 (0 B)  Tx packets: 0\n";
  // Copies at most the size of the name field and no terminator. Shorter names end in the zero
  // bytes of the fresh record, while a 16-character name fills the field completely, which strcpy
  // could not do without writing past it.
  auto socket = [](const char *ifname, u8 proto) {
    struct pvnd_sock_mib s = {};
    memcpy(s.ifname, ifname, strnlen(ifname, sizeof s.ifname));
    s.proto = proto;
    s.bytes_in.set(100);
    s.packets_in.set(1);
    return s;
  };
  const golden cases[] = {
      {"IPv4 with port",
       [&] {
         auto s = socket("eth1", PVND_PROTO_VXLAN);
         set_ipv4(s.addr, "10.0.0.1", 4789);
         pvn_print_socket(&s);
       },
       "eth1        Inet: 10.0.0.1:4789  Proto: 802.3/VXLAN" + counters_text},
      {"GRE without port",
       [&] {
         auto s = socket("eth1", PVND_PROTO_GRE);
         // The address holds 47 as its port number, but the expected text ends after the address:
         // for GRE the number is not shown.
         set_ipv4(s.addr, "10.0.0.2", 47);
         pvn_print_socket(&s);
       },
       "eth1        Inet: 10.0.0.2  Proto: 802.3/GRE" + counters_text},
      {"IPv6",
       [&] {
         auto s = socket("eth2", PVND_PROTO_GENEVE);
         // The IPv6 address is expected in brackets, since its own colons could not be told from
         // the one before the port.
         set_ipv6(s.addr, "fe80::1", 6081);
         pvn_print_socket(&s);
       },
       "eth2        Inet: [fe80::1]:6081  Proto: 802.3/Geneve" + counters_text},
      {"packet socket with a 16-character device name",
       [&] {
         auto s = socket("abcdefghijklmnop", 0);
         struct sockaddr_ll ll = {};
         ll.sll_family = AF_PACKET;
         ll.sll_ifindex = 3;
         ll.sll_hatype = ARPHRD_IEEE80211_RADIOTAP;
         // The link-layer address is copied bytewise into the union and its family field then
         // selects the packet socket text. The hardware type set above supplies the "Radiotap";
         // the interface index 3 does not appear, as the name comes from the record.
         memcpy(s.addr.bytes, &ll, sizeof ll);
         pvn_print_socket(&s);
       },
       "abcdefghijklmnop  Type: Radiotap" + counters_text},
      {"AF_XDP socket",
       [&] {
         auto s = socket("eth3", 0);
         struct sockaddr_xdp xdp = {};
         xdp.sxdp_family = AF_XDP;
         xdp.sxdp_ifindex = 4;
         // The queue number is shown beside the type, so sockets of one device on different queues
         // can be told apart in a dump.
         xdp.sxdp_queue_id = 3;
         memcpy(s.addr.bytes, &xdp, sizeof xdp);
         pvn_print_socket(&s);
       },
       "eth3        Type: XDP  Queue: 3" + counters_text},
      {"other family",
       [&] {
         auto s = socket("eth4", 0);
         // A family that the printer does not know leaves the rest of the line empty. The padded
         // name stays, hence the spaces before the newline in the expected text.
         s.addr.sa.sa_family = AF_UNIX;
         pvn_print_socket(&s);
       },
       "eth4        " + counters_text},
  };
  for (const golden &g : cases)
    check(g);
  // pvn_encap_name takes ARP hardware types, not the PVND_ENCAP values used above. Plain 802.11
  // without radiotap is among the types it has no name for.
  EXPECT_STREQ(pvn_encap_name(ARPHRD_LOOPBACK), "Loopback");
  EXPECT_STREQ(pvn_encap_name(ARPHRD_ETHER), "Ethernet");
  EXPECT_STREQ(pvn_encap_name(ARPHRD_IEEE80211), "Unknown");
}

TEST(PvnPrinters, Nodes) {
  const golden cases[] = {
      {"route node with peer, interface and two ports",
       [] {
         struct pvnd_node_mib n = {};
         n.index.set(12);
         n.type = PVND_NODE_ROUTE;
         const u8 bssid[6] = {0x02, 0, 0, 0, 0, 0x01};
         memcpy(n.bssid, bssid, 6);
         set_ipv4(n.peer, "192.0.2.1", 4789);
         strcpy(n.ifname, "wlan0");
         // ifindexes and ports belong together by position: index 3 at position 0 becomes "Device:
         // dev3" on the line of port 0. Port 2 has no device, so its encapsulation follows the
         // label directly, and port 1, whose type is zero, is left out while the numbers keep
         // their gap.
         n.ifindexes[0].set(3);
         n.ports[0] = port(PVND_ENCAP_IP, 4, PVND_PROTO_DOT11_UDP, 0, 1500);
         counters(n.ports[0], 10, 1, 20, 2);
         n.ports[2] = port(PVND_ENCAP_DOT11, 0, 0, 0, 0);
         n.ifindexes[3].set(9);  // a device on an unused port is not shown
         pvn_print_node(&n);
       },
       "node12      Type: Route\n" + I12 + "BSSID: 02:00:00:00:00:01\n" + I12 + "Peer: 192.0.2.1:4789\n" + I12 +
           "Iface: wlan0\n" + I12 + "[0] Device: dev3\n" + I16 + "Encap: IPv4  Proto: 802.11/UDP  MTU: 1500\n" +
           I16 + "Rx bytes: 10 (10 B)  Rx packets: 1\n" + I16 + "Tx bytes: 20 (20 B)  Tx packets: 2\n" + I12 +
           "[2] Encap: IEEE 802.11\n" + I16 + "Rx bytes: 0 (0 B)  Rx packets: 0\n" + I16 +
           "Tx bytes: 0 (0 B)  Tx packets: 0\n"},
      {"tunnel node with local and IPv6 peer address, no ports",
       [] {
         struct pvnd_node_mib n = {};
         n.index.set(3);
         n.type = PVND_NODE_GENEVE;
         // With both addresses set, the local one comes first as "Inet" and the remote one as
         // "Peer". The BSSID, the interface name and the ports are zero here and give no lines.
         set_ipv4(n.inet, "10.0.0.1", 6081);
         set_ipv6(n.peer, "2001:db8::2", 7000);
         pvn_print_node(&n);
       },
       "node3       Type: Geneve\n" + I12 + "Inet: 10.0.0.1:6081\n" + I12 + "Peer: [2001:db8::2]:7000\n"},
      {"shaper nodes with the memory of their queues, given or the default",
       [] {
         // The same node is printed twice within one capture. A queue memory of 0 is shown as the
         // default of 33554432 bytes, which is 32 MiB, with a remark; 1 << 20 is shown as 1048576
         // without it.
         struct pvnd_node_mib n = {};
         n.index.set(4);
         n.type = PVND_NODE_SHAPER;
         pvn_print_node(&n);
         n.queue_memory.set(1u << 20);
         pvn_print_node(&n);
       },
       "node4       Type: Shaper\n" + I12 + "Queue memory: 33554432 bytes per direction (default)\n" +
           "node4       Type: Shaper\n" + I12 + "Queue memory: 1048576 bytes per direction\n"},
      {"unknown type",
       [] {
         struct pvnd_node_mib n = {};
         n.index.set(1);
         n.type = 99;
         pvn_print_node(&n);
       },
       "node1       Type: Unknown type\n"},
  };
  for (const golden &g : cases)
    check(g);
}

TEST(PvnPrinters, Flows) {
  struct pvnd_flow_mib f = {};
  // The first six bytes are the BSSID and the last six the client's MAC address. The printed ID is
  // these twelve bytes in hex with a dash in the middle, and the two halves are copied into their
  // own fields below.
  const u8 fid[12] = {0x02, 0, 0, 0, 0, 0x01, 0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  memcpy(f.fid.bytes, fid, 12);
  memcpy(f.bssid, fid, 6);
  memcpy(f.pvnClientMAC, fid + 6, 6);
  const u8 v4[4] = {10, 1, 2, 3};
  memcpy(f.ipv4, v4, 4);
  f.num_ipv6 = 12;  // more than the record holds: the eight there are shown
  std::string inet6;
  // Stores the eight addresses and builds their expected lines in the same pass, from 2001:db8::1
  // to 2001:db8::8. Single digits keep the decimal numbers of to_string valid as hexadecimal
  // groups.
  for (int i = 0; i < 8; ++i) {
    std::string text = "2001:db8::" + std::to_string(i + 1);
    inet_pton(AF_INET6, text.c_str(), f.ipv6[i]);
    inet6 += "\n" + I27 + "Inet6: " + text;
  }
  f.ports[1] = port(PVND_ENCAP_ETHERNET, 0, 0, PVND_PORT_FABRIC, 0);
  f.ports[1].bytes_fabric.set(3);
  f.ports[1].packets_fabric.set(1);
  // The expected string is put together here, so inet6 must be complete by now. The closure refers
  // to f and reads it when check runs.
  const golden full = {"flow with addresses and a fabric port", [&] { pvn_print_flow(&f); },
                       "020000000001-0abbccddeeff  BSSID: 02:00:00:00:00:01 MAC: 0a:bb:cc:dd:ee:ff\n" + I27 +
                           "Inet: 10.1.2.3" + inet6 + "\n" + I27 + "[1] Encap: Ethernet\n" + I31 +
                           "Rx bytes: 0 (0 B)  Rx packets: 0\n" + I31 + "Tx bytes: 0 (0 B)  Tx packets: 0\n" + I31 +
                           "Fab bytes: 3 (3 B)  Fab packets: 1\n"};
  check(full);

  struct pvnd_flow_mib bare = {};
  // Only the ID gets a nonzero byte. The MAC is still expected as zeros, which proves that the
  // printer takes it from its own field and not from the ID.
  bare.fid.bytes[11] = 1;
  const golden empty = {"flow without addresses or ports", [&] { pvn_print_flow(&bare); },
                        "000000000000-000000000001  BSSID: 00:00:00:00:00:00 MAC: 00:00:00:00:00:00\n"};
  check(empty);
}

TEST(PvnPrinters, Limits) {
  // The record is not zeroed first; setting rate, burst and volume gives a value to each of the
  // fields that the cases use.
  auto quota = [](u32 rate, u32 burst, u32 volume) {
    struct pvnd_quota q;
    q.rate.set(rate);
    q.burst.set(burst);
    q.volume.set(volume);
    return q;
  };
  // Rates count in powers of 1000 and sizes in powers of 1024: 1500000 is 1.50 Mbps, 65536 is 64.0
  // KiB and 2000 is 1.95 KiB. Each part brings its own trailing space, so the lines end in a space
  // before the newline, except for "unlimited". A burst needs a rate to be shown, also when a
  // volume is set.
  const struct {
    struct pvnd_quota quota;
    const char *expected;
  } cases[] = {
      {quota(1500000, 65536, 0), "Input 1.50 Mbps burst 64.0 KiB \n"},
      {quota(500, 0, 1048576), "Input 500 bps volume 1.00 MiB \n"},
      {quota(0, 1000, 0), "Input unlimited\n"},  // a burst alone is not shown
      {quota(0, 1000, 2000), "Input volume 1.95 KiB \n"},
      {quota(4294967295u, 0, 0), "Input 4.29 Gbps \n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(printed([&] { pvn_print_limits(&c.quota, "Input"); }), c.expected);
}

TEST(PvnPrinters, Mempool) {
  struct mempool_mib pool = {};
  strcpy(pool.memName, "packet pool");
  pool.memObjectSize = 2048;
  pool.memBlockSize = 65536;
  pool.memPoolSize = 131072;
  pool.memPageSize = 4096;
  pool.memHugeSize = 2097152;
  pool.memBlockObjects = 32;
  pool.memTotalObjects = 64;  // not shown
  pool.memUsedObjects = 5;
  pool.memMmapPages = 32;
  pool.memHugePages = 0;
  pool.memMallocBytes = 100;
  EXPECT_EQ(printed([&] { pvn_print_mempool(&pool); }),
            "packet pool {\n"
            "    object size:   2048\n"
            "    block size:    65536\n"
            "    pool size:     131072\n"
            "    page size:     4096\n"
            "    huge size:     2097152\n"
            "    block objects: 32\n"
            "    used objects:  5\n"
            "    mmap pages:    32\n"
            "    huge pages:    0\n"
            "    malloc bytes:  100\n"
            "}\n");
  // A name that fills its field is cut there.
  memset(pool.memName, 'n', sizeof pool.memName);
  // The name has 32 characters and no terminator, and " {" with the newline makes 35. The
  // comparison ends there, because the lines below were checked above.
  EXPECT_EQ(printed([&] { pvn_print_mempool(&pool); }).substr(0, 35), std::string(32, 'n') + " {\n");
}

TEST(PvnFormat, TcpipRecord) {
  struct tcpip_mib record = {};  // the IPv4 block is zero: not shown
  record.ip6.version = 6;
  // Every field gets its own number from 1 to 13, so two swapped fields cannot go unnoticed. The
  // printed order differs from this one: the delivers, numbered 9, are expected in the third line.
  be32 *fields[] = {&record.ip6.in_packets,     &record.ip6.in_octets,      &record.ip6.header_errors,
                    &record.ip6.address_errors, &record.ip6.unknown_protos, &record.ip6.short_packets,
                    &record.ip6.reasm_failures, &record.ip6.in_discards,    &record.ip6.in_delivers,
                    &record.ip6.out_packets,    &record.ip6.out_discards,   &record.ip6.out_delivers,
                    &record.ip6.out_octets};
  u32 value = 1;
  for (be32 *field : fields)
    field->set(value++);
  // The TCP counters lie outside the two IP blocks and are printed once, after them. The largest
  // 32-bit value in the last one checks that it is printed unsigned.
  record.tcp_in_segs.set(100);
  record.tcp_out_segs.set(200);
  record.tcp_passive_opens.set(3);
  record.tcp_in_errors.set(4294967295u);
  EXPECT_EQ(printed([&] { pvn_print_tcpip(&record); }),
            "  IPv6 Input Packets: 1\n"
            "   IPv6 Input Octets: 2\n"
            " IPv6 Input Delivers: 9\n"
            " IPv6 Input Discards: 8\n"
            "  IPv6 Header Errors: 3\n"
            " IPv6 Address Errors: 4\n"
            " IPv6 Unknown Protos: 5\n"
            "  IPv6 Short Packets: 6\n"
            " IPv6 Reasm Failures: 7\n"
            " IPv6 Output Packets: 10\n"
            "  IPv6 Output Octets: 13\n"
            "IPv6 Output Delivers: 12\n"
            "IPv6 Output Discards: 11\n"
            "  TCP Input Segments: 100\n"
            " TCP Output Segments: 200\n"
            "   TCP Passive Opens: 3\n"
            "    TCP Input Errors: 4294967295\n");

  // Prints one block by itself. Version 4 is labelled "IP", where version 6 gives "IPv6", and the
  // labels are right-aligned to 20 characters. The first two lines have 24 characters each, hence
  // the 48 below.
  struct tcpip_ip_mib v4 = {};
  v4.version = 4;
  v4.in_packets.set(7);
  std::string text = printed([&] { pvn_print_ip_block(&v4); });
  EXPECT_EQ(text.substr(0, 48), "    IP Input Packets: 7\n     IP Input Octets: 0\n");
  EXPECT_NE(text.find("  IP Output Discards: 0\n"), std::string::npos);
  // A version other than 4 or 6 prints nothing at all; this is also how the zero block of the
  // record above stays hidden.
  v4.version = 5;
  EXPECT_EQ(printed([&] { pvn_print_ip_block(&v4); }), "");
}

TEST(PvnFormat, IpStatistics) {
  struct inet_stats stats = {};
  // In this record 1 stands for IPv4, unlike the tcpip record, which holds the number 4 itself.
  stats.version = 1;
  stats.ifindex.set(if_nametoindex("lo"));
  // 2^33 is 8589934592 and needs more than 32 bits, which checks that the receive counter keeps
  // its full width.
  stats.in_receives.set(u64{1} << 33);
  stats.in_octets.set(2);
  // The eleven 32-bit counters get the values 10 to 20 in this order, so each expected line can be
  // traced back to one field.
  be32 *narrow[] = {&stats.in_errors,    &stats.in_truncated,   &stats.in_reasm_reqds, &stats.in_reasm_oks,
                    &stats.in_reasm_fails, &stats.in_discards,  &stats.out_discards,   &stats.out_frag_reqds,
                    &stats.out_frag_oks, &stats.out_frag_fails, &stats.out_frag_creates};
  u32 value = 10;
  for (be32 *field : narrow)
    field->set(value++);
  stats.in_delivers.set(3);
  stats.out_requests.set(4);
  stats.out_transmits.set(5);
  stats.out_octets.set(6);
  // The printer measures the age of the discontinuity against the global clock_now. The test sets
  // that clock itself to get a fixed age, 3661 seconds or 1 hour, 1 minute and 1 second, and puts
  // the old value back at the end for the tests that follow.
  const struct clock_time saved = clock_now;
  clock_now = {100000, 0};
  stats.discontinuity_time.set(100000 - 3661);
  std::string text = printed([&] { pvn_show_ipstats(&stats); });
  EXPECT_EQ(text,
            "          IP Version: 4\n"
            "           Interface: lo\n"
            "         In Receives: 8589934592\n"
            "           In Octets: 2\n"
            "           In Errors: 10\n"
            "        In Truncated: 11\n"
            "      In Reasm Reqds: 12\n"
            "        In Reasm OKs: 13\n"
            "      In Reasm Fails: 14\n"
            "         In Discards: 15\n"
            "         In Delivers: 3\n"
            "        Out Requests: 4\n"
            "        Out Discards: 16\n"
            "      Out Frag Reqds: 17\n"
            "        Out Frag OKs: 18\n"
            "      Out Frag Fails: 19\n"
            "    Out Frag Creates: 20\n"
            "       Out Transmits: 5\n"
            "          Out Octets: 6\n"
            "  Discontinuity Time: 1 hour, 1 minute and 1 second\n");

  // An age of 57 characters is shown whole, not cut at 47.
  clock_now = {40000000, 0};
  // A year counts as 31449600 seconds, which is 52 weeks, so each term of the sum gives exactly
  // one unit of the text. The clock was moved to 40000000 because the age of 32933106 seconds
  // would not fit below the earlier 100000.
  stats.discontinuity_time.set(40000000 - (31449600 + 2 * 604800 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6));
  text = printed([&] { pvn_show_ipstats(&stats); });
  EXPECT_NE(text.find("  Discontinuity Time: 1 year, 2 weeks, 3 days, 4 hours, 5 minutes and 6 seconds\n"),
            std::string::npos)
      << text;

  // Values that cannot be shown become a dash: an unknown version, interface index 0 and a time of
  // 0. The two first lines have 24 characters each, which gives the 48 compared below.
  stats.version = 7;
  stats.ifindex.set(0);
  stats.discontinuity_time.set(0);
  text = printed([&] { pvn_show_ipstats(&stats); });
  EXPECT_EQ(text.substr(0, 48), "          IP Version: -\n           Interface: -\n");
  EXPECT_NE(text.find("  Discontinuity Time: -\n"), std::string::npos);
  clock_now = saved;
}

TEST(PvnFormat, Durations) {
  // width is the longest text allowed. Given room, all units are spelled out; with less, the
  // smaller units are dropped and the rest is rounded, and the narrow widths switch to letters as
  // in "1h1m1s". Zero seconds at the end are kept, zero units in between are not. If not even one
  // unit fits, the text is empty.
  const struct {
    u32 seconds;
    u32 width;
    const char *expected;
  } cases[] = {
      {0, 58, "0 seconds"},
      {1, 58, "1 second"},
      {60, 58, "1 minute and 0 seconds"},
      {61, 58, "1 minute and 1 second"},
      {3601, 58, "1 hour and 1 second"},  // zero minutes between are left out
      {3661, 58, "1 hour, 1 minute and 1 second"},
      {90061, 58, "1 day, 1 hour, 1 minute and 1 second"},
      {31449600, 58, "1 year and 0 seconds"},
      {3661, 17, "1h1m1s"},
      {3661, 5, "1h1m"},      // the seconds do not fit; rounding keeps 1h1m
      {7170, 5, "2h"},        // 1h59m30s rounds up to 2h; zero minutes left out
      {3661, 18, "1 hour"},   // "1 hour and 1 minute" is 19 characters
      {5400, 18, "2 hours"},  // one and a half hours round up
      {5399, 18, "1 hour"},
      {3661, 1, ""},
      {3661, 0, ""},
  };
  for (const auto &c : cases) {
    char text[80];
    // Fills the buffer with a visible letter, so a result without its terminator shows up in the
    // comparison.
    memset(text, 'x', sizeof text);
    EXPECT_STREQ(duration_format(c.seconds, c.width, text, sizeof text), c.expected)
        << c.seconds << " seconds in " << c.width;
  }
  // The buffer is a limit of its own beside the width: the text is chosen for 58 characters and
  // then cut to the four that fit before the terminator.
  char small[5];
  EXPECT_STREQ(duration_format(3661, 58, small, sizeof small), "1 ho");
  // Every width that holds one unit yields a text that fits it.
  for (u32 width = 3; width < 70; ++width) {
    char text[80];
    duration_format(4294967295u, width, text, sizeof text);
    EXPECT_LE(strlen(text), width) << text;
    EXPECT_GT(strlen(text), 0u);
  }
}

TEST(PvnFormat, DecimalSizes) {
  // Sizes in powers of 1000 with three digits, cut and not rounded: 866700000 is 866 M and 999999
  // stays 999 k. Flag 1 drops the space before the prefix. Without the flag the space remains even
  // when there is no prefix, as in "500 ", so a unit can follow directly.
  const struct {
    u64 value;
    u32 flags;
    const char *expected;
  } cases[] = {
      {54000000, 0, "54.0 M"}, {1500, 0, "1.50 k"},  {866700000, 0, "866 M"},
      {500, 0, "500 "},        {1500, 1, "1.50k"},   {0, 0, "0 "},
      {999999, 0, "999 k"},    {UINT64_MAX, 0, "18.4 E"},
  };
  for (const auto &c : cases) {
    char text[16];
    EXPECT_STREQ(size_format_decimal(c.value, c.flags, text, sizeof text), c.expected) << c.value;
  }
}

TEST(PvnFormat, LogModules) {
  // The mask has one bit, at the module's position in log_modules: libwlanmac is number 4, so 1 <<
  // 4 is 16. The name must match in full and in case. Prefixes, longer words and the empty name
  // give 0, a value no module can have.
  EXPECT_EQ(log_module_mask("libwlanmac"), 16u);
  EXPECT_EQ(log_module_mask("portvaned"), 1u);
  EXPECT_EQ(log_module_mask("libipcsock"), 1u << 17);
  EXPECT_EQ(log_module_mask("LIBWLANMAC"), 0u);
  EXPECT_EQ(log_module_mask("libwlan"), 0u);
  EXPECT_EQ(log_module_mask("libwlanmacs"), 0u);
  EXPECT_EQ(log_module_mask(""), 0u);

  char text[LOG_MODULE_NAMES_SIZE];
  // 0x81 has bits 0 and 7 set, portvaned and libbase. The separator follows each name, the last
  // one too, but is not counted at the end: the text has 18 characters and the result is 17.
  EXPECT_EQ(log_module_names(0x81, ',', text, sizeof text), 17u);
  EXPECT_STREQ(text, "portvaned,libbase,");
  EXPECT_EQ(log_module_names(0, ' ', text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
  // These are bits 18 to 31, above the 18 known modules; they are ignored and do not index past
  // the table.
  EXPECT_EQ(log_module_names(0xfffc0000u, ' ', text, sizeof text), 0u);

  // Every name fits the buffer that the header sizes for them.
  size_t length = log_module_names(LOG_MODULES_ALL, ' ', text, sizeof text);
  EXPECT_EQ(length, strlen(text) - 1);
  EXPECT_EQ(std::string(text, length),
            "portvaned tervalyd pilotd egressd libwlanmac libtervaly libkprog libbase libcipher libaddrcfg "
            "libradiodrv libseclink libswitchcore libnetstack libpktfilter libaaa libnatprobe libipcsock");
  // Takes every name of the table back to its bit, so the two functions agree on the order of the
  // modules.
  for (u32 i = 0; i < MOD_COUNT; ++i)
    EXPECT_EQ(log_module_mask(log_modules[i]), 1u << i);

  // A short buffer is cut and terminated; the length is the whole text's.
  char small[8];
  // As with snprintf, the result can exceed the buffer, which lets a caller notice the cut. Eight
  // bytes hold seven characters and the terminator.
  EXPECT_EQ(log_module_names(0x81, ',', small, sizeof small), 17u);
  EXPECT_STREQ(small, "portvan");
}

}  // namespace

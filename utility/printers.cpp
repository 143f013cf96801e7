/*
 * Formats records of the control protocol as indented text, reading them without changing them and
 * keeping no state between calls. The device, node and flow printers write their own heading and
 * then hand each port record to pvn_print_counters with the indent for its continuation lines; the
 * socket printer writes its counters itself. pvn_print_counters leaves its last line open, so its
 * caller has to end it. Optional lines of sockets, nodes and flows bring their own leading newline
 * and indent, so leaving one out leaves no gap.
 */
#include "utility/printers.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <linux/if_xdp.h>

#include <cstdio>
#include <cstring>

#include "shaper.h"
#include "text.h"
#include "utility/format.h"
#include "xdp/xdp_flow.h"

namespace {

// Continuation indents of the device, socket and node lines, of a node's
// port counters, and of the flow lines and a flow's port counters.
constexpr const char INDENT[] = "            ";
constexpr const char PORT_INDENT[] = "                ";
constexpr const char FLOW_INDENT[] = "                           ";
constexpr const char FLOW_PORT_INDENT[] = "                               ";
// sizeof counts the terminating zero, hence the - 1. The 12 columns are the padded name (10) and
// two spaces; "[0] " adds four, which gives 16 for a node's port lines.
static_assert(sizeof INDENT - 1 == 12 && sizeof PORT_INDENT - 1 == 16);
// The same step of four columns for "[0] " leads from 27 to 31.
static_assert(sizeof FLOW_INDENT - 1 == 27 && sizeof FLOW_PORT_INDENT - 1 == 31);

// A byte count scaled by 1024, without its "B".
struct scaled {
  // The text lives inside the object. A temporary lasts to the end of the full expression, so its
  // text may be passed to printf directly, but the pointer must not be kept beyond that statement.
  char text[8];
  explicit scaled(u64 bytes) { size_format_binary(bytes, 0, text, sizeof text); }
};

// Gives the host value the exact type that %llu expects, whatever type u64 is on the platform.
unsigned long long ull(const be64 &value) { return static_cast<unsigned long long>(value.get()); }

// Used to leave out addresses that are not set; an empty range counts as zero.
bool is_zero(const u8 *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i])
      return false;
  return true;
}

}  // namespace

void pvn_print_mempool(const struct mempool_mib *pool) {
  // The precision stops the read at the size of the field, so a name that fills it needs no
  // terminator.
  printf("%.*s {\n", static_cast<int>(sizeof pool->memName), pool->memName);
  // All values share one type so that a single loop can print them. Braces refuse a narrowing
  // conversion, hence the explicit cast of the huge page size.
  const struct {
    const char *label;
    u32 value;
  } lines[] = {
      {"object size:   ", pool->memObjectSize},
      {"block size:    ", pool->memBlockSize},
      {"pool size:     ", pool->memPoolSize},
      {"page size:     ", pool->memPageSize},
      {"huge size:     ", static_cast<u32>(pool->memHugeSize)},
      {"block objects: ", pool->memBlockObjects},
      {"used objects:  ", pool->memUsedObjects},
      {"mmap pages:    ", pool->memMmapPages},
      {"huge pages:    ", pool->memHugePages},
      {"malloc bytes:  ", pool->memMallocBytes},
  };
  for (const auto &line : lines)
    printf("    %s%zu\n", line.label, static_cast<size_t>(line.value));
  printf("}\n");
}

void pvn_print_counters(const struct pvnd_port_mib *port, const char *prefix) {
  const u8 encap = pvnd_port_encap(*port);
  const u8 ipver = pvnd_port_ipver(*port);
  const u8 proto = pvnd_port_proto(*port);
  // The flags are the low byte of type: 0x0180 gives 0x80.
  const u16 flags = port->type.get() & 0xff;
  const u16 mtu = port->mtu.get();

  printf("Encap: %s", pvnd_encap_name(encap));
  // The IP version is added to the name only for IP encapsulation, and 0 adds nothing.
  if (encap == PVND_ENCAP_IP && ipver != 0)
    printf("v%d", ipver);
  if (proto != 0)
    printf("  Proto: %s", pvnd_proto_name(proto));
  if (mtu != 0)
    printf("  MTU: %u", mtu);
  printf("\n%sRx bytes: %llu (%sB)  Rx packets: %u", prefix, ull(port->bytes_in), scaled(port->bytes_in.get()).text,
         port->packets_in.get());
  // What a device dropped of what it received as malformed, once it has.
  if (port->packets_dropped.get() != 0)
    printf("  Rx dropped: %u", port->packets_dropped.get());
  printf("\n%sTx bytes: %llu (%sB)  Tx packets: %u", prefix, ull(port->bytes_out),
         scaled(port->bytes_out.get()).text, port->packets_out.get());
  // Offload and XDP share one pair of counters, so only the label differs. With both flags set the
  // label is "Off".
  if (flags & (PVND_PORT_OFFLOAD | PVND_PORT_XDP)) {
    const char *label = (flags & PVND_PORT_OFFLOAD) ? "Off" : "XDP";
    printf("\n%s%s bytes: %llu (%sB)  %s packets: %u", prefix, label, ull(port->bytes_offload),
           scaled(port->bytes_offload.get()).text, label, port->packets_offload.get());
  }
  if (flags & PVND_PORT_FABRIC)
    printf("\n%sFab bytes: %llu (%sB)  Fab packets: %u", prefix, ull(port->bytes_fabric),
           scaled(port->bytes_fabric.get()).text, port->packets_fabric.get());
}

void pvn_print_device(const struct pvnd_dev_mib *device) {
  // "dev", ten digits of a 32-bit index and the terminator take 14 bytes, so the name always fits.
  char name[16];
  snprintf(name, sizeof name, "dev%u", device->ifindex.get());
  printf("%-10s  ", name);
  // The line break belongs to the interface name, so without a name the driver follows on the
  // first line.
  if (device->name[0])
    printf("Iface: %.16s\n%s", device->name, INDENT);
  printf("Driver: %.32s  Ver: %.32s\n%s", device->driver, device->version, INDENT);
  printf("Rx queues: %u  Tx queues: %u  Fabric port: %u\n%s", device->rx_queues, device->tx_queues,
         device->fabric_port, INDENT);
  pvn_print_counters(&device->port, INDENT);
  printf("\n");
}

void pvn_print_socket(const struct pvnd_sock_mib *socket) {
  // Pads to 10 columns but reads at most 16 bytes; a name longer than 10 pushes only its own line
  // to the right.
  printf("%-10.16s  ", socket->ifname);
  const union pvnd_sockaddr &addr = socket->addr;
  char text[64];
  switch (addr.sa.sa_family) {
  case AF_PACKET: {
    struct sockaddr_ll ll;
    // The bytes are copied into a variable of the family's own type, so they are not read through
    // a cast pointer.
    memcpy(&ll, addr.bytes, sizeof ll);
    printf("Type: %s", pvn_encap_name(ll.sll_hatype));
    break;
  }
  case AF_INET:
  case AF_INET6: {
    // GRE has no ports, so the formatter is told to leave the port out.
    const u32 flags = socket->proto == PVND_PROTO_GRE ? SOCKADDR_FORMAT_NOPORT : 0;
    printf("Inet: %s  Proto: %s", sockaddr_format(&addr.sa, flags, text, sizeof text), pvnd_proto_name(socket->proto));
    break;
  }
  case AF_XDP: {
    struct sockaddr_xdp xdp;
    memcpy(&xdp, addr.bytes, sizeof xdp);
    printf("Type: XDP  Queue: %u", xdp.sxdp_queue_id);
    break;
  }
  // Any other family adds no address text, but the counters below are still printed.
  default:
    break;
  }
  printf("\n%sRx bytes: %llu (%sB)  Rx packets: %u", INDENT, ull(socket->bytes_in),
         scaled(socket->bytes_in.get()).text, socket->packets_in.get());
  printf("\n%sTx bytes: %llu (%sB)  Tx packets: %u", INDENT, ull(socket->bytes_out),
         scaled(socket->bytes_out.get()).text, socket->packets_out.get());
  printf("\n");
}

void pvn_print_node(const struct pvnd_node_mib *node) {
  char name[24];
  snprintf(name, sizeof name, "node%zu", static_cast<size_t>(node->index.get()));
  printf("%-10s  Type: %s", name, pvnd_type_name(node->type));
  const u8 *b = node->bssid;
  if (!is_zero(b, sizeof node->bssid))
    printf("\n%sBSSID: %02x:%02x:%02x:%02x:%02x:%02x", INDENT, b[0], b[1], b[2], b[3], b[4], b[5]);
  char text[64];
  // Family 0 marks an address that is not set. Both addresses can share the text buffer because
  // each printf is done with it before the next call fills it.
  if (node->inet.sa.sa_family)
    printf("\n%sInet: %s", INDENT, sockaddr_format(&node->inet.sa, 0, text, sizeof text));
  if (node->peer.sa.sa_family)
    printf("\n%sPeer: %s", INDENT, sockaddr_format(&node->peer.sa, 0, text, sizeof text));
  if (node->ifname[0])
    printf("\n%sIface: %.16s", INDENT, node->ifname);
  // What the queues of each shaped direction of a flow may hold.
  if (node->type == PVND_NODE_SHAPER) {
    // A stored 0 means the default limit, which is then shown in its place and marked as such.
    const u32 memory = node->queue_memory.get();
    printf("\n%sQueue memory: %u bytes per direction%s", INDENT, memory ? memory : SHAPER_MEMORY_LIMIT,
           memory ? "" : " (default)");
  }
  for (u32 i = 0; i < PVND_NODE_PORTS; ++i) {
    const struct pvnd_port_mib &port = node->ports[i];
    // Unused ports are skipped but the others keep their slot number, so ports 0 and 2 print as
    // [0] and [2].
    if (pvnd_port_encap(port) == PVND_ENCAP_NONE)
      continue;
    printf("\n%s[%u] ", INDENT, i);
    // With a device, the counters start on a new line at column 16. Without one they follow "[0]
    // ", which ends at the same column.
    if (const u32 ifindex = node->ifindexes[i].get())
      printf("Device: dev%u\n%s", ifindex, PORT_INDENT);
    pvn_print_counters(&port, PORT_INDENT);
  }
  printf("\n");
}

void pvn_print_flow(const struct pvnd_flow_mib *flow) {
  // Both addresses are printed even when they are all zero, unlike the BSSID of a node.
  const u8 *b = flow->bssid;
  const u8 *m = flow->pvnClientMAC;
  printf(PVND_FID_FMT "  BSSID: %02x:%02x:%02x:%02x:%02x:%02x MAC: %02x:%02x:%02x:%02x:%02x:%02x",
         PVND_FID_ARGS(flow->fid), b[0], b[1], b[2], b[3], b[4], b[5], m[0], m[1], m[2], m[3], m[4], m[5]);
  const u8 *v4 = flow->ipv4;
  if (!is_zero(v4, sizeof flow->ipv4))
    printf("\n%sInet: %d.%d.%d.%d", FLOW_INDENT, v4[0], v4[1], v4[2], v4[3]);
  // The count comes from the record, so it is capped at the array size to keep the loop inside
  // ipv6.
  const u32 count = flow->num_ipv6 < PVND_FLOW_IPV6_ADDRS ? flow->num_ipv6 : PVND_FLOW_IPV6_ADDRS;
  for (u32 i = 0; i < count; ++i) {
    // INET6_ADDRSTRLEN has room for the longest IPv6 text, so inet_ntop does not fail for lack of
    // space and %s gets no null.
    char text[INET6_ADDRSTRLEN];
    printf("\n%sInet6: %s", FLOW_INDENT, inet_ntop(AF_INET6, flow->ipv6[i], text, sizeof text));
  }
  for (u32 i = 0; i < PVND_NODE_PORTS; ++i) {
    const struct pvnd_port_mib &port = flow->ports[i];
    if (pvnd_port_encap(port) == PVND_ENCAP_NONE)
      continue;
    printf("\n%s[%u] ", FLOW_INDENT, i);
    pvn_print_counters(&port, FLOW_PORT_INDENT);
  }
  printf("\n");
}

// A zero rate or volume means no such limit, and "unlimited" appears when both are zero. The burst
// is shown only along with a rate, so a record with a burst alone also prints "unlimited".
void pvn_print_limits(const struct pvnd_quota *quota, const char *name) {
  const u32 rate = quota->rate.get();
  const u32 burst = quota->burst.get();
  const u32 volume = quota->volume.get();
  // One buffer serves all three values, which works because each is printed before the next is
  // formatted.
  char text[16];
  printf("%s ", name);
  if (rate) {
    printf("%sbps ", size_format_decimal(rate, 0, text, sizeof text));
    if (burst)
      printf("burst %sB ", size_format_binary(burst, 0, text, sizeof text));
  }
  if (volume)
    printf("volume %sB ", size_format_binary(volume, 0, text, sizeof text));
  if (!rate && !volume)
    printf("unlimited");
  printf("\n");
}

void pvn_print_xdp_key(const u8 *key, const void *value) {
  printf("  [key]: %02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x\n", key[0], key[1], key[2], key[3],
         key[4], key[5], key[6], key[7], key[8], key[9], key[10], key[11]);
  xdp_flow_print(stdout, value);
}

// Returns string literals, never null, so the result can go straight to %s and must not be freed.
const char *pvn_encap_name(u32 link_type) {
  switch (link_type) {
  case ARPHRD_LOOPBACK:
    return "Loopback";
  case ARPHRD_IEEE80211_RADIOTAP:
    return "Radiotap";
  case ARPHRD_ETHER:
    return "Ethernet";
  default:
    return "Unknown";
  }
}

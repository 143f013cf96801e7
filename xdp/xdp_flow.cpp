/*
 * Prints one flow map value as text, swapping network-order fields to host order and resolving the
 * egress device key to an interface name through the pinned device map. A failed lookup costs only
 * the name: the numeric key is still printed.
 */
#include "xdp/xdp_flow.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>

#include "xdp/kprog.h"

namespace {

// The name of the interface behind a device map key, through the pinned
// device map; empty when any step fails.
void device_name(u16 key, char (&name)[IF_NAMESIZE]) {
  name[0] = '\0';
  int fd = kprog_obj_get(XDP_DEVICE_MAP_PIN);
  if (fd < 0)
    return;
  struct kprog_map_info info;
  memset(&info, 0, sizeof info);
  u32 k = key, ifindex = 0;
  // The lookup works through bare pointers, so the map's sizes must first match the 4-byte k and
  // ifindex; a wider value would overrun ifindex.
  if (kprog_obj_get_info(fd, &info, sizeof info) == 0 && info.key_size == 4 && info.value_size == 4 &&
      kprog_map_lookup(fd, &k, &ifindex) == 0 && !if_indextoname(ifindex, name))
    name[0] = '\0';
  close(fd);
}

void print_mac(FILE *stream, const char *label, const u8 *m) {
  fprintf(stream, "%s: %02x:%02x:%02x:%02x:%02x:%02x\n", label, m[0], m[1], m[2], m[3], m[4], m[5]);
}

}  // namespace

void xdp_flow_print(FILE *stream, const void *value) {
  struct xdp_flow flow;
  // The copy lets value have any alignment, but 76 bytes must be readable.
  memcpy(&flow, value, sizeof flow);
  const u16 type = ntohs(flow.type);
  // Both stay empty for type 0 or another EtherType.
  char saddr[INET6_ADDRSTRLEN] = "", daddr[INET6_ADDRSTRLEN] = "";
  if (type == 0x0800 || type == 0x86DD) {
    // AF_INET reads the first 4 address bytes, AF_INET6 all 16.
    const int family = type == 0x0800 ? AF_INET : AF_INET6;
    inet_ntop(family, flow.saddr, saddr, sizeof saddr);
    inet_ntop(family, flow.daddr, daddr, sizeof daddr);
  }
  char name[IF_NAMESIZE];
  device_name(flow.device, name);

  print_mac(stream, "     mac", flow.mac);
  print_mac(stream, "   shost", flow.shost);
  print_mac(stream, "   dhost", flow.dhost);
  fprintf(stream, "    type: %04x\n", type);
  // Host order, unlike the ports, so no ntohs.
  fprintf(stream, "     mtu: %u\n", flow.mtu);
  fprintf(stream, "   sport: %u\n", ntohs(flow.sport));
  fprintf(stream, "   dport: %u\n", ntohs(flow.dport));
  fprintf(stream, "   saddr: %s\n", saddr);
  fprintf(stream, "   daddr: %s\n", daddr);
  fprintf(stream, "  device: %u (%s)\n", flow.device, name);
  fprintf(stream, " options:%s%s\n", (flow.options & XDP_FLOW_FRAGMENT) ? " fragment" : "",
          (flow.options & XDP_FLOW_SEQUENCE) ? " sequence" : "");
  fprintf(stream, " packets: %u\n", flow.packets);
  fprintf(stream, "   input: %u\n", flow.input);
  fprintf(stream, "  output: %u\n", flow.output);
}

// IPv4 packets through the parser, the matcher and the whole engine:
// connection and fragment tracking, NAT with the ICMP errors that quote
// translated datagrams, the MSS clamp and the host tests.
#include "fuzz/filter_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzzfw::Engine engine;
  if (size == 0 || size > 65535)
    return 0;
  // Keep the version nibble at 4 so that the input reaches the IPv4 code.
  u8 copy[16000];
  const size_t n = size < sizeof copy ? size : sizeof copy;
  memcpy(copy, data, n);
  copy[0] = static_cast<u8>(0x40 | (copy[0] & 0x0f));

  struct packet *p = engine.packet(copy, n);
  if (!p)
    return 0;
  if (u8 *ip = ipfw_parse_ip4(p)) {
    const struct ipfw_pktinfo *info = ipfw_pktinfo_of(p);
    // Everything the parser hands out lies inside the data.
    if (ip != p->data || (info->l4 && (info->l4 < p->data || info->l4 + info->l4len > p->data + n)))
      __builtin_trap();
    struct ipfw_embedded emb;
    if (ipfw_icmp_error(info, 0, &emb) && (emb.l3 + emb.l3len > p->data + n))
      __builtin_trap();
  }
  packet_free(p);
  engine.run(copy, n);
  return 0;
}

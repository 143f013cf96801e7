// IPv6 packets through the extension-header walker, the parser, the
// matcher and the whole engine, NPTv6 and ICMPv6 errors included.
#include "fuzz/filter_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzzfw::Engine engine;
  if (size == 0 || size > 65535)
    return 0;
  u8 copy[16000];
  const size_t n = size < sizeof copy ? size : sizeof copy;
  memcpy(copy, data, n);
  copy[0] = static_cast<u8>(0x60 | (copy[0] & 0x0f));

  // The walker alone, over every length of the data.
  u32 offset;
  u8 next;
  u16 word;
  u32 id;
  const int off = ipfw_ip6_exthdr_skip(copy, static_cast<u32>(n), &offset, &next, &word, &id);
  if (off >= 0 && (static_cast<size_t>(off) > n || offset != static_cast<u32>(off)))
    __builtin_trap();

  struct packet *p = engine.packet(copy, n);
  if (!p)
    return 0;
  if (ipfw_parse_ip6(p)) {
    const struct ipfw_pktinfo *info = ipfw_pktinfo_of(p);
    if (info->l4 && (info->l4 < p->data || info->l4 + info->l4len > p->data + n))
      __builtin_trap();
  }
  packet_free(p);
  engine.run(copy, n);
  return 0;
}

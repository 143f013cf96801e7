// DNS messages through the question reader and the DNS tests of rules,
// over UDP and over TCP with the length prefix.
#include "fuzz/filter_fuzz.h"

namespace {

// An IPv4 header and a UDP or TCP header in front of a payload.
size_t wrap(u8 *out, const u8 *payload, size_t size, bool tcp, u16 dport) {
  const size_t l4 = tcp ? 20 : 8;
  const size_t total = 20 + l4 + size;
  memset(out, 0, 20 + l4);
  out[0] = 0x45;
  out[2] = static_cast<u8>(total >> 8);
  out[3] = static_cast<u8>(total);
  out[9] = tcp ? 6 : 17;
  out[12] = 10;
  out[15] = 1;
  out[16] = 192;
  out[19] = 1;
  out[20] = 0x9c;
  out[22] = static_cast<u8>(dport >> 8);
  out[23] = static_cast<u8>(dport);
  if (tcp) {
    out[32] = 5 << 4;
    out[33] = 0x18;
  } else {
    out[24] = static_cast<u8>((8 + size) >> 8);
    out[25] = static_cast<u8>(8 + size);
  }
  memcpy(out + 20 + l4, payload, size);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzzfw::Engine engine;
  if (size > 8000)
    return 0;
  // The reader with buffers of several sizes: always terminated, never
  // longer than it says.
  for (u32 room : {0u, 1u, 7u, 254u}) {
    char name[254];
    memset(name, 'X', sizeof name);
    u16 qtype;
    const int n = dns_question(data, static_cast<u32>(size), &qtype, name, room);
    if (room && (memchr(name, 0, room) == nullptr || (n >= 0 && strlen(name) > static_cast<size_t>(n))))
      __builtin_trap();
  }
  static struct hostset *names = [] {
    struct hostset *s = hostset_new();
    hostset_add(s, ".shop.test");
    return s;
  }();
  fuzzfw::Rule rule(IPFW_ACTION_PERMIT, false, 0);
  rule.opt(IPFW_OPT_DNS);
  rule.r.dnsflags[0].set(IPFW_DNS_QNAME);
  ipfw_match_dns(&rule.r, names, data, static_cast<u32>(size));

  // Over UDP and TCP, through the engine.
  u8 packet[8100];
  engine.run(packet, wrap(packet, data, size, false, 53));
  u8 prefixed[8002];
  prefixed[0] = static_cast<u8>(size >> 8);
  prefixed[1] = static_cast<u8>(size);
  memcpy(prefixed + 2, data, size);
  engine.run(packet, wrap(packet, prefixed, size + 2, true, 53));
  return 0;
}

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

// Whether the question names a host below shop.test as a resolver reads
// it: label by label from the raw message, every label of host-name bytes.
// Written apart from the reader, so that the two cannot share a fault.
bool resolver_below_shop_test(const u8 *m, size_t size) {
  if (size < 12 || m[4] != 0 || m[5] != 1)
    return false;
  const u8 *labels[128];
  u8 lengths[128];
  size_t count = 0;
  for (size_t at = 12; at < size && m[at] != 0;) {
    const u8 n = m[at];
    if (n > 63 || at + 1 + n > size || count == 128)
      return false;
    for (u8 i = 0; i < n; ++i) {
      const u8 c = m[at + 1 + i] | 0x20;
      if (!((c >= 'a' && c <= 'z') || (m[at + 1 + i] >= '0' && m[at + 1 + i] <= '9') || m[at + 1 + i] == '-' ||
            m[at + 1 + i] == '_'))
        return false;
    }
    labels[count] = m + at + 1;
    lengths[count++] = n;
    at += 1 + n;
  }
  auto is = [&](size_t i, const char *word) {
    if (lengths[i] != strlen(word))
      return false;
    for (size_t k = 0; k < lengths[i]; ++k)
      if ((labels[i][k] | 0x20) != word[k])
        return false;
    return true;
  };
  return count >= 3 && is(count - 2, "shop") && is(count - 1, "test");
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
    // A name it gives holds no NUL: a name that fits is all there.
    if (n >= 0 && static_cast<u32>(n) < room && strlen(name) != static_cast<size_t>(n))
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
  // The list lets a question through only when the resolver would resolve
  // a name on it.
  if (ipfw_match_dns(&rule.r, names, data, static_cast<u32>(size)) == 1 && !resolver_below_shop_test(data, size))
    __builtin_trap();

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

// TLS records through the ClientHello reader and the server-name tests of
// rules.
#include "fuzz/filter_fuzz.h"

namespace {

size_t wrap_tcp(u8 *out, const u8 *payload, size_t size, u16 dport) {
  const size_t total = 40 + size;
  memset(out, 0, 40);
  out[0] = 0x45;
  out[2] = static_cast<u8>(total >> 8);
  out[3] = static_cast<u8>(total);
  out[9] = 6;
  out[12] = 10;
  out[15] = 1;
  out[16] = 192;
  out[19] = 1;
  out[20] = 0x9c;
  out[22] = static_cast<u8>(dport >> 8);
  out[23] = static_cast<u8>(dport);
  out[32] = 5 << 4;
  out[33] = 0x18;
  memcpy(out + 40, payload, size);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzzfw::Engine engine;
  if (size > 8000)
    return 0;
  for (u32 room : {1u, 16u, 254u}) {
    char name[254];
    memset(name, 'X', sizeof name);
    const int n = tls_server_name(data, static_cast<u32>(size), name, room);
    if (memchr(name, 0, room) == nullptr || (n >= 0 && strlen(name) > static_cast<size_t>(n)))
      __builtin_trap();
    // A name it gives holds no NUL: as much of it as fits is there.
    if (n >= 0 && strlen(name) != (static_cast<u32>(n) < room - 1 ? static_cast<u32>(n) : room - 1))
      __builtin_trap();
  }
  u8 packet[8100];
  engine.run(packet, wrap_tcp(packet, data, size, 443));
  return 0;
}

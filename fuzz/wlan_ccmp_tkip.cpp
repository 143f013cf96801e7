// Received 802.11 frames through installed CCMP and TKIP cipher objects with
// real keys, laid out in packet fragments as the receive chain hands them
// over: the chain's own length checks come first, as in the high MAC, and
// everything after them must be refused or accepted without a fault. A
// round-trip mode protects the input as a plaintext frame first and requires
// that it comes back unchanged.
//
// Input: byte 0 the mode (bits 0-1: 0 CCMP, 1 CCMP with SPP A-MSDUs, 2 and
// 3 TKIP; bit 2: round trip; bits 3-4: number of further fragments), then
// one size byte for each further fragment, then the frame; the first
// fragment takes what the further ones leave.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "mempool.h"
#include "packet.h"
#include "wlan/ccmp.h"
#include "wlan/cipher.h"
#include "wlan/tkip.h"

namespace {

// The CCMP key of the IEEE 802.11 test vector, so that its MPDU is a valid
// seed; a TKIP key of temporal key and both Michael keys.
const u8 ccmp_key[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                         0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
const u8 tkip_key[32] = {0x6f, 0x2a, 0x91, 0xc4, 0xd0, 0x3b, 0x5e, 0x77, 0x88, 0xaa, 0x1c,
                         0x02, 0xf4, 0xe9, 0xb6, 0xd3, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f,
                         0x60, 0x71, 0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8};

constexpr size_t MAX_FRAME = 3000;

// The refusals' log lines are formatted and thrown away.
void log_discard(int, const char *, int, const char *format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
}

struct mempool *fuzz_pool() {
  static struct mempool *pool = [] {
    log_output = log_discard;
    log_config.level = 1;
    log_config.modules = LOG_MODULES_ALL;
    const struct packet_pool_config config = {4096, 32, 32, 64, 0, 0};
    return packet_pool_new(&config);
  }();
  return pool;
}

// The header length the receive chain would have checked for.
size_t frame_hdrlen(const u8 *f) { return (f[0] & 0x8c) == 0x88 ? 26 : 24; }

struct packet *lay_out(const u8 *frame, size_t size, const size_t *further, size_t count) {
  size_t rest = 0;
  for (size_t i = 0; i < count; i++)
    rest += further[i];
  if (rest > size)
    return nullptr;
  size_t head = size - rest;
  struct packet *p = packet_alloc(fuzz_pool(), static_cast<u32>(head));
  if (!p)
    return nullptr;
  memcpy(p->data, frame, head);
  size_t at = head;
  for (size_t i = 0; i < count; i++) {
    struct packet *q = packet_alloc(fuzz_pool(), static_cast<u32>(further[i]));
    if (!q || packet_append(p, q) != 0) {
      packet_free(q);
      packet_free(p);
      return nullptr;
    }
    memcpy(q->data, frame + at, further[i]);
    at += further[i];
  }
  return p;
}

bool same(const struct packet *p, const u8 *bytes, size_t size) {
  if (p->length != size)
    return false;
  size_t at = 0;
  packet_foreach_fragment(f, p) {
    if (memcmp(f->data, bytes + at, packet_fragsize(f)) != 0)
      return false;
    at += packet_fragsize(f);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  unsigned mode = data[0];
  bool tkip = mode & 2, spp = mode & 1, round_trip = mode & 4;
  size_t count = (mode >> 3) & 3;
  if (size < 1 + count)
    return 0;
  size_t further[3];
  for (size_t i = 0; i < count; i++)
    further[i] = data[1 + i];
  const u8 *frame = data + 1 + count;
  size_t frame_size = size - 1 - count;
  if (frame_size < 24 || frame_size > MAX_FRAME)
    return 0;

  // Fresh objects for every input, so that runs repeat exactly.
  struct dot11_cipher rx, tx;
  u32 suite = tkip ? DOT11_SUITE_TKIP : DOT11_SUITE_CCMP;
  const u8 *key = tkip ? tkip_key : ccmp_key;
  size_t key_size = tkip ? sizeof(tkip_key) : sizeof(ccmp_key);
  if (dot11_cipher_init(&rx, key, key_size, 0, suite, spp) != 0 ||
      dot11_cipher_init(&tx, key, key_size, 0, suite, spp) != 0)
    abort();

  struct packet *p = lay_out(frame, frame_size, further, count);
  if (!p)
    return 0;
  size_t hdrlen = frame_hdrlen(frame);
  if (packet_headsize(p) < hdrlen) {
    packet_free(p);
    return 0;
  }

  if (round_trip) {
    tx.tx_seq = 1 + (frame[2] | frame[3] << 8 | static_cast<u64>(frame[22]) << 40);
    if ((tkip && dot11_tkip_enmic(&tx, p) != 0) || dot11_cipher_encrypt(&tx, p) != 0)
      abort();
    if (dot11_cipher_decrypt(&rx, p) != 0 || (tkip && dot11_tkip_demic(&rx, p) != 0))
      abort();
    if (!same(p, frame, frame_size))
      abort();
  } else if (packet_headsize(p) >= hdrlen + rx.header_size && packet_tailsize(p) >= rx.trailer_size &&
             p->length >= hdrlen + rx.header_size + rx.trailer_size) {
    // What the receive chain checks before the MPDU step, then before the
    // MSDU step.
    int rc = dot11_cipher_decrypt(&rx, p);
    if (rc == 0 && tkip && packet_tailsize(p) >= rx.mic_size && p->length >= hdrlen + rx.mic_size)
      dot11_tkip_demic(&rx, p);
  }
  packet_free(p);
  dot11_cipher_free(&rx);
  dot11_cipher_free(&tx);
  return 0;
}

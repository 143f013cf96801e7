/*
 * Rewrites lengths and checksums in place, from the outside in. The IP length comes first, then
 * the IPv4 header checksum that covers it, then UDP over a pseudo header built from the addresses.
 * The datagram is taken to run to the end of the vector, so bytes behind it become part of it.
 */
#include "fuzz/common/repair.h"

#include <netinet/in.h>

#include "inet.h"

namespace pvfuzz {

namespace {

u32 sum(const u8 *p, size_t n, u32 initial = 0) { return inet_csum(initial, p, static_cast<u32>(n)); }

void repair_udp(u8 *udp, size_t length, u32 pseudo) {
  if (length < 8 || length > 0xffff)
    return;
  inet_store16(udp + 4, static_cast<u16>(length));
  // The old checksum must not be counted in the new one.
  inet_store16(udp + 6, 0);
  u16 c = static_cast<u16>(~sum(udp, length, pseudo));
  inet_store16(udp + 6, c == 0 ? 0xffff : c);
}

}  // namespace

void repair_ip(std::vector<u8> &bytes, size_t offset, bool udp) {
  if (offset >= bytes.size())
    return;
  u8 *h = bytes.data() + offset;
  size_t length = bytes.size() - offset;
  if (length > 0xffff)
    return;
  if (length >= 20 && h[0] >> 4 == 4) {
    size_t ihl = (h[0] & 0x0fu) * 4u;
    if (ihl < 20 || ihl > length)
      return;
    inet_store16(h + 2, static_cast<u16>(length));
    inet_ip_set_checksum(h, static_cast<u32>(ihl));
    // True only for an unfragmented datagram: a fragment lacks part of the data that the UDP
    // checksum covers.
    bool first = (inet_load16(h + 6) & 0x1fff) == 0 && !(inet_load16(h + 6) & 0x2000);
    if (udp && first && h[9] == IPPROTO_UDP) {
      u8 pseudo[12] = {};
      for (int i = 0; i < 8; i++)
        pseudo[i] = h[12 + i];
      pseudo[9] = IPPROTO_UDP;
      inet_store16(pseudo + 10, static_cast<u16>(length - ihl));
      repair_udp(h + ihl, length - ihl, sum(pseudo, sizeof pseudo));
    }
  } else if (length >= 40 && h[0] >> 4 == 6) {
    inet_store16(h + 4, static_cast<u16>(length - 40));
    if (udp && h[6] == IPPROTO_UDP) {
      u8 pseudo[40] = {};
      for (int i = 0; i < 32; i++)
        pseudo[i] = h[8 + i];
      inet_store32(pseudo + 32, static_cast<u32>(length - 40));
      pseudo[39] = IPPROTO_UDP;
      repair_udp(h + 40, length - 40, sum(pseudo, sizeof pseudo));
    }
  }
}

}  // namespace pvfuzz

// The captive-portal redirector's input handling. The first byte chooses:
// even, request text through http_parse_request and urlencode (the next two
// bytes give the buffer's capacity, the rest is the text); odd, an IP
// packet through redirect_input (bit 1: make its IPv4 header and TCP
// checksums right first; bit 3: a flow MTU is known). A parsed URL must
// start with "http://" and fit its buffer; an encoding must use only
// unreserved bytes and %XX; an answer must be a well-formed IP packet with a
// valid TCP checksum, and a SYN+ACK's MSS must fit the MTU and the buffer; a
// packet that got no answer must be the request again once its front and
// length are put back.
#include <algorithm>
#include <cstring>
#include <vector>

#include "clock.h"
#include "filter/redirect.h"
#include "inet.h"
#include "log.h"
#include "packet.h"

namespace {

void fail(const char *what) {
  fprintf(stderr, "filter_portal: %s\n", what);
  __builtin_trap();
}

constexpr char HEX[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void text_case(const u8 *data, size_t size) {
  if (size < 2)
    return;
  const u32 capacity = 1 + (static_cast<u32>(data[0]) << 8 | data[1]) % 4096;
  data += 2;
  size -= 2;
  std::vector<char> buffer(capacity + 1, '\x7f');
  const size_t n = size < capacity ? size : capacity - 1;
  memcpy(buffer.data(), data, n);
  buffer[n] = '\0';
  const std::vector<char> before(buffer);
  const int version = http_parse_request(buffer.data(), capacity, "[2001:db8::1]:8080");
  if (buffer[capacity] != '\x7f')
    fail("wrote past the capacity");
  const size_t length = strnlen(buffer.data(), capacity);
  if (length == capacity)
    fail("no NUL within the capacity");
  if (version < 0 && memcmp(before.data(), buffer.data(), n + 1) != 0)
    fail("refused request changed");
  if (version >= 0 && length > 0 && strncmp(buffer.data(), "http://", 7) != 0)
    fail("URL without scheme");
  const u32 encoded = urlencode(buffer.data(), capacity);
  if (buffer[capacity] != '\x7f')
    fail("encoding wrote past the capacity");
  if (encoded + 1 <= capacity) {
    if (strlen(buffer.data()) != encoded)
      fail("encoded length");
    for (u32 i = 0; i < encoded; ++i) {
      const unsigned char c = static_cast<unsigned char>(buffer[i]);
      if (c == '%') {
        if (i + 2 >= encoded || !strchr(HEX, buffer[i + 1]) || !strchr(HEX, buffer[i + 2]))
          fail("bad escape");
        i += 2;
      } else if (!unreserved(c)) {
        fail("reserved byte left");
      }
    }
  }
}

// The IPv4 header checksum and the TCP checksum of an IPv4 packet.
void repair(std::vector<u8> &p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || (p[0] & 0x0f) != 5)
    return;
  inet_store16(p.data() + 2, static_cast<u16>(p.size()));
  p[9] = 6;
  inet_ip_set_checksum(p.data(), 20);
  u8 pseudo[12];
  memcpy(pseudo, p.data() + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = 6;
  inet_store16(pseudo + 10, static_cast<u16>(p.size() - 20));
  inet_store16(p.data() + 36, 0);
  const u32 sum = inet_csum(inet_csum(0, pseudo, 12), p.data() + 20, static_cast<u32>(p.size() - 20));
  inet_store16(p.data() + 36, static_cast<u16>(~sum));
}

// A SYN+ACK offers at most one MSS option, which fits the MTU given (or the
// buffer of 2048 bytes with 64 of headroom) and a window of two segments;
// every other answer carries no option.
void check_options(const u8 *tcp, u32 mtu, bool v6) {
  const u32 doff = (tcp[12] >> 4) * 4u;
  if (doff == 20)
    return;
  if (doff != 24 || (tcp[13] & 0x12) != 0x12 || tcp[20] != 2 || tcp[21] != 4)
    fail("answer's options");
  const u32 mss = inet_load16(tcp + 22), headers = v6 ? 60 : 40;
  if (mss + headers > (mtu ? mtu : 2048 - 64) || inet_load16(tcp + 14) < std::min(2 * mss, 0xffffu))
    fail("MSS offered does not fit");
}

void check_answer(const struct packet *packet, u32 mtu) {
  const u8 *ip = packet->data;
  const u32 length = packet->length;
  const bool v6 = (ip[0] >> 4) == 6;
  const u32 hlen = v6 ? 40 : 20;
  if (length < hlen + 20 || packet_headsize(packet) != length)
    fail("short answer");
  if (v6 ? inet_load16(ip + 4) + 40u != length : inet_load16(ip + 2) != length || !inet_ip_checksum_ok(ip, 20))
    fail("answer's IP header");
  u8 pseudo[40] = {};
  const u32 asize = v6 ? 16 : 4;
  memcpy(pseudo, ip + (v6 ? 8 : 12), 2 * asize);
  u32 n = 2 * asize;
  if (v6) {
    inet_store32(pseudo + n, length - hlen);
    inet_store32(pseudo + n + 4, 6);
    n += 8;
  } else {
    pseudo[n + 1] = 6;
    inet_store16(pseudo + n + 2, static_cast<u16>(length - hlen));
    n += 4;
  }
  if (inet_csum(inet_csum(0, pseudo, n), ip + hlen, length - hlen) != 0xffff)
    fail("answer's TCP checksum");
  if (length - hlen - 20 > REDIRECT_ANSWER_MAX + 4096)
    fail("answer too long");
  check_options(ip + hlen, mtu, v6);
}

void packet_case(u8 flags, const u8 *data, size_t size) {
  static struct mempool *pool = [] {
    struct packet_pool_config config = {2048, 64, 16, 64, 0, 0};
    return packet_pool_new(&config);
  }();
  static struct redirect *redirect = redirect_create(nullptr);
  static struct rule_impl *rule = redirect_rule_add(redirect, flags & 4 ? "http://portal.test/?a=b" : "http://p/");
  if (size > 1900)
    return;
  std::vector<u8> bytes(data, data + size);
  if (flags & 2)
    repair(bytes);
  // Every input a second later: the rate limit does not hide the parser.
  clock_now.sec += 1;
  struct packet *packet = packet_alloc_copy(pool, bytes.data(), static_cast<u32>(bytes.size()));
  if (!packet)
    return;
  const u8 *front = packet->data;
  const u32 length = packet->length;
  // Bit 3: a flow MTU of 1400 is known.
  const u32 mtu = flags & 8 ? 1400 : 0;
  if (redirect_input(rule, packet, mtu) == 0) {
    check_answer(packet, mtu);
  } else if (packet->fragcount == 1) {
    packet_push(packet, static_cast<size_t>(packet->data - front));
    if (packet->length < length)
      packet_put(packet, length - packet->length);
    else
      packet_trim(packet, packet->length - length);
    if (packet->length != length || (length && memcmp(packet->data, bytes.data(), length) != 0))
      fail("refused packet not restored");
  }
  packet_free(packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    clock_now.sec = 1000;
    log_config.level = -3;
    return true;
  }();
  (void)ready;
  if (size < 1)
    return 0;
  if (data[0] & 1)
    packet_case(data[0], data + 1, size - 1);
  else
    text_case(data + 1, size - 1);
  return 0;
}

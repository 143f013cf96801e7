// Management and Null frame builders.
#include "wlan/mgmt.h"

#include <cstring>

#include "wlan/frame.h"
#include "wlan/ie.h"
#include "wlan/tkip.h"

namespace {

// Each builder lays out its header and fixed fields in a zeroed local array, so a field it does
// not write goes out as zero, and passes that array to build, the one function here that changes
// the packet. build sizes the element list, grows the packet, copies both parts and turns the
// resulting length into the return value. The comparison at the end works on finished frames and
// shares no state with the builders.
constexpr u8 BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Grow the frame by min(size, tailroom), zeroing the new bytes, copy the
// fixed part (header included) when it fits and the elements behind it.
int build(struct packet *frame, const u8 *fixed, size_t fixed_size, const u8 *const *elements, size_t count,
          bool priority) {
  size_t ies = count ? dot11_ie_copy_list(nullptr, 0, elements, count) : 0;
  size_t size = fixed_size + ies;
  size_t space = packet_tailroom(frame);
  // With 36 fixed bytes, 10 bytes of elements and a tailroom of 40, grow is 40: the fixed part
  // fits, 4 bytes are left for elements, and an empty packet returns 40 - 46 = -6.
  size_t grow = space < size ? space : size;
  if (packet_put(frame, grow) < 0)
    return -1;
  // packet_put has already counted the new bytes in _fragsize, so stepping back by grow from the
  // end of the last buffer finds where they start.
  u8 *out = packet_last(frame)->data + (packet_last(frame)->_fragsize - grow);
  memset(out, 0, grow);
  // A partial header is never written: with less room than the fixed part, the new bytes stay zero
  // and the result is negative for an empty packet.
  if (grow >= fixed_size) {
    memcpy(out, fixed, fixed_size);
    if (ies)
      dot11_ie_copy_list(out + fixed_size, grow - fixed_size, elements, count);
  }
  if (priority)
    packet_set_priority(frame, 7);
  return static_cast<int>(frame->length) - static_cast<int>(size);
}

const u8 *addr(const void *record) { return static_cast<const u8 *>(record); }

}  // namespace

int dot11_make_beacon(struct packet *frame, const void *bss, u16 capability, u16 beacon_interval,
                      const u8 *const *elements, size_t count) {
  u8 fixed[DOT11_BEACON_FIXED] = {};
  dot11_make_header(fixed, addr(bss), BROADCAST, DOT11_BEACON, false);
  // Bytes 24 to 31, between the header and the interval, are the timestamp and keep the zeros of
  // the initializer.
  dot11_put_le16(fixed + 32, beacon_interval);
  dot11_put_le16(fixed + 34, capability);
  return build(frame, fixed, sizeof fixed, elements, count, true);
}

int dot11_make_probe_resp(struct packet *frame, const void *bss, const void *sta, u16 capability,
                          u16 beacon_interval, const u8 *const *elements, size_t count) {
  u8 fixed[DOT11_BEACON_FIXED] = {};
  dot11_make_header(fixed, addr(bss), addr(sta), DOT11_PROBE_RESP, false);
  dot11_put_le16(fixed + 32, beacon_interval);
  dot11_put_le16(fixed + 34, capability);
  return build(frame, fixed, sizeof fixed, elements, count, true);
}

int dot11_make_auth(struct packet *frame, const void *bss, const void *sta, bool from_station, u16 algorithm,
                    u16 transaction, u16 status, const u8 *const *elements, size_t count) {
  u8 fixed[DOT11_AUTH_FIXED] = {};
  dot11_make_header(fixed, addr(bss), addr(sta), DOT11_AUTH, from_station);
  dot11_put_le16(fixed + 24, algorithm);
  dot11_put_le16(fixed + 26, transaction);
  dot11_put_le16(fixed + 28, status);
  return build(frame, fixed, sizeof fixed, elements, count, true);
}

int dot11_make_assoc_resp(struct packet *frame, const void *bss, const void *sta, unsigned subtype, u16 capability,
                          u16 status, const u8 *const *elements, size_t count) {
  u8 fixed[DOT11_ASSOC_RESP_FIXED] = {};
  dot11_make_header(fixed, addr(bss), addr(sta), subtype, false);
  dot11_put_le16(fixed + 24, capability);
  dot11_put_le16(fixed + 26, status);
  return build(frame, fixed, sizeof fixed, elements, count, true);
}

int dot11_make_disassoc(struct packet *frame, const void *bss, const void *sta, bool from_station, u16 reason) {
  u8 fixed[DOT11_REASON_FIXED] = {};
  dot11_make_header(fixed, addr(bss), addr(sta), DOT11_DISASSOC, from_station);
  dot11_put_le16(fixed + 24, reason);
  return build(frame, fixed, sizeof fixed, nullptr, 0, true);
}

int dot11_make_deauth(struct packet *frame, const void *bss, const void *sta, bool from_station, u16 reason) {
  u8 fixed[DOT11_REASON_FIXED] = {};
  dot11_make_header(fixed, addr(bss), addr(sta), DOT11_DEAUTH, from_station);
  dot11_put_le16(fixed + 24, reason);
  return build(frame, fixed, sizeof fixed, nullptr, 0, true);
}

int dot11_make_nullfunc(struct packet *frame, const u8 *bssid, const u8 *sta, bool from_station, u16 sequence) {
  u8 fixed[DOT11_NULLFUNC_SIZE] = {};
  u16 fc = DOT11_FC_TYPE_DATA | (4u << DOT11_FC_SUBTYPE_SHIFT) | (from_station ? DOT11_FC_TODS : DOT11_FC_FROMDS);
  dot11_put_le16(fixed, fc);
  // The first address is the receiver and the second the transmitter, so the two swap with the
  // direction, while the third is the BSSID both ways.
  memcpy(fixed + 4, from_station ? bssid : sta, 6);
  memcpy(fixed + 10, from_station ? sta : bssid, 6);
  memcpy(fixed + 16, bssid, 6);
  // The low four bits are the fragment number, left at 0; the cast drops sequence bits above the
  // twelfth, so 0x1005 is sent as 0x0050.
  dot11_put_le16(fixed + 22, static_cast<u16>(sequence << 4));
  return build(frame, fixed, sizeof fixed, nullptr, 0, false);
}

int dot11_frame_compare(const struct packet *a, const struct packet *b) {
  int d = static_cast<int>(a->length) - static_cast<int>(b->length);
  if (d != 0)
    return d;
  // The direct byte comparisons below need both frames whole in their first buffer. The lengths
  // are equal by now, so testing one against the header size covers both.
  if (a->length < DOT11_MGMT_HDRLEN || packet_headsize(a) < a->length || packet_headsize(b) < b->length)
    return packet_compare(a, b);
  const u8 *x = a->data, *y = b->data;
  int fa = x[0] * 256 + (x[1] & ~0x08), fb = y[0] * 256 + (y[1] & ~0x08);
  if (fa != fb)
    return fa - fb;
  // The 18 bytes from offset 4 are the three addresses; starting there skips the duration at 2,
  // and stopping at 22 skips the sequence control.
  if ((d = memcmp(x + 4, y + 4, 18)) != 0)
    return d;
  return memcmp(x + 24, y + 24, a->length - 24);
}

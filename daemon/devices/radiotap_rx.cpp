// The Radiotap device's data path: the kernel receive filter, the monitor
// read callback, the receive chain (header checks, FCS, frame types, the
// hand-off to the flow of the frame's BSS and station) and the transmit
// chain.
#include <linux/filter.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "packet.h"
#include "text.h"
#include "daemon/control/control.h"
#include "daemon/control/notify.h"
#include "daemon/core/node.h"
#include "daemon/core/table.h"
#include "daemon/devices/radiotap.h"
#include "wlan/dot11.h"
#include "wlan/frame.h"
#include "wlan/radiotap.h"

const struct pvnd_radiotap_counter pvnd_radiotap_counters[PVND_RADIOTAP_DROPS] = {
    {"short", &pvnd_radiotap_drops::short_frames},
    {"bad version", &pvnd_radiotap_drops::bad_version},
    {"bad FCS", &pvnd_radiotap_drops::bad_fcs},
    {"transmit reports", &pvnd_radiotap_drops::tx_reports},
    {"foreign Null", &pvnd_radiotap_drops::foreign_null},
    {"beacons", &pvnd_radiotap_drops::beacons},
    {"no port", &pvnd_radiotap_drops::no_port},
};

namespace {

// Radiotap header: version, pad, 16-bit length, present words.
constexpr u32 RT_HEADER = 8;
constexpr u8 RT_FLAG_FCS = 0x10;      // the frame ends with its 4-byte FCS
constexpr u8 RT_FLAG_BAD_FCS = 0x40;  // the FCS check failed
constexpr u32 FCS_SIZE = 4;
// Bytes of an 802.11 header up to and including address 1, and address 2.
constexpr u32 DOT11_A1_END = 10;
constexpr u32 DOT11_A2_END = 16;

constexpr struct sock_filter stmt(u16 code, u32 k) { return {code, 0, 0, k}; }
constexpr struct sock_filter jump(u16 code, u32 k, u32 self, u32 yes, u32 no) {
  return {code, static_cast<u8>(yes - self - 1), static_cast<u8>(no - self - 1), k};
}

u32 be32_of(const u8 *b) { return static_cast<u32>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; }

// Offset of the Flags field within a header of length rtlen, or 0 when the
// header has none (also when its present words run past the header).
u32 flags_offset(const u8 *rt, u32 rtlen) {
  u32 present = dot11_le32(rt + 4);
  if (!(present & (1u << RADIOTAP_FLAGS)))
    return 0;
  u32 offset = RT_HEADER;
  for (u32 word = present; word & (1u << RADIOTAP_EXT);) {
    if (offset + 4 > rtlen)
      return 0;
    word = dot11_le32(rt + offset);
    offset += 4;
  }
  if (present & (1u << RADIOTAP_TSFT))
    offset = ((offset + 7) & ~7u) + 8;
  return offset < rtlen ? offset : 0;
}

void drop_short(struct pvnd_radiotap_dev *rdev, const struct packet *frame) {
  rdev->drops.short_frames++;
  log_always(MOD_PORTVANED, "%s: Discarding short Radiotap frame %u bytes", rdev->dev.mib.name,
             static_cast<unsigned>(frame->length));
}

// The port of the flow's node bound to the device, or -1.
int device_port(const struct pvnd_flow *flow, const struct pvnd_dev *dev) {
  for (unsigned p = 0; p < PVND_NODE_PORTS; ++p)
    if (flow->node->devices[p] == dev)
      return static_cast<int>(p);
  return -1;
}

bool is_bss(const struct pvnd_radiotap_dev *rdev, const u8 *mac) {
  for (u32 i = 0; i < rdev->nbss; ++i)
    if (memcmp(rdev->bss[i], mac, 6) == 0)
      return true;
  return false;
}

// Step 5: the flow of (address 1, address 2), or a copy for each BSS of the
// radio in which the sender of a group frame has a flow.
int rxh_forward(struct pvnd_radiotap_dev *rdev, struct packet *frame) {
  struct pvnd_dev *dev = &rdev->dev;
  struct pvnd_table *table = dev->owner->table;
  u32 rtlen = PVND_TAG(frame)->hdrlen;
  const u8 *a1 = frame->data + rtlen + 4;
  const u8 *a2 = frame->data + rtlen + 10;
  if (!(a1[0] & 0x01)) {
    struct pvnd_flow *flow = pvnd_table_find_bss_flow(table, a1, a2);
    if (!flow)
      goto divert;
    int port = device_port(flow, dev);
    if (port < 0) {
      rdev->drops.no_port++;
      return 0;
    }
    (void)pvnd_flow_input(flow, static_cast<unsigned>(port), frame);
    return 0;
  }
  for (u32 i = 0; i < rdev->nbss; ++i) {
    struct pvnd_flow *flow = pvnd_table_find_bss_flow(table, rdev->bss[i], a2);
    if (!flow)
      continue;
    struct packet *copy = packet_copy(frame);
    if (!copy)
      continue;
    int port = device_port(flow, dev);
    if (port >= 0 && packet_headsize(copy) >= rtlen + DOT11_A1_END) {
      PVND_TAG(copy)->hdrlen = static_cast<u16>(rtlen);
      memcpy(copy->data + rtlen + 4, rdev->bss[i], 6);
      (void)pvnd_flow_input(flow, static_cast<unsigned>(port), copy);
    }
    packet_free(copy);
  }
divert:
  pvnd_ctl_notify_divert(dev->owner, dev, frame);
  return -1;
}

}  // namespace

// ---- Receive filter ----

void pvnd_radiotap_filter_pattern(std::span<const u8[6]> bss, const u8 *mac, u8 pattern[6], u8 mask[6]) {
  memset(pattern, 0, 6);
  memset(mask, 0xff, 6);
  size_t first = 0;
  if (mac)
    memcpy(pattern, mac, 6);
  else if (!bss.empty())
    memcpy(pattern, bss[first++], 6);
  for (size_t i = first; i < bss.size(); ++i)
    mac_mask_merge(pattern, mask, bss[i]);
}

void pvnd_radiotap_filter_program(const u8 pattern[6], const u8 mask[6],
                                  struct sock_filter program[PVND_RADIOTAP_FILTER_LENGTH]) {
  const u32 mask_hi = be32_of(mask), pattern_hi = be32_of(pattern) & mask_hi;
  const u32 mask_lo = static_cast<u32>(mask[4] << 8 | mask[5]);
  const u32 pattern_lo = static_cast<u32>(pattern[4] << 8 | pattern[5]) & mask_lo;
  const struct sock_filter code[PVND_RADIOTAP_FILTER_LENGTH] = {
      stmt(BPF_LD | BPF_B | BPF_ABS, 2),  // 0: low byte of the Radiotap length
      stmt(BPF_MISC | BPF_TAX, 0),
      stmt(BPF_LD | BPF_B | BPF_ABS, 3),  // 2: high byte
      stmt(BPF_ALU | BPF_LSH | BPF_K, 8),
      stmt(BPF_ALU | BPF_ADD | BPF_X, 0),
      stmt(BPF_MISC | BPF_TAX, 0),        // 5: X = Radiotap length
      stmt(BPF_LD | BPF_B | BPF_IND, 0),  // 6: first frame-control byte
      stmt(BPF_ALU | BPF_AND | BPF_K, 0x7c),
      jump(BPF_JMP | BPF_JEQ | BPF_K, 0x48, 8, 25, 9),  // Null or QoS Null: accept
      stmt(BPF_LD | BPF_B | BPF_ABS, 5),                // 9: present bits 8-15
      jump(BPF_JMP | BPF_JSET | BPF_K, 0x80, 10, 26, 11),  // TX flags: a transmit report
      stmt(BPF_LD | BPF_B | BPF_IND, 0),
      stmt(BPF_ALU | BPF_AND | BPF_K, 0x0c),
      jump(BPF_JMP | BPF_JEQ | BPF_K, 0x04, 13, 26, 14),  // control: drop
      jump(BPF_JMP | BPF_JEQ | BPF_K, 0x08, 14, 19, 15),  // data: address test
      stmt(BPF_LD | BPF_W | BPF_IND, 4),                  // 15: management, address 1
      jump(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffff, 16, 17, 20),
      stmt(BPF_LD | BPF_H | BPF_IND, 8),
      jump(BPF_JMP | BPF_JEQ | BPF_K, 0xffff, 18, 25, 19),  // broadcast management: accept
      stmt(BPF_LD | BPF_W | BPF_IND, 4),                    // 19
      stmt(BPF_ALU | BPF_AND | BPF_K, mask_hi),
      jump(BPF_JMP | BPF_JEQ | BPF_K, pattern_hi, 21, 22, 26),
      stmt(BPF_LD | BPF_H | BPF_IND, 8),
      stmt(BPF_ALU | BPF_AND | BPF_K, mask_lo),
      jump(BPF_JMP | BPF_JEQ | BPF_K, pattern_lo, 24, 25, 26),
      stmt(BPF_RET | BPF_K, 0xffffffff),  // 25: accept the whole frame
      stmt(BPF_RET | BPF_K, 0),           // 26: drop
  };
  memcpy(program, code, sizeof code);
}

int pvnd_radiotap_set_rx_filter(struct pvnd_dev *dev, const u8 *mac) {
  struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
  u8 pattern[6], mask[6];
  pvnd_radiotap_filter_pattern(std::span<const u8[6]>(rdev->bss, rdev->nbss), mac, pattern, mask);
  struct sock_filter program[PVND_RADIOTAP_FILTER_LENGTH];
  pvnd_radiotap_filter_program(pattern, mask, program);
  struct sock_fprog fprog = {static_cast<unsigned short>(PVND_RADIOTAP_FILTER_LENGTH), program};
  if (setsockopt(rdev->sock._sockfd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) < 0) {
    int saved = errno;
    log_msg(LOG_LEVEL_ERROR, MOD_PORTVANED, "Failed to attach RX filter on %s: %s", dev->mib.name, strerror(saved));
    errno = saved;
    return -1;
  }
  return 0;
}

// ---- Receive ----

void pvnd_radiotap_recv_cb(void *argument, int fd) {
  auto *rdev = static_cast<struct pvnd_radiotap_dev *>(argument);
  assert(fd == rdev->sock._sockfd && "sockfd == rdev->sock._sockfd");
  struct pvnd_dev *dev = &rdev->dev;
  for (u32 i = 0; i < PVND_RADIOTAP_RECV_BATCH; ++i) {
    struct packet *frame = pvnd_fdio_recv(fd, &rdev->fdio, nullptr, nullptr, nullptr);
    if (!frame) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        break;
      continue;  // an empty or overlong datagram, counted by the set
    }
    rdev->sock.mib.packets_in.add(1);
    rdev->sock.mib.bytes_in.add(frame->length);
    pvnd_port_count(&dev->mib.port, frame->length, false);
    if (unlikely(log_config.level >= LOG_LEVEL_TRACE) && log_trace_enabled()) {
      char text[96];
      log_msg(LOG_LEVEL_TRACE, MOD_PORTVANED, "Socket %s receive %u bytes",
              pvnd_sock_describe(&rdev->sock.mib, text, sizeof text), static_cast<unsigned>(frame->length));
      pvnd_dev_trace__(dev, frame, "receive");
    }
    PVND_TAG(frame)->step = 0;
    (void)pvnd_radiotap_receive(dev, frame, &rdev->sock);
    packet_free(frame);
  }
}

int pvnd_radiotap_receive(struct pvnd_dev *dev, struct packet *frame, struct pvnd_sock *) {
  struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
  // Annotate: header checks, the Flags field, the FCS.
  if (packet_headsize(frame) < RT_HEADER) {
    drop_short(rdev, frame);
    return 0;
  }
  u8 *rt = frame->data;
  if (rt[0] != 0) {
    rdev->drops.bad_version++;
    log_always(MOD_PORTVANED, "%s: Discarding frame with unsupported Radiotap version %u", dev->mib.name,
               static_cast<unsigned>(rt[0]));
    return 0;
  }
  u32 rtlen = dot11_le16(rt + 2);
  if (rtlen < RT_HEADER || rtlen > packet_headsize(frame)) {
    drop_short(rdev, frame);
    return 0;
  }
  PVND_TAG(frame)->hdrlen = static_cast<u16>(rtlen);
  if (u32 at = flags_offset(rt, rtlen)) {
    if (rt[at] & RT_FLAG_BAD_FCS) {
      rdev->drops.bad_fcs++;
      log_msg(4, MOD_PORTVANED, "%s: Discarding Radiotap frame %u bytes with bad FCS", dev->mib.name,
              static_cast<unsigned>(frame->length));
      return 0;
    }
    if (rt[at] & RT_FLAG_FCS) {
      if (frame->length < rtlen + FCS_SIZE) {
        drop_short(rdev, frame);
        return 0;
      }
      rt[at] = static_cast<u8>(rt[at] & ~RT_FLAG_FCS);
      packet_normalize(frame);
      assert(FCS_SIZE <= packet_tailsize(frame) && "(size_t)(4) <= packet_tailsize(frame)");
      (void)packet_trim(frame, FCS_SIZE);
      rt = frame->data;
    }
  }
  // The 802.11 header must hold what the chain reads: the frame control and
  // address 1 of every frame, address 2 of those handed to a flow.
  if (packet_headsize(frame) < rtlen + DOT11_A1_END) {
    drop_short(rdev, frame);
    return 0;
  }
  packet_classify_dot11(frame, rtlen);

  bool tx_report = (dot11_le32(rt + 4) & (1u << RADIOTAP_TX_FLAGS)) != 0;
  u8 *hdr = rt + rtlen;
  u16 fc = dot11_fc_of(hdr);
  u16 type = dot11_fc_type(fc);
  if (type == DOT11_FC_TYPE_DATA && (dot11_fc_subtype(fc) & 7) == 4) {
    if (packet_headsize(frame) < rtlen + DOT11_A2_END) {
      drop_short(rdev, frame);
      return 0;
    }
    if (tx_report) {
      // The radio's report of a Null frame it sent: acknowledged ones
      // count as heard from the station.
      struct radiotap_iter iter;
      bool acked = false;
      for (int rc = radiotap_iter_init(&iter, rt, rtlen); rc == 0; rc = radiotap_iter_next(&iter)) {
        if (iter.field_index == RADIOTAP_TX_FLAGS && iter.present_word == rt + 4) {
          acked = iter.field_size >= 2 && !(dot11_le16(iter.field) & 0x0001);
          break;
        }
      }
      if (!acked) {
        rdev->drops.tx_reports++;
        return 0;
      }
      dot11_reverse_frame(reinterpret_cast<struct dot11_hdr *>(hdr));
    } else if (!is_bss(rdev, hdr + 4)) {
      rdev->drops.foreign_null++;
      return 0;
    }
  } else if (tx_report) {
    rdev->drops.tx_reports++;
    return 0;
  } else if (type == DOT11_FC_TYPE_MGMT && dot11_fc_subtype(fc) == DOT11_BEACON) {
    rdev->drops.beacons++;
    (void)packet_pull(frame, rtlen);
    dot11_phy_rx(&rdev->phy, frame->data, packet_headsize(frame));
    return 0;
  }
  if (packet_headsize(frame) < rtlen + DOT11_A2_END) {
    drop_short(rdev, frame);
    return 0;
  }
  return rxh_forward(rdev, frame);
}

// ---- Transmit ----

int pvnd_radiotap_transmit(struct pvnd_dev *dev, struct packet *frame, struct pvnd_flow *, u8 *) {
  struct pvnd_radiotap_dev *rdev = pvnd_radiotap_of(dev);
  rdev->sock.mib.packets_out.add(1);
  rdev->sock.mib.bytes_out.add(frame->length);
  return static_cast<int>(pvnd_fdio_send(rdev->sock._sockfd, frame, nullptr, 0));
}

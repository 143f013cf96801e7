// Packet edits and classification (the common library's packet functions)
// on packets of the daemon's packet pool, against a model: every packet
// has a byte string beside it that each operation changes as the
// operation's contract says, and after each operation the packet must hold
// exactly its model's bytes and keep its structure (fragment lengths,
// count, buffer bounds); when the packets are released, every header and
// buffer is back in the pool.
//
// Input: operations of an opcode byte and its arguments, on four packet
// slots (the slot in bits 6-7 of the opcode, a second slot in the first
// argument byte where one is needed).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "daemon/control/control.h"
#include "fuzz/common/daemon.h"
#include "fuzz/common/input.h"
#include "fuzz/common/packet_check.h"
#include "fuzz/common/report.h"
#include "mempool.h"
#include "packet.h"

namespace {

// Matches the two slot bits of the opcode: op >> 6 yields 0 to 3 and indexes the array unchecked,
// so a smaller count would read past its end. Second slots are reduced modulo this value.
constexpr int SLOTS = 4;
constexpr int MAX_OPS = 256;

// One packet and the bytes it must hold. The slot owns its packet; a null packet means an empty
// slot, whose model is empty too.
struct Slot {
  struct packet *packet = nullptr;
  std::vector<u8> model;
};

// Static, so the slots outlive one input; the release loop at the end of each run lets the next
// one start with empty slots.
Slot slots[SLOTS];

// Flattens the packet into one byte string, so that comparisons don't depend on how the bytes are
// spread over fragments.
std::vector<u8> contents(const struct packet *p) {
  std::vector<u8> out(p->length);
  if (packet_read(p, 0, p->length, out.data()) != p->length)
    pvfuzz::fail("packet_read gave less than the packet's length");
  return out;
}

// The structure is checked before the bytes are read, so that a broken fragment chain is reported
// as such and not as a difference in content.
void check(const Slot &s, const char *what) {
  if (!s.packet)
    return;
  pvfuzz::check_packet(s.packet, what);
  if (contents(s.packet) != s.model)
    pvfuzz::fail("%s: the packet's bytes differ from what the operations left", what);
}

// Also runs on empty slots, where packet_free is handed null.
void release(Slot &s) {
  packet_free(s.packet);
  s.packet = nullptr;
  s.model.clear();
}

// Takes ownership of p; null leaves the slot empty. The model is read back from the packet itself,
// so the bytes it was built from are not compared here.
void put(Slot &s, struct packet *p) {
  release(s);
  if (p) {
    s.packet = p;
    s.model = contents(p);
  }
}

// Reduces a comparison result to -1, 0 or 1, as only the direction counts: -7 becomes -1.
int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pvfuzz::daemon();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  struct mempool *pool = pvfuzz::daemon()->packet_pool;
  // A baseline rather than zero, since the pool is the daemon's and may have headers in use before
  // the run.
  const u32 in_use = mempool_used(pool);
  pvfuzz::Input in(data, size);
  for (int n = 0; n < MAX_OPS && !in.empty(); n++) {
    u8 op = in.u8v();
    Slot &s = slots[op >> 6];
    // Holds the packet from before the operation. Cases that release the slot leave p dangling, so
    // later steps must go through s.packet.
    struct packet *p = s.packet;
    const char *what = "operation";
    // The low six bits choose the operation: 0x45 is packet_copy (5) on slot 1. Numbers without a
    // case change nothing, and the slot is just checked again.
    switch (op & 0x3f) {
      case 0: {  // a new packet of the bytes
        what = "packet_alloc_copy";
        std::span<const u8> bytes = in.record(8192);
        // The old packet goes first, so a failed allocation leaves the slot empty.
        release(s);
        s.packet = packet_alloc_copy(pool, bytes.data(), static_cast<u32>(bytes.size()));
        if (s.packet)
          s.model.assign(bytes.begin(), bytes.end());
        break;
      }
      case 1: {
        what = "packet_push";
        u16 k = in.u16v();
        // The model adopts whatever values the k new front bytes have; the check then demands that
        // the old bytes follow them unchanged. A refused push leaves the model alone, so the
        // packet must be unchanged as well.
        if (p && packet_push(p, k) == 0) {
          std::vector<u8> front(k);
          packet_read(p, 0, k, front.data());
          s.model.insert(s.model.begin(), front.begin(), front.end());
        }
        break;
      }
      case 2: {
        what = "packet_pull";
        u16 k = in.u16v();
        // Success has to mean that k was within the packet's length, since erase relies on it.
        if (p && packet_pull(p, k) == 0)
          s.model.erase(s.model.begin(), s.model.begin() + k);
        break;
      }
      case 3: {
        what = "packet_put";
        u16 k = in.u16v();
        if (p && packet_put(p, k) == 0) {
          // p->length already includes the new bytes here, so they start at length - k.
          std::vector<u8> back(k);
          packet_read(p, p->length - k, k, back.data());
          s.model.insert(s.model.end(), back.begin(), back.end());
        }
        break;
      }
      case 4: {
        what = "packet_trim";
        u16 k = in.u16v();
        if (p && packet_trim(p, k) == 0)
          s.model.resize(s.model.size() - k);
        break;
      }
      case 5: {
        what = "packet_copy";
        Slot &d = slots[in.u8v() % SLOTS];
        // A slot can't be its own target: releasing it would free the source. The target is
        // released only once a copy exists, so a failure keeps its old packet.
        if (p && &d != &s) {
          struct packet *copy = packet_copy(p);
          if (copy) {
            std::vector<u8> model = s.model;
            release(d);
            d.packet = copy;
            d.model = model;
            // The check after the switch covers only s, so the target is checked here.
            check(d, what);
          }
        }
        break;
      }
      case 6: {
        what = "packet_copy_single";
        Slot &d = slots[in.u8v() % SLOTS];
        if (p && &d != &s) {
          struct packet *copy = packet_copy_single(p);
          if (copy) {
            std::vector<u8> model(s.model.begin(), s.model.begin() + packet_headsize(p));
            release(d);
            d.packet = copy;
            d.model = model;
            check(d, what);
          }
        }
        break;
      }
      case 7: {
        what = "packet_select";
        Slot &d = slots[in.u8v() % SLOTS];
        u16 offset = in.u16v(), length = in.u16v();
        if (p && &d != &s) {
          struct packet *sel = packet_select(p, offset, length);
          if (sel) {
            // An offset equal to the length already counts as outside, so a selection is never
            // expected to succeed there.
            if (offset >= s.model.size())
              pvfuzz::fail("packet_select of offset %u in a packet of %zu bytes", offset, s.model.size());
            // A selection running past the end is shortened: offset 10 and length 100 in 50 bytes
            // give bytes 10 to 49.
            size_t end = std::min<size_t>(s.model.size(), static_cast<size_t>(offset) + length);
            std::vector<u8> model(s.model.begin() + offset, s.model.begin() + static_cast<long>(end));
            release(d);
            d.packet = sel;
            d.model = model;
            check(d, what);
          }
        }
        break;
      }
      case 8: {
        what = "packet_cut";
        u16 length = in.u16v();
        if (p) {
          packet_cut(p, length);
          if (length < s.model.size())
            s.model.resize(length);
        }
        break;
      }
      case 9: {
        what = "packet_normalize";
        u8 a = in.u8v(), b = in.u8v();
        // The argument byte 0xff stands for -1. The model stays untouched: the call may rearrange
        // buffers but not alter the bytes.
        if (p)
          packet_normalize(p, a == 0xff ? -1 : a, b == 0xff ? -1 : b);
        break;
      }
      case 10:
        what = "packet_balance_tail";
        if (p)
          packet_balance_tail(p);
        break;
      case 11: {
        what = "packet_append";
        Slot &q = slots[in.u8v() % SLOTS];
        // Appending hands over q's packet, so it must be a different one with no other reference.
        if (p && q.packet && &q != &s && q.packet->_refcount == 1) {
          if (packet_append(p, q.packet) == 0) {
            s.model.insert(s.model.end(), q.model.begin(), q.model.end());
            // The buffers now belong to p. Clearing the pointer without packet_free avoids freeing
            // them twice; on failure q keeps its packet.
            q.packet = nullptr;
            q.model.clear();
          }
        }
        break;
      }
      case 12: {
        what = "packet_range_copy";
        u8 mode = in.u8v() % 3;
        u16 offset = in.u16v(), length = in.u16v();
        if (!p)
          break;
        // One byte more: an empty range still passes a buffer.
        std::vector<u8> buffer(static_cast<size_t>(length) + 1);
        std::span<const u8> bytes = in.bytes(length);
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        u8 value = bytes.empty() ? 0 : bytes[0];
        // The part of the range inside the packet: offset 90 and length 20 in 100 bytes give 10,
        // and offset 100 gives 0.
        size_t expect = offset < s.model.size() ? std::min<size_t>(length, s.model.size() - offset) : 0;
        // For PACKET_COPY_SET the pointer argument carries the fill byte itself, not an address.
        u32 done = packet_range_copy(p, offset, length,
                                     mode == PACKET_COPY_SET ? reinterpret_cast<void *>(static_cast<uintptr_t>(value))
                                                             : buffer.data(),
                                     mode);
        if (done != expect)
          pvfuzz::fail("packet_range_copy handled %u bytes of [%u, +%u) in %zu", done, offset, length, s.model.size());
        // With nothing handled, offset may lie beyond the model, and the iterators below would be
        // invalid.
        if (done == 0)
          break;
        if (mode == PACKET_COPY_OUT && !std::equal(buffer.begin(), buffer.begin() + static_cast<long>(done),
                                                   s.model.begin() + offset))
          pvfuzz::fail("packet_range_copy read other bytes than the packet holds");
        if (mode == PACKET_COPY_IN)
          std::copy(buffer.begin(), buffer.begin() + static_cast<long>(done), s.model.begin() + offset);
        if (mode == PACKET_COPY_SET)
          std::fill(s.model.begin() + offset, s.model.begin() + offset + static_cast<long>(done), value);
        break;
      }
      case 13: {
        what = "packet_compare";
        Slot &q = slots[in.u8v() % SLOTS];
        if (p && q.packet) {
          int got = sign(packet_compare(p, q.packet));
          // The first p->length bytes of both; q ending first counts as p greater.
          int want = 0;
          // Not symmetric: "abc" against "ab" gives 1, but "ab" against "abc" gives 0, because the
          // walk ends with p's bytes.
          for (size_t i = 0; i < s.model.size(); i++) {
            if (i >= q.model.size()) {
              want = 1;
              break;
            }
            if (s.model[i] != q.model[i]) {
              want = s.model[i] < q.model[i] ? -1 : 1;
              break;
            }
          }
          if (got != want)
            pvfuzz::fail("packet_compare gave %d for packets that compare as %d", got, want);
        }
        break;
      }
      case 14: {
        what = "packet_classify_dot11";
        u16 offset = in.u16v();
        // Callers pass an offset that leaves a whole 802.11 header.
        if (p && static_cast<u32>(offset) + 24 <= packet_headsize(p))
          packet_classify_dot11(p, offset);
        // Checked even when the classification was skipped, so the priority must be in range after
        // earlier operations too.
        if (p && packet_priority(p) > 7)
          pvfuzz::fail("priority %u", packet_priority(p));
        break;
      }
      case 15: {
        what = "packet_classify_ether";
        u16 offset = in.u16v();
        // Callers pass an offset that leaves a whole Ethernet header.
        if (p && static_cast<u32>(offset) + 14 <= packet_headsize(p))
          packet_classify_ether(p, offset);
        if (p && p->dscp > 63)
          pvfuzz::fail("DSCP %u", p->dscp);
        break;
      }
      case 16:
        what = "packet_free";
        release(s);
        break;
      case 17: {  // a packet with less head room than the pool keeps
        what = "packet_alloc";
        u8 take = in.u8v();
        std::span<const u8> bytes = in.record(8192);
        // The new packet is made before put releases the old one, so for a moment both take up the
        // pool.
        put(s, pvfuzz::make_packet(pool, bytes, take));
        break;
      }
      default:
        break;
    }
    check(s, what);
  }
  // Must precede the count below, as packets still in slots would show up as leaks.
  for (Slot &s : slots)
    release(s);
  // Every fragment went back with its packet.
  if (mempool_used(pool) != in_use)
    pvfuzz::fail("%d packet headers are left in the pool", static_cast<int>(mempool_used(pool) - in_use));
  return 0;
}

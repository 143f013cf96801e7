// Frames of the low-MAC tests: a packet pool, packets made from bytes, and
// the frames scapy builds by name (lmac_scapy.py).
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "basetypes.h"
#include "packet.h"
#include "tests/common/shell.h"

namespace lmac_test {

inline const std::string SCAPY = PV_SOURCE_DIR "/tests/wlan/lmac_scapy.py";
constexpr u8 BSSID[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
constexpr u8 STA[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x42};

inline bool have_scapy() { return sh("/usr/bin/python3 -c 'import scapy.layers.dot11'") == 0; }

inline std::vector<u8> unhex(const std::string &hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The frames of one set of the scapy helper, by name.
inline std::map<std::string, std::vector<u8>> scapy_frames(const std::string &set) {
  std::map<std::string, std::vector<u8>> out;
  std::istringstream in(capture("/usr/bin/python3 " + SCAPY + " " + set + " 2>&1"));
  std::string name, hex;
  while (in >> name >> hex)
    out[name] = unhex(hex);
  return out;
}

// The frame under another sequence number (fragment 0).
inline std::vector<u8> renumbered(std::vector<u8> f, u16 seq) {
  f[22] = static_cast<u8>(seq << 4);
  f[23] = static_cast<u8>(seq >> 4);
  return f;
}

inline std::vector<u8> bytes_of(const struct packet *p) {
  std::vector<u8> out(p->length);
  packet_read(p, 0, p->length, out.data());
  return out;
}

inline struct packet *packet_of(struct mempool *pool, const std::vector<u8> &bytes) {
  return packet_alloc_copy(pool, bytes.data(), static_cast<u32>(bytes.size()));
}

// An empty packet with exactly room bytes of tailroom.
inline struct packet *packet_with_room(struct mempool *pool, u32 room) {
  struct packet *p = packet_alloc(pool, 0);
  if (p && packet_tailroom(p) > room) {
    u32 extra = packet_tailroom(p) - room;
    packet_put(p, extra);
    packet_pull(p, extra);
  }
  return p;
}

}  // namespace lmac_test

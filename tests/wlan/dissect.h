// tshark as the reference dissector of the wlan tests: frames written to a
// pcap file and its PDML dissection read back as fields per packet.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "basetypes.h"
#include "tests/common/shell.h"

namespace dissect {

constexpr u32 LINKTYPE_IEEE802_11 = 105;
constexpr u32 LINKTYPE_RADIOTAP = 127;

inline bool write_pcap(const std::string &path, u32 linktype, const std::vector<std::vector<u8>> &frames) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const u32 global[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
  fwrite(global, sizeof global, 1, f);
  u32 t = 1;
  for (const auto &frame : frames) {
    const u32 rec[4] = {t++, 0, static_cast<u32>(frame.size()), static_cast<u32>(frame.size())};
    fwrite(rec, sizeof rec, 1, f);
    fwrite(frame.data(), 1, frame.size(), f);
  }
  return fclose(f) == 0;
}

struct field {
  std::string name, show, value;
  u32 pos = 0, size = 0;
};

struct packet {
  std::vector<field> fields;

  // The first field of that name, or null.
  const field *find(const std::string &name) const {
    for (const auto &f : fields)
      if (f.name == name)
        return &f;
    return nullptr;
  }
  std::vector<const field *> all(const std::string &name) const {
    std::vector<const field *> out;
    for (const auto &f : fields)
      if (f.name == name)
        out.push_back(&f);
    return out;
  }
  // The shown value of the first field of that name, "(none)" without one.
  std::string show(const std::string &name) const {
    const field *f = find(name);
    return f ? f->show : "(none)";
  }
  // The expert messages and malformed marks of the dissection.
  std::vector<std::string> complaints() const {
    std::vector<std::string> out;
    for (const auto &f : fields)
      if (f.name == "_ws.expert.message" || f.name == "_ws.malformed")
        out.push_back(f.name + ": " + f.show);
    return out;
  }
};

inline std::string attribute(const std::string &line, const std::string &name) {
  size_t p = line.find(" " + name + "=\"");
  if (p == std::string::npos)
    return "";
  p += name.size() + 3;
  size_t e = line.find('"', p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

inline std::vector<packet> parse_pdml(const std::string &pdml) {
  std::vector<packet> packets;
  std::istringstream in(pdml);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("<packet>") != std::string::npos) {
      packets.emplace_back();
      continue;
    }
    if (packets.empty() || line.find("<field ") == std::string::npos)
      continue;
    field f;
    f.name = attribute(line, "name");
    f.show = attribute(line, "show");
    f.value = attribute(line, "value");
    std::string pos = attribute(line, "pos"), size = attribute(line, "size");
    f.pos = pos.empty() ? 0 : static_cast<u32>(std::stoul(pos));
    f.size = size.empty() ? 0 : static_cast<u32>(std::stoul(size));
    packets.back().fields.push_back(f);
  }
  return packets;
}

inline bool have_tshark() { return sh("which tshark") == 0; }
inline bool have_scapy() { return sh("test -x /usr/bin/python3 && /usr/bin/python3 -c 'import scapy'") == 0; }

// Dissect a pcap file with tshark.
inline std::vector<packet> tshark(const std::string &pcap) {
  return parse_pdml(capture("tshark -n -r '" + pcap + "' -T pdml 2>/dev/null"));
}

}  // namespace dissect
